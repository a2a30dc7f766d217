// Colour matrices and representation decoding, checked against published
// matrices, Little CMS, and encoders transcribed from the standards.
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include <gtest/gtest.h>
#include <lcms2.h>
#include <lcms2_plugin.h>

#include <vorerovez/colorspace.h>

#include "colorspace_internal.h"

namespace {

using mat3 = qv_matrix3x3;

// `p` must be a preset the lookup has an entry for, because its result is dereferenced at once.
// Returning a reference lets the tests pass &prim(p) straight to the library.
const qv_raw_primaries &prim(qv_color_primaries p)
{
    return *qv_raw_primaries_get(p);
}

// The float entries are widened to double by the double inputs, so the helper adds little rounding
// of its own. `out` must not be the same array as `in`, since each row reads all three inputs.
void apply(const mat3 &m, const double in[3], double out[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = m.m[i][0] * in[0] + m.m[i][1] * in[1] + m.m[i][2] * in[2];
}

// The offset is added after the matrix, so `c` is in output units: out = mat * in + c.
void apply(const qv_transform3x3 &t, const double in[3], double out[3])
{
    apply(t.mat, in, out);
    for (int i = 0; i < 3; i++)
        out[i] += t.c[i];
}

// In the product a * b, `b` acts on a column vector first. The entries are summed in float, hence
// the tolerances of about 1e-6 where products are compared. The sum needs the zeroed start.
mat3 mul(const mat3 &a, const mat3 &b)
{
    mat3 r = {};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

// Expands along the first row. The 2x2 minors are still computed in float, so a singular matrix
// comes out close to 0 rather than exactly 0.
double det(const mat3 &a)
{
    const auto &m = a.m;
    return (double) m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           (double) m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           (double) m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// A tolerance of 0 demands equal values, though -0 still passes for 0. A NaN fails at any
// tolerance because its difference compares false.
void expect_matrix_near(const mat3 &a, const double (&b)[3][3], double tol)
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(a.m[i][j], b[i][j], tol) << "at " << i << "," << j;
}

constexpr double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

void expect_vec_near(const double *a, const double *b, double tol)
{
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

// ---------------------------------------------------------------------------
// RGB and XYZ

TEST(Rgb2Xyz, Bt709MatchesPublishedMatrix)
{
    // Derived from the BT.709 chromaticities with white (0.3127, 0.3290).
    const double ref[3][3] = {
        {0.4123908, 0.3575843, 0.1804808},
        {0.2126390, 0.7151687, 0.0721923},
        {0.0193308, 0.1191948, 0.9505322},
    };
    // The reference has seven decimals, so 2e-6 leaves room for float rounding but not for
    // different chromaticities.
    const mat3 m = qv_get_rgb2xyz_matrix(&prim(QV_COLOR_PRIMARIES_BT_709));
    expect_matrix_near(m, ref, 2e-6);
    // Row sums: the white's XYZ.
    EXPECT_NEAR(m.m[0][0] + m.m[0][1] + m.m[0][2], 0.95046, 1e-5);
    EXPECT_NEAR(m.m[1][0] + m.m[1][1] + m.m[1][2], 1.0, 1e-6);
    // With Y = 1 the white has X = 0.3127 / 0.3290 = 0.95046 and Z = (1 - 0.3127 - 0.3290) /
    // 0.3290 = 1.08906.
    EXPECT_NEAR(m.m[2][0] + m.m[2][1] + m.m[2][2], 1.08906, 1e-5);
    // The luma weights of BT.709.
    EXPECT_NEAR(m.m[1][0], 0.2126, 5e-5);
    EXPECT_NEAR(m.m[1][1], 0.7152, 5e-5);
    EXPECT_NEAR(m.m[1][2], 0.0722, 5e-5);
}

TEST(Rgb2Xyz, Bt2020MatchesPublishedMatrix)
{
    // The 0 in the last row is no rounding: the BT.2020 red (0.708, 0.292) has x + y = 1 and
    // therefore no Z at all.
    const double ref[3][3] = {
        {0.6369580, 0.1446169, 0.1688810},
        {0.2627002, 0.6779981, 0.0593017},
        {0.0000000, 0.0280727, 1.0609851},
    };
    const mat3 m = qv_get_rgb2xyz_matrix(&prim(QV_COLOR_PRIMARIES_BT_2020));
    expect_matrix_near(m, ref, 2e-6);
    // The published BT.2020 luma weights Kr, Kg, Kb.
    EXPECT_NEAR(m.m[1][0], 0.2627, 5e-5);
    EXPECT_NEAR(m.m[1][1], 0.6780, 5e-5);
    EXPECT_NEAR(m.m[1][2], 0.0593, 5e-5);
}

TEST(Rgb2Xyz, InverseAndWhiteForEveryPreset)
{
    // The loop counts through the enumerators and so relies on them being consecutive. A preset
    // placed after ACES AP1 is covered only once the upper bound moves with it.
    for (int p = QV_COLOR_PRIMARIES_BT_601_525; p <= QV_COLOR_PRIMARIES_ACES_AP1; p++) {
        SCOPED_TRACE(p);
        const qv_raw_primaries &raw = prim(p);
        // The two directions come from separate library calls, so their product catches an inverse
        // that does not belong to the forward matrix.
        const mat3 fwd = qv_get_rgb2xyz_matrix(&raw), inv = qv_get_xyz2rgb_matrix(&raw);
        expect_matrix_near(mul(inv, fwd), identity, 2e-6);
        // RGB (1, 1, 1) is the white with Y = 1.
        const double ones[3] = {1, 1, 1};
        double w[3];
        apply(fwd, ones, w);
        const double x = raw.white.x, y = raw.white.y;
        // A chromaticity (x, y) at Y = 1 has X = x / y and Z = (1 - x - y) / y. Equal-energy
        // white, x = y = 1/3, gives 1, 1, 1.
        const double ref[3] = {x / y, 1.0, (1 - x - y) / y};
        expect_vec_near(w, ref, 1e-5);
    }
}

// ---------------------------------------------------------------------------
// Chromatic adaptation

cmsCIEXYZ to_xyz(qv_cie_xy c)
{
    // Luminance is fixed at 1, so whites differ only in chromaticity. D50, for example, becomes X
    // = 0.3457 / 0.3585 = 0.9643 with Y = 1.
    cmsCIExyY xyy = {c.x, c.y, 1.0};
    cmsCIEXYZ out;
    cmsxyY2XYZ(&out, &xyy);
    return out;
}

// Has to match the white of the BT.709 preset, because tests below adapt from this value and then
// convert with that preset's matrix.
constexpr qv_cie_xy d65 = {0.3127f, 0.3290f};
constexpr qv_cie_xy d50 = {0.3457f, 0.3585f};

TEST(ChromaticAdaptation, VonKriesBuiltWithLittleCms)
{
    // The same von Kries transform, composed with Little CMS's own matrix
    // operations from the cone-response matrix of the model.
    const cmsMAT3 cone = {{
        {{0.8562, 0.3372, -0.1934}},
        {{-0.8360, 1.8327, 0.0033}},
        {{0.0357, -0.0469, 1.0112}},
    }};
    // The pairs cover both directions between D65 and D50, the DCI white as a target and the
    // equal-energy white as a source.
    for (auto [from, to] : {std::pair{d65, d50}, std::pair{d50, d65},
                            std::pair{d65, qv_cie_xy{0.314f, 0.351f}},
                            std::pair{qv_cie_xy{1 / 3.0f, 1 / 3.0f}, d65}}) {
        const cmsCIEXYZ w1 = to_xyz(from), w2 = to_xyz(to);
        cmsVEC3 v1 = {{w1.X, w1.Y, w1.Z}}, v2 = {{w2.X, w2.Y, w2.Z}}, r1, r2;
        _cmsMAT3eval(&r1, &cone, &v1);
        _cmsMAT3eval(&r2, &cone, &v2);
        // Each cone response is scaled by destination over source. The source white's responses r1
        // thereby become exactly r2, which is what makes the transform carry one white onto the
        // other.
        cmsMAT3 diag = {{{{r2.n[0] / r1.n[0], 0, 0}}, {{0, r2.n[1] / r1.n[1], 0}},
                         {{0, 0, r2.n[2] / r1.n[2]}}}};
        cmsMAT3 inv, tmp, ref;
        ASSERT_TRUE(_cmsMAT3inverse(&cone, &inv));
        // The product is built right to left as inv * (diag * cone): XYZ to cone space, scaling
        // there, and back to XYZ. Swapping the operands would scale XYZ-side values instead.
        _cmsMAT3per(&tmp, &diag, &cone);
        _cmsMAT3per(&ref, &inv, &tmp);

        // The matrix is handed over by pointer. Starting from the identity lets the result be
        // compared directly with the bare adaptation in `ref`.
        mat3 m = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
        qv_chromatic_adaptation(from, to, &m);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                EXPECT_NEAR(m.m[i][j], ref.v[i].n[j], 2e-6);
    }
}

TEST(ChromaticAdaptation, AgreesWithLittleCmsBradford)
{
    // Little CMS adapts with the Bradford cone space, a close relative: the
    // whites agree exactly, other colours to within the cone spaces'
    // difference.
    const cmsCIEXYZ src = to_xyz(d65), dst = to_xyz(d50);
    mat3 m = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    qv_chromatic_adaptation(d65, d50, &m);

    const mat3 rgb2xyz = qv_get_rgb2xyz_matrix(&prim(QV_COLOR_PRIMARIES_BT_709));
    // White has to match tightly; the three primaries lie far from it, where two cone spaces
    // differ most visibly, and the last two are mixed colours.
    const double colours[][3] = {
        {1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0.2, 0.1}, {0.2, 0.6, 0.9},
    };
    for (const auto &rgb : colours) {
        double xyz[3], out[3];
        apply(rgb2xyz, rgb, xyz);
        apply(m, xyz, out);
        cmsCIEXYZ in = {xyz[0], xyz[1], xyz[2]}, ref;
        // The white points go in as source first, then destination. The call reports failure by
        // its return value, and `ref` is meaningful only after success.
        ASSERT_TRUE(cmsAdaptToIlluminant(&ref, &src, &dst, &in));
        const double want[3] = {ref.X, ref.Y, ref.Z};
        // Comparing doubles with == is exact here, since the colours are literals. Only the white
        // gets the tolerance of 1e-5; the others are allowed 1e-2 for the different cone matrix.
        const bool white = rgb[0] == 1 && rgb[1] == 1 && rgb[2] == 1;
        expect_vec_near(out, want, white ? 1e-5 : 1e-2);
    }
}

TEST(ChromaticAdaptation, RgbAdaptationMapsWhiteToWhite)
{
    // In BT.709 RGB (with the source white), RGB white lands on the
    // destination white.
    for (qv_cie_xy to : {d50, qv_cie_xy{0.314f, 0.351f}, qv_white_from_temp(3000)}) {
        // Unlike the adaptation above, this matrix works on linear BT.709 RGB, so its output must
        // pass through rgb2xyz before a chromaticity can be read from it.
        const mat3 a = qv_get_adaptation_matrix(d65, to);
        qv_raw_primaries p = prim(QV_COLOR_PRIMARIES_BT_709);
        const mat3 m = qv_get_rgb2xyz_matrix(&p);
        const double ones[3] = {1, 1, 1};
        double rgb[3], xyz[3];
        apply(a, ones, rgb);
        apply(m, rgb, xyz);
        // Dividing by X + Y + Z turns the colour back into x and y. Y is checked by itself,
        // because a chromaticity would not reveal a change of brightness.
        const double sum = xyz[0] + xyz[1] + xyz[2];
        EXPECT_NEAR(xyz[0] / sum, to.x, 1e-5);
        EXPECT_NEAR(xyz[1] / sum, to.y, 1e-5);
        EXPECT_NEAR(xyz[1], 1.0, 1e-5);
    }
    // Equal whites must give the identity without rounding error, hence the tolerance of 0; a trip
    // through XYZ and back could leave small residues.
    expect_matrix_near(qv_get_adaptation_matrix(d65, d65), identity, 0);
}

// ---------------------------------------------------------------------------
// Colour mapping between gamuts

TEST(ColorMapping, Bt709ToBt2020MatchesPublishedMatrix)
{
    // The BT.709 to BT.2020 conversion of ITU-R BT.2087.
    const double ref[3][3] = {
        {0.6274, 0.3293, 0.0433},
        {0.0691, 0.9195, 0.0114},
        {0.0164, 0.0880, 0.8956},
    };
    // The other three intents agree because both gamuts share the D65 white, so no adaptation
    // takes place. Saturation maps primaries onto primaries and would give the identity instead of
    // this matrix.
    for (int intent = 0; intent < 4; intent++) {
        if (intent == QV_INTENT_SATURATION)
            continue;
        const mat3 m = qv_get_color_mapping_matrix(&prim(QV_COLOR_PRIMARIES_BT_709),
                                                   &prim(QV_COLOR_PRIMARIES_BT_2020), intent);
        // The reference has four decimals and so is off by up to 5e-5 itself; the tolerance is
        // twice that.
        expect_matrix_near(m, ref, 1e-4);
    }
}

TEST(ColorMapping, IntentsAndIdentities)
{
    for (int p = QV_COLOR_PRIMARIES_BT_601_525; p <= QV_COLOR_PRIMARIES_ACES_AP1; p++) {
        for (int intent = 0; intent < 4; intent++) {
            // A gamut mapped to itself must stay put under all four intents. The tolerance allows
            // for the rounding of a matrix multiplied by its inverse.
            const mat3 m = qv_get_color_mapping_matrix(&prim(p), &prim(p), intent);
            expect_matrix_near(m, identity, 2e-5);
        }
    }

    // These two gamuts have the same primaries and differ only in white, so the differences
    // between the intents below come from the treatment of white alone.
    const qv_raw_primaries &dci = prim(QV_COLOR_PRIMARIES_DCI_P3);
    const qv_raw_primaries &disp = prim(QV_COLOR_PRIMARIES_DISPLAY_P3);
    // Saturation sends each primary of the source to the same primary of the target, so RGB values
    // pass unchanged even between different gamuts.
    expect_matrix_near(qv_get_color_mapping_matrix(&dci, &prim(QV_COLOR_PRIMARIES_BT_709),
                                                   QV_INTENT_SATURATION),
                       identity, 0);

    // Relative intents carry white to white; the absolute one keeps XYZ.
    const double ones[3] = {1, 1, 1};
    double out[3];
    const mat3 rel = qv_get_color_mapping_matrix(&dci, &disp, QV_INTENT_RELATIVE_COLORIMETRIC);
    apply(rel, ones, out);
    expect_vec_near(out, ones, 1e-5);
    const mat3 per = qv_get_color_mapping_matrix(&dci, &disp, QV_INTENT_PERCEPTUAL);
    // Compares the bytes, so perceptual must give the very same floats as relative colorimetric,
    // not merely close ones.
    EXPECT_EQ(std::memcmp(&rel, &per, sizeof(rel)), 0);

    const mat3 abs = qv_get_color_mapping_matrix(&dci, &disp, QV_INTENT_ABSOLUTE_COLORIMETRIC);
    // Keeping XYZ means that converting to the target RGB and then to XYZ equals converting the
    // source directly: disp * abs = dci.
    const mat3 lhs = mul(qv_get_rgb2xyz_matrix(&disp), abs);
    const mat3 rhs = qv_get_rgb2xyz_matrix(&dci);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(lhs.m[i][j], rhs.m[i][j], 2e-6);
    apply(abs, ones, out);
    EXPECT_GT(std::fabs(out[2] - 1.0), 0.01); // the DCI white is greenish in D65 terms
}

TEST(PrimariesSuperset, Cases)
{
    // `superset` states whether gamut `a` contains gamut `b`. The pairs include both orders of
    // BT.709 and BT.2020, so swapped arguments are noticed.
    struct {
        qv_color_primaries a, b;
        bool superset;
    } cases[] = {
        {QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709, true},
        {QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_2020, false},
        {QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_709, true},
        {QV_COLOR_PRIMARIES_DCI_P3, QV_COLOR_PRIMARIES_BT_709, true}, // shares a vertex
        {QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_DISPLAY_P3, false},
        {QV_COLOR_PRIMARIES_ACES_AP0, QV_COLOR_PRIMARIES_BT_709, true},
        {QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_ACES_AP1, false},
    };
    // Points on the border count as inside: BT.709 contains itself, and DCI-P3 contains BT.709
    // although both have their blue at (0.15, 0.06).
    for (const auto &c : cases)
        EXPECT_EQ(qv_primaries_superset(&prim(c.a), &prim(c.b)), c.superset) << c.a << " " << c.b;

    // White points are not compared.
    qv_raw_primaries moved = prim(QV_COLOR_PRIMARIES_BT_709);
    // With x + y = 1.8 this white lies far outside every triangle, so any use of it in the
    // comparison would turn the result to false.
    moved.white = {0.9f, 0.9f};
    EXPECT_TRUE(qv_primaries_superset(&prim(QV_COLOR_PRIMARIES_BT_709), &moved));
}

// ---------------------------------------------------------------------------
// IPT

TEST(Ipt, WhiteMapsToEqualLms)
{
    // The Hunt-Pointer-Estevez matrix is normalised to D65 and the crosstalk
    // keeps sums: white is LMS (1, 1, 1) for every gamut after adaptation.
    for (int p : {QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_DCI_P3,
                  QV_COLOR_PRIMARIES_PRO_PHOTO, QV_COLOR_PRIMARIES_CIE_1931}) {
        SCOPED_TRACE(p);
        // Some of these gamuts have whites other than D65, such as D50 for ProPhoto, so equal LMS
        // for RGB white requires the adaptation to be part of the matrix.
        const mat3 fwd = qv_ipt_rgb2lms(&prim(p)), inv = qv_ipt_lms2rgb(&prim(p));
        const double ones[3] = {1, 1, 1};
        double lms[3];
        apply(fwd, ones, lms);
        expect_vec_near(lms, ones, 2e-4);
        expect_matrix_near(mul(inv, fwd), identity, 1e-5);
    }
    // The fixed IPT matrices are inverses, and grey has no chroma.
    expect_matrix_near(mul(qv_ipt_ipt2lms, qv_ipt_lms2ipt), identity, 1e-5);
    const double ones[3] = {1, 1, 1};
    double ipt[3];
    // The first component is intensity and the other two are chroma. Because the mapping is
    // linear, checking (1, 1, 1) settles every grey: a grey of 0.5 gives (0.5, 0, 0).
    apply(qv_ipt_lms2ipt, ones, ipt);
    const double grey[3] = {1, 0, 0};
    expect_vec_near(ipt, grey, 1e-6);
}

// ---------------------------------------------------------------------------
// Colour-vision deficiency

TEST(ConeMatrix, StrengthOneIsIdentityAndWhiteIsKept)
{
    const qv_raw_primaries &bt709 = prim(QV_COLOR_PRIMARIES_BT_709);
    // Walks every integer from 0 to QV_CONE_LMS, so each combination of cones is tried. Strength 1
    // means a fully working cone, so nothing may change.
    for (int cones = 0; cones <= QV_CONE_LMS; cones++) {
        const qv_cone_params full = {cones, 1.0f};
        expect_matrix_near(qv_get_cone_matrix(&full, &bt709), identity, 1e-5);
    }

    const qv_cone_params *presets[] = {
        &qv_vision_normal,       &qv_vision_protanomaly, &qv_vision_protanopia,
        &qv_vision_deuteranomaly, &qv_vision_deuteranopia, &qv_vision_tritanomaly,
        &qv_vision_tritanopia,   &qv_vision_monochromacy, &qv_vision_achromatopsia,
    };
    for (int p : {QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_2020}) {
        for (const qv_cone_params *params : presets) {
            SCOPED_TRACE(params->cones);
            const mat3 m = qv_get_cone_matrix(params, &prim(p));
            const double ones[3] = {1, 1, 1};
            double out[3];
            // White staying white makes each row sum to 1. As the matrix is linear, all greys are
            // kept along with it.
            apply(m, ones, out);
            expect_vec_near(out, ones, 1e-5);
        }
    }
}

TEST(ConeMatrix, DeficienciesLoseDimensions)
{
    const qv_raw_primaries &bt709 = prim(QV_COLOR_PRIMARIES_BT_709);
    // A missing cone leaves two dimensions, two or three missing leave one;
    // an anomaly keeps all three.
    EXPECT_NEAR(det(qv_get_cone_matrix(&qv_vision_protanopia, &bt709)), 0.0, 1e-5);
    EXPECT_NEAR(det(qv_get_cone_matrix(&qv_vision_deuteranopia, &bt709)), 0.0, 1e-5);
    EXPECT_NEAR(det(qv_get_cone_matrix(&qv_vision_tritanopia, &bt709)), 0.0, 1e-5);
    // The sign of the determinant is irrelevant, only its distance from 0 matters: a weakened cone
    // must leave the matrix clearly invertible.
    EXPECT_GT(std::fabs(det(qv_get_cone_matrix(&qv_vision_protanomaly, &bt709))), 0.05);

    // Proportional rows: every output is one luminance-like combination.
    for (const qv_cone_params *params : {&qv_vision_monochromacy, &qv_vision_achromatopsia}) {
        const mat3 m = qv_get_cone_matrix(params, &bt709);
        for (int i = 1; i < 3; i++) {
            // The factor is read from the first column and then has to hold for the whole row.
            // Since white is kept and each row sums to 1, k comes out near 1.
            const double k = m.m[i][0] / m.m[0][0];
            for (int j = 0; j < 3; j++)
                EXPECT_NEAR(m.m[i][j], k * m.m[0][j], 1e-5) << i << "," << j;
        }
    }

    // The anchor colours keep their appearance: blue for a missing L or M
    // cone, red for a missing S cone.
    const double blue[3] = {0, 0, 1}, red[3] = {1, 0, 0};
    double out[3];
    apply(qv_get_cone_matrix(&qv_vision_protanopia, &bt709), blue, out);
    expect_vec_near(out, blue, 1e-5);
    apply(qv_get_cone_matrix(&qv_vision_deuteranopia, &bt709), blue, out);
    expect_vec_near(out, blue, 1e-5);
    apply(qv_get_cone_matrix(&qv_vision_tritanopia, &bt709), red, out);
    expect_vec_near(out, red, 1e-5);
}

TEST(ConeMatrix, DegeneratePrimariesGiveADefinedResult)
{
    // These have no usable RGB-to-XYZ matrix: zero y divides by zero, coinciding or collinear
    // points span no area. With blue equal to white, red and green get zero weight although the
    // triangle itself is sound.
    const qv_raw_primaries degenerate[] = {
        {},
        {{0.3f, 0.3f}, {0.3f, 0.3f}, {0.3f, 0.3f}, {0.3f, 0.3f}},
        {{0.1f, 0.1f}, {0.2f, 0.2f}, {0.3f, 0.3f}, {0.2f, 0.2f}}, // collinear
        {{0.64f, 0.33f}, {0.3f, 0.6f}, {0.3127f, 0.329f}, {0.3127f, 0.329f}}, // blue = white
        {{NAN, 0.33f}, {0.3f, 0.6f}, {0.15f, 0.06f}, {0.3127f, 0.329f}},
    };
    for (const qv_raw_primaries &p : degenerate) {
        for (int cones = 1; cones <= QV_CONE_LMS; cones++) {
            // Strength 0 asks for the strongest effect, so an exact identity here can only come
            // from the fallback for unusable primaries.
            const qv_cone_params params = {cones, 0.0f};
            expect_matrix_near(qv_get_cone_matrix(&params, &p), identity, 0);
        }
    }

    // Random host primaries: never an abort, never a NaN.
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed gives the same primaries on every run, so
    // a failure can be repeated. Unsigned overflow wraps by definition.
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        // Drops the low eight bits, the least random of such a generator. The remaining 24 fit a
        // float exactly, so the result is at least 0 and below 1.
        return (seed >> 8) / float(1 << 24);
    };
    for (int n = 0; n < 2000; n++) {
        // Braced initialisers are evaluated left to right, which fixes the order of the draws.
        // Nothing keeps x + y below 1, so impossible primaries occur as well.
        qv_raw_primaries p = {{next(), next()}, {next(), next()}, {next(), next()},
                              {next(), next()}};
        for (int cones = 1; cones <= QV_CONE_LMS; cones++) {
            const qv_cone_params params = {cones, next()};
            const mat3 m = qv_get_cone_matrix(&params, &p);
            for (const auto &row : m.m)
                for (float x : row)
                    ASSERT_TRUE(std::isfinite(x));
        }
    }

    // A cone set outside the defined ones simulates nothing.
    const qv_cone_params bad = {99, 0.0f};
    expect_matrix_near(qv_get_cone_matrix(&bad, &prim(QV_COLOR_PRIMARIES_BT_709)), identity, 0);
}

// ---------------------------------------------------------------------------
// Decoding colour representations

// Limited-range quantisation of the standards (219 and 224 levels at 8 bits,
// scaled by 2^(n - 8)), as fractions of the n-bit sample range.
double luma_code(double y, int n)
{
    // For white at 8 bits this is (219 + 16) / 255 = 235 / 255; at 10 bits the code is 235 * 4 =
    // 940 out of 1023.
    return (219.0 * y + 16.0) * std::ldexp(1.0, n - 8) / (std::ldexp(1.0, n) - 1.0);
}

double chroma_code(double c, int n)
{
    // Chroma runs from -0.5 to 0.5 around code 128. At 8 bits, 0.5 gives 240 / 255 and -0.5 gives
    // 16 / 255.
    return (224.0 * c + 128.0) * std::ldexp(1.0, n - 8) / (std::ldexp(1.0, n) - 1.0);
}

qv_color_repr repr_of(qv_color_system sys, qv_color_levels levels, int sample = 0, int color = 0,
                      int shift = 0)
{
    // A depth of 0 leaves that depth unspecified, and the members not named here keep their
    // initial values. `shift` counts the unused low bits beneath the colour value.
    qv_color_repr r = {sys, levels};
    r.bits = {sample, color, shift};
    return r;
}

TEST(ColorReprDecode, Bt709EightBitLimited)
{
    // The decode call rewrites the representation to describe its output, so it works on a copy
    // and the preset stays intact.
    qv_color_repr repr = qv_color_repr_hdtv;
    const qv_transform3x3 t = qv_color_repr_decode(&repr, nullptr);
    EXPECT_EQ(repr.sys, QV_COLOR_SYSTEM_RGB);
    EXPECT_EQ(repr.levels, QV_COLOR_LEVELS_FULL);

    double out[3];
    // In limited range black is code 16 and white 235, while 128 is neutral chroma. The transform
    // must undo both the scale and the offsets.
    const double black[3] = {16 / 255.0, 128 / 255.0, 128 / 255.0};
    const double white[3] = {235 / 255.0, 128 / 255.0, 128 / 255.0};
    const double zeros[3] = {0, 0, 0}, ones[3] = {1, 1, 1};
    apply(t, black, out);
    expect_vec_near(out, zeros, 1e-6);
    apply(t, white, out);
    expect_vec_near(out, ones, 1e-6);

    // The published BT.709 entries, seen through the 219 and 224 quantisation
    // levels of 8-bit codes.
    const double luma = 255.0 / 219.0, chroma = 255.0 / 224.0;
    EXPECT_NEAR(t.mat.m[0][0], luma, 1e-6);
    EXPECT_NEAR(t.mat.m[0][1], 0.0, 1e-6);
    // The red factor for Cr is 2 * (1 - 0.2126) = 1.5748 and the blue factor for Cb is 2 * (1 -
    // 0.0722) = 1.8556. The zeros hold because red ignores Cb and blue ignores Cr.
    EXPECT_NEAR(t.mat.m[0][2] / chroma, 1.5748, 1e-5);
    EXPECT_NEAR(t.mat.m[1][1] / chroma, -0.18732, 1e-5);
    EXPECT_NEAR(t.mat.m[1][2] / chroma, -0.46812, 1e-5);
    EXPECT_NEAR(t.mat.m[2][1] / chroma, 1.8556, 1e-5);
    EXPECT_NEAR(t.mat.m[2][2], 0.0, 1e-6);
}

TEST(ColorReprDecode, YCbCrRoundTripsThePublishedEncoders)
{
    // (Kr, Kb) as each standard publishes them.
    struct {
        qv_color_system sys;
        double kr, kb;
    } systems[] = {
        {QV_COLOR_SYSTEM_BT_601, 0.299, 0.114},
        {QV_COLOR_SYSTEM_BT_709, 0.2126, 0.0722},
        {QV_COLOR_SYSTEM_BT_2020_NC, 0.2627, 0.0593},
    };
    const double colours[][3] = {
        {0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.25, 0.5, 0.75}, {0.9, 0.1, 0.6},
    };
    for (const auto &s : systems) {
        for (int n : {8, 10, 12, 16}) {
            SCOPED_TRACE(testing::Message() << s.sys << " " << n << " bits");
            // Equal sample and colour depths mean no padding bits, so only the quantisation for
            // `n` bits is under test.
            qv_color_repr repr = repr_of(s.sys, QV_COLOR_LEVELS_LIMITED, n, n);
            const qv_transform3x3 t = qv_color_repr_decode(&repr, nullptr);
            for (const auto &rgb : colours) {
                const double y = s.kr * rgb[0] + (1 - s.kr - s.kb) * rgb[1] + s.kb * rgb[2];
                // Dividing by 2 * (1 - Kb) brings the difference into -0.5 to 0.5. Pure blue in
                // BT.601 has y = 0.114 and cb = 0.886 / 1.772 = 0.5.
                const double cb = (rgb[2] - y) / (2 * (1 - s.kb));
                const double cr = (rgb[0] - y) / (2 * (1 - s.kr));
                const double in[3] = {luma_code(y, n), chroma_code(cb, n), chroma_code(cr, n)};
                double out[3];
                apply(t, in, out);
                expect_vec_near(out, rgb, 2e-5);
            }
        }
    }
}

TEST(ColorReprDecode, TenBitsInSixteenBitContainers)
{
    struct {
        const char *name;
        int shift; // 0: low bits (e.g. Y410-style), 6: high bits (P010)
        qv_color_levels levels;
    } cases[] = {
        {"low limited", 0, QV_COLOR_LEVELS_LIMITED},
        {"P010 limited", 6, QV_COLOR_LEVELS_LIMITED},
        {"low full", 0, QV_COLOR_LEVELS_FULL},
        {"P010 full", 6, QV_COLOR_LEVELS_FULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_BT_709, c.levels, 16, 10, c.shift);
        const qv_transform3x3 t = qv_color_repr_decode(&repr, nullptr);
        // The transform absorbs shift and padding, so the representation now has to describe plain
        // 16-bit samples. Stale values would make a second decode apply them again.
        EXPECT_EQ(repr.bits.bit_shift, 0);
        EXPECT_EQ(repr.bits.color_depth, 16);
        EXPECT_EQ(repr.bits.sample_depth, 16);

        const bool limited = c.levels == QV_COLOR_LEVELS_LIMITED;
        // These are 10-bit codes: 64 and 940 are the limited-range ends 16 * 4 and 235 * 4. The
        // chroma middle of 512 is used for both ranges.
        const double lo = limited ? 64 : 0, hi = limited ? 940 : 1023, mid = 512;
        // Places the code as it lies in the container and normalises by the 16-bit maximum. White
        // in P010 is 940 * 64 = 60160, divided by 65535.
        auto sample = [&](double code) { return std::ldexp(code, c.shift) / 65535.0; };
        const double black[3] = {sample(lo), sample(mid), sample(mid)};
        const double white[3] = {sample(hi), sample(mid), sample(mid)};
        const double zeros[3] = {0, 0, 0}, ones[3] = {1, 1, 1};
        double out[3];
        apply(t, black, out);
        // Full-range chroma puts its midpoint half a code above the centre.
        expect_vec_near(out, zeros, limited ? 1e-5 : 2e-3);
        // Half a code is 0.5 / 1023 = 0.00049, and the largest chroma factor of 1.8556 makes it
        // about 0.0009, within the 2e-3 allowed for full range.
        apply(t, white, out);
        expect_vec_near(out, ones, limited ? 1e-5 : 2e-3);
    }

    // RGB 10 bits high in 16, full range: the scale 1/64 * 65535/1023.
    qv_color_repr rgb = repr_of(QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL, 16, 10, 6);
    const qv_transform3x3 t = qv_color_repr_decode(&rgb, nullptr);
    const double scale = 65535.0 / 1023.0 / 64.0;
    EXPECT_NEAR(t.mat.m[0][0], scale, 1e-6);
    EXPECT_NEAR(t.mat.m[1][1], scale, 1e-6);
    EXPECT_EQ(t.c[0], 0.0f);
    // The top 10-bit code shifted up is 1023 * 64 = 65472, which falls short of 65535. The scale
    // of about 1.00096 lifts it to 1.0.
    const double top[3] = {65472 / 65535.0, 0, 0};
    double out[3];
    apply(t, top, out);
    EXPECT_NEAR(out[0], 1.0, 1e-6);
}

TEST(ColorReprDecode, FullRangeRgbIsExactlyTheIdentity)
{
    const qv_transform3x3 id = {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {0, 0, 0}};
    for (const qv_color_adjustment *adj : {(const qv_color_adjustment *) nullptr,
                                           &qv_color_adjustment_neutral}) {
        for (int depth : {0, 8, 16}) {
            qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL, depth, depth);
            const qv_transform3x3 t = qv_color_repr_decode(&repr, adj);
            // A byte comparison is stricter than equality: even -0 in place of 0 would fail. A
            // neutral adjustment therefore has to behave just like a null one.
            EXPECT_EQ(std::memcmp(&t, &id, sizeof(t)), 0) << depth;
        }
    }
    // Unknown systems (also out-of-range ones) decode as RGB.
    for (int sys : {int(QV_COLOR_SYSTEM_UNKNOWN), 12, 99, -4}) {
        qv_color_repr repr = repr_of(sys, QV_COLOR_LEVELS_UNKNOWN);
        const qv_transform3x3 t = qv_color_repr_decode(&repr, nullptr);
        EXPECT_EQ(std::memcmp(&t, &id, sizeof(t)), 0) << sys;
        EXPECT_EQ(repr.sys, QV_COLOR_SYSTEM_RGB);
    }
}

TEST(ColorReprDecode, YCgCoRoundTrip)
{
    for (int n : {8, 10}) {
        // The levels are left unknown while the inputs below are encoded as limited range, so the
        // round trip also pins down limited as the default for YCgCo.
        qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_YCGCO, QV_COLOR_LEVELS_UNKNOWN, n, n);
        const qv_transform3x3 t = qv_color_repr_decode(&repr, nullptr);
        const double colours[][3] = {{0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {0.2, 0.7, 0.4}};
        for (const auto &rgb : colours) {
            const double y = rgb[0] / 4 + rgb[1] / 2 + rgb[2] / 4;
            // Green alone gives cg = 0.5 and red alone gives co = 0.5, so both fit the chroma
            // range. For red, y - cg + co = 0.25 + 0.25 + 0.5 restores 1.
            const double cg = -rgb[0] / 4 + rgb[1] / 2 - rgb[2] / 4;
            const double co = rgb[0] / 2 - rgb[2] / 2;
            const double in[3] = {luma_code(y, n), chroma_code(cg, n), chroma_code(co, n)};
            double out[3];
            apply(t, in, out);
            expect_vec_near(out, rgb, 2e-5);
        }
    }
}

// BT.2020 transfer (the 10-bit-and-up constants).
double bt2020_oetf(double l)
{
    // The two pieces meet at 0.0181 * 4.5 = 0.08145, which is the threshold of the inverse below.
    // Changing one constant requires changing the other.
    return l < 0.0181 ? 4.5 * l : 1.0993 * std::pow(l, 0.45) - 0.0993;
}

double bt2020_inverse_oetf(double v)
{
    return v < 0.08145 ? v / 4.5 : std::pow((v + 0.0993) / 1.0993, 1 / 0.45);
}

TEST(ColorReprDecode, Bt2020ConstantLuminanceRoundTrip)
{
    // Encode R'G'B' by the constant-luminance rules of BT.2020, decode with
    // the transform, then finish with the same rules reversed.
    qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_BT_2020_C, QV_COLOR_LEVELS_LIMITED, 10, 10);
    const qv_transform3x3 t = qv_color_repr_decode(&repr, nullptr);
    const double colours[][3] = {{0.1, 0.5, 0.9}, {0.9, 0.4, 0.1}, {0.5, 0.5, 0.5},
                                 {1, 0, 0}, {0, 0, 1}, {0.3, 0.8, 0.2}};
    for (const auto &rgb : colours) {
        const double lin[3] = {bt2020_inverse_oetf(rgb[0]), bt2020_inverse_oetf(rgb[1]),
                               bt2020_inverse_oetf(rgb[2])};
        // Constant luminance sums linear light and applies the transfer afterwards, unlike the
        // other YCbCr systems, which weight the encoded values. No matrix can undo this, so the
        // decode stops before RGB.
        const double yc = bt2020_oetf(0.2627 * lin[0] + 0.6780 * lin[1] + 0.0593 * lin[2]);
        const double db = rgb[2] - yc, dr = rgb[0] - yc;
        // The divisor depends on the sign because the differences reach unequally far each way.
        // Pure blue has yc of about 0.209, so db = 0.791 and cb = 0.791 / 1.5816 = 0.5.
        const double cb = db <= 0 ? db / 1.9404 : db / 1.5816;
        const double cr = dr <= 0 ? dr / 1.7184 : dr / 0.9936;
        const double in[3] = {luma_code(yc, 10), chroma_code(cb, 10), chroma_code(cr, 10)};
        double out[3];
        apply(t, in, out);
        // The transform yields (Cr, Y', Cb), centred and at unit scale.
        EXPECT_NEAR(out[1], yc, 1e-5);
        // Scaling by a positive divisor keeps the sign, so the decoded chroma selects the same
        // factor that the encoder used.
        const double b = out[2] * (out[2] <= 0 ? 1.9404 : 1.5816) + out[1];
        const double r = out[0] * (out[0] <= 0 ? 1.7184 : 0.9936) + out[1];
        const double lr = bt2020_inverse_oetf(r), lb = bt2020_inverse_oetf(b);
        // Green has no channel of its own. It is what remains of linear luminance after the shares
        // of red and blue, divided by its weight of 0.6780.
        const double lg = (bt2020_inverse_oetf(out[1]) - 0.2627 * lr - 0.0593 * lb) / 0.6780;
        const double back[3] = {r, bt2020_oetf(lg), b};
        expect_vec_near(back, rgb, 1e-4);
    }
}

TEST(ColorReprDecode, IctcpMatchesBt2100)
{
    // ICtCp from non-linear LMS, with the integer matrices of BT.2100.
    struct {
        qv_color_system sys;
        double m[3][3];
    } systems[] = {
        {QV_COLOR_SYSTEM_BT_2100_PQ,
         {{2048, 2048, 0}, {6610, -13613, 7003}, {17933, -17390, -543}}},
        {QV_COLOR_SYSTEM_BT_2100_HLG,
         {{2048, 2048, 0}, {3625, -7465, 3840}, {9500, -9212, -288}}},
    };
    // Each chroma row of the matrices sums to 0 and the first row to 4096. Equal LMS of 0.5
    // therefore gives I = 0.5 and no chroma, while the other triples exercise every entry.
    const double lms_values[][3] = {{0.5, 0.5, 0.5}, {0.7, 0.4, 0.2}, {0.1, 0.3, 0.8}};
    for (const auto &s : systems) {
        qv_color_repr repr = repr_of(s.sys, QV_COLOR_LEVELS_LIMITED, 10, 10);
        const qv_transform3x3 t = qv_color_repr_decode(&repr, nullptr);
        for (const auto &lms : lms_values) {
            double ictcp[3];
            for (int i = 0; i < 3; i++)
                ictcp[i] = (s.m[i][0] * lms[0] + s.m[i][1] * lms[1] + s.m[i][2] * lms[2]) / 4096;
            const double in[3] = {luma_code(ictcp[0], 10), chroma_code(ictcp[1], 10),
                                  chroma_code(ictcp[2], 10)};
            double out[3];
            apply(t, in, out);
            // The expected result is the non-linear LMS, not RGB: the transfer curve and the
            // LMS-to-RGB step are not part of this transform.
            expect_vec_near(out, lms, 2e-5);
        }
    }
}

TEST(ColorReprDecode, XyzWhiteIsRgbWhite)
{
    // DCI XYZ (equal-energy white) decodes to the RGB of the DCI-P3 gamut.
    qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_XYZ, QV_COLOR_LEVELS_UNKNOWN, 16, 16);
    const qv_transform3x3 t = qv_color_repr_decode(&repr, nullptr);
    const double ones[3] = {1, 1, 1};
    double out[3];
    // The levels are unknown, yet the top code must give exactly white, so XYZ is taken as full
    // range. A limited-range expansion would push the result above 1.
    apply(t, ones, out);
    expect_vec_near(out, ones, 1e-5);
}

TEST(ColorReprDecode, Adjustments)
{
    // Saturation 0 on RGB leaves the BT.709 luma in every channel.
    qv_color_adjustment grey = qv_color_adjustment_neutral;
    grey.saturation = 0;
    qv_color_repr rgb = qv_color_repr_rgb;
    qv_transform3x3 t = qv_color_repr_decode(&rgb, &grey);
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(t.mat.m[i][0], 0.2126, 1e-6);
        EXPECT_NEAR(t.mat.m[i][1], 0.7152, 1e-6);
        EXPECT_NEAR(t.mat.m[i][2], 0.0722, 1e-6);
    }

    // Saturation 0 on YCbCr drops the chroma columns.
    qv_color_repr ycbcr = qv_color_repr_hdtv;
    // For YCbCr the luma already sits in the first column, so removing colour needs no weights,
    // only zero factors for Cb and Cr. The zeros are required exactly.
    t = qv_color_repr_decode(&ycbcr, &grey);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(t.mat.m[i][1], 0.0f);
        EXPECT_EQ(t.mat.m[i][2], 0.0f);
    }

    // A half turn of hue negates the chroma.
    qv_color_adjustment turn = qv_color_adjustment_neutral;
    // Hue is an angle in radians that rotates the chroma plane. At pi the cosine is -1 and the
    // sine nearly 0, so both chroma columns change sign while luma stays.
    turn.hue = std::numbers::pi_v<float>;
    qv_color_repr a = qv_color_repr_hdtv, b = qv_color_repr_hdtv;
    const qv_transform3x3 plain = qv_color_repr_decode(&a, nullptr);
    const qv_transform3x3 turned = qv_color_repr_decode(&b, &turn);
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(turned.mat.m[i][0], plain.mat.m[i][0], 1e-6);
        EXPECT_NEAR(turned.mat.m[i][1], -plain.mat.m[i][1], 1e-6);
        EXPECT_NEAR(turned.mat.m[i][2], -plain.mat.m[i][2], 1e-6);
    }

    // Contrast scales, brightness offsets.
    qv_color_adjustment bc = qv_color_adjustment_neutral;
    bc.contrast = 2;
    bc.brightness = 0.1f;
    qv_color_repr c = qv_color_repr_rgb;
    t = qv_color_repr_decode(&c, &bc);
    expect_matrix_near(t.mat, {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, 1e-6);
    // The offset stays 0.1 although contrast is 2, so brightness is added after the contrast
    // scaling and not multiplied by it.
    for (float off : t.c)
        EXPECT_FLOAT_EQ(off, 0.1f);

    // Temperature: RGB white becomes the daylight white of 6500 + 3500 t K.
    for (float temp : {-1.0f, -0.3f, 0.5f, 1.0f}) {
        qv_color_adjustment warm = qv_color_adjustment_neutral;
        warm.temperature = temp;
        qv_color_repr r = qv_color_repr_rgb;
        t = qv_color_repr_decode(&r, &warm);
        qv_raw_primaries p = prim(QV_COLOR_PRIMARIES_BT_709);
        // The base white comes from the same temperature function as the expected one, at the
        // formula's 6500 K. The preset's stored white could differ slightly from it, by more than
        // the tolerance.
        p.white = qv_white_from_temp(6500);
        const mat3 m = qv_get_rgb2xyz_matrix(&p);
        const double ones[3] = {1, 1, 1};
        double lin[3], xyz[3];
        apply(t, ones, lin);
        apply(m, lin, xyz);
        const double sum = xyz[0] + xyz[1] + xyz[2];
        // The ends of the range, -1 and 1, correspond to 3000 K and 10000 K; 0.5 corresponds to
        // 8250 K.
        const qv_cie_xy want = qv_white_from_temp(6500 + 3500 * temp);
        EXPECT_NEAR(xyz[0] / sum, want.x, 1e-5) << temp;
        EXPECT_NEAR(xyz[1] / sum, want.y, 1e-5) << temp;
    }
}

TEST(ColorReprDecode, DolbyVision)
{
    qv_dovi_metadata dovi = {};
    dovi.nonlinear_offset[0] = 0.0625f;
    dovi.nonlinear_offset[1] = 0.5f;
    dovi.nonlinear_offset[2] = 0.5f;
    dovi.nonlinear = {{{1.0f, 0.1f, 0.2f}, {1.0f, -0.1f, 0.1f}, {1.0f, 0.3f, -0.4f}}};

    // Whatever the levels tag says, Dolby Vision decodes as full range.
    qv_transform3x3 ref = {};
    for (int levels : {QV_COLOR_LEVELS_UNKNOWN, QV_COLOR_LEVELS_FULL, QV_COLOR_LEVELS_LIMITED}) {
        qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_DOLBYVISION, levels, 16, 12);
        // Only a pointer is stored, so the metadata has to live until the decode is done.
        repr.dovi = &dovi;
        const qv_transform3x3 t = qv_color_repr_decode(&repr, nullptr);
        // The first pass fills the reference, so the unknown level has to stay first in the list;
        // the later passes are compared with it byte for byte.
        if (levels == QV_COLOR_LEVELS_UNKNOWN)
            ref = t;
        EXPECT_EQ(std::memcmp(&t, &ref, sizeof(t)), 0) << levels;
        EXPECT_EQ(repr.levels, QV_COLOR_LEVELS_FULL);
    }

    // out = nonlinear * (f * x - offset * v), with f the full-range scale.
    const double f = 65535.0 / 4095.0, v = 65536.0 / 65535.0;
    for (int i = 0; i < 3; i++) {
        double c = 0;
        for (int j = 0; j < 3; j++) {
            EXPECT_NEAR(ref.mat.m[i][j], dovi.nonlinear.m[i][j] * f, 1e-4);
            // The offsets are subtracted before the matrix, so each contributes through its
            // column. They are scaled by v alone, not by the sample factor f.
            c -= dovi.nonlinear.m[i][j] * dovi.nonlinear_offset[j] * v;
        }
        EXPECT_NEAR(ref.c[i], c, 1e-6);
    }

    // Without metadata: the identity with zero offsets, no crash.
    qv_color_repr bare = repr_of(QV_COLOR_SYSTEM_DOLBYVISION, QV_COLOR_LEVELS_LIMITED);
    // The limited tag must have no effect here either: the result is the exact identity, without
    // range expansion or offsets.
    const qv_transform3x3 t = qv_color_repr_decode(&bare, nullptr);
    const qv_transform3x3 id = {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {0, 0, 0}};
    EXPECT_EQ(std::memcmp(&t, &id, sizeof(t)), 0);
}

} // namespace
