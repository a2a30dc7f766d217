// The SPIR-V compiler front: fixes the SPIR-V and Vulkan versions, identifies
// the compiler by a signature and compiles GLSL stages into SPIR-V.
#pragma once

#include <cstdint>

#include <vorerovez/gpu.h>
#include <vorerovez/log.h>

#include "qv_alloc.h"

enum qv_glsl_stage {
    GLSL_SHADER_VERTEX = 0,
    GLSL_SHADER_FRAGMENT = 1,
    GLSL_SHADER_COMPUTE = 2,
};

// What a backend asks for.
struct qv_spirv_version {
    uint32_t env_version; // a Vulkan API version: 0x400000 for 1.0 ... 0x403000 for 1.3
    uint32_t spv_version; // major << 16 | minor << 8, e.g. 0x10600 for SPIR-V 1.6
};

// The SPIR-V version and revision a compiler reports for itself.
struct qv_spirv_compiler_version {
    uint32_t spv_version;
    uint32_t revision;
};

struct qv_spirv_t;
typedef const struct qv_spirv_t *qv_spirv;

// One compiler implementation.
struct qv_spirv_backend {
    const char *name;
    void (*destroy)(qv_spirv spirv);
    // `reported` replaces what the compiler says about its own version; NULL
    // asks the compiler.
    qv_spirv (*create)(qv_log log, qv_spirv_version version,
                       const qv_spirv_compiler_version *reported);
    qv_str (*compile)(qv_spirv spirv, void *parent, qv_glsl_version glsl, qv_glsl_stage stage,
                      const char *text);
};

struct shaderc_compiler;

// A root allocation, freed by its backend's destroy.
struct qv_spirv_t {
    const qv_spirv_backend *impl;
    qv_log log;
    // Identifies the compiler and the chosen versions; backends fold it into
    // the keys of their cached programs.
    uint64_t signature;
    shaderc_compiler *compiler;
    // As finally chosen: never above what the compiler supports.
    uint32_t env_version;
    uint32_t spv_version;
};

// The shaderc backend, named "shaderc".
extern const qv_spirv_backend qv_spirv_shaderc;

// The first compiler that initialises, or NULL after a fatal log line.
qv_spirv qv_spirv_create(qv_log log, qv_spirv_version version);

// As qv_spirv_create, with the compiler's self-reported version replaced by
// `reported`, so that the version rules can be exercised on any compiler.
qv_spirv qv_spirv_create_reported(qv_log log, qv_spirv_version version,
                                  const qv_spirv_compiler_version *reported);

// Releases the compiler, frees the object and clears the handle; an empty
// handle does nothing.
void qv_spirv_destroy(qv_spirv *spirv);

// The SPIR-V words of one stage as bytes allocated under `parent`, or an empty
// string (no buffer, length 0) on failure after the compiler's report lines.
// `glsl` supplies the work-group and gather-offset limits.
qv_str qv_spirv_compile_glsl(qv_spirv spirv, void *parent, qv_glsl_version glsl,
                             qv_glsl_stage stage, const char *text);

// Whether `code` is a valid SPIR-V module for the chosen Vulkan and SPIR-V
// versions (the SPIR-V validator); modules from outside the process pass
// here before any driver sees them.
bool qv_spirv_validate(qv_spirv spirv, qv_str code);
