// The dispatcher's per-frame path: finishing a shader whose pass exists (same
// shape, new values) beside one whose pass must be made (text produced, no
// compiler behind it), with the heap allocations of each counted.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "dispatch.h"
#include "gpu.h"
#include "support/test_fmt.h"
#include "support/test_gpu.h"

// ---------------------------------------------------------------------------
// Allocation counter: the C allocator's entry points, interposed.

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t align, size_t size);
}

namespace {
std::atomic<bool> counting{ false };
std::atomic<long> allocations{ 0 };

void count()
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" void *malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size)
{
    count();
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *ptr, size_t size)
{
    count();
    return __libc_realloc(ptr, size);
}

extern "C" void *aligned_alloc(size_t align, size_t size)
{
    count();
    return __libc_memalign(align, size);
}

extern "C" int posix_memalign(void **out, size_t align, size_t size)
{
    count();
    *out = __libc_memalign(align, size);
    return *out ? 0 : ENOMEM;
}

namespace {

// ---------------------------------------------------------------------------
// The recording test backend keeping no records: it accepts everything and
// does nothing, so the dispatcher's own costs are what remains.

// Vulkan-like: push constants and a uniform buffer.
qv_gpu bench_gpu_create(qv_log log)
{
    constexpr unsigned tex = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR | QV_FMT_CAP_RENDERABLE |
                             QV_FMT_CAP_BLENDABLE;
    static const qv_fmt_t formats[] = {
        qv_test_plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, tex, "vec4", nullptr, 1),
        qv_test_plain_fmt("rg32f", QV_FMT_FLOAT, 2, 32, tex | QV_FMT_CAP_VERTEX, "vec2", nullptr, 2),
    };
    recording_gpu_config cfg = {};
    cfg.glsl.version = 450;
    cfg.glsl.vulkan = true;
    qv_gpu_limits &lim = cfg.limits;
    lim.max_tex_2d_dim = 4096;
    lim.max_buf_size = lim.max_ubo_size = 1 << 16;
    lim.max_pushc_size = 128;
    lim.max_constants = 16;
    lim.align_vertex_stride = 4;
    for (uint32_t &d : lim.max_dispatch)
        d = 65535;
    cfg.formats = formats;
    cfg.num_formats = 2;
    cfg.quiet = true;
    return recording_gpu_create(log, cfg);
}

// ---------------------------------------------------------------------------
// The shader: 20 variables (10 dynamic scalars and vectors, 10 static
// matrices and vectors), a sampled texture and about 100 recorded templates.

qv_shader build_shader(qv_dispatch dp, qv_tex src, int frame, int variant)
{
    qv_shader sh = qv_dispatch_begin(dp);
    qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0);
    const char *coord = nullptr;
    const char *tex = qv_shader_bind_tex(sh, src, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_LINEAR,
                                         "src", nullptr, &coord, nullptr);
    qv_str_builder_printf(sh->body, "vec4 color = texture(%s, %s);\n", tex, coord);

    const char *names[20];
    for (int i = 0; i < 20; i++) {
        const float f = (float) (frame + i);
        const float m[9] = { f, 0, 0, 0, f, 0, 0, 0, f };
        if (i < 10)
            names[i] = qv_shader_add_var_float(sh, "dyn", f, true);
        else if (i < 15)
            names[i] = qv_shader_add_var(sh, qv_shader_var{ qv_var_mat3("mat"), m, false });
        else
            names[i] = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec4("vec"), m, false });
    }
    for (int line = 0; line < 95; line++) {
        const int i = line % 20;
        if (i < 10)
            qv_str_builder_printf(sh->body, "color.rgb = color.rgb * %s + vec3(%d.0 / 256.0);\n", names[i], line);
        else if (i < 15)
            qv_str_builder_printf(sh->body, "color.rgb = %s * color.rgb;\n", names[i]);
        else
            qv_str_builder_printf(sh->body, "color = mix(color, %s, 0.%d);\n", names[i], line % 10);
    }
    // A different variant is a different pass.
    qv_str_builder_printf(sh->body, "color.a = float(%d);\n", variant);
    return sh;
}

struct bench_setup {
    qv_log log;
    qv_gpu gpu;
    qv_dispatch dp;
    qv_tex target, src;

    bench_setup()
    {
        qv_log_params lp = {};
        lp.log_cb = qv_log_simple;
        lp.log_level = QV_LOG_ERROR;
        log = qv_log_create(&lp);
        gpu = bench_gpu_create(log);
        dp = qv_dispatch_create(log, gpu);
        qv_tex_params tp = {};
        tp.w = tp.h = 256;
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        tp.renderable = tp.sampleable = true;
        target = qv_tex_create(gpu, &tp);
        src = qv_tex_create(gpu, &tp);
    }
    ~bench_setup()
    {
        qv_tex_destroy(gpu, &target);
        qv_tex_destroy(gpu, &src);
        qv_dispatch_destroy(&dp);
        qv_gpu_destroy(gpu);
        qv_log_destroy(&log);
    }
};

// One finish, timed alone and with its allocations counted.
double timed_finish(bench_setup &s, qv_shader sh, long *allocs)
{
    qv_dispatch_params params = {};
    params.shader = &sh;
    params.target = s.target;
    const long before = allocations.load(std::memory_order_relaxed);
    counting.store(true, std::memory_order_relaxed);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = qv_dispatch_finish(s.dp, &params);
    const auto t1 = std::chrono::steady_clock::now();
    counting.store(false, std::memory_order_relaxed);
    *allocs += allocations.load(std::memory_order_relaxed) - before;
    if (!ok)
        abort();
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_dispatch_finish_hit(benchmark::State &state)
{
    bench_setup s;
    long allocs = 0;
    int frame = 0;
    // The pass exists after the first dispatch; later ones only find it.
    timed_finish(s, build_shader(s.dp, s.src, frame++, 0), &allocs);
    allocs = 0;
    for (auto _ : state) {
        qv_shader sh = build_shader(s.dp, s.src, frame++, 0);
        state.SetIterationTime(timed_finish(s, sh, &allocs));
    }
    state.counters["allocs_per_dispatch"] = (double) allocs / (double) state.iterations();
}

void BM_dispatch_finish_miss(benchmark::State &state)
{
    bench_setup s;
    long allocs = 0;
    int frame = 0;
    for (auto _ : state) {
        qv_shader sh = build_shader(s.dp, s.src, frame++, 0);
        state.SetIterationTime(timed_finish(s, sh, &allocs));
        // Drop the pass again, untimed, so that the next dispatch makes it anew.
        for (qv_dispatch_pass *&pass : s.dp->passes)
            qv_dispatch_pass_destroy(s.dp, &pass);
        s.dp->passes.num = 0;
    }
    state.counters["allocs_per_dispatch"] = (double) allocs / (double) state.iterations();
}

} // namespace

BENCHMARK(BM_dispatch_finish_hit)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_dispatch_finish_miss)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK_MAIN();
