// The host-memory test backend of the fallback tests and the compile check
// (see fallback_gpu.h).
#include "fallbacks/fallback_gpu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "glsl/spirv.h"
#include "gpu.h"
#include "gpu/test_fmt.h"
#include "gpu/fallbacks.h"
#include "qv_alloc.h"

namespace {

// Stands in for a GPU in ordinary host memory, so the library's fallback paths can run and be
// inspected without a driver. The constructor fills in limits, formats and a callback table, and
// the callbacks find their way back to the owning fallback_gpu through the GPU handle.
// Buffer-backed texture transfers are queued in its pending list and run in complete(), which
// polling, finishing and destruction trigger. Shaders are not executed: creating a pass and
// running it append records for the tests to read. The two functions at the end check that
// recorded shader texts compile to SPIR-V.
struct fb_gpu : qv_gpu_internal {
    fallback_gpu *owner;
    std::deque<qv_fmt_t> fmt_storage;
    std::vector<qv_fmt> fmt_list;
};

// The handle is the base class, so each callback gets from a qv_tex to its memory with a
// static_cast; this holds only for textures made by fb_tex_create.
struct fb_tex : qv_tex_t {
    uint8_t *mem;
};

struct fb_buf : qv_buf_t {
    uint8_t *mem;
    // False for imported host pointers, whose memory belongs to the caller and must not be passed
    // to free().
    bool owned;
};

struct fb_pass : qv_pass_t {
    void *alloc; // owns the deep copy of the parameters
    // Position of this pass's record in the owner's passes list; each recorded run carries it to
    // name its pass.
    int index;
};

// Handles are const, but the stored owner pointer is not, so callbacks can change the test state
// through it.
fallback_gpu *owner(qv_gpu gpu)
{
    return static_cast<const fb_gpu *>(gpu)->owner;
}

// Unused dimensions are 0 and count as 1: a 1D texture with w = 32, h = 0, d = 0 has 32 texels,
// not none.
size_t tex_bytes(const qv_tex_params &p)
{
    return p.format->texel_size * (size_t) std::max(p.w, 1) * (size_t) std::max(p.h, 1) *
           (size_t) std::max(p.d, 1);
}

void fb_destroy(qv_gpu gpu)
{
    delete static_cast<const fb_gpu *>(gpu);
}

void fb_tex_destroy(qv_gpu gpu, qv_tex tex)
{
    const fb_tex *t = static_cast<const fb_tex *>(tex);
    free(t->mem);
    delete t;
}

// live_bufs falls here and not when destruction is requested, so a buffer whose release is
// deferred still counts as live.
void free_buf(fallback_gpu *s, const fb_buf *b)
{
    if (b->owned)
        free(b->mem);
    delete b;
    s->live_bufs--;
}

// A buffer still used by pending work stays until that work is done.
void fb_buf_destroy(qv_gpu gpu, qv_buf buf)
{
    fallback_gpu *s = owner(gpu);
    const fb_buf *b = static_cast<const fb_buf *>(buf);
    // The test is whether anything at all is pending, not whether this buffer is used. The queue
    // runs in order, so a release appended here comes after the transfers queued before it.
    if (s->pending.empty())
        free_buf(s, b);
    else
        s->pending.push_back([s, b] { free_buf(s, b); });
}

qv_tex fb_tex_create(qv_gpu gpu, const qv_tex_params *params)
{
    auto *tex = new fb_tex{};
    tex->params = *params;
    // The caller's data is needed only during creation; clearing the pointer keeps the stored
    // parameters from referring to it afterwards.
    tex->params.initial_data = nullptr;
    // Zeroed memory gives a texture without initial data a defined content that tests can compare
    // against.
    tex->mem = static_cast<uint8_t *>(calloc(1, tex_bytes(*params)));
    if (params->initial_data)
        memcpy(tex->mem, params->initial_data, tex_bytes(*params));
    return tex;
}

// The texel box between the texture's memory and `host`, row by row.
void copy_box(const qv_tex_transfer_params &p, uint8_t *host, bool upload)
{
    const fb_tex *tex = static_cast<const fb_tex *>(p.tex);
    const size_t ts = tex->params.format->texel_size;
    const size_t w = (size_t) tex->params.w, h = (size_t) std::max(tex->params.h, 1);
    const size_t row = (size_t) (p.rc.x1 - p.rc.x0) * ts;
    for (int z = p.rc.z0; z < p.rc.z1; z++) {
        for (int y = p.rc.y0; y < p.rc.y1; y++) {
            // Texture rows are tightly packed, while the host side uses the caller's pitches and
            // starts at the box's own corner. With w = 32, 4-byte texels, z = 0, y = 2 and x0 = 8,
            // the texel offset is (2 * 32 + 8) * 4 = 288; if y0 is also 2, the host offset is 0.
            uint8_t *texel = tex->mem + (((size_t) z * h + (size_t) y) * w + (size_t) p.rc.x0) * ts;
            uint8_t *line = host + (size_t) (z - p.rc.z0) * p.depth_pitch +
                            (size_t) (y - p.rc.y0) * p.row_pitch;
            if (upload)
                memcpy(texel, line, row);
            else
                memcpy(line, texel, row);
        }
    }
}

// Host memory goes through the staging fallback; buffer transfers complete
// later, as on a real GPU.
bool fb_transfer(qv_gpu gpu, const qv_tex_transfer_params *params, bool upload)
{
    // The fallback is expected to come back with a staging buffer set in the parameters, which
    // then takes the queued path below.
    if (!params->buf)
        return upload ? qv_tex_upload_via_buf(gpu, params) : qv_tex_download_via_buf(gpu, params);
    // The work outlives this call, so it captures a copy of the parameters; the caller's struct
    // may be gone by then.
    const qv_tex_transfer_params p = *params;
    uint8_t *host = static_cast<const fb_buf *>(p.buf)->mem + p.buf_offset;
    // The bytes move when the work runs, not now: an upload takes what the buffer holds at that
    // time, and a download's destination is unchanged until then. The callback follows the copy,
    // so it can read the finished data.
    owner(gpu)->pending.push_back([p, host, upload] {
        copy_box(p, host, upload);
        if (p.callback)
            p.callback(p.priv);
    });
    return true;
}

bool fb_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    return fb_transfer(gpu, params, true);
}

bool fb_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    return fb_transfer(gpu, params, false);
}

void fb_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params)
{
    // The blit callback returns nothing, so the fallback's result is kept in last_blit_ok for the
    // test to check. The configuration picks the raster or the compute path.
    fallback_gpu *s = owner(gpu);
    s->last_blit_ok = s->cfg.raster_blit ? qv_tex_blit_raster(gpu, params)
                                         : qv_tex_blit_compute(gpu, params);
}

qv_buf fb_buf_create(qv_gpu gpu, const qv_buf_params *params)
{
    fallback_gpu *s = owner(gpu);
    // Recorded before the import can be refused, so tests also see attempts that failed.
    s->buf_creates.push_back(*params);
    auto *buf = new fb_buf{};
    buf->params = *params;
    buf->params.initial_data = nullptr;
    if (params->import_handle == QV_HANDLE_HOST_PTR) {
        // Refusal leaves live_bufs untouched, as no buffer comes into being. The error goes to the
        // GPU's log.
        if (s->cfg.refuse_import) {
            delete buf;
            QV_ERR(gpu->log, "test backend: host pointer import refused");
            return nullptr;
        }
        // The offset is folded into mem here, so later accesses add only their own offset within
        // the buffer.
        buf->mem = static_cast<uint8_t *>(params->shared_mem.handle.ptr) + params->shared_mem.offset;
    } else {
        buf->mem = static_cast<uint8_t *>(calloc(1, params->size));
        buf->owned = true;
        if (params->initial_data)
            memcpy(buf->mem, params->initial_data, params->size);
    }
    // A mapped buffer exposes the backing memory itself, so writes through data need no flush to
    // be seen by transfers.
    if (params->host_mapped)
        buf->data = buf->mem;
    s->live_bufs++;
    return buf;
}

// Takes effect at once, without waiting for queued transfers; the same goes for reads and buffer
// copies.
void fb_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size)
{
    memcpy(static_cast<const fb_buf *>(buf)->mem + offset, data, size);
}

bool fb_buf_read(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size)
{
    memcpy(dest, static_cast<const fb_buf *>(buf)->mem + offset, size);
    return true;
}

void fb_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                 size_t size)
{
    memcpy(static_cast<const fb_buf *>(dst)->mem + dst_offset,
           static_cast<const fb_buf *>(src)->mem + src_offset, size);
}

// True means still busy. With work pending and busy_polls = 2, two calls return true and the third
// runs all the work and returns false. The timeout is ignored, and busy_polls is not used up while
// nothing is pending.
bool fb_buf_poll(qv_gpu gpu, qv_buf buf, uint64_t timeout)
{
    fallback_gpu *s = owner(gpu);
    s->polls++;
    if (!s->pending.empty() && s->busy_polls > 0) {
        s->busy_polls--;
        return true;
    }
    s->complete();
    return false;
}

// One binding namespace for every descriptor type, as on Vulkan.
int fb_desc_namespace(qv_gpu gpu, qv_desc_type type)
{
    return 0;
}

qv_pass fb_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    fallback_gpu *s = owner(gpu);
    auto *pass = new fb_pass{};
    // An empty allocation serves as the parent of the copied parameters, so a single qv_free
    // releases them together.
    pass->alloc = qv_alloc(nullptr, 0);
    pass->params = qv_pass_params_copy(pass->alloc, params);
    pass->index = (int) s->passes.size();

    fallback_pass rec = {};
    rec.index = pass->index;
    rec.type = params->type;
    // Absent shader texts become empty strings, since a std::string cannot be built from a null
    // pointer.
    rec.glsl = params->glsl_shader ? params->glsl_shader : "";
    rec.vertex = params->vertex_shader ? params->vertex_shader : "";
    // Names point into the pass's own copy, which lives as long as the GPU.
    rec.descs.assign(pass->params.descriptors, pass->params.descriptors + params->num_descriptors);
    rec.attribs.assign(pass->params.vertex_attribs,
                       pass->params.vertex_attribs + params->num_vertex_attribs);
    rec.vertex_stride = params->vertex_stride;
    for (int i = 0; i < params->num_constants; i++) {
        // Each constant is read as four raw bytes at its offset and filed under its id, not its
        // position. memcpy avoids any alignment demand on the data; a float constant shows up as
        // its bit pattern.
        uint32_t v;
        memcpy(&v, static_cast<const uint8_t *>(params->constant_data) + params->constants[i].offset,
               sizeof(v));
        rec.constants[params->constants[i].id] = v;
    }
    s->passes.push_back(std::move(rec));
    return pass;
}

void fb_pass_destroy(qv_gpu gpu, qv_pass pass)
{
    const fb_pass *p = static_cast<const fb_pass *>(pass);
    qv_free(p->alloc);
    delete p;
}

// Copies everything from the offset to the end of the buffer, not just the part a draw uses, so
// the record survives later writes and the buffer's release. The offset must not exceed the
// buffer's size; no buffer gives an empty vector.
std::vector<uint8_t> buf_tail(qv_buf buf, size_t offset)
{
    if (!buf)
        return {};
    const uint8_t *mem = static_cast<const fb_buf *>(buf)->mem;
    return std::vector<uint8_t>(mem + offset, mem + buf->params.size);
}

void fb_pass_run(qv_gpu gpu, const qv_pass_run_params *params)
{
    // Vertex or index data in host memory goes to the library's buffer fallback, and this call
    // records nothing itself. Only runs that already use buffers reach the recording below.
    if (params->vertex_data || params->index_data) {
        qv_pass_run_vbo(gpu, params);
        return;
    }
    fallback_gpu *s = owner(gpu);
    const fb_pass *pass = static_cast<const fb_pass *>(params->pass);
    fallback_run r = {};
    r.pass = pass->index;
    memcpy(r.groups, params->compute_groups, sizeof(r.groups));
    // Bindings are stored in descriptor order as bare object pointers, as is the target: they
    // identify objects but do not keep them alive.
    for (int i = 0; i < pass->params.num_descriptors; i++)
        r.bindings.push_back(params->desc_bindings[i].object);
    r.vertex_count = params->vertex_count;
    r.vertices = buf_tail(params->vertex_buf, params->buf_offset);
    r.indices = buf_tail(params->index_buf, params->index_offset);
    r.target = params->target;
    s->runs.push_back(std::move(r));
}

uint64_t fb_timer_query(qv_gpu gpu, qv_timer timer)
{
    return 0;
}

void fb_gpu_finish(qv_gpu gpu)
{
    owner(gpu)->complete();
}

// Copied into each GPU by the constructor. Callbacks not named here stay null.
constexpr qv_gpu_priv fb_priv = {
    .dp = nullptr,
    .impl = {
        .destroy = fb_destroy,
        .tex_destroy = fb_tex_destroy,
        .buf_destroy = fb_buf_destroy,
        .pass_destroy = fb_pass_destroy,
        .tex_create = fb_tex_create,
        .tex_blit = fb_tex_blit,
        .tex_upload = fb_tex_upload,
        .tex_download = fb_tex_download,
        .buf_create = fb_buf_create,
        .buf_write = fb_buf_write,
        .buf_read = fb_buf_read,
        .buf_copy = fb_buf_copy,
        .buf_poll = fb_buf_poll,
        .desc_namespace = fb_desc_namespace,
        .pass_create = fb_pass_create,
        .pass_run = fb_pass_run,
        .timer_query = fb_timer_query,
        .gpu_finish = fb_gpu_finish,
    },
};

qv_fmt_t make_fmt(const char *name, qv_fmt_type type, int comps, int depth, unsigned caps,
                  const char *glsl_type, const char *glsl_format)
{
    return qv_test_plain_fmt(name, type, comps, depth, caps, glsl_type, glsl_format);
}

// Three components that the GPU stores as four.
qv_fmt_t emulated_fmt(const char *name, qv_fmt_type type, int depth, const char *glsl_format)
{
    constexpr unsigned caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE |
                              QV_FMT_CAP_BLITTABLE | QV_FMT_CAP_HOST_READABLE;
    qv_fmt_t f = make_fmt(name, type, 3, depth, caps, nullptr, glsl_format);
    // Four components in place of three: depth 8 gives 4 bytes, depth 16 gives 8 and depth 32
    // gives 16.
    f.internal_size = (size_t) (4 * depth / 8);
    f.emulated = true;
    return f;
}

void add_formats(fb_gpu *gpu)
{
    constexpr unsigned all = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE | QV_FMT_CAP_LINEAR |
                             QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLENDABLE | QV_FMT_CAP_BLITTABLE |
                             QV_FMT_CAP_TEXEL_UNIFORM | QV_FMT_CAP_TEXEL_STORAGE |
                             QV_FMT_CAP_HOST_READABLE | QV_FMT_CAP_READWRITE;
    constexpr unsigned element = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE |
                                 QV_FMT_CAP_BLITTABLE | QV_FMT_CAP_TEXEL_UNIFORM |
                                 QV_FMT_CAP_TEXEL_STORAGE | QV_FMT_CAP_HOST_READABLE;
    const qv_fmt_t formats[] = {
        make_fmt("rgba8", QV_FMT_UNORM, 4, 8, all, "vec4", "rgba8"),
        make_fmt("r8", QV_FMT_UNORM, 1, 8, element, "float", "r8"),
        make_fmt("r16", QV_FMT_UNORM, 1, 16, element, "float", "r16"),
        make_fmt("r32u", QV_FMT_UINT, 1, 32, element, "uint", "r32ui"),
        emulated_fmt("rgb8", QV_FMT_UNORM, 8, "rgba8"),
        emulated_fmt("rgb16", QV_FMT_UNORM, 16, "rgba16"),
        emulated_fmt("rgb32u", QV_FMT_UINT, 32, "rgba32ui"),
        make_fmt("rg32f", QV_FMT_FLOAT, 2, 32, QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_VERTEX, "vec2",
                 "rg32f"),
    };
    // Signatures count up from 1, so every format gets a distinct nonzero one.
    uint64_t sig = 1;
    for (qv_fmt_t f : formats) {
        f.signature = sig++;
        gpu->fmt_storage.push_back(f);
    }
    // The list holds pointers into fmt_storage, so the pointers are taken from the stored elements
    // and not from the loop copies above, and the storage must not change afterwards.
    for (const qv_fmt_t &f : gpu->fmt_storage)
        gpu->fmt_list.push_back(&f);
    gpu->formats = gpu->fmt_list.data();
    gpu->num_formats = (int) gpu->fmt_list.size();
}

} // namespace

fallback_gpu::fallback_gpu(qv_log log, const fallback_gpu_config &config) : cfg(config)
{
    auto *g = new fb_gpu{};
    // Set before the GPU is finalized, because any callback that reaches for the owner depends on
    // it.
    g->owner = this;
    g->log = log;
    g->glsl.version = 450;
    g->glsl.vulkan = true;
    g->glsl.compute = true;
    g->glsl.max_shmem_size = 32768;
    g->glsl.max_group_threads = cfg.max_group_threads;
    g->glsl.max_group_size[0] = g->glsl.max_group_size[1] = 1024;
    g->glsl.max_group_size[2] = 64;

    qv_gpu_limits &lim = g->limits;
    lim.callbacks = true;
    lim.max_buf_size = lim.max_ssbo_size = lim.max_vbo_size = lim.max_mapped_size = 1 << 26;
    lim.max_ubo_size = 1 << 16;
    lim.max_buffer_texels = 1 << 26;
    lim.max_tex_1d_dim = lim.max_tex_2d_dim = lim.max_tex_3d_dim = 4096;
    lim.blittable_1d_3d = true;
    lim.buf_transfer = true;
    lim.align_tex_xfer_pitch = lim.align_tex_xfer_offset = 1;
    // Zero switches specialisation constants off, so tests can cover both ways of passing
    // constants.
    lim.max_constants = cfg.constants ? 16 : 0;
    lim.max_pushc_size = 128;
    lim.align_vertex_stride = 4;
    lim.max_dispatch[0] = lim.max_dispatch[1] = lim.max_dispatch[2] = 65535;
    lim.fragment_queues = lim.compute_queues = 1;
    g->import_caps.buf = cfg.host_ptr_import ? QV_HANDLE_HOST_PTR : 0;

    g->priv = fb_priv;
    add_formats(g);
    gpu = qv_gpu_finalize(g);
}

fallback_gpu::~fallback_gpu()
{
    // Queued transfers hold raw texture pointers and textures are freed at once, so the work has
    // to run before they are destroyed. The GPU goes last, as destroying the objects needs it.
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
    // Work may queue more work (a completion destroys its buffer).
    while (!pending.empty()) {
        std::vector<std::function<void()>> work;
        // The batch is moved out first because running an entry may append to pending, which would
        // invalidate the iteration. New entries are picked up by the next round of the outer loop.
        work.swap(pending);
        for (auto &fn : work)
            fn();
    }
}

// Each letter in uses turns on one ability: 's' sampleable, 'r' renderable, 't' storable, so "st"
// gives a sampled storage texture. The texture is destroyed with the fallback_gpu, so the caller
// must not destroy it. A failed creation returns null and is not kept.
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
    // Follows the format's own capability, since rg32f is listed without host reading; the first
    // operand covers an unknown format name.
    p.host_readable = p.format && (p.format->caps & QV_FMT_CAP_HOST_READABLE);
    p.debug_tag = "fallback test texture";
    qv_tex tex = qv_tex_create(gpu, &p);
    if (tex)
        textures_.push_back(tex);
    return tex;
}

// Ownership stays with the fallback_gpu as for textures, while buffers the library creates itself
// are not listed here.
qv_buf fallback_gpu::buffer(const qv_buf_params &params)
{
    qv_buf buf = qv_buf_create(gpu, &params);
    if (buf)
        buffers_.push_back(buf);
    return buf;
}

uint8_t *fallback_gpu::tex_mem(qv_tex tex)
{
    return static_cast<const fb_tex *>(tex)->mem;
}

uint8_t *fallback_gpu::buf_mem(qv_buf buf)
{
    return static_cast<const fb_buf *>(buf)->mem;
}

::testing::AssertionResult spirv_compiles(const std::string &text, bool compute, bool vertex)
{
    // The first compile of a process is slow: one compiler, each text once.
    static std::mutex mutex;
    static std::set<std::string> done;
    std::lock_guard<std::mutex> guard(mutex);
    // The stage is part of the key, as the same text may compile for one stage and not another:
    // "10" leads compute texts, "01" vertex and "00" fragment.
    const std::string key = std::to_string(compute) + std::to_string(vertex) + text;
    if (done.count(key))
        return ::testing::AssertionSuccess();

    // One capture serves every compile, guarded by the mutex; clearing it below keeps a failure
    // message to its own text's errors.
    static log_capture log(QV_LOG_ERROR);
    static qv_spirv spirv = qv_spirv_create(log.log(), qv_spirv_version{ 0x402000, 0x10500 });
    if (!spirv)
        return ::testing::AssertionFailure() << "no SPIR-V compiler";
    log.clear();

    qv_glsl_version glsl = {};
    glsl.version = 450;
    glsl.vulkan = true;
    glsl.compute = true;
    glsl.max_group_threads = 1024;
    glsl.max_group_size[0] = glsl.max_group_size[1] = 1024;
    glsl.max_group_size[2] = 64;
    // Compute wins if both flags are set; with neither, the text is compiled as a fragment shader.
    const qv_glsl_stage stage = compute ? GLSL_SHADER_COMPUTE
                                : vertex ? GLSL_SHADER_VERTEX
                                         : GLSL_SHADER_FRAGMENT;
    void *parent = qv_alloc(nullptr, 0);
    const qv_str spv = qv_spirv_compile_glsl(spirv, parent, glsl, stage, text.c_str());
    // The length is read before the parent is freed, since the compiled result is allocated under
    // it.
    const bool ok = spv.len > 0;
    qv_free(parent);
    if (!ok)
        return ::testing::AssertionFailure() << "text does not compile:\n" << text << "\n" << log.dump();
    // Only successes are remembered, so a failing text is compiled again and reports its log each
    // time.
    done.insert(key);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult all_compile(const fallback_gpu &gpu)
{
    // Stops at the first failure. A raster pass needs both its fragment and its vertex text to
    // compile. With no passes recorded the result is success, so a test that expects passes must
    // check their number itself.
    for (const fallback_pass &p : gpu.passes) {
        const bool compute = p.type == QV_PASS_COMPUTE;
        ::testing::AssertionResult res = spirv_compiles(p.glsl, compute);
        if (res && !compute)
            res = spirv_compiles(p.vertex, false, true);
        if (!res)
            return res;
    }
    return ::testing::AssertionSuccess();
}
