// The stand-in device: D3D11CreateDevice with its scripted world, resources
// in host memory under the documented creation rules, views, state objects,
// shaders, queries and fences.
#include <algorithm>
#include <cstdio>

#include "d3d11/standin_internal.h"

namespace standin {

// Declared ahead because the device constructor creates its immediate context through it.
ID3D11DeviceContext *new_context(device_impl *dev);

namespace {

// The device most recently returned by create_device(), held without a reference. A newer device
// replaces it, and it becomes null when that device is destroyed; it does not fall back to an
// older device that is still alive.
device_impl *last = nullptr;

// Hexadecimal without a 0x prefix, as used in the call log: a bind mask of 0x80 is logged as
// "bind=80". Sizes, formats and usages in the log are decimal, so tests matching a log line must
// keep the two apart.
std::string hex(UINT v)
{
    char b[16];
    snprintf(b, sizeof(b), "%x", v);
    return b;
}

// A device child: remembers its device (a reference, as Direct3D keeps).
template <typename I>
struct child : I, tracked {
    // The members are only declared here because their bodies call into device_impl, which is
    // still incomplete at this point. They are defined after it.
    explicit child(const char *kind, device_impl *dev);
    ~child() override;
    void STDMETHODCALLTYPE GetDevice(ID3D11Device **out) override;
    // An owned reference: taken in the constructor, given back in the destructor. It keeps the
    // device alive as long as one of its children exists.
    device_impl *dev;
};

} // namespace

// ---------------------------------------------------------------------------
// The device

struct device_impl final : ID3D11Device5, ID3D10Multithread, IDXGIDevice1, tracked {
    // The numeric value of a D3D_FEATURE_LEVEL, such as 0xa000 for 10_0 or 0xb100 for 11_1. Higher
    // levels have higher values, so the rules below compare it with plain < tests.
    int level;
    UINT flags;
    bool warp;
    // Index into world().adapters of the adapter this device was created on; adapter_of() hands it
    // to new_adapter().
    int adapter_index;
    // Holds one reference to the context, dropped when the device's own count reaches zero.
    ID3D11DeviceContext *imm = nullptr;
    UINT latency;
    BOOL protected_mode = FALSE;

    // The context is made in the body, after the initialisers, so it gets a device whose level and
    // flags are already set. The latency is taken from the world at this moment; later changes to
    // max_latency do not reach an existing device.
    device_impl(int lvl, UINT fl, bool w, int adapter)
        : tracked("device"), level(lvl), flags(fl), warp(w), adapter_index(adapter),
          latency(world().max_latency)
    {
        imm = new_context(this);
    }
    ~device_impl() override
    {
        // The comparison matters with two devices: destroying the older one must not clear the
        // pointer to the newer.
        if (last == this)
            last = nullptr;
    }

    // The Direct3D, multithread and DXGI interfaces are separate bases at different addresses, so
    // each entry needs its own cast. The three DXGI entries share the name "IDXGIDevice1", so
    // refusing that name hides all of them at once.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override
    {
        const iface_entry list[] = {
            {&D3D11_IID(ID3D11Device), "ID3D11Device", static_cast<ID3D11Device *>(this)},
            {&D3D11_IID(ID3D11Device1), "ID3D11Device1", static_cast<ID3D11Device1 *>(this)},
            {&D3D11_IID(ID3D11Device2), "ID3D11Device2", static_cast<ID3D11Device2 *>(this)},
            {&D3D11_IID(ID3D11Device3), "ID3D11Device3", static_cast<ID3D11Device3 *>(this)},
            {&D3D11_IID(ID3D11Device4), "ID3D11Device4", static_cast<ID3D11Device4 *>(this)},
            {&D3D11_IID(ID3D11Device5), "ID3D11Device5", static_cast<ID3D11Device5 *>(this)},
            {&D3D11_IID(ID3D10Multithread), "ID3D10Multithread", static_cast<ID3D10Multithread *>(this)},
            {&D3D11_IID(IDXGIObject), "IDXGIDevice1", static_cast<IDXGIObject *>(this)},
            {&D3D11_IID(IDXGIDevice), "IDXGIDevice1", static_cast<IDXGIDevice *>(this)},
            {&D3D11_IID(IDXGIDevice1), "IDXGIDevice1", static_cast<IDXGIDevice1 *>(this)},
        };
        return query(list, (int) (sizeof(list) / sizeof(list[0])), this, riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // Child objects hold device references, so the count can only reach zero after the last
        // child is gone. The context is released before the delete so that it can still reach the
        // device while it is torn down.
        ULONG r = --count;
        if (!r) {
            // The immediate context holds no reference on its device.
            ID3D11DeviceContext *c = imm;
            imm = nullptr;
            c->Release();
            delete this;
        }
        return r;
    }

    // --- Resources
    HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC *desc,
                                           const D3D11_SUBRESOURCE_DATA *init,
                                           ID3D11Buffer **out) override;
    HRESULT STDMETHODCALLTYPE CreateTexture1D(const D3D11_TEXTURE1D_DESC *desc,
                                              const D3D11_SUBRESOURCE_DATA *init,
                                              ID3D11Texture1D **out) override;
    HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc,
                                              const D3D11_SUBRESOURCE_DATA *init,
                                              ID3D11Texture2D **out) override;
    HRESULT STDMETHODCALLTYPE CreateTexture3D(const D3D11_TEXTURE3D_DESC *desc,
                                              const D3D11_SUBRESOURCE_DATA *init,
                                              ID3D11Texture3D **out) override;
    HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource *res,
                                                       const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,
                                                       ID3D11ShaderResourceView **out) override;
    HRESULT STDMETHODCALLTYPE CreateUnorderedAccessView(
        ID3D11Resource *res, const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,
        ID3D11UnorderedAccessView **out) override;
    HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource *res,
                                                     const D3D11_RENDER_TARGET_VIEW_DESC *desc,
                                                     ID3D11RenderTargetView **out) override;
    HRESULT STDMETHODCALLTYPE CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC *elems, UINT num,
                                                const void *code, SIZE_T size,
                                                ID3D11InputLayout **out) override;
    HRESULT STDMETHODCALLTYPE CreateVertexShader(const void *code, SIZE_T size,
                                                 ID3D11ClassLinkage *linkage,
                                                 ID3D11VertexShader **out) override;
    HRESULT STDMETHODCALLTYPE CreatePixelShader(const void *code, SIZE_T size,
                                                ID3D11ClassLinkage *linkage,
                                                ID3D11PixelShader **out) override;
    HRESULT STDMETHODCALLTYPE CreateComputeShader(const void *code, SIZE_T size,
                                                  ID3D11ClassLinkage *linkage,
                                                  ID3D11ComputeShader **out) override;
    HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC *desc,
                                               ID3D11BlendState **out) override;
    HRESULT STDMETHODCALLTYPE CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC *desc,
                                                      ID3D11DepthStencilState **out) override;
    HRESULT STDMETHODCALLTYPE CreateRasterizerState(const D3D11_RASTERIZER_DESC *desc,
                                                    ID3D11RasterizerState **out) override;
    HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC *desc,
                                                 ID3D11SamplerState **out) override;
    HRESULT STDMETHODCALLTYPE CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **out) override;
    // A format can be made to fail through world().format_support, since scripted() is not
    // consulted here. The mask is written even when E_FAIL is returned, and is then 0.
    HRESULT STDMETHODCALLTYPE CheckFormatSupport(DXGI_FORMAT fmt, UINT *support) override
    {
        record("CheckFormatSupport(" + std::to_string((int) fmt) + ")");
        UINT s = 0, s2 = 0;
        bool ok = format_support(fmt, &s, &s2);
        // Direct3D 10.0 hardware has no gather instruction (it came with
        // shader model 4.1); a scripted support stays as the test set it.
        if (level < 0xa100 && !world().format_support.count((int) fmt))
            s &= ~(UINT) D3D11_FORMAT_SUPPORT_SHADER_GATHER;
        *support = s;
        return ok ? S_OK : E_FAIL;
    }
    // Answers only the FORMAT_SUPPORT2 query, with a structure of exactly that size. The format is
    // read from InFormat and the mask goes into the same structure; on failure OutFormatSupport2
    // is left as it was. This call is not logged.
    HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D11_FEATURE feature, void *data,
                                                  UINT size) override
    {
        HRESULT hr = scripted("CheckFeatureSupport");
        if (FAILED(hr))
            return hr;
        if (feature != D3D11_FEATURE_FORMAT_SUPPORT2 ||
            size != sizeof(D3D11_FEATURE_DATA_FORMAT_SUPPORT2))
            return E_INVALIDARG;
        auto *d = static_cast<D3D11_FEATURE_DATA_FORMAT_SUPPORT2 *>(data);
        UINT s = 0, s2 = 0;
        if (!format_support(d->InFormat, &s, &s2))
            return E_FAIL;
        d->OutFormatSupport2 = s2;
        return S_OK;
    }
    D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override
    {
        return (D3D_FEATURE_LEVEL) level;
    }
    UINT STDMETHODCALLTYPE GetCreationFlags() override { return flags; }
    // Reports whatever the test has put in the world, so device loss can be simulated at any
    // moment without touching the device object.
    HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override
    {
        record("GetDeviceRemovedReason");
        return world().removed_reason;
    }
    void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext **out) override
    {
        // The caller gets its own reference and must release it. The device's reference stays
        // separate.
        imm->AddRef();
        *out = imm;
    }
    void STDMETHODCALLTYPE GetImmediateContext1(ID3D11DeviceContext1 **out) override
    {
        // A static downcast with no run-time check, so new_context() must return an object that
        // implements ID3D11DeviceContext1.
        imm->AddRef();
        *out = static_cast<ID3D11DeviceContext1 *>(imm);
    }
    // The flags are accepted but ignored; see the definition below for how the reference is handed
    // over.
    HRESULT STDMETHODCALLTYPE CreateFence(UINT64 initial, D3D11_FENCE_FLAG flags, REFIID riid,
                                          void **out) override;

    // --- ID3D10Multithread
    BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL on) override
    {
        // Logs the request and returns the former setting, so a caller can restore it.
        record(on ? "SetMultithreadProtected(device,1)" : "SetMultithreadProtected(device,0)");
        BOOL old = protected_mode;
        protected_mode = on;
        return old;
    }

    // --- IDXGIDevice1
    HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void **out) override
    {
        // adapter_of() returns an owned reference. A successful QueryInterface adds another for
        // the caller, so dropping the local one leaves the caller as owner; if the interface is
        // refused, the local reference was the only one taken here.
        IDXGIAdapter1 *a = adapter_of(this);
        HRESULT hr = a->QueryInterface(riid, out);
        a->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetMaximumFrameLatency(UINT n) override
    {
        record("SetMaximumFrameLatency(" + std::to_string(n) + ")");
        // In DXGI a latency of 0 asks for the default, which is 3 frames.
        latency = n ? n : 3;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaximumFrameLatency(UINT *n) override
    {
        *n = latency;
        return S_OK;
    }
};

// Returns a borrowed pointer, null when no device from create_device() is current.
device_impl *the_device()
{
    return last;
}

// Without a device the answer is 0xb100, the highest level used for one in this file, so no level
// limit applies.
int device_level(device_impl *dev)
{
    return dev ? dev->level : 0xb100;
}

// The conversion needs the complete type, which only this translation unit has. Code that knows
// device_impl by declaration alone goes through here.
ID3D11Device *device_iface(device_impl *dev)
{
    return dev;
}

device_impl *device_from(ID3D11Device *d)
{
    return d ? dynamic_cast<device_impl *>(d) : nullptr;
}

ID3D11Device *last_device()
{
    return last;
}

// The caller owns the returned reference and must release it, as GetParent() does.
IDXGIAdapter1 *adapter_of(device_impl *dev)
{
    return new_adapter(dev->adapter_index, dev->warp);
}

namespace {

template <typename I>
child<I>::child(const char *kind, device_impl *d) : tracked(kind), dev(d)
{
    if (dev)
        dev->AddRef();
}

template <typename I>
child<I>::~child()
{
    // This may be the device's last reference and so destroy it. It runs after the derived
    // destructors, which means a view has already let go of its resource by now.
    if (dev)
        dev->Release();
}

template <typename I>
void STDMETHODCALLTYPE child<I>::GetDevice(ID3D11Device **out)
{
    dev->AddRef();
    *out = dev;
}

// ---------------------------------------------------------------------------
// Resources

template <typename I>
struct resource : child<I>, res_data {
    // owner repeats the device pointer in res_data, where code that only has a res_data can reach
    // it. It adds no second reference; the one in child covers both.
    resource(const char *kind, device_impl *d) : child<I>(kind, d) { owner = d; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override
    {
        // The first name is the object's kind, so a test refuses a texture's own interface with
        // "texture2d", but the base interfaces with their COM names. The count given to query()
        // must match the length of this list.
        const iface_entry list[] = {
            {&D3D11_IID(I), this->kind, static_cast<I *>(this)},
            {&D3D11_IID(ID3D11Resource), "ID3D11Resource", static_cast<ID3D11Resource *>(this)},
            {&D3D11_IID(ID3D11DeviceChild), "ID3D11DeviceChild",
             static_cast<ID3D11DeviceChild *>(this)},
        };
        return query(list, 3, this, riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++this->count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG r = --this->count;
        // The destructor is virtual, so deleting from this base still runs the concrete type's
        // cleanup and takes the object out of the registry.
        if (!r)
            delete this;
        return r;
    }
    void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION *out) override { *out = dim; }
};

struct buffer_impl final : resource<ID3D11Buffer> {
    explicit buffer_impl(device_impl *d) : resource("buffer", d) {}
    void GetDesc(D3D11_BUFFER_DESC *out)
    {
        *out = {w, usage, bind, cpu, misc, stride};
    }
};

struct tex1d_impl final : resource<ID3D11Texture1D> {
    explicit tex1d_impl(device_impl *d) : resource("texture1d", d) {}
    void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE1D_DESC *out) override
    {
        *out = {w, mips, array, fmt, usage, bind, cpu, misc};
    }
};

struct tex2d_impl final : resource<ID3D11Texture2D> {
    explicit tex2d_impl(device_impl *d) : resource("texture2d", d) {}
    // Sample quality is not stored, so it reads back as 0 whatever was asked for at creation.
    void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC *out) override
    {
        *out = {w, h, mips, array, fmt, {samples, 0}, usage, bind, cpu, misc};
    }
};

struct tex3d_impl final : resource<ID3D11Texture3D> {
    explicit tex3d_impl(device_impl *d) : resource("texture3d", d) {}
    void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE3D_DESC *out) override
    {
        *out = {w, h, d, mips, fmt, usage, bind, cpu, misc};
    }
};

// The rules every resource description must follow; E_INVALIDARG otherwise.
HRESULT check_usage(const res_data &r, const D3D11_SUBRESOURCE_DATA *init, bool texture,
                    int level)
{
    // Each usage allows only some CPU access and bind flags. The checks read fields already copied
    // into the resource, so the caller fills those first.
    switch (r.usage) {
    case D3D11_USAGE_IMMUTABLE:
        // Immutable contents can only be given at creation, so initial data is required and CPU
        // access is refused.
        if (!init || r.cpu)
            return E_INVALIDARG;
        break;
    case D3D11_USAGE_DYNAMIC:
        // CPU access must be write and nothing else: a request for read and write together fails,
        // and so does one for no access.
        if (r.cpu != D3D11_CPU_ACCESS_WRITE || (r.bind & D3D11_BIND_UNORDERED_ACCESS))
            return E_INVALIDARG;
        break;
    case D3D11_USAGE_STAGING:
        // Staging resources cannot be bound to the pipeline and are only useful to the CPU, so
        // bind flags must be empty and some CPU access must be given.
        if (r.bind || !r.cpu)
            return E_INVALIDARG;
        break;
    case D3D11_USAGE_DEFAULT:
        if (r.cpu)
            return E_INVALIDARG;
        break;
    default:
        return E_INVALIDARG;
    }
    // Unordered access on textures starts at 11_0, so a 10_1 device (0xa100) is refused. Buffers
    // pass this point; their views are limited in CreateUnorderedAccessView.
    if (texture && (r.bind & D3D11_BIND_UNORDERED_ACCESS) && level < 0xb000)
        return E_INVALIDARG;
    if (texture && (r.bind & (D3D11_BIND_CONSTANT_BUFFER | D3D11_BIND_VERTEX_BUFFER |
                              D3D11_BIND_INDEX_BUFFER)))
        return E_INVALIDARG;
    return S_OK;
}

// Besides checking, this stores the texel size in r.texel, so it must succeed before
// fill_initial() works out the storage of a texture.
HRESULT check_texture_format(res_data &r)
{
    format_facts ft = facts_of(r.fmt);
    if (!ft.size)
        return E_INVALIDARG;
    r.texel = ft.size;
    UINT s = 0, s2 = 0;
    // The return value is not needed, because an unsupported format leaves s at 0 and then fails
    // whichever bind test applies. Only render target and unordered access binds are compared with
    // the format here.
    format_support(r.fmt, &s, &s2);
    if ((r.bind & D3D11_BIND_RENDER_TARGET) && !(s & D3D11_FORMAT_SUPPORT_RENDER_TARGET))
        return E_INVALIDARG;
    if ((r.bind & D3D11_BIND_UNORDERED_ACCESS) &&
        !(s & D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW))
        return E_INVALIDARG;
    // Fields a texture type does not set, such as the height of a 1-D texture, keep their res_data
    // defaults and must be nonzero to pass. A mip count of 0 is refused, not read as a request for
    // a full chain.
    if (!r.w || !r.h || !r.d || !r.array || !r.mips || !r.samples)
        return E_INVALIDARG;
    return S_OK;
}

// Copies initial data (mip 0 of each slice) into tight storage.
void fill_initial(res_data &r, const D3D11_SUBRESOURCE_DATA *init)
{
    // Storage holds one mip level for each slice, whatever mip count was asked for, and starts as
    // zeros. Without initial data a new resource therefore has known contents.
    r.bytes.assign(r.sub_size() * r.array, 0);
    if (!init)
        return;
    for (UINT a = 0; a < r.array; a++) {
        // Subresource index of slice a at mip 0 is a * mips.
        const D3D11_SUBRESOURCE_DATA &sd = init[a * r.mips];
        const uint8_t *src = static_cast<const uint8_t *>(sd.pSysMem);
        // Source rows and slices are found through the caller's pitches, destination rows through
        // the tight row size. Padding is dropped on the way: a source pitch of 256 with a tight
        // row of 64 copies 64 bytes and then skips 192.
        for (UINT z = 0; z < r.d; z++)
            for (UINT y = 0; y < r.h; y++)
                memcpy(&r.bytes[a * r.sub_size() + ((size_t) z * r.h + y) * r.tight_row()],
                       src + (size_t) z * sd.SysMemSlicePitch + (size_t) y * sd.SysMemPitch,
                       r.tight_row());
    }
}

template <typename T>
HRESULT finish_create(T *obj, const D3D11_SUBRESOURCE_DATA *init, bool texture, T **out_obj)
{
    // Takes over obj. On failure it is deleted, which gives back its device reference, and
    // *out_obj is not written; on success the caller receives the object. The usage check comes
    // first, then the format check that sets the texel size, and only then the copy that depends
    // on it.
    HRESULT hr = check_usage(*obj, init, texture, obj->owner->level);
    if (SUCCEEDED(hr) && texture)
        hr = check_texture_format(*obj);
    if (FAILED(hr)) {
        delete obj;
        return hr;
    }
    fill_initial(*obj, init);
    *out_obj = obj;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Views

template <typename I, typename D>
struct view_impl final : child<I>, view_base {
    // The view keeps its own reference on the resource, so a caller may release the resource
    // straight after making the view.
    view_impl(const char *kind, device_impl *d, ID3D11Resource *r, const D &dsc)
        : child<I>(kind, d), desc(dsc)
    {
        res = r;
        res->AddRef();
    }
    // Drops the resource while the child base still holds the device. A resource released for the
    // last time here therefore still has a live device.
    ~view_impl() override { res->Release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override
    {
        const iface_entry list[] = {
            {&D3D11_IID(I), this->kind, static_cast<I *>(this)},
            {&D3D11_IID(ID3D11View), "ID3D11View", static_cast<ID3D11View *>(this)},
            {&D3D11_IID(ID3D11DeviceChild), "ID3D11DeviceChild",
             static_cast<ID3D11DeviceChild *>(this)},
        };
        return query(list, 3, this, riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++this->count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG r = --this->count;
        if (!r)
            delete this;
        return r;
    }
    // The full description, including values filled in when the caller passed none. view_format(),
    // view_slice() and the *_desc() helpers read it.
    D desc;
};

using srv_impl = view_impl<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC>;
using rtv_impl = view_impl<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC>;
using uav_impl = view_impl<ID3D11UnorderedAccessView, D3D11_UNORDERED_ACCESS_VIEW_DESC>;

// Checks a view's slice range against the resource.
bool slice_ok(const res_data &r, UINT first, UINT count)
{
    // Testing first before subtracting keeps the unsigned difference from wrapping, and comparing
    // with the remainder avoids adding first and count, which could overflow. With 6 slices and
    // first 4, a count of 2 fits and 3 does not.
    return count >= 1 && first < r.array && count <= r.array - first;
}

// ---------------------------------------------------------------------------
// State objects, shaders, layouts

template <typename I, typename D>
struct state_impl final : child<I> {
    // Keeps a copy of the description, so the caller's structure may go away and state_desc() can
    // return it later. Each creation makes a new object, even for an equal description.
    state_impl(const char *kind, device_impl *d, const D &dsc) : child<I>(kind, d), desc(dsc) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override
    {
        const iface_entry list[] = {
            {&D3D11_IID(I), this->kind, static_cast<I *>(this)},
            {&D3D11_IID(ID3D11DeviceChild), "ID3D11DeviceChild",
             static_cast<ID3D11DeviceChild *>(this)},
        };
        return query(list, 2, this, riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++this->count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG r = --this->count;
        if (!r)
            delete this;
        return r;
    }
    D desc;
};

template <typename I>
struct code_impl final : child<I> {
    // Copies the n bytes, so the compiled blob can be released once the object exists.
    code_impl(const char *kind, device_impl *d, const void *c, size_t n)
        : child<I>(kind, d), code(static_cast<const uint8_t *>(c), static_cast<const uint8_t *>(c) + n)
    {
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override
    {
        const iface_entry list[] = {
            {&D3D11_IID(I), this->kind, static_cast<I *>(this)},
            {&D3D11_IID(ID3D11DeviceChild), "ID3D11DeviceChild",
             static_cast<ID3D11DeviceChild *>(this)},
        };
        return query(list, 2, this, riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++this->count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG r = --this->count;
        if (!r)
            delete this;
        return r;
    }
    // The whole blob, with its 8-byte header still in front; shader_spirv() skips that part.
    std::vector<uint8_t> code;
    // Filled only for input layouts. The descriptions are copied but their SemanticName pointers
    // still refer to the caller's strings, which must be alive if a test reads them.
    std::vector<D3D11_INPUT_ELEMENT_DESC> elems;
};

// A blob the stand-in D3DCompile made: "QVSI", a stage byte, 3 bytes, SPIR-V.
bool is_compiled(const void *code, size_t size, char stage)
{
    const uint8_t *p = static_cast<const uint8_t *>(code);
    // The tests run in this order so that nothing is read from a null or short blob. At least one
    // 32-bit word must follow the 8-byte header, and the rest must be whole words: 28 bytes is a
    // header plus 5 words. The stage byte stops a pixel shader from being used as a vertex shader.
    return code && size >= 12 && (size - 8) % 4 == 0 && memcmp(p, "QVSI", 4) == 0 && p[4] == stage;
}

// ---------------------------------------------------------------------------
// Queries and fences

struct query_impl final : child<ID3D11Query> {
    query_impl(device_impl *d, const D3D11_QUERY_DESC &dsc) : child("query", d), desc(dsc) {}
    STANDIN_UNKNOWN(STANDIN_IF(ID3D11Query), STANDIN_IF(ID3D11Asynchronous),
                    STANDIN_IF(ID3D11DeviceChild))
    UINT data_size() const
    {
        // The exact size query_get() demands for each kind: 4 bytes for an event and 8 for a
        // timestamp. Query kinds not listed give 0.
        switch (desc.Query) {
        case D3D11_QUERY_EVENT: return sizeof(BOOL);
        case D3D11_QUERY_TIMESTAMP: return sizeof(UINT64);
        case D3D11_QUERY_TIMESTAMP_DISJOINT: return sizeof(D3D11_QUERY_DATA_TIMESTAMP_DISJOINT);
        default: return 0;
        }
    }
    D3D11_QUERY_DESC desc;
    // Set by query_end(). Until then query_get() treats a read as an invalid call.
    bool ended = false;
    // Positive values count down by one at each poll; a negative value stays, so the query does
    // not become ready until it is ended again.
    int not_ready = 0; // S_FALSE answers left
    UINT64 value = 0;  // timestamp ticks
    bool disjoint = false; // ended while world().disjoint_next was counting
};

struct fence_impl final : child<ID3D11Fence> {
    fence_impl(device_impl *d, UINT64 v) : child("fence", d), completed(v) {}
    STANDIN_UNKNOWN(STANDIN_IF(ID3D11Fence), STANDIN_IF(ID3D11DeviceChild))
    UINT64 STDMETHODCALLTYPE GetCompletedValue() override { return completed; }
    HRESULT STDMETHODCALLTYPE SetEventOnCompletion(UINT64 value, HANDLE event) override
    {
        // The scripted result is fetched before the call is logged but acted on after it, so
        // failed attempts are in the log as well.
        HRESULT hr = scripted("SetEventOnCompletion");
        record("SetEventOnCompletion(" + std::to_string(value) + ")");
        if (FAILED(hr))
            return hr;
        // A value already reached signals at once; otherwise the pair waits for signal(). The
        // event handle is stored without being owned, so it must stay valid until then.
        if (completed >= value)
            d3d11_event_signal(event);
        else
            waits.push_back({value, event});
        return S_OK;
    }
    void signal(UINT64 value)
    {
        // completed is stored first because the loop compares against it. With waits for 3, 5 and
        // 7, signal(5) fires the first two and keeps the last.
        completed = value;
        for (size_t i = 0; i < waits.size();) {
            if (waits[i].first <= completed) {
                d3d11_event_signal(waits[i].second);
                // After an erase the next entry moves into position i, so the index must not
                // advance.
                waits.erase(waits.begin() + (long) i);
            } else {
                i++;
            }
        }
    }
    UINT64 completed;
    std::vector<std::pair<UINT64, HANDLE>> waits;
};

// Shared by all timestamp queries in the process and not put back by reset(). Tests should compare
// differences between timestamps, not absolute values.
UINT64 timestamp_clock = 0;

} // namespace

// Used by the context for Begin/End/GetData/Signal.
void query_end(ID3D11Asynchronous *q)
{
    auto *qi = dynamic_cast<query_impl *>(q);
    if (!qi)
        return;
    qi->ended = true;
    // Ending a query again restarts its waiting period, so a reused query goes through the busy
    // polls once more.
    qi->not_ready = qi->desc.Query == D3D11_QUERY_EVENT ? world().event_busy_polls
                                                        : world().timestamp_not_ready;
    if (qi->desc.Query == D3D11_QUERY_TIMESTAMP) {
        // The clock moves only here, by one step for each timestamp ended. With a step of 100, two
        // timestamps in a row differ by exactly 100, however much real time has passed.
        timestamp_clock += world().timestamp_step;
        qi->value = timestamp_clock;
    }
    if (qi->desc.Query == D3D11_QUERY_TIMESTAMP_DISJOINT) {
        // disjoint_next says how many of the coming disjoint queries report a disjoint interval.
        // The answer is fixed when the query ends, so reading results late or out of order does
        // not change which query got it.
        qi->disjoint = world().disjoint_next > 0;
        if (qi->disjoint)
            world().disjoint_next--;
    }
}

HRESULT query_get(ID3D11Asynchronous *q, void *data, UINT size)
{
    auto *qi = dynamic_cast<query_impl *>(q);
    if (!qi || !qi->ended)
        return DXGI_ERROR_INVALID_CALL;
    HRESULT hr = scripted("GetData");
    if (FAILED(hr))
        return hr;
    // Negative means permanently busy, for testing timeouts: nothing is counted down.
    if (qi->not_ready < 0)
        return S_FALSE;
    // With 2 polls left, two calls return S_FALSE and the third goes on to the result.
    if (qi->not_ready > 0) {
        qi->not_ready--;
        return S_FALSE;
    }
    // The size is checked only once the query is ready, so a wrong size first shows up after the
    // busy polls.
    if (data && size != qi->data_size())
        return E_INVALIDARG;
    // A null data pointer asks only whether the query is finished.
    if (!data)
        return S_OK;
    switch (qi->desc.Query) {
    case D3D11_QUERY_EVENT: {
        BOOL t = TRUE;
        memcpy(data, &t, sizeof(t));
        break;
    }
    case D3D11_QUERY_TIMESTAMP:
        memcpy(data, &qi->value, sizeof(UINT64));
        break;
    case D3D11_QUERY_TIMESTAMP_DISJOINT: {
        // Frequency and the general disjoint switch are read from the world now, while
        // qi->disjoint was fixed at the end of the query. Either one makes the result disjoint.
        D3D11_QUERY_DATA_TIMESTAMP_DISJOINT dj = {world().timestamp_frequency,
                                                  world().timestamp_disjoint || qi->disjoint
                                                      ? TRUE
                                                      : FALSE};
        memcpy(data, &dj, sizeof(dj));
        break;
    }
    default:
        return E_INVALIDARG;
    }
    return S_OK;
}

void fence_signal(ID3D11Fence *f, UINT64 value)
{
    // Fences of another implementation are ignored.
    if (auto *fi = dynamic_cast<fence_impl *>(f))
        fi->signal(value);
}

bool shader_ok(ID3D11DeviceChild *shader)
{
    return shader != nullptr;
}

// Finds which of the three shader types this is and returns its words without the header: a
// 28-byte blob gives (28 - 8) / 4 = 5 words. Input layouts, null and foreign objects give an empty
// list.
std::vector<uint32_t> shader_spirv(ID3D11DeviceChild *shader)
{
    std::vector<uint8_t> *code = nullptr;
    if (auto *v = dynamic_cast<code_impl<ID3D11VertexShader> *>(shader))
        code = &v->code;
    else if (auto *p = dynamic_cast<code_impl<ID3D11PixelShader> *>(shader))
        code = &p->code;
    else if (auto *c = dynamic_cast<code_impl<ID3D11ComputeShader> *>(shader))
        code = &c->code;
    std::vector<uint32_t> words;
    if (code && code->size() >= 8) {
        words.resize((code->size() - 8) / 4);
        // Copied as bytes because the blob's storage has no promised 32-bit alignment for its
        // element type.
        memcpy(words.data(), code->data() + 8, words.size() * 4);
    }
    return words;
}

// ---------------------------------------------------------------------------
// Device methods

HRESULT STDMETHODCALLTYPE device_impl::CreateBuffer(const D3D11_BUFFER_DESC *desc,
                                                    const D3D11_SUBRESOURCE_DATA *init,
                                                    ID3D11Buffer **out)
{
    // Logged before any check, so refused and scripted-to-fail calls are counted too. A small
    // constant buffer appears as "CreateBuffer(64,bind=4,usage=2)" when it is dynamic.
    record("CreateBuffer(" + std::to_string(desc->ByteWidth) + ",bind=" + hex(desc->BindFlags) +
           ",usage=" + std::to_string((int) desc->Usage) + ")");
    HRESULT hr = scripted("CreateBuffer");
    if (FAILED(hr))
        return hr;
    if (!desc->ByteWidth)
        return E_INVALIDARG;
    if (desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) {
        // Constant buffers are read in 16-byte registers, so 40 bytes is refused and 48 accepted.
        // The flag may not be combined with another bind flag either.
        if (desc->ByteWidth % 16 || desc->BindFlags != D3D11_BIND_CONSTANT_BUFFER)
            return E_INVALIDARG;
    }
    // Raw views address the buffer in 4-byte units, so its size must be a whole number of them.
    if ((desc->MiscFlags & D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS) && desc->ByteWidth % 4)
        return E_INVALIDARG;
    if ((desc->BindFlags & D3D11_BIND_INDEX_BUFFER) && level < 0xa000 &&
        (desc->BindFlags & D3D11_BIND_VERTEX_BUFFER))
        return E_INVALIDARG; // one buffer cannot be both below 10_0
    auto *b = new buffer_impl(this);
    b->dim = D3D11_RESOURCE_DIMENSION_BUFFER;
    b->w = desc->ByteWidth;
    b->usage = desc->Usage;
    b->bind = desc->BindFlags;
    b->cpu = desc->CPUAccessFlags;
    b->misc = desc->MiscFlags;
    b->stride = desc->StructureByteStride;
    // Runs on the filled object because check_usage() reads from res_data. From here on each
    // failing path must delete b, which also returns its device reference.
    hr = check_usage(*b, init, false, level);
    if (FAILED(hr)) {
        delete b;
        return hr;
    }
    b->bytes.assign(b->w, 0);
    if (init) {
        // Copies ByteWidth bytes, so the source must be at least that long; the pitches have no
        // meaning for a buffer. The contents are also kept in the world so a test can inspect them
        // after the buffer is gone.
        memcpy(b->bytes.data(), init->pSysMem, b->w);
        world().buffer_inits.push_back(b->bytes);
    }
    // A null out asks only for validation. S_FALSE means the description would have worked, and
    // the trial object is removed again.
    if (!out) {
        delete b;
        return S_FALSE;
    }
    *out = b;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateTexture1D(const D3D11_TEXTURE1D_DESC *desc,
                                                       const D3D11_SUBRESOURCE_DATA *init,
                                                       ID3D11Texture1D **out)
{
    // The Format value is logged as its decimal enum number, the bind mask in hexadecimal.
    record("CreateTexture1D(" + std::to_string(desc->Width) + ",fmt=" +
           std::to_string((int) desc->Format) + ",bind=" + hex(desc->BindFlags) +
           ",usage=" + std::to_string((int) desc->Usage) + ")");
    HRESULT hr = scripted("CreateTexture1D");
    if (FAILED(hr))
        return hr;
    if (level < 0xa000)
        return E_INVALIDARG; // no 1-D textures below 10_0
    auto *t = new tex1d_impl(this);
    t->dim = D3D11_RESOURCE_DIMENSION_TEXTURE1D;
    t->w = desc->Width;
    t->array = desc->ArraySize;
    t->mips = desc->MipLevels;
    t->fmt = desc->Format;
    t->usage = desc->Usage;
    t->bind = desc->BindFlags;
    t->cpu = desc->CPUAccessFlags;
    t->misc = desc->MiscFlags;
    ID3D11Texture1D *res = nullptr;
    hr = finish_create<tex1d_impl>(t, init, true, reinterpret_cast<tex1d_impl **>(&res));
    if (SUCCEEDED(hr))
        *out = res;
    return hr;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc,
                                                       const D3D11_SUBRESOURCE_DATA *init,
                                                       ID3D11Texture2D **out)
{
    // An RGBA8 shader texture is logged as "CreateTexture2D(64x32,fmt=28,bind=8,usage=0)". Tests
    // can match by prefix, down to the size or the format.
    record("CreateTexture2D(" + std::to_string(desc->Width) + "x" + std::to_string(desc->Height) +
           ",fmt=" + std::to_string((int) desc->Format) + ",bind=" + hex(desc->BindFlags) +
           ",usage=" + std::to_string((int) desc->Usage) + ")");
    HRESULT hr = scripted("CreateTexture2D");
    if (FAILED(hr))
        return hr;
    auto *t = new tex2d_impl(this);
    // The depth is not set and keeps its res_data default, as a 2-D texture has no depth of its
    // own.
    t->dim = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
    t->w = desc->Width;
    t->h = desc->Height;
    t->array = desc->ArraySize;
    t->mips = desc->MipLevels;
    t->samples = desc->SampleDesc.Count;
    t->fmt = desc->Format;
    t->usage = desc->Usage;
    t->bind = desc->BindFlags;
    t->cpu = desc->CPUAccessFlags;
    t->misc = desc->MiscFlags;
    tex2d_impl *res = nullptr;
    // t belongs to finish_create() from here and must not be used after a failure. *out is written
    // only on success.
    hr = finish_create<tex2d_impl>(t, init, true, &res);
    if (SUCCEEDED(hr))
        *out = res;
    return hr;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateTexture3D(const D3D11_TEXTURE3D_DESC *desc,
                                                       const D3D11_SUBRESOURCE_DATA *init,
                                                       ID3D11Texture3D **out)
{
    record("CreateTexture3D(" + std::to_string(desc->Width) + "x" + std::to_string(desc->Height) +
           "x" + std::to_string(desc->Depth) + ",fmt=" + std::to_string((int) desc->Format) +
           ",bind=" + hex(desc->BindFlags) + ",usage=" + std::to_string((int) desc->Usage) + ")");
    HRESULT hr = scripted("CreateTexture3D");
    if (FAILED(hr))
        return hr;
    auto *t = new tex3d_impl(this);
    // Array size and sample count are left at their res_data defaults, since a 3-D texture has
    // neither.
    t->dim = D3D11_RESOURCE_DIMENSION_TEXTURE3D;
    t->w = desc->Width;
    t->h = desc->Height;
    t->d = desc->Depth;
    t->mips = desc->MipLevels;
    t->fmt = desc->Format;
    t->usage = desc->Usage;
    t->bind = desc->BindFlags;
    t->cpu = desc->CPUAccessFlags;
    t->misc = desc->MiscFlags;
    // Typed as the concrete class because finish_create() needs a pointer to it; the assignment to
    // *out converts to the interface.
    tex3d_impl *res = nullptr;
    hr = finish_create<tex3d_impl>(t, init, true, &res);
    if (SUCCEEDED(hr))
        *out = res;
    return hr;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateShaderResourceView(
    ID3D11Resource *res, const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,
    ID3D11ShaderResourceView **out)
{
    record("CreateShaderResourceView");
    HRESULT hr = scripted("CreateShaderResourceView");
    if (FAILED(hr))
        return hr;
    res_data *r = res_of(res);
    // Refuses null and foreign resources, and those not created for shader reading.
    if (!r || !(r->bind & D3D11_BIND_SHADER_RESOURCE))
        return E_INVALIDARG;
    D3D11_SHADER_RESOURCE_VIEW_DESC d = {};
    if (desc) {
        d = *desc;
    } else {
        // Without a description the view covers the resource in its own format and plain
        // dimension. Buffers and arrays cannot use this: a buffer falls through to the 1-D form
        // and an array fails the array == 1 test, so both end in E_INVALIDARG.
        d.Format = r->fmt;
        d.ViewDimension = r->dim == D3D11_RESOURCE_DIMENSION_TEXTURE3D ? D3D11_SRV_DIMENSION_TEXTURE3D
                          : r->dim == D3D11_RESOURCE_DIMENSION_TEXTURE2D ? D3D11_SRV_DIMENSION_TEXTURE2D
                                                                         : D3D11_SRV_DIMENSION_TEXTURE1D;
        // The view descriptions share a union, and the 1-D, 2-D and 3-D forms all keep MipLevels
        // in the same place, so one assignment serves the three.
        d.Texture2D.MipLevels = 1;
    }
    switch (d.ViewDimension) {
    case D3D11_SRV_DIMENSION_BUFFER:
        // The range is counted in elements of the view's format and must end inside the buffer. In
        // a 256-byte buffer with a 16-byte format, first 0 and 16 elements end exactly at 256;
        // first 1 would end at 272 and is refused.
        if (r->dim != D3D11_RESOURCE_DIMENSION_BUFFER || !facts_of(d.Format).size ||
            (uint64_t) (d.Buffer.FirstElement + d.Buffer.NumElements) * facts_of(d.Format).size > r->w)
            return E_INVALIDARG;
        break;
    case D3D11_SRV_DIMENSION_BUFFEREX:
        if (r->dim != D3D11_RESOURCE_DIMENSION_BUFFER)
            return E_INVALIDARG;
        // A raw view needs the typeless 32-bit format and a buffer created with the raw-view flag,
        // and counts in 4-byte elements. Without the raw flag only the resource dimension is
        // checked.
        if (d.BufferEx.Flags & D3D11_BUFFEREX_SRV_FLAG_RAW) {
            if (d.Format != DXGI_FORMAT_R32_TYPELESS ||
                !(r->misc & D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS) ||
                (uint64_t) (d.BufferEx.FirstElement + d.BufferEx.NumElements) * 4 > r->w)
                return E_INVALIDARG;
        }
        break;
    case D3D11_SRV_DIMENSION_TEXTURE1D:
        // The plain form is for single textures; an array of two or more must use the array form
        // with a slice range.
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE1D || r->array != 1)
            return E_INVALIDARG;
        break;
    case D3D11_SRV_DIMENSION_TEXTURE1DARRAY:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE1D ||
            !slice_ok(*r, d.Texture1DArray.FirstArraySlice, d.Texture1DArray.ArraySize))
            return E_INVALIDARG;
        break;
    case D3D11_SRV_DIMENSION_TEXTURE2D:
        // Multisampled textures are refused here as well, since this form reads single samples.
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE2D || r->array != 1 || r->samples != 1)
            return E_INVALIDARG;
        break;
    case D3D11_SRV_DIMENSION_TEXTURE2DARRAY:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE2D ||
            !slice_ok(*r, d.Texture2DArray.FirstArraySlice, d.Texture2DArray.ArraySize))
            return E_INVALIDARG;
        break;
    case D3D11_SRV_DIMENSION_TEXTURE3D:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE3D)
            return E_INVALIDARG;
        break;
    default:
        return E_INVALIDARG;
    }
    // Texture views must name the resource's own format: no cast to a related format and no
    // DXGI_FORMAT_UNKNOWN as shorthand. Buffer views are left out because a buffer has no format
    // of its own.
    if (d.ViewDimension != D3D11_SRV_DIMENSION_BUFFER &&
        d.ViewDimension != D3D11_SRV_DIMENSION_BUFFEREX && d.Format != r->fmt)
        return E_INVALIDARG;
    // All checks have passed by now, so a null out works as a dry run without making an object.
    if (!out)
        return S_FALSE;
    *out = new srv_impl("srv", this, res, d);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateUnorderedAccessView(
    ID3D11Resource *res, const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,
    ID3D11UnorderedAccessView **out)
{
    record("CreateUnorderedAccessView");
    HRESULT hr = scripted("CreateUnorderedAccessView");
    if (FAILED(hr))
        return hr;
    res_data *r = res_of(res);
    // Below 11_0 each unordered access view is refused, buffers included.
    if (!r || !(r->bind & D3D11_BIND_UNORDERED_ACCESS) || level < 0xb000)
        return E_INVALIDARG;
    D3D11_UNORDERED_ACCESS_VIEW_DESC d = {};
    if (desc) {
        d = *desc;
    } else {
        d.Format = r->fmt;
        d.ViewDimension = r->dim == D3D11_RESOURCE_DIMENSION_TEXTURE3D ? D3D11_UAV_DIMENSION_TEXTURE3D
                          : r->dim == D3D11_RESOURCE_DIMENSION_TEXTURE2D ? D3D11_UAV_DIMENSION_TEXTURE2D
                                                                         : D3D11_UAV_DIMENSION_TEXTURE1D;
        // Covers the full depth of a 3-D texture. For 1-D and 2-D forms this union member lies
        // beyond the fields they use, so setting it has no effect there.
        d.Texture3D.WSize = r->d;
    }
    switch (d.ViewDimension) {
    case D3D11_UAV_DIMENSION_BUFFER:
        if (r->dim != D3D11_RESOURCE_DIMENSION_BUFFER)
            return E_INVALIDARG;
        // Raw views count in 4-byte elements and need the typeless format and the raw-view flag.
        // Typed views need a known format and count in its size.
        if (d.Buffer.Flags & D3D11_BUFFER_UAV_FLAG_RAW) {
            if (d.Format != DXGI_FORMAT_R32_TYPELESS ||
                !(r->misc & D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS) ||
                (uint64_t) (d.Buffer.FirstElement + d.Buffer.NumElements) * 4 > r->w)
                return E_INVALIDARG;
        } else if (!facts_of(d.Format).size ||
                   (uint64_t) (d.Buffer.FirstElement + d.Buffer.NumElements) *
                           facts_of(d.Format).size > r->w) {
            return E_INVALIDARG;
        }
        break;
    case D3D11_UAV_DIMENSION_TEXTURE1D:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE1D || r->array != 1)
            return E_INVALIDARG;
        break;
    case D3D11_UAV_DIMENSION_TEXTURE1DARRAY:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE1D ||
            !slice_ok(*r, d.Texture1DArray.FirstArraySlice, d.Texture1DArray.ArraySize))
            return E_INVALIDARG;
        break;
    case D3D11_UAV_DIMENSION_TEXTURE2D:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE2D || r->array != 1)
            return E_INVALIDARG;
        break;
    case D3D11_UAV_DIMENSION_TEXTURE2DARRAY:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE2D ||
            !slice_ok(*r, d.Texture2DArray.FirstArraySlice, d.Texture2DArray.ArraySize))
            return E_INVALIDARG;
        break;
    case D3D11_UAV_DIMENSION_TEXTURE3D:
        // The depth range must end within the texture: with depth 8, first 4 and size 4 fits.
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE3D ||
            d.Texture3D.FirstWSlice + d.Texture3D.WSize > r->d)
            return E_INVALIDARG;
        break;
    default:
        return E_INVALIDARG;
    }
    // Only buffer views may choose a format; a texture view must repeat the format of its texture.
    if (d.ViewDimension != D3D11_UAV_DIMENSION_BUFFER && d.Format != r->fmt)
        return E_INVALIDARG;
    if (!out)
        return S_FALSE;
    *out = new uav_impl("uav", this, res, d);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateRenderTargetView(
    ID3D11Resource *res, const D3D11_RENDER_TARGET_VIEW_DESC *desc, ID3D11RenderTargetView **out)
{
    record("CreateRenderTargetView");
    HRESULT hr = scripted("CreateRenderTargetView");
    if (FAILED(hr))
        return hr;
    res_data *r = res_of(res);
    if (!r || !(r->bind & D3D11_BIND_RENDER_TARGET))
        return E_INVALIDARG;
    // Starts from zero so that mip and slice fields are 0 when the caller gives no description. As
    // with the other views, an array texture then needs an explicit one.
    D3D11_RENDER_TARGET_VIEW_DESC d = {};
    if (desc) {
        d = *desc;
    } else {
        d.Format = r->fmt;
        d.ViewDimension = r->dim == D3D11_RESOURCE_DIMENSION_TEXTURE3D ? D3D11_RTV_DIMENSION_TEXTURE3D
                          : r->dim == D3D11_RESOURCE_DIMENSION_TEXTURE2D ? D3D11_RTV_DIMENSION_TEXTURE2D
                                                                         : D3D11_RTV_DIMENSION_TEXTURE1D;
        d.Texture3D.WSize = r->d;
    }
    // There is no case for buffers, so a buffer view as render target ends in the default branch.
    switch (d.ViewDimension) {
    case D3D11_RTV_DIMENSION_TEXTURE1D:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE1D || r->array != 1)
            return E_INVALIDARG;
        break;
    case D3D11_RTV_DIMENSION_TEXTURE1DARRAY:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE1D ||
            !slice_ok(*r, d.Texture1DArray.FirstArraySlice, d.Texture1DArray.ArraySize))
            return E_INVALIDARG;
        break;
    case D3D11_RTV_DIMENSION_TEXTURE2D:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE2D || r->array != 1 || r->samples != 1)
            return E_INVALIDARG;
        break;
    case D3D11_RTV_DIMENSION_TEXTURE2DARRAY:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE2D ||
            !slice_ok(*r, d.Texture2DArray.FirstArraySlice, d.Texture2DArray.ArraySize))
            return E_INVALIDARG;
        break;
    case D3D11_RTV_DIMENSION_TEXTURE3D:
        if (r->dim != D3D11_RESOURCE_DIMENSION_TEXTURE3D ||
            d.Texture3D.FirstWSlice + d.Texture3D.WSize > r->d)
            return E_INVALIDARG;
        break;
    default:
        return E_INVALIDARG;
    }
    // No exception for buffers is needed, because the switch has already turned them away.
    if (d.Format != r->fmt)
        return E_INVALIDARG;
    if (!out)
        return S_FALSE;
    *out = new rtv_impl("rtv", this, res, d);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC *elems,
                                                         UINT num, const void *code, SIZE_T size,
                                                         ID3D11InputLayout **out)
{
    record("CreateInputLayout(" + std::to_string(num) + ")");
    HRESULT hr = scripted("CreateInputLayout");
    if (FAILED(hr))
        return hr;
    // A layout is checked against a vertex shader's signature in Direct3D, so the blob must be one
    // for the vertex stage; a pixel or compute blob is refused.
    if (!is_compiled(code, size, 'v'))
        return E_INVALIDARG;
    for (UINT i = 0; i < num; i++) {
        UINT s = 0, s2 = 0;
        format_support(elems[i].Format, &s, &s2);
        // Unsupported formats leave s at 0 and fail here, as does a format without vertex buffer
        // support such as the sRGB one. The semantic name must be exactly "TEXCOORD", upper case
        // included; one bad element refuses the whole layout.
        if (!(s & D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER) || strcmp(elems[i].SemanticName, "TEXCOORD"))
            return E_INVALIDARG;
    }
    auto *l = new code_impl<ID3D11InputLayout>("layout", this, code, size);
    // Keeps the elements next to the blob so that layout_elements() can show a test what was asked
    // for.
    l->elems.assign(elems, elems + num);
    *out = l;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateVertexShader(const void *code, SIZE_T size,
                                                          ID3D11ClassLinkage *,
                                                          ID3D11VertexShader **out)
{
    record("CreateVertexShader");
    HRESULT hr = scripted("CreateVertexShader");
    if (FAILED(hr))
        return hr;
    // Only the header, the size and the stage byte are checked; the SPIR-V itself is not looked
    // into here.
    if (!is_compiled(code, size, 'v'))
        return E_INVALIDARG;
    *out = new code_impl<ID3D11VertexShader>("vs", this, code, size);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreatePixelShader(const void *code, SIZE_T size,
                                                         ID3D11ClassLinkage *,
                                                         ID3D11PixelShader **out)
{
    record("CreatePixelShader");
    HRESULT hr = scripted("CreatePixelShader");
    if (FAILED(hr))
        return hr;
    // The same blob test with the pixel stage byte, so a vertex blob passed by mistake fails at
    // creation.
    if (!is_compiled(code, size, 'p'))
        return E_INVALIDARG;
    *out = new code_impl<ID3D11PixelShader>("ps", this, code, size);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateComputeShader(const void *code, SIZE_T size,
                                                           ID3D11ClassLinkage *,
                                                           ID3D11ComputeShader **out)
{
    record("CreateComputeShader");
    HRESULT hr = scripted("CreateComputeShader");
    if (FAILED(hr))
        return hr;
    // Compute shaders need at least 10_0. A 9_3 device refuses even a well-formed blob with the
    // same error.
    if (level < 0xa000 || !is_compiled(code, size, 'c'))
        return E_INVALIDARG;
    *out = new code_impl<ID3D11ComputeShader>("cs", this, code, size);
    return S_OK;
}

// The state creators take the description as given: they log, honour a scripted failure and store
// it. A test reads it back with state_desc() to check its values.
HRESULT STDMETHODCALLTYPE device_impl::CreateBlendState(const D3D11_BLEND_DESC *desc,
                                                        ID3D11BlendState **out)
{
    record("CreateBlendState");
    HRESULT hr = scripted("CreateBlendState");
    if (FAILED(hr))
        return hr;
    *out = new state_impl<ID3D11BlendState, D3D11_BLEND_DESC>("blend", this, *desc);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC *desc,
                                                               ID3D11DepthStencilState **out)
{
    record("CreateDepthStencilState");
    HRESULT hr = scripted("CreateDepthStencilState");
    if (FAILED(hr))
        return hr;
    *out = new state_impl<ID3D11DepthStencilState, D3D11_DEPTH_STENCIL_DESC>("dsstate", this, *desc);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateRasterizerState(const D3D11_RASTERIZER_DESC *desc,
                                                             ID3D11RasterizerState **out)
{
    record("CreateRasterizerState");
    HRESULT hr = scripted("CreateRasterizerState");
    if (FAILED(hr))
        return hr;
    *out = new state_impl<ID3D11RasterizerState, D3D11_RASTERIZER_DESC>("rstate", this, *desc);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateSamplerState(const D3D11_SAMPLER_DESC *desc,
                                                          ID3D11SamplerState **out)
{
    record("CreateSamplerState");
    HRESULT hr = scripted("CreateSamplerState");
    if (FAILED(hr))
        return hr;
    *out = new state_impl<ID3D11SamplerState, D3D11_SAMPLER_DESC>("sampler", this, *desc);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **out)
{
    record("CreateQuery(" + std::to_string((int) desc->Query) + ")");
    HRESULT hr = scripted("CreateQuery");
    if (FAILED(hr))
        return hr;
    bool ts = desc->Query == D3D11_QUERY_TIMESTAMP || desc->Query == D3D11_QUERY_TIMESTAMP_DISJOINT;
    // Models a device without timestamps. Both halves of a timing pair are refused, while event
    // queries still work.
    if (ts && !world().timestamps)
        return E_NOTIMPL;
    if (!out)
        return S_FALSE;
    *out = new query_impl(this, *desc);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_impl::CreateFence(UINT64 initial, D3D11_FENCE_FLAG, REFIID riid,
                                                   void **out)
{
    record("CreateFence");
    HRESULT hr = scripted("CreateFence");
    if (FAILED(hr))
        return hr;
    // The initial value counts as completed, so a wait for it or for a lower value signals at
    // once.
    auto *f = new fence_impl(this, initial);
    // QueryInterface takes the caller's reference and Release() drops the one from construction.
    // If riid is unknown or refused, that release is the last one and deletes the fence, so no
    // separate cleanup is needed.
    hr = f->QueryInterface(riid, out);
    f->Release();
    return hr;
}

// Goes through the normal creation call, so it is logged, can be made to fail by script and
// follows the same rules. Returns null on failure; otherwise the caller owns the texture. No
// initial data is passed, so an immutable description fails.
ID3D11Texture2D *new_texture2d(device_impl *dev, const D3D11_TEXTURE2D_DESC &desc)
{
    ID3D11Texture2D *tex = nullptr;
    if (FAILED(dev->CreateTexture2D(&desc, nullptr, &tex)))
        return nullptr;
    return tex;
}

namespace {

// Textures made for the host side of wrapping tests live on their own device.
device_impl *host_device()
{
    // Made on first use and then reused, with level 0xb100. last is not set, so the_device() and
    // last_device() do not return it. It survives reset() and keeps the latency the world had when
    // it was made.
    static device_impl *dev = nullptr;
    if (!dev) {
        dev = new device_impl(0xb100, 0, false, 0);
        // Kept for the process: not counted as a leak of any test.
    }
    return dev;
}

} // namespace

ID3D11Texture2D *make_texture2d(const D3D11_TEXTURE2D_DESC &desc)
{
    // Uses the current device if there is one, so the texture then shares the device of the code
    // under test. The choice is made at each call and can differ between two calls.
    return new_texture2d(last ? last : host_device(), desc);
}

// Same device choice and ownership as make_texture2d(). If the current device is below 10_0 the
// result is null, as 1-D textures are refused there.
ID3D11Texture1D *make_texture1d(const D3D11_TEXTURE1D_DESC &desc)
{
    ID3D11Texture1D *tex = nullptr;
    device_impl *dev = last ? last : host_device();
    return SUCCEEDED(dev->CreateTexture1D(&desc, nullptr, &tex)) ? tex : nullptr;
}

ID3D11Texture3D *make_texture3d(const D3D11_TEXTURE3D_DESC &desc)
{
    ID3D11Texture3D *tex = nullptr;
    device_impl *dev = last ? last : host_device();
    return SUCCEEDED(dev->CreateTexture3D(&desc, nullptr, &tex)) ? tex : nullptr;
}

ID3D11Buffer *make_buffer(const D3D11_BUFFER_DESC &desc)
{
    ID3D11Buffer *buf = nullptr;
    device_impl *dev = last ? last : host_device();
    return SUCCEEDED(dev->CreateBuffer(&desc, nullptr, &buf)) ? buf : nullptr;
}

// ---------------------------------------------------------------------------
// D3D11CreateDevice

HRESULT WINAPI create_device(IDXGIAdapter *adapter, D3D_DRIVER_TYPE type, HMODULE, UINT flags,
                             const D3D_FEATURE_LEVEL *levels, UINT num_levels, UINT sdk,
                             ID3D11Device **out, D3D_FEATURE_LEVEL *level_out,
                             ID3D11DeviceContext **ctx_out)
{
    world_state &w = world();
    static const D3D_FEATURE_LEVEL defaults[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                 D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,
                                                 D3D_FEATURE_LEVEL_9_2, D3D_FEATURE_LEVEL_9_1};
    // The documented default list: it starts at 11_0, so a caller who passes none does not get
    // 11_1 even when the hardware has it. The count must match the array above.
    if (!levels || !num_levels) {
        levels = defaults;
        num_levels = 6;
    }
    // The request is saved before any check, so attempts that fail below can be examined too. A
    // test can follow a fallback sequence by comparing the level lists, driver types and flags
    // entry by entry.
    std::vector<int> list(levels, levels + num_levels);
    w.level_lists.push_back(list);
    w.driver_types.push_back(type);
    w.create_flags.push_back(flags);
    record("D3D11CreateDevice(type=" + std::to_string((int) type) + ",flags=" + hex(flags) + ")");
    if (sdk != D3D11_SDK_VERSION)
        return E_INVALIDARG;
    // The adapter and the driver type go together: an explicit adapter requires the UNKNOWN type,
    // and UNKNOWN requires an adapter. The two checks cover both directions.
    if (adapter && type != D3D_DRIVER_TYPE_UNKNOWN)
        return E_INVALIDARG;
    if (!adapter && type == D3D_DRIVER_TYPE_UNKNOWN)
        return E_INVALIDARG;
    // Without the debug layer installed the whole creation fails, so a caller has to retry without
    // the flag.
    if ((flags & D3D11_CREATE_DEVICE_DEBUG) && !w.debug_layer)
        return DXGI_ERROR_SDK_COMPONENT_MISSING;
    // The NULL driver is used only to ask whether the runtime is there: it succeeds without out
    // and creates nothing.
    if (type == D3D_DRIVER_TYPE_NULL)
        return out ? E_INVALIDARG : S_OK;
    // An older runtime rejects a whole list for one level it does not know, even if a usable one
    // follows. With reject_12 set, {0xc000, 0xb000} fails and the caller must retry with a shorter
    // list.
    for (int l : list) {
        if ((w.reject_12 && l >= 0xc000) || (w.reject_11_1 && l == 0xb100))
            return E_INVALIDARG;
    }
    bool warp = type == D3D_DRIVER_TYPE_WARP;
    int max = warp ? w.warp_max_level : w.hw_max_level;
    // A maximum of 0 stands for a driver type that is not available at all. WARP has a fixed
    // error, hardware the one chosen by the test.
    if (!max)
        return warp ? DXGI_ERROR_UNSUPPORTED : w.hw_error;
    int chosen = 0;
    // Takes the first entry the device can do, in the caller's order: {0xb100, 0xb000, 0xa000}
    // with a maximum of 0xb000 picks 0xb000. The list is not sorted, so a low level placed first
    // wins.
    for (int l : list) {
        if (l <= max) {
            chosen = l;
            break;
        }
    }
    if (!chosen)
        return DXGI_ERROR_UNSUPPORTED;
    // Finds the scripted adapter with the same LUID so that the device later reports the right
    // parent. If none matches, or no adapter was passed, index 0 is used.
    int index = 0;
    if (adapter) {
        DXGI_ADAPTER_DESC1 desc = {};
        IDXGIAdapter1 *a1 = nullptr;
        if (SUCCEEDED(adapter->QueryInterface(IID_PPV_ARGS(&a1)))) {
            a1->GetDesc1(&desc);
            a1->Release();
            for (size_t i = 0; i < w.adapters.size(); i++)
                if (w.adapters[i].luid.LowPart == desc.AdapterLuid.LowPart &&
                    w.adapters[i].luid.HighPart == desc.AdapterLuid.HighPart)
                    index = (int) i;
        }
    }
    // A null out tests support only: the level is still reported, S_FALSE is returned and no
    // device is made. *ctx_out is not written.
    if (!out) {
        if (level_out)
            *level_out = (D3D_FEATURE_LEVEL) chosen;
        return S_FALSE;
    }
    auto *dev = new device_impl(chosen, flags, warp, index);
    // Registered without a reference; the device's destructor clears it. The caller holds the only
    // reference to the new device.
    last = dev;
    *out = dev;
    if (level_out)
        *level_out = (D3D_FEATURE_LEVEL) chosen;
    // The context gets a reference of its own, to be released separately from the device.
    if (ctx_out)
        dev->GetImmediateContext(ctx_out);
    return S_OK;
}

} // namespace standin

namespace standin {

// Tries the three view types in turn. The stored description already has its format resolved, so a
// view made without a description reports the resource's format. Null or foreign views give
// DXGI_FORMAT_UNKNOWN.
DXGI_FORMAT view_format(ID3D11View *view)
{
    if (auto *s = dynamic_cast<srv_impl *>(view))
        return s->desc.Format;
    if (auto *r = dynamic_cast<rtv_impl *>(view))
        return r->desc.Format;
    if (auto *u = dynamic_cast<uav_impl *>(view))
        return u->desc.Format;
    return DXGI_FORMAT_UNKNOWN;
}

// Returns a copy of the description, or a zeroed one for null or foreign views. A caller that must
// tell these apart has to test the pointer itself.
D3D11_SHADER_RESOURCE_VIEW_DESC srv_desc(ID3D11ShaderResourceView *view)
{
    auto *s = dynamic_cast<srv_impl *>(view);
    return s ? s->desc : D3D11_SHADER_RESOURCE_VIEW_DESC{};
}

D3D11_UNORDERED_ACCESS_VIEW_DESC uav_desc(ID3D11UnorderedAccessView *view)
{
    auto *u = dynamic_cast<uav_impl *>(view);
    return u ? u->desc : D3D11_UNORDERED_ACCESS_VIEW_DESC{};
}

D3D11_RENDER_TARGET_VIEW_DESC rtv_desc(ID3D11RenderTargetView *view)
{
    auto *r = dynamic_cast<rtv_impl *>(view);
    return r ? r->desc : D3D11_RENDER_TARGET_VIEW_DESC{};
}

int view_slice(ID3D11View *view)
{
    if (auto *s = dynamic_cast<srv_impl *>(view)) {
        if (s->desc.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2DARRAY)
            return (int) s->desc.Texture2DArray.FirstArraySlice;
        if (s->desc.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE1DARRAY)
            return (int) s->desc.Texture1DArray.FirstArraySlice;
    }
    if (auto *r = dynamic_cast<rtv_impl *>(view)) {
        if (r->desc.ViewDimension == D3D11_RTV_DIMENSION_TEXTURE2DARRAY)
            return (int) r->desc.Texture2DArray.FirstArraySlice;
        if (r->desc.ViewDimension == D3D11_RTV_DIMENSION_TEXTURE1DARRAY)
            return (int) r->desc.Texture1DArray.FirstArraySlice;
    }
    if (auto *u = dynamic_cast<uav_impl *>(view)) {
        if (u->desc.ViewDimension == D3D11_UAV_DIMENSION_TEXTURE2DARRAY)
            return (int) u->desc.Texture2DArray.FirstArraySlice;
        if (u->desc.ViewDimension == D3D11_UAV_DIMENSION_TEXTURE1DARRAY)
            return (int) u->desc.Texture1DArray.FirstArraySlice;
    }
    return -1;
}

// The description a state object was created with; false for another object.
template <typename I, typename D>
bool state_desc_of(I *state, D *out)
{
    // The cast must match both the interface and the description type used at creation. On a
    // mismatch or null, *out is left untouched.
    auto *s = dynamic_cast<state_impl<I, D> *>(state);
    if (!s)
        return false;
    *out = s->desc;
    return true;
}

// The overloads exist because state_impl is local to this file; each lets the template take its
// types from the arguments.
bool state_desc(ID3D11SamplerState *state, D3D11_SAMPLER_DESC *out)
{
    return state_desc_of(state, out);
}

bool state_desc(ID3D11RasterizerState *state, D3D11_RASTERIZER_DESC *out)
{
    return state_desc_of(state, out);
}

bool state_desc(ID3D11DepthStencilState *state, D3D11_DEPTH_STENCIL_DESC *out)
{
    return state_desc_of(state, out);
}

bool state_desc(ID3D11BlendState *state, D3D11_BLEND_DESC *out)
{
    return state_desc_of(state, out);
}

// Returns a copy of the element list, empty for null or foreign layouts. The semantic names in it
// are still the pointers passed at creation.
std::vector<D3D11_INPUT_ELEMENT_DESC> layout_elements(ID3D11InputLayout *layout)
{
    auto *l = dynamic_cast<code_impl<ID3D11InputLayout> *>(layout);
    return l ? l->elems : std::vector<D3D11_INPUT_ELEMENT_DESC>();
}

} // namespace standin
