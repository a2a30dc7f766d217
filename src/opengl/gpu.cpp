// The OpenGL GPU object: capability and limit detection, the read-back probe
// on GLES, the operation table, and flush, finish, failed state and destroy.
#include <cstdio>
#include <cstring>

#include "../os.h"
#include "common.h"

namespace {

// Builds the GPU object from a live context and carries the calls that act on the GPU as a whole.
// Creation copies this table into the object, turns version and extension checks into limits and
// flags that the buffer and pass code later reads, probes the formats and hands the object to
// qv_gpu_finalize. Each step that talks to GL sits between gl_gpu_acquire and gl_gpu_release,
// except creation, which uses the given context directly. Operations left null here are ones this
// backend does not offer.
constexpr qv_gpu_priv gl_priv = {
    .dp = nullptr,
    .impl = {
        .destroy = gl_gpu_destroy,
        .tex_destroy = gl_tex_destroy,
        .buf_destroy = gl_buf_destroy,
        .pass_destroy = gl_pass_destroy,
        .sync_destroy = nullptr,
        .timer_destroy = gl_timer_destroy,
        .tex_create = gl_tex_create,
        .tex_invalidate = gl_tex_invalidate,
        .tex_clear_ex = gl_tex_clear,
        .tex_blit = gl_tex_blit,
        .tex_upload = gl_tex_upload,
        .tex_download = gl_tex_download,
        .tex_poll = nullptr,
        .buf_create = gl_buf_create,
        .buf_write = gl_buf_write,
        .buf_read = gl_buf_read,
        .buf_copy = gl_buf_copy,
        .buf_export = nullptr,
        .buf_poll = gl_buf_poll,
        .desc_namespace = gl_desc_namespace,
        .pass_create = gl_pass_create,
        .pass_run = gl_pass_run,
        .sync_create = nullptr,
        .tex_export = nullptr,
        .timer_create = gl_timer_create,
        .timer_query = gl_timer_query,
        .gpu_flush = gl_gpu_flush,
        .gpu_finish = gl_gpu_finish,
        .gpu_is_failed = gl_gpu_is_failed,
    },
};

// A non-negative integer state value as an unsigned size.
size_t get_size(const GladGLContext &gl, GLenum pname)
{
    // Starts at zero because a GL query that raises an error leaves its output untouched, so an
    // unknown enum reads as 0, meaning not supported.
    GLint64 v = 0;
    if (gl.GetInteger64v) {
        gl.GetInteger64v(pname, &v);
    } else {
        // Without the 64-bit query the value comes through a 32-bit one and is widened.
        GLint i = 0;
        gl.GetIntegerv(pname, &i);
        v = i;
    }
    return v > 0 ? (size_t) v : 0;
}

// Clamps like get_size: a driver answer of -1 becomes 0 instead of wrapping to 4294967295.
uint32_t get_u32(const GladGLContext &gl, GLenum pname)
{
    GLint v = 0;
    gl.GetIntegerv(pname, &v);
    return v > 0 ? (uint32_t) v : 0;
}

uint32_t get_u32_indexed(const GladGLContext &gl, GLenum pname, GLuint index)
{
    GLint v = 0;
    gl.GetIntegeri_v(pname, index, &v);
    return v > 0 ? (uint32_t) v : 0;
}

// GLSL version as major * 100 + minor, read from the first digit on (GLES
// strings start with words, e.g. "OpenGL ES GLSL ES 3.20"); 0 when none.
int parse_glsl_version(const char *str)
{
    if (!str)
        return 0;
    // Skips to the first digit, so "OpenGL ES GLSL ES 3.20" is scanned from "3.20" and gives 3 *
    // 100 + 20 = 320.
    while (*str && (*str < '0' || *str > '9'))
        str++;
    int major = 0, minor = 0;
    // Both numbers must be present; a string with only a major number counts as unreadable and
    // gives 0.
    if (sscanf(str, "%d.%d", &major, &minor) != 2 || major < 0 || minor < 0)
        return 0;
    return major * 100 + minor;
}

// Whether the implementation reads a GL_R8 framebuffer back as GL_RED /
// GL_UNSIGNED_BYTE, i.e. without loss. The framebuffer is bound for reading
// too: the implementation read format describes the read framebuffer.
bool probe_readback(const GladGLContext &gl)
{
    GLuint tex = 0, fbo = 0;
    gl.GenTextures(1, &tex);
    gl.BindTexture(GL_TEXTURE_2D, tex);
    // Null data allocates the storage without filling it; only the format matters, as no pixel is
    // ever read.
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, 64, 64, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.GenFramebuffers(1, &fbo);
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    GLint read_type = 0, read_fmt = 0;
    gl.GetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &read_type);
    gl.GetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &read_fmt);
    // The two queries above depend on the bound framebuffer, so it is unbound only after them and
    // before its deletion.
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &fbo);
    gl.DeleteTextures(1, &tex);
    return read_type == GL_UNSIGNED_BYTE && read_fmt == GL_RED;
}

// Finishes the GPU and runs every pending fence callback.
void finish_callbacks(qv_gpu_gl *p)
{
    // Without the context no callback can be run, so the list stays as it is.
    if (!gl_gpu_acquire(p))
        return;
    // gl_gpu_finish acquires the context again while it is held here, so acquire and release must
    // nest. Finishing first lets the pending fences signal, which the polling loop below waits
    // for.
    gl_gpu_finish(p);
    while (p->callbacks.num > 0)
        gl_poll_callbacks(p);
    gl_gpu_release(p);
}

} // namespace

qv_gpu qv_gpu_create_gl(qv_log log, gl_ctx *ctx, const qv_opengl_params *params)
{
    qv_gpu_gl *p = qv_znew<qv_gpu_gl>(nullptr);
    p->log = log;
    p->priv = gl_priv;
    p->ctx = ctx;
    p->egl_display = params->egl_display;
    p->egl_context = params->egl_context;
    const GladGLContext &gl = ctx->gl;
    const bool gles = ctx->is_gles;
    const int ver = ctx->major * 10 + ctx->minor;
    // Exactly one of the two versions is nonzero. Both use major * 10 + minor, so OpenGL 4.6 is
    // 46, the same scale as the numbers passed to gl_has_feature.
    p->gl_ver = gles ? 0 : ver;
    p->gles_ver = gles ? ver : 0;
    p->has_readback = true;

    // GLSL dialect.
    const char *glsl_str = (const char *) gl.GetString(GL_SHADING_LANGUAGE_VERSION);
    if (glsl_str)
        QV_INFO(log, "    GL_SHADING_LANGUAGE_VERSION: %s", glsl_str);
    p->glsl.gles = gles;
    p->glsl.version = parse_glsl_version(glsl_str);
    // An unreadable version string is fatal on desktop GL. On GLES the version is derived from the
    // context: 3.0 and up gives 300, anything older gives 100, which the check below then refuses.
    if (!p->glsl.version) {
        if (!gles)
            goto error;
        p->glsl.version = p->gles_ver >= 30 ? 300 : 100;
    }
    if (p->glsl.version < 130) {
        QV_FATAL(log, "GLSL version too old (%d < %d), please use a newer OpenGL "
                 "implementation or downgrade libquivel!", p->glsl.version, 130);
        goto error;
    }

    // The compute limits are queried only when the feature exists; otherwise they stay zero and
    // glsl.compute stays false, which also leaves compute_queues at 0 further down.
    if (gl_has_feature(p, "GL_ARB_compute_shader", 43, 0)) {
        p->glsl.compute = true;
        p->glsl.max_shmem_size = get_size(gl, GL_MAX_COMPUTE_SHARED_MEMORY_SIZE);
        p->glsl.max_group_threads = get_u32(gl, GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS);
        for (GLuint i = 0; i < 3; i++) {
            p->glsl.max_group_size[i] = get_u32_indexed(gl, GL_MAX_COMPUTE_WORK_GROUP_SIZE, i);
            p->limits.max_dispatch[i] = get_u32_indexed(gl, GL_MAX_COMPUTE_WORK_GROUP_COUNT, i);
        }
    }

    if (gl_has_feature(p, "GL_ARB_texture_gather", 40, 0)) {
        GLint comps = 0, min_off = 0, max_off = 0;
        gl.GetIntegerv(GL_MAX_PROGRAM_TEXTURE_GATHER_COMPONENTS_ARB, &comps);
        gl.GetIntegerv(GL_MIN_PROGRAM_TEXTURE_GATHER_OFFSET, &min_off);
        gl.GetIntegerv(GL_MAX_PROGRAM_TEXTURE_GATHER_OFFSET, &max_off);
        p->gather_comps = comps;
        p->glsl.min_gather_offset = (int16_t) min_off;
        p->glsl.max_gather_offset = (int16_t) max_off;
    }

    {
        qv_gpu_limits &l = p->limits;
        // Calls from several threads need the context moved between them, which is possible only
        // if the host gave a make_current callback.
        l.thread_safe = params->make_current != nullptr;
        l.callbacks = gl_has_feature(p, "GL_ARB_sync", 32, 30);
        if (gl_has_feature(p, "GL_ARB_pixel_buffer_object", 31, 0)) {
            // No GL limit is queried for plain buffer size, so the maximum is left open and a too
            // large request shows up as a GL error in gl_buf_create.
            l.max_buf_size = SIZE_MAX;
            l.max_vbo_size = l.max_buf_size;
        }
        if (gl_has_feature(p, "GL_ARB_uniform_buffer_object", 31, 0))
            l.max_ubo_size = get_size(gl, GL_MAX_UNIFORM_BLOCK_SIZE);
        if (gl_has_feature(p, "GL_ARB_shader_storage_buffer_object", 43, 0))
            l.max_ssbo_size = get_size(gl, GL_MAX_SHADER_STORAGE_BLOCK_SIZE);
        if (gl_has_feature(p, "GL_ARB_buffer_storage", 44, 0)) {
            // Persistent mapping needs buffer storage. The limit follows max_buf_size, so it stays
            // 0 if pixel buffer objects were not found above.
            l.max_mapped_size = l.max_buf_size;
            const char *vendor = (const char *) gl.GetString(GL_VENDOR);
            // An exact match on the vendor string; a null or differently spelled vendor leaves
            // host_cached false.
            l.host_cached = vendor && (strcmp(vendor, "AMD") == 0 ||
                                       strcmp(vendor, "NVIDIA Corporation") == 0);
        }

        l.max_tex_2d_dim = get_u32(gl, GL_MAX_TEXTURE_SIZE);
        if (gl_has_feature(p, "GL_EXT_texture3D", 21, 30))
            l.max_tex_3d_dim = get_u32(gl, GL_MAX_3D_TEXTURE_SIZE);
        // GLES has no 1-D textures.
        if (p->gl_ver >= 21)
            l.max_tex_1d_dim = l.max_tex_2d_dim;
        l.blittable_1d_3d = false;
        l.buf_transfer = true;

        // This query counts four-component vectors, hence the factor: 256 vectors make 1024
        // components. The other one counts components directly.
        if (gles && p->gles_ver < 30)
            l.max_variable_comps = (size_t) get_u32(gl, GL_MAX_FRAGMENT_UNIFORM_VECTORS) * 4;
        else
            l.max_variable_comps = get_u32(gl, GL_MAX_FRAGMENT_UNIFORM_COMPONENTS);

        l.align_vertex_stride = 1;
        l.align_tex_xfer_pitch = 4;
        l.align_tex_xfer_offset = 32;
        // A context has a single command stream, so there is one queue, and compute shares it when
        // present.
        l.fragment_queues = 1;
        l.compute_queues = p->glsl.compute ? 1 : 0;
    }

    // dma-buf: the flags describe what the EGL stack offers, but the texture
    // code imports and exports no dma-bufs, so no such handle is announced.
    if (p->egl_display) {
        p->has_egl_storage = gl_ctx_has_extension(ctx, "GL_EXT_EGL_image_storage");
        p->has_egl_import = gl_ctx_has_extension(ctx, "GL_OES_EGL_image_external");
        p->has_modifiers = gl_ctx_has_extension(ctx, "EGL_EXT_image_dma_buf_import_modifiers");
    }

    // Pinned memory works on whole pages, so host pointers must be aligned to the page size.
    // gl_buf_create handles these imports.
    if (gl_ctx_has_extension(ctx, "GL_AMD_pinned_memory")) {
        p->import_caps.buf |= QV_HANDLE_HOST_PTR;
        p->limits.align_host_ptr = qv_os_page_size();
    }

    // These flags choose code paths later: has_vao decides how run_raster keeps attribute
    // pointers, and has_queries whether gl_timer_create makes a timer at all.
    p->has_vao = gl_has_feature(p, "GL_ARB_vertex_array_object", 30, 0);
    p->has_invalidate_fb = gl_has_feature(p, "GL_ARB_invalidate_subdata", 43, 30);
    p->has_invalidate_tex = gl_has_feature(p, "GL_ARB_invalidate_subdata", 43, 0);
    p->has_queries = gl_has_feature(p, "GL_ARB_timer_query", 33, 0);
    p->has_storage = gl_has_feature(p, "GL_ARB_shader_image_load_store", 42, 0);

    // Only GLES limits glReadPixels to a few format pairs, so desktop GL skips the probe and keeps
    // has_readback true.
    if (gles && !probe_readback(gl)) {
        QV_INFO(log, "GPU does not seem to support lossless texture readback, restricting "
                "readback capabilities! This is a GLES/driver limitation, there is little we "
                "can do to work around it.");
        p->has_readback = false;
    }

    // Probing may trip over queries the driver does not know; that limits
    // what the GPU offers but does not make it unusable.
    if (!gl_drain_errors(p, "qv_gpu_create_gl")) {
        QV_WARN(log, "Encountered errors while detecting GPU capabilities... ignoring, but "
                "expect limitations/issues");
        // Draining the errors has marked the GPU as failed; the mark is taken back so that later
        // calls are not refused because of a probe.
        p->failed = false;
    }

    {
        qv_log_level_cap(log, QV_LOG_INFO);
        const bool ok = gl_setup_formats(p);
        // The cap is lifted before the result is tested, so that neither outcome leaves the log
        // restricted.
        qv_log_level_cap(log, 0);
        if (!ok)
            goto error;
    }

    return qv_gpu_finalize(p);

error:
    // Works on a half-built object, since it needs only the context and the callback list.
    gl_gpu_destroy(p);
    return nullptr;
}

qv_opengl qv_opengl_get(qv_gpu gpu)
{
    // The backend is recognised by its destroy function from the table above; the check must come
    // before the downcast, which is valid only for a GPU made here.
    if (!qv_gpu_is_backend(gpu, gl_gpu_destroy))
        return nullptr;
    return gl_gpu_of(gpu)->ctx;
}

void gl_gpu_destroy(qv_gpu gpu)
{
    qv_gpu_gl *p = gl_gpu_of(gpu);
    // Callbacks must run before the free, because they are stored in the object itself.
    finish_callbacks(p);
    qv_free(p);
}

void gl_gpu_flush(qv_gpu gpu)
{
    if (!gl_gpu_acquire(gpu))
        return;
    gl_funcs(gpu).Flush();
    gl_drain_errors(gpu, "gl_gpu_flush");
    gl_gpu_release(gpu);
}

void gl_gpu_finish(qv_gpu gpu)
{
    if (!gl_gpu_acquire(gpu))
        return;
    gl_funcs(gpu).Finish();
    gl_drain_errors(gpu, "gl_gpu_finish");
    gl_gpu_release(gpu);
}

bool gl_gpu_is_failed(qv_gpu gpu)
{
    return gl_gpu_of(gpu)->failed;
}
