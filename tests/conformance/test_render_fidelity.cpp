// Whole-renderer fidelity on the GPU: YCbCr frames rendered with
// qv_render_image and compared with independent references.
//
// SDR: zimg converts the same frames. The renderer first samples every plane
// onto the luma grid (the chroma planes scaled with the upscaler), decodes to
// RGB there and then scales the RGB image with the main scaler; zimg is run
// the same way: YCbCr to RGB at the luma size with the chroma filter, then a
// resize of the RGB image. Chroma is sited left (MPEG-2): horizontally on
// the even luma samples, vertically between rows. Our textures clamp to edge
// where zimg reflects, so every zimg input is padded with copies of its edge
// samples and the padding is cut off (or left outside the active region).
//
// HDR: a BT.2020 PQ frame mapped to an SDR BT.709 target with the default
// tone and gamut mapping is compared with a CPU transcription of that chain
// (ST 2084, the automatic choice of the spline tone curve, its 256-entry
// table, IPT, the perceptual gamut map sampled through its 3-D table, the
// BT.1886 inverse EOTF). The transcription of the perceptual map covers
// colours well inside the target gamut (no hue shift, no chroma compression;
// the per-channel soft clip near the peak is transcribed); pixels whose table
// neighbours leave that region are counted and left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <zimg.h>

#include <vorerovez/filters.h>
#include <vorerovez/renderer.h>
#include <vorerovez/shaders/colormap.h>

#include "conformance/render_fixture.h"
#include "conformance/stage_fixture.h"

namespace {

constexpr double pi = std::numbers::pi;

class RenderFidelity : public RenderTest {
protected:
    void report(const std::string &key, double db)
    {
        std::printf("[ PSNR     ] %s: %.2f dB\n", key.c_str(), db);
        RecordProperty(key, std::to_string(db));
    }
};

// ---------------------------------------------------------------------------
// Test frames

struct Rgb {
    double r, g, b;
};

// SDR content in [0.1, 0.9]: a smooth wave, a disc with a hard rim, a
// vertical step and a diagonal ramp, each in its own mix of channels.
Rgb sdr_content(int w, int h, int x, int y)
{
    const double u = (x + 0.5) / w, v = (y + 0.5) / h;
    const double du = u - 0.62, dv = v - 0.42;
    const bool disc = du * du + dv * dv < 0.22 * 0.22;
    const double wave = 0.5 + 0.3 * std::sin(2 * pi * 1.3 * u + 0.7) * std::cos(2 * pi * 0.9 * v);
    const double ramp = 0.15 + 0.7 * (u + v) / 2;
    const double step = u >= 0.3 ? 0.75 : 0.25;
    Rgb c;
    c.r = disc ? 0.85 : wave;
    c.g = 0.5 * ramp + 0.5 * step;
    c.b = disc ? 0.2 : 0.6 * ramp + 0.4 * (1 - wave);
    return c;
}

struct YuvFormat {
    int w, h;
    int ssx, ssy; // log2 chroma subsampling
    int depth;    // 8 or 10 (10 is stored in 16-bit samples)
    bool full;    // full range, else limited
    double kr, kb;
};

// Quantises RGB content into Y, Cb and Cr planes (chroma averaged over the
// footprint of its sample, left sited).
template <typename F> std::vector<HostPlane> make_yuv(const YuvFormat &s, F content)
{
    const int bytes = s.depth > 8 ? 2 : 1;
    const double kg = 1 - s.kr - s.kb;
    const int cw = s.w >> s.ssx, ch = s.h >> s.ssy;
    std::vector<double> Y((size_t) s.w * s.h), Cb(Y.size()), Cr(Y.size());
    for (int y = 0; y < s.h; y++) {
        for (int x = 0; x < s.w; x++) {
            const Rgb c = content(s.w, s.h, x, y);
            const double yy = s.kr * c.r + kg * c.g + s.kb * c.b;
            Y[(size_t) y * s.w + x] = yy;
            Cb[(size_t) y * s.w + x] = (c.b - yy) / (2 * (1 - s.kb));
            Cr[(size_t) y * s.w + x] = (c.r - yy) / (2 * (1 - s.kr));
        }
    }
    const double maxv = (1 << s.depth) - 1, scale = 1 << (s.depth - 8);
    auto qy = [&](double v) {
        const double code = s.full ? v * maxv : (16 + 219 * v) * scale;
        return (unsigned) std::clamp(std::lround(code), 0L, (long) maxv);
    };
    auto qc = [&](double v) {
        const double code = s.full ? v * maxv + (1 << (s.depth - 1)) : (128 + 224 * v) * scale;
        return (unsigned) std::clamp(std::lround(code), 0L, (long) maxv);
    };
    std::vector<HostPlane> planes = { HostPlane(s.w, s.h, bytes, 0), HostPlane(cw, ch, bytes, 1),
                                      HostPlane(cw, ch, bytes, 2) };
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++)
            planes[0].set(x, y, qy(Y[(size_t) y * s.w + x]));
    // Horizontal taps 1/4, 1/2, 1/4 around the co-sited sample when
    // subsampled, rows averaged in pairs.
    for (int y = 0; y < ch; y++) {
        for (int x = 0; x < cw; x++) {
            double sb = 0, sr = 0, sw = 0;
            for (int dy = 0; dy < (1 << s.ssy); dy++) {
                const int yy = (y << s.ssy) + dy;
                for (int dx = -s.ssx; dx <= s.ssx; dx++) {
                    const int xx = std::clamp((x << s.ssx) + dx, 0, s.w - 1);
                    const double wt = dx == 0 ? 2 : 1;
                    sb += wt * Cb[(size_t) yy * s.w + xx];
                    sr += wt * Cr[(size_t) yy * s.w + xx];
                    sw += wt;
                }
            }
            planes[1].set(x, y, qc(sb / sw));
            planes[2].set(x, y, qc(sr / sw));
        }
    }
    return planes;
}

qv_color_repr yuv_repr(const YuvFormat &s, qv_color_system sys)
{
    qv_color_repr repr = {};
    repr.sys = sys;
    repr.levels = s.full ? QV_COLOR_LEVELS_FULL : QV_COLOR_LEVELS_LIMITED;
    repr.bits.sample_depth = s.depth > 8 ? 16 : 8;
    repr.bits.color_depth = s.depth;
    repr.bits.bit_shift = 0;
    return repr;
}

// ---------------------------------------------------------------------------
// zimg

struct ZimgFilter {
    zimg_resample_filter_e filter;
    double a, b;
};

// Planar zimg image in aligned rows.
struct ZPlane {
    std::unique_ptr<uint8_t, void (*)(void *)> mem{ nullptr, std::free };
    int w = 0, h = 0;
    size_t stride = 0;
    ZPlane(int w_, int h_, int bytes) : w(w_), h(h_)
    {
        stride = ((size_t) w_ * bytes + 63) / 64 * 64;
        mem.reset((uint8_t *) std::aligned_alloc(64, stride * h_));
        memset(mem.get(), 0, stride * h_);
    }
    template <typename T> T *row(int y) { return (T *) (mem.get() + (size_t) y * stride); }
};

bool zimg_run(const zimg_image_format &src, std::vector<ZPlane> &in, const zimg_image_format &dst,
              std::vector<ZPlane> &out, const zimg_graph_builder_params &params)
{
    zimg_filter_graph *graph = zimg_filter_graph_build(&src, &dst, &params);
    if (!graph) {
        char msg[256];
        zimg_get_last_error(msg, sizeof(msg));
        ADD_FAILURE() << "zimg: " << msg;
        return false;
    }
    size_t tmp_size = 0;
    EXPECT_EQ(zimg_filter_graph_get_tmp_size(graph, &tmp_size), ZIMG_ERROR_SUCCESS);
    std::unique_ptr<void, void (*)(void *)> tmp(
        std::aligned_alloc(64, (tmp_size + 63) / 64 * 64 + 64), std::free);
    zimg_image_buffer_const ib = { ZIMG_API_VERSION, {} };
    zimg_image_buffer ob = { ZIMG_API_VERSION, {} };
    for (size_t p = 0; p < in.size(); p++) {
        ib.plane[p].data = in[p].mem.get();
        ib.plane[p].stride = (ptrdiff_t) in[p].stride;
        ib.plane[p].mask = ZIMG_BUFFER_MAX;
    }
    for (size_t p = 0; p < out.size(); p++) {
        ob.plane[p].data = out[p].mem.get();
        ob.plane[p].stride = (ptrdiff_t) out[p].stride;
        ob.plane[p].mask = ZIMG_BUFFER_MAX;
    }
    const bool ok = zimg_filter_graph_process(graph, &ib, &ob, tmp.get(), nullptr, nullptr,
                                              nullptr, nullptr) == ZIMG_ERROR_SUCCESS;
    EXPECT_TRUE(ok);
    zimg_filter_graph_free(graph);
    return ok;
}

// An RGB float image, three planes of w x h.
struct RgbImage {
    int w = 0, h = 0;
    std::vector<float> px; // interleaved RGB
    RgbImage(int w_, int h_) : w(w_), h(h_), px((size_t) w_ * h_ * 3) {}
    float &at(int x, int y, int c) { return px[((size_t) y * w + x) * 3 + c]; }
    float clamped(int x, int y, int c) const
    {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return px[((size_t) y * w + x) * 3 + c];
    }
};

constexpr int kPad = 16; // luma samples; beyond every kernel's reach

// zimg's YCbCr to RGB at the luma size, chroma upsampled with `f` from left
// siting, on planes padded with their edge samples.
RgbImage zimg_decode(const YuvFormat &s, const std::vector<HostPlane> &planes, ZimgFilter f,
                     zimg_matrix_coefficients_e matrix)
{
    const int bytes = s.depth > 8 ? 2 : 1;
    const int pw = s.w + 2 * kPad, ph = s.h + 2 * kPad;
    std::vector<ZPlane> in;
    for (int p = 0; p < 3; p++) {
        const HostPlane &hp = planes[p];
        const int padx = p ? kPad >> s.ssx : kPad, pady = p ? kPad >> s.ssy : kPad;
        in.emplace_back(hp.w + 2 * padx, hp.h + 2 * pady, bytes);
        ZPlane &zp = in.back();
        for (int y = 0; y < zp.h; y++) {
            for (int x = 0; x < zp.w; x++) {
                const unsigned v = hp.get(std::clamp(x - padx, 0, hp.w - 1),
                                          std::clamp(y - pady, 0, hp.h - 1));
                if (bytes == 1)
                    zp.row<uint8_t>(y)[x] = (uint8_t) v;
                else
                    zp.row<uint16_t>(y)[x] = (uint16_t) v;
            }
        }
    }
    zimg_image_format src, dst;
    zimg_image_format_default(&src, ZIMG_API_VERSION);
    src.width = pw;
    src.height = ph;
    src.pixel_type = bytes == 1 ? ZIMG_PIXEL_BYTE : ZIMG_PIXEL_WORD;
    src.depth = s.depth;
    src.subsample_w = s.ssx;
    src.subsample_h = s.ssy;
    src.color_family = ZIMG_COLOR_YUV;
    src.matrix_coefficients = matrix;
    src.pixel_range = s.full ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    src.chroma_location = ZIMG_CHROMA_LEFT;
    zimg_image_format_default(&dst, ZIMG_API_VERSION);
    dst.width = pw;
    dst.height = ph;
    dst.pixel_type = ZIMG_PIXEL_FLOAT;
    dst.depth = 32;
    dst.color_family = ZIMG_COLOR_RGB;
    dst.matrix_coefficients = ZIMG_MATRIX_RGB;
    dst.pixel_range = ZIMG_RANGE_FULL;
    dst.chroma_location = ZIMG_CHROMA_LEFT;

    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter_uv = f.filter;
    params.filter_param_a_uv = f.a;
    params.filter_param_b_uv = f.b;
    params.cpu_type = ZIMG_CPU_NONE;
    params.dither_type = ZIMG_DITHER_NONE;
    std::vector<ZPlane> out;
    for (int p = 0; p < 3; p++)
        out.emplace_back(pw, ph, 4);
    RgbImage img(s.w, s.h);
    if (!zimg_run(src, in, dst, out, params))
        return img;
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++)
            for (int c = 0; c < 3; c++)
                img.at(x, y, c) = out[c].row<float>(y + kPad)[x + kPad];
    return img;
}

// zimg's resize of an RGB float image as if clamped to edge beyond it.
RgbImage zimg_resize(const RgbImage &img, int ow, int oh, ZimgFilter f)
{
    const int pw = img.w + 2 * kPad, ph = img.h + 2 * kPad;
    std::vector<ZPlane> in, out;
    for (int c = 0; c < 3; c++) {
        in.emplace_back(pw, ph, 4);
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++)
                in.back().row<float>(y)[x] = img.clamped(x - kPad, y - kPad, c);
        out.emplace_back(ow, oh, 4);
    }
    zimg_image_format src, dst;
    zimg_image_format_default(&src, ZIMG_API_VERSION);
    src.width = pw;
    src.height = ph;
    src.pixel_type = ZIMG_PIXEL_FLOAT;
    src.depth = 32;
    src.color_family = ZIMG_COLOR_RGB;
    src.matrix_coefficients = ZIMG_MATRIX_RGB;
    src.active_region.left = kPad;
    src.active_region.top = kPad;
    src.active_region.width = img.w;
    src.active_region.height = img.h;
    zimg_image_format_default(&dst, ZIMG_API_VERSION);
    dst.width = ow;
    dst.height = oh;
    dst.pixel_type = ZIMG_PIXEL_FLOAT;
    dst.depth = 32;
    dst.color_family = ZIMG_COLOR_RGB;
    dst.matrix_coefficients = ZIMG_MATRIX_RGB;

    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter = f.filter;
    params.filter_param_a = f.a;
    params.filter_param_b = f.b;
    params.cpu_type = ZIMG_CPU_NONE;
    RgbImage res(ow, oh);
    if (!zimg_run(src, in, dst, out, params))
        return res;
    for (int y = 0; y < oh; y++)
        for (int x = 0; x < ow; x++)
            for (int c = 0; c < 3; c++)
                res.at(x, y, c) = out[c].row<float>(y)[x];
    return res;
}

double max_abs_error(const std::vector<float> &got, const std::vector<float> &want)
{
    double m = 0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); i++)
        m = std::max(m, std::fabs((double) got[i] - want[i]));
    return m;
}

// ---------------------------------------------------------------------------
// SDR frames against zimg

constexpr double kKr709 = 0.2126, kKb709 = 0.0722;
constexpr double kKr2020 = 0.2627, kKb2020 = 0.0593;

struct FilterCase {
    const char *name;
    const qv_filter_config *cfg;
    ZimgFilter ref;
};

// qv_filter_bicubic is the cubic B-spline (B = 1, C = 0).
const FilterCase filter_cases[] = {
    { "bicubic", &qv_filter_bicubic, { ZIMG_RESIZE_BICUBIC, 1.0, 0.0 } },
    { "lanczos", &qv_filter_lanczos, { ZIMG_RESIZE_LANCZOS, 3, 0 } },
    { "spline36", &qv_filter_spline36, { ZIMG_RESIZE_SPLINE36, 0, 0 } },
};

struct SdrCase {
    const char *name;
    YuvFormat format;
    double scale; // output size / input size on both axes
    const FilterCase *filter;
};

std::vector<SdrCase> sdr_cases()
{
    std::vector<SdrCase> cases;
    for (int depth : { 8, 10 })
        for (const FilterCase &f : filter_cases)
            for (double scale : { 1.0, 2.0, 0.5 })
                cases.push_back(
                    { "420", { 128, 96, 1, 1, depth, false, kKr709, kKb709 }, scale, &f });
    cases.push_back({ "422", { 128, 96, 1, 0, 10, false, kKr709, kKb709 }, 2.0, &filter_cases[2] });
    cases.push_back({ "444", { 128, 96, 0, 0, 8, false, kKr709, kKb709 }, 0.5, &filter_cases[1] });
    cases.push_back(
        { "420_full", { 128, 96, 1, 1, 8, true, kKr709, kKb709 }, 1.0, &filter_cases[0] });
    cases.push_back(
        { "420_full", { 128, 96, 1, 1, 10, true, kKr709, kKb709 }, 2.0, &filter_cases[1] });
    return cases;
}

// The renderer's options for a plain conversion: the filter as up- and
// downscaler, no linear or sigmoidal scaling, no dithering (NULL), the
// default colour mapping.
qv_render_params plain_params(const qv_filter_config *cfg)
{
    qv_render_params p = {};
    p.upscaler = cfg;
    p.downscaler = cfg;
    p.no_linear_scaling = true;
    return p;
}

TEST_P(RenderFidelity, YCbCrFramesMatchZimg)
{
    QV_SKIP_WITHOUT_FLOAT_TEXTURES();
    for (const SdrCase &c : sdr_cases()) {
        const YuvFormat &s = c.format;
        const int ow = (int) std::lround(s.w * c.scale), oh = (int) std::lround(s.h * c.scale);
        const std::string key = std::string(c.name) + "_" + std::to_string(s.depth) + "bit_" +
                                c.filter->name + "_" + std::to_string(s.w) + "x" +
                                std::to_string(s.h) + "_to_" + std::to_string(ow) + "x" +
                                std::to_string(oh);
        SCOPED_TRACE(key);
        const std::vector<HostPlane> planes = make_yuv(s, sdr_content);
        const qv_frame img = upload_frame(planes, yuv_repr(s, QV_COLOR_SYSTEM_BT_709),
                                          qv_color_space_bt709, QV_CHROMA_LEFT);
        const qv_frame dst = target_frame(ow, oh, qv_color_space_bt709);
        if (img.num_planes != 3 || dst.num_planes != 1)
            continue; // reported by the fixture
        const qv_render_params params = plain_params(c.filter->cfg);
        if (!render(img, dst, params))
            continue;
        const std::vector<float> got = rgb_of(read_target(dst));

        RgbImage want = zimg_decode(s, planes, c.filter->ref, ZIMG_MATRIX_709);
        if (ow != s.w || oh != s.h)
            want = zimg_resize(want, ow, oh, c.filter->ref);
        const double db = psnr(got, want.px);
        report(key, db);
        EXPECT_GE(db, 50.0) << "max error " << max_abs_error(got, want.px);
    }
}

// ---------------------------------------------------------------------------
// CPU transcription of the HDR chain

using V3 = std::array<double, 3>;
using M3 = std::array<V3, 3>; // rows

V3 mul(const M3 &m, const V3 &v)
{
    return { m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
             m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
             m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2] };
}

M3 mul(const M3 &a, const M3 &b)
{
    M3 r{};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                r[i][j] += a[i][k] * b[k][j];
    return r;
}

M3 inverse(const M3 &m)
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    M3 r;
    r[0] = { (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det,
             (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det,
             (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det };
    r[1] = { (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det,
             (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det,
             (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det };
    r[2] = { (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det,
             (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det,
             (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det };
    return r;
}

struct Chroma {
    double x, y;
};

// RGB to XYZ of primaries r, g, b with white w (RGB 1 maps to the white at Y = 1).
M3 rgb2xyz(Chroma r, Chroma g, Chroma b, Chroma w)
{
    auto col = [](Chroma c) { return V3{ c.x / c.y, 1.0, (1 - c.x - c.y) / c.y }; };
    const V3 cr = col(r), cg = col(g), cb = col(b), cw = col(w);
    M3 p;
    for (int i = 0; i < 3; i++)
        p[i] = { cr[i], cg[i], cb[i] };
    const V3 s = mul(inverse(p), cw);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            p[i][j] *= s[j];
    return p;
}

const Chroma kD65 = { 0.3127, 0.329 };
const M3 kRgb2xyz709 = rgb2xyz({ 0.64, 0.33 }, { 0.3, 0.6 }, { 0.15, 0.06 }, kD65);
const M3 kRgb2xyz2020 = rgb2xyz({ 0.708, 0.292 }, { 0.17, 0.797 }, { 0.131, 0.046 }, kD65);

// Linear RGB to the LMS of IPT: crosstalk x Hunt-Pointer-Estevez x RGB-to-XYZ
// (both whites are D65, so no adaptation).
M3 ipt_rgb2lms(const M3 &rgb2xyz_m)
{
    const M3 hpe = { V3{ 0.40024, 0.7076, -0.08081 }, V3{ -0.2263, 1.16532, 0.0457 },
                     V3{ 0, 0, 0.91822 } };
    const M3 crosstalk = { V3{ 0.92, 0.04, 0.04 }, V3{ 0.04, 0.92, 0.04 }, V3{ 0.04, 0.04, 0.92 } };
    return mul(crosstalk, mul(hpe, rgb2xyz_m));
}

const M3 kLms2ipt = { V3{ 0.4, 0.4, 0.2 }, V3{ 4.455, -4.851, 0.396 },
                      V3{ 0.8056, 0.3572, -1.1628 } };
const M3 kIpt2lms = { V3{ 1, 0.0975689, 0.205226 }, V3{ 1, -0.113876, 0.133217 },
                      V3{ 1, 0.0326151, -0.676887 } };

// SMPTE ST 2084, 1.0 = 10000 cd/m2
constexpr double kM1 = 2610.0 / 16384, kM2 = 2523.0 / 4096 * 128;
constexpr double kC1 = 3424.0 / 4096, kC2 = 2413.0 / 4096 * 32, kC3 = 2392.0 / 4096 * 32;

double pq_eotf(double e)
{
    const double c = std::pow(std::clamp(e, 0.0, 1.0), 1 / kM2);
    return std::pow(std::max(c - kC1, 0.0) / (kC2 - kC3 * c), 1 / kM1);
}

double pq_oetf(double l)
{
    const double y = std::pow(std::max(l, 0.0), kM1);
    return std::pow((kC1 + kC2 * y) / (1 + kC3 * y), kM2);
}

double nits_to_pq(double nits) { return pq_oetf(nits / 10000); }

// The gamut-mapping PQ EOTF table: 1025 entries, linear interpolation.
struct EotfTable {
    std::array<double, 1025> t;
    EotfTable()
    {
        for (int i = 0; i < 1024; i++)
            t[i] = pq_eotf(i / 1023.0);
        t[1024] = 1.0;
    }
    double operator()(double v) const
    {
        const double x = std::clamp(v, 0.0, 1.0) * 1023;
        const int i = std::min((int) x, 1023);
        const double f = x - i;
        return t[i] * (1 - f) + t[i + 1] * f;
    }
};

const EotfTable &eotf_table()
{
    static const EotfTable table;
    return table;
}

// One gamut inside the gamut mapping.
struct Gamut {
    M3 rgb2lms, lms2rgb;
    double min_luma, max_luma; // PQ
    double min_rgb, max_rgb;   // linear, 1.0 = 10000 cd/m2
};

Gamut make_gamut(const M3 &rgb2xyz_m, double min_luma, double max_luma)
{
    Gamut g;
    g.rgb2lms = ipt_rgb2lms(rgb2xyz_m);
    g.lms2rgb = inverse(g.rgb2lms);
    g.min_luma = min_luma;
    g.max_luma = max_luma;
    g.min_rgb = eotf_table()(min_luma) - 1e-6;
    g.max_rgb = eotf_table()(max_luma) + 1e-6;
    return g;
}

V3 ipt_to_lms(const V3 &ipt)
{
    const V3 lmsp = mul(kIpt2lms, ipt);
    return { eotf_table()(lmsp[0]), eotf_table()(lmsp[1]), eotf_table()(lmsp[2]) };
}

V3 lms_to_ipt(const V3 &lms)
{
    return mul(kLms2ipt, V3{ pq_oetf(lms[0]), pq_oetf(lms[1]), pq_oetf(lms[2]) });
}

bool in_gamut(const V3 &ipt, const Gamut &g)
{
    const V3 lmsp = mul(kIpt2lms, ipt);
    for (double v : lmsp)
        if (v < g.min_luma || v > g.max_luma)
            return false;
    const V3 rgb = mul(g.lms2rgb, V3{ eotf_table()(lmsp[0]), eotf_table()(lmsp[1]),
                                      eotf_table()(lmsp[2]) });
    for (double v : rgb)
        if (v < g.min_rgb || v > g.max_rgb)
            return false;
    return true;
}

// Largest chroma inside the gamut at intensity I and hue h, by bisection.
double max_chroma(const Gamut &g, double I, double h, double lo = 0)
{
    double hi = 0.5, c = (lo + hi) / 2;
    do {
        if (in_gamut({ I, c * std::cos(h), c * std::sin(h) }, g))
            lo = c;
        else
            hi = c;
        c = (lo + hi) / 2;
    } while (hi - lo > 5e-5 * I);
    return c;
}

// Chroma of the gamut's cusp at hue h (golden-section search over I).
double cusp_chroma(const Gamut &g, double h)
{
    double l = g.min_luma, w = g.max_luma - g.min_luma;
    double x1 = l + 0.38196602 * w, x2 = l + 0.618034 * w;
    double c1 = max_chroma(g, x1, h), c2 = max_chroma(g, x2, h);
    double cl = 0, cr = 0;
    while (w > 5e-5) {
        w *= 0.618034;
        if (c1 > c2) {
            cr = c2;
            x2 = x1;
            c2 = c1;
            x1 = l + 0.38196602 * w;
            c1 = max_chroma(g, x1, h, cl - 5e-5);
        } else {
            l = x1;
            cl = c1;
            x1 = x2;
            c1 = c2;
            x2 = l + 0.618034 * w;
            c2 = max_chroma(g, x2, h, cr - 5e-5);
        }
    }
    return c2 < c1 ? c1 : c2;
}

// The soft-clip curve with knee j and peak p (maps j to j and p to 1).
double soft_clip(double x, double j, double p)
{
    const double a = -j * j * (p - 1) / (j * j - 2 * j + p);
    const double b = (j * j - 2 * j * p + p) / std::max(p - 1, 1e-6);
    const double scale = (b * b + 2 * b * j + j * j) / (b - a);
    return scale * (x + a) / (x + b);
}

// The perceptual gamut map of one entry whose colour is well inside the
// target (no hue shift, no chroma compression). Returns false for entries
// outside that region.
bool perceptual_in_gamut(V3 &ipt, const Gamut &out, double cusp_out)
{
    const double I = ipt[0];
    if (I <= out.min_luma) {
        ipt = { I, 0, 0 };
        return true;
    }
    const double C = std::hypot(ipt[1], ipt[2]);
    if (C <= 0.01)
        return true;
    const double h = std::atan2(ipt[2], ipt[1]);
    // With C at most 0.7 of the target's chroma at this intensity the hue
    // shift weight is 0; at most 0.7 of the cusp chroma no compression runs.
    if (C > 0.69 * max_chroma(out, I, h) || C > 0.69 * cusp_out)
        return false;
    // Channel soft clip towards the target's peak.
    const V3 lms_c = ipt_to_lms({ I, cusp_out * std::cos(h), cusp_out * std::sin(h) });
    const V3 lms_n = ipt_to_lms({ I, C * std::cos(h), C * std::sin(h) });
    V3 rgb;
    for (int r = 0; r < 3; r++) {
        const V3 &row = out.lms2rgb[r];
        const double peak =
            (row[0] * lms_c[0] + row[1] * lms_c[1] + row[2] * lms_c[2]) / out.max_rgb;
        double v = row[0] * lms_n[0] + row[1] * lms_n[1] + row[2] * lms_n[2];
        if (peak > 1) {
            const double x = std::min(peak, v / out.max_rgb);
            if (x > 0.7)
                v = soft_clip(x, 0.7, peak) * out.max_rgb;
        }
        rgb[r] = std::max(v, out.min_rgb);
    }
    ipt = lms_to_ipt(mul(out.rgb2lms, rgb));
    return true;
}

// The gamut table of the colour map (I x C x h = 23 x 32 x 128), filled
// lazily, and its trilinear lookup.
class GamutLut {
public:
    static constexpr int NI = 23, NC = 32, NH = 128;

    explicit GamutLut(const Gamut &out) : out_(out), cusp_(NH, -1.0) {}

    // False when an entry used lies outside the transcribed region.
    bool lookup(const V3 &ipt, V3 &res)
    {
        const double idx[3] = { (ipt[0] - out_.min_luma) / (out_.max_luma - out_.min_luma),
                                2 * std::hypot(ipt[1], ipt[2]),
                                0.15915494309189535 * std::atan2(ipt[2], ipt[1]) + 0.5 };
        const int n[3] = { NI, NC, NH };
        int i0[3];
        double f[3];
        for (int a = 0; a < 3; a++) {
            const double pos = std::clamp(idx[a], 0.0, 1.0) * (n[a] - 1);
            i0[a] = std::min((int) pos, n[a] - 2);
            f[a] = pos - i0[a];
        }
        res = { 0, 0, 0 };
        for (int corner = 0; corner < 8; corner++) {
            const int k = i0[0] + (corner & 1), j = i0[1] + ((corner >> 1) & 1),
                      i = i0[2] + ((corner >> 2) & 1);
            const double wt = ((corner & 1) ? f[0] : 1 - f[0]) *
                              (((corner >> 1) & 1) ? f[1] : 1 - f[1]) *
                              (((corner >> 2) & 1) ? f[2] : 1 - f[2]);
            if (wt == 0)
                continue;
            V3 e;
            if (!entry(k, j, i, e))
                return false;
            for (int c = 0; c < 3; c++)
                res[c] += wt * e[c];
        }
        return true;
    }

private:
    bool entry(int k, int j, int i, V3 &e)
    {
        const int key = (i * NC + j) * NI + k;
        auto it = cache_.find(key);
        if (it == cache_.end()) {
            const double h = -pi * (1 - (double) i / (NH - 1)) + pi * i / (NH - 1);
            const double I = out_.min_luma * (1 - (double) k / (NI - 1)) +
                             out_.max_luma * k / (NI - 1);
            const double C = 0.5 * j / (NC - 1);
            if (cusp_[i] < 0)
                cusp_[i] = cusp_chroma(out_, h);
            Entry en;
            en.ipt = { I, C * std::cos(h), C * std::sin(h) };
            en.ok = perceptual_in_gamut(en.ipt, out_, cusp_[i]);
            it = cache_.emplace(key, en).first;
        }
        e = it->second.ipt;
        return it->second.ok;
    }

    struct Entry {
        V3 ipt;
        bool ok;
    };
    Gamut out_;
    std::vector<double> cusp_;
    std::map<int, Entry> cache_;
};

// The automatic tone curve for a 10000 cd/m2 PQ source on a 203 cd/m2
// display: the spline (peak ratio above 10), contrast 0.5, knee weight 0.7,
// all in PQ, sampled into a 256-entry table.
class ToneLut {
public:
    ToneLut(double in_min, double in_max, double out_min, double out_max)
        : in_min_(in_min), in_max_(in_max)
    {
        const double t = 0.4; // no average known
        const double kx = in_min * (1 - t) + in_max * t;
        double ky = (out_min * (1 - t) + out_max * t) * 0.7 + kx * 0.3;
        ky = std::max(ky, 0.9 * out_min + 0.1 * out_max);
        ky = std::min(ky, 0.2 * out_min + 0.8 * out_max);
        const double p = 0.5;
        const double e = std::clamp(1.5 * (in_max / out_max - 1), 0.2, 1.2);
        const double s = std::pow((ky - out_min) / (kx - in_min), e * (1 - p));
        for (int i = 0; i < 256; i++) {
            const double a = i / 255.0;
            const double x = in_min * (1 - a) + in_max * a;
            double y;
            const double tt = x - kx;
            if (tt <= 0) {
                const double alo =
                    ((out_min - ky) - s * (in_min - kx)) / ((in_min - kx) * (in_min - kx));
                y = (alo * tt + s) * tt + ky;
            } else {
                const double D = in_max - kx;
                const double q = s * D - (out_max - ky);
                const double ca = q / (2 * D * D * D), cb = -3 * q / (2 * D * D);
                y = ((ca * tt + cb) * tt + s) * tt + ky;
            }
            lut_[i] = std::clamp(y, out_min, out_max);
        }
    }
    double operator()(double x) const
    {
        const double pos = std::clamp((x - in_min_) / (in_max_ - in_min_), 0.0, 1.0) * 255;
        const int i = std::min((int) pos, 254);
        const double f = pos - i;
        return lut_[i] * (1 - f) + lut_[i + 1] * f;
    }

private:
    double in_min_, in_max_;
    std::array<double, 256> lut_;
};

// Decodes 10-bit limited-range BT.2020 (non-constant luminance) YCbCr codes
// to non-linear R'G'B'.
V3 decode_2020_limited10(unsigned y, unsigned cb, unsigned cr)
{
    const double Y = (y - 64.0) / 876, Cb = (cb - 512.0) / 896, Cr = (cr - 512.0) / 896;
    const double r = Y + 2 * (1 - kKr2020) * Cr, b = Y + 2 * (1 - kKb2020) * Cb;
    const double g = (Y - kKr2020 * r - kKb2020 * b) / (1 - kKr2020 - kKb2020);
    return { r, g, b };
}

// The HDR content: BT.709 colours of moderate saturation around the hue
// circle (vertically), luminance from 0.5 to 3000 cd/m2 (horizontally, on a
// logarithmic ramp), a bright disc and a dark bar with hard edges; carried
// in BT.2020 and PQ-encoded.
Rgb hdr_content(int w, int h, int x, int y)
{
    const double u = (x + 0.5) / w, v = (y + 0.5) / h;
    double nits = 0.5 * std::pow(6000.0, u);
    const double du = u - 0.35, dv = v - 0.5;
    if (du * du + dv * dv < 0.15 * 0.15)
        nits = 1500;
    if (u > 0.8 && v > 0.2 && v < 0.3)
        nits = 2;
    const double hue = 2 * pi * v, sat = 0.25;
    const V3 dir = { std::cos(hue), std::cos(hue - 2 * pi / 3), std::cos(hue + 2 * pi / 3) };
    V3 rgb709;
    for (int c = 0; c < 3; c++)
        rgb709[c] = 1 + sat * dir[c];
    // Scale to the wanted luminance.
    const double lum = kRgb2xyz709[1][0] * rgb709[0] + kRgb2xyz709[1][1] * rgb709[1] +
                       kRgb2xyz709[1][2] * rgb709[2];
    for (double &c : rgb709)
        c *= nits / 10000 / lum;
    const V3 rgb2020 = mul(mul(inverse(kRgb2xyz2020), kRgb2xyz709), rgb709);
    return { pq_oetf(rgb2020[0]), pq_oetf(rgb2020[1]), pq_oetf(rgb2020[2]) };
}

// The expected SDR BT.709 (BT.1886) output of one source pixel, or false
// when the gamut table entries it needs lie outside the transcription.
bool hdr_to_sdr(const V3 &rgb_pq, const ToneLut &tone, GamutLut &gamut, V3 &out)
{
    static const M3 rgb2lms_2020 = ipt_rgb2lms(kRgb2xyz2020);
    static const M3 lms2rgb_709 = inverse(ipt_rgb2lms(kRgb2xyz709));
    // Linear light, 1.0 = 203 cd/m2.
    V3 rgb;
    for (int c = 0; c < 3; c++)
        rgb[c] = pq_eotf(std::max(rgb_pq[c], 0.0)) * 10000 / 203;
    V3 lms = mul(rgb2lms_2020, rgb);
    V3 lmspq;
    for (int c = 0; c < 3; c++)
        lmspq[c] = pq_oetf(std::max(0.0203 * lms[c], 0.0));
    V3 ipt = mul(kLms2ipt, lmspq);
    const double i_orig = ipt[0];
    ipt[0] = tone(ipt[0]);
    const double k = std::min(i_orig / ipt[0], ipt[0] / i_orig);
    ipt[1] *= k;
    ipt[2] *= k;
    V3 mapped;
    if (!gamut.lookup(ipt, mapped))
        return false;
    lmspq = mul(kIpt2lms, mapped);
    for (int c = 0; c < 3; c++)
        lms[c] = pq_eotf(std::max(lmspq[c], 0.0)) * 10000 / 203;
    rgb = mul(lms2rgb_709, lms);
    // BT.1886 inverse over the display's 0.203 .. 203 cd/m2 (0.001 .. 1).
    const double lo = std::pow(0.001, 1 / 2.4), hi = 1.0;
    const double a = std::pow(hi - lo, 2.4), b = lo / (hi - lo);
    for (int c = 0; c < 3; c++)
        out[c] = std::pow(std::max(rgb[c], 0.0) / a, 1 / 2.4) - b;
    return true;
}

// The colour mapping of the default params with contrast recovery off (it
// needs a downscaled feature map) and no peak detection (none is passed).
const qv_color_map_params &hdr_map_params()
{
    static const qv_color_map_params p = [] {
        qv_color_map_params m = qv_color_map_default_params;
        m.contrast_recovery = 0;
        return m;
    }();
    return p;
}

TEST_P(RenderFidelity, HdrToSdrMatchesTranscribedChain)
{
    QV_SKIP_WITHOUT_FLOAT_TEXTURES();
    const YuvFormat s = { 128, 96, 0, 0, 10, false, kKr2020, kKb2020 };
    const std::vector<HostPlane> planes = make_yuv(s, hdr_content);
    const qv_color_space hdr10 = qv_color_space_hdr10;
    const qv_frame img = upload_frame(planes, yuv_repr(s, QV_COLOR_SYSTEM_BT_2020_NC), hdr10);
    const qv_frame dst = target_frame(s.w, s.h, qv_color_space_bt709);
    ASSERT_EQ(img.num_planes, 3);
    ASSERT_EQ(dst.num_planes, 1);
    qv_render_params params = plain_params(&qv_filter_spline36);
    params.color_map_params = &hdr_map_params();
    ASSERT_TRUE(render(img, dst, params));
    const std::vector<float> got = rgb_of(read_target(dst));
    ASSERT_EQ(got.size(), (size_t) s.w * s.h * 3);

    // Source 0 .. 10000 cd/m2 (its black is the PQ code of 0), display
    // 0.203 .. 203 cd/m2.
    const double in_min = pq_oetf(0), in_max = 1.0;
    const double out_min = nits_to_pq(0.203), out_max = nits_to_pq(203);
    const ToneLut tone(in_min, in_max, out_min, out_max);
    GamutLut gamut(make_gamut(kRgb2xyz709, out_min, out_max));

    std::vector<float> g, w;
    int skipped = 0;
    for (int y = 0; y < s.h; y++) {
        for (int x = 0; x < s.w; x++) {
            const V3 src = decode_2020_limited10(planes[0].get(x, y), planes[1].get(x, y),
                                                 planes[2].get(x, y));
            V3 want;
            if (!hdr_to_sdr(src, tone, gamut, want)) {
                skipped++;
                continue;
            }
            for (int c = 0; c < 3; c++) {
                g.push_back(got[((size_t) y * s.w + x) * 3 + c]);
                w.push_back((float) want[c]);
            }
        }
    }
    std::printf("[ INFO     ] pixels outside the transcribed gamut region: %d of %d\n", skipped,
                s.w * s.h);
    EXPECT_LE(skipped, s.w * s.h / 10);
    const double db = psnr(g, w);
    report("pq_bt2020_to_bt709_default_mapping", db);
    EXPECT_GE(db, 40.0) << "max error " << max_abs_error(g, w);
}

// The same frame on a PQ BT.2020 target: no tone or gamut mapping, the
// output is the decoded R'G'B' within one 10-bit code.
TEST_P(RenderFidelity, HdrToHdrIsIdentity)
{
    QV_SKIP_WITHOUT_FLOAT_TEXTURES();
    const YuvFormat s = { 128, 96, 0, 0, 10, false, kKr2020, kKb2020 };
    const std::vector<HostPlane> planes = make_yuv(s, hdr_content);
    const qv_frame img =
        upload_frame(planes, yuv_repr(s, QV_COLOR_SYSTEM_BT_2020_NC), qv_color_space_hdr10);
    const qv_frame dst = target_frame(s.w, s.h, qv_color_space_hdr10);
    ASSERT_EQ(img.num_planes, 3);
    ASSERT_EQ(dst.num_planes, 1);
    const qv_render_params params = plain_params(&qv_filter_spline36);
    ASSERT_TRUE(render(img, dst, params));
    const std::vector<float> got = rgb_of(read_target(dst));
    std::vector<float> want;
    for (int y = 0; y < s.h; y++) {
        for (int x = 0; x < s.w; x++) {
            const V3 v = decode_2020_limited10(planes[0].get(x, y), planes[1].get(x, y),
                                               planes[2].get(x, y));
            want.insert(want.end(), { (float) v[0], (float) v[1], (float) v[2] });
        }
    }
    const double db = psnr(got, want);
    report("pq_bt2020_to_pq_bt2020", db);
    EXPECT_LE(max_abs_error(got, want), 1.0 / 1023);
}

// ---------------------------------------------------------------------------
// Presets on a 1080p frame

struct PresetCase {
    const char *name;
    const qv_render_params *params;
};

const PresetCase preset_cases[] = {
    { "fast", &qv_render_fast_params },
    { "default", &qv_render_default_params },
    { "high_quality", &qv_render_high_quality_params },
};

// Every preset renders a 1080p 4:2:0 frame, SDR and HDR, into an 8-bit
// target without switching any feature off; the SDR output stays close to
// zimg's plain conversion (the presets' chroma filters and dithering differ
// from it, so the bound is loose: it catches broken output, not filters).
TEST_P(RenderFidelity, PresetsRender1080pWithoutErrors)
{
    const YuvFormat sdr = { 1920, 1080, 1, 1, 8, false, kKr709, kKb709 };
    const YuvFormat hdr = { 1920, 1080, 1, 1, 10, false, kKr2020, kKb2020 };
    const std::vector<HostPlane> sdr_planes = make_yuv(sdr, sdr_content);
    const std::vector<HostPlane> hdr_planes = make_yuv(hdr, hdr_content);
    const RgbImage want = zimg_decode(sdr, sdr_planes, { ZIMG_RESIZE_BILINEAR, 0, 0 },
                                      ZIMG_MATRIX_709);
    const qv_frame sdr_img = upload_frame(sdr_planes, yuv_repr(sdr, QV_COLOR_SYSTEM_BT_709),
                                          qv_color_space_bt709, QV_CHROMA_LEFT);
    const qv_frame hdr_img = upload_frame(hdr_planes, yuv_repr(hdr, QV_COLOR_SYSTEM_BT_2020_NC),
                                          qv_color_space_hdr10, QV_CHROMA_LEFT);
    const qv_frame dst = target_frame(1920, 1080, qv_color_space_bt709, "rgba8");
    ASSERT_EQ(sdr_img.num_planes, 3);
    ASSERT_EQ(hdr_img.num_planes, 3);
    ASSERT_EQ(dst.num_planes, 1);
    for (const PresetCase &c : preset_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(render(sdr_img, dst, *c.params));
        std::vector<uint8_t> bytes((size_t) 1920 * 1080 * 4);
        qv_tex_transfer_params tp = {};
        tp.tex = dst.planes[0].texture;
        tp.ptr = bytes.data();
        ASSERT_TRUE(qv_tex_download(gpu, &tp));
        std::vector<float> got;
        got.reserve(want.px.size());
        for (size_t i = 0; i < bytes.size(); i += 4)
            for (int k = 0; k < 3; k++)
                got.push_back(bytes[i + k] / 255.0f);
        const double db = psnr(got, want.px);
        report(std::string("preset_") + c.name + "_1080p_sdr", db);
        EXPECT_GE(db, 35.0);

        ASSERT_TRUE(render(hdr_img, dst, *c.params));
        ASSERT_TRUE(qv_tex_download(gpu, &tp));
        // Tone-mapped output: dark at the left, bright at the right.
        const auto luma_at = [&](int x, int y) {
            const uint8_t *p = &bytes[((size_t) y * 1920 + x) * 4];
            return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
        };
        EXPECT_LT(luma_at(20, 200), 60);
        EXPECT_GT(luma_at(1900, 200), 180);
    }
}

QV_GPU_SUITE(RenderFidelity);

} // namespace
