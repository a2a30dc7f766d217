// Frame mixing on the recording GPU: frame selection and weights, the frame
// cache (validity, eviction, spares), the single-frame bypass and the
// fallbacks to a plain render of the reference frame, read from the trace log.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/renderer.h>

#include "renderer/renderer_internal.h"
#include "support/glsl_compile.h"
#include "support/log_capture.h"
#include "support/test_fmt.h"
#include "support/test_gpu.h"

namespace {

// Compiles every pass the renderer creates, so a broken mixing shader fails.
class compile_hooks : public test_gpu_hooks {
public:
    // Uses EXPECT rather than ASSERT and returns true either way, so a shader that fails to
    // compile marks the test as failed while the pass is still created and the rest of the test
    // runs on.
    bool pass_created(qv_gpu gpu, int index, const qv_pass_params &params,
                      qv_pass_params &copy) override
    {
        const bool compute = params.type == QV_PASS_COMPUTE;
        EXPECT_TRUE(glsl_compiles(gpu->glsl, compute, false, params.glsl_shader));
        // A vertex shader is compiled separately, with the vertex flag set; compute passes and
        // raster passes without a vertex shader skip this step.
        if (!compute && params.vertex_shader) {
            EXPECT_TRUE(glsl_compiles(gpu->glsl, false, true, params.vertex_shader));
        }
        return true;
    }
};

// One entry of the list given to mix(). Timestamps are relative to the start of the vsync at 0, so
// a negative ts is a frame that began before it.
struct mix_frame {
    float ts;
    // Identity of the frame in the cache. Repeating a signature in a later call means "same
    // picture", even though mix() makes a new source texture for it.
    uint64_t sig;
    // Defaults to 0 so that lists can be written as { ts, sig }; a third value is given just where
    // a case needs a rotated frame.
    qv_rotation rotation = 0;
};

// Fixture that owns the recording GPU, a renderer and a 64x64 target. A test calls mix(), then
// reads the log, the pass descriptions and the renderer's own cache arrays. GoogleTest builds a
// new fixture for each test, so the frame cache starts empty and carries over between calls within
// one test but not from one test to the next.
class RenderMix : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Capabilities shared by the 16-bit float formats and rgba8; the two 32-bit formats
        // further down get just sampling and vertex use.
        const unsigned caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE | QV_FMT_CAP_LINEAR |
                              QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLENDABLE |
                              QV_FMT_CAP_BLITTABLE | QV_FMT_CAP_HOST_READABLE;
        formats.push_back(qv_test_plain_fmt("rgba16hf", QV_FMT_FLOAT, 4, 16, caps, "vec4",
                                            "rgba16f", 11));
        formats.push_back(qv_test_plain_fmt("rgb16hf", QV_FMT_FLOAT, 3, 16, caps, "vec3",
                                            nullptr, 12));
        formats.push_back(qv_test_plain_fmt("rg16hf", QV_FMT_FLOAT, 2, 16, caps, "vec2", "rg16f",
                                            13));
        formats.push_back(qv_test_plain_fmt("r16hf", QV_FMT_FLOAT, 1, 16, caps, "float", "r16f",
                                            14));
        formats.push_back(qv_test_plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, caps, "vec4", "rgba8",
                                            15));
        formats.push_back(qv_test_plain_fmt("rg32f", QV_FMT_FLOAT, 2, 32,
                                            QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_VERTEX, "vec2",
                                            nullptr, 16));
        formats.push_back(qv_test_plain_fmt("rgba32f", QV_FMT_FLOAT, 4, 32,
                                            QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_VERTEX, "vec4",
                                            nullptr, 17));
        recording_gpu_config cfg = recording_gpu_default_config();
        // The pointer is taken after the last push_back, because a growing vector may move its
        // storage and leave an earlier pointer dangling. The vector is a member, so it outlives
        // SetUp.
        cfg.formats = formats.data();
        cfg.num_formats = (int) formats.size();
        cfg.healthy = true;
        cfg.quiet = true;
        cfg.timer_result = 0; // a timer that always answers would never drain
        cfg.limits.max_tex_1d_dim = cfg.limits.max_tex_2d_dim = 4096;
        cfg.limits.max_tex_3d_dim = 512;
        for (uint32_t &d : cfg.limits.max_dispatch)
            d = 65535;
        cfg.limits.max_constants = 64; // room for the weights of 16 frames
        gpu = recording_gpu_create(logs.log(), cfg);
        ASSERT_NE(gpu, nullptr);
        // The hooks go in before the renderer exists, so no pass that it creates can escape the
        // compile check.
        recording_gpu_set_hooks(gpu, &hooks);
        rr = qv_renderer_create(logs.log(), gpu);
        ASSERT_NE(rr, nullptr);
        // Source frames and the target alike use rgba8; make_frame() reads this member, so it has
        // to be set before the target is made.
        fmt = qv_find_named_fmt(gpu, "rgba8");
        ASSERT_NE(fmt, nullptr);
        // Twice the 32x32 size of the source frames in both directions, so drawing a frame
        // involves real upscaling and a change of upscaler matters.
        target = make_frame(64, 64, true);
    }

    // Order matters: the renderer goes first because it works on the GPU and its textures, then
    // the textures made by the tests, and the GPU last because the earlier calls need it.
    void TearDown() override
    {
        qv_renderer_destroy(&rr);
        for (qv_tex &t : texs)
            qv_tex_destroy(gpu, &t);
        recording_gpu_destroy(&gpu);
    }

    // Builds a frame with a single RGBA plane and an all-zero crop. The texture is recorded in
    // `texs` and lives until TearDown, so the returned frame can be copied freely and textures
    // from earlier calls stay valid alongside new ones.
    qv_frame make_frame(int w, int h, bool renderable)
    {
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = fmt;
        tp.sampleable = true;
        tp.renderable = renderable;
        qv_tex tex = qv_tex_create(gpu, &tp);
        EXPECT_NE(tex, nullptr);
        texs.push_back(tex);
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

    // Mixes one new 32x32 source frame per entry of `list` into
    // the 64x64 target; the log holds only this call.
    bool mix(const std::vector<mix_frame> &list, float vsync, const qv_render_params *params)
    {
        // The four arrays are members, filled in parallel: index i in each describes the same
        // frame. They are emptied first because a test may call mix() many times.
        frames.clear();
        ptrs.clear();
        sigs.clear();
        ts.clear();
        for (const mix_frame &s : list) {
            qv_frame f = make_frame(32, 32, false);
            f.rotation = s.rotation;
            frames.push_back(f);
            sigs.push_back(s.sig);
            ts.push_back(s.ts);
        }
        // Addresses are collected in a second loop, once `frames` is complete; taken during the
        // first loop they could dangle when push_back reallocates.
        for (const qv_frame &f : frames)
            ptrs.push_back(&f);
        // The mix struct refers to the member arrays by pointer, so they must stay unchanged until
        // mix_raw() returns.
        qv_frame_mix m = {};
        m.num_frames = (int) list.size();
        m.frames = ptrs.data();
        m.signatures = sigs.data();
        m.timestamps = ts.data();
        m.vsync_duration = vsync;
        return mix_raw(m, params);
    }

    // Renders a mix built by hand, for input that mix() cannot express, such as a negative count
    // or a broken frame. Clears the records of the previous call first, so later checks see this
    // call alone.
    bool mix_raw(const qv_frame_mix &m, const qv_render_params *params)
    {
        logs.clear();
        descriptions.clear();
        counts.clear();
        // Works on a copy, so installing the callback doesn't alter the caller's params; null
        // stands for the default params.
        qv_render_params p = params ? *params : qv_render_default_params;
        p.info_callback = info_cb;
        p.info_priv = this;
        return qv_render_image_mix(rr, &m, &target, &p);
    }

    // Static so that it fits a plain function pointer; the fixture comes back through `priv`.
    // Descriptions are gathered for all reported passes but counts for the blend stage alone, so
    // an empty `counts` with descriptions present means that frames were rendered without a mix
    // being drawn.
    static void info_cb(void *priv, const qv_render_info *info)
    {
        auto *self = static_cast<RenderMix *>(priv);
        self->descriptions.push_back(info->pass->shader->description);
        if (info->stage == QV_RENDER_STAGE_BLEND)
            self->counts.push_back(info->count);
    }

    bool has(const std::string &msg) const { return logs.find(msg) >= 0; }
    // Counts messages equal to `msg` in full, so leading spaces matter: some skip messages are
    // indented by two spaces and others by three.
    int count(const std::string &msg) const
    {
        int n = 0;
        for (const log_line &l : logs.lines())
            n += l.msg == msg;
        return n;
    }
    // The mixing step of the pass that draws the mix (output steps follow
    // it), empty when no mix was drawn.
    std::string mix_description() const
    {
        // rfind with position 0 is a "starts with" test. The text is then cut at the first comma;
        // without a comma, find gives npos and substr returns the whole description.
        for (const std::string &d : descriptions) {
            if (d.rfind("frame mixing", 0) == 0)
                return d.substr(0, d.find(','));
        }
        return "";
    }

    // Captures at trace level because the frame selection is checked through its trace messages.
    log_capture logs{ QV_LOG_TRACE };
    std::vector<qv_fmt_t> formats;
    compile_hooks hooks;
    qv_gpu gpu = nullptr;
    qv_renderer rr = nullptr;
    qv_fmt fmt = nullptr;
    qv_frame target = {};
    // Owns the textures of the target and of the source frames; the qv_frame copies just refer to
    // them.
    std::vector<qv_tex> texs;
    std::vector<qv_frame> frames;
    std::vector<const qv_frame *> ptrs;
    std::vector<uint64_t> sigs;
    std::vector<float> ts;
    std::vector<std::string> descriptions;
    // Frame counts reported by blend-stage passes in the latest call, in the order in which they
    // were reported.
    std::vector<int> counts;
};

// A mixer that weighs every frame within 20 source frames alike.
double flat_weight(const qv_filter_function *, double) { return 1.0; }
// The weight is constant, so within the radius of 20 distance has no influence on it. That lets a
// test put more than 16 frames in the mix without any falling below the weight threshold.
const qv_filter_function flat_kernel = { false, { false, false }, flat_weight, 20.0f, { 0, 0 },
                                         "flat" };
const qv_filter_config flat_mixer = { &flat_kernel, nullptr, 0, 0, 0, false, "flat" };

// Checks the logged weight of each frame and the number of frames finally blended, for the default
// oversampling and for a filter used as mixer.
TEST_F(RenderMix, SelectionAndWeights)
{
    qv_render_params linear = qv_render_default_params;
    // The bilinear kernel gives 1 - |offset| inside a radius of 1: offset -0.25 yields 0.75 and
    // 0.75 yields 0.25, while a frame at exactly 1.0 is already outside.
    linear.frame_mixer = &qv_filter_bilinear;

    struct mix_case {
        const char *name;
        std::vector<mix_frame> frames;
        float vsync;
        const qv_render_params *params;
        std::vector<std::string> lines; // each logged in this call
        std::string description;
    };
    // Oversampling shows a frame from its timestamp to that of the next one, clipped to the vsync,
    // and weighs it by its share of the vsync. With frames at -0.1 and 0.2 and a vsync of 0.4, the
    // first covers 0 to 0.2, giving 0.2 / 0.4 = 0.5. In the rotation case the reference is the
    // frame at 0.05, nearest to 0; it still ends at 0.2, where a skipped frame starts, so its
    // weight is 0.15 / 0.4 = 0.375.
    const std::vector<mix_case> cases = {
        { "oversample, second frame after the vsync",
          { { -0.3f, 1 }, { 0.7f, 2 } },
          0.4f,
          &qv_render_default_params,
          { "  -> Frame [0.000000, 0.400000] intersects [0.000000, 0.400000] = weight 1.000000",
            "  -> Skipping: no intersection with vsync" },
          "frame mixing (1 frame)" },
        { "oversample, two halves",
          { { -0.1f, 1 }, { 0.2f, 2 } },
          0.4f,
          &qv_render_default_params,
          { "  -> Frame [0.000000, 0.200000] intersects [0.000000, 0.400000] = weight 0.500000",
            "  -> Frame [0.200000, 0.400000] intersects [0.000000, 0.400000] = weight 0.500000" },
          "frame mixing (2 frames)" },
        { "linear mixer",
          { { -0.25f, 1 }, { 0.75f, 2 }, { 1.0f, 3 } },
          1.0f,
          &linear,
          { "  -> Filter offset -0.250000 = weight 0.750000",
            "  -> Filter offset 0.750000 = weight 0.250000",
            "  -> Skipping: outside filter radius (1.000000)" },
          "frame mixing (2 frames)" },
        { "other rotations leave the reference alone",
          { { -0.1f, 1, 1 }, { 0.05f, 2 }, { 0.2f, 3, 3 } },
          0.4f,
          &qv_render_default_params,
          { "  -> Frame [0.050000, 0.200000] intersects [0.000000, 0.400000] = weight 0.375000" },
          "frame mixing (1 frame)" },
    };

    for (const mix_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mix(c.frames, c.vsync, c.params)) << logs.dump();
        for (const std::string &line : c.lines)
            EXPECT_TRUE(has(line)) << line << "\n" << logs.dump();
        EXPECT_EQ(mix_description(), c.description) << logs.dump();
        ASSERT_FALSE(counts.empty());
        // The blend pass must report the same number of frames as its description; the cases here
        // mix either one or two.
        EXPECT_EQ(counts.back(), c.description == "frame mixing (1 frame)" ? 1 : 2);
        // The log prints the signature in hexadecimal and std::to_string in decimal. They agree
        // here because the signatures are below 10. For floats, std::to_string prints six
        // decimals, as the log does.
        EXPECT_EQ(count("Considering image with signature 0x" + std::to_string(c.frames[0].sig) +
                        ", rts " + std::to_string(c.frames[0].ts)),
                  1);
    }
    // The rotated frames were skipped by their rotation.
    EXPECT_EQ(count("  -> Skipping: incompatible rotation"), 2);
}

TEST_F(RenderMix, SingleFrameCache)
{
    // Cheap params render a single frame directly, without an entry.
    ASSERT_TRUE(mix({ { 0.0f, 7 } }, 1.0f, &qv_render_fast_params)) << logs.dump();
    EXPECT_TRUE(has("Single frame not found in cache, bypassing"));
    EXPECT_EQ(rr->frames.num, 0);
    EXPECT_EQ(mix_description(), "");
    // Bypassing the mix is a normal choice and not a failure, so the error bit that turns mixing
    // off must stay clear.
    EXPECT_EQ(rr->errors & QV_RENDER_ERR_FRAME_MIXING, 0);

    // no_single_frame_cache bypasses even costly params.
    qv_render_params nocache = qv_render_default_params;
    nocache.no_single_frame_cache = true;
    ASSERT_TRUE(mix({ { 0.0f, 7 } }, 1.0f, &nocache));
    EXPECT_TRUE(has("Single frame not found in cache, bypassing"));
    EXPECT_EQ(rr->frames.num, 0);

    // Default params (costly) cache it and blend; a second call only blends.
    ASSERT_TRUE(mix({ { 0.0f, 7 } }, 1.0f, &qv_render_default_params)) << logs.dump();
    EXPECT_TRUE(has("  -> Cached texture missing or invalid.. (re)creating"));
    ASSERT_EQ(rr->frames.num, 1);
    EXPECT_EQ(rr->frames[0].signature, 7u);
    // The cached texture has the size of the 64x64 target and not of the 32x32 source: what is
    // stored is the frame after scaling.
    EXPECT_EQ(rr->frames[0].tex->params.w, 64);
    EXPECT_EQ(rr->frames[0].tex->params.h, 64);
    EXPECT_EQ(mix_description(), "frame mixing (1 frame)");
    // Kept to show that the second call reuses this very texture, and doesn't merely avoid the log
    // message about recreating it.
    const qv_tex cached = rr->frames[0].tex;

    ASSERT_TRUE(mix({ { 0.0f, 7 } }, 1.0f, &qv_render_default_params));
    EXPECT_FALSE(has("  -> Cached texture missing or invalid.. (re)creating")) << logs.dump();
    EXPECT_EQ(mix_description(), "frame mixing (1 frame)");
    ASSERT_EQ(rr->frames.num, 1);
    EXPECT_EQ(rr->frames[0].tex, cached);

    // A cached entry that no longer matches is not re-rendered for cheap
    // params: they bypass it.
    qv_render_params fast = qv_render_fast_params;
    // The entry for signature 7 was made with the default params, so the fast params find it by
    // signature but reject it as invalid.
    ASSERT_TRUE(mix({ { 0.0f, 7 } }, 1.0f, &fast));
    EXPECT_TRUE(has("Single frame cache entry invalid, bypassing")) << logs.dump();
    EXPECT_EQ(mix_description(), "");
}

TEST_F(RenderMix, CacheKeyFollowsContentOnly)
{
    // Both frames have weight 0.5 in a vsync of 0.4, so both need a cached texture and a changed
    // key shows up as two recreations.
    const std::vector<mix_frame> two = { { -0.1f, 1 }, { 0.2f, 2 } };
    const std::string recreate = "  -> Cached texture missing or invalid.. (re)creating";
    qv_render_params p = qv_render_default_params;
    // Fills the cache under the default params; the loop below compares each change with this
    // state.
    ASSERT_TRUE(mix(two, 0.4f, &p));
    EXPECT_EQ(count(recreate), 2);

    struct change {
        const char *name;
        // A plain function pointer, so the lambdas below can't capture anything.
        void (*apply)(qv_render_params &p);
        int recreated;
    };
    // Static for two reasons: lambdas without captures may name static locals, and the params
    // store a pointer to it that is still read after the lambda returns.
    static qv_dither_params other_dither = {};
    other_dither.method = QV_DITHER_ORDERED_FIXED;
    other_dither.lut_size = 4;
    static const qv_blend_params blend = { QV_BLEND_SRC_ALPHA, QV_BLEND_ONE_MINUS_SRC_ALPHA,
                                           QV_BLEND_ONE, QV_BLEND_ONE_MINUS_SRC_ALPHA };
    // Changes expecting 0 act when the mix is drawn to the target, after the cached textures were
    // made. Changes expecting 2 alter the pixels stored in those textures, so both entries become
    // stale.
    const std::vector<change> changes = {
        { "no change", [](qv_render_params &) {}, 0 },
        { "dither params", [](qv_render_params &p) { p.dither_params = &other_dither; }, 0 },
        { "no dithering", [](qv_render_params &p) { p.dither_params = nullptr; }, 0 },
        { "background", [](qv_render_params &p) { p.bg_color[1] = 0.5f; p.bg_tiles = true; }, 0 },
        { "blending", [](qv_render_params &p) { p.blend_params = &blend; }, 0 },
        { "frame mixer", [](qv_render_params &p) { p.frame_mixer = &flat_mixer; }, 0 },
        { "upscaler", [](qv_render_params &p) { p.upscaler = &qv_filter_lanczos; }, 2 },
        { "antiring", [](qv_render_params &p) { p.antiring = 0.5f; }, 2 },
        { "colour adjustment",
          [](qv_render_params &p) {
              // Static because the params keep its address beyond the end of the lambda.
              static qv_color_adjustment adj = qv_color_adjustment_neutral;
              adj.brightness = 0.1f;
              p.color_adjustment = &adj;
          },
          2 },
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.name);
        // Each change starts from fresh defaults, so changes don't add up from one case to the
        // next.
        qv_render_params q = qv_render_default_params;
        c.apply(q);
        ASSERT_TRUE(mix(two, 0.4f, &q)) << logs.dump();
        EXPECT_EQ(count(recreate), c.recreated) << logs.dump();
        // Back to the defaults: recreated again exactly when the key moved.
        ASSERT_TRUE(mix(two, 0.4f, &p));
        // This second render also puts the cache back into its default state, which the next case
        // relies on.
        EXPECT_EQ(count(recreate), c.recreated);
    }
}

TEST_F(RenderMix, EvictionReusesSpares)
{
    ASSERT_TRUE(mix({ { -0.1f, 1 }, { 0.2f, 2 } }, 0.4f, nullptr));
    ASSERT_EQ(rr->frames.num, 2);
    // Entries follow the order of the mix, so t1 belongs to signature 1 and t2 to signature 2. The
    // spares are traced through these two: after the second call t1 is spare, and after the third
    // frame 4 holds t1 while t2 is spare.
    const qv_tex t1 = rr->frames[0].tex, t2 = rr->frames[1].tex;
    EXPECT_EQ(rr->frame_fbos.num, 0);

    // Frame 2 stays, frame 1 leaves the mix; frame 3 is new and gets a new
    // texture (there is no spare yet), then 1 is evicted into the spares.
    ASSERT_TRUE(mix({ { -0.1f, 2 }, { 0.2f, 3 } }, 0.4f, nullptr));
    EXPECT_TRUE(has("Evicting frame with signature 1 from cache")) << logs.dump();
    EXPECT_FALSE(has("Evicting frame with signature 2 from cache"));
    ASSERT_EQ(rr->frames.num, 2);
    EXPECT_EQ(rr->frames[0].signature, 2u);
    EXPECT_EQ(rr->frames[0].tex, t2);
    EXPECT_EQ(rr->frames[1].signature, 3u);
    ASSERT_EQ(rr->frame_fbos.num, 1);
    EXPECT_EQ(rr->frame_fbos[0], t1);

    // Frame 4 takes the spare.
    ASSERT_TRUE(mix({ { -0.1f, 3 }, { 0.2f, 4 } }, 0.4f, nullptr));
    // The spare is taken before frame 2 is evicted, so frame 4 gets t1 and not the t2 that is
    // freed in the same call.
    EXPECT_TRUE(has("Evicting frame with signature 2 from cache"));
    ASSERT_EQ(rr->frames.num, 2);
    EXPECT_EQ(rr->frames[1].signature, 4u);
    EXPECT_EQ(rr->frames[1].tex, t1);
    ASSERT_EQ(rr->frame_fbos.num, 1);
    EXPECT_EQ(rr->frame_fbos[0], t2);

    // A frame whose weight is negligible keeps its entry for later mixes.
    ASSERT_TRUE(mix({ { -0.4f, 3 }, { 0.0f, 4 } }, 0.4f, nullptr));
    EXPECT_TRUE(has("   -> Skipping: weight (0.000000) below threshold (0.001000)")) << logs.dump();
    EXPECT_EQ(rr->frames.num, 2);
    EXPECT_EQ(mix_description(), "frame mixing (1 frame)");
}

// Weights that sum to nothing (the reference kept at weight 0, or negative
// lobes of an unclamped cubic) fall back to rendering the reference frame.
// Mitchell-Netravali (B = C = 1/3) at 1.5 is -0.2083 / 6, over its value at 0
// (16 / 18): -0.0390625.
TEST_F(RenderMix, VanishingWeightSumFallsBack)
{
    qv_render_params cubic = qv_render_default_params;
    cubic.frame_mixer = &qv_filter_mitchell;
    struct sum_case {
        const char *name;
        std::vector<mix_frame> frames;
        float vsync;
        const qv_render_params *params;
        std::string weight_line;
    };
    // In the first case the nearest frame starts just as the vsync ends, at 0.4, so its clipped
    // span is empty. In the second both frames get -0.0390625, which sums to -0.078125; the log
    // shows six decimals, hence -0.039062.
    const std::vector<sum_case> cases = {
        { "reference at weight 0",
          { { 0.4f, 1 }, { 1.4f, 2 } },
          0.4f,
          &qv_render_default_params,
          "  -> Frame [0.400000, 0.400000] intersects [0.000000, 0.400000] = weight 0.000000" },
        { "negative cubic lobes",
          { { -1.5f, 1 }, { 1.5f, 2 } },
          1.0f,
          &cubic,
          "  -> Filter offset -1.500000 = weight -0.039062" },
    };
    for (const sum_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mix(c.frames, c.vsync, c.params)) << logs.dump();
        EXPECT_TRUE(has(c.weight_line)) << logs.dump();
        EXPECT_EQ(mix_description(), "");
        // The reference frame was rendered through the plain path.
        EXPECT_TRUE(counts.empty());
        // Together with the empty counts this separates a plain render from a call that drew
        // nothing at all.
        EXPECT_FALSE(descriptions.empty());
        // The fallback must not set the mixing error, since that would disable mixing for later
        // calls too.
        EXPECT_EQ(rr->errors & QV_RENDER_ERR_FRAME_MIXING, 0);
    }
}

// The reference frame is checked even when its cached texture would serve.
TEST_F(RenderMix, ReferenceCheckedWithCachedEntry)
{
    // Stores an entry for signature 5, so the broken frames below, which carry the same signature,
    // could be served from the cache if validation were skipped.
    ASSERT_TRUE(mix({ { 0.0f, 5 } }, 1.0f, nullptr));
    ASSERT_EQ(rr->frames.num, 1);

    qv_frame bad = make_frame(32, 32, false);
    bad.num_planes = 0;
    const qv_frame *fp = &bad;
    const uint64_t sig = 5;
    const float t = 0.0f;
    // Holds the address of `fp` and not its value, so pointing `fp` at another frame later changes
    // the mix without rebuilding it.
    qv_frame_mix m = { 1, &fp, &sig, &t, 1.0f };
    EXPECT_FALSE(mix_raw(m, nullptr));
    EXPECT_GE(logs.find_part("Validation failed"), 0) << logs.dump();
    EXPECT_EQ(mix_description(), "");

    // A crop of zero width but non-zero height fails the same way.
    qv_frame bad_crop = make_frame(32, 32, false);
    // The other frames leave the crop all zero and are accepted; what is rejected here is the
    // mixture of a zero width with a non-zero height.
    bad_crop.crop = { 0, 0, 0, 16 };
    fp = &bad_crop;
    EXPECT_FALSE(mix_raw(m, nullptr));
    EXPECT_GE(logs.find_part("Validation failed"), 0);
}

// More than 16 frames with weight: the 16 nearest are mixed.
TEST_F(RenderMix, MoreThanSixteenFramesKeepTheNearest)
{
    qv_render_params p = qv_render_default_params;
    p.frame_mixer = &flat_mixer;
    std::vector<mix_frame> list;
    // Timestamps run from -9.5 to 9.5 in steps of 1, with signatures 100 to 119. The flat mixer
    // weighs them all alike, so distance from 0 alone decides which are kept.
    for (int i = 0; i < 20; i++)
        list.push_back({ -9.5f + (float) i, (uint64_t) (100 + i) });
    ASSERT_TRUE(mix(list, 1.0f, &p)) << logs.dump();
    EXPECT_EQ(mix_description(), "frame mixing (16 frames)") << logs.dump();
    EXPECT_EQ(count("   -> Skipping: more than 16 frames to mix"), 4);
    // Cached: the sixteen nearest, |ts| <= 7.5, and nothing else.
    ASSERT_EQ(rr->frames.num, 16);
    // Signature 102 is at -7.5 and 117 at 7.5. The four dropped frames are 100, 101, 118 and 119,
    // two at each end.
    for (const cached_frame &e : rr->frames)
        EXPECT_TRUE(e.signature >= 102 && e.signature <= 117) << e.signature;
}

TEST_F(RenderMix, ChecksAndFallbacks)
{
    // Timestamps out of order.
    EXPECT_FALSE(mix({ { 0.2f, 1 }, { 0.1f, 2 } }, 0.4f, nullptr));
    EXPECT_GE(logs.find_part("Validation failed: images->timestamps[i] <= "
                             "images->timestamps[i+1] ("),
              0)
        << logs.dump();
    // Validation fails before any frame is rendered, so the rejected call leaves no cache entries
    // behind.
    EXPECT_EQ(rr->frames.num, 0);

    // A negative frame count.
    qv_frame_mix neg = {};
    // The other fields stay null or zero, so the count has to be rejected before the arrays are
    // read.
    neg.num_frames = -1;
    EXPECT_FALSE(mix_raw(neg, nullptr));
    EXPECT_GE(logs.find_part("Validation failed: images->num_frames >= 1"), 0);

    // No frames: only the target is drawn.
    qv_frame_mix none = {};
    // An empty mix is valid and returns true, unlike a negative count.
    EXPECT_TRUE(mix_raw(none, nullptr));
    EXPECT_EQ(logs.find_part("Considering image"), -1);

    // Equal |timestamps| keep the earlier frame as the reference.
    ASSERT_TRUE(mix({ { -0.5f, 1 }, { 0.5f, 2 } }, 1.0f, &qv_render_fast_params));
    EXPECT_TRUE(has("  -> Frame [0.000000, 0.500000] intersects [0.000000, 1.000000] = "
                    "weight 0.500000"));

    // While the mixing bit is set, every call renders the reference alone.
    rr->errors |= QV_RENDER_ERR_FRAME_MIXING;
    ASSERT_TRUE(mix({ { -0.1f, 1 }, { 0.2f, 2 } }, 0.4f, nullptr));
    EXPECT_EQ(logs.find_part("Considering image"), -1);
    EXPECT_EQ(mix_description(), "");
    EXPECT_FALSE(descriptions.empty());
}

} // namespace
