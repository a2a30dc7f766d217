// The renderer object: creation and destruction, the dispatcher's cache blob,
// error bits, parameter presets, the intermediate-texture pool and ICC slots.
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "renderer/renderer_internal.h"

namespace {

// Only its address identifies oversampling; nothing ever evaluates it.
double qv_oversample_weight(const qv_filter_function *, double)
{
    // In builds that define NDEBUG the assertion is compiled out, and a stray call gets a weight
    // of zero.
    assert(!"the oversampling kernel has no weights");
    return 0.0;
}

// Decides whether an open profile can be kept for new parameters. A field that is not compared
// here can change without the profile being reopened, so extend the comparison together with
// qv_icc_params.
bool icc_params_equal(const qv_icc_params &a, const qv_icc_params &b)
{
    return a.intent == b.intent && a.size_r == b.size_r && a.size_g == b.size_g &&
           a.size_b == b.size_b && a.max_luma == b.max_luma && a.force_bpc == b.force_bpc;
}

// Full teardown of a slot, for the renderer's destruction. qv_render_icc_update closes just the
// profile object, because the table is kept across re-opens.
void close_icc(icc_cache &slot)
{
    qv_icc_close(&slot.icc);
    qv_shader_obj_destroy(&slot.lut);
}

} // namespace

const float qv_render_default_tile_colors[2][3] = {
    {0.93f, 0.93f, 0.93f},
    {0.87f, 0.87f, 0.87f},
};

const qv_filter_function qv_filter_function_oversample = {
    .resizable = false,
    .tunable = {true, false},
    .weight = qv_oversample_weight,
    .radius = 0.0f,
    .params = {0.0f, 0.0f},
    .name = "oversample",
};

const qv_filter_config qv_filter_oversample = {
    .kernel = &qv_filter_function_oversample,
};

const qv_filter_preset qv_frame_mixers[] = {
    {"none", nullptr, "No frame mixing"},
    {"linear", &qv_filter_bilinear, "Linear frame mixing"},
    {"oversample", &qv_filter_oversample, "Oversampling (nearest frames, blended at the edges)"},
    {"mitchell_clamp", &qv_filter_mitchell_clamp, "Cubic spline (clamped)"},
    {nullptr, nullptr, nullptr},
};

// Counts the named entries and leaves out the null terminator of the table above: 5 rows, 4
// mixers. Adding a mixer means changing both.
const int qv_num_frame_mixers = 4;

// Fields not named here are zero-initialised, so this preset has null scalers and no sigmoid,
// deband, peak detection or dither parameters. The tile colours are spelled out because an array
// member cannot be initialised from another array; a change to qv_render_default_tile_colors has
// to be repeated in each preset.
const qv_render_params qv_render_fast_params = {
    .lut_entries = 64,
    .frame_mixer = &qv_filter_oversample,
    .color_map_params = &qv_color_map_default_params,
    .bg_tile_colors = {{0.93f, 0.93f, 0.93f}, {0.87f, 0.87f, 0.87f}},
    .bg_tile_size = 32,
    .filter_cutoff = 0.001f,
};

const qv_render_params qv_render_default_params = {
    .upscaler = &qv_filter_spline36,
    .downscaler = &qv_filter_mitchell,
    .lut_entries = 64,
    .frame_mixer = &qv_filter_oversample,
    .sigmoid_params = &qv_sigmoid_default_params,
    .color_map_params = &qv_color_map_default_params,
    .dither_params = &qv_dither_default_params,
    .bg_tile_colors = {{0.93f, 0.93f, 0.93f}, {0.87f, 0.87f, 0.87f}},
    .bg_tile_size = 32,
    .filter_cutoff = 0.001f,
};

const qv_render_params qv_render_high_quality_params = {
    .upscaler = &qv_filter_ewa_lanczos,
    .downscaler = &qv_filter_mitchell,
    .lut_entries = 64,
    .frame_mixer = &qv_filter_oversample,
    .deband_params = &qv_deband_default_params,
    .sigmoid_params = &qv_sigmoid_default_params,
    .peak_detect_params = &qv_peak_detect_default_params,
    .color_map_params = &qv_color_map_default_params,
    .dither_params = &qv_dither_default_params,
    .bg_tile_colors = {{0.93f, 0.93f, 0.93f}, {0.87f, 0.87f, 0.87f}},
    .bg_tile_size = 32,
    .filter_cutoff = 0.001f,
};

// The renderer keeps the GPU and log handles without taking them over: qv_renderer_destroy still
// uses the GPU to free textures, so it has to outlive the renderer. Returns null without a GPU or
// when the dispatcher cannot be created.
qv_renderer qv_renderer_create(qv_log log, qv_gpu gpu)
{
    if (!gpu) {
        QV_ERR(log, "Cannot create a renderer without a GPU");
        return nullptr;
    }
    qv_dispatch dp = qv_dispatch_create(log, gpu);
    if (!dp)
        return nullptr;

    // Zeroed memory is the valid starting state: no error bits, empty pools and lists, no open
    // profiles. Only the fields that differ from zero are set below.
    qv_renderer rr = qv_znew<qv_renderer_t>(nullptr);
    rr->gpu = gpu;
    rr->dp = dp;
    rr->log = log;
    // The third number is the byte offset into osd_vertex: two floats of position at 0, two of
    // coordinates at 8, four of colour at 16, which fills its 32 bytes. Changing the struct means
    // changing these too.
    rr->osd_attribs[0] = {"pos", qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2), 0, 0};
    rr->osd_attribs[1] = {"coord", qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2), 8, 0};
    rr->osd_attribs[2] = {"osd_color", qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 4), 16, 0};
    return rr;
}

// Takes the address of the handle so that it can be nulled; a null pointer or an already null
// handle is accepted, which makes a second call harmless.
void qv_renderer_destroy(qv_renderer *prr)
{
    if (!prr || !*prr)
        return;
    qv_renderer rr = *prr;
    qv_gpu gpu = rr->gpu;

    for (qv_tex &tex : rr->fbos)
        qv_tex_destroy(gpu, &tex);
    for (cached_frame &f : rr->frames)
        qv_tex_destroy(gpu, &f.tex);
    for (qv_tex &tex : rr->frame_fbos)
        qv_tex_destroy(gpu, &tex);

    qv_shader_obj_destroy(&rr->peak_state);
    qv_shader_obj_destroy(&rr->dither_state);
    for (qv_shader_obj &obj : rr->lut_state)
        qv_shader_obj_destroy(&obj);
    for (qv_shader_obj &obj : rr->grain_state)
        qv_shader_obj_destroy(&obj);
    // The index i selects the upscaling or downscaling slot and p the plane; both bounds must
    // follow the array sizes in qv_renderer_t.
    for (int i = 0; i < 2; i++) {
        qv_shader_obj_destroy(&rr->main_scalers[i]);
        qv_shader_obj_destroy(&rr->contrast_scalers[i]);
        for (int p = 0; p < 4; p++) {
            qv_shader_obj_destroy(&rr->src_scalers[p][i]);
            qv_shader_obj_destroy(&rr->dst_scalers[p][i]);
        }
    }
    close_icc(rr->icc_image);
    close_icc(rr->icc_target);

    qv_dispatch_destroy(&rr->dp);
    // The arrays are children of the renderer and go with it.
    qv_free(rr);
    *prr = nullptr;
}

size_t qv_renderer_save(qv_renderer rr, uint8_t *out)
{
    if (!rr)
        return 0;
    return qv_dispatch_save(rr->dp, out);
}

void qv_renderer_load(qv_renderer rr, const uint8_t *cache, size_t size)
{
    if (!rr)
        return;
    if (!cache && size) {
        QV_ERR(rr->log, "Renderer cache: no data for a blob of %zu bytes", size);
        return;
    }
    qv_dispatch_load(rr->dp, cache, size);
}

// Drops the mixed frames and the detected peak, while pooled textures, spare frame textures, ICC
// slots and the dispatcher stay. The count is zeroed after the textures are destroyed so that no
// later lookup finds an entry whose texture is gone.
void qv_renderer_flush_cache(qv_renderer rr)
{
    if (!rr)
        return;
    for (cached_frame &f : rr->frames)
        qv_tex_destroy(rr->gpu, &f.tex);
    rr->frames.num = 0;
    qv_reset_detected_peak(rr->peak_state);
}

// The hook list is returned by pointer, not copied: it belongs to the renderer, and a later
// disable or reset changes what it refers to.
qv_render_errors qv_renderer_get_errors(qv_renderer rr)
{
    if (!rr)
        return qv_render_errors{};
    return qv_render_errors{
        .errors = rr->errors,
        .disabled_hooks = rr->disabled_hooks.elem,
        .num_disabled_hooks = rr->disabled_hooks.num,
    };
}

// Null errors clear everything. Otherwise just the given bits are cleared, and with the hook bit
// set the given signatures are re-enabled, or all of them when the count is 0.
void qv_renderer_reset_errors(qv_renderer rr, const qv_render_errors *errors)
{
    if (!rr)
        return;
    if (!errors) {
        rr->errors = 0;
        rr->disabled_hooks.num = 0;
        return;
    }

    const bool hooks = errors->errors & QV_RENDER_ERR_HOOKS;
    const int num = errors->num_disabled_hooks;
    // Checked before anything is modified, so a rejected call leaves both the bits and the list as
    // they were. A null list is accepted with a count of 0.
    if (hooks && (num < 0 || (num > 0 && !errors->disabled_hooks))) {
        QV_ERR(rr->log, "Resetting renderer errors: %d disabled hook signatures given at %p",
               num, (const void *) errors->disabled_hooks);
        return;
    }

    rr->errors &= ~errors->errors;
    if (hooks) {
        if (num == 0) {
            rr->disabled_hooks.num = 0;
        } else {
            // The list may be the renderer's own (from qv_renderer_get_errors),
            // which the removals below shift: work from a copy.
            uint64_t *sigs = qv_memdup_t(nullptr, errors->disabled_hooks, (size_t) num);
            for (int i = 0; i < num; i++) {
                qv_array<uint64_t> &list = rr->disabled_hooks;
                // Removes the first match and stops, so each given signature takes out at most one
                // entry. qv_render_disable_hook appends without looking for duplicates, so a
                // signature stored twice has to be given twice. Unknown signatures are ignored.
                for (int k = 0; k < list.num; k++) {
                    if (list[k] == sigs[i]) {
                        qv_array_remove_at(list, k);
                        break;
                    }
                }
            }
            qv_free(sigs);
        }
    }
    // Keeps the bit in step with the list. With A and B disabled, resetting A clears the bit
    // above, but B remains and sets it again.
    if (rr->disabled_hooks.num)
        rr->errors |= QV_RENDER_ERR_HOOKS;
}

qv_tex qv_render_fbo_get(pass_state *pass, int w, int h, qv_fmt fmt, int comps,
                         const char *tag)
{
    qv_renderer rr = pass->rr;
    // An explicit format wins over the component count. A count outside 0..4 finds no intermediate
    // format and ends in a null return.
    qv_fmt format = fmt ? fmt : qv_render_fbofmt(pass, comps ? comps : 4);
    if (!format)
        return nullptr;

    qv_array<qv_tex> &pool = rr->fbos;
    qv_array<uint8_t> &used = pass->fbos_used;
    // The in-use flags follow the pool, also when textures were added since
    // the frame started (or it never started).
    while (used.num < pool.num)
        qv_array_append(pass->tmp, used, uint8_t{0});

    int best = -1;
    long best_cost = LONG_MAX;
    for (int i = 0; i < pool.num; i++) {
        if (used[i])
            continue;
        qv_tex t = pool[i];
        // Distance from the request, lowest wins. For 1920x1080, a free 1280x720 texture of the
        // right format costs 640 + 360 = 1000, as much as an exact size in another format, and an
        // empty slot costs 4000. For 100x100 an empty slot costs 1200 and beats a 1920x1080
        // texture at 2800.
        long cost = t ? std::labs((long) w - t->params.w) + std::labs((long) h - t->params.h) +
                            (t->params.format != format ? 1000 : 0)
                      : (long) std::labs((long) w) + std::labs((long) h) + 1000;
        // The strict comparison lets the earlier slot win a tie.
        if (cost < best_cost) {
            best = i;
            best_cost = cost;
        }
    }
    // The pool grows when every slot is taken, not when the fit is poor. The flag is appended
    // along with the slot, since both arrays share one index.
    if (best < 0) {
        qv_array_append(rr, pool, qv_tex{nullptr});
        qv_array_append(pass->tmp, used, uint8_t{0});
        best = pool.num - 1;
    }

    qv_tex_params params{};
    params.w = w;
    params.h = h;
    params.format = format;
    params.sampleable = true;
    params.renderable = true;
    params.storable = format->caps & QV_FMT_CAP_STORABLE;
    params.blit_src = format->caps & QV_FMT_CAP_BLITTABLE;
    params.debug_tag = tag;
    // On failure the slot is not marked as used, so a later request can try it again.
    if (!qv_tex_recreate(rr->gpu, &pool[best], &params))
        return nullptr;
    // From here on the pass cannot be handed this texture again until its flags are cleared, so
    // earlier results are not overwritten by later steps.
    used[best] = 1;
    return pool[best];
}

icc_cache *qv_render_icc_update(pass_state *pass, icc_cache *slot, qv_frame *frame)
{
    const qv_icc_profile *profile = &frame->icc_profile;
    if (!profile->data)
        return nullptr;

    const qv_icc_params *par =
        pass->params && pass->params->icc_params ? pass->params->icc_params
                                                 : &qv_icc_default_params;
    bool reuse = false;
    // With the same signature, an open profile is reused if its parameters match and reopened if
    // they differ. A remembered failure returns null even when the parameters have changed; a
    // different signature gets a new attempt.
    if (profile->signature == slot->signature) {
        if (slot->icc && icc_params_equal(*par, slot->params))
            reuse = true;
        else if (slot->failed)
            return nullptr;
    }

    if (!reuse) {
        qv_icc_close(&slot->icc);
        // Recorded before opening, so that a failure is remembered under this signature and the
        // warning is not repeated for each frame.
        slot->params = *par;
        slot->signature = profile->signature;
        slot->failed = false;
        slot->icc = qv_icc_open(pass->rr->log, profile, par);
        if (!slot->icc) {
            slot->failed = true;
            QV_WARN(pass->rr->log, "Failed opening ICC profile... ignoring");
            return nullptr;
        }
    }

    // Needed on reuse as well, because the caller's frame still carries its own colour space.
    frame->color = slot->icc->csp;
    return slot;
}

// The private pointer must be the pass_state. The index advances after the callback, so the
// callback sees the number of passes reported before this one; without a callback it does not
// advance.
void qv_render_info_forward(void *priv, const qv_dispatch_info *info)
{
    pass_state *pass = static_cast<pass_state *>(priv);
    const qv_render_params *params = pass->params;
    if (!params || !params->info_callback)
        return;
    pass->info.pass = info;
    params->info_callback(params->info_priv, &pass->info);
    pass->info.index++;
}

qv_tex qv_render_hook_get_tex(void *priv, int w, int h)
{
    pass_state *pass = static_cast<pass_state *>(priv);
    // The null format selects the four-component intermediate format. The texture is claimed from
    // the same pool as the renderer's own, so a hook does not receive one already in use by this
    // pass.
    return qv_render_fbo_get(pass, w, h, nullptr, 4, "../src/src/renderer:989");
}

bool qv_render_hook_disabled(const qv_renderer_t *rr, uint64_t signature)
{
    for (uint64_t sig : rr->disabled_hooks) {
        if (sig == signature)
            return true;
    }
    return false;
}

void qv_render_disable_hook(qv_renderer rr, uint64_t signature)
{
    qv_array_append(rr, rr->disabled_hooks, signature);
    rr->errors |= QV_RENDER_ERR_HOOKS;
}
