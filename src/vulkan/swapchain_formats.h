// The surface format choice of the Vulkan swapchain, on its own so that it
// can be checked against any list of surface formats.
#pragma once

#include <vulkan/vulkan.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/gpu.h>

// The colour space of a surface colour space (HDR metadata empty); false
// when the library cannot produce it.
bool vk_map_color_space(VkColorSpaceKHR space, qv_color_space *out);

// The index of the surface entry that best carries content of `hint` on
// `gpu` (a Vulkan GPU), or -1 when no entry has a usable format.
int vk_choose_surf_format(qv_gpu gpu, const VkSurfaceFormatKHR *formats, int num_formats,
                          const qv_color_space *hint);
