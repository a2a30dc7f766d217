// The colour-mapping stage (tone and gamut mapping in PQ-encoded IPT through
// lookup tables), its state object, feature extraction and cone distortion.
#include <cmath>
#include <cstring>
#include <numbers>

#include <vorerovez/shaders/colormap.h>
#include <vorerovez/shaders/colorspace.h>

#include "log.h"
#include "shaders.h"
#include "shaders/colormap_state.h"
#include "shaders/lut_service.h"

// Emits the GLSL that maps pixels from one colour space to another. Linear RGB goes through LMS
// and PQ to IPT, where a tone curve changes the intensity and a 3-D table then pulls intensity,
// chroma and hue into the target gamut, before the way back to RGB and the target's transfer. The
// tables live in the caller's state object beside the parameters they were filled from, so a later
// call refills them only when those differ. Peak values measured into that object replace the
// source metadata, so they are read before the curve is set up. Feature extraction produces the
// intensity map that contrast recovery samples, and cone distortion applies one matrix in linear
// light.
const qv_color_map_params qv_color_map_default_params = {
    /* gamut_function */ &qv_gamut_map_perceptual,
    /* gamut_lut_size */ { 23, 32, 128 },
    /* gamut_lut_cubic */ false,
    /* tone_function */ &qv_tone_map_auto,
    /* tone_param */ 0.0f,
    /* tone_inverse */ false,
    /* tone_metadata */ QV_HDR_METADATA_ANY,
    /* tone_lut_size */ 256,
    /* contrast_recovery */ 0.3f,
    /* contrast_smoothness */ 3.5f,
    /* force_tone_lut */ false,
    /* visualize */ false,
    /* visualize_rect */ { 0.0f, 0.0f, 0.0f, 0.0f },
    /* visualize_hue */ 0.0f,
    /* visualize_theta */ 0.0f,
    /* show_clipping */ false,
    /* legacy_intent */ 0,
    /* legacy_gamut_mode */ 0,
};

// Callback handed to qv_shader_obj_get for the state's private data. It releases the two tables
// and the peak buffer, then clears the struct; the struct's own memory is not freed here.
void qv_color_map_state_destroy(qv_gpu gpu, void *priv)
{
    auto *state = static_cast<qv_color_map_state *>(priv);
    qv_shader_obj_destroy(&state->tone_lut);
    qv_shader_obj_destroy(&state->gamut_lut);
    qv_buf_destroy(gpu, &state->peak_buf);
    *state = {};
}

// Looks without side effects: a missing object or one of another type gives null, and no shader
// fails or gains a reference. That lets a caller inspect a state before qv_shader_obj_get has
// created it.
qv_color_map_state *qv_color_map_state_of(qv_shader_obj obj)
{
    if (!obj || obj->type != QV_SHADER_OBJ_COLOR_MAP)
        return nullptr;
    return static_cast<qv_color_map_state *>(obj->priv);
}

namespace {

// SMPTE ST 2084
constexpr double pq_m1 = 0.1593017578125, pq_m2 = 78.84375;
constexpr double pq_c1 = 0.8359375, pq_c2 = 18.8515625, pq_c3 = 18.6875;

// 203 / 10000: the reference white in PQ's absolute scale, and back.
constexpr double ref_to_pq = 0.0203;
// Reciprocal of ref_to_pq to float precision. Linear 1.0 enters the PQ curve as 0.0203, and
// decoding multiplies by this to return to 1.0.
constexpr double pq_to_ref = 49.261085510253906;

// priv points at a local variable of qv_shader_color_map_ex, so the parameters are readable only
// while that call runs.
void tone_map_lut_fill(void *data, const qv_shader_lut_params *params)
{
    qv_tone_map_generate(static_cast<float *>(data),
                         static_cast<const qv_tone_map_params *>(params->priv));
}

// Fills four floats per grid point, matching the lut_stride and comps set by the caller. Its priv
// is likewise a local of that caller.
void gamut_map_lut_fill(void *data, const qv_shader_lut_params *params)
{
    const auto *gamut = static_cast<const qv_gamut_map_params *>(params->priv);
    // The grid was checked before; should generation still refuse, the table
    // holds zeros rather than whatever the buffer contained.
    if (!qv_gamut_map_generate(static_cast<float *>(data), gamut)) {
        // The cast on the first factor makes the whole product size_t. The default grid gives 23 *
        // 32 * 128 * 4 = 376832 floats.
        const size_t n = (size_t) params->width * params->height * params->depth * params->comps;
        memset(data, 0, n * sizeof(float));
    }
}

// Reads the nominal luminances of a colour space in PQ, using the kind of metadata the caller
// selects. The average pointer is null for the destination, where no average is wanted.
float nominal(const qv_color_space *csp, qv_hdr_metadata_type type, float *min, float *max,
              float *avg)
{
    qv_nominal_luma_params p = {};
    p.color = csp;
    p.metadata = type;
    p.scaling = QV_HDR_PQ;
    p.out_min = min;
    p.out_max = max;
    p.out_avg = avg;
    qv_color_space_nominal_luma_ex(&p);
    return *max;
}

// For values that stay put from frame to frame. Depending on the GPU the value may end up as a
// literal in the shader text, so a frequently changing one belongs in dyn. The shared base name is
// no problem, because each identifier gets its own counter.
const char *cnst(qv_shader sh, float v)
{
    return qv_shader_add_const_float(sh, "const", v);
}

// For values that can move between frames, such as those following a measured peak. They become
// variables marked dynamic, so a new value leaves the text as it is.
const char *dyn(qv_shader sh, const char *base, float v)
{
    return qv_shader_add_var_float(sh, base, v, true);
}

// Takes a reference so that matrices returned by value can be passed directly. The row-major input
// is stored column by column, which is the order a GLSL mat3 expects.
const char *mat3(qv_shader sh, const char *base, const qv_matrix3x3 &m)
{
    return qv_shader_add_var_mat3(sh, base, &m);
}

// Replaces *fn by the gamut function the older fields select, if any; false
// (after an error line) for a mode outside the enumeration.
bool legacy_gamut(qv_shader sh, const qv_color_map_params *params,
                  const qv_gamut_map_function **fn)
{
    // Mode 0 leaves the choice to the intent, and intents other than the two tested keep the
    // function already in *fn. Modes 1 to 3 override both the intent and the caller's
    // gamut_function.
    switch (params->legacy_gamut_mode) {
    case 0:
        if (params->legacy_intent == QV_INTENT_ABSOLUTE_COLORIMETRIC)
            *fn = &qv_gamut_map_absolute;
        else if (params->legacy_intent == QV_INTENT_SATURATION)
            *fn = &qv_gamut_map_saturation;
        return true;
    case 1: *fn = &qv_gamut_map_highlight; return true;
    case 2: *fn = &qv_gamut_map_darken; return true;
    case 3: *fn = &qv_gamut_map_desaturate; return true;
    default:
        QV_ERR(sh->log, "Invalid legacy gamut mode %d (must be 0 to 3)",
               params->legacy_gamut_mode);
        // *fn is untouched here and the shader is not yet marked failed; the caller does that.
        return false;
    }
}

// Contrast recovery: the low-resolution intensity around the pixel from the
// feature map, as a bicubic B-spline made of four bilinear fetches.
bool emit_contrast_recovery(qv_shader sh, qv_tex feature_map, float strength)
{
    // The emitted code needs `ipt` and the tone_map macro in scope, so it may only follow their
    // definitions. The map's red channel must hold PQ intensity, as qv_shader_extract_features
    // writes it.
    const char *pos = nullptr, *pt = nullptr;
    // Linear sampling is essential, since each fetch blends two texels per axis. At t = 0 the
    // weights are 1/6, 2/3, 1/6 and 0; p0 then lies 0.2 texel before the base, giving 0.2 and 0.8
    // of its two texels, and the factor g = 5/6 turns these into 1/6 and 2/3.
    const char *tex = qv_shader_bind_tex(sh, feature_map, QV_TEX_ADDRESS_CLAMP,
                                         QV_TEX_SAMPLE_LINEAR, "feature_map", nullptr, &pos, &pt);
    if (!tex)
        return false;
    // Two candidates are mixed: the curve applied to the pixel itself, and the curve applied to
    // its surroundings with the pixel's detail added back unchanged. With a pixel at 0.6 around a
    // local 0.5, and a curve taking these to 0.5 and 0.45, the second is 0.45 + 0.1 = 0.55, and
    // strength 0.3 gives 0.5 + 0.3 * 0.05 = 0.515.
    qv_str_builder_printf(
        sh->body,
        "vec2 lpos  = %s;\n"
        "vec2 lpt   = %s;\n"
        "vec2 lsize = vec2(1.0) / lpt;\n"
        "vec2 fpos  = lpos * lsize - vec2(0.5);\n"
        "vec2 t     = fract(fpos);\n"
        "vec2 base  = (fpos - t + vec2(0.5)) * lpt;\n"
        "vec2 s     = vec2(1.0) - t;\n"
        "vec2 w0 = (1.0 / 6.0) * s * s * s;\n"
        "vec2 w1 = (2.0 / 3.0) - 0.5 * t * t * (vec2(2.0) - t);\n"
        "vec2 w2 = (2.0 / 3.0) - 0.5 * s * s * (vec2(2.0) - s);\n"
        "vec2 w3 = (1.0 / 6.0) * t * t * t;\n"
        "vec2 g  = w0 + w1;\n"
        "vec2 p0 = base + (w1 / g - vec2(1.0)) * lpt;\n"
        "vec2 p1 = base + (vec2(1.0) + w3 / (w2 + w3)) * lpt;\n"
        "float l00 = textureLod(%s, vec2(p0.x, p0.y), 0.0).r;\n"
        "float l01 = textureLod(%s, vec2(p0.x, p1.y), 0.0).r;\n"
        "float l10 = textureLod(%s, vec2(p1.x, p0.y), 0.0).r;\n"
        "float l11 = textureLod(%s, vec2(p1.x, p1.y), 0.0).r;\n"
        "float l0 = mix(l01, l00, g.y);\n"
        "float l1 = mix(l11, l10, g.y);\n"
        "float luma = mix(l1, l0, g.x);\n"
        "float highres = clamp(ipt.x, 0.0, 1.0);\n"
        "float lowres = clamp(luma, 0.0, 1.0);\n"
        "float detail = highres - lowres;\n"
        "float base_i = tone_map(highres);\n"
        "float sharp = tone_map(lowres) + detail;\n"
        "ipt.x = mix(base_i, sharp, %s);\n",
        pos, pt, tex, tex, tex, tex, cnst(sh, strength));
    return true;
}


// The coordinates of both LUT views: 0 to 1 across the chosen rectangle of
// the output, with pos.y = 1 at its top edge. An axis whose two coordinates
// coincide (both 0 by default) spans the whole output, which also keeps a
// degenerate rectangle from dividing by zero.
const char *view_coords(qv_shader sh, const qv_rect2df &r)
{
    // The rectangle is in fractions of the output, with y growing downwards.
    float x0 = r.x0, x1 = r.x1, y0 = r.y0, y1 = r.y1;
    if (x0 == x1) {
        x0 = 0.0f;
        x1 = 1.0f;
    }
    if (y0 == y1) {
        y0 = 0.0f;
        y1 = 1.0f;
    }
    // The attribute covers the whole output, so these are the coordinates at its corners,
    // extrapolated from the rectangle. For x from 0.5 to 1 the left edge gets -0.5 / 0.5 = -1 and
    // the right edge 1, which puts 0 exactly at the rectangle's start. The views discard whatever
    // falls outside 0 to 1.
    const qv_rect2df rc = { -x0 / (x1 - x0), y1 / (y1 - y0), (1.0f - x0) / (x1 - x0),
                            (y1 - 1.0f) / (y1 - y0) };
    return qv_shader_add_attr_vec2(sh, "tone_map_coords", &rc);
}

// PQ-encoded LMS (in `in`) to linear LMS in normalised units (in `var`).
void emit_pq_eotf(qv_str_builder *b, const char *var, const char *in)
{
    // `in` is read only by the first statement, so it may name the same variable as `var`. The
    // clamps keep negative bases away from pow, where GLSL leaves the result undefined. An encoded
    // 1.0 gives (1 - c1) / (c2 - c3) = 1, hence about 49.26 after the final scale.
    qv_str_builder_printf(b,
                          "%s = pow(max(%s, 0.0), vec3(1.0/%f));\n"
                          "%s = max(%s - vec3(%f), 0.0)\n"
                          "    / (vec3(%f) - %f * %s);\n"
                          "%s = pow(%s, vec3(1.0/%f));\n"
                          "%s *= %f;\n",
                          var, in, pq_m2, var, var, pq_c1, pq_c2, pq_c3, var, var, var, pq_m1,
                          var, pq_to_ref);
}

// The tone curve over the rectangle, blended onto the picture.
void emit_tone_view(qv_shader sh, const char *pos, const qv_tone_map_params &tone,
                    float weight)
{
    // Works on linear target RGB and calls tone_map, so it must come after the conversion back and
    // before the macro is undefined. Columns outside the source range keep the picture because
    // `viz` starts out as the pixel's own colour. The grey diagonal marks unchanged intensity, and
    // an average of 0 draws no average line. The overlay is at most 0.8 opaque, and 0.48 under the
    // curve.
    qv_str_builder_printf(
        sh->body,
        "// Visualize tone mapping\n"
        "{\n"
        "vec2 pos = %s;\n"
        "if (all(greaterThanEqual(pos, vec2(0.0))) && all(lessThanEqual(pos, vec2(1.0)))) {\n"
        "    float xmin = %s;\n"
        "    float xmax = %s;\n"
        "    float xavg = %s;\n"
        "    float ymin = %s;\n"
        "    float ymax = %s;\n"
        "    float alpha = 0.8 * %s;\n"
        "    vec3 viz = color.rgb;\n"
        "    float vv = tone_map(pos.x);\n"
        "    if (pos.x < xmin || pos.x > xmax) {\n"
        "    } else if (pos.y < ymin || pos.y > ymax) {\n"
        "        if (pos.y < xmin || pos.y > xmax)\n"
        "            viz = vec3(0.1, 0.1, 0.5);\n"
        "        else\n"
        "            viz = vec3(0.2, 0.05, 0.05);\n"
        "    } else {\n"
        "        if (abs(pos.x - pos.y) < 1e-3) {\n"
        "            viz = vec3(0.2);\n"
        "        } else if (pos.y < vv) {\n"
        "            alpha *= 0.6;\n"
        "            viz = vec3(0.05);\n"
        "            if (vv > pos.x && pos.y > pos.x)\n"
        "                viz.rg = vec2(0.5, 0.7);\n"
        "        } else if (vv < pos.x && pos.y < pos.x) {\n"
        "            viz = vec3(0.0, 0.1, 0.2);\n"
        "        }\n"
        "        if (pos.y > xmax)\n"
        "            viz = mix(viz, vec3(0.2, 0.5, 0.8), 0.5);\n"
        "        else if (pos.y < xmin)\n"
        "            viz = mix(viz, vec3(0.0), 0.3);\n"
        "        if (xavg > 0.0 && abs(pos.x - xavg) < 1e-3)\n"
        "            viz = vec3(0.5);\n"
        "    }\n"
        "    color.rgb = mix(color.rgb, viz, alpha);\n"
        "}\n"
        "}\n",
        pos, dyn(sh, "xmin", tone.input_min), dyn(sh, "xmax", tone.input_max),
        dyn(sh, "xavg", tone.input_avg), cnst(sh, tone.output_min),
        dyn(sh, "ymax", tone.output_max), dyn(sh, "viz_weight", weight));
}

// A slice through IPT at the chosen angles: where the point lies in the
// source and target gamuts, and lines of equal mapped intensity and hue.
void visualize_gamut_map(qv_shader sh, const char *pos, const char *lut,
                         const qv_gamut_map_params &gamut, const qv_color_map_params *params)
{
    // Overwrites `ipt`, so it has to run after the gamut lookup and before the conversion to RGB.
    // At theta 0 the base intensity is 0.5 and pos.y - 0.5 is added, so the vertical axis is
    // intensity itself and the horizontal one is chroma along the chosen hue. At a quarter turn
    // the plane has constant intensity, 60 % of the way up the target range.
    qv_str_builder *b = sh->body;
    qv_str_builder_printf(
        b,
        "// Visualize gamut mapping\n"
        "{\n"
        "vec2 pos = %s;\n"
        "if (all(greaterThanEqual(pos, vec2(0.0))) && all(lessThanEqual(pos, vec2(1.0)))) {\n"
        "    vec3 orig = ipt;\n"
        "    float pqmin = %s;\n"
        "    float pqmax = %s;\n"
        "    float rgbmin = %s;\n"
        "    float rgbmax = %s;\n"
        "    float hue = %s;\n"
        "    float theta = %s;\n"
        "    float mid = mix(pqmin, pqmax, 0.6);\n"
        "    vec3 base = vec3(mix(0.5, mid, sin(theta)), 0.0, 0.0);\n"
        "    vec3 dir = vec3(pos.y - 0.5, pos.x - 0.5, 0.0);\n"
        "    mat3 r1 = mat3(1.0, 0.0, 0.0,\n"
        "                   0.0, cos(hue), sin(hue),\n"
        "                   0.0, -sin(hue), cos(hue));\n"
        "    mat3 r2 = mat3(cos(theta), 0.0, sin(theta),\n"
        "                   0.0, 1.0, 0.0,\n"
        "                   -sin(theta), 0.0, cos(theta));\n"
        "    vec3 vipt = base + r1 * r2 * dir;\n"
        "    vec3 vlms = %s * vipt;\n",
        pos, cnst(sh, gamut.min_luma), cnst(sh, gamut.max_luma),
        cnst(sh, qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NORM, gamut.min_luma)),
        cnst(sh, qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NORM, gamut.max_luma)),
        dyn(sh, "hue", params->visualize_hue), dyn(sh, "theta", params->visualize_theta),
        mat3(sh, "mat", qv_ipt_ipt2lms));
    // Decodes in place: the same variable is both source and result.
    emit_pq_eotf(b, "vlms", "vlms");
    // The index formula must stay identical to the one in qv_shader_color_map_ex, or the view
    // would show other table entries than the picture uses. Points only in the source gamut are
    // darkened by 0.1, points only in the target gamut lightened by 0.1, and points in neither
    // show the picture. Lines repeat every 0.02 of mapped intensity and every 0.1 radian of mapped
    // hue.
    qv_str_builder_printf(
        b,
        "    vec3 rgbsrc = %s * vlms;\n"
        "    vec3 rgbdst = %s * vlms;\n"
        "    bool insrc = all(greaterThan(rgbsrc, vec3(rgbmin))) &&\n"
        "                 all(lessThan(rgbsrc, vec3(rgbmax)));\n"
        "    bool indst = all(greaterThan(rgbdst, vec3(rgbmin))) &&\n"
        "                 all(lessThan(rgbdst, vec3(rgbmax)));\n"
        "    vec3 vidx = vec3((vipt.x - pqmin) / (pqmax - pqmin),\n"
        "                     2.0 * length(vipt.yz),\n"
        "                     %f * atan(vipt.z, vipt.y) + 0.5);\n"
        "    bool inlut = all(greaterThanEqual(vidx, vec3(0.0))) &&\n"
        "                 all(lessThanEqual(vidx, vec3(1.0)));\n"
        "    vec3 mapped = %s(vidx).xyz;\n"
        "    float mappedhue = atan(mapped.z, mapped.y);\n"
        "    ipt = mapped;\n"
        "    if (!insrc && !indst)\n"
        "        ipt = orig;\n"
        "    else if (insrc && !indst)\n"
        "        ipt.x -= 0.1;\n"
        "    else if (!insrc && indst)\n"
        "        ipt.x += 0.1;\n"
        "    if (inlut && fract(50.0 * mapped.x) < 0.1) {\n"
        "        float k = smoothstep(0.1, 0.0, abs(sin(theta)));\n"
        "        vec3 line = vec3(mix(mapped.x, 0.3, 0.5),\n"
        "                         sqrt(length(mapped.yz)) * normalize(mapped.yz));\n"
        "        ipt = mix(ipt, line, k);\n"
        "    }\n"
        "    if (inlut && fract(10.0 * (mappedhue - hue)) < 0.1) {\n"
        "        float k = smoothstep(0.3, 0.0, abs(cos(theta)));\n"
        "        vec3 line = vec3(mapped.x - 0.05, 1.2 * mapped.yz);\n"
        "        ipt = mix(ipt, line, k);\n"
        "    }\n"
        "}\n"
        "}\n",
        mat3(sh, "mat", qv_ipt_lms2rgb(&gamut.input_gamut)),
        mat3(sh, "mat", qv_ipt_lms2rgb(&gamut.output_gamut)), 0.5 / std::numbers::pi, lut);
}

} // namespace

// Settles the parameters and the state first, then appends to the body in the order the pixel
// travels. Several locals carry over between the stages of the emitted text, among them ipt,
// i_orig, idx and the clip flags, so the blocks cannot be reordered freely.
void qv_shader_color_map_ex(qv_shader sh, const qv_color_map_params *params,
                            const qv_color_map_args *args)
{
    if (!sh || !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return;
    if (!args) {
        QV_ERR(sh->log, "Colour mapping without arguments");
        sh->failed = true;
        return;
    }
    if (!params)
        params = &qv_color_map_default_params;

    // Copies, because inference fills in fields and a measured peak may later overwrite the
    // source's luminances.
    qv_color_space src = args->src, dst = args->dst;
    qv_color_space_infer_map(&src, &dst);
    // Equal spaces need no mapping, but a prelinearized pixel still has to receive the target's
    // transfer. Otherwise it is already encoded correctly and the body stays unchanged.
    if (qv_color_space_equal(&src, &dst)) {
        if (args->prelinearized)
            qv_shader_delinearize(sh, &dst);
        return;
    }

    // Starting point only: the legacy fields, when set, replace it.
    const qv_gamut_map_function *gamut_fn =
        params->gamut_function ? params->gamut_function : &qv_gamut_map_clip;
    if (!legacy_gamut(sh, params, &gamut_fn)) {
        sh->failed = true;
        return;
    }
    int sizes[3];
    static const int default_sizes[3] = { 23, 32, 128 };
    for (int i = 0; i < 3; i++) {
        // Zero selects the default for that axis alone, while 1 and negative sizes are refused
        // because interpolation needs two points. The error line prints the sizes as the caller
        // gave them.
        sizes[i] = params->gamut_lut_size[i] ? params->gamut_lut_size[i] : default_sizes[i];
        if (sizes[i] < 2) {
            QV_ERR(sh->log, "Invalid gamut LUT size %dx%dx%d (each must be at least 2)",
                   params->gamut_lut_size[0], params->gamut_lut_size[1],
                   params->gamut_lut_size[2]);
            sh->failed = true;
            return;
        }
    }

    qv_color_map_state *state = nullptr;
    if (args->state) {
        // Done before qv_shader_obj_get, on an object that may not exist yet; on first use there
        // is nothing measured and the metadata stands.
        if (qv_color_map_state *prev = qv_color_map_state_of(*args->state)) {
            qv_peak_update((*args->state)->gpu, prev, false);
            // An average of zero means that no measurement is available. Peak and average are
            // replaced together so they describe the same picture.
            if (prev->avg_pq) {
                src.hdr.max_pq_y = prev->max_pq;
                src.hdr.avg_pq_y = prev->avg_pq;
            }
        }
        state = static_cast<qv_color_map_state *>(
            qv_shader_obj_get(sh, args->state, QV_SHADER_OBJ_COLOR_MAP,
                              sizeof(qv_color_map_state), qv_color_map_state_destroy));
        // The shader has already been marked failed by qv_shader_obj_get.
        if (!state)
            return;
    }

    qv_str_builder *b = sh->body;
    // The brace opens a GLSL scope that keeps names such as lms and ipt from clashing with other
    // stages in the same function. A successful exit below has to close it.
    qv_str_builder_const_str(b, "// qv_shader_color_map\n{\n");

    // Tone params, every luminance in PQ.
    qv_tone_map_params tone = {};
    tone.function = params->tone_function;
    tone.param = params->tone_param;
    tone.input_scaling = QV_HDR_PQ;
    tone.output_scaling = QV_HDR_PQ;
    // Zero and negative sizes both fall back to 256 entries.
    tone.lut_size = params->tone_lut_size > 0 ? (size_t) params->tone_lut_size : 256;
    nominal(&src, params->tone_metadata, &tone.input_min, &tone.input_max, &tone.input_avg);
    float dst_min = 0.0f, dst_max = 0.0f;
    // The destination is read through its HDR10 metadata whatever tone_metadata says, as that
    // choice concerns the source.
    nominal(&dst, QV_HDR_METADATA_HDR10, &dst_min, &dst_max, nullptr);
    tone.output_min = dst_min;
    // Without inverse mapping the curve never expands: a source peaking at 0.58 on a 0.75 display
    // keeps 0.58 as its output maximum.
    tone.output_max = params->tone_inverse ? dst_max : std::fmin(dst_max, tone.input_max);
    // Snaps nearly equal limits to exact equality, so that rounding in the luminance conversion
    // does not pass for a real difference in range.
    if (std::fabs(tone.output_max - tone.input_max) < 1e-6f)
        tone.output_max = tone.input_max;
    if (std::fabs(tone.output_min - tone.input_min) < 1e-6f)
        tone.output_min = tone.input_min;
    tone.hdr = src.hdr;
    // Must come after the fields above are filled, and before the parameters are tested or
    // compared with those kept in the state.
    qv_tone_map_params_infer(&tone);

    qv_gamut_map_params gamut = {};
    gamut.function = gamut_fn;
    gamut.input_gamut = src.hdr.prim;
    gamut.output_gamut = dst.hdr.prim;
    // The target's own range, since the gamut table is looked up with intensities that have
    // already been tone mapped.
    gamut.min_luma = dst_min;
    gamut.max_luma = dst_max;
    gamut.lut_size_I = sizes[0];
    gamut.lut_size_C = sizes[1];
    gamut.lut_size_h = sizes[2];
    gamut.lut_stride = 4;

    // Placed before the no-op tests so that they judge the functions really used.
    if (!state) {
        tone.function = &qv_tone_map_clip;
        gamut.function = &qv_gamut_map_clip;
    }

    const bool tone_noop = qv_tone_map_params_noop(&tone);
    const bool gamut_noop = qv_gamut_map_params_noop(&gamut);
    // The matrices below hold only for linear light, so this has to precede the first use of
    // color.rgb.
    if (!args->prelinearized)
        qv_shader_linearize(sh, &src);

    // Conversion uses the primaries the pixels are encoded in, whereas the gamut parameters above
    // use those of the HDR metadata. The two may differ, for instance with a small gamut carried
    // in a wide container.
    const qv_matrix3x3 rgb2lms = qv_ipt_rgb2lms(qv_raw_primaries_get(src.primaries));
    const qv_matrix3x3 lms2rgb = qv_ipt_lms2rgb(qv_raw_primaries_get(dst.primaries));

    // With nothing to map, the trip through PQ and IPT is skipped and one combined matrix
    // suffices, or none when the primaries agree.
    if (tone_noop && gamut_noop) {
        if (src.primaries != dst.primaries) {
            qv_shader_add_step(sh, "colorspace conversion");
            qv_matrix3x3 m = lms2rgb;
            qv_matrix3x3_mul(&m, &rgb2lms);
            qv_str_builder_printf(b, "color.rgb = %s * color.rgb;\n", mat3(sh, "mat", m));
        }
        qv_shader_delinearize(sh, &dst);
        qv_str_builder_const_str(b, "}\n");
        return;
    }

    // Shared by both views, so the attribute is added once by whichever branch needs it first.
    const char *view_pos = nullptr; // the coordinates of the LUT views, once added

    // To IPT.
    qv_str_builder_printf(b,
                          "vec3 lms = %s * color.rgb;\n"
                          "vec3 lmspq = %f * lms;\n"
                          "lmspq = pow(max(lmspq, 0.0), vec3(%f));\n"
                          "lmspq = (vec3(%f) + %f * lmspq)\n"
                          "      / (vec3(1.0) + %f * lmspq);\n"
                          "lmspq = pow(lmspq, vec3(%f));\n"
                          "vec3 ipt = %s * lmspq;\n"
                          "float i_orig = ipt.x;\n",
                          mat3(sh, "mat", rgb2lms), ref_to_pq, pq_m1, pq_c1, pq_c2, pq_c3, pq_m2,
                          mat3(sh, "mat", qv_ipt_lms2ipt));

    // Measured before any mapping, so the flags describe the source. RGB is compared in linear
    // normalised units and intensity in PQ, hence two pairs of limits. The margin of 1e-6 keeps a
    // value exactly at a limit from being flagged.
    if (params->show_clipping) {
        const float in_max_norm = qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NORM, tone.input_max);
        const float in_min_norm = qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NORM, tone.input_min);
        qv_str_builder_printf(b,
                              "bool clip_hi, clip_lo;\n"
                              "clip_hi = any(greaterThan(color.rgb, vec3(%s)));\n"
                              "clip_lo = any(lessThan(color.rgb, vec3(%s)));\n"
                              "clip_hi = clip_hi || ipt.x > %s;\n"
                              "clip_lo = clip_lo || ipt.x < %s;\n",
                              dyn(sh, "src_max", in_max_norm + 1e-6f),
                              cnst(sh, in_min_norm - 1e-6f),
                              dyn(sh, "src_max_pq", tone.input_max + 1e-6f),
                              cnst(sh, tone.input_min - 1e-6f));
    }

    // Each branch defines tone_map(x) for PQ intensities, which the rest of the block and the tone
    // view rely on. Chroma is then scaled by the smaller of the intensity ratio and its inverse:
    // going from 0.6 to 0.5 and from 0.5 to 0.6 both give about 0.833, so a change of intensity
    // never raises chroma.
    if (!tone_noop) {
        qv_shader_add_stepf(sh, "%s tone map (%.0f -> %.0f)", tone.function->name,
                            qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NITS, tone.input_max),
                            qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NITS, tone.output_max));
        const float in_range = tone.input_max - tone.input_min;
        // Without a state object there is nowhere to keep a LUT: the curve is
        // clip then, which has a closed form.
        const bool force_lut = params->force_tone_lut && state;
        if (tone.function == &qv_tone_map_clip && !force_lut) {
            qv_str_builder_printf(b, "#define tone_map(x) clamp((x), %s, %s)\n",
                                  cnst(sh, tone.input_min), dyn(sh, "input_max", tone.input_max));
        } else if (tone.function == &qv_tone_map_linear && !force_lut) {
            // A parameter of 0 means a gain of 1. With input 0 to 0.75, output 0 to 0.6 and gain
            // 1, an intensity of 0.375 becomes 0.5 and then 0.3.
            const float g = tone.param ? tone.param : 1.0f;
            const char *fn = qv_shader_new_ident(sh, "linear_pq");
            // Goes to the header because GLSL does not allow a function inside another, and the
            // body is the inside of one.
            qv_str_builder_printf(sh->header,
                                  "float %s(float x) {\n"
                                  "x = %s * x + %s;\n"
                                  "x = clamp(x, 0.0, 1.0);\n"
                                  "x = %s * x + %s;\n"
                                  "return x;\n"
                                  "}\n",
                                  fn, dyn(sh, "lin_scale", g / in_range),
                                  dyn(sh, "lin_offset", -g * tone.input_min / in_range),
                                  dyn(sh, "out_range", tone.output_max - tone.output_min),
                                  cnst(sh, tone.output_min));
            qv_str_builder_printf(b, "#define tone_map(x) (%s(x))\n", fn);
        } else {
            // A state is certain to exist here: without one the function was set to clip and
            // force_lut is false, which takes the first branch.
            qv_shader_lut_params lp = {};
            lp.object = &state->tone_lut;
            lp.var_type = QV_VAR_FLOAT;
            lp.lut_type = SH_LUT_AUTO;
            lp.method = SH_LUT_LINEAR;
            lp.width = (int) tone.lut_size;
            lp.comps = 1;
            // Refill only when the parameters differ from those of the last call. A new state is
            // zeroed, so its stored parameters describe no curve yet.
            lp.update = !qv_tone_map_params_equal(&tone, &state->tone);
            // A known average usually goes with values that move from frame to frame, so the table
            // is announced as changing.
            lp.dynamic = tone.input_avg > 0.0f;
            lp.fill = tone_map_lut_fill;
            lp.priv = &tone;
            const char *acc = qv_shader_lut(sh, &lp);
            // Stored after the comparison above; doing it earlier would make the parameters always
            // look unchanged.
            state->tone = tone;
            if (!acc) {
                QV_ERR(sh->log, "Failed generating tone-mapping LUT!");
                sh->failed = true;
                return;
            }
            // The table spans only the input range, so x is rescaled to 0 to 1 first. For an input
            // of 0.1 to 0.6, x = 0.35 gives 2 * 0.35 - 0.2 = 0.5.
            qv_str_builder_printf(b, "#define tone_map(x) (%s(%s * (x) + %s))\n", acc,
                                  dyn(sh, "lut_scale", 1.0f / in_range),
                                  dyn(sh, "lut_offset", -tone.input_min / in_range));
        }

        // Recovery applies only when the curve does not raise the peak, the strength is non-zero
        // and a feature map was supplied. Otherwise the curve is applied to the pixel directly.
        if (tone.output_max <= tone.input_max && params->contrast_recovery &&
            args->feature_map) {
            if (!emit_contrast_recovery(sh, args->feature_map, params->contrast_recovery))
                return;
        } else {
            qv_str_builder_const_str(b, "ipt.x = tone_map(ipt.x);\n");
        }
        // A black pixel keeps its (zero) chroma instead of turning into 0/0.
        qv_str_builder_const_str(
            b, "ipt.yz *= min(i_orig / max(ipt.x, 1e-6), ipt.x / max(i_orig, 1e-6));\n");
    }

    // Follows the tone curve because its table covers the target's luminance range.
    if (!gamut_noop) {
        qv_shader_add_stepf(sh, "gamut map (%s)", gamut.function->name);
        qv_shader_lut_params lp = {};
        lp.object = &state->gamut_lut;
        lp.var_type = QV_VAR_FLOAT;
        lp.lut_type = SH_LUT_TEXTURE;
        lp.method = params->gamut_lut_cubic ? SH_LUT_CUBIC : SH_LUT_LINEAR;
        lp.width = gamut.lut_size_I;
        lp.height = gamut.lut_size_C;
        lp.depth = gamut.lut_size_h;
        lp.comps = 4;
        // Same scheme as for the tone table: compare with the stored parameters first, then store
        // the new ones once the lookup has been set up.
        lp.update = !qv_gamut_map_params_equal(&gamut, &state->gamut);
        lp.fill = gamut_map_lut_fill;
        lp.priv = &gamut;
        const char *acc = qv_shader_lut(sh, &lp);
        state->gamut = gamut;
        if (!acc) {
            QV_ERR(sh->log, "Failed generating gamut-mapping LUT!");
            sh->failed = true;
            return;
        }
        const float luma_range = gamut.max_luma - gamut.min_luma;
        // Turns IPT into table coordinates: intensity over the target range, chroma doubled so
        // that 0.5 reaches the edge, and the hue angle from -pi to pi spread over 0 to 1. A chroma
        // of 0.25 at hue 0 lands at 0.5 on both axes. The table returns IPT, not these
        // coordinates.
        qv_str_builder_printf(b,
                              "vec3 idx;\n"
                              "idx.x = %s * ipt.x + %s;\n"
                              "idx.y = 2.0 * length(ipt.yz);\n"
                              "idx.z = %f * atan(ipt.z, ipt.y) + 0.5;\n"
                              "ipt = %s(idx).xyz;\n",
                              cnst(sh, 1.0f / luma_range),
                              cnst(sh, -gamut.min_luma / luma_range),
                              0.5 / std::numbers::pi, acc);
        // An index outside the grid also counts as clipping, and is added to the flags taken from
        // the source.
        if (params->show_clipping) {
            qv_str_builder_const_str(b,
                                     "clip_lo = clip_lo || any(lessThan(idx, vec3(0.0)));\n"
                                     "clip_hi = clip_hi || any(greaterThan(idx, vec3(1.0)));\n");
        }
        if (params->visualize) {
            if (!view_pos)
                view_pos = view_coords(sh, params->visualize_rect);
            if (!view_pos)
                return;
            visualize_gamut_map(sh, view_pos, acc, gamut, params);
        }
    }

    // Back to RGB.
    qv_str_builder_printf(b, "lmspq = %s * ipt;\n", mat3(sh, "mat", qv_ipt_ipt2lms));
    // Writes into the `lms` declared on the way in, so no new declaration is emitted.
    emit_pq_eotf(b, "lms", "lmspq");
    qv_str_builder_printf(b, "color.rgb = %s * lms;\n", mat3(sh, "mat", lms2rgb));

    // High clipping takes precedence over low. Saturated colours turn into their complement, so
    // pure red becomes cyan, while neutral ones have no spread between channels and become red.
    // Subtracting 1e-6 keeps the smoothstep edges apart when all channels are equal.
    if (params->show_clipping) {
        qv_str_builder_const_str(
            b, "if (clip_hi) {\n"
               "    float k = dot(color.rgb, vec3(2.0 / 3.0));\n"
               "    color.rgb = clamp(vec3(k) - color.rgb, 0.0, 1.0);\n"
               "    float cmin = min(min(color.r, color.g), color.b);\n"
               "    float cmax = max(max(color.r, color.g), color.b);\n"
               "    float delta = cmax - cmin;\n"
               "    vec3 sat = smoothstep(cmin - 1e-6, cmax, color.rgb);\n"
               "    const vec3 red = vec3(1.0, 0.0, 0.0);\n"
               "    color.rgb = mix(red, sat, smoothstep(0.0, 0.3, delta));\n"
               "} else if (clip_lo) {\n"
               "    const vec3 lo_tint = vec3(0.0, 0.3, 0.3);\n"
               "    color.rgb = mix(color.rgb, lo_tint, 0.5);\n"
               "}\n");
    }
    if (!tone_noop) {
        if (params->visualize) {
            if (!view_pos)
                view_pos = view_coords(sh, params->visualize_rect);
            if (!view_pos)
                return;
            const float c = std::cos(params->visualize_theta);
            // When a gamut slice is on screen, the tone view fades as the slice turns: the weight
            // is 1 at theta 0 and 0.5^5 = 0.03125 at 60 degrees. Without gamut mapping there is no
            // slice to make room for.
            const float weight = gamut_noop ? 1.0f : c * c * c * c * c;
            emit_tone_view(sh, view_pos, tone, weight);
        }
        // Lets another colour-mapping stage in the same shader define its own tone_map. It must
        // stay below the tone view, the macro's last user.
        qv_str_builder_const_str(b, "#undef tone_map\n");
    }

    // Both overlays above work in linear light, so the target's transfer comes last.
    qv_shader_delinearize(sh, &dst);
    qv_str_builder_const_str(b, "}\n");
}

// Shorthand without a feature map, so contrast recovery never takes effect through this entry,
// whatever the parameters say.
void qv_shader_color_map(qv_shader sh, const qv_color_map_params *params, qv_color_space src,
                         qv_color_space dst, qv_shader_obj *state, bool prelinearized)
{
    qv_color_map_args args = {};
    args.src = src;
    args.dst = dst;
    args.prelinearized = prelinearized;
    args.state = state;
    qv_shader_color_map_ex(sh, params, &args);
}

// Replaces the pixel by its PQ intensity in the red channel. There is no delinearize at the end,
// because the result is data for emit_contrast_recovery rather than a colour.
void qv_shader_extract_features(qv_shader sh, qv_color_space csp)
{
    if (!sh || !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return;
    qv_shader_add_step(sh, "feature extraction");
    qv_shader_linearize(sh, &csp);
    const qv_matrix3x3 rgb2lms = qv_ipt_rgb2lms(qv_raw_primaries_get(csp.primaries));
    // The steps mirror the path to IPT in qv_shader_color_map_ex, so the map is comparable with
    // ipt.x there. The weights add up to 1, so a pixel with equal encoded LMS values keeps that
    // value as its intensity.
    qv_str_builder_printf(sh->body,
                          "// qv_shader_extract_features\n"
                          "{\n"
                          "vec3 lms = %f * %s * color.rgb;\n"
                          "lms = pow(max(lms, 0.0), vec3(%f));\n"
                          "lms = (vec3(%f) + %f * lms)\n"
                          "    / (vec3(1.0) + %f * lms);\n"
                          "lms = pow(lms, vec3(%f));\n"
                          "float I = dot(vec3(%f, %f, %f), lms);\n"
                          "color = vec4(I, 0.0, 0.0, 1.0);\n"
                          "}\n",
                          ref_to_pq, mat3(sh, "mat", rgb2lms), pq_m1, pq_c1, pq_c2, pq_c3, pq_m2,
                          0.4, 0.4, 0.2);
}

// Missing parameters or an empty cone selection leave the pixels as they are, though the shader's
// output has by then been set to colour.
void qv_shader_cone_distort(qv_shader sh, qv_color_space csp, const qv_cone_params *params)
{
    if (!sh || !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return;
    if (!params || !params->cones)
        return;
    qv_shader_add_step(sh, "cone distortion");
    qv_str_builder_const_str(sh->body, "// qv_shader_cone_distort\n{\n");
    // Fills in unset fields first, so that linearizing, the matrix and the final encoding agree on
    // one colour space.
    qv_color_space_infer(&csp);
    qv_shader_linearize(sh, &csp);
    // Built for the pixels' own primaries, which lets one matrix act directly on linear RGB.
    const qv_matrix3x3 cone = qv_get_cone_matrix(params, qv_raw_primaries_get(csp.primaries));
    qv_str_builder_printf(sh->body, "color.rgb = %s * color.rgb;\n",
                          mat3(sh, "cone_mat", cone));
    // Encodes back into the same space the pixels came in, so the stage can sit between others
    // without changing their colour space.
    qv_shader_delinearize(sh, &csp);
    qv_str_builder_const_str(sh->body, "}\n");
}
