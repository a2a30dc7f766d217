// Frame mixing: the weighted blend of several timed source frames into one
// target, with each frame rendered once into the renderer's frame cache.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hash.h"
#include "renderer/renderer_internal.h"

namespace {

// Also the size of the slot array in qv_render_image_mix, and so the most textures one blend
// shader binds. When more frames than this carry weight, mark_dropped picks the ones that stay.
constexpr int MAX_MIX_FRAMES = 16;
// Compared with the absolute raw weight, before the division by the sum: 0.0005 is left out, while
// -0.05 from a negative filter lobe stays in. The reference frame is exempt.
constexpr float MIX_WEIGHT_CUTOFF = 0.001f;
// Below this the weight sum cannot normalise the mix.
constexpr float MIX_MIN_WEIGHT_SUM = 1e-6f;

// Result of hash_params. The hash decides whether a cached texture still fits the settings; the
// flag matters in single-frame mode alone, where a cheap pipeline is rendered straight to the
// target instead of through the cache.
struct params_key {
    uint64_t hash;
    bool costly; // the frames' own pipeline is expensive enough to cache
};

uint64_t hash_into(uint64_t h, const void *data, size_t size)
{
    return qv_hash_combine(h, qv_hash_bytes(data, size));
}

// Hashes the raw bytes of the record, so a pointer member counts by its address and not by what it
// points to. Pointers whose contents were already hashed are therefore cleared in the copies
// first.
template <typename T>
uint64_t hash_rec(uint64_t h, const T *rec)
{
    return hash_into(h, rec, sizeof(T));
}

// One scaler config; the pointer in the copy is cleared once hashed. The
// built-in direct samplers under no_downscale_widening stay as pointer values.
uint64_t hash_scaler(uint64_t h, const qv_filter_config *&cfg, bool no_widening, bool &costly)
{
    if (!cfg)
        return h;
    // Returning before the pointer is cleared lets its address reach the key through the final
    // hash of the whole copy. The test is by address: a caller's own copy of the bilinear config
    // goes on to be hashed by content.
    if (no_widening && (cfg == &qv_filter_bilinear || cfg == &qv_filter_nearest))
        return h;
    if (cfg->kernel) {
        h = hash_rec(h, cfg->kernel);
        costly = true;
    }
    if (cfg->window) {
        h = hash_rec(h, cfg->window);
        costly = true;
    }
    // The kernel and window were hashed by content above, so their addresses are cleared in a
    // local copy; the caller's config stays untouched.
    qv_filter_config c;
    memcpy(&c, cfg, sizeof(c));
    c.kernel = nullptr;
    c.window = nullptr;
    h = hash_rec(h, &c);
    // The parameter is a reference to the pointer in hash_params' copy, so this keeps the config's
    // address out of the final hash.
    cfg = nullptr;
    return h;
}

// The key of the frame cache: everything that shapes a frame's content up to
// colour conversion, leaving out what only acts after mixing.
params_key hash_params(const qv_render_params *params)
{
    // A byte copy carries the padding along, which plain assignment need not do. That matters
    // because the copy is later hashed as raw bytes.
    qv_render_params p;
    memcpy(&p, params, sizeof(p));
    uint64_t h = 0;
    bool costly = false;

    h = hash_scaler(h, p.upscaler, p.no_downscale_widening, costly);
    h = hash_scaler(h, p.downscaler, p.no_downscale_widening, costly);

    if (p.deband_params) {
        h = hash_rec(h, p.deband_params);
        costly = true;
    }
    if (p.sigmoid_params) {
        h = hash_rec(h, p.sigmoid_params);
        costly = true;
    }
    if (p.deinterlace_params) {
        h = hash_rec(h, p.deinterlace_params);
        costly = true;
    }
    if (p.cone_params)
        h = hash_rec(h, p.cone_params);

    // For these three, a null pointer hashes like a pointer to the defaults, so switching between
    // the two forms does not invalidate cached frames. They do not mark the pipeline as costly
    // either.
    h = hash_rec(h, p.icc_params ? p.icc_params : &qv_icc_default_params);
    h = hash_rec(h, p.color_adjustment ? p.color_adjustment : &qv_color_adjustment_neutral);
    h = hash_rec(h, p.color_map_params ? p.color_map_params : &qv_color_map_default_params);

    if (p.peak_detect_params) {
        h = hash_rec(h, p.peak_detect_params);
        costly = true;
    }
    for (int i = 0; p.hooks && i < p.num_hooks; i++) {
        const qv_hook *hook = p.hooks[i];
        // An equality test, not a mask test: a hook that runs at the output stage and at another
        // one still shapes the cached frame and has to count.
        if (!hook || hook->stages == QV_HOOK_OUTPUT)
            continue;
        h = hash_rec(h, hook);
        costly = true;
    }
    if (p.lut) {
        // A LUT enters by its signature alone, so changed table data needs a new signature before
        // cached frames are rendered again.
        h = qv_hash_combine(h, p.lut->signature);
        costly = true;
    }

    // The contents are in the hash by now. Clearing the addresses lets a caller rebuild identical
    // parameter structs elsewhere for each call and still hit the cache.
    p.deband_params = nullptr;
    p.sigmoid_params = nullptr;
    p.deinterlace_params = nullptr;
    p.cone_params = nullptr;
    p.icc_params = nullptr;
    p.color_adjustment = nullptr;
    p.color_map_params = nullptr;
    p.peak_detect_params = nullptr;
    p.hooks = nullptr;
    p.num_hooks = 0; // output-only hooks must not change the key
    p.lut = nullptr;

    // Fields used by the blend, the output pass or reporting are reset, so that a new background
    // colour, for example, does not re-render the cached frames. A field added to qv_render_params
    // joins the key unless it is reset here, and a new pointer field needs its contents hashed as
    // well.
    p.frame_mixer = nullptr;
    p.blend_params = nullptr;
    p.distort_params = nullptr;
    p.dither_params = nullptr;
    p.error_diffusion = nullptr;
    memset(p.bg_color, 0, sizeof(p.bg_color));
    p.bg_transparency = 0.0f;
    p.no_target_clear = false;
    p.corner_radius = 0.0f;
    p.bg_tiles = false;
    memset(p.bg_tile_colors, 0, sizeof(p.bg_tile_colors));
    p.bg_tile_size = 0;
    p.trust_mix_cache = false;
    p.no_single_frame_cache = false;
    p.dither_high_depth = false;
    p.dynamic_constants = false;
    p.info_callback = nullptr;
    p.info_priv = nullptr;

    // Has to come last: it covers the plain fields left in the copy, plus the sampler addresses
    // that hash_scaler kept.
    h = hash_rec(h, &p);
    return { h, costly };
}

int rotation_mod4(qv_rotation rot)
{
    // The remainder of a negative number is negative in C++, hence the second step: -1 gives (-1 +
    // 4) % 4 = 3, and 5 gives (1 + 4) % 4 = 1.
    return ((rot % 4) + 4) % 4;
}

bool is_oversample(const qv_filter_config *mixer)
{
    // Recognised by the weight function, not by the config's address, so a custom config built on
    // the same function also takes the vsync-coverage path in frame_weight.
    return mixer->kernel && mixer->kernel->weight == qv_filter_function_oversample.weight;
}

// The weight of frame j, or false when the mixer leaves it out. Logs the
// reasons when `log` is set (the cap pre-pass runs it silently).
bool frame_weight(qv_log log, const qv_frame_mix *images, int j, int ref, bool single,
                  const qv_filter_config *mixer, float *out_w)
{
    const float ts = images->timestamps[j];
    // The blend is written by one output pass set up from the reference frame, so a frame with
    // another rotation cannot share it. Whole turns are ignored: 5 matches 1.
    const int rot = rotation_mod4(images->frames[j]->rotation);
    if (rot != rotation_mod4(images->frames[ref]->rotation)) {
        if (log)
            QV_TRACE(log, "  -> Skipping: incompatible rotation");
        return false;
    }

    if (single) {
        if (j != ref) {
            if (log)
                QV_TRACE(log, "  -> Skipping: no frame mixer");
            return false;
        }
        *out_w = 1.0f;
        return true;
    }

    // The weight is the filter sampled at the frame's timestamp, with the radius itself excluded:
    // for radius 2, a frame at -1.5 is sampled and one at 2.0 is skipped.
    if (!is_oversample(mixer)) {
        const float radius = mixer->kernel->radius;
        if (fabsf(ts) >= radius) {
            if (log)
                QV_TRACE(log, "  -> Skipping: outside filter radius (%f)", radius);
            return false;
        }
        *out_w = (float) qv_filter_sample(mixer, ts);
        if (log)
            QV_TRACE(log, "  -> Filter offset %f = weight %f", ts, *out_w);
        return true;
    }

    // With oversampling a frame lasts from its own timestamp to the next one's, and the last frame
    // has no end. Its weight is the share of the vsync interval it covers: with a vsync of 1.0, a
    // frame at -0.3 followed by one at 0.4 gets 0.4, and the second, if last, gets 0.6.
    const float next = j + 1 < images->num_frames ? images->timestamps[j + 1] : INFINITY;
    const float v = images->vsync_duration;
    if (ts > v || next < 0.0f) {
        if (log)
            QV_TRACE(log, "  -> Skipping: no intersection with vsync");
        return false;
    }
    const float lo = std::max(ts, 0.0f), hi = std::min(next, v);
    float w = (hi - lo) / v;
    if (log)
        QV_TRACE(log, "  -> Frame [%f, %f] intersects [%f, %f] = weight %f", lo, hi, 0.0, v, w);
    // A share below the kernel's first parameter becomes 0, but the frame is still reported as
    // taking part. The caller thus keeps its cache entry and leaves it out of the blend through
    // the cutoff, unless it is the reference.
    if (w < mixer->kernel->params[0]) {
        if (log)
            QV_TRACE(log, "     (culling due to threshold)");
        w = 0.0f;
    }
    *out_w = w;
    return true;
}

// Marks the frames beyond the MAX_MIX_FRAMES nearest (by |timestamp|) among
// those that the weights would keep; the reference always stays.
void mark_dropped(const qv_frame_mix *images, int ref, bool single,
                  const qv_filter_config *mixer, qv_array<uint8_t> &dropped, void *tmp)
{
    qv_array<int> keep = {};
    for (int j = 0; j < images->num_frames; j++) {
        // One entry per frame, including those skipped below, because the main loop indexes this
        // array by frame number.
        qv_array_append(tmp, dropped, (uint8_t) 0);
        float w = 0.0f;
        // These tests mirror the ones in the main loop. If the two drift apart, the cap counts
        // frames that will not be mixed or misses some that will.
        if (!frame_weight(nullptr, images, j, ref, single, mixer, &w))
            continue;
        if (fabsf(w) <= MIX_WEIGHT_CUTOFF && j != ref)
            continue;
        qv_array_append(tmp, keep, j);
    }
    if (keep.num <= MAX_MIX_FRAMES)
        return;

    const float *ts = images->timestamps;
    // The reference sorts first, so the cap cannot remove it; the others follow by distance from
    // zero. The stable sort settles ties in list order: of -0.5 and 0.5 the earlier frame is kept.
    std::stable_sort(keep.begin(), keep.end(), [&](int a, int b) {
        if (a == ref || b == ref)
            return a == ref && b != ref;
        return fabsf(ts[a]) < fabsf(ts[b]);
    });
    for (int i = MAX_MIX_FRAMES; i < keep.num; i++)
        dropped[keep[i]] = 1;
}

// What the blend needs from a cache entry, held by value because the entry array can grow and lose
// elements between filling a slot and using it. The texture handle stays usable, since eviction
// passes on textures of entries not used in this mix.
struct mix_slot {
    qv_tex tex;
    qv_color_space color;
    int comps;
    float weight;
};

// Decides whether a cached texture can be used as it is. While mixing with trust_mix_cache, an
// existing texture is accepted whatever its size, crop, colour space or key, and the blend shader
// then rescales and converts it. Otherwise all of these have to match the current call.
bool entry_valid(const pass_state *out, const cached_frame &e, const qv_frame *frame,
                 uint64_t params_hash, int out_w, int out_h, bool single)
{
    if (!e.tex)
        return false;
    if (!single && out->params->trust_mix_cache)
        return true;
    return e.tex->params.w == out_w && e.tex->params.h == out_h &&
           memcmp(&e.crop, &frame->crop, sizeof(e.crop)) == 0 && e.params_hash == params_hash &&
           qv_color_space_equal(&e.color, &out->target.color) &&
           qv_icc_profile_equal(&e.profile, &out->target.icc_profile);
}

// Renders frame `frame` through the whole pipeline into the entry's texture,
// which has out_w x out_h. The caller's target is already acquired.
bool render_frame(pass_state *out, cached_frame &e, const qv_frame *frame,
                  const qv_frame *target, uint64_t params_hash, int out_w, int out_h)
{
    qv_renderer rr = out->rr;
    // Each source frame gets a pass state of its own, so the blend's state in the caller survives.
    // It takes over the formats already found there, which is why the setup skips both that search
    // and acquiring the target.
    pass_state fp = {};
    fp.rr = rr;
    fp.params = out->params;
    fp.info.stage = QV_RENDER_STAGE_FRAME;
    fp.image = *frame;
    fp.target = *target;
    fp.has_image = true;
    memcpy(fp.fbofmt, out->fbofmt, sizeof(fp.fbofmt));

    pass_setup_opts opts;
    opts.acquire_target = false;
    opts.find_formats = false;
    if (!qv_render_pass_setup(&fp, opts))
        return false;

    qv_render_frame_start(&fp);
    bool ok = qv_render_read_image(&fp) && qv_render_main_scale(&fp);
    if (ok) {
        qv_render_color_convert(&fp);
        // The dispatch below gives no rectangle and the texture was allocated at the output size,
        // so an image of another size counts as a failure.
        ok = fp.img.w == out_w && fp.img.h == out_h;
    }
    if (ok) {
        qv_shader sh = qv_render_img_to_shader(&fp, &fp.img);
        ok = sh != nullptr;
        if (ok) {
            // Weighted sums are right for premultiplied colour only: a fully transparent texel
            // then adds nothing, whatever colour it had. The blend declares its result
            // premultiplied to match.
            qv_shader_set_alpha(sh, &fp.img.repr, QV_ALPHA_PREMULTIPLIED);
            qv_dispatch_params dparams = {};
            dparams.shader = &fp.img.sh;
            dparams.target = e.tex;
            ok = qv_dispatch_finish(rr->dp, &dparams);
            // The dispatch has taken the shader, so the image must not hand it to the cleanup
            // again.
            fp.img.sh = nullptr;
        }
    }
    if (!ok) {
        qv_render_pass_cleanup(&fp, false);
        return false;
    }

    // Overlays are placed in target pixels; the texture holds only the
    // destination rectangle, at its own scale.
    const float sx = (float) out_w / (float) qv_rect_w(fp.dst_rect);
    const float sy = (float) out_h / (float) qv_rect_h(fp.dst_rect);
    qv_transform2x2 shift = {};
    // Moves the destination's origin to texel 0, also when mirrored. For x from 740 to 100 and a
    // width of 640, sx is -1 and the offset is 740, so target x 740 lands on 0 and x 100 on 640.
    shift.c[0] = -(float) fp.dst_rect.x0 * sx;
    shift.c[1] = -(float) fp.dst_rect.y0 * sy;
    if (fp.rotation % 2) {
        // Target x runs along the texture's y and target y along its x.
        shift.mat.m[0][1] = sx;
        shift.mat.m[1][0] = sy;
    } else {
        shift.mat.m[0][0] = sx;
        shift.mat.m[1][1] = sy;
    }
    // The frame's own overlays become part of the cached texture, so qv_render_write_target leaves
    // them out in the blend stage.
    qv_render_draw_overlays(&fp, e.tex, fp.img.comps, nullptr, frame->overlays,
                            frame->num_overlays, fp.img.color, fp.img.repr, &shift);

    // Recorded after a successful render, from the same values entry_valid compares on the next
    // call.
    e.params_hash = params_hash;
    e.crop = frame->crop;
    e.color = fp.img.color;
    e.comps = fp.img.comps;
    e.profile = out->target.icc_profile;
    qv_render_pass_cleanup(&fp, false);
    return true;
}

} // namespace

// Renders the frames that carry weight into cached textures, or reuses those, then blends them in
// one shader and passes the result to qv_render_write_target. Where mixing is impossible or
// pointless, it renders the reference frame directly with qv_render_image. Timestamps must ascend,
// with zero as the moment shown, and a signature must identify a frame's content, because the
// cache looks frames up by it alone.
bool qv_render_image_mix(qv_renderer rr, const qv_frame_mix *images, const qv_frame *target,
                         const qv_render_params *params)
{
    if (!params)
        params = &qv_render_default_params;
    qv_log log = rr->log;
    QV_REQUIRE(log, images);
    // An empty mix is valid and draws the target without an image; the frame arrays may be null in
    // that case, as they are not read.
    if (images->num_frames == 0) {
        qv_dispatch_set_dynamic(rr->dp, params->dynamic_constants);
        return qv_render_target_only(rr, target, params);
    }

    const params_key key = hash_params(params);
    qv_dispatch_set_dynamic(rr->dp, params->dynamic_constants);
    QV_REQUIRE(log, images->num_frames >= 1);
    QV_REQUIRE(log, images->frames && images->timestamps && images->signatures);
    QV_REQUIRE(log, target);
    for (int i = 0; i < images->num_frames; i++)
        QV_REQUIRE(log, images->frames[i]);
    // The order is relied on twice: the reference search stops at the first frame that is no
    // nearer, and oversampling takes the next timestamp as a frame's end.
    for (int i = 0; i + 1 < images->num_frames; i++) {
        QV_REQUIRE_AS(log, images->timestamps[i] <= images->timestamps[i + 1],
                      "images->timestamps[i] <= images->timestamps[i+1]");
    }
    const qv_filter_config *mixer = params->frame_mixer;
    QV_REQUIRE(log, !mixer || mixer->kernel);

    // The reference is the frame nearest to zero: timestamps -1.2, -0.2 and 0.8 give index 1. On a
    // tie the earlier frame stays.
    int ref = 0;
    for (int i = 1; i < images->num_frames; i++) {
        if (fabsf(images->timestamps[i]) < fabsf(images->timestamps[ref]))
            ref = i;
        else
            break;
    }
    const qv_frame *ref_frame = images->frames[ref];

    pass_state out = {};
    out.rr = rr;
    out.params = params;
    out.info.stage = QV_RENDER_STAGE_BLEND;
    out.image = *ref_frame;
    out.target = *target;
    out.has_image = true;
    bool out_ready = false;

    // The locals stand before the first jump because C++ forbids a goto past an initialisation
    // into its scope. The braced blocks further down exist for the same reason.
    void *tmp = nullptr;
    qv_array<uint8_t> dropped = {};
    mix_slot slots[MAX_MIX_FRAMES];
    int num_slots = 0;
    int max_comps = 0;
    float wsum = 0.0f;
    int out_w = 0, out_h = 0;
    bool single = false;

    // The flag is kept in the renderer, so after one failed texture or frame render, later calls
    // come straight here while it is set.
    if (rr->errors & QV_RENDER_ERR_FRAME_MIXING)
        goto fallback;

    // The reference frame may be drawn from the cache alone, and the output
    // pass reads its geometry: it has to pass the checks of a render first.
    if (!qv_frame_check(log, target, ref_frame))
        return false;
    {
        pass_setup_opts opts;
        // The blend itself reads cached textures, so the reference image is not acquired here;
        // render_frame sets up each frame it really has to render.
        opts.acquire_image = false;
        if (!qv_render_pass_setup(&out, opts))
            return false;
        out_ready = true;
    }
    if (!qv_render_has_fbo(&out) || !qv_rect_w(out.dst_rect) || !qv_rect_h(out.dst_rect))
        goto fallback;

    // A mirrored destination has a negative width or height, while textures need positive sizes.
    // The output pass restores the mirroring from the signed rectangle.
    out_w = abs(qv_rect_w(out.dst_rect));
    out_h = abs(qv_rect_h(out.dst_rect));
    // Every entry starts as a candidate for eviction, and the loop below clears the mark for
    // frames that still take part.
    for (cached_frame &e : rr->frames)
        e.evict = true;
    single = !mixer || images->num_frames == 1;
    tmp = out.tmp;

    // The second round runs when mixing selected nothing, for example when the nearest frame is at
    // 1.5 and the filter radius is 1. It then shows the reference frame alone at weight 1.
    for (int pass_no = 0; pass_no < 2 && !num_slots; pass_no++) {
        if (pass_no == 1) {
            if (single)
                break;
            single = true;
        }
        dropped.num = 0;
        mark_dropped(images, ref, single, mixer, dropped, tmp);

        for (int j = 0; j < images->num_frames; j++) {
            const qv_frame *frame = images->frames[j];
            const uint64_t sig = images->signatures[j];
            QV_TRACE(log, "Considering image with signature 0x%llx, rts %f",
                     (unsigned long long) sig, images->timestamps[j]);

            float w = 0.0f;
            if (!frame_weight(log, images, j, ref, single, mixer, &w))
                continue;

            int idx = -1;
            for (int i = 0; i < rr->frames.num; i++) {
                if (rr->frames[i].signature == sig) {
                    idx = i;
                    break;
                }
            }
            // Done before the cutoff and the cap, so a frame in range that is too light or too far
            // for this mix keeps its texture for a later one.
            if (idx >= 0)
                rr->frames[idx].evict = false;

            if (fabsf(w) <= MIX_WEIGHT_CUTOFF && j != ref) {
                QV_TRACE(log, "   -> Skipping: weight (%f) below threshold (%f)", w,
                         MIX_WEIGHT_CUTOFF);
                continue;
            }
            if (dropped[j]) {
                QV_TRACE(log, "   -> Skipping: more than %d frames to mix", MAX_MIX_FRAMES);
                continue;
            }

            // Mixing needs textures in any case. A single frame goes into the cache only if its
            // pipeline is costly and caching is allowed; otherwise a valid entry is still used,
            // and a miss leads to a direct render.
            const bool use_cache = !single || (!params->no_single_frame_cache && key.costly);
            if (idx < 0 && !use_cache) {
                QV_TRACE(log, "Single frame not found in cache, bypassing");
                goto fallback;
            }
            if (idx < 0) {
                cached_frame fresh = {};
                fresh.signature = sig;
                qv_array_append(rr, rr->frames, fresh);
                // The entry is addressed by index from here on, since appending may move the
                // array.
                idx = rr->frames.num - 1;
            }

            if (!entry_valid(&out, rr->frames[idx], frame, key.hash, out_w, out_h, single)) {
                if (!use_cache) {
                    QV_TRACE(log, "Single frame cache entry invalid, bypassing");
                    goto fallback;
                }
                QV_TRACE(log, "  -> Cached texture missing or invalid.. (re)creating");
                cached_frame &e = rr->frames[idx];
                // Textures of evicted entries wait in frame_fbos and are taken from its end; their
                // old contents are declared unneeded.
                if (!e.tex && rr->frame_fbos.num > 0) {
                    e.tex = rr->frame_fbos[rr->frame_fbos.num - 1];
                    rr->frame_fbos.num--;
                    qv_tex_invalidate(rr->gpu, e.tex);
                }
                qv_fmt fmt = out.fbofmt[4];
                qv_tex_params tp = {};
                tp.w = out_w;
                tp.h = out_h;
                tp.format = fmt;
                tp.sampleable = true;
                tp.renderable = true;
                tp.storable = (fmt->caps & QV_FMT_CAP_STORABLE) != 0;
                tp.blit_src = (fmt->caps & QV_FMT_CAP_BLITTABLE) != 0;
                tp.debug_tag = "../src/src/renderer:3363";
                if (!qv_tex_recreate(rr->gpu, &e.tex, &tp)) {
                    QV_ERR(log,
                           "Could not create intermediate texture for frame mixing.. disabling!");
                    rr->errors |= QV_RENDER_ERR_FRAME_MIXING;
                    goto fallback;
                }
                if (!render_frame(&out, e, frame, target, key.hash, out_w, out_h)) {
                    QV_ERR(log, "Could not render image for frame mixing.. disabling!");
                    rr->errors |= QV_RENDER_ERR_FRAME_MIXING;
                    goto fallback;
                }
            }

            const cached_frame &e = rr->frames[idx];
            if (num_slots < MAX_MIX_FRAMES) {
                slots[num_slots++] = { e.tex, e.color, e.comps, w };
                max_comps = std::max(max_comps, e.comps);
                wsum += w;
            }
        }
    }

    // Runs backwards because a removal shifts the entries behind it. The texture goes to
    // frame_fbos for reuse rather than being destroyed.
    for (int i = rr->frames.num - 1; i >= 0; i--) {
        cached_frame &e = rr->frames[i];
        if (!e.evict)
            continue;
        QV_TRACE(log, "Evicting frame with signature %llx from cache",
                 (unsigned long long) e.signature);
        if (e.tex)
            qv_array_append(rr, rr->frame_fbos, e.tex);
        qv_array_remove_at(rr->frames, i);
    }

    // Weights that cancel out (or vanish) cannot be normalised.
    if (!num_slots || !(wsum > MIX_MIN_WEIGHT_SUM && std::isfinite(wsum)))
        goto fallback;

    {
        qv_render_frame_start(&out);
        out.info.count = num_slots;
        qv_shader sh = qv_dispatch_begin(rr->dp);
        qv_shader_add_stepf(sh, "frame mixing (%d frame%s)", num_slots, num_slots > 1 ? "s" : "");
        qv_shader_require(sh, QV_SHADER_SIG_NONE, out_w, out_h);
        qv_str_builder_const_str(sh->body, "vec4 color;                   \n"
                                           "// qv_render_image_mix        \n"
                                           "{                             \n"
                                           "vec4 mix_color = vec4(0.0);   \n");
        for (int i = 0; i < num_slots; i++) {
            const mix_slot &s = slots[i];
            // Sizes differ only for entries accepted under trust_mix_cache, say after a resize.
            // Those are filtered linearly if the format allows it; the rest map texel to pixel and
            // need no filtering.
            const bool scaled = s.tex->params.w != out_w || s.tex->params.h != out_h;
            const bool linear = scaled && (s.tex->params.format->caps & QV_FMT_CAP_LINEAR);
            const char *coord = nullptr;
            const qv_tex_sample_mode mode = linear ? QV_TEX_SAMPLE_LINEAR : QV_TEX_SAMPLE_NEAREST;
            const char *id = qv_shader_bind_tex(sh, s.tex, QV_TEX_ADDRESS_CLAMP, mode, "frame",
                                                nullptr, &coord, nullptr);
            if (!id)
                break;
            qv_str_builder_printf(sh->body, "color = textureLod(%s, %s, 0.0); \n", id, coord);

            // A trusted entry may still be in the colour space of an earlier target, so each
            // texture is converted to the current one before it is summed.
            qv_color_map_args args = {};
            args.src.primaries = s.color.primaries;
            args.src.transfer = s.color.transfer;
            args.dst.primaries = out.target.color.primaries;
            args.dst.transfer = out.target.color.transfer;
            qv_shader_color_map_ex(sh, nullptr, &args);

            // Dividing by the sum keeps the brightness constant: raw weights 0.6 and 0.3 become
            // about 0.667 and 0.333.
            const char *weight = qv_shader_add_const_float(sh, "weight", s.weight / wsum);
            qv_str_builder_printf(sh->body, "mix_color += vec4(%s) * color; \n", weight);
        }
        qv_str_builder_const_str(sh->body, "color = mix_color; \n"
                                           "}                  \n");

        img_state &img = out.img;
        img = {};
        img.sh = sh;
        img.w = out_w;
        img.h = out_h;
        img.rect = { 0.0f, 0.0f, (float) out_w, (float) out_h };
        img.color = out.target.color;
        img.repr.sys = QV_COLOR_SYSTEM_RGB;
        img.repr.levels = QV_COLOR_LEVELS_FULL;
        img.repr.alpha = max_comps == 4 ? QV_ALPHA_PREMULTIPLIED : QV_ALPHA_UNKNOWN;
        img.comps = max_comps;
        // If the output pass fails, control falls through to the fallback, which tries the
        // reference frame once more.
        if (qv_render_write_target(&out)) {
            qv_render_pass_cleanup(&out);
            return true;
        }
    }

fallback:
    // The flag is set only after a successful setup, so an early jump does not clean up a pass
    // that was never set up.
    if (out_ready)
        qv_render_pass_cleanup(&out);
    return qv_render_image(rr, ref_frame, target, params);
}
