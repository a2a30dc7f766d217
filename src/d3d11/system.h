// The backend's one seam to the operating system: loading the Direct3D, DXGI
// and HLSL-compiler libraries once per process, file versions, system error
// texts, UTF-16, events, sleeping, window sizes and the Windows version. On
// Windows these call the system; elsewhere the libraries are never found.
// Tests install stand-in entry points through d3d11_system_install_stub.
#pragma once

#include <cstddef>
#include <cstdint>

#include "d3d11_api.h"

// Entry points of the process-wide system libraries; NULL when a library or
// symbol is missing.
using d3d11_create_device_fn = HRESULT(WINAPI *)(IDXGIAdapter *, D3D_DRIVER_TYPE, HMODULE, UINT,
                                                 const D3D_FEATURE_LEVEL *, UINT, UINT,
                                                 ID3D11Device **, D3D_FEATURE_LEVEL *,
                                                 ID3D11DeviceContext **);
using d3d11_create_factory_fn = HRESULT(WINAPI *)(REFIID, void **);
using d3d11_get_debug_interface_fn = HRESULT(WINAPI *)(REFIID, void **);
using d3d11_compile_fn = HRESULT(WINAPI *)(LPCVOID src, SIZE_T size, LPCSTR name,
                                           const D3D_SHADER_MACRO *defines, ID3DInclude *include,
                                           LPCSTR entry, LPCSTR target, UINT flags1, UINT flags2,
                                           ID3DBlob **code, ID3DBlob **errors);

struct d3d11_libraries {
    d3d11_create_device_fn D3D11CreateDevice;         // from "d3d11.dll"
    d3d11_create_factory_fn CreateDXGIFactory1;       // from "dxgi.dll"
    d3d11_get_debug_interface_fn DXGIGetDebugInterface; // from "dxgidebug.dll"
};

// Fills the entry points once per process (later calls return the same
// record); the libraries are never unloaded. Safe to call concurrently.
const d3d11_libraries &d3d11_load_libraries();

// The HLSL compiler: the first of d3dcompiler_47 (from the system folder on
// Windows 6.3 and later), d3dcompiler_47, _46, _43 that loads, with its
// D3DCompile and the file name that loaded. False when none loads or it has
// no D3DCompile.
struct d3d11_compiler {
    d3d11_compile_fn D3DCompile;
    const WCHAR *path;
};
bool d3d11_load_compiler(d3d11_compiler *out);

// The file version of a DLL as four 16-bit words, major in the lowest word,
// then minor, build, revision; 0 without a version resource.
uint64_t d3d11_dll_version(const WCHAR *path);

// The system's message for an HRESULT in UTF-8, trailing CR and LF removed,
// truncated to `size`; false (buf empty) when the system has none.
bool d3d11_system_message(HRESULT hr, char *buf, size_t size);

// UTF-16 to UTF-8 in a new allocation, child of `parent`.
char *d3d11_utf16_to_utf8(void *parent, const WCHAR *text);

// Auto-reset events, initially unsignalled; NULL when one cannot be made.
HANDLE d3d11_event_create();
void d3d11_event_close(HANDLE event);
// Waits up to `timeout_ms` (UINT32_MAX: for ever); true when signalled.
bool d3d11_event_wait(HANDLE event, uint32_t timeout_ms);
// Signals an event (what the system does for a fence; used by stand-ins).
void d3d11_event_signal(HANDLE event);

void d3d11_sleep_ms(uint32_t ms);

// The client-area size of a window; false when it cannot be read.
bool d3d11_window_size(HWND window, int *w, int *h);

// Whether Windows is at least major.minor with service pack `sp`.
bool d3d11_windows_at_least(uint32_t major, uint32_t minor, uint32_t sp);

// Stand-in system for tests: replaces the libraries, the compiler, the
// version answer and window sizes until removed with NULL. Fields left NULL
// behave as missing libraries. Not thread-safe: install before creating.
struct d3d11_system_stub {
    d3d11_libraries libs;
    d3d11_compile_fn D3DCompile;   // NULL: no compiler DLL
    uint64_t compiler_version;     // what d3d11_dll_version reports for it
    uint32_t windows_major, windows_minor; // reported Windows version
    bool (*window_size)(HWND window, int *w, int *h); // NULL: fails
    void (*sleep_ms)(uint32_t ms); // NULL: really sleep
};
void d3d11_system_install_stub(const d3d11_system_stub *stub);
