// Pixel checks of the colour-mapping stage and of HDR peak detection on the
// GPU. Tone mapping of a grey ramp is compared with the host tone curve of
// the public tone-mapping API (its curves are checked against their formulas
// elsewhere) and, for the closed forms, with the formula itself; gamut
// mapping with a primaries matrix derived here from the chromaticities; peak
// detection with the ST 2084 encoding of frames whose peak and average are
// known by construction.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/shaders/colormap.h>
#include <vorerovez/shaders/sampling.h>
#include <vorerovez/tone_mapping.h>

#include "conformance/stage_fixture.h"

namespace {

// SMPTE ST 2084, from the standard's rational constants.
constexpr double pq_m1 = 2610.0 / 16384.0, pq_m2 = 2523.0 / 4096.0 * 128.0;
constexpr double pq_c1 = 3424.0 / 4096.0, pq_c2 = 2413.0 / 4096.0 * 32.0,
                 pq_c3 = 2392.0 / 4096.0 * 32.0;

double pq_encode(double nits)
{
    const double y = std::pow(std::max(nits, 0.0) / 10000.0, pq_m1);
    return std::pow((pq_c1 + pq_c2 * y) / (1.0 + pq_c3 * y), pq_m2);
}

double pq_decode(double pq)
{
    const double c = std::pow(std::max(pq, 0.0), 1.0 / pq_m2);
    return 10000.0 * std::pow(std::max(c - pq_c1, 0.0) / (pq_c2 - pq_c3 * c), 1.0 / pq_m1);
}

constexpr double ref_white = 203.0; // cd/m2 of signal level 1.0

// 3x3 matrices in double precision, row-major.
struct M3 {
    double m[3][3];
};

M3 mul(const M3 &a, const M3 &b)
{
    M3 r = {};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

M3 inverse(const M3 &a)
{
    const auto &m = a.m;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    M3 r;
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

void apply(const M3 &a, const double in[3], double out[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = a.m[i][0] * in[0] + a.m[i][1] * in[1] + a.m[i][2] * in[2];
}

// RGB to XYZ from the chromaticities of the primaries and the white point
// (SMPTE RP 177).
M3 rgb_to_xyz(const double xy[4][2])
{
    M3 p;
    for (int c = 0; c < 3; c++) {
        p.m[0][c] = xy[c][0] / xy[c][1];
        p.m[1][c] = 1.0;
        p.m[2][c] = (1.0 - xy[c][0] - xy[c][1]) / xy[c][1];
    }
    const double w[3] = { xy[3][0] / xy[3][1], 1.0, (1.0 - xy[3][0] - xy[3][1]) / xy[3][1] };
    double s[3];
    apply(inverse(p), w, s);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            p.m[r][c] *= s[c];
    return p;
}

// ITU-R BT.709 and BT.2020 chromaticities, both with the D65 white point.
constexpr double bt709_xy[4][2] = { { 0.64, 0.33 }, { 0.30, 0.60 }, { 0.15, 0.06 },
                                    { 0.3127, 0.3290 } };
constexpr double bt2020_xy[4][2] = { { 0.708, 0.292 }, { 0.170, 0.797 }, { 0.131, 0.046 },
                                     { 0.3127, 0.3290 } };

M3 bt2020_to_bt709()
{
    return mul(inverse(rgb_to_xyz(bt709_xy)), rgb_to_xyz(bt2020_xy));
}

qv_color_space space(qv_color_primaries prim, qv_color_transfer trc, float peak_nits = 0.0f)
{
    qv_color_space c = {};
    c.primaries = prim;
    c.transfer = trc;
    c.hdr.max_luma = peak_nits;
    return c;
}

class ColorMapStage : public StageTest {
protected:
    void TearDown() override
    {
        qv_shader_obj_destroy(&state);
        StageTest::TearDown();
    }

    // Samples a w x h rgba32f texture of `rgba`, maps it from `src` to `dst`
    // and returns the target's texels as floats (for a float target) or
    // normalised (for a 16-bit unsigned normalised one). A fresh state object
    // unless `keep_state`.
    std::vector<float> map(const std::vector<float> &rgba, int w, int h,
                           const qv_color_map_params &params, const qv_color_space &src,
                           const qv_color_space &dst, const char *target_fmt = "rgba32f",
                           bool keep_state = false)
    {
        if (!keep_state)
            qv_shader_obj_destroy(&state);
        qv_tex in = rgba32f(w, h, rgba);
        qv_tex out = texture(target_fmt, w, h);
        if (!in || !out)
            return {};
        qv_shader sh = begin();
        qv_sample_src s = {};
        s.tex = in;
        EXPECT_TRUE(qv_shader_sample_direct(sh, &s));
        qv_shader_color_map(sh, &params, src, dst, &state, false);
        EXPECT_FALSE(qv_shader_is_failed(sh));
        EXPECT_TRUE(run(sh, out));
        if (std::string(target_fmt) == "rgba32f")
            return read_floats(out);
        std::vector<uint8_t> bytes = read_bytes(out);
        std::vector<float> norm(bytes.size() / 2);
        for (size_t i = 0; i < norm.size(); i++)
            norm[i] = (float) ((bytes[2 * i] | bytes[2 * i + 1] << 8) / 65535.0);
        return norm;
    }

    qv_shader_obj state = nullptr;
};

// ---------------------------------------------------------------------------
// Tone mapping of a grey ramp

// PQ codes 0 to 1 in 1024 steps: every 10-bit code, with the part above the
// source peak showing how the stage treats values beyond the source range.
constexpr int ramp_w = 256, ramp_h = 4, ramp_n = ramp_w * ramp_h;

std::vector<float> pq_grey_ramp()
{
    std::vector<float> rgba((size_t) ramp_n * 4);
    for (int i = 0; i < ramp_n; i++) {
        const float v = (float) i / (ramp_n - 1);
        rgba[4 * i + 0] = rgba[4 * i + 1] = rgba[4 * i + 2] = v;
        rgba[4 * i + 3] = 1.0f;
    }
    return rgba;
}

enum class Form {
    host_curve, // the host curve of the tone-mapping API
    clamp_src,  // closed-form clip: a clamp to the source range
};

struct ToneCase {
    const char *curve;
    float src_peak;   // nits, BT.2020 PQ source
    float dst_peak;   // nits of a BT.2020 PQ target; 0 = SDR BT.709, gamma 2.2
    bool force_lut;
    Form form;
    // PQ code from which the bound holds. BT.2446 method A rises like a
    // power 1/2.4 of the luminance from black; the 256-entry LUT (steps of
    // 1/255 in PQ, linear in between) cannot follow that over its first two
    // intervals, where the error is reported but not bounded.
    double bounded_from = 0;
    // Gamut mapping: clip (none for greys) or the default perceptual map,
    // whose LUT must leave greys alone.
    const qv_gamut_map_function *gamut = nullptr;
};

constexpr double lut_step = 1.0 / 255;

// Black of the SDR target: the nominal black of an SDR transfer without
// metadata (its peak is the 203 cd/m2 reference white).
constexpr double sdr_black_nits = 0.203;

TEST_P(ColorMapStage, ToneCurvesOfAGreyRampMatchTheHostCurve)
{
    const ToneCase cases[] = {
        // HDR to a 1000 cd/m2 PQ target: every curve through the LUT.
        { "auto", 4000, 1000, false, Form::host_curve }, // resolves to bt2390
        { "bt2390", 4000, 1000, false, Form::host_curve },
        { "spline", 4000, 1000, false, Form::host_curve },
        { "bt2446a", 4000, 1000, false, Form::host_curve, 2 * lut_step },
        { "st2094-10", 4000, 1000, false, Form::host_curve },
        { "st2094-40", 4000, 1000, false, Form::host_curve },
        { "reinhard", 4000, 1000, false, Form::host_curve },
        { "mobius", 4000, 1000, false, Form::host_curve },
        { "hable", 4000, 1000, false, Form::host_curve },
        { "gamma", 4000, 1000, false, Form::host_curve },
        // Closed forms, and the same curves forced through the LUT.
        { "linear", 4000, 1000, false, Form::host_curve },
        { "linear", 4000, 1000, true, Form::host_curve },
        { "clip", 4000, 1000, false, Form::clamp_src },
        { "clip", 4000, 1000, true, Form::host_curve },
        // HDR to SDR BT.709.
        { "auto", 1000, 0, false, Form::host_curve, 2 * lut_step }, // resolves to bt2446a
        { "auto", 4000, 0, false, Form::host_curve }, // resolves to spline
        { "bt2390", 1000, 0, false, Form::host_curve },
        { "spline", 1000, 0, false, Form::host_curve },
        { "hable", 4000, 0, false, Form::host_curve },
        { "clip", 1000, 0, true, Form::host_curve },
        { "clip", 1000, 0, false, Form::clamp_src },
        // The default pipeline: greys through the perceptual gamut LUT too.
        { "auto", 4000, 0, false, Form::host_curve, 0, &qv_gamut_map_perceptual },
        { "bt2390", 1000, 0, false, Form::host_curve, 0, &qv_gamut_map_perceptual },
    };

    const std::vector<float> ramp = pq_grey_ramp();
    for (const ToneCase &tc : cases) {
        const bool sdr = tc.dst_peak == 0;
        SCOPED_TRACE(std::string(tc.curve) + (tc.force_lut ? " (LUT)" : "") +
                     (tc.gamut ? " perceptual" : "") + " " +
                     std::to_string((int) tc.src_peak) + " -> " +
                     (sdr ? std::string("SDR") : std::to_string((int) tc.dst_peak)));
        const qv_tone_map_function *fn = qv_find_tone_map_function(tc.curve);
        ASSERT_TRUE(fn);

        qv_color_map_params params = qv_color_map_default_params;
        params.gamut_function = tc.gamut;
        params.tone_function = fn;
        params.force_tone_lut = tc.force_lut;
        const qv_color_space src = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ,
                                         tc.src_peak);
        const qv_color_space dst =
            sdr ? space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_GAMMA22)
                : space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, tc.dst_peak);
        const std::vector<float> got = map(ramp, ramp_w, ramp_h, params, src, dst);
        ASSERT_EQ(got.size(), ramp.size());

        // The curve in PQ from the source range (PQ black to the peak) to the
        // target range (for SDR: its nominal black to reference white).
        qv_tone_map_params tp = {};
        tp.function = fn;
        tp.input_scaling = QV_HDR_PQ;
        tp.output_scaling = QV_HDR_PQ;
        tp.lut_size = 256;
        tp.input_min = (float) pq_encode(0.0);
        tp.input_max = (float) pq_encode(tc.src_peak);
        tp.output_min = sdr ? (float) pq_encode(sdr_black_nits) : tp.input_min;
        tp.output_max = (float) pq_encode(sdr ? ref_white : tc.dst_peak);
        tp.hdr = src.hdr;
        qv_tone_map_params_infer(&tp);

        // Compared in PQ, the curve's own domain. An SDR output is brought
        // back there: the 2.2 power undone, the target's black scaling (its
        // nominal black to 0) undone, cd/m2 to PQ. The SDR target cannot
        // show anything below its black, so the reference is held there too.
        const double black_pq = sdr ? pq_encode(sdr_black_nits) : 0.0;
        double max_err = 0, near_black_err = 0;
        int worst = 0;
        for (int i = 0; i < ramp_n; i++) {
            const double x = ramp[4 * i];
            double want = tc.form == Form::clamp_src
                              ? std::clamp(x, (double) tp.input_min, (double) tp.input_max)
                              : (double) qv_tone_map_sample((float) x, &tp);
            want = std::max(want, black_pq);
            for (int c = 0; c < 3; c++) {
                double got_pq = got[4 * i + c];
                if (sdr) {
                    const double black = sdr_black_nits / ref_white;
                    const double lin =
                        black + (1.0 - black) * std::pow(std::max(got_pq, 0.0), 2.2);
                    got_pq = pq_encode(lin * ref_white);
                }
                const double err = std::fabs(got_pq - want);
                if (x < tc.bounded_from) {
                    near_black_err = std::max(near_black_err, err);
                } else if (err > max_err) {
                    max_err = err;
                    worst = i;
                }
            }
            EXPECT_NEAR(got[4 * i + 3], 1.0, 1e-6);
        }
        std::printf("[ tone     ] %-9s %-3s %4d -> %-4s max error %.2e at code %4d", fn->name,
                    tc.force_lut ? "LUT" : "", (int) tc.src_peak,
                    sdr ? "SDR" : std::to_string((int) tc.dst_peak).c_str(), max_err, worst);
        if (tc.bounded_from > 0)
            std::printf(" (below PQ %.4f: %.2e)", tc.bounded_from, near_black_err);
        if (tc.gamut)
            std::printf(" (gamut %s)", tc.gamut->name);
        std::printf("\n");
        EXPECT_LE(max_err, 1.0 / 1023) << "worst at PQ code " << worst << ": got "
                                        << got[4 * worst];
    }
}

TEST_P(ColorMapStage, ContrastRecoveryFromAFeatureMap)
{
    // A flat grey frame's features: its intensity, which for greys is the PQ
    // code itself. The feature map is smaller than the frame, as the renderer
    // makes it.
    const qv_color_space src = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 4000);
    const qv_color_space dst = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 1000);
    const float level = 0.6f;
    const int fw = 8, fh = 2;
    qv_tex flat = rgba32f(fw, fh, std::vector<float>((size_t) fw * fh * 4, level));
    qv_tex features = texture("rgba32f", fw, fh);
    ASSERT_TRUE(flat && features);
    ASSERT_TRUE(features->params.format->caps & QV_FMT_CAP_LINEAR);
    qv_shader sh = begin();
    qv_sample_src s = {};
    s.tex = flat;
    ASSERT_TRUE(qv_shader_sample_direct(sh, &s));
    qv_shader_extract_features(sh, src);
    ASSERT_TRUE(run(sh, features));
    const std::vector<float> feat = read_floats(features);
    for (int i = 0; i < fw * fh; i++) {
        ASSERT_NEAR(feat[4 * i], level, 1e-5) << "texel " << i;
        ASSERT_EQ(feat[4 * i + 1], 0.0f);
        ASSERT_EQ(feat[4 * i + 3], 1.0f);
    }

    // Mapping a ramp against that map: each pixel keeps its difference to the
    // local (here: constant) intensity with the recovery strength,
    // I = mix(t(x), t(level) + x - level, strength).
    const std::vector<float> ramp = pq_grey_ramp();
    qv_tone_map_params tp = {};
    tp.function = &qv_tone_map_bt2390;
    tp.input_scaling = QV_HDR_PQ;
    tp.output_scaling = QV_HDR_PQ;
    tp.lut_size = 256;
    tp.input_min = (float) pq_encode(0.0);
    tp.input_max = (float) pq_encode(4000);
    tp.output_min = tp.input_min;
    tp.output_max = (float) pq_encode(1000);
    qv_tone_map_params_infer(&tp);
    for (float strength : { 0.3f, 1.0f }) {
        SCOPED_TRACE(strength);
        qv_shader_obj_destroy(&state);
        qv_tex in = rgba32f(ramp_w, ramp_h, ramp);
        qv_tex out = texture("rgba32f", ramp_w, ramp_h);
        ASSERT_TRUE(in && out);
        qv_color_map_params params = qv_color_map_default_params;
        params.tone_function = &qv_tone_map_bt2390;
        params.contrast_recovery = strength;
        qv_color_map_args args = {};
        args.src = src;
        args.dst = dst;
        args.state = &state;
        args.feature_map = features;
        sh = begin();
        s.tex = in;
        ASSERT_TRUE(qv_shader_sample_direct(sh, &s));
        qv_shader_color_map_ex(sh, &params, &args);
        ASSERT_FALSE(qv_shader_is_failed(sh));
        ASSERT_TRUE(run(sh, out));
        const std::vector<float> got = read_floats(out);
        double max_err = 0;
        for (int i = 0; i < ramp_n; i++) {
            const double x = ramp[4 * i];
            const double base = qv_tone_map_sample((float) x, &tp);
            const double sharp = qv_tone_map_sample(level, &tp) + x - level;
            // The PQ output cannot go below 0.
            const double want = std::max(base + (sharp - base) * strength, 0.0);
            for (int c = 0; c < 3; c++)
                max_err = std::max(max_err, std::fabs(got[4 * i + c] - want));
        }
        std::printf("[ contrast ] strength %.1f: max error %.2e\n", strength, max_err);
        EXPECT_LE(max_err, 1.0 / 1023);
    }
}

// ---------------------------------------------------------------------------
// Gamut mapping

// Every BT.2020 linear colour with components in {0, 1/4, ..., 1}: the
// primaries, secondaries and everything between, most of them outside BT.709.
std::vector<float> bt2020_cube(int *w, int *h)
{
    std::vector<float> rgba;
    for (int r = 0; r <= 4; r++)
        for (int g = 0; g <= 4; g++)
            for (int b = 0; b <= 4; b++)
                rgba.insert(rgba.end(), { r / 4.0f, g / 4.0f, b / 4.0f, 1.0f });
    *w = 25;
    *h = 5;
    return rgba;
}

TEST_P(ColorMapStage, DefaultGamutMapLandsInsideBt709)
{
    int w, h;
    const std::vector<float> in = bt2020_cube(&w, &h);
    const qv_color_map_params params = qv_color_map_default_params;

    // SDR to SDR (no tone mapping) in linear light, and HDR10 at 1000 cd/m2 to
    // SDR with gamma 2.2 (tone and gamut mapping together; the input is then
    // read as PQ codes).
    struct {
        const char *name;
        qv_color_space src, dst;
        double gamma;
    } cases[] = {
        { "linear SDR", space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_LINEAR),
          space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_LINEAR), 1.0 },
        { "HDR10 1000", space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 1000),
          space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_GAMMA22), 2.2 },
    };
    const M3 conv = bt2020_to_bt709();
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::vector<float> got = map(in, w, h, params, tc.src, tc.dst);
        ASSERT_EQ(got.size(), in.size());
        double lo = 0, hi = 0;
        int outside_before = 0;
        for (size_t p = 0; p < got.size() / 4; p++) {
            const double rgb_in[3] = { in[4 * p], in[4 * p + 1], in[4 * p + 2] };
            double rgb709[3];
            apply(conv, rgb_in, rgb709);
            if (*std::min_element(rgb709, rgb709 + 3) < -1e-3)
                outside_before++;
            for (int c = 0; c < 3; c++) {
                // Back to linear light of the target's range (signal 0..1).
                const double lin = std::pow(std::max(got[4 * p + c], 0.0f), tc.gamma);
                EXPECT_TRUE(std::isfinite(got[4 * p + c]));
                lo = std::min(lo, (double) got[4 * p + c]);
                hi = std::max(hi, lin);
            }
        }
        std::printf("[ gamut    ] %-10s %d of %zu colours outside BT.709 before; after: "
                    "min %.2e max %.6f\n",
                    tc.name, outside_before, got.size() / 4, lo, hi);
        EXPECT_GT(outside_before, 50); // the check has something to check
        // The mapped grid lies inside the target; trilinear interpolation of
        // the default 23 x 32 x 128 grid between its nodes cuts slightly
        // across the curved boundary (a few thousandths at bright, saturated
        // colours, shrinking with a finer grid).
        EXPECT_GE(lo, -5e-3);
        EXPECT_LE(hi, 1.0 + 5e-3);
    }
}

TEST_P(ColorMapStage, DefaultGamutMapKeepsInGamutColours)
{
    // BT.709 colours of moderate chroma and intensity, given as BT.2020.
    std::vector<float> in;
    std::vector<double> want;
    const M3 to2020 = inverse(bt2020_to_bt709());
    const double levels[] = { 0.25, 0.45, 0.65 };
    for (double r : levels)
        for (double g : levels)
            for (double b : levels) {
                const double rgb709[3] = { r, g, b };
                double rgb2020[3];
                apply(to2020, rgb709, rgb2020);
                in.insert(in.end(), { (float) rgb2020[0], (float) rgb2020[1],
                                      (float) rgb2020[2], 1.0f });
                want.insert(want.end(), { r, g, b });
            }
    const int w = 27, h = 1;
    const std::vector<float> got =
        map(in, w, h, qv_color_map_default_params,
            space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_LINEAR),
            space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_LINEAR));
    ASSERT_EQ(got.size(), in.size());
    double max_err = 0;
    for (int p = 0; p < w * h; p++)
        for (int c = 0; c < 3; c++)
            max_err = std::max(max_err, std::fabs(got[4 * p + c] - want[3 * p + c]));
    std::printf("[ gamut    ] in-gamut colours: max change %.2e\n", max_err);
    EXPECT_LE(max_err, 5e-3);
}

TEST_P(ColorMapStage, ClipGamutMapIsTheMatrixThenTheTargetClip)
{
    int w, h;
    const std::vector<float> in = bt2020_cube(&w, &h);
    qv_color_map_params params = qv_color_map_default_params;
    params.gamut_function = &qv_gamut_map_clip;
    const qv_color_space src = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_LINEAR);
    const qv_color_space dst = space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_LINEAR);
    const M3 conv = bt2020_to_bt709();

    // A float target keeps what the stage computed: the bare conversion; a
    // normalised 16-bit target then clips it to [0, 1].
    const std::vector<float> flt = map(in, w, h, params, src, dst, "rgba32f");
    const std::vector<float> unorm = map(in, w, h, params, src, dst, "rgba16");
    ASSERT_EQ(flt.size(), in.size());
    ASSERT_EQ(unorm.size(), in.size());
    double err_f = 0, err_u = 0;
    for (size_t p = 0; p < in.size() / 4; p++) {
        const double rgb_in[3] = { in[4 * p], in[4 * p + 1], in[4 * p + 2] };
        double want[3];
        apply(conv, rgb_in, want);
        for (int c = 0; c < 3; c++) {
            err_f = std::max(err_f, std::fabs(flt[4 * p + c] - want[c]));
            err_u = std::max(err_u, std::fabs(unorm[4 * p + c] - std::clamp(want[c], 0.0, 1.0)));
        }
    }
    std::printf("[ gamut    ] clip: float target max error %.2e, 16-bit target %.2e\n", err_f,
                err_u);
    EXPECT_LE(err_f, 1e-4);
    EXPECT_LE(err_u, 1e-4 + 1.0 / 65535);
}

// ---------------------------------------------------------------------------
// Peak detection

// ITU-R BT.2020 luma coefficients.
constexpr double bt2020_luma[3] = { 0.2627, 0.6780, 0.0593 };

class PeakDetectStage : public ColorMapStage {
protected:
    void SetUp() override
    {
        ColorMapStage::SetUp();
        if (IsSkipped() || !gpu)
            return;
        QV_SKIP_WITHOUT(suite_has_compute(gpu) && suite_has_storage_buffers(gpu),
                        "compute shaders and storage buffers (peak detection)");
    }

    // Measures one frame of BT.2020 PQ codes; the colour must come through
    // unchanged.
    void detect(const std::vector<float> &rgba, int w, int h, const qv_peak_detect_params &p)
    {
        qv_tex in = rgba32f(w, h, rgba);
        qv_tex out = texture("rgba32f", w, h);
        ASSERT_TRUE(in && out);
        qv_shader sh = begin();
        qv_sample_src s = {};
        s.tex = in;
        ASSERT_TRUE(qv_shader_sample_direct(sh, &s));
        ASSERT_TRUE(qv_shader_detect_peak(sh, qv_color_space_hdr10, &state, &p));
        ASSERT_TRUE(run(sh, out));
        const std::vector<float> got = read_floats(out);
        ASSERT_EQ(got.size(), rgba.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_NEAR(got[i], rgba[i], 1e-6) << "component " << i;
    }
};

// A frame of linear colours (normalised, 1.0 = 203 cd/m2): a background and a
// square patch, stored as PQ codes.
struct Frame {
    int w, h;
    std::vector<float> rgba;
    double peak_nits; // the largest luminance
    double avg_pq;    // the mean of the PQ-encoded luminance, as the GPU quantises it
};

Frame make_frame(int w, int h, const double bg[3], const double patch[3], int patch_size)
{
    Frame f = { w, h, {}, 0, 0 };
    double sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const bool in_patch = x >= 8 && x < 8 + patch_size && y >= 8 && y < 8 + patch_size;
            const double *rgb = in_patch ? patch : bg;
            double luma = 0;
            for (int c = 0; c < 3; c++) {
                f.rgba.push_back((float) pq_encode(rgb[c] * ref_white));
                luma += bt2020_luma[c] * rgb[c];
            }
            f.rgba.push_back(1.0f);
            f.peak_nits = std::max(f.peak_nits, luma * ref_white);
            sum += std::floor(16383.0 * pq_encode(luma * ref_white)) / 16383.0;
        }
    f.avg_pq = sum / (w * h);
    return f;
}

TEST_P(PeakDetectStage, FindsThePeakAndAverageOfOneFrame)
{
    const double grey100[3] = { 100 / ref_white, 100 / ref_white, 100 / ref_white };
    const double grey1000[3] = { 1000 / ref_white, 1000 / ref_white, 1000 / ref_white };
    const double grey30[3] = { 30 / ref_white, 30 / ref_white, 30 / ref_white };
    const double green[3] = { 0.5, 9.0, 1.0 }; // a bright saturated green
    const double dim[3] = { 0.2, 0.4, 0.1 };

    struct {
        const char *name;
        Frame frame;
        float percentile;
        double want_peak_nits; // what is reported
    } cases[] = {
        { "1000 nit patch, true maximum", make_frame(128, 128, grey100, grey1000, 32), 100,
          1000 },
        { "1000 nit patch, 99.995 percentile", make_frame(128, 128, grey100, grey1000, 32),
          99.995f, 1000 },
        { "green highlight, 99.995 percentile", make_frame(128, 64, grey30, green, 24), 99.995f,
          0 },
        { "dim frame: minimum peak", make_frame(64, 64, dim, grey30, 16), 100, ref_white },
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        qv_shader_obj_destroy(&state);
        qv_peak_detect_params p = qv_peak_detect_default_params;
        p.percentile = tc.percentile;
        detect(tc.frame.rgba, tc.frame.w, tc.frame.h, p);
        float peak = 0, avg = 0;
        ASSERT_TRUE(qv_get_detected_peak(state, &peak, &avg));
        qv_hdr_metadata md = {};
        ASSERT_TRUE(qv_get_detected_hdr_metadata(state, &md));
        const double want = tc.want_peak_nits ? tc.want_peak_nits : tc.frame.peak_nits;
        const double got_nits = peak * ref_white;
        std::printf("[ peak     ] %-36s peak %.2f nits (want %.2f, %+.3f%%), avg PQ %.6f "
                    "(want %.6f)\n",
                    tc.name, got_nits, want, 100 * (got_nits / want - 1), md.avg_pq_y,
                    tc.frame.avg_pq);
        EXPECT_NEAR(got_nits / want, 1.0, 0.01);
        EXPECT_NEAR(md.max_pq_y, pq_encode(want), 2.0 / 16383);
        EXPECT_NEAR(md.avg_pq_y, tc.frame.avg_pq, 2.0 / 16383);
        EXPECT_NEAR(avg * ref_white, pq_decode(md.avg_pq_y), 1e-3 * avg * ref_white);
    }
}

TEST_P(PeakDetectStage, SmoothsOverFramesAndJumpsAtSceneChanges)
{
    const double grey100[3] = { 100 / ref_white, 100 / ref_white, 100 / ref_white };
    const double grey1000[3] = { 1000 / ref_white, 1000 / ref_white, 1000 / ref_white };
    const double grey2000[3] = { 2000 / ref_white, 2000 / ref_white, 2000 / ref_white };
    const double grey10[3] = { 10 / ref_white, 10 / ref_white, 10 / ref_white };
    // The highlight changes but the average hardly moves: smoothing; then the
    // whole frame darkens: a scene change.
    const Frame f1 = make_frame(64, 64, grey100, grey1000, 8);
    const Frame f2 = make_frame(64, 64, grey100, grey2000, 8);
    const Frame f3 = make_frame(64, 64, grey10, grey1000, 8);

    qv_peak_detect_params p = qv_peak_detect_default_params;
    p.percentile = 100;
    p.smoothing_period = 4;
    // The weight of a new frame of the first-order IIR with that time constant.
    const double u = 1 - std::cos(1.0 / p.smoothing_period);
    const double a = std::sqrt(u * u + 2 * u) - u;

    qv_hdr_metadata md = {};
    detect(f1.rgba, f1.w, f1.h, p);
    ASSERT_TRUE(qv_get_detected_hdr_metadata(state, &md));
    EXPECT_NEAR(md.max_pq_y, pq_encode(1000), 2.0 / 16383);
    const double max1 = md.max_pq_y, avg1 = md.avg_pq_y;

    for (int frame = 2; frame <= 4; frame++) {
        detect(f2.rgba, f2.w, f2.h, p);
        ASSERT_TRUE(qv_get_detected_hdr_metadata(state, &md));
        const double want_max =
            pq_encode(2000) + (max1 - pq_encode(2000)) * std::pow(1 - a, frame - 1);
        const double want_avg = f2.avg_pq + (avg1 - f2.avg_pq) * std::pow(1 - a, frame - 1);
        std::printf("[ peak     ] frame %d: max PQ %.5f (IIR reference %.5f), avg PQ %.5f "
                    "(%.5f)\n",
                    frame, md.max_pq_y, want_max, md.avg_pq_y, want_avg);
        EXPECT_NEAR(md.max_pq_y, want_max, 3.0 / 16383);
        EXPECT_NEAR(md.avg_pq_y, want_avg, 2.0 / 16383);
    }

    detect(f3.rgba, f3.w, f3.h, p);
    ASSERT_TRUE(qv_get_detected_hdr_metadata(state, &md));
    std::printf("[ peak     ] scene change: max PQ %.5f (want %.5f), avg PQ %.5f (want %.5f)\n",
                md.max_pq_y, pq_encode(1000), md.avg_pq_y, f3.avg_pq);
    EXPECT_NEAR(md.avg_pq_y, f3.avg_pq, 2.0 / 16383);
    EXPECT_NEAR(md.max_pq_y, pq_encode(1000), 2.0 / 16383);
}

TEST_P(PeakDetectStage, DetectedPeakDrivesTheToneCurve)
{
    // A source mastered for 4000 cd/m2 whose frame peaks at 1000: after the
    // detection, the colour mapping of the same state tone-maps from the
    // detected peak and average (the curve "auto" then picks the spline,
    // since an average is known).
    const double grey100[3] = { 100 / ref_white, 100 / ref_white, 100 / ref_white };
    const double grey1000[3] = { 1000 / ref_white, 1000 / ref_white, 1000 / ref_white };
    const Frame f = make_frame(128, 128, grey100, grey1000, 32);
    qv_peak_detect_params p = qv_peak_detect_default_params;
    p.percentile = 100;
    detect(f.rgba, f.w, f.h, p);
    qv_hdr_metadata md = {};
    ASSERT_TRUE(qv_get_detected_hdr_metadata(state, &md));

    const qv_color_space src = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 4000);
    const qv_color_space dst = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 400);
    qv_color_map_params params = qv_color_map_default_params;
    const std::vector<float> ramp = pq_grey_ramp();
    const std::vector<float> got = map(ramp, ramp_w, ramp_h, params, src, dst, "rgba32f", true);
    ASSERT_EQ(got.size(), ramp.size());

    qv_tone_map_params tp = {};
    tp.function = &qv_tone_map_auto;
    tp.input_scaling = QV_HDR_PQ;
    tp.output_scaling = QV_HDR_PQ;
    tp.lut_size = 256;
    tp.input_min = (float) pq_encode(0.0);
    tp.input_max = md.max_pq_y;
    tp.input_avg = md.avg_pq_y;
    tp.output_min = tp.input_min;
    tp.output_max = (float) pq_encode(400);
    qv_tone_map_params mastered = tp;
    mastered.input_max = (float) pq_encode(4000);
    mastered.input_avg = 0;
    EXPECT_EQ(qv_tone_map_params_infer(&tp), &qv_tone_map_spline);
    qv_tone_map_params_infer(&mastered);

    double max_err = 0, max_gap = 0;
    for (int i = 0; i < ramp_n; i++) {
        const float x = ramp[4 * i];
        const double want = qv_tone_map_sample(x, &tp);
        max_gap = std::max(max_gap, std::fabs(want - qv_tone_map_sample(x, &mastered)));
        for (int c = 0; c < 3; c++)
            max_err = std::max(max_err, std::fabs(got[4 * i + c] - want));
    }
    std::printf("[ peak     ] tone map from the detected peak: max error %.2e (the mastering "
                "peak's curve differs by up to %.3f)\n",
                max_err, max_gap);
    EXPECT_GT(max_gap, 10.0 / 1023); // the two sources of the peak are told apart
    EXPECT_LE(max_err, 1.0 / 1023);
}

QV_GPU_SUITE(ColorMapStage);
QV_GPU_SUITE(PeakDetectStage);

} // namespace
