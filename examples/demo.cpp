// Example host program: a 10-bit 4:2:0 HDR frame (generated, or read from a
// raw YUV file) rendered by the renderer's default preset into an 8-bit SDR
// RGBA target on a Vulkan GPU, read back and written as a PNG, with the
// dispatcher's timing of every pass.
//
//     qv_demo [--output out.png] [--input file.yuv --size WxH --format FMT]
//
// Only the public headers are used; Vulkan is loaded at run time, so the
// program starts (and explains itself) on a machine without it.
#include <dlfcn.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vorerovez/colorspace.h>
#include <vorerovez/frame.h>
#include <vorerovez/log.h>
#include <vorerovez/renderer.h>
#include <vorerovez/upload.h>
#include <vorerovez/vulkan.h>

namespace {

const char usage[] =
    "usage: qv_demo [--output out.png] [--input file.yuv --size WxH --format FMT]\n"
    "\n"
    "Renders one frame through the default rendering preset on a Vulkan GPU\n"
    "(lavapipe will do) into an 8-bit sRGB picture and writes it as a PNG; prints\n"
    "the path and the GPU time of every pass.\n"
    "\n"
    "  --output PATH   the PNG to write (default demo.png); a bare argument is the same\n"
    "  --input FILE    a raw planar YUV 4:2:0 file; its first frame is rendered\n"
    "                  (default: a generated 1280x720 HDR10 test picture)\n"
    "  --size WxH      the frame size of --input (luma samples)\n"
    "  --format FMT    the sample format of --input:\n"
    "                    yuv420p10le  10-bit samples in 16-bit little-endian words,\n"
    "                                 taken as HDR10 (BT.2020 limited range, PQ)\n"
    "                    yuv420p      8-bit samples, taken as BT.709 limited range\n"
    "  --help          this text\n";

enum class sample_format { none, yuv420p10le, yuv420p };

struct options {
    std::string output = "demo.png";
    std::string input;
    int width = 0, height = 0;
    sample_format format = sample_format::none;
};

// Parses the command line; false (after a message) on anything it does not
// understand. `help` is set by --help.
bool parse_options(int argc, char **argv, options &opt, bool &help)
{
    help = false;
    bool have_size = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "demo: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        } else if (arg == "--output" || arg == "-o") {
            const char *v = value("--output");
            if (!v)
                return false;
            opt.output = v;
        } else if (arg == "--input") {
            const char *v = value("--input");
            if (!v)
                return false;
            opt.input = v;
        } else if (arg == "--size") {
            const char *v = value("--size");
            if (!v)
                return false;
            int w = 0, h = 0;
            char tail = 0;
            if (sscanf(v, "%dx%d%c", &w, &h, &tail) != 2 || w < 2 || h < 2 || w > 16384 ||
                h > 16384) {
                fprintf(stderr, "demo: --size wants WxH with both between 2 and 16384, "
                                "not '%s'\n", v);
                return false;
            }
            opt.width = w;
            opt.height = h;
            have_size = true;
        } else if (arg == "--format") {
            const char *v = value("--format");
            if (!v)
                return false;
            if (!strcmp(v, "yuv420p10le")) {
                opt.format = sample_format::yuv420p10le;
            } else if (!strcmp(v, "yuv420p")) {
                opt.format = sample_format::yuv420p;
            } else {
                fprintf(stderr, "demo: unknown --format '%s' (yuv420p10le or yuv420p)\n", v);
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "demo: unknown option '%s' (see --help)\n", arg.c_str());
            return false;
        } else {
            opt.output = arg;
        }
    }
    if (opt.input.empty() && (have_size || opt.format != sample_format::none)) {
        fprintf(stderr, "demo: --size and --format describe an --input file\n");
        return false;
    }
    if (!opt.input.empty() && (!have_size || opt.format == sample_format::none)) {
        fprintf(stderr, "demo: --input needs --size WxH and --format\n");
        return false;
    }
    return true;
}

// One frame of planar 4:2:0 samples, luma first, then Cb and Cr at half size
// (rounded up), each sample in a 16-bit word holding `depth` bits; 8-bit
// samples are also kept in bytes for the upload (which may read them later).
struct yuv_frame {
    int width = 0, height = 0, depth = 10;
    std::vector<uint16_t> planes[3];
    std::vector<uint8_t> bytes[3];

    int plane_w(int p) const { return p ? (width + 1) / 2 : width; }
    int plane_h(int p) const { return p ? (height + 1) / 2 : height; }
};

// ---------------------------------------------------------------------------
// The generated picture, made in linear BT.2020 light (cd/m²) and encoded as
// HDR10: PQ, BT.2020 non-constant-luminance YCbCr, limited range, 10 bits.

constexpr double pi = 3.14159265358979323846;

struct rgb {
    double r, g, b;
};

rgb operator*(rgb c, double k) { return { c.r * k, c.g * k, c.b * k }; }
rgb operator+(rgb a, rgb b) { return { a.r + b.r, a.g + b.g, a.b + b.b }; }
rgb mix(rgb a, rgb b, double t) { return a * (1 - t) + b * t; }

// SMPTE ST 2084 inverse EOTF: cd/m² to the PQ signal.
double pq_encode(double nits)
{
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double y = std::pow(std::clamp(nits / 10000.0, 0.0, 1.0), m1);
    return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

// The ST 2084 EOTF, the inverse of pq_encode.
double pq_decode(double e)
{
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(std::clamp(e, 0.0, 1.0), 1 / m2);
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// Fully saturated colour of a hue (0..1), brightest component 1.
rgb hue_color(double h)
{
    const double x = 6 * (h - std::floor(h));
    auto ch = [&](double off) { return std::clamp(std::fabs(std::fmod(x + off, 6.0) - 3) - 1, 0.0, 1.0); };
    return { ch(0), ch(4), ch(2) };
}

// Cheap deterministic noise in [0, 1).
double hash01(uint32_t x, uint32_t y)
{
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h & 0xffffff) / 16777216.0;
}

// The scene, in cd/m² of BT.2020 linear light, at pixel (x, y) of a w x h frame.
rgb scene(int x, int y, int w, int h)
{
    const double u = (x + 0.5) / w, v = (y + 0.5) / h;
    const double white = 203; // the reference white of SDR

    // Band 1: every hue at full BT.2020 saturation, fading to white downwards.
    if (v < 0.25) {
        const double sat = 1 - v / 0.25;
        return mix({ 1, 1, 1 }, hue_color(u), sat) * (0.8 * white);
    }
    // Band 2: primary and secondary bars at reference white (top half) and
    // at 1000 cd/m² (bottom half), with a thin BT.709-limit bar between.
    if (v < 0.42) {
        static const rgb bars[7] = {
            { 1, 1, 1 }, { 1, 1, 0 }, { 0, 1, 1 }, { 0, 1, 0 },
            { 1, 0, 1 }, { 1, 0, 0 }, { 0, 0, 1 },
        };
        const rgb c = bars[std::min(6, (int) (u * 7))];
        const double t = (v - 0.25) / 0.17;
        if (t > 0.47 && t < 0.53)
            return { 0, 0, 0 };
        return c * (t < 0.5 ? white : 1000);
    }
    // Band 3: a grey ramp, even in PQ from black to 10000 cd/m² (top), and
    // the same in 24 steps (bottom); ticks mark 203, 1000 and 4000 cd/m².
    if (v < 0.55) {
        const double t = (v - 0.42) / 0.13;
        for (double mark : { 203.0, 1000.0, 4000.0 }) {
            if (std::fabs(u - pq_encode(mark)) < 0.6 / w && t > 0.4 && t < 0.6)
                return { 0, 0, 0 };
        }
        const double e = t < 0.5 ? u : (std::floor(u * 24) + 0.5) / 24;
        const double l = pq_decode(e);
        return { l, l, l };
    }
    // Band 4, left: a sunset over the sea, with a 4000 cd/m² sun and
    // glittering highlights on the water.
    const double sx = u / 0.6, sy = (v - 0.55) / 0.45;
    if (sx < 1) {
        const double horizon = 0.55;
        const double dx = (sx - 0.62) * 0.6 / 0.45 * w / h, dy = sy - 0.42;
        const double r = std::sqrt(dx * dx + dy * dy);
        if (sy < horizon) {
            const double t = sy / horizon;
            rgb sky = mix(rgb{ 0.02, 0.06, 0.35 }, rgb{ 1.0, 0.35, 0.05 }, t * t) * 180;
            sky = sky + rgb{ 1.0, 0.55, 0.15 } * (900 * std::exp(-r * 9)); // glow
            if (r < 0.06)
                sky = rgb{ 1.0, 0.93, 0.75 } * 4000;
            return sky;
        }
        const double t = (sy - horizon) / (1 - horizon);
        rgb sea = mix(rgb{ 0.35, 0.15, 0.05 }, rgb{ 0.0, 0.04, 0.12 }, std::sqrt(t)) * 120;
        const double path = std::exp(-std::pow((sx - 0.62) / (0.05 + 0.25 * t), 2));
        const double wave = 0.5 + 0.5 * std::sin(y * 0.9 + 3 * std::sin(x * 0.03 + y * 0.11));
        if (hash01(x, y) < path * (0.3 + wave) * 0.12)
            sea = rgb{ 1.0, 0.8, 0.5 } * 1500;
        else
            sea = sea + rgb{ 1.0, 0.5, 0.15 } * (250 * path * wave);
        return sea;
    }
    // Band 4, right: zone plates, grey (luma detail) above and red against
    // cyan (chroma detail) below.
    const double zx = (u - 0.8) * w, zy = (sy < 0.5 ? sy - 0.25 : sy - 0.75) * 0.45 * h;
    const double k = pi / (0.5 * w); // half a cycle per pixel at the plates' edges
    const double s = 0.5 + 0.5 * std::cos(k * (zx * zx + zy * zy));
    if (sy < 0.5)
        return rgb{ 1, 1, 1 } * (white * s);
    return mix(rgb{ 0, 1, 1 }, rgb{ 1, 0, 0 }, s) * (0.6 * white);
}

// Encodes the scene as HDR10 4:2:0: Y' at every pixel, chroma at the left
// luma column of each pair and between its two rows (chroma location "left").
yuv_frame generate_picture(int w, int h)
{
    const double kr = 0.2627, kb = 0.0593, kg = 1 - kr - kb;
    yuv_frame f;
    f.width = w;
    f.height = h;
    f.depth = 10;
    std::vector<double> cb((size_t) w * h), cr((size_t) w * h);
    f.planes[0].resize((size_t) w * h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const rgb c = scene(x, y, w, h);
            const double r = pq_encode(c.r), g = pq_encode(c.g), b = pq_encode(c.b);
            const double yy = kr * r + kg * g + kb * b;
            const size_t i = (size_t) y * w + x;
            f.planes[0][i] = (uint16_t) std::lround(64 + 876 * yy);
            cb[i] = (b - yy) / (2 * (1 - kb));
            cr[i] = (r - yy) / (2 * (1 - kr));
        }
    }
    // Subsampling: [1 2 1] / 4 across x around the even column, the mean of
    // the two rows.
    for (int p = 1; p < 3; p++) {
        const std::vector<double> &src = p == 1 ? cb : cr;
        const int cw = f.plane_w(p), chh = f.plane_h(p);
        f.planes[p].resize((size_t) cw * chh);
        for (int y = 0; y < chh; y++) {
            for (int x = 0; x < cw; x++) {
                double sum = 0, wsum = 0;
                for (int dy = 0; dy < 2; dy++) {
                    const int sy = std::min(2 * y + dy, h - 1);
                    for (int dx = -1; dx <= 1; dx++) {
                        const int sx = std::clamp(2 * x + dx, 0, w - 1);
                        const double wt = dx ? 1 : 2;
                        sum += wt * src[(size_t) sy * w + sx];
                        wsum += wt;
                    }
                }
                f.planes[p][(size_t) y * cw + x] = (uint16_t) std::lround(512 + 896 * sum / wsum);
            }
        }
    }
    return f;
}

// ---------------------------------------------------------------------------
// Raw input

// Reads the first frame of a raw planar 4:2:0 file; false after a message.
bool read_raw(const options &opt, yuv_frame &f)
{
    const int bytes = opt.format == sample_format::yuv420p10le ? 2 : 1;
    f.width = opt.width;
    f.height = opt.height;
    f.depth = bytes == 2 ? 10 : 8;
    size_t frame_size = 0;
    for (int p = 0; p < 3; p++)
        frame_size += (size_t) f.plane_w(p) * f.plane_h(p) * bytes;

    FILE *file = fopen(opt.input.c_str(), "rb");
    if (!file) {
        fprintf(stderr, "demo: cannot open %s: %s\n", opt.input.c_str(), strerror(errno));
        return false;
    }
    std::vector<uint8_t> data(frame_size);
    const size_t got = fread(data.data(), 1, frame_size, file);
    const bool more = got == frame_size && fgetc(file) != EOF;
    fclose(file);
    if (got != frame_size) {
        fprintf(stderr, "demo: %s holds %zu bytes, less than one %dx%d frame (%zu bytes)\n",
                opt.input.c_str(), got, f.width, f.height, frame_size);
        return false;
    }
    if (more)
        printf("%s holds more than one frame; rendering the first\n", opt.input.c_str());

    size_t pos = 0, clipped = 0;
    const int max_value = (1 << f.depth) - 1;
    for (int p = 0; p < 3; p++) {
        f.planes[p].resize((size_t) f.plane_w(p) * f.plane_h(p));
        for (uint16_t &s : f.planes[p]) {
            unsigned v = data[pos];
            if (bytes == 2)
                v |= (unsigned) data[pos + 1] << 8;
            pos += bytes;
            if (v > (unsigned) max_value) {
                v = max_value; // a sample wider than the format
                clipped++;
            }
            s = (uint16_t) v;
        }
    }
    if (clipped) {
        fprintf(stderr, "demo: warning: %zu samples of %s exceed %d bits and were clipped; "
                        "is the format right?\n", clipped, opt.input.c_str(), f.depth);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Output and reporting

bool write_png(const char *path, const std::vector<uint8_t> &rgba, int w, int h)
{
    // The target's alpha is opaque by construction; the picture has none.
    std::vector<uint8_t> rgb((size_t) w * h * 3);
    for (size_t i = 0; i < (size_t) w * h; i++)
        memcpy(&rgb[i * 3], &rgba[i * 4], 3);
    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32) w;
    img.height = (png_uint_32) h;
    img.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&img, path, 0, rgb.data(), w * 3, nullptr)) {
        fprintf(stderr, "demo: could not write %s: %s\n", path, img.message);
        return false;
    }
    return true;
}

// One pass of the last render, as the dispatcher reported it.
struct pass_timing {
    std::string description;
    uint64_t last, average;
    int samples;
};

void info_cb(void *priv, const qv_render_info *info)
{
    auto *passes = static_cast<std::vector<pass_timing> *>(priv);
    if (info->index == 0)
        passes->clear(); // a new render call starts
    const qv_dispatch_info *p = info->pass;
    const char *desc = p->shader && p->shader->description ? p->shader->description
                                                           : "(unknown shader)";
    passes->push_back({ desc, p->last, p->average, p->num_samples });
}

void log_cb(void *priv, int level, const char *msg)
{
    qv_log_color(stderr, level, msg);
}

// Uploads the three planes and describes the frame: HDR10 for 10-bit
// samples, BT.709 for 8-bit ones.
bool make_image(qv_gpu gpu, yuv_frame &f, bool generated, qv_tex tex[3], qv_frame &image)
{
    image = {};
    image.num_planes = 3;
    for (int p = 0; p < 3; p++) {
        qv_plane_data pd = {};
        pd.type = QV_FMT_UNORM;
        pd.width = f.plane_w(p);
        pd.height = f.plane_h(p);
        pd.component_size[0] = f.depth > 8 ? 16 : 8;
        pd.component_map[0] = p; // Y, Cb, Cr carry channels 0, 1, 2
        pd.pixel_stride = f.depth > 8 ? 2 : 1;
        if (f.depth > 8) {
            pd.pixels = f.planes[p].data();
        } else {
            f.bytes[p].assign(f.planes[p].begin(), f.planes[p].end());
            pd.pixels = f.bytes[p].data();
        }
        if (!qv_upload_plane(gpu, &image.planes[p], &tex[p], &pd)) {
            fprintf(stderr, "demo: could not upload plane %d (%dx%d)\n", p, pd.width, pd.height);
            return false;
        }
    }
    if (f.depth > 8) {
        image.repr = qv_color_repr_uhdtv;
        image.repr.bits = { 16, 10, 0 };
        image.color = qv_color_space_hdr10;
        if (generated) {
            // Mastered on a 1000 cd/m² BT.2020 display; the sun goes beyond it.
            image.color.hdr = qv_hdr_metadata_hdr10;
            image.color.hdr.min_luma = 0.005f;
            image.color.hdr.max_luma = 1000;
            image.color.hdr.max_cll = 4000;
            image.color.hdr.max_fall = 300;
        }
    } else {
        image.repr = qv_color_repr_hdtv;
        image.repr.bits = { 8, 8, 0 };
        image.color = qv_color_space_bt709;
    }
    qv_frame_set_chroma_location(&image, QV_CHROMA_LEFT);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    bool help = false;
    if (!parse_options(argc, argv, opt, help)) {
        fputs(usage, stderr);
        return 2;
    }
    if (help) {
        fputs(usage, stdout);
        return 0;
    }

    yuv_frame picture;
    const bool generated = opt.input.empty();
    if (generated)
        picture = generate_picture(1280, 720);
    else if (!read_raw(opt, picture))
        return 1;

    qv_log_params lp = qv_log_default_params;
    lp.log_cb = log_cb;
    lp.log_level = QV_LOG_WARN;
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
    qv_renderer rr = qv_renderer_create(log, gpu);

    qv_tex planes[3] = {};
    qv_frame image = {};
    qv_tex_params tp = {};
    tp.w = picture.width;
    tp.h = picture.height;
    tp.format = qv_find_named_fmt(gpu, "rgba8");
    tp.renderable = true;
    tp.blit_dst = true;
    tp.host_readable = true;
    qv_tex dst = tp.format ? qv_tex_create(gpu, &tp) : nullptr;

    int status = 1;
    std::vector<pass_timing> passes;
    double first_ms = 0, later_ms = 0;
    const int runs = 10;
    if (!rr || !dst) {
        fprintf(stderr, "demo: could not create the renderer or the target\n");
    } else if (make_image(gpu, picture, generated, planes, image)) {
        // The target: 8-bit sRGB, opaque.
        qv_frame target = {};
        target.num_planes = 1;
        target.planes[0].texture = dst;
        target.planes[0].components = 4;
        for (int c = 0; c < 4; c++)
            target.planes[0].component_mapping[c] = c;
        target.repr = qv_color_repr_rgb;
        target.color = qv_color_space_srgb;

        qv_render_params params = qv_render_default_params;
        params.info_callback = info_cb;
        params.info_priv = &passes;

        // The first render builds every pass (shader compilation included);
        // the GPU timers report a few renders later, so the same frame is
        // rendered several times and the timings of the last one are shown.
        bool ok = true;
        for (int i = 0; i < runs && ok; i++) {
            const auto t0 = std::chrono::steady_clock::now();
            ok = qv_render_image(rr, &image, &target, &params);
            qv_gpu_finish(gpu);
            const double ms = std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - t0).count();
            (i ? later_ms : first_ms) += ms;
        }
        later_ms /= runs - 1;
        const qv_render_errors errs = qv_renderer_get_errors(rr);
        if (errs.errors)
            fprintf(stderr, "demo: warning: features switched off after errors: 0x%x\n",
                    errs.errors);

        std::vector<uint8_t> out((size_t) dst->params.w * dst->params.h * 4);
        qv_tex_transfer_params xfer = {};
        xfer.tex = dst;
        xfer.ptr = out.data();
        if (!ok) {
            fprintf(stderr, "demo: rendering failed (see the messages above)\n");
        } else if (qv_tex_download(gpu, &xfer) &&
                   write_png(opt.output.c_str(), out, dst->params.w, dst->params.h)) {
            status = 0;
        }
    }

    if (!status) {
        printf("%s %dx%d 4:2:0 %d-bit %s -> %dx%d sRGB 8-bit (default preset)\n",
               generated ? "generated" : opt.input.c_str(), picture.width, picture.height,
               picture.depth, picture.depth > 8 ? "BT.2020 PQ" : "BT.709",
               dst->params.w, dst->params.h);
        printf("render time: first %.1f ms (builds the passes), then %.1f ms on average\n",
               first_ms, later_ms);
        printf("GPU time per pass of the last render (dispatcher timers):\n");
        printf("  %10s %10s  %s\n", "last us", "avg us", "pass");
        uint64_t total = 0;
        for (const pass_timing &p : passes) {
            printf("  %10.1f %10.1f  %s\n", p.last / 1e3, p.average / 1e3,
                   p.description.c_str());
            total += p.last;
        }
        printf("  %10.1f %10s  total\n", total / 1e3, "");
        printf("wrote %s\n", opt.output.c_str());
    }

    for (qv_tex &t : planes)
        qv_tex_destroy(gpu, &t);
    qv_tex_destroy(gpu, &dst);
    qv_renderer_destroy(&rr);
    qv_vulkan_destroy(&vk);
    qv_log_destroy(&log);
    return status; // the loader stays loaded: it keeps some memory for the process's life
}
