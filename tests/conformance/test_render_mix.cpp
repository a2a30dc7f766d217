// Frame mixing on every GPU: a 24 fps source of flat colours shown at 60 Hz
// through the frame queue; each mixed output is compared with the weighted
// sum of the single-frame renders of the frames it should contain.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <vorerovez/frame_queue.h>
#include <vorerovez/renderer.h>

#include "conformance/stage_fixture.h"
#include "renderer/renderer_internal.h"

namespace {

constexpr int SRC_W = 16, SRC_H = 16;
// The target differs from the source in both dimensions, so a rendered frame gets scaled. Each
// source frame is one flat colour, which scaling leaves unchanged, so any difference found comes
// from the mixing.
constexpr int DST_W = 32, DST_H = 24;
constexpr int NUM_SRC = 12;
constexpr double SRC_FPS = 24.0, DST_HZ = 60.0;

// One frame that should take part in a mix. The index refers to both src and the list of
// single-frame renders, which share one order.
struct expected_frame {
    int index; // source frame
    // Holds the raw weight while the list is built; on return the weights have been divided by
    // their sum.
    double weight;
};

// The weights the frame-mixing rules give a mix, from its timestamps alone:
// the reference (smallest |ts|, earlier on ties) always stays, others need a
// weight above 0.001. Normalised.
std::vector<expected_frame> expected_weights(const std::vector<int> &idx,
                                             const std::vector<double> &ts, double vsync,
                                             bool oversample)
{
    const int n = (int) ts.size();
    // The search stops at the first timestamp that is no closer to zero, so it needs ascending
    // timestamps. The strict comparison keeps the earlier frame on a tie: {-0.5, 0.5} gives index
    // 0.
    int ref = 0;
    for (int i = 1; i < n && std::fabs(ts[i]) < std::fabs(ts[ref]); i++)
        ref = i;
    std::vector<expected_frame> out;
    double sum = 0.0;
    for (int j = 0; j < n; j++) {
        double w;
        // A lone frame gets full weight whatever its timestamp or the mixer.
        if (n == 1) {
            w = 1.0;
        } else if (oversample) {
            // A frame is on screen from its own timestamp until the next one, and the last frame
            // has no end. Its weight is the share of the interval [0, vsync] it covers. With vsync
            // 0.4 and timestamps {-0.8, 0.2}, the first covers 0 to 0.2 and the second 0.2 to 0.4,
            // so each gets 0.5.
            const double next = j + 1 < n ? ts[j + 1] : INFINITY;
            // Skips frames that start after the interval or end before it. Without this the
            // subtraction below would give them negative weights.
            if (ts[j] > vsync || next < 0.0)
                continue;
            w = (std::min(next, vsync) - std::max(ts[j], 0.0)) / vsync;
        } else {
            if (std::fabs(ts[j]) >= 1.0)
                continue;
            w = 1.0 - std::fabs(ts[j]); // the triangle of the linear mixer
        }
        // The reference stays even at weight zero, and that changes the frame count. With
        // oversampling, vsync 0.4 and timestamps {-0.6, 0.4}, the weights are 1 and 0, but the
        // second frame is nearest to zero and is kept, so two frames are expected.
        if (std::fabs(w) <= 0.001 && j != ref)
            continue;
        out.push_back({ idx[j], w });
        sum += w;
    }
    for (expected_frame &e : out)
        e.weight /= sum;
    return out;
}

// Holds the source frames, one float target and what the info callback recorded. The recorded
// values pile up across renders, so a test clears them just before the mix it wants to inspect.
class RenderMixTest : public StageTest {
protected:
    void SetUp() override
    {
        StageTest::SetUp();
        // The base fixture may have skipped the test or found no GPU. Nothing is created then, and
        // rr is still null when TearDown runs.
        if (IsSkipped() || !gpu)
            return;
        rr = qv_renderer_create(log, gpu);
        ASSERT_TRUE(rr);
        for (int i = 0; i < NUM_SRC; i++) {
            // The components stay inside 0 to 1 for all twelve frames (the last has red 0.87 and
            // green 0.24), so the conversion to bytes cannot wrap. Red rises by 0.07, about 18
            // codes, per frame, so a wrong neighbour or weight shows clearly against a tolerance
            // of one code.
            const float c[4] = { 0.1f + 0.07f * (float) i, 0.9f - 0.06f * (float) i,
                                 0.2f + 0.13f * (float) (i % 5), 1.0f };
            std::vector<uint8_t> px((size_t) SRC_W * SRC_H * 4);
            for (size_t p = 0; p < px.size(); p++)
                px[p] = (uint8_t) std::lround(c[p % 4] * 255.0f);
            qv_tex tex = texture("rgba8", SRC_W, SRC_H, px.data());
            ASSERT_TRUE(tex);
            // The position in src is the frame's index; source_index and the expected sums depend
            // on this order.
            src.push_back(plain_frame(tex));
        }
        qv_tex_params tp = {};
        tp.w = DST_W;
        tp.h = DST_H;
        // A float target does not round the mix to 8 bits, so the tolerance is left for the mixing
        // itself.
        tp.format = qv_find_named_fmt(gpu, "rgba32f");
        ASSERT_TRUE(tp.format);
        tp.sampleable = true;
        tp.renderable = true;
        // clear_target needs this, and read_floats needs the host-readable flag below.
        tp.blit_dst = true;
        tp.host_readable = true;
        tp.storable = (tp.format->caps & QV_FMT_CAP_STORABLE) != 0;
        qv_tex out = qv_tex_create(gpu, &tp);
        ASSERT_TRUE(out);
        textures.push_back(out); // destroyed with the fixture's textures
        target = plain_frame(out);
    }

    void TearDown() override
    {
        // The renderer was created from the base fixture's log and GPU, so it has to go before the
        // base class tears down.
        qv_renderer_destroy(&rr);
        StageTest::TearDown();
    }

    // Serves sources and target alike: one RGBA plane with components mapped straight through. The
    // crop stays zero, which selects the whole texture.
    static qv_frame plain_frame(qv_tex tex)
    {
        qv_frame f = {};
        f.num_planes = 1;
        f.planes[0].texture = tex;
        f.planes[0].components = 4;
        for (int i = 0; i < 4; i++)
            f.planes[0].component_mapping[i] = i;
        f.repr = qv_color_repr_rgb;
        f.color = qv_color_space_srgb;
        return f;
    }

    // Hands the queue a copy of the qv_frame that frame_data points to. The copy keeps the texture
    // handle, by which source_index later recognises the frame.
    static bool map_frame(qv_gpu, qv_tex[4], const qv_source_frame *s, qv_frame *out)
    {
        *out = *static_cast<const qv_frame *>(s->frame_data);
        return true;
    }

    // Stores the description as a string of its own. A later blend pass overwrites blend_count, so
    // after a render it holds the value of the last one.
    static void info_cb(void *priv, const qv_render_info *info)
    {
        auto *self = static_cast<RenderMixTest *>(priv);
        self->descriptions.push_back(info->pass->shader->description);
        if (info->stage == QV_RENDER_STAGE_BLEND)
            self->blend_count = info->count;
    }

    // Run before each render, so that a render which draws nothing cannot pass on pixels left from
    // the one before.
    void clear_target()
    {
        const float zero[4] = { 0, 0, 0, 0 };
        qv_tex_clear(gpu, target.planes[0].texture, zero);
    }

    // Every pixel of the target after a render of the frames.
    std::vector<float> render_single(const qv_frame &f, const qv_render_params &params)
    {
        clear_target();
        EXPECT_TRUE(qv_render_image(rr, &f, &target, &params));
        return read_floats(target.planes[0].texture);
    }

    // Whether a pass began with the mixing step `step` (output steps follow
    // it in the same pass).
    bool drew_mix(const std::string &step) const
    {
        // Accepts the step alone or followed by a comma; rfind with position 0 only matches at the
        // start of the string.
        for (const std::string &d : descriptions) {
            if (d == step || d.rfind(step + ",", 0) == 0)
                return true;
        }
        return false;
    }
    bool drew_any_mix() const
    {
        for (const std::string &d : descriptions) {
            if (d.find("frame mixing") != std::string::npos)
                return true;
        }
        return false;
    }

    int source_index(const qv_frame *f) const
    {
        // Compares texture handles, as the frames from the queue are copies at other addresses.
        // Gives -1 for a texture that is not in src.
        for (int i = 0; i < NUM_SRC; i++)
            if (src[i].planes[0].texture == f->planes[0].texture)
                return i;
        return -1;
    }

    void run_queue(const qv_filter_config *mixer, float radius, bool oversample);

    qv_renderer rr = nullptr;
    std::vector<qv_frame> src;
    qv_frame target = {};
    std::vector<std::string> descriptions;
    int blend_count = 0;
};

// Renders each source alone first, then steps the queue through display times and renders each mix
// it returns. The output must match the single renders weighted by expected_weights, and the pass
// descriptions must name the expected number of frames.
void RenderMixTest::run_queue(const qv_filter_config *mixer, float radius, bool oversample)
{
    qv_render_params params = qv_render_default_params;
    params.frame_mixer = mixer;

    // The single-frame renders, through the plain path.
    std::vector<std::vector<float>> single;
    // The info callback is not set yet, so these renders leave no descriptions behind.
    for (const qv_frame &f : src)
        single.push_back(render_single(f, params));

    qv_queue q = qv_queue_create(gpu);
    ASSERT_TRUE(q);
    for (int i = 0; i < NUM_SRC; i++) {
        qv_source_frame sf = {};
        sf.pts = (float) (i / SRC_FPS);
        sf.duration = (float) (1.0 / SRC_FPS);
        // The queue gets a pointer into src, which stays valid because src no longer grows after
        // SetUp.
        sf.frame_data = &src[i];
        sf.map = map_frame;
        qv_queue_push(q, &sf);
    }
    // Nothing is pushed after this entry, so all updates below work from the twelve frames queued
    // above.
    qv_queue_push(q, nullptr);

    params.info_callback = info_cb;
    params.info_priv = this;
    int mixes = 0, multi = 0;
    // The first updates feed the queue's rate estimates; mixes are checked
    // once the estimated source interval has settled.
    const int updates = (int) ((NUM_SRC - 2) / SRC_FPS * DST_HZ);
    // Ten source intervals at 24 fps last 25 display intervals. The last update is at 24 / 60 =
    // 0.4 s, source position 9.6, so later source frames still exist at the end of the loop.
    for (int k = 0; k < updates; k++) {
        SCOPED_TRACE("update " + std::to_string(k));
        const double pts = k / DST_HZ;
        qv_queue_params qp = {};
        qp.pts = (float) pts;
        qp.radius = radius;
        qp.vsync_duration = (float) (1.0 / DST_HZ);
        qp.interpolation_threshold = 0.01f;
        qv_frame_mix m = {};
        const qv_queue_status st = qv_queue_update(q, &m, &qp);
        ASSERT_TRUE(st == QV_QUEUE_OK || st == QV_QUEUE_MORE) << st;
        if (m.num_frames == 0)
            continue;

        std::vector<int> idx;
        std::vector<double> ts;
        for (int j = 0; j < m.num_frames; j++) {
            const int i = source_index(m.frames[j]);
            ASSERT_GE(i, 0);
            idx.push_back(i);
            ts.push_back(m.timestamps[j]);
        }
        if (k < 8)
            continue; // rate estimates still settling
        // At update 12 the target time is 0.2 s, source position 4.8. Frames 4 and 5 then have
        // timestamps -0.8 and 0.2.
        if (m.num_frames > 1) {
            // Timestamps in source frames from the target time; the display
            // interval is 24 / 60 of a source frame.
            for (int j = 0; j < m.num_frames; j++)
                EXPECT_NEAR(ts[j], (idx[j] / SRC_FPS - pts) * SRC_FPS, 1e-3);
            EXPECT_NEAR(m.vsync_duration, SRC_FPS / DST_HZ, 1e-3);
        }

        // Uses the timestamps the queue returned, not ideal ones, so small errors in its rate
        // estimate do not count as mixing errors.
        const std::vector<expected_frame> want =
            expected_weights(idx, ts, m.vsync_duration, oversample);
        ASSERT_FALSE(want.empty());
        descriptions.clear();
        blend_count = 0;
        clear_target();
        ASSERT_TRUE(qv_render_image_mix(rr, &m, &target, &params));
        const std::string desc = "frame mixing (" + std::to_string(want.size()) + " frame" +
                                 (want.size() > 1 ? "s" : "") + ")";
        EXPECT_TRUE(drew_mix(desc)) << desc;
        EXPECT_EQ(blend_count, (int) want.size());
        mixes++;
        multi += want.size() > 1;

        const std::vector<float> got = read_floats(target.planes[0].texture);
        ASSERT_EQ(got.size(), (size_t) DST_W * DST_H * 4);
        double worst = 0.0;
        // Checks all four channels. With frames 3 and 4 at weights 0.4 and 0.6, red should be
        // about 0.4 * 0.31 + 0.6 * 0.38 = 0.352.
        for (size_t p = 0; p < got.size(); p++) {
            double e = 0.0;
            for (const expected_frame &f : want)
                e += f.weight * single[f.index][p];
            worst = std::max(worst, std::fabs(got[p] - e));
        }
        EXPECT_LE(worst, 1.0 / 255.0) << "frames " << want.size();
    }
    // Updates 8 to 24 leave at most 17 mixes. The two counts make the test fail if the loop
    // skipped most of them or hardly ever blended.
    EXPECT_GT(mixes, 10);
    EXPECT_GT(multi, 5); // most outputs really blend two frames
    qv_queue_destroy(&q);
}

TEST_P(RenderMixTest, OversampleThroughQueue)
{
    run_queue(&qv_filter_oversample, 0.0f, true);
}

TEST_P(RenderMixTest, LinearThroughQueue)
{
    run_queue(&qv_filter_bilinear, qv_filter_bilinear.kernel->radius, false);
}

// A single frame with cheap params is rendered directly, not cached; the
// output equals the plain render.
TEST_P(RenderMixTest, CheapSingleFrameSkipsCache)
{
    const qv_render_params fast = qv_render_fast_params;
    const std::vector<float> want = render_single(src[3], fast);

    qv_render_params params = fast;
    params.info_callback = info_cb;
    params.info_priv = this;
    const qv_frame *fp = &src[3];
    const uint64_t sig = 42;
    const float ts = 0.0f;
    qv_frame_mix m = { 1, &fp, &sig, &ts, 1.0f };
    clear_target();
    descriptions.clear();
    ASSERT_TRUE(qv_render_image_mix(rr, &m, &target, &params));
    EXPECT_EQ(rr->frames.num, 0);
    EXPECT_FALSE(drew_any_mix());
    // Compared for exact equality, since no caching step may come between the two renders.
    EXPECT_EQ(read_floats(target.planes[0].texture), want);

    // The default params cache it and draw the same pixels from the cache.
    const std::vector<float> want_default = render_single(src[3], qv_render_default_params);
    params = qv_render_default_params;
    params.info_callback = info_cb;
    params.info_priv = this;
    // The first round fills the cache and the second finds the frame by its unchanged signature,
    // so the count stays at 1.
    for (int round = 0; round < 2; round++) {
        clear_target();
        descriptions.clear();
        ASSERT_TRUE(qv_render_image_mix(rr, &m, &target, &params));
        EXPECT_EQ(rr->frames.num, 1);
        EXPECT_TRUE(drew_mix("frame mixing (1 frame)"));
        const std::vector<float> got = read_floats(target.planes[0].texture);
        ASSERT_EQ(got.size(), want_default.size());
        for (size_t p = 0; p < got.size(); p++)
            ASSERT_NEAR(got[p], want_default[p], 1.0 / 255.0) << p;
    }
}

// A frame's own overlay drawn into its cached texture lands where a plain
// render puts it, also for a rotated frame whose destination starts at
// different x and y offsets.
TEST_P(RenderMixTest, FrameOverlaysMatchPlainRender)
{
    std::vector<uint8_t> px(4 * 4 * 4);
    for (size_t p = 0; p < px.size(); p += 4) {
        px[p] = 255;
        px[p + 1] = 128;
        px[p + 2] = 0;
        px[p + 3] = 255;
    }
    qv_tex otex = texture("rgba8", 4, 4, px.data());
    ASSERT_TRUE(otex);
    qv_overlay_part part = {};
    part.src = { 0, 0, 4, 4 };
    // An area 4 wide and 8 high, not square, so that swapped axes under rotation would show.
    part.dst = { 2, 3, 6, 11 }; // source pixels
    qv_overlay ol = {};
    ol.tex = otex;
    ol.repr = qv_color_repr_rgb;
    ol.color = qv_color_space_srgb;
    ol.parts = &part;
    ol.num_parts = 1;

    for (int rotation : { 0, 1 }) {
        SCOPED_TRACE("rotation " + std::to_string(rotation));
        qv_frame f = src[5];
        f.rotation = rotation;
        f.overlays = &ol;
        f.num_overlays = 1;
        qv_frame t = target;
        t.crop = { 4, 6, 20, 22 }; // 16 x 16: no scaling, unequal offsets

        const float zero[4] = { 0, 0, 0, 0 };
        qv_tex_clear(gpu, t.planes[0].texture, zero);
        ASSERT_TRUE(qv_render_image(rr, &f, &t, &qv_render_default_params));
        const std::vector<float> want = read_floats(t.planes[0].texture);

        // Drops frames cached for the previous rotation, so the overlay is drawn into a newly made
        // cache entry.
        qv_renderer_flush_cache(rr);
        const qv_frame *fp = &f;
        const uint64_t sig = 77 + rotation;
        const float ts = 0.0f;
        qv_frame_mix m = { 1, &fp, &sig, &ts, 1.0f };
        qv_render_params params = qv_render_default_params;
        params.info_callback = info_cb;
        params.info_priv = this;
        descriptions.clear();
        qv_tex_clear(gpu, t.planes[0].texture, zero);
        ASSERT_TRUE(qv_render_image_mix(rr, &m, &t, &params));
        EXPECT_TRUE(drew_mix("frame mixing (1 frame)"));
        const std::vector<float> got = read_floats(t.planes[0].texture);
        ASSERT_EQ(got.size(), want.size());
        int bad = 0;
        for (size_t p = 0; p < got.size(); p++)
            bad += std::fabs(got[p] - want[p]) > 1.0 / 255.0;
        EXPECT_EQ(bad, 0);
        // The overlay is really there: orange differs from the frame colour.
        int orange = 0;
        // Frame 5 has red 0.45 and blue 0.2, so only overlay pixels pass this test. A quarter turn
        // keeps the area, hence 32 pixels for both rotations.
        for (size_t p = 0; p < want.size(); p += 4)
            orange += std::fabs(want[p] - 1.0f) < 0.01f && std::fabs(want[p + 2]) < 0.01f;
        EXPECT_EQ(orange, 4 * 8);
    }
}

QV_GPU_SUITE(RenderMixTest);

} // namespace
