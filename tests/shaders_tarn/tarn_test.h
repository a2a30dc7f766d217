// Fixtures of the user-shader parser tests: parsing into a hook on a chosen
// GPU with every log line kept, and the compile check of a pass's GLSL.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <vorerovez/shaders/hooks.h>

#include "shaders/custom/tarn.h"
#include "shaders/glsl_check.h"

inline std::string str_of(qv_str s)
{
    return std::string(reinterpret_cast<const char *>(s.buf), s.len);
}

inline const qv_tarn_hook_priv *priv_of(const qv_hook *hook)
{
    return static_cast<const qv_tarn_hook_priv *>(hook->priv);
}

// A parsed hook that is destroyed with the fixture.
struct ParsedHook {
    qv_gpu gpu;
    const qv_hook *hook = nullptr;
    ParsedHook(qv_gpu g, const std::string &text)
        : gpu(g), hook(qv_tarn_user_shader_parse(g, text.data(), text.size()))
    {
    }
    ~ParsedHook() { qv_tarn_user_shader_destroy(&hook); }
    ParsedHook(const ParsedHook &) = delete;
    ParsedHook &operator=(const ParsedHook &) = delete;

    const qv_tarn_hook_priv *priv() const { return priv_of(hook); }
    const qv_tarn_pass &pass(int i) const { return priv()->hook_passes.elem[i]; }
};

// Compiles pass `index` of the hook with the SPIR-V front, inside the
// declarations and macros that the hook runtime gives a pass: every bound
// texture with its _raw/_pos/_size/_pt/_off/_mul/_rot/_tex/_texOff/_map/
// _gather macros (and the HOOKED and MAIN aliases), the named textures and
// buffers, the parameters, "frame", "random", the size variables and the
// linearisation functions, then a main() that calls hook().
::testing::AssertionResult pass_compiles(const qv_hook *hook, int index);
