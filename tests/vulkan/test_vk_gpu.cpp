// The Vulkan GPU object on lavapipe: limits against the device's own
// properties, backend recognition, the command getter, idle callbacks, syncs,
// host semaphores and timers (with real timestamps of the driver).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <thread>
#include <vector>

#include <vorerovez/dummy.h>

#include "vulkan/gpu.h"
#include "vulkan/vk_fixture.h"

namespace {

class VkGpuTest : public VulkanTest {
protected:
    vk_ctx *ctx() { return vk_ctx_of(vk); }
    qv_gpu_vk *priv() { return vk_gpu_of(gpu); }

    template <typename T>
    T instance_fn(const char *name)
    {
        return reinterpret_cast<T>(vk_test_loader()(vk->instance, name));
    }
    template <typename T>
    T device_fn(const char *name)
    {
        return reinterpret_cast<T>(ctx()->GetDeviceProcAddr(vk->device, name));
    }

    VkPhysicalDeviceProperties device_props()
    {
        VkPhysicalDeviceProperties props = {};
        instance_fn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(
            vk->phys_device, &props);
        return props;
    }

    // Whether a callback with these private values waits on `cmd`.
    static bool has_callback(const vk_cmd *cmd, const void *priv, const void *arg)
    {
        for (const vk_callback &cb : cmd->callbacks) {
            if (cb.priv == priv && cb.arg == arg)
                return true;
        }
        return false;
    }

    // Submits a command timed by `timer` that cannot run before `gate`
    // reaches 1.
    bool submit_gated(VkSemaphore gate, qv_timer timer)
    {
        vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "gated", timer);
        if (!cmd)
            return false;
        vk_cmd_dep(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, vk_sync{ gate, 1 });
        return vk_gpu_end_cmd(gpu, cmd, true);
    }

    void signal(VkSemaphore sem, uint64_t value)
    {
        VkSemaphoreSignalInfo info = { VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, sem,
                                       value };
        ASSERT_EQ(device_fn<PFN_vkSignalSemaphore>("vkSignalSemaphore")(vk->device, &info),
                  VK_SUCCESS);
    }
};

// A device buffer the test fills with vkCmdFillBuffer to give timed
// commands a known amount of work.
struct fill_buffer {
    vk_ctx *vk = nullptr;
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    PFN_vkCmdFillBuffer fill = nullptr;

    bool create(vk_ctx *ctx, VkDeviceSize size)
    {
        vk = ctx;
        fill = reinterpret_cast<PFN_vkCmdFillBuffer>(
            vk->GetDeviceProcAddr(vk->dev, "vkCmdFillBuffer"));
        VkBufferCreateInfo binfo = { VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO };
        binfo.size = size;
        binfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        if (vk->CreateBuffer(vk->dev, &binfo, nullptr, &buf) != VK_SUCCESS)
            return false;
        VkMemoryRequirements reqs;
        vk->GetBufferMemoryRequirements(vk->dev, buf, &reqs);
        VkMemoryAllocateInfo ainfo = { VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
        ainfo.allocationSize = reqs.size;
        ainfo.memoryTypeIndex = (uint32_t) __builtin_ctz(reqs.memoryTypeBits);
        return vk->AllocateMemory(vk->dev, &ainfo, nullptr, &mem) == VK_SUCCESS &&
               vk->BindBufferMemory(vk->dev, buf, mem, 0) == VK_SUCCESS;
    }

    // `times` fills of `size` bytes, each finished before the next write.
    void record(vk_cmd *cmd, VkDeviceSize size, int times)
    {
        for (int i = 0; i < times; i++) {
            fill(cmd->buf, buf, 0, size, (uint32_t) i);
            VkMemoryBarrier2 barrier = { VK_STRUCTURE_TYPE_MEMORY_BARRIER_2 };
            barrier.srcStageMask = barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
            barrier.srcAccessMask = barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            VkDependencyInfo dep = { VK_STRUCTURE_TYPE_DEPENDENCY_INFO };
            dep.memoryBarrierCount = 1;
            dep.pMemoryBarriers = &barrier;
            vk->CmdPipelineBarrier2KHR(cmd->buf, &dep);
        }
    }

    ~fill_buffer()
    {
        if (buf)
            vk->DestroyBuffer(vk->dev, buf, nullptr);
        if (mem)
            vk->FreeMemory(vk->dev, mem, nullptr);
    }
};

// ---------------------------------------------------------------------------
// The GPU object

TEST_F(VkGpuTest, LimitsMatchDeviceProperties)
{
    const VkPhysicalDeviceProperties props = device_props();
    const VkPhysicalDeviceLimits &l = props.limits;
    const qv_gpu_limits &g = gpu->limits;
    struct limit_case {
        const char *name;
        uint64_t got, want;
    };
    const limit_case cases[] = {
        { "max_tex_1d_dim", g.max_tex_1d_dim, l.maxImageDimension1D },
        { "max_tex_2d_dim", g.max_tex_2d_dim, l.maxImageDimension2D },
        { "max_tex_3d_dim", g.max_tex_3d_dim, l.maxImageDimension3D },
        { "max_pushc_size", g.max_pushc_size, l.maxPushConstantsSize },
        { "max_dispatch[0]", g.max_dispatch[0], l.maxComputeWorkGroupCount[0] },
        { "max_dispatch[1]", g.max_dispatch[1], l.maxComputeWorkGroupCount[1] },
        { "max_dispatch[2]", g.max_dispatch[2], l.maxComputeWorkGroupCount[2] },
        { "max_ubo_size", g.max_ubo_size, l.maxUniformBufferRange },
        { "max_ssbo_size", g.max_ssbo_size, l.maxStorageBufferRange },
        { "max_buffer_texels", g.max_buffer_texels, l.maxTexelBufferElements },
        { "align_tex_xfer_pitch", g.align_tex_xfer_pitch, l.optimalBufferCopyRowPitchAlignment },
        { "max_shmem_size", gpu->glsl.max_shmem_size, l.maxComputeSharedMemorySize },
        { "max_group_threads", gpu->glsl.max_group_threads, l.maxComputeWorkGroupInvocations },
        { "max_group_size[0]", gpu->glsl.max_group_size[0], l.maxComputeWorkGroupSize[0] },
        { "max_group_size[2]", gpu->glsl.max_group_size[2], l.maxComputeWorkGroupSize[2] },
    };
    for (const limit_case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;

    // The transfer offset alignment is also a multiple of 4 bytes.
    EXPECT_EQ(g.align_tex_xfer_offset % 4, 0u);
    EXPECT_EQ(g.align_tex_xfer_offset % l.optimalBufferCopyOffsetAlignment, 0u);

    // Buffer size limits are heap sizes of the device's memory.
    VkPhysicalDeviceMemoryProperties mem = {};
    instance_fn<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(
        vk->phys_device, &mem);
    VkDeviceSize largest = 0, local = 0, visible = 0;
    for (uint32_t i = 0; i < mem.memoryTypeCount; i++) {
        const VkMemoryType &t = mem.memoryTypes[i];
        const VkDeviceSize size = mem.memoryHeaps[t.heapIndex].size;
        largest = std::max(largest, size);
        if (t.propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)
            local = std::max(local, size);
        if (t.propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)
            visible = std::max(visible, size);
    }
    EXPECT_EQ(g.max_buf_size, largest);
    EXPECT_EQ(g.max_vbo_size, local);
    EXPECT_EQ(g.max_mapped_size, visible);

    EXPECT_EQ(gpu->glsl.version, 450);
    EXPECT_TRUE(gpu->glsl.vulkan);
    EXPECT_FALSE(gpu->glsl.gles);
    EXPECT_TRUE(gpu->glsl.compute);
    EXPECT_EQ(g.fragment_queues, vk->queue_graphics.count);
    EXPECT_EQ(g.compute_queues, vk->queue_compute.count);
    EXPECT_TRUE(g.compile_time_constants); // lavapipe is no portability-subset device
}

// The device identity is reported exactly when some handle kind is usable.
TEST_F(VkGpuTest, IdentityOnlyWithHandleKinds)
{
    VkPhysicalDeviceIDProperties id = { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES };
    VkPhysicalDeviceProperties2 props = { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &id };
    instance_fn<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2")(
        vk->phys_device, &props);
    const bool interop = gpu->export_caps.tex || gpu->import_caps.tex || gpu->export_caps.buf ||
                         gpu->import_caps.buf || gpu->export_caps.sync ||
                         gpu->import_caps.sync;
    uint8_t zero[16] = {};
    EXPECT_EQ(memcmp(gpu->uuid, interop ? id.deviceUUID : zero, 16), 0);
    EXPECT_EQ(gpu->import_caps.sync, 0u);
    // Sync export exists only for Windows handles, which a Linux driver lacks.
    EXPECT_EQ(gpu->export_caps.sync & ~(qv_handle_caps) (QV_HANDLE_WIN32 | QV_HANDLE_WIN32_KMT),
              0u);
}

TEST_F(VkGpuTest, VulkanGetRecognisesOnlyVulkanGpus)
{
    EXPECT_EQ(qv_vulkan_get(gpu), vk);
    EXPECT_EQ(qv_vulkan_get(nullptr), nullptr);
    qv_gpu dummy = qv_gpu_dummy_create(tlog->log, nullptr);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(qv_vulkan_get(dummy), nullptr);
    qv_gpu_dummy_destroy(&dummy);
}

// Six distinct samplers exist, one per filter and address mode.
TEST_F(VkGpuTest, SamplersAreMade)
{
    std::vector<VkSampler> seen;
    for (auto &row : priv()->samplers) {
        for (VkSampler s : row) {
            EXPECT_NE(s, VK_NULL_HANDLE);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), s), 0);
            seen.push_back(s);
        }
    }
}

// ---------------------------------------------------------------------------
// The command getter

TEST_F(VkGpuTest, BeginReusesTheCurrentCommandOfThePool)
{
    vk_cmd *first = vk_gpu_begin_cmd(gpu, GRAPHICS, "first", nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->pool, ctx()->pool_graphics);
    // The recording lock is held until the use ends.
    bool locked_elsewhere = true;
    std::thread([&] {
        locked_elsewhere = !priv()->recording.try_lock();
        if (!locked_elsewhere)
            priv()->recording.unlock();
    }).join();
    EXPECT_TRUE(locked_elsewhere);
    EXPECT_TRUE(vk_gpu_end_cmd(gpu, first, false));
    EXPECT_EQ(priv()->cmd, first);

    vk_cmd *second = vk_gpu_begin_cmd(gpu, GRAPHICS, "second", nullptr);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(vk_gpu_end_cmd(gpu, second, false));
    vk_cmd *any = vk_gpu_begin_cmd(gpu, ANY, "any", nullptr);
    EXPECT_EQ(any, first);
    EXPECT_TRUE(vk_gpu_end_cmd(gpu, any, true));
    EXPECT_EQ(priv()->cmd, nullptr);
    qv_gpu_finish(gpu);
}

// A use on another pool first submits the command being recorded. lavapipe
// has one queue family, so the transfer role gets a pool of its own here.
TEST_F(VkGpuTest, BeginOnAnotherPoolSubmitsTheCurrentCommand)
{
    vk_ctx *c = ctx();
    vk_cmdpool *saved = c->pool_transfer;
    vk_cmdpool *other = vk_cmdpool_create(c, (int) c->pool_graphics->qf, 1,
                                          c->pool_graphics->props);
    ASSERT_NE(other, nullptr);
    c->pool_transfer = other;

    vk_cmd *gfx = vk_gpu_begin_cmd(gpu, GRAPHICS, "graphics", nullptr);
    ASSERT_NE(gfx, nullptr);
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, gfx, false));
    const int pending = c->cmds_pending.num;

    const vk_sync gfx_point = gfx->sync;
    vk_cmd *xfer = vk_gpu_begin_cmd(gpu, TRANSFER, "transfer", nullptr);
    ASSERT_NE(xfer, nullptr);
    // The recording lock is held from here to the end below: no ASSERT
    // may leave the test in between.
    EXPECT_NE(xfer, gfx);
    EXPECT_EQ(xfer->pool, other);
    // The graphics command was submitted: it is pending, or has already
    // completed (the begin retires finished commands first).
    EXPECT_LE(c->cmds_pending.num, pending + 1);
    VkSemaphoreWaitInfo winfo = {};
    winfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    winfo.semaphoreCount = 1;
    winfo.pSemaphores = &gfx_point.sem;
    winfo.pValues = &gfx_point.value;
    EXPECT_EQ(c->WaitSemaphores(c->dev, &winfo, 5000000000ull), VK_SUCCESS);
    // "any" stays on the pool of the command being recorded.
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, xfer, false));
    vk_cmd *any = vk_gpu_begin_cmd(gpu, ANY, "any", nullptr);
    EXPECT_EQ(any, xfer);
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, any, true));

    qv_gpu_finish(gpu);
    c->pool_transfer = saved;
    vk_cmdpool_destroy(c, other);
}

TEST_F(VkGpuTest, EndWithoutCommandSubmitsOnlyWhenAsked)
{
    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "kept", nullptr);
    ASSERT_NE(cmd, nullptr);
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, cmd, false));
    EXPECT_TRUE(vk_gpu_end_cmd(gpu, nullptr, false));
    EXPECT_EQ(priv()->cmd, cmd);
    EXPECT_TRUE(vk_gpu_end_cmd(gpu, nullptr, true));
    EXPECT_EQ(priv()->cmd, nullptr);
    qv_gpu_finish(gpu);
    EXPECT_EQ(ctx()->cmds_pending.num, 0);
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
}

TEST_F(VkGpuTest, FlushSubmitsAndFinishWaits)
{
    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "flushed", nullptr);
    ASSERT_NE(cmd, nullptr);
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, cmd, false));
    qv_gpu_flush(gpu);
    EXPECT_EQ(priv()->cmd, nullptr);
    qv_gpu_finish(gpu);
    EXPECT_EQ(ctx()->cmds_pending.num, 0);
}

void count_run(void *priv, void *arg)
{
    static_cast<std::atomic<int> *>(priv)->fetch_add(1);
}

// Idle callbacks run at once when nothing is pending, and otherwise after
// the command being recorded has completed.
TEST_F(VkGpuTest, IdleCallbackWaitsForRecordedWork)
{
    qv_gpu_finish(gpu);
    std::atomic<int> runs{ 0 };
    vk_gpu_idle_callback(gpu, count_run, &runs, nullptr);
    EXPECT_EQ(runs, 1);

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "idle", nullptr);
    ASSERT_NE(cmd, nullptr);
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, cmd, false));
    vk_gpu_idle_callback(gpu, count_run, &runs, nullptr);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(has_callback(cmd, &runs, nullptr));
    qv_gpu_finish(gpu);
    EXPECT_EQ(runs, 2);
}

// The swapchain takes the graphics command being recorded.
TEST_F(VkGpuTest, TakeCmdHandsOverTheGraphicsCommand)
{
    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "frame", nullptr);
    ASSERT_NE(cmd, nullptr);
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, cmd, false));
    vk_cmd *taken = vk_gpu_take_cmd(gpu);
    EXPECT_EQ(taken, cmd);
    EXPECT_EQ(priv()->cmd, nullptr);
    ASSERT_TRUE(vk_cmd_submit(ctx(), &taken));

    // With nothing recorded, a fresh graphics command.
    taken = vk_gpu_take_cmd(gpu);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->pool, ctx()->pool_graphics);
    ASSERT_TRUE(vk_cmd_submit(ctx(), &taken));
    qv_gpu_finish(gpu);
}

// ---------------------------------------------------------------------------
// Syncs and host semaphores

// A sync lives while any reference remains.
TEST_F(VkGpuTest, SyncLivesUntilTheLastReference)
{
    qv_sync sync = vk_sync_create(gpu, (qv_handle_type) 0);
    ASSERT_NE(sync, nullptr);
    EXPECT_TRUE(tlog->contains("vk->CreateSemaphore(vk->dev, &sinfo, QV_VK_ALLOC, "
                               "&sync_vk->signal)", QV_LOG_TRACE));
    qv_sync_vk *s = vk_sync_of(sync);
    EXPECT_EQ(s->refcount, 1);
    EXPECT_NE(s->wait, VK_NULL_HANDLE);
    EXPECT_NE(s->signal, VK_NULL_HANDLE);
    EXPECT_NE(s->wait, s->signal);
    EXPECT_EQ(s->wait_handle.handle, nullptr);

    s->refcount++; // as a texture that still uses it
    vk_sync_destroy(gpu, sync);
    EXPECT_EQ(s->refcount, 1);
    vk_sync_deref(gpu, sync);
    // No export kind is offered on this driver, so the front end refuses.
    if (!gpu->export_caps.sync) {
        EXPECT_EQ(qv_sync_create(gpu, QV_HANDLE_WIN32), nullptr);
    }
}

TEST_F(VkGpuTest, HostTimelineSemaphoreStartsAtItsValue)
{
    VkSemaphore sem = timeline(5);
    ASSERT_NE(sem, VK_NULL_HANDLE);
    EXPECT_TRUE(tlog->contains("vk->CreateSemaphore(vk->dev, &sinfo, QV_VK_ALLOC, &sem)",
                               QV_LOG_TRACE));
    auto counter = device_fn<PFN_vkGetSemaphoreCounterValue>("vkGetSemaphoreCounterValue");
    uint64_t value = 0;
    ASSERT_EQ(counter(vk->device, sem, &value), VK_SUCCESS);
    EXPECT_EQ(value, 5u);
    signal(sem, 9);
    ASSERT_EQ(counter(vk->device, sem, &value), VK_SUCCESS);
    EXPECT_EQ(value, 9u);
    qv_vulkan_sem_destroy(gpu, &sem);
    EXPECT_EQ(sem, VK_NULL_HANDLE);
    qv_vulkan_sem_destroy(gpu, &sem); // cleared handles are ignored

    qv_vulkan_sem_params binary = {};
    binary.type = VK_SEMAPHORE_TYPE_BINARY;
    binary.debug_tag = "binary";
    VkSemaphore bsem = qv_vulkan_sem_create(gpu, &binary);
    EXPECT_NE(bsem, VK_NULL_HANDLE);
    qv_vulkan_sem_destroy(gpu, &bsem);
}

// Host mistakes are refused with a logged error and create nothing.
TEST_F(VkGpuTest, HostSemaphoreMistakesAreRefused)
{
    qv_handle out = {};
    struct bad_case {
        const char *what;
        qv_vulkan_sem_params params;
        bool null_params;
        const char *message;
    };
    const bad_case cases[] = {
        { "no parameters", {}, true, "qv_vulkan_sem_create needs parameters" },
        { "kind the device cannot export",
          { VK_SEMAPHORE_TYPE_TIMELINE, 0, QV_HANDLE_FD, &out, nullptr }, false,
          "Invalid handle type 0x1 specified for `qv_vulkan_sem_create`!" },
        { "two kinds at once",
          { VK_SEMAPHORE_TYPE_BINARY, 0, (qv_handle_type) (QV_HANDLE_WIN32 | QV_HANDLE_WIN32_KMT),
            &out, nullptr },
          false, "Invalid handle type 0x6 specified for `qv_vulkan_sem_create`!" },
        { "unknown type", { (VkSemaphoreType) 7, 0, (qv_handle_type) 0, nullptr, nullptr },
          false, "unknown semaphore type 7" },
        { "binary with a value", { VK_SEMAPHORE_TYPE_BINARY, 3, (qv_handle_type) 0, nullptr,
          nullptr }, false, "a binary semaphore has no initial value" },
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        tlog->clear();
        EXPECT_EQ(qv_vulkan_sem_create(gpu, c.null_params ? nullptr : &c.params),
                  VK_NULL_HANDLE);
        EXPECT_TRUE(tlog->contains(c.message, QV_LOG_ERROR));
        EXPECT_FALSE(tlog->contains("CreateSemaphore"));
    }

    // A Win32 kind without a place for the handle is refused too, once the
    // device can export it at all.
    if (gpu->export_caps.sync & QV_HANDLE_WIN32) {
        qv_vulkan_sem_params p = { VK_SEMAPHORE_TYPE_BINARY, 0, QV_HANDLE_WIN32, nullptr,
                                   nullptr };
        EXPECT_EQ(qv_vulkan_sem_create(gpu, &p), VK_NULL_HANDLE);
    }

    // The calls need a Vulkan GPU.
    qv_gpu dummy = qv_gpu_dummy_create(tlog->log, nullptr);
    qv_vulkan_sem_params ok = { VK_SEMAPHORE_TYPE_BINARY };
    tlog->clear();
    EXPECT_EQ(qv_vulkan_sem_create(dummy, &ok), VK_NULL_HANDLE);
    EXPECT_EQ(qv_vulkan_sem_create(nullptr, &ok), VK_NULL_HANDLE);
    EXPECT_EQ(tlog->count("needs a Vulkan GPU"), 1); // the NULL GPU has no logger
    qv_gpu_dummy_destroy(&dummy);
}

// ---------------------------------------------------------------------------
// Timers

// Conversion of timestamps: 64-bit ticks in double precision, masked to the
// family's valid bits, across a wrap of the masked counter.
TEST(VkTimestamps, ConversionKeepsPrecisionAndWraps)
{
    struct ts_case {
        uint64_t start, end;
        uint32_t bits;
        float period;
        uint64_t ns;
    };
    static const ts_case cases[] = {
        { 1000, 123457789, 64, 1.0f, 123456789 },        // float would say 123456792
        { 0, 3000000000ull, 64, 1.0f, 3000000000ull },
        { 0xFFFFFFF0ull, 0x100000010ull, 32, 1.0f, 0x20 }, // 32-bit counter wrapped
        { 0xABCD000FFFFFFFF0ull, 0x1234000000000010ull, 36, 1.0f, 0x20 }, // junk above bit 36
        { 100, 1100, 64, 83.333f, 83333 },
        { 5, 5, 64, 1.0f, 0 },
    };
    for (const ts_case &c : cases) {
        EXPECT_EQ(vk_timestamp_ns(c.start, c.end, c.bits, c.period), c.ns)
            << std::hex << c.start << " .. " << c.end;
    }
}

TEST_F(VkGpuTest, TimerMeasuresAnUpload)
{
    const qv_fmt fmt = qv_find_named_fmt(gpu, "rgba8");
    ASSERT_NE(fmt, nullptr);
    qv_tex_params tparams = {};
    tparams.w = tparams.h = 256;
    tparams.format = fmt;
    tparams.host_writable = true;
    qv_tex tex = qv_tex_create(gpu, &tparams);
    ASSERT_NE(tex, nullptr);
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_NE(timer, nullptr);

    std::vector<uint8_t> data(256 * 256 * 4, 0x5a);
    qv_tex_transfer_params up = {};
    up.tex = tex;
    up.ptr = data.data();
    up.timer = timer;
    ASSERT_TRUE(qv_tex_upload(gpu, &up));
    qv_gpu_finish(gpu);
    EXPECT_GT(qv_timer_query(gpu, timer), 0u);
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u); // one measurement, read once

    qv_timer_destroy(gpu, &timer);
    qv_tex_destroy(gpu, &tex);
    qv_gpu_finish(gpu);
}

// Eight measurements without a query: the first gives way, and the others
// come back oldest first. Measurements 1 and 3 do far more work than the
// rest, so the order is visible in the durations. lavapipe runs commands on
// the CPU, where a busy machine stretches any command now and then, so the
// pattern gets six tries.
TEST_F(VkGpuTest, TimerKeepsTheSevenNewestMeasurements)
{
    fill_buffer fb;
    constexpr VkDeviceSize big = 32 << 20, small = 4096;
    ASSERT_TRUE(fb.create(ctx(), big));

    bool seen = false;
    for (int attempt = 0; attempt < 6 && !seen; attempt++) {
        qv_timer timer = qv_timer_create(gpu);
        ASSERT_NE(timer, nullptr);
        for (int m = 0; m < 8; m++) {
            vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "timed", timer);
            ASSERT_NE(cmd, nullptr);
            const bool heavy = m == 0 || m == 2;
            fb.record(cmd, heavy ? big : small, heavy ? 16 : 1);
            ASSERT_TRUE(vk_gpu_end_cmd(gpu, cmd, true));
        }
        qv_gpu_finish(gpu);

        std::vector<uint64_t> ns;
        for (int i = 0; i < 7; i++)
            ns.push_back(qv_timer_query(gpu, timer));
        EXPECT_EQ(qv_timer_query(gpu, timer), 0u);

        uint64_t light_max = 0;
        for (int i = 0; i < 7; i++) {
            EXPECT_GT(ns[i], 0u) << "measurement " << i;
            if (i != 1)
                light_max = std::max(light_max, ns[i]);
        }
        // lavapipe spends about a millisecond on any timed command; the
        // heavy ones take over ten times that.
        seen = ns[1] > 3 * light_max;
        qv_timer_destroy(gpu, &timer);
        qv_gpu_finish(gpu);
    }
    EXPECT_TRUE(seen) << "the third measurement is never the second one read";
}

// A measurement whose command waits on the host reads as 0 until the
// command has run, and is then returned once.
TEST_F(VkGpuTest, TimerQueryWaitsForItsCommand)
{
    VkSemaphore gate = timeline(0);
    ASSERT_NE(gate, VK_NULL_HANDLE);
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_NE(timer, nullptr);

    ASSERT_TRUE(submit_gated(gate, timer));

    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);
    signal(gate, 1);
    qv_gpu_finish(gpu);
    EXPECT_GT(qv_timer_query(gpu, timer), 0u);
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);

    qv_timer_destroy(gpu, &timer);
    qv_vulkan_sem_destroy(gpu, &gate);
}

// Destroying a timer whose queries are still in flight waits for the
// commands that write them: on the pending command, and on the command
// being recorded.
TEST_F(VkGpuTest, TimerDestructionWaitsForItsCommands)
{
    VkSemaphore gate = timeline(0);
    ASSERT_NE(gate, VK_NULL_HANDLE);
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_NE(timer, nullptr);

    ASSERT_TRUE(submit_gated(gate, timer));

    qv_timer t = timer;
    qv_timer_destroy(gpu, &timer);
    EXPECT_EQ(timer, nullptr);
    const int pending = ctx()->cmds_pending.num;
    EXPECT_GT(pending, 0);
    if (pending) {
        EXPECT_TRUE(has_callback(ctx()->cmds_pending[pending - 1], priv(), t));
    }
    signal(gate, 1);
    qv_gpu_finish(gpu);

    // Destroyed while the command that writes it is still being recorded.
    timer = qv_timer_create(gpu);
    ASSERT_NE(timer, nullptr);
    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "recording", timer);
    ASSERT_NE(cmd, nullptr);
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, cmd, false));
    t = timer;
    qv_timer_destroy(gpu, &timer);
    EXPECT_TRUE(has_callback(cmd, priv(), t));
    qv_gpu_finish(gpu);
    qv_vulkan_sem_destroy(gpu, &gate);
}

} // namespace
