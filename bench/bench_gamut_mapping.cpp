// Gamut LUT generation at the colour-mapping stage's default grid and at twice
// that along every axis, with a growing number of worker threads.
#include <vector>

#include <benchmark/benchmark.h>

#include "gamut_mapping_internal.h"

namespace {

// Arguments: scale of the default 23 x 32 x 128 grid, maximum threads.
void BM_GamutLut(benchmark::State &state, const qv_gamut_map_function *fn)
{
    const int scale = (int) state.range(0);
    qv_gamut_map_params p{};
    p.function = fn;
    p.input_gamut = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_2020);
    p.output_gamut = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709);
    p.min_luma = 0.0623f; // PQ of about 0.2 cd/m^2
    p.max_luma = 0.5806f; // PQ of about 203 cd/m^2
    p.lut_size_I = 23 * scale;
    p.lut_size_C = 32 * scale;
    p.lut_size_h = 128 * scale;
    p.lut_stride = 4;

    std::vector<float> lut((size_t) p.lut_size_I * p.lut_size_C * p.lut_size_h * p.lut_stride);
    const gamut_map_run run = { (int) state.range(1), nullptr, nullptr };
    for (auto _ : state) {
        bool ok = gamut_map_generate_run(lut.data(), &p, &run);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.counters["entries"] = (double) p.lut_size_I * p.lut_size_C * p.lut_size_h;
}

void thread_args(benchmark::internal::Benchmark *b)
{
    for (int scale : { 1, 2 })
        for (int threads : { 1, 2, 4, 8, 32 })
            b->Args({ scale, threads });
}

BENCHMARK_CAPTURE(BM_GamutLut, perceptual, &qv_gamut_map_perceptual)
    ->Apply(thread_args)->ArgNames({ "scale", "threads" })
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_GamutLut, relative, &qv_gamut_map_relative)
    ->Apply(thread_args)->ArgNames({ "scale", "threads" })
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
