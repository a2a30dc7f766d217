// Passes of the Vulkan GPU: descriptor layouts, pipelines (dynamic rendering
// for raster passes), the "QVVK" cached-program blob, and recording of runs.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>

#include "gpu.h"
#include "gpu/byte_order.h"
#include "gpu/fallbacks.h"
#include "hash.h"

namespace {

// With ordinary descriptor sets, up to 16 runs of a pass can be in flight at once, and a further
// run waits for one of them to complete. The free mask has one bit per set in a uint16_t, so a
// larger count would also need a wider `dmask`, a wider `all_sets_free` and wider casts where bits
// are taken and returned.
constexpr int num_desc_sets = 16;
constexpr uint16_t all_sets_free = 0xFFFF;

// The cached program: header fields and their size, and the keyed hash of
// header and sections that follows the sections, so that damaged bytes are
// caught before they reach the driver.
constexpr char cache_magic[4] = { 'Q', 'V', 'V', 'K' };
// Raise this whenever the layout of the blob changes. A blob with another number is ignored and
// its shaders are compiled again, whereas an old layout under the same number would be read at the
// wrong offsets.
constexpr uint32_t cache_version = 5;
// Magic (4 bytes), version (4), signature (8) and four 64-bit section lengths (32) make 48 bytes.
// The writer fills all of them, and both readers start their section offsets here.
constexpr size_t cache_header_size = 48;
constexpr size_t cache_trailer_size = 8;
constexpr uint32_t spirv_magic = 0x07230203;
constexpr size_t spirv_header_size = 20; // five words

// The Vulkan part of a pass; one allocation holds both parts.
struct qv_pass_vk : qv_pass_t {
    VkPipeline base; // with constants: the specialised parent of `pipe`
    VkPipeline pipe; // the pipeline bound by runs (without constants: the only one)
    VkPipelineLayout pipeLayout;
    bool use_pushd;
    // Stays null for a pass without descriptors, and the pipeline layout is then made with no set
    // at all.
    VkDescriptorSetLayout dsLayout;
    // Used only without push descriptors. The sets in `dss` belong to it and go away with it, so
    // they are not freed one by one.
    VkDescriptorPool dsPool;
    VkDescriptorSet dss[num_desc_sets];
    std::atomic<uint16_t> dmask; // bit i set: dss[i] is free
    VkVertexInputAttributeDescription *attrs;
    int num_attrs;
    // The cache, the two shader modules and `attrs` outlive creation only in passes with
    // constants, which need them to build further pipelines during runs. Other passes drop them
    // once their single pipeline exists.
    VkPipelineCache cache;
    VkShaderModule vert;
    VkShaderModule shader;
    VkSpecializationMapEntry *spec_entries;
    int num_spec;
    // End of the furthest constant in bytes, not the sum of their sizes. Zero means the pass has
    // no constants.
    size_t spec_size;
    uint8_t *spec_data;
    bool spec_stale; // the last re-specialisation failed: `spec_data` is not in `pipe`
    // Scratch arrays with one entry per descriptor, overwritten by each run. The writes point into
    // the two info arrays, so runs of the same pass must not overlap.
    VkWriteDescriptorSet *dswrite;
    VkDescriptorImageInfo *dsiinfo;
    VkDescriptorBufferInfo *dsbinfo;
};

// The downcast holds because passes of this GPU are allocated as qv_pass_vk in vk_pass_create. The
// const is cast away because the public handle is const while runs change the mask, the constants
// and the pipeline.
qv_pass_vk *pass_vk_of(qv_pass pass)
{
    return static_cast<qv_pass_vk *>(const_cast<qv_pass_t *>(pass));
}

// ---------------------------------------------------------------------------
// Tables

VkDescriptorType desc_type_vk(qv_desc_type type)
{
    switch (type) {
    case QV_DESC_SAMPLED_TEXTURE: return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    case QV_DESC_STORAGE_IMAGE: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case QV_DESC_UNIFORM_BUFFER: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case QV_DESC_STORAGE_BUFFER: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case QV_DESC_UNIFORM_TEXEL_BUFFER: return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    case QV_DESC_STORAGE_TEXEL_BUFFER: return VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    case QV_DESC_INVALID:
    case QV_DESC_TYPE_COUNT:
        break;
    }
    // Reached only by values that are no real type. In builds without assertions the invalid
    // enumerant is returned instead.
    assert(!"descriptor type refused by the front end");
    return VK_DESCRIPTOR_TYPE_MAX_ENUM;
}

VkShaderStageFlags pass_stages(qv_pass_type type)
{
    return type == QV_PASS_COMPUTE ? VK_SHADER_STAGE_COMPUTE_BIT
                                   : VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
}

VkPipelineStageFlags2 pass_desc_stage(qv_pass_type type)
{
    return type == QV_PASS_COMPUTE ? VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT
                                   : VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
}

VkPipelineBindPoint pass_bind_point(qv_pass_type type)
{
    return type == QV_PASS_COMPUTE ? VK_PIPELINE_BIND_POINT_COMPUTE
                                   : VK_PIPELINE_BIND_POINT_GRAPHICS;
}

VkAccessFlags2 storage_access(qv_desc_access access)
{
    switch (access) {
    case QV_DESC_ACCESS_READONLY: return VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
    case QV_DESC_ACCESS_WRITEONLY: return VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    case QV_DESC_ACCESS_READWRITE: break;
    }
    // Read-write access ends up here, as would any value the switch does not name, so the barrier
    // then covers both reads and writes.
    return VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
}

VkBlendFactor blend_factor_vk(qv_blend_mode mode)
{
    switch (mode) {
    case QV_BLEND_ZERO: return VK_BLEND_FACTOR_ZERO;
    case QV_BLEND_ONE: return VK_BLEND_FACTOR_ONE;
    case QV_BLEND_SRC_ALPHA: return VK_BLEND_FACTOR_SRC_ALPHA;
    case QV_BLEND_ONE_MINUS_SRC_ALPHA: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    }
    assert(!"blend mode refused by the front end");
    return VK_BLEND_FACTOR_ZERO;
}

VkPrimitiveTopology topology_vk(qv_prim_type type)
{
    return type == QV_PRIM_TRIANGLE_STRIP ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP
                                          : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

VkIndexType index_type_vk(qv_index_format fmt)
{
    // Any format other than U32 is bound as 16-bit indices, so a new index format needs its own
    // case here.
    return fmt == QV_INDEX_U32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16;
}

bool is_buffer_desc(qv_desc_type type)
{
    return type == QV_DESC_UNIFORM_BUFFER || type == QV_DESC_STORAGE_BUFFER ||
           type == QV_DESC_UNIFORM_TEXEL_BUFFER || type == QV_DESC_STORAGE_TEXEL_BUFFER;
}

// ---------------------------------------------------------------------------
// The cached program

void write_blob(qv_pass_vk *pass, uint64_t sig, const vk_program_bytes &prog)
{
    // The total covers the header and the four sections but not the trailer. With sections of 0,
    // 0, 400 and 100 bytes it is 548, the hash lands at offset 548, and the blob is 556 bytes
    // long.
    size_t total = cache_header_size;
    for (const qv_str &s : prog.sect)
        total += s.len;

    // The blob is a child of the pass, so it is released together with the pass whose params point
    // at it.
    uint8_t *out = static_cast<uint8_t *>(qv_alloc(pass, total + cache_trailer_size));
    memcpy(out, cache_magic, sizeof(cache_magic));
    qv_put_le32(out + 4, cache_version);
    qv_put_le64(out + 8, sig);
    size_t pos = cache_header_size;
    for (int i = 0; i < 4; i++) {
        qv_put_le64(out + 16 + 8 * i, prog.sect[i].len);
        // An empty section may have a null buffer, which memcpy must not be given even for zero
        // bytes.
        if (prog.sect[i].len)
            memcpy(out + pos, prog.sect[i].buf, prog.sect[i].len);
        pos += prog.sect[i].len;
    }
    // The hash comes last because it covers the header, including the lengths written in the loop
    // above.
    qv_put_le64(out + total, qv_hash_bytes(out, total));
    pass->params.cached_program = out;
    pass->params.cached_program_len = total + cache_trailer_size;
}

uint64_t program_signature(qv_gpu_vk *gpu, const qv_pass_params *params)
{
    const char *glsl = params->glsl_shader;
    // Only the compiler's signature and the shader texts go in, so a change of compiler or shader
    // turns old blobs away. Other parameters, such as blending or vertex layout, do not change the
    // signature, since the stored SPIR-V does not depend on them.
    uint64_t sig = qv_hash_combine(gpu->spirv->signature,
                                   qv_hash_bytes(glsl, glsl ? strlen(glsl) : 0));
    // A compute pass has no vertex stage, so a stray vertex shader text in its params does not
    // affect the signature.
    if (params->type == QV_PASS_RASTER) {
        const char *vert = params->vertex_shader;
        sig = qv_hash_combine(sig, qv_hash_bytes(vert, vert ? strlen(vert) : 0));
    }
    return sig;
}

// ---------------------------------------------------------------------------
// Destruction

struct retired_pipeline {
    // Holds just what the callback needs and no pointer to the pass, so the callback does not
    // depend on the pass still being there.
    vk_ctx *vk;
    VkPipeline pipe;
};

// Frees every Vulkan object of the pass (null handles are skipped), then the
// pass itself.
void pass_free_objects(vk_ctx *vk, qv_pass_vk *pass)
{
    // Also serves passes whose creation stopped halfway: they start out zeroed, and Vulkan ignores
    // a null handle in its destroy calls. The caller must know that no submitted command still
    // uses the pass.
    vk->DestroyPipeline(vk->dev, pass->pipe, QV_VK_ALLOC);
    vk->DestroyPipeline(vk->dev, pass->base, QV_VK_ALLOC);
    vk->DestroyPipelineLayout(vk->dev, pass->pipeLayout, QV_VK_ALLOC);
    vk->DestroyPipelineCache(vk->dev, pass->cache, QV_VK_ALLOC);
    vk->DestroyDescriptorPool(vk->dev, pass->dsPool, QV_VK_ALLOC);
    vk->DestroyDescriptorSetLayout(vk->dev, pass->dsLayout, QV_VK_ALLOC);
    vk->DestroyShaderModule(vk->dev, pass->vert, QV_VK_ALLOC);
    vk->DestroyShaderModule(vk->dev, pass->shader, QV_VK_ALLOC);
    // The pass was made with placement new in memory from qv_zalloc, so the destructor is called
    // by hand and the memory is returned separately. Arrays allocated with the pass as parent go
    // with it.
    pass->~qv_pass_vk();
    qv_free(pass);
}

// Completion callback: destroys a pipeline that a newer one replaced.
void vk_destroy_pipeline_cb(void *priv, void *arg)
{
    (void) priv;
    retired_pipeline *r = static_cast<retired_pipeline *>(arg);
    r->vk->DestroyPipeline(r->vk->dev, r->pipe, QV_VK_ALLOC);
    qv_free(r);
}

// Completion callback: gives descriptor set `arg` back to the pass.
void vk_pass_release_ds(void *priv, void *arg)
{
    qv_pass_vk *pass = static_cast<qv_pass_vk *>(priv);
    // The index travels inside the pointer argument itself, so nothing has to be allocated for the
    // callback.
    const int idx = (int) reinterpret_cast<uintptr_t>(arg);
    // An atomic OR, because the callback may run on another thread while a run is looking for or
    // taking a different set. Returning set 3 to a mask of 0xFFF0 gives 0xFFF8.
    pass->dmask.fetch_or((uint16_t) (1u << idx));
}

void vk_pass_free(qv_gpu gpu, qv_pass pass)
{
    pass_free_objects(vk_gpu_of(gpu)->vk, pass_vk_of(pass));
}

void pass_free_cb(void *priv, void *arg)
{
    vk_pass_free(static_cast<qv_gpu>(priv), static_cast<qv_pass>(arg));
}

// ---------------------------------------------------------------------------
// Compilation and pipelines

VkResult vk_compile_glsl(qv_gpu gpu, void *alloc, qv_glsl_stage stage, const char *glsl,
                         qv_str *out_spirv)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    *out_spirv = qv_str{};
    // A missing shader text or compiler is reported as a Vulkan error code, so callers can treat
    // it like any failed driver call.
    if (!p->spirv || !glsl)
        return VK_ERROR_INITIALIZATION_FAILED;

    const clock_t start = qv_clock();
    *out_spirv = qv_spirv_compile_glsl(p->spirv, alloc, gpu->glsl, stage, glsl);
    qv_log_duration(gpu->log, start, qv_clock(), "translating SPIR-V");
    // Success is judged by the output alone: an empty result counts as a failed compilation.
    return out_spirv->len ? VK_SUCCESS : VK_ERROR_INITIALIZATION_FAILED;
}

VkResult vk_recreate_pipelines(vk_ctx *vk, qv_pass pass_pub, bool has_spec, VkPipeline base,
                               VkPipeline *out_pipe)
{
    // Builds one pipeline from the pass's current modules, layout and `spec_data` into `out_pipe`.
    // Creation calls it once; with constants, that result becomes `base`, and runs with new values
    // call it again with `base` as the parent and `pipe` as the output. Whatever was in `out_pipe`
    // is retired first, so after a failure the old pipeline is no longer available.
    qv_pass_vk *pass = pass_vk_of(pass_pub);
    const qv_pass_params *params = &pass->params;

    // The old pipeline may still be in use by submitted commands.
    if (*out_pipe) {
        // Allocated without a parent, since the record has to last until the callback frees it,
        // whatever happens to the pass.
        retired_pipeline *r = static_cast<retired_pipeline *>(qv_zalloc(nullptr, sizeof(*r)));
        r->vk = vk;
        r->pipe = *out_pipe;
        vk_dev_callback(vk, vk_destroy_pipeline_cb, vk, r);
        *out_pipe = VK_NULL_HANDLE;
    }

    // A parent must be created with ALLOW_DERIVATIVES before another pipeline may name it as its
    // base. `has_spec` therefore marks the first pipeline of a pass with constants, while a
    // non-null `base` marks its children.
    VkPipelineCreateFlags flags = 0;
    if (has_spec)
        flags |= VK_PIPELINE_CREATE_ALLOW_DERIVATIVES_BIT;
    if (base)
        flags |= VK_PIPELINE_CREATE_DERIVATIVE_BIT;

    VkSpecializationInfo specInfo = {};
    specInfo.mapEntryCount = (uint32_t) pass->num_spec;
    specInfo.pMapEntries = pass->spec_entries;
    specInfo.dataSize = pass->spec_size;
    specInfo.pData = pass->spec_data;
    // Without constants the stage gets a null pointer rather than an empty description.
    const VkSpecializationInfo *spec = pass->spec_size ? &specInfo : nullptr;

    if (params->type == QV_PASS_COMPUTE) {
        VkComputePipelineCreateInfo cinfo = {};
        cinfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        cinfo.flags = flags;
        cinfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        cinfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        cinfo.stage.module = pass->shader;
        cinfo.stage.pName = "main";
        cinfo.stage.pSpecializationInfo = spec;
        cinfo.layout = pass->pipeLayout;
        cinfo.basePipelineHandle = base;
        // Vulkan lets a derivative name its parent by handle or by index, not both. The parent is
        // named by handle here, so the index has to be -1.
        cinfo.basePipelineIndex = -1;
        return VK_CALL(vk->log, vk->CreateComputePipelines(vk->dev, pass->cache, 1, &cinfo,
                                                           QV_VK_ALLOC, out_pipe));
    }

    VkPipelineShaderStageCreateInfo stages[2] = {};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = pass->vert;
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = pass->shader;
    stages[1].pName = "main";
    // Only the fragment stage is specialised; the vertex stage keeps the default values of any
    // constants it declares.
    stages[1].pSpecializationInfo = spec;

    // All attributes come from one interleaved buffer at binding 0, which is the binding that
    // record_draw fills.
    VkVertexInputBindingDescription vbind = {};
    vbind.binding = 0;
    vbind.stride = (uint32_t) params->vertex_stride;
    vbind.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;

    VkPipelineVertexInputStateCreateInfo vinput = {};
    vinput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vinput.vertexBindingDescriptionCount = 1;
    vinput.pVertexBindingDescriptions = &vbind;
    vinput.vertexAttributeDescriptionCount = (uint32_t) pass->num_attrs;
    vinput.pVertexAttributeDescriptions = pass->attrs;

    VkPipelineInputAssemblyStateCreateInfo assembly = {};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = topology_vk(params->vertex_type);

    VkPipelineViewportStateCreateInfo viewport = {};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are fixed here. The rectangles are dynamic state, which record_draw must set
    // before each draw, so a new viewport size needs no new pipeline.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo raster = {};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisample = {};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    VkPipelineColorBlendAttachmentState attachment = {};
    attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    // Without blend params the attachment stays zeroed, which means blending is off and the shader
    // output replaces the target's pixels.
    if (const qv_blend_params *blend = params->blend_params) {
        attachment.blendEnable = VK_TRUE;
        attachment.srcColorBlendFactor = blend_factor_vk(blend->src_rgb);
        attachment.dstColorBlendFactor = blend_factor_vk(blend->dst_rgb);
        attachment.colorBlendOp = VK_BLEND_OP_ADD;
        attachment.srcAlphaBlendFactor = blend_factor_vk(blend->src_alpha);
        attachment.dstAlphaBlendFactor = blend_factor_vk(blend->dst_alpha);
        attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    }

    VkPipelineColorBlendStateCreateInfo blend = {};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;

    const VkDynamicState dynamics[] = { VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR };
    VkPipelineDynamicStateCreateInfo dynamic = {};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamics;

    // The signature of a format holds its VkFormat value. Dynamic rendering has no render pass to
    // supply the format, so the pipeline states it, and targets of later runs must have the same
    // one.
    const VkFormat target_fmt = (VkFormat) params->target_format->signature;
    VkPipelineRenderingCreateInfoKHR rendering = {};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO_KHR;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &target_fmt;

    VkGraphicsPipelineCreateInfo ginfo = {};
    ginfo.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // The chained structure stands in for a render pass, which is why `renderPass` below is null.
    ginfo.pNext = &rendering;
    ginfo.flags = flags;
    ginfo.stageCount = 2;
    ginfo.pStages = stages;
    ginfo.pVertexInputState = &vinput;
    ginfo.pInputAssemblyState = &assembly;
    ginfo.pViewportState = &viewport;
    ginfo.pRasterizationState = &raster;
    ginfo.pMultisampleState = &multisample;
    ginfo.pColorBlendState = &blend;
    ginfo.pDynamicState = &dynamic;
    ginfo.layout = pass->pipeLayout;
    ginfo.renderPass = VK_NULL_HANDLE;
    ginfo.basePipelineHandle = base;
    ginfo.basePipelineIndex = -1;
    return VK_CALL(vk->log, vk->CreateGraphicsPipelines(vk->dev, pass->cache, 1, &ginfo,
                                                        QV_VK_ALLOC, out_pipe));
}

} // namespace

// ---------------------------------------------------------------------------
// Reading cached programs: host bytes, checked before anything reaches the
// driver.

bool vk_program_parse(const uint8_t *blob, size_t len, uint64_t sig, vk_program_bytes *out)
{
    // The first of two checks: this one is cheap and tells whether the blob belongs to this
    // program, while vk_program_intact hashes its contents. On success the sections point into the
    // blob and nothing is copied, so the blob must outlive them. On failure `out` may be partly
    // filled and must not be used.
    if (!blob || len < cache_header_size)
        return false;
    if (memcmp(blob, cache_magic, sizeof(cache_magic)) != 0)
        return false;
    if (qv_get_le32(blob + 4) != cache_version)
        return false;
    if (qv_get_le64(blob + 8) != sig)
        return false;

    // `pos` never exceeds `len`, so `len - pos` cannot wrap. Comparing the length with the
    // remainder also avoids the sum `pos + n`, which a huge stored length could overflow.
    size_t pos = cache_header_size;
    for (int i = 0; i < 4; i++) {
        const uint64_t n = qv_get_le64(blob + 16 + 8 * i);
        if (n > len - pos)
            return false;
        out->sect[i] = qv_str{ const_cast<uint8_t *>(blob + pos), (size_t) n };
        pos += (size_t) n;
    }
    // Room for the hash must remain. In a blob of 556 bytes with sections totalling 500, `pos`
    // ends at 548 and exactly 8 bytes are left; one byte less and the blob is refused.
    return len - pos >= cache_trailer_size;
}

bool vk_program_intact(const uint8_t *blob, size_t len)
{
    if (!blob || len < cache_header_size + cache_trailer_size)
        return false;
    // The last 8 bytes are set aside first, so that the hash read at the end stays inside the blob
    // even when the sections fill all the rest.
    const size_t body = len - cache_trailer_size;
    size_t sections = 0;
    for (int i = 0; i < 4; i++) {
        const uint64_t n = qv_get_le64(blob + 16 + 8 * i);
        // `sections` never exceeds `body - cache_header_size`, so this subtraction cannot wrap.
        // The lengths are checked again because the function can be called without a prior
        // vk_program_parse.
        if (n > body - cache_header_size - sections)
            return false;
        sections += (size_t) n;
    }
    // The hash covers exactly the header and the sections.
    const size_t end = cache_header_size + sections;
    // The hash is looked up right behind the sections rather than at the end of the buffer, so
    // extra bytes after it are tolerated and not covered.
    return qv_get_le64(blob + end) == qv_hash_bytes(blob, end);
}

bool vk_program_spirv_ok(qv_str code, bool needed)
{
    // An empty section is fine for a stage the pass does not have. A section that is present must
    // pass the checks below even if it is not needed.
    if (!code.len)
        return !needed;
    // SPIR-V is a stream of 32-bit words that starts with a five-word header, so 20 bytes is the
    // least accepted and 22 is refused.
    if (code.len % 4 != 0 || code.len < spirv_header_size)
        return false;
    uint32_t magic;
    // Copied rather than read through a word pointer, as the section may start at any byte offset.
    // The comparison uses the host's byte order, so a module with swapped bytes does not match.
    memcpy(&magic, code.buf, sizeof(magic));
    return magic == spirv_magic;
}

bool vk_program_cache_data_ok(const VkPhysicalDeviceProperties &props, qv_str data)
{
    // No cache data is a valid state: the pipeline cache then simply starts empty.
    if (!data.len)
        return true;
    // VkPipelineCacheHeaderVersionOne: size, version, vendor, device, UUID.
    constexpr size_t header_size = 16 + VK_UUID_SIZE;
    if (data.len < header_size)
        return false;
    // The header is defined with its least significant byte first, hence the explicit
    // little-endian reads. With a 16-byte UUID it takes 32 bytes, and the size it states must be
    // at least that and no more than the data at hand.
    const uint32_t size = qv_get_le32(data.buf);
    return size >= header_size && size <= data.len &&
           qv_get_le32(data.buf + 4) == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
           qv_get_le32(data.buf + 8) == props.vendorID &&
           qv_get_le32(data.buf + 12) == props.deviceID &&
           memcmp(data.buf + 16, props.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

int vk_desc_namespace(qv_gpu gpu, qv_desc_type type)
{
    (void) gpu;
    (void) type;
    // Vulkan binding numbers are shared by all descriptor types within a set, and a pass uses a
    // single set. One namespace for every type therefore keeps a texture and a buffer from getting
    // the same binding.
    return 0;
}

// ---------------------------------------------------------------------------
// Creation

namespace {

// Host values that Vulkan takes as unsigned numbers within device limits:
// out-of-range ones are refused here rather than handed to the driver.
bool check_host_values(const vk_ctx *vk, const qv_pass_params &params)
{
    qv_log log = vk->log;
    const VkPhysicalDeviceLimits &lim = vk->props.limits;
    for (int i = 0; i < params.num_descriptors; i++) {
        // Bindings are cast to uint32_t later on, where -1 would become 4294967295.
        if (params.descriptors[i].binding < 0) {
            QV_ERR(log, "Descriptor '%s' has a negative binding %d!", params.descriptors[i].name,
                   params.descriptors[i].binding);
            return false;
        }
    }
    // The remaining checks concern vertex input, which a compute pass does not use.
    if (params.type != QV_PASS_RASTER)
        return true;

    if (params.vertex_stride > lim.maxVertexInputBindingStride) {
        QV_ERR(log, "Vertex stride %zu exceeds the device limit %u!", params.vertex_stride,
               (unsigned) lim.maxVertexInputBindingStride);
        return false;
    }
    for (int i = 0; i < params.num_vertex_attribs; i++) {
        const qv_vertex_attrib &va = params.vertex_attribs[i];
        // The sign is tested before the cast, so a negative location is refused as such. The
        // location limit is a count, so with a limit of 16 the highest valid location is 15, while
        // an offset may equal its limit.
        if (va.location < 0 || (uint32_t) va.location >= lim.maxVertexInputAttributes ||
            va.offset > lim.maxVertexInputAttributeOffset) {
            QV_ERR(log, "Vertex attribute '%s' (location %d, offset %zu) exceeds the device "
                        "limits!",
                   va.name, va.location, va.offset);
            return false;
        }
    }
    return true;
}

// Checks the descriptors against the per-stage limits and builds the set
// layout, and without push descriptors the pool and the 16 sets.
bool create_descriptors(qv_gpu_vk *p, qv_pass_vk *pass)
{
    vk_ctx *vk = p->vk;
    qv_log log = vk->log;
    const qv_pass_params &params = pass->params;
    const int num = params.num_descriptors;
    // No layout is made here, and `dsLayout` stays null.
    if (num <= 0)
        return true;

    const VkPhysicalDeviceLimits &lim = vk->props.limits;
    if ((uint32_t) num > lim.maxPerStageResources) {
        QV_ERR(log, "Pass with %d descriptors exceeds the maximum number of per-stage resources %u!",
               num, (unsigned) lim.maxPerStageResources);
        return false;
    }

    // Budgets by descriptor type; sampled textures share theirs with uniform
    // texel buffers, storage images with storage texel buffers.
    uint32_t sampled = lim.maxPerStageDescriptorSampledImages;
    uint32_t storage = lim.maxPerStageDescriptorStorageImages;
    uint32_t ubo = lim.maxPerStageDescriptorUniformBuffers;
    uint32_t ssbo = lim.maxPerStageDescriptorStorageBuffers;
    // Two types that share a budget point at the same counter. With a limit of 16 sampled images,
    // ten textures and six uniform texel buffers use it up, and one more of either is refused.
    uint32_t *budget[QV_DESC_TYPE_COUNT] = {};
    budget[QV_DESC_SAMPLED_TEXTURE] = &sampled;
    budget[QV_DESC_UNIFORM_TEXEL_BUFFER] = &sampled;
    budget[QV_DESC_STORAGE_IMAGE] = &storage;
    budget[QV_DESC_STORAGE_TEXEL_BUFFER] = &storage;
    budget[QV_DESC_UNIFORM_BUFFER] = &ubo;
    budget[QV_DESC_STORAGE_BUFFER] = &ssbo;

    VkDescriptorSetLayoutBinding *bindings = qv_calloc<VkDescriptorSetLayoutBinding>(pass, num);
    uint32_t type_count[QV_DESC_TYPE_COUNT] = {};
    const VkShaderStageFlags stages = pass_stages(params.type);
    for (int i = 0; i < num; i++) {
        const qv_desc &desc = params.descriptors[i];
        uint32_t *left = budget[desc.type];
        // Tested before the decrement, because an unsigned counter at zero would wrap to a huge
        // allowance.
        if (!*left) {
            QV_ERR(log, "Pass exceeds the maximum number of per-stage descriptors of type %u!",
                   (unsigned) desc.type);
            return false;
        }
        --*left;
        type_count[desc.type]++;
        bindings[i].binding = (uint32_t) desc.binding;
        bindings[i].descriptorType = desc_type_vk(desc.type);
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = stages;
    }

    const uint32_t max_push = p->max_push_descriptors;
    // Push descriptors are written straight into the command buffer and need no pool, sets or
    // waiting, so they are preferred whenever all descriptors fit. A maximum of 0 selects
    // descriptor sets without a message, since there was nothing to fall back from.
    pass->use_pushd = max_push && max_push >= (uint32_t) num;
    if (max_push && !pass->use_pushd) {
        QV_INFO(log, "Pass with %d descriptors exceeds the maximum push descriptor count (%d). "
                     "Falling back to descriptor sets!",
                num, (int) max_push);
    }

    VkDescriptorSetLayoutCreateInfo linfo = {};
    linfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // The flag has to agree with `use_pushd`: Vulkan does not allow allocating sets from a push
    // descriptor layout, nor pushing to one made without the flag.
    linfo.flags = pass->use_pushd ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    linfo.bindingCount = (uint32_t) num;
    linfo.pBindings = bindings;
    if (VK_CALL(log, vk->CreateDescriptorSetLayout(vk->dev, &linfo, QV_VK_ALLOC, &pass->dsLayout)))
        return false;

    if (pass->use_pushd)
        return true;

    VkDescriptorPoolSize sizes[QV_DESC_TYPE_COUNT] = {};
    uint32_t num_sizes = 0;
    for (int t = 1; t < QV_DESC_TYPE_COUNT; t++) {
        // Types that do not occur are left out, as Vulkan requires every pool size to be above
        // zero.
        if (!type_count[t])
            continue;
        sizes[num_sizes].type = desc_type_vk((qv_desc_type) t);
        // The pool must hold the descriptors of all sets together. For two textures and one
        // uniform buffer that makes 32 and 16.
        sizes[num_sizes].descriptorCount = num_desc_sets * type_count[t];
        num_sizes++;
    }

    VkDescriptorPoolCreateInfo pinfo = {};
    pinfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pinfo.maxSets = num_desc_sets;
    pinfo.poolSizeCount = num_sizes;
    pinfo.pPoolSizes = sizes;
    if (VK_CALL(log, vk->CreateDescriptorPool(vk->dev, &pinfo, QV_VK_ALLOC, &pass->dsPool)))
        return false;

    VkDescriptorSetLayout layouts[num_desc_sets];
    // Allocation takes one layout per set, so the same handle is repeated 16 times.
    for (VkDescriptorSetLayout &l : layouts)
        l = pass->dsLayout;
    VkDescriptorSetAllocateInfo ainfo = {};
    ainfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ainfo.descriptorPool = pass->dsPool;
    ainfo.descriptorSetCount = num_desc_sets;
    ainfo.pSetLayouts = layouts;
    return !VK_CALL(log, vk->AllocateDescriptorSets(vk->dev, &ainfo, pass->dss));
}

// Map entries and the pass's own copy of the constant data.
bool setup_constants(qv_log log, qv_pass_vk *pass, const void *constant_data)
{
    const qv_pass_params &params = pass->params;
    if (params.num_constants <= 0)
        return true;

    pass->num_spec = params.num_constants;
    pass->spec_entries = qv_calloc<VkSpecializationMapEntry>(pass, (size_t) pass->num_spec);
    for (int i = 0; i < pass->num_spec; i++) {
        const qv_constant &c = params.constants[i];
        const size_t size = qv_var_type_size(c.type);
        // Map entries hold 32-bit offsets.
        if (c.offset > UINT32_MAX - size) {
            QV_ERR(log, "Specialization constant %d has an offset %zu out of range!", c.id,
                   c.offset);
            return false;
        }
        pass->spec_entries[i].constantID = (uint32_t) c.id;
        pass->spec_entries[i].offset = (uint32_t) c.offset;
        pass->spec_entries[i].size = size;
        // Constants may come in any order and leave gaps. A 4-byte constant at offset 8 listed
        // before one at offset 0 still gives a size of 12.
        pass->spec_size = std::max(pass->spec_size, c.offset + size);
    }

    // Zeroed, so without initial data the first pipeline is specialised with zeros, and gaps
    // between constants have a defined value in later comparisons. When data is given, it must
    // hold at least `spec_size` bytes.
    pass->spec_data = static_cast<uint8_t *>(qv_zalloc(pass, pass->spec_size));
    if (constant_data)
        memcpy(pass->spec_data, constant_data, pass->spec_size);
    return true;
}

bool create_pipeline_layout(vk_ctx *vk, qv_pass_vk *pass)
{
    const qv_pass_params &params = pass->params;
    VkPushConstantRange range = {};
    // Runs must pass the same stage flags to CmdPushConstants, which is why both places take them
    // from pass_stages.
    range.stageFlags = pass_stages(params.type);
    range.offset = 0;
    range.size = (uint32_t) params.push_constants_size;

    VkPipelineLayoutCreateInfo linfo = {};
    linfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    // With a count of 0 Vulkan ignores the pointer to the null layout; the push constant range
    // below is handled the same way.
    linfo.setLayoutCount = pass->dsLayout ? 1 : 0;
    linfo.pSetLayouts = &pass->dsLayout;
    linfo.pushConstantRangeCount = params.push_constants_size ? 1 : 0;
    linfo.pPushConstantRanges = &range;
    return !VK_CALL(vk->log, vk->CreatePipelineLayout(vk->dev, &linfo, QV_VK_ALLOC,
                                                       &pass->pipeLayout));
}

// The sections of a usable cached program, or false: a blob that does not
// match is ignored silently; one that matches but carries damaged SPIR-V is
// ignored with a message, as is driver cache data of another device.
bool use_cached_program(vk_ctx *vk, qv_spirv spirv, const qv_pass_params *params, uint64_t sig,
                        vk_program_bytes *prog)
{
    // The checks go from cheap to costly: identity, hash, SPIR-V headers, then the validator. When
    // one fails, `prog` may already hold sections, which compile_program clears.
    if (!vk_program_parse(params->cached_program, params->cached_program_len, sig, prog))
        return false;
    if (!vk_program_intact(params->cached_program, params->cached_program_len)) {
        QV_DEBUG(vk->log, "Ignoring damaged cached program");
        return false;
    }

    const bool raster = params->type == QV_PASS_RASTER;
    // A raster pass needs both vertex and fragment code, a compute pass only its compute code. A
    // blob without a needed stage is refused as a whole.
    bool valid = vk_program_spirv_ok(prog->sect[VK_SECT_VERT], raster) &&
                 vk_program_spirv_ok(prog->sect[VK_SECT_FRAG], raster) &&
                 vk_program_spirv_ok(prog->sect[VK_SECT_COMP], !raster);
    // The modules come from the host: the validator sees them before the
    // driver does.
    for (int i = VK_SECT_VERT; valid && i <= VK_SECT_COMP; i++) {
        if (prog->sect[i].len)
            valid = qv_spirv_validate(spirv, prog->sect[i]);
    }
    if (!valid) {
        QV_DEBUG(vk->log, "Ignoring cached program with invalid SPIR-V");
        return false;
    }

    if (!vk_program_cache_data_ok(vk->props, prog->sect[VK_SECT_CACHE])) {
        QV_DEBUG(vk->log, "Ignoring pipeline cache data of a cached program: it was made for "
                          "another device or is damaged");
        // Only the driver data is dropped. The SPIR-V does not depend on the device's cache format
        // and still saves the compilation.
        prog->sect[VK_SECT_CACHE] = qv_str{};
    }
    return true;
}

VkResult create_module(vk_ctx *vk, qv_str code, const char *name, VkShaderModule *out)
{
    VkShaderModuleCreateInfo sinfo = {};
    sinfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan takes the size in bytes but reads the code as 32-bit words, so the buffer has to be
    // word-aligned. Sections of a cached program are copied for that reason before they get here.
    sinfo.codeSize = code.len;
    sinfo.pCode = reinterpret_cast<const uint32_t *>(code.buf);
    VkResult res = VK_CALL(vk->log, vk->CreateShaderModule(vk->dev, &sinfo, QV_VK_ALLOC, out));
    if (res == VK_SUCCESS)
        vk_set_name(vk, VK_OBJECT_TYPE_SHADER_MODULE, (uint64_t) *out, name);
    return res;
}

// SPIR-V of the pass's GLSL into `prog`.
bool compile_program(qv_gpu gpu, const qv_pass_params &params, void *tmp, vk_program_bytes *prog)
{
    qv_log log = vk_gpu_of(gpu)->vk->log;
    *prog = {};
    if (params.type == QV_PASS_RASTER) {
        if (VK_CALL(log, vk_compile_glsl(gpu, tmp, GLSL_SHADER_VERTEX, params.vertex_shader,
                                         &prog->sect[VK_SECT_VERT])))
            return false;
        if (VK_CALL(log, vk_compile_glsl(gpu, tmp, GLSL_SHADER_FRAGMENT, params.glsl_shader,
                                         &prog->sect[VK_SECT_FRAG])))
            return false;
    } else {
        if (VK_CALL(log, vk_compile_glsl(gpu, tmp, GLSL_SHADER_COMPUTE, params.glsl_shader,
                                         &prog->sect[VK_SECT_COMP])))
            return false;
    }
    return true;
}

// Undoes what a failed finish_program made, so that it can run again.
void drop_program_objects(vk_ctx *vk, qv_pass_vk *pass)
{
    // Destroyed at once rather than through a callback, because no run has used these objects yet.
    // The layouts, the descriptor sets and `spec_data` are kept, as they do not depend on the
    // program bytes.
    vk->DestroyPipeline(vk->dev, pass->pipe, QV_VK_ALLOC);
    vk->DestroyPipeline(vk->dev, pass->base, QV_VK_ALLOC);
    vk->DestroyShaderModule(vk->dev, pass->vert, QV_VK_ALLOC);
    vk->DestroyShaderModule(vk->dev, pass->shader, QV_VK_ALLOC);
    vk->DestroyPipelineCache(vk->dev, pass->cache, QV_VK_ALLOC);
    // The handles must be cleared: the second attempt tests `base` to choose its flags and retires
    // any pipeline it finds, and a failed creation frees whatever handle is left.
    pass->pipe = pass->base = VK_NULL_HANDLE;
    pass->vert = pass->shader = VK_NULL_HANDLE;
    pass->cache = VK_NULL_HANDLE;
    qv_free_ptr(&pass->attrs);
    pass->num_attrs = 0;
}

bool finish_program(qv_gpu gpu, qv_pass_vk *pass, uint64_t sig, vk_program_bytes &prog,
                    void *tmp);

// Everything after the layouts: program bytes, modules, pipelines and the
// blob. `tmp` owns the temporary bytes. A cached program that the driver
// refuses is replaced by a fresh compilation.
bool build_program(qv_gpu gpu, qv_pass_vk *pass, const qv_pass_params *orig, void *tmp)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    const qv_pass_params &params = pass->params;
    const uint64_t sig = program_signature(p, &params);
    vk_program_bytes prog = {};
    // The cached program is read from the caller's params, not from the pass's copy, whose program
    // fields are set by write_blob.
    if (use_cached_program(vk, p->spirv, orig, sig, &prog)) {
        QV_DEBUG(vk->log, "Using cached SPIR-V and VkPipeline");
        // The blob belongs to the caller and need not be word-aligned.
        for (qv_str &s : prog.sect) {
            if (s.len)
                s.buf = static_cast<uint8_t *>(qv_memdup(tmp, s.buf, s.len));
        }
        if (finish_program(gpu, pass, sig, prog, tmp))
            return true;
        QV_WARN(vk->log, "Cached program could not be used, compiling it again");
        drop_program_objects(vk, pass);
    }
    // Also the way on after a refused cached program: compile_program first empties `prog`, so the
    // old driver cache data does not reach the second attempt.
    if (!compile_program(gpu, params, tmp, &prog))
        return false;
    return finish_program(gpu, pass, sig, prog, tmp);
}

// Pipeline cache, modules, pipelines and the new blob from `prog`.
bool finish_program(qv_gpu gpu, qv_pass_vk *pass, uint64_t sig, vk_program_bytes &prog,
                    void *tmp)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    qv_log log = vk->log;
    const qv_pass_params &params = pass->params;
    const bool raster = params.type == QV_PASS_RASTER;
    const bool has_constants = params.num_constants > 0;

    VkPipelineCacheCreateInfo cinfo = {};
    cinfo.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    cinfo.initialDataSize = prog.sect[VK_SECT_CACHE].len;
    // When there is no cached data, the size is 0 and the driver ignores the pointer.
    cinfo.pInitialData = prog.sect[VK_SECT_CACHE].buf;
    if (VK_CALL(log, vk->CreatePipelineCache(vk->dev, &cinfo, QV_VK_ALLOC, &pass->cache)))
        return false;

    const clock_t start_modules = qv_clock();
    if (raster) {
        if (create_module(vk, prog.sect[VK_SECT_VERT], "vertex", &pass->vert))
            return false;
        if (create_module(vk, prog.sect[VK_SECT_FRAG], "fragment", &pass->shader))
            return false;

        pass->num_attrs = params.num_vertex_attribs;
        if (pass->num_attrs > 0) {
            pass->attrs = qv_calloc<VkVertexInputAttributeDescription>(pass, (size_t) pass->num_attrs);
            for (int i = 0; i < pass->num_attrs; i++) {
                const qv_vertex_attrib &va = params.vertex_attribs[i];
                pass->attrs[i].location = (uint32_t) va.location;
                pass->attrs[i].binding = 0;
                pass->attrs[i].format = vk_fmt_buffer_format(va.fmt);
                // The casts keep their values because check_host_values has already refused
                // locations and offsets beyond the device limits.
                pass->attrs[i].offset = (uint32_t) va.offset;
            }
        }
    } else {
        if (create_module(vk, prog.sect[VK_SECT_COMP], "compute", &pass->shader))
            return false;
    }
    qv_log_duration(log, start_modules, qv_clock(), "compiling shader");

    const clock_t start_pipe = qv_clock();
    // With constants, the first pipeline goes to `base` and `pipe` stays null. Runs use `base`
    // until one brings different values.
    VkPipeline *out = has_constants ? &pass->base : &pass->pipe;
    if (vk_recreate_pipelines(vk, pass, has_constants && !pass->base, VK_NULL_HANDLE, out))
        return false;
    qv_log_duration(log, start_pipe, qv_clock(), "creating pipeline");

    if (!has_constants) {
        // Vulkan no longer needs the modules once the pipeline exists, and without constants no
        // other pipeline will be built. This must come after vk_recreate_pipelines, which reads
        // both the modules and `attrs`.
        qv_free_ptr(&pass->attrs);
        pass->num_attrs = 0;
        vk->DestroyShaderModule(vk->dev, pass->vert, QV_VK_ALLOC);
        vk->DestroyShaderModule(vk->dev, pass->shader, QV_VK_ALLOC);
        pass->vert = pass->shader = VK_NULL_HANDLE;
    }

    size_t cache_size = 0;
    // The first call asks only for the size, the second fetches the data and sets the size to what
    // was written. Both come after pipeline creation, so that the blob includes what the driver
    // has just compiled.
    if (VK_CALL(log, vk->GetPipelineCacheData(vk->dev, pass->cache, &cache_size, nullptr)))
        return false;
    uint8_t *cache_data = static_cast<uint8_t *>(qv_alloc(tmp, cache_size ? cache_size : 1));
    if (VK_CALL(log, vk->GetPipelineCacheData(vk->dev, pass->cache, &cache_size, cache_data)))
        return false;
    prog.sect[VK_SECT_CACHE] = qv_str{ cache_data, cache_size };

    QV_DEBUG(log, "Pass statistics: size %zu, SPIR-V: vert %zu frag %zu comp %zu", cache_size,
             prog.sect[VK_SECT_VERT].len, prog.sect[VK_SECT_FRAG].len, prog.sect[VK_SECT_COMP].len);

    if (!has_constants) {
        vk->DestroyPipelineCache(vk->dev, pass->cache, QV_VK_ALLOC);
        pass->cache = VK_NULL_HANDLE;
    }

    // The last step, so a pass receives a new blob only after everything else has succeeded.
    write_blob(pass, sig, prog);
    return true;
}

} // namespace

qv_pass vk_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    vk_ctx *vk = p->vk;
    // The compiler is required even when a cached program is supplied, since it provides the
    // signature, the validator and the way back if the driver refuses the blob.
    if (!p->spirv) {
        QV_ERR(gpu->log, "Cannot create passes without a SPIR-V compiler!");
        return nullptr;
    }

    void *mem = qv_zalloc(nullptr, sizeof(qv_pass_vk));
    // The zeroed start matters for failures: cleanup relies on null handles for whatever has not
    // been made yet.
    qv_pass_vk *pass = new (mem) qv_pass_vk{};
    pass->params = qv_pass_params_copy(pass, params);
    pass->dmask = all_sets_free;

    const int num_desc = std::max(pass->params.num_descriptors, 0);
    if (num_desc) {
        // Allocated once here so that runs do not have to allocate.
        pass->dswrite = qv_calloc<VkWriteDescriptorSet>(pass, (size_t) num_desc);
        pass->dsiinfo = qv_calloc<VkDescriptorImageInfo>(pass, (size_t) num_desc);
        pass->dsbinfo = qv_calloc<VkDescriptorBufferInfo>(pass, (size_t) num_desc);
    }

    // Serves only as the parent of temporary allocations, so a single free releases them on
    // success and failure alike.
    void *tmp = qv_zalloc(nullptr, 1);
    // The order is needed: host values are checked before they are cast, the pipeline layout takes
    // the set layout, and the pipelines take both that layout and the constant data. The first
    // failure stops the chain.
    const bool ok = check_host_values(vk, pass->params) && create_descriptors(p, pass) &&
                    setup_constants(gpu->log, pass, params->constant_data) &&
                    create_pipeline_layout(vk, pass) && build_program(gpu, pass, params, tmp);
    qv_free(tmp);
    if (!ok) {
        pass_free_objects(vk, pass);
        return nullptr;
    }
    return pass;
}

void vk_pass_destroy(qv_gpu gpu, qv_pass pass)
{
    // The pass must outlast the commands that use it, not only for the pipeline but also because
    // their completion callbacks write to its `dmask`. It is therefore freed through the idle
    // callback and not here.
    vk_gpu_idle_callback(gpu, pass_free_cb, const_cast<qv_gpu_t *>(gpu),
                         const_cast<qv_pass_t *>(pass));
}

// ---------------------------------------------------------------------------
// Runs

namespace {

// Re-specialises `pipe` when the run brings constant values other than the
// pass's; false when the run must be dropped.
bool update_constants(qv_gpu gpu, qv_pass_vk *pass, const void *data)
{
    // A run without data keeps the current pipeline, and a pass without constants ignores any data
    // it is given.
    if (!data || !pass->spec_size)
        return true;
    // Compares with the values specialised last, not with those from creation. If a pass made with
    // value 1 runs with 2, 2 and 1, the first and third runs build a pipeline and the second does
    // not. After a failure the equal bytes prove nothing, so `spec_stale` skips the comparison.
    if (!pass->spec_stale && memcmp(pass->spec_data, data, pass->spec_size) == 0)
        return true;

    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    // Must come before the call below, which reads the constants from `spec_data`.
    memcpy(pass->spec_data, data, pass->spec_size);
    const clock_t start = qv_clock();
    const VkResult res = VK_CALL(gpu->log, vk_recreate_pipelines(vk, pass, false, pass->base,
                                                                &pass->pipe));
    // A failure leaves no pipeline with these values: the next run retries.
    pass->spec_stale = res != VK_SUCCESS;
    if (res != VK_SUCCESS)
        return false;
    qv_log_duration(gpu->log, start, qv_clock(), "re-specializing shader");
    return true;
}

bool wait_for_free_set(qv_gpu gpu, qv_pass_vk *pass)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    // With all 16 sets in use the mask is 0 and the run waits for a completion callback to set a
    // bit. The mask is read anew on each pass through the loop.
    while (!pass->dmask.load()) {
        QV_TRACE(gpu->log, "No free descriptor sets! ...blocking (slow path)");
        if (vk_poll_commands(vk, 10000000))
            continue;
        // Sets come back only with completed commands; with none pending,
        // waiting cannot help.
        std::lock_guard<std::recursive_mutex> guard(vk->lock);
        // The mask is read again because a callback may have returned a set after the loop
        // condition was tested. Giving up needs both: nothing pending and still no free set.
        if (!vk->cmds_pending.num && !pass->dmask.load()) {
            QV_ERR(gpu->log, "No free descriptor sets and no pending commands!");
            return false;
        }
    }
    return true;
}

// Fills the write of descriptor `i` and records its barrier.
void bind_descriptor(qv_gpu gpu, vk_cmd *cmd, qv_pass_vk *pass, VkDescriptorSet set, int i,
                     const qv_desc_binding &db)
{
    qv_gpu_vk *p = vk_gpu_of(gpu);
    const qv_desc &desc = pass->params.descriptors[i];
    const VkPipelineStageFlags2 stage = pass_desc_stage(pass->params.type);

    VkWriteDescriptorSet &w = pass->dswrite[i];
    // Cleared on each run, so no pointers from the previous one remain. With push descriptors
    // `set` is null, which Vulkan ignores in that case.
    w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = (uint32_t) desc.binding;
    w.dstArrayElement = 0;
    w.descriptorCount = 1;
    w.descriptorType = desc_type_vk(desc.type);

    VkDescriptorImageInfo &iinfo = pass->dsiinfo[i];
    VkDescriptorBufferInfo &binfo = pass->dsbinfo[i];

    switch (desc.type) {
    case QV_DESC_SAMPLED_TEXTURE: {
        qv_tex tex = static_cast<qv_tex>(db.object);
        qv_tex_vk *tex_vk = vk_tex_of(tex);
        // The barrier comes before the layout is read below, because the descriptor has to name
        // the layout the image is in when the shader runs, not the one before the transition.
        vk_tex_barrier(gpu, cmd, tex, stage, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_QUEUE_FAMILY_IGNORED);
        iinfo = {};
        iinfo.sampler = p->samplers[db.sample_mode][db.address_mode];
        iinfo.imageView = tex_vk->view;
        iinfo.imageLayout = tex_vk->layout;
        w.pImageInfo = &iinfo;
        return;
    }
    case QV_DESC_STORAGE_IMAGE: {
        qv_tex tex = static_cast<qv_tex>(db.object);
        qv_tex_vk *tex_vk = vk_tex_of(tex);
        vk_tex_barrier(gpu, cmd, tex, stage, storage_access(desc.access),
                       VK_IMAGE_LAYOUT_GENERAL, VK_QUEUE_FAMILY_IGNORED);
        // Storage images are read and written without a sampler, so that field stays null.
        iinfo = {};
        iinfo.imageView = tex_vk->view;
        iinfo.imageLayout = tex_vk->layout;
        w.pImageInfo = &iinfo;
        return;
    }
    case QV_DESC_UNIFORM_BUFFER:
    case QV_DESC_STORAGE_BUFFER:
    case QV_DESC_UNIFORM_TEXEL_BUFFER:
    case QV_DESC_STORAGE_TEXEL_BUFFER: {
        qv_buf buf = static_cast<qv_buf>(db.object);
        qv_buf_vk *buf_vk = vk_buf_of(buf);
        VkAccessFlags2 access = storage_access(desc.access);
        // For the two uniform types the access follows from the type, and whatever the descriptor
        // declares is overridden.
        if (desc.type == QV_DESC_UNIFORM_BUFFER)
            access = VK_ACCESS_2_UNIFORM_READ_BIT;
        else if (desc.type == QV_DESC_UNIFORM_TEXEL_BUFFER)
            access = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        vk_buf_barrier(gpu, cmd, buf, stage, access, 0, buf->params.size, false);
        if (desc.type == QV_DESC_UNIFORM_TEXEL_BUFFER || desc.type == QV_DESC_STORAGE_TEXEL_BUFFER) {
            // Texel buffers are bound through a view, which already fixes the range and format;
            // plain buffers give their range directly.
            w.pTexelBufferView = &buf_vk->view;
        } else {
            binfo = {};
            binfo.buffer = buf_vk->mem.buf;
            // A buffer can be a slice of a larger VkBuffer, so its own offset within that is
            // added. Leaving it out would bind a neighbour's bytes.
            binfo.offset = buf_vk->mem.offset;
            binfo.range = buf->params.size;
            w.pBufferInfo = &binfo;
        }
        return;
    }
    case QV_DESC_INVALID:
    case QV_DESC_TYPE_COUNT:
        break;
    }
    assert(!"descriptor type refused by the front end");
}

void record_draw(qv_gpu gpu, vk_cmd *cmd, qv_pass_vk *pass, const qv_pass_run_params *params)
{
    vk_ctx *vk = vk_gpu_of(gpu)->vk;
    const qv_pass_params &pp = pass->params;

    // Needs a vertex buffer, as it is dereferenced without a test; the index buffer may be null.
    // All barriers are recorded before CmdBeginRenderingKHR, because Vulkan does not allow these
    // transitions inside dynamic rendering.
    qv_buf vbuf = params->vertex_buf;
    qv_buf ibuf = params->index_buf;
    VkPipelineStageFlags2 vstage = VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT;
    VkAccessFlags2 vaccess = VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT;
    // When one buffer holds both vertices and indices, a single barrier covers both uses, and the
    // separate index barrier below is skipped.
    if (ibuf == vbuf) {
        vstage |= VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT;
        vaccess |= VK_ACCESS_2_INDEX_READ_BIT;
    }
    vk_buf_barrier(gpu, cmd, vbuf, vstage, vaccess, 0, vbuf->params.size, false);
    const qv_buf_vk *vbuf_vk = vk_buf_of(vbuf);
    // The caller's offset counts from the start of its buffer, which itself lies at `mem.offset`
    // in the VkBuffer. An offset of 256 in a buffer placed at 4096 binds at 4352.
    const VkDeviceSize voffset = params->buf_offset + vbuf_vk->mem.offset;
    vk->CmdBindVertexBuffers(cmd->buf, 0, 1, &vbuf_vk->mem.buf, &voffset);

    if (ibuf) {
        if (ibuf != vbuf) {
            vk_buf_barrier(gpu, cmd, ibuf, VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT,
                           VK_ACCESS_2_INDEX_READ_BIT, 0, ibuf->params.size, false);
        }
        const qv_buf_vk *ibuf_vk = vk_buf_of(ibuf);
        vk->CmdBindIndexBuffer(cmd->buf, ibuf_vk->mem.buf,
                               params->index_offset + ibuf_vk->mem.offset,
                               index_type_vk(params->index_fmt));
    }

    qv_tex target = params->target;
    qv_tex_vk *target_vk = vk_tex_of(target);
    // Loading the old contents is a read of the attachment, so it must be part of the barrier's
    // access when the pass keeps them.
    VkAccessFlags2 taccess = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    if (pp.load_target)
        taccess |= VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT;
    vk_tex_barrier(gpu, cmd, target, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, taccess,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_QUEUE_FAMILY_IGNORED);

    const qv_rect2d &vp = params->viewport;
    VkViewport viewport = {};
    viewport.x = (float) vp.x0;
    viewport.y = (float) vp.y0;
    viewport.width = (float) (vp.x1 - vp.x0);
    viewport.height = (float) (vp.y1 - vp.y0);
    viewport.minDepth = 0.0f;
    viewport.maxDepth = 0.0f;
    vk->CmdSetViewport(cmd->buf, 0, 1, &viewport);

    const qv_rect2d &sc = params->scissors;
    VkRect2D scissor = {};
    scissor.offset = { sc.x0, sc.y0 };
    // The rectangle must have x1 >= x0 and y1 >= y0, since a negative difference would turn into a
    // huge unsigned extent.
    scissor.extent = { (uint32_t) (sc.x1 - sc.x0), (uint32_t) (sc.y1 - sc.y0) };
    vk->CmdSetScissor(cmd->buf, 0, 1, &scissor);

    VkRenderingAttachmentInfoKHR color = {};
    color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO_KHR;
    color.imageView = target_vk->view;
    color.imageLayout = target_vk->layout;
    // Without `load_target` the old contents become undefined over the whole render area,
    // including pixels the draw does not touch.
    color.loadOp = pp.load_target ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;

    VkRenderingInfoKHR rinfo = {};
    rinfo.sType = VK_STRUCTURE_TYPE_RENDERING_INFO_KHR;
    rinfo.renderArea.extent = { (uint32_t) target->params.w, (uint32_t) target->params.h };
    rinfo.layerCount = 1;
    rinfo.colorAttachmentCount = 1;
    rinfo.pColorAttachments = &color;

    vk->CmdBeginRenderingKHR(cmd->buf, &rinfo);
    if (ibuf)
        vk->CmdDrawIndexed(cmd->buf, (uint32_t) params->vertex_count, 1, 0, 0, 0);
    else
        vk->CmdDraw(cmd->buf, (uint32_t) params->vertex_count, 1, 0, 0);
    vk->CmdEndRenderingKHR(cmd->buf);
}

} // namespace

void vk_pass_run(qv_gpu gpu, const qv_pass_run_params *params)
{
    qv_pass_vk *pass = pass_vk_of(params->pass);
    const qv_pass_params &pp = pass->params;
    const bool raster = pp.type == QV_PASS_RASTER;
    vk_ctx *vk = vk_gpu_of(gpu)->vk;

    // Vertices or indices in host memory cannot be bound, so the helper takes over the run before
    // this function has touched constants, sets or commands.
    if (raster && (params->vertex_data || params->index_data)) {
        qv_pass_run_vbo(gpu, params);
        return;
    }

    // Constants and the wait for a set come before the command is begun, so a run dropped at
    // either point leaves no half-recorded command behind.
    if (!update_constants(gpu, pass, params->constant_data))
        return;

    const int num_desc = std::max(pp.num_descriptors, 0);
    const bool use_sets = num_desc && !pass->use_pushd;
    if (use_sets && !wait_for_free_set(gpu, pass))
        return;

    vk_cmd *cmd = vk_gpu_begin_cmd(gpu, raster ? GRAPHICS : COMPUTE, "vk_pass_run", params->timer);
    if (!cmd)
        return;

    VkDescriptorSet set = VK_NULL_HANDLE;
    // A set is taken only once the command exists, because the command's callback is what gives it
    // back. Taken any earlier, it would be lost if beginning the command failed.
    if (use_sets) {
        // Picks the lowest free set: a mask of 0xFFF8 gives index 3 and becomes 0xFFF0. The count
        // of trailing zeros is undefined for 0, which wait_for_free_set has ruled out, and
        // callbacks in the meantime only add bits.
        const int idx = __builtin_ctz(pass->dmask.load());
        pass->dmask.fetch_and((uint16_t) ~(1u << idx));
        set = pass->dss[idx];
        vk_cmd_callback(cmd, vk_pass_release_ds, pass, reinterpret_cast<void *>((uintptr_t) idx));
    }

    for (int i = 0; i < num_desc; i++)
        bind_descriptor(gpu, cmd, pass, set, i, params->desc_bindings[i]);

    const VkPipelineBindPoint bind_point = pass_bind_point(pp.type);
    // The update must come before the set is bound: changing a bound set would invalidate the
    // command buffer. The set was free, so no earlier command is still reading it.
    if (use_sets)
        vk->UpdateDescriptorSets(vk->dev, (uint32_t) num_desc, pass->dswrite, 0, nullptr);
    // `pipe` is null in a pass with constants until a run brings values other than those from
    // creation; `base` holds the creation values and is used until then.
    vk->CmdBindPipeline(cmd->buf, bind_point, pass->pipe ? pass->pipe : pass->base);
    if (use_sets) {
        vk->CmdBindDescriptorSets(cmd->buf, bind_point, pass->pipeLayout, 0, 1, &set, 0,
                                  nullptr);
    }
    if (num_desc && pass->use_pushd) {
        // The writes are copied into the command buffer by this call, so the scratch arrays can be
        // reused by the next run.
        vk->CmdPushDescriptorSetKHR(cmd->buf, bind_point, pass->pipeLayout, 0,
                                    (uint32_t) num_desc, pass->dswrite);
    }
    if (pp.push_constants_size) {
        vk->CmdPushConstants(cmd->buf, pass->pipeLayout, pass_stages(pp.type), 0,
                             (uint32_t) pp.push_constants_size, params->push_constants);
    }

    if (raster) {
        record_draw(gpu, cmd, pass, params);
    } else {
        vk->CmdDispatch(cmd->buf, (uint32_t) params->compute_groups[0],
                        (uint32_t) params->compute_groups[1], (uint32_t) params->compute_groups[2]);
    }

    // What the shader wrote may be read by the host next.
    for (int i = 0; i < num_desc; i++) {
        const qv_desc &desc = pp.descriptors[i];
        const bool gpu_writable = desc.type == QV_DESC_STORAGE_BUFFER ||
                                  desc.type == QV_DESC_STORAGE_TEXEL_BUFFER;
        // Uniform buffers and read-only storage buffers are skipped because the shader cannot have
        // changed them. The flush is recorded after the draw or dispatch, as it has to cover that
        // work's writes.
        if (is_buffer_desc(desc.type) && gpu_writable && desc.access != QV_DESC_ACCESS_READONLY) {
            qv_buf buf = static_cast<qv_buf>(params->desc_bindings[i].object);
            vk_buf_flush(gpu, cmd, buf, 0, buf->params.size);
        }
    }

    vk_gpu_end_cmd(gpu, cmd, true);
}
