// Texture transfers of the Vulkan GPU on the direct path: uploads and
// downloads of one 3840x2160 rgba8 frame between a texture and a buffer (and
// from host memory), beside a plain memcpy of the same bytes in the same run.
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/vulkan.h>

#include "os.h"

namespace {

constexpr int frame_w = 3840, frame_h = 2160;
constexpr size_t frame_size = (size_t) frame_w * frame_h * 4;

// One device for the whole run (the first software or hardware device the
// loader offers), a frame-sized texture and a mapped buffer.
struct bench_gpu {
    qv_os_lib *loader = nullptr;
    qv_log log = nullptr;
    qv_vulkan vk = nullptr;
    qv_gpu gpu = nullptr;
    qv_tex tex = nullptr;
    qv_buf buf = nullptr;

    bench_gpu()
    {
        loader = qv_os_lib_open("libvulkan.so.1");
        auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
            qv_os_lib_proc(loader, "vkGetInstanceProcAddr"));
        if (!gipa)
            return;
        qv_log_params lp = qv_log_default_params;
        lp.log_cb = qv_log_simple;
        lp.log_priv = stderr;
        lp.log_level = QV_LOG_ERROR;
        log = qv_log_create(&lp);

        qv_vulkan_params vp = qv_vulkan_default_params;
        vp.get_proc_addr = gipa;
        vp.allow_software = true;
        vk = qv_vulkan_create(log, &vp);
        if (!vk)
            return;
        gpu = vk->gpu;

        qv_tex_params tp = {};
        tp.w = frame_w;
        tp.h = frame_h;
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        tp.host_writable = true;
        tp.host_readable = true;
        tex = qv_tex_create(gpu, &tp);

        qv_buf_params bp = {};
        bp.size = frame_size;
        bp.host_writable = true;
        bp.host_readable = true;
        bp.host_mapped = true;
        buf = qv_buf_create(gpu, &bp);
        if (buf && buf->data) {
            for (size_t i = 0; i < frame_size; i++)
                buf->data[i] = (uint8_t) (i * 7);
        }
    }

    ~bench_gpu()
    {
        if (gpu) {
            qv_tex_destroy(gpu, &tex);
            qv_buf_destroy(gpu, &buf);
        }
        qv_vulkan_destroy(&vk);
        qv_log_destroy(&log);
        qv_os_lib_close(&loader);
    }

    bool ready() const { return tex && buf && buf->data; }
};

bench_gpu &shared_gpu()
{
    static bench_gpu g;
    return g;
}

void wait_buf(qv_gpu gpu, qv_buf buf)
{
    while (qv_buf_poll(gpu, buf, UINT64_MAX))
        ;
}

void BM_memcpy(benchmark::State &state)
{
    std::vector<uint8_t> src(frame_size, 1), dst(frame_size, 0);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), frame_size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) frame_size);
}
BENCHMARK(BM_memcpy)->UseRealTime();

// Direct path: the buffer is the source or destination of the copy itself.
void BM_upload_buf(benchmark::State &state)
{
    bench_gpu &g = shared_gpu();
    if (!g.ready()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    qv_tex_transfer_params tp = {};
    tp.tex = g.tex;
    tp.buf = g.buf;
    for (auto _ : state) {
        if (!qv_tex_upload(g.gpu, &tp)) {
            state.SkipWithError("upload failed");
            return;
        }
        qv_gpu_finish(g.gpu);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) frame_size);
}
BENCHMARK(BM_upload_buf)->UseRealTime();

void BM_download_buf(benchmark::State &state)
{
    bench_gpu &g = shared_gpu();
    if (!g.ready()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    qv_tex_transfer_params tp = {};
    tp.tex = g.tex;
    tp.buf = g.buf;
    for (auto _ : state) {
        if (!qv_tex_download(g.gpu, &tp)) {
            state.SkipWithError("download failed");
            return;
        }
        wait_buf(g.gpu, g.buf);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) frame_size);
}
BENCHMARK(BM_download_buf)->UseRealTime();

// From and to host memory: staged through a buffer (or imported).
void BM_upload_ptr(benchmark::State &state)
{
    bench_gpu &g = shared_gpu();
    if (!g.ready()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    std::vector<uint8_t> host(frame_size, 3);
    qv_tex_transfer_params tp = {};
    tp.tex = g.tex;
    tp.ptr = host.data();
    for (auto _ : state) {
        if (!qv_tex_upload(g.gpu, &tp)) {
            state.SkipWithError("upload failed");
            return;
        }
        qv_gpu_finish(g.gpu);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) frame_size);
}
BENCHMARK(BM_upload_ptr)->UseRealTime();

void BM_download_ptr(benchmark::State &state)
{
    bench_gpu &g = shared_gpu();
    if (!g.ready()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    std::vector<uint8_t> host(frame_size, 0);
    qv_tex_transfer_params tp = {};
    tp.tex = g.tex;
    tp.ptr = host.data();
    for (auto _ : state) {
        if (!qv_tex_download(g.gpu, &tp)) {
            state.SkipWithError("download failed");
            return;
        }
        benchmark::DoNotOptimize(host.data());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) frame_size);
}
BENCHMARK(BM_download_ptr)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
