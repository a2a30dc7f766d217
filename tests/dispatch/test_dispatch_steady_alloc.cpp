// Steady-state dispatches make no allocation: once a shader's work has run
// for a few frames, building it again, dispatching it and recycling it costs
// the library's allocator nothing, on both binding models of the recording
// backend. Also: the texts and values a merged sub-shader hands over survive
// the reuse of the pooled sub-shader.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/dispatch_test.h"
#include "qv_alloc.h"

namespace {

struct steady_case {
    const char *name;
    recording_gpu_config (*config)();
};

const steady_case steady_cases[] = {
    { "vulkan", vulkan_config }, // push constants and specialisation constants
    { "gl", gl_config },         // plain uniforms and a uniform buffer
};

class DispatchSteadyAlloc : public DispatchTest,
                            public ::testing::WithParamInterface<steady_case> {
protected:
    // One frame of a shader that exercises every adder a stage commonly
    // uses: a bound texture with its coordinate attribute and texel size, a
    // dynamic value that changes every frame, a static vector, a constant,
    // a helper function in the header, literal and formatted steps. Returns
    // the allocations counted from qv_dispatch_begin to qv_dispatch_finish.
    uint64_t frame(qv_tex src, qv_tex target, int index)
    {
        const uint64_t before = qv_alloc_count();
        qv_shader sh = qv_dispatch_begin(dp);
        EXPECT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
        const char *coord = nullptr, *pt = nullptr;
        const char *tex = qv_shader_bind_tex(sh, src, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_LINEAR,
                                             "src", nullptr, &coord, &pt);
        const char *gain = qv_shader_add_var_float(sh, "gain", 0.5f + (float) index, true);
        const float tint[4] = { 0.25f, 0.5f, 0.75f, 1.0f };
        const char *tv = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec4("tint"), tint, false });
        const char *k = qv_shader_add_const_float(sh, "k", 0.125f);
        const char *fn = qv_shader_new_ident(sh, "shade");
        qv_str_builder_printf(sh->header, "vec4 %s(vec4 c) { return c * %s; }\n", fn, tv);
        qv_str_builder_printf(sh->body,
                              "vec4 color = %s(texture(%s, %s + %s)) * %s + vec4(%s);\n", fn,
                              tex, coord, pt, gain, k);
        qv_shader_add_step(sh, "steady test");
        qv_shader_add_stepf(sh, "steady %dx%d", 32, 32);
        const bool ok = finish(sh, target);
        const uint64_t count = qv_alloc_count() - before;
        EXPECT_TRUE(ok) << log.dump();
        qv_dispatch_reset_frame(dp);
        return count;
    }
};

TEST_P(DispatchSteadyAlloc, SteadyFrameAllocatesNothing)
{
    start(GetParam().config());
    qv_tex src = rec->texture(32, 32);
    qv_tex target = rec->texture(32, 32);
    ASSERT_TRUE(src && target);

    // The first frame creates the pass, so the counter must see it; the
    // next ones size the shader's arenas and text blocks.
    std::vector<uint64_t> counts;
    for (int i = 0; i < 3; i++)
        counts.push_back(frame(src, target, i));
    EXPECT_GT(counts[0], 0u);
    for (int i = 3; i < 8; i++)
        EXPECT_EQ(frame(src, target, i), 0u) << "frame " << i;

    // The same pass served every frame, and each frame reached the backend.
    EXPECT_EQ(pass_creates(), 1);
    EXPECT_EQ(rec->runs.size(), 8u);
}

// A merged sub-shader's identifiers and values stay with the main shader
// while the sub-shader, returned to the pool, is reused for other work, also
// when the main shader's text block and arena had to grow on the way.
TEST_P(DispatchSteadyAlloc, MergedRecordsOutliveTheReusedSubShader)
{
    start(GetParam().config());
    qv_tex target = rec->texture(32, 32);
    ASSERT_TRUE(target);

    for (int f = 0; f < 3; f++) {
        qv_shader sh = qv_dispatch_begin_unique(dp, true);
        ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
        qv_shader sub = qv_dispatch_begin_unique(dp, true);
        ASSERT_TRUE(qv_shader_require(sub, QV_SHADER_SIG_NONE, 0, 0));
        const float v[4] = { 1.0f + (float) f, 2.0f, 3.0f, 4.0f };
        const char *sv = qv_shader_add_var(sub, qv_shader_var{ qv_var_vec4("sub_v"), v, false });
        qv_shader_add_stepf(sub, "sub step %d", f);
        qv_str_builder_printf(sub->body, "vec4 color = %s;\n", sv);
        const char *fn = qv_shader_merge_sub(sh, sub);
        ASSERT_TRUE(fn);
        const std::string fn_text = fn, sv_text = sv;
        qv_dispatch_abort(dp, &sub);

        // The pooled shader comes back for other work and fills its new
        // blocks well past their first size.
        qv_shader other = qv_dispatch_begin_unique(dp, true);
        const float w[4] = { 9.0f, 9.0f, 9.0f, 9.0f };
        for (int i = 0; i < 64; i++)
            qv_shader_add_var(other, qv_shader_var{ qv_var_vec4("a_rather_long_base_name"), w,
                                                    false });
        qv_dispatch_abort(dp, &other);
        // And the main shader grows its own.
        for (int i = 0; i < 64; i++)
            qv_shader_new_ident(sh, "another_rather_long_base_name");

        EXPECT_EQ(std::string(fn), fn_text);
        ASSERT_EQ(sh->vars.num, 1);
        EXPECT_EQ(std::string(sh->vars[0].var.name), sv_text);
        EXPECT_EQ(memcmp(sh->vars[0].data, v, sizeof(v)), 0);
        ASSERT_EQ(sh->info->list.num, 1);
        EXPECT_EQ(std::string(sh->info->list[0]), "sub step " + std::to_string(f));

        qv_str_builder_printf(sh->body, "vec4 color = %s();\n", fn);
        ASSERT_TRUE(finish(sh, target)) << log.dump();
        qv_dispatch_reset_frame(dp);
    }
    EXPECT_EQ(pass_creates(), 1);
}

INSTANTIATE_TEST_SUITE_P(Configs, DispatchSteadyAlloc, ::testing::ValuesIn(steady_cases),
                         [](const ::testing::TestParamInfo<steady_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
