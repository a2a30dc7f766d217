// Example host program: a logger with a stock callback, a dummy GPU, and a
// small sampling shader dispatched into a target texture. The dummy GPU
// cannot run passes: its refusal of the new pass carries the GLSL that the
// dispatcher assembled, which the demo prints and compiles to SPIR-V.
//
// The sampling stages are not part of the public interface yet, so the demo
// builds its shader with the library's internal shader builder and compiles
// with the internal SPIR-V front; everything else goes through the public
// headers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vorerovez/common.h>
#include <vorerovez/dispatch.h>
#include <vorerovez/dummy.h>
#include <vorerovez/log.h>

#include "glsl/spirv.h"
#include "qv_alloc.h"
#include "shaders.h"

namespace {

// Collects the shader sources that a refused pass creation logs
// ("fragment shader source:" then numbered lines) and passes every other
// message to the stock callback.
struct source_capture {
    std::string *current = nullptr;
    std::string vertex, fragment;
    bool quiet_refusal = true; // the dummy's refusal is expected: keep it short
};

void capture_cb(void *priv, int level, const char *msg)
{
    auto *cap = static_cast<source_capture *>(priv);
    if (!strcmp(msg, "vertex shader source:")) {
        cap->current = &cap->vertex;
        cap->current->clear();
        return;
    }
    if (!strcmp(msg, "fragment shader source:")) {
        cap->current = &cap->fragment;
        cap->current->clear();
        return;
    }
    // Numbered source lines: "[%3d] text".
    if (cap->current && msg[0] == '[' && strlen(msg) >= 6 && msg[4] == ']') {
        cap->current->append(msg + 6).append("\n");
        return;
    }
    cap->current = nullptr;
    if (cap->quiet_refusal && level <= QV_LOG_ERROR)
        level = QV_LOG_DEBUG; // shown below, as the refusal it is
    if (level <= QV_LOG_INFO)
        qv_log_color(nullptr, level, msg);
}

void print_source(const char *what, const std::string &text)
{
    printf("---- %s (%zu bytes)\n%s", what, text.size(), text.c_str());
}

} // namespace

int main()
{
    qv_log_params params = {};
    params.log_cb = qv_log_color;
    params.log_level = QV_LOG_INFO;
    qv_log log = qv_log_create(&params);
    qv_log_msg(log, QV_LOG_INFO, "vorerovez %s demo: logger ready", qv_version());

    // The GPU and the dispatcher log through a capturing callback. The GPU
    // speaks the Vulkan dialect, so that its passes compile to SPIR-V.
    source_capture cap;
    qv_log_params cparams = {};
    cparams.log_cb = capture_cb;
    cparams.log_priv = &cap;
    cparams.log_level = QV_LOG_ERROR;
    qv_log gpu_log = qv_log_create(&cparams);

    qv_gpu_dummy_params gparams = qv_gpu_dummy_default_params;
    gparams.glsl.vulkan = true;
    qv_gpu gpu = qv_gpu_dummy_create(gpu_log, &gparams);
    qv_dispatch dp = gpu ? qv_dispatch_create(gpu_log, gpu) : nullptr;
    if (!dp) {
        fprintf(stderr, "demo: no dummy GPU or dispatcher\n");
        return 1;
    }

    qv_fmt rgba8 = qv_find_named_fmt(gpu, "rgba8");
    qv_tex_params tp = {};
    tp.w = 64;
    tp.h = 64;
    tp.format = rgba8;
    tp.renderable = true;
    tp.sampleable = true;
    qv_tex target = qv_tex_create(gpu, &tp);
    tp.w = tp.h = 32;
    qv_tex src = qv_tex_create(gpu, &tp);
    if (!target || !src) {
        fprintf(stderr, "demo: no textures\n");
        return 1;
    }
    printf("target texture %dx%d (%s), source texture %dx%d\n", target->params.w,
           target->params.h, target->params.format->name, src->params.w, src->params.h);

    // A small sampling shader: the source, bilinearly filtered, with a gain.
    qv_shader sh = qv_dispatch_begin(dp);
    qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0); // makes no input, gives a colour
    const char *coord = nullptr;
    const char *tex = qv_shader_bind_tex(sh, src, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_LINEAR,
                                         "src", nullptr, &coord, nullptr);
    const char *gain = qv_shader_add_var_float(sh, "gain", 1.25f, true);
    if (!tex || !gain) {
        fprintf(stderr, "demo: could not build the shader\n");
        return 1;
    }
    qv_str_builder_printf(sh->body, "vec4 color = texture(%s, %s);\n", tex, coord);
    qv_str_builder_printf(sh->body, "color.rgb *= %s;\n", gain);

    qv_dispatch_params dparams = {};
    dparams.shader = &sh;
    dparams.target = target;
    bool ran = qv_dispatch_finish(dp, &dparams);
    printf("dispatch %s on the dummy GPU (it cannot run passes)\n", ran ? "ran" : "refused");

    if (cap.fragment.empty()) {
        fprintf(stderr, "demo: the dispatcher produced no GLSL\n");
        return 1;
    }
    print_source("vertex shader", cap.vertex);
    print_source("fragment shader", cap.fragment);

    // Compile the assembled GLSL as a Vulkan device would.
    qv_spirv_version ver = { 0x402000, 0x10500 }; // Vulkan 1.2, SPIR-V 1.5
    qv_spirv spirv = qv_spirv_create(nullptr, ver);
    void *tmp = qv_alloc(nullptr, 0);
    int status = 0;
    if (!spirv) {
        fprintf(stderr, "demo: no SPIR-V compiler\n");
        status = 1;
    } else {
        const struct {
            const char *name;
            qv_glsl_stage stage;
            const std::string &text;
        } stages[] = {
            { "vertex", GLSL_SHADER_VERTEX, cap.vertex },
            { "fragment", GLSL_SHADER_FRAGMENT, cap.fragment },
        };
        for (const auto &s : stages) {
            qv_str spv = qv_spirv_compile_glsl(spirv, tmp, gpu->glsl, s.stage, s.text.c_str());
            if (!spv.len) {
                fprintf(stderr, "demo: the %s shader did not compile\n", s.name);
                status = 1;
                continue;
            }
            printf("%s shader: %zu bytes of SPIR-V\n", s.name, spv.len);
        }
    }
    qv_free(tmp);
    qv_spirv_destroy(&spirv);

    // The cache blob a host would store between runs.
    size_t size = qv_dispatch_save(dp, nullptr);
    printf("cache blob: %zu bytes\n", size);

    qv_tex_destroy(gpu, &src);
    qv_tex_destroy(gpu, &target);
    qv_dispatch_destroy(&dp);
    qv_gpu_dummy_destroy(&gpu);
    qv_log_destroy(&gpu_log);
    qv_log_destroy(&log);
    return status;
}
