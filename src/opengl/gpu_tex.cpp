// Textures of the OpenGL GPU: storage and framebuffer objects, invalidation,
// clears, blits, uploads and downloads, and wrapping host textures and framebuffers.
#include <cassert>
#include <cstdint>
#include <new>

#include "common.h"
#include "gpu/fallbacks.h"

namespace {

// Host transfers of at least this many bytes with a callback are staged
// through a buffer so that the call can return at once.
constexpr size_t async_transfer_min = 32768;

// An extent of 0 marks an unused dimension, and height is tested first: 256x0x0 gives 1, 256x128x0
// gives 2 and 256x128x16 gives 3. A depth without a height would count as 1-D, which is why
// qv_opengl_wrap turns such extents away.
int tex_dims(const qv_tex_params &params)
{
    return !params.h ? 1 : params.d ? 3 : 2;
}

GLenum target_of_dims(int dims)
{
    return dims == 1 ? GL_TEXTURE_1D : dims == 3 ? GL_TEXTURE_3D : GL_TEXTURE_2D;
}

// Derives the memory barrier bits from the usage flags, so it has to run once those flags are
// final. A texture that is both sampleable and storable gets the texture-fetch and the
// image-access bit together.
GLbitfield barrier_bits(const qv_tex_params &p)
{
    GLbitfield bits = 0;
    if (p.sampleable)
        bits |= GL_TEXTURE_FETCH_BARRIER_BIT;
    if (p.renderable || p.blit_src || p.blit_dst)
        bits |= GL_FRAMEBUFFER_BARRIER_BIT;
    if (p.storable)
        bits |= GL_SHADER_IMAGE_ACCESS_BARRIER_BIT;
    if (p.host_writable || p.host_readable)
        bits |= GL_TEXTURE_UPDATE_BARRIER_BIT;
    return bits;
}

// The object is built by placement new in zeroed qv_zalloc memory, so it must be released by
// tex_free, which runs the destructor by hand and then calls qv_free. Plain delete would not match
// this allocation.
qv_tex_gl *tex_alloc()
{
    void *mem = qv_zalloc(nullptr, sizeof(qv_tex_gl));
    qv_tex_gl *tex = new (mem) qv_tex_gl{};
    // Zero is a valid file descriptor, so "none" has to be written as -1 explicitly.
    tex->fd = -1;
    return tex;
}

// Frees the GL objects the texture owns; the context is acquired.
void tex_free(qv_gpu gpu, qv_tex_gl *tex)
{
    const GladGLContext &gl = gl_funcs(gpu);
    // The two wrapped flags are separate because a texture wrapped from the host may still carry a
    // framebuffer that attach_fbo made for it. In that case the framebuffer is deleted here and
    // the host's texture is left alone.
    if (tex->fbo && !tex->wrapped_fb)
        gl.DeleteFramebuffers(1, &tex->fbo);
    // eglDestroyImageKHR is a loaded function pointer, so it is tested before the call.
    if (tex->image && eglDestroyImageKHR)
        eglDestroyImageKHR(gl_gpu_of(gpu)->egl_display, tex->image);
    if (tex->texture && !tex->wrapped)
        gl.DeleteTextures(1, &tex->texture);
    tex->~qv_tex_gl();
    qv_free(tex);
}

// Attaches the texture to a new framebuffer object (left bound as the draw
// framebuffer); the completeness status, or 0 when nothing could be attached.
GLenum attach_fbo(const GladGLContext &gl, qv_tex_gl *tex)
{
    // The name is stored in tex->fbo before the completeness check, so when the caller gives up on
    // an incomplete framebuffer, tex_free still finds and deletes it. Mip level 0 is the one
    // attached.
    gl.GenFramebuffers(1, &tex->fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, tex->fbo);
    if (tex->target == GL_TEXTURE_1D)
        gl.FramebufferTexture1D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, tex->target,
                                tex->texture, 0);
    else
        gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, tex->target,
                                tex->texture, 0);
    return gl.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
}

// The read type and format GLES reads the texture's framebuffer back with.
// The query answers for the read framebuffer, so it is bound as that.
void read_format(const GladGLContext &gl, GLuint fbo, GLint *type, GLint *format)
{
    // The read binding is set to 0 afterwards instead of being restored to what it was. The
    // methods here follow the same habit: they bind what they need and leave 0 behind.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.GetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, type);
    gl.GetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, format);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// Whether GLES reads the texture's framebuffer back in the texture's own
// format and type: the implementation's read pair, or a format whose
// read-back the GPU verified when it registered it (such as RGBA/FLOAT from
// a half-float colour buffer, which GLES accepts beside its read pair).
bool reads_back(const qv_tex_gl *tex, qv_fmt fmt, GLint read_type, GLint read_fmt)
{
    if ((GLenum) read_type == tex->type && (GLenum) read_fmt == tex->format)
        return true;
    return fmt->caps & QV_FMT_CAP_HOST_READABLE;
}

bool fmt_renderable(qv_fmt fmt)
{
    return fmt->caps & QV_FMT_CAP_RENDERABLE;
}

// Whether the texture asks for a dma-buf import or export, which this
// platform cannot serve; logs why.
bool refuse_handles(qv_gpu gpu, const qv_tex_gl *tex)
{
    const qv_tex_params &p = tex->params;
    if (p.import_handle) {
        QV_ERR(gpu->log, "Failed importing GL texture!");
        return true;
    }
    // The target decides only whether the extra line about it is logged; an export request is
    // refused either way.
    if (p.export_handle) {
        if (tex->target != GL_TEXTURE_2D && tex->target != GL_TEXTURE_3D)
            QV_ERR(gpu->log, "%s: unsupported texture target 0x%x", "egl_from_gl_target",
                   (unsigned) tex->target);
        QV_ERR(gpu->log, "Failed exporting GL texture!");
        return true;
    }
    return false;
}

// How a box of host data is handed to GL: pixel-store values and how many
// rows and slices go in each call.
struct xfer_plan {
    int align;        // pack/unpack alignment
    int row_length;   // texels per row, 0 = the box's width
    int image_height; // rows per slice, 0 = the box's height
    bool per_row;     // one row per call: the row pitch is no whole number of texels
    bool per_slice;   // one slice per call (3-D)
};

// Works out how GL can walk the caller's memory. Callers set the pixel-store values from the plan
// and then issue one call for the box, one per slice, or one per row. Downloads through a
// framebuffer pass at most 2 for dims, because glReadPixels returns a single layer and has no
// slice stride. A 1-D box is a single row, so its plan stays at the defaults.
xfer_plan plan_transfer(const qv_tex_transfer_params *params, int dims)
{
    xfer_plan plan = {};
    plan.align = 1;
    if (dims < 2)
        return plan;
    const qv_rect3d &rc = params->rc;
    const size_t texel = params->tex->params.format->texel_size;
    const size_t pitch = params->row_pitch;
    const size_t w = (size_t) (rc.x1 - rc.x0), h = (size_t) (rc.y1 - rc.y0);
    // Picks the largest of 8, 4 and 2 that divides the pitch, or else keeps 1. GL rounds the row
    // stride up to this alignment, and as the pitch is a multiple of it the rounding cannot move a
    // row off its place. A pitch of 20 gives 4, a pitch of 24 gives 8.
    for (int a = 8; a > 1; a >>= 1) {
        if (pitch % a == 0) {
            plan.align = a;
            break;
        }
    }
    // With 4-byte texels, a width of 5 and a pitch of 24, the row length becomes 24 / 4 = 6
    // texels. With a pitch of 20 it equals the width and stays 0. With 3-byte texels and a pitch
    // of 16 there is a remainder, so rows go one by one and the caller computes their addresses
    // itself.
    if (pitch % texel == 0) {
        if (pitch / texel != w)
            plan.row_length = (int) (pitch / texel);
    } else {
        plan.per_row = true;
    }
    if (dims == 3) {
        // GL counts the slice stride in whole rows of the row length: any
        // other depth pitch, and rows GL cannot describe, go slice by slice.
        if (plan.per_row || params->depth_pitch % pitch != 0) {
            plan.per_slice = true;
        } else if (params->depth_pitch / pitch != h) {
            // For a row pitch of 24 and a box 4 rows high, a depth pitch of 96 is 4 rows and needs
            // no setting, while 120 sets the image height to 5. A depth pitch of 100 is not a
            // multiple of 24 and has already been sent to the per-slice branch.
            plan.image_height = (int) (params->depth_pitch / pitch);
        }
    }
    return plan;
}

// Must be called after the GL command that uses the buffer has been issued, since a fence covers
// just the commands before it. The older fence can be dropped because the new one signals no
// earlier than it would have. Buffers that are not host-mapped get no fence.
void renew_fence(const GladGLContext &gl, qv_buf_gl *buf)
{
    if (!buf->params.host_mapped)
        return;
    if (buf->fence)
        gl.DeleteSync(buf->fence);
    buf->fence = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

bool interop_gpu_ok(qv_gpu gpu, const char *func)
{
    if (!qv_gpu_is_backend(gpu, gl_gpu_destroy)) {
        // The GPU may be null when the check fails, so the log is chosen without dereferencing it.
        QV_ERR(gpu ? gpu->log : nullptr, "%s: not an OpenGL GPU!", func);
        return false;
    }
    return true;
}

// The pseudo format of a wrapped framebuffer with its table row; one block
// owned by the GPU, so that it lives as long as the textures that use it.
struct fbo_format {
    gl_fmt entry;
    gl_format row;
};

// GL_NONE, which is what remains when the framebuffer was not queried or has no such attachment,
// ends up as QV_FMT_UNKNOWN. The caller then makes the format opaque.
qv_fmt_type fb_component_type(GLint type)
{
    switch (type) {
    case GL_UNSIGNED_NORMALIZED: return QV_FMT_UNORM;
    case GL_SIGNED_NORMALIZED: return QV_FMT_SNORM;
    case GL_FLOAT: return QV_FMT_FLOAT;
    case GL_UNSIGNED_INT: return QV_FMT_UINT;
    case GL_INT: return QV_FMT_SINT;
    default: return QV_FMT_UNKNOWN;
    }
}

// Describes the colour buffer of framebuffer `fb` (0: the default one).
qv_fmt fb_pseudo_format(qv_gpu gpu, GLuint fb)
{
    qv_gpu_gl *p = gl_gpu_of(gpu);
    const GladGLContext &gl = gl_funcs(gpu);
    const bool gles = p->ctx->is_gles;
    fbo_format *pf = qv_znew<fbo_format>(p);
    // Ties the public format to its GL row, so that gl_format_of works on this pseudo format just
    // as on the GPU's registered ones.
    pf->entry.row = &pf->row;
    qv_fmt_t &fmt = pf->entry.fmt;
    fmt.name = "fbo";
    // These values stand if the query below is skipped: RGBA with 8 bits per component and an
    // unknown type, hence usable for rendering and blitting but without a host layout.
    fmt.type = QV_FMT_UNKNOWN;
    fmt.caps = (qv_fmt_caps) (QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLENDABLE |
                              QV_FMT_CAP_BLITTABLE);
    fmt.num_components = 4;
    for (int i = 0; i < 4; i++) {
        fmt.component_depth[i] = 8;
        fmt.sample_order[i] = i;
    }
    pf->row.iformat = 0;
    pf->row.format = GL_RGBA;

    // GLES before 3.0 cannot answer attachment queries for the default framebuffer, so there the
    // preset values are kept.
    if (gl_has_feature(gpu, "GL_ARB_framebuffer_object", 30, 20) &&
        !(gles && p->gles_ver < 30 && fb == 0)) {
        // The colour buffer goes by a different name in each case: the first colour attachment for
        // a framebuffer object, GL_BACK for the default framebuffer on GLES and GL_BACK_LEFT for
        // it on desktop GL.
        const GLenum att = fb ? GL_COLOR_ATTACHMENT0 : gles ? GL_BACK : GL_BACK_LEFT;
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fb);
        // A framebuffer without that attachment answers nothing else (and
        // raises an error when asked), so it counts as unknown.
        GLint object = GL_NONE, type = GL_NONE, sizes[4] = {};
        gl.GetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, att,
                                               GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &object);
        if (object != GL_NONE) {
            const GLenum names[4] = {
                GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE, GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE,
                GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE,
            };
            gl.GetFramebufferAttachmentParameteriv(
                GL_DRAW_FRAMEBUFFER, att, GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE, &type);
            for (int i = 0; i < 4; i++)
                gl.GetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, att, names[i],
                                                       &sizes[i]);
        }
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        // Errors from the queries are collected here so that they are not blamed on a later
        // operation. The result is ignored, because a failed query leaves zeros that the code
        // below handles.
        gl_drain_errors(gpu, "gl_fb_query");
        fmt.type = fb_component_type(type);
        for (int i = 0; i < 4; i++)
            fmt.component_depth[i] = sizes[i];
    }

    if (!fmt.component_depth[0]) {
        QV_INFO(gpu->log, "OpenGL framebuffer did not export depth information,"
                          "assuming 8-bit framebuffer");
        for (int &depth : fmt.component_depth)
            depth = 8;
    }
    // Drops missing components from the end: sizes 8, 8, 8, 0 give three components. At least one
    // remains, and a zero followed by a non-zero size is kept, so the order R, G, B, A still
    // holds.
    while (fmt.num_components > 1 && !fmt.component_depth[fmt.num_components - 1])
        fmt.num_components--;
    for (int i = fmt.num_components; i < 4; i++) {
        fmt.component_depth[i] = 0;
        fmt.sample_order[i] = 0;
    }
    int bits = 0;
    for (int i = 0; i < fmt.num_components; i++)
        bits += fmt.component_depth[i];
    // Rounds up to whole bytes: 5+6+5 bits give 2, and 10+10+10+2 bits give 4.
    fmt.internal_size = (size_t) (bits + 7) / 8;

    // Without a known component type there is no host layout to read into, so the format is opaque
    // and qv_opengl_wrap does not mark the texture as host readable.
    if (fmt.type == QV_FMT_UNKNOWN) {
        fmt.opaque = true;
        pf->row.type = GL_UNSIGNED_BYTE;
    } else {
        const bool is_int = fmt.type == QV_FMT_UINT || fmt.type == QV_FMT_SINT;
        const bool is_signed = fmt.type == QV_FMT_SNORM || fmt.type == QV_FMT_SINT;
        // The host layout is chosen separately from the storage in the framebuffer, since GL
        // converts while reading. A 16-bit RGBA buffer has 64 bits, so it gets 2 bytes per
        // component and a texel of 8 bytes. A 10-10-10-2 buffer has exactly 32 and is read as 4
        // single bytes. Float buffers are read as 32-bit floats, even when they store half floats.
        int bytes = bits > 32 ? 2 : 1;
        if (fmt.type == QV_FMT_FLOAT) {
            bytes = 4;
            pf->row.type = GL_FLOAT;
        } else if (bytes == 2) {
            pf->row.type = is_signed ? GL_SHORT : GL_UNSIGNED_SHORT;
        } else {
            pf->row.type = is_signed ? GL_BYTE : GL_UNSIGNED_BYTE;
        }
        // Reads must write exactly the components the host layout holds.
        static const GLenum float_formats[4] = { GL_RED, GL_RG, GL_RGB, GL_RGBA };
        static const GLenum int_formats[4] = {
            GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER,
        };
        pf->row.format = (is_int ? int_formats : float_formats)[fmt.num_components - 1];
        fmt.texel_size = (size_t) (fmt.num_components * bytes);
        fmt.texel_align = (size_t) bytes;
        for (int i = 0; i < fmt.num_components; i++)
            fmt.host_bits[i] = bytes * 8;
        fmt.caps = (qv_fmt_caps) (fmt.caps | QV_FMT_CAP_HOST_READABLE);
        fmt.glsl_type = qv_var_glsl_type_name(qv_var_from_fmt(&fmt, nullptr));
    }
    // The signature is computed from the row, so this has to stay below the last change to the
    // row's format and type.
    fmt.signature = gl_format_signature(pf->row);
    return &pf->entry.fmt;
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

qv_tex gl_tex_create(qv_gpu gpu, const qv_tex_params *params)
{
    // Creates storage first and judges the request afterwards, so that all failures share one
    // exit, which frees whatever exists by then. From here on, each return must release the
    // context again.
    if (!gl_gpu_acquire(gpu))
        return nullptr;
    qv_gpu_gl *p = gl_gpu_of(gpu);
    const GladGLContext &gl = gl_funcs(gpu);
    const bool gles = p->ctx->is_gles;

    qv_tex_gl *tex = tex_alloc();
    tex->params = *params;
    // The caller's data needs to live only for the duration of this call, so the stored copy must
    // not keep the pointer. The uploads below therefore read it from the argument and not from tp.
    tex->params.initial_data = nullptr;
    tex->sampler_type = QV_SAMPLER_NORMAL;
    const qv_tex_params &tp = tex->params;
    qv_fmt fmt = tp.format;
    const gl_format *row = gl_format_of(fmt);
    const int dims = tex_dims(tp);
    tex->target = target_of_dims(dims);
    tex->barrier = barrier_bits(tp);
    tex->iformat = row->iformat;
    tex->format = row->format;
    tex->type = row->type;

    gl.GenTextures(1, &tex->texture);
    gl.BindTexture(tex->target, tex->texture);
    // Initial data is tightly packed. With GL's default alignment of 4, a row of five 3-byte
    // texels would be taken as 16 bytes long instead of 15. A null pointer allocates the storage
    // and leaves its contents undefined.
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    switch (dims) {
    case 1:
        gl.TexImage1D(tex->target, 0, tex->iformat, tp.w, 0, tex->format, tex->type,
                      params->initial_data);
        break;
    case 2:
        gl.TexImage2D(tex->target, 0, tex->iformat, tp.w, tp.h, 0, tex->format, tex->type,
                      params->initial_data);
        break;
    default:
        gl.TexImage3D(tex->target, 0, tex->iformat, tp.w, tp.h, tp.d, 0, tex->format,
                      tex->type, params->initial_data);
        break;
    }
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.BindTexture(tex->target, 0);

    if (refuse_handles(gpu, tex) || !gl_drain_errors(gpu, "gl_tex_create: texture"))
        goto error;

    {
        // The checks sit in blocks of their own because C++ does not let a goto jump forward past
        // an initialised variable that is still in scope at the label.
        const bool blit = tp.blit_src || tp.blit_dst;
        if (blit && dims != 2) {
            QV_ERR(gpu->log, "Blittable textures may only be 2D!");
            goto error;
        }
        // attach_fbo has no path for 3-D textures, so such a texture does not count as usable
        // whatever its format. On GLES this rules out readable 3-D textures too, since reading
        // back there needs a framebuffer.
        const bool usable = fmt_renderable(fmt) && dims != 3;
        if (((blit || tp.renderable) && !usable) || (gles && tp.host_readable && !usable)) {
            QV_ERR(gpu->log, "Trying to create a renderable/blittable/readable texture "
                             "with an incompatible (non-renderable) format!");
            goto error;
        }
        // On desktop GL a readable texture without one is read back whole.
        const bool need_fbo = blit || tp.renderable || (tp.host_readable && usable);
        if (!need_fbo) {
            gl_gpu_release(gpu);
            return tex;
        }
    }

    {
        const GLenum status = attach_fbo(gl, tex);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            QV_ERR(gpu->log, "Failed creating framebuffer: %s", gl_fb_status_name(status));
            gl_drain_errors(gpu, "gl_tex_create: fbo");
            goto error;
        }
        // On GLES the format a framebuffer can be read in is known only once the framebuffer
        // exists, so this check cannot be made before attach_fbo. Creation fails here rather than
        // leaving each later download to fail.
        if (gles && tp.host_readable) {
            GLint read_type = 0, read_fmt = 0;
            read_format(gl, tex->fbo, &read_type, &read_fmt);
            if (!reads_back(tex, fmt, read_type, read_fmt)) {
                QV_ERR(gpu->log,
                       "Trying to create host_readable texture whose implementation-defined "
                       "pixel read format (type=0x%X, fmt=0x%X) does not match the texture's "
                       "internal format (type=0x%X, fmt=0x%X)! This is a GLES/driver "
                       "limitation, there's little we can do about it.",
                       (unsigned) read_type, (unsigned) read_fmt, (unsigned) tex->type,
                       (unsigned) tex->format);
                gl_drain_errors(gpu, "gl_tex_create: fbo");
                goto error;
            }
        }
        if (!gl_drain_errors(gpu, "gl_tex_create: fbo"))
            goto error;
    }

    gl_gpu_release(gpu);
    return tex;

error:
    // Also works for a half-built texture: names that are still 0 are skipped.
    tex_free(gpu, tex);
    gl_gpu_release(gpu);
    return nullptr;
}

void gl_tex_destroy(qv_gpu gpu, qv_tex t)
{
    // Deleting GL objects needs the context. If it cannot be acquired, the texture structure is
    // left allocated along with them.
    if (!gl_gpu_acquire(gpu)) {
        QV_ERR(gpu->log, "Failed uninitializing texture, leaking resources!");
        return;
    }
    tex_free(gpu, gl_tex_of(t));
    gl_drain_errors(gpu, "gl_tex_destroy");
    gl_gpu_release(gpu);
}

// ---------------------------------------------------------------------------
// Invalidation, clears and blits

void gl_tex_invalidate(qv_gpu gpu, qv_tex t)
{
    if (!gl_gpu_acquire(gpu))
        return;
    qv_gpu_gl *p = gl_gpu_of(gpu);
    const GladGLContext &gl = gl_funcs(gpu);
    qv_tex_gl *tex = gl_tex_of(t);
    if (tex->texture && p->has_invalidate_tex)
        gl.InvalidateTexImage(tex->texture, 0);
    // A wrapped default framebuffer has the name 0, so wrapped_fb has to be tested beside fbo. The
    // default framebuffer also calls its buffer GL_COLOR, where a framebuffer object uses
    // GL_COLOR_ATTACHMENT0.
    if ((tex->fbo || tex->wrapped_fb) && p->has_invalidate_fb) {
        const GLenum att = tex->fbo ? GL_COLOR_ATTACHMENT0 : GL_COLOR;
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, tex->fbo);
        gl.InvalidateFramebuffer(GL_DRAW_FRAMEBUFFER, 1, &att);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    }
    gl_drain_errors(gpu, "gl_tex_invalidate");
    gl_gpu_release(gpu);
}

void gl_tex_clear(qv_gpu gpu, qv_tex t, const qv_clear_color color)
{
    if (!gl_gpu_acquire(gpu))
        return;
    const GladGLContext &gl = gl_funcs(gpu);
    qv_tex_gl *tex = gl_tex_of(t);
    // An fbo of 0 is valid here only if it stands for the wrapped default framebuffer. Otherwise
    // the clear would land in that framebuffer instead of the texture.
    assert(tex->fbo || tex->wrapped_fb);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, tex->fbo);
    // Integer colour buffers take their clear value from the typed call;
    // the clear colour state would convert it through floats.
    switch (tex->params.format->type) {
    case QV_FMT_UINT:
        gl.ClearBufferuiv(GL_COLOR, 0, color.u);
        break;
    case QV_FMT_SINT:
        gl.ClearBufferiv(GL_COLOR, 0, color.i);
        break;
    default:
        gl.ClearColor(color.f[0], color.f[1], color.f[2], color.f[3]);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        break;
    }
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    gl_drain_errors(gpu, "gl_tex_clear");
    gl_gpu_release(gpu);
}

void gl_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params)
{
    if (!gl_gpu_acquire(gpu))
        return;
    const GladGLContext &gl = gl_funcs(gpu);
    qv_tex_gl *src = gl_tex_of(params->src), *dst = gl_tex_of(params->dst);
    assert(src->fbo || src->wrapped_fb);
    assert(dst->fbo || dst->wrapped_fb);
    const qv_rect3d &s = params->src_rc, &d = params->dst_rc;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src->fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dst->fbo);
    // The corners go to GL unsorted, so a rectangle with x1 below x0, or y1 below y0, mirrors the
    // image on that axis. Sample modes other than linear use nearest.
    gl.BlitFramebuffer(s.x0, s.y0, s.x1, s.y1, d.x0, d.y0, d.x1, d.y1, GL_COLOR_BUFFER_BIT,
                       params->sample_mode == QV_TEX_SAMPLE_LINEAR ? GL_LINEAR : GL_NEAREST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    gl_drain_errors(gpu, "gl_tex_blit");
    gl_gpu_release(gpu);
}

// ---------------------------------------------------------------------------
// Uploads and downloads

bool gl_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    // Decided before the context is acquired, so the staged path returns with nothing to release.
    // A 128x64 box of 4-byte texels, tightly packed, is exactly 32768 bytes and is staged. A box
    // larger than the biggest allowed buffer takes the direct path below, as does a transfer that
    // already names a buffer.
    if (!params->buf && params->callback) {
        const size_t size = qv_tex_transfer_size(params);
        if (size >= async_transfer_min && size <= gpu->limits.max_buf_size)
            return qv_tex_upload_via_buf(gpu, params);
    }
    if (!gl_gpu_acquire(gpu))
        return false;
    const GladGLContext &gl = gl_funcs(gpu);
    qv_tex_gl *tex = gl_tex_of(params->tex);
    qv_buf_gl *buf = params->buf ? gl_buf_of(params->buf) : nullptr;
    const qv_rect3d &rc = params->rc;
    const int dims = tex_dims(tex->params);
    const xfer_plan plan = plan_transfer(params, dims);

    const uint8_t *src;
    // While a buffer is bound for unpacking, GL reads the pointer argument as a byte offset into
    // it. Casting the offset to a pointer lets the address arithmetic below serve both cases.
    if (buf) {
        gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, buf->buffer);
        src = reinterpret_cast<const uint8_t *>(
            (uintptr_t) (params->buf_offset + buf->import_offset));
    } else {
        src = static_cast<const uint8_t *>(params->ptr);
    }

    if (dims >= 2) {
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, plan.align);
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, plan.row_length);
        gl.PixelStorei(GL_UNPACK_IMAGE_HEIGHT, plan.image_height);
    }

    const int w = rc.x1 - rc.x0, h = rc.y1 - rc.y0, d = rc.z1 - rc.z0;
    // Either the whole height in one step or a single row per step. An empty box gives a step of
    // 0, but the loops do not hang on it, because their condition already fails at y = 0.
    const int rows = plan.per_row ? 1 : h;
    gl.BindTexture(tex->target, tex->texture);
    gl_timer_begin(gpu, params->timer);
    switch (dims) {
    case 1:
        gl.TexSubImage1D(tex->target, 0, rc.x0, w, tex->format, tex->type, src);
        break;
    case 2:
        // In the per-row case with a pitch of 16, the row at y = 2 is read from src + 32 and
        // written to rc.y0 + 2. Otherwise this runs once and GL steps through the rows using the
        // pixel-store values.
        for (int y = 0; y < h; y += rows) {
            gl.TexSubImage2D(tex->target, 0, rc.x0, rc.y0 + y, w, rows, tex->format, tex->type,
                             src + (size_t) y * params->row_pitch);
        }
        break;
    default:
        if (!plan.per_slice) {
            gl.TexSubImage3D(tex->target, 0, rc.x0, rc.y0, rc.z0, w, h, d, tex->format,
                             tex->type, src);
            break;
        }
        // Slices are addressed by the depth pitch here, so GL's own slice stride plays no part. If
        // the rows cannot be described either, rows is 1 and the box takes d * h calls.
        for (int z = 0; z < d; z++) {
            const uint8_t *slice = src + (size_t) z * params->depth_pitch;
            for (int y = 0; y < h; y += rows) {
                gl.TexSubImage3D(tex->target, 0, rc.x0, rc.y0 + y, rc.z0 + z, w, rows, 1,
                                 tex->format, tex->type, slice + (size_t) y * params->row_pitch);
            }
        }
        break;
    }
    gl_timer_end(gpu, params->timer);
    gl.BindTexture(tex->target, 0);
    // Pixel-store values are context state, so they go back to GL's defaults. A leftover row
    // length would distort the next upload that does not set its own, such as the initial data in
    // gl_tex_create.
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.PixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);

    if (buf) {
        // The buffer must be unbound, or the next upload from host memory would have its pointer
        // taken as an offset into this buffer.
        gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        renew_fence(gl, buf);
    }
    if (params->callback)
        gl_add_callback(gpu, params->callback, params->priv);
    const bool ok = gl_drain_errors(gpu, "gl_tex_upload");
    gl_gpu_release(gpu);
    return ok;
}

bool gl_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    if (!params->buf && params->callback) {
        const size_t size = qv_tex_transfer_size(params);
        if (size >= async_transfer_min && size <= gpu->limits.max_buf_size)
            return qv_tex_download_via_buf(gpu, params);
    }
    if (!gl_gpu_acquire(gpu))
        return false;
    const GladGLContext &gl = gl_funcs(gpu);
    qv_tex_gl *tex = gl_tex_of(params->tex);
    const qv_tex_params &tp = tex->params;
    qv_buf_gl *buf = params->buf ? gl_buf_of(params->buf) : nullptr;
    const qv_rect3d &rc = params->rc;
    const int dims = tex_dims(tp);

    uint8_t *dst;
    if (buf) {
        gl.BindBuffer(GL_PIXEL_PACK_BUFFER, buf->buffer);
        dst = reinterpret_cast<uint8_t *>((uintptr_t) (params->buf_offset + buf->import_offset));
    } else {
        dst = static_cast<uint8_t *>(params->ptr);
    }

    bool ok = true;
    gl_timer_begin(gpu, params->timer);
    // Textures with a framebuffer are read with glReadPixels, which accepts a partial box. The
    // rest fall back to glGetTexImage, which has no box argument and returns a whole level.
    if (tex->fbo || tex->wrapped_fb) {
        const xfer_plan plan = plan_transfer(params, dims < 2 ? dims : 2);
        const int w = rc.x1 - rc.x0, h = rc.y1 - rc.y0;
        const int rows = plan.per_row ? 1 : h;
        if (dims >= 2) {
            gl.PixelStorei(GL_PACK_ALIGNMENT, plan.align);
            gl.PixelStorei(GL_PACK_ROW_LENGTH, plan.row_length);
        }
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, tex->fbo);
        // A 1-D texture runs through this loop as well, so its box must have a height of 1. The
        // unused axes of a box span 0 to 1, as the whole-texture test below also expects.
        for (int y = 0; y < h; y += rows) {
            gl.ReadPixels(rc.x0, rc.y0 + y, w, rows, tex->format, tex->type,
                          dst + (size_t) y * params->row_pitch);
        }
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    } else {
        // Only whole textures with tightly packed rows and slices can be
        // read without a framebuffer.
        const size_t row = (size_t) tp.w * tp.format->texel_size;
        const bool whole = rc.x0 == 0 && rc.x1 == tp.w && rc.y0 == 0 &&
                           rc.y1 == (tp.h ? tp.h : 1) && rc.z0 == 0 &&
                           rc.z1 == (tp.d ? tp.d : 1) && params->row_pitch == row &&
                           params->depth_pitch == row * (size_t) (tp.h ? tp.h : 1);
        // GLES has no glGetTexImage, so the function pointer is tested along with the box.
        if (whole && gl.GetTexImage) {
            gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
            gl.BindTexture(tex->target, tex->texture);
            gl.GetTexImage(tex->target, 0, tex->format, tex->type, dst);
            gl.BindTexture(tex->target, 0);
            gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        } else {
            QV_ERR(gpu->log, "Partial downloads of 3D textures not implemented!");
            ok = false;
        }
    }
    gl_timer_end(gpu, params->timer);

    if (buf) {
        gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        // If the download was refused, no command has written to the buffer and its current fence
        // remains right.
        if (ok)
            renew_fence(gl, buf);
    }
    if (params->callback)
        gl_add_callback(gpu, params->callback, params->priv);
    // The drain stands first so that it runs even when ok is already false. The other way round,
    // && would skip it and leave the errors to be reported by a later operation.
    ok = gl_drain_errors(gpu, "gl_tex_download") && ok;
    gl_gpu_release(gpu);
    return ok;
}

// ---------------------------------------------------------------------------
// Interop

qv_tex qv_opengl_wrap(qv_gpu gpu, const qv_opengl_wrap_params *params)
{
    if (!interop_gpu_ok(gpu, "qv_opengl_wrap"))
        return nullptr;
    if (!params) {
        QV_ERR(gpu->log, "qv_opengl_wrap: no parameters given!");
        return nullptr;
    }
    // A width is required, whereas a height or depth of 0 means the dimension is unused. An extent
    // such as 64x0x8 is rejected because tex_dims would take it for 1-D and lose the depth.
    if (params->width <= 0 || params->height < 0 || params->depth < 0 ||
        (params->depth && !params->height)) {
        QV_ERR(gpu->log, "qv_opengl_wrap: invalid texture extent %dx%dx%d!", params->width,
               params->height, params->depth);
        return nullptr;
    }
    if (!gl_gpu_acquire(gpu))
        return nullptr;
    qv_gpu_gl *p = gl_gpu_of(gpu);
    const GladGLContext &gl = gl_funcs(gpu);
    const bool gles = p->ctx->is_gles;

    qv_fmt fmt = nullptr;
    if (params->texture) {
        assert(params->iformat);
        // The first match wins, so where several formats share an internal format, their order in
        // the GPU's list decides.
        for (int i = 0; i < gpu->num_formats; i++) {
            if (gl_format_of(gpu->formats[i])->iformat == params->iformat) {
                fmt = gpu->formats[i];
                break;
            }
        }
        if (!fmt) {
            QV_ERR(gpu->log, "Failed mapping iformat %d to any equivalent `qv_fmt`",
                   params->iformat);
            gl_gpu_release(gpu);
            return nullptr;
        }
    } else {
        fmt = fb_pseudo_format(gpu, params->framebuffer);
    }

    qv_tex_gl *tex = tex_alloc();
    qv_tex_params &tp = tex->params;
    tp.w = params->width;
    tp.h = params->height;
    tp.d = params->depth;
    tp.format = fmt;
    tp.debug_tag = QV_DEBUG_TAG;
    const gl_format *row = gl_format_of(fmt);
    tex->iformat = row->iformat;
    tex->format = row->format;
    tex->type = row->type;
    // These flags decide what tex_free may delete, so they are set before the first jump to the
    // error exit. Texture 7 without a framebuffer is wrapped, but a framebuffer made for it below
    // is ours. Texture 7 with framebuffer 3 leaves both to the host. With both names 0, the
    // default framebuffer is wrapped and fbo stays 0.
    tex->wrapped = params->texture != 0;
    tex->texture = params->texture;
    tex->fbo = params->framebuffer;
    tex->wrapped_fb = !params->texture || params->framebuffer;
    tex->target = params->target ? params->target : target_of_dims(tex_dims(tp));
    // Declared ahead of the checks because the jumps to the error label may not cross their
    // initialisation.
    const int dims = tex_dims(tp);
    bool readback = false;

    if (params->texture) {
        // GLES has neither 1-D nor rectangle textures: such targets map to nothing.
        const bool gles_lacks = gles && (tex->target == GL_TEXTURE_1D ||
                                         tex->target == GL_TEXTURE_RECTANGLE);
        switch (gles_lacks ? GL_NONE : tex->target) {
        case GL_TEXTURE_1D:
            if (params->height || params->depth) {
                QV_ERR(gpu->log, "Invalid texture dimensions for GL_TEXTURE_1D");
                goto error;
            }
            break;
        case GL_TEXTURE_2D:
            if (params->depth) {
                QV_ERR(gpu->log, "Invalid texture dimensions for GL_TEXTURE_2D");
                goto error;
            }
            break;
        case GL_TEXTURE_3D: break;
        case GL_TEXTURE_RECTANGLE: tex->sampler_type = QV_SAMPLER_RECT; break;
        case GL_TEXTURE_EXTERNAL_OES: tex->sampler_type = QV_SAMPLER_EXTERNAL; break;
        default:
            QV_ERR(gpu->log, "Failed mapping texture target %u to any equivalent "
                             "`qv_sampler_type`", tex->target);
            goto error;
        }

        // A framebuffer supplied by the host is used as it is. It also skips the read-format
        // query, so readback stays false and such a texture is not host readable on GLES.
        if (fmt_renderable(fmt) && tex->target != GL_TEXTURE_EXTERNAL_OES &&
            tex->target != GL_TEXTURE_3D && !params->framebuffer) {
            const GLenum status = attach_fbo(gl, tex);
            gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            if (status != GL_FRAMEBUFFER_COMPLETE) {
                QV_ERR(gpu->log, "Failed creating framebuffer: error code %d", (int) status);
                gl_drain_errors(gpu, "qv_opengl_wrap: fbo");
                goto error;
            }
            if (gles) {
                GLint read_type = 0, read_fmt = 0;
                read_format(gl, tex->fbo, &read_type, &read_fmt);
                // Unlike in gl_tex_create, a mismatch is no error here: the texture is still
                // wrapped, just without host_readable.
                readback = reads_back(tex, fmt, read_type, read_fmt);
            } else {
                readback = true;
            }
            if (!gl_drain_errors(gpu, "qv_opengl_wrap: fbo"))
                goto error;
        }

        // External textures take no transfers (GL refuses their target
        // there); on GLES only a framebuffer can read a texture back.
        const bool external = tex->target == GL_TEXTURE_EXTERNAL_OES;
        tp.sampleable = fmt->caps & QV_FMT_CAP_SAMPLEABLE;
        tp.storable = fmt->caps & QV_FMT_CAP_STORABLE;
        tp.host_writable = !fmt->opaque && !external;
        tp.host_readable = !external && (readback || (!gles && (fmt->caps &
                                                                  QV_FMT_CAP_HOST_READABLE)));
        if (tex->fbo || tex->wrapped_fb) {
            tp.renderable = fmt_renderable(fmt);
            // Blits are limited to 2-D textures, the same rule gl_tex_create enforces.
            if (dims == 2 && (fmt->caps & QV_FMT_CAP_BLITTABLE))
                tp.blit_src = tp.blit_dst = true;
        }
    } else {
        // There is no texture object behind a bare framebuffer, so sampleable, storable and
        // host_writable stay false: each would need a texture to bind. Reading works through the
        // framebuffer, provided its component type is known.
        tp.renderable = true;
        tp.blit_src = tp.blit_dst = dims == 2;
        tp.host_readable = !fmt->opaque;
    }
    // Has to follow both branches above, since they set the usage flags it reads.
    tex->barrier = barrier_bits(tp);
    gl_gpu_release(gpu);
    return tex;

error:
    // The host's texture and framebuffer survive this, as the wrapped flags are already set. Only
    // a framebuffer made by attach_fbo is deleted with the structure.
    tex_free(gpu, tex);
    gl_gpu_release(gpu);
    return nullptr;
}

// Reads stored fields without calling GL, so the context is not acquired. Ownership does not move:
// the names stay valid only as long as the texture does, unless the host supplied them. The out
// pointers may each be null, and they are not written when the call returns 0.
unsigned int qv_opengl_unwrap(qv_gpu gpu, qv_tex t, unsigned int *out_target, int *out_iformat,
                              unsigned int *out_fbo)
{
    if (!interop_gpu_ok(gpu, "qv_opengl_unwrap"))
        return 0;
    if (!t) {
        QV_ERR(gpu->log, "qv_opengl_unwrap: no texture given!");
        return 0;
    }
    qv_tex_gl *tex = gl_tex_of(t);
    if (!tex->texture) {
        QV_ERR(gpu->log, "Trying to call `qv_opengl_unwrap` on a pseudo-texture (perhaps "
                         "obtained by `qv_swapchain_start_frame`?)");
        return 0;
    }
    if (out_target)
        *out_target = tex->target;
    if (out_iformat)
        *out_iformat = tex->iformat;
    // A value of 0 means that the texture has no framebuffer object, for example because it is
    // only sampled.
    if (out_fbo)
        *out_fbo = tex->fbo;
    return tex->texture;
}
