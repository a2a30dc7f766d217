// The compile check of generated GLSL (see glsl_compile.h).
#include "support/glsl_compile.h"

#include <mutex>
#include <set>

#include <shaderc/shaderc.h>

#include "glsl/spirv.h"
#include "qv_alloc.h"
#include "support/log_capture.h"

namespace {

// Compiles shader text to SPIR-V and turns the outcome into a gtest result that carries the text
// and the compiler's messages on failure. glsl_compiles picks the route from glsl.vulkan: the
// library's own compiler for Vulkan text, shaderc with an OpenGL target otherwise. Texts that
// compiled are remembered in a set for the whole process, and one mutex covers both the set and
// the compiling. spirv_compiles only fills in a Vulkan description and passes the text on.
std::string stage_name(bool compute, bool vertex)
{
    return compute ? "compute" : vertex ? "vertex" : "fragment";
}

} // namespace

::testing::AssertionResult glsl_compiles(const qv_glsl_version &glsl, bool compute, bool vertex,
                                         const std::string &text)
{
    // The first compile in a process is slow; the same text compiles once.
    static std::mutex mutex;
    static std::set<std::string> done;
    // Held until return, since the static log and compiler below are shared by all callers too.
    std::lock_guard<std::mutex> guard(mutex);
    const std::string key = std::to_string(glsl.vulkan) + stage_name(compute, vertex) + text;
    if (done.count(key))
        return ::testing::AssertionSuccess();

    if (glsl.vulkan) {
        static log_capture log(QV_LOG_ERROR);
        // Created once; if that fails, the pointer stays null and each later Vulkan text that is
        // not yet in the set fails here.
        static qv_spirv spirv = qv_spirv_create(log.log(), qv_spirv_version{ 0x402000, 0x10500 });
        if (!spirv)
            return ::testing::AssertionFailure() << "no SPIR-V compiler";
        // Drops messages of earlier compiles, so the dump below belongs to this text alone.
        log.clear();
        const qv_glsl_stage stage = compute ? GLSL_SHADER_COMPUTE
                                    : vertex ? GLSL_SHADER_VERTEX
                                             : GLSL_SHADER_FRAGMENT;
        void *parent = qv_alloc(nullptr, 0);
        const qv_str spv = qv_spirv_compile_glsl(spirv, parent, glsl, stage, text.c_str());
        // Empty output means failure. The length is read before parent is freed, and nothing uses
        // the output afterwards.
        const bool ok = spv.len > 0;
        qv_free(parent);
        if (!ok) {
            return ::testing::AssertionFailure()
                   << stage_name(compute, vertex) << " text does not compile:\n"
                   << text << "\n" << log.dump();
        }
    } else {
        shaderc_compiler_t compiler = shaderc_compiler_initialize();
        shaderc_compile_options_t opts = shaderc_compile_options_initialize();
        shaderc_compile_options_set_target_env(opts, shaderc_target_env_opengl,
                                               shaderc_env_version_opengl_4_5);
        // Locations and bindings are the driver's to choose on OpenGL.
        shaderc_compile_options_set_auto_map_locations(opts, true);
        shaderc_compile_options_set_auto_bind_uniforms(opts, true);
        const shaderc_shader_kind kind = compute ? shaderc_compute_shader
                                         : vertex ? shaderc_vertex_shader
                                                  : shaderc_fragment_shader;
        shaderc_compilation_result_t res = shaderc_compile_into_spv(
            compiler, text.data(), text.size(), kind, "input", "main", opts);
        const bool ok = shaderc_result_get_compilation_status(res) == shaderc_compilation_status_success;
        // The message belongs to the result object, so it is copied before the release.
        const std::string msg = shaderc_result_get_error_message(res);
        shaderc_result_release(res);
        shaderc_compile_options_release(opts);
        shaderc_compiler_release(compiler);
        if (!ok) {
            return ::testing::AssertionFailure()
                   << stage_name(compute, vertex) << " text does not compile (OpenGL):\n"
                   << text << "\n" << msg;
        }
    }
    // Only successes are remembered; a failing text is compiled again and reports its errors each
    // time.
    done.insert(key);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult spirv_compiles(const std::string &text, bool compute, bool vertex)
{
    qv_glsl_version glsl = {};
    glsl.version = 450;
    glsl.vulkan = true;
    glsl.compute = true;
    // The group limits equal those host_memory_config sets by default.
    glsl.max_group_threads = 1024;
    glsl.max_group_size[0] = glsl.max_group_size[1] = 1024;
    glsl.max_group_size[2] = 64;
    return glsl_compiles(glsl, compute, vertex, text);
}
