// Transfer, alpha and sigmoid stages: emitted text, constants read back and
// checked against the published curves, and compilation of every text.
#include <cmath>
#include <functional>

#include "color_check.h"

namespace {

// Builds the colour space each test feeds to the stages. Zero-initialising leaves the remaining
// fields at zero, and leaving both luminances at zero means no HDR metadata, in which case the
// stages use their nominal range. The primaries matter only where luma is involved: the HLG test
// expects BT.2020 coefficients because of the value set here.
qv_color_space space(qv_color_transfer trc, float min_nits = 0.0f, float max_nits = 0.0f)
{
    qv_color_space csp = {};
    csp.primaries = QV_COLOR_PRIMARIES_BT_2020;
    csp.transfer = trc;
    csp.hdr.min_luma = min_nits;
    csp.hdr.max_luma = max_nits;
    return csp;
}

// Tells which transfer values should carry the generic black scaling line, as plain enum numbers.
// HLG emits a line of the same form for its own black lift, so the test below treats it separately
// from both groups.
bool black_scaled(qv_color_transfer trc)
{
    return trc == 0 || trc == 2 || (trc >= 4 && trc <= 11);
}

// Pattern for values(), which yields one number per placeholder in text order: index 0 is the
// scale and index 1 the offset.
const char black_scale[] = "color.rgb = %s * color.rgb + vec3(%s);";

// ---------------------------------------------------------------------------
// Every transfer, both directions

TEST(Transfer, EveryTransferCompilesWithItsBlackScaling)
{
    // The loop relies on the enum being contiguous from UNKNOWN to S_LOG2. A transfer added after
    // S_LOG2 is not covered until this bound moves. LINEAR is skipped because it emits no text and
    // has its own test.
    for (int trc = QV_COLOR_TRANSFER_UNKNOWN; trc <= QV_COLOR_TRANSFER_S_LOG2; trc++) {
        if (trc == QV_COLOR_TRANSFER_LINEAR)
            continue;
        SCOPED_TRACE(trc);
        const qv_color_space csp = space(trc);

        // Each stage gets a shader of its own so its text can be inspected alone. The third shader
        // runs both stages in a row, which shows that their names can live side by side in one
        // program.
        StageShader lin, delin, both;
        qv_shader_linearize(lin.sh, &csp);
        qv_shader_delinearize(delin.sh, &csp);
        qv_shader_linearize(both.sh, &csp);
        qv_shader_delinearize(both.sh, &csp);
        for (StageShader *s : { &lin, &delin, &both }) {
            EXPECT_FALSE(qv_shader_is_failed(s->sh)) << s->cap.dump();
            EXPECT_EQ(s->cap.count_at_most(QV_LOG_WARN), 0) << s->cap.dump();
        }
        // rfind with position 0 can match only at index 0, so this is a starts-with check. The
        // clamp has to come first because GLSL leaves pow undefined for a negative base.
        EXPECT_EQ(lin.body().rfind("// qv_shader_linearize\ncolor.rgb = max(color.rgb, 0.0);\n", 0),
                  0u);
        EXPECT_EQ(delin.body().rfind("// qv_shader_delinearize\n", 0), 0u);

        // An SDR space without metadata spans the nominal 0.203 to 203 cd/m2,
        // so the black-scaled curves carry the scaling; the others never.
        if (black_scaled(trc)) {
            // With 203 cd/m2 as 1.0, the nominal black is 0.203 / 203 = 0.001 and the white is 1.
            // The scale is therefore 1 - 0.001 = 0.999 and the offset 0.001, which maps 0 to 0.001
            // and 1 to 1.
            const std::vector<double> l = values(lin, black_scale);
            ASSERT_EQ(l.size(), 2u);
            EXPECT_NEAR(l[0], 0.999, 1e-7);
            EXPECT_NEAR(l[1], 0.001, 1e-9);
            // The inverse of y = 0.999 x + 0.001, written in the same scale-and-offset form: x = y
            // / 0.999 - 0.001 / 0.999. The offset is therefore negative here.
            const std::vector<double> d = values(delin, black_scale);
            ASSERT_EQ(d.size(), 2u);
            EXPECT_NEAR(d[0], 1.0 / 0.999, 1e-6);
            EXPECT_NEAR(d[1], -0.001 / 0.999, 1e-9);
            // Scaling follows the curve and precedes its inverse.
            EXPECT_GT(lin.body().find("* color.rgb + vec3("), lin.body().find("color.rgb = max"));
            // The unscaling turns light below the black level negative, for example 0 into about
            // -0.001. It has to stand before the clamp so that the clamp removes such values ahead
            // of the curve.
            EXPECT_LT(delin.body().find("* color.rgb + vec3("),
                      delin.body().find("color.rgb = max"));
        } else if (trc != QV_COLOR_TRANSFER_HLG) {
            EXPECT_FALSE(contains(lin.body(), black_scale)) << lin.body();
            EXPECT_FALSE(contains(delin.body(), black_scale)) << delin.body();
        }

        EXPECT_TRUE(compiles(qv_shader_finalize(lin.sh)));
        EXPECT_TRUE(compiles(qv_shader_finalize(delin.sh)));
        EXPECT_TRUE(compiles(qv_shader_finalize(both.sh)));
    }
}

// The curves whose text holds no run-time number.
TEST(Transfer, FixedCurvesHaveTheirExactText)
{
    // UNKNOWN is expected to give the same text as GAMMA22. In the piecewise curves mix() takes
    // its second argument where the comparison is true, so the power branch applies above the
    // threshold. The thresholds of a pair correspond through the linear branch: 0.04045 / 12.92 is
    // about 0.0031308, and 0.03125 / 16 is about 0.001953.
    const struct {
        qv_color_transfer trc;
        const char *lin, *delin;
    } cases[] = {
        { QV_COLOR_TRANSFER_UNKNOWN, "color.rgb = pow(color.rgb, vec3(2.2));",
          "color.rgb = pow(color.rgb, vec3(1.0/2.2));" },
        { QV_COLOR_TRANSFER_GAMMA22, "color.rgb = pow(color.rgb, vec3(2.2));",
          "color.rgb = pow(color.rgb, vec3(1.0/2.2));" },
        { QV_COLOR_TRANSFER_GAMMA18, "color.rgb = pow(color.rgb, vec3(1.8));",
          "color.rgb = pow(color.rgb, vec3(1.0/1.8));" },
        { QV_COLOR_TRANSFER_GAMMA20, "color.rgb = pow(color.rgb, vec3(2.0));",
          "color.rgb = pow(color.rgb, vec3(1.0/2.0));" },
        { QV_COLOR_TRANSFER_GAMMA24, "color.rgb = pow(color.rgb, vec3(2.4));",
          "color.rgb = pow(color.rgb, vec3(1.0/2.4));" },
        { QV_COLOR_TRANSFER_GAMMA26, "color.rgb = pow(color.rgb, vec3(2.6));",
          "color.rgb = pow(color.rgb, vec3(1.0/2.6));" },
        { QV_COLOR_TRANSFER_GAMMA28, "color.rgb = pow(color.rgb, vec3(2.8));",
          "color.rgb = pow(color.rgb, vec3(1.0/2.8));" },
        { QV_COLOR_TRANSFER_SRGB,
          "color.rgb = mix(color.rgb * vec3(1.0/12.92),"
          " pow((color.rgb + vec3(0.055))/vec3(1.055), vec3(2.4)),"
          " lessThan(vec3(0.04045), color.rgb));",
          "color.rgb = mix(color.rgb * vec3(12.92),"
          " vec3(1.055) * pow(color.rgb, vec3(1.0/2.4)) - vec3(0.055),"
          " lessThanEqual(vec3(0.0031308), color.rgb));" },
        { QV_COLOR_TRANSFER_PRO_PHOTO,
          "color.rgb = mix(color.rgb * vec3(1.0/16.0), pow(color.rgb, vec3(1.8)),"
          " lessThan(vec3(0.03125), color.rgb));",
          "color.rgb = mix(color.rgb * vec3(16.0), pow(color.rgb, vec3(1.0/1.8)),"
          " lessThanEqual(vec3(0.001953), color.rgb));" },
        { QV_COLOR_TRANSFER_ST428, "color.rgb = vec3(52.37/48.0) * pow(color.rgb, vec3(2.6));",
          "color.rgb = pow(color.rgb * vec3(48.0/52.37), vec3(1.0/2.6));" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.trc);
        const qv_color_space csp = space(c.trc);
        StageShader lin, delin;
        qv_shader_linearize(lin.sh, &csp);
        qv_shader_delinearize(delin.sh, &csp);
        // A substring check rather than equality, because the body also holds the stage heading,
        // the clamp and, for some curves, the black scaling.
        EXPECT_TRUE(contains(lin.body(), c.lin)) << lin.body();
        EXPECT_TRUE(contains(delin.body(), c.delin)) << delin.body();
    }
}

// ---------------------------------------------------------------------------
// BT.1886

TEST(Transfer, Bt1886SpansTheDisplayRange)
{
    const float min_nits = 0.1f, max_nits = 300.0f;
    const qv_color_space csp = space(QV_COLOR_TRANSFER_BT_1886, min_nits, max_nits);
    // Luminances are relative to 203 cd/m2, so 0.1 becomes about 0.000493 and 300 about 1.478.
    // White above 1 shows that the curve follows the display range and does not stop at reference
    // white.
    const double lb = min_nits / 203.0, lw = max_nits / 203.0;

    // ITU-R BT.1886 Annex 1: L = a * max(V + b, 0)^2.4.
    const double g = 2.4;
    // Both constants come from the 1/2.4 powers of white and black, here about 1.1767 and 0.0419.
    // Their difference 1.1349 raised to 2.4 gives a of about 1.355, and 0.0419 / 1.1349 gives b of
    // about 0.0369.
    const double a_ref = std::pow(std::pow(lw, 1 / g) - std::pow(lb, 1 / g), g);
    const double b_ref = std::pow(lb, 1 / g) / (std::pow(lw, 1 / g) - std::pow(lb, 1 / g));

    StageShader lin;
    qv_shader_linearize(lin.sh, &csp);
    const auto l = values(lin, "color.rgb = %s * pow(color.rgb + vec3(%s), vec3(2.4));");
    ASSERT_EQ(l.size(), 2u);
    // Compared as ratios, so that the tolerance is relative. Below, that matters most for black,
    // where an absolute tolerance of 1e-4 would be a fifth of the expected 0.000493.
    EXPECT_NEAR(l[0] / a_ref, 1.0, 1e-5);
    EXPECT_NEAR(l[1] / b_ref, 1.0, 1e-5);
    // Black and white of the signal land on the display's black and white.
    EXPECT_NEAR(l[0] * std::pow(l[1], g) / lb, 1.0, 1e-4);
    EXPECT_NEAR(l[0] * std::pow(1 + l[1], g) / lw, 1.0, 1e-5);

    StageShader delin;
    qv_shader_delinearize(delin.sh, &csp);
    const auto d = values(delin, "color.rgb = pow(%s * color.rgb, vec3(1.0/2.4)) - vec3(%s);");
    ASSERT_EQ(d.size(), 2u);
    // The inverse is checked through its end points: display black must return signal 0 and
    // display white signal 1. Two points are enough to fix both numbers, which amount to 1 / a and
    // b.
    EXPECT_NEAR(std::pow(d[0] * lb, 1 / g) - d[1], 0.0, 1e-5);
    EXPECT_NEAR(std::pow(d[0] * lw, 1 / g) - d[1], 1.0, 1e-5);
}

// ---------------------------------------------------------------------------
// PQ

// SMPTE ST 2084, as the rationals it defines.
constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
// These satisfy c1 = c3 - c2 + 1, since 18.6875 - 18.8515625 + 1 = 0.8359375. That makes the
// fraction (1 - c1) / (c2 - c3) equal exactly 1, so a full signal decodes to the full 10000 cd/m2.
constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;

TEST(Transfer, PqConstantsAreThoseOfSt2084)
{
    const qv_color_space csp = space(QV_COLOR_TRANSFER_PQ);
    StageShader lin, delin;
    qv_shader_linearize(lin.sh, &csp);
    qv_shader_delinearize(delin.sh, &csp);

    // The expected array below follows the order in which the numbers appear in the text: the
    // outer exponent m2 is undone first and m1 last, and then 1.0 is rescaled from 10000 cd/m2 to
    // 203 cd/m2, a factor of about 49.26. The curve functions further down index the same order.
    const auto l = values(lin, "color.rgb = pow(color.rgb, vec3(1.0/%f));\n"
                               "color.rgb = max(color.rgb - vec3(%f), 0.0)\n"
                               "/ (vec3(%f) - vec3(%f) * color.rgb);\n"
                               "color.rgb = pow(color.rgb, vec3(1.0/%f));\n"
                               "color.rgb *= vec3(%f);");
    ASSERT_EQ(l.size(), 6u);
    const double want_l[] = { m2, c1, c2, c3, m1, 10000.0 / 203 };
    for (int i = 0; i < 6; i++)
        EXPECT_NEAR(l[i], want_l[i], 1e-12) << i;

    const auto d = values(delin, "color.rgb *= vec3(1.0/%f);\n"
                                 "color.rgb = pow(color.rgb, vec3(%f));\n"
                                 "color.rgb = (vec3(%f) + vec3(%f) * color.rgb)\n"
                                 "/ (vec3(1.0) + vec3(%f) * color.rgb);\n"
                                 "color.rgb = pow(color.rgb, vec3(%f));");
    ASSERT_EQ(d.size(), 6u);
    // In this direction the peak ratio is expected to have passed through a float, so the
    // reference is rounded the same way before the exact comparison. The remaining constants are
    // compared in double precision.
    EXPECT_DOUBLE_EQ(d[0], (double) (float) (10000.0 / 203));
    const double want_d[] = { m1, c1, c2, c3, m2 };
    for (int i = 0; i < 5; i++)
        EXPECT_NEAR(d[i + 1], want_d[i], 1e-12) << i;

    // The text's curve puts the 203 cd/m2 reference white at PQ 58%
    // (ITU-R BT.2408) and inverts to itself.
    auto eotf = [&](double e) {
        e = std::pow(e, 1 / l[0]);
        // The clamp handles signals near zero, where e is less than c1 and the numerator would
        // turn negative ahead of the fractional power.
        e = std::max(e - l[1], 0.0) / (l[2] - l[3] * e);
        return std::pow(e, 1 / l[4]) * l[5];
    };
    // At zero light this returns c1 to the power m2, about 7.3e-7, and not exactly 0. The round
    // trip of 0.0 below therefore needs its tolerance of 1e-6; a tighter one would fail on the
    // formula itself.
    auto oetf = [&](double y) {
        y = std::pow(y / d[0], d[1]);
        y = (d[2] + d[3] * y) / (1 + d[4] * y);
        return std::pow(y, d[5]);
    };
    EXPECT_NEAR(eotf(0.58069), 1.0, 1e-3);
    EXPECT_NEAR(eotf(1.0), 10000.0 / 203, 1e-9);
    for (double e : { 0.0, 0.1, 0.5, 0.75, 1.0 })
        EXPECT_NEAR(oetf(eotf(e)), e, 1e-6) << e;
}

// ---------------------------------------------------------------------------
// HLG

// ARIB STD-B67 / ITU-R BT.2100.
constexpr double hlg_a = 0.17883277;
const double hlg_b = 1 - 4 * hlg_a;
// The constants b and c are derived from a so that the square-root and logarithmic pieces join up.
// They come to about 0.28467 and 0.55991.
const double hlg_c = 0.5 - hlg_a * std::log(4 * hlg_a);

struct HlgText {
    double lift_scale, lift, c, a, b, peak, gamma_m1;
    double luma[3];
};

// Reads the luma weights, which the stage puts in the shader header as a macro and names in the
// body. A non-void function cannot use the ASSERT macros, so a missing define records a failure
// and returns NaNs, which then fail the caller's EXPECT_NEAR checks without touching an empty
// match.
std::vector<double> luma_define(const StageShader &s, const std::string &ident)
{
    const auto items = match(s.header(), "#define " + ident + " vec3(%s, %s, %s)");
    if (!items) {
        ADD_FAILURE() << "no luma define " << ident << " in\n" << s.header();
        return { NAN, NAN, NAN };
    }
    return { s.value((*items)[0]), s.value((*items)[1]), s.value((*items)[2]) };
}

TEST(Transfer, HlgFollowsBt2100)
{
    // The peaks cover both sides of the gamma limit. 1000 gives 1.2, 2000 about 1.326 and 400
    // about 1.033, while 200 would give about 0.906 and is held at 1. The zero minimums make the
    // black lift vanish.
    const struct {
        float min_nits, max_nits;
    } cases[] = { { 0.0f, 1000.0f }, { 0.1f, 1000.0f }, { 0.0f, 400.0f },
                  { 0.05f, 2000.0f }, { 0.0f, 200.0f } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max_nits);
        SCOPED_TRACE(c.min_nits);
        const qv_color_space csp = space(QV_COLOR_TRANSFER_HLG, c.min_nits, c.max_nits);

        // The reference: system gamma for the nominal peak, raised to 1
        // below about 334 cd/m2, and the black lift.
        const double lw = c.max_nits / 203.0, lb = c.min_nits / 203.0;
        const double gamma = std::max(1.0, 1.2 + 0.42 * std::log10(c.max_nits / 1000.0));
        // For 0.1 and 1000 cd/m2 with gamma 1.2, the ratio 1e-4 to the power 1 / 1.2 is about
        // 4.64e-4; times 3 and square-rooted this gives a lift of about 0.0373. With a zero
        // minimum beta is 0 and the scaling becomes the identity.
        const double beta = std::sqrt(3 * std::pow(lb / lw, 1 / gamma));

        StageShader lin;
        qv_shader_linearize(lin.sh, &csp);
        const auto lift = values(lin, black_scale);
        ASSERT_EQ(lift.size(), 2u);
        EXPECT_NEAR(lift[0], 1 - beta, 1e-6);
        EXPECT_NEAR(lift[1], beta, 1e-6);
        // The pieces are written for twelve times the scene light and divided by 12 at the end. At
        // signal 0.5 the square gives 4 * 0.25 = 1, and at signal 1 the exponential gives about
        // 11.715 + 0.285 = 12, so full signal ends at 1.
        const auto abc = values(lin, "color.rgb = mix(vec3(4.0) * color.rgb * color.rgb,\n"
                                     "exp((color.rgb - vec3(%f)) * vec3(1.0/%f))\n"
                                     "+ vec3(%f),\n"
                                     "lessThan(vec3(0.5), color.rgb));\n"
                                     "color.rgb *= 1.0 / 12.0;");
        ASSERT_EQ(abc.size(), 3u);
        EXPECT_NEAR(abc[0], hlg_c, 1e-7);
        EXPECT_NEAR(abc[1], hlg_a, 1e-7);
        EXPECT_NEAR(abc[2], hlg_b, 1e-7);

        // The first and last placeholders are numbers, but the middle one is the name of the luma
        // macro, so the match is taken apart by hand instead of through values(). The 1e-6 floor
        // keeps the base of pow positive for black.
        const auto ootf = match(lin.body(), "color.rgb *= %s * pow(max(dot(%s, color.rgb), 1e-6), %s);");
        ASSERT_TRUE(ootf) << lin.body();
        const double peak = lin.value((*ootf)[0]), gamma_m1 = lin.value((*ootf)[2]);
        EXPECT_NEAR(peak, lw, 1e-5);
        EXPECT_NEAR(gamma_m1, gamma - 1, 1e-6);
        // BT.2020 luma coefficients (ITU-R BT.2020 Table 4).
        const auto luma = luma_define(lin, (*ootf)[1]);
        EXPECT_NEAR(luma[0], 0.2627, 2e-4);
        EXPECT_NEAR(luma[1], 0.6780, 2e-4);
        EXPECT_NEAR(luma[2], 0.0593, 2e-4);
        // For grey, the dot product is the grey value times the sum of the weights. Using the
        // emitted sum keeps the model equal to the shader even if rounding leaves it slightly off
        // 1.
        const double luma_sum = luma[0] + luma[1] + luma[2];

        StageShader delin;
        qv_shader_delinearize(delin.sh, &csp);
        // The text divides by the constant, so the number read is the peak itself and not its
        // reciprocal.
        const auto inv_peak = values(delin, "color.rgb *= 1.0 / %s;");
        ASSERT_EQ(inv_peak.size(), 1u);
        EXPECT_NEAR(inv_peak[0], lw, 1e-5);
        const auto iootf = match(delin.body(), "color.rgb *= 12.0 * pow(max(dot(%s, color.rgb), 1e-6), %s);");
        ASSERT_TRUE(iootf) << delin.body();
        const double inv_gamma = delin.value((*iootf)[1]);
        // With display luma Yd = Ys^gamma, scene light is display light over Ys^(gamma - 1), which
        // equals display light times Yd^((1 - gamma) / gamma). For gamma 1.2 the exponent is about
        // -0.1667, and for gamma 1 it is 0, so the luma term drops out.
        EXPECT_NEAR(inv_gamma, (1 - gamma) / gamma, 1e-6);
        const auto iabc = values(delin, "color.rgb = mix(vec3(0.5) * sqrt(color.rgb),\n"
                                        "vec3(%f) * log(color.rgb - vec3(%f)) + vec3(%f),\n"
                                        "lessThan(vec3(1.0), color.rgb));");
        ASSERT_EQ(iabc.size(), 3u);
        EXPECT_NEAR(iabc[0], hlg_a, 1e-7);
        EXPECT_NEAR(iabc[1], hlg_b, 1e-7);
        EXPECT_NEAR(iabc[2], hlg_c, 1e-7);
        const auto unlift = values(delin, black_scale);
        ASSERT_EQ(unlift.size(), 2u);
        // Solves v' = (1 - beta) v + beta for v. A beta of 0.0373 gives a scale of about 1.0388
        // and an offset of about -0.0388.
        EXPECT_NEAR(unlift[0], 1 / (1 - beta), 1e-5);
        EXPECT_NEAR(unlift[1], -beta / (1 - beta), 1e-5);

        // The text's curve on a grey signal against the BT.2100 HLG EOTF:
        // F = Lw * Ys^(gamma - 1) * E with E the inverse OETF of the lifted
        // signal, and Ys = E for grey.
        auto emitted_eotf = [&](double v) {
            v = lift[0] * std::max(v, 0.0) + lift[1];
            v = v <= 0.5 ? 4 * v * v : std::exp((v - abc[0]) / abc[1]) + abc[2];
            v /= 12;
            return v * peak * std::pow(std::max(v * luma_sum, 1e-6), gamma_m1);
        };
        // Runs the steps of emitted_eotf backwards: peak, system gamma, curve, then lift. The
        // factor 12 is merged into the gamma step, so the branch is chosen at f = 1 where the
        // forward curve used signal 0.5.
        auto emitted_oetf = [&](double f) {
            f /= inv_peak[0];
            f *= 12 * std::pow(std::max(f * luma_sum, 1e-6), inv_gamma);
            f = f <= 1 ? 0.5 * std::sqrt(f) : iabc[0] * std::log(f - iabc[1]) + iabc[2];
            return unlift[0] * f + unlift[1];
        };
        auto ref_eotf = [&](double v) {
            const double e1 = std::max(0.0, (1 - beta) * v + beta);
            const double e = e1 <= 0.5 ? e1 * e1 / 3 : (std::exp((e1 - hlg_c) / hlg_a) + hlg_b) / 12;
            return lw * std::pow(e, gamma);
        };
        // Zero is left out because the reference is 0 there when beta is 0, and the ratio would
        // divide by it. The 1e-6 floor on luma also has no effect at these levels.
        for (double v : { 0.1, 0.25, 0.5, 0.75, 1.0 }) {
            EXPECT_NEAR(emitted_eotf(v) / ref_eotf(v), 1.0, 2e-4) << v;
            EXPECT_NEAR(emitted_oetf(emitted_eotf(v)), v, 1e-4) << v;
        }
        EXPECT_NEAR(emitted_eotf(1.0), lw, 1e-3 * lw);

        StageShader both;
        qv_shader_linearize(both.sh, &csp);
        qv_shader_delinearize(both.sh, &csp);
        EXPECT_TRUE(compiles(qv_shader_finalize(both.sh)));
    }
}

// ---------------------------------------------------------------------------
// Camera log curves

struct LogCase {
    // The vectors passed to emit_lin and emit_delin hold the numbers in placeholder order of the
    // pattern next to them. A pattern and its lambda have to change together, since a shifted
    // placeholder would silently feed the wrong constant into the formula.
    qv_color_transfer trc;
    const char *lin, *delin;
    // The text's curves from the numbers it carries (after the initial clamp).
    std::function<double(const std::vector<double> &, double)> emit_lin, emit_delin;
    // The published encoding (scene value to signal) and its inverse.
    std::function<double(double)> encode, decode;
    std::vector<double> scene, signal;
};

TEST(Transfer, LogCurvesFollowTheirPublishedForms)
{
    // Panasonic V-Log.
    const double vb = 0.00873, vc = 0.241514, vd = 0.598206;
    // Sony S-Log and S-Log2.
    const double sa = 0.432699, sb = 0.037584, sc = 0.616596;

    // The shader text uses the natural logarithm while the published forms use base 10, so the
    // emitted factor is the published one over ln 10, for example 0.432699 / 2.302585, about
    // 0.1879. The encode and decode lambdas capture the constants above by reference, so the cases
    // must not outlive this function.
    const LogCase cases[] = {
        { QV_COLOR_TRANSFER_V_LOG,
          "color.rgb = mix((color.rgb - vec3(0.125)) * vec3(1.0/5.6),\n"
          "pow(vec3(10.0), (color.rgb - vec3(%f)) * vec3(1.0/%f))\n- vec3(%f),\n"
          "lessThanEqual(vec3(0.181), color.rgb));",
          "color.rgb = mix(vec3(5.6) * color.rgb + vec3(0.125),\n"
          "vec3(%f) * log(color.rgb + vec3(%f))\n+ vec3(%f),\n"
          "lessThanEqual(vec3(0.01), color.rgb));",
          [](const std::vector<double> &k, double y) {
              return y >= 0.181 ? std::pow(10.0, (y - k[0]) / k[1]) - k[2] : (y - 0.125) / 5.6;
          },
          [](const std::vector<double> &k, double x) {
              return x >= 0.01 ? k[0] * std::log(x + k[1]) + k[2] : 5.6 * x + 0.125;
          },
          [&](double x) { return x < 0.01 ? 5.6 * x + 0.125 : vc * std::log10(x + vb) + vd; },
          [&](double y) {
              // The V-Log split is 0.01 in scene light and 0.181 in signal, linked by 5.6 * 0.01 +
              // 0.125 = 0.181. Both exact values are among the samples, so the choice of branch at
              // the boundary is exercised.
              return y < 0.181 ? (y - 0.125) / 5.6 : std::pow(10.0, (y - vd) / vc) - vb;
          },
          { 0.0, 0.005, 0.01, 0.18, 1.0, 10.0 }, { 0.125, 0.15, 0.181, 0.4, 0.6, 0.9 } },
        { QV_COLOR_TRANSFER_S_LOG1,
          "color.rgb = pow(vec3(10.0), (color.rgb - vec3(%f)) * vec3(1.0/%f))\n- vec3(%f);",
          "color.rgb = vec3(%f) * log(color.rgb + vec3(%f)) + vec3(%f);",
          [](const std::vector<double> &k, double y) {
              return std::pow(10.0, (y - k[0]) / k[1]) - k[2];
          },
          [](const std::vector<double> &k, double x) { return k[0] * std::log(x + k[1]) + k[2]; },
          [&](double x) { return sa * std::log10(x + sb) + sc + 0.03; },
          [&](double y) { return std::pow(10.0, (y - sc - 0.03) / sa) - sb; },
          { 0.0, 0.01, 0.18, 0.9, 5.0 }, { 0.1, 0.2, 0.4, 0.6, 0.9 } },
        { QV_COLOR_TRANSFER_S_LOG2,
          "color.rgb = mix((color.rgb - vec3(%f)) * vec3(1.0/%f),\n"
          "(pow(vec3(10.0), (color.rgb - vec3(%f)) * vec3(1.0/%f))\n"
          "- vec3(%f)) * vec3(1.0/%f),\n"
          "lessThanEqual(vec3(%f), color.rgb));",
          "color.rgb = mix(vec3(%f) * color.rgb + vec3(%f),\n"
          "vec3(%f) * log(vec3(%f) * color.rgb + vec3(%f))\n+ vec3(%f),\n"
          "lessThanEqual(vec3(0.0), color.rgb));",
          [](const std::vector<double> &k, double y) {
              // The threshold is the last placeholder of the pattern, hence index 6. The two
              // pieces meet at scene value 0, where 0.432699 * log10(0.037584) + 0.646596 is about
              // 0.0300, the constant of the linear piece.
              return y >= k[6] ? (std::pow(10.0, (y - k[2]) / k[3]) - k[4]) / k[5]
                               : (y - k[0]) / k[1];
          },
          [](const std::vector<double> &k, double x) {
              return x >= 0 ? k[2] * std::log(k[3] * x + k[4]) + k[5] : k[0] * x + k[1];
          },
          [&](double x) {
              return x >= 0 ? sa * std::log10(155.0 * x / 219.0 + sb) + sc + 0.03
                            : x * 3.53881278538813 + 0.030001222851889303;
          },
          [&](double y) {
              return y >= 0.030001222851889303
                         ? 219.0 * (std::pow(10.0, (y - sc - 0.03) / sa) - sb) / 155.0
                         : (y - 0.030001222851889303) / 3.53881278538813;
          },
          { 0.0, 0.01, 0.18, 0.9, 5.0 }, { 0.0301, 0.2, 0.4, 0.6, 0.9 } },
    };

    for (const LogCase &c : cases) {
        SCOPED_TRACE(c.trc);
        const qv_color_space csp = space(c.trc);
        StageShader lin, delin;
        qv_shader_linearize(lin.sh, &csp);
        qv_shader_delinearize(delin.sh, &csp);
        const auto kl = values(lin, c.lin), kd = values(delin, c.delin);
        // An unmatched pattern gives an empty vector, and the lambdas index it without a check, so
        // the test has to stop here in that case.
        ASSERT_FALSE(kl.empty());
        ASSERT_FALSE(kd.empty());

        for (double x : c.scene)
            EXPECT_NEAR(c.emit_delin(kd, x), c.encode(x), 2e-6) << x;
        for (double y : c.signal) {
            const double want = c.decode(y);
            // The tolerance is absolute up to 1 and relative above it, since the exponentials
            // magnify small differences in the constants. V-Log at signal 0.9 decodes to about
            // 17.8, which allows an error of about 3.6e-4.
            EXPECT_NEAR(c.emit_lin(kl, y), want, 2e-5 * std::max(1.0, std::fabs(want))) << y;
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals and the linear space

TEST(Transfer, LinearSpaceEmitsNothingButSetsTheOutput)
{
    const qv_color_space csp = space(QV_COLOR_TRANSFER_LINEAR);
    for (auto stage : { qv_shader_linearize, qv_shader_delinearize }) {
        StageShader s;
        stage(s.sh, &csp);
        EXPECT_FALSE(qv_shader_is_failed(s.sh));
        EXPECT_EQ(s.body(), "");
        // A stage that returned early without declaring its output would still pass the empty-body
        // check, so the signature is tested separately.
        EXPECT_EQ(s.sh->output, QV_SHADER_SIG_COLOR);
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
}

TEST(Transfer, RefusalsFailTheShaderWithoutText)
{
    // Named variables because the case table stores pointers to them. The null entry covers a
    // missing colour space.
    const qv_color_space bad_hi = space(17), bad_lo = space(-1);
    const struct {
        const qv_color_space *csp;
        const char *log;
    } cases[] = {
        { &bad_hi, "Unknown colour transfer 17" },
        { &bad_lo, "Unknown colour transfer -1" },
        { nullptr, "Colour stage without a colour space" },
    };
    for (const auto &c : cases) {
        for (auto stage : { qv_shader_linearize, qv_shader_delinearize }) {
            StageShader s;
            stage(s.sh, c.csp);
            EXPECT_TRUE(qv_shader_is_failed(s.sh));
            // Exactly one matching error is required, so a refusal that goes unreported or is
            // reported twice fails.
            EXPECT_EQ(s.cap.count(QV_LOG_ERROR, c.log), 1) << s.cap.dump();
            EXPECT_EQ(s.body(), "");
        }
    }

    // A stage on a finished shader is refused by its gate.
    const qv_color_space srgb = space(QV_COLOR_TRANSFER_SRGB);
    StageShader s;
    qv_shader_linearize(s.sh, &srgb);
    ASSERT_NE(qv_shader_finalize(s.sh), nullptr);
    // Taken after finalizing, so that the comparison below sees only what the refused stages might
    // add. Null sigmoid parameters are valid and select the defaults, so the refusal can only stem
    // from the shader being finished.
    const std::string before = s.body();
    qv_shader_delinearize(s.sh, &srgb);
    qv_shader_sigmoidize(s.sh, nullptr);
    EXPECT_TRUE(qv_shader_is_failed(s.sh));
    EXPECT_EQ(s.body(), before);

    // Nothing happens to a NULL shader.
    qv_shader_linearize(nullptr, &srgb);
    qv_shader_sigmoidize(nullptr, nullptr);
    qv_color_repr repr = qv_color_repr_rgb;
    qv_shader_set_alpha(nullptr, &repr, QV_ALPHA_PREMULTIPLIED);
}

// ---------------------------------------------------------------------------
// Alpha

TEST(Alpha, ConvertsOnlyBetweenKnownDifferentModes)
{
    // The guard keeps fully transparent pixels from being divided by zero; their colour is left as
    // it is. Premultiplying needs no such guard.
    const char *divide = "if (color.a > 1e-6)\n    color.rgb /= vec3(color.a);\n";
    const char *multiply = "color.rgb *= vec3(color.a);\n";
    const struct {
        qv_alpha_mode from, to;
        const char *text;
        qv_alpha_mode after;
    } cases[] = {
        { QV_ALPHA_PREMULTIPLIED, QV_ALPHA_INDEPENDENT, divide, QV_ALPHA_INDEPENDENT },
        { QV_ALPHA_INDEPENDENT, QV_ALPHA_PREMULTIPLIED, multiply, QV_ALPHA_PREMULTIPLIED },
        { QV_ALPHA_UNKNOWN, QV_ALPHA_PREMULTIPLIED, "", QV_ALPHA_UNKNOWN },
        { QV_ALPHA_PREMULTIPLIED, QV_ALPHA_UNKNOWN, "", QV_ALPHA_PREMULTIPLIED },
        { QV_ALPHA_INDEPENDENT, QV_ALPHA_INDEPENDENT, "", QV_ALPHA_INDEPENDENT },
        { QV_ALPHA_PREMULTIPLIED, QV_ALPHA_PREMULTIPLIED, "", QV_ALPHA_PREMULTIPLIED },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from * 10 + c.to);
        StageShader s;
        // Puts a colour in the shader for the alpha step to work on. It adds nothing to the body,
        // as the rows with empty expected text confirm.
        ASSERT_TRUE(qv_shader_require(s.sh, QV_SHADER_SIG_COLOR, 0, 0));
        qv_color_repr repr = qv_color_repr_rgb;
        repr.alpha = c.from;
        // The representation is updated in place, and only when a conversion is emitted. A request
        // for UNKNOWN leaves PREMULTIPLIED recorded, so the record keeps describing the actual
        // pixels.
        qv_shader_set_alpha(s.sh, &repr, c.to);
        EXPECT_EQ(s.body(), c.text);
        EXPECT_EQ(repr.alpha, c.after);
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
}

// ---------------------------------------------------------------------------
// Sigmoid

double logistic(double t)
{
    return 1 / (1 + std::exp(-t));
}

TEST(Sigmoid, CurvesMatchTheLogisticAndInvertEachOther)
{
    // Zero stands for the default of that field alone: { 0.5, 0 } keeps its centre and takes the
    // slope 6.5, while { 0, 0 } equals the full defaults.
    const qv_sigmoid_params zero = { 0.0f, 0.0f }, half = { 0.5f, 0.0f }, steep = { 0.3f, 10.0f };
    const struct {
        const qv_sigmoid_params *params;
        double center, slope;
    } cases[] = {
        { nullptr, 0.75, 6.5 },
        { &qv_sigmoid_default_params, 0.75, 6.5 },
        { &zero, 0.75, 6.5 },
        { &half, 0.5, 6.5 },
        { &steep, 0.3, 10.0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.center * 100 + c.slope);
        // The logistic curve through (0, 0) and (1, 1) and its inverse.
        const double lo = logistic(-c.slope * c.center), hi = logistic(c.slope * (1 - c.center));
        auto unsig_ref = [&](double x) { return (logistic(c.slope * (x - c.center)) - lo) / (hi - lo); };
        auto sig_ref = [&](double y) {
            const double v = lo + y * (hi - lo);
            return c.center + std::log(v / (1 - v)) / c.slope;
        };

        StageShader s;
        qv_shader_sigmoidize(s.sh, c.params);
        qv_shader_unsigmoidize(s.sh, c.params);
        EXPECT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
        EXPECT_EQ(s.body().rfind("// qv_shader_sigmoidize\ncolor = clamp(color, 0.0, 1.0);\n", 0), 0u);
        EXPECT_NE(s.body().find("// qv_shader_unsigmoidize\ncolor = clamp(color, 0.0, 1.0);\n"),
                  std::string::npos);

        // The first two numbers are the centre and 1 / slope; the last two map the input onto lo
        // to hi. The logarithm is of 1 / v - 1, the reciprocal of the odds, which is why it is
        // subtracted where the reference adds.
        const auto k = values(s, "color = vec4(%s) - vec4(%s) *\n"
                                 "log(vec4(1.0) / (color * vec4(%s) + vec4(%s))\n"
                                 "- vec4(1.0));");
        const auto u = values(s, "color = vec4(%s) /\n"
                                 "(vec4(1.0) + exp(vec4(%s) * (vec4(%s) - color)))\n"
                                 "- vec4(%s);");
        ASSERT_EQ(k.size(), 4u);
        ASSERT_EQ(u.size(), 4u);
        // Only the numbers with a direct meaning are compared on their own. The scale and offset
        // of each direction are covered by the curve comparisons below, which would drift if
        // either were wrong.
        EXPECT_NEAR(k[0], c.center, 1e-7);
        EXPECT_NEAR(k[1], 1 / c.slope, 1e-7);
        EXPECT_NEAR(u[1], c.slope, 1e-6);
        EXPECT_NEAR(u[2], c.center, 1e-7);

        auto sig = [&](double x) {
            x = std::clamp(x, 0.0, 1.0);
            return k[0] - k[1] * std::log(1 / (x * k[2] + k[3]) - 1);
        };
        auto unsig = [&](double x) {
            x = std::clamp(x, 0.0, 1.0);
            return u[0] / (1 + std::exp(u[1] * (u[2] - x))) - u[3];
        };
        for (double x : { 0.0, 0.05, 0.3, 0.5, 0.75, 0.9, 1.0 }) {
            EXPECT_NEAR(unsig(x), unsig_ref(x), 1e-5) << x;
            EXPECT_NEAR(sig(x), sig_ref(x), 1e-4) << x;
            EXPECT_NEAR(unsig(sig(x)), x, 1e-5) << x;
        }
        EXPECT_NEAR(sig(0), 0, 1e-4);
        EXPECT_NEAR(sig(1), 1, 1e-4);
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
}

TEST(Sigmoid, ParametersWithoutAFiniteCurveFailTheShader)
{
    // The NaN centre and infinite slope spoil the constants directly. The slope of 1e-30 is not
    // zero, so it does not select the default, but both end values round to 0.5 and the span hi -
    // lo becomes 0, leaving no finite scale.
    const qv_sigmoid_params cases[] = { { NAN, 6.5f }, { 0.75f, INFINITY }, { 0.5f, 1e-30f } };
    for (const qv_sigmoid_params &p : cases) {
        StageShader s;
        qv_shader_unsigmoidize(s.sh, &p);
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        EXPECT_GE(s.cap.count_at_most(QV_LOG_ERROR), 1);
    }
}

// Constants become specialization constants with a GPU that has them.
TEST(Transfer, StagesCompileWithSpecializationConstants)
{
    // Declaration order matters: the GPU uses the log and the shader uses the parameters that
    // point to the GPU. Destruction runs in reverse, so each object goes before what it relies on.
    CapturingLog cap;
    TestGpu gpu(cap.log);
    qv_shader_params params = {};
    params.gpu = gpu.gpu;
    StageShader s(&params);
    const qv_color_space hlg = space(QV_COLOR_TRANSFER_HLG, 0.1f, 1000.0f);
    const qv_color_space bt1886 = space(QV_COLOR_TRANSFER_BT_1886, 0.1f, 300.0f);
    // Linearize and delinearize each run twice with different curves, so repeated stages must also
    // get distinct constants in one program.
    qv_shader_linearize(s.sh, &hlg);
    qv_shader_delinearize(s.sh, &hlg);
    qv_shader_sigmoidize(s.sh, nullptr);
    qv_shader_unsigmoidize(s.sh, nullptr);
    qv_shader_linearize(s.sh, &bt1886);
    qv_shader_delinearize(s.sh, &bt1886);
    const qv_shader_result *res = qv_shader_finalize(s.sh);
    ASSERT_NE(res, nullptr);
    // Without this check the test could pass with plain literals in the text and never touch the
    // specialization path.
    EXPECT_GT(res->num_constants, 0);
    EXPECT_TRUE(compiles(res));
}

} // namespace
