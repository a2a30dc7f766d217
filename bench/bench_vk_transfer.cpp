// Texture transfers of the Vulkan GPU on the direct path: uploads and
// downloads of one 3840x2160 rgba8 frame between a texture and a buffer (and
// from host memory), beside a plain memcpy of the same bytes in the same run.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <vorerovez/gpu.h>

#include "vk_bench.h"

namespace {

constexpr int frame_w = 3840, frame_h = 2160;
constexpr size_t frame_size = (size_t) frame_w * frame_h * 4;

// One device for the whole run, a frame-sized texture and a mapped buffer.
struct bench_gpu {
    vk_bench_device dev;
    qv_gpu gpu = nullptr;
    qv_tex tex = nullptr;
    qv_buf buf = nullptr;

    bench_gpu()
    {
        if (!dev.vk)
            return;
        gpu = dev.vk->gpu;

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
    }

    bool ready() const { return tex && buf && buf->data; }
};

bench_gpu &shared_gpu()
{
    static bench_gpu g;
    return g;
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

// One frame moved per iteration between the texture and either the mapped
// buffer or host memory (`host`), each transfer waited for before the next:
// uploads until the GPU is idle, downloads into the buffer until the buffer
// is free, downloads to host memory by the call itself.
void transfer_frames(benchmark::State &state, bool upload, uint8_t *host)
{
    bench_gpu &g = shared_gpu();
    if (!g.ready()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    qv_tex_transfer_params tp = {};
    tp.tex = g.tex;
    if (host)
        tp.ptr = host;
    else
        tp.buf = g.buf;
    for (auto _ : state) {
        if (!(upload ? qv_tex_upload(g.gpu, &tp) : qv_tex_download(g.gpu, &tp))) {
            state.SkipWithError(upload ? "upload failed" : "download failed");
            return;
        }
        if (upload) {
            qv_gpu_finish(g.gpu);
        } else if (host) {
            benchmark::DoNotOptimize(host);
        } else {
            while (qv_buf_poll(g.gpu, g.buf, UINT64_MAX))
                ;
        }
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) frame_size);
}

// Direct path: the buffer is the source or destination of the copy itself.
void BM_upload_buf(benchmark::State &state)
{
    transfer_frames(state, true, nullptr);
}
BENCHMARK(BM_upload_buf)->UseRealTime();

void BM_download_buf(benchmark::State &state)
{
    transfer_frames(state, false, nullptr);
}
BENCHMARK(BM_download_buf)->UseRealTime();

// From and to host memory: staged through a buffer (or imported).
void BM_upload_ptr(benchmark::State &state)
{
    std::vector<uint8_t> host(frame_size, 3);
    transfer_frames(state, true, host.data());
}
BENCHMARK(BM_upload_ptr)->UseRealTime();

void BM_download_ptr(benchmark::State &state)
{
    std::vector<uint8_t> host(frame_size, 0);
    transfer_frames(state, false, host.data());
}
BENCHMARK(BM_download_ptr)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
