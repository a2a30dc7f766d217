// Host geometry moved into temporary buffers, the size of the vertex data a
// run reads, and the deep copy of pass parameters.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fallback_gpu.h"
#include "gpu/fallbacks.h"
#include "qv_alloc.h"

namespace {

// The expected count follows what a run reads. Without indices it is vertex_count times stride, so
// 6 vertices of 12 bytes give 72. With indices it is the largest index plus one, times stride,
// because the data must reach the highest vertex named: {0, 5, 2} at stride 16 gives 6 * 16
// although three vertices are drawn.
struct size_case {
    const char *name;
    int vertex_count;
    size_t stride;
    bool indexed;
    qv_index_format fmt;
    std::vector<uint32_t> indices;
    size_t expected;
};

TEST(VertexDataSize, CountsTheVerticesARunReads)
{
    // The edge rows pin three rules. Adding one to 0xFFFFFFFF has to happen in a type wider than
    // 32 bits, or the count would wrap to 0 instead of giving 2^32 * 4 = 2^34. The index 100 lies
    // after the first three and must be ignored, so the result stays 4 * 4. With an index list but
    // zero vertices the maximum stays 0, and one vertex of 20 bytes is still counted.
    const size_case cases[] = {
        { "plain", 6, 12, false, QV_INDEX_U16, {}, 72 },
        { "plain, no vertices", 0, 12, false, QV_INDEX_U16, {}, 0 },
        { "16-bit {0, 5, 2}", 3, 16, true, QV_INDEX_U16, { 0, 5, 2 }, 6 * 16 },
        { "16-bit, largest value", 1, 8, true, QV_INDEX_U16, { 65535 }, 65536 * 8 },
        { "32-bit beyond 16 bits", 3, 8, true, QV_INDEX_U32, { 7, 70000, 1 }, 70001 * 8 },
        { "32-bit, largest value", 1, 4, true, QV_INDEX_U32, { 0xFFFFFFFFu }, (size_t) 1 << 34 },
        { "only the first vertex_count indices", 3, 4, true, QV_INDEX_U16, { 1, 2, 3, 100 }, 4 * 4 },
        { "indexed, no vertices", 0, 20, true, QV_INDEX_U32, { 9 }, 20 },
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.name);
        qv_pass_t pass = {};
        pass.params.vertex_stride = c.stride;
        // Declared outside the branch below because the run keeps a bare pointer into it. For
        // 32-bit cases the conversion truncates, 70000 becoming 4464, but then the original vector
        // is passed and this one goes unused.
        std::vector<uint16_t> i16(c.indices.begin(), c.indices.end());
        qv_pass_run_params run = {};
        run.pass = &pass;
        run.vertex_count = c.vertex_count;
        run.index_fmt = c.fmt;
        if (c.indexed)
            run.index_data = c.fmt == QV_INDEX_U16 ? (const void *) i16.data() : c.indices.data();
        EXPECT_EQ(qv_vertex_data_size(&run), c.expected);
    }
}

const char vertex_text[] = "#version 450\n"
                           "layout(location=0) in vec2 position;\n"
                           "void main() { gl_Position = vec4(position, 0.0, 1.0); }\n";
const char fragment_text[] = "#version 450\n"
                             "layout(location=0) out vec4 out_color;\n"
                             "void main() { out_color = vec4(1.0); }\n";

// At most one index vector is filled in a case; with both empty the run draws the vertices in
// order. vertex_bytes follows the largest index: {1, 3, 2, 0, 3, 1} names six vertices but tops
// out at 3, so 4 * 8 bytes are needed.
struct geometry_case {
    const char *name;
    std::vector<uint16_t> indices16;
    std::vector<uint32_t> indices32;
    int vertex_count;
    size_t vertex_bytes; // of the temporary vertex buffer
};

TEST(PassRunVbo, MovesHostGeometryIntoTemporaryBuffers)
{
    const geometry_case cases[] = {
        { "vertices only", {}, {}, 3, 3 * 8 },
        { "16-bit indices {0, 5, 2}", { 0, 5, 2 }, {}, 3, 6 * 8 },
        { "32-bit indices", {}, { 1, 3, 2, 0, 3, 1 }, 6, 4 * 8 },
    };

    log_capture log(QV_LOG_WARN);
    fallback_gpu fb(log.log());
    qv_tex target = fb.texture("rgba8", 16, 16, 0);
    ASSERT_TRUE(target);

    const qv_vertex_attrib attr = { "position", qv_find_named_fmt(fb.gpu, "rg32f"), 0, 0 };
    qv_pass_params pp = {};
    pp.type = QV_PASS_RASTER;
    pp.glsl_shader = fragment_text;
    pp.vertex_shader = vertex_text;
    pp.vertex_attribs = &attr;
    pp.num_vertex_attribs = 1;
    pp.vertex_stride = 8;
    pp.target_format = target->params.format;
    qv_pass pass = qv_pass_create(fb.gpu, &pp);
    ASSERT_TRUE(pass) << log.dump();

    // Sixteen floats make eight vertices, two more than the largest case needs, so a copy of the
    // right size stays inside the array. The values all differ, which lets memcmp notice data
    // taken from the wrong place.
    std::vector<float> vertices(16);
    for (size_t i = 0; i < vertices.size(); i++)
        vertices[i] = (float) i * 0.25f - 1.0f;

    for (const geometry_case &c : cases) {
        SCOPED_TRACE(c.name);
        // One GPU object serves all the cases, so its records are emptied first: the checks below
        // count entries and take the first run as this case's.
        fb.runs.clear();
        fb.buf_creates.clear();
        qv_pass_run_params run = {};
        run.pass = pass;
        run.target = target;
        run.vertex_count = c.vertex_count;
        run.vertex_data = vertices.data();
        // Stays 0 for the run without indices; the recorded index data must then be empty, and one
        // buffer is created instead of two.
        size_t index_bytes = 0;
        if (!c.indices16.empty()) {
            run.index_data = c.indices16.data();
            run.index_fmt = QV_INDEX_U16;
            index_bytes = c.indices16.size() * 2;
        } else if (!c.indices32.empty()) {
            run.index_data = c.indices32.data();
            run.index_fmt = QV_INDEX_U32;
            index_bytes = c.indices32.size() * 4;
        }
        qv_pass_run(fb.gpu, &run);

        ASSERT_EQ(fb.runs.size(), 1u) << log.dump();
        const fallback_run &r = fb.runs[0];
        EXPECT_EQ(r.vertex_count, c.vertex_count);
        // Asserted, not merely expected, because the memcmp that follows reads this many bytes
        // from the recorded vector.
        ASSERT_EQ(r.vertices.size(), c.vertex_bytes);
        EXPECT_EQ(memcmp(r.vertices.data(), vertices.data(), c.vertex_bytes), 0);
        ASSERT_EQ(r.indices.size(), index_bytes);
        if (index_bytes) {
            EXPECT_EQ(memcmp(r.indices.data(), run.index_data, index_bytes), 0);
        }
        for (const qv_buf_params &bp : fb.buf_creates)
            EXPECT_TRUE(bp.drawable);
        EXPECT_EQ(fb.buf_creates.size(), index_bytes ? 2u : 1u);
        // Nothing is completed by hand before this check, so the temporary buffers must be gone by
        // the time qv_pass_run returns.
        EXPECT_EQ(fb.live_bufs, 0);
    }

    // Vertex data past what a buffer can hold: no run, one error.
    const uint32_t far[3] = { 0, 0xFFFFFFFFu, 1 };
    // The largest index asks for 2^32 vertices of 8 bytes, 2^35 bytes in all, while the host array
    // holds 64. The request has to be turned down before a copy starts, otherwise the read would
    // leave the array.
    qv_pass_run_params run = {};
    run.pass = pass;
    run.target = target;
    run.vertex_count = 3;
    run.vertex_data = vertices.data();
    run.index_data = far;
    run.index_fmt = QV_INDEX_U32;
    fb.runs.clear();
    log.clear();
    qv_pass_run(fb.gpu, &run);
    EXPECT_TRUE(fb.runs.empty());
    EXPECT_GE(log.find("Failed allocating vertex buffer!", QV_LOG_ERROR), 0) << log.dump();
    EXPECT_EQ(fb.live_bufs, 0);

    qv_pass_destroy(fb.gpu, &pass);
}

// Whether `p` lies inside the bytes of `v`.
template <typename T>
bool inside(const void *p, const T &v)
{
    // Comparing in bytes lets one test serve strings and vectors of structs. The range is
    // half-open: the address just past the last element is outside, and an empty container
    // contains nothing.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(v.data());
    const uint8_t *q = static_cast<const uint8_t *>(p);
    return q >= b && q < b + v.size() * sizeof(v[0]);
}

TEST(PassParamsCopy, OwnsEverythingItPointsTo)
{
    std::string glsl = "void main() {}", vert = "void main() { gl_Position = vec4(0.0); }";
    std::vector<std::string> names = { "alpha", "beta", "tex", "buf", "position", "coord" };
    // The entries of these arrays keep raw pointers into the strings of names, so that vector must
    // not grow, nor its strings be resized, while the parameters are in use.
    std::vector<qv_var> vars = { qv_var_vec3(names[0].c_str()), qv_var_mat3(names[1].c_str()) };
    std::vector<qv_desc> descs = { { names[2].c_str(), QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READWRITE },
                                   { names[3].c_str(), QV_DESC_STORAGE_BUFFER, 1, QV_DESC_ACCESS_READONLY } };
    std::vector<qv_vertex_attrib> attribs = { { names[4].c_str(), nullptr, 0, 0 },
                                              { names[5].c_str(), nullptr, 8, 1 } };
    std::vector<qv_constant> consts = { { QV_VAR_SINT, 3, 0 }, { QV_VAR_FLOAT, 7, 4 } };
    const uint32_t const_data[2] = { 1, 2 };
    const uint8_t program[4] = { 'P', 'R', 'O', 'G' };
    qv_blend_params blend = qv_alpha_overlay;

    qv_pass_params p = {};
    p.type = QV_PASS_RASTER;
    p.variables = vars.data();
    p.num_variables = (int) vars.size();
    p.descriptors = descs.data();
    p.num_descriptors = (int) descs.size();
    p.constants = consts.data();
    p.num_constants = (int) consts.size();
    // Constant data and the cached program get real values so that their absence from the copy can
    // be seen; with null here, the null checks below would prove nothing.
    p.constant_data = const_data;
    p.push_constants_size = 16;
    p.glsl_shader = glsl.c_str();
    p.cached_program = program;
    p.cached_program_len = sizeof(program);
    p.vertex_type = QV_PRIM_TRIANGLE_STRIP;
    p.vertex_attribs = attribs.data();
    p.num_vertex_attribs = (int) attribs.size();
    p.vertex_stride = 16;
    p.vertex_shader = vert.c_str();
    p.blend_params = &blend;
    p.load_target = true;

    void *parent = qv_alloc(nullptr, 0);
    const qv_pass_params c = qv_pass_params_copy(parent, &p);

    // Then the caller's memory changes under it.
    const std::vector<std::string> want_names = names;
    // Filling in place keeps each text's length and address, so a copy that still pointed at the
    // caller's memory would now read X characters and fail the comparisons.
    for (std::string &n : names)
        std::fill(n.begin(), n.end(), 'X');
    std::fill(glsl.begin(), glsl.end(), 'X');
    std::fill(vert.begin(), vert.end(), 'X');
    vars[0].dim_v = 9;
    descs[1].binding = 9;
    attribs[1].offset = 99;
    consts[1].id = 99;
    blend.src_rgb = QV_BLEND_ZERO;

    EXPECT_STREQ(c.glsl_shader, "void main() {}");
    EXPECT_STREQ(c.vertex_shader, "void main() { gl_Position = vec4(0.0); }");
    ASSERT_EQ(c.num_variables, 2);
    EXPECT_STREQ(c.variables[0].name, want_names[0].c_str());
    EXPECT_STREQ(c.variables[1].name, want_names[1].c_str());
    EXPECT_EQ(c.variables[0].dim_v, 3);
    EXPECT_EQ(c.variables[1].dim_m, 3);
    ASSERT_EQ(c.num_descriptors, 2);
    EXPECT_STREQ(c.descriptors[0].name, "tex");
    EXPECT_STREQ(c.descriptors[1].name, "buf");
    EXPECT_EQ(c.descriptors[1].binding, 1);
    EXPECT_EQ(c.descriptors[1].access, QV_DESC_ACCESS_READONLY);
    ASSERT_EQ(c.num_vertex_attribs, 2);
    EXPECT_STREQ(c.vertex_attribs[0].name, "position");
    EXPECT_STREQ(c.vertex_attribs[1].name, "coord");
    EXPECT_EQ(c.vertex_attribs[1].offset, 8u);
    EXPECT_EQ(c.vertex_attribs[1].location, 1);
    ASSERT_EQ(c.num_constants, 2);
    EXPECT_EQ(c.constants[1].id, 7);
    EXPECT_EQ(c.constants[1].offset, 4u);
    ASSERT_TRUE(c.blend_params);
    EXPECT_EQ(c.blend_params->src_rgb, QV_BLEND_SRC_ALPHA);
    EXPECT_EQ(c.blend_params->dst_alpha, QV_BLEND_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(c.type, QV_PASS_RASTER);
    EXPECT_EQ(c.push_constants_size, 16u);
    EXPECT_EQ(c.vertex_type, QV_PRIM_TRIANGLE_STRIP);
    EXPECT_EQ(c.vertex_stride, 16u);
    EXPECT_TRUE(c.load_target);
    // These three are dropped rather than duplicated. The length goes to 0 together with the
    // pointer, so the pair stays consistent.
    EXPECT_EQ(c.cached_program, nullptr);
    EXPECT_EQ(c.cached_program_len, 0u);
    EXPECT_EQ(c.constant_data, nullptr);

    // Every pointer of the copy is a block owned by the parent.
    std::vector<const void *> owned = { c.glsl_shader, c.vertex_shader, c.variables, c.descriptors,
                                        c.vertex_attribs, c.constants, c.blend_params };
    for (int i = 0; i < 2; i++) {
        owned.push_back(c.variables[i].name);
        owned.push_back(c.descriptors[i].name);
        owned.push_back(c.vertex_attribs[i].name);
    }
    for (const void *ptr : owned) {
        // Ownership has to be direct: a name allocated under its array instead of under the parent
        // would fail here.
        EXPECT_EQ(qv_alloc_inspect(ptr).parent, parent);
        EXPECT_FALSE(inside(ptr, glsl) || inside(ptr, vert) || inside(ptr, vars) ||
                     inside(ptr, descs) || inside(ptr, attribs) || inside(ptr, consts));
        for (const std::string &n : names)
            EXPECT_FALSE(inside(ptr, n));
    }
    qv_free(parent);

    // Empty arrays and texts stay empty.
    qv_pass_params bare = {};
    bare.type = QV_PASS_COMPUTE;
    bare.glsl_shader = "";
    parent = qv_alloc(nullptr, 0);
    const qv_pass_params b = qv_pass_params_copy(parent, &bare);
    // An empty text and a missing one are kept apart: "" is copied as an empty string, while a
    // null vertex_shader stays null. Arrays with a count of 0 give null pointers, not empty
    // blocks.
    EXPECT_STREQ(b.glsl_shader, "");
    EXPECT_EQ(b.vertex_shader, nullptr);
    EXPECT_EQ(b.variables, nullptr);
    EXPECT_EQ(b.descriptors, nullptr);
    EXPECT_EQ(b.vertex_attribs, nullptr);
    EXPECT_EQ(b.constants, nullptr);
    EXPECT_EQ(b.blend_params, nullptr);
    qv_free(parent);
}

} // namespace
