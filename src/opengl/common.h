// Inside of the OpenGL backend: the context with its lock and function table,
// the private parts of GPU, textures, buffers, timers and passes, and every
// operation by the file that holds it.
#pragma once

#include <cstdint>
#include <mutex>

#include <glad/egl.h>
#include <glad/gl.h>

#include <vorerovez/opengl.h>

#include "gpu.h"
#include "log.h"
#include "qv_alloc.h"

// ---------------------------------------------------------------------------
// The context (context.cpp)

// The private part of qv_opengl_t; one allocation holds both (made with
// placement new, destroyed by qv_opengl_destroy).
struct gl_ctx : qv_opengl_t {
    qv_log log;
    qv_opengl_params params;
    bool gl_debug;  // the GL debug callback is installed
    bool egl_debug; // the EGL debug callback is installed
    bool is_gles;   // loaded as OpenGL ES
    bool egl_builtin; // EGL was loaded by the built-in loader (unloaded at destroy)
    bool egl_loaded;  // this context counts as a user of the process-wide EGL table
    std::recursive_mutex lock;
    int count;      // nested acquisitions
    GladGLContext gl; // the context's GL or GLES function table
    qv_array<const char *> exts; // backs qv_opengl_t::extensions
};

inline gl_ctx *gl_ctx_of(qv_opengl gl)
{
    return static_cast<gl_ctx *>(const_cast<qv_opengl_t *>(gl));
}

// Enters the lock and makes the context current (outermost entry only);
// false (lock left) when it cannot be made current.
bool gl_ctx_acquire(gl_ctx *ctx);
void gl_ctx_release(gl_ctx *ctx);
bool gl_ctx_has_extension(const gl_ctx *ctx, const char *name);

// The process-wide EGL table is shared by every context with an EGL display;
// loading counts users and the last user unloads (context.cpp).
bool gl_egl_load(gl_ctx *ctx);
void gl_egl_unload(gl_ctx *ctx);

// A callback that runs once its fence has signalled.
struct gl_callback {
    void (*fn)(void *priv);
    void *priv;
    GLsync sync;
};

// ---------------------------------------------------------------------------
// The GPU (gpu.cpp, formats.cpp, gpu_buf.cpp)

struct qv_gpu_gl : qv_gpu_internal {
    gl_ctx *ctx;
    bool failed;
    EGLDisplay egl_display;
    EGLContext egl_context;
    qv_array<gl_callback> callbacks;
    int buf_counter;
    int gl_ver;   // major * 10 + minor; 0 on GLES
    int gles_ver; // the same for GLES; 0 on desktop GL
    bool has_storage, has_invalidate_fb, has_invalidate_tex, has_vao, has_queries,
        has_modifiers, has_readback, has_egl_storage, has_egl_import;
    int gather_comps;
};

inline qv_gpu_gl *gl_gpu_of(qv_gpu gpu)
{
    return static_cast<qv_gpu_gl *>(const_cast<qv_gpu_t *>(gpu));
}

// The context's function table of a GPU.
inline const GladGLContext &gl_funcs(qv_gpu gpu)
{
    return gl_gpu_of(gpu)->ctx->gl;
}

// Acquires the GPU's context; a failure marks the GPU failed.
bool gl_gpu_acquire(qv_gpu gpu);
void gl_gpu_release(qv_gpu gpu);

// Creates the GPU with the context acquired (gpu.cpp).
qv_gpu qv_gpu_create_gl(qv_log log, gl_ctx *ctx, const qv_opengl_params *params);

// Whether the GPU's versions or extensions offer a feature (versions are
// major * 10 + minor; 0 = not by version).
bool gl_has_feature(qv_gpu gpu, const char *ext, int gl_ver, int gles_ver);

// Drains glGetError, logging "%s: OpenGL error: %s" and marking the GPU
// failed; then polls the fence callbacks. True when no error was seen
// (utils.cpp).
bool gl_drain_errors(qv_gpu gpu, const char *op);
bool egl_drain_errors(qv_gpu gpu, const char *op);
void gl_poll_callbacks(qv_gpu gpu);
const char *gl_error_name(GLenum err);
const char *egl_error_name(EGLint err);
const char *gl_fb_status_name(GLenum status);
// Appends {fn, priv, a new fence} to the GPU's callbacks.
void gl_add_callback(qv_gpu gpu, void (*fn)(void *priv), void *priv);

// One row of the format table (formats.cpp).
struct gl_format {
    GLint iformat;
    GLenum format, type;
    qv_fmt_t tmpl;
};

bool gl_setup_formats(qv_gpu_internal *gpu);

// Every format of an OpenGL GPU (table formats and the pseudo formats of
// wrapped framebuffers) is the `fmt` of one of these, next to its row.
struct gl_fmt {
    qv_fmt_t fmt;
    const gl_format *row;
};

// The table row of one of the GPU's formats.
inline const gl_format *gl_format_of(qv_fmt fmt)
{
    return reinterpret_cast<const gl_fmt *>(fmt)->row;
}

// The identity of a native format, the same in every run (program blobs
// are keyed by it): internal format, format and type. GL enums fit 16 bits.
inline uint64_t gl_format_signature(const gl_format &row)
{
    return (uint64_t) (uint32_t) row.iformat << 32 | (uint64_t) (row.format & 0xFFFF) << 16 |
           (uint64_t) (row.type & 0xFFFF);
}

struct qv_buf_gl : qv_buf_t {
    uint64_t serial;
    GLuint buffer;
    size_t import_offset;
    GLsync fence;
    GLbitfield barrier;
    bool mapped;
};

inline qv_buf_gl *gl_buf_of(qv_buf buf)
{
    return static_cast<qv_buf_gl *>(const_cast<qv_buf_t *>(buf));
}

qv_buf gl_buf_create(qv_gpu gpu, const qv_buf_params *params);
void gl_buf_destroy(qv_gpu gpu, qv_buf buf);
void gl_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size);
bool gl_buf_read(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size);
void gl_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                 size_t size);
bool gl_buf_poll(qv_gpu gpu, qv_buf buf, uint64_t timeout);

struct qv_timer_gl : qv_timer_t {
    GLuint query[8];
    int index_write, index_read; // equal: empty
};

qv_timer gl_timer_create(qv_gpu gpu);
void gl_timer_destroy(qv_gpu gpu, qv_timer timer);
uint64_t gl_timer_query(qv_gpu gpu, qv_timer timer);
// Around timed work (textures, passes); a NULL timer does nothing.
void gl_timer_begin(qv_gpu gpu, qv_timer timer);
void gl_timer_end(qv_gpu gpu, qv_timer timer);

// ---------------------------------------------------------------------------
// Textures (gpu_tex.cpp)

struct qv_tex_gl : qv_tex_t {
    GLenum target;
    GLuint texture;
    bool wrapped;
    GLuint fbo;
    bool wrapped_fb;
    GLbitfield barrier;
    GLenum format;
    GLint iformat;
    GLenum type;
    EGLImageKHR image;
    int fd;
};

inline qv_tex_gl *gl_tex_of(qv_tex tex)
{
    return static_cast<qv_tex_gl *>(const_cast<qv_tex_t *>(tex));
}

qv_tex gl_tex_create(qv_gpu gpu, const qv_tex_params *params);
void gl_tex_destroy(qv_gpu gpu, qv_tex tex);
void gl_tex_invalidate(qv_gpu gpu, qv_tex tex);
void gl_tex_clear(qv_gpu gpu, qv_tex tex, const qv_clear_color color);
void gl_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params);
bool gl_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params);
bool gl_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params);

// ---------------------------------------------------------------------------
// Passes (gpu_pass.cpp)

int gl_desc_namespace(qv_gpu gpu, qv_desc_type type);
qv_pass gl_pass_create(qv_gpu gpu, const qv_pass_params *params);
void gl_pass_destroy(qv_gpu gpu, qv_pass pass);
void gl_pass_run(qv_gpu gpu, const qv_pass_run_params *params);

// ---------------------------------------------------------------------------
// The GPU's remaining operations (gpu.cpp)

void gl_gpu_destroy(qv_gpu gpu);
void gl_gpu_flush(qv_gpu gpu);
void gl_gpu_finish(qv_gpu gpu);
bool gl_gpu_is_failed(qv_gpu gpu);
