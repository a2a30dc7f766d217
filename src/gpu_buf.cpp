// Front-end calls for buffers: creation (with the page rounding of imported
// host memory), recreation, writes, reads, copies, export and polling.
#include <atomic>
#include <cstdint>

#include "gpu.h"

namespace {

// Accepts a null buffer because callers run it after a failed check, and the null itself may be
// what failed. A buffer without a tag logs nothing.
void log_buf_tag(qv_log log, qv_buf buf)
{
    if (buf && buf->params.debug_tag)
        QV_ERR(log, "  for buffer: %s", buf->params.debug_tag);
}

// Set by the first import of host memory that needed rounding, in the whole
// process.
std::atomic<bool> warned_host_ptr{ false };

// Rounds the imported host memory in `params` out to whole pages of the GPU:
// the start down, the end of the whole span up.
bool round_host_ptr(qv_gpu gpu, qv_buf_params *params)
{
    qv_log log = gpu->log;
    qv_shared_mem *shmem = &params->shared_mem;
    const size_t page = gpu->limits.align_host_ptr;
    // A limit of zero turns rounding off, and returning here also keeps the modulo and the
    // division below from dividing by zero.
    if (!page)
        return true;

    // lead is under one page and the round-up adds less than another, so this bound keeps both
    // span and new_size from wrapping.
    QV_REQUIRE(log, shmem->size <= SIZE_MAX - 2 * gpu->limits.align_host_ptr);

    const uintptr_t ptr = (uintptr_t) shmem->handle.ptr;
    // The offset counts from the start pointer, so moving that pointer back by lead moves the
    // offset up by as much, and both still name the same byte. With a page of 4096, pointer
    // 0x10010, offset 20 and size 100, start is 0x10000, lead 16, span 116, new_size 4096 and
    // new_offset 36.
    const uintptr_t start = ptr - ptr % page;
    const size_t lead = ptr - start;
    const size_t span = lead + shmem->size;
    const size_t new_size = (span + page - 1) / page * page;
    const size_t new_offset = shmem->offset + lead;

    if (lead || shmem->size < new_size) {
        // exchange returns the former value, so one thread alone logs the warning even when
        // several import at once. Relaxed order is enough because the flag guards no other data.
        if (!warned_host_ptr.exchange(true, std::memory_order_relaxed)) {
            QV_WARN(log, "Imported host pointer is not page-aligned. This should normally be "
                         "fine on most platforms, but may cause issues in some rare "
                         "circumstances.");
        }
        QV_TRACE(log, "Rounding imported host pointer %p + %zu -> %zu to nearest page "
                      "boundaries: %p + %zu -> %zu",
                 shmem->handle.ptr, shmem->offset, shmem->size, (void *) start, new_offset,
                 new_size);
    }

    shmem->handle.ptr = (void *) start;
    shmem->offset = new_offset;
    shmem->size = new_size;
    return true;
}

// Checks `params`; `fixed` is the copy the backend receives.
bool check_buf_create(qv_gpu gpu, const qv_buf_params *params, qv_buf_params *fixed)
{
    qv_log log = gpu->log;
    const qv_gpu_limits &lim = gpu->limits;

    if (params->import_handle) {
        const qv_shared_mem *shmem = &params->shared_mem;
        QV_REQUIRE(log, !params->import_handle || !params->export_handle);
        // A power of two shares no bit with itself minus one, so a single handle type passes: 4 &
        // 3 is 0, while 6 & 5 is 4 and is refused.
        QV_REQUIRE(log, (((params->import_handle) & ((params->import_handle) - 1)) == 0));
        QV_REQUIRE(log, params->import_handle & gpu->import_caps.buf);
        // Uses the caller's size from before rounding, so a buffer that would fit only into the
        // rounded-up tail of the last page is refused.
        QV_REQUIRE_AS(log, qv_fits_sum(shmem->offset, params->size, shmem->size),
                      "shmem->offset + params->size <= shmem->size");
        // Rounding changes only the backend's copy. The checks that follow go on reading the
        // caller's own params.
        if (params->import_handle == QV_HANDLE_HOST_PTR && !round_host_ptr(gpu, fixed))
            return false;
        QV_REQUIRE(log, params->import_handle != QV_HANDLE_DMA_BUF || !shmem->drm_format_mod);
    } else if (params->export_handle) {
        QV_REQUIRE(log, (((params->export_handle) & ((params->export_handle) - 1)) == 0));
        QV_REQUIRE(log, params->export_handle & gpu->export_caps.buf);
    }

    QV_REQUIRE(log, params->size > 0 && params->size <= gpu->limits.max_buf_size);
    QV_REQUIRE(log, !params->uniform || params->size <= gpu->limits.max_ubo_size);
    QV_REQUIRE(log, !params->storable || params->size <= gpu->limits.max_ssbo_size);
    QV_REQUIRE(log, !params->drawable || params->size <= gpu->limits.max_vbo_size);
    QV_REQUIRE(log, !params->host_mapped || params->size <= gpu->limits.max_mapped_size);

    if (params->format) {
        qv_fmt fmt = params->format;
        uint64_t max_bytes = 0;
        // The builtin returns true when the product does not fit in 64 bits. The limit then lies
        // beyond any possible size, so the comparison is skipped instead of using a wrapped value.
        const bool unbounded = __builtin_mul_overflow(lim.max_buffer_texels,
                                                      (uint64_t) fmt->texel_size, &max_bytes);
        QV_REQUIRE_AS(log, unbounded || params->size <= max_bytes,
                      "params->size <= gpu->limits.max_buffer_texels * fmt->texel_size");
        QV_REQUIRE(log, !params->uniform || (fmt->caps & QV_FMT_CAP_TEXEL_UNIFORM));
        QV_REQUIRE(log, !params->storable || (fmt->caps & QV_FMT_CAP_TEXEL_STORAGE));
    }
    return true;
}

// Runs after the backend has created the buffer, since the mapped pointer exists only then.
// Without it a caller that asked for host_mapped would receive a buffer with null data.
bool check_buf_mapped(qv_gpu gpu, const qv_buf_params *params, qv_buf buf)
{
    QV_REQUIRE(gpu->log, !params->host_mapped || buf->data);
    return true;
}

// Whether `buf` can stand in for a buffer created with `params`. Imported
// memory is never kept: the caller's memory may have changed, and a buffer
// of its own is no stand-in for one that shares foreign memory.
bool buf_fits(qv_buf buf, const qv_buf_params *params)
{
    const qv_buf_params &cur = buf->params;
    // Size may exceed the request, while memory type, format and export handle must be equal. The
    // use flags need only cover those asked for: a 4096-byte uniform and storable buffer serves a
    // request for 1024 uniform bytes.
    if (cur.size < params->size || cur.memory_type != params->memory_type ||
        cur.format != params->format)
        return false;
    if (cur.import_handle || params->import_handle || cur.export_handle != params->export_handle)
        return false;

    return (!params->host_writable || cur.host_writable) &&
           (!params->host_readable || cur.host_readable) &&
           (!params->host_mapped || cur.host_mapped) && (!params->uniform || cur.uniform) &&
           (!params->storable || cur.storable) && (!params->drawable || cur.drawable);
}

} // namespace

// Returns null both when the checks refuse params and when the backend fails. The caller owns the
// result and gives it back through qv_buf_destroy.
qv_buf qv_buf_create(qv_gpu gpu, const qv_buf_params *params)
{
    if (!params) {
        qv_validation_failed(gpu->log, "params", QV_SRC_FILE, __LINE__);
        return nullptr;
    }
    qv_buf_params fixed = *params;
    if (!check_buf_create(gpu, params, &fixed)) {
        if (params->debug_tag)
            QV_ERR(gpu->log, "  for buffer: %s", params->debug_tag);
        return nullptr;
    }

    qv_buf buf = qv_gpu_impl(gpu).buf_create(gpu, &fixed);
    if (!buf)
        return nullptr;

    if (!check_buf_mapped(gpu, params, buf)) {
        // The tag is read from the buffer, so it has to be logged before the destroy call.
        log_buf_tag(gpu->log, buf);
        qv_buf_destroy(gpu, &buf);
        return nullptr;
    }
    return buf;
}

// A null pointer or an empty handle is a no-op. The caller's handle is cleared afterwards, so a
// second call does nothing.
void qv_buf_destroy(qv_gpu gpu, qv_buf *buf)
{
    if (!buf || !*buf)
        return;
    qv_gpu_impl(gpu).buf_destroy(gpu, *buf);
    *buf = nullptr;
}

// Keeps the present buffer when buf_fits accepts it, otherwise replaces it without copying the old
// contents. A kept buffer retains its own params, so its size can be larger than requested.
bool qv_buf_recreate(qv_gpu gpu, qv_buf *buf, const qv_buf_params *params)
{
    if (!buf || !params) {
        qv_validation_failed(gpu->log, "buf && params", QV_SRC_FILE, __LINE__);
        return false;
    }
    // A kept buffer would never receive the data, so the result would depend on whether the old
    // one happened to fit.
    if (params->initial_data) {
        QV_ERR(gpu->log, "qv_buf_recreate may not be used with `initial_data`!");
        return false;
    }

    if (*buf && buf_fits(*buf, params))
        return true;

    QV_INFO(gpu->log, "(Re)creating %zu buffer", params->size);
    // The old buffer goes first, so the two are not held at once. If creation then fails, *buf
    // stays null and the old contents are gone.
    qv_buf_destroy(gpu, buf);
    *buf = qv_buf_create(gpu, params);
    return *buf != nullptr;
}

// ---------------------------------------------------------------------------
// Access

namespace {

// The host memory of a write or read must exist; an empty access needs none.
bool check_write(qv_gpu gpu, qv_buf buf, size_t buf_offset, const void *data, size_t size)
{
    qv_log log = gpu->log;
    QV_REQUIRE(log, buf);
    QV_REQUIRE(log, data || !size);
    QV_REQUIRE(log, buf->params.host_writable);
    QV_REQUIRE_AS(log, qv_fits_sum(buf_offset, size, buf->params.size),
                  "buf_offset + size <= buf->params.size");
    // Rounds the offset up to a multiple of 4 and compares: 8 stays 8 and passes, 6 becomes 8 and
    // is refused. The size has no such rule.
    QV_REQUIRE(log, buf_offset == (((buf_offset) + (4) - 1) & ~((4) - 1)));
    return true;
}

// Differs from check_write in needing host_readable and in accepting offsets that are not
// multiples of 4.
bool check_read(qv_gpu gpu, qv_buf buf, size_t buf_offset, const void *dest, size_t size)
{
    qv_log log = gpu->log;
    QV_REQUIRE(log, buf);
    QV_REQUIRE(log, dest || !size);
    QV_REQUIRE(log, buf->params.host_readable);
    QV_REQUIRE_AS(log, qv_fits_sum(buf_offset, size, buf->params.size),
                  "buf_offset + size <= buf->params.size");
    return true;
}

bool check_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                size_t size)
{
    qv_log log = gpu->log;
    QV_REQUIRE(log, src && dst);
    QV_REQUIRE_AS(log, qv_fits_sum(src_offset, size, src->params.size),
                  "src_offset + size <= src->params.size");
    QV_REQUIRE_AS(log, qv_fits_sum(dst_offset, size, dst->params.size),
                  "dst_offset + size <= dst->params.size");
    // Copies within one buffer are refused even when the two ranges do not overlap.
    QV_REQUIRE(log, src != dst);
    return true;
}

bool check_export(qv_gpu gpu, qv_buf buf)
{
    QV_REQUIRE(gpu->log, buf);
    QV_REQUIRE(gpu->log, buf->params.export_handle || buf->params.import_handle);
    return true;
}

} // namespace

void qv_buf_write(qv_gpu gpu, qv_buf buf, size_t buf_offset, const void *data, size_t size)
{
    if (!check_write(gpu, buf, buf_offset, data, size)) {
        log_buf_tag(gpu->log, buf);
        return;
    }
    qv_gpu_impl(gpu).buf_write(gpu, buf, buf_offset, data, size);
}

bool qv_buf_read(qv_gpu gpu, qv_buf buf, size_t buf_offset, void *dest, size_t size)
{
    if (!check_read(gpu, buf, buf_offset, dest, size)) {
        log_buf_tag(gpu->log, buf);
        return false;
    }
    return qv_gpu_impl(gpu).buf_read(gpu, buf, buf_offset, dest, size);
}

void qv_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                 size_t size)
{
    if (!check_copy(gpu, dst, dst_offset, src, src_offset, size)) {
        // Either handle may be null here, as that is one of the reasons for refusal. Both tags go
        // into one line so that the log shows which side is which.
        const char *src_tag = src ? src->params.debug_tag : nullptr;
        const char *dst_tag = dst ? dst->params.debug_tag : nullptr;
        if (src_tag || dst_tag) {
            QV_ERR(gpu->log, "  for buffers: src %s, dst %s", src_tag ? src_tag : "(null)",
                   dst_tag ? dst_tag : "(null)");
        }
        return;
    }
    qv_gpu_impl(gpu).buf_copy(gpu, dst, dst_offset, src, src_offset, size);
}

bool qv_buf_export(qv_gpu gpu, qv_buf buf)
{
    if (!check_export(gpu, buf)) {
        log_buf_tag(gpu->log, buf);
        return false;
    }
    return qv_gpu_impl(gpu).buf_export(gpu, buf);
}

// The backend may leave buf_poll unset. That case and a null buffer both give false, the same
// answer a backend poll can return.
bool qv_buf_poll(qv_gpu gpu, qv_buf buf, uint64_t timeout)
{
    const qv_gpu_fns &impl = qv_gpu_impl(gpu);
    return buf && impl.buf_poll ? impl.buf_poll(gpu, buf, timeout) : false;
}
