// Soak run of the renderer on the Vulkan GPU: a small stream through the
// frame queue and qv_render_image_mix, with memory reported as it goes.
//
// A 320x180 4:2:0 stream at 24 fps, shown at a 60 Hz display clock, with the
// parameters changing every 500 frames (preset, upscaler, target size,
// dithering) in a cycle of four. Every 1000 frames: resident memory, C heap,
// the device allocator's totals; at the end the error bits and the balance of
// the frame callbacks. "bench_render_soak [frames]" (default 10000). Reports
// only; not part of CI.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <malloc.h>

#include <vorerovez/dither.h>
#include <vorerovez/filters.h>
#include <vorerovez/frame_queue.h>
#include <vorerovez/gpu.h>
#include <vorerovez/renderer.h>
#include <vorerovez/upload.h>
#include <vorerovez/vulkan.h>

#include "os.h"
#include "vk_bench.h"
#include "dispatch.h"
#include "renderer/renderer_internal.h"
#include "vulkan/common.h"
#include "vulkan/malloc.h"

namespace {

constexpr int src_w = 320, src_h = 180;
constexpr double src_fps = 24.0, display_hz = 60.0;
constexpr int phase_frames = 500, report_frames = 1000;

// Resident memory of the process in KiB, from /proc/self/status.
long vm_rss_kib()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), f)) {
        if (!strncmp(line, "VmRSS:", 6)) {
            kib = strtol(line + 6, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kib;
}

// Bytes of the C heap in use by the whole process (library, driver and
// runtimes), which unlike the resident size does not keep pages that were
// freed but not returned.
long heap_used_kib()
{
    const struct mallinfo2 mi = mallinfo2();
    return (long) ((mi.uordblks + mi.hblkhd) / 1024);
}

// What the producer's callbacks saw; a frame is never lost when every
// successful map is matched by one unmap or the queue still holds it.
struct stream_state {
    long maps = 0, map_failures = 0, unmaps = 0, discards = 0;
    std::vector<uint8_t> y, cb, cr; // scratch of the frame being mapped
};

stream_state stream;

// The planes of source frame `index`: a moving gradient with a sharp
// checker in luma and slow chroma ramps, so that frames differ.
bool map_frame(qv_gpu gpu, qv_tex tex[4], const qv_source_frame *src, qv_frame *out)
{
    const long index = (long) (intptr_t) src->frame_data;
    stream_state &s = stream;
    s.y.resize((size_t) src_w * src_h);
    s.cb.resize((size_t) src_w * src_h / 4);
    s.cr.resize(s.cb.size());
    for (int j = 0; j < src_h; j++) {
        for (int i = 0; i < src_w; i++) {
            const int v = 16 + (int) ((i + index * 3) % src_w) * 219 / src_w;
            s.y[(size_t) j * src_w + i] = (uint8_t) ((((i + index) ^ j) & 4) ? v : 235 - v + 16);
        }
    }
    for (int j = 0; j < src_h / 2; j++) {
        for (int i = 0; i < src_w / 2; i++) {
            const size_t k = (size_t) j * (src_w / 2) + i;
            s.cb[k] = (uint8_t) (16 + (i + index) % (src_w / 2) * 224 / (src_w / 2));
            s.cr[k] = (uint8_t) (16 + j * 224 / (src_h / 2));
        }
    }
    *out = {};
    const uint8_t *const px[3] = { s.y.data(), s.cb.data(), s.cr.data() };
    for (int p = 0; p < 3; p++) {
        qv_plane_data pd = {};
        pd.type = QV_FMT_UNORM;
        pd.width = p ? src_w / 2 : src_w;
        pd.height = p ? src_h / 2 : src_h;
        pd.component_size[0] = 8;
        pd.component_map[0] = p;
        pd.pixel_stride = 1;
        pd.pixels = px[p];
        if (!qv_upload_plane(gpu, &out->planes[p], &tex[p], &pd)) {
            s.map_failures++;
            return false;
        }
    }
    out->num_planes = 3;
    out->repr = qv_color_repr_hdtv;
    out->color = qv_color_space_bt709;
    qv_frame_set_chroma_location(out, QV_CHROMA_LEFT);
    s.maps++;
    return true;
}

void unmap_frame(qv_gpu, qv_frame *, const qv_source_frame *) { stream.unmaps++; }
void discard_frame(const qv_source_frame *) { stream.discards++; }

// The parameters of one phase of 500 frames. Four phases, each with another
// preset, upscaler, target size (upscaling, downscaling, none, odd) and
// dithering, form a cycle of 2000 frames that repeats: the first cycle
// builds every pass, and later cycles must not grow.
struct phase {
    qv_render_params params;
    int w, h;
    const char *desc;
};

constexpr int num_phases = 4;

phase phase_of(int k)
{
    static qv_dither_params ordered = qv_dither_default_params, white = qv_dither_default_params;
    ordered.method = QV_DITHER_ORDERED_FIXED;
    white.method = QV_DITHER_WHITE_NOISE;
    white.temporal = true;

    phase ph = {};
    switch (k % num_phases) {
    case 0:
        ph.params = qv_render_fast_params;
        ph.w = 1280, ph.h = 720;
        ph.desc = "fast, no upscaler, 1280x720, no dither";
        break;
    case 1:
        ph.params = qv_render_default_params;
        ph.params.upscaler = &qv_filter_lanczos;
        ph.params.dither_params = &ordered;
        ph.w = 853, ph.h = 479;
        ph.desc = "default, lanczos, 853x479, ordered dither";
        break;
    case 2:
        ph.params = qv_render_high_quality_params;
        ph.params.dither_params = &white;
        ph.w = 240, ph.h = 136;
        ph.desc = "high quality, ewa_lanczos, 240x136 (down), white noise";
        break;
    default:
        ph.params = qv_render_default_params;
        ph.params.upscaler = &qv_filter_bicubic;
        ph.params.error_diffusion = &qv_error_diffusion_sierra_lite;
        ph.w = 320, ph.h = 180;
        ph.desc = "default, bicubic, 320x180 (none), error diffusion";
        break;
    }
    return ph;
}

} // namespace

int main(int argc, char **argv)
{
    // The one positional argument is the number of display frames; options
    // that the other benchmarks take ("--seconds=S") are ignored.
    long total = 10000;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-')
            total = strtol(argv[i], nullptr, 10);
    }
    if (total <= 0) {
        fprintf(stderr, "bench_render_soak: the frame count must be positive\n");
        return 0;
    }

    static vk_bench_device dev;
    if (!dev.vk) {
        fprintf(stderr, "bench_render_soak: no Vulkan device\n");
        return 0; // reports only
    }
    qv_gpu gpu = dev.vk->gpu;
    vk_malloc *ma = vk_ctx_of(dev.vk)->ma;
    qv_renderer rr = qv_renderer_create(dev.log, gpu);
    qv_queue queue = qv_queue_create(gpu);
    if (!rr || !queue) {
        fprintf(stderr, "bench_render_soak: no renderer or queue\n");
        qv_queue_destroy(&queue);
        qv_renderer_destroy(&rr);
        return 0;
    }

    qv_tex target_tex = nullptr;
    qv_frame target = {};
    target.num_planes = 1;
    target.planes[0].components = 4;
    for (int c = 0; c < 4; c++)
        target.planes[0].component_mapping[c] = c;
    target.repr = qv_color_repr_rgb;
    target.color = qv_color_space_bt709;
    const qv_fmt rgba8 = qv_find_named_fmt(gpu, "rgba8");

    printf("%dx%d 4:2:0 at %.0f fps through the frame queue, mixed for a %.0f Hz display; "
           "%ld frames, parameters change every %d\n\n",
           src_w, src_h, src_fps, display_hz, total, phase_frames);
    printf("heap: C heap in use (mallinfo2). Device allocator totals in bytes; passes: the dispatcher's live passes; fbos: the\n"
           "renderer's pooled intermediate textures; cached: frames in the mixing cache.\n\n");
    printf("%7s %10s %10s %10s %10s %10s %5s %6s %4s %6s %8s %8s  %s\n", "frame", "VmRSS KiB",
           "heap KiB", "dev used", "dev resvd", "dev alloc", "slabs", "passes", "fbos", "cached",
           "ms/frame", "failures", "phase just ended");

    long next_src = 0, failures = 0, mixed_frames = 0, shown = 0, empty = 0, queue_errors = 0;
    uint64_t t_report = qv_os_time_ns();
    phase ph = {};
    for (long n = 0; n < total; n++) {
        if (n % phase_frames == 0) {
            ph = phase_of((int) (n / phase_frames));
            qv_tex_params tp = {};
            tp.w = ph.w;
            tp.h = ph.h;
            tp.format = rgba8;
            tp.renderable = true;
            tp.sampleable = true;
            tp.storable = rgba8 && (rgba8->caps & QV_FMT_CAP_STORABLE);
            tp.blit_dst = rgba8 && (rgba8->caps & QV_FMT_CAP_BLITTABLE);
            if (!qv_tex_recreate(gpu, &target_tex, &tp)) {
                fprintf(stderr, "bench_render_soak: target texture failed\n");
                break;
            }
            target.planes[0].texture = target_tex;
        }

        // The producer stays a few frames ahead of the display.
        const double pts = (double) n / display_hz;
        while ((double) next_src / src_fps <= pts + 0.25) {
            qv_source_frame sf = {};
            sf.pts = (float) ((double) next_src / src_fps);
            sf.duration = (float) (1.0 / src_fps);
            sf.frame_data = (void *) (intptr_t) next_src;
            sf.map = map_frame;
            sf.unmap = unmap_frame;
            sf.discard = discard_frame;
            qv_queue_push(queue, &sf);
            next_src++;
        }

        qv_queue_params qp = {};
        qp.pts = (float) pts;
        qp.radius = 0; // the presets' mixer, oversampling, looks at two frames
        qp.vsync_duration = (float) (1.0 / display_hz);
        qp.interpolation_threshold = 0.01f;
        qv_frame_mix mix = {};
        const qv_queue_status st = qv_queue_update(queue, &mix, &qp);
        if (st == QV_QUEUE_ERR || st == QV_QUEUE_EOF) {
            queue_errors++;
        } else if (mix.num_frames > 0) {
            if (!qv_render_image_mix(rr, &mix, &target, &ph.params))
                failures++;
            mixed_frames += mix.num_frames > 1;
            shown++;
        } else {
            empty++;
        }
        // As a swapchain's submission would: this also lets the device
        // allocator collect slabs that stayed empty.
        qv_gpu_flush(gpu);

        if ((n + 1) % report_frames == 0 || n + 1 == total) {
            qv_gpu_finish(gpu);
            const uint64_t now = qv_os_time_ns();
            const long done = (n % report_frames) + 1;
            const vk_malloc_totals mt = vk_malloc_get_totals(ma);
            printf("%7ld %10ld %10ld %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %5d %6d %4d %6d %8.2f "
                   "%8ld  %s\n",
                   n + 1, vm_rss_kib(), heap_used_kib(), (uint64_t) mt.used, (uint64_t) mt.reserved,
                   (uint64_t) mt.allocated, mt.slabs, rr->dp->passes.num, rr->fbos.num,
                   rr->frames.num, (double) (now - t_report) / 1e6 / done, failures, ph.desc);
            fflush(stdout);
            t_report = now;
        }
    }

    const qv_render_errors errs = qv_renderer_get_errors(rr);
    printf("\nerror bits at the end: 0x%x (%d disabled hooks)\n", errs.errors,
           errs.num_disabled_hooks);
    printf("frames shown %ld (of them mixes of two or more %ld), empty updates %ld, "
           "queue errors %ld, failed renders %ld\n",
           shown, mixed_frames, empty, queue_errors, failures);
    qv_queue_destroy(&queue);
    printf("source frames pushed %ld: mapped %ld, map failures %ld, unmapped %ld, discarded "
           "%ld (after the queue's destruction: pushed = unmapped + discarded + failed maps)\n",
           next_src, stream.maps, stream.map_failures, stream.unmaps, stream.discards);
    qv_renderer_destroy(&rr);
    qv_tex_destroy(gpu, &target_tex);
    return 0;
}
