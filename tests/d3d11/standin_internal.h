// Inside of the stand-in: the COM base with its live registry, the object
// classes shared by the stand-in's files, and the format facts it needs.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "d3d11/standin.h"

namespace standin {

// Every stand-in object: a kind for the registry and a reference count.
struct tracked {
    explicit tracked(const char *kind);
    virtual ~tracked();
    tracked(const tracked &) = delete;
    tracked &operator=(const tracked &) = delete;
    const char *kind;
    std::atomic<ULONG> count{1};
};

void record(const std::string &call);
// The scripted failure of a call, or S_OK.
HRESULT scripted(const char *call);
bool refused(const char *iface);

// One interface an object answers QueryInterface for.
struct iface_entry {
    const GUID *iid;
    const char *name;
    void *ptr;
};
HRESULT query(const iface_entry *list, int n, tracked *self, REFIID riid, void **out);

// AddRef/Release/QueryInterface of a final class, from its interface table.
#define STANDIN_UNKNOWN(...)                                                        \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override     \
    {                                                                              \
        const iface_entry list[] = {__VA_ARGS__};                                  \
        return query(list, (int) (sizeof(list) / sizeof(list[0])), this, riid, out); \
    }                                                                              \
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }                  \
    ULONG STDMETHODCALLTYPE Release() override                                     \
    {                                                                              \
        ULONG r = --count;                                                         \
        if (!r)                                                                    \
            delete this;                                                           \
        return r;                                                                  \
    }

#define STANDIN_IF(T) iface_entry{&D3D11_IID(T), #T, static_cast<T *>(this)}

// Facts of one DXGI format: bytes per texel and how a clear writes it.
enum class comp_kind { unorm, snorm, uint, sint, flt, typeless };
struct format_facts {
    UINT size;             // bytes per texel (0: unknown)
    int num;               // components
    int bits[4];           // per component, memory order
    comp_kind kind;
    int channel[4];        // RGBA channel each component takes (-1: none)
    bool packed;           // components packed into one 32-bit word
};
format_facts facts_of(DXGI_FORMAT fmt);
// Writes one texel of `fmt` from four values (floats or integers).
void encode_texel(DXGI_FORMAT fmt, const float f[4], const UINT u[4], bool as_int, uint8_t *out);

// Default support of a format on the stand-in device and its overrides.
bool format_support(DXGI_FORMAT fmt, UINT *support, UINT *support2);

// Resource storage shared by buffers and textures.
struct res_data {
    D3D11_RESOURCE_DIMENSION dim = D3D11_RESOURCE_DIMENSION_UNKNOWN;
    UINT w = 0, h = 1, d = 1, array = 1, mips = 1, samples = 1;
    DXGI_FORMAT fmt = DXGI_FORMAT_UNKNOWN;
    D3D11_USAGE usage = D3D11_USAGE_DEFAULT;
    UINT bind = 0, cpu = 0, misc = 0, stride = 0;
    UINT texel = 1;             // bytes per texel; 1 for buffers
    std::vector<uint8_t> bytes; // subresources (mip 0 of each slice) back to back, tight
    bool mapped = false;
    UINT mapped_sub = 0;
    D3D11_MAP map_type = D3D11_MAP_READ;
    std::vector<uint8_t> map_mem; // the wide-pitch copy handed out by Map
    UINT row_pitch = 0, depth_pitch = 0;
    struct device_impl *owner = nullptr;

    UINT tight_row() const { return w * texel; }
    size_t sub_size() const { return (size_t) tight_row() * h * d; }
};

res_data *res_of(ID3D11Resource *res);

// Every view: the resource it holds a reference on.
struct view_base {
    ID3D11Resource *res = nullptr;
};
// The resource of a view (no reference added), or NULL.
ID3D11Resource *view_res(ID3D11View *view);
// The format and first array slice of a view (whole resource: -1).
DXGI_FORMAT view_format(ID3D11View *view);
int view_slice(ID3D11View *view);
void query_end(ID3D11Asynchronous *q);
HRESULT query_get(ID3D11Asynchronous *q, void *data, UINT size);
void fence_signal(ID3D11Fence *f, UINT64 value);

struct device_impl;
device_impl *the_device(); // the last device made (or NULL)
int device_level(device_impl *dev);
ID3D11Device *device_iface(device_impl *dev);
// The stand-in device behind a device interface, or NULL.
device_impl *device_from(ID3D11Device *dev);
// A texture made directly (swap-chain buffers, host textures).
ID3D11Texture2D *new_texture2d(device_impl *dev, const D3D11_TEXTURE2D_DESC &desc);

// The HLSL compiler stand-in (standin_compile.cpp).
HRESULT WINAPI compile(LPCVOID src, SIZE_T size, LPCSTR name, const D3D_SHADER_MACRO *defines,
                       ID3DInclude *include, LPCSTR entry, LPCSTR target, UINT flags1,
                       UINT flags2, ID3DBlob **code, ID3DBlob **errors);
ID3DBlob *new_blob(const void *data, size_t size);

// DXGI entry points (standin_dxgi.cpp).
HRESULT WINAPI create_factory(REFIID riid, void **out);
HRESULT WINAPI get_debug_interface(REFIID riid, void **out);
IDXGIAdapter1 *new_adapter(int index, bool warp);
IDXGIAdapter1 *adapter_of(device_impl *dev);

// The device entry point (standin_device.cpp).
HRESULT WINAPI create_device(IDXGIAdapter *adapter, D3D_DRIVER_TYPE type, HMODULE sw, UINT flags,
                             const D3D_FEATURE_LEVEL *levels, UINT num_levels, UINT sdk,
                             ID3D11Device **out, D3D_FEATURE_LEVEL *level,
                             ID3D11DeviceContext **ctx);

// The context's bookkeeping (standin_context.cpp).
void context_reset_records();

} // namespace standin
