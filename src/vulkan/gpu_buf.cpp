// Buffers of the Vulkan GPU: creation on allocator slices, host and
// in-stream writes, reads, copies, export, and the barriers that transfers
// and passes record before and after they touch a buffer.
#include <cassert>
#include <cstring>
#include <new>

#include "gpu.h"

namespace {

constexpr size_t update_chunk = 65536;    // the limit of one vkCmdUpdateBuffer
constexpr size_t large_upload = 1048576;  // host-written buffers above this use transfer
constexpr size_t cached_readback = 1025;  // readbacks from here on prefer cached memory

// Memory kinds of qv_buf_params::memory_type.
enum buf_mem_kind {
    MEM_AUTO = 0,
    MEM_HOST = 1,
    MEM_DEVICE = 2,
};

// Rounds up to the next multiple of four: 5 becomes 8, while 8 and 0 stay as they are.
size_t align4(size_t size)
{
    return (size + 3) & ~(size_t) 3;
}

// Completion callback that gives back the reference vk_buf_barrier took for the command; `priv` is
// the GPU and `arg` the buffer, in the order vk_cmd_callback receives them.
void buf_deref_cb(void *priv, void *arg)
{
    vk_buf_deref(static_cast<qv_gpu>(priv), static_cast<qv_buf>(arg));
}

// Callback arguments are plain void pointers, so constness is dropped here and the callbacks cast
// back to the handle types.
void *gpu_priv(qv_gpu gpu)
{
    return const_cast<qv_gpu_t *>(gpu);
}

void *buf_priv(qv_buf buf)
{
    return const_cast<qv_buf_t *>(buf);
}

// The mapped part of a buffer's memory, as non-coherent mappings are flushed
// and invalidated.
VkMappedMemoryRange mapped_range(const qv_buf_vk *buf_vk)
{
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = buf_vk->mem.vkmem;
    // Vulkan wants these bounds aligned to nonCoherentAtomSize, so the slice's mapping bounds are
    // used and never a caller's byte offset and size.
    range.offset = buf_vk->mem.map_offset;
    range.size = buf_vk->mem.map_size;
    return range;
}

// Records one barrier over `size` bytes from `offset` of the buffer, from the
// scope `src` to the given stage and access.
void record_barrier(vk_ctx *vk, vk_cmd *cmd, const qv_buf_vk *buf_vk, const vk_sync_scope &src,
                    VkPipelineStageFlags2 stage, VkAccessFlags2 access, uint32_t src_qf,
                    uint32_t dst_qf, size_t offset, size_t size)
{
    VkBufferMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2;
    barrier.srcStageMask = src.stage;
    barrier.srcAccessMask = src.access;
    barrier.dstStageMask = stage;
    barrier.dstAccessMask = access;
    barrier.srcQueueFamilyIndex = src_qf;
    barrier.dstQueueFamilyIndex = dst_qf;
    barrier.buffer = buf_vk->mem.buf;
    // Callers count `offset` from the start of their buffer, but the slice may begin anywhere
    // inside the VkBuffer, so the slice offset is added.
    barrier.offset = buf_vk->mem.offset + offset;
    barrier.size = size;

    VkDependencyInfo dinfo{};
    dinfo.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dinfo.bufferMemoryBarrierCount = 1;
    dinfo.pBufferMemoryBarriers = &barrier;
    vk->CmdPipelineBarrier2KHR(cmd->buf, &dinfo);
}

// Completion of a host-visibility barrier: non-coherent mappings are
// invalidated before the host looks, then the reference is dropped.
void buf_flush_cb(void *priv, void *arg)
{
    qv_gpu gpu = static_cast<qv_gpu>(priv);
    qv_buf_vk *buf_vk = static_cast<qv_buf_vk *>(arg);
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    if (buf_vk->mem.data && !buf_vk->mem.coherent) {
        const VkMappedMemoryRange range = mapped_range(buf_vk);
        VK_CALL(vk->log, vk->InvalidateMappedMemoryRanges(vk->dev, 1, &range));
    }
    // Must come last: this may be the final reference, and dropping it frees the slice together
    // with the mapping used above.
    vk_buf_deref(gpu, buf_vk);
}

// Serves both the last vk_buf_deref and the error path of vk_buf_create, so the view may not exist
// yet. The view goes before the slice because it refers to the slice's VkBuffer.
void destroy_buf(vk_ctx *vk, qv_buf_vk *buf_vk)
{
    if (buf_vk->view)
        vk->DestroyBufferView(vk->dev, buf_vk->view, QV_VK_ALLOC);
    vk_malloc_free(vk->ma, &buf_vk->mem);
    // The object was built by placement new in qv_zalloc memory, so its destructor is run by hand
    // before the memory is released.
    buf_vk->~qv_buf_vk();
    qv_free(buf_vk);
}

// Until no command but the caller's holds the buffer: retire what finished,
// then submit the current command and wait for the rest.
void wait_unused(qv_gpu gpu, qv_buf_vk *buf_vk)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    vk_poll_commands(vk, 0);
    if (buf_vk->refcount.load() <= 1)
        return;
    // The command still being recorded may hold a reference too; unless it is submitted it can
    // never complete, and the loop below would wait in vain.
    vk_gpu_end_cmd(gpu, nullptr, true);
    while (buf_vk->refcount.load() > 1) {
        if (!vk_poll_commands(vk, UINT64_MAX))
            break; // nothing submitted holds it any more
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

qv_buf vk_buf_create(qv_gpu gpu, const qv_buf_params *params)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    const VkPhysicalDeviceLimits &limits = vk->props.limits;

    if (params->memory_type < MEM_AUTO || params->memory_type > MEM_DEVICE) {
        QV_ERR(gpu->log, "Invalid buffer memory type %d!", params->memory_type);
        return nullptr;
    }

    qv_buf_vk *buf_vk = new (qv_zalloc(nullptr, sizeof(qv_buf_vk))) qv_buf_vk{};
    buf_vk->params = *params;
    // The caller's data is read only during creation, through `params`; the stored copy must not
    // keep a pointer that may dangle afterwards.
    buf_vk->params.initial_data = nullptr;
    buf_vk->refcount = 1;
    // Later steps override this default in order: storable buffers move to COMPUTE, then large
    // host-written ones to TRANSFER. A storable, host-writable buffer of 2 MiB ends up on
    // TRANSFER, while one of exactly 1048576 bytes stays on COMPUTE.
    buf_vk->update_queue = GRAPHICS;

    vk_malloc_params mparams{};
    mparams.reqs.size = align4(params->size);
    // Only a starting value; the alignment gathered from the usage flags replaces it just before
    // allocation.
    mparams.reqs.alignment = 1;
    mparams.reqs.memoryTypeBits = UINT32_MAX;
    mparams.buf_usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    mparams.export_handle = params->export_handle;
    mparams.import_handle = params->import_handle;
    mparams.shared_mem = params->shared_mem;
    mparams.debug_tag = params->debug_tag;

    // The caller's memory type is a starting point: uniform, storable and drawable usage each
    // force MEM_DEVICE below, whatever was asked for.
    int kind = params->memory_type;
    const bool host_access = params->host_mapped || params->host_readable;
    size_t align = 1;
    bool need_view = false;

    if (params->uniform) {
        mparams.buf_usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        align = (size_t) limits.minUniformBufferOffsetAlignment;
        kind = MEM_DEVICE;
        if (params->format) {
            mparams.buf_usage |= VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
            need_view = true;
        }
    }

    if (params->storable) {
        mparams.buf_usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        // The offset has to satisfy every enabled usage at once, hence a common multiple rather
        // than the larger value: an alignment of 64 with a 12-byte texel needs 192, since 64 is no
        // multiple of 12.
        align = vk_lcm(align, (size_t) limits.minStorageBufferOffsetAlignment);
        buf_vk->update_queue = COMPUTE;
        kind = MEM_DEVICE;
        if (params->format) {
            mparams.buf_usage |= VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT;
            need_view = true;
        }
    }

    if (need_view) {
        const size_t texel = params->format->texel_size;
        // A zero texel size would divide by zero when the view range is computed, and a buffer
        // smaller than one texel would give an empty range, which Vulkan does not allow.
        if (!texel || params->size < texel) {
            QV_ERR(gpu->log, "Texel buffer of %zu bytes holds no whole texel of format %s!",
                   params->size, params->format->name);
            goto error;
        }
        align = vk_lcm(align, (size_t) limits.minTexelBufferOffsetAlignment);
        align = vk_lcm(align, texel);
    }

    if (params->drawable) {
        mparams.buf_usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
        kind = MEM_DEVICE;
    }

    if (params->host_writable || params->initial_data) {
        // Host visibility is only a preference here. If the allocator returns unmapped memory,
        // vk_buf_write records the data into a command instead of copying it directly.
        mparams.optimal |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        if (params->size > large_upload)
            buf_vk->update_queue = TRANSFER;
    }

    if (host_access) {
        // Here it is a requirement, because vk_buf_read copies straight from the mapping and
        // host_mapped buffers hand the pointer to the caller.
        mparams.required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        if (params->size >= cached_readback)
            mparams.optimal |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    }

    switch (kind) {
    case MEM_AUTO:
        // Cached memory and device-local memory are treated as alternatives: a host-readable
        // buffer of 1024 bytes prefers device-local memory, one of 1025 bytes prefers cached
        // memory.
        if (!(mparams.optimal & VK_MEMORY_PROPERTY_HOST_CACHED_BIT))
            mparams.optimal |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    case MEM_HOST:
        mparams.required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        mparams.optimal |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    case MEM_DEVICE:
        // This assignment replaces the host-visible requirement set earlier, so it has to be added
        // again for buffers the host reads or maps.
        mparams.required = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        if (host_access)
            mparams.required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        break;
    }

    // The allocator can place a new slice anywhere, so alignments that merely help copies are
    // added too. An import comes with a fixed offset and is only checked against what its usage
    // needs: offset 96 with alignment 64 leaves 32 and is rejected.
    if (!params->import_handle) {
        align = vk_lcm(align, (size_t) limits.optimalBufferCopyOffsetAlignment);
        align = vk_lcm(align, p->min_texel_alignment);
    } else if (params->shared_mem.offset % align) {
        QV_ERR(gpu->log, "Imported memory offset %zu violates minimum alignment requirement "
               "of enabled usage flags (%zu)!", params->shared_mem.offset, align);
        goto error;
    }
    mparams.reqs.alignment = align;

    if (!vk_malloc_slice(vk->ma, &buf_vk->mem, &mparams))
        goto error;

    // The pointer is published only when mapping was requested; the slice itself may be mapped
    // without it, which vk_buf_write and vk_buf_read use internally.
    if (params->host_mapped)
        buf_vk->data = buf_vk->mem.data;

    if (params->export_handle) {
        buf_vk->shared_mem = buf_vk->mem.shared_mem;
        buf_vk->shared_mem.drm_format_mod = 0;
        // An exportable buffer starts out as externally owned, so the first vk_buf_barrier records
        // an acquire from the external queue family.
        buf_vk->exported = true;
    }

    if (need_view) {
        // A view's range must hold whole texels.
        const size_t texel = params->format->texel_size;
        VkBufferViewCreateInfo vinfo{};
        vinfo.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
        vinfo.buffer = buf_vk->mem.buf;
        vinfo.format = vk_fmt_buffer_format(params->format);
        vinfo.offset = buf_vk->mem.offset;
        // Rounds down to whole texels: 10 bytes with a 4-byte texel give a range of 8.
        vinfo.range = params->size / texel * texel;
        if (VK_CALL(vk->log, vk->CreateBufferView(vk->dev, &vinfo, QV_VK_ALLOC, &buf_vk->view)) !=
            VK_SUCCESS) {
            // A failed call may leave the handle undefined, and destroy_buf would destroy anything
            // that is not null.
            buf_vk->view = VK_NULL_HANDLE;
            goto error;
        }
        vk_set_name(vk, VK_OBJECT_TYPE_BUFFER_VIEW, (uint64_t) buf_vk->view,
                    params->debug_tag ? params->debug_tag : "texel");
    }

    // Comes last because the write needs the finished slice and the final `update_queue`.
    if (params->initial_data)
        vk_buf_write(gpu, buf_vk, 0, params->initial_data, params->size);

    return buf_vk;

error:
    destroy_buf(vk, buf_vk);
    return nullptr;
}

// Accepts null, which vk_buf_write relies on when it needed no scratch buffer. The atomic
// decrement returns the previous count, so exactly one caller sees 1 and destroys the buffer.
void vk_buf_deref(qv_gpu gpu, qv_buf buf)
{
    if (!buf)
        return;
    qv_buf_vk *buf_vk = vk_buf_of(buf);
    if (buf_vk->refcount.fetch_sub(1) == 1)
        destroy_buf(vk_gpu_of(gpu)->vk, buf_vk);
}

// ---------------------------------------------------------------------------
// Barriers

void vk_buf_barrier(qv_gpu gpu, vk_cmd *cmd, qv_buf buf, VkPipelineStageFlags2 stage,
                    VkAccessFlags2 access, size_t offset, size_t size, bool is_export)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_buf_vk *buf_vk = vk_buf_of(buf);
    assert(!is_export || !buf_vk->exported);
    // This reference keeps the buffer alive until the command completes; buf_deref_cb, registered
    // at the end, returns it.
    buf_vk->refcount++;

    const bool host_ptr = buf_vk->params.import_handle == QV_HANDLE_HOST_PTR;
    // Pending host writes must be flushed before the device reads them. `needs_flush` tracks
    // copies made by vk_buf_write, but a caller can write through a mapped or imported host
    // pointer unnoticed, so those buffers are flushed on every barrier.
    if (buf_vk->mem.data && !buf_vk->mem.coherent &&
        (buf_vk->needs_flush || buf_vk->params.host_mapped || host_ptr)) {
        const VkMappedMemoryRange range = mapped_range(buf_vk);
        VK_CALL(vk->log, vk->FlushMappedMemoryRanges(vk->dev, 1, &range));
    }

    const bool is_write = access & VK_ACCESS_WRITE_MASK;
    vk_sync_scope src = vk_sem_barrier(vk, cmd, &buf_vk->sem, stage, access, false);

    // Ordinary use gives equal families and thus no ownership transfer. With a single pool of
    // family 0, exporting records 0 to external and the next use records external to 0; with
    // several pools, the ignored value takes the place of 0.
    uint32_t qf = vk->pools.num > 1 ? VK_QUEUE_FAMILY_IGNORED : cmd->pool->qf;
    uint32_t src_qf = buf_vk->exported ? VK_QUEUE_FAMILY_EXTERNAL : qf;
    uint32_t dst_qf = is_export ? VK_QUEUE_FAMILY_EXTERNAL : qf;

    // A write after reads on this queue comes back with no access: it still
    // needs the execution dependency, or it could overtake those reads.
    const bool exec_dep = is_write && src.stage && src.queue == cmd->queue;

    // A read following only reads needs no barrier. A change of ownership needs one even when
    // there is no earlier access to wait for.
    if (src.access || exec_dep || src_qf != dst_qf)
        record_barrier(vk, cmd, buf_vk, src, stage, access, src_qf, dst_qf, offset, size);

    buf_vk->needs_flush = false;
    buf_vk->exported = is_export;
    vk_cmd_callback(cmd, buf_deref_cb, gpu_priv(gpu), buf_priv(buf));
}

// Makes device writes visible to the host once the command completes. The access mask follows what
// the host may do with the buffer, and one the host cannot touch gets no barrier. Host writes are
// included so that a later direct copy is ordered after the device's write.
void vk_buf_flush(qv_gpu gpu, vk_cmd *cmd, qv_buf buf, size_t offset, size_t size)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_buf_vk *buf_vk = vk_buf_of(buf);
    const qv_buf_params &par = buf_vk->params;
    const bool mapped = buf_vk->mem.data != nullptr;

    VkAccessFlags2 access = 0;
    if (par.host_mapped || par.import_handle == QV_HANDLE_HOST_PTR) {
        access = VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_HOST_WRITE_BIT;
    } else if (par.host_readable) {
        access = VK_ACCESS_2_HOST_READ_BIT;
        if (mapped && par.host_writable)
            access |= VK_ACCESS_2_HOST_WRITE_BIT;
    } else if (mapped && par.host_writable) {
        access = VK_ACCESS_2_HOST_WRITE_BIT;
    } else {
        return;
    }

    // The source is the last write tracked in `sem`, so vk_buf_barrier must have registered that
    // write beforehand, as vk_buf_copy does.
    record_barrier(vk, cmd, buf_vk, buf_vk->sem.write, VK_PIPELINE_STAGE_2_HOST_BIT, access,
                   VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, offset, size);

    // A second reference, separate from the barrier's, keeps the mapping valid until buf_flush_cb
    // has invalidated it.
    buf_vk->refcount++;
    vk_cmd_callback(cmd, buf_flush_cb, gpu_priv(gpu), buf_priv(buf));
}

// ---------------------------------------------------------------------------
// Transfers

void vk_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_buf_vk *buf_vk = vk_buf_of(buf);
    const uint8_t *src = static_cast<const uint8_t *>(data);

    if (buf_vk->mem.data) {
        // A memcpy is not ordered by barriers, so it has to wait until no command uses the buffer,
        // including commands that only read it.
        wait_unused(gpu, buf_vk);
        memcpy(buf_vk->mem.data + offset, src, size);
        buf_vk->needs_flush = true;
        return;
    }

    assert(!buf_vk->params.host_readable);
    // Vulkan allows neither an empty barrier nor an empty update.
    if (!size)
        return;

    // vkCmdUpdateBuffer writes whole words. The last 1 to 3 bytes go through
    // a small scratch buffer and an exact-size copy, so that the bytes after
    // the range keep their contents.
    const size_t full = size & ~(size_t) 3;
    // For 10 bytes, `full` is 8 and `tail` is 2.
    const size_t tail = size - full;
    qv_buf scratch = nullptr;
    if (tail) {
        qv_buf_params sparams{};
        sparams.size = 4;
        sparams.debug_tag = "vk_buf_write tail";
        // Created before the command is begun, so a failure can return without `recording` being
        // held.
        scratch = vk_buf_create(gpu, &sparams);
        if (!scratch) {
            QV_ERR(gpu->log, "Failed updating buffer!");
            return;
        }
    }

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, buf_vk->update_queue, "vk_buf_write", nullptr);
    if (!cmd) {
        QV_ERR(gpu->log, "Failed updating buffer!");
        vk_buf_deref(gpu, scratch);
        return;
    }

    vk_buf_barrier(gpu, cmd, buf, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   offset, size, false);

    if (full > update_chunk) {
        QV_TRACE(gpu->log, "Using multiple vkCmdUpdateBuffer calls to upload large buffer. "
                 "Consider using buffer-buffer transfers instead!");
    }
    // Both `full` and the chunk limit are multiples of four, so every piece is too: 150000 bytes
    // go out as 65536, 65536 and 18928. The data is copied into the command while recording, so
    // the caller may release it after the call.
    for (size_t done = 0; done < full;) {
        const size_t n = full - done < update_chunk ? full - done : update_chunk;
        vk->CmdUpdateBuffer(cmd->buf, buf_vk->mem.buf, buf_vk->mem.offset + offset + done, n,
                            src + done);
        done += n;
    }

    if (tail) {
        qv_buf_vk *s = vk_buf_of(scratch);
        // The zero padding stays in the scratch buffer, since the copy below takes only `tail`
        // bytes.
        uint8_t word[4] = { 0 };
        memcpy(word, src + full, tail);
        vk_buf_barrier(gpu, cmd, scratch, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, 0, 4, false);
        vk->CmdUpdateBuffer(cmd->buf, s->mem.buf, s->mem.offset, 4, word);
        // Orders the copy after the update of the same word; without it the copy could read the
        // scratch buffer's old contents.
        vk_buf_barrier(gpu, cmd, scratch, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT, 0, 4, false);
        VkBufferCopy region{};
        region.srcOffset = s->mem.offset;
        region.dstOffset = buf_vk->mem.offset + offset + full;
        region.size = tail;
        vk->CmdCopyBuffer(cmd->buf, s->mem.buf, buf_vk->mem.buf, 1, &region);
    }

    vk_gpu_end_cmd(gpu, cmd, false);
    // The command holds the scratch buffer until it has completed.
    vk_buf_deref(gpu, scratch);
}

// Waits only for the last device write, not for commands that merely read the buffer, so it can
// return while such readers are still pending.
bool vk_buf_read(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_buf_vk *buf_vk = vk_buf_of(buf);
    assert(buf_vk->mem.data);

    vk_poll_commands(vk, 0);
    if (buf_vk->refcount.load() > 1) {
        // The write may sit in the command being recorded, and its semaphore value would never be
        // reached without submission.
        vk_gpu_end_cmd(gpu, nullptr, true);
        vk_poll_commands(vk, 0);
    }

    // Without a semaphore there is no tracked device write to wait for; the remaining references
    // do not change the contents.
    if (buf_vk->refcount.load() > 1 && buf_vk->sem.write.sync.sem) {
        vk_sync point = buf_vk->sem.write.sync;
        VkSemaphoreWaitInfo winfo{};
        winfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        winfo.semaphoreCount = 1;
        winfo.pSemaphores = &point.sem;
        winfo.pValues = &point.value;
        if (VK_CALL(vk->log, vk->WaitSemaphores(vk->dev, &winfo, UINT64_MAX)) != VK_SUCCESS)
            return false;
        // Retires the finished commands so that buf_flush_cb invalidates non-coherent memory
        // before the copy below reads it.
        vk_poll_commands(vk, 0);
    }

    memcpy(dest, buf_vk->mem.data + offset, size);
    return true;
}

// The destination decides the queue. Both offsets are relative to their buffers, and the slice
// offsets are added for the copy region.
void vk_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                 size_t size)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_buf_vk *dst_vk = vk_buf_of(dst);
    qv_buf_vk *src_vk = vk_buf_of(src);

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, dst_vk->update_queue, "vk_buf_copy", nullptr);
    if (!cmd) {
        QV_ERR(gpu->log, "Failed copying buffer!");
        return;
    }

    vk_buf_barrier(gpu, cmd, dst, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   dst_offset, size, false);
    vk_buf_barrier(gpu, cmd, src, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                   src_offset, size, false);

    VkBufferCopy region{};
    region.srcOffset = src_vk->mem.offset + src_offset;
    region.dstOffset = dst_vk->mem.offset + dst_offset;
    region.size = size;
    vk->CmdCopyBuffer(cmd->buf, src_vk->mem.buf, dst_vk->mem.buf, 1, &region);

    // Must follow the copy in the same command, so that a host-readable destination shows the new
    // bytes after completion.
    vk_buf_flush(gpu, cmd, dst, dst_offset, size);
    vk_gpu_end_cmd(gpu, cmd, false);
}

bool vk_buf_export(qv_gpu gpu, qv_buf buf)
{
    qv_buf_vk *buf_vk = vk_buf_of(buf);
    if (buf_vk->exported)
        return true;

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, ANY, "vk_buf_export", nullptr);
    if (!cmd) {
        QV_ERR(gpu->log, "Failed exporting buffer!");
        return false;
    }

    // No stage or access follows on this device, so the barrier is a pure release: the change of
    // queue family alone causes it to be recorded, over the whole buffer.
    vk_buf_barrier(gpu, cmd, buf, 0, 0, 0, buf_vk->params.size, true);
    // Submitted at once, because the release takes effect only when the command executes; the
    // result of the submission is the result of the export.
    return vk_gpu_end_cmd(gpu, cmd, true);
}

// Returns true while a command still holds the buffer. Finished commands are retired first without
// waiting; only if references remain is the current command submitted, since it could not complete
// otherwise, and then up to `timeout` is spent waiting.
bool vk_buf_poll(qv_gpu gpu, qv_buf buf, uint64_t timeout)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    qv_buf_vk *buf_vk = vk_buf_of(buf);

    vk_poll_commands(vk, 0);
    if (buf_vk->refcount.load() == 1)
        return false;

    vk_gpu_end_cmd(gpu, nullptr, true);
    vk_poll_commands(vk, timeout);
    return buf_vk->refcount.load() > 1;
}
