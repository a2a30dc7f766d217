// The renderer's default preset on OpenGL 4.5 core (EGL, surfaceless) next to
// Vulkan in the same run: ms per frame and host CPU time per frame.
//
// One run: a 1920x1080 8-bit 4:2:0 BT.709 limited-range frame (three planes)
// rendered into a 3840x2160 rgba8 target with qv_render_default_params on
// each GPU, the two GPUs taking turns frame by frame. Reports only.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <vorerovez/dispatch.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/opengl.h>
#include <vorerovez/renderer.h>
#include <vorerovez/upload.h>
#include <vorerovez/vulkan.h>

#include "os.h"
#include "vk_bench.h"

namespace {

// Generates one synthetic YCbCr picture on the CPU, uploads it once to each available GPU, then
// times repeated renders of it and prints medians. main wraps each GPU in a bench_target: setup
// creates the renderer and textures, frame times one render and stores the samples, and teardown
// frees the GPU objects. The OpenGL side first needs an egl_context, whose address is handed to
// the library for its callbacks, so it has to outlive the qv_opengl. A backend that fails to set
// up is skipped and the other is still measured.
constexpr int src_w = 1920, src_h = 1080, dst_w = 3840, dst_h = 2160;

// Counts only time the calling thread spends on a CPU, so sleeping and work done on other threads,
// such as a driver's, do not show up.
uint64_t thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t) ts.tv_sec * 1000000000ull + (uint64_t) ts.tv_nsec;
}

// Takes a copy because it sorts; the caller's samples keep their frame order. With 30 samples it
// averages v[14] and v[15]; an empty vector gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n ? (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2])) : 0.0;
}

// ---------------------------------------------------------------------------
// A desktop GL 4.5 core context on Mesa's surfaceless EGL platform, current on
// the calling thread.

struct egl_context {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    // Becomes true only once the context exists and has been made current; main creates no
    // qv_opengl otherwise.
    bool ok = false;

    egl_context()
    {
        auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!get_platform_display)
            return;
        display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY,
                                       nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
            // Resetting the display makes the destructor return early, so eglTerminate is not
            // called on a display that never initialized.
            display = EGL_NO_DISPLAY;
            return;
        }
        // EGL's default API is OpenGL ES, so without this call eglCreateContext would not create a
        // desktop GL context.
        if (!eglBindAPI(EGL_OPENGL_API))
            return;
        const EGLint config_attrs[] = {
            EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE,
        };
        EGLConfig config = nullptr;
        EGLint num = 0;
        if (!eglChooseConfig(display, config_attrs, &config, 1, &num) || num < 1)
            config = nullptr; // surfaceless contexts need no config
        const EGLint attrs[] = {
            EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE,
        };
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, attrs);
        ok = context != EGL_NO_CONTEXT && make_current();
    }

    ~egl_context()
    {
        if (display == EGL_NO_DISPLAY)
            return;
        // Unbinding comes first because EGL defers the destruction of a context that is still
        // current.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context != EGL_NO_CONTEXT)
            eglDestroyContext(display, context);
        eglTerminate(display);
    }

    // A copy would destroy the same context and terminate the same display a second time.
    egl_context(const egl_context &) = delete;
    egl_context &operator=(const egl_context &) = delete;

    bool make_current()
    {
        return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
    }
};

bool egl_make_current(void *priv)
{
    return static_cast<egl_context *>(priv)->make_current();
}

void egl_release_current(void *priv)
{
    auto *c = static_cast<egl_context *>(priv);
    eglMakeCurrent(c->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void *egl_proc(const char *name)
{
    return reinterpret_cast<void *>(eglGetProcAddress(name));
}

// ---------------------------------------------------------------------------
// One GPU with the frame, the target and a renderer.

struct bench_target {
    const char *name = nullptr;
    qv_gpu gpu = nullptr;
    qv_renderer rr = nullptr;
    qv_tex planes[3] = {};
    qv_tex target_tex = nullptr;
    qv_frame image = {}, target = {};
    std::vector<double> wall_ms, cpu_ms, gpu_ms;
    double frame_gpu_ms = 0;
    bool measuring = false;

    // Returns false at the first plane that fails to upload, or at the end if the renderer or
    // target is missing. Whatever was created by then stays in the members for teardown to free.
    bool setup(const char *n, qv_gpu g, qv_log log, const std::vector<uint8_t> &y,
               const std::vector<uint8_t> &cb, const std::vector<uint8_t> &cr)
    {
        name = n;
        gpu = g;
        if (!gpu)
            return false;
        rr = qv_renderer_create(log, gpu);
        const uint8_t *data[3] = { y.data(), cb.data(), cr.data() };
        for (int p = 0; p < 3; p++) {
            qv_plane_data pd = {};
            pd.type = QV_FMT_UNORM;
            // 4:2:0 chroma has half the luma size in both directions: plane 0 is 1920x1080, planes
            // 1 and 2 are 960x540.
            pd.width = p ? src_w / 2 : src_w;
            pd.height = p ? src_h / 2 : src_h;
            pd.component_size[0] = 8;
            // Each plane holds a single component, and its index doubles as the channel it feeds:
            // 0 is Y, 1 is Cb, 2 is Cr.
            pd.component_map[0] = p;
            pd.pixel_stride = 1;
            pd.pixels = data[p];
            if (!qv_upload_plane(gpu, &image.planes[p], &planes[p], &pd))
                return false;
        }
        image.num_planes = 3;
        image.repr = qv_color_repr_hdtv;
        image.color = qv_color_space_bt709;
        qv_frame_set_chroma_location(&image, QV_CHROMA_LEFT);

        qv_tex_params tp = {};
        tp.w = dst_w;
        tp.h = dst_h;
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        tp.sampleable = true;
        tp.renderable = true;
        tp.host_readable = true;
        target_tex = tp.format ? qv_tex_create(gpu, &tp) : nullptr;
        target.num_planes = 1;
        target.planes[0].texture = target_tex;
        target.planes[0].components = 4;
        for (int c = 0; c < 4; c++)
            target.planes[0].component_mapping[c] = c;
        target.repr = qv_color_repr_rgb;
        target.color = qv_color_space_bt709;
        return rr && target_tex;
    }

    // Must run while the GPU still exists. It also handles a target whose setup stopped early or
    // never ran, in which case gpu is null and there are no textures to free.
    void teardown()
    {
        qv_renderer_destroy(&rr);
        if (!gpu)
            return;
        for (qv_tex &t : planes)
            qv_tex_destroy(gpu, &t);
        qv_tex_destroy(gpu, &target_tex);
    }

    // Called by the renderer with pass information during frame; adds the pass time, converted
    // from nanoseconds to milliseconds, to the frame's sum. Warm-up frames leave measuring false
    // and add nothing.
    static void on_pass(void *priv, const qv_render_info *info)
    {
        auto *t = static_cast<bench_target *>(priv);
        if (t->measuring)
            t->frame_gpu_ms += (double) info->pass->last / 1e6;
    }

    // One frame, waited for; recorded unless warming up.
    bool frame(bool record)
    {
        qv_render_params rp = qv_render_default_params;
        rp.info_callback = on_pass;
        rp.info_priv = this;
        frame_gpu_ms = 0;
        measuring = record;
        const uint64_t t0 = qv_os_time_ns();
        const uint64_t c0 = thread_cpu_ns();
        const bool ok = qv_render_image(rr, &image, &target, &rp);
        // Read before qv_gpu_finish so that the wait for the GPU stays out of the CPU figure,
        // while the wall time, read after it, includes that wait.
        const uint64_t c1 = thread_cpu_ns();
        qv_gpu_finish(gpu);
        const uint64_t t1 = qv_os_time_ns();
        measuring = false;
        if (record) {
            wall_ms.push_back((double) (t1 - t0) / 1e6);
            cpu_ms.push_back((double) (c1 - c0) / 1e6);
            gpu_ms.push_back(frame_gpu_ms);
        }
        return ok;
    }
};

} // namespace

int main(int argc, char **argv)
{
    // "--frames=N" per GPU (default 30), after 3 frames of warm-up each.
    int frames = 30;
    for (int i = 1; i < argc; i++) {
        // Text that atoi cannot parse yields 0, which is raised to 1, so at least one frame is
        // recorded. Other arguments are ignored.
        if (!strncmp(argv[i], "--frames=", 9))
            frames = std::max(1, atoi(argv[i] + 9));
    }

    // Luma: a ramp crossed by an 8-pixel checker; chroma: slow ramps.
    std::vector<uint8_t> y((size_t) src_w * src_h), cb((size_t) src_w * src_h / 4), cr(cb.size());
    for (int j = 0; j < src_h; j++) {
        for (int i = 0; i < src_w; i++) {
            // Spans the limited luma range exactly: column 0 gives 16 and column 1919 gives 16 +
            // 219 = 235.
            const int v = 16 + i * 219 / (src_w - 1);
            // Bit 3 of i ^ j flips every 8 pixels in either direction. The other squares run the
            // opposite way at half the contrast, from 125 at the left edge to 16 at the right.
            y[(size_t) j * src_w + i] = (uint8_t) (((i ^ j) & 8) ? v : 16 + (235 - v) / 2);
        }
    }
    for (int j = 0; j < src_h / 2; j++) {
        for (int i = 0; i < src_w / 2; i++) {
            const size_t k = (size_t) j * (src_w / 2) + i;
            // Stays within limited-range chroma: the last column gives 16 + 959 * 224 / 960 = 239.
            cb[k] = (uint8_t) (16 + i * 224 / (src_w / 2));
            cr[k] = (uint8_t) (16 + j * 224 / (src_h / 2));
        }
    }

    // Static storage keeps both alive until after main returns, hence past the teardown calls and
    // qv_opengl_destroy below.
    static vk_bench_device vkdev;
    static egl_context egl;
    qv_opengl gl = nullptr;
    if (egl.ok) {
        qv_opengl_params gp = qv_opengl_default_params;
        gp.proc_loader = egl_proc;
        gp.allow_software = true;
        gp.egl_display = egl.display;
        gp.egl_context = egl.context;
        gp.make_current = egl_make_current;
        gp.release_current = egl_release_current;
        gp.priv = &egl;
        gl = qv_opengl_create(vkdev.log, &gp);
    }

    bench_target targets[2];
    const bool vk_ok = vkdev.vk && targets[0].setup("Vulkan", vkdev.vk->gpu, vkdev.log, y, cb, cr);
    const bool gl_ok = gl && targets[1].setup("OpenGL", gl->gpu, vkdev.log, y, cb, cr);
    if (!vk_ok)
        fprintf(stderr, "bench_render_backends: no Vulkan device, renderer or textures\n");
    if (!gl_ok)
        fprintf(stderr, "bench_render_backends: no OpenGL context, renderer or textures\n");

    bool ok = true;
    // Negative values of f are the warm-up frames, rendered but not recorded.
    for (int f = -3; f < frames && ok; f++) {
        for (int t = 0; t < 2; t++) {
            // frame is called before ok is tested, so a failure on one GPU does not skip the
            // other's turn; the outer loop then stops.
            if ((t == 0 && vk_ok) || (t == 1 && gl_ok))
                ok = targets[t].frame(f >= 0) && ok;
        }
    }
    if (!ok)
        fprintf(stderr, "bench_render_backends: a frame did not render\n");

    printf("%dx%d 8-bit 4:2:0 BT.709 limited -> %dx%d rgba8, default preset, %d frames per\n"
           "GPU taking turns; medians per frame. Wall: qv_render_image and qv_gpu_finish;\n"
           "GPU: the sum of the passes' timer results; host CPU: the calling thread's time\n"
           "inside qv_render_image.\n",
           src_w, src_h, dst_w, dst_h, frames);
    printf("%-8s %9s %9s %12s\n", "backend", "wall ms", "GPU ms", "host CPU ms");
    for (int t = 0; t < 2; t++) {
        const bench_target &b = targets[t];
        // Without samples, either setup failed or no measured frame was reached, so no row is
        // printed.
        if (b.wall_ms.empty())
            continue;
        printf("%-8s %9.2f %9.2f %12.3f\n", b.name, median(b.wall_ms), median(b.gpu_ms),
               median(b.cpu_ms));
    }
    for (int t = 0; t < 2; t++) {
        if (targets[t].rr) {
            const qv_render_errors errs = qv_renderer_get_errors(targets[t].rr);
            printf("%s renderer error bits at the end: 0x%x\n", targets[t].name, errs.errors);
        }
    }

    // The textures and renderer belong to gl's GPU, so they have to go before qv_opengl_destroy.
    targets[1].teardown();
    qv_opengl_destroy(&gl);
    targets[0].teardown();
    // The exit status is 0 even when a backend was missing or a frame failed; those cases show
    // only on stderr.
    return 0;
}
