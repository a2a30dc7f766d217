// The dispatcher across frames on the recording backend: one pass reused
// with new values (only changed values written), values of dropped runs sent
// again, the timing ring against a brute-force reference, and eviction, also
// after the frame index wrapped.
#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "dispatch/dispatch_test.h"

namespace {

// A shader with a dynamic float and a static vec4.
qv_shader valued_shader(qv_dispatch dp, float x, const float v[4])
{
    // The text built here doesn't contain x or v, just the names returned for them, so calls with
    // different values record the same shape and can share a pass. The two variables differ in
    // their last flag: x is dynamic and v is not, which sends them to the backend by different
    // routes under the GL configuration.
    qv_shader sh = qv_dispatch_begin(dp);
    EXPECT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
    const char *xn = qv_shader_add_var_float(sh, "x", x, true);
    const char *vn = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec4("v"), v, false });
    qv_str_builder_printf(sh->body, "vec4 color = %s * %s;\n", vn, xn);
    return sh;
}

} // namespace

TEST_F(DispatchTest, PassReusedAcrossFramesWritesOnlyChangedValues)
{
    start(gl_config());
    qv_tex target = rec->texture(32, 32);
    const float a[4] = { 1, 2, 3, 4 }, b[4] = { 5, 6, 7, 8 };
    // Consecutive frames differ in one value: x goes from 1 to 2 while v stays at a, then v goes
    // from a to b while x stays at 2. An extra write can therefore be traced to the value that
    // caused it.
    struct frame {
        float x;
        const float *v;
    } frames[] = { { 1.0f, a }, { 2.0f, a }, { 2.0f, b } };

    for (const frame &f : frames) {
        ASSERT_TRUE(finish(valued_shader(dp, f.x, f.v), target)) << log.dump();
        qv_dispatch_reset_frame(dp);
    }

    EXPECT_EQ(pass_creates(), 1);
    ASSERT_EQ(rec->runs.size(), 3u);
    // The dynamic float arrives as a variable update of the run itself. Frame 3 repeats x = 2, so
    // its run carries no update even though v changed.
    ASSERT_EQ(rec->runs[0].updates.size(), 1u);
    EXPECT_EQ(floats_at(rec->runs[0].updates[0].second, 0, 1), std::vector<float>{ 1.0f });
    ASSERT_EQ(rec->runs[1].updates.size(), 1u);
    EXPECT_EQ(floats_at(rec->runs[1].updates[0].second, 0, 1), std::vector<float>{ 2.0f });
    EXPECT_TRUE(rec->runs[2].updates.empty());

    // The uniform buffer is written in frames 1 and 3 only.
    ASSERT_EQ(rec->writes.size(), 2u);
    // Frame 2 passes a again and causes no write, so the second recorded write belongs to frame 3
    // and holds b.
    EXPECT_EQ(floats_at(rec->writes[0].data, 0, 4), std::vector<float>(a, a + 4));
    EXPECT_EQ(floats_at(rec->writes[1].data, 0, 4), std::vector<float>(b, b + 4));
}

// The constant travels as data next to the pass instead of as text in the shader. Were 0.25 and
// 0.75 printed into the body, the two shaders would differ and two passes would be created.
TEST_F(DispatchTest, ConstantChangeReusesPassWithNewValues)
{
    start(vulkan_config());
    qv_tex target = rec->texture(32, 32);
    for (float value : { 0.25f, 0.75f }) {
        qv_shader sh = colour_shader();
        const char *c = qv_shader_add_const_float(sh, "gain", value);
        qv_str_builder_printf(sh->body, "color *= %s;\n", c);
        ASSERT_TRUE(finish(sh, target)) << log.dump();
    }
    EXPECT_EQ(pass_creates(), 1);
    ASSERT_EQ(rec->runs.size(), 2u);
    EXPECT_EQ(floats_at(rec->runs[0].constant_data, 0, 1), std::vector<float>{ 0.25f });
    EXPECT_EQ(floats_at(rec->runs[1].constant_data, 0, 1), std::vector<float>{ 0.75f });
}

namespace {

// The two flags affect the middle one of three dispatches; the first and last are identical for
// both cases.
struct drop_case {
    const char *name;
    bool outside;     // the second frame draws outside the target
    bool linear;      // the second frame samples an integer texture linearly
    bool result;      // what the second dispatch returns
};

// An empty scissor counts as success with nothing to draw, while a refused run is reported as a
// failure. In both cases the backend sees no run.
const drop_case drop_cases[] = {
    { "empty_scissors", true, false, true },
    { "refused_run", false, true, false },
};

} // namespace

class DroppedRunTest : public DispatchTest, public ::testing::WithParamInterface<drop_case> {};

// A run the GPU front end drops leaves its values unwritten, so the next run
// sends them again.
TEST_P(DroppedRunTest, ValuesOfADroppedRunAreSentAgain)
{
    const drop_case &c = GetParam();
    start(gl_config());
    qv_tex target = rec->texture(32, 32);
    // The integer format is what makes linear sampling unacceptable in the refused case. The
    // shader reads with texelFetch, so its text is the same for both sampling modes.
    qv_tex src = rec->texture(4, 4, "r32u");

    auto dispatch = [&](float x, bool outside, bool linear) {
        qv_shader sh = qv_dispatch_begin(dp);
        EXPECT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
        const char *xn = qv_shader_add_var_float(sh, "x", x, true);
        const char *tex = qv_shader_bind_tex(sh, src, QV_TEX_ADDRESS_CLAMP,
                                             linear ? QV_TEX_SAMPLE_LINEAR : QV_TEX_SAMPLE_NEAREST,
                                             "src", nullptr, nullptr, nullptr);
        qv_str_builder_printf(sh->body, "vec4 color = vec4(texelFetch(%s, ivec2(0), 0)) * %s;\n",
                              tex, xn);
        // Both rectangles load the target, so they share one pass.
        const qv_rect2d rc = outside ? qv_rect2d{ 40, 40, 50, 50 } : qv_rect2d{ 0, 0, 16, 16 };
        return finish(sh, target, rc);
    };

    ASSERT_TRUE(dispatch(1.0f, false, false));
    EXPECT_EQ(dispatch(2.0f, c.outside, c.linear), c.result);
    EXPECT_EQ(rec->runs.size(), 1u) << "the second run must not reach the backend";
    // This repeats the x = 2 of the dropped dispatch. If the dropped one had already been
    // remembered as sent, the value would look unchanged here, the update list would be empty and
    // the GPU would still hold 1.
    ASSERT_TRUE(dispatch(2.0f, false, false));

    EXPECT_EQ(pass_creates(), 1);
    ASSERT_EQ(rec->runs.size(), 2u);
    ASSERT_EQ(rec->runs[1].updates.size(), 1u);
    EXPECT_EQ(floats_at(rec->runs[1].updates[0].second, 0, 1), std::vector<float>{ 2.0f });
}

INSTANTIATE_TEST_SUITE_P(Dispatch, DroppedRunTest, ::testing::ValuesIn(drop_cases),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct seen_info {
    uint64_t signature;
    std::vector<uint64_t> samples;
    uint64_t last, peak, average;
};

// The samples are copied into a vector, so a record can still be compared after the callback has
// returned.
void collect(void *priv, const qv_dispatch_info *info)
{
    auto *out = static_cast<std::vector<seen_info> *>(priv);
    seen_info s = { info->signature,
                    std::vector<uint64_t>(info->samples, info->samples + info->num_samples),
                    info->last, info->peak, info->average };
    EXPECT_NE(info->shader, nullptr);
    out->push_back(std::move(s));
}

} // namespace

TEST_F(DispatchTest, TimingRingMatchesBruteForce)
{
    start(gl_config());
    qv_tex target = rec->texture(8, 8);
    std::vector<seen_info> seen;
    qv_dispatch_callback(dp, &seen, collect);

    // The fixed seed gives the same sequence on each execution, so a failing frame number can be
    // reproduced.
    std::mt19937 rng(7);
    std::vector<uint64_t> all;
    for (int frame = 0; frame < 700; frame++) {
        SCOPED_TRACE(frame);
        // 0 to 3 finished measurements per run, with repeats and rare peaks
        // that later leave the ring.
        const int count = (int) (rng() % 4);
        for (int i = 0; i < count; i++) {
            const uint64_t d = frame % 97 == 5 ? 5000000 : 1000 * (1 + rng() % 6);
            rec->timings.push_back(d);
            all.push_back(d);
        }
        // The dispatch drains the queued timings before it reports: the callback fires once per
        // frame, even when no measurement was added, and the queue is empty afterwards.
        ASSERT_TRUE(finish(colour_shader(), target));
        ASSERT_EQ(seen.size(), (size_t) frame + 1);
        ASSERT_TRUE(rec->timings.empty());

        // The reference keeps the newest 256 measurements, oldest first. With 300 recorded,
        // entries 44 to 299 remain.
        const size_t n = std::min<size_t>(all.size(), 256);
        const std::vector<uint64_t> kept(all.end() - (long) n, all.end());
        const seen_info &s = seen.back();
        ASSERT_EQ(s.samples, kept);
        EXPECT_EQ(s.last, all.empty() ? 0 : all.back());
        EXPECT_EQ(s.peak, kept.empty() ? 0 : *std::max_element(kept.begin(), kept.end()));
        const uint64_t sum = std::accumulate(kept.begin(), kept.end(), (uint64_t) 0);
        // The average is an integer division that rounds down. Before the first measurement n is
        // 0, and the divisor of 1 makes the expected average 0.
        EXPECT_EQ(s.average, sum / std::max<uint64_t>(n, 1));
        EXPECT_EQ(s.signature, dp->passes[0]->signature);
    }
    EXPECT_GT(all.size(), 512u) << "the ring wrapped more than once";
    EXPECT_EQ(pass_creates(), 1);
}

namespace {

// One distinct pass per number.
qv_shader numbered_shader(qv_dispatch dp, int n)
{
    // The number is printed into the text, so here a different value means a different pass,
    // unlike a variable or constant.
    qv_shader sh = qv_dispatch_begin(dp);
    EXPECT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
    qv_str_builder_printf(sh->body, "vec4 color = vec4(%d.0 / 128.0);\n", n);
    return sh;
}

} // namespace

TEST_F(DispatchTest, FullCacheOfRecentPassesDoublesItsLimit)
{
    start(gl_config());
    qv_tex target = rec->texture(8, 8);
    // No frame reset happens inside the loop, so the 101 passes have the same age and none is old
    // enough to evict when the reset finds the cache over its limit. The limit grows instead.
    for (int i = 0; i < 101; i++)
        ASSERT_TRUE(finish(numbered_shader(dp, i), target));
    qv_dispatch_reset_frame(dp);
    EXPECT_EQ(dp->passes.num, 101);
    EXPECT_EQ(dp->max_passes, 200);
    EXPECT_EQ(log.find_part("Evicted"), -1);
}

// 60 passes last used just before the frame index wrapped are old 21 frames
// later: the reset keeps the 50 youngest (the 41 recent ones and 9 old ones).
TEST_F(DispatchTest, EvictionAgesSurviveTheIndexWrap)
{
    start(gl_config());
    qv_tex target = rec->texture(8, 8);
    // The index wraps at 256: these 250 resets and the 20 below make 270, which leaves 14.
    for (int i = 0; i < 250; i++)
        qv_dispatch_reset_frame(dp);
    for (int i = 0; i < 60; i++)
        ASSERT_TRUE(finish(numbered_shader(dp, i), target));
    for (int i = 0; i < 20; i++)
        qv_dispatch_reset_frame(dp);
    ASSERT_EQ(dp->current_index, 14);
    for (int i = 60; i < 101; i++)
        ASSERT_TRUE(finish(numbered_shader(dp, i), target));
    ASSERT_EQ(pass_creates(), 101);

    // This reset moves the index to 15. Plain subtraction from 250 would give the old passes an
    // age of -235; modulo 256 it is 21. Of 101 passes 50 stay, so 51 go.
    qv_dispatch_reset_frame(dp);
    EXPECT_GE(log.find("Evicted 51 passes from dispatch cache, consider using more dynamic shaders",
                       QV_LOG_DEBUG), 0) << log.dump();
    EXPECT_EQ(dp->passes.num, 50);
    // Eviction made room, so the limit stays at 100 instead of doubling.
    EXPECT_EQ(dp->max_passes, 100);

    // The recent passes are requested first, before new ones are added. Of the 60 old shaders
    // requested next, 9 find their pass and 51 compile again; no reset comes in between that could
    // evict more.
    for (int i = 60; i < 101; i++)
        ASSERT_TRUE(finish(numbered_shader(dp, i), target));
    EXPECT_EQ(pass_creates(), 101) << "recent passes are kept";
    for (int i = 0; i < 60; i++)
        ASSERT_TRUE(finish(numbered_shader(dp, i), target));
    EXPECT_EQ(pass_creates(), 101 + 51) << "exactly the evicted ones are made again";
}
