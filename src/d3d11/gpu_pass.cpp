// Passes of the Direct3D 11 GPU: shaders from the "QVD3D" blob or by
// translation, the register-to-descriptor remap, binding and running draws
// and dispatches, and the growing dynamic streams for host vertex data.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "common.h"
#include "gpu/fallbacks.h"

namespace {

// The first buffer of a stream starts at this many bytes, or less if the device limit is lower.
// Later growth doubles from the current size, so a series of small draws does not recreate the
// buffer each time.
constexpr uint32_t stream_initial_size = 16384;

D3D11_BLEND blend_factor_d3d(qv_blend_mode mode)
{
    switch (mode) {
    case QV_BLEND_ZERO: return D3D11_BLEND_ZERO;
    case QV_BLEND_ONE: return D3D11_BLEND_ONE;
    case QV_BLEND_SRC_ALPHA: return D3D11_BLEND_SRC_ALPHA;
    case QV_BLEND_ONE_MINUS_SRC_ALPHA: return D3D11_BLEND_INV_SRC_ALPHA;
    }
    // Reached only by a value outside the four modes, since each case returns.
    return D3D11_BLEND_ZERO;
}

D3D11_PRIMITIVE_TOPOLOGY topology_d3d(qv_prim_type type)
{
    // Every type other than a strip is drawn as a separate triangle list.
    return type == QV_PRIM_TRIANGLE_STRIP ? D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP
                                          : D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
}

// Must make the same choice as index_size: if the two disagreed, the bytes uploaded would not
// match what the draw reads.
DXGI_FORMAT index_format_d3d(qv_index_format fmt)
{
    return fmt == QV_INDEX_U32 ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;
}

// Bytes per index. Six indices take 24 bytes as U32 and 12 bytes otherwise.
size_t index_size(qv_index_format fmt)
{
    return fmt == QV_INDEX_U32 ? 4 : 2;
}

// The slice borrows the blob's memory, so the blob has to outlive every use of it. The create
// functions therefore release their blobs at `done`, after the program has been stored.
d3d11_code blob_code(ID3DBlob *blob)
{
    return { static_cast<const uint8_t *>(blob->GetBufferPointer()), blob->GetBufferSize() };
}

// The index of the first descriptor with `binding`, or -1.
int32_t desc_index(const qv_pass_params &pp, int32_t binding)
{
    // With duplicate binding numbers the first descriptor wins. The scan is linear, but it runs at
    // pass creation and not per draw.
    for (int i = 0; i < pp.num_descriptors; i++) {
        if (pp.descriptors[i].binding == binding)
            return i;
    }
    return -1;
}

// Rewrites the list in place. With descriptors at bindings 4 and 7, the list {7, -2, 9} becomes
// {1, -2, -1}: 7 is descriptor 1, and 9 has no descriptor.
void remap_list(const qv_pass_params &pp, int max_binding, qv_array<int32_t> &list)
{
    for (int32_t &entry : list) {
        // Negative entries are markers, not bindings. They must survive unchanged, because the
        // binding code still tells -2 from -1.
        if (entry < 0)
            continue;
        entry = entry > max_binding ? -1 : desc_index(pp, entry);
    }
}

// Turns the register lists (binding numbers) into descriptor indices.
void remap_bindings(qv_pass_d3d11 *pass)
{
    const qv_pass_params &pp = pass->params;
    // After a cache hit max_binding is still -1, since only translation raises it. The descriptors
    // supply it then; otherwise every binding would compare greater than -1 and be mapped to none.
    if (pass->max_binding == -1) {
        for (int i = 0; i < pp.num_descriptors; i++)
            pass->max_binding = std::max(pass->max_binding, pp.descriptors[i].binding);
    }
    // This may run only once per pass, and only after the cached program was stored. A second run
    // would take indices for binding numbers, and a blob written afterwards would hold indices
    // that a later load would remap again.
    for (d3d11_pass_stage *st : { &pass->main, &pass->vertex }) {
        remap_list(pp, pass->max_binding, st->cbvs);
        remap_list(pp, pass->max_binding, st->srvs);
        remap_list(pp, pass->max_binding, st->samplers);
    }
    remap_list(pp, pass->max_binding, pass->uavs);
}

// Shared by the failed create and by destroy. It drops the Direct3D references only; the caller
// still has to free the pass itself.
void release_pass_objects(qv_pass_d3d11 *pass)
{
    d3d11_release(&pass->vs);
    d3d11_release(&pass->ps);
    d3d11_release(&pass->cs);
    d3d11_release(&pass->layout);
    d3d11_release(&pass->bstate);
    d3d11_release(&pass->num_workgroups_buf);
}

// Takes the bytecode from the cached program or compiles the GLSL, then creates the shader and, if
// needed, the work-group buffer. On failure, objects already made stay in the pass for
// d3d11_pass_create to release.
bool create_compute(qv_gpu gpu, qv_pass_d3d11 *pass, const qv_pass_params *params)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    ID3DBlob *blob = nullptr;
    d3d11_code comp = {};
    bool ok = false;

    // The loader only succeeds with a non-empty compute slice whose register
    // lists fit this device.
    if (d3d11_load_cached_shaders(gpu, pass, params, nullptr, nullptr, &comp))
        QV_DEBUG(gpu->log, "Using cached DXBC shader");
    // The loader writes its output slice only on success, so a size of zero means there was no
    // usable cached program.
    if (!comp.size) {
        blob = d3d11_compile_stage(gpu, pass, &pass->main, D3D11_STAGE_COMPUTE,
                                   pass->params.glsl_shader);
        if (!blob)
            goto done;
        comp = blob_code(blob);
    }

    if (!D3D11_OK(ctx, p->dev->CreateComputeShader(comp.data, comp.size, nullptr, &pass->cs)))
        goto done;

    // Both the loader and the translation can set this flag, so it is tested once the bytecode is
    // at hand. The buffer has default usage because run_compute fills it with UpdateSubresource
    // and not by mapping.
    if (pass->num_workgroups_used) {
        D3D11_BUFFER_DESC desc = {};
        desc.ByteWidth = sizeof(pass->last_groups);
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
        if (!D3D11_OK(ctx, p->dev->CreateBuffer(&desc, nullptr, &pass->num_workgroups_buf)))
            goto done;
    }

    // Has to come before the blob is released and before the lists are remapped, as it copies both
    // the bytecode and the binding numbers. It also runs after a cache hit, so the pass carries a
    // program either way.
    d3d11_store_cached_shaders(gpu, pass, {}, {}, comp);
    ok = true;

done:
    d3d11_release(&blob);
    return ok;
}

// Obtains both stages, then builds the shaders, the input layout and the blend state. As in
// create_compute, a failure leaves the finished objects for the caller to release.
bool create_raster(qv_gpu gpu, qv_pass_d3d11 *pass, const qv_pass_params *params)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    const qv_pass_params &pp = pass->params;
    ID3DBlob *vert_blob = nullptr, *frag_blob = nullptr;
    d3d11_code vert = {}, frag = {};
    D3D11_INPUT_ELEMENT_DESC *elems = nullptr;
    D3D11_BLEND_DESC bdesc = {};
    D3D11_RENDER_TARGET_BLEND_DESC &rt = bdesc.RenderTarget[0];
    bool ok = false;

    // The loader refuses a blob that lacks either stage, so both slices are
    // present or neither is.
    if (d3d11_load_cached_shaders(gpu, pass, params, &vert, &frag, nullptr))
        QV_DEBUG(gpu->log, "Using cached DXBC shaders");
    assert((vert.size > 0) == (frag.size > 0));
    if (!vert.size) {
        // The vertex stage is translated first, and both stages add to the same pass->uavs list.
        // The fragment stage thus finds the vertex stage's entries and reuses their registers.
        vert_blob = d3d11_compile_stage(gpu, pass, &pass->vertex, D3D11_STAGE_VERTEX,
                                        pp.vertex_shader);
        if (!vert_blob)
            goto done;
        frag_blob = d3d11_compile_stage(gpu, pass, &pass->main, D3D11_STAGE_FRAGMENT,
                                        pp.glsl_shader);
        if (!frag_blob)
            goto done;
        vert = blob_code(vert_blob);
        frag = blob_code(frag_blob);
    }

    if (!D3D11_OK(ctx, p->dev->CreateVertexShader(vert.data, vert.size, nullptr, &pass->vs)))
        goto done;
    if (!D3D11_OK(ctx, p->dev->CreatePixelShader(frag.data, frag.size, nullptr, &pass->ps)))
        goto done;

    // SPIRV-Cross names vertex inputs TEXCOORD<location>.
    elems = qv_calloc<D3D11_INPUT_ELEMENT_DESC>(nullptr, (size_t) std::max(pp.num_vertex_attribs, 1));
    for (int i = 0; i < pp.num_vertex_attribs; i++) {
        const qv_vertex_attrib &va = pp.vertex_attribs[i];
        elems[i].SemanticName = "TEXCOORD";
        // The semantic index is the attribute location, so location 2 matches the HLSL input
        // TEXCOORD2.
        elems[i].SemanticIndex = (UINT) va.location;
        elems[i].Format = d3d11_dxgi_format(va.fmt);
        elems[i].InputSlot = 0;
        elems[i].AlignedByteOffset = (UINT) va.offset;
        elems[i].InputSlotClass = D3D11_INPUT_PER_VERTEX_DATA;
        elems[i].InstanceDataStepRate = 0;
    }
    // Direct3D checks the elements against the input signature inside the vertex bytecode, which
    // is why the layout is created while `vert` is still valid.
    if (!D3D11_OK(ctx, p->dev->CreateInputLayout(elems, (UINT) pp.num_vertex_attribs, vert.data,
                                                 vert.size, &pass->layout)))
        goto done;

    // Without blending the factors keep their documented defaults, which the
    // runtime validates even for a disabled target.
    bdesc.AlphaToCoverageEnable = FALSE;
    // With independent blending off, the settings of target 0 apply to all targets, so filling
    // RenderTarget[0] is enough.
    bdesc.IndependentBlendEnable = FALSE;
    rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    rt.SrcBlend = rt.SrcBlendAlpha = D3D11_BLEND_ONE;
    rt.DestBlend = rt.DestBlendAlpha = D3D11_BLEND_ZERO;
    rt.BlendOp = rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    // Only the factors come from the parameters; the operation stays ADD. With SRC_ALPHA and
    // ONE_MINUS_SRC_ALPHA, a source alpha of 0.25 gives 0.25 * source + 0.75 * target.
    if (const qv_blend_params *blend = pp.blend_params) {
        rt.BlendEnable = TRUE;
        rt.SrcBlend = blend_factor_d3d(blend->src_rgb);
        rt.DestBlend = blend_factor_d3d(blend->dst_rgb);
        rt.SrcBlendAlpha = blend_factor_d3d(blend->src_alpha);
        rt.DestBlendAlpha = blend_factor_d3d(blend->dst_alpha);
    }
    if (!D3D11_OK(ctx, p->dev->CreateBlendState(&bdesc, &pass->bstate)))
        goto done;

    d3d11_store_cached_shaders(gpu, pass, vert, frag, {});
    ok = true;

done:
    qv_free(elems);
    d3d11_release(&vert_blob);
    d3d11_release(&frag_blob);
    return ok;
}

// Fills the constant-buffer, shader-resource and sampler arrays for one stage
// from the run's descriptor bindings.
void d3d11_pass_collect_bindings(qv_gpu gpu, qv_pass_d3d11 *pass, const d3d11_pass_stage &stage,
                                 const qv_pass_run_params *params, ID3D11Buffer **cbvs,
                                 ID3D11ShaderResourceView **srvs, ID3D11SamplerState **samplers)
{
    // The lists hold descriptor indices by now, so one index selects both the descriptor and the
    // run's binding; the two arrays must be in the same order. An entry's position in its list is
    // its register number.
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    const qv_pass_params &pp = pass->params;

    for (int i = 0; i < stage.cbvs.num; i++) {
        const int32_t idx = stage.cbvs[i];
        // Translation records -2 for the work-group count. It has to be tested before the general
        // negative case, or the shader would read from a null buffer.
        if (idx == -2) {
            cbvs[i] = pass->num_workgroups_buf;
        } else if (idx < 0) {
            cbvs[i] = nullptr;
        } else {
            qv_buf buf = static_cast<qv_buf>(params->desc_bindings[idx].object);
            d3d11_buf_resolve(gpu, buf);
            cbvs[i] = d3d11_buf_of(buf)->buf;
        }
    }

    for (int i = 0; i < stage.srvs.num; i++) {
        const int32_t idx = stage.srvs[i];
        // The array is shared by both stages and reused by each run, so a skipped entry must be
        // cleared or it would keep a pointer from earlier use.
        srvs[i] = nullptr;
        if (idx < 0)
            continue;
        const void *obj = params->desc_bindings[idx].object;
        switch (pp.descriptors[idx].type) {
        case QV_DESC_SAMPLED_TEXTURE:
        case QV_DESC_STORAGE_IMAGE:
            srvs[i] = d3d11_tex_of(static_cast<qv_tex>(obj))->srv;
            break;
        case QV_DESC_UNIFORM_TEXEL_BUFFER:
        case QV_DESC_STORAGE_TEXEL_BUFFER:
            // Storable texel buffers carry a typed read view too.
            srvs[i] = d3d11_buf_of(static_cast<qv_buf>(obj))->texel_srv;
            break;
        case QV_DESC_STORAGE_BUFFER:
            srvs[i] = d3d11_buf_of(static_cast<qv_buf>(obj))->raw_srv;
            break;
        default:
            break;
        }
    }

    for (int i = 0; i < stage.samplers.num; i++) {
        const int32_t idx = stage.samplers[i];
        samplers[i] = nullptr;
        if (idx < 0)
            continue;
        const qv_desc_binding &db = params->desc_bindings[idx];
        // The sampler is picked from the GPU's table by the modes given for this run, so filtering
        // can change between runs without rebuilding the pass.
        samplers[i] = p->samplers[db.sample_mode][db.address_mode];
    }
}

// The unordered-access views of the whole pass.
void collect_uavs(qv_pass_d3d11 *pass, const qv_pass_run_params *params)
{
    const qv_pass_params &pp = pass->params;
    for (int i = 0; i < pass->uavs.num; i++) {
        const int32_t idx = pass->uavs[i];
        // A reference into the array, so the assignments below store the view directly in its
        // slot.
        ID3D11UnorderedAccessView *&uav = pass->uav_ptrs[i];
        uav = nullptr;
        if (idx < 0)
            continue;
        const void *obj = params->desc_bindings[idx].object;
        switch (pp.descriptors[idx].type) {
        case QV_DESC_STORAGE_IMAGE:
            uav = d3d11_tex_of(static_cast<qv_tex>(obj))->uav;
            break;
        case QV_DESC_STORAGE_TEXEL_BUFFER:
            uav = d3d11_buf_of(static_cast<qv_buf>(obj))->texel_uav;
            break;
        case QV_DESC_STORAGE_BUFFER:
            uav = d3d11_buf_of(static_cast<qv_buf>(obj))->raw_uav;
            break;
        default:
            break;
        }
    }
}

// Used both to allocate the shared pointer arrays and to clear them, which keeps the two lengths
// equal.
int larger_list(const qv_array<int32_t> &a, const qv_array<int32_t> &b)
{
    return std::max(a.num, b.num);
}

// Clears the full shared length and not that of one stage. The set functions can then be called
// again for either stage to unbind exactly the slots they bound.
void zero_arrays(qv_pass_d3d11 *pass)
{
    const size_t cbvs = (size_t) larger_list(pass->main.cbvs, pass->vertex.cbvs);
    const size_t srvs = (size_t) larger_list(pass->main.srvs, pass->vertex.srvs);
    const size_t samplers = (size_t) larger_list(pass->main.samplers, pass->vertex.samplers);
    std::fill_n(pass->cbv_ptrs, cbvs, nullptr);
    std::fill_n(pass->srv_ptrs, srvs, nullptr);
    std::fill_n(pass->sampler_ptrs, samplers, nullptr);
    std::fill_n(pass->uav_ptrs, (size_t) pass->uavs.num, nullptr);
}

// The three resource calls of one shader stage, each only for a non-empty
// list.
template <auto SetCB, auto SetSRV, auto SetSampler>
void set_stage_resources(ID3D11DeviceContext *imm, qv_pass_d3d11 *pass,
                         const d3d11_pass_stage &stage)
{
    // Registers are handed out from 0 without gaps, so element i of the array goes to slot i.
    if (stage.cbvs.num)
        (imm->*SetCB)(0, (UINT) stage.cbvs.num, pass->cbv_ptrs);
    if (stage.srvs.num)
        (imm->*SetSRV)(0, (UINT) stage.srvs.num, pass->srv_ptrs);
    if (stage.samplers.num)
        (imm->*SetSampler)(0, (UINT) stage.samplers.num, pass->sampler_ptrs);
}

void set_cs_resources(ID3D11DeviceContext *imm, qv_pass_d3d11 *pass)
{
    set_stage_resources<&ID3D11DeviceContext::CSSetConstantBuffers,
                        &ID3D11DeviceContext::CSSetShaderResources,
                        &ID3D11DeviceContext::CSSetSamplers>(imm, pass, pass->main);
    // Compute views start at u0, unlike in raster passes, where the render target takes the first
    // output slot.
    if (pass->uavs.num)
        imm->CSSetUnorderedAccessViews(0, (UINT) pass->uavs.num, pass->uav_ptrs, nullptr);
}

void set_vs_resources(ID3D11DeviceContext *imm, qv_pass_d3d11 *pass)
{
    set_stage_resources<&ID3D11DeviceContext::VSSetConstantBuffers,
                        &ID3D11DeviceContext::VSSetShaderResources,
                        &ID3D11DeviceContext::VSSetSamplers>(imm, pass, pass->vertex);
}

void set_ps_resources(ID3D11DeviceContext *imm, qv_pass_d3d11 *pass)
{
    set_stage_resources<&ID3D11DeviceContext::PSSetConstantBuffers,
                        &ID3D11DeviceContext::PSSetShaderResources,
                        &ID3D11DeviceContext::PSSetSamplers>(imm, pass, pass->main);
}

// Updates the work-group constants, binds the shader and its resources, dispatches, and unbinds
// the resources again.
void run_compute(qv_gpu gpu, qv_pass_d3d11 *pass, const qv_pass_run_params *params)
{
    ID3D11DeviceContext *imm = d3d11_gpu_of(gpu)->imm;

    if (pass->num_workgroups_used) {
        bool changed = false;
        for (int i = 0; i < 3; i++) {
            const uint32_t n = (uint32_t) params->compute_groups[i];
            changed |= pass->last_groups[i] != n;
            pass->last_groups[i] = n;
        }
        // The buffer is written only when a count differs from the last run. Two dispatches of 8,
        // 8, 1 in a row cost one update, while 8, 8, 2 after that costs another.
        if (changed)
            imm->UpdateSubresource(pass->num_workgroups_buf, 0, nullptr, pass->last_groups, 0, 0);
    }

    imm->CSSetShader(pass->cs, nullptr, 0);
    d3d11_pass_collect_bindings(gpu, pass, pass->main, params, pass->cbv_ptrs, pass->srv_ptrs,
                                pass->sampler_ptrs);
    collect_uavs(pass, params);
    set_cs_resources(imm, pass);

    imm->Dispatch((UINT) params->compute_groups[0], (UINT) params->compute_groups[1],
                  (UINT) params->compute_groups[2]);

    // Leftover views would conflict with later passes: Direct3D 11 does not let a resource stay
    // bound for writing while it is bound for reading. Clearing the arrays and binding them again
    // empties the slots.
    zero_arrays(pass);
    set_cs_resources(imm, pass);
}

// Host data sizes beyond what a stream chunk can describe are refused with
// the stream's own message.
bool chunk_size_fits(qv_gpu gpu, size_t size)
{
    // Must be tested on the full size_t, before the value is narrowed to the chunk's 32-bit size.
    if (size <= UINT32_MAX)
        return true;
    QV_ERR(gpu->log, "Streaming buffer is too large");
    return false;
}

// Uploads host data first, then sets the pipeline from input assembly to output merger, draws and
// unbinds. Errors are logged and end the run early, since nothing is returned.
void run_raster(qv_gpu gpu, qv_pass_d3d11 *pass, const qv_pass_run_params *params)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    ID3D11DeviceContext *imm = p->imm;
    const qv_pass_params &pp = pass->params;
    const bool fl10 = p->fl >= D3D11_FL_10_0;
    const DXGI_FORMAT index_fmt = index_format_d3d(params->index_fmt);
    const UINT stride = (UINT) pp.vertex_stride;

    if (p->fl <= D3D11_FL_9_3 && params->index_buf) {
        QV_ERR(gpu->log, "Index buffers are unsupported in FL9_x");
        return;
    }
    if (p->fl <= D3D11_FL_9_1 && params->index_data && params->index_fmt == QV_INDEX_U32) {
        QV_ERR(gpu->log, "32-bit index format is unsupported in FL9_1");
        return;
    }

    // Absent host data counts as size 0, which skips the matching upload and binding below.
    const size_t vert_size = params->vertex_data ? qv_vertex_data_size(params) : 0;
    const size_t idx_size =
        params->index_data ? (size_t) params->vertex_count * index_size(params->index_fmt) : 0;

    d3d11_stream_chunk chunks[2] = {
        { params->vertex_data, 0, 0 },
        { params->index_data, 0, 0 },
    };
    // From feature level 10_0 on, vertices and indices share one buffer and one upload. Below that
    // only the vertices go up here, and the indices use their own stream further down.
    if (fl10 ? (vert_size || idx_size) : vert_size > 0) {
        const bool fits = chunk_size_fits(gpu, vert_size) && chunk_size_fits(gpu, idx_size);
        // These casts may truncate, but `fits` was computed from the full sizes and stops the
        // upload in that case.
        chunks[0].size = (uint32_t) vert_size;
        chunks[1].size = (uint32_t) idx_size;
        if (!fits || !d3d11_stream_upload(gpu, &p->vbuf, chunks, fl10 ? 2 : 1)) {
            QV_ERR(gpu->log, "Failed to upload vertex data");
            return;
        }
    }
    if (vert_size) {
        // The upload wrote this offset and may also have replaced the stream's buffer, so both are
        // read after it.
        const UINT offset = chunks[0].offset;
        imm->IASetVertexBuffers(0, 1, &p->vbuf.buf, &stride, &offset);
    }
    if (idx_size) {
        if (fl10) {
            imm->IASetIndexBuffer(p->vbuf.buf, index_fmt, chunks[1].offset);
        } else {
            d3d11_stream_chunk chunk = { params->index_data, (uint32_t) idx_size, 0 };
            // The size is checked again because the first check is skipped when there is no host
            // vertex data at this level.
            if (!chunk_size_fits(gpu, idx_size) || !d3d11_stream_upload(gpu, &p->ibuf, &chunk, 1)) {
                QV_ERR(gpu->log, "Failed to upload index data");
                return;
            }
            imm->IASetIndexBuffer(p->ibuf.buf, index_fmt, chunk.offset);
        }
    }

    // Bound after the streamed data, so a buffer given by the caller takes slot 0 if both are
    // present.
    if (params->vertex_buf) {
        const UINT offset = (UINT) params->buf_offset;
        imm->IASetVertexBuffers(0, 1, &d3d11_buf_of(params->vertex_buf)->buf, &stride, &offset);
    }
    if (params->index_buf)
        imm->IASetIndexBuffer(d3d11_buf_of(params->index_buf)->buf, index_fmt,
                              (UINT) params->index_offset);

    imm->IASetInputLayout(pass->layout);
    imm->IASetPrimitiveTopology(topology_d3d(pp.vertex_type));

    imm->VSSetShader(pass->vs, nullptr, 0);
    // Both stages fill the same pointer arrays, so the vertex resources must be set before the
    // fragment stage is collected.
    d3d11_pass_collect_bindings(gpu, pass, pass->vertex, params, pass->cbv_ptrs, pass->srv_ptrs,
                                pass->sampler_ptrs);
    set_vs_resources(imm, pass);

    imm->RSSetState(p->rstate);
    const qv_rect2d &vp = params->viewport, &sc = params->scissors;
    D3D11_VIEWPORT viewport = {};
    viewport.TopLeftX = (FLOAT) vp.x0;
    viewport.TopLeftY = (FLOAT) vp.y0;
    // A viewport takes an origin and a size, while the scissor below takes edges. A rectangle from
    // x 10 to 110 gives a width of 100 here, but left 10 and right 110 there.
    viewport.Width = (FLOAT) (vp.x1 - vp.x0);
    viewport.Height = (FLOAT) (vp.y1 - vp.y0);
    viewport.MinDepth = 0.0f;
    viewport.MaxDepth = 1.0f;
    imm->RSSetViewports(1, &viewport);
    D3D11_RECT scissor = {};
    scissor.left = sc.x0;
    scissor.top = sc.y0;
    scissor.right = sc.x1;
    scissor.bottom = sc.y1;
    imm->RSSetScissorRects(1, &scissor);

    imm->PSSetShader(pass->ps, nullptr, 0);
    d3d11_pass_collect_bindings(gpu, pass, pass->main, params, pass->cbv_ptrs, pass->srv_ptrs,
                                pass->sampler_ptrs);
    set_ps_resources(imm, pass);

    imm->OMSetBlendState(pass->bstate, nullptr, 0xFFFFFFFF);
    imm->OMSetDepthStencilState(p->dsstate, 0);
    collect_uavs(pass, params);
    ID3D11RenderTargetView *rtv = d3d11_tex_of(params->target)->rtv;
    // Render targets and unordered-access views share the output slots. The target takes slot 0
    // and the views start at slot 1, so uav_ptrs[0] is u1, as assigned during translation.
    imm->OMSetRenderTargetsAndUnorderedAccessViews(1, &rtv, nullptr, 1, (UINT) pass->uavs.num,
                                                   pass->uav_ptrs, nullptr);

    // For an indexed draw, vertex_count is the number of indices.
    if (params->index_data || params->index_buf)
        imm->DrawIndexed((UINT) params->vertex_count, 0, 0);
    else
        imm->Draw((UINT) params->vertex_count, 0);

    zero_arrays(pass);
    set_vs_resources(imm, pass);
    set_ps_resources(imm, pass);
    // The target is unbound as well, so that a following pass can sample it.
    imm->OMSetRenderTargetsAndUnorderedAccessViews(0, nullptr, nullptr, 1, (UINT) pass->uavs.num,
                                                   pass->uav_ptrs, nullptr);
}

// Rounds up to a multiple of `a`, which must not be zero but need not be a power of two. With a =
// 4, 10 becomes 12, 12 stays 12 and 0 stays 0.
uint64_t round_up(uint64_t n, uint64_t a)
{
    return (n + a - 1) / a * a;
}

} // namespace

// The order matters: creating the program fills the register lists, their lengths then size the
// pointer arrays, and the remap comes last because the stored program needs the original binding
// numbers.
qv_pass d3d11_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_pass_d3d11 *pass = qv_znew<qv_pass_d3d11>(nullptr);
    pass->params = qv_pass_params_copy(pass, params);
    pass->max_binding = -1;

    const bool ok = params->type == QV_PASS_COMPUTE ? create_compute(gpu, pass, params)
                                                    : create_raster(gpu, pass, params);
    if (!ok) {
        release_pass_objects(pass);
        qv_free(pass);
        d3d11_flush_messages(p->ctx, "After pass create");
        return nullptr;
    }

    // The stages are bound one after the other from the same arrays, so the longer list of the two
    // is enough.
    const int cbvs = larger_list(pass->main.cbvs, pass->vertex.cbvs);
    const int srvs = larger_list(pass->main.srvs, pass->vertex.srvs);
    const int samplers = larger_list(pass->main.samplers, pass->vertex.samplers);
    pass->cbv_ptrs = qv_calloc<ID3D11Buffer *>(pass, (size_t) cbvs);
    pass->srv_ptrs = qv_calloc<ID3D11ShaderResourceView *>(pass, (size_t) srvs);
    pass->sampler_ptrs = qv_calloc<ID3D11SamplerState *>(pass, (size_t) samplers);
    pass->uav_ptrs = qv_calloc<ID3D11UnorderedAccessView *>(pass, (size_t) pass->uavs.num);

    remap_bindings(pass);

    d3d11_flush_messages(p->ctx, "After pass create");
    return pass;
}

void d3d11_pass_destroy(qv_gpu gpu, qv_pass pass)
{
    qv_pass_d3d11 *pd = d3d11_pass_of(pass);
    release_pass_objects(pd);
    d3d11_flush_messages(d3d11_gpu_of(gpu)->ctx, "After pass destroy");
    qv_free(pd);
}

void d3d11_pass_run(qv_gpu gpu, const qv_pass_run_params *params)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_pass_d3d11 *pass = d3d11_pass_of(params->pass);

    // The timer calls enclose the whole run, so start and end stay paired even when run_raster
    // returns early.
    d3d11_timer_start(gpu, params->timer);
    if (pass->params.type == QV_PASS_COMPUTE)
        run_compute(gpu, pass, params);
    else
        run_raster(gpu, pass, params);
    d3d11_timer_end(gpu, params->timer);
    d3d11_flush_messages(p->ctx, "After pass run");
}

// Places all chunks in one buffer under a single map and writes each chunk's offset back to the
// caller. On failure the offsets must not be used.
bool d3d11_stream_upload(qv_gpu gpu, d3d11_stream *stream, d3d11_stream_chunk *chunks, int count)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    const uint64_t align = stream->align > 0 ? (uint64_t) stream->align : 4;
    const uint64_t max_size = gpu->limits.max_buf_size;

    uint64_t need = 0;
    // Each chunk is padded separately. With an alignment of 4, chunks of 10 and 6 bytes need 12 +
    // 8 = 20.
    for (int i = 0; i < count; i++)
        need += round_up(chunks[i].size, align);
    if (need > max_size) {
        QV_ERR(gpu->log, "Streaming buffer is too large");
        return false;
    }

    if (!stream->buf || need > stream->size) {
        // Doubles until the data fits: from 16384, a need of 40000 gives 32768 and then 65536. The
        // clamp to max_size cannot cut below `need`, which was checked above.
        uint64_t size = stream->size ? stream->size : stream_initial_size;
        while (size < need)
            size *= 2;
        size = std::min(size, max_size);

        D3D11_BUFFER_DESC desc = {};
        desc.ByteWidth = (UINT) size;
        desc.Usage = D3D11_USAGE_DYNAMIC;
        desc.BindFlags = stream->bind_flags;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
        ID3D11Buffer *buf = nullptr;
        if (!D3D11_OK(ctx, p->dev->CreateBuffer(&desc, nullptr, &buf)))
            return false;
        // The old buffer is released only once its replacement exists, so a failed creation leaves
        // the stream as it was.
        d3d11_release(&stream->buf);
        stream->buf = buf;
        stream->size = size;
        stream->used = 0;
    }

    // Append behind what the GPU may still read; recycle the whole buffer
    // with one discard when it is full.
    D3D11_MAP map_type = D3D11_MAP_WRITE_NO_OVERWRITE;
    // With 16000 of 16384 bytes used, another 512 do not fit, so writing restarts at 0. The
    // discard gives the buffer fresh memory while earlier draws keep reading the old contents.
    if (stream->used + need > stream->size) {
        map_type = D3D11_MAP_WRITE_DISCARD;
        stream->used = 0;
    }
    D3D11_MAPPED_SUBRESOURCE mapped = {};
    if (!D3D11_OK(ctx, p->imm->Map(stream->buf, 0, map_type, 0, &mapped)))
        return false;

    uint8_t *dst = static_cast<uint8_t *>(mapped.pData);
    for (int i = 0; i < count; i++) {
        d3d11_stream_chunk &chunk = chunks[i];
        // If 100 bytes are in use, the 10 and 6 byte chunks from above get offsets 100 and 112,
        // and `used` ends at 120. An empty chunk gets an offset but takes no space.
        chunk.offset = (uint32_t) stream->used;
        if (chunk.size)
            memcpy(dst + stream->used, chunk.data, chunk.size);
        stream->used += round_up(chunk.size, align);
    }
    p->imm->Unmap(stream->buf, 0);
    return true;
}
