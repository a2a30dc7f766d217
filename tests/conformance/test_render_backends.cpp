// The renderer on Vulkan (lavapipe) and OpenGL 4.5 core (llvmpipe) at once:
// the same frames rendered into rgba8 targets on both must agree within one
// code per channel.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/frame.h>
#include <vorerovez/renderer.h>
#include <vorerovez/upload.h>

#include "conformance/gpu_suite.h"
#include "conformance/render_fixture.h"

namespace {

// The content functions use it for the phase of their sines and cosines, as in 2 * pi * cycles *
// position.
constexpr double pi = std::numbers::pi;

// One pixel of generated content: gamma- or PQ-encoded components, nominally 0 to 1, before
// make_yuv420 turns them into luma and colour differences.
struct Rgb {
    double r, g, b;
};

// SDR content in [0.05, 0.95]: smooth ramps and a wave, crossed by a disc
// with a hard rim, a vertical step and a one-pixel checker band.
Rgb sdr_content(int w, int h, int x, int y)
{
    // Pixel centres, so u and v never reach 0 or 1: with w = 160, x = 0 gives 0.003125 and x = 159
    // gives 0.996875.
    const double u = (x + 0.5) / w, v = (y + 0.5) / h;
    const double du = u - 0.6, dv = v - 0.45;
    // The radius is a fraction of each dimension, so a 160 x 90 frame shows an ellipse reaching 32
    // pixels sideways and 18 up and down.
    const bool disc = du * du + dv * dv < 0.2 * 0.2;
    const double wave = 0.5 + 0.3 * std::sin(2 * pi * 1.7 * u + 0.4) * std::cos(2 * pi * 1.1 * v);
    const double ramp = 0.05 + 0.9 * u;
    const double step = u >= 0.3 ? 0.8 : 0.2;
    Rgb c;
    c.r = disc ? 0.9 : ramp;
    // The wave stays within 0.2 to 0.8 and the step is one of those two values, so their average
    // cannot leave that range.
    c.g = 0.5 * wave + 0.5 * step;
    c.b = disc ? 0.15 : 0.05 + 0.9 * v;
    // Comes last so that it overwrites the disc and the ramps. Equal components give zero colour
    // difference, so the checker is detail in luma only.
    if (v > 0.85 && v < 0.95)
        c.r = c.g = c.b = ((x + y) & 1) ? 0.9 : 0.1;
    return c;
}

// HDR10 content, already PQ-encoded in BT.2020: a ramp from black to about
// 4000 cd/m2 (PQ 0.9) across, hue varying down, with a bright disc.
Rgb hdr_content(int w, int h, int x, int y)
{
    const double u = (x + 0.5) / w, v = (y + 0.5) / h;
    const double du = u - 0.3, dv = v - 0.5;
    // PQ signal level rather than light; the hue factors below only scale it down.
    double e = 0.9 * u;
    if (du * du + dv * dv < 0.15 * 0.15)
        e = 0.8;
    // One full turn of hue from top to bottom. Each factor runs from 0.8 to 1.0, so no component
    // exceeds e, and with phases a third of a turn apart the three always average 0.9 * e.
    const double hue = 2 * pi * v;
    return { e * (0.9 + 0.1 * std::cos(hue)), e * (0.9 + 0.1 * std::cos(hue - 2 * pi / 3)),
             e * (0.9 + 0.1 * std::cos(hue + 2 * pi / 3)) };
}

// Size and coding of a test frame. The sizes should be even, as chroma is made from pairs of rows
// and columns; kr and kb are the luma weights of red and blue, and green takes what is left of 1.
struct YuvFormat {
    int w, h;
    int depth; // 8 or 10 (10 is stored in 16-bit samples)
    double kr, kb;
};

// Limited-range 4:2:0 planes of the content (chroma left sited: taps 1/4,
// 1/2, 1/4 across, row pairs averaged).
std::vector<HostPlane> make_yuv420(const YuvFormat &s, const std::function<Rgb(int, int, int, int)> &content)
{
    const int bytes = s.depth > 8 ? 2 : 1;
    const double kg = 1 - s.kr - s.kb;
    const int cw = s.w / 2, ch = s.h / 2;
    // Colour differences are first computed for every pixel, because each chroma sample below
    // filters over six of them.
    std::vector<double> Y((size_t) s.w * s.h), Cb(Y.size()), Cr(Y.size());
    for (int y = 0; y < s.h; y++) {
        for (int x = 0; x < s.w; x++) {
            const Rgb c = content(s.w, s.h, x, y);
            const double yy = s.kr * c.r + kg * c.g + s.kb * c.b;
            const size_t i = (size_t) y * s.w + x;
            Y[i] = yy;
            // The divisor brings the result to -0.5 to 0.5: pure blue has luma kb, so (1 - kb) /
            // (2 * (1 - kb)) = 0.5.
            Cb[i] = (c.b - yy) / (2 * (1 - s.kb));
            Cr[i] = (c.r - yy) / (2 * (1 - s.kr));
        }
    }
    // The limited-range codes below are written for 8 bits and multiplied by scale, which is 1 for
    // 8 bits and 4 for 10: black 16 becomes 64 and white 235 becomes 940. A depth under 8 would
    // make the shift negative.
    const double maxv = (1 << s.depth) - 1, scale = 1 << (s.depth - 8);
    // Rounds to the nearest code before clamping to what the depth can hold, for example 0 to 1023
    // for 10 bits.
    auto q = [&](double code) { return (unsigned) std::clamp(std::lround(code), 0L, (long) maxv); };
    std::vector<HostPlane> planes = { HostPlane(s.w, s.h, bytes, 0), HostPlane(cw, ch, bytes, 1),
                                      HostPlane(cw, ch, bytes, 2) };
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++)
            planes[0].set(x, y, q((16 + 219 * Y[(size_t) y * s.w + x]) * scale));
    for (int y = 0; y < ch; y++) {
        for (int x = 0; x < cw; x++) {
            double sb = 0, sr = 0, sw = 0;
            for (int dy = 0; dy < 2; dy++) {
                for (int dx = -1; dx <= 1; dx++) {
                    // The left tap of the first column falls outside the frame and repeats column
                    // 0, which then weighs 3 of 4 in its row instead of 2 of 4.
                    const int xx = std::clamp(2 * x + dx, 0, s.w - 1);
                    const size_t i = (size_t) (2 * y + dy) * s.w + xx;
                    const double wt = dx == 0 ? 2 : 1;
                    sb += wt * Cb[i];
                    sr += wt * Cr[i];
                    // Ends at 8, two rows of 1 + 2 + 1, since clamped taps keep their weight.
                    sw += wt;
                }
            }
            // Neutral grey lands on 128 * scale, and differences of 0.5 either way on 16 and 240
            // times scale.
            planes[1].set(x, y, q((128 + 224 * sb / sw) * scale));
            planes[2].set(x, y, q((128 + 224 * sr / sw) * scale));
        }
    }
    return planes;
}

// sample_depth is the width of the stored sample and color_depth the bits that carry the code, so
// 10-bit content is described as 10 bits in a 16-bit sample.
qv_color_repr limited_repr(int depth, qv_color_system sys)
{
    qv_color_repr repr = {};
    repr.sys = sys;
    repr.levels = QV_COLOR_LEVELS_LIMITED;
    repr.bits.sample_depth = depth > 8 ? 16 : 8;
    repr.bits.color_depth = depth;
    return repr;
}

// An RGBA overlay texture: a colour ramp with an alpha ramp and an opaque
// square in the middle; and a coverage mask for a monochrome overlay.
std::vector<uint8_t> overlay_rgba(int w, int h)
{
    // Interleaved bytes, four per texel with no row padding. Both sizes must exceed 1, because the
    // ramps divide by w - 1 and h - 1.
    std::vector<uint8_t> px((size_t) w * h * 4);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint8_t *p = &px[((size_t) y * w + x) * 4];
            // Spans about half of each dimension: for 48 x 32, columns 13 to 35 and rows 9 to 23.
            const bool square = std::abs(2 * x - w) < w / 2 && std::abs(2 * y - h) < h / 2;
            p[0] = (uint8_t) (255 * x / (w - 1));
            p[1] = (uint8_t) (255 - 255 * y / (h - 1));
            p[2] = square ? 255 : 40;
            p[3] = square ? 255 : (uint8_t) (255 * (x + y) / (w + h - 2));
        }
    }
    return px;
}

// Cells of 4 x 4 texels alternate between full coverage and a ramp across. The ramp is cut to 8
// bits, so in a 40-wide mask it reaches 248 at x = 31 and starts again from 0 at x = 32.
std::vector<uint8_t> overlay_mask(int w, int h)
{
    std::vector<uint8_t> px((size_t) w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            px[(size_t) y * w + x] = ((x / 4 + y / 4) & 1) ? 255 : (uint8_t) (8 * x);
    return px;
}

// One render: the source, the target size, the options and the largest
// difference allowed.
struct Case {
    // Labels failures and becomes part of a recorded property key, so it should be unique in the
    // list.
    const char *name;
    // Selects both the planes and the colour tags. The test picks planes by 8, 10 or anything
    // else, while render() only asks for zero or nonzero, so another nonzero value would tag the
    // HDR planes as BT.709.
    int depth;   // 8 or 10 (BT.709), or 0 for the HDR10 frame
    int tw, th;  // target size
    // Not owned and not changed: render() works on a copy, so several cases can share one preset,
    // which must live as long as the list.
    const qv_render_params *params;
    bool no_dither = false;
    bool overlays = false;
    qv_rotation rotation = QV_ROTATION_0;
    // HDR frames scaled through intermediate textures differ by up to 3
    // codes: the renderer's intermediates are half floats on Vulkan (which
    // the software driver rounds toward zero) but 32-bit floats on OpenGL
    // (whose half-float formats carry 32-bit host data and rank after the
    // float ones), and tone mapping magnifies the rounding. The same frames
    // without intermediates stay within 1.
    int max_diff = 1;
};

// Even in both directions for 4:2:0, and the half-size targets come out at a whole 80 x 45.
constexpr int kW = 160, kH = 90; // source size

// The copy is shallow: nested parameter pointers still refer to the base preset's structures, so
// an edit may replace such a pointer but must not write through it.
qv_render_params with(const qv_render_params &base, void (*edit)(qv_render_params &))
{
    qv_render_params p = base;
    edit(p);
    return p;
}

// This and the two presets below have static storage because the case list keeps their addresses.
const qv_render_params default_no_fbos =
    with(qv_render_default_params, [](qv_render_params &p) { p.no_fbos = true; });
// Peak detection needs intermediates unless its result may come a frame late.
const qv_render_params high_quality_no_fbos =
    with(qv_render_high_quality_params, [](qv_render_params &p) {
        p.no_fbos = true;
        p.peak_detect_params = nullptr;
    });
const qv_render_params default_low_depth =
    with(qv_render_default_params, [](qv_render_params &p) { p.low_depth_fbos = true; });

// The mean difference allowed per sample: small enough to catch a shift or a
// bias that stays within one code (the intermediates' rounding gives up to
// about 0.15).
constexpr double kMaxMeanDiff = 0.2;

// Built on the first call and shared afterwards. Trailing fields left out take the defaults in
// Case, so an entry that sets max_diff has to spell out all the fields before it. The rotated
// cases swap kW and kH, so that the target has the shape of the turned frame.
const std::vector<Case> &cases()
{
    const qv_render_params *def = &qv_render_default_params;
    const qv_render_params *hq = &qv_render_high_quality_params;
    static const std::vector<Case> list = {
        { "8bit_1x_default", 8, kW, kH, def },
        { "8bit_2x_default", 8, 2 * kW, 2 * kH, def },
        { "8bit_half_default", 8, kW / 2, kH / 2, def },
        { "8bit_1x_nodither", 8, kW, kH, def, true },
        { "8bit_2x_nodither", 8, 2 * kW, 2 * kH, def, true },
        { "8bit_half_nodither", 8, kW / 2, kH / 2, def, true },
        { "10bit_1x_default", 10, kW, kH, def },
        { "10bit_2x_default", 10, 2 * kW, 2 * kH, def },
        { "10bit_half_default", 10, kW / 2, kH / 2, def },
        { "10bit_1x_nodither", 10, kW, kH, def, true },
        { "10bit_2x_nodither", 10, 2 * kW, 2 * kH, def, true },
        { "10bit_half_nodither", 10, kW / 2, kH / 2, def, true },
        { "8bit_2x_fast", 8, 2 * kW, 2 * kH, &qv_render_fast_params },
        { "8bit_half_fast", 8, kW / 2, kH / 2, &qv_render_fast_params },
        { "8bit_2x_high_quality", 8, 2 * kW, 2 * kH, hq },
        { "10bit_half_high_quality", 10, kW / 2, kH / 2, hq },
        { "8bit_2x_low_depth_fbos", 8, 2 * kW, 2 * kH, &default_low_depth },
        { "hdr10_1x_default", 0, kW, kH, def },
        { "hdr10_2x_default", 0, 2 * kW, 2 * kH, def, false, false, QV_ROTATION_0, 3 },
        { "hdr10_1x_high_quality", 0, kW, kH, hq, false, false, QV_ROTATION_0, 3 },
        { "hdr10_2x_high_quality", 0, 2 * kW, 2 * kH, hq, false, false, QV_ROTATION_0, 3 },
        { "hdr10_2x_default_no_fbos", 0, 2 * kW, 2 * kH, &default_no_fbos },
        { "hdr10_2x_high_quality_no_fbos", 0, 2 * kW, 2 * kH, &high_quality_no_fbos },
        { "8bit_2x_overlays", 8, 2 * kW, 2 * kH, def, false, true },
        { "8bit_rotated_90", 8, kH, kW, def, false, false, QV_ROTATION_90 },
        { "10bit_rotated_270_2x", 10, 2 * kH, 2 * kW, def, false, false, QV_ROTATION_270 },
    };
    return list;
}

// One GPU of the comparison with its renderer and the textures it owns.
struct Side {
    const gpu_factory *factory = nullptr;
    qv_gpu gpu = nullptr;
    // Filled in by the factory's create and handed back to its destroy.
    void *owner = nullptr;
    qv_renderer rr = nullptr;
    // Every texture made through upload() or target(), which leaves callers nothing to free;
    // emptied after each case and by close().
    std::vector<qv_tex> textures;

    // Returns false for an unknown name, a GPU that cannot be created or a renderer that cannot be
    // created. Whatever was made before the failure stays in the fields for close() to release.
    bool open(const char *name, qv_log log)
    {
        for (const gpu_factory &f : gpu_factories()) {
            if (!strcmp(f.name, name))
                factory = &f;
        }
        if (!factory)
            return false;
        gpu = factory->create(log, &owner);
        if (!gpu)
            return false;
        rr = qv_renderer_create(log, gpu);
        return rr != nullptr;
    }

    // Releases in order of dependence: the renderer, the textures, then the GPU they were created
    // on. It also runs on a side that was never opened, where the texture list is empty and the
    // null gpu keeps factory from being dereferenced.
    void close()
    {
        qv_renderer_destroy(&rr);
        for (qv_tex &t : textures)
            qv_tex_destroy(gpu, &t);
        textures.clear();
        if (gpu) {
            factory->destroy(&owner);
            gpu = nullptr;
            // Asked only after the GPU is destroyed, so that problems reported during teardown can
            // fail the test as well.
            EXPECT_EQ(factory->take_driver_messages(owner), 0)
                << factory->name << ": the driver reported problems (printed above)";
        }
    }

    // One texture of `components` 8- or 16-bit components per texel.
    bool upload(qv_plane &plane, int w, int h, int bytes, int components, const int *map,
                const void *data)
    {
        // map[c] names the channel that component c carries: a lone chroma plane passes its own
        // channel number, an RGBA texture 0 to 3.
        qv_plane_data pd = {};
        pd.type = QV_FMT_UNORM;
        pd.width = w;
        pd.height = h;
        for (int c = 0; c < components; c++) {
            pd.component_size[c] = 8 * bytes;
            pd.component_map[c] = map[c];
        }
        pd.pixel_stride = (size_t) bytes * components;
        pd.pixels = data;
        qv_tex tex = nullptr;
        const bool ok = qv_upload_plane(gpu, &plane, &tex, &pd);
        // Recorded even when the upload reports failure, so that a texture created before the
        // failure is still freed.
        if (tex)
            textures.push_back(tex);
        return ok;
    }

    // num_planes is set only once every plane is uploaded; after a failure the planes already made
    // are freed through the texture list.
    bool upload_frame(qv_frame &frame, const std::vector<HostPlane> &planes)
    {
        for (size_t i = 0; i < planes.size(); i++) {
            const HostPlane &hp = planes[i];
            if (!upload(frame.planes[i], hp.w, hp.h, hp.bytes, 1, &hp.channel, hp.data.data()))
                return false;
        }
        frame.num_planes = (int) planes.size();
        return true;
    }

    // Must be renderable to serve as the frame's target and host-readable for the download that
    // follows. Returns null when the GPU lacks rgba8 or creation fails.
    qv_tex target(int w, int h)
    {
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        if (!tp.format)
            return nullptr;
        tp.renderable = true;
        tp.host_readable = true;
        tp.debug_tag = "backend comparison target";
        qv_tex tex = qv_tex_create(gpu, &tp);
        if (tex)
            textures.push_back(tex);
        return tex;
    }
};

class RenderBackends : public ::testing::Test {
protected:
    void SetUp() override
    {
        qv_log_params lp = {};
        lp.log_cb = qv_log_simple;
        lp.log_level = QV_LOG_WARN;
        log = qv_log_create(&lp);
        // OpenGL is not tried when Vulkan fails to open. Either failure skips the test, and
        // TearDown still runs to clean up what was opened.
        if (!vk.open("vulkan", log) || !gl.open("opengl", log))
            GTEST_SKIP() << "needs both Vulkan and OpenGL 4.5";
    }

    // The log goes last because both GPUs and their renderers were created with it.
    void TearDown() override
    {
        gl.close();
        vk.close();
        qv_log_destroy(&log);
    }

    // Renders the case on one side; the target's bytes, or empty on failure.
    std::vector<uint8_t> render(Side &s, const Case &c, const std::vector<HostPlane> &planes)
    {
        qv_frame img = {};
        if (!s.upload_frame(img, planes)) {
            ADD_FAILURE() << s.factory->name << ": upload failed";
            return {};
        }
        img.repr = c.depth ? limited_repr(c.depth, QV_COLOR_SYSTEM_BT_709)
                           : limited_repr(10, QV_COLOR_SYSTEM_BT_2020_NC);
        img.color = c.depth ? qv_color_space_bt709 : qv_color_space_hdr10;
        // Has to agree with the left-sited taps with which make_yuv420 filtered the chroma.
        qv_frame_set_chroma_location(&img, QV_CHROMA_LEFT);
        img.rotation = c.rotation;

        // Declared outside the block below because the image points to these arrays until
        // qv_render_image has run; the texel vectors are needed only for the upload.
        qv_overlay ovl[2] = {};
        qv_overlay_part parts[3] = {};
        if (c.overlays) {
            const std::vector<uint8_t> rgba = overlay_rgba(48, 32), mask = overlay_mask(40, 24);
            const int rgba_map[4] = { 0, 1, 2, 3 }, mask_map[1] = { 0 };
            qv_plane p0 = {}, p1 = {};
            if (!s.upload(p0, 48, 32, 1, 4, rgba_map, rgba.data()) ||
                !s.upload(p1, 40, 24, 1, 1, mask_map, mask.data())) {
                ADD_FAILURE() << s.factory->name << ": overlay upload failed";
                return {};
            }
            // Source-frame coordinates: scaled with the image; one part
            // stretched, one at its own size.
            parts[0].src = { 0, 0, 48, 32 };
            // 48 x 32 texels onto 72 x 48 pixels is a stretch of 1.5, while the next part maps 32
            // x 16 onto 32 x 16.
            parts[0].dst = { 10, 8, 82, 56 };
            parts[1].src = { 8, 8, 40, 24 };
            parts[1].dst = { 100, 50, 132, 66 };
            ovl[0].tex = p0.texture;
            ovl[0].mode = QV_OVERLAY_NORMAL;
            ovl[0].repr = qv_color_repr_rgb;
            ovl[0].color = qv_color_space_srgb;
            ovl[0].parts = parts;
            ovl[0].num_parts = 2;
            parts[2].src = { 0, 0, 40, 24 };
            // Covers the whole second part and a corner of the first, so the two overlays also
            // have to blend with each other.
            parts[2].dst = { 60, 30, 140, 78 };
            // The alpha of 0.75 leaves the overlay translucent even where the mask is 255.
            const float mono_color[4] = { 1.0f, 0.9f, 0.2f, 0.75f };
            std::copy(mono_color, mono_color + 4, parts[2].color);
            ovl[1].tex = p1.texture;
            ovl[1].mode = QV_OVERLAY_MONOCHROME;
            ovl[1].repr = qv_color_repr_rgb;
            ovl[1].color = qv_color_space_srgb;
            ovl[1].parts = &parts[2];
            ovl[1].num_parts = 1;
            img.overlays = ovl;
            img.num_overlays = 2;
        }

        qv_tex tt = s.target(c.tw, c.th);
        if (!tt) {
            ADD_FAILURE() << s.factory->name << ": no rgba8 target";
            return {};
        }
        qv_frame dst = {};
        dst.num_planes = 1;
        dst.planes[0].texture = tt;
        dst.planes[0].components = 4;
        for (int k = 0; k < 4; k++)
            dst.planes[0].component_mapping[k] = k;
        dst.repr = qv_color_repr_rgb;
        // The target is BT.709 in every case, so the HDR10 frames also pass through tone and gamut
        // mapping.
        dst.color = qv_color_space_bt709;

        // A copy, since clearing dither_params in the shared preset would switch dithering off for
        // later cases too.
        qv_render_params params = *c.params;
        if (c.no_dither)
            params.dither_params = nullptr;
        if (!qv_render_image(s.rr, &img, &dst, &params)) {
            ADD_FAILURE() << s.factory->name << ": qv_render_image failed";
            return {};
        }
        // Checked in addition to the return value, so that a render which returned true but
        // recorded an error still fails the test.
        const qv_render_errors errs = qv_renderer_get_errors(s.rr);
        EXPECT_EQ(errs.errors, 0) << s.factory->name << ": renderer error bits";

        std::vector<uint8_t> out((size_t) c.tw * c.th * 4);
        qv_tex_transfer_params tp = {};
        tp.tex = tt;
        tp.ptr = out.data();
        if (!qv_tex_download(s.gpu, &tp)) {
            ADD_FAILURE() << s.factory->name << ": download failed";
            return {};
        }
        return out;
    }

    qv_log log = nullptr;
    Side vk, gl;
};

TEST_F(RenderBackends, OpenGLMatchesVulkanWithinOneCode)
{
    const YuvFormat sdr8 = { kW, kH, 8, 0.2126, 0.0722 };
    const YuvFormat sdr10 = { kW, kH, 10, 0.2126, 0.0722 };
    const YuvFormat hdr = { kW, kH, 10, 0.2627, 0.0593 };
    // The planes are made once on the CPU and given to both sides, so a difference in the output
    // comes from upload, rendering or download and not from the content.
    const std::vector<HostPlane> planes8 = make_yuv420(sdr8, sdr_content);
    const std::vector<HostPlane> planes10 = make_yuv420(sdr10, sdr_content);
    const std::vector<HostPlane> planes_hdr = make_yuv420(hdr, hdr_content);

    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<HostPlane> &planes = c.depth == 8 ? planes8 : c.depth == 10 ? planes10
                                                                                       : planes_hdr;
        // A fresh renderer for every case on both sides, so that state kept
        // between frames (peak detection, per-frame seeds) starts alike.
        qv_renderer_destroy(&vk.rr);
        qv_renderer_destroy(&gl.rr);
        vk.rr = qv_renderer_create(log, vk.gpu);
        gl.rr = qv_renderer_create(log, gl.gpu);
        // If only one renderer was created the test stops here, and TearDown releases it.
        ASSERT_TRUE(vk.rr && gl.rr);

        const std::vector<uint8_t> a = render(vk, c, planes);
        const std::vector<uint8_t> b = render(gl, c, planes);
        // A failed render() returns an empty vector and stops the test here, before the loop
        // indexes both buffers and the mean divides by the size.
        ASSERT_EQ(a.size(), (size_t) c.tw * c.th * 4);
        ASSERT_EQ(b.size(), a.size());

        int worst = 0;
        // These serve only the printed line. over counts differences above 1 whatever the case
        // allows, and a lopsided gl_higher or vk_higher points to a bias rather than scattered
        // rounding.
        size_t worst_at = 0, over = 0, gl_higher = 0, vk_higher = 0;
        long sum = 0;
        for (size_t i = 0; i < a.size(); i++) {
            const int d = std::abs((int) a[i] - (int) b[i]);
            sum += d;
            over += d > 1;
            gl_higher += b[i] > a[i];
            vk_higher += a[i] > b[i];
            if (d > worst) {
                worst = d;
                worst_at = i;
            }
        }
        // Turns the sample index back into a position: with tw = 320, index 5000 is pixel 1250, so
        // x = 290, y = 3, channel 0. With identical images it stays at the first sample.
        const size_t px = worst_at / 4;
        const double mean = (double) sum / a.size();
        std::printf("[ DIFF     ] %-30s max %d (x=%zu y=%zu c=%zu: vk %d gl %d), %zu samples "
                    "over 1, mean %.4f, higher on gl %zu / vk %zu\n",
                    c.name, worst, px % c.tw, px / c.tw, worst_at % 4, a[worst_at], b[worst_at],
                    over, mean, gl_higher, vk_higher);
        RecordProperty(std::string("max_diff_") + c.name, worst);
        EXPECT_LE(worst, c.max_diff) << "largest difference between Vulkan and OpenGL";
        // Catches what the maximum lets through: colour channels all off by one with equal alpha
        // give a maximum of 1 but a mean of 0.75.
        EXPECT_LE(mean, kMaxMeanDiff) << "mean difference between Vulkan and OpenGL";

        // Free the textures of this case before the next.
        for (Side *s : { &vk, &gl }) {
            for (qv_tex &t : s->textures)
                qv_tex_destroy(s->gpu, &t);
            // Without this, close() would destroy the same handles again.
            s->textures.clear();
        }
    }
}

} // namespace
