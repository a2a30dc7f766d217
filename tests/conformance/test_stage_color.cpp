// Pixel checks of the colour stages on the GPU: YCbCr decoding and encoding
// against zimg (same matrix, same range, no transfer), the non-linear colour
// systems (BT.2020 constant luminance, ICtCp) and the transfer functions
// against their standards' formulas written out here, and the alpha and
// gamma handling of the decoder.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zimg.h>

#include <vorerovez/shaders/colorspace.h>
#include <vorerovez/shaders/sampling.h>

#include "conformance/stage_fixture.h"

namespace {

constexpr int W = 64, H = 32; // zimg wants 32-byte aligned rows: 64 samples of any type

// SMPTE ST 2084
const double kM1 = 2610.0 / 16384, kM2 = 2523.0 / 4096 * 128;
const double kC1 = 3424.0 / 4096, kC2 = 2413.0 / 4096 * 32, kC3 = 2392.0 / 4096 * 32;
// ARIB STD-B67 / ITU-R BT.2100 HLG
const double kHa = 0.17883277, kHb = 1 - 4 * kHa, kHc = 0.5 - kHa * std::log(4 * kHa);

// ---------------------------------------------------------------------------
// zimg helpers: planar images in aligned buffers

struct Plane {
    std::unique_ptr<uint8_t, void (*)(void *)> mem{ nullptr, std::free };
    size_t stride = 0;
    Plane() = default;
    explicit Plane(size_t bytes_per_sample)
    {
        stride = W * bytes_per_sample;
        mem.reset((uint8_t *) std::aligned_alloc(64, stride * H));
        memset(mem.get(), 0, stride * H);
    }
    template <typename T> T *row(int y) { return (T *) (mem.get() + y * stride); }
};

// Runs a zimg graph between two formats over three planes each.
void zimg_convert(const zimg_image_format &src_fmt, Plane *src, const zimg_image_format &dst_fmt,
                  Plane *dst)
{
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.cpu_type = ZIMG_CPU_NONE;
    params.dither_type = ZIMG_DITHER_NONE;
    zimg_filter_graph *graph = zimg_filter_graph_build(&src_fmt, &dst_fmt, &params);
    if (!graph) {
        char msg[256];
        zimg_get_last_error(msg, sizeof(msg));
        FAIL() << "zimg: " << msg;
    }
    size_t tmp_size = 0;
    ASSERT_EQ(zimg_filter_graph_get_tmp_size(graph, &tmp_size), ZIMG_ERROR_SUCCESS);
    std::unique_ptr<void, void (*)(void *)> tmp(std::aligned_alloc(64, (tmp_size + 63) / 64 * 64 + 64),
                                                std::free);
    zimg_image_buffer_const in = { ZIMG_API_VERSION, {} };
    zimg_image_buffer out = { ZIMG_API_VERSION, {} };
    for (int p = 0; p < 3; p++) {
        in.plane[p].data = src[p].mem.get();
        in.plane[p].stride = (ptrdiff_t) src[p].stride;
        in.plane[p].mask = ZIMG_BUFFER_MAX;
        out.plane[p].data = dst[p].mem.get();
        out.plane[p].stride = (ptrdiff_t) dst[p].stride;
        out.plane[p].mask = ZIMG_BUFFER_MAX;
    }
    EXPECT_EQ(zimg_filter_graph_process(graph, &in, &out, tmp.get(), nullptr, nullptr, nullptr,
                                        nullptr),
              ZIMG_ERROR_SUCCESS);
    zimg_filter_graph_free(graph);
}

zimg_image_format zimg_format(zimg_color_family_e family, zimg_matrix_coefficients_e matrix,
                              zimg_pixel_type_e type, unsigned depth, zimg_pixel_range_e range,
                              zimg_transfer_characteristics_e trc = ZIMG_TRANSFER_UNSPECIFIED,
                              zimg_color_primaries_e prim = ZIMG_PRIMARIES_UNSPECIFIED)
{
    zimg_image_format f;
    zimg_image_format_default(&f, ZIMG_API_VERSION);
    f.width = W;
    f.height = H;
    f.pixel_type = type;
    f.color_family = family;
    f.matrix_coefficients = matrix;
    f.transfer_characteristics = trc;
    f.color_primaries = prim;
    f.depth = depth;
    f.pixel_range = range;
    return f;
}

// ---------------------------------------------------------------------------
// How the samples are stored on the GPU

struct Storage {
    const char *format; // texture format
    int sample_depth, color_depth, bit_shift;
    const char *name;
};

const Storage kStore8 = { "rgba8", 8, 8, 0, "8-bit" };
const Storage kStore10Lsb = { "rgba16", 16, 10, 0, "10-bit in 16, low bits" };
const Storage kStore10Msb = { "rgba16", 16, 10, 6, "10-bit in 16, high bits" };

int depth_of(const Storage &s) { return s.color_depth; }

// Texel bytes of a texture holding the codes (y, cb, cr, alpha max) per pixel.
std::vector<uint8_t> pack(const Storage &s, const std::vector<std::array<int, 3>> &codes)
{
    std::vector<uint8_t> out;
    const int bytes = s.sample_depth / 8;
    const int amax = (1 << s.color_depth) - 1;
    out.resize(codes.size() * 4 * bytes);
    for (size_t i = 0; i < codes.size(); i++) {
        const int v[4] = { codes[i][0], codes[i][1], codes[i][2], amax };
        for (int c = 0; c < 4; c++) {
            const uint32_t word = (uint32_t) v[c] << s.bit_shift;
            if (bytes == 1)
                out[i * 4 + c] = (uint8_t) word;
            else {
                const uint16_t half = (uint16_t) word;
                memcpy(&out[(i * 4 + c) * 2], &half, 2);
            }
        }
    }
    return out;
}

// A YCbCr test frame of n-bit codes: luma and chroma ramps over the whole code
// range, hard edges between the range extremes (0, the limited-range limits
// 16/235/240 scaled to n bits, the maximum code) and pseudo-random codes.
std::vector<std::array<int, 3>> ycbcr_frame(int n)
{
    const int max = (1 << n) - 1, k = 1 << (n - 8);
    const int mid = 1 << (n - 1);
    const int levels[] = { 0, 16 * k, 235 * k, 240 * k, max, mid };
    std::vector<std::array<int, 3>> f((size_t) W * H);
    uint32_t seed = 12345;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            std::array<int, 3> &p = f[(size_t) y * W + x];
            const int ramp = (int) std::lround((double) x * max / (W - 1));
            if (y < 8) {
                p = { ramp, mid, mid };
            } else if (y < 16) {
                p = { 180 * k, ramp, max - ramp };
            } else if (y < 24) {
                // edges: every column changes all three components at once
                const int a = (x + y) % 6, b = (x * 5 + y) % 6, c = (x * 3 + 1) % 6;
                p = { levels[a], levels[b], levels[c] };
            } else {
                for (int &v : p) {
                    seed = seed * 1664525u + 1013904223u;
                    v = (int) ((seed >> 8) % (uint32_t) (max + 1));
                }
            }
        }
    }
    return f;
}

// An RGB test frame in [0, 1]: ramps of each channel and of grey, hard edges
// between black, white, the primaries and the secondaries, and random colours.
std::vector<std::array<float, 3>> rgb_frame()
{
    std::vector<std::array<float, 3>> f((size_t) W * H);
    uint32_t seed = 777;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            std::array<float, 3> &p = f[(size_t) y * W + x];
            const float ramp = (float) x / (W - 1);
            if (y < 4) {
                p = { ramp, ramp, ramp };
            } else if (y < 12) {
                p = { 0, 0, 0 };
                p[(y - 4) % 3] = ramp;
                if (y >= 8)
                    p[(y - 3) % 3] = 1.0f - ramp;
            } else if (y < 20) {
                const int corner = (x + 3 * y) % 8; // the eight corners of the RGB cube
                p = { (float) (corner & 1), (float) ((corner >> 1) & 1),
                      (float) ((corner >> 2) & 1) };
            } else {
                for (float &v : p) {
                    seed = seed * 1664525u + 1013904223u;
                    v = (float) ((seed >> 8) & 0xffff) / 65535.0f;
                }
            }
        }
    }
    return f;
}

// ---------------------------------------------------------------------------
// Decoding and encoding against zimg

struct YcbcrCase {
    qv_color_system sys;
    zimg_matrix_coefficients_e matrix;
    qv_color_levels levels;
    const Storage *store;
    double chroma_weight; // largest sum of |chroma coefficients| of an RGB row
    // the systems that are not a plain matrix work on signals of this
    // transfer (zimg needs it to know them); the others leave it alone
    zimg_transfer_characteristics_e trc = ZIMG_TRANSFER_UNSPECIFIED;
    zimg_color_primaries_e prim = ZIMG_PRIMARIES_UNSPECIFIED;
    double bound = 0; // 0: bound_of
};

std::string describe(const YcbcrCase &c)
{
    return "system " + std::to_string(c.sys) +
           (c.levels == QV_COLOR_LEVELS_LIMITED ? " limited, " : " full, ") + c.store->name;
}

// Every YCbCr system that zimg knows, both ranges, three storages.
std::vector<YcbcrCase> ycbcr_cases()
{
    const struct {
        qv_color_system sys;
        zimg_matrix_coefficients_e matrix;
        double chroma_weight; // 2 (1 - Kb) of the blue row; YCgCo: 1 + 1
    } systems[] = {
        { QV_COLOR_SYSTEM_BT_601, ZIMG_MATRIX_BT470_BG, 1.772 },
        { QV_COLOR_SYSTEM_BT_709, ZIMG_MATRIX_BT709, 1.8556 },
        { QV_COLOR_SYSTEM_BT_2020_NC, ZIMG_MATRIX_BT2020_NCL, 1.8814 },
        { QV_COLOR_SYSTEM_YCGCO, ZIMG_MATRIX_YCGCO, 2.0 },
    };
    std::vector<YcbcrCase> out;
    for (const auto &s : systems)
        for (qv_color_levels l : { QV_COLOR_LEVELS_LIMITED, QV_COLOR_LEVELS_FULL })
            for (const Storage *st : { &kStore8, &kStore10Lsb, &kStore10Msb })
                out.push_back({ s.sys, s.matrix, l, st, s.chroma_weight });
    // SMPTE 240M: the library derives its luma weights from the primaries
    // (0.2122, 0.0865) where zimg has the standard's rounded 0.212, 0.087, up
    // to 0.82 of a 10-bit code apart; held to the bound in limited range only,
    // where that is the only difference.
    for (const Storage *st : { &kStore8, &kStore10Lsb, &kStore10Msb })
        out.push_back({ QV_COLOR_SYSTEM_SMPTE_240M, ZIMG_MATRIX_ST240_M, QV_COLOR_LEVELS_LIMITED, st,
                        1.827 });
    // ICtCp of PQ-coded BT.2020 RGB: zimg's PQ is absolute, so its RGB stays
    // coded by the same curve as here (its HLG and BT.2020 curves are display
    // referred and are checked against their formulas instead)
    for (const Storage *st : { &kStore8, &kStore10Lsb, &kStore10Msb }) {
        YcbcrCase c = { QV_COLOR_SYSTEM_BT_2100_PQ, ZIMG_MATRIX_ICTCP, QV_COLOR_LEVELS_LIMITED, st, 0 };
        c.trc = ZIMG_TRANSFER_ST2084;
        c.prim = ZIMG_PRIMARIES_BT2020;
        out.push_back(c);
    }
    return out;
}

qv_color_repr repr_of(const YcbcrCase &c)
{
    qv_color_repr repr = {};
    repr.sys = c.sys;
    repr.levels = c.levels;
    repr.alpha = QV_ALPHA_INDEPENDENT;
    repr.bits = { c.store->sample_depth, c.store->color_depth, c.store->bit_shift };
    return repr;
}

// The bound: one code at 10 bits of full scale in limited range. Full range
// deviates from H.273 (which zimg follows) by design: the chroma midpoint is
// half of the sample's (2^S / (2^S - 1)) / 2 and the chroma scale maps the
// sample's top onto +0.5, so the codes 1 .. 2^n - 1 (not 0.5 .. 2^n - 0.5)
// span -0.5 .. +0.5. Chroma then differs by up to d (evaluated below at the
// extreme codes, where it peaks; about half a code at n bits) and an RGB row
// by its chroma weight times d, so full range is held to half a code at 10
// bits plus that.
double full_range_chroma_deviation(const Storage &s)
{
    const int n = s.color_depth;
    const double cmax = std::ldexp(1.0, n) - 1;
    const double cmid = std::ldexp(1.0, s.sample_depth) / (std::ldexp(1.0, s.sample_depth) - 1) / 2;
    double d = 0;
    for (double code : { 0.0, cmax }) {
        const double ours = (code / cmax - cmid) * 0.5 / (1 - cmid);
        const double h273 = (code - std::ldexp(1.0, n - 1)) / cmax;
        d = std::max(d, std::fabs(ours - h273));
    }
    return d;
}

double bound_of(const YcbcrCase &c)
{
    if (c.bound)
        return c.bound;
    if (c.levels == QV_COLOR_LEVELS_LIMITED)
        return 1.0 / 1023;
    return 0.5 / 1023 + c.chroma_weight * full_range_chroma_deviation(*c.store);
}

class StageColorYcbcr : public StageTest {
protected:
    // The codes, stored as the case says, sampled and decoded on the GPU:
    // RGB per pixel. Checks that the repr now describes full-range RGB.
    std::vector<float> gpu_decode(const YcbcrCase &c, const std::vector<std::array<int, 3>> &codes)
    {
        const std::vector<uint8_t> texels = pack(*c.store, codes);
        qv_tex in = texture(c.store->format, W, H, texels.data());
        qv_tex out = rgba32f(W, H, std::vector<float>((size_t) W * H * 4, -9.0f));
        if (!in || !out)
            return {};
        qv_shader sh = begin();
        qv_sample_src s = {};
        s.tex = in;
        EXPECT_TRUE(qv_shader_sample_nearest(sh, &s));
        qv_color_repr repr = repr_of(c);
        qv_shader_decode_color(sh, &repr, nullptr);
        EXPECT_EQ(repr.sys, QV_COLOR_SYSTEM_RGB);
        EXPECT_EQ(repr.levels, QV_COLOR_LEVELS_FULL);
        EXPECT_TRUE(run(sh, out));
        return read_floats(out);
    }

    // The RGB pixels encoded on the GPU into the case's representation, as
    // n-bit codes (the stored value over the sample's full scale, shifted back).
    std::vector<double> gpu_encode(const YcbcrCase &c, const std::vector<std::array<float, 3>> &rgb)
    {
        std::vector<float> texels;
        for (const auto &p : rgb)
            texels.insert(texels.end(), { p[0], p[1], p[2], 1.0f });
        qv_tex in = rgba32f(W, H, texels);
        qv_tex out = rgba32f(W, H, std::vector<float>((size_t) W * H * 4, -9.0f));
        if (!in || !out)
            return {};
        qv_shader sh = begin();
        qv_sample_src s = {};
        s.tex = in;
        EXPECT_TRUE(qv_shader_sample_nearest(sh, &s));
        const qv_color_repr repr = repr_of(c);
        qv_shader_encode_color(sh, &repr);
        EXPECT_TRUE(run(sh, out));
        const std::vector<float> got = read_floats(out);
        const double to_code = (std::ldexp(1.0, c.store->sample_depth) - 1) /
                               std::ldexp(1.0, c.store->bit_shift);
        std::vector<double> codes;
        for (size_t i = 0; i < got.size(); i++)
            if (i % 4 != 3)
                codes.push_back(got[i] * to_code);
        return codes;
    }
};

TEST_P(StageColorYcbcr, YcbcrToRgbMatchesZimg)
{
    for (const YcbcrCase &c : ycbcr_cases()) {
        // zimg quantises limited-range YCgCo chroma with the luma's 219 steps;
        // the library (and the encode check below, after H.273) uses 224 as
        // for every YCbCr-like system, so zimg's integers are no reference there
        if (c.sys == QV_COLOR_SYSTEM_YCGCO && c.levels == QV_COLOR_LEVELS_LIMITED)
            continue;
        SCOPED_TRACE(describe(c));
        const int n = depth_of(*c.store);
        const auto codes = ycbcr_frame(n);

        // zimg: n-bit integer YCbCr to float RGB with the same matrix and range
        const bool bytes = n == 8;
        Plane src[3], ref[3];
        for (int p = 0; p < 3; p++) {
            src[p] = Plane(bytes ? 1 : 2);
            ref[p] = Plane(4);
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    const int v = codes[(size_t) y * W + x][p];
                    if (bytes)
                        src[p].row<uint8_t>(y)[x] = (uint8_t) v;
                    else
                        src[p].row<uint16_t>(y)[x] = (uint16_t) v;
                }
        }
        const zimg_pixel_range_e range =
            c.levels == QV_COLOR_LEVELS_LIMITED ? ZIMG_RANGE_LIMITED : ZIMG_RANGE_FULL;
        zimg_convert(zimg_format(ZIMG_COLOR_YUV, c.matrix, bytes ? ZIMG_PIXEL_BYTE : ZIMG_PIXEL_WORD,
                                 n, range, c.trc, c.prim),
                     src,
                     zimg_format(ZIMG_COLOR_RGB, ZIMG_MATRIX_RGB, ZIMG_PIXEL_FLOAT, 32,
                                 ZIMG_RANGE_FULL, c.trc, c.prim),
                     ref);

        // GPU: the stored samples, decoded
        const std::vector<float> got = gpu_decode(c, codes);
        ASSERT_EQ(got.size(), (size_t) W * H * 4);

        double worst = 0;
        std::vector<float> g3, r3;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int p = 0; p < 3; p++) {
                    const float want = ref[p].row<float>(y)[x];
                    const float have = got[((size_t) y * W + x) * 4 + p];
                    g3.push_back(have);
                    r3.push_back(want);
                    const double d = std::fabs((double) have - want);
                    if (!(d <= worst))
                        worst = std::isnan(d) ? INFINITY : d;
                    if (!(d <= bound_of(c))) {
                        const auto &cc = codes[(size_t) y * W + x];
                        ADD_FAILURE() << "pixel " << x << "," << y << " codes " << cc[0] << " "
                                      << cc[1] << " " << cc[2] << " channel " << p << ": got "
                                      << have << " want " << want;
                        return;
                    }
                }
        printf("decode %-40s max |diff| %.3g (%.3f codes at 10 bits), PSNR %.1f dB\n",
               describe(c).c_str(), worst, worst * 1023, psnr(g3, r3));
    }
}

// Quantisation of analogue Y'CbCr (Y in 0..1, chroma in -0.5..0.5) to n-bit
// codes: ITU-R BT.601/709/2020 (limited: 219 and 224 steps above 16 and
// around 128, times 2^(n-8)) and ITU-T H.273 full range ((2^n - 1) steps,
// chroma around 2^(n-1)).
double quantise(double v, bool chroma, bool limited, int n)
{
    const double k = std::ldexp(1.0, n - 8);
    if (limited)
        return chroma ? (224 * v + 128) * k : (219 * v + 16) * k;
    const double max = std::ldexp(1.0, n) - 1;
    return chroma ? max * v + std::ldexp(1.0, n - 1) : max * v;
}

TEST_P(StageColorYcbcr, RgbToYcbcrMatchesZimg)
{
    const auto rgb = rgb_frame();
    Plane src[3], yuv[3];
    for (int p = 0; p < 3; p++) {
        src[p] = Plane(4);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                src[p].row<float>(y)[x] = rgb[(size_t) y * W + x][p];
    }
    for (const YcbcrCase &c : ycbcr_cases()) {
        SCOPED_TRACE(describe(c));
        const int n = depth_of(*c.store);
        const bool limited = c.levels == QV_COLOR_LEVELS_LIMITED;

        // zimg: float RGB to float Y'CbCr of the same matrix; quantised above
        for (int p = 0; p < 3; p++)
            yuv[p] = Plane(4);
        zimg_convert(zimg_format(ZIMG_COLOR_RGB, ZIMG_MATRIX_RGB, ZIMG_PIXEL_FLOAT, 32,
                                 ZIMG_RANGE_FULL, c.trc, c.prim),
                     src,
                     zimg_format(ZIMG_COLOR_YUV, c.matrix, ZIMG_PIXEL_FLOAT, 32, ZIMG_RANGE_FULL,
                                 c.trc, c.prim),
                     yuv);

        // GPU: encode into the representation
        const std::vector<double> got = gpu_encode(c, rgb);
        ASSERT_EQ(got.size(), (size_t) W * H * 3);
        const double full = std::ldexp(1.0, n) - 1;
        // one code at 10 bits of full scale; full range adds the chroma
        // deviation described at bound_of, in n-bit codes
        const double bound =
            full / 1023 + (limited ? 0 : full * full_range_chroma_deviation(*c.store));
        double worst = 0;
        std::vector<float> g3, r3;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int p = 0; p < 3; p++) {
                    const double want =
                        quantise(yuv[p].row<float>(y)[x], p > 0, limited, n);
                    const double have = got[((size_t) y * W + x) * 3 + p];
                    g3.push_back((float) (have / full));
                    r3.push_back((float) (want / full));
                    const double d = std::fabs(have - want);
                    if (!(d <= worst))
                        worst = std::isnan(d) ? INFINITY : d;
                    if (!(d <= bound)) {
                        const auto &cc = rgb[(size_t) y * W + x];
                        ADD_FAILURE() << "pixel " << x << "," << y << " rgb " << cc[0] << " "
                                      << cc[1] << " " << cc[2] << " channel " << p << ": got "
                                      << have << " want " << want << " codes";
                        return;
                    }
                }
        printf("encode %-40s max |diff| %.3f codes at %d bits (%.3f at 10), PSNR %.1f dB\n",
               describe(c).c_str(), worst, n, worst * 1023 / full, psnr(g3, r3));
    }
}

// The systems that are not a plain matrix, against their standards written
// out: ITU-R BT.2020 constant luminance (its curve with the 12-bit system's
// constants 1.0993 and 0.0181) and ITU-R BT.2100 ICtCp of PQ and of HLG. The
// RGB they decode to stays coded by the system's own curve; signals outside
// a curve's domain (negative light or negative HLG/PQ code) count as 0 there.
using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

Vec3 mul(const Mat3 &m, const Vec3 &v)
{
    Vec3 out;
    for (int r = 0; r < 3; r++)
        out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
    return out;
}

Mat3 inverse(const Mat3 &m)
{
    Mat3 inv;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) {
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    return inv;
}

Mat3 scaled(Mat3 m, double k)
{
    for (Vec3 &r : m)
        for (double &v : r)
            v *= k;
    return m;
}

// BT.2100: linear BT.2020 RGB to LMS, and L'M'S' to ICtCp for PQ and HLG
const Mat3 kRgbToLms = scaled({ { { 1688, 2146, 262 }, { 683, 2951, 462 }, { 99, 309, 3688 } } },
                              1.0 / 4096);
const Mat3 kIctcpPq = scaled({ { { 2048, 2048, 0 }, { 6610, -13613, 7003 }, { 17933, -17390, -543 } } },
                             1.0 / 4096);
const Mat3 kIctcpHlg = scaled({ { { 2048, 2048, 0 }, { 3625, -7465, 3840 }, { 9500, -9212, -288 } } },
                              1.0 / 4096);

double bt2020_oetf(double e) { return e < 0.0181 ? 4.5 * e : 1.0993 * std::pow(e, 0.45) - 0.0993; }
double bt2020_inverse(double v)
{
    return v < 4.5 * 0.0181 ? v / 4.5 : std::pow((v + 0.0993) / 1.0993, 1 / 0.45);
}
double pq_to_linear(double v) // of 10000 cd/m2
{
    const double p = std::pow(std::max(v, 0.0), 1 / kM2);
    return std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1 / kM1);
}
double linear_to_pq(double y)
{
    const double p = std::pow(std::max(y, 0.0), kM1);
    return std::pow((kC1 + kC2 * p) / (1 + kC3 * p), kM2);
}
double hlg_to_linear(double v) // scene light 0 .. 1
{
    v = std::max(v, 0.0);
    return v <= 0.5 ? v * v / 3 : (std::exp((v - kHc) / kHa) + kHb) / 12;
}
double linear_to_hlg(double e)
{
    e = std::max(e, 0.0);
    return e <= 1.0 / 12 ? std::sqrt(3 * e) : kHa * std::log(12 * e - kHb) + kHc;
}

Vec3 cl_decode(const Vec3 &ycc)
{
    const double y = ycc[0], cb = ycc[1], cr = ycc[2];
    const double b = y + cb * (cb <= 0 ? 1.9404 : 1.5816);
    const double r = y + cr * (cr <= 0 ? 1.7184 : 0.9936);
    const double g = (bt2020_inverse(y) - 0.2627 * bt2020_inverse(r) -
                      0.0593 * bt2020_inverse(b)) / 0.6780;
    return { r, bt2020_oetf(g), b };
}

Vec3 cl_encode(const Vec3 &rgb)
{
    const double y = bt2020_oetf(0.2627 * bt2020_inverse(rgb[0]) + 0.6780 * bt2020_inverse(rgb[1]) +
                                 0.0593 * bt2020_inverse(rgb[2]));
    const double db = rgb[2] - y, dr = rgb[0] - y;
    return { y, db / (db <= 0 ? 1.9404 : 1.5816), dr / (dr <= 0 ? 1.7184 : 0.9936) };
}

template <double (*to_lin)(double), double (*from_lin)(double), const Mat3 *ictcp>
Vec3 ictcp_decode(const Vec3 &itp)
{
    Vec3 lms = mul(inverse(*ictcp), itp);
    for (double &v : lms)
        v = to_lin(v);
    Vec3 rgb = mul(inverse(kRgbToLms), lms);
    for (double &v : rgb)
        v = from_lin(v);
    return rgb;
}

template <double (*to_lin)(double), double (*from_lin)(double), const Mat3 *ictcp>
Vec3 ictcp_encode(const Vec3 &rgb_coded)
{
    Vec3 rgb = rgb_coded;
    for (double &v : rgb)
        v = to_lin(v);
    Vec3 lms = mul(kRgbToLms, rgb);
    for (double &v : lms)
        v = from_lin(v);
    return mul(*ictcp, lms);
}

// Whether the coded components a decoder feeds its curve lie in 0 .. 1, the
// domain of the curve (R', Y' and B' of constant luminance, L'M'S' of ICtCp).
bool cl_in_domain(const Vec3 &ycc)
{
    const double b = ycc[0] + ycc[1] * (ycc[1] <= 0 ? 1.9404 : 1.5816);
    const double r = ycc[0] + ycc[2] * (ycc[2] <= 0 ? 1.7184 : 0.9936);
    return std::min({ ycc[0], r, b }) >= 0 && std::max({ ycc[0], r, b }) <= 1;
}

template <const Mat3 *ictcp> bool ictcp_in_domain(const Vec3 &itp)
{
    const Vec3 lms = mul(inverse(*ictcp), itp);
    return std::min({ lms[0], lms[1], lms[2] }) >= 0 && std::max({ lms[0], lms[1], lms[2] }) <= 1;
}

struct NonlinearSystem {
    qv_color_system sys;
    Vec3 (*decode)(const Vec3 &);
    Vec3 (*encode)(const Vec3 &);
    bool (*in_domain)(const Vec3 &);
};

const NonlinearSystem kNonlinear[] = {
    { QV_COLOR_SYSTEM_BT_2020_C, cl_decode, cl_encode, cl_in_domain },
    { QV_COLOR_SYSTEM_BT_2100_PQ, ictcp_decode<pq_to_linear, linear_to_pq, &kIctcpPq>,
      ictcp_encode<pq_to_linear, linear_to_pq, &kIctcpPq>, ictcp_in_domain<&kIctcpPq> },
    { QV_COLOR_SYSTEM_BT_2100_HLG, ictcp_decode<hlg_to_linear, linear_to_hlg, &kIctcpHlg>,
      ictcp_encode<hlg_to_linear, linear_to_hlg, &kIctcpHlg>, ictcp_in_domain<&kIctcpHlg> },
};

// n-bit limited-range codes back to analogue Y' (0 .. 1) and chroma (+-0.5).
Vec3 dequantise(const std::array<int, 3> &code, int n)
{
    const double k = std::ldexp(1.0, n - 8);
    return { (code[0] / k - 16) / 219, (code[1] / k - 128) / 224, (code[2] / k - 128) / 224 };
}

TEST_P(StageColorYcbcr, NonlinearSystemsMatchTheirStandards)
{
    const auto rgb = rgb_frame();
    for (const NonlinearSystem &sys : kNonlinear) {
        for (const Storage *st : { &kStore8, &kStore10Lsb, &kStore10Msb }) {
            const YcbcrCase c = { sys.sys, ZIMG_MATRIX_UNSPECIFIED, QV_COLOR_LEVELS_LIMITED, st, 0 };
            SCOPED_TRACE(describe(c));
            const int n = depth_of(*st);

            // decoding: one code at 10 bits, relative where the result exceeds 1
            const auto codes = ycbcr_frame(n);
            const std::vector<float> got = gpu_decode(c, codes);
            ASSERT_EQ(got.size(), (size_t) W * H * 4);
            double worst = 0, worst_out = 0;
            for (int i = 0; i < W * H; i++) {
                const Vec3 ycc = dequantise(codes[i], n);
                const Vec3 want = sys.decode(ycc);
                const bool in = sys.in_domain(ycc);
                for (int p = 0; p < 3; p++) {
                    const double d =
                        std::fabs(got[i * 4 + p] - want[p]) / std::max(1.0, std::fabs(want[p]));
                    double &w = in ? worst : worst_out;
                    if (!(d <= w))
                        w = std::isnan(d) ? INFINITY : d;
                    // outside the domain (PQ beyond 10000 cd/m2) the PQ curve's
                    // denominator cancels in single precision: two codes there
                    if (!(d <= (in ? 1.0 : 2.0) / 1023)) {
                        ADD_FAILURE() << "decode: pixel " << i % W << "," << i / W << " codes "
                                      << codes[i][0] << " " << codes[i][1] << " " << codes[i][2]
                                      << " channel " << p << ": got " << got[i * 4 + p]
                                      << " want " << want[p];
                        return;
                    }
                }
            }
            printf("decode %-40s max |diff| %.3g (%.3f codes at 10 bits), out of domain %.3g\n",
                   describe(c).c_str(), worst, worst * 1023, worst_out);

            // encoding: one code at 10 bits
            const std::vector<double> enc = gpu_encode(c, rgb);
            ASSERT_EQ(enc.size(), (size_t) W * H * 3);
            const double full = std::ldexp(1.0, n) - 1;
            worst = 0;
            for (int i = 0; i < W * H; i++) {
                const Vec3 ycc = sys.encode({ rgb[i][0], rgb[i][1], rgb[i][2] });
                for (int p = 0; p < 3; p++) {
                    const double want = quantise(ycc[p], p > 0, true, n);
                    const double d = std::fabs(enc[i * 3 + p] - want);
                    if (!(d <= worst))
                        worst = std::isnan(d) ? INFINITY : d;
                    if (!(d <= full / 1023)) {
                        ADD_FAILURE() << "encode: pixel " << i % W << "," << i / W << " rgb "
                                      << rgb[i][0] << " " << rgb[i][1] << " " << rgb[i][2]
                                      << " channel " << p << ": got " << enc[i * 3 + p]
                                      << " want " << want << " codes";
                        return;
                    }
                }
            }
            printf("encode %-40s max |diff| %.3f codes at %d bits\n", describe(c).c_str(), worst,
                   n);
        }
    }
}

// Alpha and the adjustment's gamma: decoding premultiplied samples divides
// by alpha (a zero alpha leaves the colour), the gamma g of the adjustment
// raises the result to 1/g (g = 0 blackens), and encoding into a
// premultiplied target multiplies by alpha at the end.
TEST_P(StageColorYcbcr, AlphaAndGammaOfTheDecoder)
{
    std::vector<float> px((size_t) W * H * 4);
    for (int i = 0; i < W * H; i++) {
        px[i * 4 + 0] = (float) (i % W) / (W - 1);
        px[i * 4 + 1] = (float) ((i * 7) % W) / (W - 1);
        px[i * 4 + 2] = (float) ((i * 13) % W) / (W - 1);
        px[i * 4 + 3] = (float) (i / W) / (H - 1); // 0 .. 1 down the frame
    }
    const struct {
        qv_alpha_mode alpha;
        float gamma;
    } cases[] = {
        { QV_ALPHA_PREMULTIPLIED, 1.0f },
        { QV_ALPHA_INDEPENDENT, 2.2f },
        { QV_ALPHA_PREMULTIPLIED, 0.5f },
        { QV_ALPHA_INDEPENDENT, 0.0f },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.alpha) + " gamma " + std::to_string(c.gamma));
        qv_tex in = rgba32f(W, H, px);
        qv_tex dec = rgba32f(W, H, std::vector<float>(px.size(), -9.0f));
        qv_tex enc = rgba32f(W, H, std::vector<float>(px.size(), -9.0f));
        ASSERT_TRUE(in && dec && enc);
        qv_color_repr repr = {};
        repr.sys = QV_COLOR_SYSTEM_RGB;
        repr.levels = QV_COLOR_LEVELS_FULL;
        repr.alpha = c.alpha;
        qv_color_adjustment adj = qv_color_adjustment_neutral;
        adj.gamma = c.gamma;

        qv_shader sh = begin();
        qv_sample_src s = {};
        s.tex = in;
        ASSERT_TRUE(qv_shader_sample_nearest(sh, &s));
        qv_color_repr decoded = repr;
        qv_shader_decode_color(sh, &decoded, &adj);
        EXPECT_EQ(decoded.alpha, QV_ALPHA_INDEPENDENT);
        ASSERT_TRUE(run(sh, dec));
        const std::vector<float> got = read_floats(dec);

        sh = begin();
        ASSERT_TRUE(qv_shader_sample_nearest(sh, &s));
        qv_shader_encode_color(sh, &repr);
        ASSERT_TRUE(run(sh, enc));
        const std::vector<float> encoded = read_floats(enc);

        for (int i = 0; i < W * H; i++) {
            const double a = px[i * 4 + 3];
            for (int p = 0; p < 3; p++) {
                double v = px[i * 4 + p];
                if (c.alpha == QV_ALPHA_PREMULTIPLIED && a > 1e-6)
                    v /= a;
                v = c.gamma == 0 ? 0 : std::pow(v, 1.0 / c.gamma);
                ASSERT_NEAR(got[i * 4 + p], v, 1e-5 * std::max(1.0, v)) << "decode, pixel " << i;
                const double e = px[i * 4 + p] * (c.alpha == QV_ALPHA_PREMULTIPLIED ? a : 1.0);
                ASSERT_NEAR(encoded[i * 4 + p], e, 1e-6) << "encode, pixel " << i;
            }
            ASSERT_EQ(got[i * 4 + 3], px[i * 4 + 3]);
            ASSERT_EQ(encoded[i * 4 + 3], px[i * 4 + 3]);
        }
    }
}

QV_GPU_SUITE(StageColorYcbcr);

// ---------------------------------------------------------------------------
// Transfer functions against the published formulas, in the library's unit
// of linear light (1.0 = the 203 cd/m2 reference white; the log curves'
// linear value is scene reflectance, 0.18 for grey).

// Luma weights of RGB primaries (the Y row of SMPTE RP 177's RGB to XYZ).
std::array<double, 3> luma_weights(const double xy[4][2])
{
    auto col = [&](int i) {
        return std::array<double, 3>{ xy[i][0] / xy[i][1], 1.0,
                                      (1 - xy[i][0] - xy[i][1]) / xy[i][1] };
    };
    const auto r = col(0), g = col(1), b = col(2), w = col(3);
    // solve [r g b] * s = w by Cramer's rule; the Y row is then s itself
    auto det = [](const std::array<double, 3> &a, const std::array<double, 3> &b,
                  const std::array<double, 3> &c) {
        return a[0] * (b[1] * c[2] - b[2] * c[1]) - b[0] * (a[1] * c[2] - a[2] * c[1]) +
               c[0] * (a[1] * b[2] - a[2] * b[1]);
    };
    const double d = det(r, g, b);
    return { det(w, g, b) / d, det(r, w, b) / d, det(r, g, w) / d };
}

const double kXy709[4][2] = { { 0.64, 0.33 }, { 0.30, 0.60 }, { 0.15, 0.06 }, { 0.3127, 0.3290 } };
const double kXy2020[4][2] = { { 0.708, 0.292 }, { 0.170, 0.797 }, { 0.131, 0.046 },
                               { 0.3127, 0.3290 } };

// Panasonic V-Log
const double kVb = 0.00873, kVc = 0.241514, kVd = 0.598206;

struct TransferCase {
    qv_color_transfer trc;
    qv_color_primaries prim;
    float min_nits, max_nits; // mastering metadata; 0 = none
    const char *name;
};

// The nominal black and peak (1.0 = 203 cd/m2) the stages work with: the
// metadata when present (a peak only from 50 cd/m2, no black for PQ), else
// the transfer's nominal 0.203 .. 203 cd/m2 for SDR curves, 0 .. 1000 for HLG.
void nominal(const TransferCase &c, double *min, double *max)
{
    *min = c.trc == QV_COLOR_TRANSFER_PQ ? 0 : c.min_nits / 203.0;
    *max = c.max_nits >= 50 ? c.max_nits / 203.0 : 0;
    if (*max != 0 && *min > *max)
        *min = *max = 0;
    const bool hdr = c.trc >= QV_COLOR_TRANSFER_PQ;
    if (*min == 0)
        *min = hdr ? 0 : 0.203 / 203;
    if (*max == 0)
        *max = c.trc == QV_COLOR_TRANSFER_HLG ? 1000 / 203.0 : 1.0;
}

bool black_scaled(qv_color_transfer t)
{
    return t == QV_COLOR_TRANSFER_UNKNOWN || t == QV_COLOR_TRANSFER_SRGB ||
           (t >= QV_COLOR_TRANSFER_GAMMA18 && t <= QV_COLOR_TRANSFER_ST428);
}

double pure_gamma(qv_color_transfer t)
{
    switch (t) {
    case QV_COLOR_TRANSFER_GAMMA18: return 1.8;
    case QV_COLOR_TRANSFER_GAMMA20: return 2.0;
    case QV_COLOR_TRANSFER_UNKNOWN:
    case QV_COLOR_TRANSFER_GAMMA22: return 2.2;
    case QV_COLOR_TRANSFER_GAMMA24: return 2.4;
    case QV_COLOR_TRANSFER_GAMMA26: return 2.6;
    case QV_COLOR_TRANSFER_GAMMA28: return 2.8;
    default: return 0;
    }
}

struct Hlg {
    double gamma, beta, peak;
    std::array<double, 3> luma;
};

// ITU-R BT.2100 HLG display parameters: system gamma 1.2 + 0.42 log10(Lw /
// 1000 cd/m2) (at least 1), black lift beta = sqrt(3 (Lb / Lw)^(1 / gamma)).
Hlg hlg_of(const TransferCase &c)
{
    double min, max;
    nominal(c, &min, &max);
    Hlg h;
    h.peak = max;
    h.gamma = std::max(1.0, 1.2 + 0.42 * std::log10(max * 203 / 1000));
    h.beta = std::sqrt(3 * std::pow(min / max, 1 / h.gamma));
    h.luma = luma_weights(c.prim == QV_COLOR_PRIMARIES_BT_2020 ? kXy2020 : kXy709);
    return h;
}

// Signal to linear light (the EOTF with the OOTF where the curve has one).
std::array<double, 3> eotf(const TransferCase &c, std::array<double, 3> v)
{
    double min, max;
    nominal(c, &min, &max);
    for (double &x : v)
        x = std::max(x, 0.0);
    std::array<double, 3> out;
    if (c.trc == QV_COLOR_TRANSFER_HLG) {
        const Hlg h = hlg_of(c);
        for (int i = 0; i < 3; i++) {
            const double e = std::max(0.0, (1 - h.beta) * v[i] + h.beta);
            out[i] = e <= 0.5 ? e * e / 3 : (std::exp((e - kHc) / kHa) + kHb) / 12;
        }
        const double ys = h.luma[0] * out[0] + h.luma[1] * out[1] + h.luma[2] * out[2];
        const double ootf = h.peak * std::pow(std::max(ys, 0.0), h.gamma - 1);
        for (double &x : out)
            x *= ootf;
        return out;
    }
    for (int i = 0; i < 3; i++) {
        const double x = v[i];
        double l;
        switch (c.trc) {
        case QV_COLOR_TRANSFER_BT_1886: { // ITU-R BT.1886 Annex 1
            const double lw = std::pow(max, 1 / 2.4), lb = std::pow(min, 1 / 2.4);
            const double a = std::pow(lw - lb, 2.4), b = lb / (lw - lb);
            l = a * std::pow(std::max(x + b, 0.0), 2.4);
            break;
        }
        case QV_COLOR_TRANSFER_SRGB: // IEC 61966-2-1
            l = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
            break;
        case QV_COLOR_TRANSFER_PRO_PHOTO: // ROMM RGB, ISO 22028-2: linear below 16 / 512
            l = x < 16.0 / 512 ? x / 16 : std::pow(x, 1.8);
            break;
        case QV_COLOR_TRANSFER_ST428: // SMPTE ST 428-1
            l = 52.37 / 48 * std::pow(x, 2.6);
            break;
        case QV_COLOR_TRANSFER_PQ: { // SMPTE ST 2084, 10000 cd/m2 peak
            const double p = std::pow(x, 1 / kM2);
            l = 10000 / 203.0 * std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1 / kM1);
            break;
        }
        case QV_COLOR_TRANSFER_V_LOG:
            l = x < 0.181 ? (x - 0.125) / 5.6 : std::pow(10, (x - kVd) / kVc) - kVb;
            break;
        case QV_COLOR_TRANSFER_S_LOG1: // y = 0.432699 log10(t + 0.037584) + 0.616596 + 0.03
            l = std::pow(10, (x - 0.616596 - 0.03) / 0.432699) - 0.037584;
            break;
        case QV_COLOR_TRANSFER_S_LOG2: // S-Log1 of 155/219 t above 0, a line below
            l = x >= 0.030001222851889303
                    ? (std::pow(10, (x - 0.616596 - 0.03) / 0.432699) - 0.037584) * 219 / 155
                    : (x - 0.030001222851889303) / 3.53881278538813;
            break;
        default:
            l = std::pow(x, pure_gamma(c.trc));
        }
        out[i] = black_scaled(c.trc) && !(max == 1 && min == 0) ? (max - min) * l + min : l;
    }
    return out;
}

// Linear light to signal: the inverse of eotf.
std::array<double, 3> oetf(const TransferCase &c, std::array<double, 3> l)
{
    double min, max;
    nominal(c, &min, &max);
    for (double &x : l)
        x = std::max(x, 0.0);
    std::array<double, 3> out;
    if (c.trc == QV_COLOR_TRANSFER_HLG) {
        const Hlg h = hlg_of(c);
        const double yd = h.luma[0] * l[0] + h.luma[1] * l[1] + h.luma[2] * l[2];
        for (int i = 0; i < 3; i++) {
            // inverse OOTF: E = (Yd / a)^((1 - gamma) / gamma) Fd / a, E = 0 at black
            const double e = yd > 0 ? std::pow(yd / h.peak, (1 - h.gamma) / h.gamma) * l[i] / h.peak
                                    : 0;
            const double s = e <= 1.0 / 12 ? std::sqrt(3 * e) : kHa * std::log(12 * e - kHb) + kHc;
            out[i] = (s - h.beta) / (1 - h.beta);
        }
        return out;
    }
    for (int i = 0; i < 3; i++) {
        double x = l[i];
        if (black_scaled(c.trc) && !(max == 1 && min == 0))
            x = std::max((x - min) / (max - min), 0.0);
        double v;
        switch (c.trc) {
        case QV_COLOR_TRANSFER_BT_1886: {
            const double lw = std::pow(max, 1 / 2.4), lb = std::pow(min, 1 / 2.4);
            const double a = std::pow(lw - lb, 2.4), b = lb / (lw - lb);
            v = std::pow(x / a, 1 / 2.4) - b;
            break;
        }
        case QV_COLOR_TRANSFER_SRGB:
            v = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
            break;
        case QV_COLOR_TRANSFER_PRO_PHOTO:
            v = x < 1.0 / 512 ? 16 * x : std::pow(x, 1 / 1.8);
            break;
        case QV_COLOR_TRANSFER_ST428:
            v = std::pow(48 * x / 52.37, 1 / 2.6);
            break;
        case QV_COLOR_TRANSFER_PQ: {
            const double y = std::pow(x * 203 / 10000, kM1);
            v = std::pow((kC1 + kC2 * y) / (1 + kC3 * y), kM2);
            break;
        }
        case QV_COLOR_TRANSFER_V_LOG:
            v = x < 0.01 ? 5.6 * x + 0.125 : kVc * std::log10(x + kVb) + kVd;
            break;
        case QV_COLOR_TRANSFER_S_LOG1:
            v = 0.432699 * std::log10(x + 0.037584) + 0.616596 + 0.03;
            break;
        case QV_COLOR_TRANSFER_S_LOG2:
            v = 0.432699 * std::log10(155 * x / 219 + 0.037584) + 0.616596 + 0.03;
            break;
        default:
            v = std::pow(x, 1 / pure_gamma(c.trc));
        }
        out[i] = v;
    }
    return out;
}

const TransferCase kTransferCases[] = {
    { QV_COLOR_TRANSFER_UNKNOWN, QV_COLOR_PRIMARIES_BT_709, 0, 0, "unknown (gamma 2.2)" },
    { QV_COLOR_TRANSFER_BT_1886, QV_COLOR_PRIMARIES_BT_709, 0, 0, "BT.1886" },
    { QV_COLOR_TRANSFER_BT_1886, QV_COLOR_PRIMARIES_BT_709, 0.1f, 300, "BT.1886 0.1-300 nits" },
    { QV_COLOR_TRANSFER_SRGB, QV_COLOR_PRIMARIES_BT_709, 0, 0, "sRGB" },
    { QV_COLOR_TRANSFER_SRGB, QV_COLOR_PRIMARIES_BT_709, 0.5f, 400, "sRGB 0.5-400 nits" },
    { QV_COLOR_TRANSFER_GAMMA18, QV_COLOR_PRIMARIES_BT_709, 0, 0, "gamma 1.8" },
    { QV_COLOR_TRANSFER_GAMMA20, QV_COLOR_PRIMARIES_BT_709, 0, 0, "gamma 2.0" },
    { QV_COLOR_TRANSFER_GAMMA22, QV_COLOR_PRIMARIES_BT_709, 0, 0, "gamma 2.2" },
    { QV_COLOR_TRANSFER_GAMMA24, QV_COLOR_PRIMARIES_BT_709, 0, 0, "gamma 2.4" },
    { QV_COLOR_TRANSFER_GAMMA26, QV_COLOR_PRIMARIES_BT_709, 0, 0, "gamma 2.6" },
    { QV_COLOR_TRANSFER_GAMMA28, QV_COLOR_PRIMARIES_BT_709, 0, 0, "gamma 2.8" },
    { QV_COLOR_TRANSFER_PRO_PHOTO, QV_COLOR_PRIMARIES_PRO_PHOTO, 0, 0, "ProPhoto" },
    { QV_COLOR_TRANSFER_ST428, QV_COLOR_PRIMARIES_BT_709, 0, 0, "ST 428" },
    { QV_COLOR_TRANSFER_PQ, QV_COLOR_PRIMARIES_BT_2020, 0, 0, "PQ" },
    { QV_COLOR_TRANSFER_PQ, QV_COLOR_PRIMARIES_BT_2020, 0.005f, 1000, "PQ with 1000-nit metadata" },
    { QV_COLOR_TRANSFER_HLG, QV_COLOR_PRIMARIES_BT_2020, 0, 0, "HLG 1000 nits" },
    { QV_COLOR_TRANSFER_HLG, QV_COLOR_PRIMARIES_BT_2020, 0.05f, 2000, "HLG 0.05-2000 nits" },
    { QV_COLOR_TRANSFER_HLG, QV_COLOR_PRIMARIES_BT_709, 0, 600, "HLG 600 nits, BT.709" },
    { QV_COLOR_TRANSFER_HLG, QV_COLOR_PRIMARIES_BT_2020, 0, 300, "HLG 300 nits (gamma 1)" },
    { QV_COLOR_TRANSFER_V_LOG, QV_COLOR_PRIMARIES_V_GAMUT, 0, 0, "V-Log" },
    { QV_COLOR_TRANSFER_S_LOG1, QV_COLOR_PRIMARIES_S_GAMUT, 0, 0, "S-Log1" },
    { QV_COLOR_TRANSFER_S_LOG2, QV_COLOR_PRIMARIES_S_GAMUT, 0, 0, "S-Log2" },
};

qv_color_space space_of(const TransferCase &c)
{
    qv_color_space csp = {};
    csp.primaries = c.prim;
    csp.transfer = c.trc;
    csp.hdr.min_luma = c.min_nits;
    csp.hdr.max_luma = c.max_nits;
    return csp;
}

constexpr int TW = 64, TH = 4;

// Pixels of a ramp over lo..hi (and three steps below lo), each channel its
// own permutation of it, the first pixel black and a grey row so that the HLG
// OOTF sees both neutral and saturated colours.
std::vector<float> ramp_pixels(double lo, double hi)
{
    const int n = TW * TH;
    auto at = [&](int i) {
        if (i < 4)
            return (float) (lo - 0.05 * i * (hi - lo)); // lo, then below it
        return (float) (lo + (hi - lo) * (i - 4) / (n - 5));
    };
    std::vector<float> px((size_t) n * 4);
    for (int i = 0; i < n; i++) {
        const bool grey = i >= TW && i < 2 * TW;
        px[i * 4 + 0] = at(i);
        px[i * 4 + 1] = at(grey ? i : (i * 7) % n);
        px[i * 4 + 2] = at(grey ? i : (i * 13) % n);
        px[i * 4 + 3] = 1.0f;
    }
    px[0] = px[1] = px[2] = (float) lo; // black
    return px;
}

class StageColorTransfer : public StageTest {
protected:
    // Runs `stage` on the pixels and checks every channel against `ref`
    // within 1e-4, relative above 1; returns the largest relative error.
    double check(const TransferCase &c, bool linearize, const std::vector<float> &px)
    {
        qv_tex in = rgba32f(TW, TH, px);
        qv_tex out = rgba32f(TW, TH, std::vector<float>(px.size(), -9.0f));
        if (!in || !out) {
            ADD_FAILURE() << "textures";
            return INFINITY;
        }
        qv_shader sh = begin();
        qv_sample_src s = {};
        s.tex = in;
        EXPECT_TRUE(qv_shader_sample_nearest(sh, &s));
        const qv_color_space csp = space_of(c);
        if (linearize)
            qv_shader_linearize(sh, &csp);
        else
            qv_shader_delinearize(sh, &csp);
        if (!run(sh, out)) {
            ADD_FAILURE() << "dispatch";
            return INFINITY;
        }
        const std::vector<float> got = read_floats(out);
        double worst = 0;
        for (int i = 0; i < TW * TH; i++) {
            const std::array<double, 3> v = { px[i * 4], px[i * 4 + 1], px[i * 4 + 2] };
            const auto want = linearize ? eotf(c, v) : oetf(c, v);
            for (int ch = 0; ch < 3; ch++) {
                const double have = got[i * 4 + ch];
                const double err = std::fabs(have - want[ch]) / std::max(1.0, std::fabs(want[ch]));
                if (!(err <= worst))
                    worst = std::isnan(err) ? INFINITY : err;
                if (!(err <= 1e-4)) {
                    ADD_FAILURE() << (linearize ? "linearize " : "delinearize ") << c.name
                                  << ": pixel " << i << " in (" << v[0] << ", " << v[1] << ", "
                                  << v[2] << ") channel " << ch << " got " << have << " want "
                                  << want[ch];
                    return worst;
                }
            }
            EXPECT_EQ(got[i * 4 + 3], 1.0f) << "alpha";
        }
        return worst;
    }
};

TEST_P(StageColorTransfer, LinearizeMatchesThePublishedCurves)
{
    for (const TransferCase &c : kTransferCases) {
        SCOPED_TRACE(c.name);
        const double worst = check(c, true, ramp_pixels(0, 1));
        printf("linearize   %-28s max error %.2e\n", c.name, worst);
    }
}

TEST_P(StageColorTransfer, DelinearizeMatchesThePublishedCurves)
{
    for (const TransferCase &c : kTransferCases) {
        SCOPED_TRACE(c.name);
        // linear light from black to the curve's peak (signal 1.0)
        const double peak = eotf(c, { 1.0, 1.0, 1.0 })[0];
        const double worst = check(c, false, ramp_pixels(0, peak));
        printf("delinearize %-28s max error %.2e (peak %.4g)\n", c.name, worst, peak);
    }
}

QV_GPU_SUITE(StageColorTransfer);

} // namespace
