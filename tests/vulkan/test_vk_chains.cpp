// Structure chains (find, link, deep copy, find-or-add), the handle-kind
// translation against the header's handle bits, the external-memory check's
// log line, and the checked-call helpers of the backend.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_alloc.h"
#include "vulkan/common.h"
#include "vulkan/utils.h"
#include "vulkan/vk_fixture.h"

namespace {

// Follows pNext from the given structure to the end and records addresses, so the tests compare
// order and identity at once. A null chain gives an empty vector. The chain must end in null,
// since a cycle would never finish.
std::vector<const void *> walk(const void *chain)
{
    std::vector<const void *> out;
    for (auto *s = static_cast<const VkBaseInStructure *>(chain); s; s = s->pNext)
        out.push_back(s);
    return out;
}

// A chain of three real structures: features head, 1.2 features, timeline.
struct three_chain {
    // v12 and head hold the addresses of sibling members. A copied three_chain would therefore
    // still point into the source object, which is why the tests build one in place and pass
    // &c.head on.
    VkPhysicalDeviceTimelineSemaphoreFeatures ts = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES,
        .timelineSemaphore = VK_TRUE,
    };
    VkPhysicalDeviceVulkan12Features v12 = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
        .pNext = &ts,
        .drawIndirectCount = VK_TRUE,
        .bufferDeviceAddress = VK_TRUE,
    };
    VkPhysicalDeviceFeatures2 head = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
        .pNext = &v12,
    };
    // samplerAnisotropy lies in the nested features member. Setting it gives the head a non-zero
    // payload, so the byte comparison in the copy test has more than zeros to match there.
    three_chain() { head.features.samplerAnisotropy = VK_TRUE; }
};

TEST(VkChain, FindStruct)
{
    three_chain c;
    EXPECT_EQ(vk_find_struct(&c.head, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2), &c.head);
    EXPECT_EQ(vk_find_struct(&c.head, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES),
              &c.v12);
    EXPECT_EQ(vk_find_struct(&c.head, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES),
              &c.ts);
    // A type that is absent sends the search through all three structures to the terminating null,
    // and the result is null.
    EXPECT_EQ(vk_find_struct(&c.head, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES),
              nullptr);
    // The search starts at the structure it is given.
    EXPECT_EQ(vk_find_struct(&c.v12, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2), nullptr);
    EXPECT_EQ(vk_find_struct(nullptr, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2), nullptr);

    // The first of two structures of one type.
    VkPhysicalDeviceTimelineSemaphoreFeatures again = c.ts;
    // `again` was copied while ts still ended the chain, so its own pNext is null and the longer
    // chain still terminates. Copying it after this assignment would have made it point to itself.
    c.ts.pNext = &again;
    EXPECT_EQ(vk_find_struct(&c.head, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES),
              &c.ts);
}

TEST(VkChain, LinkStruct)
{
    VkPhysicalDeviceFeatures2 a = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2 };
    VkPhysicalDeviceVulkan11Features b = { .sType =
                                               VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES };
    // Linked by hand, so the calls below start from a chain whose tail is b and not the structure
    // they are given.
    a.pNext = &b;

    // Linking null must leave the chain as it was: a still leads to b, and b stays the tail.
    vk_link_struct(&a, nullptr);
    EXPECT_EQ(walk(&a), (std::vector<const void *>{ &a, &b }));
    EXPECT_EQ(b.pNext, nullptr);

    // A two-structure chain linked behind keeps its order.
    VkPhysicalDeviceVulkan13Features d = { .sType =
                                               VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES };
    VkPhysicalDeviceVulkan12Features c = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
                                           .pNext = &d };
    // The call gets a, but c has to go behind b, the current tail. Writing to a.pNext directly
    // would drop b from the chain. As c already leads to d, the result is a, b, c, d.
    vk_link_struct(&a, &c);
    EXPECT_EQ(walk(&a), (std::vector<const void *>{ &a, &b, &c, &d }));

    // A single structure is its own chain.
    VkPhysicalDeviceFeatures2 e = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2 };
    VkPhysicalDeviceSynchronization2Features f = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES
    };
    vk_link_struct(&e, &f);
    EXPECT_EQ(walk(&e), (std::vector<const void *>{ &e, &f }));
}

TEST(VkChain, MemdupCopiesEveryStructure)
{
    three_chain c;
    // A one-byte allocation that serves purely as a parent. The child count and the parent checks
    // below measure what the copy allocated under it.
    void *alloc = qv_zalloc(nullptr, 1);
    void *copy = vk_chain_memdup(alloc, &c.head);
    const std::vector<const void *> orig = walk(&c.head);
    const std::vector<const void *> dup = walk(copy);
    ASSERT_EQ(dup.size(), orig.size());
    // One allocation per structure, three here, and each a direct child of alloc. Copies nested
    // under one another would give a lower count.
    EXPECT_EQ(qv_alloc_inspect(alloc).num_children, orig.size());
    for (size_t i = 0; i < dup.size(); i++) {
        auto *o = static_cast<const VkBaseInStructure *>(orig[i]);
        auto *d = static_cast<const VkBaseInStructure *>(dup[i]);
        // The size depends on sType alone. A zero would make size - hdr wrap round to a huge
        // length in the memcmp below, hence the ASSERT right after.
        const size_t size = vk_struct_size(o->sType);
        ASSERT_GT(size, 0u);
        EXPECT_NE(d, o);
        EXPECT_EQ(d->sType, o->sType);
        EXPECT_EQ(qv_alloc_size(d), size);
        EXPECT_EQ(qv_alloc_inspect(d).parent, alloc);
        // Everything after the header is the same byte for byte.
        const size_t hdr = sizeof(VkBaseInStructure);
        // sType and pNext are left out because pNext has to differ between the two chains. With
        // 8-byte pointers the header takes 16 bytes, so 8 of the timeline structure's 24 bytes are
        // compared, its trailing padding included.
        EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t *>(d) + hdr,
                         reinterpret_cast<const uint8_t *>(o) + hdr, size - hdr),
                  0)
            << o->sType;
        // The copies point among themselves.
        EXPECT_EQ(d->pNext, i + 1 < dup.size() ? dup[i + 1] : nullptr);
    }
    // The copy is independent of the original.
    c.v12.drawIndirectCount = VK_FALSE;
    // The search starts at the copied head. It reaches the copied 1.2 structure only if the copies
    // are linked to each other, and the value read there must predate the change to c.v12.
    auto *v12 = static_cast<const VkPhysicalDeviceVulkan12Features *>(
        vk_find_struct(copy, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES));
    ASSERT_NE(v12, nullptr);
    EXPECT_EQ(v12->drawIndirectCount, VK_TRUE);
    EXPECT_EQ(v12->bufferDeviceAddress, VK_TRUE);

    EXPECT_EQ(vk_chain_memdup(alloc, nullptr), nullptr);
    qv_free(alloc);
}

TEST(VkChain, FindOrAddAppendsOnce)
{
    three_chain c;
    void *alloc = qv_zalloc(nullptr, 1);
    // The 1.3 type is missing from the chain, so this call allocates it under alloc and links it
    // behind ts. The second call must then find that same structure, which keeps the child count
    // at 1.
    void *added = vk_chain_find_or_add(alloc, &c.head,
                                       VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    void *again = vk_chain_find_or_add(alloc, &c.head,
                                       VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    EXPECT_EQ(added, again);
    EXPECT_EQ(walk(&c.head), (std::vector<const void *>{ &c.head, &c.v12, &c.ts, added }));
    EXPECT_EQ(qv_alloc_inspect(alloc).num_children, 1u);
    EXPECT_EQ(qv_alloc_size(added), sizeof(VkPhysicalDeviceVulkan13Features));
    EXPECT_EQ(static_cast<VkBaseOutStructure *>(added)->sType,
              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    // Zero-filled after the type.
    const auto *bytes = static_cast<const uint8_t *>(added);
    // The loop starts right after sType, so it also covers pNext. The new structure is thus the
    // tail of the chain, and its feature flags read as VK_FALSE.
    for (size_t i = sizeof(VkStructureType); i < sizeof(VkPhysicalDeviceVulkan13Features); i++)
        EXPECT_EQ(bytes[i], 0) << i;

    // Present structures are found, the head and the last included.
    EXPECT_EQ(vk_chain_find_or_add(alloc, &c.head, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2),
              &c.head);
    EXPECT_EQ(vk_chain_find_or_add(alloc, &c.head,
                                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES),
              &c.ts);
    // Still the single child from the first call: finding a structure that is already present
    // allocates nothing.
    EXPECT_EQ(qv_alloc_inspect(alloc).num_children, 1u);
    qv_free(alloc);
}

// The copy needs a size for each sType, and this one has none. The statement runs in a child
// process that must die with "size" in its error output, so the abort does not end the test run.
TEST(VkChainDeathTest, MemdupOfAnUnknownTypeIsAnInternalError)
{
    VkBaseOutStructure unknown = { .sType = VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO };
    EXPECT_DEATH(vk_chain_memdup(nullptr, &unknown), "size");
}

// ---------------------------------------------------------------------------
// Handle kinds

TEST(VkHandleTypes, TranslationTable)
{
    // kind is a plain int, cast at the call, so that the table can also hold 0, 32 and 64, for
    // which both translations must give no bit.
    struct row {
        int kind;
        VkExternalMemoryHandleTypeFlagBits mem;
        VkExternalSemaphoreHandleTypeFlagBits sync;
    };
    const auto none_mem = (VkExternalMemoryHandleTypeFlagBits) 0;
    const auto none_sync = (VkExternalSemaphoreHandleTypeFlagBits) 0;
    // DMA-BUF and host pointers have a memory bit but no semaphore bit. The two translations must
    // therefore be checked separately for each kind.
    const row rows[] = {
        { 0, none_mem, none_sync },
        { QV_HANDLE_FD, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT,
          VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT },
        { QV_HANDLE_WIN32, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT,
          VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT },
        { QV_HANDLE_WIN32_KMT, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT,
          VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT },
        { QV_HANDLE_DMA_BUF, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, none_sync },
        { QV_HANDLE_HOST_PTR, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, none_sync },
        { 32, none_mem, none_sync },
        { 64, none_mem, none_sync },
    };
    for (const row &r : rows) {
        EXPECT_EQ(vk_mem_handle_type((qv_handle_type) r.kind), r.mem) << r.kind;
        EXPECT_EQ(vk_sync_handle_type((qv_handle_type) r.kind), r.sync) << r.kind;
    }
    // The published numbers of the two bits the library's kinds do not share.
    EXPECT_EQ((int) vk_mem_handle_type(QV_HANDLE_DMA_BUF), 512);
    EXPECT_EQ((int) vk_mem_handle_type(QV_HANDLE_HOST_PTR), 128);
}

// A context that has only what the checks read: the logger.
struct log_ctx {
    vk_test_log tlog;
    vk_ctx *vk;
    log_ctx()
    {
        // The memory comes from the qv allocator, and placement new then constructs the C++
        // members inside it. That is why the destructor has to be called by hand before qv_free.
        vk = new (qv_zalloc(nullptr, sizeof(vk_ctx))) vk_ctx();
        // The logger is borrowed from tlog. The destructor body below runs before the members are
        // destroyed, so the logger outlives the context.
        vk->log = tlog.log;
        tlog.clear(); // the logger's own greeting
    }
    ~log_ctx()
    {
        vk->~vk_ctx();
        qv_free(vk);
    }
};

TEST(VkHandleTypes, ExternalMemoryCheck)
{
    struct row {
        // A mask of Vulkan's feature bits: 1 is dedicated-only, 2 exportable, 4 importable. So 6
        // allows both directions, 2 passes for export and fails for import, and 1 permits neither.
        VkExternalMemoryFeatureFlags features;
        qv_handle_type kind;
        bool import;
        bool ok;
        const char *line; // the one debug line, or NULL
    };
    // The number in a message is not the Vulkan bit: the DMA-BUF line prints 0x8, while its Vulkan
    // bit is 512, or 0x200.
    const row rows[] = {
        { 6, QV_HANDLE_DMA_BUF, true, true, nullptr },
        { 6, QV_HANDLE_DMA_BUF, false, true, nullptr },
        { 2, QV_HANDLE_DMA_BUF, true, false,
          "Handle type VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT (0x8) is not importable" },
        { 2, QV_HANDLE_DMA_BUF, false, true, nullptr },
        { 4, QV_HANDLE_FD, false, false,
          "Handle type VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT (0x1) is not exportable" },
        { 1, QV_HANDLE_HOST_PTR, true, false,
          "Handle type VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT (0x10) is not "
          "importable" },
        { 0, QV_HANDLE_FD, true, false,
          "Handle type VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT (0x1) is not importable" },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.features) + (r.import ? " import" : " export"));
        // A fresh context per row, so the line count below belongs to this row alone.
        log_ctx c;
        VkExternalMemoryProperties props = { .externalMemoryFeatures = r.features };
        EXPECT_EQ(vk_external_mem_check(c.vk, &props, r.kind, r.import), r.ok);
        if (r.line) {
            ASSERT_EQ(c.tlog.lines.size(), 1u);
            EXPECT_EQ(c.tlog.lines[0].first, QV_LOG_DEBUG);
            EXPECT_EQ(c.tlog.lines[0].second, r.line);
        } else {
            EXPECT_TRUE(c.tlog.lines.empty());
        }
    }
}

// ---------------------------------------------------------------------------
// Checked calls and the small helpers

VkResult returns(VkResult res)
{
    // Passes its argument through, which lets the test choose the result while the text of the
    // checked call stays the same for each row.
    return res;
}

TEST(VkHelpers, CheckedCallLogsFailuresWithTheCallText)
{
    struct row {
        VkResult res;
        const char *name; // in the error line, or NULL for none
    };
    // VK_TIMEOUT and VK_SUBOPTIMAL_KHR are positive codes that Vulkan does not class as errors,
    // yet they are logged too: whatever differs from VK_SUCCESS counts. A value without a name
    // falls back to "unknown error".
    const row rows[] = {
        { VK_SUCCESS, nullptr },
        { VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST" },
        { VK_TIMEOUT, "VK_TIMEOUT" },
        { VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR" },
        { (VkResult) -77, "unknown error" },
    };
    for (const row &r : rows) {
        vk_test_log tlog;
        tlog.clear();
        // The error line names the place of the call, so VK_CALL has to stay on the line directly
        // below this one.
        const int line = __LINE__ + 1;
        const VkResult got = VK_CALL(tlog.log, returns(r.res));
        EXPECT_EQ(got, r.res);
        // The trace line carries the source text of the argument, r.res, and not its value. It is
        // written on success as well, which is why a successful call leaves exactly one line.
        EXPECT_TRUE(tlog.contains("returns(r.res)", QV_LOG_TRACE));
        if (!r.name) {
            EXPECT_EQ(tlog.lines.size(), 1u);
            continue;
        }
        ASSERT_EQ(tlog.lines.size(), 2u);
        EXPECT_EQ(tlog.lines[1].first, QV_LOG_ERROR);
        const std::string expect = std::string("returns(r.res): ") + r.name + " (";
        // rfind with position 0 matches at the start only, so this is a prefix test. The file
        // position is searched for further on, because a directory may precede the file name.
        EXPECT_EQ(tlog.lines[1].second.rfind(expect, 0), 0u) << tlog.lines[1].second;
        const std::string where = "test_vk_chains.cpp:" + std::to_string(line) + ")";
        EXPECT_NE(tlog.lines[1].second.find(where), std::string::npos) << tlog.lines[1].second;
    }
}

TEST(VkHelpers, HasExt)
{
    log_ctx c;
    const char *names[] = { "VK_KHR_swapchain", "VK_EXT_external_memory_dma_buf" };
    // The context borrows this local array, so names has to live as long as the lookups below use
    // it.
    c.vk->exts.elem = names;
    c.vk->exts.num = 2;
    EXPECT_TRUE(vk_has_ext(c.vk, "VK_KHR_swapchain"));
    EXPECT_TRUE(vk_has_ext(c.vk, "VK_EXT_external_memory_dma_buf"));
    // Names must match in full. A longer name that begins with a listed one is refused, and so is
    // a mere prefix such as VK_KHR_swap.
    EXPECT_FALSE(vk_has_ext(c.vk, "VK_KHR_swapchain_mutable_format"));
    EXPECT_FALSE(vk_has_ext(c.vk, "VK_KHR_swap"));
    EXPECT_FALSE(vk_has_ext(c.vk, ""));
    EXPECT_FALSE(vk_has_ext(c.vk, nullptr));
    c.vk->exts = {};
    EXPECT_FALSE(vk_has_ext(c.vk, "VK_KHR_swapchain"));
}

// Holds the name as a std::string because the pointer in the info structure need not stay valid
// after the call.
struct name_call {
    VkDevice dev;
    VkObjectType type;
    uint64_t handle;
    std::string name;
};
// Global because the Vulkan entry point has no user pointer through which a test could hand in its
// own list. The test clears it first for the same reason.
std::vector<name_call> name_calls;

VKAPI_ATTR VkResult VKAPI_CALL mock_set_name(VkDevice dev, const VkDebugUtilsObjectNameInfoEXT *info)
{
    name_calls.push_back({ dev, info->objectType, info->objectHandle, info->pObjectName });
    return VK_SUCCESS;
}

TEST(VkHelpers, SetNameOnlyWithTheFunctionAndADevice)
{
    log_ctx c;
    name_calls.clear();
    vk_set_name(c.vk, VK_OBJECT_TYPE_SEMAPHORE, 0x1234, "cmd");
    EXPECT_TRUE(name_calls.empty());

    c.vk->SetDebugUtilsObjectNameEXT = mock_set_name;
    vk_set_name(c.vk, VK_OBJECT_TYPE_SEMAPHORE, 0x1234, "cmd");
    EXPECT_TRUE(name_calls.empty()); // no device yet

    // An arbitrary non-null handle: the mock stores it and does not look behind it.
    c.vk->dev = reinterpret_cast<VkDevice>(uintptr_t(0x42));
    vk_set_name(c.vk, VK_OBJECT_TYPE_QUEUE, 0x99, "graphics");
    ASSERT_EQ(name_calls.size(), 1u);
    EXPECT_EQ(name_calls[0].dev, c.vk->dev);
    EXPECT_EQ(name_calls[0].type, VK_OBJECT_TYPE_QUEUE);
    EXPECT_EQ(name_calls[0].handle, 0x99u);
    EXPECT_EQ(name_calls[0].name, "graphics");
}

TEST(VkHelpers, Lcm)
{
    struct row {
        size_t a, b, lcm;
    };
    // Zero means no requirement, so a pair with one zero gives the other value: 0 and 7 give 7,
    // where the mathematical result would be 0. The last row has a result of 3 * 2^40, which needs
    // a 64-bit size_t.
    const row rows[] = {
        { 0, 0, 0 },   { 0, 7, 7 },   { 7, 0, 7 },      { 1, 1, 1 },
        { 4, 6, 12 },  { 6, 4, 12 },  { 256, 64, 256 }, { 3, 5, 15 },
        { 12, 12, 12 }, { (size_t) 1 << 40, 3, (size_t) 3 << 40 },
    };
    for (const row &r : rows)
        EXPECT_EQ(vk_lcm(r.a, r.b), r.lcm) << r.a << " " << r.b;
}

} // namespace
