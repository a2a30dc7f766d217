// The Vulkan GPU object and the private parts of its formats, textures and
// buffers; the operations of its table and the command getter through which
// every operation records.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "command.h"
#include "common.h"
#include "glsl/spirv.h"
#include "malloc.h"

// ---------------------------------------------------------------------------
// Formats

// One candidate row of the format table (formats.cpp).
struct vk_format {
    VkFormat tfmt;    // image format
    qv_fmt_t fmt;     // the description, without capabilities
    struct {
        VkFormat fmt;
        int sx, sy;
    } pfmt[4];        // planes of a planar row
    uint32_t min_ver; // minimum device API version; 0 = any
    int icomps;       // emulated rows: storage components of the GLSL qualifier (0 = own)
    VkFormat bfmt;    // emulated rows: texel-buffer format of the host data
    const vk_format *fallback; // tried when `tfmt` has no optimal-tiling features
};

// A format of a Vulkan GPU: the description with its table row.
struct qv_fmt_vk : qv_fmt_t {
    const vk_format *vk_fmt;
    bool blit_emulated; // blits through compute
};

inline const qv_fmt_vk *vk_fmt_of(qv_fmt fmt)
{
    return static_cast<const qv_fmt_vk *>(fmt);
}

// The VkFormat of the format's images.
inline VkFormat vk_fmt_image_format(qv_fmt fmt)
{
    return vk_fmt_of(fmt)->vk_fmt->tfmt;
}

// The VkFormat of texel-buffer views and vertex attributes of the format.
inline VkFormat vk_fmt_buffer_format(qv_fmt fmt)
{
    const vk_format *row = vk_fmt_of(fmt)->vk_fmt;
    return row->bfmt ? row->bfmt : row->tfmt;
}

// ---------------------------------------------------------------------------
// The GPU object

// Queue types of the command getter.
enum vk_queue_type {
    GRAPHICS = 0,
    COMPUTE = 1,
    TRANSFER = 2,
    ANY = 3, // the pool of the command being recorded, else graphics
};

struct qv_timer_vk;

struct qv_gpu_vk : qv_gpu_internal {
    vk_ctx *vk;
    qv_spirv spirv;
    uint32_t max_push_descriptors; // 0 without push descriptors
    size_t min_texel_alignment;
    std::mutex recording;          // held from vk_gpu_begin_cmd to vk_gpu_end_cmd
    vk_cmd *cmd;                   // the command being recorded, or NULL
    qv_timer_vk *cmd_timer;        // the timer whose start was written into `cmd`
    VkSampler samplers[2][3];      // [sample mode][address mode]
};

inline qv_gpu_vk *vk_gpu_of(qv_gpu gpu)
{
    return static_cast<qv_gpu_vk *>(qv_gpu_internal_of(gpu));
}

// Made by vk_context_finalize.
qv_gpu qv_gpu_create_vk(vk_ctx *vk);
void vk_setup_formats(qv_gpu_vk *gpu);
qv_handle_caps vk_tex_handle_caps(vk_ctx *vk, bool import);

void vk_gpu_destroy(qv_gpu gpu);
void vk_gpu_flush(qv_gpu gpu);
void vk_gpu_finish(qv_gpu gpu);
bool vk_gpu_is_failed(qv_gpu gpu);

// ---------------------------------------------------------------------------
// Commands of the GPU (sync.cpp)

// A command of that queue type with `recording` held until vk_gpu_end_cmd;
// NULL (lock released) on failure. With a timer, the command is timed.
vk_cmd *vk_gpu_begin_cmd(qv_gpu gpu, vk_queue_type type, const char *label, qv_timer timer);
// Ends the use of `cmd` (submitting when asked) and releases `recording`.
// Without a command: submits the current one when asked, else nothing.
bool vk_gpu_end_cmd(qv_gpu gpu, vk_cmd *cmd, bool submit);
// Runs once all work recorded or submitted so far has completed.
void vk_gpu_idle_callback(qv_gpu gpu, void (*run)(void *priv, void *arg), void *priv, void *arg);
// Hands the swapchain a graphics command it owns from now on.
vk_cmd *vk_gpu_take_cmd(qv_gpu gpu);

qv_sync vk_sync_create(qv_gpu gpu, qv_handle_type handle_type);
void vk_sync_destroy(qv_gpu gpu, qv_sync sync);
qv_timer vk_timer_create(qv_gpu gpu);
void vk_timer_destroy(qv_gpu gpu, qv_timer timer);
uint64_t vk_timer_query(qv_gpu gpu, qv_timer timer);
// Nanoseconds from `start` to `end`, timestamps of a queue family with
// `valid_bits` valid bits, at `period` ns per tick.
uint64_t vk_timestamp_ns(uint64_t start, uint64_t end, uint32_t valid_bits, float period);

// The Vulkan part of a qv_sync.
struct qv_sync_vk : qv_sync_t {
    qv_handle_type handle_type;
    std::atomic<int> refcount;
    VkSemaphore wait;
    VkSemaphore signal;
};

inline qv_sync_vk *vk_sync_of(qv_sync sync)
{
    return static_cast<qv_sync_vk *>(const_cast<qv_sync_t *>(sync));
}

// Drops one reference of a sync (vk_sync_destroy).
void vk_sync_deref(qv_gpu gpu, qv_sync sync);

// ---------------------------------------------------------------------------
// Buffers (gpu_buf.cpp)

struct qv_buf_vk : qv_buf_t {
    std::atomic<int> refcount; // the owner plus one per pending command
    vk_memslice mem;
    vk_queue_type update_queue;
    VkBufferView view;
    vk_sem sem;
    bool exported;
    bool needs_flush;
};

inline qv_buf_vk *vk_buf_of(qv_buf buf)
{
    return static_cast<qv_buf_vk *>(const_cast<qv_buf_t *>(buf));
}

qv_buf vk_buf_create(qv_gpu gpu, const qv_buf_params *params);
void vk_buf_deref(qv_gpu gpu, qv_buf buf);
void vk_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size);
bool vk_buf_read(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size);
void vk_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                 size_t size);
bool vk_buf_export(qv_gpu gpu, qv_buf buf);
bool vk_buf_poll(qv_gpu gpu, qv_buf buf, uint64_t timeout);
void vk_buf_barrier(qv_gpu gpu, vk_cmd *cmd, qv_buf buf, VkPipelineStageFlags2 stage,
                    VkAccessFlags2 access, size_t offset, size_t size, bool is_export);
void vk_buf_flush(qv_gpu gpu, vk_cmd *cmd, qv_buf buf, size_t offset, size_t size);

// ---------------------------------------------------------------------------
// Textures (gpu_tex.cpp, gpu_tex_ops.cpp)

struct qv_tex_vk : qv_tex_t {
    std::atomic<int> refcount; // the owner plus one per pending command
    bool external;             // wrapped: the image is the caller's
    vk_queue_type transfer_queue;
    VkImageType type;
    VkImage img;
    VkImageAspectFlags aspect;
    vk_memslice mem;
    VkFormat img_fmt;
    VkImageUsageFlags usage_flags;
    VkImageView view;
    qv_fmt texel_fmt;          // one-component format of emulated transfers
    int num_planes;
    qv_tex_vk *planes[4];
    vk_sem sem;
    VkImageLayout layout;
    qv_array<vk_sync> ext_deps; // waited on by the next command
    qv_sync ext_sync;           // released after the next command
    uint32_t qf;                // owning family, VK_QUEUE_FAMILY_IGNORED when none
    bool may_invalidate;
    bool held;
};

inline qv_tex_vk *vk_tex_of(qv_tex tex)
{
    return static_cast<qv_tex_vk *>(const_cast<qv_tex_t *>(tex));
}

qv_tex vk_tex_create(qv_gpu gpu, const qv_tex_params *params);
void vk_tex_deref(qv_gpu gpu, qv_tex tex);
void vk_tex_invalidate(qv_gpu gpu, qv_tex tex);
bool vk_tex_poll(qv_gpu gpu, qv_tex tex, uint64_t timeout);
void vk_tex_barrier(qv_gpu gpu, vk_cmd *cmd, qv_tex tex, VkPipelineStageFlags2 stage,
                    VkAccessFlags2 access, VkImageLayout layout, uint32_t qf);

void vk_tex_clear_ex(qv_gpu gpu, qv_tex tex, const qv_clear_color color);
void vk_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params);
bool vk_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params);
bool vk_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params);
bool vk_tex_export(qv_gpu gpu, qv_tex tex, qv_sync sync);
// The queue type of a buffer-image copy of the texture (gpu_tex_ops.cpp).
vk_queue_type vk_tex_transfer_type(qv_gpu gpu, qv_tex tex, const VkBufferImageCopy *region);
// Completion callback of transfers: runs the caller's transfer callback.
void vk_tex_xfer_cb(void *priv, void *arg);

// ---------------------------------------------------------------------------
// Passes (gpu_pass.cpp)

// The sections of a "QVVK" cached program: vertex, fragment and compute
// SPIR-V, then the driver's pipeline cache data; slices of the blob.
struct vk_program_bytes {
    qv_str sect[4];
};
enum { VK_SECT_VERT, VK_SECT_FRAG, VK_SECT_COMP, VK_SECT_CACHE };

// Splits a cached program into its sections when it has the right header,
// signature and sizes and room for its hash; false without a message
// otherwise.
bool vk_program_parse(const uint8_t *blob, size_t len, uint64_t sig, vk_program_bytes *out);
// Whether the keyed hash after the sections matches the header and sections.
bool vk_program_intact(const uint8_t *blob, size_t len);
// A SPIR-V section the driver may be given: whole words beginning with the
// SPIR-V magic number; an empty section is fine unless the stage is needed.
bool vk_program_spirv_ok(qv_str code, bool needed);
// Whether pipeline cache data was written by the device of `props` (checks
// what a driver checks, so that foreign bytes never reach it).
bool vk_program_cache_data_ok(const VkPhysicalDeviceProperties &props, qv_str data);

int vk_desc_namespace(qv_gpu gpu, qv_desc_type type);
qv_pass vk_pass_create(qv_gpu gpu, const qv_pass_params *params);
void vk_pass_destroy(qv_gpu gpu, qv_pass pass);
void vk_pass_run(qv_gpu gpu, const qv_pass_run_params *params);
