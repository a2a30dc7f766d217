// The Direct3D 11 swapchain: a DXGI swap chain for a window, a core window
// or a composition surface (or the host's own), back buffer 0 wrapped for
// each frame, and the output configuration chosen from the colour-space hint.
#include <algorithm>
#include <cmath>

#include <vorerovez/colorspace.h>

#include "../swapchain.h"
#include "common.h"

namespace {

// TEXTURE2D | SHADER_SAMPLE | RENDER_TARGET | BLENDABLE | DISPLAY.
constexpr UINT display_format_support = 0x8C220;
// No window changes, no Alt+Enter, no Print Screen.
constexpr UINT window_association_flags = 7;
// Upper bound for the flip-model buffer count. DXGI accepts no more than 16 buffers in a swap
// chain, so a larger computed count would make creation fail.
constexpr UINT max_swapchain_buffers = 16;
constexpr UINT min_flip_buffers = 2;

// One output configuration: back-buffer format and DXGI colour space, with
// the colour space reported with each frame.
struct d3d11_csp_map {
    DXGI_COLOR_SPACE_TYPE d3d11_csp;
    DXGI_FORMAT format;
    qv_color_space color_space;
};

// State of one swapchain. Hints write csp_map and raise reconfigure, d3d11_sw_resize brings the
// buffers into line with csp_map, and start_frame reports csp_map.color_space with the frame. At
// most one frame is open at a time, and a non-null backbuffer is what marks it as open.
struct qv_swapchain_d3d11 : qv_swapchain_t {
    d3d11_ctx *ctx;
    IDXGISwapChain *swapchain; // one reference
    qv_tex backbuffer;         // while a frame is open
    d3d11_csp_map csp_map;     // in force or pending
    bool reconfigure;          // csp_map changed: resize before the next frame
    // Affects the initial format and the SDR choice in d3d11_sw_set_colorspace. HDR, wide-gamut
    // and linear hints still select 10-bit or float formats.
    bool force_8bit_sdr;
    bool locked; // a resize fell back to 8-bit: hints are ignored from then on
};

// Unchecked downcast: the handle must come from qv_d3d11_create_swapchain.
// qv_d3d11_swapchain_unwrap compares the destroy pointer before it relies on this.
qv_swapchain_d3d11 *sw_of(qv_swapchain sw)
{
    return static_cast<qv_swapchain_d3d11 *>(sw);
}

const d3d11_csp_map sdr_8bit_map = {
    DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709,
    DXGI_FORMAT_R8G8B8A8_UNORM,
    {},
};

// Copies qv_color_space_monitor at call time, so the static sdr_8bit_map needs no other global to
// be initialised before it. The result is a complete configuration that can be stored in csp_map
// as it is.
d3d11_csp_map fallback_map()
{
    d3d11_csp_map map = sdr_8bit_map;
    map.color_space = qv_color_space_monitor;
    return map;
}

// A metadata value rounded and clamped to 0..max, so that out-of-range or
// NaN host metadata cannot wrap.
uint32_t metadata_value(double v, double max)
{
    v = std::round(v);
    // Written as a negated comparison because NaN > 0.0 is false, which sends NaN to 0 along with
    // negative values and zero.
    if (!(v > 0.0))
        return 0;
    // The range test has to come before the cast, since converting a double that does not fit the
    // integer type is undefined. With max 65535, 70000.0 gives 65535 and 399.6, already rounded,
    // gives 400.
    return v >= max ? (uint32_t) max : (uint32_t) v;
}

UINT16 metadata_u16(double v)
{
    return (UINT16) metadata_value(v, 65535.0);
}

UINT metadata_u32(double v)
{
    return metadata_value(v, 4294967295.0);
}

// Converts to the fixed-point units of the HDR10 structure: chromaticity in steps of 1/50000,
// minimum luminance in 1/10000 nit, and the other luminance values in whole nits. A white point x
// of 0.3127 becomes 15635, and a min_luma of 0.005 becomes 50.
DXGI_HDR_METADATA_HDR10 hdr10_metadata(const qv_hdr_metadata &hdr)
{
    DXGI_HDR_METADATA_HDR10 md = {};
    const qv_raw_primaries &prim = hdr.prim;
    // The two arrays pair up by index, so the order red, green, blue, white must be the same in
    // both.
    const qv_cie_xy *xy[4] = { &prim.red, &prim.green, &prim.blue, &prim.white };
    UINT16 *out[4] = { md.RedPrimary, md.GreenPrimary, md.BluePrimary, md.WhitePoint };
    for (int i = 0; i < 4; i++) {
        out[i][0] = metadata_u16((double) xy[i]->x * 50000.0);
        out[i][1] = metadata_u16((double) xy[i]->y * 50000.0);
    }
    md.MaxMasteringLuminance = metadata_u32((double) hdr.max_luma);
    md.MinMasteringLuminance = metadata_u32((double) hdr.min_luma * 10000.0);
    md.MaxContentLightLevel = metadata_u16((double) hdr.max_cll);
    md.MaxFrameAverageLightLevel = metadata_u16((double) hdr.max_fall);
    return md;
}

// Sets the colour space and HDR metadata on the swap chain itself. False
// from *csp_ok or *md_ok when that step failed or the interface is missing.
void apply_to_swapchain(qv_swapchain_d3d11 *p, IDXGISwapChain3 *sc3, const d3d11_csp_map &map,
                        bool *csp_ok, bool *md_ok)
{
    d3d11_ctx *ctx = p->ctx;
    *csp_ok = D3D11_OK(ctx, sc3->SetColorSpace1(map.d3d11_csp));

    IDXGISwapChain4 *sc4 = nullptr;
    if (FAILED(sc3->QueryInterface(IID_PPV_ARGS(&sc4)))) {
        sc4 = nullptr;
        QV_TRACE(p->log, "v4 swap chain interface is not available, skipping HDR10 metadata "
                         "configuration.");
        *md_ok = false;
        return;
    }

    // The else branch matters as much as this one: it clears metadata left by an earlier HDR
    // configuration, which would otherwise stay on the swap chain after a switch to SDR.
    if (qv_color_space_is_hdr(&map.color_space)) {
        DXGI_HDR_METADATA_HDR10 md = hdr10_metadata(map.color_space.hdr);
        *md_ok = D3D11_OK(ctx, sc4->SetHDRMetaData(DXGI_HDR_METADATA_TYPE_HDR10, sizeof(md), &md));
    } else {
        *md_ok = D3D11_OK(ctx, sc4->SetHDRMetaData(DXGI_HDR_METADATA_TYPE_NONE, 0, nullptr));
    }
    d3d11_release(&sc4);
}

// Returns a new reference that the caller must release, or null when the interface is missing.
// That is an expected case, so the failure is not reported here.
IDXGISwapChain3 *query_v3(qv_swapchain_d3d11 *p)
{
    IDXGISwapChain3 *sc3 = nullptr;
    if (FAILED(p->swapchain->QueryInterface(IID_PPV_ARGS(&sc3))))
        return nullptr;
    return sc3;
}

bool format_supported(d3d11_ctx *ctx, DXGI_FORMAT format)
{
    UINT support = 0;
    if (!D3D11_OK(ctx, ctx->dev->CheckFormatSupport(format, &support)))
        return false;
    // Every bit of the mask has to be present. A format that can be rendered to but not displayed,
    // for example, is rejected.
    return (support & display_format_support) == display_format_support;
}

// Picks a configuration for the hint, checks that it is supported, stores it in csp_map and sets
// the colour space on the swap chain at once. The buffers are not touched here: reconfigure leaves
// the format change to d3d11_sw_resize, because a frame may be open now. csp must not be null.
void d3d11_sw_set_colorspace(qv_swapchain_d3d11 *p, const qv_color_space *csp, bool initial)
{
    if (p->locked)
        return;

    d3d11_ctx *ctx = p->ctx;
    // Kept for two uses: to detect a hint that changes nothing, and to restore the colour space if
    // the swap chain refuses the new one.
    const d3d11_csp_map old = p->csp_map;
    IDXGISwapChain3 *sc3 = query_v3(p);
    if (!sc3) {
        QV_TRACE(p->log, "v3 swap chain interface is not available, skipping color space "
                         "configuration.");
        // Without the v3 interface the swap chain cannot be told about a colour space, so the hint
        // is replaced by the unknown one instead of preparing buffers for PQ output.
        csp = &qv_color_space_unknown;
    }

    d3d11_csp_map map = {};
    // HDR hints become PQ in BT.2020 with 10-bit buffers, whatever their own transfer is. Linear
    // ones are excluded because the next branch presents linear light directly in float buffers.
    if (qv_color_space_is_hdr(csp) && csp->transfer != QV_COLOR_TRANSFER_LINEAR) {
        map.d3d11_csp = DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
        map.format = DXGI_FORMAT_R10G10B10A2_UNORM;
        map.color_space.primaries = QV_COLOR_PRIMARIES_BT_2020;
        map.color_space.transfer = QV_COLOR_TRANSFER_PQ;
        // The mastering and light-level fields are copied one by one, so anything else in the
        // hint's HDR data stays at zero in the reported colour space.
        map.color_space.hdr.prim = csp->hdr.prim;
        map.color_space.hdr.min_luma = csp->hdr.min_luma;
        map.color_space.hdr.max_luma = csp->hdr.max_luma;
        map.color_space.hdr.max_cll = csp->hdr.max_cll;
        map.color_space.hdr.max_fall = csp->hdr.max_fall;
    } else if (qv_color_primaries_is_wide_gamut(csp->primaries) ||
               csp->transfer == QV_COLOR_TRANSFER_LINEAR) {
        // Linear light with BT.709 primaries: colours outside BT.709 are expressed by components
        // below 0 or above 1, which is why a float format is needed. The reported primaries are
        // therefore BT.709 even for a wide-gamut hint.
        map.d3d11_csp = DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709;
        map.format = DXGI_FORMAT_R16G16B16A16_FLOAT;
        map.color_space.primaries = QV_COLOR_PRIMARIES_BT_709;
        map.color_space.transfer = QV_COLOR_TRANSFER_LINEAR;
    } else {
        map.d3d11_csp = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
        map.format = p->force_8bit_sdr ? DXGI_FORMAT_R8G8B8A8_UNORM : DXGI_FORMAT_R10G10B10A2_UNORM;
        map.color_space = qv_color_space_monitor;
    }

    // A hosting program may repeat the same hint for each frame. Leaving here avoids logging,
    // querying support and setting the colour space again, and leaves reconfigure as it was.
    if (map.d3d11_csp == old.d3d11_csp && map.format == old.format &&
        qv_color_space_equal(&map.color_space, &old.color_space))
        goto done;

    QV_INFO(p->log, "%s swap chain configuration%s: format: %s, color space: %s.",
            initial ? "Initial" : "New", initial ? "" : " received from hint",
            d3d11_format_name(map.format), d3d11_csp_name(map.d3d11_csp));

    {
        // These variables live in their own block because C++ does not allow the goto above to
        // jump past their initialisation while they are still in scope at the label.
        const bool fmt_ok = format_supported(ctx, map.format);
        bool csp_ok = true;
        if (sc3) {
            UINT flags = 0;
            // The call can succeed and still report no support, so the PRESENT flag has to be
            // tested as well. Without sc3 there is nothing to ask, and csp_ok stays true.
            csp_ok = D3D11_OK(ctx, sc3->CheckColorSpaceSupport(map.d3d11_csp, &flags)) &&
                     (flags & DXGI_SWAP_CHAIN_COLOR_SPACE_SUPPORT_FLAG_PRESENT);
        }
        if (!fmt_ok || !csp_ok) {
            QV_ERR(p->log, "New swap chain configuration was deemed not supported: format: %s, "
                           "color space: %s. Failling back to 8bit RGB.",
                   fmt_ok ? "supported" : "unsupported", csp_ok ? "supported" : "unsupported");
            // Either failure replaces the whole map. Keeping only the supported half could pair,
            // say, PQ output with 8-bit SDR buffers.
            map = fallback_map();
        }
    }

    p->csp_map = map;
    p->reconfigure = true;
    if (sc3) {
        bool csp_set = false, md_set = false;
        apply_to_swapchain(p, sc3, map, &csp_set, &md_set);
        if (!csp_set) {
            // The swap chain still shows the old colour space, so frames must go on reporting that
            // one. The new format is kept, and the next resize still applies it.
            p->csp_map = old;
            p->csp_map.format = map.format;
        }
        // Frames must not announce HDR metadata that the swap chain did not accept. The primaries
        // and transfer stay as they are.
        if (!md_set)
            p->csp_map.color_space.hdr = qv_hdr_metadata_empty;
    }

done:
    d3d11_release(&sc3);
    d3d11_flush_messages(ctx, "After colorspace hint");
}

// ---------------------------------------------------------------------------
// Operations

void d3d11_sw_destroy(qv_swapchain sw)
{
    qv_swapchain_d3d11 *p = sw_of(sw);
    // A frame may still be open if the host never submitted it. Its wrapped texture holds a
    // reference to the back buffer, so it goes before the swap chain and its gpu are let go.
    if (p->backbuffer)
        qv_tex_destroy(p->gpu, &p->backbuffer);
    d3d11_release(&p->swapchain);
    qv_free(p);
}

int d3d11_sw_latency(qv_swapchain sw)
{
    qv_swapchain_d3d11 *p = sw_of(sw);
    UINT latency = 0;
    // Returns 0 both when there is no DXGI device and when the query fails, so callers cannot tell
    // these cases from a real value of 0.
    if (!p->ctx->dxgi_dev ||
        !D3D11_OK(p->ctx, p->ctx->dxgi_dev->GetMaximumFrameLatency(&latency)))
        return 0;
    return (int) latency;
}

// Brings the buffers to the requested size and to csp_map.format. Width and height are in-out: on
// success they hold the size in use, on failure they are left unchanged. With 1280x1080 buffers, a
// request for 0x720 gives 1280x720.
bool d3d11_sw_resize(qv_swapchain sw, int *width, int *height)
{
    qv_swapchain_d3d11 *p = sw_of(sw);
    d3d11_ctx *ctx = p->ctx;

    DXGI_SWAP_CHAIN_DESC desc = {};
    if (!D3D11_OK(ctx, p->swapchain->GetDesc(&desc)))
        return false;
    // A side that is 0 (or not a size at all) keeps the buffers' one.
    const UINT w = *width > 0 ? (UINT) *width : desc.BufferDesc.Width;
    const UINT h = *height > 0 ? (UINT) *height : desc.BufferDesc.Height;

    // A format difference forces ResizeBuffers even when the size is unchanged. If both already
    // match, the pending reconfiguration is complete and the function succeeds, even while a frame
    // is open.
    if (desc.BufferDesc.Format != p->csp_map.format) {
        QV_INFO(p->log, "Attempting to reconfigure swap chain format: %s -> %s",
                d3d11_format_name(desc.BufferDesc.Format), d3d11_format_name(p->csp_map.format));
    } else if (w == desc.BufferDesc.Width && h == desc.BufferDesc.Height) {
        *width = (int) w;
        *height = (int) h;
        p->reconfigure = false;
        return true;
    }

    // ResizeBuffers fails while references to the back buffers remain, and an open frame holds one
    // through its wrapped texture.
    if (p->backbuffer) {
        QV_ERR(p->log, "Tried resizing the swapchain while a frame was in progress! Please "
                       "submit the current frame first.");
        return false;
    }

    // Buffer count and flags are passed on from the current description, so only the size and
    // format can change.
    HRESULT hr = p->swapchain->ResizeBuffers(desc.BufferCount, w, h, p->csp_map.format, desc.Flags);
    if (FAILED(hr))
        hr = d3d11_after_error(ctx, hr);
    // Only an invalid-argument error on a format other than 8-bit is retried, as it may mean the
    // format was refused. Other errors go to the branch below, which leaves reconfigure set if it
    // was, so the next start_frame tries again.
    if (hr == E_INVALIDARG && p->csp_map.format != DXGI_FORMAT_R8G8B8A8_UNORM) {
        QV_WARN(p->log, "Reconfiguring the swapchain failed, re-trying with R8G8B8A8_UNORM "
                        "fallback.");
        if (!D3D11_OK(ctx, p->swapchain->ResizeBuffers(desc.BufferCount, w, h,
                                                       DXGI_FORMAT_R8G8B8A8_UNORM, desc.Flags)))
            return false;

        // The buffers are 8-bit SDR now: the swap chain must no longer show
        // them as PQ or linear, nor carry HDR10 metadata.
        p->csp_map = fallback_map();
        // Without the lock, the next hint could choose the refused format again and repeat the
        // failed resize.
        p->locked = true;
        if (IDXGISwapChain3 *sc3 = query_v3(p)) {
            bool csp_set = false, md_set = false;
            apply_to_swapchain(p, sc3, p->csp_map, &csp_set, &md_set);
            d3d11_release(&sc3);
        }
    } else if (FAILED(hr)) {
        char text[D3D11_HRESULT_TEXT] = {};
        QV_ERR(p->log, "Reconfiguring the swapchain failed with error: %s",
               d3d11_hresult_str(text, sizeof(text), hr));
        return false;
    }

    *width = (int) w;
    *height = (int) h;
    p->reconfigure = false;
    return true;
}

void d3d11_sw_colorspace_hint(qv_swapchain sw, const qv_color_space *csp)
{
    d3d11_sw_set_colorspace(sw_of(sw), csp, false);
}

// The deepest component decides, so a narrow alpha channel does not lower the result: depths of
// 10, 10, 10 and 2 give 10.
int max_component_depth(qv_fmt fmt)
{
    int depth = 0;
    for (int i = 0; i < fmt->num_components; i++)
        depth = std::max(depth, fmt->component_depth[i]);
    return depth;
}

// Opens a frame on the current back buffer. The order matters: a pending reconfiguration must run
// before GetBuffer, because ResizeBuffers cannot work once a buffer reference is held. out_frame
// is written only on success, and its fbo belongs to the swapchain until d3d11_sw_submit_frame.
bool d3d11_sw_start_frame(qv_swapchain sw, qv_swapchain_frame *out_frame)
{
    qv_swapchain_d3d11 *p = sw_of(sw);
    d3d11_ctx *ctx = p->ctx;

    if (ctx->is_failed)
        return false;
    if (p->backbuffer) {
        QV_ERR(p->log, "Attempted calling `qv_swapchain_start_frame` while a frame was already "
                       "in progress! Call `qv_swapchain_submit_frame` first.");
        return false;
    }

    if (p->reconfigure) {
        // Zero for both sides means keep the current size, so only the format is changed.
        int w = 0, h = 0;
        if (!d3d11_sw_resize(sw, &w, &h))
            return false;
    }

    // Index 0 is the buffer to render to in Direct3D 11, in the flip model too, so the code never
    // tracks a buffer index.
    ID3D11Texture2D *buffer = nullptr;
    if (!D3D11_OK(ctx, p->swapchain->GetBuffer(0, IID_PPV_ARGS(&buffer))))
        return false;
    qv_d3d11_wrap_params wp = {};
    wp.tex = buffer;
    p->backbuffer = qv_d3d11_wrap(p->gpu, &wp);
    d3d11_release(&buffer); // the texture holds its own reference
    if (!p->backbuffer)
        return false;

    const int depth = max_component_depth(p->backbuffer->params.format);
    *out_frame = {};
    out_frame->fbo = p->backbuffer;
    out_frame->flipped = false;
    out_frame->color_repr.sys = QV_COLOR_SYSTEM_RGB;
    out_frame->color_repr.levels = QV_COLOR_LEVELS_FULL;
    out_frame->color_repr.alpha = QV_ALPHA_UNKNOWN;
    // Taken from the actual texture, not from csp_map, so the reported depth matches the buffer
    // being drawn to.
    out_frame->color_repr.bits.sample_depth = depth;
    out_frame->color_repr.bits.color_depth = depth;
    out_frame->color_repr.bits.bit_shift = 0;
    out_frame->color_repr.dovi = nullptr;
    out_frame->color_space = p->csp_map.color_space;
    return true;
}

// Closes the frame by dropping the wrapper. start_frame and a real resize refuse to run while
// p->backbuffer is set, so this must come before either. Nothing is shown until
// d3d11_sw_swap_buffers.
bool d3d11_sw_submit_frame(qv_swapchain sw)
{
    qv_swapchain_d3d11 *p = sw_of(sw);
    qv_tex_destroy(p->gpu, &p->backbuffer);
    return !p->ctx->is_failed;
}

void d3d11_sw_swap_buffers(qv_swapchain sw)
{
    qv_swapchain_d3d11 *p = sw_of(sw);
    // A sync interval of 1 waits for vertical blank. The function returns nothing, so a failure is
    // handled by D3D11_HR alone and not reported to the caller.
    D3D11_HR(p->ctx, p->swapchain->Present(1, 0));
}

const qv_swapchain_fns d3d11_swapchain_fns = {
    .destroy = d3d11_sw_destroy,
    .latency = d3d11_sw_latency,
    .resize = d3d11_sw_resize,
    .colorspace_hint = d3d11_sw_colorspace_hint,
    .start_frame = d3d11_sw_start_frame,
    .submit_frame = d3d11_sw_submit_frame,
    .swap_buffers = d3d11_sw_swap_buffers,
};

// ---------------------------------------------------------------------------
// Creation

DXGI_FORMAT initial_format(d3d11_ctx *ctx, bool force_8bit_sdr)
{
    if (force_8bit_sdr)
        return DXGI_FORMAT_R8G8B8A8_UNORM;
    return format_supported(ctx, DXGI_FORMAT_R10G10B10A2_UNORM) ? DXGI_FORMAT_R10G10B10A2_UNORM
                                                                 : DXGI_FORMAT_R8G8B8A8_UNORM;
}

// The DXGI objects a new swap chain is made from.
struct sw_factory {
    IDXGIDevice1 *dxgi_dev;
    IDXGIAdapter1 *adapter;
    IDXGIFactory1 *factory;
    IDXGIFactory2 *factory2; // NULL before DXGI 1.2
};

// Takes a partly filled struct too: create_swapchain calls it when the lookup chain stops halfway.
void release_factory(sw_factory *f)
{
    d3d11_release(&f->factory2);
    d3d11_release(&f->factory);
    d3d11_release(&f->adapter);
    d3d11_release(&f->dxgi_dev);
}

// One attempt at creating the swap chain in the flip or bit-block model.
HRESULT create_swapchain_once(qv_swapchain_d3d11 *p, const sw_factory &f,
                              const qv_d3d11_swapchain_params &params, UINT w, UINT h,
                              DXGI_FORMAT format, bool flip, IDXGISwapChain **out)
{
    d3d11_ctx *ctx = p->ctx;
    const qv_gpu_d3d11 *gpu = d3d11_gpu_of(p->gpu);

    // The older creation path: always bit-block with one buffer, and always for params.window,
    // since core windows and composition need the factory2 methods. flip is false here because
    // create_swapchain derives it from factory2.
    if (!f.factory2) {
        DXGI_SWAP_CHAIN_DESC desc = {};
        desc.BufferDesc.Width = w;
        desc.BufferDesc.Height = h;
        desc.BufferDesc.RefreshRate.Numerator = 0;
        desc.BufferDesc.RefreshRate.Denominator = 0;
        desc.BufferDesc.Format = format;
        desc.SampleDesc.Count = 1;
        desc.SampleDesc.Quality = 0;
        desc.BufferUsage = DXGI_USAGE_SHADER_INPUT | DXGI_USAGE_RENDER_TARGET_OUTPUT;
        desc.BufferCount = 1;
        desc.OutputWindow = params.window;
        desc.Windowed = TRUE;
        desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        desc.Flags = params.flags;
        return f.factory->CreateSwapChain(ctx->dev, &desc, out);
    }

    DXGI_SWAP_CHAIN_DESC1 desc = {};
    desc.Width = w;
    desc.Height = h;
    desc.Format = format;
    desc.Stereo = FALSE;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.BufferUsage = DXGI_USAGE_SHADER_INPUT | DXGI_USAGE_RENDER_TARGET_OUTPUT;
    // Unordered access to the back buffer is requested only from feature level 11_0 upwards.
    if (gpu->fl >= D3D11_FL_11_0)
        desc.BufferUsage |= DXGI_USAGE_UNORDERED_ACCESS;
    desc.Scaling = DXGI_SCALING_STRETCH;
    desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
    desc.Flags = params.flags;

    if (flip) {
        UINT latency = 0;
        D3D11_HR(ctx, f.dxgi_dev->GetMaximumFrameLatency(&latency));
        // The flip model needs two buffers; a negative extra count cannot
        // take it below that.
        const int64_t count = (int64_t) latency + params.extra_buffers + 1;
        // The sum is signed 64-bit so that a negative extra count cannot wrap the unsigned
        // latency. Latency 3 with 0 extra gives 4 buffers, latency 1 with -5 extra gives -3 and is
        // raised to 2, and latency 16 with 0 extra gives 17 and is cut to 16.
        desc.BufferCount = (UINT) std::clamp<int64_t>(count, min_flip_buffers,
                                                      max_swapchain_buffers);
        // FLIP_DISCARD exists from Windows 10 on; earlier systems with the flip model have only
        // FLIP_SEQUENTIAL.
        desc.SwapEffect = d3d11_windows_at_least(10, 0, 0) ? DXGI_SWAP_EFFECT_FLIP_DISCARD
                                                           : DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
    } else {
        desc.BufferCount = 1;
        desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    }

    IDXGISwapChain1 *sc1 = nullptr;
    HRESULT hr;
    // The window wins if both targets are set, and with neither the swap chain is made for
    // composition.
    if (params.window) {
        hr = f.factory2->CreateSwapChainForHwnd(ctx->dev, params.window, &desc, nullptr, nullptr,
                                                &sc1);
    } else if (params.core_window) {
        hr = f.factory2->CreateSwapChainForCoreWindow(ctx->dev, params.core_window, &desc,
                                                      nullptr, &sc1);
    } else {
        hr = f.factory2->CreateSwapChainForComposition(ctx->dev, &desc, nullptr, &sc1);
    }
    if (FAILED(hr))
        return hr;
    // On success the caller's pointer has its own reference, so sc1 can be released whatever the
    // result.
    hr = D3D11_HR(ctx, sc1->QueryInterface(IID_PPV_ARGS(out)));
    d3d11_release(&sc1);
    return hr;
}

// Finds the factory behind the device, settles the size and tries to create the swap chain, first
// in the flip model when that is possible. Returns one reference owned by the caller, or null on
// failure.
IDXGISwapChain *create_swapchain(qv_swapchain_d3d11 *p, const qv_d3d11_swapchain_params &params,
                                 DXGI_FORMAT format)
{
    d3d11_ctx *ctx = p->ctx;
    sw_factory f = {};
    IDXGISwapChain *swapchain = nullptr;

    // The factory is reached through the device's own adapter, because DXGI needs the swap chain
    // to come from the factory the device was made with.
    if (!D3D11_OK(ctx, ctx->dev->QueryInterface(IID_PPV_ARGS(&f.dxgi_dev))) ||
        !D3D11_OK(ctx, f.dxgi_dev->GetParent(IID_PPV_ARGS(&f.adapter))) ||
        !D3D11_OK(ctx, f.adapter->GetParent(IID_PPV_ARGS(&f.factory)))) {
        release_factory(&f);
        return nullptr;
    }
    if (FAILED(f.factory->QueryInterface(IID_PPV_ARGS(&f.factory2))))
        f.factory2 = nullptr;
    bool flip = f.factory2 && !params.blit;

    int w = params.width, h = params.height;
    // The window is measured only if both sides are 0. If just one is, it becomes 1 below: a
    // request for 0x720 gives 1x720.
    if (!w && !h && params.window && !d3d11_window_size(params.window, &w, &h))
        w = h = 1;
    w = std::max(w, 1);
    h = std::max(h, 1);

    // Runs at most twice: a failed flip attempt clears flip and goes round once more, and a failed
    // bit-block attempt ends the loop with swapchain null.
    for (;;) {
        HRESULT hr = create_swapchain_once(p, f, params, (UINT) w, (UINT) h, format, flip,
                                           &swapchain);
        if (SUCCEEDED(hr))
            break;
        swapchain = nullptr;
        hr = d3d11_after_error(ctx, hr);
        if (flip) {
            QV_DEBUG(p->log, "Failed to create flip-model swapchain, trying bitblt");
            flip = false;
            continue;
        }
        char text[D3D11_HRESULT_TEXT] = {};
        QV_FATAL(p->log, "Failed to create swapchain: %s",
                 d3d11_hresult_str(text, sizeof(text), hr));
        break;
    }

    // DXGI refuses association flags without a window.
    if (swapchain && params.window)
        D3D11_HR(ctx, f.factory->MakeWindowAssociation(params.window, window_association_flags));
    release_factory(&f);
    return swapchain;
}

} // namespace

// Creates the swapchain or adopts the host's, then applies an initial SDR configuration through
// the same path as later hints. A null params means defaults, which leads to a composition swap
// chain because no window is set. On failure everything acquired so far is released and null is
// returned.
qv_swapchain qv_d3d11_create_swapchain(qv_d3d11 d3d11, const qv_d3d11_swapchain_params *params)
{
    if (!d3d11)
        return nullptr;
    const qv_d3d11_swapchain_params defaults = {};
    if (!params)
        params = &defaults;

    d3d11_ctx *ctx = &d3d11_priv_of(d3d11)->ctx;
    qv_swapchain_d3d11 *p = qv_znew<qv_swapchain_d3d11>(nullptr);
    p->log = ctx->log;
    p->gpu = d3d11->gpu;
    p->impl = d3d11_swapchain_fns;
    p->ctx = ctx;
    p->force_8bit_sdr = params->force_8bit_sdr;

    const DXGI_FORMAT format = initial_format(ctx, params->force_8bit_sdr);
    DXGI_SWAP_CHAIN_DESC desc = {};
    if (params->swapchain) {
        p->swapchain = params->swapchain;
        // The extra reference makes both branches equal: p owns exactly one, which
        // d3d11_sw_destroy gives back, and the host keeps its own.
        p->swapchain->AddRef();
    } else {
        p->swapchain = create_swapchain(p, *params, format);
    }
    if (!p->swapchain || !D3D11_OK(ctx, p->swapchain->GetDesc(&desc))) {
        QV_FATAL(p->log, "Failed to create Direct3D 11 swapchain");
        d3d11_release(&p->swapchain);
        qv_free(p);
        return nullptr;
    }

    if (desc.SwapEffect == DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL ||
        desc.SwapEffect == DXGI_SWAP_EFFECT_FLIP_DISCARD)
        QV_INFO(p->log, "Using flip-model presentation");
    else
        QV_INFO(p->log, "Using bitblt-model presentation");
    // Records the real buffer format, which for a host's swap chain may differ from the one chosen
    // above. d3d11_sw_set_colorspace compares against it next, so this has to come first.
    p->csp_map.format = desc.BufferDesc.Format;

    d3d11_sw_set_colorspace(p, &qv_color_space_unknown, true);
    return p;
}

IDXGISwapChain *qv_d3d11_swapchain_unwrap(qv_swapchain sw)
{
    // The destroy pointer serves as a type tag, so a swapchain of another backend yields null
    // instead of a bad cast.
    if (!sw || sw->impl.destroy != d3d11_sw_destroy)
        return nullptr;
    IDXGISwapChain *swapchain = sw_of(sw)->swapchain;
    // The caller receives its own reference and must release it, and the pointer stays valid after
    // the swapchain is destroyed.
    swapchain->AddRef();
    return swapchain;
}
