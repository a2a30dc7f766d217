// The colour model: luminance units, presets, the completion rules and the
// comparisons, checked against published values and the documented examples.
#include <cmath>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>
#include <lcms2.h>

#include <vorerovez/colorspace.h>

namespace {

// ---------------------------------------------------------------------------
// Luminance units

TEST(HdrRescale, PqCodeValuesMatchPublishedTable)
{
    // SMPTE ST 2084 code values of common luminances.
    struct {
        // Both columns are absolute: luminance in cd/m2 and the PQ signal, where 10000 cd/m2 is
        // 1.0. The codes are rounded to six decimals, which sets the tolerances below.
        float nits, pq;
    } cases[] = {
        {100.0f, 0.508078f},
        {203.0f, 0.580689f},
        {1000.0f, 0.751827f},
        {10000.0f, 1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nits);
        // The tolerance here is absolute because PQ codes stay within 0 to 1.
        EXPECT_NEAR(qv_hdr_rescale(QV_HDR_NITS, QV_HDR_PQ, c.nits), c.pq, 1e-6);
        // PQ is steep, so a code rounded in the sixth decimal shifts the luminance in proportion
        // to its size. The tolerance is therefore relative: 0.02 cd/m2 at 1000, 0.2 at 10000.
        EXPECT_NEAR(qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NITS, c.pq), c.nits, c.nits * 2e-5);
        // NORM counts in units of the 203 cd/m2 reference white, so 100 cd/m2 goes in as about
        // 0.4926 and must give the same PQ code as the absolute value did.
        EXPECT_NEAR(qv_hdr_rescale(QV_HDR_NORM, QV_HDR_PQ, c.nits / 203.0f), c.pq, 1e-6);
    }
}

// Converts from NITS into a unit and back, so a wrong constant in one direction shows up even
// where no published value is at hand. A mistake that cancels itself out is caught by the fixed
// SQRT values after the loop.
TEST(HdrRescale, UnitsRoundTrip)
{
    const qv_hdr_scaling units[] = {QV_HDR_NORM, QV_HDR_SQRT, QV_HDR_NITS, QV_HDR_PQ};
    for (float nits : {0.01f, 1.0f, 48.0f, 203.0f, 600.0f, 4000.0f}) {
        for (qv_hdr_scaling u : units) {
            float v = qv_hdr_rescale(QV_HDR_NITS, u, nits);
            EXPECT_NEAR(qv_hdr_rescale(u, QV_HDR_NITS, v), nits, nits * 2e-5) << u;
        }
    }
    // SQRT is the square root of the NORM value: 812 cd/m2 is 4 times the reference white, so it
    // reads 2. In the other direction 3 squares to 9.
    EXPECT_FLOAT_EQ(qv_hdr_rescale(QV_HDR_NITS, QV_HDR_SQRT, 4 * 203.0f), 2.0f);
    EXPECT_FLOAT_EQ(qv_hdr_rescale(QV_HDR_SQRT, QV_HDR_NORM, 3.0f), 9.0f);
}

TEST(HdrRescale, ZeroNegativeAndEqualUnits)
{
    // 0 is returned unchanged (no conversion); a negative value converts as
    // 0, which in PQ is the code of 0 cd/m2.
    const float pq_black = (float) std::pow(0.8359375, 78.84375);
    // The exact comparisons matter here, since a tolerance would hide the difference between a
    // true 0 and the PQ code of black, which is only about 7.3e-7.
    EXPECT_EQ(qv_hdr_rescale(QV_HDR_NITS, QV_HDR_NORM, 0.0f), 0.0f);
    EXPECT_EQ(qv_hdr_rescale(QV_HDR_NITS, QV_HDR_PQ, 0.0f), 0.0f);
    EXPECT_EQ(qv_hdr_rescale(QV_HDR_NITS, QV_HDR_NORM, -5.0f), 0.0f);
    EXPECT_EQ(qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NITS, -1.0f), 0.0f);
    // The float comparison is relative (4 ULPs), so it tells 7.3e-7 from 0. Compare the case of
    // 0.0f above, which stays 0 in PQ.
    EXPECT_FLOAT_EQ(qv_hdr_rescale(QV_HDR_NITS, QV_HDR_PQ, -5.0f), pq_black);
    // With equal units the input comes back before negative values are treated as 0, so -5
    // survives.
    EXPECT_EQ(qv_hdr_rescale(QV_HDR_NITS, QV_HDR_NITS, -5.0f), -5.0f);
    // An unknown unit reads as NORM.
    EXPECT_FLOAT_EQ(qv_hdr_rescale(77, QV_HDR_NITS, 1.0f), 203.0f);
}

// A nominal peak is a ratio to the reference white, not a luminance. Curves without an absolute or
// scene-referred range of their own, such as BT.1886, give exactly 1.
TEST(TransferPeak, HlgAndPqNominalPeaks)
{
    // BT.2100 HLG: the reference white is the signal 0.75; the peak is scene
    // light 1.0. Its inverse OETF gives the ratio independently.
    const double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.5 - a * std::log(4.0 * a);
    // The upper, logarithmic branch of the HLG curve applies because 0.75 is above 0.5. It yields
    // about 0.26496 of the scene peak, so the expected nominal peak is about 3.774.
    const double ref_white = (std::exp((0.75 - c) / a) + b) / 12.0;
    EXPECT_NEAR(qv_color_transfer_nominal_peak(QV_COLOR_TRANSFER_HLG), 1.0 / ref_white, 2e-4);
    // 10000 / 203 is about 49.26.
    EXPECT_NEAR(qv_color_transfer_nominal_peak(QV_COLOR_TRANSFER_PQ), 10000.0 / 203.0, 1e-4);
    EXPECT_EQ(qv_color_transfer_nominal_peak(QV_COLOR_TRANSFER_BT_1886), 1.0f);
    EXPECT_EQ(qv_color_transfer_nominal_peak(QV_COLOR_TRANSFER_GAMMA28), 1.0f);
}

// ---------------------------------------------------------------------------
// Tables, presets and enumerations

TEST(Primaries, EveryPresetIsAValidGamut)
{
    // The loop walks the enumeration by value, so it depends on the presets being contiguous from
    // BT_601_525 to ACES_AP1. A new preset placed after ACES_AP1 needs the upper bound moved, or
    // it goes unchecked.
    for (int p = QV_COLOR_PRIMARIES_BT_601_525; p <= QV_COLOR_PRIMARIES_ACES_AP1; p++)
        EXPECT_TRUE(qv_primaries_valid(qv_raw_primaries_get(p))) << p;
    // This compares pointers, so UNKNOWN must resolve to the very same table entry as BT.709 and
    // not merely to equal coordinates.
    EXPECT_EQ(qv_raw_primaries_get(QV_COLOR_PRIMARIES_UNKNOWN),
              qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709));
}

TEST(Primaries, AppleRgbMatchesPublishedChromaticities)
{
    // Apple RGB: R (0.625, 0.340), G (0.280, 0.595), B (0.155, 0.070), D65.
    const qv_raw_primaries *p = qv_raw_primaries_get(QV_COLOR_PRIMARIES_APPLE);
    // Float equality within 4 ULPs checks the table entry as stored; a tolerance wide enough for
    // rounded chromaticities could accept a neighbouring standard's values.
    EXPECT_FLOAT_EQ(p->red.x, 0.625f);
    EXPECT_FLOAT_EQ(p->red.y, 0.340f);
    EXPECT_FLOAT_EQ(p->green.x, 0.280f);
    EXPECT_FLOAT_EQ(p->green.y, 0.595f);
    EXPECT_FLOAT_EQ(p->blue.x, 0.155f);
    EXPECT_FLOAT_EQ(p->blue.y, 0.070f);
    EXPECT_FLOAT_EQ(p->white.x, 0.3127f);
    EXPECT_FLOAT_EQ(p->white.y, 0.3290f);
}

// The enumeration fields hold plain integers, as the assignments from int below show, so a host
// can put a value in them that names no enumerator. Lookups must treat such a value as UNKNOWN
// rather than use it as an index.
TEST(Enumerations, OutOfRangeValuesReadAsUnknown)
{
    // The first value past each enumeration.
    EXPECT_FALSE(qv_color_system_is_ycbcr_like(12));
    // The limits 12, 17 and 18 are tied to the sizes of the enumerations. Adding an enumerator
    // makes the matching number valid, and it must then be raised here.
    EXPECT_EQ(qv_color_transfer_nominal_peak(17), 1.0f);
    EXPECT_EQ(qv_raw_primaries_get(18), qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709));

    // The list has a value just below the range, one just above the primaries, one far out, and
    // the most negative int, for which negating or subtracting would overflow.
    for (int bad : {-1, 18, 1000, INT32_MIN}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(qv_color_system_is_ycbcr_like(bad));
        EXPECT_TRUE(qv_color_system_is_linear(bad));
        EXPECT_FALSE(qv_color_primaries_is_wide_gamut(bad));
        EXPECT_EQ(qv_raw_primaries_get(bad), qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709));
        EXPECT_EQ(qv_color_transfer_nominal_peak(bad), 1.0f);

        qv_color_repr repr = {};
        repr.sys = bad;
        // Levels are out of range too, so the guess has to fall through to the colour system,
        // which in turn reads as UNKNOWN and gives full range.
        repr.levels = bad;
        EXPECT_EQ(qv_color_levels_guess(&repr), QV_COLOR_LEVELS_FULL);

        qv_color_space csp = {};
        csp.primaries = bad;
        csp.transfer = bad;
        EXPECT_TRUE(qv_color_space_is_black_scaled(&csp)); // as UNKNOWN
        EXPECT_FALSE(qv_color_space_is_hdr(&csp));
        // Inference writes the defaults over the bad values, so later code sees valid enumerators.
        // The 203 cd/m2 maximum follows from the BT.1886 transfer chosen here.
        qv_color_space_infer(&csp);
        EXPECT_EQ(csp.primaries, QV_COLOR_PRIMARIES_BT_709);
        EXPECT_EQ(csp.transfer, QV_COLOR_TRANSFER_BT_1886);
        EXPECT_FLOAT_EQ(csp.hdr.max_luma, 203.0f);

        // An unknown metadata type asks for any metadata.
        qv_hdr_metadata hdr = {};
        // Maximum and average are both needed for the CIE Y kind to count as present. With them
        // set, a request of unknown type succeeds, and it still fails on the empty record below.
        hdr.max_pq_y = 0.5f;
        hdr.avg_pq_y = 0.2f;
        EXPECT_TRUE(qv_hdr_metadata_contains(&hdr, bad));
        EXPECT_FALSE(qv_hdr_metadata_contains(&qv_hdr_metadata_empty, bad));
    }
}

// Covers what can be derived from the colour system alone, then how explicit levels override that,
// and finally the guesses made from frame size.
TEST(ColorSystem, TableAndGuesses)
{
    struct {
        qv_color_system sys;
        // The two flags are independent: BT.2020 constant luminance is YCbCr-like without being
        // linear, RGB is linear without being YCbCr-like, and XYZ is neither.
        bool ycbcr, linear;
        qv_color_levels levels;
    } cases[] = {
        {QV_COLOR_SYSTEM_UNKNOWN, false, true, QV_COLOR_LEVELS_FULL},
        {QV_COLOR_SYSTEM_BT_601, true, true, QV_COLOR_LEVELS_LIMITED},
        {QV_COLOR_SYSTEM_BT_709, true, true, QV_COLOR_LEVELS_LIMITED},
        {QV_COLOR_SYSTEM_SMPTE_240M, true, true, QV_COLOR_LEVELS_LIMITED},
        {QV_COLOR_SYSTEM_BT_2020_NC, true, true, QV_COLOR_LEVELS_LIMITED},
        {QV_COLOR_SYSTEM_BT_2020_C, true, false, QV_COLOR_LEVELS_LIMITED},
        {QV_COLOR_SYSTEM_BT_2100_PQ, true, false, QV_COLOR_LEVELS_LIMITED},
        {QV_COLOR_SYSTEM_BT_2100_HLG, true, false, QV_COLOR_LEVELS_LIMITED},
        {QV_COLOR_SYSTEM_DOLBYVISION, true, false, QV_COLOR_LEVELS_FULL},
        {QV_COLOR_SYSTEM_YCGCO, true, true, QV_COLOR_LEVELS_LIMITED},
        {QV_COLOR_SYSTEM_RGB, false, true, QV_COLOR_LEVELS_FULL},
        {QV_COLOR_SYSTEM_XYZ, false, false, QV_COLOR_LEVELS_FULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sys);
        EXPECT_EQ(qv_color_system_is_ycbcr_like(c.sys), c.ycbcr);
        EXPECT_EQ(qv_color_system_is_linear(c.sys), c.linear);
        // The levels stay UNKNOWN from the zero initialisation, so the guess can rest on the
        // system only.
        qv_color_repr repr = {};
        repr.sys = c.sys;
        EXPECT_EQ(qv_color_levels_guess(&repr), c.levels);
    }

    // Dolby Vision is full range whatever its tag says.
    qv_color_repr dv = {QV_COLOR_SYSTEM_DOLBYVISION, QV_COLOR_LEVELS_LIMITED};
    EXPECT_EQ(qv_color_levels_guess(&dv), QV_COLOR_LEVELS_FULL);
    // An explicit tag wins over the system's default for RGB, in contrast to Dolby Vision just
    // above.
    qv_color_repr rgb_tv = {QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_LIMITED};
    EXPECT_EQ(qv_color_levels_guess(&rgb_tv), QV_COLOR_LEVELS_LIMITED);

    // These three calls pin both limits: 576 lines still count as standard definition and 577 do
    // not, while a width of 1280 gives BT.709 however few lines there are.
    EXPECT_EQ(qv_color_system_guess_ycbcr(720, 576), QV_COLOR_SYSTEM_BT_601);
    EXPECT_EQ(qv_color_system_guess_ycbcr(720, 577), QV_COLOR_SYSTEM_BT_709);
    EXPECT_EQ(qv_color_system_guess_ycbcr(1280, 100), QV_COLOR_SYSTEM_BT_709);
    // Primaries are matched on the line count of known SD formats, not on being small: 480 and 486
    // give the 525-line set and 576 the 625-line set, but 640x360 gives BT.709. A width of 1280
    // rules out SD even at 480 lines.
    EXPECT_EQ(qv_color_primaries_guess(1280, 480), QV_COLOR_PRIMARIES_BT_709);
    EXPECT_EQ(qv_color_primaries_guess(720, 480), QV_COLOR_PRIMARIES_BT_601_525);
    EXPECT_EQ(qv_color_primaries_guess(720, 486), QV_COLOR_PRIMARIES_BT_601_525);
    EXPECT_EQ(qv_color_primaries_guess(720, 576), QV_COLOR_PRIMARIES_BT_601_625);
    EXPECT_EQ(qv_color_primaries_guess(640, 360), QV_COLOR_PRIMARIES_BT_709);
}

// UNKNOWN takes the same offset as LEFT, whereas values outside the enumeration (7 and -3) give no
// offset. The two fallbacks differ, so they must not be merged into one.
TEST(ChromaLocation, Offsets)
{
    struct {
        qv_chroma_location loc;
        float x, y;
    } cases[] = {
        {QV_CHROMA_UNKNOWN, -0.5f, 0.0f},     {QV_CHROMA_LEFT, -0.5f, 0.0f},
        {QV_CHROMA_CENTER, 0.0f, 0.0f},       {QV_CHROMA_TOP_LEFT, -0.5f, -0.5f},
        {QV_CHROMA_TOP_CENTER, 0.0f, -0.5f},  {QV_CHROMA_BOTTOM_LEFT, -0.5f, 0.5f},
        {QV_CHROMA_BOTTOM_CENTER, 0.0f, 0.5f}, {7, 0.0f, 0.0f},
        {-3, 0.0f, 0.0f},
    };
    for (const auto &c : cases) {
        // 9 is no possible offset, so an output that the call fails to write shows up in the
        // comparison.
        float x = 9, y = 9;
        qv_chroma_location_offset(c.loc, &x, &y);
        EXPECT_EQ(x, c.x) << c.loc;
        EXPECT_EQ(y, c.y) << c.loc;
    }
}

// ---------------------------------------------------------------------------
// Daylight white

TEST(WhiteFromTemp, DaylightAt6500K)
{
    // The CIE daylight locus at 6500 K (not the rounded D65 of the standards).
    qv_cie_xy w = qv_white_from_temp(6500.0f);
    // The tolerance of 1e-6 is far smaller than the gap to the rounded standard white (0.3127,
    // 0.3290), so returning that constant for 6500 K would fail.
    EXPECT_NEAR(w.x, 0.3127789, 1e-6);
    EXPECT_NEAR(w.y, 0.3291835, 1e-6);
}

// An independent implementation serves as the reference. The range crosses 7000 K, where the CIE
// formula for x changes from one polynomial to another, so both pieces are covered.
TEST(WhiteFromTemp, MatchesLittleCms)
{
    // Little CMS computes the daylight locus from 4000 K up.
    for (double t = 4000.0; t <= 25000.0; t += 250.0) {
        cmsCIExyY ref;
        // An assertion, not an expectation: if Little CMS refuses the temperature, ref holds no
        // usable values and comparing against it would be meaningless.
        ASSERT_TRUE(cmsWhitePointFromTemp(&ref, t));
        qv_cie_xy w = qv_white_from_temp((float) t);
        EXPECT_NEAR(w.x, ref.x, 2e-6) << t;
        EXPECT_NEAR(w.y, ref.y, 2e-6) << t;
    }
}

TEST(WhiteFromTemp, BelowLittleCmsRangeAndClamping)
{
    // From 2500 to 4000 K the same CIE polynomial holds; written here in
    // powers of T, as the CIE publishes it.
    for (double t = 2500.0; t < 4000.0; t += 100.0) {
        // At 2500 K the terms are -0.29485, 0.47485, 0.03964 and 0.24406, which gives x of about
        // 0.4637. The next line then derives y from this unrounded x.
        double x = -4.6070e9 / (t * t * t) + 2.9678e6 / (t * t) + 0.09911e3 / t + 0.244063;
        double y = -3.000 * x * x + 2.870 * x - 0.275;
        qv_cie_xy w = qv_white_from_temp((float) t);
        EXPECT_NEAR(w.x, x, 2e-6) << t;
        EXPECT_NEAR(w.y, y, 2e-6) << t;
    }
    // Exact comparison is right here: a clamped temperature goes through the same arithmetic as
    // the limit itself, so the results must agree to the last bit.
    auto same = [](qv_cie_xy a, qv_cie_xy b) { return a.x == b.x && a.y == b.y; };
    EXPECT_TRUE(same(qv_white_from_temp(1000.0f), qv_white_from_temp(2500.0f)));
    EXPECT_TRUE(same(qv_white_from_temp(-50.0f), qv_white_from_temp(2500.0f)));
    EXPECT_TRUE(same(qv_white_from_temp(90000.0f), qv_white_from_temp(25000.0f)));
    // Ordinary comparisons with NaN are false, so a clamp can let it through depending on how it
    // is written. The test fixes no particular white, just a finite one.
    qv_cie_xy nan_white = qv_white_from_temp(NAN);
    EXPECT_TRUE(std::isfinite(nan_white.x) && std::isfinite(nan_white.y));
}

// ---------------------------------------------------------------------------
// Bit-depth normalisation

TEST(ColorReprNormalize, Factors)
{
    // The factor scales a sample read as a fraction of the sample depth's range so that the stored
    // colour bits fill that range. The last column is the colour depth left in the record
    // afterwards.
    struct {
        qv_color_system sys;
        qv_color_levels levels;
        qv_bit_encoding bits;
        double factor;
        int color_after;
    } cases[] = {
        // 10 bits in a 16-bit sample
        {QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL, {16, 10, 0}, 65535.0 / 1023.0, 16},
        {QV_COLOR_SYSTEM_BT_709, QV_COLOR_LEVELS_LIMITED, {16, 10, 0}, 64.0, 16},
        // the same, left-aligned (P010)
        {QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL, {16, 10, 6}, 65535.0 / 1023.0 / 64.0, 16},
        {QV_COLOR_SYSTEM_BT_709, QV_COLOR_LEVELS_LIMITED, {16, 10, 6}, 1.0, 16},
        // unknown levels follow the system
        {QV_COLOR_SYSTEM_BT_2020_NC, QV_COLOR_LEVELS_UNKNOWN, {16, 12, 0}, 16.0, 16},
        {QV_COLOR_SYSTEM_UNKNOWN, QV_COLOR_LEVELS_UNKNOWN, {16, 12, 0}, 65535.0 / 4095.0, 16},
        // Dolby Vision counts as full even when tagged limited
        {QV_COLOR_SYSTEM_DOLBYVISION, QV_COLOR_LEVELS_LIMITED, {16, 12, 0}, 65535.0 / 4095.0, 16},
        // unknown depths: 8, and the colour depth follows the sample depth
        {QV_COLOR_SYSTEM_BT_709, QV_COLOR_LEVELS_LIMITED, {0, 0, 0}, 1.0, 0},
        {QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL, {10, 0, 0}, 1.0, 10},
        {QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL, {0, 10, 0}, 255.0 / 1023.0, 0},
    };
    for (const auto &c : cases) {
        // Full range scales by the ratio of the largest codes, 65535 / 1023 or about 64.06 for 10
        // bits in 16. Limited range scales by a power of two, 2^(16 - 10) = 64, because its black
        // and white levels are shifted up with the depth.
        qv_color_repr repr = {c.sys, c.levels};
        repr.bits = c.bits;
        float f = qv_color_repr_normalize(&repr);
        EXPECT_NEAR(f, c.factor, c.factor * 1e-6) << c.sys << " " << c.bits.color_depth;
        // The shift is already contained in the factor: with 6 bits of padding, 64 becomes 64 / 64
        // = 1. Clearing it, and setting the colour depth to the sample depth, keeps the scaling
        // from being applied twice.
        EXPECT_EQ(repr.bits.bit_shift, 0);
        EXPECT_EQ(repr.bits.sample_depth, c.bits.sample_depth);
        // An unknown sample depth is computed as 8 but stays 0 in the record, hence the 0 expected
        // for {0, 10, 0}, even though its factor is 255 / 1023.
        EXPECT_EQ(repr.bits.color_depth, c.color_after);
    }
}

TEST(ColorReprNormalize, HostileDepthsStayDefined)
{
    // Used as a shift count, a negative value or one not smaller than the type's width is
    // undefined in C, and the extremes can also overflow when subtracted. The returned factor is
    // left open; the call just has to complete and clear the shift.
    for (int v : {-1, 64, 2000, INT32_MAX, INT32_MIN}) {
        qv_color_repr repr = qv_color_repr_hdtv;
        repr.bits = {v, v, v};
        (void) qv_color_repr_normalize(&repr);
        EXPECT_EQ(repr.bits.bit_shift, 0);
    }
}

// ---------------------------------------------------------------------------
// Inference, merging and equality

qv_color_space space(qv_color_primaries prim, qv_color_transfer trc, float min_luma = 0,
                     float max_luma = 0)
{
    // The remaining members are zero-initialised. A zero counts as "not given" to the inference
    // and merging code, so the default arguments describe a space with no luminance metadata.
    qv_color_space csp = {prim, trc};
    csp.hdr.min_luma = min_luma;
    csp.hdr.max_luma = max_luma;
    return csp;
}

// Shows which given values survive completion. SDR black defaults to a thousandth of white (203 /
// 1000 = 0.203), PQ and HLG black to 0. A PQ maximum of 40 is rejected in favour of 10000, while
// 1000 on PQ and 100 on BT.1886 are kept.
TEST(ColorSpaceInfer, Cases)
{
    struct {
        const char *name;
        qv_color_space in;
        qv_color_primaries prim;
        qv_color_transfer trc;
        float min_luma, max_luma;
    } cases[] = {
        {"unknown", {}, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 0.203f, 203.0f},
        {"hdr10", qv_color_space_hdr10, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 0.0f,
         10000.0f},
        {"hdr10 1000", space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 0, 1000),
         QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 0.0f, 1000.0f},
        {"hdr10 40", space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 0, 40),
         QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 0.0f, 10000.0f},
        // a given minimum is kept
        {"hdr10 min", space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 0.005f, 1000),
         QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 0.005f, 1000.0f},
        {"hlg", qv_color_space_bt2020_hlg, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_HLG,
         0.0f, 1000.0f},
        {"sdr kept", space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_SRGB, 0.1f, 120),
         QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_SRGB, 0.1f, 120.0f},
        // a plausible maximum is kept
        {"sdr max", space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 0, 100),
         QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 0.203f, 100.0f},
        {"v-log", space(QV_COLOR_PRIMARIES_V_GAMUT, QV_COLOR_TRANSFER_V_LOG),
         QV_COLOR_PRIMARIES_V_GAMUT, QV_COLOR_TRANSFER_V_LOG, 0.0f, 9355.356f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qv_color_space csp = c.in;
        qv_color_space_infer(&csp);
        EXPECT_EQ(csp.primaries, c.prim);
        EXPECT_EQ(csp.transfer, c.trc);
        EXPECT_FLOAT_EQ(csp.hdr.min_luma, c.min_luma);
        EXPECT_FLOAT_EQ(csp.hdr.max_luma, c.max_luma);
        // No input in the table sets mastering primaries, so they must come from the final colour
        // primaries, including the ones that were themselves inferred.
        EXPECT_TRUE(qv_raw_primaries_equal(&csp.hdr.prim, qv_raw_primaries_get(c.prim)));
        // Inference is idempotent.
        qv_color_space again = csp;
        // The second pass sees its own output as input, so the filled-in values must count as
        // plausible. Were the 203 or 10000 written by the first pass rejected by the second, a
        // space completed twice would drift.
        qv_color_space_infer(&again);
        EXPECT_TRUE(qv_color_space_equal(&again, &csp));
    }
}

TEST(ColorSpaceInfer, MinimumAboveMaximumFallsBack)
{
    // A minimum above the maximum drops both to the nominal range.
    qv_color_space csp = space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 500, 100);
    // Starting from 0 shows that the function writes the values. The average is not wanted here,
    // and a null pointer in its place skips it.
    float min = 0, max = 0;
    qv_nominal_luma_params p = {&csp, QV_HDR_METADATA_HDR10, QV_HDR_NITS, &min, &max, nullptr};
    qv_color_space_nominal_luma_ex(&p);
    EXPECT_FLOAT_EQ(min, 0.203f);
    // The maximum of 100 would be kept by itself, as in the "sdr max" case of the previous test.
    // It is the contradiction with the minimum of 500 that discards it along with the minimum.
    EXPECT_FLOAT_EQ(max, 203.0f);
}

TEST(ColorSpaceInfer, HostileMinimumCountsAsMissing)
{
    // Whatever the host wrote as a black level, a completed space has a
    // finite minimum below its maximum: the nominal one when the given one is
    // no luminance or not below the maximum.
    struct {
        const char *name;
        qv_color_space in;
        float min_luma, max_luma;
    } cases[] = {
        {"nan sdr", space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, NAN), 0.203f,
         203.0f},
        {"negative sdr", space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_SRGB, -1.0f, 120),
         0.203f, 120.0f},
        {"infinite pq", space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, INFINITY, 1000),
         0.0f, 1000.0f},
        {"above max sdr", space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 500, 100),
         0.203f, 203.0f},
        {"equal to max", space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 203, 0),
         0.203f, 203.0f},
        {"nan both", space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_HLG, NAN, NAN), 0.0f,
         1000.0f},
    };
    // A minimum that is no luminance is replaced alone: -1 with 120 becomes 0.203 with 120. One
    // above a given maximum takes that maximum down with it: 500 with 100 becomes 0.203 with 203.
    // In "equal to max" the maximum is missing and filled in as 203, and a minimum of 203 is then
    // not below it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qv_color_space csp = c.in;
        qv_color_space_infer(&csp);
        EXPECT_FLOAT_EQ(csp.hdr.min_luma, c.min_luma);
        EXPECT_FLOAT_EQ(csp.hdr.max_luma, c.max_luma);
        qv_color_space again = csp;
        qv_color_space_infer(&again);
        EXPECT_TRUE(qv_color_space_equal(&again, &csp));
    }
}

TEST(ColorSpaceInfer, InvalidMetadataPrimariesAreReplaced)
{
    qv_color_space csp = qv_color_space_bt709;
    csp.hdr.prim = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709);
    // The red-green edge passes x = 0.5 at y of about 0.441. Blue at 0.5 lies above that edge and
    // the white point below it, so the triangle no longer contains white.
    csp.hdr.prim.blue = {0.5f, 0.5f}; // white now lies outside the triangle
    EXPECT_FALSE(qv_primaries_valid(&csp.hdr.prim));
    qv_color_space_infer(&csp);
    EXPECT_TRUE(qv_raw_primaries_equal(&csp.hdr.prim,
                                       qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709)));

    // Valid mastering primaries are kept.
    qv_color_space hdr = qv_color_space_hdr10;
    // Display P3 differs from the BT.2020 primaries of the space itself, so this would fail if
    // inference overwrote mastering primaries regardless of validity.
    hdr.hdr.prim = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_DISPLAY_P3);
    qv_color_space_infer(&hdr);
    EXPECT_TRUE(qv_raw_primaries_equal(&hdr.hdr.prim,
                                       qv_raw_primaries_get(QV_COLOR_PRIMARIES_DISPLAY_P3)));
}

TEST(PrimariesValid, Cases)
{
    // A copy rather than the table pointer, because the cases below hold their gamuts by value.
    const qv_raw_primaries bt709 = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709);
    struct {
        const char *name;
        qv_raw_primaries p;
        bool valid;
    } cases[] = {
        {"bt709", bt709, true},
        {"zero", {}, false},
        {"collinear", {{0.1f, 0.1f}, {0.2f, 0.2f}, {0.3f, 0.3f}, {0.2f, 0.2f}}, false},
        {"white on an edge", {{0, 0}, {1, 0}, {0, 1}, {0.5f, 0.5f}}, true},
        {"white at a vertex", {{0, 0}, {1, 0}, {0, 1}, {0, 0}}, true},
        {"white outside", {{0, 0}, {1, 0}, {0, 1}, {0.6f, 0.6f}}, false},
        {"clockwise", {{0, 0}, {0, 1}, {1, 0}, {0.2f, 0.2f}}, true},
        {"nan", {{NAN, 0.3f}, {0.3f, 0.6f}, {0.15f, 0.06f}, {0.3127f, 0.329f}}, false},
    };
    // The rule is a triangle of non-zero area with white inside or on its border. Points on an
    // edge or vertex count as inside; (0.6, 0.6) sums to 1.2 and lies beyond the edge x + y = 1.
    // The clockwise case rules out relying on the sign of the area, and NaN must fail although its
    // comparisons are false either way.
    for (const auto &c : cases)
        EXPECT_EQ(qv_primaries_valid(&c.p), c.valid) << c.name;
}

// Fields the space already has are kept, and missing ones take what suits an SDR target. Narrow
// primaries such as BT.601 or EBU 3213 are inherited, while BT.2020, ProPhoto and S-Gamut give
// BT.709. HDR and log transfers become BT.1886, gamma 2.4 and linear become gamma 2.2, and
// ProPhoto becomes sRGB.
TEST(ColorSpaceInferRef, Cases)
{
    struct {
        const char *name;
        qv_color_space in, ref;
        qv_color_primaries prim;
        qv_color_transfer trc;
    } cases[] = {
        {"hdr10", {}, qv_color_space_hdr10, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886},
        {"601 g24", {}, space(QV_COLOR_PRIMARIES_BT_601_625, QV_COLOR_TRANSFER_GAMMA24),
         QV_COLOR_PRIMARIES_BT_601_625, QV_COLOR_TRANSFER_GAMMA22},
        {"srgb", {}, qv_color_space_srgb, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_SRGB},
        {"pro photo", {}, space(QV_COLOR_PRIMARIES_PRO_PHOTO, QV_COLOR_TRANSFER_PRO_PHOTO),
         QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_SRGB},
        {"linear", {}, space(QV_COLOR_PRIMARIES_EBU_3213, QV_COLOR_TRANSFER_LINEAR),
         QV_COLOR_PRIMARIES_EBU_3213, QV_COLOR_TRANSFER_GAMMA22},
        {"s-log2", {}, space(QV_COLOR_PRIMARIES_S_GAMUT, QV_COLOR_TRANSFER_S_LOG2),
         QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886},
        {"unknown ref", {}, {}, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886},
        {"own fields win", space(QV_COLOR_PRIMARIES_DCI_P3, QV_COLOR_TRANSFER_GAMMA26),
         qv_color_space_hdr10, QV_COLOR_PRIMARIES_DCI_P3, QV_COLOR_TRANSFER_GAMMA26},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qv_color_space csp = c.in;
        // The snapshot has to be taken before the call, since the call gets the address of the
        // table's own reference.
        const qv_color_space ref = c.ref;
        qv_color_space_infer_ref(&csp, &c.ref);
        EXPECT_EQ(csp.primaries, c.prim);
        EXPECT_EQ(csp.transfer, c.trc);
        EXPECT_GT(csp.hdr.max_luma, 0.0f); // completed as by infer
        // A byte comparison also notices changes that qv_hdr_metadata_equal passes over, such as
        // anchors beyond the count in use.
        EXPECT_EQ(std::memcmp(&ref, &c.ref, sizeof(ref)), 0); // reference untouched
    }
}

// Completes a source and a destination together. A source without a black level of its own takes
// the destination's, provided its transfer is black-scaled, so that its darkest value lands on the
// display's black. Completing the source separately would give the nominal 0.203 for SDR.
TEST(ColorSpaceInferMap, SourceTakesDisplayBlack)
{
    struct {
        const char *name;
        qv_color_space src, dst;
        float src_min;
    } cases[] = {
        {"onto hdr10", {}, qv_color_space_hdr10, 0.0f},
        {"onto bt1886 0.5", {}, space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 0.5f),
         0.5f},
        {"own black kept", space(0, 0, 0.1f), space(0, QV_COLOR_TRANSFER_BT_1886, 0.5f), 0.1f},
        {"pq source keeps 0", qv_color_space_hdr10,
         space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 0.5f), 0.0f},
        {"hlg source follows", qv_color_space_bt2020_hlg,
         space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 0.5f), 0.5f},
        // a black level that is no luminance is no black level of its own
        {"nan black follows", space(0, 0, NAN),
         space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 0.5f), 0.5f},
        {"negative black follows", space(0, 0, -2.0f),
         space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 0.5f), 0.5f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qv_color_space src = c.src, dst = c.dst;
        // HLG and an unknown transfer are black-scaled and follow the 0.5 of the display. PQ is
        // absolute and keeps 0 against the same display, and a given 0.1 is left alone.
        qv_color_space_infer_map(&src, &dst);
        EXPECT_FLOAT_EQ(src.hdr.min_luma, c.src_min);
        EXPECT_NE(src.transfer, QV_COLOR_TRANSFER_UNKNOWN);
        EXPECT_NE(dst.transfer, QV_COLOR_TRANSFER_UNKNOWN);
    }

    // The destination follows the source (an HDR source gives BT.1886).
    qv_color_space src = qv_color_space_hdr10, dst = {};
    // An empty destination is derived from the source in the way qv_color_space_infer_ref does it,
    // so an HDR10 source does not turn the display into an HDR one.
    qv_color_space_infer_map(&src, &dst);
    EXPECT_EQ(dst.primaries, QV_COLOR_PRIMARIES_BT_709);
    EXPECT_EQ(dst.transfer, QV_COLOR_TRANSFER_BT_1886);
}

// Checks which metadata source decides the range and in which unit it is reported. The records are
// built so that their sources disagree, which makes the chosen one visible in the result.
TEST(NominalLuma, Cases)
{
    // Equal channels are a neutral colour, whose luminance equals the channel value whatever the
    // primaries are: a scene maximum of 1000 reads as 1000.
    qv_color_space hdr10plus = space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_PQ);
    hdr10plus.hdr.scene_max[0] = hdr10plus.hdr.scene_max[1] = hdr10plus.hdr.scene_max[2] = 1000;
    hdr10plus.hdr.scene_avg = 100;

    // Only the red channel reaches 1000: the luminance is red's Y weight.
    qv_color_space red_peak = hdr10plus;
    red_peak.hdr.scene_max[1] = red_peak.hdr.scene_max[2] = 0;
    // Row 1 of the RGB to XYZ matrix is Y and column 0 is red, about 0.2126 for BT.709. A red-only
    // peak of 1000 is thus about 212.6 cd/m2, and the average is scaled by the same weight, from
    // 100 to about 21.3.
    const float kr = qv_get_rgb2xyz_matrix(qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709)).m[1][0];

    qv_color_space cie_y = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, 0, 4000);
    cie_y.hdr.max_pq_y = 0.751827f; // 1000 cd/m2
    cie_y.hdr.avg_pq_y = 0.508078f; // 100 cd/m2
    // This record satisfies the three kinds at once with different maxima: 1000 from CIE Y, 4000
    // from HDR10 and a green peak of 2000 from HDR10+. Asking for ANY must pick CIE Y; asking for
    // HDR10 must give 4000.
    qv_color_space all = cie_y;
    all.hdr.scene_max[1] = 2000;
    all.hdr.scene_avg = 50;

    const qv_color_space hdr10_1000 = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ,
                                            0.01f, 1000);
    const float pq_black = (float) std::pow(0.8359375, 78.84375);

    struct {
        const char *name;
        qv_color_space csp;
        qv_hdr_metadata_type meta;
        qv_hdr_scaling unit;
        float min, max, avg;
        // The tolerance follows the unit, since 0.01 is fine for cd/m2 but would pass nearly
        // anything near black in PQ. The 1e-7 of the PQ cases separates the code of black, about
        // 7.3e-7, from a plain 0.
        float tol;
    } cases[] = {
        {"hdr10+ nits", hdr10plus, QV_HDR_METADATA_ANY, QV_HDR_NITS, 0.0f, 1000.0f, 100.0f, 1e-2f},
        {"hdr10+ norm", hdr10plus, QV_HDR_METADATA_HDR10PLUS, QV_HDR_NORM, 0.0f, 1000 / 203.0f,
         100 / 203.0f, 1e-4f},
        {"hdr10+ ignored", hdr10plus, QV_HDR_METADATA_HDR10, QV_HDR_NITS, 0.0f, 10000.0f, 0.0f,
         1e-2f},
        {"red peak", red_peak, QV_HDR_METADATA_ANY, QV_HDR_NITS, 0.0f, 1000 * kr, 100 * kr, 1e-2f},
        {"cie_y pq", cie_y, QV_HDR_METADATA_CIE_Y, QV_HDR_PQ, pq_black, 0.751827f, 0.508078f,
         1e-7f},
        {"cie_y nits", cie_y, QV_HDR_METADATA_ANY, QV_HDR_NITS, 0.0f, 1000.0f, 100.0f, 2e-2f},
        {"cie_y wins", all, QV_HDR_METADATA_ANY, QV_HDR_NITS, 0.0f, 1000.0f, 100.0f, 2e-2f},
        {"hdr10 only", all, QV_HDR_METADATA_HDR10, QV_HDR_NITS, 0.0f, 4000.0f, 0.0f, 1e-2f},
        {"none pq", hdr10_1000, QV_HDR_METADATA_NONE, QV_HDR_PQ, pq_black, 1.0f, 0.0f, 1e-7f},
        {"none sdr", qv_color_space_srgb, QV_HDR_METADATA_NONE, QV_HDR_NITS, 0.203f, 203.0f, 0.0f,
         1e-5f},
        {"sdr sqrt", qv_color_space_srgb, QV_HDR_METADATA_ANY, QV_HDR_SQRT,
         std::sqrt(0.001f), 1.0f, 0.0f, 1e-6f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // -1 is no valid result, so an output left unwritten is caught. An average that is not
        // known must be written as 0, not skipped.
        float min = -1, max = -1, avg = -1;
        qv_nominal_luma_params p = {&c.csp, c.meta, c.unit, &min, &max, &avg};
        qv_color_space_nominal_luma_ex(&p);
        EXPECT_NEAR(min, c.min, c.tol);
        // Float resolution and PQ rounding grow with luminance, so the tolerance is widened above
        // 1000: for a maximum of 10000 it is ten times the table's value.
        EXPECT_NEAR(max, c.max, c.tol * std::fmax(1.0f, c.max / 1000));
        EXPECT_NEAR(avg, c.avg, c.tol);
    }

    // The average is clamped into the range.
    qv_color_space bright = hdr10plus;
    // An average of 5000 contradicts the scene maximum of 1000, so it comes back as 1000.
    bright.hdr.scene_avg = 5000;
    bright.hdr.min_luma = 0;
    float max = 0, avg = 0;
    qv_nominal_luma_params p = {&bright, QV_HDR_METADATA_ANY, QV_HDR_NITS, nullptr, &max, &avg};
    qv_color_space_nominal_luma_ex(&p);
    EXPECT_FLOAT_EQ(avg, max);

    // The short form: ANY, NORM.
    float mn = 0, mx = 0;
    // The result is relative to the reference white, hence 10000 / 203 and not 10000.
    qv_color_space_nominal_luma(&qv_color_space_hdr10, &mn, &mx);
    EXPECT_FLOAT_EQ(mn, 0.0f);
    EXPECT_NEAR(mx, 10000 / 203.0f, 1e-4);

    // No params or no outputs: nothing happens.
    qv_color_space_nominal_luma_ex(nullptr);
    // The space is set but the three output pointers are null, so this differs from passing no
    // parameters at all: the function has to check each pointer before writing.
    qv_nominal_luma_params none = {&bright};
    qv_color_space_nominal_luma_ex(&none);
}

TEST(NominalLuma, HostileMetadataFallsBackToNominal)
{
    // Both the static range and the scene data are unusable. The single finite scene value, 1000
    // in green, must not be taken as the peak: the expected maximum is the nominal 10000 of PQ,
    // and the average reads as unknown, 0.
    qv_color_space csp = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, NAN, INFINITY);
    csp.hdr.scene_max[0] = NAN;
    csp.hdr.scene_max[1] = 1000;
    csp.hdr.scene_avg = NAN;
    float min = -1, max = -1, avg = -1;
    qv_nominal_luma_params p = {&csp, QV_HDR_METADATA_ANY, QV_HDR_NITS, &min, &max, &avg};
    qv_color_space_nominal_luma_ex(&p);
    EXPECT_EQ(min, 0.0f);
    EXPECT_FLOAT_EQ(max, 10000.0f);
    EXPECT_EQ(avg, 0.0f);
}

TEST(HdrMetadata, ContainsAndIsHdr)
{
    // The HDR10 preset has non-zero fields, such as a maximum of 10000, but describes the format
    // and not the content. It therefore counts as holding no metadata until a field departs from
    // it.
    EXPECT_FALSE(qv_hdr_metadata_contains(&qv_hdr_metadata_hdr10, QV_HDR_METADATA_HDR10));
    EXPECT_FALSE(qv_hdr_metadata_contains(&qv_hdr_metadata_hdr10, QV_HDR_METADATA_ANY));
    EXPECT_TRUE(qv_hdr_metadata_contains(&qv_hdr_metadata_empty, QV_HDR_METADATA_NONE));

    qv_hdr_metadata hdr = qv_hdr_metadata_hdr10;
    // One static field differing from the preset is enough for HDR10, and ANY then succeeds too.
    hdr.min_luma = 0.005f;
    EXPECT_TRUE(qv_hdr_metadata_contains(&hdr, QV_HDR_METADATA_HDR10));
    EXPECT_TRUE(qv_hdr_metadata_contains(&hdr, QV_HDR_METADATA_ANY));
    EXPECT_FALSE(qv_hdr_metadata_contains(&hdr, QV_HDR_METADATA_HDR10PLUS));
    // HDR10+ needs an average and at least one channel maximum. The average alone is refused; blue
    // alone then completes the set.
    hdr.scene_avg = 10;
    EXPECT_FALSE(qv_hdr_metadata_contains(&hdr, QV_HDR_METADATA_HDR10PLUS));
    hdr.scene_max[2] = 100;
    EXPECT_TRUE(qv_hdr_metadata_contains(&hdr, QV_HDR_METADATA_HDR10PLUS));
    EXPECT_FALSE(qv_hdr_metadata_contains(&hdr, QV_HDR_METADATA_CIE_Y));
    // The CIE Y kind likewise needs both its values, so the maximum by itself does not count.
    hdr.max_pq_y = 0.6f;
    EXPECT_FALSE(qv_hdr_metadata_contains(&hdr, QV_HDR_METADATA_CIE_Y));
    hdr.avg_pq_y = 0.3f;
    EXPECT_TRUE(qv_hdr_metadata_contains(&hdr, QV_HDR_METADATA_CIE_Y));

    // An SDR transfer with a maximum of 1000 counts as HDR, so the luminance range decides as well
    // as the transfer.
    qv_color_space sdr_bright = space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, 0, 1000);
    EXPECT_TRUE(qv_color_space_is_hdr(&sdr_bright));
    EXPECT_FALSE(qv_color_space_is_hdr(&qv_color_space_bt709));
    EXPECT_TRUE(qv_color_space_is_hdr(&qv_color_space_bt2020_hlg));
    // Relies on the enumeration keeping the HDR and log transfers in one run from PQ to S_LOG2.
    // Within it HLG is the one black-scaled curve; the others carry a black level of their own.
    for (int t = QV_COLOR_TRANSFER_PQ; t <= QV_COLOR_TRANSFER_S_LOG2; t++) {
        qv_color_space csp = space(QV_COLOR_PRIMARIES_BT_2020, t);
        EXPECT_TRUE(qv_color_space_is_hdr(&csp)) << t;
        EXPECT_EQ(qv_color_space_is_black_scaled(&csp), t == QV_COLOR_TRANSFER_HLG) << t;
    }
    // The two SDR curves differ here: BT.1886 already accounts for the display's black, while sRGB
    // is scaled to it.
    qv_color_space bt1886 = qv_color_space_bt709, srgb = qv_color_space_srgb;
    EXPECT_FALSE(qv_color_space_is_black_scaled(&bt1886));
    EXPECT_TRUE(qv_color_space_is_black_scaled(&srgb));
}

// Merging fills unset fields of the first argument from the second. Some fields are merged singly
// and others as a group, and the groups must stay together, since mixing halves of two sources
// would describe neither.
TEST(Merge, ReprSpaceAndMetadata)
{
    qv_dovi_metadata dovi = {};
    // The bit encoding is merged member by member: the known colour depth of 10 stays, while the
    // sample depth of 16 and the shift of 6 are taken from the other side.
    qv_color_repr a = {QV_COLOR_SYSTEM_UNKNOWN, QV_COLOR_LEVELS_FULL, QV_ALPHA_UNKNOWN, {0, 10, 0}};
    qv_color_repr b = {QV_COLOR_SYSTEM_BT_709, QV_COLOR_LEVELS_LIMITED, QV_ALPHA_PREMULTIPLIED,
                       {16, 12, 6}, &dovi};
    qv_color_repr_merge(&a, &b);
    qv_color_repr want = {QV_COLOR_SYSTEM_BT_709, QV_COLOR_LEVELS_FULL, QV_ALPHA_PREMULTIPLIED,
                          {16, 10, 6}, &dovi};
    EXPECT_TRUE(qv_color_repr_equal(&a, &want));

    qv_hdr_metadata m = {};
    // Red has x but no y. Primaries are merged per coordinate, so x stays at 0.7 and y comes from
    // the update.
    m.prim.red = {0.7f, 0.0f};
    m.scene_max[0] = 5; // middle value 0: all three are replaced
    m.bezier.knee_x = 0.5f; // target_luma 0: the whole curve is replaced
    m.max_luma = 400;
    qv_hdr_metadata u = qv_hdr_metadata_hdr10;
    u.scene_max[0] = 1;
    u.scene_max[1] = 2;
    u.scene_max[2] = 3;
    u.bezier.target_luma = 300;
    u.bezier.num_anchors = 2;
    u.bezier.anchors[1] = 0.25f;
    u.min_luma = 0.01f;
    u.max_fall = 90;
    u.scene_avg = 8;
    u.max_pq_y = 0.6f;
    u.avg_pq_y = 0.2f;
    qv_hdr_metadata_merge(&m, &u);
    EXPECT_EQ(m.prim.red.x, 0.7f);
    EXPECT_EQ(m.prim.red.y, u.prim.red.y);
    EXPECT_EQ(m.prim.white.x, u.prim.white.x);
    EXPECT_EQ(m.max_luma, 400.0f);
    EXPECT_EQ(m.min_luma, 0.01f);
    EXPECT_EQ(m.max_cll, 10000.0f);
    EXPECT_EQ(m.max_fall, 90.0f);
    // The 5 in the first channel is lost on purpose: the green value decides for the whole triple,
    // and it was 0.
    EXPECT_EQ(m.scene_max[0], 1.0f);
    EXPECT_EQ(m.scene_max[2], 3.0f);
    EXPECT_EQ(m.scene_avg, 8.0f);
    // The update has no knee, so the earlier 0.5 must become 0. Keeping it would combine one
    // curve's knee with another curve's anchors.
    EXPECT_EQ(m.bezier.knee_x, 0.0f);
    EXPECT_EQ(m.bezier.target_luma, 300.0f);
    EXPECT_EQ(m.bezier.anchors[1], 0.25f);
    EXPECT_EQ(m.max_pq_y, 0.6f);
    EXPECT_EQ(m.avg_pq_y, 0.2f);

    // Set fields are kept whole.
    qv_hdr_metadata keep = {};
    // With green set, the triple is kept whole, zeros included: red stays 0 rather than taking the
    // update's 1. The target luminance plays the same part for the curve, whose anchor count stays
    // 0.
    keep.scene_max[1] = 7;
    keep.bezier.target_luma = 100;
    qv_hdr_metadata_merge(&keep, &u);
    EXPECT_EQ(keep.scene_max[0], 0.0f);
    EXPECT_EQ(keep.bezier.num_anchors, 0);

    // The leading 0 is the unknown primaries, to be filled from HDR10, while the HLG transfer is
    // already set and wins over PQ.
    qv_color_space cs = {0, QV_COLOR_TRANSFER_HLG};
    qv_color_space_merge(&cs, &qv_color_space_hdr10);
    EXPECT_EQ(cs.primaries, QV_COLOR_PRIMARIES_BT_2020);
    EXPECT_EQ(cs.transfer, QV_COLOR_TRANSFER_HLG);

    qv_raw_primaries rp = {};
    rp.green = {0.1f, 0.2f};
    qv_raw_primaries_merge(&rp, qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709));
    EXPECT_EQ(rp.green.x, 0.1f);
    EXPECT_EQ(rp.red.x, 0.64f);
}

TEST(Equality, Cases)
{
    // Dolby Vision metadata is compared by address, so two records are equal only if they share
    // the same object, even when the contents match.
    qv_dovi_metadata d1 = {}, d2 = {};
    qv_color_repr r1 = qv_color_repr_hdtv, r2 = qv_color_repr_hdtv;
    EXPECT_TRUE(qv_color_repr_equal(&r1, &r2));
    r1.dovi = &d1;
    r2.dovi = &d2; // equal contents, different addresses
    EXPECT_FALSE(qv_color_repr_equal(&r1, &r2));
    // The pointer is made equal first, so that the shift is the one remaining difference.
    r2.dovi = &d1;
    r2.bits.bit_shift = 2;
    EXPECT_FALSE(qv_color_repr_equal(&r1, &r2));

    qv_raw_primaries a = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709), b = a;
    // An offset of 0.0004 breaks exact equality but still counts as similar. The further 0.0007 on
    // red's y is too much.
    b.white.x += 0.0004f;
    EXPECT_FALSE(qv_raw_primaries_equal(&a, &b));
    EXPECT_TRUE(qv_raw_primaries_similar(&a, &b));
    b.red.y += 0.0007f;
    EXPECT_FALSE(qv_raw_primaries_similar(&a, &b));

    qv_hdr_metadata h1 = qv_hdr_metadata_hdr10, h2 = qv_hdr_metadata_hdr10;
    EXPECT_TRUE(qv_hdr_metadata_equal(&h1, &h2));
    h1.scene_max[2] = NAN;
    h2.scene_max[2] = NAN;
    EXPECT_FALSE(qv_hdr_metadata_equal(&h1, &h2)); // NaN never equals
    // Both records are reset because a NaN left in either would make the following comparisons
    // fail for the wrong reason.
    h1 = h2 = qv_hdr_metadata_hdr10;
    h1.bezier.num_anchors = h2.bezier.num_anchors = 3;
    // With three anchors in use, indices 0 to 2 count. The difference at index 5 is stale data and
    // is ignored, while the one at index 2 is seen.
    h1.bezier.anchors[5] = 1; // beyond the anchors in use
    EXPECT_TRUE(qv_hdr_metadata_equal(&h1, &h2));
    h1.bezier.anchors[2] = 1;
    EXPECT_FALSE(qv_hdr_metadata_equal(&h1, &h2));

    qv_color_space c1 = qv_color_space_hdr10, c2 = qv_color_space_hdr10;
    EXPECT_TRUE(qv_color_space_equal(&c1, &c2));
    c2.hdr.max_cll = 1;
    EXPECT_FALSE(qv_color_space_equal(&c1, &c2));
    EXPECT_FALSE(qv_color_space_equal(&qv_color_space_hdr10, &qv_color_space_bt2020_hlg));
}

TEST(Equality, AnchorCountBeyondTheRecordIsBounded)
{
    // Separate heap blocks, so that a read past the record is caught by the
    // address sanitizer and cannot pick up matching neighbours.
    auto h1 = std::make_unique<qv_hdr_metadata>(qv_hdr_metadata_hdr10);
    // The copies start from the same preset, so the anchors and their count are what the
    // comparison turns on.
    auto h2 = std::make_unique<qv_hdr_metadata>(qv_hdr_metadata_hdr10);
    for (int i = 0; i < 15; i++)
        h1->bezier.anchors[i] = h2->bezier.anchors[i] = i / 15.0f;
    // The count claims far more than the 15 anchors filled above, so the comparison must stop at
    // the end of the array rather than trust it.
    h1->bezier.num_anchors = h2->bezier.num_anchors = 255;
    EXPECT_TRUE(qv_hdr_metadata_equal(h1.get(), h2.get()));
    // Index 14 is the last anchor. Bounding the count must not cut it off, so a difference there
    // still has to be found.
    h2->bezier.anchors[14] = 2;
    EXPECT_FALSE(qv_hdr_metadata_equal(h1.get(), h2.get()));
}

TEST(IccProfile, SignatureAndEquality)
{
    const unsigned char bytes[] = "not really an ICC profile";
    // The signature is left out and starts at 0, which here means not yet computed. The length
    // includes the string's terminating zero, and the bytes need not form a real profile because
    // the signature covers them as raw data.
    qv_icc_profile a = {bytes, sizeof(bytes)};
    qv_icc_profile b = {bytes, sizeof(bytes)};
    uint64_t sig = qv_icc_profile_compute_signature(&a);
    // The call both returns the signature and stores it in the profile. Equality relies on the
    // stored one, so it has to be computed for both sides before comparing.
    EXPECT_EQ(sig, a.signature);
    EXPECT_NE(sig, 0u);
    EXPECT_FALSE(qv_icc_profile_equal(&a, &b)); // b has no signature yet
    EXPECT_EQ(qv_icc_profile_compute_signature(&b), sig);
    EXPECT_TRUE(qv_icc_profile_equal(&a, &b));

    // One changed byte changes the signature.
    unsigned char other[sizeof(bytes)];
    std::memcpy(other, bytes, sizeof(bytes));
    // Flips a single bit, the smallest possible change, with the length unchanged.
    other[3] ^= 1;
    qv_icc_profile c = {other, sizeof(other)};
    EXPECT_NE(qv_icc_profile_compute_signature(&c), sig);
    EXPECT_FALSE(qv_icc_profile_equal(&a, &c));

    // Empty profiles are equal whatever their signatures.
    qv_icc_profile e1 = {nullptr, 0, 1}, e2 = {bytes, 0, 2};
    EXPECT_TRUE(qv_icc_profile_equal(&e1, &e2));
    // The signature is copied from the full profile but the length is 4, so equality must look at
    // the length as well as the signature.
    qv_icc_profile short_a = {bytes, 4, sig};
    EXPECT_FALSE(qv_icc_profile_equal(&a, &short_a));

    // No bytes: nothing is read, whatever the length says.
    qv_icc_profile null_data = {nullptr, 100};
    qv_icc_profile empty = {nullptr, 0};
    EXPECT_EQ(qv_icc_profile_compute_signature(&null_data),
              qv_icc_profile_compute_signature(&empty));
}

TEST(Presets, Values)
{
    EXPECT_EQ(qv_color_repr_rgb.sys, QV_COLOR_SYSTEM_RGB);
    EXPECT_EQ(qv_color_repr_rgb.levels, QV_COLOR_LEVELS_FULL);
    EXPECT_EQ(qv_color_repr_sdtv.sys, QV_COLOR_SYSTEM_BT_601);
    EXPECT_EQ(qv_color_repr_sdtv.levels, QV_COLOR_LEVELS_LIMITED);
    EXPECT_EQ(qv_color_repr_uhdtv.sys, QV_COLOR_SYSTEM_BT_2020_NC);
    EXPECT_EQ(qv_color_repr_jpeg.levels, QV_COLOR_LEVELS_FULL);
    EXPECT_EQ(qv_color_space_monitor.primaries, QV_COLOR_PRIMARIES_BT_709);
    // The transfer is left unknown on purpose of the preset's meaning, so inference decides it;
    // the primaries are fixed to BT.709.
    EXPECT_EQ(qv_color_space_monitor.transfer, QV_COLOR_TRANSFER_UNKNOWN);
    // The colour space preset carries no luminance metadata, unlike the separate HDR10 metadata
    // preset checked next. Its 10000 cd/m2 maximum appears once inference has run.
    EXPECT_TRUE(qv_hdr_metadata_equal(&qv_color_space_hdr10.hdr, &qv_hdr_metadata_empty));
    // These white coordinates have one more digit than the 0.3127 and 0.3290 seen in the Apple RGB
    // entry. The comparison is exact, so swapping in the table's white would fail.
    EXPECT_EQ(qv_hdr_metadata_hdr10.prim.white.x, 0.31271f);
    EXPECT_EQ(qv_hdr_metadata_hdr10.prim.white.y, 0.32902f);
    EXPECT_EQ(qv_hdr_metadata_hdr10.prim.red.x, 0.708f);
    EXPECT_EQ(qv_hdr_metadata_hdr10.max_luma, 10000.0f);
    EXPECT_EQ(qv_hdr_metadata_hdr10.max_cll, 10000.0f);
    // Neutral means 1 for these three fields, so a zero-initialised adjustment is not a neutral
    // one and the preset has to be used as the starting point.
    EXPECT_EQ(qv_color_adjustment_neutral.contrast, 1.0f);
    EXPECT_EQ(qv_color_adjustment_neutral.gamma, 1.0f);
    EXPECT_EQ(qv_color_adjustment_neutral.saturation, 1.0f);
}

} // namespace
