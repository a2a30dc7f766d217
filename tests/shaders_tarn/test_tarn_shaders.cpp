// Whole user shaders of the dialect: what the parser makes of them, and that
// the GLSL of every pass compiles inside the hook runtime's declarations.
#include <string>

#include <gtest/gtest.h>

#include "tarn_test.h"

namespace {

// Luma sharpening with a tunable strength.
const char *const sharpen = R"(// Unsharp mask on the luma plane.
//!PARAM strength
//!DESC Sharpening strength
//!TYPE DYNAMIC float
//!MINIMUM 0.0
//!MAXIMUM 4.0
0.5

//!HOOK LUMA
//!BIND HOOKED
//!DESC luma sharpen
//!WHEN strength 0 >
vec4 hook()
{
    vec4 c = HOOKED_tex(HOOKED_pos);
    vec4 blur = 0.25 * (HOOKED_texOff(vec2(1, 0)) + HOOKED_texOff(vec2(-1, 0)) +
                        HOOKED_texOff(vec2(0, 1)) + HOOKED_texOff(vec2(0, -1)));
    return c + strength * (c - blur);
}
)";

// Two passes on MAIN: an edge map at double size saved under its own name,
// then a blend that reads it, a lookup texture and a weight buffer.
const char *const doubler = R"(//!TEXTURE RAMP
//!SIZE 4 1
//!FORMAT rgba8
//!FILTER LINEAR
//!BORDER REPEAT
000000ff 404040ff 808080ff ffffffff

//!BUFFER WEIGHTS
//!VAR vec4 tint
//!VAR float taps[3]
0000803f 0000803f 0000803f 0000803f
0000803e 00000000 00000000 00000000
0000003f 00000000 00000000 00000000
0000803e 00000000 00000000 00000000

//!PARAM RADIUS
//!TYPE DEFINE
2

//!PARAM passes
//!TYPE CONSTANT int
//!MINIMUM 1
3

//!HOOK MAIN
//!BIND HOOKED
//!SAVE EDGES
//!DESC edge map
//!WIDTH HOOKED.w 2 *
//!HEIGHT HOOKED.h 2 *
//!COMPONENTS 1
vec4 hook()
{
    float e = 0.0;
    for (int i = -RADIUS; i <= RADIUS; i++)
        e += length(HOOKED_texOff(vec2(i, 0)).rgb - HOOKED_tex(HOOKED_pos).rgb);
    return vec4(e / float(passes));
}

//!HOOK MAIN
//!BIND MAIN
//!BIND EDGES
//!BIND RAMP
//!BIND WEIGHTS
//!DESC edge blend
//!WIDTH EDGES.w
//!HEIGHT EDGES.h
//!WHEN OUTPUT.w MAIN.w >
vec4 hook()
{
    float e = EDGES_tex(EDGES_pos).x;
    vec4 ramp = RAMP_tex(vec2(e, 0.5));
    float w = taps[0] + taps[1] + taps[2];
    vec4 c = MAIN_tex(MAIN_pos);
    return mix(c, ramp * tint, clamp(w * e, 0.0, 1.0)) + vec4(float(frame % 2) * random * 0.0);
}
)";

// A compute pass over a storage image and a storage buffer, with shared
// memory and the linearisation functions.
const char *const compute = R"(//!TEXTURE SCRATCH
//!SIZE 16 16
//!FORMAT rgba16hf
//!STORAGE

//!BUFFER STATS
//!STORAGE
//!VAR uint count
//!VAR float sums[4]

//!HOOK PREOUTPUT
//!BIND HOOKED
//!BIND SCRATCH
//!BIND STATS
//!DESC compute tonemap
//!COMPUTE 32 32 16 16
//!OFFSET ALIGN
shared vec4 tile[16][16];

void hook()
{
    ivec2 id = ivec2(gl_LocalInvocationID.xy);
    tile[id.y][id.x] = linearize(HOOKED_tex(HOOKED_pos));
    barrier();
    vec4 c = delinearize(tile[id.y][id.x] / (1.0 + tile[id.y][id.x]));
    imageStore(SCRATCH, id, c);
    atomicAdd(count, 1u);
    sums[0] = input_size.x + target_size.y + tex_offset.x;
    imageStore(out_image, ivec2(gl_GlobalInvocationID.xy), c);
}
)";

class TarnShaders : public ::testing::Test {
protected:
    CapturingLog log{ QV_LOG_WARN };
    TestGpu dummy{ log.log };
};

TEST_F(TarnShaders, Sharpen)
{
    ParsedHook h(dummy.gpu, sharpen);
    ASSERT_NE(h.hook, nullptr) << log.dump();
    EXPECT_EQ(h.hook->stages, (uint32_t) QV_HOOK_LUMA);
    ASSERT_EQ(h.hook->num_parameters, 1);
    EXPECT_EQ(h.hook->parameters[0].data->f, 0.5f);
    const qv_tarn_expr &when = h.pass(0).when_expr;
    EXPECT_EQ(when.items[0].kind, QV_TARN_EXPR_VAR);
    EXPECT_EQ(when.items[2].op, '>');
    EXPECT_TRUE(pass_compiles(h.hook, 0));
}

TEST_F(TarnShaders, Doubler)
{
    ParsedHook h(dummy.gpu, doubler);
    ASSERT_NE(h.hook, nullptr) << log.dump();
    ASSERT_EQ(h.priv()->hook_passes.num, 2);
    ASSERT_EQ(h.priv()->descriptors.num, 2);
    EXPECT_EQ(h.hook->num_parameters, 2);
    EXPECT_EQ(h.hook->stages, (uint32_t) QV_HOOK_MAINPRESUB);
    // The weight buffer's body fills tint and the three 16-byte taps.
    const qv_shader_desc &w = h.priv()->descriptors.elem[1];
    EXPECT_EQ(qv_buffer_desc_size(&w), 64u);
    EXPECT_EQ(str_of(h.pass(0).save_name), "EDGES");
    EXPECT_EQ(h.pass(0).components, 1);
    EXPECT_EQ(h.pass(1).width_expr.items[0].kind, QV_TARN_EXPR_TEX_W);
    EXPECT_EQ(str_of(h.pass(1).width_expr.items[0].varname), "EDGES");
    EXPECT_TRUE(pass_compiles(h.hook, 0));
    EXPECT_TRUE(pass_compiles(h.hook, 1));

    // A define parameter is a literal: another live value, other text.
    h.hook->parameters[0].data->i = 40;
    EXPECT_TRUE(pass_compiles(h.hook, 0));
}

TEST_F(TarnShaders, Compute)
{
    ParsedHook h(dummy.gpu, compute);
    ASSERT_NE(h.hook, nullptr) << log.dump();
    const qv_tarn_pass &p = h.pass(0);
    EXPECT_TRUE(p.compute);
    EXPECT_TRUE(p.align_offset);
    EXPECT_EQ(p.threads_w, 16);
    EXPECT_EQ(h.hook->stages, (uint32_t) QV_HOOK_PREOUTPUT);
    EXPECT_EQ(h.priv()->descriptors.elem[0].desc.type, QV_DESC_STORAGE_IMAGE);
    EXPECT_EQ(h.priv()->descriptors.elem[1].desc.type, QV_DESC_STORAGE_BUFFER);
    EXPECT_TRUE(pass_compiles(h.hook, 0));
}

// The stand-in itself must catch broken GLSL, or the checks above say nothing.
TEST_F(TarnShaders, BrokenPassDoesNotCompile)
{
    ParsedHook h(dummy.gpu, "//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(); }\n");
    ASSERT_NE(h.hook, nullptr);
    EXPECT_FALSE(pass_compiles(h.hook, 0));
}

} // namespace
