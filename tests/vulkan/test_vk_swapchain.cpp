// The Vulkan swapchain over a real X11 window: an Xvfb server started by the
// test, frames cleared, presented and read back from the X server, resizes,
// the present-mode fallback, frame-state mistakes of the host, recovery from
// a failed submission; and the surface format choice as a table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vulkan/vulkan_core.h>
#include <xcb/xcb.h>
#include <vulkan/vulkan_xcb.h>

#include <gtest/gtest.h>

#include <vorerovez/swapchain.h>
#include <vorerovez/vulkan.h>

#include "vulkan/common.h"
#include "vulkan/swapchain_formats.h"
#include "support/xvfb.h"
#include "vulkan/vk_fixture.h"

// Each test drives a swapchain through the same path: a fixture starts the X server, opens a
// window, builds a Vulkan instance, surface and device on it, and hands the test a device without
// a swapchain. The tests create that themselves and leave it in a shared field, which teardown
// releases before the device, surface and instance. Frames go start, clear, submit, swap. One test
// swaps the queue submission function for a stub that fails on demand. The format choice needs no
// window, so it only feeds hand-written lists to the chooser.
extern char **environ;

namespace {

// An Xvfb server on a free display number, stopped by the destructor.
class xvfb_server {
public:
    // The connection closes while its server still runs. The waitpid after the signal reaps the
    // child, so it is gone, and no zombie is left, before the next test starts its own.
    ~xvfb_server()
    {
        if (conn)
            xcb_disconnect(conn);
        // The pid is -1 before a spawn and after connect() has reaped the child. Passing -1 to
        // kill() would signal every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // The connection is tried only after a successful spawn, because connect() uses both the pid
    // and the display name that the spawn fills in.
    bool start() { return qv_test_spawn_xvfb(&pid, &display_) && connect(0); }

    xcb_connection_t *conn = nullptr;
    // Points into the setup data owned by the connection, so it is valid only while conn is open.
    xcb_screen_t *screen = nullptr;

private:
    bool connect(int)
    {
        // The server needs some time before it listens, so the connection is retried every 20 ms
        // for up to 10 seconds. A steady clock keeps the limit right if the system time is
        // changed.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) { // exited: display taken
                // The child is already reaped here, so its pid may be reused. Forgetting it keeps
                // the destructor from signalling an unrelated process.
                pid = -1;
                return false;
            }
            conn = xcb_connect(display_.c_str(), nullptr);
            // xcb_connect returns a connection object even on failure, so success has to be asked
            // for here, and a failed object still has to be released with xcb_disconnect below.
            if (!xcb_connection_has_error(conn)) {
                screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
                return true;
            }
            xcb_disconnect(conn);
            // Cleared so that the destructor does not disconnect the same object again if the
            // deadline passes now.
            conn = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    pid_t pid = -1;
    std::string display_;
};

// A window on the server, its Vulkan surface and a device that presents to
// it, with the validation layer on.
class SwapchainTest : public ::testing::Test {
protected:
    // The order follows the dependencies: server, window, instance, surface, device. A skip or
    // failed assertion leaves the later fields null, and TearDown still runs then.
    void SetUp() override
    {
        if (!vk_test_loader())
            GTEST_SKIP() << "no Vulkan loader";
        ASSERT_TRUE(x.start()) << "Xvfb did not start";

        win = xcb_generate_id(x.conn);
        const uint32_t values[] = { x.screen->black_pixel };
        // The size of 320x240 is what the resize test expects of its first frame, and the pixel
        // test reads the centre of it at (160, 120).
        xcb_create_window(x.conn, XCB_COPY_FROM_PARENT, win, x.screen->root, 0, 0, 320, 240, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen->root_visual, XCB_CW_BACK_PIXEL,
                          values);
        xcb_map_window(x.conn, win);
        // xcb only queues requests, so the flush is what sends the window's creation and mapping
        // to the server.
        xcb_flush(x.conn);

        qv_vk_inst_params ip = vk_test_inst_params();
        static const char *const exts[] = { "VK_KHR_surface", "VK_KHR_xcb_surface" };
        ip.extensions = exts;
        ip.num_extensions = 2;
        inst = qv_vk_inst_create(log.log, &ip);
        ASSERT_TRUE(inst);

        // The function belongs to an extension, so it is looked up through the instance that
        // enabled that extension.
        auto create_surface = reinterpret_cast<PFN_vkCreateXcbSurfaceKHR>(
            inst->get_proc_addr(inst->instance, "vkCreateXcbSurfaceKHR"));
        ASSERT_TRUE(create_surface);
        VkXcbSurfaceCreateInfoKHR sinfo = {};
        sinfo.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
        sinfo.connection = x.conn;
        sinfo.window = win;
        ASSERT_EQ(create_surface(inst->instance, &sinfo, nullptr, &surface), VK_SUCCESS);

        // The device has to come from the instance that owns the surface, so that instance and its
        // lookup function are passed in together with the surface.
        qv_vulkan_params vp = qv_vulkan_default_params;
        vp.instance = inst->instance;
        vp.get_proc_addr = inst->get_proc_addr;
        vp.surface = surface;
        vp.allow_software = true;
        vk = qv_vulkan_create(log.log, &vp);
        ASSERT_TRUE(vk);
        gpu = vk->gpu;
    }

    // Vulkan wants children destroyed before their parents: swapchain, device, surface, then
    // instance. The X connection is a member and closes only after this method, so it outlives the
    // surface made from it.
    void TearDown() override
    {
        qv_swapchain_destroy(&sw);
        qv_vulkan_destroy(&vk);
        // The surface is set only after the instance exists, so a non-null surface also means that
        // inst can be used for the lookup.
        if (surface) {
            auto destroy_surface = reinterpret_cast<PFN_vkDestroySurfaceKHR>(
                inst->get_proc_addr(inst->instance, "vkDestroySurfaceKHR"));
            destroy_surface(inst->instance, surface, nullptr);
        }
        qv_vk_inst_destroy(&inst);
        // Checked last so that errors reported during the destruction above count too.
        EXPECT_EQ(log.validation_errors, 0);
    }

    // Returns null when creation is refused. Tests keep a successful result in sw, where TearDown
    // destroys it.
    qv_swapchain make_swapchain(VkPresentModeKHR mode, int depth)
    {
        qv_vulkan_swapchain_params sp = {};
        sp.surface = surface;
        sp.present_mode = mode;
        sp.swapchain_depth = depth;
        return qv_vulkan_create_swapchain(vk, &sp);
    }

    // One frame cleared to `rgb`.
    bool frame(const float rgb[3])
    {
        qv_swapchain_frame f;
        if (!qv_swapchain_start_frame(sw, &f))
            return false;
        const float color[4] = { rgb[0], rgb[1], rgb[2], 1.0f };
        qv_tex_clear(gpu, f.fbo, color);
        // The result returned is that of the submission, and the swap follows whether it succeeded
        // or not.
        bool ok = qv_swapchain_submit_frame(sw);
        qv_swapchain_swap_buffers(sw);
        return ok;
    }

    // The window's pixel at (px, py) as 0xRRGGBB, read from the X server.
    uint32_t window_pixel(int px, int py)
    {
        // Asks for a single pixel with all planes, in the format that packs a whole pixel
        // together.
        xcb_get_image_cookie_t c = xcb_get_image(x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, win,
                                                 (int16_t) px, (int16_t) py, 1, 1, ~0u);
        xcb_get_image_reply_t *r = xcb_get_image_reply(x.conn, c, nullptr);
        // The masked result below never exceeds 0xFFFFFF, so this value cannot be mistaken for a
        // colour.
        if (!r)
            return 0xFFFFFFFF;
        uint32_t v = 0;
        // Copies at most four bytes and leaves the rest zero if the reply is shorter. On a
        // little-endian machine the bytes 00 00 FF 00 become 0x00FF0000, which is red.
        memcpy(&v, xcb_get_image_data(r), std::min(4, xcb_get_image_data_length(r)));
        // xcb allocates replies with malloc and leaves them to the caller to free.
        free(r);
        return v & 0xFFFFFF;
    }

    xvfb_server x;
    xcb_window_t win = 0;
    vk_test_log log;
    qv_vk_inst inst = nullptr;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    qv_vulkan vk = nullptr;
    qv_gpu gpu = nullptr;
    qv_swapchain sw = nullptr;
};

TEST_F(SwapchainTest, PresentsFramesThatReachTheWindow)
{
    sw = make_swapchain(VK_PRESENT_MODE_FIFO_KHR, 0);
    ASSERT_TRUE(sw);
    // A depth of 0 leaves the choice to the library, which is expected to settle on 3.
    EXPECT_EQ(qv_swapchain_latency(sw), 3);

    int presented = 0;
    for (int i = 0; i < 200; i++) {
        // The three channels cycle with periods 7, 5 and 3, so a colour repeats only after 105
        // frames. Frame 8, for example, is (1/6, 3/4, 1).
        const float rgb[3] = { (i % 7) / 6.0f, (i % 5) / 4.0f, (i % 3) / 2.0f };
        presented += frame(rgb);
    }
    EXPECT_EQ(presented, 200);

    // The last frame's colour is what the X server shows.
    const float red[3] = { 1.0f, 0.0f, 0.0f };
    const float blue[3] = { 0.0f, 0.0f, 1.0f };
    // Two colours in a row show that the window follows new frames: blue cannot be a leftover of
    // red.
    for (const float *rgb : { red, blue }) {
        ASSERT_TRUE(frame(rgb));
        qv_gpu_finish(gpu);
        uint32_t want = rgb == red ? 0xFF0000 : 0x0000FF, got = 0;
        // Finishing the GPU work does not mean the X server already shows the image, so the pixel
        // is polled for about a second. The last value read stays in got for the failure message.
        for (int tries = 0; tries < 100 && (got = window_pixel(160, 120)) != want; tries++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(got, want);
    }
}

TEST_F(SwapchainTest, FollowsWindowResizes)
{
    sw = make_swapchain(VK_PRESENT_MODE_FIFO_KHR, 2);
    ASSERT_TRUE(sw);
    const float grey[3] = { 0.5f, 0.5f, 0.5f };
    ASSERT_TRUE(frame(grey));

    qv_swapchain_frame f;
    // Opened by hand and left open, because the refusals below depend on a frame being in
    // progress.
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
    EXPECT_EQ(f.fbo->params.w, 320);
    EXPECT_EQ(f.fbo->params.h, 240);
    // Resizing from the thread that holds the frame would wait for itself.
    int w = 400, h = 300;
    EXPECT_FALSE(qv_swapchain_resize(sw, &w, &h));
    EXPECT_TRUE(log.contains("Cannot resize the swapchain between starting and submitting a frame!",
                             QV_LOG_ERROR));
    qv_swapchain_frame f2;
    // A second frame cannot start while the first is open, and the refusal must leave the first
    // one fit to submit.
    EXPECT_FALSE(qv_swapchain_start_frame(sw, &f2));
    ASSERT_TRUE(qv_swapchain_submit_frame(sw));
    EXPECT_FALSE(qv_swapchain_submit_frame(sw)); // no frame open

    const uint32_t size[] = { 400, 300 };
    // X takes the values in the order of the mask bits, so the width comes before the height.
    xcb_configure_window(x.conn, win, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_flush(x.conn);
    // The server handles requests in order, so once this reply arrives the resize has taken
    // effect. Without the round trip the swapchain could still see 320x240.
    free(xcb_get_input_focus_reply(x.conn, xcb_get_input_focus(x.conn), nullptr));

    // Both are passed by pointer and checked after the call, so they are set afresh following the
    // refused attempt.
    w = 400;
    h = 300;
    ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h));
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 300);
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
    EXPECT_EQ(f.fbo->params.w, 400);
    EXPECT_EQ(f.fbo->params.h, 300);
    ASSERT_TRUE(qv_swapchain_submit_frame(sw));
    // Ten frames go well past the depth of 2, so the resized swapchain is shown to keep running
    // beyond its first frame.
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(frame(grey));
}

TEST_F(SwapchainTest, RefusesBadParametersAndFallsBackToFifo)
{
    EXPECT_FALSE(make_swapchain(VK_PRESENT_MODE_FIFO_KHR, -1));
    EXPECT_TRUE(log.contains("Invalid swapchain depth -1", QV_LOG_ERROR));
    EXPECT_FALSE(qv_vulkan_create_swapchain(vk, nullptr));

    // X11 surfaces have no shared present modes.
    sw = make_swapchain(VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR, 1);
    ASSERT_TRUE(sw);
    // An unsupported mode is not an error: creation succeeds with a warning, and the requested
    // depth of 1 still holds.
    EXPECT_TRUE(log.contains("Requested swap mode unsupported by this device, falling back to "
                             "VK_PRESENT_MODE_FIFO_KHR",
                             QV_LOG_WARN));
    EXPECT_EQ(qv_swapchain_latency(sw), 1);
    const float c[3] = { 0.25f, 0.5f, 0.75f };
    for (int i = 0; i < 5; i++)
        EXPECT_TRUE(frame(c));
    // The window was not resized, so the swapchain still matches its surface.
    EXPECT_FALSE(qv_vulkan_swapchain_suboptimal(sw));
}

// Fails the n-th queue submission after arming.
PFN_vkQueueSubmit2 real_submit;
// Negative means disarmed. A value n lets n submissions through and fails the next one.
std::atomic<int> submits_until_failure{ -1 };

// Has the signature and calling convention of the entry point it replaces. A failing call returns
// before reaching the queue, so none of its work runs and none of its semaphores are signalled.
VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue queue, uint32_t count,
                                              const VkSubmitInfo2 *submits, VkFence fence)
{
    // fetch_sub returns the old value. Armed with 1, the first call sees 1 and goes through, the
    // second sees 0 and fails, leaving -1, so later calls pass again.
    if (submits_until_failure.load() >= 0 && submits_until_failure.fetch_sub(1) == 0)
        return VK_ERROR_DEVICE_LOST;
    return real_submit(queue, count, submits, fence);
}

TEST_F(SwapchainTest, RecoversFromAFailedSubmission)
{
    sw = make_swapchain(VK_PRESENT_MODE_FIFO_KHR, 2);
    ASSERT_TRUE(sw);
    const float c[3] = { 0.0f, 1.0f, 0.0f };
    ASSERT_TRUE(frame(c));

    vk_ctx *ctx = vk_ctx_of(vk);
    // Saved before the pointer is replaced, because the stub forwards to it.
    real_submit = ctx->QueueSubmit2KHR;
    ctx->QueueSubmit2KHR = failing_submit;

    // The image's hold submits first, then the frame's command: fail each in
    // turn; every later frame must acquire, render and present normally.
    for (int which : { 0, 1 }) {
        SCOPED_TRACE(which);
        qv_swapchain_frame f;
        ASSERT_TRUE(qv_swapchain_start_frame(sw, &f));
        const float color[4] = { 1, 1, 1, 1 };
        qv_tex_clear(gpu, f.fbo, color);
        // Armed only now, so that submissions made while starting or clearing the frame are not
        // counted.
        submits_until_failure = which;
        EXPECT_FALSE(qv_swapchain_submit_frame(sw));
        // Disarms the stub even if the count was not used up, so the recovery frames run on the
        // real function.
        submits_until_failure = -1;
        for (int i = 0; i < 8; i++)
            ASSERT_TRUE(frame(c)) << "frame " << i;
    }
    // Restored so that TearDown submits directly to the driver function.
    ctx->QueueSubmit2KHR = real_submit;
}

} // namespace

// The surface format choice on the lavapipe GPU, surface lists as a table.
TEST_F(VulkanTest, SurfaceFormatChoice)
{
    const VkSurfaceFormatKHR srgb8 = { VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR };
    const VkSurfaceFormatKHR hdr10 = { VK_FORMAT_A2B10G10R10_UNORM_PACK32,
                                       VK_COLOR_SPACE_HDR10_ST2084_EXT };
    // Pairs the HDR10 colour space with only 8 bits per channel, which has to be refused even when
    // nothing else is offered.
    const VkSurfaceFormatKHR pq8 = { VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_HDR10_ST2084_EXT };
    const VkSurfaceFormatKHR half_srgb = { VK_FORMAT_R16G16B16A16_SFLOAT,
                                           VK_COLOR_SPACE_SRGB_NONLINEAR_KHR };
    const VkSurfaceFormatKHR half_linear = { VK_FORMAT_R16G16B16A16_SFLOAT,
                                             VK_COLOR_SPACE_BT709_LINEAR_EXT };
    const VkSurfaceFormatKHR srgb10 = { VK_FORMAT_A2B10G10R10_UNORM_PACK32,
                                        VK_COLOR_SPACE_SRGB_NONLINEAR_KHR };
    const VkSurfaceFormatKHR ext_srgb = { VK_FORMAT_R16G16B16A16_SFLOAT,
                                          VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT };
    const VkSurfaceFormatKHR r8 = { VK_FORMAT_R8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR };

    const qv_color_space unknown = qv_color_space_unknown;
    const qv_color_space linear = { QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_LINEAR, {} };
    struct surf_case {
        const char *name;
        std::vector<VkSurfaceFormatKHR> formats;
        const qv_color_space *hint;
        // Index into formats of the entry to choose, or -1 if none will do. In the case "float in
        // a linear space" entry 0 is passed over for its non-linear space, so 1 is wanted.
        int want;
    } cases[] = {
        { "unknown hint: 8-bit sRGB over 10-bit HDR10", { srgb8, hdr10 }, &unknown, 0 },
        { "PQ hint: 10-bit HDR10", { srgb8, hdr10 }, &qv_color_space_hdr10, 1 },
        { "8-bit never carries HDR10", { pq8 }, &qv_color_space_hdr10, -1 },
        { "float needs a linear space", { half_srgb }, &unknown, -1 },
        { "float in a linear space", { half_srgb, half_linear }, &linear, 1 },
        { "deeper format wins among equals", { srgb8, srgb10 }, &unknown, 1 },
        { "unsupported colour spaces are skipped", { ext_srgb, srgb8 }, &linear, 1 },
        { "formats outside the list never", { r8 }, &unknown, -1 },
        { "the first of equal entries", { srgb8, srgb8 }, &unknown, 0 },
    };
    // Both HDR10 cases use the same list and differ only in the hint, which moves the choice from
    // entry 0 to entry 1. List order decides only between equal entries.
    for (const surf_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vk_choose_surf_format(gpu, c.formats.data(), (int) c.formats.size(), c.hint),
                  c.want);
    }

    qv_color_space space;
    EXPECT_TRUE(vk_map_color_space(VK_COLOR_SPACE_HDR10_HLG_EXT, &space));
    EXPECT_EQ(space.primaries, QV_COLOR_PRIMARIES_BT_2020);
    EXPECT_EQ(space.transfer, QV_COLOR_TRANSFER_HLG);
    // A colour space without a counterpart in the library is reported by the return value, so
    // space is not read after this call.
    EXPECT_FALSE(vk_map_color_space(VK_COLOR_SPACE_DOLBYVISION_EXT, &space));
}
