// The dispatcher at run time: the shader pool, finishing shaders into targets,
// compute and vertex dispatches, writing changed variable values, timing,
// per-frame ageing and eviction, and the cache blob.
#include "dispatch.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gpu.h"
#include "gpu/byte_order.h"
#include "log.h"

namespace {

// A change to the layout of the blob needs a new number here, since qv_dispatch_load skips a blob
// whose number differs.
constexpr uint32_t cache_version = 2;
// Four bytes each for the magic, the cache version, the API version and the number of entries.
constexpr size_t cache_header_size = 16;
// Eight bytes of program hash and eight of data length; the data follows directly, without
// padding.
constexpr size_t cache_entry_header_size = 16;

// Refusals shared by the three kinds of dispatch.
bool check_shader(qv_dispatch dp, qv_shader sh, bool needs_color)
{
    if (sh->failed) {
        QV_ERR(sh->log, "Trying to dispatch a failed shader.");
        return false;
    }
    if (!sh->is_mutable) {
        QV_ERR(dp->log, "Trying to dispatch non-mutable shader?");
        return false;
    }
    // No kind of dispatch can feed an input to the shader. An output colour is required only where
    // the dispatch writes a target, which a plain compute dispatch does not do.
    if (sh->input != QV_SHADER_SIG_NONE || (needs_color && sh->output != QV_SHADER_SIG_COLOR)) {
        QV_ERR(dp->log, "Trying to dispatch shader with incompatible signature!");
        return false;
    }
    return true;
}

bool check_target(qv_dispatch dp, qv_tex target)
{
    if (target && qv_tex_params_dimension(target->params) == 2 && target->params.renderable)
        return true;
    QV_ERR(dp->log, "Trying to dispatch a shader using an invalid target texture. The target "
                    "must be a renderable 2D texture.");
    return false;
}

// The shader behind the caller's handle, or NULL after an error.
qv_shader shader_of(qv_dispatch dp, const void *params, qv_shader *psh)
{
    if (!params) {
        QV_ERR(dp->log, "Trying to dispatch without parameters!");
        return nullptr;
    }
    if (!psh || !*psh) {
        QV_ERR(dp->log, "Trying to dispatch without a shader!");
        return nullptr;
    }
    return *psh;
}

// The common frame of every dispatch: the work under the lock, then the
// builders emptied and the shader back in the pool, whatever the outcome.
template <typename F>
bool dispatch_frame(qv_dispatch dp, qv_shader *psh, F &&work)
{
    bool ok;
    {
        // Held over the whole dispatch, because the work uses scratch data that belongs to the
        // dispatcher: the builders, the sample buffer, the position corners and the draft of the
        // last lookup.
        std::lock_guard<std::recursive_mutex> guard(dp->lock);
        ok = work(*psh);
        for (qv_str_builder *b : dp->tmp)
            qv_str_builder_reset(b);
    }
    // Runs on failure too, so the caller's handle is NULL after a dispatch and must not be used
    // again.
    qv_dispatch_abort(dp, psh);
    return ok;
}

int div_up(int64_t x, int64_t d)
{
    // Computed in 64 bits so that the addition cannot overflow near INT32_MAX. A height of 1080 in
    // groups of 16 gives 1095 / 16 = 68 groups.
    const int64_t r = (x + d - 1) / d;
    return (int) std::min<int64_t>(r, INT32_MAX);
}

// ---------------------------------------------------------------------------
// Running

void *cached_value(qv_dispatch_pass *pass, qv_pass_var &pv, size_t size)
{
    // Allocated at the first write and reused afterwards. A missing copy means that the value was
    // never written, which makes update_var write it whatever it is.
    if (!pv.cached_data)
        pv.cached_data = qv_alloc(pass, size);
    return pv.cached_data;
}

// Writes the variable's value where it lives when it changed since the last
// write. Plain uniforms only go into the run's update list here: they count
// as written once the run happened.
void update_var(qv_dispatch dp, qv_shader sh, qv_dispatch_pass *pass, int i)
{
    const qv_shader_var &sv = sh->vars[i];
    qv_pass_var &pv = pass->vars[i];
    const qv_var_layout host = qv_var_host_layout(0, &sv.var);
    // The copy and `sv.data` are both in the host layout, so comparing `host.size` bytes is
    // enough.
    if (pv.cached_data && memcmp(pv.cached_data, sv.data, host.size) == 0)
        return;

    switch (pv.type) {
    case QV_PASS_VAR_GLOBAL:
        // Only the pointer is stored, so the shader's data must stay in place until commit_updates
        // has copied it.
        qv_array_append(pass, pass->var_updates, qv_var_update{ pv.index, sv.data });
        return;

    case QV_PASS_VAR_UBO:
        // With equal strides the bytes can go to the buffer as they are. With a host stride of 12
        // and a buffer stride of 16, for example, the vectors at 0, 12 and 24 have to move to 0,
        // 16 and 32 first.
        if (host.stride == pv.layout.stride) {
            qv_buf_write(dp->gpu, pass->ubo, pv.layout.offset, sv.data, host.size);
        } else {
            qv_str &rows = dp->tmp_ubo;
            if (qv_alloc_size(rows.buf) < pv.layout.size) {
                qv_free(rows.buf);
                rows.buf = (uint8_t *) qv_zalloc(dp, pv.layout.size);
            }
            // The offset is 0 because the scratch block holds just this variable; the write below
            // adds its place in the buffer.
            const qv_var_layout dst = { 0, pv.layout.stride, pv.layout.size };
            memcpy_layout(rows.buf, dst, sv.data, host);
            qv_buf_write(dp->gpu, pass->ubo, pv.layout.offset, rows.buf, pv.layout.size);
        }
        break;

    case QV_PASS_VAR_PUSHC:
        memcpy_layout(pass->push_constants, pv.layout, sv.data, host);
        break;

    default:
        assert(!"variable without a placement");
        return;
    }
    // Reached by buffer and push constant values only. Both are stored outside the run, in the
    // pass's buffer or its `push_constants`, so they need not be sent again even if the run fails.
    memcpy(cached_value(pass, pv, host.size), sv.data, host.size);
}

// Bindings, changed values and the timer of the next run.
void prepare_run(qv_dispatch dp, qv_shader sh, qv_dispatch_pass *pass, qv_timer timer)
{
    qv_pass_run_params &rp = pass->run_params;
    // The arrays of the pass are indexed by the shader's own indexes, so a pass made for a shader
    // of another shape would mix up bindings and values.
    assert(pass->num_descs == sh->descs.num && pass->num_vars == sh->vars.num);
    for (int i = 0; i < sh->descs.num; i++)
        pass->desc_bindings[i] = sh->descs[i].binding;

    // Drops the updates of the previous run but keeps the array's storage.
    pass->var_updates.num = 0;
    for (int i = 0; i < sh->vars.num; i++)
        update_var(dp, sh, pass, i);
    // Taken after the loop, since appending can move the array.
    rp.var_updates = pass->var_updates.elem;
    rp.num_var_updates = pass->var_updates.num;
    // A timer from the caller replaces the pass's own for this run, so the run then adds nothing
    // to the pass's samples.
    rp.timer = timer ? timer : pass->timer;
}

// The plain uniforms of a run that happened are now the values written.
void commit_updates(qv_shader sh, qv_dispatch_pass *pass)
{
    for (const qv_var_update &vu : pass->var_updates) {
        // An update carries only the index of its uniform, so the variable is found again by that
        // index to learn its size and its cached copy.
        for (int i = 0; i < pass->num_vars; i++) {
            qv_pass_var &pv = pass->vars[i];
            if (pv.type != QV_PASS_VAR_GLOBAL || pv.index != vu.index)
                continue;
            const size_t size = qv_var_host_layout(0, &sh->vars[i].var).size;
            memcpy(cached_value(pass, pv, size), vu.data, size);
            break;
        }
    }
}

void record_sample(qv_dispatch_pass *pass, uint64_t d)
{
    // The slot about to be overwritten holds the oldest sample, or 0 while the ring is still
    // filling.
    const uint64_t old = pass->samples[pass->ts_idx];
    pass->samples[pass->ts_idx] = d;
    pass->ts_last = d;
    pass->ts_peak = std::max(pass->ts_peak, d);
    pass->ts_sum += d;
    pass->ts_idx++; // wraps at 256
    if (!old)
        return;
    pass->ts_sum -= old;
    // The peak has to be searched again only when the sample that left was the peak. With 9
    // leaving, 4 arriving and 5 the largest of the rest, the peak goes from 9 to 5. The new sample
    // is already in its slot and takes part.
    if (old == pass->ts_peak) {
        uint64_t peak = 0;
        for (uint64_t s : pass->samples)
            peak = std::max(peak, s);
        pass->ts_peak = peak;
    }
}

void report_timing(qv_dispatch dp, qv_shader sh, qv_dispatch_pass *pass)
{
    // Samples are never 0, so a filled slot at the index means the ring wrapped.
    const int idx = pass->ts_idx;
    const bool wrapped = pass->samples[idx] != 0;
    int num = 0;
    // Puts the samples in order from oldest to newest. With an index of 3, a wrapped ring gives
    // slots 3 to the end and then 0 to 2, while an unwrapped one gives just 0 to 2.
    if (wrapped) {
        for (int i = idx; i < QV_DISPATCH_SAMPLES; i++)
            dp->tmp_samples[num++] = pass->samples[i];
    }
    for (int i = 0; i < idx; i++)
        dp->tmp_samples[num++] = pass->samples[i];

    qv_dispatch_info info = {};
    info.shader = sh->info;
    info.signature = pass->signature;
    info.samples = dp->tmp_samples;
    info.num_samples = num;
    info.last = pass->ts_last;
    info.peak = pass->ts_peak;
    // The sum covers exactly the samples in the ring. Before the first result `num` is 0, and the
    // divisor of 1 avoids a division by zero.
    info.average = pass->ts_sum / (uint64_t) std::max(num, 1);
    // Called with the dispatcher's lock held. The samples lie in a buffer that the next report
    // overwrites, so a callback that wants to keep them must copy them.
    dp->info_callback(dp->info_priv, &info);
}

// Runs the prepared pass; false when the GPU front end refused the run.
bool run_pass(qv_dispatch dp, qv_shader sh, qv_dispatch_pass *pass)
{
    qv_gpu gpu = dp->gpu;
    const qv_pass_run_params &rp = pass->run_params;
    // Values count as written only once the run really happened.
    const qv_pass_run_outcome outcome = qv_pass_run_checked(gpu, &rp);
    // For other outcomes the cached copies stay as they are, so the plain uniforms are sent again
    // with the next run.
    if (outcome == QV_PASS_RUN_DONE)
        commit_updates(sh, pass);

    uint64_t d;
    // Takes in all results that are ready, until the query returns 0. They may belong to earlier
    // runs of this pass, as timings can arrive later than the run they measure.
    while ((d = qv_timer_query(gpu, pass->timer))) {
        QV_TRACE(dp->log, "Spent %.3f ms on shader: %s", (double) d / 1e6, sh->info->description);
        record_sample(pass, d);
    }

    if (dp->info_callback)
        report_timing(dp, sh, pass);
    // Only a refusal counts as failure; a run that was neither done nor refused still returns
    // true, though its uniforms were not committed.
    return outcome != QV_PASS_RUN_REFUSED;
}

// ---------------------------------------------------------------------------
// Kinds of dispatch

const char *blend_factor(qv_blend_mode mode)
{
    switch (mode) {
    case QV_BLEND_ZERO: return "0.0";
    case QV_BLEND_ONE: return "1.0";
    case QV_BLEND_SRC_ALPHA: return "color.a";
    case QV_BLEND_ONE_MINUS_SRC_ALPHA: return "(1.0 - color.a)";
    }
    // Values outside the enum do not get here from the dispatches, which reject them through
    // valid_blend first.
    return "0.0";
}

bool valid_blend(const qv_blend_params *blend)
{
    // No parameters means no blending, which is valid.
    if (!blend)
        return true;
    for (qv_blend_mode m : { blend->src_rgb, blend->dst_rgb, blend->src_alpha, blend->dst_alpha }) {
        // The cast turns negative values into large ones, so one comparison covers both ends of
        // the range.
        if ((unsigned) m > QV_BLEND_ONE_MINUS_SRC_ALPHA)
            return false;
    }
    return true;
}

// The attribute qv_shader_add_attr_vec2 would add, with its identifier and
// corner values held by the dispatcher rather than in new allocations of the
// shader, so that finishing into an existing pass allocates nothing. They
// stay valid until the next dispatch.
bool add_position(qv_dispatch dp, qv_shader sh, const qv_rect2df &rc)
{
    if (!dp->pos_fmt) {
        QV_ERR(sh->log, "Failed adding vertex attr '%s': no vertex fmt!", "position");
        sh->failed = true;
        return false;
    }
    float(&c)[4][2] = dp->pos_corners;
    // The corners run (x0,y0), (x1,y0), (x0,y1), (x1,y1), so that vertices 0-1-2 and 1-2-3 form
    // the two triangles of a strip. The same `k` picks the vertex when finish_locked fills the
    // vertex data.
    c[0][0] = c[2][0] = rc.x0;
    c[1][0] = c[3][0] = rc.x1;
    c[0][1] = c[1][1] = rc.y0;
    c[2][1] = c[3][1] = rc.y1;
    qv_dispatch_make_ident(sh, "position", &dp->pos_name);
    qv_shader_va va = {};
    va.attr.name = dp->pos_name.text;
    va.attr.fmt = dp->pos_fmt;
    for (int k = 0; k < 4; k++)
        va.data[k] = c[k];
    // Appended last; finish_locked relies on that when it takes the final attribute as the
    // position.
    qv_array_append(sh, sh->vas, va);
    return !sh->failed;
}

// A compute-upgraded shader writes its colour into the target itself.
bool append_compute_output(qv_dispatch dp, qv_shader sh, qv_tex target, const qv_rect2d &rc,
                           const qv_blend_params *blend, int rw, int rh)
{
    const bool tr = sh->transpose;
    // The shader's own axes are exchanged when it is transposed, so it is given height and width
    // in that order.
    const char *out_scale = qv_dispatch_emulate_frag(sh, tr ? rh : rw, tr ? rw : rh);
    if (sh->failed)
        return false;

    qv_shader_desc sd = {};
    sd.desc.name = "out_image";
    sd.desc.type = QV_DESC_STORAGE_IMAGE;
    // Blending has to load the old pixel, so the image must be readable as well. finish_locked has
    // already checked that the format allows it.
    sd.desc.access = blend ? QV_DESC_ACCESS_READWRITE : QV_DESC_ACCESS_WRITEONLY;
    sd.binding.object = target;
    const char *image = qv_shader_add_desc(sh, sd);

    // A reversed axis counts down from the last pixel before its first
    // coordinate, so that it covers the same pixels as the forward one.
    const bool flip_x = rc.x1 < rc.x0, flip_y = rc.y1 < rc.y0;
    // For x0 = 10 and x1 = 4 the base is 9 and the direction -1, which covers pixels 9 down to 4,
    // the same six as the range 4 to 10.
    const int base[2] = { flip_x ? rc.x0 - 1 : rc.x0, flip_y ? rc.y0 - 1 : rc.y0 };
    const char *base_name = qv_shader_add_var(sh, qv_shader_var{ qv_var_ivec2("base"), base, true });

    qv_str_builder *b = sh->body;
    // The directions are written into the text, while the base is a variable. Mirroring an axis
    // therefore changes the shader text, but moving the rect does not change it here.
    qv_str_builder_printf(b, "ivec2 dir = ivec2(%d, %d);\n", flip_x ? -1 : 1, flip_y ? -1 : 1);
    // The swizzle exchanges the invocation's axes for a transposed shader, before the directions,
    // which belong to the target's axes, are applied.
    qv_str_builder_printf(b, "ivec2 pos = %s + dir * ivec2(gl_GlobalInvocationID).%c%c;\n",
                          base_name, tr ? 'y' : 'x', tr ? 'x' : 'y');
    qv_str_builder_printf(b, "vec2 fpos = %s * vec2(gl_GlobalInvocationID);\n", out_scale);
    // Group counts are rounded up, so some invocations lie beyond the rect. A height of 1080 in
    // groups of 16 runs 1088 rows, and the last 8 must not store anything.
    qv_str_builder_const_str(b, "if (fpos.x < 1.0 && fpos.y < 1.0) {\n");
    if (blend) {
        qv_str_builder_printf(b, "vec4 orig = imageLoad(%s, pos);\n", image);
        qv_str_builder_printf(b,
                              "color = vec4(color.rgb * vec3(%s), color.a * %s) \n"
                              "      + vec4(orig.rgb  * vec3(%s), orig.a  * %s);\n",
                              blend_factor(blend->src_rgb), blend_factor(blend->src_alpha),
                              blend_factor(blend->dst_rgb), blend_factor(blend->dst_alpha));
    }
    qv_str_builder_printf(b, "imageStore(%s, pos, color);\n", image);
    qv_str_builder_const_str(b, "}\n");
    // The colour is now consumed by the image store, so the shader no longer returns one.
    sh->output = QV_SHADER_SIG_NONE;
    return !sh->failed;
}

bool finish_locked(qv_dispatch dp, qv_shader sh, const qv_dispatch_params &params)
{
    if (!check_shader(dp, sh, true) || !check_target(dp, params.target))
        return false;
    const qv_blend_params *blend = params.blend_params;
    if (!valid_blend(blend)) {
        QV_ERR(dp->log, "Trying to dispatch with invalid blend parameters!");
        return false;
    }

    qv_gpu gpu = dp->gpu;
    qv_tex target = params.target;
    // A compute shader can only write to a storable target, and with blending it must also read
    // it. Other targets need the fragment path, which a shader that is already compute cannot
    // take.
    if (target->params.storable && (!blend || (target->params.format->caps & QV_FMT_CAP_READWRITE))) {
        // Done only where the GPU has more compute than fragment queues. The branch has no effect
        // of its own beyond the log line: which path is taken depends on `sh->type` further down.
        if (gpu->limits.compute_queues > gpu->limits.fragment_queues &&
            qv_shader_try_compute(sh, 16, 16, true, 0))
            QV_TRACE(dp->log, "Upgrading fragment shader to compute shader.");
    } else if (sh->type == SH_COMPUTE) {
        QV_ERR(dp->log, "Trying to dispatch using a compute shader with a non-storable or "
                        "incompatible target texture.");
        return false;
    }

    const int tw = target->params.w, th = target->params.h;
    qv_rect2d rc = params.rect;
    // Equal ends mean the whole axis, decided for x and y separately, so a zeroed rect covers the
    // full target.
    if (rc.x0 == rc.x1) {
        rc.x0 = 0;
        rc.x1 = tw;
    }
    if (rc.y0 == rc.y1) {
        rc.y0 = 0;
        rc.y1 = th;
    }
    // Sizes are absolute: a reversed axis mirrors, it does not shrink.
    const int64_t rw64 = std::llabs((int64_t) rc.x1 - rc.x0);
    const int64_t rh64 = std::llabs((int64_t) rc.y1 - rc.y0);
    if (rw64 > INT32_MAX || rh64 > INT32_MAX) {
        QV_ERR(dp->log, "Trying to dispatch into a target rect that is too large!");
        return false;
    }
    const int rw = (int) rw64, rh = (int) rh64;

    int ow = 0, oh = 0;
    if (qv_shader_output_size(sh, &ow, &oh) && (ow != rw || oh != rh)) {
        QV_ERR(dp->log, "Trying to dispatch a shader with explicit output size requirements "
                        "%dx%d%s using a target rect of size %dx%d.",
               sh->output_w, sh->output_h, sh->transpose ? " (transposed)" : "", rw, rh);
        return false;
    }

    const bool compute = sh->type == SH_COMPUTE;
    int pos_idx = -1;
    qv_transform2x2 swap = {};
    const qv_transform2x2 *transform = nullptr;
    if (compute) {
        if (!append_compute_output(dp, sh, target, rc, blend, rw, rh))
            return false;
    } else {
        // Maps pixels to device coordinates from -1 to 1: in a target 1920 wide, x = 480 gives 2 *
        // 480 / 1920 - 1 = -0.5. A reversed rect keeps its order and so comes out mirrored.
        qv_rect2df pos = {
            (float) (2.0 * rc.x0 / tw - 1.0), (float) (2.0 * rc.y0 / th - 1.0),
            (float) (2.0 * rc.x1 / tw - 1.0), (float) (2.0 * rc.y1 / th - 1.0),
        };
        if (sh->transpose) {
            // The shader's axes are exchanged: give each corner swapped and let
            // the vertex shader swap it back.
            pos = qv_rect2df{ pos.y0, pos.x0, pos.y1, pos.x1 };
            swap.mat.m[0][1] = swap.mat.m[1][0] = 1.0f;
            transform = &swap;
        }
        if (!add_position(dp, sh, pos))
            return false;
        pos_idx = sh->vas.num - 1;
    }

    // Scissors need ordered corners inside the target, while `rc` may be reversed or reach beyond
    // its edges. The drawn rect itself stays unclamped, so that the image is cut off and not
    // squeezed.
    qv_rect2d sc = rc;
    qv_rect2d_normalize(&sc);
    sc.x0 = std::clamp(sc.x0, 0, tw);
    sc.x1 = std::clamp(sc.x1, 0, tw);
    sc.y0 = std::clamp(sc.y0, 0, th);
    sc.y1 = std::clamp(sc.y1, 0, th);
    // The old contents can be dropped only when each pixel is overwritten without blending; a
    // partial rect must keep what lies around it.
    const bool load = !(sc.x0 == 0 && sc.y0 == 0 && sc.x1 == tw && sc.y1 == th && !blend);

    qv_dispatch_pass *pass = qv_dispatch_find_pass(dp, sh, target, pos_idx, blend, load, nullptr, transform);
    // A pass record can exist without a GPU pass behind it, so both have to be tested.
    if (!pass || !pass->pass)
        return false;

    prepare_run(dp, sh, pass, params.timer);
    qv_pass_run_params &rp = pass->run_params;
    if (compute) {
        // Groups are counted along the shader's own axes, so the sides are exchanged to match the
        // swizzle in append_compute_output.
        const int w = sh->transpose ? rh : rw, h = sh->transpose ? rw : rh;
        rp.compute_groups[0] = div_up(w, sh->group_size[0]);
        rp.compute_groups[1] = div_up(h, sh->group_size[1]);
        rp.compute_groups[2] = 1;
    } else {
        // This lookup laid the attributes out exactly as the pass has them.
        const qv_dispatch_draft &d = dp->draft;
        const size_t stride = d.params.vertex_stride;
        if (!pass->vertex_data) // the pass was made by a vertex dispatch
            pass->vertex_data = (uint8_t *) qv_zalloc(pass, qv_alloc_mul(4, stride));
        for (int i = 0; i < sh->vas.num; i++) {
            const qv_shader_va &va = sh->vas[i];
            for (int k = 0; k < 4; k++) {
                // Attributes are interleaved per vertex: with a stride of 16 and an offset of 8,
                // the value for vertex 2 starts at byte 40.
                memcpy(pass->vertex_data + k * stride + d.attribs[i].offset, va.data[k],
                       va.attr.fmt->texel_size);
            }
        }
        // The run parameters stay with the pass between runs, so each field that a vertex dispatch
        // may have set, such as its buffers and indexes, has to be reset here.
        rp.scissors = sc;
        rp.viewport = qv_rect2d{};
        rp.vertex_count = 4;
        rp.vertex_data = pass->vertex_data;
        rp.vertex_buf = nullptr;
        rp.buf_offset = 0;
        rp.index_data = nullptr;
        rp.index_buf = nullptr;
        rp.index_offset = 0;
    }
    rp.target = target;
    return run_pass(dp, sh, pass);
}

bool compute_locked(qv_dispatch dp, qv_shader sh, const qv_dispatch_compute_params &params)
{
    if (!check_shader(dp, sh, false))
        return false;
    if (sh->type != SH_COMPUTE) {
        QV_ERR(dp->log, "Trying to dispatch a non-compute shader using `qv_dispatch_compute`!");
        return false;
    }

    const bool has_area = params.width > 0 && params.height > 0;
    // Attributes are normally interpolated over a drawn area. A compute shader has none, so they
    // are computed from the invocation's position, which needs the size.
    if (sh->vas.num) {
        if (!has_area) {
            QV_ERR(dp->log, "Trying to dispatch a targetless compute shader that uses vertex "
                            "attributes, this requires specifying the size of the effective "
                            "rendering area!");
            return false;
        }
        qv_dispatch_emulate_frag(sh, params.width, params.height);
        if (sh->failed)
            return false;
    }

    // One zero is enough to derive all three counts from the area; the other values given are then
    // ignored.
    const bool derive = !params.dispatch_size[0] || !params.dispatch_size[1] || !params.dispatch_size[2];
    if (derive && !has_area) {
        QV_ERR(dp->log, "Trying to dispatch a compute shader with a zero dispatch size and no "
                        "effective area (width and height)!");
        return false;
    }

    qv_dispatch_pass *pass = qv_dispatch_find_pass(dp, sh, nullptr, -1, nullptr, false, nullptr, nullptr);
    if (!pass || !pass->pass)
        return false;

    prepare_run(dp, sh, pass, params.timer);
    qv_pass_run_params &rp = pass->run_params;
    if (derive) {
        // The area counts invocations, not groups: 1920 by 1080 with groups of 16 by 16 becomes
        // 120 by 68 groups.
        rp.compute_groups[0] = div_up(params.width, sh->group_size[0]);
        rp.compute_groups[1] = div_up(params.height, sh->group_size[1]);
        rp.compute_groups[2] = 1;
    } else {
        for (int i = 0; i < 3; i++)
            rp.compute_groups[i] = params.dispatch_size[i];
    }
    return run_pass(dp, sh, pass);
}

bool vertex_locked(qv_dispatch dp, qv_shader sh, const qv_dispatch_vertex_params &params)
{
    if (!check_shader(dp, sh, true) || !check_target(dp, params.target))
        return false;
    if (sh->type == SH_COMPUTE) {
        QV_ERR(dp->log, "Trying to dispatch a compute shader using qv_dispatch_vertex.");
        return false;
    }
    if (sh->vas.num) {
        QV_ERR(dp->log, "Trying to dispatch a custom vertex shader with already attached vertex "
                        "attributes.");
        return false;
    }
    if (sh->transpose) {
        QV_ERR(dp->log, "Trying to dispatch a transposed shader using qv_dispatch_vertex, "
                        "unlikely to be correct. Erroring as a safety precaution!");
        return false;
    }
    const int num_attribs = params.num_vertex_attribs;
    const int pos_idx = params.vertex_position_idx;
    // Also rejects an empty attribute list, as no index is below a count of 0.
    if (pos_idx < 0 || pos_idx >= num_attribs) {
        QV_ERR(dp->log, "Vertex position index out of range?");
        return false;
    }
    if (!params.vertex_attribs) {
        QV_ERR(dp->log, "Trying to dispatch vertices without their attributes!");
        return false;
    }
    for (int i = 0; i < num_attribs; i++) {
        const qv_vertex_attrib &va = params.vertex_attribs[i];
        if (!va.name || !va.fmt) {
            QV_ERR(dp->log, "Vertex attribute %d has no name or no format!", i);
            return false;
        }
    }
    // The generated transform is a 2x2 matrix and an offset, so it can only be applied to a
    // position of two components.
    if (params.vertex_attribs[pos_idx].fmt->num_components != 2) {
        QV_ERR(dp->log, "The vertex position attribute must have two components!");
        return false;
    }
    // Checked here because the switch on the coordinates below has no default case. The casts make
    // negative values fail as well.
    if ((unsigned) params.vertex_coords > QV_VERTEX_COORDS_NORMALIZED ||
        (unsigned) params.vertex_type > QV_PRIM_TRIANGLE_STRIP ||
        (unsigned) params.index_fmt > QV_INDEX_U32 || !valid_blend(params.blend_params)) {
        QV_ERR(dp->log, "Trying to dispatch vertices with invalid parameters!");
        return false;
    }

    // Stage text names the attributes by the caller's names.
    for (int i = 0; i < num_attribs; i++) {
        const qv_vertex_attrib &src = params.vertex_attribs[i];
        qv_shader_va va = {};
        // The attribute gets a fresh identifier, so that the caller's name cannot clash with
        // others in the shader; the define below lets the caller's shader text go on using its own
        // name.
        va.attr.name = qv_shader_new_ident(sh, src.name);
        va.attr.fmt = src.fmt;
        va.attr.offset = src.offset;
        qv_str_builder_printf(sh->prelude, "#define %s %s\n", src.name, va.attr.name);
        qv_array_append(sh, sh->vas, va);
    }

    const qv_tex target = params.target;
    const int tw = target->params.w, th = target->params.h;
    qv_transform2x2 t = qv_transform2x2_identity;
    switch (params.vertex_coords) {
    case QV_VERTEX_COORDS_ABSOLUTE:
        // Pixels become device coordinates: in a target 1920 wide, 960 gives 2 / 1920 * 960 - 1 =
        // 0.
        t.mat.m[0][0] = 2.0f / (float) tw;
        t.mat.m[1][1] = 2.0f / (float) th;
        t.c[0] = t.c[1] = -1.0f;
        break;
    case QV_VERTEX_COORDS_RELATIVE:
        t.mat.m[0][0] = t.mat.m[1][1] = 2.0f;
        t.c[0] = t.c[1] = -1.0f;
        break;
    case QV_VERTEX_COORDS_NORMALIZED:
        break;
    }
    if (params.vertex_flipped) {
        // Device coordinates are mirrored around 0; the other kinds map the
        // top edge to -1 and are mirrored around the target's middle.
        t.mat.m[1][1] = -t.mat.m[1][1];
        // The offset goes from -1 to 1, so with a height of 100 row 0 lands at 1 and row 100 at
        // -1.
        if (params.vertex_coords != QV_VERTEX_COORDS_NORMALIZED)
            t.c[1] += 2.0f;
    }

    // The old contents are kept in each case, since the caller's geometry need not cover the whole
    // target.
    qv_dispatch_pass *pass = qv_dispatch_find_pass(dp, sh, target, pos_idx, params.blend_params,
                                                   true, &params, &t);
    if (!pass || !pass->pass)
        return false;

    prepare_run(dp, sh, pass, params.timer);
    qv_pass_run_params &rp = pass->run_params;
    qv_rect2d sc = params.scissors;
    // All-zero rows mean the whole target, which mirrors onto itself.
    if (params.vertex_flipped && (sc.y0 || sc.y1)) {
        // The scissors must follow the flipped image: in a target 100 high, rows 10 to 30 become
        // 90 to 70, which the normalisation below puts in order as 70 to 90.
        sc.y0 = th - sc.y0;
        sc.y1 = th - sc.y1;
    }
    qv_rect2d_normalize(&sc);
    rp.scissors = sc;
    rp.viewport = qv_rect2d{};
    rp.vertex_count = params.vertex_count;
    // Vertex and index data are used as the caller gave them, without a copy. They replace all
    // that a former run left in the record, so unused pointers are reset along with the others.
    rp.vertex_data = params.vertex_data;
    rp.vertex_buf = params.vertex_buf;
    rp.buf_offset = params.buf_offset;
    rp.index_data = params.index_data;
    rp.index_buf = params.index_buf;
    rp.index_fmt = params.index_fmt;
    rp.index_offset = params.index_offset;
    rp.target = target;
    return run_pass(dp, sh, pass);
}

// ---------------------------------------------------------------------------
// Cache blob

// Walks the entries of the blob, writing them when `out` is set, within
// `limit` bytes in total.
struct blob_writer {
    qv_log log;
    uint8_t *out;
    size_t limit;
    size_t size = cache_header_size;
    uint32_t count = 0;
    int left_out = 0;

    void entry(uint64_t hash, const uint8_t *data, size_t len)
    {
        // Passes without a cached program have no data to save and do not count as entries.
        if (!len)
            return;
        // Ordered so that no subtraction can wrap: `len` is compared with the limit before it is
        // subtracted, and `size` never exceeds the limit because qv_dispatch_save refuses a limit
        // smaller than the header.
        if (count == UINT32_MAX || len > limit || cache_entry_header_size > limit - len ||
            cache_entry_header_size + len > limit - size) {
            left_out++; // would not fit in what was measured
            return;
        }
        if (out) {
            QV_DEBUG(log, "Saving %zu bytes of cached program with hash 0x%llx", len,
                     (unsigned long long) hash);
            uint8_t *p = out + size;
            qv_put_le64(p, hash);
            qv_put_le64(p + 8, (uint64_t) len);
            memcpy(p + cache_entry_header_size, data, len);
        }
        // Advanced with and without a buffer, so that measuring and writing walk the same sizes.
        size += cache_entry_header_size + len;
        count++;
    }
};

bool has_live_program(qv_dispatch dp, uint64_t hash)
{
    for (const qv_dispatch_pass *pass : dp->passes) {
        if (pass->prog_hash == hash)
            return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Lifecycle

qv_dispatch qv_dispatch_create(qv_log log, qv_gpu gpu)
{
    if (!gpu) {
        QV_ERR(log, "Failed creating dispatch: no GPU!");
        return nullptr;
    }
    // The memory comes from the qv allocator so that other blocks can be made children of it;
    // placement new then constructs the members, such as the mutex.
    void *mem = qv_zalloc(nullptr, sizeof(qv_dispatch_t));
    qv_dispatch dp = new (mem) qv_dispatch_t{};
    dp->log = log;
    dp->gpu = gpu;
    dp->max_passes = 100;
    // No limit applies until a measuring call to qv_dispatch_save sets one.
    dp->save_limit = SIZE_MAX;
    // May be NULL when the GPU has no such format. Creation still succeeds, and only finishing a
    // fragment shader fails, in add_position.
    dp->pos_fmt = qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2);
    for (qv_str_builder *&b : dp->tmp)
        b = qv_str_builder_alloc(dp);
    return dp;
}

void qv_dispatch_destroy(qv_dispatch *pdp)
{
    if (!pdp || !*pdp)
        return;
    qv_dispatch dp = *pdp;
    // Passes and shaders are released while the dispatcher is still intact. No other thread may
    // use it any more, as the lock is not taken and is destroyed along with it.
    for (qv_dispatch_pass *&pass : dp->passes)
        qv_dispatch_pass_destroy(dp, &pass);
    for (qv_shader &sh : dp->shaders)
        qv_shader_free(&sh);
    // Undoes the placement new of qv_dispatch_create; qv_free alone would release the memory
    // without running the destructor.
    dp->~qv_dispatch_t();
    qv_free(dp);
    *pdp = nullptr;
}

qv_shader qv_dispatch_begin(qv_dispatch dp)
{
    return qv_dispatch_begin_unique(dp, false);
}

qv_shader qv_dispatch_begin_unique(qv_dispatch dp, bool unique)
{
    if (!dp)
        return nullptr;

    qv_shader_params params = {};
    qv_shader sh = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(dp->lock);
        // Id 0 is the one every non-unique shader has: unique ones count from 1.
        params.id = unique ? ++dp->current_ident : 0;
        params.gpu = dp->gpu;
        params.index = dp->current_index;
        params.dynamic_constants = dp->dynamic_constants;
        // Takes the shader returned last. Once it has left the pool no other thread can reach it,
        // so resetting it needs no lock.
        if (dp->shaders.num)
            sh = dp->shaders[--dp->shaders.num];
    }

    if (sh) {
        qv_shader_reset(sh, &params);
        return sh;
    }
    return qv_shader_alloc(dp->log, &params);
}

void qv_dispatch_set_dynamic(qv_dispatch dp, bool dynamic_constants)
{
    // Applies to shaders begun afterwards; those already handed out keep the setting they started
    // with.
    if (dp)
        dp->dynamic_constants = dynamic_constants;
}

void qv_dispatch_callback(qv_dispatch dp, void *priv,
                          void (*callback)(void *priv, const qv_dispatch_info *info))
{
    if (!dp)
        return;
    // A NULL callback turns the reports off; the samples are still collected in each pass.
    dp->info_callback = callback;
    dp->info_priv = priv;
}

void qv_dispatch_abort(qv_dispatch dp, qv_shader *psh)
{
    if (!psh || !*psh)
        return;
    if (!dp) {
        qv_shader_free(psh); // no pool to return it to
        return;
    }
    qv_shader sh = *psh;
    // Objects held by the shader are released before it enters the pool, where it may lie unused
    // for a long time.
    qv_shader_release_objs(sh);
    {
        std::lock_guard<std::recursive_mutex> guard(dp->lock);
        qv_array_append(dp, dp->shaders, sh);
    }
    *psh = nullptr;
}

// ---------------------------------------------------------------------------
// Dispatches

bool qv_dispatch_finish(qv_dispatch dp, const qv_dispatch_params *params)
{
    // On a missing parameter record or shader there is nothing to return to the pool, so the
    // common frame is not entered.
    if (!dp || !shader_of(dp, params, params ? params->shader : nullptr))
        return false;
    return dispatch_frame(dp, params->shader,
                          [&](qv_shader sh) { return finish_locked(dp, sh, *params); });
}

bool qv_dispatch_compute(qv_dispatch dp, const qv_dispatch_compute_params *params)
{
    if (!dp || !shader_of(dp, params, params ? params->shader : nullptr))
        return false;
    return dispatch_frame(dp, params->shader,
                          [&](qv_shader sh) { return compute_locked(dp, sh, *params); });
}

bool qv_dispatch_vertex(qv_dispatch dp, const qv_dispatch_vertex_params *params)
{
    if (!dp || !shader_of(dp, params, params ? params->shader : nullptr))
        return false;
    return dispatch_frame(dp, params->shader,
                          [&](qv_shader sh) { return vertex_locked(dp, sh, *params); });
}

// ---------------------------------------------------------------------------
// Frames

void qv_dispatch_reset_frame(qv_dispatch dp)
{
    if (!dp)
        return;
    std::lock_guard<std::recursive_mutex> guard(dp->lock);
    dp->current_ident = 0;
    dp->current_index++;
    // Eviction is considered only when the cache has outgrown its limit, so most frames end here.
    if (dp->passes.num <= dp->max_passes)
        return;

    // Ages count in frames modulo 256, so that the index wrapping around
    // does not make old passes look new.
    const uint8_t now = dp->current_index;
    // With the index at 3 and a pass last used at 250, the difference of -247 becomes 9 modulo
    // 256, the pass's true age in frames.
    auto age = [now](const qv_dispatch_pass *pass) { return (uint8_t) (now - (uint8_t) pass->last_index); };
    std::sort(dp->passes.begin(), dp->passes.end(),
              [&](const qv_dispatch_pass *a, const qv_dispatch_pass *b) { return age(a) < age(b); });

    // After sorting, the newest passes come first, so starting in the middle protects the more
    // recent half whatever its age: of 101 passes the first 50 are never touched.
    for (int i = dp->passes.num / 2; i < dp->passes.num; i++) {
        // The first pass older than 9 frames ends the search, because all that follow are at least
        // as old and go with it.
        if (age(dp->passes[i]) <= 9)
            continue;
        const int evicted = dp->passes.num - i;
        for (int j = i; j < dp->passes.num; j++)
            qv_dispatch_pass_destroy(dp, &dp->passes[j]);
        dp->passes.num = i;
        QV_DEBUG(dp->log, "Evicted %d passes from dispatch cache, consider using more dynamic shaders",
                 evicted);
        return;
    }
    // The whole older half was used within the last 9 frames, so the passes are really needed.
    // Raising the limit, from 100 to 200 at first, avoids sorting again in each frame.
    dp->max_passes *= 2;
}

// ---------------------------------------------------------------------------
// Cache blob

size_t qv_dispatch_save(qv_dispatch dp, uint8_t *out)
{
    // Meant to be called twice: without `out` it returns the size needed, then with a buffer of
    // that size it writes the blob. The lock is not held in between, so passes may be added
    // meanwhile; the remembered limit keeps the second call within the measured size.
    if (!dp)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(dp->lock);
    blob_writer w = { dp->log, out, out ? dp->save_limit : SIZE_MAX };
    if (w.limit < cache_header_size)
        return 0;

    // Programs of live passes come first, so that they have priority over loaded but unused ones
    // when space runs out.
    for (const qv_dispatch_pass *pass : dp->passes) {
        if (pass->pass)
            w.entry(pass->prog_hash, pass->pass->params.cached_program, pass->pass->params.cached_program_len);
    }
    for (const qv_cached_pass &cp : dp->cached_passes) {
        // Programs loaded from a blob with an older API version are not carried over into the new
        // one.
        if (!cp.stale)
            w.entry(cp.hash, cp.data, cp.size);
    }

    // Written after the entries, because only then is it known how many of them fitted.
    if (out) {
        memcpy(out, "QVDP", 4);
        qv_put_le32(out + 4, cache_version);
        qv_put_le32(out + 8, QV_API_VER);
        qv_put_le32(out + 12, w.count);
        if (w.left_out) {
            QV_WARN(dp->log, "Left %d cached programs out of the dispatch cache: they do not fit "
                             "in the %zu bytes measured before",
                    w.left_out, dp->save_limit);
        }
    } else {
        dp->save_limit = w.size;
    }
    return w.size;
}

void qv_dispatch_load(qv_dispatch dp, const uint8_t *cache, size_t size)
{
    if (!dp)
        return;
    // Short input is told apart by its first four bytes: data of another kind is reported as wrong
    // magic, a cut-off blob as too short. A missing blob counts as 0 bytes.
    if (!cache || size < cache_header_size) {
        if (cache && size >= 4 && memcmp(cache, "QVDP", 4) != 0)
            QV_ERR(dp->log, "Failed loading dispatch cache: invalid magic bytes");
        else
            QV_ERR(dp->log, "Failed loading dispatch cache: %zu bytes are too short for its header",
                   cache ? size : (size_t) 0);
        return;
    }
    if (memcmp(cache, "QVDP", 4) != 0) {
        QV_ERR(dp->log, "Failed loading dispatch cache: invalid magic bytes");
        return;
    }
    // A blob of another layout version is an expected case after an update, so it is logged as
    // information and not as an error.
    if (qv_get_le32(cache + 4) != cache_version) {
        QV_INFO(dp->log, "Failed loading dispatch cache: wrong version... skipping");
        return;
    }
    const uint32_t api_ver = qv_get_le32(cache + 8);
    // Only older blobs are stale. Their entries are still loaded, but marked so that
    // qv_dispatch_save leaves them out.
    const bool stale = api_ver < QV_API_VER;
    if (stale) {
        QV_INFO(dp->log, "Loaded dispatch cache is stale (QV_API_VER %u < %d), will flush stale passes",
                (unsigned) api_ver, QV_API_VER);
    }

    std::lock_guard<std::recursive_mutex> guard(dp->lock);
    const uint32_t count = qv_get_le32(cache + 12);
    size_t pos = cache_header_size;
    for (uint32_t i = 0; i < count; i++) {
        // `pos` never exceeds `size`, so the subtraction cannot wrap. Entries read before a
        // truncated one stay loaded.
        if (size - pos < cache_entry_header_size) {
            QV_ERR(dp->log, "Failed loading dispatch cache: entry %u of %u is truncated or corrupted",
                   (unsigned) i + 1, (unsigned) count);
            return;
        }
        const uint64_t hash = qv_get_le64(cache + pos);
        const uint64_t len = qv_get_le64(cache + pos + 8);
        pos += cache_entry_header_size;
        // Compares with the bytes that remain instead of adding to `pos`, which a huge length
        // could make wrap. Passing this test also means that the length fits a size_t.
        if (len > size - pos) {
            QV_ERR(dp->log, "Failed loading dispatch cache: entry %u of %u is truncated or corrupted",
                   (unsigned) i + 1, (unsigned) count);
            return;
        }
        const uint8_t *data = cache + pos;
        pos += (size_t) len;
        if (!len)
            continue;

        // A program that a pass already uses is not replaced, so loading a blob late does no harm
        // to running passes.
        if (has_live_program(dp, hash)) {
            QV_DEBUG(dp->log, "Skipping already compiled pass with hash %llx", (unsigned long long) hash);
            continue;
        }

        qv_cached_pass *entry = nullptr;
        // Each hash has one entry in the list, so a repeated hash, within the blob or from an
        // earlier load, replaces the former data.
        for (qv_cached_pass &cp : dp->cached_passes) {
            if (cp.hash == hash) {
                entry = &cp;
                break;
            }
        }
        if (!entry)
            entry = &qv_array_append(dp, dp->cached_passes, qv_cached_pass{ hash, nullptr, 0, stale });

        QV_DEBUG(dp->log, "Loading %zu bytes of cached program with hash 0x%llx", (size_t) len,
                 (unsigned long long) hash);
        qv_free(entry->data);
        // A copy owned by the dispatcher, so the caller may free the blob after the call.
        entry->data = (uint8_t *) qv_memdup(dp, data, (size_t) len);
        entry->size = (size_t) len;
        // The bytes are now this blob's.
        entry->stale = stale;
    }
}
