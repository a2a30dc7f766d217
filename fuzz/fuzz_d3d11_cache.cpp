// Feeds arbitrary bytes to the Direct3D 11 backend's reader of "QVD3D"
// cached programs: the header, key and size checks and the register lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "d3d11/common.h"
#include "gpu/byte_order.h"

namespace {

constexpr int fuzz_levels[8] = { D3D11_FL_9_1,  D3D11_FL_9_3,  D3D11_FL_10_0, D3D11_FL_10_1,
                                 D3D11_FL_11_0, D3D11_FL_11_1, D3D11_FL_12_0, D3D11_FL_12_1 };

qv_array<int32_t> *list_at(qv_pass_d3d11 *pass, int i)
{
    qv_array<int32_t> *lists[7] = { &pass->main.cbvs,     &pass->main.srvs,
                                    &pass->main.samplers, &pass->vertex.cbvs,
                                    &pass->vertex.srvs,   &pass->vertex.samplers,
                                    &pass->uavs };
    return lists[i];
}

bool inside(const d3d11_code &c, const uint8_t *blob, size_t size)
{
    if (!c.size)
        return true;
    return c.data >= blob && c.size <= size && (size_t) (c.data - blob) <= size - c.size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qv_log log = qv_log_create(nullptr); // silent: no callback

    // A copy of exactly `size` bytes, so that reading past it is caught.
    uint8_t *blob = size ? static_cast<uint8_t *>(malloc(size)) : nullptr;
    if (size)
        memcpy(blob, data, size);

    // The GPU and the pass come from a reserved header byte, which readers
    // ignore: pass type, feature level and view limits.
    const uint8_t pick = size > 25 ? blob[25] : 0;
    const bool compute = pick & 1;
    qv_gpu_d3d11 *gpu = qv_znew<qv_gpu_d3d11>(nullptr);
    gpu->log = log;
    gpu->fl = fuzz_levels[(pick >> 1) & 7];
    gpu->max_srvs = (pick & 0x10) ? 8 : 128;
    gpu->max_uavs = (pick & 0x20) ? 8 : 64;
    gpu->d3d_compiler_ver = 10 | 10011ull << 32 | 16384ull << 48;

    qv_pass_d3d11 *pass = qv_znew<qv_pass_d3d11>(nullptr);
    pass->max_binding = -1;
    pass->params.type = compute ? QV_PASS_COMPUTE : QV_PASS_RASTER;
    pass->params.glsl_shader = compute ? "compute" : "fragment";
    pass->params.vertex_shader = compute ? nullptr : "vertex";
    // Sentinels: a refused blob leaves them in place.
    qv_array_append(pass, pass->main.cbvs, 42);
    qv_array_append(pass, pass->uavs, 43);

    // A key that matches the blob's own half of the time, so that the lists
    // and sizes are reached.
    if (size >= 24 && (qv_get_le64(blob + 16) & 1))
        qv_put_le64(blob + 16, d3d11_cache_key(gpu, &pass->params));

    qv_pass_params params = pass->params;
    params.cached_program = blob;
    params.cached_program_len = size;
    d3d11_code vert = {}, frag = {}, comp = {};
    const bool ok = compute
        ? d3d11_load_cached_shaders(gpu, pass, &params, nullptr, nullptr, &comp)
        : d3d11_load_cached_shaders(gpu, pass, &params, &vert, &frag, nullptr);
    if (!ok) {
        if (pass->main.cbvs.num != 1 || pass->main.cbvs[0] != 42 || pass->uavs.num != 1 ||
            pass->uavs[0] != 43 || pass->num_workgroups_used)
            abort();
    } else {
        // Every slice lies inside the blob, in stage order, right after the lists.
        if (!inside(vert, blob, size) || !inside(frag, blob, size) || !inside(comp, blob, size))
            abort();
        // The lists fit the register files and hold bindings, -1, or the one
        // work-group buffer among a compute pass's constant buffers.
        const int limits[7] = { 14, gpu->max_srvs, 16, 14, gpu->max_srvs, 16,
                                gpu->max_uavs - (compute ? 0 : 1) };
        size_t entries = 0;
        int workgroups = 0;
        for (int i = 0; i < 7; i++) {
            const qv_array<int32_t> &l = *list_at(pass, i);
            if (l.num < 0 || l.num > limits[i])
                abort();
            for (int j = 0; j < l.num; j++) {
                if (l[j] < -2 || (l[j] == -2 && !(compute && i == 0)))
                    abort();
                if (l[j] == -2)
                    workgroups++;
                if (l[j] != (int32_t) qv_get_le32(blob + 80 + 4 * (entries + j)))
                    abort();
            }
            entries += l.num;
        }
        if (workgroups != (pass->num_workgroups_used ? 1 : 0))
            abort();
        const uint8_t *code = blob + 80 + 4 * entries;
        for (const d3d11_code *c : { &vert, &frag, &comp }) {
            if (c->size && c->data != code)
                abort();
            code += c->size;
        }

        // Writing the pass again gives the same bytes, up to the reserved
        // ones and anything past the code.
        d3d11_store_cached_shaders(gpu, pass, vert, frag, comp);
        const uint8_t *out = pass->params.cached_program;
        const size_t len = pass->params.cached_program_len;
        if (len > size || (size_t) (code - blob) != len)
            abort();
        for (size_t i = 0; i < len; i++) {
            const bool reserved = (i >= 6 && i < 8) || (i >= 12 && i < 16) || (i >= 25 && i < 28);
            if (out[i] != (reserved ? 0 : blob[i]))
                abort();
        }
    }

    qv_free(pass);
    qv_free(gpu);
    free(blob);
    return 0;
}
