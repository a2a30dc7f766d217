// ICC decode and encode on the GPU against Little CMS: profiles built in the
// test with chosen primaries and curves are opened by the ICC stage, a grid
// of 8-bit codes is decoded to linear light of the approximation space (and
// back), and every pixel is compared with Little CMS's own transform between
// the profile and that linear space.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>

#include <vorerovez/shaders/icc.h>
#include <vorerovez/shaders/sampling.h>

#include "conformance/stage_fixture.h"
#include "shaders/lut_service.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Published chromaticities: ITU-R BT.709, BT.2020, SMPTE EG 432-1 (Display
// P3), ROMM RGB (ISO 22028-2) and ACES AP1 (S-2014-004), each with its own
// white.
struct PublishedPrimaries {
    qv_color_primaries id;
    cmsCIExyYTRIPLE rgb;
    cmsCIExyY white;
};

constexpr cmsCIExyY d65 = { 0.3127, 0.3290, 1.0 };
const PublishedPrimaries published[] = {
    { QV_COLOR_PRIMARIES_BT_709, { { 0.640, 0.330, 1 }, { 0.300, 0.600, 1 }, { 0.150, 0.060, 1 } }, d65 },
    { QV_COLOR_PRIMARIES_BT_2020, { { 0.708, 0.292, 1 }, { 0.170, 0.797, 1 }, { 0.131, 0.046, 1 } }, d65 },
    { QV_COLOR_PRIMARIES_DISPLAY_P3, { { 0.680, 0.320, 1 }, { 0.265, 0.690, 1 }, { 0.150, 0.060, 1 } }, d65 },
    { QV_COLOR_PRIMARIES_PRO_PHOTO, { { 0.7347, 0.2653, 1 }, { 0.1596, 0.8404, 1 }, { 0.0366, 0.0001, 1 } },
      { 0.3457, 0.3585, 1.0 } },
    { QV_COLOR_PRIMARIES_ACES_AP1, { { 0.713, 0.293, 1 }, { 0.165, 0.830, 1 }, { 0.128, 0.044, 1 } },
      { 0.32168, 0.33767, 1.0 } },
};

const PublishedPrimaries *find_published(qv_color_primaries id)
{
    for (const auto &p : published)
        if (p.id == id)
            return &p;
    return nullptr;
}

Bytes save(cmsHPROFILE prof)
{
    cmsUInt32Number n = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(prof, nullptr, &n));
    Bytes out(n);
    EXPECT_TRUE(cmsSaveProfileToMem(prof, out.data(), &n));
    cmsCloseProfile(prof);
    return out;
}

// An RGB matrix-shaper profile with one parametric curve for all channels.
cmsHPROFILE rgb_profile(const cmsCIExyYTRIPLE &prim, const cmsCIExyY &white, int type,
                        const std::vector<double> &params)
{
    cmsToneCurve *curve = cmsBuildParametricToneCurve(nullptr, type, params.data());
    cmsToneCurve *curves[3] = { curve, curve, curve };
    cmsHPROFILE prof = cmsCreateRGBProfile(&white, &prim, curves);
    cmsFreeToneCurve(curve);
    return prof;
}

// The published sRGB curve (IEC 61966-2-1) as parametric type 4.
const std::vector<double> srgb_curve = { 2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045 };

// The profiles of the cases.
struct ProfileCase {
    const char *name;
    cmsCIExyYTRIPLE prim;
    int curve_type;
    std::vector<double> curve;
    float max_luma;                // the params' peak (203: scale 1)
    qv_color_primaries approx;     // the approximation space expected
    // Bound of the encoder over the whole grid, in codes. The table runs
    // from the approximation's encoding to the profile's, and at the
    // profile's gamut boundary (a channel at 0 or 255) the clipped, steep
    // inverse curve of the profile makes a kink between grid points: the
    // error there shrinks with the table size, not with anything the shader
    // does. Inside the gamut (codes 51 ... 204) the bound is half a code.
    double boundary_codes;
};

const cmsCIExyYTRIPLE bt709_prim = { { 0.640, 0.330, 1 }, { 0.300, 0.600, 1 }, { 0.150, 0.060, 1 } };
const cmsCIExyYTRIPLE p3_prim = { { 0.680, 0.320, 1 }, { 0.265, 0.690, 1 }, { 0.150, 0.060, 1 } };
// A display wider than P3, matching no standard set; its blue lies past
// BT.2020's line of purples, so the smallest standard set that holds it is
// ROMM RGB, whose white (D50) differs from the profile's.
const cmsCIExyYTRIPLE wide_prim = { { 0.690, 0.305, 1 }, { 0.205, 0.735, 1 }, { 0.148, 0.052, 1 } };

const ProfileCase profile_cases[] = {
    // sRGB: the approximation's pure power differs from the curve near black.
    { "srgb", bt709_prim, 4, srgb_curve, 203.0f, QV_COLOR_PRIMARIES_BT_709, 1.0 },
    // Display P3 primaries, pure gamma 2.6, shown at twice the reference white.
    // The profile's colorants, stored with 16 fractional bits, leak about
    // 2e-5 into the secondaries, which the 2.6 power lifts to 4 codes.
    { "p3_gamma26_bright", p3_prim, 1, { 2.6 }, 406.0f, QV_COLOR_PRIMARIES_DISPLAY_P3, 5.0 },
    // A lifted black: Y = (0.95 x + 0.05)^2.4, a contrast near 1300:1.
    // ROMM RGB is far wider than the display: its dark channels take a small
    // corner of the table (13 codes at the boundary with the automatic size;
    // 17 with 42 entries per axis, 10 with 84).
    { "wide_lifted", wide_prim, 2, { 2.4, 0.95, 0.05 }, 203.0f, QV_COLOR_PRIMARIES_PRO_PHOTO,
      14.0 },
};

// A linear-light RGB profile of the given primaries and white.
cmsHPROFILE linear_profile(const PublishedPrimaries &p)
{
    cmsToneCurve *lin = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve *curves[3] = { lin, lin, lin };
    cmsHPROFILE prof = cmsCreateRGBProfile(&p.white, &p.rgb, curves);
    cmsFreeToneCurve(lin);
    return prof;
}

// The 8-bit codes of the grid: 0, 17, ... 255 on every axis (16^3 = 4096
// colours, a 64 x 64 frame).
constexpr int levels = 16;
constexpr int grid_w = 64, grid_h = 64;

std::vector<uint8_t> code_grid()
{
    std::vector<uint8_t> rgb;
    for (int b = 0; b < levels; b++)
        for (int g = 0; g < levels; g++)
            for (int r = 0; r < levels; r++)
                for (int v : { r, g, b })
                    rgb.push_back((uint8_t) (v * 17));
    return rgb;
}

// Maximum absolute error over the RGB components of RGBA pixels against RGB
// triples, with the worst pixel's index.
struct Error {
    double max = 0;
    size_t where = 0;
};

Error max_error(const std::vector<float> &rgba, const std::vector<double> &rgb,
                double (*map)(double) = nullptr)
{
    Error e;
    for (size_t i = 0; i < rgb.size() / 3; i++) {
        for (int c = 0; c < 3; c++) {
            double got = rgba[i * 4 + c], want = rgb[i * 3 + c];
            if (map) {
                got = map(got);
                want = map(want);
            }
            const double d = std::fabs(got - want);
            if (!(d <= e.max)) {
                e.max = d;
                e.where = i;
            }
        }
    }
    return e;
}

// A pure 1/2.2 power: the error of linear light as it would show in an
// 8-bit display code.
double display_code(double v)
{
    return std::pow(std::max(v, 0.0), 1 / 2.2);
}

class StageIcc : public StageTest {
protected:
    qv_icc_object icc = nullptr;
    qv_shader_obj dec_obj = nullptr, enc_obj = nullptr;
    Bytes bytes;

    void TearDown() override
    {
        qv_shader_obj_destroy(&dec_obj);
        qv_shader_obj_destroy(&enc_obj);
        qv_icc_close(&icc);
        StageTest::TearDown();
    }

    void open(const ProfileCase &c)
    {
        cmsHPROFILE prof = rgb_profile(c.prim, d65, c.curve_type, c.curve);
        ASSERT_TRUE(prof);
        bytes = save(prof);
        qv_icc_profile p = {};
        p.data = bytes.data();
        p.len = bytes.size();
        qv_icc_profile_compute_signature(&p);
        qv_icc_params params = qv_icc_default_params;
        params.max_luma = c.max_luma;
        icc = qv_icc_open(log, &p, &params);
        ASSERT_TRUE(icc);
        EXPECT_EQ(icc->approx_primaries, c.approx);
    }

    // Samples `in`, appends the stages and returns the target's pixels.
    std::vector<float> run_stages(qv_tex in, bool decode, bool encode)
    {
        qv_tex out = rgba32f(grid_w, grid_h, std::vector<float>((size_t) grid_w * grid_h * 4, -1));
        qv_shader sh = begin();
        qv_sample_src s = {};
        s.tex = in;
        EXPECT_TRUE(qv_shader_sample_direct(sh, &s));
        if (decode)
            qv_icc_decode(sh, icc, &dec_obj, nullptr);
        if (encode)
            qv_icc_encode(sh, icc, &enc_obj);
        EXPECT_TRUE(run(sh, out));
        return read_floats(out);
    }
};

// Decoding 8-bit codes of the profile gives Little CMS's relative
// colorimetric transform into linear light of the approximation primaries,
// times max_luma / 203; encoding those linear values gives the codes back.
TEST_P(StageIcc, DecodeAndEncodeMatchLittleCms)
{
    const std::vector<uint8_t> codes = code_grid();
    const size_t n = codes.size() / 3;
    ASSERT_EQ(n, (size_t) grid_w * grid_h);

    for (const ProfileCase &c : profile_cases) {
        SCOPED_TRACE(c.name);
        qv_shader_obj_destroy(&dec_obj);
        qv_shader_obj_destroy(&enc_obj);
        qv_icc_close(&icc);
        open(c);
        ASSERT_TRUE(icc);
        const PublishedPrimaries *approx = find_published(icc->approx_primaries);
        ASSERT_TRUE(approx) << "approximation primaries " << icc->approx_primaries;
        const double scale = c.max_luma / 203.0;

        // Reference: profile -> linear light of the approximation space.
        cmsHPROFILE prof = cmsOpenProfileFromMem(bytes.data(), (cmsUInt32Number) bytes.size());
        cmsHPROFILE lin = linear_profile(*approx);
        EXPECT_EQ(icc->params.intent, INTENT_RELATIVE_COLORIMETRIC);
        cmsHTRANSFORM to_lin = cmsCreateTransform(prof, TYPE_RGB_8, lin, TYPE_RGB_DBL,
                                                  INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
        cmsHTRANSFORM from_lin = cmsCreateTransform(lin, TYPE_RGB_DBL, prof, TYPE_RGB_DBL,
                                                    INTENT_RELATIVE_COLORIMETRIC,
                                                    cmsFLAGS_NOOPTIMIZE);
        ASSERT_TRUE(to_lin && from_lin);
        std::vector<double> linear(n * 3);
        cmsDoTransform(to_lin, codes.data(), linear.data(), (cmsUInt32Number) n);
        std::vector<double> back(n * 3);
        cmsDoTransform(from_lin, linear.data(), back.data(), (cmsUInt32Number) n);
        // The encoder takes linear light of the approximation space, which
        // holds no negative values: Little CMS's decode of the profile's
        // primaries and secondaries can fall a hair below zero (the profile's
        // colorants are stored with 16 fractional bits), and the stage clips
        // those first. Its output is a code, within [0, 1].
        std::vector<double> clipped(n * 3), want_enc(n * 3);
        for (size_t i = 0; i < n * 3; i++)
            clipped[i] = std::max(linear[i], 0.0);
        cmsDoTransform(from_lin, clipped.data(), want_enc.data(), (cmsUInt32Number) n);
        for (double &v : want_enc)
            v = std::clamp(v, 0.0, 1.0);
        cmsDeleteTransform(to_lin);
        cmsDeleteTransform(from_lin);
        cmsCloseProfile(lin);
        cmsCloseProfile(prof);

        std::vector<double> want_dec(n * 3), want_codes(n * 3);
        for (size_t i = 0; i < n * 3; i++) {
            want_dec[i] = linear[i] * scale;
            want_codes[i] = codes[i] / 255.0;
            // Little CMS's own round trip is exact to far below a code.
            ASSERT_NEAR(back[i], want_codes[i], 1e-4) << i;
        }

        std::vector<float> rgba(n * 4), lin_rgba(n * 4);
        for (size_t i = 0; i < n; i++) {
            for (int k = 0; k < 3; k++) {
                rgba[i * 4 + k] = codes[i * 3 + k] / 255.0f;
                lin_rgba[i * 4 + k] = (float) want_dec[i * 3 + k];
            }
            rgba[i * 4 + 3] = lin_rgba[i * 4 + 3] = 1.0f;
        }
        qv_tex in_codes = rgba32f(grid_w, grid_h, rgba);
        qv_tex in_lin = rgba32f(grid_w, grid_h, lin_rgba);
        ASSERT_TRUE(in_codes && in_lin);

        // Decode: compared in linear light (scaled back to a unit white) and
        // as display codes.
        std::vector<float> dec = run_stages(in_codes, true, false);
        ASSERT_EQ(dec.size(), n * 4);
        // The table is held as 16-bit unsigned-normalised RGBA when the GPU
        // filters such a format linearly, else as float.
        ASSERT_TRUE(dec_obj && dec_obj->priv);
        const qv_tex lut_tex = static_cast<const sh_lut *>(dec_obj->priv)->tex;
        ASSERT_TRUE(lut_tex);
        const qv_fmt unorm16 = qv_find_fmt(gpu, QV_FMT_UNORM, 4, 16, 16,
                                           (qv_fmt_caps) (QV_FMT_CAP_SAMPLEABLE |
                                                          QV_FMT_CAP_LINEAR));
        if (unorm16)
            EXPECT_EQ(lut_tex->params.format, unorm16) << lut_tex->params.format->name;
        else
            EXPECT_EQ(lut_tex->params.format->type, QV_FMT_FLOAT);
        const char *lut_fmt = lut_tex->params.format->name;
        std::vector<double> want_unit(n * 3);
        std::vector<float> dec_unit(n * 4);
        for (size_t i = 0; i < n * 3; i++)
            want_unit[i] = linear[i];
        for (size_t i = 0; i < n * 4; i++)
            dec_unit[i] = (float) (dec[i] / scale);
        const Error e_lin = max_error(dec_unit, want_unit);
        const Error e_disp = max_error(dec_unit, want_unit, display_code);
        const size_t w = e_disp.where;
        // Bounds well inside one code: a curve exponent off by 1% already
        // costs 0.9 displayed codes and 4e-3 in linear light.
        EXPECT_LE(e_disp.max * 255, 0.25)
            << "code (" << (int) codes[w * 3] << "," << (int) codes[w * 3 + 1] << ","
            << (int) codes[w * 3 + 2] << ") got " << dec[w * 4] << "," << dec[w * 4 + 1] << ","
            << dec[w * 4 + 2] << " want " << want_dec[w * 3] << "," << want_dec[w * 3 + 1]
            << "," << want_dec[w * 3 + 2];
        EXPECT_LE(e_lin.max, 2e-4);

        // Encode: the linear values of the reference become the codes again
        // (up to the clip above).
        std::vector<float> enc = run_stages(in_lin, false, true);
        const Error e_enc = max_error(enc, want_enc);
        const size_t we = e_enc.where;
        EXPECT_LE(e_enc.max * 255, c.boundary_codes)
            << "code (" << (int) codes[we * 3] << "," << (int) codes[we * 3 + 1] << ","
            << (int) codes[we * 3 + 2] << ") got " << enc[we * 4] * 255 << ","
            << enc[we * 4 + 1] * 255 << "," << enc[we * 4 + 2] * 255 << " want "
            << want_enc[we * 3] * 255 << "," << want_enc[we * 3 + 1] * 255 << ","
            << want_enc[we * 3 + 2] * 255;

        // Both stages in one shader: the codes come back.
        std::vector<float> trip = run_stages(in_codes, true, true);
        const Error e_trip = max_error(trip, want_enc);
        EXPECT_LE(e_trip.max * 255, c.boundary_codes);

        // Inside the gamut, both within half a code.
        double e_inner = 0, e_inner_trip = 0;
        for (size_t i = 0; i < n; i++) {
            const uint8_t *px = &codes[i * 3];
            if (*std::min_element(px, px + 3) < 51 || *std::max_element(px, px + 3) > 204)
                continue;
            for (int k = 0; k < 3; k++) {
                e_inner = std::max(e_inner, std::fabs(enc[i * 4 + k] - want_enc[i * 3 + k]));
                e_inner_trip =
                    std::max(e_inner_trip, std::fabs(trip[i * 4 + k] - want_enc[i * 3 + k]));
            }
        }
        EXPECT_LE(e_inner * 255, 0.5);
        EXPECT_LE(e_inner_trip * 255, 0.5);

        std::printf("[ %-18s ] gamma %.3f, LUT %zu^3 %s: decode %.2e linear, %.3f display codes; "
                    "encode %.3f codes (%.3f inside); round trip %.3f codes (%.3f inside)\n",
                    c.name, icc->gamma, icc->params.size_r, lut_fmt, e_lin.max, e_disp.max * 255,
                    e_enc.max * 255, e_inner * 255, e_trip.max * 255, e_inner_trip * 255);
    }
}

QV_GPU_SUITE(StageIcc);

} // namespace
