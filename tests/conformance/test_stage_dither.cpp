// Dithering and error diffusion on the GPU, read back from low-depth targets
// and compared level by level with CPU references written from the methods'
// definitions:
// - threshold dithering: level = floor(value * scale + threshold) with scale
//   = 2^depth - 1 and the threshold of the matrix at (x, y) modulo its side
//   (the matrices come from the public generators), optionally rotated or
//   mirrored by the frame's orientation;
// - at 1 to 4 bits with a gamma transfer, the choice between the two
//   neighbouring levels made in linear light;
// - white noise, whose thresholds are random: only its statistics;
// - error diffusion with every kernel: quantisation in raster order, each
//   pixel passing (value - level) * weight / divisor of its error to its
//   neighbours, carried in 1/254 of a level, each contribution rounded and
//   the sum at a pixel kept in a signed 8-bit field.
// Inputs are chosen away from the rounding boundaries that single-precision
// evaluation on the GPU leaves open, so every level must match exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vorerovez/dither.h>
#include <vorerovez/shaders.h>
#include <vorerovez/shaders/dithering.h>
#include <vorerovez/shaders/sampling.h>

#include "conformance/stage_fixture.h"

namespace {

struct Rng {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t) (s >> 33);
    }
    double unit() { return next() / 2147483648.0; } // [0, 1)
    int range(int lo, int hi) { return lo + (int) (next() % (uint32_t) (hi - lo + 1)); }
};

// The target's texels as levels of `scale`: every stored code must be exactly
// one of the scale + 1 levels (-1 marks a code between levels).
std::vector<int> levels_of(const std::vector<uint8_t> &bytes, int n, const std::string &fmt,
                           long long scale)
{
    std::vector<int> out(n, -1);
    const auto from_code = [&](int i, long long code, long long max) {
        if (code * scale % max == 0)
            out[i] = (int) (code * scale / max);
    };
    if (fmt == "rgba8") {
        for (int i = 0; i < n; i++)
            from_code(i, bytes[i], 255);
    } else if (fmt == "argb4") {
        // 16-bit texels: blue in bits 12-15, green 8-11, red 4-7, alpha 0-3.
        static const int shift[4] = { 4, 8, 12, 0 };
        for (int p = 0; p < n / 4; p++) {
            uint16_t v;
            memcpy(&v, &bytes[(size_t) p * 2], 2);
            for (int c = 0; c < 4; c++)
                from_code(p * 4 + c, (v >> shift[c]) & 0xF, 15);
        }
    } else if (fmt == "a1rgb5") {
        // 16-bit texels: blue in bits 11-15, green 6-10, red 1-5, alpha 0.
        static const int shift[4] = { 1, 6, 11, 0 };
        for (int p = 0; p < n / 4; p++) {
            uint16_t v;
            memcpy(&v, &bytes[(size_t) p * 2], 2);
            for (int c = 0; c < 3; c++)
                from_code(p * 4 + c, (v >> shift[c]) & 0x1F, 31);
            from_code(p * 4 + 3, v & 1, 1);
        }
    } else {
        for (int i = 0; i < n; i++) {
            float f;
            memcpy(&f, &bytes[(size_t) i * 4], 4);
            const double l = std::round((double) f * scale);
            if (std::fabs((double) f - l / scale) < 1e-6)
                out[i] = (int) l;
        }
    }
    return out;
}

// A threshold matrix of side `side` from the library's public generators,
// row-major.
std::vector<float> matrix_of(qv_dither_method method, int side)
{
    std::vector<float> m((size_t) side * side, -1.0f);
    const bool ok = method == QV_DITHER_BLUE_NOISE ? qv_generate_blue_noise(m.data(), side)
                                                   : qv_generate_bayer_matrix(m.data(), side);
    EXPECT_TRUE(ok);
    return m;
}

// Where a pixel centre lands in the matrix after the orientation of frame
// `index` with temporal dithering: the position (x + 0.5, y + 0.5) / side,
// turned by a = (index mod 8) * 90 degrees (and mirrored, by negating the
// second column of the rotation, for the last four frames of the eight),
// then wrapped into [0, 1).
void oriented_cell(int x, int y, int side, int index, bool temporal, int *mx, int *my)
{
    double px = (x % side + 0.5) / side, py = (y % side + 0.5) / side;
    if (temporal) {
        const int p = index % 8;
        const double a = p * 3.14159265358979323846 / 2;
        const double o = p < 4 ? 1 : -1;
        const double c = std::cos(a), s = std::sin(a);
        // Column-major mat2 {c, -s, o*s, o*c} times the position.
        const double rx = c * px + o * s * py;
        const double ry = -s * px + o * c * py;
        px = rx + 1 - std::floor(rx + 1);
        py = ry + 1 - std::floor(ry + 1);
    }
    *mx = (int) std::floor(px * side);
    *my = (int) std::floor(py * side);
}

// What single precision may get wrong in a product and a sum of size `mag`
// (twice the sum of their half-ulps): inputs closer than this to a rounding
// boundary are redrawn.
double boundary_margin(double mag)
{
    return std::ldexp(1.0, -22) * std::max(mag, 1.0);
}

// The level of every component: floor(value * scale + threshold), from the
// matrix at the pixel's (oriented) cell.
std::vector<int> threshold_reference(const std::vector<float> &in, int w, int h,
                                     const std::vector<float> &m, int side, long long scale,
                                     int index, bool temporal)
{
    std::vector<int> out(in.size());
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            int mx, my;
            oriented_cell(x, y, side, index, temporal, &mx, &my);
            const double bias = m[(size_t) my * side + mx];
            for (int c = 0; c < 4; c++) {
                const size_t i = ((size_t) y * w + x) * 4 + c;
                out[i] = (int) std::floor((double) in[i] * scale + bias);
            }
        }
    }
    return out;
}

class DitherStage : public StageTest {
protected:
    // The target's texels as levels of `scale`.
    std::vector<int> read_levels(qv_tex tex, const std::string &fmt, long long scale)
    {
        return levels_of(read_bytes(tex), tex->params.w * tex->params.h * 4, fmt, scale);
    }

    // Samples `in` into `target` through the dithering stage.
    bool dither(qv_tex in, qv_tex target, int depth, qv_shader_obj *state,
                const qv_dither_params *params)
    {
        qv_shader sh = begin();
        qv_sample_src s = {};
        s.tex = in;
        if (!qv_shader_sample_nearest(sh, &s)) {
            qv_dispatch_abort(dp, &sh);
            return false;
        }
        qv_shader_dither(sh, depth, state, params);
        return run(sh, target);
    }

    bool diffuse(qv_tex in, qv_tex out, int depth, const qv_error_diffusion_kernel *k)
    {
        qv_shader sh = begin();
        qv_error_diffusion_params ep = {};
        ep.input_tex = in;
        ep.output_tex = out;
        ep.new_depth = depth;
        ep.kernel = k;
        if (!qv_shader_error_diffusion(sh, &ep)) {
            qv_dispatch_abort(dp, &sh);
            return false;
        }
        qv_dispatch_compute_params cp = {};
        cp.shader = &sh;
        cp.dispatch_size[0] = cp.dispatch_size[1] = cp.dispatch_size[2] = 1;
        return qv_dispatch_compute(dp, &cp);
    }

    // A renderable, readable target of the named format, or NULL when this
    // GPU cannot render to it or read it back.
    qv_tex target(const std::string &fmt, int w, int h)
    {
        qv_fmt f = qv_find_named_fmt(gpu, fmt.c_str());
        if (!f || !(f->caps & QV_FMT_CAP_RENDERABLE) || !(f->caps & QV_FMT_CAP_HOST_READABLE))
            return nullptr;
        return texture(fmt.c_str(), w, h);
    }

    // The named target, or, when this GPU cannot render to that format and
    // read it back (the packed low-depth formats are not everywhere), one
    // that holds every level of `scale` exactly: rgba8 when the levels fall
    // on its codes, else rgba32f. `fmt` becomes the format used.
    qv_tex level_target(std::string &fmt, int w, int h, long long scale)
    {
        if (qv_tex t = target(fmt, w, h))
            return t;
        fmt = 255 % scale == 0 ? "rgba8" : "rgba32f";
        return target(fmt, w, h);
    }

    // Compares the dithered target with threshold_reference; every component
    // must hold exactly the reference level (clamped to the top level, as
    // the target clamps).
    void expect_thresholds(const std::vector<float> &in, qv_tex dst, const std::string &fmt,
                           const std::vector<float> &m, int side, long long scale,
                           int index = 0, bool temporal = false)
    {
        const int w = dst->params.w, h = dst->params.h;
        const std::vector<int> want =
            threshold_reference(in, w, h, m, side, scale, index, temporal);
        const std::vector<int> got = read_levels(dst, fmt, scale);
        int wrong = 0;
        for (size_t i = 0; i < got.size(); i++) {
            const int wv = (int) std::min<long long>(want[i], scale);
            if (got[i] != wv && wrong++ < 8)
                ADD_FAILURE() << "(" << i / 4 % w << "," << i / 4 / w << ") c" << i % 4
                              << " in " << in[i] << " got " << got[i] << " want " << wv;
        }
        EXPECT_EQ(wrong, 0);
    }
};

// ---------------------------------------------------------------------------
// Threshold matrices

struct MatrixCase {
    const char *what;
    qv_dither_method method;
    int lut_size;      // log2 of the side; 0 = 64
    bool with_state;   // without a state object the LUT methods use the fixed pattern
    int depth;
    qv_color_transfer transfer; // plain quantisation above 4 bits whatever it is
    const char *format;
    int w, h;
};

// Random values in [0, 1] (both ends included now and then), redrawn where
// value * scale + any threshold of the matrix comes closer to an integer than
// single precision can resolve. Empty when the depth and the matrix leave no
// such values.
std::vector<float> threshold_input(int w, int h, long long scale, int cells, uint64_t seed)
{
    Rng rng{ seed };
    std::vector<float> in((size_t) w * h * 4);
    for (float &v : in) {
        const int pick = rng.range(0, 40);
        if (pick <= 1) {
            v = (float) pick;
            continue;
        }
        for (int tries = 0;; tries++) {
            if (tries == 100)
                return {};
            v = (float) rng.unit();
            // Thresholds are k / cells; the distance of v * scale from the
            // nearest k / cells decides.
            const double t = (double) v * scale * cells;
            const double d = std::fabs(t - std::round(t)) / cells;
            if (d > boundary_margin((double) scale + 1))
                break;
        }
    }
    return in;
}

const MatrixCase matrix_cases[] = {
    { "bayer 64 to 8 bits", QV_DITHER_ORDERED_LUT, 0, true, 8, QV_COLOR_TRANSFER_UNKNOWN,
      "rgba8", 80, 72 },
    { "bayer 8 to 4 bits in a 4-bit target", QV_DITHER_ORDERED_LUT, 3, true, 4,
      QV_COLOR_TRANSFER_UNKNOWN, "argb4", 37, 29 },
    { "bayer 256 to 2 bits", QV_DITHER_ORDERED_LUT, 8, true, 2, QV_COLOR_TRANSFER_UNKNOWN,
      "rgba8", 256, 160 },
    { "bayer 2 to 1 bit", QV_DITHER_ORDERED_LUT, 1, true, 1, QV_COLOR_TRANSFER_UNKNOWN,
      "rgba8", 9, 7 },
    { "blue noise 64 to 8 bits", QV_DITHER_BLUE_NOISE, 6, true, 8, QV_COLOR_TRANSFER_UNKNOWN,
      "rgba8", 96, 80 },
    { "blue noise 16 to 4 bits", QV_DITHER_BLUE_NOISE, 4, true, 4, QV_COLOR_TRANSFER_UNKNOWN,
      "rgba8", 48, 40 },
    { "blue noise 32, 5 bits with sRGB stays plain", QV_DITHER_BLUE_NOISE, 5, true, 5,
      QV_COLOR_TRANSFER_SRGB, "a1rgb5", 64, 64 },
    { "fixed 16x16 ordered pattern to 8 bits", QV_DITHER_ORDERED_FIXED, 6, true, 8,
      QV_COLOR_TRANSFER_UNKNOWN, "rgba8", 70, 50 },
    { "fixed pattern at 6 bits in a float target", QV_DITHER_ORDERED_FIXED, 0, false, 6,
      QV_COLOR_TRANSFER_UNKNOWN, "rgba32f", 40, 36 },
    { "blue noise without state falls back to the fixed pattern", QV_DITHER_BLUE_NOISE, 6,
      false, 8, QV_COLOR_TRANSFER_UNKNOWN, "rgba8", 33, 20 },
};

TEST_P(DitherStage, MatrixDitherMatchesThresholdFormula)
{
    for (const MatrixCase &mc : matrix_cases) {
        SCOPED_TRACE(mc.what);
        const bool lut = mc.with_state && mc.method != QV_DITHER_ORDERED_FIXED;
        const int side = lut ? (mc.lut_size ? 1 << mc.lut_size : 64) : 16;
        // The fixed pattern is the 16 x 16 ordered matrix.
        const std::vector<float> m =
            matrix_of(lut ? mc.method : QV_DITHER_ORDERED_LUT, side);
        const long long scale = (1ll << mc.depth) - 1;

        std::vector<float> in = threshold_input(mc.w, mc.h, scale, side * side,
                                                0x5eed0000u + (uint64_t) mc.depth * 977 + side);
        ASSERT_FALSE(in.empty()) << "no input resolves every threshold";
        // A one-bit alpha holds only 0 and 1, which dither to themselves.
        if (std::string(mc.format) == "a1rgb5") {
            for (size_t i = 3; i < in.size(); i += 4)
                in[i] = in[i] < 0.5f ? 0.0f : 1.0f;
        }
        qv_tex src = rgba32f(mc.w, mc.h, in);
        std::string fmt = mc.format;
        qv_tex dst = level_target(fmt, mc.w, mc.h, scale);
        ASSERT_TRUE(src);
        ASSERT_TRUE(dst) << "no renderable " << mc.format;

        qv_shader_obj state = nullptr;
        qv_dither_params p = qv_dither_default_params;
        p.method = mc.method;
        p.lut_size = mc.lut_size;
        p.transfer = mc.transfer;
        ASSERT_TRUE(dither(src, dst, mc.depth, mc.with_state ? &state : nullptr, &p));
        qv_shader_obj_destroy(&state);
        expect_thresholds(in, dst, fmt, m, side, scale);
    }
}

// Eight frames of temporal dithering: the pattern of frame i is the matrix
// turned by i * 90 degrees, mirrored for frames 4 to 7, and frame 8 repeats
// frame 0. A 16 x 16 blue-noise matrix has no symmetry that would hide a
// wrong orientation; the fixed ordered pattern turns the same way.
TEST_P(DitherStage, TemporalDitherCyclesThroughOrientations)
{
    const int w = 40, h = 24, side = 16, depth = 4;
    const long long scale = 15;
    const std::vector<float> in = threshold_input(w, h, scale, side * side, 77);
    ASSERT_FALSE(in.empty());
    qv_tex src = rgba32f(w, h, in);
    qv_tex dst = target("rgba8", w, h);
    ASSERT_TRUE(src && dst);

    // The frame index of the dispatcher's shaders: 0 for a new dispatcher,
    // one more after each reset.
    int index = 0;
    for (qv_dither_method method : { QV_DITHER_BLUE_NOISE, QV_DITHER_ORDERED_FIXED }) {
        SCOPED_TRACE(method == QV_DITHER_BLUE_NOISE ? "blue noise" : "fixed pattern");
        const std::vector<float> m =
            matrix_of(method == QV_DITHER_BLUE_NOISE ? method : QV_DITHER_ORDERED_LUT, side);
        qv_shader_obj state = nullptr;
        qv_dither_params p = qv_dither_default_params;
        p.method = method;
        p.lut_size = 4;
        p.temporal = true;
        std::vector<int> first;
        for (int frame = 0; frame <= 8; frame++) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            ASSERT_TRUE(dither(src, dst, depth, &state, &p));
            expect_thresholds(in, dst, "rgba8", m, side, scale, index, true);
            const std::vector<int> got = read_levels(dst, "rgba8", scale);
            if (frame == 0)
                first = got;
            else if (frame < 8)
                EXPECT_NE(got, first) << "orientation did not change";
            else
                EXPECT_EQ(got, first);
            qv_dispatch_reset_frame(dp);
            index++;
        }
        qv_shader_obj_destroy(&state);
    }
}

// One state object kept across calls: the matrix follows the method and the
// side asked for, switching back and forth.
TEST_P(DitherStage, DitherStateFollowsMethodAndSide)
{
    const int w = 48, h = 40, depth = 4;
    const long long scale = 15;
    const std::vector<float> in = threshold_input(w, h, scale, 64 * 64, 99);
    ASSERT_FALSE(in.empty());
    qv_tex src = rgba32f(w, h, in);
    qv_tex dst = target("rgba8", w, h);
    ASSERT_TRUE(src && dst);
    const struct {
        qv_dither_method method;
        int lut_size;
    } steps[] = {
        { QV_DITHER_ORDERED_LUT, 4 }, { QV_DITHER_BLUE_NOISE, 4 }, { QV_DITHER_ORDERED_LUT, 4 },
        { QV_DITHER_ORDERED_LUT, 3 }, { QV_DITHER_BLUE_NOISE, 5 }, { QV_DITHER_BLUE_NOISE, 5 },
    };
    qv_shader_obj state = nullptr;
    for (const auto &st : steps) {
        const int side = 1 << st.lut_size;
        SCOPED_TRACE(std::string(st.method == QV_DITHER_BLUE_NOISE ? "blue noise " : "bayer ") +
                     std::to_string(side));
        qv_dither_params p = qv_dither_default_params;
        p.method = st.method;
        p.lut_size = st.lut_size;
        ASSERT_TRUE(dither(src, dst, depth, &state, &p));
        expect_thresholds(in, dst, "rgba8", matrix_of(st.method, side), side, scale);
    }
    qv_shader_obj_destroy(&state);
}

// ---------------------------------------------------------------------------
// Low depths in linear light

// At 1 to 4 bits with a gamma transfer the pixel takes the upper of its two
// neighbouring levels when the threshold is below its position between them
// in linear light: offset = (v^g - lo^g) / (hi^g - lo^g), with lo and hi the
// levels below and above v (0 and 1 at one bit), compared with the matrix.
struct GammaCase {
    qv_color_transfer transfer;
    double gamma;
    int depth;
    const char *format;
};

TEST_P(DitherStage, LowDepthChoosesLevelsInLinearLight)
{
    const GammaCase cases[] = {
        { QV_COLOR_TRANSFER_SRGB, 2.2, 1, "rgba8" },
        { QV_COLOR_TRANSFER_BT_1886, 2.2, 2, "rgba8" },
        { QV_COLOR_TRANSFER_GAMMA18, 1.8, 3, "rgba32f" },
        { QV_COLOR_TRANSFER_PQ, 2.0, 2, "rgba8" },
        { QV_COLOR_TRANSFER_GAMMA28, 2.8, 4, "argb4" },
        { QV_COLOR_TRANSFER_GAMMA24, 2.4, 1, "rgba8" },
        { QV_COLOR_TRANSFER_ST428, 2.6, 3, "rgba32f" },
    };
    const int w = 64, h = 48, side = 8;
    const std::vector<float> m = matrix_of(QV_DITHER_ORDERED_LUT, side);
    for (const GammaCase &gc : cases) {
        SCOPED_TRACE("depth " + std::to_string(gc.depth) + " gamma " + std::to_string(gc.gamma));
        const long long scale = (1ll << gc.depth) - 1;
        Rng rng{ 1000u + (uint64_t) gc.depth * 31 + (uint64_t) (gc.gamma * 10) };
        std::vector<float> in((size_t) w * h * 4);
        std::vector<int> want(in.size());
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                const double bias = m[(size_t) (y % side) * side + x % side];
                for (int c = 0; c < 4; c++) {
                    const size_t i = ((size_t) y * w + x) * 4 + c;
                    for (;;) {
                        const double v = (double) (float) rng.unit();
                        double lo = 0, hi = 1;
                        if (gc.depth > 1) {
                            lo = std::floor(v * scale) / scale;
                            hi = std::ceil(v * scale) / scale;
                            // On a level itself both neighbours are that level.
                            if (std::fabs(v * scale - std::round(v * scale)) < 1e-3)
                                continue;
                        }
                        const double lin = std::pow(v, gc.gamma);
                        const double lo_l = std::pow(lo, gc.gamma), hi_l = std::pow(hi, gc.gamma);
                        const double off = (lin - lo_l) / std::max(hi_l - lo_l, 1e-6);
                        // pow on the GPU is good to a few units in 1e-6.
                        if (std::fabs(off - bias) < 2e-4)
                            continue;
                        in[i] = (float) v;
                        want[i] = (int) std::llround((off > bias ? hi : lo) * scale);
                        break;
                    }
                }
            }
        }
        qv_tex src = rgba32f(w, h, in);
        std::string fmt = gc.format;
        qv_tex dst = level_target(fmt, w, h, scale);
        ASSERT_TRUE(src && dst);
        qv_shader_obj state = nullptr;
        qv_dither_params p = qv_dither_default_params;
        p.method = QV_DITHER_ORDERED_LUT;
        p.lut_size = 3;
        p.transfer = gc.transfer;
        ASSERT_TRUE(dither(src, dst, gc.depth, &state, &p));
        qv_shader_obj_destroy(&state);
        const std::vector<int> got = read_levels(dst, fmt, scale);
        int wrong = 0;
        for (size_t i = 0; i < got.size(); i++) {
            if (got[i] != want[i] && wrong++ < 6)
                ADD_FAILURE() << "pixel " << i / 4 << " c" << i % 4 << " in " << in[i] << " got "
                              << got[i] << " want " << want[i];
        }
        EXPECT_EQ(wrong, 0);
    }
}

// ---------------------------------------------------------------------------
// White noise

// Flat patches, one fraction of a level per component: every output is one
// of the two neighbouring levels, the mean error is zero within the
// statistics of the patch (the upper level is taken with the probability of
// the fraction), neighbouring pixels decide independently, and the noise is
// drawn anew every frame with `temporal` and kept without it.
TEST_P(DitherStage, WhiteNoiseIsUnbiasedWithinOneLevel)
{
    const int w = 128, h = 128;
    const int depths[] = { 8, 2 };
    const double fractions[4] = { 0.1, 0.37, 0.5, 0.83 };
    for (int depth : depths) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const long long scale = (1ll << depth) - 1;
        const int base = (int) scale / 3;
        std::vector<float> in((size_t) w * h * 4);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = (float) ((base + fractions[i % 4]) / scale);
        qv_tex src = rgba32f(w, h, in);
        qv_tex dst = target("rgba8", w, h);
        ASSERT_TRUE(src && dst);
        qv_dither_params p = qv_dither_default_params;
        p.method = QV_DITHER_WHITE_NOISE;

        // Two frames with temporal noise, then two without.
        std::vector<int> frames[4];
        for (int frame = 0; frame < 4; frame++) {
            p.temporal = frame < 2;
            ASSERT_TRUE(dither(src, dst, depth, nullptr, &p));
            frames[frame] = read_levels(dst, "rgba8", scale);
            qv_dispatch_reset_frame(dp);
        }
        EXPECT_EQ(frames[2], frames[3]) << "noise without temporal changed between frames";

        for (int c = 0; c < 4; c++) {
            SCOPED_TRACE("fraction " + std::to_string(fractions[c]));
            const double f = (double) in[c] * scale - base; // the exact float input
            double sum = 0;
            long long up = 0, n = 0, changed = 0, both_up = 0, pairs = 0;
            for (size_t i = c; i < frames[0].size(); i += 4) {
                const int l = frames[0][i];
                ASSERT_TRUE(l == base || l == base + 1) << "pixel " << i / 4 << " level " << l;
                sum += l - (base + f);
                up += l == base + 1;
                changed += frames[1][i] != l;
                n++;
                if ((i / 4) % w != (size_t) w - 1) {
                    both_up += l == base + 1 && frames[0][i + 4] == base + 1;
                    pairs++;
                }
            }
            // Bernoulli trials: the mean error has a deviation of
            // sqrt(f (1 - f) / n) levels; allow five of them.
            const double sigma = std::sqrt(f * (1 - f) / n);
            EXPECT_LT(std::fabs(sum / n), 5 * sigma) << "mean error " << sum / n;
            EXPECT_NEAR((double) up / n, f, 5 * sigma);
            // Independent neighbours both go up with probability f^2.
            const double p_both = f * f;
            EXPECT_NEAR((double) both_up / pairs, p_both,
                        5 * std::sqrt(p_both * (1 - p_both) / pairs) + 0.005);
            // The next frame keeps a pixel's level with probability
            // f^2 + (1 - f)^2.
            const double p_change = 2 * f * (1 - f);
            EXPECT_NEAR((double) changed / n, p_change,
                        5 * std::sqrt(p_change * (1 - p_change) / n) + 0.005);
        }
    }
}

// ---------------------------------------------------------------------------
// Error diffusion

// Raster-order error diffusion with the stage's fixed-point error: pixel
// (x, y) quantises p = v * levels + e / 254, where e is the sum of what its
// sources sent, wrapped to a signed 8-bit value; it sends
// round((p - round(p)) * 254 / divisor * weight) to each neighbour of the
// kernel. Any order that handles a pixel after all pixels that feed it gives
// this result, so the wavefront on the GPU must reproduce it exactly.
struct DiffusionStats {
    // The smallest distance of a rounded value from .5, in units of the
    // error single precision may have made in it.
    double safety = 1e30;
    int wraps = 0; // pixels whose incoming error did not fit the 8-bit carrier
};

// With `steer` >= 0 the input is rewritten on the way: every value keeps its
// level and gets the fraction (j + steer) / 254 with the j that leaves the
// pixel, after its incoming error, 126 + steer 254ths of a level below the
// rounding point, so that every pixel passes on almost half a level and the
// carrier overflows.
std::vector<int> diffusion_reference(std::vector<float> &in, int w, int h, int levels,
                                     const qv_error_diffusion_kernel &k, DiffusionStats *st,
                                     double steer = -1)
{
    std::vector<int> out(in.size());
    std::vector<int> err((size_t) (w + 4) * (h + 2) * 3, 0);
    const auto at = [&](int x, int y, int c) -> int & {
        return err[((size_t) y * (w + 4) + x + 2) * 3 + c];
    };
    const auto half_distance = [](double v) {
        return std::fabs(std::fabs(v - std::trunc(v)) - 0.5);
    };
    const double ulp = std::ldexp(1.0, -23);
    *st = DiffusionStats();
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const size_t base = ((size_t) y * w + x) * 4;
            for (int c = 0; c < 3; c++) {
                const int e = ((at(x, y, c) + 128) & 0xFF) - 128;
                st->wraps += e != at(x, y, c);
                if (steer >= 0) {
                    const int lvl = std::clamp((int) (in[base + c] * levels), 1, levels - 1);
                    const int j = ((126 - e) % 254 + 254) % 254;
                    in[base + c] = (float) ((lvl + (j + steer) / 254) / levels);
                }
                const double p = (double) in[base + c] * levels + e / 254.0;
                // A product and a sum, each rounded to single precision.
                const double err_p = ulp * std::max(std::fabs(p), 1.0);
                st->safety = std::min(st->safety, half_distance(p) / err_p);
                const double q = std::round(p);
                out[base + c] = (int) std::clamp<double>(q, 0, levels);
                const double spread = (p - q) * 254.0 / k.divisor;
                for (int dy = 0; dy < 3; dy++) {
                    for (int dx = -2; dx <= 2; dx++) {
                        const int wgt = k.pattern[dy][dx + 2];
                        if (!wgt || x + dx < 0)
                            continue;
                        const double sp = spread * wgt;
                        const double err_s = err_p * 254.0 * wgt / k.divisor + 4 * ulp;
                        st->safety = std::min(st->safety, half_distance(sp) / err_s);
                        if (x + dx < w + 2)
                            at(x + dx, y + dy, c) += (int) std::round(sp);
                    }
                }
            }
            // Alpha passes through.
            out[base + 3] = (int) std::lround((double) in[base + 3] * 255);
        }
    }
    return out;
}

// A diagonal ramp with noise over the whole range, each value a whole level
// plus (j + f) / 254: the carried errors are multiples of 1/254, so the
// fraction f decides how far every rounding step stays from a tie.
std::vector<float> diffusion_input(int w, int h, int levels, double f, uint64_t seed)
{
    Rng rng{ seed };
    std::vector<float> in((size_t) w * h * 4);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            for (int c = 0; c < 3; c++) {
                const double ramp = (double) (x + y + c * 7) / (w + h + 14);
                // Below the top level, so that no value is cut at 1.0.
                const int lvl = std::clamp((int) (ramp * levels) + rng.range(-1, 1), 0, levels - 1);
                const int j = rng.range(0, 253);
                const double v = (lvl + (j + f) / 254) / levels;
                in[((size_t) y * w + x) * 4 + c] = (float) v;
            }
            in[((size_t) y * w + x) * 4 + 3] = (float) rng.range(0, 255) / 255.0f;
        }
    }
    return in;
}

struct DiffusionCase {
    const qv_error_diffusion_kernel *kernel; // NULL: the default kernel
    int depth;
    const char *format; // of the output
    int w, h;
    double steer = -1; // >= 0: input steered to overflow the error carrier
};

TEST_P(DitherStage, ErrorDiffusionMatchesRasterReference)
{
    QV_SKIP_WITHOUT(suite_has_compute(gpu), "compute shaders (error diffusion)");
    QV_SKIP_WITHOUT(suite_has_storable(gpu, "rgba8"), "a storable rgba8 (error diffusion)");
    std::vector<DiffusionCase> cases;
    for (int i = 0; qv_error_diffusion_kernels[i]; i++)
        cases.push_back({ qv_error_diffusion_kernels[i], 8, "rgba8", 61, 45 });
    cases.push_back({ nullptr, 8, "rgba8", 50, 30 });
    cases.push_back({ &qv_error_diffusion_floyd_steinberg, 2, "rgba8", 64, 64 });
    cases.push_back({ &qv_error_diffusion_jarvis_judice_ninke, 1, "rgba8", 48, 40 });
    cases.push_back({ &qv_error_diffusion_atkinson, 4, "rgba8", 40, 33 });
    cases.push_back({ &qv_error_diffusion_stucki, 5, "rgba32f", 52, 37 });
    // Taller than one work group: a block then holds the end of one
    // wavefront column and the start of the next.
    const int tall = (int) gpu->glsl.max_group_threads + 37;
    cases.push_back({ &qv_error_diffusion_floyd_steinberg, 8, "rgba8", 5, tall });
    // Every pixel passing on 126.9 / 254 of a level: Floyd-Steinberg's four
    // rounded shares (56 + 24 + 40 + 8) add up to 128, one more than the
    // carrier holds, and wrap to -128.
    cases.push_back({ &qv_error_diffusion_floyd_steinberg, 8, "rgba8", 40, 24, 0.9 });

    for (const DiffusionCase &dc : cases) {
        const qv_error_diffusion_kernel &k =
            dc.kernel ? *dc.kernel : qv_error_diffusion_sierra_lite;
        SCOPED_TRACE(std::string(k.name) + (dc.kernel ? "" : " (default)") + ", " +
                     std::to_string(dc.depth) + " bits, " + std::to_string(dc.w) + "x" +
                     std::to_string(dc.h));
        const int levels = (1 << dc.depth) - 1;
        // The fraction of a level that keeps this kernel's rounding steps
        // farthest from ties.
        std::vector<float> in;
        std::vector<int> want;
        DiffusionStats st;
        for (double f : { 0.5, 0.25, 0.3, 0.1 }) {
            std::vector<float> in_f =
                diffusion_input(dc.w, dc.h, levels, f, 4242 + dc.w * 3 + dc.depth);
            DiffusionStats s;
            std::vector<int> want_f =
                diffusion_reference(in_f, dc.w, dc.h, levels, k, &s, dc.steer);
            if (s.safety > st.safety || in.empty()) {
                st = s;
                in = std::move(in_f);
                want = std::move(want_f);
            }
            if (dc.steer >= 0)
                break; // steering sets every fraction itself
        }
        ASSERT_GT(st.safety, 3) << "test input too close to a rounding tie";
        if (dc.steer >= 0) {
            ASSERT_GT(st.wraps, dc.w * dc.h) << "the steered input does not overflow the carrier";
        }

        qv_tex src = rgba32f(dc.w, dc.h, in);
        qv_tex dst = texture(dc.format, dc.w, dc.h);
        ASSERT_TRUE(src && dst);
        ASSERT_TRUE(dst->params.storable) << dc.format << " is not storable";
        ASSERT_TRUE(diffuse(src, dst, dc.depth, dc.kernel));

        const std::vector<int> got_c = read_levels(dst, dc.format, levels);
        const std::vector<int> got_a = read_levels(dst, dc.format, 255);
        int wrong = 0;
        for (int y = 0; y < dc.h; y++) {
            for (int x = 0; x < dc.w; x++) {
                for (int c = 0; c < 4; c++) {
                    const size_t i = ((size_t) y * dc.w + x) * 4 + c;
                    const int g = c < 3 ? got_c[i] : got_a[i];
                    if (g != want[i] && wrong++ < 8)
                        ADD_FAILURE() << "(" << x << "," << y << ") c" << c << " in " << in[i]
                                      << " got " << g << " want " << want[i];
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

QV_GPU_SUITE(DitherStage);

} // namespace
