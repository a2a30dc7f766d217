// The device memory allocator: pools of slabs split into equal blocks,
// dedicated and imported allocations, garbage collection and statistics.
#include "malloc.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdio>
#include <mutex>
#include <new>

#ifdef _WIN32
#include <windows.h>
#endif

#include "command.h"
#include "utils.h"

namespace {

constexpr VkDeviceSize KIB = 1024;
constexpr VkDeviceSize MIB = 1024 * KIB;

// A request with small blocks would otherwise make tiny slabs: four 8 KiB blocks are only 32 KiB,
// so the slab is raised to this size and holds 32 blocks instead.
constexpr VkDeviceSize MIN_SLAB_SIZE = 256 * KIB;
constexpr VkDeviceSize MAX_SLAB_SIZE = 256 * MIB;
// Block sizes start from the request rounded up to this, so requests of 100 and 4000 bytes both
// ask for a 4096-byte block and can share a slab.
constexpr VkDeviceSize PAGE_SIZE = 4096;
// Tied to the width of `vk_slab::spaces`, which has one bit per block. A larger value would shift
// past the end of that 64-bit mask.
constexpr int MAX_BLOCKS = 64;
// Blocks wanted in a new slab. vk_malloc_slice doubles this for each full slab of a fitting block
// size it passes, up to GROWTH_MAX, so a busy pool gets larger slabs rather than many small ones.
constexpr int GROWTH_START = 4;
constexpr int GROWTH_MAX = 64;
// Measured in calls of vk_malloc_garbage_collect, not in time: an empty slab goes once its age
// stamp lies this many calls back.
constexpr uint64_t COLLECT_AGE = 9;

} // namespace

// One device memory allocation. A pooled slab is cut into blocks and listed in its pool; a
// dedicated or imported one is in no list and is reached only through the `priv` pointer of its
// single slice.
struct vk_slab {
    // Guards what changes while a pooled slab is in use: `spaces`, `used`, `age` and `debug_tag`.
    // The other fields are settled before the slab is listed. Where both locks are needed, the
    // allocator's is taken first.
    std::mutex lock;
    // Only the pointer is kept, so the string has to outlive the slab.
    const char *debug_tag;  // "last used for"
    VkDeviceMemory mem;
    VkDeviceSize size;
    VkMemoryType mtype;
    bool dedicated;
    bool imported;
    uint64_t spaces;        // bit i set: block i is free
    // Fixed once the slab is in a pool, which is why vk_malloc_slice may compare it before taking
    // the slab's lock. It stays 0 for dedicated and imported slabs.
    VkDeviceSize block_size;
    // Sum of the sizes of the live slices, not of their blocks: a 5120-byte slice in an 8192-byte
    // block adds 5120. Zero means that no slice is left in a pooled slab.
    VkDeviceSize used;
    // The allocator's age when the slab was created or last had a slice taken or returned.
    uint64_t age;
    // Spans the whole slab from memory offset 0, so a slice's offset is valid in the buffer and in
    // the memory alike. Null when the request named no buffer usage.
    VkBuffer buffer;
    // Start of the mapping, which is kept for the life of the slab; null when the memory type is
    // not host visible.
    uint8_t *data;
    bool coherent;
    // One handle for the whole slab, shared by its slices; each slice tells its place by
    // `shared_mem.offset`.
    qv_handle handle;
    qv_handle_type handle_type;
};

// Groups slabs whose requests agree on everything pool_matches compares. Sizes and alignments may
// differ within a pool, so its slabs can have different block sizes.
struct vk_mem_pool {
    vk_malloc_params params;  // the key, with the per-request fields cleared
    qv_array<vk_slab *> slabs;
    // Position in `vk_malloc::pools`, used in log lines. It stays right because pools are only
    // appended until the allocator is destroyed, even when they hold no slab.
    int index;
};

// The allocator's shared state. Dedicated and imported slabs are not recorded here, so teardown,
// garbage collection and statistics cover pooled slabs only.
struct vk_malloc {
    std::mutex lock;  // pools and their slab lists
    vk_ctx *vk;
    VkPhysicalDeviceMemoryProperties props;
    // Largest request served from a pool, not the size limit of a slab, which is MAX_SLAB_SIZE.
    // With an 8 GiB device-local heap this is 512 MiB, yet a 300 MiB request still gets its own
    // slab because its block exceeds 256 MiB.
    VkDeviceSize max_slab_size;
    // Pools are records of their own, so that a pool found before the lock
    // is dropped for a driver allocation stays valid when it is taken again.
    qv_array<vk_mem_pool *> pools;
    // Written under `lock`; read by frees that hold only a slab's lock.
    std::atomic<uint64_t> age;
};

namespace {

// Human-readable size: at most 7 characters.
struct size_text {
    char buf[8];
};

// Moves to the next unit only at 10000 of the current one, so at most four digits precede a unit
// letter: 9999 prints as " 9999", 65536 as "  64K". The shifts round down, so 10000 prints as "
// 9K".
size_text print_size(size_t size)
{
    size_text t;
    int ret;
    if (size < 10000)
        ret = snprintf(t.buf, sizeof(t.buf), "%5zu", size);
    else if (size < 10000 * KIB)
        ret = snprintf(t.buf, sizeof(t.buf), "%4zu%c", size >> 10, 'K');
    else if (size < 10000 * MIB)
        ret = snprintf(t.buf, sizeof(t.buf), "%4zu%c", size >> 20, 'M');
    else
        ret = snprintf(t.buf, sizeof(t.buf), "%4zu%c", size >> 30, 'G');
    // Covers an encoding error and truncation alike, so the caller gets a terminated string in
    // either case.
    if (ret < 0 || ret >= (int) sizeof(t.buf))
        snprintf(t.buf, sizeof(t.buf), "%s", "(error)");
    return t;
}

// The characters live in a temporary that ends with the full expression, so use this directly as a
// log argument and do not store the pointer.
#define PRINT_SIZE(x) (print_size((size_t) (x)).buf)

// Divides rather than masks, so `align` need not be a power of two; 0 leaves `x` as it is. For
// example, 5000 with 4096 gives 8192. A value within `align` of the 64-bit maximum would wrap.
VkDeviceSize round_up(VkDeviceSize x, VkDeviceSize align)
{
    return align ? (x + align - 1) / align * align : x;
}

// Whether `type` is one of the library's handle kinds that the handle
// translation knows (anything else would be refused by it as unreachable).
bool known_handle_kind(qv_handle_type type)
{
    switch ((int) type) {
    case QV_HANDLE_FD:
    case QV_HANDLE_WIN32:
    case QV_HANDLE_WIN32_KMT:
    case QV_HANDLE_DMA_BUF:
    case QV_HANDLE_HOST_PTR:
    case 32:
    case 64:
        return true;
    }
    return false;
}

// Gives 0 for an unknown kind, which callers test for before creating anything with it.
VkExternalMemoryHandleTypeFlagBits mem_handle_bits(qv_handle_type type)
{
    if (!known_handle_kind(type))
        return (VkExternalMemoryHandleTypeFlagBits) 0;
    return vk_mem_handle_type(type);
}

// Size and alignment are left out because vk_malloc_slice checks them against each slab's block
// size. Usage and export kind have to be equal, since a slab has one buffer and one handle for all
// its slices.
bool pool_matches(const vk_mem_pool *pool, const vk_malloc_params *params)
{
    const vk_malloc_params &p = pool->params;
    return p.reqs.memoryTypeBits == params->reqs.memoryTypeBits &&
           p.required == params->required && p.optimal == params->optimal &&
           p.buf_usage == params->buf_usage && p.export_handle == params->export_handle;
}

// The queue families of the context's command pools.
int queue_families(const vk_ctx *vk, uint32_t qfs[3])
{
    int num = 0;
    for (const vk_cmdpool *pool : vk->pools) {
        // The callers' arrays hold three entries, so further command pools are not looked at.
        if (num == 3)
            break;
        qfs[num++] = pool->qf;
    }
    return num;
}

// Marks the slab's handle as "none" for the kind it holds.
void clear_handle(vk_slab *slab)
{
    // Descriptor kinds need -1, since 0 is a valid file descriptor; the other kinds use a null
    // pointer.
    if (slab->handle_type == QV_HANDLE_FD || slab->handle_type == QV_HANDLE_DMA_BUF)
        slab->handle.fd = -1;
    else
        slab->handle.ptr = nullptr;
}

// The memory comes from qv_zalloc, so the placement new is what constructs the mutex; slab_destroy
// pairs it with an explicit destructor call and qv_free. Starting at the current age keeps a fresh
// slab from looking long unused to the collector.
vk_slab *slab_new(vk_malloc *ma)
{
    vk_slab *slab = new (qv_zalloc(nullptr, sizeof(vk_slab))) vk_slab{};
    slab->age = ma->age.load(std::memory_order_relaxed);
    return slab;
}

// Also clears up a half-built slab: Vulkan ignores null handles in the destroy and free calls, and
// freeing memory ends its mapping. No lock is taken, so no other thread may still reach the slab,
// and its own mutex must not be held.
void slab_destroy(vk_malloc *ma, vk_slab *slab)
{
    vk_ctx *vk = ma->vk;
    qv_log log = vk->log;

    // Dedicated and imported slabs keep `used` set for their whole life, so only in a pooled slab
    // does a non-zero value mean that slices were not returned.
    if (!slab->dedicated && slab->used) {
        QV_WARN(log, "Leaked %zu bytes of vulkan memory!", (size_t) slab->used);
        QV_WARN(log, "slab total size: %zu bytes, heap: %d, flags: 0x%llX", (size_t) slab->size,
                (int) slab->mtype.heapIndex, (unsigned long long) slab->mtype.propertyFlags);
        if (slab->debug_tag)
            QV_WARN(log, "last used for: %s", slab->debug_tag);
        qv_log_stack_trace(log, QV_LOG_WARN);
    }

    if (slab->imported) {
        QV_TRACE(log, "Unimporting slab of size %s from ptr: %p", PRINT_SIZE(slab->size),
                 slab->handle.ptr);
    } else {
#ifdef _WIN32
        // An exported NT handle holds its own reference to the memory and has to be closed
        // separately. KMT handles hold none, so they are not closed.
        if (slab->handle_type == QV_HANDLE_WIN32 && slab->handle.handle)
            CloseHandle(slab->handle.handle);
#endif
        QV_DEBUG(log, "Freeing slab of size %s", PRINT_SIZE(slab->size));
    }

    // The buffer goes first because it is bound to the memory freed next.
    vk->DestroyBuffer(vk->dev, slab->buffer, QV_VK_ALLOC);
    vk->FreeMemory(vk->dev, slab->mem, QV_VK_ALLOC);
    slab->~vk_slab();
    qv_free(slab);
}

// A buffer of `size` bytes over the queue families of every command pool.
bool create_buffer(vk_malloc *ma, VkDeviceSize size, VkBufferUsageFlags usage,
                   qv_handle_type handle_type, const char *name, VkBuffer *out)
{
    vk_ctx *vk = ma->vk;
    uint32_t qfs[3];
    const int num_qfs = queue_families(vk, qfs);

    VkExternalMemoryBufferCreateInfo ext_info = {
        .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO,
        .handleTypes = (VkExternalMemoryHandleTypeFlags) mem_handle_bits(handle_type),
    };
    // With more than one queue family the buffer is shared concurrently, so slices can be used on
    // any of the listed families without ownership transfers. Vulkan ignores the family list in
    // exclusive mode.
    VkBufferCreateInfo binfo = {
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .pNext = handle_type ? &ext_info : nullptr,
        .size = size,
        .usage = usage,
        .sharingMode = num_qfs > 1 ? VK_SHARING_MODE_CONCURRENT : VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = num_qfs > 1 ? (uint32_t) num_qfs : 0u,
        .pQueueFamilyIndices = qfs,
    };
    if (VK_CALL(vk->log, vk->CreateBuffer(vk->dev, &binfo, QV_VK_ALLOC, out)) != VK_SUCCESS)
        return false;
    vk_set_name(vk, VK_OBJECT_TYPE_BUFFER, (uint64_t) *out, name);
    return true;
}

// Whether a buffer of that usage can be exported as the kind.
bool buffer_exportable(vk_malloc *ma, VkBufferUsageFlags usage, qv_handle_type handle_type)
{
    vk_ctx *vk = ma->vk;
    const VkExternalMemoryHandleTypeFlagBits bits = mem_handle_bits(handle_type);
    if (!bits || !vk->GetPhysicalDeviceExternalBufferProperties)
        return false;
    VkPhysicalDeviceExternalBufferInfo info = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_BUFFER_INFO,
        .usage = usage,
        .handleType = bits,
    };
    VkExternalBufferProperties props = { .sType = VK_STRUCTURE_TYPE_EXTERNAL_BUFFER_PROPERTIES };
    vk->GetPhysicalDeviceExternalBufferProperties(vk->physd, &info, &props);
    return vk_external_mem_check(vk, &props.externalMemoryProperties, handle_type, false);
}

// Creates the buffer, memory and mapping of a new slab; false after an
// error line (the caller destroys what was made).
bool slab_setup(vk_malloc *ma, vk_slab *slab, const vk_malloc_params *params)
{
    vk_ctx *vk = ma->vk;
    qv_log log = vk->log;

    // All bits set means no extra limit; without a buffer only the request's own type bits count.
    uint32_t type_bits = UINT32_MAX;
    if (params->buf_usage) {
        if (params->export_handle && !buffer_exportable(ma, params->buf_usage, params->export_handle)) {
            QV_ERR(log, "Failed allocating shared memory buffer: possibly the handle type is "
                        "unsupported?");
            return false;
        }
        if (!create_buffer(ma, slab->size, params->buf_usage, params->export_handle, "slab",
                           &slab->buffer))
            return false;
        VkMemoryRequirements breqs = {};
        vk->GetBufferMemoryRequirements(vk->dev, slab->buffer, &breqs);
        // The driver may ask for more than the requested size. Keeping the larger figure makes the
        // allocation cover the buffer, and vk_malloc_slice later derives the block count from it.
        slab->size = breqs.size;
        type_bits = breqs.memoryTypeBits;
    } else if (params->export_handle && !mem_handle_bits(params->export_handle)) {
        QV_ERR(log, "Failed allocating shared memory buffer: possibly the handle type is "
                    "unsupported?");
        return false;
    }

    vk_malloc_params req = *params;
    // vk_find_mem_type skips heaps smaller than this size, so it has to see what will really be
    // allocated.
    req.reqs.size = slab->size;
    uint32_t index = 0;
    if (!vk_find_mem_type(ma, type_bits, &req, &index))
        return false;
    slab->mtype = ma->props.memoryTypes[index];

    QV_DEBUG(log, "Allocating %zu memory of type 0x%x (id %d) in heap %d: %s", (size_t) slab->size,
             (unsigned) slab->mtype.propertyFlags, (int) index, (int) slab->mtype.heapIndex,
             params->debug_tag ? params->debug_tag : "unknown");

    VkExportMemoryAllocateInfo ext_info = {
        .sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO,
        .handleTypes = (VkExternalMemoryHandleTypeFlags) mem_handle_bits(params->export_handle),
    };
    VkMemoryDedicatedAllocateInfo ded_info = {
        .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
        .image = params->ded_image,
    };
    // The chain is built back to front: each structure used points to what was there before. With
    // both present the driver sees the export information, then the dedicated one; with neither it
    // stays null.
    const void *chain = nullptr;
    if (params->ded_image) {
        ded_info.pNext = chain;
        chain = &ded_info;
    }
    if (params->export_handle) {
        ext_info.pNext = chain;
        chain = &ext_info;
    }
    VkMemoryAllocateInfo minfo = {
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .pNext = chain,
        .allocationSize = slab->size,
        .memoryTypeIndex = index,
    };

    // Out of memory gets its own report, so the call is checked by hand.
    QV_TRACE(log, "%s", "vkAllocateMemory");
    VkResult res = vk->AllocateMemory(vk->dev, &minfo, QV_VK_ALLOC, &slab->mem);
    if (res == VK_ERROR_OUT_OF_HOST_MEMORY || res == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        // Makes sure the cleanup in slab_destroy gets a null handle after the failed call.
        slab->mem = VK_NULL_HANDLE;
        QV_ERR(log, "Allocation of size %s failed: %s!", PRINT_SIZE(slab->size),
               vk_result_name(res));
        // The statistics take the allocator's lock and then each slab's lock, so no caller may
        // hold any of them here. This is a second reason why vk_malloc_slice drops its lock around
        // slab_alloc.
        vk_malloc_print_stats(ma, QV_LOG_ERROR);
        qv_log_stack_trace(log, QV_LOG_ERROR);
        return false;
    }
    if (res != VK_SUCCESS) {
        slab->mem = VK_NULL_HANDLE;
        vk_check_result(log, res, "vkAllocateMemory", QV_SRC_FILE, __LINE__);
        return false;
    }

    // Mapped once for the whole slab, since Vulkan does not allow a memory object to be mapped
    // twice at the same time. Slices just add their offset to this pointer.
    if (slab->mtype.propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        void *data = nullptr;
        if (VK_CALL(log, vk->MapMemory(vk->dev, slab->mem, 0, VK_WHOLE_SIZE, 0, &data)) != VK_SUCCESS)
            return false;
        slab->data = static_cast<uint8_t *>(data);
        slab->coherent = slab->mtype.propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }

    if (slab->buffer &&
        VK_CALL(log, vk->BindBufferMemory(vk->dev, slab->buffer, slab->mem, 0)) != VK_SUCCESS)
        return false;

#ifdef _WIN32
    // Fetched once per slab and copied into each slice, so slices do not own the handle;
    // slab_destroy deals with it.
    if (params->export_handle == QV_HANDLE_WIN32 || params->export_handle == QV_HANDLE_WIN32_KMT) {
        VkMemoryGetWin32HandleInfoKHR hinfo = {
            .sType = VK_STRUCTURE_TYPE_MEMORY_GET_WIN32_HANDLE_INFO_KHR,
            .memory = slab->mem,
            .handleType = mem_handle_bits(params->export_handle),
        };
        if (VK_CALL(log, vk->GetMemoryWin32HandleKHR(vk->dev, &hinfo, &slab->handle.handle)) !=
            VK_SUCCESS)
            return false;
    }
#endif

    return true;
}

// A new slab for a request whose `reqs.size` is the slab size; NULL after
// an error line.
vk_slab *slab_alloc(vk_malloc *ma, const vk_malloc_params *params)
{
    // The caller still has to finish the result: either mark it dedicated, or set its block size
    // and free mask before listing it in a pool.
    vk_slab *slab = slab_new(ma);
    slab->debug_tag = params->debug_tag;
    slab->size = params->reqs.size;
    slab->handle_type = params->export_handle;
    // Has to follow the assignment of `handle_type`, which decides what "none" looks like.
    clear_handle(slab);

    if (!slab_setup(ma, slab, params)) {
        if (params->debug_tag)
            QV_ERR(ma->vk->log, "  for malloc: %s", params->debug_tag);
        slab_destroy(ma, slab);
        return nullptr;
    }
    return slab;
}

// The import of caller memory (host pointers only); the slice is zeroed by
// the caller beforehand.
bool malloc_import(vk_malloc *ma, vk_memslice *out, const vk_malloc_params *params)
{
    vk_ctx *vk = ma->vk;
    qv_log log = vk->log;
    const qv_shared_mem *shmem = &params->shared_mem;

    // The kind is checked before anything is created for it.
    switch (params->import_handle) {
    case QV_HANDLE_HOST_PTR:
        break;
    case QV_HANDLE_DMA_BUF:
        QV_ERR(log, "QV_HANDLE_DMA_BUF requires building with UNIX support!");
        goto fail_early;
    default:
        QV_ERR(log, "vk_malloc_import: unsupported handle type %d", (int) params->import_handle);
        goto fail_early;
    }
    // The entry point is null when the host pointer extension is not available on the device.
    if (!vk->GetMemoryHostPointerPropertiesEXT) {
        QV_ERR(log, "vk_malloc_import: unsupported handle type %d", (int) params->import_handle);
        goto fail_early;
    }
    if (!shmem->handle.ptr) {
        QV_ERR(log, "Imported host pointer is NULL!");
        goto fail_early;
    }
    if (shmem->size < params->reqs.size) {
        QV_ERR(log, "Imported object requires %zu bytes, larger than the provided size %zu!",
               (size_t) params->reqs.size, shmem->size);
        goto fail_early;
    }

    {
        // Everything the cleanup or later steps need is declared before the first `goto fail`, as
        // a jump may not skip an initialisation. The enclosing block does the same for the
        // `fail_early` jumps. Null handles mark what has not been created yet.
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory mem = VK_NULL_HANDLE;
        VkMemoryRequirements reqs = params->reqs;
        uint32_t type_bits = UINT32_MAX;
        uint32_t index = 0;
        size_t align = 0;
        void *data = nullptr;
        vk_malloc_params req = *params;
        vk_slab *slab = nullptr;

        if (params->buf_usage) {
            // The buffer covers the whole shared range, not just the object, so the slice's offset
            // means the same in the buffer as in the memory.
            if (!create_buffer(ma, shmem->size, params->buf_usage, params->import_handle,
                               "imported", &buffer))
                goto fail;
            vk->GetBufferMemoryRequirements(vk->dev, buffer, &reqs);
        }

        // Tests again because the buffer's requirements have replaced the caller's, and the driver
        // may have rounded the size up beyond the memory provided.
        if (shmem->size < reqs.size) {
            QV_ERR(log, "Imported object requires %zu bytes, larger than the provided size %zu!",
                   (size_t) reqs.size, shmem->size);
            goto fail;
        }
        // The object must also end inside the memory it is imported from.
        if (shmem->offset > shmem->size || shmem->size - shmem->offset < params->reqs.size) {
            QV_ERR(log, "Imported object requires %zu bytes, larger than the provided size %zu!",
                   shmem->offset + (size_t) params->reqs.size, shmem->size);
            goto fail;
        }
        // The offset has to satisfy both alignments at once, hence the least common multiple: with
        // 256 and 1024 it must be a multiple of 1024, so 768 is refused. A result of 0 skips the
        // test and avoids a modulo by zero.
        align = vk_lcm(reqs.alignment, params->reqs.alignment);
        if (align && shmem->offset % align) {
            QV_ERR(log, "Imported object offset %zu conflicts with alignment %zu!", shmem->offset,
                   align);
            goto fail;
        }

        {
            VkMemoryHostPointerPropertiesEXT ptr_props = {
                .sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT,
            };
            // The driver tells which memory types can take this very pointer; only those that also
            // suit the buffer or image remain as candidates.
            if (VK_CALL(log, vk->GetMemoryHostPointerPropertiesEXT(
                                 vk->dev, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
                                 shmem->handle.ptr, &ptr_props)) != VK_SUCCESS)
                goto fail;
            type_bits = reqs.memoryTypeBits & ptr_props.memoryTypeBits;
        }

        req.reqs = reqs;
        if (!vk_find_mem_type(ma, type_bits, &req, &index)) {
            QV_ERR(log, "No compatible memory types offered for imported memory!");
            goto fail;
        }

        {
            VkImportMemoryHostPointerInfoEXT ptr_info = {
                .sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT,
                .handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
                .pHostPointer = shmem->handle.ptr,
            };
            VkMemoryDedicatedAllocateInfo ded_info = {
                .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
                .pNext = &ptr_info,
                .image = params->ded_image,
            };
            // The import structure is in the chain in both cases: directly, or behind the
            // dedicated one when an image is given.
            VkMemoryAllocateInfo minfo = {
                .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                .pNext = params->ded_image ? (const void *) &ded_info : (const void *) &ptr_info,
                .allocationSize = shmem->size,
                .memoryTypeIndex = index,
            };
            if (VK_CALL(log, vk->AllocateMemory(vk->dev, &minfo, QV_VK_ALLOC, &mem)) != VK_SUCCESS) {
                mem = VK_NULL_HANDLE;
                goto fail;
            }
        }

        {
            const VkMemoryType &mtype = ma->props.memoryTypes[index];
            const bool coherent = mtype.propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            if (mtype.propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
                if (VK_CALL(log, vk->MapMemory(vk->dev, mem, 0, VK_WHOLE_SIZE, 0, &data)) !=
                    VK_SUCCESS)
                    goto fail;
                // On non-coherent memory, earlier device writes become visible to host reads
                // through the mapping only after an invalidate.
                if (!coherent) {
                    VkMappedMemoryRange range = {
                        .sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE,
                        .memory = mem,
                        .offset = 0,
                        .size = VK_WHOLE_SIZE,
                    };
                    if (VK_CALL(log, vk->InvalidateMappedMemoryRanges(vk->dev, 1, &range)) !=
                        VK_SUCCESS)
                        goto fail;
                }
            }
            if (buffer &&
                VK_CALL(log, vk->BindBufferMemory(vk->dev, buffer, mem, 0)) != VK_SUCCESS)
                goto fail;

            // Made after the last step that can fail, so the failure path has only the buffer and
            // the memory to release.
            slab = slab_new(ma);
            slab->debug_tag = params->debug_tag;
            slab->mem = mem;
            slab->size = shmem->size;
            slab->mtype = mtype;
            slab->dedicated = true;
            slab->imported = true;
            // Equals the size of the slice, which may exceed the request: 65536 bytes shared at
            // offset 16384 give 49152.
            slab->used = shmem->size - shmem->offset;
            slab->buffer = buffer;
            slab->data = static_cast<uint8_t *>(data);
            slab->coherent = coherent;
            slab->handle_type = params->import_handle;
            slab->handle.ptr = shmem->handle.ptr;

            QV_TRACE(log, "Imported %s bytes from ptr: %p%s", PRINT_SIZE(slab->size),
                     shmem->handle.ptr, params->ded_image ? " (dedicated)" : "");

            *out = vk_memslice{
                .vkmem = mem,
                .offset = shmem->offset,
                .size = shmem->size - shmem->offset,
                .priv = slab,
                .shared_mem = *shmem,
                .buf = buffer,
                .data = slab->data ? slab->data + shmem->offset : nullptr,
                .coherent = coherent,
                .map_offset = 0,
                .map_size = (slab->data && !coherent) ? VK_WHOLE_SIZE : 0,
            };
            return true;
        }

    // Either handle may still be null here, which Vulkan accepts. Freeing the memory also ends a
    // mapping made before the failure.
    fail:
        if (params->debug_tag)
            QV_ERR(log, "  for malloc: %s", params->debug_tag);
        vk->DestroyBuffer(vk->dev, buffer, QV_VK_ALLOC);
        vk->FreeMemory(vk->dev, mem, QV_VK_ALLOC);
        *out = {};
        return false;
    }

// Reached before any Vulkan object exists, so there is nothing to release.
fail_early:
    if (params->debug_tag)
        QV_ERR(log, "  for malloc: %s", params->debug_tag);
    *out = {};
    return false;
}

// Fills a slice of a dedicated slab.
void fill_dedicated(vk_memslice *out, vk_slab *slab, VkDeviceSize size)
{
    *out = vk_memslice{
        .vkmem = slab->mem,
        .offset = 0,
        .size = size,
        .priv = slab,
        .buf = slab->buffer,
        .data = slab->data,
        .coherent = slab->coherent,
        .map_offset = 0,
        .map_size = slab->data ? size : 0,
    };
    // The shared size is that of the whole allocation, which the driver may have made larger than
    // the slice, so the two sizes can differ.
    out->shared_mem.handle = slab->handle;
    out->shared_mem.size = slab->size;
    out->shared_mem.offset = 0;
}

// `used` counts bytes in slices, `reserved` what is not in a free block, `allocated` the whole
// slab.
struct slab_sums {
    VkDeviceSize used, reserved, allocated;
};

// What a slab holds; its lock must be held.
slab_sums slab_sums_of(const vk_slab *slab)
{
    // Everything outside the free blocks counts as reserved, including a tail too short for a
    // block. A 256 KiB slab with 24 KiB blocks has 10 of them and a 16 KiB tail, so even when
    // empty it reports 16 KiB reserved.
    const VkDeviceSize free_blocks = (VkDeviceSize) std::popcount(slab->spaces);
    return slab_sums{ slab->used, slab->size - free_blocks * slab->block_size, slab->size };
}

double percent(VkDeviceSize num, VkDeviceSize den)
{
    // Nothing out of nothing counts as 100, so an empty pool does not divide by zero or look
    // wasteful.
    return den ? (double) num * 100.0 / (double) den : 100.0;
}

} // namespace

// ---------------------------------------------------------------------------
// Lifecycle

vk_malloc *vk_malloc_create(vk_ctx *vk)
{
    vk_malloc *ma = new (qv_zalloc(nullptr, sizeof(vk_malloc))) vk_malloc{};
    ma->vk = vk;
    vk->GetPhysicalDeviceMemoryProperties(vk->physd, &ma->props);

    // A floor that small heaps do not lower: a 512 MiB device-local heap would give 32 MiB, so 64
    // MiB stays.
    ma->max_slab_size = 64 * MIB;
    for (uint32_t i = 0; i < ma->props.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; i++) {
        const VkMemoryHeap &heap = ma->props.memoryHeaps[i];
        if (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            ma->max_slab_size = std::max(ma->max_slab_size, heap.size / 16);
    }

    // Needs the properties read above; there are no pools yet, so this lists the heaps and types
    // with empty totals.
    vk_malloc_print_stats(ma, QV_LOG_INFO);
    return ma;
}

// Takes no lock while tearing down, so other threads must be done with the allocator. Dedicated
// and imported slices have to be freed beforehand, since they are in no pool, and the device must
// still exist.
void vk_malloc_destroy(vk_malloc **pma)
{
    if (!pma || !*pma)
        return;
    vk_malloc *ma = *pma;
    vk_malloc_print_stats(ma, QV_LOG_DEBUG);
    for (vk_mem_pool *pool : ma->pools) {
        for (vk_slab *slab : pool->slabs)
            slab_destroy(ma, slab);
        qv_free(pool);
    }
    ma->~vk_malloc();
    qv_free(ma);
    *pma = nullptr;
}

// ---------------------------------------------------------------------------
// Memory types and capabilities

bool vk_find_mem_type(vk_malloc *ma, uint32_t type_bits, const vk_malloc_params *params,
                      uint32_t *out_index)
{
    // A type has to be allowed by both masks; if they share no bit, the search ends in the error
    // below and `out_index` is left untouched.
    const uint32_t allowed = type_bits & params->reqs.memoryTypeBits;
    // Starting at -1 lets a type with none of the optimal flags win when nothing better exists.
    int best = -1, best_score = -1;
    for (uint32_t i = 0; i < ma->props.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
        const VkMemoryType &type = ma->props.memoryTypes[i];
        if (!(allowed & (1u << i)))
            continue;
        if ((type.propertyFlags & params->required) != params->required)
            continue;
        if (type.heapIndex >= ma->props.memoryHeapCount ||
            ma->props.memoryHeaps[type.heapIndex].size < params->reqs.size)
            continue;
        // Each optimal flag present counts one point. If two flags are wanted, a type with one
        // scores 1 and a type with both scores 2 and wins, even when it comes later. Ties keep the
        // lower index because the comparison is strict.
        const int score = std::popcount((uint32_t) (type.propertyFlags & params->optimal));
        if (score > best_score) {
            best = (int) i;
            best_score = score;
        }
    }

    if (best < 0) {
        QV_ERR(ma->vk->log, "Found no memory type matching property flags 0x%x and type bits 0x%x!",
               (unsigned) params->required, (unsigned) allowed);
        return false;
    }
    *out_index = (uint32_t) best;
    return true;
}

// Gives 0 when no type has all the flags. With `flags` 0 every type with a valid heap index
// counts.
VkDeviceSize vk_max_heap_size(vk_malloc *ma, VkMemoryPropertyFlags flags)
{
    VkDeviceSize size = 0;
    for (uint32_t i = 0; i < ma->props.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
        const VkMemoryType &type = ma->props.memoryTypes[i];
        if ((type.propertyFlags & flags) != flags || type.heapIndex >= ma->props.memoryHeapCount)
            continue;
        size = std::max(size, ma->props.memoryHeaps[type.heapIndex].size);
    }
    return size;
}

// Probes with one plain transfer usage, so the result is a general capability mask. slab_setup
// asks again through buffer_exportable with the real usage before it exports a buffer.
qv_handle_caps vk_buf_handle_caps(vk_malloc *ma, bool import)
{
    vk_ctx *vk = ma->vk;
    qv_handle_caps caps = 0;
    if (!vk->GetPhysicalDeviceExternalBufferProperties)
        return caps;

    static constexpr qv_handle_type kinds[] = {
        QV_HANDLE_HOST_PTR,
        QV_HANDLE_WIN32,
        QV_HANDLE_WIN32_KMT,
    };
    for (qv_handle_type kind : kinds) {
        const VkExternalMemoryHandleTypeFlagBits bits = vk_mem_handle_type(kind);
        if (!bits)
            continue;
        VkPhysicalDeviceExternalBufferInfo info = {
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_BUFFER_INFO,
            .flags = 0,
            .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            .handleType = bits,
        };
        VkExternalBufferProperties props = { .sType = VK_STRUCTURE_TYPE_EXTERNAL_BUFFER_PROPERTIES };
        vk->GetPhysicalDeviceExternalBufferProperties(vk->physd, &info, &props);
        if (vk_external_mem_check(vk, &props.externalMemoryProperties, kind, import))
            caps |= kind;
    }
    return caps;
}

// ---------------------------------------------------------------------------
// Slices

bool vk_malloc_slice(vk_malloc *ma, vk_memslice *slice, const vk_malloc_params *params)
{
    // A size of 0 would lead to a block size of 0, by which the code below divides. Import and
    // export exclude each other because they take separate paths.
    assert(params->reqs.size);
    assert(!params->import_handle || !params->export_handle);
    vk_ctx *vk = ma->vk;
    qv_log log = vk->log;
    *slice = {};

    if (params->import_handle)
        return malloc_import(ma, slice, params);

    const VkPhysicalDeviceLimits &limits = vk->props.limits;
    // The granularity keeps buffers and images in neighbouring blocks from sharing a page, and the
    // atom size lets a slice of non-coherent memory be flushed alone. Alignment 256 with
    // granularity 1024 and atom size 64 gives 1024. The floor of 1 keeps the remainders below from
    // dividing by zero.
    const size_t align = std::max<size_t>(
        vk_lcm(vk_lcm(params->reqs.alignment, limits.bufferImageGranularity),
               limits.nonCoherentAtomSize),
        1);
    // Continuing with an alignment of 1024, a 5000-byte request gives page 8192 and block 8192,
    // while the slice itself will be 5120 bytes. The rest of the block stays unused until the
    // slice is freed.
    const VkDeviceSize page = round_up(params->reqs.size, PAGE_SIZE);
    const VkDeviceSize block = round_up(page, align);

    // Blocks larger than the largest slab could never fit one, so those
    // requests are served like large ones.
    if (params->ded_image || params->reqs.size > ma->max_slab_size || block > MAX_SLAB_SIZE) {
        // Runs without the allocator's lock, as the new slab enters no pool. The slice is its only
        // owner, and vk_malloc_free destroys it at once instead of keeping it for reuse.
        vk_slab *slab = slab_alloc(ma, params);
        if (!slab)
            return false;
        slab->dedicated = true;
        slab->used = params->reqs.size;
        fill_dedicated(slice, slab, params->reqs.size);
        return true;
    }

    std::unique_lock<std::mutex> guard(ma->lock);
    vk_mem_pool *pool = nullptr;
    for (vk_mem_pool *p : ma->pools) {
        if (pool_matches(p, params)) {
            pool = p;
            break;
        }
    }
    if (!pool) {
        pool = qv_znew<vk_mem_pool>(ma);
        pool->params = *params;
        // These fields differ from request to request and must not carry over into later slabs.
        // The debug tag stays, so messages from slab_alloc name the request that created the pool.
        pool->params.reqs.size = 0;
        pool->params.reqs.alignment = 0;
        pool->params.shared_mem = {};
        pool->params.ded_image = VK_NULL_HANDLE;
        pool->index = ma->pools.num;
        qv_array_append(ma, ma->pools, pool);
    }

    vk_slab *slab = nullptr;
    VkDeviceSize offset = 0;
    int growth = GROWTH_START;
    for (vk_slab *s : pool->slabs) {
        // The block has to hold the request, waste no more than a factor of four, and be a
        // multiple of the alignment so that every block offset is aligned. An 8192-byte request
        // takes blocks of 8192 to 32768 bytes. Slabs skipped here do not raise `growth`.
        if (s->block_size < page || s->block_size > 4 * block || s->block_size % align)
            continue;
        // When a free block is found, this lock stays held past the loop until the slab's counters
        // are updated.
        s->lock.lock();
        if (s->spaces) {
            // Takes the lowest free block. With `spaces` at binary 1100 and 8192-byte blocks, this
            // is block 2 at offset 16384, and 1000 remains.
            const int idx = std::countr_zero(s->spaces);
            s->spaces &= ~(1ull << idx);
            offset = (VkDeviceSize) idx * s->block_size;
            slab = s;
            break;
        }
        s->lock.unlock();
        growth = std::min(growth * 2, GROWTH_MAX);
    }

    if (!slab) {
        // Since `block` is at most MAX_SLAB_SIZE here, the slab fits at least one. With 16 MiB
        // blocks and a growth of 64, the wanted 1 GiB is cut to 256 MiB, which is 16 blocks.
        const VkDeviceSize slab_size =
            std::max(std::min((VkDeviceSize) growth * block, MAX_SLAB_SIZE), MIN_SLAB_SIZE);
        vk_malloc_params req = pool->params;
        req.reqs.size = slab_size;

        // The driver may take long; other requests go on meanwhile.
        guard.unlock();
        // Another thread may miss in the same pool meanwhile and add a slab too. Both are then
        // listed, and the spare blocks serve later requests.
        slab = slab_alloc(ma, &req);
        guard.lock();

        if (!slab) {
            guard.unlock();
            QV_ERR(log, "No slab to serve request for %s bytes (with alignment 0x%zx) in pool %d!",
                   PRINT_SIZE(params->reqs.size), align, pool->index);
            return false;
        }

        const VkDeviceSize blocks = std::min(slab->size / block, (VkDeviceSize) MAX_BLOCKS);
        assert(blocks >= 1);
        // Shifting a 64-bit value by 64 is undefined, so the full mask is its own case. With 32
        // blocks the mask is 0xFFFFFFFF.
        slab->spaces = blocks == MAX_BLOCKS ? ~0ull : (1ull << blocks) - 1;
        slab->block_size = block;
        // Locked before it is listed, so a new slab reaches the code below in the same state as
        // one found in the loop: locked, with its block already taken.
        slab->lock.lock();
        qv_array_append(pool, pool->slabs, slab);
        slab->spaces &= ~1ull;
        offset = 0;
    }
    // The slab's own lock is still held, and that matters: a reused slab may have `used` at 0 and
    // an old age, and the collector could otherwise destroy it before the lines below count the
    // new slice.
    guard.unlock();

    // Rounded to the alignment, not to the block. vk_malloc_free subtracts the slice's size again,
    // so the holder of a slice must leave that field unchanged.
    const VkDeviceSize size = round_up(params->reqs.size, align);
    slab->used += size;
    slab->age = ma->age.load(std::memory_order_relaxed);
    if (params->debug_tag)
        slab->debug_tag = params->debug_tag;
    // The slab's memory, buffer and mapping can be read without the lock from here on: they no
    // longer change, and the non-zero `used` keeps the collector away.
    slab->lock.unlock();

    assert(offset % align == 0);
    *slice = vk_memslice{
        .vkmem = slab->mem,
        .offset = offset,
        .size = size,
        .priv = slab,
        .buf = slab->buffer,
        .data = slab->data ? slab->data + offset : nullptr,
        .coherent = slab->coherent,
        .map_offset = slab->data ? offset : 0,
        .map_size = slab->data ? size : 0,
    };
    slice->shared_mem.handle = slab->handle;
    slice->shared_mem.size = slab->size;
    slice->shared_mem.offset = offset;
    return true;
}

// Returns a block to its slab or destroys a dedicated slab. Clearing the slice at the end makes a
// second call on the same slice do nothing, but a copy of it would still point to the slab.
void vk_malloc_free(vk_malloc *ma, vk_memslice *slice)
{
    if (!slice)
        return;
    vk_slab *slab = static_cast<vk_slab *>(slice->priv);
    if (!slab) {
        *slice = {};
        return;
    }

    if (slab->dedicated) {
        slab_destroy(ma, slab);
    } else {
        // The slab's lock is enough, so a free does not wait for threads that hold only the
        // allocator's lock.
        std::lock_guard<std::mutex> guard(slab->lock);
        // Undoes the offset calculation of vk_malloc_slice: offset 16384 with 8192-byte blocks is
        // block 2, so bit 2 is set again.
        const VkDeviceSize idx = slice->offset / slab->block_size;
        assert(idx < MAX_BLOCKS && !(slab->spaces & (1ull << idx)));
        assert(slab->used >= slice->size);
        slab->spaces |= 1ull << idx;
        slab->used -= slice->size;
        // An emptied slab stays allocated and mapped for reuse; its waiting time for the collector
        // counts from here.
        slab->age = ma->age.load(std::memory_order_relaxed);
    }
    *slice = {};
}

// Each call is one step of age, so how often it is called decides how long empty slabs are kept.
// The pools themselves stay.
void vk_malloc_garbage_collect(vk_malloc *ma)
{
    std::lock_guard<std::mutex> guard(ma->lock);
    const uint64_t age = ma->age.fetch_add(1, std::memory_order_relaxed) + 1;
    for (vk_mem_pool *pool : ma->pools) {
        for (int i = 0; i < pool->slabs.num;) {
            vk_slab *slab = pool->slabs[i];
            slab->lock.lock();
            // A slab emptied at age 5 is kept while the age runs from 6 to 13 and goes in the call
            // that makes it 14. The difference cannot wrap, because stamps are taken from this
            // same counter, which only grows here under the lock.
            if (!slab->used && age - slab->age >= COLLECT_AGE) {
                QV_DEBUG(ma->vk->log, "Garbage collected slab of size %s from pool %d",
                         PRINT_SIZE(slab->size), pool->index);
                // Destroying a locked mutex is undefined, so it is released first. New requests
                // cannot find the slab because the allocator's lock is still held, and no slice is
                // left to be freed.
                slab->lock.unlock();
                slab_destroy(ma, slab);
                qv_array_remove_at(pool->slabs, i);
                // The index stays, since the next slab has moved into this place.
                continue;
            }
            slab->lock.unlock();
            i++;
        }
    }
}

// ---------------------------------------------------------------------------
// Statistics

void vk_malloc_print_stats(vk_malloc *ma, int level)
{
    qv_log log = ma->vk->log;
    const VkPhysicalDeviceMemoryProperties &props = ma->props;

    QV_MSG(log, level, "Memory heaps supported by device:");
    for (uint32_t i = 0; i < props.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; i++) {
        QV_MSG(log, level, "    %d: flags 0x%x size %s", (int) i,
               (unsigned) props.memoryHeaps[i].flags, PRINT_SIZE(props.memoryHeaps[i].size));
    }
    QV_DEBUG(log, "Memory types supported by device:");
    for (uint32_t i = 0; i < props.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
        QV_DEBUG(log, "    %d: flags 0x%x heap %d", (int) i,
                 (unsigned) props.memoryTypes[i].propertyFlags,
                 (int) props.memoryTypes[i].heapIndex);
    }

    std::lock_guard<std::mutex> guard(ma->lock);
    slab_sums total = {};
    for (vk_mem_pool *pool : ma->pools) {
        const vk_malloc_params &p = pool->params;
        QV_MSG(log, level, "Memory pool %d:", pool->index);
        QV_MSG(log, level, "    Compatible types: 0x%x", (unsigned) p.reqs.memoryTypeBits);
        if (p.required)
            QV_MSG(log, level, "    Required flags: 0x%x", (unsigned) p.required);
        if (p.optimal)
            QV_MSG(log, level, "    Optimal flags: 0x%x", (unsigned) p.optimal);
        if (p.buf_usage)
            QV_MSG(log, level, "    Buffer flags: 0x%x", (unsigned) p.buf_usage);
        if (p.export_handle)
            QV_MSG(log, level, "    Export handle: 0x%x", (unsigned) p.export_handle);

        slab_sums sums = {};
        for (int i = 0; i < pool->slabs.num; i++) {
            vk_slab *slab = pool->slabs[i];
            std::lock_guard<std::mutex> slab_guard(slab->lock);
            const slab_sums s = slab_sums_of(slab);
            // The hexadecimal mask shows the free blocks, so 0 means a full slab. Efficiency is
            // used over reserved and falls when slices fill their blocks poorly; utilization, in
            // the summaries, is reserved over allocated and falls when blocks lie free.
            QV_MSG(log, level,
                   "    Slab %2d: %8llx x %s: %s used %s res %s alloc from heap %d, "
                   "efficiency %.2f%%  [%s]",
                   i, (unsigned long long) slab->spaces, PRINT_SIZE(slab->block_size),
                   PRINT_SIZE(s.used), PRINT_SIZE(s.reserved), PRINT_SIZE(s.allocated),
                   (int) slab->mtype.heapIndex, percent(s.used, s.reserved),
                   slab->debug_tag ? slab->debug_tag : "unknown");
            sums.used += s.used;
            sums.reserved += s.reserved;
            sums.allocated += s.allocated;
        }
        QV_MSG(log, level,
               "    Pool summary: %s used %s res %s alloc, efficiency %.2f%%, utilization %.2f%%",
               PRINT_SIZE(sums.used), PRINT_SIZE(sums.reserved), PRINT_SIZE(sums.allocated),
               percent(sums.used, sums.reserved), percent(sums.reserved, sums.allocated));
        total.used += sums.used;
        total.reserved += sums.reserved;
        total.allocated += sums.allocated;
    }
    QV_MSG(log, level,
           "Memory summary: %s used %s res %s alloc, efficiency %.2f%%, utilization %.2f%%, "
           "max page: %s",
           PRINT_SIZE(total.used), PRINT_SIZE(total.reserved), PRINT_SIZE(total.allocated),
           percent(total.used, total.reserved), percent(total.reserved, total.allocated),
           PRINT_SIZE(ma->max_slab_size));
}

// Adds up the same figures as the printed summary. Each slab is locked only while it is read, so
// frees in other slabs can go on and the sums are not a snapshot of a single moment.
vk_malloc_totals vk_malloc_get_totals(vk_malloc *ma)
{
    vk_malloc_totals t = {};
    std::lock_guard<std::mutex> guard(ma->lock);
    for (vk_mem_pool *pool : ma->pools) {
        for (vk_slab *slab : pool->slabs) {
            std::lock_guard<std::mutex> slab_guard(slab->lock);
            const slab_sums s = slab_sums_of(slab);
            t.used += s.used;
            t.reserved += s.reserved;
            t.allocated += s.allocated;
            t.slabs++;
        }
    }
    return t;
}
