// The Vulkan GPU object: creation, the operation table, flush, finish and the
// failed state; the command getter, syncs, host semaphores and timers.
#include <cassert>
#include <cstring>
#include <new>

#include "../os.h"
#include "gpu.h"
#include "utils.h"

// A timer: 16 timestamp queries used as 8 start/end pairs in a ring.
struct qv_timer_vk : qv_timer_t {
    // Owned by the timer. vk_timer_free destroys it once the commands that write to it have
    // completed.
    VkQueryPool qpool;
    // Even, from 0 to 14. vk_gpu_end_cmd moves it on by 2 after the end timestamp is recorded, and
    // 14 wraps to 0.
    int index_write; // first query of the next pair to write
    // Equal indices mean that nothing is unread. A completely full ring would look the same, so at
    // most 7 of the 8 pairs are unread at a time.
    int index_read;  // first query of the oldest unread pair
    // Bit i: the pair at query 2i is submitted and not yet complete. Set
    // under `recording`, cleared by completion callbacks under the context
    // lock.
    std::atomic<uint64_t> pending;
    // Per pair, the valid timestamp bits of the family that wrote it.
    uint32_t valid_bits[8];
};

namespace {

// `valid_bits` in qv_timer_vk has one entry per pair, half this number, and `pending` has one bit
// per pair. Raising the count means enlarging that array, and going beyond 128 queries would
// outgrow the 64-bit mask.
constexpr int TIMER_QUERIES = 16;

// A plain downcast without a runtime check, so the timer must come from vk_timer_create.
qv_timer_vk *timer_of(qv_timer timer)
{
    return static_cast<qv_timer_vk *>(timer);
}

// Vulkan allows debug labels and vkCmdResetQueryPool only on queues with graphics or compute
// support. vk_gpu_begin_cmd and vk_gpu_end_cmd both ask this function, which keeps their label
// begin and end calls balanced on each command.
bool family_records_labels(const vk_cmdpool *pool)
{
    return pool->props.queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT);
}

// Maps the first query of a pair to its bit in `pending`. Index 0 gives bit 0, index 6 gives bit 3
// (value 8) and index 14 gives bit 7 (value 128).
uint64_t pair_bit(int index)
{
    return 1ull << (index / 2);
}

// Completion callback registered by vk_gpu_end_cmd for one timed command. `arg` is no pointer but
// the pair's first query index, packed into the pointer value.
void vk_timer_cb(void *priv, void *arg)
{
    qv_timer_vk *timer = static_cast<qv_timer_vk *>(priv);
    const int index = (int) (intptr_t) arg;
    // Atomic because vk_gpu_begin_cmd and vk_timer_query read the mask under `recording`, a lock
    // this callback does not take. Only this pair's bit is cleared, since other pairs may still be
    // in flight.
    timer->pending.fetch_and(~pair_bit(index));
}

// Deferred half of vk_timer_destroy. It takes no lock, so it may run whether or not `recording` is
// held, but it reads `p->vk`, so the GPU object must still exist at that point.
void vk_timer_free(void *priv, void *arg)
{
    qv_gpu_vk *p = static_cast<qv_gpu_vk *>(priv);
    qv_timer_vk *timer = static_cast<qv_timer_vk *>(arg);
    vk_ctx *vk = p->vk;
    // A set bit would mean a command that writes to the pool is still outstanding, or that its
    // vk_timer_cb has yet to touch this memory.
    assert(!timer->pending);
    vk->DestroyQueryPool(vk->dev, timer->qpool, QV_VK_ALLOC);
    // The object was built with placement new in memory from qv_zalloc, so it is torn down in two
    // steps. `delete` would hand the memory to the wrong allocator.
    timer->~qv_timer_vk();
    qv_free(timer);
}

// Runs `run` after all work recorded or submitted so far; `recording` held.
void after_current_work(qv_gpu_vk *p, void (*run)(void *priv, void *arg), void *priv, void *arg)
{
    // A command still being recorded is not submitted yet, so waiting on the device alone would
    // miss it. Attaching the callback to that command covers its work too.
    if (p->cmd)
        vk_cmd_callback(p->cmd, run, priv, arg);
    else
        vk_dev_callback(p->vk, run, priv, arg);
}

// Submits the command being recorded, if there is one.
bool submit_current(qv_gpu_vk *p)
{
    // Takes `recording`, a non-recursive mutex, so it must not be called between vk_gpu_begin_cmd
    // and vk_gpu_end_cmd on the same thread.
    std::lock_guard<std::mutex> guard(p->recording);
    return vk_cmd_submit(p->vk, &p->cmd);
}

// Handles of the Windows semaphore export. The entry point is loaded by
// name (its prototype lives in the Windows headers) and only reached where
// the driver reports Win32 handles.
struct win32_handle_info {
    // The member order has to match the Vulkan structure exactly, because the driver reads this
    // memory through its own declaration.
    VkStructureType sType;
    const void *pNext;
    VkSemaphore semaphore;
    VkExternalSemaphoreHandleTypeFlagBits handleType;
};
using get_semaphore_win32_fn = VkResult(VKAPI_PTR *)(VkDevice dev,
                                                     const win32_handle_info *info,
                                                     void **handle);

// Stands in for the context in the export calls, so that they read (and
// log) as the calls they are: vk->GetSemaphoreWin32HandleKHR(vk->dev, ...).
struct win32_exporter {
    VkDevice dev;
    struct entry {
        PFN_vkVoidFunction fn;
        VkResult operator()(VkDevice dev, const win32_handle_info *info, void **handle) const
        {
            // A missing entry point becomes an ordinary Vulkan error, so the callers' failure
            // paths handle it like any failed export and need no separate check.
            if (!fn)
                return VK_ERROR_EXTENSION_NOT_PRESENT;
            return reinterpret_cast<get_semaphore_win32_fn>(fn)(dev, info, handle);
        }
    } GetSemaphoreWin32HandleKHR;
};

bool is_win32(qv_handle_type kind)
{
    return kind == QV_HANDLE_WIN32 || kind == QV_HANDLE_WIN32_KMT;
}

// Closes an NT handle (QV_HANDLE_WIN32); global-share handles are never
// closed. The system function is looked up where such handles exist.
void close_win32_handle(void *handle)
{
    if (!handle)
        return;
    using close_fn = int(VKAPI_PTR *)(void *);
    // Initialised once, on the first non-null handle, and kept open for the life of the process.
    // C++ makes this initialisation thread-safe.
    static qv_os_lib *kernel = qv_os_lib_open("kernel32.dll");
    if (qv_os_proc proc = qv_os_lib_proc(kernel, "CloseHandle"))
        reinterpret_cast<close_fn>(proc)(handle);
}

// Copied into `priv` of every GPU made by qv_gpu_create_vk. The `destroy` entry has a second role:
// the public functions below pass vk_gpu_destroy to qv_gpu_is_backend to tell whether a GPU
// belongs to this backend.
constexpr qv_gpu_priv vk_priv = {
    .dp = nullptr,
    .impl = {
        .destroy = vk_gpu_destroy,
        .tex_destroy = vk_tex_deref,
        .buf_destroy = vk_buf_deref,
        .pass_destroy = vk_pass_destroy,
        .sync_destroy = vk_sync_destroy,
        .timer_destroy = vk_timer_destroy,
        .tex_create = vk_tex_create,
        .tex_invalidate = vk_tex_invalidate,
        .tex_clear_ex = vk_tex_clear_ex,
        .tex_blit = vk_tex_blit,
        .tex_upload = vk_tex_upload,
        .tex_download = vk_tex_download,
        .tex_poll = vk_tex_poll,
        .buf_create = vk_buf_create,
        .buf_write = vk_buf_write,
        .buf_read = vk_buf_read,
        .buf_copy = vk_buf_copy,
        .buf_export = vk_buf_export,
        .buf_poll = vk_buf_poll,
        .desc_namespace = vk_desc_namespace,
        .pass_create = vk_pass_create,
        .pass_run = vk_pass_run,
        .sync_create = vk_sync_create,
        .tex_export = vk_tex_export,
        .timer_create = vk_timer_create,
        .timer_query = vk_timer_query,
        .gpu_flush = vk_gpu_flush,
        .gpu_finish = vk_gpu_finish,
        .gpu_is_failed = vk_gpu_is_failed,
    },
};

// Whether the device offers an extension's structures: enabled, or promoted
// into the device's version.
bool ext_available(const vk_ctx *vk, const char *name)
{
    if (vk_has_ext(vk, name))
        return true;
    // Zero means the extension was not promoted. Without the test for it, every device version
    // would compare as high enough and the extension would count as present.
    const uint32_t promoted = vk_ext_promoted_ver(name);
    return promoted && vk->api_ver >= promoted;
}

// The part of VK_KHR_portability_subset's properties the GPU reads; its
// declaration is among the provisional extensions of the headers.
struct portability_subset_props {
    // `sType` and `pNext` must come first, as in every chainable Vulkan structure, because chain
    // walkers read just these two. The rest must match the driver's layout, since the driver
    // writes into it.
    VkStructureType sType;
    void *pNext;
    uint32_t minVertexInputBindingStrideAlignment;
};
constexpr VkStructureType PORTABILITY_SUBSET_PROPERTIES = (VkStructureType) 1000163001;

// Asks the driver about each handle type on its own and collects those it can export. The result
// becomes `export_caps.sync`, against which qv_vulkan_sem_create checks requests.
qv_handle_caps sync_export_caps(vk_ctx *vk)
{
    static constexpr qv_handle_type kinds[] = { QV_HANDLE_WIN32, QV_HANDLE_WIN32_KMT };
    qv_handle_caps caps = 0;
    for (qv_handle_type kind : kinds) {
        const VkExternalSemaphoreHandleTypeFlagBits bit = vk_sync_handle_type(kind);
        VkPhysicalDeviceExternalSemaphoreInfo info = {
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO,
            .handleType = bit,
        };
        VkExternalSemaphoreProperties props = {
            .sType = VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES,
        };
        vk->GetPhysicalDeviceExternalSemaphoreProperties(vk->physd, &info, &props);
        // Both conditions are needed: the type must be listed as compatible with itself, and the
        // semaphore must be exportable rather than import-only.
        if ((props.compatibleHandleTypes & bit) &&
            (props.externalSemaphoreFeatures & VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT))
            caps |= kind;
    }
    return caps;
}

} // namespace

// ---------------------------------------------------------------------------
// The GPU object

qv_gpu qv_gpu_create_vk(vk_ctx *vk)
{
    // The context must already hold a created device. The GPU object borrows the context:
    // vk_gpu_destroy waits for it to go idle but does not free it.
    assert(vk->dev);
    void *mem = qv_zalloc(nullptr, sizeof(qv_gpu_vk));
    // Value-initialisation leaves the samplers and the current command null. The early error paths
    // rely on this when they call vk_gpu_destroy on a half-built object, and `vk` has to be set
    // before any of them.
    qv_gpu_vk *p = new (mem) qv_gpu_vk{};
    p->log = vk->log;
    p->priv = vk_priv;
    p->vk = vk;

    // SPIR-V 1.6 needs maintenance4 (LocalSizeId and friends).
    assert(vk->api_ver >= VK_API_VERSION_1_2);
    // Null when the feature chain has no Vulkan 1.3 structure, hence the test of `f13` before
    // maintenance4 is read.
    const auto *f13 = static_cast<const VkPhysicalDeviceVulkan13Features *>(
        vk_find_struct(&vk->features, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES));
    // This lower pair stays in force unless the device version, the 1.3 structure and the
    // maintenance4 feature all allow the higher one.
    qv_spirv_version spv_ver = { 0x402000, 0x10500 };
    if (vk->api_ver >= VK_API_VERSION_1_3 && f13 && f13->maintenance4)
        spv_ver = { 0x403000, 0x10600 };
    p->spirv = qv_spirv_create(vk->log, spv_ver);
    if (!p->spirv) {
        vk_gpu_destroy(p);
        return nullptr;
    }

    // Device properties. Extension structures are chained only where the
    // device has the extension, so that the query stays valid.
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host_props = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT,
    };
    VkPhysicalDeviceSubgroupProperties group_props = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES,
    };
    VkPhysicalDevicePushDescriptorPropertiesKHR pushd_props = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR,
    };
    VkPhysicalDeviceIDProperties id_props = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES,
    };
    VkPhysicalDevicePCIBusInfoPropertiesEXT pci_props = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT,
    };
    // The alignment starts at 1, meaning no constraint. If the structure is not chained below, the
    // driver never writes it and `align_vertex_stride` ends up as 1.
    portability_subset_props port_props = {
        .sType = PORTABILITY_SUBSET_PROPERTIES,
        .minVertexInputBindingStrideAlignment = 1,
    };
    VkPhysicalDeviceProperties2 props = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2 };
    const bool portability = vk_has_ext(vk, "VK_KHR_portability_subset");
    const bool has_host_ptr = ext_available(vk, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    const bool has_pushd = ext_available(vk, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    const bool has_pci = ext_available(vk, VK_EXT_PCI_BUS_INFO_EXTENSION_NAME);
    if (has_host_ptr)
        vk_link_struct(&props, &host_props);
    vk_link_struct(&props, &group_props);
    if (has_pushd)
        vk_link_struct(&props, &pushd_props);
    vk_link_struct(&props, &id_props);
    if (has_pci)
        vk_link_struct(&props, &pci_props);
    if (portability)
        vk_link_struct(&props, &port_props);
    vk->GetPhysicalDeviceProperties2(vk->physd, &props);
    // A reference into `props`, so it is meaningful only after the query above has filled the
    // structure.
    const VkPhysicalDeviceLimits &lim = props.properties.limits;

    // GLSL dialect.
    p->glsl.version = 450;
    p->glsl.gles = false;
    p->glsl.vulkan = true;
    p->glsl.compute = true;
    p->glsl.max_shmem_size = lim.maxComputeSharedMemorySize;
    p->glsl.max_group_threads = lim.maxComputeWorkGroupInvocations;
    for (int i = 0; i < 3; i++)
        p->glsl.max_group_size[i] = lim.maxComputeWorkGroupSize[i];

    constexpr VkShaderStageFlags group_stages = VK_SHADER_STAGE_FRAGMENT_BIT |
                                                VK_SHADER_STAGE_COMPUTE_BIT;
    constexpr VkSubgroupFeatureFlags group_ops =
        VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT |
        VK_SUBGROUP_FEATURE_ARITHMETIC_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT |
        VK_SUBGROUP_FEATURE_SHUFFLE_BIT;
    // Comparing with the full mask demands every listed bit, where a plain non-zero test would
    // accept any one of them. A device with subgroups in compute but not in fragment shaders
    // therefore gets no subgroup size here.
    if ((group_props.supportedStages & group_stages) == group_stages &&
        (group_props.supportedOperations & group_ops) == group_ops)
        p->glsl.subgroup_size = group_props.subgroupSize;

    // Without this feature, shaders may not use the extended gather offsets, so the range keeps
    // its initial value. The minimum is a negative number, which is why both ends are stored as
    // signed.
    if (vk->features.features.shaderImageGatherExtended) {
        p->glsl.min_gather_offset = (int16_t) lim.minTexelGatherOffset;
        p->glsl.max_gather_offset = (int16_t) lim.maxTexelGatherOffset;
    }

    // Limits.
    qv_gpu_limits &l = p->limits;
    l.thread_safe = true;
    l.callbacks = true;
    // Flags of 0 ask for no particular memory property. The calls below narrow the question to
    // device-local, host-visible or host-cached memory.
    l.max_buf_size = vk_max_heap_size(vk->ma, 0);
    l.max_ubo_size = lim.maxUniformBufferRange;
    l.max_ssbo_size = lim.maxStorageBufferRange;
    l.max_vbo_size = vk_max_heap_size(vk->ma, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    l.max_mapped_size = vk_max_heap_size(vk->ma, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    l.max_buffer_texels = lim.maxTexelBufferElements;
    l.host_cached = vk_max_heap_size(vk->ma, VK_MEMORY_PROPERTY_HOST_CACHED_BIT) > 0;
    // Zero when host pointers cannot be imported. In that case `host_props` was never chained, so
    // it holds no answer from the driver.
    l.align_host_ptr = has_host_ptr ? host_props.minImportedHostPointerAlignment : 0;
    l.max_tex_1d_dim = lim.maxImageDimension1D;
    l.max_tex_2d_dim = lim.maxImageDimension2D;
    l.max_tex_3d_dim = lim.maxImageDimension3D;
    l.blittable_1d_3d = true;
    l.buf_transfer = true;
    l.align_tex_xfer_pitch = lim.optimalBufferCopyRowPitchAlignment;
    // Vulkan requires buffer offsets in image copies to be multiples of 4 in some cases, such as
    // on transfer-only queues. The least common multiple satisfies both rules: a driver value of 1
    // gives 4, and 16 stays 16.
    l.align_tex_xfer_offset = vk_lcm(lim.optimalBufferCopyOffsetAlignment, 4);
    l.max_variable_comps = 0;
    l.max_constants = SIZE_MAX;
    l.compile_time_constants = !portability;
    l.max_pushc_size = lim.maxPushConstantsSize;
    l.align_vertex_stride = port_props.minVertexInputBindingStrideAlignment;
    for (int i = 0; i < 3; i++)
        l.max_dispatch[i] = lim.maxComputeWorkGroupCount[i];
    l.fragment_queues = (uint32_t) vk->pool_graphics->num_queues;
    l.compute_queues = (uint32_t) vk->pool_compute->num_queues;

    // External handles.
    p->export_caps.tex = vk_tex_handle_caps(vk, false);
    p->import_caps.tex = vk_tex_handle_caps(vk, true);
    p->export_caps.buf = vk_buf_handle_caps(vk->ma, false);
    p->import_caps.buf = vk_buf_handle_caps(vk->ma, true);
    p->export_caps.sync = sync_export_caps(vk);
    p->import_caps.sync = 0;
    // The UUID and PCI address let another API find the same physical device when handles are
    // shared, so they are filled in only if at least one handle type is supported. Without the PCI
    // extension the address stays all zero.
    if (p->export_caps.tex || p->import_caps.tex || p->export_caps.buf ||
        p->import_caps.buf || p->export_caps.sync || p->import_caps.sync) {
        memcpy(p->uuid, id_props.deviceUUID, sizeof(p->uuid));
        p->pci.domain = (int) pci_props.pciDomain;
        p->pci.bus = (int) pci_props.pciBus;
        p->pci.device = (int) pci_props.pciDevice;
        p->pci.function = (int) pci_props.pciFunction;
    }

    // Both conditions matter. The entry point is needed to push descriptors at all, and without
    // the extension `pushd_props` was never chained and its limit would read as 0.
    if (vk->CmdPushDescriptorSetKHR && has_pushd)
        p->max_push_descriptors = pushd_props.maxPushDescriptors;

    // Must run before the loop below, which walks `formats` and `num_formats`.
    vk_setup_formats(p);

    // Texel buffers of every native host layout start at this alignment.
    p->min_texel_alignment = 1;
    for (int i = 0; i < p->num_formats; i++) {
        const qv_fmt fmt = p->formats[i];
        if (fmt->emulated || fmt->opaque)
            continue;
        // The running least common multiple makes one offset valid for every counted format. Texel
        // sizes of 4, 6 and 16 bytes, for example, would go 4, 12, 48.
        p->min_texel_alignment = vk_lcm(p->min_texel_alignment, fmt->texel_size);
    }
    QV_DEBUG(p->log, "Minimum texel alignment: %zu", p->min_texel_alignment);

    // The position in these two arrays is the index into `samplers`: filter first, then address
    // mode. Reordering them changes which sampler a given pair of indices selects.
    static constexpr VkFilter filters[2] = { VK_FILTER_NEAREST, VK_FILTER_LINEAR };
    static constexpr VkSamplerAddressMode modes[3] = {
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_REPEAT,
        VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
    };
    for (int s = 0; s < 2; s++) {
        for (int a = 0; a < 3; a++) {
            VkSamplerCreateInfo sinfo = {
                .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
                .magFilter = filters[s],
                .minFilter = filters[s],
                .mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST,
                .addressModeU = modes[a],
                .addressModeV = modes[a],
                .addressModeW = modes[a],
                .anisotropyEnable = VK_FALSE,
                .maxAnisotropy = 1.0f,
                .compareEnable = VK_FALSE,
                .minLod = 0.0f,
                .maxLod = 0.0f,
                .unnormalizedCoordinates = VK_FALSE,
            };
            if (VK_CALL(p->log, vk->CreateSampler(vk->dev, &sinfo, QV_VK_ALLOC,
                                                  &p->samplers[s][a])) != VK_SUCCESS) {
                // Samplers created in earlier rounds are released here too, as vk_gpu_destroy
                // skips the entries that are still null.
                vk_gpu_destroy(p);
                return nullptr;
            }
        }
    }

    return qv_gpu_finalize(p);
}

qv_vulkan qv_vulkan_get(qv_gpu gpu)
{
    if (!qv_gpu_is_backend(gpu, vk_gpu_destroy))
        return nullptr;
    return vk_gpu_of(gpu)->vk;
}

// Takes no lock, so no other thread may still be using the GPU. Also serves as the cleanup for a
// creation that failed halfway.
void vk_gpu_destroy(qv_gpu gpu)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;

    // Submitting before the wait makes the wait cover the last recorded command. Samplers may not
    // be destroyed while the device uses them, and callbacks that hold `p`, such as vk_timer_free,
    // must have run before the object is freed.
    vk_cmd_submit(vk, &p->cmd);
    vk_wait_idle(vk);
    for (auto &row : p->samplers) {
        for (VkSampler &sampler : row) {
            if (sampler)
                vk->DestroySampler(vk->dev, sampler, QV_VK_ALLOC);
        }
    }
    qv_spirv_destroy(&p->spirv);
    p->~qv_gpu_vk();
    qv_free(p);
}

void vk_gpu_flush(qv_gpu gpu)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    // `recording` is held only for the submission and is free again during the queue rotation and
    // the garbage collection. The result is dropped because a flush has no way to report it.
    submit_current(p);
    vk_rotate_queues(vk);
    vk_malloc_garbage_collect(vk->ma);
}

void vk_gpu_finish(qv_gpu gpu)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    // Must precede the wait. A command that is still being recorded is unknown to the device, and
    // waiting first would return without it having run.
    submit_current(p);
    vk_wait_idle(p->vk);
}

bool vk_gpu_is_failed(qv_gpu gpu)
{
    return vk_gpu_of(gpu)->vk->failed;
}

// ---------------------------------------------------------------------------
// Commands of the GPU

vk_cmd *vk_gpu_begin_cmd(qv_gpu gpu, vk_queue_type type, const char *label, qv_timer timer)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    p->recording.lock();

    vk_cmdpool *pool = vk->pool_graphics;
    switch (type) {
    case GRAPHICS: pool = vk->pool_graphics; break;
    case COMPUTE: pool = vk->pool_compute; break;
    case TRANSFER: pool = vk->pool_transfer; break;
    // Stays with whichever command is open, which avoids a needless submission. With a compute
    // command open, ANY keeps recording into it, while GRAPHICS submits it and starts a new one.
    case ANY: pool = p->cmd ? p->cmd->pool : vk->pool_graphics; break;
    default: assert(!"unreachable");
    }

    // Successive calls for the same pool share one command. A change of pool submits the old
    // command first, so work reaches the device in the order it was recorded.
    if (!p->cmd || p->cmd->pool != pool) {
        vk_cmd_submit(vk, &p->cmd);
        p->cmd = vk_cmd_begin(vk, pool, label);
        if (!p->cmd) {
            p->recording.unlock();
            return nullptr;
        }
    }
    vk_cmd *cmd = p->cmd;

    if (vk->CmdBeginDebugUtilsLabelEXT && family_records_labels(pool)) {
        VkDebugUtilsLabelEXT dlabel = {
            .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT,
            .pLabelName = label ? label : "",
        };
        vk->CmdBeginDebugUtilsLabelEXT(cmd->buf, &dlabel);
    }

    if (timer) {
        qv_timer_vk *t = timer_of(timer);
        // Zero means this queue family cannot write timestamps. The command is then still
        // returned, just without being measured.
        const uint32_t valid_bits = pool->props.timestampValidBits;
        if (!valid_bits) {
            QV_TRACE(gpu->log, "QF %d does not support timestamp queries", (int) pool->qf);
        } else {
            // Completed pairs are released by their callbacks.
            vk_poll_commands(vk, 0);
            // This pair is never an unread one, because the unread pairs run from `index_read` up
            // to but not including `index_write`.
            const int index = t->index_write;
            // If the pair is still in flight, resetting it would disturb queries in use. The
            // measurement is skipped instead: `cmd_timer` stays null and vk_gpu_end_cmd writes no
            // end timestamp.
            if (!(t->pending & pair_bit(index))) {
                // Queries must be reset before each reuse. Transfer-only queues cannot record the
                // reset, so there the host does it directly, which is allowed because the pair is
                // not in use by the device.
                if (family_records_labels(pool))
                    vk->CmdResetQueryPool(cmd->buf, t->qpool, (uint32_t) index, 2);
                else
                    vk->ResetQueryPool(vk->dev, t->qpool, (uint32_t) index, 2);
                // With the all-commands stage, the start is taken once earlier work on the queue
                // has finished, so that work is not counted in this measurement.
                vk->CmdWriteTimestamp2KHR(cmd->buf, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                          t->qpool, (uint32_t) index);
                t->valid_bits[index / 2] = valid_bits;
                // Hands the timer over to vk_gpu_end_cmd, which writes the matching end timestamp
                // and clears this field.
                p->cmd_timer = t;
            }
        }
    }

    return cmd;
}

// Counterpart of vk_gpu_begin_cmd, which left `recording` locked. Without `submit` the command
// stays open, so later calls can add to it, and the function returns true.
bool vk_gpu_end_cmd(qv_gpu gpu, vk_cmd *cmd, bool submit)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;

    // A null command means that vk_gpu_begin_cmd failed and has already unlocked, so unlocking
    // here would be wrong. A requested submission still takes place, through submit_current, which
    // takes the lock itself.
    if (!cmd)
        return !submit || submit_current(p);

    assert(p->cmd == cmd);
    if (qv_timer_vk *t = p->cmd_timer) {
        const int index = t->index_write;
        vk->CmdWriteTimestamp2KHR(cmd->buf, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, t->qpool,
                                  (uint32_t) index + 1);
        // Set before the callback is registered and before the command is submitted, so the
        // clearing in vk_timer_cb cannot come first. While the command is only recorded the bit
        // stays set, and vk_timer_query reports nothing for this pair.
        t->pending.fetch_or(pair_bit(index));
        vk_cmd_callback(cmd, vk_timer_cb, t, (void *) (intptr_t) index);
        // Example: writing the pair at 14 moves the index to 0. If `index_read` is also 0, it
        // moves on to 2, because equal indices would otherwise make seven unread results look like
        // an empty ring.
        t->index_write = (index + 2) % TIMER_QUERIES;
        // The ring is full: the oldest unread measurement gives way.
        if (t->index_write == t->index_read)
            t->index_read = (t->index_read + 2) % TIMER_QUERIES;
        p->cmd_timer = nullptr;
    }

    // Uses the same test as the label start in vk_gpu_begin_cmd. The command's pool is the one
    // chosen there, so each begun label is ended once.
    if (vk->CmdEndDebugUtilsLabelEXT && family_records_labels(cmd->pool))
        vk->CmdEndDebugUtilsLabelEXT(cmd->buf);

    bool ok = true;
    if (submit)
        ok = vk_cmd_submit(vk, &p->cmd);
    p->recording.unlock();
    return ok;
}

void vk_gpu_idle_callback(qv_gpu gpu, void (*run)(void *priv, void *arg), void *priv, void *arg)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    std::lock_guard<std::mutex> guard(p->recording);
    after_current_work(p, run, priv, arg);
}

// Detaches the open command from the GPU and hands it to the caller, always as a graphics command.
// `recording` is not held on return, and later vk_gpu_begin_cmd calls start a command of their
// own. The result can be null if no new command could be begun.
vk_cmd *vk_gpu_take_cmd(qv_gpu gpu)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    vk_cmd *cmd = nullptr;
    {
        std::lock_guard<std::mutex> guard(p->recording);
        cmd = p->cmd;
        p->cmd = nullptr;
    }
    if (cmd && cmd->pool == vk->pool_graphics)
        return cmd;
    // An open command of another family is submitted first, so its work goes to the device ahead
    // of whatever the caller records into the new one.
    vk_cmd_submit(vk, &cmd);
    return vk_cmd_begin(vk, vk->pool_graphics, nullptr);
}

// ---------------------------------------------------------------------------
// Syncs

namespace {

// Also used on partly created syncs, so every member may still be null. Only NT handles are
// closed, as global-share handles are not owned by the process in that way.
void sync_free(vk_ctx *vk, qv_sync_vk *sync)
{
    if (sync->handle_type == QV_HANDLE_WIN32) {
        close_win32_handle(sync->wait_handle.handle);
        close_win32_handle(sync->signal_handle.handle);
    }
    if (sync->wait)
        vk->DestroySemaphore(vk->dev, sync->wait, QV_VK_ALLOC);
    if (sync->signal)
        vk->DestroySemaphore(vk->dev, sync->signal, QV_VK_ALLOC);
    sync->~qv_sync_vk();
    qv_free(sync);
}

} // namespace

qv_sync vk_sync_create(qv_gpu gpu, qv_handle_type handle_type)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;

    void *mem = qv_zalloc(nullptr, sizeof(qv_sync_vk));
    qv_sync_vk *sync_vk = new (mem) qv_sync_vk{};
    qv_sync_t *sync = sync_vk;
    sync_vk->handle_type = handle_type;
    // This first reference belongs to the creator and is given up through vk_sync_destroy. Any
    // further holder needs its own reference, dropped with vk_sync_deref.
    sync_vk->refcount = 1;

    // Zero when the handle type has no Vulkan counterpart. The export structure is then left out
    // of the chain and the semaphores are plain ones.
    const VkExternalSemaphoreHandleTypeFlagBits bit = vk_sync_handle_type(handle_type);
    VkExportSemaphoreCreateInfo einfo = {
        .sType = VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO,
        .handleTypes = (VkExternalSemaphoreHandleTypeFlags) bit,
    };
    VkSemaphoreCreateInfo sinfo = {
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
        .pNext = bit ? &einfo : nullptr,
    };
    // A non-zero result is a failure, and `||` stops after the first. sync_free then destroys only
    // the semaphores that exist.
    if (VK_CALL(p->log, vk->CreateSemaphore(vk->dev, &sinfo, QV_VK_ALLOC, &sync_vk->wait)) ||
        VK_CALL(p->log, vk->CreateSemaphore(vk->dev, &sinfo, QV_VK_ALLOC, &sync_vk->signal))) {
        sync_free(vk, sync_vk);
        return nullptr;
    }
    vk_set_name(vk, VK_OBJECT_TYPE_SEMAPHORE, (uint64_t) sync_vk->wait, "sync wait");
    vk_set_name(vk, VK_OBJECT_TYPE_SEMAPHORE, (uint64_t) sync_vk->signal, "sync signal");

    if (is_win32(handle_type)) {
        win32_handle_info handle_info = {
            .sType = VK_STRUCTURE_TYPE_SEMAPHORE_GET_WIN32_HANDLE_INFO_KHR,
            .semaphore = sync_vk->wait,
            .handleType = bit,
        };
        const win32_exporter exporter = { vk->dev, { vk->GetSemaphoreWin32HandleKHR } };
        VkResult res;
        {
            // Deliberately shadows the context in this block, so the logged call text reads as a
            // normal Vulkan call. The outer `vk` is visible again after the block, where sync_free
            // needs it.
            const win32_exporter *vk = &exporter;
            res = VK_CALL(p->log, vk->GetSemaphoreWin32HandleKHR(vk->dev, &handle_info,
                                                                 &sync->wait_handle.handle));
            if (res == VK_SUCCESS) {
                // The structure is reused and only the semaphore changes. If this second export
                // fails, sync_free still closes the first handle when it is an NT handle.
                handle_info.semaphore = sync_vk->signal;
                res = VK_CALL(p->log, vk->GetSemaphoreWin32HandleKHR(vk->dev, &handle_info,
                                                                     &sync->signal_handle.handle));
            }
        }
        if (res != VK_SUCCESS) {
            sync_free(vk, sync_vk);
            return nullptr;
        }
    }
    return sync;
}

void vk_sync_deref(qv_gpu gpu, qv_sync sync)
{
    if (!sync)
        return;
    qv_sync_vk *s = vk_sync_of(sync);
    // fetch_sub returns the value from before the subtraction, so exactly one caller sees 1 and
    // frees the sync, even if several threads drop references at once.
    if (s->refcount.fetch_sub(1) == 1)
        sync_free(vk_gpu_of(gpu)->vk, s);
}

void vk_sync_destroy(qv_gpu gpu, qv_sync sync)
{
    vk_sync_deref(gpu, sync);
}

// ---------------------------------------------------------------------------
// Host semaphores

VkSemaphore qv_vulkan_sem_create(qv_gpu gpu, const qv_vulkan_sem_params *params)
{
    if (!qv_gpu_is_backend(gpu, vk_gpu_destroy)) {
        // The GPU may be null here, in which case there is no log to take from it.
        QV_ERR(gpu ? gpu->log : nullptr, "qv_vulkan_sem_create needs a Vulkan GPU");
        return VK_NULL_HANDLE;
    }
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    if (!params) {
        QV_ERR(p->log, "qv_vulkan_sem_create needs parameters");
        return VK_NULL_HANDLE;
    }

    const uint64_t kind = (uint64_t) params->export_handle;
    // Clearing the lowest set bit leaves zero only if at most one bit was set. For 6, 6 & 5 is 4,
    // so it is rejected; for 4, 4 & 3 is 0, so it passes. Zero passes as well and means no export.
    const bool single_bit = (kind & (kind - 1)) == 0;
    if (!single_bit || (kind && !(kind & p->export_caps.sync))) {
        QV_ERR(p->log, "Invalid handle type 0x%llx specified for `qv_vulkan_sem_create`!",
               (unsigned long long) kind);
        return VK_NULL_HANDLE;
    }
    if (params->type != VK_SEMAPHORE_TYPE_BINARY && params->type != VK_SEMAPHORE_TYPE_TIMELINE) {
        QV_ERR(p->log, "qv_vulkan_sem_create: unknown semaphore type %d", (int) params->type);
        return VK_NULL_HANDLE;
    }
    if (params->type == VK_SEMAPHORE_TYPE_BINARY && params->initial_value) {
        QV_ERR(p->log, "qv_vulkan_sem_create: a binary semaphore has no initial value "
               "(got %llu)", (unsigned long long) params->initial_value);
        return VK_NULL_HANDLE;
    }
    const qv_handle_type export_kind = params->export_handle;
    if (is_win32(export_kind)) {
        if (!params->out_handle) {
            QV_ERR(p->log, "qv_vulkan_sem_create: handle type 0x%llx needs `out_handle`",
                   (unsigned long long) kind);
            return VK_NULL_HANDLE;
        }
        // Cleared up front, so the caller finds null rather than a stale handle if creating the
        // semaphore fails.
        params->out_handle->handle = nullptr;
    }

    const VkExternalSemaphoreHandleTypeFlagBits bit = vk_sync_handle_type(export_kind);
    VkExportSemaphoreCreateInfo einfo = {
        .sType = VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO,
        .handleTypes = (VkExternalSemaphoreHandleTypeFlags) bit,
    };
    // The type structure is always chained, for binary semaphores too, and the export structure
    // hangs behind it only when an export was asked for.
    VkSemaphoreTypeCreateInfo tinfo = {
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
        .pNext = kind ? &einfo : nullptr,
        .semaphoreType = params->type,
        .initialValue = params->initial_value,
    };
    VkSemaphoreCreateInfo sinfo = {
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
        .pNext = &tinfo,
    };
    VkSemaphore sem = VK_NULL_HANDLE;
    if (VK_CALL(p->log, vk->CreateSemaphore(vk->dev, &sinfo, QV_VK_ALLOC, &sem)))
        return VK_NULL_HANDLE;
    vk_set_name(vk, VK_OBJECT_TYPE_SEMAPHORE, (uint64_t) sem,
                params->debug_tag ? params->debug_tag : "qv_vulkan_sem");

    if (is_win32(export_kind)) {
        win32_handle_info handle_info = {
            .sType = VK_STRUCTURE_TYPE_SEMAPHORE_GET_WIN32_HANDLE_INFO_KHR,
            .semaphore = sem,
            .handleType = bit,
        };
        const win32_exporter exporter = { vk->dev, { vk->GetSemaphoreWin32HandleKHR } };
        VkResult res;
        {
            const win32_exporter *vk = &exporter;
            res = VK_CALL(p->log, vk->GetSemaphoreWin32HandleKHR(vk->dev, &handle_info,
                                                                 &params->out_handle->handle));
        }
        // A semaphore without its requested handle is of no use to the caller, so both are undone
        // and the function returns as if nothing had been created.
        if (res != VK_SUCCESS) {
            if (export_kind == QV_HANDLE_WIN32)
                close_win32_handle(params->out_handle->handle);
            params->out_handle->handle = nullptr;
            vk->DestroySemaphore(vk->dev, sem, QV_VK_ALLOC);
            return VK_NULL_HANDLE;
        }
    }
    return sem;
}

void qv_vulkan_sem_destroy(qv_gpu gpu, VkSemaphore *semaphore)
{
    // Comes before the backend check, so destroying an empty semaphore is a silent no-op even
    // without a valid GPU.
    if (!semaphore || !*semaphore)
        return;
    if (!qv_gpu_is_backend(gpu, vk_gpu_destroy)) {
        QV_ERR(gpu ? gpu->log : nullptr, "qv_vulkan_sem_destroy needs a Vulkan GPU");
        return;
    }
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    // Destroys at once, without waiting. As Vulkan requires, the caller must make sure that no
    // submitted work still uses the semaphore. The variable is nulled afterwards, so a second call
    // does nothing.
    vk->DestroySemaphore(vk->dev, *semaphore, QV_VK_ALLOC);
    *semaphore = VK_NULL_HANDLE;
}

// ---------------------------------------------------------------------------
// Timers

qv_timer vk_timer_create(qv_gpu gpu)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    void *mem = qv_zalloc(nullptr, sizeof(qv_timer_vk));
    // Both ring indices start at 0, which is the empty state, and no pair is pending.
    qv_timer_vk *timer = new (mem) qv_timer_vk{};

    // New queries have undefined contents. No reset is needed here because vk_gpu_begin_cmd resets
    // each pair just before writing it.
    VkQueryPoolCreateInfo qinfo = {
        .sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO,
        .queryType = VK_QUERY_TYPE_TIMESTAMP,
        .queryCount = TIMER_QUERIES,
    };
    if (VK_CALL(p->log, vk->CreateQueryPool(vk->dev, &qinfo, QV_VK_ALLOC, &timer->qpool))) {
        timer->~qv_timer_vk();
        qv_free(timer);
        return nullptr;
    }
    return timer;
}

void vk_timer_destroy(qv_gpu gpu, qv_timer timer)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    // Held so that the choice in after_current_work between the open command and the device stays
    // valid while the callback is being registered.
    std::lock_guard<std::mutex> guard(p->recording);
    // The pool dies only once every command that writes it has completed.
    after_current_work(p, vk_timer_free, p, timer_of(timer));
}

// Returns the oldest unread measurement in nanoseconds and consumes it, without ever waiting for
// the GPU. Zero means there is nothing to report: no unread pair, one still in flight, or a failed
// read.
uint64_t vk_timer_query(qv_gpu gpu, qv_timer timer)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    qv_timer_vk *t = timer_of(timer);
    {
        std::lock_guard<std::mutex> guard(p->recording);
        if (t->index_read == t->index_write)
            return 0;
    }
    // Completion callbacks release finished pairs; they run without the
    // recording lock, so that callbacks may record again.
    vk_poll_commands(vk, 0);

    std::lock_guard<std::mutex> guard(p->recording);
    // Checked again because the lock was released in between. Another thread may have consumed the
    // last result, or a full ring may have moved `index_read`.
    if (t->index_read == t->index_write)
        return 0;
    const int index = t->index_read;
    if (t->pending & pair_bit(index))
        return 0;

    uint64_t ts[2] = { 0, 0 };
    // Reads both timestamps of the pair as 64-bit values. Without the wait flag the call returns
    // immediately, with VK_NOT_READY if a value is not available yet.
    VkResult res = vk->GetQueryPoolResults(vk->dev, t->qpool, (uint32_t) index, 2, sizeof(ts),
                                           ts, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
    if (res == VK_NOT_READY)
        return 0;
    if (res != VK_SUCCESS) {
        QV_ERR(p->log, "Retrieving query pool results: %s (%s:%d)", vk_result_name(res),
               QV_SRC_FILE, __LINE__);
        return 0;
    }
    // Advanced only after a successful read, so a pair that was not ready is tried again on the
    // next call.
    t->index_read = (index + 2) % TIMER_QUERIES;

    return vk_timestamp_ns(ts[0], ts[1], t->valid_bits[index / 2],
                           vk->props.limits.timestampPeriod);
}

uint64_t vk_timestamp_ns(uint64_t start, uint64_t end, uint32_t valid_bits, float period)
{
    // Only the valid bits count; the masked counter may have wrapped between
    // the two timestamps, which modular subtraction absorbs. Ticks are
    // scaled in double precision: a float's 24-bit mantissa rounds counts
    // above 2^24 ticks (16.7 ms at 1 ns per tick).
    const uint64_t mask = valid_bits >= 64 ? ~0ull : (1ull << valid_bits) - 1;
    // Example with 8 valid bits: start 250 and end 5 give 5 - 250 = -245, which masked with 255 is
    // 11 ticks, the true distance across the wrap. More than one full wrap between the two cannot
    // be detected.
    const uint64_t ticks = ((end & mask) - (start & mask)) & mask;
    // `period` is the number of nanoseconds per tick. The conversion back to an integer drops any
    // fraction, so 3 ticks at 0.5 ns give 1.
    return (uint64_t) ((double) ticks * (double) period);
}
