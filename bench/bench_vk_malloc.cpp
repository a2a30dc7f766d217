// Benchmark of the device memory allocator on the software Vulkan driver:
// one slice taken and returned, for small, medium and large requests.
#include <benchmark/benchmark.h>

#include "vk_bench.h"
#include "vulkan/common.h"
#include "vulkan/malloc.h"

namespace {

// One device for the whole program, made on first use.
vk_malloc *device_allocator()
{
    static vk_bench_device dev;
    return dev.vk ? vk_ctx_of(dev.vk)->ma : nullptr;
}

// A host-visible transfer buffer of the given size, as buffers ask for it.
void BM_SliceFree(benchmark::State &state)
{
    vk_malloc *ma = device_allocator();
    if (!ma) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    vk_malloc_params params = {};
    params.reqs.size = (VkDeviceSize) state.range(0);
    params.reqs.alignment = 1;
    params.reqs.memoryTypeBits = ~0u;
    params.required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    params.buf_usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    params.debug_tag = "bench";

    for (auto _ : state) {
        vk_memslice slice;
        if (!vk_malloc_slice(ma, &slice, &params)) {
            state.SkipWithError("allocation failed");
            break;
        }
        benchmark::DoNotOptimize(slice.data);
        vk_malloc_free(ma, &slice);
    }
}
BENCHMARK(BM_SliceFree)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);

} // namespace

BENCHMARK_MAIN();
