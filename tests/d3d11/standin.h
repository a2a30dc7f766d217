// A stand-in of the Direct3D 11 and DXGI objects the backend calls, for
// tests on machines without Direct3D: COM reference counts with a registry
// of live objects, resources in host memory with the documented creation
// rules, a context that records what is bound, DXGI factories, adapters and
// swap chains, a fillable info queue, and a D3DCompile over glslang's HLSL
// front end. Everything is scripted through one world (standin::world()).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "d3d11/d3d11_api.h"
#include "d3d11/system.h"

namespace standin {

// The methods of the info queue that the backend never calls, answered
// trivially, for queues of the stand-in and of tests.
struct info_queue_rest : IDXGIInfoQueue {
    UINT64 STDMETHODCALLTYPE GetNumStoredMessages(DXGI_DEBUG_ID) override { return 0; }
    UINT64 STDMETHODCALLTYPE GetMessageCountLimit(DXGI_DEBUG_ID) override { return UINT64_MAX; }
    UINT64 STDMETHODCALLTYPE GetNumMessagesAllowedByStorageFilter(DXGI_DEBUG_ID) override
    {
        return 0;
    }
    UINT64 STDMETHODCALLTYPE GetNumMessagesDeniedByStorageFilter(DXGI_DEBUG_ID) override
    {
        return 0;
    }
    HRESULT STDMETHODCALLTYPE AddStorageFilterEntries(DXGI_DEBUG_ID, DXGI_INFO_QUEUE_FILTER *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetStorageFilter(DXGI_DEBUG_ID, DXGI_INFO_QUEUE_FILTER *,
                                               SIZE_T *) override
    {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE ClearStorageFilter(DXGI_DEBUG_ID) override {}
    HRESULT STDMETHODCALLTYPE PushEmptyStorageFilter(DXGI_DEBUG_ID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PushDenyAllStorageFilter(DXGI_DEBUG_ID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PushCopyOfStorageFilter(DXGI_DEBUG_ID) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE PopStorageFilter(DXGI_DEBUG_ID) override {}
    UINT STDMETHODCALLTYPE GetStorageFilterStackSize(DXGI_DEBUG_ID) override { return 0; }
    HRESULT STDMETHODCALLTYPE AddRetrievalFilterEntries(DXGI_DEBUG_ID,
                                                        DXGI_INFO_QUEUE_FILTER *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetRetrievalFilter(DXGI_DEBUG_ID, DXGI_INFO_QUEUE_FILTER *,
                                                 SIZE_T *) override
    {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE ClearRetrievalFilter(DXGI_DEBUG_ID) override {}
    HRESULT STDMETHODCALLTYPE PushEmptyRetrievalFilter(DXGI_DEBUG_ID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PushDenyAllRetrievalFilter(DXGI_DEBUG_ID) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE PushCopyOfRetrievalFilter(DXGI_DEBUG_ID) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE PushRetrievalFilter(DXGI_DEBUG_ID, DXGI_INFO_QUEUE_FILTER *) override
    {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE PopRetrievalFilter(DXGI_DEBUG_ID) override {}
    UINT STDMETHODCALLTYPE GetRetrievalFilterStackSize(DXGI_DEBUG_ID) override { return 0; }
    HRESULT STDMETHODCALLTYPE AddMessage(DXGI_DEBUG_ID, DXGI_INFO_QUEUE_MESSAGE_CATEGORY,
                                         DXGI_INFO_QUEUE_MESSAGE_SEVERITY,
                                         DXGI_INFO_QUEUE_MESSAGE_ID, LPCSTR) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AddApplicationMessage(DXGI_INFO_QUEUE_MESSAGE_SEVERITY,
                                                    LPCSTR) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetBreakOnCategory(DXGI_DEBUG_ID, DXGI_INFO_QUEUE_MESSAGE_CATEGORY,
                                                 BOOL) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetBreakOnSeverity(DXGI_DEBUG_ID, DXGI_INFO_QUEUE_MESSAGE_SEVERITY,
                                                 BOOL) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetBreakOnID(DXGI_DEBUG_ID, DXGI_INFO_QUEUE_MESSAGE_ID,
                                           BOOL) override
    {
        return E_NOTIMPL;
    }
    BOOL STDMETHODCALLTYPE GetBreakOnCategory(DXGI_DEBUG_ID,
                                              DXGI_INFO_QUEUE_MESSAGE_CATEGORY) override
    {
        return FALSE;
    }
    BOOL STDMETHODCALLTYPE GetBreakOnSeverity(DXGI_DEBUG_ID,
                                              DXGI_INFO_QUEUE_MESSAGE_SEVERITY) override
    {
        return FALSE;
    }
    BOOL STDMETHODCALLTYPE GetBreakOnID(DXGI_DEBUG_ID, DXGI_INFO_QUEUE_MESSAGE_ID) override
    {
        return FALSE;
    }
    void STDMETHODCALLTYPE SetMuteDebugOutput(DXGI_DEBUG_ID, BOOL) override {}
    BOOL STDMETHODCALLTYPE GetMuteDebugOutput(DXGI_DEBUG_ID) override { return FALSE; }
};

// One adapter of the world, as EnumAdapters1 lists it.
struct adapter_info {
    std::u16string name = u"Stand-in GPU";
    UINT vendor = 0x10de, device = 0x2204, subsys = 0x12345678, revision = 0xa1;
    LUID luid = {0x1000, 0};
    UINT flags = 0;                           // DXGI_ADAPTER_FLAG_*
    uint64_t dedicated_memory = 8ull << 30;   // DedicatedVideoMemory
    uint64_t driver_version = 0x001f00650010000full; // CheckInterfaceSupport
    bool monitored_fences = true;             // DXGI_ADAPTER_FLAG3_SUPPORT_MONITORED_FENCES
};

// A message waiting in the info queue.
struct queued_message {
    GUID producer;
    DXGI_INFO_QUEUE_MESSAGE_SEVERITY severity;
    int id;
    std::string text;
};

// An HDR10 metadata record as SetHDRMetaData received it.
struct hdr_call {
    DXGI_HDR_METADATA_TYPE type;
    DXGI_HDR_METADATA_HDR10 hdr10; // zero unless type is HDR10
};

// What a test can script and read back. reset() restores the defaults.
struct world_state {
    // --- Device creation (D3D11CreateDevice)
    std::vector<adapter_info> adapters = {adapter_info{}};
    // Highest feature level each driver type accepts; 0 = that driver fails.
    int hw_max_level = 0xb100;    // hardware and adapters (D3D_DRIVER_TYPE_UNKNOWN)
    int warp_max_level = 0xb100;  // WARP
    bool reject_12 = false;       // levels 12_x in the list give E_INVALIDARG
    bool reject_11_1 = false;     // 11_1 in the list gives E_INVALIDARG
    HRESULT hw_error = E_FAIL;    // what a refused hardware creation returns
    bool debug_layer = true;      // D3D11_CREATE_DEVICE_DEBUG is accepted
    bool has_d3d11 = true, has_dxgi = true, has_dxgidebug = true, has_compiler = true;
    uint64_t compiler_version = 0x2a00000a0000000aull; // 10.0.42.10? see d3d11_dll_version
    uint32_t windows_major = 10, windows_minor = 0;
    // d3d11_sleep_ms returns at once and only counts (apply() after setting).
    bool instant_sleep = false;
    uint64_t slept_ms = 0;

    // Interfaces QueryInterface refuses, by name ("ID3D11Device1",
    // "ID3D11Device5", "ID3D11DeviceContext4", "ID3D10Multithread",
    // "IDXGIAdapter2", "IDXGIAdapter4", "IDXGIFactory2", "IDXGISwapChain3",
    // "IDXGISwapChain4", "IDXGIDevice1", "IDXGIInfoQueue", "IDXGIDebug").
    std::vector<std::string> refuse;

    // --- Device behaviour
    HRESULT removed_reason = S_OK;  // GetDeviceRemovedReason
    // Calls (by name, e.g. "CreateBuffer", "Map") that fail with the given
    // code from now on.
    std::map<std::string, HRESULT> fail;
    // Format support overrides: DXGI_FORMAT -> {support, support2}.
    std::map<int, std::pair<UINT, UINT>> format_support;
    bool timestamps = true;          // CreateQuery(TIMESTAMP) succeeds
    int event_busy_polls = 0;        // GetData(EVENT) answers S_FALSE this often (-1: for ever)
    uint64_t timestamp_frequency = 1000000000;
    bool timestamp_disjoint = false;
    int disjoint_next = 0;           // the next this many disjoint queries ended report disjoint
    uint64_t timestamp_step = 1000;  // ticks between consecutive timestamp ends
    int timestamp_not_ready = 0;     // GetData answers S_FALSE this often per query

    // --- Swap chains
    bool refuse_flip = false;           // flip-model creation gives DXGI_ERROR_INVALID_CALL
    std::vector<int> resize_rejects;    // formats ResizeBuffers refuses with E_INVALIDARG
    HRESULT resize_error = S_OK;        // every ResizeBuffers fails with this
    UINT max_latency = 3;               // IDXGIDevice1 default frame latency
    std::map<int, UINT> color_space_support; // DXGI_COLOR_SPACE_TYPE -> flags (default PRESENT)
    bool set_color_space_fails = false, set_hdr_fails = false;

    // --- Info queue: messages a test queues; the discarded counter.
    std::vector<queued_message> messages;
    uint64_t discarded = 0;

    // --- Records
    std::vector<std::string> calls;          // every recorded call, in order
    std::vector<int> created_levels;         // feature-level lists tried, flattened per call
    std::vector<std::vector<int>> level_lists; // each D3D11CreateDevice's level list
    std::vector<D3D_DRIVER_TYPE> driver_types; // each D3D11CreateDevice's driver type
    std::vector<UINT> create_flags;          // each D3D11CreateDevice's flags
    std::vector<hdr_call> hdr_calls;
    std::vector<int> color_spaces_set;       // SetColorSpace1 arguments
    std::vector<std::string> storage_filters; // "ALL:allow=0,deny=0", "D3D11:deny=371"
    std::vector<UINT64> count_limits;         // SetMessageCountLimit values
    // SetMessageCountLimit producers ("D3D11", "DXGI"), in call order.
    std::vector<std::string> count_limit_producers;
    std::vector<std::string> live_reports;    // ReportLiveObjects flags ("DETAIL", "SUMMARY")
    // Called after each ReportLiveObjects with its record (to queue what the report says).
    std::function<void(const std::string &)> on_live_report;
    std::string last_hlsl[3];                 // D3DCompile sources: vertex, pixel, compute
    std::string last_target[3];
    UINT last_compile_flags = 0;
    int compile_count = 0;
    std::string hlsl_error;                   // set to make D3DCompile fail with this text
    std::vector<std::vector<uint8_t>> buffer_inits; // initial bytes of each CreateBuffer with data
    std::vector<ID3D11View *> discarded_views;      // DiscardView arguments (no reference)
    std::vector<ID3D11Resource *> discarded_resources; // DiscardResource arguments
};

world_state &world();

// Installs the stand-in system (libraries, compiler, Windows version) and
// resets the world; uninstall() removes it. Install before creating.
void install();
void uninstall();
void reset();
// Installs the system stub again from the world as it is now (after a test
// changed has_d3d11, has_compiler, compiler_version or the Windows version).
void apply();

// Live stand-in objects by kind ("device", "context", "buffer", "texture2d",
// "srv", ...); the total count when kind is empty.
int live(const std::string &kind = "");
// "kind(refs)" of every live object, for failure messages.
std::string live_dump();

// Calls recorded since the last reset whose text starts with `prefix`.
int count_calls(const std::string &prefix);
bool has_call(const std::string &prefix);
void clear_calls();

// Reference count of a COM object (AddRef + Release).
ULONG refs(IUnknown *obj);

// Inspection of stand-in resources.
struct resource_view {
    D3D11_RESOURCE_DIMENSION dim;
    UINT width, height, depth, array_size, mips;
    DXGI_FORMAT format;
    D3D11_USAGE usage;
    UINT bind, cpu, misc;
    std::vector<uint8_t> *bytes; // tight rows, subresources one after the other
    UINT texel_size;             // bytes per texel (buffers: 1)
};
resource_view inspect(ID3D11Resource *res);
resource_view inspect_view(ID3D11View *view); // the view's resource
// The descriptions views were created with (a default description filled in).
D3D11_SHADER_RESOURCE_VIEW_DESC srv_desc(ID3D11ShaderResourceView *view);
D3D11_UNORDERED_ACCESS_VIEW_DESC uav_desc(ID3D11UnorderedAccessView *view);
D3D11_RENDER_TARGET_VIEW_DESC rtv_desc(ID3D11RenderTargetView *view);
// Byte width of a buffer, its bind flags.
UINT buffer_width(ID3D11Buffer *buf);

// What the immediate context has bound, per stage (0 VS, 1 PS, 2 CS).
struct stage_binds {
    void *shader = nullptr;
    std::vector<ID3D11Buffer *> cbvs;
    std::vector<ID3D11ShaderResourceView *> srvs;
    std::vector<ID3D11SamplerState *> samplers;
};
struct draw_record {
    std::string kind; // "Draw", "DrawIndexed", "Dispatch"
    UINT a = 0, b = 0, c = 0; // counts / groups
    stage_binds stages[3];
    std::vector<ID3D11UnorderedAccessView *> uavs_ps; // OM UAVs from slot 0
    std::vector<ID3D11UnorderedAccessView *> uavs_cs;
    ID3D11RenderTargetView *rtv = nullptr;
    ID3D11Buffer *vb = nullptr; UINT vb_stride = 0, vb_offset = 0;
    ID3D11Buffer *ib = nullptr; DXGI_FORMAT ib_format = DXGI_FORMAT_UNKNOWN; UINT ib_offset = 0;
    D3D11_VIEWPORT viewport = {};
    D3D11_RECT scissor = {};
    ID3D11BlendState *blend = nullptr;
};
// Every draw or dispatch since the last reset.
const std::vector<draw_record> &draws();
// The current binding state of the immediate context.
draw_record current_binds();

// Map records of the stand-in: "Map(<kind>) <resource kind> <subresource>".
// Shaders: the blob given to Create*Shader (the stand-in D3DCompile's
// output: "QVSI", stage byte, then SPIR-V words).
std::vector<uint32_t> shader_spirv(ID3D11DeviceChild *shader);

// Swap chain inspection.
struct swapchain_view {
    DXGI_SWAP_CHAIN_DESC1 desc1;
    DXGI_SWAP_EFFECT effect;
    UINT buffers;
    bool composition, core_window, hwnd, legacy;
    int presents;
    int color_space;
    UINT mwa_flags;
};
swapchain_view inspect_swapchain(IDXGISwapChain *sc);

// The device made by the last D3D11CreateDevice (no reference added).
ID3D11Device *last_device();

// Makes a texture outside the backend, for wrapping tests.
ID3D11Texture2D *make_texture2d(const D3D11_TEXTURE2D_DESC &desc);
ID3D11Texture1D *make_texture1d(const D3D11_TEXTURE1D_DESC &desc);
ID3D11Texture3D *make_texture3d(const D3D11_TEXTURE3D_DESC &desc);
ID3D11Buffer *make_buffer(const D3D11_BUFFER_DESC &desc);

// The description a state object was created with (false for an object
// that is not a stand-in state of that kind).
bool state_desc(ID3D11SamplerState *state, D3D11_SAMPLER_DESC *out);
bool state_desc(ID3D11RasterizerState *state, D3D11_RASTERIZER_DESC *out);
bool state_desc(ID3D11DepthStencilState *state, D3D11_DEPTH_STENCIL_DESC *out);
bool state_desc(ID3D11BlendState *state, D3D11_BLEND_DESC *out);
// The elements an input layout was created with (empty for another object).
std::vector<D3D11_INPUT_ELEMENT_DESC> layout_elements(ID3D11InputLayout *layout);

// A swap chain made outside the backend (host-provided), format and size.
IDXGISwapChain *make_swapchain(DXGI_FORMAT fmt, UINT w, UINT h);

} // namespace standin
