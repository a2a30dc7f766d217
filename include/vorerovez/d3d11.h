/* The Direct3D 11 GPU: device creation on a DXGI adapter or WARP, or wrapping
 * of the host's device; interop with host textures; a DXGI swapchain with
 * HDR output. Direct3D exists only on Windows: elsewhere the types below are
 * opaque and qv_d3d11_create fails with a clear error. */
#ifndef VOREROVEZ_D3D11_H
#define VOREROVEZ_D3D11_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <d3d11.h>
#include <dxgi1_2.h>
#else
/* Opaque forms of the Direct3D and Win32 types the interface names. */
typedef struct IUnknown IUnknown;
typedef struct ID3D11Device ID3D11Device;
typedef struct ID3D11Resource ID3D11Resource;
typedef struct IDXGIAdapter IDXGIAdapter;
typedef struct IDXGISwapChain IDXGISwapChain;
typedef struct HWND__ *HWND;
#endif

#include <vorerovez/config.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/swapchain.h>

QV_API_BEGIN

/* How the device is made. Every field defaults to 0 (NULL, false) except
 * allow_software (true in qv_d3d11_default_params); a NULL params pointer
 * means qv_d3d11_default_params. */
typedef struct qv_d3d11_params {
    /* A device to wrap (a reference is added); when set, every field below
     * but `debug` is ignored. */
    ID3D11Device *device;
    IDXGIAdapter *adapter;      /* adapter to create on (borrowed); NULL: the default */
    uint64_t adapter_luid;      /* used without `adapter`: low 32 bits LowPart, high HighPart */
    bool allow_software;        /* accept a software rasteriser (WARP) */
    bool force_warp;            /* create on WARP; needs allow_software */
    bool debug;                 /* ask for the debug layer and log its messages */
    uint32_t flags;             /* D3D11_CREATE_DEVICE_* flags for device creation */
    int min_feature_level;      /* a D3D_FEATURE_LEVEL; 0 = 9_1 */
    int max_feature_level;      /* 0 = 12_1 */
    uint32_t max_frame_latency; /* non-zero: set on a device created here */
} qv_d3d11_params;

QV_API extern const qv_d3d11_params qv_d3d11_default_params;

typedef const struct qv_d3d11_t {
    qv_gpu gpu;
    ID3D11Device *device; /* created or wrapped; owned by the object */
    bool software;        /* the device renders on the CPU */
} *qv_d3d11;

/* NULL on failure. */
QV_API qv_d3d11 qv_d3d11_create(qv_log log, const qv_d3d11_params *params);
/* Destroys the GPU and the object and clears the handle; the host destroys
 * everything made from the GPU, and the swapchain, first. */
QV_API void qv_d3d11_destroy(qv_d3d11 *d3d11);

/* The object that owns a Direct3D 11 GPU; NULL for a GPU of another backend. */
QV_API qv_d3d11 qv_d3d11_get(qv_gpu gpu);

/* A host texture to wrap. Every field defaults to 0. */
typedef struct qv_d3d11_wrap_params {
    ID3D11Resource *tex;         /* required: a 1-D, 2-D or 3-D texture */
    int array_slice;             /* the slice to use of a texture array */
    uint32_t ignored_bind_flags; /* D3D11_BIND_* bits to disregard */
    uint32_t fmt;                /* DXGI_FORMAT to view a 2-D texture as; 0 = its own */
    int w, h;                    /* the size that goes with `fmt` */
} qv_d3d11_wrap_params;

/* Wraps a host texture (one reference is kept until the texture is
 * destroyed); NULL on failure. Wrapped textures are never host-readable or
 * host-writable. */
QV_API qv_tex qv_d3d11_wrap(qv_gpu gpu, const qv_d3d11_wrap_params *params);

/* Every field defaults to 0 (NULL, false). */
typedef struct qv_d3d11_swapchain_params {
    IDXGISwapChain *swapchain; /* use this swap chain (a reference is added) */
    int width, height;         /* 0 x 0 with a window: its client size */
    HWND window;               /* presentation target; with neither this nor */
    IUnknown *core_window;     /* core_window a composition swap chain is made */
    bool blit;                 /* bit-block-transfer model instead of flip */
    uint32_t flags;            /* DXGI_SWAP_CHAIN_FLAG bits */
    int extra_buffers;         /* buffers beyond the frame latency (flip model) */
    bool force_8bit_sdr;       /* SDR in R8G8B8A8_UNORM instead of R10G10B10A2_UNORM */
} qv_d3d11_swapchain_params;

/* NULL on failure. */
QV_API qv_swapchain qv_d3d11_create_swapchain(qv_d3d11 d3d11,
                                              const qv_d3d11_swapchain_params *params);
/* The swap chain with a reference added for the caller; NULL for a
 * swapchain of another backend. */
QV_API IDXGISwapChain *qv_d3d11_swapchain_unwrap(qv_swapchain sw);

QV_API_END

#endif /* VOREROVEZ_D3D11_H */
