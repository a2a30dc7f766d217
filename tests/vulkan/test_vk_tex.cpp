// Vulkan textures on lavapipe: creation of each dimensionality (data read
// back through the driver), the image usage of each use, planar textures,
// the size limits the driver reports, polling of textures in flight, and the
// image barrier as the synchronisation validation layer judges it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/gpu.h>
#include <vorerovez/vulkan.h>

#include "vulkan/gpu.h"
#include "vulkan/vk_fixture.h"

namespace {

// Raw entry points for the driver's own answers, loaded through the system
// loader independently of the library.
struct raw_vk {
    // Fetched through the instance first, because the device-level functions below are looked up
    // with it.
    PFN_vkGetDeviceProcAddr GetDeviceProcAddr = nullptr;
    PFN_vkGetPhysicalDeviceFormatProperties GetPhysicalDeviceFormatProperties = nullptr;
    PFN_vkGetPhysicalDeviceImageFormatProperties GetPhysicalDeviceImageFormatProperties = nullptr;
    PFN_vkGetImageMemoryRequirements GetImageMemoryRequirements = nullptr;
    PFN_vkSignalSemaphore SignalSemaphore = nullptr;
    // Borrowed from the library's device along with physd, and not destroyed here.
    VkDevice dev = VK_NULL_HANDLE;
    VkPhysicalDevice physd = VK_NULL_HANDLE;

    // Takes physical-device functions from the instance and device functions from the device.
    // Returns false if one of them is missing, so a test never calls a null pointer.
    bool load(qv_vulkan vk)
    {
        PFN_vkGetInstanceProcAddr gipa = vk_test_loader();
        dev = vk->device;
        physd = vk->phys_device;
        GetDeviceProcAddr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(
            gipa(vk->instance, "vkGetDeviceProcAddr"));
        GetPhysicalDeviceFormatProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties>(
            gipa(vk->instance, "vkGetPhysicalDeviceFormatProperties"));
        GetPhysicalDeviceImageFormatProperties =
            reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties>(
                gipa(vk->instance, "vkGetPhysicalDeviceImageFormatProperties"));
        // The lookups below call through this pointer, so it has to be checked before the others.
        if (!GetDeviceProcAddr)
            return false;
        GetImageMemoryRequirements = reinterpret_cast<PFN_vkGetImageMemoryRequirements>(
            GetDeviceProcAddr(dev, "vkGetImageMemoryRequirements"));
        SignalSemaphore = reinterpret_cast<PFN_vkSignalSemaphore>(
            GetDeviceProcAddr(dev, "vkSignalSemaphore"));
        return GetPhysicalDeviceFormatProperties && GetPhysicalDeviceImageFormatProperties &&
               GetImageMemoryRequirements && SignalSemaphore;
    }
};

class VulkanTex : public VulkanTest {
protected:
    raw_vk raw;

    // Runs the base setup first, since loading the raw functions needs its device.
    void SetUp() override
    {
        VulkanTest::SetUp();
        // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to
        // be checked before vk is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(raw.load(vk));
    }

    // Starts from zeroed parameters, so each test enables just the uses it is about. A height or
    // depth of 0 means that the texture lacks that dimension.
    qv_tex_params params(const char *format, int w, int h, int d)
    {
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.d = d;
        tp.format = qv_find_named_fmt(gpu, format);
        tp.debug_tag = "texture test";
        return tp;
    }

    // Signals a timeline semaphore from the host. Vulkan requires the new value to be greater than
    // the current one. A failed assertion here returns only from this helper, not from the test
    // that called it.
    void signal(VkSemaphore sem, uint64_t value)
    {
        VkSemaphoreSignalInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        info.semaphore = sem;
        info.value = value;
        ASSERT_EQ(raw.SignalSemaphore(raw.dev, &info), VK_SUCCESS);
    }

    vk_ctx *ctx() { return vk_ctx_of(vk); }
};

// ---------------------------------------------------------------------------
// Creation

TEST_F(VulkanTex, CreatesEachDimensionWithItsData)
{
    struct dim_case {
        const char *name;
        int w, h, d;
        VkImageType type;
    };
    const dim_case cases[] = {
        { "1-D", 37, 0, 0, VK_IMAGE_TYPE_1D },
        { "2-D", 19, 11, 0, VK_IMAGE_TYPE_2D },
        { "3-D", 7, 5, 3, VK_IMAGE_TYPE_3D },
    };
    for (const dim_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A missing dimension counts as 1: the 1-D case has 37 texels and 148 bytes, the 3-D case
        // 7 * 5 * 3 = 105 texels and 420 bytes.
        const size_t texels = (size_t) c.w * std::max(c.h, 1) * std::max(c.d, 1);
        std::vector<uint8_t> data(texels * 4);
        // The pattern runs through all 256 byte values before it repeats, which is every 64
        // texels, so shifted or swapped rows show up in the comparison.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t) (i * 13 + 1);

        qv_tex_params tp = params("rgba8", c.w, c.h, c.d);
        tp.sampleable = true;
        tp.host_readable = true;
        tp.initial_data = data.data();
        qv_tex tex = qv_tex_create(gpu, &tp);
        ASSERT_NE(tex, nullptr);
        const qv_tex_vk *t = vk_tex_of(tex);
        EXPECT_EQ(t->type, c.type);
        // The data belongs to the caller and may be gone after creation, so the texture must not
        // keep a pointer to it.
        EXPECT_EQ(tex->params.initial_data, nullptr);
        EXPECT_NE(t->view, VK_NULL_HANDLE);
        EXPECT_FALSE(t->held);
        EXPECT_FALSE(t->external);
        EXPECT_EQ(t->aspect, (VkImageAspectFlags) VK_IMAGE_ASPECT_COLOR_BIT);

        VkFormat format = VK_FORMAT_UNDEFINED;
        VkImageUsageFlags usage = 0;
        VkImage img = qv_vulkan_unwrap(gpu, tex, &format, &usage);
        ASSERT_NE(img, VK_NULL_HANDLE);
        EXPECT_EQ(format, VK_FORMAT_R8G8B8A8_UNORM);
        // Sampling and host reading account for the first two bits. The destination bit comes from
        // the initial data, which has to be copied in although the texture is not host writable.
        EXPECT_EQ(usage, (VkImageUsageFlags) (VK_IMAGE_USAGE_SAMPLED_BIT |
                                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                              VK_IMAGE_USAGE_TRANSFER_DST_BIT));
        VkMemoryRequirements reqs;
        raw.GetImageMemoryRequirements(raw.dev, img, &reqs);
        // The driver may add padding and alignment, so the tight size is only a lower bound.
        EXPECT_GE(reqs.size, texels * 4);

        // Starts as zeros, while the data begins with 1, so a download that writes nothing is
        // noticed.
        std::vector<uint8_t> out(data.size(), 0);
        qv_tex_transfer_params down = {};
        down.tex = tex;
        down.ptr = out.data();
        ASSERT_TRUE(qv_tex_download(gpu, &down));
        EXPECT_EQ(out, data);
        qv_tex_destroy(gpu, &tex);
    }
}

TEST_F(VulkanTex, ImageUsageFollowsTheUsesAskedFor)
{
    struct use_case {
        const char *name;
        bool sampleable, renderable, storable, blit_src, blit_dst, host_readable, host_writable;
        VkImageUsageFlags usage;
        // Whether an image view is expected. Shaders and attachments go through a view, while
        // plain transfers address the image directly.
        bool view;
    };
    // Each row turns on one use, so a usage bit can be traced to its cause. The row without uses
    // still expects a transfer bit, because Vulkan does not allow an image with no usage at all.
    const use_case cases[] = {
        { "nothing", false, false, false, false, false, false, false,
          VK_IMAGE_USAGE_TRANSFER_DST_BIT, false },
        { "sampleable", true, false, false, false, false, false, false,
          VK_IMAGE_USAGE_SAMPLED_BIT, true },
        { "renderable", false, true, false, false, false, false, false,
          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, true },
        { "storable", false, false, true, false, false, false, false,
          VK_IMAGE_USAGE_STORAGE_BIT, true },
        { "blit source", false, false, false, true, false, false, false,
          VK_IMAGE_USAGE_TRANSFER_SRC_BIT, false },
        { "host readable", false, false, false, false, false, true, false,
          VK_IMAGE_USAGE_TRANSFER_SRC_BIT, false },
        { "blit destination", false, false, false, false, true, false, false,
          VK_IMAGE_USAGE_TRANSFER_DST_BIT, false },
        { "host writable", false, false, false, false, false, false, true,
          VK_IMAGE_USAGE_TRANSFER_DST_BIT, false },
    };
    for (const use_case &c : cases) {
        SCOPED_TRACE(c.name);
        qv_tex_params tp = params("rgba8", 8, 8, 0);
        tp.sampleable = c.sampleable;
        tp.renderable = c.renderable;
        tp.storable = c.storable;
        tp.blit_src = c.blit_src;
        tp.blit_dst = c.blit_dst;
        tp.host_readable = c.host_readable;
        tp.host_writable = c.host_writable;
        qv_tex tex = qv_tex_create(gpu, &tp);
        ASSERT_NE(tex, nullptr);
        VkImageUsageFlags usage = 0;
        // The format is not needed here, and its output pointer may be null.
        qv_vulkan_unwrap(gpu, tex, nullptr, &usage);
        // Compared for equality, so a bit too many fails as well as a missing one.
        EXPECT_EQ(usage, c.usage);
        EXPECT_EQ(vk_tex_of(tex)->view != VK_NULL_HANDLE, c.view);
        qv_tex_destroy(gpu, &tex);
    }
}

TEST_F(VulkanTex, PlanarTextureOwnsOnePlaneTexturePerPlane)
{
    qv_fmt nv12 = qv_find_named_fmt(gpu, "g8_br8_420");
    ASSERT_NE(nv12, nullptr);
    VkFormatProperties props;
    // The driver's own answer decides which half of the test runs. Zero optimal tiling features
    // mean that images of this format cannot be created with that tiling.
    raw.GetPhysicalDeviceFormatProperties(raw.physd, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, &props);

    qv_tex_params tp = params("g8_br8_420", 33, 17, 0);
    tp.sampleable = true;
    tp.host_writable = true;
    tp.host_readable = true;
    // Drops earlier messages, so the one looked for below must come from this creation.
    clear_log();
    qv_tex tex = qv_tex_create(gpu, &tp);
    if (!props.optimalTilingFeatures) {
        // The driver has no such image: creation says so and fails cleanly.
        EXPECT_EQ(tex, nullptr);
        EXPECT_TRUE(tlog->contains("Texture creation failed: not supported", QV_LOG_DEBUG));
        return;
    }
    ASSERT_NE(tex, nullptr);
    const qv_tex_vk *t = vk_tex_of(tex);
    // The parent holds the image but has no view, and its uses are cleared, because sampling and
    // transfers go through the plane textures.
    EXPECT_EQ(t->num_planes, 2);
    EXPECT_EQ(t->view, VK_NULL_HANDLE);
    EXPECT_FALSE(tex->params.sampleable);
    EXPECT_FALSE(tex->params.host_writable);
    const VkImage img = qv_vulkan_unwrap(gpu, tex, nullptr, nullptr);

    struct plane_case {
        int w, h;
        const char *format;
        VkImageAspectFlags aspect;
    };
    // The second plane is halved in both directions and rounded up: 33x17 gives (33 + 1) / 2 = 17
    // by (17 + 1) / 2 = 9. The odd size is there to catch rounding down.
    const plane_case planes[] = {
        { 33, 17, "r8", VK_IMAGE_ASPECT_PLANE_0_BIT },
        { 17, 9, "rg8", VK_IMAGE_ASPECT_PLANE_1_BIT },
    };
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        qv_tex plane = tex->planes[i];
        ASSERT_NE(plane, nullptr);
        EXPECT_EQ(plane->parent, tex);
        EXPECT_EQ(plane->params.w, planes[i].w);
        EXPECT_EQ(plane->params.h, planes[i].h);
        EXPECT_STREQ(plane->params.format->name, planes[i].format);
        EXPECT_EQ(vk_tex_of(plane)->aspect, planes[i].aspect);
        EXPECT_FALSE(vk_tex_of(plane)->held);
        EXPECT_TRUE(plane->params.sampleable);
        EXPECT_NE(vk_tex_of(plane)->view, VK_NULL_HANDLE);
        // Both planes share the parent's image and differ only in the aspect they address.
        EXPECT_EQ(qv_vulkan_unwrap(gpu, plane, nullptr, nullptr), img);

        // That is 33 * 17 * 1 = 561 bytes for the first plane and 17 * 9 * 2 = 306 for the second.
        const size_t size = (size_t) planes[i].w * planes[i].h * plane->params.format->texel_size;
        std::vector<uint8_t> data(size), out(size, 0);
        // The plane index shifts the pattern, so data that ended up in the other plane would not
        // match.
        for (size_t j = 0; j < size; j++)
            data[j] = (uint8_t) (j * 3 + i);
        qv_tex_transfer_params xfer = {};
        xfer.tex = plane;
        xfer.ptr = data.data();
        ASSERT_TRUE(qv_tex_upload(gpu, &xfer));
        // The same parameters serve both directions, and only the host pointer changes.
        xfer.ptr = out.data();
        ASSERT_TRUE(qv_tex_download(gpu, &xfer));
        EXPECT_EQ(out, data);
    }

    // An upload to a plane still in flight keeps the parent's image alive
    // after the owner let go of it.
    std::vector<uint8_t> data((size_t) 33 * 17, 0x5A);
    qv_tex_transfer_params xfer = {};
    xfer.tex = tex->planes[0];
    xfer.ptr = data.data();
    ASSERT_TRUE(qv_tex_upload(gpu, &xfer));
    qv_tex_destroy(gpu, &tex);
    // Lets the upload finish before the test ends. The host data stays in scope until after this
    // call.
    qv_gpu_finish(gpu);
}

TEST_F(VulkanTex, SizeBeyondTheFormatMaximumFailsWithTheDriverLimits)
{
    struct size_case {
        const char *name;
        VkImageType type;
        bool three_d;
    };
    const size_case cases[] = {
        { "2-D", VK_IMAGE_TYPE_2D, false },
        { "3-D", VK_IMAGE_TYPE_3D, true },
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.name);
        VkImageFormatProperties props = {};
        // Asks with the transfer destination usage because that is what a texture that is only
        // host writable gets, so the limits are those the backend sees.
        ASSERT_EQ(raw.GetPhysicalDeviceImageFormatProperties(
                      raw.physd, VK_FORMAT_R8G8B8A8_UNORM, c.type, VK_IMAGE_TILING_OPTIMAL,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT, 0, &props),
                  VK_SUCCESS);
        // Only the width is over the limit, by one. With a maximum of 16384 the 2-D request would
        // be 16385x1x0.
        const int w = (int) props.maxExtent.width + 1, h = 1, d = c.three_d ? 1 : 0;
        char expected[256];
        // The format is printed in hexadecimal: VK_FORMAT_R8G8B8A8_UNORM is 37 and appears as 25.
        snprintf(expected, sizeof(expected),
                 "Requested image size %dx%dx%d exceeds the maximum allowed dimensions "
                 "%dx%dx%d for vulkan image format %x",
                 w, h, d, (int) props.maxExtent.width, (int) props.maxExtent.height,
                 (int) props.maxExtent.depth, (unsigned) VK_FORMAT_R8G8B8A8_UNORM);

        // The front end's own limits would refuse this first; the backend
        // must refuse it by the driver's limits too.
        qv_tex_params tp = params("rgba8", w, h, d);
        tp.host_writable = true;
        clear_log();
        EXPECT_EQ(vk_tex_create(gpu, &tp), nullptr);
        EXPECT_TRUE(tlog->contains(expected, QV_LOG_ERROR)) << expected;
    }
}

TEST_F(VulkanTex, EmulatedTextureBeyondTheTexelBufferLimitFails)
{
    qv_fmt fmt = nullptr;
    // Stops at the first emulated format with four components, which matches the factor of 4 in
    // the check below.
    for (int i = 0; i < gpu->num_formats && !fmt; i++) {
        if (gpu->formats[i]->emulated && gpu->formats[i]->num_components == 4)
            fmt = gpu->formats[i];
    }
    if (!fmt)
        GTEST_SKIP() << "no emulated format";
    const int dim = (int) gpu->limits.max_tex_2d_dim;
    // The cast comes first so that the product is computed in 64 bits: 32768 * 32768 * 4 is 2^32
    // and would not fit in 32. If even the largest square fits, the failure cannot be provoked.
    if ((uint64_t) dim * dim * 4 <= gpu->limits.max_buffer_texels)
        GTEST_SKIP() << "texel buffers hold the largest texture";

    // Both sides are exactly at the 2-D limit, so the texture passes that check and only the texel
    // buffer limit is left to refuse it.
    qv_tex_params tp = params(fmt->name, dim, dim, 0);
    clear_log();
    EXPECT_EQ(qv_tex_create(gpu, &tp), nullptr);
    EXPECT_TRUE(tlog->contains("Failed creating texture with emulated texture format: texture "
                               "dimensions exceed maximum texel buffer size!", QV_LOG_ERROR));
}

// ---------------------------------------------------------------------------
// Polling and lifetime

TEST_F(VulkanTex, PollReportsBusyUntilTheCommandHasRun)
{
    qv_tex_params tp = params("rgba8", 8, 8, 0);
    // Gives the image the transfer destination usage that the layout in the barrier below
    // requires.
    tp.blit_dst = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    ASSERT_NE(tex, nullptr);
    // Nothing has used the texture yet, so it must not be reported busy.
    EXPECT_FALSE(qv_tex_poll(gpu, tex, 0));

    // A command that cannot start before the host signals the semaphore.
    VkSemaphore sem = timeline();
    ASSERT_NE(sem, VK_NULL_HANDLE);
    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "texture test", nullptr);
    ASSERT_NE(cmd, nullptr);
    // Holds back all stages of the command until the semaphore reaches 1, which keeps the texture
    // busy for as long as the test needs.
    vk_cmd_dep(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, vk_sync{ sem, 1 });
    vk_tex_barrier(gpu, cmd, tex, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_QUEUE_FAMILY_IGNORED);
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, cmd, false));
    // One reference belongs to the creator and one to the pending command.
    EXPECT_EQ(vk_tex_of(tex)->refcount.load(), 2);

    EXPECT_TRUE(qv_tex_poll(gpu, tex, 0));
    // With a timeout the poll waits, but the semaphore is still unsignalled, so the wait must run
    // out with the texture still busy.
    EXPECT_TRUE(qv_tex_poll(gpu, tex, 2000000));
    signal(sem, 1);
    // The unlimited wait can only return because the signal came first. In the other order the
    // test would hang.
    EXPECT_FALSE(qv_tex_poll(gpu, tex, UINT64_MAX));
    // The poll also has to process the finished command, which drops the command's reference.
    EXPECT_EQ(vk_tex_of(tex)->refcount.load(), 1);

    qv_tex_destroy(gpu, &tex);
    // The command that waits on the semaphore has completed by now, so destroying it is allowed.
    qv_vulkan_sem_destroy(gpu, &sem);
}

TEST_F(VulkanTex, TextureDestroyedInFlightLivesUntilItsCommandHasRun)
{
    qv_tex_params tp = params("rgba8", 8, 8, 0);
    tp.blit_dst = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    ASSERT_NE(tex, nullptr);
    const VkImage img = vk_tex_of(tex)->img;

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "texture test", nullptr);
    ASSERT_NE(cmd, nullptr);
    // Besides moving the image to the layout the clear needs, the barrier takes the reference that
    // keeps the texture alive after the destroy below.
    vk_tex_barrier(gpu, cmd, tex, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_QUEUE_FAMILY_IGNORED);
    VkClearColorValue color = {};
    VkImageSubresourceRange range = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
    ctx()->CmdClearColorImage(cmd->buf, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1,
                              &range);
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, cmd, false));

    // The validation layer reports an image destroyed before its command
    // was submitted or had run.
    qv_tex_destroy(gpu, &tex);
    // Waits for the clear to run, after which the command gives up the last reference to the
    // texture.
    qv_gpu_finish(gpu);
}

// ---------------------------------------------------------------------------
// The barrier

// The barrier's decisions against a mocked context, where lavapipe cannot
// show them: a write after reads in the same layout is only possible in the
// general layout, where the validation layer already warns about transfer
// reads, and lavapipe has no multi-planar image whose planes could be used.
std::vector<VkImageMemoryBarrier2> recorded_barriers;

// Stands in for the driver's barrier command. It copies each image barrier, since the array it
// receives need not outlive the call, and appends, so the list has to be cleared before each use.
void VKAPI_CALL record_barrier(VkCommandBuffer, const VkDependencyInfo *dep)
{
    for (uint32_t i = 0; i < dep->imageMemoryBarrierCount; i++)
        recorded_barriers.push_back(dep->pImageMemoryBarriers[i]);
}

// Plays the part of a completed command. Resetting the count matters because the command is reused
// for the next aspect, and its old callbacks would then run on a freed texture.
void run_callbacks(vk_cmd *cmd)
{
    for (const vk_callback &cb : cmd->callbacks)
        cb.run(cb.priv, cb.arg);
    cmd->callbacks.num = 0;
}

TEST(VulkanTexBarrier, RecordsWhatEachUseNeeds)
{
    // No device is involved: the context is zeroed memory with its constructor run in place, so it
    // has to be destroyed and freed by hand at the end.
    vk_ctx *vk = new (qv_zalloc(nullptr, sizeof(vk_ctx))) vk_ctx();
    vk->CmdPipelineBarrier2KHR = record_barrier;
    auto *pool = qv_znew<vk_cmdpool>(vk);
    // An arbitrary family index that is recognised again in the barriers below. This is the only
    // pool in the context, so there is no other family to share images with.
    pool->qf = 3;
    qv_array_append(vk, vk->pools, pool);
    qv_gpu_vk *p = new (qv_zalloc(nullptr, sizeof(qv_gpu_vk))) qv_gpu_vk();
    p->vk = vk;
    auto *cmd = qv_znew<vk_cmd>(nullptr);
    cmd->pool = pool;
    // Invented handles, which work because they are only stored and compared, never passed to a
    // driver.
    cmd->queue = (VkQueue) (uintptr_t) 0x10;
    cmd->sync = { (VkSemaphore) (uintptr_t) 0x20, 1 };

    struct use {
        const char *name;
        VkPipelineStageFlags2 stage;
        VkAccessFlags2 access;
        VkImageLayout layout;
        bool invalidate;
        // Whether a barrier is expected at all. If not, the source fields and old layout after it
        // are not checked.
        bool barrier;
        VkPipelineStageFlags2 src_stage;
        VkAccessFlags2 src_access;
        VkImageLayout old_layout;
    };
    const VkPipelineStageFlags2 clear = VK_PIPELINE_STAGE_2_CLEAR_BIT,
                                copy = VK_PIPELINE_STAGE_2_COPY_BIT;
    const VkAccessFlags2 write = VK_ACCESS_2_TRANSFER_WRITE_BIT,
                         read = VK_ACCESS_2_TRANSFER_READ_BIT;
    const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL, undef = VK_IMAGE_LAYOUT_UNDEFINED;
    // Marks a row whose source stage is left unchecked.
    const VkPipelineStageFlags2 any_stage = ~(VkPipelineStageFlags2) 0;
    // The rows run in order on one texture, and each depends on the state left by those before it.
    // A write after reads only has to wait for the copy stage, because reads leave nothing to make
    // available. Invalidation drops the contents, hence the undefined old layout, but the previous
    // clear must still be waited for.
    const use uses[] = {
        // Nothing came before: the source scope may name any stage, no access.
        { "first write", clear, write, general, false, true, any_stage, 0, undef },
        { "read after write", copy, read, general, false, true, clear, write, general },
        { "same read again", copy, read, general, false, false, 0, 0, general },
        { "write after reads", clear, write, general, false, true, copy, 0, general },
        { "write after invalidation", clear, write, general, true, true, clear, write, undef },
    };

    for (VkImageAspectFlags aspect :
         { (VkImageAspectFlags) VK_IMAGE_ASPECT_COLOR_BIT,
           (VkImageAspectFlags) VK_IMAGE_ASPECT_PLANE_1_BIT }) {
        SCOPED_TRACE(aspect);
        // Each aspect starts with a fresh texture, so the first row again finds no earlier use.
        // The count of 1 stands for the owner's reference.
        qv_tex_vk *tex = new (qv_zalloc(nullptr, sizeof(qv_tex_vk))) qv_tex_vk();
        tex->refcount.store(1);
        tex->img = (VkImage) (uintptr_t) 0x30;
        tex->aspect = aspect;
        tex->qf = VK_QUEUE_FAMILY_IGNORED;
        for (const use &u : uses) {
            SCOPED_TRACE(u.name);
            recorded_barriers.clear();
            // Has to come before the barrier, which then reads the undefined layout from the
            // texture.
            if (u.invalidate)
                vk_tex_invalidate(p, tex);
            vk_tex_barrier(p, cmd, tex, u.stage, u.access, u.layout, VK_QUEUE_FAMILY_IGNORED);
            // Moves on the value the command will signal, so that the next use looks like a later
            // submission.
            cmd->sync.value++;
            // Fatal on a mismatch, because the first entry is accessed right below.
            ASSERT_EQ(recorded_barriers.size(), u.barrier ? 1u : 0u);
            if (!u.barrier)
                continue;
            const VkImageMemoryBarrier2 &b = recorded_barriers[0];
            // Only the first write skips this check. Its source access and old layout are still
            // compared.
            if (u.src_stage != any_stage) {
                EXPECT_EQ(b.srcStageMask, u.src_stage);
            }
            EXPECT_EQ(b.srcAccessMask, u.src_access);
            EXPECT_EQ(b.dstStageMask, u.stage);
            EXPECT_EQ(b.dstAccessMask, u.access);
            EXPECT_EQ(b.oldLayout, u.old_layout);
            EXPECT_EQ(b.newLayout, u.layout);
            // With one queue family the image stays with it.
            EXPECT_EQ(b.srcQueueFamilyIndex, 3u);
            EXPECT_EQ(b.dstQueueFamilyIndex, 3u);
            // Barriers on multi-planar images name the colour aspect.
            EXPECT_EQ(b.subresourceRange.aspectMask,
                      (VkImageAspectFlags) VK_IMAGE_ASPECT_COLOR_BIT);
        }
        // Each use held a reference until its command completed.
        EXPECT_EQ(tex->refcount.load(), 1 + (int) (sizeof(uses) / sizeof(uses[0])));
        run_callbacks(cmd);
        EXPECT_EQ(tex->refcount.load(), 1);
        // The count stayed at 1, so the library did not try to destroy the invented image. The
        // test destroys and frees the object itself.
        tex->~qv_tex_vk();
        qv_free(tex);
    }

    // The context goes last, because the command's pool and the GPU object both refer to it.
    qv_free(cmd);
    p->~qv_gpu_vk();
    qv_free(p);
    vk->~vk_ctx();
    qv_free(vk);
}

} // namespace
