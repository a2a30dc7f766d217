// Test helpers of the sampling stages: a dummy GPU whose constants become
// literals, its textures, and a shader built on it.
#pragma once

#include <string>
#include <vector>

#include <vorerovez/shaders/sampling.h>

#include "shaders/sampling_internal.h"
#include "shaders_color/color_check.h"

// Literal constants keep every number readable in the header text.
inline void literal_constants(qv_gpu_dummy_params &p)
{
    p.limits.max_constants = 0;
}

struct SamplingEnv {
    CapturingLog gpu_log{ QV_LOG_WARN };
    TestGpu gpu{ gpu_log.log, literal_constants };
    std::vector<qv_tex> texs;

    ~SamplingEnv()
    {
        for (qv_tex &t : texs)
            qv_tex_destroy(gpu.gpu, &t);
    }

    qv_shader_params params() const
    {
        qv_shader_params p = {};
        p.gpu = gpu.gpu;
        return p;
    }

    // A texture of `comps` components of `type` (16 bits each).
    qv_tex tex(int w, int h, int comps = 4, qv_fmt_type type = QV_FMT_UNORM,
               qv_sampler_type sampler = QV_SAMPLER_NORMAL)
    {
        qv_tex_dummy_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = qv_find_fmt(gpu.gpu, type, comps, 16, 0, QV_FMT_CAP_SAMPLEABLE);
        tp.sampler_type = sampler;
        EXPECT_TRUE(tp.format) << "no format of " << comps << " components";
        qv_tex t = qv_tex_dummy_create(gpu.gpu, &tp);
        EXPECT_TRUE(t);
        texs.push_back(t);
        return t;
    }
};

// The four corner values of the first vec2 vertex attribute.
inline std::vector<float> coord_corners(qv_shader sh)
{
    std::vector<float> out;
    if (sh->vas.num < 1)
        return out;
    for (const void *d : sh->vas.elem[0].data) {
        const float *f = static_cast<const float *>(d);
        out.push_back(f[0]);
        out.push_back(f[1]);
    }
    return out;
}

// The vec2 value of the variable whose name ends in "_<base>".
inline std::vector<float> vec2_var(const StageShader &s, const std::string &base)
{
    const qv_shader_var *v = s.var(base);
    if (!v)
        return {};
    const float *f = static_cast<const float *>(v->data);
    return { f[0], f[1] };
}

// compiles() for compute shaders too: the dispatcher turns vertex attributes
// into values mapped from the invocation id, which a define stands in for.
inline ::testing::AssertionResult compiles_any(const qv_shader_result *res,
                                               const char *sampler = "sampler2D")
{
    if (!res || res->compute_group_size[0] <= 0)
        return compiles(res, sampler);
    std::string text = "#define gl_FragCoord vec4(vec2(gl_GlobalInvocationID.xy), 0.0, 1.0)\n";
    for (int i = 0; i < res->num_vertex_attribs; i++)
        text += std::string("#define ") + res->vertex_attribs[i].attr.name +
                " (vec2(gl_GlobalInvocationID.xy) / 64.0)\n";
    text += res->glsl;
    qv_shader_result copy = *res;
    copy.glsl = text.c_str();
    copy.num_vertex_attribs = 0;
    return compiles(&copy, sampler);
}
