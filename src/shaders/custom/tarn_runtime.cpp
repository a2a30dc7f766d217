// The runtime of parsed user shaders: evaluates the passes' expressions, binds
// their textures behind the dialect's macros and dispatches them per stage.
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>

#include <vorerovez/shaders/colorspace.h>

#include "dispatch.h"
#include "gpu.h"
#include "shaders/custom/tarn.h"
#include "shaders/sampling_internal.h"

namespace {

// Runs the passes of one parsed hook for one stage of a frame. A run starts with the stage's input
// as the current hooked texture and goes through the passes in order. Each matching pass evaluates
// its condition, gets its textures, parameters and helper functions as macros ahead of its own
// code, and renders into a texture from the caller's callback. Outputs go into the hook's list of
// saved textures, where later passes and later stages find them by name until the per-frame reset.
// An output saved under the stage's own name also becomes the new hooked texture and the run's
// result.
struct stage_entry {
    uint32_t bit;
    const char *name;
};

constexpr stage_entry stage_table[] = {
    { QV_HOOK_RGB, "RGB" },
    { QV_HOOK_LUMA, "LUMA" },
    { QV_HOOK_CHROMA, "CHROMA" },
    { QV_HOOK_ALPHA, "ALPHA" },
    { QV_HOOK_XYZ, "XYZ" },
    { QV_HOOK_CHROMA_SCALED, "CHROMA_SCALED" },
    { QV_HOOK_ALPHA_SCALED, "ALPHA_SCALED" },
    { QV_HOOK_NATIVE, "NATIVE" },
    { QV_HOOK_MAINPRESUB, "MAINPRESUB" },
    { QV_HOOK_LINEAR, "LINEAR" },
    { QV_HOOK_SIGMOID, "SIGMOID" },
    { QV_HOOK_PREKERNEL, "PREKERNEL" },
    { QV_HOOK_POSTKERNEL, "POSTKERNEL" },
    { QV_HOOK_SCALED, "SCALED" },
    { QV_HOOK_PREOUTPUT, "PREOUTPUT" },
    { QV_HOOK_OUTPUT, "OUTPUT" },
};

// NULL for anything but a single known stage bit.
const char *stage_name(uint32_t bit)
{
    // The whole mask is compared, so a combination such as RGB and LUMA together matches no row
    // and gives null, which the run rejects.
    for (const stage_entry &s : stage_table) {
        if (s.bit == bit)
            return s.name;
    }
    return nullptr;
}

// Length for printf's "%.*s", which takes an int. Slices need not be terminated, so the precision
// is what stops the read. A length above INT_MAX is clamped, as a negative precision counts as
// none and printf would then read on to a null byte.
int len_arg(qv_str s)
{
    return s.len > (size_t) INT_MAX ? INT_MAX : (int) s.len;
}

// Returns a pointer into the array itself. It is good only until the next append, which may move
// the elements, so a caller that goes on to save textures has to copy the entry first.
qv_tarn_saved_tex *find_saved(qv_tarn_hook_priv *p, qv_str name)
{
    for (qv_tarn_saved_tex &t : p->pass_textures) {
        if (qv_str_equals(t.name, name))
            return &t;
    }
    return nullptr;
}

const qv_tarn_saved_tex *find_saved(const qv_tarn_hook_priv *p, qv_str name)
{
    // The other overload only reads the array, so casting const away here modifies nothing.
    return find_saved(const_cast<qv_tarn_hook_priv *>(p), name);
}

const qv_shader_desc *find_desc(const qv_tarn_hook_priv *p, qv_str name)
{
    for (const qv_shader_desc &sd : p->descriptors) {
        if (qv_str_equals0(name, sd.desc.name))
            return &sd;
    }
    return nullptr;
}

const qv_hook_param *find_param(const qv_tarn_hook_priv *p, qv_str name)
{
    for (const qv_hook_param &par : p->hook_params) {
        if (qv_str_equals0(name, par.name))
            return &par;
    }
    return nullptr;
}

// Reads the union member that matches the declared type and converts it to float, the one type
// expressions work in. The data is read at each evaluation, so a changed parameter takes effect in
// the next expression that names it.
float param_value(const qv_hook_param &par)
{
    switch (par.type) {
    case QV_VAR_SINT: return (float) par.data->i;
    case QV_VAR_UINT: return (float) par.data->u;
    default: return par.data->f;
    }
}

// The width (or height) a size item names; false when there is no such
// texture.
bool texture_size(const qv_tarn_eval_ctx *ctx, qv_str name, bool width, float *out)
{
    const qv_hook_run_params *params = ctx->params;
    // The special names are tested before the saved textures and so hide them: OUTPUT in an
    // expression is the size of the destination rectangle, even when a texture was saved for the
    // stage of that name. HOOKED gives the full texture size, not that of its rectangle, and
    // follows replacements made by earlier passes.
    if (qv_str_equals0(name, "HOOKED")) {
        const qv_tex tex = ctx->hooked->tex;
        *out = (float) (width ? tex->params.w : tex->params.h);
        return true;
    }
    if (qv_str_equals0(name, "OUTPUT")) {
        // A flipped rectangle has a negative width or height; an expression gets the magnitude.
        const qv_rect2d &r = params->dst_rect;
        *out = std::fabs((float) (width ? qv_rect_w(r) : qv_rect_h(r)));
        return true;
    }
    if (qv_str_equals0(name, "NATIVE_CROPPED")) {
        const qv_rect2df &r = params->src_rect;
        *out = std::fabs(width ? qv_rect_w(r) : qv_rect_h(r));
        return true;
    }
    if (qv_str_equals0(name, "MAIN"))
        name = qv_str0("MAINPRESUB");
    const qv_tarn_saved_tex *t = find_saved(ctx->priv, name);
    if (!t)
        return false;
    *out = (float) (width ? t->tex->params.w : t->tex->params.h);
    return true;
}

// The current texture standing for HOOKED and what the run has produced.
struct run_state {
    qv_tarn_hook_priv *p;
    const qv_hook_run_params *params;
    const char *stage;
    // Begins as the stage's input and is overwritten when a pass saves under the stage's name.
    // Expressions read HOOKED from here, while bindings look the stage name up among the saved
    // textures.
    qv_tarn_saved_tex hooked;
    // Stays zero-filled until a pass replaces the hooked texture; with several such passes the
    // last one counts.
    qv_hook_result result;
};

// The source crop's origin in the units of a rect spanning r0..r1 for the
// crop's s0..s1; 0 for an empty crop, which has no scale.
float align_shift(float r0, float r1, float s0, float s1)
{
    const float sw = s1 - s0;
    if (sw == 0.0f)
        return 0.0f;
    // For example, a plane rectangle 0..960 that stands for the crop 10..1930 has a scale of 960 /
    // 1920 = 0.5, so the crop's origin lies at 0.5 * 10 = 5 in the plane's units.
    return (r1 - r0) / sw * s0;
}

// Binds one saved texture and writes the macros through which user code reaches it, each prefixed
// with the texture's name. False means the bind itself failed, which fails the run; a name that
// isn't found is dealt with by the caller.
bool bind_saved(run_state &rs, qv_shader sh, const qv_tarn_pass &pass, qv_str name,
                const qv_tarn_saved_tex &saved, bool hooked_alias, bool main_alias)
{
    const qv_hook_run_params *params = rs.params;
    const qv_tex tex = saved.tex;
    qv_rect2df rect = { 0.0f, 0.0f, (float) tex->params.w, (float) tex->params.h };
    // Only the stage's own texture is shifted, by the distance between its rectangle's origin and
    // where the crop's origin falls in its units. A rectangle 5.25..965.25 for the crop 10..1930
    // has its crop origin at 5, so the sampled area moves by 0.25 texels.
    if (pass.align_offset && qv_str_equals0(name, rs.stage)) {
        const qv_rect2df &r = saved.rect, &s = params->src_rect;
        const float ox = r.x0 - align_shift(r.x0, r.x1, s.x0, s.x1);
        const float oy = r.y0 - align_shift(r.y0, r.y1, s.y0, s.y1);
        QV_TRACE(rs.p->log, "Aligning plane with ref: %f %f", ox, oy);
        qv_rect2df_offset(&rect, ox, oy);
    }

    // User code works in normalised coordinates. A rectangle sampler is
    // bound over the normalised rectangle, gets the normalised texel size,
    // and its lookups scale the coordinates to texels.
    const bool rect_sampler = qv_tex_lookup_of(tex).rect;
    if (rect_sampler) {
        const float w = (float) tex->params.w, h = (float) tex->params.h;
        // A 1920 texel wide texture shifted by 4.8 goes from 4.8..1924.8 to 0.0025..1.0025. The
        // _tex and _gather macros multiply by the texture size again, so user code is the same for
        // both kinds of sampler.
        rect = { rect.x0 / w, rect.y0 / h, rect.x1 / w, rect.y1 / h };
    }
    const char *pos = nullptr, *pt = nullptr;
    const char *id = qv_shader_bind_tex(sh, tex, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_LINEAR,
                                        "hook_tex", &rect, &pos, rect_sampler ? nullptr : &pt);
    if (!id)
        return false;
    if (rect_sampler) {
        const float npt[2] = { 1.0f / (float) tex->params.w, 1.0f / (float) tex->params.h };
        pt = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("tex_pt"), npt, false });
    }

    // Normalising changes the representation it is given and returns the matching factor. It works
    // on a copy here, so the saved entry keeps its encoding and a later bind of the same texture
    // derives the same factor.
    qv_color_repr repr = saved.repr;
    const char *mul = qv_shader_add_const_float(sh, "const", qv_color_repr_normalize(&repr));
    const float off_data[2] = { saved.rect.x0, saved.rect.y0 };
    const char *off = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("offset"), off_data, false });

    qv_str_builder *h = sh->header;
    const int n = len_arg(name);
    const char *nb = reinterpret_cast<const char *>(name.buf);
    qv_str_builder_printf(h, "#define %.*s_raw %s \n", n, nb, id);
    qv_str_builder_printf(h, "#define %.*s_pos %s \n", n, nb, pos);
    qv_str_builder_printf(h, "#define %.*s_map %s_map \n", n, nb, pos);
    if (rect_sampler)
        qv_str_builder_printf(h, "#define %.*s_size vec2(textureSize(%s)) \n", n, nb, id);
    else
        qv_str_builder_printf(h, "#define %.*s_size vec2(textureSize(%s, 0)) \n", n, nb, id);
    qv_str_builder_printf(h, "#define %.*s_pt %s \n", n, nb, pt);
    qv_str_builder_printf(h, "#define %.*s_off %s \n", n, nb, off);
    qv_str_builder_printf(h, "#define %.*s_mul %s \n", n, nb, mul);
    qv_str_builder_printf(h, "#define %.*s_rot mat2(1.0, 0.0, 0.0, 1.0) \n", n, nb);
    if (rect_sampler) {
        qv_str_builder_printf(h, "#define %.*s_tex(pos) (%s * vec4(texture(%s, (pos) * "
                                 "vec2(textureSize(%s))))) \n",
                              n, nb, mul, id, id);
    } else {
        qv_str_builder_printf(h, "#define %.*s_tex(pos) (%s * vec4(textureLod(%s, pos, 0.0))) \n",
                              n, nb, mul, id);
    }
    // Offsets count in texels: the offset times the texel size is added to the position, and the
    // lookup goes through the _tex macro, so scaling and sampler differences are handled there
    // alone.
    qv_str_builder_printf(h, "#define %.*s_texOff(off) (%.*s_tex(%s + %s * vec2(off))) \n", n,
                          nb, n, nb, pos, pt);
    // The _gather macro exists only for formats that can be gathered. The aliases below leave it
    // out in the same case, so an #ifdef on either name gives user code the right answer.
    const bool gather = tex->params.format->gatherable;
    if (gather && rect_sampler) {
        qv_str_builder_printf(h, "#define %.*s_gather(pos, c) (%s * vec4(textureGather(%s, "
                                 "(pos) * vec2(textureSize(%s)), c))) \n",
                              n, nb, mul, id, id);
    } else if (gather) {
        qv_str_builder_printf(h,
                              "#define %.*s_gather(pos, c) (%s * vec4(textureGather(%s, pos, c))) \n",
                              n, nb, mul, id);
    }

    // Any new per-texture macro has to be listed here too, or it can't be reached through the
    // HOOKED_ and MAIN_ prefixes.
    static const char *const suffixes[] = { "raw", "pos",  "size", "rot", "off",   "pt",
                                            "map", "mul",  "tex",  "texOff", "gather" };
    for (const char *suf : suffixes) {
        const bool is_gather = strcmp(suf, "gather") == 0;
        if (is_gather && !gather)
            continue;
        if (hooked_alias)
            qv_str_builder_printf(h, "#define HOOKED_%s %.*s_%s \n", suf, n, nb, suf);
    }
    for (const char *suf : suffixes) {
        const bool is_gather = strcmp(suf, "gather") == 0;
        if (is_gather && !gather)
            continue;
        // MAIN_ macros expand to MAINPRESUB_ ones, so main_alias may only be set when that is the
        // name being bound.
        if (main_alias)
            qv_str_builder_printf(h, "#define MAIN_%s MAINPRESUB_%s \n", suf, suf);
    }
    return true;
}

// A skip drops this pass and lets the run go on; a fail ends the whole run.
enum class bind_result { ok, skip, fail };

// Resolves the pass's bind names in order. The hook's own descriptors come first, so one of them
// hides a saved texture of the same name; they also get fewer macros and no HOOKED_ or MAIN_
// aliases. The first empty slot ends the list.
bind_result bind_all(run_state &rs, qv_shader sh, const qv_tarn_pass &pass)
{
    for (const qv_str &bind : pass.bind_names) {
        if (!bind.len)
            break;
        qv_str name = bind;
        bool hooked_alias = false;
        // HOOKED becomes the stage name before the MAIN test. On the MAINPRESUB stage, binding
        // HOOKED therefore defines the MAIN_ aliases as well.
        if (qv_str_equals0(name, "HOOKED")) {
            name = qv_str0(rs.stage);
            hooked_alias = true;
        }
        if (qv_str_equals0(name, "MAIN"))
            name = qv_str0("MAINPRESUB");
        const bool main_alias = qv_str_equals0(name, "MAINPRESUB");
        const int n = len_arg(name);
        const char *nb = reinterpret_cast<const char *>(name.buf);

        if (const qv_shader_desc *sd = find_desc(rs.p, name)) {
            const char *id = qv_shader_add_desc(sh, *sd);
            qv_str_builder_printf(sh->header, "#define %.*s %s \n", n, nb, id);
            if (sd->desc.type == QV_DESC_SAMPLED_TEXTURE) {
                qv_str_builder_printf(sh->header,
                                      "#define %.*s_tex(pos) (textureLod(%s, pos, 0.0)) \n", n,
                                      nb, id);
            }
            continue;
        }

        // HOOKED takes this route too. It is found only if the run saved the stage's input, as
        // save_stages asks, or an earlier pass saved under the stage's name; otherwise the pass is
        // skipped.
        const qv_tarn_saved_tex *saved = find_saved(rs.p, name);
        if (!saved) {
            QV_TRACE(rs.p->log, "Skipping hook due to no texture named '%.*s'.", n, nb);
            return bind_result::skip;
        }
        // Copied: a later save may move the array.
        const qv_tarn_saved_tex copy = *saved;
        if (!bind_saved(rs, sh, pass, name, copy, hooked_alias, main_alias))
            return bind_result::fail;
    }
    return bind_result::ok;
}

void add_params(run_state &rs, qv_shader sh)
{
    for (const qv_hook_param &par : rs.p->hook_params) {
        qv_var var = par.type == QV_VAR_SINT   ? qv_var_int(par.name)
                     : par.type == QV_VAR_UINT ? qv_var_uint(par.name)
                                               : qv_var_float(par.name);
        const char *id = nullptr;
        // Each mode ends in a macro with the parameter's own name, so user code needn't know how
        // the value reaches the shader. Variables and constants map that name to the identifier
        // the shader gave them, while a define holds the integer itself and so bypasses the last
        // step.
        switch (par.mode) {
        case QV_HOOK_PARAM_VARIABLE:
        case QV_HOOK_PARAM_DYNAMIC:
            id = qv_shader_add_var(sh, qv_shader_var{ var, par.data,
                                                      par.mode == QV_HOOK_PARAM_DYNAMIC });
            break;
        case QV_HOOK_PARAM_CONSTANT:
            id = qv_shader_add_const(sh, qv_shader_const{ par.type, par.name, par.data, true });
            break;
        case QV_HOOK_PARAM_DEFINE:
            qv_str_builder_printf(sh->header, "#define %s %d \n", par.name, par.data->i);
            continue;
        }
        if (id)
            qv_str_builder_printf(sh->header, "#define %s %s \n", par.name, id);
    }
}

// Merges the linearisation function (or its inverse) for the source colour
// space under a prefix of its own.
bool add_trc(run_state &rs, qv_shader sh, int step, bool inverse)
{
    qv_tarn_hook_priv *p = rs.p;
    qv_shader_params sp = {};
    // Each helper gets an id derived from the pass shader's, with a different step for each
    // direction, so that the merged functions don't share identifiers. The cast wraps: id 255 with
    // step 1 gives 0.
    sp.id = (uint8_t) (sh->info->params.id + step);
    sp.gpu = p->gpu;
    // Both directions are built in the same helper, so each has to be merged into the pass before
    // the next call resets it.
    qv_shader_reset(p->trc_helper, &sp);
    // The stage's original colour space is preferred when the caller gives one; otherwise the
    // current colour is used.
    const qv_color_space *csp = rs.params->orig_color ? rs.params->orig_color
                                                      : &rs.params->color;
    if (inverse)
        qv_shader_delinearize(p->trc_helper, csp);
    else
        qv_shader_linearize(p->trc_helper, csp);
    // A linear transfer leaves the helper empty; it still needs a signature.
    qv_shader_require(p->trc_helper, QV_SHADER_SIG_COLOR, 0, 0);
    const char *fn = qv_shader_merge_sub(sh, p->trc_helper);
    if (!fn) {
        QV_ERR(p->log, "Failed merging the %s function into the hook pass",
               inverse ? "delinearize" : "linearize");
        return false;
    }
    qv_str_builder_printf(sh->header, "#define %s %s \n", inverse ? "delinearize" : "linearize",
                          fn);
    return true;
}

// The size an expression gives, rounded; false for one that no texture can
// have.
bool output_size(run_state &rs, const qv_tarn_eval_ctx &ctx, const qv_tarn_pass &pass, int *w,
                 int *h)
{
    float fw, fh;
    if (!qv_tarn_eval_expr(&ctx, &pass.width_expr, &fw) ||
        !qv_tarn_eval_expr(&ctx, &pass.height_expr, &fh))
        return false;
    // Halves round away from zero: HOOKED.w 2 / on a texture 1921 wide gives 960.5 and so 961.
    fw = roundf(fw);
    fh = roundf(fh);
    const float limit = (float) rs.p->gpu->limits.max_tex_2d_dim;
    // Written as a negated range test so that NaN, for which every comparison is false, is
    // rejected as well. The casts below rely on this, since converting NaN or an out-of-range
    // float to int is undefined.
    if (!(fw >= 1.0f && fw <= limit && fh >= 1.0f && fh <= limit)) {
        QV_ERR(rs.p->log, "Hook pass output size %gx%g is out of range (1 to %g)!", fw, fh, limit);
        return false;
    }
    *w = (int) fw;
    *h = (int) fh;
    return true;
}

// Rounds up so that the last, partly filled block is dispatched too: 1080 rows in blocks of 32
// give 1111 / 32 = 34 groups, which cover 1088 rows. It expects b to be positive.
int ceil_div(int a, int b)
{
    return (a + b - 1) / b;
}

// Adds the call of the user's hook() and submits the shader. A fragment pass returns its colour
// from hook(), while a compute pass returns nothing and writes to out_image itself, so its target
// must be storable. The shader's address is passed on, as the dispatcher takes it over.
bool dispatch_pass(run_state &rs, qv_shader *shp, const qv_tarn_pass &pass, qv_tex out, int w,
                   int h)
{
    qv_shader sh = *shp;
    if (!pass.compute) {
        if (sh->type == SH_UNDECIDED)
            sh->type = SH_FRAGMENT;
        qv_str_builder_const_str(sh->body, "vec4 color = hook(); \n");
        qv_dispatch_params dp = {};
        dp.shader = shp;
        dp.target = out;
        return qv_dispatch_finish(rs.params->dispatch, &dp);
    }

    if (!qv_shader_try_compute(sh, pass.threads_w, pass.threads_h, false, 0) ||
        !out->params.storable) {
        QV_ERR(rs.p->log, "Failed dispatching COMPUTE shader");
        return false;
    }
    qv_shader_desc sd = {};
    sd.desc.name = "out_image";
    sd.desc.type = QV_DESC_STORAGE_IMAGE;
    sd.desc.access = QV_DESC_ACCESS_WRITEONLY;
    sd.binding.object = out;
    const char *id = qv_shader_add_desc(sh, sd);
    // Goes into the prelude because the header already holds the user's code by now, and a macro
    // doesn't apply to text before its definition.
    qv_str_builder_printf(sh->prelude, "#define out_image %s \n", id);
    sh->output = QV_SHADER_SIG_NONE;
    qv_str_builder_const_str(sh->body, "hook(); \n");
    qv_dispatch_compute_params cp = {};
    cp.shader = shp;
    cp.dispatch_size[0] = ceil_div(w, pass.block_w);
    cp.dispatch_size[1] = ceil_div(h, pass.block_h);
    cp.dispatch_size[2] = 1;
    cp.width = w;
    cp.height = h;
    return qv_dispatch_compute(rs.params->dispatch, &cp);
}

// Runs one pass; false fails the whole run. A pass skipped by its condition
// or a missing texture returns true.
bool run_pass(run_state &rs, int index, const qv_tarn_pass &pass)
{
    qv_tarn_hook_priv *p = rs.p;
    const qv_hook_run_params *params = rs.params;
    QV_TRACE(p->log, "Executing hook pass %d on stage '%s': %.*s", index, rs.stage,
             len_arg(pass.description), reinterpret_cast<const char *>(pass.description.buf));

    // Points at rs.hooked rather than copying it, so the size expressions evaluated further down
    // see the same texture as the condition.
    const qv_tarn_eval_ctx ctx = { p, params, &rs.hooked };
    float when;
    if (!qv_tarn_eval_expr(&ctx, &pass.when_expr, &when))
        return false;
    // The condition is evaluated before a shader is begun, so a pass that is switched off has
    // nothing to abort and advances neither the frame counter nor the generator.
    if (when == 0.0f) {
        QV_TRACE(p->log, "Skipping hook due to condition");
        return true;
    }

    qv_shader sh = qv_dispatch_begin(params->dispatch);
    if (!sh) {
        QV_ERR(p->log, "Failed beginning a hook pass shader");
        return false;
    }
    bool ok = false;
    do {
        const bind_result br = bind_all(rs, sh, pass);
        if (br == bind_result::skip) {
            qv_dispatch_abort(params->dispatch, &sh);
            return true;
        }
        if (br == bind_result::fail)
            break;

        qv_str_builder *hdr = sh->header;
        // Counted only once the bindings have succeeded, so skipped passes leave no gaps. The
        // first executed pass reads 1, and the count goes on across passes and frames.
        p->frame_count++;
        qv_str_builder_printf(hdr, "#define frame %s \n",
                              qv_shader_add_var_int(sh, "frame", p->frame_count, true));
        qv_str_builder_printf(hdr, "#define random %s \n",
                              qv_shader_add_var_float(sh, "random",
                                                      qv_tarn_prng_step(p->prng_state), true));
        const qv_rect2df &src = params->src_rect;
        const qv_rect2d &dst = params->dst_rect;
        const float input_size[2] = { qv_rect_w(src), qv_rect_h(src) };
        const float target_size[2] = { (float) qv_rect_w(dst), (float) qv_rect_h(dst) };
        const float tex_offset[2] = { src.x0, src.y0 };
        qv_str_builder_printf(hdr, "#define input_size %s \n",
                              qv_shader_add_var(sh, { qv_var_vec2("input_size"), input_size,
                                                      false }));
        qv_str_builder_printf(hdr, "#define target_size %s \n",
                              qv_shader_add_var(sh, { qv_var_vec2("target_size"), target_size,
                                                      false }));
        qv_str_builder_printf(hdr, "#define tex_offset %s \n",
                              qv_shader_add_var(sh, { qv_var_vec2("tex_offset"), tex_offset,
                                                      false }));

        add_params(rs, sh);
        // Steps 1 and 2 keep the two helper ids apart from each other and from the pass's own id.
        if (!add_trc(rs, sh, 1, false) || !add_trc(rs, sh, 2, true))
            break;

        // The user's code has to follow all the macros above in the header, since it uses them by
        // name.
        qv_str_builder_str(hdr, pass.code);
        qv_shader_add_stepf(sh, "%.*s", len_arg(pass.description),
                            reinterpret_cast<const char *>(pass.description.buf));

        int w, h;
        // The size is settled before a texture is requested, so the callback is never asked for an
        // empty or oversized one.
        if (!output_size(rs, ctx, pass, &w, &h))
            break;
        if (!qv_shader_require(sh, QV_SHADER_SIG_NONE, w, h))
            break;

        qv_tex out = params->get_tex(params->priv, w, h);
        if (!out) {
            QV_ERR(p->log, "Failed dispatching hook: `get_tex` callback failed?");
            break;
        }
        if (!dispatch_pass(rs, &sh, pass, out, w, h))
            break;

        // The output covers the hooked region scaled to its own size.
        const qv_rect2df &r = params->rect;
        // The scale is measured from the stage's input texture, not from a replacement made by an
        // earlier pass. An output 1940 wide for a 970 wide input gives 2, so a rectangle
        // 5.25..965.25 becomes 10.5..1930.5 before the pass's offset.
        const float sx = (float) w / (float) params->tex->params.w;
        const float sy = (float) h / (float) params->tex->params.h;
        qv_rect2df rect;
        rect.x0 = sx * r.x0 + pass.offset[0];
        rect.y0 = sy * r.y0 + pass.offset[1];
        rect.x1 = rect.x0 + sx * (r.x1 - r.x0);
        rect.y1 = rect.y0 + sy * (r.y1 - r.y0);
        if (pass.align_offset) {
            const qv_rect2df &s = params->src_rect;
            // Swaps the scaled origin for the crop's origin and keeps the pass's own offset. With
            // a scale of 2, a rectangle starting at 5.25 and the crop 10..1930, the shift is 10 -
            // 10.5 = -0.5, which turns 10.5..1930.5 into 10..1930.
            qv_rect2df_offset(&rect, align_shift(rect.x0, rect.x1, s.x0, s.x1) - sx * r.x0,
                              align_shift(rect.y0, rect.y1, s.y0, s.y1) - sy * r.y0);
        }

        qv_tarn_saved_tex saved = {};
        // Without a save name the output takes the stage's name and so replaces the hooked
        // texture. The name comes from the hook's copy of the text or from the stage table, both
        // of which outlive the frame.
        saved.name = pass.save_name.len ? pass.save_name : qv_str0(rs.stage);
        saved.tex = out;
        saved.rect = rect;
        saved.repr = params->repr;
        // The _mul factor has already been applied to what the pass sampled, so its output is
        // recorded as normalised; otherwise the next bind would scale it a second time.
        qv_color_repr_normalize(&saved.repr);
        saved.color = params->color;
        saved.components = pass.components ? pass.components : params->components;
        QV_TRACE(p->log, "Saving output texture '%.*s' from hook execution on '%s'",
                 len_arg(saved.name), reinterpret_cast<const char *>(saved.name.buf), rs.stage);
        qv_tarn_save_pass_tex(p, saved);

        // Compares names instead of testing for an empty save name, so a pass that names the stage
        // explicitly also replaces the hooked texture.
        if (qv_str_equals0(saved.name, rs.stage)) {
            rs.hooked = saved;
            rs.result.output = QV_HOOK_SIG_TEX;
            rs.result.tex = saved.tex;
            rs.result.repr = saved.repr;
            rs.result.color = saved.color;
            rs.result.components = saved.components;
            rs.result.rect = saved.rect;
        }
        ok = true;
    } while (false);

    // Reached on success as well as on failure, with sh as the dispatch step left it.
    qv_dispatch_abort(params->dispatch, &sh);
    return ok;
}

} // namespace

void qv_tarn_save_pass_tex(qv_tarn_hook_priv *p, const qv_tarn_saved_tex &tex)
{
    if (qv_tarn_saved_tex *old = find_saved(p, tex.name)) {
        *old = tex;
        return;
    }
    qv_array_append(p->alloc, p->pass_textures, tex);
}

float qv_tarn_prng_step(uint64_t s[4])
{
    // The sum is taken from the state before it is advanced, and t from s[1] before that word
    // changes; moving either line gives a different sequence. An all-zero state would stay zero
    // for good, so the seed must not be one.
    const uint64_t result = s[0] + s[3];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = (s[3] << 45) | (s[3] >> 19);
    // Keeps the upper 53 bits, as many as a double holds exactly, and scales them by 2^-53. A
    // result of 2^63 becomes 2^52 * 2^-53 = 0.5.
    return (float) ((double) (result >> 11) * 0x1.0p-53);
}

// Walks the items with a stack of floats. For HOOKED.w 2 / on a texture 1920 wide, it pushes 1920
// and 2, then replaces both with 960. The one value left at the end is the answer, and *out isn't
// written on failure.
bool qv_tarn_eval_expr(const qv_tarn_eval_ctx *ctx, const qv_tarn_expr *expr, float *out)
{
    const qv_log log = ctx->priv->log;
    float stack[MAX_SHEXP_SIZE];
    int idx = 0;

    for (int i = 0; i < MAX_SHEXP_SIZE; i++) {
        const qv_tarn_expr_item &it = expr->items[i];
        if (it.kind == QV_TARN_EXPR_END)
            break;
        // Every item pushes at most one value, so the stack never overflows.
        assert(idx < MAX_SHEXP_SIZE);
        switch (it.kind) {
        case QV_TARN_EXPR_CONST:
            stack[idx++] = it.cval;
            break;

        case QV_TARN_EXPR_OP2: {
            if (idx < 2)
                goto underflow;
            // The right-hand operand was pushed last and so comes off first, which matters for - /
            // % > and <.
            const float b = stack[--idx];
            const float a = stack[--idx];
            float res = 0.0f;
            switch (it.op) {
            case '+': res = a + b; break;
            case '-': res = a - b; break;
            case '*': res = a * b; break;
            case '/': res = a / b; break;
            case '%': res = fmodf(a, b); break;
            case '>': res = a > b ? 1.0f : 0.0f; break;
            case '<': res = a < b ? 1.0f : 0.0f; break;
            case '=': {
                const float max = a > b ? a : b;
                res = std::fabs(a - b) <= 1e-6f * max ? 1.0f : 0.0f;
                break;
            }
            default:
                QV_WARN(log, "Illegal operation in RPN expression!");
                return false;
            }
            // Catches division by zero, the NaN of a remainder by zero and overflow at the
            // operation that causes them. Constants, parameters and texture sizes are pushed
            // without this test.
            if (!std::isfinite(res)) {
                QV_WARN(log, "Illegal operation in RPN expression!");
                return false;
            }
            stack[idx++] = res;
            break;
        }

        case QV_TARN_EXPR_OP1:
            if (idx < 1)
                goto underflow;
            stack[idx - 1] = stack[idx - 1] == 0.0f ? 1.0f : 0.0f;
            break;

        case QV_TARN_EXPR_VAR: {
            const qv_hook_param *par = find_param(ctx->priv, it.varname);
            if (!par) {
                QV_WARN(log, "Variable '%.*s' not found in RPN expression!",
                        len_arg(it.varname), reinterpret_cast<const char *>(it.varname.buf));
                return false;
            }
            stack[idx++] = param_value(*par);
            break;
        }

        case QV_TARN_EXPR_TEX_W:
        case QV_TARN_EXPR_TEX_H: {
            float v;
            if (!texture_size(ctx, it.varname, it.kind == QV_TARN_EXPR_TEX_W, &v)) {
                QV_WARN(log, "Variable '%.*s' not found in RPN expression!",
                        len_arg(it.varname), reinterpret_cast<const char *>(it.varname.buf));
                return false;
            }
            stack[idx++] = v;
            break;
        }

        default:
            QV_WARN(log, "Malformed stack after RPN expression!");
            return false;
        }
    }

    // An empty expression ends with 0 values and one that lacks an operator, such as 1 2, with 2
    // or more; both are refused.
    if (idx != 1) {
        QV_WARN(log, "Malformed stack after RPN expression!");
        return false;
    }
    *out = stack[0];
    return true;

underflow:
    QV_WARN(log, "Stack underflow in RPN expression!");
    return false;
}

void qv_tarn_hook_reset(void *priv)
{
    // Only the count is cleared; the textures themselves aren't destroyed here. Without this, a
    // pass could bind a texture left over from the frame before.
    if (priv)
        qv_tarn_priv_of(priv)->pass_textures.num = 0;
}

qv_hook_result qv_tarn_hook_run(void *priv, const qv_hook_run_params *params)
{
    qv_hook_result failed = {};
    failed.failed = true;
    qv_tarn_hook_priv *p = qv_tarn_priv_of(priv);
    // Returns without a message, because the log is part of the missing state.
    if (!p)
        return failed;

    const char *stage = params ? stage_name((uint32_t) params->stage) : nullptr;
    if (!params || !params->dispatch || !params->get_tex || !params->tex || !stage) {
        QV_ERR(p->log, "Hook run without a dispatcher, a texture callback, a texture or a "
                       "single known stage");
        return failed;
    }
    // Every pass divides by these sizes to scale its output rectangle, so a texture with a zero
    // width or height can't be accepted.
    if (params->tex->params.w < 1 || params->tex->params.h < 1) {
        QV_ERR(p->log, "Hook run on a texture without two dimensions");
        return failed;
    }

    run_state rs = {};
    rs.p = p;
    rs.params = params;
    rs.stage = stage;
    rs.hooked.name = qv_str0(stage);
    rs.hooked.tex = params->tex;
    rs.hooked.rect = params->rect;
    rs.hooked.repr = params->repr;
    rs.hooked.color = params->color;
    rs.hooked.components = params->components;

    // Has to happen before the loop so that the first pass can already bind the input. A pass that
    // replaces the hooked texture later overwrites this entry, and later stages then see the
    // replaced one.
    if (p->save_stages & (uint32_t) params->stage) {
        QV_TRACE(p->log, "Saving input texture '%s' for binding", stage);
        qv_tarn_save_pass_tex(p, rs.hooked);
    }

    for (int i = 0; i < p->hook_passes.num; i++) {
        const qv_tarn_pass &pass = p->hook_passes.elem[i];
        if (!(pass.exec_stages & (uint32_t) params->stage))
            continue;
        // A failing pass discards the result of the passes before it, though the textures they
        // saved stay listed until the next reset.
        if (!run_pass(rs, i, pass))
            return failed;
    }
    return rs.result;
}
