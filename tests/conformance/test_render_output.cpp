// Target output of the renderer on every GPU of the suite, through the public
// qv_render_image: where crops, rotations and flips put the image, where
// overlays land and how they blend, and a two-plane 4:2:0 YCbCr target
// against the published BT.709 limited-range equations.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vorerovez/renderer.h>
#include <vorerovez/shaders/dithering.h>

#include "conformance/stage_fixture.h"

namespace {

// Plain ints, so that differences between two colours can be negative. pattern_rgba narrows them
// to bytes.
struct rgb8 {
    int r, g, b;
};

// Each pixel tells where it came from: red encodes x, green y.
rgb8 index_color(int x, int y)
{
    // Fits a byte up to x = 12 and y = 10; a larger pattern would wrap in pattern_rgba.
    // Neighbouring pixels differ by at least 20 codes, so an image shifted by one pixel cannot
    // pass at a tolerance of 1.
    return { 10 + 20 * x, 10 + 24 * y, 77 };
}

// Fills the pixels row by row from the top and makes them opaque. A test that needs other alpha
// values overwrites the fourth byte afterwards.
std::vector<uint8_t> pattern_rgba(int w, int h, const std::function<rgb8(int, int)> &fn)
{
    std::vector<uint8_t> px((size_t) w * h * 4);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const rgb8 c = fn(x, y);
            uint8_t *p = &px[((size_t) y * w + x) * 4];
            p[0] = (uint8_t) c.r;
            p[1] = (uint8_t) c.g;
            p[2] = (uint8_t) c.b;
            p[3] = 255;
        }
    }
    return px;
}

int to_code(double v)
{
    // Clamps before rounding, so a blend result slightly outside 0 to 1 still gives a valid code.
    return (int) std::lround(std::clamp(v, 0.0, 1.0) * 255.0);
}

// Gives the renderer a log of its own, whose lines the tests can count. The helpers build textures
// and frames, render, and compare the result with a function from pixel position to colour.
class RenderOutputTest : public StageTest {
protected:
    bool needs_float_textures() const override { return false; } // rgba8 targets
    void SetUp() override
    {
        StageTest::SetUp();
        if (IsSkipped() || !gpu)
            return;
        qv_log_params lp = {};
        lp.log_cb = capture;
        lp.log_priv = this;
        // The dithering test counts messages at this level; a stricter one would drop them before
        // capture sees them.
        lp.log_level = QV_LOG_INFO;
        rlog = qv_log_create(&lp);
        rr = qv_renderer_create(rlog, gpu);
        ASSERT_TRUE(rr);
    }

    void TearDown() override
    {
        // The renderer holds the log it was created with, so it is destroyed before the log, and
        // both before the base fixture tears down.
        qv_renderer_destroy(&rr);
        qv_log_destroy(&rlog);
        StageTest::TearDown();
    }

    // Keeps the renderer's lines; errors are also shown, to explain failures.
    static void capture(void *priv, int level, const char *msg)
    {
        auto *self = static_cast<RenderOutputTest *>(priv);
        // The lock covers the case that the log is written from another thread while a test counts
        // the lines.
        std::lock_guard<std::mutex> guard(self->mutex);
        self->lines.emplace_back(msg);
        // Lower level values are more severe, so this takes errors and anything worse.
        if (level <= QV_LOG_ERROR)
            fprintf(stderr, "renderer: %s\n", msg);
    }

    // How often `text` was logged since the last call; forgets the lines.
    int count_and_forget(const std::string &text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // A line counts only if it equals the text completely. Since the lines are cleared, the
        // next call covers just the renders in between; calling with an unimportant text is a way
        // to reset.
        const int n = (int) std::count(lines.begin(), lines.end(), text);
        lines.clear();
        return n;
    }

    qv_tex rgba8(int w, int h, const std::vector<uint8_t> &px) { return texture("rgba8", w, h, px.data()); }

    // A texture that may also be cleared (a blit destination), as targets are.
    qv_tex target_tex(const char *format, int w, int h, const void *data = nullptr)
    {
        qv_fmt fmt = qv_find_named_fmt(gpu, format);
        // A gtest ASSERT cannot be used in a function that returns a value. The failure is
        // recorded and null returned, which the calling test then asserts on.
        EXPECT_TRUE(fmt) << "no format " << format;
        if (!fmt)
            return nullptr;
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = fmt;
        // Usages come from what the format supports, so creation does not ask for something the
        // GPU cannot do with it.
        tp.sampleable = fmt->caps & QV_FMT_CAP_SAMPLEABLE;
        tp.renderable = fmt->caps & QV_FMT_CAP_RENDERABLE;
        tp.storable = fmt->caps & QV_FMT_CAP_STORABLE;
        tp.blit_dst = fmt->caps & QV_FMT_CAP_BLITTABLE;
        tp.host_readable = true;
        tp.host_writable = true;
        tp.initial_data = data;
        tp.debug_tag = "render output target";
        qv_tex tex = qv_tex_create(gpu, &tp);
        EXPECT_TRUE(tex);
        // The fixture's list takes over the texture; tests do not destroy it themselves.
        if (tex)
            textures.push_back(tex);
        return tex;
    }

    qv_tex solid_target(int w, int h, rgb8 c)
    {
        // Unlike solid8, this makes a texture that may be cleared, for targets whose old content
        // must either survive or be overwritten.
        const std::vector<uint8_t> px = pattern_rgba(w, h, [c](int, int) { return c; });
        return target_tex("rgba8", w, h, px.data());
    }

    qv_tex solid8(int w, int h, rgb8 c)
    {
        return rgba8(w, h, pattern_rgba(w, h, [c](int, int) { return c; }));
    }

    // A one-plane full-range RGB frame in sRGB.
    static qv_frame rgb_frame(qv_tex tex)
    {
        qv_frame f = {};
        f.num_planes = 1;
        f.planes[0].texture = tex;
        f.planes[0].components = 3;
        // The fourth component is mapped to -1, so alpha is neither read from an image nor written
        // to a target. The crop stays zero, which selects the whole texture.
        for (int c = 0; c < 4; c++)
            f.planes[0].component_mapping[c] = c < 3 ? c : -1;
        f.repr = qv_color_repr_rgb;
        f.color = qv_color_space_srgb;
        return f;
    }

    // Renders with every optional feature off unless the caller sets it.
    bool render(const qv_frame *image, const qv_frame &target, qv_render_params params = {})
    {
        return qv_render_image(rr, image, &target, &params);
    }

    rgb8 pixel(const std::vector<uint8_t> &px, int w, int x, int y)
    {
        // The parameter w is the row width of the buffer in pixels. The position is not checked
        // against the buffer.
        const uint8_t *p = &px[((size_t) y * w + x) * 4];
        return { p[0], p[1], p[2] };
    }

    // Every pixel of an rgba8 texture against `want`, within `tol` codes.
    void expect_image(qv_tex tex, const std::function<rgb8(int, int)> &want, int tol,
                      const std::string &what)
    {
        // Takes the size from the texture, so the expected function is asked for each pixel of it,
        // borders included.
        const int w = tex->params.w, h = tex->params.h;
        const std::vector<uint8_t> px = read_bytes(tex);
        int bad = 0;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                const rgb8 got = pixel(px, w, x, y), exp = want(x, y);
                if (std::abs(got.r - exp.r) > tol || std::abs(got.g - exp.g) > tol ||
                    std::abs(got.b - exp.b) > tol) {
                    // Counts all wrong pixels but prints only the first eight, so a completely
                    // wrong image does not flood the output.
                    if (bad++ < 8) {
                        ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") is (" << got.r
                                      << ", " << got.g << ", " << got.b << "), want (" << exp.r
                                      << ", " << exp.g << ", " << exp.b << ")";
                    }
                }
            }
        }
        EXPECT_EQ(bad, 0) << what;
    }

    qv_renderer rr = nullptr;
    qv_log rlog = nullptr;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// ---------------------------------------------------------------------------
// Geometry: rotations, flipped crops, flipped planes, cropped targets

struct rotation_case {
    // In clockwise quarter turns, from 0 to 3.
    int rotation;
    bool flip_x, flip_y; // the image crop is given reversed on that axis
};

class RenderOutputRotation : public RenderOutputTest {};

TEST_P(RenderOutputRotation, LandsWhereTheIndexMapSays)
{
    // Width and height differ, so a mix-up of the axes cannot go unnoticed. The last case below, a
    // half turn with both axes mirrored, must give the upright image again.
    const int iw = 6, ih = 4;
    qv_tex img_tex = rgba8(iw, ih, pattern_rgba(iw, ih, index_color));
    const rotation_case cases[] = {
        { 0, false, false }, { 1, false, false }, { 2, false, false }, { 3, false, false },
        { 0, true, false },  { 0, false, true },  { 1, true, false },  { 3, false, true },
        { 2, true, true },
    };
    for (const rotation_case &tc : cases) {
        const bool odd = tc.rotation % 2;
        // An odd number of quarter turns swaps the sides, so the 6 x 4 image fills a 4 x 6 target
        // without scaling.
        const int tw = odd ? ih : iw, th = odd ? iw : ih;
        qv_tex out = texture("rgba8", tw, th);
        ASSERT_TRUE(img_tex && out);

        qv_frame image = rgb_frame(img_tex);
        image.rotation = tc.rotation;
        // A mirrored axis has its start and end exchanged: with flip_x the crop runs from x0 = 6
        // to x1 = 0.
        image.crop = { tc.flip_x ? (float) iw : 0.0f, tc.flip_y ? (float) ih : 0.0f,
                       tc.flip_x ? 0.0f : (float) iw, tc.flip_y ? 0.0f : (float) ih };
        qv_frame target = rgb_frame(out);
        ASSERT_TRUE(render(&image, target));

        // Where image pixel (u, v) goes: mirrored by the crop, then turned
        // clockwise by quarter turns.
        auto want = [&](int tx, int ty) {
            // Works backwards from a target pixel to the image pixel it shows: first the turn is
            // undone, then the mirroring. For one quarter turn the target is 4 wide, so its
            // top-right pixel (3, 0) gives du = 0 and dv = 4 - 1 - 3 = 0, the image's top-left
            // corner, as a clockwise turn requires.
            int du = 0, dv = 0;
            switch (tc.rotation) {
            case 0: du = tx; dv = ty; break;
            case 1: du = ty; dv = tw - 1 - tx; break;
            case 2: du = iw - 1 - tx; dv = ih - 1 - ty; break;
            case 3: du = th - 1 - ty; dv = tx; break;
            }
            // The mirroring belongs to the image crop, so it acts on image coordinates, after the
            // turn has been undone.
            const int u = tc.flip_x ? iw - 1 - du : du, v = tc.flip_y ? ih - 1 - dv : dv;
            return index_color(u, v);
        };
        expect_image(out, want, 1,
                     "rotation " + std::to_string(tc.rotation) + (tc.flip_x ? " flip x" : "") +
                         (tc.flip_y ? " flip y" : ""));
    }
}

QV_GPU_SUITE(RenderOutputRotation);

class RenderOutputGeometry : public RenderOutputTest {};

TEST_P(RenderOutputGeometry, FlippedPlaneReceivesMirroredRows)
{
    const int w = 6, h = 5;
    qv_tex img_tex = rgba8(w, h, pattern_rgba(w, h, index_color));
    qv_tex out = texture("rgba8", w, h);
    ASSERT_TRUE(img_tex && out);
    qv_frame image = rgb_frame(img_tex);
    qv_frame target = rgb_frame(out);
    // The stored rows run bottom-up: row 0 of the texture holds the last image row. Only the
    // target plane is marked, the image is read as usual.
    target.planes[0].flipped = true;
    ASSERT_TRUE(render(&image, target));
    expect_image(out, [&](int x, int y) { return index_color(x, h - 1 - y); }, 1, "flipped plane");

    // A target overlay is placed in the frame's top-down pixels, so it lands
    // on the mirrored rows of the stored plane.
    qv_tex osd = solid8(4, 4, { 240, 20, 120 });
    qv_tex out2 = texture("rgba8", w, h);
    ASSERT_TRUE(osd && out2);
    qv_overlay_part part = {};
    part.src = { 0, 0, 4, 4 };
    // Covers columns 1 to 3 and rows 1 and 2 counted from the top. In the stored plane of five
    // rows these are rows 3 and 2.
    part.dst = { 1, 1, 4, 3 };
    qv_overlay ol = {};
    ol.tex = osd;
    ol.repr = qv_color_repr_rgb;
    ol.color = qv_color_space_srgb;
    ol.parts = &part;
    ol.num_parts = 1;
    // A new texture, so the second check cannot pass on pixels left by the first render.
    target.planes[0].texture = out2;
    target.overlays = &ol;
    target.num_overlays = 1;
    ASSERT_TRUE(render(&image, target));
    expect_image(out2, [&](int x, int y) {
        // Turns the stored row back into a frame row, in which both the overlay rectangle and the
        // image are expressed.
        const int fy = h - 1 - y;
        if (x >= 1 && x < 4 && fy >= 1 && fy < 3)
            return rgb8{ 240, 20, 120 };
        return index_color(x, fy);
    }, 1, "flipped plane with overlay");
}

TEST_P(RenderOutputGeometry, CroppedTargetClearsTheBorderToBackground)
{
    const int iw = 6, ih = 4, tw = 12, th = 10;
    // The crop has exactly the image's size, so pixels are copied one to one. Its offsets differ
    // in x and y, which exposes a swap.
    const qv_rect2d crop = { 3, 2, 3 + iw, 2 + ih };
    qv_tex img_tex = rgba8(iw, ih, pattern_rgba(iw, ih, index_color));
    // Garbage in the target first: the border must be overwritten.
    qv_tex out = solid_target(tw, th, { 250, 250, 250 });
    ASSERT_TRUE(img_tex && out);

    qv_frame image = rgb_frame(img_tex);
    qv_frame target = rgb_frame(out);
    target.crop = { (float) crop.x0, (float) crop.y0, (float) crop.x1, (float) crop.y1 };
    qv_render_params params = {};
    // In 8-bit codes the background is 0.2 * 255 = 51, 102 and 153, the border colour expected
    // below.
    params.bg_color[0] = 0.2f;
    params.bg_color[1] = 0.4f;
    params.bg_color[2] = 0.6f;
    ASSERT_TRUE(render(&image, target, params));

    expect_image(out, [&](int x, int y) {
        if (x >= crop.x0 && x < crop.x1 && y >= crop.y0 && y < crop.y1)
            return index_color(x - crop.x0, y - crop.y0);
        return rgb8{ 51, 102, 153 };
    }, 1, "cropped target");

    // With no_target_clear the border keeps what was there.
    qv_tex out2 = solid_target(tw, th, { 250, 250, 250 });
    ASSERT_TRUE(out2);
    // Starts again from a filled texture, because the first render has already overwritten the
    // border of the other one.
    target.planes[0].texture = out2;
    params.no_target_clear = true;
    ASSERT_TRUE(render(&image, target, params));
    expect_image(out2, [&](int x, int y) {
        if (x >= crop.x0 && x < crop.x1 && y >= crop.y0 && y < crop.y1)
            return index_color(x - crop.x0, y - crop.y0);
        return rgb8{ 250, 250, 250 };
    }, 1, "cropped target, no clear");
}

QV_GPU_SUITE(RenderOutputGeometry);

// ---------------------------------------------------------------------------
// Overlays

constexpr rgb8 osd_color = { 240, 20, 120 };

qv_overlay_part whole_tex_part(qv_tex tex, qv_rect2df dst)
{
    // Selects the whole texture, whatever the size of the destination. The tests use it with
    // textures of one colour, so stretching does not change the result.
    qv_overlay_part part = {};
    part.src = { 0.0f, 0.0f, (float) tex->params.w, (float) tex->params.h };
    part.dst = dst;
    return part;
}

qv_overlay make_overlay(qv_tex tex, qv_overlay_coords coords, const qv_overlay_part *parts, int num)
{
    qv_overlay ol = {};
    ol.tex = tex;
    ol.mode = QV_OVERLAY_NORMAL;
    ol.coords = coords;
    ol.repr = qv_color_repr_rgb;
    ol.color = qv_color_space_srgb;
    // Only the pointer is stored, so the array of parts must outlive the render that uses the
    // overlay.
    ol.parts = parts;
    ol.num_parts = num;
    return ol;
}

bool inside(const qv_rect2d &rc, int x, int y)
{
    // The right and bottom edges are excluded: {2, 3, 7, 8} covers 5 x 5 pixels.
    return x >= rc.x0 && x < rc.x1 && y >= rc.y0 && y < rc.y1;
}

class RenderOutputOverlay : public RenderOutputTest {};

struct target_overlay_case {
    const char *name;
    qv_overlay_coords coords;
    qv_rect2d crop;      // of the target; the image has its size
    qv_rect2df part;     // in the overlay's coordinates
    qv_rect2d covers;    // target pixels
};

TEST_P(RenderOutputOverlay, TargetOverlayCoversItsRectangle)
{
    const int tw = 12, th = 10;
    const rgb8 bg = { 51, 102, 153 };
    // For crop coordinates the crop's origin is added: part {1, 2, 4, 6} in a crop starting at (2,
    // 1) covers {3, 3, 6, 7}. The last part ends at (11, 10), beyond the crop's end at (10, 9) but
    // still inside the 12 x 10 target. Frame coordinates stay as they are even when the target is
    // cropped.
    const target_overlay_case cases[] = {
        { "auto", QV_OVERLAY_COORDS_AUTO, { 0, 0, tw, th }, { 2, 3, 7, 8 }, { 2, 3, 7, 8 } },
        { "dst frame", QV_OVERLAY_COORDS_DST_FRAME, { 0, 0, tw, th }, { 2, 3, 7, 8 }, { 2, 3, 7, 8 } },
        { "dst frame, cropped", QV_OVERLAY_COORDS_DST_FRAME, { 2, 1, 10, 9 }, { 3, 3, 6, 7 }, { 3, 3, 6, 7 } },
        { "dst crop", QV_OVERLAY_COORDS_DST_CROP, { 2, 1, 10, 9 }, { 1, 2, 4, 6 }, { 3, 3, 6, 7 } },
        // Reaching past the crop: overlays are not clipped to it.
        { "dst crop, past the crop", QV_OVERLAY_COORDS_DST_CROP, { 2, 1, 10, 9 }, { 6, 6, 9, 9 }, { 8, 7, 11, 10 } },
    };
    qv_tex osd = solid8(4, 4, osd_color);
    ASSERT_TRUE(osd);
    for (const target_overlay_case &tc : cases) {
        // The image is made as large as the crop, so it is drawn unscaled and index_color can be
        // compared directly.
        const int iw = tc.crop.x1 - tc.crop.x0, ih = tc.crop.y1 - tc.crop.y0;
        qv_tex img_tex = rgba8(iw, ih, pattern_rgba(iw, ih, index_color));
        qv_tex out = target_tex("rgba8", tw, th);
        ASSERT_TRUE(img_tex && out);

        const qv_overlay_part part = whole_tex_part(osd, tc.part);
        const qv_overlay ol = make_overlay(osd, tc.coords, &part, 1);
        qv_frame image = rgb_frame(img_tex);
        qv_frame target = rgb_frame(out);
        target.crop = { (float) tc.crop.x0, (float) tc.crop.y0, (float) tc.crop.x1, (float) tc.crop.y1 };
        target.overlays = &ol;
        target.num_overlays = 1;
        qv_render_params params = {};
        params.bg_color[0] = 0.2f;
        params.bg_color[1] = 0.4f;
        params.bg_color[2] = 0.6f;
        ASSERT_TRUE(render(&image, target, params)) << tc.name;

        expect_image(out, [&](int x, int y) {
            // Tested before the crop, as the overlay lies on top of the image and also on top of
            // the border.
            if (inside(tc.covers, x, y))
                return osd_color;
            if (inside(tc.crop, x, y))
                return index_color(x - tc.crop.x0, y - tc.crop.y0);
            return bg;
        }, 1, tc.name);
    }
}

TEST_P(RenderOutputOverlay, CropRelativeOverlayOnARotatedImage)
{
    // The image is turned a quarter onto an 8 x 5 crop at (2, 1): crop
    // coordinates stay those of the target, whatever the image's rotation.
    const int tw = 12, th = 10;
    const qv_rect2d crop = { 2, 1, 10, 6 };
    const rgb8 img_color = { 30, 60, 90 }, bg = { 51, 102, 153 };
    // The part {1, 1, 4, 3} used below, moved by the crop's origin (2, 1). Turning it together
    // with the image would put it elsewhere.
    const qv_rect2d covers = { 3, 2, 6, 4 };
    qv_tex osd = solid8(4, 4, osd_color);
    // Width and height are exchanged: the image is 5 x 8 and fills the 8 x 5 crop only after a
    // quarter turn.
    qv_tex img_tex = solid8(crop.y1 - crop.y0, crop.x1 - crop.x0, img_color);
    qv_tex out = target_tex("rgba8", tw, th);
    ASSERT_TRUE(osd && img_tex && out);

    // Both directions must give the same picture. The image has one colour, so only the position
    // of the overlay matters.
    for (int rotation : { 1, 3 }) {
        const qv_overlay_part part = whole_tex_part(osd, { 1, 1, 4, 3 });
        const qv_overlay ol = make_overlay(osd, QV_OVERLAY_COORDS_DST_CROP, &part, 1);
        qv_frame image = rgb_frame(img_tex);
        image.rotation = rotation;
        qv_frame target = rgb_frame(out);
        target.crop = { (float) crop.x0, (float) crop.y0, (float) crop.x1, (float) crop.y1 };
        target.overlays = &ol;
        target.num_overlays = 1;
        qv_render_params params = {};
        params.bg_color[0] = 0.2f;
        params.bg_color[1] = 0.4f;
        params.bg_color[2] = 0.6f;
        ASSERT_TRUE(render(&image, target, params));
        expect_image(out, [&](int x, int y) {
            if (inside(covers, x, y))
                return osd_color;
            return inside(crop, x, y) ? img_color : bg;
        }, 1, "rotation " + std::to_string(rotation));
    }
}

// One way to name the same image area. The expected target pixels are shared by all cases, so the
// struct does not hold them.
struct image_overlay_case {
    const char *name;
    qv_overlay_coords coords;
    qv_rect2df part;
};

TEST_P(RenderOutputOverlay, ImageOverlayFollowsTheScaledImage)
{
    // The image's crop {2, 1, 8, 6} is drawn 2x onto a 12 x 10 target, so
    // frame pixels {3, 2, 5, 5} land on target pixels {2, 2, 6, 8}.
    const int iw = 8, ih = 6, tw = 12, th = 10;
    const rgb8 img_color = { 30, 60, 90 };
    // Derived by subtracting the crop's origin and doubling: x runs from (3 - 2) * 2 = 2 to (5 -
    // 2) * 2 = 6, y from (2 - 1) * 2 = 2 to (5 - 1) * 2 = 8. In crop coordinates the same area is
    // {1, 1, 3, 4}, without the subtraction.
    const qv_rect2d covers = { 2, 2, 6, 8 };
    const image_overlay_case cases[] = {
        { "auto", QV_OVERLAY_COORDS_AUTO, { 3, 2, 5, 5 } },
        { "src frame", QV_OVERLAY_COORDS_SRC_FRAME, { 3, 2, 5, 5 } },
        { "src crop", QV_OVERLAY_COORDS_SRC_CROP, { 1, 1, 3, 4 } },
    };
    qv_tex osd = solid8(4, 4, osd_color);
    qv_tex img_tex = solid8(iw, ih, img_color);
    ASSERT_TRUE(osd && img_tex);
    for (const image_overlay_case &tc : cases) {
        qv_tex out = texture("rgba8", tw, th);
        ASSERT_TRUE(out);
        const qv_overlay_part part = whole_tex_part(osd, tc.part);
        const qv_overlay ol = make_overlay(osd, tc.coords, &part, 1);
        qv_frame image = rgb_frame(img_tex);
        image.crop = { 2, 1, 8, 6 };
        image.overlays = &ol;
        image.num_overlays = 1;
        qv_frame target = rgb_frame(out);
        ASSERT_TRUE(render(&image, target)) << tc.name;
        expect_image(out, [&](int x, int y) { return inside(covers, x, y) ? osd_color : img_color; },
                     1, tc.name);
    }

    // Target-only rendering: overlays in source coordinates have no image to
    // follow and are skipped; those in target pixels are drawn.
    qv_tex out = solid_target(tw, th, { 250, 250, 250 });
    ASSERT_TRUE(out);
    const qv_overlay_part parts[2] = { whole_tex_part(osd, { 0, 0, 4, 4 }),
                                       whole_tex_part(osd, { 7, 6, 9, 9 }) };
    // The first overlay would cover the top-left 4 x 4 pixels if it were drawn, well apart from
    // the second, so the check below tells which of the two appeared.
    const qv_overlay ols[2] = { make_overlay(osd, QV_OVERLAY_COORDS_SRC_FRAME, &parts[0], 1),
                                make_overlay(osd, QV_OVERLAY_COORDS_DST_FRAME, &parts[1], 1) };
    qv_frame target = rgb_frame(out);
    target.overlays = ols;
    target.num_overlays = 2;
    ASSERT_TRUE(render(nullptr, target));
    // The rest must be black: the zeroed params give a black background, which replaces the 250
    // grey stored before. No blending or scaling of an image is involved, so the values must match
    // exactly.
    expect_image(out, [](int x, int y) {
        return inside({ 7, 6, 9, 9 }, x, y) ? osd_color : rgb8{ 0, 0, 0 };
    }, 0, "target only");
}

// Blocks of 4 x 4 texels, each of one value, so that linear filtering inside
// a block's middle 2 x 2 texels never mixes blocks.
std::vector<uint8_t> blocks_rgba(const std::vector<std::array<int, 4>> &blocks)
{
    // The blocks stand side by side in one row, so x / 4 is the block's index and the texture is 4
    // texels high.
    const int w = 4 * (int) blocks.size(), h = 4;
    std::vector<uint8_t> px((size_t) w * h * 4);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            for (int c = 0; c < 4; c++)
                px[((size_t) y * w + x) * 4 + c] = (uint8_t) blocks[x / 4][c];
        }
    }
    return px;
}

TEST_P(RenderOutputOverlay, NormalBlendingIsSourceOverDestination)
{
    // Includes both ends: alpha 0 must leave the image untouched and 255 must hide it completely.
    const int alphas[] = { 0, 64, 128, 191, 255 };
    const int n = (int) std::size(alphas);
    const std::array<int, 3> src = { 220, 40, 160 };
    const rgb8 dst = { 30, 200, 90 };

    std::vector<std::array<int, 4>> blocks;
    for (int a : alphas)
        blocks.push_back({ src[0], src[1], src[2], a });
    qv_tex osd = rgba8(4 * n, 4, blocks_rgba(blocks));
    qv_tex img_tex = solid8(2 * n, 2, dst);
    qv_tex out = texture("rgba8", 2 * n, 2);
    ASSERT_TRUE(osd && img_tex && out);

    std::vector<qv_overlay_part> parts(n);
    for (int i = 0; i < n; i++) {
        // Takes the middle 2 x 2 texels of block i and puts them on 2 x 2 target pixels, without
        // scaling. Block 1, for example, is read from {5, 1, 7, 3} and drawn at {2, 0, 4, 2}.
        parts[i].src = { 4.0f * i + 1, 1, 4.0f * i + 3, 3 };
        parts[i].dst = { 2.0f * i, 0, 2.0f * i + 2, 2 };
    }
    const qv_overlay ol = make_overlay(osd, QV_OVERLAY_COORDS_DST_FRAME, parts.data(), n);
    qv_frame image = rgb_frame(img_tex);
    qv_frame target = rgb_frame(out);
    target.overlays = &ol;
    target.num_overlays = 1;
    ASSERT_TRUE(render(&image, target));

    expect_image(out, [&](int x, int) {
        // Each part is two pixels wide, so x / 2 gives its index. The mix is done on the stored
        // values, without converting to linear light: alpha 128 turns red 220 over 30 into 220 *
        // 0.502 + 30 * 0.498, code 125.
        const double a = alphas[x / 2] / 255.0;
        auto mix = [a](int s, int d) { return to_code(s / 255.0 * a + d / 255.0 * (1.0 - a)); };
        return rgb8{ mix(src[0], dst.r), mix(src[1], dst.g), mix(src[2], dst.b) };
    }, 1, "normal blending");
}

TEST_P(RenderOutputOverlay, MonochromeUsesPartColourAndRedCoverage)
{
    const int coverage[] = { 0, 100, 200, 255 };
    const int n = (int) std::size(coverage);
    // The alpha is 1, so the strength of the blend comes from the texture's red channel alone.
    const float part_color[4] = { 0.9f, 0.3f, 0.1f, 1.0f };
    const rgb8 dst = { 30, 200, 90 };

    // Only the red channel counts; the others hold noise that must not show.
    std::vector<std::array<int, 4>> blocks;
    for (int c : coverage)
        blocks.push_back({ c, 255 - c, 77, 13 });
    qv_tex osd = rgba8(4 * n, 4, blocks_rgba(blocks));
    qv_tex img_tex = solid8(2 * n, 2, dst);
    qv_tex out = texture("rgba8", 2 * n, 2);
    ASSERT_TRUE(osd && img_tex && out);

    std::vector<qv_overlay_part> parts(n);
    for (int i = 0; i < n; i++) {
        parts[i].src = { 4.0f * i + 1, 1, 4.0f * i + 3, 3 };
        parts[i].dst = { 2.0f * i, 0, 2.0f * i + 2, 2 };
        // Each part carries its own colour. It is set here for all of them, because whole_tex_part
        // and the loop above leave colours at zero.
        std::copy(part_color, part_color + 4, parts[i].color);
    }
    qv_overlay ol = make_overlay(osd, QV_OVERLAY_COORDS_DST_FRAME, parts.data(), n);
    ol.mode = QV_OVERLAY_MONOCHROME;
    qv_frame image = rgb_frame(img_tex);
    qv_frame target = rgb_frame(out);
    target.overlays = &ol;
    target.num_overlays = 1;
    ASSERT_TRUE(render(&image, target));

    expect_image(out, [&](int x, int) {
        const double a = coverage[x / 2] / 255.0;
        // The part colour is already in 0 to 1, while the image's is a code and has to be divided
        // by 255. For coverage 100, red becomes 0.9 * 0.392 + 30 / 255 * 0.608 = 0.424, code 108.
        auto mix = [a](float s, int d) { return to_code(s * a + d / 255.0 * (1.0 - a)); };
        return rgb8{ mix(part_color[0], dst.r), mix(part_color[1], dst.g), mix(part_color[2], dst.b) };
    }, 1, "monochrome");
}

TEST_P(RenderOutputOverlay, MorePartsThanSixteenBitIndicesReachAreAllDrawn)
{
    // 20000 one-pixel parts, one per target pixel: past part 16383 the
    // indices of a single draw would wrap onto the first parts' vertices.
    const int tw = 200, th = 100;
    const rgb8 img_color = { 30, 60, 90 };
    qv_tex osd = solid8(4, 4, osd_color);
    qv_tex img_tex = solid8(tw, th, img_color);
    qv_tex out = texture("rgba8", tw, th);
    ASSERT_TRUE(osd && img_tex && out);

    std::vector<qv_overlay_part> parts;
    // Row order matters: part i lands on pixel (i % tw, i / tw), which the check of the sparse
    // list below relies on.
    for (int y = 0; y < th; y++) {
        for (int x = 0; x < tw; x++)
            parts.push_back(whole_tex_part(osd, { (float) x, (float) y, x + 1.0f, y + 1.0f }));
    }
    // With four vertices for each part this makes 80000, more than the 65536 that 16-bit indices
    // can address.
    ASSERT_EQ(parts.size(), 20000u);
    const qv_overlay ol = make_overlay(osd, QV_OVERLAY_COORDS_DST_FRAME, parts.data(), (int) parts.size());
    qv_frame image = rgb_frame(img_tex);
    qv_frame target = rgb_frame(out);
    target.overlays = &ol;
    target.num_overlays = 1;
    ASSERT_TRUE(render(&image, target));
    // The overlay is opaque and of one colour, so the result must be exact. A single part that was
    // not drawn would leave an image pixel visible.
    expect_image(out, [](int, int) { return osd_color; }, 0, "20000 parts");

    // Holes at every sixth pixel, still more than 16384 parts: every part
    // lands on its own pixel and nothing lands on the holes.
    std::vector<qv_overlay_part> sparse;
    for (int i = 0; i < (int) parts.size(); i++) {
        // Leaves out parts 0, 6, 12 and so on, 3334 in all. The remaining 16666 are still more
        // than 16384, so the list again does not fit one range of indices.
        if (i % 6)
            sparse.push_back(parts[i]);
    }
    ASSERT_GT(sparse.size(), 16384u);
    qv_tex out2 = texture("rgba8", tw, th);
    ASSERT_TRUE(out2);
    const qv_overlay ol2 = make_overlay(osd, QV_OVERLAY_COORDS_DST_FRAME, sparse.data(), (int) sparse.size());
    target.planes[0].texture = out2;
    target.overlays = &ol2;
    ASSERT_TRUE(render(&image, target));
    // Computes the index the part had in the full list, which decides whether this pixel is a
    // hole.
    expect_image(out2, [&](int x, int y) { return (y * tw + x) % 6 ? osd_color : img_color; }, 0,
                 "sparse parts");
}

QV_GPU_SUITE(RenderOutputOverlay);

// ---------------------------------------------------------------------------
// Background and dithering

class RenderOutputBackground : public RenderOutputTest {};

TEST_P(RenderOutputBackground, AlphaImageOnOpaqueTarget)
{
    // Blocks of one colour and rising alpha over a target without alpha.
    const int alphas[] = { 0, 64, 128, 191, 255 };
    // Each alpha value fills a block of 2 x 2 pixels, so the image is 10 x 2.
    const int n = (int) std::size(alphas);
    const rgb8 src = { 220, 40, 160 };
    auto image_px = [&](int x, int) { return alphas[x / 2]; };
    std::vector<uint8_t> px = pattern_rgba(2 * n, 2, [&](int, int) { return src; });
    // pattern_rgba made the image opaque; this puts the real alpha values in place.
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2 * n; x++)
            px[((size_t) y * 2 * n + x) * 4 + 3] = (uint8_t) image_px(x, y);
    qv_tex img_tex = rgba8(2 * n, 2, px);
    ASSERT_TRUE(img_tex);
    qv_frame image = rgb_frame(img_tex);
    // rgb_frame leaves alpha out, so it has to be mapped here. Otherwise the image would count as
    // opaque and no background would show through.
    image.planes[0].components = 4;
    image.planes[0].component_mapping[3] = 3;

    auto over = [&](int x, rgb8 under) {
        // The image's colours are not premultiplied, so they are scaled by alpha here. With alpha
        // 64 over a background of 51, red is 220 * 0.251 + 51 * 0.749, code 93.
        const double a = image_px(x, 0) / 255.0;
        auto mix = [a](int s, int d) { return to_code(s / 255.0 * a + d / 255.0 * (1.0 - a)); };
        return rgb8{ mix(src.r, under.r), mix(src.g, under.g), mix(src.b, under.b) };
    };

    // The solid background goes under the image.
    qv_tex out = target_tex("rgba8", 2 * n, 2);
    ASSERT_TRUE(out);
    qv_render_params params = {};
    params.bg_color[0] = 0.2f;
    params.bg_color[1] = 0.4f;
    params.bg_color[2] = 0.6f;
    ASSERT_TRUE(render(&image, rgb_frame(out), params));
    expect_image(out, [&](int x, int) { return over(x, { 51, 102, 153 }); }, 1, "background");

    // Blending into the target instead: no background, the image's alpha
    // mixes with what the target held.
    const rgb8 held = { 10, 250, 30 };
    qv_tex out2 = solid_target(2 * n, 2, held);
    ASSERT_TRUE(out2);
    // The background colour is still set in params, so the check also proves that it no longer
    // takes part.
    params.blend_params = &qv_alpha_overlay;
    ASSERT_TRUE(render(&image, rgb_frame(out2), params));
    expect_image(out2, [&](int x, int) { return over(x, held); }, 1, "blend params");
}

TEST_P(RenderOutputBackground, DitheringIsLoggedOnlyWhenItChanges)
{
    qv_tex img_tex = rgba8(4, 4, pattern_rgba(4, 4, index_color));
    qv_tex out = target_tex("rgba8", 4, 4);
    ASSERT_TRUE(img_tex && out);
    qv_frame image = rgb_frame(img_tex);
    qv_frame target = rgb_frame(out);
    qv_render_params params = {};
    params.dither_params = &qv_dither_default_params;

    // Discards what was logged so far, so the counts below start from zero.
    count_and_forget("");
    // Two equal renders must log one line: the second does not change the dithering state.
    ASSERT_TRUE(render(&image, target, params));
    ASSERT_TRUE(render(&image, target, params));
    EXPECT_EQ(count_and_forget("Dithering to 8 bit depth"), 1);

    // Switching it off is a change as well and must be logged, again only once for two renders.
    params.dither_params = nullptr;
    ASSERT_TRUE(render(&image, target, params));
    ASSERT_TRUE(render(&image, target, params));
    EXPECT_EQ(count_and_forget("Dithering disabled"), 1);

    // 16 bits and more are only dithered when asked to.
    qv_tex out16 = target_tex("rgba16", 4, 4);
    ASSERT_TRUE(out16);
    target.planes[0].texture = out16;
    params.dither_params = &qv_dither_default_params;
    ASSERT_TRUE(render(&image, target, params));
    EXPECT_EQ(count_and_forget("Dithering to 16 bit depth"), 0);
    params.dither_high_depth = true;
    ASSERT_TRUE(render(&image, target, params));
    EXPECT_EQ(count_and_forget("Dithering to 16 bit depth"), 1);
}

TEST_P(RenderOutputBackground, ErrorDiffusionKeepsTheMeanOfAFlatImage)
{
    // A flat 16-bit image between two 8-bit codes. Error diffusion (with no
    // dithering to fall back on) spreads the remainder: every pixel is one of
    // the two neighbouring codes and the mean stays the input value. Plain
    // quantisation would give the lower code everywhere.
    const int w = 32, h = 16;
    // The shared memory needed depends on the image height, so it is compared with the limit of
    // this GPU. Without compute shaders or with too little memory the test is skipped rather than
    // failed.
    if (!gpu->glsl.compute ||
        qv_error_diffusion_shmem_req(&qv_error_diffusion_sierra_lite, h) > gpu->glsl.max_shmem_size)
        GTEST_SKIP() << "error diffusion needs a compute shader with enough shared memory";
    const double value = 100.4 / 255.0;
    // One 8-bit code is 257 steps of 16 bits, so 100.4 becomes 25802.8, rounded to 25803. That is
    // 100.4008 in 8-bit codes, the mean expected below.
    const uint16_t v16 = (uint16_t) std::lround(value * 65535.0);
    std::vector<uint16_t> px((size_t) w * h * 4, v16);
    // Every fourth value is alpha and is made opaque.
    for (size_t i = 3; i < px.size(); i += 4)
        px[i] = 65535;
    qv_tex img_tex = texture("rgba16", w, h, px.data());
    qv_tex out = target_tex("rgba8", w, h);
    ASSERT_TRUE(img_tex && out);

    qv_render_params params = {};
    params.error_diffusion = &qv_error_diffusion_sierra_lite;
    const qv_frame image = rgb_frame(img_tex);
    ASSERT_TRUE(render(&image, rgb_frame(out), params));
    // A failed error diffusion stage would set this flag. Checking it here separates such a
    // failure from wrong pixel values.
    EXPECT_FALSE(qv_renderer_get_errors(rr).errors & QV_RENDER_ERR_ERROR_DIFFUSION);

    const std::vector<uint8_t> got = read_bytes(out);
    // Taken from the rounded 16-bit input and not from 100.4, so the rounding does not use up any
    // of the tolerance.
    const double want = v16 / 65535.0 * 255.0;
    for (int c = 0; c < 3; c++) {
        double sum = 0;
        int outside = 0;
        for (int i = 0; i < w * h; i++) {
            const int code = got[(size_t) i * 4 + c];
            sum += code;
            outside += code != 100 && code != 101;
        }
        EXPECT_EQ(outside, 0) << "component " << c;
        // About 205 of the 512 pixels should have code 101. The tolerance of 0.05 allows that
        // number to be off by 25, while rounding all pixels to 100 would miss the mean by 0.4.
        EXPECT_NEAR(sum / (w * h), want, 0.05) << "component " << c;
    }
}

QV_GPU_SUITE(RenderOutputBackground);

// ---------------------------------------------------------------------------
// A 4:2:0 YCbCr target of two planes

class RenderOutputYCbCr : public RenderOutputTest {};

TEST_P(RenderOutputYCbCr, TwoPlaneTargetMatchesBT709LimitedRange)
{
    const int w = 8, h = 8;
    const rgb8 quads[4] = { { 200, 40, 60 }, { 30, 180, 90 }, { 50, 70, 210 }, { 230, 220, 40 } };
    // The row adds 2 and the column 1, so the quads are top-left, top-right, bottom-left and
    // bottom-right. Each is 4 x 4 pixels, so a 2 x 2 block that shares one chroma sample has a
    // single colour.
    auto quad = [&](int x, int y) { return quads[(y >= h / 2) * 2 + (x >= w / 2)]; };
    qv_tex img_tex = rgba8(w, h, pattern_rgba(w, h, quad));
    qv_tex luma = texture("r8", w, h);
    qv_tex chroma = texture("rg8", w / 2, h / 2);
    ASSERT_TRUE(img_tex && luma && chroma);

    qv_frame image = rgb_frame(img_tex);
    // Image and target get the same primaries and transfer, so the only conversion left is the one
    // from RGB to YCbCr.
    image.color = { QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886 };
    qv_frame target = {};
    target.num_planes = 2;
    target.planes[0].texture = luma;
    target.planes[0].components = 1;
    // Component 0 is luma, 1 is Cb and 2 is Cr. The first plane stores only luma, the second the
    // other two side by side.
    target.planes[0].component_mapping[0] = 0;
    target.planes[1].texture = chroma;
    target.planes[1].components = 2;
    target.planes[1].component_mapping[0] = 1;
    target.planes[1].component_mapping[1] = 2;
    target.repr = qv_color_repr_hdtv;
    target.color = image.color;
    ASSERT_TRUE(render(&image, target));

    // BT.709: Kr = 0.2126, Kb = 0.0722; 8-bit limited range puts luma on
    // 16 + 219 Y and chroma on 128 + 224 C.
    struct ycc {
        double y, cb, cr;
    };
    // The chroma divisors bring the differences into -0.5 to 0.5. The first quad {200, 40, 60} has
    // y = 0.296, which gives luma 80.8, Cb 120.7 and Cr 197.5. A grey has both differences at zero
    // and lands on 128.
    auto encode = [](rgb8 c) {
        const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
        const double kr = 0.2126, kb = 0.0722;
        const double y = kr * r + (1 - kr - kb) * g + kb * b;
        return ycc{ 16 + 219 * y, 128 + 224 * (b - y) / (2 * (1 - kb)),
                    128 + 224 * (r - y) / (2 * (1 - kr)) };
    };

    const std::vector<uint8_t> yp = read_bytes(luma);
    int bad = 0;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const double want = encode(quad(x, y)).y;
            // The counter rises only for a wrong pixel, as the second condition is not evaluated
            // otherwise. It is shared by all loops of this test, so at most eight messages appear
            // in total.
            if (std::fabs(yp[y * w + x] - want) > 1.0 && bad++ < 8)
                ADD_FAILURE() << "luma (" << x << ", " << y << ") = " << (int) yp[y * w + x]
                              << ", want " << want;
        }
    }
    const std::vector<uint8_t> cp = read_bytes(chroma);
    for (int y = 0; y < h / 2; y++) {
        for (int x = 0; x < w / 2; x++) {
            // Chroma sample (x, y) covers the 2 x 2 pixels starting at (2x, 2y); their colours are
            // equal, so the first stands for all.
            const ycc want = encode(quad(2 * x, 2 * y));
            const int cb = cp[(y * (w / 2) + x) * 2], cr = cp[(y * (w / 2) + x) * 2 + 1];
            if ((std::fabs(cb - want.cb) > 1.0 || std::fabs(cr - want.cr) > 1.0) && bad++ < 8)
                ADD_FAILURE() << "chroma (" << x << ", " << y << ") = (" << cb << ", " << cr
                              << "), want (" << want.cb << ", " << want.cr << ")";
        }
    }
    EXPECT_EQ(bad, 0);

    // An opaque target overlay over the top-left quadrant: drawn on the luma
    // plane at full size and on the chroma plane at half size, each with its
    // own component mapping.
    const rgb8 osd_rgb = { 240, 20, 120 };
    qv_tex osd = solid8(4, 4, osd_rgb);
    ASSERT_TRUE(osd);
    qv_overlay_part part = {};
    part.src = { 0, 0, 4, 4 };
    // Given in full-size frame pixels, {0, 0, 4, 4}. On the chroma plane this must become {0, 0,
    // 2, 2}.
    part.dst = { 0, 0, (float) w / 2, (float) h / 2 };
    qv_overlay ol = {};
    ol.tex = osd;
    ol.repr = qv_color_repr_rgb;
    // The overlay has the image's colour space, so encode gives its expected values too.
    ol.color = image.color;
    ol.parts = &part;
    ol.num_parts = 1;
    target.overlays = &ol;
    target.num_overlays = 1;
    ASSERT_TRUE(render(&image, target));
    // The expected picture before encoding: the overlay is opaque, so it replaces the first quad
    // completely.
    auto with_osd = [&](int x, int y) { return x < w / 2 && y < h / 2 ? osd_rgb : quad(x, y); };
    const std::vector<uint8_t> yp2 = read_bytes(luma);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const double want = encode(with_osd(x, y)).y;
            if (std::fabs(yp2[y * w + x] - want) > 1.0 && bad++ < 8)
                ADD_FAILURE() << "overlay luma (" << x << ", " << y << ") = " << (int) yp2[y * w + x]
                              << ", want " << want;
        }
    }
    const std::vector<uint8_t> cp2 = read_bytes(chroma);
    for (int y = 0; y < h / 2; y++) {
        for (int x = 0; x < w / 2; x++) {
            // Again reads the first pixel of each block. The overlay's edges lie on even
            // positions, so no block is half covered.
            const ycc want = encode(with_osd(2 * x, 2 * y));
            const int cb = cp2[(y * (w / 2) + x) * 2], cr = cp2[(y * (w / 2) + x) * 2 + 1];
            if ((std::fabs(cb - want.cb) > 1.0 || std::fabs(cr - want.cr) > 1.0) && bad++ < 8)
                ADD_FAILURE() << "overlay chroma (" << x << ", " << y << ") = (" << cb << ", " << cr
                              << "), want (" << want.cb << ", " << want.cr << ")";
        }
    }
    EXPECT_EQ(bad, 0);
}

QV_GPU_SUITE(RenderOutputYCbCr);

} // namespace
