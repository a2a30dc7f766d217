// Sampling stages: the shared source set-up, the simple samplers (direct,
// nearest, bilinear, fast bicubic, oversampling) and debanding with grain.
#include <bit>
#include <cassert>
#include <climits>
#include <cmath>
#include <numbers>

#include "shaders/sampling_internal.h"

#include "log.h"

// Emits the GLSL that reads a source image, either a bound texture or a sampler handed to the
// shader function. Every public stage first goes through qv_sample_src_setup, which validates the
// source, settles filter mode and sizes, and returns the identifiers that the stage then pastes
// into sh->body. The simple samplers share sample_single, while bicubic, oversampling and
// debanding write their own block around the lookup. Failures found here are logged and set
// sh->failed, and the stage stops before writing its text. Rectangle samplers differ in
// coordinates and lookup syntax, so all stages take those pieces from the same small helpers.
const qv_deband_params qv_deband_default_params = { 1, 4.0f, 16.0f, 6.0f, { 0.0f, 0.0f, 0.0f } };

namespace {

// Marks the shader as failed and returns false, so that a check can log its error and leave in one
// statement.
bool fail(qv_shader sh)
{
    sh->failed = true;
    return false;
}

// An output extent: `requested` when set, else the rounded absolute region
// extent; 0 when it gives no usable size.
int output_extent(int requested, float region)
{
    // An explicit size wins over the region. Otherwise -1280.4 gives 1280 and 0.4 gives 0, which
    // the caller reports as an error.
    if (requested)
        return requested > 0 ? requested : 0;
    const float r = std::roundf(std::fabs(region));
    // The negated comparison also catches NaN. The upper limit keeps the conversion to int within
    // range.
    if (!(r >= 1.0f) || r > (float) INT_MAX / 2)
        return 0;
    return (int) r;
}

// Rectangle samplers take texel coordinates and have no levels: lookups use
// texture() without a level, and the size that turns coordinates into texels
// is 1.
bool src_is_rect(const qv_sample_src *src)
{
    // With a texture present, its own sampler type decides and src->sampler is ignored.
    return (src->tex ? src->tex->sampler_type : src->sampler) == QV_SAMPLER_RECT;
}

const char *lookup_fn(bool rect)
{
    return rect ? "texture" : "textureLod";
}

// The explicit level 0 avoids implicit derivatives, which GLSL defines only in fragment shaders,
// so the same text also works in compute shaders.
const char *lookup_lod(bool rect)
{
    return rect ? "" : ", 0.0";
}

// The taps of fast bicubic sampling into c0 and c1 (mixed by g.x), around
// `pos` with texel size `pt`.
void bicubic_taps(qv_str_builder *body, const char *tex, bool rect)
{
    // The text expects `pos` and `pt` to be declared already and declares many names of its own,
    // so the caller must put it inside a block.
    if (rect)
        qv_str_builder_const_str(body, "vec2 size = vec2(1.0);                            \n");
    else
        qv_str_builder_printf(body, "vec2 size = vec2(textureSize(%s, 0));            \n", tex);
    const char *fn = lookup_fn(rect), *lod = lookup_lod(rect);
    // Each lookup merges two neighbouring taps per axis by sampling between them. On a texel
    // centre frac is 0, so the weights are 1/6, 2/3, 1/6 and 0; the first pair sums to 5/6 and is
    // read at -1 + (2/3)/(5/6) = -0.2 texels, the second at +1. This works only with linear
    // filtering. The four weights sum to 1, which is why a single mix factor per axis is enough.
    qv_str_builder_printf(body,
                          "vec2 frac  = fract(pos * size + vec2(0.5));       \n"
                          "vec2 frac2 = frac * frac;                         \n"
                          "vec2 inv   = vec2(1.0) - frac;                    \n"
                          "vec2 inv2  = inv * inv;                           \n"
                          "vec2 w0 = 1.0/6.0 * inv2 * inv;                   \n"
                          "vec2 w1 = 2.0/3.0 - 0.5 * frac2 * (2.0 - frac);   \n"
                          "vec2 w2 = 2.0/3.0 - 0.5 * inv2  * (2.0 - inv);    \n"
                          "vec2 w3 = 1.0/6.0 * frac2 * frac;                 \n"
                          "vec4 g = vec4(w0 + w1, w2 + w3);                  \n"
                          "vec4 h = vec4(w1, w3) / g + inv.xyxy;             \n"
                          "h.xy -= vec2(2.0);                                \n"
                          "vec4 p = pos.xyxy + pt.xyxy * h;                  \n"
                          "vec4 c00 = %s(%s, p.xy%s);            \n"
                          "vec4 c01 = %s(%s, p.xw%s);            \n"
                          "vec4 c0 = mix(c01, c00, g.y);                     \n"
                          "vec4 c10 = %s(%s, p.zy%s);            \n"
                          "vec4 c11 = %s(%s, p.zw%s);            \n"
                          "vec4 c1 = mix(c11, c10, g.y);                     \n",
                          fn, tex, lod, fn, tex, lod, fn, tex, lod, fn, tex, lod);
}

uint8_t requested_mask(const qv_sample_src *src)
{
    // An explicit mask takes precedence over a component count; with neither, all four components
    // are requested. A count of 3 gives binary 111. check_src has already limited the count to 4,
    // which keeps the shift in range.
    if (src->component_mask)
        return src->component_mask;
    if (src->components)
        return (uint8_t) ((1u << src->components) - 1);
    return 0xF;
}

// The host's fields that the stages read unchecked further on.
bool check_src(qv_shader sh, const qv_sample_src *src)
{
    if (!src) {
        QV_ERR(sh->log, "Sampling stage without a source");
        return fail(sh);
    }
    // These enums come from the host as plain values, so each is checked against its first and
    // last enumerator before code further on branches on it.
    if (src->address_mode < QV_TEX_ADDRESS_CLAMP || src->address_mode > QV_TEX_ADDRESS_MIRROR ||
        src->mode < QV_TEX_SAMPLE_NEAREST || src->mode > QV_TEX_SAMPLE_LINEAR ||
        src->sampler < QV_SAMPLER_NORMAL || src->sampler > QV_SAMPLER_EXTERNAL) {
        QV_ERR(sh->log, "Sampling source with an unknown address mode (%d), sample mode (%d) "
                        "or sampler type (%d)",
               (int) src->address_mode, (int) src->mode, (int) src->sampler);
        return fail(sh);
    }
    if (src->components < 0 || src->components > 4) {
        QV_ERR(sh->log, "Sampling source with %d components (0 to 4 allowed)", src->components);
        return fail(sh);
    }
    if (src->new_w < 0 || src->new_h < 0) {
        QV_ERR(sh->log, "Sampling source with a negative output size %dx%d", src->new_w,
               src->new_h);
        return fail(sh);
    }
    // The scale is later written into the shader as a constant, and GLSL has no literal for
    // infinity or NaN.
    if (!std::isfinite(src->scale)) {
        QV_ERR(sh->log, "Sampling source with a scale that is not finite");
        return fail(sh);
    }

    // A texture brings its own size and format, so the fields describing an external sampler are
    // not examined in this branch.
    if (src->tex) {
        if (!src->tex->params.format || qv_tex_params_dimension(src->tex->params) != 2) {
            QV_ERR(sh->log, "Sampling source is not a 2-D texture");
            return fail(sh);
        }
        const qv_rect2df &rc = src->rect;
        if (!std::isfinite(rc.x0) || !std::isfinite(rc.y0) || !std::isfinite(rc.x1) ||
            !std::isfinite(rc.y1)) {
            QV_ERR(sh->log, "Sampling source with a rectangle that is not finite");
            return fail(sh);
        }
        return true;
    }

    // The size stands in for an empty region and is the divisor of the texel size, so zero cannot
    // be accepted.
    if (src->tex_w <= 0 || src->tex_h <= 0) {
        QV_ERR(sh->log, "Sampling source without a texture needs a size (got %dx%d)", src->tex_w,
               src->tex_h);
        return fail(sh);
    }
    // The format type later picks the sampler's prefix in GLSL, so it has to be a known one.
    if (src->format <= QV_FMT_UNKNOWN || src->format > QV_FMT_FLOAT) {
        QV_ERR(sh->log, "Sampling source without a texture needs a format type (got %d)",
               (int) src->format);
        return fail(sh);
    }
    if (!std::isfinite(src->region_w) || !std::isfinite(src->region_h)) {
        QV_ERR(sh->log, "Sampling source with a region that is not finite");
        return fail(sh);
    }
    return true;
}

// Starts a sampler stage; the identifiers, ratios and scale it needs.
struct sampler_setup {
    // Names to paste into GLSL text, not values. `pt` remains null unless the stage asked for it.
    const char *tex = nullptr, *pos = nullptr, *pt = nullptr;
    // Output size over source size per axis: above 1 enlarges, below 1 shrinks.
    float rx = 1.0f, ry = 1.0f, scale = 1.0f;
};

bool sampler_stage(qv_shader sh, const qv_sample_src *src, qv_sample_need need, bool want_pt,
                   sampler_setup *s)
{
    if (!sh)
        return false;
    // Samplers work at any output size, so the setup is told not to tie the shader to one.
    return qv_sample_src_setup(sh, src, need, true, &s->tex, &s->pos, want_pt ? &s->pt : nullptr,
                               &s->rx, &s->ry, nullptr, &s->scale);
}

// The text of direct, nearest and bilinear sampling, after the stage's
// comment line.
bool sample_single(qv_shader sh, const qv_sample_src *src, qv_sample_need need, const char *step,
                   const char *comment)
{
    sampler_setup s;
    if (!sampler_stage(sh, src, need, false, &s))
        return false;
    // Direct sampling passes no step name and so adds no step of its own.
    if (step)
        qv_shader_add_step(sh, step);
    const char *scale = qv_shader_add_const_float(sh, "const", s.scale);
    qv_str_builder_const_str(sh->body, comment);
    const bool rect = src_is_rect(src);
    // `color` is declared outside any block because it is the result that the rest of the shader
    // works on.
    qv_str_builder_printf(sh->body, "vec4 color = vec4(%s) * %s(%s, %s%s);   \n", scale,
                          lookup_fn(rect), s.tex, s.pos, lookup_lod(rect));
    return true;
}

// Every constant the debanding text derives from the parameters must have a
// GLSL literal.
bool deband_params_ok(qv_shader sh, const qv_deband_params *p, float scale)
{
    // These expressions repeat the ones in qv_shader_deband and must change with them. Finite
    // inputs are not enough: with a scale of 1e-38, a neutral value of 10 becomes 1e39 and
    // overflows a float.
    const float derived[] = { p->radius, p->threshold / (scale * 1000.0f),
                              p->grain / (scale * 1000.0f), p->grain_neutral[0] / scale,
                              p->grain_neutral[1] / scale, p->grain_neutral[2] / scale };
    for (float v : derived) {
        if (!std::isfinite(v)) {
            QV_ERR(sh->log, "Debanding parameters out of range (threshold %g, radius %g, "
                            "grain %g)",
                   p->threshold, p->radius, p->grain);
            return fail(sh);
        }
    }
    return true;
}

} // namespace

// Validates the source and prepares the shader to read it. Each output pointer may be null if the
// caller has no use for it. Outputs are filled along the way, so they mean something only when the
// call returns true. `resizeable` false ties the shader to the computed output size. The caller
// must pass a non-null shader.
bool qv_sample_src_setup(qv_shader sh, const qv_sample_src *src, qv_sample_need need,
                         bool resizeable, const char **out_tex, const char **out_pos,
                         const char **out_pt, float *out_ratio_x, float *out_ratio_y,
                         uint8_t *out_mask, float *out_scale)
{
    if (!check_src(sh, src))
        return false;

    float src_w, src_h;
    qv_tex_sample_mode mode = QV_TEX_SAMPLE_NEAREST;
    qv_shader_sig insig;
    uint8_t fmt_mask = 0xF;

    if (src->tex) {
        const qv_fmt fmt = src->tex->params.format;
        src_w = qv_rect_w(src->rect);
        src_h = qv_rect_h(src->rect);
        const bool can_linear = fmt->caps & QV_FMT_CAP_LINEAR;
        switch (need) {
        case QV_SAMPLE_NEED_NEAREST:
        case QV_SAMPLE_NEED_NEAREST_IF_POSSIBLE:
            mode = QV_TEX_SAMPLE_NEAREST;
            break;
        case QV_SAMPLE_NEED_LINEAR:
            // A strict need fails on a format that cannot be filtered; the "if possible" variant
            // falls back to nearest instead.
            if (!can_linear) {
                QV_ERR(sh->log, "Trying to use a shader that requires linear sampling with a "
                                "texture whose format (%s) does not support QV_FMT_CAP_LINEAR",
                       fmt->name);
                return fail(sh);
            }
            mode = QV_TEX_SAMPLE_LINEAR;
            break;
        case QV_SAMPLE_NEED_LINEAR_IF_POSSIBLE:
            mode = can_linear ? QV_TEX_SAMPLE_LINEAR : QV_TEX_SAMPLE_NEAREST;
            break;
        }
        // The stage binds the texture itself, so the shader needs no input.
        insig = QV_SHADER_SIG_NONE;
        if (fmt->num_components >= 1 && fmt->num_components <= 4)
            fmt_mask = (uint8_t) ((1u << fmt->num_components) - 1);
    } else {
        src_w = src->region_w;
        src_h = src->region_h;
        // The host has already fixed the filter of an external sampler, so a strict need can only
        // be compared with it. The cast relies on the strict needs having the same numeric values
        // as the sample modes. The "if possible" needs accept either mode.
        if ((need == QV_SAMPLE_NEED_NEAREST || need == QV_SAMPLE_NEED_LINEAR) &&
            (int) src->mode != (int) need) {
            QV_ERR(sh->log, "Trying to use a shader that requires a different filter mode than "
                            "the external sampler.");
            return fail(sh);
        }
        mode = src->mode;
        insig = QV_SHADER_SIG_SAMPLER;
    }

    // A zero extent means the full size of the source on that axis.
    if (src_w == 0.0f)
        src_w = (float) (src->tex ? src->tex->params.w : src->tex_w);
    if (src_h == 0.0f)
        src_h = (float) (src->tex ? src->tex->params.h : src->tex_h);

    // A negative extent, as in a rectangle from x = 1920 to 0, gives a positive output size, and
    // the ratio below also uses its absolute value. The sign survives in src_w, so the rectangle
    // bound later still runs backwards.
    const int out_w = output_extent(src->new_w, src_w);
    const int out_h = output_extent(src->new_h, src_h);
    if (!out_w || !out_h) {
        QV_ERR(sh->log, "Sampling region %gx%g gives no output size", src_w, src_h);
        return fail(sh);
    }

    // For example, a region 1280 wide shown at 1920 gives 1.5.
    if (out_ratio_x)
        *out_ratio_x = (float) ((double) out_w / std::fabs((double) src_w));
    if (out_ratio_y)
        *out_ratio_y = (float) ((double) out_h / std::fabs((double) src_h));
    // A scale of 0 counts as unset and becomes 1, so callers can divide by the result.
    if (out_scale)
        *out_scale = src->scale != 0.0f ? src->scale : 1.0f;
    // Components the format lacks are removed: a two-component format with all four requested
    // gives binary 0011. The result can be empty if only missing components were asked for.
    if (out_mask)
        *out_mask = fmt_mask & requested_mask(src);

    // Passing 0 for a dimension leaves it open. The call comes after the checks above, so a
    // rejected source does not alter the shader's signature.
    if (!qv_shader_require(sh, insig, resizeable ? 0 : out_w, resizeable ? 0 : out_h))
        return false;

    if (src->tex) {
        // Rebuilt from origin plus extent, because a zero extent was replaced above and src->rect
        // still holds the empty one.
        const qv_rect2df rc = { src->rect.x0, src->rect.y0, src->rect.x0 + src_w,
                                src->rect.y0 + src_h };
        const char *tex = qv_shader_bind_tex(sh, src->tex, src->address_mode, mode, "src_tex",
                                             &rc, out_pos, out_pt);
        if (!tex || sh->failed)
            return false;
        if (out_tex)
            *out_tex = tex;
        return true;
    }

    // The size of one texel in coordinate units: 1/1920 for a normal sampler 1920 wide, but 1 for
    // a rectangle sampler, whose coordinates are already texels.
    if (out_pt) {
        float pt[2] = { 1.0f, 1.0f };
        if (src->sampler != QV_SAMPLER_RECT) {
            pt[0] = 1.0f / (float) src->tex_w;
            pt[1] = 1.0f / (float) src->tex_h;
        }
        *out_pt = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("tex_pt"), pt, false });
    }

    sh->sampler_type = src->sampler;
    // GLSL names integer samplers usampler and isampler, while floating-point ones have no prefix;
    // the blank stands for that.
    switch (src->format) {
    case QV_FMT_UINT: sh->sampler_prefix = 'u'; break;
    case QV_FMT_SINT: sh->sampler_prefix = 'i'; break;
    default: sh->sampler_prefix = ' '; break;
    }

    // The shader's function takes the sampler as "src_tex" and its coordinate
    // as "tex_coord"; fresh names for them keep merged shaders apart.
    const char *tex = qv_shader_new_ident(sh, "src_tex");
    const char *pos = qv_shader_new_ident(sh, "pos");
    qv_str_builder_printf(sh->header, "#define %s src_tex  \n#define %s tex_coord\n", tex, pos);
    if (out_tex)
        *out_tex = tex;
    if (out_pos)
        *out_pos = pos;
    return true;
}

// Uses the best filter the source offers, so formats without linear filtering are still accepted.
bool qv_shader_sample_direct(qv_shader sh, const qv_sample_src *src)
{
    return sample_single(sh, src, QV_SAMPLE_NEED_LINEAR_IF_POSSIBLE, nullptr,
                         "// qv_shader_sample_direct                            \n");
}

bool qv_shader_sample_nearest(qv_shader sh, const qv_sample_src *src)
{
    return sample_single(sh, src, QV_SAMPLE_NEED_NEAREST, "nearest",
                         "// qv_shader_sample_nearest                           \n");
}

// Unlike direct sampling, this fails when the source cannot be filtered linearly.
bool qv_shader_sample_bilinear(qv_shader sh, const qv_sample_src *src)
{
    return sample_single(sh, src, QV_SAMPLE_NEED_LINEAR, "bilinear",
                         "// qv_shader_sample_bilinear                          \n");
}

bool qv_shader_sample_bicubic(qv_shader sh, const qv_sample_src *src)
{
    sampler_setup s;
    if (!sampler_stage(sh, src, QV_SAMPLE_NEED_LINEAR, true, &s))
        return false;
    qv_shader_add_step(sh, "bicubic");
    // The footprint stays at four source texels per axis whatever the ratio, so shrinking skips
    // part of the image. This is only traced, and sampling goes ahead.
    if (s.rx < 1.0f || s.ry < 1.0f) {
        QV_TRACE(sh->log, "Using fast bicubic sampling when downscaling. This will most likely "
                          "result in nasty aliasing!");
    }
    const char *scale = qv_shader_add_const_float(sh, "const", s.scale);

    // Four linear lookups whose positions and mixing weights together give
    // the sixteen taps of the cubic B-spline.
    qv_str_builder_printf(sh->body,
                          "// qv_shader_sample_bicubic                       \n"
                          "vec4 color;                                       \n"
                          "{                                                 \n"
                          "vec2 pos  = %s;                                  \n"
                          "vec2 pt   = %s;                                  \n",
                          s.pos, s.pt);
    bicubic_taps(sh->body, s.tex, src_is_rect(src));
    qv_str_builder_printf(sh->body,
                          "color = vec4(%s) * mix(c1, c0, g.x);             \n"
                          "}                                                 \n",
                          scale);
    return true;
}

// For normal samplers only; the overload taking a qv_tex_lookup also handles rectangle ones. In
// both, `pos` and `pt` must already exist in the caller's GLSL block.
void qv_sample_bicubic_taps(qv_str_builder *body, const char *tex)
{
    bicubic_taps(body, tex, false);
}

bool qv_shader_sample_oversample(qv_shader sh, const qv_sample_src *src, float threshold)
{
    sampler_setup s;
    if (!sampler_stage(sh, src, QV_SAMPLE_NEED_LINEAR, true, &s))
        return false;
    qv_shader_add_step(sh, "oversample");

    const bool rect = src_is_rect(src);
    const float ratio[2] = { s.rx, s.ry };
    const char *ratio_var = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("ratio"), ratio,
                                                                 false });
    qv_str_builder_printf(sh->body,
                          "// qv_shader_sample_oversample                \n"
                          "vec4 color;                                   \n"
                          "{                                             \n"
                          "vec2 pt = %s, pos = %s;                     \n",
                          s.pt, s.pos);
    if (rect)
        qv_str_builder_const_str(sh->body, "vec2 size = vec2(1.0);        \n");
    else
        qv_str_builder_printf(sh->body, "vec2 size = vec2(textureSize(%s, 0));        \n", s.tex);
    // Steepens the blend between two texel centres by the enlargement ratio. At ratio 4, fcoord
    // 0.3 becomes -0.3 and is clamped to 0, a pure texel, while 0.45 becomes 0.3 and still blends.
    // At ratio 1 the coefficient equals fcoord, which is plain bilinear.
    qv_str_builder_printf(sh->body,
                          "vec2 fcoord = fract(pos * size - vec2(0.5));  \n"
                          "vec2 coeff = (fcoord - vec2(0.5)) * %s;      \n"
                          "coeff = clamp(coeff + vec2(0.5), 0.0, 1.0);   \n",
                          ratio_var);

    // NaN fails the comparison and so snaps nothing.
    if (threshold > 0.0f) {
        // Capping at 0.5 keeps the two snapping ranges from overlapping. A threshold of 0.1 turns
        // a coefficient of 0.05 into 0 and 0.95 into 1; at 0.5 the result amounts to nearest
        // sampling.
        const char *thr = qv_shader_add_const_float(sh, "threshold", std::fmin(threshold, 0.5f));
        qv_str_builder_printf(sh->body,
                              "coeff = mix(coeff, vec2(0.0),             \n"
                              "    lessThan(coeff, vec2(%s)));          \n"
                              "coeff = mix(coeff, vec2(1.0),             \n"
                              "    greaterThan(coeff, vec2(1.0 - %s))); \n",
                              thr, thr);
    }

    const char *scale = qv_shader_add_const_float(sh, "const", s.scale);
    // Shifts the position so that the linear filter itself produces the wanted blend, which needs
    // just one lookup.
    qv_str_builder_printf(sh->body,
                          "pos += (coeff - fcoord) * pt;                 \n"
                          "color = vec4(%s) * %s(%s, pos%s);\n"
                          "}                                             \n",
                          scale, lookup_fn(rect), s.tex, lookup_lod(rect));
    return true;
}

// Smooths small steps by averaging randomly placed neighbours, then adds noise. It returns
// nothing, so a failure shows only in sh->failed.
void qv_shader_deband(qv_shader sh, const qv_sample_src *src, const qv_deband_params *params)
{
    if (!sh)
        return;
    const char *tex = nullptr, *pos = nullptr, *pt = nullptr;
    uint8_t mask = 0;
    float scale = 1.0f;
    // Not resizeable: the output size is fixed to that of the region or the requested one.
    if (!qv_sample_src_setup(sh, src, QV_SAMPLE_NEED_LINEAR, false, &tex, &pos, &pt, nullptr,
                             nullptr, &mask, &scale))
        return;
    const bool rect = src_is_rect(src);
    if (!params)
        params = &qv_deband_default_params;
    if (!deband_params_ok(sh, params, scale))
        return;
    qv_shader_add_step(sh, "debanding");

    qv_str_builder_printf(sh->body,
                          "vec4 color;                       \n"
                          "// qv_shader_deband               \n"
                          "{                                 \n"
                          "vec2 pos = %s, pt = %s;         \n"
                          "color = %s(%s, pos%s);\n",
                          pos, pt, lookup_fn(rect), tex, lookup_lod(rect));

    const char *scale_c = qv_shader_add_const_float(sh, "const", scale);
    // Alpha is never debanded or given grain; it is only scaled. If no colour component remains,
    // the block is closed after the plain lookup.
    mask &= ~0x8u;
    if (!mask) {
        qv_str_builder_printf(sh->body, "color *= %s; \n}             \n", scale_c);
        return;
    }

    // Indexed by the mask bits x = 1, y = 2, z = 4, so mask 5 selects "xz", whose two components
    // make T a vec2.
    static const char *const swizzles[8] = { "", "x", "y", "xy", "z", "xz", "yz", "xyz" };
    static const char *const types[4] = { "", "float", "vec2", "vec3" };
    const char *swizzle = swizzles[mask];
    const int num_comps = std::popcount(mask);
    assert(num_comps <= 3);

    // Both macros depend on this call's mask, so they are undefined at the end; a second debanding
    // in the same shader text may need other definitions.
    qv_str_builder_printf(sh->body,
                          "#define GET(X, Y)                                   \\\n"
                          "    (%s(%s, pos + pt * vec2(X, Y)%s).%s)  \n"
                          "#define T %s                                          \n",
                          lookup_fn(rect), tex, lookup_lod(rect), swizzle, types[num_comps]);

    const char *prng = qv_shader_prng(sh, true, nullptr);
    qv_str_builder_printf(sh->body,
                          "T avg, diff, bound;   \n"
                          "T res = color.%s;     \n"
                          "vec2 d;               \n",
                          swizzle);

    if (params->iterations > 0) {
        const char *radius = qv_shader_add_const_float(sh, "radius", params->radius);
        const char *threshold =
            qv_shader_add_const_float(sh, "threshold", params->threshold / (scale * 1000.0f));
        // Each round starts from the previous result but averages the original source at four
        // mirrored points. A component takes the average only if it differs by no more than the
        // bound; larger differences are kept as real detail. Round 2 reaches twice as far with
        // half the bound, so distant texels must match more closely.
        for (int i = 1; i <= params->iterations; i++) {
            // A random angle and a random distance up to i * radius texels.
            qv_str_builder_printf(sh->body,
                                  "d = %s.xy * vec2(%d.0 * %s, %f);    \n"
                                  "d = d.x * vec2(cos(d.y), sin(d.y));   \n"
                                  "avg = T(0.0);                         \n"
                                  "avg += GET(+d.x, +d.y);               \n"
                                  "avg += GET(-d.x, +d.y);               \n"
                                  "avg += GET(-d.x, -d.y);               \n"
                                  "avg += GET(+d.x, -d.y);               \n"
                                  "avg *= 0.25;                          \n"
                                  "diff = abs(res - avg);                \n"
                                  "bound = T(%s / %d.0);                \n",
                                  prng, i, radius, 2.0 * std::numbers::pi, threshold, i);
            // GLSL defines greaterThan() for vectors only, so a single component needs the plain
            // operator.
            if (num_comps > 1)
                qv_str_builder_const_str(sh->body,
                                         "res = mix(avg, res, greaterThan(diff, bound)); \n");
            else
                qv_str_builder_const_str(sh->body, "res = mix(avg, res, diff > bound); \n");
        }
    }

    if (params->grain > 0.0f) {
        // `bound` is reused here to hold the neutral colour. The loop writes a space before the
        // first value and a comma before the others.
        qv_str_builder_const_str(sh->body, "bound = T(\n");
        for (int j = 0; j < num_comps; j++) {
            const char *neutral =
                qv_shader_add_const_float(sh, "const", params->grain_neutral[j] / scale);
            qv_str_builder_printf(sh->body, "%c%s", j ? ',' : ' ', neutral);
        }
        const char *grain =
            qv_shader_add_const_float(sh, "grain", params->grain / (scale * 1000.0f));
        // Noise is limited by the distance to neutral. With a limit of 0.006 and a neutral of 0, a
        // value of 0.001 gets a strength of 0.001 and moves by at most half of that, so it cannot
        // cross neutral, and pure black remains black.
        qv_str_builder_printf(sh->body,
                              ");                                        \n"
                              "T strength = min(abs(res - bound), %s);  \n"
                              "res += strength * (T(%s) - T(0.5));      \n",
                              grain, prng);
    }

    // Scaling comes last and covers all four components, since the steps above work on unscaled
    // values.
    qv_str_builder_printf(sh->body,
                          "color.%s = res;   \n"
                          "color *= %s;     \n"
                          "#undef T          \n"
                          "#undef GET        \n"
                          "}                 \n",
                          swizzle, scale_c);
}

qv_tex_lookup qv_tex_lookup_of(qv_sampler_type type)
{
    const bool rect = type == QV_SAMPLER_RECT;
    // The last entry is the integer level used by textureSize(), in contrast to the float level of
    // textureLod(). Rectangle samplers take neither.
    return qv_tex_lookup{ rect, lookup_fn(rect), lookup_lod(rect), rect ? "" : ", 0" };
}

qv_tex_lookup qv_tex_lookup_of(qv_tex tex)
{
    // Without a texture, the syntax of a normal sampler is returned.
    return qv_tex_lookup_of(tex ? tex->sampler_type : QV_SAMPLER_NORMAL);
}

qv_tex_lookup qv_tex_lookup_of(const qv_sample_src *src)
{
    return qv_tex_lookup_of(src_is_rect(src) ? QV_SAMPLER_RECT : QV_SAMPLER_NORMAL);
}

void qv_sample_bicubic_taps(qv_str_builder *body, const char *tex, const qv_tex_lookup &lookup)
{
    bicubic_taps(body, tex, lookup.rect);
}
