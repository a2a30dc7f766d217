// Inside of the Direct3D 11 backend: the context with its debug-message
// capture, the private parts of the GPU, formats, buffers, textures, timers
// and passes, and every cross-file function by the file that holds it.
#pragma once

#include <cstdint>

#include "d3d11_api.h"
#include "glsl/spirv.h"
#include "gpu.h"
#include "log.h"
#include "qv_alloc.h"
#include "system.h"

// ---------------------------------------------------------------------------
// The context (context.cpp, utils.cpp)

// The producers of the debug layer's messages, by their published GUIDs
// (not every Windows toolchain declares all three).
inline constexpr GUID d3d11_producer_all = {0xe48ae283, 0xda80, 0x490b,
                                            {0x87, 0xe6, 0x43, 0xe9, 0xa9, 0xcf, 0xda, 0x08}};
inline constexpr GUID d3d11_producer_dxgi = {0x25cddaa4, 0xb1c6, 0x47e1,
                                             {0xac, 0x3e, 0x98, 0x87, 0x5b, 0x5a, 0x2e, 0x2a}};
inline constexpr GUID d3d11_producer_d3d11 = {0x4b99317b, 0xac39, 0x4aa6,
                                              {0xbb, 0x0b, 0xba, 0xa0, 0x47, 0x84, 0x79, 0x8f}};

// State shared by the GPU and everything made from it.
struct d3d11_ctx {
    qv_log log;
    struct qv_d3d11_priv *d3d11; // the owner; parent of msg_buf
    ID3D11Device *dev;           // the one reference the context holds
    IDXGIDevice1 *dxgi_dev;
    IDXGIDebug *debug;           // device created here with the debug layer
    IDXGIInfoQueue *iqueue;      // with the debug layer
    uint64_t last_discarded;     // discarded messages at the last report
    void *msg_buf;               // one queued message, grown as needed
    bool is_failed;              // the device is lost; never cleared
};

// The public object and its private context in one allocation.
struct qv_d3d11_priv : qv_d3d11_t {
    d3d11_ctx ctx;
};

inline qv_d3d11_priv *d3d11_priv_of(qv_d3d11 d3d11)
{
    return static_cast<qv_d3d11_priv *>(const_cast<qv_d3d11_t *>(d3d11));
}

// Device-lost check after a failed call: a removed device reports its
// removed reason instead of `hr`; removal, hang, reset and internal driver
// errors mark the context failed ("Device lost!"). Drains the debug layer
// under "After error". Returns the code to report.
HRESULT d3d11_after_error(d3d11_ctx *ctx, HRESULT hr);

// Writes "%s (%s, 0x%08lx)" (system message, name, code) or "%s, 0x%08lx"
// into `buf` (truncated to `size`, callers pass 256 zeroed bytes); returns buf.
char *d3d11_hresult_str(char *buf, size_t size, HRESULT hr);
constexpr size_t D3D11_HRESULT_TEXT = 256;

// The symbolic name of an HRESULT ("E_INVALIDARG", "DXGI_ERROR_...") or
// "Unknown error".
const char *d3d11_hresult_name(HRESULT hr);

// Moves the debug layer's queued messages into the log under `label`.
void d3d11_flush_messages(d3d11_ctx *ctx, const char *label);

// DXGI_FORMAT and DXGI_COLOR_SPACE_TYPE names without their prefixes, or
// "<unknown>".
const char *d3d11_format_name(DXGI_FORMAT fmt);
const char *d3d11_csp_name(DXGI_COLOR_SPACE_TYPE csp);

// The call rule: for a failing `hr`, the device-lost check, then the error
// line "<call text>: <hresult text> (<file>:<line>)". Returns the (possibly
// replaced) code; SUCCEEDED(result) tells the caller whether to go on.
HRESULT d3d11_check(d3d11_ctx *ctx, HRESULT hr, const char *text, const char *file, int line);

// Evaluates a Direct3D or DXGI call under the call rule; true on success.
#define D3D11_OK(ctx, call) \
    SUCCEEDED(d3d11_check((ctx), (call), #call, QV_SRC_FILE, __LINE__))
// The same, evaluating to the HRESULT for callers that branch on the code.
#define D3D11_HR(ctx, call) d3d11_check((ctx), (call), #call, QV_SRC_FILE, __LINE__)

// Prints an HRESULT or LONG as 8 hex digits with "%08lx" on every data model.
inline unsigned long d3d11_hex(HRESULT hr)
{
    return (unsigned long) (uint32_t) hr;
}

// Releases a COM pointer and clears it; NULL does nothing.
template <typename T>
inline void d3d11_release(T **ptr)
{
    if (*ptr)
        (*ptr)->Release();
    *ptr = nullptr;
}

// The published D3D_FEATURE_LEVEL values, for comparisons.
constexpr int D3D11_FL_9_1 = 0x9100, D3D11_FL_9_2 = 0x9200, D3D11_FL_9_3 = 0x9300,
              D3D11_FL_10_0 = 0xA000, D3D11_FL_10_1 = 0xA100, D3D11_FL_11_0 = 0xB000,
              D3D11_FL_11_1 = 0xB100, D3D11_FL_12_0 = 0xC000, D3D11_FL_12_1 = 0xC100;

// ---------------------------------------------------------------------------
// The GPU (gpu.cpp, formats.cpp)

// One growing dynamic buffer for host vertex or index data (gpu_pass.cpp).
struct d3d11_stream {
    UINT bind_flags;
    ID3D11Buffer *buf; // D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE
    uint64_t size;     // bytes
    uint64_t used;     // bytes written since the last discard
    int align;         // chunk alignment; 0 means 4
};

struct qv_gpu_d3d11 : qv_gpu_internal {
    d3d11_ctx *ctx;
    ID3D11Device *dev; // a reference of its own
    ID3D11Device1 *dev1;
    ID3D11Device5 *dev5;
    ID3D11DeviceContext *imm;
    ID3D11DeviceContext1 *imm1;
    ID3D11DeviceContext4 *imm4;
    int minor;      // runtime minor version: 0, 1 or 4
    qv_spirv spirv; // owned
    d3d11_compile_fn D3DCompile;
    uint64_t d3d_compiler_ver; // four 16-bit words, major in the lowest
    int fl;                    // D3D_FEATURE_LEVEL
    bool has_timestamps, has_monitored_fences;
    int max_srvs, max_uavs;
    d3d11_stream vbuf, ibuf;
    ID3D11RasterizerState *rstate;
    ID3D11DepthStencilState *dsstate;
    ID3D11SamplerState *samplers[2][3]; // [nearest, linear][clamp, repeat, mirror]
    ID3D11Fence *finish_fence;
    uint64_t finish_value;
    HANDLE finish_event;
    ID3D11Query *finish_query;
    qv_buf finish_buf_src, finish_buf_dst;
};

inline qv_gpu_d3d11 *d3d11_gpu_of(qv_gpu gpu)
{
    return static_cast<qv_gpu_d3d11 *>(const_cast<qv_gpu_t *>(gpu));
}

// Creates the finished GPU of a context (gpu.cpp); NULL on failure.
qv_gpu qv_gpu_create_d3d11(d3d11_ctx *ctx);

void d3d11_gpu_destroy(qv_gpu gpu);
int d3d11_desc_namespace(qv_gpu gpu, qv_desc_type type);
void d3d11_gpu_flush(qv_gpu gpu);
void d3d11_gpu_finish(qv_gpu gpu);
bool d3d11_gpu_is_failed(qv_gpu gpu);

// How long gpu_finish waits for the event query before it gives the GPU up.
constexpr uint32_t D3D11_FINISH_TIMEOUT_MS = 10000;

// Timers: a ring of 16 timestamp pairs with their disjoint queries.
struct d3d11_timer_slot {
    ID3D11Query *ts_start, *ts_end, *disjoint;
};
struct qv_timer_d3d11 : qv_timer_t {
    int index;   // next slot to write
    int pending; // measurements not read yet
    d3d11_timer_slot slots[16];
};
qv_timer d3d11_timer_create(qv_gpu gpu);
void d3d11_timer_destroy(qv_gpu gpu, qv_timer timer);
uint64_t d3d11_timer_query(qv_gpu gpu, qv_timer timer);
// Bracket the GPU work of one transfer or pass run; NULL does nothing.
void d3d11_timer_start(qv_gpu gpu, qv_timer timer);
void d3d11_timer_end(qv_gpu gpu, qv_timer timer);
// (end - start) ticks in ns as q * 1e9 + r * 1e9 / freq, at least 1.
uint64_t d3d11_ticks_to_ns(uint64_t ticks, uint64_t freq);

// One row of the format table (formats.cpp).
struct d3d11_format {
    DXGI_FORMAT dxgi_format;
    uint32_t min_minor; // skipped on an older runtime
    qv_fmt_t tmpl;      // caps 0
};

// Every qv_fmt of this backend: a template copy and its row.
struct d3d11_fmt {
    qv_fmt_t fmt;
    const d3d11_format *row;
};

inline DXGI_FORMAT d3d11_dxgi_format(qv_fmt fmt)
{
    return reinterpret_cast<const d3d11_fmt *>(fmt)->row->dxgi_format;
}

// The table, in its order (54 rows).
const d3d11_format *d3d11_format_table(int *count);
// Fills the GPU's format list from the table and the device's support.
void d3d11_setup_formats(qv_gpu_internal *gpu);

// ---------------------------------------------------------------------------
// Buffers and textures (gpu_buf.cpp, gpu_tex.cpp)

struct qv_buf_d3d11 : qv_buf_t {
    ID3D11Buffer *buf;
    ID3D11Buffer *staging; // every buffer without a shadow
    ID3D11ShaderResourceView *raw_srv;
    ID3D11UnorderedAccessView *raw_uav;
    ID3D11ShaderResourceView *texel_srv;
    ID3D11UnorderedAccessView *texel_uav;
    uint8_t *shadow; // host-writable uniform buffers without a format
    bool dirty;
};

inline qv_buf_d3d11 *d3d11_buf_of(qv_buf buf)
{
    return static_cast<qv_buf_d3d11 *>(const_cast<qv_buf_t *>(buf));
}

qv_buf d3d11_buf_create(qv_gpu gpu, const qv_buf_params *params);
void d3d11_buf_destroy(qv_gpu gpu, qv_buf buf);
void d3d11_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size);
bool d3d11_buf_read(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size);
void d3d11_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                    size_t size);
// Uploads a written shadow before a pass binds the buffer.
void d3d11_buf_resolve(qv_gpu gpu, qv_buf buf);

struct qv_tex_d3d11 : qv_tex_t {
    ID3D11Resource *res; // holds the one reference
    ID3D11Texture1D *tex1d;
    ID3D11Texture2D *tex2d;
    ID3D11Texture3D *tex3d;
    int array_slice; // slice of a wrapped array; -1 for a whole texture
    ID3D11Resource *staging;
    ID3D11Texture1D *staging1d;
    ID3D11Texture2D *staging2d;
    ID3D11Texture3D *staging3d;
    ID3D11ShaderResourceView *srv;
    ID3D11RenderTargetView *rtv;
    ID3D11UnorderedAccessView *uav;
    qv_fmt texel_fmt; // emulated formats: the one-component transfer format
};

inline qv_tex_d3d11 *d3d11_tex_of(qv_tex tex)
{
    return static_cast<qv_tex_d3d11 *>(const_cast<qv_tex_t *>(tex));
}

qv_tex d3d11_tex_create(qv_gpu gpu, const qv_tex_params *params);
void d3d11_tex_destroy(qv_gpu gpu, qv_tex tex);
void d3d11_tex_invalidate(qv_gpu gpu, qv_tex tex);
void d3d11_tex_clear(qv_gpu gpu, qv_tex tex, const qv_clear_color color);
void d3d11_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params);
bool d3d11_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params);
bool d3d11_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params);
bool d3d11_tex_create_views(qv_gpu gpu, qv_tex tex);

// ---------------------------------------------------------------------------
// Shader translation and cache (gpu_shader.cpp)

// Register lists of one stage: position i holds the descriptor binding in
// register i of its kind (b, t, s); -2 in cbvs marks the work-group count.
// After pass creation they hold descriptor indices (-1: none).
struct d3d11_pass_stage {
    qv_array<int32_t> cbvs, srvs, samplers;
};

enum d3d11_stage_kind { D3D11_STAGE_VERTEX = 0, D3D11_STAGE_FRAGMENT = 1, D3D11_STAGE_COMPUTE = 2 };

struct qv_pass_d3d11 : qv_pass_t {
    ID3D11PixelShader *ps;
    ID3D11VertexShader *vs;
    ID3D11ComputeShader *cs;
    ID3D11InputLayout *layout;
    ID3D11BlendState *bstate;
    uint32_t last_groups[4];
    ID3D11Buffer *num_workgroups_buf;
    bool num_workgroups_used;
    int max_binding;
    d3d11_pass_stage main, vertex;
    qv_array<int32_t> uavs;
    ID3D11Buffer **cbv_ptrs;
    ID3D11ShaderResourceView **srv_ptrs;
    ID3D11SamplerState **sampler_ptrs;
    ID3D11UnorderedAccessView **uav_ptrs;
};

inline qv_pass_d3d11 *d3d11_pass_of(qv_pass pass)
{
    return static_cast<qv_pass_d3d11 *>(const_cast<qv_pass_t *>(pass));
}

// A view into a cache blob.
struct d3d11_code {
    const uint8_t *data;
    size_t size;
};

uint64_t d3d11_cache_key(qv_gpu gpu, const qv_pass_params *params);
// On success fills the pass's lists and points each requested slice (NULL:
// not wanted) into params->cached_program.
bool d3d11_load_cached_shaders(qv_gpu gpu, qv_pass_d3d11 *pass, const qv_pass_params *params,
                               d3d11_code *vert, d3d11_code *frag, d3d11_code *comp);
// Builds the "QVD3D" blob as a child of the pass and points the pass's
// cached_program at it; absent stages have size 0.
void d3d11_store_cached_shaders(qv_gpu gpu, qv_pass_d3d11 *pass, d3d11_code vert,
                                d3d11_code frag, d3d11_code comp);
// GLSL -> SPIR-V -> HLSL with the Direct3D register of every descriptor
// recorded in `stage` and the pass's uavs; the HLSL text (child of `parent`)
// or an empty string on failure (logged). Reads only the GPU's log, glsl,
// spirv, fl, max_srvs and max_uavs.
qv_str d3d11_translate_hlsl(qv_gpu gpu, qv_pass_d3d11 *pass, d3d11_pass_stage *stage,
                            d3d11_stage_kind kind, const char *glsl, void *parent);
// d3d11_translate_hlsl, then D3DCompile; the blob belongs to the caller.
// NULL on failure (logged).
ID3DBlob *d3d11_compile_stage(qv_gpu gpu, qv_pass_d3d11 *pass, d3d11_pass_stage *stage,
                              d3d11_stage_kind kind, const char *glsl);
// The HLSL profile of a stage at the GPU's feature level; NULL when none.
const char *d3d11_shader_target(qv_gpu gpu, int stage);

// ---------------------------------------------------------------------------
// Passes (gpu_pass.cpp)

qv_pass d3d11_pass_create(qv_gpu gpu, const qv_pass_params *params);
void d3d11_pass_destroy(qv_gpu gpu, qv_pass pass);
void d3d11_pass_run(qv_gpu gpu, const qv_pass_run_params *params);

struct d3d11_stream_chunk {
    const void *data;
    uint32_t size;
    uint32_t offset; // returned: where the chunk landed
};
bool d3d11_stream_upload(qv_gpu gpu, d3d11_stream *stream, d3d11_stream_chunk *chunks, int count);
