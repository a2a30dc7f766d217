// Feeds arbitrary bytes to the Vulkan backend's reader of "QVVK" cached
// programs: the section split, the hash check and the checks that keep
// foreign SPIR-V and pipeline cache data away from the driver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/byte_order.h"
#include "vulkan/gpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly `size` bytes, so that reading past it is caught.
    uint8_t *blob = size ? static_cast<uint8_t *>(malloc(size)) : nullptr;
    if (size)
        memcpy(blob, data, size);

    // Take the signature from the blob itself, so that the sections are
    // reached; a second parse with another signature must refuse.
    const uint64_t sig = size >= 16 ? qv_get_le64(blob + 8) : 0;
    vk_program_bytes prog = {};
    const bool intact = vk_program_intact(blob, size);
    if (vk_program_parse(blob, size, sig, &prog)) {
        (void) intact;
        // Every section lies inside the blob.
        for (const qv_str &s : prog.sect) {
            if (s.len && (s.buf < blob || s.buf + s.len > blob + size))
                abort();
        }
        for (bool needed : { false, true }) {
            vk_program_spirv_ok(prog.sect[VK_SECT_VERT], needed);
            vk_program_spirv_ok(prog.sect[VK_SECT_COMP], needed);
        }

        // A device whose identity matches the cache header half of the time.
        VkPhysicalDeviceProperties props = {};
        const qv_str cache = prog.sect[VK_SECT_CACHE];
        if (cache.len >= 16 + VK_UUID_SIZE && (sig & 1)) {
            props.vendorID = qv_get_le32(cache.buf + 8);
            props.deviceID = qv_get_le32(cache.buf + 12);
            memcpy(props.pipelineCacheUUID, cache.buf + 16, VK_UUID_SIZE);
        }
        vk_program_cache_data_ok(props, cache);
        vk_program_bytes other = {};
        if (vk_program_parse(blob, size, sig + 1, &other))
            abort();
    }
    free(blob);
    return 0;
}
