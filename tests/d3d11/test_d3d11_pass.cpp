// Direct3D 11 passes on the stand-in: input layouts and blend states, the
// order of a run's bind and unbind calls, UAV slots of raster passes, the
// vertex streams as runs use them, shadowed uniform buffers, and passes made
// from the "QVD3D" blob of an earlier pass (valid and damaged).
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/d3d11.h>

#include "d3d11/common.h"
#include "d3d11/d3d11_fixture.h"

namespace {

// Values of the published API, written out so that a wrong mapping in the
// backend cannot hide behind the same header constant.
constexpr int dxgi_r32g32b32a32_float = 2;
constexpr int dxgi_r32g32_float = 16;
constexpr int dxgi_r8g8b8a8_unorm = 28;
constexpr int dxgi_r16_uint = 57;
constexpr int d3d11_blend_zero = 1, d3d11_blend_one = 2, d3d11_blend_src_alpha = 5,
              d3d11_blend_inv_src_alpha = 6;
constexpr int d3d11_blend_op_add = 1;
constexpr int d3d11_topology_trianglelist = 4, d3d11_topology_trianglestrip = 5;

class D3D11PassRun : public D3d11Test {
protected:
    // The base SetUp has to come first, since create() and logs belong to it. A failed ASSERT here
    // is a fatal failure in SetUp, so GoogleTest skips the test body and no test runs with a null
    // gpu or format.
    void SetUp() override
    {
        D3d11Test::SetUp();
        ASSERT_NE(create(), nullptr) << logs.dump();
        // The member gpu hides the base class function of the same name, hence the qualified call.
        gpu = D3d11Test::gpu();
        rgba8 = qv_find_named_fmt(gpu, "rgba8");
        vec2 = qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2);
        ASSERT_TRUE(rgba8 && vec2);
    }

    // Reaches the backend's own state behind the public handle, so that tests can compare recorded
    // pointers with its sampler table and its vertex and index streams.
    qv_gpu_d3d11 *priv() { return d3d11_gpu_of(gpu); }

    // Makes a 4x4 rgba8 texture without initial data. Callers check the result for null and
    // destroy it themselves.
    qv_tex make_tex(bool sampleable, bool renderable)
    {
        qv_tex_params tp = {};
        tp.w = tp.h = 4;
        tp.format = rgba8;
        tp.sampleable = sampleable;
        tp.renderable = renderable;
        return qv_tex_create(gpu, &tp);
    }

    // A raster pass with one vec2 attribute at location 0, stride 8.
    qv_pass make_raster(const char *frag, const qv_desc *descs, int num_descs,
                        const uint8_t *cache = nullptr, size_t cache_len = 0,
                        const qv_blend_params *blend = nullptr)
    {
        // The attribute lives in the fixture, not on this function's stack, so the address stored
        // in pp stays valid after the return. Each call overwrites it, as do the tests that fill
        // it with a format of their own.
        attrib = { "pos", vec2, 0, 0 };
        qv_pass_params pp = {};
        pp.type = QV_PASS_RASTER;
        pp.descriptors = descs;
        pp.num_descriptors = num_descs;
        pp.glsl_shader = frag;
        pp.vertex_shader = vert_glsl;
        pp.vertex_attribs = &attrib;
        pp.num_vertex_attribs = 1;
        pp.vertex_stride = 8;
        pp.target_format = rgba8;
        pp.blend_params = blend;
        // Blending reads what the target already holds, so a pass with blend parameters has to
        // load it. Without them the old contents are not asked for.
        pp.load_target = blend != nullptr;
        pp.cached_program = cache;
        pp.cached_program_len = cache_len;
        return qv_pass_create(gpu, &pp);
    }

    // Copies the bytes out of the pass, so the blob can outlive it: some tests destroy the pass
    // first and then build others from the copy.
    static std::vector<uint8_t> blob_of(qv_pass pass)
    {
        return std::vector<uint8_t>(pass->params.cached_program,
                                    pass->params.cached_program + pass->params.cached_program_len);
    }

    // Takes the single vec2 at location 0 that make_raster describes. It has no outputs besides
    // the position, so fragment shaders paired with it cannot read varyings.
    static constexpr const char *vert_glsl = "#version 450\n"
                                             "layout(location = 0) in vec2 pos;\n"
                                             "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n";
    // Uses no resources, so passes made with it take a null descriptor list and a count of 0.
    static constexpr const char *white_glsl = "#version 450\n"
                                              "layout(location = 0) out vec4 color;\n"
                                              "void main() { color = vec4(1.0); }\n";

    qv_gpu gpu = nullptr;
    qv_fmt rgba8 = nullptr, vec2 = nullptr;
    // Backing store for pp.vertex_attribs; see make_raster.
    qv_vertex_attrib attrib = {};
};

// A slot of a recorded binding list (the stand-in trims trailing empty ones).
template <typename T>
T *slot_or_null(const std::vector<T *> &slots, size_t i)
{
    // An index past the trimmed end reads as null, the same as a slot that was recorded empty, so
    // callers need not check the length first.
    return i < slots.size() ? slots[i] : nullptr;
}

// The calls of the pipeline stages, in order (the stream's maps and the
// info-queue traffic left out).
std::vector<std::string> pipeline_calls()
{
    // Matched case-sensitively at the start of the recorded text. "Draw" therefore also takes in
    // DrawIndexed, while Map, CreateBuffer and UpdateSubresource match no entry and drop out.
    static const char *const prefixes[] = { "IA", "VS", "RS", "PS", "OM", "Draw", "CS",
                                            "Dispatch" };
    std::vector<std::string> out;
    for (const std::string &c : standin::world().calls) {
        for (const char *p : prefixes) {
            // rfind with position 0 can only match at the start of the string, which makes it a
            // prefix test. The break keeps a call from being added twice.
            if (c.rfind(p, 0) == 0) {
                out.push_back(c);
                break;
            }
        }
    }
    return out;
}

// The locations 0, 2 and 5 leave gaps on purpose: the semantic index has to come from the location
// and not from the position in the array. The third attribute, for instance, is at array index 2
// but must become TEXCOORD5.
TEST_F(D3D11PassRun, InputLayoutHasOneTexcoordElementPerAttribute)
{
    const char *vert = R"(#version 450
layout(location = 0) in vec2 pos;
layout(location = 2) in vec4 weights;
layout(location = 5) in vec4 tint;
layout(location = 0) out vec4 v;
void main() { gl_Position = vec4(pos, 0.0, 1.0); v = weights * tint; }
)";
    const char *frag = R"(#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 color;
void main() { color = v; }
)";
    qv_fmt rgba32f = qv_find_named_fmt(gpu, "rgba32f");
    ASSERT_NE(rgba32f, nullptr);
    ASSERT_TRUE(rgba8->caps & QV_FMT_CAP_VERTEX);
    // Tightly packed: the vec2 takes bytes 0 to 7, the four floats 8 to 23 and the four bytes of
    // tint 24 to 27, which gives the stride of 28 set below.
    const qv_vertex_attrib attribs[] = {
        { "pos", vec2, 0, 0 },
        { "weights", rgba32f, 8, 2 },
        { "tint", rgba8, 24, 5 },
    };
    qv_pass_params pp = {};
    pp.type = QV_PASS_RASTER;
    pp.glsl_shader = frag;
    pp.vertex_shader = vert;
    pp.vertex_attribs = attribs;
    pp.num_vertex_attribs = 3;
    pp.vertex_stride = 28;
    pp.target_format = rgba8;
    qv_pass pass = qv_pass_create(gpu, &pp);
    ASSERT_NE(pass, nullptr) << logs.dump();

    // Reads back the descriptions that the input layout was created with, so the test sees what
    // reached Direct3D and not the backend's own idea of it.
    const std::vector<D3D11_INPUT_ELEMENT_DESC> elems =
        standin::layout_elements(d3d11_pass_of(pass)->layout);
    struct want {
        UINT index;
        int format;
        UINT offset;
    };
    const want wants[] = {
        { 0, dxgi_r32g32_float, 0 },
        { 2, dxgi_r32g32b32a32_float, 8 },
        { 5, dxgi_r8g8b8a8_unorm, 24 },
    };
    // Has to be fatal: the loop below uses the index of elems for wants as well, which has exactly
    // three entries.
    ASSERT_EQ(elems.size(), 3u);
    for (size_t i = 0; i < elems.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(elems[i].SemanticName, "TEXCOORD");
        EXPECT_EQ(elems[i].SemanticIndex, wants[i].index);
        EXPECT_EQ((int) elems[i].Format, wants[i].format);
        EXPECT_EQ(elems[i].InputSlot, 0u);
        EXPECT_EQ(elems[i].AlignedByteOffset, wants[i].offset);
        EXPECT_EQ((int) elems[i].InputSlotClass, 0); // D3D11_INPUT_PER_VERTEX_DATA
        EXPECT_EQ(elems[i].InstanceDataStepRate, 0u);
    }
    qv_pass_destroy(gpu, &pass);
}

// Checks the pass without blending first, then four factor combinations. The expected values are
// plain numbers, so they are compared after a cast from the Direct3D enums.
TEST_F(D3D11PassRun, BlendFactorsMapToDirect3D)
{
    struct blend_case {
        qv_blend_params qv;
        int src, dst, src_a, dst_a; // D3D11_BLEND values
    };
    // Each row shifts the four factors by one place, so every factor appears once in every
    // position. A source swapped with a destination, or colour with alpha, thus shows up in each
    // row, as no row repeats a factor.
    const blend_case cases[] = {
        { { QV_BLEND_ZERO, QV_BLEND_ONE, QV_BLEND_SRC_ALPHA, QV_BLEND_ONE_MINUS_SRC_ALPHA },
          d3d11_blend_zero, d3d11_blend_one, d3d11_blend_src_alpha, d3d11_blend_inv_src_alpha },
        { { QV_BLEND_ONE, QV_BLEND_SRC_ALPHA, QV_BLEND_ONE_MINUS_SRC_ALPHA, QV_BLEND_ZERO },
          d3d11_blend_one, d3d11_blend_src_alpha, d3d11_blend_inv_src_alpha, d3d11_blend_zero },
        { { QV_BLEND_SRC_ALPHA, QV_BLEND_ONE_MINUS_SRC_ALPHA, QV_BLEND_ZERO, QV_BLEND_ONE },
          d3d11_blend_src_alpha, d3d11_blend_inv_src_alpha, d3d11_blend_zero, d3d11_blend_one },
        { { QV_BLEND_ONE_MINUS_SRC_ALPHA, QV_BLEND_ZERO, QV_BLEND_ONE, QV_BLEND_SRC_ALPHA },
          d3d11_blend_inv_src_alpha, d3d11_blend_zero, d3d11_blend_one, d3d11_blend_src_alpha },
    };
    // Without blend parameters: blending off, all four channels written.
    qv_pass plain = make_raster(white_glsl, nullptr, 0);
    ASSERT_NE(plain, nullptr) << logs.dump();
    D3D11_BLEND_DESC bd = {};
    ASSERT_TRUE(standin::state_desc(d3d11_pass_of(plain)->bstate, &bd));
    EXPECT_FALSE(bd.AlphaToCoverageEnable);
    EXPECT_FALSE(bd.IndependentBlendEnable);
    EXPECT_FALSE(bd.RenderTarget[0].BlendEnable);
    EXPECT_EQ(bd.RenderTarget[0].RenderTargetWriteMask, 0xF);
    // The blob comes from the pass without blending and is given to every blended pass below.
    // Their blend state must therefore come from their own parameters and not from the blob.
    const std::vector<uint8_t> blob = blob_of(plain);
    qv_pass_destroy(gpu, &plain);

    for (const blend_case &c : cases) {
        // The source factor differs in each row, so its number is enough to name the failing case.
        SCOPED_TRACE(c.src);
        qv_pass pass = make_raster(white_glsl, nullptr, 0, blob.data(), blob.size(), &c.qv);
        ASSERT_NE(pass, nullptr) << logs.dump();
        ASSERT_TRUE(standin::state_desc(d3d11_pass_of(pass)->bstate, &bd));
        // With IndependentBlendEnable off, Direct3D applies the first entry to all render targets,
        // so the other seven need no check.
        const D3D11_RENDER_TARGET_BLEND_DESC &rt = bd.RenderTarget[0];
        EXPECT_FALSE(bd.AlphaToCoverageEnable);
        EXPECT_FALSE(bd.IndependentBlendEnable);
        EXPECT_TRUE(rt.BlendEnable);
        EXPECT_EQ((int) rt.SrcBlend, c.src);
        EXPECT_EQ((int) rt.DestBlend, c.dst);
        EXPECT_EQ((int) rt.SrcBlendAlpha, c.src_a);
        EXPECT_EQ((int) rt.DestBlendAlpha, c.dst_a);
        EXPECT_EQ((int) rt.BlendOp, d3d11_blend_op_add);
        EXPECT_EQ((int) rt.BlendOpAlpha, d3d11_blend_op_add);
        EXPECT_EQ(rt.RenderTargetWriteMask, 0xF);
        qv_pass_destroy(gpu, &pass);
    }
}

// A fragment shader with a texture, a uniform block and a storage buffer.
const char *full_frag = R"(#version 450
layout(location = 0) out vec4 color;
layout(binding = 0) uniform sampler2D tex;
layout(binding = 1, std140) uniform Block { vec4 tint; };
layout(binding = 2, std430) buffer Hits { uint hits[]; };
void main()
{
    atomicAdd(hits[0], 1u);
    color = texture(tex, vec2(0.5)) * tint;
}
)";

// The order here is also the order of the desc_bindings array of a run: entry 0 is the texture, 1
// the uniform buffer, 2 the storage buffer. The names and binding numbers match the declarations
// in full_frag.
const qv_desc full_descs[] = {
    { "tex", QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READWRITE },
    { "Block", QV_DESC_UNIFORM_BUFFER, 1, QV_DESC_ACCESS_READWRITE },
    { "Hits", QV_DESC_STORAGE_BUFFER, 2, QV_DESC_ACCESS_READWRITE },
};

// Runs one pass that has one resource of each kind, then looks at three things in turn: the
// sequence of calls, the state as it was at the draw, and the state left behind after the run.
TEST_F(D3D11PassRun, RasterRunBindsInOrderAndUnbindsEverything)
{
    qv_pass pass = make_raster(full_frag, full_descs, 3);
    ASSERT_NE(pass, nullptr) << logs.dump();
    const qv_pass_d3d11 *pd = d3d11_pass_of(pass);
    // One register of each kind is assumed by the rest of the test: by the counts in the expected
    // calls and by the reads of element 0 of the scratch arrays at the end.
    ASSERT_EQ(pd->main.cbvs.num, 1);
    ASSERT_EQ(pd->main.srvs.num, 1);
    ASSERT_EQ(pd->main.samplers.num, 1);
    ASSERT_EQ(pd->uavs.num, 1);

    qv_tex tex = make_tex(true, false), target = make_tex(false, true);
    qv_buf_params bp = {};
    bp.size = 16;
    bp.uniform = true;
    qv_buf ubo = qv_buf_create(gpu, &bp);
    // Clears the uniform flag and the size, so that the second buffer is a storage buffer only.
    bp = {};
    bp.size = 64;
    bp.storable = true;
    qv_buf ssbo = qv_buf_create(gpu, &bp);
    ASSERT_TRUE(tex && target && ubo && ssbo) << logs.dump();

    qv_desc_binding binds[3] = {};
    binds[0].object = tex;
    binds[0].sample_mode = QV_TEX_SAMPLE_NEAREST;
    binds[0].address_mode = QV_TEX_ADDRESS_REPEAT;
    binds[1].object = ubo;
    binds[2].object = ssbo;
    // One triangle with corners (-1,-1), (3,-1) and (-1,3), large enough to cover the whole
    // clip-space square from -1 to 1.
    const float verts[6] = { -1, -1, 3, -1, -1, 3 };
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.desc_bindings = binds;
    rp.target = target;
    rp.vertex_count = 3;
    rp.vertex_data = verts;
    // Both rectangles are given as corners, not as origin and size. The viewport from (0,1) to
    // (4,3) must therefore arrive as width 4 and height 3 - 1 = 2, while the scissor keeps its
    // corners 1,1,3,2 unchanged.
    rp.viewport = { 0, 1, 4, 3 };
    rp.scissors = { 1, 1, 3, 2 };
    // Drops the calls made while creating the pass and resources, so the list compared below holds
    // those of the run alone.
    standin::clear_calls();
    qv_pass_run(gpu, &rp);

    // The topology is the pass's (a list here); strip passes are below.
    const std::vector<std::string> want = {
        "IASetVertexBuffers(0,1,0)",
        "IASetInputLayout",
        "IASetPrimitiveTopology(" + std::to_string(d3d11_topology_trianglelist) + ")",
        "VSSetShader",
        "RSSetState",
        "RSSetViewports(1)",
        "RSSetScissorRects(1)",
        "PSSetShader",
        "PSSetConstantBuffers(0,1)",
        "PSSetShaderResources(0,1)",
        "PSSetSamplers(0,1)",
        "OMSetBlendState",
        "OMSetDepthStencilState",
        "OMSetRenderTargetsAndUnorderedAccessViews(1,1,1)",
        "Draw(3)",
        "PSSetConstantBuffers(0,1)",
        "PSSetShaderResources(0,1)",
        "PSSetSamplers(0,1)",
        "OMSetRenderTargetsAndUnorderedAccessViews(0,1,1)",
    };
    // The whole vector is compared, so a missing, extra or moved call fails. The last four entries
    // are the unbinding: they repeat the slot ranges of the binds, and the final one passes 0
    // render targets but keeps UAV start slot 1, so that it clears the slot the storage buffer was
    // in.
    EXPECT_EQ(pipeline_calls(), want) << logs.dump();

    ASSERT_EQ(standin::draws().size(), 1u);
    // The record holds the bindings at the moment of the draw. In its stages array, index 0 is the
    // vertex shader, 1 the pixel shader and 2 the compute shader.
    const standin::draw_record d = standin::draws()[0];
    // UAV slot 0 belongs to the render target: the pass's first UAV is u1,
    // in the pixel shader's text as well.
    EXPECT_NE(standin::world().last_hlsl[1].find("register(u1)"), std::string::npos)
        << standin::world().last_hlsl[1];
    // Two entries for a single UAV: slot 0 is counted but stays empty because render targets and
    // pixel shader UAVs share one range of output slots.
    ASSERT_EQ(d.uavs_ps.size(), 2u);
    EXPECT_EQ(d.uavs_ps[0], nullptr);
    EXPECT_EQ(d.uavs_ps[1], d3d11_buf_of(ssbo)->raw_uav);
    EXPECT_EQ(d.rtv, d3d11_tex_of(target)->rtv);
    ASSERT_EQ(d.stages[1].cbvs.size(), 1u);
    EXPECT_EQ(d.stages[1].cbvs[0], d3d11_buf_of(ubo)->buf);
    ASSERT_EQ(d.stages[1].srvs.size(), 1u);
    EXPECT_EQ(d.stages[1].srvs[0], d3d11_tex_of(tex)->srv);
    ASSERT_EQ(d.stages[1].samplers.size(), 1u);
    // Samplers are shared objects of the device, looked up by sample mode and address mode, so the
    // expected pointer can be taken straight from the table.
    EXPECT_EQ(d.stages[1].samplers[0],
              priv()->samplers[QV_TEX_SAMPLE_NEAREST][QV_TEX_ADDRESS_REPEAT]);
    EXPECT_EQ(d.stages[1].shader, pd->ps);
    EXPECT_EQ(d.stages[0].shader, pd->vs);
    EXPECT_FLOAT_EQ(d.viewport.TopLeftX, 0.0f);
    EXPECT_FLOAT_EQ(d.viewport.TopLeftY, 1.0f);
    EXPECT_FLOAT_EQ(d.viewport.Width, 4.0f);
    EXPECT_FLOAT_EQ(d.viewport.Height, 2.0f);
    EXPECT_FLOAT_EQ(d.viewport.MinDepth, 0.0f);
    EXPECT_FLOAT_EQ(d.viewport.MaxDepth, 1.0f);
    EXPECT_EQ(d.scissor.left, 1);
    EXPECT_EQ(d.scissor.top, 1);
    EXPECT_EQ(d.scissor.right, 3);
    EXPECT_EQ(d.scissor.bottom, 2);

    // Taken after the run, unlike d, so it shows what a later pass would inherit. Trailing empty
    // slots are trimmed, so a loop below may have nothing to visit, which also means unbound.
    const standin::draw_record now = standin::current_binds();
    EXPECT_EQ(now.rtv, nullptr);
    for (ID3D11UnorderedAccessView *u : now.uavs_ps)
        EXPECT_EQ(u, nullptr);
    for (ID3D11Buffer *b : now.stages[1].cbvs)
        EXPECT_EQ(b, nullptr);
    for (ID3D11ShaderResourceView *s : now.stages[1].srvs)
        EXPECT_EQ(s, nullptr);
    for (ID3D11SamplerState *s : now.stages[1].samplers)
        EXPECT_EQ(s, nullptr);
    // The scratch arrays are zero again.
    EXPECT_EQ(pd->cbv_ptrs[0], nullptr);
    // These arrays belong to the pass and are reused by its runs, so a pointer left in one could
    // reach a later run. They have to be read before the pass is destroyed, as pd points into it.
    EXPECT_EQ(pd->srv_ptrs[0], nullptr);
    EXPECT_EQ(pd->sampler_ptrs[0], nullptr);
    EXPECT_EQ(pd->uav_ptrs[0], nullptr);

    qv_buf_destroy(gpu, &ubo);
    qv_buf_destroy(gpu, &ssbo);
    qv_tex_destroy(gpu, &tex);
    qv_tex_destroy(gpu, &target);
    qv_pass_destroy(gpu, &pass);
}

TEST_F(D3D11PassRun, TriangleStripAndIndexBufferDrawIndexed)
{
    // Filled in by hand because make_raster has no way to set the primitive type.
    qv_pass_params pp = {};
    attrib = { "pos", vec2, 0, 0 };
    pp.type = QV_PASS_RASTER;
    pp.glsl_shader = white_glsl;
    pp.vertex_shader = vert_glsl;
    pp.vertex_attribs = &attrib;
    pp.num_vertex_attribs = 1;
    pp.vertex_stride = 8;
    pp.vertex_type = QV_PRIM_TRIANGLE_STRIP;
    pp.target_format = rgba8;
    qv_pass pass = qv_pass_create(gpu, &pp);
    ASSERT_NE(pass, nullptr) << logs.dump();

    const float verts[8] = { -1, -1, 1, -1, -1, 1, 1, 1 };
    // With index_offset 2 the leading 9 is skipped and the four indices 0, 1, 2, 3 are read,
    // ending exactly at byte 2 + 4 * 2 = 10, the size of the buffer. If the offset were lost, the
    // draw would start at the 9.
    const uint16_t idx[5] = { 9, 0, 1, 2, 3 }; // read from byte 2
    qv_buf_params bp = {};
    bp.size = sizeof(verts);
    bp.drawable = true;
    bp.initial_data = verts;
    qv_buf vb = qv_buf_create(gpu, &bp);
    // Only the size and data change; the drawable flag carries over, as it covers index buffers as
    // well as vertex buffers.
    bp.size = sizeof(idx);
    bp.initial_data = idx;
    qv_buf ib = qv_buf_create(gpu, &bp);
    qv_tex target = make_tex(false, true);
    ASSERT_TRUE(vb && ib && target) << logs.dump();

    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.target = target;
    // With an index buffer this is the number of indices to draw, and it is what the record holds
    // in d.a below.
    rp.vertex_count = 4;
    rp.vertex_buf = vb;
    rp.buf_offset = 8;
    rp.index_buf = ib;
    rp.index_offset = 2;
    rp.index_fmt = QV_INDEX_U16;
    standin::clear_calls();
    qv_pass_run(gpu, &rp);

    EXPECT_TRUE(standin::has_call("IASetPrimitiveTopology(" +
                                  std::to_string(d3d11_topology_trianglestrip) + ")"));
    // GPU buffers need no stream.
    EXPECT_EQ(standin::count_calls("Map("), 0);
    ASSERT_EQ(standin::draws().size(), 1u) << logs.dump();
    const standin::draw_record d = standin::draws()[0];
    // The presence of an index buffer selects the indexed draw. Offsets of both buffers must reach
    // the bind calls in bytes, as given in the run parameters.
    EXPECT_EQ(d.kind, "DrawIndexed");
    EXPECT_EQ(d.a, 4u);
    EXPECT_EQ(d.vb, d3d11_buf_of(vb)->buf);
    EXPECT_EQ(d.vb_stride, 8u);
    EXPECT_EQ(d.vb_offset, 8u);
    EXPECT_EQ(d.ib, d3d11_buf_of(ib)->buf);
    EXPECT_EQ((int) d.ib_format, dxgi_r16_uint);
    EXPECT_EQ(d.ib_offset, 2u);

    qv_buf_destroy(gpu, &vb);
    qv_buf_destroy(gpu, &ib);
    qv_tex_destroy(gpu, &target);
    qv_pass_destroy(gpu, &pass);
}

// Follows the stream's write position over three runs: append, append again, then start over when
// the rest of the buffer is too small.
TEST_F(D3D11PassRun, HostVerticesStreamThroughOneGrowingBuffer)
{
    qv_pass pass = make_raster(white_glsl, nullptr, 0);
    qv_tex target = make_tex(false, true);
    ASSERT_TRUE(pass && target) << logs.dump();

    // 768 vertices of 8 bytes: 6 KiB per run.
    struct run_case {
        uint8_t fill;
        UINT offset;
        const char *map;
        int creates; // CreateBuffer calls of the run
    };
    // The buffer holds 16384 bytes. Run 1 fills 0 to 6143 and run 2 fills 6144 to 12287. Run 3
    // would end at 18432, past the end, so it maps with DISCARD and goes back to offset 0.
    // NO_OVERWRITE promises the driver that bytes of earlier draws are left alone, which holds
    // only while the stream appends.
    const run_case runs[] = {
        { 0x11, 0, "Map(NO_OVERWRITE)", 1 },
        { 0x22, 6144, "Map(NO_OVERWRITE)", 0 },
        { 0x33, 0, "Map(DISCARD)", 0 },
    };
    std::vector<uint8_t> verts(6144);
    for (const run_case &r : runs) {
        SCOPED_TRACE(r.offset);
        // A different fill for each run lets the memcmp below tell this run's bytes from older
        // ones. In run 3 the bytes at offset 0 must be 0x33 and no longer the 0x11 of run 1.
        std::fill(verts.begin(), verts.end(), r.fill);
        standin::clear_calls();
        qv_pass_run_params rp = {};
        rp.pass = pass;
        rp.target = target;
        rp.vertex_count = 768;
        rp.vertex_data = verts.data();
        qv_pass_run(gpu, &rp);

        // Only the first run may create the buffer; later runs reuse it, even when they start
        // over.
        EXPECT_EQ(standin::count_calls("CreateBuffer("), r.creates);
        EXPECT_EQ(standin::count_calls("Map("), 1);
        EXPECT_TRUE(standin::has_call(r.map));
        // Must be fatal, because back() on an empty list is undefined behaviour.
        ASSERT_FALSE(standin::draws().empty()) << logs.dump();
        const standin::draw_record d = standin::draws().back();
        EXPECT_EQ(d.kind, "Draw");
        EXPECT_EQ(d.a, 768u);
        EXPECT_EQ(d.vb, priv()->vbuf.buf);
        EXPECT_EQ(d.vb_offset, r.offset);
        const standin::resource_view v = standin::inspect(priv()->vbuf.buf);
        EXPECT_EQ(v.width, 16384u);
        // Direct3D 11 needs dynamic usage together with CPU write access for a buffer that is
        // mapped with DISCARD or NO_OVERWRITE.
        EXPECT_EQ(v.usage, D3D11_USAGE_DYNAMIC);
        EXPECT_EQ(v.cpu, (UINT) D3D11_CPU_ACCESS_WRITE);
        // Tested as a single bit, unlike the CPU flags above, since the same stream can also be
        // bound as an index buffer, as the next test shows.
        EXPECT_TRUE(v.bind & D3D11_BIND_VERTEX_BUFFER);
        EXPECT_EQ(0, memcmp(v.bytes->data() + r.offset, verts.data(), verts.size()));
    }
    qv_tex_destroy(gpu, &target);
    qv_pass_destroy(gpu, &pass);
}

// At 10_0 and above indices follow the vertices in the vertex stream, from
// the vertices' size rounded up to 4 bytes.
TEST_F(D3D11PassRun, HostIndicesFollowTheRoundedVertices)
{
    // The shared placement checked below applies only from this feature level up, so a lower one
    // has to stop the test here.
    ASSERT_GE(priv()->fl, D3D11_FL_10_0);
    // A two-byte vertex format is used because three such vertices take 6 bytes, which is not a
    // multiple of 4. With the usual vec2 the data would be 24 bytes and the rounding could not be
    // seen.
    qv_fmt rg8 = qv_find_named_fmt(gpu, "rg8");
    ASSERT_NE(rg8, nullptr);
    ASSERT_TRUE(rg8->caps & QV_FMT_CAP_VERTEX);
    attrib = { "pos", rg8, 0, 0 };
    qv_pass_params pp = {};
    pp.type = QV_PASS_RASTER;
    pp.glsl_shader = white_glsl;
    pp.vertex_shader = vert_glsl;
    pp.vertex_attribs = &attrib;
    pp.num_vertex_attribs = 1;
    pp.vertex_stride = 2;
    pp.target_format = rgba8;
    qv_pass pass = qv_pass_create(gpu, &pp);
    qv_tex target = make_tex(false, true);
    ASSERT_TRUE(pass && target) << logs.dump();

    const uint8_t verts[6] = { 1, 2, 3, 4, 5, 6 }; // 3 vertices, 6 bytes
    const uint16_t idx[3] = { 2, 0, 1 };
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.target = target;
    rp.vertex_count = 3;
    rp.vertex_data = verts;
    rp.index_data = idx;
    rp.index_fmt = QV_INDEX_U16;
    standin::clear_calls();
    qv_pass_run(gpu, &rp);

    EXPECT_EQ(standin::count_calls("Map("), 1); // one upload of both chunks
    // The separate index stream must not even be created when the indices travel with the
    // vertices.
    EXPECT_EQ(priv()->ibuf.buf, nullptr);
    ASSERT_EQ(standin::draws().size(), 1u) << logs.dump();
    const standin::draw_record d = standin::draws()[0];
    EXPECT_EQ(d.kind, "DrawIndexed");
    EXPECT_EQ(d.vb, priv()->vbuf.buf);
    EXPECT_EQ(d.ib, priv()->vbuf.buf);
    EXPECT_EQ(d.vb_offset, 0u);
    EXPECT_EQ(d.vb_stride, 2u);
    // 6 bytes of vertices rounded up to a multiple of 4 give 8, so the indices occupy bytes 8 to
    // 13.
    EXPECT_EQ(d.ib_offset, 8u);
    // Bytes 6 and 7 are padding between the two chunks and are left out of the comparisons, since
    // their content does not matter.
    const std::vector<uint8_t> &bytes = *standin::inspect(d.vb).bytes;
    EXPECT_EQ(0, memcmp(bytes.data(), verts, sizeof(verts)));
    EXPECT_EQ(0, memcmp(bytes.data() + 8, idx, sizeof(idx)));

    qv_tex_destroy(gpu, &target);
    qv_pass_destroy(gpu, &pass);
}

// A uniform buffer that is also host writable keeps its data on the CPU side, and a run that binds
// it copies the data over with UpdateSubresource. The test runs the pass before the first write
// and then twice after it.
TEST_F(D3D11PassRun, ShadowedUniformBufferUploadsAtEveryBind)
{
    const char *frag = R"(#version 450
layout(location = 0) out vec4 color;
layout(binding = 0, std140) uniform Block { vec4 tint; float extra; };
void main() { color = tint * extra; }
)";
    const qv_desc desc = { "Block", QV_DESC_UNIFORM_BUFFER, 0, QV_DESC_ACCESS_READWRITE };
    qv_pass pass = make_raster(frag, &desc, 1);
    qv_tex target = make_tex(false, true);
    qv_buf_params bp = {};
    // The block needs 16 bytes for tint and 4 for extra, so 20 in all.
    bp.size = 20;
    bp.uniform = bp.host_writable = true;
    qv_buf ubo = qv_buf_create(gpu, &bp);
    ASSERT_TRUE(pass && target && ubo) << logs.dump();
    ID3D11Buffer *cb = d3d11_buf_of(ubo)->buf;
    // Direct3D 11 wants constant buffer sizes in multiples of 16, so the 20 bytes requested become
    // 32.
    EXPECT_EQ(standin::buffer_width(cb), 32u);

    const float verts[6] = { -1, -1, 3, -1, -1, 3 };
    qv_desc_binding bind = {};
    bind.object = ubo;
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.desc_bindings = &bind;
    rp.target = target;
    rp.vertex_count = 3;
    rp.vertex_data = verts;

    // Never written: nothing to upload.
    standin::clear_calls();
    qv_pass_run(gpu, &rp);
    EXPECT_EQ(standin::count_calls("UpdateSubresource"), 0);

    const float tint[4] = { 1, 2, 3, 4 };
    qv_buf_write(gpu, ubo, 0, tint, sizeof(tint));
    // The GPU copy is brought up to date only by a bind.
    EXPECT_EQ(standin::inspect(cb).bytes->at(0), 0);
    // The second round has no write in between and still expects one upload: the backend does not
    // track whether the shadow changed since the last bind, only whether it was ever written.
    for (int run = 0; run < 2; run++) {
        standin::clear_calls();
        qv_pass_run(gpu, &rp);
        EXPECT_EQ(standin::count_calls("UpdateSubresource"), 1) << run;
        // Only the 16 bytes of tint are compared, since extra was not written.
        EXPECT_EQ(0, memcmp(standin::inspect(cb).bytes->data(), tint, sizeof(tint)));
        ASSERT_FALSE(standin::draws().empty());
        EXPECT_EQ(slot_or_null(standin::draws().back().stages[1].cbvs, 0), cb);
    }

    qv_buf_destroy(gpu, &ubo);
    qv_tex_destroy(gpu, &target);
    qv_pass_destroy(gpu, &pass);
}

// A pass made from an earlier pass's blob compiles nothing, takes
// max_binding from its descriptors and binds like the fresh pass.
TEST_F(D3D11PassRun, CachedPassesBindLikeFreshOnes)
{
    // Binding 3 has no descriptor; the descriptors end at binding 2.
    const char *frag = R"(#version 450
layout(location = 0) out vec4 color;
layout(binding = 0) uniform sampler2D tex;
layout(binding = 3) uniform sampler2D orphan;
layout(binding = 1, std140) uniform Block { vec4 tint; };
layout(binding = 2, std430) buffer Hits { uint hits[]; };
void main()
{
    atomicAdd(hits[0], 1u);
    color = texture(tex, vec2(0.5)) * tint + texture(orphan, vec2(0.5));
}
)";
    // Shares full_descs with the earlier test, which fits because the shader uses the same names
    // and bindings; only orphan has no entry there.
    qv_pass fresh = make_raster(frag, full_descs, 3);
    ASSERT_NE(fresh, nullptr) << logs.dump();
    const std::vector<uint8_t> blob = blob_of(fresh);
    // Taken after the fresh pass was compiled, so any compile for the cached one shows as a
    // difference.
    const int compiles = standin::world().compile_count;
    logs.clear();
    standin::clear_calls();
    qv_pass cached = make_raster(frag, full_descs, 3, blob.data(), blob.size());
    ASSERT_NE(cached, nullptr) << logs.dump();
    EXPECT_EQ(standin::world().compile_count, compiles);
    EXPECT_FALSE(standin::has_call("D3DCompile"));
    EXPECT_GE(logs.find("Using cached DXBC shaders", QV_LOG_DEBUG), 0) << logs.dump();
    // The shader itself goes up to binding 3, but the value must be 2, the highest binding among
    // the descriptors.
    EXPECT_EQ(d3d11_pass_of(cached)->max_binding, 2);
    // A pass made from a blob offers the same bytes again, so a caller can store the blob of
    // either pass.
    EXPECT_EQ(blob_of(cached), blob);

    qv_tex tex = make_tex(true, false), target = make_tex(false, true);
    qv_buf_params bp = {};
    bp.size = 16;
    bp.uniform = true;
    qv_buf ubo = qv_buf_create(gpu, &bp);
    bp = {};
    bp.size = 64;
    bp.storable = true;
    qv_buf ssbo = qv_buf_create(gpu, &bp);
    ASSERT_TRUE(tex && target && ubo && ssbo) << logs.dump();
    qv_desc_binding binds[3] = {};
    binds[0].object = tex;
    binds[0].sample_mode = QV_TEX_SAMPLE_LINEAR;
    binds[0].address_mode = QV_TEX_ADDRESS_MIRROR;
    binds[1].object = ubo;
    binds[2].object = ssbo;
    const float verts[6] = { -1, -1, 3, -1, -1, 3 };

    standin::draw_record rec[2];
    std::vector<std::string> calls[2];
    // Both passes run with the same resources, so equal bindings mean equal pointers and the
    // records can be compared directly.
    const qv_pass passes[2] = { fresh, cached };
    for (int i = 0; i < 2; i++) {
        qv_pass_run_params rp = {};
        rp.pass = passes[i];
        rp.desc_bindings = binds;
        rp.target = target;
        rp.vertex_count = 3;
        rp.vertex_data = verts;
        standin::clear_calls();
        qv_pass_run(gpu, &rp);
        ASSERT_FALSE(standin::draws().empty()) << logs.dump();
        // Copied out, so that it stays available after the next round clears and records anew.
        rec[i] = standin::draws().back();
        calls[i] = pipeline_calls();
        // The stream offset differs between the two runs.
        ASSERT_FALSE(calls[i].empty());
        // Checks slot 0 and the count of 1, then cuts the text down to the name. What is left out
        // is the stream offset, the one argument that may differ, so the two lists can be compared
        // as a whole below.
        EXPECT_EQ(calls[i][0].rfind("IASetVertexBuffers(0,1,", 0), 0u);
        calls[i][0] = "IASetVertexBuffers";
    }
    EXPECT_EQ(calls[0], calls[1]);
    // Covers the vertex and pixel stages, the two a raster pass uses.
    for (int s = 0; s < 2; s++) {
        EXPECT_EQ(rec[0].stages[s].cbvs, rec[1].stages[s].cbvs) << s;
        EXPECT_EQ(rec[0].stages[s].srvs, rec[1].stages[s].srvs) << s;
        EXPECT_EQ(rec[0].stages[s].samplers, rec[1].stages[s].samplers) << s;
    }
    EXPECT_EQ(rec[0].uavs_ps, rec[1].uavs_ps);
    // The orphan register is empty, the texture's carries its view.
    const std::vector<ID3D11ShaderResourceView *> &srvs = rec[1].stages[1].srvs;
    int found = 0;
    // Counts matches over all registers and does not assume which register the compiler gave to
    // tex. Exactly one match also shows that the texture was not bound in place of orphan.
    for (ID3D11ShaderResourceView *v : srvs)
        found += v == d3d11_tex_of(tex)->srv;
    EXPECT_EQ(found, 1);
    // Two registers, although the descriptors name one texture: the cached pass keeps the place of
    // orphan, so the registers still agree with the compiled code.
    EXPECT_EQ(d3d11_pass_of(cached)->main.srvs.num, 2);

    qv_buf_destroy(gpu, &ubo);
    qv_buf_destroy(gpu, &ssbo);
    qv_tex_destroy(gpu, &tex);
    qv_tex_destroy(gpu, &target);
    qv_pass_destroy(gpu, &fresh);
    qv_pass_destroy(gpu, &cached);
}

TEST_F(D3D11PassRun, CachedComputePassKeepsItsWorkGroupBuffer)
{
    // HLSL has no built-in value for gl_NumWorkGroups, so the counts have to reach the shader
    // through a constant buffer that the backend adds by itself. This shader reads it so that the
    // pass needs that buffer.
    const char *comp = R"(#version 450
layout(local_size_x = 1) in;
layout(binding = 0, rgba8) writeonly uniform image2D img;
void main() { imageStore(img, ivec2(0), vec4(gl_NumWorkGroups, 1.0) / 255.0); }
)";
    const qv_desc desc = { "img", QV_DESC_STORAGE_IMAGE, 0, QV_DESC_ACCESS_WRITEONLY };
    qv_pass_params pp = {};
    pp.type = QV_PASS_COMPUTE;
    pp.descriptors = &desc;
    pp.num_descriptors = 1;
    pp.glsl_shader = comp;
    qv_pass fresh = qv_pass_create(gpu, &pp);
    ASSERT_NE(fresh, nullptr) << logs.dump();
    const std::vector<uint8_t> blob = blob_of(fresh);
    const int compiles = standin::world().compile_count;
    logs.clear();
    // All other parameters stay as they were for the fresh pass; only the blob is added, and it
    // has to stay alive until qv_pass_create returns.
    pp.cached_program = blob.data();
    pp.cached_program_len = blob.size();
    qv_pass cached = qv_pass_create(gpu, &pp);
    ASSERT_NE(cached, nullptr) << logs.dump();
    EXPECT_EQ(standin::world().compile_count, compiles);
    EXPECT_GE(logs.find("Using cached DXBC shader", QV_LOG_DEBUG), 0) << logs.dump();
    const qv_pass_d3d11 *pd = d3d11_pass_of(cached);
    // This must be known without translating the shader again. If it were lost with the blob, the
    // cached pass would have no buffer to fill and the shader would read an unbound register.
    EXPECT_TRUE(pd->num_workgroups_used);
    ASSERT_NE(pd->num_workgroups_buf, nullptr);
    // Three 32-bit counts take 12 bytes, rounded up to the 16 that a constant buffer needs.
    EXPECT_EQ(standin::buffer_width(pd->num_workgroups_buf), 16u);
    EXPECT_EQ(standin::inspect(pd->num_workgroups_buf).bind, (UINT) D3D11_BIND_CONSTANT_BUFFER);
    EXPECT_EQ(standin::inspect(pd->num_workgroups_buf).usage, D3D11_USAGE_DEFAULT);
    EXPECT_EQ(pd->max_binding, 0);
    EXPECT_EQ(blob_of(cached), blob);

    qv_tex_params tp = {};
    tp.w = tp.h = 2;
    tp.format = rgba8;
    tp.storable = true;
    qv_tex out = qv_tex_create(gpu, &tp);
    ASSERT_NE(out, nullptr);
    qv_desc_binding bind = {};
    bind.object = out;
    std::vector<std::string> calls[2];
    const qv_pass passes[2] = { fresh, cached };
    for (int i = 0; i < 2; i++) {
        qv_pass_run_params rp = {};
        rp.pass = passes[i];
        rp.desc_bindings = &bind;
        // The x count differs from the other two, so a mixed-up order would be noticed in the
        // buffer and in the Dispatch arguments.
        rp.compute_groups[0] = 3;
        rp.compute_groups[1] = rp.compute_groups[2] = 1;
        standin::clear_calls();
        qv_pass_run(gpu, &rp);
        calls[i] = pipeline_calls();
        ASSERT_FALSE(standin::draws().empty());
        const standin::draw_record d = standin::draws().back();
        EXPECT_EQ(d.kind, "Dispatch");
        EXPECT_EQ(d.a, 3u);
        const qv_pass_d3d11 *p = d3d11_pass_of(passes[i]);
        // In the register list an entry of -2 marks the work-group buffer in place of a
        // descriptor. The loop finds that register; wg stays -1 if there is none, and the
        // ASSERT_GE below stops the test before it is used as an index.
        int wg = -1;
        for (int r = 0; r < p->main.cbvs.num; r++)
            wg = p->main.cbvs[r] == -2 ? r : wg;
        ASSERT_GE(wg, 0);
        ASSERT_GT((int) d.stages[2].cbvs.size(), wg);
        EXPECT_EQ(d.stages[2].cbvs[wg], p->num_workgroups_buf);
        ASSERT_FALSE(d.uavs_cs.empty());
        EXPECT_EQ(d.uavs_cs[0], d3d11_tex_of(out)->uav);
        // The buffer must hold 3, 1, 1 and a zero in the padding word. For the dispatch to see
        // these counts, the run has to fill the buffer before it issues the call.
        uint32_t groups[4] = {};
        memcpy(groups, standin::inspect(p->num_workgroups_buf).bytes->data(), 16);
        EXPECT_EQ(groups[0], 3u);
        EXPECT_EQ(groups[1], 1u);
        EXPECT_EQ(groups[3], 0u);
    }
    EXPECT_EQ(calls[0], calls[1]);
    const std::vector<std::string> want = {
        "CSSetShader",
        "CSSetConstantBuffers(0,1)",
        "CSSetUnorderedAccessViews(0,1)",
        "Dispatch(3,1,1)",
        "CSSetConstantBuffers(0,1)",
        "CSSetUnorderedAccessViews(0,1)",
    };
    // The lists were already found equal, so checking one against the expected text covers both
    // passes. The last two calls unbind the constant buffer and the UAV after the dispatch.
    EXPECT_EQ(calls[1], want);

    qv_tex_destroy(gpu, &out);
    qv_pass_destroy(gpu, &fresh);
    qv_pass_destroy(gpu, &cached);
}

// A damaged blob is ignored: the pass is translated again, and stores the
// same blob a fresh pass stores.
TEST_F(D3D11PassRun, DamagedBlobIsIgnoredAndCompiledAgain)
{
    // Serves as the reference: each damaged blob starts as a copy of this one, and each recompiled
    // pass must store exactly these bytes again.
    qv_pass fresh = make_raster(full_frag, full_descs, 3);
    ASSERT_NE(fresh, nullptr) << logs.dump();
    const std::vector<uint8_t> blob = blob_of(fresh);
    qv_pass_destroy(gpu, &fresh);
    // Keeps the edits below within the vector. The furthest one writes 8 bytes at offset 72, so it
    // ends at byte 79.
    ASSERT_GT(blob.size(), 80u);

    struct damage {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> apply;
    };
    // memcpy writes the number at any byte offset without alignment or aliasing problems. The
    // vector is not grown, so the caller has to keep the offset in range.
    auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
    auto put64 = [](std::vector<uint8_t> &b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); };
    // Each entry breaks one thing. The count and the code size are set to the largest value of
    // their type, so a reader that adds them to an offset without care would wrap around and
    // accept them. The last two leave the bytes intact but cut the length: by a single byte, and
    // down to 40, short of the fields edited at 56 and 72.
    const damage damages[] = {
        { "magic", [](std::vector<uint8_t> &b) { b[0] ^= 0x20; } },
        { "version", [](std::vector<uint8_t> &b) { b[8] ^= 1; } },
        { "key", [](std::vector<uint8_t> &b) { b[20] ^= 0x80; } },
        { "work-group flag", [](std::vector<uint8_t> &b) { b[24] = 2; } },
        { "list count", [&](std::vector<uint8_t> &b) { put32(b, 28, 0xFFFFFFFFu); } },
        { "code size", [&](std::vector<uint8_t> &b) { put64(b, 56, ~0ull); } },
        { "compute code in a raster blob", [&](std::vector<uint8_t> &b) { put64(b, 72, 4); } },
        { "truncated", [](std::vector<uint8_t> &b) { b.pop_back(); } },
        { "header only", [](std::vector<uint8_t> &b) { b.resize(40); } },
    };
    for (const damage &dmg : damages) {
        SCOPED_TRACE(dmg.what);
        // A new copy for each case, so that the damages do not add up.
        std::vector<uint8_t> bad = blob;
        dmg.apply(bad);
        const int compiles = standin::world().compile_count;
        logs.clear();
        qv_pass pass = make_raster(full_frag, full_descs, 3, bad.data(), bad.size());
        ASSERT_NE(pass, nullptr) << logs.dump();
        // One compile for the vertex shader and one for the pixel shader. Fewer would mean that
        // part of the damaged blob was used.
        EXPECT_EQ(standin::world().compile_count, compiles + 2);
        // Searches for the part that the raster and compute messages have in common; -1 means not
        // found. The log was cleared just before the pass was created, so older messages cannot
        // match.
        EXPECT_EQ(logs.find_part("Using cached DXBC"), -1);
        EXPECT_EQ(blob_of(pass), blob);
        EXPECT_NE(d3d11_pass_of(pass)->ps, nullptr);
        qv_pass_destroy(gpu, &pass);
    }
}

} // namespace
