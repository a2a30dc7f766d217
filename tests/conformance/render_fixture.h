// Renderer frames for the conformance suite: frames made from host planes
// (YCbCr or RGB, 8 or 16 bits per sample), rendered with qv_render_image into
// a float RGBA target and read back as floats. Header-only, so that any test
// file of the suite can include it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <vorerovez/frame.h>
#include <vorerovez/renderer.h>
#include <vorerovez/upload.h>

#include "conformance/gpu_suite.h"

// One plane of host samples: one component per sample, `bytes` 1 (uint8) or
// 2 (uint16, native byte order), tight rows of w samples.
struct HostPlane {
    int w = 0, h = 0;
    int bytes = 1;
    int channel = 0; // the qv_channel the samples carry (0 luma/R, 1 Cb/G, 2 Cr/B, 3 alpha)
    std::vector<uint8_t> data;

    HostPlane() = default;
    HostPlane(int w_, int h_, int bytes_, int channel_)
        : w(w_), h(h_), bytes(bytes_), channel(channel_), data((size_t) w_ * h_ * bytes_)
    {
    }
    void set(int x, int y, unsigned v)
    {
        if (bytes == 1)
            data[(size_t) y * w + x] = (uint8_t) v;
        else
            ((uint16_t *) data.data())[(size_t) y * w + x] = (uint16_t) v;
    }
    unsigned get(int x, int y) const
    {
        const size_t i = (size_t) y * w + x;
        return bytes == 1 ? data[i] : ((const uint16_t *) data.data())[i];
    }
};

class RenderTest : public GpuTest {
protected:
    void SetUp() override;    // GpuTest's, then the renderer
    void TearDown() override; // destroys the renderer and every texture made here

    // Uploads the planes (one texture each) as a frame with the given
    // encoding and colour space; `loc` sites the subsampled planes
    // (QV_CHROMA_UNKNOWN leaves them unshifted). Fails the test on error.
    qv_frame upload_frame(const std::vector<HostPlane> &planes, const qv_color_repr &repr,
                          const qv_color_space &color,
                          qv_chroma_location loc = QV_CHROMA_UNKNOWN);

    // A renderable, host-readable RGBA target of w x h in `format` (a 32-bit
    // float format such as "rgba32f" when read back with read_target).
    qv_frame target_frame(int w, int h, const qv_color_space &color,
                          const char *format = "rgba32f");

    // qv_render_image, then a check that the renderer reports no error bits.
    bool render(const qv_frame &image, const qv_frame &target, const qv_render_params &params);

    // The target's RGBA texels as floats (rgba32f targets, or rgba8 ones as
    // code / 255), rows top-down.
    std::vector<float> read_target(const qv_frame &target);

    // The target format of tests that compare renders with each other:
    // "rgba32f" where the GPU has float textures, else "rgba8".
    const char *compare_format() const
    {
        return suite_has_float_textures(gpu) ? "rgba32f" : "rgba8";
    }

    qv_renderer rr = nullptr;
    std::vector<qv_tex> textures;
};

// The RGB components of interleaved RGBA floats.
std::vector<float> rgb_of(const std::vector<float> &rgba);


// ---------------------------------------------------------------------------
// Implementation

inline void RenderTest::SetUp()
{
    GpuTest::SetUp();
    if (IsSkipped() || !gpu)
        return;
    rr = qv_renderer_create(log, gpu);
    ASSERT_TRUE(rr);
}

inline void RenderTest::TearDown()
{
    qv_renderer_destroy(&rr);
    if (gpu) {
        for (qv_tex &t : textures)
            qv_tex_destroy(gpu, &t);
    }
    textures.clear();
    GpuTest::TearDown();
}

inline qv_frame RenderTest::upload_frame(const std::vector<HostPlane> &planes,
                                         const qv_color_repr &repr, const qv_color_space &color,
                                         qv_chroma_location loc)
{
    qv_frame frame = {};
    EXPECT_TRUE(!planes.empty() && planes.size() <= 4);
    for (size_t i = 0; i < planes.size() && i < 4; i++) {
        const HostPlane &hp = planes[i];
        qv_plane_data pd = {};
        pd.type = QV_FMT_UNORM;
        pd.width = hp.w;
        pd.height = hp.h;
        pd.component_size[0] = 8 * hp.bytes;
        pd.component_map[0] = hp.channel;
        pd.pixel_stride = (size_t) hp.bytes;
        pd.pixels = hp.data.data();
        qv_tex tex = nullptr;
        const bool ok = qv_upload_plane(gpu, &frame.planes[i], &tex, &pd);
        EXPECT_TRUE(ok) << "upload of plane " << i;
        if (tex)
            textures.push_back(tex);
        if (!ok)
            return qv_frame{};
    }
    frame.num_planes = (int) planes.size();
    frame.repr = repr;
    frame.color = color;
    if (loc != QV_CHROMA_UNKNOWN)
        qv_frame_set_chroma_location(&frame, loc);
    return frame;
}

inline qv_frame RenderTest::target_frame(int w, int h, const qv_color_space &color,
                                         const char *format)
{
    qv_frame frame = {};
    qv_fmt fmt = qv_find_named_fmt(gpu, format);
    EXPECT_TRUE(fmt) << "no format " << format;
    if (!fmt)
        return frame;
    qv_tex_params tp = {};
    tp.w = w;
    tp.h = h;
    tp.format = fmt;
    tp.renderable = true;
    tp.host_readable = true;
    tp.blit_dst = fmt->caps & QV_FMT_CAP_BLITTABLE;
    tp.storable = fmt->caps & QV_FMT_CAP_STORABLE;
    tp.debug_tag = "render test target";
    qv_tex tex = qv_tex_create(gpu, &tp);
    EXPECT_TRUE(tex) << "target " << format << " " << w << "x" << h;
    if (!tex)
        return frame;
    textures.push_back(tex);
    frame.num_planes = 1;
    frame.planes[0].texture = tex;
    frame.planes[0].components = 4;
    for (int c = 0; c < 4; c++)
        frame.planes[0].component_mapping[c] = c;
    frame.repr = qv_color_repr_rgb;
    frame.color = color;
    return frame;
}

inline bool RenderTest::render(const qv_frame &image, const qv_frame &target,
                               const qv_render_params &params)
{
    const bool ok = qv_render_image(rr, &image, &target, &params);
    EXPECT_TRUE(ok) << "qv_render_image";
    const qv_render_errors errs = qv_renderer_get_errors(rr);
    EXPECT_EQ(errs.errors, 0) << "renderer error bits";
    return ok && errs.errors == 0;
}

inline std::vector<float> RenderTest::read_target(const qv_frame &target)
{
    qv_tex tex = target.planes[0].texture;
    if (!tex)
        return {};
    const qv_tex_params &p = tex->params;
    if (p.format->type == QV_FMT_UNORM && p.format->host_bits[0] == 8) {
        std::vector<uint8_t> codes((size_t) p.w * p.h * p.format->texel_size);
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.ptr = codes.data();
        EXPECT_TRUE(qv_tex_download(gpu, &tp));
        std::vector<float> out(codes.size());
        for (size_t i = 0; i < codes.size(); i++)
            out[i] = codes[i] / 255.0f;
        return out;
    }
    std::vector<float> out((size_t) p.w * p.h * p.format->texel_size / sizeof(float));
    qv_tex_transfer_params tp = {};
    tp.tex = tex;
    tp.ptr = out.data();
    EXPECT_TRUE(qv_tex_download(gpu, &tp));
    return out;
}

inline std::vector<float> rgb_of(const std::vector<float> &rgba)
{
    std::vector<float> out;
    out.reserve(rgba.size() / 4 * 3);
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        out.insert(out.end(), { rgba[i], rgba[i + 1], rgba[i + 2] });
    return out;
}
