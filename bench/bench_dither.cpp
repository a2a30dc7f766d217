// Blue-noise matrix generation, which a renderer runs once for its dither
// texture: the default side of 64 and the largest, 256.
#include <benchmark/benchmark.h>

#include <vector>

#include <vorerovez/dither.h>

namespace {

void BM_generate_blue_noise(benchmark::State &state)
{
    const int size = (int) state.range(0);
    std::vector<float> data((size_t) size * size);
    for (auto _ : state) {
        qv_generate_blue_noise(data.data(), size);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_generate_blue_noise)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
