// The Direct3D 11, DXGI and HLSL-compiler declarations the backend uses: the
// Windows SDK's own headers on Windows, our minimal declarations elsewhere
// (win_decls.h), so that one source tree builds and is tested everywhere.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11_4.h>
#include <d3dcompiler.h>
#include <dxgi1_6.h>
#include <dxgidebug.h>
#ifdef __MINGW32__
#include "dxgi_info_queue.h" // mingw's dxgidebug.h declares no info queue
#endif

// The IID of an interface type.
#define D3D11_IID(T) __uuidof(T)
#else
#include "win_decls.h"
#endif

#include <vorerovez/d3d11.h>
