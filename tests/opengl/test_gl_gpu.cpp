// The OpenGL GPU object on llvmpipe: the format tables of desktop GL and GLES,
// limits and GLSL versions, the vendor and read-back rules, buffers (storage
// flags, the persistent mapping, round trips, barriers) and the timer ring.
// Some tests wrap single GL entry points through the proc loader to see or
// steer what the GPU asks the driver.
#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/dummy.h>

#include "opengl/common.h"
#include "os.h"
#include "opengl/gl_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Wrapped entry points. Each override is chosen per test and reset by the
// fixture; the real function is looked up through the test loader.

template <typename F>
F real_fn(const char *name)
{
    // The loader returns an untyped pointer, so F alone decides the signature. It has to be the
    // glad function type of the entry point in name, or the call goes through the wrong prototype.
    return reinterpret_cast<F>(gl_test_proc_loader(name));
}

// The overrides are file-level globals because GL entry points are plain function pointers with no
// argument to carry test state. A new override also has to be added to reset_wraps, or it leaks
// into the next test.
const char *g_vendor;       // GL_VENDOR override, or NULL
const char *g_glsl;         // GL_SHADING_LANGUAGE_VERSION override, or NULL
const char *g_version;      // GL_VERSION override, or NULL
bool g_no_exts;             // every GL extension name reads as a made-up one
GLint g_read_type;          // GL_IMPLEMENTATION_COLOR_READ_TYPE override, or 0
bool g_probe_error;         // raise a GL error while the limits are read
int g_map_calls, g_unmap_calls;
std::vector<GLbitfield> g_storage_flags;
// A name shows up again when its query is begun again; fake_result relies on these repeats to tell
// an old measurement from a new one.
std::vector<GLuint> g_begun;           // query names in BeginQuery order
bool g_fake_results;                   // answer timer results from g_begun
// Names are separated by spaces, as in the EGL string itself; the wrapper puts the joining space
// in front.
const char *g_extra_egl;               // appended to EGL_EXTENSIONS, or NULL

// Each override replaces one string and leaves the others to the driver, so a test can change the
// version and still run with the real vendor. The override's own pointer is returned, so the text
// has to outlive its readers; the tests use literals.
const GLubyte *GLAD_API_PTR wrap_get_string(GLenum name)
{
    // The real function is looked up on the first call and kept for the rest of the process,
    // across all later contexts. real_fn asks gl_test_proc_loader and not wrapping_loader, which
    // would return this wrapper and recurse without end.
    static auto real = real_fn<PFNGLGETSTRINGPROC>("glGetString");
    if (name == GL_VENDOR && g_vendor)
        return (const GLubyte *) g_vendor;
    if (name == GL_SHADING_LANGUAGE_VERSION && g_glsl)
        return (const GLubyte *) g_glsl;
    if (name == GL_VERSION && g_version)
        return (const GLubyte *) g_version;
    return real(name);
}

void GLAD_API_PTR wrap_get_integerv(GLenum pname, GLint *data)
{
    static auto real = real_fn<PFNGLGETINTEGERVPROC>("glGetIntegerv");
    // Zero works as the off value because no GL type enum a test would set here is zero. When the
    // override is on, the driver is not asked at all.
    if (pname == GL_IMPLEMENTATION_COLOR_READ_TYPE && g_read_type) {
        *data = g_read_type;
        return;
    }
    // The bad enum goes to a throwaway variable and the real query still runs below. The caller
    // gets the true texture size together with a pending GL_INVALID_ENUM, as if the driver had
    // failed on some other probe.
    if (pname == GL_MAX_TEXTURE_SIZE && g_probe_error) {
        GLint dummy;
        real(0xFFFF, &dummy); // GL_INVALID_ENUM
    }
    real(pname, data);
}

const GLubyte *GLAD_API_PTR wrap_get_stringi(GLenum name, GLuint index)
{
    static auto real = real_fn<PFNGLGETSTRINGIPROC>("glGetStringi");
    // The extension count is not touched, so a caller that loops over it still sees as many
    // entries as the driver has, each reading as the same invented name.
    if (name == GL_EXTENSIONS && g_no_exts)
        return (const GLubyte *) "GL_QV_test_hidden";
    return real(name, index);
}

void *GLAD_API_PTR wrap_map_buffer_range(GLenum target, GLintptr off, GLsizeiptr len,
                                         GLbitfield access)
{
    static auto real = real_fn<PFNGLMAPBUFFERRANGEPROC>("glMapBufferRange");
    // Counted before the real call, so a mapping that fails is counted as well.
    g_map_calls++;
    return real(target, off, len, access);
}

GLboolean GLAD_API_PTR wrap_unmap_buffer(GLenum target)
{
    static auto real = real_fn<PFNGLUNMAPBUFFERPROC>("glUnmapBuffer");
    g_unmap_calls++;
    return real(target);
}

void GLAD_API_PTR wrap_buffer_storage(GLenum target, GLsizeiptr size, const void *data,
                                      GLbitfield flags)
{
    static auto real = real_fn<PFNGLBUFFERSTORAGEPROC>("glBufferStorage");
    // Records the flags as the library passed them, whether or not the driver then accepts them.
    g_storage_flags.push_back(flags);
    real(target, size, data, flags);
}

void GLAD_API_PTR wrap_begin_query(GLenum target, GLuint id)
{
    static auto real = real_fn<PFNGLBEGINQUERYPROC>("glBeginQuery");
    g_begun.push_back(id);
    real(target, id);
}

// With fake results a query's result is 1000 times its place in the begin
// order (the latest begin of that name).
uint64_t fake_result(GLuint id)
{
    // The scan runs backwards so that the latest begin of a reused name wins. The condition
    // compares before it decrements, so the body sees size - 1 down to 0 and an empty list is
    // skipped. With g_begun = {5, 6, 5}, id 5 is found at i = 2 and yields 3000, not 1000.
    for (size_t i = g_begun.size(); i-- > 0;) {
        if (g_begun[i] == id)
            return 1000 * (i + 1);
    }
    // A name that was not begun since the list was last cleared reads as 0, which no begun query
    // can yield because results start at 1000.
    return 0;
}

void GLAD_API_PTR wrap_query_objectiv(GLuint id, GLenum pname, GLint *params)
{
    static auto real = real_fn<PFNGLGETQUERYOBJECTIVPROC>("glGetQueryObjectiv");
    // Availability is faked together with the result in wrap_query_objectui64v, under the same
    // flag. With only one of them faked, what the timer returns would depend on how far the driver
    // is.
    if (g_fake_results && pname == GL_QUERY_RESULT_AVAILABLE) {
        *params = 1;
        return;
    }
    real(id, pname, params);
}

void GLAD_API_PTR wrap_query_objectui64v(GLuint id, GLenum pname, GLuint64 *params)
{
    static auto real = real_fn<PFNGLGETQUERYOBJECTUI64VPROC>("glGetQueryObjectui64v");
    // Other parameters still go to the driver, so the query names have to be real ones even when
    // the results are made up.
    if (g_fake_results && pname == GL_QUERY_RESULT) {
        *params = fake_result(id);
        return;
    }
    real(id, pname, params);
}

const char *GLAD_API_PTR wrap_egl_query_string(EGLDisplay dpy, EGLint name)
{
    static auto real = real_fn<PFNEGLQUERYSTRINGPROC>("eglQueryString");
    const char *str = real(dpy, name);
    // A null string from the driver is passed on as it is, because std::string cannot be built
    // from null.
    if (name != EGL_EXTENSIONS || !g_extra_egl || !str)
        return str;
    // The string is static so that the returned pointer outlives the call. It is assigned in a
    // statement of its own because a static initialiser runs once and would freeze the first
    // g_extra_egl. Each joined call overwrites the text, so a caller cannot rely on an earlier
    // pointer.
    static std::string joined;
    joined = std::string(str) + " " + g_extra_egl;
    return joined.c_str();
}

// Installed as the library's proc_loader in each gl_env. Names in the map get their wrapper and
// the rest come straight from the test loader. With the overrides at their reset values the
// wrappers pass calls through, though the counters and lists go on recording.
void *wrapping_loader(const char *name)
{
    // The keys are std::string so that find compares the text; a map keyed on char pointers would
    // compare addresses. Looking up builds a string from name, which therefore must not be null.
    static const std::map<std::string, void *> wraps = {
        { "glGetString", (void *) wrap_get_string },
        { "glGetIntegerv", (void *) wrap_get_integerv },
        { "glGetStringi", (void *) wrap_get_stringi },
        { "glMapBufferRange", (void *) wrap_map_buffer_range },
        { "glUnmapBuffer", (void *) wrap_unmap_buffer },
        { "glBufferStorage", (void *) wrap_buffer_storage },
        { "glBeginQuery", (void *) wrap_begin_query },
        { "glGetQueryObjectiv", (void *) wrap_query_objectiv },
        { "glGetQueryObjectui64v", (void *) wrap_query_objectui64v },
        { "eglQueryString", (void *) wrap_egl_query_string },
    };
    auto it = wraps.find(name);
    return it != wraps.end() ? it->second : gl_test_proc_loader(name);
}

// Brings the globals back to the state in which the wrappers change nothing. It also empties the
// recordings, so counts such as g_map_calls start at zero in each test.
void reset_wraps()
{
    g_vendor = nullptr;
    g_glsl = nullptr;
    g_version = nullptr;
    g_no_exts = false;
    g_read_type = 0;
    g_probe_error = false;
    g_map_calls = g_unmap_calls = 0;
    g_storage_flags.clear();
    g_begun.clear();
    g_fake_results = false;
    g_extra_egl = nullptr;
}

// ---------------------------------------------------------------------------
// One context with its GPU.

struct gl_env {
    // The destructor body runs before the members are destroyed, so the GL object goes while its
    // context and log still exist. Keep the destroy call in the destructor, not in a holder
    // declared ahead of ctx.
    gl_test_context ctx;
    gl_test_log log;
    qv_opengl gl = nullptr;
    qv_gpu gpu = nullptr;

    // Two kinds of failure stay apart. Without a context, ctx.ok is false and make turns that into
    // a skip. If the library refuses to start, ctx.ok stays true and gl and gpu are null, which
    // some tests expect.
    explicit gl_env(gl_api api, bool debug = true) : ctx(api)
    {
        if (!ctx.ok)
            return;
        // Creation reads strings, limits and extensions through the wrappers, so a test has to set
        // its overrides before it makes the environment.
        qv_opengl_params params = gl_test_params(ctx);
        params.proc_loader = wrapping_loader;
        params.debug = debug;
        gl = qv_opengl_create(log.log, &params);
        gpu = gl ? gl->gpu : nullptr;
    }
    ~gl_env() { qv_opengl_destroy(&gl); }

    bool has_ext(const char *name) const
    {
        // The list holds GL and EGL names alike; the tests search it for both. The whole name is
        // compared, so EGL_EXT_image_dma_buf_import is not found through its longer _modifiers
        // sibling. gl must not be null here.
        for (int i = 0; i < gl->num_extensions; i++) {
            if (!strcmp(gl->extensions[i], name))
                return true;
        }
        return false;
    }

    // Runs `fn` with the context acquired.
    template <typename F>
    void with_context(F fn)
    {
        // On failure ASSERT_TRUE returns from this function, not from the test, and fn does not
        // run. The caller then carries on, so variables that fn fills by reference need a sensible
        // starting value. The macro also forces the return type to be void.
        ASSERT_TRUE(gl_gpu_acquire(gpu));
        fn(gl_funcs(gpu));
        gl_gpu_release(gpu);
    }
};

class GlGpu : public ::testing::Test {
protected:
    // The globals outlive a test, so they are cleared on both sides of it. TearDown also runs
    // after a fatal failure or a skip, and by then the test body's locals are gone, so an
    // environment is still destroyed under the overrides it was created with.
    void SetUp() override { reset_wraps(); }
    void TearDown() override { reset_wraps(); }

    // Returns null only when there is no context. An environment whose gpu is null is still handed
    // back, with its log, for tests that check how creation fails.
    std::unique_ptr<gl_env> make(gl_api api, bool debug = true)
    {
        auto env = std::make_unique<gl_env>(api, debug);
        if (!env->ctx.ok)
            return nullptr;
        return env;
    }
};

// Expands to several statements because the variable has to stay visible afterwards, so it cannot
// follow an if without braces. The skip and the assertion return from the enclosing function;
// inside a loop they end the whole test, not one round.
#define MAKE_ENV(var, api)                                                    \
    auto var = make(api);                                                     \
    if (!var)                                                                 \
        GTEST_SKIP() << "no llvmpipe context";                                \
    ASSERT_NE(var->gpu, nullptr) << var->log.dump()

// ST joins two flags because check_format expects storable and read-write together or not at all.
constexpr unsigned S = QV_FMT_CAP_SAMPLEABLE, L = QV_FMT_CAP_LINEAR, R = QV_FMT_CAP_RENDERABLE,
                   B = QV_FMT_CAP_BLITTABLE, V = QV_FMT_CAP_VERTEX,
                   H = QV_FMT_CAP_HOST_READABLE, BL = QV_FMT_CAP_BLENDABLE,
                   ST = QV_FMT_CAP_STORABLE | QV_FMT_CAP_READWRITE;

// One expected format: the table row, what the registration derives, and
// whether GLSL has an image format for it (storable with compute and image
// load/store).
struct fmt_case {
    const char *name;
    GLint iformat;
    GLenum format, type;
    qv_fmt_type numeric;
    // The capabilities before the derived ones. Host-readable, blendable, storable and read-write
    // are left out here and added by check_format, since they depend on the GPU or follow from the
    // other columns.
    unsigned table_caps;
    // depth is the number of bits per component as the GPU stores it, which can differ from what
    // the host supplies.
    int comps, depth;
    // texel_size is in host bytes and internal_size in GPU bytes. For rgb16f the host passes three
    // 32-bit floats, 12 bytes, while the texture holds three 16-bit ones, 6 bytes.
    size_t texel_size, internal_size;
    // In the desktop table this is set for the three-component rows and for the half floats, which
    // take 32-bit floats from the host. GlesFormatsFollowExtensions also sets it for the 32-bit
    // floats.
    bool emulated;
    bool image_format;
    bool unblendable = false; // renders but does not blend (GLES floats without float blend)
};

// Rows are looked up by name, so their order does not matter, but their number has to match the 25
// that the tests expect to be registered. The GLES test starts from these rows too, so a change
// here affects both.
const fmt_case desktop_formats[] = {
    { "r8", GL_R8, GL_RED, GL_UNSIGNED_BYTE, QV_FMT_UNORM, S | L | R | B | V, 1, 8, 1, 1, false, true },
    { "rg8", GL_RG8, GL_RG, GL_UNSIGNED_BYTE, QV_FMT_UNORM, S | L | R | B | V, 2, 8, 2, 2, false, true },
    { "rgb8", GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, QV_FMT_UNORM, S | L | R | B | V, 3, 8, 3, 3, true, false },
    { "rgba8", GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, QV_FMT_UNORM, S | L | R | B | V, 4, 8, 4, 4, false, true },
    { "bgra8", GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, QV_FMT_UNORM, S | L | R | B | V, 4, 8, 4, 4, false, true },
    { "r16", GL_R16, GL_RED, GL_UNSIGNED_SHORT, QV_FMT_UNORM, S | L | R | B | V, 1, 16, 2, 2, false, true },
    { "rg16", GL_RG16, GL_RG, GL_UNSIGNED_SHORT, QV_FMT_UNORM, S | L | R | B | V, 2, 16, 4, 4, false, true },
    { "rgba16", GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, QV_FMT_UNORM, S | L | R | B | V, 4, 16, 8, 8, false, true },
    { "rgb16", GL_RGB16, GL_RGB, GL_UNSIGNED_SHORT, QV_FMT_UNORM, S | L | R | B | V, 3, 16, 6, 6, true, false },
    { "r16f", GL_R16F, GL_RED, GL_FLOAT, QV_FMT_FLOAT, S | L | R | B, 1, 16, 4, 2, true, true },
    { "rg16f", GL_RG16F, GL_RG, GL_FLOAT, QV_FMT_FLOAT, S | L | R | B, 2, 16, 8, 4, true, true },
    { "rgb16f", GL_RGB16F, GL_RGB, GL_FLOAT, QV_FMT_FLOAT, S | L | R | B, 3, 16, 12, 6, true, false },
    { "rgba16f", GL_RGBA16F, GL_RGBA, GL_FLOAT, QV_FMT_FLOAT, S | L | R | B, 4, 16, 16, 8, true, true },
    { "r32f", GL_R32F, GL_RED, GL_FLOAT, QV_FMT_FLOAT, S | L | R | B | V, 1, 32, 4, 4, false, true },
    { "rg32f", GL_RG32F, GL_RG, GL_FLOAT, QV_FMT_FLOAT, S | L | R | B | V, 2, 32, 8, 8, false, true },
    { "rgb32f", GL_RGB32F, GL_RGB, GL_FLOAT, QV_FMT_FLOAT, S | L | R | B | V, 3, 32, 12, 12, true, false },
    { "rgba32f", GL_RGBA32F, GL_RGBA, GL_FLOAT, QV_FMT_FLOAT, S | L | R | B | V, 4, 32, 16, 16, false, true },
    { "r8u", GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, QV_FMT_UINT, S | R | B | V, 1, 8, 1, 1, false, true },
    { "rg8u", GL_RG8UI, GL_RG_INTEGER, GL_UNSIGNED_BYTE, QV_FMT_UINT, S | R | B | V, 2, 8, 2, 2, false, true },
    { "rgb8u", GL_RGB8UI, GL_RGB_INTEGER, GL_UNSIGNED_BYTE, QV_FMT_UINT, S | V, 3, 8, 3, 3, true, false },
    { "rgba8u", GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, QV_FMT_UINT, S | R | B | V, 4, 8, 4, 4, false, true },
    { "r16u", GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, QV_FMT_UINT, S | R | B | V, 1, 16, 2, 2, false, true },
    { "rg16u", GL_RG16UI, GL_RG_INTEGER, GL_UNSIGNED_SHORT, QV_FMT_UINT, S | R | B | V, 2, 16, 4, 4, false, true },
    { "rgb16u", GL_RGB16UI, GL_RGB_INTEGER, GL_UNSIGNED_SHORT, QV_FMT_UINT, S | V, 3, 16, 6, 6, true, false },
    { "rgba16u", GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, QV_FMT_UINT, S | R | B | V, 4, 16, 8, 8, false, true },
};

// Integer formats cannot be blended in GL, so check_format uses this to decide whether a
// renderable format should also be blendable.
bool float_like(qv_fmt_type t)
{
    return t == QV_FMT_UNORM || t == QV_FMT_SNORM || t == QV_FMT_FLOAT;
}

// Checks one registered format against its expected row; `host_readable`
// and `storage` say whether those capabilities apply on this GPU.
void check_format(qv_gpu gpu, const fmt_case &c, bool host_readable, bool storage,
                  int gather_comps)
{
    // The trace adds the format's name to each failure below. A missing format ends only this
    // function, so the caller's loop still checks the remaining rows.
    SCOPED_TRACE(c.name);
    qv_fmt fmt = qv_find_named_fmt(gpu, c.name);
    ASSERT_NE(fmt, nullptr);
    const gl_format *row = gl_format_of(fmt);
    EXPECT_EQ(row->iformat, c.iformat);
    EXPECT_EQ(row->format, c.format);
    EXPECT_EQ(row->type, c.type);
    EXPECT_EQ(fmt->type, c.numeric);
    EXPECT_EQ(fmt->num_components, c.comps);
    EXPECT_EQ(fmt->texel_size, c.texel_size);
    EXPECT_EQ(fmt->internal_size, c.internal_size);
    EXPECT_EQ(fmt->texel_align, 1u);
    EXPECT_EQ(fmt->emulated, c.emulated);
    EXPECT_FALSE(fmt->opaque);
    // Bits per component on the host side, from the host texel size. r16f has 4 bytes for one
    // component and gives 32, although its depth is 16; rgba8 has 4 bytes for four and gives 8.
    const int host = (int) (c.texel_size / (size_t) c.comps) * 8;
    const bool bgra = c.format == GL_BGRA;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(fmt->component_depth[i], i < c.comps ? c.depth : 0) << i;
        EXPECT_EQ(fmt->host_bits[i], i < c.comps ? host : 0) << i;
        // With BGRA the first host component is blue, which is component 2 when sampled, and the
        // third is red, component 0. Green and alpha keep their places. Slots past the last
        // component are expected to be 0.
        static constexpr int bgra_order[4] = { 2, 1, 0, 3 };
        const int order = bgra ? bgra_order[i] : i;
        EXPECT_EQ(fmt->sample_order[i], i < c.comps ? order : 0) << i;
    }
    unsigned caps = c.table_caps;
    if (host_readable)
        caps |= H;
    // Blending needs a renderable format first, so a row that loses R on GLES, such as rgb16f,
    // loses BL here without a flag of its own.
    if ((c.table_caps & R) && float_like(c.numeric) && !c.unblendable)
        caps |= BL;
    if (storage && c.image_format)
        caps |= ST;
    EXPECT_EQ((unsigned) fmt->caps, caps);
    // A format can be gathered when it is sampleable and the GPU gathers at least as many
    // components as it has. With 4 each sampleable row qualifies; with 0, as on GLES, none does,
    // since each row has at least one component.
    EXPECT_EQ(fmt->gatherable, (c.table_caps & S) && gather_comps >= c.comps);
    EXPECT_NE(fmt->glsl_type, nullptr);
    EXPECT_EQ(fmt->glsl_format != nullptr, c.image_format);
}

// Asks the driver directly, so the library's own gather limit does not enter the expectation. It
// acquires the context itself and returns 0 if that fails.
int gather_components(gl_env &env)
{
    GLint comps = 0;
    env.with_context([&](const GladGLContext &gl) {
        gl.GetIntegerv(GL_MAX_PROGRAM_TEXTURE_GATHER_COMPONENTS_ARB, &comps);
    });
    return comps;
}

TEST_F(GlGpu, DesktopFormatTable)
{
    MAKE_ENV(env, gl_api::gl45);
    qv_gpu gpu = env->gpu;
    // The count is checked as well as the rows: the loop below looks up only names it knows, so an
    // additional format would otherwise go unnoticed.
    ASSERT_EQ(gpu->num_formats, 25);
    const int gather = gather_components(*env);
    EXPECT_EQ(gather, 4); // llvmpipe gathers all four components
    // The loop passes storage as true, which is a fair expectation only with compute, so the test
    // stops here without it.
    ASSERT_TRUE(gpu->glsl.compute);
    for (const fmt_case &c : desktop_formats)
        check_format(gpu, c, true, true, gather);
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

// Whether GLES reads a colour buffer of this row back in the row's own format
// and type. glReadPixels takes two fixed pairs, RGBA/UNSIGNED_BYTE for 8-bit
// normalised buffers and (with float colour buffers) RGBA/FLOAT for float
// ones, and the implementation's read pair of the buffer, asked of the driver
// here on a 1 x 1 texture of the format.
bool gles_reads_back(gl_env &env, GLint iformat, GLenum format, GLenum type,
                     qv_fmt_type numeric, bool color_buffer_float)
{
    // The two fixed pairs are answered without touching the driver. bgra8 does not match because
    // its format is GL_BGRA, so it goes on to the query below.
    if (format == GL_RGBA && type == GL_UNSIGNED_BYTE && numeric == QV_FMT_UNORM)
        return true;
    if (format == GL_RGBA && type == GL_FLOAT && numeric == QV_FMT_FLOAT && color_buffer_float)
        return true;
    // Zero matches no row's format or type, so an incomplete framebuffer or a context that could
    // not be acquired ends in false.
    GLint read_fmt = 0, read_type = 0;
    env.with_context([&](const GladGLContext &gl) {
        GLuint tex = 0, fbo = 0;
        gl.GenTextures(1, &tex);
        gl.BindTexture(GL_TEXTURE_2D, tex);
        // The null pointer only allocates storage. The content does not matter, because the
        // implementation's read pair depends on the format of the attachment and not on its
        // texels.
        gl.TexImage2D(GL_TEXTURE_2D, 0, iformat, 1, 1, 0, format, type, nullptr);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        gl.GenFramebuffers(1, &fbo);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        // Asking for the read pair of an incomplete framebuffer raises a GL error. That error
        // would add a driver message and could be blamed on the library's next operation, so the
        // query is skipped.
        if (gl.CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
            gl.GetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &read_fmt);
            // This goes through wrap_get_integerv like the library's own calls, so g_read_type has
            // to be 0 in tests that use this helper.
            gl.GetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &read_type);
        }
        // The default binding is restored and both objects are deleted within the same
        // acquisition, so the library finds its context as it left it.
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &fbo);
        gl.DeleteTextures(1, &tex);
    });
    return (GLenum) read_fmt == format && (GLenum) read_type == type;
}

// The GLES selection follows the extension list of the context.
TEST_F(GlGpu, GlesFormatsFollowExtensions)
{
    MAKE_ENV(env, gl_api::gles32);
    qv_gpu gpu = env->gpu;
    // The expectation is built from the extensions the context really has, so the test holds on
    // drivers with different sets and does not fix one list.
    const bool norm16 = env->has_ext("GL_EXT_texture_norm16");
    const bool bgra = env->has_ext("GL_EXT_texture_format_BGRA8888");
    const bool integer = env->has_ext("GL_EXT_texture_integer");
    const bool float_buffers = env->has_ext("GL_EXT_color_buffer_float");
    const bool float_linear = env->has_ext("GL_OES_texture_float_linear");
    const bool float_blend = env->has_ext("GL_EXT_float_blend");
    // Without read-back no format would be host-readable and the per-format expectations below
    // would all be wrong, so the test ends here.
    ASSERT_TRUE(gl_gpu_of(gpu)->has_readback);

    std::vector<fmt_case> expect;
    for (const fmt_case &c : desktop_formats) {
        // Each row starts as a copy of the desktop one and only the differences are edited. A
        // continue leaves the row out, which means that the format must not be registered at all.
        fmt_case e = c;
        const std::string name = c.name;
        if (name == "bgra8") {
            if (!bgra)
                continue;
            // The GLES extension takes GL_BGRA as the internal format too, where desktop GL pairs
            // GL_RGBA8 with it.
            e.iformat = GL_BGRA;
        } else if (c.numeric == QV_FMT_UNORM && c.depth == 16) {
            if (!norm16)
                continue;
            // Dropping R and B is enough: check_format then expects no blending, and the loop
            // below does not ask for read-back.
            if (name == "rgb16")
                e.table_caps = S | L | V;
        } else if (c.numeric == QV_FMT_UINT) {
            if (!integer)
                continue;
        } else if (c.numeric == QV_FMT_FLOAT && c.depth == 32) {
            // Float colour buffers make them sampleable and renderable
            // (rgb32f only sampleable); filtering and blending each take
            // their own extension.
            if (!float_buffers)
                e.table_caps = V;
            else
                e.table_caps = name == "rgb32f" ? S | V : S | R | B | V;
            // Filtering is added on top. With float buffers and linear filtering but no float
            // blending, rgba32f ends as S, R, B, V and L, and unblendable keeps BL away. Without
            // float buffers it is left with V alone.
            if (float_buffers && float_linear)
                e.table_caps |= L;
            e.unblendable = !float_blend;
            e.emulated = true; // 32-bit components are emulated on GLES
        } else if (c.numeric == QV_FMT_FLOAT && c.depth == 16 && name == "rgb16f") {
            e.table_caps = S | L; // GLES 3.2: half floats render, except rgb16f
        }
        expect.push_back(e);
    }

    ASSERT_EQ(gpu->num_formats, (int) expect.size()) << env->log.dump();
    // Matches the false passed for storage in the loop below: no format may be storable here, even
    // one that has a GLSL image format.
    EXPECT_FALSE(gpu->glsl.compute);
    const int gather = 0; // no gather on GLES by this backend's rules
    for (const fmt_case &c : expect) {
        // The driver is asked only about renderable rows, since a format that cannot be attached
        // cannot be read back. The helper acquires the context itself, so this loop runs outside
        // with_context.
        const bool readable = (c.table_caps & R) &&
                              gles_reads_back(*env, c.iformat, c.format, c.type, c.numeric,
                                              float_buffers);
        check_format(gpu, c, readable, false, gather);
    }
    // The conformance suite's pixel checks read rgba32f back.
    if (float_buffers) {
        qv_fmt f = qv_find_named_fmt(gpu, "rgba32f");
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->caps & H);
    }
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

// A GLES 3.0 context without extensions: the four 8-bit formats, the
// vertex-only 32-bit floats and the sample-only half floats.
TEST_F(GlGpu, Gles30WithoutExtensions)
{
    // The context is really a newer one. The version string and the hidden extension names, both
    // set before creation, make the library treat it as plain GLES 3.0.
    g_version = "OpenGL ES 3.0 Mesa";
    g_no_exts = true;
    auto env = make(gl_api::gles32, false);
    if (!env)
        GTEST_SKIP() << "no llvmpipe context";
    ASSERT_NE(env->gpu, nullptr) << env->log.dump();
    qv_gpu gpu = env->gpu;
    EXPECT_EQ(gl_gpu_of(gpu)->gles_ver, 30);
    ASSERT_TRUE(gl_gpu_of(gpu)->has_readback);
    // The 8-bit formats render and read back where the driver reads them in
    // their own format and type; no float colour buffers.
    const struct {
        const char *name;
        // Complete apart from H, which the loop adds once the driver has been asked. BL is written
        // out here because these rows do not go through check_format.
        unsigned caps;
        // The float rows leave this and the format at zero. That works because only rows with R
        // are probed, and none of the float rows has it.
        GLint iformat;
        GLenum format;
    } expect[] = {
        { "r8", S | L | R | B | V | BL, GL_R8, GL_RED },
        { "rg8", S | L | R | B | V | BL, GL_RG8, GL_RG },
        { "rgb8", S | L | R | B | V | BL, GL_RGB8, GL_RGB },
        { "rgba8", S | L | R | B | V | BL, GL_RGBA8, GL_RGBA },
        { "r32f", V },  { "rg32f", V },  { "rgb32f", V },  { "rgba32f", V },
        { "r16f", S | L }, { "rg16f", S | L }, { "rgb16f", S | L }, { "rgba16f", S | L },
    };
    // Four 8-bit formats, four 32-bit floats and four half floats; the 16-bit normalised, integer
    // and BGRA formats must be gone.
    ASSERT_EQ(gpu->num_formats, 12) << env->log.dump();
    for (const auto &e : expect) {
        SCOPED_TRACE(e.name);
        qv_fmt fmt = qv_find_named_fmt(gpu, e.name);
        ASSERT_NE(fmt, nullptr);
        unsigned caps = e.caps;
        if ((caps & R) &&
            gles_reads_back(*env, e.iformat, e.format, GL_UNSIGNED_BYTE, QV_FMT_UNORM, false))
            caps |= H;
        EXPECT_EQ((unsigned) fmt->caps, caps);
    }
    // rgba8 reads back through the pair every GLES driver takes.
    EXPECT_TRUE(qv_find_named_fmt(gpu, "rgba8")->caps & H);
    // Fences, VAO-less attributes and framebuffer invalidation by version alone.
    EXPECT_TRUE(gpu->limits.callbacks);
    EXPECT_FALSE(gl_gpu_of(gpu)->has_vao);
    EXPECT_TRUE(gl_gpu_of(gpu)->has_invalidate_fb);
}

// The read-back probe: a driver that reads GL_R8 back in another type takes
// host read-back away from every format on GLES.
TEST_F(GlGpu, GlesReadbackProbe)
{
    {
        // Each block destroys its environment before the next one is created, so the contexts do
        // not overlap and each starts with a fresh log.
        MAKE_ENV(env, gl_api::gles32);
        EXPECT_TRUE(gl_gpu_of(env->gpu)->has_readback);
        EXPECT_EQ(env->log.count("lossless texture readback"), 0);
        EXPECT_NE(qv_find_fmt(env->gpu, QV_FMT_UNORM, 4, 8, 8, QV_FMT_CAP_HOST_READABLE), nullptr);
        EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
    }
    // Set between two environments because the probe runs while the GPU is created; changing it
    // later would not affect an existing one.
    g_read_type = GL_FLOAT;
    {
        MAKE_ENV(env, gl_api::gles32);
        EXPECT_FALSE(gl_gpu_of(env->gpu)->has_readback);
        EXPECT_EQ(env->log.count("GPU does not seem to support lossless texture readback, "
                                 "restricting readback capabilities! This is a GLES/driver "
                                 "limitation, there is little we can do to work around it."),
                  1);
        // Walks the whole list and not a sample, because the failed probe has to reach each
        // registered format, including rgba8 with its fixed read pair.
        for (int i = 0; i < env->gpu->num_formats; i++)
            EXPECT_FALSE(env->gpu->formats[i]->caps & QV_FMT_CAP_HOST_READABLE)
                << env->gpu->formats[i]->name;
        EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
    }
    // Desktop GL never probes: it always reads back.
    {
        // g_read_type is still GL_FLOAT here, so the missing warning shows that desktop GL does
        // not depend on this answer.
        MAKE_ENV(env, gl_api::gl45);
        EXPECT_TRUE(gl_gpu_of(env->gpu)->has_readback);
        EXPECT_EQ(env->log.count("lossless texture readback"), 0);
    }
}

// ---------------------------------------------------------------------------
// Limits and versions

int parse_version(const char *s)
{
    // Skips to the first digit, so "OpenGL ES GLSL ES 3.20" is read from "3.20" on. A string
    // without digits stops at its end and fails the parse below.
    while (*s && (*s < '0' || *s > '9'))
        s++;
    int major = 0, minor = 0;
    if (sscanf(s, "%d.%d", &major, &minor) != 2)
        return 0;
    // The minor number is added as written, so "4.50" gives 4 * 100 + 50 = 450. This relies on
    // two-digit minors as GLSL prints them; "4.5" would give 405.
    return major * 100 + minor;
}

// Compares the limits with the minimums of the GL version and with what the driver reports, not
// with llvmpipe's exact numbers, so that newer drivers with larger limits still pass. Equalities
// are kept for values the library decides itself.
TEST_F(GlGpu, DesktopLimits)
{
    MAKE_ENV(env, gl_api::gl45);
    qv_gpu gpu = env->gpu;
    const qv_gpu_gl *p = gl_gpu_of(gpu);
    const qv_gpu_limits &l = gpu->limits;

    std::string glsl_str, vendor;
    env->with_context([&](const GladGLContext &gl) {
        // The text is copied into a std::string inside the callback, while the context is current,
        // so the checks after the release do not touch the driver's memory.
        glsl_str = (const char *) gl.GetString(GL_SHADING_LANGUAGE_VERSION);
        vendor = (const char *) gl.GetString(GL_VENDOR);
    });
    EXPECT_EQ(gpu->glsl.version, parse_version(glsl_str.c_str())) << glsl_str;
    EXPECT_GE(gpu->glsl.version, 450);
    EXPECT_FALSE(gpu->glsl.gles);
    EXPECT_FALSE(gpu->glsl.vulkan);
    // GL versions use a scale of ten, so 4.5 is 45, while GLSL versions use a hundred, so 4.50 is
    // 450. The two must not be compared with each other.
    EXPECT_EQ(p->gl_ver, env->gl->major * 10 + env->gl->minor);
    EXPECT_GE(p->gl_ver, 45);
    EXPECT_EQ(p->gles_ver, 0);

    // GL 4.5 minimums.
    EXPECT_TRUE(gpu->glsl.compute);
    EXPECT_GE(gpu->glsl.max_shmem_size, 32768u);
    EXPECT_GE(gpu->glsl.max_group_threads, 1024u);
    EXPECT_GE(gpu->glsl.max_group_size[0], 1024u);
    EXPECT_GE(gpu->glsl.max_group_size[1], 1024u);
    EXPECT_GE(gpu->glsl.max_group_size[2], 64u);
    for (int i = 0; i < 3; i++)
        EXPECT_GE(l.max_dispatch[i], 65535u) << i;
    // The lower offset bound is negative, so a more capable GPU has a smaller number here; hence
    // the check for at most -8 beside at least 7 for the upper bound.
    EXPECT_LE(gpu->glsl.min_gather_offset, -8);
    EXPECT_GE(gpu->glsl.max_gather_offset, 7);
    EXPECT_EQ(p->gather_comps, 4);

    EXPECT_TRUE(l.thread_safe); // the fixture gives make_current
    EXPECT_TRUE(l.callbacks);
    EXPECT_EQ(l.max_buf_size, SIZE_MAX);
    EXPECT_EQ(l.max_vbo_size, SIZE_MAX);
    EXPECT_EQ(l.max_mapped_size, SIZE_MAX);
    EXPECT_GE(l.max_ubo_size, 16384u);
    EXPECT_GE(l.max_ssbo_size, (size_t) 1 << 24);
    EXPECT_EQ(l.max_buffer_texels, 0u);
    EXPECT_GE(l.max_tex_2d_dim, 16384u);
    EXPECT_EQ(l.max_tex_1d_dim, l.max_tex_2d_dim);
    EXPECT_GE(l.max_tex_3d_dim, 2048u);
    EXPECT_FALSE(l.blittable_1d_3d);
    EXPECT_TRUE(l.buf_transfer);
    EXPECT_GE(l.max_variable_comps, 1024u);
    EXPECT_EQ(l.align_vertex_stride, 1u);
    EXPECT_EQ(l.align_tex_xfer_pitch, 4u);
    EXPECT_EQ(l.align_tex_xfer_offset, 32u);
    EXPECT_EQ(l.fragment_queues, 1u);
    EXPECT_EQ(l.compute_queues, 1u);
    EXPECT_EQ(l.max_pushc_size, 0u);
    EXPECT_EQ(l.max_constants, 0u);

    // Mesa's vendor string is neither of the two with cached mappings.
    EXPECT_EQ(vendor.rfind("Mesa", 0), 0u) << vendor;
    EXPECT_FALSE(l.host_cached);
    // Host pointers by GL_AMD_pinned_memory, rounded to pages.
    const bool pinned = env->has_ext("GL_AMD_pinned_memory");
    // Without the extension both the alignment and the import capability have to be zero, so a
    // caller can tell from either one that host pointers are not taken.
    EXPECT_EQ(l.align_host_ptr, pinned ? qv_os_page_size() : 0u);
    EXPECT_EQ(gpu->import_caps.buf, pinned ? (qv_handle_caps) QV_HANDLE_HOST_PTR : 0u);

    EXPECT_TRUE(p->has_vao);
    EXPECT_TRUE(p->has_invalidate_fb);
    EXPECT_TRUE(p->has_invalidate_tex);
    EXPECT_TRUE(p->has_queries);
    EXPECT_TRUE(p->has_storage);
    EXPECT_FALSE(p->failed);
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    EXPECT_EQ(p->egl_display, env->ctx.display);
    EXPECT_EQ(p->egl_context, env->ctx.context);
    EXPECT_EQ(qv_opengl_get(gpu), env->gl);
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

// The same limits on GLES, where much is absent. The zeros matter as much as the minimums, because
// a zero limit tells callers that the feature is not there.
TEST_F(GlGpu, GlesLimits)
{
    MAKE_ENV(env, gl_api::gles32);
    qv_gpu gpu = env->gpu;
    const qv_gpu_gl *p = gl_gpu_of(gpu);
    const qv_gpu_limits &l = gpu->limits;
    std::string glsl_str;
    env->with_context([&](const GladGLContext &gl) {
        glsl_str = (const char *) gl.GetString(GL_SHADING_LANGUAGE_VERSION);
    });
    // "OpenGL ES GLSL ES 3.20": the number after the words counts.
    EXPECT_EQ(gpu->glsl.version, 320) << glsl_str;
    EXPECT_TRUE(gpu->glsl.gles);
    EXPECT_EQ(p->gl_ver, 0);
    EXPECT_EQ(p->gles_ver, 32);
    EXPECT_FALSE(gpu->glsl.compute);
    EXPECT_EQ(l.compute_queues, 0u);
    EXPECT_EQ(l.max_tex_1d_dim, 0u); // no 1-D textures on GLES
    EXPECT_GE(l.max_tex_2d_dim, 2048u);
    EXPECT_GE(l.max_tex_3d_dim, 256u);
    EXPECT_TRUE(l.callbacks);
    EXPECT_EQ(l.max_buf_size, 0u);
    EXPECT_EQ(l.max_mapped_size, 0u);
    EXPECT_GE(l.max_variable_comps, 896u); // GLES 3.0 minimum (224 vectors)
    EXPECT_FALSE(p->has_vao); // only by extension or desktop version
    EXPECT_TRUE(p->has_invalidate_fb);
    EXPECT_FALSE(p->has_invalidate_tex);
    EXPECT_FALSE(p->has_queries);
    EXPECT_FALSE(p->has_storage);
    // Follows from has_queries being false. Code that times its work gets a null timer here, and
    // gl_timer_begin and gl_timer_end accept one.
    EXPECT_EQ(qv_timer_create(gpu), nullptr);
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

// dma-buf handles are never announced: textures refuse them on this
// platform, whatever the EGL stack offers (here with the dma-buf extensions
// added to what llvmpipe lists).
TEST_F(GlGpu, NoDmaBufCaps)
{
    // Adjacent literals are joined with nothing between them, so the trailing space in the first
    // one keeps two extension names from running together.
    g_extra_egl = "EGL_EXT_image_dma_buf_import EGL_MESA_image_dma_buf_export "
                  "EGL_EXT_image_dma_buf_import_modifiers";
    for (gl_api api : { gl_api::gl45, gl_api::gles32 }) {
        MAKE_ENV(env, api);
        qv_gpu gpu = env->gpu;
        // Confirms that the added names reached the library's list. Without this, the zero
        // capabilities below would prove nothing.
        ASSERT_TRUE(env->has_ext("EGL_EXT_image_dma_buf_import"));
        ASSERT_TRUE(env->has_ext("EGL_MESA_image_dma_buf_export"));
        // The GL side qualifies too, so only the refusal keeps the bits away.
        EXPECT_TRUE(env->has_ext("GL_OES_EGL_image_external") ||
                    env->has_ext("GL_EXT_EGL_image_storage"));
        EXPECT_TRUE(gl_gpu_of(gpu)->has_modifiers);
        EXPECT_EQ(gpu->import_caps.tex, 0u);
        EXPECT_EQ(gpu->export_caps.tex, 0u);
        // The masks are combined so that one check covers all three. Buffer import is left out
        // because host pointers may be announced there.
        EXPECT_EQ(gpu->import_caps.sync | gpu->export_caps.sync | gpu->export_caps.buf, 0u);
        const qv_gpu_gl *p = gl_gpu_of(gpu);
        EXPECT_EQ(p->has_modifiers, env->has_ext("EGL_EXT_image_dma_buf_import_modifiers"));
        EXPECT_EQ(p->has_egl_import, env->has_ext("GL_OES_EGL_image_external"));
        EXPECT_EQ(p->has_egl_storage, env->has_ext("GL_EXT_EGL_image_storage"));
        EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
    }
}

// The vendor string is compared as a whole. The near misses show it: "AMD " with a space,
// lower-case "amd" and the bare "NVIDIA" all have to give uncached mappings.
TEST_F(GlGpu, HostCachedByVendor)
{
    const struct {
        const char *vendor;
        bool cached;
    } cases[] = {
        { "AMD", true },          { "NVIDIA Corporation", true }, { "Mesa", false },
        { "Intel", false },       { "NVIDIA", false },            { "AMD ", false },
        { "amd", false },         { "", false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vendor);
        g_vendor = c.vendor;
        MAKE_ENV(env, gl_api::gl45);
        EXPECT_EQ(env->gpu->limits.host_cached, c.cached);
        EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
    }
}

TEST_F(GlGpu, GlslVersionStrings)
{
    const struct {
        gl_api api;
        const char *str;
        int version; // 0: creation fails
    } cases[] = {
        { gl_api::gl45, "4.50", 450 },
        { gl_api::gl45, "4.60 - Build 31.0", 460 },
        { gl_api::gl45, "1.30", 130 },
        { gl_api::gl45, "1.20", 0 },
        { gl_api::gl45, "garbage", 0 },
        { gl_api::gles32, "OpenGL ES GLSL ES 3.10", 310 },
        { gl_api::gles32, "garbage", 300 },
        { gl_api::gles32, "OpenGL ES GLSL ES 1.00", 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.str);
        g_glsl = c.str;
        // make is called directly because MAKE_ENV would stop at the null gpu that some rows
        // expect.
        auto env = make(c.api);
        if (!env)
            GTEST_SKIP() << "no llvmpipe context";
        const std::string shown = std::string("    GL_SHADING_LANGUAGE_VERSION: ") + c.str;
        // The string has to be logged once in the failing rows too, so it must be printed before
        // the library gives up on it.
        EXPECT_EQ(env->log.count(shown), 1) << env->log.dump();
        if (!c.version) {
            EXPECT_EQ(env->gl, nullptr);
            // Separates the too-old versions, "1.20" and "1.00", from "garbage". It is evaluated
            // only for failing rows; "4.60 - Build 31.0" also contains "1." but does not get here.
            const bool old = strstr(c.str, "1.");
            const std::string msg = c.api == gl_api::gl45
                ? "GLSL version too old (120 < 130), please use a newer OpenGL implementation "
                  "or downgrade libquivel!"
                : "GLSL version too old (100 < 130), please use a newer OpenGL implementation "
                  "or downgrade libquivel!";
            // An unreadable string also fails on desktop, but without a complaint about its age,
            // so the count has to be 0 there.
            EXPECT_EQ(env->log.count("GLSL version too old"), old ? 1 : 0) << env->log.dump();
            if (old) {
                EXPECT_EQ(env->log.count(msg), 1) << env->log.dump();
            }
            continue;
        }
        ASSERT_NE(env->gpu, nullptr) << env->log.dump();
        EXPECT_EQ(env->gpu->glsl.version, c.version);
        EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
    }
}

// Errors while the capabilities are read are forgiven once.
TEST_F(GlGpu, ProbeErrorsForgiven)
{
    g_probe_error = true;
    auto env = make(gl_api::gl45, false); // no debug output: the error is deliberate
    if (!env)
        GTEST_SKIP() << "no llvmpipe context";
    ASSERT_NE(env->gpu, nullptr) << env->log.dump();
    EXPECT_EQ(env->log.count("qv_gpu_create_gl: OpenGL error: GL_INVALID_ENUM"), 1)
        << env->log.dump();
    EXPECT_EQ(env->log.count("Encountered errors while detecting GPU capabilities... ignoring, "
                             "but expect limitations/issues"),
              1);
    EXPECT_FALSE(qv_gpu_is_failed(env->gpu));
    // The wrapper still ran the real query after the failing one, so the limit holds the driver's
    // value even though an error was pending.
    EXPECT_GE(env->gpu->limits.max_tex_2d_dim, 16384u);
    EXPECT_EQ(env->gpu->num_formats, 25);
}

TEST_F(GlGpu, OpenglGetOtherBackend)
{
    // Null and a GPU of another backend both give null, so a caller can use the result to find out
    // whether it has an OpenGL GPU.
    EXPECT_EQ(qv_opengl_get(nullptr), nullptr);
    gl_test_log log;
    qv_gpu dummy = qv_gpu_dummy_create(log.log, nullptr);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(qv_opengl_get(dummy), nullptr);
    qv_gpu_destroy(dummy);
}

// ---------------------------------------------------------------------------
// Buffers

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    // Stepping by 7, which is odd, runs through all 256 byte values before repeating, and i >> 8
    // shifts each next block by one. With seed 1 byte 0 is 1 and byte 256 is 2, so data misplaced
    // by a whole block is still noticed.
    for (size_t i = 0; i < size; i++)
        v[i] = (uint8_t) (seed + i * 7 + (i >> 8));
    return v;
}

// The mapping is made once, at creation, and kept until the buffer is destroyed. Reads and writes
// through GL in between must neither map again nor move the pointer, which the call counters and
// the saved pointer check.
TEST_F(GlGpu, PersistentMappingMappedOnce)
{
    MAKE_ENV(env, gl_api::gl45);
    qv_gpu gpu = env->gpu;
    const size_t size = 4096;
    qv_buf_params bp = {};
    bp.size = size;
    bp.host_mapped = true;
    bp.host_writable = true;
    bp.host_readable = true;
    qv_buf buf = qv_buf_create(gpu, &bp);
    ASSERT_NE(buf, nullptr) << env->log.dump();
    ASSERT_NE(buf->data, nullptr);
    EXPECT_EQ(g_map_calls, 1);
    EXPECT_TRUE(gl_buf_of(buf)->mapped);
    uint8_t *const data = buf->data;

    // Writes through the mapping are what the GPU reads.
    const auto a = pattern(size, 1);
    memcpy(data, a.data(), size);
    // A true result would mean busy. Nothing is pending after a plain host write, so a poll that
    // does not wait has to report the buffer as idle.
    EXPECT_FALSE(qv_buf_poll(gpu, buf, 0));
    std::vector<uint8_t> out(size);
    ASSERT_TRUE(qv_buf_read(gpu, buf, 0, out.data(), size));
    EXPECT_EQ(out, a);

    // Writes through GL show in the mapping.
    const auto b = pattern(1000, 9);
    qv_buf_write(gpu, buf, 512, b.data(), b.size());
    // A coherent mapping shows the GPU's writes only after the commands have completed, so the
    // comparison with host memory has to wait for this.
    qv_gpu_finish(gpu);
    EXPECT_FALSE(qv_buf_poll(gpu, buf, 1000000));
    EXPECT_EQ(memcmp(data + 512, b.data(), b.size()), 0);
    // The bytes in front of the write at 512 still hold the first pattern, so a write that started
    // too early would be caught.
    EXPECT_EQ(memcmp(data, a.data(), 512), 0);

    EXPECT_EQ(buf->data, data);
    EXPECT_EQ(g_map_calls, 1);
    EXPECT_EQ(g_unmap_calls, 0);
    qv_buf_destroy(gpu, &buf);
    EXPECT_EQ(g_unmap_calls, 1);
    EXPECT_EQ(g_map_calls, 1);
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

// A mapped buffer with a pending fence is busy until the fence signals.
TEST_F(GlGpu, PollWaitsForFence)
{
    MAKE_ENV(env, gl_api::gl45);
    qv_gpu gpu = env->gpu;
    qv_buf_params bp = {};
    bp.size = 256;
    bp.host_mapped = true;
    qv_buf buf = qv_buf_create(gpu, &bp);
    ASSERT_NE(buf, nullptr);
    env->with_context([&](const GladGLContext &gl) {
        // The fence is planted by hand to put the buffer in the busy state without depending on an
        // operation that leaves one. The buffer owns it from here on, and polling drops it once it
        // has signalled.
        gl_buf_of(buf)->fence = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    });
    ASSERT_NE(gl_buf_of(buf)->fence, nullptr);
    // A generous wait lets the fence signal; it is dropped then.
    EXPECT_FALSE(qv_buf_poll(gpu, buf, 1000000000));
    // With the fence gone, the poll without a wait right after it has nothing left to check and
    // reports idle at once.
    EXPECT_EQ(gl_buf_of(buf)->fence, nullptr);
    EXPECT_FALSE(qv_buf_poll(gpu, buf, 0));

    // Buffers without a mapping are never busy.
    qv_buf_params plain = {};
    plain.size = 256;
    qv_buf other = qv_buf_create(gpu, &plain);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(qv_buf_poll(gpu, other, 0));
    qv_buf_destroy(gpu, &other);
    qv_buf_destroy(gpu, &buf);
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

// Looks at the flags the library hands to glBufferStorage and at the barrier bits it keeps for
// later. Storage flags follow from host access, mapping and memory type; barrier bits stay 0
// unless the buffer is storable.
TEST_F(GlGpu, BufferStorageFlagsAndBarriers)
{
    MAKE_ENV(env, gl_api::gl45);
    qv_gpu gpu = env->gpu;
    // A mapped buffer gets all four bits together, even when neither host_readable nor
    // host_writable is set, as the "mapped" row shows.
    constexpr GLbitfield MAP = GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT |
                               GL_MAP_COHERENT_BIT;
    // The bits that each storable row shares. Being uniform, drawable or mapped adds one more bit
    // each, but only on top of storable: the "uniform only" and "mapped" rows expect 0.
    constexpr GLbitfield BASE = GL_BUFFER_UPDATE_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT |
                                GL_PIXEL_BUFFER_BARRIER_BIT;
    const struct {
        const char *what;
        bool writable, readable, mapped, uniform, storable, drawable;
        int memory_type;
        GLbitfield flags, barrier;
    } cases[] = {
        { "plain", false, false, false, false, false, false, 0, 0, 0 },
        { "writable", true, false, false, false, false, false, 0, GL_DYNAMIC_STORAGE_BIT, 0 },
        { "readable", false, true, false, false, false, false, 0, 0, 0 },
        { "host memory", false, false, false, false, false, false, 1, GL_CLIENT_STORAGE_BIT, 0 },
        { "device memory", false, false, false, false, false, false, 2, 0, 0 },
        { "mapped", false, false, true, false, false, false, 0, MAP, 0 },
        { "all host", true, true, true, false, false, false, 1,
          GL_DYNAMIC_STORAGE_BIT | GL_CLIENT_STORAGE_BIT | MAP, 0 },
        { "storable", false, false, false, false, true, false, 0, 0, BASE },
        { "storable uniform", false, false, false, true, true, false, 0, 0,
          BASE | GL_UNIFORM_BARRIER_BIT },
        { "storable drawable", false, false, false, false, true, true, 0, 0,
          BASE | GL_VERTEX_ATTRIB_ARRAY_BARRIER_BIT },
        { "storable mapped", false, false, true, false, true, false, 0, MAP,
          BASE | GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT },
        { "uniform only", false, false, false, true, false, false, 0, 0, 0 },
    };
    // Serials start at 1 on a new GPU and rise by one per buffer, so this also shows that the
    // library creates no hidden buffers between the rows.
    uint64_t last_serial = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared in each round so that entry 0 below belongs to this round's buffer.
        g_storage_flags.clear();
        qv_buf_params bp = {};
        bp.size = 1024;
        bp.host_writable = c.writable;
        bp.host_readable = c.readable;
        bp.host_mapped = c.mapped;
        bp.uniform = c.uniform;
        bp.storable = c.storable;
        bp.drawable = c.drawable;
        bp.memory_type = c.memory_type;
        qv_buf buf = qv_buf_create(gpu, &bp);
        ASSERT_NE(buf, nullptr) << env->log.dump();
        // Fatal because the next line indexes the list; it also shows that the storage is
        // allocated by a single call.
        ASSERT_EQ(g_storage_flags.size(), 1u);
        EXPECT_EQ(g_storage_flags[0], c.flags);
        const qv_buf_gl *b = gl_buf_of(buf);
        EXPECT_EQ(b->barrier, c.barrier);
        EXPECT_EQ(b->mapped, c.mapped);
        EXPECT_EQ(buf->data != nullptr, c.mapped);
        EXPECT_EQ(b->serial, last_serial + 1);
        EXPECT_EQ(b->import_offset, 0u);
        EXPECT_EQ(buf->params.initial_data, nullptr);
        last_serial = b->serial;
        qv_buf_destroy(gpu, &buf);
    }
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

// Runs the same sequence of writes, reads and a copy over several kinds of buffer and follows the
// expected bytes in plain vectors. The kinds differ in storage flags and barriers, but the data
// must come out the same.
TEST_F(GlGpu, BufferRoundTrips)
{
    MAKE_ENV(env, gl_api::gl45);
    qv_gpu gpu = env->gpu;
    const size_t size = 65536;
    const auto init = pattern(size, 3);

    const struct {
        const char *what;
        bool mapped, storable, initial;
        int memory_type;
    } kinds[] = {
        { "writable", false, false, false, 0 },
        { "initial data", false, false, true, 0 },
        { "mapped", true, false, true, 0 },
        { "storable", false, true, true, 0 },
        { "host memory", false, false, true, 1 },
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        qv_buf_params bp = {};
        bp.size = size;
        bp.host_writable = true;
        bp.host_readable = true;
        bp.host_mapped = k.mapped;
        bp.storable = k.storable;
        bp.memory_type = k.memory_type;
        bp.initial_data = k.initial ? init.data() : nullptr;
        qv_buf a = qv_buf_create(gpu, &bp);
        // The second buffer shares the other parameters but starts without data; it serves as the
        // target of the copy.
        bp.initial_data = nullptr;
        qv_buf b = qv_buf_create(gpu, &bp);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);

        std::vector<uint8_t> expect_a = k.initial ? init : std::vector<uint8_t>(size, 0);
        // Without initial data the contents come from a full write, so both paths lead to the same
        // expected bytes before the partial updates start.
        if (!k.initial) {
            qv_buf_write(gpu, a, 0, init.data(), size);
            expect_a = init;
        }
        std::vector<uint8_t> out(size);
        ASSERT_TRUE(qv_buf_read(gpu, a, 0, out.data(), size));
        EXPECT_EQ(out, expect_a);

        // Partial writes and reads at odd places.
        const auto patch = pattern(333, 77);
        // The patch covers bytes 1004 to 1336 and the read below covers 900 to 1399. It therefore
        // sees 104 bytes before the patch and 63 after it, and catches a write that spills over
        // either edge.
        qv_buf_write(gpu, a, 1004, patch.data(), patch.size());
        std::copy(patch.begin(), patch.end(), expect_a.begin() + 1004);
        std::vector<uint8_t> part(500);
        ASSERT_TRUE(qv_buf_read(gpu, a, 900, part.data(), part.size()));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), expect_a.begin() + 900));

        // Copies between buffers and within one.
        const auto zero = std::vector<uint8_t>(size, 0);
        // New storage without data has undefined contents, so the target is zeroed before the
        // bytes around the copied range can be compared.
        qv_buf_write(gpu, b, 0, zero.data(), size);
        // Bytes 1000 to 20999 of a land at 4096 to 24095 of b. The source range includes the
        // patch, and the two offsets differ, so mixing them up would show in the full read below.
        qv_buf_copy(gpu, b, 4096, a, 1000, 20000);
        std::vector<uint8_t> expect_b = zero;
        std::copy(expect_a.begin() + 1000, expect_a.begin() + 21000, expect_b.begin() + 4096);
        ASSERT_TRUE(qv_buf_read(gpu, b, 0, out.data(), size));
        EXPECT_EQ(out, expect_b);
        // Only mapped buffers have a data pointer. The finish comes first because the copy may
        // still be running when qv_buf_copy returns.
        if (k.mapped) {
            qv_gpu_finish(gpu);
            EXPECT_EQ(memcmp(b->data, expect_b.data(), size), 0);
            EXPECT_EQ(memcmp(a->data, expect_a.data(), size), 0);
        }

        qv_buf_destroy(gpu, &a);
        qv_buf_destroy(gpu, &b);
    }
    EXPECT_EQ(env->log.count("Validation failed"), 0) << env->log.dump();
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

// Host memory imported through GL_AMD_pinned_memory: GL reads and writes the
// caller's bytes at the import offset.
TEST_F(GlGpu, HostPointerImport)
{
    MAKE_ENV(env, gl_api::gl45);
    qv_gpu gpu = env->gpu;
    if (!(gpu->import_caps.buf & QV_HANDLE_HOST_PTR))
        GTEST_SKIP() << "no GL_AMD_pinned_memory";
    const size_t page = qv_os_page_size();
    // Four pages hold the furthest case, which ends at 2 * page + 128 + page. aligned_alloc also
    // wants a size that is a multiple of the alignment.
    const size_t span = 4 * page;
    uint8_t *mem = static_cast<uint8_t *>(aligned_alloc(page, span));
    ASSERT_NE(mem, nullptr);
    const auto init = pattern(span, 5);
    memcpy(mem, init.data(), span);

    const struct {
        const char *what;
        // Only the base pointer is page-aligned. 64 and 128 bytes past a page boundary show that
        // the offset is kept apart in import_offset and added on each access; with 4096-byte pages
        // the second case starts at 4160.
        size_t offset;
        bool mapped;
    } cases[] = {
        { "at the start", 0, false },
        { "inside", page + 64, false },
        { "mapped inside", 2 * page + 128, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // GL writes straight into this memory, so the pattern is restored before each case;
        // otherwise the last case's patch would still be there.
        memcpy(mem, init.data(), span);
        qv_buf_params bp = {};
        bp.size = page;
        bp.host_writable = true;
        bp.host_readable = true;
        bp.host_mapped = c.mapped;
        bp.import_handle = QV_HANDLE_HOST_PTR;
        bp.shared_mem.handle.ptr = mem;
        // The size of the whole imported block, not of the buffer. The buffer itself is one page
        // that starts at the offset inside it.
        bp.shared_mem.size = span;
        bp.shared_mem.offset = c.offset;
        qv_buf buf = qv_buf_create(gpu, &bp);
        ASSERT_NE(buf, nullptr) << env->log.dump();
        EXPECT_EQ(gl_buf_of(buf)->import_offset, c.offset);
        EXPECT_FALSE(gl_buf_of(buf)->mapped); // the host's memory is never unmapped
        // For a mapped import the data pointer is the caller's own memory plus the offset and not
        // a new mapping; an unmapped one exposes no pointer.
        EXPECT_EQ(buf->data, c.mapped ? mem + c.offset : nullptr);

        // GL sees the host's bytes from the offset on.
        std::vector<uint8_t> out(page);
        ASSERT_TRUE(qv_buf_read(gpu, buf, 0, out.data(), page));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), init.begin() + c.offset));

        // GL writes land in the host's memory at the offset.
        const auto patch = pattern(256, 99);
        qv_buf_write(gpu, buf, 32, patch.data(), patch.size());
        qv_gpu_finish(gpu);
        EXPECT_EQ(memcmp(mem + c.offset + 32, patch.data(), patch.size()), 0);
        // All bytes in front of the patch must be unchanged. In the cases with an offset this
        // catches a write that forgot to add it and landed near the start of the block.
        EXPECT_EQ(memcmp(mem, init.data(), c.offset + 32), 0);

        // Copies add the offset too.
        qv_buf_params plain = {};
        // The target is an ordinary buffer, so only the source side of the copy has an import
        // offset to add.
        plain.size = page;
        plain.host_readable = true;
        qv_buf dst = qv_buf_create(gpu, &plain);
        ASSERT_NE(dst, nullptr);
        qv_buf_copy(gpu, dst, 0, buf, 0, page);
        ASSERT_TRUE(qv_buf_read(gpu, dst, 0, out.data(), page));
        EXPECT_EQ(memcmp(out.data(), mem + c.offset, page), 0);
        qv_buf_destroy(gpu, &dst);
        qv_buf_destroy(gpu, &buf);
    }

    // Vertex buffers cannot start inside the imported memory.
    qv_buf_params bp = {};
    bp.size = page;
    bp.drawable = true;
    bp.import_handle = QV_HANDLE_HOST_PTR;
    bp.shared_mem.handle.ptr = mem;
    bp.shared_mem.size = span;
    // A whole page counts as inside too: the offset is page-aligned and creation is still refused.
    // Setting it to 0 below makes the same parameters acceptable.
    bp.shared_mem.offset = page;
    EXPECT_EQ(qv_buf_create(gpu, &bp), nullptr);
    EXPECT_EQ(env->log.count("Cannot combine non-aligned host pointer imports with drawable "
                             "(vertex) buffers! This is a design limitation, open an issue if "
                             "you absolutely need this."),
              1);
    bp.shared_mem.offset = 0;
    qv_buf vbo = qv_buf_create(gpu, &bp);
    EXPECT_NE(vbo, nullptr);
    qv_buf_destroy(gpu, &vbo);

    EXPECT_EQ(env->log.count("Validation failed"), 0) << env->log.dump();
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
    // Left to the environment's destructor, this would happen at the end of the scope, after free,
    // while the driver could still hold the pinned pages.
    qv_opengl_destroy(&env->gl); // before the memory goes
    free(mem);
}

// ---------------------------------------------------------------------------
// Timers

// Nine measurements without a query: the ring of eight keeps the last seven,
// handed out oldest first.
TEST_F(GlGpu, TimerRingKeepsLastSeven)
{
    g_fake_results = true;
    MAKE_ENV(env, gl_api::gl45);
    qv_gpu gpu = env->gpu;
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u); // empty
    // Makes entry 0 the first begin of this test, so that the fake result of measurement n is 1000
    // * n.
    g_begun.clear();
    env->with_context([&](const GladGLContext &) {
        for (int i = 0; i < 9; i++) {
            gl_timer_begin(gpu, timer);
            gl_timer_end(gpu, timer);
        }
    });
    ASSERT_EQ(g_begun.size(), 9u);
    // The eight names are used in turn.
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < i; j++)
            EXPECT_NE(g_begun[i], g_begun[j]);
    // The ninth measurement reuses the first name. fake_result searches from the end, so that name
    // now yields 9000 and the value of measurement 1 is gone.
    EXPECT_EQ(g_begun[8], g_begun[0]);

    // One of the eight slots stays free so that a full ring differs from an empty one, which
    // leaves room for seven results. Measurements 1 and 2 are lost, and 3 to 9 come out as 3000 to
    // 9000.
    for (uint64_t n = 3; n <= 9; n++)
        EXPECT_EQ(qv_timer_query(gpu, timer), 1000 * n);
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);
    qv_timer_destroy(gpu, &timer);
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

// The same with llvmpipe's own queries: seven results come back, measured
// around real waits, and then the ring is empty.
TEST_F(GlGpu, TimerRealQueries)
{
    MAKE_ENV(env, gl_api::gl45);
    qv_gpu gpu = env->gpu;
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_NE(timer, nullptr);
    env->with_context([&](const GladGLContext &gl) {
        for (int i = 0; i < 9; i++) {
            gl_timer_begin(gpu, timer);
            // The Finish calls around the sleep complete the commands issued so far, so that the
            // wait falls inside the measured span and does not run ahead of the driver.
            gl.Finish();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            gl.Finish();
            gl_timer_end(gpu, timer);
        }
        gl.Finish();
    });
    const qv_timer_gl *t = static_cast<const qv_timer_gl *>(timer);
    // Nine measurements move the write index to 9 mod 8 = 1, and the read index is pushed to the
    // slot after it. Slots 2 to 7 and then 0 hold measurements 3 to 9.
    EXPECT_EQ(t->index_write, 1);
    EXPECT_EQ(t->index_read, 2);
    for (int n = 0; n < 7; n++) {
        // Results are ready after glFinish; each run spans at least a sleep.
        const uint64_t ns = qv_timer_query(gpu, timer);
        EXPECT_GT(ns, 0u) << n;
    }
    // Equal indices mean an empty ring, which is why the next query returns 0.
    EXPECT_EQ(t->index_read, t->index_write);
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);

    // Begin and end without a timer do nothing.
    env->with_context([&](const GladGLContext &) {
        gl_timer_begin(gpu, nullptr);
        gl_timer_end(gpu, nullptr);
    });
    qv_timer_destroy(gpu, &timer);
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

TEST_F(GlGpu, FlushFinishAndFailedState)
{
    MAKE_ENV(env, gl_api::gl45);
    qv_gpu gpu = env->gpu;
    qv_gpu_flush(gpu);
    qv_gpu_finish(gpu);
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    // A GL error left behind is caught by the next operation and fails the
    // GPU for good.
    env->with_context([&](const GladGLContext &gl) { gl.Enable(0xFFFF); });
    // The final check then counts only messages that arrive after this point, when the failed GPU
    // is flushed and finished.
    env->log.driver_messages = 0; // the deliberate error's debug message
    qv_gpu_flush(gpu);
    // The error is logged under the operation that found it, not the call that caused it, because
    // GL keeps the error until someone asks for it.
    EXPECT_EQ(env->log.count("gl_gpu_flush: OpenGL error: GL_INVALID_ENUM"), 1)
        << env->log.dump();
    EXPECT_TRUE(qv_gpu_is_failed(gpu));
    // Finishing a failed GPU is still allowed, but it neither clears the state nor raises further
    // driver messages.
    qv_gpu_finish(gpu);
    EXPECT_TRUE(qv_gpu_is_failed(gpu));
    EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
}

} // namespace
