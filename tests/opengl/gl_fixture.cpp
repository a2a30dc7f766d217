// The OpenGL test contexts on Mesa's surfaceless EGL platform.
#include "opengl/gl_fixture.h"

#include <cstring>
#include <mutex>

#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace {

// Sets up surfaceless EGL contexts and a capturing logger for the OpenGL tests. The context
// constructor goes through display, API binding, context creation and make_current in that order;
// at the first failure it stores a reason in error and leaves ok false. gl_test_params then hands
// the handles, the loader and the make and release callbacks to the library with the context's
// address as priv, so that object must outlive the library's use of it. Messages travel the other
// way, through log_cb into the gl_test_log passed as its priv.
void log_cb(void *priv, int level, const char *msg)
{
    auto *l = static_cast<gl_test_log *>(priv);
    // One static lock is shared by the loggers and protects the append and the counter. count and
    // dump do not take it, so call them while no other thread is logging.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    l->lines.emplace_back(level, msg);
    // Levels grow with verbosity, so "at most WARN" means a warning or something more severe.
    if (level <= QV_LOG_WARN && (!strncmp(msg, "GL: ", 4) || !strncmp(msg, "EGL: ", 5)))
        l->driver_messages++;
}

bool make_current_cb(void *priv)
{
    return static_cast<gl_test_context *>(priv)->make_current();
}

void release_current_cb(void *priv)
{
    static_cast<gl_test_context *>(priv)->release_current();
}

} // namespace

gl_test_context::gl_test_context(gl_api api)
{
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_platform_display) {
        error = "no eglGetPlatformDisplayEXT";
        return;
    }
    display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
        error = "no surfaceless EGL display";
        // Reset so that the destructor returns early instead of calling EGL on a display that
        // never came up.
        display = EGL_NO_DISPLAY;
        return;
    }
    const bool gles = api == gl_api::gles32;
    // eglCreateContext makes a context for the API bound to the calling thread, so this binding
    // has to come first.
    if (!eglBindAPI(gles ? EGL_OPENGL_ES_API : EGL_OPENGL_API)) {
        error = "eglBindAPI failed";
        return;
    }
    const EGLint config_attrs[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
        EGL_RENDERABLE_TYPE, gles ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_BIT,
        EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint num = 0;
    if (!eglChooseConfig(display, config_attrs, &config, 1, &num) || num < 1)
        config = nullptr; // surfaceless contexts need no config (EGL_KHR_no_config_context)
    const EGLint gl_attrs[] = {
        EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
        EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE, EGL_NONE,
    };
    const EGLint gles_attrs[] = {
        EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2,
        EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE, EGL_NONE,
    };
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, gles ? gles_attrs : gl_attrs);
    if (context == EGL_NO_CONTEXT) {
        error = "eglCreateContext failed";
        return;
    }
    ok = make_current();
    if (!ok)
        error = "eglMakeCurrent failed";
}

gl_test_context::~gl_test_context()
{
    if (display == EGL_NO_DISPLAY)
        return;
    // EGL postpones the destruction of a context that is still current, so it is unbound from this
    // thread before eglDestroyContext.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT)
        eglDestroyContext(display, context);
    // The display stays initialised: other contexts of the process share it.
}

bool gl_test_context::make_current()
{
    return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
}

void gl_test_context::release_current()
{
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void *gl_test_proc_loader(const char *name)
{
    return reinterpret_cast<void *>(eglGetProcAddress(name));
}

gl_test_log::gl_test_log(int level)
{
    qv_log_params lp = {};
    lp.log_cb = log_cb;
    // The logger keeps this address for its callbacks, which is why the type cannot be copied.
    lp.log_priv = this;
    lp.log_level = level;
    log = qv_log_create(&lp);
}

gl_test_log::~gl_test_log()
{
    qv_log_destroy(&log);
}

// Counts matching lines, not occurrences: a line that holds the text twice adds 1.
int gl_test_log::count(const std::string &part) const
{
    int n = 0;
    for (const auto &l : lines)
        n += l.second.find(part) != std::string::npos;
    return n;
}

std::string gl_test_log::dump() const
{
    std::string out;
    for (const auto &l : lines)
        out += std::to_string(l.first) + ": " + l.second + "\n";
    return out;
}

qv_opengl_params gl_test_params(gl_test_context &ctx)
{
    qv_opengl_params p = qv_opengl_default_params;
    p.proc_loader = gl_test_proc_loader;
    p.debug = true;
    p.allow_software = true;
    p.egl_display = ctx.display;
    p.egl_context = ctx.context;
    p.make_current = make_current_cb;
    p.release_current = release_current_cb;
    p.priv = &ctx;
    return p;
}
