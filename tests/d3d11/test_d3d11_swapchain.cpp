// Direct3D 11 swapchains on the stand-in: how the swap chain is created
// (flip or bit-block model, legacy factories, sizes, initial formats), the
// colour-space configurations when an interface or a call is missing, and
// the frame, resize and present cycle.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/d3d11.h>

#include "d3d11/common.h"
#include "d3d11/d3d11_fixture.h"
#include "swapchain.h"

namespace {

// Published DXGI values.
constexpr int dxgi_r10g10b10a2_unorm = 24;
constexpr int dxgi_r8g8b8a8_unorm = 28;
constexpr int dxgi_r16g16b16a16_float = 10;
// Discard is the bit-block effect here; the test treats each other effect value as flip model.
constexpr int effect_discard = 0, effect_flip_sequential = 3, effect_flip_discard = 4;
// A factory 2 swap chain is expected with 0x10 | 0x20 | 0x400 = 0x430, a legacy one with 0x30.
constexpr UINT usage_shader_input = 0x10, usage_render_target = 0x20, usage_uav = 0x400;
constexpr int csp_g22_p709 = 0, csp_g10_p709 = 1, csp_pq_p2020 = 12;
// TEXTURE2D | SHADER_SAMPLE | RENDER_TARGET | BLENDABLE | DISPLAY
constexpr UINT display_support = 0x20 | 0x200 | 0x4000 | 0x8000 | 0x80000;

// Stand-in windows carry their client size in the handle.
HWND window_of(unsigned w, unsigned h, uintptr_t tag = 1)
{
    // The height takes the low 16 bits and the width the 16 above, so 64 x 32 with tag 1 becomes
    // 0x100400020. A height over 65535 would spill into the width. The non-zero tag keeps even a 0
    // x 0 window from being a null handle, which the create test reads as "no window". The shift
    // by 32 needs a 64-bit uintptr_t.
    return reinterpret_cast<HWND>(tag << 32 | (uintptr_t) w << 16 | h);
}

qv_color_space hdr10_hint()
{
    qv_color_space csp = qv_color_space_hdr10;
    // The preset replaces the whole hdr member, so it has to come before the single fields below
    // or it would wipe them.
    csp.hdr = qv_hdr_metadata_hdr10;
    csp.hdr.prim.white = { 0.3127f, 0.3290f };
    csp.hdr.min_luma = 0.005f;
    csp.hdr.max_luma = 1000.0f;
    csp.hdr.max_cll = 800.0f;
    csp.hdr.max_fall = 200.0f;
    return csp;
}

// Linear BT.709 with zeroed HDR metadata: the hint that asks for the fp16 format and the G10
// colour space.
const qv_color_space linear_hint = { QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_LINEAR, {} };

// How a swap chain is created, one case per world.
TEST(D3D11SwapchainCreate, ModelSizeAndFormatFollowTheSystem)
{
    // Rows fill this by position, so a new field has to go into every row at the same place. The
    // flags sit next to each other as plain bools, and a swapped pair would still compile.
    struct create_case {
        const char *name;
        // world
        uint32_t windows_major, windows_minor;
        // Each of these takes away one capability: flip-model creation, the IDXGIFactory2
        // interface, or 10-bit scan-out.
        bool refuse_flip, no_factory2, r10_unsupported;
        // params
        HWND window;
        // Zero for both sizes takes the size of the window. With one of them given, the other
        // becomes 1 and not the window's: 20 x 0 on a 64 x 32 window gives 20 x 1.
        int width, height, extra;
        bool blit, force_8bit;
        // expected
        bool legacy, hwnd;
        // Also decides which "Using ...-model presentation" message the test looks for.
        int effect;
        UINT buffers, w, h;
        int format;
        // True just when flip was tried and refused. Choosing bit-block from the start, by request
        // or for lack of IDXGIFactory2, doesn't count.
        bool fell_back;
    };
    // Flip rows get 4 buffers with no extras and 5 with one extra, while bit-block rows get 1. A 0
    // x 0 window is raised to 1 x 1. Windows 8.1 reports 6.3 and gets the sequential flip effect,
    // as flip-discard needs Windows 10. Rows with a null window go through composition and give
    // their size explicitly.
    const create_case cases[] = {
        { "flip, Windows 10", 10, 0, false, false, false, window_of(64, 32), 0, 0, 1, false,
          false, false, true, effect_flip_discard, 5, 64, 32, dxgi_r10g10b10a2_unorm, false },
        { "flip, Windows 8.1", 6, 3, false, false, false, window_of(64, 32), 0, 0, 0, false,
          false, false, true, effect_flip_sequential, 4, 64, 32, dxgi_r10g10b10a2_unorm, false },
        { "0x0 window", 10, 0, false, false, false, window_of(0, 0), 0, 0, 0, false, false,
          false, true, effect_flip_discard, 4, 1, 1, dxgi_r10g10b10a2_unorm, false },
        { "size given", 10, 0, false, false, false, window_of(64, 32), 20, 0, 0, false, false,
          false, true, effect_flip_discard, 4, 20, 1, dxgi_r10g10b10a2_unorm, false },
        { "flip refused", 10, 0, true, false, false, window_of(64, 32), 0, 0, 0, false, false,
          false, true, effect_discard, 1, 64, 32, dxgi_r10g10b10a2_unorm, true },
        { "bitblt asked", 10, 0, false, false, false, window_of(64, 32), 0, 0, 0, true, false,
          false, true, effect_discard, 1, 64, 32, dxgi_r10g10b10a2_unorm, false },
        { "no IDXGIFactory2", 10, 0, false, true, false, window_of(64, 32), 0, 0, 0, false,
          false, true, true, effect_discard, 1, 64, 32, dxgi_r10g10b10a2_unorm, false },
        { "force 8-bit", 10, 0, false, false, false, nullptr, 16, 8, 0, false, true, false,
          false, effect_flip_discard, 4, 16, 8, dxgi_r8g8b8a8_unorm, false },
        { "no 10-bit display", 10, 0, false, false, true, nullptr, 16, 8, 0, false, false, false,
          false, effect_flip_discard, 4, 16, 8, dxgi_r8g8b8a8_unorm, false },
    };

    for (const create_case &c : cases) {
        SCOPED_TRACE(c.name);
        standin::install();
        standin::world_state &ws = standin::world();
        ws.windows_major = c.windows_major;
        ws.windows_minor = c.windows_minor;
        ws.refuse_flip = c.refuse_flip;
        if (c.no_factory2)
            ws.refuse.push_back("IDXGIFactory2");
        // Comes after the world is filled in and before the device is created.
        standin::apply();
        log_capture logs(QV_LOG_TRACE);
        qv_d3d11 d3d11 = qv_d3d11_create(logs.log(), nullptr);
        ASSERT_NE(d3d11, nullptr) << logs.dump();
        // Clears just the display bit, 0x8C220 to 0xC220, so 10-bit can still be rendered to but
        // not shown, and creation has to choose 8-bit. It is set once the device exists, so only
        // the swap chain's own format check sees it.
        if (c.r10_unsupported)
            ws.format_support[dxgi_r10g10b10a2_unorm] = { display_support & ~0x80000u, 0 };
        // Forgets the calls made by device creation, so that the count further down covers the
        // swap chain alone.
        standin::clear_calls();

        qv_d3d11_swapchain_params sp = {};
        sp.window = c.window;
        sp.width = c.width;
        sp.height = c.height;
        sp.extra_buffers = c.extra;
        sp.blit = c.blit;
        sp.force_8bit_sdr = c.force_8bit;
        qv_swapchain sw = qv_d3d11_create_swapchain(d3d11, &sp);
        ASSERT_NE(sw, nullptr) << logs.dump();
        // Unwrap hands out a reference of its own, which the Release below pays back. Left out, it
        // would show up in the live-object check at the end.
        IDXGISwapChain *sc = qv_d3d11_swapchain_unwrap(sw);
        ASSERT_NE(sc, nullptr);
        const standin::swapchain_view v = standin::inspect_swapchain(sc);
        DXGI_SWAP_CHAIN_DESC desc = {};
        ASSERT_EQ(sc->GetDesc(&desc), S_OK);

        EXPECT_EQ(v.legacy, c.legacy);
        EXPECT_EQ(v.hwnd, c.hwnd);
        // A null window in the row stands for a composition swap chain.
        EXPECT_EQ(v.composition, !c.window);
        EXPECT_EQ((int) v.effect, c.effect);
        EXPECT_EQ(v.buffers, c.buffers);
        EXPECT_EQ(desc.BufferDesc.Width, c.w);
        EXPECT_EQ(desc.BufferDesc.Height, c.h);
        EXPECT_EQ((int) desc.BufferDesc.Format, c.format);
        EXPECT_EQ(desc.SampleDesc.Count, 1u);
        // Default feature level 11_1: unordered access on the new factories.
        const UINT usage = usage_shader_input | usage_render_target | (c.legacy ? 0 : usage_uav);
        EXPECT_EQ(desc.BufferUsage, usage);
        // The refused flip attempt and the bit-block retry make two calls. The name matches
        // window, composition and legacy creation alike, so each other row counts one.
        EXPECT_EQ(standin::count_calls("CreateSwapChain"), c.fell_back ? 2 : 1);
        // find gives a negative result when the message is absent, so ">= 0" turns it into a bool
        // to compare with the row's flag.
        EXPECT_EQ(logs.find("Failed to create flip-model swapchain, trying bitblt", QV_LOG_DEBUG) >=
                      0,
                  c.fell_back);
        // A composition swap chain has no window to associate.
        if (c.window) {
            EXPECT_TRUE(standin::has_call("MakeWindowAssociation(7)"));
        }
        const bool flip = c.effect != effect_discard;
        EXPECT_GE(logs.find(flip ? "Using flip-model presentation"
                                 : "Using bitblt-model presentation",
                            QV_LOG_INFO),
                  0)
            << logs.dump();
        sc->Release();

        qv_swapchain_destroy(&sw);
        qv_d3d11_destroy(&d3d11);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
        standin::uninstall();
    }
}

class D3D11SwapchainCycle : public D3d11Test {
protected:
    void SetUp() override
    {
        // The base set-up runs first, since create() works on what it prepares.
        D3d11Test::SetUp();
        ASSERT_NE(create(), nullptr) << logs.dump();
    }

    // A swapchain for a 64 x 32 window.
    qv_swapchain window_swapchain()
    {
        qv_d3d11_swapchain_params sp = {};
        // Everything else stays zero: the size comes from the window, no extra buffers are added
        // and flip model is used.
        sp.window = window_of(64, 32);
        return qv_d3d11_create_swapchain(d3d11, &sp);
    }

    int frame_format(const qv_swapchain_frame &frame)
    {
        // Reads the format from the texture that wraps the back buffer, so it shows what the frame
        // really got and not what a hint asked for. The tests call it between start and submit.
        return (int) d3d11_dxgi_format(frame.fbo->params.format);
    }
};

TEST_F(D3D11SwapchainCycle, FrameWrapsBackBufferZeroAndSubmitReleasesIt)
{
    qv_swapchain sw = window_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();
    IDXGISwapChain *sc = qv_d3d11_swapchain_unwrap(sw);
    ID3D11Texture2D *buf0 = nullptr;
    ASSERT_EQ(sc->GetBuffer(0, IID_PPV_ARGS(&buf0)), S_OK);
    // The baseline already includes the reference that GetBuffer gave this test, so a later match
    // means the frame left nothing behind.
    const ULONG idle_refs = standin::refs(buf0);

    qv_swapchain_frame frame;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame)) << logs.dump();
    ASSERT_NE(frame.fbo, nullptr);
    EXPECT_EQ(d3d11_tex_of(frame.fbo)->res, static_cast<ID3D11Resource *>(buf0));
    EXPECT_GT(standin::refs(buf0), idle_refs); // the texture's own references
    EXPECT_EQ(frame.fbo->params.w, 64);
    EXPECT_EQ(frame.fbo->params.h, 32);
    EXPECT_TRUE(frame.fbo->params.renderable);
    EXPECT_FALSE(frame.flipped);
    EXPECT_EQ(frame.color_repr.sys, QV_COLOR_SYSTEM_RGB);
    EXPECT_EQ(frame.color_repr.levels, QV_COLOR_LEVELS_FULL);
    EXPECT_EQ(frame.color_repr.alpha, QV_ALPHA_UNKNOWN);
    // The 10-bit default format uses all its bits: sample and colour depth are both 10, with no
    // shift.
    EXPECT_EQ(frame.color_repr.bits.sample_depth, 10);
    EXPECT_EQ(frame.color_repr.bits.color_depth, 10);
    EXPECT_EQ(frame.color_repr.bits.bit_shift, 0);
    EXPECT_EQ(frame.color_repr.dovi, nullptr);
    // Without a hint the frame reports the plain SDR monitor space.
    EXPECT_TRUE(qv_color_space_equal(&frame.color_space, &qv_color_space_monitor));

    // Open frame: no resize, with the Part's text.
    int w = 32, h = 16;
    EXPECT_FALSE(qv_swapchain_resize(sw, &w, &h));
    EXPECT_GE(logs.find("Tried resizing the swapchain while a frame was in progress! Please "
                        "submit the current frame first.",
                        QV_LOG_ERROR),
              0)
        << logs.dump();

    // Submitting drops the frame's hold on the back buffer, which brings the count back to the
    // baseline.
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    EXPECT_EQ(standin::refs(buf0), idle_refs);
    // This test's own reference would block the resize as much as an open frame, so it has to go
    // first.
    buf0->Release();

    // The stand-in refuses to resize while a back buffer is referenced.
    standin::clear_calls();
    // The size is passed in and out: the request is 32 x 16, and the call writes back the size in
    // effect. The format stays at 24, as no hint is pending.
    ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h)) << logs.dump();
    EXPECT_TRUE(standin::has_call("ResizeBuffers(32x16," + std::to_string(dxgi_r10g10b10a2_unorm) +
                                  ")"));
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);

    // 0 x 0 keeps the size and changes nothing.
    standin::clear_calls();
    // Zeros on input act as a query, and the current 32 x 16 comes back in the same variables.
    w = h = 0;
    ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h));
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);
    EXPECT_FALSE(standin::has_call("ResizeBuffers"));

    qv_swapchain_swap_buffers(sw);
    qv_swapchain_swap_buffers(sw);
    // Each swap presents once, with sync interval 1 and no flags.
    EXPECT_EQ(standin::count_calls("Present(1,0)"), 2);
    EXPECT_EQ(standin::inspect_swapchain(sc).presents, 2);
    sc->Release();
    qv_swapchain_destroy(&sw);
}

// A hint acts in two steps. The colour space is set on the swap chain at once, but the new format
// needs ResizeBuffers, which waits for the next start_frame.
TEST_F(D3D11SwapchainCycle, HintTakesEffectAtTheNextFrame)
{
    qv_swapchain sw = window_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();
    standin::clear_calls();
    logs.clear();
    qv_swapchain_colorspace_hint(sw, &linear_hint);
    EXPECT_GE(logs.find("New swap chain configuration received from hint: format: "
                        "R16G16B16A16_FLOAT, color space: RGB_FULL_G10_NONE_P709.",
                        QV_LOG_INFO),
              0)
        << logs.dump();
    // The colour space call is already there while the buffers are untouched.
    EXPECT_TRUE(standin::has_call("SetColorSpace1(" + std::to_string(csp_g10_p709) + ")"));
    EXPECT_FALSE(standin::has_call("ResizeBuffers"));

    standin::clear_calls();
    qv_swapchain_frame frame;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame)) << logs.dump();
    // A reference to the live list, so it shows the calls recorded since the clear above.
    const std::vector<std::string> &calls = standin::world().calls;
    // Gives the index of the first call that starts with the prefix, or -1, so that two calls can
    // be compared by order.
    auto at = [&](const std::string &prefix) {
        for (size_t i = 0; i < calls.size(); i++)
            if (calls[i].rfind(prefix, 0) == 0)
                return (int) i;
        return -1;
    };
    // The size is kept and only the format changes: "ResizeBuffers(64x32,10)".
    const int resize = at("ResizeBuffers(64x32," + std::to_string(dxgi_r16g16b16a16_float) + ")");
    // Rules out -1 before the order check, which a missing resize would otherwise pass.
    ASSERT_GE(resize, 0);
    // The resize has to come before the buffer is fetched, or the frame would hold a buffer of the
    // old format. A missing GetBuffer gives -1 and fails here too.
    EXPECT_LT(resize, at("GetBuffer(0)"));
    EXPECT_GE(logs.find("Attempting to reconfigure swap chain format: R10G10B10A2_UNORM -> "
                        "R16G16B16A16_FLOAT",
                        QV_LOG_INFO),
              0)
        << logs.dump();
    EXPECT_EQ(frame_format(frame), dxgi_r16g16b16a16_float);
    EXPECT_EQ(frame.color_space.transfer, QV_COLOR_TRANSFER_LINEAR);
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));

    // Nothing pending: the next frame resizes nothing.
    standin::clear_calls();
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame));
    EXPECT_FALSE(standin::has_call("ResizeBuffers"));
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    qv_swapchain_destroy(&sw);
}

// Losing either the format or the colour space is enough to drop the whole configuration to 8-bit
// SDR, and the error names which of the two was missing.
TEST_F(D3D11SwapchainCycle, UnsupportedConfigurationsFallBackTo8Bit)
{
    struct support_case {
        const char *name;
        qv_color_space hint;
        int format;           // whose support is removed (-1: none)
        int csp;              // whose presentation support is removed (-1: none)
        const char *message;  // the two words of the error
    };
    // The first two rows remove one half of the linear configuration each; the last removes both
    // halves of HDR10, format 24 and colour space 12.
    const support_case cases[] = {
        { "linear without fp16", linear_hint, dxgi_r16g16b16a16_float, -1,
          "format: unsupported, color space: supported" },
        { "linear without G10", linear_hint, -1, csp_g10_p709,
          "format: supported, color space: unsupported" },
        { "HDR10 with neither", hdr10_hint(), dxgi_r10g10b10a2_unorm, csp_pq_p2020,
          "format: unsupported, color space: unsupported" },
    };
    for (const support_case &c : cases) {
        SCOPED_TRACE(c.name);
        qv_swapchain sw = window_swapchain();
        ASSERT_NE(sw, nullptr) << logs.dump();
        // Support is changed only after the swap chain exists, so creation still picks 10-bit and
        // the fallback is caused by the hint.
        standin::world().format_support.clear();
        standin::world().color_space_support.clear();
        if (c.format >= 0)
            standin::world().format_support[c.format] = { 0, 0 };
        if (c.csp >= 0)
            standin::world().color_space_support[c.csp] = 0;
        logs.clear();
        qv_swapchain_colorspace_hint(sw, &c.hint);
        EXPECT_GE(logs.find(std::string("New swap chain configuration was deemed not supported: ") +
                                c.message + ". Failling back to 8bit RGB.",
                            QV_LOG_ERROR),
                  0)
            << logs.dump();
        // The last colour space set counts here, since earlier ones stay in the list across rows.
        EXPECT_EQ(standin::world().color_spaces_set.back(), csp_g22_p709);
        // The fallback also resets the HDR metadata, so none from an earlier configuration stays
        // in force.
        EXPECT_EQ(standin::world().hdr_calls.back().type, DXGI_HDR_METADATA_TYPE_NONE);
        qv_swapchain_frame frame;
        ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame)) << logs.dump();
        EXPECT_EQ(frame_format(frame), dxgi_r8g8b8a8_unorm);
        // The frame reports what was really configured and not the refused hint.
        EXPECT_TRUE(qv_color_space_equal(&frame.color_space, &qv_color_space_monitor));
        EXPECT_TRUE(qv_swapchain_submit_frame(sw));
        qv_swapchain_destroy(&sw);
        // Without this reset the next row would create its swap chain with the support of this row
        // still missing.
        standin::world().format_support.clear();
        standin::world().color_space_support.clear();
    }
}

TEST_F(D3D11SwapchainCycle, WithoutV4InterfaceTheMetadataIsDropped)
{
    // Set before creation, so that the swap chain is made without the interface that carries HDR
    // metadata.
    standin::world().refuse = { "IDXGISwapChain4" };
    qv_swapchain sw = window_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();
    logs.clear();
    const qv_color_space hint = hdr10_hint();
    qv_swapchain_colorspace_hint(sw, &hint);
    EXPECT_GE(logs.find("v4 swap chain interface is not available, skipping HDR10 metadata "
                        "configuration.",
                        QV_LOG_TRACE),
              0)
        << logs.dump();
    // Only the metadata is skipped; the PQ colour space is still applied.
    EXPECT_EQ(standin::world().color_spaces_set.back(), csp_pq_p2020);
    EXPECT_TRUE(standin::world().hdr_calls.empty());

    qv_swapchain_frame frame;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame)) << logs.dump();
    EXPECT_EQ(frame_format(frame), dxgi_r10g10b10a2_unorm);
    EXPECT_EQ(frame.color_space.primaries, QV_COLOR_PRIMARIES_BT_2020);
    EXPECT_EQ(frame.color_space.transfer, QV_COLOR_TRANSFER_PQ);
    // The hint asked for 1000 nits, but the frame reports empty metadata because none reached the
    // swap chain. A renderer reading the frame thus doesn't count on values the display was never
    // told.
    EXPECT_TRUE(qv_hdr_metadata_equal(&frame.color_space.hdr, &qv_hdr_metadata_empty));
    EXPECT_EQ(frame.color_space.hdr.max_luma, 0.0f);
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    qv_swapchain_destroy(&sw);
}

// Format and colour space are applied separately, so one can succeed without the other. The frame
// has to describe the resulting mix.
TEST_F(D3D11SwapchainCycle, FailedColorSpaceKeepsTheOldOneWithTheNewFormat)
{
    qv_swapchain sw = window_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();
    standin::world().set_color_space_fails = true;
    logs.clear();
    qv_swapchain_colorspace_hint(sw, &linear_hint);
    EXPECT_GE(logs.find_part("SetColorSpace1"), 0) << logs.dump();
    EXPECT_GE(logs.count_level(QV_LOG_ERROR), 1);
    // Reset before the frame starts, so the failure touches the hint alone.
    standin::world().set_color_space_fails = false;

    qv_swapchain_frame frame;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame)) << logs.dump();
    EXPECT_EQ(frame_format(frame), dxgi_r16g16b16a16_float);
    // fp16 buffers with the SDR monitor space: the format change went through, the colour space
    // change did not.
    EXPECT_TRUE(qv_color_space_equal(&frame.color_space, &qv_color_space_monitor));
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));

    // A failed metadata call keeps the configuration without its metadata.
    standin::world().set_hdr_fails = true;
    // The swap chain is now fp16, so this hint also moves it back to 10-bit at the next frame.
    const qv_color_space hint = hdr10_hint();
    qv_swapchain_colorspace_hint(sw, &hint);
    EXPECT_GE(logs.find_part("SetHDRMetaData"), 0) << logs.dump();
    standin::world().set_hdr_fails = false;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame)) << logs.dump();
    EXPECT_EQ(frame_format(frame), dxgi_r10g10b10a2_unorm);
    EXPECT_EQ(frame.color_space.transfer, QV_COLOR_TRANSFER_PQ);
    EXPECT_TRUE(qv_hdr_metadata_equal(&frame.color_space.hdr, &qv_hdr_metadata_empty));
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    qv_swapchain_destroy(&sw);
}

TEST_F(D3D11SwapchainCycle, OtherResizeFailuresAreReported)
{
    qv_swapchain sw = window_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();
    // An error for which no 8-bit fallback is tried: the resize just fails and logs it.
    standin::world().resize_error = E_OUTOFMEMORY;
    logs.clear();
    int w = 10, h = 10;
    EXPECT_FALSE(qv_swapchain_resize(sw, &w, &h));
    char text[D3D11_HRESULT_TEXT] = {};
    // The expected text comes from the library's own formatter, so the check doesn't depend on how
    // the error is worded.
    d3d11_hresult_str(text, sizeof(text), E_OUTOFMEMORY);
    EXPECT_GE(logs.find(std::string("Reconfiguring the swapchain failed with error: ") + text,
                        QV_LOG_ERROR),
              0)
        << logs.dump();
    EXPECT_EQ(logs.find_part("R8G8B8A8_UNORM fallback"), -1);
    // The hint below is given while resizing works, so that the failure falls on start_frame.
    standin::world().resize_error = S_OK;

    // A hint pending when the resize fails fails the frame.
    qv_swapchain_colorspace_hint(sw, &linear_hint);
    standin::world().resize_error = E_OUTOFMEMORY;
    qv_swapchain_frame frame;
    // The failed start leaves no frame open, so it needs no submit before the next try.
    EXPECT_FALSE(qv_swapchain_start_frame(sw, &frame));
    standin::world().resize_error = S_OK;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame)) << logs.dump();
    // The pending format survived the failed frame and was applied on the retry, without a new
    // hint.
    EXPECT_EQ(frame_format(frame), dxgi_r16g16b16a16_float);
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    qv_swapchain_destroy(&sw);
}

// A swap chain passed in by the host is shared: the wrapper adds one reference and gives back just
// that one, and each unwrap adds one more for its caller.
TEST_F(D3D11SwapchainCycle, HostSwapchainAndUnwrapKeepTheirReferences)
{
    IDXGISwapChain *sc = standin::make_swapchain(DXGI_FORMAT_R8G8B8A8_UNORM, 48, 24);
    // The count before wrapping; the later checks are relative to it.
    const ULONG own = standin::refs(sc);
    qv_d3d11_swapchain_params sp = {};
    sp.swapchain = sc;
    sp.window = window_of(640, 480); // ignored: the swap chain is the host's
    qv_swapchain sw = qv_d3d11_create_swapchain(d3d11, &sp);
    ASSERT_NE(sw, nullptr) << logs.dump();
    EXPECT_EQ(standin::refs(sc), own + 1);
    EXPECT_FALSE(standin::has_call("CreateSwapChain"));
    // Window association is left to the host as well.
    EXPECT_FALSE(standin::has_call("MakeWindowAssociation"));
    EXPECT_GE(logs.find("Using flip-model presentation", QV_LOG_INFO), 0);

    IDXGISwapChain *out = qv_d3d11_swapchain_unwrap(sw);
    EXPECT_EQ(out, sc);
    EXPECT_EQ(standin::refs(sc), own + 2);
    out->Release();

    // The 8-bit buffers become 10-bit for the initial SDR configuration.
    qv_swapchain_frame frame;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame)) << logs.dump();
    // The width is the host's 48, not the 640 of the window in the parameters.
    EXPECT_EQ(frame.fbo->params.w, 48);
    EXPECT_EQ(frame_format(frame), dxgi_r10g10b10a2_unorm);
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));

    qv_swapchain_destroy(&sw);
    // Destroying the wrapper leaves the host's swap chain alive with its first count, and the test
    // then drops its own reference.
    EXPECT_EQ(standin::refs(sc), own);
    sc->Release();
}

TEST_F(D3D11SwapchainCycle, LatencyIsTheDevicesFrameLatency)
{
    // The frame latency set on a device created here.
    qv_d3d11_destroy(&d3d11);
    // The latency is a device parameter fixed at creation, so the fixture's device is replaced by
    // one made with these parameters.
    qv_d3d11_params params = qv_d3d11_default_params;
    params.max_frame_latency = 2;
    ASSERT_NE(create(&params), nullptr) << logs.dump();
    qv_swapchain sw = window_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();
    EXPECT_EQ(qv_swapchain_latency(sw), 2);
    IDXGISwapChain *sc = qv_d3d11_swapchain_unwrap(sw);
    EXPECT_EQ(standin::inspect_swapchain(sc).buffers, 3u); // latency + 0 extra + 1
    sc->Release();
    qv_swapchain_destroy(&sw);
}

} // namespace
