// Test helpers of the dithering stages: a shader on an optional dummy GPU,
// its text sections and the values of its constants and variables.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/shaders/dithering.h>

#include "shaders/glsl_check.h"

// Owns the log, the optional GPU and the shader of one test. The GPU is built on the log, so `log`
// is declared first and outlives it; the destructor body frees the shader before either of them
// goes.
struct StageFixture {
    CapturingLog log;
    std::unique_ptr<TestGpu> gpu;
    qv_shader sh = nullptr;

    // `edit` is handed to the dummy GPU to adjust its parameters and has no effect when `with_gpu`
    // is false.
    explicit StageFixture(bool with_gpu = true, void (*edit)(qv_gpu_dummy_params &) = nullptr)
    {
        if (with_gpu)
            gpu = std::make_unique<TestGpu>(log.log, edit);
        reset();
    }
    ~StageFixture() { qv_shader_free(&sh); }
    // Copying is disabled because two fixtures would free the same shader.
    StageFixture(const StageFixture &) = delete;
    StageFixture &operator=(const StageFixture &) = delete;

    qv_gpu g() const { return gpu ? gpu->gpu : nullptr; }

    // Replaces the shader with an empty one on the same log and GPU. Pointers taken from the old
    // shader, such as those from var(), must not be used afterwards.
    void reset(uint8_t index = 0)
    {
        qv_shader_free(&sh);
        qv_shader_params params = {};
        params.gpu = g();
        params.index = index;
        sh = qv_shader_alloc(log.log, &params);
    }

    static std::string text(qv_str_builder *b)
    {
        qv_str s = qv_str_builder_exec(b);
        // Copies by length, so the string does not depend on the builder's buffer.
        return std::string((const char *) s.buf, s.len);
    }
    std::string body() const { return text(sh->body); }
    std::string header() const { return text(sh->header); }

    // The value of a constant by its identifier: a specialization constant
    // of the shader or a literal of its header.
    double constant(const std::string &name) const
    {
        // Specialization constants are searched first, and their raw bytes are read according to
        // the declared type.
        for (const qv_shader_const &c : sh->consts) {
            if (name != c.name)
                continue;
            if (c.type == QV_VAR_FLOAT) {
                float v;
                memcpy(&v, c.data, 4);
                return v;
            }
            if (c.type == QV_VAR_SINT) {
                int32_t v;
                memcpy(&v, c.data, 4);
                return v;
            }
            uint32_t v;
            memcpy(&v, c.data, 4);
            return v;
        }
        const std::string h = header();
        // The name goes into the pattern unescaped, so it must be a plain identifier. "const uint
        // n = 256u;" gives 256.0.
        const std::regex re("const (?:float|int|uint) " + name + " = (-?[0-9.]+)u?;");
        std::smatch m;
        if (std::regex_search(h, m, re))
            return std::strtod(m[1].str().c_str(), nullptr);
        ADD_FAILURE() << "no constant " << name << " in\n" << h;
        // NaN equals nothing, so a comparison with the result fails as well.
        return NAN;
    }

    // The variable whose identifier ends in "_<base>".
    const qv_shader_var *var(const std::string &base) const
    {
        for (const qv_shader_var &v : sh->vars) {
            const std::string name = v.var.name;
            const std::string tail = "_" + base;
            // The strict comparison demands at least one character before the underscore.
            if (name.size() > tail.size() &&
                name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
                return &v;
        }
        return nullptr;
    }

    // Finalizes the shader to get at its step list, so call it after the stage has been added. The
    // step must match in full.
    bool has_step(const std::string &step)
    {
        const qv_shader_result *res = qv_shader_finalize(sh);
        if (!res)
            return false;
        for (int i = 0; i < res->num_steps; i++) {
            if (step == res->steps[i])
                return true;
        }
        return false;
    }
};

// Every match of `re` in `text`, first group of each.
inline std::vector<std::string> matches(const std::string &text, const std::string &re)
{
    std::vector<std::string> out;
    const std::regex r(re);
    // A pattern without a group yields the whole match instead.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator();
         ++it)
        out.push_back(it->size() > 1 ? (*it)[1].str() : (*it)[0].str());
    return out;
}

// Counts without overlap, so "aa" occurs twice in "aaaa". The needle must not be empty, since the
// search advances by its length.
inline int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}

// Every brace of the text is closed in order.
inline bool balanced_braces(const std::string &text)
{
    int depth = 0;
    for (char ch : text) {
        depth += ch == '{';
        depth -= ch == '}';
        // Rejects text such as "}{", whose depth would end at zero.
        if (depth < 0)
            return false;
    }
    return depth == 0;
}
