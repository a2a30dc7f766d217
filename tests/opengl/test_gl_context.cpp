// The OpenGL context on llvmpipe and on a stub GL table: creation on GL and
// GLES (with the reload as GLES), version and renderer checks, the context
// lock, destruction that cannot make the context current, the shared EGL
// table, error draining, feature tests and the fence callbacks.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "opengl/common.h"
#include "opengl/gl_fixture.h"

namespace {

// Exercises creation, locking, error handling and destruction of the library's OpenGL context,
// partly on llvmpipe and partly on hand-written GL functions. A test on a real context builds a
// gl_test_context, a log and parameters, creates the library object, checks its state and the log,
// and destroys it before those locals go away. counting_host wraps the make and release callbacks,
// the stub loader answers just enough queries to reach the version and renderer checks, and fake
// sync functions are swapped into a live context's table for the fence test. The stub and fence
// state is global, so the table rows reset it before use.
const char *api_name(gl_api api)
{
    return api == gl_api::gles32 ? "gles32" : "gl45";
}

// make_current and release_current that count their calls and may be told
// to fail, around the fixture's context.
struct counting_host {
    // Not owned; counting_params fills it in before the callbacks can run.
    gl_test_context *ctx;
    int makes = 0, releases = 0;
    bool fail = false;

    // Static so that it fits a plain function pointer, with the object arriving through priv. The
    // count goes up before the failure check, so refused attempts are counted as well.
    static bool make(void *priv)
    {
        auto *h = static_cast<counting_host *>(priv);
        h->makes++;
        return !h->fail && h->ctx->make_current();
    }
    static void release(void *priv)
    {
        auto *h = static_cast<counting_host *>(priv);
        h->releases++;
        h->ctx->release_current();
    }
};

// gl_test_params leaves priv pointing at the context, but these callbacks cast priv to
// counting_host, so the functions and priv have to be replaced together. The host must outlive the
// library object made from the result.
qv_opengl_params counting_params(gl_test_context &ctx, counting_host &host)
{
    qv_opengl_params p = gl_test_params(ctx);
    host.ctx = &ctx;
    p.make_current = counting_host::make;
    p.release_current = counting_host::release;
    p.priv = &host;
    return p;
}

// The names of a space-separated list.
std::vector<std::string> split_names(const char *list)
{
    std::vector<std::string> out;
    std::string cur;
    // A null list yields no names, which matters because eglQueryString returns null on failure.
    for (const char *c = list; c && *c; c++) {
        if (*c == ' ') {
            // Repeated or leading spaces add no empty names: "A  B " gives A and B.
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += *c;
        }
    }
    // The last name has no space behind it, so it is still pending when the loop ends.
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// ---------------------------------------------------------------------------
// Creation on llvmpipe

class GlContextApi : public ::testing::TestWithParam<gl_api> {};

TEST_P(GlContextApi, CreatesWithVersionExtensionsAndDebug)
{
    gl_test_context tc(GetParam());
    ASSERT_TRUE(tc.ok) << tc.error;
    gl_test_log log;
    const qv_opengl_params params = gl_test_params(tc);
    qv_opengl gl = qv_opengl_create(log.log, &params);
    ASSERT_TRUE(gl) << log.dump();
    gl_ctx *ctx = gl_ctx_of(gl);
    const bool gles = GetParam() == gl_api::gles32;

    EXPECT_EQ(ctx->is_gles, gles);
    // A GLES context is first loaded as core GL, recognised as ES and then loaded again, so the
    // message appears once there and not at all on desktop GL.
    EXPECT_EQ(log.count("GL context seems to be OpenGL ES, reloading as GLES..."), gles ? 1 : 0);
    EXPECT_EQ(log.count("Failed loading core GL"), 0);
    EXPECT_EQ(gl->major, gles ? 3 : 4);
    EXPECT_EQ(gl->minor, gles ? 2 : 5);
    EXPECT_EQ(log.count("Detected OpenGL version strings:"), 1);
    EXPECT_EQ(log.count("    GL_RENDERER: "), 1);
    EXPECT_TRUE(gl->gpu);
    EXPECT_EQ(qv_opengl_get(gl->gpu), gl);
    EXPECT_EQ(gl->gpu->glsl.gles, gles);

    // The extension list: every GL name of the driver (asked through the
    // fixture's loader, not the library's table), then the display's EGL names.
    ASSERT_TRUE(tc.make_current());
    auto get_integerv = reinterpret_cast<void (*)(GLenum, GLint *)>(
        gl_test_proc_loader("glGetIntegerv"));
    auto get_stringi = reinterpret_cast<const GLubyte *(*) (GLenum, GLuint)>(
        gl_test_proc_loader("glGetStringi"));
    GLint num_gl = 0;
    get_integerv(GL_NUM_EXTENSIONS, &num_gl);
    ASSERT_GT(num_gl, 0);
    const std::vector<std::string> egl_names =
        split_names(eglQueryString(tc.display, EGL_EXTENSIONS));
    ASSERT_FALSE(egl_names.empty());
    // The driver's GL names fill the first num_gl entries and the EGL names follow, so EGL name i
    // sits at index num_gl + i.
    ASSERT_EQ(gl->num_extensions, num_gl + (int) egl_names.size());
    for (GLint i = 0; i < num_gl; i++)
        EXPECT_STREQ(gl->extensions[i], (const char *) get_stringi(GL_EXTENSIONS, (GLuint) i));
    for (size_t i = 0; i < egl_names.size(); i++)
        EXPECT_EQ(gl->extensions[num_gl + i], egl_names[i]);
    EXPECT_TRUE(gl_ctx_has_extension(ctx, "GL_KHR_debug"));
    // The last EGL name sits at the very end of the combined list, so finding it shows that the
    // search covers both parts.
    EXPECT_TRUE(gl_ctx_has_extension(ctx, egl_names.back().c_str()));
    // One letter short of a real name: a prefix must not count as a match.
    EXPECT_FALSE(gl_ctx_has_extension(ctx, "GL_KHR_debu"));

    EXPECT_TRUE(ctx->gl_debug);
    EXPECT_EQ(ctx->egl_debug, gl_ctx_has_extension(ctx, "EGL_KHR_debug"));
    EXPECT_TRUE(ctx->egl_loaded);
    EXPECT_EQ(ctx->count, 0);

    qv_opengl_destroy(&gl);
    EXPECT_FALSE(gl);
    // Read after the destruction, so messages raised while tearing down count too.
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

// llvmpipe is a software rasteriser: refused unless allowed.
TEST_P(GlContextApi, RefusesLlvmpipeWithoutAllowSoftware)
{
    gl_test_context tc(GetParam());
    ASSERT_TRUE(tc.ok) << tc.error;
    gl_test_log log;
    qv_opengl_params params = gl_test_params(tc);
    params.allow_software = false;
    EXPECT_FALSE(qv_opengl_create(log.log, &params));
    EXPECT_EQ(log.count("OpenGL context is suspected to be a software rasterizer, but "
                        "`allow_software` is false."), 1);
    EXPECT_EQ(log.count("Failed initializing opengl context!"), 1);

    // Nothing was left behind: the context is released and usable again.
    params.allow_software = true;
    qv_opengl gl = qv_opengl_create(log.log, &params);
    EXPECT_TRUE(gl) << log.dump();
    qv_opengl_destroy(&gl);
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

// Checks which caps take effect. 0 and 129 are ignored, and 130 is the lowest cap here that
// restricts. A cap of 100000 is logged as a restriction but leaves the native version in place.
TEST_P(GlContextApi, GlslVersionCap)
{
    struct row {
        int cap;
        bool restricted;
    } rows[] = {{0, false}, {129, false}, {130, true}, {140, true}, {100000, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.cap);
        gl_test_context tc(GetParam());
        ASSERT_TRUE(tc.ok) << tc.error;
        gl_test_log log;
        qv_opengl_params params = gl_test_params(tc);
        // An uncapped context on the same driver supplies the native version and storage-buffer
        // limit, so the expectations do not depend on the Mesa release in use.
        qv_opengl ref = qv_opengl_create(log.log, &params);
        ASSERT_TRUE(ref);
        const int native = ref->gpu->glsl.version;
        const size_t native_ssbo = ref->gpu->limits.max_ssbo_size;
        qv_opengl_destroy(&ref);

        params.glsl_version_cap = r.cap;
        qv_opengl gl = qv_opengl_create(log.log, &params);
        ASSERT_TRUE(gl) << log.dump();
        // An effective cap can lower the version but not raise it. With a native version of 450, a
        // cap of 140 gives 140 and a cap of 100000 gives 450.
        const int expect = r.restricted && r.cap < native ? r.cap : native;
        EXPECT_EQ(gl->gpu->glsl.version, expect);
        const std::string msg = "Restricting GLSL version to " + std::to_string(r.cap) +
                                "... new version is " + std::to_string(expect);
        EXPECT_EQ(log.count(msg), r.restricted ? 1 : 0) << log.dump();
        // Storage buffers are dropped below GLSL 140: cap 130 expects a limit of 0, while cap 140
        // keeps the native limit.
        EXPECT_EQ(gl->gpu->limits.max_ssbo_size, expect < 140 ? 0 : native_ssbo);
        qv_opengl_destroy(&gl);
        EXPECT_EQ(log.driver_messages, 0) << log.dump();
    }
}

// No loader given: the system's GL or GLES library and EGL through the
// built-in loaders; two such contexts share the EGL table.
TEST_P(GlContextApi, BuiltinLoaders)
{
    gl_test_context ta(GetParam()), tb(GetParam());
    ASSERT_TRUE(ta.ok) << ta.error;
    ASSERT_TRUE(tb.ok) << tb.error;
    gl_test_log log;
    qv_opengl_params pa = gl_test_params(ta), pb = gl_test_params(tb);
    // With both loaders null the library falls back to its built-in ones.
    pa.proc_loader = pb.proc_loader = nullptr;
    qv_opengl a = qv_opengl_create(log.log, &pa);
    ASSERT_TRUE(a) << log.dump();
    qv_opengl b = qv_opengl_create(log.log, &pb);
    ASSERT_TRUE(b) << log.dump();
    const bool gles = GetParam() == gl_api::gles32;
    EXPECT_EQ(gl_ctx_of(a)->is_gles, gles);
    EXPECT_EQ(a->major, gles ? 3 : 4);
    EXPECT_TRUE(gl_ctx_of(a)->egl_builtin);
    EXPECT_TRUE(gl_ctx_has_extension(gl_ctx_of(b), "GL_KHR_debug"));
    // a loaded the EGL table first and goes away first, so the EGL calls below show that b still
    // has a usable table.
    qv_opengl_destroy(&a);

    qv_gpu gpu = b->gpu;
    qv_gpu_finish(gpu);
    // The direct EGL query and the drain need b's context current, and creation left it released.
    ASSERT_TRUE(gl_gpu_acquire(gpu));
    EXPECT_TRUE(eglQueryString(tb.display, EGL_VENDOR));
    EXPECT_TRUE(egl_drain_errors(gpu, "test"));
    gl_gpu_release(gpu);
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    qv_opengl_destroy(&b);
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

// The generator replaces the numeric suffix of the test names with gl45 or gles32; gtest accepts
// just letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Api, GlContextApi, ::testing::Values(gl_api::gl45, gl_api::gles32),
                         [](const auto &info) { return std::string(api_name(info.param)); });

// ---------------------------------------------------------------------------
// The context lock

TEST(GlContext, NestedAcquisitionsMakeCurrentOnce)
{
    gl_test_context tc(gl_api::gl45);
    ASSERT_TRUE(tc.ok) << tc.error;
    gl_test_log log;
    counting_host host;
    const qv_opengl_params params = counting_params(tc, host);
    qv_opengl gl = qv_opengl_create(log.log, &params);
    ASSERT_TRUE(gl) << log.dump();
    // Creation holds the context once for all its work.
    EXPECT_EQ(host.makes, 1);
    EXPECT_EQ(host.releases, 1);

    gl_ctx *ctx = gl_ctx_of(gl);
    // Cleared so that the counts below leave out the pair used by creation.
    host.makes = host.releases = 0;
    ASSERT_TRUE(gl_ctx_acquire(ctx));
    ASSERT_TRUE(gl_ctx_acquire(ctx));
    ASSERT_TRUE(gl_gpu_acquire(gl->gpu)); // an operation inside
    EXPECT_EQ(ctx->count, 3);
    gl_gpu_release(gl->gpu);
    gl_ctx_release(ctx);
    // Two of the three holds are gone and the count stands at 1, so the host must not have been
    // asked to release yet. Dropping the last hold triggers the single release.
    EXPECT_EQ(host.releases, 0);
    gl_ctx_release(ctx);
    EXPECT_EQ(host.makes, 1);
    EXPECT_EQ(host.releases, 1);
    EXPECT_EQ(ctx->count, 0);

    // Another thread waits for the lock while this one holds the context.
    ASSERT_TRUE(gl_ctx_acquire(ctx));
    // Atomic because this thread reads it while the other may be writing.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        // Takes the bare lock instead of calling gl_ctx_acquire, so the other thread waits without
        // moving the EGL context onto itself.
        ctx->lock.lock();
        entered = true;
        ctx->lock.unlock();
    });
    // The pause gives the other thread time to reach the lock. If it starts late, entered is still
    // false, so slow scheduling cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered);
    // Has to come before the join, or both threads would wait for each other.
    gl_ctx_release(ctx);
    other.join();
    EXPECT_TRUE(entered);

    qv_opengl_destroy(&gl);
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

TEST(GlContext, FailedAcquisitionMarksGpuFailedAndLeavesLock)
{
    gl_test_context tc(gl_api::gl45);
    ASSERT_TRUE(tc.ok) << tc.error;
    gl_test_log log;
    counting_host host;
    const qv_opengl_params params = counting_params(tc, host);
    qv_opengl gl = qv_opengl_create(log.log, &params);
    ASSERT_TRUE(gl) << log.dump();

    // Set after creation, so that the first refused make happens inside an operation on a working
    // GPU.
    host.fail = true;
    EXPECT_FALSE(gl_gpu_acquire(gl->gpu));
    EXPECT_TRUE(gl_gpu_of(gl->gpu)->failed);
    EXPECT_EQ(gl_ctx_of(gl)->count, 0);
    EXPECT_EQ(log.count("Failed making OpenGL context current on calling thread!"), 1);
    bool free_lock = false;
    // Tried from another thread because acquisitions nest on one thread: a try here would not show
    // that the failed acquire gave its hold back. The immediate join makes the plain bool and the
    // reference captures sufficient.
    std::thread([&] {
        free_lock = gl_ctx_of(gl)->lock.try_lock();
        if (free_lock)
            gl_ctx_of(gl)->lock.unlock();
    }).join();
    EXPECT_TRUE(free_lock);

    // Destruction needs the context as well; with the failure still on, it would keep the handle
    // and leak the object.
    host.fail = false;
    qv_opengl_destroy(&gl);
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

TEST(GlContext, DestroyWithoutCurrentContextKeepsHandle)
{
    gl_test_context tc(gl_api::gl45);
    ASSERT_TRUE(tc.ok) << tc.error;
    gl_test_log log;
    counting_host host;
    const qv_opengl_params params = counting_params(tc, host);
    qv_opengl gl = qv_opengl_create(log.log, &params);
    ASSERT_TRUE(gl) << log.dump();
    // A copy of the handle, to show that a failed destroy leaves the caller's variable untouched
    // and not null.
    const qv_opengl kept = gl;

    host.fail = true;
    qv_opengl_destroy(&gl);
    EXPECT_EQ(gl, kept);
    EXPECT_EQ(log.count("Failed making OpenGL context current on calling thread!"), 1);
    EXPECT_EQ(log.count("Failed uninitializing OpenGL context, leaking resources!"), 1);
    EXPECT_EQ(gl_ctx_of(gl)->count, 0);

    // The object is intact: a later attempt frees it and releases once.
    host.fail = false;
    // Cleared so that the one make and one release below belong to the second attempt alone.
    host.makes = host.releases = 0;
    qv_opengl_destroy(&gl);
    EXPECT_FALSE(gl);
    EXPECT_EQ(host.makes, 1);
    EXPECT_EQ(host.releases, 1);
    qv_opengl_destroy(&gl); // an empty handle does nothing
    // Still 1: the call on an empty handle returned before asking the host for the context.
    EXPECT_EQ(host.makes, 1);
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

TEST(GlContext, CreateWithoutCurrentContextFails)
{
    gl_test_context tc(gl_api::gl45);
    ASSERT_TRUE(tc.ok) << tc.error;
    gl_test_log log;
    counting_host host;
    host.fail = true;
    const qv_opengl_params params = counting_params(tc, host);
    EXPECT_FALSE(qv_opengl_create(log.log, &params));
    EXPECT_EQ(log.count("Failed making OpenGL context current on calling thread!"), 1);
    // A make that failed took nothing, so it must not be paired with a release.
    EXPECT_EQ(host.releases, 0);
}

// ---------------------------------------------------------------------------
// A stub GL table: only the queries creation makes before the GPU.

struct stub_gl {
    // Null stands for a context that reports no version at all.
    const char *version = nullptr;
    const char *renderer = "Stub Renderer";
    // The two counters tell which of the configured loaders the library really used.
    int loader_calls = 0;
    int plain_calls = 0;
};
// Global because GL entry points take no user pointer; the stub functions have no other way to
// reach the current row's strings.
stub_gl g_stub;

const GLubyte *GLAD_API_PTR stub_get_string(GLenum name)
{
    const char *s = nullptr;
    switch (name) {
    case GL_VERSION: s = g_stub.version; break;
    case GL_VENDOR: s = "Stub Vendor"; break;
    case GL_RENDERER: s = g_stub.renderer; break;
    case GL_EXTENSIONS: s = "GL_STUB_one GL_STUB_two"; break;
    // Other names answer null, among them the shading-language version, so creation on the stub
    // cannot get past the GPU stage.
    default: break;
    }
    return reinterpret_cast<const GLubyte *>(s);
}

// The bound of 2 matches the count that stub_get_integerv reports for GL_NUM_EXTENSIONS; change
// the two together.
const GLubyte *GLAD_API_PTR stub_get_stringi(GLenum name, GLuint i)
{
    static const char *const exts[] = {"GL_STUB_one", "GL_STUB_two"};
    return name == GL_EXTENSIONS && i < 2 ? reinterpret_cast<const GLubyte *>(exts[i]) : nullptr;
}

void GLAD_API_PTR stub_get_integerv(GLenum name, GLint *out)
{
    *out = name == GL_NUM_EXTENSIONS ? 2 : 0;
}

// A loop that reads errors until GL_NO_ERROR ends at its first read.
GLenum GLAD_API_PTR stub_get_error()
{
    return GL_NO_ERROR;
}

// Serves as both glFinish and glFlush, which share this signature.
void GLAD_API_PTR stub_finish() {}

void *stub_loader_ex(void *user, const char *name)
{
    auto *stub = static_cast<stub_gl *>(user);
    // Counts requests, including those for names that are not in the table.
    stub->loader_calls++;
    static const std::map<std::string, void *> fns = {
        {"glGetString", reinterpret_cast<void *>(stub_get_string)},
        {"glGetStringi", reinterpret_cast<void *>(stub_get_stringi)},
        {"glGetIntegerv", reinterpret_cast<void *>(stub_get_integerv)},
        {"glGetError", reinterpret_cast<void *>(stub_get_error)},
        {"glFinish", reinterpret_cast<void *>(stub_finish)},
        {"glFlush", reinterpret_cast<void *>(stub_finish)},
    };
    auto it = fns.find(name);
    // An unknown name gives null, as for a function the driver lacks, so the loader's table keeps
    // an empty entry.
    return it == fns.end() ? nullptr : it->second;
}

// Finds nothing, so creation would take a different course if this were used; the test also checks
// that its count stays 0.
void *stub_plain_loader(const char *)
{
    g_stub.plain_calls++;
    return nullptr;
}

TEST(GlContextStub, VersionAndRendererChecks)
{
    const char *const too_old =
        "OpenGL version too old (2 < 3), please use a newer OpenGL implementation or downgrade "
        "libquivel!";
    const char *const soft =
        "OpenGL context is suspected to be a software rasterizer, but `allow_software` is false.";
    const char *const no_context =
        "Failed to initialize OpenGL context - make sure a valid OpenGL context is bound to the "
        "current thread!";
    // A row names the strings the stub reports and the messages creation must log before it fails.
    // The last row has no renderer string and is still refused as software.
    struct row {
        const char *version;
        const char *renderer;
        bool allow_software;
        std::vector<std::string> expect; // messages in this order
    } rows[] = {
        {"2.1 Mesa 23.0", "Stub Renderer", true, {too_old}},
        {"1.5", "Stub Renderer", true, {"OpenGL version too old (1 < 3)"}},
        // A major version alone does not parse as "%d.%d".
        {"4 (Core Profile)", "Stub Renderer", true,
         {"Invalid GL_VERSION string: 4 (Core Profile)\n"}},
        // glad itself refuses a context without a version, as GL and as GLES.
        {nullptr, "Stub Renderer", true,
         {"Failed loading core GL, retrying as GLES...", no_context}},
        {"4.5 (Core Profile) Mesa", "llvmpipe (LLVM 15.0.7, 256 bits)", false, {soft}},
        {"4.5 (Core Profile) Mesa", "softpipe", false, {soft}},
        {"4.5 (Core Profile) Mesa", "Software Rasterizer", false, {soft}},
        {"4.5 (Core Profile) Mesa", "Mesa X11", false, {soft}},
        {"4.5 (Core Profile) Mesa", "Apple Software Renderer", false, {soft}},
        {"4.5 (Core Profile) Mesa", nullptr, false, {soft}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.version ? r.version : "(no version)");
        SCOPED_TRACE(r.renderer ? r.renderer : "(no renderer)");
        // Resets the counters and strings, since the stub outlives the row.
        g_stub = stub_gl{};
        g_stub.version = r.version;
        g_stub.renderer = r.renderer;
        gl_test_log log;
        qv_opengl_params params = qv_opengl_default_params;
        params.proc_loader_ex = stub_loader_ex;
        params.proc_loader_user = &g_stub;
        params.proc_loader = stub_plain_loader; // the user-pointer loader wins
        params.allow_software = r.allow_software;
        EXPECT_FALSE(qv_opengl_create(log.log, &params));
        EXPECT_GT(g_stub.loader_calls, 0);
        EXPECT_EQ(g_stub.plain_calls, 0);
        // The position carries over from one message to the next, which enforces their order.
        // After a match the loop still advances once, so the next search begins on the following
        // line. In the row without a version, the retry as GLES must therefore be logged before
        // the final failure.
        size_t at = 0;
        for (const std::string &msg : r.expect) {
            bool found = false;
            for (; at < log.lines.size() && !found; at++) {
                found = log.lines[at].second.find(msg) != std::string::npos;
                if (found) {
                    // rfind with position 0 tests for a prefix. Just the GLES retry notice is
                    // informational; the other expected messages are fatal.
                    EXPECT_EQ(log.lines[at].first, msg.rfind("Failed loading", 0) == 0
                                                       ? QV_LOG_INFO
                                                       : QV_LOG_FATAL);
                }
            }
            EXPECT_TRUE(found) << msg << "\n" << log.dump();
        }
        EXPECT_EQ(log.count("Failed initializing opengl context!"), 1) << log.dump();
    }
}

// A renderer that is not software passes the check and reaches the GPU,
// which the stub cannot carry (no shading-language version).
TEST(GlContextStub, HardwareRendererPassesCheck)
{
    // Near misses of the refused names: "Mesa X11" followed by more text, and "Software" without
    // "Rasterizer". They show that the check does not refuse on a loose match.
    for (const char *renderer : {"Mesa X11 (stub)", "AMD Radeon", "Software"}) {
        SCOPED_TRACE(renderer);
        g_stub = stub_gl{};
        g_stub.version = "4.6.0 Stub";
        g_stub.renderer = renderer;
        gl_test_log log;
        qv_opengl_params params = qv_opengl_default_params;
        // A lambda without captures converts to the plain function pointer; it can reach g_stub
        // because that is global. This covers the loader that takes no user pointer.
        params.proc_loader = [](const char *name) { return stub_loader_ex(&g_stub, name); };
        EXPECT_FALSE(qv_opengl_create(log.log, &params));
        EXPECT_GT(g_stub.loader_calls, 0);
        EXPECT_EQ(log.count("software rasterizer"), 0) << log.dump();
        EXPECT_EQ(log.count("    GL_VERSION:  4.6.0 Stub"), 1);
        EXPECT_EQ(log.count("        GL_STUB_two"), 1); // the extension list at debug level
        EXPECT_EQ(log.count("Failed initializing opengl context!"), 1) << log.dump();
    }
}

// ---------------------------------------------------------------------------
// The shared EGL table

struct egl_counting_loader {
    int egl_queries = 0;
    static void *load(void *user, const char *name)
    {
        auto *l = static_cast<egl_counting_loader *>(user);
        // Function names are told apart by their prefix: eglQueryString is counted, glGetString is
        // not. Both are still resolved by the real loader.
        if (strncmp(name, "egl", 3) == 0)
            l->egl_queries++;
        return gl_test_proc_loader(name);
    }
};

TEST(GlContextEgl, TwoContextsShareTheTable)
{
    gl_test_context ta(gl_api::gles32), tb(gl_api::gl45);
    ASSERT_TRUE(ta.ok) << ta.error;
    ASSERT_TRUE(tb.ok) << tb.error;
    gl_test_log log;
    // One counter per context shows which creation filled the shared table.
    egl_counting_loader la, lb, lc;
    qv_opengl_params pa = gl_test_params(ta), pb = gl_test_params(tb);
    pa.proc_loader_ex = egl_counting_loader::load;
    pa.proc_loader_user = &la;
    pb.proc_loader_ex = egl_counting_loader::load;
    pb.proc_loader_user = &lb;

    qv_opengl a = qv_opengl_create(log.log, &pa);
    ASSERT_TRUE(a) << log.dump();
    qv_opengl b = qv_opengl_create(log.log, &pb);
    ASSERT_TRUE(b) << log.dump();
    EXPECT_GT(la.egl_queries, 0);
    EXPECT_EQ(lb.egl_queries, 0); // the table is not reloaded under a's feet
    EXPECT_TRUE(gl_ctx_of(b)->egl_loaded);

    // The context that loaded the table goes first, the order in which a table tied to its loader
    // would break.
    qv_opengl_destroy(&a);
    ASSERT_FALSE(a);

    // b still calls through the table: EGL queries, a buffer round trip, and
    // its error drains.
    qv_gpu gpu = b->gpu;
    ASSERT_TRUE(gl_gpu_acquire(gpu));
    EXPECT_TRUE(eglQueryString(tb.display, EGL_VERSION));
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    // The drain itself calls EGL through the shared table, so it would not work if destroying a
    // had cleared it.
    EXPECT_TRUE(egl_drain_errors(gpu, "test"));
    gl_gpu_release(gpu);
    // Four distinct words, so a shifted or partial copy cannot compare equal after the read-back.
    const uint32_t data[4] = {1, 2, 3, 0xdeadbeef};
    qv_buf_params bp = {};
    bp.size = sizeof(data);
    bp.host_readable = true;
    bp.initial_data = data;
    qv_buf buf = qv_buf_create(gpu, &bp);
    ASSERT_TRUE(buf) << log.dump();
    uint32_t back[4] = {};
    EXPECT_TRUE(qv_buf_read(gpu, buf, 0, back, sizeof(back)));
    EXPECT_EQ(memcmp(back, data, sizeof(data)), 0);
    qv_buf_destroy(gpu, &buf);
    EXPECT_FALSE(qv_gpu_is_failed(gpu));

    // With no user left, the next context loads the table again.
    qv_opengl_destroy(&b);
    // ta's EGL context is still there: the fixture owns it, and destroying the library object
    // freed just the library's side.
    qv_opengl_params pc = gl_test_params(ta);
    pc.proc_loader_ex = egl_counting_loader::load;
    pc.proc_loader_user = &lc;
    qv_opengl c = qv_opengl_create(log.log, &pc);
    ASSERT_TRUE(c) << log.dump();
    EXPECT_GT(lc.egl_queries, 0);
    qv_opengl_destroy(&c);
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

// Without a display EGL is never loaded.
TEST(GlContextEgl, NoDisplayNoEgl)
{
    gl_test_context tc(gl_api::gl45);
    ASSERT_TRUE(tc.ok) << tc.error;
    gl_test_log log;
    egl_counting_loader l;
    qv_opengl_params p = gl_test_params(tc);
    // The display is what makes the library load EGL, so clearing it must leave EGL untouched even
    // though the loader could resolve the names.
    p.egl_display = nullptr;
    p.egl_context = nullptr;
    p.proc_loader_ex = egl_counting_loader::load;
    p.proc_loader_user = &l;
    qv_opengl gl = qv_opengl_create(log.log, &p);
    ASSERT_TRUE(gl) << log.dump();
    EXPECT_EQ(l.egl_queries, 0);
    EXPECT_FALSE(gl_ctx_of(gl)->egl_loaded);
    EXPECT_FALSE(gl_ctx_of(gl)->egl_debug);
    // EGL names enter the extension list through the display, so without one not even a common
    // name is found.
    EXPECT_FALSE(gl_ctx_has_extension(gl_ctx_of(gl), "EGL_KHR_debug"));
    qv_opengl_destroy(&gl);
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

// ---------------------------------------------------------------------------
// Errors, features and names

TEST(GlContextUtils, DrainErrorsLogsAndMarksFailed)
{
    gl_test_context tc(gl_api::gl45);
    ASSERT_TRUE(tc.ok) << tc.error;
    gl_test_log log;
    qv_opengl_params params = gl_test_params(tc);
    params.debug = false; // the driver would report the same errors itself
    qv_opengl gl = qv_opengl_create(log.log, &params);
    ASSERT_TRUE(gl) << log.dump();
    qv_gpu gpu = gl->gpu;
    const GladGLContext &f = gl_funcs(gpu);

    ASSERT_TRUE(gl_gpu_acquire(gpu));
    // A drain with nothing pending succeeds and must not mark the GPU as failed.
    EXPECT_TRUE(gl_drain_errors(gpu, "clean_op"));
    EXPECT_FALSE(gl_gpu_of(gpu)->failed);
    f.BindBuffer(0x1234, 0);          // GL_INVALID_ENUM
    f.BindBuffer(GL_ARRAY_BUFFER, ~0u); // GL_INVALID_OPERATION (not a name)
    EXPECT_FALSE(gl_drain_errors(gpu, "broken_op"));
    EXPECT_TRUE(gl_gpu_of(gpu)->failed);
    EXPECT_TRUE(qv_gpu_is_failed(gpu));
    // The drain has to empty the error state, not stop at the first error; a leftover would be
    // blamed on a later operation.
    EXPECT_EQ(f.GetError(), (GLenum) GL_NO_ERROR);
    gl_gpu_release(gpu);
    EXPECT_EQ(log.count("clean_op"), 0);
    // An implementation may hold one error or several at a time, so either name is accepted and at
    // least one is required. The comparison below then rules out lines with a different error
    // name.
    const int errs = log.count("broken_op: OpenGL error: GL_INVALID_ENUM") +
                     log.count("broken_op: OpenGL error: GL_INVALID_OPERATION");
    EXPECT_GE(errs, 1) << log.dump();
    EXPECT_EQ(log.count("broken_op: OpenGL error: "), errs);
    for (const auto &l : log.lines) {
        if (l.second.find("broken_op") != std::string::npos) {
            EXPECT_EQ(l.first, QV_LOG_ERROR);
        }
    }
    qv_opengl_destroy(&gl);
}

TEST(GlContextUtils, HasFeature)
{
    gl_test_context tc(gl_api::gl45);
    ASSERT_TRUE(tc.ok) << tc.error;
    gl_test_log log;
    const qv_opengl_params params = gl_test_params(tc);
    qv_opengl gl = qv_opengl_create(log.log, &params);
    ASSERT_TRUE(gl) << log.dump();
    qv_gpu gpu = gl->gpu;
    // The expectations in the rows are worked out for GL 4.5 with no GLES version, so the test
    // stops if the context differs.
    ASSERT_EQ(gl_gpu_of(gpu)->gl_ver, 45);
    ASSERT_EQ(gl_gpu_of(gpu)->gles_ver, 0);
    // A feature is present if the extension is listed or the version suffices; a required version
    // of 0 means that API does not provide it. On this context {"GL_NOT_an_extension", 33, 0}
    // holds because 45 >= 33, while {nullptr, 0, 30} fails because the GLES version is 0.
    // {"GL_KHR_debug", 99, 99} holds through the extension alone.
    struct row {
        const char *ext;
        int gl_ver, gles_ver;
        bool expect;
    } rows[] = {
        {nullptr, 45, 0, true},       {nullptr, 30, 0, true},
        {nullptr, 46, 0, false},      {nullptr, 0, 30, false}, // no GLES version here
        {nullptr, 0, 0, false},       {"GL_KHR_debug", 0, 0, true},
        {"GL_KHR_debug", 99, 99, true}, {"GL_KHR_debu", 0, 0, false},
        {"GL_NOT_an_extension", 46, 30, false}, {"GL_NOT_an_extension", 33, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.ext ? r.ext : "(none)") + " " + std::to_string(r.gl_ver) +
                     " " + std::to_string(r.gles_ver));
        EXPECT_EQ(gl_has_feature(gpu, r.ext, r.gl_ver, r.gles_ver), r.expect);
    }
    qv_opengl_destroy(&gl);
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

TEST(GlContextUtils, ErrorNames)
{
    // The codes as published in the GL and EGL registries.
    const std::pair<GLenum, const char *> gl_rows[] = {
        {0x0000, "GL_NO_ERROR"},
        {0x0500, "GL_INVALID_ENUM"},
        {0x0501, "GL_INVALID_VALUE"},
        {0x0502, "GL_INVALID_OPERATION"},
        {0x0503, "GL_STACK_OVERFLOW"},
        {0x0504, "GL_STACK_UNDERFLOW"},
        {0x0505, "GL_OUT_OF_MEMORY"},
        {0x0506, "GL_INVALID_FRAMEBUFFER_OPERATION"},
        {0x0507, "unknown error"}, // GL_CONTEXT_LOST is not named
        {0x1234, "unknown error"},
    };
    for (const auto &r : gl_rows)
        EXPECT_STREQ(gl_error_name(r.first), r.second) << std::hex << r.first;
    // The position is the code minus 0x3000, so the order matters: index 6 is 0x3006,
    // EGL_BAD_CONTEXT.
    const char *const egl_names[] = {
        "EGL_SUCCESS",           "EGL_NOT_INITIALIZED",  "EGL_BAD_ACCESS",
        "EGL_BAD_ALLOC",         "EGL_BAD_ATTRIBUTE",    "EGL_BAD_CONFIG",
        "EGL_BAD_CONTEXT",       "EGL_BAD_CURRENT_SURFACE", "EGL_BAD_DISPLAY",
        "EGL_BAD_MATCH",         "EGL_BAD_NATIVE_PIXMAP", "EGL_BAD_NATIVE_WINDOW",
        "EGL_BAD_PARAMETER",     "EGL_BAD_SURFACE",
    };
    for (int i = 0; i < 14; i++)
        EXPECT_STREQ(egl_error_name(0x3000 + i), egl_names[i]) << std::hex << 0x3000 + i;
    // One below and one above the named range, where a lookup by index would run out of its table.
    EXPECT_STREQ(egl_error_name(0x2FFF), "unknown error");
    EXPECT_STREQ(egl_error_name(0x300E), "unknown error"); // EGL_CONTEXT_LOST
    EXPECT_STREQ(gl_fb_status_name(0x8CD5), "GL_FRAMEBUFFER_COMPLETE");
    EXPECT_STREQ(gl_fb_status_name(0x8CDD), "GL_FRAMEBUFFER_UNSUPPORTED");
}

// ---------------------------------------------------------------------------
// Fence callbacks

// ClientWaitSync and DeleteSync over fake fences 1, 2, 3 ...: each fake
// fence answers with its row's result.
std::map<uintptr_t, GLenum> g_fence_result;
// Kept as lists, not counts, so the comparisons also check the order of deletions and calls.
std::vector<uintptr_t> g_deleted;
std::vector<int> g_called;

// Ignores the flags and the timeout: the answer depends on the fence number alone, so the test
// never really waits.
GLenum GLAD_API_PTR fake_wait(GLsync sync, GLbitfield, GLuint64)
{
    return g_fence_result[reinterpret_cast<uintptr_t>(sync)];
}

void GLAD_API_PTR fake_delete(GLsync sync)
{
    g_deleted.push_back(reinterpret_cast<uintptr_t>(sync));
}

// priv holds the number itself, cast to a pointer; it is not dereferenced.
void record_call(void *priv)
{
    g_called.push_back((int) reinterpret_cast<intptr_t>(priv));
}

TEST(GlContextCallbacks, RunInOrderUntilPending)
{
    gl_test_context tc(gl_api::gl45);
    ASSERT_TRUE(tc.ok) << tc.error;
    gl_test_log log;
    const qv_opengl_params params = gl_test_params(tc);
    qv_opengl gl = qv_opengl_create(log.log, &params);
    ASSERT_TRUE(gl) << log.dump();
    qv_gpu gpu = gl->gpu;
    qv_gpu_gl *p = gl_gpu_of(gpu);
    // A reference to the live table, so assigning to it redirects the library's own GL calls. The
    // saved copy puts the driver's functions back.
    GladGLContext &table = gl_ctx_of(gl)->gl;
    const GladGLContext saved = table;

    // Polling walks from the oldest entry and stops at the first pending fence. In "oldest
    // pending", fences 2 and 3 are signalled but stay listed behind fence 1. In the last row,
    // fence 1 is deleted without its callback and marks the GPU failed, fence 2 still runs, and
    // fence 3 remains.
    struct row {
        const char *name;
        std::vector<GLenum> results; // of fences 1, 2, 3
        std::vector<int> called;
        std::vector<uintptr_t> deleted;
        int left; // entries still listed
        bool failed;
    } rows[] = {
        {"two of three signalled",
         {GL_ALREADY_SIGNALED, GL_CONDITION_SATISFIED, GL_TIMEOUT_EXPIRED}, {1, 2}, {1, 2}, 1,
         false},
        {"oldest pending", {GL_TIMEOUT_EXPIRED, GL_ALREADY_SIGNALED, GL_ALREADY_SIGNALED}, {},
         {}, 3, false},
        {"all signalled", {GL_ALREADY_SIGNALED, GL_ALREADY_SIGNALED, GL_CONDITION_SATISFIED},
         {1, 2, 3}, {1, 2, 3}, 0, false},
        {"failed wait is dropped", {GL_WAIT_FAILED, GL_ALREADY_SIGNALED, GL_TIMEOUT_EXPIRED},
         {2}, {1, 2}, 1, true},
    };
    // Held through both halves of the test, since polling and the real fences need the context
    // current on this thread.
    ASSERT_TRUE(gl_gpu_acquire(gpu));
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_fence_result.clear();
        g_deleted.clear();
        g_called.clear();
        // The row with the failed wait sets this flag, and it would otherwise carry over into the
        // next check.
        p->failed = false;
        for (int i = 0; i < 3; i++) {
            // Numbered from 1 so that no fake fence is a null pointer.
            g_fence_result[i + 1] = r.results[i];
            gl_callback cb = {record_call, reinterpret_cast<void *>((intptr_t) i + 1),
                              reinterpret_cast<GLsync>((uintptr_t) i + 1)};
            // Appended straight to the list, because gl_add_callback would attach a real fence in
            // place of the fake number.
            qv_array_append(p, p->callbacks, cb);
        }
        table.ClientWaitSync = fake_wait;
        table.DeleteSync = fake_delete;
        gl_poll_callbacks(gpu);
        EXPECT_EQ(g_called, r.called);
        EXPECT_EQ(g_deleted, r.deleted);
        ASSERT_EQ(p->callbacks.num, r.left);
        // What remains is the tail of the list. With one entry left, the formula gives 3 - 1 + 1 +
        // 0 = 3; with three left it gives 1, 2, 3.
        for (int i = 0; i < r.left; i++)
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p->callbacks[i].sync), (uintptr_t) 3 - r.left + 1 + i);
        EXPECT_EQ(p->failed, r.failed);

        // Let the rest signal and empty the list for the next row.
        for (auto &f : g_fence_result)
            f.second = GL_ALREADY_SIGNALED;
        // Has to run before the table is restored: the driver must not be handed fake fence
        // numbers.
        gl_poll_callbacks(gpu);
        EXPECT_EQ(p->callbacks.num, 0);
        table = saved;
    }
    // Clears the mark left by the last row, so the second half starts with a working GPU.
    p->failed = false;

    // Real fences: a callback added after work runs once the GPU finished.
    g_called.clear();
    gl_add_callback(gpu, record_call, reinterpret_cast<void *>((intptr_t) 7));
    gl_add_callback(gpu, record_call, reinterpret_cast<void *>((intptr_t) 8));
    ASSERT_EQ(p->callbacks.num, 2);
    // A real fence object was attached, so the callbacks wait for the GPU instead of running at
    // once.
    EXPECT_TRUE(p->callbacks[0].sync);
    // Finish returns once the commands issued so far are complete, so both fences are signalled by
    // the next poll and the result does not depend on timing.
    gl_funcs(gpu).Finish();
    EXPECT_TRUE(gl_drain_errors(gpu, "test")); // also polls
    EXPECT_EQ(g_called, (std::vector<int>{7, 8}));
    EXPECT_EQ(p->callbacks.num, 0);
    gl_gpu_release(gpu);

    qv_opengl_destroy(&gl);
    EXPECT_EQ(log.driver_messages, 0) << log.dump();
}

} // namespace
