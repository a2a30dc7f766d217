// The Direct3D 11 backend's seam to the operating system: the process-wide
// libraries and HLSL compiler, file versions, error texts, UTF-16, events,
// sleeping, window sizes and the Windows version, with a stand-in for tests.
#include "system.h"

#include <cassert>
#include <cstring>

#include "qv_alloc.h"

#ifdef _WIN32
#include <mutex>
#else
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "os.h"
#endif

namespace {

// The installed stand-in system; only read when `stub_installed` is set.
d3d11_system_stub g_stub;
// Set and cleared only by d3d11_system_install_stub. While it is set, the library, compiler, file
// version, window size and Windows version functions answer from `g_stub` without asking the real
// system.
bool stub_installed = false;

// The file name reported for the stand-in compiler.
constexpr WCHAR stub_path[] = {'s', 't', 'u', 'b', 0};

// Filled once by load_system_libraries and then handed out by reference. As a global it starts
// zeroed, so callers that find nothing loaded see NULL entry points.
d3d11_libraries g_libs;

// The stand-in reports service pack 0 of its Windows version.
bool stub_windows_at_least(uint32_t major, uint32_t minor, uint32_t sp)
{
    if (g_stub.windows_major != major)
        return g_stub.windows_major > major;
    if (g_stub.windows_minor != minor)
        return g_stub.windows_minor > minor;
    // Major and minor are equal here, so only a request for service pack 0 can be met.
    return sp == 0;
}

} // namespace

#ifdef _WIN32

// ---------------------------------------------------------------------------
// Windows: the system's own libraries and services

namespace {

// One thread gets to load the libraries; others that arrive meanwhile wait in
// InitOnceBeginInitialize until InitOnceComplete, so nobody sees a half-filled `g_libs`.
INIT_ONCE libs_once = INIT_ONCE_STATIC_INIT;

// Keeps the longest prefix of a UTF-8 text that fits `size` bytes with its
// terminator without cutting a multi-byte sequence in two.
void copy_utf8_truncated(char *buf, size_t size, const char *text, size_t len)
{
    // With no room even for the terminator, nothing may be written.
    if (!size)
        return;
    // A length equal to `size` is already too long, as the terminator needs a byte. With size 4
    // and the bytes 61 62 E2 82 AC, `len` becomes 3; text[3] is the continuation byte 82, so `len`
    // drops to 2, where E2 starts a sequence, and 61 62 are kept.
    if (len >= size) {
        len = size - 1;
        // Step back over continuation bytes to the start of a sequence.
        while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80)
            len--;
    }
    memcpy(buf, text, len);
    buf[len] = '\0';
}

template <typename Fn>
Fn proc_of(HMODULE lib, const char *name)
{
    if (!lib)
        return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
}

// The handles are not kept, so nothing can unload the libraries and the entry points stay valid. A
// library that does not load leaves only its own entry point NULL.
void load_system_libraries()
{
    HMODULE d3d11 = LoadLibraryW(L"d3d11.dll");
    HMODULE dxgi = LoadLibraryW(L"dxgi.dll");
    HMODULE dxgidebug = LoadLibraryW(L"dxgidebug.dll");
    g_libs.D3D11CreateDevice = proc_of<d3d11_create_device_fn>(d3d11, "D3D11CreateDevice");
    g_libs.CreateDXGIFactory1 = proc_of<d3d11_create_factory_fn>(dxgi, "CreateDXGIFactory1");
    g_libs.DXGIGetDebugInterface =
        proc_of<d3d11_get_debug_interface_fn>(dxgidebug, "DXGIGetDebugInterface");
}

std::once_flag compiler_once;
d3d11_compiler g_compiler;

// Settles on the first DLL that loads, even if it lacks D3DCompile; d3d11_load_compiler then
// reports failure instead of trying an older one. `path` points at a string literal and is never
// freed.
void load_system_compiler()
{
    static const WCHAR *const names[] = {L"d3dcompiler_47.dll", L"d3dcompiler_46.dll",
                                         L"d3dcompiler_43.dll"};
    HMODULE lib = nullptr;
    const WCHAR *path = nullptr;
    // Windows 8.1 and later ship the _47 compiler in the system folder; take
    // that one before any copy that the search path might find first.
    if (d3d11_windows_at_least(6, 3, 0)) {
        // The flag limits the search to the system folder. If this fails, `lib` stays NULL and the
        // loop below starts again at the same name with the normal search order.
        lib = LoadLibraryExW(names[0], nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        path = names[0];
    }
    for (int i = 0; !lib && i < 3; i++) {
        lib = LoadLibraryW(names[i]);
        path = names[i];
    }
    // Leaves `g_compiler` zeroed. The once flag still counts as used, so a failed search is not
    // repeated in this process.
    if (!lib)
        return;
    g_compiler.D3DCompile = proc_of<d3d11_compile_fn>(lib, "D3DCompile");
    g_compiler.path = path;
}

} // namespace

const d3d11_libraries &d3d11_load_libraries()
{
    if (stub_installed)
        return g_stub.libs;
    // `pending` comes back TRUE only for the thread that has to do the loading; later calls get
    // FALSE and go straight to the filled record.
    BOOL pending = FALSE;
    if (InitOnceBeginInitialize(&libs_once, 0, &pending, nullptr) && pending) {
        load_system_libraries();
        InitOnceComplete(&libs_once, 0, nullptr);
    }
    return g_libs;
}

uint64_t d3d11_dll_version(const WCHAR *path)
{
    if (stub_installed)
        return g_stub.compiler_version;
    if (!path)
        return 0;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (!size)
        return 0;
    void *info = qv_alloc(nullptr, size);
    uint64_t ver = 0;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixed_size = 0;
    // The block must hold a fixed part at least as large as VS_FIXEDFILEINFO, thirteen DWORDs or
    // 52 bytes. `fixed` points into `info`, so its fields have to be read before `info` is freed.
    if (GetFileVersionInfoW(path, 0, size, info) &&
        VerQueryValueW(info, L"\\", reinterpret_cast<void **>(&fixed), &fixed_size) && fixed &&
        fixed_size >= 52) {
        // Windows keeps major and minor from the high word down, while the result wants major
        // lowest. Version 10.0.19041.1 becomes 0x00014A610000000A.
        ver = uint64_t(HIWORD(fixed->dwFileVersionMS)) |
              uint64_t(LOWORD(fixed->dwFileVersionMS)) << 16 |
              uint64_t(HIWORD(fixed->dwFileVersionLS)) << 32 |
              uint64_t(LOWORD(fixed->dwFileVersionLS)) << 48;
    }
    qv_free(info);
    return ver;
}

bool d3d11_system_message(HRESULT hr, char *buf, size_t size)
{
    if (size)
        buf[0] = '\0';
    WCHAR *text = nullptr;
    // The system allocates the text, which is why it goes back through LocalFree and not qv_free.
    // Inserts are ignored because no arguments are passed for placeholders such as %1.
    DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, static_cast<DWORD>(hr),
                               MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                               reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (!len || !text) {
        if (text)
            LocalFree(text);
        return false;
    }
    // System messages usually end in CR LF, which would break a log line in two.
    while (len > 0 && (text[len - 1] == L'\r' || text[len - 1] == L'\n'))
        len--;
    text[len] = 0;
    // The whole text is converted first and cut afterwards, so that the cut can respect UTF-8
    // sequences.
    char *utf8 = d3d11_utf16_to_utf8(nullptr, text);
    LocalFree(text);
    copy_utf8_truncated(buf, size, utf8, strlen(utf8));
    qv_free(utf8);
    return true;
}

char *d3d11_utf16_to_utf8(void *parent, const WCHAR *text)
{
    if (!text || !text[0])
        return static_cast<char *>(qv_zalloc(parent, 1));
    // With a length of -1 the count includes the terminator, so `size` is the full allocation and
    // a successful result is never 0.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    assert(size > 0);
    // If the conversion fails where asserts are off, the caller still gets a valid empty string of
    // one zero byte.
    char *out = static_cast<char *>(qv_zalloc(parent, size > 0 ? size_t(size) : 1));
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr);
    return out;
}

HANDLE d3d11_event_create()
{
    return CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void d3d11_event_close(HANDLE event)
{
    if (event)
        CloseHandle(event);
}

bool d3d11_event_wait(HANDLE event, uint32_t timeout_ms)
{
    if (!event)
        return false;
    // UINT32_MAX is the interface's own "for ever", spelled out as INFINITE here. A timeout and a
    // failed wait both come back as false.
    DWORD timeout = timeout_ms == UINT32_MAX ? INFINITE : DWORD(timeout_ms);
    return WaitForSingleObject(event, timeout) == WAIT_OBJECT_0;
}

void d3d11_event_signal(HANDLE event)
{
    if (event)
        SetEvent(event);
}

void d3d11_sleep_ms(uint32_t ms)
{
    if (stub_installed && g_stub.sleep_ms)
        return g_stub.sleep_ms(ms);
    Sleep(ms);
}

bool d3d11_window_size(HWND window, int *w, int *h)
{
    if (stub_installed)
        return g_stub.window_size && g_stub.window_size(window, w, h);
    RECT rc = {};
    // On failure `w` and `h` are left as they were, so callers must test the result before using
    // them.
    if (!window || !GetClientRect(window, &rc))
        return false;
    *w = rc.right - rc.left;
    *h = rc.bottom - rc.top;
    return true;
}

bool d3d11_windows_at_least(uint32_t major, uint32_t minor, uint32_t sp)
{
    if (stub_installed)
        return stub_windows_at_least(major, minor, sp);
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = static_cast<WORD>(sp);
    // The three conditions are combined as one version number, major first, so a higher major
    // version passes whatever its minor version or service pack is.
    ULONGLONG mask = VerSetConditionMask(
        VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL),
                            VER_MINORVERSION, VER_GREATER_EQUAL),
        VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              mask) != FALSE;
}

#else

// ---------------------------------------------------------------------------
// Other platforms: the libraries are looked for through the OS layer (and
// not found); events, sleeping and text conversion by the standard library.

namespace {

std::once_flag libs_once;

template <typename Fn>
Fn proc_of(qv_os_lib *lib, const char *name)
{
    return reinterpret_cast<Fn>(qv_os_lib_proc(lib, name));
}

void load_system_libraries()
{
    qv_os_lib *d3d11 = qv_os_lib_open("d3d11.dll");
    qv_os_lib *dxgi = qv_os_lib_open("dxgi.dll");
    qv_os_lib *dxgidebug = qv_os_lib_open("dxgidebug.dll");
    g_libs.D3D11CreateDevice = proc_of<d3d11_create_device_fn>(d3d11, "D3D11CreateDevice");
    g_libs.CreateDXGIFactory1 = proc_of<d3d11_create_factory_fn>(dxgi, "CreateDXGIFactory1");
    g_libs.DXGIGetDebugInterface =
        proc_of<d3d11_get_debug_interface_fn>(dxgidebug, "DXGIGetDebugInterface");
}

std::once_flag compiler_once;
d3d11_compiler g_compiler;

// Must stay in the same order as `names` in load_system_compiler, since one index is used for
// both. Each row is 18 characters and a terminator.
constexpr WCHAR compiler_names[3][19] = {
    {'d', '3', 'd', 'c', 'o', 'm', 'p', 'i', 'l', 'e', 'r', '_', '4', '7', '.', 'd', 'l', 'l', 0},
    {'d', '3', 'd', 'c', 'o', 'm', 'p', 'i', 'l', 'e', 'r', '_', '4', '6', '.', 'd', 'l', 'l', 0},
    {'d', '3', 'd', 'c', 'o', 'm', 'p', 'i', 'l', 'e', 'r', '_', '4', '3', '.', 'd', 'l', 'l', 0},
};

void load_system_compiler()
{
    static const char *const names[] = {"d3dcompiler_47.dll", "d3dcompiler_46.dll",
                                        "d3dcompiler_43.dll"};
    for (int i = 0; i < 3; i++) {
        qv_os_lib *lib = qv_os_lib_open(names[i]);
        if (!lib)
            continue;
        g_compiler.D3DCompile = proc_of<d3d11_compile_fn>(lib, "D3DCompile");
        g_compiler.path = compiler_names[i];
        return;
    }
}

// An auto-reset event: a waiter that wakes consumes the signal.
struct event_object {
    std::mutex lock;
    std::condition_variable cond;
    // Guarded by `lock`. It is a flag and not a counter, so two signals before a wait release only
    // one waiter.
    bool signalled = false;
};

event_object *event_of(HANDLE event)
{
    return reinterpret_cast<event_object *>(event);
}

// Appends one code point as UTF-8; returns the bytes written (at most 4).
size_t put_utf8(char *out, uint32_t cp)
{
    // The ranges follow the number of payload bits: 7, 11, 16 and then 21. U+20AC falls in the
    // third and becomes E2 82 AC.
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (cp >> 18));
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

} // namespace

const d3d11_libraries &d3d11_load_libraries()
{
    if (stub_installed)
        return g_stub.libs;
    std::call_once(libs_once, load_system_libraries);
    return g_libs;
}

uint64_t d3d11_dll_version(const WCHAR *)
{
    return stub_installed ? g_stub.compiler_version : 0;
}

bool d3d11_system_message(HRESULT, char *buf, size_t size)
{
    if (size)
        buf[0] = '\0';
    return false;
}

char *d3d11_utf16_to_utf8(void *parent, const WCHAR *text)
{
    size_t units = 0;
    while (text && text[units])
        units++;
    // A UTF-16 unit becomes at most 3 bytes (a pair of two becomes 4).
    char *out = static_cast<char *>(qv_alloc(parent, qv_alloc_mul(units, 3) + 1));
    size_t len = 0;
    for (size_t i = 0; i < units; i++) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half of the pair carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600. The extra `i++` skips the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i++;
            } else {
                // `i` is not advanced past the next unit, so a normal character after a broken
                // pair is kept.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD; // a lone high surrogate at the end, or a lone low one
        }
        len += put_utf8(out + len, c);
    }
    out[len] = '\0';
    return out;
}

HANDLE d3d11_event_create()
{
    // The nothrow form turns a failed allocation into the NULL that the interface promises.
    return reinterpret_cast<HANDLE>(new (std::nothrow) event_object);
}

void d3d11_event_close(HANDLE event)
{
    // Deleting NULL does nothing, so closing an event that could not be made is allowed. No thread
    // may still be waiting on it.
    delete event_of(event);
}

bool d3d11_event_wait(HANDLE event, uint32_t timeout_ms)
{
    event_object *ev = event_of(event);
    if (!ev)
        return false;
    std::unique_lock<std::mutex> guard(ev->lock);
    // Tested before sleeping and after each wake-up, so a signal sent before the wait is not
    // missed and a spurious wake-up does not count as one.
    auto is_set = [ev] { return ev->signalled; };
    if (timeout_ms == UINT32_MAX)
        ev->cond.wait(guard, is_set);
    else if (!ev->cond.wait_for(guard, std::chrono::milliseconds(timeout_ms), is_set))
        return false;
    // Still under the lock, so that only one waiter can consume the signal.
    ev->signalled = false;
    return true;
}

void d3d11_event_signal(HANDLE event)
{
    event_object *ev = event_of(event);
    if (!ev)
        return;
    {
        // The flag changes under the lock; otherwise a waiter that has just tested it but does not
        // sleep yet could miss the notification.
        std::lock_guard<std::mutex> guard(ev->lock);
        ev->signalled = true;
    }
    ev->cond.notify_one();
}

void d3d11_sleep_ms(uint32_t ms)
{
    if (stub_installed && g_stub.sleep_ms)
        return g_stub.sleep_ms(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool d3d11_window_size(HWND window, int *w, int *h)
{
    if (stub_installed)
        return g_stub.window_size && g_stub.window_size(window, w, h);
    return false;
}

bool d3d11_windows_at_least(uint32_t major, uint32_t minor, uint32_t sp)
{
    return stub_installed && stub_windows_at_least(major, minor, sp);
}

#endif

// The compiler search of the platform above, once per process.
bool d3d11_load_compiler(d3d11_compiler *out)
{
    *out = {};
    if (stub_installed) {
        out->D3DCompile = g_stub.D3DCompile;
        out->path = stub_path;
        return out->D3DCompile != nullptr;
    }
    std::call_once(compiler_once, load_system_compiler);
    *out = g_compiler;
    return out->D3DCompile != nullptr;
}

void d3d11_system_install_stub(const d3d11_system_stub *stub)
{
    // The record is copied, so the caller's may go away afterwards. The results of real loads in
    // `g_libs` and `g_compiler` are untouched and come back into use on removal.
    if (stub) {
        g_stub = *stub;
        stub_installed = true;
    } else {
        g_stub = {};
        stub_installed = false;
    }
}
