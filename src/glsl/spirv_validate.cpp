// Validation of SPIR-V modules that come from outside the process (cached
// programs), with the SPIR-V tools the compiler is built on.
#include <cstring>

#include <spirv-tools/libspirv.h>

#include "glsl/spirv.h"
#include "log.h"

namespace {

spv_target_env target_env(qv_spirv spirv)
{
    const uint32_t minor = (spirv->env_version >> 12) & 0x3FF;
    switch (minor) {
    case 0: return SPV_ENV_VULKAN_1_0;
    case 1: return spirv->spv_version >= 0x10400 ? SPV_ENV_VULKAN_1_1_SPIRV_1_4 : SPV_ENV_VULKAN_1_1;
    case 2: return SPV_ENV_VULKAN_1_2;
    default: return SPV_ENV_VULKAN_1_3;
    }
}

} // namespace

bool qv_spirv_validate(qv_spirv spirv, qv_str code)
{
    if (!code.len || code.len % 4 != 0)
        return false;
    spv_context ctx = spvContextCreate(target_env(spirv));
    if (!ctx)
        return false;
    // The words are copied: the bytes need not be aligned for uint32_t.
    const size_t n = code.len / 4;
    uint32_t *words = new uint32_t[n];
    memcpy(words, code.buf, code.len);
    spv_diagnostic diag = nullptr;
    const spv_result_t res = spvValidateBinary(ctx, words, n, &diag);
    if (res != SPV_SUCCESS && diag)
        QV_DEBUG(spirv->log, "Invalid SPIR-V module: %s", diag->error);
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    delete[] words;
    return res == SPV_SUCCESS;
}
