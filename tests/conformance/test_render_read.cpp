// Reading the image through qv_render_image on every GPU: planar and
// semi-planar YCbCr against zimg, plane merging, fractional crops, input and
// non-resizable hooks, and the gates of HDR peak detection.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zimg.h>

#include <vorerovez/renderer.h>
#include <vorerovez/shaders/colormap.h>

#include "conformance/stage_fixture.h"
#include "renderer/renderer_internal.h"

namespace {

// The renderer with a trace log captured line by line, and the passes it ran.
class RenderReadTest : public StageTest {
protected:
    void SetUp() override
    {
        StageTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        qv_log_params lp = {};
        lp.log_cb = capture;
        lp.log_priv = this;
        lp.log_level = QV_LOG_TRACE;
        rlog = qv_log_create(&lp);
        rr = qv_renderer_create(rlog, gpu);
        ASSERT_TRUE(rr);
    }

    void TearDown() override
    {
        qv_renderer_destroy(&rr);
        qv_log_destroy(&rlog);
        StageTest::TearDown();
    }

    static void capture(void *priv, int level, const char *msg)
    {
        auto *self = static_cast<RenderReadTest *>(priv);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->lines.emplace_back(level, msg);
    }

    static void on_info(void *priv, const qv_render_info *info)
    {
        auto *self = static_cast<RenderReadTest *>(priv);
        const qv_shader_info sh = info->pass->shader;
        for (int i = 0; sh && i < sh->num_steps; i++)
            self->steps.emplace_back(sh->steps[i]);
    }

    bool logged(const std::string &text, int level = -1)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto &[lv, line] : lines) {
            if (line.find(text) != std::string::npos && (level < 0 || lv == level))
                return true;
        }
        return false;
    }

    bool ran_step(const char *step) const
    {
        for (const auto &s : steps) {
            if (s == step)
                return true;
        }
        return false;
    }

    // Renders and keeps the log of this call only.
    bool render(const qv_frame &image, const qv_frame &target, qv_render_params params)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            lines.clear();
        }
        steps.clear();
        params.info_callback = on_info;
        params.info_priv = this;
        return qv_render_image(rr, &image, &target, &params);
    }

    // A one-plane rgba32f target of w x h in `color`.
    qv_frame target_frame(qv_tex tex, qv_color_space color)
    {
        qv_frame f = {};
        f.num_planes = 1;
        f.planes[0].texture = tex;
        f.planes[0].components = 4;
        for (int c = 0; c < 4; c++)
            f.planes[0].component_mapping[c] = c;
        f.repr = qv_color_repr_rgb;
        f.color = color;
        return f;
    }

    static qv_plane plane(qv_tex tex, std::initializer_list<int> mapping)
    {
        qv_plane p = {};
        p.texture = tex;
        p.components = (int) mapping.size();
        int c = 0;
        for (int m : mapping)
            p.component_mapping[c++] = m;
        return p;
    }

    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    std::vector<std::string> steps;
    qv_log rlog = nullptr;
    qv_renderer rr = nullptr;
};

constexpr int W = 64, H = 32; // zimg wants 32-byte aligned rows

// A smooth 8-bit YCbCr 4:2:0 picture: luma W x H, chroma W/2 x H/2.
struct Yuv420 {
    std::vector<uint8_t> y, cb, cr, cbcr;
    Yuv420()
    {
        for (int j = 0; j < H; j++) {
            for (int i = 0; i < W; i++)
                y.push_back((uint8_t) (16 + (i * 3 + j * 2) % 220));
        }
        for (int j = 0; j < H / 2; j++) {
            for (int i = 0; i < W / 2; i++) {
                const uint8_t b = (uint8_t) (64 + 4 * i + j), r = (uint8_t) (200 - 3 * i - 2 * j);
                cb.push_back(b);
                cr.push_back(r);
                cbcr.push_back(b);
                cbcr.push_back(r);
            }
        }
    }
};

qv_frame yuv_image(const qv_plane *planes, int num)
{
    qv_frame f = {};
    f.num_planes = num;
    for (int i = 0; i < num; i++)
        f.planes[i] = planes[i];
    f.repr = qv_color_repr_unknown;
    f.repr.sys = QV_COLOR_SYSTEM_BT_709;
    f.repr.levels = QV_COLOR_LEVELS_LIMITED;
    f.repr.bits.sample_depth = 8;
    f.repr.bits.color_depth = 8;
    f.color = qv_color_space_bt709;
    return f;
}

// zimg: 8-bit limited BT.709 4:2:0 (centre-sited chroma, bilinear
// upsampling) to float RGB, interleaved RGB out.
std::vector<float> zimg_yuv420_to_rgb(const Yuv420 &pic)
{
    zimg_image_format src, dst;
    zimg_image_format_default(&src, ZIMG_API_VERSION);
    zimg_image_format_default(&dst, ZIMG_API_VERSION);
    src.width = dst.width = W;
    src.height = dst.height = H;
    src.pixel_type = ZIMG_PIXEL_BYTE;
    src.subsample_w = src.subsample_h = 1;
    src.color_family = ZIMG_COLOR_YUV;
    src.matrix_coefficients = ZIMG_MATRIX_BT709;
    src.transfer_characteristics = dst.transfer_characteristics = ZIMG_TRANSFER_BT709;
    src.color_primaries = dst.color_primaries = ZIMG_PRIMARIES_BT709;
    src.depth = 8;
    src.pixel_range = ZIMG_RANGE_LIMITED;
    src.chroma_location = ZIMG_CHROMA_CENTER;
    dst.pixel_type = ZIMG_PIXEL_FLOAT;
    dst.color_family = ZIMG_COLOR_RGB;
    dst.matrix_coefficients = ZIMG_MATRIX_RGB;
    dst.depth = 32;
    dst.pixel_range = ZIMG_RANGE_FULL;

    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter_uv = ZIMG_RESIZE_BILINEAR;
    zimg_filter_graph *graph = zimg_filter_graph_build(&src, &dst, &params);
    EXPECT_TRUE(graph);
    if (!graph)
        return {};

    auto aligned = [](size_t n) {
        return std::unique_ptr<uint8_t[], void (*)(void *)>(
            static_cast<uint8_t *>(std::aligned_alloc(64, (n + 63) / 64 * 64)), std::free);
    };
    auto ybuf = aligned(W * H), cbbuf = aligned(W * H / 4), crbuf = aligned(W * H / 4);
    std::memcpy(ybuf.get(), pic.y.data(), W * H);
    std::memcpy(cbbuf.get(), pic.cb.data(), W * H / 4);
    std::memcpy(crbuf.get(), pic.cr.data(), W * H / 4);
    std::unique_ptr<uint8_t[], void (*)(void *)> out[3] = {aligned(W * H * 4), aligned(W * H * 4),
                                                           aligned(W * H * 4)};

    zimg_image_buffer_const in = {ZIMG_API_VERSION, {}};
    zimg_image_buffer ob = {ZIMG_API_VERSION, {}};
    const void *inp[3] = {ybuf.get(), cbbuf.get(), crbuf.get()};
    const ptrdiff_t strides[3] = {W, W / 2, W / 2};
    for (int p = 0; p < 3; p++) {
        in.plane[p].data = inp[p];
        in.plane[p].stride = strides[p];
        in.plane[p].mask = ZIMG_BUFFER_MAX;
        ob.plane[p].data = out[p].get();
        ob.plane[p].stride = W * 4;
        ob.plane[p].mask = ZIMG_BUFFER_MAX;
    }
    size_t tmp_size = 0;
    EXPECT_EQ(zimg_filter_graph_get_tmp_size(graph, &tmp_size), ZIMG_ERROR_SUCCESS);
    auto tmp = aligned(tmp_size);
    EXPECT_EQ(zimg_filter_graph_process(graph, &in, &ob, tmp.get(), nullptr, nullptr, nullptr,
                                        nullptr),
              ZIMG_ERROR_SUCCESS);
    zimg_filter_graph_free(graph);

    std::vector<float> rgb(W * H * 3);
    for (int p = 0; p < 3; p++) {
        const float *f = reinterpret_cast<const float *>(out[p].get());
        for (int i = 0; i < W * H; i++)
            rgb[i * 3 + p] = f[i];
    }
    return rgb;
}

// ---------------------------------------------------------------------------
// Planar and semi-planar chroma

class RenderReadPlanes : public RenderReadTest {
protected:
    // {Y}, {Cb}, {Cr} when `semi` is false, else {Y}, {CbCr}.
    qv_frame image(bool semi)
    {
        qv_tex y = texture("r8", W, H, pic.y.data());
        qv_plane planes[3] = {plane(y, {0})};
        if (semi) {
            planes[1] = plane(texture("rg8", W / 2, H / 2, pic.cbcr.data()), {1, 2});
            return yuv_image(planes, 2);
        }
        planes[1] = plane(texture("r8", W / 2, H / 2, pic.cb.data()), {1});
        planes[2] = plane(texture("r8", W / 2, H / 2, pic.cr.data()), {2});
        return yuv_image(planes, 3);
    }

    std::vector<float> render_rgba(const qv_frame &img, const qv_render_params &params)
    {
        qv_tex out = texture("rgba32f", W, H);
        EXPECT_TRUE(render(img, target_frame(out, qv_color_space_bt709), params));
        return read_floats(out);
    }

    Yuv420 pic;
};

TEST_P(RenderReadPlanes, PlanarAndSemiPlanarDecodeAlikeAndMatchZimg)
{
    const qv_render_params params = {};
    const std::vector<float> planar = render_rgba(image(false), params);
    const std::vector<float> semi = render_rgba(image(true), params);
    const std::vector<float> want = zimg_yuv420_to_rgb(pic);
    ASSERT_EQ(planar.size(), (size_t) W * H * 4);
    ASSERT_EQ(semi.size(), planar.size());
    ASSERT_EQ(want.size(), (size_t) W * H * 3);

    double worst_pair = 0, worst_zimg = 0;
    for (int i = 0; i < W * H; i++) {
        for (int c = 0; c < 3; c++) {
            worst_pair = std::max(worst_pair, (double) std::fabs(planar[i * 4 + c] - semi[i * 4 + c]));
            worst_zimg = std::max(worst_zimg,
                                  (double) std::fabs(planar[i * 4 + c] - want[i * 3 + c]));
        }
    }
    EXPECT_LT(worst_pair, 1e-5);
    // Bilinear chroma upsampling: the GPU's filter weights are 8-bit.
    EXPECT_LT(worst_zimg, 0.01);
}

TEST_P(RenderReadPlanes, DebandingMergesChromaPlanesOnly)
{
    qv_deband_params deband = qv_deband_default_params;
    deband.grain = 0;
    qv_render_params params = {};
    params.deband_params = &deband;

    // 4:2:0 planar: Cr joins Cb; luma stays alone.
    const std::vector<float> planar = render_rgba(image(false), params);
    EXPECT_TRUE(logged("Merging plane 2 into plane 1", QV_LOG_TRACE));
    EXPECT_FALSE(logged("into plane 0"));
    EXPECT_TRUE(ran_step("merging planes"));
    EXPECT_TRUE(ran_step("debanding"));

    // Already semi-planar: nothing to merge, and the same pixels up to the
    // debanding's random sample positions and the merged plane's storage.
    const std::vector<float> semi = render_rgba(image(true), params);
    EXPECT_FALSE(logged("Merging plane"));
    EXPECT_TRUE(ran_step("debanding"));
    ASSERT_EQ(semi.size(), planar.size());
    double worst = 0;
    for (size_t i = 0; i < semi.size(); i++)
        worst = std::max(worst, (double) std::fabs(semi[i] - planar[i]));
    EXPECT_LT(worst, 0.02);

    // Without debanding (or another reason for a pass of their own) planes
    // are sampled where they are.
    render_rgba(image(false), qv_render_params{});
    EXPECT_FALSE(logged("Merging plane"));
    EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
}

TEST_P(RenderReadPlanes, FullResolutionPlanesMergeByType)
{
    // 4:4:4 planar: all three planes share the geometry, but luma is of
    // another type than chroma.
    std::vector<uint8_t> cb(W * H), cr(W * H);
    for (int i = 0; i < W * H; i++) {
        cb[i] = (uint8_t) (100 + i % 50);
        cr[i] = (uint8_t) (150 - i % 40);
    }
    qv_plane planes[3] = {plane(texture("r8", W, H, pic.y.data()), {0}),
                          plane(texture("r8", W, H, cb.data()), {1}),
                          plane(texture("r8", W, H, cr.data()), {2})};
    qv_deband_params deband = qv_deband_default_params;
    deband.grain = 0;
    qv_render_params params = {};
    params.deband_params = &deband;
    render_rgba(yuv_image(planes, 3), params);
    EXPECT_TRUE(logged("Merging plane 2 into plane 1"));
    EXPECT_FALSE(logged("into plane 0"));
}

TEST_P(RenderReadPlanes, PlanesWithMoreThanFourComponentsStayApart)
{
    // RGB in an rgba8 plane whose fourth component is unused, alpha in the
    // first component of an rg8 plane: 4 + 2 components, both RGB planes of
    // one size. Merging them would leave alpha without a slot.
    constexpr int N = 16;
    std::vector<uint8_t> rgbx(N * N * 4), ax(N * N * 2);
    for (int i = 0; i < N * N; i++) {
        rgbx[i * 4 + 0] = (uint8_t) (i * 7 % 256);
        rgbx[i * 4 + 1] = (uint8_t) (i * 3 % 256);
        rgbx[i * 4 + 2] = 200;
        rgbx[i * 4 + 3] = 51; // garbage in the unused component
        ax[i * 2 + 0] = 128;  // alpha 128/255
        ax[i * 2 + 1] = 7;
    }
    qv_frame img = {};
    img.num_planes = 2;
    img.planes[0] = plane(texture("rgba8", N, N, rgbx.data()), {0, 1, 2, QV_CHANNEL_NONE});
    img.planes[1] = plane(texture("rg8", N, N, ax.data()), {QV_CHANNEL_A, QV_CHANNEL_NONE});
    img.repr = qv_color_repr_rgb;
    img.repr.alpha = QV_ALPHA_INDEPENDENT;
    img.color = qv_color_space_srgb;

    qv_deband_params deband = qv_deband_default_params;
    deband.grain = 0;
    for (bool with_deband : {false, true}) {
        SCOPED_TRACE(with_deband ? "debanding" : "plain");
        qv_render_params params = {};
        params.deband_params = with_deband ? &deband : nullptr;
        qv_tex out = texture("rgba32f", N, N);
        qv_frame target = target_frame(out, qv_color_space_srgb);
        target.repr.alpha = QV_ALPHA_INDEPENDENT;
        ASSERT_TRUE(render(img, target, params));
        EXPECT_FALSE(logged("Merging plane"));
        const std::vector<float> px = read_floats(out);
        ASSERT_EQ(px.size(), (size_t) N * N * 4);
        for (int i = 0; i < N * N; i++) {
            ASSERT_NEAR(px[i * 4 + 3], 128 / 255.0f, 2e-3) << "pixel " << i;
            // Debanding smooths only within its threshold: the channels
            // stay close to the source.
            ASSERT_NEAR(px[i * 4 + 2], 200 / 255.0f, 0.02) << "pixel " << i;
        }
    }
}

TEST_P(RenderReadPlanes, HighDepthPlanesAreNormalisedOnEveryPath)
{
    // 10-bit values in the low bits of 16-bit samples: v / 1023 after
    // decoding, whether the plane is resampled or (deinterlaced by weaving,
    // at the image's size) taken as it is.
    constexpr int N = 16;
    std::vector<uint16_t> px(N * N * 4);
    for (int i = 0; i < N * N; i++) {
        px[i * 4 + 0] = (uint16_t) (i * 4 % 1024);
        px[i * 4 + 1] = 512;
        px[i * 4 + 2] = (uint16_t) (1023 - i % 700);
        px[i * 4 + 3] = 1023;
    }
    qv_frame img = {};
    img.num_planes = 1;
    img.planes[0] = plane(texture("rgba16", N, N, px.data()), {0, 1, 2});
    img.repr = qv_color_repr_rgb;
    img.repr.bits = {16, 10, 0};
    img.color = qv_color_space_srgb;

    qv_deinterlace_params weave = qv_deinterlace_default_params;
    weave.algo = QV_DEINTERLACE_WEAVE;
    for (bool deinterlace : {false, true}) {
        SCOPED_TRACE(deinterlace ? "weave" : "progressive");
        qv_render_params params = {};
        img.field = deinterlace ? QV_FIELD_TOP : QV_FIELD_NONE;
        img.first_field = deinterlace ? QV_FIELD_TOP : QV_FIELD_NONE;
        params.deinterlace_params = deinterlace ? &weave : nullptr;
        qv_tex out = texture("rgba32f", N, N);
        ASSERT_TRUE(render(img, target_frame(out, qv_color_space_srgb), params));
        EXPECT_EQ(ran_step("deinterlacing"), deinterlace);
        const std::vector<float> got = read_floats(out);
        ASSERT_EQ(got.size(), (size_t) N * N * 4);
        for (int i = 0; i < N * N; i++) {
            for (int c = 0; c < 3; c++)
                ASSERT_NEAR(got[i * 4 + c], px[i * 4 + c] / 1023.0f, 1e-3) << i << " " << c;
        }
    }
    EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
}

// ---------------------------------------------------------------------------
// Fractional crops

// A hook that does nothing: it counts its calls and, at a scaling stage,
// makes the main scaler run.
qv_hook_result count_hook(void *priv, const qv_hook_run_params *)
{
    ++*static_cast<int *>(priv);
    return qv_hook_result{};
}

class RenderReadCrop : public RenderReadTest {};

TEST_P(RenderReadCrop, FractionalOriginShiftsSampling)
{
    // Red is a ramp over the columns: texel x holds x / IW.
    constexpr int IW = 40, IH = 8, OW = 20;
    std::vector<float> ramp(IW * IH * 4);
    for (int j = 0; j < IH; j++) {
        for (int i = 0; i < IW; i++) {
            float *p = &ramp[(j * IW + i) * 4];
            p[0] = (float) i / IW;
            p[1] = 0.25f;
            p[2] = 0.5f;
            p[3] = 1.0f;
        }
    }
    qv_frame img = {};
    img.num_planes = 1;
    img.planes[0] = plane(rgba32f(IW, IH, ramp), {0, 1, 2});
    img.repr = qv_color_repr_rgb;
    img.color = qv_color_space_srgb;

    // The main scaler samples the image's region of interest: forced by a
    // hook, at 1:1 it samples with the texture's bilinear filter.
    int calls = 0;
    qv_hook prekernel = {};
    prekernel.stages = QV_HOOK_PREKERNEL;
    prekernel.priv = &calls;
    prekernel.hook = count_hook;
    prekernel.signature = 0x51;
    const qv_hook *hooks[] = {&prekernel};
    qv_render_params params = {};
    params.hooks = hooks;
    params.num_hooks = 1;

    for (float x0 : {10.0f, 10.3f, 10.75f}) {
        SCOPED_TRACE(x0);
        img.crop = {x0, 0, x0 + OW, (float) IH};
        qv_tex out = texture("rgba32f", OW, IH);
        calls = 0;
        ASSERT_TRUE(render(img, target_frame(out, qv_color_space_srgb), params));
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(logged("Rounded reference rect: {10 0 30 8}"));
        const std::vector<float> px = read_floats(out);
        ASSERT_EQ(px.size(), (size_t) OW * IH * 4);
        // Output column n covers source x0 + n .. x0 + n + 1, whose centre
        // is between texels x0 + n and x0 + n + 1 of the ramp. The last
        // column would read past the rounded rect (edge clamp).
        for (int j = 0; j < IH; j++) {
            for (int n = 0; n + 1 < OW; n++) {
                const float want = (x0 + n) / IW;
                ASSERT_NEAR(px[(j * OW + n) * 4 + 0], want, 1.5e-3) << "column " << n;
                ASSERT_NEAR(px[(j * OW + n) * 4 + 1], 0.25f, 1e-3);
            }
        }
    }
}

TEST_P(RenderReadCrop, FractionalOriginShiftsSubsampledPlanesAlike)
{
    // Cb is one linear ramp over the picture, stored once per chroma texel
    // of a 4:2:0 frame and once per luma texel of a 4:4:4 frame: chroma
    // texel i (centre at luma x = 2i + 1) holds 60 + 4i, luma texel x
    // (centre x + 0.5) holds 59 + 2x. Shifted alike, both frames decode to
    // the same pixels.
    constexpr int IW = 40, IH = 8, OW = 20;
    std::vector<uint8_t> y(IW * IH, 126), cb444(IW * IH), cr444(IW * IH, 128);
    std::vector<uint8_t> cb420(IW * IH / 4), cr420(IW * IH / 4, 128);
    for (int j = 0; j < IH; j++) {
        for (int x = 0; x < IW; x++)
            cb444[j * IW + x] = (uint8_t) (59 + 2 * x);
    }
    for (int j = 0; j < IH / 2; j++) {
        for (int i = 0; i < IW / 2; i++)
            cb420[j * IW / 2 + i] = (uint8_t) (60 + 4 * i);
    }
    qv_tex ytex = texture("r8", IW, IH, y.data());
    const qv_plane p444[3] = {plane(ytex, {0}), plane(texture("r8", IW, IH, cb444.data()), {1}),
                              plane(texture("r8", IW, IH, cr444.data()), {2})};
    const qv_plane p420[3] = {plane(ytex, {0}),
                              plane(texture("r8", IW / 2, IH / 2, cb420.data()), {1}),
                              plane(texture("r8", IW / 2, IH / 2, cr420.data()), {2})};

    int calls = 0;
    qv_hook prekernel = {};
    prekernel.stages = QV_HOOK_PREKERNEL;
    prekernel.priv = &calls;
    prekernel.hook = count_hook;
    prekernel.signature = 0x52;
    const qv_hook *hooks[] = {&prekernel};
    qv_render_params params = {};
    params.hooks = hooks;
    params.num_hooks = 1;

    std::vector<float> first; // the 4:2:0 render at x0 = 10
    for (float x0 : {10.0f, 10.3f}) {
        SCOPED_TRACE(x0);
        std::vector<float> got[2];
        const qv_plane *sets[2] = {p444, p420};
        for (int k = 0; k < 2; k++) {
            qv_frame img = yuv_image(sets[k], 3);
            img.crop = {x0, 0, x0 + OW, (float) IH};
            qv_tex out = texture("rgba32f", OW, IH);
            ASSERT_TRUE(render(img, target_frame(out, qv_color_space_bt709), params));
            got[k] = read_floats(out);
            ASSERT_EQ(got[k].size(), (size_t) OW * IH * 4);
        }
        // The chroma plane's rect starts at x0 / 2 and is moved back by half
        // the reference offset: it samples from chroma texel 5 exactly.
        char line[128];
        std::snprintf(line, sizeof(line),
                      "Aligning plane 1: {%f 0.000000 %f 4.000000} -> "
                      "{5.000000 0.000000 15.000000 4.000000}",
                      x0 / 2, x0 / 2 + OW / 2);
        EXPECT_TRUE(logged(line)) << line;
        for (int j = 0; j < IH; j++) {
            for (int n = 0; n + 1 < OW; n++) {
                for (int c = 0; c < 3; c++) {
                    ASSERT_NEAR(got[1][(j * OW + n) * 4 + c], got[0][(j * OW + n) * 4 + c], 2e-3)
                        << "column " << n << " channel " << c;
                }
            }
        }
        // Blue follows Cb: 0.3 texels of the ramp apart from the whole crop.
        if (first.empty()) {
            first = got[1];
            continue;
        }
        for (int n = 2; n + 2 < OW; n++) {
            const float slope = first[(n + 1) * 4 + 2] - first[n * 4 + 2];
            EXPECT_GT(slope, 0.005f);
            EXPECT_NEAR(got[1][n * 4 + 2] - first[n * 4 + 2], 0.3f * slope, 0.1f * slope)
                << "column " << n;
        }
    }
}

// ---------------------------------------------------------------------------
// Hooks

struct resize_hook_state {
    int calls = 0;
    qv_hook_stage stage = static_cast<qv_hook_stage>(0);
};

// Returns the image at twice its size, each texel repeated 2 x 2.
qv_hook_result double_hook(void *priv, const qv_hook_run_params *p)
{
    auto *st = static_cast<resize_hook_state *>(priv);
    st->calls++;
    st->stage = p->stage;
    qv_hook_result res = {};
    const int w = p->tex->params.w * 2, h = p->tex->params.h * 2;
    qv_tex out = p->get_tex(p->priv, w, h);
    if (!out) {
        res.failed = true;
        return res;
    }
    qv_shader sh = qv_dispatch_begin(p->dispatch);
    qv_sample_src src = {};
    src.tex = p->tex;
    src.new_w = w;
    src.new_h = h;
    qv_shader_sample_nearest(sh, &src);
    qv_dispatch_params dp = {};
    dp.shader = &sh;
    dp.target = out;
    if (!qv_dispatch_finish(p->dispatch, &dp)) {
        res.failed = true;
        return res;
    }
    res.output = QV_HOOK_SIG_TEX;
    res.tex = out;
    res.repr = p->repr;
    res.color = p->color;
    res.components = p->components;
    res.rect = {p->rect.x0 * 2, p->rect.y0 * 2, p->rect.x1 * 2, p->rect.y1 * 2};
    return res;
}

class RenderReadHooks : public RenderReadPlanes {};

TEST_P(RenderReadHooks, ResizingAtLumaIsAccepted)
{
    const std::vector<float> plain = render_rgba(image(false), qv_render_params{});

    resize_hook_state st;
    qv_hook hook = {};
    hook.stages = QV_HOOK_LUMA;
    hook.input = QV_HOOK_SIG_TEX;
    hook.priv = &st;
    hook.hook = double_hook;
    hook.signature = 0xabc;
    const qv_hook *hooks[] = {&hook};
    qv_render_params params = {};
    params.hooks = hooks;
    params.num_hooks = 1;

    const std::vector<float> hooked = render_rgba(image(false), params);
    EXPECT_EQ(st.calls, 1);
    EXPECT_EQ(st.stage, QV_HOOK_LUMA);
    EXPECT_TRUE(logged("Dispatching hook 0 (0xabc) stage 0x2"));
    EXPECT_TRUE(logged("After user hooks:"));
    EXPECT_FALSE(logged("User hook tried resizing non-resizable stage!"));
    EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
    EXPECT_EQ(qv_renderer_get_errors(rr).num_disabled_hooks, 0);

    // The doubled luma sampled back at its old grid gives the old values.
    ASSERT_EQ(hooked.size(), plain.size());
    double worst = 0;
    for (size_t i = 0; i < plain.size(); i++)
        worst = std::max(worst, (double) std::fabs(hooked[i] - plain[i]));
    EXPECT_LT(worst, 2e-3);
}

TEST_P(RenderReadHooks, ResizingAtScaledIsDisabledUntilReset)
{
    resize_hook_state st;
    qv_hook resize = {};
    resize.stages = QV_HOOK_SCALED;
    resize.input = QV_HOOK_SIG_TEX;
    resize.priv = &st;
    resize.hook = double_hook;
    resize.signature = 0xfeed;
    // QV_HOOK_SCALED runs only when the main scaler does: a PREKERNEL hook
    // makes it run.
    int prekernel_calls = 0;
    qv_hook prekernel = {};
    prekernel.stages = QV_HOOK_PREKERNEL;
    prekernel.priv = &prekernel_calls;
    prekernel.hook = count_hook;
    prekernel.signature = 0x77;
    const qv_hook *hooks[] = {&resize, &prekernel};
    qv_render_params params = {};
    params.hooks = hooks;
    params.num_hooks = 2;

    const std::vector<float> plain = render_rgba(image(false), qv_render_params{});

    std::vector<float> px = render_rgba(image(false), params);
    EXPECT_EQ(st.calls, 1);
    EXPECT_EQ(prekernel_calls, 1);
    EXPECT_TRUE(logged("User hook tried resizing non-resizable stage!", QV_LOG_ERROR));
    qv_render_errors errs = qv_renderer_get_errors(rr);
    EXPECT_EQ(errs.errors, QV_RENDER_ERR_HOOKS);
    ASSERT_EQ(errs.num_disabled_hooks, 1);
    EXPECT_EQ(errs.disabled_hooks[0], 0xfeedu);
    // The refused output is dropped: the image is what it was.
    ASSERT_EQ(px.size(), plain.size());
    for (size_t i = 0; i < px.size(); i++)
        ASSERT_NEAR(px[i], plain[i], 2e-3) << i;

    // Disabled: skipped with a trace line; the other hook still runs.
    render_rgba(image(false), params);
    EXPECT_EQ(st.calls, 1);
    EXPECT_EQ(prekernel_calls, 2);
    EXPECT_TRUE(logged("Skipping hook 0 (0xfeed) stage 0x2000", QV_LOG_TRACE));

    // Reset: it runs (and is refused) again.
    qv_renderer_reset_errors(rr, nullptr);
    EXPECT_EQ(qv_renderer_get_errors(rr).num_disabled_hooks, 0);
    render_rgba(image(false), params);
    EXPECT_EQ(st.calls, 2);
    EXPECT_TRUE(logged("Dispatching hook 0 (0xfeed) stage 0x2000"));
    EXPECT_TRUE(logged("User hook tried resizing non-resizable stage!"));
    EXPECT_EQ(qv_renderer_get_errors(rr).num_disabled_hooks, 1);
}

TEST_P(RenderReadHooks, HookReturningNothingCountsAsRun)
{
    const std::vector<float> plain = render_rgba(image(false), qv_render_params{});
    EXPECT_FALSE(logged("After user hooks:"));

    // A texture or shader input costs one more 16-bit float intermediate,
    // which the chroma is then upsampled from: those are held to zimg.
    const std::vector<float> want = zimg_yuv420_to_rgb(pic);
    struct {
        qv_hook_sig input;
        bool exact;
    } cases[] = {{QV_HOOK_SIG_NONE, true}, {QV_HOOK_SIG_COLOR, false}, {QV_HOOK_SIG_TEX, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE((int) c.input);
        int calls = 0;
        qv_hook hook = {};
        hook.stages = QV_HOOK_LUMA | QV_HOOK_CHROMA;
        hook.input = c.input;
        hook.priv = &calls;
        hook.hook = count_hook;
        hook.signature = 0x99;
        const qv_hook *hooks[] = {&hook};
        qv_render_params params = {};
        params.hooks = hooks;
        params.num_hooks = 1;
        const std::vector<float> px = render_rgba(image(false), params);
        // A chroma hook gives Cb a pass of its own, so Cr joins it: one
        // call for luma, one for the merged chroma.
        EXPECT_TRUE(logged("Merging plane 2 into plane 1"));
        EXPECT_EQ(calls, 2);
        EXPECT_TRUE(logged("Dispatching hook 0 (0x99) stage 0x2"));
        EXPECT_TRUE(logged("Dispatching hook 0 (0x99) stage 0x4"));
        EXPECT_TRUE(logged("After user hooks:"));
        EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
        ASSERT_EQ(px.size(), plain.size());
        ASSERT_EQ(want.size(), (size_t) W * H * 3);
        double worst_plain = 0, worst_zimg = 0;
        for (int i = 0; i < W * H; i++) {
            for (int k = 0; k < 3; k++) {
                worst_plain = std::max(worst_plain, (double) std::fabs(px[i * 4 + k] - plain[i * 4 + k]));
                worst_zimg = std::max(worst_zimg, (double) std::fabs(px[i * 4 + k] - want[i * 3 + k]));
            }
        }
        if (c.exact) {
            EXPECT_LT(worst_plain, 1e-5);
        }
        EXPECT_LT(worst_zimg, 0.01);
    }
}

qv_hook_result failing_hook(void *priv, const qv_hook_run_params *)
{
    ++*static_cast<int *>(priv);
    qv_hook_result res = {};
    res.failed = true;
    return res;
}

TEST_P(RenderReadHooks, FailingHookIsDisabledBySignature)
{
    int calls = 0, other_calls = 0;
    qv_hook bad = {};
    bad.stages = QV_HOOK_LUMA;
    bad.priv = &calls;
    bad.hook = failing_hook;
    bad.signature = 0x1234;
    qv_hook good = {};
    good.stages = QV_HOOK_LUMA;
    good.priv = &other_calls;
    good.hook = count_hook;
    good.signature = 0x5678;
    const qv_hook *hooks[] = {&bad, &good};
    qv_render_params params = {};
    params.hooks = hooks;
    params.num_hooks = 2;
    for (int frame = 0; frame < 2; frame++)
        render_rgba(image(false), params);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(other_calls, 2);
    EXPECT_TRUE(logged("Skipping hook 0 (0x1234) stage 0x2"));
    const qv_render_errors errs = qv_renderer_get_errors(rr);
    ASSERT_EQ(errs.num_disabled_hooks, 1);
    EXPECT_EQ(errs.disabled_hooks[0], 0x1234u);
}

// ---------------------------------------------------------------------------
// Peak detection

class RenderReadPeak : public RenderReadTest {
protected:
    qv_frame rgb_image(qv_color_space color)
    {
        constexpr int N = 16;
        std::vector<float> px(N * N * 4);
        for (int i = 0; i < N * N; i++) {
            px[i * 4 + 0] = 0.1f + 0.6f * (i % N) / N;
            px[i * 4 + 1] = 0.4f;
            px[i * 4 + 2] = 0.3f + 0.4f * (i / N) / N;
            px[i * 4 + 3] = 1;
        }
        qv_frame img = {};
        img.num_planes = 1;
        img.planes[0] = plane(rgba32f(N, N, px), {0, 1, 2});
        img.repr = qv_color_repr_rgb;
        img.color = color;
        return img;
    }
};

TEST_P(RenderReadPeak, OnlyHdrImagesBrighterThanTheTargetDetect)
{
    qv_peak_detect_params peak = qv_peak_detect_default_params;
    qv_render_params params = {};
    params.peak_detect_params = &peak;
    qv_frame target = target_frame(texture("rgba32f", 16, 16), qv_color_space_srgb);

    qv_color_space hdr = qv_color_space_hdr10;
    hdr.hdr.max_luma = 1000;
    // Measuring needs compute shaders and storage buffers; the cases that
    // must not measure hold on any GPU.
    const bool measures = suite_has_compute(gpu) && suite_has_storage_buffers(gpu);
    qv_hdr_metadata md = {};
    if (measures) {
        for (int frame = 0; frame < 2; frame++) {
            ASSERT_TRUE(render(rgb_image(hdr), target, params));
            EXPECT_TRUE(ran_step("peak detection"));
        }
        EXPECT_EQ(qv_renderer_get_errors(rr).errors & QV_RENDER_ERR_PEAK_DETECT, 0);
        const bool detected = qv_get_detected_hdr_metadata(rr->peak_state, &md);
        EXPECT_TRUE(detected);
    }

    // SDR (203 cd/m2 peak): never measured, and the detected peak is reset.
    struct {
        const char *name;
        qv_color_space color;
    } sdr[] = {{"srgb", qv_color_space_srgb}, {"bt709", qv_color_space_bt709}};
    for (const auto &c : sdr) {
        SCOPED_TRACE(c.name);
        for (int frame = 0; frame < 2; frame++) {
            ASSERT_TRUE(render(rgb_image(c.color), target, params));
            EXPECT_FALSE(ran_step("peak detection"));
            EXPECT_FALSE(qv_get_detected_hdr_metadata(rr->peak_state, &md));
        }
    }

    // HDR image onto an HDR target at least as bright: no detection either.
    qv_frame hdr_target = target_frame(texture("rgba32f", 16, 16), hdr);
    ASSERT_TRUE(render(rgb_image(hdr), hdr_target, params));
    EXPECT_FALSE(ran_step("peak detection"));
    EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
    if (!measures)
        GTEST_SKIP() << "detection needs compute shaders and storage buffers; the cases without "
                        "detection ran";
}

TEST_P(RenderReadPeak, WithoutIntermediatesUndelayedDetectionSwitchesOff)
{
    qv_peak_detect_params peak = qv_peak_detect_default_params;
    qv_render_params params = {};
    params.peak_detect_params = &peak;
    params.no_fbos = true;
    qv_frame target = target_frame(texture("rgba32f", 16, 16), qv_color_space_srgb);
    qv_color_space hdr = qv_color_space_hdr10;
    hdr.hdr.max_luma = 1000;
    const char *warning = "Disabling peak detection because "
                          "`qv_peak_detect_params.allow_delayed` is false, but lack of FBOs "
                          "forces the result to be delayed.";

    ASSERT_TRUE(render(rgb_image(hdr), target, params));
    EXPECT_TRUE(logged(warning, QV_LOG_WARN));
    EXPECT_FALSE(ran_step("peak detection"));
    EXPECT_EQ(qv_renderer_get_errors(rr).errors & QV_RENDER_ERR_PEAK_DETECT,
              QV_RENDER_ERR_PEAK_DETECT);

    // Once off, it stays off without saying so again.
    ASSERT_TRUE(render(rgb_image(hdr), target, params));
    EXPECT_FALSE(logged(warning));
    EXPECT_FALSE(ran_step("peak detection"));
}

QV_GPU_SUITE(RenderReadPlanes);
QV_GPU_SUITE(RenderReadCrop);
QV_GPU_SUITE(RenderReadHooks);
QV_GPU_SUITE(RenderReadPeak);

} // namespace
