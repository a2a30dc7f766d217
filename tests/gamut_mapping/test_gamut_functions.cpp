// The mapping functions on whole grids, checked in linear RGB through an
// independent conversion and against each other where they must agree.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "gamut_mapping/gamut_reference.h"
#include "gamut_mapping_internal.h"

namespace {

using gamut_ref::vec3;

const float sdr_black = (float) gamut_ref::pq_oetf(0.203 / 10000);
const float sdr_white = (float) gamut_ref::pq_oetf(203.0 / 10000);

const qv_raw_primaries &prim(qv_color_primaries p)
{
    return *qv_raw_primaries_get(p);
}

qv_gamut_map_params make_params(const qv_gamut_map_function *fn, qv_color_primaries in,
                                qv_color_primaries out, int size_I = 12, int size_C = 16,
                                int size_h = 40)
{
    qv_gamut_map_params p{};
    p.function = fn;
    p.input_gamut = prim(in);
    p.output_gamut = prim(out);
    p.min_luma = sdr_black;
    p.max_luma = sdr_white;
    p.lut_size_I = size_I;
    p.lut_size_C = size_C;
    p.lut_size_h = size_h;
    p.lut_stride = 3;
    return p;
}

std::vector<float> generate(const qv_gamut_map_params &p)
{
    std::vector<float> lut((size_t) p.lut_size_I * p.lut_size_C * p.lut_size_h * 3);
    EXPECT_TRUE(qv_gamut_map_generate(lut.data(), &p));
    return lut;
}

// The grid before mapping.
std::vector<float> unmapped(qv_gamut_map_params p)
{
    p.function = nullptr;
    return generate(p);
}

// Whether the entry's non-linear LMS all lie in [0, 1]: only those survive a
// round trip through linear light unchanged.
bool representable(const float *ipt)
{
    const vec3 lms = gamut_ref::mul(gamut_ref::inverse(gamut_ref::lms2ipt()), vec3{ ipt[0], ipt[1], ipt[2] });
    for (double v : lms)
        if (v < 0.0 || v > 1.0)
            return false;
    return true;
}

int count_representable(const std::vector<float> &grid)
{
    int n = 0;
    for (size_t i = 0; i < grid.size(); i += 3)
        n += representable(&grid[i]);
    return n;
}

// Largest distance of any component between two grids, over the entries of
// `grid` that are representable.
float max_diff(const std::vector<float> &a, const std::vector<float> &b,
               const std::vector<float> *grid = nullptr)
{
    float d = 0.0f;
    for (size_t i = 0; i < a.size(); i++)
        if (!grid || representable(&(*grid)[i - i % 3]))
            d = fmaxf(d, fabsf(a[i] - b[i]));
    return d;
}

// Every mapped entry in the target gamut, in linear RGB (relative to the
// target's peak) within `tol`.
void expect_in_gamut(const std::vector<float> &lut, const qv_gamut_map_params &p, double tol)
{
    const double lo = gamut_ref::pq_eotf(p.min_luma), hi = gamut_ref::pq_eotf(p.max_luma);
    double worst = 0.0;
    for (size_t i = 0; i < lut.size(); i += 3) {
        const vec3 rgb = gamut_ref::ipt_to_rgb(p.output_gamut, { lut[i], lut[i + 1], lut[i + 2] });
        for (double v : rgb)
            worst = fmax(worst, fmax(lo - v, v - hi) / hi);
    }
    EXPECT_LE(worst, tol);
}

TEST(GamutFunctions, ClippingOutputsStayInGamut)
{
    const qv_gamut_map_function *fns[] = {
        &qv_gamut_map_relative, &qv_gamut_map_absolute, &qv_gamut_map_desaturate,
        &qv_gamut_map_darken,
    };
    for (const qv_gamut_map_function *fn : fns) {
        SCOPED_TRACE(fn->name);
        // The colour-mapping stage's default grid.
        const qv_gamut_map_params p =
            make_params(fn, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709, 23, 32, 128);
        expect_in_gamut(generate(p), p, 2e-3);
    }
}

TEST(GamutFunctions, AbsoluteMatchesRelativeUnderOneWhite)
{
    // BT.2020 -> BT.709 share D65, so the adaptation is the identity; the two
    // agree wherever the grid survives the detour through linear light.
    const qv_gamut_map_params pr =
        make_params(&qv_gamut_map_relative, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709);
    const std::vector<float> grid = unmapped(pr), rel = generate(pr);
    const std::vector<float> abs =
        generate(make_params(&qv_gamut_map_absolute, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709));
    EXPECT_LT(max_diff(rel, abs, &grid), 5e-4f);
    EXPECT_GT(count_representable(grid), (int) grid.size() / 3 / 4);

    // Under another white the two differ.
    const std::vector<float> rel_dci =
        generate(make_params(&qv_gamut_map_relative, QV_COLOR_PRIMARIES_DCI_P3, QV_COLOR_PRIMARIES_BT_709));
    const std::vector<float> abs_dci =
        generate(make_params(&qv_gamut_map_absolute, QV_COLOR_PRIMARIES_DCI_P3, QV_COLOR_PRIMARIES_BT_709));
    EXPECT_GT(max_diff(rel_dci, abs_dci), 1e-2f);
}

TEST(GamutFunctions, DarkenIntoALargerGamutIsRelative)
{
    const qv_gamut_map_params pr =
        make_params(&qv_gamut_map_relative, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_2020);
    const std::vector<float> grid = unmapped(pr), rel = generate(pr);
    const std::vector<float> dark =
        generate(make_params(&qv_gamut_map_darken, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_2020));
    EXPECT_LT(max_diff(rel, dark, &grid), 5e-4f);
    EXPECT_GT(count_representable(grid), (int) grid.size() / 3 / 4);

    // Into a smaller gamut, bright colours get darker than a plain clip makes them.
    const qv_gamut_map_params pd =
        make_params(&qv_gamut_map_darken, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709);
    const std::vector<float> d2 = generate(pd);
    const std::vector<float> r2 =
        generate(make_params(&qv_gamut_map_relative, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709));
    double sum_d = 0, sum_r = 0;
    for (size_t i = 0; i < d2.size(); i += 3) {
        sum_d += d2[i];
        sum_r += r2[i];
    }
    EXPECT_LT(sum_d, sum_r);
}

TEST(GamutFunctions, HighlightMarksOnlyOutOfGamut)
{
    const qv_gamut_map_params p =
        make_params(&qv_gamut_map_highlight, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709);
    const std::vector<float> before = unmapped(p), after = generate(p);
    gamut_record out;
    gamut_cusp cusp;
    gamut_prepare(&p, &out, &cusp, nullptr, nullptr);
    int inside = 0, outside = 0;
    for (size_t i = 0; i < before.size(); i += 3) {
        const float *b = &before[i], *a = &after[i];
        if (ipt_in_gamut(b, &out)) {
            inside++;
            ASSERT_EQ(a[0], b[0]);
            ASSERT_EQ(a[1], b[1]);
            ASSERT_EQ(a[2], b[2]);
        } else {
            outside++;
            ASSERT_EQ(a[0], b[0] + 0.1f);
            ASSERT_EQ(a[1], b[1] * -1.2f);
            ASSERT_EQ(a[2], b[2] * -1.2f);
        }
    }
    EXPECT_GT(inside, 100);
    EXPECT_GT(outside, 100);
}

TEST(GamutFunctions, LinearScalesAllChromaAlike)
{
    // Same gamuts: the grid is kept.
    const qv_gamut_map_params same =
        make_params(&qv_gamut_map_linear, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_709);
    EXPECT_LT(max_diff(generate(same), unmapped(same)), 1e-6f);

    // Narrowing: one factor below 1 for every entry, intensity and hue kept.
    const qv_gamut_map_params p =
        make_params(&qv_gamut_map_linear, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709);
    const std::vector<float> before = unmapped(p), after = generate(p);
    float a = -1.0f;
    for (size_t i = 0; i < before.size(); i += 3) {
        const float cb = hypotf(before[i + 1], before[i + 2]);
        const float ca = hypotf(after[i + 1], after[i + 2]);
        ASSERT_EQ(after[i], before[i]);
        if (cb < 0.05f)
            continue;
        if (a < 0)
            a = ca / cb;
        ASSERT_NEAR(ca / cb, a, 1e-5);
        const float dh = atan2f(after[i + 2], after[i + 1]) - atan2f(before[i + 2], before[i + 1]);
        ASSERT_NEAR(remainderf(dh, 2 * (float) M_PI), 0.0f, 1e-5);
    }
    EXPECT_GT(a, 0.3f);
    EXPECT_LT(a, 0.95f);
}

TEST(GamutFunctions, SaturationSendsPrimariesToPrimaries)
{
    const qv_gamut_map_params p =
        make_params(&qv_gamut_map_saturation, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_2020);
    const double peak = gamut_ref::pq_eotf(sdr_white);
    const vec3 colors[] = { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 0.2, 0.7, 0.4 } };
    for (const vec3 &c : colors) {
        const vec3 rgb = { c[0] * peak * 0.8, c[1] * peak * 0.8, c[2] * peak * 0.8 };
        const vec3 src = gamut_ref::rgb_to_ipt(p.input_gamut, rgb);
        const vec3 dst = gamut_ref::rgb_to_ipt(p.output_gamut, rgb);
        float ipt[3] = { (float) src[0], (float) src[1], (float) src[2] };
        qv_gamut_map_sample(ipt, &p);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(ipt[i], dst[i], 2e-4) << c[0] << c[1] << c[2] << " " << i;
    }
}

TEST(GamutFunctions, PerceptualWithinOneGamut)
{
    // No hue shift and no chroma compression: colours well inside the gamut
    // (no channel near the peak, where the channel soft clip starts) come
    // back as they were, up to the PQ round trip.
    const qv_gamut_map_params p =
        make_params(&qv_gamut_map_perceptual, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_709);
    const std::vector<float> before = unmapped(p), after = generate(p);
    const double lo = gamut_ref::pq_eotf(p.min_luma), hi = gamut_ref::pq_eotf(p.max_luma);
    int inside = 0;
    for (size_t i = 0; i < before.size(); i += 3) {
        const vec3 rgb = gamut_ref::ipt_to_rgb(p.output_gamut, { before[i], before[i + 1], before[i + 2] });
        bool well_inside = true;
        for (double v : rgb)
            well_inside = well_inside && v >= lo && v <= 0.65 * hi;
        if (!well_inside)
            continue;
        inside++;
        for (int c = 0; c < 3; c++)
            ASSERT_NEAR(after[i + c], before[i + c], 1e-4) << i;
    }
    EXPECT_GT(inside, 100);
}

TEST(GamutFunctions, PerceptualTurnsHuesTowardsTheTarget)
{
    // BT.2020 -> BT.709: a colour at the source's boundary lands near the
    // target's primary of the same name, closer in hue than a plain clip.
    const qv_gamut_map_params pp =
        make_params(&qv_gamut_map_perceptual, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709);
    qv_gamut_map_params pr = pp;
    pr.function = &qv_gamut_map_relative;
    const double peak = gamut_ref::pq_eotf(sdr_white) * 0.6;
    const vec3 colors[] = { { 0, 1, 0 }, { 0, 0, 1 }, { 0, 1, 1 } };
    for (const vec3 &c : colors) {
        SCOPED_TRACE(testing::Message() << c[0] << c[1] << c[2]);
        const vec3 rgb = { c[0] * peak, c[1] * peak, c[2] * peak };
        const vec3 src = gamut_ref::rgb_to_ipt(pp.input_gamut, rgb);
        const vec3 want = gamut_ref::rgb_to_ipt(pp.output_gamut, rgb);
        const double want_h = atan2(want[2], want[1]);
        float a[3] = { (float) src[0], (float) src[1], (float) src[2] };
        float b[3] = { a[0], a[1], a[2] };
        qv_gamut_map_sample(a, &pp);
        qv_gamut_map_sample(b, &pr);
        const double dp = fabs(remainder(atan2(a[2], a[1]) - want_h, 2 * M_PI));
        const double dr = fabs(remainder(atan2(b[2], b[1]) - want_h, 2 * M_PI));
        EXPECT_LT(dp, dr);
    }
}

} // namespace
