// Colour matrices: RGB and XYZ, chromatic adaptation, the LMS of IPT, cone
// deficiency simulation, gamut mapping between primaries, and the affine
// transform that decodes a colour representation to RGB.
//
// Everything is computed in double precision and rounded to float once, at
// the end, so that chained products and inverses keep their accuracy.
#include <cmath>

#include "colorspace_internal.h"

const qv_matrix3x3 qv_ipt_lms2ipt = {{
    {0.4000f, 0.4000f, 0.2000f},
    {4.4550f, -4.8510f, 0.3960f},
    {0.8056f, 0.3572f, -1.1628f},
}};

const qv_matrix3x3 qv_ipt_ipt2lms = {{
    {1.0f, 0.0975689f, 0.205226f},
    {1.0f, -0.113876f, 0.133217f},
    {1.0f, 0.0326151f, -0.676887f},
}};

const qv_cone_params qv_vision_normal = {0, 1.0f};
const qv_cone_params qv_vision_protanomaly = {QV_CONE_L, 0.5f};
const qv_cone_params qv_vision_protanopia = {QV_CONE_L, 0.0f};
const qv_cone_params qv_vision_deuteranomaly = {QV_CONE_M, 0.5f};
const qv_cone_params qv_vision_deuteranopia = {QV_CONE_M, 0.0f};
const qv_cone_params qv_vision_tritanomaly = {QV_CONE_S, 0.5f};
const qv_cone_params qv_vision_tritanopia = {QV_CONE_S, 0.0f};
const qv_cone_params qv_vision_monochromacy = {QV_CONE_LM, 0.0f};
const qv_cone_params qv_vision_achromatopsia = {QV_CONE_LMS, 0.0f};

namespace {

struct dmat3 {
    double m[3][3];
};

struct dvec3 {
    double v[3];
};

constexpr dmat3 dmat3_identity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

dmat3 mul(const dmat3 &a, const dmat3 &b)
{
    dmat3 r{};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

dvec3 apply(const dmat3 &a, const dvec3 &x)
{
    dvec3 r{};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++)
            r.v[i] += a.m[i][k] * x.v[k];
    return r;
}

// Inverse by cofactors. A singular matrix gives infinities or NaN (IEEE
// arithmetic, never a trap); callers that need a usable result check with
// is_finite().
dmat3 invert(const dmat3 &a)
{
    const auto &m = a.m;
    double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    double inv = 1.0 / det;
    dmat3 r;
    r.m[0][0] = c00 * inv;
    r.m[1][0] = c01 * inv;
    r.m[2][0] = c02 * inv;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * inv;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * inv;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * inv;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * inv;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * inv;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * inv;
    return r;
}

bool is_finite(const dmat3 &a)
{
    for (const auto &row : a.m)
        for (double x : row)
            if (!std::isfinite(x))
                return false;
    return true;
}

// The inverse of a matrix that is safely invertible: finite, and reproducing
// the identity (a nearly singular matrix gives a huge, useless inverse).
bool invert_checked(const dmat3 &a, dmat3 *out)
{
    *out = invert(a);
    if (!is_finite(a) || !is_finite(*out))
        return false;
    const dmat3 id = mul(*out, a);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            if (!(std::fabs(id.m[i][j] - (i == j ? 1.0 : 0.0)) < 1e-9))
                return false;
    return true;
}

dmat3 from_float(const qv_matrix3x3 &a)
{
    dmat3 r;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            r.m[i][j] = a.m[i][j];
    return r;
}

qv_matrix3x3 to_float(const dmat3 &a)
{
    qv_matrix3x3 r;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            r.m[i][j] = (float) a.m[i][j];
    return r;
}

// A chromaticity as XYZ with Y = 1.
dvec3 xy_to_xyz(qv_cie_xy c)
{
    double x = c.x, y = c.y;
    return dvec3{{x / y, 1.0, (1.0 - x - y) / y}};
}

// Cone-response matrix of the chromatic adaptation, from XYZ.
constexpr dmat3 cone_response = {{
    {0.8562, 0.3372, -0.1934},
    {-0.8360, 1.8327, 0.0033},
    {0.0357, -0.0469, 1.0112},
}};

// XYZ to the LMS of IPT (Hunt-Pointer-Estevez, normalised to D65).
constexpr dmat3 hpe_xyz2lms = {{
    {0.40024, 0.70760, -0.08081},
    {-0.22630, 1.16532, 0.04570},
    {0.00000, 0.00000, 0.91822},
}};

// LMS crosstalk of IPT.
constexpr dmat3 lms_crosstalk = {{
    {0.92, 0.04, 0.04},
    {0.04, 0.92, 0.04},
    {0.04, 0.04, 0.92},
}};

// Luminance weights of the achromatopsia model.
constexpr double achromat_weights[3] = {0.3605, 0.6415, -0.002};

constexpr qv_cie_xy white_d65 = {0.3127f, 0.3290f};

dmat3 rgb2xyz(const qv_raw_primaries &prim)
{
    const dvec3 r = xy_to_xyz(prim.red), g = xy_to_xyz(prim.green), b = xy_to_xyz(prim.blue);
    dmat3 p = {{
        {r.v[0], g.v[0], b.v[0]},
        {r.v[1], g.v[1], b.v[1]},
        {r.v[2], g.v[2], b.v[2]},
    }};
    // Scale each primary so that RGB (1, 1, 1) is the white with Y = 1.
    const dvec3 s = apply(invert(p), xy_to_xyz(prim.white));
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            p.m[i][j] *= s.v[j];
    return p;
}

// The von Kries adaptation from white w1 to white w2, applied to XYZ; the
// identity when the whites agree to within 1e-6.
dmat3 xyz_adaptation(qv_cie_xy w1, qv_cie_xy w2)
{
    if (std::fabs(w1.x - w2.x) < 1e-6 && std::fabs(w1.y - w2.y) < 1e-6)
        return dmat3_identity;
    const dvec3 rho1 = apply(cone_response, xy_to_xyz(w1));
    const dvec3 rho2 = apply(cone_response, xy_to_xyz(w2));
    dmat3 d{};
    for (int i = 0; i < 3; i++)
        d.m[i][i] = rho2.v[i] / rho1.v[i];
    return mul(invert(cone_response), mul(d, cone_response));
}

dmat3 rgb_adaptation(qv_cie_xy w1, qv_cie_xy w2)
{
    if (std::fabs(w1.x - w2.x) < 1e-6 && std::fabs(w1.y - w2.y) < 1e-6)
        return dmat3_identity;
    qv_raw_primaries bt709 = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709);
    bt709.white = w1;
    const dmat3 m = rgb2xyz(bt709);
    return mul(invert(m), mul(xyz_adaptation(w1, w2), m));
}

dmat3 ipt_rgb2lms(const qv_raw_primaries &prim)
{
    dmat3 out = mul(lms_crosstalk, hpe_xyz2lms);
    out = mul(out, xyz_adaptation(prim.white, white_d65));
    return mul(out, rgb2xyz(prim));
}

// The YCbCr-to-RGB matrix of the luma weights kr and kb.
dmat3 ycbcr_matrix(double kr, double kb)
{
    double kg = 1.0 - kr - kb;
    return dmat3{{
        {1.0, 0.0, 2.0 * (1.0 - kr)},
        {1.0, -2.0 * (1.0 - kb) * kb / kg, -2.0 * (1.0 - kr) * kr / kg},
        {1.0, 2.0 * (1.0 - kb), 0.0},
    }};
}

// Rotates the chroma columns by `hue` and scales them by `sat`.
void rotate_chroma(dmat3 &m, double sat, double hue)
{
    double c = std::cos(hue), s = std::sin(hue);
    for (auto &row : m.m) {
        double m1 = row[1], m2 = row[2];
        row[1] = sat * (m1 * c - m2 * s);
        row[2] = sat * (m1 * s + m2 * c);
    }
}

// The one-cone deficiency: the missing cone `i` is rebuilt from the other
// two, j and k, so that white and the anchor colour keep their responses.
// Returns false when the two colours do not determine the weights (the
// primaries are degenerate).
bool solve_one_cone(const dvec3 &white, const dvec3 &anchor, int i, int j, int k, double *a,
                    double *b)
{
    const double det = white.v[j] * anchor.v[k] - white.v[k] * anchor.v[j];
    const double size = std::fabs(white.v[j] * anchor.v[k]) + std::fabs(white.v[k] * anchor.v[j]);
    if (!(std::fabs(det) > 1e-12 * size))
        return false;
    *a = (white.v[i] * anchor.v[k] - white.v[k] * anchor.v[i]) / det;
    *b = (white.v[j] * anchor.v[i] - white.v[i] * anchor.v[j]) / det;
    if (!std::isfinite(*a) || !std::isfinite(*b))
        return false;
    // The solution must reproduce the white.
    const double err = *a * white.v[j] + *b * white.v[k] - white.v[i];
    return std::fabs(err) < 1e-6 * std::fmax(1.0, std::fabs(white.v[i]));
}

} // namespace

void qv_chromatic_adaptation(qv_cie_xy w1, qv_cie_xy w2, qv_matrix3x3 *mat)
{
    if (std::fabs(w1.x - w2.x) < 1e-6 && std::fabs(w1.y - w2.y) < 1e-6)
        return;
    *mat = to_float(mul(from_float(*mat), xyz_adaptation(w1, w2)));
}

qv_matrix3x3 qv_get_rgb2xyz_matrix(const qv_raw_primaries *prim)
{
    return to_float(rgb2xyz(*prim));
}

qv_matrix3x3 qv_get_xyz2rgb_matrix(const qv_raw_primaries *prim)
{
    return to_float(invert(rgb2xyz(*prim)));
}

qv_matrix3x3 qv_get_adaptation_matrix(qv_cie_xy src, qv_cie_xy dst)
{
    return to_float(rgb_adaptation(src, dst));
}

qv_matrix3x3 qv_ipt_rgb2lms(const qv_raw_primaries *prim)
{
    return to_float(ipt_rgb2lms(*prim));
}

qv_matrix3x3 qv_ipt_lms2rgb(const qv_raw_primaries *prim)
{
    return to_float(invert(ipt_rgb2lms(*prim)));
}

qv_matrix3x3 qv_get_cone_matrix(const qv_cone_params *params, const qv_raw_primaries *prim)
{
    const int cones = params->cones;
    const double c = params->strength;
    // No cones, or a value outside the cone sets, simulates nothing.
    if (cones <= 0 || cones > QV_CONE_LMS)
        return to_float(dmat3_identity);

    // Degenerate primaries (no triangle, a primary on the white point) have
    // no cone space to work in.
    const dmat3 q = mul(cone_response, rgb2xyz(*prim));
    dmat3 q_inv;
    if (!invert_checked(q, &q_inv))
        return to_float(dmat3_identity);

    const dvec3 lms_r = apply(q, dvec3{{1, 0, 0}});
    const dvec3 lms_b = apply(q, dvec3{{0, 0, 1}});
    const dvec3 lms_w = apply(q, dvec3{{1, 1, 1}});

    dmat3 f = dmat3_identity;
    switch (cones) {
    case QV_CONE_L:
    case QV_CONE_M:
    case QV_CONE_S: {
        const int i = cones == QV_CONE_L ? 0 : cones == QV_CONE_M ? 1 : 2;
        const int j = i == 0 ? 1 : 0;
        const int k = i == 2 ? 1 : 2;
        const dvec3 &anchor = cones == QV_CONE_S ? lms_r : lms_b;
        double a, b;
        if (!solve_one_cone(lms_w, anchor, i, j, k, &a, &b))
            return to_float(dmat3_identity);
        f.m[i][i] = c;
        f.m[i][j] = (1.0 - c) * a;
        f.m[i][k] = (1.0 - c) * b;
        break;
    }
    case QV_CONE_LMS:
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                f.m[i][j] = (1.0 - c) * achromat_weights[j] * lms_w.v[i] / lms_w.v[j] +
                            (i == j ? c : 0.0);
        break;
    default: {
        // Two cones missing: both follow the remaining one.
        const int k = (cones & QV_CONE_L) == 0 ? 0 : (cones & QV_CONE_M) == 0 ? 1 : 2;
        for (int i = 0; i < 3; i++) {
            if (i == k)
                continue;
            f.m[i][i] = c;
            f.m[i][k] = (1.0 - c) * lms_w.v[i] / lms_w.v[k];
        }
        break;
    }
    }

    const qv_matrix3x3 out = to_float(mul(q_inv, mul(f, q)));
    for (const auto &row : out.m)
        for (float x : row)
            if (!std::isfinite(x))
                return to_float(dmat3_identity);
    return out;
}

qv_matrix3x3 qv_get_color_mapping_matrix(const qv_raw_primaries *src, const qv_raw_primaries *dst,
                                         qv_rendering_intent intent)
{
    if (intent == QV_INTENT_SATURATION)
        return to_float(dmat3_identity);
    dmat3 out = invert(rgb2xyz(*dst));
    if (intent != QV_INTENT_ABSOLUTE_COLORIMETRIC)
        out = mul(out, xyz_adaptation(src->white, dst->white));
    return to_float(mul(out, rgb2xyz(*src)));
}

bool qv_primaries_superset(const qv_raw_primaries *a, const qv_raw_primaries *b)
{
    return qv_point_in_triangle(a, b->red) && qv_point_in_triangle(a, b->green) &&
           qv_point_in_triangle(a, b->blue);
}

qv_transform3x3 qv_color_repr_decode(qv_color_repr *repr, const qv_color_adjustment *params)
{
    const qv_color_adjustment &adj = params ? *params : qv_color_adjustment_neutral;
    const qv_color_system sys = qv_enum_or_zero(repr->sys, qv_num_color_systems);
    const qv_dovi_metadata *dovi = sys == QV_COLOR_SYSTEM_DOLBYVISION ? repr->dovi : nullptr;

    // 1. The base matrix of the system.
    dmat3 m = dmat3_identity;
    switch (sys) {
    case QV_COLOR_SYSTEM_BT_601: m = ycbcr_matrix(0.299, 0.114); break;
    case QV_COLOR_SYSTEM_BT_709: m = ycbcr_matrix(0.2126, 0.0722); break;
    case QV_COLOR_SYSTEM_SMPTE_240M: m = ycbcr_matrix(0.2122, 0.0865); break;
    case QV_COLOR_SYSTEM_BT_2020_NC: m = ycbcr_matrix(0.2627, 0.0593); break;
    case QV_COLOR_SYSTEM_BT_2020_C:
        // Only a reordering; the constant-luminance step follows in the shader.
        m = dmat3{{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};
        break;
    case QV_COLOR_SYSTEM_BT_2100_PQ:
        // ICtCp to non-linear LMS.
        m = dmat3{{
            {1.0, 0.008609, 0.111029625},
            {1.0, -0.008609, -0.111029625},
            {1.0, 0.560031, -0.320627},
        }};
        break;
    case QV_COLOR_SYSTEM_BT_2100_HLG:
        m = dmat3{{
            {1.0, 0.01571858, 0.20958106},
            {1.0, -0.01571858, -0.20958106},
            {1.0, 1.0212711, -0.6052745},
        }};
        break;
    case QV_COLOR_SYSTEM_DOLBYVISION:
        // Without metadata there is nothing to undo: the identity.
        if (dovi)
            m = from_float(dovi->nonlinear);
        break;
    case QV_COLOR_SYSTEM_YCGCO:
        m = dmat3{{{1, -1, 1}, {1, 1, 0}, {1, -1, -1}}};
        break;
    case QV_COLOR_SYSTEM_XYZ: {
        // DCI XYZ is encoded against the equal-energy white.
        const qv_raw_primaries &dci = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_DCI_P3);
        m = mul(invert(rgb2xyz(dci)), xyz_adaptation(qv_cie_xy{1.0f / 3, 1.0f / 3}, dci.white));
        break;
    }
    default: break; // UNKNOWN and RGB
    }

    // 2. Saturation and hue rotate the chroma plane; for systems without one
    // the adjustment is made in BT.709 YCbCr.
    const bool ycbcr = qv_color_system_is_ycbcr_like(sys);
    const double sat = adj.saturation, hue = adj.hue;
    if (ycbcr) {
        rotate_chroma(m, sat, hue);
    } else if (sat != 1.0 || hue != 0.0) {
        const dmat3 yuv2rgb = ycbcr_matrix(0.2126, 0.0722);
        dmat3 adjusted = yuv2rgb;
        rotate_chroma(adjusted, sat, hue);
        m = mul(mul(adjusted, invert(yuv2rgb)), m);
    }

    // 3. Colour temperature, as an adaptation from the 6500 K daylight white.
    if (adj.temperature) {
        const double kelvin = 6500.0 + 3500.0 * adj.temperature;
        const qv_cie_xy white = qv_white_from_temp((float) kelvin);
        m = mul(rgb_adaptation(qv_white_from_temp(6500.0f), white), m);
    }

    // 4. The range of the components.
    const int sample = repr->bits.sample_depth, color = repr->bits.color_depth;
    const int depth = sample > 0 ? sample : color > 0 ? color : 8;
    // 2^n / (2^n - 1), written so that large depths tend to 1.
    const double v = 1.0 / (1.0 - std::ldexp(1.0, -depth));
    const qv_color_levels levels = qv_color_levels_guess(repr);

    double ymin, ymax, cmax;
    if (levels == QV_COLOR_LEVELS_LIMITED) {
        ymin = 16.0 / 256.0 * v;
        ymax = 235.0 / 256.0 * v;
        cmax = 240.0 / 256.0 * v;
    } else {
        ymin = 0.0;
        ymax = 1.0;
        cmax = 1.0;
    }

    double luma_scale = 1.0 / (ymax - ymin);
    double chroma_scale = luma_scale;
    double cmid[2] = {ymin, ymin};
    if (sys == QV_COLOR_SYSTEM_DOLBYVISION) {
        ymin = dovi ? dovi->nonlinear_offset[0] * v : 0.0;
        cmid[0] = dovi ? dovi->nonlinear_offset[1] * v : 0.0;
        cmid[1] = dovi ? dovi->nonlinear_offset[2] * v : 0.0;
        luma_scale = chroma_scale = 1.0;
    } else if (ycbcr) {
        cmid[0] = cmid[1] = v / 2.0;
        chroma_scale = 0.5 / (cmax - cmid[0]);
    }

    // 5. Scales, contrast and brightness.
    qv_transform3x3 out;
    for (int i = 0; i < 3; i++) {
        m.m[i][0] *= luma_scale * adj.contrast;
        m.m[i][1] *= chroma_scale * adj.contrast;
        m.m[i][2] *= chroma_scale * adj.contrast;
        out.c[i] = (float) (adj.brightness - m.m[i][0] * ymin - m.m[i][1] * cmid[0] -
                            m.m[i][2] * cmid[1]);
    }

    // 6. The bit encoding (this also rewrites the repr's bits).
    const double scale = qv_color_repr_normalize(repr);
    for (auto &row : m.m)
        for (double &x : row)
            x *= scale;
    out.mat = to_float(m);

    // 7. What comes out.
    repr->sys = QV_COLOR_SYSTEM_RGB;
    repr->levels = QV_COLOR_LEVELS_FULL;
    return out;
}
