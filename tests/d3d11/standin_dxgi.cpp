// The stand-in DXGI: factories listing the world's adapters, adapters with
// their descriptions, swap chains with host-memory back buffers, the info
// queue a test fills, and the debug interface.
#include <algorithm>

#include "d3d11/standin_internal.h"

namespace standin {

namespace {

// The WARP adapter, as the runtime reports it.
adapter_info warp_adapter()
{
    // The adapter new_adapter() falls back to when the world lists none, or when the caller asks
    // for WARP outright.
    adapter_info a;
    a.name = u"Microsoft Basic Render Driver";
    a.vendor = 0x1414;
    a.device = 0x8c;
    // This bit is what marks the adapter as software: GetDesc1 and GetDesc2 pass it on as it is,
    // GetDesc3 translates it.
    a.flags = DXGI_ADAPTER_FLAG_SOFTWARE;
    a.dedicated_memory = 0;
    a.luid = {0x2000, 0};
    return a;
}

// One body serves DXGI_ADAPTER_DESC1, 2 and 3, which share these field names. Flags is left to the
// caller because DESC3 gives it another type. Fields not assigned here, such as
// DedicatedSystemMemory, read as zero from the memset.
template <typename D>
void fill_desc(const adapter_info &a, D *d)
{
    memset(d, 0, sizeof(*d));
    // Description holds 128 characters. Copying at most 127 leaves the last one zero from the
    // memset, so a 200-character name is cut to its first 127 and still ends in a terminator.
    size_t n = std::min<size_t>(a.name.size(), 127);
    for (size_t i = 0; i < n; i++)
        d->Description[i] = (WCHAR) a.name[i];
    d->VendorId = a.vendor;
    d->DeviceId = a.device;
    d->SubSysId = a.subsys;
    d->Revision = a.revision;
    d->DedicatedVideoMemory = (SIZE_T) a.dedicated_memory;
    d->AdapterLuid = a.luid;
}

struct factory_impl;

// Holds its own copy of the adapter_info, so editing world().adapters later does not change an
// adapter already handed out.
struct adapter_impl final : IDXGIAdapter4, tracked {
    adapter_impl(const adapter_info &i) : tracked("adapter"), info(i) {}
    adapter_info info;
    STANDIN_UNKNOWN(STANDIN_IF(IDXGIAdapter), STANDIN_IF(IDXGIAdapter1), STANDIN_IF(IDXGIAdapter2),
                    STANDIN_IF(IDXGIAdapter3), STANDIN_IF(IDXGIAdapter4), STANDIN_IF(IDXGIObject))
    HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void **out) override
    {
        // The parent is a new factory, not the one that enumerated this adapter. The call
        // therefore also logs "CreateDXGIFactory1" and fails when that call is scripted to fail.
        return create_factory(riid, out);
    }
    HRESULT STDMETHODCALLTYPE CheckInterfaceSupport(REFGUID iid, LARGE_INTEGER *ver) override
    {
        // Tested before the script, so a query for another interface gets DXGI_ERROR_UNSUPPORTED
        // whatever failure is scripted.
        if (!(iid == D3D11_IID(IDXGIDevice)))
            return DXGI_ERROR_UNSUPPORTED;
        HRESULT hr = scripted("CheckInterfaceSupport");
        if (FAILED(hr))
            return hr;
        // The version is optional: a caller may pass null just to learn whether the interface is
        // supported.
        if (ver)
            ver->QuadPart = (LONGLONG) info.driver_version;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1 *d) override
    {
        HRESULT hr = scripted("GetDesc1");
        if (FAILED(hr))
            return hr;
        fill_desc(info, d);
        d->Flags = info.flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDesc2(DXGI_ADAPTER_DESC2 *d) override
    {
        fill_desc(info, d);
        d->Flags = info.flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDesc3(DXGI_ADAPTER_DESC3 *d) override
    {
        fill_desc(info, d);
        // DESC3 has its own flag enum, so bits are translated one at a time instead of copied.
        // Monitored-fence support comes from a separate field and shows up only in this
        // description.
        UINT f = 0;
        if (info.flags & DXGI_ADAPTER_FLAG_SOFTWARE)
            f |= DXGI_ADAPTER_FLAG3_SOFTWARE;
        if (info.monitored_fences)
            f |= DXGI_ADAPTER_FLAG3_SUPPORT_MONITORED_FENCES;
        d->Flags = (DXGI_ADAPTER_FLAG3) f;
        return S_OK;
    }
};

// A swap chain with host-memory back buffers.
struct swapchain_impl final : IDXGISwapChain4, tracked {
    // A null device is accepted and then not referenced. desc and view must be filled before
    // make_buffers(), which reads the size, format and usage from desc.
    swapchain_impl(device_impl *d, const DXGI_SWAP_CHAIN_DESC1 &dsc, DXGI_SWAP_EFFECT eff)
        : tracked("swapchain"), dev(d), desc(dsc)
    {
        view.desc1 = dsc;
        view.effect = eff;
        view.buffers = dsc.BufferCount;
        if (dev)
            device_iface(dev)->AddRef();
        make_buffers();
    }
    ~swapchain_impl() override
    {
        // Buffers go first, while the chain's own reference still holds the device they were made
        // on.
        for (ID3D11Texture2D *b : buffers)
            b->Release();
        if (dev)
            device_iface(dev)->Release();
    }
    STANDIN_UNKNOWN(STANDIN_IF(IDXGISwapChain), STANDIN_IF(IDXGISwapChain1),
                    STANDIN_IF(IDXGISwapChain2), STANDIN_IF(IDXGISwapChain3),
                    STANDIN_IF(IDXGISwapChain4), STANDIN_IF(IDXGIDeviceSubObject),
                    STANDIN_IF(IDXGIObject))

    void make_buffers()
    {
        // The constructor arrives here with an empty list; ResizeBuffers arrives with the old
        // textures, whose references are dropped before new ones are made.
        for (ID3D11Texture2D *b : buffers)
            b->Release();
        buffers.clear();
        D3D11_TEXTURE2D_DESC t = {};
        t.Width = desc.Width;
        t.Height = desc.Height;
        t.MipLevels = 1;
        t.ArraySize = 1;
        t.Format = desc.Format;
        // Back buffers are single-sampled whatever desc.SampleDesc says; GetDesc and GetDesc1
        // still report the caller's value.
        t.SampleDesc.Count = 1;
        t.Usage = D3D11_USAGE_DEFAULT;
        t.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        // Unordered access takes both the caller's usage bit and a device level of at least
        // 0xb000. Below that level the buffer is made without the bind flag and creation goes on.
        if ((desc.BufferUsage & DXGI_USAGE_UNORDERED_ACCESS) && device_level(dev) >= 0xb000)
            t.BindFlags |= D3D11_BIND_UNORDERED_ACCESS;
        // One texture stands for the whole chain, whatever BufferCount says. With BufferCount 2,
        // GetBuffer(0) works and GetBuffer(1) returns DXGI_ERROR_INVALID_CALL. If no texture could
        // be made the list stays empty and GetBuffer refuses index 0 too.
        ID3D11Texture2D *tex = new_texture2d(dev, t);
        if (tex)
            buffers.push_back(tex);
    }

    HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void **out) override
    {
        return create_factory(riid, out);
    }
    HRESULT STDMETHODCALLTYPE Present(UINT sync, UINT flags) override
    {
        // Logged before the script is asked, so a failed Present still appears in the call record,
        // while view.presents counts successful ones only.
        record("Present(" + std::to_string(sync) + "," + std::to_string(flags) + ")");
        HRESULT hr = scripted("Present");
        if (FAILED(hr))
            return hr;
        view.presents++;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT i, REFIID riid, void **out) override
    {
        record("GetBuffer(" + std::to_string(i) + ")");
        HRESULT hr = scripted("GetBuffer");
        if (FAILED(hr))
            return hr;
        if (i >= buffers.size())
            return DXGI_ERROR_INVALID_CALL;
        // QueryInterface gives the caller a reference of its own. Until that is released,
        // ResizeBuffers refuses to run.
        return buffers[i]->QueryInterface(riid, out);
    }
    HRESULT STDMETHODCALLTYPE GetDesc(DXGI_SWAP_CHAIN_DESC *d) override
    {
        // Fields not set below stay zero, among them the refresh rate and OutputWindow, even for a
        // chain made for a window.
        memset(d, 0, sizeof(*d));
        d->BufferDesc.Width = desc.Width;
        d->BufferDesc.Height = desc.Height;
        d->BufferDesc.Format = desc.Format;
        d->SampleDesc = desc.SampleDesc;
        d->BufferUsage = desc.BufferUsage;
        d->BufferCount = desc.BufferCount;
        d->Windowed = TRUE;
        d->SwapEffect = view.effect;
        d->Flags = desc.Flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_SWAP_CHAIN_DESC1 *d) override
    {
        *d = desc;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ResizeBuffers(UINT count, UINT w, UINT h, DXGI_FORMAT fmt,
                                            UINT flags) override
    {
        // The checks all come before desc is touched, so a refused resize leaves the description
        // and the buffers as they were. A held back buffer wins over resize_error, which wins over
        // a rejected format.
        record("ResizeBuffers(" + std::to_string(w) + "x" + std::to_string(h) + "," +
               std::to_string((int) fmt) + ")");
        world_state &ws = world();
        // The chain itself holds one reference on the buffer, so a count of 2 or more means
        // somebody else still uses it.
        for (ID3D11Texture2D *b : buffers)
            if (refs(b) > 1)
                return DXGI_ERROR_INVALID_CALL; // a back buffer is still referenced
        if (FAILED(ws.resize_error))
            return ws.resize_error;
        if (std::find(ws.resize_rejects.begin(), ws.resize_rejects.end(), (int) fmt) !=
            ws.resize_rejects.end())
            return E_INVALIDARG;
        // Zero, or DXGI_FORMAT_UNKNOWN, keeps the current value. For a 640x480 chain with two
        // buffers, ResizeBuffers(0, 800, 0, DXGI_FORMAT_UNKNOWN, 0) gives 800x480 with the count
        // and format unchanged.
        if (count)
            desc.BufferCount = count;
        if (w)
            desc.Width = w;
        if (h)
            desc.Height = h;
        if (fmt != DXGI_FORMAT_UNKNOWN)
            desc.Format = fmt;
        // Flags have no "keep" value: passing 0 clears those set at creation.
        desc.Flags = flags;
        view.desc1 = desc;
        // Must follow the updates above, since the new texture takes its size and format from
        // desc. Its contents do not carry over from the old one.
        make_buffers();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CheckColorSpaceSupport(DXGI_COLOR_SPACE_TYPE cs, UINT *support) override
    {
        auto &m = world().color_space_support;
        // A color space missing from the map counts as presentable. To make one unsupported, a
        // test has to enter it with a value lacking the present flag.
        auto it = m.find((int) cs);
        *support = it == m.end() ? (UINT) DXGI_SWAP_CHAIN_COLOR_SPACE_SUPPORT_FLAG_PRESENT : it->second;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetColorSpace1(DXGI_COLOR_SPACE_TYPE cs) override
    {
        // The attempt is logged even when it fails; color_spaces_set and view.color_space change
        // only on success.
        record("SetColorSpace1(" + std::to_string((int) cs) + ")");
        if (world().set_color_space_fails)
            return E_INVALIDARG;
        world().color_spaces_set.push_back((int) cs);
        view.color_space = (int) cs;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHDRMetaData(DXGI_HDR_METADATA_TYPE type, UINT size,
                                             void *data) override
    {
        record("SetHDRMetaData(" + std::to_string((int) type) + "," + std::to_string(size) + ")");
        if (world().set_hdr_fails)
            return E_INVALIDARG;
        hdr_call c = {type, {}};
        // HDR10 data must be present and exactly the size of its struct. Any other type, such as
        // DXGI_HDR_METADATA_TYPE_NONE, must come with size 0 and a null pointer, and is stored
        // with hdr10 zeroed. Rejected calls reach the call record but not hdr_calls.
        if (type == DXGI_HDR_METADATA_TYPE_HDR10) {
            if (size != sizeof(DXGI_HDR_METADATA_HDR10) || !data)
                return E_INVALIDARG;
            memcpy(&c.hdr10, data, sizeof(c.hdr10));
        } else if (size || data) {
            return E_INVALIDARG;
        }
        world().hdr_calls.push_back(c);
        return S_OK;
    }

    // Counted reference, taken in the constructor and dropped in the destructor; may be null.
    device_impl *dev;
    // The working description: the methods read and resize this one, and view.desc1 is a copy for
    // tests.
    DXGI_SWAP_CHAIN_DESC1 desc;
    // Owns one reference on each entry.
    std::vector<ID3D11Texture2D *> buffers;
    // What inspect_swapchain() hands to tests.
    swapchain_view view = {};
};

// The result is borrowed: the reference QueryInterface added is dropped again before returning.
// The caller's own hold on the object keeps the device alive until swapchain_impl takes a
// reference. Null comes back for a null pointer or an object that is no D3D11 device.
device_impl *device_of(IUnknown *unk)
{
    ID3D11Device *d = nullptr;
    if (!unk || FAILED(unk->QueryInterface(IID_PPV_ARGS(&d))))
        return nullptr;
    d->Release();
    return device_from(d);
}

struct factory_impl final : IDXGIFactory2, tracked {
    factory_impl() : tracked("factory") {}
    STANDIN_UNKNOWN(STANDIN_IF(IDXGIFactory), STANDIN_IF(IDXGIFactory1), STANDIN_IF(IDXGIFactory2),
                    STANDIN_IF(IDXGIObject))
    HRESULT STDMETHODCALLTYPE GetParent(REFIID, void **out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE MakeWindowAssociation(HWND, UINT flags) override
    {
        record("MakeWindowAssociation(" + std::to_string(flags) + ")");
        return S_OK;
    }
    // Common path of the four creation methods. `how` only completes the logged name; the script
    // is asked for "CreateSwapChain" in every case, so one scripted failure covers them all. `out`
    // is written on success only.
    HRESULT create(IUnknown *device, const DXGI_SWAP_CHAIN_DESC1 *d, bool flip_allowed,
                   IDXGISwapChain1 **out, const char *how)
    {
        record(std::string("CreateSwapChain") + how + "(" + std::to_string(d->BufferCount) + "," +
               std::to_string((int) d->SwapEffect) + "," + std::to_string((int) d->Format) + ")");
        HRESULT hr = scripted("CreateSwapChain");
        if (FAILED(hr))
            return hr;
        // Flip effects need 2 to 16 buffers, the others at least 1: FLIP_DISCARD with one buffer
        // is refused, DISCARD with one is accepted.
        bool flip = d->SwapEffect == DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL ||
                    d->SwapEffect == DXGI_SWAP_EFFECT_FLIP_DISCARD;
        // flip_allowed is false only for the old CreateSwapChain, which thus makes no flip chains;
        // refuse_flip blocks them for the other methods as well.
        if (flip && (world().refuse_flip || !flip_allowed))
            return DXGI_ERROR_INVALID_CALL;
        if (flip && (d->BufferCount < 2 || d->BufferCount > 16))
            return DXGI_ERROR_INVALID_CALL;
        if (!flip && d->BufferCount < 1)
            return DXGI_ERROR_INVALID_CALL;
        // A zero size is refused, not taken from the window, so callers must pass real dimensions.
        if (!d->Width || !d->Height)
            return DXGI_ERROR_INVALID_CALL;
        device_impl *dev = device_of(device);
        if (!dev)
            return E_INVALIDARG;
        auto *sc = new swapchain_impl(dev, *d, d->SwapEffect);
        *out = sc;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateSwapChain(IUnknown *device, DXGI_SWAP_CHAIN_DESC *d,
                                              IDXGISwapChain **out) override
    {
        // Carries over the fields both descriptions share. Those the old one lacks, such as
        // Stereo, Scaling and AlphaMode, stay zero, and Windowed and the refresh rate are dropped.
        DXGI_SWAP_CHAIN_DESC1 d1 = {};
        d1.Width = d->BufferDesc.Width;
        d1.Height = d->BufferDesc.Height;
        d1.Format = d->BufferDesc.Format;
        d1.SampleDesc = d->SampleDesc;
        d1.BufferUsage = d->BufferUsage;
        d1.BufferCount = d->BufferCount;
        d1.SwapEffect = d->SwapEffect;
        d1.Flags = d->Flags;
        IDXGISwapChain1 *sc = nullptr;
        HRESULT hr = create(device, &d1, false, &sc, "");
        if (SUCCEEDED(hr)) {
            // The cast holds because create() makes nothing but swapchain_impl. On failure sc is
            // still null, hence the check, and null is what the caller receives.
            static_cast<swapchain_impl *>(sc)->view.legacy = true;
            static_cast<swapchain_impl *>(sc)->view.hwnd = d->OutputWindow != nullptr;
        }
        *out = sc;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT i, IDXGIAdapter1 **out) override
    {
        HRESULT hr = scripted("EnumAdapters1");
        if (FAILED(hr))
            return hr;
        // This error ends the usual enumeration loop: with two adapters, 0 and 1 succeed and 2
        // stops it. An empty world lists nothing here, so the WARP fallback of new_adapter() is
        // not reached this way.
        if (i >= world().adapters.size())
            return DXGI_ERROR_NOT_FOUND;
        *out = new_adapter((int) i, false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateSwapChainForHwnd(IUnknown *device, HWND wnd,
                                                     const DXGI_SWAP_CHAIN_DESC1 *d,
                                                     const DXGI_SWAP_CHAIN_FULLSCREEN_DESC *,
                                                     IDXGIOutput *, IDXGISwapChain1 **out) override
    {
        HRESULT hr = create(device, d, true, out, "ForHwnd");
        // `out` may be dereferenced only after success, since create() leaves it alone on failure.
        if (SUCCEEDED(hr))
            static_cast<swapchain_impl *>(*out)->view.hwnd = wnd != nullptr;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CreateSwapChainForCoreWindow(IUnknown *device, IUnknown *,
                                                           const DXGI_SWAP_CHAIN_DESC1 *d,
                                                           IDXGIOutput *,
                                                           IDXGISwapChain1 **out) override
    {
        HRESULT hr = create(device, d, true, out, "ForCoreWindow");
        if (SUCCEEDED(hr))
            static_cast<swapchain_impl *>(*out)->view.core_window = true;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CreateSwapChainForComposition(IUnknown *device,
                                                            const DXGI_SWAP_CHAIN_DESC1 *d,
                                                            IDXGIOutput *,
                                                            IDXGISwapChain1 **out) override
    {
        HRESULT hr = create(device, d, true, out, "ForComposition");
        if (SUCCEEDED(hr))
            static_cast<swapchain_impl *>(*out)->view.composition = true;
        return hr;
    }
};

std::string producer_name(const GUID &g)
{
    if (g == DXGI_DEBUG_ALL)
        return "ALL";
    if (g == DXGI_DEBUG_D3D11)
        return "D3D11";
    if (g == DXGI_DEBUG_DXGI)
        return "DXGI";
    return "?";
}

// Categories and severities appear only as counts, IDs in full: no categories, one severity and
// IDs 5 and 7 give "0/1/5,7". With NumIDs 0 the list pointer is not read.
std::string filter_text(const DXGI_INFO_QUEUE_FILTER_DESC &d)
{
    std::string s = std::to_string(d.NumCategories) + "/" + std::to_string(d.NumSeverities) + "/";
    for (UINT i = 0; i < d.NumIDs; i++)
        s += (i ? "," : "") + std::to_string(d.pIDList[i]);
    return s;
}

// Keeps no messages itself: they live in world(), so every queue object sees the same ones. The
// producer passed to read, count or clear them is ignored.
struct info_queue_impl final : info_queue_rest, tracked {
    info_queue_impl() : tracked("info_queue") {}
    STANDIN_UNKNOWN(STANDIN_IF(IDXGIInfoQueue))
    HRESULT STDMETHODCALLTYPE SetMessageCountLimit(DXGI_DEBUG_ID p, UINT64 limit) override
    {
        // Two parallel lists: entry n of one belongs to entry n of the other.
        world().count_limits.push_back(limit);
        world().count_limit_producers.push_back(producer_name(p));
        return S_OK;
    }
    void STDMETHODCALLTYPE ClearStoredMessages(DXGI_DEBUG_ID) override
    {
        record("ClearStoredMessages");
        world().messages.clear();
    }
    HRESULT STDMETHODCALLTYPE GetMessage(DXGI_DEBUG_ID, UINT64 i, DXGI_INFO_QUEUE_MESSAGE *msg,
                                         SIZE_T *len) override
    {
        auto &m = world().messages;
        if (i >= m.size() || !len)
            return E_INVALIDARG;
        // Meant to be called twice: a null msg returns the needed size with S_FALSE, then the
        // caller passes a buffer of that size. The size covers the struct, the text and its
        // terminator, so "abc" adds 4 bytes.
        SIZE_T need = sizeof(DXGI_INFO_QUEUE_MESSAGE) + m[i].text.size() + 1;
        if (!msg) {
            *len = need;
            return S_FALSE;
        }
        if (*len < need)
            return DXGI_ERROR_MORE_DATA;
        // The text goes right behind the struct in the caller's buffer, so pDescription stays
        // valid just as long as that buffer does.
        char *text = reinterpret_cast<char *>(msg + 1);
        memcpy(text, m[i].text.c_str(), m[i].text.size() + 1);
        msg->Producer = m[i].producer;
        msg->Category = DXGI_INFO_QUEUE_MESSAGE_CATEGORY_MISCELLANEOUS;
        msg->Severity = m[i].severity;
        msg->ID = m[i].id;
        msg->pDescription = text;
        // The length includes the terminating zero.
        msg->DescriptionByteLength = m[i].text.size() + 1;
        return S_OK;
    }
    UINT64 STDMETHODCALLTYPE GetNumStoredMessagesAllowedByRetrievalFilters(DXGI_DEBUG_ID) override
    {
        return world().messages.size();
    }
    UINT64 STDMETHODCALLTYPE GetNumMessagesDiscardedByMessageCountLimit(DXGI_DEBUG_ID) override
    {
        return world().discarded;
    }
    HRESULT STDMETHODCALLTYPE PushStorageFilter(DXGI_DEBUG_ID p, DXGI_INFO_QUEUE_FILTER *f) override
    {
        // Gives one line per filter, for example "ALL:allow=0/0/,deny=0/1/5,7".
        world().storage_filters.push_back(producer_name(p) + ":allow=" + filter_text(f->AllowList) +
                                          ",deny=" + filter_text(f->DenyList));
        return S_OK;
    }
};

struct debug_impl final : IDXGIDebug, tracked {
    debug_impl() : tracked("debug") {}
    STANDIN_UNKNOWN(STANDIN_IF(IDXGIDebug))
    HRESULT STDMETHODCALLTYPE ReportLiveObjects(GUID id, DXGI_DEBUG_RLO_FLAGS flags) override
    {
        // The parts join without a separator, so both flags with DXGI_DEBUG_ALL give
        // "ALL:DETAILSUMMARY".
        std::string s = producer_name(id) + ":";
        if (flags & DXGI_DEBUG_RLO_DETAIL)
            s += "DETAIL";
        if (flags & DXGI_DEBUG_RLO_SUMMARY)
            s += "SUMMARY";
        world().live_reports.push_back(s);
        // Called after the report is stored, so the callback already finds it in live_reports.
        if (world().on_live_report)
            world().on_live_report(s);
        return S_OK;
    }
};

} // namespace

IDXGIAdapter1 *new_adapter(int index, bool warp)
{
    const auto &list = world().adapters;
    // The index wraps around: with three adapters, index 4 picks entry 1. The empty test comes
    // first, as the modulo would otherwise divide by zero.
    adapter_info info = warp || list.empty() ? warp_adapter() : list[(size_t) index % list.size()];
    return new adapter_impl(info);
}

HRESULT WINAPI create_factory(REFIID riid, void **out)
{
    record("CreateDXGIFactory1");
    HRESULT hr = scripted("CreateDXGIFactory1");
    if (FAILED(hr))
        return hr;
    auto *f = new factory_impl();
    hr = f->QueryInterface(riid, out);
    // The object starts with one reference and QueryInterface adds the caller's. Dropping the
    // first leaves the caller as sole owner, or deletes the factory when the interface was not
    // found.
    f->Release();
    return hr;
}

HRESULT WINAPI get_debug_interface(REFIID riid, void **out)
{
    if (riid == D3D11_IID(IDXGIInfoQueue)) {
        // Refusal is checked before anything is made. Otherwise the object's initial reference
        // passes straight to the caller.
        if (refused("IDXGIInfoQueue"))
            return E_NOINTERFACE;
        auto *q = new info_queue_impl();
        *out = static_cast<IDXGIInfoQueue *>(q);
        return S_OK;
    }
    if (riid == D3D11_IID(IDXGIDebug)) {
        if (refused("IDXGIDebug"))
            return E_NOINTERFACE;
        auto *d = new debug_impl();
        *out = static_cast<IDXGIDebug *>(d);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

swapchain_view inspect_swapchain(IDXGISwapChain *sc)
{
    auto *s = dynamic_cast<swapchain_impl *>(sc);
    // Returns a snapshot, so later calls on the chain do not show in it. A null pointer or another
    // kind of swap chain yields an empty view.
    return s ? s->view : swapchain_view{};
}

// Builds the chain directly on the last device made, bypassing create(): no creation call is
// logged, no scripted failure or refuse_flip applies, and the size is not checked. The caller owns
// the returned reference.
IDXGISwapChain *make_swapchain(DXGI_FORMAT fmt, UINT w, UINT h)
{
    DXGI_SWAP_CHAIN_DESC1 d = {};
    d.Width = w;
    d.Height = h;
    d.Format = fmt;
    d.SampleDesc.Count = 1;
    d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT | DXGI_USAGE_SHADER_INPUT;
    d.BufferCount = 2;
    d.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    return new swapchain_impl(the_device(), d, d.SwapEffect);
}

} // namespace standin
