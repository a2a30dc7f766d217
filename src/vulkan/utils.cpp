// Structure chains, the translation of the library's handle kinds into Vulkan
// handle bits, and the small helpers of the checked-call convention.
#include <cassert>
#include <cstring>
#include <numeric>

#include "common.h"
#include "utils.h"

namespace {

// Each Vulkan structure that can be chained starts with sType and pNext. This view of the common
// header is enough to walk a chain without knowing the type of any link.
const VkBaseInStructure *as_base(const void *s)
{
    return static_cast<const VkBaseInStructure *>(s);
}

VkBaseOutStructure *as_base_out(void *s)
{
    return static_cast<VkBaseOutStructure *>(s);
}

} // namespace

// ---------------------------------------------------------------------------
// Structure chains

const void *vk_find_struct(const void *chain, VkStructureType stype)
{
    for (const VkBaseInStructure *s = as_base(chain); s; s = s->pNext) {
        if (s->sType == stype)
            return s;
    }
    return nullptr;
}

void vk_link_struct(void *chain, const void *in)
{
    assert(chain);
    if (!in)
        return;
    VkBaseOutStructure *s = as_base_out(chain);
    // The walk goes to the end, so links made earlier are kept. `in` must not already be part of
    // this chain: the last pNext would then point back into it and later walks would never end.
    while (s->pNext)
        s = s->pNext;
    // The chain's pNext members are non-const in the structures the backend
    // builds; `in` only heads further structures of the same chain.
    s->pNext = static_cast<VkBaseOutStructure *>(const_cast<void *>(in));
}

void *vk_chain_memdup(void *alloc, const void *in)
{
    void *head = nullptr;
    VkBaseOutStructure *tail = nullptr;
    for (const VkBaseInStructure *s = as_base(in); s; s = s->pNext) {
        // The header does not tell how long a structure is, so the table gives the size for its
        // sType. A type the table lacks yields 0, which would leave no room even for the header
        // written below.
        const size_t size = vk_struct_size(s->sType);
        assert(size);
        auto *copy = static_cast<VkBaseOutStructure *>(qv_memdup(alloc, s, size));
        // The copied bytes still hold the source's pNext. Clearing it ends the new chain here
        // until the next round links its own copy, so the two chains never share a link.
        copy->pNext = nullptr;
        if (tail)
            tail->pNext = copy;
        else
            head = copy;
        tail = copy;
    }
    return head;
}

void *vk_chain_find_or_add(void *alloc, void *chain, VkStructureType stype)
{
    assert(chain);
    VkBaseOutStructure *s = as_base_out(chain);
    for (;;) {
        // The head is tested too, so asking for the head's own type returns `chain` itself. When
        // nothing matches, the loop leaves `s` on the last structure, where the new one is
        // attached.
        if (s->sType == stype)
            return s;
        if (!s->pNext)
            break;
        s = s->pNext;
    }
    const size_t size = vk_struct_size(stype);
    assert(size);
    // The zero fill also leaves pNext null, so the added structure is a proper end of the chain
    // once its sType is set.
    auto *added = static_cast<VkBaseOutStructure *>(qv_zalloc(alloc, size));
    added->sType = stype;
    s->pNext = added;
    return added;
}

// ---------------------------------------------------------------------------
// Handle kinds

VkExternalMemoryHandleTypeFlagBits vk_mem_handle_type(qv_handle_type type)
{
    // Switching on int lets the bare values 0, 32 and 64 stand beside the named kinds. They map to
    // no bit; a value not listed asserts, and returns 0 where asserts are compiled out.
    switch ((int) type) {
    case 0: return (VkExternalMemoryHandleTypeFlagBits) 0;
    case QV_HANDLE_FD: return VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    case QV_HANDLE_WIN32: return VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT;
    case QV_HANDLE_WIN32_KMT: return VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT;
    case QV_HANDLE_DMA_BUF: return VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
    case QV_HANDLE_HOST_PTR: return VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    case 32:
    case 64: return (VkExternalMemoryHandleTypeFlagBits) 0;
    }
    assert(!"unreachable");
    return (VkExternalMemoryHandleTypeFlagBits) 0;
}

VkExternalSemaphoreHandleTypeFlagBits vk_sync_handle_type(qv_handle_type type)
{
    switch ((int) type) {
    case 0: return (VkExternalSemaphoreHandleTypeFlagBits) 0;
    case QV_HANDLE_FD: return VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
    case QV_HANDLE_WIN32: return VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT;
    case QV_HANDLE_WIN32_KMT: return VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT;
    // DMA-BUF and host pointers have a memory handle bit above but no semaphore bit, so they share
    // the 0 result here.
    case QV_HANDLE_DMA_BUF:
    case QV_HANDLE_HOST_PTR:
    case 32:
    case 64: return (VkExternalSemaphoreHandleTypeFlagBits) 0;
    }
    assert(!"unreachable");
    return (VkExternalSemaphoreHandleTypeFlagBits) 0;
}

bool vk_external_mem_check(vk_ctx *vk, const VkExternalMemoryProperties *props,
                           qv_handle_type type, bool import)
{
    const VkExternalMemoryFeatureFlags need = import ? VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT
                                                     : VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT;
    if (props->externalMemoryFeatures & need)
        return true;
    // The name comes from the Vulkan bit, whereas the hex number in the message is the library's
    // own value of the kind.
    const char *name = vk_handle_type_name(vk_mem_handle_type(type));
    if (import)
        QV_DEBUG(vk->log, "Handle type %s (0x%x) is not importable", name, (unsigned) type);
    else
        QV_DEBUG(vk->log, "Handle type %s (0x%x) is not exportable", name, (unsigned) type);
    return false;
}

// ---------------------------------------------------------------------------
// Helpers of common.h

VkResult vk_check_result(qv_log log, VkResult res, const char *text, const char *file, int line)
{
    // Positive status codes such as VK_INCOMPLETE are logged as errors too. The result passes
    // through unchanged, so the caller still decides what to do with it.
    if (res != VK_SUCCESS)
        QV_ERR(log, "%s: %s (%s:%d)", text, vk_result_name(res), file, line);
    return res;
}

bool vk_has_ext(const vk_ctx *vk, const char *name)
{
    if (!name)
        return false;
    for (const char *ext : vk->exts) {
        if (ext && strcmp(ext, name) == 0)
            return true;
    }
    return false;
}

void vk_set_name(vk_ctx *vk, VkObjectType type, uint64_t handle, const char *name)
{
    // Without the debug-utils entry point or a device there is nothing to call, so callers may
    // name objects unconditionally.
    if (!vk->SetDebugUtilsObjectNameEXT || !vk->dev)
        return;
    const VkDebugUtilsObjectNameInfoEXT info = {
        .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
        .objectType = type,
        .objectHandle = handle,
        .pObjectName = name,
    };
    VK_CALL(vk->log, vk->SetDebugUtilsObjectNameEXT(vk->dev, &info));
}

size_t vk_lcm(size_t a, size_t b)
{
    // Zero counts as no requirement, so the other value wins and two zeros give 0. The early
    // returns also keep gcd(0, 0) = 0 from becoming a divisor.
    if (!a)
        return b;
    if (!b)
        return a;
    // Dividing before multiplying keeps the intermediate value no larger than the result: 12 and 8
    // give 12 / 4 * 8 = 24 rather than passing through 96.
    return a / std::gcd(a, b) * b;
}
