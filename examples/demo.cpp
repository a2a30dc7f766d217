// Example host program: a Vulkan GPU (a software one is good enough), a small
// generated test picture uploaded as a texture, a 2x bicubic upscale drawn by
// the dispatcher into a larger target, and the result read back and written
// as a PNG. It prints the GLSL of the pass the dispatcher assembled.
//
//     qv_demo [output.png]
//
// Only the public headers are used; Vulkan is loaded at run time, so the
// program starts (and explains itself) on a machine without it.
#include <dlfcn.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vorerovez/dispatch.h>
#include <vorerovez/log.h>
#include <vorerovez/shaders/sampling.h>
#include <vorerovez/vulkan.h>

namespace {

constexpr int src_w = 128, src_h = 96, scale = 2;

// The test picture, rgba8: colour gradients on top, a checkerboard in the
// middle, colour bars at the bottom.
std::vector<uint8_t> test_picture()
{
    static const uint8_t bars[7][3] = {
        { 191, 191, 191 }, { 191, 191, 0 }, { 0, 191, 191 }, { 0, 191, 0 },
        { 191, 0, 191 },   { 191, 0, 0 },   { 0, 0, 191 },
    };
    const int band = src_h / 3;
    std::vector<uint8_t> px((size_t) src_w * src_h * 4);
    for (int y = 0; y < src_h; y++) {
        for (int x = 0; x < src_w; x++) {
            uint8_t *p = &px[((size_t) y * src_w + x) * 4];
            if (y < band) {
                p[0] = (uint8_t) (255 * x / (src_w - 1));
                p[1] = (uint8_t) (255 - p[0]);
                p[2] = (uint8_t) (255 * y / (band - 1));
            } else if (y < 2 * band) {
                p[0] = p[1] = p[2] = ((x / 8 + y / 8) % 2) ? 255 : 0;
            } else {
                memcpy(p, bars[x * 7 / src_w], 3);
            }
            p[3] = 255;
        }
    }
    return px;
}

// The logger's callback: keeps the shader sources that pass creation logs
// at debug level ("... shader source:", then "[  n] text" lines) and prints
// warnings and errors.
struct demo_log {
    std::string sources;
    bool in_source = false;
};

void log_cb(void *priv, int level, const char *msg)
{
    auto *dl = static_cast<demo_log *>(priv);
    const char *tail = strstr(msg, "shader source:");
    if (tail && !tail[strlen("shader source:")]) {
        dl->sources.append("---- ").append(msg).append("\n");
        dl->in_source = true;
        return;
    }
    const char *close = msg[0] == '[' ? strchr(msg, ']') : nullptr;
    if (dl->in_source && close && close[1] == ' ') {
        dl->sources.append(close + 2).append("\n");
        return;
    }
    dl->in_source = false;
    if (level <= QV_LOG_WARN)
        qv_log_color(nullptr, level, msg);
}

bool write_png(const char *path, const std::vector<uint8_t> &rgba, int w, int h)
{
    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32) w;
    img.height = (png_uint_32) h;
    img.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&img, path, 0, rgba.data(), w * 4, nullptr)) {
        fprintf(stderr, "demo: could not write %s: %s\n", path, img.message);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *png_path = argc > 1 ? argv[1] : "demo.png";

    demo_log dl;
    qv_log_params lp = qv_log_default_params;
    lp.log_cb = log_cb;
    lp.log_priv = &dl;
    lp.log_level = QV_LOG_DEBUG; // so that the pass sources reach the callback
    qv_log log = qv_log_create(&lp);

    // The Vulkan loader, opened at run time: the library links no Vulkan.
    void *libvk = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    auto gipa = libvk ? reinterpret_cast<PFN_vkGetInstanceProcAddr>(
                            dlsym(libvk, "vkGetInstanceProcAddr"))
                      : nullptr;
    if (!gipa) {
        fprintf(stderr, "demo: no Vulkan loader (%s); install libvulkan1 and a driver, "
                        "e.g. mesa-vulkan-drivers\n", dlerror());
        qv_log_destroy(&log);
        return 1;
    }

    // A device on an instance the library makes; a CPU device will do.
    qv_vulkan_params vp = qv_vulkan_default_params;
    vp.get_proc_addr = gipa;
    vp.allow_software = true;
    qv_vulkan vk = qv_vulkan_create(log, &vp);
    if (!vk) {
        fprintf(stderr, "demo: no usable Vulkan device (see the messages above); "
                        "mesa-vulkan-drivers provides a software one\n");
        qv_log_destroy(&log);
        return 1;
    }
    qv_gpu gpu = vk->gpu;
    qv_dispatch dp = qv_dispatch_create(log, gpu);

    // The source, filled at creation, and a target twice its size.
    const std::vector<uint8_t> picture = test_picture();
    qv_tex_params tp = {};
    tp.w = src_w;
    tp.h = src_h;
    tp.format = qv_find_named_fmt(gpu, "rgba8");
    tp.sampleable = true;
    tp.initial_data = picture.data();
    qv_tex src = qv_tex_create(gpu, &tp);
    tp.w = src_w * scale;
    tp.h = src_h * scale;
    tp.sampleable = false;
    tp.renderable = true;
    tp.host_readable = true;
    tp.initial_data = nullptr;
    qv_tex dst = qv_tex_create(gpu, &tp);

    int status = 1;
    if (src && dst) {
        // One sampling stage makes the whole shader: bicubic from the source
        // at the target's size.
        qv_shader sh = qv_dispatch_begin(dp);
        qv_sample_src ss = {};
        ss.tex = src;
        ss.new_w = dst->params.w;
        ss.new_h = dst->params.h;
        qv_dispatch_params dparams = {};
        dparams.shader = &sh;
        dparams.target = dst;
        if (qv_shader_sample_bicubic(sh, &ss) && qv_dispatch_finish(dp, &dparams)) {
            std::vector<uint8_t> out((size_t) dst->params.w * dst->params.h * 4);
            qv_tex_transfer_params xfer = {};
            xfer.tex = dst;
            xfer.ptr = out.data();
            if (qv_tex_download(gpu, &xfer) &&
                write_png(png_path, out, dst->params.w, dst->params.h))
                status = 0;
        } else {
            qv_dispatch_abort(dp, &sh); // only needed when the stage failed
            fprintf(stderr, "demo: the upscale did not run\n");
        }
    } else {
        fprintf(stderr, "demo: could not create the textures\n");
    }

    printf("%s", dl.sources.c_str());
    if (!status)
        printf("upscaled %dx%d -> %dx%d (bicubic): %s\n", src_w, src_h, src_w * scale,
               src_h * scale, png_path);

    qv_tex_destroy(gpu, &src);
    qv_tex_destroy(gpu, &dst);
    qv_dispatch_destroy(&dp);
    qv_vulkan_destroy(&vk);
    qv_log_destroy(&log);
    return status; // the loader stays loaded: it keeps some memory for the process's life
}
