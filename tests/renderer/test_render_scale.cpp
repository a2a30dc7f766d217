// Main scaling and colour conversion of the renderer: the sampler choice, one
// scaling step on the test GPU, and whole renders with a trace-level log.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include <vorerovez/renderer.h>

#include "renderer/renderer_internal.h"
#include "support/glsl_compile.h"
#include "support/log_capture.h"
#include "support/test_fmt.h"
#include "support/test_gpu.h"

namespace {

// ---------------------------------------------------------------------------
// Sampler choice

enum tex_kind { NO_TEX, LINEAR_TEX, PLAIN_TEX };

// One row of the sampler table: a parameter preset with a tweak, the source rectangle and target
// size, and the sampler_info that must come out. `tweak` is a plain function pointer, so the
// lambdas in the table can capture nothing.
struct choice_case {
    const char *name;
    const qv_render_params *base;
    void (*tweak)(qv_render_params &p);
    qv_rect2df rect;
    int new_w, new_h;
    int usage;
    // Picks the format that src.tex reports. With NO_TEX the pointer stays null and the bicubic
    // rows turn on the intermediate format alone; with PLAIN_TEX a linear intermediate does not
    // bring the fast bicubic back.
    tex_kind tex;
    bool fbo;       // the pass has a 4-component intermediate format
    bool linear_fbo; // that format filters linearly
    int errors;
    // expected
    int type;
    // Compared by address. nullptr is a real expectation, not "don't care": it says that no filter
    // config was chosen at all.
    const qv_filter_config *config;
    // `dir` sums up the two axes: down wins over up, and up wins over no-op. 1280x1080 to 1920x720
    // goes up in x and down in y, so the whole step counts as down and takes the downscaler.
    int dir, dir_x, dir_y;
};

void no_tweak(qv_render_params &) {}

// Calls only the choice function, with bare structs in place of a GPU, so a row costs nothing to
// add and depends on no earlier row.
TEST(RenderScale, SamplerChoiceTable)
{
    const qv_fmt_t linear_fmt = qv_test_plain_fmt(
        "rgba16hf", QV_FMT_FLOAT, 4, 16,
        QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR | QV_FMT_CAP_RENDERABLE);
    // Differs from linear_fmt in the missing QV_FMT_CAP_LINEAR alone, so a different sampler in
    // otherwise equal rows can come from nothing else.
    const qv_fmt_t plain_fmt = qv_test_plain_fmt("rgba16hf_nolin", QV_FMT_FLOAT, 4, 16,
                                                 QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_RENDERABLE);
    const qv_fmt linear = &linear_fmt, plain = &plain_fmt;

    // A copy has the same contents but is not the exported config; the
    // oversampling kernel is known by its weight function, not by address.
    const qv_filter_config bicubic_copy = qv_filter_bicubic;
    // Both the config and its kernel are copied, so neither address matches the exported objects;
    // only the weight function inside the kernel is still the same.
    const qv_filter_function oversample_fn = qv_filter_function_oversample;
    qv_filter_config oversample_copy = qv_filter_oversample;
    oversample_copy.kernel = &oversample_fn;

    // Static, because a lambda without captures may name a static local but not an ordinary one.
    // Both must be assigned before the table is built, since its expected `config` column copies
    // their values at that point.
    static const qv_filter_config *s_bicubic_copy, *s_oversample_copy;
    s_bicubic_copy = &bicubic_copy;
    s_oversample_copy = &oversample_copy;

    const qv_render_params *def = &qv_render_default_params;
    const qv_render_params *fast = &qv_render_fast_params;
    const qv_rect2df r720 = {0, 0, 1280, 720};
    const qv_rect2df r1080 = {0, 0, 1920, 1080};

    // The ratio is target size over source size, per axis. 1920 over 1919.9999 is within 1e-7 of 1
    // and counts as no scaling, while 1000 to 1001 is 1.001 and counts as upscaling in y alone,
    // leaving dir_x at no-op. The flipped rectangle has a height of -720 and must still give
    // 1080/720 = 1.5, so the sign is ignored. Rows that end in SAMPLER_DIRECT for want of an
    // intermediate, or because of the sampling error bit, still report the filter that was asked
    // for.
    const std::vector<choice_case> cases = {
        {"almost-1920 is no scaling", def, no_tweak, {0, 0, 1919.9999f, 1080}, 1920, 1080,
         SAMPLER_SCALE_MAIN, NO_TEX, true, true, 0,
         SAMPLER_NEAREST, nullptr, SAMPLER_NOOP, SAMPLER_NOOP, SAMPLER_NOOP},
        {"equal sizes", def, no_tweak, r1080, 1920, 1080, SAMPLER_SCALE_MAIN, LINEAR_TEX, true,
         true, 0, SAMPLER_NEAREST, nullptr, SAMPLER_NOOP, SAMPLER_NOOP, SAMPLER_NOOP},
        {"1.00001 is scaling", def, no_tweak, {0, 0, 1000, 1000}, 1000, 1000 + 1, SAMPLER_SCALE_MAIN,
         NO_TEX, true, true, 0, SAMPLER_COMPLEX, &qv_filter_spline36, SAMPLER_UP, SAMPLER_NOOP,
         SAMPLER_UP},
        {"default upscale", def, no_tweak, r720, 1920, 1080, SAMPLER_SCALE_MAIN, NO_TEX, true,
         true, 0, SAMPLER_COMPLEX, &qv_filter_spline36, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"flipped source rect", def, no_tweak, {0, 720, 1280, 0}, 1920, 1080, SAMPLER_SCALE_MAIN,
         NO_TEX, true, true, 0, SAMPLER_COMPLEX, &qv_filter_spline36, SAMPLER_UP, SAMPLER_UP,
         SAMPLER_UP},
        {"default downscale", def, no_tweak, r1080, 1280, 720, SAMPLER_SCALE_MAIN, NO_TEX, true,
         true, 0, SAMPLER_COMPLEX, &qv_filter_mitchell, SAMPLER_DOWN, SAMPLER_DOWN, SAMPLER_DOWN},
        {"down beats up", def, no_tweak, {0, 0, 1280, 1080}, 1920, 720, SAMPLER_SCALE_MAIN, NO_TEX,
         true, true, 0, SAMPLER_COMPLEX, &qv_filter_mitchell, SAMPLER_DOWN, SAMPLER_UP,
         SAMPLER_DOWN},
        {"fast params upscale", fast, no_tweak, r720, 1920, 1080, SAMPLER_SCALE_MAIN, NO_TEX,
         true, true, 0, SAMPLER_DIRECT, nullptr, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"bicubic upscaler, linear fbo", def, [](qv_render_params &p) { p.upscaler = &qv_filter_bicubic; },
         r720, 1920, 1080, SAMPLER_SCALE_MAIN, NO_TEX, true, true, 0,
         SAMPLER_BICUBIC, &qv_filter_bicubic, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"bicubic upscaler, no_builtin_scalers", def,
         [](qv_render_params &p) { p.upscaler = &qv_filter_bicubic; p.no_builtin_scalers = true; },
         r720, 1920, 1080, SAMPLER_SCALE_MAIN, NO_TEX, true, true, 0,
         SAMPLER_COMPLEX, &qv_filter_bicubic, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"bicubic upscaler, texture without linear filtering", def,
         [](qv_render_params &p) { p.upscaler = &qv_filter_bicubic; },
         r720, 1920, 1080, SAMPLER_SCALE_MAIN, PLAIN_TEX, true, true, 0,
         SAMPLER_COMPLEX, &qv_filter_bicubic, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"bicubic upscaler, fbo without linear filtering", def,
         [](qv_render_params &p) { p.upscaler = &qv_filter_bicubic; },
         r720, 1920, 1080, SAMPLER_SCALE_MAIN, NO_TEX, true, false, 0,
         SAMPLER_COMPLEX, &qv_filter_bicubic, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"copy of bicubic is not the built-in", def,
         [](qv_render_params &p) { p.upscaler = s_bicubic_copy; },
         r720, 1920, 1080, SAMPLER_SCALE_MAIN, NO_TEX, true, true, 0,
         SAMPLER_COMPLEX, s_bicubic_copy, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"bilinear downscaler", def, [](qv_render_params &p) { p.downscaler = &qv_filter_bilinear; },
         r1080, 1280, 720, SAMPLER_SCALE_MAIN, NO_TEX, true, true, 0,
         SAMPLER_COMPLEX, &qv_filter_bilinear, SAMPLER_DOWN, SAMPLER_DOWN, SAMPLER_DOWN},
        {"bilinear downscaler, no widening", def,
         [](qv_render_params &p) { p.downscaler = &qv_filter_bilinear; p.no_downscale_widening = true; },
         r1080, 1280, 720, SAMPLER_SCALE_MAIN, NO_TEX, true, true, 0,
         SAMPLER_DIRECT, &qv_filter_bilinear, SAMPLER_DOWN, SAMPLER_DOWN, SAMPLER_DOWN},
        {"nearest upscaler, linear texture", def, [](qv_render_params &p) { p.upscaler = &qv_filter_nearest; },
         r720, 1920, 1080, SAMPLER_SCALE_MAIN, LINEAR_TEX, true, true, 0,
         SAMPLER_NEAREST, &qv_filter_nearest, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"nearest upscaler, texture without linear filtering", def,
         [](qv_render_params &p) { p.upscaler = &qv_filter_nearest; },
         r720, 1920, 1080, SAMPLER_SCALE_MAIN, PLAIN_TEX, true, true, 0,
         SAMPLER_DIRECT, &qv_filter_nearest, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"no fbo", def, no_tweak, r720, 1920, 1080, SAMPLER_SCALE_MAIN, NO_TEX, false, true, 0,
         SAMPLER_DIRECT, &qv_filter_spline36, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"sampling error bit", def, no_tweak, r720, 1920, 1080, SAMPLER_SCALE_MAIN, NO_TEX, true,
         true, QV_RENDER_ERR_SAMPLING, SAMPLER_DIRECT, &qv_filter_spline36, SAMPLER_UP, SAMPLER_UP,
         SAMPLER_UP},
        {"other error bits change nothing", def, no_tweak, r720, 1920, 1080, SAMPLER_SCALE_MAIN,
         NO_TEX, true, true, QV_RENDER_ERR_FBO | QV_RENDER_ERR_CONTRAST_RECOVERY,
         SAMPLER_COMPLEX, &qv_filter_spline36, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"oversample upscaler", def, [](qv_render_params &p) { p.upscaler = &qv_filter_oversample; },
         r720, 1920, 1080, SAMPLER_SCALE_MAIN, NO_TEX, true, true, 0,
         SAMPLER_OVERSAMPLE, &qv_filter_oversample, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"oversample kernel copy, no_builtin_scalers", def,
         [](qv_render_params &p) { p.upscaler = s_oversample_copy; p.no_builtin_scalers = true; },
         r720, 1920, 1080, SAMPLER_SCALE_MAIN, NO_TEX, true, true, 0,
         SAMPLER_OVERSAMPLE, s_oversample_copy, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"contrast never upscales", def, no_tweak, r720, 1920, 1080, SAMPLER_CONTRAST, LINEAR_TEX,
         true, true, 0, SAMPLER_DIRECT, nullptr, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"contrast downscales with bicubic", fast, no_tweak, r1080, 549, 309, SAMPLER_CONTRAST,
         LINEAR_TEX, true, true, 0, SAMPLER_COMPLEX, &qv_filter_bicubic, SAMPLER_DOWN, SAMPLER_DOWN,
         SAMPLER_DOWN},
        {"contrast bicubic without widening is the fast bicubic", def,
         [](qv_render_params &p) { p.no_downscale_widening = true; },
         r1080, 549, 309, SAMPLER_CONTRAST, LINEAR_TEX, true, true, 0,
         SAMPLER_BICUBIC, &qv_filter_bicubic, SAMPLER_DOWN, SAMPLER_DOWN, SAMPLER_DOWN},
        {"plane upscaler", def, [](qv_render_params &p) { p.plane_upscaler = &qv_filter_ewa_lanczos; },
         r720, 1920, 1080, SAMPLER_SCALE_PLANE, LINEAR_TEX, true, true, 0,
         SAMPLER_COMPLEX, &qv_filter_ewa_lanczos, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"plane upscaler ignored by the main scaler", def,
         [](qv_render_params &p) { p.plane_upscaler = &qv_filter_ewa_lanczos; },
         r720, 1920, 1080, SAMPLER_SCALE_MAIN, LINEAR_TEX, true, true, 0,
         SAMPLER_COMPLEX, &qv_filter_spline36, SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"plane use falls back to the main upscaler", def, no_tweak, r720, 1920, 1080,
         SAMPLER_SCALE_PLANE, LINEAR_TEX, true, true, 0, SAMPLER_COMPLEX, &qv_filter_spline36,
         SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
        {"plane downscaler", def, [](qv_render_params &p) { p.plane_downscaler = &qv_filter_gaussian; },
         r1080, 960, 540, SAMPLER_SCALE_PLANE, LINEAR_TEX, true, true, 0,
         SAMPLER_COMPLEX, &qv_filter_gaussian, SAMPLER_DOWN, SAMPLER_DOWN, SAMPLER_DOWN},
        {"chroma plane 2x upscale (4:2:0)", def, no_tweak, {0, 0, 960, 540}, 1920, 1080,
         SAMPLER_SCALE_PLANE, LINEAR_TEX, true, true, 0, SAMPLER_COMPLEX, &qv_filter_spline36,
         SAMPLER_UP, SAMPLER_UP, SAMPLER_UP},
    };

    // Only the size and the format are filled in. These textures belong to no GPU, so they may be
    // passed to the choice function but never sampled or destroyed.
    qv_tex_t lin_tex = {}, plain_tex = {};
    lin_tex.params.w = plain_tex.params.w = 1920;
    lin_tex.params.h = plain_tex.params.h = 1080;
    lin_tex.params.format = linear;
    plain_tex.params.format = plain;

    for (const choice_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so that the tweak cannot change the shared preset that later rows and other
        // tests start from.
        qv_render_params params = *c.base;
        c.tweak(params);

        // A zeroed renderer with nothing but its error bits set. QV_RENDER_ERR_SAMPLING is the bit
        // that must push the choice down to direct sampling.
        qv_renderer_t rr{};
        rr.errors = c.errors;
        pass_state pass{};
        pass.rr = &rr;
        pass.params = &params;
        const qv_fmt &fbo = c.linear_fbo ? linear : plain;
        // Without this loop the formats stay null, which is how a row says that the pass has no
        // intermediates. All component counts get the same format, because these sources leave
        // src.components at zero.
        if (c.fbo) {
            for (int i = 1; i <= 4; i++)
                pass.fbofmt[i] = fbo;
        }

        qv_sample_src src = {};
        src.tex = c.tex == LINEAR_TEX ? &lin_tex : c.tex == PLAIN_TEX ? &plain_tex : nullptr;
        src.rect = c.rect;
        src.new_w = c.new_w;
        src.new_h = c.new_h;

        const sampler_info info = qv_render_choose_sampler(&pass, &src, c.usage);
        EXPECT_EQ(info.type, c.type);
        // The usage must come back unchanged even when a plane falls back to the main upscaler;
        // only the filter is borrowed, not the identity of the step.
        EXPECT_EQ(info.usage, c.usage);
        EXPECT_EQ(info.dir, c.dir);
        EXPECT_EQ(info.dir_x, c.dir_x);
        EXPECT_EQ(info.dir_y, c.dir_y);
        // Address equality is what separates the built-in bicubic from the copy with the same
        // contents, so the table has to hold the very pointer that the parameters held.
        EXPECT_EQ(info.config, c.config);
    }
}

// ---------------------------------------------------------------------------
// A renderer on the recording test GPU with 16-bit float intermediates. The
// GPU accepts every pass and moves no data; what the renderer asked for is
// seen in the pass texts, the pool and the log.

constexpr unsigned all_caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE | QV_FMT_CAP_LINEAR |
                              QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLENDABLE | QV_FMT_CAP_BLITTABLE |
                              QV_FMT_CAP_HOST_READABLE;

// Owns the log, the GPU, the renderer and the textures, and is itself the hook object through
// which the GPU reports passes. Tests read its lists afterwards instead of looking at pixels. The
// GPU keeps a pointer to it, so it must stay where it was built.
struct render_env : test_gpu_hooks {
    // Declared first and so destroyed last: the GPU and the renderer are given this log, and the
    // destructor body tears them down while the log still exists.
    log_capture logs{QV_LOG_TRACE};
    // The GPU config points into this vector, so nothing may be added once the GPU has been
    // created.
    std::vector<qv_fmt_t> formats;
    qv_gpu gpu = nullptr;
    qv_renderer rr = nullptr;
    std::vector<qv_tex> texs;
    // Index i here and in vert_glsl means the same pass; the destructor relies on the two lists
    // having equal length.
    std::vector<std::string> pass_glsl;   // shader text of every pass created
    std::vector<std::string> vert_glsl;   // its vertex shader, empty for compute
    qv_glsl_version glsl_version = {};
    // Filled by info_cb alone, so it stays empty unless the render parameters carry that callback.
    // `runs` comes from the GPU hook and counts in both cases.
    std::vector<std::string> pass_descs;  // description of every pass run
    int runs = 0;

    render_env()
    {
        {
            formats.push_back(qv_test_plain_fmt("rgba16hf", QV_FMT_FLOAT, 4, 16, all_caps, "vec4",
                                                "rgba16f", 11));
            // The image format name is null here since GLSL has no rgb16f image format qualifier;
            // the formats with one, two and four components each name theirs.
            formats.push_back(qv_test_plain_fmt("rgb16hf", QV_FMT_FLOAT, 3, 16, all_caps, "vec3",
                                                nullptr, 12));
            formats.push_back(qv_test_plain_fmt("rg16hf", QV_FMT_FLOAT, 2, 16, all_caps, "vec2",
                                                "rg16f", 13));
            formats.push_back(qv_test_plain_fmt("r16hf", QV_FMT_FLOAT, 1, 16, all_caps, "float",
                                                "r16f", 14));
        }
        // The format of the source and target textures in the whole renders; the 16-bit float
        // formats above serve as intermediates.
        formats.push_back(qv_test_plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, all_caps, "vec4",
                                            "rgba8", 15));
        // Weight and colour tables and vertex attributes; not renderable, so
        // never an intermediate.
        constexpr unsigned table_caps = (all_caps & ~QV_FMT_CAP_RENDERABLE & ~QV_FMT_CAP_BLENDABLE) |
                                        QV_FMT_CAP_VERTEX;
        formats.push_back(qv_test_plain_fmt("r32f", QV_FMT_FLOAT, 1, 32, table_caps, "float",
                                            "r32f", 16));
        formats.push_back(qv_test_plain_fmt("rg32f", QV_FMT_FLOAT, 2, 32, table_caps, "vec2",
                                            "rg32f", 17));
        formats.push_back(qv_test_plain_fmt("rgba32f", QV_FMT_FLOAT, 4, 32, table_caps, "vec4",
                                            "rgba32f", 18));
        recording_gpu_config cfg = recording_gpu_default_config();
        // Taken after the last push_back. A later one could move the elements and leave the config
        // with a stale pointer.
        cfg.formats = formats.data();
        cfg.num_formats = (int) formats.size();
        cfg.quiet = true;
        cfg.healthy = true;
        cfg.no_timers = true;
        cfg.limits.max_tex_1d_dim = cfg.limits.max_tex_2d_dim = 4096;
        cfg.limits.max_tex_3d_dim = 512;
        cfg.limits.max_constants = SIZE_MAX;
        for (uint32_t &d : cfg.limits.max_dispatch)
            d = 65535;
        // Kept for the destructor, which must compile the recorded shaders against the version
        // that the GPU announced when they were generated.
        glsl_version = cfg.glsl;
        gpu = recording_gpu_create(logs.log(), cfg);
        // Hooks go in before the renderer exists, so a pass made while the renderer is being
        // created would be recorded too.
        recording_gpu_set_hooks(gpu, this);
        rr = qv_renderer_create(logs.log(), gpu);
    }

    // The checks run at the end of the test's own scope, so every test with a render_env also
    // proves that its shaders compile. In the table tests the env is declared after SCOPED_TRACE
    // and dies before it, so a compile failure still carries the row's name. EXPECT is needed
    // here: ASSERT returns from the function, which googletest does not support in a destructor.
    ~render_env() override
    {
        // Every pass the renderer asked for must compile.
        for (size_t i = 0; i < pass_glsl.size(); i++) {
            // pass_created stores an empty vertex shader for anything but a raster pass, so
            // emptiness alone tells the two kinds apart.
            const bool compute = vert_glsl[i].empty();
            EXPECT_TRUE(glsl_compiles(glsl_version, compute, false, pass_glsl[i]));
            if (!compute) {
                EXPECT_TRUE(glsl_compiles(glsl_version, false, true, vert_glsl[i]));
            }
        }
        // The renderer goes first because it holds objects made on the GPU, then the textures of
        // the tests, and the GPU last, when nothing created on it is left.
        qv_renderer_destroy(&rr);
        for (qv_tex &t : texs)
            qv_tex_destroy(gpu, &t);
        recording_gpu_destroy(&gpu);
    }

    bool pass_created(qv_gpu, int, const qv_pass_params &, qv_pass_params &copy) override
    {
        // Copies the text into strings owned by the env, so the lists do not depend on how long
        // the GPU keeps the parameters. A null shader still adds an empty entry, which keeps both
        // lists in step.
        pass_glsl.emplace_back(copy.glsl_shader ? copy.glsl_shader : "");
        vert_glsl.emplace_back(copy.type == QV_PASS_RASTER && copy.vertex_shader
                                   ? copy.vertex_shader : "");
        return true;
    }

    void pass_ran(qv_gpu, int, const qv_pass_params &, const qv_pass_run_params &) override
    {
        // Counts runs, not creations: a pass that is created once and run twice gives one entry in
        // pass_glsl and two here.
        runs++;
    }

    // A static function, because the callback is a plain function pointer; the env travels through
    // `priv`.
    static void info_cb(void *priv, const qv_render_info *info)
    {
        auto *env = static_cast<render_env *>(priv);
        // Each link in the chain may be null. Such a pass still adds an empty description below,
        // so the list length matches the number of callbacks.
        const char *d = info->pass && info->pass->shader ? info->pass->shader->description : nullptr;
        env->pass_descs.emplace_back(d ? d : "");
    }

    // Creates a texture with every use switched on, so one helper serves for sources and targets.
    // The env destroys it at the end, so callers must not.
    qv_tex tex(const char *fmt, int w, int h)
    {
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        // Looked up by name among the formats registered in the constructor; any other name has
        // nothing to match.
        tp.format = qv_find_named_fmt(gpu, fmt);
        tp.sampleable = true;
        tp.renderable = true;
        tp.storable = true;
        tp.blit_src = tp.blit_dst = true;
        qv_tex t = qv_tex_create(gpu, &tp);
        texs.push_back(t);
        return t;
    }

    // Wraps a texture as a one-plane RGB frame. Three components are mapped even though the
    // textures have four, so the frame carries no alpha.
    qv_frame frame(qv_tex t, const qv_color_space &csp)
    {
        qv_frame f = {};
        f.num_planes = 1;
        f.planes[0].texture = t;
        f.planes[0].components = 3;
        for (int i = 0; i < 3; i++)
            f.planes[0].component_mapping[i] = i;
        f.repr = qv_color_repr_rgb;
        f.color = csp;
        return f;
    }

    // Pool textures of exactly this size and component count.
    int pooled(int w, int h, int comps) const
    {
        int n = 0;
        for (qv_tex t : rr->fbos) {
            // The size must match exactly. A pool texture that is merely big enough is not
            // counted, which lets the tests tell a 64-wide intermediate from a 32-wide one.
            if (t && t->params.w == w && t->params.h == h &&
                t->params.format->num_components == comps)
                n++;
        }
        return n;
    }

    // Counts passes whose text holds `part`, each at most once however often it occurs.
    // convert_env::count is the one that counts occurrences within a single pass.
    int glsl_with(const char *part) const
    {
        int n = 0;
        for (const std::string &g : pass_glsl)
            n += g.find(part) != std::string::npos;
        return n;
    }

    // Forgets the log, the descriptions and the run count. The shader texts stay, since the
    // destructor still has to compile them, so glsl_with goes on counting passes from before the
    // call. The renderer's error bits and its pool stay too, and that is what the second-frame
    // checks build on.
    void clear()
    {
        logs.clear();
        pass_descs.clear();
        runs = 0;
    }
};

// A pass state for calling the scaling step directly.
struct manual_pass {
    // A reference, so the env has to be declared before the manual_pass and outlive it.
    render_env &env;
    // Own copy that pass.params points to. A copied manual_pass would still point into the
    // original, so objects of this type must be built in place.
    qv_render_params params;
    pass_state pass{};
    // Indexed by component count, so entry 0 stays null.
    qv_fmt fmts[5] = {};

    manual_pass(render_env &e, const qv_render_params &p) : env(e), params(p)
    {
        // A root allocation for the pass, released in the destructor. The other pointers in the
        // pass are borrowed from the env or from this object.
        pass.tmp = qv_alloc(nullptr, 1);
        pass.rr = env.rr;
        pass.params = &params;
        for (int c = 1; c <= 4; c++) {
            // Asks for filtering and rendering together. The 32-bit table formats lack the render
            // capability, so they cannot come back from this search.
            fmts[c] = qv_find_fmt(env.gpu, QV_FMT_FLOAT, c, 16, 0,
                                  (qv_fmt_caps) (QV_FMT_CAP_LINEAR | QV_FMT_CAP_RENDERABLE));
            pass.fbofmt[c] = fmts[c];
        }
        // Comes last in the set-up, when the renderer, the parameters and the formats are already
        // in the pass.
        qv_render_frame_start(&pass);
    }

    ~manual_pass() { qv_free(pass.tmp); }

    // Scales `src` into a fresh target of its output size; true when the
    // final pass ran.
    bool scale(const qv_sample_src &src, int usage)
    {
        // The shader begun here is the final pass. The scaler adds its sampling code to it and may
        // first run a pass of its own into a pool texture, as the vertical half of a separable
        // filter does. Finishing the shader then draws it into `out`.
        qv_shader sh = qv_dispatch_begin(env.rr->dp);
        qv_tex out = env.tex("rgba16hf", src.new_w, src.new_h);
        qv_render_dispatch_scaler(&pass, sh, env.rr->main_scalers, usage, out, &src);
        qv_dispatch_params dp = {};
        dp.shader = &sh;
        dp.target = out;
        // Finishing takes the shader by address and ends its life in the dispatcher, so `sh` must
        // not be used after this.
        return qv_dispatch_finish(env.rr->dp, &dp);
    }
};

// Scaling in both directions with a separable filter takes two passes. The sizes are chosen so
// that the width of the texture (64), of the rectangle (32) and of the output (48) all differ and
// an intermediate of the wrong width shows at once.
TEST(RenderScale, TwoPassSeparableKeepsTheWholeTextureWidth)
{
    render_env env;
    ASSERT_TRUE(env.rr);
    manual_pass mp(env, qv_render_default_params);
    qv_tex src_tex = env.tex("rgba16hf", 64, 32);

    qv_sample_src src = {};
    src.tex = src_tex;
    src.rect = {8, 4, 40, 20}; // 32 x 16 of a 64-wide texture
    // The intermediate must follow this count, not the four components of the texture itself; the
    // pool check below looks for exactly two.
    src.components = 2;
    src.new_w = 48;
    src.new_h = 24;
    // Asks for the choice first, so that a wrong filter is reported as such and not as an odd
    // number of passes. 48/32 and 24/16 are both 1.5, an upscale on both axes.
    const sampler_info info = qv_render_choose_sampler(&mp.pass, &src, SAMPLER_SCALE_MAIN);
    EXPECT_EQ(info.type, SAMPLER_COMPLEX);
    EXPECT_EQ(info.config, &qv_filter_spline36);
    ASSERT_TRUE(mp.scale(src, SAMPLER_SCALE_MAIN)) << env.logs.dump();

    // The vertical pass renders the whole texture width at the new height,
    // with the source's component count; the horizontal pass reads it.
    EXPECT_EQ(env.pooled(64, 24, 2), 1);
    // A first pass cropped to the rectangle would leave a 32 x 24 texture instead; its absence
    // shows that the crop in x is left to the second pass.
    EXPECT_EQ(env.pooled(32, 24, 2), 0);
    EXPECT_EQ(env.runs, 2);
    // Equal to the run count: each of the two passes was created once and run once.
    ASSERT_EQ(env.pass_glsl.size(), 2u) << env.logs.dump();
    for (const std::string &g : env.pass_glsl)
        EXPECT_NE(g.find("qv_shader_sample_ortho"), std::string::npos) << g;
    // find gives -1 when no message matches. Without this check a fallback to direct sampling
    // could pass unnoticed.
    EXPECT_EQ(env.logs.find("Failed dispatching scaler.. disabling"), -1) << env.logs.dump();
    EXPECT_FALSE(qv_renderer_get_errors(env.rr).errors & QV_RENDER_ERR_SAMPLING);
}

// Steps that fit into one pass. A separable filter needs its second pass only when both axes
// change; polar, fast bicubic and oversampling handle both axes in a single shader.
TEST(RenderScale, OneAxisAndBuiltinSteps)
{
    struct step_case {
        const char *name;
        const qv_filter_config *up;
        qv_rect2df rect;
        int new_w, new_h;
        int runs;
        const char *glsl; // a text the final pass must hold
    };
    // The source is 32 x 16 in each row. 48 x 16 changes x only and 32 x 40 changes y only, so
    // both stay at one pass even with spline36; at 32 x 16 the filter is not used at all and the
    // text must be that of direct sampling.
    const step_case cases[] = {
        {"separable horizontal only", &qv_filter_spline36, {0, 0, 32, 16}, 48, 16, 1,
         "qv_shader_sample_ortho"},
        {"separable vertical only", &qv_filter_spline36, {0, 0, 32, 16}, 32, 40, 1,
         "qv_shader_sample_ortho"},
        {"polar in one pass", &qv_filter_ewa_lanczos, {0, 0, 32, 16}, 48, 24, 1, "polar"},
        {"fast bicubic", &qv_filter_bicubic, {0, 0, 32, 16}, 48, 24, 1, "bicubic"},
        {"oversample", &qv_filter_oversample, {0, 0, 32, 16}, 48, 24, 1, "oversample"},
        {"no scaling", &qv_filter_spline36, {0, 0, 32, 16}, 32, 16, 1, "qv_shader_sample_direct"},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new env for each row, so the run count and the shader list start from zero and no
        // sampler state carries over from the previous filter.
        render_env env;
        qv_render_params params = qv_render_default_params;
        params.upscaler = c.up;
        manual_pass mp(env, params);
        qv_sample_src src = {};
        src.tex = env.tex("rgba16hf", 32, 16);
        src.rect = c.rect;
        src.new_w = c.new_w;
        src.new_h = c.new_h;
        ASSERT_TRUE(mp.scale(src, SAMPLER_SCALE_MAIN)) << env.logs.dump();
        EXPECT_EQ(env.runs, c.runs);
        ASSERT_FALSE(env.pass_glsl.empty());
        // The last pass created is the one that scale() finished. Any helper pass would come
        // earlier in the list.
        EXPECT_NE(env.pass_glsl.back().find(c.glsl), std::string::npos) << env.pass_glsl.back();
        EXPECT_EQ(env.logs.find("Failed dispatching scaler.. disabling"), -1) << env.logs.dump();
    }
}

// A separable config without a kernel cannot make its weight table.
const qv_filter_config broken_filter = {nullptr, nullptr, 0, 0, 0, false, "broken"};

// A filter that cannot be set up must cost one error message and no more. The sampling error bit
// stays in the renderer, and the choice function reads it on the next step.
TEST(RenderScale, FailingScalerFallsBackToDirectOnce)
{
    render_env env;
    qv_render_params params = qv_render_default_params;
    params.upscaler = &broken_filter;
    manual_pass mp(env, params);
    qv_sample_src src = {};
    src.tex = env.tex("rgba16hf", 32, 16);
    src.new_w = 48;
    src.new_h = 24;

    // The result is left unchecked: this step is judged by its log message and the error bit it
    // leaves behind.
    mp.scale(src, SAMPLER_SCALE_MAIN);
    const int msg = env.logs.find("Failed dispatching scaler.. disabling", QV_LOG_ERROR);
    EXPECT_NE(msg, -1) << env.logs.dump();
    EXPECT_TRUE(qv_renderer_get_errors(env.rr).errors & QV_RENDER_ERR_SAMPLING);
    // The same source and parameters as before, scaled by 1.5 and still naming the broken filter,
    // now give direct sampling because of the error bit alone.
    EXPECT_EQ(qv_render_choose_sampler(&mp.pass, &src, SAMPLER_SCALE_MAIN).type, SAMPLER_DIRECT);

    // The next step samples directly without trying the filter again.
    env.clear();
    EXPECT_TRUE(mp.scale(src, SAMPLER_SCALE_MAIN)) << env.logs.dump();
    EXPECT_EQ(env.logs.find("Failed dispatching scaler.. disabling"), -1) << env.logs.dump();
    // One pass and no new message: direct sampling needs no intermediate, so nothing is left of
    // the filter's two-pass path.
    EXPECT_EQ(env.runs, 1);
    ASSERT_EQ(env.pass_descs.size(), 0u); // no info callback without render params' callback
}

// ---------------------------------------------------------------------------
// Whole renders

struct render_case_env : render_env {
    // Tests change this before calling render(). It persists between calls, so a second render
    // uses the same settings.
    qv_render_params params = qv_render_default_params;

    bool render(int src_w, int src_h, int dst_w, int dst_h, const qv_color_space &src_csp,
                const qv_color_space &dst_csp = qv_color_space_srgb)
    {
        // Each call makes fresh textures for source and target, while the renderer with its error
        // bits and pool carries over. Both are 8-bit RGB frames and differ in size and colour
        // only.
        qv_frame image = frame(tex("rgba8", src_w, src_h), src_csp);
        qv_frame target = frame(tex("rgba8", dst_w, dst_h), dst_csp);
        // Set on each call and not in the constructor, because tests assign a whole preset to
        // `params`, which would wipe the callback.
        params.info_callback = info_cb;
        params.info_priv = this;
        return qv_render_image(rr, &image, &target, &params);
    }
};

TEST(RenderScale, SkipMessages)
{
    struct skip_case {
        const char *name;
        const qv_render_params *base;
        bool no_fbos;
        int src_w, src_h;
        const char *msg;
    };
    const skip_case cases[] = {
        {"same size", &qv_render_default_params, false, 640, 360,
         "Skipping main scaler (would be no-op)"},
        {"fast params upscale", &qv_render_fast_params, false, 320, 180,
         "Skipping main scaler (free sampling)"},
        {"no fbos", &qv_render_default_params, true, 320, 180, "Skipping main scaler (no FBOs)"},
    };
    const char *all[] = {"Skipping main scaler (would be no-op)",
                         "Skipping main scaler (free sampling)", "Skipping main scaler (no FBOs)"};
    for (const skip_case &c : cases) {
        SCOPED_TRACE(c.name);
        render_case_env env;
        // The preset has to be assigned before no_fbos, or it would overwrite the flag.
        env.params = *c.base;
        env.params.no_fbos = c.no_fbos;
        EXPECT_TRUE(env.render(c.src_w, c.src_h, 640, 360, qv_color_space_srgb))
            << env.logs.dump();
        for (const char *m : all) {
            if (m == c.msg)
                EXPECT_NE(env.logs.find(m, QV_LOG_TRACE), -1) << env.logs.dump();
            else
                EXPECT_EQ(env.logs.find(m), -1) << m;
        }
        // Skipping the scaler takes no scaler pass.
        EXPECT_EQ(env.glsl_with("qv_shader_sample_ortho"), 0);
    }
}

// An SDR image scaled up by 2 on both axes, from 320x180 to 640x360, with the default parameters.
// The kernel must work on sigmoidised light, so one pass applies the curve and one undoes it.
TEST(RenderScale, SdrUpscaleLinearisesAndSigmoidises)
{
    render_case_env env;
    ASSERT_TRUE(env.render(320, 180, 640, 360, qv_color_space_srgb)) << env.logs.dump();
    EXPECT_EQ(env.glsl_with("// qv_shader_sigmoidize"), 1) << env.logs.dump();
    EXPECT_EQ(env.glsl_with("// qv_shader_unsigmoidize"), 1);
    // The pass that reads the image ends in sigmoidised linear light, so
    // both steps sit in the pass that the scaler samples.
    int read_pass = -1;
    // Finds the pass by a marker in its shader text. Should several passes carry it, the last one
    // is kept.
    for (size_t i = 0; i < env.pass_glsl.size(); i++) {
        if (env.pass_glsl[i].find("pass_read_image") != std::string::npos)
            read_pass = (int) i;
    }
    ASSERT_NE(read_pass, -1);
    const std::string &g = env.pass_glsl[read_pass];
    const size_t lin = g.find("// qv_shader_linearize"), sig = g.find("// qv_shader_sigmoidize");
    // Both texts must be present before their order is compared: a missing one gives npos, the
    // largest size_t, and would make the comparison meaningless.
    ASSERT_NE(lin, std::string::npos) << g;
    ASSERT_NE(sig, std::string::npos) << g;
    // The sigmoid curve works on linear values, so the transfer function has to be undone earlier
    // in the same shader.
    EXPECT_LT(lin, sig);
    // spline36 separable: vertical pass plus horizontal in the output.
    EXPECT_EQ(env.glsl_with("qv_shader_sample_ortho"), 2);
}

// The same 2x upscale with an HDR source: the kernel works on the encoded values, so neither the
// sigmoid nor its inverse may appear in any pass.
TEST(RenderScale, HdrUpscaleStaysNonLinear)
{
    render_case_env env;
    ASSERT_TRUE(env.render(320, 180, 640, 360, qv_color_space_hdr10)) << env.logs.dump();
    EXPECT_EQ(env.glsl_with("// qv_shader_sigmoidize"), 0);
    EXPECT_EQ(env.glsl_with("// qv_shader_unsigmoidize"), 0);
    for (const std::string &g : env.pass_glsl) {
        // Only the passes that read the image are checked, because colour mapping in later passes
        // may linearise for its own purposes.
        if (g.find("pass_read_image") != std::string::npos) {
            EXPECT_EQ(g.find("// qv_shader_linearize"), std::string::npos) << g;
        }
    }
    // The main scaler's two passes and the two of the contrast-recovery
    // downscale (bicubic, separable).
    EXPECT_EQ(env.glsl_with("qv_shader_sample_ortho"), 4);
}

// Halving the size, from 1280x720 to 640x360, averages light and so wants linear values, but the
// sigmoid belongs to upscaling and must be absent.
TEST(RenderScale, SdrDownscaleLinearisesWithoutSigmoid)
{
    render_case_env env;
    ASSERT_TRUE(env.render(1280, 720, 640, 360, qv_color_space_srgb)) << env.logs.dump();
    EXPECT_EQ(env.glsl_with("// qv_shader_sigmoidize"), 0);
    // Counts the image-reading passes that linearise. Exactly one is expected, so doing the step
    // twice would fail as well.
    int read_lin = 0;
    for (const std::string &g : env.pass_glsl) {
        if (g.find("pass_read_image") != std::string::npos)
            read_lin += g.find("// qv_shader_linearize") != std::string::npos;
    }
    EXPECT_EQ(read_lin, 1);
}

// The same SDR upscale that gets a sigmoid with default parameters must do without it once
// low-depth intermediates are asked for. The scaler still takes its two passes, so only the light
// it works in changes.
TEST(RenderScale, LowDepthIntermediatesNeverLinearise)
{
    render_case_env env;
    env.params.low_depth_fbos = true;
    ASSERT_TRUE(env.render(320, 180, 640, 360, qv_color_space_srgb)) << env.logs.dump();
    EXPECT_EQ(env.glsl_with("// qv_shader_sigmoidize"), 0);
    EXPECT_EQ(env.glsl_with("qv_shader_sample_ortho"), 2);
}

// A polar config whose kernel is missing fails inside the caller's shader.
const qv_filter_config broken_polar = {nullptr, nullptr, 0, 0, 0, true, "broken polar"};

// A failing filter in a whole render must not lose the frame. What has to be repaired depends on
// where the failure occurs: before the output shader was touched, or inside it.
TEST(RenderScale, FailingScalerDuringRenderKeepsTheFrame)
{
    struct fail_case {
        const char *name;
        const qv_filter_config *up;
        int dst_w, dst_h;
    };
    // 320x180 to 640x360 needs both axes, so the separable filter fails in its own first pass. At
    // 640x180 only x changes and there is no such pass; the weights are needed in the output
    // shader. The polar filter has just the one shader in any case.
    const fail_case cases[] = {
        // Fails in the vertical pass: the caller's shader is untouched.
        {"separable, both axes", &broken_filter, 640, 360},
        // Fail in the caller's shader itself.
        {"separable, one axis", &broken_filter, 640, 180},
        {"polar", &broken_polar, 640, 360},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.name);
        render_case_env env;
        env.params.upscaler = c.up;
        // The frame counts as rendered even though the filter failed; the log and the error bit
        // tell of the failure.
        EXPECT_TRUE(env.render(320, 180, c.dst_w, c.dst_h, qv_color_space_srgb))
            << env.logs.dump();
        EXPECT_NE(env.logs.find("Failed dispatching scaler.. disabling", QV_LOG_ERROR), -1);
        EXPECT_EQ(env.logs.find("Failed rendering image!"), -1) << env.logs.dump();
        EXPECT_TRUE(qv_renderer_get_errors(env.rr).errors & QV_RENDER_ERR_SAMPLING);
        int direct = 0;
        // The descriptions come from the info callback, so this proves that a pass with direct
        // sampling really ran and not only that its text was generated.
        for (const std::string &d : env.pass_descs)
            direct += d.find("direct sampling") != std::string::npos;
        EXPECT_GE(direct, 1) << env.logs.dump();

        // Later frames sample directly without trying the filter again.
        env.clear();
        // The same env and therefore the same renderer, whose sampling error bit is still set. The
        // parameters still name the broken filter.
        EXPECT_TRUE(env.render(320, 180, c.dst_w, c.dst_h, qv_color_space_srgb))
            << env.logs.dump();
        EXPECT_EQ(env.logs.find("Failed dispatching scaler.. disabling"), -1) << env.logs.dump();
        // Stricter than looking for the one message: the second frame may log no error of any
        // kind.
        EXPECT_EQ(env.logs.count_level(QV_LOG_ERROR), 0) << env.logs.dump();
        direct = 0;
        for (const std::string &d : env.pass_descs)
            direct += d.find("direct sampling") != std::string::npos;
        EXPECT_GE(direct, 1) << env.logs.dump();
    }
}

// Records the stages a hook was run at, with the image size it saw.
struct stage_log {
    // What one hook call saw: the stage, the image size, and the transfer its values were in.
    struct call {
        qv_hook_stage stage;
        int w, h;
        qv_color_transfer trc;
    };
    std::vector<call> calls;
    // Has the shape of a hook callback; `priv` is the stage_log itself, which must therefore
    // outlive the render.
    static qv_hook_result run(void *priv, const qv_hook_run_params *p)
    {
        auto *self = static_cast<stage_log *>(priv);
        int w = 0, h = 0;
        // An image handed over as a texture has that texture's size. One handed over as a shader
        // has no texture, so its rectangle gives the size, rounded to whole pixels. With neither,
        // the call is recorded as 0 x 0 and fails the size checks.
        if (p->tex) {
            w = p->tex->params.w;
            h = p->tex->params.h;
        } else if (p->sh) {
            w = (int) std::lround(qv_rect_w(p->rect));
            h = (int) std::lround(qv_rect_h(p->rect));
        }
        self->calls.push_back({p->stage, w, h, p->color.transfer});
        return {};
    }
    int count(qv_hook_stage st) const
    {
        int n = 0;
        for (const call &c : calls)
            n += c.stage == st;
        return n;
    }
};

// Hooks can change whether the main scaler runs and in which light. Each row registers one hook at
// a set of stages and counts how often every stage was reached.
TEST(RenderScale, ScalingHooks)
{
    struct hook_case {
        const char *name;
        const qv_render_params *base;
        uint32_t stages;
        int src_w, src_h;
        const char *skip; // expected skip message, or NULL when the scaler runs
        int linear, sigmoid, prekernel, postkernel, scaled; // expected runs
    };
    const uint32_t all = QV_HOOK_LINEAR | QV_HOOK_SIGMOID | QV_HOOK_PREKERNEL |
                         QV_HOOK_POSTKERNEL | QV_HOOK_SCALED;
    // The target is 640x360, so 320x180 is a 2x upscale and 640x360 would be a no-op. A scaled
    // hook alone does not bring a skipped scaler back and is then not called either. A prekernel,
    // postkernel, linear or sigmoid hook does make the scaler run. With the fast preset, which
    // otherwise samples freely, a sigmoid hook also brings in linear light and the sigmoid.
    const hook_case cases[] = {
        {"scaled alone does not force the scaler", &qv_render_fast_params, QV_HOOK_SCALED, 320,
         180, "Skipping main scaler (free sampling)", 0, 0, 0, 0, 0},
        {"scaled alone at the same size", &qv_render_default_params, QV_HOOK_SCALED, 640, 360,
         "Skipping main scaler (would be no-op)", 0, 0, 0, 0, 0},
        {"postkernel forces free sampling to scale", &qv_render_fast_params,
         QV_HOOK_POSTKERNEL | QV_HOOK_SCALED, 320, 180, nullptr, 0, 0, 0, 1, 1},
        {"prekernel at the same size", &qv_render_default_params, QV_HOOK_PREKERNEL, 640, 360,
         nullptr, 0, 0, 1, 0, 0},
        {"sigmoid hook forces linear and sigmoid", &qv_render_fast_params, all, 320, 180, nullptr,
         1, 1, 1, 1, 1},
        {"every stage on a default upscale", &qv_render_default_params, all, 320, 180, nullptr, 1,
         1, 1, 1, 1},
        {"linear hook on a same-size image", &qv_render_default_params, QV_HOOK_LINEAR, 640, 360,
         nullptr, 1, 0, 0, 0, 0},
    };
    for (const hook_case &c : cases) {
        SCOPED_TRACE(c.name);
        render_case_env env;
        stage_log seen;
        qv_hook hook = {};
        hook.stages = c.stages;
        hook.input = QV_HOOK_SIG_COLOR;
        hook.priv = &seen;
        hook.hook = stage_log::run;
        hook.signature = 0x5ca1e;
        const qv_hook *hooks[] = {&hook};
        // The preset replaces the whole struct, so the hook list must be added after it.
        env.params = *c.base;
        env.params.hooks = hooks;
        env.params.num_hooks = 1;
        ASSERT_TRUE(env.render(c.src_w, c.src_h, 640, 360, qv_color_space_srgb))
            << env.logs.dump();
        // Rows with a null message need no check here: their run counts show that the scaler was
        // entered.
        if (c.skip) {
            EXPECT_NE(env.logs.find(c.skip, QV_LOG_TRACE), -1) << env.logs.dump();
        }
        EXPECT_EQ(seen.count(QV_HOOK_LINEAR), c.linear);
        EXPECT_EQ(seen.count(QV_HOOK_SIGMOID), c.sigmoid);
        EXPECT_EQ(seen.count(QV_HOOK_PREKERNEL), c.prekernel);
        EXPECT_EQ(seen.count(QV_HOOK_POSTKERNEL), c.postkernel);
        EXPECT_EQ(seen.count(QV_HOOK_SCALED), c.scaled);
        for (const stage_log::call &k : seen.calls) {
            // Before the kernel the image has its own size, after it the
            // output size; the linear and sigmoid stages see linear light.
            const bool after = k.stage == QV_HOOK_POSTKERNEL || k.stage == QV_HOOK_SCALED;
            // For a 320x180 source the linear, sigmoid and prekernel stages must report 320x180,
            // while postkernel and scaled must report 640x360. Streaming the stage names the
            // failing one.
            EXPECT_EQ(k.w, after ? 640 : c.src_w) << k.stage;
            EXPECT_EQ(k.h, after ? 360 : c.src_h) << k.stage;
            if (k.stage == QV_HOOK_LINEAR || k.stage == QV_HOOK_SIGMOID) {
                EXPECT_EQ(k.trc, QV_COLOR_TRANSFER_LINEAR) << k.stage;
            }
        }
        // The counts alone would not show a hook that ran but was then rejected; that would appear
        // in this error bit.
        EXPECT_EQ(qv_renderer_get_errors(env.rr).errors & QV_RENDER_ERR_HOOKS, 0)
            << env.logs.dump();
    }
}

// Enters the main scaler with values that are already linear although the frame record may name
// another transfer. If the kernel is not to work on linear light, the values must first be encoded
// again, and the image's colour record must follow.
TEST(RenderScale, LinearImageIsDelinearisedForNonLinearScaling)
{
    struct delin_case {
        const char *name;
        qv_color_space image; // the source frame's colour
        const qv_sigmoid_params *sigmoid;
        bool no_linear;
        qv_color_transfer after; // the image's transfer after scaling
        bool delinearize;
    };
    // Every row scales 32x16 to 64x32. The values go back to the transfer of the source frame; a
    // frame that is itself linear has none to offer and takes gamma 2.2 instead. With the sigmoid,
    // the HDR row stays encoded while the SDR row ends up linear.
    const delin_case cases[] = {
        {"upscale without sigmoid", qv_color_space_srgb, nullptr, false, QV_COLOR_TRANSFER_SRGB,
         true},
        {"linear source frame takes gamma 2.2", {QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_LINEAR},
         nullptr, false, QV_COLOR_TRANSFER_GAMMA22, true},
        {"hdr upscale with sigmoid", qv_color_space_hdr10, &qv_sigmoid_default_params, false,
         QV_COLOR_TRANSFER_PQ, true},
        // Encoded first, then linearised again for the sigmoid.
        {"sdr upscale with sigmoid ends linear", qv_color_space_srgb, &qv_sigmoid_default_params,
         false, QV_COLOR_TRANSFER_LINEAR, true},
        {"no_linear_scaling", qv_color_space_srgb, &qv_sigmoid_default_params, true,
         QV_COLOR_TRANSFER_SRGB, true},
    };
    for (const delin_case &c : cases) {
        SCOPED_TRACE(c.name);
        render_env env;
        qv_render_params params = qv_render_default_params;
        params.sigmoid_params = c.sigmoid;
        params.no_linear_scaling = c.no_linear;
        manual_pass mp(env, params);
        pass_state &pass = mp.pass;
        pass.image.color = c.image;
        // Completes the frame's colour before it is copied to the image. The image's transfer is
        // overwritten only afterwards, so the frame record keeps the transfer to encode to.
        qv_color_space_infer(&pass.image.color);
        // The destination is twice the image size on both axes, which makes this an upscale
        // without naming the factor anywhere.
        pass.dst_rect = {0, 0, 64, 32};
        img_state &img = pass.img;
        img.w = 32;
        img.h = 16;
        img.rect = {0, 0, 32, 16};
        img.comps = 3;
        img.repr = qv_color_repr_rgb;
        img.color = pass.image.color;
        img.color.transfer = QV_COLOR_TRANSFER_LINEAR; // as after an ICC decode
        // The image starts out as an unfinished shader, not a texture, so the scaler has to render
        // it into one before the kernel can sample it. That extra pass is where the encoding step
        // must appear.
        img.sh = qv_dispatch_begin_unique(env.rr->dp, true);
        qv_sample_src src = {};
        src.tex = env.tex("rgba16hf", 32, 16);
        qv_shader_sample_direct(img.sh, &src);

        ASSERT_TRUE(qv_render_main_scale(&pass)) << env.logs.dump();
        EXPECT_EQ(img.color.transfer, c.after);
        EXPECT_EQ(img.w, 64);
        EXPECT_EQ(img.h, 32);
        // The scaled image is handed on as a shader again. A texture here would mean one more pass
        // than needed.
        EXPECT_TRUE(img.sh);
        EXPECT_FALSE(img.tex);
        ASSERT_FALSE(env.pass_glsl.empty());
        // The pass that materialised the image before the kernel.
        const std::string &pre = env.pass_glsl.front();
        EXPECT_EQ(pre.find("// qv_shader_delinearize") != std::string::npos, c.delinearize)
            << pre;
        // Nobody draws the resulting shader, so it has to be given back to the dispatcher before
        // the env is torn down.
        qv_dispatch_abort(env.rr->dp, &img.sh);
    }
}

// Contrast recovery in a whole render: the luma is taken at the full image size and then scaled
// down to a small feature map.
TEST(RenderScale, ContrastRecoveryFeatureSize)
{
    render_case_env env;
    // HDR 1920x1080 onto an SDR target of the same size.
    ASSERT_TRUE(env.render(1920, 1080, 1920, 1080, qv_color_space_hdr10)) << env.logs.dump();
    // The expected sizes equal the frame size divided by 3.5 and rounded up: 1920/3.5 = 548.6
    // gives 549, and 1080/3.5 = 308.6 gives 309. The map has a single component.
    EXPECT_EQ(env.pooled(549, 309, 1), 1) << env.logs.dump();
    EXPECT_EQ(env.pooled(1920, 1080, 1), 1); // the luma of the image
    EXPECT_EQ(env.logs.find("Failed extracting luma for contrast recovery, disabling"), -1);
    int extract = 0;
    for (const std::string &d : env.pass_descs)
        extract += d.find("feature extraction") != std::string::npos;
    // The extraction runs once per frame; the feature map is made from it by scaling and not by a
    // second extraction.
    EXPECT_EQ(extract, 1);
    EXPECT_GE(env.glsl_with("qv_shader_sample_ortho"), 2); // bicubic downscale, two passes
}

// Each row switches off one condition of contrast recovery and leaves the rest as in the final
// render below, which must produce the feature map.
TEST(RenderScale, ContrastRecoveryGates)
{
    struct gate_case {
        const char *name;
        void (*tweak)(qv_render_params &p);
        qv_color_space src;
        int errors;
    };
    // Static, so that the lambdas in the table can take their addresses without a capture. The
    // parameters keep only the pointer, so the objects must also outlive the render.
    static qv_color_map_params no_strength = qv_color_map_default_params;
    no_strength.contrast_recovery = 0;
    static qv_color_map_params smooth_one = qv_color_map_default_params;
    smooth_one.contrast_smoothness = 1;
    const gate_case cases[] = {
        {"SDR image", [](qv_render_params &) {}, qv_color_space_srgb, 0},
        {"no strength", [](qv_render_params &p) { p.color_map_params = &no_strength; },
         qv_color_space_hdr10, 0},
        {"smoothness 1", [](qv_render_params &p) { p.color_map_params = &smooth_one; },
         qv_color_space_hdr10, 0},
        {"no downscaler", [](qv_render_params &p) { p.downscaler = nullptr; }, qv_color_space_hdr10,
         0},
        {"no widening", [](qv_render_params &p) { p.no_downscale_widening = true; },
         qv_color_space_hdr10, 0},
        {"sampling error", [](qv_render_params &) {}, qv_color_space_hdr10, QV_RENDER_ERR_SAMPLING},
        {"contrast error", [](qv_render_params &) {}, qv_color_space_hdr10,
         QV_RENDER_ERR_CONTRAST_RECOVERY},
    };
    for (const gate_case &c : cases) {
        SCOPED_TRACE(c.name);
        render_case_env env;
        c.tweak(env.params);
        // Set on the live renderer before the frame, as if an earlier frame had failed.
        env.rr->errors = c.errors;
        ASSERT_TRUE(env.render(700, 400, 700, 400, c.src)) << env.logs.dump();
        // Neither the feature map nor the full-size luma may exist, so the step has to be skipped
        // as a whole and not just left unused. 700/3.5 is exactly 200, and 400/3.5 = 114.3 is
        // rounded up to 115.
        EXPECT_EQ(env.pooled(200, 115, 1), 0);
        EXPECT_EQ(env.pooled(700, 400, 1), 0);
    }
    // And the positive control of the same set-up.
    render_case_env env;
    ASSERT_TRUE(env.render(700, 400, 700, 400, qv_color_space_hdr10)) << env.logs.dump();
    // Shows that the 200 x 115 looked for above is the right size. With a wrong size, the zeros in
    // the loop would prove nothing.
    EXPECT_EQ(env.pooled(200, 115, 1), 1) << env.logs.dump();
}

// ---------------------------------------------------------------------------
// Colour conversion, called on a hand-made pass

struct convert_env {
    // Must stay ahead of `mp`: members are built in this order and destroyed in reverse, and the
    // pass refers to the env.
    render_env env;
    manual_pass mp;
    std::string glsl; // the text of the converted image's pass

    // Sets up a 64x32 SDR image that needs no scaling, held as a shader that samples a texture.
    // Tests then change single fields of the pass before they call convert().
    explicit convert_env(const qv_render_params &p = qv_render_default_params) : mp(env, p)
    {
        pass_state &pass = mp.pass;
        pass.dst_rect = {0, 0, 64, 32};
        pass.image.color = qv_color_space_srgb;
        // The target differs in its transfer, so that the mapping is not empty.
        pass.target.color = qv_color_space_bt709;
        pass.target.repr = qv_color_repr_rgb;
        pass.img.w = 64;
        pass.img.h = 32;
        pass.img.rect = {0, 0, 64, 32};
        pass.img.comps = 4;
        pass.img.repr = qv_color_repr_rgb;
        pass.img.color = qv_color_space_srgb;
        pass.img.sh = qv_dispatch_begin(env.rr->dp);
        qv_sample_src src = {};
        src.tex = env.tex("rgba16hf", 64, 32);
        qv_shader_sample_direct(pass.img.sh, &src);
    }

    void infer()
    {
        // The frame and the target are inferred together, and the values' own colour is merged
        // afterwards, so that it draws on an already completed frame record. Overrides made by a
        // test must be in place before this.
        qv_color_space_infer_map(&mp.pass.image.color, &mp.pass.target.color);
        qv_color_space_merge(&mp.pass.img.color, &mp.pass.image.color);
    }

    // Converts and dispatches the result; the pass text lands in `glsl`.
    void convert()
    {
        infer();
        qv_render_color_convert(&mp.pass);
        // Takes the converted image out of the pass as a shader. It is drawn here, so the pass has
        // none left to abort afterwards.
        qv_shader sh = qv_render_img_to_shader(&mp.pass, &mp.pass.img);
        qv_tex out = env.tex("rgba16hf", 64, 32);
        qv_dispatch_params dp = {};
        dp.shader = &sh;
        dp.target = out;
        const size_t before = env.pass_glsl.size();
        // An ASSERT in a helper leaves only the helper. The calling test goes on with an empty
        // `glsl`, so its own text checks then fail as well.
        ASSERT_TRUE(qv_dispatch_finish(env.rr->dp, &dp)) << env.logs.dump();
        // Exactly one new pass means that the last entry really is the converted image. Passes
        // made during the conversion, such as the luma extraction, were created before `before`
        // was read.
        ASSERT_EQ(env.pass_glsl.size(), before + 1);
        glsl = env.pass_glsl.back();
    }

    // Counts occurrences in the final pass only. The search resumes one character further on, so
    // overlapping matches would count too.
    int count(const char *part) const
    {
        int n = 0;
        for (size_t at = glsl.find(part); at != std::string::npos; at = glsl.find(part, at + 1))
            n++;
        return n;
    }
    // Gives npos when the text is missing. As the largest size_t it makes `pos < other` false, so
    // "absent" and "comes later" look the same in such a comparison.
    size_t pos(const char *part, size_t from = 0) const { return glsl.find(part, from); }
};

// An identity 3-D table of 2 x 2 x 2 entries.
struct identity_lut {
    float data[8 * 3];
    qv_custom_lut lut = {};
    identity_lut()
    {
        for (int b = 0; b < 2; b++)
            for (int g = 0; g < 2; g++)
                for (int r = 0; r < 2; r++) {
                    // Red varies fastest, then green, then blue, with three floats for each entry.
                    // r=1, g=0, b=1 is entry 1 + 0 + 4 = 5 and starts at float 15, where it stores
                    // (1, 0, 1), its own coordinates.
                    float *t = &data[3 * (r + 2 * g + 4 * b)];
                    t[0] = (float) r;
                    t[1] = (float) g;
                    t[2] = (float) b;
                }
        lut.signature = 0x1234;
        lut.size[0] = lut.size[1] = lut.size[2] = 2;
        // Points into this same object, so an identity_lut must not be copied or moved, and it has
        // to outlive the conversion that uses it.
        lut.data = data;
    }
};

constexpr const char *cmap_text = "// qv_shader_color_map";
constexpr const char *lut_text = "// qv_shader_custom_lut";

// The plain case: one mapping in the final pass and no lookup table, feature map or luma texture.
// The image's colour record must end up equal to the target's.
TEST(RenderColor, SdrToSdrIsOneMappingWithoutTables)
{
    convert_env c;
    c.convert();
    EXPECT_EQ(c.count(cmap_text), 1) << c.glsl;
    EXPECT_EQ(c.count(lut_text), 0);
    EXPECT_EQ(c.count("feature"), 0);
    EXPECT_EQ(c.env.pooled(64, 32, 1), 0);
    EXPECT_TRUE(qv_color_space_equal(&c.mp.pass.img.color, &c.mp.pass.target.color));
}

// Decides what light the values are in when the mapping starts. They are linearised if the source
// frame is linear, and encoded again if they are linear but carry premultiplied alpha, which has
// to be divided out of encoded values.
TEST(RenderColor, LinearityRules)
{
    struct lin_case {
        const char *name;
        qv_color_transfer img_trc;   // what the values are in now
        qv_color_transfer image_trc; // the source frame's
        qv_alpha_mode alpha;
        bool linearize, delinearize; // emitted before the mapping
    };
    const lin_case cases[] = {
        {"both encoded", QV_COLOR_TRANSFER_SRGB, QV_COLOR_TRANSFER_SRGB, QV_ALPHA_INDEPENDENT, false,
         false},
        {"linear source frame", QV_COLOR_TRANSFER_SRGB, QV_COLOR_TRANSFER_LINEAR,
         QV_ALPHA_INDEPENDENT, true, false},
        {"linear with premultiplied alpha", QV_COLOR_TRANSFER_LINEAR, QV_COLOR_TRANSFER_SRGB,
         QV_ALPHA_PREMULTIPLIED, false, true},
        {"linear with straight alpha", QV_COLOR_TRANSFER_LINEAR, QV_COLOR_TRANSFER_SRGB,
         QV_ALPHA_INDEPENDENT, false, false},
    };
    for (const lin_case &k : cases) {
        SCOPED_TRACE(k.name);
        convert_env c;
        // The transfer of the values and that of the frame are set apart on purpose; the rows turn
        // on which of the two is linear.
        c.mp.pass.img.color.transfer = k.img_trc;
        c.mp.pass.image.color.transfer = k.image_trc;
        c.mp.pass.img.repr.alpha = k.alpha;
        c.convert();
        const size_t map = c.pos(cmap_text);
        ASSERT_NE(map, std::string::npos) << c.glsl;
        const size_t lin = c.pos("// qv_shader_linearize"), delin = c.pos("// qv_shader_delinearize");
        // Only a step ahead of the mapping counts. One found after it, or none at all, makes the
        // comparison false, as the rows without the step require.
        EXPECT_EQ(lin < map, k.linearize) << c.glsl;
        EXPECT_EQ(delin < map, k.delinearize) << c.glsl;
        // Whatever alpha came in, straight or premultiplied, the conversion must hand on straight
        // alpha.
        EXPECT_EQ(c.mp.pass.img.repr.alpha, QV_ALPHA_INDEPENDENT);
        if (k.delinearize) {
            // Alpha is straightened after the values were encoded again.
            const size_t unpremul = c.pos("color.rgb /= vec3(color.a)");
            ASSERT_NE(unpremul, std::string::npos) << c.glsl;
            EXPECT_LT(delin, unpremul);
        }
    }
}

// Simulated colour blindness is applied to the image before it is mapped to the target, so it must
// come first in the shader.
TEST(RenderColor, ConeDistortion)
{
    qv_render_params p = qv_render_default_params;
    p.cone_params = &qv_vision_deuteranopia;
    convert_env c(p);
    c.convert();
    const size_t cone = c.pos("// qv_shader_cone_distort");
    ASSERT_NE(cone, std::string::npos) << c.glsl;
    EXPECT_LT(cone, c.pos(cmap_text));
}

// A normalised table expects values from 0 to 1. The input must therefore be divided by the
// nominal peak of the table's input space, and the output multiplied by that of its output space,
// with colour mappings leading in and out.
TEST(RenderColor, NormalizedParamsLutScalesByNominalPeaks)
{
    // Declared before the convert_env. The parameters are copied into it, but the table is only
    // pointed to.
    identity_lut t;
    // The table works on linear HLG light: its nominal peak is not 1.
    t.lut.color_in.transfer = QV_COLOR_TRANSFER_HLG;
    t.lut.color_out.transfer = QV_COLOR_TRANSFER_PQ;
    qv_render_params p = qv_render_default_params;
    p.lut = &t.lut;
    p.lut_type = QV_LUT_NORMALIZED;
    convert_env c(p);
    c.convert();
    const size_t lin = c.pos("// qv_shader_linearize");
    // The "1.0/" tells a division by the peak from the multiplication that must follow the table.
    const size_t pre = c.pos("color.rgb *= vec3(1.0/");
    const size_t lut = c.pos(lut_text);
    ASSERT_NE(lin, std::string::npos) << c.glsl;
    ASSERT_NE(pre, std::string::npos) << c.glsl;
    ASSERT_NE(lut, std::string::npos) << c.glsl;
    EXPECT_LT(lin, pre);
    EXPECT_LT(pre, lut);
    const size_t post = c.pos("color.rgb *= vec3(", lut);
    ASSERT_NE(post, std::string::npos) << c.glsl;
    // 22 is the length of the compared text, whose "1.0/" ending would mean a division. A nonzero
    // result says that the output is scaled up and not down.
    EXPECT_NE(c.glsl.compare(post, 22, "color.rgb *= vec3(1.0/"), 0);
    // Around the table: image -> table input, table output -> image, and
    // the mapping to the target.
    EXPECT_GE(c.count(cmap_text), 2);
    // After the table's output has been scaled back, a mapping must still carry it to the target.
    EXPECT_NE(c.pos(cmap_text, post), std::string::npos);
    EXPECT_TRUE(qv_color_space_equal(&c.mp.pass.img.color, &c.mp.pass.target.color));
}

// A conversion table already delivers target colours, so no mapping may follow it and the colour
// record jumps straight to the target's.
TEST(RenderColor, ConversionParamsLutSkipsTheMapping)
{
    identity_lut t;
    qv_render_params p = qv_render_default_params;
    p.lut = &t.lut;
    p.lut_type = QV_LUT_CONVERSION;
    convert_env c(p);
    // HDR values and a 1920x1080 destination are the set-up that produces a 549x309 feature map
    // elsewhere. The table alone must prevent it here.
    c.mp.pass.image.color = qv_color_space_hdr10;
    c.mp.pass.img.color = qv_color_space_hdr10;
    c.mp.pass.dst_rect = {0, 0, 1920, 1080};
    c.convert();
    const size_t lut = c.pos(lut_text);
    ASSERT_NE(lut, std::string::npos) << c.glsl;
    EXPECT_EQ(c.pos(cmap_text, lut), std::string::npos) << c.glsl;
    EXPECT_EQ(c.env.pooled(549, 309, 1), 0); // no contrast recovery
    EXPECT_TRUE(qv_color_space_equal(&c.mp.pass.img.color, &c.mp.pass.target.color));
}

TEST(RenderColor, UnknownParamsLutTypeIsIgnored)
{
    identity_lut t;
    qv_render_params p = qv_render_default_params;
    p.lut = &t.lut;
    // A value that is none of the table types these tests use. It must be reported in the log and
    // the conversion must go on as if no table were set.
    p.lut_type = (qv_lut_type) 77;
    convert_env c(p);
    c.convert();
    EXPECT_EQ(c.count(lut_text), 0) << c.glsl;
    EXPECT_EQ(c.count(cmap_text), 1);
    EXPECT_NE(c.env.logs.find_part("LUT"), -1) << c.env.logs.dump();
}

// Whether a table on the target is applied during the colour conversion. Normalised and conversion
// tables are, native ones are not. An unknown type is judged by its systems: the input must be
// RGB, and the output RGB or the system of the target.
TEST(RenderColor, TargetLutRule)
{
    struct tl_case {
        const char *name;
        qv_lut_type type;
        qv_color_system in, out, target;
        bool applied;
    };
    const tl_case cases[] = {
        {"normalized", QV_LUT_NORMALIZED, QV_COLOR_SYSTEM_UNKNOWN, QV_COLOR_SYSTEM_UNKNOWN,
         QV_COLOR_SYSTEM_RGB, true},
        {"conversion", QV_LUT_CONVERSION, QV_COLOR_SYSTEM_UNKNOWN, QV_COLOR_SYSTEM_UNKNOWN,
         QV_COLOR_SYSTEM_BT_709, true},
        {"native", QV_LUT_NATIVE, QV_COLOR_SYSTEM_RGB, QV_COLOR_SYSTEM_RGB, QV_COLOR_SYSTEM_RGB,
         false},
        {"unknown rgb to rgb", QV_LUT_UNKNOWN, QV_COLOR_SYSTEM_RGB, QV_COLOR_SYSTEM_RGB,
         QV_COLOR_SYSTEM_BT_709, true},
        {"unknown rgb to the target's system", QV_LUT_UNKNOWN, QV_COLOR_SYSTEM_RGB,
         QV_COLOR_SYSTEM_BT_709, QV_COLOR_SYSTEM_BT_709, true},
        {"unknown rgb to another system", QV_LUT_UNKNOWN, QV_COLOR_SYSTEM_RGB,
         QV_COLOR_SYSTEM_BT_2020_NC, QV_COLOR_SYSTEM_BT_709, false},
        {"unknown from ycbcr", QV_LUT_UNKNOWN, QV_COLOR_SYSTEM_BT_709, QV_COLOR_SYSTEM_RGB,
         QV_COLOR_SYSTEM_BT_709, false},
    };
    for (const tl_case &k : cases) {
        SCOPED_TRACE(k.name);
        identity_lut t;
        t.lut.repr_in.sys = k.in;
        t.lut.repr_out.sys = k.out;
        convert_env c;
        c.mp.pass.target.lut = &t.lut;
        c.mp.pass.target.lut_type = k.type;
        c.mp.pass.target.repr.sys = k.target;
        c.convert();
        EXPECT_EQ(c.count(lut_text), k.applied ? 1 : 0) << c.glsl;
        if (k.applied) {
            // A target table works on colours that are already in the target's space, so the
            // mapping has to come first.
            EXPECT_LT(c.pos(cmap_text), c.pos(lut_text));
        }
    }
}

// The two sizes come from different places: the luma follows the image, 64x32, while the feature
// map follows the destination, 1920x1080, and becomes 549x309.
TEST(RenderColor, ContrastRecoveryFeatureSizeAndMap)
{
    convert_env c;
    pass_state &pass = c.mp.pass;
    pass.dst_rect = {0, 0, 1920, 1080};
    pass.image.color = qv_color_space_hdr10;
    pass.img.color = qv_color_space_hdr10;
    c.convert();
    EXPECT_EQ(c.env.pooled(549, 309, 1), 1) << c.env.logs.dump();
    EXPECT_EQ(c.env.pooled(64, 32, 1), 1); // the luma at the image's size
    EXPECT_EQ(c.env.logs.find("Failed extracting luma for contrast recovery, disabling"), -1);
    // Searches every pass of the env, because the extraction is a pass of its own and does not
    // show in the final text.
    int extract = c.env.glsl_with("// qv_shader_extract_features");
    EXPECT_EQ(extract, 1);
    // The mapping reads the feature map: a second texture in the last pass.
    EXPECT_EQ(c.count(cmap_text), 1);
}

TEST(RenderColor, MappingFollowsThePrimariesOfTheValues)
{
    // The values are in BT.2020 primaries while the frame record says
    // BT.709: the mapping must start from BT.2020, as if the record agreed
    // (both with the mastering display the BT.709 record implies).
    std::string mismatched, agreed;
    for (int i = 0; i < 2; i++) {
        convert_env c;
        // Fixed to the same value in both runs. Otherwise it could be inferred from the primaries
        // and the two shaders would differ for that reason.
        c.mp.pass.image.color.hdr.prim = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709);
        c.mp.pass.image.color.primaries = i ? QV_COLOR_PRIMARIES_BT_2020 : QV_COLOR_PRIMARIES_BT_709;
        c.mp.pass.img.color.primaries = QV_COLOR_PRIMARIES_BT_2020;
        c.convert();
        (i ? agreed : mismatched) = c.glsl;
    }
    // Compares the whole shader text. Each run has its own env, so nothing from the first one can
    // influence what the second generates.
    EXPECT_EQ(mismatched, agreed);
}

// If the luma cannot be extracted, the conversion must go on without contrast recovery and
// remember that through an error bit, as the scaler does with its own.
TEST(RenderColor, ContrastRecoveryFailureDisablesItself)
{
    // Pass creation is refused from now on: the luma extraction cannot run.
    convert_env c;
    pass_state &pass = c.mp.pass;
    pass.dst_rect = {0, 0, 1920, 1080};
    pass.image.color = qv_color_space_hdr10;
    pass.img.color = qv_color_space_hdr10;
    // convert() is not used here, so the colours must be inferred by hand, and before the image is
    // rendered below.
    c.infer();
    // Materialise the image first so that only the extraction fails.
    ASSERT_TRUE(qv_render_img_to_tex(&pass, &pass.img, "test"));
    // Comes after the image was rendered. Refusing passes earlier would make that step fail and
    // hide what is being tested.
    recording_gpu_records(c.env.gpu).refuse_passes = true;
    qv_render_color_convert(&pass);
    EXPECT_NE(c.env.logs.find("Failed extracting luma for contrast recovery, disabling",
                              QV_LOG_ERROR), -1) << c.env.logs.dump();
    EXPECT_TRUE(qv_renderer_get_errors(c.env.rr).errors & QV_RENDER_ERR_CONTRAST_RECOVERY);
    // The converted image is left as a shader that nothing draws, so it is handed back explicitly.
    qv_dispatch_abort(c.env.rr->dp, &pass.img.sh);

    // A later conversion does not try again.
    recording_gpu_records(c.env.gpu).refuse_passes = false;
    c.env.logs.clear();
    convert_env again;
    // A fresh env starts without errors, so the bit is carried over by hand. It must be set before
    // convert(), which would otherwise extract the luma and make the 549x309 map.
    again.env.rr->errors = qv_renderer_get_errors(c.env.rr).errors;
    again.mp.pass.dst_rect = {0, 0, 1920, 1080};
    again.mp.pass.image.color = qv_color_space_hdr10;
    again.mp.pass.img.color = qv_color_space_hdr10;
    again.convert();
    EXPECT_EQ(again.env.pooled(549, 309, 1), 0);
    EXPECT_EQ(again.env.logs.find("Failed extracting luma for contrast recovery, disabling"), -1);
}

} // namespace
