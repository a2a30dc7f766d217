// Tests of the device memory allocator: against mocked entry points and
// memory tables (slab sizes, collection, dedicated and imported memory,
// memory-type choice, failures, a threaded stress run), then on lavapipe.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vulkan/command.h"
#include "vulkan/common.h"
#include "vulkan/malloc.h"
#include "vulkan/vk_fixture.h"

namespace {

// Puts the allocator on top of a fake Vulkan driver and checks what it requests, hands out and
// leaves behind. start() fills a context with entry points that keep their state in one
// mock_device, then creates the allocator, so it has to run before a test takes anything. Tests
// take and return slices and compare them, the allocator's totals and its log with the mock's
// records. TearDown() destroys the allocator and expects no memory or buffers to remain. The tests
// at the end do similar work with the allocator of a real device's context.
constexpr VkDeviceSize KiB = 1024;
constexpr VkDeviceSize MiB = 1024 * KiB;
constexpr VkDeviceSize GiB = 1024 * MiB;

constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags HCACHED = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkBufferUsageFlags XFER =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// ---------------------------------------------------------------------------
// The mocked device: every handle is a record of the mock, and the entry
// points check what a driver would refuse.

struct mock_mem {
    VkDeviceSize size;
    uint32_t type;
    VkImage ded_image;
    VkExternalMemoryHandleTypeFlags export_types;
    // Set for imported memory, where it also becomes the mapping. mock_free_memory tests it to
    // tell the caller's own memory from pages the mock mapped, since only the latter may be
    // unmapped.
    void *host_ptr;
    // Null until the memory is mapped, and null again after a failed mapping. The check against
    // mapping twice and the unmapping on free both rest on this.
    void *map;
};

struct mock_buf {
    VkDeviceSize size;
    VkBufferUsageFlags usage;
    VkSharingMode sharing;
    std::vector<uint32_t> qfs;
    VkExternalMemoryHandleTypeFlags ext_types;
    std::string name;
    // Null until the buffer is bound, which is how a second bind is noticed. It points at a record
    // that mock_free_memory deletes, so follow it only while the memory is live.
    mock_mem *mem;
};

struct mock_device {
    // Guards the records and counters, because stress() drives the allocator from four threads at
    // once. Test bodies read the fields without it, which holds only while no worker thread is
    // running.
    std::mutex lock;
    VkPhysicalDeviceMemoryProperties props = {};
    std::set<mock_mem *> mems;
    std::set<mock_buf *> bufs;
    // Since destroyed records are not deleted here, a new buffer cannot reuse the address of an
    // old one. A second destroy of the same handle is therefore not found in bufs and gets
    // reported.
    std::vector<mock_buf *> dead_bufs; // kept for inspection until the end
    // Filled before the forced result is looked at, so it includes refused calls, whereas allocs
    // lists only the successful ones.
    std::vector<VkDeviceSize> alloc_sizes;
    std::vector<mock_mem> allocs;      // copies of every allocation made
    int frees = 0;
    VkResult alloc_result = VK_SUCCESS;
    VkResult map_result = VK_SUCCESS;
    uint32_t buf_type_bits = ~0u;
    // mock_buffer_reqs rounds buffer sizes up to a multiple of this, so a buffer of 64 MiB + 1
    // bytes needs 64 MiB + 256 bytes of memory.
    VkDeviceSize buf_alignment = 256;
    // Keyed by handle type. A type with no entry is reported with no features, so a test must opt
    // in to each kind of export or import it wants the driver to support.
    std::map<uint32_t, VkExternalMemoryFeatureFlags> ext_features;
    // These are shallow copies: their pNext pointers may outlive what they point to, so compare
    // only the plain fields such as handleType, usage and flags.
    std::vector<VkPhysicalDeviceExternalBufferInfo> ext_queries;
    uint32_t host_ptr_bits = ~0u;
    int invalidates = 0;

    // Deletes only destroyed buffers. The live sets are expected to be empty by now, because the
    // fixture's TearDown() runs before its members are destroyed and checks both.
    ~mock_device()
    {
        for (mock_buf *b : dead_bufs)
            delete b;
    }
};

// Both overloads lead to the same object, since start() stores the mock's address in the device
// and the physical device handle alike.
mock_device *mock_of(VkDevice dev)
{
    return reinterpret_cast<mock_device *>(dev);
}

mock_device *mock_of(VkPhysicalDevice physd)
{
    return reinterpret_cast<mock_device *>(physd);
}

mock_mem *mem_of(VkDeviceMemory mem)
{
    return reinterpret_cast<mock_mem *>(mem);
}

mock_buf *buf_of(VkBuffer buf)
{
    return reinterpret_cast<mock_buf *>(buf);
}

VKAPI_ATTR VkResult VKAPI_CALL mock_allocate_memory(VkDevice dev, const VkMemoryAllocateInfo *info,
                                                    const VkAllocationCallbacks *,
                                                    VkDeviceMemory *out)
{
    mock_device *m = mock_of(dev);
    std::lock_guard<std::mutex> guard(m->lock);
    // Recorded ahead of the early return, so that tests can see how large a request was even when
    // it is made to fail.
    m->alloc_sizes.push_back(info->allocationSize);
    if (m->alloc_result != VK_SUCCESS)
        return m->alloc_result;
    EXPECT_GT(info->allocationSize, 0u);
    EXPECT_LT(info->memoryTypeIndex, m->props.memoryTypeCount);
    auto *mem = new mock_mem{};
    mem->size = info->allocationSize;
    mem->type = info->memoryTypeIndex;
    // Vulkan input structures all begin with sType and pNext, so the chain can be walked through
    // the base type and each link cast once its sType is known. An unknown link fails the test but
    // does not stop the walk.
    for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext) {
        switch (s->sType) {
        case VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO:
            mem->ded_image = reinterpret_cast<const VkMemoryDedicatedAllocateInfo *>(s)->image;
            break;
        case VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO:
            mem->export_types = reinterpret_cast<const VkExportMemoryAllocateInfo *>(s)->handleTypes;
            break;
        case VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT: {
            auto *imp = reinterpret_cast<const VkImportMemoryHostPointerInfoEXT *>(s);
            EXPECT_EQ(imp->handleType, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT);
            // The chosen type has to be among those mock_host_ptr_props offered for the pointer.
            // Tests narrow host_ptr_bits to show that the allocator combines this mask with its
            // own choice.
            EXPECT_TRUE(m->host_ptr_bits & (1u << info->memoryTypeIndex));
            mem->host_ptr = imp->pHostPointer;
            break;
        }
        default:
            ADD_FAILURE() << "unexpected structure " << s->sType << " in vkAllocateMemory";
        }
    }
    m->mems.insert(mem);
    // The copy outlives the record, which is deleted on free, so tests can inspect an allocation
    // after it is gone. It is taken before any mapping, so its map field stays null.
    m->allocs.push_back(*mem);
    *out = reinterpret_cast<VkDeviceMemory>(mem);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL mock_free_memory(VkDevice dev, VkDeviceMemory memory,
                                            const VkAllocationCallbacks *)
{
    // Vulkan lets the null handle be freed as a no-op, so it is neither counted nor reported.
    if (!memory)
        return;
    mock_device *m = mock_of(dev);
    std::lock_guard<std::mutex> guard(m->lock);
    mock_mem *mem = mem_of(memory);
    // Erasing by pointer value comes before the record is read, so an unknown or already freed
    // handle is reported without being dereferenced.
    if (!m->mems.erase(mem)) {
        ADD_FAILURE() << "vkFreeMemory of unknown memory";
        return;
    }
    // Freeing mapped memory implicitly unmaps it in Vulkan, so the mock drops the mapping here. An
    // imported block is skipped because its mapping is the test's own allocation.
    if (mem->map && !mem->host_ptr)
        munmap(mem->map, mem->size);
    m->frees++;
    delete mem;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_map_memory(VkDevice dev, VkDeviceMemory memory,
                                               VkDeviceSize offset, VkDeviceSize size,
                                               VkMemoryMapFlags flags, void **out)
{
    mock_device *m = mock_of(dev);
    std::lock_guard<std::mutex> guard(m->lock);
    mock_mem *mem = mem_of(memory);
    EXPECT_TRUE(m->mems.count(mem));
    // Vulkan forbids mapping an object that is already mapped, so slices of one slab have to share
    // a single mapping. The following checks also require host-visible memory and a mapping that
    // covers all of it.
    EXPECT_FALSE(mem->map) << "memory mapped twice";
    EXPECT_TRUE(m->props.memoryTypes[mem->type].propertyFlags & HV);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, VK_WHOLE_SIZE);
    // The forced failure returns with map still null, so the free that must follow has nothing to
    // unmap.
    if (m->map_result != VK_SUCCESS)
        return m->map_result;
    if (mem->host_ptr) {
        mem->map = mem->host_ptr;
    } else {
        // Pages are only committed when touched, so large slabs cost nothing.
        mem->map = mmap(nullptr, mem->size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mem->map == MAP_FAILED) {
            // MAP_FAILED is not null. Left in place, it would look like a live mapping and be
            // passed to munmap on free.
            mem->map = nullptr;
            return VK_ERROR_MEMORY_MAP_FAILED;
        }
    }
    *out = mem->map;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_invalidate(VkDevice dev, uint32_t count,
                                               const VkMappedMemoryRange *ranges)
{
    mock_device *m = mock_of(dev);
    std::lock_guard<std::mutex> guard(m->lock);
    for (uint32_t i = 0; i < count; i++) {
        mock_mem *mem = mem_of(ranges[i].memory);
        EXPECT_TRUE(m->mems.count(mem));
        EXPECT_TRUE(mem->map) << "invalidating unmapped memory";
    }
    // Counts ranges rather than calls, so one call with two ranges adds two.
    m->invalidates += (int) count;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_create_buffer(VkDevice dev, const VkBufferCreateInfo *info,
                                                  const VkAllocationCallbacks *, VkBuffer *out)
{
    mock_device *m = mock_of(dev);
    std::lock_guard<std::mutex> guard(m->lock);
    EXPECT_GT(info->size, 0u);
    EXPECT_NE(info->usage, 0u);
    auto *buf = new mock_buf{};
    buf->size = info->size;
    buf->usage = info->usage;
    buf->sharing = info->sharingMode;
    if (info->sharingMode == VK_SHARING_MODE_CONCURRENT) {
        // Concurrent sharing needs at least two distinct families in Vulkan, so a context with a
        // single family is expected to use exclusive sharing instead.
        EXPECT_GE(info->queueFamilyIndexCount, 2u);
        buf->qfs.assign(info->pQueueFamilyIndices,
                        info->pQueueFamilyIndices + info->queueFamilyIndexCount);
    }
    for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO)
            buf->ext_types =
                reinterpret_cast<const VkExternalMemoryBufferCreateInfo *>(s)->handleTypes;
        else
            ADD_FAILURE() << "unexpected structure " << s->sType << " in vkCreateBuffer";
    }
    m->bufs.insert(buf);
    *out = reinterpret_cast<VkBuffer>(buf);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL mock_destroy_buffer(VkDevice dev, VkBuffer buffer,
                                               const VkAllocationCallbacks *)
{
    if (!buffer)
        return;
    mock_device *m = mock_of(dev);
    std::lock_guard<std::mutex> guard(m->lock);
    mock_buf *buf = buf_of(buffer);
    // As with memory, the handle is looked up by value first, so an unknown buffer is reported
    // without reading it.
    if (!m->bufs.erase(buf)) {
        ADD_FAILURE() << "vkDestroyBuffer of unknown buffer";
        return;
    }
    m->dead_bufs.push_back(buf);
}

VKAPI_ATTR void VKAPI_CALL mock_buffer_reqs(VkDevice dev, VkBuffer buffer,
                                            VkMemoryRequirements *reqs)
{
    mock_device *m = mock_of(dev);
    std::lock_guard<std::mutex> guard(m->lock);
    mock_buf *buf = buf_of(buffer);
    EXPECT_TRUE(m->bufs.count(buf));
    reqs->alignment = m->buf_alignment;
    // Rounds up to the next multiple of the alignment: with 256, a buffer of 4000 bytes needs 15.6
    // units, hence 16 x 256 = 4096 bytes.
    reqs->size = (buf->size + m->buf_alignment - 1) / m->buf_alignment * m->buf_alignment;
    reqs->memoryTypeBits = m->buf_type_bits;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_bind_buffer(VkDevice dev, VkBuffer buffer,
                                                VkDeviceMemory memory, VkDeviceSize offset)
{
    mock_device *m = mock_of(dev);
    std::lock_guard<std::mutex> guard(m->lock);
    mock_buf *buf = buf_of(buffer);
    mock_mem *mem = mem_of(memory);
    EXPECT_TRUE(m->bufs.count(buf));
    EXPECT_TRUE(m->mems.count(mem));
    EXPECT_EQ(buf->mem, nullptr) << "buffer bound twice";
    // A buffer covers its memory from the start. Slices of a slab share that one buffer and differ
    // by the offset they carry, not by separate bindings.
    EXPECT_EQ(offset, 0u);
    EXPECT_LE(buf->size, mem->size);
    EXPECT_TRUE(m->buf_type_bits & (1u << mem->type));
    // The export types of buffer and memory have to agree. The host allocation bit is masked out
    // because it marks an import: the buffer carries it, while memory made from a host pointer has
    // no export structure and so records zero.
    EXPECT_EQ(buf->ext_types & ~VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
              mem->export_types);
    buf->mem = mem;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL mock_memory_props(VkPhysicalDevice physd,
                                             VkPhysicalDeviceMemoryProperties *props)
{
    *props = mock_of(physd)->props;
}

VKAPI_ATTR void VKAPI_CALL mock_ext_buffer_props(VkPhysicalDevice physd,
                                                 const VkPhysicalDeviceExternalBufferInfo *info,
                                                 VkExternalBufferProperties *props)
{
    mock_device *m = mock_of(physd);
    std::lock_guard<std::mutex> guard(m->lock);
    // The query is kept whether or not it is answered with features, which lets tests check the
    // order and the usage the allocator asked about.
    m->ext_queries.push_back(*info);
    props->externalMemoryProperties = {};
    auto it = m->ext_features.find(info->handleType);
    if (it != m->ext_features.end())
        props->externalMemoryProperties.externalMemoryFeatures = it->second;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_host_ptr_props(VkDevice dev,
                                                   VkExternalMemoryHandleTypeFlagBits type,
                                                   const void *ptr,
                                                   VkMemoryHostPointerPropertiesEXT *props)
{
    mock_device *m = mock_of(dev);
    EXPECT_EQ(type, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT);
    EXPECT_NE(ptr, nullptr);
    props->memoryTypeBits = m->host_ptr_bits;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_set_name(VkDevice dev, const VkDebugUtilsObjectNameInfoEXT *info)
{
    mock_device *m = mock_of(dev);
    std::lock_guard<std::mutex> guard(m->lock);
    if (info->objectType == VK_OBJECT_TYPE_BUFFER) {
        mock_buf *buf = reinterpret_cast<mock_buf *>(info->objectHandle);
        // Only live buffers are renamed. The text is copied into the record, so a name remains
        // readable after the caller's string is gone, and a null name clears it.
        if (m->bufs.count(buf))
            buf->name = info->pObjectName ? info->pObjectName : "";
    }
    return VK_SUCCESS;
}

// A memory table: heaps and types.
struct mem_table {
    // The position in each vector becomes the heap or type index, and a type refers to its heap by
    // that index. Reordering the entries changes what the expectations of the tests mean.
    std::vector<VkMemoryHeap> heaps;
    std::vector<VkMemoryType> types;
};

// A device whose memory is all host-visible and device-local (software
// drivers, integrated chips): 1 GiB, so slabs are capped at 64 MiB.
const mem_table unified_1g = {
    { { 1 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } },
    { { DL | HV | HC | HCACHED, 0 } },
};

// A discrete card: 8 GiB of video memory, 16 GiB of system memory and a
// 256 MiB window of video memory the host can see.
const mem_table discrete = {
    {
        { 8 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT },
        { 16 * GiB, 0 },
        { 256 * MiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT },
    },
    {
        { DL, 0 },
        { HV | HC, 1 },
        { HV | HC | HCACHED, 1 },
        { DL | HV | HC, 2 },
    },
};

vk_malloc_params buf_request(VkDeviceSize size, VkBufferUsageFlags usage = XFER,
                             const char *tag = "test")
{
    // The defaults restrict nothing: alignment 1, all memory types allowed, no required or optimal
    // flags. A test then changes just the field it is about. A usage of zero asks for memory
    // without a buffer.
    vk_malloc_params p = {};
    p.reqs.size = size;
    p.reqs.alignment = 1;
    p.reqs.memoryTypeBits = ~0u;
    p.buf_usage = usage;
    p.debug_tag = tag;
    return p;
}

bool is_zero(const vk_memslice &s)
{
    // The comparison is bytewise and so covers padding too. A slice counts as cleared only when
    // the whole structure was zeroed, not when its fields were reset one by one.
    static const vk_memslice zero = {};
    return memcmp(&s, &zero, sizeof(s)) == 0;
}

class MallocMock : public ::testing::Test {
protected:
    vk_test_log tlog;
    mock_device mock;
    vk_ctx *vk = nullptr;
    vk_malloc *ma = nullptr;
    std::vector<vk_cmdpool *> cmdpools;

    // Builds the context over the mocked table and creates the allocator.
    void start(const mem_table &table, std::vector<uint32_t> families = { 0 })
    {
        // Copies the table before the allocator exists, because its memory types and heap sizes
        // shape the slab limits.
        mock.props.memoryHeapCount = (uint32_t) table.heaps.size();
        for (size_t i = 0; i < table.heaps.size(); i++)
            mock.props.memoryHeaps[i] = table.heaps[i];
        mock.props.memoryTypeCount = (uint32_t) table.types.size();
        for (size_t i = 0; i < table.types.size(); i++)
            mock.props.memoryTypes[i] = table.types[i];

        vk = new vk_ctx();
        vk->log = tlog.log;
        // One address stands for both handles. The mock is a member of the fixture, so it remains
        // valid until after TearDown() has destroyed the allocator.
        vk->dev = reinterpret_cast<VkDevice>(&mock);
        vk->physd = reinterpret_cast<VkPhysicalDevice>(&mock);
        // A value of 1 keeps both limits out of the offset arithmetic. OffsetsFollowEveryAlignment
        // raises them after start() to bring them back in.
        vk->props.limits.bufferImageGranularity = 1;
        vk->props.limits.nonCoherentAtomSize = 1;
        vk->AllocateMemory = mock_allocate_memory;
        vk->FreeMemory = mock_free_memory;
        vk->MapMemory = mock_map_memory;
        vk->InvalidateMappedMemoryRanges = mock_invalidate;
        vk->CreateBuffer = mock_create_buffer;
        vk->DestroyBuffer = mock_destroy_buffer;
        vk->GetBufferMemoryRequirements = mock_buffer_reqs;
        vk->BindBufferMemory = mock_bind_buffer;
        vk->GetPhysicalDeviceMemoryProperties = mock_memory_props;
        vk->GetPhysicalDeviceExternalBufferProperties = mock_ext_buffer_props;
        vk->GetMemoryHostPointerPropertiesEXT = mock_host_ptr_props;
        vk->SetDebugUtilsObjectNameEXT = mock_set_name;
        for (uint32_t qf : families) {
            // The pools carry nothing but a family index, and the allocator uses these to decide
            // how slab buffers are shared. The fixture owns them through cmdpools, while the array
            // in the context has no parent and is released by hand in TearDown().
            auto *pool = new vk_cmdpool{};
            pool->qf = qf;
            cmdpools.push_back(pool);
            qv_array_append(nullptr, vk->pools, pool);
        }
        // Creation comes last, when the entry points, limits and command pools are in place. The
        // assertion after it returns from start() only, so a test goes on running after a failure
        // here.
        ma = vk_malloc_create(vk);
        ASSERT_NE(ma, nullptr);
    }

    void TearDown() override
    {
        // This has to come before the context is deleted, because releasing slabs goes through its
        // entry points. DestroyReportsLeaks arrives with ma already null, so destroying must
        // accept that as well.
        vk_malloc_destroy(&ma);
        EXPECT_EQ(ma, nullptr);
        EXPECT_TRUE(mock.mems.empty()) << mock.mems.size() << " allocations left";
        EXPECT_TRUE(mock.bufs.empty()) << mock.bufs.size() << " buffers left";
        if (vk)
            qv_free(vk->pools.elem);
        delete vk;
        for (vk_cmdpool *p : cmdpools)
            delete p;
    }

    vk_memslice take(const vk_malloc_params &p)
    {
        vk_memslice s;
        // Fills the slice with junk first, so a field the allocator forgets to write shows up as
        // 0xa5 bytes instead of passing as zero.
        memset(&s, 0xa5, sizeof(s));
        EXPECT_TRUE(vk_malloc_slice(ma, &s, &p));
        return s;
    }

    void collect(int n)
    {
        for (int i = 0; i < n; i++)
            vk_malloc_garbage_collect(ma);
    }

    int allocs() { return (int) mock.alloc_sizes.size(); }
};

// ---------------------------------------------------------------------------
// Pooled slices

TEST_F(MallocMock, OneByteRequestsFillSlabsOf64Blocks)
{
    start(unified_1g);
    std::vector<vk_memslice> slices;
    // A one-byte request still takes a 4 KiB block, and 64 such blocks make up the 256 KiB slab.
    // The last slice therefore starts at 63 x 4096 = 258048, and one allocation serves the whole
    // loop.
    for (int i = 0; i < 64; i++) {
        slices.push_back(take(buf_request(1)));
        const vk_memslice &s = slices.back();
        EXPECT_EQ(s.offset, (VkDeviceSize) i * 4096);
        EXPECT_EQ(s.vkmem, slices[0].vkmem);
        EXPECT_EQ(s.buf, slices[0].buf);
        EXPECT_EQ(s.size, 1u);
        EXPECT_EQ(s.shared_mem.offset, s.offset);
        EXPECT_EQ(s.shared_mem.size, 256 * KiB);
        ASSERT_NE(s.data, nullptr);
        EXPECT_TRUE(s.coherent);
        EXPECT_EQ(s.map_offset, s.offset);
        EXPECT_EQ(s.map_size, 1u);
    }
    ASSERT_EQ(mock.alloc_sizes, std::vector<VkDeviceSize>{ 256 * KiB });
    // The totals measure different things: used adds up the slice sizes, 64 x 1 byte, while
    // reserved counts whole blocks, 64 x 4 KiB. Allocated is the memory obtained from the driver.
    vk_malloc_totals t = vk_malloc_get_totals(ma);
    EXPECT_EQ(t.slabs, 1);
    EXPECT_EQ(t.used, 64u);
    EXPECT_EQ(t.reserved, 256 * KiB);
    EXPECT_EQ(t.allocated, 256 * KiB);

    // The slab's buffer spans it, bound at 0, named, with the request's usage.
    mock_buf *buf = buf_of(slices[0].buf);
    EXPECT_EQ(buf->size, 256 * KiB);
    EXPECT_EQ(buf->usage, XFER);
    EXPECT_EQ(buf->sharing, VK_SHARING_MODE_EXCLUSIVE);
    EXPECT_EQ(buf->mem, mem_of(slices[0].vkmem));
    EXPECT_EQ(buf->name, "slab");

    // The data pointers are the mapping of the slab plus the offset.
    EXPECT_EQ(slices[63].data - slices[0].data, 63 * 4096);
    // This is byte 258048 + 4095 = 262143, the last one of the slab, so the write reaches the very
    // end of the mapping.
    slices[63].data[4095] = 1;

    // A full slab (growth 8: 8 x 4 KiB) gives a second slab raised to 256 KiB.
    slices.push_back(take(buf_request(1)));
    EXPECT_NE(slices.back().vkmem, slices[0].vkmem);
    EXPECT_EQ(slices.back().offset, 0u);
    EXPECT_EQ(mock.alloc_sizes, (std::vector<VkDeviceSize>{ 256 * KiB, 256 * KiB }));
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 2);

    // A freed block is the lowest free one and is handed out again.
    vk_malloc_free(ma, &slices[5]);
    EXPECT_TRUE(is_zero(slices[5]));
    // The size differs from that of the freed slice, but 100 bytes also fit one 4 KiB block. The
    // first slab, which has a hole, is used before the second, which is nearly empty.
    vk_memslice again = take(buf_request(100));
    EXPECT_EQ(again.vkmem, slices[0].vkmem);
    EXPECT_EQ(again.offset, 5 * 4096u);
    vk_malloc_free(ma, &again);

    // Slice 5 was zeroed by its earlier free, so this loop also passes a cleared slice, which has
    // to be ignored. The emptied slabs then stay allocated, as only collection gives them back.
    for (vk_memslice &s : slices)
        vk_malloc_free(ma, &s);
    t = vk_malloc_get_totals(ma);
    EXPECT_EQ(t.used, 0u);
    EXPECT_EQ(t.reserved, 0u);
    EXPECT_EQ(t.slabs, 2);
    EXPECT_EQ(mock.frees, 0);
}

// Each compatible full slab met on the way doubles the next slab's size
// (from 4 blocks, up to 64 blocks), capped at 256 MiB.
struct growth_case {
    VkDeviceSize request;
    int num;
    std::vector<VkDeviceSize> slabs;
};

TEST_F(MallocMock, SlabsGrowAsThePoolFills)
{
    // In the first case, five full slabs would call for 4 x 2^5 = 128 blocks, but the sixth slab
    // stops at 64. In the second, doubling to 8 blocks would need 512 MiB, so the 256 MiB cap
    // leaves 4 blocks again. In the third, the extra byte rounds each block up by a whole 4 KiB.
    const growth_case cases[] = {
        { 1 * MiB, 4 + 8 + 16 + 32 + 64 + 64,
          { 4 * MiB, 8 * MiB, 16 * MiB, 32 * MiB, 64 * MiB, 64 * MiB } },
        { 64 * MiB, 4 + 4 + 4, { 256 * MiB, 256 * MiB, 256 * MiB } },
        // Blocks of 3 MiB + 4 KiB.
        { 3 * MiB + 1, 4 + 8, { 4 * (3 * MiB + 4 * KiB), 8 * (3 * MiB + 4 * KiB) } },
    };
    start(discrete);
    for (const growth_case &c : cases) {
        SCOPED_TRACE(c.request);
        mock.alloc_sizes.clear();
        std::vector<vk_memslice> slices;
        vk_malloc_params p = buf_request(c.request, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        // Picks the first device-local type of the table, which the host cannot see. That is why
        // the slices below must have no data pointer and an empty mapped range.
        p.required = DL;
        for (int i = 0; i < c.num; i++)
            slices.push_back(take(p));
        EXPECT_EQ(mock.alloc_sizes, c.slabs);
        for (const vk_memslice &s : slices) {
            EXPECT_EQ(s.data, nullptr);
            EXPECT_EQ(s.map_size, 0u);
            EXPECT_EQ(mock.props.memoryTypes[mem_of(s.vkmem)->type].propertyFlags & DL, DL);
        }
        // No two slices overlap.
        std::vector<std::pair<VkDeviceMemory, VkDeviceSize>> starts;
        for (const vk_memslice &s : slices)
            starts.emplace_back(s.vkmem, s.offset);
        // Within one slab, two slices at the same offset would be the same block handed out twice.
        // Sorting puts such a pair side by side, where adjacent_find sees it.
        std::sort(starts.begin(), starts.end());
        EXPECT_EQ(std::adjacent_find(starts.begin(), starts.end()), starts.end());
        for (vk_memslice &s : slices)
            vk_malloc_free(ma, &s);
        // Size is not part of the pool key, so the cases share one pool. Nine passes empty it, and
        // the next case starts again from 4 blocks instead of continuing the growth of the last
        // one.
        collect(9);
        EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 0);
    }
}

// A slab serves requests whose block lies between its own block size and a
// quarter of it, in the same pool.
struct reuse_case {
    VkDeviceSize first, second;
    bool same_slab;
};

TEST_F(MallocMock, SlabsServeCompatibleBlockSizes)
{
    // The one-byte rows test the limit in blocks, not bytes: the request becomes a 4 KiB block, so
    // a slab of 16 KiB blocks is exactly four times larger and accepted, while 20 KiB is past it.
    const reuse_case cases[] = {
        { 1 * MiB, 300 * KiB, true },   // 1 MiB <= 4 x 300 KiB
        { 1 * MiB, 200 * KiB, false },  // 1 MiB > 4 x 200 KiB
        { 1 * MiB, 1 * MiB + 1, false }, // blocks too small
        { 4 * KiB, 1, true },
        { 16 * KiB, 1, true },
        { 20 * KiB, 1, false },
    };
    start(unified_1g);
    for (const reuse_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        vk_memslice a = take(buf_request(c.first));
        vk_memslice b = take(buf_request(c.second));
        EXPECT_EQ(a.vkmem == b.vkmem, c.same_slab);
        if (a.vkmem == b.vkmem) {
            // The first slice sits in the slab's first block, so a second one from the same slab
            // must begin after it ends.
            EXPECT_GE(b.offset, a.offset + c.first);
        }
        vk_malloc_free(ma, &a);
        vk_malloc_free(ma, &b);
        // Removes the slabs of this case, since a leftover one could serve the next case and
        // change its answer.
        collect(9);
    }
}

// The slice offset honours the request's alignment, the buffer-image
// granularity and the non-coherent atom size (their least common multiple).
TEST_F(MallocMock, OffsetsFollowEveryAlignment)
{
    start(unified_1g);
    // Set after start(), so the values have to take effect when a slice is taken. Together with an
    // alignment of 256 they give a least common multiple of 1024.
    vk->props.limits.bufferImageGranularity = 1024;
    vk->props.limits.nonCoherentAtomSize = 64;

    vk_malloc_params p = buf_request(5000);
    p.reqs.alignment = 256;
    vk_memslice a = take(p), b = take(p);
    EXPECT_EQ(a.size, 5120u); // 5000 rounded up to 1024
    // The slice is 5120 bytes, but blocks are multiples of 4 KiB, so it takes 8192 and the
    // neighbour starts that far on.
    EXPECT_EQ(b.offset - a.offset, 8192u);

    p = buf_request(1);
    p.reqs.alignment = 64 * KiB;
    vk_memslice c = take(p), d = take(p);
    // The size is rounded up to the alignment as well, so one byte becomes 64 KiB. Blocks of the
    // earlier slab are only 8 KiB, which forces a new slab.
    EXPECT_EQ(c.size, 64 * KiB);
    EXPECT_EQ(c.offset % (64 * KiB), 0u);
    EXPECT_EQ(d.offset - c.offset, 64 * KiB);
    EXPECT_EQ(mock.alloc_sizes.back(), 256 * KiB); // 4 blocks of 64 KiB

    for (vk_memslice *s : { &a, &b, &c, &d })
        vk_malloc_free(ma, s);
}

// Requests that differ in any key field get pools of their own.
TEST_F(MallocMock, PoolsAreKeyedByRequestKind)
{
    start(discrete);
    vk_malloc_params base = buf_request(1);
    std::vector<vk_malloc_params> kinds(6, base);
    // The mask itself is part of the key. Type 0 would be chosen with or without this restriction,
    // and the request still gets its own pool.
    kinds[1].reqs.memoryTypeBits = 0x7;
    kinds[2].required = HV;
    kinds[3].optimal = HCACHED;
    kinds[4].buf_usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    kinds[5].buf_usage = 0;

    std::vector<vk_memslice> slices;
    for (const vk_malloc_params &p : kinds)
        slices.push_back(take(p));
    std::set<VkDeviceMemory> mems;
    for (const vk_memslice &s : slices)
        mems.insert(s.vkmem);
    EXPECT_EQ(mems.size(), kinds.size());
    EXPECT_EQ(slices[5].buf, VkBuffer(VK_NULL_HANDLE));

    // The same kind with other size, alignment and tag shares the pool.
    vk_malloc_params same = base;
    // 3000 bytes still fit a 4 KiB block, so block size does not stand in the way and only the key
    // can decide. The slab count below confirms that no seventh slab was made.
    same.reqs.size = 3000;
    same.reqs.alignment = 16;
    same.debug_tag = "other";
    slices.push_back(take(same));
    EXPECT_EQ(slices.back().vkmem, slices[0].vkmem);
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, (int) kinds.size());

    for (vk_memslice &s : slices)
        vk_malloc_free(ma, &s);
}

// Slab buffers are shared by every queue family of the command pools.
TEST_F(MallocMock, SlabBuffersSpanTheQueueFamilies)
{
    start(unified_1g, { 0, 2, 5 });
    vk_memslice s = take(buf_request(64));
    mock_buf *buf = buf_of(s.buf);
    // More than one family switches the buffer to concurrent sharing, so queues of all three may
    // use it without ownership transfers. With the default single family the slab buffer is
    // exclusive.
    EXPECT_EQ(buf->sharing, VK_SHARING_MODE_CONCURRENT);
    EXPECT_EQ(buf->qfs, (std::vector<uint32_t>{ 0, 2, 5 }));
    vk_malloc_free(ma, &s);
}

// ---------------------------------------------------------------------------
// Dedicated allocations

TEST_F(MallocMock, MaxSlabSizeIsPooledOneMoreIsDedicated)
{
    start(unified_1g); // max slab size: 64 MiB (1 GiB / 16 is less)
    vk_memslice pooled = take(buf_request(64 * MiB));
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 1);
    // The slab holds four blocks of 64 MiB, so the limit applies to the request and not to the
    // size of the slab that serves it.
    EXPECT_EQ(mock.alloc_sizes.back(), 256 * MiB);

    vk_memslice ded = take(buf_request(64 * MiB + 1));
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 1);
    // One byte over the limit gives a buffer of 64 MiB + 1, whose requirement rounds up to the
    // next 256. The memory follows that requirement, while the slice keeps the size that was
    // requested.
    EXPECT_EQ(mock.alloc_sizes.back(), 64 * MiB + 256); // the buffer's requirement
    EXPECT_EQ(ded.offset, 0u);
    EXPECT_EQ(ded.size, 64 * MiB + 1);
    EXPECT_NE(ded.buf, VkBuffer(VK_NULL_HANDLE));
    EXPECT_EQ(buf_of(ded.buf)->size, 64 * MiB + 1);
    EXPECT_NE(ded.data, nullptr);
    EXPECT_EQ(ded.map_size, 64 * MiB + 1);

    const int frees = mock.frees;
    vk_malloc_free(ma, &ded);
    // Dedicated memory goes back to the driver at once. The pooled slice freed next leaves the
    // count as it is, because its slab waits for collection.
    EXPECT_EQ(mock.frees, frees + 1);
    EXPECT_TRUE(is_zero(ded));
    vk_malloc_free(ma, &pooled);
    EXPECT_EQ(mock.frees, frees + 1);
}

TEST_F(MallocMock, DedicatedImageGetsItsOwnMemory)
{
    start(discrete);
    // An arbitrary handle value is enough, because the mock stores it and does not look behind it.
    const VkImage image = reinterpret_cast<VkImage>(uintptr_t(0x1234));
    vk_malloc_params p = {};
    // 256 bytes would easily fit a pooled block, so it is the image handle, not the size, that
    // forces separate memory. No buffer usage is given either, hence no buffer is expected.
    p.reqs = { 256, 256, 0x1 };
    p.required = DL;
    p.ded_image = image;
    p.debug_tag = "image";

    vk_memslice s = take(p);
    ASSERT_EQ(mock.allocs.size(), 1u);
    EXPECT_EQ(mock.allocs[0].ded_image, image);
    EXPECT_EQ(mock.allocs[0].size, 256u);
    EXPECT_EQ(mock.allocs[0].type, 0u);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.size, 256u);
    EXPECT_EQ(s.buf, VkBuffer(VK_NULL_HANDLE));
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 0);
    EXPECT_TRUE(mock.bufs.empty());

    // A second tiny image never shares it.
    vk_memslice s2 = take(p);
    EXPECT_NE(s2.vkmem, s.vkmem);
    vk_malloc_free(ma, &s);
    vk_malloc_free(ma, &s2);
    EXPECT_EQ(mock.frees, 2);
}

// A device-local heap above 4 GiB allows requests above 256 MiB in pools;
// their block could not fit the largest slab, so they get memory of their
// own, while a block of exactly 256 MiB still gets a one-block slab.
TEST_F(MallocMock, BlocksAboveLargestSlabAreDedicated)
{
    start(discrete); // max slab size 512 MiB
    vk_malloc_params p = buf_request(300 * MiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    p.required = DL;
    vk_memslice big = take(p);
    ASSERT_NE(big.vkmem, VkDeviceMemory(VK_NULL_HANDLE));
    EXPECT_EQ(big.offset, 0u);
    EXPECT_EQ(big.size, 300 * MiB);
    // 300 MiB is already a multiple of the buffer alignment, so the allocation is exactly the
    // request, with no rounding and no unused blocks.
    EXPECT_EQ(mock.alloc_sizes.back(), 300 * MiB);
    EXPECT_EQ(buf_of(big.buf)->size, 300 * MiB);
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 0);

    p.reqs.size = 256 * MiB;
    vk_memslice edge = take(p);
    // Four blocks of 256 MiB would take 1 GiB, so the slab cap reduces the count to one. It still
    // counts as a slab, unlike the dedicated allocation before it.
    EXPECT_EQ(mock.alloc_sizes.back(), 256 * MiB);
    vk_malloc_totals t = vk_malloc_get_totals(ma);
    EXPECT_EQ(t.slabs, 1);
    EXPECT_EQ(t.reserved, 256 * MiB);

    vk_malloc_free(ma, &big);
    vk_malloc_free(ma, &edge);
    // Only the 300 MiB allocation was returned. The one-block slab is idle but still held, and
    // goes when the allocator is destroyed.
    EXPECT_EQ(mock.frees, 1);
}

// ---------------------------------------------------------------------------
// Garbage collection

TEST_F(MallocMock, IdleSlabsAreCollectedOnTheNinthPass)
{
    start(unified_1g);
    vk_memslice s = take(buf_request(10));
    collect(3); // a slab in use survives any number of passes
    vk_malloc_free(ma, &s);

    // Eight passes over an idle slab must leave it alone and the ninth must free it. Checking both
    // sides pins the threshold exactly, and other tests rely on it when they call collect(9).
    collect(8);
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 1);
    EXPECT_EQ(mock.frees, 0);
    collect(1);
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 0);
    EXPECT_EQ(mock.frees, 1);
    EXPECT_TRUE(tlog.contains("Garbage collected slab of size  256K from pool 0", QV_LOG_DEBUG));
}

TEST_F(MallocMock, ActivityRestartsTheCollectionCount)
{
    start(unified_1g);
    vk_memslice s = take(buf_request(10));
    vk_malloc_free(ma, &s);
    collect(5);
    s = take(buf_request(10)); // touches the slab: the count starts again
    vk_malloc_free(ma, &s);
    // Thirteen passes have now run since the first free, but only eight since the slab was last
    // used. It survives only if the intervening take and free reset its count.
    collect(8);
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 1);
    collect(1);
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 0);

    // Collection removes only the idle slabs; the walk goes on past them.
    std::vector<vk_memslice> slices;
    // The 129 requests fill two slabs of 64 blocks and put one slice into a third: slices 0 to 63,
    // 64 to 127, and 128.
    for (int i = 0; i < 65 + 64; i++)
        slices.push_back(take(buf_request(1)));
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 3);
    for (int i = 0; i < 64; i++)
        vk_malloc_free(ma, &slices[i]); // empties the first slab
    // Leaves slice 64 as the only one in the second slab, so a slab in use lies between two idle
    // ones. A walk that stopped at it, or skipped an entry after a removal, would leave more than
    // one slab.
    for (int i = 65; i < 65 + 64; i++)
        vk_malloc_free(ma, &slices[i]); // and the third
    collect(9);
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 1);
    EXPECT_EQ(vk_malloc_get_totals(ma).used, 1u);
    vk_malloc_free(ma, &slices[64]);
}

// ---------------------------------------------------------------------------
// Imports

class MallocImport : public MallocMock {
protected:
    void *host = nullptr;
    // The 65536 in the expected error lines is this size, so changing it means changing those
    // texts too.
    static constexpr size_t host_size = 64 * KiB;

    void SetUp() override
    {
        host = aligned_alloc(4096, host_size);
        memset(host, 0, host_size);
    }
    void TearDown() override
    {
        // The base class goes first because the allocator may still use the imported pages until
        // it is destroyed. Freeing them earlier would leave it with dangling memory.
        MallocMock::TearDown();
        free(host);
    }

    vk_malloc_params import_request(VkDeviceSize size, size_t offset)
    {
        // The request's size is what the caller needs, while shared_mem describes the whole host
        // block and where in it the slice starts. The two are checked against each other on
        // import.
        vk_malloc_params p = buf_request(size);
        p.import_handle = QV_HANDLE_HOST_PTR;
        p.shared_mem.handle.ptr = host;
        p.shared_mem.size = host_size;
        p.shared_mem.offset = offset;
        return p;
    }

    // Asserts a failed import: the line, a zeroed slice and nothing left.
    void expect_refused(const vk_malloc_params &p, const char *line)
    {
        vk_memslice s;
        // Starts from junk, so that a zeroed slice proves the failed call cleared it. The later
        // checks on live memory and buffers mean this can be used only while the test holds no
        // slices.
        memset(&s, 0xa5, sizeof(s));
        EXPECT_FALSE(vk_malloc_slice(ma, &s, &p));
        EXPECT_TRUE(is_zero(s));
        EXPECT_TRUE(tlog.contains(line, QV_LOG_ERROR)) << line;
        EXPECT_TRUE(mock.mems.empty());
        EXPECT_TRUE(mock.bufs.empty());
        // Clearing the log keeps a line from one case from satisfying the next.
        tlog.clear();
    }
};

TEST_F(MallocImport, HostPointerBecomesTheSlice)
{
    const mem_table table = {
        { { 1 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT }, { 4 * GiB, 0 } },
        { { DL, 0 }, { HV | HC, 1 }, { HV | HCACHED, 1 } },
    };
    start(table);
    // Leaves type 2 as the only choice although type 1 is also host-visible, so the import has to
    // follow the driver's answer for this pointer.
    mock.host_ptr_bits = 0x4; // only the non-coherent cached type
    vk_malloc_params p = import_request(8 * KiB, 4096);
    p.reqs.alignment = 4096;
    vk_memslice s = take(p);

    ASSERT_EQ(mock.allocs.size(), 1u);
    EXPECT_EQ(mock.allocs[0].host_ptr, host);
    EXPECT_EQ(mock.allocs[0].size, host_size);
    EXPECT_EQ(mock.allocs[0].type, 2u);
    EXPECT_EQ(s.offset, 4096u);
    // The slice runs to the end of the imported block, 65536 - 4096 = 61440 bytes, and is not cut
    // to the 8 KiB requested.
    EXPECT_EQ(s.size, host_size - 4096);
    EXPECT_EQ(s.data, static_cast<uint8_t *>(host) + 4096);
    // Type 2 lacks the coherent flag, so cached data must be invalidated before the host reads it.
    // The range to invalidate is the whole mapping, and the import has already done this once.
    EXPECT_FALSE(s.coherent);
    EXPECT_EQ(s.map_offset, 0u);
    EXPECT_EQ(s.map_size, VK_WHOLE_SIZE);
    EXPECT_EQ(mock.invalidates, 1);
    EXPECT_EQ(s.shared_mem.handle.ptr, host);
    EXPECT_EQ(s.shared_mem.size, host_size);
    EXPECT_EQ(s.shared_mem.offset, 4096u);

    mock_buf *buf = buf_of(s.buf);
    // The buffer covers the complete host block, and the slice's offset of 4096 selects the part
    // within it.
    EXPECT_EQ(buf->size, host_size);
    EXPECT_EQ(buf->ext_types, (VkExternalMemoryHandleTypeFlags)
                                  VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT);
    EXPECT_EQ(buf->mem, mem_of(s.vkmem));
    EXPECT_EQ(buf->name, "imported");
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 0);

    vk_malloc_free(ma, &s);
    EXPECT_EQ(mock.frees, 1);
    EXPECT_TRUE(tlog.contains("Unimporting slab of size", QV_LOG_TRACE));
}

TEST_F(MallocImport, UnalignedOffsetIsRefused)
{
    start(unified_1g);
    // The least common multiple of 64 and 256 is 256, which is the value the error names. It is
    // known only after a buffer has been created, so the refusal also has to destroy that buffer.
    vk_malloc_params p = import_request(1 * KiB, 100);
    p.reqs.alignment = 64;
    // The buffer's own alignment (256) joins the request's.
    expect_refused(p, "Imported object offset 100 conflicts with alignment 256!");
    EXPECT_TRUE(mock.allocs.empty());
}

struct refused_import {
    // An int rather than the enum, so that the table can also hold numbers that match no known
    // handle type.
    int handle;
    const char *line;
};

TEST_F(MallocImport, OnlyHostPointersAreImported)
{
    const refused_import cases[] = {
        { QV_HANDLE_FD, "vk_malloc_import: unsupported handle type 1" },
        { QV_HANDLE_WIN32, "vk_malloc_import: unsupported handle type 2" },
        { QV_HANDLE_WIN32_KMT, "vk_malloc_import: unsupported handle type 4" },
        { 32, "vk_malloc_import: unsupported handle type 32" },
        { 64, "vk_malloc_import: unsupported handle type 64" },
        { 1000, "vk_malloc_import: unsupported handle type 1000" },
        { QV_HANDLE_DMA_BUF, "QV_HANDLE_DMA_BUF requires building with UNIX support!" },
    };
    start(unified_1g);
    for (const refused_import &c : cases) {
        vk_malloc_params p = import_request(4096, 0);
        p.import_handle = (qv_handle_type) c.handle;
        expect_refused(p, c.line);
    }
    EXPECT_TRUE(mock.allocs.empty());
}

TEST_F(MallocImport, BadHostDescriptionsAreRefused)
{
    start(unified_1g);
    vk_malloc_params p = import_request(128 * KiB, 0);
    expect_refused(p, "Imported object requires 131072 bytes, larger than the provided size 65536!");

    p = import_request(4096, 0);
    p.shared_mem.size = 4000; // the buffer needs 4096 (its alignment is 256)
    // 3000 bytes fit the 4000 provided, so the request itself is not the reason. The buffer spans
    // all 4000 bytes and its requirement rounds up to 4096, which is too much.
    p.reqs.size = 3000;
    expect_refused(p, "Imported object requires 4096 bytes, larger than the provided size 4000!");

    // The offset counts towards the need: 61440 + 8192 = 69632 bytes, more than the 65536
    // available even though the size alone would fit.
    p = import_request(8 * KiB, 60 * KiB); // ends past the memory
    expect_refused(p, "Imported object requires 69632 bytes, larger than the provided size 65536!");

    p = import_request(4096, 128 * KiB); // starts past it
    expect_refused(p, "larger than the provided size 65536!");

    p = import_request(4096, 0);
    p.shared_mem.handle.ptr = nullptr;
    expect_refused(p, "Imported host pointer is NULL!");

    mock.host_ptr_bits = 0;
    p = import_request(4096, 0);
    expect_refused(p, "No compatible memory types offered for imported memory!");

    // With no way to ask which memory types suit a host pointer, the import is refused as an
    // unsupported handle type, not attempted with a guess.
    vk->GetMemoryHostPointerPropertiesEXT = nullptr; // extension missing
    expect_refused(import_request(4096, 0), "vk_malloc_import: unsupported handle type 16");
    EXPECT_TRUE(mock.allocs.empty());
}

// ---------------------------------------------------------------------------
// Memory types, heaps and handle kinds

struct type_case {
    // One mask is passed as an argument and the other sits in the request. A type has to be in
    // both, and the error line prints their intersection.
    uint32_t type_bits, req_bits;
    VkMemoryPropertyFlags required, optimal;
    VkDeviceSize size;
    int expect; // -1: none
};

TEST_F(MallocMock, MemoryTypeChoice)
{
    // Types are filtered by mask, required flags and heap size, then scored by how many optimal
    // flags they have. For example, HV | HC gives types 1, 2 and 3 two matches each, and the
    // lowest index wins. Masks 0x6 and 0x3 share only bit 1, which leaves type 1. A size equal to
    // the heap is accepted, and one byte more is not.
    const type_case cases[] = {
        { ~0u, ~0u, HV, HCACHED, 1, 2 },
        { ~0u, ~0u, 0, DL, 1, 0 },           // the first of equal scores
        { ~0u, ~0u, DL | HV, 0, 1, 3 },
        { ~0u, 0xe, 0, DL, 1, 3 },           // the request's bits exclude type 0
        { 0x6, 0x3, 0, 0, 1, 1 },            // both masks apply
        { ~0u, ~0u, 0, HV | HC | HCACHED, 1, 2 },
        { ~0u, ~0u, 0, HV | HC, 1, 1 },      // type 3 scores the same, later
        { ~0u, ~0u, DL | HV, 0, 512 * MiB, -1 }, // larger than the 256 MiB heap
        { ~0u, ~0u, HV, 0, 16 * GiB, 1 },
        { ~0u, ~0u, HV, 0, 16 * GiB + 1, -1 },
        { ~0u, ~0u, VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, 0, 1, -1 },
        { 0, ~0u, 0, 0, 1, -1 },
    };
    start(discrete);
    for (const type_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "required 0x" << std::hex << c.required
                                        << " optimal 0x" << c.optimal << " bits 0x"
                                        << c.type_bits << "/0x" << c.req_bits);
        vk_malloc_params p = {};
        p.reqs = { c.size, 1, c.req_bits };
        p.required = c.required;
        p.optimal = c.optimal;
        // An index outside the table, so a call that reports success without writing its result
        // fails the comparison.
        uint32_t index = 99;
        tlog.clear();
        const bool ok = vk_find_mem_type(ma, c.type_bits, &p, &index);
        EXPECT_EQ(ok, c.expect >= 0);
        if (ok) {
            EXPECT_EQ((int) index, c.expect);
        } else {
            char line[128];
            snprintf(line, sizeof(line),
                     "Found no memory type matching property flags 0x%x and type bits 0x%x!",
                     c.required, c.type_bits & c.req_bits);
            EXPECT_TRUE(tlog.contains(line, QV_LOG_ERROR)) << line;
        }
    }
}

TEST_F(MallocMock, LargestHeapByFlags)
{
    start(discrete);
    // The answer is the largest heap reachable through a type that has all the given flags. Asking
    // for DL | HV matches only type 3, so it is the 256 MiB window that counts and not the larger
    // heap behind each flag alone. No matching type gives zero.
    EXPECT_EQ(vk_max_heap_size(ma, 0), 16 * GiB);
    EXPECT_EQ(vk_max_heap_size(ma, DL), 8 * GiB);
    EXPECT_EQ(vk_max_heap_size(ma, HV), 16 * GiB);
    EXPECT_EQ(vk_max_heap_size(ma, DL | HV), 256 * MiB);
    EXPECT_EQ(vk_max_heap_size(ma, VK_MEMORY_PROPERTY_PROTECTED_BIT), 0u);
}

TEST_F(MallocMock, BufferHandleCapabilities)
{
    start(unified_1g);
    mock.ext_features[VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT] =
        VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT;
    mock.ext_features[VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT] =
        VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT | VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT;

    // The flag selects which feature is looked for. Host pointers are set up as importable only,
    // so they appear in the first answer and are missing from the second.
    EXPECT_EQ(vk_buf_handle_caps(ma, true), (qv_handle_caps) (QV_HANDLE_HOST_PTR | QV_HANDLE_WIN32_KMT));
    EXPECT_EQ(vk_buf_handle_caps(ma, false), (qv_handle_caps) QV_HANDLE_WIN32_KMT);

    // Three handle types are asked about per call and there were two calls, so i % 3 gives the
    // expected type for each query.
    ASSERT_EQ(mock.ext_queries.size(), 6u);
    const VkExternalMemoryHandleTypeFlagBits order[] = {
        VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
        VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT,
        VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT,
    };
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(mock.ext_queries[i].handleType, order[i % 3]);
        EXPECT_EQ(mock.ext_queries[i].usage, (VkBufferUsageFlags) VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        EXPECT_EQ(mock.ext_queries[i].flags, 0u);
    }
}

TEST_F(MallocMock, ExportedSlabs)
{
    start(unified_1g);
    vk_malloc_params p = buf_request(100);
    p.export_handle = QV_HANDLE_FD;

    // Refused while the driver cannot export such a buffer.
    vk_memslice s;
    EXPECT_FALSE(vk_malloc_slice(ma, &s, &p));
    EXPECT_TRUE(is_zero(s));
    EXPECT_TRUE(tlog.contains(
        "Failed allocating shared memory buffer: possibly the handle type is unsupported?",
        QV_LOG_ERROR));
    EXPECT_TRUE(tlog.contains("  for malloc: test", QV_LOG_ERROR));
    EXPECT_TRUE(mock.allocs.empty());

    // The same request is repeated after the driver's answer changes, so the earlier refusal must
    // not have been remembered by the pool.
    mock.ext_features[VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT] =
        VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT;
    s = take(p);
    ASSERT_EQ(mock.allocs.size(), 1u);
    EXPECT_EQ(mock.allocs[0].export_types,
              (VkExternalMemoryHandleTypeFlags) VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT);
    EXPECT_EQ(buf_of(s.buf)->ext_types,
              (VkExternalMemoryHandleTypeFlags) VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT);
    // Here the question is about the usage of the actual request. The general capability query
    // asks with a plain transfer destination instead.
    EXPECT_EQ(mock.ext_queries.back().usage, XFER);
    EXPECT_EQ(s.shared_mem.handle.fd, -1); // the buffer code exports the descriptor
    EXPECT_EQ(s.shared_mem.size, 256 * KiB);

    // Exporting and plain requests never share a slab.
    vk_memslice plain = take(buf_request(100));
    // Both requests would fit one block size, so only the export handle keeps them apart. Sharing
    // would place unrelated data in memory that can be handed to someone else.
    EXPECT_NE(plain.vkmem, s.vkmem);
    vk_malloc_free(ma, &s);
    vk_malloc_free(ma, &plain);
}

// ---------------------------------------------------------------------------
// Failures, statistics and leaks

TEST_F(MallocMock, FailedAllocationsLeaveNothing)
{
    start(unified_1g);
    mock.alloc_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    vk_memslice s;
    memset(&s, 0xa5, sizeof(s));
    vk_malloc_params p = buf_request(1, XFER, "oom-test");
    EXPECT_FALSE(vk_malloc_slice(ma, &s, &p));
    EXPECT_TRUE(is_zero(s));
    EXPECT_TRUE(tlog.contains("Allocation of size  256K failed: VK_ERROR_OUT_OF_DEVICE_MEMORY!",
                              QV_LOG_ERROR));
    EXPECT_TRUE(tlog.contains("Memory summary:", QV_LOG_ERROR));
    EXPECT_TRUE(tlog.contains("  Backtrace:", QV_LOG_ERROR));
    EXPECT_TRUE(tlog.contains("  for malloc: oom-test", QV_LOG_ERROR));
    EXPECT_TRUE(tlog.contains(
        "No slab to serve request for     1 bytes (with alignment 0x1) in pool 0!", QV_LOG_ERROR));
    // The buffer is created before the memory, as its requirements determine the allocation. When
    // the allocation fails, it has to be destroyed again.
    EXPECT_TRUE(mock.bufs.empty());

    // Dedicated requests fail alike, without a pool message.
    tlog.clear();
    // 100 MiB is above the 64 MiB limit, so the request skips the pools and the error must not
    // mention one.
    p.reqs.size = 100 * MiB;
    EXPECT_FALSE(vk_malloc_slice(ma, &s, &p));
    EXPECT_TRUE(tlog.contains("Allocation of size  100M failed", QV_LOG_ERROR));
    EXPECT_FALSE(tlog.contains("No slab to serve"));

    // Any other result is the call's failure line.
    tlog.clear();
    mock.alloc_result = VK_ERROR_INVALID_EXTERNAL_HANDLE;
    p.reqs.size = 1;
    EXPECT_FALSE(vk_malloc_slice(ma, &s, &p));
    EXPECT_TRUE(tlog.contains("vkAllocateMemory: VK_ERROR_INVALID_EXTERNAL_HANDLE", QV_LOG_ERROR));
    EXPECT_FALSE(tlog.contains("Allocation of size"));

    // A failed mapping frees the memory it was made for.
    mock.alloc_result = VK_SUCCESS;
    // By the time mapping fails, the memory already exists, so this path has the most to undo:
    // both the memory and the buffer must be gone.
    mock.map_result = VK_ERROR_MEMORY_MAP_FAILED;
    EXPECT_FALSE(vk_malloc_slice(ma, &s, &p));
    EXPECT_TRUE(is_zero(s));
    EXPECT_TRUE(mock.mems.empty());
    EXPECT_TRUE(mock.bufs.empty());

    // No usable type for the buffer.
    mock.map_result = VK_SUCCESS;
    mock.buf_type_bits = 0;
    EXPECT_FALSE(vk_malloc_slice(ma, &s, &p));
    EXPECT_TRUE(mock.bufs.empty());

    // The pool works once the driver does.
    mock.buf_type_bits = ~0u;
    s = take(p);
    vk_malloc_free(ma, &s);
    // Exactly one slab after four failures in this pool shows that none of them left a half-made
    // entry behind.
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 1);
}

TEST_F(MallocMock, ZeroedSliceFreeDoesNothing)
{
    start(unified_1g);
    // An all-zero slice stands for no memory, which lets callers free a slice unconditionally
    // after a failed or repeated free.
    vk_memslice s = {};
    vk_malloc_free(ma, &s);
    EXPECT_TRUE(is_zero(s));
    EXPECT_EQ(mock.frees, 0);
}

// Sizes in the statistics: bytes below 10000, then K, M and G below 10000
// of each.
struct size_case {
    VkDeviceSize size;
    const char *text;
};

TEST_F(MallocMock, StatisticsPrintReadableSizes)
{
    // The values are truncated, not rounded: 10000 bytes are 9.77 KiB and print as 9K, and one
    // byte short of 10000 KiB still prints as 9999K. There is no unit above G, so the last two
    // rows grow in width until the text no longer fits.
    const size_case cases[] = {
        { 9999, " 9999" },
        { 10000, "   9K" },
        { 10000 * KiB - 1, "9999K" },
        { 10000 * KiB, "   9M" },
        { 10000 * MiB - 1, "9999M" },
        { 10000 * MiB, "   9G" },
        { 10000 * GiB, "10000G" },
        { 1000000 * GiB, "(error)" }, // does not fit the 7 characters
    };
    mem_table table;
    for (const size_case &c : cases)
        table.heaps.push_back({ c.size, 0 });
    // The single type refers to heap 6, the one of 10000 GiB, so the small heaps exist only to be
    // printed.
    table.types.push_back({ HV | HC, 6 });
    start(table);
    for (size_t i = 0; i < std::size(cases); i++) {
        const std::string line = "    " + std::to_string(i) + ": flags 0x0 size " + cases[i].text;
        EXPECT_TRUE(tlog.contains(line.c_str(), QV_LOG_INFO)) << line;
    }
    EXPECT_TRUE(tlog.contains("    0: flags 0x6 heap 6", QV_LOG_DEBUG));
    // No device-local heap: slabs up to 64 MiB.
    EXPECT_TRUE(tlog.contains("max page:   64M", QV_LOG_INFO));

    // Two 4 KiB blocks hold 100 and 3000 bytes. Efficiency is used over reserved, 3100 / 8192 =
    // 37.84%, and utilization is reserved over allocated, 8192 / 262144 = 3.12%. Set bits in the
    // mask are free blocks, so the two lowest are clear, and the tag is that of the latest
    // request.
    vk_memslice a = take(buf_request(100, XFER, "first"));
    vk_memslice b = take(buf_request(3000, XFER, "second"));
    tlog.clear();
    vk_malloc_print_stats(ma, QV_LOG_WARN);
    EXPECT_TRUE(tlog.contains("Memory pool 0:", QV_LOG_WARN));
    EXPECT_TRUE(tlog.contains("    Compatible types: 0xffffffff", QV_LOG_WARN));
    EXPECT_TRUE(tlog.contains("    Buffer flags: 0x3", QV_LOG_WARN));
    EXPECT_FALSE(tlog.contains("Required flags"));
    EXPECT_TRUE(tlog.contains(
        "    Slab  0: fffffffffffffffc x  4096:  3100 used  8192 res  256K alloc from heap 6, "
        "efficiency 37.84%  [second]",
        QV_LOG_WARN));
    EXPECT_TRUE(tlog.contains("    Pool summary:  3100 used  8192 res  256K alloc, efficiency "
                              "37.84%, utilization 3.12%",
                              QV_LOG_WARN));
    vk_malloc_free(ma, &a);
    vk_malloc_free(ma, &b);
}

TEST_F(MallocMock, DestroyReportsLeaks)
{
    start(unified_1g);
    vk_memslice s = take(buf_request(100, XFER, "leaky"));
    (void) s;
    // Destroyed while a slice is still out, which is what triggers the report. The slab is freed
    // all the same, so the later check in TearDown() finds nothing left. The flags 0xF are the
    // four property bits of the unified type.
    vk_malloc_destroy(&ma);
    EXPECT_TRUE(tlog.contains("Leaked 100 bytes of vulkan memory!", QV_LOG_WARN));
    EXPECT_TRUE(tlog.contains("slab total size: 262144 bytes, heap: 0, flags: 0xF", QV_LOG_WARN));
    EXPECT_TRUE(tlog.contains("last used for: leaky", QV_LOG_WARN));
    EXPECT_TRUE(tlog.contains("  Backtrace:", QV_LOG_WARN));
    EXPECT_TRUE(mock.mems.empty());
}

// ---------------------------------------------------------------------------
// Threads

// Each thread takes and returns slices of random sizes (dedicated ones
// included) and runs collections now and then; every slice is stamped at
// both ends and checked before it is returned, so overlapping slices show.
void stress(vk_malloc *ma, int seconds, VkDeviceSize max_pooled, bool check_data)
{
    // Shared by the workers, so the first one to see a problem ends the loops of the others too.
    std::atomic<bool> failed{ false };
    auto worker = [&](int id) {
        // The seed depends only on the thread number, so each thread draws the same sequence in
        // every run, although the time limit decides how far it gets and the interleaving varies.
        std::mt19937_64 rng(1234 + id);
        std::vector<std::pair<vk_memslice, uint64_t>> live;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The thread number fills the top byte and a counter the rest, so no two slices carry the
        // same stamp and a mix-up between threads is visible.
        uint64_t stamp = (uint64_t) id << 56;
        while (std::chrono::steady_clock::now() < end && !failed) {
            // At most 48 live slices per thread, so memory stays bounded.
            const int op = (int) (rng() % 100);
            // About 2% of the steps collect and the rest split evenly between taking and
            // returning. An empty list forces a take, and a list of 48 forces a return.
            if (op >= 98) {
                vk_malloc_garbage_collect(ma);
            } else if (live.empty() || (op < 49 && live.size() < 48)) {
                VkDeviceSize size;
                const int kind = (int) (rng() % 100);
                // 60% of the sizes are up to 16 KiB and 35% up to 2 MiB, while the last 5% lie
                // just above max_pooled, so they bypass the pools.
                if (kind < 60)
                    size = 1 + rng() % (16 * KiB);
                else if (kind < 95)
                    size = 1 + rng() % (2 * MiB);
                else
                    size = max_pooled + 1 + rng() % (1 * MiB);
                vk_malloc_params p = buf_request(size);
                // The stamps are written through the mapping, so the memory has to be
                // host-visible.
                p.required = HV;
                // Alignments are powers of two from 1 to 256.
                p.reqs.alignment = 1ull << (rng() % 9);
                vk_memslice s;
                if (!vk_malloc_slice(ma, &s, &p)) {
                    failed = true;
                    break;
                }
                if (s.offset % p.reqs.alignment || s.size < size)
                    failed = true;
                stamp++;
                if (check_data) {
                    // Slices shorter than 8 bytes hold just the first bytes of the stamp. The
                    // second stamp needs at least 16 bytes, so that it does not overlap the first.
                    memcpy(s.data, &stamp, std::min<size_t>(8, s.size));
                    if (s.size >= 16)
                        memcpy(s.data + s.size - 8, &stamp, 8);
                }
                live.emplace_back(s, stamp);
            } else {
                const size_t idx = rng() % live.size();
                // Copied rather than referenced, because the entry is overwritten below by the
                // last one. The free zeroes the copy, not the list entry.
                auto [s, st] = live[idx];
                if (check_data) {
                    if (memcmp(s.data, &st, std::min<size_t>(8, s.size)) != 0)
                        failed = true;
                    if (s.size >= 16 && memcmp(s.data + s.size - 8, &st, 8) != 0)
                        failed = true;
                }
                vk_malloc_free(ma, &s);
                live[idx] = live.back();
                live.pop_back();
            }
        }
        // Runs after a failure as well, so slices still held are returned and an error here does
        // not show up as a leak too.
        for (auto &[s, st] : live)
            vk_malloc_free(ma, &s);
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back(worker, i);
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(failed);
}

TEST_F(MallocMock, ThreadsTakeAndReturnSlices)
{
    start(unified_1g);
    // The limit matches the pooled maximum of this table, so the largest sizes are dedicated and
    // the test covers both paths.
    stress(ma, 2, 64 * MiB, true);
    vk_malloc_totals t = vk_malloc_get_totals(ma);
    EXPECT_EQ(t.used, 0u);
    // All slices are back, yet slabs remain, because the loop ended without enough idle passes
    // over them. The nine passes that follow must remove the rest.
    EXPECT_GT(t.slabs, 0);
    collect(9);
    EXPECT_EQ(vk_malloc_get_totals(ma).slabs, 0);
    EXPECT_EQ(mock.frees, (int) mock.allocs.size());
    EXPECT_FALSE(tlog.contains("Leaked"));
}

// ---------------------------------------------------------------------------
// On lavapipe

class MallocDevice : public VulkanTest {};

TEST_F(MallocDevice, ThreadsTakeAndReturnSlices)
{
    vk_ctx *ctx = vk_ctx_of(vk);
    vk_malloc *ma = ctx->ma;
    ASSERT_NE(ma, nullptr);
    // This allocator belongs to the context, which may hold memory of its own, so the results are
    // compared with this snapshot and not with zero.
    const vk_malloc_totals before = vk_malloc_get_totals(ma);
    stress(ma, 2, 64 * MiB, true);
    vk_malloc_totals t = vk_malloc_get_totals(ma);
    EXPECT_EQ(t.used, before.used);
    for (int i = 0; i < 9; i++)
        vk_malloc_garbage_collect(ma);
    t = vk_malloc_get_totals(ma);
    EXPECT_EQ(t.used, before.used);
    // Not an exact match, since the passes may also free slabs that were already idle when the
    // test began.
    EXPECT_LE(t.slabs, before.slabs);
}

TEST_F(MallocDevice, AnswersMatchTheDriver)
{
    vk_ctx *ctx = vk_ctx_of(vk);
    VkPhysicalDeviceMemoryProperties props = {};
    ctx->GetPhysicalDeviceMemoryProperties(ctx->physd, &props);
    // Works out the expected answers from the driver's own tables. The loop goes over types and
    // not heaps, so a heap that no type refers to does not count.
    VkDeviceSize largest = 0, largest_hv = 0;
    for (uint32_t i = 0; i < props.memoryTypeCount; i++) {
        const VkDeviceSize heap = props.memoryHeaps[props.memoryTypes[i].heapIndex].size;
        largest = std::max(largest, heap);
        if (props.memoryTypes[i].propertyFlags & HV)
            largest_hv = std::max(largest_hv, heap);
    }
    EXPECT_EQ(vk_max_heap_size(ctx->ma, 0), largest);
    EXPECT_EQ(vk_max_heap_size(ctx->ma, HV), largest_hv);

    const struct {
        qv_handle_type kind;
        VkExternalMemoryHandleTypeFlagBits bit;
    } kinds[] = {
        { QV_HANDLE_HOST_PTR, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT },
        { QV_HANDLE_WIN32, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT },
        { QV_HANDLE_WIN32_KMT, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT },
    };
    for (bool import : { true, false }) {
        qv_handle_caps expect = 0;
        for (const auto &k : kinds) {
            // Asks the driver the same question the allocator is expected to ask, a plain transfer
            // destination without flags, so that both see the same answer.
            VkPhysicalDeviceExternalBufferInfo info = {
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_BUFFER_INFO, nullptr, 0,
                VK_BUFFER_USAGE_TRANSFER_DST_BIT, k.bit };
            VkExternalBufferProperties out = { VK_STRUCTURE_TYPE_EXTERNAL_BUFFER_PROPERTIES };
            ctx->GetPhysicalDeviceExternalBufferProperties(ctx->physd, &info, &out);
            const VkExternalMemoryFeatureFlags need = import
                ? VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT
                : VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT;
            if (out.externalMemoryProperties.externalMemoryFeatures & need)
                expect |= k.kind;
        }
        EXPECT_EQ(vk_buf_handle_caps(ctx->ma, import), expect) << "import " << import;
    }
}

// Host memory imported into the driver is the memory the slice shows.
TEST_F(MallocDevice, ImportsHostMemory)
{
    vk_ctx *ctx = vk_ctx_of(vk);
    if (!vk_has_ext(ctx, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME))
        GTEST_SKIP() << "no host memory import";
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host_props = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT };
    VkPhysicalDeviceProperties2 props2 = { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                           &host_props };
    ctx->GetPhysicalDeviceProperties2(ctx->physd, &props2);
    // Vulkan requires the address and size of an imported block to be multiples of this limit. The
    // floor of 4096 keeps the block page-sized even if the driver asks for less.
    const size_t page = std::max<size_t>(host_props.minImportedHostPointerAlignment, 4096);
    const size_t size = 16 * page;
    uint8_t *host = static_cast<uint8_t *>(aligned_alloc(page, size));
    ASSERT_NE(host, nullptr);
    for (size_t i = 0; i < size; i++)
        host[i] = (uint8_t) (i * 7);

    vk_malloc_params p = buf_request(4 * page);
    p.import_handle = QV_HANDLE_HOST_PTR;
    p.shared_mem.handle.ptr = host;
    p.shared_mem.size = size;
    p.shared_mem.offset = page;
    vk_memslice s;
    ASSERT_TRUE(vk_malloc_slice(ctx->ma, &s, &p));
    EXPECT_EQ(s.offset, page);
    // As on the mock, the slice extends to the end of the block: 15 of the 16 pages, although 4
    // were requested.
    EXPECT_EQ(s.size, size - page);
    EXPECT_NE(s.buf, VkBuffer(VK_NULL_HANDLE));
    ASSERT_NE(s.data, nullptr);
    EXPECT_EQ(s.data[0], (uint8_t) (page * 7));
    // The pattern left 35 at this position, since the page size is a multiple of 256 and 5 x 7 =
    // 35. Reading 0x5a, or 90, therefore proves that both pointers see the same memory and no copy
    // was made.
    host[page + 5] = 0x5a; // a write to the host memory shows in the mapping
    EXPECT_EQ(s.data[5], 0x5a);
    vk_malloc_free(ctx->ma, &s);
    EXPECT_TRUE(is_zero(s));

    // An offset the buffer's alignment cannot take is refused.
    p.shared_mem.offset = 1;
    EXPECT_FALSE(vk_malloc_slice(ctx->ma, &s, &p));
    EXPECT_TRUE(tlog->contains("Imported object offset 1 conflicts with alignment", QV_LOG_ERROR));
    EXPECT_TRUE(is_zero(s));
    // Comes after the slice was freed and the second import refused, because the driver may use
    // the pages for as long as an import exists.
    free(host);
}

} // namespace
