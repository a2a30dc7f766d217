// The Direct3D 11 context: creating or wrapping the device (adapter choice,
// feature-level and WARP fallbacks, debug-layer capture), logging what the
// adapter is, and destroying it all again.
#include <cstring>

#include "common.h"

// Creation and teardown share one context object. qv_d3d11_create takes a reference on the host's
// device or has create_device make one. It then attaches the debug capture, reads the adapter's
// description, settles whether the adapter is a software one and builds the GPU object last. Each
// of these steps uses what the earlier ones stored in the context, so their order matters. A
// failure after the allocation jumps to a single label that calls qv_d3d11_destroy, which
// therefore also has to handle half-built contexts.
const qv_d3d11_params qv_d3d11_default_params = [] {
    qv_d3d11_params p = {};
    // The remaining fields stay zero, which the code below reads as unset: no adapter, no LUID, no
    // debug layer, and feature-level limits that fall back to 12_1 and 9_1.
    p.allow_software = true;
    return p;
}();

namespace {

// A routine Direct3D 11 note that the storage filter keeps out of the queue.
constexpr DXGI_INFO_QUEUE_MESSAGE_ID denied_message_id = 371;

// Feature levels in the order tried.
constexpr D3D_FEATURE_LEVEL feature_levels[] = {
    D3D_FEATURE_LEVEL(D3D11_FL_12_1), D3D_FEATURE_LEVEL(D3D11_FL_12_0),
    D3D_FEATURE_LEVEL(D3D11_FL_11_1), D3D_FEATURE_LEVEL(D3D11_FL_11_0),
    D3D_FEATURE_LEVEL(D3D11_FL_10_1), D3D_FEATURE_LEVEL(D3D11_FL_10_0),
    D3D_FEATURE_LEVEL(D3D11_FL_9_3),  D3D_FEATURE_LEVEL(D3D11_FL_9_2),
    D3D_FEATURE_LEVEL(D3D11_FL_9_1),
};
// create_device passes the runtime a contiguous slice of this list, so the levels must stay in
// descending order.
constexpr int num_feature_levels = int(sizeof(feature_levels) / sizeof(feature_levels[0]));

// Microsoft's software rasteriser (WARP) as DXGI lists it.
constexpr UINT warp_vendor_id = 0x1414, warp_device_id = 0x8C;

// The %08lx format needs an unsigned long, whose width differs between platforms. Taking a
// uint32_t first keeps a negative LUID HighPart at eight digits instead of sign-extending it.
unsigned long hex32(uint32_t v)
{
    return (unsigned long) v;
}

// Finds the adapter whose LUID matches; NULL (logged) when the search fails
// or nothing matches.
IDXGIAdapter *find_adapter(d3d11_ctx *ctx, const d3d11_libraries &libs, uint64_t luid)
{
    // For example, 0x0000000100002345 splits into high 1 and low 0x2345.
    const uint32_t low = uint32_t(luid), high = uint32_t(luid >> 32);
    if (!libs.CreateDXGIFactory1) {
        QV_FATAL(ctx->log, "Failed to load dxgi.dll");
        return nullptr;
    }

    IDXGIFactory1 *factory = nullptr;
    if (!D3D11_OK(ctx, libs.CreateDXGIFactory1(IID_PPV_ARGS(&factory))))
        return nullptr;

    IDXGIAdapter *adapter = nullptr;
    bool matched = false;
    // There is no upper bound on the index: the loop ends on a match, on a failure or at the end
    // of the adapter list.
    for (UINT i = 0;; i++) {
        IDXGIAdapter1 *adapter1 = nullptr;
        HRESULT hr = factory->EnumAdapters1(i, &adapter1);
        // This is also a failure code, so it must be tested before FAILED below, or the normal end
        // of the list would be logged as an enumeration error.
        if (hr == DXGI_ERROR_NOT_FOUND)
            break;
        if (FAILED(hr) || !adapter1) {
            QV_FATAL(ctx->log, "Failed to enumerate adapters");
            break;
        }
        DXGI_ADAPTER_DESC1 desc = {};
        if (!D3D11_OK(ctx, adapter1->GetDesc1(&desc))) {
            d3d11_release(&adapter1);
            break;
        }
        // HighPart is a signed LONG; both halves are compared as unsigned bit patterns.
        if (uint32_t(desc.AdapterLuid.LowPart) == low &&
            uint32_t(desc.AdapterLuid.HighPart) == high) {
            // Set before the interface query, so that a match whose query fails is not also
            // reported as a missing adapter.
            matched = true;
            // The query takes a reference of its own, so the result outlives the release of
            // adapter1 and the factory. The caller has to release it.
            if (!D3D11_OK(ctx, adapter1->QueryInterface(IID_PPV_ARGS(&adapter))))
                adapter = nullptr;
            d3d11_release(&adapter1);
            break;
        }
        d3d11_release(&adapter1);
    }
    d3d11_release(&factory);

    if (!matched)
        QV_FATAL(ctx->log, "Adapter with LUID %08lx%08lx not found", hex32(high), hex32(low));
    return adapter;
}

// Sets up the debug layer's message queue (and, for a device made here, the
// live-object reporter); failures are logged and leave the capture off.
void capture_debug_messages(d3d11_ctx *ctx, bool own_device)
{
    const d3d11_libraries &libs = d3d11_load_libraries();
    if (!libs.DXGIGetDebugInterface)
        return;
    // The queue comes first: without it the function returns before the filters and the
    // live-object reporter are set up.
    if (!D3D11_OK(ctx, libs.DXGIGetDebugInterface(IID_PPV_ARGS(&ctx->iqueue)))) {
        ctx->iqueue = nullptr;
        return;
    }

    // An all-zero filter has empty allow and deny lists and so lets every message through.
    DXGI_INFO_QUEUE_FILTER filter = {};
    D3D11_HR(ctx, ctx->iqueue->PushStorageFilter(d3d11_producer_all, &filter));

    // The filter only points at this array, so it has to live until the push below has returned.
    DXGI_INFO_QUEUE_MESSAGE_ID deny_ids[] = {denied_message_id};
    filter.DenyList.NumIDs = 1;
    filter.DenyList.pIDList = deny_ids;
    D3D11_HR(ctx, ctx->iqueue->PushStorageFilter(d3d11_producer_d3d11, &filter));

    // The maximum value lifts the count limit, so messages are not discarded for their number
    // before they are read.
    D3D11_HR(ctx, ctx->iqueue->SetMessageCountLimit(d3d11_producer_d3d11, UINT64_MAX));
    D3D11_HR(ctx, ctx->iqueue->SetMessageCountLimit(d3d11_producer_dxgi, UINT64_MAX));

    // With a host's device the reporter would also list the host's own live objects as if they had
    // leaked, so it is fetched only for a device made here.
    if (own_device && !D3D11_OK(ctx, libs.DXGIGetDebugInterface(IID_PPV_ARGS(&ctx->debug))))
        ctx->debug = nullptr;
}

// What the log and the software test need of either adapter description.
struct adapter_desc {
    WCHAR name[129]; // Description, always terminated
    UINT vendor, device, subsys, revision;
    LUID luid;
    UINT flags;
};

// The two DXGI description structs are unrelated types that share these field names; the template
// lets one body copy either.
template <typename Desc>
void fill_adapter_desc(adapter_desc *out, const Desc &desc)
{
    constexpr size_t name_len = sizeof(desc.Description) / sizeof(desc.Description[0]);
    // DXGI's Description holds 128 characters and name holds 129, so the terminator written at
    // index 128 is always in range.
    static_assert(name_len < sizeof(out->name) / sizeof(out->name[0]));
    memcpy(out->name, desc.Description, sizeof(desc.Description));
    out->name[name_len] = 0;
    out->vendor = desc.VendorId;
    out->device = desc.DeviceId;
    out->subsys = desc.SubSysId;
    out->revision = desc.Revision;
    out->luid = desc.AdapterLuid;
    out->flags = UINT(desc.Flags);
}

// Steps 3 to 8 of creation: makes the device on the chosen adapter or WARP.
// On success `*device` holds it and `*warp` tells whether WARP was used.
bool create_device(d3d11_ctx *ctx, const qv_d3d11_params &params, ID3D11Device **device,
                   bool *warp)
{
    const d3d11_libraries &libs = d3d11_load_libraries();
    if (!libs.D3D11CreateDevice) {
        QV_FATAL(ctx->log, "Failed to load d3d11.dll");
        return false;
    }

    // An adapter from the host takes precedence over a LUID. It is borrowed and not released here,
    // unlike the one kept in found.
    IDXGIAdapter *adapter = params.adapter;
    IDXGIAdapter *found = nullptr; // produced by the LUID search, released here
    if (!adapter && params.adapter_luid) {
        // A LUID names one adapter: rendering on another one instead is no
        // answer to the host's request.
        found = find_adapter(ctx, libs, params.adapter_luid);
        if (!found)
            return false;
        adapter = found;
    }

    UINT flags = params.flags;
    if (params.debug) {
        // This is a probe: a null-driver device with no output pointers creates nothing to keep,
        // but fails when the debug layer is not installed. Asking for the flag on the real device
        // would then make that creation fail too.
        HRESULT hr = libs.D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_NULL, nullptr,
                                            D3D11_CREATE_DEVICE_DEBUG, nullptr, 0,
                                            D3D11_SDK_VERSION, nullptr, nullptr, nullptr);
        if (FAILED(hr)) {
            QV_INFO(ctx->log, "Debug layer not available, removing debug flag");
            flags &= ~UINT(D3D11_CREATE_DEVICE_DEBUG);
        } else {
            flags |= D3D11_CREATE_DEVICE_DEBUG;
        }
    }

    // Direct3D rejects an explicit adapter combined with any driver type other than UNKNOWN, so
    // the adapter case has to be tested first.
    D3D_DRIVER_TYPE driver = adapter            ? D3D_DRIVER_TYPE_UNKNOWN
                             : params.force_warp ? D3D_DRIVER_TYPE_WARP
                                                 : D3D_DRIVER_TYPE_HARDWARE;
    int max_fl = params.max_feature_level ? params.max_feature_level : D3D11_FL_12_1;
    int min_fl = params.min_feature_level ? params.min_feature_level : D3D11_FL_9_1;

    bool ok = false;
    // Each retry either lowers max_fl or switches to WARP, and the switch can happen only once, so
    // the loop ends.
    for (;;) {
        // first skips the levels above max_fl, and count then takes those down to min_fl. With a
        // maximum of 11_1 and a minimum of 10_0, first is 2 and count is 4: 11_1, 11_0, 10_1 and
        // 10_0.
        int first = 0;
        while (first < num_feature_levels && int(feature_levels[first]) > max_fl)
            first++;
        int count = 0;
        while (first + count < num_feature_levels && int(feature_levels[first + count]) >= min_fl)
            count++;
        // This happens when the limits cross: a maximum of 11_0 with a minimum of 12_0 stops at
        // index 3, where 11_0 is already too low.
        if (!count) {
            QV_FATAL(ctx->log, "No suitable Direct3D feature level found");
            break;
        }

        *device = nullptr;
        // The runtime picks the first level of the slice that the adapter supports, so the highest
        // available one wins.
        HRESULT hr = libs.D3D11CreateDevice(adapter, driver, nullptr, flags,
                                            &feature_levels[first], UINT(count),
                                            D3D11_SDK_VERSION, device, nullptr, nullptr);
        if (SUCCEEDED(hr) && *device) {
            ok = true;
            break;
        }
        if (SUCCEEDED(hr))
            hr = E_FAIL; // success without a device
        *device = nullptr;
        // The branches below test the code returned here, not the one from the creation call.
        hr = d3d11_after_error(ctx, hr);

        // An older runtime rejects the whole list with E_INVALIDARG when it contains a level it
        // does not know, so the retry leaves out the newest ones. It is skipped when min_fl would
        // rule out everything that remains.
        if (hr == E_INVALIDARG && max_fl >= D3D11_FL_12_0 && min_fl <= D3D11_FL_11_1) {
            QV_DEBUG(ctx->log, "Failed to create 12_0+ device, trying 11_1");
            max_fl = D3D11_FL_11_1;
            continue;
        }
        // Second step of the same fallback. After the retry above max_fl is 11_1, which still
        // satisfies this test; once it is 11_0 neither branch can apply again.
        if (hr == E_INVALIDARG && max_fl >= D3D11_FL_11_1 && min_fl <= D3D11_FL_11_0) {
            QV_DEBUG(ctx->log, "Failed to create 11_1+ device, trying 11_0");
            max_fl = D3D11_FL_11_0;
            continue;
        }
        char text[D3D11_HRESULT_TEXT] = {};
        d3d11_hresult_str(text, sizeof(text), hr);
        // An adapter the host named is not replaced by WARP, and the driver test keeps a failing
        // WARP device from being retried.
        if (!adapter && driver != D3D_DRIVER_TYPE_WARP && params.allow_software) {
            QV_DEBUG(ctx->log, "Failed to create hardware device, trying WARP: %s", text);
            // The hardware attempts may have lowered max_fl, so WARP starts again from the range
            // the host asked for.
            max_fl = params.max_feature_level ? params.max_feature_level : D3D11_FL_12_1;
            min_fl = params.min_feature_level ? params.min_feature_level : D3D11_FL_9_1;
            driver = D3D_DRIVER_TYPE_WARP;
            continue;
        }
        QV_FATAL(ctx->log, "Failed to create Direct3D 11 device: %s", text);
        break;
    }

    if (ok) {
        ID3D11Device *dev = *device;
        if (params.max_frame_latency) {
            // A failure here is logged; getting the interface again for the
            // context then fails the creation.
            IDXGIDevice1 *dxgi_dev = nullptr;
            if (D3D11_OK(ctx, dev->QueryInterface(IID_PPV_ARGS(&dxgi_dev))))
                D3D11_HR(ctx, dxgi_dev->SetMaximumFrameLatency(params.max_frame_latency));
            else
                dxgi_dev = nullptr;
            d3d11_release(&dxgi_dev);
        }
        // Protection makes the runtime serialise calls into the device's immediate context. It is
        // optional: a device without this interface is still accepted, and nothing is logged.
        ID3D10Multithread *mt = nullptr;
        if (SUCCEEDED(dev->QueryInterface(IID_PPV_ARGS(&mt))) && mt)
            mt->SetMultithreadProtected(TRUE);
        else
            mt = nullptr;
        d3d11_release(&mt);
        *warp = params.force_warp || driver == D3D_DRIVER_TYPE_WARP;
    }
    d3d11_release(&found);
    return ok;
}

} // namespace

// Returns a new object that the caller ends with qv_d3d11_destroy, or null after logging the
// failure. Null parameters select the defaults.
qv_d3d11 qv_d3d11_create(qv_log log, const qv_d3d11_params *params)
{
    if (!params)
        params = &qv_d3d11_default_params;

    qv_d3d11_priv *d3d11 = qv_znew<qv_d3d11_priv>(nullptr);
    d3d11_ctx *ctx = &d3d11->ctx;
    ctx->log = log;
    ctx->d3d11 = d3d11;

    qv_d3d11 handle = d3d11;
    // These are declared before the first goto because C++ forbids jumping over an initialisation
    // into its scope, and because the error label cleans them up.
    IDXGIAdapter1 *adapter1 = nullptr;
    IDXGIAdapter2 *adapter2 = nullptr;
    char *name = nullptr;
    adapter_desc desc = {};
    LARGE_INTEGER driver_version = {};
    int fl = 0;

    if (params->device) {
        d3d11->device = params->device;
        // Destroying the context releases one reference, so this one keeps the host's own
        // untouched.
        params->device->AddRef();
    } else {
        // WARP is a software rasteriser: forcing it is asking for one.
        if (params->force_warp && !params->allow_software) {
            QV_ERR(ctx->log, "force_warp requires allow_software: WARP is a software adapter");
            goto error;
        }
        ID3D11Device *device = nullptr;
        bool warp = false;
        if (!create_device(ctx, *params, &device, &warp))
            goto error;
        d3d11->device = device;
        d3d11->software = warp;
    }
    // No second reference is taken: dev and device are two names for the same one, and destruction
    // releases it through dev.
    ctx->dev = d3d11->device;

    // The creation flags are checked as well, so a host device made with the debug layer is
    // captured even when params->debug is off. Doing this before the queries below means that the
    // queue is already there for messages they cause.
    if (params->debug || (ctx->dev->GetCreationFlags() & D3D11_CREATE_DEVICE_DEBUG))
        capture_debug_messages(ctx, !params->device);

    if (!D3D11_OK(ctx, ctx->dev->QueryInterface(IID_PPV_ARGS(&ctx->dxgi_dev)))) {
        ctx->dxgi_dev = nullptr;
        goto error;
    }
    // The parent of a DXGI device is the adapter it was made on, so a host's device is described
    // in the same way as our own.
    if (!D3D11_OK(ctx, ctx->dxgi_dev->GetParent(IID_PPV_ARGS(&adapter1)))) {
        adapter1 = nullptr;
        goto error;
    }
    // This interface is optional and its absence only means an older DXGI, hence the plain FAILED
    // test without logging.
    if (FAILED(adapter1->QueryInterface(IID_PPV_ARGS(&adapter2))))
        adapter2 = nullptr;
    QV_INFO(ctx->log, adapter2 ? "Using DXGI 1.2+" : "Using DXGI 1.1");
    fl = int(ctx->dev->GetFeatureLevel());
    // A level keeps its major number in bits 12 to 15 and its minor number in bits 8 to 11: 0xb100
    // prints as 11_1.
    QV_INFO(ctx->log, "Using Direct3D 11 feature level %u_%u", unsigned(fl) >> 12,
            (unsigned(fl) >> 8) & 0xF);

    if (adapter2) {
        DXGI_ADAPTER_DESC2 desc2 = {};
        if (!D3D11_OK(ctx, adapter2->GetDesc2(&desc2)))
            goto error;
        fill_adapter_desc(&desc, desc2);
    } else {
        DXGI_ADAPTER_DESC1 desc1 = {};
        if (!D3D11_OK(ctx, adapter1->GetDesc1(&desc1)))
            goto error;
        fill_adapter_desc(&desc, desc1);
    }
    name = d3d11_utf16_to_utf8(nullptr, desc.name);
    QV_INFO(ctx->log, "Direct3D 11 device properties:");
    QV_INFO(ctx->log, "    Device Name: %s", name);
    QV_INFO(ctx->log, "    Device ID: %04x:%04x (rev %02x)", desc.vendor, desc.device,
            desc.revision);
    QV_INFO(ctx->log, "    Subsystem ID: %04x:%04x", desc.subsys & 0xFFFF, desc.subsys >> 16);
    QV_INFO(ctx->log, "    LUID: %08lx%08lx", hex32(uint32_t(desc.luid.HighPart)),
            hex32(uint32_t(desc.luid.LowPart)));
    // The version comes packed as four 16-bit parts, highest first: 0x001F000F00010002 prints as
    // 31.15.1.2. If the query fails, only this log line is left out.
    if (SUCCEEDED(adapter1->CheckInterfaceSupport(D3D11_IID(IDXGIDevice), &driver_version))) {
        uint64_t v = uint64_t(driver_version.QuadPart);
        QV_INFO(ctx->log, "    Driver version: %u.%u.%u.%u", unsigned(v >> 48),
                unsigned((v >> 32) & 0xFFFF), unsigned((v >> 16) & 0xFFFF),
                unsigned(v & 0xFFFF));
    }
    qv_free_ptr(&name);

    // This also catches a software adapter that arrived through the host's device or the hardware
    // path. It only ever sets the flag, so a WARP result from create_device stands.
    if ((desc.flags & DXGI_ADAPTER_FLAG_SOFTWARE) ||
        (desc.vendor == warp_vendor_id && desc.device == warp_device_id))
        d3d11->software = true;
    if (d3d11->software) {
        // Naming a device, adapter or LUID counts as consent to a software adapter, even with
        // allow_software off. Only an adapter picked by default is refused.
        bool host_chose = params->device || params->adapter || params->adapter_luid;
        if (!host_chose && !params->allow_software) {
            QV_ERR(ctx->log, "Primary adapter is a software adapter");
            goto error;
        }
        QV_MSG(ctx->log, host_chose || params->force_warp ? QV_LOG_INFO : QV_LOG_WARN,
               "Using a software adapter");
    }

    // The GPU is built last because it receives the context and needs the device to be in place.
    d3d11->gpu = qv_gpu_create_d3d11(ctx);
    if (!d3d11->gpu)
        goto error;

    d3d11_release(&adapter1);
    d3d11_release(&adapter2);
    return handle;

error:
    QV_FATAL(ctx->log, "Failed initializing Direct3D 11 device");
    qv_free_ptr(&name);
    d3d11_release(&adapter1);
    d3d11_release(&adapter2);
    qv_d3d11_destroy(&handle);
    return nullptr;
}

// Also serves as the cleanup of a failed creation, where the GPU, device or DXGI interfaces may
// not have been set yet.
void qv_d3d11_destroy(qv_d3d11 *handle)
{
    if (!handle || !*handle)
        return;
    qv_d3d11_priv *d3d11 = d3d11_priv_of(*handle);
    d3d11_ctx *ctx = &d3d11->ctx;

    // The GPU object goes first, while the device it was built on still exists.
    qv_gpu_destroy(d3d11->gpu);
    d3d11->gpu = nullptr;
    // `device` shares the context's one reference.
    d3d11->device = nullptr;
    d3d11_release(&ctx->dev);
    d3d11_release(&ctx->dxgi_dev);

    // The report runs after our device references are released, so that what it lists is what
    // outlived them. Flushing between the steps keeps each batch of messages under its own
    // heading.
    if (ctx->debug) {
        d3d11_flush_messages(ctx, "After destroy");
        D3D11_HR(ctx, ctx->debug->ReportLiveObjects(d3d11_producer_all, DXGI_DEBUG_RLO_DETAIL));
        d3d11_flush_messages(ctx, "After leak check");
        D3D11_HR(ctx, ctx->debug->ReportLiveObjects(d3d11_producer_all, DXGI_DEBUG_RLO_SUMMARY));
        d3d11_flush_messages(ctx, "After leak summary");
        d3d11_release(&ctx->debug);
    }
    // The queue is released only after the last flush above.
    d3d11_release(&ctx->iqueue);

    // The context is a member of this allocation, so ctx is invalid from here on.
    qv_free(d3d11);
    *handle = nullptr;
}
