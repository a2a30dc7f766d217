// Front-end calls for textures: creation, recreation, clears, blits,
// uploads and downloads, each checked against the GPU and the texture's own
// parameters before the backend sees it.
#include <algorithm>
#include <cassert>

#include "gpu.h"

namespace {

void log_tex_tag(qv_log log, qv_tex tex)
{
    if (tex && tex->params.debug_tag)
        QV_ERR(log, "  for texture: %s", tex->params.debug_tag);
}

// Creation has no texture to read a tag from, so the tag of the requested params is used in its
// place.
void log_tex_params_tag(qv_log log, const qv_tex_params *params)
{
    if (params->debug_tag)
        QV_ERR(log, "  for texture: %s", params->debug_tag);
}

// Tests the format itself because it runs before the general format check in check_tex_create and
// reads the format's modifier list.
bool check_dma_buf_import(qv_gpu gpu, const qv_tex_params *params)
{
    qv_log log = gpu->log;
    QV_REQUIRE(log, params->format);

    const uint64_t mod = params->shared_mem.drm_format_mod;
    if (!qv_fmt_has_modifier(params->format, mod)) {
        char buf[QV_MODIFIER_TEXT_SIZE];
        // The same text buffer serves every line, so each modifier has to be logged before the
        // next one overwrites it.
        QV_ERR(log, "DRM modifier %s not available for format %s. Available modifiers:",
               qv_print_modifier(buf, mod), params->format->name);
        for (int i = 0; i < params->format->num_modifiers; i++)
            QV_ERR(log, "    %s", qv_print_modifier(buf, params->format->modifiers[i]));
        return false;
    }

    // A stride of zero counts as not given and is not checked. A width of 1920 accepts a stride_w
    // of 2048 and refuses 1900. A negative width is treated as zero here and left to the extent
    // checks.
    if (params->shared_mem.stride_w) {
        QV_REQUIRE_AS(log, params->w && params->shared_mem.stride_w >= (size_t) std::max(params->w, 0),
                      "params->w && params->shared_mem.stride_w >= params->w");
    }
    if (params->shared_mem.stride_h) {
        QV_REQUIRE_AS(log, params->h && params->shared_mem.stride_h >= (size_t) std::max(params->h, 0),
                      "params->h && params->shared_mem.stride_h >= params->h");
    }
    return true;
}

// Handles are checked first, then extents by dimension, then the format against each requested
// use. It changes nothing in params, so the backend receives exactly what the caller passed.
bool check_tex_create(qv_gpu gpu, const qv_tex_params *params)
{
    qv_log log = gpu->log;

    if (params->import_handle) {
        QV_REQUIRE(log, !params->import_handle || !params->export_handle);
        // Imported memory brings its own contents, so it cannot be combined with initial data.
        QV_REQUIRE(log, !params->import_handle || !params->initial_data);
        QV_REQUIRE(log, params->import_handle & gpu->import_caps.tex);
        QV_REQUIRE(log, (((params->import_handle) & ((params->import_handle) - 1)) == 0));
        // A handle kind that carries a plane index of its own.
        if ((int) params->import_handle == 32)
            QV_REQUIRE(log, params->shared_mem.plane <= 2);
        if (params->import_handle == QV_HANDLE_DMA_BUF && !check_dma_buf_import(gpu, params))
            return false;
    } else if (params->export_handle) {
        QV_REQUIRE(log, params->export_handle & gpu->export_caps.tex);
        QV_REQUIRE(log, (((params->export_handle) & ((params->export_handle) - 1)) == 0));
    }

    // Extents are positive once the first check of each case has passed.
    const qv_gpu_limits &lim = gpu->limits;
    switch (qv_tex_params_dimension(*params)) {
    case 1:
        QV_REQUIRE(log, params->w > 0);
        // The cast is meaningful only because the line above has ruled out negative widths.
        QV_REQUIRE_AS(log, (uint32_t) params->w <= lim.max_tex_1d_dim,
                      "params->w <= gpu->limits.max_tex_1d_dim");
        QV_REQUIRE(log, !params->renderable);
        // Blitting 1D and 3D textures depends on the GPU. The 2D case has no such condition.
        QV_REQUIRE(log, !params->blit_src || gpu->limits.blittable_1d_3d);
        QV_REQUIRE(log, !params->blit_dst || gpu->limits.blittable_1d_3d);
        break;
    case 2:
        QV_REQUIRE(log, params->w > 0 && params->h > 0);
        QV_REQUIRE_AS(log, (uint32_t) params->w <= lim.max_tex_2d_dim,
                      "params->w <= gpu->limits.max_tex_2d_dim");
        QV_REQUIRE_AS(log, (uint32_t) params->h <= lim.max_tex_2d_dim,
                      "params->h <= gpu->limits.max_tex_2d_dim");
        break;
    case 3:
        QV_REQUIRE(log, params->w > 0 && params->h > 0 && params->d > 0);
        QV_REQUIRE_AS(log, (uint32_t) params->w <= lim.max_tex_3d_dim,
                      "params->w <= gpu->limits.max_tex_3d_dim");
        QV_REQUIRE_AS(log, (uint32_t) params->h <= lim.max_tex_3d_dim,
                      "params->h <= gpu->limits.max_tex_3d_dim");
        QV_REQUIRE_AS(log, (uint32_t) params->d <= lim.max_tex_3d_dim,
                      "params->d <= gpu->limits.max_tex_3d_dim");
        QV_REQUIRE(log, !params->renderable);
        QV_REQUIRE(log, !params->blit_src || gpu->limits.blittable_1d_3d);
        QV_REQUIRE(log, !params->blit_dst || gpu->limits.blittable_1d_3d);
        break;
    }

    QV_REQUIRE(log, params->format);

    // A planar texture may be used the way any of its planes can.
    qv_fmt fmt = params->format;
    // Capabilities are joined across the planes, while the result stays opaque only if the parent
    // and all its planes are. An opaque parent with sampleable, non-opaque planes can therefore be
    // created as sampleable and host_writable, although check_upload still refuses transfers to
    // the parent itself.
    unsigned fmt_caps = fmt->caps;
    bool fmt_opaque = fmt->opaque;
    for (int i = 0; i < fmt->num_planes; i++) {
        fmt_caps |= fmt->planes[i].format->caps;
        fmt_opaque &= fmt->planes[i].format->opaque;
    }

    QV_REQUIRE(log, !params->host_readable || fmt_caps & QV_FMT_CAP_HOST_READABLE);
    QV_REQUIRE(log, !params->host_writable || !fmt_opaque);
    QV_REQUIRE(log, !params->sampleable || fmt_caps & QV_FMT_CAP_SAMPLEABLE);
    QV_REQUIRE(log, !params->renderable || fmt_caps & QV_FMT_CAP_RENDERABLE);
    QV_REQUIRE(log, !params->storable || fmt_caps & QV_FMT_CAP_STORABLE);
    QV_REQUIRE(log, !params->blit_src || fmt_caps & QV_FMT_CAP_BLITTABLE);
    QV_REQUIRE(log, !params->blit_dst || fmt_caps & QV_FMT_CAP_BLITTABLE);
    return true;
}

// Whether `tex` can stand in for a texture created with `params`: same
// extent and format, every use asked for, and the same external memory
// arrangement (a texture bound to foreign memory is never a stand-in for one
// that is not, nor the other way round).
bool tex_fits(qv_tex tex, const qv_tex_params *params)
{
    const qv_tex_params &cur = tex->params;
    // Unlike buffers, which may be larger than asked, textures must match in extent exactly, since
    // default rectangles and the blit and transfer range checks all derive from it.
    if (cur.w != params->w || cur.h != params->h || cur.d != params->d ||
        cur.format != params->format)
        return false;
    if (cur.import_handle != params->import_handle || cur.export_handle != params->export_handle)
        return false;

    return (!params->sampleable || cur.sampleable) && (!params->renderable || cur.renderable) &&
           (!params->storable || cur.storable) && (!params->blit_src || cur.blit_src) &&
           (!params->blit_dst || cur.blit_dst) && (!params->host_writable || cur.host_writable) &&
           (!params->host_readable || cur.host_readable);
}

} // namespace

// Null means either that the checks refused params or that the backend failed. The caller owns the
// texture and releases it with qv_tex_destroy.
qv_tex qv_tex_create(qv_gpu gpu, const qv_tex_params *params)
{
    if (!params) {
        qv_validation_failed(gpu->log, "params", QV_SRC_FILE, __LINE__);
        return nullptr;
    }
    if (!check_tex_create(gpu, params)) {
        log_tex_params_tag(gpu->log, params);
        return nullptr;
    }
    return qv_gpu_impl(gpu).tex_create(gpu, params);
}

void qv_tex_destroy(qv_gpu gpu, qv_tex *tex)
{
    if (!tex || !*tex)
        return;
    qv_gpu_impl(gpu).tex_destroy(gpu, *tex);
    *tex = nullptr;
}

// Tells the backend that the current contents are no longer needed. The entry is optional, and a
// missing one or a null texture makes this a no-op, so callers need not test for either.
void qv_tex_invalidate(qv_gpu gpu, qv_tex tex)
{
    const qv_gpu_fns &impl = qv_gpu_impl(gpu);
    if (tex && impl.tex_invalidate)
        impl.tex_invalidate(gpu, tex);
}

// After success the contents are to be treated as undefined whether the texture was kept or
// replaced. Callers have to fill it again in both cases.
bool qv_tex_recreate(qv_gpu gpu, qv_tex *tex, const qv_tex_params *params)
{
    if (!tex || !params) {
        qv_validation_failed(gpu->log, "tex && params", QV_SRC_FILE, __LINE__);
        return false;
    }
    // A kept texture would not receive the data, so the outcome would depend on whether the old
    // one fitted.
    if (params->initial_data) {
        QV_ERR(gpu->log, "qv_tex_recreate may not be used with `initial_data`!");
        return false;
    }
    if (params->import_handle) {
        QV_ERR(gpu->log, "qv_tex_recreate may not be used with `import_handle`!");
        return false;
    }

    if (*tex && tex_fits(*tex, params)) {
        qv_tex_invalidate(gpu, *tex);
        return true;
    }

    // Nothing has checked params yet, so a missing format or tag has to be replaced by text here.
    QV_DEBUG(gpu->log, "(Re)creating %dx%dx%d texture with format %s: %s", params->w, params->h,
             params->d, params->format ? params->format->name : "(none)",
             params->debug_tag ? params->debug_tag : "unknown");
    // Destroying first avoids holding both textures at once. If creation fails, the caller is left
    // with a null handle and without the old texture.
    qv_tex_destroy(gpu, tex);
    *tex = qv_tex_create(gpu, params);
    return *tex != nullptr;
}

// ---------------------------------------------------------------------------
// Clears and blits

namespace {

bool check_clear(qv_gpu gpu, qv_tex dst)
{
    QV_REQUIRE(gpu->log, dst);
    QV_REQUIRE(gpu->log, dst->params.blit_dst);
    return true;
}

// Whole-texture defaults on the axes where both coordinates are zero, and
// the single row or plane of a texture without height or depth.
void fix_blit_rect(qv_rect3d *rc, qv_tex tex)
{
    if (!rc->x0 && !rc->x1)
        rc->x1 = tex->params.w;
    if (!rc->y0 && !rc->y1)
        rc->y1 = tex->params.h;
    if (!rc->z0 && !rc->z1)
        rc->z1 = tex->params.d;
    // Overrides whatever the caller or the defaults above put there. A 1D texture of width 256
    // with an all-zero rectangle ends up as 0 to 256, 0 to 1 and 0 to 1.
    if (!tex->params.h) {
        rc->y0 = 0;
        rc->y1 = 1;
    }
    if (!tex->params.d) {
        rc->z0 = 0;
        rc->z1 = 1;
    }
}

// Takes the rectangle by value, so the caller's own keeps its direction.
qv_rect3d normalized(qv_rect3d rc)
{
    qv_rect3d_normalize(&rc);
    return rc;
}

// Writes *out only on success, with the default rectangles filled in.
bool check_blit(qv_gpu gpu, const qv_tex_blit_params *params, qv_tex_blit_params *out)
{
    qv_log log = gpu->log;
    qv_tex src = params->src, dst = params->dst;
    QV_REQUIRE(log, src && dst);

    qv_fmt src_fmt = src->params.format, dst_fmt = dst->params.format;
    QV_REQUIRE(log, src_fmt->internal_size == dst_fmt->internal_size);
    // With the next line, this allows unsigned formats to be copied only to unsigned ones and
    // signed only to signed ones. All other types may be mixed with each other.
    QV_REQUIRE(log, (src_fmt->type == QV_FMT_UINT) == (dst_fmt->type == QV_FMT_UINT));
    QV_REQUIRE(log, (src_fmt->type == QV_FMT_SINT) == (dst_fmt->type == QV_FMT_SINT));
    QV_REQUIRE(log, src->params.blit_src);
    QV_REQUIRE(log, dst->params.blit_dst);
    QV_REQUIRE(log, params->sample_mode == QV_TEX_SAMPLE_NEAREST || params->sample_mode == QV_TEX_SAMPLE_LINEAR);
    // Filtering reads the source, so only the source format needs the linear capability.
    QV_REQUIRE(log, params->sample_mode != QV_TEX_SAMPLE_LINEAR || (src_fmt->caps & QV_FMT_CAP_LINEAR));

    qv_tex_blit_params fixed = *params;
    fix_blit_rect(&fixed.src_rc, src);
    fix_blit_rect(&fixed.dst_rc, dst);

    // A flipped rectangle mirrors; its range is that of its normalised form.
    const qv_rect3d s = normalized(fixed.src_rc), d = normalized(fixed.dst_rc);
    QV_REQUIRE_AS(log, s.x0 >= 0 && s.x0 < src->params.w,
                  "fixed.src_rc.x0 >= 0 && fixed.src_rc.x0 < src->params.w");
    QV_REQUIRE_AS(log, s.x1 > 0 && s.x1 <= src->params.w,
                  "fixed.src_rc.x1 > 0 && fixed.src_rc.x1 <= src->params.w");
    QV_REQUIRE_AS(log, d.x0 >= 0 && d.x0 < dst->params.w,
                  "fixed.dst_rc.x0 >= 0 && fixed.dst_rc.x0 < dst->params.w");
    QV_REQUIRE_AS(log, d.x1 > 0 && d.x1 <= dst->params.w,
                  "fixed.dst_rc.x1 > 0 && fixed.dst_rc.x1 <= dst->params.w");
    // Without a height, fix_blit_rect has already forced the rows to 0 and 1. Comparing those with
    // a height of zero would refuse every 1D blit. The depth checks below are guarded for the same
    // reason.
    if (src->params.h) {
        QV_REQUIRE_AS(log, s.y0 >= 0 && s.y0 < src->params.h,
                      "fixed.src_rc.y0 >= 0 && fixed.src_rc.y0 < src->params.h");
        QV_REQUIRE_AS(log, s.y1 > 0 && s.y1 <= src->params.h,
                      "fixed.src_rc.y1 > 0 && fixed.src_rc.y1 <= src->params.h");
    }
    if (dst->params.h) {
        QV_REQUIRE_AS(log, d.y0 >= 0 && d.y0 < dst->params.h,
                      "fixed.dst_rc.y0 >= 0 && fixed.dst_rc.y0 < dst->params.h");
        QV_REQUIRE_AS(log, d.y1 > 0 && d.y1 <= dst->params.h,
                      "fixed.dst_rc.y1 > 0 && fixed.dst_rc.y1 <= dst->params.h");
    }
    if (src->params.d) {
        QV_REQUIRE_AS(log, s.z0 >= 0 && s.z0 < src->params.d,
                      "fixed.src_rc.z0 >= 0 && fixed.src_rc.z0 < src->params.d");
        QV_REQUIRE_AS(log, s.z1 > 0 && s.z1 <= src->params.d,
                      "fixed.src_rc.z1 > 0 && fixed.src_rc.z1 <= src->params.d");
    }
    if (dst->params.d) {
        QV_REQUIRE_AS(log, d.z0 >= 0 && d.z0 < dst->params.d,
                      "fixed.dst_rc.z0 >= 0 && fixed.dst_rc.z0 < dst->params.d");
        QV_REQUIRE_AS(log, d.z1 > 0 && d.z1 <= dst->params.d,
                      "fixed.dst_rc.z1 > 0 && fixed.dst_rc.z1 <= dst->params.d");
    }

    *out = fixed;
    // The copy handed out still has its rectangles in the caller's direction, so the backend can
    // see a flip. A src_rc running from 64 to 0 was range-checked as 0 to 64 but is passed on as
    // 64 to 0.
    return true;
}

const char *tag_or_unknown(qv_tex tex)
{
    return tex && tex->params.debug_tag ? tex->params.debug_tag : "(unknown)";
}

} // namespace

void qv_tex_clear_ex(qv_gpu gpu, qv_tex dst, const qv_clear_color color)
{
    if (!check_clear(gpu, dst)) {
        log_tex_tag(gpu->log, dst);
        return;
    }
    // A clear overwrites the whole texture, so the old contents can go. The order matters, since
    // invalidating afterwards would give up the cleared values.
    qv_tex_invalidate(gpu, dst);
    qv_gpu_impl(gpu).tex_clear_ex(gpu, dst, color);
}

void qv_tex_clear(qv_gpu gpu, qv_tex dst, const float color[4])
{
    // dst is read for its format below, before qv_tex_clear_ex gets to run its own null check.
    if (!dst || !color) {
        qv_validation_failed(gpu->log, "dst && color", QV_SRC_FILE, __LINE__);
        return;
    }
    // Float colours have no direct meaning in an integer texture, so those callers must choose the
    // integer values themselves through qv_tex_clear_ex.
    if (!qv_fmt_is_float(dst->params.format)) {
        QV_ERR(gpu->log, "Cannot call `qv_tex_clear` on integer textures, please use "
                         "`qv_tex_clear_ex` instead.");
        return;
    }

    qv_clear_color col;
    for (int i = 0; i < 4; i++)
        col.f[i] = color[i];
    qv_tex_clear_ex(gpu, dst, col);
}

void qv_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params)
{
    if (!params) {
        qv_validation_failed(gpu->log, "params", QV_SRC_FILE, __LINE__);
        return;
    }
    qv_tex_blit_params fixed;
    if (!check_blit(gpu, params, &fixed)) {
        // The handles come from params because check_blit leaves fixed unset when it fails. Either
        // of them may be null.
        qv_tex src = params->src, dst = params->dst;
        const bool tagged = (src && src->params.debug_tag) || (dst && dst->params.debug_tag);
        if (tagged) {
            QV_ERR(gpu->log, "  for textures: src %s, dst %s", tag_or_unknown(src),
                   tag_or_unknown(dst));
        }
        return;
    }

    const qv_tex dst = fixed.dst;
    const qv_rect3d d = normalized(fixed.dst_rc);
    // Compares the normalised rectangle, so a mirrored blit over the full texture counts too. The
    // lower bound of 1 matches the single row and plane from fix_blit_rect: for a 1D texture of
    // width 256, 0 to 256, 0 to 1 and 0 to 1 is whole.
    const bool whole = d.x0 == 0 && d.x1 == dst->params.w && d.y0 == 0 &&
                       d.y1 == std::max(dst->params.h, 1) && d.z0 == 0 &&
                       d.z1 == std::max(dst->params.d, 1);
    // A partial blit must keep the texels around its rectangle, so the old contents are given up
    // only when all of them are replaced.
    if (whole)
        qv_tex_invalidate(gpu, dst);

    qv_gpu_impl(gpu).tex_blit(gpu, &fixed);
}

// ---------------------------------------------------------------------------
// Transfers

namespace {

// extent * unit in bytes; a negative extent spans "everything", so that the
// checks comparing against it fail.
size_t span(int64_t extent, size_t unit)
{
    // An extent of 16 with a unit of 4 gives 64, while -1 gives SIZE_MAX.
    return extent < 0 ? SIZE_MAX : qv_mul_sat((size_t) extent, unit);
}

// Fills the defaults of the copy in *params and checks it.
bool fix_transfer(qv_gpu gpu, qv_tex_transfer_params *params)
{
    // The texture is read without a null test, so check_upload and check_download test it before
    // calling. Defaults are filled in before the checks, which means the checks judge the values
    // the backend will receive.
    qv_log log = gpu->log;
    qv_tex tex = params->tex;
    qv_fmt fmt = tex->params.format;
    qv_buf buf = params->buf;
    qv_rect3d &rc = params->rc;

    if (!rc.x0 && !rc.x1)
        rc.x1 = tex->params.w;
    if (!rc.y0 && !rc.y1)
        rc.y1 = tex->params.h;
    if (!rc.z0 && !rc.z1)
        rc.z1 = tex->params.d;
    if (!tex->params.h) {
        rc.y0 = 0;
        rc.y1 = 1;
    }
    if (!tex->params.d) {
        rc.z0 = 0;
        rc.z1 = 1;
    }

    // Widening to 64 bits first keeps the difference of two extreme int coordinates from
    // overflowing.
    const int64_t w = (int64_t) rc.x1 - rc.x0;
    const int64_t h = (int64_t) rc.y1 - rc.y0;
    // Rows are tightly packed by default: 16 texels of 4 bytes give a pitch of 64. This has to be
    // settled before the depth pitch, which is built from it.
    if (!params->row_pitch)
        params->row_pitch = span(w, fmt->texel_size);
    // With 8 rows of 64 bytes the default is 512. For a texture without depth the caller's value
    // is replaced, as there is just one slice.
    if (!params->depth_pitch || !tex->params.d)
        params->depth_pitch = span(h, params->row_pitch);

    const int dims = qv_tex_params_dimension(tex->params);
    // The blocks build on each other: a 3D texture passes through this one, the 2D one and the
    // width checks, while a 1D texture sees only the last.
    if (dims == 3) {
        QV_REQUIRE(log, rc.z1 > rc.z0);
        QV_REQUIRE(log, rc.z0 >= 0 && rc.z0 < tex->params.d);
        QV_REQUIRE(log, rc.z1 > 0 && rc.z1 <= tex->params.d);
        QV_REQUIRE_AS(log, params->depth_pitch >= span(h, params->row_pitch),
                      "params->depth_pitch >= ((rc).y1 - (rc).y0) * params->row_pitch");
        // Slices have to start on a row boundary. With a row pitch of 64, a depth pitch of 576 is
        // nine rows and passes, while 600 is refused. The first operand prevents a modulo by zero.
        QV_REQUIRE_AS(log, params->row_pitch && params->depth_pitch % params->row_pitch == 0,
                      "params->depth_pitch % params->row_pitch == 0");
    }
    // A single row never uses the row pitch to reach another one, so its size and alignment are
    // not checked for 1D textures.
    if (dims >= 2) {
        QV_REQUIRE(log, rc.y1 > rc.y0);
        QV_REQUIRE(log, rc.y0 >= 0 && rc.y0 < tex->params.h);
        QV_REQUIRE(log, rc.y1 > 0 && rc.y1 <= tex->params.h);
        QV_REQUIRE_AS(log, params->row_pitch >= span(w, fmt->texel_size),
                      "params->row_pitch >= ((rc).x1 - (rc).x0) * fmt->texel_size");
        QV_REQUIRE(log, params->row_pitch % fmt->texel_align == 0);
    }
    QV_REQUIRE(log, rc.x1 > rc.x0);
    QV_REQUIRE(log, rc.x0 >= 0 && rc.x0 < tex->params.w);
    QV_REQUIRE(log, rc.x1 > 0 && rc.x1 <= tex->params.w);
    // Exactly one end on the host side is allowed, either a buffer or a pointer. The size of
    // memory behind a pointer is unknown here, so only the buffer case gets a bounds check.
    QV_REQUIRE(log, !params->buf ^ !params->ptr);

    if (buf) {
        // Saturates rather than wraps, so a span past SIZE_MAX fails here.
        const size_t size = qv_tex_transfer_size(params);
        QV_REQUIRE_AS(log, size <= SIZE_MAX - params->buf_offset,
                      "params->buf_offset + size >= params->buf_offset");
        QV_REQUIRE_AS(log, qv_fits_sum(params->buf_offset, size, buf->params.size),
                      "params->buf_offset + size <= buf->params.size");
        QV_REQUIRE(log, gpu->limits.buf_transfer);
    }

    // Asking for a callback on a GPU without support is refused, so the caller is not left waiting
    // for one that never comes.
    QV_REQUIRE(log, !params->callback || gpu->limits.callbacks);
    return true;
}

// The texels of an opaque format (such as the parent of a planar texture,
// whose planes are transferred one by one) have no host layout to move.
bool check_upload(qv_gpu gpu, qv_tex_transfer_params *params)
{
    qv_tex tex = params->tex;
    QV_REQUIRE(gpu->log, tex);
    QV_REQUIRE(gpu->log, tex->params.host_writable);
    QV_REQUIRE(gpu->log, !tex->params.format->opaque);
    return fix_transfer(gpu, params);
}

// Mirrors check_upload, with host_readable in place of host_writable. The opaque test is needed
// here too, because creation judges a planar format together with its planes.
bool check_download(qv_gpu gpu, qv_tex_transfer_params *params)
{
    qv_tex tex = params->tex;
    QV_REQUIRE(gpu->log, tex);
    QV_REQUIRE(gpu->log, tex->params.host_readable);
    QV_REQUIRE(gpu->log, !tex->params.format->opaque);
    return fix_transfer(gpu, params);
}

} // namespace

// The defaults go into a local copy and the caller's params stay untouched. False covers both a
// refused request and a failed backend upload.
bool qv_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    if (!params) {
        qv_validation_failed(gpu->log, "params", QV_SRC_FILE, __LINE__);
        return false;
    }
    qv_tex_transfer_params fixed = *params;
    if (!check_upload(gpu, &fixed)) {
        log_tex_tag(gpu->log, params->tex);
        return false;
    }
    return qv_gpu_impl(gpu).tex_upload(gpu, &fixed);
}

bool qv_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    if (!params) {
        qv_validation_failed(gpu->log, "params", QV_SRC_FILE, __LINE__);
        return false;
    }
    // As with uploads, the backend gets the copy with the rectangle and both pitches filled in.
    qv_tex_transfer_params fixed = *params;
    if (!check_download(gpu, &fixed)) {
        log_tex_tag(gpu->log, params->tex);
        return false;
    }
    return qv_gpu_impl(gpu).tex_download(gpu, &fixed);
}

// Gives false for a null texture and for a backend without tex_poll, as well as when the backend's
// own poll returns false.
bool qv_tex_poll(qv_gpu gpu, qv_tex tex, uint64_t timeout)
{
    const qv_gpu_fns &impl = qv_gpu_impl(gpu);
    return tex && impl.tex_poll ? impl.tex_poll(gpu, tex, timeout) : false;
}

namespace {

// Only a texture created with external memory, imported or exported, can be handed over. The
// import or export flag from creation decides this.
bool check_tex_export(qv_gpu gpu, qv_tex tex)
{
    QV_REQUIRE(gpu->log, tex);
    QV_REQUIRE(gpu->log, tex->params.import_handle || tex->params.export_handle);
    return true;
}

} // namespace

// False can mean that the texture was refused or that the backend could not export it; only the
// refusal logs the texture's tag here.
bool qv_tex_export(qv_gpu gpu, qv_tex tex, qv_sync sync)
{
    if (!check_tex_export(gpu, tex)) {
        log_tex_tag(gpu->log, tex);
        return false;
    }
    return qv_gpu_impl(gpu).tex_export(gpu, tex, sync);
}
