// Direct3D 11 passes and swapchain on the stand-in: the streaming buffers,
// binding and unbinding of a run, the work-group-count buffer, cached DXBC,
// and the swap chain's output configurations with their HDR10 metadata.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include <vorerovez/d3d11.h>

#include "d3d11/common.h"
#include "swapchain.h"
#include "d3d11/d3d11_fixture.h"

namespace {

// A created object on the stand-in, with the GPU's private part at hand.
class D3D11Fixture : public D3d11Test {
protected:
    // The base SetUp has to run first, because create() and D3d11Test::gpu() belong to it. A
    // failed assertion here is fatal, so the test body does not run and the tests may use gpu
    // without checking it.
    void SetUp() override
    {
        D3d11Test::SetUp();
        ASSERT_NE(create(), nullptr) << logs.dump();
        // The member gpu hides the base class's method of the same name, so the call has to be
        // qualified.
        gpu = D3d11Test::gpu();
    }

    // Looks the private part up from gpu on each call, so it is usable only once SetUp has filled
    // gpu in.
    qv_gpu_d3d11 *priv() { return d3d11_gpu_of(gpu); }

    qv_gpu gpu = nullptr;
};

// A slot of a recorded binding list (the stand-in trims trailing empty ones).
template <typename T>
T *slot(const std::vector<T *> &slots, int i)
{
    // An index past the end reads as nullptr, so a trimmed slot and a recorded empty one compare
    // alike. Tests can then ask for a register without knowing how long the list is.
    return i < (int) slots.size() ? slots[i] : nullptr;
}

// ---------------------------------------------------------------------------
// Streams

using D3D11Stream = D3D11Fixture;

// Uploads four chunks in a row to one stream and checks, after each, where the chunk went, how
// large the buffer is and how it was mapped. The steps depend on each other: each starts from the
// fill level the previous one left.
TEST_F(D3D11Stream, AppendsThenDiscardsAndGrowsByDoubling)
{
    // Held by reference, so the checks below see the new size and buffer after the stream has
    // grown.
    d3d11_stream &vbuf = priv()->vbuf;
    std::vector<uint8_t> data(6144, 0x5a);

    // One upload and the state expected after it. After two chunks 12288 bytes are used, and a
    // third would end at 18432, past 16384, so it returns to offset 0 with DISCARD. For 40960
    // bytes the size doubles from 16384 through 32768 to 65536; that buffer is new, so it is
    // mapped with NO_OVERWRITE at offset 0.
    struct step {
        uint32_t size;
        uint32_t offset;
        uint64_t buf_size;
        const char *map;
    };
    // 6 KiB chunks fill a 16 KiB stream twice, the third recycles it; 40 KiB
    // doubles it to 64 KiB.
    const step steps[] = {
        { 6144, 0, 16384, "Map(NO_OVERWRITE)" },
        { 6144, 6144, 16384, "Map(NO_OVERWRITE)" },
        { 6144, 0, 16384, "Map(DISCARD)" },
        { 40960, 0, 65536, "Map(NO_OVERWRITE)" },
    };
    std::vector<uint8_t> big(40960, 0x33);
    for (const step &s : steps) {
        // The call log is emptied for each step; otherwise a Map recorded by an earlier step would
        // satisfy the has_call check.
        standin::clear_calls();
        // The offset starts at 99, which no step expects, so an upload that forgets to write it
        // back is noticed.
        d3d11_stream_chunk chunk = { s.size == 40960 ? big.data() : data.data(), s.size, 99 };
        ASSERT_TRUE(d3d11_stream_upload(gpu, &vbuf, &chunk, 1)) << logs.dump();
        EXPECT_EQ(chunk.offset, s.offset);
        EXPECT_EQ(vbuf.size, s.buf_size);
        EXPECT_EQ(standin::buffer_width(vbuf.buf), s.buf_size);
        EXPECT_EQ(standin::inspect(vbuf.buf).usage, D3D11_USAGE_DYNAMIC);
        EXPECT_TRUE(standin::has_call(s.map)) << s.size << " at " << s.offset;
        const std::vector<uint8_t> &bytes = *standin::inspect(vbuf.buf).bytes;
        // The two fill bytes differ, so checking the first and last byte of the range shows that
        // this step's data arrived, and arrived whole at both ends.
        EXPECT_EQ(bytes[s.offset], s.size == 40960 ? 0x33 : 0x5a);
        EXPECT_EQ(bytes[s.offset + s.size - 1], s.size == 40960 ? 0x33 : 0x5a);
    }
}

// Three chunks go up in one call. The first takes 6 bytes and is padded to 8, the empty one is
// given offset 8 without moving the end, and the third therefore lands at 8 as well.
TEST_F(D3D11Stream, ChunksAreAlignedAndEmptyOnesTakeNoRoom)
{
    d3d11_stream &vbuf = priv()->vbuf;
    const uint8_t a[6] = { 1, 2, 3, 4, 5, 6 };
    const uint16_t idx[3] = { 0, 1, 2 };
    d3d11_stream_chunk chunks[3] = { { a, 6, 0 }, { nullptr, 0, 0 }, { idx, 6, 0 } };
    ASSERT_TRUE(d3d11_stream_upload(gpu, &vbuf, chunks, 3));
    EXPECT_EQ(chunks[0].offset, 0u);
    EXPECT_EQ(chunks[1].offset, 8u);
    EXPECT_EQ(chunks[2].offset, 8u);
    // The fill level counts the padding too: 6 rounded up to 8, twice, gives 16.
    EXPECT_EQ(vbuf.used, 16u);
    const std::vector<uint8_t> &bytes = *standin::inspect(vbuf.buf).bytes;
    EXPECT_EQ(0, memcmp(bytes.data(), a, 6));
    EXPECT_EQ(0, memcmp(bytes.data() + 8, idx, 6));
}

TEST_F(D3D11Stream, RefusesMoreThanTheBufferLimit)
{
    d3d11_stream &ibuf = priv()->ibuf;
    std::vector<uint8_t> data(16);
    // Only 16 bytes stand behind this chunk although it claims 4 more than the limit, so the
    // upload must refuse on the size alone, before it reads any data.
    d3d11_stream_chunk chunk = { data.data(), (uint32_t) (gpu->limits.max_buf_size + 4), 0 };
    // If the limit plus 4 does not fit in 32 bits, the cast above has wrapped to a small size and
    // the chunk would no longer test the limit.
    if (gpu->limits.max_buf_size + 4 > UINT32_MAX)
        GTEST_SKIP() << "limit beyond a chunk size";
    EXPECT_FALSE(d3d11_stream_upload(gpu, &ibuf, &chunk, 1));
    EXPECT_GE(logs.find("Streaming buffer is too large", QV_LOG_ERROR), 0) << logs.dump();
    // Nothing in this test has used the index stream before, so a null buffer shows that the
    // refusal came before any buffer was created.
    EXPECT_EQ(ibuf.buf, nullptr);
}

// ---------------------------------------------------------------------------
// Passes

const char *vert_glsl = R"(#version 450
layout(location = 0) in vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); }
)";

// Binding 3 has no descriptor: its register binds nothing.
const char *frag_glsl = R"(#version 450
layout(location = 0) out vec4 color;
layout(binding = 0) uniform sampler2D tex;
layout(binding = 3) uniform sampler2D orphan;
layout(binding = 1, std140) uniform Block { vec4 tint; };
void main() { color = texture(tex, vec2(0.5)) * tint + texture(orphan, vec2(0.5)); }
)";

// Reading gl_NumWorkGroups is the point of this shader: HLSL has no such built-in, so the pass has
// to supply the counts through a constant buffer of its own.
const char *comp_glsl = R"(#version 450
layout(local_size_x = 1) in;
layout(binding = 0, rgba8) writeonly uniform image2D img;
void main() { imageStore(img, ivec2(0), vec4(gl_NumWorkGroups, 1.0) / 255.0); }
)";

// Adds the two formats and a raster pass builder that the pass tests share.
class D3D11Pass : public D3D11Fixture {
protected:
    void SetUp() override
    {
        D3D11Fixture::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the lookups below would go on with a null gpu.
        if (HasFatalFailure())
            return;
        rgba8 = qv_find_named_fmt(gpu, "rgba8");
        vec2 = qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2);
        ASSERT_TRUE(rgba8 && vec2);
    }

    // Builds the raster pass from the two shaders above, either from source or, when a cache is
    // given, from an earlier pass's cached_program. The caller checks the result for null and
    // destroys the pass.
    qv_pass make_raster(const uint8_t *cache = nullptr, size_t cache_len = 0)
    {
        // Static, so the pointer stored in the parameters stays good after this method returns.
        // The order matters to the tests: tex is descriptor 0 and Block is descriptor 1, and the
        // register lists refer to those indices.
        static const qv_desc descs[] = {
            { "tex", QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READWRITE },
            { "Block", QV_DESC_UNIFORM_BUFFER, 1, QV_DESC_ACCESS_READWRITE },
        };
        // Kept in a member rather than a local for the same reason: the parameters hold its
        // address.
        attrib = { "pos", vec2, 0, 0 };
        qv_pass_params pp = {};
        pp.type = QV_PASS_RASTER;
        pp.descriptors = descs;
        pp.num_descriptors = 2;
        pp.glsl_shader = frag_glsl;
        pp.vertex_shader = vert_glsl;
        pp.vertex_attribs = &attrib;
        pp.num_vertex_attribs = 1;
        // One vertex is a single vec2, two floats of 4 bytes each.
        pp.vertex_stride = 8;
        pp.target_format = rgba8;
        pp.cached_program = cache;
        pp.cached_program_len = cache_len;
        return qv_pass_create(gpu, &pp);
    }

    qv_fmt rgba8 = nullptr, vec2 = nullptr;
    qv_vertex_attrib attrib = {};
};

// Follows one raster run from start to end: the draw record holds what was bound at the moment of
// the draw, and current_binds() what is left once the run has returned.
TEST_F(D3D11Pass, RasterRunBindsEveryRegisterAndUnbindsAfter)
{
    qv_pass pass = make_raster();
    ASSERT_NE(pass, nullptr) << logs.dump();
    qv_pass_d3d11 *pd = d3d11_pass_of(pass);

    qv_tex_params tp = {};
    tp.w = tp.h = 4;
    tp.format = rgba8;
    tp.sampleable = tp.renderable = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    qv_tex target = qv_tex_create(gpu, &tp);
    qv_buf_params bp = {};
    bp.size = 16;
    // host_writable is what allows the qv_buf_write below.
    bp.uniform = bp.host_writable = true;
    qv_buf ubo = qv_buf_create(gpu, &bp);
    ASSERT_TRUE(tex && target && ubo);
    const float tint[4] = { 1, 2, 3, 4 };
    qv_buf_write(gpu, ubo, 0, tint, sizeof(tint));

    qv_desc_binding binds[2] = {};
    binds[0].object = tex;
    binds[0].sample_mode = QV_TEX_SAMPLE_LINEAR;
    binds[0].address_mode = QV_TEX_ADDRESS_MIRROR;
    binds[1].object = ubo;
    // One triangle with corners (-1,-1), (3,-1) and (-1,3), large enough to cover the whole clip
    // space.
    const float verts[6] = { -1, -1, 3, -1, -1, 3 };
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.desc_bindings = binds;
    rp.target = target;
    rp.vertex_count = 3;
    rp.vertex_data = verts;
    // The rectangle is given by its corners, x0, y0, x1, y1, while D3D11 takes an origin and a
    // size: x from 1 to 3 becomes TopLeftX 1 and Width 2.
    rp.viewport = { 1, 0, 3, 4 };
    qv_pass_run(gpu, &rp);

    ASSERT_EQ(standin::draws().size(), 1u) << logs.dump();
    const standin::draw_record d = standin::draws()[0];
    EXPECT_EQ(d.kind, "Draw");
    EXPECT_EQ(d.a, 3u);
    EXPECT_EQ(d.vb, priv()->vbuf.buf);
    EXPECT_EQ(d.vb_stride, 8u);
    EXPECT_EQ(d.rtv, d3d11_tex_of(target)->rtv);
    EXPECT_EQ(d.blend, pd->bstate);
    EXPECT_FLOAT_EQ(d.viewport.TopLeftX, 1.0f);
    EXPECT_FLOAT_EQ(d.viewport.Width, 2.0f);
    EXPECT_FLOAT_EQ(d.viewport.Height, 4.0f);
    // The run sets no scissor rectangle, so the full target is expected: right edge 4, the
    // target's width, and not 3, the viewport's edge.
    EXPECT_EQ(d.scissor.right, 4);
    // The data is looked up at the recorded offset, since the stream may place the vertices
    // anywhere in its buffer.
    EXPECT_EQ(0, memcmp(standin::inspect(priv()->vbuf.buf).bytes->data() + d.vb_offset, verts,
                        sizeof(verts)));

    // Pixel stage: the texture at its register with its sampler, the
    // orphan register empty, the shadowed uniform buffer uploaded.
    const standin::stage_binds &ps = d.stages[1];
    // Both calls start at register 0 and cover two registers, because tex and orphan each take one
    // even though only tex has a descriptor.
    EXPECT_TRUE(standin::has_call("PSSetShaderResources(0,2)"));
    EXPECT_TRUE(standin::has_call("PSSetSamplers(0,2)"));
    ASSERT_EQ(pd->main.srvs.num, 2);
    // Which of the two registers tex gets is up to the shader translation, so the test finds it
    // out. An entry of srvs is the descriptor's index for that register, here 0 for tex, and -1
    // where no descriptor belongs to it.
    const int tex_reg = pd->main.srvs[0] == 0 ? 0 : 1;
    EXPECT_EQ(pd->main.srvs[1 - tex_reg], -1);
    EXPECT_EQ(slot(ps.srvs, tex_reg), d3d11_tex_of(tex)->srv);
    EXPECT_EQ(slot(ps.srvs, 1 - tex_reg), nullptr);
    // The sampler expected for linear sampling with mirrored addressing, the modes set on
    // binds[0].
    EXPECT_EQ(slot(ps.samplers, tex_reg), priv()->samplers[1][2]);
    EXPECT_EQ(slot(ps.samplers, 1 - tex_reg), nullptr);
    ID3D11Buffer *cb = d3d11_buf_of(ubo)->buf;
    EXPECT_EQ(slot(ps.cbvs, 0), cb);
    // tint was written before the run, so finding it in the D3D11 buffer shows that the run passed
    // the contents on.
    EXPECT_EQ(0, memcmp(standin::inspect(cb).bytes->data(), tint, sizeof(tint)));

    // Nothing may stay bound after a run. D3D11 does not let a resource be bound for reading and
    // for output at once, so a leftover view could get in the way of the next pass that uses the
    // same texture or buffer in the other role.
    const standin::draw_record now = standin::current_binds();
    for (ID3D11ShaderResourceView *srv : now.stages[1].srvs)
        EXPECT_EQ(srv, nullptr);
    for (ID3D11Buffer *b : now.stages[1].cbvs)
        EXPECT_EQ(b, nullptr);
    EXPECT_EQ(now.rtv, nullptr);

    qv_buf_destroy(gpu, &ubo);
    qv_tex_destroy(gpu, &tex);
    qv_tex_destroy(gpu, &target);
    qv_pass_destroy(gpu, &pass);
}

// Creates the same pass twice, the second time from the first one's blob, and checks that no
// shader is compiled and that the registers map to the same descriptors.
TEST_F(D3D11Pass, CachedProgramSkipsTranslationAndBindsTheSame)
{
    qv_pass first = make_raster();
    ASSERT_NE(first, nullptr) << logs.dump();
    ASSERT_GT(first->params.cached_program_len, 80u);
    // Copied out of the pass, so the bytes do not depend on how long the pass keeps its own.
    const std::vector<uint8_t> blob(first->params.cached_program,
                                    first->params.cached_program + first->params.cached_program_len);
    // Taken after the first pass was built, so any increase would come from the second.
    const int compiles = standin::world().compile_count;

    qv_pass second = make_raster(blob.data(), blob.size());
    ASSERT_NE(second, nullptr) << logs.dump();
    EXPECT_EQ(standin::world().compile_count, compiles);
    EXPECT_GE(logs.find("Using cached DXBC shaders", QV_LOG_DEBUG), 0);
    const qv_pass_d3d11 *a = d3d11_pass_of(first), *b = d3d11_pass_of(second);
    // The run binds by these lists, so they have to survive the trip through the blob. The count
    // is asserted first because the loop indexes both lists with it.
    ASSERT_EQ(a->main.srvs.num, b->main.srvs.num);
    for (int i = 0; i < a->main.srvs.num; i++)
        EXPECT_EQ(a->main.srvs[i], b->main.srvs[i]);
    ASSERT_EQ(a->main.cbvs.num, b->main.cbvs.num);
    for (int i = 0; i < a->main.cbvs.num; i++)
        EXPECT_EQ(a->main.cbvs[i], b->main.cbvs[i]);
    // A pass made from a blob hands out the same bytes again, so a caller can store whatever the
    // newest pass offers.
    EXPECT_EQ(std::vector<uint8_t>(b->params.cached_program,
                                   b->params.cached_program + b->params.cached_program_len),
              blob);

    qv_pass_destroy(gpu, &first);
    qv_pass_destroy(gpu, &second);
}

// A blob that lacks one stage must not yield a pass without that stage. It is treated as no cache
// at all, and creation still succeeds.
TEST_F(D3D11Pass, CachedProgramWithoutPixelCodeIsRecompiled)
{
    qv_pass first = make_raster();
    ASSERT_NE(first, nullptr) << logs.dump();
    std::vector<uint8_t> blob(first->params.cached_program,
                              first->params.cached_program + first->params.cached_program_len);
    qv_pass_destroy(gpu, &first);

    // Drop the pixel code: the header says 0 bytes, the blob ends early.
    uint64_t frag_size = 0;
    // The 8 bytes at offset 64 hold the pixel code's size. It is read before being zeroed because
    // it also tells how much to cut off the end, where the pixel code lies.
    memcpy(&frag_size, blob.data() + 64, 8);
    memset(blob.data() + 64, 0, 8);
    blob.resize(blob.size() - frag_size);

    const int compiles = standin::world().compile_count;
    qv_pass second = make_raster(blob.data(), blob.size());
    ASSERT_NE(second, nullptr) << logs.dump();
    // Two compiles rather than one: the vertex shader is compiled again too, although its code was
    // still in the blob.
    EXPECT_EQ(standin::world().compile_count, compiles + 2);
    EXPECT_NE(d3d11_pass_of(second)->ps, nullptr);
    qv_pass_destroy(gpu, &second);
}

// Runs one compute pass three times and counts the UpdateSubresource calls, which shows whether
// the buffer with the work-group counts was rewritten or left as it was.
TEST_F(D3D11Pass, WorkGroupCountIsWrittenOnlyWhenItChanges)
{
    qv_desc desc = { "img", QV_DESC_STORAGE_IMAGE, 0, QV_DESC_ACCESS_WRITEONLY };
    qv_pass_params pp = {};
    pp.type = QV_PASS_COMPUTE;
    pp.descriptors = &desc;
    pp.num_descriptors = 1;
    pp.glsl_shader = comp_glsl;
    qv_pass pass = qv_pass_create(gpu, &pp);
    ASSERT_NE(pass, nullptr) << logs.dump();
    const qv_pass_d3d11 *pd = d3d11_pass_of(pass);
    // Without this flag and the buffer the loop below would have nothing to inspect, so both are
    // asserted first.
    ASSERT_TRUE(pd->num_workgroups_used);
    ASSERT_NE(pd->num_workgroups_buf, nullptr);

    qv_tex_params tp = {};
    tp.w = tp.h = 2;
    tp.format = qv_find_named_fmt(gpu, "rgba8");
    tp.storable = true;
    qv_tex out = qv_tex_create(gpu, &tp);
    ASSERT_NE(out, nullptr) << logs.dump();
    qv_desc_binding bind = {};
    bind.object = out;

    struct run {
        int groups[3];
        int updates; // UpdateSubresource calls the run makes
    };
    // The first run writes because the buffer does not hold these counts yet, the second repeats
    // them and writes nothing, and the third changes only z from 4 to 5, which shows that the last
    // component takes part in the comparison.
    const run runs[] = { { { 2, 3, 4 }, 1 }, { { 2, 3, 4 }, 0 }, { { 2, 3, 5 }, 1 } };
    for (const run &r : runs) {
        // Emptied per run, so the count below covers this run alone.
        standin::clear_calls();
        qv_pass_run_params rp = {};
        rp.pass = pass;
        rp.desc_bindings = &bind;
        memcpy(rp.compute_groups, r.groups, sizeof(r.groups));
        qv_pass_run(gpu, &rp);
        EXPECT_EQ(standin::count_calls("UpdateSubresource"), r.updates);
        // D3D11 constant buffers come in multiples of 16 bytes, so the three counts are followed
        // by a fourth word, expected to be zero. The contents are checked on the run without an
        // update as well: they must still match.
        uint32_t stored[4] = {};
        memcpy(stored, standin::inspect(pd->num_workgroups_buf).bytes->data(), 16);
        EXPECT_EQ(stored[0], (uint32_t) r.groups[0]);
        EXPECT_EQ(stored[2], (uint32_t) r.groups[2]);
        EXPECT_EQ(stored[3], 0u);

        ASSERT_FALSE(standin::draws().empty()) << logs.dump();
        // The newest record belongs to this run, whether or not those of earlier runs are still
        // listed.
        const standin::draw_record d = standin::draws().back();
        EXPECT_EQ(d.kind, "Dispatch");
        EXPECT_EQ(d.c, (UINT) r.groups[2]);
        int wg_reg = -1;
        // In cbvs an entry of -2 marks the register that takes the work-group counts instead of a
        // descriptor. If none is found, wg_reg stays -1 and the assertion below stops the test.
        for (int i = 0; i < pd->main.cbvs.num; i++)
            wg_reg = pd->main.cbvs[i] == -2 ? i : wg_reg;
        ASSERT_GE(wg_reg, 0);
        EXPECT_EQ(slot(d.stages[2].cbvs, wg_reg), pd->num_workgroups_buf);
        EXPECT_EQ(slot(d.uavs_cs, 0), d3d11_tex_of(out)->uav);
    }
    // Checked once after the last run: the storage image must not stay bound for writing.
    const standin::draw_record now = standin::current_binds();
    for (ID3D11UnorderedAccessView *uav : now.uavs_cs)
        EXPECT_EQ(uav, nullptr);

    qv_tex_destroy(gpu, &out);
    qv_pass_destroy(gpu, &pass);
}

// Where host and buffer indices go at each feature level, and what the
// 9_x levels refuse.
TEST(D3D11PassLevels, IndicesFollowTheFeatureLevel)
{
    // Where the draw is expected to find its indices: behind the vertices in the vertex stream, in
    // the index stream, in the caller's own buffer, or nowhere because the run is refused.
    enum ib_kind { IB_NONE, IB_VERTEX_STREAM, IB_INDEX_STREAM, IB_BUFFER };
    // One run at one feature level. A null error means the draw must happen; otherwise the text
    // must be logged and no draw recorded.
    struct level_case {
        int level;
        bool index_buf; // else host indices
        qv_index_format fmt;
        ib_kind ib;
        UINT ib_offset;
        const char *error;
    };
    // Three 8-byte vertices: the indices start at byte 24 of a shared stream.
    const level_case cases[] = {
        { 0xA000, false, QV_INDEX_U16, IB_VERTEX_STREAM, 24, nullptr },
        { 0xA000, false, QV_INDEX_U32, IB_VERTEX_STREAM, 24, nullptr },
        { 0xA000, true, QV_INDEX_U32, IB_BUFFER, 4, nullptr },
        { 0x9300, false, QV_INDEX_U16, IB_INDEX_STREAM, 0, nullptr },
        { 0x9300, false, QV_INDEX_U32, IB_INDEX_STREAM, 0, nullptr },
        { 0x9300, true, QV_INDEX_U16, IB_NONE, 0, "Index buffers are unsupported in FL9_x" },
        { 0x9100, false, QV_INDEX_U16, IB_INDEX_STREAM, 0, nullptr },
        { 0x9100, false, QV_INDEX_U32, IB_NONE, 0, "32-bit index format is unsupported in FL9_1" },
    };
    // Uses no textures or buffers, so the cases differ only in the feature level and in where the
    // indices come from.
    const char *frag = "#version 450\nlayout(location = 0) out vec4 color;\n"
                       "void main() { color = vec4(1.0); }\n";
    const float verts[6] = { -1, -1, 3, -1, -1, 3 };
    const uint16_t idx16[3] = { 2, 1, 0 };
    const uint32_t idx32[4] = { 0, 2, 1, 0 }; // the buffer case reads from index 1

    for (const level_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.level << " index_buf " << c.index_buf
                                        << " u32 " << (c.fmt == QV_INDEX_U32));
        standin::install();
        log_capture logs(QV_LOG_DEBUG);
        qv_d3d11_params params = qv_d3d11_default_params;
        params.max_feature_level = c.level;
        qv_d3d11 d3d11 = qv_d3d11_create(logs.log(), &params);
        ASSERT_NE(d3d11, nullptr) << logs.dump();
        qv_gpu gpu = d3d11->gpu;
        qv_gpu_d3d11 *p = d3d11_gpu_of(gpu);
        // max_feature_level is only an upper limit, so the level actually reached is checked
        // before the rest relies on it.
        ASSERT_EQ(p->fl, c.level);

        qv_fmt rgba8 = qv_find_named_fmt(gpu, "rgba8");
        qv_vertex_attrib attrib = { "pos", qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2), 0, 0 };
        qv_pass_params pp = {};
        pp.type = QV_PASS_RASTER;
        pp.glsl_shader = frag;
        pp.vertex_shader = vert_glsl;
        pp.vertex_attribs = &attrib;
        pp.num_vertex_attribs = 1;
        pp.vertex_stride = 8;
        pp.target_format = rgba8;
        qv_pass pass = qv_pass_create(gpu, &pp);
        ASSERT_NE(pass, nullptr) << logs.dump();

        qv_tex_params tp = {};
        tp.w = tp.h = 4;
        tp.format = rgba8;
        tp.renderable = true;
        qv_tex target = qv_tex_create(gpu, &tp);
        qv_buf_params bp = {};
        // The same parameters serve both buffers: first 16 bytes of indices, then size and data
        // are replaced for the 24 bytes of vertices.
        bp.size = sizeof(idx32);
        bp.drawable = true;
        bp.initial_data = idx32;
        qv_buf ibuf = c.index_buf ? qv_buf_create(gpu, &bp) : nullptr;
        bp.size = sizeof(verts);
        bp.initial_data = verts;
        qv_buf vbuf = c.index_buf ? qv_buf_create(gpu, &bp) : nullptr;
        ASSERT_TRUE(target && (!c.index_buf || (ibuf && vbuf))) << logs.dump();

        qv_pass_run_params rp = {};
        rp.pass = pass;
        rp.target = target;
        rp.vertex_count = 3;
        rp.index_fmt = c.fmt;
        if (c.index_buf) {
            rp.vertex_buf = vbuf;
            rp.index_buf = ibuf;
            // The offset is in bytes: 4 skips one 32-bit index, so the draw reads 2, 1, 0, and the
            // same 4 is expected as ib_offset.
            rp.index_offset = 4;
        } else {
            rp.vertex_data = verts;
            rp.index_data = c.fmt == QV_INDEX_U32 ? (const void *) idx32 : (const void *) idx16;
        }
        qv_pass_run(gpu, &rp);

        // The run reports nothing back to the caller, so a refusal shows only in the log and in
        // the missing draw.
        if (c.error) {
            EXPECT_GE(logs.find(c.error, QV_LOG_ERROR), 0) << logs.dump();
            EXPECT_TRUE(standin::draws().empty());
        } else {
            ASSERT_EQ(standin::draws().size(), 1u) << logs.dump();
            const standin::draw_record d = standin::draws()[0];
            EXPECT_EQ(d.kind, "DrawIndexed");
            EXPECT_EQ(d.a, 3u);
            const DXGI_FORMAT want_fmt =
                c.fmt == QV_INDEX_U32 ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;
            EXPECT_EQ(d.ib_format, want_fmt);
            EXPECT_EQ(d.ib_offset, c.ib_offset);
            switch (c.ib) {
            // At level 0xA000 one buffer serves both purposes in the same draw, with the vertices
            // at offset 0 and the indices after them.
            case IB_VERTEX_STREAM:
                EXPECT_EQ(d.ib, p->vbuf.buf);
                EXPECT_EQ(d.vb, p->vbuf.buf);
                EXPECT_EQ(d.vb_offset, 0u);
                break;
            // On the 9_x levels the indices go to a stream of their own, which is why their offset
            // is 0 and not 24.
            case IB_INDEX_STREAM:
                EXPECT_EQ(d.ib, p->ibuf.buf);
                EXPECT_EQ(d.vb, p->vbuf.buf);
                break;
            case IB_BUFFER:
                EXPECT_EQ(d.ib, d3d11_buf_of(ibuf)->buf);
                EXPECT_EQ(d.vb, d3d11_buf_of(vbuf)->buf);
                break;
            case IB_NONE: break;
            }
            // Only host indices are streamed, so only they are compared. Three indices take 12
            // bytes at 32 bits and 6 at 16 bits, which also shows that 16-bit indices are copied
            // without being widened.
            if (d.ib && c.ib != IB_BUFFER) {
                const size_t n = c.fmt == QV_INDEX_U32 ? 12 : 6;
                const void *want = c.fmt == QV_INDEX_U32 ? (const void *) idx32 : idx16;
                EXPECT_EQ(0, memcmp(standin::inspect(d.ib).bytes->data() + d.ib_offset, want, n));
            }
        }

        qv_buf_destroy(gpu, &ibuf);
        qv_buf_destroy(gpu, &vbuf);
        qv_tex_destroy(gpu, &target);
        qv_pass_destroy(gpu, &pass);
        qv_d3d11_destroy(&d3d11);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
        standin::uninstall();
    }
}

// A storage texel buffer that the shader only reads sits at a
// shader-resource register and binds the buffer's typed read view.
TEST_F(D3D11Pass, ReadOnlyStorageTexelBufferBindsItsReadView)
{
    const char *glsl = R"(#version 450
layout(local_size_x = 1) in;
layout(binding = 0, r32f) readonly uniform imageBuffer src;
layout(binding = 1, r32f) writeonly uniform imageBuffer dst;
void main() { imageStore(dst, 0, imageLoad(src, 0)); }
)";
    const qv_desc descs[] = {
        { "src", QV_DESC_STORAGE_TEXEL_BUFFER, 0, QV_DESC_ACCESS_READONLY },
        { "dst", QV_DESC_STORAGE_TEXEL_BUFFER, 1, QV_DESC_ACCESS_WRITEONLY },
    };
    qv_fmt r32f = qv_find_named_fmt(gpu, "r32f");
    ASSERT_NE(r32f, nullptr);
    // Without this capability the format could not back the storage texel buffers created below.
    ASSERT_TRUE(r32f->caps & QV_FMT_CAP_TEXEL_STORAGE);
    qv_pass_params pp = {};
    pp.type = QV_PASS_COMPUTE;
    pp.descriptors = descs;
    pp.num_descriptors = 2;
    pp.glsl_shader = glsl;
    qv_pass pass = qv_pass_create(gpu, &pp);
    ASSERT_NE(pass, nullptr) << logs.dump();

    // Both buffers are created with the same parameters, so the choice between the read view and
    // the writable view follows from how the pass uses them and not from the buffers.
    qv_buf_params bp = {};
    bp.size = 16;
    bp.storable = true;
    bp.format = r32f;
    qv_buf src = qv_buf_create(gpu, &bp);
    qv_buf dst = qv_buf_create(gpu, &bp);
    ASSERT_TRUE(src && dst) << logs.dump();
    // Makes sure the view exists; if it were null, the slot check below would also pass with
    // nothing bound.
    ASSERT_NE(d3d11_buf_of(src)->texel_srv, nullptr);

    qv_desc_binding binds[2] = {};
    binds[0].object = src;
    binds[1].object = dst;
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.desc_bindings = binds;
    rp.compute_groups[0] = rp.compute_groups[1] = rp.compute_groups[2] = 1;
    qv_pass_run(gpu, &rp);

    ASSERT_EQ(standin::draws().size(), 1u) << logs.dump();
    const standin::draw_record d = standin::draws()[0];
    // Registers are numbered separately for each kind of view: src and dst have bindings 0 and 1,
    // yet each sits at register 0 of its own list.
    EXPECT_EQ(slot(d.stages[2].srvs, 0), d3d11_buf_of(src)->texel_srv);
    EXPECT_EQ(slot(d.uavs_cs, 0), d3d11_buf_of(dst)->texel_uav);
    // Texel buffers are read without a sampler, so no sampler register may be used.
    EXPECT_TRUE(d.stages[2].samplers.empty());

    qv_buf_destroy(gpu, &src);
    qv_buf_destroy(gpu, &dst);
    qv_pass_destroy(gpu, &pass);
}

// Makes mapping fail during a run and checks that the error is logged and the draw left out,
// rather than made with vertices that never arrived.
TEST_F(D3D11Pass, FailedStreamingSkipsTheDraw)
{
    qv_pass pass = make_raster();
    ASSERT_NE(pass, nullptr) << logs.dump();
    qv_tex_params tp = {};
    tp.w = tp.h = 4;
    tp.format = rgba8;
    tp.sampleable = tp.renderable = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    qv_buf_params bp = {};
    bp.size = 16;
    bp.uniform = true;
    qv_buf ubo = qv_buf_create(gpu, &bp);
    ASSERT_TRUE(tex && ubo);

    // Set only after the pass, texture and buffer exist, so that the failure hits the run and not
    // their creation.
    standin::world().fail["Map"] = E_OUTOFMEMORY;
    qv_desc_binding binds[2] = {};
    binds[0].object = tex;
    binds[1].object = ubo;
    const float verts[6] = { -1, -1, 3, -1, -1, 3 };
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.desc_bindings = binds;
    rp.target = tex; // nothing is drawn
    rp.vertex_count = 3;
    rp.vertex_data = verts;
    qv_pass_run(gpu, &rp);
    EXPECT_GE(logs.find("Failed to upload vertex data", QV_LOG_ERROR), 0) << logs.dump();
    EXPECT_GE(logs.find_part("E_OUTOFMEMORY"), 0);
    EXPECT_TRUE(standin::draws().empty());
    // Lifted before the cleanup, so the destroy calls run under normal conditions.
    standin::world().fail.clear();

    qv_buf_destroy(gpu, &ubo);
    qv_tex_destroy(gpu, &tex);
    qv_pass_destroy(gpu, &pass);
}

// ---------------------------------------------------------------------------
// Swapchain

class D3D11Swapchain : public D3D11Fixture {
protected:
    // A swapchain over a swap chain the host made, 64 x 32.
    qv_swapchain host_swapchain(DXGI_FORMAT fmt = DXGI_FORMAT_R10G10B10A2_UNORM)
    {
        // make_swapchain hands over a reference, released below whether or not creation succeeded.
        // The tests go on using the swap chain afterwards, so the wrapper has to hold a reference
        // of its own.
        IDXGISwapChain *sc = standin::make_swapchain(fmt, 64, 32);
        qv_d3d11_swapchain_params sp = {};
        sp.swapchain = sc;
        qv_swapchain sw = qv_d3d11_create_swapchain(d3d11, &sp);
        sc->Release();
        return sw;
    }
};

constexpr int csp_g22_p709 = 0;  // DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709
constexpr int csp_g10_p709 = 1;  // DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709
constexpr int csp_pq_p2020 = 12; // DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020

// HDR10 metadata with values that convert exactly to the integer units DXGI uses. Only the white
// point and the luminance fields are replaced; the other primaries stay those of
// qv_hdr_metadata_hdr10.
qv_color_space hdr10_hint()
{
    qv_color_space csp = qv_color_space_hdr10;
    csp.hdr = qv_hdr_metadata_hdr10;
    csp.hdr.prim.white = { 0.3127f, 0.3290f };
    csp.hdr.min_luma = 0.005f;
    csp.hdr.max_luma = 1000.0f;
    csp.hdr.max_cll = 800.0f;
    csp.hdr.max_fall = 200.0f;
    return csp;
}

// No host swap chain and no window are given, so the library has to create a composition swap
// chain itself. Asking for 20 extra buffers must end at 16, the most DXGI accepts.
TEST_F(D3D11Swapchain, FlipModelBufferCountIsCapped)
{
    qv_d3d11_swapchain_params sp = {};
    sp.width = 64;
    sp.height = 32;
    sp.extra_buffers = 20;
    qv_swapchain sw = qv_d3d11_create_swapchain(d3d11, &sp);
    ASSERT_NE(sw, nullptr) << logs.dump();
    // unwrap returns a reference that the caller owns, hence the Release further down.
    IDXGISwapChain *sc = qv_d3d11_swapchain_unwrap(sw);
    const standin::swapchain_view v = standin::inspect_swapchain(sc);
    EXPECT_TRUE(v.composition);
    EXPECT_EQ(v.buffers, 16u);
    EXPECT_EQ(v.effect, DXGI_SWAP_EFFECT_FLIP_DISCARD);
    EXPECT_EQ(v.desc1.Width, 64u);
    EXPECT_GE(logs.find("Using flip-model presentation", QV_LOG_INFO), 0);
    EXPECT_GE(logs.find("Initial swap chain configuration: format: R10G10B10A2_UNORM, color "
                        "space: RGB_FULL_G22_NONE_P709.",
                        QV_LOG_INFO),
              0)
        << logs.dump();
    sc->Release();
    qv_swapchain_destroy(&sw);
}

// Sends four hints through one swapchain and checks both sides of each: the color space set on the
// swap chain, and what the next frame tells the renderer about its target.
TEST_F(D3D11Swapchain, HintsPickTheOutputConfiguration)
{
    qv_swapchain sw = host_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();

    // A hint, then the DXGI color space and buffer format it must lead to, then the primaries and
    // transfer the frame must report. The HLG hint comes out as PQ, since DXGI has no RGB color
    // space with an HLG transfer.
    struct hint_case {
        qv_color_space csp;
        int d3d11_csp;
        DXGI_FORMAT format;
        qv_color_primaries prim;
        qv_color_transfer trc;
    };
    qv_color_space linear = { QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_LINEAR, {} };
    const hint_case cases[] = {
        { hdr10_hint(), csp_pq_p2020, DXGI_FORMAT_R10G10B10A2_UNORM, QV_COLOR_PRIMARIES_BT_2020,
          QV_COLOR_TRANSFER_PQ },
        { qv_color_space_bt2020_hlg, csp_pq_p2020, DXGI_FORMAT_R10G10B10A2_UNORM,
          QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ },
        { linear, csp_g10_p709, DXGI_FORMAT_R16G16B16A16_FLOAT, QV_COLOR_PRIMARIES_BT_709,
          QV_COLOR_TRANSFER_LINEAR },
        { qv_color_space_srgb, csp_g22_p709, DXGI_FORMAT_R10G10B10A2_UNORM,
          QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_UNKNOWN },
    };
    for (const hint_case &c : cases) {
        // The color space is set as soon as the hint is given, but the buffer format can only be
        // seen on the frame started afterwards.
        qv_swapchain_colorspace_hint(sw, &c.csp);
        EXPECT_EQ(standin::world().color_spaces_set.back(), c.d3d11_csp);
        qv_swapchain_frame frame;
        ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame)) << logs.dump();
        EXPECT_EQ(d3d11_dxgi_format(frame.fbo->params.format), c.format);
        EXPECT_EQ(frame.color_space.primaries, c.prim);
        EXPECT_EQ(frame.color_space.transfer, c.trc);
        EXPECT_EQ(frame.color_repr.sys, QV_COLOR_SYSTEM_RGB);
        EXPECT_EQ(frame.color_repr.levels, QV_COLOR_LEVELS_FULL);
        EXPECT_EQ(frame.color_repr.bits.color_depth,
                  c.format == DXGI_FORMAT_R16G16B16A16_FLOAT ? 16 : 10);
        // Each frame must be submitted before the next round, because a second start is refused
        // while a frame is in progress.
        EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    }

    // The same hint again changes and logs nothing.
    logs.clear();
    const size_t sets = standin::world().color_spaces_set.size();
    qv_swapchain_colorspace_hint(sw, &qv_color_space_srgb);
    EXPECT_EQ(standin::world().color_spaces_set.size(), sets);
    EXPECT_EQ(logs.find_part("swap chain configuration"), -1) << logs.dump();
    qv_swapchain_destroy(&sw);
}

// Checks the conversion of the metadata from floats to DXGI's integers, first with ordinary values
// and then with ones that do not fit the fields.
TEST_F(D3D11Swapchain, HDR10MetadataIsRoundedAndClamped)
{
    qv_swapchain sw = host_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();

    qv_color_space csp = hdr10_hint();
    qv_swapchain_colorspace_hint(sw, &csp);
    ASSERT_FALSE(standin::world().hdr_calls.empty());
    standin::hdr_call h = standin::world().hdr_calls.back();
    ASSERT_EQ(h.type, DXGI_HDR_METADATA_TYPE_HDR10);
    // Chromaticities are stored in steps of 1/50000: 0.3127 * 50000 = 15635 and 0.3290 * 50000 =
    // 16450.
    EXPECT_EQ(h.hdr10.WhitePoint[0], 15635);
    EXPECT_EQ(h.hdr10.WhitePoint[1], 16450);
    // BT.2020 red (0.708, 0.292).
    EXPECT_EQ(h.hdr10.RedPrimary[0], 35400);
    EXPECT_EQ(h.hdr10.RedPrimary[1], 14600);
    // The minimum is stored in steps of 0.0001 nits, so 0.005 becomes 50, while the maximum is in
    // whole nits and stays 1000.
    EXPECT_EQ(h.hdr10.MinMasteringLuminance, 50u);
    EXPECT_EQ(h.hdr10.MaxMasteringLuminance, 1000u);
    EXPECT_EQ(h.hdr10.MaxContentLightLevel, 800);
    EXPECT_EQ(h.hdr10.MaxFrameAverageLightLevel, 200);

    // Out-of-range metadata saturates instead of wrapping: through the
    // front end (which passes large light levels on as they are) and
    // straight into the backend's slot (every field).
    csp.hdr.max_cll = 100000.0f;
    csp.hdr.max_fall = 70000.5f;
    qv_swapchain_colorspace_hint(sw, &csp);
    h = standin::world().hdr_calls.back();
    // Both light levels are 16-bit fields. A plain cast would wrap 100000 to 34464; the expected
    // result is the largest value, 65535.
    EXPECT_EQ(h.hdr10.MaxContentLightLevel, 65535);
    EXPECT_EQ(h.hdr10.MaxFrameAverageLightLevel, 65535);

    // One case for each way out of range. Negative values become 0, a white x of 2.0 gives 100000
    // and is cut to 65535, 1e6 nits at 10000 steps each gives 1e10 and is cut to the 32-bit
    // maximum, and NAN becomes 0. max_cll keeps its 100000 from above.
    csp.hdr.max_fall = -5.0f;
    csp.hdr.prim.white = { 2.0f, -0.1f };
    csp.hdr.min_luma = 1e6f;
    csp.hdr.max_luma = NAN;
    sw->impl.colorspace_hint(sw, &csp);
    h = standin::world().hdr_calls.back();
    ASSERT_EQ(h.type, DXGI_HDR_METADATA_TYPE_HDR10);
    EXPECT_EQ(h.hdr10.MaxContentLightLevel, 65535);
    EXPECT_EQ(h.hdr10.MaxFrameAverageLightLevel, 0);
    EXPECT_EQ(h.hdr10.WhitePoint[0], 65535);
    EXPECT_EQ(h.hdr10.WhitePoint[1], 0);
    EXPECT_EQ(h.hdr10.MinMasteringLuminance, 4294967295u);
    EXPECT_EQ(h.hdr10.MaxMasteringLuminance, 0u);

    // Back to SDR: no metadata.
    qv_swapchain_colorspace_hint(sw, &qv_color_space_srgb);
    EXPECT_EQ(standin::world().hdr_calls.back().type, DXGI_HDR_METADATA_TYPE_NONE);
    qv_swapchain_destroy(&sw);
}

// The hint sets PQ at once, but the 10-bit buffers are only asked for when the frame starts. When
// that resize fails, the color space and metadata already set have to be taken back, or 8-bit SDR
// frames would be shown as PQ.
TEST_F(D3D11Swapchain, ResizeFallbackResetsColorSpaceAndLocks)
{
    // 8-bit buffers that refuse to become 10-bit.
    standin::world().resize_rejects = { DXGI_FORMAT_R10G10B10A2_UNORM };
    qv_swapchain sw = host_swapchain(DXGI_FORMAT_R8G8B8A8_UNORM);
    ASSERT_NE(sw, nullptr) << logs.dump();

    qv_color_space csp = hdr10_hint();
    qv_swapchain_colorspace_hint(sw, &csp);
    ASSERT_EQ(standin::world().color_spaces_set.back(), csp_pq_p2020);

    qv_swapchain_frame frame;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame)) << logs.dump();
    EXPECT_GE(logs.find("Reconfiguring the swapchain failed, re-trying with R8G8B8A8_UNORM "
                        "fallback.",
                        QV_LOG_WARN),
              0);
    EXPECT_EQ(d3d11_dxgi_format(frame.fbo->params.format), DXGI_FORMAT_R8G8B8A8_UNORM);
    // The renderer has to be told as well, so the frame reports the plain monitor color space
    // instead of the hinted one.
    EXPECT_TRUE(qv_color_space_equal(&frame.color_space, &qv_color_space_monitor));
    // The swap chain no longer presents as PQ with HDR10 metadata.
    EXPECT_EQ(standin::world().color_spaces_set.back(), csp_g22_p709);
    EXPECT_EQ(standin::world().hdr_calls.back().type, DXGI_HDR_METADATA_TYPE_NONE);
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));

    // Locked: a new HDR hint is ignored.
    const size_t sets = standin::world().color_spaces_set.size();
    qv_swapchain_colorspace_hint(sw, &csp);
    EXPECT_EQ(standin::world().color_spaces_set.size(), sets);
    // Another frame is started to show that the buffers stay 8-bit after the ignored hint.
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame));
    EXPECT_EQ(d3d11_dxgi_format(frame.fbo->params.format), DXGI_FORMAT_R8G8B8A8_UNORM);
    qv_swapchain_submit_frame(sw);
    qv_swapchain_destroy(&sw);
}

// Here the refusal comes from the support check at hint time, before any resize, so PQ is not the
// color space left in place and the 10-bit swap chain moves to 8-bit buffers.
TEST_F(D3D11Swapchain, UnsupportedPQFallsBackTo8Bit)
{
    // No support flags for PQ, while the format itself stays supported; the expected message names
    // the two results separately.
    standin::world().color_space_support[csp_pq_p2020] = 0;
    qv_swapchain sw = host_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();
    qv_color_space csp = hdr10_hint();
    qv_swapchain_colorspace_hint(sw, &csp);
    EXPECT_GE(logs.find("New swap chain configuration was deemed not supported: format: "
                        "supported, color space: unsupported. Failling back to 8bit RGB.",
                        QV_LOG_ERROR),
              0)
        << logs.dump();
    EXPECT_EQ(standin::world().color_spaces_set.back(), csp_g22_p709);
    qv_swapchain_frame frame;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame));
    EXPECT_EQ(d3d11_dxgi_format(frame.fbo->params.format), DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(frame.color_repr.bits.sample_depth, 8);
    qv_swapchain_submit_frame(sw);
    qv_swapchain_destroy(&sw);
}

TEST_F(D3D11Swapchain, WithoutV3InterfaceStaysSDR)
{
    // IDXGISwapChain3 is the interface that offers the color space calls, so refusing it leaves no
    // way to set one.
    standin::world().refuse = { "IDXGISwapChain3" };
    qv_swapchain sw = host_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();
    qv_color_space csp = hdr10_hint();
    qv_swapchain_colorspace_hint(sw, &csp);
    // Empty means that neither creation nor the hint set a color space.
    EXPECT_TRUE(standin::world().color_spaces_set.empty());
    EXPECT_GE(logs.find("v3 swap chain interface is not available, skipping color space "
                        "configuration.",
                        QV_LOG_TRACE),
              0);
    qv_swapchain_frame frame;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame));
    EXPECT_TRUE(qv_color_space_equal(&frame.color_space, &qv_color_space_monitor));
    qv_swapchain_submit_frame(sw);
    qv_swapchain_destroy(&sw);
}

// Checks the order of calls the swapchain insists on: start, submit, and only then another start
// or a resize.
TEST_F(D3D11Swapchain, OneFrameAtATimeAndNoResizeInside)
{
    qv_swapchain sw = host_swapchain();
    ASSERT_NE(sw, nullptr) << logs.dump();
    qv_swapchain_frame frame, second;
    ASSERT_TRUE(qv_swapchain_start_frame(sw, &frame));
    EXPECT_FALSE(qv_swapchain_start_frame(sw, &second));
    EXPECT_GE(logs.find("Attempted calling `qv_swapchain_start_frame` while a frame was already "
                        "in progress! Call `qv_swapchain_submit_frame` first.",
                        QV_LOG_ERROR),
              0);
    int w = 20, h = 10;
    // Refused because the frame in progress still uses the current buffers; the same call succeeds
    // once the frame is submitted.
    EXPECT_FALSE(qv_swapchain_resize(sw, &w, &h));
    EXPECT_TRUE(qv_swapchain_submit_frame(sw));
    ASSERT_TRUE(qv_swapchain_resize(sw, &w, &h)) << logs.dump();
    EXPECT_EQ(w, 20);
    EXPECT_EQ(h, 10);
    IDXGISwapChain *sc = qv_d3d11_swapchain_unwrap(sw);
    qv_swapchain_swap_buffers(sw);
    // One frame was submitted and one swap made, so a count of 1 shows that submitting alone does
    // not present.
    EXPECT_EQ(standin::inspect_swapchain(sc).presents, 1);
    // 3 is DXGI's default maximum frame latency, and this test asks for no other.
    EXPECT_EQ(qv_swapchain_latency(sw), 3);
    sc->Release();
    qv_swapchain_destroy(&sw);
}

} // namespace
