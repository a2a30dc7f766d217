// Inside of the GPU object: the operation table a backend fills, the private
// part behind the public one, and the helpers of the checking front end.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vorerovez/gpu.h>

#include "dispatch.h"
#include "log.h"

// The operations of a backend, in their fixed order. Every slot receives the
// GPU first; the front end has checked every request before a slot sees it.
// Slots that may be empty: tex_invalidate, tex_poll, buf_poll, timer_create,
// gpu_flush and gpu_is_failed; the others only where the front end can never
// reach them (no syncs, no blittable format, no handles, no passes).
struct qv_gpu_fns {
    void (*destroy)(qv_gpu gpu);
    void (*tex_destroy)(qv_gpu gpu, qv_tex tex);
    void (*buf_destroy)(qv_gpu gpu, qv_buf buf);
    void (*pass_destroy)(qv_gpu gpu, qv_pass pass);
    void (*sync_destroy)(qv_gpu gpu, qv_sync sync);
    void (*timer_destroy)(qv_gpu gpu, qv_timer timer);
    qv_tex (*tex_create)(qv_gpu gpu, const qv_tex_params *params);
    void (*tex_invalidate)(qv_gpu gpu, qv_tex tex);
    void (*tex_clear_ex)(qv_gpu gpu, qv_tex dst, const qv_clear_color color);
    void (*tex_blit)(qv_gpu gpu, const qv_tex_blit_params *params);
    bool (*tex_upload)(qv_gpu gpu, const qv_tex_transfer_params *params);
    bool (*tex_download)(qv_gpu gpu, const qv_tex_transfer_params *params);
    bool (*tex_poll)(qv_gpu gpu, qv_tex tex, uint64_t timeout);
    qv_buf (*buf_create)(qv_gpu gpu, const qv_buf_params *params);
    void (*buf_write)(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size);
    bool (*buf_read)(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size);
    void (*buf_copy)(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                     size_t size);
    bool (*buf_export)(qv_gpu gpu, qv_buf buf);
    bool (*buf_poll)(qv_gpu gpu, qv_buf buf, uint64_t timeout);
    int (*desc_namespace)(qv_gpu gpu, qv_desc_type type);
    qv_pass (*pass_create)(qv_gpu gpu, const qv_pass_params *params);
    void (*pass_run)(qv_gpu gpu, const qv_pass_run_params *params);
    qv_sync (*sync_create)(qv_gpu gpu, qv_handle_type handle_type);
    bool (*tex_export)(qv_gpu gpu, qv_tex tex, qv_sync sync);
    qv_timer (*timer_create)(qv_gpu gpu);
    uint64_t (*timer_query)(qv_gpu gpu, qv_timer timer);
    void (*gpu_flush)(qv_gpu gpu);
    void (*gpu_finish)(qv_gpu gpu);
    bool (*gpu_is_failed)(qv_gpu gpu);
};

// The private part: the emulation dispatcher, then the slots. A backend keeps
// one constant record of this shape (dispatcher NULL) and copies it whole
// over the GPU's private part before finalising.
struct qv_gpu_priv {
    qv_dispatch dp;
    qv_gpu_fns impl;
};
static_assert(sizeof(qv_gpu_priv) == 30 * sizeof(void *), "30 pointer-sized entries");

// The GPU object: the public part, then the private part. A backend derives
// from it to add its own data, and recognises its GPUs by the destroy slot.
struct qv_gpu_internal : qv_gpu_t {
    qv_gpu_priv priv;
};

inline qv_gpu_internal *qv_gpu_internal_of(qv_gpu gpu)
{
    return static_cast<qv_gpu_internal *>(const_cast<qv_gpu_t *>(gpu));
}

inline const qv_gpu_fns &qv_gpu_impl(qv_gpu gpu)
{
    return static_cast<const qv_gpu_internal *>(gpu)->priv.impl;
}

// Whether `gpu` belongs to the backend whose destroy slot is `destroy`.
inline bool qv_gpu_is_backend(qv_gpu gpu, void (*destroy)(qv_gpu))
{
    return gpu && qv_gpu_impl(gpu).destroy == destroy;
}

// Timers are opaque to the front end; a backend derives its timer from this.
struct qv_timer_t {};

// The last step of every backend's constructor: sorts and checks the formats
// (broken backend data stops the process), logs what the GPU can do and
// creates the emulation dispatcher. Returns the GPU.
qv_gpu qv_gpu_finalize(qv_gpu_internal *gpu);

// The private dispatcher that the emulation fallbacks run their shaders on.
qv_dispatch qv_gpu_get_dispatch(qv_gpu gpu);

// ---------------------------------------------------------------------------
// Formats

// Total order of formats (negative, 0, positive): non-opaque first, then
// non-emulated, more capabilities, smaller caps, smaller per-component depth,
// host bits and sample order, then the name.
int qv_fmt_compare(qv_fmt a, qv_fmt b);

// Format finalisation steps: sort, assert the invariants, log the table.
void qv_gpu_sort_formats(qv_gpu_internal *gpu);
void qv_gpu_verify_formats(qv_gpu gpu);
void qv_gpu_log_formats(qv_gpu gpu);

// "UNKNOWN", "UNORM", "SNORM", "UINT", "SINT" or "FLOAT".
const char *qv_fmt_type_name(qv_fmt_type type);

// Text of a DRM format modifier; `buf` holds QV_MODIFIER_TEXT_SIZE bytes.
// Returns `buf` or a constant string.
constexpr size_t QV_MODIFIER_TEXT_SIZE = 26;
const char *qv_print_modifier(char *buf, uint64_t mod);

// 16 bytes as "XX:XX:...", 47 characters; `buf` holds QV_UUID_TEXT_SIZE bytes.
constexpr size_t QV_UUID_TEXT_SIZE = 48;
const char *qv_print_uuid(char *buf, const uint8_t uuid[16]);

// ---------------------------------------------------------------------------
// Request checks

// Source file name (without its folders) of the code that uses it.
#if defined(__FILE_NAME__)
#define QV_SRC_FILE __FILE_NAME__
#else
#define QV_SRC_FILE __FILE__
#endif

#define QV_STRINGIFY_(x) #x
#define QV_STRINGIFY(x) QV_STRINGIFY_(x)

// The debug tag of objects the library creates: source file and line.
#define QV_DEBUG_TAG (QV_SRC_FILE ":" QV_STRINGIFY(__LINE__))

// Logs "Validation failed: <cond> (<file>:<line>)" and a stack trace at
// error level.
void qv_validation_failed(qv_log log, const char *cond, const char *file, int line);

// What qv_pass_run did with a run: refused it (a check failed and was
// reported), skipped it (the scissors leave nothing to draw) or handed it to
// the backend. qv_pass_run is this without the result; callers that keep
// state per run (the dispatcher's written values) need to know.
enum qv_pass_run_outcome {
    QV_PASS_RUN_REFUSED,
    QV_PASS_RUN_EMPTY,
    QV_PASS_RUN_DONE,
};
qv_pass_run_outcome qv_pass_run_checked(qv_gpu gpu, const qv_pass_run_params *params);

// Inside a checking function that returns bool: when `cond` does not hold,
// report it by its text and return false. The _AS form checks an equivalent
// (overflow-safe) expression under the text of the plain condition.
#define QV_REQUIRE_AS(log, cond, text)                                   \
    do {                                                                 \
        if (!(cond)) {                                                   \
            qv_validation_failed((log), (text), QV_SRC_FILE, __LINE__);  \
            return false;                                                \
        }                                                                \
    } while (0)

#define QV_REQUIRE(log, cond) QV_REQUIRE_AS(log, cond, #cond)

// a + b <= limit without wrapping.
constexpr bool qv_fits_sum(size_t a, size_t b, size_t limit)
{
    return a <= limit && b <= limit - a;
}

// a * b, or SIZE_MAX when the product does not fit.
constexpr size_t qv_mul_sat(size_t a, size_t b)
{
    size_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

// a + b, or SIZE_MAX when the sum does not fit.
constexpr size_t qv_add_sat(size_t a, size_t b)
{
    return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}
