// Helpers of every OpenGL operation: acquiring the GPU's context, draining
// the GL and EGL error queues, fence callbacks, feature tests and the names
// of GL and EGL codes.
#include <cstring>

#include "common.h"

namespace {

// Logs and counts the pending GL errors; true when there were none.
bool drain_gl(qv_gpu gpu, const char *op)
{
    qv_gpu_gl *p = gl_gpu_of(gpu);
    const GladGLContext &gl = gl_funcs(gpu);
    bool ok = true;
    // Each GetError call returns one recorded error and clears it, so several may be pending and
    // the loop runs until none is left.
    for (GLenum err; (err = gl.GetError()) != GL_NO_ERROR;) {
        QV_ERR(gpu->log, "%s: OpenGL error: %s", op, gl_error_name(err));
        p->failed = true;
        ok = false;
    }
    return ok;
}

} // namespace

// Each successful acquire must be paired with gl_gpu_release. A failure leaves nothing to release
// and marks the GPU as failed.
bool gl_gpu_acquire(qv_gpu gpu)
{
    qv_gpu_gl *p = gl_gpu_of(gpu);
    if (gl_ctx_acquire(p->ctx))
        return true;
    p->failed = true;
    return false;
}

void gl_gpu_release(qv_gpu gpu)
{
    gl_ctx_release(gl_gpu_of(gpu)->ctx);
}

// Call with the context acquired. Finished callbacks run from here too, so they execute inside
// whatever operation is checking for errors and under the locks it holds. The result covers only
// errors pending on entry; one met while polling sets `failed` but does not change it.
bool gl_drain_errors(qv_gpu gpu, const char *op)
{
    bool ok = drain_gl(gpu, op);
    gl_poll_callbacks(gpu);
    return ok;
}

bool egl_drain_errors(qv_gpu gpu, const char *op)
{
    qv_gpu_gl *p = gl_gpu_of(gpu);
    bool ok = true;
    // eglGetError resets the thread's error to EGL_SUCCESS as it reports it, which is what ends
    // the loop.
    for (EGLint err; (err = eglGetError()) != EGL_SUCCESS;) {
        QV_ERR(gpu->log, "%s: EGL error: %s", op, egl_error_name(err));
        p->failed = true;
        ok = false;
    }
    // Polling issues GL calls, so the GL context must be current here although the errors checked
    // are EGL's.
    gl_poll_callbacks(gpu);
    return ok;
}

void gl_poll_callbacks(qv_gpu gpu)
{
    qv_gpu_gl *p = gl_gpu_of(gpu);
    const GladGLContext &gl = gl_funcs(gpu);
    while (p->callbacks.num > 0) {
        // The oldest entry first: once it is pending, all younger ones are.
        gl_callback cb = p->callbacks[0];
        // A zero timeout only tests the fence and never blocks.
        GLenum res = gl.ClientWaitSync(cb.sync, 0, 0);
        if (res == GL_TIMEOUT_EXPIRED)
            return;
        // `cb` is a copy, and its entry is removed before the function runs, so a callback that
        // leads back into polling does not find itself in the queue again. With fences A and B
        // signaled and C pending, A and B run in order and C stays first.
        qv_array_remove_at(p->callbacks, 0);
        gl.DeleteSync(cb.sync);
        if (res == GL_ALREADY_SIGNALED || res == GL_CONDITION_SATISFIED) {
            cb.fn(cb.priv);
        } else {
            p->failed = true;
            // Uses drain_gl rather than gl_drain_errors, which would call this function again.
            drain_gl(gpu, "gl_poll_callbacks");
        }
    }
}

// The fence covers the GL commands issued before this call. `fn` is not run here but by a later
// poll, on the thread that does the polling, so `priv` must stay valid until then. Appending keeps
// the queue in fence order, which the early return in gl_poll_callbacks relies on.
void gl_add_callback(qv_gpu gpu, void (*fn)(void *priv), void *priv)
{
    qv_gpu_gl *p = gl_gpu_of(gpu);
    gl_callback cb = {fn, priv, gl_funcs(gpu).FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0)};
    qv_array_append(p, p->callbacks, cb);
}

// Versions are written as major times ten plus minor, so 32 means 3.2. A version of 0 skips that
// test, and a null `ext` skips the extension look-up. With `gl_ver` 32, a 3.1 desktop context (31)
// fails the version test but still passes if it lists the extension.
bool gl_has_feature(qv_gpu gpu, const char *ext, int gl_ver, int gles_ver)
{
    const qv_gpu_gl *p = gl_gpu_of(gpu);
    if (gl_ver && p->gl_ver >= gl_ver)
        return true;
    if (gles_ver && p->gles_ver >= gles_ver)
        return true;
    return ext && gl_ctx_has_extension(p->ctx, ext);
}

// Returns string literals, so the result needs no freeing and is never null, even for unlisted
// codes.
const char *gl_error_name(GLenum err)
{
    switch (err) {
    case GL_NO_ERROR: return "GL_NO_ERROR";
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
    case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    default: return "unknown error";
    }
}

const char *egl_error_name(EGLint err)
{
    switch (err) {
    case EGL_SUCCESS: return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED: return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS: return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC: return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE: return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG: return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT: return "EGL_BAD_CONTEXT";
    case EGL_BAD_CURRENT_SURFACE: return "EGL_BAD_CURRENT_SURFACE";
    case EGL_BAD_DISPLAY: return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH: return "EGL_BAD_MATCH";
    case EGL_BAD_NATIVE_PIXMAP: return "EGL_BAD_NATIVE_PIXMAP";
    case EGL_BAD_NATIVE_WINDOW: return "EGL_BAD_NATIVE_WINDOW";
    case EGL_BAD_PARAMETER: return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE: return "EGL_BAD_SURFACE";
    default: return "unknown error";
    }
}

// Takes a framebuffer completeness status, not an error code. glCheckFramebufferStatus returns 0
// when the call itself fails, which ends in the default case; the reason is then in the GL error
// queue.
const char *gl_fb_status_name(GLenum status)
{
    switch (status) {
    case GL_FRAMEBUFFER_COMPLETE: return "GL_FRAMEBUFFER_COMPLETE";
    case GL_FRAMEBUFFER_UNDEFINED: return "GL_FRAMEBUFFER_UNDEFINED";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
        return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER: return "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER";
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER: return "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER";
    case GL_FRAMEBUFFER_UNSUPPORTED: return "GL_FRAMEBUFFER_UNSUPPORTED";
    case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE: return "GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE";
    case GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS:
        return "GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS";
    default: return "unknown status";
    }
}
