// The generated sampling shaders beside minimal hand-written GLSL kernels of
// the same job, on the Vulkan GPU, in one run: a 1920x1080 rgba8 source
// scaled to a 3840x2160 rgba16f target by bilinear, bicubic (B-spline from
// four linear lookups), separable lanczos (two passes through a 1920x2160
// intermediate) and polar ewa_lanczos filtering. The generated ones go
// through the dispatcher; the hand-written ones through qv_pass_create and
// qv_pass_run. Generated and hand-written frames alternate; the table gives
// the median GPU time (qv_timer) and wall time (up to qv_gpu_finish) per
// frame, the ratio generated / hand-written of the GPU times, and the PSNR
// of the hand-written frame against the generated one (peak 1.0), which
// shows that both do the same job. Reports only.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <vorerovez/dispatch.h>
#include <vorerovez/filters.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/shaders/sampling.h>
#include <vorerovez/vulkan.h>

#include "os.h"
#include "vk_bench.h"

namespace {

constexpr int src_w = 1920, src_h = 1080, dst_w = 3840, dst_h = 2160;

// The third zero of jinc, the radius of ewa_lanczos; the window is jinc
// stretched from its first zero to the same radius.
constexpr double jinc_radius = 3.2383154841662362, jinc_zero1 = 1.2196698912665045;
constexpr int polar_lut_size = 256;

double jinc(double x)
{
    if (x < 1e-8)
        return 1.0;
    const double px = M_PI * x;
    return 2.0 * std::cyl_bessel_j(1.0, px) / px;
}

// One device, a dispatcher, the source, the intermediate and the target.
struct bench_gpu {
    vk_bench_device dev; // first in, last out: everything below lives on it
    qv_log log = dev.log;
    qv_vulkan vk = dev.vk;
    qv_gpu gpu = nullptr;
    qv_dispatch dp = nullptr;
    qv_tex src = nullptr, mid = nullptr, dst = nullptr, lut = nullptr;
    qv_timer timer[2] = {};
    qv_shader_obj ortho_obj = nullptr, polar_obj = nullptr;
    bool compute[5] = {}; // which generated kernels became compute shaders

    bench_gpu()
    {
        if (!vk)
            return;
        gpu = vk->gpu;
        dp = qv_dispatch_create(log, gpu);

        // Smooth gradients with fine detail, so that no filter sees flat input.
        std::vector<uint8_t> px((size_t) src_w * src_h * 4);
        for (int y = 0; y < src_h; y++) {
            for (int x = 0; x < src_w; x++) {
                uint8_t *p = &px[((size_t) y * src_w + x) * 4];
                p[0] = (uint8_t) (x * 255 / (src_w - 1));
                p[1] = (uint8_t) (y * 255 / (src_h - 1));
                p[2] = (uint8_t) (((x ^ y) & 8) ? 230 : 25);
                p[3] = 255;
            }
        }
        qv_tex_params tp = {};
        tp.w = src_w;
        tp.h = src_h;
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        tp.sampleable = true;
        tp.initial_data = px.data();
        src = qv_tex_create(gpu, &tp);

        qv_fmt f16 = qv_find_named_fmt(gpu, "rgba16f");
        tp = {};
        tp.format = f16;
        tp.sampleable = true;
        tp.renderable = true;
        tp.host_readable = true;
        tp.storable = f16 && (f16->caps & QV_FMT_CAP_STORABLE);
        tp.w = src_w;
        tp.h = dst_h;
        mid = qv_tex_create(gpu, &tp);
        tp.w = dst_w;
        dst = qv_tex_create(gpu, &tp);

        // The ewa_lanczos weights over distances 0 to the radius.
        std::vector<float> w(polar_lut_size);
        for (int i = 0; i < polar_lut_size; i++) {
            const double r = jinc_radius * i / (polar_lut_size - 1);
            w[i] = (float) (jinc(r) * jinc(r * jinc_zero1 / jinc_radius));
        }
        tp = {};
        tp.w = polar_lut_size;
        tp.h = 1;
        tp.format = qv_find_named_fmt(gpu, "r32f");
        tp.sampleable = true;
        tp.initial_data = w.data();
        lut = qv_tex_create(gpu, &tp);

        timer[0] = qv_timer_create(gpu);
        timer[1] = qv_timer_create(gpu);
    }

    ~bench_gpu()
    {
        qv_shader_obj_destroy(&ortho_obj);
        qv_shader_obj_destroy(&polar_obj);
        if (gpu) {
            for (qv_tex *t : { &src, &mid, &dst, &lut })
                qv_tex_destroy(gpu, t);
            qv_timer_destroy(gpu, &timer[0]);
            qv_timer_destroy(gpu, &timer[1]);
        }
        qv_dispatch_destroy(&dp);
    }

    bool ready() const { return dp && src && mid && dst && lut && timer[0] && timer[1]; }
};

bench_gpu &shared_gpu()
{
    static bench_gpu g;
    return g;
}

// ---------------------------------------------------------------------------
// Generated: one sampling stage per shader, dispatched into the target.

// The polar scaler twice: as generated (compute where the GPU allows) and
// held to a fragment shader.
enum kernel { BILINEAR, BICUBIC, LANCZOS, EWA_LANCZOS, EWA_LANCZOS_FRAG, NUM_KERNELS };
const char *const kernel_names[NUM_KERNELS] = { "bilinear", "bicubic", "lanczos (2 passes)",
                                                "ewa_lanczos", "ewa_lanczos fragment" };

bool dispatch_stage(bench_gpu &g, kernel k, qv_tex in, qv_tex out, qv_timer timer)
{
    qv_shader sh = qv_dispatch_begin(g.dp);
    qv_sample_src s = {};
    s.tex = in;
    s.new_w = out->params.w;
    s.new_h = out->params.h;
    qv_sample_filter_params fp = {};
    bool ok = false;
    switch (k) {
    case BILINEAR: ok = qv_shader_sample_bilinear(sh, &s); break;
    case BICUBIC: ok = qv_shader_sample_bicubic(sh, &s); break;
    case LANCZOS:
        fp.filter = qv_filter_lanczos;
        fp.lut = &g.ortho_obj;
        ok = qv_shader_sample_ortho2(sh, &s, &fp);
        break;
    case EWA_LANCZOS:
    case EWA_LANCZOS_FRAG:
        fp.filter = qv_filter_ewa_lanczos;
        fp.no_compute = k == EWA_LANCZOS_FRAG;
        fp.lut = &g.polar_obj;
        ok = qv_shader_sample_polar(sh, &s, &fp);
        break;
    default: break;
    }
    if (!ok) {
        qv_dispatch_abort(g.dp, &sh);
        return false;
    }
    if (qv_shader_is_compute(sh))
        g.compute[k] = true;
    qv_dispatch_params dparams = {};
    dparams.shader = &sh;
    dparams.target = out;
    dparams.timer = timer;
    return qv_dispatch_finish(g.dp, &dparams);
}

bool run_generated(bench_gpu &g, kernel k)
{
    if (k == LANCZOS)
        return dispatch_stage(g, k, g.src, g.mid, g.timer[0]) &&
               dispatch_stage(g, k, g.mid, g.dst, g.timer[1]);
    return dispatch_stage(g, k, g.src, g.dst, g.timer[0]);
}

// ---------------------------------------------------------------------------
// Hand-written: a full-screen quad and one fragment shader per pass. Each
// fragment maps its centre into the source and filters there.

const char *const quad_vertex_shader = R"(#version 450
layout(location=0) in vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); }
)";

const char *const bilinear_fs = R"(
void main() {
    out_color = texture(src, gl_FragCoord.xy / out_size);
}
)";

// Cubic B-spline weights of the four texels around the position, folded
// into two linear lookups per axis.
const char *const bicubic_fs = R"(
void main() {
    vec2 size = vec2(textureSize(src, 0));
    vec2 p = gl_FragCoord.xy / out_size * size - 0.5;
    vec2 i = floor(p), f = p - i, f2 = f * f, f3 = f2 * f, g = 1.0 - f;
    vec2 w0 = g * g * g / 6.0;
    vec2 w1 = (3.0 * f3 - 6.0 * f2 + 4.0) / 6.0;
    vec2 w2 = (-3.0 * f3 + 3.0 * f2 + 3.0 * f + 1.0) / 6.0;
    vec2 w3 = f3 / 6.0;
    vec2 s0 = w0 + w1, s1 = w2 + w3;
    vec2 t0 = (i - 0.5 + w1 / s0) / size, t1 = (i + 1.5 + w3 / s1) / size;
    vec4 a = mix(texture(src, vec2(t1.x, t0.y)), texture(src, t0), s0.x);
    vec4 b = mix(texture(src, t1), texture(src, vec2(t0.x, t1.y)), s0.x);
    out_color = mix(b, a, s0.y);
}
)";

// Lanczos-3 along one axis (`dir`), six taps, weights computed in place
// and normalised.
const char *const lanczos_fs = R"(
float lanczos3(float x) {
    if (abs(x) < 1e-6)
        return 1.0;
    float px = 3.14159265 * x;
    return 3.0 * sin(px) * sin(px / 3.0) / (px * px);
}
void main() {
    ivec2 size = textureSize(src, 0);
    float p = dot(gl_FragCoord.xy / out_size * vec2(size), dir) - 0.5;
    float i = floor(p), f = p - i;
    ivec2 base = ivec2(gl_FragCoord.xy * (vec2(1.0) - dir));
    vec4 sum = vec4(0.0);
    float wsum = 0.0;
    for (int k = -2; k <= 3; k++) {
        float w = lanczos3(float(k) - f);
        int t = clamp(int(i) + k, 0, int(dot(vec2(size), dir)) - 1);
        sum += w * texelFetch(src, base + ivec2(dir) * t, 0);
        wsum += w;
    }
    out_color = sum / wsum;
}
)";

// ewa_lanczos: every texel within the radius, weighted by its distance
// through the weight table.
const char *const polar_fs = R"(
layout(binding=1) uniform sampler2D lut;
const float radius = 3.2383154841662362;
void main() {
    ivec2 size = textureSize(src, 0);
    vec2 p = gl_FragCoord.xy / out_size * vec2(size) - 0.5;
    vec2 i = floor(p), f = p - i;
    vec4 sum = vec4(0.0);
    float wsum = 0.0;
    for (int y = -3; y <= 4; y++) {
        for (int x = -3; x <= 4; x++) {
            float d = length(vec2(x, y) - f);
            if (d < radius) {
                float w = texture(lut, vec2((d / radius * (LUT_N - 1.0) + 0.5) / LUT_N, 0.5)).r;
                ivec2 t = clamp(ivec2(i) + ivec2(x, y), ivec2(0), size - 1);
                sum += w * texelFetch(src, t, 0);
                wsum += w;
            }
        }
    }
    out_color = sum / wsum;
}
)";

struct hand_pass {
    qv_pass pass = nullptr;
    qv_tex in = nullptr, out = nullptr;
    qv_tex_sample_mode mode = QV_TEX_SAMPLE_NEAREST;
};

qv_pass create_hand_pass(bench_gpu &g, const char *body, qv_tex out, const char *extra)
{
    char head[256];
    snprintf(head, sizeof(head),
             "#version 450\nlayout(binding=0) uniform sampler2D src;\n"
             "layout(location=0) out vec4 out_color;\n"
             "const vec2 out_size = vec2(%d.0, %d.0);\nconst float LUT_N = %d.0;\n",
             out->params.w, out->params.h, polar_lut_size);
    const std::string fs = std::string(head) + extra + body;

    qv_vertex_attrib attr = {};
    attr.name = "pos";
    attr.fmt = qv_find_vertex_fmt(g.gpu, QV_FMT_FLOAT, 2);
    const qv_desc descs[2] = {
        { "src", QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READONLY },
        { "lut", QV_DESC_SAMPLED_TEXTURE, 1, QV_DESC_ACCESS_READONLY },
    };
    qv_pass_params pp = {};
    pp.type = QV_PASS_RASTER;
    pp.descriptors = descs;
    pp.num_descriptors = body == polar_fs ? 2 : 1;
    pp.glsl_shader = fs.c_str();
    pp.vertex_shader = quad_vertex_shader;
    pp.vertex_type = QV_PRIM_TRIANGLE_STRIP;
    pp.vertex_attribs = &attr;
    pp.num_vertex_attribs = 1;
    pp.vertex_stride = 2 * sizeof(float);
    pp.target_format = out->params.format;
    return qv_pass_create(g.gpu, &pp);
}

struct hand_kernel {
    hand_pass passes[2];
    int num_passes = 0;
};

// Made on first use.
std::map<int, hand_kernel> hand_kernels;

hand_kernel &hand_kernel_of(bench_gpu &g, kernel k)
{
    std::map<int, hand_kernel> &made = hand_kernels;
    auto it = made.find(k);
    if (it != made.end())
        return it->second;
    hand_kernel &hk = made[k];
    auto add = [&](const char *body, qv_tex in, qv_tex out, qv_tex_sample_mode mode,
                   const char *extra) {
        hand_pass &p = hk.passes[hk.num_passes++];
        p.pass = create_hand_pass(g, body, out, extra);
        p.in = in;
        p.out = out;
        p.mode = mode;
    };
    switch (k) {
    case BILINEAR: add(bilinear_fs, g.src, g.dst, QV_TEX_SAMPLE_LINEAR, ""); break;
    case BICUBIC: add(bicubic_fs, g.src, g.dst, QV_TEX_SAMPLE_LINEAR, ""); break;
    case LANCZOS:
        add(lanczos_fs, g.src, g.mid, QV_TEX_SAMPLE_NEAREST, "const vec2 dir = vec2(0.0, 1.0);\n");
        add(lanczos_fs, g.mid, g.dst, QV_TEX_SAMPLE_NEAREST, "const vec2 dir = vec2(1.0, 0.0);\n");
        break;
    case EWA_LANCZOS:
    case EWA_LANCZOS_FRAG: add(polar_fs, g.src, g.dst, QV_TEX_SAMPLE_NEAREST, ""); break;
    default: break;
    }
    return hk;
}

void destroy_hand_kernels(bench_gpu &g)
{
    for (auto &[k, hk] : hand_kernels) {
        for (int i = 0; i < hk.num_passes; i++)
            qv_pass_destroy(g.gpu, &hk.passes[i].pass);
    }
}

bool run_hand(bench_gpu &g, kernel k)
{
    static const float quad[8] = { -1, -1, 1, -1, -1, 1, 1, 1 };
    hand_kernel &hk = hand_kernel_of(g, k);
    for (int i = 0; i < hk.num_passes; i++) {
        const hand_pass &p = hk.passes[i];
        if (!p.pass)
            return false;
        qv_desc_binding binds[2] = {};
        binds[0].object = p.in;
        binds[0].sample_mode = p.mode;
        binds[1].object = g.lut;
        binds[1].sample_mode = QV_TEX_SAMPLE_LINEAR;
        qv_pass_run_params rp = {};
        rp.pass = p.pass;
        rp.desc_bindings = binds;
        rp.target = p.out;
        rp.vertex_data = quad;
        rp.vertex_count = 4;
        rp.timer = g.timer[i];
        qv_pass_run(g.gpu, &rp);
    }
    return true;
}

// ---------------------------------------------------------------------------

float half_to_float(uint16_t h)
{
    const int e = (h >> 10) & 31, m = h & 1023;
    const float v = e == 0 ? std::ldexp((float) m, -24)
                           : e == 31 ? INFINITY : std::ldexp((float) (m | 1024), e - 25);
    return (h & 0x8000) ? -v : v;
}

// The target as floats; its host layout holds halves or floats.
std::vector<float> read_target(bench_gpu &g)
{
    const qv_fmt fmt = g.dst->params.format;
    const size_t n = (size_t) dst_w * dst_h * 4;
    std::vector<uint8_t> raw(n * fmt->texel_size / 4);
    qv_tex_transfer_params tp = {};
    tp.tex = g.dst;
    tp.ptr = raw.data();
    if (!qv_tex_download(g.gpu, &tp))
        return {};
    std::vector<float> out(n);
    for (size_t i = 0; i < n; i++) {
        if (fmt->host_bits[0] == 32) {
            memcpy(&out[i], &raw[i * 4], 4);
        } else {
            uint16_t h;
            memcpy(&h, &raw[i * 2], 2);
            out[i] = half_to_float(h);
        }
    }
    return out;
}

double psnr(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.empty() || a.size() != b.size())
        return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); i++)
        se += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
    return se ? 10.0 * std::log10((double) a.size() / se) : INFINITY;
}

// The measurements a timer has finished; 0 when none.
uint64_t drain(qv_gpu gpu, qv_timer timer)
{
    uint64_t sum = 0, ns;
    while ((ns = qv_timer_query(gpu, timer)))
        sum += ns;
    return sum;
}

struct frame_time {
    double gpu_ms, wall_ms;
};

// One frame of a kernel, waited for: GPU time of its passes (the wall time
// stands in without timestamps) and wall time.
bool time_frame(bench_gpu &g, kernel k, bool hand, frame_time *out)
{
    const uint64_t t0 = qv_os_time_ns();
    const bool ok = hand ? run_hand(g, k) : run_generated(g, k);
    qv_gpu_finish(g.gpu);
    const uint64_t t1 = qv_os_time_ns();
    qv_dispatch_reset_frame(g.dp);
    const uint64_t ns = drain(g.gpu, g.timer[0]) + drain(g.gpu, g.timer[1]);
    out->wall_ms = (double) (t1 - t0) / 1e6;
    out->gpu_ms = (double) (ns ? ns : t1 - t0) / 1e6;
    return ok;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n ? (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2])) : 0.0;
}

} // namespace

int main(int argc, char **argv)
{
    // Rounds per kernel are bounded by a time budget: "--seconds=S" (default 2).
    double budget_s = 2.0;
    for (int i = 1; i < argc; i++) {
        if (!strncmp(argv[i], "--seconds=", 10))
            budget_s = atof(argv[i] + 10);
    }

    bench_gpu &g = shared_gpu();
    if (!g.ready()) {
        fprintf(stderr, "bench_vk_stages: no Vulkan device or textures\n");
        return 0; // reports only
    }
    printf("%dx%d rgba8 -> %dx%d rgba16f; medians per frame\n\n", src_w, src_h, dst_w, dst_h);
    printf("%-20s %12s %12s %12s %12s %7s %7s %8s\n", "", "generated", "hand", "generated",
           "hand", "ratio", "rounds", "PSNR");
    printf("%-20s %12s %12s %12s %12s %7s %7s %8s\n", "kernel", "GPU ms", "GPU ms", "wall ms",
           "wall ms", "GPU", "", "dB");

    for (int ki = 0; ki < NUM_KERNELS; ki++) {
        const kernel k = (kernel) ki;
        frame_time ft;
        // The first frame of each compiles its passes; both must run.
        if (!time_frame(g, k, false, &ft) || !time_frame(g, k, true, &ft)) {
            printf("%-20s did not run\n", kernel_names[k]);
            continue;
        }
        // Generated and hand-written frames alternate, so that a change of
        // load on the machine affects both alike.
        std::vector<double> gpu[2], wall[2];
        const uint64_t start = qv_os_time_ns();
        while (gpu[0].size() < 3 ||
               (gpu[0].size() < 50 && (double) (qv_os_time_ns() - start) / 1e9 < budget_s)) {
            for (int hand = 0; hand < 2; hand++) {
                time_frame(g, k, hand, &ft);
                gpu[hand].push_back(ft.gpu_ms);
                wall[hand].push_back(ft.wall_ms);
            }
        }
        // Both do the same job: the hand-written frame against the generated one.
        time_frame(g, k, false, &ft);
        const std::vector<float> gen_frame = read_target(g);
        time_frame(g, k, true, &ft);
        const double db = psnr(read_target(g), gen_frame);

        const double gg = median(gpu[0]), gh = median(gpu[1]);
        printf("%-20s %12.2f %12.2f %12.2f %12.2f %7.2f %7zu %8.1f%s\n", kernel_names[k], gg,
               gh, median(wall[0]), median(wall[1]), gg / gh, gpu[0].size(), db,
               g.compute[k] ? "  (generated pass: compute)" : "");
        fflush(stdout);
    }

    destroy_hand_kernels(g);
    return 0;
}
