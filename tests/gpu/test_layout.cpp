// Shader variables and their memory layouts: std140 and std430 placements of
// all 20 variable types against shaderc + SPIRV-Cross reflection of the same
// GLSL blocks, the copy between layouts, and the GLSL type names.
#include <gtest/gtest.h>

#include <shaderc/shaderc.h>
#include <spirv_cross_c.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu.h"

namespace {

// Holds the library's layout rules against a real GLSL compiler. reflect() writes one compute
// shader with a block for each declaration, compiles it to SPIR-V and reads the placements back,
// stored by binding number. The parameterised test runs this for std140 and std430 behind several
// prefixes and compares entry i with the layout computed for variable i. The other tests need no
// compiler: they use numbers worked out by hand, copy data between two layouts, and walk the table
// of GLSL types beside the constructors.
struct reflected_member {
    size_t offset = 0;
    size_t size = 0;
    // Both strides stay 0 unless the member is an array or a matrix respectively.
    size_t array_stride = 0;
    size_t matrix_stride = 0;
};

// One block per (type, array length) with `prefix` members before the
// variable; returns the reflected placement of the variable in each block,
// in declaration order.
std::vector<reflected_member> reflect(bool std430, const std::string &prefix,
                                      const std::vector<std::string> &decls)
{
    std::string src = "#version 450\nlayout(local_size_x = 1) in;\n";
    for (size_t i = 0; i < decls.size(); i++) {
        // Index i becomes the binding, the block name and the instance name. With prefix "float
        // p0; ", entry 2 reads "layout(std430, binding = 2) buffer B2 { float p0; vec2 v; } b2;".
        // The instance names keep the equally named members of different blocks from clashing.
        // std430 goes with buffer blocks because uniform blocks do not accept it by default.
        src += std::string("layout(") + (std430 ? "std430" : "std140") + ", binding = " +
               std::to_string(i) + ") " + (std430 ? "buffer" : "uniform") + " B" +
               std::to_string(i) + " { " + prefix + decls[i] + "; } b" + std::to_string(i) + ";\n";
    }
    src += "void main() {}\n";

    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan,
                                           shaderc_env_version_vulkan_1_2);
    shaderc_compilation_result_t res = shaderc_compile_into_spv(
        compiler, src.data(), src.size(), shaderc_glsl_compute_shader, "layout.comp", "main", opts);
    std::vector<reflected_member> out;
    EXPECT_EQ(shaderc_result_get_compilation_status(res), shaderc_compilation_status_success)
        << shaderc_result_get_error_message(res) << src;
    // Each handle is released on this early path too. The empty vector then fails the caller's
    // size check, which ends the test before anything is indexed.
    if (shaderc_result_get_compilation_status(res) != shaderc_compilation_status_success) {
        shaderc_result_release(res);
        shaderc_compile_options_release(opts);
        shaderc_compiler_release(compiler);
        return out;
    }

    spvc_context ctx = nullptr;
    spvc_context_create(&ctx);
    spvc_parsed_ir ir = nullptr;
    spvc_compiler comp = nullptr;
    spvc_resources resources = nullptr;
    // Points into memory owned by res, so res must not be released before the words have been
    // parsed.
    const SpvId *words = reinterpret_cast<const SpvId *>(shaderc_result_get_bytes(res));
    // shaderc reports the length in bytes, while the parser wants 32-bit words, hence the division
    // by 4.
    EXPECT_EQ(spvc_context_parse_spirv(ctx, words, shaderc_result_get_length(res) / 4, &ir),
              SPVC_SUCCESS);
    // No backend is needed because only reflection is used. The parsed module passes to the
    // compiler object and must not be used again through ir.
    EXPECT_EQ(spvc_context_create_compiler(ctx, SPVC_BACKEND_NONE, ir,
                                           SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp),
              SPVC_SUCCESS);
    EXPECT_EQ(spvc_compiler_create_shader_resources(comp, &resources), SPVC_SUCCESS);

    const spvc_reflected_resource *list = nullptr;
    size_t count = 0;
    spvc_resources_get_resource_list_for_type(
        resources, std430 ? SPVC_RESOURCE_TYPE_STORAGE_BUFFER : SPVC_RESOURCE_TYPE_UNIFORM_BUFFER,
        &list, &count);
    EXPECT_EQ(count, decls.size());

    out.resize(decls.size());
    for (size_t i = 0; i < count; i++) {
        // Results are filed by binding rather than by list position, so the order in which
        // resources are reported does not matter. at() throws if a binding falls outside the
        // declarations.
        const unsigned binding = spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationBinding);
        spvc_type block = spvc_compiler_get_type_handle(comp, list[i].base_type_id);
        // The variable is declared after the prefix, so it is the last member: with two prefix
        // floats there are 3 members and idx is 2.
        const unsigned idx = spvc_type_get_num_member_types(block) - 1;
        spvc_type member = spvc_compiler_get_type_handle(comp, spvc_type_get_member_type(block, idx));
        reflected_member &m = out.at(binding);

        unsigned value = 0;
        spvc_compiler_type_struct_member_offset(comp, block, idx, &value);
        m.offset = value;
        spvc_compiler_get_declared_struct_member_size(comp, block, idx, &m.size);
        // Strides are asked for only where they exist, because a scalar or vector member carries
        // no stride decoration to read.
        if (spvc_type_get_num_array_dimensions(member)) {
            spvc_compiler_type_struct_member_array_stride(comp, block, idx, &value);
            m.array_stride = value;
        }
        if (spvc_type_get_columns(member) > 1) {
            spvc_compiler_type_struct_member_matrix_stride(comp, block, idx, &value);
            m.matrix_stride = value;
        }
    }

    // Also frees the compiler, the resources and the list, which belong to the context.
    spvc_context_destroy(ctx);
    shaderc_result_release(res);
    shaderc_compile_options_release(opts);
    shaderc_compiler_release(compiler);
    return out;
}

struct prefix_case {
    const char *glsl;  // members before the variable
    // Passed to the layout functions as the first free byte. A vec3 ends at 12, not 16, so a float
    // may follow it directly.
    size_t end;        // where they end
};

// The parameter is true for std430 and false for std140.
class StdLayout : public testing::TestWithParam<bool> {};

TEST_P(StdLayout, MatchesReflection)
{
    const bool std430 = GetParam();
    // The ends fall on different offsets within a 16-byte slot, which exercises the alignments of
    // 4, 8 and 16. Two prefixes both end at 12, once through floats and once through a vec3, and
    // must give the same placement.
    const prefix_case prefixes[] = {
        { "", 0 },
        { "float p0; ", 4 },
        { "float p0; float p1; ", 8 },
        { "float p0; float p1; float p2; ", 12 },
        { "vec3 p0; ", 12 },
        { "vec4 p0; float p1; ", 20 },
    };

    std::vector<std::string> decls;
    std::vector<qv_var> vars;
    // The table has no stored length; an entry with a null glsl_name ends it.
    for (const qv_named_var *nv = qv_var_glsl_types; nv->glsl_name; nv++) {
        // Length 1 is declared as a plain "v", and length 3 as "v[3]". vars and decls grow
        // together, so one index serves both and the reflected list.
        for (int len : { 1, 3 }) {
            qv_var var = nv->var;
            var.dim_a = len;
            vars.push_back(var);
            decls.push_back(std::string(nv->glsl_name) + " v" +
                            (len > 1 ? "[" + std::to_string(len) + "]" : ""));
        }
    }
    ASSERT_EQ(vars.size(), 40u);

    for (const prefix_case &p : prefixes) {
        const std::vector<reflected_member> ref = reflect(std430, p.glsl, decls);
        ASSERT_EQ(ref.size(), vars.size());
        for (size_t i = 0; i < vars.size(); i++) {
            SCOPED_TRACE(std::string(std430 ? "std430 " : "std140 ") + p.glsl + decls[i]);
            const qv_var &var = vars[i];
            const qv_var_layout lay = std430 ? qv_std430_layout(p.end, &var)
                                             : qv_std140_layout(p.end, &var);
            EXPECT_EQ(lay.offset, ref[i].offset);
            EXPECT_EQ(lay.size, ref[i].size);
            // For a matrix, stride is the distance between columns, not between array elements. An
            // element then spans stride times the columns: a mat3 in std140 has stride 16 and
            // array stride 48.
            if (var.dim_m > 1) {
                EXPECT_EQ(lay.stride, ref[i].matrix_stride);
                if (var.dim_a > 1) {
                    EXPECT_EQ(lay.stride * var.dim_m, ref[i].array_stride);
                }
            } else if (var.dim_a > 1) {
                EXPECT_EQ(lay.stride, ref[i].array_stride);
            } else {
                // A lone scalar or vector has no stride in GLSL; the library reports its tight
                // size instead, such as 12 for a vec3.
                EXPECT_EQ(lay.stride, var.dim_v * 4u);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StdLayout, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "std430" : "std140";
                         });

void expect_layout(qv_var_layout got, size_t offset, size_t stride, size_t size)
{
    EXPECT_EQ(got.offset, offset);
    EXPECT_EQ(got.stride, stride);
    EXPECT_EQ(got.size, size);
}

TEST(Layout, WorkedExamples)
{
    qv_var farr = qv_var_float("f");
    farr.dim_a = 4;
    // std140 rounds array elements up to 16 bytes, so 4 floats take 64. std430 keeps them at 4
    // bytes, 16 in all.
    expect_layout(qv_std140_layout(0, &farr), 0, 16, 64);
    expect_layout(qv_std430_layout(0, &farr), 0, 4, 16);
    qv_var m3 = qv_var_mat3("m");
    // The columns of a mat3 are vec3s, which align to 16 under both rules, so the results agree. A
    // mat2 has vec2 columns, and std430 packs those at 8 where std140 uses 16.
    expect_layout(qv_std140_layout(0, &m3), 0, 16, 48);
    expect_layout(qv_std430_layout(0, &m3), 0, 16, 48);
    qv_var m2 = qv_var_mat2("m");
    expect_layout(qv_std140_layout(0, &m2), 0, 16, 32);
    expect_layout(qv_std430_layout(0, &m2), 0, 8, 16);
    qv_var v3 = qv_var_vec3("v");
    // Offset 4 moves up to 16, but the size stays 12: the padding is not counted, so a following
    // float could start at 28.
    expect_layout(qv_std140_layout(4, &v3), 16, 12, 12);
    qv_var f = qv_var_float("f");
    expect_layout(qv_std140_layout(3, &f), 4, 4, 4);
    // The host layout is tightly packed where it is given.
    expect_layout(qv_var_host_layout(3, &m3), 3, 12, 36);
    expect_layout(qv_var_host_layout(0, &farr), 0, 4, 16);
}

TEST(Layout, CopyBetweenLayouts)
{
    const qv_var m3 = qv_var_mat3("m");
    const qv_var_layout host = qv_var_host_layout(0, &m3);
    // Three columns of 16 bytes from offset 32 end at 80, exactly the size of dst.
    const qv_var_layout ubo = qv_std140_layout(32, &m3);
    float src[9];
    for (int i = 0; i < 9; i++)
        src[i] = (float) (i + 1);
    uint8_t dst[80];
    // A recognisable fill byte reveals any write outside the 12 data bytes of each column.
    memset(dst, 0xcd, sizeof(dst));

    // The layouts carry the offsets, so the base pointers are passed without adding 32 by hand.
    memcpy_layout(dst, ubo, src, host);
    for (int col = 0; col < 3; col++) {
        float got[3];
        memcpy(got, dst + 32 + col * 16, sizeof(got));
        for (int row = 0; row < 3; row++)
            EXPECT_EQ(got[row], src[col * 3 + row]);
        // The padding of each destination row is left alone.
        for (int b = 12; b < 16; b++)
            EXPECT_EQ(dst[32 + col * 16 + b], 0xcd);
    }
    for (int b = 0; b < 32; b++)
        EXPECT_EQ(dst[b], 0xcd);

    // And back, into a packed buffer at an offset.
    float back[10] = {};
    // Host offset 4 skips one float, so the nine values land in back[1] to back[9] and back[0]
    // keeps its zero.
    memcpy_layout(back, qv_var_host_layout(4, &m3), dst, ubo);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(back[i + 1], src[i]);
    EXPECT_EQ(back[0], 0.0f);

    // Equal strides: one block copy.
    const qv_var v4 = qv_var_vec4("v");
    float a[4] = { 1, 2, 3, 4 }, b[8] = {};
    // Asked for offset 8, the vec4 moves to 16, which is b[4]; b[3] is the last float before it
    // and must stay 0.
    const qv_var_layout at8 = qv_std430_layout(8, &v4); // a vec4 aligns to 16
    EXPECT_EQ(at8.offset, 16u);
    memcpy_layout(b, at8, a, qv_var_host_layout(0, &v4));
    EXPECT_EQ(b[3], 0.0f);
    EXPECT_EQ(b[4], 1.0f);
    EXPECT_EQ(b[7], 4.0f);
}

TEST(Variables, ConstructorsAndNames)
{
    using ctor = qv_var (*)(const char *);
    // Listed in the order of qv_var_glsl_types, as is names below, because the loop uses one index
    // for all three.
    const ctor ctors[] = {
        qv_var_float, qv_var_vec2,   qv_var_vec3,   qv_var_vec4,   qv_var_mat2,
        qv_var_mat2x3, qv_var_mat2x4, qv_var_mat3,  qv_var_mat3x4, qv_var_mat4x2,
        qv_var_mat4x3, qv_var_mat4,  qv_var_int,    qv_var_ivec2,  qv_var_ivec3,
        qv_var_ivec4, qv_var_uint,   qv_var_uvec2,  qv_var_uvec3,  qv_var_uvec4,
    };
    const char *names[] = { "float", "vec2",   "vec3",  "vec4",  "mat2",  "mat2x3", "mat2x4",
                            "mat3",  "mat3x4", "mat4x2", "mat4x3", "mat4", "int",    "ivec2",
                            "ivec3", "ivec4",  "uint",  "uvec2", "uvec3", "uvec4" };
    int n = 0;
    for (; qv_var_glsl_types[n].glsl_name; n++) {
        const qv_named_var &nv = qv_var_glsl_types[n];
        // Checked before names[n] and ctors[n] are read, so a longer table fails here instead of
        // running past both arrays.
        ASSERT_LT(n, 20);
        EXPECT_STREQ(nv.glsl_name, names[n]);
        EXPECT_EQ(nv.var.name, nullptr);
        const qv_var v = ctors[n]("x");
        EXPECT_STREQ(v.name, "x");
        EXPECT_EQ(v.type, nv.var.type);
        EXPECT_EQ(v.dim_v, nv.var.dim_v);
        EXPECT_EQ(v.dim_m, nv.var.dim_m);
        EXPECT_EQ(v.dim_a, 1);
        EXPECT_STREQ(qv_var_glsl_type_name(v), names[n]);
    }
    EXPECT_EQ(n, 20);
    // The entry after the last type is the terminator, and its type is invalid as well.
    EXPECT_EQ(qv_var_glsl_types[20].var.type, QV_VAR_INVALID);
    EXPECT_EQ(qv_var_type_size(QV_VAR_SINT), 4u);
    EXPECT_EQ(qv_var_type_size(QV_VAR_FLOAT), 4u);

    // GLSL's column-major naming: matCxR with dim_m columns of dim_v rows.
    EXPECT_STREQ(qv_var_glsl_type_name(qv_var{ "m", QV_VAR_FLOAT, 2, 3, 1 }), "mat3x2");
    // GLSL vectors have up to 4 components, and the matrices checked here are float with 2 to 4
    // rows and columns. Each entry breaks one such limit or has an invalid type, and must give
    // null rather than a made-up name.
    const qv_var nameless[] = {
        { "m", QV_VAR_FLOAT, 1, 2, 1 }, // a matrix of one row
        { "m", QV_VAR_SINT, 2, 2, 1 },  // integer matrix
        { "m", QV_VAR_UINT, 3, 4, 1 },
        { "v", QV_VAR_FLOAT, 5, 1, 1 },
        { "v", QV_VAR_FLOAT, 0, 1, 1 },
        { "v", QV_VAR_FLOAT, 2, 0, 1 },
        { "v", QV_VAR_FLOAT, 2, 5, 1 },
        { "v", QV_VAR_INVALID, 1, 1, 1 },
    };
    for (const qv_var &v : nameless)
        EXPECT_EQ(qv_var_glsl_type_name(v), nullptr) << v.type << " " << v.dim_v << "x" << v.dim_m;

    qv_fmt_t fmt = {};
    fmt.num_components = 3;
    const struct {
        qv_fmt_type type;
        qv_var_type var;
    } by_type[] = { { QV_FMT_UNKNOWN, QV_VAR_INVALID }, { QV_FMT_UNORM, QV_VAR_FLOAT },
                    { QV_FMT_SNORM, QV_VAR_FLOAT },     { QV_FMT_UINT, QV_VAR_UINT },
                    { QV_FMT_SINT, QV_VAR_SINT },       { QV_FMT_FLOAT, QV_VAR_FLOAT } };
    // The component count becomes dim_v. Both normalised types map to float, the two integer types
    // keep their signedness, and an unknown type yields an invalid variable.
    for (const auto &row : by_type) {
        fmt.type = row.type;
        const qv_var v = qv_var_from_fmt(&fmt, "t");
        EXPECT_EQ(v.type, row.var);
        EXPECT_EQ(v.dim_v, 3);
        EXPECT_EQ(v.dim_m, 1);
        EXPECT_EQ(v.dim_a, 1);
        EXPECT_STREQ(v.name, "t");
    }

    // GLSL expresses read-write access by the absence of a qualifier, so this is an empty string,
    // not null.
    EXPECT_STREQ(qv_desc_access_glsl_name(QV_DESC_ACCESS_READWRITE), "");
    EXPECT_STREQ(qv_desc_access_glsl_name(QV_DESC_ACCESS_READONLY), "readonly");
    EXPECT_STREQ(qv_desc_access_glsl_name(QV_DESC_ACCESS_WRITEONLY), "writeonly");
    // Colour is weighted by source alpha, but source alpha itself by one; otherwise it would be
    // multiplied by itself. With additive blending, alpha 0.5 over 0.5 gives 0.5 + 0.5 * 0.5 =
    // 0.75.
    EXPECT_EQ(qv_alpha_overlay.src_rgb, QV_BLEND_SRC_ALPHA);
    EXPECT_EQ(qv_alpha_overlay.dst_rgb, QV_BLEND_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(qv_alpha_overlay.src_alpha, QV_BLEND_ONE);
    EXPECT_EQ(qv_alpha_overlay.dst_alpha, QV_BLEND_ONE_MINUS_SRC_ALPHA);
}

} // namespace
