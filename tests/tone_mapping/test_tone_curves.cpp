// The tone curves: each maps its source range onto its target range, BT.2390
// against the Recommendation's EETF, ST 2094-10 through its three points,
// ST 2094-40 with and without metadata, and the spline's knee.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tone_mapping_internal.h"
#include "tone_reference.h"

namespace {

using tone_ref::from_nits;
using tone_ref::pq_from_nits;
using tone_ref::to_nits;

struct range_case {
    const char *what;
    double in_min, in_max, out_min, out_max; // cd/m^2
    qv_hdr_scaling in_unit, out_unit;
};

qv_tone_map_params make_params(const qv_tone_map_function *fn, const range_case &r, size_t size)
{
    qv_tone_map_params p{};
    p.function = fn;
    p.input_scaling = r.in_unit;
    p.output_scaling = r.out_unit;
    p.lut_size = size;
    p.input_min = (float) from_nits(r.in_unit, r.in_min);
    p.input_max = (float) from_nits(r.in_unit, r.in_max);
    p.output_min = (float) from_nits(r.out_unit, r.out_min);
    p.output_max = (float) from_nits(r.out_unit, r.out_max);
    return p;
}

std::vector<float> generate(const qv_tone_map_params &p)
{
    std::vector<float> lut(p.lut_size, -1.0f);
    qv_tone_map_generate(lut.data(), &p);
    return lut;
}

// Every curve takes the source black to the target black and the source peak
// to the target peak (a curve that cannot expand to the source peak when the
// target is brighter). "clip" instead clamps both into the target range.
TEST(ToneCurves, MapSourceRangeOntoTargetRange)
{
    const range_case ranges[] = {
        { "SDR to the same SDR", 0.2, 203, 0.2, 203, QV_HDR_NITS, QV_HDR_NITS },
        { "SDR to a dimmer SDR", 0.2, 203, 0.1, 100, QV_HDR_NORM, QV_HDR_NORM },
        { "HDR to SDR", 0.005, 1000, 0.2, 203, QV_HDR_PQ, QV_HDR_NITS },
        { "HDR to SDR, source black 0", 0, 4000, 0.1, 300, QV_HDR_NITS, QV_HDR_PQ },
        { "HDR to HDR", 0.005, 4000, 0.005, 1000, QV_HDR_PQ, QV_HDR_PQ },
        { "HDR to SDR in SQRT units", 0.01, 1000, 0.5, 250, QV_HDR_SQRT, QV_HDR_NORM },
        { "SDR to HDR", 0.2, 203, 0.005, 1000, QV_HDR_NITS, QV_HDR_NORM },
        { "dim SDR to HDR", 0.1, 100, 0, 4000, QV_HDR_PQ, QV_HDR_NITS },
    };
    for (const qv_tone_map_function *const *f = qv_tone_map_functions; *f; f++) {
        for (const range_case &r : ranges) {
            SCOPED_TRACE(testing::Message() << (*f)->name << ": " << r.what);
            const qv_tone_map_params p = make_params(*f, r, 65);
            qv_tone_map_params inferred = p;
            const qv_tone_map_function *fn = qv_tone_map_params_infer(&inferred);
            const double peak = fn->map_inverse ? r.out_max : std::min(r.out_max, r.in_max);
            double want_lo = r.out_min, want_hi = peak;
            if (fn == &qv_tone_map_clip) {
                want_lo = std::clamp(r.in_min, r.out_min, peak);
                want_hi = std::clamp(r.in_max, r.out_min, peak);
            }

            const std::vector<float> lut = generate(p);
            for (size_t i = 0; i < lut.size(); i++) {
                ASSERT_TRUE(std::isfinite(lut[i])) << i;
                if (i > 0) {
                    EXPECT_GE(lut[i], lut[i - 1] - 1e-6f * std::fabs(lut[i - 1])) << i;
                }
            }
            // Compared in PQ, where 1e-4 is a tenth of a 10-bit code value.
            // The filmic curve's toe sits a hair above zero (its black is
            // 0.004 / 0.06 - 0.06666666, a few 1e-9), which lifts the target
            // black by a few per cent: about two code values.
            const double black_tol = fn == &qv_tone_map_hable ? 2e-3 : 1e-4;
            EXPECT_NEAR(pq_from_nits(to_nits(r.out_unit, lut.front())), pq_from_nits(want_lo), black_tol);
            EXPECT_NEAR(pq_from_nits(to_nits(r.out_unit, lut.back())), pq_from_nits(want_hi), 1e-4);

            // Sampling maps exactly like generation.
            EXPECT_EQ(qv_tone_map_sample(p.input_min, &p), lut.front());
            EXPECT_EQ(qv_tone_map_sample(p.input_max, &p), lut.back());
            EXPECT_EQ(qv_tone_map_sample(p.input_max * 2 + 1, &p), lut.back());
        }
    }
}

// A curve that cannot expand maps a brighter target as if its peak were the
// source's.
TEST(ToneCurves, CompressingCurvesIgnoreBrighterTarget)
{
    const range_case brighter = { "", 0.2, 203, 0.1, 1000, QV_HDR_NITS, QV_HDR_NITS };
    const range_case equal = { "", 0.2, 203, 0.1, 203, QV_HDR_NITS, QV_HDR_NITS };
    for (const qv_tone_map_function *const *f = qv_tone_map_functions; *f; f++) {
        if (!(*f)->map || (*f)->map_inverse)
            continue;
        SCOPED_TRACE((*f)->name);
        EXPECT_EQ(generate(make_params(*f, brighter, 33)), generate(make_params(*f, equal, 33)));
    }
}

// The EETF of Report ITU-R BT.2390, transcribed in double precision: a
// Hermite spline from the knee KS = 1.5 maxLum - 0.5 to the target peak and
// a black lift b (1 - E2)^4, on PQ values normalised to the source range.
double bt2390_eetf(double e, double src_black, double src_white, double dst_black, double dst_white)
{
    const double span = src_white - src_black;
    const double e1 = (e - src_black) / span;
    const double min_lum = (dst_black - src_black) / span;
    const double max_lum = (dst_white - src_black) / span;
    const double ks = 1.5 * max_lum - 0.5;
    const double b = min_lum;

    double e2 = e1;
    if (e1 >= ks && ks < 1) {
        const double t = (e1 - ks) / (1 - ks);
        e2 = (2 * t * t * t - 3 * t * t + 1) * ks + (t * t * t - 2 * t * t + t) * (1 - ks) +
             (-2 * t * t * t + 3 * t * t) * max_lum;
    }
    const double e3 = e2 + b * std::pow(1 - e2, 4);
    return e3 * span + src_black;
}

TEST(ToneCurves, Bt2390MatchesRecommendation)
{
    const range_case ranges[] = {
        { "1000 to 203, black 0", 0, 1000, 0, 203, QV_HDR_PQ, QV_HDR_PQ },
        { "4000 to 600 with black lift", 0.005, 4000, 0.1, 600, QV_HDR_PQ, QV_HDR_PQ },
        { "10000 to 1000 with black lift", 0, 10000, 0.05, 1000, QV_HDR_PQ, QV_HDR_PQ },
        { "1000 to 300, same black", 0.001, 1000, 0.001, 300, QV_HDR_PQ, QV_HDR_PQ },
        { "600 to 1000 (identity)", 0.005, 600, 0.005, 1000, QV_HDR_PQ, QV_HDR_PQ },
    };
    for (const range_case &r : ranges) {
        SCOPED_TRACE(r.what);
        qv_tone_map_params p = make_params(&qv_tone_map_bt2390, r, 0);
        p.param = 0.5f; // the Recommendation's knee
        const double lb = p.input_min, lw = p.input_max;
        const double lmin = p.output_min, lmax = std::min<double>(p.output_max, lw);
        // Without a black lift the two agree to float precision. With one,
        // the library scales the lift so that the peak stays on the target
        // instead of overshooting it by b (1 - maxLum)^4; the two then agree
        // to a quarter of a 10-bit code value.
        const double tol = lmin == lb ? 2e-6 : 0.25 / 1023;
        for (int i = 0; i <= 40; i++) {
            const double x = lb + (lw - lb) * i / 40.0;
            const double ref = bt2390_eetf(x, lb, lw, lmin, lmax);
            EXPECT_NEAR(qv_tone_map_sample((float) x, &p), std::min(ref, lmax), tol) << x;
        }
    }
}

TEST(ToneCurves, St2094_10PassesItsThreePoints)
{
    struct case_10 {
        double in_min, in_max, in_avg, out_min, out_max;
        float param;
    };
    const case_10 cases[] = {
        { 0.005, 1000, 0, 0.2, 203, 0 },
        { 0.005, 1000, 0, 0.2, 203, 0.2f },
        { 0, 4000, 60, 0.1, 600, 1.0f },
        { 1, 10000, 0, 0.5, 1000, 0.8f },
        { 0.1, 400, 20, 0.1, 350, 0 },
    };
    for (const case_10 &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_max << " -> " << c.out_max << " param " << c.param);
        const range_case r = { "", c.in_min, c.in_max, c.out_min, c.out_max, QV_HDR_NITS, QV_HDR_NITS };
        qv_tone_map_params p = make_params(&qv_tone_map_st2094_10, r, 0);
        p.param = c.param;
        p.input_avg = (float) c.in_avg;
        const double k = c.param ? c.param : 0.5;
        const tone_ref::knee knee =
            tone_ref::knee_point(c.in_min, c.in_max, c.in_avg, c.out_min, c.out_max, k);

        EXPECT_NEAR(qv_tone_map_sample((float) c.in_min, &p), c.out_min, 1e-4 * c.out_max);
        EXPECT_NEAR(qv_tone_map_sample((float) knee.src, &p), knee.dst, 1e-3 * knee.dst);
        EXPECT_NEAR(qv_tone_map_sample((float) c.in_max, &p), c.out_max, 1e-4 * c.out_max);
    }
}

// BT.1886 normalisation and expansion, and a Bezier curve by de Casteljau's
// construction (not the binomial sum the library evaluates).
double bt1886_norm(double x, double lo, double hi)
{
    const double g = 1 / 2.4;
    return std::pow((std::pow(x, g) - std::pow(lo, g)) / (std::pow(hi, g) - std::pow(lo, g)), 2.4);
}

double bt1886_expand(double y, double lo, double hi)
{
    const double g = 1 / 2.4;
    return std::pow((std::pow(hi, g) - std::pow(lo, g)) * std::pow(y, g) + std::pow(lo, g), 2.4);
}

double de_casteljau(std::vector<double> pts, double t)
{
    for (size_t n = pts.size() - 1; n > 0; n--)
        for (size_t i = 0; i < n; i++)
            pts[i] = pts[i] * (1 - t) + pts[i + 1] * t;
    return pts[0];
}

TEST(ToneCurves, St2094_40FollowsMetadataMadeForTheTarget)
{
    const range_case r = { "", 0.005, 1000, 0.2, 400, QV_HDR_NITS, QV_HDR_NITS };
    qv_tone_map_params p = make_params(&qv_tone_map_st2094_40, r, 0);
    const float anchors[] = { 0.35f, 0.6f, 0.78f, 0.9f, 0.97f };
    p.hdr.bezier.target_luma = 400; // made for exactly this display
    p.hdr.bezier.knee_x = 0.12f;
    p.hdr.bezier.knee_y = 0.3f;
    p.hdr.bezier.num_anchors = 5;
    std::copy(std::begin(anchors), std::end(anchors), p.hdr.bezier.anchors);

    std::vector<double> pts = { 0 };
    pts.insert(pts.end(), std::begin(anchors), std::end(anchors));
    pts.push_back(1);
    const double kx = 0.12, ky = 0.3;
    for (int i = 0; i <= 32; i++) {
        const double x = r.in_min + (r.in_max - r.in_min) * std::pow(i / 32.0, 3);
        const double v = bt1886_norm(x, r.in_min, r.in_max);
        const double y = v <= kx ? v * ky / kx : ky + (1 - ky) * de_casteljau(pts, (v - kx) / (1 - kx));
        const double want = bt1886_expand(y, r.out_min, r.out_max);
        EXPECT_NEAR(qv_tone_map_sample((float) x, &p), want, 1e-4 * want + 1e-5) << x;
    }
}

TEST(ToneCurves, St2094_40WithoutMetadataIsIdentityOnEqualRanges)
{
    const range_case r = { "", 0.005, 1000, 0.005, 1000, QV_HDR_NITS, QV_HDR_NITS };
    const qv_tone_map_params p = make_params(&qv_tone_map_st2094_40, r, 0);
    for (double x : { 0.005, 0.1, 1.0, 10.0, 100.0, 203.0, 500.0, 1000.0 })
        EXPECT_NEAR(qv_tone_map_sample((float) x, &p), x, 1e-4 * x) << x;
}

// Metadata made for a brighter or a dimmer display still maps black to
// black and peak to peak, monotonically.
TEST(ToneCurves, St2094_40AdaptsMetadataToOtherDisplays)
{
    const range_case r = { "", 0.005, 1000, 0.2, 300, QV_HDR_NITS, QV_HDR_NITS };
    for (float target : { 100.0f, 203.0f, 600.0f, 1000.0f, 4000.0f }) {
        SCOPED_TRACE(target);
        qv_tone_map_params p = make_params(&qv_tone_map_st2094_40, r, 129);
        p.hdr.bezier.target_luma = target;
        p.hdr.bezier.knee_x = 0.1f;
        p.hdr.bezier.knee_y = 0.25f;
        p.hdr.bezier.num_anchors = 3;
        p.hdr.bezier.anchors[0] = 0.5f;
        p.hdr.bezier.anchors[1] = 0.8f;
        p.hdr.bezier.anchors[2] = 0.95f;
        const std::vector<float> lut = generate(p);
        EXPECT_NEAR(lut.front(), 0.2f, 1e-4f);
        EXPECT_NEAR(lut.back(), 300.0f, 1e-2f);
        for (size_t i = 1; i < lut.size(); i++)
            EXPECT_GE(lut[i], lut[i - 1]) << i;
    }
}

// A host's function object with this curve and an inverse of its own gets
// no peak limit from the framework: a target peak a hair above the source's
// (still below the margin that selects the inverse) must give a curve, not
// NaN, also when the metadata target is at or near the source peak.
TEST(ToneCurves, St2094_40WithATargetPeakJustAboveTheSource)
{
    qv_tone_map_function fn = qv_tone_map_st2094_40;
    fn.map_inverse = qv_tone_map_clip.map;
    const float peak = std::nextafter(1000.0f, 2000.0f);
    const range_case r = { "", 0.005, 1000, 0.2, peak, QV_HDR_NITS, QV_HDR_NITS };
    for (float target : { 900.0f, 1000.0f, 2000.0f }) {
        SCOPED_TRACE(target);
        qv_tone_map_params p = make_params(&fn, r, 65);
        p.hdr.bezier.target_luma = target;
        p.hdr.bezier.knee_x = 0.1f;
        p.hdr.bezier.knee_y = 0.25f;
        p.hdr.bezier.num_anchors = 2;
        p.hdr.bezier.anchors[0] = 0.5f;
        p.hdr.bezier.anchors[1] = 0.8f;
        const std::vector<float> lut = generate(p);
        EXPECT_NEAR(lut.front(), 0.2f, 1e-4f);
        EXPECT_NEAR(lut.back(), 1000.0f, 1e-2f);
        for (size_t i = 1; i < lut.size(); i++)
            EXPECT_GT(lut[i], lut[i - 1]) << i;
    }
}

// The spline goes through both black points, the knee and both peaks, and at
// contrast 1 keeps slope 1 through the knee; both ways.
TEST(ToneCurves, SplineThroughKneeWithUnitSlopeAtContrastOne)
{
    const range_case ranges[] = {
        { "HDR to SDR", 0.005, 1000, 0.2, 203, QV_HDR_PQ, QV_HDR_PQ },
        { "HDR to HDR", 0, 4000, 0.01, 1000, QV_HDR_PQ, QV_HDR_PQ },
        { "SDR to HDR", 0.2, 203, 0.005, 1000, QV_HDR_PQ, QV_HDR_PQ },
    };
    for (const range_case &r : ranges) {
        SCOPED_TRACE(r.what);
        qv_tone_map_params p = make_params(&qv_tone_map_spline, r, 0);
        p.param = 1.0f;
        const tone_ref::knee knee = tone_ref::knee_point(r.in_min, r.in_max, 0, r.out_min, r.out_max, 0.7);
        const double kx = pq_from_nits(knee.src), ky = pq_from_nits(knee.dst);

        EXPECT_NEAR(qv_tone_map_sample(p.input_min, &p), p.output_min, 1e-5);
        EXPECT_NEAR(qv_tone_map_sample((float) kx, &p), ky, 1e-5);
        EXPECT_NEAR(qv_tone_map_sample(p.input_max, &p), p.output_max, 1e-5);
        const double h = 1e-3;
        const double slope =
            (qv_tone_map_sample((float) (kx + h), &p) - qv_tone_map_sample((float) (kx - h), &p)) / (2 * h);
        EXPECT_NEAR(slope, 1.0, 1e-2);
    }
}

// With the target span wider than the source span (the target black below
// the source's), there is nothing to compress: the curve stretches linearly
// instead of jumping at the knee.
TEST(ToneCurves, MobiusWithWiderTargetSpanIsContinuous)
{
    const range_case r = { "", 20, 203, 0, 203, QV_HDR_NITS, QV_HDR_NITS };
    const qv_tone_map_params p = make_params(&qv_tone_map_mobius, r, 101);
    const std::vector<float> lut = generate(p);
    EXPECT_NEAR(lut.front(), 0.0f, 1e-4f);
    EXPECT_NEAR(lut.back(), 203.0f, 1e-3f);
    const float step = 203.0f / 100;
    for (size_t i = 1; i < lut.size(); i++)
        EXPECT_NEAR(lut[i] - lut[i - 1], step, 1e-3f) << i;
}

} // namespace
