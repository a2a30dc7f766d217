// Reading the image: its planes are deinterlaced, merged, debanded, given
// film grain and handed to input hooks, then sampled into one shader and
// decoded. Also runs the hooks of every renderer stage.
#include <algorithm>
#include <cmath>

#include <vorerovez/shaders/film_grain.h>

#include "renderer/renderer_internal.h"

namespace {

// One image plane on its way into the main shader.
struct plane_state {
    // Zero marks a slot whose components were merged into another plane; the later loops skip such
    // slots.
    qv_plane_type type;
    qv_plane plane;   // a copy; components and mapping change when merging
    // Holds either a finished texture or a shader still to be run. Steps pass the plane along in
    // this form, so consecutive steps can share a pass where possible.
    img_state img;
    float plane_h;    // height of the whole plane in plane texels
};

// Maps a plane type to the hook stage of that plane. An invalid type gives 0, which matches no
// hook because callers test it with a bitwise and.
qv_hook_stage plane_hook_stage(qv_plane_type type)
{
    switch (type) {
    case QV_PLANE_ALPHA: return QV_HOOK_ALPHA;
    case QV_PLANE_CHROMA: return QV_HOOK_CHROMA;
    case QV_PLANE_LUMA: return QV_HOOK_LUMA;
    case QV_PLANE_RGB: return QV_HOOK_RGB;
    case QV_PLANE_XYZ: return QV_HOOK_XYZ;
    case QV_PLANE_INVALID: break;
    }
    return static_cast<qv_hook_stage>(0);
}

// The comparison is exact on purpose: it decides whether resampling can be skipped or a hook kept
// its rectangle, and even a small fractional shift means the answer is no.
bool rect_equal(const qv_rect2df &a, const qv_rect2df &b)
{
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// The format a plane is (or will be) stored in.
qv_fmt plane_fmt(const pass_state *pass, const plane_state &st)
{
    // A plane that is still a shader has no texture, so the format chosen by an earlier merge
    // comes next, and then the default render format for its component count. The result can be
    // null, which merge_planes checks.
    if (st.img.tex)
        return st.img.tex->params.format;
    if (st.img.fmt)
        return st.img.fmt;
    return qv_render_fbofmt(pass, st.img.comps);
}

int fmt_depth(qv_fmt fmt)
{
    int depth = 0;
    for (int c = 0; c < fmt->num_components && c < 4; c++)
        depth = std::max(depth, fmt->component_depth[c]);
    return depth;
}

// The film-grain request for a plane, with `repr` as its storage.
qv_film_grain_params grain_params(const pass_state *pass, const plane_state &st,
                                  qv_color_repr *repr)
{
    // The returned parameters point at repr, so the caller's object must live as long as they are
    // used.
    const qv_frame &image = pass->image;
    *repr = image.repr;
    if (!qv_color_repr_equal(&st.img.repr, &image.repr)) {
        // Debanding normalised the plane: describe the values it produces.
        const int depth = st.img.repr.bits.sample_depth;
        // A missing colour depth counts as equal to the sample depth. With 16-bit samples and
        // 10-bit colour the shift becomes 6; with no colour depth given it becomes 0.
        const int color_depth = image.repr.bits.color_depth ? image.repr.bits.color_depth : depth;
        repr->bits.sample_depth = depth;
        repr->bits.bit_shift = std::max(depth - color_depth, 0);
    }

    qv_film_grain_params gp = {};
    gp.data = image.film_grain;
    gp.repr = repr;
    gp.components = st.img.comps;
    for (int c = 0; c < 4; c++)
        gp.channels[c] = st.plane.component_mapping[c];
    // Luma is read from the reference plane's source texture, not from the plane being processed,
    // so chroma grain can follow luma even after other steps have changed the planes.
    const qv_plane &ref = image.planes[pass->src_ref];
    gp.luma_tex = ref.texture;
    if (image.film_grain.type == QV_FILM_GRAIN_AV1) {
        // Looks for the component that carries channel 0. In a packed texture luma need not come
        // first: with the mapping 1, 0, 2 luma_comp becomes 1. Without a match it stays 0.
        for (int c = 0; c < ref.components && c < 4; c++) {
            if (ref.component_mapping[c] == 0)
                gp.luma_comp = c;
        }
    }
    return gp;
}

// Whether plane d will get a pass of its own (and so is worth merging into).
bool plane_needs_pass(const pass_state *pass, const plane_state *planes, int d)
{
    // The tests repeat the conditions of the later steps: debanding, a hook on the plane's stage,
    // a scaler that needs its own pass, and film grain. If a new per-plane pass is added later, it
    // needs a test here too, or its planes will not be merged.
    const qv_render_params *params = pass->params;
    const plane_state &st = planes[d];
    if (params->deband_params && !qv_render_has_error(pass, QV_RENDER_ERR_DEBANDING))
        return true;

    const qv_hook_stage stage = plane_hook_stage(st.type);
    for (int i = 0; i < params->num_hooks; i++) {
        const qv_hook *hook = params->hooks ? params->hooks[i] : nullptr;
        if (hook && (hook->stages & stage))
            return true;
    }

    // Asks which sampler would bring this plane to the reference plane's size, for example 960x540
    // chroma to 1920x1080. A complex sampler is costly enough that running it once for two merged
    // planes pays off.
    const plane_state &ref = planes[pass->src_ref];
    qv_sample_src src = {};
    src.tex = st.img.tex;
    src.rect = {0, 0, (float) st.img.w, (float) st.img.h};
    src.components = st.img.comps;
    src.new_w = ref.img.w;
    src.new_h = ref.img.h;
    if (qv_render_choose_sampler(pass, &src, SAMPLER_SCALE_PLANE).type == SAMPLER_COMPLEX)
        return true;

    if (!qv_render_has_error(pass, QV_RENDER_ERR_FILM_GRAIN)) {
        qv_color_repr repr;
        const qv_film_grain_params gp = grain_params(pass, st, &repr);
        if (qv_needs_film_grain(&gp))
            return true;
    }
    return false;
}

// A unique shader sampling `tex` directly.
qv_shader direct_shader(pass_state *pass, qv_tex tex)
{
    // Marked unique because these shaders are merged into others, where identifiers of two shaders
    // would otherwise clash.
    qv_shader sh = qv_dispatch_begin_unique(pass->rr->dp, true);
    qv_sample_src src = {};
    src.tex = tex;
    qv_shader_sample_direct(sh, &src);
    return sh;
}

void log_plane(pass_state *pass, const plane_state &st)
{
    qv_render_log_plane(pass, &st.plane, st.type, &st.img);
}

// The plane as a texture; after a failed dispatch, the texture the failed
// feature started from. NULL when there is none.
qv_tex plane_to_tex(pass_state *pass, img_state *img, const char *tag)
{
    qv_tex tex = qv_render_img_to_tex(pass, img, tag);
    if (!tex)
        tex = img->tex;
    // On failure the shader may still be attached. It is released so that the image ends up with a
    // texture alone, never both.
    if (img->sh)
        qv_dispatch_abort(pass->rr->dp, &img->sh);
    img->tex = tex;
    return tex;
}

// A shader that failed while it was built: report it now and continue from
// the texture it started from.
bool shader_failed_now(pass_state *pass, qv_shader *sh, const char *msg, int bits)
{
    // Covers failures known as soon as the shader is built. Failures that appear only when it is
    // dispatched are handled through err_msg, err_enum and err_tex of the image instead. On true
    // the shader has been released and must not be used again.
    if (!qv_shader_is_failed(*sh))
        return false;
    QV_ERR(pass->rr->log, "%s", msg);
    qv_render_set_error(pass, bits);
    qv_dispatch_abort(pass->rr->dp, sh);
    return true;
}

void deinterlace_planes(pass_state *pass, plane_state *planes, int num)
{
    const qv_frame &image = pass->image;
    const qv_render_params *params = pass->params;
    // Deinterlacing needs a field, its parameters and a render target; without any of them, or
    // after an earlier failure, the planes keep their source textures.
    if (image.field == QV_FIELD_NONE || !params->deinterlace_params ||
        !qv_render_has_fbo(pass) || qv_render_has_error(pass, QV_RENDER_ERR_DEINTERLACING))
        return;

    for (int i = 0; i < num; i++) {
        plane_state &st = planes[i];
        qv_deinterlace_source src = {};
        // A missing neighbour frame is passed as null, as happens at the start or end of a stream.
        src.prev.top = image.prev ? image.prev->planes[i].texture : nullptr;
        src.cur.top = st.plane.texture;
        src.next.top = image.next ? image.next->planes[i].texture : nullptr;
        src.field = image.field;
        src.first_field = image.first_field;
        // One bit per component: a two-component plane gives (1 << 2) - 1 = 3.
        src.component_mask = static_cast<uint8_t>((1u << st.img.comps) - 1);

        qv_shader sh = qv_dispatch_begin_unique(pass->rr->dp, true);
        qv_shader_deinterlace(sh, &src, params->deinterlace_params);
        if (shader_failed_now(pass, &sh, "Failed deinterlacing plane.. disabling!",
                              QV_RENDER_ERR_DEINTERLACING)) {
            // Keep the planes of one frame alike: none is deinterlaced.
            for (int p = 0; p < i; p++) {
                // The earlier planes have only recorded shaders, nothing has been rendered yet, so
                // dropping the shader and putting the source texture back undoes the step
                // completely. The error fields are cleared too, so no later failure is blamed on
                // deinterlacing.
                qv_dispatch_abort(pass->rr->dp, &planes[p].img.sh);
                planes[p].img.tex = planes[p].plane.texture;
                planes[p].img.err_msg = nullptr;
                planes[p].img.err_enum = 0;
                planes[p].img.err_tex = nullptr;
            }
            return;
        }
        // The shader is left pending for a later step to run or merge. The error fields tell that
        // step what to report and which texture to fall back to if the dispatch fails.
        st.img.sh = sh;
        st.img.tex = nullptr;
        st.img.err_msg = "Failed deinterlacing plane.. disabling!";
        st.img.err_enum = QV_RENDER_ERR_DEINTERLACING;
        st.img.err_tex = st.plane.texture;
    }
}

// Merges later planes of the same type and geometry into each plane that
// gets a pass of its own, so that pass runs once. False only when a merged
// plane cannot be materialised.
bool merge_planes(pass_state *pass, plane_state *planes, int num)
{
    // Without render targets merging is impossible but also not needed, so this counts as success.
    if (!qv_render_has_fbo(pass))
        return true;

    qv_renderer rr = pass->rr;
    for (int d = 0; d < num; d++) {
        if (!planes[d].type || !plane_needs_pass(pass, planes, d))
            continue;

        bool merged = false;
        for (int j = d + 1; j < num; j++) {
            plane_state &sd = planes[d];
            plane_state &sj = planes[j];
            // The reference plane is never merged away, because later steps read its record by
            // index. Size and shift must match exactly since one sampling rectangle will serve
            // both planes.
            if (!sj.type || j == pass->src_ref || sj.type != sd.type || sj.img.w != sd.img.w ||
                sj.img.h != sd.img.h || sj.plane.shift_x != sd.plane.shift_x ||
                sj.plane.shift_y != sd.plane.shift_y)
                continue;

            // Components past the fourth would have no slot to go to.
            if (sd.img.comps + sj.img.comps > 4) {
                QV_TRACE(rr->log, "Not merging plane %d into plane %d: %d + %d components",
                         j, d, sd.img.comps, sj.img.comps);
                continue;
            }

            qv_fmt fd = plane_fmt(pass, sd), fj = plane_fmt(pass, sj);
            if (!fd || !fj || fd->type != fj->type)
                continue;
            // The merged format must offer whatever sampling abilities either source format had,
            // so linear filtering is not lost by merging. If no such format exists, the two planes
            // simply stay separate.
            const unsigned caps = (fd->caps | fj->caps) &
                                  (QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR);
            // The merged plane is rendered into, so its format must allow it.
            qv_fmt fmt = qv_find_fmt(rr->gpu, fd->type, std::min(sd.img.comps + sj.img.comps, 4),
                                     std::max(fmt_depth(fd), fmt_depth(fj)), 0,
                                     static_cast<qv_fmt_caps>(caps | QV_FMT_CAP_RENDERABLE));
            if (!fmt)
                continue;

            QV_TRACE(rr->log, "Merging plane %d into plane %d", j, d);
            // The receiving plane becomes a shader at its first merge; further merges append to
            // the same shader.
            if (!sd.img.sh) {
                sd.img.sh = direct_shader(pass, sd.img.tex);
                sd.img.tex = nullptr;
            }
            // A shader made here just for sampling sj has no other owner, so it must be released
            // if merging fails. A shader that already belonged to sj stays with sj in that case.
            const bool temporary = !sj.img.sh;
            qv_shader psh = temporary ? direct_shader(pass, sj.img.tex) : sj.img.sh;
            qv_shader sh = sd.img.sh;
            const char *sub = qv_shader_merge_sub(sh, psh);
            if (!sub) {
                if (temporary)
                    qv_dispatch_abort(rr->dp, &psh);
                break;
            }
            qv_shader_add_step(sh, "merging planes");

            qv_str_builder_printf(sh->body, "{                 \nvec4 tmp = %s(); \n", sub);
            // Components are packed behind those already there and the mapping follows them.
            // Merging a V plane with mapping 2 into a U plane with mapping 1 writes tmp[0] to
            // color[1] and leaves a two-component plane mapped to 1, 2. Components without a
            // channel are dropped.
            for (int k = 0; k < sj.plane.components && k < 4; k++) {
                if (sj.plane.component_mapping[k] == QV_CHANNEL_NONE)
                    continue;
                const int c = sd.plane.components;
                if (c >= 4)
                    break;
                qv_str_builder_printf(sh->body, "color[%d] = tmp[%d]; \n", c, k);
                sd.plane.component_mapping[c] = sj.plane.component_mapping[k];
                sd.plane.components = c + 1;
                sd.img.comps = c + 1;
            }
            qv_str_builder_const_str(sh->body, "} \n");

            sd.img.fmt = fmt;
            // A merged sub-shader can only be released.
            qv_dispatch_abort(rr->dp, &psh);
            // Clearing the record sets its type to zero, which is how the slot is recognised as
            // merged. It happens after psh is released, as the record may have held the same
            // pointer.
            sj = plane_state{};
            merged = true;
        }

        // Rendering the merged plane now gives the following steps one ordinary texture. If even
        // that fails, all render formats are dropped and the read is given up, since planes
        // already folded into this one can no longer be restored.
        if (merged && !qv_render_img_to_tex(pass, &planes[d].img, "../src/src/renderer:1597")) {
            QV_ERR(rr->log, "Failed dispatching plane merging shader, disabling FBOs!");
            for (auto &f : pass->fbofmt)
                f = nullptr;
            qv_render_set_error(pass, QV_RENDER_ERR_FBO);
            return false;
        }
    }
    return true;
}

void deband_plane(pass_state *pass, plane_state &st, const float neutral[3])
{
    const qv_render_params *params = pass->params;
    if (!params->deband_params || qv_render_has_error(pass, QV_RENDER_ERR_DEBANDING) ||
        !qv_render_has_fbo(pass))
        return;

    qv_renderer rr = pass->rr;
    // Debanding samples neighbouring texels, so pending work on the plane has to be rendered to a
    // texture first.
    qv_tex tex = plane_to_tex(pass, &st.img, "../src/src/renderer:1264");
    if (!tex)
        return;
    if (!(tex->params.format->caps & QV_FMT_CAP_LINEAR)) {
        QV_WARN(rr->log, "Debanding requires uploaded textures to be linearly sampleable "
                         "(params.sample_mode = QV_TEX_SAMPLE_LINEAR)! Disabling debanding..");
        qv_render_set_error(pass, QV_RENDER_ERR_DEBANDING);
        return;
    }

    qv_color_repr repr = st.img.repr;
    qv_sample_src src = {};
    src.tex = tex;
    // Normalises a copy of the representation and hands the scale to the sampler. The plane's own
    // representation changes only once the shader was built, so a failure leaves values and
    // description in agreement.
    src.scale = qv_color_repr_normalize(&repr);

    qv_deband_params dparams = *params->deband_params;
    // Grain strength is divided by the relative peak: a max_luma of 1015 gives 5 and a fifth of
    // the grain. An unknown peak of 0 leaves the strength unchanged. The work is done on a copy,
    // so the user's parameters stay as they are.
    const float peak = pass->image.color.hdr.max_luma / 203.0f;
    if (peak > 0)
        dparams.grain /= peak;
    for (int c = 0; c < 3; c++)
        dparams.grain_neutral[c] = neutral[c];

    qv_shader sh = qv_dispatch_begin_unique(rr->dp, true);
    qv_shader_deband(sh, &src, &dparams);
    if (shader_failed_now(pass, &sh, "Failed applying debanding... disabling!",
                          QV_RENDER_ERR_DEBANDING))
        return;
    st.img.sh = sh;
    st.img.tex = nullptr;
    st.img.err_msg = "Failed applying debanding... disabling!";
    st.img.err_enum = QV_RENDER_ERR_DEBANDING;
    st.img.err_tex = tex;
    st.img.repr = repr;
    QV_TRACE(rr->log, "After debanding:");
    log_plane(pass, st);
}

void grain_plane(pass_state *pass, plane_state &st, int index)
{
    // Runs after debanding so that the grain is not smoothed away again. The request is built
    // before the plane is rendered, and only its input texture is filled in afterwards.
    if (qv_render_has_error(pass, QV_RENDER_ERR_FILM_GRAIN) ||
        pass->image.film_grain.type == QV_FILM_GRAIN_NONE)
        return;

    qv_renderer rr = pass->rr;
    qv_color_repr repr;
    qv_film_grain_params gp = grain_params(pass, st, &repr);
    if (!qv_needs_film_grain(&gp))
        return;

    if (!qv_render_fbofmt(pass, st.img.comps)) {
        QV_ERR(rr->log, "Film grain required but no renderable format available.. disabling!");
        qv_render_set_error(pass, QV_RENDER_ERR_FILM_GRAIN);
        return;
    }

    // Remembers whether the plane still had the image's own representation. If so, the
    // representation passed to the grain shader describes its output and is stored below; a
    // debanded plane keeps the normalised description it already has.
    const bool plain_repr = qv_color_repr_equal(&st.img.repr, &pass->image.repr);
    qv_tex tex = plane_to_tex(pass, &st.img, "../src/src/renderer:1352");
    if (!tex)
        return;
    gp.tex = tex;

    qv_shader sh = qv_dispatch_begin_unique(rr->dp, true);
    // Grain state is kept per plane index, as each plane has its own grain. On failure the plane
    // continues from the texture rendered above, without grain.
    if (!qv_shader_film_grain(sh, &rr->grain_state[index], &gp)) {
        qv_dispatch_abort(rr->dp, &sh);
        qv_render_set_error(pass, QV_RENDER_ERR_FILM_GRAIN);
        return;
    }
    st.img.sh = sh;
    st.img.tex = nullptr;
    st.img.err_msg = "Failed applying film grain.. disabling!";
    st.img.err_enum = QV_RENDER_ERR_FILM_GRAIN;
    st.img.err_tex = tex;
    if (plain_repr)
        st.img.repr = repr;
    QV_TRACE(rr->log, "After film grain:");
    log_plane(pass, st);
}

// The image through its LUT and colour decoding, ICC decoding and alpha
// premultiplication.
void decode_image(pass_state *pass)
{
    qv_renderer rr = pass->rr;
    const qv_render_params *params = pass->params;
    const qv_frame &image = pass->image;
    img_state &img = pass->img;

    // Settles an unknown table type before anything is applied, because the type decides where in
    // the chain the table runs: before decoding, instead of it, or after it.
    const qv_lut_type lut_type = qv_render_image_lut_type(image.lut, image.lut_type,
                                                          image.repr.sys);
    // When the user's table does the whole conversion, the profile must not be applied as well.
    const bool params_conversion = params->lut && params->lut_type == QV_LUT_CONVERSION;

    qv_shader sh = qv_render_img_to_shader(pass, &img);
    bool decode = true;
    if (image.lut && (lut_type == QV_LUT_NATIVE || lut_type == QV_LUT_CONVERSION)) {
        // The table expects normalised values of the raw encoding.
        const float scale = qv_color_repr_normalize(&img.repr);
        qv_str_builder_printf(sh->body, "color *= vec4(%s); \n",
                              qv_shader_add_const_float(sh, "scale", scale));
        // Tables map colour non-linearly, so they need colour that is not multiplied by alpha;
        // otherwise half-transparent pixels would be looked up as darker colours.
        qv_shader_set_alpha(sh, &img.repr, QV_ALPHA_INDEPENDENT);
        qv_shader_custom_lut(sh, image.lut, &rr->lut_state[LUT_IMAGE]);
        // A conversion table already produces full-range RGB, so the description is updated and
        // decoding is skipped. A native table keeps the encoding, and the normal decoding follows.
        if (lut_type == QV_LUT_CONVERSION) {
            img.repr.sys = QV_COLOR_SYSTEM_RGB;
            img.repr.levels = QV_COLOR_LEVELS_FULL;
            decode = false;
        }
    }
    if (decode) {
        // XYZ is treated as linear light once decoded, so the transfer is replaced before anything
        // reads it.
        if (img.repr.sys == QV_COLOR_SYSTEM_XYZ)
            img.color.transfer = QV_COLOR_TRANSFER_LINEAR;
        qv_shader_decode_color(sh, &img.repr, params->color_adjustment);
        // A normalised table maps RGB to RGB, hence it has to wait until decoding has produced
        // RGB.
        if (image.lut && lut_type == QV_LUT_NORMALIZED)
            qv_shader_custom_lut(sh, image.lut, &rr->lut_state[LUT_IMAGE]);
    }

    if (pass->src_icc && pass->src_icc->icc && !params_conversion) {
        qv_shader_set_alpha(sh, &img.repr, QV_ALPHA_INDEPENDENT);
        qv_icc_decode(sh, pass->src_icc->icc, &pass->src_icc->lut, &img.color);
    }

    // Every path above ends here, so later stages can rely on premultiplied alpha, which filtering
    // and blending need.
    qv_shader_set_alpha(sh, &img.repr, QV_ALPHA_PREMULTIPLIED);
}

// Attaches HDR peak detection when it applies; true when it started.
bool detect_peak(pass_state *pass)
{
    qv_renderer rr = pass->rr;
    const qv_render_params *params = pass->params;
    img_state &img = pass->img;
    const qv_color_space &csp = img.color;

    if (!params->peak_detect_params || !qv_color_space_is_hdr(&csp) ||
        qv_render_has_error(pass, QV_RENDER_ERR_PEAK_DETECT))
        return false;
    qv_fmt fbo = qv_render_fbofmt(pass, 4);
    // Detection writes results from the shader, which requires a storable target. With no format
    // at all the check is passed over, and the delayed mode is considered further down.
    if (fbo && !(fbo->caps & QV_FMT_CAP_STORABLE))
        return false;
    // Measuring is worth it only if the image can be brighter than the target. The small margin
    // keeps rounding noise between equal peaks from starting it.
    if (!(pass->target.color.hdr.max_luma + 1e-6f < csp.hdr.max_luma))
        return false;
    // Brightness data that already came with the frame makes a measurement redundant. The metadata
    // check below likewise respects a user's choice of another source, and scene data when any
    // source is allowed.
    if (csp.hdr.avg_pq_y != 0)
        return false;
    const qv_hdr_metadata_type meta = params->color_map_params
                                          ? params->color_map_params->tone_metadata
                                          : QV_HDR_METADATA_ANY;
    if (!(meta == QV_HDR_METADATA_CIE_Y || (meta == QV_HDR_METADATA_ANY && csp.hdr.scene_avg == 0)))
        return false;
    if (params->lut && params->lut_type == QV_LUT_CONVERSION)
        return false;

    const bool delayed = params->peak_detect_params->allow_delayed;
    // Without a render target the measurement is finished only after the frame has used it, so the
    // result reaches the next frame. That is acceptable only when the user allows a delay.
    if (!fbo && !delayed) {
        QV_WARN(rr->log, "Disabling peak detection because "
                         "`qv_peak_detect_params.allow_delayed` is false, but lack of FBOs "
                         "forces the result to be delayed.");
        qv_render_set_error(pass, QV_RENDER_ERR_PEAK_DETECT);
        return false;
    }

    qv_shader sh = qv_render_img_to_shader(pass, &img);
    if (!qv_shader_detect_peak(sh, csp, &rr->peak_state, params->peak_detect_params)) {
        QV_WARN(rr->log, "Failed creating HDR peak detection shader.. disabling");
        qv_render_set_error(pass, QV_RENDER_ERR_PEAK_DETECT);
        return false;
    }
    // When no delay is allowed, the image must be rendered before tone mapping so that the
    // measurement is complete by the time it is used.
    pass->need_peak_fbo = !delayed;
    return true;
}

} // namespace

// Tells whether hooks of a stage may change the size or rectangle of the image.
// qv_render_run_hooks rejects a changed size from hooks at other stages, where the geometry has
// already been settled.
bool qv_hook_stage_resizable(qv_hook_stage stage)
{
    switch (stage) {
    case QV_HOOK_RGB:
    case QV_HOOK_LUMA:
    case QV_HOOK_CHROMA:
    case QV_HOOK_ALPHA:
    case QV_HOOK_XYZ:
    case QV_HOOK_NATIVE:
    case QV_HOOK_MAINPRESUB:
        return true;
    default:
        return false;
    }
}

qv_lut_type qv_render_image_lut_type(const qv_custom_lut *lut, qv_lut_type type,
                                     qv_color_system image_sys)
{
    // An explicit type wins. The RGB to RGB test comes before the one against the image's system,
    // so for an RGB image such a table counts as normalised, not as a conversion.
    if (!lut || type != QV_LUT_UNKNOWN)
        return type;
    if (lut->repr_in.sys == QV_COLOR_SYSTEM_RGB && lut->repr_out.sys == QV_COLOR_SYSTEM_RGB)
        return QV_LUT_NORMALIZED;
    if (lut->repr_in.sys == image_sys && lut->repr_out.sys == QV_COLOR_SYSTEM_RGB)
        return QV_LUT_CONVERSION;
    return QV_LUT_NATIVE;
}

// Runs the enabled hooks of one stage in order, each receiving the image the previous one left.
// Returns true if at least one ran without an error, even when it produced no output.
bool qv_render_run_hooks(pass_state *pass, img_state *img, qv_hook_stage stage)
{
    if (!qv_render_has_fbo(pass))
        return false;

    qv_renderer rr = pass->rr;
    const qv_render_params *params = pass->params;
    const bool resizable = qv_hook_stage_resizable(stage);
    bool ran = false;

    for (int i = 0; i < params->num_hooks; i++) {
        const qv_hook *hook = params->hooks ? params->hooks[i] : nullptr;
        if (!hook || !(hook->stages & stage))
            continue;
        const unsigned long long sig = hook->signature;
        if (qv_render_hook_disabled(rr, hook->signature)) {
            QV_TRACE(rr->log, "Skipping hook %d (0x%llx) stage 0x%x", i, sig, (unsigned) stage);
            continue;
        }
        QV_TRACE(rr->log, "Dispatching hook %d (0x%llx) stage 0x%x", i, sig, (unsigned) stage);

        // Collects the first error of any step below. Once it is set the remaining steps are
        // skipped, and the hook is disabled at the end of the round.
        const char *report = nullptr;
        qv_hook_run_params hp = {};
        hp.gpu = rr->gpu;
        hp.dispatch = rr->dp;
        hp.get_tex = qv_render_hook_get_tex;
        hp.priv = pass;
        hp.stage = stage;
        hp.rect = img->rect;
        hp.repr = img->repr;
        hp.color = img->color;
        hp.components = img->comps;
        hp.orig_repr = &pass->image.repr;
        hp.orig_color = &pass->image.color;
        hp.src_rect = pass->ref_rect;
        hp.dst_rect = pass->dst_rect;

        qv_hook_result res = {};
        switch (hook->input) {
        case QV_HOOK_SIG_NONE:
            break;
        case QV_HOOK_SIG_COLOR:
            // Converting the image for the hook changes it in place. A hook with no input leaves
            // it alone.
            hp.sh = qv_render_img_to_shader(pass, img);
            break;
        case QV_HOOK_SIG_TEX:
            hp.tex = qv_render_img_to_tex(pass, img, "../src/src/renderer:1043");
            if (!hp.tex)
                report = "Failed dispatching shader prior to hook!";
            break;
        default:
            report = "Failed executing hook, disabling";
            break;
        }

        if (!report) {
            // A hook without a callback leaves res empty and is reported as failed by the check
            // below.
            if (hook->hook)
                res = hook->hook(hook->priv, &hp);
            // A hook that says it succeeded must also describe a usable output.
            const bool bad_output =
                (res.output == QV_HOOK_SIG_COLOR && !res.sh) ||
                (res.output == QV_HOOK_SIG_TEX && !res.tex) ||
                (res.output != QV_HOOK_SIG_NONE && res.output != QV_HOOK_SIG_COLOR &&
                 res.output != QV_HOOK_SIG_TEX) ||
                (res.output != QV_HOOK_SIG_NONE && (res.components < 1 || res.components > 4));
            if (!hook->hook || res.failed || bad_output)
                report = "Failed executing hook, disabling";
        }

        if (!report && res.output != QV_HOOK_SIG_NONE) {
            int w, h;
            if (res.output == QV_HOOK_SIG_COLOR) {
                // A shader without a fixed size keeps the image's.
                w = res.sh->output_w ? res.sh->output_w : img->w;
                h = res.sh->output_h ? res.sh->output_h : img->h;
            } else {
                w = res.tex->params.w;
                h = res.tex->params.h;
            }
            // A stage with fixed geometry must get the same size and exactly the same rectangle
            // back. The image is replaced only after this test.
            if (!resizable && (w != img->w || h != img->h || !rect_equal(res.rect, img->rect))) {
                report = "User hook tried resizing non-resizable stage!";
            } else {
                img->w = w;
                img->h = h;
                img->fmt = nullptr;
                img->sh = res.output == QV_HOOK_SIG_COLOR ? res.sh : nullptr;
                img->tex = res.output == QV_HOOK_SIG_TEX ? res.tex : nullptr;
                // The fallback texture and message belonged to the work before the hook. Kept,
                // they would undo the hook's output on a later failure and blame the wrong
                // feature.
                img->err_msg = nullptr;
                img->err_enum = 0;
                img->err_tex = nullptr;
                img->rect = res.rect;
                img->repr = res.repr;
                img->color = res.color;
                img->comps = res.components;
            }
        }

        if (report) {
            QV_ERR(rr->log, "%s", report);
            // Disabling goes by signature, so the hook is also skipped when the same signature
            // comes up at another stage.
            qv_render_disable_hook(rr, hook->signature);
            continue;
        }
        ran = true;
    }

    // Keep the image usable whatever the hooks did with it.
    if (!img->sh && !img->tex)
        img->sh = qv_dispatch_begin(rr->dp);
    return ran;
}

// Turns the planes of the frame into pass->img: one decoded, premultiplied shader the size of the
// reference plane's crop. Returns false when planes cannot be merged or sampled; the features
// involved have then been switched off through the error flags, and pass->img has not been
// written.
bool qv_render_read_image(pass_state *pass)
{
    qv_renderer rr = pass->rr;
    qv_log log = rr->log;
    const qv_frame &image = pass->image;
    const int num = std::clamp(image.num_planes, 0, 4);
    const int ref = pass->src_ref;

    // 1. Plane records.
    plane_state planes[4] = {};
    for (int i = 0; i < num; i++) {
        plane_state &st = planes[i];
        st.type = qv_frame_plane_type(&image, i);
        st.plane = image.planes[i];
        st.img.w = st.plane.texture->params.w;
        st.img.h = st.plane.texture->params.h;
        st.img.tex = st.plane.texture;
        st.img.repr = image.repr;
        st.img.color = image.color;
        st.img.comps = st.plane.components;
    }

    // 2. and 3.
    deinterlace_planes(pass, planes, num);
    if (!merge_planes(pass, planes, num))
        return false;

    // 4. Neutral values of the encoding.
    const int depth = image.repr.bits.sample_depth;
    // The factor converts fractions of a power of two to the texture's normalised range. At 8 bits
    // k is 256/255, so limited black becomes 16/255 and neutral chroma 128/255; at 10 bits they
    // are 64/1023 and 512/1023.
    const float k = depth > 0 ? std::ldexp(1.0f, depth) / (std::ldexp(1.0f, depth) - 1.0f) : 1.0f;
    const float neutral_y = qv_color_levels_guess(&image.repr) == QV_COLOR_LEVELS_LIMITED
                                ? 0.0625f * k : 0.0f;
    // In systems without chroma differences, such as RGB, channels 1 and 2 rest at black like
    // channel 0.
    const float neutral_c = qv_color_system_is_ycbcr_like(image.repr.sys) ? 0.5f * k
                                                                           : neutral_y;

    // 5. Per-plane steps.
    const qv_tex ref_tex = image.planes[ref].texture;
    for (int i = 0; i < num; i++) {
        plane_state &st = planes[i];
        if (!st.type)
            continue;

        const float sx = qv_plane_scale(st.plane.texture->params.w, ref_tex->params.w);
        const float sy = qv_plane_scale(st.plane.texture->params.h, ref_tex->params.h);
        const qv_rect2df &crop = pass->ref_rect;
        // The crop is given in reference pixels, so the shift is subtracted before scaling. For a
        // plane at scale 0.5 with shift -0.5, x0 = 100 becomes 0.5 * 100.5 = 50.25.
        st.img.rect = {sx * (crop.x0 - st.plane.shift_x), sy * (crop.y0 - st.plane.shift_y),
                       sx * (crop.x1 - st.plane.shift_x), sy * (crop.y1 - st.plane.shift_y)};
        // Derived from the reference height, not from the texture, so that padding rows of a
        // subsampled plane do not move the mirror line used for flipped planes.
        st.plane_h = ref_tex->params.h * sy;
        QV_TRACE(log, "Plane %d:", i);
        log_plane(pass, st);

        float neutral[3] = {0, 0, 0};
        // Entries follow the order of the plane's components, not the channel numbers: a chroma
        // plane mapped to 1, 2 fills the first two. Alpha and unused components take no entry.
        for (int c = 0, n = 0; c < st.plane.components && c < 4; c++) {
            switch (st.plane.component_mapping[c]) {
            case 0: neutral[n++] = neutral_y; break;
            case 1:
            case 2: neutral[n++] = neutral_c; break;
            default: break;
            }
        }

        // The order is fixed: debanding first, then grain on the smoothed plane, then the user's
        // hooks on the finished result.
        deband_plane(pass, st, neutral);
        grain_plane(pass, st, i);
        if (qv_render_run_hooks(pass, &st.img, plane_hook_stage(st.type))) {
            QV_TRACE(log, "After user hooks:");
            log_plane(pass, st);
        }
    }

    // 6. The main shader; channels no plane provides keep the neutral values.
    qv_shader sh = qv_dispatch_begin_unique(rr->dp, true);
    qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0);
    qv_str_builder_printf(sh->body,
                          "vec4 color = vec4(%s, vec2(%s), 1.0);   \n"
                          "// pass_read_image                        \n"
                          "{                                         \n"
                          "vec4 tmp;                                 \n",
                          qv_shader_add_const_float(sh, "neutral_luma", neutral_y),
                          qv_shader_add_const_float(sh, "neutral_chroma", neutral_c));

    // 7. The reference rectangle rounded to whole texels.
    const qv_rect2df R = planes[ref].img.rect;
    // The origin is cut to a whole texel and the lost fraction kept in off_x and off_y. A
    // reference from 10.5 to 110.9 gives x0 = 10, W = 100 and off_x = 0.5.
    const int x0 = qv_sat_int(std::trunc(R.x0)), y0 = qv_sat_int(std::trunc(R.y0));
    // An image region below half a texel still needs one texel to sample.
    const int W = std::max(qv_sat_int(std::round((double) R.x1 - R.x0)), 1);
    const int H = std::max(qv_sat_int(std::round((double) R.y1 - R.y0)), 1);
    QV_TRACE(log, "Rounded reference rect: {%d %d %d %d}", x0, y0, x0 + W, y0 + H);
    const float off_x = R.x0 - x0, off_y = R.y0 - y0;
    const float rx = R.x1 - R.x0, ry = R.y1 - R.y0;
    // Guards the divisions below against an empty reference rectangle.
    const float div_x = rx > 0 ? rx : 1.0f, div_y = ry > 0 ? ry : 1.0f;

    // 8. Align, sample and merge every plane.
    for (int i = 0; i < num; i++) {
        plane_state &st = planes[i];
        if (!st.type)
            continue;

        const qv_rect2df P = st.img.rect;
        const float px = P.x1 - P.x0, py = P.y1 - P.y0;
        qv_rect2df A;
        // Moves each plane by the same fraction and stretches it to the same whole size, in its
        // own scale. With the reference 10.5 to 110.9, half-size chroma 5.25 to 55.45 becomes 5.0
        // to 55.0, so all planes share one texel grid.
        A.x0 = P.x0 - px / div_x * off_x;
        A.x1 = A.x0 + (W / div_x) * px;
        A.y0 = P.y0 - py / div_y * off_y;
        A.y1 = A.y0 + (H / div_y) * py;
        if (st.plane.flipped) {
            // Mirrors both edges at the plane height: 0 to 540 becomes 540 to 0, and the reversed
            // rectangle makes the sampler read bottom to top.
            A.y0 = st.plane_h - A.y0;
            A.y1 = st.plane_h - A.y1;
        }
        QV_TRACE(log, "Aligning plane %d: {%f %f %f %f} -> {%f %f %f %f}%s", i, P.x0, P.y0, P.x1,
                 P.y1, A.x0, A.y0, A.x1, A.y1, st.plane.flipped ? " (flipped) " : "");

        // Sampling normalises the values: the plane's repr then describes
        // normalised values.
        qv_sample_src src = {};
        src.rect = A;
        src.address_mode = st.plane.address_mode;
        src.components = st.img.comps;
        src.new_w = W;
        src.new_h = H;
        // Updates the plane's representation in place, and the reference plane's version later
        // describes the whole image. The scale itself must then be applied exactly once, by the
        // sampler or by the direct path below.
        src.scale = qv_color_repr_normalize(&st.img.repr);

        qv_shader psh = nullptr;
        const qv_rect2df whole = {0, 0, (float) W, (float) H};
        // A pending shader that already has the right size and position is used as it is, which
        // saves a render pass and a resampling.
        if (st.img.sh && st.img.w == W && st.img.h == H && rect_equal(A, whole)) {
            psh = st.img.sh;
            // Ownership moves to psh; otherwise the cleanup after a failure would release the
            // shader twice.
            st.img.sh = nullptr;
            // Not resampled, so the normalisation is applied here.
            if (src.scale != 1.0f) {
                qv_str_builder_printf(psh->body, "color *= vec4(%s); \n",
                                      qv_shader_add_const_float(psh, "scale", src.scale));
            }
        } else {
            src.tex = plane_to_tex(pass, &st.img, "../src/src/renderer:1748");
            if (!src.tex)
                continue; // its channels keep the neutral values
            // Each plane has its own scaler state, since planes may be scaled by different ratios.
            psh = qv_render_scaler_shader(pass, true, rr->src_scalers[i], SAMPLER_SCALE_PLANE,
                                          nullptr, &src);
        }

        const char *sub = qv_shader_merge_sub(sh, psh);
        if (!sub) {
            // Render the plane on its own and sample the result instead.
            qv_tex tex = qv_render_fbo_get(pass, W, H, nullptr, st.img.comps,
                                           "../src/src/renderer:1764");
            bool ok = false;
            if (tex) {
                // The first merge failed, so the sampled plane is rendered to a texture of the
                // output size. The simple shader reading that texture is then merged in its place.
                qv_dispatch_params dp = {};
                dp.shader = &psh;
                dp.target = tex;
                ok = qv_dispatch_finish(rr->dp, &dp);
            }
            if (ok) {
                psh = direct_shader(pass, tex);
                sub = qv_shader_merge_sub(sh, psh);
            }
            if (!sub) {
                QV_ERR(log, "Failed dispatching subpass for plane.. disabling all plane shaders");
                // Features that add per-plane work are switched off together, because it is not
                // known which of them made the shader impossible. Everything still pending is
                // released before giving up.
                qv_render_set_error(pass, QV_RENDER_ERR_SAMPLING | QV_RENDER_ERR_DEBANDING |
                                              QV_RENDER_ERR_FILM_GRAIN);
                qv_dispatch_abort(rr->dp, &psh);
                qv_dispatch_abort(rr->dp, &sh);
                for (int p = 0; p < num; p++)
                    qv_dispatch_abort(rr->dp, &planes[p].img.sh);
                return false;
            }
        }

        qv_str_builder_printf(sh->body, "tmp = %s(); \n", sub);
        for (int c = 0; c < st.plane.components && c < 4; c++) {
            // Component c of the plane goes to the channel it is mapped to; unmapped ones are
            // ignored. When two planes supply the same channel, the later one wins.
            const int ch = st.plane.component_mapping[c];
            if (ch < 0 || ch > 3)
                continue;
            qv_str_builder_printf(sh->body, "color[%d] = tmp[%d];\n", ch, c);
        }
        qv_dispatch_abort(rr->dp, &psh);
    }

    // 9. The pass image.
    qv_str_builder_const_str(sh->body, "}\n");
    img_state &img = pass->img;
    img = img_state{};
    img.w = W;
    img.h = H;
    img.sh = sh;
    // The image is W by H texels, but the wanted region keeps its exact fractional edges, 0.5 to
    // 100.9 in the example above, so that the main scaler can still honour them.
    img.rect = {off_x, off_y, off_x + rx, off_y + ry};
    img.repr = planes[ref].img.repr;
    img.color = image.color;
    // With no known alpha mode there is no fourth component to carry on.
    img.comps = img.repr.alpha != QV_ALPHA_UNKNOWN ? 4 : 3;
    // From here on the rectangle is relative to the pass image and no longer to the frame. The
    // plane loop above needs the frame version, so this must stay after it.
    pass->ref_rect = img.rect;

    // 10. to 14.
    qv_render_run_hooks(pass, &img, QV_HOOK_NATIVE);
    decode_image(pass);
    qv_render_run_hooks(pass, &img, QV_HOOK_MAINPRESUB);

    // 15. and 16.
    if (!detect_peak(pass))
        qv_reset_detected_peak(rr->peak_state);
    return true;
}
