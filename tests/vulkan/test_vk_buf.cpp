// Vulkan buffers on lavapipe: the in-stream write path of device-only memory
// (read back through a raw mapping of the real memory), the memory kinds the
// allocator is asked for, export barriers, and host writes that must wait.
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "vulkan/gpu.h"
#include "vulkan/vk_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Memory-property views for a device of the test's own. lavapipe has one
// memory type that is both device-local and host-visible; the views below
// change what the allocator sees, never what the driver is asked for.

enum class mem_view {
    device_only,  // no type is host-visible: buffers are updated in the stream
    split,        // type 0 host-only, type 1 device-only, both the real type 0
};

// Vulkan entry points carry no user pointer, so the hooks below reach their state through globals.
// make_device sets them anew for each device, which means that only one hooked device can be in
// use at a time.
mem_view g_view;
PFN_vkGetPhysicalDeviceMemoryProperties g_real_props;
PFN_vkGetBufferMemoryRequirements g_real_buf_reqs;
PFN_vkAllocateMemory g_real_alloc;
PFN_vkCmdUpdateBuffer g_real_update;
// Entries are not removed when memory is freed. If the driver hands out the same handle again, the
// next successful allocation overwrites the old index.
std::map<VkDeviceMemory, uint32_t> g_alloc_type; // type index the allocator asked for
std::vector<VkDeviceSize> g_update_sizes;

constexpr VkMemoryPropertyFlags host_flags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                             VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// The driver fills the structure first and the view then edits it, so heaps and the remaining
// flags stay real. In the split view only the real type 0 is kept, and it appears twice.
VKAPI_ATTR void VKAPI_CALL view_props(VkPhysicalDevice physd, VkPhysicalDeviceMemoryProperties *out)
{
    g_real_props(physd, out);
    if (g_view == mem_view::device_only) {
        for (uint32_t i = 0; i < out->memoryTypeCount; i++)
            out->memoryTypes[i].propertyFlags &= ~host_flags;
        return;
    }
    // The copy is needed because entry 0 is overwritten before entry 1 is derived from it.
    const VkMemoryType real = out->memoryTypes[0];
    out->memoryTypeCount = 2;
    out->memoryTypes[0] = real;
    // The flags are divided between the two entries: one keeps only the host bits, the other only
    // the rest. No type offers both, which UniformNeedsDeviceLocalMemoryThatIsNotThere relies on.
    out->memoryTypes[0].propertyFlags = real.propertyFlags & host_flags;
    out->memoryTypes[1] = real;
    out->memoryTypes[1].propertyFlags = real.propertyFlags & ~host_flags;
}

VKAPI_ATTR void VKAPI_CALL view_buf_reqs(VkDevice dev, VkBuffer buf, VkMemoryRequirements *out)
{
    g_real_buf_reqs(dev, buf, out);
    // The driver knows nothing of the invented type 1. Where it allows real type 0, both entries
    // stand for that type, so bits 0 and 1 are set: a mask of 1 becomes 3.
    if (g_view == mem_view::split && (out->memoryTypeBits & 1))
        out->memoryTypeBits = 3;
}

VKAPI_ATTR VkResult VKAPI_CALL view_alloc(VkDevice dev, const VkMemoryAllocateInfo *info,
                                          const VkAllocationCallbacks *cb, VkDeviceMemory *out)
{
    // The caller's structure is const and has to keep its index for the record below, so the
    // translation is done on a copy. Both split entries lead back to real type 0; in the
    // device-only view the indices are unchanged.
    VkMemoryAllocateInfo real = *info;
    if (g_view == mem_view::split)
        real.memoryTypeIndex = 0;
    VkResult res = g_real_alloc(dev, &real, cb, out);
    // The requested index is stored, not the translated one, which would be 0 for each split
    // allocation. The handle is valid only on success.
    if (res == VK_SUCCESS)
        g_alloc_type[*out] = info->memoryTypeIndex;
    return res;
}

// Sizes are recorded in call order and the call is passed on unchanged, so the contents can still
// be checked afterwards.
VKAPI_ATTR void VKAPI_CALL counting_update(VkCommandBuffer cb, VkBuffer buf, VkDeviceSize offset,
                                           VkDeviceSize size, const void *data)
{
    g_update_sizes.push_back(size);
    g_real_update(cb, buf, offset, size, data);
}

// A device of the test's own on the suite's instance (so the validation
// layer's messages reach the suite's log), with a memory view installed
// before the first allocation.
class BufDevice : public VulkanTest {
protected:
    void make_device(mem_view view)
    {
        // The device is separate from the suite's, so its function table can be changed without
        // touching the one other tests use.
        own = vk_test_device(tlog->log, inst);
        ASSERT_NE(own, nullptr);
        ctx = vk_ctx_of(own);
        ogpu = own->gpu;

        g_view = view;
        // The real pointers must be saved before the table is overwritten below; afterwards they
        // would point at the hooks, which would then call themselves without end.
        g_real_props = ctx->GetPhysicalDeviceMemoryProperties;
        g_real_buf_reqs = ctx->GetBufferMemoryRequirements;
        g_real_alloc = ctx->AllocateMemory;
        g_real_update = ctx->CmdUpdateBuffer;
        g_alloc_type.clear();
        g_update_sizes.clear();
        ctx->GetPhysicalDeviceMemoryProperties = view_props;
        ctx->GetBufferMemoryRequirements = view_buf_reqs;
        ctx->AllocateMemory = view_alloc;
        ctx->CmdUpdateBuffer = counting_update;

        // The allocator is about to be replaced, and memory handed out by the old one would be
        // left without an owner.
        ASSERT_EQ(vk_malloc_get_totals(ctx->ma).slabs, 0) << "allocations before the view";
        vk_malloc_destroy(&ctx->ma);
        // The new allocator is built with the hooks already in the table, so whatever it asks
        // about memory types from here on is answered by the view.
        ctx->ma = vk_malloc_create(ctx);
    }

    void TearDown() override
    {
        // The device hangs on the suite's instance, and Vulkan requires a device to be destroyed
        // before its instance, so this comes ahead of the base class. A test that never got as far
        // as make_device leaves own null.
        if (own) {
            qv_gpu_finish(ogpu);
            qv_vulkan_destroy(&own);
        }
        VulkanTest::TearDown();
    }

    // The buffer's bytes, through a mapping of the real (host-visible)
    // memory made here, after a barrier that makes every write visible to
    // the host.
    std::vector<uint8_t> raw_contents(qv_buf buf)
    {
        vk_cmd *cmd = vk_gpu_begin_cmd(ogpu, ANY, "test readback", nullptr);
        EXPECT_NE(cmd, nullptr);
        // ASSERT macros return void and cannot be used in a function with a result, so failures
        // here are reported with EXPECT and answered with an empty vector, which then fails the
        // caller's comparison as well.
        if (!cmd)
            return {};
        // A global memory barrier needs no buffer handle and covers update and copy writes alike.
        // Without the host stage and host read access on the destination side, a finished command
        // would still not guarantee that the mapping shows its writes.
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo dinfo{};
        dinfo.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dinfo.memoryBarrierCount = 1;
        dinfo.pMemoryBarriers = &mb;
        ctx->CmdPipelineBarrier2KHR(cmd->buf, &dinfo);
        EXPECT_TRUE(vk_gpu_end_cmd(ogpu, cmd, true));
        // The command must have finished before the memory is read; submitting it is not enough.
        qv_gpu_finish(ogpu);

        auto unmap = reinterpret_cast<PFN_vkUnmapMemory>(
            ctx->GetDeviceProcAddr(ctx->dev, "vkUnmapMemory"));
        const qv_buf_vk *b = vk_buf_of(buf);
        void *ptr = nullptr;
        // Mapping is valid because only the allocator's view lost the host-visible flag, while the
        // real memory still has it. Vulkan allows one mapping of a memory object at a time, so the
        // allocator must not hold one itself. No invalidate call follows, which relies on the
        // memory being host-coherent.
        EXPECT_EQ(ctx->MapMemory(ctx->dev, b->mem.vkmem, b->mem.offset, b->params.size, 0, &ptr),
                  VK_SUCCESS);
        if (!ptr)
            return {};
        const uint8_t *bytes = static_cast<const uint8_t *>(ptr);
        // The bytes are copied out before the unmap, which makes the pointer invalid.
        std::vector<uint8_t> out(bytes, bytes + b->params.size);
        unmap(ctx->dev, b->mem.vkmem);
        return out;
    }

    // Only own is an owning handle. ctx and ogpu are taken from it and must not be used once it is
    // destroyed.
    qv_vulkan own = nullptr;
    vk_ctx *ctx = nullptr;
    qv_gpu ogpu = nullptr;
};

// Each byte is seed + 7 * i modulo 256, for example 0x11, 0x18, 0x1F. Since 7 is odd, 256
// successive bytes are all different, so data that lands a few bytes off does not match.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t) (seed + i * 7);
    return v;
}

// offset + size must not exceed buf_size: the test copies the range into a vector of that size.
struct write_case {
    const char *name;
    size_t buf_size;
    size_t offset;
    size_t size;
};

class BufDeviceOnlyWrite : public BufDevice, public ::testing::WithParamInterface<write_case> {};

TEST_P(BufDeviceOnlyWrite, WritesExactlyTheRange)
{
    make_device(mem_view::device_only);
    const write_case &c = GetParam();
    qv_buf_params params{};
    params.size = c.buf_size;
    params.host_writable = true;
    qv_buf buf = qv_buf_create(ogpu, &params);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(buf->data, nullptr);
    // With either pointer set, the write could be a plain memcpy and the update path would go
    // untested, so the test stops here.
    ASSERT_EQ(vk_buf_of(buf)->mem.data, nullptr) << "the memory view did not apply";

    // Known bytes everywhere first, then the range under test.
    const std::vector<uint8_t> before = pattern(c.buf_size, 0xA0);
    // The seeds are chosen well for the offsets in use: old and new bytes differ by 143 + 7 *
    // offset modulo 256, which is 143, 171 or 199 for offsets 0, 4 and 8. Each byte in the range
    // therefore has to change.
    qv_buf_write(ogpu, buf, 0, before.data(), before.size());
    const std::vector<uint8_t> data = pattern(c.size, 0x11);
    qv_buf_write(ogpu, buf, c.offset, data.data(), data.size());

    // The expected bytes outside the range are the old ones. That is the hard part for short
    // writes: vkCmdUpdateBuffer takes only multiples of 4 bytes, so a 6-byte write at 0 must not
    // disturb bytes 6 and 7.
    std::vector<uint8_t> want = before;
    std::memcpy(want.data() + c.offset, data.data(), data.size());
    EXPECT_EQ(raw_contents(buf), want);
    qv_buf_destroy(ogpu, &buf);
}

// 65536 bytes is the most one vkCmdUpdateBuffer call may carry. ExactChunk sits on that limit,
// while LargeOddTail needs 65536 + 4465, whose last part is again no multiple of 4. The small
// cases end in the middle of a 4-byte word, two of them at the very end of the buffer.
INSTANTIATE_TEST_SUITE_P(
    Ranges, BufDeviceOnlyWrite,
    ::testing::Values(write_case{ "SixBytesAtZero", 16, 0, 6 },
                      write_case{ "OneByte", 12, 4, 1 },
                      write_case{ "ThreeBytesAtTheEnd", 11, 8, 3 },
                      write_case{ "WholeOddBuffer", 13, 0, 13 },
                      write_case{ "LargeOddTail", 70012, 4, 70001 },
                      write_case{ "ExactChunk", 65540, 4, 65536 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BufDevice, LargeDeviceOnlyWriteIsSplitIntoUpdates)
{
    make_device(mem_view::device_only);
    qv_buf_params params{};
    params.size = 70000;
    params.host_writable = true;
    qv_buf buf = qv_buf_create(ogpu, &params);
    ASSERT_NE(buf, nullptr);
    const std::vector<uint8_t> data = pattern(70000, 3);
    // Creating the buffer may have recorded updates of its own; only those of the write below are
    // wanted.
    g_update_sizes.clear();
    qv_buf_write(ogpu, buf, 0, data.data(), data.size());
    // 70000 = 65536 + 4464, and both parts are multiples of 4, so no separate handling of a tail
    // adds to the list.
    EXPECT_EQ(g_update_sizes, (std::vector<VkDeviceSize>{ 65536, 4464 }));
    EXPECT_TRUE(tlog->contains("Using multiple vkCmdUpdateBuffer calls", QV_LOG_TRACE));
    EXPECT_EQ(raw_contents(buf), data);
    qv_buf_destroy(ogpu, &buf);
}

TEST_F(BufDevice, DeviceOnlyCopyAndInitialData)
{
    make_device(mem_view::device_only);
    const std::vector<uint8_t> init = pattern(45, 9);
    qv_buf_params params{};
    // 45 bytes is not a multiple of 4, so the initial data has an odd tail as well.
    params.size = init.size();
    params.initial_data = init.data();
    qv_buf src = qv_buf_create(ogpu, &params);
    ASSERT_NE(src, nullptr);
    // The record is reused for the second buffer. Left set, the pointer would offer 45 bytes as
    // initial data for a buffer of 64.
    params.initial_data = nullptr;
    params.host_writable = true;
    params.size = 64;
    qv_buf dst = qv_buf_create(ogpu, &params);
    ASSERT_NE(dst, nullptr);
    const std::vector<uint8_t> fill = pattern(64, 0xC0);
    qv_buf_write(ogpu, dst, 0, fill.data(), fill.size());

    // Bytes 3..31 of the source go to 7..35 of the target. Neither offset is a multiple of 4,
    // which a buffer copy allows although an update does not.
    qv_buf_copy(ogpu, dst, 7, src, 3, 29);
    std::vector<uint8_t> want = fill;
    std::memcpy(want.data() + 7, init.data() + 3, 29);
    EXPECT_EQ(raw_contents(src), init);
    EXPECT_EQ(raw_contents(dst), want);
    qv_buf_destroy(ogpu, &src);
    qv_buf_destroy(ogpu, &dst);
}

TEST_F(BufDevice, InStreamWriteAfterACopyReadKeepsTheOrder)
{
    // write A, copy A to B, write A, copy A to C: all in one command, so the
    // second write must not overtake the first copy's read.
    make_device(mem_view::device_only);
    qv_buf_params params{};
    params.size = 128;
    params.host_writable = true;
    qv_buf a = qv_buf_create(ogpu, &params);
    qv_buf b = qv_buf_create(ogpu, &params);
    qv_buf c = qv_buf_create(ogpu, &params);
    ASSERT_TRUE(a && b && c);
    // The seeds are one apart, so the two patterns differ in each byte and a mix-up cannot match
    // by chance.
    const std::vector<uint8_t> one = pattern(128, 1), two = pattern(128, 2);
    qv_buf_write(ogpu, a, 0, one.data(), one.size());
    qv_buf_copy(ogpu, b, 0, a, 0, 128);
    qv_buf_write(ogpu, a, 0, two.data(), two.size());
    qv_buf_copy(ogpu, c, 0, a, 0, 128);
    // If the second write overtook the first copy, b would hold the second pattern; if the second
    // copy ran ahead of that write, c would hold the first.
    EXPECT_EQ(raw_contents(b), one);
    EXPECT_EQ(raw_contents(c), two);
    qv_buf_destroy(ogpu, &a);
    qv_buf_destroy(ogpu, &b);
    qv_buf_destroy(ogpu, &c);
}

struct kind_case {
    const char *name;
    int memory_type;
    bool uniform;
    bool host_mapped;
    uint32_t want_type; // in the split view: 0 host-only, 1 device-only
};

class BufMemoryKind : public BufDevice, public ::testing::WithParamInterface<kind_case> {};

TEST_P(BufMemoryKind, AllocatorGetsTheRightKind)
{
    make_device(mem_view::split);
    const kind_case &c = GetParam();
    qv_buf_params params{};
    params.size = 256;
    params.memory_type = c.memory_type;
    params.uniform = c.uniform;
    params.host_mapped = c.host_mapped;
    qv_buf buf = qv_buf_create(ogpu, &params);
    ASSERT_NE(buf, nullptr);
    const VkDeviceMemory mem = vk_buf_of(buf)->mem.vkmem;
    // Checking with count first matters: operator[] would insert a missing handle with index 0,
    // which is exactly the value the host-only cases expect.
    ASSERT_TRUE(g_alloc_type.count(mem));
    EXPECT_EQ(g_alloc_type[mem], c.want_type);
    qv_buf_destroy(ogpu, &buf);
}

// A uniform buffer gets device memory even when host memory is asked for, so the request is only a
// wish there. For other buffers the request decides, and a host mapping turns the automatic choice
// into host memory.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BufMemoryKind,
    ::testing::Values(kind_case{ "UniformAuto", 0, true, false, 1 },
                      kind_case{ "UniformAskedForHost", 1, true, false, 1 },
                      kind_case{ "UniformAskedForDevice", 2, true, false, 1 },
                      kind_case{ "PlainHost", 1, false, false, 0 },
                      kind_case{ "PlainAuto", 0, false, false, 1 },
                      kind_case{ "MappedAuto", 0, false, true, 0 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BufDevice, UniformNeedsDeviceLocalMemoryThatIsNotThere)
{
    make_device(mem_view::split);
    qv_buf_params params{};
    params.size = 64;
    params.uniform = true;
    params.host_mapped = true; // device-local and host-visible: no such type here
    qv_buf buf = qv_buf_create(ogpu, &params);
    EXPECT_EQ(buf, nullptr);
    // A request that no memory type can satisfy fails alone; the GPU object must stay usable for
    // later calls.
    EXPECT_FALSE(qv_gpu_is_failed(ogpu));
}

TEST_F(BufDevice, InvalidMemoryTypeIsRefused)
{
    make_device(mem_view::device_only);
    // The values 0, 1 and 2 are the accepted ones in the table above, so -1 and 3 are the nearest
    // values outside on either side.
    for (int type : { -1, 3, 1000 }) {
        qv_buf_params params{};
        params.size = 16;
        params.memory_type = type;
        EXPECT_EQ(qv_buf_create(ogpu, &params), nullptr) << type;
    }
    EXPECT_TRUE(tlog->contains("Invalid buffer memory type", QV_LOG_ERROR));
}

// ---------------------------------------------------------------------------
// On the suite's device

PFN_vkCmdPipelineBarrier2KHR g_real_barrier;
// The barriers are stored by value, because the array they come from only has to exist during the
// call.
std::vector<VkBufferMemoryBarrier2> g_barriers;

// Only buffer barriers are collected. Image and global barriers in the same call pass through
// uncounted, so the counts in the export test concern buffers alone.
VKAPI_ATTR void VKAPI_CALL counting_barrier(VkCommandBuffer cb, const VkDependencyInfo *info)
{
    for (uint32_t i = 0; i < info->bufferMemoryBarrierCount; i++)
        g_barriers.push_back(info->pBufferMemoryBarriers[i]);
    g_real_barrier(cb, info);
}

class VkBuf : public VulkanTest {
protected:
    void SetUp() override
    {
        VulkanTest::SetUp();
        // The base set-up can skip or fail without leaving this function. Returning here keeps ctx
        // null, which also tells TearDown that no hook was installed.
        if (IsSkipped() || HasFatalFailure())
            return;
        ctx = vk_ctx_of(vk);
        g_real_barrier = ctx->CmdPipelineBarrier2KHR;
        ctx->CmdPipelineBarrier2KHR = counting_barrier;
        g_barriers.clear();
    }
    void TearDown() override
    {
        if (ctx) {
            // Outstanding work is finished while the hook is still in place, and the real pointer
            // goes back before the base class takes over.
            qv_gpu_finish(gpu);
            ctx->CmdPipelineBarrier2KHR = g_real_barrier;
        }
        VulkanTest::TearDown();
    }
    vk_ctx *ctx = nullptr;
};

TEST_F(VkBuf, ExportingTwiceRecordsOneBarrier)
{
    if (!(gpu->import_caps.buf & QV_HANDLE_HOST_PTR))
        GTEST_SKIP() << "no host-pointer import";
    const size_t page = gpu->limits.align_host_ptr ? gpu->limits.align_host_ptr : 4096;
    // aligned_alloc expects a size that is a multiple of the alignment, so it is given in whole
    // pages.
    const size_t size = 4 * page;
    void *host = aligned_alloc(page, size);
    ASSERT_NE(host, nullptr);
    std::memset(host, 0x5A, size);

    qv_buf_params params{};
    params.size = size;
    params.import_handle = QV_HANDLE_HOST_PTR;
    params.shared_mem.handle.ptr = host;
    params.shared_mem.size = size;
    qv_buf buf = qv_buf_create(gpu, &params);
    ASSERT_NE(buf, nullptr);

    EXPECT_TRUE(qv_buf_export(gpu, buf));
    // The exact count is the point here: this one barrier gives the buffer to the external queue
    // family. It must be an ASSERT, since the lines below read element 0.
    ASSERT_EQ(g_barriers.size(), 1u);
    EXPECT_EQ(g_barriers[0].dstQueueFamilyIndex, VK_QUEUE_FAMILY_EXTERNAL);
    EXPECT_NE(g_barriers[0].srcQueueFamilyIndex, VK_QUEUE_FAMILY_EXTERNAL);
    EXPECT_TRUE(qv_buf_export(gpu, buf));
    // The buffer already belongs to the external family, so a second export has nothing to hand
    // over but still reports success.
    EXPECT_EQ(g_barriers.size(), 1u);

    // A use brings it back from the external family, and the next export
    // sends it there again.
    params = qv_buf_params{};
    params.size = 256;
    params.host_readable = true;
    qv_buf dst = qv_buf_create(gpu, &params);
    ASSERT_NE(dst, nullptr);
    qv_buf_copy(gpu, dst, 0, buf, 0, 256);
    ASSERT_GE(g_barriers.size(), 2u);
    bool acquired = false;
    // Entry 0 is the export itself, so the search starts after it. The copy may add a barrier for
    // the target buffer too, which is why a match anywhere in the rest is accepted.
    for (size_t i = 1; i < g_barriers.size(); i++)
        acquired |= g_barriers[i].srcQueueFamilyIndex == VK_QUEUE_FAMILY_EXTERNAL;
    EXPECT_TRUE(acquired);
    const size_t before = g_barriers.size();
    EXPECT_TRUE(qv_buf_export(gpu, buf));
    EXPECT_EQ(g_barriers.size(), before + 1);

    std::vector<uint8_t> got(256);
    ASSERT_TRUE(qv_buf_read(gpu, dst, 0, got.data(), got.size()));
    // The fill value must survive the trip to the external family and back, which shows that the
    // change of ownership kept the contents.
    EXPECT_EQ(got, std::vector<uint8_t>(256, 0x5A));

    // The order protects the imported pages: the buffers use memory owned by this test, and a
    // destroyed buffer can live on while a command holds it. Only after the last finish may the
    // memory be freed.
    qv_gpu_finish(gpu);
    qv_buf_destroy(gpu, &dst);
    qv_buf_destroy(gpu, &buf);
    qv_gpu_finish(gpu);
    free(host);
}

TEST_F(VkBuf, ImportedOffsetMustKeepTheUsageAlignment)
{
    if (!(gpu->import_caps.buf & QV_HANDLE_HOST_PTR))
        GTEST_SKIP() << "no host-pointer import";
    const size_t ubo_align = (size_t) ctx->props.limits.minUniformBufferOffsetAlignment;
    // Vulkan alignments are powers of two, so one above 4 is at least 8 and an offset of 4 is sure
    // to break it. Otherwise the failing case below would be valid.
    if (ubo_align <= 4)
        GTEST_SKIP() << "uniform offsets need no alignment here";
    const size_t page = gpu->limits.align_host_ptr ? gpu->limits.align_host_ptr : 4096;
    const size_t size = 2 * page;
    void *host = aligned_alloc(page, size);
    ASSERT_NE(host, nullptr);

    struct {
        size_t skip;
        bool ok;
    } cases[] = { { 4, false }, { 0, true } };
    for (const auto &c : cases) {
        // The log is cleared for each case, or the error from offset 4 would still be found when
        // offset 0 is checked.
        tlog->clear();
        qv_buf_params params{};
        params.size = 256;
        params.uniform = true;
        params.import_handle = QV_HANDLE_HOST_PTR;
        // The block starts on a page boundary, so skip is also the offset within the imported
        // page.
        params.shared_mem.handle.ptr = static_cast<uint8_t *>(host) + c.skip;
        params.shared_mem.size = 256;
        qv_buf buf = qv_buf_create(gpu, &params);
        EXPECT_EQ(buf != nullptr, c.ok) << "offset " << c.skip;
        EXPECT_EQ(tlog->contains("violates minimum alignment requirement", QV_LOG_ERROR), !c.ok);
        qv_buf_destroy(gpu, &buf);
    }
    qv_gpu_finish(gpu);
    free(host);
}

TEST_F(VkBuf, MappedWriteWaitsForTheCommandUsingTheBuffer)
{
    qv_buf_params params{};
    params.size = 64;
    params.host_writable = true;
    params.host_mapped = true;
    params.host_readable = true;
    qv_buf mapped = qv_buf_create(gpu, &params);
    ASSERT_NE(mapped, nullptr);
    ASSERT_NE(mapped->data, nullptr);
    // The copy target takes the same settings without the mapping, as it is only read back.
    params.host_mapped = false;
    qv_buf dst = qv_buf_create(gpu, &params);
    ASSERT_NE(dst, nullptr);

    const std::vector<uint8_t> first = pattern(64, 1), second = pattern(64, 77);
    qv_buf_write(gpu, mapped, 0, first.data(), first.size());
    // Recorded, not yet submitted: the copy must see `first`.
    qv_buf_copy(gpu, dst, 0, mapped, 0, 64);
    // A write through the mapping is not part of the command stream and would take effect at once.
    // It therefore has to submit the recorded copy and wait for it, or the copy would pick up the
    // second pattern.
    qv_buf_write(gpu, mapped, 0, second.data(), second.size());
    // A poll with timeout 0 does not wait, so false here means that the buffer is already idle.
    EXPECT_FALSE(qv_buf_poll(gpu, mapped, 0)) << "the write returned before the copy finished";

    std::vector<uint8_t> got(64);
    ASSERT_TRUE(qv_buf_read(gpu, dst, 0, got.data(), got.size()));
    EXPECT_EQ(got, first);
    EXPECT_EQ(std::memcmp(mapped->data, second.data(), 64), 0);

    qv_buf_destroy(gpu, &mapped);
    qv_buf_destroy(gpu, &dst);
}

TEST_F(VkBuf, BufferOutlivesItsOwnerWhileInUse)
{
    qv_buf_params params{};
    params.size = 256;
    params.host_writable = true;
    params.host_readable = true;
    qv_buf src = qv_buf_create(gpu, &params);
    qv_buf dst = qv_buf_create(gpu, &params);
    ASSERT_TRUE(src && dst);
    const std::vector<uint8_t> data = pattern(256, 5);
    qv_buf_write(gpu, src, 0, data.data(), data.size());
    qv_buf_copy(gpu, dst, 0, src, 0, 256);
    // One reference belongs to the test and one to the recorded copy; the earlier write has left
    // none behind.
    EXPECT_EQ(vk_buf_of(src)->refcount.load(), 2);
    qv_buf_destroy(gpu, &src); // the pending copy still holds it
    std::vector<uint8_t> got(256);
    // Reading the target completes the copy, which needs the source's memory although its handle
    // is already gone.
    ASSERT_TRUE(qv_buf_read(gpu, dst, 0, got.data(), got.size()));
    EXPECT_EQ(got, data);
    // With the copy finished, its reference has been dropped and only the owner's is left.
    EXPECT_EQ(vk_buf_of(dst)->refcount.load(), 1);
    qv_buf_destroy(gpu, &dst);
}

TEST_F(VkBuf, TexelViewCoversWholeTexels)
{
    qv_fmt fmt = nullptr;
    for (int i = 0; i < gpu->num_formats; i++) {
        // A size of 12 bytes is wanted because it is not a power of two: rounding the range down
        // with a bit mask would give a wrong result here.
        if ((gpu->formats[i]->caps & QV_FMT_CAP_TEXEL_UNIFORM) && gpu->formats[i]->texel_size == 12)
            fmt = gpu->formats[i];
    }
    if (!fmt)
        GTEST_SKIP() << "no 12-byte texel-uniform format";
    qv_buf_params params{};
    // The buffer has 62 bytes, which is 5 texels and 2 spare bytes. Vulkan wants a view's explicit
    // range to be a multiple of the texel size, so the view can cover 60 of them.
    params.size = 12 * 5 + 2; // not a whole number of texels
    params.uniform = true;
    params.format = fmt;
    qv_buf buf = qv_buf_create(gpu, &params);
    ASSERT_NE(buf, nullptr);
    EXPECT_NE(vk_buf_of(buf)->view, VK_NULL_HANDLE);
    qv_buf_destroy(gpu, &buf);

    // Less than one texel: no view can be made.
    params.size = 5;
    // Rounding 5 bytes down to whole 12-byte texels leaves 0, and a view may not have an empty
    // range, so creation must fail with a message.
    EXPECT_EQ(qv_buf_create(gpu, &params), nullptr);
    EXPECT_TRUE(tlog->contains("holds no whole texel", QV_LOG_ERROR));
}

} // namespace
