// Emulation fallbacks for backends: transfers staged through buffers, texel-
// buffer transfers by compute shader, host geometry and pass parameter copies.
#include "gpu/fallbacks.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include <vorerovez/dispatch.h>

#include "log.h"
#include "qv_alloc.h"
#include "shaders.h"

namespace {

// Below this many bytes a copy is cheaper than importing host memory.
constexpr size_t min_import_size = 32769;

// How long one wait of a blocking download lasts, in ns.
constexpr uint64_t download_poll_ns = 10000000;

// Follows a failed check to name the texture concerned; silent for a texture without a tag.
void log_tex_tag(qv_log log, qv_tex tex)
{
    if (tex && tex->params.debug_tag)
        QV_ERR(log, "  for texture: %s", tex->params.debug_tag);
}

// A buffer over `size` bytes of the caller's memory, or NULL. A refusal is
// expected on many GPUs, so its messages only show at debug level.
qv_buf import_host_ptr(qv_gpu gpu, void *ptr, size_t size)
{
    // The buffer covers exactly the caller's range, starting at ptr. It is no copy, so that memory
    // must stay valid for as long as the GPU may use the buffer.
    qv_buf_params params = {};
    params.size = size;
    params.import_handle = QV_HANDLE_HOST_PTR;
    params.shared_mem.handle.ptr = ptr;
    params.shared_mem.size = size;
    params.shared_mem.offset = 0;
    params.debug_tag = QV_DEBUG_TAG;

    // The cap encloses just this one creation and is reset straight after it, so that later errors
    // on the same log keep their level.
    qv_log_level_cap(gpu->log, QV_LOG_DEBUG);
    qv_buf buf = qv_buf_create(gpu, &params);
    qv_log_level_cap(gpu->log, 0);
    return buf;
}

// Importing needs support for host pointers and a size of at least 32769 bytes; 32768 bytes are
// still copied. A true result is no promise, as the import itself can fail, and both callers then
// fall back to a buffer of their own.
bool can_import(qv_gpu gpu, size_t size)
{
    return (gpu->import_caps.buf & QV_HANDLE_HOST_PTR) && size >= min_import_size;
}

// Where the rows of a transfer lie in host memory.
struct row_layout {
    size_t row_size;    // bytes of one row of the box
    int rows, planes;   // rows per plane, planes
    size_t row_pitch, depth_pitch;
};

// Expects a box with ascending coordinates, since a negative width would wrap in the cast. A box
// 100 texels wide with 4-byte texels has rows of 400 bytes; the pitches are taken over as given
// and may be larger.
row_layout layout_of(const qv_tex_transfer_params *params)
{
    const qv_rect3d &rc = params->rc;
    return row_layout{
        (size_t) (rc.x1 - rc.x0) * params->tex->params.format->texel_size,
        rc.y1 - rc.y0,
        rc.z1 - rc.z0,
        params->row_pitch,
        params->depth_pitch,
    };
}

// Copies the staged rows of a download into the caller's memory. The bytes
// between rows belong to the caller (a box inside a larger image), so only
// the rows themselves are read unless nothing lies between them.
bool read_rows(qv_gpu gpu, qv_buf buf, uint8_t *dest, const row_layout &l)
{
    // The pitch of a single row or plane is irrelevant, as nothing follows it. Otherwise the pitch
    // must equal the data exactly: rows of 400 bytes at a pitch of 512 leave 112 bytes that must
    // not be overwritten.
    const bool tight_rows = l.rows == 1 || l.row_pitch == l.row_size;
    // With tight rows, one plane spans exactly row_size * rows bytes.
    const bool tight_planes = l.planes == 1 || l.depth_pitch == l.row_size * (size_t) l.rows;
    if (tight_rows && tight_planes)
        return qv_buf_read(gpu, buf, 0, dest, buf->params.size);

    bool ok = true;
    for (int z = 0; z < l.planes; z++) {
        for (int y = 0; y < l.rows; y++) {
            // The staging buffer has the same pitches as the caller's memory, so one offset serves
            // both sides.
            const size_t offset = (size_t) z * l.depth_pitch + (size_t) y * l.row_pitch;
            // A failed row doesn't stop the loop; the remaining rows are still fetched and the
            // failure is kept in the result.
            ok &= qv_buf_read(gpu, buf, offset, dest + offset, l.row_size);
        }
    }
    return ok;
}

// What the completion of an asynchronous staged download needs; a root
// allocation freed by the completion.
struct download_completion {
    qv_gpu gpu;
    qv_buf buf;
    // The caller's memory, which must stay valid until its callback has run.
    void *dest;
    row_layout layout;
    // The caller's own callback and argument. The transfer carries download_done in their place,
    // and that passes the call on once the data has arrived.
    void (*callback)(void *priv);
    void *priv;
};

// Runs as the callback of the buffer download. The rows are copied before the caller is told, so
// it finds its data in place. The record is freed last, because the callback and its argument are
// read from it.
void download_done(void *priv)
{
    auto *done = static_cast<download_completion *>(priv);
    qv_gpu gpu = done->gpu;
    read_rows(gpu, done->buf, static_cast<uint8_t *>(done->dest), done->layout);
    qv_buf_destroy(gpu, &done->buf);
    if (done->callback)
        done->callback(done->priv);
    qv_free(done);
}

} // namespace

// ---------------------------------------------------------------------------
// Staged transfers

bool qv_tex_upload_via_buf(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    // A transfer that already has a buffer needs no staging and goes straight on. The call at the
    // end of this function sets buf as well, so a backend that routes host-pointer uploads here
    // doesn't recurse without end.
    if (params->buf)
        return qv_tex_upload(gpu, params);

    const size_t size = qv_tex_transfer_size(params);
    qv_buf buf = nullptr;
    // Without a callback the caller may reuse its memory once the call
    // returns, which only a copy allows.
    if (params->callback && can_import(gpu, size))
        buf = import_host_ptr(gpu, params->ptr, size);

    // Reached without a callback, for small uploads, without import support, or after a refused
    // import. The data is copied right away, so the caller's memory isn't needed after this block.
    if (!buf) {
        qv_buf_params bp = {};
        bp.size = size;
        bp.host_writable = true;
        bp.debug_tag = QV_DEBUG_TAG;
        buf = qv_buf_create(gpu, &bp);
        if (!buf)
            return false;
        qv_buf_write(gpu, buf, 0, params->ptr, size);
    }

    // Only the source changes: box, pitches and callback stay as the caller set them. The buffer
    // begins with the first byte of the transfer, hence offset 0. An imported buffer therefore
    // reports through the caller's callback when its memory is free again.
    qv_tex_transfer_params fixed = *params;
    fixed.buf = buf;
    fixed.buf_offset = 0;
    fixed.ptr = nullptr;
    const bool ok = qv_tex_upload(gpu, &fixed);
    // The backend keeps the buffer alive for as long as the GPU uses it.
    qv_buf_destroy(gpu, &buf);
    return ok;
}

// There are three ways through. With imported memory the GPU writes directly to the caller's
// buffer and no copy follows. With a staging buffer and a callback, download_done copies later.
// With a staging buffer and no callback, this function waits and copies itself.
bool qv_tex_download_via_buf(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    if (params->buf)
        return qv_tex_download(gpu, params);

    const size_t size = qv_tex_transfer_size(params);
    // Unlike the upload, this may import without a callback too, because such a call waits for the
    // GPU before it returns.
    qv_buf buf = can_import(gpu, size) ? import_host_ptr(gpu, params->ptr, size) : nullptr;
    const bool imported = buf != nullptr;
    if (!buf) {
        qv_buf_params bp = {};
        bp.size = size;
        bp.host_readable = true;
        bp.debug_tag = QV_DEBUG_TAG;
        buf = qv_buf_create(gpu, &bp);
        if (!buf)
            return false;
    }

    qv_tex_transfer_params fixed = *params;
    fixed.buf = buf;
    fixed.buf_offset = 0;
    fixed.ptr = nullptr;

    download_completion *done = nullptr;
    // Only this combination needs a record that outlives the call. An imported download keeps the
    // caller's callback, as there is nothing left to copy when it fires.
    if (params->callback && !imported) {
        done = qv_znew<download_completion>(nullptr);
        *done = download_completion{ gpu, buf, params->ptr, layout_of(params), params->callback,
                                     params->priv };
        fixed.callback = download_done;
        fixed.priv = done;
    }

    // No download was started, so the buffer and the record are still owned here and must be
    // released.
    if (!qv_tex_download(gpu, &fixed)) {
        qv_buf_destroy(gpu, &buf);
        qv_free(done);
        return false;
    }

    if (!params->callback) {
        // qv_buf_poll returns true while the buffer is still in use. Each wait is limited to 10
        // ms, so a long download leaves a trace message per round instead of blocking silently.
        // Reading the rows before this loop ends could pick up unfinished data.
        while (qv_buf_poll(gpu, buf, download_poll_ns))
            QV_TRACE(gpu->log, "qv_tex_download: synchronous/blocking (slow path)");
    }

    // From here on the completion owns the buffer.
    if (done)
        return true;

    // Left over are the blocking downloads and the imported ones with a callback. An imported
    // buffer already has its data in the caller's memory, so only a staged one is read.
    bool ok = true;
    if (!imported)
        ok = read_rows(gpu, buf, static_cast<uint8_t *>(params->ptr), layout_of(params));
    qv_buf_destroy(gpu, &buf);
    return ok;
}

// ---------------------------------------------------------------------------
// Texel-buffer transfers

namespace {

// Normalised and float formats both read as floats in a shader, so they share the default case;
// integer formats need the vector type of their own signedness.
const char *vec4_type(qv_fmt fmt)
{
    switch (fmt->type) {
    case QV_FMT_UINT: return "uvec4";
    case QV_FMT_SINT: return "ivec4";
    default: return "vec4";
    }
}

const char *scalar_type(qv_fmt fmt)
{
    switch (fmt->type) {
    case QV_FMT_UINT: return "uint";
    case QV_FMT_SINT: return "int";
    default: return "float";
    }
}

// Image coordinate type for 1 to 3 dimensions, used as a constructor to narrow an ivec3.
const char *ivec_type(int dims)
{
    static const char *const names[] = { "int", "ivec2", "ivec3" };
    assert(dims >= 1 && dims <= 3);
    return names[dims - 1];
}

bool check_texel_transfer(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    QV_REQUIRE(gpu->log, params->buf);
    // The shader addresses the buffer in whole elements, so an offset inside one can't be
    // expressed: with 4-byte elements, 8 becomes element 2 while 6 is refused.
    QV_REQUIRE(gpu->log, params->buf_offset % params->tex->params.format->texel_align == 0);
    return true;
}

// Shared body of both directions. The buffer is a flat array of components and the texture is a
// storage image; one invocation moves one texel, component by component. True means that the
// shader was dispatched.
bool texel_transfer(qv_gpu gpu, const qv_tex_transfer_params *params, bool upload)
{
    if (!check_texel_transfer(gpu, params)) {
        log_tex_tag(gpu->log, params->tex);
        return false;
    }

    qv_tex tex = params->tex;
    qv_buf buf = params->buf;
    qv_fmt fmt = tex->params.format;
    assert(buf->params.format && "texel transfers need a texel buffer");
    // Holds for formats whose components all have the same size, equal to the alignment: four
    // 2-byte components make 8 bytes. Packed formats don't fit, as their components can't be
    // addressed as separate elements.
    assert(fmt->texel_align && fmt->texel_size == (size_t) fmt->num_components * fmt->texel_align);

    const qv_rect3d &rc = params->rc;
    const int w = rc.x1 - rc.x0, h = rc.y1 - rc.y0, d = rc.z1 - rc.z0;
    assert(w > 0 && h > 0 && d > 0);

    qv_dispatch dp = qv_gpu_get_dispatch(gpu);
    qv_shader sh = qv_dispatch_begin(dp);
    // One group covers up to 256 texels of a single row. A row of 600 texels takes three groups,
    // and the guard in the body stops invocations 600 to 767 before they touch memory beyond the
    // row.
    const int group_w = std::min(w, 256);

    // Element counts the shader indexes with must fit its ints.
    const size_t align = fmt->texel_align;
    // Converts bytes to elements. With 2-byte components, a row pitch of 512 bytes becomes 256.
    const size_t row_pitch = params->row_pitch / align, depth_pitch = params->depth_pitch / align;
    const size_t offset = params->buf_offset / align;
    if (!qv_shader_try_compute(sh, group_w, 1, false, 0) || row_pitch > INT_MAX ||
        depth_pitch > INT_MAX || offset > INT_MAX) {
        QV_ERR(gpu->log, "Failed emulating texture transfer!");
        qv_dispatch_abort(dp, &sh);
        return false;
    }

    qv_shader_desc data = {};
    data.desc.name = "data";
    data.binding.object = buf;
    if (upload) {
        // An upload only reads the buffer, so either kind of texel buffer will do; the uniform
        // kind is taken if the buffer allows it. The choice also decides between texelFetch and
        // imageLoad below.
        data.desc.type = buf->params.uniform ? QV_DESC_UNIFORM_TEXEL_BUFFER
                                             : QV_DESC_STORAGE_TEXEL_BUFFER;
        data.desc.access = QV_DESC_ACCESS_READONLY;
    } else {
        // Only written: a read-write binding would need QV_FMT_CAP_READWRITE
        // of the element format for nothing.
        data.desc.type = QV_DESC_STORAGE_TEXEL_BUFFER;
        data.desc.access = QV_DESC_ACCESS_WRITEONLY;
    }
    const bool uniform = data.desc.type == QV_DESC_UNIFORM_TEXEL_BUFFER;
    const char *data_name = qv_shader_add_desc(sh, data);

    qv_shader_desc image = {};
    image.desc.name = "image";
    image.desc.type = QV_DESC_STORAGE_IMAGE;
    image.desc.access = upload ? QV_DESC_ACCESS_WRITEONLY : QV_DESC_ACCESS_READONLY;
    image.binding.object = tex;
    const char *image_name = qv_shader_add_desc(sh, image);

    qv_str_builder *b = sh->body;
    if (w % group_w) {
        qv_str_builder_printf(b, "if (gl_GlobalInvocationID.x >= %d) \n"
                                 "    return;                        \n", w);
    }

    const char *comps = qv_shader_add_const_int(sh, "const", fmt->num_components);
    const char *rpitch = qv_shader_add_const_int(sh, "const", (int) row_pitch);
    const char *dpitch = qv_shader_add_const_int(sh, "const", (int) depth_pitch);

    const char *color_type = vec4_type(fmt);
    const char *pos_type = ivec_type(qv_tex_params_dimension(tex->params));
    // The image position includes the corner of the box, but the buffer index doesn't, as the
    // buffer holds just the box. With four components and a row pitch of 256 elements, texel x =
    // 3, y = 2 starts at 2 * 256 + 3 * 4 = 524.
    qv_str_builder_printf(b, "ivec3 id = ivec3(gl_GlobalInvocationID); \n"
                             "ivec3 pos = id + ivec3(%d, %d, %d); \n"
                             "int base = id.z * %s + id.y * %s + id.x * %s; \n",
                          rc.x0, rc.y0, rc.z0, dpitch, rpitch, comps);
    if (offset)
        qv_str_builder_printf(b, "base += %d; \n", (int) offset);

    if (upload) {
        // Components that the format lacks keep these defaults, so a two-component texel is stored
        // as (r, g, 0, 1).
        qv_str_builder_printf(b, "%s color = %s(0, 0, 0, 1); \n", color_type, color_type);
        for (int i = 0; i < fmt->num_components; i++) {
            // Each element holds one component, returned in .r, and the constructor converts it to
            // the scalar type of the texture's format.
            qv_str_builder_printf(b, "color[%d] = %s(%s(%s, base + %d).r); \n", i,
                                  scalar_type(fmt), uniform ? "texelFetch" : "imageLoad",
                                  data_name, i);
        }
        qv_str_builder_printf(b, "imageStore(%s, %s(pos), color); \n", image_name, pos_type);
    } else {
        qv_str_builder_printf(b, "%s color = imageLoad(%s, %s(pos)); \n", color_type, image_name,
                              pos_type);
        for (int i = 0; i < fmt->num_components; i++) {
            // imageStore takes a four-component value even for a one-component element. Its type
            // follows the buffer's format, which may differ from the texture's, so the component
            // is converted here.
            qv_str_builder_printf(b, "imageStore(%s, base + %d, %s(color[%d])); \n", data_name,
                                  i, vec4_type(buf->params.format), i);
        }
    }

    qv_dispatch_compute_params cp = {};
    cp.shader = &sh;
    // Rounded up in x only: a group is one row high and one slice deep, so y and z need one group
    // per row and slice.
    cp.dispatch_size[0] = (w + group_w - 1) / group_w;
    cp.dispatch_size[1] = h;
    cp.dispatch_size[2] = d;
    return qv_dispatch_compute(dp, &cp);
}

} // namespace

bool qv_tex_upload_texel(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    return texel_transfer(gpu, params, true);
}

bool qv_tex_download_texel(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    return texel_transfer(gpu, params, false);
}

// ---------------------------------------------------------------------------
// Host geometry

namespace {

// Scans host memory for the highest of count indices of type T. A count of zero or less reads
// nothing and gives 0.
template <typename T>
uint32_t max_index(const void *data, int count)
{
    uint32_t max = 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (int i = 0; i < count; i++) {
        T idx;
        // Copied by memcpy because the caller's pointer is untyped and may not be aligned for T.
        memcpy(&idx, p + (size_t) i * sizeof(T), sizeof(T));
        max = std::max<uint32_t>(max, idx);
    }
    return max;
}

// The assert catches an unknown format; where asserts are compiled out, the size is 0.
size_t index_size(qv_index_format fmt)
{
    switch (fmt) {
    case QV_INDEX_U16: return sizeof(uint16_t);
    case QV_INDEX_U32: return sizeof(uint32_t);
    }
    assert(!"index format outside the table");
    return 0;
}

} // namespace

// Gives the number of bytes of vertex data that a draw from host memory can touch. Products
// saturate at SIZE_MAX, so an overflow can't turn into a small size and a buffer too short for the
// draw.
size_t qv_vertex_data_size(const qv_pass_run_params *params)
{
    const size_t stride = params->pass->params.vertex_stride;
    const int count = params->vertex_count;
    if (!params->index_data)
        return count > 0 ? qv_mul_sat((size_t) count, stride) : 0;

    // With indices, the vertex count says how many indices there are, not how many vertices. The
    // highest index decides: indices 0, 2 and 5 with a stride of 16 need (5 + 1) * 16 = 96 bytes.
    uint32_t max = 0;
    switch (params->index_fmt) {
    case QV_INDEX_U16: max = max_index<uint16_t>(params->index_data, count); break;
    case QV_INDEX_U32: max = max_index<uint32_t>(params->index_data, count); break;
    default: assert(!"index format outside the table"); break;
    }
    // Widened before adding 1, since the highest 32-bit index would wrap to 0 in 32 bits.
    return qv_mul_sat((size_t) max + 1, stride);
}

// Moves host vertices and indices into temporary buffers and runs the pass on those. The nested
// run has no host pointers left, so it takes the early exit if it comes back here. There is no
// result; a failed allocation is logged and nothing is drawn.
void qv_pass_run_vbo(qv_gpu gpu, const qv_pass_run_params *params)
{
    if (!params->vertex_data && !params->index_data) {
        qv_pass_run(gpu, params);
        return;
    }

    qv_pass_run_params run = *params;
    qv_buf vert = nullptr, index = nullptr;
    if (params->vertex_data) {
        qv_buf_params bp = {};
        // Measured on the original parameters, which still have the host indices needed to find
        // the highest vertex.
        bp.size = qv_vertex_data_size(params);
        bp.drawable = true;
        bp.initial_data = params->vertex_data;
        bp.debug_tag = QV_DEBUG_TAG;
        vert = qv_buf_create(gpu, &bp);
        if (!vert) {
            QV_ERR(gpu->log, "Failed allocating vertex buffer!");
            return;
        }
        // The host pointer is cleared as the buffer takes its place, and the offset restarts at 0
        // because the buffer holds nothing but this data.
        run.vertex_data = nullptr;
        run.vertex_buf = vert;
        run.buf_offset = 0;
    }

    if (params->index_data) {
        qv_buf_params bp = {};
        // A negative count is clamped first, as it would become a huge size in the cast.
        const size_t count = (size_t) std::max(params->vertex_count, 0);
        bp.size = qv_mul_sat(count, index_size(params->index_fmt));
        bp.drawable = true;
        bp.initial_data = params->index_data;
        bp.debug_tag = QV_DEBUG_TAG;
        index = qv_buf_create(gpu, &bp);
        if (!index) {
            QV_ERR(gpu->log, "Failed allocating index buffer!");
            // The vertex buffer may have been created above and would leak on this return.
            qv_buf_destroy(gpu, &vert);
            return;
        }
        run.index_data = nullptr;
        run.index_buf = index;
        run.index_offset = 0;
    }

    qv_pass_run(gpu, &run);
    // Released right after the run is handed over, in the same way as the staging buffer of an
    // upload.
    qv_buf_destroy(gpu, &vert);
    qv_buf_destroy(gpu, &index);
}

// ---------------------------------------------------------------------------
// Pass parameters

namespace {

// `num` elements of `src` owned by `parent`; NULL for none.
template <typename T>
T *copy_array(void *parent, const T *src, int num)
{
    return src && num > 0 ? qv_memdup_t(parent, src, (size_t) num) : nullptr;
}

// The same for elements with a name, each name copied too.
template <typename T>
T *copy_named(void *parent, const T *src, int num)
{
    // The elements are first copied as they are, so their names still point to the caller's
    // strings until the loop replaces them.
    T *out = copy_array(parent, src, num);
    for (int i = 0; out && i < num; i++)
        out[i].name = qv_strdup(parent, out[i].name);
    return out;
}

} // namespace

// Returns parameters that stay valid after the caller's are gone: strings and arrays are
// duplicated under parent and live as long as it does. The copy starts as a plain one, so a
// pointer member added to qv_pass_params later needs its own line here, or it would keep pointing
// to the caller's memory.
qv_pass_params qv_pass_params_copy(void *parent, const qv_pass_params *params)
{
    qv_pass_params p = *params;
    p.glsl_shader = qv_strdup(parent, params->glsl_shader);
    p.vertex_shader = qv_strdup(parent, params->vertex_shader);
    // Optional and a single struct, so it is copied as an array of one; without blending it stays
    // NULL.
    p.blend_params = copy_array(parent, params->blend_params, 1);
    p.variables = copy_named(parent, params->variables, params->num_variables);
    p.descriptors = copy_named(parent, params->descriptors, params->num_descriptors);
    p.vertex_attribs = copy_named(parent, params->vertex_attribs, params->num_vertex_attribs);
    // The constants need no copied names, unlike the three arrays above.
    p.constants = copy_array(parent, params->constants, params->num_constants);

    // The backend compiles from the text (or its own cache), and constant
    // values are consumed at creation.
    p.cached_program = nullptr;
    p.cached_program_len = 0;
    p.constant_data = nullptr;
    return p;
}
