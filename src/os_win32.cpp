// The OS layer on Windows: LoadLibrary for libraries, RtlCaptureStackBackTrace
// for stack capture and the debug-help library, loaded at run time, for symbols.
#include "os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dbghelp.h>
#include <shlwapi.h>

#include <cstring>
#include <cwchar>

#include "qv_alloc.h"

#ifdef _MSC_VER
#pragma comment(lib, "shlwapi.lib")
#define QV_NOINLINE __declspec(noinline)
#else
#define QV_NOINLINE __attribute__((noinline))
#endif

namespace {

// Room for a symbol name in the look-up record, and for the search path.
constexpr DWORD SYMBOL_NAME_LEN = 512;
constexpr DWORD SEARCH_PATH_LEN = 1024;

// Undecorated names, deferred loads, line numbers and 0x800000.
constexpr DWORD SYMBOL_OPTIONS = 0x800016;

// The size of a 64-bit image's optional header.
constexpr WORD OPTIONAL_HEADER64_SIZE = 240;

using SymCleanup_fn = BOOL(WINAPI *)(HANDLE);
using SymFromAddr_fn = BOOL(WINAPI *)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFO);
using SymGetLineFromAddr64_fn = BOOL(WINAPI *)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);
using SymGetModuleInfo64_fn = BOOL(WINAPI *)(HANDLE, DWORD64, PIMAGEHLP_MODULE64);
using SymGetOptions_fn = DWORD(WINAPI *)(void);
using SymGetSearchPathW_fn = BOOL(WINAPI *)(HANDLE, PWSTR, DWORD);
using SymInitialize_fn = BOOL(WINAPI *)(HANDLE, PCSTR, BOOL);
using SymSetOptions_fn = DWORD(WINAPI *)(DWORD);
using SymSetSearchPathW_fn = BOOL(WINAPI *)(HANDLE, PCWSTR);

qv_os_lib *from_module(HMODULE module)
{
    return reinterpret_cast<qv_os_lib *>(module);
}

HMODULE to_module(qv_os_lib *lib)
{
    return reinterpret_cast<HMODULE>(lib);
}

uint64_t monotonic_now_ns()
{
    LARGE_INTEGER freq, count;
    if (!QueryPerformanceFrequency(&freq) || freq.QuadPart <= 0 || !QueryPerformanceCounter(&count))
        return 0;
    const uint64_t f = (uint64_t) freq.QuadPart, c = (uint64_t) count.QuadPart;
    constexpr uint64_t NS_PER_SEC = 1000000000;
    return c / f * NS_PER_SEC + c % f * NS_PER_SEC / f;
}

// The preferred image base recorded in a mapped module file of `size` bytes,
// or 0 when it is not a 64-bit image. Every read stays within the file.
uint64_t image_base_of(const uint8_t *view, uint64_t size)
{
    IMAGE_DOS_HEADER dos;
    if (size < sizeof(dos))
        return 0;
    memcpy(&dos, view, sizeof(dos));
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0)
        return 0;

    const uint64_t nt_at = (uint64_t) dos.e_lfanew;
    IMAGE_NT_HEADERS64 nt;
    if (nt_at > size || size - nt_at < sizeof(nt))
        return 0;
    memcpy(&nt, view + nt_at, sizeof(nt));
    if (nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.FileHeader.SizeOfOptionalHeader != OPTIONAL_HEADER64_SIZE)
        return 0;
    return nt.OptionalHeader.ImageBase;
}

// Maps the module's file read-only to read its preferred image base; 0 when
// the file cannot be opened or mapped.
uint64_t read_image_base(const char *path)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;

    uint64_t base = 0;
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
        HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (mapping) {
            const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
            if (view) {
                base = image_base_of(static_cast<const uint8_t *>(view), (uint64_t) size.QuadPart);
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
        }
    }
    CloseHandle(file);
    return base;
}

} // namespace

struct qv_os_symbols {
    // Symbol mode: the debug-help library is loaded and initialised.
    bool symbol_mode;
    qv_os_lib *dbghelp;
    HANDLE process;
    DWORD saved_options;

    SymCleanup_fn SymCleanup;
    SymFromAddr_fn SymFromAddr;
    SymGetLineFromAddr64_fn SymGetLineFromAddr64;
    SymGetModuleInfo64_fn SymGetModuleInfo64;
    SymGetOptions_fn SymGetOptions;
    SymGetSearchPathW_fn SymGetSearchPathW;
    SymInitialize_fn SymInitialize;
    SymSetOptions_fn SymSetOptions;
    SymSetSearchPathW_fn SymSetSearchPathW;

    // The search path in force before the trace; each look-up puts the
    // folder of the address's module in front of it.
    wchar_t base_search[SEARCH_PATH_LEN];

    // Storage behind the texts of the last look-up.
    char module[MAX_PATH];
    alignas(SYMBOL_INFO) unsigned char symbol[sizeof(SYMBOL_INFO) + SYMBOL_NAME_LEN];
    IMAGEHLP_LINE64 line;
};

namespace {

template <typename T>
bool load_proc(qv_os_lib *lib, const char *name, T *out)
{
    *out = reinterpret_cast<T>(qv_os_lib_proc(lib, name));
    return *out != nullptr;
}

bool load_dbghelp(qv_os_symbols *s)
{
    s->dbghelp = qv_os_lib_open("dbghelp.dll");
    if (!s->dbghelp)
        return false;
    return load_proc(s->dbghelp, "SymCleanup", &s->SymCleanup) &&
           load_proc(s->dbghelp, "SymFromAddr", &s->SymFromAddr) &&
           load_proc(s->dbghelp, "SymGetLineFromAddr64", &s->SymGetLineFromAddr64) &&
           load_proc(s->dbghelp, "SymGetModuleInfo64", &s->SymGetModuleInfo64) &&
           load_proc(s->dbghelp, "SymGetOptions", &s->SymGetOptions) &&
           load_proc(s->dbghelp, "SymGetSearchPathW", &s->SymGetSearchPathW) &&
           load_proc(s->dbghelp, "SymInitialize", &s->SymInitialize) &&
           load_proc(s->dbghelp, "SymSetOptions", &s->SymSetOptions) &&
           load_proc(s->dbghelp, "SymSetSearchPathW", &s->SymSetSearchPathW);
}

// Searches the module's own folder first, then the original path.
void search_module_folder(qv_os_symbols *s, HMODULE module)
{
    wchar_t folder[MAX_PATH];
    const DWORD len = GetModuleFileNameW(module, folder, MAX_PATH);
    if (len == 0 || len >= MAX_PATH || !PathRemoveFileSpecW(folder))
        return;

    wchar_t search[MAX_PATH + 1 + SEARCH_PATH_LEN];
    const size_t folder_len = wcslen(folder), base_len = wcslen(s->base_search);
    memcpy(search, folder, folder_len * sizeof(wchar_t));
    search[folder_len] = L';';
    memcpy(search + folder_len + 1, s->base_search, base_len * sizeof(wchar_t));
    search[folder_len + 1 + base_len] = L'\0';
    s->SymSetSearchPathW(s->process, search);
}

} // namespace

qv_os_lib *qv_os_lib_open(const char *name)
{
    if (!name || !name[0])
        return nullptr;
    return from_module(LoadLibraryA(name));
}

qv_os_proc qv_os_lib_proc(qv_os_lib *lib, const char *name)
{
    if (!lib || !name)
        return nullptr;
    return reinterpret_cast<qv_os_proc>(GetProcAddress(to_module(lib), name));
}

void qv_os_lib_close(qv_os_lib **lib)
{
    if (!lib || !*lib)
        return;
    FreeLibrary(to_module(*lib));
    *lib = nullptr;
}

QV_NOINLINE int qv_os_stack_capture(uintptr_t *frames, int max, int skip)
{
    if (!frames || max <= 0)
        return 0;
    if (skip < 0)
        skip = 0;
    if (skip > 4096)
        skip = 4096;
    // The capture counts in 16 bits.
    if (max > 0xffff)
        max = 0xffff;

    void **raw = qv_calloc<void *>(nullptr, (size_t) max);
    // One more frame to skip: this function's own.
    const USHORT num = RtlCaptureStackBackTrace((DWORD) skip + 1, (DWORD) max, raw, nullptr);
    for (USHORT i = 0; i < num; i++)
        frames[i] = (uintptr_t) raw[i];
    qv_free(raw);
    return num;
}

qv_os_symbols *qv_os_symbols_open(void)
{
    qv_os_symbols *s = qv_znew<qv_os_symbols>(nullptr);
    if (!load_dbghelp(s)) {
        qv_os_lib_close(&s->dbghelp);
        return s; // plain mode
    }

    s->process = GetCurrentProcess();
    s->saved_options = s->SymGetOptions();
    s->SymSetOptions(SYMBOL_OPTIONS);
    if (!s->SymInitialize(s->process, nullptr, TRUE)) {
        s->SymSetOptions(s->saved_options);
        qv_os_lib_close(&s->dbghelp);
        return s;
    }

    if (!s->SymGetSearchPathW(s->process, s->base_search, SEARCH_PATH_LEN))
        s->base_search[0] = L'\0';
    s->base_search[SEARCH_PATH_LEN - 1] = L'\0';
    s->symbol_mode = true;
    return s;
}

void qv_os_symbols_close(qv_os_symbols **syms)
{
    if (!syms || !*syms)
        return;
    qv_os_symbols *s = *syms;
    if (s->symbol_mode) {
        s->SymSetOptions(s->saved_options);
        s->SymCleanup(s->process);
    }
    qv_os_lib_close(&s->dbghelp);
    qv_free(s);
    *syms = nullptr;
}

bool qv_os_symbols_lookup(qv_os_symbols *s, uintptr_t addr, qv_os_frame_info *out)
{
    *out = {};

    // The allocation that holds the address starts at its module's base.
    HMODULE module = nullptr;
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery((LPCVOID) addr, &mbi, sizeof(mbi)) == sizeof(mbi))
        module = static_cast<HMODULE>(mbi.AllocationBase);
    if (module) {
        const DWORD len = GetModuleFileNameA(module, s->module, MAX_PATH);
        s->module[MAX_PATH - 1] = '\0';
        if (len > 0) {
            out->module = s->module;
            out->module_truncated = len >= MAX_PATH;
            out->module_offset = addr - (uintptr_t) module;
        }
    }

    if (s->symbol_mode) {
        if (module)
            search_module_folder(s, module);

        auto *sym = reinterpret_cast<SYMBOL_INFO *>(s->symbol);
        memset(s->symbol, 0, sizeof(s->symbol));
        sym->SizeOfStruct = sizeof(SYMBOL_INFO);
        sym->MaxNameLen = SYMBOL_NAME_LEN;
        DWORD64 sym_disp = 0;
        if (s->SymFromAddr(s->process, addr, &sym_disp, sym)) {
            sym->Name[SYMBOL_NAME_LEN - 1] = '\0';
            out->symbol = sym->Name;
            out->symbol_offset = sym_disp;
        }

        memset(&s->line, 0, sizeof(s->line));
        s->line.SizeOfStruct = sizeof(s->line);
        DWORD line_disp = 0;
        if (s->SymGetLineFromAddr64(s->process, addr, &line_disp, &s->line) && s->line.FileName) {
            out->file = s->line.FileName;
            out->line = s->line.LineNumber;
            out->line_offset = line_disp;
        }
    }

    // Without a source line, the module's file tells where the address
    // would sit at the image's preferred base.
    if (!out->file && out->module)
        out->image_base = read_image_base(out->module);

    return out->module || out->symbol;
}

size_t qv_os_page_size(void)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize ? (size_t) info.dwPageSize : 4096;
}

uint64_t qv_os_time_ns(void)
{
    // A process-wide origin keeps the values small, so that differences of
    // them fit the platform's 32-bit clock type.
    static const uint64_t origin = monotonic_now_ns();
    return monotonic_now_ns() - origin;
}

// ---------------------------------------------------------------------------
// Threads

struct qv_os_thread_access {
    static DWORD WINAPI trampoline(LPVOID self)
    {
        auto *t = static_cast<qv_os_thread *>(self);
        t->fn_(t->arg_);
        return 0;
    }
};

bool qv_os_thread::start(entry fn, void *arg)
{
    join();
    fn_ = fn;
    arg_ = arg;
    HANDLE h = CreateThread(nullptr, 0, qv_os_thread_access::trampoline, this, 0, nullptr);
    if (!h)
        return false;
    handle_ = (uintptr_t) h;
    started_ = true;
    return true;
}

void qv_os_thread::join()
{
    if (!started_)
        return;
    HANDLE h = (HANDLE) handle_;
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    started_ = false;
}
