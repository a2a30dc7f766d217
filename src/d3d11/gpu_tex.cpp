// Textures of the Direct3D 11 GPU: creation with its usage, bind flags and
// views, clears, copies and shader blits, transfers (through texel buffers for
// emulated formats), and the wrapping of host textures.
#include <algorithm>
#include <cstring>

#include "common.h"
#include "gpu/fallbacks.h"

namespace {

// qv_buf_params::memory_type of the temporary transfer buffers (device).
constexpr int MEM_DEVICE = 2;

// Releases what a texture owns and then the struct itself. `tex1d`, `tex2d`, `tex3d` and the typed
// staging pointers are aliases of `res` and `staging`, so they are not released here; doing so
// would drop the same reference twice. It also serves the error paths of creation and wrapping,
// where some fields are still null.
void free_tex(qv_tex_d3d11 *tex)
{
    d3d11_release(&tex->srv);
    d3d11_release(&tex->rtv);
    d3d11_release(&tex->uav);
    d3d11_release(&tex->res);
    d3d11_release(&tex->staging);
    qv_free(tex);
}

// The subresource of a transfer, copy or blit: the slice of a wrapped array,
// else the one subresource of the texture.
UINT subresource(const qv_tex_d3d11 *tex)
{
    // With a single mip level the D3D11 index, mip + slice * mip count, is just the slice: slice 3
    // gives 0 + 3 * 1 = 3. A texture with more mips would need the full formula, which is why the
    // wrap refuses those.
    return tex->array_slice >= 0 ? (UINT) tex->array_slice : 0;
}

// The corners must be ordered and not negative, since they are cast to UINT. D3D11 treats a box
// whose end does not exceed its start as empty and copies nothing, so even 1D and 2D rectangles
// need z1 above z0, and 1D ones y1 above y0.
D3D11_BOX box_of(const qv_rect3d &rc)
{
    D3D11_BOX box = {};
    box.left = (UINT) rc.x0;
    box.top = (UINT) rc.y0;
    box.front = (UINT) rc.z0;
    box.right = (UINT) rc.x1;
    box.bottom = (UINT) rc.y1;
    box.back = (UINT) rc.z1;
    return box;
}

// The corners are compared in their given order, so a flipped rectangle differs from its upright
// twin: x 0..10 against x 10..0 is a mirrored blit and must not become a plain copy.
bool same_rect(const qv_rect3d &a, const qv_rect3d &b)
{
    return a.x0 == b.x0 && a.y0 == b.y0 && a.z0 == b.z0 && a.x1 == b.x1 && a.y1 == b.y1 &&
           a.z1 == b.z1;
}

// A texture and its staging copy from one description; the typed pointer
// and `res` name the same object, `res` holding the reference.
template <typename Desc>
bool create_textures(qv_gpu_d3d11 *p, qv_tex_d3d11 *tex, const Desc &desc,
                     const D3D11_SUBRESOURCE_DATA *init, bool staging);

// On failure the objects made so far stay in `tex`, and the caller's `free_tex` releases them.
// This is why `res` is set before the staging copy is tried: if that one fails, the main texture
// can still be found and released.
template <>
bool create_textures(qv_gpu_d3d11 *p, qv_tex_d3d11 *tex, const D3D11_TEXTURE1D_DESC &desc,
                     const D3D11_SUBRESOURCE_DATA *init, bool staging)
{
    if (!D3D11_OK(p->ctx, p->dev->CreateTexture1D(&desc, init, &tex->tex1d)))
        return false;
    tex->res = tex->tex1d;
    if (!staging)
        return true;
    D3D11_TEXTURE1D_DESC sdesc = desc;
    // D3D11 accepts a staging texture only without bind flags. Size and format stay those of the
    // main texture, so a box can be copied to the same coordinates.
    sdesc.Usage = D3D11_USAGE_STAGING;
    sdesc.BindFlags = 0;
    sdesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    // The staging copy gets no initial data even if the main texture has some, because
    // `d3d11_tex_download` fills the requested box before it reads it.
    if (!D3D11_OK(p->ctx, p->dev->CreateTexture1D(&sdesc, nullptr, &tex->staging1d)))
        return false;
    tex->staging = tex->staging1d;
    return true;
}

// The 2D form follows the same order as the 1D one: main texture, `res`, then the optional staging
// copy that CPU reads go through.
template <>
bool create_textures(qv_gpu_d3d11 *p, qv_tex_d3d11 *tex, const D3D11_TEXTURE2D_DESC &desc,
                     const D3D11_SUBRESOURCE_DATA *init, bool staging)
{
    if (!D3D11_OK(p->ctx, p->dev->CreateTexture2D(&desc, init, &tex->tex2d)))
        return false;
    tex->res = tex->tex2d;
    if (!staging)
        return true;
    D3D11_TEXTURE2D_DESC sdesc = desc;
    sdesc.Usage = D3D11_USAGE_STAGING;
    sdesc.BindFlags = 0;
    sdesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (!D3D11_OK(p->ctx, p->dev->CreateTexture2D(&sdesc, nullptr, &tex->staging2d)))
        return false;
    tex->staging = tex->staging2d;
    return true;
}

// The 3D form keeps the full depth in the staging copy too, so a box with a z offset lands at the
// same depth there.
template <>
bool create_textures(qv_gpu_d3d11 *p, qv_tex_d3d11 *tex, const D3D11_TEXTURE3D_DESC &desc,
                     const D3D11_SUBRESOURCE_DATA *init, bool staging)
{
    if (!D3D11_OK(p->ctx, p->dev->CreateTexture3D(&desc, init, &tex->tex3d)))
        return false;
    tex->res = tex->tex3d;
    if (!staging)
        return true;
    D3D11_TEXTURE3D_DESC sdesc = desc;
    sdesc.Usage = D3D11_USAGE_STAGING;
    sdesc.BindFlags = 0;
    sdesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (!D3D11_OK(p->ctx, p->dev->CreateTexture3D(&sdesc, nullptr, &tex->staging3d)))
        return false;
    tex->staging = tex->staging3d;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

qv_tex d3d11_tex_create(qv_gpu gpu, const qv_tex_params *params)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    qv_fmt fmt = params->format;

    qv_tex_d3d11 *tex = qv_znew<qv_tex_d3d11>(nullptr);
    // The parameters are copied, but the data pointer is dropped so that the texture keeps no
    // reference to the caller's memory. The code below reads `initial_data` from `params` for that
    // reason.
    tex->params = *params;
    tex->params.initial_data = nullptr;
    tex->array_slice = -1;
    // `tp` refers to the stored copy, so the flags raised below stay with the texture, and
    // `d3d11_tex_create_views` sees the same flags that chose the bind flags.
    qv_tex_params &tp = tex->params;

    if (fmt->emulated) {
        // Transfers of an emulated format use a buffer of single components, so the texel format
        // has the same type and the host width of the first component.
        tex->texel_fmt = qv_find_fmt(gpu, fmt->type, 1, 0, fmt->host_bits[0],
                                     QV_FMT_CAP_TEXEL_UNIFORM);
        if (!tex->texel_fmt) {
            QV_ERR(gpu->log, "Failed picking texel format for emulated texture!");
            goto error;
        }
        // One buffer texel holds one component, so a 4096x2160 texture with three components needs
        // 4096 * 2160 * 3 = 26542080 texels. The unused dimensions are 0 and count as 1, else the
        // product would be 0 and pass the check. The 64-bit factors keep large sizes from
        // overflowing.
        const uint64_t texels = (uint64_t) params->w * (uint64_t) std::max(params->h, 1) *
                                (uint64_t) std::max(params->d, 1) *
                                (uint64_t) fmt->num_components;
        if (texels > gpu->limits.max_buffer_texels) {
            QV_ERR(gpu->log, "Failed creating texture with emulated texture format: texture "
                   "dimensions exceed maximum texel buffer size! Try again with a different "
                   "(non-emulated) format?");
            goto error;
        }
        // The upload shader writes the texels into the texture, so it needs unordered access even
        // if the caller did not ask for storage.
        tp.storable = true;
    }

    // Blits are shaders: compute ones from 11_0 on, raster ones below.
    if (p->fl >= D3D11_FL_11_0) {
        if (tp.blit_src || tp.blit_dst)
            tp.storable = true;
        // Storage reads cannot filter, so a source whose format allows linear filtering gets a
        // sampled view as well.
        if (tp.blit_src && (fmt->caps & QV_FMT_CAP_LINEAR))
            tp.sampleable = true;
    } else {
        if (tp.blit_src)
            tp.sampleable = true;
        if (tp.blit_dst)
            tp.renderable = true;
    }

    {
        // The inner block ends the scope of these variables before the `error` label; C++ does not
        // let a `goto` jump past initializations into their scope.
        UINT bind = 0;
        if (tp.sampleable)
            bind |= D3D11_BIND_SHADER_RESOURCE;
        if (tp.renderable)
            bind |= D3D11_BIND_RENDER_TARGET;
        // The shader resource flag comes along because `d3d11_tex_create_views` also makes a
        // shader resource view for storable textures at these levels. The two conditions have to
        // stay in step, or creating that view fails.
        if (p->fl >= D3D11_FL_11_0 && tp.storable)
            bind |= D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE;
        if (p->fl <= D3D11_FL_9_3) {
            // Level 9 takes no texture without a bind flag, and copies into
            // staging memory only from render targets.
            if (!bind)
                bind = D3D11_BIND_SHADER_RESOURCE;
            // This adds the bind flag alone. `tp.renderable` keeps its value, so no render target
            // view is made on account of host reads.
            if (tp.host_readable)
                bind |= D3D11_BIND_RENDER_TARGET;
        }

        // An immutable texture must get its contents at creation and can't be written by the GPU
        // or by `UpdateSubresource` later. Blit targets need no test of their own, as `blit_dst`
        // has already set `storable` or `renderable` above.
        const bool immutable = params->initial_data && !fmt->emulated && !tp.renderable &&
                               !tp.storable && !tp.host_writable;
        const D3D11_USAGE usage = immutable ? D3D11_USAGE_IMMUTABLE : D3D11_USAGE_DEFAULT;
        const DXGI_FORMAT dxgi = d3d11_dxgi_format(fmt);

        D3D11_SUBRESOURCE_DATA init = {};
        const D3D11_SUBRESOURCE_DATA *pinit = nullptr;
        // Emulated data is held back here because its host layout differs from that of the real
        // texture; it is uploaded through a shader once the views exist.
        if (params->initial_data && !fmt->emulated) {
            init.pSysMem = params->initial_data;
            // The initial data is taken as tightly packed: 256 texels of 4 bytes give a row pitch
            // of 1024, and 128 such rows a slice pitch of 131072. The slice pitch matters to 3D
            // textures alone.
            init.SysMemPitch = (UINT) ((size_t) params->w * fmt->texel_size);
            init.SysMemSlicePitch = params->d ? init.SysMemPitch * (UINT) params->h : 0;
            pinit = &init;
        }

        bool ok = false;
        // The dimension follows from which sizes are nonzero: a depth makes it 3D, a height
        // without depth 2D, and a width alone 1D.
        if (params->d) {
            D3D11_TEXTURE3D_DESC desc = {};
            desc.Width = (UINT) params->w;
            desc.Height = (UINT) params->h;
            desc.Depth = (UINT) params->d;
            desc.MipLevels = 1;
            desc.Format = dxgi;
            desc.Usage = usage;
            desc.BindFlags = bind;
            ok = create_textures(p, tex, desc, pinit, tp.host_readable);
        } else if (params->h) {
            D3D11_TEXTURE2D_DESC desc = {};
            desc.Width = (UINT) params->w;
            desc.Height = (UINT) params->h;
            desc.MipLevels = 1;
            desc.ArraySize = 1;
            desc.Format = dxgi;
            desc.SampleDesc.Count = 1;
            desc.SampleDesc.Quality = 0;
            desc.Usage = usage;
            desc.BindFlags = bind;
            ok = create_textures(p, tex, desc, pinit, tp.host_readable);
        } else {
            D3D11_TEXTURE1D_DESC desc = {};
            desc.Width = (UINT) params->w;
            desc.MipLevels = 1;
            desc.ArraySize = 1;
            desc.Format = dxgi;
            desc.Usage = usage;
            desc.BindFlags = bind;
            ok = create_textures(p, tex, desc, pinit, tp.host_readable);
        }
        if (!ok)
            goto error;
    }

    // The views need `tex->res` and the final flags, and the emulated upload below needs the
    // views, so this step has to stay between the two.
    if (!d3d11_tex_create_views(gpu, tex))
        goto error;

    if (params->initial_data && fmt->emulated) {
        // The texels go through a texel buffer and a shader, which the
        // front end allows only for host-writable textures.
        const bool host_writable = tp.host_writable;
        tp.host_writable = true;
        qv_tex_transfer_params up = {};
        up.tex = tex;
        up.ptr = const_cast<void *>(params->initial_data);
        const bool ok = qv_tex_upload(gpu, &up);
        // The caller's flag is put back before the result is checked, so the texture does not end
        // up host-writable just because it had initial data.
        tp.host_writable = host_writable;
        if (!ok)
            goto error;
    }

    d3d11_flush_messages(ctx, "After texture create");
    return tex;

error:
    // Reached with a texture in any stage of construction; `free_tex` releases whatever has been
    // created by then.
    free_tex(tex);
    d3d11_flush_messages(ctx, "After texture create");
    return nullptr;
}

// Shared by creation and wrapping. The caller must have set `res`, the format, the sizes, the
// usage flags and `array_slice` first. On false, views already made stay in `tex` for the caller's
// `free_tex`.
bool d3d11_tex_create_views(qv_gpu gpu, qv_tex t)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    qv_tex_d3d11 *tex = d3d11_tex_of(t);
    const qv_tex_params &tp = tex->params;
    const DXGI_FORMAT fmt = d3d11_dxgi_format(tp.format);
    const int dims = qv_tex_params_dimension(tp);
    // A negative slice means a plain texture. A 3D texture takes the first branch of each chain
    // below, so the slice plays no part for it.
    const bool array = tex->array_slice >= 0;
    const UINT slice = array ? (UINT) tex->array_slice : 0;

    // Storable textures are bound for shader reads only where they have
    // unordered access (11_0 and above); below, only sampleable ones are.
    const bool storage = tp.storable && p->fl >= D3D11_FL_11_0;
    if (tp.sampleable || storage) {
        D3D11_SHADER_RESOURCE_VIEW_DESC desc = {};
        desc.Format = fmt;
        if (dims == 3) {
            desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE3D;
            desc.Texture3D.MostDetailedMip = 0;
            desc.Texture3D.MipLevels = 1;
        } else if (dims == 2 && array) {
            desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
            desc.Texture2DArray.MostDetailedMip = 0;
            desc.Texture2DArray.MipLevels = 1;
            // The view starts at the chosen slice and spans just that one, so a shader reaches
            // slice 5 of a wrapped array as element 0 of the view.
            desc.Texture2DArray.FirstArraySlice = slice;
            desc.Texture2DArray.ArraySize = 1;
        } else if (dims == 2) {
            desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            desc.Texture2D.MostDetailedMip = 0;
            desc.Texture2D.MipLevels = 1;
        } else if (array) {
            desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE1DARRAY;
            desc.Texture1DArray.MostDetailedMip = 0;
            desc.Texture1DArray.MipLevels = 1;
            desc.Texture1DArray.FirstArraySlice = slice;
            desc.Texture1DArray.ArraySize = 1;
        } else {
            desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE1D;
            desc.Texture1D.MostDetailedMip = 0;
            desc.Texture1D.MipLevels = 1;
        }
        if (!D3D11_OK(ctx, p->dev->CreateShaderResourceView(tex->res, &desc, &tex->srv)))
            return false;
    }

    if (tp.renderable) {
        D3D11_RENDER_TARGET_VIEW_DESC desc = {};
        desc.Format = fmt;
        if (dims == 3) {
            desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE3D;
            desc.Texture3D.MipSlice = 0;
            desc.Texture3D.FirstWSlice = 0;
            // The view spans the full depth, so a clear through it reaches each z slice and not
            // just the first.
            desc.Texture3D.WSize = (UINT) tp.d;
        } else if (dims == 2 && array) {
            desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
            desc.Texture2DArray.MipSlice = 0;
            desc.Texture2DArray.FirstArraySlice = slice;
            desc.Texture2DArray.ArraySize = 1;
        } else if (dims == 2) {
            desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
            desc.Texture2D.MipSlice = 0;
        } else if (array) {
            desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE1DARRAY;
            desc.Texture1DArray.MipSlice = 0;
            desc.Texture1DArray.FirstArraySlice = slice;
            desc.Texture1DArray.ArraySize = 1;
        } else {
            desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE1D;
            desc.Texture1D.MipSlice = 0;
        }
        if (!D3D11_OK(ctx, p->dev->CreateRenderTargetView(tex->res, &desc, &tex->rtv)))
            return false;
    }

    // Uses the same condition as the shader resource view above, so a texture with unordered
    // access can also be read through an ordinary shader binding.
    if (storage) {
        D3D11_UNORDERED_ACCESS_VIEW_DESC desc = {};
        desc.Format = fmt;
        if (dims == 3) {
            desc.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE3D;
            desc.Texture3D.MipSlice = 0;
            desc.Texture3D.FirstWSlice = 0;
            desc.Texture3D.WSize = (UINT) tp.d;
        } else if (dims == 2 && array) {
            desc.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE2DARRAY;
            desc.Texture2DArray.MipSlice = 0;
            desc.Texture2DArray.FirstArraySlice = slice;
            desc.Texture2DArray.ArraySize = 1;
        } else if (dims == 2) {
            desc.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE2D;
            desc.Texture2D.MipSlice = 0;
        } else if (array) {
            desc.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE1DARRAY;
            desc.Texture1DArray.MipSlice = 0;
            desc.Texture1DArray.FirstArraySlice = slice;
            desc.Texture1DArray.ArraySize = 1;
        } else {
            desc.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE1D;
            desc.Texture1D.MipSlice = 0;
        }
        if (!D3D11_OK(ctx, p->dev->CreateUnorderedAccessView(tex->res, &desc, &tex->uav)))
            return false;
    }

    return true;
}

void d3d11_tex_destroy(qv_gpu gpu, qv_tex tex)
{
    d3d11_ctx *ctx = d3d11_gpu_of(gpu)->ctx;
    free_tex(d3d11_tex_of(tex));
    d3d11_flush_messages(ctx, "After texture destroy");
}

// ---------------------------------------------------------------------------
// Invalidation, clears and blits

void d3d11_tex_invalidate(qv_gpu gpu, qv_tex t)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_tex_d3d11 *tex = d3d11_tex_of(t);
    // Discarding needs the 11.1 context interface. Without it the contents simply stay, which is
    // allowed because a discard is only a hint that they are no longer needed.
    if (p->imm1) {
        ID3D11View *view = nullptr;
        if (tex->rtv)
            view = tex->rtv;
        else if (tex->uav)
            view = tex->uav;
        else if (tex->srv)
            view = tex->srv;
        // A view covers only its slice; the resource is the whole array.
        if (view)
            p->imm1->DiscardView(view);
        else if (tex->array_slice < 0)
            p->imm1->DiscardResource(tex->res);
    }
    d3d11_flush_messages(p->ctx, "After texture invalidate");
}

void d3d11_tex_clear(qv_gpu gpu, qv_tex t, const qv_clear_color color)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_tex_d3d11 *tex = d3d11_tex_of(t);

    switch (tex->params.format->type) {
    case QV_FMT_UINT:
    case QV_FMT_SINT: {
        const bool sint = tex->params.format->type == QV_FMT_SINT;
        // Unordered access comes first here, in contrast to the float case, because a render
        // target clear takes floats. A float holds integers exactly only up to 2^24, so 16777217
        // would become 16777216.
        if (tex->uav) {
            // Integer clears take the bits of each value as they are.
            p->imm->ClearUnorderedAccessViewUint(tex->uav, color.u);
        } else if (tex->rtv) {
            float f[4];
            for (int i = 0; i < 4; i++)
                f[i] = sint ? (float) color.i[i] : (float) color.u[i];
            // The union is read by the signedness of the format: the bits 0xFFFFFFFF become -1.0
            // for a signed format but about 4294967296.0 for an unsigned one.
            p->imm->ClearRenderTargetView(tex->rtv, f);
        }
        break;
    }
    default:
        // Float clears use the render target view if there is one, else the unordered access view.
        // With neither, the texture is left as it is.
        if (tex->rtv)
            p->imm->ClearRenderTargetView(tex->rtv, color.f);
        else if (tex->uav)
            p->imm->ClearUnorderedAccessViewFloat(tex->uav, color.f);
        break;
    }

    d3d11_flush_messages(p->ctx, "After texture clear");
}

void d3d11_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_tex_d3d11 *src = d3d11_tex_of(params->src), *dst = d3d11_tex_of(params->dst);

    // Equal rectangles of one DXGI format need no scaling or conversion.
    if (same_rect(params->src_rc, params->dst_rc) &&
        d3d11_dxgi_format(src->params.format) == d3d11_dxgi_format(dst->params.format)) {
        qv_rect3d s = params->src_rc, d = params->dst_rc;
        // Equal rectangles may both be flipped, such as x 10..0 on both sides. The two flips
        // cancel out, so ordering the corners keeps the result and gives D3D11 a valid box.
        qv_rect3d_normalize(&s);
        qv_rect3d_normalize(&d);
        const D3D11_BOX box = box_of(s);
        // The target takes only a corner, as the size comes from the source box. Both indices go
        // through `subresource`, so wrapped array slices copy to and from the right slice.
        p->imm->CopySubresourceRegion(dst->res, subresource(dst), (UINT) d.x0, (UINT) d.y0,
                                      (UINT) d.z0, src->res, subresource(src), &box);
    } else if (p->fl < D3D11_FL_11_0) {
        qv_tex_blit_raster(gpu, params);
    } else if (!qv_tex_blit_compute(gpu, params)) {
        // The function returns nothing, so a failed compute blit is only logged and the caller is
        // not told.
        QV_ERR(gpu->log, "Failed compute shader fallback blit");
    }

    d3d11_flush_messages(p->ctx, "After texture blit");
}

// ---------------------------------------------------------------------------
// Transfers

namespace {

// An upload of an emulated format: the host texels go into a texel buffer of
// the one-component format, and a shader writes them into the texture.
bool upload_texel(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    const qv_tex_d3d11 *tex = d3d11_tex_of(params->tex);
    const size_t size = qv_tex_transfer_size(params);

    qv_buf_params bp = {};
    bp.size = size;
    bp.format = tex->texel_fmt;
    bp.memory_type = MEM_DEVICE;
    bp.initial_data = params->ptr;
    bp.debug_tag = QV_DEBUG_TAG;
    // Sizes up to `max_ubo_size` use a uniform texel buffer, larger ones up to `max_ssbo_size` a
    // storable one. Beyond both, the upload fails before anything is created or written.
    if (size <= gpu->limits.max_ubo_size) {
        bp.uniform = true;
    } else if (size <= gpu->limits.max_ssbo_size) {
        bp.storable = true;
    } else {
        QV_ERR(gpu->log, "Texel buffer size requirements exceed GPU capabilities, failed "
               "uploading!");
        return false;
    }

    qv_buf buf = qv_buf_create(gpu, &bp);
    if (!buf) {
        QV_ERR(gpu->log, "Failed creating buffer for tex upload fallback!");
        return false;
    }

    // The copy keeps the rectangle and pitches of the request and only swaps the data source: the
    // buffer, which was filled from `ptr` at creation, replaces the host pointer.
    qv_tex_transfer_params fixed = *params;
    fixed.buf = buf;
    fixed.buf_offset = 0;
    fixed.ptr = nullptr;
    const bool ok = qv_tex_upload_texel(gpu, &fixed);
    // The buffer can go right after the shader is issued, since D3D11 keeps a released resource
    // alive until the GPU work using it is done.
    qv_buf_destroy(gpu, &buf);
    return ok;
}

// The reverse of `upload_texel`: a shader writes the texture's texels into a temporary buffer,
// which is then read back into the caller's memory. The buffer is storable for the shader's writes
// and host-readable for the read.
bool download_texel(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    const qv_tex_d3d11 *tex = d3d11_tex_of(params->tex);
    const size_t size = qv_tex_transfer_size(params);

    qv_buf_params bp = {};
    bp.size = size;
    bp.format = tex->texel_fmt;
    bp.memory_type = MEM_DEVICE;
    bp.storable = true;
    bp.host_readable = true;
    bp.debug_tag = QV_DEBUG_TAG;
    qv_buf buf = qv_buf_create(gpu, &bp);
    if (!buf) {
        QV_ERR(gpu->log, "Failed creating buffer for tex download fallback!");
        return false;
    }

    qv_tex_transfer_params fixed = *params;
    fixed.buf = buf;
    fixed.buf_offset = 0;
    fixed.ptr = nullptr;
    bool ok = qv_tex_download_texel(gpu, &fixed);
    // The read runs only if the shader step succeeded, so a failure there leaves the caller's
    // memory untouched. The buffer is destroyed in both cases.
    if (ok)
        ok = qv_buf_read(gpu, buf, 0, params->ptr, size);
    qv_buf_destroy(gpu, &buf);
    return ok;
}

// Copies the box out of the mapped staging texture row by row at the
// mapping's own pitches, which a driver may make wider than the rows.
void copy_rows(const qv_tex_transfer_params *params, const D3D11_MAPPED_SUBRESOURCE &map)
{
    const qv_rect3d &rc = params->rc;
    const size_t texel = params->tex->params.format->texel_size;
    // The rectangle must have x1 at or above x0, as the cast would turn a negative width into a
    // huge length.
    const size_t row_bytes = (size_t) (rc.x1 - rc.x0) * texel;
    const uint8_t *src = static_cast<const uint8_t *>(map.pData);
    uint8_t *dst = static_cast<uint8_t *>(params->ptr);

    for (int z = 0; z < rc.z1 - rc.z0; z++) {
        for (int y = 0; y < rc.y1 - rc.y0; y++) {
            // The source offset counts from the texture's origin, the target offset from the
            // rectangle's corner. For x 2..6, y 1..3, 4-byte texels, a mapped pitch of 256 and a
            // caller pitch of 16, the first row goes from 1 * 256 + 2 * 4 = 264 to 0 and the
            // second from 520 to 16, 16 bytes each.
            const size_t from = (size_t) (rc.z0 + z) * map.DepthPitch +
                                (size_t) (rc.y0 + y) * map.RowPitch + (size_t) rc.x0 * texel;
            const size_t to = (size_t) z * params->depth_pitch + (size_t) y * params->row_pitch;
            memcpy(dst + to, src + from, row_bytes);
        }
    }
}

} // namespace

// Emulated formats take the shader path. The others go straight through `UpdateSubresource`, which
// returns no status, so that path reports true.
bool d3d11_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_tex_d3d11 *tex = d3d11_tex_of(params->tex);
    bool ok = true;

    d3d11_timer_start(gpu, params->timer);
    if (tex->params.format->emulated) {
        ok = upload_texel(gpu, params);
    } else {
        const D3D11_BOX box = box_of(params->rc);
        // `ptr` points at the first texel of the box, not at the texture's origin. D3D11 copies
        // the data before the call returns, so the caller may reuse its memory at once.
        p->imm->UpdateSubresource(tex->res, subresource(tex), &box, params->ptr,
                                  (UINT) params->row_pitch, (UINT) params->depth_pitch);
    }
    d3d11_timer_end(gpu, params->timer);

    d3d11_flush_messages(p->ctx, "After texture upload");
    return ok;
}

bool d3d11_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    qv_tex_d3d11 *tex = d3d11_tex_of(params->tex);
    // Staging exists only for textures created with `host_readable`; wrapped ones have none, so
    // downloads from them fail here. The return comes before the timer starts, which keeps its
    // start and end paired.
    if (!tex->staging)
        return false;

    bool ok = false;
    d3d11_timer_start(gpu, params->timer);
    if (tex->params.format->emulated) {
        ok = download_texel(gpu, params);
    } else {
        const qv_rect3d &rc = params->rc;
        const D3D11_BOX box = box_of(rc);
        // The box lands at its own coordinates in the staging copy, which is why `copy_rows` adds
        // the rectangle's corner to its source offsets. The staging texture has a single
        // subresource, 0, even if the source is an array slice.
        p->imm->CopySubresourceRegion(tex->staging, 0, (UINT) rc.x0, (UINT) rc.y0, (UINT) rc.z0,
                                      tex->res, subresource(tex), &box);
        D3D11_MAPPED_SUBRESOURCE map = {};
        // Without the do-not-wait flag, `Map` blocks until the GPU has finished the copy above, so
        // the rows read are the new ones. A failed map must not be unmapped, so `Unmap` stays
        // inside the branch.
        if (D3D11_OK(ctx, p->imm->Map(tex->staging, 0, D3D11_MAP_READ, 0, &map))) {
            copy_rows(params, map);
            p->imm->Unmap(tex->staging, 0);
            ok = true;
        }
    }
    d3d11_timer_end(gpu, params->timer);

    d3d11_flush_messages(ctx, "After texture download");
    return ok;
}

// ---------------------------------------------------------------------------
// Wrapping host textures

namespace {

// What the three texture descriptions share, for the checks of a wrap.
struct wrap_desc {
    // Dimensions a texture lacks are 0, as in `qv_tex_params`. The wrap fills this struct by
    // position, so the field order must match its three initializers.
    int w, h, d;
    DXGI_FORMAT format;
    UINT mips, array_size, samples, bind;
    D3D11_USAGE usage;
};

// The first entry with this DXGI format wins, so the order of the GPU's format list decides when
// several share one. Null means that no entry matches.
qv_fmt find_wrapped_fmt(qv_gpu gpu, DXGI_FORMAT format)
{
    for (int i = 0; i < gpu->num_formats; i++) {
        if (d3d11_dxgi_format(gpu->formats[i]) == format)
            return gpu->formats[i];
    }
    return nullptr;
}

} // namespace

// Makes a texture around a host resource: it reads the description, refuses what the rest of the
// code cannot handle, derives the usage flags from the bind flags and creates the views. The
// result holds its own reference, so destroying it leaves the host's reference in place. Null is
// returned on failure.
qv_tex qv_d3d11_wrap(qv_gpu gpu, const qv_d3d11_wrap_params *params)
{
    // This has to come before `d3d11_gpu_of`, which is meaningful only for a GPU of this backend.
    if (!qv_gpu_is_backend(gpu, d3d11_gpu_destroy))
        return nullptr;
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    if (!params || !params->tex) {
        QV_ERR(gpu->log, "Resource is not suitable to wrap");
        return nullptr;
    }

    qv_tex_d3d11 *tex = qv_znew<qv_tex_d3d11>(nullptr);
    tex->array_slice = -1;
    qv_tex_params &tp = tex->params;
    wrap_desc wd = {};
    bool array = false;

    D3D11_RESOURCE_DIMENSION type = D3D11_RESOURCE_DIMENSION_UNKNOWN;
    params->tex->GetType(&type);
    switch (type) {
    case D3D11_RESOURCE_DIMENSION_TEXTURE1D: {
        // `QueryInterface` adds a reference, and that is the one `free_tex` later drops through
        // `res`.
        if (!D3D11_OK(ctx, params->tex->QueryInterface(IID_PPV_ARGS(&tex->tex1d))))
            goto error;
        tex->res = tex->tex1d;
        D3D11_TEXTURE1D_DESC desc = {};
        tex->tex1d->GetDesc(&desc);
        wd = { (int) desc.Width, 0, 0, desc.Format, desc.MipLevels, desc.ArraySize, 1,
               desc.BindFlags, desc.Usage };
        array = desc.ArraySize >= 2;
        break;
    }
    case D3D11_RESOURCE_DIMENSION_TEXTURE2D: {
        if (!D3D11_OK(ctx, params->tex->QueryInterface(IID_PPV_ARGS(&tex->tex2d))))
            goto error;
        tex->res = tex->tex2d;
        D3D11_TEXTURE2D_DESC desc = {};
        tex->tex2d->GetDesc(&desc);
        wd = { (int) desc.Width, (int) desc.Height, 0, desc.Format, desc.MipLevels,
               desc.ArraySize, desc.SampleDesc.Count, desc.BindFlags, desc.Usage };
        // A given format replaces the one in the description, and its size comes along because
        // planes can differ in size: the chroma plane of a 1920x1080 NV12 texture, seen as a
        // two-channel 8-bit format, is 960x540. Bind flags, usage and samples still come from the
        // resource.
        if (params->fmt) {
            wd.format = (DXGI_FORMAT) params->fmt;
            wd.w = params->w;
            wd.h = params->h;
        }
        // An array of one slice counts as a plain texture: `array_slice` stays -1 and the caller's
        // slice number is ignored.
        array = desc.ArraySize >= 2;
        break;
    }
    case D3D11_RESOURCE_DIMENSION_TEXTURE3D: {
        if (!D3D11_OK(ctx, params->tex->QueryInterface(IID_PPV_ARGS(&tex->tex3d))))
            goto error;
        tex->res = tex->tex3d;
        D3D11_TEXTURE3D_DESC desc = {};
        tex->tex3d->GetDesc(&desc);
        wd = { (int) desc.Width, (int) desc.Height, (int) desc.Depth, desc.Format,
               desc.MipLevels, 1, 1, desc.BindFlags, desc.Usage };
        break;
    }
    default:
        QV_ERR(gpu->log, "Resource is not suitable to wrap");
        goto error;
    }

    // The views address mip 0 and `subresource` takes the slice as the whole index, both of which
    // rely on a single level.
    if (wd.mips > 1) {
        QV_ERR(gpu->log, "Mipmapped textures not supported for wrapping");
        goto error;
    }
    // The view descriptions use the single-sample dimensions, which D3D11 rejects for a
    // multisampled resource.
    if (wd.samples != 1) {
        QV_ERR(gpu->log, "Multisampled textures not supported for wrapping");
        goto error;
    }
    if (wd.usage != D3D11_USAGE_DEFAULT) {
        QV_ERR(gpu->log, "Resource is not D3D11_USAGE_DEFAULT");
        goto error;
    }
    if (array) {
        // For an array of 4 slices, 0 to 3 pass. The sign is tested before the cast to unsigned.
        if (params->array_slice < 0 || (UINT) params->array_slice >= wd.array_size) {
            QV_ERR(gpu->log, "array_slice out of range");
            goto error;
        }
        tex->array_slice = params->array_slice;
    }
    // The host's size for a reinterpreted format is outside input too.
    if (wd.w <= 0 || (type != D3D11_RESOURCE_DIMENSION_TEXTURE1D && wd.h <= 0)) {
        QV_ERR(gpu->log, "Wrapped texture size %dx%d is not usable", wd.w, wd.h);
        goto error;
    }

    tp.w = wd.w;
    tp.h = wd.h;
    tp.d = wd.d;
    {
        // The host can mask out bind flags it does not want used, which also saves creating the
        // views for them.
        const UINT bind = wd.bind & ~params->ignored_bind_flags;
        const bool below_11 = p->fl < D3D11_FL_11_0;
        if (bind & D3D11_BIND_SHADER_RESOURCE) {
            tp.sampleable = true;
            // Below 11_0 blits are raster passes, so a sampled source and a renderable target are
            // enough. From 11_0 on they are compute shaders, so a texture with just these two
            // flags can be sampled and rendered to but gets no blit flags.
            tp.blit_src |= below_11;
        }
        if (bind & D3D11_BIND_RENDER_TARGET) {
            tp.renderable = true;
            tp.blit_dst |= below_11;
        }
        const UINT storage = D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE;
        // Both flags are required, because a storable texture also gets a shader resource view at
        // 11_0 and above, and creating it would fail without the second flag.
        if ((bind & storage) == storage) {
            tp.storable = true;
            tp.blit_src = true;
            tp.blit_dst = true;
        }
    }

    tp.format = find_wrapped_fmt(gpu, wd.format);
    if (!tp.format) {
        QV_ERR(gpu->log, "Could not find a suitable qv_fmt for wrapped resource");
        goto error;
    }

    // Comes last because the views depend on the format, sizes, flags and slice settled above.
    if (!d3d11_tex_create_views(gpu, tex))
        goto error;

    d3d11_flush_messages(ctx, "After texture wrap");
    return tex;

error:
    // Drops the reference taken by `QueryInterface`, if it got that far, and any views already
    // made; the host's resource itself lives on.
    free_tex(tex);
    d3d11_flush_messages(ctx, "After texture wrap");
    return nullptr;
}
