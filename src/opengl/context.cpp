// The OpenGL context: loading GL, GLES and EGL through glad, version and
// extension detection, debug callbacks, the context lock, and destruction.
#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>

#include "common.h"
#include "os.h"

// Builds, shares and tears down an OpenGL context object around a GL context that the host has
// already created. Creation enters the lock, fills the function table as desktop GL and, if that
// fails or the driver reports ES, again as GLES; it then reads version and extensions, installs
// debug callbacks and creates the GPU. GL work runs between an acquire and a release, which nest
// on one thread. The EGL function table is the exception to per-context state: it is global,
// counted by users and guarded by its own mutex. Teardown runs with the context acquired, and the
// GPU goes before the function tables it calls through.
const qv_opengl_params qv_opengl_default_params = {};

namespace {

// The host's entry-point loaders behind glad's user-pointer interface.
struct host_loader {
    // Wins over `plain` when both are set; `user` is passed to this one alone.
    void *(*ex)(void *user, const char *name);
    void *user;
    void *(*plain)(const char *name);
};

// Needs at least one of the two loaders to be set, because `plain` is called unchecked when `ex`
// is null. Callers test has_host_loader first.
GLADapiproc load_thunk(void *user, const char *name)
{
    const auto *ld = static_cast<const host_loader *>(user);
    void *fn = ld->ex ? ld->ex(ld->user, name) : ld->plain(name);
    return reinterpret_cast<GLADapiproc>(fn);
}

host_loader loader_of(const qv_opengl_params &p)
{
    return host_loader{p.proc_loader_ex, p.proc_loader_user, p.proc_loader};
}

bool has_host_loader(const qv_opengl_params &p)
{
    return p.proc_loader_ex || p.proc_loader;
}

// The process-wide EGL table: its users, and whether the built-in loader
// holds the library open.
std::mutex egl_lock;
// Guarded by egl_lock, as is the flag below. Counts contexts, not calls: a context that is already
// counted returns early from gl_egl_load.
int egl_users;
bool egl_table_builtin;

// The log travels as GL's user pointer, so it must stay valid until the callback is removed, which
// both destruction and failed creation do.
void GLAD_API_PTR gl_debug_cb(GLenum source, GLenum type, GLuint id, GLenum severity,
                              GLsizei length, const GLchar *message, const void *user)
{
    (void) source, (void) type, (void) id, (void) length;
    qv_log log = static_cast<qv_log>(const_cast<void *>(user));
    int level;
    switch (severity) {
    case GL_DEBUG_SEVERITY_NOTIFICATION: level = QV_LOG_DEBUG; break;
    case GL_DEBUG_SEVERITY_LOW: level = QV_LOG_INFO; break;
    case GL_DEBUG_SEVERITY_MEDIUM: level = QV_LOG_WARN; break;
    // High severity lands here together with any value not listed, and is the one level that also
    // prints a stack trace.
    default: level = QV_LOG_ERROR; break;
    }
    QV_MSG(log, level, "GL: %s", message);
    if (level == QV_LOG_ERROR)
        qv_log_stack_trace(log, level);
}

// EGL passes no user pointer to its callback, so the log is recovered from the thread label that
// init_context attaches with eglLabelObjectKHR.
void GLAD_API_PTR egl_debug_cb(EGLenum error, const char *command, EGLint type,
                               EGLLabelKHR thread_label, EGLLabelKHR object_label,
                               const char *message)
{
    (void) object_label;
    qv_log log = static_cast<qv_log>(thread_label);
    int level;
    switch (type) {
    case EGL_DEBUG_MSG_INFO_KHR: level = QV_LOG_DEBUG; break;
    case EGL_DEBUG_MSG_WARN_KHR: level = QV_LOG_WARN; break;
    case EGL_DEBUG_MSG_CRITICAL_KHR: level = QV_LOG_FATAL; break;
    default: level = QV_LOG_ERROR; break;
    }
    // Command and message may be null, and a null must not reach a %s conversion.
    QV_MSG(log, level, "EGL: %s: %s %s", command ? command : "", egl_error_name(error),
           message ? message : "");
    if (level <= QV_LOG_ERROR)
        qv_log_stack_trace(log, level);
}

// A missing renderer string counts as software, so creation then fails unless `allow_software` is
// set.
bool is_software_renderer(const char *renderer)
{
    if (!renderer)
        return true;
    static const char *const exact[] = {
        "Software Rasterizer",
        "Mesa X11",
        "Apple Software Renderer",
    };
    for (const char *name : exact) {
        if (strcmp(renderer, name) == 0)
            return true;
    }
    // Matched as substrings because these drivers add details to the name, as in "llvmpipe (LLVM
    // ..., 256 bits)".
    return strstr(renderer, "llvmpipe") || strstr(renderer, "softpipe");
}

const char *gl_string(const gl_ctx *ctx, GLenum name)
{
    return reinterpret_cast<const char *>(ctx->gl.GetString(name));
}

// The built-in loader: the system's GL or GLES library, its entry points
// found through the library's own look-up function, else by export.
#if defined(_WIN32)
const char *const gl_lib_names[] = {"opengl32.dll"};
const char *const gles_lib_names[] = {"GLESv2.dll", "libGLESv2.dll"};
const char *const gl_lookup_name = "wglGetProcAddress";
#else
// Tried in order: the versioned name is the one runtime packages install, while the bare name
// often comes only with development packages.
const char *const gl_lib_names[] = {"libGL.so.1", "libGL.so"};
const char *const gles_lib_names[] = {"libGLESv2.so.2", "libGLESv2.so"};
const char *const gl_lookup_name = "glXGetProcAddressARB";
#endif

struct builtin_loader {
    qv_os_lib *lib;
    void *(*lookup)(const char *name);
};

// Asks the look-up function first and the library's exports second. Both are needed on Windows,
// where wglGetProcAddress returns null for the GL 1.1 functions that opengl32.dll exports
// directly.
GLADapiproc builtin_thunk(void *user, const char *name)
{
    const auto *ld = static_cast<const builtin_loader *>(user);
    GLADapiproc fn = nullptr;
    if (ld->lookup)
        fn = reinterpret_cast<GLADapiproc>(ld->lookup(name));
    if (!fn)
        fn = reinterpret_cast<GLADapiproc>(qv_os_lib_proc(ld->lib, name));
    return fn;
}

// The library stays open while the context uses it; its handle is kept in
// the table's loader-handle slot.
bool load_builtin(gl_ctx *ctx, bool gles)
{
    builtin_loader ld = {};
    for (const char *name : gles ? std::span(gles_lib_names) : std::span(gl_lib_names)) {
        if ((ld.lib = qv_os_lib_open(name)))
            break;
    }
    if (!ld.lib)
        return false;
    int ok;
    if (gles) {
        // GLES libraries export their core entry points; extensions come
        // through the EGL table, which must not change meanwhile.
        std::lock_guard<std::mutex> guard(egl_lock);
        // While `lookup` stays null, builtin_thunk resolves every name from the library's exports
        // alone.
        if (eglGetProcAddress)
            ld.lookup = reinterpret_cast<void *(*)(const char *)>(eglGetProcAddress);
        ok = gladLoadGLES2ContextUserPtr(&ctx->gl, builtin_thunk, &ld);
    } else {
        ld.lookup = reinterpret_cast<void *(*)(const char *)>(
            qv_os_lib_proc(ld.lib, gl_lookup_name));
        ok = gladLoadGLContextUserPtr(&ctx->gl, builtin_thunk, &ld);
    }
    if (!ok) {
        // No entry point of a failed load is used afterwards, so the library can go at once. The
        // handle slot is written only on success, which keeps unload_table from closing this
        // library a second time.
        qv_os_lib_close(&ld.lib);
        return false;
    }
    ctx->gl.glad_loader_handle = ld.lib;
    return true;
}

// Loads the context's table as GL (gles false) or GLES by the host's loader
// or the built-in one; true when glad reports a version.
bool load_table(gl_ctx *ctx, bool gles)
{
    const qv_opengl_params &p = ctx->params;
    if (!has_host_loader(p))
        return load_builtin(ctx, gles);
    // May live on the stack, since glad calls the loader only while it fills the table.
    host_loader ld = loader_of(p);
    return gles ? gladLoadGLES2ContextUserPtr(&ctx->gl, load_thunk, &ld)
                : gladLoadGLContextUserPtr(&ctx->gl, load_thunk, &ld);
}

// Every pointer in a table from the built-in loader is dead after this, so it has to follow the
// last GL call. Clearing the slot prevents a second close.
void unload_table(gl_ctx *ctx)
{
    auto *lib = static_cast<qv_os_lib *>(ctx->gl.glad_loader_handle);
    qv_os_lib_close(&lib);
    ctx->gl.glad_loader_handle = nullptr;
}

// Appends the space-separated names of `list` as their own copies.
void add_egl_extensions(gl_ctx *ctx, const char *list)
{
    bool debug = qv_log_test(ctx->log, QV_LOG_DEBUG);
    if (debug)
        QV_DEBUG(ctx->log, "    EGL_EXTENSIONS:");
    const char *pos = list;
    while (pos && *pos) {
        while (*pos == ' ')
            pos++;
        size_t len = strcspn(pos, " ");
        // Reached with zero length when only trailing spaces were left: "A B " yields "A" and "B",
        // then stops here.
        if (!len)
            break;
        // The names sit inside one long string with no terminator between them, so each needs a
        // copy before strcmp can be used on it.
        const char *name = qv_strndup(ctx, pos, len);
        qv_array_append(ctx, ctx->exts, name);
        if (debug)
            QV_DEBUG(ctx->log, "        %s", name);
        pos += len;
    }
}

// Everything after the GL table is loaded and the context acquired. False
// after logging the specific fatal message.
bool init_context(gl_ctx *ctx)
{
    qv_log log = ctx->log;
    const GladGLContext &gl = ctx->gl;

    const char *version = gl_string(ctx, GL_VERSION);
    if (!version) {
        QV_FATAL(log, "No OpenGL version detected - make sure an OpenGL context is bound to the "
                      "current thread!");
        return false;
    }
    // Skips any prefix before the number: "OpenGL ES 3.2 Mesa" is parsed from "3.2 Mesa" into
    // major 3, minor 2, and "4.6.0" gives 4 and 6.
    const char *digits = strpbrk(version, "0123456789");
    int major = 0, minor = 0;
    if (!digits || sscanf(digits, "%d.%d", &major, &minor) != 2) {
        QV_FATAL(log, "Invalid GL_VERSION string: %s\n", version);
        return false;
    }
    constexpr int min_major = 3;
    if (major < min_major) {
        QV_FATAL(log, "OpenGL version too old (%d < %d), please use a newer OpenGL "
                      "implementation or downgrade libquivel!", major, min_major);
        return false;
    }
    ctx->major = major;
    ctx->minor = minor;

    const char *vendor = gl_string(ctx, GL_VENDOR);
    const char *renderer = gl_string(ctx, GL_RENDERER);
    QV_INFO(log, "Detected OpenGL version strings:");
    QV_INFO(log, "    GL_VERSION:  %s", version);
    QV_INFO(log, "    GL_VENDOR:   %s", vendor ? vendor : "(null)");
    QV_INFO(log, "    GL_RENDERER: %s", renderer ? renderer : "(null)");

    // Stays 0 when GetIntegerv is missing, so the loop below is skipped and the list holds no GL
    // names.
    GLint num_exts = 0;
    if (gl.GetIntegerv)
        gl.GetIntegerv(GL_NUM_EXTENSIONS, &num_exts);
    const bool debug_level = qv_log_test(log, QV_LOG_DEBUG);
    if (debug_level)
        QV_DEBUG(log, "    GL_EXTENSIONS:");
    for (GLint i = 0; gl.GetStringi && i < num_exts; i++) {
        const char *ext = reinterpret_cast<const char *>(gl.GetStringi(GL_EXTENSIONS, (GLuint) i));
        if (!ext)
            continue;
        // Stores the driver's own string without a copy, unlike the EGL names.
        qv_array_append(ctx, ctx->exts, ext);
        if (debug_level)
            QV_DEBUG(log, "        %s", ext);
    }

    if (ctx->params.egl_display) {
        if (!gl_egl_load(ctx)) {
            QV_FATAL(log, "Failed loading EGL functions - double check EGLDisplay?");
            return false;
        }
        const char *egl_exts = eglQueryString(ctx->params.egl_display, EGL_EXTENSIONS);
        add_egl_extensions(ctx, egl_exts);
    }
    // Published only after the last append, because growing the array may move its storage. GL and
    // EGL names share this one list.
    ctx->extensions = ctx->exts.elem;
    ctx->num_extensions = ctx->exts.num;

    if (!ctx->params.allow_software && is_software_renderer(renderer)) {
        QV_FATAL(log, "OpenGL context is suspected to be a software rasterizer, but "
                      "`allow_software` is false.");
        return false;
    }

    if (ctx->params.debug) {
        // Checks both the name and the pointer: an advertised extension does not prove that the
        // loader found its entry point.
        if (gl_ctx_has_extension(ctx, "GL_KHR_debug") && gl.DebugMessageCallback) {
            gl.DebugMessageCallback(gl_debug_cb, log);
            gl.Enable(GL_DEBUG_OUTPUT);
            ctx->gl_debug = true;
        } else {
            QV_WARN(log, "OpenGL debugging requested, but GL_KHR_debug is not available... "
                         "ignoring!");
        }
        if (ctx->params.egl_display && gl_ctx_has_extension(ctx, "EGL_KHR_debug") &&
            eglDebugMessageControlKHR && eglLabelObjectKHR) {
            // Pairs of message type and switch, ended by EGL_NONE. Warnings and info are off by
            // default in EGL_KHR_debug, so they are enabled explicitly.
            const EGLAttrib attrs[] = {
                EGL_DEBUG_MSG_CRITICAL_KHR, EGL_TRUE, EGL_DEBUG_MSG_ERROR_KHR, EGL_TRUE,
                EGL_DEBUG_MSG_WARN_KHR,     EGL_TRUE, EGL_DEBUG_MSG_INFO_KHR,  EGL_TRUE,
                EGL_NONE,
            };
            eglDebugMessageControlKHR(egl_debug_cb, attrs);
            eglLabelObjectKHR(ctx->params.egl_display, EGL_OBJECT_THREAD_KHR, nullptr, log);
            ctx->egl_debug = true;
        }
    }

    qv_gpu gpu = qv_gpu_create_gl(log, ctx, &ctx->params);
    if (!gpu)
        return false;
    ctx->gpu = gpu;

    auto *gi = qv_gpu_internal_of(gpu);
    const int cap = ctx->params.glsl_version_cap;
    // Lower caps, including the default 0, leave the version alone. With a cap of 330, version 450
    // becomes 330 while version 300 stays 300.
    if (cap > 129) {
        int ver = gi->glsl.version < cap ? gi->glsl.version : cap;
        gi->glsl.version = ver;
        QV_INFO(log, "Restricting GLSL version to %d... new version is %d", cap, ver);
    }
    // Applies with or without a cap. A cap of 130 on a 450 context gives 130, so storage buffers
    // are reported as unavailable.
    if (gi->glsl.version < 140)
        gi->limits.max_ssbo_size = 0;
    return true;
}

// Frees what creation or destruction leaves once the GPU is gone; the
// context is acquired (and released here).
void free_context(gl_ctx *ctx)
{
    unload_table(ctx);
    if (ctx->egl_loaded)
        gl_egl_unload(ctx);
    gl_ctx_release(ctx);
    ctx->~gl_ctx();
    qv_free(ctx);
}

} // namespace

// Safe to repeat for one context, which is counted once. A failed load leaves both the count and
// the context's flag untouched.
bool gl_egl_load(gl_ctx *ctx)
{
    if (ctx->egl_loaded)
        return true;
    std::lock_guard<std::mutex> guard(egl_lock);
    // Later contexts share the table the first user loaded: reloading it
    // would rewrite entry points while other threads call through them.
    if (egl_users == 0) {
        const qv_opengl_params &p = ctx->params;
        int ok;
        if (has_host_loader(p)) {
            host_loader ld = loader_of(p);
            ok = gladLoadEGLUserPtr(p.egl_display, load_thunk, &ld);
        } else {
            ok = gladLoaderLoadEGL(p.egl_display);
            if (ok)
                egl_table_builtin = true;
        }
        if (!ok)
            return false;
    }
    egl_users++;
    ctx->egl_loaded = true;
    ctx->egl_builtin = !has_host_loader(ctx->params);
    return true;
}

void gl_egl_unload(gl_ctx *ctx)
{
    if (!ctx->egl_loaded)
        return;
    std::lock_guard<std::mutex> guard(egl_lock);
    assert(egl_users > 0);
    ctx->egl_loaded = false;
    // The flag describes who loaded the table, not who leaves last. If a built-in user comes first
    // and a host-loader user second, the count goes 2, 1, 0 and the second one's exit unloads the
    // built-in library.
    if (--egl_users == 0 && egl_table_builtin) {
        gladLoaderUnloadEGL();
        egl_table_builtin = false;
    }
}

// Each success must be paired with one gl_ctx_release on the same thread; after a failure there is
// nothing to release.
bool gl_ctx_acquire(gl_ctx *ctx)
{
    ctx->lock.lock();
    // `count` is read and changed only with the lock held, so 0 means that no outer call on this
    // thread has made the context current.
    if (ctx->count == 0 && ctx->params.make_current) {
        if (!ctx->params.make_current(ctx->params.priv)) {
            QV_ERR(ctx->log, "Failed making OpenGL context current on calling thread!");
            ctx->lock.unlock();
            return false;
        }
    }
    ctx->count++;
    return true;
}

void gl_ctx_release(gl_ctx *ctx)
{
    assert(ctx->count > 0);
    // The host lets go of the context before the lock opens; otherwise another thread could try to
    // make it current while it is still current here.
    if (--ctx->count == 0 && ctx->params.release_current)
        ctx->params.release_current(ctx->params.priv);
    ctx->lock.unlock();
}

bool gl_ctx_has_extension(const gl_ctx *ctx, const char *name)
{
    for (const char *ext : ctx->exts) {
        if (strcmp(ext, name) == 0)
            return true;
    }
    return false;
}

qv_opengl qv_opengl_create(qv_log log, const qv_opengl_params *params)
{
    if (!params)
        params = &qv_opengl_default_params;

    void *mem = qv_zalloc(nullptr, sizeof(gl_ctx));
    // The mutex member needs a real constructor call, which is why raw zeroed memory is not enough
    // and why each exit path runs the destructor by hand before qv_free.
    gl_ctx *ctx = new (mem) gl_ctx();
    ctx->log = log;
    ctx->params = *params;
    if (!gl_ctx_acquire(ctx)) {
        ctx->~gl_ctx();
        qv_free(ctx);
        return nullptr;
    }

    bool loaded = load_table(ctx, false);
    const char *version = loaded ? gl_string(ctx, GL_VERSION) : nullptr;
    // A desktop load can succeed on an ES context, so the version string decides. Clearing
    // `loaded` sends this case through the same reload as a failed load.
    if (loaded && version && strlen(version) > 8 && strncmp(version, "OpenGL ES", 9) == 0) {
        QV_INFO(log, "GL context seems to be OpenGL ES, reloading as GLES...");
        loaded = false;
    } else if (!loaded) {
        QV_INFO(log, "Failed loading core GL, retrying as GLES...");
    }
    if (!loaded) {
        unload_table(ctx);
        // Drops pointers left by the first attempt, which may point into the library just closed.
        ctx->gl = GladGLContext{};
        ctx->is_gles = true;
        loaded = load_table(ctx, true);
    }

    bool ok = loaded;
    if (!loaded) {
        QV_FATAL(log, "Failed to initialize OpenGL context - make sure a valid OpenGL context is "
                      "bound to the current thread!");
    } else {
        ok = init_context(ctx);
    }

    if (!ok) {
        QV_FATAL(log, "Failed initializing opengl context!");
        // The callbacks come off while the tables are still loaded and the context is current,
        // since removing them is itself a GL or EGL call.
        if (ctx->gl_debug)
            ctx->gl.DebugMessageCallback(nullptr, nullptr);
        if (ctx->egl_debug)
            eglDebugMessageControlKHR(nullptr, nullptr);
        qv_gpu_destroy(ctx->gpu);
        free_context(ctx);
        return nullptr;
    }

    gl_ctx_release(ctx);
    return ctx;
}

void qv_opengl_destroy(qv_opengl *glp)
{
    if (!glp || !*glp)
        return;
    gl_ctx *ctx = gl_ctx_of(*glp);
    // Without a current context no GL object can be deleted, so everything is kept and the
    // caller's handle is left as it was.
    if (!gl_ctx_acquire(ctx)) {
        QV_WARN(ctx->log, "Failed uninitializing OpenGL context, leaking resources!");
        return;
    }
    if (ctx->gl_debug)
        ctx->gl.DebugMessageCallback(nullptr, nullptr);
    if (ctx->egl_debug)
        eglDebugMessageControlKHR(nullptr, nullptr);
    // Needs the function table and the current context, both of which free_context takes away.
    qv_gpu_destroy(ctx->gpu);
    free_context(ctx);
    *glp = nullptr;
}
