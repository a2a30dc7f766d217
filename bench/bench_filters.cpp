// Weight-table generation for the scalers: a polar profile and a separable
// table at a 4x downscale, as the renderer regenerates them on a change.
#include <benchmark/benchmark.h>

#include <vorerovez/filters.h>

namespace {

void generate(benchmark::State &state, const qv_filter_params &params)
{
    for (auto _ : state) {
        qv_filter f = qv_filter_generate(nullptr, &params);
        benchmark::DoNotOptimize(f);
        qv_filter_free(&f);
    }
}

void BM_generate_ewa_lanczos_polar_1024(benchmark::State &state)
{
    qv_filter_params p = {};
    p.config = qv_filter_ewa_lanczos;
    p.lut_entries = 1024;
    p.cutoff = 0.001f;
    generate(state, p);
}
BENCHMARK(BM_generate_ewa_lanczos_polar_1024)->Unit(benchmark::kMicrosecond);

void BM_generate_lanczos_downscale_4x(benchmark::State &state)
{
    qv_filter_params p = {};
    p.config = qv_filter_lanczos;
    p.lut_entries = 64;
    p.filter_scale = 4.0f;
    p.max_row_size = 16384 / 4;
    p.row_stride_align = 4;
    generate(state, p);
}
BENCHMARK(BM_generate_lanczos_downscale_4x)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
