// The host-memory fixture of the fallback tests (see fallback_gpu.h).
#include "support/fallback_gpu.h"

#include <cstring>

#include "gpu.h"
#include "support/test_fmt.h"

namespace {

// Three components that the GPU stores as four.
qv_fmt_t emulated_fmt(const char *name, qv_fmt_type type, int depth, const char *glsl_format)
{
    // The set leaves out the linear, renderable and texel-buffer bits, so an emulated format can
    // be sampled, stored to and blitted but not bound as a texel buffer.
    constexpr unsigned caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE |
                              QV_FMT_CAP_BLITTABLE | QV_FMT_CAP_HOST_READABLE;
    qv_fmt_t f = qv_test_plain_fmt(name, type, 3, depth, caps, nullptr, glsl_format);
    // qv_test_plain_fmt sized the format for three components; only the GPU side grows to four,
    // and texel_size keeps the host layout. With depth 16 a texel takes 6 bytes on the host and 4
    // * 16 / 8 = 8 bytes internally.
    f.internal_size = (size_t) (4 * depth / 8);
    f.emulated = true;
    return f;
}

// The table is a function-local static, built on the first call, so the returned pointer stays
// valid for the rest of the process. recording_gpu_create copies the entries, and fixtures can
// share the table without seeing each other's changes.
const qv_fmt_t *host_memory_formats(int *count)
{
    constexpr unsigned all = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE | QV_FMT_CAP_LINEAR |
                             QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLENDABLE | QV_FMT_CAP_BLITTABLE |
                             QV_FMT_CAP_TEXEL_UNIFORM | QV_FMT_CAP_TEXEL_STORAGE |
                             QV_FMT_CAP_HOST_READABLE | QV_FMT_CAP_READWRITE;
    constexpr unsigned element = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE |
                                 QV_FMT_CAP_BLITTABLE | QV_FMT_CAP_TEXEL_UNIFORM |
                                 QV_FMT_CAP_TEXEL_STORAGE | QV_FMT_CAP_HOST_READABLE;
    static const qv_fmt_t formats[] = {
        qv_test_plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, all, "vec4", "rgba8", 1),
        qv_test_plain_fmt("r8", QV_FMT_UNORM, 1, 8, element, "float", "r8", 2),
        qv_test_plain_fmt("r16", QV_FMT_UNORM, 1, 16, element, "float", "r16", 3),
        qv_test_plain_fmt("r32u", QV_FMT_UINT, 1, 32, element, "uint", "r32ui", 4),
        [] {
            // emulated_fmt leaves the signature at 0, so each lambda sets its own; the table thus
            // numbers its entries 1 to 8 without a duplicate.
            qv_fmt_t f = emulated_fmt("rgb8", QV_FMT_UNORM, 8, "rgba8");
            f.signature = 5;
            return f;
        }(),
        [] {
            qv_fmt_t f = emulated_fmt("rgb16", QV_FMT_UNORM, 16, "rgba16");
            f.signature = 6;
            return f;
        }(),
        [] {
            qv_fmt_t f = emulated_fmt("rgb32u", QV_FMT_UINT, 32, "rgba32ui");
            f.signature = 7;
            return f;
        }(),
        qv_test_plain_fmt("rg32f", QV_FMT_FLOAT, 2, 32, QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_VERTEX,
                          "vec2", "rg32f", 8),
    };
    *count = (int) (sizeof(formats) / sizeof(formats[0]));
    return formats;
}

// Copies everything from the offset to the end of the buffer, not just the part a draw uses, so a
// test can still read the bytes after the buffer is gone. A null buffer gives an empty vector. The
// offset must not exceed the buffer size, and the backend must have host memory.
std::vector<uint8_t> buf_tail(qv_buf buf, size_t offset)
{
    if (!buf)
        return {};
    const uint8_t *mem = recording_gpu_buf_mem(buf);
    return std::vector<uint8_t>(mem + offset, mem + buf->params.size);
}

} // namespace

// Turns the few switches of the fixture into a full backend configuration; whatever is not
// assigned here keeps the default of an empty config.
recording_gpu_config host_memory_config(const fallback_gpu_config &cfg)
{
    recording_gpu_config c = {};
    c.glsl.version = 450;
    c.glsl.vulkan = true;
    c.glsl.compute = true;
    c.glsl.max_shmem_size = 32768;
    c.glsl.max_group_threads = cfg.max_group_threads;
    c.glsl.max_group_size[0] = c.glsl.max_group_size[1] = 1024;
    c.glsl.max_group_size[2] = 64;

    qv_gpu_limits &lim = c.limits;
    lim.callbacks = true;
    lim.max_buf_size = lim.max_ssbo_size = lim.max_vbo_size = lim.max_mapped_size = 1 << 26;
    lim.max_ubo_size = 1 << 16;
    lim.max_buffer_texels = 1 << 26;
    lim.max_tex_1d_dim = lim.max_tex_2d_dim = lim.max_tex_3d_dim = 4096;
    lim.blittable_1d_3d = true;
    lim.buf_transfer = true;
    lim.align_tex_xfer_pitch = lim.align_tex_xfer_offset = 1;
    // A limit of 0 tells shader generation that it has no specialization constants to use.
    lim.max_constants = cfg.constants ? 16 : 0;
    lim.max_pushc_size = 128;
    lim.align_vertex_stride = 4;
    lim.max_dispatch[0] = lim.max_dispatch[1] = lim.max_dispatch[2] = 65535;
    lim.fragment_queues = lim.compute_queues = 1;
    c.import_caps.buf = cfg.host_ptr_import ? QV_HANDLE_HOST_PTR : 0;

    c.formats = host_memory_formats(&c.num_formats);
    // One binding namespace for every descriptor type, as on Vulkan.
    c.shared_namespace = true;
    c.no_timers = true;
    c.healthy = true;
    c.host_memory = true;
    c.late_completion = true;
    // Independent of the import cap above: with both set, the backend advertises host pointers and
    // yet t_buf_create returns null for each one, which exercises the path after a failed import.
    c.refuse_import = cfg.refuse_import;
    c.raster_blit = cfg.raster_blit;
    return c;
}

// Member order matters: gpu is declared before the references, which bind straight into the
// records of the backend and so need it created first. They are valid only until qv_gpu_destroy.
// The hooks are set in the body, when passes and runs already exist to receive entries.
fallback_gpu::fallback_gpu(qv_log log, const fallback_gpu_config &config)
    : gpu(recording_gpu_create(log, host_memory_config(config))), cfg(config),
      buf_creates(recording_gpu_records(gpu).buf_creates),
      live_bufs(recording_gpu_records(gpu).live_bufs),
      busy_polls(recording_gpu_records(gpu).busy_polls),
      polls(recording_gpu_records(gpu).polls),
      last_blit_ok(recording_gpu_records(gpu).last_blit_ok),
      pending(recording_gpu_records(gpu).pending)
{
    recording_gpu_set_hooks(gpu, this);
}

// Pending transfers run first because t_tex_destroy frees texel memory at once, while a queued
// copy would still read or write it. Buffer destroys can be queued instead, so a second drain runs
// them before the GPU they refer to goes away.
fallback_gpu::~fallback_gpu()
{
    complete();
    for (qv_tex &tex : textures_)
        qv_tex_destroy(gpu, &tex);
    for (qv_buf &buf : buffers_)
        qv_buf_destroy(gpu, &buf);
    complete();
    qv_gpu_destroy(gpu);
}

void fallback_gpu::complete()
{
    recording_gpu_complete(gpu);
}

bool fallback_gpu::pass_created(qv_gpu, int index, const qv_pass_params &params,
                                qv_pass_params &copy)
{
    fallback_pass rec = {};
    rec.index = index;
    rec.type = params.type;
    rec.glsl = params.glsl_shader ? params.glsl_shader : "";
    rec.vertex = params.vertex_shader ? params.vertex_shader : "";
    // Names point into the pass's own copy, which lives as long as the GPU.
    rec.descs.assign(copy.descriptors, copy.descriptors + params.num_descriptors);
    rec.attribs.assign(copy.vertex_attribs, copy.vertex_attribs + params.num_vertex_attribs);
    rec.vertex_stride = params.vertex_stride;
    for (int i = 0; i < params.num_constants; i++) {
        uint32_t v;
        // Each constant is read as four raw bytes at its own offset, so a float shows up as its
        // bit pattern: 1.0f is stored as 0x3f800000. memcpy avoids relying on the alignment of the
        // constant data.
        memcpy(&v, static_cast<const uint8_t *>(params.constant_data) + params.constants[i].offset,
               sizeof(v));
        rec.constants[params.constants[i].id] = v;
    }
    // The entry is added even if the backend then refuses the pass through refuse_passes. Indices
    // count every creation, so passes[index] matches as long as no pass was made before the hooks
    // were set.
    passes.push_back(std::move(rec));
    return true;
}

void fallback_gpu::pass_ran(qv_gpu, int index, const qv_pass_params &pass,
                            const qv_pass_run_params &params)
{
    fallback_run r = {};
    r.pass = index;
    memcpy(r.groups, params.compute_groups, sizeof(r.groups));
    // The run parameters give no count of their own here; desc_bindings must hold one entry per
    // descriptor of the pass, in the same order.
    for (int i = 0; i < pass.num_descriptors; i++)
        r.bindings.push_back(params.desc_bindings[i].object);
    r.vertex_count = params.vertex_count;
    r.vertices = buf_tail(params.vertex_buf, params.buf_offset);
    r.indices = buf_tail(params.index_buf, params.index_offset);
    r.target = params.target;
    runs.push_back(std::move(r));
}

qv_tex fallback_gpu::texture(const char *format, int w, int h, int d, const char *uses)
{
    qv_tex_params p = {};
    p.w = w;
    p.h = h;
    p.d = d;
    p.format = qv_find_named_fmt(gpu, format);
    p.sampleable = strchr(uses, 's') != nullptr;
    p.renderable = strchr(uses, 'r') != nullptr;
    p.storable = strchr(uses, 't') != nullptr;
    p.blit_src = p.blit_dst = true;
    p.host_writable = true;
    // In the table above only rg32f lacks this capability, so its textures are created without
    // host_readable. The check on p.format covers a name that was not found.
    p.host_readable = p.format && (p.format->caps & QV_FMT_CAP_HOST_READABLE);
    p.debug_tag = "fallback test texture";
    qv_tex tex = qv_tex_create(gpu, &p);
    if (tex)
        textures_.push_back(tex);
    return tex;
}

// The fixture keeps the handle and destroys it in its destructor, so a test must not destroy the
// buffer itself. A failed creation is returned as null and not kept.
qv_buf fallback_gpu::buffer(const qv_buf_params &params)
{
    qv_buf buf = qv_buf_create(gpu, &params);
    if (buf)
        buffers_.push_back(buf);
    return buf;
}

::testing::AssertionResult all_compile(const fallback_gpu &gpu)
{
    for (const fallback_pass &p : gpu.passes) {
        const bool compute = p.type == QV_PASS_COMPUTE;
        ::testing::AssertionResult res = spirv_compiles(p.glsl, compute);
        // A raster pass has two texts: glsl is tried as the fragment stage first, then vertex as
        // the vertex stage. The first failure is returned with its message, and a fixture without
        // passes succeeds.
        if (res && !compute)
            res = spirv_compiles(p.vertex, false, true);
        if (!res)
            return res;
    }
    return ::testing::AssertionSuccess();
}
