// Custom lookup tables applied in a shader, and custom shader stages: the
// emitted text (compiled), the uploaded table and the refusal of bad records.
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/shaders/custom.h>
#include <vorerovez/shaders/lut.h>

#include "shaders/glsl_check.h"
#include "shaders/lut_service.h"

namespace {

// Feeds custom tables and custom stages to the shader builder, then checks the emitted text, the
// uploaded texels and the log, and compiles the finished shaders. Each test builds a fixture that
// owns the log, an optional dummy GPU, one shader and one object slot. The slot outlives the
// shader, which is how reuse of a table from one frame to the next can be observed. Tests read
// text from the builders before they finalize, and a further frame needs reset() to allocate a new
// shader. Refusals are judged by the return value or the failed state, together with the logged
// errors.
const std::string cube8 = "LUT_3D_SIZE 2\n"
                          "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n0.5 0.25 1\n";

// Member order matters: members are destroyed in reverse, so the GPU goes before the log it was
// created with.
struct ShaderFixture {
    CapturingLog log;
    // Stays empty when the test asks for no GPU; g() then hands out null.
    std::unique_ptr<TestGpu> gpu;
    qv_shader sh = nullptr;
    qv_shader_obj obj = nullptr;

    explicit ShaderFixture(bool with_gpu = true, void (*edit)(qv_gpu_dummy_params &) = nullptr)
    {
        if (with_gpu)
            gpu = std::make_unique<TestGpu>(log.log, edit);
        reset();
    }
    // The body runs before any member is destroyed, so the shader and the slot are released while
    // the GPU and the log still exist.
    ~ShaderFixture()
    {
        qv_shader_free(&sh);
        qv_shader_obj_destroy(&obj);
    }
    qv_gpu g() const { return gpu ? gpu->gpu : nullptr; }
    // Starts the next frame: the shader is replaced but obj is left alone, so a table generated
    // earlier can be found again. The constructor also comes through here, with sh still null.
    void reset()
    {
        qv_shader_free(&sh);
        qv_shader_params params = {};
        params.gpu = g();
        sh = qv_shader_alloc(log.log, &params);
    }
    // Builds a std::string from the text gathered so far, so the result stays usable after more is
    // appended or the shader is freed.
    std::string body() { return (const char *) qv_str_builder_exec(sh->body).buf; }
    // Null until a call has filled the slot. The cast is unchecked and holds only because the
    // lookup-table service is the one user of this slot.
    const sh_lut *state() const { return obj ? static_cast<const sh_lut *>(obj->priv) : nullptr; }
};

// The caller owns the returned table and releases it with qv_lut_free. The buffer dies on return,
// yet the tests go on reading lut->data, so the table has to hold its own copy of the numbers.
qv_custom_lut *parse(qv_log log, const std::string &text)
{
    // The copy carries no terminating zero, so the size passed along is the only thing that tells
    // the parser where the text ends.
    std::vector<char> buf(text.begin(), text.end());
    return qv_lut_parse_cube(log, buf.data(), buf.size());
}

// Compares whole descriptions, not fragments, so a step with extra words around the expected text
// does not count.
bool has_step(const qv_shader_result *res, const std::string &step)
{
    for (int i = 0; i < res->num_steps; i++) {
        if (step == res->steps[i])
            return true;
    }
    return false;
}

// Identifiers get a generated part in front, so variables are found by their ending. The
// underscore before the ending is required too. Looking for "transform_out" skips a name ending in
// "transform_out_c", because the ends of the two strings differ. The result points into the
// shader's own list and must not be used after the shader is freed.
const qv_shader_var *find_var(qv_shader sh, const std::string &base)
{
    for (const qv_shader_var &v : sh->vars) {
        const std::string name = v.var.name;
        // The strict size comparison comes first because the index of the underscore, name size
        // minus base size minus 1, would wrap around for a name no longer than the base.
        if (name.size() > base.size() && name.compare(name.size() - base.size(), base.size(), base) == 0 &&
            name[name.size() - base.size() - 1] == '_')
            return &v;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Custom lookup tables

TEST(CustomLut, ThreeDimensionalTableUploadedAsRgbaTexels)
{
    ShaderFixture fx;
    qv_custom_lut *lut = parse(fx.log.log, cube8);
    ASSERT_NE(lut, nullptr);
    qv_shader_custom_lut(fx.sh, lut, &fx.obj);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();

    const std::string body = fx.body();
    // rfind with position 0 can match only at the very start, so this is a prefix test. The space
    // before the newline belongs to the expected text.
    EXPECT_EQ(body.rfind("// qv_shader_custom_lut \n", 0), 0u) << body;
    EXPECT_NE(body.find("(color.rgb).rgb; \n"), std::string::npos) << body;
    // The cube text brings no matrices, so neither a transform line nor a uniform variable may
    // appear.
    EXPECT_EQ(body.find("transform_in"), std::string::npos);
    EXPECT_EQ(fx.sh->vars.num, 0);

    // Tetrahedral interpolation over texels fetched one by one.
    ASSERT_NE(fx.state(), nullptr);
    EXPECT_EQ(fx.state()->type, SH_LUT_TEXTURE);
    EXPECT_EQ(fx.state()->method, SH_LUT_TETRAHEDRAL);
    qv_tex tex = fx.state()->tex;
    ASSERT_NE(tex, nullptr);
    EXPECT_EQ(tex->params.w, 2);
    EXPECT_EQ(tex->params.h, 2);
    EXPECT_EQ(tex->params.d, 2);
    // The table has three floats per entry and the texture four, hence the two strides. For entry
    // 5, green is read from texels[21] and compared with data[16]; the fourth component is padding
    // and must be zero.
    const auto *texels = reinterpret_cast<const float *>(qv_tex_dummy_data(tex));
    for (int i = 0; i < 8; i++) {
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(texels[i * 4 + c], lut->data[i * 3 + c]) << i << "," << c;
        EXPECT_EQ(texels[i * 4 + 3], 0.0f) << i;
    }

    const qv_shader_result *res = qv_shader_finalize(fx.sh);
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(has_step(res, "custom 3DLUT"));
    EXPECT_NE(std::string(res->glsl).find("_lut_barycentric(vec3 pos)"), std::string::npos);
    EXPECT_TRUE(compiles(res));

    // The same table in the next frame is not uploaded again.
    fx.reset();
    qv_shader_custom_lut(fx.sh, lut, &fx.obj);
    EXPECT_EQ(fx.state()->tex, tex);
    // The count covers both frames: the one line comes from the first, so the second found its
    // table by way of the kept slot.
    EXPECT_EQ(fx.log.count(QV_LOG_DEBUG, "LUT cache invalidated, regenerating.."), 1);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
    qv_lut_free(&lut);
}

// A 1D table is looked up three times, once per channel, and each lookup keeps its own component:
// red in gives the red column, blue in gives the blue column.
TEST(CustomLut, OneDimensionalTableAppliesPerChannel)
{
    ShaderFixture fx;
    qv_custom_lut *lut = parse(fx.log.log, "LUT_1D_SIZE 4\n0 0 0\n0.1 0.2 0.3\n0.5 0.5 0.5\n1 1 1\n");
    ASSERT_NE(lut, nullptr);
    qv_shader_custom_lut(fx.sh, lut, &fx.obj);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    const std::string body = fx.body();
    EXPECT_NE(body.find("(color.r).r,  \n                 "), std::string::npos) << body;
    EXPECT_NE(body.find("(color.b).b); \n"), std::string::npos) << body;
    // Tetrahedral is linear on one dimension: filtered texture reads.
    EXPECT_EQ(fx.state()->method, SH_LUT_LINEAR);
    const qv_shader_result *res = qv_shader_finalize(fx.sh);
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(has_step(res, "custom 1DLUT"));
    EXPECT_TRUE(compiles(res));
    qv_lut_free(&lut);
}

TEST(CustomLut, WithoutGpuTheTableIsALiteral)
{
    ShaderFixture fx(false);
    qv_custom_lut *lut = parse(fx.log.log, cube8);
    ASSERT_NE(lut, nullptr);
    qv_shader_custom_lut(fx.sh, lut, &fx.obj);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    // With no GPU there is no texture to create, so the eight entries are written into the shader
    // text as a constant array.
    EXPECT_EQ(fx.state()->type, SH_LUT_LITERAL);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
    qv_lut_free(&lut);
}

TEST(CustomLut, InvalidTablesFailTheShader)
{
    // Room for 64 entries of three floats, as many as the largest size below multiplies out to (4
    // x 4 x 4, signs aside). Every bad table therefore has data, and only its dimensions can cause
    // the refusal.
    float data[3 * 64] = {};
    // In order: a 2D table, a gap in the middle dimension, an empty table, a negative width, and a
    // negative height between two valid sizes.
    const int sizes[][3] = { { 4, 4, 0 }, { 4, 0, 4 }, { 0, 0, 0 }, { -1, 0, 0 }, { 4, -4, 4 } };
    for (const auto &s : sizes) {
        ShaderFixture fx;
        qv_custom_lut lut = {};
        memcpy(lut.size, s, sizeof(lut.size));
        lut.data = data;
        qv_shader_custom_lut(fx.sh, &lut, &fx.obj);
        EXPECT_TRUE(qv_shader_is_failed(fx.sh));
        const std::string msg = "Invalid dimensions " + std::to_string(s[0]) + "x" +
                                std::to_string(s[1]) + "x" + std::to_string(s[2]) +
                                " for qv_custom_lut, must be 1D or 3D!";
        EXPECT_EQ(fx.log.count(QV_LOG_ERROR, msg), 1) << fx.log.dump();
        // The slot is still null, which shows that the sizes are checked before any lookup-table
        // state is created.
        EXPECT_EQ(fx.obj, nullptr);
    }

    // A table without data is refused before anything reads it.
    ShaderFixture fx;
    qv_custom_lut lut = {};
    lut.size[0] = 4;
    qv_shader_custom_lut(fx.sh, &lut, &fx.obj);
    EXPECT_TRUE(qv_shader_is_failed(fx.sh));
    EXPECT_EQ(fx.log.count_at_most(QV_LOG_ERROR), 1) << fx.log.dump();

    // No table does nothing at all.
    ShaderFixture none;
    // A null table is a no-op and not an error. It gets a fixture of its own because the shader in
    // fx has already failed.
    qv_shader_custom_lut(none.sh, nullptr, &none.obj);
    EXPECT_FALSE(qv_shader_is_failed(none.sh));
    EXPECT_EQ(none.body(), "");
    EXPECT_EQ(none.obj, nullptr);
}

TEST(CustomLut, MatricesBeforeAndAfter)
{
    float data[3 * 2] = { 0, 0, 0, 1, 1, 1 };
    qv_custom_lut lut = {};
    lut.size[0] = 2;
    lut.data = data;
    // The table is built by hand instead of parsed, so the signature that identifies its contents
    // has to be set here.
    lut.signature = 42;
    // An identity transform counts as none; the shaper then applies.
    lut.transform_in = qv_transform3x3_identity;
    // All nine values differ, so a transposed upload cannot go unnoticed.
    lut.shaper_in = qv_matrix3x3{ { { 1, 2, 3 }, { 4, 5, 6 }, { 7, 8, 9 } } };
    // A set transform wins over the shaper.
    lut.transform_out = qv_transform3x3{ { { { 2, 0, 0 }, { 0, 3, 0 }, { 1, 0, 4 } } }, { 0.5f, 0, 0 } };
    lut.shaper_out = qv_matrix3x3_identity;

    ShaderFixture fx;
    qv_shader_custom_lut(fx.sh, &lut, &fx.obj);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    EXPECT_EQ(find_var(fx.sh, "transform_in"), nullptr);
    EXPECT_EQ(find_var(fx.sh, "shaper_out"), nullptr);
    const qv_shader_var *shaper = find_var(fx.sh, "shaper_in");
    const qv_shader_var *tmat = find_var(fx.sh, "transform_out");
    const qv_shader_var *tc = find_var(fx.sh, "transform_out_c");
    ASSERT_TRUE(shaper && tmat && tc);

    // Matrices are stored column by column.
    const auto *m = static_cast<const float *>(shaper->data);
    // Walks the uploaded floats column by column. With c = 1 and r = 0, index 3 must hold m[0][1],
    // which is 2; a row by row layout would put 4 there.
    for (int c = 0; c < 3; c++) {
        for (int r = 0; r < 3; r++)
            EXPECT_EQ(m[c * 3 + r], lut.shaper_in.m[r][c]);
    }
    EXPECT_EQ(memcmp(tc->data, lut.transform_out.c, sizeof(lut.transform_out.c)), 0);

    const std::string body = fx.body();
    const std::string in_line = std::string("color.rgb = ") + shaper->var.name + " * color.rgb; \n";
    const std::string out_line = std::string("color.rgb = ") + tmat->var.name +
                                 " * color.rgb + " + tc->var.name + "; \n";
    // A lookup that is not found gives npos, the largest size_t, so the later comparison with
    // out_at fails and no separate check is needed for it.
    const size_t in_at = body.find(in_line), lut_at = body.find("(color.r).r"),
                 out_at = body.find(out_line);
    ASSERT_NE(in_at, std::string::npos) << body;
    ASSERT_NE(out_at, std::string::npos) << body;
    EXPECT_LT(in_at, lut_at);
    EXPECT_LT(lut_at, out_at);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
}

// ---------------------------------------------------------------------------
// Custom shader stages

TEST(CustomShader, CallerNamesMapToFreshIdentifiers)
{
    // Every kind of resource is passed under the caller's own name and used in the body, so the
    // compile succeeds only if all the names resolve. For the values given, t would be 0.5 * 2.0 +
    // (2 + 1) = 4.
    ShaderFixture fx;
    qv_tex_dummy_params tp = {};
    tp.w = tp.h = 4;
    tp.format = qv_find_named_fmt(fx.g(), "rgba8");
    qv_tex tex = qv_tex_dummy_create(fx.g(), &tp);
    ASSERT_NE(tex, nullptr);

    const float gain = 0.5f;
    const int offset = 2;
    const float corners[4][2] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } };

    // The records hold pointers to these locals, which is why the values are named variables that
    // live to the end of the test.
    qv_shader_var var = { qv_var_float("gain"), &gain, false };
    qv_shader_desc desc = {};
    desc.desc.name = "src_lut";
    desc.desc.type = QV_DESC_SAMPLED_TEXTURE;
    desc.binding.object = tex;
    qv_shader_const sc = { QV_VAR_SINT, "offset", &offset, false };
    qv_shader_va va = {};
    va.attr.name = "uv";
    va.attr.fmt = qv_find_vertex_fmt(fx.g(), QV_FMT_FLOAT, 2);
    for (int i = 0; i < 4; i++)
        va.data[i] = corners[i];

    qv_custom_shader_params p = {};
    p.prelude = "#define CUSTOM_PRELUDE 1";
    p.header = "float custom_helper(float x) { return x * 2.0; }";
    p.description = "my stage";
    p.body = "float t = custom_helper(gain) + float(offset + CUSTOM_PRELUDE);\n"
             "color = texture(src_lut, uv) * t;";
    p.input = QV_SHADER_SIG_COLOR;
    p.output = QV_SHADER_SIG_COLOR;
    p.variables = &var;
    p.num_variables = 1;
    p.descriptors = &desc;
    p.num_descriptors = 1;
    p.constants = &sc;
    p.num_constants = 1;
    p.vertex_attribs = &va;
    p.num_vertex_attribs = 1;
    ASSERT_TRUE(qv_shader_custom(fx.sh, &p)) << fx.log.dump();
    // A second stage declares the same local: each body has a block of its own.
    qv_custom_shader_params second = {};
    second.body = "float t = 2.0;\ncolor *= t;";
    second.input = second.output = QV_SHADER_SIG_COLOR;
    ASSERT_TRUE(qv_shader_custom(fx.sh, &second)) << fx.log.dump();

    const std::string prelude = (const char *) qv_str_builder_exec(fx.sh->prelude).buf;
    // The caller's name becomes a macro for the generated identifier. The body can then be pasted
    // unchanged, while two stages using the same name would not share a variable.
    EXPECT_NE(prelude.find(std::string("#define gain ") + fx.sh->vars[0].var.name + "\n"),
              std::string::npos) << prelude;
    EXPECT_NE(prelude.find(std::string("#define src_lut ") + fx.sh->descs[0].desc.name + "\n"),
              std::string::npos) << prelude;
    EXPECT_NE(prelude.find("// qv_shader_custom prelude: \n#define CUSTOM_PRELUDE 1\n"),
              std::string::npos) << prelude;
    const std::string body = fx.body();
    // The runs of spaces and the opening brace are compared literally; the brace is what gives the
    // stage a scope of its own.
    EXPECT_EQ(body.rfind("// qv_shader_custom \n                  \n{                   \n", 0), 0u)
        << body;

    const qv_shader_result *res = qv_shader_finalize(fx.sh);
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(has_step(res, "my stage"));
    EXPECT_TRUE(compiles(res)) << fx.log.dump();
    // The shader's descriptor list still refers to the texture, so the shader is replaced before
    // the texture is destroyed.
    fx.reset();
    qv_tex_destroy(fx.g(), &tex);
}

TEST(CustomShader, ColourOutputFromNothingDeclaresColour)
{
    ShaderFixture fx;
    qv_custom_shader_params p = {};
    // Only rgb is written. Alpha keeps the zero from the declaration that the stage emits, since
    // no earlier step has produced a colour.
    p.body = "color.rgb = vec3(1.0);";
    p.output = QV_SHADER_SIG_COLOR;
    p.output_w = 64;
    p.output_h = 32;
    ASSERT_TRUE(qv_shader_custom(fx.sh, &p)) << fx.log.dump();
    EXPECT_NE(fx.body().find("// qv_shader_custom \nvec4 color = vec4(0.0);                  \n"),
              std::string::npos)
        << fx.body();
    int w = 0, h = 0;
    ASSERT_TRUE(qv_shader_output_size(fx.sh, &w, &h));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
}

// Three independent cases: no group size given, an explicit group size, and a GPU that cannot run
// compute shaders.
TEST(CustomShader, ComputeGroups)
{
    {
        ShaderFixture fx;
        qv_custom_shader_params p = {};
        p.compute = true;
        p.compute_shmem = 64;
        p.output = QV_SHADER_SIG_COLOR;
        p.body = "color = vec4(0.5);";
        ASSERT_TRUE(qv_shader_custom(fx.sh, &p)) << fx.log.dump();
        EXPECT_TRUE(qv_shader_is_compute(fx.sh));
        // With no size requested the groups become 16x16 and are marked flexible. The next case
        // asks for 8x4, gets exactly that, and is not flexible.
        EXPECT_EQ(fx.sh->group_size[0], 16);
        EXPECT_EQ(fx.sh->group_size[1], 16);
        EXPECT_TRUE(fx.sh->flexible_work_groups);
        EXPECT_EQ(fx.sh->shmem, 64u);
        EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
    }
    {
        ShaderFixture fx;
        qv_custom_shader_params p = {};
        p.compute = true;
        p.compute_group_size[0] = 8;
        p.compute_group_size[1] = 4;
        ASSERT_TRUE(qv_shader_custom(fx.sh, &p)) << fx.log.dump();
        EXPECT_EQ(fx.sh->group_size[0], 8);
        EXPECT_EQ(fx.sh->group_size[1], 4);
        EXPECT_FALSE(fx.sh->flexible_work_groups);
    }
    {
        // A GPU without compute refuses; the shader stays usable.
        ShaderFixture fx(true, [](qv_gpu_dummy_params &d) { d.glsl.compute = false; });
        qv_custom_shader_params p = {};
        p.compute = true;
        EXPECT_FALSE(qv_shader_custom(fx.sh, &p));
        // A missing capability is reported only through the return value. This differs from a
        // malformed record, which also puts the shader into the failed state.
        EXPECT_FALSE(qv_shader_is_failed(fx.sh));
        EXPECT_FALSE(qv_shader_is_compute(fx.sh));
    }
}

TEST(CustomShader, MalformedRecordsAreRefused)
{
    const float value = 1.0f;
    qv_shader_var nameless = { qv_var_float(nullptr), &value, false };
    qv_shader_var no_data = { qv_var_float("x"), nullptr, false };
    qv_shader_var bad_dims = { qv_var_float("x"), &value, false };
    // The type and the data pointer are valid here; the vector dimension of 5 alone makes the
    // variable unusable, as GLSL vectors have at most four components.
    bad_dims.var.dim_v = 5;
    qv_shader_desc bad_type = {};
    bad_type.desc.name = "d";
    bad_type.desc.type = QV_DESC_TYPE_COUNT;
    qv_buffer_var member = { qv_var_float("m"), {} };
    qv_shader_desc members_on_texture = {};
    members_on_texture.desc.name = "d";
    members_on_texture.desc.type = QV_DESC_SAMPLED_TEXTURE;
    members_on_texture.buffer_vars = &member;
    members_on_texture.num_buffer_vars = 1;
    int buffer_object = 0;
    qv_shader_desc ubo = {};
    ubo.desc.name = "u";
    ubo.desc.type = QV_DESC_UNIFORM_BUFFER;
    ubo.binding.object = &buffer_object;
    // Each entry is the same as the single ubo record; what is wrong is that both bind the same
    // object.
    const qv_shader_desc two_on_one_buffer[2] = { ubo, ubo };
    qv_shader_const no_const_data = { QV_VAR_FLOAT, "c", nullptr, false };
    qv_shader_const bad_const_type = { QV_VAR_INVALID, "c", &value, false };
    qv_shader_va no_fmt = {};
    no_fmt.attr.name = "a";

    // The edits are lambdas without captures so that they convert to plain function pointers. A
    // bad record therefore travels through arg, and each lambda must cast it back to the type its
    // row supplies.
    struct Case {
        const char *name;
        void (*edit)(qv_custom_shader_params &, const void *);
        const void *arg;
    };
    const Case cases[] = {
        { "sampler output", [](qv_custom_shader_params &p, const void *) {
              p.output = QV_SHADER_SIG_SAMPLER; }, nullptr },
        { "unknown input", [](qv_custom_shader_params &p, const void *) {
              // Stored as a C host would: the bytes of an int.
              const std::underlying_type_t<qv_shader_sig> v = 7;
              memcpy(&p.input, &v, sizeof(v)); }, nullptr },
        { "negative count", [](qv_custom_shader_params &p, const void *) {
              p.num_constants = -1; }, nullptr },
        { "NULL array", [](qv_custom_shader_params &p, const void *) {
              // Two variables are announced while the array pointer is still null from the zero
              // initialisation.
              p.num_variables = 2; }, nullptr },
        { "negative size", [](qv_custom_shader_params &p, const void *) {
              p.output_w = -4; }, nullptr },
        { "negative group", [](qv_custom_shader_params &p, const void *) {
              p.compute_group_size[1] = -1; }, nullptr },
        { "nameless variable", [](qv_custom_shader_params &p, const void *a) {
              p.variables = (const qv_shader_var *) a; p.num_variables = 1; }, &nameless },
        { "variable without data", [](qv_custom_shader_params &p, const void *a) {
              p.variables = (const qv_shader_var *) a; p.num_variables = 1; }, &no_data },
        { "variable of no type", [](qv_custom_shader_params &p, const void *a) {
              p.variables = (const qv_shader_var *) a; p.num_variables = 1; }, &bad_dims },
        { "descriptor type", [](qv_custom_shader_params &p, const void *a) {
              p.descriptors = (const qv_shader_desc *) a; p.num_descriptors = 1; }, &bad_type },
        { "members on a texture", [](qv_custom_shader_params &p, const void *a) {
              p.descriptors = (const qv_shader_desc *) a; p.num_descriptors = 1; },
          &members_on_texture },
        { "two descriptors on one buffer", [](qv_custom_shader_params &p, const void *a) {
              p.descriptors = (const qv_shader_desc *) a; p.num_descriptors = 2; },
          two_on_one_buffer },
        { "constant without data", [](qv_custom_shader_params &p, const void *a) {
              p.constants = (const qv_shader_const *) a; p.num_constants = 1; }, &no_const_data },
        { "constant of no type", [](qv_custom_shader_params &p, const void *a) {
              p.constants = (const qv_shader_const *) a; p.num_constants = 1; }, &bad_const_type },
        { "attribute without format", [](qv_custom_shader_params &p, const void *a) {
              p.vertex_attribs = (const qv_shader_va *) a; p.num_vertex_attribs = 1; }, &no_fmt },
    };
    // Every case starts from the same well-formed parameters and a new shader, and the edit then
    // spoils one aspect, so a failure can be traced to the named row.
    for (const Case &c : cases) {
        ShaderFixture fx;
        qv_custom_shader_params p = {};
        p.body = "color = vec4(1.0);";
        p.input = p.output = QV_SHADER_SIG_COLOR;
        c.edit(p, c.arg);
        EXPECT_FALSE(qv_shader_custom(fx.sh, &p)) << c.name;
        EXPECT_TRUE(qv_shader_is_failed(fx.sh)) << c.name;
        EXPECT_EQ(fx.log.count_at_most(QV_LOG_ERROR), 1) << c.name << "\n" << fx.log.dump();
        // The empty body shows that checking finishes before any text is emitted; a refused stage
        // leaves nothing half written.
        EXPECT_EQ(fx.body(), "") << c.name;
    }

    ShaderFixture fx;
    EXPECT_FALSE(qv_shader_custom(fx.sh, nullptr));
    EXPECT_EQ(fx.log.count(QV_LOG_ERROR, "qv_shader_custom: no params!"), 1);
    qv_custom_shader_params p = {};
    // Without a shader there is no log to inspect, so only the return value is checked.
    EXPECT_FALSE(qv_shader_custom(nullptr, &p));
}

} // namespace
