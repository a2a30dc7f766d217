// The stand-in HLSL compiler: D3DCompile over glslang's HLSL front end
// (through shaderc), producing a small tagged SPIR-V blob that only the
// stand-in device accepts as shader code.
#include <shaderc/shaderc.h>

#include "d3d11/standin_internal.h"

namespace standin {

namespace {

// Holds its own copy of the bytes, so the buffer passed in may be released as soon as the
// constructor returns.
struct blob_impl final : ID3D10Blob, tracked {
    blob_impl(const void *data, size_t size)
        : tracked("blob"), bytes(static_cast<const uint8_t *>(data),
                                 static_cast<const uint8_t *>(data) + size)
    {
    }
    STANDIN_UNKNOWN(STANDIN_IF(ID3D10Blob))
    LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes.data(); }
    SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes.size(); }
    std::vector<uint8_t> bytes;
};

} // namespace

ID3DBlob *new_blob(const void *data, size_t size)
{
    return new blob_impl(data, size);
}

HRESULT WINAPI compile(LPCVOID src, SIZE_T size, LPCSTR, const D3D_SHADER_MACRO *, ID3DInclude *,
                       LPCSTR entry, LPCSTR target, UINT flags1, UINT, ID3DBlob **code,
                       ID3DBlob **errors)
{
    world_state &w = world();
    w.compile_count++;
    // The flags are only noted for the tests; the shaderc options below do not depend on them.
    w.last_compile_flags = flags1;
    // Both outputs are cleared before the first return, so a refused or failed compile never
    // leaves a stale pointer behind.
    if (code)
        *code = nullptr;
    if (errors)
        *errors = nullptr;
    std::string text(static_cast<const char *>(src), size);
    std::string tgt = target ? target : "";
    // A search limited to position 0 tests the prefix alone. "ps_5_0" gives 1, the index shared by
    // last_hlsl, kinds and the "vpc" letters; an unknown or missing target gives -1 and is refused
    // below.
    int stage = tgt.rfind("vs_", 0) == 0 ? 0 : tgt.rfind("ps_", 0) == 0 ? 1
              : tgt.rfind("cs_", 0) == 0 ? 2 : -1;
    record("D3DCompile(" + tgt + ")");
    if (stage < 0 || !entry || !code)
        return E_INVALIDARG;
    w.last_hlsl[stage] = text;
    w.last_target[stage] = tgt;
    // The scripted failure comes after the source and target are stored, so a test can still read
    // what was submitted.
    if (!w.hlsl_error.empty()) {
        if (errors)
            *errors = new_blob(w.hlsl_error.data(), w.hlsl_error.size());
        return E_FAIL;
    }
    static const shaderc_shader_kind kinds[] = {shaderc_vertex_shader, shaderc_fragment_shader,
                                                shaderc_compute_shader};
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_source_language(opts, shaderc_source_language_hlsl);
    // SPIR-V 1.3: glslang marks byte-address buffers BufferBlock, which later
    // versions forbid.
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan,
                                           shaderc_env_version_vulkan_1_1);
    shaderc_compile_options_set_hlsl_functionality1(opts, true);
    shaderc_compile_options_set_hlsl_io_mapping(opts, true);
    // A resource without an explicit register is not given a binding automatically.
    shaderc_compile_options_set_auto_bind_uniforms(opts, false);
    shaderc_compilation_result_t res = shaderc_compile_into_spv(
        compiler, text.data(), text.size(), kinds[stage], "standin.hlsl", entry, opts);
    HRESULT hr = S_OK;
    if (shaderc_result_get_compilation_status(res) != shaderc_compilation_status_success) {
        // The message belongs to the result object, so it must be copied into a blob before the
        // release below.
        const char *msg = shaderc_result_get_error_message(res);
        if (errors)
            *errors = new_blob(msg, strlen(msg));
        hr = E_FAIL;
    } else {
        // Eight header bytes: the tag, the stage letter at offset 4 and three zeros. The SPIR-V
        // therefore starts at offset 8, a whole number of words.
        std::vector<uint8_t> out(8);
        memcpy(out.data(), "QVSI", 4);
        out[4] = (uint8_t) "vpc"[stage];
        const uint8_t *spv = reinterpret_cast<const uint8_t *>(shaderc_result_get_bytes(res));
        out.insert(out.end(), spv, spv + shaderc_result_get_length(res));
        *code = new_blob(out.data(), out.size());
    }
    shaderc_result_release(res);
    shaderc_compile_options_release(opts);
    shaderc_compiler_release(compiler);
    return hr;
}

} // namespace standin
