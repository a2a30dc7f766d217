// Features that fail switch themselves off on every GPU: a failing hook is
// disabled by its signature and a failing weight-table scaler falls back to
// direct sampling, rendering goes on with the same pixels as without them,
// and qv_renderer_reset_errors brings them back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/renderer.h>

#include "conformance/render_fixture.h"

namespace {

// Every log line at trace level, kept for counting; warnings and worse also
// go to standard error.
struct log_capture {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;

    static void cb(void *priv, int level, const char *msg)
    {
        auto *self = static_cast<log_capture *>(priv);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->lines.emplace_back(level, msg);
        if (level <= QV_LOG_WARN)
            fprintf(stderr, "[log %d] %s\n", level, msg);
    }

    // Lines equal to `text` (or containing it, with `part`) at `max_level`
    // or more important.
    int count(const char *text, int max_level = QV_LOG_TRACE, bool part = false)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto &[level, line] : lines) {
            const bool match = part ? line.find(text) != std::string::npos : line == text;
            n += level <= max_level && match;
        }
        return n;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        lines.clear();
    }
};

// Largest absolute difference of two equally long float vectors; infinity
// when the lengths differ.
float max_diff(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.size() != b.size() || a.empty())
        return INFINITY;
    float m = 0.0f;
    for (size_t i = 0; i < a.size(); i++)
        m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

class RenderDegrade : public RenderTest {
protected:
    void SetUp() override
    {
        RenderTest::SetUp();
        if (IsSkipped() || !gpu)
            return;
        qv_log_params lp = {};
        lp.log_cb = log_capture::cb;
        lp.log_priv = &logs;
        lp.log_level = QV_LOG_TRACE;
        qv_log_update(log, &lp);
    }

    // A 12 x 10 full-range RGB frame of 8-bit planes: a hard-edged pattern,
    // on which weight-table filters ring and direct sampling does not.
    qv_frame source()
    {
        constexpr int w = 12, h = 10;
        HostPlane r(w, h, 1, 0), g(w, h, 1, 1), b(w, h, 1, 2);
        for (int j = 0; j < h; j++) {
            for (int i = 0; i < w; i++) {
                const bool on = ((i / 3) + (j / 3)) % 2;
                r.set(i, j, on ? 230 : 20);
                g.set(i, j, 16 * i + 10);
                b.set(i, j, on ? 40 : 200 - 15 * j);
            }
        }
        qv_color_repr repr = qv_color_repr_rgb;
        repr.bits.sample_depth = 8;
        repr.bits.color_depth = 8;
        return upload_frame({ r, g, b }, repr, qv_color_space_srgb);
    }

    // Renders the source into a fresh tw x th target with `renderer`; the
    // texels, empty when the render call failed.
    std::vector<float> render_with(qv_renderer renderer, const qv_render_params &params,
                                   int tw, int th)
    {
        const qv_frame image = source();
        const qv_frame target = target_frame(tw, th, qv_color_space_srgb, compare_format());
        if (!image.num_planes || !target.num_planes)
            return {};
        const bool ok = qv_render_image(renderer, &image, &target, &params);
        EXPECT_TRUE(ok) << "qv_render_image";
        return ok ? read_target(target) : std::vector<float>{};
    }

    // One code of the target when it has 8-bit components (a difference
    // below that may still round to the neighbouring code), else 0.
    float target_step() const { return suite_has_float_textures(gpu) ? 0.0f : 1.0f / 255; }

    // The same render in a renderer of its own, with no error bits.
    std::vector<float> reference(const qv_render_params &params, int tw, int th)
    {
        qv_renderer fresh = qv_renderer_create(log, gpu);
        EXPECT_TRUE(fresh);
        std::vector<float> out = render_with(fresh, params, tw, th);
        EXPECT_EQ(qv_renderer_get_errors(fresh).errors, 0) << "reference render";
        qv_renderer_destroy(&fresh);
        return out;
    }

    std::vector<uint64_t> disabled_hooks()
    {
        const qv_render_errors e = qv_renderer_get_errors(rr);
        return std::vector<uint64_t>(e.disabled_hooks, e.disabled_hooks + e.num_disabled_hooks);
    }

    log_capture logs;
};

// ---------------------------------------------------------------------------
// Hooks

// How a test hook fails, or that it does not.
enum hook_mode {
    HOOK_OK,          // returns QV_HOOK_SIG_NONE: the image stays as it is
    HOOK_FAILED,      // sets `failed`
    HOOK_NO_SHADER,   // claims a shader output but gives none
};

// A hook as a host writes it in C: a callback with private state.
struct hook_state {
    hook_mode mode = HOOK_FAILED;
    int calls = 0;
    unsigned stage = 0;
    bool got_input = false; // the renderer handed over the image as asked
};

qv_hook_result test_hook(void *priv, const qv_hook_run_params *params)
{
    hook_state *st = static_cast<hook_state *>(priv);
    st->calls++;
    st->stage = params->stage;
    st->got_input = params->sh || params->tex;
    qv_hook_result res = {};
    switch (st->mode) {
    case HOOK_OK:
        break;
    case HOOK_FAILED:
        res.failed = true;
        break;
    case HOOK_NO_SHADER:
        res.output = QV_HOOK_SIG_COLOR;
        res.components = 4;
        break;
    }
    return res;
}

qv_hook make_hook(hook_state *st, qv_hook_sig input, uint64_t signature)
{
    qv_hook h = {};
    h.stages = QV_HOOK_PREOUTPUT;
    h.input = input;
    h.priv = st;
    h.hook = test_hook;
    h.signature = signature;
    return h;
}

constexpr const char *hook_failed_line = "Failed executing hook, disabling";

struct hook_case {
    const char *name;
    qv_hook_sig input;
    hook_mode mode;
    float tolerance; // against the render without hook
};

const hook_case hook_cases[] = {
    { "no input, failed", QV_HOOK_SIG_NONE, HOOK_FAILED, 0.0f },
    { "shader input, failed", QV_HOOK_SIG_COLOR, HOOK_FAILED, 0.0f },
    // The image was drawn into a 16-bit float intermediate for the hook.
    { "texture input, failed", QV_HOOK_SIG_TEX, HOOK_FAILED, 1e-3f },
    { "shader input, shader output missing", QV_HOOK_SIG_COLOR, HOOK_NO_SHADER, 0.0f },
};

class RenderDegradeHooks : public RenderDegrade {};

TEST_P(RenderDegradeHooks, FailingHookIsDisabledUntilReset)
{
    constexpr int tw = 24, th = 20;
    const std::vector<float> plain = reference(qv_render_default_params, tw, th);
    ASSERT_FALSE(plain.empty());

    for (const hook_case &c : hook_cases) {
        SCOPED_TRACE(c.name);
        qv_renderer_reset_errors(rr, nullptr);
        logs.clear();
        constexpr uint64_t sig = 0xfeedc0de12345678ull;
        hook_state st;
        st.mode = c.mode;
        const qv_hook hook = make_hook(&st, c.input, sig);
        const qv_hook *hooks[] = { &hook };
        qv_render_params params = qv_render_default_params;
        params.hooks = hooks;
        params.num_hooks = 1;

        // First render: the hook runs once, fails, and is switched off; the
        // output is that of the render without it.
        std::vector<float> got = render_with(rr, params, tw, th);
        EXPECT_EQ(st.calls, 1);
        EXPECT_EQ(st.stage, (unsigned) QV_HOOK_PREOUTPUT);
        EXPECT_EQ(st.got_input, c.input != QV_HOOK_SIG_NONE);
        EXPECT_EQ(qv_renderer_get_errors(rr).errors, QV_RENDER_ERR_HOOKS);
        EXPECT_EQ(disabled_hooks(), std::vector<uint64_t>{ sig });
        EXPECT_EQ(logs.count(hook_failed_line, QV_LOG_ERROR), 1);
        EXPECT_LE(max_diff(got, plain), c.tolerance ? c.tolerance + target_step() : 0.0f);

        // Later renders skip it silently.
        got = render_with(rr, params, tw, th);
        EXPECT_EQ(st.calls, 1) << "a disabled hook ran";
        EXPECT_EQ(logs.count(hook_failed_line, QV_LOG_ERROR), 1);
        EXPECT_EQ(logs.count("Skipping hook 0 (0xfeedc0de12345678) stage 0x4000"), 1);
        EXPECT_EQ(qv_renderer_get_errors(rr).errors, QV_RENDER_ERR_HOOKS);
        EXPECT_LE(max_diff(got, plain), c.tolerance ? c.tolerance + target_step() : 0.0f);

        // Resetting its signature brings it back: it runs again, now
        // succeeding, and the renderer reports nothing.
        const qv_render_errors reset = { QV_RENDER_ERR_HOOKS, &sig, 1 };
        qv_renderer_reset_errors(rr, &reset);
        EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
        EXPECT_EQ(qv_renderer_get_errors(rr).num_disabled_hooks, 0);
        st.mode = HOOK_OK;
        got = render_with(rr, params, tw, th);
        EXPECT_EQ(st.calls, 2) << "the reset hook did not run again";
        EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
        EXPECT_LE(max_diff(got, plain), c.tolerance ? c.tolerance + target_step() : 0.0f);
    }
}

// Two failing hooks: each is disabled by its own signature, resetting one
// keeps the other off, and a NULL reset clears everything.
TEST_P(RenderDegradeHooks, ResetBySignatureKeepsOtherHooksDisabled)
{
    constexpr int tw = 24, th = 20;
    constexpr uint64_t sig_a = 0x1111, sig_b = 0x2222;
    hook_state a, b;
    const qv_hook ha = make_hook(&a, QV_HOOK_SIG_COLOR, sig_a);
    const qv_hook hb = make_hook(&b, QV_HOOK_SIG_NONE, sig_b);
    const qv_hook *hooks[] = { &ha, &hb };
    qv_render_params params = qv_render_default_params;
    params.hooks = hooks;
    params.num_hooks = 2;
    const std::vector<float> plain = reference(qv_render_default_params, tw, th);

    EXPECT_LE(max_diff(render_with(rr, params, tw, th), plain), 0.0f);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(logs.count(hook_failed_line, QV_LOG_ERROR), 2);
    EXPECT_EQ(disabled_hooks(), (std::vector<uint64_t>{ sig_a, sig_b }));

    // Only a comes back; the hooks bit stays for b.
    const qv_render_errors reset_a = { QV_RENDER_ERR_HOOKS, &sig_a, 1 };
    qv_renderer_reset_errors(rr, &reset_a);
    EXPECT_EQ(qv_renderer_get_errors(rr).errors, QV_RENDER_ERR_HOOKS);
    EXPECT_EQ(disabled_hooks(), std::vector<uint64_t>{ sig_b });
    a.mode = HOOK_OK;
    EXPECT_LE(max_diff(render_with(rr, params, tw, th), plain), 0.0f);
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(qv_renderer_get_errors(rr).errors, QV_RENDER_ERR_HOOKS);

    // The renderer's own list may be handed back to reset it.
    const qv_render_errors own = qv_renderer_get_errors(rr);
    qv_renderer_reset_errors(rr, &own);
    EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
    EXPECT_TRUE(disabled_hooks().empty());
    b.mode = HOOK_OK;
    EXPECT_LE(max_diff(render_with(rr, params, tw, th), plain), 0.0f);
    EXPECT_EQ(a.calls, 3);
    EXPECT_EQ(b.calls, 2);

    // Both failing again, then the hooks bit alone (no signatures) and a
    // NULL reset each clear the whole list.
    a.mode = b.mode = HOOK_FAILED;
    render_with(rr, params, tw, th);
    EXPECT_EQ(disabled_hooks().size(), 2u);
    const qv_render_errors all_hooks = { QV_RENDER_ERR_HOOKS, nullptr, 0 };
    qv_renderer_reset_errors(rr, &all_hooks);
    EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
    EXPECT_TRUE(disabled_hooks().empty());
    render_with(rr, params, tw, th);
    EXPECT_EQ(disabled_hooks().size(), 2u);
    qv_renderer_reset_errors(rr, nullptr);
    EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
    EXPECT_TRUE(disabled_hooks().empty());
    EXPECT_EQ(a.calls, 5);
    EXPECT_EQ(b.calls, 4);
}

// ---------------------------------------------------------------------------
// Scalers

double no_weight(const qv_filter_function *, double)
{
    return 1.0;
}

// A kernel that cannot make a weight table: it has no support.
const qv_filter_function zero_radius_fn = { false, { false, false }, no_weight, 0.0f, { 0, 0 },
                                            "zero radius" };
const qv_filter_config zero_radius = { &zero_radius_fn, nullptr, 0, 0, 0, false, "zero radius" };

struct scaler_case {
    const char *name;
    const qv_filter_config *upscaler;
    bool too_many_entries; // lut_entries beyond every texture dimension of the GPU
};

const scaler_case scaler_cases[] = {
    { "separable kernel without support", &zero_radius, false },
    { "separable table taller than any texture", &qv_filter_spline36, true },
    { "polar table wider than any texture", &qv_filter_ewa_lanczos, true },
};

constexpr const char *scaler_failed_line = "Failed dispatching scaler.. disabling";

class RenderDegradeScaler : public RenderDegrade {};

TEST_P(RenderDegradeScaler, FailingScalerFallsBackToDirectSampling)
{
    // 12 x 10 up to 30 x 25: both axes scale. No sigmoid or linear light, so
    // that the fallback and plain direct sampling see the same signal.
    constexpr int tw = 30, th = 25;
    constexpr float direct_tol = 1e-2f;
    qv_render_params base = qv_render_default_params;
    base.sigmoid_params = nullptr;
    base.no_linear_scaling = true;

    qv_render_params direct = base;
    direct.upscaler = nullptr;
    const std::vector<float> direct_ref = reference(direct, tw, th);
    ASSERT_FALSE(direct_ref.empty());

    const int max_dim = (int) std::max({ gpu->limits.max_tex_1d_dim, gpu->limits.max_tex_2d_dim,
                                         gpu->limits.max_tex_3d_dim });

    for (const scaler_case &c : scaler_cases) {
        SCOPED_TRACE(c.name);
        qv_renderer_reset_errors(rr, nullptr);
        logs.clear();

        qv_render_params good = base;
        good.upscaler = c.too_many_entries ? c.upscaler : &qv_filter_spline36;
        const std::vector<float> filtered_ref = reference(good, tw, th);
        // The filter differs from direct sampling on this pattern by far
        // more than the tolerance below.
        EXPECT_GT(max_diff(filtered_ref, direct_ref), 10 * direct_tol);

        qv_render_params bad = base;
        bad.upscaler = c.upscaler;
        if (c.too_many_entries)
            bad.lut_entries = max_dim + 1;

        // First frame: the scaler fails once, the frame is still rendered,
        // by direct sampling (through the scaler's intermediates, hence a
        // tolerance for the GPU's quantised filter weights).
        std::vector<float> got = render_with(rr, bad, tw, th);
        EXPECT_EQ(qv_renderer_get_errors(rr).errors, QV_RENDER_ERR_SAMPLING);
        EXPECT_EQ(logs.count(scaler_failed_line, QV_LOG_ERROR), 1);
        EXPECT_LE(max_diff(got, direct_ref), direct_tol);
        const int errors_first = logs.count("", QV_LOG_ERROR, true);

        // Second frame: direct sampling from the start, no second attempt
        // and not a single error line.
        got = render_with(rr, bad, tw, th);
        EXPECT_EQ(qv_renderer_get_errors(rr).errors, QV_RENDER_ERR_SAMPLING);
        EXPECT_EQ(logs.count(scaler_failed_line, QV_LOG_ERROR), 1) << "the scaler was retried";
        EXPECT_EQ(logs.count("", QV_LOG_ERROR, true), errors_first);
        EXPECT_LE(max_diff(got, direct_ref), direct_tol);

        // A reset makes the renderer try the filter again...
        const qv_render_errors reset = { QV_RENDER_ERR_SAMPLING, nullptr, 0 };
        qv_renderer_reset_errors(rr, &reset);
        EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
        got = render_with(rr, bad, tw, th);
        EXPECT_EQ(logs.count(scaler_failed_line, QV_LOG_ERROR), 2) << "not tried after the reset";
        EXPECT_EQ(qv_renderer_get_errors(rr).errors, QV_RENDER_ERR_SAMPLING);
        EXPECT_LE(max_diff(got, direct_ref), direct_tol);

        // ...and with usable settings it filters exactly as a renderer that
        // never failed.
        qv_renderer_reset_errors(rr, &reset);
        got = render_with(rr, good, tw, th);
        EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0);
        EXPECT_EQ(logs.count(scaler_failed_line, QV_LOG_ERROR), 2);
        EXPECT_EQ(max_diff(got, filtered_ref), 0.0f);
    }
}

QV_GPU_SUITE(RenderDegradeHooks);
QV_GPU_SUITE(RenderDegradeScaler);

} // namespace
