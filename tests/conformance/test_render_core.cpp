// Frame clears and the renderer's target-only path on every GPU: the bytes a
// clear leaves in RGB, separate alpha and YCbCr planes, against the published
// BT.709 formulas, and a render without image leaving the target as it was
// with no_target_clear.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/renderer.h>

#include "conformance/gpu_suite.h"

namespace {

// Each test creates small 8-bit textures, wraps them as planes of a frame, lets the library write
// to them, and compares the downloaded bytes with values computed on the CPU. The fixture holds
// what the tests share: plane_tex records each texture it creates in texs, and TearDown destroys
// them, so tests never free textures themselves. A missing format comes back as a null texture,
// which the tests turn into a skip. Expected values are built from the same float colours passed
// to the library, without using its own conversion code.
class RenderCoreGpu : public GpuTest {
protected:
    void TearDown() override
    {
        // Destruction goes through gpu, so it has to happen before the base class teardown. The
        // loop takes references because qv_tex_destroy needs the address of the handle.
        for (qv_tex &t : texs)
            qv_tex_destroy(gpu, &t);
        GpuTest::TearDown();
    }

    // An 8-bit UNORM texture that can be rendered to, cleared and read back.
    qv_tex plane_tex(int comps, int w, int h)
    {
        qv_fmt fmt = qv_find_fmt(gpu, QV_FMT_UNORM, comps, 8, 8,
                                 (qv_fmt_caps) (QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLITTABLE |
                                                QV_FMT_CAP_HOST_READABLE |
                                                QV_FMT_CAP_SAMPLEABLE));
        if (!fmt)
            return nullptr;
        qv_tex_params tp{};
        tp.w = w;
        tp.h = h;
        tp.format = fmt;
        tp.sampleable = true;
        tp.renderable = true;
        tp.blit_dst = true;
        tp.host_readable = true;
        tp.host_writable = true;
        qv_tex t = qv_tex_create(gpu, &tp);
        EXPECT_NE(t, nullptr);
        texs.push_back(t);
        return t;
    }

    std::vector<uint8_t> read(qv_tex tex)
    {
        // Sized for tightly packed rows, as no row pitch is set below: an 8 x 4 texture with four
        // 1-byte components needs 128 bytes.
        std::vector<uint8_t> out(tex->params.format->texel_size * tex->params.w * tex->params.h);
        qv_tex_transfer_params tp{};
        tp.tex = tex;
        tp.ptr = out.data();
        EXPECT_TRUE(qv_tex_download(gpu, &tp));
        return out;
    }

    // Every texel equals `texel` (one byte per component), within one step.
    void expect_all(qv_tex tex, const std::vector<int> &texel, const char *what)
    {
        const std::vector<uint8_t> got = read(tex);
        const size_t n = texel.size();
        // The i % n lookup below relies on this: a texel with padding bytes would shift every
        // later comparison. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(tex->params.format->texel_size, n) << what;
        int bad = 0;
        // Counts bytes rather than texels, so a wrong clear gives one message instead of one per
        // byte.
        for (size_t i = 0; i < got.size(); i++)
            bad += std::abs((int) got[i] - texel[i % n]) > 1;
        EXPECT_EQ(bad, 0) << what << ": first texel " << (int) got[0] << " "
                          << (n > 1 ? (int) got[1] : -1) << " " << (n > 2 ? (int) got[2] : -1)
                          << " " << (n > 3 ? (int) got[3] : -1);
    }

    static qv_plane plane(qv_tex tex, std::initializer_list<int> map)
    {
        qv_plane p{};
        p.texture = tex;
        p.components = (int) map.size();
        int c = 0;
        // The position in map is the texture component and the value is the colour channel stored
        // there, so {1, 2} puts channel 1 in the first byte and channel 2 in the second.
        for (int m : map)
            p.component_mapping[c++] = m;
        return p;
    }

    std::vector<qv_tex> texs;
};

int u8(double v)
{
    // Halves round away from zero: 0.5 gives 127.5 and so 128. A GPU may store 127, which the
    // one-step tolerance of expect_all accepts.
    return (int) std::lround(std::clamp(v, 0.0, 1.0) * 255.0);
}

TEST_P(RenderCoreGpu, ClearRgbWithSeparateAlphaPlane)
{
    qv_tex rgb = plane_tex(4, 8, 4);
    qv_tex alpha = plane_tex(1, 8, 4);
    if (!rgb || !alpha)
        GTEST_SKIP() << "no renderable, readable 8-bit formats";
    const float rgba[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    for (bool premul : {false, true}) {
        qv_frame f{};
        f.repr = qv_color_repr_rgb;
        f.repr.alpha = premul ? QV_ALPHA_PREMULTIPLIED : QV_ALPHA_INDEPENDENT;
        f.num_planes = 2;
        f.planes[0] = plane(rgb, {0, 1, 2, QV_CHANNEL_NONE});
        f.planes[1] = plane(alpha, {QV_CHANNEL_A});
        qv_frame_clear_rgba(gpu, &f, rgba);
        // Only the colour is scaled, never the alpha: independent alpha expects 51, 102, 153 and
        // premultiplied 41, 82, 122, with 204 for alpha both times.
        const double m = premul ? rgba[3] : 1.0;
        // The unused fourth component keeps the start value: the alpha.
        expect_all(rgb, {u8(0.2 * m), u8(0.4 * m), u8(0.6 * m), u8(0.8)}, "rgb plane");
        expect_all(alpha, {u8(0.8)}, "alpha plane");
    }
}

TEST_P(RenderCoreGpu, ClearLimitedRangeBt709Planes)
{
    qv_tex luma = plane_tex(1, 8, 4);
    // Half the luma size in both directions, as in 4:2:0.
    qv_tex chroma = plane_tex(2, 4, 2);
    if (!luma || !chroma)
        GTEST_SKIP() << "no renderable, readable 8-bit formats";
    qv_frame f{};
    f.repr.sys = QV_COLOR_SYSTEM_BT_709;
    f.repr.levels = QV_COLOR_LEVELS_LIMITED;
    f.repr.bits = {8, 8, 0};
    f.num_planes = 2;
    f.planes[0] = plane(luma, {0});
    f.planes[1] = plane(chroma, {1, 2});
    const float rgb[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    qv_frame_clear_rgba(gpu, &f, rgb);
    // BT.709: Kr = 0.2126, Kb = 0.0722; 8-bit limited range.
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    const double y = kr * rgb[0] + kg * rgb[1] + kb * rgb[2];
    // The divisors bring both differences into -0.5 to 0.5. Here y = 0.4649, cb is about 0.1536
    // and cr about -0.1365, giving the bytes 118 for luma and 162 and 97 for chroma.
    const double cb = (rgb[2] - y) / (2 * (1 - kb));
    const double cr = (rgb[0] - y) / (2 * (1 - kr));
    expect_all(luma, {(int) std::lround(16 + 219 * y)}, "luma");
    expect_all(chroma, {(int) std::lround(128 + 224 * cb), (int) std::lround(128 + 224 * cr)},
               "chroma");
}

TEST_P(RenderCoreGpu, TargetOnlyRenderClearsOrLeavesTheTarget)
{
    qv_tex rgb = plane_tex(4, 8, 4);
    if (!rgb)
        GTEST_SKIP() << "no renderable, readable 8-bit format";
    qv_renderer rr = qv_renderer_create(log, gpu);
    ASSERT_NE(rr, nullptr);
    qv_frame target{};
    target.num_planes = 1;
    target.planes[0] = plane(rgb, {0, 1, 2, 3});
    target.repr = qv_color_repr_rgb;
    target.color = qv_color_space_srgb;

    qv_render_params params = qv_render_default_params;
    params.bg_color[0] = 1.0f;
    params.bg_color[1] = 0.5f;
    params.bg_color[2] = 0.0f;
    // Transparency is the complement of alpha, so the fourth byte is expected at 0.75, which is
    // 191.
    params.bg_transparency = 0.25f;
    ASSERT_TRUE(qv_render_image(rr, nullptr, &target, &params));
    // The clear takes the host's representation (alpha unknown: not
    // premultiplied).
    expect_all(rgb, {u8(1.0), u8(0.5), 0, u8(0.75)}, "cleared");

    // With no_target_clear nothing changes.
    params.no_target_clear = true;
    // A different green makes an unwanted clear visible: it would leave 255 where 128 is expected.
    params.bg_color[1] = 1.0f;
    ASSERT_TRUE(qv_render_image(rr, nullptr, &target, &params));
    expect_all(rgb, {u8(1.0), u8(0.5), 0, u8(0.75)}, "kept");

    // A target that fails its checks is never touched either.
    params.no_target_clear = false;
    // Clearing is allowed again and green is still 1.0, so the old bytes survive only if the call
    // stops before its clear. The copy differs from the accepted target in its crop alone, which
    // ties the refusal to the NAN.
    qv_frame bad = target;
    bad.crop = {0, 0, NAN, 4};
    EXPECT_FALSE(qv_render_image(rr, nullptr, &bad, &params));
    expect_all(rgb, {u8(1.0), u8(0.5), 0, u8(0.75)}, "refused");
    qv_renderer_destroy(&rr);
}

} // namespace

QV_GPU_SUITE(RenderCoreGpu);
