// The Vulkan swapchain: surface format choice by the colour space hint,
// (re)creation on resize or when out of date, one wrapped image per frame,
// presentation and pacing by the frames in flight.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include <vorerovez/colorspace.h>
#include <vorerovez/vulkan.h>

#include "gpu.h"
#include "../swapchain.h"
#include "swapchain_formats.h"
#include "utils.h"

namespace {

// Frames take pairs in ring order through idx_sems instead of one pair per image, because the
// acquire needs its semaphore before it is known which image it will return.
struct sem_pair {
    VkSemaphore in;  // signalled by the acquire
    VkSemaphore out; // signalled when the image may be presented
};

// The object lives in qv_zalloc memory and is built by placement new, so it has to be ended by an
// explicit destructor call followed by qv_free.
struct qv_swapchain_vk : qv_swapchain_t {
    // Held from a successful start_frame to the end of submit_frame, and by
    // resize and colorspace_hint.
    std::mutex lock;
    // The thread that holds `lock` for an open frame (default id: none), so
    // that calls from that thread which would wait for the lock are refused.
    std::atomic<std::thread::id> frame_thread;
    // Raised by submit_frame and lowered by vk_sw_frame_done_cb, which does not take `lock`; that
    // is why the counter is atomic.
    std::atomic<int> frames_in_flight;

    vk_ctx *vk;
    VkSurfaceKHR surf;
    qv_vulkan_swapchain_params params;
    qv_array<VkSurfaceFormatKHR> formats;
    VkSwapchainCreateInfoKHR protoInfo; // the template kept between creations
    VkSwapchainKHR swapchain;
    // Size of the current swapchain; 0x0 before the first creation and after a failed one. Resize
    // compares against it and reports it back to the caller.
    int cur_width, cur_height;
    int swapchain_depth;
    // Set when an acquire or a presentation returns VK_SUBOPTIMAL_KHR. The swapchain still works,
    // so params.allow_suboptimal can keep start_frame from re-creating it.
    bool suboptimal;
    // Set when the surface format changed or a frame failed midway. Unlike `suboptimal`,
    // start_frame acts on it whatever allow_suboptimal says.
    bool needs_recreate;
    qv_color_repr color_repr;
    qv_color_space color_space;
    // The last metadata hinted, kept even if it could not be sent yet because the colour space is
    // not HDR or no swapchain exists.
    qv_hdr_metadata hdr_metadata;
    qv_array<qv_tex> images;
    qv_array<sem_pair> sems;
    int idx_sems;
    // Image acquired by the open frame, or -1 when none waits to be submitted.
    int last_imgidx;
};

qv_swapchain_vk *sw_of(qv_swapchain sw)
{
    return static_cast<qv_swapchain_vk *>(sw);
}

// Needs no lock: a thread's own id is stored and cleared only by that thread, so the answer for
// the caller cannot change during the test. The default id matches no running thread.
bool on_frame_thread(const qv_swapchain_vk *p)
{
    return p->frame_thread.load() == std::this_thread::get_id();
}

// The comparison is strict, so a curve with a nominal peak of exactly 1.0 counts as SDR.
bool trc_is_hdr(qv_color_transfer trc)
{
    return qv_color_transfer_nominal_peak(trc) > 1.0f;
}

// Whether surface format `fmt` may carry colour of the transfer `trc`.
bool format_eligible(VkFormat fmt, qv_color_transfer trc)
{
    switch (fmt) {
    // Eight bits per component are accepted for SDR curves only.
    case VK_FORMAT_R8G8B8_UNORM:
    case VK_FORMAT_B8G8R8_UNORM:
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_A8B8G8R8_UNORM_PACK32:
        return !trc_is_hdr(trc);
    // Ten bits may carry HDR curves such as PQ, but not linear light, which needs far more
    // precision in the dark range.
    case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
        return trc != QV_COLOR_TRANSFER_LINEAR;
    case VK_FORMAT_R16G16B16_SFLOAT:
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32B32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_SFLOAT:
    case VK_FORMAT_R64G64B64_SFLOAT:
    case VK_FORMAT_R64G64B64A64_SFLOAT:
        return trc == QV_COLOR_TRANSFER_LINEAR;
    case VK_FORMAT_R16G16B16_UNORM:
    case VK_FORMAT_R16G16B16A16_UNORM:
        return true;
    // Formats with built-in sRGB encoding, such as VK_FORMAT_B8G8R8A8_SRGB, end up here as well,
    // so no second curve is applied on top of the one already in the written values.
    default:
        return false;
    }
}

// Writes the best match for `hint` into the creation template. Nothing is re-created here:
// needs_recreate leaves that to the next resize or start_frame. A hint that leads to the same
// format changes nothing, and on failure the template keeps its former format.
bool vk_pick_surf_format(qv_swapchain_vk *p, const qv_color_space *hint)
{
    int best_id = vk_choose_surf_format(p->gpu, p->formats.elem, p->formats.num, hint);
    if (best_id < 0) {
        QV_ERR(p->log, "Failed picking any valid, renderable surface format!");
        return false;
    }

    const VkSurfaceFormatKHR &best = p->formats[best_id];
    if (p->protoInfo.imageFormat != best.format ||
        p->protoInfo.imageColorSpace != best.colorSpace) {
        QV_INFO(p->log, "Picked surface configuration %d: %s + %s", best_id,
                vk_format_name(best.format), vk_color_space_name(best.colorSpace));
        p->protoInfo.imageFormat = best.format;
        p->protoInfo.imageColorSpace = best.colorSpace;
        p->needs_recreate = true;
    }
    return true;
}

// `arg` is the swapchain handle itself cast to a pointer, not the address of one.
void vk_destroy_swapchain_cb(void *priv, void *arg)
{
    vk_ctx *vk = static_cast<vk_ctx *>(priv);
    vk->DestroySwapchainKHR(vk->dev, reinterpret_cast<VkSwapchainKHR>(arg), QV_VK_ALLOC);
}

void vk_sw_frame_done_cb(void *priv, void *arg)
{
    static_cast<qv_swapchain_vk *>(priv)->frames_in_flight.fetch_sub(1);
}

// Remembers the metadata and sends it if the current swapchain is HDR. Called for each hint, and
// by vk_sw_recreate to repeat the last hint for a new swapchain.
void vk_sw_update_hdr_metadata(qv_swapchain_vk *p, const qv_hdr_metadata *metadata)
{
    vk_ctx *vk = p->vk;
    if (!vk->SetHdrMetadataEXT)
        return;

    // Only the fields that VkHdrMetadataEXT can carry are copied, so a difference in anything else
    // neither counts as a change nor causes a send.
    qv_hdr_metadata fixed = {};
    fixed.prim = metadata->prim;
    fixed.min_luma = metadata->min_luma;
    fixed.max_luma = metadata->max_luma;
    fixed.max_cll = metadata->max_cll;
    fixed.max_fall = metadata->max_fall;
    if (qv_hdr_metadata_equal(&fixed, &p->hdr_metadata))
        return;
    // Stored before the test below, so that metadata hinted while the swapchain is SDR or absent
    // is still there for vk_sw_recreate to send later.
    p->hdr_metadata = fixed;

    if (!trc_is_hdr(p->color_space.transfer) || !p->swapchain)
        return;

    VkHdrMetadataEXT hdr = {};
    hdr.sType = VK_STRUCTURE_TYPE_HDR_METADATA_EXT;
    hdr.displayPrimaryRed = { fixed.prim.red.x, fixed.prim.red.y };
    hdr.displayPrimaryGreen = { fixed.prim.green.x, fixed.prim.green.y };
    hdr.displayPrimaryBlue = { fixed.prim.blue.x, fixed.prim.blue.y };
    hdr.whitePoint = { fixed.prim.white.x, fixed.prim.white.y };
    hdr.maxLuminance = fixed.max_luma;
    hdr.minLuminance = fixed.min_luma;
    hdr.maxContentLightLevel = fixed.max_cll;
    hdr.maxFrameAverageLightLevel = fixed.max_fall;
    vk->SetHdrMetadataEXT(vk->dev, 1, &p->swapchain, &hdr);
    // Frames hand out color_space, so the renderer sees the metadata only once it has really been
    // given to the swapchain.
    p->color_space.hdr = fixed;
}

bool create_sem(qv_swapchain_vk *p, VkSemaphore *sem, const char *name)
{
    vk_ctx *vk = p->vk;
    VkSemaphoreCreateInfo seminfo = {};
    seminfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    if (VK_CALL(p->log, vk->CreateSemaphore(vk->dev, &seminfo, QV_VK_ALLOC, sem)) != VK_SUCCESS)
        return false;
    vk_set_name(vk, VK_OBJECT_TYPE_SEMAPHORE, (uint64_t) *sem, name);
    return true;
}

// Picks the compositing mode; false when the surface offers none.
bool pick_alpha(qv_swapchain_vk *p, const VkSurfaceCapabilitiesKHR &caps)
{
    // In order of preference: the first mode the surface supports wins. Opaque and inherited
    // compositing do not tell how alpha is to be read, hence QV_ALPHA_UNKNOWN.
    static const struct {
        VkCompositeAlphaFlagBitsKHR bit;
        qv_alpha_mode mode;
    } modes[] = {
        { VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR, QV_ALPHA_INDEPENDENT },
        { VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, QV_ALPHA_PREMULTIPLIED },
        { VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, QV_ALPHA_UNKNOWN },
        { VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, QV_ALPHA_UNKNOWN },
    };
    for (const auto &m : modes) {
        if (caps.supportedCompositeAlpha & m.bit) {
            p->protoInfo.compositeAlpha = m.bit;
            p->color_repr.alpha = m.mode;
            QV_DEBUG(p->log, "Requested alpha compositing mode: %s", vk_alpha_mode_name(m.bit));
            return true;
        }
    }
    // The field is zero only until a first pick succeeds; later, a surface that lists none of
    // these modes keeps the earlier choice.
    if (p->protoInfo.compositeAlpha)
        return true;
    QV_ERR(p->log, "Failed picking alpha compositing mode (caps: 0x%x)",
           (unsigned) caps.supportedCompositeAlpha);
    return false;
}

// Prefers identity, then inherit. If the surface offers neither, for example only a 90 degree
// rotation, an earlier pick is kept, and without one the creation fails.
bool pick_transform(qv_swapchain_vk *p, const VkSurfaceCapabilitiesKHR &caps)
{
    for (VkSurfaceTransformFlagBitsKHR bit : { VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR,
                                               VK_SURFACE_TRANSFORM_INHERIT_BIT_KHR }) {
        if (caps.supportedTransforms & bit) {
            p->protoInfo.preTransform = bit;
            QV_DEBUG(p->log, "Requested surface transform: %s", vk_surface_transform_name(bit));
            return true;
        }
    }
    if (p->protoInfo.preTransform)
        return true;
    QV_ERR(p->log, "Failed picking surface transform mode (caps: 0x%x)",
           (unsigned) caps.supportedTransforms);
    return false;
}

// One dimension of the new extent.
uint32_t pick_extent(uint32_t cur, int wanted, uint32_t prev, uint32_t min, uint32_t max)
{
    // 0xFFFFFFFF is Vulkan's mark for a surface whose size is set by the swapchain, so only the
    // wanted size counts there. Otherwise a positive wanted size goes before the current one, as
    // far as the limits below allow.
    uint32_t v = cur == 0xFFFFFFFFu ? (uint32_t) std::max(wanted, 0)
                                    : (wanted > 0 ? (uint32_t) wanted : cur);
    // Without any wish, the size of the previous creation is used again; zero remains only if
    // there was none, and the caller treats that as an error.
    if (!v)
        v = prev;
    if (!v)
        return 0;
    // On a surface with min = max = 1920, a wanted 1280 becomes 1920.
    return std::max(std::min(v, max), min);
}

// Builds a swapchain from protoInfo and wraps its images; zero for `w` or `h` means no wish. The
// caller must hold `lock` with no image acquired, since the old image wrappers are destroyed. The
// returns before the flags are cleared leave the existing swapchain and the flags as they were, so
// a later call tries again.
bool vk_sw_recreate(qv_swapchain_vk *p, int w, int h)
{
    vk_ctx *vk = p->vk;
    qv_gpu gpu = p->gpu;

    VkSurfaceCapabilitiesKHR caps = {};
    if (VK_CALL(p->log, vk->GetPhysicalDeviceSurfaceCapabilitiesKHR(vk->physd, p->surf, &caps)) !=
        VK_SUCCESS)
        return false;

    // A minimised window can report a zero extent, for which no swapchain can be created. This is
    // a normal state, hence only a debug message.
    if (!caps.currentExtent.width || !caps.currentExtent.height) {
        QV_DEBUG(p->log, "maxImageExtent reported as 0x0, hidden window? skipping");
        return false;
    }

    if (!pick_alpha(p, caps) || !pick_transform(p, caps))
        return false;

    VkSwapchainCreateInfoKHR &info = p->protoInfo;
    QV_DEBUG(p->log, "Requested image count: %d (min %d max %d)", (int) info.minImageCount,
             (int) caps.minImageCount, (int) caps.maxImageCount);
    // The clamped count goes back into the template. With the default depth of 3 the request is 4;
    // limits of 2 to 3 make it 3, and later creations then start from 3. A maxImageCount of 0
    // means no upper limit.
    info.minImageCount = std::max(info.minImageCount, caps.minImageCount);
    if (caps.maxImageCount)
        info.minImageCount = std::min(info.minImageCount, caps.maxImageCount);

    QV_DEBUG(p->log, "Requested image size: %dx%d (min %dx%d < cur %dx%d < max %dx%d)", w, h,
             (int) caps.minImageExtent.width, (int) caps.minImageExtent.height,
             (int) caps.currentExtent.width, (int) caps.currentExtent.height,
             (int) caps.maxImageExtent.width, (int) caps.maxImageExtent.height);
    uint32_t width = pick_extent(caps.currentExtent.width, w, info.imageExtent.width,
                                 caps.minImageExtent.width, caps.maxImageExtent.width);
    uint32_t height = pick_extent(caps.currentExtent.height, h, info.imageExtent.height,
                                  caps.minImageExtent.height, caps.maxImageExtent.height);
    if (!width || !height) {
        QV_ERR(p->log, "Failed resizing swapchain: unknown size?");
        return false;
    }
    info.imageExtent = { width, height };

    // An image usage needs both the surface's support and the matching feature of the format, so
    // each flag is dropped if either is absent. Storage is optional, but rendering or transfer
    // must remain.
    VkFormatProperties fprops = {};
    vk->GetPhysicalDeviceFormatProperties(vk->physd, info.imageFormat, &fprops);
    const VkFormatFeatureFlags feats = fprops.optimalTilingFeatures;
    VkImageUsageFlags usage = caps.supportedUsageFlags &
                              (VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    if (!(feats & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
        usage &= ~VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (!(feats & VK_FORMAT_FEATURE_TRANSFER_DST_BIT))
        usage &= ~VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (!(feats & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
        usage &= ~VK_IMAGE_USAGE_STORAGE_BIT;
    if (!(usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT))) {
        QV_ERR(p->log, "The swapchain doesn't support rendering and blitting!");
        return false;
    }
    info.imageUsage = usage;

    // A copy, so that oldSwapchain and the pointer to the local fsinfo do not stay in the template
    // after this call returns.
    VkSwapchainCreateInfoKHR cinfo = info;
#if defined(VK_USE_PLATFORM_WIN32_KHR)
    // Full-screen exclusive mode exists only with Win32 surfaces.
    VkSurfaceFullScreenExclusiveInfoEXT fsinfo = {};
    if (vk->AcquireFullScreenExclusiveModeEXT) {
        fsinfo.sType = VK_STRUCTURE_TYPE_SURFACE_FULL_SCREEN_EXCLUSIVE_INFO_EXT;
        fsinfo.fullScreenExclusive = VK_FULL_SCREEN_EXCLUSIVE_DISALLOWED_EXT;
        cinfo.pNext = &fsinfo;
    }
#endif
    // Cleared before the creation. If a later step fails, the null swapchain handle is what makes
    // start_frame try again.
    p->suboptimal = false;
    p->needs_recreate = false;
    p->cur_width = (int) width;
    p->cur_height = (int) height;
    QV_DEBUG(p->log, "(Re)creating swapchain of size %dx%d", (int) width, (int) height);

    // Passing the old swapchain retires it even if the creation fails, so it is given up in both
    // cases. Its destruction goes through vk_dev_callback instead of happening here, because
    // earlier frames may still use its images.
    VkSwapchainKHR old = p->swapchain;
    cinfo.oldSwapchain = old;
    p->swapchain = VK_NULL_HANDLE;
    VkResult res = vk->CreateSwapchainKHR(vk->dev, &cinfo, QV_VK_ALLOC, &p->swapchain);
    if (old)
        vk_dev_callback(vk, vk_destroy_swapchain_cb, vk, reinterpret_cast<void *>(old));
    if (res != VK_SUCCESS) {
        QV_ERR(p->log, "vk->CreateSwapchainKHR(...): %s (%s:%d)", vk_result_name(res),
               QV_SRC_FILE, __LINE__);
        p->swapchain = VK_NULL_HANDLE;
        p->cur_width = p->cur_height = 0;
        return false;
    }

    uint32_t num_images = 0;
    VkImage *vkimages = nullptr;
    // The usual two calls: the first asks for the count, which may exceed the requested minimum,
    // and the second fills the array.
    if (VK_CALL(p->log, vk->GetSwapchainImagesKHR(vk->dev, p->swapchain, &num_images, NULL)) !=
        VK_SUCCESS)
        goto error;
    vkimages = qv_calloc<VkImage>(nullptr, std::max(num_images, 1u));
    if (VK_CALL(p->log, vk->GetSwapchainImagesKHR(vk->dev, p->swapchain, &num_images,
                                                  vkimages)) != VK_SUCCESS)
        goto error;
    assert(num_images > 0);
    for (uint32_t i = 0; i < num_images; i++)
        vk_set_name(vk, VK_OBJECT_TYPE_IMAGE, (uint64_t) vkimages[i], "swapchain");

    // Keeps at least one pair per image. The array only grows: going from 4 images to 3 leaves 4
    // pairs, and the ring simply runs over all of them.
    while (p->sems.num < (int) num_images) {
        sem_pair pair = {};
        if (!create_sem(p, &pair.in, "swapchain in") || !create_sem(p, &pair.out, "swapchain out")) {
            if (pair.in)
                vk->DestroySemaphore(vk->dev, pair.in, QV_VK_ALLOC);
            goto error;
        }
        qv_array_append(p, p->sems, pair);
    }

    // The wrappers of the old images go before the new ones are appended, so that an index in
    // `images` matches the image index an acquire returns.
    for (qv_tex &tex : p->images)
        qv_tex_destroy(gpu, &tex);
    p->images.num = 0;
    for (uint32_t i = 0; i < num_images; i++) {
        qv_vulkan_wrap_params wp = {};
        wp.image = vkimages[i];
        wp.width = (int) width;
        wp.height = (int) height;
        wp.format = info.imageFormat;
        wp.usage = info.imageUsage;
        wp.debug_tag = QV_DEBUG_TAG;
        qv_tex tex = qv_vulkan_wrap(gpu, &wp);
        if (!tex)
            goto error;
        qv_array_append(p, p->images, tex);
    }
    qv_free(vkimages);
    vkimages = nullptr;

    {
        // The depth is the largest of the components, so a format with 10 bits per colour and 2
        // bits of alpha gives 10.
        qv_fmt fmt = p->images[0]->params.format;
        int depth = 0;
        for (int c = 0; c < fmt->num_components; c++)
            depth = std::max(depth, fmt->component_depth[c]);
        p->color_repr.bits.sample_depth = depth;
        p->color_repr.bits.color_depth = depth;
        // Overwrites the whole colour space, including its HDR metadata, which the resend below
        // fills in again if the new space is HDR.
        vk_map_color_space(info.imageColorSpace, &p->color_space);

        // Send the last hinted metadata to the new swapchain.
        qv_hdr_metadata hdr = p->hdr_metadata;
        // Without this reset, vk_sw_update_hdr_metadata would find the metadata equal to what is
        // stored and send nothing to the new swapchain.
        p->hdr_metadata = qv_hdr_metadata_empty;
        vk_sw_update_hdr_metadata(p, &hdr);
    }
    return true;

// The old swapchain has already been handed over for destruction, so only the new one is undone
// here. It can be destroyed at once, as no image of it was ever acquired. The semaphores made so
// far stay in `sems` for the next attempt.
error:
    QV_ERR(p->log, "Failed (re)creating swapchain!");
    qv_free(vkimages);
    for (qv_tex &tex : p->images)
        qv_tex_destroy(gpu, &tex);
    p->images.num = 0;
    vk->DestroySwapchainKHR(vk->dev, p->swapchain, QV_VK_ALLOC);
    p->swapchain = VK_NULL_HANDLE;
    p->cur_width = p->cur_height = 0;
    return false;
}

// After a frame failed between its acquire and its presentation: the
// acquire semaphore of `pair` may be left signalled and the image acquired.
// Waits for the GPU, gives the pair new semaphores and has the next frame
// re-create the swapchain, which retires the acquired image with the old one.
void vk_sw_recover_frame(qv_swapchain_vk *p, int pair, int imgidx)
{
    vk_ctx *vk = p->vk;
    vk_gpu_end_cmd(p->gpu, nullptr, true);
    // A semaphore must not be destroyed while submitted work still refers to it, so the wait has
    // to come before the exchange below.
    vk_wait_idle(vk);
    if (imgidx >= 0 && imgidx < p->images.num)
        vk_tex_of(p->images[imgidx])->ext_deps.num = 0; // never to be waited on now
    sem_pair &sp = p->sems[pair];
    sem_pair fresh = {};
    if (create_sem(p, &fresh.in, "swapchain in") && create_sem(p, &fresh.out, "swapchain out")) {
        vk->DestroySemaphore(vk->dev, sp.in, QV_VK_ALLOC);
        vk->DestroySemaphore(vk->dev, sp.out, QV_VK_ALLOC);
        sp = fresh;
    } else if (fresh.in) {
        vk->DestroySemaphore(vk->dev, fresh.in, QV_VK_ALLOC);
    }
    p->needs_recreate = true;
}

void vk_sw_destroy(qv_swapchain sw)
{
    qv_swapchain_vk *p = sw_of(sw);
    vk_ctx *vk = p->vk;
    qv_gpu gpu = p->gpu;

    qv_gpu_flush(gpu);
    vk_wait_idle(vk);
    vk_cmdpool *pool = vk->pool_graphics;
    // Presentations carry no fence that would tell when they are finished, so each queue that may
    // have presented is also drained before the semaphores and the swapchain go. The queue lock
    // keeps other threads from using the queue during the wait.
    for (int i = 0; i < pool->num_queues; i++) {
        vk_queue_lock(vk, pool->qf, (uint32_t) i);
        vk->QueueWaitIdle(pool->queues[i]);
        vk_queue_unlock(vk, pool->qf, (uint32_t) i);
    }

    for (qv_tex &tex : p->images)
        qv_tex_destroy(gpu, &tex);
    for (const sem_pair &sp : p->sems) {
        vk->DestroySemaphore(vk->dev, sp.in, QV_VK_ALLOC);
        vk->DestroySemaphore(vk->dev, sp.out, QV_VK_ALLOC);
    }
    vk->DestroySwapchainKHR(vk->dev, p->swapchain, QV_VK_ALLOC);
    p->~qv_swapchain_vk();
    qv_free(p);
}

int vk_sw_latency(qv_swapchain sw)
{
    return sw_of(sw)->swapchain_depth;
}

// Zero for a dimension means the caller has no preference. On return both hold the actual size,
// which may differ from the request: asking for 1280x720 on a surface fixed at 1920x1080 gives
// back 1920x1080.
bool vk_sw_resize(qv_swapchain sw, int *width, int *height)
{
    qv_swapchain_vk *p = sw_of(sw);
    if (on_frame_thread(p)) {
        QV_ERR(p->log, "Cannot resize the swapchain between starting and submitting a frame!");
        return false;
    }

    std::lock_guard<std::mutex> guard(p->lock);
    bool ok = true;
    bool differs = (*width && *width != p->cur_width) || (*height && *height != p->cur_height);
    if (p->suboptimal || p->needs_recreate || differs)
        ok = vk_sw_recreate(p, *width, *height);
    *width = p->cur_width;
    *height = p->cur_height;
    return ok;
}

// Takes effect with the next re-creation if the surface format changes; a null hint stands for an
// unknown colour space.
void vk_sw_colorspace_hint(qv_swapchain sw, const qv_color_space *csp)
{
    qv_swapchain_vk *p = sw_of(sw);
    if (on_frame_thread(p)) {
        QV_ERR(p->log, "Cannot change the swapchain's colour space between starting and "
                       "submitting a frame!");
        return;
    }

    std::lock_guard<std::mutex> guard(p->lock);
    const qv_color_space none = qv_color_space_unknown;
    if (!csp)
        csp = &none;
    [[maybe_unused]] bool ok = vk_pick_surf_format(p, csp);
    assert(ok);
    // Reaches a current HDR swapchain at once. If the format is about to change, the stored copy
    // is sent again after the re-creation.
    vk_sw_update_hdr_metadata(p, &csp->hdr);
}

// On success this returns with `lock` still held, and submit_frame on the same thread must release
// it. On failure the lock is released here and out_frame is not written.
bool vk_sw_start_frame(qv_swapchain sw, qv_swapchain_frame *out_frame)
{
    qv_swapchain_vk *p = sw_of(sw);
    vk_ctx *vk = p->vk;
    if (on_frame_thread(p)) {
        QV_ERR(p->log, "Cannot start a swapchain frame before submitting the previous one!");
        return false;
    }

    p->lock.lock();
    // This is also where the very first swapchain is made if nobody called resize before. The size
    // is then 0x0, so it works only on surfaces that report a current extent.
    if (!p->swapchain || p->needs_recreate || (p->suboptimal && !p->params.allow_suboptimal)) {
        if (!vk_sw_recreate(p, p->cur_width, p->cur_height)) {
            p->lock.unlock();
            return false;
        }
    }

    // The handle is copied because vk_sw_recreate in the loop below may append to `sems`. An
    // acquire that reports out of date signals nothing, so the same semaphore serves the second
    // attempt.
    const VkSemaphore sem_in = p->sems[p->idx_sems].in;
    QV_TRACE(p->log, "vkAcquireNextImageKHR signals 0x%llx", (unsigned long long) sem_in);

    for (int attempt = 0;; attempt++) {
        uint32_t imgidx = 0;
        VkResult res = vk->AcquireNextImageKHR(vk->dev, p->swapchain, UINT64_MAX, sem_in,
                                               VK_NULL_HANDLE, &imgidx);
        if (res == VK_ERROR_OUT_OF_DATE_KHR) {
            // Re-create and try once more; out of date twice fails.
            if (!vk_sw_recreate(p, p->cur_width, p->cur_height) || attempt > 0)
                break;
            continue;
        }
        // A suboptimal acquire has still delivered an image and will signal the semaphore, so the
        // frame goes on and the re-creation waits for a later call.
        if (res == VK_SUBOPTIMAL_KHR) {
            p->suboptimal = true;
        } else if (res != VK_SUCCESS) {
            QV_ERR(p->log, "Failed acquiring swapchain image: %s", vk_result_name(res));
            break;
        }

        p->last_imgidx = (int) imgidx;
        qv_tex tex = p->images[(int) imgidx];
        // Hands the image to the GPU layer, with work on it to wait for the acquire semaphore. The
        // undefined layout means that the old contents are not kept, so a frame has to draw the
        // whole image.
        qv_vulkan_release_params rp = {};
        rp.tex = tex;
        rp.layout = VK_IMAGE_LAYOUT_UNDEFINED;
        rp.qf = VK_QUEUE_FAMILY_IGNORED;
        rp.semaphore = { sem_in, 0 };
        qv_vulkan_release_ex(p->gpu, &rp);

        out_frame->fbo = tex;
        out_frame->flipped = false;
        out_frame->color_repr = p->color_repr;
        out_frame->color_space = p->color_space;
        // Stored last, once the frame is really open; no failing path above has to reset it.
        p->frame_thread.store(std::this_thread::get_id());
        return true;
    }

    p->lock.unlock();
    return false;
}

// Ends the open frame: moves the image to the presentation layout, submits the recorded commands
// and presents. Whether it succeeds or fails after the first check, it closes the frame and
// releases the lock taken by start_frame.
bool vk_sw_submit_frame(qv_swapchain sw)
{
    qv_swapchain_vk *p = sw_of(sw);
    vk_ctx *vk = p->vk;
    qv_gpu gpu = p->gpu;
    // A std::mutex may be unlocked only by the thread that locked it, so a call from another
    // thread is refused without touching the lock.
    if (!on_frame_thread(p) || p->last_imgidx < 0 || !p->swapchain) {
        QV_ERR(p->log, "Submitting a swapchain frame that was not started on this thread!");
        return false;
    }

    const int pair = p->idx_sems;
    const VkSemaphore sem_out = p->sems[pair].out;
    const int imgidx = p->last_imgidx;
    // The ring moves on even if the frame fails below; recovery therefore works with the saved
    // `pair` and `imgidx`.
    p->idx_sems = (p->idx_sems + 1) % p->sems.num;
    p->last_imgidx = -1;

    // Recovery changes the semaphores and needs_recreate, so it runs before the lock is released.
    auto fail = [&]() {
        vk_sw_recover_frame(p, pair, imgidx);
        p->frame_thread.store(std::thread::id());
        p->lock.unlock();
        return false;
    };

    // Brings the image into the layout that presentation requires and signals sem_out when that is
    // done; the present call below waits for it.
    qv_vulkan_hold_params hp = {};
    hp.tex = p->images[imgidx];
    hp.layout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    hp.qf = VK_QUEUE_FAMILY_IGNORED;
    hp.semaphore = { sem_out, 0 };
    if (!qv_vulkan_hold_ex(gpu, &hp)) {
        QV_ERR(p->log, "Failed holding swapchain image for presentation");
        return fail();
    }

    vk_cmd *cmd = vk_gpu_take_cmd(gpu);
    if (!cmd)
        return fail();
    // Counted before the submission, so that the callback of a quickly finished command cannot
    // lower the counter first.
    p->frames_in_flight.fetch_add(1);
    vk_cmd_callback(cmd, vk_sw_frame_done_cb, p, nullptr);
    if (!vk_cmd_submit(vk, &cmd))
        return fail();

    // Read before the rotation, so that the lock, the present call and the error message all refer
    // to the same queue, whatever the rotation does to idx_queues.
    vk_cmdpool *pool = vk->pool_graphics;
    const int qidx = pool->idx_queues;
    const VkQueue queue = pool->queues[qidx];
    vk_rotate_queues(vk);
    vk_malloc_garbage_collect(vk->ma);

    VkPresentInfoKHR pinfo = {};
    pinfo.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pinfo.waitSemaphoreCount = 1;
    pinfo.pWaitSemaphores = &sem_out;
    pinfo.swapchainCount = 1;
    pinfo.pSwapchains = &p->swapchain;
    uint32_t index = (uint32_t) imgidx;
    pinfo.pImageIndices = &index;

    QV_TRACE(p->log, "vkQueuePresentKHR waits on 0x%llx", (unsigned long long) sem_out);
    vk_queue_lock(vk, pool->qf, (uint32_t) qidx);
    VkResult res = vk->QueuePresentKHR(queue, &pinfo);
    vk_queue_unlock(vk, pool->qf, (uint32_t) qidx);
    // Must come before the unlock: afterwards another thread could already have opened a frame,
    // and its id would be wiped out.
    p->frame_thread.store(std::thread::id());

    switch (res) {
    case VK_SUBOPTIMAL_KHR:
        p->suboptimal = true;
        p->lock.unlock();
        return true;
    case VK_SUCCESS:
    // Being out of date here is no failure of the frame. The next acquire reports it again and
    // start_frame then re-creates the swapchain.
    case VK_ERROR_OUT_OF_DATE_KHR:
        p->lock.unlock();
        return true;
    default:
        QV_ERR(p->log, "Failed presenting to queue %p: %s", (void *) queue, vk_result_name(res));
        p->lock.unlock();
        return false;
    }
}

// Blocks until fewer than swapchain_depth frames are in flight; with a depth of 3 it returns at 2
// or fewer.
void vk_sw_swap_buffers(qv_swapchain sw)
{
    qv_swapchain_vk *p = sw_of(sw);
    if (on_frame_thread(p)) {
        QV_ERR(p->log, "Cannot swap buffers between starting and submitting a frame!");
        return;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(p->lock);
            if (p->frames_in_flight.load() < p->swapchain_depth)
                return;
        }
        // Waits with the lock released, so that other threads can go on using the swapchain; the
        // count is then tested again.
        vk_poll_commands(p->vk, UINT64_MAX);
    }
}

const qv_swapchain_fns vk_swapchain_fns = {
    .destroy = vk_sw_destroy,
    .latency = vk_sw_latency,
    .resize = vk_sw_resize,
    .colorspace_hint = vk_sw_colorspace_hint,
    .start_frame = vk_sw_start_frame,
    .submit_frame = vk_sw_submit_frame,
    .swap_buffers = vk_sw_swap_buffers,
};

} // namespace

// `out` is written in any case. False means the space has no counterpart here, and
// vk_choose_surf_format then skips the surface format.
bool vk_map_color_space(VkColorSpaceKHR space, qv_color_space *out)
{
    *out = qv_color_space_unknown;
    switch (space) {
    case VK_COLOR_SPACE_SRGB_NONLINEAR_KHR:
    case VK_COLOR_SPACE_BT709_NONLINEAR_EXT:
        *out = qv_color_space_monitor;
        return true;
    case VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT:
        *out = { QV_COLOR_PRIMARIES_DISPLAY_P3, QV_COLOR_TRANSFER_BT_1886, {} };
        return true;
    case VK_COLOR_SPACE_DISPLAY_P3_LINEAR_EXT:
        *out = { QV_COLOR_PRIMARIES_DISPLAY_P3, QV_COLOR_TRANSFER_LINEAR, {} };
        return true;
    case VK_COLOR_SPACE_DCI_P3_NONLINEAR_EXT:
        *out = { QV_COLOR_PRIMARIES_DCI_P3, QV_COLOR_TRANSFER_BT_1886, {} };
        return true;
    case VK_COLOR_SPACE_BT709_LINEAR_EXT:
        *out = { QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_LINEAR, {} };
        return true;
    case VK_COLOR_SPACE_BT2020_LINEAR_EXT:
        *out = { QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_LINEAR, {} };
        return true;
    case VK_COLOR_SPACE_HDR10_ST2084_EXT:
        *out = { QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, {} };
        return true;
    case VK_COLOR_SPACE_HDR10_HLG_EXT:
        *out = { QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_HLG, {} };
        return true;
    case VK_COLOR_SPACE_ADOBERGB_LINEAR_EXT:
        *out = { QV_COLOR_PRIMARIES_ADOBE, QV_COLOR_TRANSFER_LINEAR, {} };
        return true;
    case VK_COLOR_SPACE_ADOBERGB_NONLINEAR_EXT:
        *out = { QV_COLOR_PRIMARIES_ADOBE, QV_COLOR_TRANSFER_GAMMA22, {} };
        return true;
    // Accepted, but left unknown: the values reach the display without a defined meaning.
    case VK_COLOR_SPACE_PASS_THROUGH_EXT:
        return true;
    default:
        return false;
    }
}

// Returns the index of the best surface format for the hint, or -1 if none is usable. A candidate
// needs a known colour space, a format eligible for its curve, and a GPU format that can be both
// rendered and blitted to.
int vk_choose_surf_format(qv_gpu gpu, const VkSurfaceFormatKHR *formats, int num_formats,
                          const qv_color_space *hint)
{
    int best_score = 0, best_id = -1;

    for (int i = 0; i < num_formats; i++) {
        const VkSurfaceFormatKHR &sf = formats[i];
        qv_color_space space;
        if (!vk_map_color_space(sf.colorSpace, &space))
            continue;
        if (!format_eligible(sf.format, space.transfer))
            continue;

        for (int n = 0; n < gpu->num_formats; n++) {
            qv_fmt fmt = gpu->formats[n];
            if (vk_fmt_image_format(fmt) != sf.format)
                continue;
            const qv_fmt_caps need = (qv_fmt_caps) (QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLITTABLE);
            if ((fmt->caps & need) != need)
                continue;

            // The weights form a ranking: transfer, then HDR or SDR, primaries, gamut, format
            // type, and depth last. A 10-bit UNORM format in HDR10_ST2084 with a BT.2020 PQ hint
            // gets 30 + 1000 + 2000 + 10000 + 20000 + 500 = 33530; 16-bit UNORM in the same space
            // gets 33548 and wins by depth alone.
            int score = fmt->component_depth[0] + fmt->component_depth[1] +
                        fmt->component_depth[2];
            if (qv_color_primaries_is_wide_gamut(space.primaries) ==
                qv_color_primaries_is_wide_gamut(hint->primaries))
                score += 1000;
            if (space.primaries == hint->primaries)
                score += 2000;
            if (trc_is_hdr(space.transfer) == trc_is_hdr(hint->transfer))
                score += 10000;
            if (space.transfer == hint->transfer)
                score += 20000;
            // The steps exceed what depth can add: 64-bit float reaches 300 + 192 = 492 and still
            // loses to any UNORM format that is otherwise equal.
            switch (fmt->type) {
            case QV_FMT_UNORM: score += 500; break;
            case QV_FMT_SNORM: score += 400; break;
            case QV_FMT_FLOAT: score += 300; break;
            default: break;
            }
            // Strictly greater, so the earlier of two equal surface formats is kept.
            if (score > best_score) {
                best_score = score;
                best_id = i;
                break;
            }
        }
    }
    return best_id;
}

// Checks the parameters and prepares the creation template, but makes no VkSwapchainKHR; the first
// resize or start_frame does. On a surface that leaves its size to the swapchain, resize must come
// first, as start_frame alone has no size to use.
qv_swapchain qv_vulkan_create_swapchain(qv_vulkan vkpub, const qv_vulkan_swapchain_params *params)
{
    if (!vkpub || !params) {
        if (vkpub)
            QV_ERR(vk_ctx_of(vkpub)->log, "qv_vulkan_create_swapchain: no parameters given!");
        return nullptr;
    }
    vk_ctx *vk = vk_ctx_of(vkpub);
    if (!vk->CreateSwapchainKHR) {
        QV_ERR(vk->log, "VK_KHR_swapchain not enabled!");
        return nullptr;
    }
    if (params->swapchain_depth < 0) {
        QV_ERR(vk->log, "Invalid swapchain depth %d: must be 0 (default) or positive!",
               params->swapchain_depth);
        return nullptr;
    }
    if (!params->surface) {
        QV_ERR(vk->log, "qv_vulkan_create_swapchain: no surface given!");
        return nullptr;
    }

    // The empty parentheses value-initialise the object, so fields not set below, such as the
    // swapchain handle, idx_sems and the arrays, start at zero.
    qv_swapchain_vk *p = new (qv_zalloc(nullptr, sizeof(qv_swapchain_vk))) qv_swapchain_vk();
    p->log = vk->log;
    p->gpu = vk->gpu;
    p->impl = vk_swapchain_fns;
    p->vk = vk;
    p->surf = params->surface;
    p->params = *params;
    p->swapchain_depth = params->swapchain_depth ? params->swapchain_depth : 3;
    p->last_imgidx = -1;
    p->color_repr = qv_color_repr_rgb;
    p->color_space = qv_color_space_unknown;

    VkSwapchainCreateInfoKHR &info = p->protoInfo;
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = p->surf;
    // One image more than the frames allowed in flight, so the default depth of 3 asks for 4;
    // vk_sw_recreate fits this to the surface's limits.
    info.minImageCount = (uint32_t) p->swapchain_depth + 1;
    info.imageArrayLayers = 1;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.presentMode = params->present_mode;
    info.clipped = VK_TRUE;

    uint32_t num_modes = 0;
    VkPresentModeKHR *modes = nullptr;
    bool mode_ok = false;
    const qv_color_space unknown = qv_color_space_unknown;
    uint32_t num_formats = 0;

    if (VK_CALL(p->log, vk->GetPhysicalDeviceSurfacePresentModesKHR(vk->physd, p->surf, &num_modes,
                                                                     NULL)) != VK_SUCCESS)
        goto error;
    modes = qv_calloc<VkPresentModeKHR>(p, std::max(num_modes, 1u));
    if (VK_CALL(p->log, vk->GetPhysicalDeviceSurfacePresentModesKHR(vk->physd, p->surf, &num_modes,
                                                                     modes)) != VK_SUCCESS)
        goto error;
    for (uint32_t i = 0; i < num_modes; i++)
        mode_ok |= modes[i] == params->present_mode;
    // FIFO is the one mode that Vulkan requires of every surface, so the fallback needs no check
    // of its own.
    if (!mode_ok) {
        QV_WARN(p->log, "Requested swap mode unsupported by this device, falling back to "
                        "VK_PRESENT_MODE_FIFO_KHR");
        info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
        p->params.present_mode = VK_PRESENT_MODE_FIFO_KHR;
    }
    qv_free(modes);

    if (VK_CALL(p->log, vk->GetPhysicalDeviceSurfaceFormatsKHR(vk->physd, p->surf, &num_formats,
                                                                NULL)) != VK_SUCCESS)
        goto error;
    p->formats.elem = qv_calloc<VkSurfaceFormatKHR>(p, std::max(num_formats, 1u));
    if (VK_CALL(p->log, vk->GetPhysicalDeviceSurfaceFormatsKHR(vk->physd, p->surf, &num_formats,
                                                                p->formats.elem)) != VK_SUCCESS)
        goto error;
    p->formats.num = (int) num_formats;
    QV_INFO(p->log, "Available surface configurations:");
    for (int i = 0; i < p->formats.num; i++)
        QV_INFO(p->log, "    %d: %-40s %s", i, vk_format_name(p->formats[i].format),
                vk_color_space_name(p->formats[i].colorSpace));

    // Without a hint yet, this still has to give the template a format before the first creation;
    // a surface without any usable format makes the whole creation fail here.
    if (!vk_pick_surf_format(p, &unknown))
        goto error;
    return p;

error:
    p->~qv_swapchain_vk();
    qv_free(p);
    return nullptr;
}

// The destroy entry identifies a swapchain of this kind before the cast, so null or a swapchain
// with other functions gives false. A pending re-creation for other reasons, held in
// needs_recreate, is not reported.
bool qv_vulkan_swapchain_suboptimal(qv_swapchain sw)
{
    return sw && sw->impl.destroy == vk_sw_destroy && sw_of(sw)->suboptimal;
}
