// The OS layer on POSIX systems: dlopen for libraries, the C library's
// backtrace for stack capture and the dynamic loader for symbol look-up.
#include "os.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include "qv_alloc.h"

struct qv_os_symbols {
    // Demangled name of the last look-up (from the C++ runtime, malloc'd).
    char *demangled;
};

namespace {

uint64_t monotonic_now_ns()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return (uint64_t) ts.tv_sec * UINT64_C(1000000000) + (uint64_t) ts.tv_nsec;
}

// The dynamic loader's handle stands for the library itself.
qv_os_lib *from_handle(void *handle)
{
    return static_cast<qv_os_lib *>(handle);
}

void *to_handle(qv_os_lib *lib)
{
    return static_cast<void *>(lib);
}

// Finds the module holding `addr`, and with it the difference between the
// addresses the module was linked for and those it was loaded at. Returns
// false when the loader knows no module there.
bool find_module(uintptr_t addr, Dl_info *info, uintptr_t *load_bias)
{
    *load_bias = 0;
#ifdef __GLIBC__
    struct link_map *map = nullptr;
    if (!dladdr1((const void *) addr, info, (void **) &map, RTLD_DL_LINKMAP))
        return false;
    if (map)
        *load_bias = (uintptr_t) map->l_addr;
    return true;
#else
    return dladdr((const void *) addr, info) != 0;
#endif
}

} // namespace

qv_os_lib *qv_os_lib_open(const char *name)
{
    if (!name || !name[0])
        return nullptr;
    return from_handle(dlopen(name, RTLD_NOW | RTLD_LOCAL));
}

qv_os_proc qv_os_lib_proc(qv_os_lib *lib, const char *name)
{
    if (!lib || !name)
        return nullptr;
    void *sym = dlsym(to_handle(lib), name);
    qv_os_proc proc = nullptr;
    static_assert(sizeof(proc) == sizeof(sym), "function and data pointers differ in size");
    memcpy(&proc, &sym, sizeof(proc));
    return proc;
}

void qv_os_lib_close(qv_os_lib **lib)
{
    if (!lib || !*lib)
        return;
    dlclose(to_handle(*lib));
    *lib = nullptr;
}

[[gnu::noinline]] int qv_os_stack_capture(uintptr_t *frames, int max, int skip)
{
    if (!frames || max <= 0)
        return 0;
    if (skip < 0)
        skip = 0;
    if (skip > 4096)
        skip = 4096;

    // How many of backtrace's first entries belong to this function and the
    // machinery below it differs between C libraries and interposed
    // versions (sanitizers), so the trace starts at this function's own
    // return address when it is found there. Some room is left for those
    // extra entries.
    constexpr int SLACK = 8;
    const uintptr_t caller = (uintptr_t) __builtin_return_address(0);
    if (max > INT32_MAX - skip - SLACK)
        max = INT32_MAX - skip - SLACK;
    const int want = max + skip + SLACK;
    void **raw = qv_calloc<void *>(nullptr, (size_t) want);
    const int num = backtrace(raw, want);

    int first = 1;
    for (int i = 0; i < num && i < SLACK; i++) {
        if ((uintptr_t) raw[i] == caller) {
            first = i;
            break;
        }
    }
    first += skip;

    const int stored = num > first ? std::min(num - first, max) : 0;
    for (int i = 0; i < stored; i++)
        frames[i] = (uintptr_t) raw[first + i];
    qv_free(raw);
    return stored;
}

qv_os_symbols *qv_os_symbols_open(void)
{
    return qv_znew<qv_os_symbols>(nullptr);
}

void qv_os_symbols_close(qv_os_symbols **syms)
{
    if (!syms || !*syms)
        return;
    free((*syms)->demangled);
    qv_free(*syms);
    *syms = nullptr;
}

bool qv_os_symbols_lookup(qv_os_symbols *syms, uintptr_t addr, qv_os_frame_info *out)
{
    *out = {};
    free(syms->demangled);
    syms->demangled = nullptr;

    Dl_info info = {};
    uintptr_t load_bias = 0;
    if (!find_module(addr, &info, &load_bias))
        return false;

    if (info.dli_fname && info.dli_fname[0]) {
        uintptr_t base = (uintptr_t) info.dli_fbase;
        out->module = info.dli_fname;
        out->module_offset = addr - base;
        // The first loaded segment sits at the address the module was linked
        // for plus the load bias: the module's own idea of its base.
        out->image_base = base - load_bias;
    }

    if (info.dli_sname && info.dli_saddr) {
        int status = -1;
        syms->demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        if (status != 0) {
            free(syms->demangled);
            syms->demangled = nullptr;
        }
        out->symbol = syms->demangled ? syms->demangled : info.dli_sname;
        out->symbol_offset = addr - (uintptr_t) info.dli_saddr;
    }

    // The dynamic loader knows no source lines.
    return out->module || out->symbol;
}

size_t qv_os_page_size(void)
{
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? (size_t) size : 4096;
}

uint64_t qv_os_time_ns(void)
{
    // A process-wide origin keeps the values small, so that differences of
    // them fit narrow clock types too.
    static const uint64_t origin = monotonic_now_ns();
    return monotonic_now_ns() - origin;
}

// ---------------------------------------------------------------------------
// Threads

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t must fit the handle");

struct qv_os_thread_access {
    static void *trampoline(void *self)
    {
        auto *t = static_cast<qv_os_thread *>(self);
        t->fn_(t->arg_);
        return nullptr;
    }
};

bool qv_os_thread::start(entry fn, void *arg)
{
    join();
    fn_ = fn;
    arg_ = arg;
    pthread_t id;
    if (pthread_create(&id, nullptr, qv_os_thread_access::trampoline, this) != 0)
        return false;
    handle_ = 0;
    memcpy(&handle_, &id, sizeof(id));
    started_ = true;
    return true;
}

void qv_os_thread::join()
{
    if (!started_)
        return;
    pthread_t id;
    memcpy(&id, &handle_, sizeof(id));
    pthread_join(id, nullptr);
    started_ = false;
}
