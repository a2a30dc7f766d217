// Texture operations of the Vulkan GPU that move or produce texels: clears,
// blits, uploads, downloads (with their staged slow paths) and export.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "gpu/fallbacks.h"
#include "gpu.h"

namespace {

// qv_buf_params::memory_type of device-local memory.
constexpr int memory_device = 2;

// The caller's completion callback with its private pointer; owned by the
// command it is attached to and freed when it has run.
struct xfer_callback {
    void (*run)(void *priv);
    void *priv;
};

void attach_xfer_cb(vk_cmd *cmd, const qv_tex_transfer_params *params)
{
    if (!params->callback)
        return;
    auto *cb = qv_znew<xfer_callback>(nullptr);
    cb->run = params->callback;
    cb->priv = params->priv;
    vk_cmd_callback(cmd, vk_tex_xfer_cb, cb, nullptr);
}

bool is_planar(const qv_tex_vk *tex)
{
    return tex->num_planes > 0;
}

// A plane of a multi-planar image (an aspect other than colour).
bool is_plane(const qv_tex_vk *tex)
{
    return tex->aspect != VK_IMAGE_ASPECT_COLOR_BIT;
}

bool rects_differ(const qv_rect3d &a, const qv_rect3d &b)
{
    return a.x0 != b.x0 || a.y0 != b.y0 || a.z0 != b.z0 || a.x1 != b.x1 || a.y1 != b.y1 ||
           a.z1 != b.z1;
}

bool rects_overlap(qv_rect3d a, qv_rect3d b)
{
    qv_rect3d_normalize(&a);
    qv_rect3d_normalize(&b);
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1 && a.z0 < b.z1 &&
           b.z0 < a.z1;
}

VkOffset3D corner(int x, int y, int z)
{
    return VkOffset3D{ x, y, z };
}

VkImageSubresourceLayers subresource(const qv_tex_vk *tex)
{
    return VkImageSubresourceLayers{ tex->aspect, 0, 0, 1 };
}

// The copy region of a transfer whose buffer data starts at `offset` of the
// slab buffer. The pitches are given in texels and rows; where the box has
// a single row (or plane) the pitch is not used and 0 (tight) is given, so
// that a host pitch of a 1-D transfer never turns into an invalid value.
// False when a pitch does not fit the copy's 32-bit fields.
bool copy_region(qv_gpu gpu, const qv_tex_transfer_params *params, VkDeviceSize offset,
                 VkBufferImageCopy *out)
{
    const qv_tex_vk *tex = vk_tex_of(params->tex);
    const qv_rect3d &rc = params->rc;
    const size_t texel = tex->params.format->texel_size;
    const int w = rc.x1 - rc.x0, h = rc.y1 - rc.y0, d = rc.z1 - rc.z0;

    const size_t row_length = (h > 1 || d > 1) ? params->row_pitch / texel : 0;
    const size_t image_height = d > 1 ? params->depth_pitch / params->row_pitch : 0;
    if (row_length > UINT32_MAX || image_height > UINT32_MAX) {
        QV_ERR(gpu->log, "Texture transfer pitches too large (row pitch %zu, depth pitch %zu)!",
               params->row_pitch, params->depth_pitch);
        return false;
    }

    VkBufferImageCopy region = {};
    region.bufferOffset = offset;
    region.bufferRowLength = (uint32_t) row_length;
    region.bufferImageHeight = (uint32_t) image_height;
    region.imageSubresource = subresource(tex);
    region.imageOffset = corner(rc.x0, rc.y0, rc.z0);
    region.imageExtent = VkExtent3D{ (uint32_t) w, (uint32_t) h, (uint32_t) d };
    *out = region;
    return true;
}

// Whether `offset + extent` is aligned to `gran` or reaches the edge.
bool fits_granularity(int32_t offset, uint32_t extent, uint32_t gran, uint32_t size)
{
    if ((uint32_t) offset % gran)
        return false;
    return extent % gran == 0 || (uint64_t) offset + extent == size;
}

// The temporary buffer of a staged transfer; NULL after the error line.
qv_buf staging_buf(qv_gpu gpu, qv_tex tex, size_t size, bool upload)
{
    const qv_tex_vk *tex_vk = vk_tex_of(tex);
    const bool emulated = tex->params.format->emulated;

    qv_buf_params bp = {};
    bp.size = size;
    bp.memory_type = memory_device;
    bp.format = tex_vk->texel_fmt;
    bp.debug_tag = QV_DEBUG_TAG;
    if (emulated && upload) {
        if (size <= gpu->limits.max_ubo_size) {
            bp.uniform = true;
        } else if (size <= gpu->limits.max_ssbo_size) {
            bp.storable = true;
        } else {
            QV_ERR(gpu->log, "Texel buffer size requirements exceed GPU capabilities, "
                             "failed uploading!");
            return nullptr;
        }
    } else if (emulated) {
        bp.storable = true;
    }

    qv_buf buf = qv_buf_create(gpu, &bp);
    if (!buf) {
        if (upload)
            QV_ERR(gpu->log, "Failed creating buffer for tex upload fallback!");
        else
            QV_ERR(gpu->log, "Failed creating buffer for tex download fallback!");
    }
    return buf;
}

// Records a plain buffer copy between two buffers.
void record_buf_copy(vk_ctx *vk, vk_cmd *cmd, qv_buf src, size_t src_offset, qv_buf dst,
                     size_t dst_offset, size_t size)
{
    const qv_buf_vk *s = vk_buf_of(src), *d = vk_buf_of(dst);
    VkBufferCopy region = {};
    region.srcOffset = s->mem.offset + src_offset;
    region.dstOffset = d->mem.offset + dst_offset;
    region.size = size;
    vk->CmdCopyBuffer(cmd->buf, s->mem.buf, d->mem.buf, 1, &region);
}

// Records the copy of a staged download into the caller's buffer. The bytes
// between the rows and planes of the box belong to the caller (the box may
// be part of a larger image), so only the rows themselves are copied unless
// nothing lies between them.
void record_rows_copy(vk_ctx *vk, vk_cmd *cmd, const qv_tex_transfer_params *params, qv_buf src,
                      size_t size)
{
    const qv_rect3d &rc = params->rc;
    const size_t row_size = (size_t) (rc.x1 - rc.x0) * params->tex->params.format->texel_size;
    const int rows = rc.y1 - rc.y0, planes = rc.z1 - rc.z0;
    const bool tight_rows = rows == 1 || params->row_pitch == row_size;
    const bool tight_planes = planes == 1 || params->depth_pitch == row_size * rows;
    if (tight_rows && tight_planes) {
        record_buf_copy(vk, cmd, src, 0, params->buf, params->buf_offset, size);
        return;
    }

    const qv_buf_vk *s = vk_buf_of(src), *d = vk_buf_of(params->buf);
    const size_t count = (size_t) rows * planes;
    VkBufferCopy *regions = qv_calloc<VkBufferCopy>(nullptr, count);
    for (int z = 0; z < planes; z++) {
        for (int y = 0; y < rows; y++) {
            const size_t offset = (size_t) z * params->depth_pitch + (size_t) y * params->row_pitch;
            VkBufferCopy &r = regions[(size_t) z * rows + y];
            r.srcOffset = s->mem.offset + offset;
            r.dstOffset = d->mem.offset + params->buf_offset + offset;
            r.size = row_size;
        }
    }
    vk->CmdCopyBuffer(cmd->buf, s->mem.buf, d->mem.buf, (uint32_t) count, regions);
    qv_free(regions);
}

// Clears a plane of a planar image, which vkCmdClearColorImage may not
// touch: a 1x1 texture of the plane's format is cleared and blitted over
// the whole plane (by compute, the plane being storable).
void clear_plane(qv_gpu gpu, qv_tex plane, const qv_clear_color color)
{
    qv_tex_params tp = {};
    tp.w = 1;
    tp.h = 1;
    tp.format = plane->params.format;
    tp.storable = true;
    tp.blit_src = true;
    tp.blit_dst = true;
    tp.debug_tag = QV_DEBUG_TAG;
    qv_tex tmp = qv_tex_create(gpu, &tp);
    if (!tmp) {
        QV_ERR(gpu->log, "Failed clearing imported planar image: color aspect clears "
                         "disallowed by spec and no shader fallback available");
        return;
    }

    qv_tex_clear_ex(gpu, tmp, color);
    qv_tex_blit_params bp = {};
    bp.src = tmp;
    bp.dst = plane;
    qv_tex_blit(gpu, &bp);
    qv_tex_destroy(gpu, &tmp);
}

} // namespace

void vk_tex_xfer_cb(void *priv, void *arg)
{
    auto *cb = static_cast<xfer_callback *>(priv);
    cb->run(cb->priv);
    qv_free(cb);
}

// ---------------------------------------------------------------------------
// Clears and blits

void vk_tex_clear_ex(qv_gpu gpu, qv_tex tex, const qv_clear_color color)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    qv_tex_vk *tex_vk = vk_tex_of(tex);

    if (is_plane(tex_vk)) {
        clear_plane(gpu, tex, color);
        return;
    }

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "vk_tex_clear_ex", nullptr);
    if (!cmd)
        return;

    vk_tex_barrier(gpu, cmd, tex, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_QUEUE_FAMILY_IGNORED);

    VkClearColorValue clear;
    static_assert(sizeof(clear) == sizeof(color), "both are 16-byte unions");
    memcpy(&clear, &color, sizeof(clear));
    const VkImageSubresourceRange range = { tex_vk->aspect, 0, 1, 0, 1 };
    vk->CmdClearColorImage(cmd->buf, tex_vk->img, tex_vk->layout, &clear, 1, &range);

    vk_gpu_end_cmd(gpu, cmd, false);
}

void vk_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    qv_tex_vk *src = vk_tex_of(params->src), *dst = vk_tex_of(params->dst);
    const bool differ = rects_differ(params->src_rc, params->dst_rc);
    const bool blit_emulated = vk_fmt_of(src->params.format)->blit_emulated ||
                               vk_fmt_of(dst->params.format)->blit_emulated;
    // A copy moves bits; only between images of one VkFormat are those the
    // same values. Any other pair is converted by vkCmdBlitImage, which a
    // format with compute-emulated blits cannot take.
    const bool same_format = src->img_fmt == dst->img_fmt;

    if (is_plane(src) || is_plane(dst) || (blit_emulated && (differ || !same_format))) {
        if (!qv_tex_blit_compute(gpu, params))
            QV_ERR(gpu->log, "Failed emulating texture blit, incompatible textures?");
        return;
    }

    // The transfer engine may not read and write one image region at once;
    // disjoint regions of one texture use the general layout on both sides.
    const bool same_image = src == dst;
    if (same_image && rects_overlap(params->src_rc, params->dst_rc)) {
        QV_ERR(gpu->log, "Cannot blit a texture onto an overlapping region of itself!");
        return;
    }

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, GRAPHICS, "vk_tex_blit", nullptr);
    if (!cmd)
        return;

    const bool copy = !differ && same_format;
    const VkPipelineStageFlags2 stage = copy ? VK_PIPELINE_STAGE_2_COPY_BIT
                                             : VK_PIPELINE_STAGE_2_BLIT_BIT;
    if (same_image) {
        vk_tex_barrier(gpu, cmd, params->src, stage,
                       VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_IMAGE_LAYOUT_GENERAL, VK_QUEUE_FAMILY_IGNORED);
    } else {
        vk_tex_barrier(gpu, cmd, params->src, stage, VK_ACCESS_2_TRANSFER_READ_BIT,
                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_QUEUE_FAMILY_IGNORED);
        vk_tex_barrier(gpu, cmd, params->dst, stage, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_QUEUE_FAMILY_IGNORED);
    }

    const qv_rect3d &s = params->src_rc, &d = params->dst_rc;
    if (copy) {
        qv_rect3d rc = s;
        qv_rect3d_normalize(&rc);
        VkImageCopy region = {};
        region.srcSubresource = subresource(src);
        region.srcOffset = corner(rc.x0, rc.y0, rc.z0);
        region.dstSubresource = subresource(dst);
        region.dstOffset = region.srcOffset;
        region.extent = VkExtent3D{ (uint32_t) (rc.x1 - rc.x0), (uint32_t) (rc.y1 - rc.y0),
                                    (uint32_t) (rc.z1 - rc.z0) };
        vk->CmdCopyImage(cmd->buf, src->img, src->layout, dst->img, dst->layout, 1, &region);
    } else {
        VkImageBlit region = {};
        region.srcSubresource = subresource(src);
        region.srcOffsets[0] = corner(s.x0, s.y0, s.z0);
        region.srcOffsets[1] = corner(s.x1, s.y1, s.z1);
        region.dstSubresource = subresource(dst);
        region.dstOffsets[0] = corner(d.x0, d.y0, d.z0);
        region.dstOffsets[1] = corner(d.x1, d.y1, d.z1);
        const VkFilter filter = params->sample_mode == QV_TEX_SAMPLE_LINEAR ? VK_FILTER_LINEAR
                                                                            : VK_FILTER_NEAREST;
        vk->CmdBlitImage(cmd->buf, src->img, src->layout, dst->img, dst->layout, 1, &region,
                         filter);
    }

    vk_gpu_end_cmd(gpu, cmd, false);
}

// ---------------------------------------------------------------------------
// Transfers

vk_queue_type vk_tex_transfer_type(qv_gpu gpu, qv_tex tex, const VkBufferImageCopy *region)
{
    const qv_tex_vk *tex_vk = vk_tex_of(tex);
    if (tex_vk->transfer_queue != TRANSFER)
        return tex_vk->transfer_queue;

    const vk_queue_type fallback = gpu->limits.fragment_queues < gpu->limits.compute_queues
                                       ? COMPUTE
                                       : GRAPHICS;
    const vk_cmdpool *pool = vk_gpu_of(gpu)->vk->pool_transfer;
    if (!pool)
        return fallback;

    // A queue without graphics and compute takes buffer offsets only in
    // multiples of 4.
    const VkQueueFlags general = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    if (!(pool->props.queueFlags & general) && region->bufferOffset % 4)
        return fallback;

    const uint32_t w = (uint32_t) tex->params.w;
    const uint32_t h = (uint32_t) std::max(tex->params.h, 1);
    const uint32_t d = (uint32_t) std::max(tex->params.d, 1);
    const VkOffset3D &o = region->imageOffset;
    const VkExtent3D &e = region->imageExtent;
    const VkExtent3D g = pool->props.minImageTransferGranularity;

    if (!g.width || !g.height || !g.depth) {
        const bool whole = !o.x && !o.y && !o.z && e.width == w && e.height == h && e.depth == d;
        return whole ? TRANSFER : fallback;
    }

    const bool fits = fits_granularity(o.x, e.width, g.width, w) &&
                      fits_granularity(o.y, e.height, g.height, h) &&
                      fits_granularity(o.z, e.depth, g.depth, d);
    return fits ? TRANSFER : fallback;
}

namespace {

// A request served by a direct copy between the texture and the caller's
// buffer: its data starts on a texel boundary and the format is native.
bool copy_direct(qv_gpu gpu, const qv_tex_transfer_params *params, bool upload)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_tex tex = params->tex;
    qv_tex_vk *tex_vk = vk_tex_of(tex);
    qv_buf buf = params->buf;
    qv_buf_vk *buf_vk = vk_buf_of(buf);
    const size_t size = qv_tex_transfer_size(params);

    VkBufferImageCopy region;
    if (!copy_region(gpu, params, params->buf_offset + buf_vk->mem.offset, &region))
        return false;

    const vk_queue_type type = vk_tex_transfer_type(gpu, tex, &region);
    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, type, upload ? "vk_tex_upload" : "vk_tex_download",
                                   params->timer);
    if (!cmd)
        return false;

    const VkAccessFlags2 read = VK_ACCESS_2_TRANSFER_READ_BIT;
    const VkAccessFlags2 write = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    vk_buf_barrier(gpu, cmd, buf, VK_PIPELINE_STAGE_2_COPY_BIT, upload ? read : write,
                   params->buf_offset, size, false);
    vk_tex_barrier(gpu, cmd, tex, VK_PIPELINE_STAGE_2_COPY_BIT, upload ? write : read,
                   upload ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL
                          : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_QUEUE_FAMILY_IGNORED);
    if (upload) {
        vk->CmdCopyBufferToImage(cmd->buf, buf_vk->mem.buf, tex_vk->img, tex_vk->layout, 1,
                                 &region);
    } else {
        vk->CmdCopyImageToBuffer(cmd->buf, tex_vk->img, tex_vk->layout, buf_vk->mem.buf, 1,
                                 &region);
        vk_buf_flush(gpu, cmd, buf, params->buf_offset, size);
    }
    attach_xfer_cb(cmd, params);
    vk_gpu_end_cmd(gpu, cmd, false);
    return true;
}

// Whether a buffer request must be staged: its data does not start on a
// texel boundary, or the format is emulated through texel buffers.
bool needs_staging(qv_gpu gpu, const qv_tex_transfer_params *params, const char *fn)
{
    qv_fmt fmt = params->tex->params.format;
    const size_t offset = params->buf_offset + vk_buf_of(params->buf)->mem.offset;
    const bool unaligned = offset % fmt->texel_size;
    if (unaligned)
        QV_TRACE(gpu->log, "%s: unaligned transfer (slow path)", fn);
    else
        assert(fmt->emulated || fmt->texel_align == fmt->texel_size);
    return unaligned || fmt->emulated;
}

// The request moved onto the staging buffer, with no callback of its own:
// the caller's runs on the copy between the two buffers.
bool transfer_staged(qv_gpu gpu, const qv_tex_transfer_params *params, qv_buf tmp, bool upload)
{
    qv_tex_transfer_params staged = *params;
    staged.buf = tmp;
    staged.buf_offset = 0;
    staged.callback = nullptr;
    staged.priv = nullptr;
    if (params->tex->params.format->emulated)
        return upload ? qv_tex_upload_texel(gpu, &staged) : qv_tex_download_texel(gpu, &staged);
    return upload ? qv_tex_upload(gpu, &staged) : qv_tex_download(gpu, &staged);
}

} // namespace

bool vk_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    if (!params->buf)
        return qv_tex_upload_via_buf(gpu, params);
    if (!needs_staging(gpu, params, "vk_tex_upload"))
        return copy_direct(gpu, params, true);

    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_tex tex = params->tex;
    qv_buf buf = params->buf;
    const size_t size = qv_tex_transfer_size(params);

    qv_buf tmp = staging_buf(gpu, tex, size, true);
    if (!tmp)
        return false;

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, vk_tex_of(tex)->transfer_queue, "vk_tex_upload",
                                   params->timer);
    if (!cmd) {
        qv_buf_destroy(gpu, &tmp);
        return false;
    }

    vk_buf_barrier(gpu, cmd, buf, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                   params->buf_offset, size, false);
    vk_buf_barrier(gpu, cmd, tmp, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   0, size, false);
    record_buf_copy(vk, cmd, buf, params->buf_offset, tmp, 0, size);
    attach_xfer_cb(cmd, params);
    vk_gpu_end_cmd(gpu, cmd, false);

    const bool ok = transfer_staged(gpu, params, tmp, true);
    qv_buf_destroy(gpu, &tmp);
    return ok;
}

bool vk_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    if (!params->buf)
        return qv_tex_download_via_buf(gpu, params);
    if (!needs_staging(gpu, params, "vk_tex_download"))
        return copy_direct(gpu, params, false);

    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_tex tex = params->tex;
    qv_buf buf = params->buf;
    const size_t size = qv_tex_transfer_size(params);

    qv_buf tmp = staging_buf(gpu, tex, size, false);
    if (!tmp)
        return false;

    bool ok = transfer_staged(gpu, params, tmp, false);
    if (ok) {
        vk_cmd *cmd = vk_gpu_begin_cmd(gpu, vk_tex_of(tex)->transfer_queue, "vk_tex_download",
                                       params->timer);
        if (cmd) {
            vk_buf_barrier(gpu, cmd, tmp, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_READ_BIT, 0, size, false);
            vk_buf_barrier(gpu, cmd, buf, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_WRITE_BIT, params->buf_offset, size, false);
            record_rows_copy(vk, cmd, params, tmp, size);
            vk_buf_flush(gpu, cmd, buf, params->buf_offset, size);
            attach_xfer_cb(cmd, params);
            vk_gpu_end_cmd(gpu, cmd, false);
        } else {
            ok = false;
        }
    }

    qv_buf_destroy(gpu, &tmp);
    return ok;
}

// ---------------------------------------------------------------------------
// Export

bool vk_tex_export(qv_gpu gpu, qv_tex tex, qv_sync sync)
{
    qv_tex_vk *tex_vk = vk_tex_of(tex);
    qv_sync_vk *sync_vk = vk_sync_of(sync);

    if (is_planar(tex_vk)) {
        QV_ERR(gpu->log, "`qv_tex_export` cannot be called on planar textures.Please see "
                         "`qv_vulkan_hold_ex` for a replacement.");
        return false;
    }

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, ANY, "vk_tex_export", nullptr);
    if (!cmd) {
        QV_ERR(gpu->log, "Failed exporting shared texture!");
        return false;
    }

    vk_tex_barrier(gpu, cmd, tex, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE,
                   VK_IMAGE_LAYOUT_GENERAL, VK_QUEUE_FAMILY_EXTERNAL);
    // Outside work runs on no queue of ours.
    tex_vk->sem.read.queue = VK_NULL_HANDLE;
    tex_vk->sem.write.queue = VK_NULL_HANDLE;
    vk_cmd_sig(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, vk_sync{ sync_vk->signal, 0 });

    if (!vk_gpu_end_cmd(gpu, cmd, true)) {
        QV_ERR(gpu->log, "Failed exporting shared texture!");
        return false;
    }

    qv_array_append(tex_vk, tex_vk->ext_deps, vk_sync{ sync_vk->wait, 0 });
    sync_vk->refcount.fetch_add(1);
    tex_vk->ext_sync = sync;
    tex_vk->qf = VK_QUEUE_FAMILY_EXTERNAL;
    return true;
}
