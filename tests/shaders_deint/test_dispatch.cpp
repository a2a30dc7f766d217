// Both stages through the dispatcher on the recording backend: the pass each
// becomes (compute for yadif where the GPU offers it, raster otherwise), and
// the complete texts the dispatcher produced, compiled for Vulkan and for
// desktop OpenGL.
#include <vorerovez/dispatch.h>
#include <vorerovez/shaders/deinterlacing.h>
#include <vorerovez/shaders/distort.h>

#include "support/dispatch_gpu.h"

namespace {

// Member order matters. The log is built first because the recording GPU and the dispatcher both
// write to it, and the destructor releases the dispatcher while the GPU and the log still exist.
struct Dispatched {
    log_capture log{ QV_LOG_DEBUG };
    dispatch_gpu rec;
    qv_dispatch dp = nullptr;

    explicit Dispatched(const recording_gpu_config &cfg) : rec(log.log(), cfg)
    {
        dp = qv_dispatch_create(log.log(), rec.gpu);
    }
    ~Dispatched() { qv_dispatch_destroy(&dp); }
    Dispatched(const Dispatched &) = delete;
    Dispatched &operator=(const Dispatched &) = delete;

    // The dispatcher receives the address of this function's own copy of the handle, so the
    // caller's variable is not updated. Treat the caller's handle as spent after this call,
    // whether it succeeds or not.
    bool finish(qv_shader sh, qv_tex target)
    {
        qv_dispatch_params params = {};
        params.shader = &sh;
        params.target = target;
        return qv_dispatch_finish(dp, &params);
    }
};

// Covers twelve combinations of API, compute support and algorithm, each with a new dispatcher, so
// exactly one recorded pass is expected.
TEST(StageDispatch, DeinterlacingRunsOnEveryGpuKind)
{
    const qv_deinterlace_algorithm algos[] = { QV_DEINTERLACE_WEAVE, QV_DEINTERLACE_BOB,
                                               QV_DEINTERLACE_YADIF };
    for (bool vulkan : { true, false }) {
        for (bool compute : { true, false }) {
            for (qv_deinterlace_algorithm a : algos) {
                SCOPED_TRACE(::testing::Message() << "vulkan " << vulkan << " compute " << compute
                                                  << " algo " << a);
                recording_gpu_config cfg = vulkan ? vulkan_config() : gl_config();
                // Overrides the configuration's own compute setting, so both APIs are tried with
                // and without it.
                cfg.glsl.compute = compute;
                Dispatched d(cfg);
                qv_tex cur = d.rec.texture(32, 16);
                qv_tex prev = d.rec.texture(32, 16);
                qv_tex target = d.rec.texture(32, 16);
                // The next frame stays null. Rebuilding the bottom field with top first makes
                // yadif want it for five taps, which fall back to the current frame; two textures
                // are sampled, previous and current.
                qv_deinterlace_source src = {};
                src.prev.top = prev;
                src.cur.top = cur;
                src.field = QV_FIELD_BOTTOM;
                src.first_field = QV_FIELD_TOP;
                src.component_mask = 0x7;
                const qv_deinterlace_params p = { a, false };
                qv_shader sh = qv_dispatch_begin(d.dp);
                qv_shader_deinterlace(sh, &src, &p);
                ASSERT_TRUE(d.finish(sh, target)) << d.log.dump();
                ASSERT_EQ(d.rec.passes.size(), 1u);
                // Compute needs both the capability and yadif; weave and bob stay raster even
                // where compute is offered.
                const bool want_compute = compute && a == QV_DEINTERLACE_YADIF;
                EXPECT_EQ(d.rec.passes[0].type, want_compute ? QV_PASS_COMPUTE : QV_PASS_RASTER);
                int sampled = 0;
                // Adds 1 for each sampled texture and 0 for other descriptors, so anything else
                // the pass binds does not change the count.
                for (const qv_desc &desc : d.rec.passes[0].descriptors)
                    sampled += desc.type == QV_DESC_SAMPLED_TEXTURE;
                EXPECT_EQ(sampled, a == QV_DEINTERLACE_YADIF ? 2 : 1);
                EXPECT_TRUE(all_compile(d.rec));
            }
        }
    }
}

// Distortion has to become a raster pass in each combination. The turn of 0.5 radians, the
// constraint and premultiplied alpha bring the matrix, the shrinking and the edge fade into the
// compiled text, with both samplers.
TEST(StageDispatch, DistortionRunsOnEveryGpuKind)
{
    for (bool vulkan : { true, false }) {
        for (bool bicubic : { false, true }) {
            SCOPED_TRACE(::testing::Message() << "vulkan " << vulkan << " bicubic " << bicubic);
            Dispatched d(vulkan ? vulkan_config() : gl_config());
            qv_tex tex = d.rec.texture(40, 30);
            qv_tex target = d.rec.texture(64, 48);
            qv_distort_params p = qv_distort_default_params;
            p.transform.mat = qv_matrix2x2_rotation(0.5f);
            p.constrain = true;
            p.bicubic = bicubic;
            p.alpha_mode = QV_ALPHA_PREMULTIPLIED;
            qv_shader sh = qv_dispatch_begin(d.dp);
            // The size given here equals the 64x48 target's.
            qv_shader_distort(sh, tex, 64, 48, &p);
            ASSERT_TRUE(d.finish(sh, target)) << d.log.dump();
            ASSERT_EQ(d.rec.passes.size(), 1u);
            EXPECT_EQ(d.rec.passes[0].type, QV_PASS_RASTER);
            EXPECT_TRUE(all_compile(d.rec));
        }
    }
}

} // namespace
