// The recording test backend and the capturing logger (see recording_gpu.h).
#include "gpu/recording_gpu.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "gpu.h"
#include "gpu/test_fmt.h"

// ---------------------------------------------------------------------------
// Logger

log_capture::log_capture(int level)
{
    // Zeroing first leaves every parameter not set below at zero.
    qv_log_params params = {};
    params.log_cb = callback;
    // The log holds this object's address, so a log_capture must not be relocated while the log
    // exists.
    params.log_priv = this;
    params.log_level = level;
    log_ = qv_log_create(&params);
}

// The body runs before the members are destroyed, so the mutex and the line list still exist while
// the log shuts down.
log_capture::~log_capture()
{
    qv_log_destroy(&log_);
}

void log_capture::callback(void *priv, int level, const char *msg)
{
    auto *self = static_cast<log_capture *>(priv);
    // The append can reallocate the list, so it shares a lock with every reader below.
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->lines_.push_back({ level, msg });
}

// Returns a copy made under the lock, so the caller can walk it while further messages arrive.
std::vector<log_line> log_capture::lines() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
}

void log_capture::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
}

// Matches the whole text and returns the index of the first hit, or -1. A negative level accepts
// any level. The index refers to the current list and loses its meaning after clear().
int log_capture::find(const std::string &msg, int level) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < lines_.size(); i++) {
        if (lines_[i].msg == msg && (level < 0 || lines_[i].level == level))
            return (int) i;
    }
    return -1;
}

// Substring search at any level, returning the first index or -1. An empty part matches the first
// line, if there is one.
int log_capture::find_part(const std::string &part) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < lines_.size(); i++) {
        if (lines_[i].msg.find(part) != std::string::npos)
            return (int) i;
    }
    return -1;
}

int log_capture::count_level(int level) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    // The comparison yields 0 or 1, so the sum counts lines at exactly this level, not at this
    // level and above.
    for (const log_line &l : lines_)
        n += l.level == level;
    return n;
}

// Gives one "level: text" row per message, which suits a failure message in a test.
std::string log_capture::dump() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::string out;
    for (const log_line &l : lines_)
        out += std::to_string(l.level) + ": " + l.msg + "\n";
    return out;
}

// ---------------------------------------------------------------------------
// Backend

namespace {

// Deriving from the internal GPU type lets the library work with the base while the rec_ functions
// reach the extra state through rec().
struct recording_gpu : qv_gpu_internal {
    std::deque<qv_fmt_t> fmt_storage; // stable addresses
    // Holds the array that gpu->formats points into, so it must not grow once that pointer has
    // been taken.
    std::vector<qv_fmt> fmt_list;
    // The rgba8 format points into this list, so it has to live as long as the GPU and keep its
    // size.
    std::vector<uint64_t> modifiers;
    recording_gpu_config cfg;
    std::mutex mutex; // guards calls and the last_* records
    std::vector<std::string> calls;
    // This and the other last_ records are overwritten by each matching call. They are plain
    // struct copies, so pointers inside them still refer to the caller's data.
    qv_tex_transfer_params last_transfer;
    qv_tex_blit_params last_blit;
    qv_pass_run_params last_run;
    qv_buf_params last_buf_params;
};

// The downcast is unchecked: it is valid only for a GPU made by recording_gpu_create.
recording_gpu *rec(qv_gpu gpu)
{
    return static_cast<recording_gpu *>(qv_gpu_internal_of(gpu));
}

void record(qv_gpu gpu, const char *name)
{
    // The mutex is not recursive, so a caller must not already hold it. rec_buf_create therefore
    // records first and takes its own lock afterwards.
    std::lock_guard<std::mutex> guard(rec(gpu)->mutex);
    rec(gpu)->calls.push_back(name);
}

struct rec_timer : qv_timer_t {
    int unused;
};

// Leaves no entry in the call list, since the list is deleted together with the object.
void rec_destroy(qv_gpu gpu)
{
    delete rec(gpu);
}

void rec_tex_destroy(qv_gpu gpu, qv_tex tex)
{
    record(gpu, "tex_destroy");
    delete tex;
}

void rec_buf_destroy(qv_gpu gpu, qv_buf buf)
{
    record(gpu, "buf_destroy");
    delete buf;
}

void rec_pass_destroy(qv_gpu gpu, qv_pass pass)
{
    record(gpu, "pass_destroy");
    delete pass;
}

void rec_sync_destroy(qv_gpu gpu, qv_sync sync)
{
    record(gpu, "sync_destroy");
    delete sync;
}

void rec_timer_destroy(qv_gpu gpu, qv_timer timer)
{
    record(gpu, "timer_destroy");
    // Cast back to the type that rec_timer_create allocated, so that delete matches the new.
    delete static_cast<rec_timer *>(timer);
}

qv_tex rec_tex_create(qv_gpu gpu, const qv_tex_params *params)
{
    record(gpu, "tex_create");
    auto *tex = new qv_tex_t{};
    tex->params = *params;
    // The caller's data pointer is dropped, so the texture does not carry an address that may be
    // gone after creation.
    tex->params.initial_data = nullptr;
    return tex;
}

void rec_tex_invalidate(qv_gpu gpu, qv_tex tex)
{
    record(gpu, "tex_invalidate");
}

void rec_tex_clear_ex(qv_gpu gpu, qv_tex dst, const qv_clear_color color)
{
    record(gpu, "tex_clear_ex");
}

void rec_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params)
{
    record(gpu, "tex_blit");
    rec(gpu)->last_blit = *params;
}

// Uploads and downloads share last_transfer, so it describes whichever came last; the call list
// tells which one that was.
bool rec_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    record(gpu, "tex_upload");
    rec(gpu)->last_transfer = *params;
    return true;
}

bool rec_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    record(gpu, "tex_download");
    rec(gpu)->last_transfer = *params;
    return true;
}

bool rec_tex_poll(qv_gpu gpu, qv_tex tex, uint64_t timeout)
{
    record(gpu, "tex_poll");
    return true;
}

qv_buf rec_buf_create(qv_gpu gpu, const qv_buf_params *params)
{
    record(gpu, "buf_create");
    {
        std::lock_guard<std::mutex> guard(rec(gpu)->mutex);
        // Stored before the buffer's own copy loses initial_data, so a test can still see the
        // pointer that was passed in.
        rec(gpu)->last_buf_params = *params;
    }
    auto *buf = new qv_buf_t{};
    buf->params = *params;
    buf->params.initial_data = nullptr;
    // Never dereferenced: the recording backend moves no data.
    static uint8_t mapping[16];
    // A host-mapped buffer gets a non-null data pointer unless the configuration sets
    // unmapped_buffers. All buffers share the same 16 bytes whatever their size, so the address
    // shows only that a mapping exists.
    if (params->host_mapped && !rec(gpu)->cfg.unmapped_buffers)
        buf->data = mapping;
    return buf;
}

void rec_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size)
{
    record(gpu, "buf_write");
}

// Reports success but leaves dest untouched, so a test must not expect contents there.
bool rec_buf_read(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size)
{
    record(gpu, "buf_read");
    return true;
}

void rec_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                  size_t size)
{
    record(gpu, "buf_copy");
}

bool rec_buf_export(qv_gpu gpu, qv_buf buf)
{
    record(gpu, "buf_export");
    return true;
}

bool rec_buf_poll(qv_gpu gpu, qv_buf buf, uint64_t timeout)
{
    record(gpu, "buf_poll");
    return true;
}

int rec_desc_namespace(qv_gpu gpu, qv_desc_type type)
{
    // A shared namespace puts every descriptor type in 0; otherwise each type's own value serves
    // as its namespace. This query is not added to the call list.
    return rec(gpu)->cfg.shared_namespace ? 0 : (int) type;
}

// The pass keeps a shallow copy: tests keep the parameters alive.
qv_pass rec_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    record(gpu, "pass_create");
    // The call is recorded before the refusal, so a refused pass still shows up as "pass_create".
    if (rec(gpu)->cfg.refuse_passes)
        return nullptr;
    auto *pass = new qv_pass_t{};
    pass->params = *params;
    return pass;
}

void rec_pass_run(qv_gpu gpu, const qv_pass_run_params *params)
{
    record(gpu, "pass_run");
    rec(gpu)->last_run = *params;
}

qv_sync rec_sync_create(qv_gpu gpu, qv_handle_type handle_type)
{
    record(gpu, "sync_create");
    return new qv_sync_t{};
}

bool rec_tex_export(qv_gpu gpu, qv_tex tex, qv_sync sync)
{
    record(gpu, "tex_export");
    return true;
}

qv_timer rec_timer_create(qv_gpu gpu)
{
    record(gpu, "timer_create");
    return new rec_timer{};
}

uint64_t rec_timer_query(qv_gpu gpu, qv_timer timer)
{
    record(gpu, "timer_query");
    // A fixed result lets a test check that the value comes through unchanged.
    return 1234;
}

void rec_gpu_flush(qv_gpu gpu)
{
    record(gpu, "gpu_flush");
}

void rec_gpu_finish(qv_gpu gpu)
{
    record(gpu, "gpu_finish");
}

bool rec_gpu_is_failed(qv_gpu gpu)
{
    record(gpu, "gpu_is_failed");
    return true;
}

// The table is copied into each GPU on creation. A new rec_ function has no effect until it is
// listed here, and C++ requires the entries to follow the declaration order of the members.
constexpr qv_gpu_priv rec_priv = {
    .dp = nullptr,
    .impl = {
        .destroy = rec_destroy,
        .tex_destroy = rec_tex_destroy,
        .buf_destroy = rec_buf_destroy,
        .pass_destroy = rec_pass_destroy,
        .sync_destroy = rec_sync_destroy,
        .timer_destroy = rec_timer_destroy,
        .tex_create = rec_tex_create,
        .tex_invalidate = rec_tex_invalidate,
        .tex_clear_ex = rec_tex_clear_ex,
        .tex_blit = rec_tex_blit,
        .tex_upload = rec_tex_upload,
        .tex_download = rec_tex_download,
        .tex_poll = rec_tex_poll,
        .buf_create = rec_buf_create,
        .buf_write = rec_buf_write,
        .buf_read = rec_buf_read,
        .buf_copy = rec_buf_copy,
        .buf_export = rec_buf_export,
        .buf_poll = rec_buf_poll,
        .desc_namespace = rec_desc_namespace,
        .pass_create = rec_pass_create,
        .pass_run = rec_pass_run,
        .sync_create = rec_sync_create,
        .tex_export = rec_tex_export,
        .timer_create = rec_timer_create,
        .timer_query = rec_timer_query,
        .gpu_flush = rec_gpu_flush,
        .gpu_finish = rec_gpu_finish,
        .gpu_is_failed = rec_gpu_is_failed,
    },
};

qv_fmt_t plain_fmt(const char *name, qv_fmt_type type, int comps, int depth, unsigned caps)
{
    return qv_test_plain_fmt(name, type, comps, depth, caps);
}

// Starts as a single 8-bit component of one byte; the planar formats below widen it and add their
// planes.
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

void add_builtin_formats(recording_gpu *gpu)
{
    constexpr unsigned all_caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE | QV_FMT_CAP_LINEAR |
                                  QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLENDABLE |
                                  QV_FMT_CAP_BLITTABLE | QV_FMT_CAP_VERTEX |
                                  QV_FMT_CAP_TEXEL_UNIFORM | QV_FMT_CAP_TEXEL_STORAGE |
                                  QV_FMT_CAP_HOST_READABLE | QV_FMT_CAP_READWRITE;
    constexpr unsigned basic_caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_BLITTABLE |
                                    QV_FMT_CAP_HOST_READABLE;

    // Must be filled before rgba8 takes data() and size() below, because a later insertion could
    // move the elements.
    gpu->modifiers = { 0, UINT64_C(0x0100000000000001) };

    qv_fmt_t rgba8 = plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, all_caps);
    rgba8.signature = 1;
    rgba8.glsl_type = "vec4";
    rgba8.glsl_format = "rgba8";
    rgba8.gatherable = true;
    rgba8.modifiers = gpu->modifiers.data();
    rgba8.num_modifiers = (int) gpu->modifiers.size();

    qv_fmt_t rg8 = plain_fmt("rg8", QV_FMT_UNORM, 2, 8, basic_caps);
    qv_fmt_t r8 = plain_fmt("r8", QV_FMT_UNORM, 1, 8, basic_caps);
    r8.signature = 2;

    qv_fmt_t r32u = plain_fmt("r32u", QV_FMT_UINT, 1, 32,
                              basic_caps | QV_FMT_CAP_STORABLE | QV_FMT_CAP_TEXEL_STORAGE);
    r32u.signature = 3;
    r32u.glsl_type = "uint";

    qv_fmt_t opaque = opaque_fmt("opaque", QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_RENDERABLE);

    // The order matters: rg8, r8 and opaque are looked up below as elements 1, 2 and 4. A new
    // format inserted before them would shift those indices.
    for (const qv_fmt_t &f : { rgba8, rg8, r8, r32u, opaque })
        gpu->fmt_storage.push_back(f);
    // These pointers survive the later push_back calls because a deque does not move its elements
    // when it grows at the end. A vector could leave them dangling.
    const qv_fmt_t *p_r8 = &gpu->fmt_storage[2], *p_rg8 = &gpu->fmt_storage[1];
    const qv_fmt_t *p_opaque = &gpu->fmt_storage[4];

    qv_fmt_t planar = opaque_fmt("g8_br8_420", 0);
    planar.num_components = 3;
    planar.component_depth[1] = planar.component_depth[2] = 8;
    planar.internal_size = 2;
    planar.num_planes = 2;
    // The planes refer to stored formats and not to the local variables, which end with this
    // function. One component in r8 and two in rg8 make up the three declared above.
    planar.planes[0] = { p_r8, 0, 0 };
    planar.planes[1] = { p_rg8, 1, 1 };
    gpu->fmt_storage.push_back(planar);

    // Inherits the three components and two planes, then points both planes at the opaque format.
    // The planar entry already stored is a separate copy and keeps its own planes.
    qv_fmt_t opaque_planar = planar;
    opaque_planar.name = "opaque_planar";
    opaque_planar.planes[0] = { p_opaque, 0, 0 };
    opaque_planar.planes[1] = { p_opaque, 1, 1 };
    gpu->fmt_storage.push_back(opaque_planar);
}

} // namespace

recording_gpu_config recording_gpu_default_config()
{
    recording_gpu_config cfg = {};
    cfg.glsl.version = 450;
    cfg.glsl.compute = true;
    cfg.glsl.max_shmem_size = 32768;
    cfg.glsl.max_group_threads = 1024;
    // Iterates by reference so that the array itself is written. One axis may reach 1024, but the
    // thread total above is also 1024, so a 1024 x 2 group would exceed it.
    for (uint32_t &s : cfg.glsl.max_group_size)
        s = 1024;

    qv_gpu_limits &lim = cfg.limits;
    lim.callbacks = true;
    // The buffer limits are 1 << 20, or 1048576, which is small enough for a test to go past
    // without large allocations.
    lim.max_buf_size = lim.max_ubo_size = lim.max_ssbo_size = lim.max_vbo_size = 1 << 20;
    lim.max_mapped_size = 1 << 20;
    lim.max_buffer_texels = 1 << 20;
    lim.max_tex_1d_dim = lim.max_tex_2d_dim = lim.max_tex_3d_dim = 1024;
    lim.blittable_1d_3d = true;
    lim.buf_transfer = true;
    // An alignment of 1 accepts every pitch and offset; a test of alignment rules has to raise
    // these.
    lim.align_tex_xfer_pitch = lim.align_tex_xfer_offset = 1;
    lim.max_variable_comps = 1024;
    lim.max_constants = 16;
    lim.max_pushc_size = 128;
    lim.align_vertex_stride = 4;
    for (uint32_t &d : lim.max_dispatch)
        d = 1024;

    constexpr qv_handle_caps all = QV_HANDLE_FD | QV_HANDLE_WIN32 | QV_HANDLE_WIN32_KMT |
                                   QV_HANDLE_DMA_BUF | QV_HANDLE_HOST_PTR | 32;
    // The first two entries take the full set and the third takes file descriptors alone.
    cfg.export_caps = { all, all, QV_HANDLE_FD };
    cfg.import_caps = { all, all, QV_HANDLE_FD };
    return cfg;
}

qv_gpu recording_gpu_create(qv_log log, const recording_gpu_config &cfg)
{
    auto *gpu = new recording_gpu{};
    gpu->log = log;
    gpu->glsl = cfg.glsl;
    gpu->limits = cfg.limits;
    gpu->export_caps = cfg.export_caps;
    gpu->import_caps = cfg.import_caps;
    // The size comes from the destination, so cfg.uuid must hold at least that many bytes.
    memcpy(gpu->uuid, cfg.uuid, sizeof(gpu->uuid));
    gpu->pci.domain = cfg.pci[0];
    gpu->pci.bus = cfg.pci[1];
    gpu->pci.device = cfg.pci[2];
    gpu->pci.function = cfg.pci[3];
    gpu->priv = rec_priv;
    gpu->cfg = cfg;

    // Formats from the configuration replace the built-in ones entirely. The structs are copied,
    // but names and plane pointers inside them still refer to the caller's data, which must
    // outlive the GPU.
    if (cfg.formats) {
        for (int i = 0; i < cfg.num_formats; i++)
            gpu->fmt_storage.push_back(cfg.formats[i]);
    } else {
        add_builtin_formats(gpu);
    }
    // Runs only after all formats are stored, and data() is taken after the list is complete, so
    // the published array does not move.
    for (const qv_fmt_t &f : gpu->fmt_storage)
        gpu->fmt_list.push_back(&f);
    gpu->formats = gpu->fmt_list.data();
    gpu->num_formats = (int) gpu->fmt_list.size();

    // Comes last because the limits, formats and function table must all be in place before the
    // library receives the GPU.
    return qv_gpu_finalize(gpu);
}

// The gpu argument itself must not be null, as it is dereferenced at once. Clearing the caller's
// handle keeps it from being used after the destroy.
void recording_gpu_destroy(qv_gpu *gpu)
{
    qv_gpu_destroy(*gpu);
    *gpu = nullptr;
}

std::vector<std::string> recording_gpu_calls(qv_gpu gpu)
{
    // The returned list is copied while the lock is held, so later calls do not alter it.
    std::lock_guard<std::mutex> guard(rec(gpu)->mutex);
    return rec(gpu)->calls;
}

// Empties only the call list; the last_ records keep their values from before.
void recording_gpu_clear(qv_gpu gpu)
{
    std::lock_guard<std::mutex> guard(rec(gpu)->mutex);
    rec(gpu)->calls.clear();
}

// Before the first upload or download this returns the initial record from creation, so check the
// call list first to know whether a transfer took place.
qv_tex_transfer_params recording_gpu_last_transfer(qv_gpu gpu)
{
    return rec(gpu)->last_transfer;
}

qv_tex_blit_params recording_gpu_last_blit(qv_gpu gpu)
{
    return rec(gpu)->last_blit;
}

qv_pass_run_params recording_gpu_last_run(qv_gpu gpu)
{
    return rec(gpu)->last_run;
}

qv_buf_params recording_gpu_last_buf_params(qv_gpu gpu)
{
    // The same lock that rec_buf_create holds while storing, so the copy cannot mix two sets of
    // parameters.
    std::lock_guard<std::mutex> guard(rec(gpu)->mutex);
    return rec(gpu)->last_buf_params;
}
