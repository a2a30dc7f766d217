// Pixel checks of the sampling, scaling and debanding stages on the GPU.
//
// Separable scalers (two passes of qv_shader_sample_ortho2) and the bilinear
// and fast bicubic samplers when upscaling are compared with zimg's resize of
// the same float image. Both place texel centres at i + 0.5 and map output
// pixel i to source position (i + 0.5) * in / out, and both widen the kernel
// by in / out when shrinking. zimg reflects the image at its borders where
// our textures clamp to edge, so zimg is given the image padded with copies
// of its edge texels and an active region that selects the original: its
// result is then the clamp-to-edge resize, and the whole frame, edges
// included, is compared.
//
// Samplers that do not widen when shrinking (bilinear, fast bicubic), the
// polar (EWA) scaler and oversampling are compared with CPU references
// written here from the definitions of the filters. Debanding is measured on
// quantised ramps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <zimg.h>

#include <vorerovez/filters.h>
#include <vorerovez/shaders.h>
#include <vorerovez/shaders/sampling.h>

#include "conformance/stage_fixture.h"

namespace {

constexpr double pi = std::numbers::pi;

// An RGBA float image, rows of w texels.
struct Image {
    int w = 0, h = 0;
    std::vector<float> px;

    Image(int w_, int h_) : w(w_), h(h_), px((size_t) w_ * h_ * 4) {}
    float &at(int x, int y, int c) { return px[((size_t) y * w + x) * 4 + c]; }
    // The texel at (x, y) with coordinates clamped to the image.
    float clamped(int x, int y, int c) const
    {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return px[((size_t) y * w + x) * 4 + c];
    }
};

// Smooth gradients with hard edges: a smooth wave, a disc with a hard rim, a
// diagonal ramp and a vertical step over a radial gradient.
Image test_image(int w, int h)
{
    Image img(w, h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const double u = (x + 0.5) / w, v = (y + 0.5) / h;
            const double du = u - 0.6, dv = v - 0.4;
            const bool disc = du * du + dv * dv < 0.25 * 0.25;
            const double r = std::sqrt((u - 0.5) * (u - 0.5) + (v - 0.5) * (v - 0.5));
            img.at(x, y, 0) = (float) (0.5 + 0.35 * std::sin(2 * pi * 1.3 * u + 0.7) *
                                                 std::cos(2 * pi * 0.9 * v));
            img.at(x, y, 1) = disc ? 0.9f : 0.1f;
            img.at(x, y, 2) = (float) ((u + v) / 2);
            img.at(x, y, 3) = (float) (0.3 + (u >= 0.5 ? 0.4 : 0.0) + 0.2 * r);
        }
    }
    return img;
}

// zimg's resize of every component of `img` to ow x oh, as if the image
// were clamped to edge beyond its borders.
struct ZimgFilter {
    zimg_resample_filter_e filter;
    double a, b;
};

// A source region in texels: left, top, width, height.
struct Region {
    double x, y, w, h;
};

Image zimg_resize(const Image &img, int ow, int oh, ZimgFilter f, const Region *region = nullptr)
{
    const Region whole = { 0, 0, (double) img.w, (double) img.h };
    const Region &rg = region ? *region : whole;
    const int pad = 32; // beyond the widest support that any case reaches
    const int pw = img.w + 2 * pad, ph = img.h + 2 * pad;

    zimg_image_format src, dst;
    zimg_image_format_default(&src, ZIMG_API_VERSION);
    src.width = pw;
    src.height = ph;
    src.pixel_type = ZIMG_PIXEL_FLOAT;
    src.depth = 32;
    src.color_family = ZIMG_COLOR_GREY;
    src.active_region.left = pad + rg.x;
    src.active_region.top = pad + rg.y;
    src.active_region.width = rg.w;
    src.active_region.height = rg.h;
    zimg_image_format_default(&dst, ZIMG_API_VERSION);
    dst.width = ow;
    dst.height = oh;
    dst.pixel_type = ZIMG_PIXEL_FLOAT;
    dst.depth = 32;
    dst.color_family = ZIMG_COLOR_GREY;

    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter = f.filter;
    params.filter_param_a = f.a;
    params.filter_param_b = f.b;
    params.cpu_type = ZIMG_CPU_NONE;

    Image out(ow, oh);
    zimg_filter_graph *graph = zimg_filter_graph_build(&src, &dst, &params);
    EXPECT_TRUE(graph);
    if (!graph)
        return out;
    size_t tmp_size = 0;
    EXPECT_EQ(zimg_filter_graph_get_tmp_size(graph, &tmp_size), ZIMG_ERROR_SUCCESS);
    std::unique_ptr<void, decltype(&std::free)> tmp(
        std::aligned_alloc(64, (tmp_size + 63) / 64 * 64 + 64), &std::free);

    std::vector<float> in((size_t) pw * ph), res((size_t) ow * oh);
    for (int c = 0; c < 4; c++) {
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++)
                in[(size_t) y * pw + x] = img.clamped(x - pad, y - pad, c);
        zimg_image_buffer_const ib = { ZIMG_API_VERSION, {} };
        zimg_image_buffer ob = { ZIMG_API_VERSION, {} };
        ib.plane[0].data = in.data();
        ib.plane[0].stride = (ptrdiff_t) pw * sizeof(float);
        ib.plane[0].mask = ZIMG_BUFFER_MAX;
        ob.plane[0].data = res.data();
        ob.plane[0].stride = (ptrdiff_t) ow * sizeof(float);
        ob.plane[0].mask = ZIMG_BUFFER_MAX;
        EXPECT_EQ(zimg_filter_graph_process(graph, &ib, &ob, tmp.get(), nullptr, nullptr,
                                            nullptr, nullptr),
                  ZIMG_ERROR_SUCCESS);
        for (int y = 0; y < oh; y++)
            for (int x = 0; x < ow; x++)
                out.at(x, y, c) = res[(size_t) y * ow + x];
    }
    zimg_filter_graph_free(graph);
    return out;
}

double max_abs_error(const std::vector<float> &got, const std::vector<float> &want)
{
    double m = 0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); i++)
        m = std::max(m, std::fabs((double) got[i] - want[i]));
    return m;
}

// A reference made by evaluating `value(u, v, c)` at the source position of
// every output pixel, (i + 0.5) * in / out in texels.
template <typename F>
Image point_reference(const Image &img, int ow, int oh, F value)
{
    Image out(ow, oh);
    for (int y = 0; y < oh; y++) {
        for (int x = 0; x < ow; x++) {
            const double u = (x + 0.5) * img.w / ow, v = (y + 0.5) * img.h / oh;
            for (int c = 0; c < 4; c++)
                out.at(x, y, c) = (float) value(u, v, c);
        }
    }
    return out;
}

// Linear interpolation between the four texels around (u, v).
double bilinear_at(const Image &img, double u, double v, int c)
{
    const double x = u - 0.5, y = v - 0.5;
    const int x0 = (int) std::floor(x), y0 = (int) std::floor(y);
    const double fx = x - x0, fy = y - y0;
    const double top = (1 - fx) * img.clamped(x0, y0, c) + fx * img.clamped(x0 + 1, y0, c);
    const double bot = (1 - fx) * img.clamped(x0, y0 + 1, c) + fx * img.clamped(x0 + 1, y0 + 1, c);
    return (1 - fy) * top + fy * bot;
}

// The uniform cubic B-spline basis at distance t.
double bspline(double t)
{
    t = std::fabs(t);
    if (t < 1)
        return (4 - 6 * t * t + 3 * t * t * t) / 6;
    if (t < 2)
        return (2 - t) * (2 - t) * (2 - t) / 6;
    return 0;
}

// Cubic B-spline interpolation over the 4 x 4 texels around (u, v), unwidened.
double bspline_at(const Image &img, double u, double v, int c)
{
    const double x = u - 0.5, y = v - 0.5;
    const int x0 = (int) std::floor(x), y0 = (int) std::floor(y);
    double sum = 0;
    for (int j = y0 - 1; j <= y0 + 2; j++)
        for (int i = x0 - 1; i <= x0 + 2; i++)
            sum += bspline(x - i) * bspline(y - j) * img.clamped(i, j, c);
    return sum;
}

// A shader object handle destroyed with the test, before the GPU.
struct ObjHandle {
    qv_shader_obj obj = nullptr;
    ~ObjHandle() { qv_shader_obj_destroy(&obj); }
};

class StageSampling : public StageTest {
protected:
    // Output of one sampler stage `stage(sh, &src)` over the whole of `in`
    // at ow x oh, or an empty vector on failure.
    template <typename Stage>
    std::vector<float> sample(qv_tex in, int ow, int oh, Stage stage,
                              qv_rect2df rect = { 0, 0, 0, 0 })
    {
        qv_tex out = rgba32f(ow, oh, std::vector<float>((size_t) ow * oh * 4, -1.0f));
        if (!out)
            return {};
        qv_shader sh = begin();
        qv_sample_src src = {};
        src.tex = in;
        src.rect = rect;
        src.new_w = ow;
        src.new_h = oh;
        if (!stage(sh, &src)) {
            ADD_FAILURE() << "stage refused the source";
            qv_dispatch_abort(dp, &sh);
            return {};
        }
        if (!run(sh, out)) {
            ADD_FAILURE() << "dispatch failed";
            return {};
        }
        return read_floats(out);
    }

    // A separable resize of `img` to ow x oh: a vertical pass into an
    // intermediate texture, then a horizontal pass, with one table handle.
    std::vector<float> separable(const Image &img, int ow, int oh, const qv_filter_config &cfg,
                                 const Region *region = nullptr)
    {
        const Region whole = { 0, 0, (double) img.w, (double) img.h };
        const Region &rg = region ? *region : whole;
        qv_tex in = rgba32f(img.w, img.h, img.px);
        qv_tex mid = rgba32f(img.w, oh, std::vector<float>((size_t) img.w * oh * 4, -1.0f));
        qv_tex out = rgba32f(ow, oh, std::vector<float>((size_t) ow * oh * 4, -1.0f));
        if (!in || !mid || !out)
            return {};
        ObjHandle lut;
        qv_sample_filter_params fp = {};
        fp.filter = cfg;
        fp.lut = &lut.obj;

        // The vertical pass takes the rows of the region at full width, the
        // horizontal pass its columns.
        qv_shader sh = begin();
        qv_sample_src src = {};
        src.tex = in;
        src.rect = { 0.0f, (float) rg.y, (float) img.w, (float) (rg.y + rg.h) };
        src.new_w = img.w;
        src.new_h = oh;
        if (!qv_shader_sample_ortho2(sh, &src, &fp)) {
            ADD_FAILURE() << "vertical pass refused";
            qv_dispatch_abort(dp, &sh);
            return {};
        }
        if (!run(sh, mid)) {
            ADD_FAILURE() << "vertical pass failed";
            return {};
        }

        sh = begin();
        src.tex = mid;
        src.rect = { (float) rg.x, 0.0f, (float) (rg.x + rg.w), (float) oh };
        src.new_w = ow;
        src.new_h = oh;
        if (!qv_shader_sample_ortho2(sh, &src, &fp)) {
            ADD_FAILURE() << "horizontal pass refused";
            qv_dispatch_abort(dp, &sh);
            return {};
        }
        if (!run(sh, out)) {
            ADD_FAILURE() << "horizontal pass failed";
            return {};
        }
        return read_floats(out);
    }

    void record(const std::string &key, double value)
    {
        RecordProperty(key, std::to_string(value));
    }
};

// ---------------------------------------------------------------------------
// Separable filters against zimg

struct SeparableCase {
    const char *name;
    const qv_filter_config *cfg;
    ZimgFilter ref;
};

const SeparableCase separable_cases[] = {
    { "bilinear", &qv_filter_bilinear, { ZIMG_RESIZE_BILINEAR, 0, 0 } },
    { "bspline", &qv_filter_bicubic, { ZIMG_RESIZE_BICUBIC, 1.0, 0.0 } },
    { "catmull_rom", &qv_filter_catmull_rom, { ZIMG_RESIZE_BICUBIC, 0.0, 0.5 } },
    { "mitchell", &qv_filter_mitchell, { ZIMG_RESIZE_BICUBIC, 1.0 / 3, 1.0 / 3 } },
    { "lanczos", &qv_filter_lanczos, { ZIMG_RESIZE_LANCZOS, 3, 0 } },
    { "spline16", &qv_filter_spline16, { ZIMG_RESIZE_SPLINE16, 0, 0 } },
    { "spline36", &qv_filter_spline36, { ZIMG_RESIZE_SPLINE36, 0, 0 } },
    { "spline64", &qv_filter_spline64, { ZIMG_RESIZE_SPLINE64, 0, 0 } },
};

// Input and output sizes: 2x up, 0.5x down, and up along one axis while
// down along the other at ratios that put taps between table rows.
const struct {
    int w, h, ow, oh;
} resize_sizes[] = {
    { 64, 64, 128, 128 },
    { 128, 128, 64, 64 },
    { 72, 60, 101, 43 },
};

TEST_P(StageSampling, SeparableFiltersMatchZimg)
{
    for (const auto &sz : resize_sizes) {
        const Image img = test_image(sz.w, sz.h);
        for (const SeparableCase &c : separable_cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(sz.w) + "x" +
                         std::to_string(sz.h) + " -> " + std::to_string(sz.ow) + "x" +
                         std::to_string(sz.oh));
            const std::vector<float> got = separable(img, sz.ow, sz.oh, *c.cfg);
            ASSERT_FALSE(got.empty());
            const Image want = zimg_resize(img, sz.ow, sz.oh, c.ref);
            const double db = psnr(got, want.px);
            record(std::string(c.name) + "_" + std::to_string(sz.ow) + "x" +
                       std::to_string(sz.oh) + "_psnr",
                   db);
            EXPECT_GE(db, 50.0) << "max error " << max_abs_error(got, want.px);
        }
    }
}

// Anti-ringing keeps a separable lanczos upscale of a hard step within the
// range of the two central taps wherever it is full strength, and away from
// the step it leaves smooth content as zimg has it.
TEST_P(StageSampling, AntiringingClampsToTheCentralTaps)
{
    const int w = 64, h = 8, ow = 128;
    Image img(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 4; c++)
                img.at(x, y, c) = x < w / 2 ? 0.2f : 0.8f;

    qv_tex in = rgba32f(w, h, img.px);
    ASSERT_TRUE(in);
    ObjHandle lut;
    qv_sample_filter_params fp = {};
    fp.filter = qv_filter_lanczos;
    fp.antiring = 1.0f;
    fp.lut = &lut.obj;
    const std::vector<float> got = sample(in, ow, h, [&](qv_shader sh, qv_sample_src *src) {
        return qv_shader_sample_ortho2(sh, src, &fp);
    });
    ASSERT_FALSE(got.empty());
    const Image plain = zimg_resize(img, ow, h, { ZIMG_RESIZE_LANCZOS, 3, 0 });
    double over = 0, ring = 0;
    for (int x = 0; x < ow; x++) {
        const double u = (x + 0.5) * w / ow - 0.5;
        const int j = (int) std::floor(u);
        const double lo = std::min(img.clamped(j, 0, 0), img.clamped(j + 1, 0, 0));
        const double hi = std::max(img.clamped(j, 0, 0), img.clamped(j + 1, 0, 0));
        const double v = got[(size_t) x * 4];
        over = std::max({ over, lo - v, v - hi });
        ring = std::max({ ring, 0.2 - plain.px[(size_t) x * 4], plain.px[(size_t) x * 4] - 0.8 });
    }
    record("antiring_overshoot", over);
    EXPECT_GT(ring, 0.02) << "the plain filter rings, so the clamp has something to do";
    EXPECT_LE(over, 1e-4);
}

// ---------------------------------------------------------------------------
// Built-in samplers

TEST_P(StageSampling, BilinearAndFastBicubic)
{
    struct Case {
        const char *name;
        bool (*stage)(qv_shader, const qv_sample_src *);
        int w, h, ow, oh;
        bool zimg; // compare with zimg (upscaling) or a point reference
        ZimgFilter ref;
        double (*point)(const Image &, double, double, int);
    };
    const Case cases[] = {
        { "bilinear up", qv_shader_sample_bilinear, 64, 64, 128, 128, true,
          { ZIMG_RESIZE_BILINEAR, 0, 0 }, nullptr },
        { "bilinear down", qv_shader_sample_bilinear, 128, 128, 72, 56, false, {}, bilinear_at },
        { "bicubic up", qv_shader_sample_bicubic, 64, 64, 128, 128, true,
          { ZIMG_RESIZE_BICUBIC, 1.0, 0.0 }, nullptr },
        { "bicubic up odd", qv_shader_sample_bicubic, 60, 70, 97, 131, false, {}, bspline_at },
        { "bicubic down", qv_shader_sample_bicubic, 128, 128, 64, 64, false, {}, bspline_at },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = test_image(c.w, c.h);
        qv_tex in = rgba32f(c.w, c.h, img.px);
        ASSERT_TRUE(in);
        const std::vector<float> got = sample(in, c.ow, c.oh, c.stage);
        ASSERT_FALSE(got.empty());
        const Image want = c.zimg ? zimg_resize(img, c.ow, c.oh, c.ref)
                                  : point_reference(img, c.ow, c.oh, [&](double u, double v,
                                                                         int k) {
                                        return c.point(img, u, v, k);
                                    });
        const double db = psnr(got, want.px);
        std::string key = c.name;
        std::replace(key.begin(), key.end(), ' ', '_');
        record(key + "_psnr", db);
        EXPECT_GE(db, 50.0) << "max error " << max_abs_error(got, want.px);
    }
}

// Oversampling shows each source texel as a block, blending into its
// neighbour only over the output pixel that straddles their border.
TEST_P(StageSampling, OversampleBlendsOnlyAtTexelBorders)
{
    const int w = 48, h = 40, ow = 125, oh = 97;
    const Image img = test_image(w, h);
    qv_tex in = rgba32f(w, h, img.px);
    ASSERT_TRUE(in);
    const std::vector<float> got = sample(in, ow, oh, [](qv_shader sh, qv_sample_src *src) {
        return qv_shader_sample_oversample(sh, src, 0.0f);
    });
    ASSERT_FALSE(got.empty());

    // Along one axis: the output pixel i covers [i, i + 1) * in / out of the
    // source; the weight of the texel right of a border inside it is the
    // part of the pixel beyond the border (area coverage).
    auto weights = [](int i, int n, int on, int *j0) {
        const double a = (double) i * n / on, b = (double) (i + 1) * n / on;
        const double c = (i + 0.5) * n / on;
        const int left = (int) std::floor(c - 0.5);
        *j0 = left;
        const double border = left + 1.0;
        if (border <= a)
            return 1.0;
        if (border >= b)
            return 0.0;
        return (b - border) / (b - a);
    };
    Image want(ow, oh);
    for (int y = 0; y < oh; y++) {
        int j;
        const double fy = weights(y, h, oh, &j);
        for (int x = 0; x < ow; x++) {
            int i;
            const double fx = weights(x, w, ow, &i);
            for (int c = 0; c < 4; c++) {
                const double top = (1 - fx) * img.clamped(i, j, c) + fx * img.clamped(i + 1, j, c);
                const double bot =
                    (1 - fx) * img.clamped(i, j + 1, c) + fx * img.clamped(i + 1, j + 1, c);
                want.at(x, y, c) = (float) ((1 - fy) * top + fy * bot);
            }
        }
    }
    const double db = psnr(got, want.px);
    record("oversample_psnr", db);
    EXPECT_GE(db, 50.0) << "max error " << max_abs_error(got, want.px);
}

// ---------------------------------------------------------------------------
// Polar (EWA) filters against a CPU reference: the weight of every texel
// within the filter's radius is the radial profile at distance / widening,
// and the sum is normalised by the sum of the weights.

// Zeros of the Bessel function J1: the first and the third, over pi, are
// the radii of the jinc window and of the three-lobed jinc kernel.
constexpr double j1_zero1 = 3.8317059702075123 / pi;
constexpr double j1_zero3 = 10.173468135062722 / pi;

double jinc(double x)
{
    if (x < 1e-8)
        return 1.0;
    return 2.0 * std::cyl_bessel_j(1.0, pi * x) / (pi * x);
}

double sinc(double x)
{
    if (x < 1e-8)
        return 1.0;
    return std::sin(pi * x) / (pi * x);
}

// The Mitchell-Netravali cubic with parameters B and C (not normalised: the
// sum of weights normalises it anyway).
double bc_cubic(double b, double c, double x)
{
    if (x < 1)
        return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) /
               6;
    if (x < 2)
        return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
                (8 * b + 24 * c)) /
               6;
    return 0;
}

// Robidoux's cubics: the B, C pairs that make the EWA filter keep a
// horizontal or vertical step (and, sharp, a diagonal one) exactly.
const double robidoux_b = 12 / (19 + 9 * std::numbers::sqrt2);
const double robidoux_c = 113 / (58 + 216 * std::numbers::sqrt2);
const double robidouxsharp_b = 6 / (13 + 7 * std::numbers::sqrt2);
const double robidouxsharp_c = 7 / (2 + 12 * std::numbers::sqrt2);

struct PolarCase {
    const char *name;
    const qv_filter_config *cfg;
    double radius;
    double (*profile)(double x); // for 0 <= x < radius
};

const PolarCase polar_cases[] = {
    { "ewa_jinc", &qv_filter_ewa_jinc, j1_zero3, [](double x) { return jinc(x); } },
    { "ewa_lanczos", &qv_filter_ewa_lanczos, j1_zero3,
      [](double x) { return jinc(x) * jinc(x / j1_zero3 * j1_zero1); } },
    { "ewa_ginseng", &qv_filter_ewa_ginseng, j1_zero3,
      [](double x) { return jinc(x) * sinc(x / j1_zero3); } },
    { "ewa_hann", &qv_filter_ewa_hann, j1_zero3,
      [](double x) { return jinc(x) * (0.5 + 0.5 * std::cos(pi * x / j1_zero3)); } },
    { "ewa_robidoux", &qv_filter_ewa_robidoux, 2.0,
      [](double x) { return bc_cubic(robidoux_b, robidoux_c, x); } },
    { "ewa_robidouxsharp", &qv_filter_ewa_robidouxsharp, 2.0,
      [](double x) { return bc_cubic(robidouxsharp_b, robidouxsharp_c, x); } },
};

// `rect` is the sampled region (x0, y0, x1, y1), possibly flipped; NULL
// for the whole image.
Image polar_reference(const Image &img, int ow, int oh, const PolarCase &pc,
                      const qv_rect2df *rect = nullptr)
{
    const qv_rect2df whole = { 0, 0, (float) img.w, (float) img.h };
    const qv_rect2df &rc = rect ? *rect : whole;
    const double rx = ow / std::fabs((double) rc.x1 - rc.x0);
    const double ry = oh / std::fabs((double) rc.y1 - rc.y0);
    const double widen = std::max(1.0, 1.0 / std::min(rx, ry));
    const double reach = pc.radius * widen;

    // The profile sampled finely enough (some 1/20000 of a texel apart) that
    // interpolating it errs far below what the test resolves; the Bessel
    // function is too slow to evaluate for every texel of every pixel.
    const int fine = 1 << 16;
    std::vector<double> profile(fine + 2);
    for (int i = 0; i <= fine + 1; i++)
        profile[i] = pc.profile(std::min((double) i / fine, 1.0) * pc.radius);
    auto weight = [&](double d) {
        const double t = d / pc.radius * fine;
        const int i = (int) t;
        return profile[i] + (t - i) * (profile[i + 1] - profile[i]);
    };

    Image out(ow, oh);
    for (int y = 0; y < oh; y++) {
        for (int x = 0; x < ow; x++) {
            const double u = rc.x0 + (x + 0.5) * ((double) rc.x1 - rc.x0) / ow;
            const double v = rc.y0 + (y + 0.5) * ((double) rc.y1 - rc.y0) / oh;
            double sum[4] = {}, wsum = 0;
            const int x0 = (int) std::floor(u - reach), x1 = (int) std::ceil(u + reach);
            const int y0 = (int) std::floor(v - reach), y1 = (int) std::ceil(v + reach);
            for (int j = y0; j <= y1; j++) {
                for (int i = x0; i <= x1; i++) {
                    const double d = std::hypot(i + 0.5 - u, j + 0.5 - v) / widen;
                    if (d >= pc.radius)
                        continue;
                    const double wt = weight(d);
                    for (int c = 0; c < 4; c++)
                        sum[c] += wt * img.clamped(i, j, c);
                    wsum += wt;
                }
            }
            for (int c = 0; c < 4; c++)
                out.at(x, y, c) = (float) (sum[c] / wsum);
        }
    }
    return out;
}

TEST_P(StageSampling, PolarFiltersMatchTheirDefinition)
{
    const struct {
        int w, h, ow, oh;
    } sizes[] = {
        { 64, 64, 128, 128 },
        { 128, 128, 64, 64 },
    };
    for (const auto &sz : sizes) {
        const Image img = test_image(sz.w, sz.h);
        qv_tex in = rgba32f(sz.w, sz.h, img.px);
        ASSERT_TRUE(in);
        for (const PolarCase &pc : polar_cases) {
            const Image want = polar_reference(img, sz.ow, sz.oh, pc);
            for (bool no_compute : { true, false }) {
                const std::string label = std::string(pc.name) + "_" + std::to_string(sz.ow) +
                                          "x" + std::to_string(sz.oh) +
                                          (no_compute ? "_fragment" : "_compute");
                SCOPED_TRACE(label);
                ObjHandle lut;
                qv_sample_filter_params fp = {};
                fp.filter = *pc.cfg;
                fp.no_compute = no_compute;
                fp.lut = &lut.obj;
                const std::vector<float> got =
                    sample(in, sz.ow, sz.oh, [&](qv_shader sh, qv_sample_src *src) {
                        return qv_shader_sample_polar(sh, src, &fp);
                    });
                ASSERT_FALSE(got.empty());
                const double db = psnr(got, want.px);
                record(label + "_psnr", db);
                EXPECT_GE(db, 50.0) << "max error " << max_abs_error(got, want.px);
            }
        }
    }
}

// Sub-rectangles with fractional offsets and flipped rectangles: the
// position of every output pixel follows the rectangle, in both polar paths
// (the compute path anchors its shared tile at the corner of the work group
// that the flip makes the first) and in both separable passes.
TEST_P(StageSampling, CroppedAndFlippedSources)
{
    const int w = 64, h = 64;
    const Image img = test_image(w, h);
    qv_tex in = rgba32f(w, h, img.px);
    ASSERT_TRUE(in);

    const struct {
        const char *name;
        qv_rect2df rect;
        int ow, oh;
    } rects[] = {
        { "crop", { 5.25f, 3.5f, 55.25f, 43.5f }, 100, 80 },
        { "crop down", { 2.75f, 6.5f, 62.75f, 56.5f }, 37, 29 },
        { "flip x", { 64.0f, 0.0f, 0.0f, 64.0f }, 96, 96 },
        { "flip xy", { 60.5f, 62.0f, 4.5f, 2.0f }, 112, 120 },
    };
    const PolarCase &pc = polar_cases[1]; // ewa_lanczos
    for (const auto &r : rects) {
        const Image want = polar_reference(img, r.ow, r.oh, pc, &r.rect);
        for (bool no_compute : { true, false }) {
            const std::string label = std::string("polar ") + r.name +
                                      (no_compute ? " fragment" : " compute");
            SCOPED_TRACE(label);
            ObjHandle lut;
            qv_sample_filter_params fp = {};
            fp.filter = *pc.cfg;
            fp.no_compute = no_compute;
            fp.lut = &lut.obj;
            const std::vector<float> got = sample(
                in, r.ow, r.oh,
                [&](qv_shader sh, qv_sample_src *src) {
                    return qv_shader_sample_polar(sh, src, &fp);
                },
                r.rect);
            ASSERT_FALSE(got.empty());
            const double db = psnr(got, want.px);
            std::string key = label;
            std::replace(key.begin(), key.end(), ' ', '_');
            record(key + "_psnr", db);
            EXPECT_GE(db, 50.0) << "max error " << max_abs_error(got, want.px);
        }
    }

    for (const auto &r : rects) {
        if (r.rect.x1 < r.rect.x0 || r.rect.y1 < r.rect.y0)
            continue; // zimg takes no flipped regions
        SCOPED_TRACE(std::string("separable ") + r.name);
        const Region rg = { r.rect.x0, r.rect.y0, (double) r.rect.x1 - r.rect.x0,
                            (double) r.rect.y1 - r.rect.y0 };
        const std::vector<float> got = separable(img, r.ow, r.oh, qv_filter_spline36, &rg);
        ASSERT_FALSE(got.empty());
        const Image want = zimg_resize(img, r.ow, r.oh, { ZIMG_RESIZE_SPLINE36, 0, 0 }, &rg);
        const double db = psnr(got, want.px);
        std::string key = std::string("separable_") + r.name;
        std::replace(key.begin(), key.end(), ' ', '_');
        record(key + "_psnr", db);
        EXPECT_GE(db, 50.0) << "max error " << max_abs_error(got, want.px);
    }
}

// ---------------------------------------------------------------------------
// Debanding

// A horizontal ramp quantised to `bits`, with a hard step across its middle
// rows that debanding must keep.
struct Ramp {
    Image smooth, quantised;
    int step_y0, step_y1; // rows of the hard step
};

Ramp banded_ramp(int w, int h, int bits, double lo, double hi)
{
    Ramp r{ Image(w, h), Image(w, h), h / 2 - 4, h / 2 + 4 };
    const double levels = (1 << bits) - 1;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            double v = lo + (hi - lo) * (x + 0.5) / w;
            if (y >= r.step_y0 && y < r.step_y1)
                v = x < w / 2 ? 0.1 : 0.9; // a real edge, far above the threshold
            for (int c = 0; c < 4; c++) {
                r.smooth.at(x, y, c) = (float) v;
                r.quantised.at(x, y, c) = (float) (std::round(v * levels) / levels);
            }
        }
    }
    return r;
}

// Banding is the error that survives averaging along the bands: the mean of
// every column over the ramp rows against the smooth ramp (largest
// deviation, and largest jump between neighbouring columns).
struct Banding {
    double deviation = 0, jump = 0;
};

Banding banding(const std::vector<float> &px, const Ramp &r, int c)
{
    const int w = r.smooth.w, h = r.smooth.h;
    const int margin = 20; // columns near the ends see clamped texels
    Banding b;
    double prev = 0;
    for (int x = margin; x < w - margin; x++) {
        double sum = 0, want = 0;
        int n = 0;
        for (int y = 0; y < h; y++) {
            if (y >= r.step_y0 - 20 && y < r.step_y1 + 20)
                continue; // rows whose samples may reach the hard step
            sum += px[((size_t) y * w + x) * 4 + c];
            want += r.smooth.px[((size_t) y * w + x) * 4 + c];
            n++;
        }
        const double mean = sum / n;
        b.deviation = std::max(b.deviation, std::fabs(mean - want / n));
        if (x > margin)
            b.jump = std::max(b.jump, std::fabs(mean - prev));
        prev = mean;
    }
    return b;
}

TEST_P(StageSampling, DebandingReducesBandingAndKeepsEdges)
{
    const struct {
        int bits;
        double lo, hi;
        float threshold;
    } cases[] = {
        { 8, 0.30, 0.55, 4.0f },  // the default threshold covers one 8-bit step
        { 6, 0.20, 0.45, 32.0f }, // 6-bit steps need a higher threshold
    };
    const int w = 256, h = 96;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits");
        const Ramp r = banded_ramp(w, h, c.bits, c.lo, c.hi);
        qv_tex in = rgba32f(w, h, r.quantised.px);
        ASSERT_TRUE(in);
        qv_deband_params dp_ = qv_deband_default_params;
        dp_.grain = 0.0f;
        dp_.threshold = c.threshold;
        const std::vector<float> got = sample(in, w, h, [&](qv_shader sh, qv_sample_src *src) {
            qv_shader_deband(sh, src, &dp_);
            return !qv_shader_is_failed(sh);
        });
        ASSERT_FALSE(got.empty());

        const double step = 1.0 / ((1 << c.bits) - 1);
        for (int k = 0; k < 4; k++) {
            const Banding before = banding(r.quantised.px, r, k);
            const Banding after = banding(got, r, k);
            if (k == 0) {
                const std::string key = "deband_" + std::to_string(c.bits) + "bit_";
                record(key + "deviation_before", before.deviation);
                record(key + "deviation_after", after.deviation);
                record(key + "jump_before", before.jump);
                record(key + "jump_after", after.jump);
            }
            EXPECT_GT(before.jump, 0.9 * step) << "the input is banded";
            if (k < 3) {
                EXPECT_LT(after.deviation, before.deviation / 2) << "component " << k;
                EXPECT_LT(after.jump, before.jump / 2) << "component " << k;
            } else {
                // Alpha is not debanded.
                EXPECT_NEAR(after.deviation, before.deviation, 1e-6);
            }
        }

        // One pass replaces a texel only by an average within the threshold
        // of it, so no texel moves further, and the hard step keeps its
        // height.
        const double bound = c.threshold / 1000.0;
        double moved = 0;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                for (int k = 0; k < 3; k++) {
                    const size_t i = ((size_t) y * w + x) * 4 + k;
                    moved = std::max(moved, std::fabs((double) got[i] - r.quantised.px[i]));
                }
            }
        }
        record("deband_" + std::to_string(c.bits) + "bit_largest_change", moved);
        EXPECT_LE(moved, bound + 1e-6);
        for (int y = r.step_y0; y < r.step_y1; y++) {
            const size_t i = ((size_t) y * w + w / 2) * 4;
            EXPECT_GE(got[i] - got[i - 4], 0.8 - 2 * bound - 1e-6) << "row " << y;
        }
    }
}

// Grain adds zero-mean noise of at most half the grain strength, scaled
// down for colours closer to the neutral colour than that strength, and
// none at the neutral colour itself.
TEST_P(StageSampling, DebandGrainFadesAtTheNeutralColour)
{
    const int w = 128, h = 128;
    const float base[3] = { 0.5f, 0.25f, 0.002f };
    const float neutral[3] = { 0.0f, 0.25f, 0.0f };
    std::vector<float> flat((size_t) w * h * 4);
    for (size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = base[0];
        flat[i + 1] = base[1];
        flat[i + 2] = base[2];
        flat[i + 3] = 1.0f;
    }
    qv_tex in = rgba32f(w, h, flat);
    ASSERT_TRUE(in);
    qv_deband_params p = qv_deband_default_params;
    p.iterations = 0;
    p.grain = 6.0f;
    std::copy(neutral, neutral + 3, p.grain_neutral);
    const std::vector<float> got = sample(in, w, h, [&](qv_shader sh, qv_sample_src *src) {
        qv_shader_deband(sh, src, &p);
        return !qv_shader_is_failed(sh);
    });
    ASSERT_FALSE(got.empty());

    const double grain = p.grain / 1000.0;
    for (int k = 0; k < 3; k++) {
        const double strength = std::min(std::fabs((double) base[k] - neutral[k]), grain);
        double sum = 0, largest = 0;
        for (size_t i = k; i < got.size(); i += 4) {
            const double d = got[i] - base[k];
            sum += d;
            largest = std::max(largest, std::fabs(d));
        }
        const double mean = sum / (w * h);
        record("grain_component" + std::to_string(k) + "_largest", largest);
        SCOPED_TRACE("component " + std::to_string(k));
        EXPECT_LE(largest, strength / 2 + 1e-6);
        EXPECT_LE(std::fabs(mean), strength / 20 + 1e-7);
        if (strength > 0) {
            EXPECT_GE(largest, strength / 2 * 0.9) << "the noise spans its range";
        }
    }
}

QV_GPU_SUITE(StageSampling);

} // namespace
