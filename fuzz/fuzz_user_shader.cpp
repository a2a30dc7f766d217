// Feeds arbitrary bytes to the user-shader parser on a dummy GPU whose limits
// are those of a modest real device, so that sizes and array counts in the
// text stay within what a host could allocate.
#include <cstddef>
#include <cstdint>

#include <vorerovez/dummy.h>
#include <vorerovez/log.h>
#include <vorerovez/shaders/hooks.h>

namespace {

qv_gpu fuzz_gpu()
{
    static qv_log log = qv_log_create(nullptr);
    static qv_gpu gpu = [] {
        qv_gpu_dummy_params params = qv_gpu_dummy_default_params;
        params.limits.max_tex_1d_dim = 8192;
        params.limits.max_tex_2d_dim = 4096;
        params.limits.max_tex_3d_dim = 256;
        params.limits.max_buf_size = 1 << 24;
        params.limits.max_ubo_size = 1 << 16;
        params.limits.max_ssbo_size = 1 << 24;
        return qv_gpu_dummy_create(log, &params);
    }();
    return gpu;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const qv_hook *hook =
        qv_tarn_user_shader_parse(fuzz_gpu(), reinterpret_cast<const char *>(data), size);
    if (hook) {
        // The host may read and change every parameter.
        for (int i = 0; i < hook->num_parameters; i++)
            hook->parameters[i].data->u ^= hook->parameters[i].initial.u;
    }
    qv_tarn_user_shader_destroy(&hook);
    return 0;
}
