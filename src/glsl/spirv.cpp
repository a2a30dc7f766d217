// The compiler-independent face of the SPIR-V front: the table of compiler
// backends, creation by the first one that works, destroy and compile.
#include "glsl/spirv.h"

#include "log.h"

namespace {

// Picks a SPIR-V compiler and forwards later calls to it. Array order is the order of preference:
// creation returns the first object a backend manages to make. That object carries its backend in
// impl, so compile and destroy reach the same implementation without searching this table again.
const qv_spirv_backend *const compilers[] = {
    &qv_spirv_shaderc,
};

} // namespace

qv_spirv qv_spirv_create_reported(qv_log log, qv_spirv_version version,
                                  const qv_spirv_compiler_version *reported)
{
    for (const qv_spirv_backend *impl : compilers) {
        qv_spirv spirv = impl->create(log, version, reported);
        if (spirv) {
            QV_INFO(log, "Initialized SPIR-V compiler '%s'", impl->name);
            return spirv;
        }
    }

    // Reached only when each entry's create returned null, so callers must be ready for a null
    // handle.
    QV_FATAL(log, "Failed initializing any SPIR-V compiler! Maybe libquivel was built "
                  "without support for either libshaderc or glslang?");
    return nullptr;
}

qv_spirv qv_spirv_create(qv_log log, qv_spirv_version version)
{
    return qv_spirv_create_reported(log, version, nullptr);
}

void qv_spirv_destroy(qv_spirv *spirv)
{
    if (!spirv || !*spirv)
        return;
    (*spirv)->impl->destroy(*spirv);
    *spirv = nullptr;
}

qv_str qv_spirv_compile_glsl(qv_spirv spirv, void *parent, qv_glsl_version glsl,
                             qv_glsl_stage stage, const char *text)
{
    return spirv->impl->compile(spirv, parent, glsl, stage, text);
}
