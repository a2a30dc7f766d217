// The smallest colour stages: alpha conversion, linearisation and
// delinearisation by each transfer function, and the sigmoidal curve.
#include <cmath>
#include <numbers>

#include <vorerovez/shaders/colorspace.h>

#include "colorspace_internal.h"
#include "log.h"
#include "shaders.h"

// Appends GLSL text to a shader's body so that each stage reads and rewrites the running value
// color. Both transfer stages go through one check that also fetches the nominal black and white
// of the colour space, then switch on the transfer. Delinearisation undoes linearisation step by
// step in reverse order, so a change to a curve, threshold or scaling belongs in both. The sigmoid
// pair shares one set of derived constants in the same way. Run-time numbers become shader
// constants through one helper, which marks the shader failed when a number is not finite.
const qv_sigmoid_params qv_sigmoid_default_params = { 0.75f, 6.5f };

namespace {

// SMPTE ST 2084
constexpr double pq_m1 = qv_pq_m1, pq_m2 = qv_pq_m2;
constexpr double pq_c1 = qv_pq_c1, pq_c2 = qv_pq_c2, pq_c3 = qv_pq_c3;

// ARIB STD-B67, in single precision
constexpr float hlg_a = qv_hlg_a, hlg_b = qv_hlg_b, hlg_c = qv_hlg_c;

// Panasonic V-Log, in single precision
constexpr float vlog_b = 0.00873f, vlog_c = 0.241514f, vlog_d = 0.598206f;

// A number that enters the text at run time, as a float constant. A value
// that is not finite has no GLSL literal, so it fails the shader instead.
const char *num(qv_shader sh, double value)
{
    // The test is made on the narrowed value, since a finite double such as 1e39 is already beyond
    // the range of a float.
    const float f = (float) value;
    if (!std::isfinite(f)) {
        QV_ERR(sh->log, "Colour stage constant out of range: %g", value);
        sh->failed = true;
    }
    // Even after a failure a usable constant of 0 is returned, so callers can go on building their
    // text without checking the result.
    return qv_shader_add_const_float(sh, "const", std::isfinite(f) ? f : 0.0f);
}

// A define holding the luma coefficients (the Y row of RGB to XYZ) of the
// primaries, in the header; returns its identifier.
const char *luma_coeffs_define(qv_shader sh, const qv_raw_primaries *prim)
{
    const qv_matrix3x3 rgb2xyz = qv_get_rgb2xyz_matrix(prim);
    const char *name = qv_shader_new_ident(sh, "luma_coeffs");
    const char *r = num(sh, rgb2xyz.m[1][0]);
    const char *g = num(sh, rgb2xyz.m[1][1]);
    const char *b = num(sh, rgb2xyz.m[1][2]);
    // The coefficients sit in the header as a define, so the body text can name them as a vec3
    // inside dot().
    qv_str_builder_printf(sh->header, "#define %s vec3(%s, %s, %s)\n", name, r, g, b);
    return name;
}

// The transfers whose black level is a plain affine scaling after the curve.
bool black_scaled(qv_color_transfer trc)
{
    // This is a range test on the enum order, so a transfer inserted between these two values gets
    // the black scaling too. BT.1886 and HLG are left out because their own constants already
    // contain min and max; PQ and the log curves do not use the range.
    return trc == QV_COLOR_TRANSFER_UNKNOWN || trc == QV_COLOR_TRANSFER_SRGB ||
           (trc >= QV_COLOR_TRANSFER_GAMMA18 && trc <= QV_COLOR_TRANSFER_ST428);
}

// Checks the space and asks for its nominal range; false (failed) when the
// stage cannot run.
bool transfer_stage(qv_shader sh, const qv_color_space *csp, float *min, float *max)
{
    if (!qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return false;
    if (!csp) {
        QV_ERR(sh->log, "Colour stage without a colour space");
        sh->failed = true;
        return false;
    }
    // S_LOG2 is the highest value accepted. A transfer added after it is rejected here until this
    // bound moves along with the two switches.
    if (csp->transfer < 0 || csp->transfer > QV_COLOR_TRANSFER_S_LOG2) {
        QV_ERR(sh->log, "Unknown colour transfer %d", csp->transfer);
        sh->failed = true;
        return false;
    }
    // Linear input needs no text, so this returns false without setting failed. A false result
    // therefore tells the caller to stop, not that an error happened.
    if (csp->transfer == QV_COLOR_TRANSFER_LINEAR)
        return false;

    // Asks for black and white in the normalised scale, where the PQ factor 10000/203 used below
    // makes 1.0 stand for 203 cd/m².
    qv_nominal_luma_params params = {};
    params.color = csp;
    params.metadata = QV_HDR_METADATA_HDR10;
    params.scaling = QV_HDR_NORM;
    params.out_min = min;
    params.out_max = max;
    qv_color_space_nominal_luma_ex(&params);
    return true;
}

// BT.1886 Annex 1: L = a * max(V + b, 0)^2.4 spans min..max.
void bt1886_constants(float min, float max, double *a, double *b)
{
    // Working in the 2.4th-root domain makes both ends exact: signal 0 gives a * b^2.4 = min and
    // signal 1 gives a * (1 + b)^2.4 = max. With min 0 and max 1 this is a = 1, b = 0, a plain 2.4
    // power; with min 0.001, a is about 0.870 and b about 0.060. If min equals max, b is not
    // finite and num() fails the shader.
    const double lb = std::pow((double) min, 1.0 / 2.4);
    const double lw = std::pow((double) max, 1.0 / 2.4);
    *a = std::pow(lw - lb, 2.4);
    *b = lb / (lw - lb);
}

// Derived from the display range alone, so both directions get matching values when they are given
// the same colour space.
struct hlg_params {
    float gamma; // the system gamma of the OOTF
    float beta;  // the black lift
};

hlg_params hlg_constants(float min, float max)
{
    hlg_params p;
    // A peak of 1000 cd/m², about 4.93 in normalised units, gives exactly 1.2. The value shrinks
    // with the logarithm of the peak and would drop under 1 below roughly 334 cd/m², where the
    // clamp takes over.
    p.gamma = 1.2f + 0.42f * std::log10(max / (1000.0f / 203.0f));
    if (p.gamma < 1.0f)
        p.gamma = 1.0f;
    // Chosen so that signal 0 comes out as min: the lifted signal beta gives 4 * beta² / 12 =
    // (min/max)^(1/gamma), and the system gamma and peak then turn that into min. A min of 0 gives
    // no lift.
    p.beta = std::sqrt(3.0f * std::pow(min / max, 1.0f / p.gamma));
    return p;
}

} // namespace

// Emits text for just two changes, premultiplied to independent and back; for other combinations
// both the shader and repr stay as they are. When it does convert, repr is updated so that later
// stages see the new mode. A null shader is ignored, while a null repr fails the shader.
void qv_shader_set_alpha(qv_shader sh, qv_color_repr *repr, qv_alpha_mode mode)
{
    if (!sh)
        return;
    if (!repr) {
        QV_ERR(sh->log, "Alpha conversion without a colour representation");
        sh->failed = true;
        return;
    }
    if (repr->alpha == QV_ALPHA_PREMULTIPLIED && mode == QV_ALPHA_INDEPENDENT) {
        // Pixels with almost no alpha keep their colour as it is, which avoids a division by zero.
        qv_str_builder_const_str(sh->body, "if (color.a > 1e-6)\n"
                                           "    color.rgb /= vec3(color.a);\n");
        repr->alpha = QV_ALPHA_INDEPENDENT;
    } else if (repr->alpha == QV_ALPHA_INDEPENDENT && mode == QV_ALPHA_PREMULTIPLIED) {
        qv_str_builder_const_str(sh->body, "color.rgb *= vec3(color.a);\n");
        repr->alpha = QV_ALPHA_PREMULTIPLIED;
    }
}

void qv_shader_linearize(qv_shader sh, const qv_color_space *csp)
{
    float min = 0.0f, max = 1.0f;
    if (!sh || !transfer_stage(sh, csp, &min, &max))
        return;

    qv_str_builder *b = sh->body;
    // GLSL leaves pow() undefined for a negative base, so negative signals are cut to 0 before the
    // curves.
    qv_str_builder_const_str(b, "// qv_shader_linearize\n"
                                "color.rgb = max(color.rgb, 0.0);\n");

    const qv_color_transfer trc = csp->transfer;
    switch (trc) {
    // An unknown transfer is treated as a 2.2 power, here and in the delinearising switch.
    case QV_COLOR_TRANSFER_UNKNOWN:
    case QV_COLOR_TRANSFER_GAMMA22:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(2.2));\n");
        break;
    case QV_COLOR_TRANSFER_BT_1886: {
        double a, off;
        // The result already spans min..max, so the scaling at the end must not be applied as
        // well. The offset is not negative and the colour was clamped, so the base of the power
        // cannot go below 0.
        bt1886_constants(min, max, &a, &off);
        const char *ca = num(sh, a), *cb = num(sh, off);
        qv_str_builder_printf(b, "color.rgb = %s * pow(color.rgb + vec3(%s), vec3(2.4));\n", ca,
                              cb);
        break;
    }
    case QV_COLOR_TRANSFER_SRGB:
        // With a boolean third argument, mix() picks per component: true takes the second value,
        // false the first. A red of 0.5 takes the power branch and becomes about 0.214, while a
        // blue of 0.04 in the same pixel takes the linear one. The other two-part curves work the
        // same way.
        qv_str_builder_const_str(b, "color.rgb = mix(color.rgb * vec3(1.0/12.92),\n"
                                    "                pow((color.rgb + vec3(0.055))/vec3(1.055),\n"
                                    "                    vec3(2.4)),\n"
                                    "                lessThan(vec3(0.04045), color.rgb));\n");
        break;
    case QV_COLOR_TRANSFER_GAMMA18:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(1.8));\n");
        break;
    case QV_COLOR_TRANSFER_GAMMA20:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(2.0));\n");
        break;
    case QV_COLOR_TRANSFER_GAMMA24:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(2.4));\n");
        break;
    case QV_COLOR_TRANSFER_GAMMA26:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(2.6));\n");
        break;
    case QV_COLOR_TRANSFER_GAMMA28:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(2.8));\n");
        break;
    case QV_COLOR_TRANSFER_PRO_PHOTO:
        // The cut at signal 0.03125 corresponds to linear 0.03125 / 16 = 0.001953, the threshold
        // used on the way back.
        qv_str_builder_const_str(b, "color.rgb = mix(color.rgb * vec3(1.0/16.0),\n"
                                    "                pow(color.rgb, vec3(1.8)),\n"
                                    "                lessThan(vec3(0.03125), color.rgb));\n");
        break;
    case QV_COLOR_TRANSFER_ST428:
        // Signal 1.0 gives 52.37/48, about 1.09, so the result may go above the nominal white.
        qv_str_builder_const_str(b,
                                 "color.rgb = vec3(52.37/48.0) * pow(color.rgb, vec3(2.6));\n");
        break;
    case QV_COLOR_TRANSFER_PQ:
        // The result is absolute: signal 1.0 becomes 10000/203, about 49.26, whatever the display
        // range. The max() matters near black, where subtracting the constant gives a negative
        // number that the next pow() could not take.
        qv_str_builder_printf(b,
                              "color.rgb = pow(color.rgb, vec3(1.0/%f));\n"
                              "color.rgb = max(color.rgb - vec3(%f), 0.0)\n"
                              "             / (vec3(%f) - vec3(%f) * color.rgb);\n"
                              "color.rgb = pow(color.rgb, vec3(1.0/%f));\n"
                              "color.rgb *= vec3(%f);\n",
                              pq_m2, pq_c1, pq_c2, pq_c3, pq_m1, 10000.0 / 203.0);
        break;
    case QV_COLOR_TRANSFER_HLG: {
        const hlg_params p = hlg_constants(min, max);
        const char *luma = luma_coeffs_define(sh, qv_raw_primaries_get(csp->primaries));
        const char *scale = num(sh, 1.0f - p.beta), *lift = num(sh, p.beta);
        // The lift is applied to the signal before the curve, as beta was derived for that order.
        // Signal 1.0 stays 1.0 because the scale and the lift add up to 1.
        qv_str_builder_printf(b, "color.rgb = %s * color.rgb + vec3(%s);\n", scale, lift);
        qv_str_builder_printf(b,
                              "color.rgb = mix(vec3(4.0) * color.rgb * color.rgb,\n"
                              "                exp((color.rgb - vec3(%f)) * vec3(1.0/%f))\n"
                              "                    + vec3(%f),\n"
                              "                lessThan(vec3(0.5), color.rgb));\n",
                              (double) hlg_c, (double) hlg_a, (double) hlg_b);
        // The curve yields 0 to 12, so this brings scene light to 0..1. Signal 0.5, where the two
        // branches meet, gives 4 * 0.25 = 1 and then 1/12.
        qv_str_builder_const_str(b, "color.rgb *= 1.0 / 12.0;\n");
        // The luminance is kept off 0, where a power of 0 (system gamma 1)
        // is undefined.
        const char *peak = num(sh, max), *expo = num(sh, p.gamma - 1.0f);
        // One factor computed from the luminance multiplies all three channels, so their ratios
        // are kept. White has luminance 1 and lands on max.
        qv_str_builder_printf(b, "color.rgb *= %s * pow(max(dot(%s, color.rgb), 1e-6), %s);\n",
                              peak, luma, expo);
        break;
    }
    case QV_COLOR_TRANSFER_V_LOG:
        // The branches switch at signal 0.181, which is linear 0.01 since 5.6 * 0.01 + 0.125 =
        // 0.181. Delinearisation tests against that 0.01.
        qv_str_builder_printf(b,
                              "color.rgb = mix((color.rgb - vec3(0.125)) * vec3(1.0/5.6),\n"
                              "    pow(vec3(10.0), (color.rgb - vec3(%f)) * vec3(1.0/%f))\n"
                              "        - vec3(%f),\n"
                              "    lessThanEqual(vec3(0.181), color.rgb));\n",
                              (double) vlog_d, (double) vlog_c, (double) vlog_b);
        break;
    case QV_COLOR_TRANSFER_S_LOG1:
        qv_str_builder_printf(b,
                              "color.rgb = pow(vec3(10.0), (color.rgb - vec3(%f)) * vec3(1.0/%f))\n"
                              "            - vec3(%f);\n",
                              0.616596 + 0.03, 0.432699, 0.037584);
        break;
    case QV_COLOR_TRANSFER_S_LOG2:
        // Both branches reach linear 0 at signal 0.030001, and signals below it come out slightly
        // negative.
        qv_str_builder_printf(b,
                              "color.rgb = mix((color.rgb - vec3(%f)) * vec3(1.0/%f),\n"
                              "    (pow(vec3(10.0), (color.rgb - vec3(%f)) * vec3(1.0/%f))\n"
                              "        - vec3(%f)) * vec3(1.0/%f),\n"
                              "    lessThanEqual(vec3(%f), color.rgb));\n",
                              0.030001, 3.538813, 0.616596 + 0.03, 0.432699, 0.037584,
                              155.0 / 219.0, 0.030001);
        break;
    default: // LINEAR stopped early; the range was checked
        break;
    }

    // Maps 0..1 onto min..max, and is left out when that would change nothing. With min 0.001 and
    // max 1, black 0 becomes 0.001 and white stays 1.
    if (black_scaled(trc) && !(max == 1.0f && min == 0.0f)) {
        const char *range = num(sh, (double) max - min), *black = num(sh, min);
        qv_str_builder_printf(b, "color.rgb = %s * color.rgb + vec3(%s);\n", range, black);
    }
}

// Runs the steps of qv_shader_linearize backwards: the black scaling is removed first, then the
// encoding curve is applied. It needs the same colour space to return to the original signal.
void qv_shader_delinearize(qv_shader sh, const qv_color_space *csp)
{
    float min = 0.0f, max = 1.0f;
    if (!sh || !transfer_stage(sh, csp, &min, &max))
        return;

    qv_str_builder *b = sh->body;
    qv_str_builder_const_str(b, "// qv_shader_delinearize\n");

    const qv_color_transfer trc = csp->transfer;
    if (black_scaled(trc) && !(max == 1.0f && min == 0.0f)) {
        const double range = (double) max - min;
        // Solves the linearising formula for its input: with min 0.001 and max 1, a linear 0.001
        // goes back to 0. An empty range gives values that are not finite, so num() fails the
        // shader.
        const char *scale = num(sh, 1.0 / range), *black = num(sh, -min / range);
        qv_str_builder_printf(b, "color.rgb = %s * color.rgb + vec3(%s);\n", scale, black);
    }

    // This has to follow the black removal, which turns values darker than min negative, and
    // precede the powers and roots, which need a base of at least 0.
    qv_str_builder_const_str(b, "color.rgb = max(color.rgb, 0.0);\n");
    switch (trc) {
    case QV_COLOR_TRANSFER_UNKNOWN:
    case QV_COLOR_TRANSFER_GAMMA22:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(1.0/2.2));\n");
        break;
    case QV_COLOR_TRANSFER_BT_1886: {
        double a, off;
        bt1886_constants(min, max, &a, &off);
        // Passing 1/a lets the shader multiply instead of divide. Linear min gives a root equal to
        // b, so subtracting b returns signal 0.
        const char *ca = num(sh, 1.0 / a), *cb = num(sh, off);
        qv_str_builder_printf(b, "color.rgb = pow(%s * color.rgb, vec3(1.0/2.4)) - vec3(%s);\n",
                              ca, cb);
        break;
    }
    case QV_COLOR_TRANSFER_SRGB:
        qv_str_builder_const_str(b, "color.rgb = mix(color.rgb * vec3(12.92),\n"
                                    "                vec3(1.055) * pow(color.rgb, vec3(1.0/2.4))\n"
                                    "                    - vec3(0.055),\n"
                                    "                lessThanEqual(vec3(0.0031308),"
                                    " color.rgb));\n");
        break;
    case QV_COLOR_TRANSFER_GAMMA18:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(1.0/1.8));\n");
        break;
    case QV_COLOR_TRANSFER_GAMMA20:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(1.0/2.0));\n");
        break;
    case QV_COLOR_TRANSFER_GAMMA24:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(1.0/2.4));\n");
        break;
    case QV_COLOR_TRANSFER_GAMMA26:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(1.0/2.6));\n");
        break;
    case QV_COLOR_TRANSFER_GAMMA28:
        qv_str_builder_const_str(b, "color.rgb = pow(color.rgb, vec3(1.0/2.8));\n");
        break;
    case QV_COLOR_TRANSFER_PRO_PHOTO:
        qv_str_builder_const_str(b, "color.rgb = mix(color.rgb * vec3(16.0),\n"
                                    "                pow(color.rgb, vec3(1.0/1.8)),\n"
                                    "                lessThanEqual(vec3(0.001953), color.rgb));\n");
        break;
    case QV_COLOR_TRANSFER_ST428:
        qv_str_builder_const_str(
            b, "color.rgb = pow(color.rgb * vec3(48.0/52.37), vec3(1.0/2.6));\n");
        break;
    case QV_COLOR_TRANSFER_PQ:
        // Linear 1.0 is 203 cd/m², which encodes to a signal of about 0.58.
        qv_str_builder_printf(b,
                              "color.rgb *= vec3(1.0/%f);\n"
                              "color.rgb = pow(color.rgb, vec3(%f));\n"
                              "color.rgb = (vec3(%f) + vec3(%f) * color.rgb)\n"
                              "             / (vec3(1.0) + vec3(%f) * color.rgb);\n"
                              "color.rgb = pow(color.rgb, vec3(%f));\n",
                              (double) (float) (10000.0 / 203.0), pq_m1, pq_c1, pq_c2, pq_c3,
                              pq_m2);
        break;
    case QV_COLOR_TRANSFER_HLG: {
        const hlg_params p = hlg_constants(min, max);
        const char *luma = luma_coeffs_define(sh, qv_raw_primaries_get(csp->primaries));
        qv_str_builder_printf(b, "color.rgb *= 1.0 / %s;\n", num(sh, max));
        // Black stays black: the luminance is kept off 0 before the negative
        // power, which is undefined there.
        const char *expo = num(sh, (1.0f - p.gamma) / p.gamma);
        qv_str_builder_printf(b,
                              "color.rgb *= 12.0 * pow(max(dot(%s, color.rgb), 1e-6), %s);\n",
                              luma, expo);
        // The value is in 0..12 here, with the branches meeting at 1. For components below hlg_b
        // the log() argument is negative, but mix() with a boolean selector does not use that
        // result.
        qv_str_builder_printf(b,
                              "color.rgb = mix(vec3(0.5) * sqrt(color.rgb),\n"
                              "                vec3(%f) * log(color.rgb - vec3(%f)) + vec3(%f),\n"
                              "                lessThan(vec3(1.0), color.rgb));\n",
                              (double) hlg_a, (double) hlg_b, (double) hlg_c);
        // Undoes the lift last, because linearisation applied it first. For beta 0.2 the scale is
        // 1.25 and the offset -0.25, so signal 0.2 returns to 0 and 1.0 stays 1.0.
        const char *scale = num(sh, 1.0f / (1.0f - p.beta));
        const char *lift = num(sh, -p.beta / (1.0f - p.beta));
        qv_str_builder_printf(b, "color.rgb = %s * color.rgb + vec3(%s);\n", scale, lift);
        break;
    }
    case QV_COLOR_TRANSFER_V_LOG:
        // GLSL has no log10(), so the factor is divided by ln 10 and the natural log() is used;
        // both S-Log curves do this too.
        qv_str_builder_printf(b,
                              "color.rgb = mix(vec3(5.6) * color.rgb + vec3(0.125),\n"
                              "    vec3(%f) * log(color.rgb + vec3(%f))\n"
                              "        + vec3(%f),\n"
                              "    lessThanEqual(vec3(0.01), color.rgb));\n",
                              (double) vlog_c / std::numbers::ln10, (double) vlog_b,
                              (double) vlog_d);
        break;
    case QV_COLOR_TRANSFER_S_LOG1:
        qv_str_builder_printf(b,
                              "color.rgb = vec3(%f) * log(color.rgb + vec3(%f)) + vec3(%f);\n",
                              0.432699 / std::numbers::ln10, 0.037584, 0.616596 + 0.03);
        break;
    case QV_COLOR_TRANSFER_S_LOG2:
        qv_str_builder_printf(b,
                              "color.rgb = mix(vec3(%f) * color.rgb + vec3(%f),\n"
                              "    vec3(%f) * log(vec3(%f) * color.rgb + vec3(%f))\n"
                              "        + vec3(%f),\n"
                              "    lessThanEqual(vec3(0.0), color.rgb));\n",
                              3.538813, 0.030001, 0.432699 / std::numbers::ln10, 155.0 / 219.0,
                              0.037584,
                              0.616596 + 0.03);
        break;
    default:
        break;
    }
}

namespace {

// Offset is the logistic curve's value at input 0, and scale is its rise from 0 to 1. Together
// they stretch that piece of the curve to span exactly 0..1.
struct sigmoid_consts {
    double center, slope, offset, scale;
};

sigmoid_consts sigmoid_of(const qv_sigmoid_params *params)
{
    const qv_sigmoid_params &p = params ? *params : qv_sigmoid_default_params;
    sigmoid_consts s;
    // A field of 0 means the default, so a centre or slope of 0 cannot be requested. A null params
    // takes both defaults.
    s.center = p.center ? p.center : qv_sigmoid_default_params.center;
    s.slope = p.slope ? p.slope : qv_sigmoid_default_params.slope;
    // With the defaults 0.75 and 6.5, offset is 1 / (1 + e^4.875), about 0.0076, and scale is
    // about 0.8279.
    s.offset = 1.0 / (1.0 + std::exp(s.center * s.slope));
    s.scale = 1.0 / (1.0 + std::exp((s.center - 1.0) * s.slope)) - s.offset;
    return s;
}

} // namespace

// Applies the inverse of the logistic curve, with 0 and 1 mapped to themselves. The clamp keeps
// the log() argument positive, and it also means that values outside 0..1 are lost. The whole vec4
// is changed, alpha included.
void qv_shader_sigmoidize(qv_shader sh, const qv_sigmoid_params *params)
{
    if (!sh || !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return;
    const sigmoid_consts s = sigmoid_of(params);
    const char *center = num(sh, s.center), *inv_slope = num(sh, 1.0 / s.slope);
    const char *scale = num(sh, s.scale), *offset = num(sh, s.offset);
    qv_str_builder_printf(sh->body,
                          "// qv_shader_sigmoidize\n"
                          "color = clamp(color, 0.0, 1.0);\n"
                          "color = vec4(%s) - vec4(%s) *\n"
                          "    log(vec4(1.0) / (color * vec4(%s) + vec4(%s))\n"
                          "        - vec4(1.0));\n",
                          center, inv_slope, scale, offset);
}

// Applies the logistic curve itself and so undoes qv_shader_sigmoidize, provided both get the same
// parameters. Alpha is converted back along with the colour.
void qv_shader_unsigmoidize(qv_shader sh, const qv_sigmoid_params *params)
{
    if (!sh || !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return;
    const sigmoid_consts s = sigmoid_of(params);
    // The subtraction and division by scale are folded into two constants, 1/scale and
    // offset/scale. With the defaults these are about 1.208 and 0.0092, so an input of 0.75 gives
    // 1.208 * 0.5 - 0.0092, about 0.595.
    const char *inv_scale = num(sh, 1.0 / s.scale), *slope = num(sh, s.slope);
    const char *center = num(sh, s.center), *offset = num(sh, s.offset / s.scale);
    qv_str_builder_printf(sh->body,
                          "// qv_shader_unsigmoidize\n"
                          "color = clamp(color, 0.0, 1.0);\n"
                          "color = vec4(%s) /\n"
                          "    (vec4(1.0) + exp(vec4(%s) * (vec4(%s) - color)))\n"
                          "        - vec4(%s);\n",
                          inv_scale, slope, center, offset);
}
