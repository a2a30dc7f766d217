// Internals of the Vulkan context shared with its tests: the debug messenger
// callback, function loading, the queue locks and the last step of creation.
#pragma once

#include <cstdint>

#include "common.h"

// The debug-utils messenger callback; `priv` is the qv_log of the instance.
VkBool32 VKAPI_PTR vk_debug_utils_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                           VkDebugUtilsMessageTypeFlagsEXT types,
                                           const VkDebugUtilsMessengerCallbackDataEXT *data,
                                           void *priv);

// One row of the function tables: the Vulkan name, where it is stored, and
// whether it is loaded with vkGetDeviceProcAddr.
struct vk_fun {
    const char *name;
    void (*store)(vk_ctx *vk, PFN_vkVoidFunction fn);
    bool device_level;
};

// Loads one row; a null result is stored too. A name ending in "KHR" or
// "EXT" that does not resolve is tried again without that suffix.
void vk_load_function(vk_ctx *vk, const vk_fun *row);

// Whether the context's features hold the four the backend needs; logs the
// first one missing.
bool vk_check_required_features(vk_ctx *vk);

// One normal mutex per queue of every family, and the built-in lock pair.
void vk_init_queue_locks(vk_ctx *vk, const VkQueueFamilyProperties *qfs, int num_qfs);

// Creates the allocator and the GPU and fills the public fields.
bool vk_context_finalize(vk_ctx *vk, int max_glsl_version);
