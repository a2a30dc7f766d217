// The Direct3D 11 GPU object: limits by feature level, the HLSL compiler, the
// fixed pipeline states and samplers, the operation table, timers, and flush,
// finish, failed state and destroy.
#include <cassert>
#include <cfloat>

#include "../os.h"
#include "common.h"

namespace {

// Builds, drives and tears down the Direct3D 11 GPU object. The table routes the generic layer's
// calls to the d3d11_* functions; null entries are operations this backend does not offer.
// Creation goes from device interfaces to adapter, limits, compiler, formats, fixed states and the
// objects d3d11_gpu_finish waits with, and a failed step hands the partly built object to
// d3d11_gpu_destroy. The functions share the immediate context and ctx, whose is_failed flag
// records a lost device or a timed-out wait. Timers keep a ring of 16 query slots, filled by start
// and end and drained oldest first by the query function.
constexpr qv_gpu_priv d3d11_priv = {
    .dp = nullptr,
    .impl = {
        .destroy = d3d11_gpu_destroy,
        .tex_destroy = d3d11_tex_destroy,
        .buf_destroy = d3d11_buf_destroy,
        .pass_destroy = d3d11_pass_destroy,
        .sync_destroy = nullptr,
        .timer_destroy = d3d11_timer_destroy,
        .tex_create = d3d11_tex_create,
        .tex_invalidate = d3d11_tex_invalidate,
        .tex_clear_ex = d3d11_tex_clear,
        .tex_blit = d3d11_tex_blit,
        .tex_upload = d3d11_tex_upload,
        .tex_download = d3d11_tex_download,
        .tex_poll = nullptr,
        .buf_create = d3d11_buf_create,
        .buf_write = d3d11_buf_write,
        .buf_read = d3d11_buf_read,
        .buf_copy = d3d11_buf_copy,
        .buf_export = nullptr,
        .buf_poll = nullptr,
        .desc_namespace = d3d11_desc_namespace,
        .pass_create = d3d11_pass_create,
        .pass_run = d3d11_pass_run,
        .sync_create = nullptr,
        .tex_export = nullptr,
        .timer_create = d3d11_timer_create,
        .timer_query = d3d11_timer_query,
        .gpu_flush = d3d11_gpu_flush,
        .gpu_finish = d3d11_gpu_finish,
        .gpu_is_failed = d3d11_gpu_is_failed,
    },
};

constexpr size_t MiB = 1024 * 1024;

// Limits that depend on the feature level.
struct level_limits {
    size_t max_ubo_size;
    // A limit of 0 means the level has no such resource: the 9_x rows give 0 for 1D textures and
    // for buffer texels.
    uint32_t max_tex_1d_dim, max_tex_2d_dim, max_tex_3d_dim;
    uint64_t max_buffer_texels;
    int16_t min_gather_offset, max_gather_offset;
    // Also decides blittable_1d_3d and whether the GLSL compute limits are filled in at creation.
    bool compute;
    int max_srvs, max_uavs;
};

// Tests run from the highest level down, so the first match is the best row the device reaches.
// The initialisers are positional and must follow the field order of level_limits. Levels 11_1 and
// 11_0 differ in the last value alone: 64 unordered access views against 8.
level_limits limits_of_level(int fl)
{
    if (fl >= D3D11_FL_11_1)
        return { 65536, 16384, 16384, 2048, UINT32_MAX, -32, 31, true, 128, 64 };
    if (fl >= D3D11_FL_11_0)
        return { 65536, 16384, 16384, 2048, UINT32_MAX, -32, 31, true, 128, 8 };
    if (fl >= D3D11_FL_10_1)
        return { 65536, 8192, 8192, 2048, UINT32_MAX, -8, 7, false, 128, 8 };
    if (fl >= D3D11_FL_10_0)
        return { 65536, 8192, 8192, 2048, UINT32_MAX, 0, 0, false, 128, 8 };
    if (fl >= D3D11_FL_9_3)
        return { 4080, 0, 4096, 256, 0, 0, 0, false, 8, 8 };
    return { 4080, 0, 2048, 256, 0, 0, 0, false, 8, 8 };
}

// A quarter of the adapter's dedicated memory, within 128 MiB and 2 GiB.
size_t buffer_limit(SIZE_T dedicated)
{
    // With 4 GiB of dedicated memory the quarter is 1 GiB and is returned as it is; 256 MiB gives
    // 64 MiB, raised to 128 MiB; 16 GiB gives 4 GiB, cut to 2 GiB. Zero, as when the adapter
    // description could not be read, gives 128 MiB.
    const float quarter = (float) dedicated / 4.0f;
    if (quarter < (float) (128 * MiB))
        return 128 * MiB;
    if (quarter > (float) (2048 * MiB))
        return 2048 * MiB;
    return (size_t) quarter;
}

// Stores each object in p as soon as it exists. On false the earlier ones stay there, and the
// caller's error path releases them through d3d11_gpu_destroy.
bool create_states(qv_gpu_d3d11 *p)
{
    d3d11_ctx *ctx = p->ctx;

    D3D11_RASTERIZER_DESC rdesc = {};
    rdesc.FillMode = D3D11_FILL_SOLID;
    // Without culling, the winding order of the vertices does not decide whether a triangle is
    // drawn.
    rdesc.CullMode = D3D11_CULL_NONE;
    rdesc.FrontCounterClockwise = FALSE;
    rdesc.DepthBias = 0;
    rdesc.DepthBiasClamp = 0.0f;
    rdesc.SlopeScaledDepthBias = 0.0f;
    rdesc.DepthClipEnable = TRUE;
    // With the scissor test on, the scissor rectangle bounds every draw made with this state, so
    // one must be set before drawing or nothing is covered.
    rdesc.ScissorEnable = TRUE;
    rdesc.MultisampleEnable = FALSE;
    rdesc.AntialiasedLineEnable = FALSE;
    if (!D3D11_OK(ctx, p->dev->CreateRasterizerState(&rdesc, &p->rstate)))
        return false;

    D3D11_DEPTH_STENCIL_DESC dsdesc = {};
    // Depth and stencil tests are both off. The remaining fields are still filled in, because zero
    // is not a valid value of the comparison and stencil operation enums.
    dsdesc.DepthEnable = FALSE;
    dsdesc.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    dsdesc.DepthFunc = D3D11_COMPARISON_LESS;
    dsdesc.StencilEnable = FALSE;
    dsdesc.StencilReadMask = 0xFF;
    dsdesc.StencilWriteMask = 0xFF;
    for (D3D11_DEPTH_STENCILOP_DESC *face : { &dsdesc.FrontFace, &dsdesc.BackFace }) {
        face->StencilFailOp = D3D11_STENCIL_OP_KEEP;
        face->StencilDepthFailOp = D3D11_STENCIL_OP_KEEP;
        face->StencilPassOp = D3D11_STENCIL_OP_KEEP;
        face->StencilFunc = D3D11_COMPARISON_ALWAYS;
    }
    if (!D3D11_OK(ctx, p->dev->CreateDepthStencilState(&dsdesc, &p->dsstate)))
        return false;

    // The order of these two arrays fixes the meaning of samplers[s][a]: row 0 is point and row 1
    // linear, columns 0 to 2 are clamp, wrap and mirror. samplers[1][2] is thus linear with
    // mirroring. Reordering an array changes which sampler an index picks.
    static constexpr D3D11_FILTER filters[2] = { D3D11_FILTER_MIN_MAG_MIP_POINT,
                                                 D3D11_FILTER_MIN_MAG_MIP_LINEAR };
    static constexpr D3D11_TEXTURE_ADDRESS_MODE modes[3] = { D3D11_TEXTURE_ADDRESS_CLAMP,
                                                             D3D11_TEXTURE_ADDRESS_WRAP,
                                                             D3D11_TEXTURE_ADDRESS_MIRROR };
    for (int s = 0; s < 2; s++) {
        for (int a = 0; a < 3; a++) {
            D3D11_SAMPLER_DESC sdesc = {};
            sdesc.Filter = filters[s];
            sdesc.AddressU = sdesc.AddressV = sdesc.AddressW = modes[a];
            sdesc.MipLODBias = 0.0f;
            sdesc.MaxAnisotropy = 1;
            // Not a comparison filter, so the function has no effect on sampling, but zero would
            // not be a valid enum value.
            sdesc.ComparisonFunc = D3D11_COMPARISON_NEVER;
            sdesc.MinLOD = 0.0f;
            // No upper clamp, so the whole mip chain stays reachable.
            sdesc.MaxLOD = FLT_MAX;
            if (!D3D11_OK(ctx, p->dev->CreateSamplerState(&sdesc, &p->samplers[s][a])))
                return false;
        }
    }
    return true;
}

// Whether the adapter reports monitored fences (DXGI 1.6).
bool adapter_has_monitored_fences(d3d11_ctx *ctx, IDXGIAdapter1 *adapter)
{
    IDXGIAdapter4 *adapter4 = nullptr;
    // Failure here just means that the system lacks DXGI 1.6, so it is answered with false and not
    // passed through D3D11_OK.
    if (FAILED(adapter->QueryInterface(IID_PPV_ARGS(&adapter4))))
        return false;
    DXGI_ADAPTER_DESC3 desc = {};
    const bool ok = D3D11_OK(ctx, adapter4->GetDesc3(&desc));
    // The description was copied into desc, so the interface can go before the flags are read.
    d3d11_release(&adapter4);
    return ok && (desc.Flags & DXGI_ADAPTER_FLAG3_SUPPORT_MONITORED_FENCES);
}

// The objects gpu_finish waits with: a fence with its event, or a 4-byte
// copy and read-back followed by an event query.
bool create_finish_objects(qv_gpu_d3d11 *p, IDXGIAdapter1 *adapter)
{
    d3d11_ctx *ctx = p->ctx;
    p->has_monitored_fences = adapter_has_monitored_fences(ctx, adapter);
    // Needs the adapter flag and both newer interfaces: dev5 creates the fence and imm4 signals
    // it. If one is missing, or CreateFence fails, control falls through to the query path. A
    // non-null finish_fence later tells d3d11_gpu_finish which path was set up.
    if (p->has_monitored_fences && p->dev5 && p->imm4 &&
        // No flags: written as 0, since some Windows headers misdefine _NONE.
        D3D11_OK(ctx, p->dev5->CreateFence(0, (D3D11_FENCE_FLAG) 0,
                                           IID_PPV_ARGS(&p->finish_fence)))) {
        p->finish_event = d3d11_event_create();
        if (!p->finish_event) {
            QV_ERR(p->log, "Failed to create finish() event");
            return false;
        }
        return true;
    }

    static const uint32_t pattern = 0x11223344;
    // Neither buffer is uniform, so d3d11_buf_create gives them no host shadow. The copy and read
    // in d3d11_gpu_finish therefore go through the immediate context; with shadows they would be
    // plain memcpy calls and push no work to the GPU.
    qv_buf_params src = {};
    src.size = sizeof(pattern);
    src.drawable = true;
    src.initial_data = &pattern;
    src.debug_tag = QV_DEBUG_TAG;
    p->finish_buf_src = qv_buf_create(p, &src);

    qv_buf_params dst = {};
    dst.size = sizeof(pattern);
    dst.drawable = true;
    dst.host_readable = true;
    dst.debug_tag = QV_DEBUG_TAG;
    p->finish_buf_dst = qv_buf_create(p, &dst);
    // Checked after both attempts; a buffer that was created stays in p for d3d11_gpu_destroy.
    if (!p->finish_buf_src || !p->finish_buf_dst)
        return false;

    D3D11_QUERY_DESC qdesc = { D3D11_QUERY_EVENT, 0 };
    return D3D11_OK(ctx, p->dev->CreateQuery(&qdesc, &p->finish_query));
}

// floor(r * 10^9 / freq) for r < freq, exactly and without overflow for any
// frequency: 10^9 is taken bit by bit, the product kept as a quotient and a
// remainder below freq.
uint64_t fraction_ns(uint64_t r, uint64_t freq)
{
    constexpr uint64_t NS = 1000000000;
    uint64_t q = 0, rem = 0;
    // 10^9 lies below 2^30, so bits 29 to 0 cover it. After each round q and rem are the quotient
    // and remainder of r times the bits taken so far. For r = 1 and freq = 4 the first three bits,
    // all set, give the prefixes 1, 3 and 7, and leave q = 0, 0, 1 with rem = 1, 3, 3.
    for (int bit = 29; bit >= 0; bit--) {
        q *= 2;
        // Tests 2 * rem >= freq without forming 2 * rem, which could overflow for a large freq.
        // The subtraction cannot wrap because rem stays below freq.
        if (rem >= freq - rem) {
            rem -= freq - rem;
            q++;
        } else {
            rem += rem;
        }
        if (NS >> bit & 1) {
            // The same trick for rem + r >= freq. It relies on r < freq; the sum is then below 2 *
            // freq, so one subtraction brings rem back into range.
            if (rem >= freq - r) {
                rem -= freq - r;
                q++;
            } else {
                rem += r;
            }
        }
    }
    return q;
}

} // namespace

// ---------------------------------------------------------------------------
// The GPU object

qv_gpu qv_gpu_create_d3d11(d3d11_ctx *ctx)
{
    assert(ctx->dev);
    qv_gpu_d3d11 *p = qv_znew<qv_gpu_d3d11>(nullptr);
    p->log = ctx->log;
    // Declared before the first goto, since C++ forbids a jump past an initialisation into its
    // scope; the bare blocks below exist for the same reason. The null values let the error path
    // tell that nothing was obtained yet.
    IDXGIDevice1 *dxgi_dev = nullptr;
    IDXGIAdapter1 *adapter = nullptr;
    DXGI_ADAPTER_DESC1 desc = {};
    d3d11_compiler compiler = {};

    p->spirv = qv_spirv_create(p->log, qv_spirv_version{ 0x403000, 0x10600 });
    if (!p->spirv)
        goto error;

    p->priv = d3d11_priv;
    p->ctx = ctx;
    p->dev = ctx->dev;
    // p holds its own reference to the device, given back in d3d11_gpu_destroy, apart from the one
    // in ctx.
    p->dev->AddRef();

    p->dev->GetImmediateContext(&p->imm);
    if (SUCCEEDED(p->dev->QueryInterface(IID_PPV_ARGS(&p->dev1)))) {
        p->minor = 1;
        p->dev1->GetImmediateContext1(&p->imm1);
    }
    // Version 4 is claimed just when both interfaces are present. With dev5 but no imm4 the number
    // stays at what was found before, and create_finish_objects skips the fence.
    if (SUCCEEDED(p->dev->QueryInterface(IID_PPV_ARGS(&p->dev5))) &&
        SUCCEEDED(p->imm->QueryInterface(IID_PPV_ARGS(&p->imm4))))
        p->minor = 4;
    {
        // Direct3D then serialises every use of the immediate context,
        // also of a device the host wrapped.
        ID3D10Multithread *mt = nullptr;
        if (SUCCEEDED(p->imm->QueryInterface(IID_PPV_ARGS(&mt)))) {
            mt->SetMultithreadProtected(TRUE);
            d3d11_release(&mt);
        }
    }
    QV_INFO(p->log, "Using Direct3D 11.%d runtime", p->minor);

    if (!D3D11_OK(ctx, p->dev->QueryInterface(IID_PPV_ARGS(&dxgi_dev))))
        goto error;
    if (!D3D11_OK(ctx, dxgi_dev->GetParent(IID_PPV_ARGS(&adapter))))
        goto error;
    // A missing description is not fatal: the zeroed one makes buffer_limit fall back to its lower
    // bound.
    if (!D3D11_OK(ctx, adapter->GetDesc1(&desc)))
        desc = {};

    p->glsl.version = 450;
    p->glsl.gles = false;
    p->glsl.vulkan = true;

    {
        qv_gpu_limits &l = p->limits;
        // Multithread protection covers single calls on the immediate context. State kept in p and
        // in timers, such as finish_value and the slot index, is changed without a lock, so
        // callers must still serialise their use.
        l.thread_safe = false;
        l.callbacks = false;
        l.max_buf_size = buffer_limit(desc.DedicatedVideoMemory);
        l.max_ssbo_size = l.max_buf_size;
        l.max_vbo_size = l.max_buf_size;
        l.align_tex_xfer_pitch = 1;
        l.align_tex_xfer_offset = 32;
        l.align_vertex_stride = 1;
        l.fragment_queues = 1;

        // The level is read before any buffer is made, because d3d11_buf_create looks at p->fl to
        // choose bind flags.
        p->fl = (int) p->dev->GetFeatureLevel();
        const level_limits ll = limits_of_level(p->fl);
        l.max_ubo_size = ll.max_ubo_size;
        l.max_tex_1d_dim = ll.max_tex_1d_dim;
        l.max_tex_2d_dim = ll.max_tex_2d_dim;
        l.max_tex_3d_dim = ll.max_tex_3d_dim;
        l.max_buffer_texels = ll.max_buffer_texels;
        l.blittable_1d_3d = ll.compute;
        p->glsl.min_gather_offset = ll.min_gather_offset;
        p->glsl.max_gather_offset = ll.max_gather_offset;
        p->max_srvs = ll.max_srvs;
        p->max_uavs = ll.max_uavs;
        if (ll.compute) {
            p->glsl.compute = true;
            p->glsl.max_shmem_size = 32768;
            p->glsl.max_group_threads = 1024;
            p->glsl.max_group_size[0] = 1024;
            p->glsl.max_group_size[1] = 1024;
            p->glsl.max_group_size[2] = 64;
            l.compute_queues = 1;
            for (uint32_t &d : l.max_dispatch)
                d = 65535;
        }

        p->vbuf.bind_flags = D3D11_BIND_VERTEX_BUFFER;
        p->ibuf.bind_flags = D3D11_BIND_INDEX_BUFFER;
        // Below level 10.0 a vertex buffer may not also be bound as an index buffer, so the second
        // flag is added from that level on.
        if (p->fl >= D3D11_FL_10_0)
            p->vbuf.bind_flags |= D3D11_BIND_INDEX_BUFFER;
    }

    if (!d3d11_load_compiler(&compiler) || !compiler.D3DCompile) {
        QV_FATAL(p->log, "Could not find D3DCompiler DLL");
        goto error;
    }
    p->D3DCompile = compiler.D3DCompile;
    p->d3d_compiler_ver = d3d11_dll_version(compiler.path);
    QV_INFO(p->log, "D3DCompiler version: %u.%u.%u.%u",
            (unsigned) (p->d3d_compiler_ver & 0xFFFF),
            (unsigned) (p->d3d_compiler_ver >> 16 & 0xFFFF),
            (unsigned) (p->d3d_compiler_ver >> 32 & 0xFFFF),
            (unsigned) (p->d3d_compiler_ver >> 48 & 0xFFFF));

    {
        D3D11_QUERY_DESC qdesc = { D3D11_QUERY_TIMESTAMP, 0 };
        // The null output pointer makes this a test for support; no query object is created.
        // Without support d3d11_timer_create returns null and the GPU works on without timers.
        p->has_timestamps = SUCCEEDED(p->dev->CreateQuery(&qdesc, nullptr));
    }

    d3d11_setup_formats(p);

    if (!create_states(p))
        goto error;
    // Comes last because its fallback creates buffers through this very GPU, which needs the
    // operation table, device, context and feature level in place.
    if (!create_finish_objects(p, adapter))
        goto error;

    d3d11_release(&adapter);
    d3d11_release(&dxgi_dev);
    d3d11_flush_messages(ctx, "After gpu create");
    return qv_gpu_finalize(p);

error:
    // The local references go first, then p with whatever it had gathered. ctx belongs to the
    // caller and is left alone.
    d3d11_release(&adapter);
    d3d11_release(&dxgi_dev);
    d3d11_flush_messages(ctx, "After gpu create");
    d3d11_gpu_destroy(p);
    return nullptr;
}

qv_d3d11 qv_d3d11_get(qv_gpu gpu)
{
    // The address of the destroy function serves as the backend's identity; a GPU of another
    // backend yields null instead of a wrong cast.
    if (!qv_gpu_is_backend(gpu, d3d11_gpu_destroy))
        return nullptr;
    return d3d11_gpu_of(gpu)->ctx->d3d11;
}

void d3d11_gpu_destroy(qv_gpu gpu)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    // The buffers are destroyed through the gpu handle, which reads p->ctx, so they go while p is
    // intact. This function also runs on a partly built p, where fields not yet reached are still
    // zero.
    qv_buf_destroy(gpu, &p->finish_buf_src);
    qv_buf_destroy(gpu, &p->finish_buf_dst);
    d3d11_release(&p->dev);
    d3d11_release(&p->dev1);
    d3d11_release(&p->dev5);
    d3d11_release(&p->imm1);
    d3d11_release(&p->imm4);
    d3d11_release(&p->vbuf.buf);
    d3d11_release(&p->ibuf.buf);
    d3d11_release(&p->rstate);
    d3d11_release(&p->dsstate);
    for (auto &row : p->samplers) {
        for (ID3D11SamplerState *&sampler : row)
            d3d11_release(&sampler);
    }
    d3d11_release(&p->finish_fence);
    if (p->finish_event) {
        d3d11_event_close(p->finish_event);
        p->finish_event = nullptr;
    }
    d3d11_release(&p->finish_query);
    qv_spirv_destroy(&p->spirv);
    if (p->imm) {
        // The context keeps references to whatever is bound, so ClearState drops them, and Flush
        // lets the runtime carry out destruction it had put off. Both need a live context, which
        // is why imm is released after the other objects.
        p->imm->ClearState();
        p->imm->Flush();
        d3d11_release(&p->imm);
    }
    qv_free(p);
}

int d3d11_desc_namespace(qv_gpu, qv_desc_type)
{
    // One binding namespace; the shader translation maps the kinds onto the
    // separate register files.
    return 0;
}

void d3d11_gpu_flush(qv_gpu gpu)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    p->imm->Flush();
    d3d11_flush_messages(p->ctx, "After gpu flush");
}

void d3d11_gpu_finish(qv_gpu gpu)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;

    if (p->finish_fence) {
        // Each call waits for a new, higher value, so the completion of an earlier finish cannot
        // satisfy this wait.
        p->finish_value++;
        const bool armed = D3D11_OK(ctx, p->finish_fence->SetEventOnCompletion(p->finish_value,
                                                                               p->finish_event));
        // A signal that was never queued would leave the wait without end.
        const bool signalled = D3D11_OK(ctx, p->imm4->Signal(p->finish_fence, p->finish_value));
        // Submits the queued signal along with the work before it; without the flush the wait
        // could block on a signal still sitting in the command buffer.
        p->imm->Flush();
        if (armed && signalled)
            d3d11_event_wait(p->finish_event, UINT32_MAX);
        d3d11_flush_messages(ctx, "After gpu finish");
        return;
    }

    // An event query has no Begin: End marks the point in the command stream that must be passed
    // before GetData reports TRUE.
    p->imm->End(p->finish_query);
    // The copy and read-back make the runtime submit everything queued.
    uint32_t value = 0;
    qv_buf_copy(gpu, p->finish_buf_dst, 0, p->finish_buf_src, 0, sizeof(value));
    qv_buf_read(gpu, p->finish_buf_dst, 0, &value, sizeof(value));

    // A query that never reports idle gives the device up after the
    // timeout instead of spinning for ever.
    const uint64_t start = qv_os_time_ns();
    uint32_t slept_ms = 0;
    for (;;) {
        BOOL idle = FALSE;
        // S_FALSE means not ready yet and keeps the loop going, as would S_OK with idle still
        // FALSE. A failure ends it at once, since more polling would not help.
        const HRESULT hr = D3D11_HR(ctx, p->imm->GetData(p->finish_query, &idle, sizeof(idle), 0));
        if (FAILED(hr) || (hr == S_OK && idle))
            break;
        const uint64_t waited_ms = (qv_os_time_ns() - start) / 1000000;
        // Either measure ends the wait: the number of 1 ms sleeps, or the elapsed clock time,
        // which also counts sleeps that take longer than asked.
        if (slept_ms >= D3D11_FINISH_TIMEOUT_MS || waited_ms >= D3D11_FINISH_TIMEOUT_MS) {
            QV_ERR(p->log, "GPU did not finish within %u ms, giving the device up",
                   (unsigned) D3D11_FINISH_TIMEOUT_MS);
            ctx->is_failed = true;
            break;
        }
        d3d11_sleep_ms(1);
        slept_ms++;
    }
    d3d11_flush_messages(ctx, "After gpu finish");
}

bool d3d11_gpu_is_failed(qv_gpu gpu)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    // Once set, the flag answers without asking the device again, so a GPU given up in
    // d3d11_gpu_finish also counts as failed here although the device may report no removal.
    if (ctx->is_failed)
        return true;
    const HRESULT hr = p->dev->GetDeviceRemovedReason();
    if (FAILED(hr)) {
        // Set first, so that the device-lost check reports every code.
        ctx->is_failed = true;
        d3d11_after_error(ctx, hr);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Timers

uint64_t d3d11_ticks_to_ns(uint64_t ticks, uint64_t freq)
{
    if (!freq)
        return 1;
    // Splitting off whole seconds avoids the overflow of ticks * 10^9. At 10 MHz, 25,000,001 ticks
    // give q = 2 and a rest of 5,000,001, which is 500,000,100 ns, together 2,500,000,100 ns.
    const uint64_t q = ticks / freq;
    const uint64_t frac = fraction_ns(ticks % freq, freq);
    constexpr uint64_t NS = 1000000000;
    uint64_t ns = UINT64_MAX;
    // Checks by division that q * NS + frac fits; if it does not, the result stays at UINT64_MAX.
    if (q <= (UINT64_MAX - frac) / NS)
        ns = q * NS + frac;
    // Never returns 0, because d3d11_timer_query uses 0 for "no result available".
    return ns ? ns : 1;
}

qv_timer d3d11_timer_create(qv_gpu gpu)
{
    if (!d3d11_gpu_of(gpu)->has_timestamps)
        return nullptr;
    return qv_znew<qv_timer_d3d11>(nullptr);
}

void d3d11_timer_start(qv_gpu gpu, qv_timer timer)
{
    if (!timer)
        return;
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    qv_timer_d3d11 *t = static_cast<qv_timer_d3d11 *>(timer);
    d3d11_timer_slot &slot = t->slots[t->index];

    // Queries are created on the first use of a slot and reused when the ring comes round again.
    if (!slot.ts_start) {
        D3D11_QUERY_DESC ts = { D3D11_QUERY_TIMESTAMP, 0 };
        D3D11_QUERY_DESC dj = { D3D11_QUERY_TIMESTAMP_DISJOINT, 0 };
        if (!D3D11_OK(ctx, p->dev->CreateQuery(&ts, &slot.ts_start)) ||
            !D3D11_OK(ctx, p->dev->CreateQuery(&ts, &slot.ts_end)) ||
            !D3D11_OK(ctx, p->dev->CreateQuery(&dj, &slot.disjoint))) {
            // Releasing all three leaves ts_start null, which marks the slot as empty:
            // d3d11_timer_end then does nothing, and the next start tries again.
            d3d11_release(&slot.ts_start);
            d3d11_release(&slot.ts_end);
            d3d11_release(&slot.disjoint);
            return;
        }
    }
    // The disjoint query must enclose both timestamps, since it supplies their frequency and tells
    // whether the clock was steady between them. Timestamp queries take End alone.
    p->imm->Begin(slot.disjoint);
    p->imm->End(slot.ts_start);
}

void d3d11_timer_end(qv_gpu gpu, qv_timer timer)
{
    if (!timer)
        return;
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_timer_d3d11 *t = static_cast<qv_timer_d3d11 *>(timer);
    d3d11_timer_slot &slot = t->slots[t->index];
    if (!slot.ts_start)
        return;
    p->imm->End(slot.ts_end);
    p->imm->End(slot.disjoint);
    t->index = (t->index + 1) % 16;
    // At 16 unread results the count stops growing and the oldest is given up. After 17
    // measurements index is 1 and pending 16, so reading starts at slot 1, the second one made.
    if (t->pending < 16)
        t->pending++;
}

uint64_t d3d11_timer_query(qv_gpu gpu, qv_timer timer)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    d3d11_ctx *ctx = p->ctx;
    qv_timer_d3d11 *t = static_cast<qv_timer_d3d11 *>(timer);
    // Polling must not submit work by itself; results turn up once something else has flushed the
    // commands.
    constexpr UINT flags = D3D11_ASYNC_GETDATA_DONOTFLUSH;

    uint64_t result = 0;
    while (t->pending > 0) {
        // The oldest unread slot lies pending places behind index. With index 2 and pending 3 that
        // is slot 15; adding 16 keeps a negative remainder inside the array.
        d3d11_timer_slot &slot = t->slots[((t->index - t->pending) % 16 + 16) % 16];

        D3D11_QUERY_DATA_TIMESTAMP_DISJOINT dj = {};
        HRESULT hr = D3D11_HR(ctx, p->imm->GetData(slot.disjoint, &dj, sizeof(dj), flags));
        // Not ready: pending is left as it is, so a later call looks at the same slot again. Newer
        // slots are not tried, which keeps results in order.
        if (hr == S_FALSE)
            break;
        UINT64 end = 0, start = 0;
        if (SUCCEEDED(hr)) {
            hr = D3D11_HR(ctx, p->imm->GetData(slot.ts_end, &end, sizeof(end), flags));
            if (hr == S_FALSE)
                break;
        }
        if (SUCCEEDED(hr)) {
            hr = D3D11_HR(ctx, p->imm->GetData(slot.ts_start, &start, sizeof(start), flags));
            if (hr == S_FALSE)
                break;
        }

        t->pending--;
        // The slot is already counted as read, so a failed or disjoint measurement is dropped and
        // the next oldest one gets its turn.
        if (FAILED(hr) || dj.Disjoint || !dj.Frequency)
            continue;
        result = d3d11_ticks_to_ns(end - start, dj.Frequency);
        break;
    }
    d3d11_flush_messages(ctx, "After timer query");
    return result;
}

void d3d11_timer_destroy(qv_gpu gpu, qv_timer timer)
{
    qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
    qv_timer_d3d11 *t = static_cast<qv_timer_d3d11 *>(timer);
    for (d3d11_timer_slot &slot : t->slots) {
        d3d11_release(&slot.ts_start);
        d3d11_release(&slot.ts_end);
        d3d11_release(&slot.disjoint);
    }
    d3d11_flush_messages(p->ctx, "After timer destroy");
    qv_free(t);
}
