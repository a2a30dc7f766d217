// Interop of host images on lavapipe: wrapping images the test made with raw
// Vulkan, unwrapping, holding and releasing them with the host's semaphores,
// and data moved by the library and checked by the host's own copies (and the
// reverse). Host mistakes must fail with a logged error and change nothing.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/dummy.h>
#include <vorerovez/gpu.h>
#include <vorerovez/vulkan.h>

#include "vulkan/gpu.h"
#include "vulkan/vk_fixture.h"

namespace {

// The raw Vulkan entry points the host side of these tests uses, loaded
// through the system loader, independently of the library's own table.
#define RAW_INSTANCE_FUNCS(X) \
    X(GetDeviceProcAddr)      \
    X(GetPhysicalDeviceMemoryProperties)

// Each name here is expanded twice inside raw_vk, once to declare a function pointer and once to
// load it, so adding a name to this list is enough to make it callable as a member. The names
// leave out the vk prefix because the macros add it.
#define RAW_DEVICE_FUNCS(X)      \
    X(AllocateCommandBuffers)    \
    X(AllocateMemory)            \
    X(BeginCommandBuffer)        \
    X(BindBufferMemory)          \
    X(BindImageMemory)           \
    X(CmdCopyBufferToImage)      \
    X(CmdCopyImageToBuffer)      \
    X(CmdPipelineBarrier2)       \
    X(CreateBuffer)              \
    X(CreateCommandPool)         \
    X(CreateImage)               \
    X(CreateSemaphore)           \
    X(DestroyBuffer)             \
    X(DestroyCommandPool)        \
    X(DestroyImage)              \
    X(DestroySemaphore)          \
    X(EndCommandBuffer)          \
    X(FreeMemory)                \
    X(GetBufferMemoryRequirements) \
    X(GetDeviceQueue)            \
    X(GetImageMemoryRequirements) \
    X(MapMemory)                 \
    X(QueueSubmit2)              \
    X(SignalSemaphore)           \
    X(WaitSemaphores)

// The function members carry the Vulkan names without the prefix, so raw.CreateImage calls
// vkCreateImage. The struct borrows the library's device and has no destructor, so whatever a test
// makes through it must be destroyed by that test.
struct raw_vk {
#define RAW_DECLARE(name) PFN_vk##name name = nullptr;
    RAW_INSTANCE_FUNCS(RAW_DECLARE)
    RAW_DEVICE_FUNCS(RAW_DECLARE)
#undef RAW_DECLARE
    VkDevice dev = VK_NULL_HANDLE;
    // Kept only so that memory_type can query the memory properties.
    VkPhysicalDevice physd = VK_NULL_HANDLE;

    // Fills the table in two steps. The instance functions must come first, because
    // GetDeviceProcAddr is one of them and is then used to fetch all the others. Returns false if
    // a single pointer is null, which SetUp turns into a fatal failure.
    bool load(qv_vulkan vk)
    {
        PFN_vkGetInstanceProcAddr gipa = vk_test_loader();
        dev = vk->device;
        physd = vk->phys_device;
#define RAW_LOAD_INST(name) \
    name = reinterpret_cast<PFN_vk##name>(gipa(vk->instance, "vk" #name));
        RAW_INSTANCE_FUNCS(RAW_LOAD_INST)
#undef RAW_LOAD_INST
        bool ok = GetDeviceProcAddr && GetPhysicalDeviceMemoryProperties;
// The null test lets a failed lookup of GetDeviceProcAddr end in a false result instead of a call
// through a null pointer. Once ok is false, no later name can make it true again.
#define RAW_LOAD_DEV(name)                                                          \
    name = reinterpret_cast<PFN_vk##name>(GetDeviceProcAddr ? GetDeviceProcAddr(dev, "vk" #name) \
                                                            : nullptr);            \
    ok = ok && name;
        // Pointers obtained this way are valid only for dev and objects made from it, so one
        // raw_vk cannot serve two devices.
        RAW_DEVICE_FUNCS(RAW_LOAD_DEV)
#undef RAW_LOAD_DEV
        return ok;
    }

    // Returns the first memory type that the resource allows and that has all the requested flags.
    // Bit i of bits stands for type i: with bits 0b110, type 0 is skipped, type 1 is tested for
    // the flags and type 2 is tried only if type 1 lacks one. With flags 0 the first allowed type
    // wins.
    uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags flags)
    {
        VkPhysicalDeviceMemoryProperties props;
        GetPhysicalDeviceMemoryProperties(physd, &props);
        for (uint32_t i = 0; i < props.memoryTypeCount; i++) {
            // Comparing with flags demands every requested property. A plain nonzero test would
            // accept a type with only one of two flags, and would reject all types when flags is
            // 0.
            if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags)
                return i;
        }
        // This cannot be mistaken for a real index, since Vulkan has at most 32 memory types.
        return UINT32_MAX;
    }
};

// An image the host made, with its own memory.
struct host_image {
    // Plain handles without a destructor: the test that made the image hands the struct to
    // free_image.
    VkImage img = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
};

// A host-visible buffer for the host's copies.
struct host_buffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    // Start of the mapped memory, valid from make_buffer until free_buffer. Tests read and write
    // the buffer's bytes directly through it.
    uint8_t *data = nullptr;
};

// Both directions are needed because the same image is uploaded to, downloaded from and copied by
// the host.
constexpr VkImageUsageFlags all_transfer =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// Adds a host side to the base fixture. Calls through raw act as the host application, while qv_
// and vk_ functions act as the library, and both work on the same device. Most helpers return
// plain handles that the test frees itself, textures before the images they wrap.
class VulkanInterop : public VulkanTest {
protected:
    raw_vk raw;

    void SetUp() override
    {
        VulkanTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here before vk is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(raw.load(vk));
    }

    // Makes a 2D image with one mip level, one layer and its own memory. It starts in the
    // undefined layout, which is why tests first release a wrapped image with
    // VK_IMAGE_LAYOUT_UNDEFINED. The caller frees it with free_image, after destroying any texture
    // that wraps it.
    host_image make_image(VkFormat format, int w, int h, VkImageUsageFlags usage,
                          VkImageCreateFlags flags = 0)
    {
        host_image out;
        VkImageCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.flags = flags;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = { (uint32_t) w, (uint32_t) h, 1 };
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        EXPECT_EQ(raw.CreateImage(raw.dev, &info, nullptr, &out.img), VK_SUCCESS);
        // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned,
        // so a null image has to leave here before its memory requirements are queried.
        if (!out.img)
            return out;
        VkMemoryRequirements reqs;
        raw.GetImageMemoryRequirements(raw.dev, out.img, &reqs);
        VkMemoryAllocateInfo ainfo = {};
        ainfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ainfo.allocationSize = reqs.size;
        // No property is requested because the image is never mapped. Its contents are only
        // reached through copies.
        ainfo.memoryTypeIndex = raw.memory_type(reqs.memoryTypeBits, 0);
        EXPECT_EQ(raw.AllocateMemory(raw.dev, &ainfo, nullptr, &out.mem), VK_SUCCESS);
        EXPECT_EQ(raw.BindImageMemory(raw.dev, out.img, out.mem, 0), VK_SUCCESS);
        return out;
    }

    void free_image(host_image &img)
    {
        // The library's commands that used the image must be done first.
        qv_gpu_finish(gpu);
        // The image goes before the memory bound to it. Resetting the struct leaves null handles,
        // which Vulkan's destroy and free functions ignore.
        raw.DestroyImage(raw.dev, img.img, nullptr);
        raw.FreeMemory(raw.dev, img.mem, nullptr);
        img = {};
    }

    // Makes a buffer usable as source and destination of a copy, so one buffer serves both
    // directions of a test. It stays mapped until free_buffer.
    host_buffer make_buffer(size_t size)
    {
        host_buffer out;
        VkBufferCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        EXPECT_EQ(raw.CreateBuffer(raw.dev, &info, nullptr, &out.buf), VK_SUCCESS);
        VkMemoryRequirements reqs;
        raw.GetBufferMemoryRequirements(raw.dev, out.buf, &reqs);
        VkMemoryAllocateInfo ainfo = {};
        ainfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ainfo.allocationSize = reqs.size;
        // Host-visible memory can be mapped. Host-coherent memory lets a memcpy reach the device,
        // and the device's writes reach the test, without flushing or invalidating the mapped
        // range.
        ainfo.memoryTypeIndex = raw.memory_type(
            reqs.memoryTypeBits,
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        EXPECT_EQ(raw.AllocateMemory(raw.dev, &ainfo, nullptr, &out.mem), VK_SUCCESS);
        EXPECT_EQ(raw.BindBufferMemory(raw.dev, out.buf, out.mem, 0), VK_SUCCESS);
        void *ptr = nullptr;
        EXPECT_EQ(raw.MapMemory(raw.dev, out.mem, 0, VK_WHOLE_SIZE, 0, &ptr), VK_SUCCESS);
        out.data = static_cast<uint8_t *>(ptr);
        return out;
    }

    // Needs no wait of its own, because host_submit returns only after its command has finished.
    // Freeing the memory also ends the mapping.
    void free_buffer(host_buffer &buf)
    {
        raw.DestroyBuffer(raw.dev, buf.buf, nullptr);
        raw.FreeMemory(raw.dev, buf.mem, nullptr);
        buf = {};
    }

    // The qualified name is required: this member hides the base class function, so an unqualified
    // call with two arguments would not compile. The semaphore is released with
    // qv_vulkan_sem_destroy.
    VkSemaphore timeline() { return VulkanTest::timeline(0, "interop test"); }

    // A host rgba8 image of w x h with every transfer use, and its wrap.
    qv_tex wrap_rgba(host_image *img, int w, int h)
    {
        *img = make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h, all_transfer);
        return wrap(img->img, VK_FORMAT_R8G8B8A8_UNORM, w, h, all_transfer);
    }

    // Moves the texture into the transfer destination layout for a write, in
    // the command being recorded (not submitted).
    bool transfer_write(qv_tex tex)
    {
        // Nothing is cleared or copied in this command. The barrier alone is enough to make it a
        // use of the texture and to put the image into a known layout.
        vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "interop test", nullptr);
        if (!cmd)
            return false;
        vk_tex_barrier(gpu, cmd, tex, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_QUEUE_FAMILY_IGNORED);
        // The planar test passes true here instead, because it wants its command submitted at
        // once.
        return vk_gpu_end_cmd(gpu, cmd, false);
    }

    // Calls the library's wrap with the host's description of the image. The depth stays 0, which
    // describes a 2D image, and an aspect of 0 selects all planes of a planar format. Returns null
    // when the library refuses.
    qv_tex wrap(VkImage img, VkFormat format, int w, int h, VkImageUsageFlags usage,
                VkImageAspectFlags aspect = 0)
    {
        qv_vulkan_wrap_params wp = {};
        wp.image = img;
        wp.aspect = aspect;
        wp.width = w;
        wp.height = h;
        wp.format = format;
        wp.usage = usage;
        wp.debug_tag = "interop test";
        return qv_vulkan_wrap(gpu, &wp);
    }

    // Number of Vulkan calls the library traced since the log was cleared.
    int vk_calls() { return tlog->count("vk->"); }

    // Records and submits a host command on the graphics queue, waiting for
    // `wait` and signalling `signal` of the timeline, under the queue lock.
    template <typename F>
    void host_submit(VkSemaphore sem, uint64_t wait, uint64_t signal, F record)
    {
        // With wait 1 and signal 2, the command starts once the semaphore has reached 1 and raises
        // it to 2 when it ends. Signal must be greater than wait, since a timeline only moves
        // forward. The call blocks until signal is reached, so the test can look at the results
        // right after it.
        const uint32_t qf = vk->queue_graphics.index;
        VkCommandPoolCreateInfo pinfo = {};
        pinfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pinfo.queueFamilyIndex = qf;
        VkCommandPool pool = VK_NULL_HANDLE;
        // ASSERT is possible here because the function returns void. It leaves only this helper,
        // and the calling test goes on with its next line.
        ASSERT_EQ(raw.CreateCommandPool(raw.dev, &pinfo, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo ainfo = {};
        ainfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ainfo.commandPool = pool;
        ainfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ainfo.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_EQ(raw.AllocateCommandBuffers(raw.dev, &ainfo, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo binfo = {};
        binfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        binfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        ASSERT_EQ(raw.BeginCommandBuffer(cb, &binfo), VK_SUCCESS);
        record(cb);
        ASSERT_EQ(raw.EndCommandBuffer(cb), VK_SUCCESS);

        VkSemaphoreSubmitInfo wait_info = {};
        wait_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        wait_info.semaphore = sem;
        wait_info.value = wait;
        // Covering all commands keeps everything in the command buffer, including its first
        // barrier, behind the wait.
        wait_info.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        // Copies the semaphore and the stage mask, so only the value differs between the wait and
        // the signal.
        VkSemaphoreSubmitInfo sig_info = wait_info;
        sig_info.value = signal;
        VkCommandBufferSubmitInfo cb_info = {};
        cb_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        cb_info.commandBuffer = cb;
        VkSubmitInfo2 sinfo = {};
        sinfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        sinfo.waitSemaphoreInfoCount = 1;
        sinfo.pWaitSemaphoreInfos = &wait_info;
        sinfo.commandBufferInfoCount = 1;
        sinfo.pCommandBufferInfos = &cb_info;
        sinfo.signalSemaphoreInfoCount = 1;
        sinfo.pSignalSemaphoreInfos = &sig_info;

        VkQueue queue = VK_NULL_HANDLE;
        raw.GetDeviceQueue(raw.dev, qf, 0, &queue);
        // The library submits to the same queue, and Vulkan requires that two threads never use a
        // queue at once. The result is stored and checked only after the unlock, because an ASSERT
        // between the two calls would return with the queue still locked.
        vk->lock_queue(vk, qf, 0);
        VkResult res = raw.QueueSubmit2(queue, 1, &sinfo, VK_NULL_HANDLE);
        vk->unlock_queue(vk, qf, 0);
        ASSERT_EQ(res, VK_SUCCESS);

        // This wait on the CPU must come before the pool is destroyed, as destroying the pool
        // frees a command buffer that may not be in use. It also makes the copied bytes ready for
        // the test to compare.
        VkSemaphoreWaitInfo winfo = {};
        winfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        winfo.semaphoreCount = 1;
        winfo.pSemaphores = &sem;
        winfo.pValues = &signal;
        ASSERT_EQ(raw.WaitSemaphores(raw.dev, &winfo, UINT64_MAX), VK_SUCCESS);
        raw.DestroyCommandPool(raw.dev, pool, nullptr);
    }

    // Tells whether the timeline is at value or beyond it, waiting at most timeout nanoseconds. A
    // timeout of 0 only looks at the present state, and 5000000000 allows five seconds, so a
    // missing signal fails the test instead of hanging it. Works for timeline semaphores only.
    bool semaphore_reached(VkSemaphore sem, uint64_t value, uint64_t timeout)
    {
        VkSemaphoreWaitInfo winfo = {};
        winfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        winfo.semaphoreCount = 1;
        winfo.pSemaphores = &sem;
        winfo.pValues = &value;
        return raw.WaitSemaphores(raw.dev, &winfo, timeout) == VK_SUCCESS;
    }
};

// ---------------------------------------------------------------------------
// Wrapping

TEST_F(VulkanInterop, WrapTakesUsesFromTheImageUsage)
{
    // The flags are the texture capabilities expected from usage alone. The last one says whether
    // an image view must exist.
    struct wrap_case {
        const char *name;
        VkImageUsageFlags usage;
        bool sampleable, renderable, storable, blit_src, blit_dst, host_readable,
            host_writable, has_view;
    };
    // Transfer use gives one blit and one host-access capability per direction and needs no view.
    // Sampling needs a view but grants neither blits nor host access. The last row combines all
    // uses, so every capability must appear.
    const wrap_case cases[] = {
        { "transfer dst only", VK_IMAGE_USAGE_TRANSFER_DST_BIT,
          false, false, false, false, true, false, true, false },
        { "transfer src only", VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
          false, false, false, true, false, true, false, false },
        { "sampled", VK_IMAGE_USAGE_SAMPLED_BIT,
          true, false, false, false, false, false, false, true },
        { "everything",
          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
              VK_IMAGE_USAGE_STORAGE_BIT | all_transfer,
          true, true, true, true, true, true, true, true },
    };
    for (const wrap_case &c : cases) {
        SCOPED_TRACE(c.name);
        host_image img = make_image(VK_FORMAT_R8G8B8A8_UNORM, 32, 16, c.usage);
        qv_tex tex = wrap(img.img, VK_FORMAT_R8G8B8A8_UNORM, 32, 16, c.usage);
        ASSERT_NE(tex, nullptr);
        EXPECT_EQ(tex->params.format, qv_find_named_fmt(gpu, "rgba8"));
        EXPECT_EQ(tex->params.w, 32);
        EXPECT_EQ(tex->params.h, 16);
        EXPECT_EQ(tex->params.sampleable, c.sampleable);
        EXPECT_EQ(tex->params.renderable, c.renderable);
        EXPECT_EQ(tex->params.storable, c.storable);
        EXPECT_EQ(tex->params.blit_src, c.blit_src);
        EXPECT_EQ(tex->params.blit_dst, c.blit_dst);
        EXPECT_EQ(tex->params.host_readable, c.host_readable);
        EXPECT_EQ(tex->params.host_writable, c.host_writable);
        EXPECT_EQ(vk_tex_of(tex)->view != VK_NULL_HANDLE, c.has_view);
        EXPECT_TRUE(vk_tex_of(tex)->held);

        VkFormat format = VK_FORMAT_UNDEFINED;
        VkImageUsageFlags usage = 0;
        // Unwrapping must give back exactly what the host passed in, including the full usage
        // mask. The second call shows that both output pointers may be null.
        EXPECT_EQ(qv_vulkan_unwrap(gpu, tex, &format, &usage), img.img);
        EXPECT_EQ(format, VK_FORMAT_R8G8B8A8_UNORM);
        EXPECT_EQ(usage, c.usage);
        EXPECT_EQ(qv_vulkan_unwrap(gpu, tex, nullptr, nullptr), img.img);

        // Destroying the texture leaves the image to the host: freeing it
        // afterwards is valid (the validation layer would report a destroyed
        // handle otherwise).
        qv_tex_destroy(gpu, &tex);
        free_image(img);
    }
}

// lavapipe offers no multi-planar format. Wrapping makes no Vulkan call on
// an image without views except naming it, so a real single-plane image of
// the right size stands in for the host's YCbCr image here.
TEST_F(VulkanInterop, WrapMakesOnePlaneTexturePerAspectPlane)
{
    // The test depends on this format having one full-size plane and one subsampled plane with two
    // components.
    qv_fmt nv12 = qv_find_named_fmt(gpu, "g8_br8_420");
    ASSERT_NE(nv12, nullptr);
    ASSERT_EQ(nv12->num_planes, 2);
    // The odd size makes the rounding of the second plane visible, which an even size would hide.
    host_image img = make_image(VK_FORMAT_R8_UNORM, 1281, 721, VK_IMAGE_USAGE_TRANSFER_DST_BIT);

    struct aspect_case {
        VkImageAspectFlags aspect;
        bool plane0, plane1;
    };
    // An aspect of 0 and the explicit mask of both planes must give the same result. In the last
    // case only plane 1 is named, so the slot of plane 0 stays null while plane 1 keeps its index.
    const aspect_case cases[] = {
        { 0, true, true },
        { VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT, true, true },
        { VK_IMAGE_ASPECT_PLANE_1_BIT, false, true },
    };
    for (const aspect_case &c : cases) {
        SCOPED_TRACE(c.aspect);
        clear_log();
        qv_tex tex = wrap(img.img, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 1281, 721,
                          VK_IMAGE_USAGE_TRANSFER_DST_BIT, c.aspect);
        ASSERT_NE(tex, nullptr);
        EXPECT_EQ(tex->params.format, nv12);
        EXPECT_EQ(vk_tex_of(tex)->num_planes, 2);
        // The planar parent serves nothing itself.
        EXPECT_FALSE(tex->params.blit_dst);
        EXPECT_FALSE(tex->params.host_writable);

        // The planes belong to the parent: the test destroys only tex.
        const qv_tex p0 = tex->planes[0], p1 = tex->planes[1];
        EXPECT_EQ(p0 != nullptr, c.plane0);
        EXPECT_EQ(p1 != nullptr, c.plane1);
        if (p0) {
            EXPECT_EQ(p0->params.w, 1281);
            EXPECT_EQ(p0->params.h, 721);
            EXPECT_STREQ(p0->params.format->name, "r8");
            EXPECT_EQ(p0->parent, tex);
            EXPECT_EQ(vk_tex_of(p0)->aspect, (VkImageAspectFlags) VK_IMAGE_ASPECT_PLANE_0_BIT);
            // A plane has no image of its own, so it unwraps to the same handle as the whole
            // texture.
            EXPECT_EQ(qv_vulkan_unwrap(gpu, p0, nullptr, nullptr), img.img);
            EXPECT_TRUE(p0->params.host_writable);
        }
        if (p1) {
            // Half of an odd size is rounded up: (1281 + 1) / 2 = 641 and (721 + 1) / 2 = 361.
            // Rounding down would give 640 and 360 and lose the last column and row of chroma.
            EXPECT_EQ(p1->params.w, 641);
            EXPECT_EQ(p1->params.h, 361);
            EXPECT_STREQ(p1->params.format->name, "rg8");
            EXPECT_EQ(p1->parent, tex);
            EXPECT_EQ(vk_tex_of(p1)->aspect, (VkImageAspectFlags) VK_IMAGE_ASPECT_PLANE_1_BIT);
        }
        // 0x10 is the bit of plane 0 and 0x20 that of plane 1. Comparing with !c.plane0 checks
        // both ways: the message must appear when plane 0 is left out and must be absent
        // otherwise.
        EXPECT_EQ(tlog->contains("Not wrapping plane 0 due to aspect bit 0x10 not being contained "
                                 "in supplied params->aspect 0x20!", QV_LOG_INFO),
                  !c.plane0);
        qv_tex_destroy(gpu, &tex);
    }
    free_image(img);
}

// Each row breaks one thing about an otherwise usable wrap. The library must return null, log an
// error containing the row's message, and do so before making any Vulkan call.
TEST_F(VulkanInterop, HostMistakesInWrapFailWithAnError)
{
    host_image img = make_image(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, VK_IMAGE_USAGE_SAMPLED_BIT);
    // Converted to int because the sizes in the table are signed, which also allows the negative
    // rows. The oversized row asks for one more than the limit, the smallest width that must be
    // refused.
    const int max2d = (int) gpu->limits.max_tex_2d_dim;
    struct bad_case {
        const char *name;
        bool null_params;
        VkImage image;
        VkFormat format;
        int w, h, d;
        VkImageAspectFlags aspect;
        const char *message;
    };
    // Depth 0 means a 2D image, so 16 x 0 x 4 is refused for having a depth without a height.
    // Aspects are checked against the format: PLANE_2 names nothing in a two-plane format, and
    // neither does COLOR, which is not the name of a plane there.
    const bad_case cases[] = {
        { "no params", true, img.img, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 0, 0, "no parameters" },
        { "null image", false, VK_NULL_HANDLE, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 0, 0, "no image" },
        { "unknown format", false, img.img, VK_FORMAT_UNDEFINED, 16, 16, 0, 0,
          "Could not find qv_fmt suitable for wrapped image with format VK_FORMAT_UNDEFINED" },
        { "zero width", false, img.img, VK_FORMAT_R8G8B8A8_UNORM, 0, 16, 0, 0, "extent" },
        { "negative width", false, img.img, VK_FORMAT_R8G8B8A8_UNORM, -16, 16, 0, 0, "extent" },
        { "negative height", false, img.img, VK_FORMAT_R8G8B8A8_UNORM, 16, -1, 0, 0, "extent" },
        { "depth without height", false, img.img, VK_FORMAT_R8G8B8A8_UNORM, 16, 0, 4, 0,
          "extent" },
        { "oversized width", false, img.img, VK_FORMAT_R8G8B8A8_UNORM, max2d + 1, 16, 0, 0,
          "maximum" },
        { "depth aspect", false, img.img, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 0,
          VK_IMAGE_ASPECT_DEPTH_BIT, "names no plane" },
        { "two planes of a single-plane format", false, img.img, VK_FORMAT_R8G8B8A8_UNORM, 16,
          16, 0, VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT, "names no plane" },
        { "third plane of a two-plane format", false, img.img,
          VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 16, 16, 0, VK_IMAGE_ASPECT_PLANE_2_BIT,
          "names no plane" },
        { "colour of a two-plane format", false, img.img, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 16,
          16, 0, VK_IMAGE_ASPECT_COLOR_BIT, "names no plane" },
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        // Filled by hand because the wrap helper can pass neither a depth nor a null parameter
        // pointer.
        qv_vulkan_wrap_params wp = {};
        wp.image = c.image;
        wp.format = c.format;
        wp.width = c.w;
        wp.height = c.h;
        wp.depth = c.d;
        wp.aspect = c.aspect;
        wp.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        EXPECT_EQ(qv_vulkan_wrap(gpu, c.null_params ? nullptr : &wp), nullptr);
        EXPECT_TRUE(tlog->contains(c.message, QV_LOG_ERROR));
        EXPECT_EQ(vk_calls(), 0);
    }
    free_image(img);
}

TEST_F(VulkanInterop, InteropCallsRefuseForeignGpusAndTextures)
{
    // The dummy GPU writes to the same log as the Vulkan one, so its refusals can be found through
    // tlog too.
    qv_gpu dummy = qv_gpu_dummy_create(tlog->log, nullptr);
    ASSERT_NE(dummy, nullptr);
    qv_tex_dummy_params dp = {};
    dp.w = dp.h = 4;
    dp.format = qv_find_named_fmt(dummy, "rgba8");
    ASSERT_NE(dp.format, nullptr);
    qv_tex foreign = qv_tex_dummy_create(dummy, &dp);
    ASSERT_NE(foreign, nullptr);

    // The semaphore is a real one, so the GPU or the texture is the only thing wrong in each call.
    VkSemaphore sem = timeline();
    ASSERT_NE(sem, VK_NULL_HANDLE);
    const qv_vulkan_sem point = { sem, 1 };
    // Holds a known value so that the check at the end of each case can show that a refused
    // hold_raw did not write to it.
    VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;

    struct call_case {
        const char *name;
        qv_gpu gpu;
        qv_tex tex;
        const char *message;
    };
    // Without a GPU there is no log to write to, so the first row expects no message and checks
    // only the return values.
    const call_case cases[] = {
        { "no GPU", nullptr, foreign, nullptr },
        { "GPU of another backend", dummy, foreign, "not a Vulkan GPU" },
        { "no texture", gpu, nullptr, "no texture" },
        { "texture of another GPU", gpu, foreign, "does not belong" },
    };
    for (const call_case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        qv_vulkan_wrap_params wp = {};
        // Not a real image handle. It is only non-null, so that the call cannot be refused for a
        // missing image, and the GPU must be rejected before the handle is used.
        wp.image = (VkImage) (uintptr_t) 1;
        wp.width = wp.height = 4;
        wp.format = VK_FORMAT_R8G8B8A8_UNORM;
        if (c.gpu != gpu) { // wrap has no texture to check, only the GPU
            EXPECT_EQ(qv_vulkan_wrap(c.gpu, &wp), nullptr);
        }
        EXPECT_EQ(qv_vulkan_unwrap(c.gpu, c.tex, nullptr, nullptr), VK_NULL_HANDLE);
        EXPECT_FALSE(qv_vulkan_hold(c.gpu, c.tex, VK_IMAGE_LAYOUT_GENERAL, point));
        EXPECT_FALSE(qv_vulkan_hold_raw(c.gpu, c.tex, &layout, point));
        qv_vulkan_release(c.gpu, c.tex, VK_IMAGE_LAYOUT_GENERAL, point);
        if (c.message) {
            // Unwrap, hold, hold_raw and release each log the message, which makes four. The row
            // with the other backend also calls wrap, so the count may be higher.
            EXPECT_GE(tlog->count(c.message), 4);
        }
        EXPECT_EQ(layout, VK_IMAGE_LAYOUT_GENERAL);
        EXPECT_EQ(vk_calls(), 0);
    }

    // The texture has to go before the GPU that made it.
    qv_tex_destroy(dummy, &foreign);
    qv_gpu_dummy_destroy(&dummy);
    qv_vulkan_sem_destroy(gpu, &sem);
}

// ---------------------------------------------------------------------------
// Holding and releasing

TEST_F(VulkanInterop, HoldSignalsTheHostSemaphoreAndRefusesSecondHold)
{
    host_image img;
    qv_tex tex = wrap_rgba(&img, 16, 16);
    ASSERT_NE(tex, nullptr);
    VkSemaphore sem = timeline();
    ASSERT_NE(sem, VK_NULL_HANDLE);

    // A wrapped image starts held: holding it again is the host's mistake.
    clear_log();
    EXPECT_FALSE(qv_vulkan_hold(gpu, tex, VK_IMAGE_LAYOUT_GENERAL, { sem, 1 }));
    EXPECT_TRUE(tlog->contains("Attempting to hold an already held image!", QV_LOG_ERROR));
    EXPECT_EQ(vk_calls(), 0);

    // The image has no contents yet, so its layout is undefined, and the null semaphore means the
    // library has nothing to wait for.
    qv_vulkan_release(gpu, tex, VK_IMAGE_LAYOUT_UNDEFINED, { VK_NULL_HANDLE, 0 });
    EXPECT_FALSE(vk_tex_of(tex)->held);

    EXPECT_TRUE(qv_vulkan_hold(gpu, tex, VK_IMAGE_LAYOUT_GENERAL, { sem, 1 }));
    EXPECT_TRUE(vk_tex_of(tex)->held);
    EXPECT_TRUE(semaphore_reached(sem, 1, 5000000000ull));

    clear_log();
    EXPECT_FALSE(qv_vulkan_hold(gpu, tex, VK_IMAGE_LAYOUT_GENERAL, { sem, 2 }));
    EXPECT_TRUE(tlog->contains("Attempting to hold an already held image!", QV_LOG_ERROR));
    EXPECT_EQ(vk_calls(), 0);
    // The refused hold must not signal its point. The timeout of 0 checks this at once, with the
    // semaphore still at 1.
    EXPECT_FALSE(semaphore_reached(sem, 2, 0));

    // Neither a hold without a semaphore nor one into a layout an image
    // cannot be moved to records anything.
    qv_vulkan_release(gpu, tex, VK_IMAGE_LAYOUT_GENERAL, { VK_NULL_HANDLE, 0 });
    clear_log();
    EXPECT_FALSE(qv_vulkan_hold(gpu, tex, VK_IMAGE_LAYOUT_GENERAL, { VK_NULL_HANDLE, 2 }));
    EXPECT_FALSE(qv_vulkan_hold(gpu, tex, VK_IMAGE_LAYOUT_UNDEFINED, { sem, 2 }));
    EXPECT_FALSE(qv_vulkan_hold_raw(gpu, tex, nullptr, { sem, 2 }));
    EXPECT_FALSE(qv_vulkan_hold_ex(gpu, nullptr));
    qv_vulkan_release_ex(gpu, nullptr);
    // Exactly one, because only the first of these calls lacks a semaphore. The others are refused
    // for their layout or a null pointer.
    EXPECT_EQ(tlog->count("semaphore to signal is required"), 1);
    EXPECT_EQ(vk_calls(), 0);
    EXPECT_FALSE(vk_tex_of(tex)->held);

    qv_tex_destroy(gpu, &tex);
    free_image(img);
    qv_vulkan_sem_destroy(gpu, &sem);
}

// A texture the library made itself starts unheld, so releasing it is a host mistake. The test
// compares the tracked state before and after the call.
TEST_F(VulkanInterop, ReleaseOfUnheldImageChangesNothing)
{
    qv_tex_params tp = {};
    tp.w = tp.h = 8;
    tp.format = qv_find_named_fmt(gpu, "rgba8");
    tp.blit_dst = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    ASSERT_NE(tex, nullptr);
    VkSemaphore sem = timeline();
    qv_tex_vk *t = vk_tex_of(tex);
    const VkImageLayout layout = t->layout;
    const uint32_t qf = t->qf;

    clear_log();
    // Nothing ever signals point 5. Were it recorded as a dependency in spite of the error, the
    // next use of the texture would wait for it without end, which is why ext_deps must stay
    // empty.
    qv_vulkan_release(gpu, tex, VK_IMAGE_LAYOUT_GENERAL, { sem, 5 });
    EXPECT_TRUE(tlog->contains("Attempting to release an unheld image?", QV_LOG_ERROR));
    EXPECT_EQ(t->layout, layout);
    EXPECT_EQ(t->qf, qf);
    EXPECT_EQ(t->ext_deps.num, 0);
    EXPECT_FALSE(t->held);

    qv_tex_destroy(gpu, &tex);
    qv_vulkan_sem_destroy(gpu, &sem);
}

TEST_F(VulkanInterop, HoldRawReportsTheLayoutOrUndefinedAfterInvalidation)
{
    qv_tex_params tp = {};
    tp.w = tp.h = 8;
    tp.format = qv_find_named_fmt(gpu, "rgba8");
    tp.blit_dst = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    ASSERT_NE(tex, nullptr);
    VkSemaphore sem = timeline();
    ASSERT_NE(sem, VK_NULL_HANDLE);

    // Give the image contents in a known layout.
    ASSERT_TRUE(transfer_write(tex));

    // A value no real image can have, so the comparison after the call also proves that hold_raw
    // wrote its output.
    VkImageLayout layout = VK_IMAGE_LAYOUT_MAX_ENUM;
    ASSERT_TRUE(qv_vulkan_hold_raw(gpu, tex, &layout, { sem, 1 }));
    EXPECT_EQ(layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_TRUE(semaphore_reached(sem, 1, 5000000000ull));
    // Hands the image back in the layout just reported. Point 1 has already been reached, so this
    // dependency delays nothing.
    qv_vulkan_release(gpu, tex, layout, { sem, 1 });

    // Invalidation gives up the contents. The next hold then reports an undefined layout, telling
    // the host that there is nothing to preserve.
    qv_tex_invalidate(gpu, tex);
    layout = VK_IMAGE_LAYOUT_MAX_ENUM;
    // A new hold needs a new point, because a timeline value can be signalled only once and must
    // grow.
    ASSERT_TRUE(qv_vulkan_hold_raw(gpu, tex, &layout, { sem, 2 }));
    EXPECT_EQ(layout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_TRUE(semaphore_reached(sem, 2, 5000000000ull));
    qv_vulkan_release(gpu, tex, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, { VK_NULL_HANDLE, 0 });

    qv_tex_destroy(gpu, &tex);
    // The semaphore may still be used by submitted commands, so the GPU has to finish before it is
    // destroyed.
    qv_gpu_finish(gpu);
    qv_vulkan_sem_destroy(gpu, &sem);
}

TEST_F(VulkanInterop, NextUseWaitsForTheReleaseSemaphore)
{
    host_image img;
    qv_tex tex = wrap_rgba(&img, 8, 8);
    ASSERT_NE(tex, nullptr);
    VkSemaphore sem = timeline();
    ASSERT_NE(sem, VK_NULL_HANDLE);

    // The semaphore is still at 0, so the release makes the library's next command depend on a
    // signal the host has not given yet.
    qv_vulkan_release(gpu, tex, VK_IMAGE_LAYOUT_UNDEFINED, { sem, 7 });
    ASSERT_TRUE(transfer_write(tex));

    // The command cannot run before the host has signalled point 7.
    EXPECT_TRUE(qv_tex_poll(gpu, tex, 0));
    // Poll returns true while the texture is in use. Waiting two milliseconds as well shows that
    // the command is really blocked and not just slow to start.
    EXPECT_TRUE(qv_tex_poll(gpu, tex, 2000000));
    VkSemaphoreSignalInfo sig = {};
    sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
    sig.semaphore = sem;
    // Signalled from the CPU, which needs no queue. Reaching 7 satisfies the wait, so the poll
    // without a time limit can return.
    sig.value = 7;
    ASSERT_EQ(raw.SignalSemaphore(raw.dev, &sig), VK_SUCCESS);
    EXPECT_FALSE(qv_tex_poll(gpu, tex, UINT64_MAX));
    // The dependency was used up by that one command, so later uses do not wait for the semaphore
    // again.
    EXPECT_EQ(vk_tex_of(tex)->ext_deps.num, 0);

    qv_tex_destroy(gpu, &tex);
    free_image(img);
    qv_vulkan_sem_destroy(gpu, &sem);
}

// The planes of one image share the host's semaphore: a binary semaphore
// given to the release of a planar texture is waited on once, even when the
// next command uses both planes. (The single-plane image stands in for the
// host's YCbCr image as above; the barriers name its colour aspect.)
TEST_F(VulkanInterop, PlanarReleaseWaitsOnceOnABinarySemaphore)
{
    host_image img = make_image(VK_FORMAT_R8_UNORM, 64, 32, all_transfer);
    qv_tex tex = wrap(img.img, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 64, 32,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    ASSERT_NE(tex, nullptr);
    ASSERT_NE(tex->planes[0], nullptr);
    ASSERT_NE(tex->planes[1], nullptr);
    // Wrapped planes are the host's until released, like any wrapped image.
    EXPECT_TRUE(vk_tex_of(tex->planes[0])->held);
    EXPECT_TRUE(vk_tex_of(tex->planes[1])->held);

    // A second semaphore is needed for the hold at the end, because only a timeline can be waited
    // for on the CPU, as semaphore_reached does.
    VkSemaphore timeline_sem = timeline();
    // Without a semaphore type structure chained to it, this creates a binary semaphore.
    VkSemaphoreCreateInfo sinfo = {};
    sinfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore binary = VK_NULL_HANDLE;
    ASSERT_EQ(raw.CreateSemaphore(raw.dev, &sinfo, nullptr, &binary), VK_SUCCESS);

    // The host signals the binary semaphore from its own submission.
    const uint32_t qf = vk->queue_graphics.index;
    VkSemaphoreSubmitInfo sig = {};
    sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    sig.semaphore = binary;
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    // A submission without command buffers is enough to signal a semaphore.
    VkSubmitInfo2 submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    submit.signalSemaphoreInfoCount = 1;
    submit.pSignalSemaphoreInfos = &sig;
    VkQueue queue = VK_NULL_HANDLE;
    raw.GetDeviceQueue(raw.dev, qf, 0, &queue);
    vk->lock_queue(vk, qf, 0);
    ASSERT_EQ(raw.QueueSubmit2(queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    vk->unlock_queue(vk, qf, 0);

    // The value is 0 because a binary semaphore has no counter. One release of the parent must
    // free both planes.
    qv_vulkan_release(gpu, tex, VK_IMAGE_LAYOUT_UNDEFINED, { binary, 0 });
    EXPECT_FALSE(vk_tex_of(tex->planes[0])->held);
    EXPECT_FALSE(vk_tex_of(tex->planes[1])->held);

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "interop test", nullptr);
    ASSERT_NE(cmd, nullptr);
    // Both planes go into the same command, so the dependency of the release could be picked up
    // twice. The semaphore was signalled once, and a wait resets it, so a second wait would have
    // no signal to match.
    for (qv_tex plane : { tex->planes[0], tex->planes[1] }) {
        vk_tex_barrier(gpu, cmd, plane, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_QUEUE_FAMILY_IGNORED);
    }
    ASSERT_TRUE(vk_gpu_end_cmd(gpu, cmd, true));
    EXPECT_FALSE(qv_tex_poll(gpu, tex, UINT64_MAX));

    // Holding the planar texture moves both planes; hold_raw reports the
    // layout of the first.
    VkImageLayout layout = VK_IMAGE_LAYOUT_MAX_ENUM;
    // One signal covers both planes, and both must be held afterwards.
    ASSERT_TRUE(qv_vulkan_hold_raw(gpu, tex, &layout, { timeline_sem, 1 }));
    EXPECT_EQ(layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_TRUE(vk_tex_of(tex->planes[0])->held);
    EXPECT_TRUE(vk_tex_of(tex->planes[1])->held);
    EXPECT_TRUE(semaphore_reached(timeline_sem, 1, 5000000000ull));

    qv_tex_destroy(gpu, &tex);
    // The GPU finishes in here, so the semaphores are destroyed only after the last command that
    // uses them.
    free_image(img);
    raw.DestroySemaphore(raw.dev, binary, nullptr);
    qv_vulkan_sem_destroy(gpu, &timeline_sem);
}

// ---------------------------------------------------------------------------
// Data across the boundary

TEST_F(VulkanInterop, DataCrossesBetweenLibraryAndHost)
{
    constexpr int w = 16, h = 8;
    // 16 * 8 pixels of 4 bytes give 512 bytes.
    constexpr size_t size = (size_t) w * h * 4;
    host_image img;
    qv_tex tex = wrap_rgba(&img, w, h);
    ASSERT_NE(tex, nullptr);
    host_buffer buf = make_buffer(size);
    ASSERT_NE(buf.data, nullptr);
    VkSemaphore sem = timeline();
    ASSERT_NE(sem, VK_NULL_HANDLE);

    std::vector<uint8_t> first(size), second(size);
    for (size_t i = 0; i < size; i++) {
        // The two patterns start with 3, 10, 17 and 255, 250, 245 and wrap modulo 256: at i = 52,
        // 255 - 260 becomes 251. They differ from each other, so stale data from the first half
        // cannot pass as the result of the second.
        first[i] = (uint8_t) (i * 7 + 3);
        second[i] = (uint8_t) (255 - i * 5);
    }

    // The library writes; the host reads with its own copy.
    qv_vulkan_release(gpu, tex, VK_IMAGE_LAYOUT_UNDEFINED, { VK_NULL_HANDLE, 0 });
    qv_tex_transfer_params up = {};
    up.tex = tex;
    up.ptr = first.data();
    ASSERT_TRUE(qv_tex_upload(gpu, &up));
    // The hold moves the image into the layout that the host's copy names below, and signals point
    // 1 once the upload is done.
    ASSERT_TRUE(qv_vulkan_hold(gpu, tex, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, { sem, 1 }));

    // Describes the whole image, for both directions. The row length is left at 0, which means
    // tightly packed rows of 16 * 4 = 64 bytes, the same arrangement as in the test's vectors.
    VkBufferImageCopy region = {};
    region.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
    region.imageExtent = { (uint32_t) w, (uint32_t) h, 1 };
    // Clears the buffer so that a copy that did nothing would be noticed, as the first expected
    // byte is 3.
    memset(buf.data, 0, size);
    // Waits for the library's point 1 and signals 2, which the next host command waits for in
    // turn.
    host_submit(sem, 1, 2, [&](VkCommandBuffer cb) {
        raw.CmdCopyImageToBuffer(cb, img.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf.buf, 1,
                                 &region);
    });
    EXPECT_EQ(memcmp(buf.data, first.data(), size), 0);

    // The host writes with its own copy; the library reads.
    memcpy(buf.data, second.data(), size);
    host_submit(sem, 2, 3, [&](VkCommandBuffer cb) {
        // The image is still in the source layout from the hold, so the host has to move it before
        // writing. The barrier also keeps the new copy behind the earlier read of the same pixels.
        VkImageMemoryBarrier2 barr = {};
        barr.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        barr.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        barr.srcAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        barr.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        barr.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        barr.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barr.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        // Ignoring both indices means that no queue family ownership is transferred.
        barr.srcQueueFamilyIndex = barr.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barr.image = img.img;
        barr.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
        VkDependencyInfo dep = {};
        dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &barr;
        raw.CmdPipelineBarrier2(cb, &dep);
        raw.CmdCopyBufferToImage(cb, buf.buf, img.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                 &region);
    });
    // Names the layout the host's barrier left the image in, since the library cannot see that
    // change itself. Point 3 is the end of the host's write, so the download is ordered after it.
    qv_vulkan_release(gpu, tex, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, { sem, 3 });

    std::vector<uint8_t> out(size, 0);
    qv_tex_transfer_params down = {};
    down.tex = tex;
    down.ptr = out.data();
    ASSERT_TRUE(qv_tex_download(gpu, &down));
    // Compares every byte. The vector started as zeros, so the data can only have come from the
    // download.
    EXPECT_EQ(out, second);

    qv_tex_destroy(gpu, &tex);
    // The order matters: the texture is gone already, and free_image lets the GPU finish before
    // the semaphore given to the release is destroyed.
    free_image(img);
    free_buffer(buf);
    qv_vulkan_sem_destroy(gpu, &sem);
}

} // namespace
