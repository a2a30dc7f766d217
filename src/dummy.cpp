// The dummy GPU backend: textures and buffers are zeroed blocks of host
// memory, 76 plain formats, transfers are row copies, and passes are refused.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vorerovez/dummy.h>

#include "gpu.h"
#include "qv_alloc.h"

// Stands in for a real GPU by serving texture and buffer calls from host memory without running
// any shader. qv_gpu_dummy_create copies the parameters, derives the format table from them and
// passes the object to qv_gpu_finalize; dummy_priv then routes generic GPU calls to the dummy_*
// callbacks. Those callbacks finish their work before they return, so nothing is queued between
// calls. Textures come from two places: dummy_tex_create gives them storage, while
// qv_tex_dummy_create makes bare descriptions that must not be uploaded to or downloaded from.
const qv_gpu_dummy_params qv_gpu_dummy_default_params = {
    .glsl = {
        .version = 450,
        .gles = false,
        .vulkan = false,
        .compute = true,
        .max_shmem_size = SIZE_MAX,
        .max_group_threads = 1024,
        .max_group_size = { 1024, 1024, 1024 },
        .subgroup_size = 32,
        .min_gather_offset = INT16_MIN,
        .max_gather_offset = INT16_MAX,
    },
    .limits = {
        .thread_safe = true,
        .callbacks = false,
        .max_buf_size = SIZE_MAX,
        .max_ubo_size = SIZE_MAX,
        .max_ssbo_size = SIZE_MAX,
        .max_vbo_size = SIZE_MAX,
        .max_mapped_size = SIZE_MAX,
        .max_buffer_texels = UINT64_MAX,
        .host_cached = false,
        .align_host_ptr = 0,
        .max_tex_1d_dim = UINT32_MAX,
        .max_tex_2d_dim = UINT32_MAX,
        .max_tex_3d_dim = UINT32_MAX,
        .blittable_1d_3d = false,
        .buf_transfer = true,
        .align_tex_xfer_pitch = 1,
        .align_tex_xfer_offset = 1,
        .max_variable_comps = SIZE_MAX,
        .max_constants = SIZE_MAX,
        .compile_time_constants = false,
        .max_pushc_size = SIZE_MAX,
        .align_vertex_stride = 0,
        .max_dispatch = { UINT32_MAX, UINT32_MAX, UINT32_MAX },
        .fragment_queues = 0,
        .compute_queues = 0,
    },
};

namespace {

struct qv_gpu_dummy : qv_gpu_internal {
    // The parameters as the caller gave them. They can differ from `limits` in the base, where
    // qv_gpu_dummy_create overrides three alignments.
    qv_gpu_dummy_params params;
};

// `mem` is NULL for a texture without storage (qv_tex_dummy_create).
struct qv_tex_dummy : qv_tex_t {
    // Comes from calloc while the object itself comes from qv_znew, so each has its own release
    // call.
    uint8_t *mem;
};

struct qv_buf_dummy : qv_buf_t {
    uint8_t *mem;
};

// The cast is unchecked: the texture must have been made by dummy_tex_create or
// qv_tex_dummy_create, which both allocate a qv_tex_dummy.
const qv_tex_dummy *dummy_tex(qv_tex tex)
{
    return static_cast<const qv_tex_dummy *>(tex);
}

const qv_buf_dummy *dummy_buf(qv_buf buf)
{
    return static_cast<const qv_buf_dummy *>(buf);
}

// Its address also identifies the backend: qv_tex_dummy_create hands it to qv_gpu_is_backend to
// recognise a dummy GPU.
void dummy_destroy(qv_gpu gpu)
{
    qv_free(const_cast<qv_gpu_t *>(gpu));
}

void dummy_tex_destroy(qv_gpu gpu, qv_tex tex)
{
    // The pointer lives inside the object, so the memory goes first. For a texture without storage
    // this is free(NULL), which does nothing.
    free(dummy_tex(tex)->mem);
    qv_free(const_cast<qv_tex_t *>(static_cast<const qv_tex_t *>(tex)));
}

void dummy_buf_destroy(qv_gpu gpu, qv_buf buf)
{
    free(dummy_buf(buf)->mem);
    qv_free(const_cast<qv_buf_t *>(static_cast<const qv_buf_t *>(buf)));
}

// Bytes of the texture's host memory; false when they do not fit a size_t.
bool tex_bytes(const qv_tex_params &params, size_t *out)
{
    size_t n = params.format->texel_size;
    // An extent of 0 marks an unused dimension and counts as 1: 64 x 32 x 0 at 4 bytes per texel
    // gives 8192. The first product that overflows ends the chain, and `*out` is written only when
    // all three fit.
    return !__builtin_mul_overflow(n, (size_t) std::max(params.w, 1), &n) &&
           !__builtin_mul_overflow(n, (size_t) std::max(params.h, 1), &n) &&
           !__builtin_mul_overflow(n, (size_t) std::max(params.d, 1), &n) && (*out = n, true);
}

qv_tex dummy_tex_create(qv_gpu gpu, const qv_tex_params *params)
{
    size_t size = 0;
    // Zeroed, so that unwritten texels read back the same every time.
    uint8_t *mem = tex_bytes(*params, &size) ? static_cast<uint8_t *>(calloc(1, size)) : nullptr;
    // Reached both when the size overflows and when calloc fails. The texture object does not
    // exist yet, so there is nothing to release.
    if (!mem) {
        QV_ERR(gpu->log, "Failed allocating memory for dummy texture!");
        return nullptr;
    }

    qv_tex_dummy *tex = qv_znew<qv_tex_dummy>(nullptr);
    tex->params = *params;
    // The caller's initial data is read only during this call, so the stored copy of the
    // parameters must not keep a pointer to it.
    tex->params.initial_data = nullptr;
    tex->mem = mem;
    // The data is taken as tightly packed, with no row or slice pitch, and must hold `size` bytes.
    if (params->initial_data)
        memcpy(mem, params->initial_data, size);
    return tex;
}

// Copies the transfer's texel box one row at a time between the texture
// memory and the host data (or the buffer memory at its offset).
bool dummy_transfer(const qv_tex_transfer_params *params, bool upload)
{
    const qv_tex_dummy *tex = dummy_tex(params->tex);
    assert(tex->mem);
    const size_t ts = tex->params.format->texel_size;
    const size_t w = (size_t) tex->params.w;
    // A 1-D texture has h = 0 but still one row per slice; without the clamp the slice stride
    // below would be 0.
    const size_t h = (size_t) std::max(tex->params.h, 1);
    const qv_rect3d &rc = params->rc;
    // Needs x0 <= x1: a reversed box would become a huge size_t here. Nothing in this function
    // checks the box against the texture.
    const size_t row_size = (size_t) (rc.x1 - rc.x0) * ts;

    // A buffer takes precedence over `ptr`, and `buf_offset` applies only to the buffer.
    uint8_t *host = params->buf ? dummy_buf(params->buf)->mem + params->buf_offset
                                : static_cast<uint8_t *>(params->ptr);
    for (int z = rc.z0; z < rc.z1; z++) {
        for (int y = rc.y0; y < rc.y1; y++) {
            // Texture rows are packed without padding. With w = 16, h = 8 and 4-byte texels, texel
            // (3, 2, 1) is at ((1 * 8 + 2) * 16 + 3) * 4 = 652.
            uint8_t *texel = tex->mem + (((size_t) z * h + (size_t) y) * w + (size_t) rc.x0) * ts;
            // The host side is addressed relative to the box, so its first texel sits at the start
            // of the host data. Both pitches are in bytes.
            uint8_t *row = host + (size_t) (z - rc.z0) * params->depth_pitch +
                           (size_t) (y - rc.y0) * params->row_pitch;
            if (upload)
                memcpy(texel, row, row_size);
            else
                memcpy(row, texel, row_size);
        }
    }
    return true;
}

bool dummy_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    return dummy_transfer(params, true);
}

bool dummy_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    return dummy_transfer(params, false);
}

qv_buf dummy_buf_create(qv_gpu gpu, const qv_buf_params *params)
{
    uint8_t *mem = static_cast<uint8_t *>(calloc(1, params->size));
    // calloc may also return NULL for a size of 0, which would be reported here as a failed
    // allocation.
    if (!mem) {
        QV_ERR(gpu->log, "Failed allocating memory for dummy buffer!");
        return nullptr;
    }

    qv_buf_dummy *buf = qv_znew<qv_buf_dummy>(nullptr);
    buf->params = *params;
    buf->params.initial_data = nullptr;
    buf->mem = mem;
    if (params->initial_data)
        memcpy(mem, params->initial_data, params->size);
    // The mapping is the storage itself, so writes through `data` and through dummy_buf_write see
    // each other at once. It ends with dummy_buf_destroy.
    if (params->host_mapped)
        buf->data = mem;
    return buf;
}

void dummy_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size)
{
    // The range is not checked here: offset + size must stay within the buffer, as for the read
    // and copy below.
    memcpy(dummy_buf(buf)->mem + offset, data, size);
}

bool dummy_buf_read(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size)
{
    memcpy(dest, dummy_buf(buf)->mem + offset, size);
    return true;
}

void dummy_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                    size_t size)
{
    // memcpy does not allow overlap, so a copy within one buffer needs disjoint ranges.
    memcpy(dummy_buf(dst)->mem + dst_offset, dummy_buf(src)->mem + src_offset, size);
}

int dummy_desc_namespace(qv_gpu gpu, qv_desc_type type)
{
    return 0;
}

qv_pass dummy_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    QV_ERR(gpu->log, "Creating render passes is not supported for dummy GPUs");
    return nullptr;
}

// Nothing to wait for, since transfers and buffer copies are complete when their callbacks return.
void dummy_gpu_finish(qv_gpu gpu)
{
}

constexpr qv_gpu_priv dummy_priv = {
    .dp = nullptr,
    .impl = {
        .destroy = dummy_destroy,
        .tex_destroy = dummy_tex_destroy,
        .buf_destroy = dummy_buf_destroy,
        .tex_create = dummy_tex_create,
        .tex_upload = dummy_tex_upload,
        .tex_download = dummy_tex_download,
        .buf_create = dummy_buf_create,
        .buf_write = dummy_buf_write,
        .buf_read = dummy_buf_read,
        .buf_copy = dummy_buf_copy,
        .desc_namespace = dummy_desc_namespace,
        .pass_create = dummy_pass_create,
        .gpu_finish = dummy_gpu_finish,
    },
};

// UNORM, SNORM, UINT, SINT, FLOAT x 1 to 4 components x 8, 16, 32, 64 bits,
// without 8-bit floats.
void add_formats(qv_gpu_dummy *gpu)
{
    static constexpr qv_fmt_type types[] = { QV_FMT_UNORM, QV_FMT_SNORM, QV_FMT_UINT, QV_FMT_SINT,
                                             QV_FMT_FLOAT };
    // Parallel to `types`: both are indexed by `t`, so they must be changed together.
    static constexpr const char *suffix[] = { "", "s", "u", "i", "f" };
    static constexpr const char *letters[] = { "r", "rg", "rgb", "rgba" };
    static constexpr int depths[] = { 8, 16, 32, 64 };
    // An upper bound of 80 slots; skipping 8-bit floats for 1 to 4 components leaves 76 in use.
    constexpr int max_formats = 5 * 4 * 4;

    qv_fmt *formats = qv_calloc<qv_fmt>(gpu, max_formats);
    const qv_gpu_limits &lim = gpu->limits;
    int num = 0;

    for (int t = 0; t < 5; t++) {
        for (int comps = 1; comps <= 4; comps++) {
            for (int depth : depths) {
                if (types[t] == QV_FMT_FLOAT && depth == 8)
                    continue;

                qv_fmt_t *fmt = qv_znew<qv_fmt_t>(gpu);
                // Keeps half floats apart from the wider ones by name: "rgba16hf" against
                // "rgba32f".
                const char *suf = (types[t] == QV_FMT_FLOAT && depth == 16) ? "hf" : suffix[t];
                fmt->name = qv_asprintf(gpu, "%s%d%s", letters[comps - 1], depth, suf);
                fmt->type = types[t];
                fmt->num_components = comps;
                for (int i = 0; i < comps; i++) {
                    fmt->component_depth[i] = depth;
                    fmt->host_bits[i] = depth;
                    fmt->sample_order[i] = i;
                }
                // Components are packed without padding, so three 16-bit components take 48 / 8 =
                // 6 bytes.
                fmt->internal_size = fmt->texel_size = (size_t) (depth * comps / 8);
                fmt->texel_align = 1;
                fmt->gatherable = true;

                unsigned caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR |
                                QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLENDABLE |
                                QV_FMT_CAP_VERTEX | QV_FMT_CAP_HOST_READABLE;
                // Capabilities follow the GPU's GLSL and limit settings, which therefore must be
                // filled in before add_formats runs.
                if (gpu->glsl.compute)
                    caps |= QV_FMT_CAP_STORABLE;
                if (lim.max_buffer_texels && lim.max_ubo_size)
                    caps |= QV_FMT_CAP_TEXEL_UNIFORM;
                if (lim.max_buffer_texels && lim.max_ssbo_size)
                    caps |= QV_FMT_CAP_TEXEL_STORAGE;

                // These lookups take the format itself, so they come after its type, component
                // count and depths are set.
                fmt->glsl_type = qv_var_glsl_type_name(qv_var_from_fmt(fmt, nullptr));
                fmt->glsl_format = qv_fmt_glsl_format(fmt, comps);
                fmt->fourcc = qv_fmt_fourcc(fmt);
                // Without a GLSL format name a shader could not declare the storage image, so both
                // storage capabilities are withdrawn again; the texel uniform one stays.
                if (!fmt->glsl_format)
                    caps &= ~(unsigned) (QV_FMT_CAP_STORABLE | QV_FMT_CAP_TEXEL_STORAGE);
                fmt->caps = (qv_fmt_caps) caps;

                formats[num++] = fmt;
            }
        }
    }

    assert(num == 76);
    gpu->formats = formats;
    gpu->num_formats = num;
}

} // namespace

qv_gpu qv_gpu_dummy_create(qv_log log, const qv_gpu_dummy_params *params)
{
    if (!params)
        params = &qv_gpu_dummy_default_params;

    // A GPU without 2-D textures or any way to pass variables is not usable.
    if (!params->limits.max_tex_2d_dim ||
        (!params->limits.max_variable_comps && !params->limits.max_ubo_size)) {
        QV_ERR(log, "Dummy GPU parameters need max_tex_2d_dim and either max_variable_comps "
                    "or max_ubo_size");
        return nullptr;
    }

    qv_gpu_dummy *gpu = qv_znew<qv_gpu_dummy>(nullptr);
    gpu->log = log;
    gpu->glsl = params->glsl;
    gpu->limits = params->limits;
    gpu->priv = dummy_priv;
    gpu->params = *params;

    // Overrides whatever the caller asked for, including the default vertex stride alignment of 0.
    // Transfers are plain byte copies, so they need no coarser alignment.
    gpu->limits.align_tex_xfer_pitch = 1;
    gpu->limits.align_tex_xfer_offset = 1;
    gpu->limits.align_vertex_stride = 1;

    add_formats(gpu);
    return qv_gpu_finalize(gpu);
}

void qv_gpu_dummy_destroy(qv_gpu *gpu)
{
    if (!gpu || !*gpu)
        return;
    qv_gpu_destroy(*gpu);
    *gpu = nullptr;
}

qv_tex qv_tex_dummy_create(qv_gpu gpu, const qv_tex_dummy_params *params)
{
    // Must come first: the checks below read gpu->log without testing for a null GPU.
    if (!qv_gpu_is_backend(gpu, dummy_destroy)) {
        QV_ERR(gpu ? gpu->log : nullptr, "qv_tex_dummy_create needs a dummy GPU");
        return nullptr;
    }
    // Zero extents are accepted as unused dimensions. No size is computed, because no texel memory
    // is allocated.
    if (!params || !params->format || params->w < 0 || params->h < 0 || params->d < 0) {
        QV_ERR(gpu->log, "qv_tex_dummy_create needs a format and a non-negative extent");
        return nullptr;
    }
    if (params->sampler_type < QV_SAMPLER_NORMAL || params->sampler_type > QV_SAMPLER_EXTERNAL) {
        QV_ERR(gpu->log, "qv_tex_dummy_create needs a known sampler type, not %d",
               (int) params->sampler_type);
        return nullptr;
    }

    qv_tex_dummy *tex = qv_znew<qv_tex_dummy>(nullptr);
    tex->params.w = params->w;
    tex->params.h = params->h;
    tex->params.d = params->d;
    tex->params.format = params->format;
    tex->params.sampleable = true;
    tex->params.user_data = params->user_data;
    tex->sampler_type = params->sampler_type;
    return tex;
}

// NULL for a texture from qv_tex_dummy_create. Otherwise the texture keeps ownership, and the
// pointer is valid until the texture is destroyed.
uint8_t *qv_tex_dummy_data(qv_tex tex)
{
    return dummy_tex(tex)->mem;
}

// Points at the live storage whether or not the buffer was created with `host_mapped`; the buffer
// keeps ownership.
uint8_t *qv_buf_dummy_data(qv_buf buf)
{
    return dummy_buf(buf)->mem;
}
