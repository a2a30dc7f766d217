// Tone-mapping framework: the preset list, parameter comparison, the no-op
// test, inference (with the automatic choice), the knee rule, and tables
// from degenerate or hostile parameters.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tone_mapping_internal.h"
#include "tone_reference.h"

namespace {

// NaN compares false with everything, itself included. The tests use it both as a hostile input
// and, in the degenerate-range table, as a mark meaning "no single expected value".
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// The value-initialised struct leaves param, input_avg and the HDR metadata at zero, which stands
// for an unset parameter, an unknown average and no anchors. Tests that need other values or other
// units overwrite the fields after the call, so both scalings here are only a starting point.
qv_tone_map_params nits_params(const qv_tone_map_function *fn, float in_min, float in_max,
                               float out_min, float out_max)
{
    qv_tone_map_params p{};
    p.function = fn;
    p.input_scaling = p.output_scaling = QV_HDR_NITS;
    p.lut_size = 16;
    p.input_min = in_min;
    p.input_max = in_max;
    p.output_min = out_min;
    p.output_max = out_max;
    return p;
}

TEST(ToneMapPresets, ListParametersAndLookup)
{
    struct expected {
        const qv_tone_map_function *fn;
        const char *name, *description, *param_desc;
        float min, def, max;
        qv_hdr_scaling scaling;
        bool map, inverse;
    };
    // Row order is part of the check: row i is compared with entry i of the public list, so
    // reordering the list fails even when each preset is still correct.
    const expected table[] = {
        { &qv_tone_map_auto, "auto", "Automatic selection", nullptr, 0, 0, 0, QV_HDR_NORM, false, false },
        { &qv_tone_map_clip, "clip", "No tone mapping (clip)", nullptr, 0, 0, 0, QV_HDR_NORM, true, true },
        { &qv_tone_map_st2094_40, "st2094-40", "SMPTE ST 2094-40 Annex B", "Knee point target", 0, 0.7f, 1, QV_HDR_NITS, true, false },
        { &qv_tone_map_st2094_10, "st2094-10", "SMPTE ST 2094-10 Annex B.2", "Knee point target", 0, 0.5f, 1, QV_HDR_NITS, true, false },
        { &qv_tone_map_bt2390, "bt2390", "ITU-R BT.2390 EETF", "Knee offset", 0.5f, 1.0f, 2.0f, QV_HDR_PQ, true, false },
        { &qv_tone_map_bt2446a, "bt2446a", "ITU-R BT.2446 Method A", nullptr, 0, 0, 0, QV_HDR_NITS, true, true },
        { &qv_tone_map_spline, "spline", "Single-pivot polynomial spline", "Contrast", 0, 0.5f, 1.5f, QV_HDR_PQ, true, true },
        { &qv_tone_map_reinhard, "reinhard", "Reinhard", "Contrast", 0.001f, 0.5f, 0.99f, QV_HDR_NORM, true, false },
        { &qv_tone_map_mobius, "mobius", "Mobius", "Knee point", 0, 0.3f, 0.99f, QV_HDR_NORM, true, false },
        { &qv_tone_map_hable, "hable", "Filmic tone-mapping (Hable)", nullptr, 0, 0, 0, QV_HDR_NORM, true, false },
        { &qv_tone_map_gamma, "gamma", "Gamma function with knee", "Knee point", 0.001f, 0.5f, 1.0f, QV_HDR_NORM, true, false },
        { &qv_tone_map_linear, "linear", "Perceptually linear stretch", "Exposure", 0.001f, 1.0f, 10.0f, QV_HDR_PQ, true, true },
    };
    // This has to be an ASSERT: the loop below indexes the list with the fixed count 12, and a
    // shorter list would be read past its end.
    ASSERT_EQ(qv_num_tone_map_functions, 12);
    for (int i = 0; i < 12; i++) {
        const expected &e = table[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(qv_tone_map_functions[i], e.fn);
        EXPECT_STREQ(e.fn->name, e.name);
        EXPECT_STREQ(e.fn->description, e.description);
        // EXPECT_STREQ accepts two null pointers as equal and a null against a string as
        // different, so curves without a parameter are covered by the same line.
        EXPECT_STREQ(e.fn->param_desc, e.param_desc);
        EXPECT_EQ(e.fn->param_min, e.min);
        EXPECT_EQ(e.fn->param_def, e.def);
        EXPECT_EQ(e.fn->param_max, e.max);
        EXPECT_EQ(e.fn->scaling, e.scaling);
        // Only the presence of the callbacks is compared. The auto entry has neither, because
        // inference has to replace it with a real curve before anything can be mapped.
        EXPECT_EQ(e.fn->map != nullptr, e.map);
        EXPECT_EQ(e.fn->map_inverse != nullptr, e.inverse);
        EXPECT_EQ(qv_find_tone_map_function(e.name), e.fn);
    }
    // The list ends in a null entry beyond the counted ones. The loop in
    // DegenerateRangesStayFinite has no other stop condition and depends on it.
    EXPECT_EQ(qv_tone_map_functions[12], nullptr);
    // The spline and the linear stretch are their own inverses.
    EXPECT_EQ(qv_tone_map_spline.map_inverse, qv_tone_map_spline.map);
    EXPECT_EQ(qv_tone_map_linear.map_inverse, qv_tone_map_linear.map);
    // Method A is invertible too, but through a separate function, unlike the two curves above.
    EXPECT_NE(qv_tone_map_bt2446a.map_inverse, qv_tone_map_bt2446a.map);

    EXPECT_EQ(qv_find_tone_map_function("gamma"), &qv_tone_map_gamma);
    // Lookup is an exact match: a different case, a trailing space, an empty name and a null name
    // each give null instead of falling back to some default curve.
    EXPECT_EQ(qv_find_tone_map_function("Gamma"), nullptr);
    EXPECT_EQ(qv_find_tone_map_function("bt2390 "), nullptr);
    EXPECT_EQ(qv_find_tone_map_function(""), nullptr);
    EXPECT_EQ(qv_find_tone_map_function(nullptr), nullptr);
}

TEST(ToneMapParams, EqualComparesEveryFieldAndMetadata)
{
    // The base record gets non-default values in several fields, so that resetting one of them,
    // such as input_avg to 0 or input_min to 0, is a real difference.
    qv_tone_map_params a = nits_params(&qv_tone_map_bt2390, 0.005f, 1000, 0.2f, 203);
    a.input_avg = 80;
    a.param = 0.7f;
    a.hdr.max_cll = 1000;
    // Two anchors are in use but only the first is set, so anchors[1] is 0 and still compared.
    // That is what separates the "hdr anchor in use" row from the anchors[5] check further down.
    a.hdr.bezier.num_anchors = 2;
    a.hdr.bezier.anchors[0] = 0.3f;
    EXPECT_TRUE(qv_tone_map_params_equal(&a, &a));

    // Each row changes exactly one field. The lambdas capture nothing, which lets them convert to
    // the plain function pointer in the struct. A new field in the parameters needs a new row
    // here, or a comparison that forgets it goes unnoticed.
    const struct {
        const char *what;
        void (*change)(qv_tone_map_params &);
    } changes[] = {
        { "function", [](qv_tone_map_params &p) { p.function = &qv_tone_map_spline; } },
        { "param", [](qv_tone_map_params &p) { p.param = 0.8f; } },
        { "input_scaling", [](qv_tone_map_params &p) { p.input_scaling = QV_HDR_PQ; } },
        { "output_scaling", [](qv_tone_map_params &p) { p.output_scaling = QV_HDR_NORM; } },
        { "lut_size", [](qv_tone_map_params &p) { p.lut_size = 17; } },
        { "input_min", [](qv_tone_map_params &p) { p.input_min = 0.0f; } },
        { "input_max", [](qv_tone_map_params &p) { p.input_max = 4000; } },
        { "input_avg", [](qv_tone_map_params &p) { p.input_avg = 0; } },
        { "output_min", [](qv_tone_map_params &p) { p.output_min = 0.1f; } },
        { "output_max", [](qv_tone_map_params &p) { p.output_max = 300; } },
        { "hdr.max_cll", [](qv_tone_map_params &p) { p.hdr.max_cll = 4000; } },
        { "hdr anchor in use", [](qv_tone_map_params &p) { p.hdr.bezier.anchors[1] = 0.5f; } },
        { "NaN param", [](qv_tone_map_params &p) { p.param = nan_f; } },
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row keeps an earlier change from hiding a field that is not
        // compared.
        qv_tone_map_params b = a;
        c.change(b);
        EXPECT_FALSE(qv_tone_map_params_equal(&a, &b));
        // Both argument orders are tried, since a comparison that took the anchor count or the NaN
        // test from one side only could pass in one direction.
        EXPECT_FALSE(qv_tone_map_params_equal(&b, &a));
    }

    // Anchors past the count are not compared.
    qv_tone_map_params b = a;
    b.hdr.bezier.anchors[5] = 0.9f;
    EXPECT_TRUE(qv_tone_map_params_equal(&a, &b));

    // NaN is never equal, not even to itself.
    a.input_max = nan_f;
    // The copy is identical field by field, so a bytewise comparison would call the two equal;
    // only a floating-point comparison gives the expected answer.
    b = a;
    EXPECT_FALSE(qv_tone_map_params_equal(&a, &b));
}

TEST(ToneMapParams, NoopTable)
{
    struct noop_case {
        const char *what;
        const qv_tone_map_function *fn;
        qv_hdr_scaling in_unit, out_unit;
        float in_min, in_max, out_min, out_max;
        bool noop;
    };
    // A brighter target is a no-op only for a curve that cannot expand: Hable from 203 to 1000 is
    // one, the spline is not. Small differences are ignored, with the limit lying between 0.005
    // and 0.02 cd/m^2 at a peak of 203. A different black level counts even when the peaks agree.
    // In the second row 1.0 NORM is 203 cd/m^2, so the ranges match only after conversion to one
    // unit.
    const noop_case cases[] = {
        { "identical SDR ranges", &qv_tone_map_spline, QV_HDR_NITS, QV_HDR_NITS, 0.2f, 203, 0.2f, 203, true },
        { "same range in other units", &qv_tone_map_bt2390, QV_HDR_NORM, QV_HDR_NITS, 0, 1.0f, 0, 203, true },
        { "black differs", &qv_tone_map_bt2390, QV_HDR_NITS, QV_HDR_NITS, 0.2f, 203, 0.1f, 203, false },
        { "target dimmer", &qv_tone_map_hable, QV_HDR_NITS, QV_HDR_NITS, 0.2f, 203, 0.2f, 200, false },
        { "target brighter, curve cannot expand", &qv_tone_map_hable, QV_HDR_NITS, QV_HDR_NITS, 0.2f, 203, 0.2f, 1000, true },
        { "target 0.02 brighter, spline expands", &qv_tone_map_spline, QV_HDR_NITS, QV_HDR_NITS, 0.2f, 203, 0.2f, 203.02f, false },
        { "target 0.005 brighter, spline", &qv_tone_map_spline, QV_HDR_NITS, QV_HDR_NITS, 0.2f, 203, 0.2f, 203.005f, true },
        { "auto counts as expanding", &qv_tone_map_auto, QV_HDR_NITS, QV_HDR_NITS, 0.2f, 203, 0.2f, 1000, false },
        { "clip has an inverse", &qv_tone_map_clip, QV_HDR_NITS, QV_HDR_NITS, 0.2f, 203, 0.2f, 1000, false },
        { "no function answers as clip", nullptr, QV_HDR_NITS, QV_HDR_NITS, 0.2f, 203, 0.2f, 1000, false },
        { "no function, same range", nullptr, QV_HDR_NITS, QV_HDR_NITS, 0.2f, 203, 0.2f, 203, true },
    };
    for (const noop_case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_tone_map_params p = nits_params(c.fn, c.in_min, c.in_max, c.out_min, c.out_max);
        // The helper fills in cd/m^2 for both sides; the row's units replace that without
        // converting the numbers, which are already written in the row's units.
        p.input_scaling = c.in_unit;
        p.output_scaling = c.out_unit;
        EXPECT_EQ(qv_tone_map_params_noop(&p), c.noop);
    }
    // Null parameters count as nothing to do, in line with qv_tone_map_sample returning its input
    // for them.
    EXPECT_TRUE(qv_tone_map_params_noop(nullptr));
}

TEST(ToneMapParams, AutoChoiceTable)
{
    struct auto_case {
        const char *what;
        float in_max, out_max, in_avg;
        int anchors;
        const qv_tone_map_function *expected;
    };
    // The rows pin the order of the rules as well as their limits. Anchors win over a known
    // average, but only when the target is dimmer: 203 on 1000 with 3 anchors falls through to the
    // ratio rules. There r is source peak over target peak, and the smaller peak is measured in
    // units of 203: 1000 on 203 gives 4.9 and 1.0, while 1000 on 400 gives 2.5 and 1.97 and so
    // picks another curve. 203.2 / 203 is 1.00099, just under the 1.001 limit.
    const auto_case cases[] = {
        { "1000 on 203 with anchors", 1000, 203, 0, 3, &qv_tone_map_st2094_40 },
        { "1000 on 203 with anchors and average", 1000, 203, 80, 3, &qv_tone_map_st2094_40 },
        { "anchors but brighter target", 203, 1000, 0, 3, &qv_tone_map_bt2446a },
        { "1000 on 203 with average", 1000, 203, 80, 0, &qv_tone_map_spline },
        { "1000 on 203 (ratio 4.9, target 1.0)", 1000, 203, 0, 0, &qv_tone_map_bt2446a },
        { "4000 on 203 (ratio above 10)", 4000, 203, 0, 0, &qv_tone_map_spline },
        { "1000 on 600 (ratio 1.67)", 1000, 600, 0, 0, &qv_tone_map_bt2390 },
        { "203 on 1000 (1/r 4.9, smaller peak 1.0)", 203, 1000, 0, 0, &qv_tone_map_bt2446a },
        { "203 on 203", 203, 203, 0, 0, &qv_tone_map_linear },
        { "150 on 203.2 (both below 1.001)", 150, 203.2f, 0, 0, &qv_tone_map_linear },
        { "600 on 1000 (expanding, ratio below 2)", 600, 1000, 0, 0, &qv_tone_map_spline },
        { "1000 on 400 (ratio 2.5, smaller peak 1.97)", 1000, 400, 0, 0, &qv_tone_map_bt2390 },
        { "203 on 0 (unknown target)", 203, 0, 0, 0, &qv_tone_map_spline },
    };
    for (const auto_case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_tone_map_params p = nits_params(&qv_tone_map_auto, 0.2f, c.in_max, 0.2f, c.out_max);
        p.input_avg = c.in_avg;
        p.hdr.bezier.num_anchors = (uint8_t) c.anchors;
        p.param = 0.123f; // a caller's value for "auto" is discarded
        // Inference edits p in place and returns the chosen curve. The second call sits in the
        // failure message, so it runs only when the comparison has already failed.
        EXPECT_EQ(qv_tone_map_params_infer(&p), c.expected) << qv_tone_map_params_infer(&p)->name;
        EXPECT_EQ(p.function, c.expected);
        // The default belongs to the chosen curve, not to "auto", whose own default is 0.
        EXPECT_EQ(p.param, c.expected->param_def);
    }

    // The ratio is taken in one unit whatever units the caller uses.
    qv_tone_map_params p = nits_params(&qv_tone_map_auto, 0, 1000, 0, 1.0f);
    p.input_scaling = QV_HDR_PQ;
    p.input_max = (float) tone_ref::pq_from_nits(1000);
    p.output_scaling = QV_HDR_NORM;
    EXPECT_EQ(qv_tone_map_params_infer(&p), &qv_tone_map_bt2446a);
}

TEST(ToneMapParams, InferResolvesAndClampsParam)
{
    struct param_case {
        const qv_tone_map_function *fn;
        float param, expected;
    };
    // Zero means "unset" even where the range includes it: the spline's range starts at 0, yet 0
    // gives 0.5, while -1 is clamped and does arrive at 0. Where a curve has no parameter, both
    // limits are 0 and clamping turns a given value such as 3 into 0.
    const param_case cases[] = {
        { &qv_tone_map_spline, 0, 0.5f },        // 0 takes the default
        { &qv_tone_map_spline, 5, 1.5f },        // above the range
        { &qv_tone_map_spline, -1, 0 },          // below the range
        { &qv_tone_map_bt2390, 0.25f, 0.5f },
        { &qv_tone_map_reinhard, 0.0001f, 0.001f },
        { &qv_tone_map_reinhard, 0.3f, 0.3f },
        { &qv_tone_map_linear, 20, 10 },
        { &qv_tone_map_hable, 3, 0 },            // no parameter: its range is 0..0
        { &qv_tone_map_gamma, nan_f, 0.5f },     // NaN counts as unset
        { nullptr, 0.7f, 0 },                    // no function: clip, whose range is 0..0
    };
    for (const param_case &c : cases) {
        SCOPED_TRACE(c.fn ? c.fn->name : "NULL");
        qv_tone_map_params p = nits_params(c.fn, 0.2f, 1000, 0.2f, 203);
        p.param = c.param;
        const qv_tone_map_function *fn = qv_tone_map_params_infer(&p);
        // A missing function resolves to clip, and the resolved pointer is also stored in p, so
        // later steps need no null check of their own.
        EXPECT_EQ(fn, c.fn ? c.fn : &qv_tone_map_clip);
        EXPECT_EQ(p.function, fn);
        EXPECT_EQ(p.param, c.expected);
    }
    EXPECT_EQ(qv_tone_map_params_infer(nullptr), nullptr);
}

TEST(ToneMapPrepare, WorkingCopyInCurveUnits)
{
    qv_tone_map_params p = nits_params(&qv_tone_map_auto, 0.005f, 1000, 0.2f, 600);
    p.input_avg = 100;
    // The two sides are deliberately in different units. The output is 0.2 and 600 cd/m^2 written
    // as NORM, so the checks below fail if either side is converted with the other's scaling.
    p.output_scaling = QV_HDR_NORM;
    p.output_min = 0.2f / 203;
    p.output_max = 600.0f / 203;
    const qv_tone_map_params c = tone_map_prepare(&p);
    // The curve decides the working unit, which is PQ for the spline. With another curve the
    // expected values below would be meaningless, hence an ASSERT.
    ASSERT_EQ(c.function, &qv_tone_map_spline); // an average is known
    EXPECT_EQ(c.input_scaling, QV_HDR_PQ);
    EXPECT_EQ(c.output_scaling, QV_HDR_PQ);
    EXPECT_NEAR(c.input_min, tone_ref::pq_from_nits(0.005), 1e-5);
    EXPECT_NEAR(c.input_max, tone_ref::pq_from_nits(1000), 1e-5);
    EXPECT_NEAR(c.input_avg, tone_ref::pq_from_nits(100), 1e-5);
    EXPECT_NEAR(c.output_min, tone_ref::pq_from_nits(0.2), 1e-5);
    EXPECT_NEAR(c.output_max, tone_ref::pq_from_nits(600), 1e-5);

    // A curve without an inverse sees the target peak limited to the source's.
    p = nits_params(&qv_tone_map_hable, 0.2f, 203, 0.1f, 1000);
    const qv_tone_map_params h = tone_map_prepare(&p);
    EXPECT_EQ(h.input_scaling, QV_HDR_NORM);
    // The target's 1000 is cut to the source's 203, which is 1.0 in Hable's NORM unit. The black
    // level is not limited in the same way: 0.1 stays below the source's 0.2.
    EXPECT_FLOAT_EQ(h.output_max, 1.0f);
    EXPECT_FLOAT_EQ(h.output_min, 0.1f / 203);

    // Hostile luminances arrive as 0, or as the largest float.
    p = nits_params(&qv_tone_map_st2094_10, -5, inf_f, nan_f, 100);
    const qv_tone_map_params s = tone_map_prepare(&p);
    EXPECT_EQ(s.input_min, 0.0f);
    EXPECT_EQ(s.input_max, FLT_MAX);
    EXPECT_EQ(s.output_min, 0.0f);
}

TEST(ToneMapKnee, MatchesIndependentRule)
{
    struct knee_case {
        float in_min, in_max, in_avg, out_min, out_max, k;
    };
    // With an average of 50 the position is (PQ(50) - PQ(0.005)) / (PQ(1000) - PQ(0.005)), about
    // (0.440 - 0.015) / 0.737 = 0.58, so the clamp to 0.1..0.8 leaves it alone. Averages of 0.01
    // and 900 land near 0 and near 1 and hit the two ends.
    const knee_case cases[] = {
        { 0.005f, 1000, 0, 0.2f, 203, 0.7f },   // unknown average: 40 % of the way
        { 0.005f, 1000, 50, 0.2f, 203, 0.5f },  // average inside the clamp
        { 0.005f, 1000, 0.01f, 0.2f, 203, 0.5f }, // average near black: 10 %
        { 0.005f, 1000, 900, 0.2f, 203, 0.5f }, // average near peak: 80 %
        { 0, 4000, 0, 0.1f, 1000, 1.0f },       // full weight to the target
        { 0, 4000, 0, 0.1f, 1000, 0.0f },       // target knee = source knee, clamped
        { 0.2f, 203, 0, 0.005f, 1000, 0.7f },   // expansion
    };
    for (const knee_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_max << " -> " << c.out_max << " avg " << c.in_avg
                                        << " k " << c.k);
        // The knee weight is passed to tone_knee_point directly, so the record needs no curve.
        qv_tone_map_params p = nits_params(nullptr, c.in_min, c.in_max, c.out_min, c.out_max);
        p.input_avg = c.in_avg;
        const tone_ref::knee ref =
            tone_ref::knee_point(c.in_min, c.in_max, c.in_avg, c.out_min, c.out_max, c.k);
        float src, dst;
        tone_knee_point(&src, &dst, &p, c.k);
        // Comparing in PQ gives one tolerance that suits dark and bright knees alike; a fixed
        // tolerance in cd/m^2 would be too loose near black or too tight near the peak.
        EXPECT_NEAR(tone_ref::pq_from_nits(src), tone_ref::pq_from_nits(ref.src), 2e-6);
        EXPECT_NEAR(tone_ref::pq_from_nits(dst), tone_ref::pq_from_nits(ref.dst), 2e-6);

        // The same knee comes back in the caller's units.
        p.input_scaling = QV_HDR_NORM;
        // The input fields are rescaled in place, but the PQ output values come from the table
        // again, since p still holds cd/m^2 there.
        p.input_min /= 203;
        p.input_max /= 203;
        p.input_avg /= 203;
        p.output_scaling = QV_HDR_PQ;
        p.output_min = (float) tone_ref::pq_from_nits(c.out_min);
        p.output_max = (float) tone_ref::pq_from_nits(c.out_max);
        float src2, dst2;
        tone_knee_point(&src2, &dst2, &p, c.k);
        // src2 is in NORM and is brought back to cd/m^2, with a relative tolerance; dst2 is
        // already PQ and is compared there.
        EXPECT_NEAR(src2 * 203.0, src, 1e-4 * src);
        EXPECT_NEAR(dst2, tone_ref::pq_from_nits(dst), 2e-6);
    }

    // Equal source black and peak with a known average: the ratio is NaN,
    // which counts as 80 % (the knee is then simply the peak).
    qv_tone_map_params p = nits_params(nullptr, 100, 100, 0.2f, 203);
    // The position becomes 0 / 0. Because both ends are equal, it has no effect on the source
    // knee, which must be 100; it does shift the target knee, for which only finiteness is
    // required.
    p.input_avg = 100;
    float src, dst;
    tone_knee_point(&src, &dst, &p, 0.5f);
    EXPECT_NEAR(src, 100.0f, 1e-2f);
    EXPECT_TRUE(std::isfinite(dst));
}

// Tables from degenerate or hostile parameters: finite, inside the target
// range, and no assertion on the way.
TEST(ToneMapGenerate, DegenerateRangesStayFinite)
{
    struct range_case {
        const char *what;
        float in_min, in_max, out_min, out_max;
        float expected; // every entry, when not NaN
    };
    // Near 100 neighbouring floats are about 7.6e-6 apart, so a range this narrow can collapse to
    // zero width when it is converted to a curve's unit.
    const float ulp_above_100 = std::nextafter(100.0f, 200.0f);
    // Where one value is expected, it holds for each listed curve. A range of zero width gives its
    // only point: source 100..100 gives 100, target 50..50 gives 50. An inverted target collapses
    // onto its black level, 203, and a NaN target onto 0.
    const range_case cases[] = {
        { "source black equals peak", 100, 100, 0.2f, 203, 100 },
        { "source peak 0", 0, 0, 0.2f, 203, 0.2f },
        { "source peak 0, black above it", 5, 0, 0.2f, 203, nan_f },
        { "target black equals peak", 0.005f, 1000, 50, 50, 50 },
        { "target black above source peak", 0.005f, 100, 150, 203, nan_f },
        { "target peak 0", 0.005f, 1000, 0, 0, 0 },
        { "inverted target", 0.005f, 1000, 203, 0.2f, 203 },
        { "source one ulp wide", 100, ulp_above_100, 0.2f, 203, nan_f },
        { "target one ulp wide", 0.005f, 1000, 100, ulp_above_100, nan_f },
        { "NaN source peak", 0.005f, nan_f, 0.2f, 203, 0.2f },
        { "infinite source peak", 0.005f, inf_f, 0.2f, 203, nan_f },
        { "NaN target", 0.005f, 1000, nan_f, nan_f, 0 },
        { "negative source", -10, -1, 0.2f, 203, 0.2f },
    };
    for (const qv_tone_map_function *const *fn = qv_tone_map_functions; *fn; fn++) {
        for (const range_case &c : cases) {
            SCOPED_TRACE(testing::Message() << (*fn)->name << ": " << c.what);
            qv_tone_map_params p = nits_params(*fn, c.in_min, c.in_max, c.out_min, c.out_max);
            // The fill value -1 lies below the lower bound in each row, so an entry the generator
            // skips is caught.
            std::vector<float> lut(p.lut_size, -1.0f);
            qv_tone_map_generate(lut.data(), &p);
            // Single samples go through the same checks as the table. With an infinite peak the
            // midpoint is infinite too, and the last value is NaN in each case.
            const float x[] = { c.in_min, c.in_max, 0.5f * (c.in_min + c.in_max), nan_f };
            for (float v : x)
                lut.push_back(qv_tone_map_sample(v, &p));

            // The target range as the curve saw it, with some room for the
            // trip through the curve's unit.
            const float lo = std::isfinite(c.out_min) ? c.out_min : 0.0f;
            // An inverted target of 203..0.2 gives lo = hi = 203, and a NaN one gives 0 for both,
            // matching the expected column.
            const float hi = std::isfinite(c.out_max) ? std::max(lo, c.out_max) : lo;
            for (float v : lut) {
                ASSERT_TRUE(std::isfinite(v)) << v;
                // The relative part of the slack vanishes when the bound is 0, so the small
                // absolute part is what remains for those rows.
                EXPECT_GE(v, std::min(lo, hi) * (1 - 1e-4f) - 1e-6f);
                EXPECT_LE(v, std::max(lo, hi) * (1 + 1e-4f) + 1e-6f);
                if (!std::isnan(c.expected)) {
                    EXPECT_NEAR(v, c.expected, 1e-4f * c.expected + 1e-6f);
                }
            }
        }
    }
}

TEST(ToneMapGenerate, SingleEntryAndNullArguments)
{
    qv_tone_map_params p = nits_params(&qv_tone_map_bt2390, 0.005f, 1000, 0.2f, 203);
    // With one entry there is no step between entries to divide by; the entry is taken at the
    // source black.
    p.lut_size = 1;
    float one = -1;
    qv_tone_map_generate(&one, &p);
    EXPECT_NEAR(one, 0.2f, 1e-4f); // the source black maps to the target black
    EXPECT_FLOAT_EQ(one, qv_tone_map_sample(0.005f, &p));

    p.lut_size = 0;
    // A size of 0 and a null table are tried together and then apart, so the null check cannot
    // lean on the size.
    qv_tone_map_generate(nullptr, &p);
    p.lut_size = 4;
    qv_tone_map_generate(nullptr, &p);
    float untouched[4] = { 7, 7, 7, 7 };
    qv_tone_map_generate(untouched, nullptr);
    EXPECT_EQ(untouched[0], 7.0f);
    EXPECT_EQ(qv_tone_map_sample(12.5f, nullptr), 12.5f);
}

TEST(ToneMapGenerate, MoreThanFifteenAnchorsAreClamped)
{
    qv_tone_map_params p = nits_params(&qv_tone_map_st2094_40, 0.005f, 1000, 0.2f, 203);
    // The anchors run from 0.4 to 0.4 + 0.04 * 14 = 0.96, a rising curve, and 64 entries give an
    // extra anchor many places to show up.
    p.lut_size = 64;
    p.hdr.bezier.target_luma = 400;
    p.hdr.bezier.knee_x = 0.1f;
    p.hdr.bezier.knee_y = 0.3f;
    for (int i = 0; i < 15; i++)
        p.hdr.bezier.anchors[i] = 0.4f + 0.04f * i;
    p.hdr.bezier.num_anchors = 15;
    std::vector<float> fifteen(p.lut_size), many(p.lut_size);
    qv_tone_map_generate(fifteen.data(), &p);

    // A count past the record's 15 anchors reads only those 15 (run under
    // AddressSanitizer, a read past them fails the test).
    for (int n : { 16, 200, 255 }) {
        p.hdr.bezier.num_anchors = (uint8_t) n;
        qv_tone_map_generate(many.data(), &p);
        // The comparison is exact: with the count clamped to 15 the inputs are the same, so the
        // tables must be too.
        EXPECT_EQ(many, fifteen) << n;
    }
}

TEST(ToneMapGenerate, HostileMetadataStaysFinite)
{
    // The list mixes non-finite values with finite ones that are out of proportion: -1 and 2 lie
    // outside 0..1, and 1e30 can overflow a float once it is multiplied by itself.
    const float bad[] = { nan_f, inf_f, -inf_f, -1, 2, 1e30f };
    for (float b : bad) {
        // Three ordinary targets, below, equal to and above the output peak, keep the bad knee and
        // anchor in play; the fourth makes the target bad as well.
        for (float target : { 100.0f, 203.0f, 1000.0f, b }) {
            SCOPED_TRACE(testing::Message() << "value " << b << " target " << target);
            qv_tone_map_params p = nits_params(&qv_tone_map_st2094_40, 0.005f, 1000, 0.2f, 203);
            p.hdr.bezier.target_luma = target;
            p.hdr.bezier.knee_x = b;
            p.hdr.bezier.knee_y = b;
            p.hdr.bezier.num_anchors = 4;
            p.hdr.bezier.anchors[0] = 0.2f;
            // The bad anchor follows a normal one, and the remaining two in use are 0, so it takes
            // part in the curve as an inner point.
            p.hdr.bezier.anchors[1] = b;
            std::vector<float> lut(p.lut_size);
            qv_tone_map_generate(lut.data(), &p);
            for (float v : lut) {
                ASSERT_TRUE(std::isfinite(v));
                // Finite is not enough: the entries must also stay in the target range, with a
                // relative slack of 1e-4 for rounding.
                EXPECT_GE(v, 0.2f * (1 - 1e-4f));
                EXPECT_LE(v, 203.0f * (1 + 1e-4f));
            }
        }
    }
}

TEST(ToneMapDovi, ConversionLeavesOutputUntouched)
{
    qv_hdr_metadata hdr{};
    hdr.max_luma = 1234;
    const uint8_t rpu[] = { 0x19, 0x08, 0x09 };
    // One call gets bytes and one gets none. The preset max_luma would reveal a cleared record,
    // and the zero min_luma a filled one.
    qv_hdr_metadata_from_dovi_rpu(&hdr, rpu, sizeof(rpu));
    qv_hdr_metadata_from_dovi_rpu(&hdr, nullptr, 0);
    EXPECT_EQ(hdr.max_luma, 1234.0f);
    EXPECT_EQ(hdr.min_luma, 0.0f);
}

} // namespace
