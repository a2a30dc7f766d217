// Colour conversion of the renderer: linearity, colour-vision simulation, the
// params' lookup table, contrast recovery, the colour mapping to the target,
// ICC encoding and the target's lookup table.
#include <cmath>

#include "renderer/renderer_internal.h"

namespace {


// Gives the contrast recovery checks a set of parameters to read even when the caller supplied
// none.
const qv_color_map_params *color_map_params(const pass_state *pass)
{
    const qv_color_map_params *cmp = pass->params->color_map_params;
    return cmp ? cmp : &qv_color_map_default_params;
}

bool params_lut_is_conversion(const qv_render_params *params)
{
    return params->lut && params->lut_type == QV_LUT_CONVERSION;
}

// The LUT steps pass null for `state` and `features`; the final mapping to the target supplies
// both.
void map_color(qv_shader sh, const pass_state *pass, const qv_color_space &src,
               const qv_color_space &dst, bool prelinearized, qv_shader_obj *state,
               qv_tex features)
{
    qv_color_map_args args = {};
    args.src = src;
    args.dst = dst;
    args.prelinearized = prelinearized;
    args.state = state;
    args.feature_map = features;
    qv_shader_color_map_ex(sh, pass->params->color_map_params, &args);
}

bool contrast_recovery_wanted(const pass_state *pass)
{
    const qv_render_params *params = pass->params;
    const qv_color_map_params *cmp = color_map_params(pass);
    const img_state *img = &pass->img;
    // Smoothness divides the size of the feature map, so a value of 1 or less would not make it
    // smaller than the output. The target must also be darker than the image, with 1e-6 as margin
    // for rounding, and a conversion LUT rules the step out because it replaces the mapping that
    // would use the map.
    return cmp->contrast_recovery != 0.0f && cmp->contrast_smoothness > 1.0f &&
           qv_color_space_is_hdr(&img->color) && qv_render_has_fbo(pass) && params->downscaler &&
           !params->no_downscale_widening &&
           !qv_render_has_error(pass, QV_RENDER_ERR_SAMPLING | QV_RENDER_ERR_CONTRAST_RECOVERY) &&
           pass->target.color.hdr.max_luma + 1e-6f < img->color.hdr.max_luma &&
           !params_lut_is_conversion(params);
}

// A low-resolution luma map of the image for contrast recovery, or NULL.
qv_tex contrast_features(pass_state *pass)
{
    if (!contrast_recovery_wanted(pass))
        return nullptr;

    qv_renderer rr = pass->rr;
    img_state *img = &pass->img;
    // This turns the steps recorded so far into a texture, so the caller has to fetch its shader
    // again afterwards. Failure here returns without setting the contrast recovery error.
    qv_tex tex = qv_render_img_to_tex(pass, img, "../src/src/renderer:1994");
    if (!tex)
        return nullptr;

    const float smoothness = color_map_params(pass)->contrast_smoothness;
    // The absolute value allows for flipped rectangles, and rounding up keeps a small non-empty
    // output from giving size 0. A width of 1920 at smoothness 3.5 gives 548.57, hence 549.
    const int feat_w = (int) std::ceil(std::abs(qv_rect_w(pass->dst_rect)) / smoothness);
    const int feat_h = (int) std::ceil(std::abs(qv_rect_h(pass->dst_rect)) / smoothness);

    qv_tex luma = qv_render_fbo_get(pass, img->w, img->h, nullptr, 1, "../src/src/renderer:2000");
    qv_tex features = qv_render_fbo_get(pass, feat_w, feat_h, nullptr, 1,
                                        "../src/src/renderer:2001");
    bool ok = luma && features;

    // First pass: features are extracted at the image's full size into one channel, before any
    // scaling.
    if (ok) {
        qv_shader sh = qv_dispatch_begin(rr->dp);
        qv_sample_src direct = {};
        direct.tex = tex;
        qv_shader_sample_direct(sh, &direct);
        qv_shader_extract_features(sh, img->color);
        qv_dispatch_params dparams = {};
        dparams.shader = &sh;
        dparams.target = luma;
        ok = qv_dispatch_finish(rr->dp, &dparams);
    }

    // Second pass: the image rectangle of the luma texture is scaled to the feature size. It reads
    // what the first pass wrote, so it runs only if that succeeded.
    if (ok) {
        qv_shader sh = qv_dispatch_begin(rr->dp);
        qv_sample_src src = {};
        src.tex = luma;
        src.rect = img->rect;
        src.address_mode = QV_TEX_ADDRESS_MIRROR;
        src.components = 1;
        src.new_w = feat_w;
        src.new_h = feat_h;
        qv_render_dispatch_scaler(pass, sh, rr->contrast_scalers, SAMPLER_CONTRAST, features, &src);
        qv_dispatch_params dparams = {};
        dparams.shader = &sh;
        dparams.target = features;
        ok = qv_dispatch_finish(rr->dp, &dparams);
    }

    if (!ok) {
        QV_ERR(rr->log, "Failed extracting luma for contrast recovery, disabling");
        // contrast_recovery_wanted tests this flag, so the work is not tried again while it is
        // set; mapping continues without features.
        qv_render_set_error(pass, QV_RENDER_ERR_CONTRAST_RECOVERY);
        return nullptr;
    }
    return features;
}

// Whether the target's lookup table belongs before the output encoding.
bool target_lut_applies_here(const pass_state *pass)
{
    const qv_custom_lut *lut = pass->target.lut;
    if (!lut)
        return false;
    switch (pass->target.lut_type) {
    case QV_LUT_NORMALIZED:
    case QV_LUT_CONVERSION:
        return true;
    case QV_LUT_UNKNOWN:
        // With no declared type, the table's own description decides: it must take RGB and return
        // either RGB or the target's system. A table from RGB to YCbCr thus fits a target of that
        // same YCbCr system, but not an RGB one.
        return lut->repr_in.sys == QV_COLOR_SYSTEM_RGB &&
               (lut->repr_out.sys == QV_COLOR_SYSTEM_RGB ||
                lut->repr_out.sys == pass->target.repr.sys);
    default:
        return false;
    }
}

} // namespace

void qv_render_color_convert(pass_state *pass)
{
    const qv_render_params *params = pass->params;
    qv_renderer rr = pass->rr;
    img_state *img = &pass->img;

    qv_shader sh = qv_render_img_to_shader(pass, img);

    // The shader's values are in the img colour's primaries; the source
    // description must name the same ones for the mapping to be right.
    qv_color_space image_color = pass->image.color;
    if (image_color.primaries != img->color.primaries) {
        QV_DEBUG(rr->log, "Image primaries %d differ from the current primaries %d, "
                          "using the latter",
                 (int) image_color.primaries, (int) img->color.primaries);
        image_color.primaries = img->color.primaries;
    }

    bool prelinearized = false;
    // From here `img->color` describes the values in the shader and `image_color` the source as
    // declared. `prelinearized` is set when the values are linear although the declared transfer
    // may not be.
    if (img->color.transfer != QV_COLOR_TRANSFER_LINEAR) {
        if (image_color.transfer == QV_COLOR_TRANSFER_LINEAR) {
            // The curve to undo is read from `img->color`, so its transfer may be changed only
            // after this call.
            qv_shader_linearize(sh, &img->color);
            img->color.transfer = QV_COLOR_TRANSFER_LINEAR;
        }
    } else if (img->repr.alpha == QV_ALPHA_PREMULTIPLIED) {
        // Straightening alpha is done on the encoded values.
        img->color.transfer = image_color.transfer;
        // The opposite order applies here: the transfer set just above selects the curve to encode
        // with.
        qv_shader_delinearize(sh, &img->color);
    } else {
        prelinearized = true;
    }

    qv_shader_set_alpha(sh, &img->repr, QV_ALPHA_INDEPENDENT);

    if (params->cone_params)
        qv_shader_cone_distort(sh, img->color, params->cone_params);

    bool do_map = true;
    if (params->lut) {
        const qv_lut_type type = params->lut_type;
        qv_color_space lut_in = params->lut->color_in, lut_out = params->lut->color_out;
        bool valid = true;
        switch (type) {
        case QV_LUT_UNKNOWN:
        case QV_LUT_NATIVE:
            // Both ends are merged with the image's colour, so the table works on the image's own
            // encoding.
            qv_color_space_merge(&lut_in, &image_color);
            qv_color_space_merge(&lut_out, &image_color);
            break;
        case QV_LUT_NORMALIZED:
            // This table works on linear light. Setting `prelinearized` tells both later mappings
            // from `image_color` not to linearize again.
            if (!prelinearized) {
                qv_shader_linearize(sh, &img->color);
                img->color.transfer = QV_COLOR_TRANSFER_LINEAR;
                prelinearized = true;
            }
            qv_color_space_merge(&lut_in, &img->color);
            qv_color_space_merge(&lut_out, &img->color);
            break;
        case QV_LUT_CONVERSION:
            // The table itself goes to the target's colour, so its output end is not needed and
            // the mapping, with its contrast and ICC steps, is skipped.
            qv_color_space_merge(&lut_in, &image_color);
            do_map = false;
            break;
        default:
            // Only the table is dropped; `do_map` stays true, so the image still reaches the
            // target's colour.
            QV_ERR(rr->log, "Unknown type %d of the render params' LUT, ignoring it", (int) type);
            valid = false;
            break;
        }

        if (valid) {
            map_color(sh, pass, image_color, lut_in, prelinearized, nullptr, nullptr);
            // Scales the input peak to 1 for the table, and the output peak is multiplied back
            // afterwards. If both peaks were 4, a value of 2 would enter the table as 0.5.
            if (type == QV_LUT_NORMALIZED) {
                qv_str_builder_printf(sh->body, "color.rgb *= vec3(1.0/%s); \n",
                                      qv_shader_add_const_float(sh, "lut_in_peak",
                                          qv_color_transfer_nominal_peak(lut_in.transfer)));
            }
            qv_shader_custom_lut(sh, params->lut, &rr->lut_state[LUT_PARAMS]);
            if (type == QV_LUT_NORMALIZED) {
                qv_str_builder_printf(sh->body, "color.rgb *= vec3(%s); \n",
                                      qv_shader_add_const_float(sh, "lut_out_peak",
                                          qv_color_transfer_nominal_peak(lut_out.transfer)));
            }
            // Returns the values to `img->color`, the state they had before the table, so that the
            // target mapping can still start from `image_color` with the same `prelinearized`.
            if (type != QV_LUT_CONVERSION)
                map_color(sh, pass, lut_out, img->color, false, nullptr, nullptr);
        }
    }

    if (do_map) {
        qv_tex features = contrast_features(pass);
        // Contrast recovery may have materialised the image.
        sh = qv_render_img_to_shader(pass, img);

        const bool use_icc = pass->dst_icc && pass->dst_icc->icc;
        qv_color_space dst = pass->target.color;
        // The ICC step below does the encoding, so the mapping must stop at linear light or a
        // curve would be applied twice.
        if (use_icc)
            dst.transfer = QV_COLOR_TRANSFER_LINEAR;
        map_color(sh, pass, image_color, dst, prelinearized, &rr->peak_state, features);
        if (use_icc)
            qv_icc_encode(sh, pass->dst_icc->icc, &pass->dst_icc->lut);
    }

    // Native target tables replace the encoding and come with the output.
    if (target_lut_applies_here(pass)) {
        sh = qv_render_img_to_shader(pass, img);
        qv_shader_custom_lut(sh, pass->target.lut, &rr->lut_state[LUT_TARGET]);
    }

    // Set on every path, a conversion LUT included, so later steps take the values as being in the
    // target's colour.
    img->color = pass->target.color;
}
