// Test helpers of the distortion and deinterlacing stages: a shader on a
// dummy GPU, texture making, the text of a section and variable look-up.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shaders/glsl_check.h"

struct GpuShader {
    CapturingLog cap;
    TestGpu gpu;
    qv_shader sh = nullptr;
    std::vector<qv_tex> texs;

    explicit GpuShader(void (*edit)(qv_gpu_dummy_params &) = nullptr) : gpu(cap.log, edit)
    {
        qv_shader_params params = {};
        params.gpu = gpu.gpu;
        sh = qv_shader_alloc(cap.log, &params);
    }
    ~GpuShader()
    {
        qv_shader_free(&sh);
        for (qv_tex &t : texs)
            qv_tex_destroy(gpu.gpu, &t);
    }
    GpuShader(const GpuShader &) = delete;
    GpuShader &operator=(const GpuShader &) = delete;

    qv_tex tex(int w, int h, const char *fmt = "rgba8")
    {
        qv_tex_dummy_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = qv_find_named_fmt(gpu.gpu, fmt);
        EXPECT_NE(tp.format, nullptr) << fmt;
        qv_tex t = qv_tex_dummy_create(gpu.gpu, &tp);
        EXPECT_NE(t, nullptr);
        texs.push_back(t);
        return t;
    }

    static std::string text(qv_str_builder *b)
    {
        qv_str s = qv_str_builder_exec(b);
        return std::string((const char *) s.buf, s.len);
    }
    std::string body() const { return text(sh->body); }
    std::string header() const { return text(sh->header); }

    // The first variable whose name ends in "_<base>".
    const qv_shader_var *var(const std::string &base) const
    {
        const std::string tail = "_" + base;
        for (int i = 0; i < sh->vars.num; i++) {
            const std::string name = sh->vars.elem[i].var.name;
            if (name.size() > tail.size() &&
                name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
                return &sh->vars.elem[i];
        }
        return nullptr;
    }

    // The identifier of the descriptor whose name ends in "_<base>", or "".
    std::string desc(const std::string &base) const
    {
        const std::string tail = "_" + base;
        for (int i = 0; i < sh->descs.num; i++) {
            const std::string name = sh->descs.elem[i].desc.name;
            if (name.size() > tail.size() &&
                name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
                return name;
        }
        return "";
    }
};

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Compiles the result as a fragment shader even when it became a compute
// shader: the stage's text is the same, and the compile wrapper declares the
// vertex attributes only for fragment shaders.
inline ::testing::AssertionResult compiles_as_fragment(const qv_shader_result *res)
{
    if (!res)
        return ::testing::AssertionFailure() << "no finalised shader";
    qv_shader_result copy = *res;
    copy.compute_group_size[0] = copy.compute_group_size[1] = 0;
    return compiles(&copy);
}
