// Textures of the Vulkan GPU: creation, destruction, invalidation, polling and
// the image barrier, and the host interop of wrapped, held and released images.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <new>

#include "gpu.h"
#include "utils.h"

namespace {

// Creates textures over images it allocates or over images the host passes in, and tracks what a
// later GPU command must know: layout, queue family, sync scopes and pending host semaphores.
// Commands reach an image through vk_tex_barrier, which turns that state into a pipeline barrier
// and takes a reference that the command gives back on completion, so an image outlives its users.
// A planar texture is a parent with one linked texture per wrapped plane over the same VkImage,
// and work is done on those planes. Host sharing alternates: a wrapped image starts out held,
// release makes it usable here, hold hands it back.
constexpr VkImageAspectFlags plane_aspect(int plane)
{
    return (VkImageAspectFlags) VK_IMAGE_ASPECT_PLANE_0_BIT << plane;
}

// Every plane bit a format of `num_planes` planes can name.
constexpr VkImageAspectFlags all_planes_aspect(int num_planes)
{
    // Three planes give 0x10 | 0x20 | 0x40 = 0x70; zero planes give an empty mask, which is why
    // default_aspect handles that case itself.
    VkImageAspectFlags aspect = 0;
    for (int i = 0; i < num_planes; i++)
        aspect |= plane_aspect(i);
    return aspect;
}

constexpr VkImageAspectFlags single_plane_aspects =
    VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT | VK_IMAGE_ASPECT_PLANE_2_BIT;

// A planar image is named by its plane bits and a plain one by the colour bit. qv_vulkan_wrap
// falls back to this when the host passes an aspect of 0.
VkImageAspectFlags default_aspect(qv_fmt fmt)
{
    return fmt->num_planes ? all_planes_aspect(fmt->num_planes)
                           : (VkImageAspectFlags) VK_IMAGE_ASPECT_COLOR_BIT;
}

// A height of 0 means 1D and a depth of 0 means 2D, so a 2D texture of height 1 has to pass h = 1
// and not 0.
VkImageType image_type(int h, int d)
{
    if (!h)
        return VK_IMAGE_TYPE_1D;
    return d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
}

// Array view types are not needed because images are created with a single layer and views cover
// only layer 0.
VkImageViewType view_type(VkImageType type)
{
    switch (type) {
    case VK_IMAGE_TYPE_1D: return VK_IMAGE_VIEW_TYPE_1D;
    case VK_IMAGE_TYPE_3D: return VK_IMAGE_VIEW_TYPE_3D;
    default: return VK_IMAGE_VIEW_TYPE_2D;
    }
}

// An extent divided by a power-of-two subsampling, rounded up.
int subsampled(int size, int shift)
{
    // Adding (1 << shift) - 1 before the shift rounds up, so an odd extent keeps its last column
    // or row: 1081 with shift 1 gives (1081 + 1) >> 1 = 541, while 1080 gives 540. The sum is done
    // in 64 bits so that it cannot overflow near the largest int.
    return (int) (((int64_t) size + (1 << shift) - 1) >> shift);
}

const char *const plane_names[4] = { "plane 0", "plane 1", "plane 2", "plane 3" };
const char *const wrapped_plane_names[4] = {
    "wrapped plane 0", "wrapped plane 1", "wrapped plane 2", "wrapped plane 3",
};

// Wraps plane `i` of a multi-planar image as a texture of its own; `w` x `h`
// is the image's extent, which the plane's subsampling divides.
qv_tex wrap_plane(qv_gpu gpu, VkImage image, qv_fmt format, int i, int w, int h,
                  VkImageUsageFlags usage, void *user_data, const char *debug_tag)
{
    qv_vulkan_wrap_params wp = {};
    wp.image = image;
    wp.aspect = plane_aspect(i);
    wp.width = subsampled(w, format->planes[i].shift_x);
    // A height of 0 counts as 1 here, so a plane always has a positive height and, with depth 0,
    // is wrapped as 2D.
    wp.height = subsampled(std::max(h, 1), format->planes[i].shift_y);
    wp.depth = 0;
    // The plane is wrapped in its own format from the parent's plane table, not in the planar
    // format; together with the single aspect bit this is the combination check_wrap_aspect
    // accepts for a plane.
    wp.format = vk_fmt_of(format)->vk_fmt->pfmt[i].fmt;
    wp.usage = usage;
    wp.user_data = user_data;
    wp.debug_tag = debug_tag;
    return qv_vulkan_wrap(gpu, &wp);
}

// Placement new runs the constructors of members such as the atomic refcount, which zeroed memory
// alone would not do. The pair to this is the explicit destructor call plus qv_free in
// tex_destroy. The caller owns the one initial reference.
qv_tex_vk *tex_alloc()
{
    void *mem = qv_zalloc(nullptr, sizeof(qv_tex_vk));
    qv_tex_vk *tex = new (mem) qv_tex_vk();
    tex->refcount.store(1);
    tex->qf = VK_QUEUE_FAMILY_IGNORED;
    return tex;
}

// Completion callbacks of the commands that use a texture.
void tex_deref_cb(void *priv, void *arg)
{
    vk_tex_deref(static_cast<qv_gpu>(priv), static_cast<qv_tex>(arg));
}

void sync_deref_cb(void *priv, void *arg)
{
    vk_sync_deref(static_cast<qv_gpu>(priv), static_cast<qv_sync>(arg));
}

// Runs when the last reference goes, and also for a half-built texture from a failed creation:
// Vulkan ignores null handles in its destroy calls, and vk_tex_deref ignores null planes.
void tex_destroy(qv_gpu gpu, qv_tex_vk *tex)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    // Still set only if no barrier has handed the sync object over to a command since it was
    // attached.
    if (tex->ext_sync)
        vk_sync_deref(gpu, tex->ext_sync);
    // Views go before the image they look into; the planes, which have views of their own on the
    // same image, follow next for the same reason.
    vk->DestroyImageView(vk->dev, tex->view, QV_VK_ALLOC);
    for (qv_tex_vk *&plane : tex->planes) {
        vk_tex_deref(gpu, plane);
        plane = nullptr;
    }
    // A wrapped image belongs to the host, and a plane's image to its parent or the host, so only
    // the texture that created the image destroys it and frees its memory.
    if (!tex->external) {
        vk->DestroyImage(vk->dev, tex->img, QV_VK_ALLOC);
        vk_malloc_free(vk->ma, &tex->mem);
    }
    tex->~qv_tex_vk();
    qv_free(tex);
}

// Names the image, sets up the state of a fresh texture and makes its view
// when it is sampled, rendered to or stored to.
bool tex_init(qv_gpu gpu, qv_tex_vk *tex, const char *name)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    vk_set_name(vk, VK_OBJECT_TYPE_IMAGE, (uint64_t) tex->img, name);
    tex->refcount.store(1);
    // A planar parent stops here: barriers, transfers and views concern its planes, which went
    // through this function themselves when they were wrapped.
    if (tex->num_planes)
        return true;

    const qv_tex_params &params = tex->params;
    tex->layout = VK_IMAGE_LAYOUT_UNDEFINED;
    tex->qf = VK_QUEUE_FAMILY_IGNORED;
    tex->transfer_queue = GRAPHICS;
    // Emulated formats take precedence over the transfer queue, since their transfers need
    // shaders, which a transfer-only queue cannot run. Otherwise the transfer queue is picked only
    // for host-accessible textures and only if the device context has such a pool.
    if (params.format->emulated)
        tex->transfer_queue = COMPUTE;
    else if ((params.host_writable || params.host_readable) && vk->pool_transfer)
        tex->transfer_queue = TRANSFER;

    // Vulkan rejects a view on an image that has only transfer usage, so a texture used just for
    // copies keeps a null view.
    if (!params.sampleable && !params.renderable && !params.storable)
        return true;

    VkImageViewCreateInfo vinfo = {};
    vinfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vinfo.image = tex->img;
    vinfo.viewType = view_type(tex->type);
    vinfo.format = tex->img_fmt;
    vinfo.components = { VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                         VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY };
    // For a single plane the aspect is that plane's bit and the view format is the plane's own, so
    // shaders see the plane as an ordinary texture.
    vinfo.subresourceRange = { tex->aspect, 0, 1, 0, 1 };
    if (VK_CALL(gpu->log, vk->CreateImageView(vk->dev, &vinfo, QV_VK_ALLOC, &tex->view)) !=
        VK_SUCCESS)
        return false;
    vk_set_name(vk, VK_OBJECT_TYPE_IMAGE_VIEW, (uint64_t) tex->view, name);
    return true;
}

// Links a plane texture made by qv_vulkan_wrap to its parent.
void link_plane(qv_tex_vk *parent, int idx, qv_tex plane, bool held)
{
    // Replaces the held state that qv_vulkan_wrap gave the plane: a created texture passes false
    // because the image is its own, a wrapped one passes true. The parent takes over the reference
    // returned by the wrap and drops it in tex_destroy; the plane's pointer back to the parent is
    // not counted.
    qv_tex_vk *pl = vk_tex_of(plane);
    pl->parent = parent;
    pl->held = held;
    pl->layout = parent->layout;
    // The plane is stored twice, once in the backend's own array and once in the public base
    // struct that callers read, and the two must name the same texture.
    parent->planes[idx] = pl;
    parent->qv_tex_t::planes[idx] = plane;
}

// Whether `fmt` is one of the GPU's formats: how a texture of another GPU
// (or of another backend) is told apart.
bool gpu_has_format(qv_gpu gpu, qv_fmt fmt)
{
    // Compares pointers, not contents: an equal-looking format that belongs to another GPU does
    // not match.
    for (int i = 0; i < gpu->num_formats; i++) {
        if (gpu->formats[i] == fmt)
            return true;
    }
    return false;
}

// The checks of every interop call on the GPU and the texture it names.
bool interop_gpu_ok(qv_gpu gpu, const char *func)
{
    if (!qv_gpu_is_backend(gpu, vk_gpu_destroy)) {
        QV_ERR(gpu ? gpu->log : nullptr, "%s: not a Vulkan GPU!", func);
        return false;
    }
    return true;
}

bool interop_tex_ok(qv_gpu gpu, qv_tex tex, const char *func)
{
    if (!tex) {
        QV_ERR(gpu->log, "%s: no texture given!", func);
        return false;
    }
    if (!tex->params.format || !gpu_has_format(gpu, tex->params.format)) {
        QV_ERR(gpu->log, "%s: the texture does not belong to this GPU!", func);
        return false;
    }
    return true;
}

// The textures a hold or release acts on: the texture itself, or the wrapped
// planes of a planar one.
int tex_targets(qv_tex_vk *tex, qv_tex_vk *out[4])
{
    if (!tex->num_planes) {
        out[0] = tex;
        return 1;
    }
    // Skipped planes leave no gaps: if only planes 0 and 2 were wrapped, out holds those two in
    // slots 0 and 1 and the result is 2. Slots past the count are not written.
    int n = 0;
    for (qv_tex_vk *plane : tex->planes) {
        if (plane)
            out[n++] = plane;
    }
    return n;
}

bool check_wrap_extent(qv_gpu gpu, const qv_vulkan_wrap_params *params)
{
    const int w = params->width, h = params->height, d = params->depth;
    const qv_gpu_limits &lim = gpu->limits;
    // Depth without height is refused because image_type would treat it as 1D and the depth would
    // be lost. Negative values must be caught here, before the casts to unsigned below.
    if (w <= 0 || h < 0 || d < 0 || (d > 0 && h == 0)) {
        QV_ERR(gpu->log, "qv_vulkan_wrap: invalid image extent %dx%dx%d!", w, h, d);
        return false;
    }
    // The limit follows the same 1D, 2D or 3D choice as image_type and is applied to all three
    // extents; the zero ones pass trivially.
    uint32_t max_dim = !h ? lim.max_tex_1d_dim : d ? lim.max_tex_3d_dim : lim.max_tex_2d_dim;
    if ((uint32_t) w > max_dim || (uint32_t) h > max_dim || (uint32_t) d > max_dim) {
        QV_ERR(gpu->log, "qv_vulkan_wrap: image extent %dx%dx%d exceeds the GPU's maximum "
               "dimension %u!", w, h, d, (unsigned) max_dim);
        return false;
    }
    return true;
}

bool check_wrap_aspect(qv_gpu gpu, qv_fmt fmt, VkImageAspectFlags aspect)
{
    // Zero asks for the format's default aspect, which qv_vulkan_wrap fills in later.
    if (!aspect)
        return true;
    bool ok;
    if (fmt->num_planes) {
        // A subset of the planes is allowed, so 0x10 alone is fine for a three-plane format, but
        // the colour bit is not a plane bit and is refused.
        ok = !(aspect & ~all_planes_aspect(fmt->num_planes));
    } else {
        // A single plane of a multi-planar image may be wrapped as a texture
        // of the plane's own format.
        ok = aspect == VK_IMAGE_ASPECT_COLOR_BIT ||
             ((aspect & single_plane_aspects) == aspect && !(aspect & (aspect - 1)));
    }
    if (!ok) {
        QV_ERR(gpu->log, "qv_vulkan_wrap: aspect 0x%x names no plane of format '%s'!",
               (unsigned) aspect, fmt->name);
    }
    return ok;
}

// Drops a use that the wrapped image's format cannot serve.
void mask_wrapped_use(qv_gpu gpu, qv_fmt fmt, bool &use, const char *name, qv_fmt_caps cap,
                      const char *cap_name)
{
    // Clears the flag through the reference, so the texture's parameters end up promising only
    // what the format can do. Wrapping goes on with the reduced set instead of failing.
    if (use && !(fmt->caps & cap)) {
        QV_WARN(gpu->log, "Masking `%s` from wrapped texture because the corresponding format "
                "'%s' does not support %s", name, fmt->name, cap_name);
        use = false;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and lifetime

qv_tex vk_tex_create(qv_gpu gpu, const qv_tex_params *params)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    const qv_fmt_vk *fmt = vk_fmt_of(params->format);

    qv_tex_vk *tex = tex_alloc();
    tex->params = *params;
    // The stored parameters outlive this call and the caller's data need not, so the pointer is
    // dropped. From here on `params` is the request and `tp` what the texture really offers; the
    // upload at the end reads the request.
    tex->params.initial_data = nullptr;
    tex->sampler_type = QV_SAMPLER_NORMAL;
    tex->img_fmt = vk_fmt_image_format(fmt);
    tex->num_planes = fmt->num_planes;
    tex->aspect = default_aspect(fmt);
    tex->type = image_type(params->h, params->d);
    qv_tex_params &tp = tex->params;

    const qv_handle_type handle = params->import_handle ? params->import_handle
                                                        : params->export_handle;
    const bool import = params->import_handle != 0;
    const VkExternalMemoryHandleTypeFlagBits vk_handle = vk_mem_handle_type(handle);

    if (fmt->emulated) {
        // An emulated texture is reached through a texel buffer with one component per texel, so
        // the format sought has a single component of the same type and host size.
        tex->texel_fmt = qv_find_fmt(gpu, fmt->type, 1, 0, fmt->host_bits[0],
                                     QV_FMT_CAP_TEXEL_UNIFORM);
        if (!tex->texel_fmt) {
            QV_ERR(gpu->log, "Failed picking texel format for emulated texture!");
            goto error;
        }
        // Counts components, not pixels, because each one takes a texel of the buffer: 1920x1080
        // with 3 components needs 6,220,800 texels. The 64-bit factors keep large 3D sizes from
        // wrapping before the comparison.
        uint64_t texels = (uint64_t) params->w * (uint64_t) std::max(params->h, 1) *
                          (uint64_t) std::max(params->d, 1) * (uint64_t) fmt->num_components;
        if (texels > gpu->limits.max_buffer_texels) {
            QV_ERR(gpu->log, "Failed creating texture with emulated texture format: texture "
                   "dimensions exceed maximum texel buffer size! Try again with a different "
                   "(non-emulated) format?");
            goto error;
        }
        tp.storable = true;
    }

    if (fmt->blit_emulated) {
        // Storage is added for the emulated blits, and sampling is switched on where the format
        // has it, even if the caller asked for neither.
        tp.sampleable = fmt->caps & QV_FMT_CAP_SAMPLEABLE;
        tp.storable = true;
    }
    if (fmt->num_planes && (tp.blit_src || tp.blit_dst))
        tp.storable = true;

    {
        // Derived from the adjusted flags in `tp`, so the extra storage and sampling uses above
        // reach the image. Initial data is looked up in `params`, since the copy in `tp` has been
        // cleared.
        VkImageUsageFlags usage = 0;
        if (tp.sampleable)
            usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
        if (tp.renderable)
            usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (tp.storable)
            usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        if (tp.host_readable || tp.blit_src)
            usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        if (tp.host_writable || tp.blit_dst || params->initial_data)
            usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        // Vulkan does not allow an image with no usage at all, so a texture without any requested
        // use still gets one.
        if (!usage)
            usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;

        VkImageCreateFlags flags = 0;
        // Plane views use a format other than the image's, which needs the mutable flag. The
        // extended-usage flag lets the image carry uses that the plane formats support but the
        // planar format itself does not.
        if (fmt->num_planes)
            flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;

        uint32_t qfs[3];
        uint32_t num_qfs = 0;
        // With more than one queue family the image is created for concurrent sharing, so moving
        // between the pools needs no ownership transfer. Vulkan requires the listed families to
        // differ from one another.
        for (int i = 0; i < vk->pools.num && num_qfs < 3; i++)
            qfs[num_qfs++] = vk->pools[i]->qf;

        VkExternalMemoryImageCreateInfo ext_info = {};
        ext_info.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
        ext_info.handleTypes = vk_handle;

        VkImageCreateInfo iinfo = {};
        iinfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        iinfo.pNext = handle ? &ext_info : nullptr;
        iinfo.flags = flags;
        iinfo.imageType = tex->type;
        iinfo.format = tex->img_fmt;
        iinfo.extent = { (uint32_t) params->w, (uint32_t) std::max(params->h, 1),
                         (uint32_t) std::max(params->d, 1) };
        iinfo.mipLevels = 1;
        iinfo.arrayLayers = 1;
        iinfo.samples = VK_SAMPLE_COUNT_1_BIT;
        iinfo.tiling = VK_IMAGE_TILING_OPTIMAL;
        iinfo.usage = usage;
        iinfo.sharingMode = num_qfs > 1 ? VK_SHARING_MODE_CONCURRENT : VK_SHARING_MODE_EXCLUSIVE;
        iinfo.queueFamilyIndexCount = num_qfs > 1 ? num_qfs : 0;
        iinfo.pQueueFamilyIndices = num_qfs > 1 ? qfs : nullptr;
        iinfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

        // The query repeats the format, type, tiling, usage and flags of the create info, because
        // its answer holds only for that exact combination. The external-memory structs are
        // chained in only when a handle type was requested.
        VkPhysicalDeviceExternalImageFormatInfo ext_pinfo = {};
        ext_pinfo.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO;
        ext_pinfo.handleType = vk_handle;
        VkPhysicalDeviceImageFormatInfo2 pinfo = {};
        pinfo.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
        pinfo.pNext = handle ? &ext_pinfo : nullptr;
        pinfo.format = iinfo.format;
        pinfo.type = iinfo.imageType;
        pinfo.tiling = iinfo.tiling;
        pinfo.usage = iinfo.usage;
        pinfo.flags = iinfo.flags;

        VkExternalImageFormatProperties ext_props = {};
        ext_props.sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES;
        VkImageFormatProperties2 props = {};
        props.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
        props.pNext = handle ? &ext_props : nullptr;

        QV_TRACE(gpu->log, "vk->GetPhysicalDeviceImageFormatProperties2KHR(vk->physd, &pinfo, "
                 "&props)");
        VkResult res = vk->GetPhysicalDeviceImageFormatProperties2KHR(vk->physd, &pinfo, &props);
        // Reported at debug level only, unlike the other failures of this query: an unsupported
        // combination is an ordinary answer here.
        if (res == VK_ERROR_FORMAT_NOT_SUPPORTED) {
            QV_DEBUG(gpu->log, "Texture creation failed: not supported");
            goto error;
        } else if (res != VK_SUCCESS) {
            QV_ERR(gpu->log, "Querying image format properties: %s (%s:%d)",
                   vk_result_name(res), QV_SRC_FILE, __LINE__);
            goto error;
        }

        // Compared against iinfo.extent and not the raw parameters, where an unused height or
        // depth is 0 instead of 1.
        const VkExtent3D max = props.imageFormatProperties.maxExtent;
        if (max.width < iinfo.extent.width || max.height < iinfo.extent.height ||
            max.depth < iinfo.extent.depth) {
            QV_ERR(gpu->log, "Requested image size %dx%dx%d exceeds the maximum allowed "
                   "dimensions %dx%dx%d for vulkan image format %x", params->w, params->h,
                   params->d, (int) max.width, (int) max.height, (int) max.depth,
                   (unsigned) tex->img_fmt);
            goto error;
        }

        if (handle && !vk_external_mem_check(vk, &ext_props.externalMemoryProperties, handle,
                                             import)) {
            QV_ERR(gpu->log, "Requested handle type is not compatible with the specified "
                   "combination of image parameters. Possibly the handle type is unsupported "
                   "altogether?");
            goto error;
        }

        if (VK_CALL(gpu->log, vk->CreateImage(vk->dev, &iinfo, QV_VK_ALLOC, &tex->img)) !=
            VK_SUCCESS)
            goto error;
        tex->usage_flags = usage;
    }

    {
        // Chained into the requirements query so that the driver also says whether the image would
        // rather have an allocation to itself.
        VkMemoryDedicatedRequirements ded_reqs = {};
        ded_reqs.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
        VkMemoryRequirements2 reqs = {};
        reqs.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
        reqs.pNext = &ded_reqs;
        VkImageMemoryRequirementsInfo2 rinfo = {};
        rinfo.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
        rinfo.image = tex->img;
        QV_TRACE(gpu->log, "vk->GetImageMemoryRequirements2(vk->dev, &rinfo, &reqs)");
        vk->GetImageMemoryRequirements2(vk->dev, &rinfo, &reqs);

        vk_malloc_params mparams = {};
        mparams.reqs = reqs.memoryRequirements;
        mparams.optimal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        mparams.export_handle = params->export_handle;
        mparams.import_handle = params->import_handle;
        mparams.shared_mem = params->shared_mem;
        mparams.debug_tag = params->debug_tag;
        // Naming the image asks the allocator for a dedicated allocation. For imported memory the
        // size is then that of the shared block, since it already exists and its size is not ours
        // to choose.
        if (ded_reqs.prefersDedicatedAllocation) {
            mparams.ded_image = tex->img;
            if (import)
                mparams.reqs.size = params->shared_mem.size;
        }
        if (!vk_malloc_slice(vk->ma, &tex->mem, &mparams))
            goto error;
        if (VK_CALL(gpu->log, vk->BindImageMemory(vk->dev, tex->img, tex->mem.vkmem,
                                                  tex->mem.offset)) != VK_SUCCESS)
            goto error;
    }

    // Must come after the image exists and its memory is bound: the planes are wrapped around that
    // same image and get views of their own. If a later plane fails, those already linked are
    // released along with the parent.
    if (fmt->num_planes) {
        for (int i = 0; i < fmt->num_planes; i++) {
            qv_tex plane = wrap_plane(gpu, tex->img, params->format, i, params->w, params->h,
                                      tex->usage_flags, params->user_data,
                                      params->debug_tag ? params->debug_tag : plane_names[i]);
            if (!plane)
                goto error;
            link_plane(tex, i, plane, false);
        }
        // All work goes through the planes.
        assert(!fmt->caps);
        // Changes only what the parent advertises. The image keeps the usage flags it was created
        // with, and the planes derived their own capabilities from those.
        tp.sampleable = tp.renderable = tp.storable = false;
        tp.blit_src = tp.blit_dst = false;
        tp.host_writable = tp.host_readable = false;
    }

    if (!tex_init(gpu, tex, params->debug_tag ? params->debug_tag
                                              : import ? "imported" : "created"))
        goto error;

    if (params->export_handle) {
        // The exported handle comes from the allocation, but the plane field is the caller's and
        // is put back after the copy overwrites it.
        tex->shared_mem = tex->mem.shared_mem;
        tex->shared_mem.plane = params->shared_mem.plane;
    }

    // The upload comes last because it needs the layout, transfer queue and view from tex_init.
    // The texture counts as host-writable just for this call; the flag is restored before the
    // result is looked at, so the failure path sees it too.
    if (params->initial_data) {
        const bool writable = tp.host_writable;
        tp.host_writable = true;
        qv_tex_transfer_params up = {};
        up.tex = tex;
        up.ptr = const_cast<void *>(params->initial_data);
        const bool ok = qv_tex_upload(gpu, &up);
        tp.host_writable = writable;
        if (!ok)
            goto error;
    }

    return tex;

error:
    // Nobody else has seen the texture yet, so this is normally the last reference and everything
    // built so far is torn down. A reference taken by a recorded upload delays that until its
    // command completes.
    vk_tex_deref(gpu, tex);
    return nullptr;
}

void vk_tex_deref(qv_gpu gpu, qv_tex tex)
{
    if (!tex)
        return;
    qv_tex_vk *t = vk_tex_of(tex);
    // fetch_sub returns the count before the decrement, so 1 marks the last holder.
    // Acquire-release ordering makes what other threads wrote before dropping their references
    // visible to the one that destroys the texture.
    if (t->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        tex_destroy(gpu, t);
}

// Records nothing on the GPU. The flag is picked up by the next vk_tex_barrier, which may then
// start from an undefined layout and discard the contents. Planes are marked as well because
// barriers act on them and not on the parent.
void vk_tex_invalidate(qv_gpu gpu, qv_tex tex)
{
    (void) gpu;
    qv_tex_vk *t = vk_tex_of(tex);
    t->may_invalidate = true;
    for (qv_tex_vk *plane : t->planes) {
        if (plane)
            plane->may_invalidate = true;
    }
}

// Returns true while the texture is in use. The owner's reference accounts for one, so a higher
// count means that commands, or other holders, still refer to it.
bool vk_tex_poll(qv_gpu gpu, qv_tex tex, uint64_t timeout)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_tex_vk *t = vk_tex_of(tex);
    // A zero timeout just retires commands that are already done; their callbacks drop references,
    // which often settles the question without a flush.
    vk_poll_commands(vk, 0);
    if (t->refcount.load() > 1) {
        // Commands still being recorded would never complete on their own, so they are submitted
        // before waiting.
        vk_gpu_end_cmd(gpu, nullptr, true);
        vk_poll_commands(vk, timeout);
        if (t->refcount.load() > 1)
            return true;
    }
    // Planes keep counts of their own. Each gets the full timeout again, not what remains of it.
    for (qv_tex_vk *plane : t->planes) {
        if (plane && vk_tex_poll(gpu, plane, timeout))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The image barrier

void vk_tex_barrier(qv_gpu gpu, vk_cmd *cmd, qv_tex tex, VkPipelineStageFlags2 stage,
                    VkAccessFlags2 access, VkImageLayout layout, uint32_t qf)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_tex_vk *t = vk_tex_of(tex);
    // Taken for the command and given back by the tex_deref_cb registered below, so the caller may
    // drop its own reference right after recording.
    t->refcount.fetch_add(1, std::memory_order_relaxed);
    assert(!t->num_planes);
    if (t->held) {
        // The host still owns the image: its own work may race with this use.
        QV_ERR(gpu->log, "Using a held image: release it with qv_vulkan_release first!");
    }

    // Barriers of a multi-planar image name its colour aspect and so act on
    // every plane: the sibling planes of one image move in step.
    qv_tex_vk *parent = t->parent ? vk_tex_of(t->parent) : nullptr;
    // A lone texture forms a group of one. For a plane, tex_targets fills in all wrapped siblings,
    // this one included, because a transition of the shared image affects them too.
    qv_tex_vk *group[4] = { t };
    int num_group = 1;
    if (parent)
        num_group = tex_targets(parent, group);
    const VkImageAspectFlags aspect =
        (t->aspect & single_plane_aspects) ? (VkImageAspectFlags) VK_IMAGE_ASPECT_COLOR_BIT
                                           : t->aspect;

    // With a single pool the image is exclusive to that family, so "ignored" is replaced by the
    // real index on both sides. A handover to or from a foreign family then names a proper source
    // and destination, and two ignored values compare equal.
    if (vk->pools.num == 1) {
        if (t->qf == VK_QUEUE_FAMILY_IGNORED)
            t->qf = cmd->pool->qf;
        if (qf == VK_QUEUE_FAMILY_IGNORED)
            qf = cmd->pool->qf;
    }

    // Contents are discarded only when every plane of the image may lose them.
    bool discard = true;
    for (int i = 0; i < num_group; i++)
        discard &= group[i]->may_invalidate;
    // Starting from the undefined layout lets the driver drop the old contents. One plane that
    // must keep its data is enough to rule this out, since the barrier covers the whole image.
    const VkImageLayout old_layout = discard ? VK_IMAGE_LAYOUT_UNDEFINED : t->layout;
    // Cleared for this plane only, as its contents are about to matter again; a sibling keeps its
    // flag until its own next barrier.
    t->may_invalidate = false;
    const bool is_trans = old_layout != layout || t->qf != qf;
    // Records the new use in the texture's tracker and returns the scope it has to wait for. A
    // transition is announced as such because it counts as a write even if the access itself only
    // reads.
    vk_sync_scope src = vk_sem_barrier(vk, cmd, &t->sem, stage, access, is_trans);
    if (is_trans) {
        // A layout change also writes the other planes of the image.
        for (int i = 0; i < num_group; i++) {
            if (group[i] == t)
                continue;
            vk_sync_scope other = vk_sem_barrier(vk, cmd, &group[i]->sem, stage, access, true);
            src.stage |= other.stage;
            src.access |= other.access;
        }
    }

    // Waits on the host's semaphores happen at these stages; a layout change
    // must come after them.
    const VkPipelineStageFlags2 wait_stage = stage ? stage : VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    bool has_deps = false;
    for (int i = 0; i < num_group; i++)
        has_deps |= group[i]->ext_deps.num > 0;
    if (has_deps)
        src.stage |= wait_stage;

    // A write after reads on the same queue comes back with the readers'
    // stages and no access: it still needs the execution dependency.
    const bool is_write = (access & VK_ACCESS_WRITE_MASK) != 0;
    // A read after a read in the same layout and family needs nothing and records no barrier.
    // Going from a transfer write to shader sampling has a source access, and usually a new
    // layout, so it does.
    if (src.access || is_trans || (is_write && src.stage)) {
        VkImageMemoryBarrier2 barr = {};
        barr.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        barr.srcStageMask = src.stage;
        barr.srcAccessMask = src.access;
        barr.dstStageMask = stage;
        barr.dstAccessMask = access;
        barr.oldLayout = old_layout;
        barr.newLayout = layout;
        barr.srcQueueFamilyIndex = t->qf;
        barr.dstQueueFamilyIndex = qf;
        barr.image = t->img;
        barr.subresourceRange = { aspect, 0, 1, 0, 1 };

        VkDependencyInfo dep = {};
        dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &barr;
        QV_TRACE(gpu->log, "vk->CmdPipelineBarrier2KHR(cmd->buf, &dep)");
        vk->CmdPipelineBarrier2KHR(cmd->buf, &dep);
    }

    vk_cmd_callback(cmd, tex_deref_cb, const_cast<qv_gpu_t *>(gpu), t);
    if (parent) {
        // The parent owns the image of a created planar texture: it must
        // outlive every command that uses one of its planes.
        parent->refcount.fetch_add(1, std::memory_order_relaxed);
        vk_cmd_callback(cmd, tex_deref_cb, const_cast<qv_gpu_t *>(gpu), parent);
    }

    // The planes of one image share the host's semaphores: each is waited on
    // once (a binary semaphore cannot be waited on twice).
    for (int i = 0; i < num_group; i++) {
        // Siblings take over the new layout and family even though only one plane was asked for;
        // otherwise their next barrier would name an old layout the image has already left.
        qv_tex_vk *g = group[i];
        g->layout = layout;
        g->qf = qf;
        for (int j = 0; j < g->ext_deps.num; j++) {
            // Example: after a release of two planes with semaphore S at value 5, both lists hold
            // (S, 5). Plane 0 registers the wait and plane 1 finds the pair in group[0] and skips
            // it. The same semaphore with a different value counts as a separate wait.
            const vk_sync dep = g->ext_deps[j];
            bool seen = false;
            for (int k = 0; k < i && !seen; k++) {
                for (const vk_sync &o : group[k]->ext_deps)
                    seen |= o.sem == dep.sem && o.value == dep.value;
            }
            for (int k = 0; k < j && !seen; k++)
                seen |= g->ext_deps[k].sem == dep.sem && g->ext_deps[k].value == dep.value;
            if (!seen)
                vk_cmd_dep(cmd, wait_stage, dep);
        }
    }
    // The lists are emptied only after the loop above, which still searches those of earlier
    // planes for duplicates.
    for (int i = 0; i < num_group; i++)
        group[i]->ext_deps.num = 0;

    // The texture's reference moves to the command, which drops it on completion. Clearing the
    // pointer keeps tex_destroy from dropping it a second time.
    if (t->ext_sync) {
        vk_cmd_callback(cmd, sync_deref_cb, const_cast<qv_gpu_t *>(gpu),
                        const_cast<qv_sync_t *>(t->ext_sync));
        t->ext_sync = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Interop

qv_tex qv_vulkan_wrap(qv_gpu gpu, const qv_vulkan_wrap_params *params)
{
    if (!interop_gpu_ok(gpu, "qv_vulkan_wrap"))
        return nullptr;
    if (!params) {
        QV_ERR(gpu->log, "qv_vulkan_wrap: no parameters given!");
        return nullptr;
    }
    if (params->image == VK_NULL_HANDLE) {
        QV_ERR(gpu->log, "qv_vulkan_wrap: no image given!");
        return nullptr;
    }

    qv_fmt format = nullptr;
    // The first format in the GPU's list with this Vulkan format wins, so the list order decides
    // when several share one.
    for (int i = 0; i < gpu->num_formats; i++) {
        if (vk_fmt_image_format(gpu->formats[i]) == params->format) {
            format = gpu->formats[i];
            break;
        }
    }
    if (!format) {
        QV_ERR(gpu->log, "Could not find qv_fmt suitable for wrapped image with format %s",
               vk_format_name((uint32_t) params->format));
        return nullptr;
    }
    if (!check_wrap_extent(gpu, params) || !check_wrap_aspect(gpu, format, params->aspect))
        return nullptr;

    qv_tex_vk *tex = tex_alloc();
    qv_tex_params &tp = tex->params;
    tp.w = params->width;
    tp.h = params->height;
    tp.d = params->depth;
    tp.format = format;
    tp.user_data = params->user_data;
    tp.debug_tag = params->debug_tag;

    if (!format->num_planes) {
        // What the wrapped texture may do is read off the usage the host declared and then cut
        // down to what the format supports. A planar parent skips this and keeps all uses off, as
        // in vk_tex_create.
        const VkImageUsageFlags usage = params->usage;
        tp.sampleable = usage & VK_IMAGE_USAGE_SAMPLED_BIT;
        tp.renderable = usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        tp.storable = usage & VK_IMAGE_USAGE_STORAGE_BIT;
        tp.blit_src = tp.host_readable = usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        tp.blit_dst = tp.host_writable = usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT;

        mask_wrapped_use(gpu, format, tp.sampleable, "sampleable", QV_FMT_CAP_SAMPLEABLE,
                         "QV_FMT_CAP_SAMPLEABLE");
        mask_wrapped_use(gpu, format, tp.renderable, "renderable", QV_FMT_CAP_RENDERABLE,
                         "QV_FMT_CAP_RENDERABLE");
        mask_wrapped_use(gpu, format, tp.storable, "storable", QV_FMT_CAP_STORABLE,
                         "QV_FMT_CAP_STORABLE");
        mask_wrapped_use(gpu, format, tp.blit_src, "blit_src", QV_FMT_CAP_BLITTABLE,
                         "QV_FMT_CAP_BLITTABLE");
        mask_wrapped_use(gpu, format, tp.blit_dst, "blit_dst", QV_FMT_CAP_BLITTABLE,
                         "QV_FMT_CAP_BLITTABLE");
        mask_wrapped_use(gpu, format, tp.host_readable, "host_readable",
                         QV_FMT_CAP_HOST_READABLE, "QV_FMT_CAP_HOST_READABLE");
        if (vk_fmt_of(format)->blit_emulated)
            tp.blit_src = tp.blit_dst = false;
    }

    tex->external = true;
    // A plain image stays the host's until qv_vulkan_release. A planar parent has no held state of
    // its own; its planes carry it, and tex_targets looks at them.
    tex->held = !format->num_planes;
    tex->type = image_type(params->height, params->depth);
    tex->img = params->image;
    tex->img_fmt = params->format;
    tex->num_planes = format->num_planes;
    tex->usage_flags = params->usage;
    tex->aspect = params->aspect ? params->aspect : default_aspect(format);
    // Matches the rule in vk_tex_create, where blits on planar formats bring in storage use: a
    // plane without it does not offer blits.
    if (tex->aspect != VK_IMAGE_ASPECT_COLOR_BIT && !tp.storable)
        tp.blit_src = tp.blit_dst = false;

    for (int i = 0; i < format->num_planes; i++) {
        const VkImageAspectFlags bit = plane_aspect(i);
        // A plane left out keeps a null slot, which the loops over planes skip. check_wrap_aspect
        // has made sure that at least one plane remains.
        if (!(tex->aspect & bit)) {
            QV_INFO(gpu->log, "Not wrapping plane %d due to aspect bit 0x%x not being contained "
                    "in supplied params->aspect 0x%x!", i, (unsigned) bit,
                    (unsigned) params->aspect);
            continue;
        }
        qv_tex plane = wrap_plane(gpu, params->image, format, i, params->width, params->height,
                                  params->usage, params->user_data,
                                  params->debug_tag ? params->debug_tag : wrapped_plane_names[i]);
        if (!plane) {
            // Also releases the planes linked in earlier rounds; the image is external and stays
            // with the host.
            vk_tex_deref(gpu, tex);
            return nullptr;
        }
        // The planes of a wrapped image are the host's until it releases
        // them, like any wrapped image: their layout is only known then.
        link_plane(tex, i, plane, true);
    }

    if (!tex_init(gpu, tex, params->debug_tag ? params->debug_tag : "wrapped")) {
        vk_tex_deref(gpu, tex);
        return nullptr;
    }
    return tex;
}

// For a plane this is the image shared with its siblings, while the format is the plane's own.
// Both outputs are optional and stay untouched on failure.
VkImage qv_vulkan_unwrap(qv_gpu gpu, qv_tex tex, VkFormat *out_format,
                         VkImageUsageFlags *out_flags)
{
    if (!interop_gpu_ok(gpu, "qv_vulkan_unwrap") || !interop_tex_ok(gpu, tex, "qv_vulkan_unwrap"))
        return VK_NULL_HANDLE;
    const qv_tex_vk *t = vk_tex_of(tex);
    if (out_format)
        *out_format = t->img_fmt;
    if (out_flags)
        *out_flags = t->usage_flags;
    return t->img;
}

bool qv_vulkan_hold_ex(qv_gpu gpu, const qv_vulkan_hold_params *params)
{
    if (!interop_gpu_ok(gpu, "qv_vulkan_hold_ex"))
        return false;
    if (!params) {
        QV_ERR(gpu->log, "qv_vulkan_hold_ex: no parameters given!");
        return false;
    }
    if (!interop_tex_ok(gpu, params->tex, "qv_vulkan_hold_ex"))
        return false;
    if (params->semaphore.sem == VK_NULL_HANDLE) {
        QV_ERR(gpu->log, "qv_vulkan_hold_ex: a semaphore to signal is required!");
        return false;
    }
    // Vulkan forbids transitions into these two layouts. The check is skipped when out_layout is
    // given, as params->layout is then not used.
    if (!params->out_layout && (params->layout == VK_IMAGE_LAYOUT_UNDEFINED ||
                                params->layout == VK_IMAGE_LAYOUT_PREINITIALIZED)) {
        QV_ERR(gpu->log, "qv_vulkan_hold_ex: images cannot be moved to layout %d!",
               (int) params->layout);
        return false;
    }

    qv_tex_vk *tex = vk_tex_of(params->tex);
    qv_tex_vk *targets[4];
    const int num = tex_targets(tex, targets);
    // All planes are checked before a command is begun, so a refused hold changes nothing.
    for (int i = 0; i < num; i++) {
        if (targets[i]->held) {
            QV_ERR(gpu->log, "Attempting to hold an already held image!");
            return false;
        }
    }

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "qv_vulkan_hold_ex", nullptr);
    if (!cmd) {
        QV_ERR(gpu->log, "Failed holding external image!");
        return false;
    }

    // Sampled before the barriers, which overwrite both the layout and the invalidate flags.
    // Reading one target is enough because the planes of an image share their layout.
    const VkImageLayout kept = targets[0]->layout;
    bool all_invalidated = true;
    for (int i = 0; i < num; i++)
        all_invalidated &= targets[i]->may_invalidate;
    for (int i = 0; i < num; i++) {
        qv_tex_vk *t = targets[i];
        // For planes, the first barrier moves the entire image and updates the siblings, so the
        // later ones find layout and family already in place. No stage or access is named because
        // the host's work is ordered by the semaphore signalled below.
        vk_tex_barrier(gpu, cmd, t, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE,
                       params->out_layout ? kept : params->layout, params->qf);
        // The next use, on whichever queue, waits for the work after release.
        t->sem.read.queue = VK_NULL_HANDLE;
        t->sem.write.queue = VK_NULL_HANDLE;
    }

    // Signals once all commands in this submission are done, so the host sees the image in its
    // final layout.
    vk_cmd_sig(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
               vk_sync{ params->semaphore.sem, params->semaphore.value });
    // Submitted at once, since the host could otherwise wait for a signal that is still sitting in
    // an unfinished command. The planes become held only if the submission succeeded.
    const bool ok = vk_gpu_end_cmd(gpu, cmd, true);
    for (int i = 0; i < num; i++)
        targets[i]->held = ok;

    if (params->out_layout)
        *params->out_layout = all_invalidated ? VK_IMAGE_LAYOUT_UNDEFINED : kept;
    return ok;
}

void qv_vulkan_release_ex(qv_gpu gpu, const qv_vulkan_release_params *params)
{
    if (!interop_gpu_ok(gpu, "qv_vulkan_release_ex"))
        return;
    if (!params) {
        QV_ERR(gpu->log, "qv_vulkan_release_ex: no parameters given!");
        return;
    }
    if (!interop_tex_ok(gpu, params->tex, "qv_vulkan_release_ex"))
        return;

    qv_tex_vk *tex = vk_tex_of(params->tex);
    qv_tex_vk *targets[4];
    const int num = tex_targets(tex, targets);
    // All targets must be held before one is changed, so a refused release leaves the planes in
    // step.
    for (int i = 0; i < num; i++) {
        if (!targets[i]->held) {
            QV_ERR(gpu->log, "Attempting to release an unheld image?");
            return;
        }
    }

    for (int i = 0; i < num; i++) {
        qv_tex_vk *t = targets[i];
        // The semaphore is optional; without one the next use waits for nothing from the host. It
        // is added to all planes, since which of them is used first is not known, and
        // vk_tex_barrier removes the duplicates.
        if (params->semaphore.sem != VK_NULL_HANDLE) {
            qv_array_append(t, t->ext_deps,
                            vk_sync{ params->semaphore.sem, params->semaphore.value });
        }
        // No command is recorded here. The host's family and layout are noted as the current
        // state, and the next barrier starts from them, waiting on the semaphore and moving the
        // image as needed.
        t->qf = params->qf;
        t->layout = params->layout;
        t->held = false;
    }
}

bool qv_vulkan_hold(qv_gpu gpu, qv_tex tex, VkImageLayout layout, qv_vulkan_sem semaphore)
{
    qv_vulkan_hold_params params = {};
    params.tex = tex;
    params.layout = layout;
    // No family change is requested, so the image stays with the family or sharing mode it has.
    params.qf = VK_QUEUE_FAMILY_IGNORED;
    params.semaphore = semaphore;
    return qv_vulkan_hold_ex(gpu, &params);
}

bool qv_vulkan_hold_raw(qv_gpu gpu, qv_tex tex, VkImageLayout *out_layout,
                        qv_vulkan_sem semaphore)
{
    // Checked here because qv_vulkan_hold_ex takes a null out_layout to mean "move to
    // params.layout", which is zero, the undefined layout, and would complain about that instead.
    // The GPU is verified first only because the message needs its log.
    if (!out_layout) {
        if (interop_gpu_ok(gpu, "qv_vulkan_hold_raw"))
            QV_ERR(gpu->log, "qv_vulkan_hold_raw: no place for the layout given!");
        return false;
    }
    qv_vulkan_hold_params params = {};
    params.tex = tex;
    params.out_layout = out_layout;
    params.qf = VK_QUEUE_FAMILY_IGNORED;
    params.semaphore = semaphore;
    return qv_vulkan_hold_ex(gpu, &params);
}

// Takes the image back without a family change; `layout` must be the one the host left it in, as
// the next barrier uses it as its old layout.
void qv_vulkan_release(qv_gpu gpu, qv_tex tex, VkImageLayout layout, qv_vulkan_sem semaphore)
{
    qv_vulkan_release_params params = {};
    params.tex = tex;
    params.layout = layout;
    params.qf = VK_QUEUE_FAMILY_IGNORED;
    params.semaphore = semaphore;
    qv_vulkan_release_ex(gpu, &params);
}
