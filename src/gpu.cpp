// The GPU object's life (finalisation with its information block, destroy),
// the format finders, syncs, timers and the GPU-wide calls, and the report
// of a failed request check.
#include <cassert>
#include <cstring>

#include "gpu.h"

// Carries the backend-neutral part of a GPU object. A backend fills in the object and passes it to
// finalisation, which prepares the format list and adds the dispatcher; the finders then scan that
// list in its sorted order. The sync, timer and GPU-wide calls go through the backend's function
// table, where some hooks may be null and get a default result here. Destruction takes the
// dispatcher down before the backend.
void qv_validation_failed(qv_log log, const char *cond, const char *file, int line)
{
    QV_ERR(log, "Validation failed: %s (%s:%d)", cond, file, line);
    qv_log_stack_trace(log, QV_LOG_ERROR);
}

// ---------------------------------------------------------------------------
// Finalisation

namespace {

// One nonzero capability mask among the six is enough; it decides whether the identifiers and
// masks are logged at all.
bool has_interop(qv_gpu gpu)
{
    return gpu->export_caps.tex || gpu->export_caps.buf || gpu->export_caps.sync ||
           gpu->import_caps.tex || gpu->import_caps.buf || gpu->import_caps.sync;
}

void log_gpu_info(qv_gpu gpu)
{
    qv_log log = gpu->log;
    // Leaves before any formatting when the information level is off.
    if (!qv_log_test(log, QV_LOG_INFO))
        return;

// The macros join name and ":" as adjacent string literals, so name must itself be a literal. The
// casts make each value match its printf conversion whatever the field's type.
#define LOG_SZ(name, val) QV_INFO(log, "      %-26s %zu", name ":", (size_t) (val))
#define LOG_U32(name, val) QV_INFO(log, "      %-26s %u", name ":", (unsigned) (val))
#define LOG_BOOL(name, val) QV_INFO(log, "      %-26s %d", name ":", (int) (val))
#define LOG_I16(name, val) QV_INFO(log, "      %-26s %hi", name ":", (short) (val))

    const qv_glsl_version &glsl = gpu->glsl;
    QV_INFO(log, "GPU information:");
    // The vulkan flag wins over gles when both are set.
    QV_INFO(log, "    GLSL version: %d%s", glsl.version,
            glsl.vulkan ? " (vulkan)" : glsl.gles ? " es" : "");
    if (glsl.compute) {
        LOG_SZ("max_shmem_size", glsl.max_shmem_size);
        LOG_U32("max_group_threads", glsl.max_group_threads);
        LOG_U32("max_group_size[0]", glsl.max_group_size[0]);
        LOG_U32("max_group_size[1]", glsl.max_group_size[1]);
        LOG_U32("max_group_size[2]", glsl.max_group_size[2]);
    }
    LOG_U32("subgroup_size", glsl.subgroup_size);
    LOG_I16("min_gather_offset", glsl.min_gather_offset);
    LOG_I16("max_gather_offset", glsl.max_gather_offset);

    const qv_gpu_limits &lim = gpu->limits;
    QV_INFO(log, "    Limits:");
    LOG_BOOL("thread_safe", lim.thread_safe);
    LOG_BOOL("callbacks", lim.callbacks);
    LOG_SZ("max_buf_size", lim.max_buf_size);
    LOG_SZ("max_ubo_size", lim.max_ubo_size);
    LOG_SZ("max_ssbo_size", lim.max_ssbo_size);
    LOG_SZ("max_vbo_size", lim.max_vbo_size);
    LOG_SZ("max_mapped_size", lim.max_mapped_size);
    QV_INFO(log, "      %-26s %llu", "max_buffer_texels:", (unsigned long long) lim.max_buffer_texels);
    LOG_SZ("align_host_ptr", lim.align_host_ptr);
    LOG_BOOL("host_cached", lim.host_cached);
    LOG_U32("max_tex_1d_dim", lim.max_tex_1d_dim);
    LOG_U32("max_tex_2d_dim", lim.max_tex_2d_dim);
    LOG_U32("max_tex_3d_dim", lim.max_tex_3d_dim);
    LOG_BOOL("blittable_1d_3d", lim.blittable_1d_3d);
    LOG_BOOL("buf_transfer", lim.buf_transfer);
    LOG_SZ("align_tex_xfer_pitch", lim.align_tex_xfer_pitch);
    LOG_SZ("align_tex_xfer_offset", lim.align_tex_xfer_offset);
    LOG_SZ("max_variable_comps", lim.max_variable_comps);
    LOG_SZ("max_constants", lim.max_constants);
    LOG_SZ("max_pushc_size", lim.max_pushc_size);
    LOG_SZ("align_vertex_stride", lim.align_vertex_stride);
    // Dispatch limits are printed under the same condition as the work-group limits above.
    if (glsl.compute) {
        LOG_U32("max_dispatch[0]", lim.max_dispatch[0]);
        LOG_U32("max_dispatch[1]", lim.max_dispatch[1]);
        LOG_U32("max_dispatch[2]", lim.max_dispatch[2]);
    }
    LOG_U32("fragment_queues", lim.fragment_queues);
    LOG_U32("compute_queues", lim.compute_queues);

#undef LOG_SZ
#undef LOG_U32
#undef LOG_BOOL
#undef LOG_I16

    if (!has_interop(gpu))
        return;

    char uuid[QV_UUID_TEXT_SIZE];
    QV_INFO(log, "    External API interop:");
    QV_INFO(log, "      UUID: %s", qv_print_uuid(uuid, gpu->uuid));
    QV_INFO(log, "      PCI: %04x:%02x:%02x:%x", (unsigned) gpu->pci.domain,
            (unsigned) gpu->pci.bus, (unsigned) gpu->pci.device, (unsigned) gpu->pci.function);
    QV_INFO(log, "      buf export caps: 0x%x", (unsigned) gpu->export_caps.buf);
    QV_INFO(log, "      buf import caps: 0x%x", (unsigned) gpu->import_caps.buf);
    QV_INFO(log, "      tex export caps: 0x%x", (unsigned) gpu->export_caps.tex);
    QV_INFO(log, "      tex import caps: 0x%x", (unsigned) gpu->import_caps.tex);
    QV_INFO(log, "      sync export caps: 0x%x", (unsigned) gpu->export_caps.sync);
    QV_INFO(log, "      sync import caps: 0x%x", (unsigned) gpu->import_caps.sync);
}

} // namespace

qv_gpu qv_gpu_finalize(qv_gpu_internal *gpu)
{
    // Sorting comes first because the finders return the first match, so list order is preference
    // order, and the log then shows the order they search. The dispatcher is made last, since it
    // is handed this GPU and should meet a finished format list.
    qv_gpu_sort_formats(gpu);
    qv_gpu_verify_formats(gpu);
    log_gpu_info(gpu);
    qv_gpu_log_formats(gpu);
    gpu->priv.dp = qv_dispatch_create(gpu->log, gpu);
    return gpu;
}

qv_dispatch qv_gpu_get_dispatch(qv_gpu gpu)
{
    return static_cast<const qv_gpu_internal *>(gpu)->priv.dp;
}

void qv_gpu_destroy(qv_gpu gpu)
{
    if (!gpu)
        return;
    // The dispatcher's cached objects go back through a GPU that still works.
    qv_dispatch_destroy(&qv_gpu_internal_of(gpu)->priv.dp);
    // Runs last. The handle was passed by value, so the caller's copy is not cleared, unlike with
    // the sync and timer destroy calls.
    qv_gpu_impl(gpu).destroy(gpu);
}

// ---------------------------------------------------------------------------
// Finders

qv_fmt qv_find_fmt(qv_gpu gpu, qv_fmt_type type, int num_components, int min_depth,
                   int host_bits, qv_fmt_caps caps)
{
    if (!gpu)
        return nullptr;
    for (int n = 0; n < gpu->num_formats; n++) {
        qv_fmt fmt = gpu->formats[n];
        if (fmt->type != type || fmt->num_components != num_components)
            continue;
        // Each requested capability must be present and extra ones do no harm; caps of 0 accepts
        // any format.
        if ((fmt->caps & caps) != caps)
            continue;

        // A host_bits of 0 means the memory layout does not matter and skips these tests.
        if (host_bits) {
            if (fmt->opaque)
                continue;
            // Rejects padded texels: three 8-bit components need 24 bits, so a 4-byte texel with
            // 32 bits fails.
            if (fmt->texel_size * 8 != (size_t) num_components * (size_t) host_bits)
                continue;
            if (!qv_fmt_is_ordered(fmt))
                continue;
        }

        bool ok = true;
        for (int i = 0; i < fmt->num_components; i++) {
            // The depth is a lower bound, but the host width must match exactly in each component.
            // One component that fails rules out the format.
            if (fmt->component_depth[i] < min_depth || (host_bits && fmt->host_bits[i] != host_bits)) {
                ok = false;
                break;
            }
        }
        if (ok)
            return fmt;
    }

    QV_TRACE(gpu->log, "No matching format found");
    return nullptr;
}

qv_fmt qv_find_vertex_fmt(qv_gpu gpu, qv_fmt_type type, int num_components)
{
    // Vertex data is looked up as 32 bits per component, with no minimum depth. For the unknown
    // type the width is 0, which switches the layout tests off.
    const int host_bits = type == QV_FMT_UNKNOWN ? 0 : 32;
    return qv_find_fmt(gpu, type, num_components, 0, host_bits, QV_FMT_CAP_VERTEX);
}

qv_fmt qv_find_named_fmt(qv_gpu gpu, const char *name)
{
    if (!gpu || !name)
        return nullptr;
    for (int n = 0; n < gpu->num_formats; n++) {
        if (strcmp(gpu->formats[n]->name, name) == 0)
            return gpu->formats[n];
    }
    return nullptr;
}

qv_fmt qv_find_fourcc(qv_gpu gpu, uint32_t fourcc)
{
    // Zero is refused as a search key, so a format whose fourcc is 0 can never be returned.
    if (!gpu || !fourcc)
        return nullptr;
    for (int n = 0; n < gpu->num_formats; n++) {
        if (gpu->formats[n]->fourcc == fourcc)
            return gpu->formats[n];
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Syncs, timers and GPU-wide calls

namespace {

bool check_sync(qv_gpu gpu, qv_handle_type handle_type)
{
    qv_log log = gpu->log;
    QV_REQUIRE(log, handle_type);
    QV_REQUIRE(log, handle_type & gpu->export_caps.sync);
    // A power-of-two test that admits one handle type at a time. With export caps 0x1, a request
    // for 0x3 passes the mask test above because one bit overlaps, but 0x3 & 0x2 is nonzero and it
    // is refused here.
    QV_REQUIRE(log, (((handle_type) & ((handle_type) - 1)) == 0));
    return true;
}

} // namespace

qv_sync qv_sync_create(qv_gpu gpu, qv_handle_type handle_type)
{
    if (!check_sync(gpu, handle_type))
        return nullptr;
    return qv_gpu_impl(gpu).sync_create(gpu, handle_type);
}

void qv_sync_destroy(qv_gpu gpu, qv_sync *sync)
{
    // Accepts a null pointer or an empty handle, and the handle is cleared afterwards, so a second
    // call with the same variable does nothing.
    if (!sync || !*sync)
        return;
    qv_gpu_impl(gpu).sync_destroy(gpu, *sync);
    *sync = nullptr;
}

qv_timer qv_timer_create(qv_gpu gpu)
{
    const qv_gpu_fns &impl = qv_gpu_impl(gpu);
    // The hook is optional. Without it callers get a null timer, which the query answers with 0
    // and the destroy call ignores, so they need no special case.
    return impl.timer_create ? impl.timer_create(gpu) : nullptr;
}

void qv_timer_destroy(qv_gpu gpu, qv_timer *timer)
{
    if (!timer || !*timer)
        return;
    qv_gpu_impl(gpu).timer_destroy(gpu, *timer);
    *timer = nullptr;
}

uint64_t qv_timer_query(qv_gpu gpu, qv_timer timer)
{
    if (!timer)
        return 0;
    return qv_gpu_impl(gpu).timer_query(gpu, timer);
}

void qv_gpu_flush(qv_gpu gpu)
{
    const qv_gpu_fns &impl = qv_gpu_impl(gpu);
    // A backend without this hook makes the flush do nothing, whereas gpu_finish below is called
    // unchecked and must be provided.
    if (impl.gpu_flush)
        impl.gpu_flush(gpu);
}

void qv_gpu_finish(qv_gpu gpu)
{
    qv_gpu_impl(gpu).gpu_finish(gpu);
}

bool qv_gpu_is_failed(qv_gpu gpu)
{
    const qv_gpu_fns &impl = qv_gpu_impl(gpu);
    // A backend that cannot report failure counts as not failed.
    return impl.gpu_is_failed ? impl.gpu_is_failed(gpu) : false;
}
