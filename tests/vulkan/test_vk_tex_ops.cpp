// What is particular to the Vulkan texture operations: the queue a buffer-
// image copy goes to (against Vulkan's transfer granularity rules, on
// hand-made queue properties), the trace line of the
// staged slow path, host-pointer imports and exports of planar textures on
// lavapipe.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "vulkan/gpu.h"
#include "vulkan/vk_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Queue choice, on a GPU object of which only the fields the choice reads
// are set.

struct fake_gpu {
    vk_cmdpool pool = {};
    vk_ctx *vk = nullptr;
    qv_gpu_vk *gpu = nullptr;

    fake_gpu(VkExtent3D granularity, VkQueueFlags flags, uint32_t fragment, uint32_t compute)
    {
        vk = new (qv_zalloc(nullptr, sizeof(vk_ctx))) vk_ctx();
        gpu = new (qv_zalloc(nullptr, sizeof(qv_gpu_vk))) qv_gpu_vk();
        gpu->vk = vk;
        gpu->limits.fragment_queues = fragment;
        gpu->limits.compute_queues = compute;
        pool.props.queueFlags = flags;
        pool.props.minImageTransferGranularity = granularity;
        vk->pool_transfer = &pool;
    }
    ~fake_gpu()
    {
        gpu->~qv_gpu_vk();
        qv_free(gpu);
        vk->~vk_ctx();
        qv_free(vk);
    }
};

struct fake_tex {
    qv_tex_vk *tex;
    fake_tex(int w, int h, int d, vk_queue_type queue)
    {
        tex = new (qv_zalloc(nullptr, sizeof(qv_tex_vk))) qv_tex_vk();
        tex->params.w = w;
        tex->params.h = h;
        tex->params.d = d;
        tex->transfer_queue = queue;
        tex->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    }
    ~fake_tex()
    {
        tex->~qv_tex_vk();
        qv_free(tex);
    }
};

struct queue_case {
    const char *name;
    VkExtent3D granularity;
    VkQueueFlags flags;            // of the transfer family
    uint32_t fragment, compute;    // queue counts of the GPU
    int w, h, d;                   // texture
    vk_queue_type tex_queue;       // the texture's own transfer queue
    VkDeviceSize buffer_offset;
    VkOffset3D offset;
    VkExtent3D extent;
    vk_queue_type want;
};

TEST(VulkanTexOps, TransferQueueFollowsTheGranularity)
{
    const VkExtent3D g8 = { 8, 8, 1 }, g0 = { 0, 0, 0 }, g1 = { 1, 1, 1 };
    const VkQueueFlags T = VK_QUEUE_TRANSFER_BIT;
    const queue_case cases[] = {
        { "reaches the right edge", g8, T, 1, 1, 63, 16, 0, TRANSFER, 0, { 0, 0, 0 }, { 63, 16, 1 }, TRANSFER },
        { "unaligned x offset", g8, T, 1, 1, 63, 16, 0, TRANSFER, 0, { 4, 0, 0 }, { 59, 16, 1 }, GRAPHICS },
        { "aligned inner box", g8, T, 1, 1, 64, 64, 0, TRANSFER, 0, { 8, 16, 0 }, { 16, 8, 1 }, TRANSFER },
        { "extent off the grid, not at the edge", g8, T, 1, 1, 64, 64, 0, TRANSFER, 0, { 8, 8, 0 }, { 16, 5, 1 }, GRAPHICS },
        { "extent off the grid, at the bottom edge", g8, T, 1, 1, 64, 61, 0, TRANSFER, 0, { 8, 56, 0 }, { 16, 5, 1 }, TRANSFER },
        { "fallback is compute with more compute queues", g8, T, 1, 2, 63, 16, 0, TRANSFER, 0, { 4, 0, 0 }, { 59, 16, 1 }, COMPUTE },
        { "fallback is graphics with equal queue counts", g8, T, 2, 2, 63, 16, 0, TRANSFER, 0, { 4, 0, 0 }, { 59, 16, 1 }, GRAPHICS },
        { "granularity 0: the whole texture", g0, T, 1, 1, 20, 10, 0, TRANSFER, 0, { 0, 0, 0 }, { 20, 10, 1 }, TRANSFER },
        { "granularity 0: a part", g0, T, 1, 1, 20, 10, 0, TRANSFER, 0, { 0, 0, 0 }, { 20, 9, 1 }, GRAPHICS },
        { "granularity 0: a whole 1-D texture", g0, T, 1, 1, 20, 0, 0, TRANSFER, 0, { 0, 0, 0 }, { 20, 1, 1 }, TRANSFER },
        { "granularity 0: a whole 3-D texture", g0, T, 1, 1, 4, 4, 3, TRANSFER, 0, { 0, 0, 0 }, { 4, 4, 3 }, TRANSFER },
        { "granularity 0: the first plane of a 3-D texture", g0, T, 1, 1, 4, 4, 3, TRANSFER, 0, { 0, 0, 0 }, { 4, 4, 1 }, GRAPHICS },
        { "the texture's own compute queue", g1, T, 1, 1, 8, 8, 0, COMPUTE, 0, { 0, 0, 0 }, { 8, 8, 1 }, COMPUTE },
        { "the texture's own graphics queue", g1, T, 1, 1, 8, 8, 0, GRAPHICS, 0, { 0, 0, 0 }, { 8, 8, 1 }, GRAPHICS },
        // A family without graphics and compute copies only from offsets
        // that are multiples of 4.
        { "transfer-only family, offset 2", g1, T, 1, 1, 8, 8, 0, TRANSFER, 2, { 0, 0, 0 }, { 8, 8, 1 }, GRAPHICS },
        { "transfer-only family, offset 8", g1, T, 1, 1, 8, 8, 0, TRANSFER, 8, { 0, 0, 0 }, { 8, 8, 1 }, TRANSFER },
        { "compute family, offset 2", g1, T | VK_QUEUE_COMPUTE_BIT, 1, 1, 8, 8, 0, TRANSFER, 2, { 0, 0, 0 }, { 8, 8, 1 }, TRANSFER },
    };

    for (const queue_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_gpu fg(c.granularity, c.flags, c.fragment, c.compute);
        fake_tex ft(c.w, c.h, c.d, c.tex_queue);
        VkBufferImageCopy region = {};
        region.bufferOffset = c.buffer_offset;
        region.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
        region.imageOffset = c.offset;
        region.imageExtent = c.extent;
        EXPECT_EQ(vk_tex_transfer_type(fg.gpu, ft.tex, &region), c.want);
    }
}

// ---------------------------------------------------------------------------
// On lavapipe

class VkTexOps : public VulkanTest {
protected:
    qv_tex texture(const char *name, int w, int h)
    {
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = qv_find_named_fmt(gpu, name);
        tp.host_writable = true;
        tp.host_readable = true;
        tp.debug_tag = "tex ops test";
        return tp.format ? qv_tex_create(gpu, &tp) : nullptr;
    }

    qv_buf buffer(size_t size)
    {
        qv_buf_params bp = {};
        bp.size = size;
        bp.host_writable = true;
        bp.host_readable = true;
        bp.debug_tag = "tex ops test buffer";
        return qv_buf_create(gpu, &bp);
    }
};

struct slow_case {
    size_t offset;
    bool slow;
};

TEST_F(VkTexOps, UnalignedBufferOffsetsTakeTheSlowPath)
{
    const int w = 13, h = 6;
    const size_t size = (size_t) w * h * 4;
    const char *const up_line = "vk_tex_upload: unaligned transfer (slow path)";
    const char *const down_line = "vk_tex_download: unaligned transfer (slow path)";

    for (const slow_case &c : { slow_case{ 0, false }, slow_case{ 2, true },
                                slow_case{ 4, false }, slow_case{ 7, true } }) {
        SCOPED_TRACE(c.offset);
        qv_tex tex = texture("rgba8", w, h);
        qv_buf buf = buffer(size + 8);
        ASSERT_TRUE(tex && buf);
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; i++)
            data[i] = (uint8_t) (i * 29 + 3);
        // Buffer writes start at multiples of 4: the whole buffer is written.
        std::vector<uint8_t> init(buf->params.size, 0);
        memcpy(init.data() + c.offset, data.data(), size);
        qv_buf_write(gpu, buf, 0, init.data(), init.size());

        tlog->clear();
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.buf = buf;
        tp.buf_offset = c.offset;
        ASSERT_TRUE(qv_tex_upload(gpu, &tp));
        EXPECT_EQ(tlog->contains(up_line, QV_LOG_TRACE), c.slow);

        // Read back at the other kind of offset, so that each path is
        // checked against the other.
        const size_t other = c.slow ? 0 : 3;
        qv_buf back = buffer(size + 8);
        ASSERT_TRUE(back);
        tp.buf = back;
        tp.buf_offset = other;
        tlog->clear();
        ASSERT_TRUE(qv_tex_download(gpu, &tp));
        EXPECT_EQ(tlog->contains(down_line, QV_LOG_TRACE), !c.slow);

        std::vector<uint8_t> got(size);
        ASSERT_TRUE(qv_buf_read(gpu, back, other, got.data(), size));
        EXPECT_EQ(got, data);

        qv_buf_destroy(gpu, &back);
        qv_buf_destroy(gpu, &buf);
        qv_tex_destroy(gpu, &tex);
    }
}

TEST_F(VkTexOps, LargeUploadsWithCallbackImportHostMemory)
{
    if (!(gpu->import_caps.buf & QV_HANDLE_HOST_PTR))
        GTEST_SKIP() << "no host-pointer import";
    const int w = 128, h = 96;
    const size_t size = (size_t) w * h * 4;
    const size_t page = 4096;
    uint8_t *mem = static_cast<uint8_t *>(aligned_alloc(page, (size + page - 1) / page * page));
    ASSERT_TRUE(mem);
    for (size_t i = 0; i < size; i++)
        mem[i] = (uint8_t) (i * 13 + (i >> 9));
    const std::vector<uint8_t> want(mem, mem + size);

    qv_tex tex = texture("rgba8", w, h);
    ASSERT_TRUE(tex);
    int calls = 0;
    qv_tex_transfer_params tp = {};
    tp.tex = tex;
    tp.ptr = mem;
    tp.priv = &calls;
    tp.callback = [](void *priv) { ++*static_cast<int *>(priv); };
    tlog->clear();
    ASSERT_TRUE(qv_tex_upload(gpu, &tp));
    EXPECT_TRUE(tlog->contains("GetMemoryHostPointerPropertiesEXT"))
        << "the caller's memory should have been imported";
    qv_gpu_finish(gpu);
    EXPECT_EQ(calls, 1);
    free(mem);

    std::vector<uint8_t> got(size);
    qv_tex_transfer_params down = {};
    down.tex = tex;
    down.ptr = got.data();
    ASSERT_TRUE(qv_tex_download(gpu, &down));
    EXPECT_EQ(got, want);
    qv_tex_destroy(gpu, &tex);
}

// A blit within one texture between disjoint regions uses the general
// layout on both sides; overlapping regions are refused (the transfer
// engine may not read what it writes) and leave the texture as it was.
TEST_F(VkTexOps, BlitsWithinOneTexture)
{
    qv_tex_params tp = {};
    tp.w = 8;
    tp.h = 4;
    tp.format = qv_find_named_fmt(gpu, "rgba8");
    tp.host_writable = tp.host_readable = true;
    tp.blit_src = tp.blit_dst = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    ASSERT_TRUE(tex);

    std::vector<uint8_t> data(8 * 4 * 4);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t) (i * 5 + 1);
    qv_tex_transfer_params xp = {};
    xp.tex = tex;
    xp.ptr = data.data();
    ASSERT_TRUE(qv_tex_upload(gpu, &xp));

    // The left half, mirrored, onto the right half.
    qv_tex_blit_params bp = {};
    bp.src = bp.dst = tex;
    bp.src_rc = { 0, 0, 0, 4, 4, 1 };
    bp.dst_rc = { 8, 0, 0, 4, 4, 1 };
    qv_tex_blit(gpu, &bp);

    std::vector<uint8_t> want = data;
    for (int y = 0; y < 4; y++)
        for (int x = 4; x < 8; x++)
            memcpy(&want[(y * 8 + x) * 4], &data[(y * 8 + (7 - x)) * 4], 4);
    std::vector<uint8_t> got(data.size());
    xp.ptr = got.data();
    ASSERT_TRUE(qv_tex_download(gpu, &xp));
    EXPECT_EQ(got, want);

    tlog->clear();
    bp.src_rc = { 0, 0, 0, 4, 4, 1 };
    bp.dst_rc = { 2, 0, 0, 6, 4, 1 };
    qv_tex_blit(gpu, &bp);
    EXPECT_TRUE(tlog->contains("Cannot blit a texture onto an overlapping region of itself!",
                               QV_LOG_ERROR));
    ASSERT_TRUE(qv_tex_download(gpu, &xp));
    EXPECT_EQ(got, want);
    qv_tex_destroy(gpu, &tex);
}

// The backend's export on its own (the front end admits only syncs of kinds
// the GPU can export, which lavapipe on Linux has none of): a sync without
// export handles stands in. The planar texture is a bare record with two
// planes, since lavapipe here makes no multi-planar images; the refusal must
// come before anything touches its image.
TEST_F(VkTexOps, ExportingAPlanarTextureFailsAndRecordsNothing)
{
    fake_tex planar(16, 16, 0, GRAPHICS);
    planar.tex->num_planes = 2;
    qv_sync sync = vk_sync_create(gpu, (qv_handle_type) 0);
    ASSERT_TRUE(sync);

    tlog->clear();
    EXPECT_FALSE(vk_tex_export(gpu, planar.tex, sync));
    EXPECT_TRUE(tlog->contains("`qv_tex_export` cannot be called on planar textures.Please see "
                               "`qv_vulkan_hold_ex` for a replacement.",
                               QV_LOG_ERROR));
    EXPECT_FALSE(tlog->contains("vk_tex_export")) << "nothing may be recorded";
    EXPECT_EQ(vk_sync_of(sync)->refcount.load(), 1);
    EXPECT_EQ(planar.tex->ext_deps.num, 0);
    vk_sync_destroy(gpu, sync);
}

// The conformance suite skips planar textures the GPU cannot make; here the
// driver's own answer says whether it must be able to.
TEST_F(VkTexOps, PlanarTexturesExistWhereTheDriverHasThem)
{
    vk_ctx *v = vk_ctx_of(vk);
    VkFormatProperties props = {};
    v->GetPhysicalDeviceFormatProperties(v->physd, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, &props);
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_TRANSFER_DST_BIT |
                                      VK_FORMAT_FEATURE_TRANSFER_SRC_BIT;
    if ((props.optimalTilingFeatures & need) != need)
        GTEST_SKIP() << "the driver has no G8_B8R8_2PLANE_420_UNORM images";

    qv_tex_params tp = {};
    tp.w = 1281;
    tp.h = 721;
    tp.format = qv_find_named_fmt(gpu, "g8_br8_420");
    ASSERT_TRUE(tp.format);
    tp.host_writable = tp.host_readable = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    ASSERT_TRUE(tex);
    EXPECT_EQ(tex->planes[1]->params.w, 641);
    EXPECT_EQ(tex->planes[1]->params.h, 361);
    qv_tex_destroy(gpu, &tex);
}

TEST_F(VkTexOps, ExportHandsTheTextureToTheExternalFamily)
{
    if (!gpu->export_caps.tex)
        GTEST_SKIP() << "no texture export";
    qv_tex_params tp = {};
    tp.w = 8;
    tp.h = 8;
    tp.format = qv_find_named_fmt(gpu, "rgba8");
    tp.export_handle = (qv_handle_type) (gpu->export_caps.tex & -gpu->export_caps.tex);
    qv_tex tex = qv_tex_create(gpu, &tp);
    if (!tex)
        GTEST_SKIP() << "rgba8 cannot be exported here";
    qv_sync sync = vk_sync_create(gpu, (qv_handle_type) 0);
    ASSERT_TRUE(sync);

    ASSERT_TRUE(vk_tex_export(gpu, tex, sync));
    const qv_tex_vk *t = vk_tex_of(tex);
    EXPECT_EQ(t->qf, VK_QUEUE_FAMILY_EXTERNAL);
    EXPECT_EQ(t->layout, VK_IMAGE_LAYOUT_GENERAL);
    ASSERT_EQ(t->ext_deps.num, 1);
    EXPECT_EQ(t->ext_deps[0].sem, vk_sync_of(sync)->wait);
    EXPECT_EQ(t->ext_sync, sync);
    EXPECT_EQ(vk_sync_of(sync)->refcount.load(), 2);

    // The owner's reference goes; the texture keeps the sync alive until
    // it is destroyed itself.
    qv_gpu_finish(gpu);
    vk_sync_destroy(gpu, sync);
    qv_tex_destroy(gpu, &tex);
}

} // namespace
