// Pass generation on the recording backend: where variables live (push
// constants, uniform buffer, plain uniforms) and the values each place
// receives, the refusal when a variable fits nowhere, the declarations of
// every descriptor kind, block layout and the extension lines.
#include <cstring>
#include <vector>

#include "dispatch/dispatch_test.h"

namespace {

// One shader variable and where it must end up. `dim_v` is the length of a column and `dim_m` the
// number of columns, so 4, 1 is a vec4 and 3, 3 a mat3.
struct var_case {
    const char *name;
    int dim_v, dim_m;
    bool dynamic;
    qv_pass_var_type expect;
    size_t offset; // in the push constants or the uniform buffer
};

// A configuration with the variables added under it, in order. The order matters: each variable
// takes room that the later ones no longer find.
struct placement_case {
    const char *name;
    recording_gpu_config (*config)();
    size_t max_variable_comps; // 0: the configuration's
    std::vector<var_case> vars;
    // Expected size of each storage. In "gl" the buffer holds b at 0 to 16, f at 16 to 32 and d at
    // 32 to 80 (three columns of 16 bytes), hence 80.
    size_t pushc_size, ubo_size;
};

// Sixteen components are used up by a single mat4, so in the "gl" case `a` fits as a plain uniform
// and the dynamic vec4 `f` after it does not.
recording_gpu_config small_gl_config()
{
    recording_gpu_config cfg = gl_config();
    cfg.limits.max_variable_comps = 16;
    return cfg;
}

// 128 bytes of push constants take a dynamic mat4 and a vec4 (64 + 16), then
// a mat3 that still fits (48); a static mat4 and a further mat3 go to the
// uniform buffer, the latter at std140 column stride 16.
const placement_case placement_cases[] = {
    { "vulkan", vulkan_config, 0,
      { { "a", 4, 4, true, QV_PASS_VAR_PUSHC, 0 },
        { "b", 4, 1, false, QV_PASS_VAR_PUSHC, 64 },
        { "c", 4, 4, false, QV_PASS_VAR_UBO, 0 },
        { "d", 3, 3, false, QV_PASS_VAR_PUSHC, 80 },
        { "e", 3, 3, false, QV_PASS_VAR_UBO, 64 } },
      128, 112 },
    // Without push constants, dynamic values are plain uniforms while they fit
    // in 16 components; static ones and the overflow go to the buffer.
    { "gl", small_gl_config, 0,
      { { "a", 4, 4, true, QV_PASS_VAR_GLOBAL, 0 },
        { "b", 4, 1, false, QV_PASS_VAR_UBO, 0 },
        { "f", 4, 1, true, QV_PASS_VAR_UBO, 16 },
        { "d", 3, 3, false, QV_PASS_VAR_UBO, 32 } },
      0, 80 },
};

// The floats of each row, `stride` bytes apart from `offset`.
std::vector<float> rows_at(const std::vector<uint8_t> &data, size_t offset, size_t stride,
                           int rows, int row_len)
{
    // Drops the padding between rows, so the result compares directly with tightly packed values:
    // a mat3 at stride 16 yields 12 bytes of each 16.
    std::vector<float> out;
    for (int r = 0; r < rows; r++) {
        const std::vector<float> row = floats_at(data, offset + (size_t) r * stride, row_len);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

} // namespace

class PlacementTest : public DispatchTest, public ::testing::WithParamInterface<placement_case> {};

// Adds the table's variables to one shader, dispatches it, and then follows each value to the
// place it was sent. The index i means the same variable in `c.vars`, `values`, `names` and
// `pass->vars`.
TEST_P(PlacementTest, VariablesLandWhereTheyFitWithTheirValues)
{
    const placement_case &c = GetParam();
    start(c.config());
    qv_tex target = rec->texture(32, 32);

    qv_shader sh = qv_dispatch_begin(dp);
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
    std::vector<std::vector<float>> values;
    std::string expr = "vec4(0.0)";
    std::vector<std::string> names;
    for (size_t i = 0; i < c.vars.size(); i++) {
        const var_case &v = c.vars[i];
        std::vector<float> value((size_t) (v.dim_v * v.dim_m));
        // Values differ across variables as well as within one: variable 1 holds 101, 102 and so
        // on, and with at most 16 components two variables cannot overlap. A value sent to the
        // wrong place therefore shows.
        for (size_t k = 0; k < value.size(); k++)
            value[k] = (float) (i * 100 + k + 1);
        values.push_back(value);
        qv_var var = { v.name, QV_VAR_FLOAT, v.dim_v, v.dim_m, 1 };
        // The identifier is copied into a string, because the dispatch consumes the shader before
        // the names are compared.
        names.push_back(qv_shader_add_var(sh, qv_shader_var{ var, value.data(), v.dynamic }));
    }
    // Use every variable so that none is optimised into nothing.
    for (size_t i = 0; i < c.vars.size(); i++) {
        const char *n = names[i].c_str();
        const var_case &v = c.vars[i];
        // Each shape needs its own expression to become a vec4: a vector as it is, the first
        // column of a mat4, and the first column of a mat3 with a fourth component added.
        if (v.dim_m == 1)
            qv_str_builder_printf(sh->body, "vec4 v%d = %s;\n", (int) i, n);
        else if (v.dim_v == 4)
            qv_str_builder_printf(sh->body, "vec4 v%d = %s[0];\n", (int) i, n);
        else
            qv_str_builder_printf(sh->body, "vec4 v%d = vec4(%s[0], 1.0);\n", (int) i, n);
        expr += " + v" + std::to_string(i);
    }
    qv_str_builder_printf(sh->body, "vec4 color = %s;\n", expr.c_str());
    ASSERT_TRUE(finish(sh, target)) << log.dump();

    ASSERT_EQ(dp->passes.num, 1);
    const qv_dispatch_pass *pass = dp->passes[0];
    ASSERT_EQ(pass->num_vars, (int) c.vars.size());
    ASSERT_EQ(rec->passes.size(), 1u);
    const recorded_pass &rp = rec->passes[0];
    // Sizes include layout padding: for "vulkan", 64 + 16 + 48 = 128 bytes of push constants and
    // 64 + 48 = 112 in the buffer.
    EXPECT_EQ(rp.push_constants_size, c.pushc_size);
    EXPECT_EQ(pass->ubo_size, c.ubo_size);
    ASSERT_EQ(rec->runs.size(), 1u);
    const recorded_run &run = rec->runs[0];

    if (c.ubo_size) {
        // Reads back the parameters of the most recently created buffer, which has to be the
        // uniform buffer: a dispatch that creates another buffer after it would break these
        // checks.
        const qv_buf_params bp = recording_gpu_last_buf_params(rec->gpu);
        EXPECT_EQ(bp.size, c.ubo_size);
        EXPECT_TRUE(bp.uniform && bp.host_writable);
        EXPECT_STREQ(bp.debug_tag, "../src/src/dispatch:955");
        ASSERT_FALSE(rp.descriptors.empty());
        // The uniform buffer is expected last among the descriptors and its binding last among the
        // run's bindings, since the two lists run in parallel.
        EXPECT_EQ(rp.descriptors.back().type, QV_DESC_UNIFORM_BUFFER);
        EXPECT_EQ(run.bindings.back(), (const void *) pass->ubo);
    }

    for (size_t i = 0; i < c.vars.size(); i++) {
        SCOPED_TRACE(c.vars[i].name);
        const var_case &v = c.vars[i];
        const qv_pass_var &pv = pass->vars[i];
        EXPECT_EQ(pv.type, v.expect);
        // Plain uniforms have no offset to check. The run carries them as updates, each a variable
        // index paired with its bytes; the table has at most one such variable per configuration,
        // so one update is expected.
        if (v.expect == QV_PASS_VAR_GLOBAL) {
            ASSERT_EQ(run.updates.size(), 1u);
            EXPECT_EQ(rp.var_names[(size_t) run.updates[0].first], names[i]);
            EXPECT_EQ(floats_at(run.updates[0].second, 0, (int) values[i].size()), values[i]);
            continue;
        }

        // std140 and std430 agree for these types: a vector is tight, matrix
        // columns are 16 bytes apart.
        EXPECT_EQ(pv.layout.offset, v.offset);
        // A vec4 is one row, so its stride is just its size of 16 bytes. A mat3 column holds 12
        // bytes but still advances by 16, making the whole write 3 * 16 = 48 bytes.
        const size_t stride = v.dim_m == 1 ? (size_t) v.dim_v * 4 : 16;
        if (v.expect == QV_PASS_VAR_PUSHC) {
            EXPECT_EQ(rows_at(run.push_constants, v.offset, stride, v.dim_m, v.dim_v), values[i]);
            continue;
        }
        // The loop below checks nothing if no write matches, so a missing upload has to be caught
        // separately.
        bool found = false;
        for (const recorded_write &w : rec->writes) {
            // Each variable is expected as a write of its own that starts at the variable's
            // offset, not as part of a larger one.
            if (w.buf != pass->ubo || w.offset != v.offset)
                continue;
            found = true;
            EXPECT_EQ(w.data.size(), stride * (size_t) v.dim_m);
            EXPECT_EQ(rows_at(w.data, 0, stride, v.dim_m, v.dim_v), values[i]);
        }
        EXPECT_TRUE(found) << "no uniform-buffer write at " << v.offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatch, PlacementTest, ::testing::ValuesIn(placement_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Closes off each of the three places: this configuration has no push constants, version 330 rules
// out the uniform buffer, and a limit of 0 components leaves no room for a plain uniform.
TEST_F(DispatchTest, VariableThatFitsNowhereCachesNothing)
{
    recording_gpu_config cfg = gl_config();
    cfg.glsl.version = 330; // no uniform buffer below 440
    cfg.limits.max_variable_comps = 0;
    start(cfg);
    qv_tex target = rec->texture(16, 16);

    qv_shader sh = colour_shader("vec4(1.0)");
    const char *x = qv_shader_add_var_float(sh, "x", 0.5f, true);
    qv_str_builder_printf(sh->body, "color.r = %s;\n", x);
    EXPECT_FALSE(finish(sh, target));
    EXPECT_GE(log.find("Unable to add input variable: possibly exhausted variable count / UBO "
                       "size limits?", QV_LOG_ERROR), 0);
    // Generation stops before a pass exists, so no entry is kept. This differs from a pass that
    // was generated but refused by the backend, which stays cached.
    EXPECT_EQ(dp->passes.num, 0);
    EXPECT_EQ(pass_creates(), 0);
}

namespace {

struct kitchen_case {
    const char *name;
    recording_gpu_config (*config)();
};

// Sets a subgroup size, since the text must carry the subgroup extension line exactly when the
// size is not zero.
recording_gpu_config vulkan_subgroup_config()
{
    recording_gpu_config cfg = vulkan_config();
    cfg.glsl.subgroup_size = 32;
    return cfg;
}

const kitchen_case kitchen_cases[] = {
    { "vulkan", vulkan_subgroup_config },
    { "gl", gl_config },
};

} // namespace

class KitchenSinkTest : public DispatchTest, public ::testing::WithParamInterface<kitchen_case> {};

// A compute shader with every kind of descriptor and constant: its text
// compiles and states what it uses.
TEST_P(KitchenSinkTest, ComputeTextDeclaresEverything)
{
    start(GetParam().config());
    qv_gpu gpu = rec->gpu;
    const bool vulkan = gpu->glsl.vulkan;
    qv_tex sampled = rec->texture(16, 16, "rgba8");
    qv_tex image = rec->texture(16, 16, "r32u");

    // Without a format the buffer serves as a plain storage buffer; with one it can be bound as a
    // texel buffer. The test owns these buffers and destroys them at its end.
    auto make_buf = [&](bool uniform, bool storable, const char *fmt) {
        qv_buf_params bp = {};
        bp.size = 256;
        bp.uniform = uniform;
        bp.storable = storable;
        bp.format = fmt ? qv_find_named_fmt(gpu, fmt) : nullptr;
        return qv_buf_create(gpu, &bp);
    };
    qv_buf ssbo = make_buf(false, true, nullptr);
    qv_buf texel_u = make_buf(true, false, "rgba32f");
    qv_buf texel_s = make_buf(false, true, "r32u");
    ASSERT_TRUE(ssbo && texel_u && texel_s);

    qv_shader sh = qv_dispatch_begin(dp);
    ASSERT_TRUE(qv_shader_try_compute(sh, 8, 4, false, 0));
    // The null arguments ask for no extras such as a coordinate. That matters here: a coordinate
    // would be a vertex attribute, and a targetless compute dispatch with one needs a width and
    // height, which this test does not give.
    const char *tex = qv_shader_bind_tex(sh, sampled, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_LINEAR,
                                         "src", nullptr, nullptr, nullptr);

    qv_shader_desc img = {};
    img.desc = { "img", QV_DESC_STORAGE_IMAGE, 0, QV_DESC_ACCESS_WRITEONLY };
    img.binding.object = image;
    const char *img_name = qv_shader_add_desc(sh, img);

    // Members recorded out of offset order.
    qv_shader_desc buf = {};
    buf.desc = { "data", QV_DESC_STORAGE_BUFFER, 0, QV_DESC_ACCESS_READWRITE };
    buf.binding.object = ssbo;
    buf.memory = QV_MEMORY_COHERENT;
    // In std430 terms the float sits at 0, the vec3 needs 16 byte alignment and goes to 16, and
    // the mat2 starts at 32, past the vec3's end at 28.
    const qv_var dir = qv_var_vec3("ssbo_dir"), gain_var = qv_var_float("ssbo_gain");
    const qv_var rot = qv_var_mat2("ssbo_rot");
    qv_buffer_var members[3] = {
        { dir, qv_std430_layout(16, &dir) },
        { gain_var, qv_std430_layout(0, &gain_var) },
        { rot, qv_std430_layout(32, &rot) },
    };
    buf.buffer_vars = members;
    buf.num_buffer_vars = 3;
    qv_shader_add_desc(sh, buf);

    qv_shader_desc tu = {};
    tu.desc = { "lut", QV_DESC_UNIFORM_TEXEL_BUFFER, 0, QV_DESC_ACCESS_READWRITE };
    tu.binding.object = texel_u;
    const char *lut = qv_shader_add_desc(sh, tu);
    qv_shader_desc ts = {};
    ts.desc = { "counts", QV_DESC_STORAGE_TEXEL_BUFFER, 0, QV_DESC_ACCESS_READONLY };
    ts.binding.object = texel_s;
    const char *counts = qv_shader_add_desc(sh, ts);

    // Constant ids follow the order of these calls, so `ci` is 0, `cu` 1 and `cf` 2.
    const char *ci = qv_shader_add_const_int(sh, "ci", 3);
    const char *cu = qv_shader_add_const_uint(sh, "cu", 4u);
    const char *cf = qv_shader_add_const_float(sh, "cf", 0.5f);
    const char *gain = qv_shader_add_var_float(sh, "gain", 2.0f, true);

    qv_str_builder_printf(sh->body, "ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n");
    qv_str_builder_printf(sh->body,
                          "vec4 c = textureLod(%s, vec2(p) / 16.0, 0.0) * %s * ssbo_gain;\n"
                          "c += texelFetch(%s, %s) * %s;\n"
                          "ssbo_dir = c.rgb * float(%s);\n"
                          "ssbo_rot = mat2(c.r);\n"
                          "imageStore(%s, p, uvec4(imageLoad(%s, p.x).r + %s));\n",
                          tex, gain, lut, ci, cf, cu, img_name, counts, cu);

    // The identifiers live as long as the shader.
    const std::string tex_s = tex, img_s = img_name, counts_s = counts, gain_s = gain;
    qv_dispatch_compute_params params = {};
    params.shader = &sh;
    // The group counts are given directly and must reach the run unchanged.
    params.dispatch_size[0] = 2;
    params.dispatch_size[1] = 3;
    params.dispatch_size[2] = 1;
    ASSERT_TRUE(qv_dispatch_compute(dp, &params)) << log.dump();
    EXPECT_EQ(sh, nullptr);

    ASSERT_EQ(rec->passes.size(), 1u);
    const recorded_pass &rp = rec->passes[0];
    EXPECT_EQ(rp.type, QV_PASS_COMPUTE);
    const std::string &text = rp.glsl_shader;
    // `rfind` with position 0 matches at the start of the text alone. GLSL wants #version first,
    // and extension lines before the declarations.
    EXPECT_EQ(text.rfind("#version 450\n#extension GL_ARB_compute_shader : enable\n", 0), 0u) << text;
    EXPECT_NE(text.find("layout (local_size_x = 8, local_size_y = 4) in;\n"), std::string::npos);
    EXPECT_EQ(text.find("#extension GL_KHR_shader_subgroup_quad : enable \n") != std::string::npos,
              gpu->glsl.subgroup_size != 0);
    for (const char *ext : { "#extension GL_ARB_shader_image_load_store : enable\n",
                             "#extension GL_ARB_shader_storage_buffer_object : enable\n",
                             "#extension GL_ARB_texture_buffer_object : enable\n",
                             "#extension GL_ARB_texture_gather : enable\n" })
        EXPECT_NE(text.find(ext), std::string::npos) << ext;
    // Storage buffers carry their binding on every GPU, and the members are
    // printed by offset.
    EXPECT_NE(text.find("layout(std430, binding=0)  coherent restrict buffer "), std::string::npos) << text;
    const size_t gain_at = text.find("ssbo_gain;"), dir_at = text.find("ssbo_dir;");
    const size_t rot_at = text.find("ssbo_rot;");
    EXPECT_TRUE(gain_at < dir_at && dir_at < rot_at);
    EXPECT_NE(text.find("    layout(offset=16) vec3 "), std::string::npos);
    // The integer image has the integer image type.
    EXPECT_NE(text.find(" restrict uniform uimage2D " + img_s), std::string::npos);
    EXPECT_NE(text.find("readonly restrict uniform uimageBuffer " + counts_s), std::string::npos);
    if (vulkan) {
        EXPECT_NE(text.find("layout(constant_id=0) const int "), std::string::npos);
        EXPECT_NE(text.find("layout(constant_id=2) const float "), std::string::npos);
        // Under Vulkan the three constants become specialisation constants, with their values
        // passed beside the text; under OpenGL they must appear without constant ids.
        EXPECT_EQ(rp.constants.size(), 3u);
        // Binding 0 is expected here as well as on the storage buffer, so this configuration
        // numbers bindings separately per descriptor kind.
        EXPECT_NE(text.find("layout(binding=0) uniform  sampler2D "), std::string::npos) << text;
    } else {
        EXPECT_EQ(text.find("constant_id"), std::string::npos);
        EXPECT_NE(text.find("uniform  sampler2D " + tex_s + ";\n"), std::string::npos);
        EXPECT_NE(text.find("uniform float " + gain_s + ";\n"), std::string::npos);
    }

    ASSERT_EQ(rec->runs.size(), 1u);
    EXPECT_EQ(rec->runs[0].groups[0], 2);
    EXPECT_EQ(rec->runs[0].groups[1], 3);
    EXPECT_EQ(rec->runs[0].groups[2], 1);

    qv_buf_destroy(gpu, &ssbo);
    qv_buf_destroy(gpu, &texel_u);
    qv_buf_destroy(gpu, &texel_s);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, KitchenSinkTest, ::testing::ValuesIn(kitchen_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Calls the block printer directly on members given in the order 32, 0, 16 and expects them by
// rising offset, with array sizes written after the name.
TEST_F(DispatchTest, BlockMembersSortedByOffset)
{
    start(vulkan_config());
    // The layouts are offset, stride and size in bytes. The array of three floats at stride 4 ends
    // at 12, and the ivec2 needs a multiple of 8, so it follows at 16.
    qv_buffer_var members[3] = {
        { qv_var_vec4("late"), { 32, 16, 16 } },
        { { "arr", QV_VAR_FLOAT, 1, 1, 3 }, { 0, 4, 12 } },
        { qv_var_ivec2("mid"), { 16, 8, 8 } },
    };
    qv_str_builder *b = qv_str_builder_alloc(nullptr);
    qv_dispatch_emit_block(dp, b, members, 3);
    EXPECT_STREQ((const char *) qv_str_builder_exec(b).buf,
                 "{\n"
                 "    layout(offset=0) float arr[3];\n"
                 "    layout(offset=16) ivec2 mid;\n"
                 "    layout(offset=32) vec4 late;\n"
                 "};\n");
    // Empties the builder for reuse; otherwise the second text would be appended to the first.
    qv_str_builder_reset(b);
    qv_dispatch_emit_block(dp, b, members, 0);
    EXPECT_STREQ((const char *) qv_str_builder_exec(b).buf, "{\n};\n");
    qv_str_builder_free(&b);
}

namespace {

struct gles_case {
    int version;
    const char *head;
    const char *external;
};

// ES 1.00 is written without the `es` suffix that later versions require, and the external sampler
// has a separate extension for ES 3.
const gles_case gles_cases[] = {
    { 100, "#version 100\n", "#extension GL_OES_EGL_image_external : enable\n" },
    { 300, "#version 300 es\n", "#extension GL_OES_EGL_image_external_essl3 : enable\n" },
};

} // namespace

class GlesTest : public DispatchTest, public ::testing::WithParamInterface<gles_case> {};

// ES texts are checked line by line: no compiler at hand takes them.
TEST_P(GlesTest, ExternalSamplerAndPrecision)
{
    recording_gpu_config cfg = gl_config();
    cfg.glsl.version = GetParam().version;
    cfg.glsl.gles = true;
    start(cfg);
    qv_tex target = rec->texture(16, 16);
    qv_tex src = rec->texture(16, 16);
    // The texture is created as an ordinary one and then marked as external in place, before the
    // shader binds it. The cast is needed because the handle points to a const object.
    const_cast<qv_tex_t *>(src)->sampler_type = QV_SAMPLER_EXTERNAL;

    qv_shader sh = qv_dispatch_begin(dp);
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
    const char *coord = nullptr;
    const char *name = qv_shader_bind_tex(sh, src, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_NEAREST,
                                          "src", nullptr, &coord, nullptr);
    qv_str_builder_printf(sh->body, "vec4 color = texture2D(%s, %s);\n", name, coord);
    const std::string name_s = name;
    ASSERT_TRUE(finish(sh, target)) << log.dump();

    ASSERT_EQ(rec->passes.size(), 1u);
    const std::string &text = rec->passes[0].glsl_shader;
    EXPECT_EQ(text.rfind(GetParam().head, 0), 0u) << text;
    EXPECT_NE(text.find(GetParam().external), std::string::npos) << text;
    // Samplers take the precision of floats: highp where the fragment stage
    // has it (a mediump sampler may round what it reads to 16-bit floats).
    const bool has_3d = GetParam().version > 100;
    // Built as one string because it is searched for in one piece: the order of the lines and the
    // trailing spaces count too.
    std::string precision = "#ifdef GL_FRAGMENT_PRECISION_HIGH \n"
                            "precision highp float;            \n"
                            "precision highp sampler2D; \n"
                            "precision highp sampler1D; \n";
    // GLSL ES 1.00 has no sampler3D type, so a precision line for it would be an error there.
    if (has_3d)
        precision += "precision highp sampler3D; \n";
    precision += "#else                             \n"
                 "precision mediump float;          \n"
                 "precision mediump sampler2D; \n"
                 "precision mediump sampler1D; \n";
    if (has_3d)
        precision += "precision mediump sampler3D; \n";
    precision += "#endif                            \n"
                 "precision highp int; \n";
    EXPECT_NE(text.find(precision), std::string::npos) << text;
    EXPECT_EQ(text.find("sampler3D") != std::string::npos, GetParam().version > 100);
    EXPECT_NE(text.find("uniform  samplerExternalOES " + name_s + ";\n"), std::string::npos);
    // `text` refers into this vector, so it must not be used after the clear.
    rec->passes.clear(); // not compiled
}

INSTANTIATE_TEST_SUITE_P(Dispatch, GlesTest, ::testing::ValuesIn(gles_cases),
                         [](const auto &info) { return "glsl" + std::to_string(info.param.version); });

class GlVersionTest : public DispatchTest, public ::testing::WithParamInterface<int> {};

// Below GLSL 430 attributes and outputs carry no locations, below 440 no
// uniform buffer exists; the texts compile either way.
TEST_P(GlVersionTest, SampledRasterPassCompiles)
{
    recording_gpu_config cfg = gl_config();
    cfg.glsl.version = GetParam();
    start(cfg);
    qv_tex target = rec->texture(32, 32);
    qv_tex src = rec->texture(16, 16, "rgba32f");

    qv_shader sh = qv_dispatch_begin(dp);
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
    const char *coord = nullptr, *pt = nullptr;
    const char *tex = qv_shader_bind_tex(sh, src, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_LINEAR,
                                         "src", nullptr, &coord, &pt);
    const qv_matrix3x3 m = { { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } };
    const char *mat = qv_shader_add_var_mat3(sh, "mat", &m);
    qv_str_builder_printf(sh->body, "vec4 color = texture(%s, %s + 0.5 * %s);\n", tex, coord, pt);
    qv_str_builder_printf(sh->body, "color.rgb = %s * color.rgb;\n", mat);
    ASSERT_TRUE(finish(sh, target)) << log.dump();

    ASSERT_EQ(rec->passes.size(), 1u);
    const recorded_pass &p = rec->passes[0];
    const bool locations = GetParam() >= 430;
    // Presence must match the version exactly: 330 and 420 expect no location qualifiers, 450
    // expects them on inputs and outputs.
    EXPECT_EQ(p.vertex_shader.find("layout(location=") != std::string::npos, locations);
    EXPECT_EQ(p.glsl_shader.find("layout(location=0) out vec4 out_color;\n") != std::string::npos,
              locations);
    // The two variables are the matrix and `pt`: at 330 and 420 they must be plain uniforms, while
    // at 450 both go to the uniform buffer and none is left here.
    EXPECT_EQ(p.variables.size(), GetParam() >= 440 ? 0u : 2u) << "static values prefer the buffer";
}

INSTANTIATE_TEST_SUITE_P(Dispatch, GlVersionTest, ::testing::Values(330, 420, 450),
                         [](const auto &info) { return "glsl" + std::to_string(info.param); });
