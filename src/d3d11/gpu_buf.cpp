// Buffers of the Direct3D 11 GPU: constant buffers with host shadows, raw and
// typed views for storage and texel buffers, staging copies for read-back.
#include <cstring>

#include "common.h"

namespace {

// Creates, fills, copies and reads back GPU buffers. A host-writable constant buffer keeps a
// shadow in host memory: writes, reads and copies work on it, and d3d11_buf_resolve uploads it
// whole. Other buffers are updated on the GPU directly and read through a staging copy of the same
// size. Sizes are rounded up to what the bind kinds and views require, while the caller's size
// remains in params. Offsets and sizes are not checked here, so they must lie inside the buffer.
size_t round_up(size_t n, size_t align)
{
    return (n + align - 1) / align * align;
}

// A byte range of subresource 0 of a buffer.
D3D11_BOX byte_box(size_t offset, size_t size)
{
    // In a buffer the x axis counts bytes, and right is exclusive: offset 16 with size 8 covers 16
    // to 24. The other two axes must span 0 to 1, or the box would be empty and the operation
    // would do nothing.
    D3D11_BOX box = {};
    box.left = (UINT) offset;
    box.right = (UINT) (offset + size);
    box.top = 0;
    box.bottom = 1;
    box.front = 0;
    box.back = 1;
    return box;
}

// Elements of a typed view over `size` bytes: whole texels, the last one
// possibly partial.
UINT texel_count(const qv_buf_params &par)
{
    // Rounds up: 10 bytes of 4-byte texels make 3 elements. The format must not be null.
    const size_t texel = par.format->texel_size;
    return (UINT) ((par.size + texel - 1) / texel);
}

// Also serves the error path of d3d11_buf_create, where some of these are still null. The shadow
// is allocated under buf and needs no line of its own.
void free_buf(qv_buf_d3d11 *buf)
{
    d3d11_release(&buf->buf);
    d3d11_release(&buf->staging);
    d3d11_release(&buf->raw_srv);
    d3d11_release(&buf->raw_uav);
    d3d11_release(&buf->texel_srv);
    d3d11_release(&buf->texel_uav);
    qv_free(buf);
}

} // namespace

qv_buf d3d11_buf_create(qv_gpu gpu, const qv_buf_params *params)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;

    qv_buf_d3d11 *buf = qv_znew<qv_buf_d3d11>(nullptr);
    buf->params = *params;
    // The caller's data need not outlive the call, so the stored parameters do not keep the
    // pointer.
    buf->params.initial_data = nullptr;

    void *tmp = nullptr;
    const void *data = params->initial_data;
    D3D11_BUFFER_DESC desc = {};
    desc.ByteWidth = (UINT) params->size;
    desc.Usage = D3D11_USAGE_DEFAULT;

    if (params->uniform) {
        // With a format this is a texel buffer, read through a shader resource view; without one
        // it is a constant buffer, which Direct3D does not let share its storage with other bind
        // kinds.
        if (params->format) {
            desc.BindFlags |= D3D11_BIND_SHADER_RESOURCE;
        } else {
            if (params->storable || params->drawable) {
                QV_ERR(gpu->log, "Uniform buffers cannot share any other buffer type");
                goto error;
            }
            desc.BindFlags |= D3D11_BIND_CONSTANT_BUFFER;
            // Constant buffers come in multiples of 16 bytes, so 20 becomes 32. The shadow below
            // is allocated with this size and d3d11_buf_resolve uploads that many bytes from it,
            // so ByteWidth must not grow later on this path.
            desc.ByteWidth = (UINT) round_up(desc.ByteWidth, 16);
            // Constant buffers take only whole updates; partial writes go
            // into the shadow, which is uploaded when a pass binds it.
            if (params->host_writable)
                buf->shadow = static_cast<uint8_t *>(qv_zalloc(buf, desc.ByteWidth));
        }
    }

    if (params->storable) {
        desc.BindFlags |= D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE;
        // Raw views address 32-bit words, so a size of 10 becomes 12, which matches the 3 elements
        // of the views created below.
        desc.ByteWidth = (UINT) round_up(desc.ByteWidth, 4);
        desc.MiscFlags |= D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS;
    }

    if (params->drawable) {
        desc.BindFlags |= D3D11_BIND_VERTEX_BUFFER;
        if (p->fl >= D3D11_FL_10_0)
            desc.BindFlags |= D3D11_BIND_INDEX_BUFFER;
    }

    // A typed view covers a whole number of texels, so the buffer must hold
    // the last (partial) texel too, or the view would reach past its end.
    if (params->format && (params->uniform || params->storable)) {
        // With 6-byte texels, 14 bytes need 3 texels or 18 bytes; a storable buffer is then
        // rounded again to 20, because the texel size need not be a multiple of 4.
        const size_t texels = (size_t) texel_count(*params) * params->format->texel_size;
        if (texels > desc.ByteWidth)
            desc.ByteWidth = (UINT) texels;
        if (params->storable)
            desc.ByteWidth = (UINT) round_up(desc.ByteWidth, 4);
    }

    // CreateBuffer reads ByteWidth bytes from the source, which may be more than the caller
    // supplied. A padded buffer is therefore filled from a zero-filled block of full size: the
    // shadow if there is one, else a temporary. The shadow receives the data in either case, so it
    // starts out equal to the GPU buffer.
    if (data) {
        if (desc.ByteWidth == params->size) {
            if (buf->shadow)
                memcpy(buf->shadow, data, params->size);
        } else if (buf->shadow) {
            memcpy(buf->shadow, data, params->size);
            data = buf->shadow;
        } else {
            tmp = qv_zalloc(nullptr, desc.ByteWidth);
            memcpy(tmp, data, params->size);
            data = tmp;
        }
    }

    {
        D3D11_SUBRESOURCE_DATA init = {};
        init.pSysMem = data;
        const bool ok = D3D11_OK(ctx, p->dev->CreateBuffer(&desc, data ? &init : nullptr,
                                                           &buf->buf));
        qv_free(tmp);
        // Cleared so that the error path does not free the block a second time.
        tmp = nullptr;
        if (!ok)
            goto error;
    }

    if (params->storable) {
        D3D11_SHADER_RESOURCE_VIEW_DESC sdesc = {};
        sdesc.Format = DXGI_FORMAT_R32_TYPELESS;
        sdesc.ViewDimension = D3D11_SRV_DIMENSION_BUFFEREX;
        sdesc.BufferEx.FirstElement = 0;
        sdesc.BufferEx.NumElements = (UINT) ((params->size + 3) / 4);
        sdesc.BufferEx.Flags = D3D11_BUFFEREX_SRV_FLAG_RAW;
        if (!D3D11_OK(ctx, p->dev->CreateShaderResourceView(buf->buf, &sdesc, &buf->raw_srv)))
            goto error;

        D3D11_UNORDERED_ACCESS_VIEW_DESC udesc = {};
        udesc.Format = DXGI_FORMAT_R32_TYPELESS;
        udesc.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
        udesc.Buffer.FirstElement = 0;
        udesc.Buffer.NumElements = (UINT) ((params->size + 3) / 4);
        udesc.Buffer.Flags = D3D11_BUFFER_UAV_FLAG_RAW;
        if (!D3D11_OK(ctx, p->dev->CreateUnorderedAccessView(buf->buf, &udesc, &buf->raw_uav)))
            goto error;
    }

    if (params->format) {
        const DXGI_FORMAT fmt = d3d11_dxgi_format(params->format);
        // A storage texel buffer that a shader only reads is bound at a
        // shader-resource slot, so storable texel buffers get the typed
        // shader-resource view as well.
        if (params->uniform || params->storable) {
            D3D11_SHADER_RESOURCE_VIEW_DESC sdesc = {};
            sdesc.Format = fmt;
            sdesc.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
            sdesc.Buffer.FirstElement = 0;
            sdesc.Buffer.NumElements = texel_count(*params);
            if (!D3D11_OK(ctx,
                          p->dev->CreateShaderResourceView(buf->buf, &sdesc, &buf->texel_srv)))
                goto error;
        }
        if (params->storable) {
            D3D11_UNORDERED_ACCESS_VIEW_DESC udesc = {};
            udesc.Format = fmt;
            udesc.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
            udesc.Buffer.FirstElement = 0;
            udesc.Buffer.NumElements = texel_count(*params);
            if (!D3D11_OK(ctx,
                          p->dev->CreateUnorderedAccessView(buf->buf, &udesc, &buf->texel_uav)))
                goto error;
        }
    }

    // A shadowed buffer is read from its shadow and needs no staging copy. The others get one
    // whether or not host_readable is set, since d3d11_buf_copy may read them to fill the shadow
    // of a destination.
    if (!buf->shadow) {
        // Starts from the final desc because CopyResource requires both buffers to have the same
        // size. Staging resources cannot be bound, so the bind and misc flags are cleared.
        D3D11_BUFFER_DESC sdesc = desc;
        sdesc.Usage = D3D11_USAGE_STAGING;
        sdesc.BindFlags = 0;
        sdesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        sdesc.MiscFlags = 0;
        if (!D3D11_OK(ctx, p->dev->CreateBuffer(&sdesc, nullptr, &buf->staging)))
            goto error;
    }

    d3d11_flush_messages(ctx, "After buffer create");
    return buf;

error:
    qv_free(tmp);
    free_buf(buf);
    d3d11_flush_messages(ctx, "After buffer create");
    return nullptr;
}

void d3d11_buf_destroy(qv_gpu gpu, qv_buf buf)
{
    d3d11_ctx *ctx = d3d11_gpu_of(gpu)->ctx;
    free_buf(d3d11_buf_of(buf));
    d3d11_flush_messages(ctx, "After buffer destroy");
}

void d3d11_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_buf_d3d11 *b = d3d11_buf_of(buf);
    // The write reaches the GPU buffer with the next d3d11_buf_resolve; until then the dirty flag
    // is what records it.
    if (b->shadow) {
        memcpy(b->shadow + offset, data, size);
        b->dirty = true;
        return;
    }
    const D3D11_BOX box = byte_box(offset, size);
    p->imm->UpdateSubresource(b->buf, 0, &box, data, 0, 0);
}

void d3d11_buf_resolve(qv_gpu gpu, qv_buf buf)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_buf_d3d11 *b = d3d11_buf_of(buf);
    // `dirty` stays set: the shadow is the master copy from now on.
    if (b->shadow && b->dirty)
        p->imm->UpdateSubresource(b->buf, 0, nullptr, b->shadow, 0, 0);
}

bool d3d11_buf_read(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    qv_buf_d3d11 *b = d3d11_buf_of(buf);
    // The shadow already includes writes that were not uploaded yet, and reading it does not wait
    // for the GPU.
    if (b->shadow) {
        memcpy(dest, b->shadow + offset, size);
        return true;
    }

    // Copies the whole buffer, however small the requested range, so the offset is applied to the
    // mapped pointer afterwards.
    p->imm->CopyResource(b->staging, b->buf);
    D3D11_MAPPED_SUBRESOURCE map = {};
    // Without the do-not-wait flag, Map blocks until the GPU has finished the copy. This also
    // forces queued work out, which the fallback in d3d11_gpu_finish relies on.
    if (!D3D11_OK(ctx, p->imm->Map(b->staging, 0, D3D11_MAP_READ, 0, &map))) {
        d3d11_flush_messages(ctx, "After buffer read");
        return false;
    }
    memcpy(dest, static_cast<const uint8_t *>(map.pData) + offset, size);
    p->imm->Unmap(b->staging, 0);
    d3d11_flush_messages(ctx, "After buffer read");
    return true;
}

void d3d11_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                    size_t size)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_buf_d3d11 *d = d3d11_buf_of(dst), *s = d3d11_buf_of(src);

    // Four cases, by which side has a shadow. A shadow counts as the current contents of its
    // buffer, so it is used in place of the GPU buffer behind it.
    if (s->shadow && d->shadow) {
        memcpy(d->shadow + dst_offset, s->shadow + src_offset, size);
        d->dirty = true;
    } else if (s->shadow) {
        // The box gives the destination range here; the source offset is applied to the host
        // pointer instead.
        const D3D11_BOX box = byte_box(dst_offset, size);
        p->imm->UpdateSubresource(d->buf, 0, &box, s->shadow + src_offset, 0, 0);
    } else if (d->shadow) {
        // Goes through the staging copy and so waits for the GPU. After a failed read the shadow
        // is not marked dirty, and the error is logged because this function returns nothing.
        if (d3d11_buf_read(gpu, src, src_offset, d->shadow + dst_offset, size))
            d->dirty = true;
        else
            QV_ERR(gpu->log, "Failed to read from GPU during buffer copy");
    } else {
        // Here the box gives the source range, and the destination offset is passed as the x
        // coordinate.
        const D3D11_BOX box = byte_box(src_offset, size);
        p->imm->CopySubresourceRegion(d->buf, 0, (UINT) dst_offset, 0, 0, s->buf, 0, &box);
    }

    d3d11_flush_messages(p->ctx, "After buffer copy");
}
