// Opening ICC profiles and the host-side 3-D LUTs, checked against profiles
// and transforms built directly with Little CMS.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>

#include <vorerovez/shaders/icc.h>

#include "hash.h"
#include "shaders/glsl_check.h"

// The fill of one direction's table (internal to the ICC code).
void qv_icc_fill_lut(qv_icc_object icc, bool decode, void *data, int w, int h, int d);

namespace {

using Bytes = std::vector<uint8_t>;

// Published chromaticities (ITU-R BT.709, BT.2020; D65 white).
constexpr cmsCIExyY d65 = { 0.3127, 0.3290, 1.0 };
constexpr cmsCIExyYTRIPLE bt709 = { { 0.640, 0.330, 1 }, { 0.300, 0.600, 1 }, { 0.150, 0.060, 1 } };
constexpr cmsCIExyYTRIPLE bt2020 = { { 0.708, 0.292, 1 }, { 0.170, 0.797, 1 }, { 0.131, 0.046, 1 } };

// Takes over prof: it is closed here and must not be used afterwards. The first call with no
// buffer stores the needed size in n, the second writes the bytes.
Bytes save(cmsHPROFILE prof)
{
    cmsUInt32Number n = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(prof, nullptr, &n));
    Bytes out(n);
    EXPECT_TRUE(cmsSaveProfileToMem(prof, out.data(), &n));
    cmsCloseProfile(prof);
    return out;
}

// An RGB profile with one parametric curve for all channels.
cmsHPROFILE rgb_profile(const cmsCIExyYTRIPLE &prim, int type, std::vector<double> params,
                        const cmsCIExyY &white = d65)
{
    // The type picks a Little CMS curve form: 1 is Y = X^g, and 2 is Y = (aX + b)^g with params in
    // the order g, a, b. The one curve serves all three channels and is freed once, since the
    // profile keeps its own copy.
    cmsToneCurve *curve = cmsBuildParametricToneCurve(nullptr, type, params.data());
    cmsToneCurve *curves[3] = { curve, curve, curve };
    cmsHPROFILE prof = cmsCreateRGBProfile(&white, &prim, curves);
    cmsFreeToneCurve(curve);
    return prof;
}

Bytes pure_power(const cmsCIExyYTRIPLE &prim, double gamma)
{
    return save(rgb_profile(prim, 1, { gamma }));
}

// Linear light with a black level: Y = (1 - b) x + b.
Bytes lifted_linear(double black)
{
    // With b = 0.045 the curve gives 0.045 at input 0 and 0.955 + 0.045 = 1 at full input.
    return save(rgb_profile(bt709, 2, { 1.0, 1.0 - black, black }));
}

Bytes srgb()
{
    return save(cmsCreate_sRGBProfile());
}

// The result points into b without copying, so b has to outlive it. The signature is computed
// last, from the data and length set before.
qv_icc_profile profile_of(const Bytes &b)
{
    qv_icc_profile p = {};
    p.data = b.data();
    p.len = b.size();
    qv_icc_profile_compute_signature(&p);
    return p;
}

// Owns one opened object and closes it on scope exit; copying is deleted because two owners would
// close it twice. obj is null after a failed open, so a test checks it before using the arrow.
struct Icc {
    qv_icc_object obj = nullptr;
    Icc(qv_log log, const Bytes &bytes, const qv_icc_params *params = nullptr)
    {
        // prof ends with this constructor and bytes is often a temporary, so later fills work only
        // if the object has kept what it needs.
        const qv_icc_profile prof = profile_of(bytes);
        obj = qv_icc_open(log, &prof, params);
    }
    ~Icc() { qv_icc_close(&obj); }
    Icc(const Icc &) = delete;
    Icc &operator=(const Icc &) = delete;
    const qv_icc_object_t *operator->() const { return obj; }
};

bool logged(const CapturingLog &log, int level, const std::string &prefix)
{
    for (const LogLine &l : log.lines)
        if (l.level == level && l.text.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// The approximation profile rebuilt from the object's public fields.
cmsHPROFILE approximation_of(qv_icc_object icc)
{
    const qv_raw_primaries *raw = qv_raw_primaries_get(icc->approx_primaries);
    const cmsCIExyY white = { raw->white.x, raw->white.y, 1 };
    const cmsCIExyYTRIPLE prim = {
        { raw->red.x, raw->red.y, 1 }, { raw->green.x, raw->green.y, 1 },
        { raw->blue.x, raw->blue.y, 1 },
    };
    // The lift is chosen so that the curve ((1 - lift) x + lift)^gamma yields min_luma / max_luma
    // at 0 and 1 at full input. For 1e-6 / 203 and gamma 2.4 it is about 0.00035.
    const double lift =
        std::pow((double) icc->csp.hdr.min_luma / icc->csp.hdr.max_luma, 1.0 / icc->gamma);
    return rgb_profile(prim, 2, { icc->gamma, 1 - lift, lift }, white);
}

// The table by a direct Little CMS transform, as 16-bit RGB per entry.
std::vector<uint16_t> reference_table(qv_icc_object icc, const Bytes &bytes, bool decode, int n)
{
    cmsHPROFILE prof = cmsOpenProfileFromMem(bytes.data(), (cmsUInt32Number) bytes.size());
    cmsHPROFILE approx = approximation_of(icc);
    // Decoding runs from the profile to its approximation, encoding the other way. Without
    // optimisation and caching, Little CMS evaluates the full pipeline for every entry, which
    // makes this a reference for the code under test.
    cmsHTRANSFORM tf = cmsCreateTransform(decode ? prof : approx, TYPE_RGB_16,
                                          decode ? approx : prof, TYPE_RGB_16, icc->params.intent,
                                          cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOOPTIMIZE |
                                              cmsFLAGS_NOCACHE);
    std::vector<uint16_t> out((size_t) n * n * n * 3);
    for (int b = 0; b < n; b++)
        for (int g = 0; g < n; g++)
            for (int r = 0; r < n; r++) {
                // Grid points are spread over the 16-bit range with truncation: for n = 9, index 1
                // gives 65535 / 8 = 8191 and index 8 gives 65535. Red varies fastest and blue
                // slowest in the output.
                const uint16_t in[3] = { (uint16_t) (r * 65535 / (n - 1)),
                                         (uint16_t) (g * 65535 / (n - 1)),
                                         (uint16_t) (b * 65535 / (n - 1)) };
                cmsDoTransform(tf, in, &out[(((size_t) b * n + g) * n + r) * 3], 1);
            }
    cmsDeleteTransform(tf);
    cmsCloseProfile(approx);
    cmsCloseProfile(prof);
    return out;
}

std::vector<uint16_t> fill(qv_icc_object icc, bool decode)
{
    // The sizes are read from the object and not from the caller's parameters, since opening may
    // have chosen them itself.
    const int w = (int) icc->params.size_r, h = (int) icc->params.size_g,
              d = (int) icc->params.size_b;
    // Four channels per entry, preset to a pattern so that a value the fill leaves untouched
    // stands out in the comparison, the alpha above all.
    std::vector<uint16_t> data((size_t) w * h * d * 4, 0xABCD);
    qv_icc_fill_lut(icc, decode, data.data(), w, h, d);
    return data;
}

qv_icc_params fixed_size(int n)
{
    qv_icc_params p = qv_icc_default_params;
    p.size_r = p.size_g = p.size_b = n;
    return p;
}

} // namespace

TEST(IccOpen, RefusesWhatIsNoUsableRgbProfile)
{
    cmsToneCurve *g = cmsBuildGamma(nullptr, 2.2);
    const Bytes gray = save(cmsCreateGrayProfile(cmsD50_xyY(), g));
    cmsFreeToneCurve(g);
    const Bytes lab = save(cmsCreateLab4Profile(nullptr));
    const Bytes cmyk = save(cmsCreateInkLimitingDeviceLink(cmsSigCmykData, 300));
    const Bytes good = srgb();
    const Bytes garbage(512, 0x5A);
    // Every input at full brightness: no grey ramp to fit a curve to.
    const Bytes flat = save(rgb_profile(bt709, 2, { 1.0, 0.0, 1.0 }));
    const Bytes truncated(good.begin(), good.begin() + good.size() / 2);

    // The rows fail at different points: opening the bytes, checking the colour space, probing,
    // fitting the gamma, or checking a fixed size. The error text tells which one stopped it.
    const struct {
        const char *name;
        Bytes bytes;
        qv_icc_params params;
        const char *error;
    } cases[] = {
        { "grey", gray, qv_icc_default_params, "Invalid ICC profile: not RGB" },
        { "lab", lab, qv_icc_default_params, "Invalid ICC profile: not RGB" },
        { "cmyk", cmyk, qv_icc_default_params, "Invalid ICC profile: not RGB" },
        { "flat curve", flat, qv_icc_default_params,
          "Arithmetic error in ICC profile gamma estimation? Please open an issue" },
        { "garbage", garbage, qv_icc_default_params, "Failed opening ICC profile" },
        // The header and tag table survive: the tags fail when read.
        { "truncated", truncated, qv_icc_default_params, "Failed probing ICC profile" },
        { "empty", Bytes(1, 0), qv_icc_default_params, "Failed opening ICC profile" },
        { "fixed size 1", good, fixed_size(1), "Invalid fixed 3DLUT size 1x1x1" },
        { "fixed size 300", good, fixed_size(300), "Invalid fixed 3DLUT size 300x300x300" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        qv_icc_profile prof = profile_of(c.bytes);
        // data stays non-null here and just the length is zero. That is an error with a message,
        // unlike the null data further down, which returns in silence.
        if (std::string(c.name) == "empty")
            prof.len = 0;
        qv_icc_object icc = qv_icc_open(log.log, &prof, &c.params);
        EXPECT_EQ(icc, nullptr);
        EXPECT_TRUE(logged(log, QV_LOG_ERROR, c.error)) << log.dump();
        qv_icc_close(&icc);
    }

    // No data: NULL without a word.
    CapturingLog log;
    log.lines.clear();
    const qv_icc_profile none = {};
    EXPECT_EQ(qv_icc_open(log.log, &none, nullptr), nullptr);
    EXPECT_EQ(qv_icc_open(log.log, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.lines.empty()) << log.dump();
    qv_icc_object empty = nullptr;
    qv_icc_close(&empty);
    qv_icc_close(nullptr);
}

TEST(IccOpen, DamagedBytesFailCleanly)
{
    // Every prefix and a sweep of single-byte corruptions of a real profile:
    // opening succeeds or fails with an error, never anything worse.
    const Bytes good = srgb();
    // The lengths run 1, 8, 15 and on. Success is accepted as well as failure, because a shortened
    // profile may still hold what opening needs; a failure has to leave an error in the log.
    for (size_t len = 1; len < good.size(); len += 7) {
        CapturingLog log;
        Icc icc(log.log, Bytes(good.begin(), good.begin() + len));
        if (!icc.obj) {
            EXPECT_GT(log.count_at_most(QV_LOG_ERROR), 0) << len;
        }
    }
    for (size_t pos = 0; pos < good.size(); pos += 5) {
        Bytes bad = good;
        // Inverting all eight bits guarantees that the byte changes, whatever it was.
        bad[pos] ^= 0xFF;
        CapturingLog log;
        Icc icc(log.log, bad);
        if (!icc.obj) {
            EXPECT_GT(log.count_at_most(QV_LOG_ERROR), 0) << pos;
        }
    }
}

TEST(IccOpen, EstimatesStandardProfiles)
{
    const struct {
        const char *name;
        Bytes bytes;
        const cmsCIExyYTRIPLE &prim;
        qv_color_primaries expect;
        double gamma, tolerance;
    } cases[] = {
        { "pure 2.2 BT.709", pure_power(bt709, 2.2), bt709, QV_COLOR_PRIMARIES_BT_709, 2.2, 1e-3 },
        { "pure 2.4 BT.2020", pure_power(bt2020, 2.4), bt2020, QV_COLOR_PRIMARIES_BT_2020, 2.4,
          1e-3 },
        // The two-segment sRGB curve is near 2.2 but no pure power.
        { "sRGB", srgb(), bt709, QV_COLOR_PRIMARIES_BT_709, 2.2, 0.1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        Icc icc(log.log, c.bytes);
        ASSERT_NE(icc.obj, nullptr) << log.dump();
        // Levels grow with falling severity, so this counts warnings and worse; the info lines
        // checked next are not included.
        EXPECT_EQ(log.count_at_most(QV_LOG_WARN), 0) << log.dump();
        EXPECT_TRUE(logged(log, QV_LOG_INFO, "Detected profile approximation gamma "));
        EXPECT_NEAR(icc->gamma, c.gamma, c.tolerance);
        EXPECT_EQ(icc->csp.primaries, c.expect);
        EXPECT_EQ(icc->approx_primaries, c.expect);
        EXPECT_EQ(icc->csp.transfer, QV_COLOR_TRANSFER_UNKNOWN);
        EXPECT_EQ(icc->signature, profile_of(c.bytes).signature);

        // The probe undoes the adaptation to the connection space: the
        // measured chromaticities are the profile's own.
        const qv_raw_primaries &m = icc->csp.hdr.prim;
        // ICC profiles store colorants adapted to D50, so untreated values would miss these
        // targets by more than the tolerance: white, for one, would read near (0.346, 0.359).
        EXPECT_NEAR(m.red.x, c.prim.Red.x, 2e-3);
        EXPECT_NEAR(m.red.y, c.prim.Red.y, 2e-3);
        EXPECT_NEAR(m.green.x, c.prim.Green.x, 2e-3);
        EXPECT_NEAR(m.green.y, c.prim.Green.y, 2e-3);
        EXPECT_NEAR(m.blue.x, c.prim.Blue.x, 2e-3);
        EXPECT_NEAR(m.blue.y, c.prim.Blue.y, 2e-3);
        EXPECT_NEAR(m.white.x, d65.x, 2e-3);
        EXPECT_NEAR(m.white.y, d65.y, 2e-3);

        // Black at zero: the floor of 1e-6 cd/m2.
        EXPECT_FLOAT_EQ(icc->csp.hdr.max_luma, 203.0f);
        EXPECT_FLOAT_EQ(icc->csp.hdr.min_luma, 1e-6f);
        EXPECT_TRUE(logged(log, QV_LOG_INFO, "Using ICC contrast "));
    }
}

TEST(IccOpen, ApproximationGamutContainsTheProfile)
{
    // Halfway between BT.709 and BT.2020: no standard set, inside BT.2020
    // (convex) but outside the smaller wide gamuts (its red passes the P3
    // and Adobe red-blue edges).
    const cmsCIExyYTRIPLE between = {
        { (0.640 + 0.708) / 2, (0.330 + 0.292) / 2, 1 },
        { (0.300 + 0.170) / 2, (0.600 + 0.797) / 2, 1 },
        { (0.150 + 0.131) / 2, (0.060 + 0.046) / 2, 1 },
    };
    // Red beyond every standard set.
    const cmsCIExyYTRIPLE too_wide = { { 0.90, 0.10, 1 }, { 0.17, 0.797, 1 }, { 0.131, 0.046, 1 } };

    {
        // The midpoints are red (0.674, 0.311), green (0.235, 0.6985) and blue (0.1405, 0.053).
        // The match against named sets fails, so primaries is unknown, while approx_primaries
        // still needs a set that encloses all three.
        CapturingLog log;
        Icc icc(log.log, pure_power(between, 2.2));
        ASSERT_NE(icc.obj, nullptr) << log.dump();
        EXPECT_EQ(icc->csp.primaries, QV_COLOR_PRIMARIES_UNKNOWN);
        EXPECT_EQ(icc->approx_primaries, QV_COLOR_PRIMARIES_BT_2020);
    }
    {
        CapturingLog log;
        // No standard set encloses red at (0.90, 0.10), so ACES AP0 serves as the fallback, and
        // the warning must appear exactly once.
        Icc icc(log.log, pure_power(too_wide, 2.2));
        ASSERT_NE(icc.obj, nullptr) << log.dump();
        EXPECT_EQ(log.count(QV_LOG_WARN, "ICC profile too wide to handle, colors may be clipped!"),
                  1);
        EXPECT_EQ(icc->csp.primaries, QV_COLOR_PRIMARIES_UNKNOWN);
        EXPECT_EQ(icc->approx_primaries, QV_COLOR_PRIMARIES_ACES_AP0);
    }
}

TEST(IccOpen, LutSizes)
{
    const Bytes clean = pure_power(bt709, 2.2);
    // A black at 4.5% on a linear curve needs 2 * ceil(1 / 0.045) = 46 steps;
    // one at 0.1% would need 2000, beyond the 129 cap on every axis, and the
    // product 129^3 is then cut to one million.
    const Bytes lifted = lifted_linear(0.045);
    const Bytes deep = lifted_linear(0.001);
    const auto sizes = [](size_t r, size_t g, size_t b) {
        // Fixed sizes apply when all three are given; a zero on any axis makes the choice
        // automatic, with the nonzero values as starting points.
        qv_icc_params p = qv_icc_default_params;
        p.size_r = r, p.size_g = g, p.size_b = b;
        return p;
    };
    // Fixed sizes escape the cap of 129, as 256 shows. An automatic axis begins at no less than 9,
    // so 5 becomes 9 and 20 stays, and at no more than 129, so 1000 becomes 129. Axes are limited
    // one by one: 129 x 9 x 9 is far below a million entries and is kept.
    const struct {
        const char *name;
        const Bytes &bytes;
        qv_icc_params params;
        size_t r, g, b;
        const char *log;
    } cases[] = {
        { "fixed", clean, sizes(33, 33, 33), 33, 33, 33, "Using fixed 3DLUT size: 33x33x33" },
        { "fixed uneven", clean, sizes(2, 5, 256), 2, 5, 256, "Using fixed 3DLUT size: 2x5x256" },
        { "automatic", clean, sizes(0, 0, 0), 9, 9, 9, "Chosen 3DLUT size: 9x9x9" },
        { "partly set", clean, sizes(5, 0, 0), 9, 9, 9, "Chosen 3DLUT size: 9x9x9" },
        { "start larger", clean, sizes(20, 0, 40), 20, 9, 40, "Chosen 3DLUT size: 20x9x40" },
        { "capped start", clean, sizes(1000, 0, 0), 129, 9, 9, "Chosen 3DLUT size: 129x9x9" },
        { "black lift", lifted, sizes(0, 0, 0), 46, 46, 46, "Chosen 3DLUT size: 46x46x46" },
        { "one million", deep, sizes(0, 0, 0), 100, 100, 100, "Chosen 3DLUT size: 100x100x100" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        Icc icc(log.log, c.bytes, &c.params);
        ASSERT_NE(icc.obj, nullptr) << log.dump();
        EXPECT_EQ(icc->params.size_r, c.r);
        EXPECT_EQ(icc->params.size_g, c.g);
        EXPECT_EQ(icc->params.size_b, c.b);
        EXPECT_TRUE(logged(log, QV_LOG_INFO, c.log) || logged(log, QV_LOG_DEBUG, c.log))
            << log.dump();
    }
}

TEST(IccOpen, IntentAndLuminance)
{
    // The header names saturation; a luminance tag names 400 cd/m2.
    cmsHPROFILE prof = rgb_profile(bt709, 1, { 2.2 });
    cmsSetHeaderRenderingIntent(prof, INTENT_SATURATION);
    const cmsCIEXYZ lumi = { 380, 400, 420 };
    cmsWriteTag(prof, cmsSigLuminanceTag, &lumi);
    const Bytes tagged = save(prof);

    prof = rgb_profile(bt709, 1, { 2.2 });
    cmsSetHeaderRenderingIntent(prof, 7); // no intent at all
    const Bytes bad_header = save(prof);

    const Bytes lifted = lifted_linear(0.045);
    const auto with = [](int intent, float max_luma) {
        qv_icc_params p = qv_icc_default_params;
        p.intent = intent;
        p.max_luma = max_luma;
        return p;
    };
    // A valid intent is taken as given. Others fall back to the header's, saturation being 2, and
    // an unnamed header value such as 7 falls back to 0. A peak that is zero, negative or not a
    // number comes from the luminance tag, or is 203 without one. The black level scales with the
    // peak: 0.045 gives 9.135 at 203 and 45 at 1000.
    const struct {
        const char *name;
        const Bytes &bytes;
        qv_icc_params params;
        int intent;
        float max_luma, min_luma;
    } cases[] = {
        { "defaults", tagged, qv_icc_default_params, 1, 203, 1e-6f },
        { "header intent", tagged, with(4, 203), 2, 203, 1e-6f },
        { "negative intent", tagged, with(-1, 203), 2, 203, 1e-6f },
        { "absolute", tagged, with(3, 203), 3, 203, 1e-6f },
        { "unnamed header intent", bad_header, with(99, 203), 0, 203, 1e-6f },
        { "luminance tag", tagged, with(1, 0), 1, 400, 1e-6f },
        { "no tag", lifted, with(1, -5), 1, 203, 203 * 0.045f },
        { "not finite", tagged, with(1, NAN), 1, 400, 1e-6f },
        { "given peak", lifted, with(1, 1000), 1, 1000, 1000 * 0.045f },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        Icc icc(log.log, c.bytes, &c.params);
        ASSERT_NE(icc.obj, nullptr) << log.dump();
        EXPECT_EQ(icc->params.intent, c.intent);
        EXPECT_FLOAT_EQ(icc->csp.hdr.max_luma, c.max_luma);
        // The tolerance is relative, since the expected floors run from 1e-6 to 45.
        EXPECT_NEAR(icc->csp.hdr.min_luma, c.min_luma, c.min_luma * 1e-3);
    }
}

TEST(IccLut, MatchesLittleCms)
{
    const struct {
        const char *name;
        Bytes bytes;
        int intent;
    } cases[] = {
        { "sRGB relative", srgb(), 1 },
        { "sRGB perceptual", srgb(), 0 },
        { "BT.2020 2.4", pure_power(bt2020, 2.4), 1 },
        { "lifted", lifted_linear(0.045), 1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        qv_icc_params params = fixed_size(9);
        params.intent = c.intent;
        Icc icc(log.log, c.bytes, &params);
        ASSERT_NE(icc.obj, nullptr) << log.dump();
        for (bool decode : { true, false }) {
            SCOPED_TRACE(decode ? "decode" : "encode");
            const std::vector<uint16_t> got = fill(icc.obj, decode);
            const std::vector<uint16_t> want = reference_table(icc.obj, c.bytes, decode, 9);
            int worst = 0;
            for (size_t e = 0; e < want.size() / 3; e++)
                for (int ch = 0; ch < 3; ch++)
                    worst = std::max(worst, std::abs(got[e * 4 + ch] - want[e * 3 + ch]));
            EXPECT_LE(worst, 1);
            for (size_t e = 0; e < want.size() / 3; e++)
                ASSERT_EQ(got[e * 4 + 3], 0) << e; // alpha defined, not left over
        }
        EXPECT_TRUE(logged(log, QV_LOG_DEBUG, "Spent ") || logged(log, QV_LOG_INFO, "Spent "));
    }
}

TEST(IccLut, DecodeOfNearlyApproximateProfileIsNearIdentity)
{
    // A pure 2.4 BT.2020 profile is its own approximation but for the tiny
    // black lift of a 1e-6 cd/m2 floor: the decode table is almost the
    // identity, and the encode table undoes it.
    CapturingLog log;
    const qv_icc_params params = fixed_size(17);
    Icc icc(log.log, pure_power(bt2020, 2.4), &params);
    ASSERT_NE(icc.obj, nullptr) << log.dump();
    const std::vector<uint16_t> dec = fill(icc.obj, true);
    const std::vector<uint16_t> enc = fill(icc.obj, false);
    const int n = 17;
    for (int b = 0; b < n; b++)
        for (int g = 0; g < n; g++)
            for (int r = 0; r < n; r++) {
                const size_t e = ((size_t) b * n + g) * n + r;
                const int in[3] = { r * 65535 / (n - 1), g * 65535 / (n - 1), b * 65535 / (n - 1) };
                for (int ch = 0; ch < 3; ch++) {
                    // 40 codes of 65535 leave room for the lift, which is about 0.00035 here or 23
                    // codes, plus rounding.
                    ASSERT_NEAR(dec[e * 4 + ch], in[ch], 40) << r << " " << g << " " << b;
                    ASSERT_NEAR(enc[e * 4 + ch], in[ch], 40) << r << " " << g << " " << b;
                }
            }
}

TEST(IccLut, ForcedBlackPointFixUp)
{
    CapturingLog log;
    qv_icc_params params = fixed_size(33);
    Icc plain(log.log, srgb(), &params);
    // Set after the first object is opened, so the two differ in this one option.
    params.force_bpc = true;
    Icc fixed(log.log, srgb(), &params);
    ASSERT_TRUE(plain.obj && fixed.obj) << log.dump();

    for (bool decode : { true, false }) {
        const std::vector<uint16_t> a = fill(plain.obj, decode);
        const std::vector<uint16_t> b = fill(fixed.obj, decode);
        const int n = 33;
        int changed = 0;
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                const int g = j * 65535 / (n - 1);
                // Green decides for a whole row of red: 2 * 65535 / 32 = 4095 still qualifies,
                // while j = 3 gives 6143 and leaves the row as it was.
                bool stopped = g > 4095;
                for (int k = 0; k < n; k++) {
                    const size_t e = (((size_t) i * n + j) * n + k) * 4;
                    const int s = k * 65535 / (n - 1) + 2 * g + i * 65535 / (n - 1);
                    // s weighs green twice and grows with k, so once a row passes 16383 its
                    // remaining entries are unchanged too. With green and blue at 0, k = 8 gives
                    // 16383 and is still adjusted; k = 9 is not.
                    stopped = stopped || s > 16383;
                    for (int ch = 0; ch < 3; ch++) {
                        const int t = s / 4;
                        // t is the weighted mean of the input, at most 4095. The formula blends
                        // from t itself near black to the table value as t nears 4096: at t = 0
                        // the result is 0, and at t = 511 a table value of 600 becomes (600 + 4096
                        // - 511) * 511 >> 12 = 522.
                        const int want = stopped ? a[e + ch] : ((a[e + ch] + 4096 - t) * t) >> 12;
                        ASSERT_EQ(b[e + ch], want) << i << " " << j << " " << k;
                        changed += b[e + ch] != a[e + ch];
                    }
                }
            }
        // Guards against a comparison that passes because the option did nothing.
        EXPECT_GT(changed, 0);
    }
}

TEST(IccLut, HostCacheBySignature)
{
    // Plays the host's store. loads counts attempts whether or not they succeed, and hit decides
    // if a stored blob is handed out.
    struct Cache {
        std::vector<uint64_t> saved;
        std::vector<size_t> sizes;
        Bytes blob;
        int loads = 0;
        bool hit = false;
    } cache;

    qv_icc_params params = fixed_size(5);
    params.max_luma = 250;
    // The callbacks are captureless lambdas, as plain function pointers require, so the state
    // reaches them through this pointer.
    params.cache_priv = &cache;
    params.cache_save = [](void *priv, uint64_t sig, const void *data, size_t size) {
        Cache *c = static_cast<Cache *>(priv);
        c->saved.push_back(sig);
        c->sizes.push_back(size);
        // The bytes are copied, as the buffer belongs to the caller. Each save replaces the blob,
        // so after decode and encode it holds the encode table.
        c->blob.assign((const uint8_t *) data, (const uint8_t *) data + size);
    };
    params.cache_load = [](void *priv, uint64_t, void *data, size_t size) {
        Cache *c = static_cast<Cache *>(priv);
        c->loads++;
        // A blob of another size counts as a miss, which also keeps memcpy within its bounds.
        if (!c->hit || c->blob.size() != size)
            return false;
        memcpy(data, c->blob.data(), size);
        return true;
    };

    const Bytes bytes = srgb();
    CapturingLog log;
    Icc icc(log.log, bytes, &params);
    ASSERT_NE(icc.obj, nullptr) << log.dump();

    // The signature covers the profile and everything that shapes the table.
    double luma = 250.0;
    uint64_t luma_bits;
    // The peak goes into the hash as the bit pattern of a double; 250 is exact in float and double
    // alike, so both sides get the same bits.
    memcpy(&luma_bits, &luma, sizeof(luma_bits));
    uint64_t sig = profile_of(bytes).signature;
    for (uint64_t x : { (uint64_t) 1, (uint64_t) 5, (uint64_t) 5, (uint64_t) 5, (uint64_t) 0,
                        luma_bits })
        sig = qv_hash_combine(sig, x);

    // The order of the two fills fixes the order of saved: decode first under sig, encode second
    // under ~sig.
    const std::vector<uint16_t> dec = fill(icc.obj, true);
    const std::vector<uint16_t> enc = fill(icc.obj, false);
    ASSERT_EQ(cache.saved.size(), 2u);
    EXPECT_EQ(cache.saved[0], sig);
    EXPECT_EQ(cache.saved[1], ~sig); // both directions keep their own entry
    // 5 * 5 * 5 entries of four 16-bit channels are 125 * 8 = 1000 bytes.
    EXPECT_EQ(cache.sizes[0], 5u * 5 * 5 * 8);
    // One lookup per fill and none during opening.
    EXPECT_EQ(cache.loads, 2);

    // A hit fills the table from the cache and creates no transform.
    log.lines.clear();
    cache.hit = true;
    // The encode direction is the one to compare, because the blob kept is that of the last save.
    const std::vector<uint16_t> cached = fill(icc.obj, false);
    EXPECT_EQ(cached, enc);
    EXPECT_EQ(cache.saved.size(), 2u);
    char text[64];
    snprintf(text, sizeof(text), "Using cached 3DLUT (0x%llX)", (unsigned long long) ~sig);
    EXPECT_EQ(log.count(QV_LOG_INFO, text), 1) << log.dump();
    EXPECT_FALSE(logged(log, QV_LOG_DEBUG, "Spent ") || logged(log, QV_LOG_INFO, "Spent "))
        << log.dump();
    (void) dec;
}
