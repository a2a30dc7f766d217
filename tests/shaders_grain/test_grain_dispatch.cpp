// The H.274 stage through the dispatcher on the recording backend: one
// compute pass binding the plane and the pattern table, and the complete
// texts the dispatcher produced, compiled for Vulkan and for desktop OpenGL.
#include <array>
#include <vector>

#include <vorerovez/dispatch.h>
#include <vorerovez/shaders/film_grain.h>

#include "support/dispatch_gpu.h"

namespace {

// The dispatcher's test formats and a one-component float format for the
// pattern table.
const qv_fmt_t *grain_formats(int *count)
{
    // Built on the first call and left unchanged after that, so the returned pointer stays valid
    // for every config made later. The base table is copied because one more entry has to follow
    // it in contiguous memory.
    static std::vector<qv_fmt_t> formats;
    if (formats.empty()) {
        int n = 0;
        const qv_fmt_t *base = dispatch_test_formats(&n);
        formats.assign(base, base + n);
        qv_fmt_t f = {};
        f.name = "r32f";
        f.type = QV_FMT_FLOAT;
        f.caps = (qv_fmt_caps) (QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR |
                                QV_FMT_CAP_HOST_READABLE);
        f.num_components = 1;
        f.component_depth[0] = f.host_bits[0] = 32;
        // One 32-bit float takes 4 bytes, so the size in memory, the host texel size and the
        // alignment agree.
        f.internal_size = f.texel_size = f.texel_align = 4;
        f.glsl_type = "float";
        f.glsl_format = "r32f";
        f.signature = 100;
        formats.push_back(f);
    }
    *count = (int) formats.size();
    return formats.data();
}

TEST(GrainDispatch, H274RunsAsComputePassOnEveryGpuKind)
{
    // The two intervals, 0..127 and 128..255, cover the 8-bit intensities with no gap or overlap.
    const uint8_t lower[2] = { 0, 128 }, upper[2] = { 127, 255 };
    // One row per interval. With num_model_values set to 3 below, the first three entries of a row
    // count and the rest are padding.
    const int16_t values[2][6] = { { 900, 6, 10, 0, 0, 0 }, { 1800, 12, 3, 0, 0, 0 } };
    for (bool vulkan : { true, false }) {
        for (uint32_t subgroup : { 0u, 32u, 64u }) {
            // The OpenGL compile check targets SPIR-V 1.0, which has no
            // subgroup operations.
            if (!vulkan && subgroup)
                continue;
            SCOPED_TRACE(::testing::Message() << "vulkan " << vulkan << " subgroup " << subgroup);
            recording_gpu_config cfg = vulkan ? vulkan_config() : gl_config();
            cfg.formats = grain_formats(&cfg.num_formats);
            cfg.glsl.compute = true;
            cfg.glsl.subgroup_size = subgroup;
            log_capture log{ QV_LOG_DEBUG };
            dispatch_gpu rec(log.log(), cfg);
            qv_dispatch dp = qv_dispatch_create(log.log(), rec.gpu);
            qv_tex plane = rec.texture(48, 32);
            qv_tex target = rec.texture(48, 32);

            qv_color_repr repr = qv_color_repr_uhdtv;
            qv_film_grain_params p = {};
            p.data.type = QV_FILM_GRAIN_H274;
            p.data.seed = 77;
            qv_h274_grain_data &h = p.data.params.h274;
            for (int c = 0; c < 3; c++) {
                h.component_model_present[c] = true;
                h.num_intensity_intervals[c] = 2;
                h.num_model_values[c] = 3;
                // The grain data holds pointers into these arrays and does not own them, which is
                // why they are declared outside both loops and outlive each run. All three
                // components share the same model.
                h.intensity_interval_lower_bound[c] = lower;
                h.intensity_interval_upper_bound[c] = upper;
                h.comp_model_value[c] = values;
            }
            p.tex = plane;
            p.repr = &repr;
            p.components = 3;
            p.channels[0] = QV_CHANNEL_Y;
            p.channels[1] = QV_CHANNEL_CB;
            p.channels[2] = QV_CHANNEL_CR;
            p.channels[3] = QV_CHANNEL_NONE;
            ASSERT_TRUE(qv_needs_film_grain(&p));

            // Starts out null and is filled by the stage. It must stay alive until
            // qv_dispatch_finish has run, because the pass binds the pattern table that belongs to
            // it.
            qv_shader_obj state = nullptr;
            qv_shader sh = qv_dispatch_begin(dp);
            ASSERT_TRUE(qv_shader_film_grain(sh, &state, &p)) << log.dump();
            qv_dispatch_params dparams = {};
            dparams.shader = &sh;
            dparams.target = target;
            EXPECT_TRUE(qv_dispatch_finish(dp, &dparams)) << log.dump();
            // The pass count is asserted rather than expected, since the checks below index
            // passes[0].
            ASSERT_EQ(rec.passes.size(), 1u);
            EXPECT_EQ(rec.passes[0].type, QV_PASS_COMPUTE);
            int sampled = 0;
            for (const qv_desc &desc : rec.passes[0].descriptors)
                sampled += desc.type == QV_DESC_SAMPLED_TEXTURE;
            EXPECT_EQ(sampled, 2); // the plane and the pattern table
            EXPECT_TRUE(all_compile(rec));
            ASSERT_EQ(rec.runs.size(), 1u);
            // The target is 48x32, so 6 by 4 groups means each group covers 8x8 pixels: 48 / 8 = 6
            // and 32 / 8 = 4. The subgroup size must not change this.
            EXPECT_EQ(rec.runs[0].groups[0], 6);
            EXPECT_EQ(rec.runs[0].groups[1], 4);

            // The state goes before the dispatcher, and both go before rec, whose GPU they were
            // created on, leaves scope.
            qv_shader_obj_destroy(&state);
            qv_dispatch_destroy(&dp);
        }
    }
}

} // namespace
