// HDR peak detection: the compute step that measures each frame's PQ
// luminance into a storage buffer, and the smoothed read-back of its totals.
#include <cassert>
#include <cmath>
#include <cstring>

#include <vorerovez/shaders/colormap.h>
#include <vorerovez/shaders/colorspace.h>

#include "log.h"
#include "shaders.h"
#include "shaders/colormap_state.h"

// Measures a frame's brightness in a compute step and turns the totals into a smoothed average and
// peak on the CPU. qv_shader_detect_peak emits GLSL that adds into a storage buffer kept in the
// color map state. Once that shader has run, qv_peak_update reads the buffer, destroys it and
// passes the data to peak_accumulate, so a buffer is folded in at most once. The getters ask for
// that read without force; the next qv_shader_detect_peak with equal parameters forces it before
// creating a new buffer. An avg_pq of zero stands for "nothing measured yet".
const qv_peak_detect_params qv_peak_detect_default_params = {
    /* smoothing_period */ 100.0f,
    /* scene_threshold_low */ 5.5f,
    /* scene_threshold_high */ 10.0f,
    /* minimum_peak */ 1.0f,
    /* percentile */ 99.995f,
    /* allow_delayed */ false,
};

namespace {

// SMPTE ST 2084
constexpr double pq_m1 = 0.1593017578125, pq_m2 = 78.84375;
constexpr double pq_c1 = 0.8359375, pq_c2 = 18.8515625, pq_c3 = 18.6875;

constexpr int hist_bins = 64;
// The largest 14-bit code. The shader multiplies by it before truncating to an integer and
// peak_accumulate divides by it, so both sides must use the same value.
constexpr unsigned pq_max_code = 16383;

// The layout of "PeakBuf" (std430, all 32-bit unsigned).
struct peak_buf_data {
    uint32_t frame_wg_count;
    uint32_t frame_sum_pq;
    uint32_t frame_max_pq;
    uint32_t frame_hist[hist_bins];
};
constexpr size_t peak_buf_size = sizeof(peak_buf_data);
// Three counters and 64 bins of 4 bytes make 12 + 256 = 268. std430 packs a uint array with a
// stride of 4, which lets the whole struct be read straight from the buffer.
static_assert(peak_buf_size == 268);

// A percentile of 0, 100, anything outside that range or NaN selects the plain maximum. The shader
// text and the read-back both depend on this answer, because a run without the histogram leaves
// frame_hist at zero.
bool use_histogram(const qv_peak_detect_params &p)
{
    return p.percentile > 0.0f && p.percentile < 100.0f;
}

// allow_delayed is left out on purpose of the comparison: it affects when a buffer is read, not
// what was measured, so toggling it keeps the smoothed history.
bool same_params(const qv_peak_detect_params &a, const qv_peak_detect_params &b)
{
    return a.smoothing_period == b.smoothing_period &&
           a.scene_threshold_low == b.scene_threshold_low &&
           a.scene_threshold_high == b.scene_threshold_high &&
           a.minimum_peak == b.minimum_peak && a.percentile == b.percentile;
}

// Discards a pending buffer unread together with the history. With avg_pq back at zero, the next
// fold adopts its frame's values directly instead of blending from old ones.
void reset_state(qv_gpu gpu, qv_color_map_state *state)
{
    qv_buf_destroy(gpu, &state->peak_buf);
    state->peak_params = {};
    state->avg_pq = 0.0f;
    state->max_pq = 0.0f;
}

// Folds one frame's totals into the smoothed values.
void peak_accumulate(qv_color_map_state *state, const peak_buf_data &data)
{
    const qv_peak_detect_params &p = state->peak_params;
    // Each work group contributed its own mean code, so the sum is divided by the number of
    // groups, not pixels. The caller guarantees a non-zero count, and the product is formed in
    // double so that it cannot wrap at 32 bits.
    float avg = (float) (data.frame_sum_pq / ((double) data.frame_wg_count * pq_max_code));
    float max = (float) (data.frame_max_pq / (double) pq_max_code);

    if (use_histogram(p)) {
        uint64_t total = 0;
        for (uint32_t n : data.frame_hist)
            total += n;
        const uint64_t target = (uint64_t) std::ceil((double) total * p.percentile / 100.0);
        // A target equal to the total asks for the brightest sample, which max already holds.
        // Below it, the search is bound to stop inside the histogram.
        if (total > 0 && target < total) {
            uint64_t lo = 0, hi = 0;
            int bin = 0;
            for (; bin < hist_bins; bin++) {
                hi = lo + data.frame_hist[bin];
                if (hi >= target)
                    break;
                lo = hi;
            }
            // Interpolates within the bin that reaches the target. With 1000 samples and a
            // percentile of 99.5 the target is 995; if 990 lie below bin 14 and 998 up to its end,
            // lo = 990, hi = 999 and v = 5/9. Bin 14 spans codes 9984 to 10112, giving about
            // 10055. The extra 1 keeps hi strictly above target, so the divisor is never zero.
            hi += 1;
            assert(lo < target && target < hi);
            const double v = (double) (target - lo) / (double) (hi - lo);
            // If this bin holds the last samples, the measured maximum is a tighter upper end than
            // the bin's edge.
            const double upper = hi > total ? max : (bin * 128.0 + 8320.0) / pq_max_code;
            max = (float) (v * upper + (1.0 - v) * (bin * 128.0 + 8192.0) / pq_max_code);
        }
    }

    const float min_peak = p.minimum_peak ? p.minimum_peak : 1.0f;
    const float min_pq = qv_hdr_rescale(QV_HDR_NORM, QV_HDR_PQ, min_peak);
    max = std::isnan(max) ? min_pq : std::fmax(max, min_pq);

    // The first measurement is taken over whole, so smoothing does not have to climb from zero. A
    // completely black frame has an average of 0 and leaves the state looking unmeasured.
    if (!state->avg_pq) {
        state->avg_pq = avg;
        state->max_pq = max;
    } else {
        // Differences of less than one code count as no change, which keeps rounding noise from
        // moving the result.
        if (std::fabs(avg - state->avg_pq) < 1.0f / pq_max_code)
            avg = state->avg_pq;
        if (std::fabs(max - state->max_pq) < 1.0f / pq_max_code)
            max = state->max_pq;
    }

    const double period = p.smoothing_period ? p.smoothing_period : 100.0;
    // Derives the weight of the new frame from the period: a period of 100 gives about 0.01 per
    // frame, a period of 1 about 0.6. A period of 0 was replaced by 100 above.
    const double u = 1.0 - std::cos(1.0 / period);
    const double a = std::sqrt(u * u + 2.0 * u) - u;
    state->avg_pq += (float) (a * (avg - state->avg_pq));
    state->max_pq += (float) (a * (max - state->max_pq));

    if (p.scene_threshold_low > 0.0f && p.scene_threshold_high > 0.0f) {
        const double low = p.scene_threshold_low / 100.0, high = p.scene_threshold_high / 100.0;
        // A large jump of the average overrides the smoothing. With thresholds 5.5 and 10, a
        // remaining difference up to 0.055 changes nothing, 0.10 or more adopts the new frame
        // entirely, and 0.0775 gives k = 0.5. The peak follows the same k, so both values switch
        // together.
        double k = (std::fabs(avg - state->avg_pq) - low) / (high - low);
        k = k < 0.0 ? 0.0 : k > 1.0 ? 1.0 : k;
        k = k * k * (3.0 - 2.0 * k);
        state->avg_pq = (float) (k * avg + (1.0 - k) * state->avg_pq);
        state->max_pq = (float) (k * max + (1.0 - k) * state->max_pq);
    }
}

bool add_member(qv_shader sh, qv_gpu gpu, qv_shader_desc *sd, qv_var var)
{
    qv_var_layout layout;
    return qv_buffer_var_append(sh->tmp, gpu, sd, &layout, var);
}

} // namespace

void qv_peak_update(qv_gpu gpu, qv_color_map_state *state, bool force)
{
    if (!state->peak_buf)
        return;
    // A delayed reader gives up while the buffer is still in use and keeps the previous values;
    // the buffer stays for a later call.
    if (!force && state->peak_params.allow_delayed && qv_buf_poll(gpu, state->peak_buf, 0))
        return;

    peak_buf_data data = {};
    const bool ok = qv_buf_read(gpu, state->peak_buf, 0, &data, peak_buf_size);
    if (ok && data.frame_wg_count) {
        // The totals are already copied into data, so the buffer can go before they are folded in.
        qv_buf_destroy(gpu, &state->peak_buf);
        peak_accumulate(state, data);
        return;
    }

    if (state->peak_params.allow_delayed) {
        QV_TRACE(gpu->log, "Peak detection buffer seems empty, ignoring..");
    } else if (ok) {
        QV_WARN(gpu->log,
                "Peak detection usage error: attempted detecting peak and using detected peak in "
                "the same shader program, but `params->allow_delayed` is false! Ignoring, but "
                "expect incorrect output.");
    } else {
        QV_ERR(gpu->log, "Failed reading peak detection buffer!");
    }
    // A forced caller is about to replace the buffer, so it is dropped even without usable data.
    // Otherwise it is kept and the next call tries again.
    if (force)
        qv_buf_destroy(gpu, &state->peak_buf);
}

bool qv_shader_detect_peak(qv_shader sh, qv_color_space csp, qv_shader_obj *state_obj,
                           const qv_peak_detect_params *params)
{
    if (!sh || !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return false;
    if (!params)
        params = &qv_peak_detect_default_params;

    qv_gpu gpu = sh->info->params.gpu;
    // A missing GPU counts as a limit of 0 and ends in the error below, so gpu can be dereferenced
    // from there on.
    const size_t ssbo = gpu ? gpu->limits.max_ssbo_size : 0;
    if (ssbo < peak_buf_size) {
        QV_ERR(sh->log,
               "HDR peak detection requires a GPU with support for at least %zu bytes of SSBO "
               "data (supported: %zu)",
               peak_buf_size, ssbo);
        return false;
    }

    const bool hist = use_histogram(*params);
    // Two shared counters take 8 bytes, and 64 bins add 256.
    const size_t shmem_req = hist ? 264 : 8;
    if (!qv_shader_try_compute(sh, 16, 16, true, shmem_req)) {
        const size_t limit = gpu->glsl.max_shmem_size;
        QV_ERR(sh->log,
               "HDR peak detection requires compute shaders with support for at least %zu bytes "
               "of shared memory! (avail: %zu)",
               shmem_req, limit > sh->shmem ? limit - sh->shmem : 0);
        return false;
    }

    auto *state = static_cast<qv_color_map_state *>(
        qv_shader_obj_get(sh, state_obj, QV_SHADER_OBJ_COLOR_MAP, sizeof(qv_color_map_state),
                          qv_color_map_state_destroy));
    if (!state)
        return false;

    // Folding in the previous frame must come before peak_params is overwritten, since
    // peak_accumulate reads the parameters its buffer was recorded with. Changed parameters
    // discard that frame and the history.
    if (same_params(state->peak_params, *params))
        qv_peak_update(gpu, state, true);
    else
        reset_state(gpu, state);
    assert(!state->peak_buf);

    static const peak_buf_data zero = {};
    qv_buf_params bp = {};
    bp.size = peak_buf_size;
    bp.host_readable = true;
    bp.storable = true;
    bp.memory_type = 2;
    // The shader only adds to and maximises these fields, so they have to start at zero.
    bp.initial_data = &zero;
    bp.debug_tag = "../src/src/shaders/colorspace:1202";
    state->peak_buf = qv_buf_create(gpu, &bp);
    if (!state->peak_buf) {
        QV_ERR(sh->log, "Failed creating peak detection SSBO!");
        sh->failed = true;
        return false;
    }
    state->peak_params = *params;

    qv_shader_desc sd = {};
    sd.desc.name = "PeakBuf";
    sd.desc.type = QV_DESC_STORAGE_BUFFER;
    sd.desc.access = QV_DESC_ACCESS_READWRITE;
    sd.binding.object = state->peak_buf;
    qv_var hist_var = qv_var_uint("frame_hist");
    hist_var.dim_a = hist_bins;
    // The members must be appended in the order of peak_buf_data, because the read-back copies the
    // buffer straight into that struct.
    if (!add_member(sh, gpu, &sd, qv_var_uint("frame_wg_count")) ||
        !add_member(sh, gpu, &sd, qv_var_uint("frame_sum_pq")) ||
        !add_member(sh, gpu, &sd, qv_var_uint("frame_max_pq")) ||
        !add_member(sh, gpu, &sd, hist_var)) {
        QV_ERR(sh->log, "Failed creating peak detection SSBO!");
        sh->failed = true;
        return false;
    }
    qv_shader_add_desc(sh, sd);

    qv_shader_add_step(sh, "peak detection");
    qv_str_builder *b = sh->body;
    qv_str_builder_const_str(b, "// qv_shader_detect_peak\n"
                                "{\n"
                                "const uint wg_size = gl_WorkGroupSize.x * gl_WorkGroupSize.y;\n"
                                "vec4 color_orig = color;\n");

    const char *wg_sum = qv_shader_new_ident(sh, "wg_sum");
    const char *wg_max = qv_shader_new_ident(sh, "wg_max");
    qv_str_builder_printf(sh->header, "shared uint %s, %s;\n", wg_sum, wg_max);
    const char *wg_hist = nullptr;
    if (hist) {
        wg_hist = qv_shader_new_ident(sh, "wg_hist");
        qv_str_builder_printf(sh->header, "shared uint %s[%u];\n", wg_hist, (unsigned) hist_bins);
        // Spreads the clearing over the work group: with 256 invocations and 64 bins, the first 64
        // clear one bin each. The barrier that follows keeps any invocation from counting before
        // all are cleared.
        qv_str_builder_printf(b,
                              "for (uint i = gl_LocalInvocationIndex; i < %du; i += wg_size)\n"
                              "    %s[i] = 0u;\n",
                              hist_bins, wg_hist);
    }
    qv_str_builder_printf(b, "%s = 0u; %s = 0u;\n"
                             "barrier();\n",
                          wg_sum, wg_max);

    qv_color_space_infer(&csp);
    qv_shader_linearize(sh, &csp);
    // The second row of the RGB to XYZ matrix yields Y, the luminance.
    const qv_matrix3x3 rgb2xyz = qv_get_rgb2xyz_matrix(&csp.hdr.prim);
    const char *coeffs = qv_shader_new_ident(sh, "luma_coeffs");
    qv_str_builder_printf(sh->header, "#define %s vec3(%s, %s, %s)\n", coeffs,
                          qv_shader_add_const_float(sh, "const", rgb2xyz.m[1][0]),
                          qv_shader_add_const_float(sh, "const", rgb2xyz.m[1][1]),
                          qv_shader_add_const_float(sh, "const", rgb2xyz.m[1][2]));

    qv_str_builder_printf(b,
                          "float luma = dot(%s, color.rgb);\n"
                          "luma *= %f;\n"
                          "luma = pow(clamp(luma, 0.0, 1.0), %f);\n"
                          "luma = (%f + %f * luma) / (1.0 + %f * luma);\n"
                          "luma = pow(luma, %f);\n"
                          "uint y_pq = uint(%d.0 * luma);\n",
                          coeffs, 0.0203, pq_m1, pq_c1, pq_c2, pq_c3, pq_m2, (int) pq_max_code);

    const bool subgroups = gpu->glsl.subgroup_size > 0;
    if (hist) {
        // Bins cover the upper half of the code range, 128 codes each: code 10000 gives 78 - 64 =
        // 14. Codes below 8192 are clamped into bin 0.
        qv_str_builder_printf(b,
                              "int bin = (int(y_pq) >> %d) - %d;\n"
                              "bin = clamp(bin, 0, %d);\n",
                              7, hist_bins, hist_bins - 1);
        if (subgroups) {
            qv_str_builder_printf(b,
                                  "if (subgroupAllEqual(bin)) {\n"
                                  "    if (subgroupElect())\n"
                                  "        atomicAdd(%s[bin], gl_SubgroupSize);\n"
                                  "} else {\n"
                                  "    atomicAdd(%s[bin], 1u);\n"
                                  "}\n",
                                  wg_hist, wg_hist);
        } else {
            qv_str_builder_printf(b, "atomicAdd(%s[bin], 1u);\n", wg_hist);
        }
    }

    if (subgroups) {
        // Combining values inside a subgroup first leaves one atomic per subgroup instead of one
        // per invocation. The barrier makes the totals complete before they are flushed.
        qv_str_builder_printf(b,
                              "uint group_sum = subgroupAdd(y_pq);\n"
                              "uint group_max = subgroupMax(y_pq);\n"
                              "if (subgroupElect()) {\n"
                              "    atomicAdd(%s, group_sum);\n"
                              "    atomicMax(%s, group_max);\n"
                              "}\n"
                              "barrier();\n",
                              wg_sum, wg_max);
    } else {
        qv_str_builder_printf(b,
                              "atomicAdd(%s, y_pq);\n"
                              "atomicMax(%s, y_pq);\n"
                              "barrier();\n",
                              wg_sum, wg_max);
    }

    if (hist) {
        qv_str_builder_printf(b,
                              "for (uint i = gl_LocalInvocationIndex; i < %du; i += wg_size)\n"
                              "    atomicAdd(frame_hist[i], %s[i]);\n",
                              hist_bins, wg_hist);
    }
    // One invocation publishes the group's result. Dividing by wg_size limits each group to 16383,
    // so the 32-bit frame sum has room for about 262,000 groups. Restoring color_orig undoes the
    // linearization, leaving the image unchanged.
    qv_str_builder_printf(b,
                          "if (gl_LocalInvocationIndex == 0u) {\n"
                          "    atomicAdd(frame_wg_count, 1u);\n"
                          "    atomicAdd(frame_sum_pq, %s / wg_size);\n"
                          "    atomicMax(frame_max_pq, %s);\n"
                          "}\n"
                          "color = color_orig;\n"
                          "}\n",
                          wg_sum, wg_max);
    return true;
}

// Also discards a frame that was recorded but not yet read.
void qv_reset_detected_peak(qv_shader_obj state)
{
    if (qv_color_map_state *s = qv_color_map_state_of(state))
        reset_state(state->gpu, s);
}

bool qv_get_detected_hdr_metadata(qv_shader_obj state, qv_hdr_metadata *out)
{
    qv_color_map_state *s = qv_color_map_state_of(state);
    if (!s)
        return false;
    // The pending frame is folded in even when out is null and the call then returns false.
    qv_peak_update(state->gpu, s, false);
    if (!s->avg_pq || !out)
        return false;
    out->max_pq_y = s->max_pq;
    out->avg_pq_y = s->avg_pq;
    return true;
}

bool qv_get_detected_peak(qv_shader_obj state, float *out_peak, float *out_avg)
{
    qv_color_map_state *s = qv_color_map_state_of(state);
    if (!s)
        return false;
    qv_peak_update(state->gpu, s, false);
    if (!s->avg_pq)
        return false;
    // Either output may be null. Values are kept in PQ and converted only here.
    if (out_peak)
        *out_peak = qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NORM, s->max_pq);
    if (out_avg)
        *out_avg = qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NORM, s->avg_pq);
    return true;
}
