// The renderer object and the render entry on the recording GPU: presets,
// error bits, the intermediate-texture pool, ICC slots, the cache blob, the
// target-only path, acquire and release, pass setup (formats, geometry,
// colour defaults), the pass image's texture and shader forms, and bad host
// input failing with its logged text.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>

#include <vorerovez/renderer.h>

#include "renderer/renderer_internal.h"
#include "support/log_capture.h"
#include "support/test_fmt.h"
#include "support/test_gpu.h"

namespace {

// Everything a format can do here except serving as vertex input. A test that needs vertex formats
// lists them separately with QV_FMT_CAP_VERTEX.
constexpr unsigned all_caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE | QV_FMT_CAP_LINEAR |
                              QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLENDABLE |
                              QV_FMT_CAP_BLITTABLE | QV_FMT_CAP_HOST_READABLE;

// Counts of the acquire and release callbacks, by frame (user_data).
struct callback_log {
    // Entries such as "acquire t" in call order. Tests compare the whole list, so a release in the
    // wrong order fails just like a missing one.
    std::vector<std::string> events;
    // The empty default matches no named frame, so every acquire succeeds until a test sets it.
    std::string fail_acquire; // this frame's acquire returns false
    // Runs inside the acquire callback, so a test can look at the GPU's recorded calls at that
    // very moment.
    std::function<void()> on_acquire;
};
// The callbacks receive only the GPU and the frame, and user_data is taken by the frame's name, so
// they reach the log through this global. make_gpu points it at the fixture's log and TearDown
// clears it; no callback may run in between.
callback_log *g_cb = nullptr;

// The name is a C string whose pointer sits in user_data. It is not copied, so it must outlive the
// frame; the tests pass string literals.
const char *frame_name(const qv_frame *f)
{
    return f->user_data ? static_cast<const char *>(f->user_data) : "?";
}

bool cb_acquire(qv_gpu, const qv_frame *f)
{
    // Logged before the verdict, so a failing acquire still shows in the list. That is how the
    // tests tell a refused acquire from one that was not attempted.
    g_cb->events.push_back(std::string("acquire ") + frame_name(f));
    if (g_cb->on_acquire)
        g_cb->on_acquire();
    return g_cb->fail_acquire != frame_name(f);
}

void cb_release(qv_gpu, const qv_frame *f)
{
    g_cb->events.push_back(std::string("release ") + frame_name(f));
}

// Each test gets a recording GPU, a renderer on it and a log capture shared by both. Most tests
// build frames with frame(), then either call qv_render_image or make a pass by hand with
// new_pass() and drive setup, stages and cleanup themselves, and finally check the logs, the
// recorded GPU calls and the callback events.
class RenderCore : public ::testing::Test {
protected:
    // No format list of its own is given here; frames built on this GPU can still look up rgba8 by
    // name.
    void SetUp() override { make_gpu(nullptr, 0); }

    // Replaces the GPU and the renderer, so a test may call it again to get its own format list.
    // Textures, formats and frames taken from the earlier GPU are gone afterwards, which is why
    // tests call it before they build any frame.
    void make_gpu(const qv_fmt_t *formats, int num)
    {
        // This is a virtual call: in a derived fixture it runs that fixture's TearDown too. On the
        // first call there is nothing yet to destroy, so teardown must cope with null handles.
        TearDown();
        recording_gpu_config cfg = recording_gpu_default_config();
        cfg.healthy = true;
        cfg.formats = formats;
        cfg.num_formats = num;
        // Large enough for the 1920x1080 requests of the pool tests and small enough that the
        // 4096-wide requests of the failure tests are refused.
        cfg.limits.max_tex_2d_dim = 2048;
        cfg.no_timers = true;
        gpu = recording_gpu_create(logs.log(), cfg);
        ASSERT_NE(gpu, nullptr);
        rr = qv_renderer_create(logs.log(), gpu);
        ASSERT_NE(rr, nullptr);
        g_cb = &cb;
    }

    // The order matters: the renderer holds textures of the GPU, so it goes first, then the test's
    // own textures, and the GPU last. It runs once from make_gpu on an empty fixture and again
    // after the test.
    void TearDown() override
    {
        qv_renderer_destroy(&rr);
        for (qv_tex &t : texs)
            qv_tex_destroy(gpu, &t);
        texs.clear();
        recording_gpu_destroy(&gpu);
        g_cb = nullptr;
    }

    // Without a GPU argument the texture belongs to the fixture and TearDown destroys it. With
    // one, even the fixture's own GPU, the caller owns it: either because it lives on another GPU
    // or because it is handed to the renderer, which destroys it. Listing it as well would destroy
    // it twice.
    qv_tex tex(const char *fmt, int w, int h, bool renderable, qv_gpu on = nullptr)
    {
        qv_gpu g = on ? on : gpu;
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = qv_find_named_fmt(g, fmt);
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void.
        EXPECT_NE(tp.format, nullptr) << fmt;
        tp.sampleable = true;
        tp.renderable = renderable;
        tp.blit_dst = renderable;
        qv_tex t = qv_tex_create(g, &tp);
        EXPECT_NE(t, nullptr);
        if (!on)
            texs.push_back(t);
        return t;
    }

    // A valid one-plane RGB frame with an identity channel mapping and both callbacks. The crop
    // stays all zero, which the setup takes as the whole texture. Tests start from this and change
    // single fields.
    qv_frame frame(int w, int h, bool renderable, const char *name, const char *fmt = "rgba8")
    {
        qv_frame f = {};
        f.num_planes = 1;
        f.planes[0].texture = tex(fmt, w, h, renderable);
        f.planes[0].components = 4;
        for (int c = 0; c < 4; c++)
            f.planes[0].component_mapping[c] = c;
        f.repr = qv_color_repr_rgb;
        f.color = qv_color_space_srgb;
        f.acquire = cb_acquire;
        f.release = cb_release;
        // The cast only fits the type of user_data; frame_name reads the string and nothing here
        // writes to it.
        f.user_data = const_cast<char *>(name);
        return f;
    }

    // A pass as qv_render_image makes it, before setup.
    pass_state new_pass(const qv_frame *image, const qv_frame &target,
                        const qv_render_params *params)
    {
        pass_state pass{};
        pass.rr = rr;
        // The pass keeps the pointer, so a later change to params is seen by a pass already made;
        // the ICC tests rely on that. The target and the image are copied instead, so edits to
        // pass.image leave the test's frame alone.
        pass.params = params;
        pass.target = target;
        if (image) {
            pass.image = *image;
            pass.has_image = true;
        }
        // Zero initialisation would not do here: a pass that renders only the target is expected
        // to still hold -1 after setup.
        pass.src_ref = -1;
        return pass;
    }

    int count(const std::string &event) const
    {
        // Whole strings are compared, so "acquire i" does not also count "acquire img".
        int n = 0;
        for (const std::string &e : cb.events)
            n += e == event;
        return n;
    }

    int calls(const char *name) const
    {
        // Counts calls recorded since the last recording_gpu_clear, so tests clear the record
        // right before the step they measure.
        int n = 0;
        for (const std::string &c : recording_gpu_calls(gpu))
            n += c == name;
        return n;
    }

    // Captures from trace level up, because the plane descriptions checked further down are logged
    // as trace. Being declared first, it is also destroyed last, after everything that logs into
    // it.
    log_capture logs{QV_LOG_TRACE};
    qv_gpu gpu = nullptr;
    qv_renderer rr = nullptr;
    std::vector<qv_tex> texs;
    callback_log cb;
    // A copy of the fast preset, which has no scaler, deband, sigmoid, peak detection or dither
    // set. gtest builds a new fixture for each test, so changes made to it do not leak into the
    // next one.
    qv_render_params params = qv_render_fast_params;
};

// ---------------------------------------------------------------------------
// Presets and constant data

TEST(RenderPresets, FieldsOfThePresets)
{
    // Pointers are compared, not contents: a preset must refer to the shared configuration object
    // itself, and an equal copy would fail. nullptr means the preset leaves that field unset.
    struct row {
        const qv_render_params *p;
        const qv_filter_config *up, *down;
        const qv_deband_params *deband;
        const qv_sigmoid_params *sigmoid;
        const qv_peak_detect_params *peak;
        const qv_dither_params *dither;
    } rows[] = {
        {&qv_render_fast_params, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {&qv_render_default_params, &qv_filter_spline36, &qv_filter_mitchell, nullptr,
         &qv_sigmoid_default_params, nullptr, &qv_dither_default_params},
        {&qv_render_high_quality_params, &qv_filter_ewa_lanczos, &qv_filter_mitchell,
         &qv_deband_default_params, &qv_sigmoid_default_params, &qv_peak_detect_default_params,
         &qv_dither_default_params},
    };
    for (const row &r : rows) {
        // Only the six fields taken from the row differ between the presets. The literal values
        // below hold for all three, so changing one of them in a single preset breaks this loop.
        const qv_render_params &p = *r.p;
        EXPECT_EQ(p.upscaler, r.up);
        EXPECT_EQ(p.downscaler, r.down);
        EXPECT_EQ(p.plane_upscaler, nullptr);
        EXPECT_EQ(p.lut_entries, 64);
        EXPECT_EQ(p.frame_mixer, &qv_filter_oversample);
        EXPECT_EQ(p.deband_params, r.deband);
        EXPECT_EQ(p.sigmoid_params, r.sigmoid);
        EXPECT_EQ(p.peak_detect_params, r.peak);
        EXPECT_EQ(p.color_map_params, &qv_color_map_default_params);
        EXPECT_EQ(p.dither_params, r.dither);
        EXPECT_EQ(p.icc_params, nullptr);
        EXPECT_EQ(p.bg_tile_size, 32);
        EXPECT_FLOAT_EQ(p.filter_cutoff, 0.001f);
        EXPECT_FLOAT_EQ(p.bg_tile_colors[0][1], 0.93f);
        EXPECT_FLOAT_EQ(p.bg_tile_colors[1][2], 0.87f);
        EXPECT_FALSE(p.no_target_clear || p.no_fbos || p.low_depth_fbos || p.bg_tiles);
        EXPECT_EQ(p.bg_transparency, 0.0f);
    }
    EXPECT_FLOAT_EQ(qv_render_default_tile_colors[0][0], 0.93f);
    EXPECT_FLOAT_EQ(qv_render_default_tile_colors[1][0], 0.87f);
}

TEST(RenderPresets, FrameMixersAndOversampling)
{
    // Fatal on purpose, since the loop and the terminator check below index the table on the
    // strength of this count.
    ASSERT_EQ(qv_num_frame_mixers, 4);
    const char *names[] = {"none", "linear", "oversample", "mitchell_clamp"};
    const qv_filter_config *cfgs[] = {nullptr, &qv_filter_bilinear, &qv_filter_oversample,
                                      &qv_filter_mitchell_clamp};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(qv_frame_mixers[i].name, names[i]);
        EXPECT_EQ(qv_frame_mixers[i].filter, cfgs[i]);
        EXPECT_NE(qv_frame_mixers[i].description, nullptr);
    }
    EXPECT_STREQ(qv_frame_mixers[0].description, "No frame mixing");
    EXPECT_STREQ(qv_frame_mixers[1].description, "Linear frame mixing");
    EXPECT_STREQ(qv_frame_mixers[3].description, "Cubic spline (clamped)");
    // The entry after the last counted one has a null name, so callers may walk the table either
    // by count or until that terminator.
    EXPECT_EQ(qv_frame_mixers[4].name, nullptr);

    // Only the first parameter of this kernel can be tuned and it defaults to 0. The radius is 0
    // as well and the kernel is not resizable.
    const qv_filter_function &k = qv_filter_function_oversample;
    EXPECT_FALSE(k.resizable);
    EXPECT_TRUE(k.tunable[0]);
    EXPECT_FALSE(k.tunable[1]);
    EXPECT_NE(k.weight, nullptr);
    EXPECT_EQ(k.radius, 0.0f);
    EXPECT_EQ(k.params[0], 0.0f);
    EXPECT_STREQ(k.name, "oversample");
    EXPECT_EQ(qv_filter_oversample.kernel, &k);
    EXPECT_EQ(qv_filter_oversample.window, nullptr);
    EXPECT_FALSE(qv_filter_oversample.polar);
}

// ---------------------------------------------------------------------------
// Renderer object

TEST_F(RenderCore, CreateFillsVertexAttributesAndDestroyClears)
{
    // Names, offsets and the GPU's vertex formats.
    EXPECT_STREQ(rr->osd_attribs[0].name, "pos");
    EXPECT_STREQ(rr->osd_attribs[1].name, "coord");
    EXPECT_STREQ(rr->osd_attribs[2].name, "osd_color");
    // The offsets follow from the layout: the position is two floats, 2 * 4 = 8 bytes, the
    // coordinate takes the next 8, and the four-float colour therefore starts at 16.
    EXPECT_EQ(rr->osd_attribs[1].offset, 8u);
    EXPECT_EQ(rr->osd_attribs[2].offset, 16u);
    EXPECT_EQ(rr->osd_attribs[0].fmt, qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2));
    EXPECT_EQ(rr->osd_attribs[2].fmt, qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 4));
    EXPECT_NE(rr->dp, nullptr);

    // A missing GPU gives no renderer. Destroying accepts both a null handle and a null pointer to
    // one, which teardown of a half-built object needs.
    EXPECT_EQ(qv_renderer_create(logs.log(), nullptr), nullptr);
    qv_renderer none = nullptr;
    qv_renderer_destroy(&none);
    qv_renderer_destroy(nullptr);

    // Everything the renderer holds goes with it: pooled, cached and spare
    // textures (the recording GPU counts live textures through destroys).
    pass_state pass = new_pass(nullptr, frame(8, 8, true, "t"), &params);
    // This pass skips qv_render_pass_setup, so the test supplies by hand the two things the pool
    // call uses here: the temporary allocation and the 4-component format.
    pass.tmp = qv_zalloc(nullptr, 1);
    const qv_fmt entry = qv_find_named_fmt(gpu, "rgba8");
    pass.fbofmt[4] = entry;
    ASSERT_NE(qv_render_fbo_get(&pass, 16, 16, nullptr, 4, "t"), nullptr);
    cached_frame cf{};
    // Passing the GPU explicitly keeps this texture and the next one out of the fixture's list,
    // because the renderer owns them from here on.
    cf.tex = tex("rgba8", 4, 4, true, gpu);
    qv_array_append(rr, rr->frames, cf);
    qv_array_append(rr, rr->frame_fbos, tex("rgba8", 4, 4, true, gpu));
    qv_free(pass.tmp);
    // Drops the calls made while building up, so that the count below covers the destroy alone.
    recording_gpu_clear(gpu);
    qv_renderer_destroy(&rr);
    EXPECT_EQ(rr, nullptr);
    // One pooled, one cached and one spare texture. The target's texture is not among them: it
    // belongs to the fixture and goes in TearDown.
    EXPECT_EQ(calls("tex_destroy"), 3);
}

TEST_F(RenderCore, SaveMeasuresWithNullAndLoadIsBounded)
{
    const size_t size = qv_renderer_save(rr, nullptr);
    // 4 bytes of magic plus 3 * 4 bytes of words make 16, the least a blob can be even when the
    // cache is empty.
    ASSERT_GE(size, 16u); // "QVDP", three words
    // Eight bytes beyond the measured size carry a marker value, so a write past the end shows up
    // in the test instead of corrupting the heap.
    std::vector<uint8_t> blob(size + 8, 0xEE);
    EXPECT_EQ(qv_renderer_save(rr, blob.data()), size);
    EXPECT_EQ(0, memcmp(blob.data(), "QVDP", 4));
    EXPECT_EQ(blob[size], 0xEE); // nothing written past the measured size
    EXPECT_EQ(qv_renderer_save(nullptr, nullptr), 0u);

    // Loading reads no more than the size given.
    std::vector<uint8_t> exact(blob.begin(), blob.begin() + (long) size);
    qv_renderer_load(rr, exact.data(), exact.size());
    // Nothing at all, less than the 4-byte magic, and one byte short of complete. These calls have
    // no result to check; they only have to return without reading too far.
    for (size_t n : {size_t{0}, size_t{3}, size - 1}) {
        // Each prefix is copied into a buffer of its own with exactly n bytes. Reading past n
        // would then leave the allocation, where a sanitizer can notice it, rather than land in
        // the rest of the full blob.
        std::vector<uint8_t> cut(exact.begin(), exact.begin() + (long) n);
        qv_renderer_load(rr, cut.empty() ? nullptr : cut.data(), n);
    }
    logs.clear();
    // A null pointer with size 0 was accepted above; with a nonzero size it contradicts itself and
    // is logged.
    qv_renderer_load(rr, nullptr, 100);
    EXPECT_GE(logs.find_part("no data for a blob of 100 bytes"), 0) << logs.dump();
    qv_renderer_load(nullptr, exact.data(), exact.size());
}

TEST_F(RenderCore, ResetErrorsCases)
{
    constexpr uint64_t A = 0xA, B = 0xB, C = 0xC;
    // Each row disables the hooks in "before", adds bits_before, resets with the described record
    // and compares what is left. The hooks bit and the list go together: the bit survives as long
    // as one signature remains and goes when the list becomes empty. A record with a bad count is
    // refused whole, so even its valid FBO bit clears nothing.
    struct reset_case {
        const char *name;
        std::vector<uint64_t> before;
        int bits_before;
        bool null_record;
        int bits;
        std::vector<uint64_t> sigs;
        bool null_sigs;
        // Because -1 is taken as "use the list's size", the row testing a negative count has to
        // use another value, -3.
        int count; // -1: sigs.size()
        std::vector<uint64_t> after;
        int bits_after;
        const char *logged;
    } cases[] = {
        {"null clears all", {A, B}, QV_RENDER_ERR_FBO, true, 0, {}, false, -1, {}, 0, nullptr},
        {"one of two", {A, B}, 0, false, QV_RENDER_ERR_HOOKS, {A}, false, -1, {B},
         QV_RENDER_ERR_HOOKS, nullptr},
        {"both", {A, B}, 0, false, QV_RENDER_ERR_HOOKS, {B, A}, false, -1, {}, 0, nullptr},
        {"count 0 empties", {A, B, C}, QV_RENDER_ERR_FBO, false, QV_RENDER_ERR_HOOKS, {}, true, 0,
         {}, QV_RENDER_ERR_FBO, nullptr},
        {"first occurrence", {A, B, A}, 0, false, QV_RENDER_ERR_HOOKS, {A}, false, -1, {B, A},
         QV_RENDER_ERR_HOOKS, nullptr},
        {"unknown signature", {A}, 0, false, QV_RENDER_ERR_HOOKS, {C}, false, -1, {A},
         QV_RENDER_ERR_HOOKS, nullptr},
        {"other bits keep hooks", {A}, QV_RENDER_ERR_FBO | QV_RENDER_ERR_SAMPLING, false,
         QV_RENDER_ERR_FBO, {A}, false, -1, {A}, QV_RENDER_ERR_HOOKS | QV_RENDER_ERR_SAMPLING,
         nullptr},
        {"null list with a count", {A, B}, QV_RENDER_ERR_FBO, false,
         QV_RENDER_ERR_HOOKS | QV_RENDER_ERR_FBO, {}, true, 2, {A, B},
         QV_RENDER_ERR_HOOKS | QV_RENDER_ERR_FBO, "2 disabled hook signatures given"},
        {"negative count", {A}, 0, false, QV_RENDER_ERR_HOOKS, {A}, false, -3, {A},
         QV_RENDER_ERR_HOOKS, "-3 disabled hook signatures given"},
    };
    for (const reset_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A null record clears everything, so no row sees leftovers of the one before.
        qv_renderer_reset_errors(rr, nullptr);
        // Disabling a hook sets QV_RENDER_ERR_HOOKS by itself. That is why rows with bits_before 0
        // still expect this bit afterwards.
        for (uint64_t s : c.before)
            qv_render_disable_hook(rr, s);
        rr->errors |= c.bits_before;
        qv_render_errors e{};
        e.errors = c.bits;
        e.disabled_hooks = c.null_sigs ? nullptr : c.sigs.data();
        e.num_disabled_hooks = c.count == -1 ? (int) c.sigs.size() : c.count;
        logs.clear();
        qv_renderer_reset_errors(rr, c.null_record ? nullptr : &e);
        qv_render_errors got = qv_renderer_get_errors(rr);
        EXPECT_EQ(got.errors, c.bits_after);
        EXPECT_EQ(std::vector<uint64_t>(got.disabled_hooks,
                                        got.disabled_hooks + got.num_disabled_hooks),
                  c.after);
        if (c.logged)
            EXPECT_GE(logs.find_part(c.logged), 0) << logs.dump();
        else
            EXPECT_EQ(logs.count_level(QV_LOG_ERROR), 0) << logs.dump();
    }

    // Handing the renderer its own record back clears every listed hook,
    // although the list it points at shifts while signatures are removed.
    qv_renderer_reset_errors(rr, nullptr);
    // With the list A, B, C, A, removing the entry at index 0 shifts it to B, C, A. Reading index
    // 1 of the same memory next would give C and skip B, so the reset must not step through the
    // caller's list while it shrinks. The repeated A checks that duplicates go as well.
    for (uint64_t s : {A, B, C, A})
        qv_render_disable_hook(rr, s);
    qv_render_errors own = qv_renderer_get_errors(rr);
    EXPECT_EQ(own.errors, QV_RENDER_ERR_HOOKS);
    qv_renderer_reset_errors(rr, &own);
    qv_render_errors after = qv_renderer_get_errors(rr);
    EXPECT_EQ(after.num_disabled_hooks, 0);
    EXPECT_EQ(after.errors, 0);

    // A null renderer is accepted by both calls and reports no errors.
    qv_renderer_reset_errors(nullptr, nullptr);
    EXPECT_EQ(qv_renderer_get_errors(nullptr).errors, 0);
}

TEST_F(RenderCore, DisabledHooks)
{
    EXPECT_FALSE(qv_render_hook_disabled(rr, 7));
    qv_render_disable_hook(rr, 7);
    EXPECT_TRUE(qv_render_hook_disabled(rr, 7));
    // A neighbouring signature stays enabled, so the lookup compares signatures instead of just
    // testing the error bit.
    EXPECT_FALSE(qv_render_hook_disabled(rr, 8));
    EXPECT_EQ(qv_renderer_get_errors(rr).errors, QV_RENDER_ERR_HOOKS);
}

// ---------------------------------------------------------------------------
// Intermediate-texture pool

class FboPool : public RenderCore {
protected:
    // Does not call the base SetUp, because make_gpu already does all of its work with this
    // fixture's formats. The two formats differ in type, depth and storability, so a test can tell
    // from a texture which one it was made with.
    void SetUp() override
    {
        fmts = {
            qv_test_plain_fmt("rgba16f", QV_FMT_FLOAT, 4, 16, all_caps),
            qv_test_plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, all_caps & ~QV_FMT_CAP_STORABLE),
        };
        // make_gpu reaches this class's TearDown through the virtual call, which frees pass.tmp.
        // It is still null at this point, so the GPU has to be made before the pass gets its
        // allocation.
        make_gpu(fmts.data(), (int) fmts.size());
        a = qv_find_named_fmt(gpu, "rgba16f");
        b = qv_find_named_fmt(gpu, "rgba8");
        pass = new_pass(nullptr, qv_frame{}, &params);
        pass.tmp = qv_zalloc(nullptr, 1);
        // The pool tests skip the format search and set only the 4-component entry; requests for
        // other counts find no format unless they name one.
        pass.fbofmt[4] = a;
    }
    void TearDown() override
    {
        qv_free(pass.tmp);
        RenderCore::TearDown();
    }
    // Starting a frame makes every pool slot available again while the textures stay. The call
    // record is cleared too, so a tex_create count afterwards covers the new frame only.
    void next_frame()
    {
        qv_render_frame_start(&pass);
        recording_gpu_clear(gpu);
    }
    // A member rather than a local, so the array passed to make_gpu stays valid for the whole
    // test.
    std::vector<qv_fmt_t> fmts;
    qv_fmt a = nullptr, b = nullptr;
    pass_state pass{};
};

TEST_F(FboPool, TwoRequestsTwoTexturesReusedNextFrame)
{
    qv_tex t1 = qv_render_fbo_get(&pass, 1920, 1080, nullptr, 4, "a");
    // A component count of 0 is served with the 4-component format: in the next frame this texture
    // satisfies a 4-component request without being recreated. Although the size matches the first
    // texture, that slot is already taken in this frame, so a second one is made.
    qv_tex t2 = qv_render_fbo_get(&pass, 1920, 1080, nullptr, 0, "b");
    ASSERT_NE(t1, nullptr);
    ASSERT_NE(t2, nullptr);
    EXPECT_NE(t1, t2);
    EXPECT_EQ(t1->params.format, a);
    EXPECT_TRUE(t1->params.sampleable && t1->params.renderable && t1->params.storable);
    EXPECT_TRUE(t1->params.blit_src);
    EXPECT_STREQ(t1->params.debug_tag, "a");
    ASSERT_EQ(rr->fbos.num, 2);

    next_frame();
    // Both slots fit at cost 0, so the earlier one wins and the first request gets t1 back; the
    // second finds it taken and gets t2.
    EXPECT_EQ(qv_render_fbo_get(&pass, 1920, 1080, nullptr, 4, "a"), t1);
    EXPECT_EQ(qv_render_fbo_get(&pass, 1920, 1080, nullptr, 4, "b"), t2);
    EXPECT_EQ(calls("tex_create"), 0); // cost 0: kept as they are
    EXPECT_EQ(rr->fbos.num, 2);
    // A third request in the same frame grows the pool.
    qv_tex t3 = qv_render_fbo_get(&pass, 64, 64, nullptr, 4, "c");
    EXPECT_NE(t3, t1);
    EXPECT_NE(t3, t2);
    EXPECT_EQ(rr->fbos.num, 3);
    EXPECT_EQ(pass.fbos_used.num, 3);
}

TEST_F(FboPool, LeastCostAndEqualCostKeepsTheEarlierSlot)
{
    // Pool: [0] 1920x1080 of the other format, [1] 1280x720 of the wanted one.
    const qv_fmt bp = b;
    // The sizes are chosen to produce a tie. For a 1920x1080 request, slot 0 differs only in
    // format, which costs 1000, and slot 1 only in size, which costs 640 + 360 = 1000.
    ASSERT_NE(qv_render_fbo_get(&pass, 1920, 1080, bp, 4, "x"), nullptr);
    ASSERT_NE(qv_render_fbo_get(&pass, 1280, 720, nullptr, 4, "y"), nullptr);
    ASSERT_EQ(rr->fbos.num, 2);
    next_frame();

    // Both cost 1000: the first slot is taken and recreated in the format.
    qv_tex t = qv_render_fbo_get(&pass, 1920, 1080, nullptr, 4, "z");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rr->fbos[0], t);
    EXPECT_EQ(t->params.format, a);
    EXPECT_FALSE(b->caps & QV_FMT_CAP_STORABLE);
    EXPECT_EQ(rr->fbos[1]->params.w, 1280);
    // Exactly one creation: the chosen slot is rebuilt in place and the other is left alone.
    EXPECT_EQ(calls("tex_create"), 1);

    // Least cost: 1000x600 is nearer to 1280x720 than to 1920x1080.
    next_frame();
    // By now both slots have the wanted format, so size alone decides: 280 + 120 = 400 for slot 1
    // against 920 + 480 = 1400 for slot 0.
    qv_tex n = qv_render_fbo_get(&pass, 1000, 600, nullptr, 4, "n");
    EXPECT_EQ(rr->fbos[1], n);
    EXPECT_EQ(n->params.w, 1000);

    // An explicit format wins over the component count.
    next_frame();
    // The component count of 1 has no entry in fbofmt, so this request can succeed only through
    // the format it names. The result is not storable, since the named format lacks that
    // capability.
    qv_tex e = qv_render_fbo_get(&pass, 1920, 1080, bp, 1, "e");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->params.format, b);
    EXPECT_FALSE(e->params.storable);
}

TEST_F(FboPool, NoFormatOrFailedCreationGivesNull)
{
    pass.fbofmt[4] = nullptr;
    EXPECT_EQ(qv_render_fbo_get(&pass, 16, 16, nullptr, 4, "t"), nullptr);
    EXPECT_EQ(qv_render_fbo_get(&pass, 16, 16, nullptr, 2, "t"), nullptr);
    // A request without a format returns before it touches the pool, so no empty slot is left
    // behind.
    EXPECT_EQ(rr->fbos.num, 0);
    pass.fbofmt[4] = a;
    // Beyond the GPU's texture limit (1024): the front end refuses it.
    EXPECT_EQ(qv_render_fbo_get(&pass, 4096, 16, nullptr, 4, "big"), nullptr);
    EXPECT_GE(logs.find_part("Validation failed"), 0) << logs.dump();
    // The failed slot is usable again.
    EXPECT_NE(qv_render_fbo_get(&pass, 16, 16, nullptr, 4, "t"), nullptr);
    // If the refused request had left a slot that could not be used again, this would be 2.
    EXPECT_EQ(rr->fbos.num, 1);
    // hook textures are 4-component pool textures with the fixed tag.
    qv_tex h = qv_render_hook_get_tex(&pass, 32, 8);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->params.debug_tag, "../src/src/renderer:989");
}

// ---------------------------------------------------------------------------
// Intermediate formats chosen by the pass setup

struct fmt_case {
    const char *name;
    std::vector<qv_fmt_t> formats;
    bool low_depth;
    // The index is the component count, so entry 0 is not read. A null entry 4 means more than one
    // missing format: the test then also expects the warning and the FBO error bit.
    const char *expect[5]; // by component count; NULL = none
};

// The parameter is an index into fmt_cases(), not the case itself; the case's name reaches a
// failure message through SCOPED_TRACE.
class FboFormats : public RenderCore, public ::testing::WithParamInterface<int> {};

std::vector<fmt_case> fmt_cases()
{
    // The two sets differ only in linear filtering, the property on which several rows turn.
    const unsigned sl = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR | QV_FMT_CAP_RENDERABLE |
                        QV_FMT_CAP_BLITTABLE;
    const unsigned s = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLITTABLE;
    auto f = [](const char *n, qv_fmt_type t, int c, int d, unsigned caps) {
        return qv_test_plain_fmt(n, t, c, d, caps);
    };
    // The order of a list is not its priority: the first row lists rgba8 first and still expects
    // rgba16f. The 4-component format is the anchor, and a narrower request falls back to the next
    // wider one, so with only rgba16f and rg16f one component gets rg16f and three get rgba16f. A
    // narrower format without filtering is refused next to a filterable anchor but taken when the
    // anchor cannot filter either. In the last row one format cannot be rendered to and the other
    // cannot be sampled, so neither counts.
    return {
        {"float first",
         {f("rgba8", QV_FMT_UNORM, 4, 8, sl), f("rgba16f", QV_FMT_FLOAT, 4, 16, sl),
          f("rgb16f", QV_FMT_FLOAT, 3, 16, sl), f("rg16f", QV_FMT_FLOAT, 2, 16, sl),
          f("r16f", QV_FMT_FLOAT, 1, 16, sl), f("r8", QV_FMT_UNORM, 1, 8, sl)},
         false,
         {nullptr, "r16f", "rg16f", "rgb16f", "rgba16f"}},
        {"low depth takes 8 bits",
         {f("rgba16f", QV_FMT_FLOAT, 4, 16, sl), f("r16f", QV_FMT_FLOAT, 1, 16, sl),
          f("rgba8", QV_FMT_UNORM, 4, 8, sl), f("rg8", QV_FMT_UNORM, 2, 8, sl),
          f("r8", QV_FMT_UNORM, 1, 8, sl)},
         true,
         {nullptr, "r8", "rg8", "rgba8", "rgba8"}},
        {"no 1-component: 2-component",
         {f("rgba16f", QV_FMT_FLOAT, 4, 16, sl), f("rg16f", QV_FMT_FLOAT, 2, 16, sl)},
         false,
         {nullptr, "rg16f", "rg16f", "rgba16f", "rgba16f"}},
        {"no 1- or 2-component: 3-component",
         {f("rgba16f", QV_FMT_FLOAT, 4, 16, sl), f("rgb16f", QV_FMT_FLOAT, 3, 16, sl)},
         false,
         {nullptr, "rgb16f", "rgb16f", "rgb16f", "rgba16f"}},
        {"only 4 components",
         {f("rgba16f", QV_FMT_FLOAT, 4, 16, sl)},
         false,
         {nullptr, "rgba16f", "rgba16f", "rgba16f", "rgba16f"}},
        {"narrower without linear filtering is not taken",
         {f("rgba16f", QV_FMT_FLOAT, 4, 16, sl), f("r16f", QV_FMT_FLOAT, 1, 16, s)},
         false,
         {nullptr, "rgba16f", "rgba16f", "rgba16f", "rgba16f"}},
        {"unfilterable float (row 2)",
         {f("rgba16f", QV_FMT_FLOAT, 4, 16, s), f("r16f", QV_FMT_FLOAT, 1, 16, s),
          f("rgba16", QV_FMT_UNORM, 4, 16, sl)},
         false,
         {nullptr, "r16f", "rgba16f", "rgba16f", "rgba16f"}},
        {"16-bit unorm before snorm",
         {f("rgba16s", QV_FMT_SNORM, 4, 16, sl), f("rgba16", QV_FMT_UNORM, 4, 16, sl)},
         false,
         {nullptr, "rgba16", "rgba16", "rgba16", "rgba16"}},
        {"low depth with 16-bit only: none",
         {f("rgba16f", QV_FMT_FLOAT, 4, 16, sl)},
         true,
         {nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"nothing renderable",
         {f("rgba8", QV_FMT_UNORM, 4, 8, QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR),
          f("rgba8r", QV_FMT_UNORM, 4, 8, QV_FMT_CAP_RENDERABLE)},
         false,
         {nullptr, nullptr, nullptr, nullptr, nullptr}},
    };
}

TEST_P(FboFormats, Table)
{
    // The table is built anew for each instance and the vector copied from, so the case must be
    // held by value.
    const fmt_case c = fmt_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    // A renderable target format the case may lack.
    std::vector<qv_fmt_t> formats = c.formats;
    // An integer format can be rendered to and so makes a valid target, yet no row expects it as
    // an intermediate. Adding it does not disturb the results of the table.
    formats.push_back(qv_test_plain_fmt("target8", QV_FMT_UINT, 4, 8,
                                        QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_SAMPLEABLE |
                                            QV_FMT_CAP_BLITTABLE));
    // Replaces the GPU from SetUp. It has to come before frame(), whose texture must live on the
    // new GPU.
    make_gpu(formats.data(), (int) formats.size());
    params.low_depth_fbos = c.low_depth;
    qv_frame t = frame(16, 16, true, "t", "target8");
    pass_state pass = new_pass(nullptr, t, &params);
    logs.clear();
    ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
    for (int n = 1; n <= 4; n++) {
        // gtest compares C strings by content here, but the entry may be null, so its name is read
        // only when there is one.
        const char *got = pass.fbofmt[n] ? pass.fbofmt[n]->name : nullptr;
        if (c.expect[n])
            EXPECT_STREQ(got, c.expect[n]) << n;
        else
            EXPECT_EQ(got, nullptr) << n;
    }
    const bool none = !c.expect[4];
    EXPECT_EQ(logs.find("Found no renderable FBO format! Most features disabled", QV_LOG_WARN) >= 0,
              none)
        << logs.dump();
    EXPECT_EQ(qv_render_has_error(&pass, QV_RENDER_ERR_FBO), none);
    qv_render_pass_cleanup(&pass);

    // Once the bit is set, no search runs and nothing is logged again; with
    // no_fbos neither.
    for (bool no_fbos : {false, true}) {
        // The first round stops the search through the error bit alone. The second clears that
        // bit, so that only no_fbos can be what stops it.
        if (!no_fbos)
            rr->errors |= QV_RENDER_ERR_FBO;
        else
            qv_renderer_reset_errors(rr, nullptr);
        params.no_fbos = no_fbos;
        pass = new_pass(nullptr, t, &params);
        logs.clear();
        ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
        EXPECT_EQ(pass.fbofmt[4], nullptr);
        EXPECT_EQ(logs.find_part("Found no renderable"), -1);
        qv_render_pass_cleanup(&pass);
    }
    // The caller's formats stay when it asks for no search.
    pass = new_pass(nullptr, t, &params);
    const qv_fmt mine = gpu->formats[0];
    // A marker in an entry the search would normally write; any format will do, since it is only
    // compared for identity afterwards.
    pass.fbofmt[2] = mine;
    pass_setup_opts keep;
    keep.find_formats = false;
    ASSERT_TRUE(qv_render_pass_setup(&pass, keep));
    EXPECT_EQ(pass.fbofmt[2], mine);
    qv_render_pass_cleanup(&pass);
}

// The range comes from the table's size, so a new row runs without any change here.
INSTANTIATE_TEST_SUITE_P(Core, FboFormats, ::testing::Range(0, (int) fmt_cases().size()));

// ---------------------------------------------------------------------------
// ICC slots

std::vector<uint8_t> srgb_profile()
{
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    // Little CMS reports the needed size when the buffer is null; the second call then fills a
    // buffer of exactly that size.
    cmsSaveProfileToMem(p, nullptr, &size);
    std::vector<uint8_t> data(size);
    cmsSaveProfileToMem(p, data.data(), &size);
    cmsCloseProfile(p);
    return data;
}

TEST_F(RenderCore, IccFailureIsNotRetriedForTheSameSignature)
{
    // Longer than the 128-byte header of an ICC profile, so it is refused for its contents and not
    // simply for being too short.
    const std::vector<uint8_t> junk(200, 0x5A);
    qv_frame f = frame(8, 8, false, "i");
    // The signature is made up, because the slot decides by it whether it has seen the profile
    // before. The test can thus present the same bytes as the same or as another profile.
    f.icc_profile = {junk.data(), junk.size(), 0x1234};
    qv_icc_params other = qv_icc_default_params;
    other.intent = 0;
    pass_state pass = new_pass(&f, frame(8, 8, true, "t"), &params);
    const char *warn = "Failed opening ICC profile... ignoring";

    EXPECT_EQ(qv_render_icc_update(&pass, &rr->icc_image, &pass.image), nullptr);
    EXPECT_EQ(logs.find(warn, QV_LOG_WARN) >= 0, true) << logs.dump();
    // The slot remembers the failure together with the signature. Without this flag a broken
    // profile would be parsed again, and the warning repeated, on every frame.
    EXPECT_TRUE(rr->icc_image.failed);
    logs.clear();
    params.icc_params = &other; // other params: still not retried
    EXPECT_EQ(qv_render_icc_update(&pass, &rr->icc_image, &pass.image), nullptr);
    EXPECT_EQ(logs.lines().size(), 0u) << logs.dump();

    // Another signature is opened afresh (and fails again).
    pass.image.icc_profile.signature = 0x5678;
    EXPECT_EQ(qv_render_icc_update(&pass, &rr->icc_image, &pass.image), nullptr);
    EXPECT_GE(logs.find(warn, QV_LOG_WARN), 0) << logs.dump();
    EXPECT_EQ(rr->icc_image.signature, 0x5678u);

    // No data: no slot, no message.
    logs.clear();
    // An image without a profile is the normal case, so it returns null quietly even though the
    // slot still remembers an earlier failure.
    pass.image.icc_profile = {};
    EXPECT_EQ(qv_render_icc_update(&pass, &rr->icc_image, &pass.image), nullptr);
    EXPECT_EQ(logs.find_part("ICC"), -1);
}

TEST_F(RenderCore, IccOpenReuseAndReopen)
{
    const std::vector<uint8_t> prof = srgb_profile();
    qv_frame f = frame(8, 8, false, "i");
    // Left unknown so that the primaries seen afterwards can only have come from the profile.
    f.color = qv_color_space_unknown;
    f.icc_profile = {prof.data(), prof.size(), 0x77};
    pass_state pass = new_pass(&f, frame(8, 8, true, "t"), &params);

    icc_cache *slot = qv_render_icc_update(&pass, &rr->icc_image, &pass.image);
    ASSERT_EQ(slot, &rr->icc_image) << logs.dump();
    qv_icc_object first = slot->icc;
    ASSERT_NE(first, nullptr);
    // The frame takes the profile's estimated space: sRGB's primaries.
    EXPECT_EQ(pass.image.color.primaries, first->csp.primaries);
    EXPECT_EQ(pass.image.color.primaries, QV_COLOR_PRIMARIES_BT_709);

    // Same signature, same params: the open object is kept.
    pass.image.color = qv_color_space_unknown;
    EXPECT_EQ(qv_render_icc_update(&pass, &rr->icc_image, &pass.image), slot);
    EXPECT_EQ(slot->icc, first);
    EXPECT_EQ(pass.image.color.primaries, QV_COLOR_PRIMARIES_BT_709);

    // Other params: reopened with them.
    qv_icc_params other = qv_icc_default_params;
    other.intent = 0;
    params.icc_params = &other;
    // The slot's address stays the same while the profile in it is reopened, so the pointer saved
    // in "first" must not be used from here on.
    EXPECT_EQ(qv_render_icc_update(&pass, &rr->icc_image, &pass.image), slot);
    EXPECT_EQ(slot->params.intent, 0);
    EXPECT_FALSE(slot->failed);
}

// ---------------------------------------------------------------------------
// Target-only path, acquire and release

TEST_F(RenderCore, TargetOnlyWithoutClearTouchesNothing)
{
    qv_frame t = frame(16, 16, true, "t");
    // With no image to draw and no clearing wanted there is nothing to do, so success comes
    // without even acquiring the target.
    params.no_target_clear = true;
    recording_gpu_clear(gpu);
    EXPECT_TRUE(qv_render_image(rr, nullptr, &t, &params));
    EXPECT_TRUE(cb.events.empty());
    EXPECT_TRUE(recording_gpu_calls(gpu).empty());
    // A malformed target is still refused, without acquiring it.
    t.num_planes = 9;
    EXPECT_FALSE(qv_render_image(rr, nullptr, &t, &params));
    EXPECT_TRUE(cb.events.empty());
    EXPECT_GE(logs.find_part("target->num_planes > 0 && target->num_planes <= 4"), 0);
}

TEST_F(RenderCore, TargetOnlyAcquiresAndChecksBeforeClearing)
{
    qv_frame t = frame(16, 16, true, "t");
    // Starts at -1 so that a callback that did not run cannot be mistaken for one that saw no
    // clears.
    int clears_at_acquire = -1;
    cb.on_acquire = [&] { clears_at_acquire = calls("tex_clear_ex"); };
    recording_gpu_clear(gpu);
    EXPECT_TRUE(qv_render_image(rr, nullptr, &t, nullptr));
    EXPECT_EQ(clears_at_acquire, 0);
    EXPECT_EQ(calls("tex_clear_ex"), 1);
    EXPECT_EQ(cb.events, (std::vector<std::string>{"acquire t", "release t"}));

    // An acquire that fails: no clear.
    cb.events.clear();
    cb.fail_acquire = "t";
    recording_gpu_clear(gpu);
    EXPECT_FALSE(qv_render_image(rr, nullptr, &t, nullptr));
    EXPECT_EQ(calls("tex_clear_ex"), 0);
    // No release follows: a frame whose acquire returned false does not count as held.
    EXPECT_EQ(cb.events, (std::vector<std::string>{"acquire t"}));

    // A target failing its checks is never cleared (and its plane count is
    // not trusted to index planes[]).
    cb.fail_acquire.clear();
    cb.events.clear();
    // Zero, just above the limit of 4, far above it, and negative. A loop over planes[] trusting
    // the larger counts would run off the array.
    for (int n : {0, 5, 1000, -1}) {
        qv_frame bad = t;
        bad.num_planes = n;
        recording_gpu_clear(gpu);
        logs.clear();
        EXPECT_FALSE(qv_render_image(rr, nullptr, &bad, nullptr));
        EXPECT_EQ(calls("tex_clear_ex"), 0) << n;
        EXPECT_GE(logs.find_part("target->num_planes > 0 && target->num_planes <= 4"), 0);
    }
    // The list was cleared before the loop, so this compares totals over all four bad targets. It
    // holds whether a target is refused before or after its acquire.
    EXPECT_EQ(count("acquire t"), count("release t"));
}

TEST_F(RenderCore, FailedAcquireReleasesThoseAcquiredBefore)
{
    qv_frame t = frame(16, 16, true, "t");
    qv_frame img = frame(16, 16, false, "img");
    qv_frame prev = frame(16, 16, false, "prev");
    qv_frame next = frame(16, 16, false, "next");
    // A field together with both neighbours is what makes YADIF need the frames before and after
    // this one.
    img.field = QV_FIELD_TOP;
    img.first_field = QV_FIELD_TOP;
    img.prev = &prev;
    img.next = &next;
    params.deinterlace_params = &qv_deinterlace_default_params; // YADIF

    // Acquires run target, image, previous, next. When one returns false, those before it are
    // released in reverse order and the failing frame itself is not. If next fails, the releases
    // are prev, img, t.
    struct {
        const char *fail;
        std::vector<std::string> events;
    } cases[] = {
        {"t", {"acquire t"}},
        {"img", {"acquire t", "acquire img", "release t"}},
        {"prev", {"acquire t", "acquire img", "acquire prev", "release img", "release t"}},
        {"next",
         {"acquire t", "acquire img", "acquire prev", "acquire next", "release prev",
          "release img", "release t"}},
    };
    for (const auto &c : cases) {
        cb.events.clear();
        cb.fail_acquire = c.fail;
        EXPECT_FALSE(qv_render_image(rr, &img, &t, &params)) << c.fail;
        EXPECT_EQ(cb.events, c.events) << c.fail;
    }

    // Without YADIF the neighbours are not acquired.
    params.deinterlace_params = nullptr;
    cb.events.clear();
    // Matches no frame's name, so from here on every acquire succeeds.
    cb.fail_acquire = "x";
    pass_state pass = new_pass(&img, t, &params);
    ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{})) << logs.dump();
    // The copy still points at the host's own frame, since nothing was acquired through it.
    EXPECT_EQ(pass.image.prev, &prev);
    qv_render_pass_cleanup(&pass);
    EXPECT_EQ(cb.events, (std::vector<std::string>{"acquire t", "acquire img", "release img",
                                                    "release t"}));

    // With YADIF the image copy points at the pass's copies, which the
    // callbacks receive; cleanup without the target keeps it acquired.
    params.deinterlace_params = &qv_deinterlace_default_params;
    cb.events.clear();
    pass = new_pass(&img, t, &params);
    ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
    // Acquire callbacks may change the frame they receive, so the pass works on its own copies and
    // the image has to point at those, not at the host's frames.
    EXPECT_EQ(pass.image.prev, &pass.prev);
    EXPECT_EQ(pass.image.next, &pass.next);
    // The second argument leaves out the target's release, for a caller that goes on using the
    // target after this pass.
    qv_render_pass_cleanup(&pass, false);
    EXPECT_EQ(cb.events.back(), "release img");
    EXPECT_EQ(count("release t"), 0);
    EXPECT_EQ(count("release next"), 1);

    // Mixing's passes: no target acquire, no image acquire or check.
    cb.events.clear();
    pass = new_pass(&img, t, &params);
    pass_setup_opts mix;
    // Cleanup mirrors these options: what the setup did not acquire is not released either, so the
    // event list stays empty.
    mix.acquire_target = false;
    mix.acquire_image = false;
    pass.image.num_planes = 1; // unchanged, but never checked either way
    ASSERT_TRUE(qv_render_pass_setup(&pass, mix));
    qv_render_pass_cleanup(&pass);
    EXPECT_TRUE(cb.events.empty());
    // An unchecked image still needs planes to place.
    pass = new_pass(&img, t, &params);
    // The regular frame checks are off in this mode, so this is caught by a check of its own with
    // its own message, not by the "Validation failed" text.
    pass.image.num_planes = 0;
    logs.clear();
    EXPECT_FALSE(qv_render_pass_setup(&pass, mix));
    EXPECT_GE(logs.find("Render pass image without planes", QV_LOG_ERROR), 0) << logs.dump();
}

// ---------------------------------------------------------------------------
// Geometry and colour defaults of the setup

TEST_F(RenderCore, CropRoundingRotationAndFlips)
{
    // The image is 100x50 and the target 128x64. In the first row the crop 0.4 to 100.6 rounds to
    // 0 to 101. The source follows at 100 / 100.2 pixels per target pixel, so its left edge
    // becomes (0 - 0.4) * 100 / 100.2. In the third row the crop -64 to 64 loses its left half, so
    // the source starts at 64 / 128 * 100 = 50. Flips in image and target on the same axis cancel;
    // a remaining one is stored in the destination.
    struct geo_case {
        qv_rect2df img_crop, dst_crop;
        int img_rot, dst_rot;
        // The difference brought into 0 to 3: 1 - 3 = -2 becomes 2, and -7 becomes 1, which also
        // swaps the destination's axes. The smallest int is a multiple of 4 and counts as 0, so 0
        // - 2 gives 2; subtracting before reducing would overflow there.
        int rotation;
        qv_rect2d dst;
        // The part of the source that matches the rounded and clamped destination, not the crop as
        // given. It is kept unflipped, as the flip lives in dst.
        qv_rect2df ref;
    } cases[] = {
        {{0, 0, 100, 50}, {0.4f, 0.4f, 100.6f, 50.6f}, 0, 0, 0, {0, 0, 101, 51},
         {-0.4f * 100 / 100.2f, -0.4f * 50 / 50.2f, 100.6f * 100 / 100.2f,
          50.6f * 50 / 50.2f}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, 0, {0, 0, 128, 64}, {0, 0, 100, 50}},
        // Clamped to the target: the source follows.
        {{0, 0, 100, 50}, {-64, 0, 64, 64}, 0, 0, 0, {0, 0, 64, 64}, {50, 0, 100, 50}},
        // One flipped crop: the destination is stored flipped.
        {{100, 0, 0, 50}, {0, 0, 128, 64}, 0, 0, 0, {128, 0, 0, 64}, {0, 0, 100, 50}},
        {{100, 50, 0, 0}, {0, 64, 128, 0}, 0, 0, 0, {128, 0, 0, 64}, {0, 0, 100, 50}},
        // Rotations: (image - target) mod 4.
        {{0, 0, 100, 50}, {0, 0, 128, 64}, 1, 3, 2, {128, 64, 0, 0}, {0, 0, 100, 50}},
        {{0, 0, 100, 50}, {0, 0, 128, 64}, 3, 1, 2, {128, 64, 0, 0}, {0, 0, 100, 50}},
        {{0, 0, 100, 50}, {0, 0, 128, 64}, 5, 1, 0, {0, 0, 128, 64}, {0, 0, 100, 50}},
        {{0, 0, 100, 50}, {0, 0, 128, 64}, -7, 0, 1, {0, 128, 64, 0}, {0, 0, 100, 50}},
        {{0, 0, 100, 50}, {0, 0, 128, 64}, std::numeric_limits<int>::min(), 2, 2,
         {128, 64, 0, 0}, {0, 0, 100, 50}},
    };
    for (const geo_case &c : cases) {
        qv_frame t = frame(128, 64, true, "t");
        qv_frame img = frame(100, 50, false, "i");
        img.crop = c.img_crop;
        t.crop = c.dst_crop;
        img.rotation = c.img_rot;
        t.rotation = c.dst_rot;
        pass_state pass = new_pass(&img, t, &params);
        ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{})) << logs.dump();
        EXPECT_EQ(pass.rotation, c.rotation);
        const qv_rect2d &d = pass.dst_rect;
        EXPECT_EQ(std::vector<int>({d.x0, d.y0, d.x1, d.y1}),
                  std::vector<int>({c.dst.x0, c.dst.y0, c.dst.x1, c.dst.y1}))
            << c.img_rot << " " << c.dst_crop.x0 << " " << c.img_crop.x0;
        const qv_rect2df &r = pass.ref_rect;
        // Compared with a tolerance, because the rounding correction goes through float
        // arithmetic.
        EXPECT_NEAR(r.x0, c.ref.x0, 1e-3);
        EXPECT_NEAR(r.y0, c.ref.y0, 1e-3);
        EXPECT_NEAR(r.x1, c.ref.x1, 1e-3);
        EXPECT_NEAR(r.y1, c.ref.y1, 1e-3);
        qv_render_pass_cleanup(&pass);
    }

    // Crops at the ends of the float range stay finite.
    for (float big : {3e38f, -3e38f}) {
        // The width 3e38 - (-3e38) = 6e38 is beyond the largest float, about 3.4e38, so computing
        // it in float would give infinity and spread into the source rectangle.
        qv_frame t = frame(128, 64, true, "t");
        qv_frame img = frame(100, 50, false, "i");
        img.crop = {-big, 0, big, 50};
        t.crop = {big, 0, -big, 64};
        pass_state pass = new_pass(&img, t, &params);
        ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
        EXPECT_TRUE(std::isfinite(pass.ref_rect.x0) && std::isfinite(pass.ref_rect.x1));
        // Taken as an absolute value, since the crops may leave the destination flipped; clamping
        // leaves the full target width.
        EXPECT_EQ(std::abs(pass.dst_rect.x1 - pass.dst_rect.x0), 128);
        qv_render_pass_cleanup(&pass);
    }

    // Target only: the target's own rotation, clamped and rounded.
    qv_frame t = frame(128, 64, true, "t");
    t.crop = {-5, 10.4f, 200, 30.6f};
    t.rotation = 1;
    pass_state pass = new_pass(nullptr, t, &params);
    ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
    // Without an image its rotation counts as 0, so the result is 0 - 1, which becomes 3.
    EXPECT_EQ(pass.rotation, 3);
    EXPECT_EQ(pass.src_ref, -1);
    const qv_rect2d &d = pass.dst_rect;
    // Rotated by 1: (y1, x0, y0, x1), clamped to 64 x 128.
    EXPECT_EQ(std::vector<int>({d.x0, d.y0, d.x1, d.y1}), std::vector<int>({31, 0, 10, 128}));
    qv_render_pass_cleanup(&pass);
}

TEST_F(RenderCore, DestinationUnderHalfAPixelRendersTargetOnly)
{
    qv_frame t = frame(64, 64, true, "t");
    qv_frame img = frame(32, 32, false, "i");
    // Both edges round to 10, which leaves a destination of width 0. That is not an error: the
    // image is still acquired and released, but nothing is drawn and the target is only cleared.
    t.crop = {10.1f, 0, 10.4f, 64};
    recording_gpu_clear(gpu);
    EXPECT_TRUE(qv_render_image(rr, &img, &t, &params)) << logs.dump();
    EXPECT_EQ(calls("tex_clear_ex"), 1);
    EXPECT_EQ(calls("pass_run"), 0);
    EXPECT_EQ(count("acquire i"), 1);
    EXPECT_EQ(count("release i"), 1);
    EXPECT_EQ(count("acquire t"), count("release t"));
}

TEST_F(RenderCore, ColourAndAlphaDefaults)
{
    std::vector<qv_fmt_t> formats = {
        qv_test_plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, all_caps),
        qv_test_plain_fmt("rgba16", QV_FMT_UNORM, 4, 16, all_caps),
        qv_test_plain_fmt("rgba16f", QV_FMT_FLOAT, 4, 16, all_caps),
    };
    make_gpu(formats.data(), (int) formats.size());

    // XYZ without a colour space: DCI-P3 and ST 428.
    qv_frame t = frame(64, 64, true, "t");
    qv_frame xyz = frame(64, 64, false, "x", "rgba16");
    xyz.repr.sys = QV_COLOR_SYSTEM_XYZ;
    xyz.color = qv_color_space_unknown;
    // Only three of the four mapped channels are in use now, so the image has no alpha and its
    // alpha mode must stay unknown.
    xyz.planes[0].components = 3;
    pass_state pass = new_pass(&xyz, t, &params);
    ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
    EXPECT_EQ(pass.image.color.primaries, QV_COLOR_PRIMARIES_DCI_P3);
    EXPECT_EQ(pass.image.color.transfer, QV_COLOR_TRANSFER_ST428);
    EXPECT_EQ(pass.image.repr.alpha, QV_ALPHA_UNKNOWN); // no alpha mapped
    EXPECT_EQ(pass.target.repr.alpha, QV_ALPHA_PREMULTIPLIED);
    qv_render_pass_cleanup(&pass);

    // Depths are given as sample depth, colour depth and shift. Unset values come from the
    // texture: 10-bit colour in a 16-bit sample gets the shift 16 - 10 = 6. A colour depth of 20
    // is cut to the sample's 16, while the given shift of 1 stays. When the host gives a sample
    // depth itself, the shift is left at 0, and a float format gets nothing filled in.
    struct bits_case {
        const char *fmt;
        qv_bit_encoding in, out;
    } cases[] = {
        {"rgba8", {0, 0, 0}, {8, 8, 0}},
        {"rgba16", {0, 10, 0}, {16, 10, 6}},
        {"rgba16", {0, 20, 1}, {16, 16, 1}},
        {"rgba16", {12, 10, 0}, {12, 10, 0}},
        {"rgba16f", {0, 10, 0}, {0, 10, 0}},
    };
    for (const bits_case &c : cases) {
        qv_frame img = frame(1024, 576, false, "i", c.fmt);
        img.repr.bits = c.in;
        // With unknown primaries the setup guesses from the frame size, so the image is 1024x576
        // and the expected value comes from the same helper with the same size.
        img.color.primaries = QV_COLOR_PRIMARIES_UNKNOWN;
        pass = new_pass(&img, t, &params);
        ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
        const qv_bit_encoding &b = pass.image.repr.bits;
        EXPECT_EQ(std::vector<int>({b.sample_depth, b.color_depth, b.bit_shift}),
                  std::vector<int>({c.out.sample_depth, c.out.color_depth, c.out.bit_shift}))
            << c.fmt;
        EXPECT_EQ(pass.image.color.primaries, qv_color_primaries_guess(1024, 576));
        EXPECT_EQ(pass.image.repr.alpha, QV_ALPHA_INDEPENDENT);
        qv_render_pass_cleanup(&pass);
    }
}

// ---------------------------------------------------------------------------
// The pass image

TEST_F(RenderCore, ImageToTextureAndShader)
{
    // Float vertex formats, which sampling needs for its coordinates.
    std::vector<qv_fmt_t> formats = {
        qv_test_plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, all_caps, "vec4", "rgba8"),
        qv_test_plain_fmt("rg32f", QV_FMT_FLOAT, 2, 32, QV_FMT_CAP_VERTEX, "vec2"),
        qv_test_plain_fmt("rgba32f", QV_FMT_FLOAT, 4, 32, QV_FMT_CAP_VERTEX, "vec4"),
    };
    make_gpu(formats.data(), (int) formats.size());
    // These are the only formats with vertex capability on this GPU, so the lookup by type and
    // component count has to land on them.
    EXPECT_EQ(rr->osd_attribs[0].fmt, qv_find_named_fmt(gpu, "rg32f"));
    EXPECT_EQ(rr->osd_attribs[2].fmt, qv_find_named_fmt(gpu, "rgba32f"));
    qv_frame t = frame(64, 64, true, "t");
    qv_frame img = frame(32, 32, false, "i");
    pass_state pass = new_pass(&img, t, &params);
    ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
    qv_render_frame_start(&pass);
    ASSERT_NE(pass.fbofmt[4], nullptr);

    img_state &im = pass.img;
    // The later stages normally fill this state; here it is set by hand to describe a 32x32 image
    // that exists as a texture.
    im.w = im.h = 32;
    im.comps = 4;
    im.tex = img.planes[0].texture;
    // An image that already is a texture comes back unchanged, with no copy and no pool slot used.
    EXPECT_EQ(qv_render_img_to_tex(&pass, &im, "tag"), img.planes[0].texture);

    qv_shader sh = qv_render_img_to_shader(&pass, &im);
    ASSERT_NE(sh, nullptr);
    // The image is held as a texture or as a shader, not as both, so converting moves it: one
    // field is cleared when the other is set. Asking again for the form it already has returns the
    // same object.
    EXPECT_EQ(im.tex, nullptr);
    EXPECT_EQ(im.sh, sh);
    EXPECT_EQ(qv_render_img_to_shader(&pass, &im), sh);

    qv_tex out = qv_render_img_to_tex(&pass, &im, "tag");
    ASSERT_NE(out, nullptr) << logs.dump();
    EXPECT_EQ(im.tex, out);
    EXPECT_EQ(im.sh, nullptr);
    EXPECT_STREQ(out->params.debug_tag, "tag");
    EXPECT_EQ(out->params.w, 32);
    qv_render_pass_cleanup(&pass);
}

TEST_F(RenderCore, FailedIntermediateKeepsTheErrorTexture)
{
    qv_frame t = frame(64, 64, true, "t");
    qv_frame img = frame(32, 32, false, "i");
    for (bool with_err_tex : {true, false}) {
        SCOPED_TRACE(with_err_tex);
        // The first round leaves the FBO error bit set, and with it the next setup would skip the
        // format search and leave no formats to lose.
        qv_renderer_reset_errors(rr, nullptr);
        pass_state pass = new_pass(&img, t, &params);
        ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
        qv_render_frame_start(&pass);
        img_state &im = pass.img;
        im.tex = img.planes[0].texture;
        im.w = 4096; // beyond the GPU's limit: no FBO can be made
        im.h = 32;
        im.comps = 4;
        // Turns the image into a shader first. Only then does asking for a texture need a new one,
        // and at 4096 wide that cannot be made.
        qv_render_img_to_shader(&pass, &im);
        im.err_tex = with_err_tex ? img.planes[0].texture : nullptr;
        im.err_msg = "stage failed";
        im.err_enum = QV_RENDER_ERR_DEBANDING;
        logs.clear();
        qv_tex got = qv_render_img_to_tex(&pass, &im, "tag");
        EXPECT_GE(logs.find("Failed creating FBO texture! Disabling advanced rendering..",
                            QV_LOG_ERROR),
                  0)
            << logs.dump();
        EXPECT_TRUE(qv_render_has_error(&pass, QV_RENDER_ERR_FBO));
        // Dropping all the formats keeps the rest of this pass from trying further intermediates;
        // the error bit does the same for later passes.
        for (int n = 0; n < 5; n++)
            EXPECT_EQ(pass.fbofmt[n], nullptr);
        // Exactly one of shader and texture.
        EXPECT_NE(im.tex == nullptr, im.sh == nullptr);
        // With a fallback texture, rendering goes on from the state before the failed stage.
        // Without one the shader is kept, so the image is not lost, and the call returns null.
        EXPECT_EQ(im.tex, with_err_tex ? img.planes[0].texture : nullptr);
        EXPECT_EQ(got, im.tex);
        EXPECT_EQ(im.err_tex, nullptr);
        EXPECT_EQ(im.err_msg, nullptr);
        qv_render_pass_cleanup(&pass);
    }
}

TEST_F(RenderCore, FailedDispatchContinuesFromTheErrorTexture)
{
    qv_frame t = frame(64, 64, true, "t");
    qv_frame img = frame(32, 32, false, "i");
    for (const char *msg : {"deband broke", (const char *) nullptr}) {
        // Without the reset, the debanding bit from the first round would satisfy the check in the
        // second even if nothing were reported.
        qv_renderer_reset_errors(rr, nullptr);
        pass_state pass = new_pass(&img, t, &params);
        ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
        qv_render_frame_start(&pass);
        img_state &im = pass.img;
        im.w = im.h = 32;
        im.comps = 4;
        // A shader without any output fails to dispatch.
        im.sh = qv_dispatch_begin(rr->dp);
        im.sh->failed = true;
        im.err_msg = msg;
        im.err_enum = QV_RENDER_ERR_DEBANDING;
        // The result of the stage before, from which the pass continues when this shader cannot
        // run.
        im.err_tex = img.planes[0].texture;
        logs.clear();
        qv_render_img_to_tex(&pass, &im, "tag");
        EXPECT_GE(logs.find(msg ? msg : "Failed dispatching intermediate pass!", QV_LOG_ERROR), 0)
            << logs.dump();
        // The blame goes to the stage named in err_enum. The FBO bit stays clear, because the
        // texture was available and only the dispatch failed, so other stages keep their
        // intermediates.
        EXPECT_TRUE(qv_render_has_error(&pass, QV_RENDER_ERR_DEBANDING));
        EXPECT_FALSE(qv_render_has_error(&pass, QV_RENDER_ERR_FBO));
        EXPECT_EQ(im.tex, img.planes[0].texture);
        EXPECT_EQ(im.sh, nullptr);
        // Cleared along with the texture, so a later failure is not charged to this stage again.
        EXPECT_EQ(im.err_enum, 0);
        qv_render_pass_cleanup(&pass);
    }
}

TEST_F(RenderCore, LogPlaneAndInfoForward)
{
    qv_plane p{};
    p.components = 3;
    p.component_mapping[0] = 1;
    p.component_mapping[1] = 2;
    p.component_mapping[2] = -1;
    img_state im{};
    im.rect = {0, 0.5f, 16, 8};
    // Sample depth, colour depth and shift, in that order; the log line prints the colour depth
    // first, as the used bits.
    im.repr.bits = {16, 10, 6};
    pass_state pass = new_pass(nullptr, qv_frame{}, &params);
    qv_render_log_plane(&pass, &p, QV_PLANE_CHROMA, &im);
    EXPECT_GE(logs.find("    Type: chroma", QV_LOG_TRACE), 0) << logs.dump();
    EXPECT_GE(logs.find("    Components: {1 2 -1}", QV_LOG_TRACE), 0);
    EXPECT_GE(logs.find("    Rect: {0.000000 0.500000} -> {16.000000 8.000000}", QV_LOG_TRACE), 0);
    EXPECT_GE(logs.find("    Bits: 10 (used) / 16 (sampled), shift 6", QV_LOG_TRACE), 0);
    // The mapping entries are still set, so this shows that the component count alone decides how
    // many are printed.
    p.components = 0;
    qv_render_log_plane(&pass, &p, QV_PLANE_INVALID, &im);
    EXPECT_GE(logs.find("    Components: (none)", QV_LOG_TRACE), 0);

    struct seen {
        std::vector<int> index;
        std::vector<const qv_dispatch_info *> pass;
        qv_render_stage stage;
    } s{};
    // The callback is a plain C function pointer, so the lambda may not capture anything and finds
    // its record through the private pointer.
    params.info_callback = [](void *priv, const qv_render_info *info) {
        auto *s = static_cast<seen *>(priv);
        s->index.push_back(info->index);
        s->pass.push_back(info->pass);
        s->stage = info->stage;
    };
    params.info_priv = &s;
    pass.info.stage = QV_RENDER_STAGE_BLEND;
    qv_dispatch_info d1{}, d2{};
    qv_render_info_forward(&pass, &d1);
    qv_render_info_forward(&pass, &d2);
    // The index counts the dispatches of a pass from 0 and is passed on before it is raised.
    EXPECT_EQ(s.index, (std::vector<int>{0, 1}));
    EXPECT_EQ(s.pass, (std::vector<const qv_dispatch_info *>{&d1, &d2}));
    EXPECT_EQ(s.stage, QV_RENDER_STAGE_BLEND);
    params.info_callback = nullptr;
    qv_render_info_forward(&pass, &d1);
    // Without a callback nothing is forwarded and the index stays at 2, the value after two
    // reported dispatches.
    EXPECT_EQ(pass.info.index, 2);
}

TEST_F(RenderCore, FrameStartResetsHooksAndInstallsTheCallback)
{
    int resets = 0;
    qv_hook h{};
    h.priv = &resets;
    h.reset = [](void *priv) { ++*static_cast<int *>(priv); };
    // The same hook is listed twice around a null entry. Two resets therefore mean the null was
    // skipped and the walk did not stop at it.
    const qv_hook *hooks[] = {&h, nullptr, &h};
    params.hooks = hooks;
    params.num_hooks = 3;
    pass_state pass = new_pass(nullptr, frame(8, 8, true, "t"), &params);
    ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
    qv_render_frame_start(&pass);
    EXPECT_EQ(resets, 2);
    // The dispatcher points at the pass, which is a local variable here. Cleanup has to take that
    // pointer back, or the next dispatch would report into a pass that no longer exists.
    EXPECT_EQ(rr->dp->info_priv, &pass);
    qv_render_pass_cleanup(&pass);
    // The dispatcher no longer points at the finished pass.
    EXPECT_EQ(rr->dp->info_priv, nullptr);
    // A NULL hook array with a count is skipped.
    params.hooks = nullptr;
    pass = new_pass(nullptr, frame(8, 8, true, "t"), &params);
    ASSERT_TRUE(qv_render_pass_setup(&pass, pass_setup_opts{}));
    qv_render_frame_start(&pass);
    qv_render_pass_cleanup(&pass);
}

// ---------------------------------------------------------------------------
// Bad host input

TEST_F(RenderCore, BadInputFailsWithItsText)
{
    recording_gpu_config ocfg = recording_gpu_default_config();
    ocfg.healthy = true;
    qv_gpu other = recording_gpu_create(logs.log(), ocfg);
    // Has a valid format and size and is wrong only in belonging to another GPU. The fixture does
    // not own it, so the end of the test destroys it by hand, before its GPU.
    qv_tex foreign = tex("rgba8", 16, 16, true, other);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    qv_overlay_part part{};
    part.dst = {0, 0, 4, 4};
    // A template without a texture and with one 4x4 part. The overlay rows copy it, repair what
    // they do not test and break one field.
    qv_overlay ov{};
    ov.tex = nullptr;
    ov.parts = &part;
    ov.num_parts = 1;

    using mut = std::function<void(qv_frame &img, qv_frame &t)>;
    // Each row takes two valid frames, changes them in one respect and names the condition that
    // has to appear in the log. The text is the condition as written in the check, so rewording a
    // check means changing it here too.
    struct bad_case {
        const char *text;
        mut m;
    } cases[] = {
        {"image->num_planes > 0 && image->num_planes <= 4", [](qv_frame &i, qv_frame &) { i.num_planes = 0; }},
        {"image->num_planes > 0 && image->num_planes <= 4", [](qv_frame &i, qv_frame &) { i.num_planes = 5; }},
        {"target->num_planes > 0 && target->num_planes <= 4", [](qv_frame &, qv_frame &t) { t.num_planes = -2; }},
        {"(image->planes[i]).texture", [](qv_frame &i, qv_frame &) { i.planes[0].texture = nullptr; }},
        {"qv_tex_of_gpu(gpu, (image->planes[i]).texture)",
         [&](qv_frame &i, qv_frame &) { i.planes[0].texture = foreign; }},
        {"qv_tex_of_gpu(gpu, (target->planes[i]).texture)",
         [&](qv_frame &, qv_frame &t) { t.planes[0].texture = foreign; }},
        {"isfinite((image->crop).x0) && isfinite((image->crop).y0) && isfinite((image->crop).x1) && isfinite((image->crop).y1)",
         [&](qv_frame &i, qv_frame &) { i.crop = {0, 0, nan, 16}; }},
        {"isfinite((image->crop).x0) && isfinite((image->crop).y0) && isfinite((image->crop).x1) && isfinite((image->crop).y1)",
         [&](qv_frame &i, qv_frame &) { i.crop = {-inf, 0, 16, 16}; }},
        {"isfinite((target->crop).x0) && isfinite((target->crop).y0) && isfinite((target->crop).x1) && isfinite((target->crop).y1)",
         [&](qv_frame &, qv_frame &t) { t.crop = {0, nan, 16, 16}; }},
        {"!((image->crop).x1 - (image->crop).x0) == !((image->crop).y1 - (image->crop).y0)",
         [](qv_frame &i, qv_frame &) { i.crop = {0, 0, 0, 5}; }},
        {"image->repr.sys >= QV_COLOR_SYSTEM_UNKNOWN && image->repr.sys <= QV_COLOR_SYSTEM_XYZ",
         [](qv_frame &i, qv_frame &) { i.repr.sys = 99; }},
        {"target->repr.levels >= QV_COLOR_LEVELS_UNKNOWN && target->repr.levels <= QV_COLOR_LEVELS_FULL",
         [](qv_frame &, qv_frame &t) { t.repr.levels = -1; }},
        {"image->repr.alpha >= QV_ALPHA_UNKNOWN && image->repr.alpha <= QV_ALPHA_PREMULTIPLIED",
         [](qv_frame &i, qv_frame &) { i.repr.alpha = 3; }},
        {"target->color.primaries >= QV_COLOR_PRIMARIES_UNKNOWN && target->color.primaries <= QV_COLOR_PRIMARIES_ACES_AP1",
         [](qv_frame &, qv_frame &t) { t.color.primaries = 18; }},
        {"image->color.transfer >= QV_COLOR_TRANSFER_UNKNOWN && image->color.transfer <= QV_COLOR_TRANSFER_S_LOG2",
         [](qv_frame &i, qv_frame &) { i.color.transfer = -3; }},
        {"image->lut_type >= QV_LUT_UNKNOWN && image->lut_type <= QV_LUT_CONVERSION",
         [](qv_frame &i, qv_frame &) { i.lut_type = (qv_lut_type) 9; }},
        {"image->field >= QV_FIELD_NONE && image->field <= QV_FIELD_BOTTOM",
         [](qv_frame &i, qv_frame &) { i.field = (qv_field) 7; }},
        {"image->first_field >= QV_FIELD_NONE && image->first_field <= QV_FIELD_BOTTOM",
         [](qv_frame &i, qv_frame &) { i.field = QV_FIELD_TOP; i.first_field = (qv_field) -4; }},
        {"(image->planes[i]).address_mode >= QV_TEX_ADDRESS_CLAMP && (image->planes[i]).address_mode <= QV_TEX_ADDRESS_MIRROR",
         [](qv_frame &i, qv_frame &) { i.planes[0].address_mode = (qv_tex_address_mode) 5; }},
        {"(image->planes[i]).component_mapping[c] >= QV_CHANNEL_NONE && (image->planes[i]).component_mapping[c] <= QV_CHANNEL_A",
         [](qv_frame &i, qv_frame &) { i.planes[0].component_mapping[2] = 1 << 30; }},
        {"qv_frame_plane_type(image, i) != QV_PLANE_INVALID",
         [](qv_frame &i, qv_frame &) {
             i.repr = qv_color_repr_sdtv;
             // Two channels that are both mapped to nothing leave no way to tell luma from chroma,
             // so the plane has no type. The YCbCr representation makes that matter.
             i.planes[0].components = 2;
             i.planes[0].component_mapping[0] = i.planes[0].component_mapping[1] = -1;
         }},
        {"target->overlays || !target->num_overlays",
         [](qv_frame &, qv_frame &t) { t.overlays = nullptr; t.num_overlays = 2; }},
        {"(target->overlays[i]).tex", [&](qv_frame &, qv_frame &t) { t.overlays = &ov; t.num_overlays = 1; }},
        {"(image->overlays[i]).parts || !(image->overlays[i]).num_parts",
         [&](qv_frame &i, qv_frame &) {
             // Static because the frame stores only a pointer to the overlay, which is read after
             // this lambda has returned. It is set again from the template on each run. The
             // texture comes from the image's own plane, so the texture checks pass and the test
             // gets as far as the parts.
             static qv_overlay o;
             o = ov;
             o.tex = i.planes[0].texture;
             o.parts = nullptr;
             i.overlays = &o;
             i.num_overlays = 1;
         }},
        {"qv_tex_of_gpu(gpu, (image->overlays[i]).tex)",
         [&](qv_frame &i, qv_frame &) {
             static qv_overlay o;
             o = ov;
             o.tex = foreign;
             i.overlays = &o;
             i.num_overlays = 1;
         }},
        {"(image->overlays[i]).mode >= QV_OVERLAY_NORMAL && (image->overlays[i]).mode <= QV_OVERLAY_MONOCHROME",
         [&](qv_frame &i, qv_frame &) {
             static qv_overlay o;
             o = ov;
             o.tex = i.planes[0].texture;
             // One field out of range on an otherwise complete overlay, so no earlier check can
             // hide this one.
             o.mode = (qv_overlay_mode) 4;
             i.overlays = &o;
             i.num_overlays = 1;
         }},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.text);
        qv_frame img = frame(16, 16, false, "i");
        qv_frame t = frame(16, 16, true, "t");
        // Applied after both frames are complete, so the row's change is the only thing wrong with
        // them.
        c.m(img, t);
        cb.events.clear();
        logs.clear();
        recording_gpu_clear(gpu);
        EXPECT_FALSE(qv_render_image(rr, &img, &t, &params));
        // The opening bracket marks the end of the condition, so a longer condition that merely
        // starts with the same text does not match.
        EXPECT_GE(logs.find_part(std::string("Validation failed: ") + c.text + " ("), 0)
            << logs.dump();
        // Refusal may come before or after an acquire; either way each acquire needs its release,
        // and the checks below make sure nothing was drawn or cleared first.
        EXPECT_EQ(count("acquire i"), count("release i"));
        EXPECT_EQ(count("acquire t"), count("release t"));
        EXPECT_EQ(calls("tex_clear_ex"), 0);
        EXPECT_EQ(calls("pass_run"), 0);
    }

    // NULL records.
    qv_frame t = frame(16, 16, true, "t");
    logs.clear();
    EXPECT_FALSE(qv_render_image(rr, &t, nullptr, &params));
    EXPECT_GE(logs.find("Cannot render without a target frame", QV_LOG_ERROR), 0);
    EXPECT_FALSE(qv_render_image(rr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(qv_render_image(nullptr, &t, &t, nullptr));

    qv_tex_destroy(other, &foreign);
    recording_gpu_destroy(&other);
}

// Finite crops far outside any texture (found by fuzzing: the rounded
// reference rectangle overflowed an int) render or fail cleanly; the
// sanitizer run catches any overflow.
TEST_F(RenderCore, HugeCropsStayInRange)
{
    // An int ends near 2.1e9, so -5.6e10 cannot be converted to one. The full-range crop has a
    // width of 6e38, which a float cannot hold. In the last crop neighbouring floats near 1e20 lie
    // about 8.8e12 apart, so adding 1e14 still gives a rectangle that is not empty.
    const qv_rect2df crops[] = {
        { -5.6e10f, 0, 16, 16 }, { 0, 0, 3e38f, 16 }, { -3e38f, -3e38f, 3e38f, 3e38f },
        { 1e20f, 1e20f, 1e20f + 1e14f, 1e20f + 1e14f },
    };
    for (const qv_rect2df &c : crops) {
        SCOPED_TRACE(c.x0);
        qv_frame img = frame(16, 16, false, "i");
        qv_frame t = frame(16, 16, true, "t");
        img.crop = c;
        // The result is ignored on purpose, as either outcome is acceptable. What must hold is
        // that every acquired image is released; the events are not cleared, so the counts are
        // running totals.
        qv_render_image(rr, &img, &t, &params);
        EXPECT_EQ(count("acquire i"), count("release i"));
        t.crop = c;
        // An all-zero crop means the whole image, so this second render tests the huge crop on the
        // target alone.
        img.crop = {};
        qv_render_image(rr, &img, &t, &params);
        img.crop = c;
        (void) qv_frame_is_cropped(&img);
    }
}

} // namespace
