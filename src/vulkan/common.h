// The Vulkan device context shared by every file of the backend: the loaded
// function pointers, the enabled features, the command pools, the queue
// locks, the submitted commands and the failed flag; and the checked-call
// convention every Vulkan call of the backend follows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <vulkan/vulkan.h>

#include <vorerovez/vulkan.h>

#include "../gpu.h"
#include "log.h"
#include "qv_alloc.h"

// Host allocation callbacks of every create and destroy call: none.
#define QV_VK_ALLOC nullptr

struct vk_cmd;
struct vk_cmdpool;
struct vk_malloc;
struct vk_callback;

// The functions the context loads once the instance is known (instance
// level, through the host's vkGetInstanceProcAddr).
#define VK_INSTANCE_FUNCS(X)                       \
    X(CreateDevice)                                \
    X(EnumerateDeviceExtensionProperties)          \
    X(GetDeviceProcAddr)                           \
    X(GetPhysicalDeviceExternalBufferProperties)   \
    X(GetPhysicalDeviceExternalSemaphoreProperties) \
    X(GetPhysicalDeviceFeatures2KHR)               \
    X(GetPhysicalDeviceFormatProperties)           \
    X(GetPhysicalDeviceFormatProperties2KHR)       \
    X(GetPhysicalDeviceImageFormatProperties2KHR)  \
    X(GetPhysicalDeviceMemoryProperties)           \
    X(GetPhysicalDeviceProperties)                 \
    X(GetPhysicalDeviceProperties2)                \
    X(GetPhysicalDeviceQueueFamilyProperties)      \
    X(GetPhysicalDeviceSurfaceCapabilitiesKHR)     \
    X(GetPhysicalDeviceSurfaceFormatsKHR)          \
    X(GetPhysicalDeviceSurfacePresentModesKHR)     \
    X(GetPhysicalDeviceSurfaceSupportKHR)

// Device-level functions every device has (loaded with vkGetDeviceProcAddr).
#define VK_DEVICE_FUNCS(X)            \
    X(AllocateCommandBuffers)         \
    X(AllocateDescriptorSets)         \
    X(AllocateMemory)                 \
    X(BeginCommandBuffer)             \
    X(BindBufferMemory)               \
    X(BindImageMemory)                \
    X(CmdBeginDebugUtilsLabelEXT)     \
    X(CmdBindDescriptorSets)          \
    X(CmdBindIndexBuffer)             \
    X(CmdBindPipeline)                \
    X(CmdBindVertexBuffers)           \
    X(CmdBlitImage)                   \
    X(CmdClearColorImage)             \
    X(CmdCopyBuffer)                  \
    X(CmdCopyBufferToImage)           \
    X(CmdCopyImage)                   \
    X(CmdCopyImageToBuffer)           \
    X(CmdDispatch)                    \
    X(CmdDraw)                        \
    X(CmdDrawIndexed)                 \
    X(CmdEndDebugUtilsLabelEXT)       \
    X(CmdPushConstants)               \
    X(CmdResetQueryPool)              \
    X(CmdSetScissor)                  \
    X(CmdSetViewport)                 \
    X(CmdUpdateBuffer)                \
    X(CmdWriteTimestamp2KHR)          \
    X(CreateBuffer)                   \
    X(CreateBufferView)               \
    X(CreateCommandPool)              \
    X(CreateComputePipelines)         \
    X(CreateDescriptorPool)           \
    X(CreateDescriptorSetLayout)      \
    X(CreateFence)                    \
    X(CreateGraphicsPipelines)        \
    X(CreateImage)                    \
    X(CreateImageView)                \
    X(CreatePipelineCache)            \
    X(CreatePipelineLayout)           \
    X(CreateQueryPool)                \
    X(CreateSampler)                  \
    X(CreateSemaphore)                \
    X(CreateShaderModule)             \
    X(DestroyBuffer)                  \
    X(DestroyBufferView)              \
    X(DestroyCommandPool)             \
    X(DestroyDescriptorPool)          \
    X(DestroyDescriptorSetLayout)     \
    X(DestroyDevice)                  \
    X(DestroyFence)                   \
    X(DestroyImage)                   \
    X(DestroyImageView)               \
    X(DestroyPipeline)                \
    X(DestroyPipelineCache)           \
    X(DestroyPipelineLayout)          \
    X(DestroyQueryPool)               \
    X(DestroySampler)                 \
    X(DestroySemaphore)               \
    X(DestroyShaderModule)            \
    X(DeviceWaitIdle)                 \
    X(EndCommandBuffer)               \
    X(FlushMappedMemoryRanges)        \
    X(FreeCommandBuffers)             \
    X(FreeMemory)                     \
    X(GetBufferMemoryRequirements)    \
    X(GetDeviceQueue)                 \
    X(GetImageMemoryRequirements2)    \
    X(GetImageSubresourceLayout)      \
    X(GetPipelineCacheData)           \
    X(GetQueryPoolResults)            \
    X(InvalidateMappedMemoryRanges)   \
    X(MapMemory)                      \
    X(QueueWaitIdle)                  \
    X(ResetFences)                    \
    X(ResetQueryPool)                 \
    X(SetDebugUtilsObjectNameEXT)     \
    X(UpdateDescriptorSets)           \
    X(WaitForFences)                  \
    X(WaitSemaphores)

// Device-level functions of optional extensions (see the extension table of
// context.cpp, which says which extension brings which function).
#define VK_EXT_DEVICE_FUNCS(X)             \
    X(AcquireNextImageKHR)                 \
    X(CreateSwapchainKHR)                  \
    X(DestroySwapchainKHR)                 \
    X(GetSwapchainImagesKHR)               \
    X(QueuePresentKHR)                     \
    X(CmdPushDescriptorSetKHR)             \
    X(GetMemoryFdKHR)                      \
    X(GetMemoryFdPropertiesKHR)            \
    X(GetMemoryWin32HandleKHR)             \
    X(GetMemoryHostPointerPropertiesEXT)   \
    X(GetSemaphoreFdKHR)                   \
    X(GetSemaphoreWin32HandleKHR)          \
    X(SetHdrMetadataEXT)                   \
    X(GetImageDrmFormatModifierPropertiesEXT) \
    X(ExportMetalObjectsEXT)               \
    X(AcquireFullScreenExclusiveModeEXT)   \
    X(CmdPipelineBarrier2KHR)              \
    X(QueueSubmit2KHR)                     \
    X(CmdBeginRenderingKHR)                \
    X(CmdEndRenderingKHR)

// Types of the entry points that only Windows or Metal headers declare; the
// pointers are loaded by name and never called on other platforms.
using PFN_vkGetMemoryWin32HandleKHR = PFN_vkVoidFunction;
using PFN_vkGetSemaphoreWin32HandleKHR = PFN_vkVoidFunction;
using PFN_vkExportMetalObjectsEXT = PFN_vkVoidFunction;
using PFN_vkAcquireFullScreenExclusiveModeEXT = PFN_vkVoidFunction;

// The built-in queue locks of one family: one mutex per queue.
struct vk_queue_family_locks {
    std::mutex *locks; // new[]-allocated, `num` entries
    int num;
};

// A timeline point.
struct vk_sync {
    VkSemaphore sem;
    uint64_t value;
};

// The private part of qv_vulkan_t; one allocation holds both. Fields are
// zero until set; the C++ members (mutexes) are constructed in place.
struct vk_ctx : qv_vulkan_t {
    // Guards the pools' recycled commands and current queues, cmds_pending
    // and the callback cursor (command.cpp); released around every wait.
    std::recursive_mutex lock;

    vk_malloc *ma;
    qv_vk_inst internal_instance; // made here, destroyed with the context; else NULL
    qv_log log;

    VkInstance inst;
    VkPhysicalDevice physd;
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceFeatures2 features; // head of the enabled chain, both forms
    uint32_t api_ver;                   // device version, capped by the instance's
    VkDevice dev;

    bool imported;              // the device is the host's
    std::atomic<bool> failed;   // fatal command errors; never cleared

    qv_array<const char *> exts; // enabled device extensions

    qv_array<vk_cmdpool *> pools;
    vk_cmdpool *pool_graphics;
    vk_cmdpool *pool_compute;
    vk_cmdpool *pool_transfer;
    qv_array<qv_vulkan_queue> pub_queues; // backs qv_vulkan_t::queues

    // Per queue family (indexed by family), the built-in locks.
    qv_array<vk_queue_family_locks> queue_locks;
    void (*lock_queue_fn)(void *queue_ctx, uint32_t qf, uint32_t qidx);
    void (*unlock_queue_fn)(void *queue_ctx, uint32_t qf, uint32_t qidx);
    void *queue_ctx;

    // Submitted commands, oldest first.
    qv_array<vk_cmd *> cmds_pending;
    // The callback cursor shared by nested runs of completion callbacks: the
    // next one to run and how many are left.
    const vk_callback *cb_next;
    int cb_left;

    // The function-pointer table, named after the functions without "vk".
    PFN_vkGetInstanceProcAddr GetInstanceProcAddr;
#define VK_DECLARE_FN(name) PFN_vk##name name;
    VK_INSTANCE_FUNCS(VK_DECLARE_FN)
    VK_DEVICE_FUNCS(VK_DECLARE_FN)
    VK_EXT_DEVICE_FUNCS(VK_DECLARE_FN)
#undef VK_DECLARE_FN
};

inline vk_ctx *vk_ctx_of(qv_vulkan vk)
{
    return static_cast<vk_ctx *>(const_cast<qv_vulkan_t *>(vk));
}

// Runs the queue lock pair in force around one queue operation.
inline void vk_queue_lock(vk_ctx *vk, uint32_t qf, uint32_t qidx)
{
    vk->lock_queue_fn(vk->queue_ctx, qf, qidx);
}
inline void vk_queue_unlock(vk_ctx *vk, uint32_t qf, uint32_t qidx)
{
    vk->unlock_queue_fn(vk->queue_ctx, qf, qidx);
}

// Whether an extension is among the enabled device extensions.
bool vk_has_ext(const vk_ctx *vk, const char *name);

// ---------------------------------------------------------------------------
// Checked calls: a trace line with the call's source text before it and, for
// any result other than VK_SUCCESS, an error line with the text, the result's
// name, the source file and the line. The expression yields the VkResult.

VkResult vk_check_result(qv_log log, VkResult res, const char *text, const char *file, int line);

#define VK_CALL(log, call)                                                         \
    (QV_TRACE((log), "%s", #call),                                                 \
     vk_check_result((log), (call), #call, QV_SRC_FILE, __LINE__))

// Prints a packed API version as "%d.%d.%d" arguments.
#define VK_VER_ARGS(v) (int) VK_API_VERSION_MAJOR(v), (int) VK_API_VERSION_MINOR(v), \
                       (int) VK_API_VERSION_PATCH(v)

// Names a Vulkan object through the debug-utils call when it is loaded.
void vk_set_name(vk_ctx *vk, VkObjectType type, uint64_t handle, const char *name);

// Least common multiple (lcm(0, x) = x).
size_t vk_lcm(size_t a, size_t b);
