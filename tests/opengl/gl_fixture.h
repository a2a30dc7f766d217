// The OpenGL contexts of the tests: Mesa's llvmpipe through EGL on the
// surfaceless platform, desktop GL 4.5 core or GLES 3.2, made current on the
// calling thread, with a logger that counts GL and EGL debug messages of
// warning level or above (the tests fail on any). The EGL handles are kept as
// plain pointers, so that this header mixes with the library's own loader.
#pragma once

#include <string>
#include <vector>

#include <vorerovez/log.h>
#include <vorerovez/opengl.h>

enum class gl_api { gl45, gles32 };

struct gl_test_context {
    void *display = nullptr; // EGLDisplay
    void *context = nullptr; // EGLContext
    bool ok = false;      // a context exists and is current
    std::string error;    // why not, when !ok

    explicit gl_test_context(gl_api api);
    ~gl_test_context();
    gl_test_context(const gl_test_context &) = delete;
    gl_test_context &operator=(const gl_test_context &) = delete;

    bool make_current();
    void release_current();
};

// The loader the tests hand to qv_opengl_params.proc_loader.
void *gl_test_proc_loader(const char *name);

// A logger at `level` that keeps every line and counts debug-callback lines
// ("GL: ...", "EGL: ...") at warn level or above.
struct gl_test_log {
    qv_log log = nullptr;
    std::vector<std::pair<int, std::string>> lines;
    int driver_messages = 0;

    explicit gl_test_log(int level = QV_LOG_DEBUG);
    ~gl_test_log();
    gl_test_log(const gl_test_log &) = delete;
    gl_test_log &operator=(const gl_test_log &) = delete;

    int count(const std::string &part) const;
    std::string dump() const;
};

// Parameters for a test context: the EGL loader, debug on, software allowed,
// the context's EGL handles, and make/release callbacks on `ctx`.
qv_opengl_params gl_test_params(gl_test_context &ctx);
