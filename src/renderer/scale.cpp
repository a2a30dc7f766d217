// Main scaling of the renderer: the choice of sampler for a scaling step, the
// dispatch of one scaling step, and the scaling pass group with its hooks.
#include <cmath>

#include "renderer/renderer_internal.h"

namespace {


// The callers below treat a null format as a renderer that cannot use intermediates and fall back
// to direct sampling or skip the step.
qv_fmt fbo_format(const pass_state *pass, int comps)
{
    return qv_render_fbofmt(pass, comps);
}

// The band of one millionth on each side of 1 absorbs rounding in float rects. 1920 to 1920 gives
// 1.0 and no scaling, 1920 to 1921 gives about 1.0005 and counts as upscaling.
int axis_dir(double ratio)
{
    if (ratio < 0.999999)
        return SAMPLER_DOWN;
    if (ratio > 1.000001)
        return SAMPLER_UP;
    return SAMPLER_NOOP;
}

// The sampled extent along one axis: the rect's, or the whole texture (or
// described sampler) when the rect leaves it at 0.
double src_extent(const qv_sample_src *src, bool vertical)
{
    // A flipped rect has a negative extent; only its size matters here.
    double ext = std::fabs(vertical ? qv_rect_h(src->rect) : qv_rect_w(src->rect));
    if (ext > 0.0)
        return ext;
    if (src->tex)
        return vertical ? src->tex->params.h : src->tex->params.w;
    return vertical ? src->tex_h : src->tex_w;
}

// Components the source produces, for an intermediate that must hold them.
int src_comps(const qv_sample_src *src)
{
    // The highest set bit counts, not the number of bits: mask 0b0101 gives 3, because component 2
    // keeps its own position in the intermediate.
    if (src->component_mask) {
        int top = 0;
        for (int i = 0; i < 4; i++) {
            if (src->component_mask & (1 << i))
                top = i + 1;
        }
        return top;
    }
    // A count outside 1 to 4 becomes 4, the widest case, so no component is lost.
    return src->components > 0 && src->components <= 4 ? src->components : 4;
}

// Compares the weight function rather than the address of the config, so a caller's own config
// with this kernel is recognised too. A config without a kernel gives false.
bool is_oversample(const qv_filter_config *cfg)
{
    return cfg->kernel && cfg->kernel->weight == qv_filter_function_oversample.weight;
}

// The hooks get the same image object that qv_render_main_scale updates through `img`, so its
// fields must be current before each call.
void run_hooks(pass_state *pass, qv_hook_stage stage)
{
    qv_render_run_hooks(pass, &pass->img, stage);
}

// The filter-based step (separable or polar); false when any part of it
// failed. Failures of the caller's shader mark it failed.
bool dispatch_complex(pass_state *pass, qv_shader sh, qv_shader_obj *lut, qv_tex out,
                      const qv_sample_src *src, const sampler_info &info)
{
    const qv_render_params *params = pass->params;
    qv_dispatch dp = pass->rr->dp;

    qv_sample_filter_params fparams = {};
    fparams.filter = *info.config;
    fparams.lut_entries = params->lut_entries;
    fparams.cutoff = params->filter_cutoff;
    fparams.antiring = params->antiring;
    // An output texture decides by its own flag whether compute is possible. Without one, the
    // format of a four-component intermediate stands in for it, and no format rules compute out.
    if (out) {
        fparams.no_compute = !out->params.storable;
    } else {
        qv_fmt fmt = fbo_format(pass, 4);
        fparams.no_compute = !fmt || !(fmt->caps & QV_FMT_CAP_STORABLE);
    }
    fparams.no_widening = params->no_downscale_widening;
    fparams.lut = lut;

    // A polar filter covers both axes in one call, so it needs no intermediate.
    if (info.config->polar)
        return qv_shader_sample_polar(sh, src, &fparams);

    // With one axis unchanged a single separable pass is the whole job and goes straight into the
    // caller's shader.
    if (info.dir_x == SAMPLER_NOOP || info.dir_y == SAMPLER_NOOP)
        return qv_shader_sample_ortho2(sh, src, &fparams);

    // Both axes scale: vertically first over the whole texture width, so
    // that the horizontal pass can read any column, then horizontally.
    if (!src->tex)
        return false;
    const int tex_w = src->tex->params.w;

    qv_shader tsh = qv_dispatch_begin(dp);
    // The vertical pass leaves x at 1:1 by sampling the full width into the same width. For
    // 1920x1080 to 1280x720 the intermediate is 1920x720, and the second pass reduces only the
    // width.
    qv_sample_src vsrc = *src;
    vsrc.rect.x0 = 0.0f;
    vsrc.rect.x1 = (float) tex_w;
    vsrc.new_w = tex_w;
    // Until the temporary shader is finished, each failing exit has to hand it back with an abort.
    if (!qv_shader_sample_ortho2(tsh, &vsrc, &fparams)) {
        qv_dispatch_abort(dp, &tsh);
        return false;
    }

    qv_tex vtex = qv_render_fbo_get(pass, tex_w, src->new_h, nullptr, src_comps(src),
                                    "../src/src/renderer:749");
    if (!vtex) {
        qv_dispatch_abort(dp, &tsh);
        return false;
    }

    qv_dispatch_params dparams = {};
    dparams.shader = &tsh;
    dparams.target = vtex;
    if (!qv_dispatch_finish(dp, &dparams))
        return false;

    // The second pass keeps the caller's horizontal range but reads the full height of the
    // intermediate. Its scale is 1 because the first pass, a copy of `src`, has applied the value
    // scale already; keeping it would apply it twice.
    qv_sample_src hsrc = *src;
    hsrc.tex = vtex;
    hsrc.rect.y0 = 0.0f;
    hsrc.rect.y1 = (float) src->new_h;
    hsrc.scale = 1.0f;
    return qv_shader_sample_ortho2(sh, &hsrc, &fparams);
}

} // namespace

// Compares the sampled with the requested size to find the direction, looks up the filter for the
// usage, then picks the simplest sampler that can stand for that filter. It changes nothing in the
// pass, so it can be asked ahead of the real dispatch, as the main scaler does.
sampler_info qv_render_choose_sampler(const pass_state *pass, const qv_sample_src *src,
                                      int usage)
{
    const qv_render_params *params = pass->params;
    sampler_info info = {};
    info.usage = usage;

    const double src_w = src_extent(src, false), src_h = src_extent(src, true);
    // A requested size of 0 means unscaled and takes the rounded sampled extent.
    const double new_w = src->new_w ? src->new_w : std::round(src_w);
    const double new_h = src->new_h ? src->new_h : std::round(src_h);
    // An unknown extent of 0 counts as no scaling, which also keeps the division defined.
    info.dir_x = src_w > 0.0 ? axis_dir(new_w / src_w) : SAMPLER_NOOP;
    info.dir_y = src_h > 0.0 ? axis_dir(new_h / src_h) : SAMPLER_NOOP;
    info.dir = info.dir_x > info.dir_y ? info.dir_x : info.dir_y;

    // The config stays null on this return, so it must not be read for an unscaled step.
    if (info.dir == SAMPLER_NOOP) {
        info.type = SAMPLER_NEAREST;
        return info;
    }

    const qv_filter_config *cfg = nullptr;
    if (info.dir == SAMPLER_UP) {
        // Planes without a scaler of their own use the general one. Contrast upscaling leaves the
        // config null and so ends in direct sampling below.
        if (usage == SAMPLER_SCALE_PLANE && params->plane_upscaler)
            cfg = params->plane_upscaler;
        else if (usage != SAMPLER_CONTRAST)
            cfg = params->upscaler;
    } else if (usage == SAMPLER_CONTRAST) {
        cfg = &qv_filter_bicubic;
    } else if (usage == SAMPLER_SCALE_PLANE && params->plane_downscaler) {
        cfg = params->plane_downscaler;
    } else {
        cfg = params->downscaler;
    }
    info.config = cfg;

    qv_fmt fbofmt = fbo_format(pass, 4);
    // The error test is what ends the retry in qv_render_scaler_shader: once a filter has failed,
    // the next choice comes out as direct sampling.
    if (!fbofmt || qv_render_has_error(pass, QV_RENDER_ERR_SAMPLING) || !cfg) {
        info.type = SAMPLER_DIRECT;
        return info;
    }

    // Tested ahead of `no_builtin_scalers`, so that switch has no effect on oversampling.
    if (is_oversample(cfg)) {
        info.type = SAMPLER_OVERSAMPLE;
        return info;
    }

    info.type = SAMPLER_COMPLEX;
    // A widened filter grows with the downscaling ratio, which the built-in samplers do not do.
    // They can replace the configured filter only for upscaling or with widening turned off.
    if ((info.dir == SAMPLER_UP || params->no_downscale_widening) &&
        !params->no_builtin_scalers)
    {
        // Without a texture, as in the early call of the main scaler, the intermediate format
        // stands in. The choice made later with the real texture can therefore differ.
        const qv_fmt fmt = src->tex ? src->tex->params.format : fbofmt;
        const bool linear = fmt && (fmt->caps & QV_FMT_CAP_LINEAR);
        // Built-in kinds by the identity of the exported configs only.
        if (cfg == &qv_filter_bicubic && linear)
            info.type = SAMPLER_BICUBIC;
        else if (cfg == &qv_filter_bilinear && linear)
            info.type = SAMPLER_DIRECT;
        else if (cfg == &qv_filter_nearest)
            info.type = linear ? SAMPLER_NEAREST : SAMPLER_DIRECT;
    }

    return info;
}

void qv_render_dispatch_scaler(pass_state *pass, qv_shader sh, qv_shader_obj scalers[2],
                               int usage, qv_tex out, const qv_sample_src *src)
{
    const sampler_info info = qv_render_choose_sampler(pass, src, usage);

    if (info.dir != SAMPLER_NOOP) {
        // Each direction has its own object for the filter's table, so alternating between
        // enlarging and shrinking does not make both share one.
        qv_shader_obj *lut = info.dir == SAMPLER_UP ? &scalers[0] : &scalers[1];
        switch (info.type) {
        case SAMPLER_DIRECT:
            break;
        case SAMPLER_NEAREST:
            qv_shader_sample_nearest(sh, src);
            return;
        case SAMPLER_BICUBIC:
            qv_shader_sample_bicubic(sh, src);
            return;
        case SAMPLER_OVERSAMPLE:
            // The config and its kernel are set here: this type is chosen only after a null check
            // and a test of the kernel.
            qv_shader_sample_oversample(sh, src, info.config->kernel->params[0]);
            return;
        case SAMPLER_COMPLEX:
            if (dispatch_complex(pass, sh, lut, out, src, info))
                return;
            // The recorded error makes later choices direct, so the failing filter is not tried
            // again while the error stands.
            QV_ERR(pass->rr->log, "Failed dispatching scaler.. disabling");
            qv_render_set_error(pass, QV_RENDER_ERR_SAMPLING);
            // A filter that left the shader failed: the caller starts over
            // (qv_render_scaler_shader) rather than adding to it.
            if (sh->failed)
                return;
            break;
        }
    }

    // Reached by unscaled steps, by direct sampling, and by a failed filter that left the shader
    // usable.
    qv_shader_add_step(sh, "direct sampling");
    qv_shader_sample_direct(sh, src);
}

// Opens a shader and fills it with one scaling step, starting over at most once. The result can
// still be failed.
qv_shader qv_render_scaler_shader(pass_state *pass, bool unique, qv_shader_obj scalers[2],
                                  int usage, qv_tex out, const qv_sample_src *src)
{
    qv_dispatch dp = pass->rr->dp;
    // Read before the dispatch, to tell a new error from an old one. With an old error the first
    // attempt already sampled directly, so a second would change nothing.
    const bool had_error = qv_render_has_error(pass, QV_RENDER_ERR_SAMPLING);
    qv_shader sh = unique ? qv_dispatch_begin_unique(dp, true) : qv_dispatch_begin(dp);
    qv_render_dispatch_scaler(pass, sh, scalers, usage, out, src);
    if (sh && sh->failed && !had_error && qv_render_has_error(pass, QV_RENDER_ERR_SAMPLING)) {
        // The filter left the shader failed; this frame too continues with
        // direct sampling rather than losing the image.
        qv_dispatch_abort(dp, &sh);
        sh = unique ? qv_dispatch_begin_unique(dp, true) : qv_dispatch_begin(dp);
        qv_render_dispatch_scaler(pass, sh, scalers, usage, out, src);
    }
    return sh;
}

// Returns false only when the image cannot be turned into a texture. The skipped cases return true
// and leave the sampling to the output pass.
bool qv_render_main_scale(pass_state *pass)
{
    const qv_render_params *params = pass->params;
    qv_renderer rr = pass->rr;
    img_state *img = &pass->img;

    qv_fmt fmt = fbo_format(pass, img->comps);
    if (!fmt) {
        QV_TRACE(rr->log, "Skipping main scaler (no FBOs)");
        return true;
    }

    // A flipped target has negative extents; the scaler works with sizes.
    const int out_w = std::abs(qv_rect_w(pass->dst_rect));
    const int out_h = std::abs(qv_rect_h(pass->dst_rect));

    // No texture exists yet, so this source describes only sizes for the choice of sampler.
    qv_sample_src src = {};
    src.rect = img->rect;
    src.components = img->comps;
    src.new_w = out_w;
    src.new_h = out_h;

    // A need for an intermediate defeats both shortcuts below, even at 1:1 size.
    bool need_fbo = pass->need_peak_fbo || pass->image.num_overlays > 0;
    if (img->sh && img->sh->output_w && img->sh->output_h &&
        (img->sh->output_w != out_w || img->sh->output_h != out_h))
        need_fbo = true;

    const sampler_info info = qv_render_choose_sampler(pass, &src, SAMPLER_SCALE_MAIN);
    // Enlarging can use the sigmoid curve, which reduces ringing. Shrinking averages light and so
    // works in linear light.
    bool use_sigmoid = info.dir == SAMPLER_UP && params->sigmoid_params;
    bool use_linear = info.dir == SAMPLER_DOWN;

    for (int i = 0; params->hooks && i < params->num_hooks; i++) {
        const qv_hook *hook = params->hooks[i];
        if (!hook)
            continue;
        if (hook->stages & (QV_HOOK_LINEAR | QV_HOOK_SIGMOID | QV_HOOK_PREKERNEL |
                            QV_HOOK_POSTKERNEL))
            need_fbo = true;
        if (hook->stages & QV_HOOK_SIGMOID)
            use_sigmoid = true;
        // A sigmoid hook also asks for linear light, because the sigmoid curve is applied on top
        // of it.
        if (hook->stages & (QV_HOOK_LINEAR | QV_HOOK_SIGMOID))
            use_linear = true;
    }

    if (info.dir == SAMPLER_NOOP && !need_fbo) {
        QV_TRACE(rr->log, "Skipping main scaler (would be no-op)");
        return true;
    }

    if (info.type == SAMPLER_DIRECT && !need_fbo) {
        // The output pass samples the image straight at the output size.
        img->w = out_w;
        img->h = out_h;
        QV_TRACE(rr->log, "Skipping main scaler (free sampling)");
        return true;
    }

    // Too little precision to hold linear light without banding.
    if (params->no_linear_scaling || fmt->component_depth[0] <= 15)
        use_sigmoid = use_linear = false;

    // One flag governs both the sigmoid step here and its inverse after scaling, so the two stay
    // paired.
    const bool hdr = qv_color_space_is_hdr(&img->color);
    const bool sigmoid = use_sigmoid && !hdr;

    if ((hdr || !use_linear) && img->color.transfer == QV_COLOR_TRANSFER_LINEAR) {
        qv_color_transfer trc = pass->image.color.transfer;
        // A source that is itself linear has no curve to go back to and gets gamma 2.2. The
        // transfer is set before the call, which takes its target curve from `img->color`.
        img->color.transfer = trc == QV_COLOR_TRANSFER_LINEAR ? QV_COLOR_TRANSFER_GAMMA22 : trc;
        qv_shader_delinearize(qv_render_img_to_shader(pass, img), &img->color);
    }

    if ((!hdr && use_linear) || sigmoid) {
        // The order is the reverse of the case above: the call needs the old curve, so the
        // transfer becomes linear only afterwards.
        qv_shader_linearize(qv_render_img_to_shader(pass, img), &img->color);
        img->color.transfer = QV_COLOR_TRANSFER_LINEAR;
        run_hooks(pass, QV_HOOK_LINEAR);
        if (sigmoid) {
            qv_shader_sigmoidize(qv_render_img_to_shader(pass, img), params->sigmoid_params);
            run_hooks(pass, QV_HOOK_SIGMOID);
        }
    }

    run_hooks(pass, QV_HOOK_PREKERNEL);

    // A filter reads several texels around each point, so the steps gathered so far must first be
    // rendered into a texture.
    qv_tex tex = qv_render_img_to_tex(pass, img, "../src/src/renderer:1949");
    if (!tex)
        return false;

    // The hooks may have changed the image, so its rect and components are read again. The target
    // size stays as set above.
    src.tex = tex;
    src.rect = img->rect;
    src.components = img->comps;

    qv_shader sh =
        qv_render_scaler_shader(pass, true, rr->main_scalers, SAMPLER_SCALE_MAIN, nullptr, &src);

    // From here the image is the scaling shader at output size. The old texture, format and error
    // fields describe the image before scaling and are cleared with it.
    img->sh = sh;
    img->tex = nullptr;
    img->fmt = nullptr;
    img->w = out_w;
    img->h = out_h;
    img->rect = {0.0f, 0.0f, (float) out_w, (float) out_h};
    img->err_msg = nullptr;
    img->err_enum = 0;
    img->err_tex = nullptr;

    // The post-kernel hooks still see sigmoid values when that curve is in use; the later stage
    // sees them undone.
    run_hooks(pass, QV_HOOK_POSTKERNEL);
    if (sigmoid)
        qv_shader_unsigmoidize(qv_render_img_to_shader(pass, img), params->sigmoid_params);
    run_hooks(pass, QV_HOOK_SCALED);
    return true;
}
