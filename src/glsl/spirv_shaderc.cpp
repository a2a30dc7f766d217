// The shaderc backend of the SPIR-V front: compiler set-up with the version
// rules and the signature, and the compilation of one GLSL stage.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include <shaderc/shaderc.h>

#include "glsl/spirv.h"
#include "hash.h"
#include "log.h"

namespace {

// Compiles GLSL to SPIR-V through the shaderc C API. Creation settles the target versions and the
// signature once; compilation then reads the versions from the object, while the work-group and
// offset limits come with each call. Both are reached through the function table at the end. These
// assertions stop the build if the shaderc header numbers its limits differently.
static_assert(shaderc_limit_min_program_texel_offset == 17);
static_assert(shaderc_limit_max_program_texel_offset == 18);
static_assert(shaderc_limit_max_compute_work_group_size_x == 23);
static_assert(shaderc_limit_max_compute_work_group_size_z == 25);

// Puts the major version 1 at bit 22 and the minor at bit 12: minor 3 gives 0x400000 | 0x3000 =
// 0x403000.
constexpr uint32_t vk_version(uint32_t minor)
{
    return (1u << 22) | (minor << 12);
}

// The newest Vulkan environment that a SPIR-V version belongs to.
uint32_t env_for_spv(uint32_t spv)
{
    // Tested from the newest down, so a version between two thresholds takes the lower one:
    // 0x10500 fails this test, passes the next and yields Vulkan 1.2.
    if (spv >= 0x10600)
        return vk_version(3);
    if (spv >= 0x10400)
        return vk_version(2);
    if (spv >= 0x10100)
        return vk_version(1);
    return vk_version(0);
}

const char *status_name(shaderc_compilation_status status)
{
    // Indexed by the enum's numeric value, so the order must follow shaderc's. The unsigned cast
    // below turns a negative value into a huge index, which reads as "unknown" like other values
    // beyond the table.
    static const char *const names[] = {
        "success", "invalid stage", "error", "internal error", "no result", "invalid assembly",
    };
    unsigned idx = (unsigned) status;
    return idx < sizeof(names) / sizeof(names[0]) ? names[idx] : "unknown";
}

shaderc_shader_kind stage_kind(qv_glsl_stage stage)
{
    switch (stage) {
    case GLSL_SHADER_VERTEX: return shaderc_glsl_vertex_shader;
    case GLSL_SHADER_FRAGMENT: return shaderc_glsl_fragment_shader;
    case GLSL_SHADER_COMPUTE: return shaderc_glsl_compute_shader;
    }
    // Only a value outside the enum gets here; with assertions compiled out it is treated as a
    // fragment shader.
    assert(!"unknown GLSL stage");
    return shaderc_glsl_fragment_shader;
}

int clamp_limit(uint32_t value)
{
    // shaderc takes its limits as int: 0xFFFFFFFF becomes 2147483647 instead of turning negative.
    return (int) std::min<uint32_t>(value, INT_MAX);
}

void shaderc_destroy(qv_spirv spirv)
{
    // Null when creation failed to initialise the compiler and calls this function to clean up.
    if (spirv->compiler)
        shaderc_compiler_release(spirv->compiler);
    qv_free(const_cast<qv_spirv_t *>(spirv));
}

qv_spirv shaderc_create(qv_log log, qv_spirv_version version,
                        const qv_spirv_compiler_version *reported)
{
    qv_spirv_t *spirv = qv_znew<qv_spirv_t>(nullptr);
    spirv->impl = &qv_spirv_shaderc;
    spirv->log = log;
    spirv->env_version = version.env_version;
    spirv->spv_version = version.spv_version;
    spirv->signature = qv_hash_bytes("shaderc", 7);

    spirv->compiler = shaderc_compiler_initialize();
    if (!spirv->compiler) {
        shaderc_destroy(spirv);
        return nullptr;
    }

    unsigned int ver = 0, rev = 0;
    shaderc_get_spv_version(&ver, &rev);
    if (reported) {
        ver = reported->spv_version;
        rev = reported->revision;
    }
    QV_INFO(log, "shaderc SPIR-V version %u.%u rev %u", ver >> 16, (ver >> 8) & 0xff, rev);

    // Never target more than the compiler can produce.
    if (ver < spirv->spv_version) {
        // Both values change together: a request for 0x10600 on a compiler reporting 0x10500
        // becomes SPIR-V 1.5 with Vulkan 1.2. With a compiler that is new enough the requested
        // pair stays as it was.
        spirv->spv_version = ver;
        spirv->env_version = env_for_spv(ver);
    }

    // Hashed after the lowering above, so the signature reflects the versions in use: 0x10600 with
    // 0x403000 packs to 0x0001060000403000. The compiler's own version and revision are folded in
    // next, so a different compiler revision counts even when the targets are equal.
    spirv->signature = qv_hash_combine(
        spirv->signature, ((uint64_t) spirv->spv_version << 32) + spirv->env_version);
    spirv->signature = qv_hash_combine(spirv->signature, ((uint64_t) ver << 32) + rev);
    return spirv;
}

qv_str shaderc_compile(qv_spirv spirv, void *parent, qv_glsl_version glsl, qv_glsl_stage stage,
                       const char *text)
{
    assert(text);
    qv_str out = {};
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    if (!opts) {
        QV_ERR(spirv->log, "Failed creating shaderc compile options!");
        return out;
    }

    shaderc_compile_options_set_optimization_level(opts, shaderc_optimization_level_performance);
    shaderc_compile_options_set_target_spirv(opts, (shaderc_spirv_version) spirv->spv_version);
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, spirv->env_version);
    static const shaderc_limit group_limits[3] = {
        shaderc_limit_max_compute_work_group_size_x,
        shaderc_limit_max_compute_work_group_size_y,
        shaderc_limit_max_compute_work_group_size_z,
    };
    for (int i = 0; i < 3; i++)
        shaderc_compile_options_set_limit(opts, group_limits[i], clamp_limit(glsl.max_group_size[i]));
    shaderc_compile_options_set_limit(opts, shaderc_limit_min_program_texel_offset,
                                      glsl.min_gather_offset);
    shaderc_compile_options_set_limit(opts, shaderc_limit_max_program_texel_offset,
                                      glsl.max_gather_offset);

    const shaderc_shader_kind kind = stage_kind(stage);
    const size_t len = strlen(text);
    shaderc_compilation_result_t res =
        shaderc_compile_into_spv(spirv->compiler, text, len, kind, "input", "main", opts);

    // This value stands if shaderc returned no result object, so a null res is logged as "no
    // result" at error level with zero counts.
    shaderc_compilation_status status = shaderc_compilation_status_null_result_object;
    int errors = 0, warnings = 0;
    const char *msg = nullptr;
    if (res) {
        status = shaderc_result_get_compilation_status(res);
        errors = (int) shaderc_result_get_num_errors(res);
        warnings = (int) shaderc_result_get_num_warnings(res);
        msg = shaderc_result_get_error_message(res);
    }

    const bool success = status == shaderc_compilation_status_success;
    int level = QV_LOG_DEBUG;
    if (errors || !success)
        level = QV_LOG_ERROR;
    else if (warnings)
        level = QV_LOG_INFO;

    if (msg && msg[0])
        QV_MSG(spirv->log, level, "shaderc output:\n%s", msg);
    QV_MSG(spirv->log, level, "shaderc compile status '%s' (%d errors, %d warnings)",
           status_name(status), errors, warnings);

    if (success) {
        const size_t size = shaderc_result_get_length(res);
        if (size) {
            // The bytes belong to res, which is released below, so the caller gets a copy owned by
            // parent.
            out.buf = (uint8_t *) qv_memdup(parent, shaderc_result_get_bytes(res), size);
            out.len = size;
        }

        // Compiles the same text a second time just to print it as assembly. A failure here is
        // ignored and does not touch the words already copied to out.
        if (qv_log_test(spirv->log, QV_LOG_TRACE)) {
            shaderc_compilation_result_t asm_res = shaderc_compile_into_spv_assembly(
                spirv->compiler, text, len, kind, "input", "main", opts);
            if (asm_res &&
                shaderc_result_get_compilation_status(asm_res) == shaderc_compilation_status_success) {
                QV_TRACE(spirv->log, "Generated SPIR-V:\n%.*s",
                         (int) shaderc_result_get_length(asm_res),
                         shaderc_result_get_bytes(asm_res));
            }
            if (asm_res)
                shaderc_result_release(asm_res);
        }
    }

    // Released only after the logging and the copy, since msg and the module bytes point into it.
    if (res)
        shaderc_result_release(res);
    shaderc_compile_options_release(opts);
    return out;
}

} // namespace

const qv_spirv_backend qv_spirv_shaderc = {
    .name = "shaderc",
    .destroy = shaderc_destroy,
    .create = shaderc_create,
    .compile = shaderc_compile,
};
