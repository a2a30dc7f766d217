// The test backend (see test_gpu.h).
#include "support/test_gpu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <vorerovez/dummy.h>

#include "gpu.h"
#include "gpu/fallbacks.h"
#include "qv_alloc.h"
#include "support/test_fmt.h"

namespace {

// Implements a GPU backend for tests: its functions log their names, keep some of their parameters
// and, with cfg.host_memory, move real bytes through memory on the heap. recording_gpu_create
// fills in a test_gpu and passes it to qv_gpu_finalize; the other functions get back to it through
// tg(). Without host memory no data moves and polls answer busy. With late completion, transfers
// wait in records.pending until a buffer poll, a finish or recording_gpu_complete runs them. The
// last section wraps the library's dummy GPU so that transfers without a buffer take the staging
// fallback.
struct test_gpu : qv_gpu_internal {
    std::deque<qv_fmt_t> fmt_storage; // stable addresses
    std::vector<qv_fmt> fmt_list;
    // The built-in rgba8 format points into this vector, so it must not change size once the
    // formats are added.
    std::vector<uint64_t> modifiers;
    recording_gpu_config cfg;
    test_gpu_hooks *hooks = nullptr;
    std::mutex mutex; // guards calls, the last_* records and buffer counts
    std::vector<std::string> calls;
    qv_tex_transfer_params last_transfer;
    qv_tex_blit_params last_blit;
    qv_pass_run_params last_run;
    qv_buf_params last_buf_params;
    test_gpu_records records;
    // Index for the next pass; refused creations use one up too.
    int pass_count = 0;
};

struct test_tex : qv_tex_t {
    // Null unless the backend has host memory.
    uint8_t *mem;
};

struct test_buf : qv_buf_t {
    uint8_t *mem;
    // False for an imported host pointer, whose memory stays with the caller.
    bool owned;
};

struct test_pass : qv_pass_t {
    void *alloc; // owns the deep copy of the parameters
    int index;
};

struct test_timer : qv_timer_t {
    int unused;
};

// The cast is unchecked, so this works only for a GPU made by recording_gpu_create.
test_gpu *tg(qv_gpu gpu)
{
    return static_cast<test_gpu *>(qv_gpu_internal_of(gpu));
}

void record(qv_gpu gpu, const char *name)
{
    test_gpu *g = tg(gpu);
    if (g->cfg.quiet)
        return;
    std::lock_guard<std::mutex> guard(g->mutex);
    g->calls.push_back(name);
}

// Unused dimensions are 0 and count as 1: a 1D rgba8 texture with w = 16 takes 4 * 16 = 64 bytes.
// It uses the host texel size, so an emulated three-component format is stored here with three.
size_t tex_bytes(const qv_tex_params &p)
{
    return p.format->texel_size * (size_t) std::max(p.w, 1) * (size_t) std::max(p.h, 1) *
           (size_t) std::max(p.d, 1);
}

void t_destroy(qv_gpu gpu)
{
    delete tg(gpu);
}

void t_tex_destroy(qv_gpu gpu, qv_tex tex)
{
    record(gpu, "tex_destroy");
    const test_tex *t = static_cast<const test_tex *>(tex);
    // Frees at once, unlike a buffer, so pending transfers on this texture must have run before.
    // Without host memory the pointer is null and free does nothing.
    free(t->mem);
    delete t;
}

// Runs either directly from t_buf_destroy or later as pending work; live_bufs drops only here, so
// a deferred destroy still counts as live.
void free_buf(test_gpu *g, const test_buf *b)
{
    if (b->owned)
        free(b->mem);
    delete b;
    std::lock_guard<std::mutex> guard(g->mutex);
    g->records.live_bufs--;
}

// A buffer still used by pending work stays until that work is done.
void t_buf_destroy(qv_gpu gpu, qv_buf buf)
{
    record(gpu, "buf_destroy");
    test_gpu *g = tg(gpu);
    const test_buf *b = static_cast<const test_buf *>(buf);
    // Pending work is not tracked per buffer: any entry delays the destroy, which then runs after
    // everything queued before it.
    if (g->records.pending.empty())
        free_buf(g, b);
    else
        g->records.pending.push_back([g, b] { free_buf(g, b); });
}

void t_pass_destroy(qv_gpu gpu, qv_pass pass)
{
    record(gpu, "pass_destroy");
    const test_pass *p = static_cast<const test_pass *>(pass);
    // The parameter copy lives under alloc, apart from the test_pass object, so both have to be
    // released.
    qv_free(p->alloc);
    delete p;
}

void t_sync_destroy(qv_gpu gpu, qv_sync sync)
{
    record(gpu, "sync_destroy");
    delete sync;
}

void t_timer_destroy(qv_gpu gpu, qv_timer timer)
{
    record(gpu, "timer_destroy");
    delete static_cast<test_timer *>(timer);
}

qv_tex t_tex_create(qv_gpu gpu, const qv_tex_params *params)
{
    record(gpu, "tex_create");
    auto *tex = new test_tex{};
    tex->params = *params;
    // The caller's data need only last for this call, so the stored parameters must not keep the
    // pointer.
    tex->params.initial_data = nullptr;
    if (tg(gpu)->cfg.host_memory) {
        // Zeroed memory makes a texture without initial data read as all zeros.
        tex->mem = static_cast<uint8_t *>(calloc(1, tex_bytes(*params)));
        if (params->initial_data)
            memcpy(tex->mem, params->initial_data, tex_bytes(*params));
    }
    return tex;
}

void t_tex_invalidate(qv_gpu gpu, qv_tex tex)
{
    record(gpu, "tex_invalidate");
}

void t_tex_clear_ex(qv_gpu gpu, qv_tex dst, const qv_clear_color color)
{
    record(gpu, "tex_clear_ex");
}

void t_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params)
{
    record(gpu, "tex_blit");
    test_gpu *g = tg(gpu);
    if (!g->cfg.quiet)
        g->last_blit = *params;
    if (g->cfg.host_memory) {
        // tex_blit returns nothing, so the result of the fallback is kept in the records for the
        // test to check.
        g->records.last_blit_ok = g->cfg.raster_blit ? qv_tex_blit_raster(gpu, params)
                                                     : qv_tex_blit_compute(gpu, params);
    }
}

// The texel box between the texture's memory and `host`, row by row.
void copy_box(const qv_tex_transfer_params &p, uint8_t *host, bool upload)
{
    const test_tex *tex = static_cast<const test_tex *>(p.tex);
    const size_t ts = tex->params.format->texel_size;
    // A 1D texture has h = 0, which has to count as one row for the slice offset below.
    const size_t w = (size_t) tex->params.w, h = (size_t) std::max(tex->params.h, 1);
    const size_t row = (size_t) (p.rc.x1 - p.rc.x0) * ts;
    for (int z = p.rc.z0; z < p.rc.z1; z++) {
        for (int y = p.rc.y0; y < p.rc.y1; y++) {
            // Texels are packed without padding in the texture's own memory. In an rgba8 texture 8
            // wide and 4 high, a box starting at x0 = 2, y0 = 1, z0 = 0 begins at ((0 * 4 + 1) * 8
            // + 2) * 4 = byte 40.
            uint8_t *texel = tex->mem + (((size_t) z * h + (size_t) y) * w + (size_t) p.rc.x0) * ts;
            // The host side starts at the first texel of the box, so the box origin is subtracted
            // and the caller's pitches apply. With y0 = 1 and a row pitch of 256, row y = 2 lands
            // at byte 256. Only the row's own bytes are copied; pitch padding stays as it was.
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
// now or, late, when polled or finished, as on a real GPU.
bool host_transfer(qv_gpu gpu, const qv_tex_transfer_params *params, bool upload)
{
    // Only a transfer that names a buffer reaches the copy below; one with a plain host pointer is
    // handed to the staging helpers.
    if (!params->buf)
        return upload ? qv_tex_upload_via_buf(gpu, params) : qv_tex_download_via_buf(gpu, params);
    // Taken by value because the work may run long after the caller's parameters are gone. The
    // buffer memory stays valid meanwhile, since its destroy is queued behind this work.
    const qv_tex_transfer_params p = *params;
    uint8_t *host = static_cast<const test_buf *>(p.buf)->mem + p.buf_offset;
    auto work = [p, host, upload] {
        // The bytes move before the callback runs, so the callback can already read the result of
        // a download.
        copy_box(p, host, upload);
        if (p.callback)
            p.callback(p.priv);
    };
    if (tg(gpu)->cfg.late_completion)
        tg(gpu)->records.pending.push_back(work);
    else
        work();
    return true;
}

bool t_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    record(gpu, "tex_upload");
    test_gpu *g = tg(gpu);
    if (!g->cfg.quiet)
        g->last_transfer = *params;
    return g->cfg.host_memory ? host_transfer(gpu, params, true) : true;
}

bool t_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    record(gpu, "tex_download");
    test_gpu *g = tg(gpu);
    if (!g->cfg.quiet)
        g->last_transfer = *params;
    return g->cfg.host_memory ? host_transfer(gpu, params, false) : true;
}

// The recording backend reports every texture busy; host memory is done.
bool t_tex_poll(qv_gpu gpu, qv_tex tex, uint64_t timeout)
{
    record(gpu, "tex_poll");
    return !tg(gpu)->cfg.host_memory;
}

qv_buf t_buf_create(qv_gpu gpu, const qv_buf_params *params)
{
    record(gpu, "buf_create");
    test_gpu *g = tg(gpu);
    if (!g->cfg.quiet) {
        std::lock_guard<std::mutex> guard(g->mutex);
        g->last_buf_params = *params;
        // Recorded before the creation is decided, so a refused import appears in buf_creates but
        // never in live_bufs.
        g->records.buf_creates.push_back(*params);
    }
    auto *buf = new test_buf{};
    buf->params = *params;
    buf->params.initial_data = nullptr;
    if (g->cfg.host_memory) {
        if (params->import_handle == QV_HANDLE_HOST_PTR) {
            if (g->cfg.refuse_import) {
                delete buf;
                QV_ERR(gpu->log, "test backend: host pointer import refused");
                return nullptr;
            }
            // The buffer aliases the caller's memory, starting at the given offset. Writes on
            // either side are seen by the other, and owned stays false so that destroying the
            // buffer leaves the memory alone.
            buf->mem = static_cast<uint8_t *>(params->shared_mem.handle.ptr) +
                       params->shared_mem.offset;
        } else {
            // Buffers that do not import a host pointer get zeroed memory of their own, whatever
            // other handle type they name.
            buf->mem = static_cast<uint8_t *>(calloc(1, params->size));
            buf->owned = true;
            if (params->initial_data)
                memcpy(buf->mem, params->initial_data, params->size);
        }
        if (params->host_mapped)
            buf->data = buf->mem;
    } else {
        // Never dereferenced: without host memory no data moves.
        static uint8_t mapping[16];
        // With unmapped_buffers set, data stays null even though a mapping was requested, so
        // callers can be tested on that case.
        if (params->host_mapped && !g->cfg.unmapped_buffers)
            buf->data = mapping;
    }
    std::lock_guard<std::mutex> guard(g->mutex);
    g->records.live_bufs++;
    return buf;
}

void t_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size)
{
    record(gpu, "buf_write");
    test_gpu *g = tg(gpu);
    // Separate from quiet: writes are recorded whenever record_writes is set. The bytes are copied
    // because the caller may reuse its memory afterwards.
    if (g->cfg.record_writes) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        g->records.writes.push_back({ buf, offset, std::vector<uint8_t>(p, p + size) });
    }
    if (g->cfg.host_memory)
        memcpy(static_cast<const test_buf *>(buf)->mem + offset, data, size);
}

bool t_buf_read(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size)
{
    record(gpu, "buf_read");
    // Without host memory the call still reports success but leaves dest untouched.
    if (tg(gpu)->cfg.host_memory)
        memcpy(dest, static_cast<const test_buf *>(buf)->mem + offset, size);
    return true;
}

void t_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                size_t size)
{
    record(gpu, "buf_copy");
    if (tg(gpu)->cfg.host_memory) {
        memcpy(static_cast<const test_buf *>(dst)->mem + dst_offset,
               static_cast<const test_buf *>(src)->mem + src_offset, size);
    }
}

bool t_buf_export(qv_gpu gpu, qv_buf buf)
{
    record(gpu, "buf_export");
    return true;
}

// Without host memory every buffer is busy; with it, a poll answers busy
// `busy_polls` times while work is pending, then completes that work.
bool t_buf_poll(qv_gpu gpu, qv_buf buf, uint64_t timeout)
{
    record(gpu, "buf_poll");
    test_gpu *g = tg(gpu);
    if (!g->cfg.host_memory)
        return true;
    test_gpu_records &r = g->records;
    r.polls++;
    // With busy_polls = 2 and work pending, the first two polls answer busy and the third
    // completes the work and returns false; polls then stands at 3. A poll with nothing pending
    // does not use up the count.
    if (!r.pending.empty() && r.busy_polls > 0) {
        r.busy_polls--;
        return true;
    }
    recording_gpu_complete(gpu);
    return false;
}

int t_desc_namespace(qv_gpu gpu, qv_desc_type type)
{
    // A shared namespace puts every descriptor type in 0, so bindings must be unique across types.
    // Otherwise each type has its own number and may reuse a binding.
    return tg(gpu)->cfg.shared_namespace ? 0 : (int) type;
}

// The pass keeps a deep copy of its parameters.
qv_pass t_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    record(gpu, "pass_create");
    test_gpu *g = tg(gpu);
    auto *pass = new test_pass{};
    pass->index = g->pass_count++;
    pass->alloc = qv_alloc(nullptr, 0);
    pass->params = qv_pass_params_copy(pass->alloc, params);
    // The hook sees both the caller's parameters and the pass's copy, and runs even when
    // refuse_passes is going to reject the pass. Without hooks a pass is accepted unless
    // refuse_passes is set.
    const bool accepted = !g->hooks || g->hooks->pass_created(gpu, pass->index, *params, pass->params);
    if (!accepted || g->records.refuse_passes) {
        // No handle is returned for a refused pass, so it is released here and no pass_destroy
        // call is logged for it.
        qv_free(pass->alloc);
        delete pass;
        return nullptr;
    }
    return pass;
}

void t_pass_run(qv_gpu gpu, const qv_pass_run_params *params)
{
    record(gpu, "pass_run");
    test_gpu *g = tg(gpu);
    // A shallow copy: pointers inside it, such as vertex data, are good only as long as the caller
    // keeps what they point to.
    if (!g->cfg.quiet)
        g->last_run = *params;
    // Raw vertex or index pointers go to the helper and the call returns, so pass_ran is not
    // invoked for a run in that form.
    if (g->cfg.host_memory && (params->vertex_data || params->index_data)) {
        qv_pass_run_vbo(gpu, params);
        return;
    }
    const test_pass *pass = static_cast<const test_pass *>(params->pass);
    if (g->hooks)
        g->hooks->pass_ran(gpu, pass->index, pass->params, *params);
}

qv_sync t_sync_create(qv_gpu gpu, qv_handle_type handle_type)
{
    record(gpu, "sync_create");
    return new qv_sync_t{};
}

bool t_tex_export(qv_gpu gpu, qv_tex tex, qv_sync sync)
{
    record(gpu, "tex_export");
    return true;
}

qv_timer t_timer_create(qv_gpu gpu)
{
    record(gpu, "timer_create");
    return new test_timer{};
}

uint64_t t_timer_query(qv_gpu gpu, qv_timer timer)
{
    record(gpu, "timer_query");
    test_gpu *g = tg(gpu);
    std::deque<uint64_t> &timings = g->records.timings;
    // Each query takes one prepared value, then falls back to the fixed result. With timings 5 and
    // 7 and timer_result 0, four queries give 5, 7, 0, 0.
    if (timings.empty())
        return g->cfg.timer_result;
    const uint64_t t = timings.front();
    timings.pop_front();
    return t;
}

void t_gpu_flush(qv_gpu gpu)
{
    record(gpu, "gpu_flush");
}

void t_gpu_finish(qv_gpu gpu)
{
    record(gpu, "gpu_finish");
    recording_gpu_complete(gpu);
}

bool t_gpu_is_failed(qv_gpu gpu)
{
    record(gpu, "gpu_is_failed");
    // Health has to be switched on: unless cfg.healthy is true, the GPU reports itself as failed.
    return !tg(gpu)->cfg.healthy;
}

// A template that recording_gpu_create copies into each GPU, so an entry can be cleared for one
// GPU without touching the others.
constexpr qv_gpu_priv test_priv = {
    .dp = nullptr,
    .impl = {
        .destroy = t_destroy,
        .tex_destroy = t_tex_destroy,
        .buf_destroy = t_buf_destroy,
        .pass_destroy = t_pass_destroy,
        .sync_destroy = t_sync_destroy,
        .timer_destroy = t_timer_destroy,
        .tex_create = t_tex_create,
        .tex_invalidate = t_tex_invalidate,
        .tex_clear_ex = t_tex_clear_ex,
        .tex_blit = t_tex_blit,
        .tex_upload = t_tex_upload,
        .tex_download = t_tex_download,
        .tex_poll = t_tex_poll,
        .buf_create = t_buf_create,
        .buf_write = t_buf_write,
        .buf_read = t_buf_read,
        .buf_copy = t_buf_copy,
        .buf_export = t_buf_export,
        .buf_poll = t_buf_poll,
        .desc_namespace = t_desc_namespace,
        .pass_create = t_pass_create,
        .pass_run = t_pass_run,
        .sync_create = t_sync_create,
        .tex_export = t_tex_export,
        .timer_create = t_timer_create,
        .timer_query = t_timer_query,
        .gpu_flush = t_gpu_flush,
        .gpu_finish = t_gpu_finish,
        .gpu_is_failed = t_gpu_is_failed,
    },
};

// Sets no host bits, sample order or texel size, since an opaque format has no layout the host
// could read.
qv_fmt_t opaque_fmt(const char *name, unsigned caps)
{
    qv_fmt_t f = {};
    f.name = name;
    f.type = QV_FMT_UNORM;
    f.caps = (qv_fmt_caps) caps;
    f.num_components = 1;
    f.component_depth[0] = 8;
    f.internal_size = 1;
    f.opaque = true;
    return f;
}

// Order matters here: planar formats point to their plane formats by position in fmt_storage, so
// the plain ones are stored first and new ones must not shift those positions.
void add_builtin_formats(test_gpu *gpu)
{
    constexpr unsigned all_caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE | QV_FMT_CAP_LINEAR |
                                  QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLENDABLE |
                                  QV_FMT_CAP_BLITTABLE | QV_FMT_CAP_VERTEX |
                                  QV_FMT_CAP_TEXEL_UNIFORM | QV_FMT_CAP_TEXEL_STORAGE |
                                  QV_FMT_CAP_HOST_READABLE | QV_FMT_CAP_READWRITE;
    constexpr unsigned basic_caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_BLITTABLE |
                                    QV_FMT_CAP_HOST_READABLE;

    // Filled before rgba8 takes the data pointer and size below.
    gpu->modifiers = { 0, UINT64_C(0x0100000000000001) };

    qv_fmt_t rgba8 = qv_test_plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, all_caps, "vec4", "rgba8", 1);
    rgba8.gatherable = true;
    rgba8.modifiers = gpu->modifiers.data();
    rgba8.num_modifiers = (int) gpu->modifiers.size();

    qv_fmt_t rg8 = qv_test_plain_fmt("rg8", QV_FMT_UNORM, 2, 8, basic_caps);
    qv_fmt_t r8 = qv_test_plain_fmt("r8", QV_FMT_UNORM, 1, 8, basic_caps, nullptr, nullptr, 2);
    qv_fmt_t r32u = qv_test_plain_fmt("r32u", QV_FMT_UINT, 1, 32,
                                      basic_caps | QV_FMT_CAP_STORABLE | QV_FMT_CAP_TEXEL_STORAGE,
                                      "uint", nullptr, 3);
    qv_fmt_t opaque = opaque_fmt("opaque", QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_RENDERABLE);

    for (const qv_fmt_t &f : { rgba8, rg8, r8, r32u, opaque })
        gpu->fmt_storage.push_back(f);
    // Positions follow the list above: 0 rgba8, 1 rg8, 2 r8, 3 r32u, 4 opaque. Later push_backs on
    // a deque do not move its elements, so these pointers remain valid.
    const qv_fmt_t *p_r8 = &gpu->fmt_storage[2], *p_rg8 = &gpu->fmt_storage[1];
    const qv_fmt_t *p_opaque = &gpu->fmt_storage[4];

    qv_fmt_t planar = opaque_fmt("g8_br8_420", 0);
    planar.num_components = 3;
    planar.component_depth[1] = planar.component_depth[2] = 8;
    planar.internal_size = 2;
    planar.num_planes = 2;
    planar.planes[0] = { p_r8, 0, 0 };
    planar.planes[1] = { p_rg8, 1, 1 };
    gpu->fmt_storage.push_back(planar);

    // Differs from the format before it only in its name and in having opaque planes, which lets a
    // test tell the two cases apart.
    qv_fmt_t opaque_planar = planar;
    opaque_planar.name = "opaque_planar";
    opaque_planar.planes[0] = { p_opaque, 0, 0 };
    opaque_planar.planes[1] = { p_opaque, 1, 1 };
    gpu->fmt_storage.push_back(opaque_planar);
}

} // namespace

// Sets no format table; when cfg.formats is null, recording_gpu_create uses the built-in formats.
recording_gpu_config recording_gpu_default_config()
{
    recording_gpu_config cfg = {};
    cfg.glsl.version = 450;
    cfg.glsl.compute = true;
    cfg.glsl.max_shmem_size = 32768;
    cfg.glsl.max_group_threads = 1024;
    for (uint32_t &s : cfg.glsl.max_group_size)
        s = 1024;

    qv_gpu_limits &lim = cfg.limits;
    lim.callbacks = true;
    lim.max_buf_size = lim.max_ubo_size = lim.max_ssbo_size = lim.max_vbo_size = 1 << 20;
    lim.max_mapped_size = 1 << 20;
    lim.max_buffer_texels = 1 << 20;
    lim.max_tex_1d_dim = lim.max_tex_2d_dim = lim.max_tex_3d_dim = 1024;
    lim.blittable_1d_3d = true;
    lim.buf_transfer = true;
    lim.align_tex_xfer_pitch = lim.align_tex_xfer_offset = 1;
    lim.max_variable_comps = 1024;
    lim.max_constants = 16;
    lim.max_pushc_size = 128;
    lim.align_vertex_stride = 4;
    for (uint32_t &d : lim.max_dispatch)
        d = 1024;

    constexpr qv_handle_caps all = QV_HANDLE_FD | QV_HANDLE_WIN32 | QV_HANDLE_WIN32_KMT |
                                   QV_HANDLE_DMA_BUF | QV_HANDLE_HOST_PTR | 32;
    cfg.export_caps = { all, all, QV_HANDLE_FD };
    cfg.import_caps = { all, all, QV_HANDLE_FD };
    cfg.timer_result = 0;
    return cfg;
}

qv_gpu recording_gpu_create(qv_log log, const recording_gpu_config &cfg)
{
    auto *gpu = new test_gpu{};
    gpu->log = log;
    gpu->glsl = cfg.glsl;
    gpu->limits = cfg.limits;
    gpu->export_caps = cfg.export_caps;
    gpu->import_caps = cfg.import_caps;
    memcpy(gpu->uuid, cfg.uuid, sizeof(gpu->uuid));
    gpu->pci.domain = cfg.pci[0];
    gpu->pci.bus = cfg.pci[1];
    gpu->pci.device = cfg.pci[2];
    gpu->pci.function = cfg.pci[3];
    gpu->priv = test_priv;
    // Clears the entry in this GPU's own copy of the table, so the backend looks like one without
    // timer support.
    if (cfg.no_timers)
        gpu->priv.impl.timer_create = nullptr;
    gpu->cfg = cfg;
    gpu->records.refuse_passes = cfg.refuse_passes;

    if (cfg.formats) {
        // The entries are copied, so the caller's array may go away, but name strings and plane
        // pointers inside them still refer to the caller's data.
        for (int i = 0; i < cfg.num_formats; i++)
            gpu->fmt_storage.push_back(cfg.formats[i]);
    } else {
        add_builtin_formats(gpu);
    }
    // Built only once the storage is complete. gpu->formats points into this list, so it must not
    // grow afterwards.
    for (const qv_fmt_t &f : gpu->fmt_storage)
        gpu->fmt_list.push_back(&f);
    gpu->formats = gpu->fmt_list.data();
    gpu->num_formats = (int) gpu->fmt_list.size();

    return qv_gpu_finalize(gpu);
}

void recording_gpu_destroy(qv_gpu *gpu)
{
    qv_gpu_destroy(*gpu);
    *gpu = nullptr;
}

// The GPU does not own the hooks: they must outlive the pass calls made on it, or be reset to null
// first.
void recording_gpu_set_hooks(qv_gpu gpu, test_gpu_hooks *hooks)
{
    tg(gpu)->hooks = hooks;
}

// Returns the live records, not a copy and without the lock; the reference ends with the GPU.
test_gpu_records &recording_gpu_records(qv_gpu gpu)
{
    return tg(gpu)->records;
}

void recording_gpu_complete(qv_gpu gpu)
{
    // Work may queue more work (a completion destroys its buffer).
    std::vector<std::function<void()>> &pending = tg(gpu)->records.pending;
    while (!pending.empty()) {
        std::vector<std::function<void()>> work;
        // The batch is moved out first, because a function that queues more work would otherwise
        // grow the vector being iterated. The outer loop repeats until a batch leaves nothing new
        // behind.
        work.swap(pending);
        for (auto &fn : work)
            fn();
    }
}

std::vector<std::string> recording_gpu_calls(qv_gpu gpu)
{
    std::lock_guard<std::mutex> guard(tg(gpu)->mutex);
    return tg(gpu)->calls;
}

void recording_gpu_clear(qv_gpu gpu)
{
    std::lock_guard<std::mutex> guard(tg(gpu)->mutex);
    tg(gpu)->calls.clear();
}

// With cfg.quiet the last-call records, this one included, are never updated.
qv_tex_transfer_params recording_gpu_last_transfer(qv_gpu gpu)
{
    return tg(gpu)->last_transfer;
}

qv_tex_blit_params recording_gpu_last_blit(qv_gpu gpu)
{
    return tg(gpu)->last_blit;
}

qv_pass_run_params recording_gpu_last_run(qv_gpu gpu)
{
    return tg(gpu)->last_run;
}

qv_buf_params recording_gpu_last_buf_params(qv_gpu gpu)
{
    std::lock_guard<std::mutex> guard(tg(gpu)->mutex);
    return tg(gpu)->last_buf_params;
}

uint8_t *recording_gpu_tex_mem(qv_tex tex)
{
    return static_cast<const test_tex *>(tex)->mem;
}

// For an imported buffer this is the caller's own memory at the import offset.
uint8_t *recording_gpu_buf_mem(qv_buf buf)
{
    return static_cast<const test_buf *>(buf)->mem;
}

// ---------------------------------------------------------------------------
// The staged dummy

namespace {

// The dummy's own transfer functions, saved by staged_dummy_gpu. They are shared by all staged
// dummies in the process.
bool (*dummy_upload)(qv_gpu, const qv_tex_transfer_params *);
bool (*dummy_download)(qv_gpu, const qv_tex_transfer_params *);

bool staged_upload(qv_gpu gpu, const qv_tex_transfer_params *p)
{
    // A transfer that already has a buffer goes to the dummy itself; only one without takes the
    // staging path.
    return p->buf ? dummy_upload(gpu, p) : qv_tex_upload_via_buf(gpu, p);
}

bool staged_download(qv_gpu gpu, const qv_tex_transfer_params *p)
{
    return p->buf ? dummy_download(gpu, p) : qv_tex_download_via_buf(gpu, p);
}

} // namespace

qv_gpu staged_dummy_gpu(qv_log log)
{
    qv_gpu gpu = qv_gpu_dummy_create(log, nullptr);
    if (!gpu)
        return nullptr;
    qv_gpu_fns &impl = qv_gpu_internal_of(gpu)->priv.impl;
    // The originals must be saved before the entries are replaced, or staged_upload and
    // staged_download would end up calling themselves.
    dummy_upload = impl.tex_upload;
    dummy_download = impl.tex_download;
    impl.tex_upload = staged_upload;
    impl.tex_download = staged_download;
    return gpu;
}
