// Direct3D 11 shader translation (GLSL to SPIR-V to HLSL with explicit
// register assignment, then DXBC) and the "QVD3D" cached-program blob.
#include <cassert>
#include <climits>
#include <cstring>

#include <spirv_cross_c.h>

#include "common.h"
#include "gpu/byte_order.h"
#include "hash.h"

namespace {

// ---------------------------------------------------------------------------
// The cached program blob

constexpr uint8_t blob_magic[6] = { 'Q', 'V', 'D', '3', 'D', 0x0B };
// The loader refuses every other version, so this has to change whenever the layout does;
// otherwise older blobs would be misread.
constexpr uint32_t blob_version = 2;
// The magic is at offset 0, the version at 8, the cache key at 16, the work-group flag at 24,
// seven 32-bit counts at 28 and three 64-bit code sizes at 56, which ends at 56 + 24 = 80. The
// lists and then the code follow.
constexpr size_t blob_header_size = 80;
constexpr int blob_num_lists = 7;

// Direct3D 11 register files: constant buffers b0..b13, samplers s0..s15.
constexpr int max_cbv_regs = 14;
constexpr int max_sampler_regs = 16;

// The seven register lists in blob order.
struct pass_lists {
    qv_array<int32_t> *list[blob_num_lists];
};

// This order is part of the blob format, and the limits in the loader are listed in the same
// order. The pointers lead into the pass, so writing through them changes its lists.
pass_lists lists_of(qv_pass_d3d11 *pass)
{
    return pass_lists{ { &pass->main.cbvs, &pass->main.srvs, &pass->main.samplers,
                         &pass->vertex.cbvs, &pass->vertex.srvs, &pass->vertex.samplers,
                         &pass->uavs } };
}

// a + b into *sum, false when it does not fit.
bool add_u64(uint64_t a, uint64_t b, uint64_t *sum)
{
    // Compares before adding, because an unsigned sum would wrap silently and look small.
    if (a > UINT64_MAX - b)
        return false;
    *sum = a + b;
    return true;
}

// Checks one stored register list against the slots the pass can bind: the
// values are binding numbers, -1 (none) or, only in the compute stage's
// constant buffers, one -2 (the work-group count).
bool list_ok(const uint8_t *entries, uint32_t count, int limit, bool allow_workgroups,
             int *num_workgroups)
{
    // A negative limit counts as zero. The raster UAV limit is max_uavs - 1, which is -1 on a
    // device without UAVs; cast directly, it would allow almost any count.
    if (count > (uint32_t) (limit < 0 ? 0 : limit))
        return false;
    for (uint32_t i = 0; i < count; i++) {
        const int32_t v = (int32_t) qv_get_le32(entries + 4 * (size_t) i);
        if (v < -2)
            return false;
        if (v == -2) {
            if (!allow_workgroups)
                return false;
            // The count runs on across all lists, so the loader can compare the total with the
            // flag in the header.
            ++*num_workgroups;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// SPIRV-Cross calls

// Logs a failed SPIRV-Cross call with the context's last error; true on
// success. `sc` is read after the call, so a call that creates the context
// reports its error too.
bool spvc_check(qv_log log, const spvc_context *sc, spvc_result res, const char *text,
                const char *file, int line)
{
    if (res == SPVC_SUCCESS)
        return true;
    // The context is still null when its own creation failed, and then there is no error text to
    // fetch.
    const char *err = *sc ? spvc_context_get_last_error_string(*sc) : "";
    QV_ERR(log, "%s: %s (%d) (%s:%d)", text, err ? err : "", (int) res, file, line);
    return false;
}

// The text of the call itself goes into the log, so a failure names the SPIRV-Cross function
// involved.
#define SPVC_OK(log, sc, call) spvc_check((log), &(sc), (call), #call, QV_SRC_FILE, __LINE__)

SpvExecutionModel execution_model(d3d11_stage_kind kind)
{
    switch (kind) {
    case D3D11_STAGE_VERTEX: return SpvExecutionModelVertex;
    case D3D11_STAGE_FRAGMENT: return SpvExecutionModelFragment;
    case D3D11_STAGE_COMPUTE: return SpvExecutionModelGLCompute;
    }
    return SpvExecutionModelMax;
}

const char *stage_name(d3d11_stage_kind kind)
{
    switch (kind) {
    case D3D11_STAGE_VERTEX: return "vertex";
    case D3D11_STAGE_FRAGMENT: return "fragment";
    case D3D11_STAGE_COMPUTE: return "compute";
    }
    return "unknown";
}

bool has_decoration(const SpvDecoration *decs, size_t num, SpvDecoration dec)
{
    for (size_t i = 0; i < num; i++) {
        if (decs[i] == dec)
            return true;
    }
    return false;
}

// Appends a register and reports whether the list stayed within `limit`
// entries; the register is the list's length before the append.
bool append_reg(qv_pass_d3d11 *pass, qv_array<int32_t> &list, int32_t binding, int limit,
                unsigned *reg)
{
    *reg = (unsigned) list.num;
    // The entry is added even when it exceeds the limit. That does no harm, since the caller then
    // fails the translation and the pass is dropped. The third constant buffer of a stage gets
    // register b2.
    qv_array_append(pass, list, binding);
    return list.num <= limit;
}

// Gives every resource of one type in descriptor set 0 its Direct3D register
// and records the binding in the stage's (or the pass's UAV) list. False on a
// failed call or when a register file overflows: the stage cannot be bound.
bool d3d11_assign_registers(qv_gpu gpu, qv_pass_d3d11 *pass, d3d11_pass_stage *stage,
                            spvc_context sc, spvc_compiler comp, spvc_resources res,
                            spvc_resource_type type, d3d11_stage_kind kind)
{
    const qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_log log = gpu->log;

    const spvc_reflected_resource *list = nullptr;
    size_t count = 0;
    // Lists only resources in active use, because `res` was built from the active interface
    // variables.
    if (!SPVC_OK(log, sc, spvc_resources_get_resource_list_for_type(res, type, &list, &count)))
        return false;

    for (size_t i = 0; i < count; i++) {
        const spvc_reflected_resource &r = list[i];
        const unsigned binding = spvc_compiler_get_decoration(comp, r.id, SpvDecorationBinding);
        const unsigned set = spvc_compiler_get_decoration(comp, r.id, SpvDecorationDescriptorSet);
        // Resources in other sets get no register and do not count towards max_binding.
        if (set != 0)
            continue;
        // The highest binding serves twice: the work-group constants take the number after it, and
        // the remap uses it as an upper bound.
        if ((int) binding > pass->max_binding)
            pass->max_binding = (int) binding;

        spvc_hlsl_resource_binding hb;
        spvc_hlsl_resource_binding_init(&hb);
        hb.stage = execution_model(kind);
        hb.desc_set = 0;
        hb.binding = binding;

        bool srv = false, uav = false;
        switch (type) {
        case SPVC_RESOURCE_TYPE_UNIFORM_BUFFER:
            hb.cbv.register_space = 0;
            if (!append_reg(pass, stage->cbvs, (int32_t) binding, max_cbv_regs,
                            &hb.cbv.register_binding)) {
                QV_ERR(log, "Too many constant buffers in shader");
                return false;
            }
            break;
        case SPVC_RESOURCE_TYPE_STORAGE_BUFFER: {
            const SpvDecoration *decs = nullptr;
            size_t num = 0;
            if (!SPVC_OK(log, sc, spvc_compiler_get_buffer_block_decorations(comp, r.id, &decs,
                                                                             &num)))
                return false;
            // A read-only buffer becomes a shader resource and any other an unordered-access view.
            // The decorations of the whole block are queried because GLSL's `readonly` ends up on
            // the block's members and not on the variable.
            srv = has_decoration(decs, num, SpvDecorationNonWritable);
            uav = !srv;
            break;
        }
        case SPVC_RESOURCE_TYPE_STORAGE_IMAGE:
            // Works together with the option set in d3d11_translate_hlsl that makes read-only
            // images plain textures in the HLSL; the register class chosen here has to match that
            // declaration.
            srv = spvc_compiler_has_decoration(comp, r.id, SpvDecorationNonWritable);
            uav = !srv;
            break;
        case SPVC_RESOURCE_TYPE_SAMPLED_IMAGE: {
            // Texel buffers are sampled images of the Buffer dimension: a
            // typed buffer view in HLSL, with no sampler.
            spvc_type t = spvc_compiler_get_type_handle(comp, r.type_id);
            if (spvc_type_get_image_dimension(t) != SpvDimBuffer) {
                hb.sampler.register_space = 0;
                if (!append_reg(pass, stage->samplers, (int32_t) binding, max_sampler_regs,
                                &hb.sampler.register_binding)) {
                    QV_ERR(log, "Too many samplers in shader");
                    return false;
                }
            }
            // A sampled texture takes a sampler and a t register, and the numbers may differ. If a
            // texel buffer took t0 first, the first real texture gets s0 and t1.
            srv = true;
            break;
        }
        case SPVC_RESOURCE_TYPE_SEPARATE_IMAGE:
            srv = true;
            break;
        default:
            break;
        }

        if (srv) {
            hb.srv.register_space = 0;
            if (!append_reg(pass, stage->srvs, (int32_t) binding, p->max_srvs,
                            &hb.srv.register_binding)) {
                QV_ERR(log, "Too many SRVs in shader");
                return false;
            }
        }

        if (uav) {
            // Raster stages share u1.. with each other (u0 is the render
            // target's slot); compute starts at u0.
            const int k = kind == D3D11_STAGE_COMPUTE ? 0 : 1;
            int found = -1;
            // A binding that is already listed keeps its register. Both raster stages see the same
            // output slots, so a buffer used by each must have one number in both.
            for (int j = 0; j < pass->uavs.num; j++) {
                if (pass->uavs[j] == (int32_t) binding) {
                    found = j;
                    break;
                }
            }
            hb.uav.register_space = 0;
            if (found >= 0) {
                hb.uav.register_binding = (unsigned) (found + k);
            } else {
                // The register comes from the length before the append. In a raster pass with an
                // empty list the first view gets u1 and the next u2.
                hb.uav.register_binding = (unsigned) (pass->uavs.num + k);
                qv_array_append(pass, pass->uavs, (int32_t) binding);
                // With 8 slots, a raster pass can hold 7 views, u1 to u7, and a compute pass 8.
                // The loader applies the same limit to stored lists.
                if (pass->uavs.num > p->max_uavs - k) {
                    QV_ERR(log, "Too many UAVs in shader");
                    return false;
                }
            }
        }

        // Registers SPIRV-Cross is not told about would be numbered by its own rules and no longer
        // match the lists that the pass binds from.
        if (!SPVC_OK(log, sc, spvc_compiler_hlsl_add_resource_binding(comp, &hb)))
            return false;
    }
    return true;
}

// Levels 9_x also get 4.0, because their compile targets are the vs_4_0_level_9 and ps_4_0_level_9
// profiles, which take shader model 4 source.
unsigned shader_model(int fl)
{
    if (fl >= D3D11_FL_11_0)
        return 50;
    if (fl >= D3D11_FL_10_1)
        return 41;
    return 40;
}

// Frees an allocation tree at the end of a scope.
struct scoped_alloc {
    // A tiny root allocation. Temporary data is attached to it, so every return path frees that
    // data.
    void *ptr = qv_zalloc(nullptr, 1);
    ~scoped_alloc() { qv_free(ptr); }
    scoped_alloc() = default;
    scoped_alloc(const scoped_alloc &) = delete;
    scoped_alloc &operator=(const scoped_alloc &) = delete;
};

// Destroys a SPIRV-Cross context (and everything it owns) at the end of a scope.
struct scoped_spvc {
    // Stays null if creating the context fails, and the destructor then has nothing to destroy.
    // The parsed module, compiler, options and output text belong to the context and go with it.
    spvc_context sc = nullptr;
    ~scoped_spvc()
    {
        if (sc)
            spvc_context_destroy(sc);
    }
    scoped_spvc() = default;
    scoped_spvc(const scoped_spvc &) = delete;
    scoped_spvc &operator=(const scoped_spvc &) = delete;
};

} // namespace

// ---------------------------------------------------------------------------
// Cache key and blob

uint64_t d3d11_cache_key(qv_gpu gpu, const qv_pass_params *params)
{
    // Mixes in what the bytecode depends on: the GLSL compiler's signature, the SPIRV-Cross and
    // HLSL compiler versions, the feature level and the shader texts. A change in one of them
    // makes old blobs miss.
    const qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    uint64_t key = p->spirv ? p->spirv->signature : 0;

    unsigned major = 0, minor = 0, patch = 0;
    spvc_get_version(&major, &minor, &patch);
    key = qv_hash_combine(key, major);
    key = qv_hash_combine(key, minor);
    key = qv_hash_combine(key, patch);

    // d3d_compiler_ver keeps the major in its lowest word; the key wants it
    // in the highest.
    const uint64_t v = p->d3d_compiler_ver;
    // Reverses the order of the four 16-bit words: 0x0004000300020001 becomes 0x0001000200030004.
    const uint64_t ver = (v & 0xFFFF) << 48 | ((v >> 16) & 0xFFFF) << 32 |
                         ((v >> 32) & 0xFFFF) << 16 | ((v >> 48) & 0xFFFF);
    key = qv_hash_combine(key, ver);
    key = qv_hash_combine(key, (uint64_t) p->fl);

    const char *frag = params->glsl_shader;
    // A missing shader text is hashed as zero bytes, so the key can be computed for it as well.
    key = qv_hash_combine(key, qv_hash_bytes(frag, frag ? strlen(frag) : 0));
    // The vertex text counts only for raster passes, the only ones that compile it.
    if (params->type == QV_PASS_RASTER) {
        const char *vert = params->vertex_shader;
        key = qv_hash_combine(key, qv_hash_bytes(vert, vert ? strlen(vert) : 0));
    }
    return key;
}

// Checks the whole blob before it changes anything. On false, the pass and the output slices are
// as before, so the caller can go on to compile from source.
bool d3d11_load_cached_shaders(qv_gpu gpu, qv_pass_d3d11 *pass, const qv_pass_params *params,
                               d3d11_code *vert, d3d11_code *frag, d3d11_code *comp)
{
    const qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    const uint8_t *blob = params->cached_program;
    const size_t len = params->cached_program_len;

    if (!blob || len < blob_header_size)
        return false;
    if (memcmp(blob, blob_magic, sizeof(blob_magic)) != 0)
        return false;
    if (qv_get_le32(blob + 8) != blob_version)
        return false;
    // The store function computes this key from the pass's copy of the parameters and the loader
    // from the caller's, so both have to hold the same shader texts.
    if (qv_get_le64(blob + 16) != d3d11_cache_key(gpu, params))
        return false;

    const uint8_t nwg = blob[24];
    if (nwg > 1)
        return false;

    uint32_t counts[blob_num_lists];
    uint64_t total = 0;
    for (int i = 0; i < blob_num_lists; i++) {
        counts[i] = qv_get_le32(blob + 28 + 4 * i);
        total += counts[i]; // seven u32 values cannot overflow
    }
    uint64_t sizes[3];
    for (int i = 0; i < 3; i++)
        sizes[i] = qv_get_le64(blob + 56 + 8 * i);

    // With five list entries and one slice of 1000 bytes, the blob needs 80 + 4 * 5 + 1000 = 1100
    // bytes. The sizes are untrusted 64-bit values, so each addition is checked for overflow.
    uint64_t need = blob_header_size + 4 * total;
    for (int i = 0; i < 3; i++) {
        if (!add_u64(need, sizes[i], &need))
            return false;
    }
    // A longer blob is accepted, and the bytes after `need` are ignored.
    if (need > len)
        return false;

    // Only the stages this pass asks for may carry code, and each of them must.
    const bool want[3] = { vert != nullptr, frag != nullptr, comp != nullptr };
    // A raster pass asks for the vertex and fragment slices, so a blob that carries compute code,
    // or lacks one of the two, is refused.
    for (int i = 0; i < 3; i++) {
        if (want[i] != (sizes[i] != 0))
            return false;
    }

    // The lists index register files of fixed size: a blob may not ask the
    // pass to bind more than the device offers.
    const bool compute = params->type == QV_PASS_COMPUTE;
    // One slot less for raster, since the render target takes the first. This equals the limit
    // used when registers are assigned.
    const int uav_limit = p->max_uavs - (compute ? 0 : 1);
    const int limits[blob_num_lists] = { max_cbv_regs, p->max_srvs, max_sampler_regs,
                                         max_cbv_regs, p->max_srvs, max_sampler_regs,
                                         uav_limit };
    const uint8_t *lists = blob + blob_header_size;
    size_t pos = 0;
    int num_workgroups = 0;
    for (int i = 0; i < blob_num_lists; i++) {
        if (!list_ok(lists + pos, counts[i], limits[i], compute && i == 0, &num_workgroups))
            return false;
        pos += 4 * (size_t) counts[i];
    }
    // The flag decides whether create_compute makes the work-group buffer, and the -2 entry
    // decides where it is bound. One without the other would bind a null buffer or leave the
    // buffer unused.
    if (num_workgroups != (int) nwg)
        return false;

    // Everything checks out: replace the pass's lists.
    pass->num_workgroups_used = nwg != 0;
    pass_lists dst = lists_of(pass);
    pos = 0;
    for (int i = 0; i < blob_num_lists; i++) {
        qv_array<int32_t> &arr = *dst.list[i];
        // Emptied first, so that entries already present do not shift the register numbers.
        arr.num = 0;
        for (uint32_t j = 0; j < counts[i]; j++)
            qv_array_append(pass, arr, (int32_t) qv_get_le32(lists + pos + 4 * (size_t) j));
        pos += 4 * (size_t) counts[i];
    }

    // The slices point into the caller's blob without a copy. They are valid only as long as that
    // memory is, which covers their use during pass creation.
    const uint8_t *code = lists + pos;
    d3d11_code *out[3] = { vert, frag, comp };
    for (int i = 0; i < 3; i++) {
        if (out[i])
            *out[i] = d3d11_code{ code, (size_t) sizes[i] };
        code += sizes[i];
    }
    return true;
}

// Writes the layout that d3d11_load_cached_shaders reads. The lists must still hold binding
// numbers, so it has to run before the pass remaps them to descriptor indices.
void d3d11_store_cached_shaders(qv_gpu gpu, qv_pass_d3d11 *pass, d3d11_code vert,
                                d3d11_code frag, d3d11_code comp)
{
    pass_lists src = lists_of(pass);
    size_t lists_size = 0;
    for (qv_array<int32_t> *l : src.list)
        lists_size += 4 * (size_t) l->num;
    const d3d11_code code[3] = { vert, frag, comp };
    const size_t total = blob_header_size + lists_size + vert.size + frag.size + comp.size;

    // Allocated under the pass, which keeps it alive for later use through params. The memory is
    // zeroed, so the gaps between header fields are the same for equal programs.
    uint8_t *out = static_cast<uint8_t *>(qv_zalloc(pass, total));
    memcpy(out, blob_magic, sizeof(blob_magic));
    qv_put_le32(out + 8, blob_version);
    qv_put_le64(out + 16, d3d11_cache_key(gpu, &pass->params));
    // A plain 0 or 1, as the loader rejects larger values.
    out[24] = pass->num_workgroups_used ? 1 : 0;
    for (int i = 0; i < blob_num_lists; i++)
        qv_put_le32(out + 28 + 4 * i, (uint32_t) src.list[i]->num);
    for (int i = 0; i < 3; i++)
        qv_put_le64(out + 56 + 8 * i, code[i].size);

    size_t pos = blob_header_size;
    for (qv_array<int32_t> *l : src.list) {
        for (int32_t v : *l) {
            // The markers -1 and -2 are stored as their unsigned 32-bit patterns, and the loader
            // casts them back.
            qv_put_le32(out + pos, (uint32_t) v);
            pos += 4;
        }
    }
    for (const d3d11_code &c : code) {
        // An absent stage has a null pointer, which must not be passed to memcpy even for zero
        // bytes.
        if (c.size)
            memcpy(out + pos, c.data, c.size);
        pos += c.size;
    }
    assert(pos == total);

    pass->params.cached_program = out;
    pass->params.cached_program_len = total;
}

// ---------------------------------------------------------------------------
// Translation

qv_str d3d11_translate_hlsl(qv_gpu gpu, qv_pass_d3d11 *pass, d3d11_pass_stage *stage,
                            d3d11_stage_kind kind, const char *glsl, void *parent)
{
    // Runs GLSL through SPIR-V to HLSL and fills the stage's register lists on the way. Each
    // failure returns an empty string; lists may then be partly filled, so the pass cannot be
    // used.
    const qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_log log = gpu->log;
    scoped_alloc tmp;

    clock_t start = qv_clock();
    qv_str spirv = qv_spirv_compile_glsl(p->spirv, tmp.ptr, gpu->glsl, (qv_glsl_stage) kind,
                                         glsl);
    qv_log_duration(log, start, qv_clock(), "translating GLSL to SPIR-V");
    if (!spirv.len)
        return qv_str{};

    start = qv_clock();
    scoped_spvc ctx;
    spvc_parsed_ir ir = nullptr;
    spvc_compiler comp = nullptr;
    spvc_compiler_options opts = nullptr;
    spvc_set active = nullptr;
    spvc_resources res = nullptr;
    const char *text = nullptr;

    if (!SPVC_OK(log, ctx.sc, spvc_context_create(&ctx.sc)))
        return qv_str{};
    if (!SPVC_OK(log, ctx.sc,
                 spvc_context_parse_spirv(ctx.sc, reinterpret_cast<const SpvId *>(spirv.buf),
                                          spirv.len / sizeof(SpvId), &ir)))
        return qv_str{};
    // The compiler takes over the parsed module, so `ir` must not be used after this call.
    if (!SPVC_OK(log, ctx.sc,
                 spvc_context_create_compiler(ctx.sc, SPVC_BACKEND_HLSL, ir,
                                              SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp)))
        return qv_str{};
    if (!SPVC_OK(log, ctx.sc, spvc_compiler_create_compiler_options(comp, &opts)))
        return qv_str{};
    if (!SPVC_OK(log, ctx.sc,
                 spvc_compiler_options_set_uint(opts, SPVC_COMPILER_OPTION_HLSL_SHADER_MODEL,
                                                shader_model(p->fl))))
        return qv_str{};
    // Makes SPIRV-Cross negate the Y of the output position at the end of the vertex shader. The
    // other stages write no position.
    if (kind == D3D11_STAGE_VERTEX &&
        !SPVC_OK(log, ctx.sc,
                 spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_FLIP_VERTEX_Y,
                                                SPVC_TRUE)))
        return qv_str{};
    if (!SPVC_OK(log, ctx.sc,
                 spvc_compiler_options_set_bool(
                     opts, SPVC_COMPILER_OPTION_HLSL_NONWRITABLE_UAV_TEXTURE_AS_SRV, SPVC_TRUE)))
        return qv_str{};
    if (!SPVC_OK(log, ctx.sc, spvc_compiler_install_compiler_options(comp, opts)))
        return qv_str{};
    // Leaves out resources that the shader declares but does not use, so they take up no
    // registers.
    if (!SPVC_OK(log, ctx.sc, spvc_compiler_get_active_interface_variables(comp, &active)))
        return qv_str{};
    if (!SPVC_OK(log, ctx.sc,
                 spvc_compiler_create_shader_resources_for_active_variables(comp, &res, active)))
        return qv_str{};

    // The order fixes the numbering, as several types share the t registers. One sampled image and
    // one read-only storage buffer become t0 and t1.
    static constexpr spvc_resource_type order[] = {
        SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, SPVC_RESOURCE_TYPE_SEPARATE_IMAGE,
        SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, SPVC_RESOURCE_TYPE_STORAGE_BUFFER,
        SPVC_RESOURCE_TYPE_STORAGE_IMAGE,
    };
    for (spvc_resource_type type : order) {
        if (!d3d11_assign_registers(gpu, pass, stage, ctx.sc, comp, res, type, kind))
            return qv_str{};
    }

    if (kind == D3D11_STAGE_COMPUTE) {
        // gl_NumWorkGroups has no HLSL counterpart: it is read from a
        // constant buffer that the pass fills before each dispatch.
        const spvc_variable_id nwg = spvc_compiler_hlsl_remap_num_workgroups_builtin(comp);
        // The returned id is zero when the shader does not use the builtin, and then no constant
        // buffer is added.
        if (nwg) {
            pass->num_workgroups_used = true;
            // Taken after all uniform buffers have their registers, so theirs do not move. With b0
            // and b1 in use, the count is read from b2.
            const unsigned reg = (unsigned) stage->cbvs.num;
            // The list gets the marker -2 and not the binding chosen below, because no descriptor
            // stands behind it. The remap leaves it alone, and the binding code turns it into the
            // pass's own buffer.
            qv_array_append(pass, stage->cbvs, (int32_t) -2);
            if (stage->cbvs.num > max_cbv_regs) {
                QV_ERR(log, "Not enough constant buffer slots for gl_NumWorkGroups");
                return qv_str{};
            }
            // One above the highest binding seen, so it cannot collide with a real resource of set
            // 0: if that was 5, this is 6.
            const unsigned binding = (unsigned) (pass->max_binding + 1);
            spvc_compiler_set_decoration(comp, nwg, SpvDecorationDescriptorSet, 0);
            spvc_compiler_set_decoration(comp, nwg, SpvDecorationBinding, binding);

            spvc_hlsl_resource_binding hb;
            spvc_hlsl_resource_binding_init(&hb);
            hb.stage = SpvExecutionModelGLCompute;
            hb.desc_set = 0;
            hb.binding = binding;
            hb.cbv.register_space = 0;
            hb.cbv.register_binding = reg;
            if (!SPVC_OK(log, ctx.sc, spvc_compiler_hlsl_add_resource_binding(comp, &hb)))
                return qv_str{};
        }
    }

    // Comes after all options and register bindings are in place, since the HLSL is generated from
    // them here.
    if (!SPVC_OK(log, ctx.sc, spvc_compiler_compile(comp, &text)))
        return qv_str{};
    qv_log_duration(log, start, qv_clock(), "translating SPIR-V to HLSL");

    // An empty text counts as a failed translation.
    char *copy = text ? qv_strdup(parent, text) : nullptr;
    // The text belongs to the context, which is destroyed on return, so the result refers to a
    // copy under `parent`.
    return copy ? qv_str{ reinterpret_cast<uint8_t *>(copy), strlen(copy) } : qv_str{};
}

// Null means that the stage cannot be compiled at this level, as with compute shaders on 9_x.
const char *d3d11_shader_target(qv_gpu gpu, int stage)
{
    const int fl = d3d11_gpu_of(gpu)->fl;
    static constexpr const char *targets[5][3] = {
        { "vs_4_0_level_9_1", "ps_4_0_level_9_1", nullptr },
        { "vs_4_0_level_9_3", "ps_4_0_level_9_3", nullptr },
        { "vs_4_0", "ps_4_0", "cs_4_0" },
        { "vs_4_1", "ps_4_1", "cs_4_1" },
        { "vs_5_0", "ps_5_0", "cs_5_0" },
    };
    if (stage < 0 || stage > 2)
        return nullptr;
    int row;
    switch (fl) {
    case D3D11_FL_9_1:
    case D3D11_FL_9_2: row = 0; break;
    case D3D11_FL_9_3: row = 1; break;
    case D3D11_FL_10_0: row = 2; break;
    case D3D11_FL_10_1: row = 3; break;
    // Every level not listed, 11_0 and higher among them, uses the shader model 5 row.
    default: row = 4; break;
    }
    return targets[row][stage];
}

// Returns bytecode that the caller has to release. The HLSL lives in `tmp` and is gone after the
// return, so it is logged before that in each case.
ID3DBlob *d3d11_compile_stage(qv_gpu gpu, qv_pass_d3d11 *pass, d3d11_pass_stage *stage,
                              d3d11_stage_kind kind, const char *glsl)
{
    const qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_log log = gpu->log;
    scoped_alloc tmp;

    qv_str hlsl = d3d11_translate_hlsl(gpu, pass, stage, kind, glsl, tmp.ptr);
    if (!hlsl.len)
        return nullptr;

    const char *target = d3d11_shader_target(gpu, kind);
    if (!target || !p->D3DCompile) {
        QV_ERR(log, "No HLSL compiler target for the %s stage at feature level %x",
               stage_name(kind), (unsigned) p->fl);
        QV_ERR(log, "%s shader HLSL source:", stage_name(kind));
        qv_log_source(log, QV_LOG_ERROR, reinterpret_cast<const char *>(hlsl.buf));
        return nullptr;
    }

    const clock_t start = qv_clock();
    ID3DBlob *code = nullptr, *errors = nullptr;
    const HRESULT hr =
        p->D3DCompile(hlsl.buf, hlsl.len, nullptr, nullptr, nullptr, "main", target,
                      D3DCOMPILE_SKIP_VALIDATION | D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code,
                      &errors);
    // Both a success code and an actual blob are required.
    const bool ok = SUCCEEDED(hr) && code;
    if (!ok) {
        char buf[D3D11_HRESULT_TEXT] = {};
        const char *msg = errors ? static_cast<const char *>(errors->GetBufferPointer()) : "";
        size_t msg_len = errors ? (size_t) errors->GetBufferSize() : 0;
        if (!msg)
            msg_len = 0;
        // The precision argument of the format is an int, so the length is capped. Passing a
        // length also means the message need not end in a zero byte.
        if (msg_len > INT_MAX)
            msg_len = INT_MAX;
        QV_ERR(log, "D3DCompile failed: %s\n%.*s", d3d11_hresult_str(buf, sizeof(buf), hr),
               (int) msg_len, msg ? msg : "");
        d3d11_release(&code);
    } else {
        qv_log_duration(log, start, qv_clock(), "translating HLSL to DXBC");
    }
    d3d11_release(&errors);

    // The source is logged either way, but at error level only after a failure, so normal runs
    // show it only with debug logging.
    const int level = ok ? QV_LOG_DEBUG : QV_LOG_ERROR;
    QV_MSG(log, level, "%s shader HLSL source:", stage_name(kind));
    qv_log_source(log, level, reinterpret_cast<const char *>(hlsl.buf));
    return code;
}
