// The library's one small OS layer: dynamic loading, stack capture with
// symbol look-up, threads that may fail to start, the page size and a
// monotonic clock (POSIX and Windows).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Dynamic loading

struct qv_os_lib;
using qv_os_proc = void (*)(void);

// Loads a shared library by name (search rules of the platform's loader);
// NULL when it cannot be loaded.
qv_os_lib *qv_os_lib_open(const char *name);

// Looks up an exported function; NULL when the library or name is NULL or
// the name is not exported. Cast the result to the function's real type.
qv_os_proc qv_os_lib_proc(qv_os_lib *lib, const char *name);

// Unloads the library and clears the handle; an empty handle does nothing.
void qv_os_lib_close(qv_os_lib **lib);

// ---------------------------------------------------------------------------
// Stack capture

// Stores up to `max` return addresses of the calling thread, innermost
// first, leaving out this function's own frame and the `skip` frames above
// it. Returns the number stored; a result of `max` means the stack may hold
// more. 0 when nothing could be captured.
int qv_os_stack_capture(uintptr_t *frames, int max, int skip);

// Symbol look-up state for one stack trace. Opening never fails: when the
// platform's symbol service is unavailable, look-ups still report the module
// of an address (plain mode).
struct qv_os_symbols;

qv_os_symbols *qv_os_symbols_open(void);
void qv_os_symbols_close(qv_os_symbols **syms);

// What is known about one code address. Text pointers stay valid until the
// next look-up with the same state or until it is closed; NULL when unknown.
struct qv_os_frame_info {
    const char *module;         // path of the module holding the address
    bool module_truncated;      // the module path did not fit its buffer
    uint64_t module_offset;     // address minus the module's load address
    uint64_t image_base;        // the module's preferred base (0: unknown)
    const char *symbol;         // name of the enclosing symbol
    uint64_t symbol_offset;     // address minus the symbol's start
    const char *file;           // source file of the address
    unsigned long line;         // source line in `file`
    unsigned long line_offset;  // address minus the line's first byte
};

// Fills `out` for `addr`; false (with `out` cleared) when nothing at all is
// known about the address.
bool qv_os_symbols_lookup(qv_os_symbols *syms, uintptr_t addr, qv_os_frame_info *out);

// ---------------------------------------------------------------------------
// Memory and time

// The size of a virtual memory page in bytes.
size_t qv_os_page_size(void);

// Nanoseconds on a monotonic clock (elapsed time, never set back) since an
// arbitrary origin fixed for the process.
uint64_t qv_os_time_ns(void);

// ---------------------------------------------------------------------------
// Threads

// A worker thread whose start may fail: the library is built without
// exceptions, so a refused start is reported instead of ending in
// std::terminate as std::thread would. A started thread is joined by join()
// or, at the latest, by the destructor. The object must stay in place while
// its thread runs.
class qv_os_thread {
public:
    using entry = void (*)(void *arg);

    qv_os_thread() = default;
    ~qv_os_thread() { join(); }
    qv_os_thread(const qv_os_thread &) = delete;
    qv_os_thread &operator=(const qv_os_thread &) = delete;

    // Runs fn(arg) on a new thread; false when the thread cannot be started.
    bool start(entry fn, void *arg);
    void join();

private:
    entry fn_ = nullptr;
    void *arg_ = nullptr;
    uintptr_t handle_ = 0; // the platform's thread handle
    bool started_ = false;

    friend struct qv_os_thread_access;
};
