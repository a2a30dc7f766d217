// Round trip of an empty command on lavapipe: begin, submit and poll until
// it has completed, in microseconds.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdint>

#include <vorerovez/log.h>
#include <vorerovez/vulkan.h>

#include "vulkan/command.h"
#include "vulkan/common.h"

namespace {

PFN_vkGetInstanceProcAddr system_loader()
{
    void *lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"))
               : nullptr;
}

void BM_EmptyCommandRoundTrip(benchmark::State &state)
{
    qv_log_params lparams = qv_log_default_params;
    lparams.log_level = QV_LOG_ERROR;
    lparams.log_cb = [](void *, int, const char *msg) { fprintf(stderr, "%s\n", msg); };
    qv_log log = qv_log_create(&lparams);

    qv_vulkan_params params = qv_vulkan_default_params;
    params.get_proc_addr = system_loader();
    params.allow_software = true;
    qv_vulkan vk = params.get_proc_addr ? qv_vulkan_create(log, &params) : nullptr;
    if (!vk) {
        state.SkipWithError("no Vulkan device");
        qv_log_destroy(&log);
        return;
    }

    vk_ctx *ctx = vk_ctx_of(vk);
    for (auto _ : state) {
        vk_cmd *cmd = vk_cmd_begin(ctx, ctx->pool_graphics, nullptr);
        if (!cmd || !vk_cmd_submit(ctx, &cmd)) {
            state.SkipWithError("command failed");
            break;
        }
        vk_poll_commands(ctx, UINT64_MAX);
    }

    qv_vulkan_destroy(&vk);
    qv_log_destroy(&log);
}

BENCHMARK(BM_EmptyCommandRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
