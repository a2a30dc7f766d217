// The renderer beside a minimal hand-written chain of the same job on the
// Vulkan GPU, with its pass breakdown, host CPU time and allocations per frame.
//
// One run: a 1920x1080 8-bit 4:2:0 BT.709 limited-range frame (three planes,
// or Y + CbCr) rendered into a 3840x2160 rgba8 target with the default and
// the high-quality presets, and by hand-written passes. Reports only.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <vorerovez/dispatch.h>
#include <vorerovez/filters.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/renderer.h>
#include <vorerovez/upload.h>
#include <vorerovez/vulkan.h>

#include "os.h"
#include "vk_bench.h"

// ---------------------------------------------------------------------------
// Allocation counting: malloc and its relatives, and operator new, are
// interposed in this executable. A thread-local counter, armed only around
// qv_render_image, counts the calls of the rendering thread and keeps the
// first callers' addresses, which are sorted into modules once the call is
// over (the library is linked into this executable; the Vulkan loader and
// driver are shared objects). Under AddressSanitizer, which owns malloc,
// nothing is counted.

#if defined(__SANITIZE_ADDRESS__)
#define COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COUNT_ALLOCS 0
#endif
#endif
#ifndef COUNT_ALLOCS
#define COUNT_ALLOCS 1
#endif

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t align, size_t size);
void __libc_free(void *ptr);
}

namespace {

constexpr int max_callers = 512;

// Debug mode ("--callers"): the call stacks of the first allocations of one
// steady frame per configuration, printed through addr2line.
constexpr int max_stacks = 512, stack_depth = 12;

struct alloc_counter {
    bool armed;
    bool stacks; // record call stacks too
    int count;
    int recorded;
    void *callers[max_callers];
    int num_stacks;
    int depth[max_stacks];
    void *stack[max_stacks][stack_depth];
};

thread_local alloc_counter tl_alloc; // zero-initialised, needs no constructor

inline void note_alloc(void *caller)
{
    alloc_counter &c = tl_alloc;
    if (!c.armed)
        return;
    c.count++;
    if (c.recorded < max_callers)
        c.callers[c.recorded++] = caller;
    if (c.stacks && c.num_stacks < max_stacks) {
        c.armed = false; // the unwinder may allocate
        const int i = c.num_stacks++;
        const int n = backtrace(c.stack[i], stack_depth);
        // Drop the frames of this file, up to the interposed function's caller.
        int first = 0;
        while (first < n && c.stack[i][first] != caller)
            first++;
        if (first == n)
            first = 0;
        memmove(c.stack[i], c.stack[i] + first, sizeof(void *) * (size_t) (n - first));
        c.depth[i] = n - first;
        c.armed = true;
    }
}

} // namespace

#if COUNT_ALLOCS
extern "C" {
void *malloc(size_t size)
{
    note_alloc(__builtin_return_address(0));
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    note_alloc(__builtin_return_address(0));
    return __libc_calloc(n, size);
}

void *realloc(void *ptr, size_t size)
{
    note_alloc(__builtin_return_address(0));
    return __libc_realloc(ptr, size);
}

void *aligned_alloc(size_t align, size_t size)
{
    note_alloc(__builtin_return_address(0));
    return __libc_memalign(align, size);
}

void *memalign(size_t align, size_t size)
{
    note_alloc(__builtin_return_address(0));
    return __libc_memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size)
{
    note_alloc(__builtin_return_address(0));
    void *p = __libc_memalign(align, size);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
}

// The replaced operator new records its own caller, so that C++ code is
// attributed to the module that called new.
void *operator new(size_t size)
{
    note_alloc(__builtin_return_address(0));
    void *p = __libc_malloc(size ? size : 1);
    if (!p)
        abort();
    return p;
}

void *operator new[](size_t size)
{
    note_alloc(__builtin_return_address(0));
    void *p = __libc_malloc(size ? size : 1);
    if (!p)
        abort();
    return p;
}

void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
#endif

namespace {

// Pauses the counter, e.g. inside the benchmark's own info callback.
struct alloc_pause {
    bool was = tl_alloc.armed;
    alloc_pause() { tl_alloc.armed = false; }
    ~alloc_pause() { tl_alloc.armed = was; }
};

// The address range of the executable's loaded segments.
uintptr_t exe_lo = UINTPTR_MAX, exe_hi = 0, exe_bias = 0;

int find_exe(struct dl_phdr_info *info, size_t, void *)
{
    if (info->dlpi_name && info->dlpi_name[0])
        return 0; // the executable is the entry without a name
    exe_bias = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        exe_lo = std::min(exe_lo, lo);
        exe_hi = std::max(exe_hi, lo + ph.p_memsz);
    }
    return 1;
}

// Allocations of one call, split by where the caller lives.
struct alloc_split {
    int total = 0;
    int library = 0; // the library (this executable)
    int driver = 0;  // the Vulkan loader, driver, layers and their LLVM
    int other = 0;   // the C and C++ runtimes and anything else
    std::string other_modules;
};

alloc_split split_callers(const alloc_counter &c)
{
    alloc_split s;
    s.total = c.count;
    for (int i = 0; i < c.recorded; i++) {
        const uintptr_t a = (uintptr_t) c.callers[i];
        if (a >= exe_lo && a < exe_hi) {
            s.library++;
            continue;
        }
        Dl_info di = {};
        const char *name = dladdr(c.callers[i], &di) && di.dli_fname ? di.dli_fname : "?";
        const char *base = strrchr(name, '/');
        base = base ? base + 1 : name;
        if (strstr(base, "vulkan") || strstr(base, "lvp") || strstr(base, "LLVM") ||
            strstr(base, "VkLayer")) {
            s.driver++;
        } else {
            s.other++;
            if (s.other_modules.find(base) == std::string::npos)
                s.other_modules += std::string(s.other_modules.empty() ? "" : ",") + base;
        }
    }
    // Calls beyond the recorded callers count as the library's.
    s.library += c.count - c.recorded;
    return s;
}

// Prints the recorded stacks of the library's allocations, identical stacks
// once with their count, frames of the executable through addr2line (run on
// `exe`); frame 0 is the caller of the interposed function.
void print_stacks(const alloc_counter &c, const char *exe)
{
    std::vector<int> order, count;
    for (int i = 0; i < c.num_stacks; i++) {
        if (c.depth[i] < 1)
            continue;
        const uintptr_t a = (uintptr_t) c.stack[i][0];
        if (a < exe_lo || a >= exe_hi)
            continue; // driver and runtime allocations are not ours to remove
        bool found = false;
        for (size_t k = 0; k < order.size() && !found; k++) {
            const int j = order[k];
            if (c.depth[j] == c.depth[i] &&
                !memcmp(c.stack[j], c.stack[i], sizeof(void *) * (size_t) c.depth[i])) {
                count[k]++;
                found = true;
            }
        }
        if (!found) {
            order.push_back(i);
            count.push_back(1);
        }
    }
    printf("library allocation stacks (%d recorded of %d allocations):\n", c.num_stacks,
           c.count);
    for (size_t k = 0; k < order.size(); k++) {
        const int i = order[k];
        std::string cmd = std::string("addr2line -f -C -s -p -e '") + exe + "'";
        for (int f = 0; f < c.depth[i]; f++) {
            const uintptr_t a = (uintptr_t) c.stack[i][f];
            if (a >= exe_lo && a < exe_hi) {
                char hex[32];
                snprintf(hex, sizeof(hex), " 0x%zx", (size_t) (a - exe_bias - 1));
                cmd += hex;
            }
        }
        printf("  x%d\n", count[k]);
        fflush(stdout);
        FILE *p = popen(cmd.c_str(), "r");
        char line[512];
        while (p && fgets(line, sizeof(line), p))
            printf("      %s", line);
        if (p)
            pclose(p);
    }
    fflush(stdout);
}

uint64_t thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t) ts.tv_sec * 1000000000ull + (uint64_t) ts.tv_nsec;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n ? (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2])) : 0.0;
}

// ---------------------------------------------------------------------------

constexpr int src_w = 1920, src_h = 1080, dst_w = 3840, dst_h = 2160;
constexpr int max_frames = 400, max_passes = 32;

enum layout { THREE_PLANES, Y_CBCR, NUM_LAYOUTS };
const char *const layout_names[NUM_LAYOUTS] = { "3 planes", "Y + CbCr" };

// The passes of one renderer configuration as the info callback reports
// them: a frame's passes in order, each with its newest GPU time per frame.
struct pass_log {
    int frame = -1;           // frame being rendered, -1 while not measuring
    int passes = 0;           // passes of the newest frame
    char desc[max_passes][160] = {};
    double last_ms[max_passes][max_frames] = {};
    double average_ms[max_passes] = {};
    double frame_gpu_ms[max_frames] = {};
};

void on_pass(void *priv, const qv_render_info *info)
{
    alloc_pause pause;
    pass_log &pl = *(pass_log *) priv;
    if (pl.frame < 0 || info->index >= max_passes || pl.frame >= max_frames)
        return;
    const int i = info->index;
    const qv_dispatch_info *d = info->pass;
    snprintf(pl.desc[i], sizeof(pl.desc[i]), "%s",
             d->shader && d->shader->description ? d->shader->description : "?");
    pl.last_ms[i][pl.frame] = (double) d->last / 1e6;
    pl.average_ms[i] = (double) d->average / 1e6;
    pl.frame_gpu_ms[pl.frame] += (double) d->last / 1e6;
    pl.passes = std::max(pl.passes, i + 1);
}

struct bench_gpu {
    vk_bench_device dev; // first in, last out
    qv_log log = dev.log;
    qv_gpu gpu = nullptr;
    qv_renderer rr = nullptr;
    qv_tex planes[NUM_LAYOUTS][3] = {};
    qv_frame image[NUM_LAYOUTS] = {};
    qv_tex target_tex = nullptr, mid[2] = {}, chroma = nullptr;
    qv_frame target = {};
    qv_timer timer[4] = {};

    bench_gpu()
    {
        if (!dev.vk)
            return;
        gpu = dev.vk->gpu;
        rr = qv_renderer_create(log, gpu);

        // Luma: smooth gradients with fine detail; chroma: slow ramps.
        std::vector<uint8_t> y((size_t) src_w * src_h), cb((size_t) src_w * src_h / 4),
            cr(cb.size()), cbcr(cb.size() * 2);
        for (int j = 0; j < src_h; j++) {
            for (int i = 0; i < src_w; i++) {
                const int v = 16 + i * 219 / (src_w - 1);
                y[(size_t) j * src_w + i] = (uint8_t) (((i ^ j) & 8) ? v : 16 + (235 - v) / 2);
            }
        }
        for (int j = 0; j < src_h / 2; j++) {
            for (int i = 0; i < src_w / 2; i++) {
                const size_t k = (size_t) j * (src_w / 2) + i;
                cb[k] = (uint8_t) (16 + i * 224 / (src_w / 2));
                cr[k] = (uint8_t) (16 + j * 224 / (src_h / 2));
                cbcr[2 * k] = cb[k];
                cbcr[2 * k + 1] = cr[k];
            }
        }

        auto upload = [&](qv_frame &f, qv_tex &tex, const uint8_t *px, int w, int h,
                          int comps, int first_channel) {
            qv_plane_data pd = {};
            pd.type = QV_FMT_UNORM;
            pd.width = w;
            pd.height = h;
            for (int c = 0; c < comps; c++) {
                pd.component_size[c] = 8;
                pd.component_map[c] = first_channel + c;
            }
            pd.pixel_stride = (size_t) comps;
            pd.pixels = px;
            return qv_upload_plane(gpu, &f.planes[f.num_planes++], &tex, &pd);
        };
        for (int l = 0; l < NUM_LAYOUTS; l++) {
            qv_frame &f = image[l];
            bool ok = upload(f, planes[l][0], y.data(), src_w, src_h, 1, 0);
            if (l == THREE_PLANES) {
                ok = ok && upload(f, planes[l][1], cb.data(), src_w / 2, src_h / 2, 1, 1);
                ok = ok && upload(f, planes[l][2], cr.data(), src_w / 2, src_h / 2, 1, 2);
            } else {
                ok = ok && upload(f, planes[l][1], cbcr.data(), src_w / 2, src_h / 2, 2, 1);
            }
            if (!ok) {
                fprintf(stderr, "bench_render: plane upload failed\n");
                return;
            }
            f.repr = qv_color_repr_hdtv;
            f.color = qv_color_space_bt709;
            qv_frame_set_chroma_location(&f, QV_CHROMA_LEFT);
        }

        qv_tex_params tp = {};
        tp.w = dst_w;
        tp.h = dst_h;
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        tp.sampleable = true;
        tp.renderable = true;
        tp.host_readable = true;
        tp.storable = tp.format && (tp.format->caps & QV_FMT_CAP_STORABLE);
        target_tex = qv_tex_create(gpu, &tp);
        target.num_planes = 1;
        target.planes[0].texture = target_tex;
        target.planes[0].components = 4;
        for (int c = 0; c < 4; c++)
            target.planes[0].component_mapping[c] = c;
        target.repr = qv_color_repr_rgb;
        target.color = qv_color_space_bt709;

        // The hand-written chain's intermediates: the decoded image and the
        // vertically scaled one.
        tp = {};
        tp.format = qv_find_named_fmt(gpu, "rgba16f");
        tp.sampleable = true;
        tp.renderable = true;
        tp.w = src_w;
        tp.h = src_h;
        mid[0] = qv_tex_create(gpu, &tp);
        tp.h = dst_h;
        mid[1] = qv_tex_create(gpu, &tp);
        tp.w = src_w / 2;
        tp.h = src_h;
        chroma = qv_tex_create(gpu, &tp);
        for (qv_timer &t : timer)
            t = qv_timer_create(gpu);
    }

    ~bench_gpu()
    {
        qv_renderer_destroy(&rr);
        if (gpu) {
            for (auto &l : planes) {
                for (qv_tex &t : l)
                    qv_tex_destroy(gpu, &t);
            }
            qv_tex_destroy(gpu, &target_tex);
            qv_tex_destroy(gpu, &mid[0]);
            qv_tex_destroy(gpu, &mid[1]);
            qv_tex_destroy(gpu, &chroma);
            for (qv_timer &t : timer)
                qv_timer_destroy(gpu, &t);
        }
    }

    bool ready() const
    {
        return rr && target_tex && mid[0] && mid[1] && chroma && timer[0] && timer[1] &&
               timer[2] && timer[3] && image[0].num_planes == 3 && image[1].num_planes == 2;
    }
};

// ---------------------------------------------------------------------------
// The hand-written chain, one fragment shader per pass over a full-screen
// quad: (1) YCbCr decode with bilinear chroma (or spline36 chroma, see
// hand_variant), BT.1886 linearisation and the
// sigmoidal curve of qv_sigmoid_default_params into 1920x1080 rgba16f;
// (2) spline36 vertically into 1920x2160; (3) spline36 horizontally, back
// from the sigmoid and from linear light, ordered noise dither to 8 bits,
// into the target. Filter weights are computed in place.

const char *const quad_vs = R"(#version 450
layout(location=0) in vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); }
)";

const char *const common_fs = R"(#version 450
layout(location=0) out vec4 out_color;
const float sig_center = 0.75, sig_slope = 6.5;
float sig_offset() { return 1.0 / (1.0 + exp(sig_slope * sig_center)); }
float sig_scale() { return 1.0 / (1.0 + exp(sig_slope * (sig_center - 1.0))) - sig_offset(); }
float spline36(float x) {
    x = abs(x);
    if (x < 1.0)
        return ((13.0 / 11.0 * x - 453.0 / 209.0) * x - 3.0 / 209.0) * x + 1.0;
    if (x < 2.0) {
        x -= 1.0;
        return ((-6.0 / 11.0 * x + 270.0 / 209.0) * x - 156.0 / 209.0) * x;
    }
    if (x < 3.0) {
        x -= 2.0;
        return ((1.0 / 11.0 * x - 45.0 / 209.0) * x + 26.0 / 209.0) * x;
    }
    return 0.0;
}
)";

// Three planes: Y, Cb, Cr; or two: Y, CbCr (CBCR defined). Chroma is
// sampled bilinearly, or (CHROMA_FILTER) filtered horizontally with spline36
// from the vertically filtered chroma in tex_cb.
const char *const decode_fs = R"(
layout(binding=0) uniform sampler2D tex_y;
layout(binding=1) uniform sampler2D tex_cb;
layout(binding=2) uniform sampler2D tex_cr;
vec2 chroma() {
    vec2 size = vec2(textureSize(tex_y, 0));
    vec2 csize = vec2(textureSize(tex_cb, 0));
    // Left siting: a chroma sample sits half a luma pixel right of where a
    // centred one would, i.e. a quarter chroma texel.
    vec2 cpos = gl_FragCoord.xy * csize / size + vec2(0.25, 0.0);
#ifdef CHROMA_FILTER
    float p = cpos.x - 0.5;
    float i = floor(p), f = p - i;
    vec2 sum = vec2(0.0);
    float wsum = 0.0;
    for (int k = -2; k <= 3; k++) {
        float w = spline36(float(k) - f);
        int t = clamp(int(i) + k, 0, int(csize.x) - 1);
        sum += w * texelFetch(tex_cb, ivec2(t, int(gl_FragCoord.y)), 0).rg;
        wsum += w;
    }
    return sum / wsum;
#elif defined(CBCR)
    return texture(tex_cb, cpos / csize).rg;
#else
    return vec2(texture(tex_cb, cpos / csize).r, texture(tex_cr, cpos / csize).r);
#endif
}
void main() {
    float y = texelFetch(tex_y, ivec2(gl_FragCoord.xy), 0).r;
    vec2 c = chroma();
    y = (y * 255.0 - 16.0) / 219.0;
    c = (c * 255.0 - 128.0) / 224.0;
    vec3 rgb = vec3(y + 1.5748 * c.y, y - 0.187324 * c.x - 0.468124 * c.y, y + 1.8556 * c.x);
    rgb = pow(clamp(rgb, 0.0, 1.0), vec3(2.4));
    rgb = sig_center - log(1.0 / (rgb * sig_scale() + sig_offset()) - 1.0) / sig_slope;
    out_color = vec4(rgb, 1.0);
}
)";

// Chroma filtered vertically with spline36 to the luma height (both chroma
// channels into one texture).
const char *const chroma_vert_fs = R"(
layout(binding=0) uniform sampler2D tex_cb;
layout(binding=1) uniform sampler2D tex_cr;
vec2 fetch(ivec2 t) {
#ifdef CBCR
    return texelFetch(tex_cb, t, 0).rg;
#else
    return vec2(texelFetch(tex_cb, t, 0).r, texelFetch(tex_cr, t, 0).r);
#endif
}
void main() {
    ivec2 size = textureSize(tex_cb, 0);
    float p = gl_FragCoord.y / out_size.y * float(size.y) - 0.5;
    float i = floor(p), f = p - i;
    vec2 sum = vec2(0.0);
    float wsum = 0.0;
    for (int k = -2; k <= 3; k++) {
        float w = spline36(float(k) - f);
        int t = clamp(int(i) + k, 0, size.y - 1);
        sum += w * fetch(ivec2(int(gl_FragCoord.x), t));
        wsum += w;
    }
    out_color = vec4(sum / wsum, 0.0, 1.0);
}
)";

// Six taps along `dir`, normalised.
const char *const spline_fs = R"(
layout(binding=0) uniform sampler2D src;
vec4 filtered() {
    ivec2 size = textureSize(src, 0);
    float p = dot(gl_FragCoord.xy / out_size * vec2(size), dir) - 0.5;
    float i = floor(p), f = p - i;
    ivec2 base = ivec2(gl_FragCoord.xy * (vec2(1.0) - dir));
    int n = int(dot(vec2(size), dir));
    vec4 sum = vec4(0.0);
    float wsum = 0.0;
    for (int k = -2; k <= 3; k++) {
        float w = spline36(float(k) - f);
        int t = clamp(int(i) + k, 0, n - 1);
        sum += w * texelFetch(src, base + ivec2(dir) * t, 0);
        wsum += w;
    }
    return sum / wsum;
}
void main() {
#ifdef OUTPUT
    vec3 rgb = filtered().rgb;
    rgb = clamp(rgb, 0.0, 1.0);
    rgb = (1.0 / (1.0 + exp(sig_slope * (sig_center - rgb))) - sig_offset()) / sig_scale();
    rgb = pow(clamp(rgb, 0.0, 1.0), vec3(1.0 / 2.4));
    float noise = fract(52.9829189 * fract(dot(gl_FragCoord.xy, vec2(0.06711056, 0.00583715))));
    out_color = vec4(floor(rgb * 255.0 + noise) / 255.0, 1.0);
#else
    out_color = filtered();
#endif
}
)";

// MINIMAL samples chroma bilinearly; CHROMA_SPLINE also filters chroma with
// spline36 in two passes, as the renderer does for this preset.
enum hand_variant { MINIMAL, CHROMA_SPLINE, NUM_VARIANTS };

struct hand_chain {
    qv_pass decode[NUM_LAYOUTS][NUM_VARIANTS] = {};
    qv_pass chroma_vert[NUM_LAYOUTS] = {};
    qv_pass vert = nullptr, horiz = nullptr;
};

qv_pass make_pass(bench_gpu &g, const std::string &fs, const char *const *names, int num_descs,
                  qv_fmt target_fmt)
{
    qv_vertex_attrib attr = {};
    attr.name = "pos";
    attr.fmt = qv_find_vertex_fmt(g.gpu, QV_FMT_FLOAT, 2);
    qv_desc descs[3] = {};
    for (int i = 0; i < num_descs; i++)
        descs[i] = { names[i], QV_DESC_SAMPLED_TEXTURE, i, QV_DESC_ACCESS_READONLY };
    qv_pass_params pp = {};
    pp.type = QV_PASS_RASTER;
    pp.descriptors = descs;
    pp.num_descriptors = num_descs;
    pp.glsl_shader = fs.c_str();
    pp.vertex_shader = quad_vs;
    pp.vertex_type = QV_PRIM_TRIANGLE_STRIP;
    pp.vertex_attribs = &attr;
    pp.num_vertex_attribs = 1;
    pp.vertex_stride = 2 * sizeof(float);
    pp.target_format = target_fmt;
    return qv_pass_create(g.gpu, &pp);
}

bool make_hand_chain(bench_gpu &g, hand_chain &hc)
{
    static const char *const yuv[3] = { "tex_y", "tex_cb", "tex_cr" };
    static const char *const one[1] = { "src" };
    const std::string common = common_fs;
    const qv_fmt f16 = g.mid[0]->params.format;
    char head[160];
    bool ok = true;
    for (int l = 0; l < NUM_LAYOUTS; l++) {
        const std::string defs = l == Y_CBCR ? "#define CBCR\n" : "";
        hc.decode[l][MINIMAL] = make_pass(g, common + defs + decode_fs, yuv,
                                          l == Y_CBCR ? 2 : 3, f16);
        hc.decode[l][CHROMA_SPLINE] =
            make_pass(g, common + "#define CHROMA_FILTER\n" + decode_fs, yuv, 2, f16);
        snprintf(head, sizeof(head), "const vec2 out_size = vec2(%d.0, %d.0);\n", src_w / 2,
                 src_h);
        hc.chroma_vert[l] = make_pass(g, common + head + defs + chroma_vert_fs, yuv + 1,
                                      l == Y_CBCR ? 1 : 2, f16);
        ok = ok && hc.decode[l][MINIMAL] && hc.decode[l][CHROMA_SPLINE] && hc.chroma_vert[l];
    }
    snprintf(head, sizeof(head), "const vec2 out_size = vec2(%d.0, %d.0);\n", src_w, dst_h);
    hc.vert = make_pass(g, common + head + "const vec2 dir = vec2(0.0, 1.0);\n" + spline_fs, one,
                        1, g.mid[1]->params.format);
    snprintf(head, sizeof(head), "const vec2 out_size = vec2(%d.0, %d.0);\n#define OUTPUT\n",
             dst_w, dst_h);
    hc.horiz = make_pass(g, common + head + "const vec2 dir = vec2(1.0, 0.0);\n" + spline_fs,
                         one, 1, g.target_tex->params.format);
    return ok && hc.vert && hc.horiz;
}

void destroy_hand_chain(bench_gpu &g, hand_chain &hc)
{
    for (auto &l : hc.decode) {
        for (qv_pass &p : l)
            qv_pass_destroy(g.gpu, &p);
    }
    for (qv_pass &p : hc.chroma_vert)
        qv_pass_destroy(g.gpu, &p);
    qv_pass_destroy(g.gpu, &hc.vert);
    qv_pass_destroy(g.gpu, &hc.horiz);
}

void run_hand_pass(bench_gpu &g, qv_pass pass, const qv_tex *in, int num_in,
                   qv_tex_sample_mode chroma_mode, qv_tex out, qv_timer timer)
{
    static const float quad[8] = { -1, -1, 1, -1, -1, 1, 1, 1 };
    qv_desc_binding binds[3] = {};
    for (int i = 0; i < num_in; i++) {
        binds[i].object = in[i];
        binds[i].sample_mode = i ? chroma_mode : QV_TEX_SAMPLE_NEAREST;
    }
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.desc_bindings = binds;
    rp.target = out;
    rp.vertex_data = quad;
    rp.vertex_count = 4;
    rp.timer = timer;
    qv_pass_run(g.gpu, &rp);
}

// The passes of a variant, each timed by its own timer: decode, vertical,
// horizontal, and (CHROMA_SPLINE) the chroma's vertical pass.
void run_hand(bench_gpu &g, hand_chain &hc, layout l, hand_variant v)
{
    const qv_frame &f = g.image[l];
    qv_tex in[3] = { f.planes[0].texture, f.planes[1].texture,
                     l == THREE_PLANES ? f.planes[2].texture : nullptr };
    int num_in = f.num_planes;
    if (v == CHROMA_SPLINE) {
        run_hand_pass(g, hc.chroma_vert[l], in + 1, f.num_planes - 1, QV_TEX_SAMPLE_NEAREST,
                      g.chroma, g.timer[3]);
        in[1] = g.chroma;
        num_in = 2;
    }
    run_hand_pass(g, hc.decode[l][v], in, num_in,
                  v == MINIMAL ? QV_TEX_SAMPLE_LINEAR : QV_TEX_SAMPLE_NEAREST, g.mid[0],
                  g.timer[0]);
    run_hand_pass(g, hc.vert, &g.mid[0], 1, QV_TEX_SAMPLE_NEAREST, g.mid[1], g.timer[1]);
    run_hand_pass(g, hc.horiz, &g.mid[1], 1, QV_TEX_SAMPLE_NEAREST, g.target_tex, g.timer[2]);
}

// The measurements a timer has finished; 0 when none.
uint64_t drain(qv_gpu gpu, qv_timer timer)
{
    uint64_t sum = 0, ns;
    while ((ns = qv_timer_query(gpu, timer)))
        sum += ns;
    return sum;
}

std::vector<uint8_t> read_target(bench_gpu &g)
{
    std::vector<uint8_t> px((size_t) dst_w * dst_h * 4);
    qv_tex_transfer_params tp = {};
    tp.tex = g.target_tex;
    tp.ptr = px.data();
    if (!qv_tex_download(g.gpu, &tp))
        return {};
    return px;
}

// PSNR over RGB of two rgba8 frames, peak 255.
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.empty() || a.size() != b.size())
        return 0;
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (i % 4 == 3)
            continue;
        const double d = (double) a[i] - b[i];
        se += d * d;
        n++;
    }
    return se ? 10.0 * std::log10(255.0 * 255.0 * (double) n / se) : INFINITY;
}

// ---------------------------------------------------------------------------

enum config { REN_DEFAULT, REN_HQ, HAND_MINIMAL, HAND_CHROMA, NUM_CONFIGS };
const char *const config_names[NUM_CONFIGS] = { "renderer default", "renderer high quality",
                                                "hand-written", "hand, spline36 chroma" };
constexpr int num_hand_passes = 4;
const char *const hand_pass_names[num_hand_passes] = {
    "decode (+ chroma horiz)", "vertical spline36", "horizontal spline36 + output",
    "chroma vertical spline36"
};

struct results {
    std::vector<double> gpu_ms, wall_ms, cpu_us, allocs, drv_allocs, other_allocs;
    std::vector<double> pass_ms[num_hand_passes]; // hand-written passes
    std::string other_modules;
};

struct bench_run {
    bench_gpu &g;
    hand_chain hc;
    qv_render_params params[2];
    pass_log logs[2][NUM_LAYOUTS];
    bool stacks_once[2] = {}; // print the next frame's allocation stacks
    const char *exe_path = nullptr;

    explicit bench_run(bench_gpu &gpu) : g(gpu)
    {
        params[0] = qv_render_default_params;
        params[1] = qv_render_high_quality_params;
    }

    // One frame of a configuration, waited for. Renderer GPU times are the
    // sum of the dispatcher's newest measurement of each pass.
    bool frame(config c, layout l, results *res, int index)
    {
        if (c == HAND_MINIMAL || c == HAND_CHROMA) {
            const uint64_t t0 = qv_os_time_ns();
            run_hand(g, hc, l, c == HAND_MINIMAL ? MINIMAL : CHROMA_SPLINE);
            qv_gpu_finish(g.gpu);
            const uint64_t t1 = qv_os_time_ns();
            uint64_t ns = 0;
            for (int p = 0; p < num_hand_passes; p++) {
                const uint64_t pns = drain(g.gpu, g.timer[p]);
                ns += pns;
                if (res && (p < 3 || c == HAND_CHROMA))
                    res->pass_ms[p].push_back((double) pns / 1e6);
            }
            if (res) {
                res->wall_ms.push_back((double) (t1 - t0) / 1e6);
                res->gpu_ms.push_back((double) (ns ? ns : t1 - t0) / 1e6);
            }
            return true;
        }
        pass_log &pl = logs[c][l];
        qv_render_params &rp = params[c];
        rp.info_callback = on_pass;
        rp.info_priv = &pl;
        pl.frame = res ? index : -1;
        if (res && index < max_frames)
            pl.frame_gpu_ms[index] = 0;

        alloc_counter &ac = tl_alloc;
        ac.count = ac.recorded = ac.num_stacks = 0;
        ac.stacks = stacks_once[c];
        const uint64_t t0 = qv_os_time_ns();
        const uint64_t c0 = thread_cpu_ns();
        ac.armed = true;
        const bool ok = qv_render_image(g.rr, &g.image[l], &g.target, &rp);
        ac.armed = false;
        const uint64_t c1 = thread_cpu_ns();
        qv_gpu_finish(g.gpu);
        const uint64_t t1 = qv_os_time_ns();
        pl.frame = -1;
        if (ac.stacks) {
            ac.stacks = stacks_once[c] = false;
            printf("\n%s, %s:\n", config_names[c], layout_names[l]);
            print_stacks(ac, exe_path);
        }
        if (res) {
            const alloc_split s = split_callers(ac);
            res->wall_ms.push_back((double) (t1 - t0) / 1e6);
            res->cpu_us.push_back((double) (c1 - c0) / 1e3);
            res->gpu_ms.push_back(index < max_frames ? pl.frame_gpu_ms[index] : 0.0);
            res->allocs.push_back(s.total);
            res->drv_allocs.push_back(s.driver);
            res->other_allocs.push_back(s.other);
            if (!s.other_modules.empty() &&
                res->other_modules.find(s.other_modules) == std::string::npos)
                res->other_modules += s.other_modules + " ";
        }
        return ok;
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Rounds are bounded by a time budget per layout: "--seconds=S"
    // (default 15) for all configurations together, and at least 30 rounds.
    // "--callers" prints the call stacks of the library's allocations of one
    // steady frame of each renderer configuration.
    double budget_s = 15.0;
    bool callers = false;
    for (int i = 1; i < argc; i++) {
        if (!strncmp(argv[i], "--seconds=", 10))
            budget_s = atof(argv[i] + 10);
        else if (!strcmp(argv[i], "--callers"))
            callers = COUNT_ALLOCS;
    }
    dl_iterate_phdr(find_exe, nullptr);

    static bench_gpu g;
    if (!g.ready()) {
        fprintf(stderr, "bench_render: no Vulkan device, renderer or textures\n");
        return 0; // reports only
    }
    static bench_run run(g);
    if (!make_hand_chain(g, run.hc)) {
        fprintf(stderr, "bench_render: the hand-written passes did not compile\n");
        return 0;
    }

    printf("%dx%d 8-bit 4:2:0 BT.709 limited -> %dx%d rgba8; medians per frame.\n"
           "GPU ratios are against the minimal hand-written chain (bilinear chroma); host CPU\n"
           "is the calling thread's time inside qv_render_image, allocations are those it\n"
           "made during the call (driver: Vulkan loader, driver, layers).\n",
           src_w, src_h, dst_w, dst_h);
    for (int li = 0; li < NUM_LAYOUTS; li++) {
        const layout l = (layout) li;
        // Warm-up: the first frames compile the passes and fill the timers'
        // queues; every configuration must run.
        bool ok = true;
        for (int w = 0; w < 4; w++) {
            for (int c = 0; c < NUM_CONFIGS; c++)
                ok = run.frame((config) c, l, nullptr, 0) && ok;
        }
        if (!ok) {
            printf("\n%s: a configuration did not render\n", layout_names[l]);
            continue;
        }
        // The configurations alternate frame by frame, so that a change of
        // load on the machine affects all alike.
        static results res[NUM_CONFIGS];
        for (results &r : res)
            r = results();
        run.exe_path = argv[0];
        // The high-quality preset, ten times slower, runs every third round
        // only. Per round the wall times of the default preset and of the
        // hand-written chains, measured back to back, give one ratio each.
        const uint64_t start = qv_os_time_ns();
        int rounds = 0;
        std::vector<double> wall_ratio[2];
        while (rounds < 30 || (rounds < max_frames &&
                               (double) (qv_os_time_ns() - start) / 1e9 < budget_s)) {
            for (int c = 0; c < NUM_CONFIGS; c++) {
                if (c != REN_HQ || rounds % 3 == 0)
                    run.frame((config) c, l, &res[c], (int) res[c].wall_ms.size());
            }
            for (int h = 0; h < 2; h++)
                wall_ratio[h].push_back(res[REN_DEFAULT].wall_ms.back() /
                                        res[HAND_MINIMAL + h].wall_ms.back());
            rounds++;
            // Stacks of the frames of the seventh round, which runs the
            // high-quality preset too: well past the warm-up.
            run.stacks_once[REN_DEFAULT] = run.stacks_once[REN_HQ] = callers && rounds == 6;
        }
        // The renderer's default frame against the hand-written ones.
        run.frame(REN_DEFAULT, l, nullptr, 0);
        const std::vector<uint8_t> ren = read_target(g);
        run.frame(HAND_MINIMAL, l, nullptr, 0);
        const double db_min = psnr(ren, read_target(g));
        run.frame(HAND_CHROMA, l, nullptr, 0);
        const double db_chroma = psnr(ren, read_target(g));

        printf("\n== %s, %d frames per configuration (high quality: %zu)\n", layout_names[l],
               rounds, res[REN_HQ].wall_ms.size());
        printf("%-24s %8s %8s %8s %9s %8s %8s %8s %8s\n", "", "GPU ms", "wall ms", "GPU",
               "host", "host/", "allocs", "of them", "of them");
        printf("%-24s %8s %8s %8s %9s %8s %8s %8s %8s\n", "configuration", "", "", "/ hand",
               "CPU us", "wall %", "/ frame", "driver", "other");
        const double hand_gpu = median(res[HAND_MINIMAL].gpu_ms);
        for (int c = 0; c < NUM_CONFIGS; c++) {
            const results &r = res[c];
            const double gm = median(r.gpu_ms), wm = median(r.wall_ms);
            if (c >= HAND_MINIMAL) {
                printf("%-24s %8.2f %8.2f %8.2f %9s %8s %8s %8s %8s\n", config_names[c], gm, wm,
                       gm / hand_gpu, "-", "-", "-", "-", "-");
                continue;
            }
            const double cpu = median(r.cpu_us);
            printf("%-24s %8.2f %8.2f %8.2f %9.1f %8.3f ", config_names[c], gm, wm,
                   gm / hand_gpu, cpu, cpu / 1e3 / wm * 100.0);
            if (COUNT_ALLOCS)
                printf("%8.0f %8.0f %8.0f\n", median(r.allocs), median(r.drv_allocs),
                       median(r.other_allocs));
            else
                printf("%8s %8s %8s\n", "n/a", "n/a", "n/a");
        }
        printf("renderer default / hand with spline36 chroma (same work): GPU %.2f\n",
               median(res[REN_DEFAULT].gpu_ms) / median(res[HAND_CHROMA].gpu_ms));
        printf("renderer default / hand, median of the per-round wall-time ratios: "
               "minimal %.2f, spline36 chroma %.2f\n",
               median(wall_ratio[0]), median(wall_ratio[1]));
        printf("PSNR of the renderer's default frame against: hand-written %.1f dB, "
               "spline36 chroma %.1f dB (dither noise differs)\n",
               db_min, db_chroma);

        for (int c = HAND_MINIMAL; c <= HAND_CHROMA; c++) {
            printf("%s passes (GPU ms, median):\n", config_names[c]);
            for (int p = 0; p < num_hand_passes; p++) {
                if (!res[c].pass_ms[p].empty())
                    printf("  %2d %8.2f  %s\n", p, median(res[c].pass_ms[p]), hand_pass_names[p]);
            }
        }
        for (int c = REN_DEFAULT; c <= REN_HQ; c++) {
            const results &r = res[c];
            if (!r.other_modules.empty())
                printf("%s: allocations outside library and driver from %s\n", config_names[c],
                       r.other_modules.c_str());
            if (COUNT_ALLOCS)
                printf("%s: allocations per frame min %.0f max %.0f\n", config_names[c],
                   *std::min_element(r.allocs.begin(), r.allocs.end()),
                   *std::max_element(r.allocs.begin(), r.allocs.end()));
            const pass_log &pl = run.logs[c][l];
            printf("%s passes (GPU ms: median of the newest measurement, dispatcher average):\n",
                   config_names[c]);
            for (int p = 0; p < pl.passes; p++) {
                const int n = std::min((int) r.wall_ms.size(), max_frames);
                const std::vector<double> v(pl.last_ms[p], pl.last_ms[p] + n);
                printf("  %2d %8.2f %8.2f  %s\n", p, median(v), pl.average_ms[p], pl.desc[p]);
            }
        }
        fflush(stdout);
    }

    const qv_render_errors errs = qv_renderer_get_errors(g.rr);
    printf("\nrenderer error bits at the end: 0x%x\n", errs.errors);
    destroy_hand_chain(g, run.hc);
    return 0;
}
