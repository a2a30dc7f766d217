// Colour decoding and encoding stages: matrices, the non-linear colour
// systems, the user's gamma, and the Dolby Vision reshaping curves.
#include <cmath>
#include <cstring>

#include <vorerovez/shaders/colorspace.h>

#include "colorspace_internal.h"
#include "log.h"
#include "shaders.h"

namespace {

// SMPTE ST 2084
constexpr double pq_m1 = qv_pq_m1, pq_m2 = qv_pq_m2;
constexpr double pq_c1 = qv_pq_c1, pq_c2 = qv_pq_c2, pq_c3 = qv_pq_c3;

// ARIB STD-B67, in single precision
constexpr double hlg_a = qv_hlg_a, hlg_b = qv_hlg_b, hlg_c = qv_hlg_c;

// Dolby Vision LMS to RGB, before the metadata's own LMS matrix.
constexpr qv_matrix3x3 dovi_lms2rgb = { {
    { 3.0644188f, -2.1659768f, 0.10155818f },
    { -0.65612108f, 1.7855412f, -0.12943749f },
    { 0.017363209f, -0.047251541f, 1.0300425f },
} };

constexpr float far_pivot = 1e9f; // past every signal value: never selected

// Horner form of coeffs.x + coeffs.y * s + coeffs.z * s², overwriting s in place. With coeffs
// (0.1, 0.5, 0.2) and s = 0.5 it gives (0.2 * 0.5 + 0.5) * 0.5 + 0.1 = 0.4.
const char poly_text[] = "s = (coeffs.z * s + coeffs.y) * s + coeffs.x;\n";

// Narrows the value to float and returns the text under which the shader can use it as a constant.
// An infinite or NaN result, such as 1.0 / 0, marks the shader as failed but still yields 0.0, so
// callers can go on printing GLSL without a check of their own.
const char *num(qv_shader sh, double value)
{
    const float f = (float) value;
    if (!std::isfinite(f)) {
        QV_ERR(sh->log, "Colour stage constant out of range: %g", value);
        sh->failed = true;
    }
    return qv_shader_add_const_float(sh, "const", std::isfinite(f) ? f : 0.0f);
}

void fail(qv_shader sh)
{
    sh->failed = true;
}

// Accepts the whole range from UNKNOWN to XYZ, so it relies on those two being the ends of the
// enumeration. A system added past XYZ would be refused here by both decoding and encoding until
// the bound is moved.
bool valid_system(qv_shader sh, qv_color_system sys)
{
    if (sys >= QV_COLOR_SYSTEM_UNKNOWN && sys <= QV_COLOR_SYSTEM_XYZ)
        return true;
    QV_ERR(sh->log, "Unknown colour system %d", sys);
    fail(sh);
    return false;
}

// Adds "cmat" and "cmat_c" and applies them.
void apply_transform(qv_shader sh, const qv_transform3x3 &t)
{
    // Matrix and offset go in as shader variables rather than as literals in the text. The offset
    // is added after the product, so it is expressed in the output space of the matrix.
    const char *mat = qv_shader_add_var_mat3(sh, "cmat", &t.mat);
    const char *off = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec3("cmat_c"), t.c, false });
    qv_str_builder_printf(sh->body, "color.rgb = %s * color.rgb + %s;\n", mat, off);
}

// The ST 2084 EOTF, as far as the normalised linear signal (no scale).
void pq_to_linear(qv_str_builder *b)
{
    // The first max keeps the power defined for negative codes, and the second turns codes below
    // the curve's black into 0 instead of a negative base for the last power. Code 1.0 comes out
    // as linear 1.0, the peak of the curve, because c2 - c3 equals 1 - c1.
    qv_str_builder_printf(b,
                          "color.rgb = pow(max(color.rgb, 0.0), vec3(1.0/%f));\n"
                          "color.rgb = max(color.rgb - vec3(%f), 0.0)\n"
                          "             / (vec3(%f) - vec3(%f) * color.rgb);\n"
                          "color.rgb = pow(color.rgb, vec3(1.0/%f));\n",
                          pq_m2, pq_c1, pq_c2, pq_c3, pq_m1);
}

// Its inverse; `clamp_first` guards the power against negative input.
void linear_to_pq(qv_str_builder *b, bool clamp_first)
{
    // A caller may pass false only if its matrix cannot produce negatives. The decoding matrices
    // have negative coefficients and need the clamp; rgb2lms_text has none, and its input comes
    // out of pq_to_linear non-negative.
    if (clamp_first)
        qv_str_builder_printf(b, "color.rgb = pow(max(color.rgb, 0.0), vec3(%f));\n", pq_m1);
    else
        qv_str_builder_printf(b, "color.rgb = pow(color.rgb, vec3(%f));\n", pq_m1);
    qv_str_builder_printf(b,
                          "color.rgb = (vec3(%f) + vec3(%f) * color.rgb)\n"
                          "             / (vec3(1.0) + vec3(%f) * color.rgb);\n"
                          "color.rgb = pow(color.rgb, vec3(%f));\n",
                          pq_c1, pq_c2, pq_c3, pq_m2);
}

void hlg_to_linear(qv_str_builder *b)
{
    // A code below 0 (below black after the matrix) is black: squared, it
    // would turn into light.
    qv_str_builder_const_str(b, "color.rgb = max(color.rgb, 0.0);\n");
    // The two branches meet at code 0.5, where 4 * 0.5 * 0.5 = 1.0, so the linear scale has 1.0 at
    // the knee rather than at peak. linear_to_hlg expects this same scale. The boolean mix picks a
    // branch for each component separately.
    qv_str_builder_printf(b,
                          "color.rgb = mix(vec3(4.0) * color.rgb * color.rgb,\n"
                          "                exp((color.rgb - vec3(%f)) * vec3(1.0/%f))\n"
                          "                    + vec3(%f),\n"
                          "                lessThan(vec3(0.5), color.rgb));\n",
                          hlg_c, hlg_a, hlg_b);
}

// Inverse of hlg_to_linear on the same scale: linear 0.25 becomes 0.5 * sqrt(0.25) = 0.25, and
// anything above 1.0 takes the logarithm. The logarithm may be undefined for small components, but
// the mix does not select it for them.
void linear_to_hlg(qv_str_builder *b)
{
    // The matrix before may leave small negative values; the root of one is
    // undefined.
    qv_str_builder_printf(b,
                          "color.rgb = mix(vec3(0.5) * sqrt(max(color.rgb, 0.0)),\n"
                          "                vec3(%f) * log(color.rgb - vec3(%f)) + vec3(%f),\n"
                          "                lessThan(vec3(1.0), color.rgb));\n",
                          hlg_a, hlg_b, hlg_c);
}

// GLSL fills matrices by column, so each text line here is one column, not one row. The first
// output row is 3.43661, -2.50645, 0.06984, which sums to 1.0, so equal LMS values stay a neutral
// grey.
const char lms2rgb_text[] = "color.rgb = mat3( 3.43661, -0.79133, -0.0259499,\n"
                            "                 -2.50645,  1.98360, -0.0989137,\n"
                            "                  0.06984, -0.192271, 1.12486) * color.rgb;\n";
// Inverse of lms2rgb_text, also written column by column. Its rows sum to 1 as well, and the two
// matrices have to be changed together or encoding no longer undoes decoding.
const char rgb2lms_text[] = "color.rgb = mat3(0.412109, 0.166748, 0.024170,\n"
                            "                 0.523925, 0.720459, 0.075440,\n"
                            "                 0.063965, 0.112793, 0.900394) * color.rgb;\n";

// BT.2020 constant luminance: the inverse OETF of all three components.
const char bt2020c_lin_text[] = "vec3 lin = mix(color.rgb * vec3(1.0/4.5),\n"
                                "               pow((color.rgb + vec3(0.0993))*vec3(1.0/1.0993),\n"
                                "                   vec3(1.0/0.45)),\n"
                                "               lessThanEqual(vec3(0.08145), color.rgb));\n";
// Forward OETF for green alone, since both constant luminance paths compute only that component in
// linear light. The knee at 0.0181 matches the one in bt2020c_lin_text: 4.5 * 0.0181 is about
// 0.08145.
const char bt2020c_oetf_g_text[] = "color.g = mix(color.g * 4.5,\n"
                                   "              1.0993 * pow(color.g, 0.45) - 0.0993,\n"
                                   "              0.0181 <= color.g);\n";

// ST 428 as the XYZ systems carry it, every other field zero.
qv_color_space st428_space()
{
    qv_color_space csp = {};
    csp.transfer = QV_COLOR_TRANSFER_ST428;
    return csp;
}

// ---------------------------------------------------------------------------
// Dolby Vision reshaping

bool valid_reshape(qv_shader sh, const qv_dovi_metadata *data)
{
    // Checks the whole record before a caller writes any GLSL from it. The bounds protect the
    // fixed tables in reshape_component: nine pivots make eight pieces, which is exactly what its
    // arrays hold. A component with zero pivots is valid and means no reshaping.
    for (int c = 0; c < 3; c++) {
        const qv_dovi_reshape_comp &comp = data->comp[c];
        if (!comp.num_pivots)
            continue;
        if (comp.num_pivots < 2 || comp.num_pivots > 9) {
            QV_ERR(sh->log, "Dolby Vision component %d: invalid number of pivots %d", c,
                   comp.num_pivots);
            return false;
        }
        for (int i = 0; i < comp.num_pivots - 1; i++) {
            if (comp.method[i] > 1) {
                QV_ERR(sh->log, "Dolby Vision component %d: invalid method %d of piece %d", c,
                       comp.method[i], i);
                return false;
            }
            // The order is only looked at for MMR pieces, where it drives the copy loop and the
            // table size. Polynomial pieces may carry any value in that field.
            if (comp.method[i] == 1 && (comp.mmr_order[i] < 1 || comp.mmr_order[i] > 3)) {
                QV_ERR(sh->log, "Dolby Vision component %d: invalid MMR order %d of piece %d",
                       c, comp.mmr_order[i], i);
                return false;
            }
        }
    }
    return true;
}

const char *add_vec4_array(qv_shader sh, const char *base, const float (*data)[4], int n)
{
    // Setting dim_a turns the single vec4 description into an array of n, matching the row layout
    // of the float[4] data.
    qv_var var = qv_var_vec4(base);
    var.dim_a = n;
    return qv_shader_add_var(sh, qv_shader_var{ var, data, false });
}

// The MMR sum of the selected piece: its constant, then for each order the
// dot products with the signal and its cross terms, raised to the order.
void dovi_mmr_code(qv_shader sh, const char *mmr, bool single, int min_order, int max_order)
{
    qv_str_builder *b = sh->body;
    // With a single MMR piece its rows start at 0, so the index can be a constant and coeffs.y
    // need not be read.
    if (single)
        qv_str_builder_const_str(b, "const uint mmr_idx = 0u;\n");
    else
        qv_str_builder_const_str(b, "uint mmr_idx = uint(coeffs.y);\n");
    // The order is fetched at run time only if the pieces differ in it. Both order tests further
    // down are emitted only when min_order is below max_order, so they never refer to an
    // undeclared name.
    if (min_order < max_order)
        qv_str_builder_const_str(b, "uint order = uint(coeffs.w);\n");

    // sigX holds the cross terms xy, xz, yz and xyz. Each order uses two table rows: three weights
    // for the plain components, then four for the cross terms. The sum starts from the piece's
    // constant in coeffs.x.
    qv_str_builder_printf(b,
                          "vec4 sigX;\n"
                          "s = coeffs.x;\n"
                          "sigX.xyz = sig.xxy * sig.yzz;\n"
                          "sigX.w = sigX.x * sig.z;\n"
                          "s += dot(%s[mmr_idx + 0].xyz, sig);\n"
                          "s += dot(%s[mmr_idx + 1], sigX);\n",
                          mmr, mmr);

    if (max_order < 2)
        return;
    // A test is written only where some piece stops below this order. Pieces of orders 1 and 3
    // give two nested ifs, whereas pieces that are all of order 2 give straight code without a
    // branch. The closing braces below repeat the same conditions and must stay in step with them.
    if (min_order < 2)
        qv_str_builder_const_str(b, "if (order >= 2) {\n");
    qv_str_builder_printf(b,
                          "vec3 sig2 = sig * sig;\n"
                          "vec4 sigX2 = sigX * sigX;\n"
                          "s += dot(%s[mmr_idx + 2].xyz, sig2);\n"
                          "s += dot(%s[mmr_idx + 3], sigX2);\n",
                          mmr, mmr);
    if (max_order == 3) {
        if (min_order < 3)
            qv_str_builder_const_str(b, "if (order >= 3) {\n");
        qv_str_builder_printf(b,
                              "s += dot(%s[mmr_idx + 4].xyz, sig2 * sig);\n"
                              "s += dot(%s[mmr_idx + 5], sigX2 * sigX);\n",
                              mmr, mmr);
        if (min_order < 3)
            qv_str_builder_const_str(b, "}\n");
    }
    if (min_order < 2)
        qv_str_builder_const_str(b, "}\n");
}

// Writes the code for one component: pick the piece by the pivots, evaluate its polynomial or MMR
// sum into s, then clamp. It expects a record that passed valid_reshape, and has to be emitted
// inside the block that declares sig, coeffs and s.
void reshape_component(qv_shader sh, int c, const qv_dovi_reshape_comp &comp)
{
    qv_str_builder *b = sh->body;
    qv_str_builder_printf(b, "s = sig[%d];\n", c);

    const int pieces = comp.num_pivots - 1;
    float coeffs[8][4] = {};
    // Room for the worst case of eight pieces of order 3 at two rows per order, 48 rows. Only the
    // first num_mmr rows are handed to the shader.
    float mmr[8 * 3 * 2][4] = {};
    int num_mmr = 0;
    bool has_poly = false, has_mmr = false;
    // The limits start at opposite ends so that the first MMR piece settles both: one piece of
    // order 2 leaves min and max at 2. They are meaningful only when has_mmr is set.
    int mmr_pieces = 0, min_order = 3, max_order = 1;

    for (int i = 0; i < pieces; i++) {
        if (comp.method[i] == 0) {
            coeffs[i][0] = comp.poly_coeffs[i][0];
            coeffs[i][1] = comp.poly_coeffs[i][1];
            coeffs[i][2] = comp.poly_coeffs[i][2];
            // A zero in w marks a polynomial piece. MMR pieces store their order there, which is
            // at least 1, so the generated code can tell the two apart by comparing with 0.0.
            coeffs[i][3] = 0.0f;
            has_poly = true;
            continue;
        }

        const int order = comp.mmr_order[i];
        coeffs[i][0] = comp.mmr_constant[i];
        // The piece's first row in the shared MMR table. If the first piece has order 2 it takes
        // rows 0 to 3, and the next MMR piece gets index 4.
        coeffs[i][1] = (float) num_mmr;
        coeffs[i][2] = 0.0f;
        coeffs[i][3] = (float) order;
        for (int j = 0; j < order; j++) {
            const float *k = comp.mmr_coeffs[i][j];
            // The two declarators are evaluated in order, so lo is the even row and hi the odd one
            // after it, as dovi_mmr_code expects. The seven weights of an order split into three
            // and four.
            float *lo = mmr[num_mmr++], *hi = mmr[num_mmr++];
            lo[0] = k[0], lo[1] = k[1], lo[2] = k[2], lo[3] = 0.0f;
            hi[0] = k[3], hi[1] = k[4], hi[2] = k[5], hi[3] = k[6];
        }
        has_mmr = true;
        mmr_pieces++;
        if (order < min_order)
            min_order = order;
        if (order > max_order)
            max_order = order;
    }

    // A single piece needs no selection, so neither pivots nor a table of eight is uploaded.
    if (pieces == 1) {
        const char *var = add_vec4_array(sh, "coeffs", &coeffs[0], 1);
        qv_str_builder_printf(b, "coeffs = %s;\n", var);
    } else {
        // Inner pivots pick the piece; unused slots lie past every signal.
        float inner[7];
        // The outer two pivots are left out because they do not separate pieces. Pivots 0, 0.5, 1
        // give one inner pivot of 0.5 and six far ones.
        for (int i = 0; i < 7; i++)
            inner[i] = i < comp.num_pivots - 2 ? comp.pivots[i + 1] : far_pivot;
        qv_var pv = qv_var_float("pivots");
        pv.dim_a = 7;
        const char *pivots = qv_shader_add_var(sh, qv_shader_var{ pv, inner, false });
        const char *table = add_vec4_array(sh, "coeffs", coeffs, 8);
        // A three-level binary search without branches, which relies on ascending pivots. With 0.5
        // as the only real inner pivot, s = 0.6 fails test(3) and test(1) but passes test(0),
        // giving coef(1); s = 0.5 also goes to the upper piece. The macros are undefined again so
        // that the next component can define them with its own names.
        qv_str_builder_printf(b,
                              "#define test(i) bvec4(s >= %s[i])\n"
                              "#define coef(i) %s[i]\n"
                              "coeffs = mix(mix(mix(coef(0), coef(1), test(0)),\n"
                              "                 mix(coef(2), coef(3), test(2)),\n"
                              "                 test(1)),\n"
                              "             mix(mix(coef(4), coef(5), test(4)),\n"
                              "                 mix(coef(6), coef(7), test(6)),\n"
                              "                 test(5)),\n"
                              "             test(3));\n"
                              "#undef test\n"
                              "#undef coef\n",
                              pivots, table);
    }

    if (!has_mmr) {
        qv_str_builder_const_str(b, poly_text);
    } else {
        const char *table = add_vec4_array(sh, "mmr", mmr, num_mmr);
        if (has_poly) {
            qv_str_builder_const_str(b, "if (coeffs.w == 0.0) {\n");
            qv_str_builder_const_str(b, poly_text);
            qv_str_builder_const_str(b, "} else {\n");
        } else {
            // The bare block gives mmr_idx, sigX and the other locals a scope of their own.
            // Without it a second MMR component in the same shader would declare them twice.
            qv_str_builder_const_str(b, "{\n");
        }
        dovi_mmr_code(sh, table, mmr_pieces == 1, min_order, max_order);
        qv_str_builder_const_str(b, "}\n");
    }

    // The outermost pivots limit the result, not the input, so a curve that overshoots is held
    // within the component's pivot range.
    const char *lo = qv_shader_add_var_float(sh, "lo", comp.pivots[0], false);
    const char *hi = qv_shader_add_var_float(sh, "hi", comp.pivots[comp.num_pivots - 1], false);
    qv_str_builder_printf(b, "color[%d] = clamp(s, %s, %s);\n", c, lo, hi);
}

} // namespace

void qv_shader_dovi_reshape(qv_shader sh, const qv_dovi_metadata *data)
{
    // Missing metadata is not an error: nothing is emitted and the shader stays usable.
    // qv_shader_decode_color relies on this and calls here even when it has none.
    if (!sh || !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0) || !data)
        return;
    if (!valid_reshape(sh, data)) {
        fail(sh);
        return;
    }

    qv_shader_add_step(sh, "reshaping");
    // All components read from sig, a clamped copy taken before any of them is written. The MMR
    // terms mix the three inputs, so reading color directly would feed the already reshaped first
    // component into the second and third. A component without pivots keeps its original,
    // unclamped value in color.
    qv_str_builder_const_str(sh->body, "// qv_shader_reshape\n"
                                       "{\n"
                                       "vec3 sig;\n"
                                       "vec4 coeffs;\n"
                                       "float s;\n"
                                       "sig = clamp(color.rgb, 0.0, 1.0);\n");
    for (int c = 0; c < 3; c++) {
        if (data->comp[c].num_pivots)
            reshape_component(sh, c, data->comp[c]);
    }
    qv_str_builder_const_str(sh->body, "}\n");
}

// ---------------------------------------------------------------------------
// Decoding and encoding

void qv_shader_decode_color(qv_shader sh, qv_color_repr *repr, const qv_color_adjustment *params)
{
    if (!sh || !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return;
    if (!repr) {
        QV_ERR(sh->log, "Colour decoding without a colour representation");
        fail(sh);
        return;
    }
    // Kept in a local because repr is handed to calls that take it as writable, while the later
    // steps must still follow the system the input arrived in.
    const qv_color_system sys = repr->sys;
    if (!valid_system(sh, sys))
        return;
    const qv_dovi_metadata *dovi = sys == QV_COLOR_SYSTEM_DOLBYVISION ? repr->dovi : nullptr;
    // Checked before the block is opened, so that bad metadata fails here and not halfway through
    // the generated code.
    if (dovi && !valid_reshape(sh, dovi)) {
        fail(sh);
        return;
    }

    qv_shader_add_step(sh, "color decoding");
    qv_str_builder *b = sh->body;
    qv_str_builder_const_str(b, "// qv_shader_decode_color\n"
                                "{\n");

    // The steps below are not all linear, so they must see straight colour. Alpha at or below 1e-6
    // is left undivided to avoid blowing up or dividing by zero. The caller's repr is updated to
    // say that the colour is now independent of alpha.
    if (repr->alpha == QV_ALPHA_PREMULTIPLIED) {
        qv_str_builder_const_str(b, "if (color.a > 1e-6)\n"
                                    "    color.rgb /= vec3(color.a);\n");
        repr->alpha = QV_ALPHA_INDEPENDENT;
    }

    // These two systems have a non-linear step ahead of the matrix, which needs the signal in its
    // nominal range already. The scale therefore has to be applied first, and the normalisation
    // must run on repr before qv_color_repr_decode derives the matrix from it.
    if (sys == QV_COLOR_SYSTEM_XYZ || sys == QV_COLOR_SYSTEM_DOLBYVISION) {
        const float scale = qv_color_repr_normalize(repr);
        qv_str_builder_printf(b, "color.rgb *= vec3(%s);\n", num(sh, scale));
    }

    if (sys == QV_COLOR_SYSTEM_XYZ) {
        const qv_color_space st428 = st428_space();
        qv_shader_linearize(sh, &st428);
    }

    if (sys == QV_COLOR_SYSTEM_DOLBYVISION)
        qv_shader_dovi_reshape(sh, dovi);

    const qv_transform3x3 t = qv_color_repr_decode(repr, params);
    // A bytewise comparison: a matrix that differs only in the sign of a zero counts as different,
    // which costs a needless multiplication but does not change the picture.
    if (memcmp(&t, &qv_transform3x3_identity, sizeof(t)) != 0)
        apply_transform(sh, t);

    switch (sys) {
    case QV_COLOR_SYSTEM_BT_2020_C:
        // Here g holds luma and b and r the colour differences, whose scale depends on their sign.
        // A b of -0.25 with luma 0.6 gives -0.25 * 1.9404 + 0.6, about 0.115, while +0.25 would be
        // scaled by 1.5816.
        qv_str_builder_const_str(b, "// constant luminance conversion\n"
                                    "color.br = color.br * mix(vec2(1.5816, 0.9936),\n"
                                    "                          vec2(1.9404, 1.7184),\n"
                                    "                          lessThanEqual(color.br,"
                                    " vec2(0.0)))\n"
                                    "           + color.gg;\n");
        qv_str_builder_const_str(b, bt2020c_lin_text);
        // Luma was formed from linear light, so green is solved there: linear luminance minus the
        // red and blue shares, divided by green's weight. For white that is (1 - 0.2627 - 0.0593)
        // / 0.6780 = 1. Red and blue are already right in their non-linear form and are not
        // touched.
        qv_str_builder_const_str(b,
                                 "color.g = (lin.g - 0.2627*lin.r - 0.0593*lin.b)*1.0/0.6780;\n");
        qv_str_builder_const_str(b, bt2020c_oetf_g_text);
        break;
    case QV_COLOR_SYSTEM_BT_2100_PQ:
        // The matrix before leaves non-linear LMS, while the step to RGB is only valid in linear
        // light. The signal is encoded again afterwards, so the result is still PQ coded, as the
        // HLG case leaves HLG.
        pq_to_linear(b);
        qv_str_builder_const_str(b, lms2rgb_text);
        linear_to_pq(b, true);
        break;
    case QV_COLOR_SYSTEM_BT_2100_HLG:
        hlg_to_linear(b);
        qv_str_builder_const_str(b, lms2rgb_text);
        linear_to_hlg(b);
        break;
    case QV_COLOR_SYSTEM_DOLBYVISION: {
        // Without metadata its own LMS matrix counts as the identity.
        qv_matrix3x3 lms2rgb = dovi_lms2rgb;
        // Combined on the CPU, so the shader applies one matrix between the two PQ steps.
        if (dovi)
            qv_matrix3x3_mul(&lms2rgb, &dovi->linear);
        const char *mat = qv_shader_add_var_mat3(sh, "lms2rgb", &lms2rgb);
        pq_to_linear(b);
        qv_str_builder_printf(b, "color.rgb = %s * color.rgb;\n", mat);
        linear_to_pq(b, true);
        break;
    }
    default:
        break;
    }

    // Without params there is no gamma step. Zero is handled apart because its reciprocal is
    // infinite, and gives black. Otherwise the exponent is 1 / gamma: gamma 2 turns 0.25 into 0.5.
    if (params) {
        if (params->gamma == 0.0f) {
            qv_str_builder_const_str(b, "color.rgb = vec3(0.0);\n");
        } else if (params->gamma != 1.0f) {
            const char *gamma = qv_shader_add_var_float(sh, "gamma", 1.0f / params->gamma, false);
            qv_str_builder_printf(b, "color.rgb = pow(max(color.rgb, vec3(0.0)), vec3(%s));\n",
                                  gamma);
        }
    }

    qv_str_builder_const_str(b, "}\n");
}

// Undoes qv_shader_decode_color in reverse order: system conversion, inverse matrix, then alpha.
// The user's adjustments are not undone, and repr is left unchanged. Dolby Vision is refused
// before any code is written.
void qv_shader_encode_color(qv_shader sh, const qv_color_repr *repr)
{
    if (!sh || !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return;
    if (!repr) {
        QV_ERR(sh->log, "Colour encoding without a colour representation");
        fail(sh);
        return;
    }
    const qv_color_system sys = repr->sys;
    if (!valid_system(sh, sys))
        return;
    if (sys == QV_COLOR_SYSTEM_DOLBYVISION) {
        QV_ERR(sh->log, "Cannot un-apply dolbyvision yet (no inverse reshaping)!");
        fail(sh);
        return;
    }

    qv_shader_add_step(sh, "color encoding");
    qv_str_builder *b = sh->body;
    qv_str_builder_const_str(b, "// qv_shader_encode_color\n"
                                "{\n");

    switch (sys) {
    case QV_COLOR_SYSTEM_BT_2020_C:
        qv_str_builder_const_str(b, bt2020c_lin_text);
        // Luma comes from linear light and replaces green, so it must be encoded before the
        // differences below are taken against it. Those then use the reciprocals of the decoding
        // factors, chosen by the same sign test.
        qv_str_builder_const_str(b, "color.g = dot(vec3(0.2627, 0.6780, 0.0593), lin);\n");
        qv_str_builder_const_str(b, bt2020c_oetf_g_text);
        qv_str_builder_const_str(b, "color.br = color.br - color.gg;\n"
                                    "color.br *= mix(vec2(1.0/1.5816, 1.0/0.9936),\n"
                                    "                vec2(1.0/1.9404, 1.0/1.7184),\n"
                                    "                lessThanEqual(color.br, vec2(0.0)));\n");
        break;
    case QV_COLOR_SYSTEM_BT_2100_PQ:
        pq_to_linear(b);
        qv_str_builder_const_str(b, rgb2lms_text);
        linear_to_pq(b, false);
        break;
    case QV_COLOR_SYSTEM_BT_2100_HLG:
        hlg_to_linear(b);
        qv_str_builder_const_str(b, rgb2lms_text);
        linear_to_hlg(b);
        break;
    default:
        break;
    }

    const qv_bit_encoding &bits = repr->bits;
    // Full-range RGB without a change of depth or a bit shift would only get an identity
    // transform, so it is left out. A depth of zero counts as unspecified and does not force the
    // step.
    const bool skip = (sys == QV_COLOR_SYSTEM_UNKNOWN || sys == QV_COLOR_SYSTEM_RGB) &&
                      (repr->levels == QV_COLOR_LEVELS_UNKNOWN ||
                       repr->levels == QV_COLOR_LEVELS_FULL) &&
                      (!bits.sample_depth || !bits.color_depth ||
                       bits.sample_depth == bits.color_depth) &&
                      !bits.bit_shift;
    if (!skip) {
        // Normalising needs a writable representation, and the caller's is const. For XYZ the
        // matrix must be built from the normalised copy, since the scale is applied separately at
        // the end.
        qv_color_repr copy = *repr;
        float scale = 1.0f;
        if (sys == QV_COLOR_SYSTEM_XYZ)
            scale = qv_color_repr_normalize(&copy);
        qv_transform3x3 t = qv_color_repr_decode(&copy, nullptr);
        // Deriving the matrix from the decoding one keeps both directions consistent without a
        // second set of formulas.
        qv_transform3x3_invert(&t);
        apply_transform(sh, t);
        // Mirror of the decoding order: the matrix is undone in linear light, then the ST 428
        // curve is applied, and last the scale is divided out. A scale of zero would give an
        // infinite factor, which num reports as a failure.
        if (sys == QV_COLOR_SYSTEM_XYZ) {
            const qv_color_space st428 = st428_space();
            qv_shader_delinearize(sh, &st428);
            qv_str_builder_printf(b, "color.rgb *= vec3(%s);\n", num(sh, 1.0 / scale));
        }
    }

    // Multiplied last, just as decoding divides first, so the non-linear steps above work on
    // straight colour.
    if (repr->alpha == QV_ALPHA_PREMULTIPLIED)
        qv_str_builder_const_str(b, "color.rgb *= vec3(color.a);\n");

    qv_str_builder_const_str(b, "}\n");
}
