// The OpenGL swapchain: a host framebuffer wrapped as a pseudo-texture at the
// size the host announces, presented by the host's callback and paced by
// fences after each submitted frame.
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include <vorerovez/colorspace.h>
#include <vorerovez/opengl.h>

#include "../swapchain.h"
#include "common.h"

namespace {

// Wraps a host framebuffer as `fb`, lends it out one frame at a time and limits how many submitted
// frames the GPU may lag behind. A sized resize creates `fb`, start_frame hands it out with its
// color description, submit_frame queues a fence behind the frame's commands, and swap_buffers
// runs the host's callback and then waits on the oldest fences. A resize must succeed before the
// first frame, and an open frame must be submitted before the size or framebuffer can change.
// These calls serialize on `lock`, and those that issue GL themselves acquire the GPU's context
// after taking it.
struct qv_swapchain_gl : qv_swapchain_t {
    qv_opengl_swapchain_params params;
    qv_opengl gl;

    // The swapchain is logically locked from a successful start_frame to the
    // end of submit_frame: `frame_started` and `frame_thread` say by whom.
    // `lock` itself is only held inside one call, so the thread with the open
    // frame can still call resize or update_fb (which refuse) without waiting
    // on itself; other threads wait on `frame_done` until the frame ends.
    std::mutex lock;
    std::condition_variable frame_done;
    bool frame_started;
    std::thread::id frame_thread;

    // Set once at creation. When false, submit_frame queues no fences and swap_buffers has nothing
    // to wait for.
    bool has_sync;
    qv_tex fb; // the wrapped framebuffer; NULL until the first sized resize
    qv_array<GLsync> vsync_fences; // oldest first
};

// The cast is unchecked, so the handle must belong to this backend. The public update_fb therefore
// compares `impl.destroy` before calling this.
qv_swapchain_gl *sw_of(qv_swapchain sw)
{
    return static_cast<qv_swapchain_gl *>(sw);
}

// Takes the swapchain's lock, waiting while another thread has a frame open.
std::unique_lock<std::mutex> sw_enter(qv_swapchain_gl *p)
{
    std::unique_lock<std::mutex> lk(p->lock);
    const std::thread::id self = std::this_thread::get_id();
    // The wait also ends when the calling thread itself owns the open frame, so callers still have
    // to test `frame_started` after this returns.
    p->frame_done.wait(lk, [&] { return !p->frame_started || p->frame_thread == self; });
    return lk;
}

// The caller must hold `lock`. Woken threads re-test their condition only once the caller lets go
// of it.
void gl_sw_end_frame(qv_swapchain_gl *p)
{
    p->frame_started = false;
    p->frame_thread = std::thread::id();
    p->frame_done.notify_all();
}

void gl_sw_destroy(qv_swapchain sw)
{
    qv_swapchain_gl *p = sw_of(sw);
    qv_gpu gpu = p->gpu;

    // Pending work is flushed before the fences and the framebuffer wrapper it may refer to are
    // deleted.
    qv_gpu_flush(gpu);
    if (p->vsync_fences.num && gl_gpu_acquire(gpu)) {
        const GladGLContext &gl = gl_funcs(gpu);
        for (GLsync fence : p->vsync_fences)
            gl.DeleteSync(fence);
        gl_gpu_release(gpu);
    }
    qv_tex_destroy(gpu, &p->fb);
    // The object was built by placement new in qv_zalloc memory, so the destructor is run by hand
    // before the memory is freed.
    p->~qv_swapchain_gl();
    qv_free(p);
}

int gl_sw_latency(qv_swapchain sw)
{
    // Read without the lock: the depth is set at creation, and update_fb replaces only
    // `params.framebuffer`.
    return sw_of(sw)->params.swapchain_depth;
}

bool gl_sw_resize(qv_swapchain sw, int *width, int *height)
{
    qv_swapchain_gl *p = sw_of(sw);
    std::unique_lock<std::mutex> lk = sw_enter(p);

    // Tested before the open-frame check, so asking for the current size succeeds even during a
    // frame and keeps the existing wrapper.
    if (p->fb && p->fb->params.w == *width && p->fb->params.h == *height)
        return true;

    if (p->frame_started) {
        // During a frame only a 0x0 query is answered. `fb` is set here, because start_frame
        // refuses to open a frame without it.
        if (*width || *height) {
            QV_ERR(p->log, "Tried resizing the swapchain while a frame was in progress! "
                           "Please submit the current frame first.");
            return false;
        }
        *width = p->fb->params.w;
        *height = p->fb->params.h;
        return true;
    }

    // If either dimension is zero the current wrapper is kept and its size reported: 0x0 on a
    // 1280x720 swapchain returns 1280x720.
    if (*width && *height) {
        qv_tex_destroy(p->gpu, &p->fb);
        qv_opengl_wrap_params wp = {};
        wp.framebuffer = (unsigned int) p->params.framebuffer.id;
        wp.width = *width;
        wp.height = *height;
        p->fb = qv_opengl_wrap(p->gpu, &wp);
        // A failed wrap leaves `fb` null, so start_frame refuses until a later resize succeeds.
        if (!p->fb) {
            QV_ERR(p->log, "Failed wrapping OpenGL framebuffer!");
            return false;
        }
    }

    if (!p->fb) {
        QV_ERR(p->log, "Tried calling `qv_swapchain_resize` with unknown size! This is "
                       "forbidden for OpenGL. The first call to `qv_swapchain_resize` must "
                       "include the width and height of the swapchain, because there's no "
                       "way to figure this out from within the API.");
        return false;
    }

    *width = p->fb->params.w;
    *height = p->fb->params.h;
    return true;
}

bool gl_sw_start_frame(qv_swapchain sw, qv_swapchain_frame *out_frame)
{
    qv_swapchain_gl *p = sw_of(sw);
    std::unique_lock<std::mutex> lk = sw_enter(p);

    if (!p->fb) {
        QV_ERR(p->log, "Unknown framebuffer size. Please call `qv_swapchain_resize` before "
                       "`qv_swapchain_start_frame` for OpenGL swapchains!");
        return false;
    }
    // Only the thread that owns the open frame gets here with the flag set; other threads waited
    // in sw_enter.
    if (p->frame_started) {
        QV_ERR(p->log, "Attempted calling `qv_swapchain_start` while a frame was already in "
                       "progress! Call `qv_swapchain_submit_frame` first.");
        return false;
    }
    if (!gl_gpu_acquire(p->gpu))
        return false;

    qv_fmt fmt = p->fb->params.format;
    // The first component's depth stands for all of them: an 8-bit red channel reports 8 bits for
    // both sample and color depth.
    const int depth = fmt->component_depth[0];
    out_frame->fbo = p->fb;
    // The sense is inverted: a framebuffer the host did not mark as flipped is reported as
    // flipped, since GL's window origin is at the bottom left.
    out_frame->flipped = !p->params.framebuffer.flipped;
    out_frame->color_repr = {};
    out_frame->color_repr.sys = QV_COLOR_SYSTEM_RGB;
    out_frame->color_repr.levels = QV_COLOR_LEVELS_FULL;
    out_frame->color_repr.alpha =
        fmt->num_components == 4 ? QV_ALPHA_PREMULTIPLIED : QV_ALPHA_UNKNOWN;
    out_frame->color_repr.bits.sample_depth = depth;
    out_frame->color_repr.bits.color_depth = depth;
    out_frame->color_space = qv_color_space_monitor;

    // The frame opens only if the error queue was empty. Errors left over from earlier GL calls on
    // this context also fail the start, and then no submit is due.
    p->frame_started = gl_drain_errors(p->gpu, "gl_sw_start_frame");
    if (p->frame_started)
        p->frame_thread = std::this_thread::get_id();
    gl_gpu_release(p->gpu);
    return p->frame_started;
}

bool gl_sw_submit_frame(qv_swapchain sw)
{
    qv_swapchain_gl *p = sw_of(sw);
    // Locks directly instead of through sw_enter, so the call does not wait for the open frame
    // that it is about to end.
    std::unique_lock<std::mutex> lk(p->lock);

    if (!p->frame_started) {
        QV_ERR(p->log, "Tried submitting a swapchain frame that was never started!");
        return false;
    }
    if (!gl_gpu_acquire(p->gpu)) {
        // The frame is closed on failure too; otherwise threads waiting in sw_enter would stay
        // blocked.
        gl_sw_end_frame(p);
        return false;
    }

    if (p->has_sync && p->params.swapchain_depth > 0) {
        // The fence follows the frame's commands in the stream, so it signals once they have
        // finished. A depth of 0 turns pacing off, and no fence is made.
        GLsync fence = gl_funcs(p->gpu).FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        if (fence)
            qv_array_append(p, p->vsync_fences, fence);
    }

    // Ended before the error check, so a false result still means that the frame is over and a new
    // one can start.
    gl_sw_end_frame(p);
    bool ok = gl_drain_errors(p->gpu, "gl_sw_submit_frame");
    gl_gpu_release(p->gpu);
    return ok;
}

void gl_sw_swap_buffers(qv_swapchain sw)
{
    qv_swapchain_gl *p = sw_of(sw);
    if (!p->params.swap_buffers) {
        QV_ERR(p->log, "`qv_swapchain_swap_buffers` called but no `params.swap_buffers` "
                       "callback set!");
        return;
    }

    std::unique_lock<std::mutex> lk = sw_enter(p);
    if (!gl_gpu_acquire(p->gpu))
        return;

    // The host's callback runs with `lock` held and the context acquired. It must not call back
    // into functions that take this lock, as std::mutex is not recursive.
    p->params.swap_buffers(p->params.priv);

    // At most `depth` frames stay in flight after a swap: with depth 2 the
    // first two swaps return at once and the third waits for the first
    // frame's fence.
    const GladGLContext &gl = gl_funcs(p->gpu);
    const int depth = p->params.swapchain_depth;
    while (depth > 0 && p->vsync_fences.num > depth) {
        GLsync oldest = p->vsync_fences[0];
        // The flush bit pushes the fence to the GPU, without which the wait might never be
        // satisfied. The timeout is in nanoseconds, so one wait lasts at most a second.
        gl.ClientWaitSync(oldest, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000000);
        gl.DeleteSync(oldest);
        qv_array_remove_at(p->vsync_fences, 0);
    }

    gl_drain_errors(p->gpu, "gl_sw_swap_buffers");
    gl_gpu_release(p->gpu);
}

const qv_swapchain_fns gl_swapchain_fns = {
    .destroy = gl_sw_destroy,
    .latency = gl_sw_latency,
    .resize = gl_sw_resize,
    .colorspace_hint = nullptr,
    .start_frame = gl_sw_start_frame,
    .submit_frame = gl_sw_submit_frame,
    .swap_buffers = gl_sw_swap_buffers,
};

} // namespace

qv_swapchain qv_opengl_create_swapchain(qv_opengl gl, const qv_opengl_swapchain_params *params)
{
    if (!gl)
        return nullptr;
    gl_ctx *ctx = gl_ctx_of(gl);
    const qv_opengl_swapchain_params defaults = {};
    // Null parameters mean all zeros: framebuffer 0, no pacing and no swap callback.
    if (!params)
        params = &defaults;
    if (params->swapchain_depth < 0) {
        QV_ERR(ctx->log, "Tried specifying negative swapchain depth?");
        return nullptr;
    }
    if (!gl_gpu_acquire(gl->gpu))
        return nullptr;

    // The empty parentheses value-initialize the object, so `frame_started` begins false and `fb`
    // null.
    qv_swapchain_gl *p = new (qv_zalloc(nullptr, sizeof(qv_swapchain_gl))) qv_swapchain_gl();
    p->log = ctx->log;
    p->gpu = gl->gpu;
    p->impl = gl_swapchain_fns;
    p->params = *params;
    p->gl = gl;
    // Fences are core since GL 3.2 and GLES 3.0.
    p->has_sync = gl_has_feature(gl->gpu, "GL_ARB_sync", 32, 30);
    gl_gpu_release(gl->gpu);
    return p;
}

void qv_opengl_swapchain_update_fb(qv_swapchain sw, const qv_opengl_framebuffer *fb)
{
    if (!sw || !fb)
        return;
    // The destroy pointer identifies the backend, which makes the downcast below valid.
    if (sw->impl.destroy != gl_sw_destroy) {
        QV_ERR(sw->log, "`qv_opengl_swapchain_update_fb` called on a swapchain of another "
                        "backend!");
        return;
    }

    qv_swapchain_gl *p = sw_of(sw);
    std::unique_lock<std::mutex> lk = sw_enter(p);
    if (p->frame_started) {
        QV_ERR(p->log, "Tried calling `qv_opengl_swapchain_update_fb` while a frame was in "
                       "progress! Please submit the current frame first.");
        return;
    }

    // A new framebuffer is wrapped by the next resize.
    if (fb->id != p->params.framebuffer.id)
        qv_tex_destroy(p->gpu, &p->fb);
    // Stored even when the id is unchanged, so a new `flipped` value takes effect at the next
    // start_frame.
    p->params.framebuffer = *fb;
}
