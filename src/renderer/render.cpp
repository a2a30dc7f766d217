// The render entry: one render call's pass state, its setup (acquire, checks,
// geometry, intermediate formats, ICC, colour defaults) and cleanup, the
// target-only path, and turning the pass image into a texture or a shader.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "renderer/renderer_internal.h"

namespace {

// One candidate format request. `caps` is what the format must offer besides being renderable,
// which the search adds itself.
struct fbo_row {
    qv_fmt_type type;
    int depth;
    qv_fmt_caps caps;
};

// Order is preference, because the search stops at the first row with a usable four-component
// format. Half float comes first and the 8-bit rows last, and a linearly filterable format is
// tried before one that can merely be sampled.
constexpr fbo_row fbo_rows[] = {
    {QV_FMT_FLOAT, 16, QV_FMT_CAP_LINEAR},   {QV_FMT_FLOAT, 16, QV_FMT_CAP_SAMPLEABLE},
    {QV_FMT_UNORM, 16, QV_FMT_CAP_LINEAR},   {QV_FMT_SNORM, 16, QV_FMT_CAP_LINEAR},
    {QV_FMT_UNORM, 16, QV_FMT_CAP_SAMPLEABLE}, {QV_FMT_SNORM, 16, QV_FMT_CAP_SAMPLEABLE},
    {QV_FMT_UNORM, 8, QV_FMT_CAP_LINEAR},    {QV_FMT_UNORM, 8, QV_FMT_CAP_SAMPLEABLE},
};
// Index of the first 8-bit row in `fbo_rows`. It must follow any row inserted above it, since
// `low_depth_fbos` starts the search here and so skips the 16-bit rows.
constexpr int fbo_low_depth_row = 6;

// Fills `fbofmt[1]` to `fbofmt[4]`, indexed by component count. The four-component format picks
// the row and the narrower ones follow from it. If no row fits, the array keeps its contents and
// the FBO error is set, which the setup tests before searching.
void find_fbo_formats(pass_state *pass)
{
    qv_renderer rr = pass->rr;
    qv_gpu gpu = rr->gpu;
    int first = pass->params->low_depth_fbos ? fbo_low_depth_row : 0;
    for (int r = first; r < (int) std::size(fbo_rows); r++) {
        const fbo_row &row = fbo_rows[r];
        qv_fmt f4 = qv_find_fmt(gpu, row.type, 4, row.depth, 0,
                                (qv_fmt_caps) (row.caps | QV_FMT_CAP_RENDERABLE));
        if (!f4)
            continue;
        pass->fbofmt[4] = f4;
        // Narrower entries with the same capabilities; a missing one takes
        // the next wider entry.
        for (int n = 3; n >= 1; n--) {
            // Counting down means entry `n + 1` is already filled. If the 3- and 2-component
            // formats are both missing, entry 3 takes entry 4 and entry 2 then takes entry 3, so
            // both end up with the four-component format.
            qv_fmt f = qv_find_fmt(gpu, row.type, n, row.depth, 0, f4->caps);
            pass->fbofmt[n] = f ? f : pass->fbofmt[n + 1];
        }
        return;
    }
    QV_WARN(rr->log, "Found no renderable FBO format! Most features disabled");
    qv_render_set_error(pass, QV_RENDER_ERR_FBO);
}

// Coordinates far outside any texture stay representable.
float to_float(double v)
{
    // Clamping comes before the cast because converting a double outside the range of float is
    // undefined behaviour.
    return (float) std::clamp(v, -(double) FLT_MAX, (double) FLT_MAX);
}

int rot4(int r)
{
    // The remainder keeps the sign of its left operand, so 4 is added before the second one: -1
    // gives -1, then 3. The result is a count of quarter turns from 0 to 3, also for negative
    // input.
    return ((r % 4) + 4) % 4;
}

void widen_crop(qv_frame *f, int ref)
{
    qv_tex tex = f->planes[ref].texture;
    qv_rect2df &c = f->crop;
    // An axis whose two edges are both zero counts as unset, and one unset axis is enough to reset
    // both far edges. An all-zero crop on a 1920x1080 reference texture becomes 0,0 to 1920,1080.
    // The near edges keep their values.
    if ((!c.x0 && !c.x1) || (!c.y0 && !c.y1)) {
        c.x1 = (float) tex->params.w;
        c.y1 = (float) tex->params.h;
    }
}

// The crop rules: `dst` is the target crop in the image's orientation, `src`
// the image crop (NULL without an image), `w` x `h` the target's size in that
// orientation. Sets the pass's destination and reference rectangles.
void place_crops(pass_state *pass, qv_rect2df dst, const qv_rect2df *src_in, float w, float h)
{
    qv_rect2df src = src_in ? *src_in : qv_rect2df{};
    // Flips must be read before the rectangles are normalized, which loses the edge order. Source
    // and destination flipped on the same axis cancel out, so only a difference between them
    // counts.
    const bool flip_x = (dst.x1 < dst.x0) != (src.x1 < src.x0);
    const bool flip_y = (dst.y1 < dst.y0) != (src.y1 < src.y0);
    qv_rect2df_normalize(&dst);
    qv_rect2df_normalize(&src);

    // Pixels outside the target cannot be written, so the destination is cut to it. A crop lying
    // wholly outside collapses to zero size, for example 2000..2100 on a width of 1920 becomes
    // 1920..1920.
    qv_rect2df clamped = {
        std::clamp(dst.x0, 0.0f, w), std::clamp(dst.y0, 0.0f, h),
        std::clamp(dst.x1, 0.0f, w), std::clamp(dst.y1, 0.0f, h),
    };
    qv_rect2d rounded = qv_rect2df_round(&clamped);

    if (src_in) {
        // Move the source by the map that took the destination to its
        // rounded form, so that it covers exactly the destination pixels.
        const double dw = (double) dst.x1 - dst.x0, dh = (double) dst.y1 - dst.y0;
        // Source units per destination pixel. An empty destination axis gives 0 instead of a
        // division by zero, and the source then collapses to its near edge.
        const double sx = dw > 0.0 ? ((double) src.x1 - src.x0) / dw : 0.0;
        const double sy = dh > 0.0 ? ((double) src.y1 - src.y0) / dh : 0.0;
        // Example: destination -50..150 on a target 100 wide, source 0..100. The destination is
        // cut to 0..100 and `sx` is 0.5, so the source becomes 25..75: the visible half, at an
        // unchanged scale.
        qv_rect2df ref = {
            to_float(src.x0 + (rounded.x0 - (double) dst.x0) * sx),
            to_float(src.y0 + (rounded.y0 - (double) dst.y0) * sy),
            to_float(src.x0 + (rounded.x1 - (double) dst.x0) * sx),
            to_float(src.y0 + (rounded.y1 - (double) dst.y0) * sy),
        };
        pass->ref_rect = ref;
    }

    // The flip is put back on the destination alone, so `dst_rect` may have x1 below x0 while
    // `ref_rect` stays in normalized order.
    if (flip_x)
        std::swap(rounded.x0, rounded.x1);
    if (flip_y)
        std::swap(rounded.y0, rounded.y1);
    pass->dst_rect = rounded;
}

// Fills in what the host left unset and keeps values already given. `ref` selects the plane whose
// texture size and format serve as the evidence.
void color_defaults(qv_frame *f, int ref)
{
    qv_tex tex = f->planes[ref].texture;
    // Handled before the guess by size, which would otherwise set the primaries first and leave
    // this default without effect.
    if (f->repr.sys == QV_COLOR_SYSTEM_XYZ) {
        if (!f->color.primaries)
            f->color.primaries = QV_COLOR_PRIMARIES_DCI_P3;
        if (!f->color.transfer)
            f->color.transfer = QV_COLOR_TRANSFER_ST428;
    }
    if (!f->color.primaries)
        f->color.primaries = qv_color_primaries_guess(tex->params.w, tex->params.h);

    qv_bit_encoding &bits = f->repr.bits;
    qv_fmt fmt = tex->params.format;
    // Example: a 16-bit texture with `color_depth` 10 gets a sample depth of 16 and 6 added to the
    // shift. With `color_depth` unset both depths are 16 and the shift is unchanged. A colour
    // depth above the sample depth is lowered to it, so the amount added is not negative.
    if (!bits.sample_depth && fmt->type == QV_FMT_UNORM) {
        bits.sample_depth = fmt->component_depth[0];
        bits.color_depth = bits.color_depth ? std::min(bits.color_depth, bits.sample_depth)
                                            : bits.sample_depth;
        bits.bit_shift += bits.sample_depth - bits.color_depth;
    }
}

// Goes by the component mappings, not by the texture formats: a fourth component that is not
// mapped to alpha does not count.
bool maps_alpha(const qv_frame *f)
{
    for (int i = 0; i < f->num_planes; i++) {
        const qv_plane &p = f->planes[i];
        for (int c = 0; c < p.components; c++) {
            if (p.component_mapping[c] == QV_CHANNEL_A)
                return true;
        }
    }
    return false;
}

// The flag is also set when the frame has no acquire callback, and stays unset when the callback
// fails, so a failed acquire is not followed by a release.
bool acquire_frame(qv_gpu gpu, const qv_frame *f, bool *acquired)
{
    if (f->acquire && !f->acquire(gpu, f))
        return false;
    *acquired = true;
    return true;
}

// Clearing the flag makes a second call harmless, so cleanup can run after a partial setup or more
// than once.
void release_frame(qv_gpu gpu, const qv_frame *f, bool *acquired)
{
    if (*acquired && f->release)
        f->release(gpu, f);
    *acquired = false;
}

} // namespace

// On failure this runs the cleanup itself, so callers just return. On success the caller owes one
// `qv_render_pass_cleanup`. The steps depend on their order: geometry and defaults read reference
// planes that are valid only after the checks.
bool qv_render_pass_setup(pass_state *pass, const pass_setup_opts &opts)
{
    qv_renderer rr = pass->rr;
    qv_gpu gpu = rr->gpu;
    const qv_render_params *params = pass->params;
    qv_frame *image = pass->has_image ? &pass->image : nullptr;
    qv_frame *target = &pass->target;

    // 1. Acquire; callbacks see the pass's copies.
    if (opts.acquire_target && !acquire_frame(gpu, target, &pass->acquired_target))
        goto fail;
    if (image && opts.acquire_image) {
        if (!acquire_frame(gpu, image, &pass->acquired_image))
            goto fail;
        // The neighbouring frames are acquired just for Yadif on a field-based image; otherwise
        // they stay untouched.
        if (image->field != QV_FIELD_NONE && params->deinterlace_params &&
            params->deinterlace_params->algo == QV_DEINTERLACE_YADIF) {
            if (image->prev) {
                // The neighbour is copied into the pass and the image pointed at the copy, so that
                // acquire, rendering and release all work on the same record. The host's record is
                // not modified.
                pass->prev = *image->prev;
                image->prev = &pass->prev;
                if (!acquire_frame(gpu, &pass->prev, &pass->acquired_prev))
                    goto fail;
            }
            if (image->next) {
                pass->next = *image->next;
                image->next = &pass->next;
                if (!acquire_frame(gpu, &pass->next, &pass->acquired_next))
                    goto fail;
            }
        }
    }

    // 2. Checks. An image that is not checked must still give a reference
    // plane with a texture.
    if (!qv_frame_check(rr->log, target, image && opts.acquire_image ? image : nullptr, gpu))
        goto fail;
    // The plane count is tested first, so short-circuiting keeps the reference plane lookup from
    // running on a count out of range.
    if (image && !opts.acquire_image &&
        (image->num_planes < 1 || image->num_planes > 4 ||
         !image->planes[qv_frame_ref_plane(image)].texture)) {
        QV_ERR(rr->log, "Render pass image without planes");
        goto fail;
    }

    // 3, 4. Geometry.
    pass->dst_ref = qv_frame_ref_plane(target);
    widen_crop(target, pass->dst_ref);
    {
        // The enclosing braces are needed: a `goto fail` may not jump into the scope of
        // initialized variables.
        qv_tex ttex = target->planes[pass->dst_ref].texture;
        if (image) {
            pass->src_ref = qv_frame_ref_plane(image);
            widen_crop(image, pass->src_ref);
            // Rotation of the image relative to the target. Image 1 and target 3 give -2, which
            // wraps to 2. Without an image, its rotation counts as 0.
            pass->rotation = rot4(rot4(image->rotation) - rot4(target->rotation));
        } else {
            pass->src_ref = -1;
            pass->rotation = rot4(-rot4(target->rotation));
        }
        qv_rect2df dst = target->crop;
        // Turns the target crop back into the image's orientation, where `place_crops` can compare
        // the two. For an odd number of quarter turns the target size is swapped to match, so
        // 1920x1080 becomes 1080x1920.
        qv_rect2df_rotate(&dst, rot4(-pass->rotation));
        float w = (float) ttex->params.w, h = (float) ttex->params.h;
        if (pass->rotation % 2)
            std::swap(w, h);
        place_crops(pass, dst, image ? &image->crop : nullptr, w, h);
    }

    // 5. Intermediate formats.
    if (opts.find_formats) {
        // Cleared first, so that with FBOs disabled or already failed every entry is null. When
        // `find_formats` is off, the pass keeps the formats it came with.
        std::fill(std::begin(pass->fbofmt), std::end(pass->fbofmt), nullptr);
        if (!params->no_fbos && !qv_render_has_error(pass, QV_RENDER_ERR_FBO))
            find_fbo_formats(pass);
    }

    // 6. ICC profiles, which may replace the colour spaces.
    if (image)
        pass->src_icc = qv_render_icc_update(pass, &rr->icc_image, image);
    pass->dst_icc = qv_render_icc_update(pass, &rr->icc_target, target);

    // 7, 8. Colour and alpha defaults.
    if (image) {
        color_defaults(image, pass->src_ref);
        // Runs between the two default steps on purpose: the image must have its primaries by now,
        // while the target's gaps must still be open. Filling the target earlier would fix its
        // primaries by texture size before the mapping sees them.
        qv_color_space_infer_map(&image->color, &target->color);
        color_defaults(target, pass->dst_ref);
        if (!image->repr.alpha && maps_alpha(image))
            image->repr.alpha = QV_ALPHA_INDEPENDENT;
    } else {
        color_defaults(target, pass->dst_ref);
        qv_color_space_infer(&target->color);
    }
    if (!target->repr.alpha && maps_alpha(target))
        target->repr.alpha = QV_ALPHA_PREMULTIPLIED;

    // 9.
    pass->tmp = qv_zalloc(nullptr, 1);
    return true;

fail:
    qv_render_pass_cleanup(pass);
    return false;
}

// Undoes the setup from any point it reached, relying on the acquired flags. Frames are released
// in the reverse order of their acquisition. With `release_target` false the target stays acquired
// and its flag stays set.
void qv_render_pass_cleanup(pass_state *pass, bool release_target)
{
    qv_renderer rr = pass->rr;
    qv_dispatch_abort(rr->dp, &pass->img.sh);
    // The dispatcher must not keep pointing at a pass that is going away.
    if (rr->dp->info_priv == pass)
        qv_dispatch_callback(rr->dp, nullptr, nullptr);

    qv_gpu gpu = rr->gpu;
    release_frame(gpu, &pass->next, &pass->acquired_next);
    release_frame(gpu, &pass->prev, &pass->acquired_prev);
    release_frame(gpu, &pass->image, &pass->acquired_image);
    if (release_target)
        release_frame(gpu, &pass->target, &pass->acquired_target);

    // `fbos_used` is allocated under `tmp`, so it is reset together with it; otherwise its element
    // pointer would dangle.
    qv_free(pass->tmp);
    pass->tmp = nullptr;
    pass->fbos_used = {};
}

// Needs a finished setup, since `tmp` owns the array grown here. It also registers the pass with
// the dispatcher, a pointer that cleanup takes back.
void qv_render_frame_start(pass_state *pass)
{
    qv_renderer rr = pass->rr;
    const qv_render_params *params = pass->params;
    qv_dispatch_callback(rr->dp, pass, qv_render_info_forward);
    qv_dispatch_reset_frame(rr->dp);
    if (params->hooks) {
        for (int i = 0; i < params->num_hooks; i++) {
            const qv_hook *hook = params->hooks[i];
            if (hook && hook->reset)
                hook->reset(hook->priv);
        }
    }

    qv_array<uint8_t> &used = pass->fbos_used;
    // Brings the array to one flag per FBO of the renderer, growing or cutting it as needed. The
    // memset is still required because entries from an earlier call may be marked.
    while (used.num < rr->fbos.num)
        qv_array_append(pass->tmp, used, uint8_t{0});
    used.num = rr->fbos.num;
    if (used.num)
        memset(used.elem, 0, (size_t) used.num);
}

// Makes the image stand as a texture by dispatching its shader into an FBO. An image that already
// has one is returned as is. On failure the result is the error texture, which may be null; the
// image then holds a new shader, so callers must test the result.
qv_tex qv_render_img_to_tex(pass_state *pass, img_state *img, const char *tag)
{
    if (img->tex)
        return img->tex;

    qv_renderer rr = pass->rr;
    // The requested format applies to one conversion and is cleared once read.
    qv_fmt fmt = img->fmt;
    img->fmt = nullptr;
    qv_tex tex = qv_render_fbo_get(pass, img->w, img->h, fmt, img->comps, tag);

    // Copied out now because the fields are reset below before the failure path needs them.
    qv_tex err_tex = img->err_tex;
    const char *err_msg = img->err_msg;
    int err_enum = img->err_enum;

    if (!tex) {
        QV_ERR(rr->log, "Failed creating FBO texture! Disabling advanced rendering..");
        // Without formats, later steps of this pass have no intermediate format to ask for. The
        // shader is aborted as it will not be dispatched.
        std::fill(std::begin(pass->fbofmt), std::end(pass->fbofmt), nullptr);
        qv_dispatch_abort(rr->dp, &img->sh);
        qv_render_set_error(pass, QV_RENDER_ERR_FBO);
    } else {
        qv_dispatch_params dparams{};
        dparams.shader = &img->sh;
        dparams.target = tex;
        bool ok = qv_dispatch_finish(rr->dp, &dparams);
        // The shader is given up whether or not the dispatch succeeded, so it must not be used or
        // aborted again.
        img->sh = nullptr;
        img->err_msg = nullptr;
        img->err_enum = 0;
        img->err_tex = nullptr;
        if (ok) {
            img->tex = tex;
            return tex;
        }
        QV_ERR(rr->log, "%s", err_msg ? err_msg : "Failed dispatching intermediate pass!");
        qv_render_set_error(pass, err_enum);
    }

    // Continue from the error texture, or from a fresh shader without one, so
    // that the image always stands as one of the two.
    img->err_msg = nullptr;
    img->err_enum = 0;
    img->err_tex = nullptr;
    img->tex = err_tex;
    if (!err_tex)
        img->sh = qv_dispatch_begin(rr->dp);
    return err_tex;
}

// The reverse conversion: a texture is wrapped in a new shader that samples it, and `tex` is
// cleared so the image stands as one of the two. An image without a texture returns its current
// shader.
qv_shader qv_render_img_to_shader(pass_state *pass, img_state *img)
{
    if (img->tex) {
        qv_shader sh = qv_dispatch_begin(pass->rr->dp);
        qv_sample_src src{};
        src.tex = img->tex;
        qv_shader_sample_direct(sh, &src);
        img->sh = sh;
        img->tex = nullptr;
    }
    return img->sh;
}

void qv_render_log_plane(pass_state *pass, const qv_plane *plane, qv_plane_type type,
                         const img_state *img)
{
    qv_log log = pass->rr->log;
    QV_TRACE(log, "    Type: %s", qv_plane_type_name(type));
    const int *m = plane->component_mapping;
    // Clamping lets an out-of-range count still print a line, and no more than four mapping
    // entries are read.
    switch (std::clamp(plane->components, 0, 4)) {
    case 0: QV_TRACE(log, "    Components: (none)"); break;
    case 1: QV_TRACE(log, "    Components: {%d}", m[0]); break;
    case 2: QV_TRACE(log, "    Components: {%d %d}", m[0], m[1]); break;
    case 3: QV_TRACE(log, "    Components: {%d %d %d}", m[0], m[1], m[2]); break;
    case 4: QV_TRACE(log, "    Components: {%d %d %d %d}", m[0], m[1], m[2], m[3]); break;
    }
    QV_TRACE(log, "    Rect: {%f %f} -> {%f %f}", img->rect.x0, img->rect.y0, img->rect.x1,
             img->rect.y1);
    QV_TRACE(log, "    Bits: %d (used) / %d (sampled), shift %d", img->repr.bits.color_depth,
             img->repr.bits.sample_depth, img->repr.bits.bit_shift);
}

// Clears the target and draws its overlays without an image. It acquires and releases the target
// itself, so a caller must not still hold it from a pass of its own.
bool qv_render_target_only(qv_renderer rr, const qv_frame *target, const qv_render_params *params)
{
    if (!rr)
        return false;
    if (!target) {
        QV_ERR(rr->log, "Cannot render without a target frame");
        return false;
    }
    if (!params)
        params = &qv_render_default_params;

    // Nothing to draw: the target is neither acquired nor touched, only
    // checked.
    if (params->no_target_clear && !target->num_overlays)
        return qv_frame_check(rr->log, target, nullptr, rr->gpu);

    pass_state pass{};
    pass.rr = rr;
    pass.params = params;
    pass.info.stage = QV_RENDER_STAGE_BLEND;
    pass.target = *target;
    pass.src_ref = -1;
    // Acquire and check before the first touch of the target.
    if (!qv_render_pass_setup(&pass, pass_setup_opts{}))
        return false;

    if (!params->no_target_clear) {
        // Transparency is turned into alpha: 0.25 gives 0.75.
        const float rgba[4] = {params->bg_color[0], params->bg_color[1], params->bg_color[2],
                               1.0f - params->bg_transparency};
        // The host's record: the clear colour is in its representation as
        // given, before the pass filled in defaults.
        qv_frame_clear_rgba(rr->gpu, target, rgba);
    }

    // Overlays are drawn once per plane, each time with that plane's transform and component
    // mapping. Unlike the clear, this uses the pass's copy, whose colour and alpha defaults are
    // filled in.
    if (pass.target.num_overlays) {
        qv_render_frame_start(&pass);
        const qv_frame *t = &pass.target;
        for (int i = 0; i < t->num_planes; i++) {
            const qv_plane &p = t->planes[i];
            const qv_transform2x2 tf = qv_render_plane_transform(&pass, t, i);
            qv_render_draw_overlays(&pass, p.texture, p.components, p.component_mapping,
                                    t->overlays, t->num_overlays, t->color, t->repr, &tf);
        }
    }

    qv_render_pass_cleanup(&pass);
    return true;
}

bool qv_render_image(qv_renderer rr, const qv_frame *image, const qv_frame *target,
                     const qv_render_params *params)
{
    if (!rr)
        return false;
    if (!target) {
        QV_ERR(rr->log, "Cannot render without a target frame");
        return false;
    }
    if (!params)
        params = &qv_render_default_params;
    // Set before the image test so that it also applies to target-only rendering.
    qv_dispatch_set_dynamic(rr->dp, params->dynamic_constants);

    if (!image)
        return qv_render_target_only(rr, target, params);

    pass_state pass{};
    pass.rr = rr;
    pass.params = params;
    pass.info.stage = QV_RENDER_STAGE_FRAME;
    pass.image = *image;
    pass.target = *target;
    pass.has_image = true;
    if (!qv_render_pass_setup(&pass, pass_setup_opts{}))
        return false;

    // An empty destination leaves no image pixels, but clearing and overlays are still due.
    // Cleanup comes first because the target-only path acquires the target again from the host's
    // record.
    if (!qv_rect_w(pass.dst_rect) || !qv_rect_h(pass.dst_rect)) {
        qv_render_pass_cleanup(&pass);
        return qv_render_target_only(rr, target, params);
    }

    qv_render_frame_start(&pass);
    // Scaling runs only on an image that was read successfully. On failure the conversion and the
    // write are skipped, but cleanup below still runs and releases the frames.
    bool ok = qv_render_read_image(&pass) && qv_render_main_scale(&pass);
    if (ok) {
        qv_render_color_convert(&pass);
        ok = qv_render_write_target(&pass);
    }
    if (!ok)
        QV_ERR(rr->log, "Failed rendering image!");
    qv_render_pass_cleanup(&pass);
    return ok;
}
