// Facts of the Vulkan registry (names, structure sizes, promotions and the
// feature normalisation, generated at build time from vk.xml), structure
// chains, and the translation of the library's handle kinds.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include <vorerovez/gpu.h>

struct vk_ctx;

// ---------------------------------------------------------------------------
// Registry tables (generated). Every lookup answers for values outside the
// table with its fallback: a fixed text, 0, or nothing done.

const char *vk_result_name(int32_t res);          // "unknown error"
const char *vk_format_name(uint32_t fmt);         // "unknown format"
const char *vk_color_space_name(uint32_t space);  // "unknown color space"
const char *vk_handle_type_name(uint32_t bit);    // "unknown handle type"
const char *vk_alpha_mode_name(uint32_t bit);     // "unknown alpha mode"
const char *vk_surface_transform_name(uint32_t bit); // "unknown surface transform"
const char *vk_obj_type_name(uint32_t type);      // "unknown object"
size_t vk_struct_size(uint32_t stype);            // 0
uint32_t vk_ext_promoted_ver(const char *ext);    // 0

// Merges the true members of the feature chain `in` (may be NULL) into the
// chain headed by `out`, placing each member in the form the packed API
// version `api_ver` asks for (0: both the core-version and the extension
// form). Structures it adds are allocated under `alloc`. Never clears.
void vk_features_normalize(void *alloc, const VkPhysicalDeviceFeatures2 *in, uint32_t api_ver,
                           VkPhysicalDeviceFeatures2 *out);

// ---------------------------------------------------------------------------
// Structure chains

// The first structure of the chain (the head included) of that type, or NULL.
const void *vk_find_struct(const void *chain, VkStructureType stype);
// Appends `in` (which may head a chain itself; NULL does nothing) after the
// last structure of `chain`.
void vk_link_struct(void *chain, const void *in);
// A deep copy under `alloc`; NULL for a NULL chain. Only for structure types
// the size table knows.
void *vk_chain_memdup(void *alloc, const void *in);
// The structure of that type in the chain; appended zero-filled when absent.
void *vk_chain_find_or_add(void *alloc, void *chain, VkStructureType stype);

// ---------------------------------------------------------------------------
// Handle kinds

VkExternalMemoryHandleTypeFlagBits vk_mem_handle_type(qv_handle_type type);
VkExternalSemaphoreHandleTypeFlagBits vk_sync_handle_type(qv_handle_type type);
// Whether the queried properties allow import (or export) of the kind; logs
// at debug level when not.
bool vk_external_mem_check(vk_ctx *vk, const VkExternalMemoryProperties *props,
                           qv_handle_type type, bool import);
