// Pass signatures: shapes that differ in one detail each get a pass of their
// own, the same shape built again finds exactly its pass (with the same
// bindings), and the fast in-process hash behind the signature tells inputs
// apart by every byte and their length.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dispatch/dispatch_test.h"
#include "hash.h"

namespace {

// What a case dispatches with: finished into a target (whole, part of it,
// blended, or a second format) or run as a compute shader.
enum class how { finish, partial, blend, other_target, compute };

struct shape_env {
    qv_tex sampled, sampled_float, sampled_int, image;
};

struct shape_case {
    const char *name;
    how kind;
    // Records the shader; `frame` changes values, never the shape.
    void (*build)(qv_shader sh, const shape_env &env, int frame);
};

// One body for every variable shape, so that only the variable differs.
void use_var(qv_shader sh, const char *name)
{
    qv_str_builder_printf(sh->body, "vec4 color = vec4(float(%s == %s));\n", name, name);
}

void var_float(qv_shader sh, bool dynamic, const char *base, int frame)
{
    use_var(sh, qv_shader_add_var_float(sh, base, 1.0f + (float) frame, dynamic));
}

// Adds the variable; `use` also makes it the colour.
void var_of(qv_shader sh, qv_var var, bool dynamic, int frame, bool use = true)
{
    float data[64];
    for (int i = 0; i < 64; i++)
        data[i] = (float) (frame + i);
    const char *name = qv_shader_add_var(sh, qv_shader_var{ var, data, dynamic });
    if (use)
        use_var(sh, name);
}

void sample(qv_shader sh, qv_tex tex, const char **coord)
{
    const char *name = qv_shader_bind_tex(sh, tex, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_NEAREST,
                                          "src", nullptr, coord, nullptr);
    ASSERT_NE(name, nullptr);
    qv_str_builder_printf(sh->body, "vec4 color = vec4(texture(%s, %s));\n", name,
                          coord ? *coord : "vec2(0.5)");
}

void store(qv_shader sh, const shape_env &env, qv_desc_access access)
{
    qv_shader_desc img = {};
    img.desc = { "img", QV_DESC_STORAGE_IMAGE, 0, access };
    img.binding.object = env.image;
    const char *name = qv_shader_add_desc(sh, img);
    qv_str_builder_printf(sh->body, "imageStore(%s, ivec2(gl_GlobalInvocationID.xy), vec4(1.0));\n",
                          name);
}

const shape_case shape_cases[] = {
    { "float_dynamic", how::finish, [](qv_shader sh, const shape_env &, int f) { var_float(sh, true, "a", f); } },
    { "float_static", how::finish, [](qv_shader sh, const shape_env &, int f) { var_float(sh, false, "a", f); } },
    { "float_renamed", how::finish, [](qv_shader sh, const shape_env &, int f) { var_float(sh, true, "b", f); } },
    { "vec2", how::finish, [](qv_shader sh, const shape_env &, int f) { var_of(sh, qv_var_vec2("a"), true, f); } },
    { "vec3", how::finish, [](qv_shader sh, const shape_env &, int f) { var_of(sh, qv_var_vec3("a"), true, f); } },
    { "mat2_static", how::finish, [](qv_shader sh, const shape_env &, int f) { var_of(sh, qv_var_mat2("a"), false, f); } },
    { "mat2_dynamic", how::finish, [](qv_shader sh, const shape_env &, int f) { var_of(sh, qv_var_mat2("a"), true, f); } },
    { "int", how::finish, [](qv_shader sh, const shape_env &, int f) { use_var(sh, qv_shader_add_var_int(sh, "a", f, true)); } },
    { "uint", how::finish, [](qv_shader sh, const shape_env &, int f) { use_var(sh, qv_shader_add_var_uint(sh, "a", (unsigned) f, true)); } },
    { "float_array", how::finish,
      [](qv_shader sh, const shape_env &, int f) {
          qv_var v = qv_var_float("a");
          v.dim_a = 2;
          var_of(sh, v, true, f);
      } },
    { "two_floats", how::finish,
      [](qv_shader sh, const shape_env &, int f) {
          qv_shader_add_var_float(sh, "a", 2.0f, true);
          var_float(sh, true, "a", f);
      } },
    // Past 128 bytes of push constants: the last matrix moves to a uniform
    // buffer on a Vulkan GPU.
    { "three_mat4", how::finish,
      [](qv_shader sh, const shape_env &, int f) {
          var_of(sh, qv_var_mat4("a"), false, f, false);
          var_of(sh, qv_var_mat4("a"), false, f, false);
          var_of(sh, qv_var_mat4("a"), false, f);
      } },
    { "two_mat4", how::finish,
      [](qv_shader sh, const shape_env &, int f) {
          var_of(sh, qv_var_mat4("a"), false, f, false);
          var_of(sh, qv_var_mat4("a"), false, f);
      } },
    { "int_literal_1", how::finish, [](qv_shader sh, const shape_env &, int) { qv_str_builder_printf(sh->body, "vec4 color = vec4(float(%d));\n", 1); } },
    { "int_literal_2", how::finish, [](qv_shader sh, const shape_env &, int) { qv_str_builder_printf(sh->body, "vec4 color = vec4(float(%d));\n", 2); } },
    { "define_in_prelude", how::finish,
      [](qv_shader sh, const shape_env &, int) {
          qv_str_builder_const_str(sh->prelude, "#define K 1.0\n");
          qv_str_builder_const_str(sh->body, "vec4 color = vec4(K);\n");
      } },
    { "define_in_header", how::finish,
      [](qv_shader sh, const shape_env &, int) {
          qv_str_builder_const_str(sh->header, "#define K 1.0\n");
          qv_str_builder_const_str(sh->body, "vec4 color = vec4(K);\n");
      } },
    // Fixed values: on a GPU without specialisation constants they are
    // literals of the text.
    { "const_int", how::finish,
      [](qv_shader sh, const shape_env &, int) {
          qv_str_builder_printf(sh->body, "vec4 color = vec4(float(%s));\n", qv_shader_add_const_int(sh, "c", 1));
      } },
    { "const_float", how::finish,
      [](qv_shader sh, const shape_env &, int) {
          qv_str_builder_printf(sh->body, "vec4 color = vec4(float(%s));\n", qv_shader_add_const_float(sh, "c", 1.0f));
      } },
    { "texture_rgba8", how::finish, [](qv_shader sh, const shape_env &e, int) { sample(sh, e.sampled, nullptr); } },
    { "texture_rgba32f", how::finish, [](qv_shader sh, const shape_env &e, int) { sample(sh, e.sampled_float, nullptr); } },
    { "texture_r32u", how::finish, [](qv_shader sh, const shape_env &e, int) { sample(sh, e.sampled_int, nullptr); } },
    { "texture_with_coords", how::finish,
      [](qv_shader sh, const shape_env &e, int) {
          const char *coord = nullptr;
          sample(sh, e.sampled, &coord);
      } },
    { "partial_target", how::partial, [](qv_shader sh, const shape_env &, int f) { var_float(sh, true, "a", f); } },
    { "blended", how::blend, [](qv_shader sh, const shape_env &, int f) { var_float(sh, true, "a", f); } },
    { "other_target_format", how::other_target, [](qv_shader sh, const shape_env &, int f) { var_float(sh, true, "a", f); } },
    { "compute_8x8", how::compute,
      [](qv_shader sh, const shape_env &e, int) {
          ASSERT_TRUE(qv_shader_try_compute(sh, 8, 8, false, 0));
          store(sh, e, QV_DESC_ACCESS_WRITEONLY);
      } },
    { "compute_16x8", how::compute,
      [](qv_shader sh, const shape_env &e, int) {
          ASSERT_TRUE(qv_shader_try_compute(sh, 16, 8, false, 0));
          store(sh, e, QV_DESC_ACCESS_WRITEONLY);
      } },
    { "compute_readwrite", how::compute,
      [](qv_shader sh, const shape_env &e, int) {
          ASSERT_TRUE(qv_shader_try_compute(sh, 8, 8, false, 0));
          store(sh, e, QV_DESC_ACCESS_READWRITE);
      } },
};

struct gpu_case {
    const char *name;
    recording_gpu_config (*config)();
};

const gpu_case gpu_cases[] = {
    { "vulkan", vulkan_config },
    { "gl", gl_config },
};

class SignatureTest : public DispatchTest, public ::testing::WithParamInterface<gpu_case> {
protected:
    shape_env env = {};
    qv_tex target = nullptr, target16 = nullptr;

    void SetUp() override
    {
        start(GetParam().config());
        env.sampled = rec->texture(16, 16, "rgba8");
        env.sampled_float = rec->texture(16, 16, "rgba32f");
        env.sampled_int = rec->texture(16, 16, "r32u");
        env.image = rec->texture(16, 16, "rgba32f");
        target = rec->texture(64, 64, "rgba8");
        target16 = rec->texture(64, 64, "rgba16");
    }

    bool dispatch(const shape_case &c, int frame)
    {
        qv_shader sh = qv_dispatch_begin(dp);
        if (c.kind != how::compute) {
            EXPECT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
        }
        c.build(sh, env, frame);
        switch (c.kind) {
        case how::finish: return finish(sh, target);
        case how::partial: return finish(sh, target, qv_rect2d{ 0, 0, 32, 32 });
        case how::blend: {
            const qv_blend_params blend = { QV_BLEND_SRC_ALPHA, QV_BLEND_ONE_MINUS_SRC_ALPHA,
                                            QV_BLEND_ONE, QV_BLEND_ZERO };
            return finish(sh, target, {}, &blend);
        }
        case how::other_target: return finish(sh, target16);
        case how::compute: {
            qv_dispatch_compute_params params = {};
            params.shader = &sh;
            params.dispatch_size[0] = params.dispatch_size[1] = params.dispatch_size[2] = 1;
            return qv_dispatch_compute(dp, &params);
        }
        }
        return false;
    }
};

// Every case makes a pass of its own under a signature no other case has;
// built again (from pooled shaders, with other values, in another order) each
// finds exactly the pass it made, with no new compile and the same bindings.
TEST_P(SignatureTest, NearIdenticalShapesDifferAndEqualShapesAgree)
{
    const int count = (int) (sizeof(shape_cases) / sizeof(shape_cases[0]));
    std::vector<int> pass_of(count);
    std::vector<std::vector<const void *>> bindings(count);
    std::set<uint64_t> signatures;
    for (int i = 0; i < count; i++) {
        const shape_case &c = shape_cases[i];
        ASSERT_TRUE(dispatch(c, 0)) << c.name << "\n" << log.dump();
        ASSERT_EQ(pass_creates(), i + 1) << c.name << " reused the pass of an earlier shape";
        ASSERT_EQ(dp->passes.num, i + 1);
        EXPECT_TRUE(signatures.insert(dp->passes[i]->signature).second) << c.name;
        ASSERT_FALSE(rec->runs.empty());
        pass_of[i] = rec->runs.back().pass;
        bindings[i] = rec->runs.back().bindings;
        EXPECT_EQ(pass_of[i], i) << c.name;
    }

    for (int round = 1; round <= 2; round++) {
        for (int i = count - 1; i >= 0; i--) {
            const shape_case &c = shape_cases[i];
            const size_t runs = rec->runs.size();
            const int creates = pass_creates();
            ASSERT_TRUE(dispatch(c, round)) << c.name << "\n" << log.dump();
            EXPECT_EQ(pass_creates(), creates) << c.name << " built again made a new pass";
            ASSERT_EQ(rec->runs.size(), runs + 1) << c.name;
            EXPECT_EQ(rec->runs.back().pass, pass_of[i]) << c.name << " ran another shape's pass";
            EXPECT_EQ(rec->runs.back().bindings, bindings[i]) << c.name;
        }
    }
    EXPECT_EQ(dp->passes.num, count);
}

// The uniform buffer of a reused pass stays bound, and only changed values
// reach it: the first shape of each round writes all its matrices, a repeat
// with the same values writes nothing.
TEST_P(SignatureTest, ReusedPassKeepsItsUniformBuffer)
{
    const shape_case &c = shape_cases[11];
    ASSERT_STREQ(c.name, "three_mat4");
    ASSERT_TRUE(dispatch(c, 0));
    const size_t writes = rec->writes.size();
    ASSERT_TRUE(dispatch(c, 0));
    EXPECT_EQ(rec->writes.size(), writes) << "unchanged values are not written again";
    ASSERT_TRUE(dispatch(c, 5));
    EXPECT_EQ(pass_creates(), 1);
    ASSERT_EQ(rec->runs.size(), 3u);
    EXPECT_EQ(rec->runs[2].bindings, rec->runs[0].bindings);
    const qv_dispatch_pass *pass = dp->passes[0];
    if (pass->ubo) {
        // Uniform-buffer members were written again for the new values.
        EXPECT_GT(rec->writes.size(), writes);
        bool bound = false;
        for (const void *b : rec->runs[2].bindings)
            bound |= b == pass->ubo;
        EXPECT_TRUE(bound);
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatch, SignatureTest, ::testing::ValuesIn(gpu_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The fast hash

// Zero bytes of every length from 0 to 80 hash apart: the length counts.
TEST(FastHash, LengthCountsForZeroBytes)
{
    const uint8_t zeros[80] = {};
    std::set<uint64_t> seen;
    for (size_t n = 0; n <= sizeof(zeros); n++)
        EXPECT_TRUE(seen.insert(qv_hash_fast(zeros, n, 0)).second) << n;
    EXPECT_EQ(qv_hash_fast(nullptr, 0, 7), qv_hash_fast(zeros, 0, 7));
}

// Every single-bit change of a 200-byte input (covering the four-lane body,
// the 16-byte steps and the tail) gives a value of its own.
TEST(FastHash, EveryBitCounts)
{
    uint8_t data[200];
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = (uint8_t) (i * 37 + 11);
    std::set<uint64_t> seen = { qv_hash_fast(data, sizeof(data), 0) };
    for (size_t bit = 0; bit < sizeof(data) * 8; bit++) {
        data[bit / 8] ^= (uint8_t) (1u << (bit % 8));
        EXPECT_TRUE(seen.insert(qv_hash_fast(data, sizeof(data), 0)).second) << bit;
        data[bit / 8] ^= (uint8_t) (1u << (bit % 8));
    }
}

// Two words swapped, across lanes and within one 16-byte step, hash apart.
TEST(FastHash, OrderCounts)
{
    uint64_t words[16];
    for (int i = 0; i < 16; i++)
        words[i] = UINT64_C(0x0101010101010101) * (uint64_t) (i + 1);
    const uint64_t base = qv_hash_fast(words, sizeof(words), 0);
    const int pairs[][2] = { { 0, 1 }, { 0, 2 }, { 1, 3 }, { 0, 8 }, { 14, 15 }, { 7, 8 } };
    for (const auto &p : pairs) {
        uint64_t w[16];
        memcpy(w, words, sizeof(w));
        std::swap(w[p[0]], w[p[1]]);
        EXPECT_NE(qv_hash_fast(w, sizeof(w), 0), base) << p[0] << " " << p[1];
    }
}

// The value depends on the bytes, not on where they sit, and on the seed.
TEST(FastHash, AlignmentFreeAndSeeded)
{
    alignas(16) uint8_t ref[150];
    for (size_t i = 0; i < sizeof(ref); i++)
        ref[i] = (uint8_t) (i ^ 0x5a);
    for (size_t len : { (size_t) 0, (size_t) 7, (size_t) 16, (size_t) 63, (size_t) 64, (size_t) 150 }) {
        const uint64_t expected = qv_hash_fast(ref, len, 3);
        for (size_t off = 1; off < 16; off++) {
            alignas(16) uint8_t buf[sizeof(ref) + 16] = {};
            memcpy(buf + off, ref, len);
            EXPECT_EQ(qv_hash_fast(buf + off, len, 3), expected) << len << " " << off;
        }
        EXPECT_NE(qv_hash_fast(ref, len, 4), expected) << len;
    }
}

} // namespace
