// The shader builder: identifiers, the data arena, variables, constants,
// buffer members, textures, attributes, shader objects and the info record.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "glsl_check.h"

namespace {

// Tests the shader builder by allocating shaders with chosen params, adding content, and checking
// the returned names, the stored arrays, the log and the finalised text. Many tests walk a table
// of cases whose expected values were worked out by hand, with a new shader for each case. Tests
// that write GLSL bodies use the names the builder returned and pass the finalised result to the
// compile check, which shows that names, types and layouts agree. Shaders are freed before the
// textures, buffers and GPUs they refer to.
std::string ident_hex(unsigned value, const char *base)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "_%x_%s", value, base);
    return buf;
}

// Fields not set here stay zero. A zero GLSL version asks the builder to choose one, from the GPU
// if there is one.
qv_shader_params params_for(qv_gpu gpu, uint8_t id = 0)
{
    qv_shader_params params = {};
    params.gpu = gpu;
    params.id = id;
    return params;
}

// ---------------------------------------------------------------------------
// Identifiers

TEST(ShaderIdent, PrefixIsTheBitReversedIdInTheUpperByte)
{
    // id -> its bits reversed, written out by hand.
    const struct {
        // For example 3 is 00000011, reversed 11000000 or 0xc0, which gives 0xc000 in the upper
        // byte. 0xa5 reads the same in both directions and so becomes 0xa500.
        uint8_t id;
        unsigned prefix;
    } cases[] = {
        { 0, 0x0000 }, { 1, 0x8000 }, { 2, 0x4000 }, { 3, 0xc000 },
        { 0x80, 0x0100 }, { 0x0f, 0xf000 }, { 0xa5, 0xa500 }, { 0xff, 0xff00 },
    };
    CapturingLog cap;
    for (const auto &c : cases) {
        qv_shader_params params = params_for(nullptr, c.id);
        qv_shader sh = qv_shader_alloc(cap.log, &params);
        ASSERT_NE(sh, nullptr);
        // The main function takes number 1, so the first identifier asked for gets 2: id 3 gives
        // _c001_main and then _c002_x.
        EXPECT_EQ(sh->name, ident_hex(c.prefix | 1, "main")) << (int) c.id;
        EXPECT_EQ(qv_shader_new_ident(sh, "x"), ident_hex(c.prefix | 2, "x")) << (int) c.id;

        // A reset with another id starts the numbering again.
        qv_shader_params other = params_for(nullptr, 1);
        // Id 1 has the prefix 0x8000, and main takes number 1 again, hence 8001.
        EXPECT_STREQ(qv_shader_reset(sh, &other), "_8001_main");
        EXPECT_STREQ(qv_shader_new_ident(sh, "y"), "_8002_y");
        qv_shader_free(&sh);
        EXPECT_EQ(sh, nullptr);
    }
    EXPECT_EQ(cap.count_at_most(QV_LOG_ERROR), 0) << cap.dump();
}

// The counter must never run into the prefix bits: the identifier after the
// last one that fits fails the shader (never an assertion), and every name
// handed out before is unique.
TEST(ShaderIdent, ExhaustedCounterFailsTheShader)
{
    const struct {
        uint8_t id;
        // The counter has to stay below the lowest set bit of the prefix. For 0xc000 that bit is
        // 0x4000, which leaves the numbers 1 to 0x3fff.
        unsigned capacity; // identifiers, main included
    } cases[] = {
        { 0x80, 0xff },   // prefix 0x0100
        { 0x40, 0x1ff },  // prefix 0x0200
        { 1, 0x7fff },    // prefix 0x8000
        { 3, 0x3fff },    // prefix 0xc000
        { 0, 0xffff },    // no prefix: all 16 bits
    };
    for (const auto &c : cases) {
        CapturingLog cap;
        qv_shader_params params = params_for(nullptr, c.id);
        qv_shader sh = qv_shader_alloc(cap.log, &params);
        // A set drops duplicates, so a repeated name would leave its size short of the capacity.
        // It starts with main, which is why the loop below begins at 1.
        std::set<std::string> names = { sh->name };
        for (unsigned i = 1; i < c.capacity; i++)
            names.insert(qv_shader_new_ident(sh, "v"));
        EXPECT_EQ(names.size(), c.capacity);
        EXPECT_FALSE(qv_shader_is_failed(sh));

        // Even past the limit the call returns a string, so a caller can go on formatting text;
        // the failure is recorded in the shader and shows up at finalize.
        const char *over = qv_shader_new_ident(sh, "v");
        ASSERT_NE(over, nullptr);
        EXPECT_TRUE(qv_shader_is_failed(sh)) << (int) c.id;
        EXPECT_EQ(cap.count(QV_LOG_ERROR,
                            "Failed adding identifier 'v': the shader ran out of identifiers!"),
                  1);
        qv_shader_new_ident(sh, "v"); // stays failed, logs no more
        EXPECT_EQ(cap.count_at_most(QV_LOG_ERROR), 1);
        EXPECT_EQ(qv_shader_finalize(sh), nullptr);

        // A reset gives a usable shader again.
        qv_shader_reset(sh, &params);
        EXPECT_FALSE(qv_shader_is_failed(sh));
        qv_shader_free(&sh);
    }
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST(ShaderAlloc, GlslVersionRules)
{
    CapturingLog cap;
    TestGpu gpu(cap.log);

    qv_shader_params params = params_for(gpu.gpu);
    params.glsl.version = 120;
    // A refused version returns no shader at all, so there is nothing to free here.
    EXPECT_EQ(qv_shader_alloc(cap.log, &params), nullptr);
    EXPECT_EQ(cap.count(QV_LOG_ERROR, "Requested GLSL version 120 too low (required: 130)"), 1);

    // An explicit version wins over the GPU's. With zero the GPU's version is used, or 130 when
    // there is no GPU. 130 itself is the lowest version accepted.
    const struct {
        qv_gpu gpu;
        int version;
        int expect;
    } cases[] = {
        { gpu.gpu, 0, qv_gpu_dummy_default_params.glsl.version },
        { gpu.gpu, 300, 300 },
        { gpu.gpu, 130, 130 },
        { nullptr, 0, 130 },
        { nullptr, 460, 460 },
    };
    for (const auto &c : cases) {
        params = params_for(c.gpu);
        params.glsl.version = c.version;
        params.glsl.compute = c.version == 460;
        qv_shader sh = qv_shader_alloc(cap.log, &params);
        ASSERT_NE(sh, nullptr);
        const qv_glsl_version glsl = qv_shader_glsl_version(sh);
        EXPECT_EQ(glsl.version, c.expect);
        // With neither a GPU nor a requested version, the fallback record offers no compute
        // support and no group threads.
        if (!c.gpu && !c.version) {
            EXPECT_FALSE(glsl.compute);
            EXPECT_EQ(glsl.max_group_threads, 0u);
        }
        // The params left this limit at zero, so the expected value has to be taken from the GPU
        // together with its version.
        if (c.gpu && !c.version) {
            EXPECT_EQ(glsl.max_group_threads, gpu.gpu->glsl.max_group_threads);
        }
        qv_shader_free(&sh);
    }

    // No params at all: no GPU, GLSL 130.
    qv_shader sh = qv_shader_alloc(cap.log, nullptr);
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(qv_shader_glsl_version(sh).version, 130);
    EXPECT_STREQ(sh->name, "_1_main");
    qv_shader_free(&sh);
    // The first free cleared the handle, so this call gets a pointer to a null handle and the next
    // one a null pointer. Both do nothing.
    qv_shader_free(&sh);
    qv_shader_free(nullptr);
}

TEST(ShaderAlloc, OutputSizeAndNullHandles)
{
    qv_shader sh = qv_shader_alloc(nullptr, nullptr);
    int w = -1, h = -1;
    // No size has been required yet, so there is none to report.
    EXPECT_FALSE(qv_shader_output_size(sh, &w, &h));
    // A zero dimension means "not specified". The width alone is not enough for a size; the later
    // call with 0 and 360 fills in the height and keeps the 640.
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 640, 0));
    EXPECT_FALSE(qv_shader_output_size(sh, &w, &h));
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 360));
    ASSERT_TRUE(qv_shader_output_size(sh, &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    // Transposing swaps what is reported, 640x360 becoming 360x640.
    sh->transpose = true;
    ASSERT_TRUE(qv_shader_output_size(sh, &w, &h));
    EXPECT_EQ(w, 360);
    EXPECT_EQ(h, 640);
    qv_shader_free(&sh);

    // A null shader counts as failed, so a caller that tests for failure needs no separate null
    // check.
    EXPECT_TRUE(qv_shader_is_failed(nullptr));
    EXPECT_FALSE(qv_shader_is_compute(nullptr));
    EXPECT_FALSE(qv_shader_output_size(nullptr, &w, &h));
    EXPECT_EQ(qv_shader_info_ref(nullptr), nullptr);
    // The release functions accept both a pointer to a null handle and a null pointer.
    qv_shader_info none = nullptr;
    qv_shader_info_deref(&none);
    qv_shader_info_deref(nullptr);
    qv_shader_obj obj = nullptr;
    qv_shader_obj_destroy(&obj);
    qv_shader_obj_destroy(nullptr);
}

// ---------------------------------------------------------------------------
// Data arena and variables

// Values stay where they were put while the arena is replaced many times
// (also by values larger than a whole arena), and are copied, not referenced.
TEST(ShaderArena, EarlierValuesSurviveArenaReplacement)
{
    qv_shader sh = qv_shader_alloc(nullptr, nullptr);
    std::vector<const void *> ptrs;
    std::vector<std::vector<float>> expect;
    for (int i = 0; i < 300; i++) {
        // Mixing 12-byte and 16-byte values makes the padding between them vary from one addition
        // to the next.
        qv_var var = (i % 3 == 0) ? qv_var_vec3("v") : qv_var_vec4("v");
        if (i % 7 == 0) {
            var = qv_var_float("arr");
            var.dim_a = 100; // 400 bytes: more than a fresh arena of 256
        }
        // None of these types is a matrix, so components times array length gives the float count:
        // 3, 4 or 100.
        std::vector<float> value((size_t) (var.dim_v * var.dim_a));
        // Dividing by 128 keeps the values exact in binary, and k stays below 128, so no two
        // floats of the whole run are equal. For i = 7 and k = 64 the value is 7.5.
        for (size_t k = 0; k < value.size(); k++)
            value[k] = (float) i + (float) k / 128.0f;
        qv_shader_add_var(sh, qv_shader_var{ var, value.data(), false });
        ptrs.push_back(sh->vars[i].data);
        // The stored pointer must differ from the source. This has to be checked before the move
        // below, which empties `value`.
        EXPECT_NE(sh->vars[i].data, (const void *) value.data());
        expect.push_back(std::move(value));
    }
    ASSERT_EQ(sh->vars.num, 300);
    // The second pass runs after all 300 additions, so it compares addresses and bytes once later
    // values have forced new arenas.
    for (int i = 0; i < 300; i++) {
        EXPECT_EQ(sh->vars[i].data, ptrs[i]);
        EXPECT_EQ(memcmp(sh->vars[i].data, expect[i].data(), expect[i].size() * sizeof(float)), 0)
            << i;
    }

    // Within one arena, each value starts at the used length rounded up by
    // its host-layout stride.
    qv_shader_reset(sh, nullptr);
    EXPECT_EQ(sh->data_used, 0u);
    const float f = 1.0f, v3[3] = { 1, 2, 3 };
    qv_shader_add_var(sh, qv_shader_var{ qv_var_float("a"), &f, false });
    qv_shader_add_var(sh, qv_shader_var{ qv_var_vec3("b"), v3, false });
    qv_shader_add_var(sh, qv_shader_var{ qv_var_float("c"), &f, false });
    qv_shader_add_var(sh, qv_shader_var{ qv_var_vec3("d"), v3, false });
    const uint8_t *base = (const uint8_t *) sh->vars[0].data;
    // a fills bytes 0 to 4. b has a stride of 12, so 4 rounds up to 12 and b ends at 24. c fits at
    // 24 and ends at 28, which rounds up to 36 for d, ending at 48.
    EXPECT_EQ((const uint8_t *) sh->vars[1].data - base, 12);
    EXPECT_EQ((const uint8_t *) sh->vars[2].data - base, 24);
    EXPECT_EQ((const uint8_t *) sh->vars[3].data - base, 36);
    EXPECT_EQ(sh->data_used, 48u);
    qv_shader_free(&sh);
}

TEST(ShaderVars, ScalarsAndTransposedMat3)
{
    CapturingLog cap;
    TestGpu gpu(cap.log);
    qv_shader_params params = params_for(gpu.gpu);
    qv_shader sh = qv_shader_alloc(cap.log, &params);
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0));

    const qv_matrix3x3 m = { { { 1, 2, 3 }, { 4, 5, 6 }, { 7, 8, 9 } } };
    const char *mat = qv_shader_add_var_mat3(sh, "cmat", &m);
    const char *i = qv_shader_add_var_int(sh, "i", -7, true);
    const char *u = qv_shader_add_var_uint(sh, "u", 7u, false);
    const char *f = qv_shader_add_var_float(sh, "f", 0.5f, true);
    // The body has to use the returned names, since the builder replaces "cmat" and the others
    // with its own identifiers.
    qv_str_builder_printf(sh->body, "color.rgb = %s * color.rgb;\n", mat);
    qv_str_builder_printf(sh->body, "color.r += float(%s) + float(%s) + %s;\n", i, u, f);

    ASSERT_EQ(sh->vars.num, 4);
    const qv_shader_var &vm = sh->vars[0];
    EXPECT_EQ(vm.var.dim_v, 3);
    EXPECT_EQ(vm.var.dim_m, 3);
    EXPECT_FALSE(vm.dynamic);
    // GLSL matrices are stored by column while qv_matrix3x3 is indexed by row, so the nine floats
    // must read 1, 4, 7, 2, 5, 8, 3, 6, 9. In the host layout they lie without padding.
    float cols[9];
    memcpy(cols, vm.data, sizeof(cols));
    for (int c = 0; c < 3; c++) {
        for (int r = 0; r < 3; r++)
            EXPECT_EQ(cols[c * 3 + r], m.m[r][c]);
    }
    int iv;
    unsigned uv;
    float fv;
    // The data is reached through an untyped pointer, so the bytes are copied out into variables
    // of the right type.
    memcpy(&iv, sh->vars[1].data, 4);
    memcpy(&uv, sh->vars[2].data, 4);
    memcpy(&fv, sh->vars[3].data, 4);
    EXPECT_EQ(iv, -7);
    EXPECT_EQ(uv, 7u);
    EXPECT_EQ(fv, 0.5f);
    EXPECT_TRUE(sh->vars[1].dynamic);
    EXPECT_FALSE(sh->vars[2].dynamic);
    EXPECT_EQ(sh->vars[1].var.type, QV_VAR_SINT);
    EXPECT_EQ(sh->vars[2].var.type, QV_VAR_UINT);
    // The stored variable carries the same identifier that the caller was given.
    EXPECT_STREQ(sh->vars[3].var.name, f);

    EXPECT_TRUE(compiles(qv_shader_finalize(sh)));
    qv_shader_free(&sh);
}

// ---------------------------------------------------------------------------
// Constants

enum class Where { Var, Const, Literal };

// A dynamic constant becomes a variable unless it must be known at compile time. Otherwise it
// becomes a specialisation constant if the GPU has room for constants and, for a compile-time one,
// supports that use. What is left is written into the text as a literal.
TEST(ShaderConst, PlacementByGpuAndParams)
{
    struct Case {
        const char *what;
        bool gpu;
        size_t max_constants;
        bool compile_time_constants;
        bool dynamic_constants;
        bool compile_time;
        Where where;
    } cases[] = {
        { "no GPU", false, 0, false, false, false, Where::Literal },
        { "no GPU, dynamic", false, 0, false, true, false, Where::Var },
        { "no GPU, dynamic, compile-time", false, 0, false, true, true, Where::Literal },
        { "no constants", true, 0, true, false, false, Where::Literal },
        { "constants", true, 8, false, false, false, Where::Const },
        { "compile-time without support", true, 8, false, false, true, Where::Literal },
        { "compile-time with support", true, 8, true, false, true, Where::Const },
        { "dynamic", true, 8, true, true, false, Where::Var },
        { "dynamic, compile-time", true, 8, true, true, true, Where::Const },
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CapturingLog cap;
        // The edit callback is a plain function pointer, so its lambda cannot capture the case.
        // Static locals need no capture, but they must be set before the GPU is created.
        static size_t max_constants;
        static bool ctc;
        max_constants = c.max_constants;
        ctc = c.compile_time_constants;
        TestGpu gpu(cap.log, [](qv_gpu_dummy_params &p) {
            p.limits.max_constants = max_constants;
            p.limits.compile_time_constants = ctc;
        });
        // The dummy GPU exists in each case; a "no GPU" case simply does not hand it to the
        // shader.
        qv_shader_params params = params_for(c.gpu ? gpu.gpu : nullptr);
        params.dynamic_constants = c.dynamic_constants;
        qv_shader sh = qv_shader_alloc(cap.log, &params);
        ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0));

        // -1.25 is exact in binary, so its twenty fraction digits are 25 followed by zeros.
        const float fval = -1.25f;
        const unsigned uval = 7;
        const int ival = -3;
        const char *f = qv_shader_add_const(sh, { QV_VAR_FLOAT, "cf", &fval, c.compile_time });
        const char *u = qv_shader_add_const(sh, { QV_VAR_UINT, "cu", &uval, c.compile_time });
        const char *i = qv_shader_add_const(sh, { QV_VAR_SINT, "ci", &ival, c.compile_time });
        qv_str_builder_printf(sh->body, "color.r += %s + float(%s) + float(%s);\n", f, u, i);
        // An array length must be a constant expression, so a uniform would not compile here. As a
        // literal the length is 7 + 1 = 8; as a specialisation constant the wrapper's default of 1
        // makes it 2.
        if (c.compile_time) // used where GLSL needs a constant expression
            qv_str_builder_printf(sh->body, "float arr[%s + 1u]; arr[0] = 0.0; color.g += arr[0];\n", u);

        // The three constants share the same settings and so land together: one of the arrays
        // holds three entries, or for literals neither holds any.
        const int expect_vars = c.where == Where::Var ? 3 : 0;
        const int expect_consts = c.where == Where::Const ? 3 : 0;
        EXPECT_EQ(sh->vars.num, expect_vars);
        EXPECT_EQ(sh->consts.num, expect_consts);

        const qv_shader_result *res = qv_shader_finalize(sh);
        ASSERT_NE(res, nullptr);
        const std::string text = res->glsl;
        char line[128];
        if (c.where == Where::Literal) {
            // Twenty fraction digits, as the C runtime prints a value that
            // is exact in binary.
            snprintf(line, sizeof(line), "const float %s = %.20f; \n", f, (double) fval);
            EXPECT_NE(text.find(line), std::string::npos) << text;
            snprintf(line, sizeof(line), "const uint %s = 7u; \n", u);
            EXPECT_NE(text.find(line), std::string::npos) << text;
            snprintf(line, sizeof(line), "const int %s = -3; \n", i);
            EXPECT_NE(text.find(line), std::string::npos) << text;
        } else {
            // This searches the builder's own text. The compile wrapper adds "const float"
            // declarations of its own, but only to a separate string.
            EXPECT_EQ(text.find("const float"), std::string::npos) << text;
        }

        // The arrays keep the order of addition: float, uint, int. A constant placed among the
        // variables is still not marked dynamic.
        if (c.where == Where::Var) {
            EXPECT_STREQ(res->variables[0].var.name, f);
            EXPECT_FALSE(res->variables[0].dynamic);
            EXPECT_EQ(res->variables[1].var.type, QV_VAR_UINT);
        }
        if (c.where == Where::Const) {
            float fv;
            memcpy(&fv, res->constants[0].data, 4);
            EXPECT_EQ(fv, fval);
            EXPECT_EQ(res->constants[2].type, QV_VAR_SINT);
            EXPECT_EQ(res->constants[1].compile_time, c.compile_time);
        }
        EXPECT_TRUE(compiles(res));
        qv_shader_free(&sh);
    }
}

// ---------------------------------------------------------------------------
// Buffer members and descriptors

TEST(ShaderBuffer, MembersFollowStd140AndStd430UnderTheSizeLimit)
{
    CapturingLog cap;
    // The limits are small so that a few members reach them, one of them ending exactly on the
    // limit.
    TestGpu gpu(cap.log, [](qv_gpu_dummy_params &p) {
        p.limits.max_ubo_size = 64;
        p.limits.max_ssbo_size = 40;
    });

    struct Member {
        qv_var var;
        bool ok;
        size_t offset, stride, size; // independent transcription of the rules
    };
    qv_var farr = qv_var_float("farr");
    farr.dim_a = 3;
    // A refused member takes no room. c ends at 44, which rounds up to 48 for e even though d was
    // tried in between, and h fills the last four bytes that g could not use.
    const Member ubo_members[] = {
        { qv_var_vec4("a"), true, 0, 16, 16 },
        { qv_var_float("b"), true, 16, 4, 4 },
        { qv_var_vec3("c"), true, 32, 12, 12 },   // vec3 aligns to 16
        { qv_var_mat4("d"), false, 0, 0, 0 },     // would end at 112 > 64
        { qv_var_vec2("e"), true, 48, 8, 8 },
        { qv_var_float("f"), true, 56, 4, 4 },
        { qv_var_vec2("g"), false, 0, 0, 0 },     // 64..72 passes 64
        { qv_var_float("h"), true, 60, 4, 4 },    // ends exactly at 64
    };
    // farr runs from 4 to 16 with a stride of 4, where std140 would give each element 16 bytes. q
    // follows at 16, and s ends exactly at the limit of 40.
    const Member ssbo_members[] = {
        { qv_var_float("p"), true, 0, 4, 4 },
        { farr, true, 4, 4, 12 },                 // arrays pack in std430
        { qv_var_mat2("q"), true, 16, 8, 16 },
        { qv_var_vec4("r"), false, 0, 0, 0 },     // 32..48 passes 40
        { qv_var_vec2("s"), true, 32, 8, 8 },
    };

    const struct {
        qv_desc_type type;
        const Member *members;
        int count;
    } buffers[] = {
        { QV_DESC_UNIFORM_BUFFER, ubo_members, 8 },
        { QV_DESC_STORAGE_BUFFER, ssbo_members, 5 },
    };

    qv_shader_params params = params_for(gpu.gpu);
    qv_shader sh = qv_shader_alloc(cap.log, &params);
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0));
    // Owns the member lists that the appends build, apart from the shader. It must live until the
    // comparison with `before` is done.
    void *parent = qv_alloc(nullptr, 0);
    qv_buf bufs[2] = {};

    for (int b = 0; b < 2; b++) {
        qv_shader_desc sd = {};
        sd.desc.name = b ? "SSBO" : "UBO";
        sd.desc.type = buffers[b].type;
        qv_buf_params bp = {};
        // The buffer is smaller than the layout about to be built; the appends are judged by the
        // GPU's limits, not by this size.
        bp.size = 16;
        bp.uniform = b == 0;
        bp.storable = b == 1;
        bufs[b] = qv_buf_create(gpu.gpu, &bp);
        ASSERT_NE(bufs[b], nullptr);
        sd.binding.object = bufs[b];

        int expect_count = 0;
        size_t expect_end = 0;
        for (int m = 0; m < buffers[b].count; m++) {
            const Member &mem = buffers[b].members[m];
            // 999 is an offset no member here can get, so a refused append that still wrote to the
            // layout would be noticed.
            qv_var_layout layout = { 999, 999, 999 };
            const bool ok = qv_buffer_var_append(parent, gpu.gpu, &sd, &layout, mem.var);
            EXPECT_EQ(ok, mem.ok) << mem.var.name;
            if (ok) {
                expect_count++;
                // Only a successful append moves the expected end, so a refused one must leave
                // both the member count and the size unchanged.
                expect_end = mem.offset + mem.size;
                EXPECT_EQ(layout.offset, mem.offset) << mem.var.name;
                EXPECT_EQ(layout.stride, mem.stride) << mem.var.name;
                EXPECT_EQ(layout.size, mem.size) << mem.var.name;
            } else {
                EXPECT_EQ(layout.offset, 999u); // left alone
            }
            EXPECT_EQ(sd.num_buffer_vars, expect_count);
            // The size is the end of the last member with no tail padding: after b it is 16 + 4 =
            // 20.
            EXPECT_EQ(qv_buffer_desc_size(&sd), expect_end);
        }

        const qv_buffer_var *before = sd.buffer_vars;
        const char *name = qv_shader_add_desc(sh, sd);
        // Each pass adds one descriptor, so the index of the buffer is also the index of its
        // descriptor.
        const qv_shader_desc &added = sh->descs[b];
        EXPECT_STREQ(added.desc.name, name);
        EXPECT_NE(added.buffer_vars, before); // copied into the arena
        EXPECT_EQ(added.num_buffer_vars, expect_count);
        for (int m = 0; m < added.num_buffer_vars; m++) {
            // Adding the descriptor gives the members fresh identifiers, which start with an
            // underscore, while their offsets stay the same.
            EXPECT_EQ(added.buffer_vars[m].var.name[0], '_');
            EXPECT_EQ(added.buffer_vars[m].layout.offset, before[m].layout.offset);
        }
    }
    EXPECT_EQ(qv_buffer_desc_size(&sh->descs[0]), 64u);

    // Stage text names the members by their plain names.
    qv_str_builder_const_str(sh->body, "color += a * b + vec4(c, h) + vec4(e, f, 0.0);\n"
                                       "color += vec4(farr[2] + p) + vec4(q[1], s);\n");
    const qv_shader_result *res = qv_shader_finalize(sh);
    ASSERT_NE(res, nullptr);
    const std::string text = res->glsl;
    const std::string define_a = std::string("#define a ") + res->descriptors[0].buffer_vars[0].var.name + "\n";
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with the define.
    EXPECT_EQ(text.rfind(define_a, 0), 0u) << text; // the first line of the prelude
    EXPECT_TRUE(compiles(res));

    // The shader's descriptors point at the buffers, so the shader is freed before they are
    // destroyed.
    qv_shader_free(&sh);
    qv_free(parent);
    for (qv_buf &buf : bufs)
        qv_buf_destroy(gpu.gpu, &buf);
}

// ---------------------------------------------------------------------------
// Textures and vertex attributes

TEST(ShaderTex, BindTwoDimensionalSampleableTexturesOnly)
{
    CapturingLog cap;
    TestGpu gpu(cap.log);
    qv_fmt rgba8 = qv_find_named_fmt(gpu.gpu, "rgba8");
    qv_fmt r16u = qv_find_named_fmt(gpu.gpu, "r16u");
    ASSERT_TRUE(rgba8 && r16u);

    struct Case {
        const char *what;
        // A zero height or depth lowers the dimension: 64, 0, 0 is a 1-D texture and 64, 32, 0 a
        // 2-D one.
        int w, h, d;
        qv_fmt fmt;
        qv_sampler_type sampler;
        bool sampleable;
        const char *error; // NULL: binds
    } cases[] = {
        { "2-D", 64, 32, 0, rgba8, QV_SAMPLER_NORMAL, true, nullptr },
        { "2-D rect", 64, 32, 0, rgba8, QV_SAMPLER_RECT, true, nullptr },
        { "2-D uint", 8, 8, 0, r16u, QV_SAMPLER_NORMAL, true, nullptr },
        { "1-D", 64, 0, 0, rgba8, QV_SAMPLER_NORMAL, true,
          "Failed binding texture 'src': not a 2D texture!" },
        { "3-D", 4, 4, 4, rgba8, QV_SAMPLER_NORMAL, true,
          "Failed binding texture 'src': not a 2D texture!" },
        { "not sampleable", 16, 16, 0, rgba8, QV_SAMPLER_NORMAL, false,
          "Failed binding texture 'src': texture not sampleable!" },
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_tex tex = nullptr;
        if (c.sampleable) {
            qv_tex_dummy_params tp = {};
            tp.w = c.w;
            tp.h = c.h;
            tp.d = c.d;
            tp.format = c.fmt;
            tp.sampler_type = c.sampler;
            tex = qv_tex_dummy_create(gpu.gpu, &tp);
        } else {
            // No sampleable flag is set in these params, which is what the bind call has to
            // notice.
            qv_tex_params tp = {};
            tp.w = c.w;
            tp.h = c.h;
            tp.format = c.fmt;
            tp.host_writable = true;
            tex = qv_tex_create(gpu.gpu, &tp);
        }
        ASSERT_NE(tex, nullptr);

        // The cases share one log, and the 1-D and 3-D cases expect the same message; without
        // clearing, the second would count two.
        cap.lines.clear();
        qv_shader_params params = params_for(gpu.gpu);
        qv_shader sh = qv_shader_alloc(cap.log, &params);
        // With no colour signature the text does not provide a `color`, so each body below
        // declares its own.
        ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
        const qv_rect2df rect = { 8.0f, 4.0f, 24.0f, 12.0f };
        const char *coord = nullptr, *pt = nullptr;
        const char *name = qv_shader_bind_tex(sh, tex, QV_TEX_ADDRESS_REPEAT, QV_TEX_SAMPLE_LINEAR,
                                              "src", &rect, &coord, &pt);
        if (c.error) {
            EXPECT_EQ(name, nullptr);
            EXPECT_TRUE(qv_shader_is_failed(sh));
            EXPECT_EQ(cap.count(QV_LOG_ERROR, c.error), 1) << cap.dump();
            // A refused texture must not leave a descriptor behind.
            EXPECT_EQ(sh->descs.num, 0);
        } else {
            ASSERT_NE(name, nullptr);
            ASSERT_TRUE(coord && pt);
            ASSERT_EQ(sh->descs.num, 1);
            const qv_shader_desc &sd = sh->descs[0];
            EXPECT_EQ(sd.desc.type, QV_DESC_SAMPLED_TEXTURE);
            EXPECT_EQ(sd.binding.object, tex);
            EXPECT_EQ(sd.binding.address_mode, QV_TEX_ADDRESS_REPEAT);
            EXPECT_EQ(sd.binding.sample_mode, QV_TEX_SAMPLE_LINEAR);

            const bool rect_tex = c.sampler == QV_SAMPLER_RECT;
            // Rectangle textures are addressed in texels, so their scale is 1. Others use the 0 to
            // 1 range: at 64x32, x = 8 becomes 0.125 and y = 12 becomes 0.375. The sizes are
            // powers of two, which keeps the results exact for EXPECT_EQ.
            const float sx = rect_tex ? 1.0f : 1.0f / c.w, sy = rect_tex ? 1.0f : 1.0f / c.h;
            float ptv[2];
            memcpy(ptv, sh->vars[0].data, sizeof(ptv));
            EXPECT_EQ(ptv[0], sx);
            EXPECT_EQ(ptv[1], sy);
            ASSERT_EQ(sh->vas.num, 1);
            // The corners run left to right, then top to bottom: (x0, y0), (x1, y0), (x0, y1),
            // (x1, y1). Nothing is clamped: at 8x8 the right edge 24 becomes 3.
            const float expect[4][2] = {
                { 8 * sx, 4 * sy }, { 24 * sx, 4 * sy }, { 8 * sx, 12 * sy }, { 24 * sx, 12 * sy },
            };
            for (int k = 0; k < 4; k++) {
                float v[2];
                memcpy(v, sh->vas[0].data[k], sizeof(v));
                EXPECT_EQ(v[0], expect[k][0]) << k;
                EXPECT_EQ(v[1], expect[k][1]) << k;
            }

            // A uint format is declared as usampler2D, whose texture() returns a uvec4, so that
            // body needs a conversion to vec4.
            if (rect_tex)
                qv_str_builder_printf(sh->body, "vec4 color = texture(%s, %s / %s);\n", name,
                                      coord, pt);
            else if (c.fmt->type == QV_FMT_UINT)
                qv_str_builder_printf(sh->body, "vec4 color = vec4(texture(%s, %s + %s));\n",
                                      name, coord, pt);
            else
                qv_str_builder_printf(sh->body, "vec4 color = texture(%s, %s + %s);\n", name,
                                      coord, pt);
            EXPECT_TRUE(compiles(qv_shader_finalize(sh)));
        }
        // The descriptor refers to the texture, so the shader goes first.
        qv_shader_free(&sh);
        qv_tex_destroy(gpu.gpu, &tex);
    }

    // Without a coordinate rectangle the attribute spans the whole texture.
    qv_tex_dummy_params tp = {};
    tp.w = 10;
    tp.h = 20;
    tp.format = rgba8;
    qv_tex tex = qv_tex_dummy_create(gpu.gpu, &tp);
    qv_shader_params params = params_for(gpu.gpu);
    qv_shader sh = qv_shader_alloc(cap.log, &params);
    const char *coord = nullptr;
    ASSERT_NE(qv_shader_bind_tex(sh, tex, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_NEAREST, "src",
                                 nullptr, &coord, nullptr),
              nullptr);
    // The texel size was not asked for, so no variable is added for it.
    EXPECT_EQ(sh->vars.num, 0);
    float v[2];
    // Entry 3 is the far corner. With the full 10x20 extent it normalises to 10/10 and 20/20.
    memcpy(v, sh->vas[0].data[3], sizeof(v));
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], 1.0f);
    qv_shader_free(&sh);
    qv_tex_destroy(gpu.gpu, &tex);
}

TEST(ShaderAttr, Vec2NeedsAGpuAndAVertexFormat)
{
    CapturingLog cap;
    const qv_rect2df rc = { 0, 0, 1, 1 };
    // Looking up a vertex format needs a GPU, so on a shader without one the call fails the shader
    // instead of guessing a format.
    qv_shader sh = qv_shader_alloc(cap.log, nullptr);
    EXPECT_EQ(qv_shader_add_attr_vec2(sh, "pos", &rc), nullptr);
    EXPECT_TRUE(qv_shader_is_failed(sh));
    EXPECT_EQ(cap.count(QV_LOG_ERROR, "Failed adding vertex attr 'pos': No GPU available!"), 1);
    qv_shader_free(&sh);

    TestGpu gpu(cap.log);
    qv_shader_params params = params_for(gpu.gpu);
    sh = qv_shader_alloc(cap.log, &params);
    const char *pos = qv_shader_add_attr_vec2(sh, "pos", &rc);
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(sh->vas[0].attr.fmt, qv_find_vertex_fmt(gpu.gpu, QV_FMT_FLOAT, 2));
    // Two 32-bit floats take 8 bytes.
    EXPECT_EQ(sh->vas[0].attr.fmt->texel_size, 8u);
    qv_shader_free(&sh);
}

// ---------------------------------------------------------------------------
// Shader objects

int obj_destroyed;
// The destroy callback has no argument for test state, so the count and the last GPU are kept in
// globals.
qv_gpu obj_destroyed_gpu;

// Reads the private data during destruction, which shows that it is still intact when the callback
// runs.
void count_destroy(qv_gpu gpu, void *priv)
{
    obj_destroyed++;
    obj_destroyed_gpu = gpu;
    EXPECT_EQ(*(int *) priv, 42);
}

TEST(ShaderObj, SharedAcrossShadersUntilTheHandleIsDestroyed)
{
    CapturingLog cap;
    TestGpu gpu(cap.log), other(cap.log);
    qv_shader_params params = params_for(gpu.gpu);
    qv_shader a = qv_shader_alloc(cap.log, &params), b = qv_shader_alloc(cap.log, &params);
    // The counter is global, so the test sets it to a known value first.
    obj_destroyed = 0;

    qv_shader_obj obj = nullptr;
    EXPECT_EQ(qv_shader_obj_get(a, nullptr, QV_SHADER_OBJ_LUT, 4, count_destroy), nullptr);
    // The first call with a null handle creates the object and stores it in `obj`. The second
    // shader then gets the same memory through that handle.
    int *pa = (int *) qv_shader_obj_get(a, &obj, QV_SHADER_OBJ_LUT, sizeof(int), count_destroy);
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(*pa, 0); // zeroed
    *pa = 42;
    int *pb = (int *) qv_shader_obj_get(b, &obj, QV_SHADER_OBJ_LUT, sizeof(int), count_destroy);
    EXPECT_EQ(pa, pb);

    // A reset drops the shader's own reference. The handle still holds one, so the object survives
    // both resets.
    qv_shader_reset(a, &params);
    qv_shader_reset(b, &params);
    EXPECT_EQ(obj_destroyed, 0);
    EXPECT_NE(obj, nullptr);

    // Held by a shader again, then dropped by the handle first.
    ASSERT_EQ(qv_shader_obj_get(a, &obj, QV_SHADER_OBJ_LUT, sizeof(int), count_destroy), pa);
    // Destroying the handle clears `obj`, so a raw pointer is kept to look at the object. It is
    // valid only while shader a holds its reference.
    qv_shader_obj held = obj;
    qv_shader_obj_destroy(&obj);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(obj_destroyed, 0);
    EXPECT_EQ(held->priv, pa);
    // This drops the last reference, so the callback runs now, exactly once and with the GPU the
    // object was created on. `held` must not be read after this.
    qv_shader_free(&a);
    EXPECT_EQ(obj_destroyed, 1);
    EXPECT_EQ(obj_destroyed_gpu, gpu.gpu);

    // Wrong GPU and wrong type fail the shader.
    ASSERT_NE(qv_shader_obj_get(b, &obj, QV_SHADER_OBJ_DITHER, sizeof(int), nullptr), nullptr);
    qv_shader_params other_params = params_for(other.gpu);
    qv_shader c = qv_shader_alloc(cap.log, &other_params);
    EXPECT_EQ(qv_shader_obj_get(c, &obj, QV_SHADER_OBJ_DITHER, sizeof(int), nullptr), nullptr);
    EXPECT_TRUE(qv_shader_is_failed(c));
    EXPECT_EQ(cap.count(QV_LOG_ERROR, "Passed qv_shader_obj belongs to different GPU!"), 1);
    // Shader b gives up its reference, but the handle keeps the object and its type, so asking for
    // a LUT must be refused.
    qv_shader_reset(b, &params);
    EXPECT_EQ(qv_shader_obj_get(b, &obj, QV_SHADER_OBJ_LUT, sizeof(int), nullptr), nullptr);
    EXPECT_TRUE(qv_shader_is_failed(b));
    EXPECT_EQ(cap.count(QV_LOG_ERROR, "Passed qv_shader_obj of wrong type! Shader objects must "
                                      "always be used with the same type of shader."),
              1);

    qv_shader_free(&b);
    qv_shader_free(&c);
    qv_shader_obj_destroy(&obj);
    EXPECT_EQ(obj, nullptr);
}

// ---------------------------------------------------------------------------
// Info records

TEST(ShaderInfo, ResetKeepsAnInfoTheHostHolds)
{
    // The builder keeps the pointer of a plain step instead of copying its text, so the string has
    // to outlive the info. Static storage ensures that.
    static const char step[] = "step one";
    qv_shader_params params = params_for(nullptr, 5);
    params.index = 9;
    qv_shader sh = qv_shader_alloc(nullptr, &params);
    qv_shader_add_step(sh, step);
    qv_shader_add_stepf(sh, "formatted %d", 2);
    const qv_shader_result *res = qv_shader_finalize(sh);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(qv_shader_finalize(sh), res); // the same result again
    EXPECT_EQ(res->params.id, 5);
    EXPECT_EQ(res->num_steps, 2);

    // A second reference, beside the shader's own, stops the reset from wiping the record in
    // place.
    qv_shader_info held = qv_shader_info_ref(res->info);
    const qv_shader_info_internal *old = sh->info;
    qv_shader_params fresh = params_for(nullptr, 1);
    qv_shader_reset(sh, &fresh);
    // The old record is still alive through `held`, so a different address proves that the reset
    // allocated a new one.
    EXPECT_NE(sh->info, old);
    EXPECT_EQ(sh->info->params.id, 1);
    EXPECT_EQ(sh->info->num_steps, 0);
    EXPECT_EQ(sh->info->list.num, 0);

    // The held info still reads as it did.
    EXPECT_EQ(held->params.id, 5);
    EXPECT_EQ(held->params.index, 9);
    ASSERT_EQ(held->num_steps, 2);
    // Compares pointers, not text: the plain step is the very array passed in. The formatted step
    // has its own storage and is compared by content.
    EXPECT_EQ(held->steps[0], step);
    EXPECT_STREQ(held->steps[1], "formatted 2");
    // The description joins the steps in order, separated by a comma and a space.
    EXPECT_STREQ(held->description, "step one, formatted 2");

    // Without an outside reference a reset reuses the same info, wiped.
    const qv_shader_info_internal *current = sh->info;
    qv_shader_add_stepf(sh, "x%d", 1);
    qv_shader_reset(sh, nullptr);
    EXPECT_EQ(sh->info, current);
    EXPECT_EQ(sh->info->params.id, 0);
    EXPECT_EQ(sh->info->list.num, 0);
    // Only the shader's own reference is left, which is the condition for reusing the record.
    EXPECT_EQ(sh->info->rc.load(), 1);

    // The shader goes first on purpose: the held info belongs to its references, not to the
    // shader, and is released separately.
    qv_shader_free(&sh);
    qv_shader_info_deref(&held);
    EXPECT_EQ(held, nullptr);
}

} // namespace
