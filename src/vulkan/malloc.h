// The device memory allocator: slices of large slabs split into at most 64
// equal blocks, dedicated allocations, imported host pointers, and a
// garbage collector for idle slabs.
#pragma once

#include <cstdint>

#include "common.h"

// One request; fields that do not apply are zero.
struct vk_malloc_params {
    VkMemoryRequirements reqs;      // size must be non-zero
    VkMemoryPropertyFlags required;
    VkMemoryPropertyFlags optimal;
    VkBufferUsageFlags buf_usage;   // non-zero: the memory also gets a VkBuffer
    VkImage ded_image;              // wants a dedicated allocation
    qv_handle_type export_handle;
    qv_handle_type import_handle;   // at most one of export and import
    qv_shared_mem shared_mem;       // the memory to import
    const char *debug_tag;
};

struct vk_memslice {
    VkDeviceMemory vkmem;
    VkDeviceSize offset;
    VkDeviceSize size;
    void *priv;                     // the owning slab
    qv_shared_mem shared_mem;
    VkBuffer buf;                   // the slab's buffer; the slice starts at `offset`
    uint8_t *data;                  // host pointer of the slice's start, or NULL
    bool coherent;
    VkDeviceSize map_offset;        // range to flush or invalidate
    VkDeviceSize map_size;
};

struct vk_malloc;

vk_malloc *vk_malloc_create(vk_ctx *vk);
void vk_malloc_destroy(vk_malloc **ma);

// Fills *slice; false (slice zeroed) on failure.
bool vk_malloc_slice(vk_malloc *ma, vk_memslice *slice, const vk_malloc_params *params);
// Returns the slice and zeroes it; a zeroed slice does nothing.
void vk_malloc_free(vk_malloc *ma, vk_memslice *slice);
void vk_malloc_garbage_collect(vk_malloc *ma);
void vk_malloc_print_stats(vk_malloc *ma, int level);

// Size of the largest heap that a memory type with all of `flags` lives in.
VkDeviceSize vk_max_heap_size(vk_malloc *ma, VkMemoryPropertyFlags flags);
// Which kinds a buffer can be imported from (true) or exported to (false).
qv_handle_caps vk_buf_handle_caps(vk_malloc *ma, bool import);
// The memory type for a request among `type_bits`; false after an error line.
bool vk_find_mem_type(vk_malloc *ma, uint32_t type_bits, const vk_malloc_params *params,
                      uint32_t *out_index);

// Sums over every slab, for tests and statistics.
struct vk_malloc_totals {
    VkDeviceSize used;      // bytes handed out
    VkDeviceSize reserved;  // bytes of taken blocks
    VkDeviceSize allocated; // bytes of device memory
    int slabs;
};
vk_malloc_totals vk_malloc_get_totals(vk_malloc *ma);
