// The OpenGL swapchain: its parameters on a surfaceless context, and frames
// presented into an X11 window (an Xvfb server started by the test, an EGL
// window surface) with the host's mistakes, cross-thread waiting, framebuffer
// updates and fence throttling observed through the GL entry points.
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// gtest before Xlib: Xlib's macros (None, Bool...) would break its templates.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vorerovez/opengl.h>
#include <vorerovez/swapchain.h>

#include "opengl/gl_fixture.h"
#include "support/xvfb.h"

// Drives a swapchain on real GL contexts and judges it from three sides: counts of expected log
// messages, pixels read back from the X server or a framebuffer object, and a recorded trace of
// fence calls. The library receives tracing_loader as its loader, so its fence calls pass through
// shims that add events to one global trace, labelled with the phase and frame number set by the
// test side. In the window tests the order is open(), make_swapchain(), a resize with a known
// size, then frames. Teardown runs the other way: swapchain, GPU, EGL objects, window, and last
// the X connection and server.
extern char **environ;

namespace {

// ---------------------------------------------------------------------------
// The fence entry points, wrapped to record every call made by the library.

using gl_sync = void *;
using fence_fn = gl_sync (*)(unsigned int condition, unsigned int flags);
using wait_fn = unsigned int (*)(gl_sync sync, unsigned int flags, uint64_t timeout);
using delete_fn = void (*)(gl_sync sync);

constexpr unsigned int SYNC_FLUSH_COMMANDS_BIT = 0x1;

// Tells which library call of the fixture's frame() is running when a fence event is recorded.
// Anything outside submit and swap, such as the clear or the destruction of the swapchain, counts
// as other.
enum class phase { other, submit, swap };

// One recorded call. A destroy has no flags or timeout and a create has no timeout, so those
// members are 0 there.
struct sync_event {
    enum { create, wait, destroy } kind;
    gl_sync sync;
    unsigned int flags;
    uint64_t timeout;
    phase when;
    int frame;
};

// The mutex guards only the event list; the phase and frame are atomics because the shims read
// them before add() takes the lock.
struct sync_trace {
    std::mutex lock;
    std::vector<sync_event> events;
    std::atomic<phase> when{ phase::other };
    std::atomic<int> frame{ 0 };
    // tracing_loader stores each real entry point before it hands out the matching shim, so a shim
    // obtained through it never runs with a null pointer here.
    fence_fn real_fence = nullptr;
    wait_fn real_wait = nullptr;
    delete_fn real_delete = nullptr;

    void add(const sync_event &e)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(e);
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        events.clear();
    }
};

// Global because the GL entry points carry no user pointer through which a shim could find its
// state. It outlives each test, so it has to be cleared before a new measurement.
sync_trace trace;

// Records after the real call, since the handle to record exists only once the driver has returned
// it.
gl_sync shim_fence(unsigned int condition, unsigned int flags)
{
    gl_sync s = trace.real_fence(condition, flags);
    trace.add({ sync_event::create, s, flags, 0, trace.when.load(), trace.frame.load() });
    return s;
}

// Records before the call, so the event keeps its place in the list even when the wait blocks. The
// result goes back to the library unchanged and is not recorded.
unsigned int shim_wait(gl_sync sync, unsigned int flags, uint64_t timeout)
{
    trace.add({ sync_event::wait, sync, flags, timeout, trace.when.load(), trace.frame.load() });
    return trace.real_wait(sync, flags, timeout);
}

// The event goes in before the real deletion: once that is done the driver may hand the same
// handle to a new fence, and its create must not come ahead of this destroy in the list.
void shim_delete(gl_sync sync)
{
    trace.add({ sync_event::destroy, sync, 0, 0, trace.when.load(), trace.frame.load() });
    trace.real_delete(sync);
}

// Swaps in a shim only after the real function was found, so a null lookup stays null for the
// library. Names other than the three fence calls pass straight through.
void *tracing_loader(const char *name)
{
    void *real = reinterpret_cast<void *>(eglGetProcAddress(name));
    if (!real)
        return nullptr;
    if (!strcmp(name, "glFenceSync")) {
        trace.real_fence = reinterpret_cast<fence_fn>(real);
        return reinterpret_cast<void *>(shim_fence);
    }
    if (!strcmp(name, "glClientWaitSync")) {
        trace.real_wait = reinterpret_cast<wait_fn>(real);
        return reinterpret_cast<void *>(shim_wait);
    }
    if (!strcmp(name, "glDeleteSync")) {
        trace.real_delete = reinterpret_cast<delete_fn>(real);
        return reinterpret_cast<void *>(shim_delete);
    }
    return real;
}

// ---------------------------------------------------------------------------
// Parameters on a surfaceless context (no window needed).

TEST(GLSwapchainParams, DepthIsCheckedAndReported)
{
    gl_test_context ctx(gl_api::gl45);
    // A machine without a usable context skips the test instead of failing it.
    if (!ctx.ok)
        GTEST_SKIP() << ctx.error;
    gl_test_log log;
    qv_opengl_params params = gl_test_params(ctx);
    qv_opengl gl = qv_opengl_create(log.log, &params);
    ASSERT_TRUE(gl) << log.dump();

    // INT_MIN stands beside -1 as the far end of the negative range, where negating the value
    // would overflow. Zero is valid and means no limit on the frames in flight.
    const struct {
        int depth;
        bool ok;
    } cases[] = { { -1, false }, { INT_MIN, false }, { 0, true }, { 1, true }, { 3, true } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.depth);
        // The log keeps growing over the loop, so only the difference counts: the INT_MIN case
        // starts at 1 and must end at 2, while depth 3 must leave it at 2.
        const int before = log.count("Tried specifying negative swapchain depth?");
        qv_opengl_swapchain_params sp = {};
        sp.swapchain_depth = c.depth;
        qv_swapchain sw = qv_opengl_create_swapchain(gl, &sp);
        EXPECT_EQ(sw != nullptr, c.ok);
        EXPECT_EQ(log.count("Tried specifying negative swapchain depth?") - before, c.ok ? 0 : 1);
        if (sw) {
            EXPECT_EQ(qv_swapchain_latency(sw), c.depth);
        }
        // Also runs for the refused depths, so destroying through a pointer to a null swapchain
        // has to work and leave it null.
        qv_swapchain_destroy(&sw);
        EXPECT_EQ(sw, nullptr);
    }

    // No parameters: the defaults (no limit, no callback).
    qv_swapchain sw = qv_opengl_create_swapchain(gl, nullptr);
    ASSERT_TRUE(sw);
    EXPECT_EQ(qv_swapchain_latency(sw), 0);
    // Without a callback the swap has nothing to call and must report that in the log, once.
    qv_swapchain_swap_buffers(sw);
    EXPECT_EQ(log.count("`qv_swapchain_swap_buffers` called but no `params.swap_buffers` "
                        "callback set!"),
              1);
    // The swapchain goes before the GPU object it was created from.
    qv_swapchain_destroy(&sw);

    qv_opengl_destroy(&gl);
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

// ---------------------------------------------------------------------------
// The window-system driver that EGL loads stays mapped for the life of the
// process: eglTerminate unloads it, and what it never frees would then show
// as leaks of an unknown module under LeakSanitizer.
void pin_dri_drivers()
{
    // RTLD_NOLOAD opens only what is already mapped, and RTLD_NODELETE then marks that library as
    // never to be unloaded. The suffix is 7 characters, so for "swrast_dri.so" (13) the comparison
    // starts at offset 6. Returning 0 carries the walk on to the next library.
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *) {
            const char *name = info->dlpi_name;
            const size_t len = name ? strlen(name) : 0;
            if (len > 7 && strcmp(name + len - 7, "_dri.so") == 0)
                dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

// ---------------------------------------------------------------------------
// An Xvfb server, a window on it and an EGL context with a window surface.

class xvfb_server {
public:
    // The connection closes while the server still runs, because Xlib by default ends the process
    // when it finds its server gone. waitpid then reaps the child. The test on pid matters: kill
    // with -1 would signal every process this user may signal.
    ~xvfb_server()
    {
        if (dpy)
            XCloseDisplay(dpy);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // The spawn fills in both the pid and the display name that connect() relies on. After a
    // failure the destructor still cleans up whatever was started.
    bool start() { return qv_test_spawn_xvfb(&pid, &display_) && connect(); }

    Display *dpy = nullptr;

private:
    // Retries every 20 ms for up to 10 seconds, as the server needs time before it accepts
    // connections. On a timeout the pid is kept, so the destructor still stops the child.
    bool connect()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // WNOHANG makes this a poll: it gives 0 while the child runs and the pid once it has
            // exited. That call also reaps the child, so pid is reset to keep the destructor from
            // signalling a number that may belong to another process.
            if (waitpid(pid, nullptr, WNOHANG) == pid) { // exited: display taken
                pid = -1;
                return false;
            }
            dpy = XOpenDisplay(display_.c_str());
            if (dpy)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    pid_t pid = -1;
    std::string display_;
};

// Walks the PATH entries one by one. With the fallback "/usr/bin:/bin" the first colon is at 8,
// giving /usr/bin/Xvfb; start becomes 9, no further colon is found, end becomes 13 and /bin/Xvfb
// is tried; start is then 14 and the loop ends.
bool have_xvfb()
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string file = dirs.substr(start, end - start) + "/Xvfb";
        if (access(file.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

constexpr int WIN_W = 320, WIN_H = 240;

// Holds the server, window, EGL objects and library objects of one test. SetUp only starts the
// server; each test calls open() itself with the API it wants, wrapped in ASSERT_NO_FATAL_FAILURE
// because a failed ASSERT inside open() returns from open() alone and not from the test.
class GLSwapchainX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A missing server program skips the test, but one that is present and does not start is a
        // failure. TearDown runs in both cases, so it has to cope with handles that were never
        // set.
        if (!have_xvfb())
            GTEST_SKIP() << "no Xvfb";
        ASSERT_TRUE(x.start()) << "Xvfb did not start";
        trace.clear();
        trace.when = phase::other;
    }

    // Opens the window, its EGL context and surface, and the library's GPU.
    void open(gl_api api)
    {
        Display *d = x.dpy;
        win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, WIN_W, WIN_H, 0, 0, 0);
        XMapWindow(d, win);
        // Waits until the server has handled the create and map requests, so the window exists
        // there before EGL is pointed at it.
        XSync(d, False);

        edpy = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, d, nullptr);
        ASSERT_NE(edpy, EGL_NO_DISPLAY);
        ASSERT_TRUE(eglInitialize(edpy, nullptr, nullptr));
        // Has to follow eglInitialize, which loads the driver, and come before the eglTerminate in
        // TearDown, which would unload it.
        pin_dri_drivers();
        const bool gles = api == gl_api::gles32;
        // The bound API is state of the calling thread and decides which kind of context
        // eglCreateContext makes below.
        ASSERT_TRUE(eglBindAPI(gles ? EGL_OPENGL_ES_API : EGL_OPENGL_API));
        const EGLint config_attrs[] = {
            EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
            EGL_RENDERABLE_TYPE, gles ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_BIT,
            EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
            EGL_NONE,
        };
        EGLConfig config = nullptr;
        EGLint num = 0;
        ASSERT_TRUE(eglChooseConfig(edpy, config_attrs, &config, 1, &num));
        // eglChooseConfig also succeeds when nothing matches, so the count needs its own check
        // before config is used.
        ASSERT_GE(num, 1);
        const EGLint gl_attrs[] = {
            EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
            EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE, EGL_NONE,
        };
        const EGLint gles_attrs[] = {
            EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2,
            EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE, EGL_NONE,
        };
        ectx = eglCreateContext(edpy, config, EGL_NO_CONTEXT, gles ? gles_attrs : gl_attrs);
        ASSERT_NE(ectx, EGL_NO_CONTEXT);
        // The platform variant of this call takes a pointer to the X11 window id, not the id
        // itself.
        surf = eglCreatePlatformWindowSurface(edpy, config, &win, nullptr);
        ASSERT_NE(surf, EGL_NO_SURFACE);
        ASSERT_TRUE(make_current());
        // Acts on the surface of the current context, so it must come after make_current().
        // Interval 0 keeps the swaps from waiting for display refreshes, which would slow the
        // 100-frame runs.
        eglSwapInterval(edpy, 0);

        qv_opengl_params params = {};
        // This is what puts the fence shims between the library and the driver.
        params.proc_loader = tracing_loader;
        params.debug = true;
        // GL on a virtual server is commonly rendered in software, which must not be a reason to
        // refuse the context.
        params.allow_software = true;
        params.egl_display = edpy;
        params.egl_context = ectx;
        params.make_current = make_current_cb;
        params.release_current = release_current_cb;
        params.priv = this;
        gl = qv_opengl_create(log.log, &params);
        ASSERT_TRUE(gl) << log.dump();
        gpu = gl->gpu;
    }

    // Undoes open() in reverse and checks each handle, since open() may have stopped halfway. The
    // library objects go first, while the context their GL objects live in still exists; the
    // context is then unbound, because destroying a current one is only deferred. The last check
    // fails any test during which the driver logged a message.
    void TearDown() override
    {
        qv_swapchain_destroy(&sw);
        qv_opengl_destroy(&gl);
        if (edpy != EGL_NO_DISPLAY) {
            eglMakeCurrent(edpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (surf != EGL_NO_SURFACE)
                eglDestroySurface(edpy, surf);
            if (ectx != EGL_NO_CONTEXT)
                eglDestroyContext(edpy, ectx);
            eglTerminate(edpy);
        }
        if (win)
            XDestroyWindow(x.dpy, win);
        EXPECT_EQ(log.driver_messages, 0) << log.dump();
    }

    bool make_current() { return eglMakeCurrent(edpy, surf, surf, ectx); }

    // The library takes plain function pointers, so the callbacks are static and get the fixture
    // back from priv.
    static bool make_current_cb(void *priv)
    {
        return static_cast<GLSwapchainX11 *>(priv)->make_current();
    }
    static void release_current_cb(void *priv)
    {
        auto *t = static_cast<GLSwapchainX11 *>(priv);
        eglMakeCurrent(t->edpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    // Counts the calls to the callback, not the frames that reached the screen; the result of
    // eglSwapBuffers is not looked at.
    static void swap_cb(void *priv)
    {
        auto *t = static_cast<GLSwapchainX11 *>(priv);
        t->swaps++;
        eglSwapBuffers(t->edpy, t->surf);
    }

    // The default fb is zeroed: id 0 is the window's own framebuffer, and with the second member
    // false the frames are reported as flipped.
    qv_swapchain make_swapchain(int depth, qv_opengl_framebuffer fb = {})
    {
        qv_opengl_swapchain_params sp = {};
        sp.swap_buffers = swap_cb;
        sp.framebuffer = fb;
        sp.swapchain_depth = depth;
        sp.priv = this;
        return qv_opengl_create_swapchain(gl, &sp);
    }

    // One frame cleared to 0xRRGGBB, submitted and swapped.
    bool frame(uint32_t rgb)
    {
        qv_swapchain_frame f;
        // When no frame can be started, nothing is submitted or swapped and the caller gets false.
        if (!qv_swapchain_start_frame(sw, &f))
            return false;
        // Each byte is scaled to 0..1, so 0xFF0000 becomes 1, 0, 0 and 0x020408 becomes 2/255,
        // 4/255, 8/255. An 8-bit target stores these as the same bytes, which lets the tests
        // compare pixels exactly.
        const float color[4] = { ((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f,
                                 (rgb & 0xFF) / 255.0f, 1.0f };
        qv_tex_clear(gpu, f.fbo, color);
        // The phase is set after the clear and changed between the two calls, so a fence made by
        // the clear is not taken for one made by the submit.
        trace.when = phase::submit;
        bool ok = qv_swapchain_submit_frame(sw);
        trace.when = phase::swap;
        // Swaps even after a failed submit; the return value reports the submit only.
        qv_swapchain_swap_buffers(sw);
        trace.when = phase::other;
        return ok;
    }

    // The window's pixel as 0xRRGGBB, read back from the X server.
    uint32_t window_pixel(int px, int py)
    {
        XImage *img = XGetImage(x.dpy, win, px, py, 1, 1, AllPlanes, ZPixmap);
        // A failed read gives a value with the top byte set, which no masked pixel can equal.
        if (!img)
            return 0xFFFFFFFF;
        uint32_t v = (uint32_t) XGetPixel(img, 0, 0) & 0xFFFFFF;
        XDestroyImage(img);
        return v;
    }

    // The window's pixel once it shows `want`, or what it shows after two
    // seconds: presentation reaches the X server asynchronously.
    uint32_t window_pixel_eventually(int px, int py, uint32_t want)
    {
        uint32_t v = window_pixel(px, py);
        // 200 rounds of 10 ms make the two seconds. The last value seen is returned, so a failed
        // comparison prints the colour that was really there.
        for (int i = 0; i < 200 && v != want; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            v = window_pixel(px, py);
        }
        return v;
    }

    // Declared first and therefore destroyed last, after TearDown has used its connection to
    // destroy the window.
    xvfb_server x;
    Window win = 0;
    EGLDisplay edpy = EGL_NO_DISPLAY;
    EGLContext ectx = EGL_NO_CONTEXT;
    EGLSurface surf = EGL_NO_SURFACE;
    gl_test_log log;
    qv_opengl gl = nullptr;
    qv_gpu gpu = nullptr;
    qv_swapchain sw = nullptr;
    int swaps = 0;
};

// The tests count log entries by these texts, so they have to change together with the library's
// messages. Adjacent literals are joined with nothing between them, hence the space before each
// closing quote inside a sentence.
const char *const MSG_UNKNOWN_START =
    "Unknown framebuffer size. Please call `qv_swapchain_resize` before "
    "`qv_swapchain_start_frame` for OpenGL swapchains!";
const char *const MSG_UNKNOWN_RESIZE =
    "Tried calling `qv_swapchain_resize` with unknown size! This is forbidden for OpenGL. "
    "The first call to `qv_swapchain_resize` must include the width and height of the "
    "swapchain, because there's no way to figure this out from within the API.";
const char *const MSG_RESIZE_IN_FRAME =
    "Tried resizing the swapchain while a frame was in progress! Please submit the current "
    "frame first.";
const char *const MSG_START_TWICE =
    "Attempted calling `qv_swapchain_start` while a frame was already in progress! Call "
    "`qv_swapchain_submit_frame` first.";
const char *const MSG_UPDATE_IN_FRAME =
    "Tried calling `qv_opengl_swapchain_update_fb` while a frame was in progress! Please "
    "submit the current frame first.";

TEST_F(GLSwapchainX11, StartBeforeResizeFailsAndStaysUsable)
{
    ASSERT_NO_FATAL_FAILURE(open(gl_api::gl45));
    sw = make_swapchain(2);
    ASSERT_TRUE(sw);

    qv_swapchain_frame f;
    EXPECT_FALSE(qv_swapchain_start_frame(sw, &f));
    EXPECT_EQ(log.count(MSG_UNKNOWN_START), 1);
    // Nothing was left held: a second attempt reports the same, at once.
    EXPECT_FALSE(qv_swapchain_start_frame(sw, &f));
    EXPECT_EQ(log.count(MSG_UNKNOWN_START), 2);
    // The failed starts opened no frame, so there is nothing to submit.
    EXPECT_FALSE(qv_swapchain_submit_frame(sw));

    int w = 0, h = 0;
    EXPECT_FALSE(qv_swapchain_resize(sw, &w, &h));
    EXPECT_EQ(log.count(MSG_UNKNOWN_RESIZE), 1);
    // One known side is not enough for the first resize: 320x0 is refused just like 0x0.
    w = WIN_W, h = 0;
    EXPECT_FALSE(qv_swapchain_resize(sw, &w, &h));
    EXPECT_EQ(log.count(MSG_UNKNOWN_RESIZE), 2);

    w = WIN_W, h = WIN_H;
    ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h));
    EXPECT_EQ(w, WIN_W);
    EXPECT_EQ(h, WIN_H);
    // Two colours in a row show that the window follows the latest frame, and the second pixel, at
    // 319,239, that the clear reached the far corner.
    EXPECT_TRUE(frame(0xFF0000));
    EXPECT_TRUE(frame(0x0000FF));
    EXPECT_EQ(swaps, 2);
    EXPECT_EQ(window_pixel_eventually(10, 10, 0x0000FFu), 0x0000FFu);
    EXPECT_EQ(window_pixel_eventually(WIN_W - 1, WIN_H - 1, 0x0000FFu), 0x0000FFu);
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
}

TEST_F(GLSwapchainX11, ResizeReportsAndRefusesDuringFrame)
{
    ASSERT_NO_FATAL_FAILURE(open(gl_api::gl45));
    sw = make_swapchain(2);
    ASSERT_TRUE(sw);
    // Larger than the 320x240 window on purpose: the resize takes the size the host gives and
    // reports it back.
    int w = 1920, h = 1080;
    ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h));

    // Outside a frame: zero sides keep the size, the same size is a no-op.
    const struct {
        // The out members are what the call must write back. In the 0x500 row one zero side is
        // enough to keep the whole old size, so the answer is 1920x1080 and not 1920x500.
        int w, h;
        bool ok;
        int out_w, out_h;
    } outside[] = {
        { 0, 0, true, 1920, 1080 },
        { 0, 500, true, 1920, 1080 },
        { 1920, 1080, true, 1920, 1080 },
    };
    for (const auto &c : outside) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        w = c.w, h = c.h;
        EXPECT_EQ(qv_swapchain_resize(sw, &w, &h), c.ok);
        EXPECT_EQ(w, c.out_w);
        EXPECT_EQ(h, c.out_h);
    }
    // A host that does not want the size back may pass null for both sides.
    EXPECT_TRUE(qv_swapchain_resize(sw, nullptr, nullptr));

    // During a frame, on the thread that started it (no wait on itself).
    qv_swapchain_frame f;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
    const struct {
        // A refused call leaves the host's values as they were, so 640x480 comes back as 640x480.
        // The refusals add up over the rows because the log is not cleared: 1 after the third row,
        // 2 after the fourth.
        int w, h;
        bool ok;
        int out_w, out_h;
        int refusals;
    } inside[] = {
        { 0, 0, true, 1920, 1080, 0 },
        { 1920, 1080, true, 1920, 1080, 0 },
        { 640, 480, false, 640, 480, 1 },
        { 0, 480, false, 0, 480, 2 },
    };
    for (const auto &c : inside) {
        SCOPED_TRACE(testing::Message() << "in frame " << c.w << "x" << c.h);
        w = c.w, h = c.h;
        EXPECT_EQ(qv_swapchain_resize(sw, &w, &h), c.ok);
        EXPECT_EQ(w, c.out_w);
        EXPECT_EQ(h, c.out_h);
        EXPECT_EQ(log.count(MSG_RESIZE_IN_FRAME), c.refusals);
    }
    // The frame handed out earlier keeps its size after the refused resizes.
    EXPECT_EQ(f.fbo->params.w, 1920);
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));

    // Asks for the size with zeros, to see that the refused 640x480 was not kept for after the
    // frame.
    w = h = 0;
    EXPECT_TRUE(qv_swapchain_resize(sw, &w, &h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    w = WIN_W, h = WIN_H;
    EXPECT_TRUE(qv_swapchain_resize(sw, &w, &h));
    EXPECT_EQ(w, WIN_W);
    EXPECT_EQ(h, WIN_H);
    EXPECT_TRUE(frame(0x00FF00));
    EXPECT_EQ(window_pixel_eventually(5, 5, 0x00FF00u), 0x00FF00u);
}

TEST_F(GLSwapchainX11, FrameDescriptionAndMistakes)
{
    ASSERT_NO_FATAL_FAILURE(open(gl_api::gl45));
    sw = make_swapchain(1);
    ASSERT_TRUE(sw);
    int w = WIN_W, h = WIN_H;
    ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h));

    qv_swapchain_frame f;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
    ASSERT_TRUE(f.fbo);
    EXPECT_EQ(f.fbo->params.w, WIN_W);
    EXPECT_EQ(f.fbo->params.h, WIN_H);
    EXPECT_TRUE(f.flipped); // the default framebuffer runs bottom-up
    EXPECT_EQ(f.color_repr.sys, QV_COLOR_SYSTEM_RGB);
    EXPECT_EQ(f.color_repr.levels, QV_COLOR_LEVELS_FULL);
    qv_fmt fmt = f.fbo->params.format;
    ASSERT_TRUE(fmt);
    // The EGL config asks for 8 bits of red, green and blue but says nothing about alpha, so the
    // chosen format may have three or four components and the expected alpha mode follows from it.
    EXPECT_EQ(f.color_repr.alpha,
              fmt->num_components == 4 ? QV_ALPHA_PREMULTIPLIED : QV_ALPHA_UNKNOWN);
    // The config sizes are minimums, so the expected depth is read from the format instead of
    // being fixed at 8.
    EXPECT_EQ(f.color_repr.bits.sample_depth, fmt->component_depth[0]);
    EXPECT_EQ(f.color_repr.bits.color_depth, fmt->component_depth[0]);
    EXPECT_EQ(f.color_repr.bits.bit_shift, 0);
    EXPECT_EQ(f.color_repr.dovi, nullptr);
    EXPECT_TRUE(qv_color_space_equal(&f.color_space, &qv_color_space_monitor));

    // Each mistake on the frame's own thread is refused at once.
    qv_swapchain_frame f2;
    EXPECT_FALSE(qv_swapchain_start_frame(sw, &f2));
    EXPECT_EQ(log.count(MSG_START_TWICE), 1);
    // Same id as the current framebuffer but with the second member true, so the only effect an
    // accepted update can have is on the flipped flag.
    const qv_opengl_framebuffer other = { 0, true };
    qv_opengl_swapchain_update_fb(sw, &other);
    EXPECT_EQ(log.count(MSG_UPDATE_IN_FRAME), 1);
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    EXPECT_FALSE(qv_swapchain_submit_frame(sw));

    // The refused update changed nothing; an accepted one flips the frames.
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
    EXPECT_TRUE(f.flipped);
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    qv_opengl_swapchain_update_fb(sw, &other);
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
    EXPECT_FALSE(f.flipped);
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    // Three frames were submitted but swap is called once: the callback runs per swap call, not
    // per submit.
    qv_swapchain_swap_buffers(sw);
    EXPECT_EQ(swaps, 1);
}

TEST_F(GLSwapchainX11, OtherThreadWaitsForTheFrame)
{
    ASSERT_NO_FATAL_FAILURE(open(gl_api::gl45));
    sw = make_swapchain(2);
    ASSERT_TRUE(sw);
    int w = WIN_W, h = WIN_H;
    ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h));

    qv_swapchain_frame f;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
    std::atomic<bool> done{ false };
    int tw = -1, th = -1;
    bool tok = false;
    std::thread other([&] {
        // Zeros make this a mere query for the size, and even that has to wait for the open frame.
        // The main thread reads tw, th and tok only after the join, so they need no atomics.
        tw = 0, th = 0;
        tok = qv_swapchain_resize(sw, &tw, &th);
        done = true;
    });
    // Enough time for a resize that does not wait to return and set done.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()); // held by the open frame
    const float red[4] = { 1, 0, 0, 1 };
    qv_tex_clear(gpu, f.fbo, red);
    // The submit is what lets the other thread go on, so it has to come before the join; the other
    // way round both threads would wait for ever.
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(tok);
    EXPECT_EQ(tw, WIN_W);
    EXPECT_EQ(th, WIN_H);
    // On the frame's own thread a resize to a new size is refused, but a call from another thread
    // waits its turn and logs no refusal.
    EXPECT_EQ(log.count(MSG_RESIZE_IN_FRAME), 0);
}

// A framebuffer object of the host's, for update_fb.
struct host_fbo {
    using gen_fn = void (*)(int, unsigned int *);
    using bind_fn = void (*)(unsigned int, unsigned int);
    using storage_fn = void (*)(unsigned int, int, unsigned int, int, int);
    using attach_fn = void (*)(unsigned int, unsigned int, unsigned int, unsigned int, int);
    using status_fn = unsigned int (*)(unsigned int);
    using read_fn = void (*)(int, int, int, int, unsigned int, unsigned int, void *);

    // Looks the function up by name at each use, straight from EGL and not through tracing_loader,
    // so these calls leave no events. T has to match the real signature, as the cast checks
    // nothing.
    template <typename T>
    static T fn(const char *name)
    {
        return reinterpret_cast<T>(eglGetProcAddress(name));
    }

    // Needs a current context. Both bindings are put back to 0 at the end, so the library does not
    // find the host's objects bound. Returns whether the framebuffer is complete.
    bool create(int w, int h)
    {
        fn<gen_fn>("glGenTextures")(1, &tex);
        fn<bind_fn>("glBindTexture")(0x0DE1 /* GL_TEXTURE_2D */, tex);
        fn<storage_fn>("glTexStorage2D")(0x0DE1, 1, 0x8058 /* GL_RGBA8 */, w, h);
        fn<gen_fn>("glGenFramebuffers")(1, &fbo);
        fn<bind_fn>("glBindFramebuffer")(0x8D40 /* GL_FRAMEBUFFER */, fbo);
        fn<attach_fn>("glFramebufferTexture2D")(0x8D40, 0x8CE0 /* GL_COLOR_ATTACHMENT0 */,
                                                0x0DE1, tex, 0);
        bool ok = fn<status_fn>("glCheckFramebufferStatus")(0x8D40) == 0x8CD5; // complete
        fn<bind_fn>("glBindFramebuffer")(0x8D40, 0);
        fn<bind_fn>("glBindTexture")(0x0DE1, 0);
        return ok;
    }

    // Needs a current context. Packs the bytes as 0xRRGGBB and drops alpha, so 0, 255, 0, 255
    // reads as 0x00FF00, the same form as window_pixel().
    uint32_t pixel(int px, int py)
    {
        uint8_t rgba[4] = {};
        fn<bind_fn>("glBindFramebuffer")(0x8CA8 /* GL_READ_FRAMEBUFFER */, fbo);
        fn<read_fn>("glReadPixels")(px, py, 1, 1, 0x1908 /* GL_RGBA */,
                                    0x1401 /* GL_UNSIGNED_BYTE */, rgba);
        fn<bind_fn>("glBindFramebuffer")(0x8CA8, 0);
        return (uint32_t) rgba[0] << 16 | (uint32_t) rgba[1] << 8 | rgba[2];
    }

    // Has to be called by hand with the context current, since the struct has no destructor.
    void destroy()
    {
        using del_fn = void (*)(int, const unsigned int *);
        fn<del_fn>("glDeleteFramebuffers")(1, &fbo);
        fn<del_fn>("glDeleteTextures")(1, &tex);
    }

    unsigned int tex = 0, fbo = 0;
};

TEST_F(GLSwapchainX11, UpdateFramebuffer)
{
    ASSERT_NO_FATAL_FAILURE(open(gl_api::gl45));
    sw = make_swapchain(0);
    ASSERT_TRUE(sw);
    int w = 64, h = 64;
    ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h));
    qv_swapchain_frame f;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
    ASSERT_TRUE(qv_swapchain_submit_frame(sw));
    // Kept only to compare with the texture of a later frame.
    qv_tex wrapped = f.fbo;

    // The same id keeps the wrapped texture.
    const qv_opengl_framebuffer same = { 0, false };
    qv_opengl_swapchain_update_fb(sw, &same);
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
    EXPECT_EQ(f.fbo, wrapped);
    ASSERT_TRUE(qv_swapchain_submit_frame(sw));

    // A new id drops it: the size is unknown until the next resize.
    ASSERT_TRUE(make_current());
    host_fbo host;
    ASSERT_TRUE(host.create(64, 64));
    // With the second member true the frames are no longer reported as flipped, which is checked
    // below.
    const qv_opengl_framebuffer mine = { (int) host.fbo, true };
    qv_opengl_swapchain_update_fb(sw, &mine);
    EXPECT_FALSE(qv_swapchain_start_frame(sw, &f));
    EXPECT_EQ(log.count(MSG_UNKNOWN_START), 1);
    w = 64, h = 64;
    ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h));
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
    EXPECT_FALSE(f.flipped);
    const float green[4] = { 0, 1, 0, 1 };
    qv_tex_clear(gpu, f.fbo, green);
    ASSERT_TRUE(qv_swapchain_submit_frame(sw));

    // The frame went into the host's object, not into the window.
    ASSERT_TRUE(make_current());
    // Opposite corners of the 64x64 texture, so the clear must have covered all of it.
    EXPECT_EQ(host.pixel(0, 0), 0x00FF00u);
    EXPECT_EQ(host.pixel(63, 63), 0x00FF00u);
    // This test never swaps, so the window still shows its background, the pixel value 0 given to
    // XCreateSimpleWindow.
    EXPECT_EQ(window_pixel_eventually(10, 10, 0x000000u), 0x000000u);
    qv_swapchain_destroy(&sw); // drops its wrapper before the host's object goes
    ASSERT_TRUE(make_current());
    host.destroy();
}

class GLSwapchainThrottle : public GLSwapchainX11,
                            public ::testing::WithParamInterface<gl_api> {};

// 100 frames at each depth: the swap of frame k waits for the fence of frame
// k - depth (the first `depth` swaps wait for none), so `depth` frames stay
// in flight; depth 0 makes no fences; every fence is deleted by the end.
TEST_P(GLSwapchainThrottle, FencesAtDepth)
{
    ASSERT_NO_FATAL_FAILURE(open(GetParam()));
    constexpr int FRAMES = 100;
    // One GPU and window serve all four depths. Each round makes its own swapchain and destroys it
    // before the events are read, so the fences released by destroy are in the trace too.
    for (int depth : { 0, 1, 2, 3 }) {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        sw = make_swapchain(depth);
        ASSERT_TRUE(sw);
        EXPECT_EQ(qv_swapchain_latency(sw), depth);
        int w = WIN_W, h = WIN_H;
        ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h));
        // Drops the events from before the first frame, and those of the previous depth.
        trace.clear();
        swaps = 0;
        uint32_t last = 0;
        for (int k = 1; k <= FRAMES; k++) {
            trace.frame = k;
            // Gives each frame its own colour, so a window stuck on an older frame is noticed.
            // Frame 1 is 0x020408 and frame 100 is 0xC99320, still within 24 bits.
            last = (uint32_t) (k * 0x020408) & 0xFFFFFF;
            ASSERT_TRUE(frame(last)) << "frame " << k;
        }
        EXPECT_EQ(swaps, FRAMES);
        EXPECT_EQ(window_pixel_eventually(WIN_W / 2, WIN_H / 2, last), last);
        trace.frame = 0;
        qv_swapchain_destroy(&sw);

        // The driver reuses the handles of deleted fences, so each one is
        // followed from its creation to its deletion.
        std::map<gl_sync, int> live; // the swapchain's live fences -> frame
        std::map<int, int> waits_at; // swap of frame k -> frame waited for
        int created = 0, deleted = 0;
        {
            std::lock_guard<std::mutex> guard(trace.lock);
            for (const sync_event &e : trace.events) {
                if (e.kind == sync_event::create) {
                    // A create means that the handle now names a new fence, so an older entry no
                    // longer applies. Only fences made during a submit are entered; waits and
                    // deletes of others find nothing in the map and are skipped.
                    live.erase(e.sync);
                    if (e.when == phase::submit) {
                        EXPECT_EQ(e.flags, 0u);
                        live[e.sync] = e.frame;
                        created++;
                    }
                    continue;
                }
                auto it = live.find(e.sync);
                if (it == live.end())
                    continue;
                if (e.kind == sync_event::wait) {
                    EXPECT_EQ(e.when, phase::swap);
                    // The timeout is in nanoseconds, so this is one second.
                    EXPECT_EQ(e.timeout, 1000000000u);
                    // Without the flush a fence could still sit in the unsent command stream, and
                    // the wait might never see it signalled.
                    EXPECT_TRUE(e.flags & SYNC_FLUSH_COMMANDS_BIT);
                    // Checked before the entry is written, as a second wait in the same swap would
                    // otherwise just overwrite the first.
                    EXPECT_EQ(waits_at.count(e.frame), 0u) << "two waits in swap " << e.frame;
                    waits_at[e.frame] = it->second;
                } else {
                    deleted++;
                    live.erase(it);
                }
            }
        }

        EXPECT_EQ(created, depth ? FRAMES : 0);
        // The first depth swaps have no earlier frame to wait for: depth 3 gives 97 waits over 100
        // frames, and depth 0 gives none.
        EXPECT_EQ((int) waits_at.size(), depth ? FRAMES - depth : 0);
        for (const auto &[k, waited] : waits_at) {
            EXPECT_GT(k, depth);
            EXPECT_EQ(waited, k - depth) << "swap " << k;
        }
        if (depth == 2) {
            // The presence is checked first because operator[] would insert a 0 for a missing key.
            ASSERT_TRUE(waits_at.count(3));
            EXPECT_EQ(waits_at[3], 1); // the third swap waits for the first frame
        }
        // Every fence is deleted, the last `depth` of them by destroy.
        EXPECT_EQ(deleted, created);
        EXPECT_TRUE(live.empty());
    }
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
}

// Runs the whole fence test once for each API; the last argument turns the parameter into a
// readable suffix for the test name.
INSTANTIATE_TEST_SUITE_P(Apis, GLSwapchainThrottle,
                         ::testing::Values(gl_api::gl45, gl_api::gles32),
                         [](const ::testing::TestParamInfo<gl_api> &info) {
                             return info.param == gl_api::gl45 ? "gl45" : "gles32";
                         });

} // namespace
