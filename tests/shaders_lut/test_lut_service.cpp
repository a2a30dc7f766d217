// The shader lookup-table service: storage choice, accessors (compiled), the
// textures it creates on the dummy GPU, and when it regenerates.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shaders/glsl_check.h"
#include "shaders/lut_service.h"

namespace {

// Counts its calls and writes entry values from `base`: floats base + i/4,
// signed i - 3, unsigned i, for the i-th value in memory order.
struct Filler {
    // Tells a regenerated table from a reused one: it grows only when the service really runs the
    // fill callback.
    int calls = 0;
    // Changing this between requests makes a new generation distinguishable from old contents.
    float base = 0.0f;
};

// Runs inside qv_shader_lut and finds its counter through the priv pointer, so Filler has to
// outlive the request.
void fill_values(void *data, const qv_shader_lut_params *p)
{
    auto *f = static_cast<Filler *>(p->priv);
    f->calls++;
    // An absent dimension is given as 0 and counts as 1 here. A request of 65, 0, 0 with one
    // component gives 65 values; 3, 2, 2 with four gives 48. The cast comes first so that the
    // whole product is computed in size_t.
    const size_t n = (size_t) p->width * std::max(p->height, 1) * std::max(p->depth, 1) * p->comps;
    for (size_t i = 0; i < n; i++) {
        switch (p->var_type) {
        case QV_VAR_SINT: static_cast<int32_t *>(data)[i] = (int32_t) i - 3; break;
        case QV_VAR_UINT: static_cast<uint32_t *>(data)[i] = (uint32_t) i; break;
        default: static_cast<float *>(data)[i] = f->base + (float) i * 0.25f; break;
        }
    }
}

// Repeats the float formula of fill_values with the current base, so compare before changing base
// again. Steps of 0.25 are exact in a float at the sizes used here, which permits plain equality.
float expected_float(const Filler &f, size_t i)
{
    return f.base + (float) i * 0.25f;
}

using GpuEdit = void (*)(qv_gpu_dummy_params &);

// With a limit of 8 in every dimension, a 9-wide table no longer fits and a 65-entry one is far
// too wide.
void small_textures(qv_gpu_dummy_params &p)
{
    p.limits.max_tex_1d_dim = p.limits.max_tex_2d_dim = p.limits.max_tex_3d_dim = 8;
}

// 64 components is one short of a 65-entry scalar table, so that table loses its uniform storage
// as well, while one of 16 entries still fits.
void small_textures_and_uniforms(qv_gpu_dummy_params &p)
{
    small_textures(p);
    p.limits.max_variable_comps = 64;
}

// Lowers only the 1D limit, which leaves a 2D texture as the way to store a wide 1D table.
void narrow_1d(qv_gpu_dummy_params &p)
{
    p.limits.max_tex_1d_dim = 16;
}

void no_3d(qv_gpu_dummy_params &p)
{
    p.limits.max_tex_3d_dim = 0;
}

// One shader on an optional dummy GPU, with a LUT slot of its own.
struct Fixture {
    // Declared first and so destroyed last: the GPU is created with this log.
    CapturingLog log;
    std::unique_ptr<TestGpu> gpu;
    qv_shader sh = nullptr;
    qv_shader_obj obj = nullptr;
    Filler filler;

    explicit Fixture(bool with_gpu = true, GpuEdit edit = nullptr)
    {
        if (with_gpu)
            gpu = std::make_unique<TestGpu>(log.log, edit);
        reset();
    }

    // Releases the shader and the slot before the members, and with them the GPU, are destroyed.
    ~Fixture()
    {
        qv_shader_free(&sh);
        qv_shader_obj_destroy(&obj);
    }

    qv_gpu g() const { return gpu ? gpu->gpu : nullptr; }

    // A fresh GLSL 130 shader (the slot is kept).
    void reset()
    {
        qv_shader_free(&sh);
        qv_shader_params params = {};
        params.gpu = g();
        params.glsl.version = 130;
        sh = qv_shader_alloc(log.log, &params);
    }

    // The request points at this fixture's slot and filler, so it must not be used beyond the
    // fixture's lifetime. Fields not set here, such as method, lut_type, signature and dynamic,
    // start at zero for the test to change.
    qv_shader_lut_params request(int w, int h, int d, int comps,
                                 qv_var_type type = QV_VAR_FLOAT)
    {
        qv_shader_lut_params p = {};
        p.object = &obj;
        p.var_type = type;
        p.width = w;
        p.height = h;
        p.depth = d;
        p.comps = comps;
        p.fill = fill_values;
        p.priv = &filler;
        return p;
    }

    const sh_lut *state() const { return obj ? static_cast<const sh_lut *>(obj->priv) : nullptr; }
};

// Both arrays are indexed by the component count minus 1, which limits comps to 1 through 4.
const char *const float_types[4] = { "float", "vec2", "vec3", "vec4" };
const char *const swizzles[4] = { "x", "xy", "xyz", "xyzw" };

// Reads one entry through the accessor into the shader's colour.
void use_accessor(qv_shader sh, const char *acc, const qv_shader_lut_params &p)
{
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0));
    // Depends on absent dimensions being zero: a depth means 3D, otherwise a height means 2D,
    // otherwise 1D.
    const int dims = p.depth ? 3 : p.height ? 2 : 1;
    // Without interpolation the position is an integer entry index; all other methods take
    // normalized coordinates. The integer positions go no higher than 1, so they stay inside the
    // smallest table used here, which is two entries wide.
    const bool integer = p.method == SH_LUT_NONE;
    const char *const int_pos[3] = { "1", "ivec2(1, 0)", "ivec3(1, 0, 1)" };
    const char *const float_pos[3] = { "0.3", "vec2(0.3, 0.6)", "vec3(0.3, 0.6, 0.9)" };
    const char *pos = integer ? int_pos[dims - 1] : float_pos[dims - 1];
    qv_str_builder_printf(sh->body, "color.%s = %s(%s(%s));\n", swizzles[p.comps - 1],
                          float_types[p.comps - 1], acc, pos);
}

// ---------------------------------------------------------------------------
// Storage choice, as a table

struct StorageCase {
    // Also becomes the suffix of the test name, so it must be unique and consist of letters,
    // digits and underscores.
    const char *name;
    bool with_gpu;
    GpuEdit edit;
    int w, h, d, comps;
    qv_var_type type;
    sh_lut_method method;
    // What the request asks for, which is a preference: several rows expect a different storage
    // because the requested one cannot hold the table or cannot do the interpolation.
    sh_lut_type requested;
    bool dynamic;
    sh_lut_type expect;      // SH_LUT_AUTO: the request fails
    const char *text;        // in the final text, or the error line of a failure
};

// Rows come in pairs around the thresholds: 64 entries are a literal and 65 a texture; with
// texture and uniform room taken away, 256 entries still fit a literal and 257 fit nothing.
std::vector<StorageCase> storage_cases()
{
    const qv_var_type F = QV_VAR_FLOAT;
    // Numbers in the expected text follow from the sizes. A stride is the product of the lower
    // dimensions, so a 16x4x2 table uses 64 for the third coordinate. A scale is the size minus 1,
    // so 5x4x3 gives vec3(4.0, 3.0, 2.0) and a width of 65 gives 64.0. Signed literals start at -3
    // because the filler writes i - 3.
    return {
        { "literal_at_64_entries", true, nullptr, 64, 0, 0, 1, F, SH_LUT_NONE, SH_LUT_AUTO, false,
          SH_LUT_LITERAL, "const float" },
        { "texture_at_65_entries", true, nullptr, 65, 0, 0, 1, F, SH_LUT_NONE, SH_LUT_AUTO, false,
          SH_LUT_TEXTURE, "texelFetch(" },
        { "uniform_at_65_without_textures", true, small_textures, 65, 0, 0, 1, F, SH_LUT_NONE,
          SH_LUT_AUTO, false, SH_LUT_UNIFORM, "_weights[int((pos))" },
        { "literal_at_65_without_textures_or_uniform_room", true, small_textures_and_uniforms, 65,
          0, 0, 1, F, SH_LUT_NONE, SH_LUT_AUTO, false, SH_LUT_LITERAL, "[65] = float[](" },
        { "literal_up_to_256_entries", true, small_textures_and_uniforms, 256, 0, 0, 1, F,
          SH_LUT_NONE, SH_LUT_AUTO, false, SH_LUT_LITERAL, "[256] = float[](" },
        { "nothing_fits_257_entries", true, small_textures_and_uniforms, 257, 0, 0, 1, F,
          SH_LUT_NONE, SH_LUT_AUTO, false, SH_LUT_AUTO,
          "Can't generate LUT: no compatible methods!" },
        { "dynamic_is_never_literal", true, nullptr, 16, 0, 0, 1, F, SH_LUT_NONE, SH_LUT_AUTO, true,
          SH_LUT_TEXTURE, "texelFetch(" },
        { "dynamic_without_textures_is_uniform", true, small_textures_and_uniforms, 16, 0, 0, 1, F,
          SH_LUT_NONE, SH_LUT_AUTO, true, SH_LUT_UNIFORM, "_weights[int((pos))" },
        { "requested_uniform", true, nullptr, 16, 0, 0, 4, F, SH_LUT_NONE, SH_LUT_UNIFORM, false,
          SH_LUT_UNIFORM, "_weights[int((pos))" },
        { "requested_literal_too_large_becomes_texture", true, nullptr, 300, 0, 0, 1, F,
          SH_LUT_NONE, SH_LUT_LITERAL, false, SH_LUT_TEXTURE, "texelFetch(" },
        { "requested_texture_without_format_becomes_literal", false, nullptr, 16, 0, 0, 1, F,
          SH_LUT_NONE, SH_LUT_TEXTURE, false, SH_LUT_LITERAL, "[16] = float[](" },
        { "linear_1d_texture_scales_to_texel_centres", true, nullptr, 65, 0, 0, 3, F,
          SH_LUT_LINEAR, SH_LUT_AUTO, false, SH_LUT_TEXTURE, "_LUT_SCALE(float(pos))" },
        { "linear_1d_uniform_wraps_lut_lin", true, small_textures, 65, 0, 0, 2, F, SH_LUT_LINEAR,
          SH_LUT_AUTO, false, SH_LUT_UNIFORM, "fpos = clamp(fpos, 0.0, 1.0) * 64.0;" },
        { "linear_1d_literal_wraps_lut_lin", false, nullptr, 32, 0, 0, 1, F, SH_LUT_LINEAR,
          SH_LUT_AUTO, false, SH_LUT_LITERAL, "_lut_lin(float fpos)" },
        { "cubic_1d_is_linear", false, nullptr, 32, 0, 0, 1, F, SH_LUT_CUBIC, SH_LUT_AUTO, false,
          SH_LUT_LITERAL, "_lut_lin(float fpos)" },
        { "linear_2d_forces_texture", true, nullptr, 4, 4, 0, 2, F, SH_LUT_LINEAR, SH_LUT_UNIFORM,
          false, SH_LUT_TEXTURE, "textureLod(" },
        { "tetrahedral_2d_is_linear", true, nullptr, 4, 4, 0, 4, F, SH_LUT_TETRAHEDRAL,
          SH_LUT_AUTO, false, SH_LUT_TEXTURE, "(vec2(pos).y)" },
        { "cubic_3d_without_3d_textures", true, no_3d, 4, 4, 4, 4, F, SH_LUT_CUBIC, SH_LUT_AUTO,
          false, SH_LUT_AUTO,
          "Can't emulate linear LUTs for 2D/3D LUTs and no texture support available!" },
        { "cubic_3d_without_gpu", false, nullptr, 4, 4, 4, 4, F, SH_LUT_CUBIC, SH_LUT_AUTO, false,
          SH_LUT_AUTO,
          "Can't emulate linear LUTs for 2D/3D LUTs and no texture support available!" },
        { "cubic_3d_texture", true, nullptr, 5, 4, 3, 4, F, SH_LUT_CUBIC, SH_LUT_AUTO, false,
          SH_LUT_TEXTURE, "vec3 scale = vec3(4.0, 3.0, 2.0);" },
        { "tetrahedral_3d_texture", true, nullptr, 5, 4, 3, 4, F, SH_LUT_TETRAHEDRAL, SH_LUT_AUTO,
          false, SH_LUT_TEXTURE, "pos = clamp(pos, 0.0, 1.0) * vec3(4.0, 3.0, 2.0);" },
        { "tetrahedral_3d_literal_without_gpu", false, nullptr, 2, 2, 2, 3, F, SH_LUT_TETRAHEDRAL,
          SH_LUT_AUTO, false, SH_LUT_LITERAL, "+ 4 * int((pos)[2])" },
        { "wide_1d_fetched_from_2d_texture", true, narrow_1d, 100, 0, 0, 1, F, SH_LUT_NONE,
          SH_LUT_AUTO, false, SH_LUT_TEXTURE, "texelFetch(" },
        { "wide_1d_filtered_from_2d_texture", true, narrow_1d, 100, 0, 0, 1, F, SH_LUT_LINEAR,
          SH_LUT_AUTO, false, SH_LUT_TEXTURE, "   ,0.5" },
        { "sint_2d_texture", true, nullptr, 9, 9, 0, 3, QV_VAR_SINT, SH_LUT_NONE, SH_LUT_AUTO,
          false, SH_LUT_TEXTURE, "texelFetch(" },
        { "uint_literal_vectors", true, nullptr, 8, 0, 0, 4, QV_VAR_UINT, SH_LUT_NONE, SH_LUT_AUTO,
          false, SH_LUT_LITERAL, "uvec4(0,1,2,3),uvec4(4,5,6,7)" },
        { "sint_literal_vectors", true, nullptr, 2, 0, 0, 2, QV_VAR_SINT, SH_LUT_NONE, SH_LUT_AUTO,
          false, SH_LUT_LITERAL, "ivec2(-3,-2),ivec2(-1,0)" },
        { "float_2d_literal_strides", false, nullptr, 4, 4, 0, 2, F, SH_LUT_NONE, SH_LUT_AUTO,
          false, SH_LUT_LITERAL, "+ 4 * int((pos)[1])" },
        { "float_3d_uniform_strides", true, small_textures, 16, 4, 2, 1, F, SH_LUT_NONE,
          SH_LUT_AUTO, false, SH_LUT_UNIFORM, "+ 64 * int((pos)[2])" },
        { "uint_3d_texture", true, nullptr, 3, 3, 3, 2, QV_VAR_UINT, SH_LUT_NONE, SH_LUT_TEXTURE,
          false, SH_LUT_TEXTURE, "texelFetch(" },
    };
}

class LutStorage : public ::testing::TestWithParam<StorageCase> {};

// Sends one row through the whole path: request, storage choice, accessor call, finalize and
// compile.
TEST_P(LutStorage, ChoiceAccessorAndCompile)
{
    const StorageCase &c = GetParam();
    Fixture fx(c.with_gpu, c.edit);
    qv_shader_lut_params p = fx.request(c.w, c.h, c.d, c.comps, c.type);
    p.method = c.method;
    p.lut_type = c.requested;
    p.dynamic = c.dynamic;
    const char *acc = qv_shader_lut(fx.sh, &p);

    // The automatic type can never be a final choice, so in the expect column it marks a failing
    // row. The slot exists even then, because it records the error.
    if (c.expect == SH_LUT_AUTO) {
        EXPECT_EQ(acc, nullptr);
        EXPECT_EQ(fx.log.count(QV_LOG_ERROR, c.text), 1) << fx.log.dump();
        ASSERT_NE(fx.state(), nullptr);
        EXPECT_TRUE(fx.state()->error);
        return;
    }

    ASSERT_NE(acc, nullptr) << fx.log.dump();
    // Falling back to another storage is normal behaviour and must not produce a warning.
    EXPECT_EQ(fx.log.count_at_most(QV_LOG_WARN), 0) << fx.log.dump();
    EXPECT_EQ(fx.state()->type, c.expect);
    EXPECT_EQ(fx.filler.calls, 1);
    use_accessor(fx.sh, acc, p);
    const qv_shader_result *res = qv_shader_finalize(fx.sh);
    ASSERT_NE(res, nullptr) << fx.log.dump();
    // Searches the finished text and not the body, since constants and helper functions are placed
    // outside the body.
    EXPECT_NE(std::string(res->glsl).find(c.text), std::string::npos) << res->glsl;
    EXPECT_TRUE(compiles(res));
}

// Names each instance after its row, so a failing case can be recognised and selected without
// counting indices.
INSTANTIATE_TEST_SUITE_P(Lut, LutStorage, ::testing::ValuesIn(storage_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Textures

const qv_shader_desc *lut_descriptor(qv_shader sh)
{
    for (const qv_shader_desc &d : sh->descs) {
        if (d.desc.type == QV_DESC_SAMPLED_TEXTURE)
            return &d;
    }
    return nullptr;
}

TEST(LutTexture, ShapeFormatAndContents)
{
    Fixture fx;
    qv_shader_lut_params p = fx.request(3, 2, 2, 4);
    p.method = SH_LUT_TETRAHEDRAL;
    // Set before the request, as the fill runs during the call. A negative start also shows that
    // values below zero reach the texture unchanged.
    fx.filler.base = -1.0f;
    ASSERT_NE(qv_shader_lut(fx.sh, &p), nullptr) << fx.log.dump();

    qv_tex tex = fx.state()->tex;
    ASSERT_NE(tex, nullptr);
    EXPECT_EQ(tex->params.w, 3);
    EXPECT_EQ(tex->params.h, 2);
    EXPECT_EQ(tex->params.d, 2);
    EXPECT_TRUE(tex->params.sampleable);
    EXPECT_FALSE(tex->params.host_writable);
    EXPECT_STREQ(tex->params.debug_tag, "../src/src/shaders/lut:532");
    EXPECT_EQ(tex->params.format->type, QV_FMT_FLOAT);
    EXPECT_EQ(tex->params.format->num_components, 4);
    // Four components of four bytes each: the float values are stored at full width.
    EXPECT_EQ(tex->params.format->texel_size, 16u);

    // Bound as a sampled texture fetched texel by texel.
    const qv_shader_desc *desc = lut_descriptor(fx.sh);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->binding.object, tex);
    // Tetrahedral interpolation is done in the shader from single texels, so hardware filtering
    // must stay off.
    EXPECT_EQ(desc->binding.sample_mode, QV_TEX_SAMPLE_NEAREST);
    EXPECT_EQ(desc->binding.address_mode, QV_TEX_ADDRESS_CLAMP);

    const auto *texels = reinterpret_cast<const float *>(qv_tex_dummy_data(tex));
    ASSERT_NE(texels, nullptr);
    // 3 x 2 x 2 texels of four components are 48 floats, compared in memory order with x varying
    // fastest.
    for (size_t i = 0; i < 3 * 2 * 2 * 4; i++)
        EXPECT_EQ(texels[i], expected_float(fx.filler, i)) << i;
}

TEST(LutTexture, LinearSamplingAndWideTables)
{
    Fixture fx(true, narrow_1d);
    qv_shader_lut_params p = fx.request(100, 0, 0, 2);
    p.method = SH_LUT_LINEAR;
    ASSERT_NE(qv_shader_lut(fx.sh, &p), nullptr) << fx.log.dump();
    qv_tex tex = fx.state()->tex;
    ASSERT_NE(tex, nullptr);
    // Too wide for a 1-D texture: a 2-D one of height 1.
    EXPECT_EQ(tex->params.w, 100);
    EXPECT_EQ(tex->params.h, 1);
    EXPECT_EQ(tex->params.d, 0);
    EXPECT_EQ(lut_descriptor(fx.sh)->binding.sample_mode, QV_TEX_SAMPLE_LINEAR);
    // Filtered reads need a format that supports linear filtering, so the choice of format has to
    // take the method into account.
    EXPECT_TRUE(tex->params.format->caps & QV_FMT_CAP_LINEAR);
    const auto *texels = reinterpret_cast<const float *>(qv_tex_dummy_data(tex));
    // The last of 100 x 2 values, 199 * 0.25 = 49.75. If it is right, the upload covered the full
    // width.
    EXPECT_EQ(texels[199], expected_float(fx.filler, 199));
}

// The steps build on one another: the slot is kept throughout and the fill count keeps rising, so
// their order cannot be changed.
TEST(LutTexture, GeneratesOnlyOnChange)
{
    Fixture fx;
    qv_shader_lut_params p = fx.request(65, 0, 0, 1);
    p.signature = 7;
    ASSERT_NE(qv_shader_lut(fx.sh, &p), nullptr);
    // Only the shader is new. The slot and the signature are the same, so the second request must
    // be served without another fill.
    fx.reset();
    ASSERT_NE(qv_shader_lut(fx.sh, &p), nullptr);
    EXPECT_EQ(fx.filler.calls, 1);
    EXPECT_EQ(fx.log.count(QV_LOG_DEBUG, "LUT cache invalidated, regenerating.."), 1);

    // A repeated request re-emits the accessor: the shader still compiles.
    use_accessor(fx.sh, qv_shader_lut(fx.sh, &p), p);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
    EXPECT_EQ(fx.filler.calls, 1);

    fx.reset();
    // Forces a new fill although the signature is unchanged. The new base then proves that the
    // texture contents were replaced: the last entry becomes 5 + 64 * 0.25 = 21.
    p.update = true;
    fx.filler.base = 5.0f;
    ASSERT_NE(qv_shader_lut(fx.sh, &p), nullptr);
    EXPECT_EQ(fx.filler.calls, 2);
    const auto *texels = reinterpret_cast<const float *>(qv_tex_dummy_data(fx.state()->tex));
    EXPECT_EQ(texels[64], expected_float(fx.filler, 64));

    fx.reset();
    p.update = false;
    // With the forced update off again, the changed signature alone has to trigger the fill.
    p.signature = 8;
    ASSERT_NE(qv_shader_lut(fx.sh, &p), nullptr);
    EXPECT_EQ(fx.filler.calls, 3);

    // A change of method alone regenerates too.
    fx.reset();
    p.method = SH_LUT_LINEAR;
    ASSERT_NE(qv_shader_lut(fx.sh, &p), nullptr);
    EXPECT_EQ(fx.filler.calls, 4);
}

TEST(LutTexture, DynamicTablesKeepTheirTextureAndLogQuietly)
{
    Fixture fx;
    qv_shader_lut_params p = fx.request(64, 64, 0, 1);
    // A dynamic table is expected to change often. Its texture is created writable from the host,
    // unlike that of a static table, so new contents can go into the same texture.
    p.dynamic = true;
    p.update = true;
    ASSERT_NE(qv_shader_lut(fx.sh, &p), nullptr) << fx.log.dump();
    qv_tex first = fx.state()->tex;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->params.host_writable);

    fx.reset();
    fx.filler.base = 100.0f;
    ASSERT_NE(qv_shader_lut(fx.sh, &p), nullptr);
    EXPECT_EQ(fx.filler.calls, 2);
    // Two fills but one texture: the second request wrote into the existing object instead of
    // creating another.
    EXPECT_EQ(fx.state()->tex, first);
    const auto *texels = reinterpret_cast<const float *>(qv_tex_dummy_data(first));
    // The last of 64 x 64 values, now 100 + 4095 * 0.25 = 1123.75, so the whole table was
    // rewritten and not just its beginning.
    EXPECT_EQ(texels[4095], expected_float(fx.filler, 4095));

    // Regeneration of a dynamic table is logged at trace level only.
    EXPECT_EQ(fx.log.count(QV_LOG_DEBUG, "LUT cache invalidated, regenerating.."), 0);
    EXPECT_EQ(fx.log.count(QV_LOG_TRACE, "LUT cache invalidated, regenerating.."), 2);
    // The cap is lifted afterwards.
    QV_DEBUG(fx.log.log, "after");
    EXPECT_EQ(fx.log.count(QV_LOG_DEBUG, "after"), 1);
}

TEST(LutTexture, FailureIsRememberedUntilTheRequestChanges)
{
    Fixture fx(true, small_textures_and_uniforms);
    // One entry more than a literal may hold, on a GPU where neither a texture nor a uniform has
    // room for it.
    qv_shader_lut_params p = fx.request(257, 0, 0, 1);
    EXPECT_EQ(qv_shader_lut(fx.sh, &p), nullptr);
    // The total number of lines is kept, so the repeat below must add nothing at any level, not
    // merely no second error.
    const size_t logged = fx.log.lines.size();
    EXPECT_EQ(fx.log.count(QV_LOG_ERROR, "Can't generate LUT: no compatible methods!"), 1);

    EXPECT_EQ(qv_shader_lut(fx.sh, &p), nullptr);
    EXPECT_EQ(fx.log.lines.size(), logged) << fx.log.dump();

    // The changed component count makes this a different request. It is tried again, still does
    // not fit, and is logged a second time.
    p.comps = 2;
    EXPECT_EQ(qv_shader_lut(fx.sh, &p), nullptr);
    EXPECT_EQ(fx.log.count(QV_LOG_ERROR, "Can't generate LUT: no compatible methods!"), 2);

    // A request that fits succeeds in the same slot and clears the error.
    p = fx.request(16, 0, 0, 1);
    EXPECT_NE(qv_shader_lut(fx.sh, &p), nullptr);
    EXPECT_FALSE(fx.state()->error);
    // Only the request that fitted reached the callback; storage is settled before any values are
    // generated.
    EXPECT_EQ(fx.filler.calls, 1);
}

TEST(LutTexture, GivenFormatMustMatchTheEntries)
{
    Fixture fx;
    struct {
        const char *name;
        qv_var_type type;
    } cases[] = {
        { "r32u", QV_VAR_FLOAT },  // integer format for floats
        { "r32f", QV_VAR_SINT },   // float format for integers
        { "rg16hf", QV_VAR_FLOAT }, // two components for one-component entries
        { "r64f", QV_VAR_FLOAT },   // more than 4 bytes per component
    };
    for (const auto &c : cases) {
        fx.reset();
        qv_shader_lut_params p = fx.request(65, 0, 0, 1, c.type);
        p.fmt = qv_find_named_fmt(fx.g(), c.name);
        p.signature++; // a fresh request each time
        ASSERT_NE(p.fmt, nullptr) << c.name;
        EXPECT_EQ(qv_shader_lut(fx.sh, &p), nullptr);
        const std::string msg =
            std::string("Specified texture format '") + c.name + "' does not match LUT data type!";
        EXPECT_EQ(fx.log.count(QV_LOG_ERROR, msg), 1) << fx.log.dump();
        p.fmt = nullptr;
    }
    // A mismatched format is refused before the table is filled.
    EXPECT_EQ(fx.filler.calls, 0);

    // A matching format is used as given.
    fx.reset();
    qv_shader_lut_params p = fx.request(65, 0, 0, 1, QV_VAR_UINT);
    p.fmt = qv_find_named_fmt(fx.g(), "r32u");
    ASSERT_NE(qv_shader_lut(fx.sh, &p), nullptr) << fx.log.dump();
    // Compares pointers: the texture uses the very format that was passed in, not an equivalent
    // one.
    EXPECT_EQ(fx.state()->tex->params.format, p.fmt);
}

// Writes the bytes of every entry in the given format's host layout: byte i
// of the table is (i * 37 + 11) & 0xFF.
void fill_bytes(void *data, const qv_shader_lut_params *p)
{
    static_cast<Filler *>(p->priv)->calls++;
    // The size comes from the format and not from four bytes per component, so this callback needs
    // a request with fmt set. The factor 37 is odd, so the pattern repeats only after 256 bytes
    // and a shifted or widened copy shows. Byte 7, for example, is 270 & 0xFF = 14.
    const size_t n = (size_t) p->width * std::max(p->height, 1) * std::max(p->depth, 1) *
                     p->fmt->texel_size;
    auto *bytes = static_cast<uint8_t *>(data);
    for (size_t i = 0; i < n; i++)
        bytes[i] = (uint8_t) ((i * 37 + 11) & 0xFF);
}

// A given format whose host layout is narrower than 4 bytes per component:
// the texture receives exactly the bytes the fill wrote, and it is a texture
// even where the service would otherwise pick an array, which reads 4-byte
// values.
TEST(LutTexture, NarrowHostLayoutsAreUploadedAsWritten)
{
    // Covers narrow formats for each value type and for 1D, 2D and 3D tables. Some rows ask for a
    // uniform or a literal outright, and the texture must win there as well.
    const struct {
        const char *name;
        const char *fmt;
        qv_var_type type;
        int w, h, d, comps;
        sh_lut_method method;
        sh_lut_type requested;
    } cases[] = {
        { "rgba16_3d_tetrahedral", "rgba16", QV_VAR_FLOAT, 5, 4, 3, 4, SH_LUT_TETRAHEDRAL,
          SH_LUT_AUTO },
        { "rgba16_3d_linear", "rgba16", QV_VAR_FLOAT, 3, 3, 3, 4, SH_LUT_LINEAR, SH_LUT_AUTO },
        // 64 entries without interpolation would be a literal array.
        { "r16hf_small_1d", "r16hf", QV_VAR_FLOAT, 64, 0, 0, 1, SH_LUT_NONE, SH_LUT_AUTO },
        { "rg8_requested_uniform", "rg8", QV_VAR_FLOAT, 20, 0, 0, 2, SH_LUT_NONE, SH_LUT_UNIFORM },
        { "rgb16s_requested_literal", "rgb16s", QV_VAR_FLOAT, 4, 4, 0, 3, SH_LUT_NONE,
          SH_LUT_LITERAL },
        { "r16u_2d", "r16u", QV_VAR_UINT, 9, 7, 0, 1, SH_LUT_NONE, SH_LUT_AUTO },
        { "rg8i_1d", "rg8i", QV_VAR_SINT, 10, 0, 0, 2, SH_LUT_NONE, SH_LUT_AUTO },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row starts with an empty slot and a zero count, so the single
        // fill expected below belongs to this row.
        Fixture fx;
        qv_shader_lut_params p = fx.request(c.w, c.h, c.d, c.comps, c.type);
        p.fmt = qv_find_named_fmt(fx.g(), c.fmt);
        ASSERT_NE(p.fmt, nullptr);
        p.method = c.method;
        p.lut_type = c.requested;
        p.fill = fill_bytes;
        const char *acc = qv_shader_lut(fx.sh, &p);
        ASSERT_NE(acc, nullptr) << fx.log.dump();
        EXPECT_EQ(fx.filler.calls, 1);
        EXPECT_EQ(fx.state()->type, SH_LUT_TEXTURE);
        qv_tex tex = fx.state()->tex;
        ASSERT_NE(tex, nullptr);
        EXPECT_EQ(tex->params.format, p.fmt);
        // The same product as in fill_bytes, so every byte written is compared. A 5x4x3 table in
        // rgba16 has 60 texels of 8 bytes, 480 bytes in all.
        const size_t n = (size_t) c.w * std::max(c.h, 1) * std::max(c.d, 1) * p.fmt->texel_size;
        const uint8_t *texels = qv_tex_dummy_data(tex);
        ASSERT_NE(texels, nullptr);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(texels[i], (uint8_t) ((i * 37 + 11) & 0xFF)) << i;

        if (c.type == QV_VAR_FLOAT) {
            use_accessor(fx.sh, acc, p);
            EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
        }
    }
}

// Without room for the texture, a narrow layout fails: an array of it would
// read the entries as 4-byte values.
TEST(LutTexture, NarrowHostLayoutWithoutTextureRoomFails)
{
    // Each side of the 9x9x9 table is one over the limit of 8, while the uniform limit is left as
    // it was.
    Fixture fx(true, small_textures);
    qv_shader_lut_params p = fx.request(9, 9, 9, 4);
    p.fmt = qv_find_named_fmt(fx.g(), "rgba16");
    p.method = SH_LUT_TETRAHEDRAL;
    p.fill = fill_bytes;
    EXPECT_EQ(qv_shader_lut(fx.sh, &p), nullptr);
    EXPECT_EQ(fx.log.count(QV_LOG_ERROR, "Texture LUT exceeds texture dimensions!"), 1)
        << fx.log.dump();
    // The size is checked before the callback runs, so no table is generated only to be thrown
    // away.
    EXPECT_EQ(fx.filler.calls, 0);
    EXPECT_TRUE(fx.state()->error);

    // The same table in float entries goes to a uniform array instead.
    p.fmt = nullptr;
    // fill_bytes reads the format's texel size, so the callback has to change together with the
    // removal of the format.
    p.fill = fill_values;
    EXPECT_NE(qv_shader_lut(fx.sh, &p), nullptr) << fx.log.dump();
    EXPECT_EQ(fx.state()->type, SH_LUT_UNIFORM);
}

TEST(LutTexture, TableLargerThanTheTextureLimits)
{
    Fixture fx(true, small_textures);
    // 9 x 9 x 9 entries of four components make 2916 values, which the unchanged uniform limit
    // still has room for.
    qv_shader_lut_params p = fx.request(9, 9, 9, 4);
    p.lut_type = SH_LUT_TEXTURE;
    p.method = SH_LUT_TETRAHEDRAL;
    // No texture holds it, but a uniform array does.
    const char *acc = qv_shader_lut(fx.sh, &p);
    ASSERT_NE(acc, nullptr) << fx.log.dump();
    // Tetrahedral interpolation needs only single entries, which an array can supply, so even an
    // explicit texture request can move to a uniform.
    EXPECT_EQ(fx.state()->type, SH_LUT_UNIFORM);
    use_accessor(fx.sh, acc, p);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));

    // With a format forced, texture storage stays and fails on the limits.
    fx.reset();
    // A width of 9 is just over the limit. The table is small enough for an array, but the given
    // format rules that out, so the request fails instead of falling back.
    p = fx.request(9, 0, 0, 1);
    p.lut_type = SH_LUT_TEXTURE;
    p.fmt = qv_find_named_fmt(fx.g(), "r32f");
    EXPECT_EQ(qv_shader_lut(fx.sh, &p), nullptr);
    EXPECT_EQ(fx.log.count(QV_LOG_ERROR, "Texture LUT exceeds texture dimensions!"), 1)
        << fx.log.dump();
}

} // namespace
