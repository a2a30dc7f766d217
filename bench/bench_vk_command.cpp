// Round trip of an empty command on lavapipe: begin, submit and poll until
// it has completed, in microseconds.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "vk_bench.h"
#include "vulkan/command.h"
#include "vulkan/common.h"

namespace {

void BM_EmptyCommandRoundTrip(benchmark::State &state)
{
    vk_bench_device dev;
    if (!dev.vk) {
        state.SkipWithError("no Vulkan device");
        return;
    }

    vk_ctx *ctx = vk_ctx_of(dev.vk);
    for (auto _ : state) {
        vk_cmd *cmd = vk_cmd_begin(ctx, ctx->pool_graphics, nullptr);
        if (!cmd || !vk_cmd_submit(ctx, &cmd)) {
            state.SkipWithError("command failed");
            break;
        }
        vk_poll_commands(ctx, UINT64_MAX);
    }
}

BENCHMARK(BM_EmptyCommandRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
