// Host rectangle textures (GL_TEXTURE_RECTANGLE, sampled as sampler2DRect)
// through every stage that can read a host texture: each case runs once on
// wrapped rectangle textures and once on wrapped GL_TEXTURE_2D textures
// holding the same texels, and the two results must agree.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/dispatch.h>
#include <vorerovez/filters.h>
#include <vorerovez/renderer.h>
#include <vorerovez/shaders/deinterlacing.h>
#include <vorerovez/shaders/distort.h>
#include <vorerovez/shaders/film_grain.h>
#include <vorerovez/shaders/hooks.h>
#include <vorerovez/shaders/sampling.h>

#include "opengl/common.h"
#include "opengl/gl_fixture.h"
#include "shaders.h"

namespace {

// Context, log and library objects for one test. The destructor body runs before the members are
// destroyed, so the context and the log are still there while gl is torn down.
struct gl_env {
    gl_test_context ctx;
    gl_test_log log;
    qv_opengl gl = nullptr;
    qv_gpu gpu = nullptr;

    gl_env() : ctx(gl_api::gl45)
    {
        // Leaves gl and gpu null. SetUp looks at ctx.ok first and skips in that case; a null gpu
        // with a good context counts as a failure instead.
        if (!ctx.ok)
            return;
        qv_opengl_params params = gl_test_params(ctx);
        gl = qv_opengl_create(log.log, &params);
        // Borrowed from gl and gone with it, so it is never destroyed on its own.
        if (gl)
            gpu = gl->gpu;
    }
    ~gl_env() { qv_opengl_destroy(&gl); }
};

// The GPU's context, current for the test's own GL calls.
struct gl_scope {
    // Holds the context for exactly one C++ scope. The helpers open a block around their raw GL
    // calls so that the context is released again before the library is called.
    qv_gpu gpu;
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // acquire is recorded and the test goes on.
    explicit gl_scope(qv_gpu g) : gpu(g) { EXPECT_TRUE(gl_gpu_acquire(g)); }
    ~gl_scope() { gl_gpu_release(gpu); }
    const GladGLContext *operator->() const { return &gl_funcs(gpu); }
};

// Smooth gradients with a deterministic texture on top, in 0..1, so that
// filters, edges and field lines all see different values.
std::vector<float> texels(int w, int h, int seed)
{
    // The cast comes first so that the whole product is computed in size_t. Four floats per texel,
    // rows tightly packed.
    std::vector<float> out((size_t) w * h * 4);
    // Unsigned arithmetic wraps by definition, so a seed gives the same texels on every platform.
    // The + 1 keeps seed 0 from starting at zero.
    uint32_t r = 0x9e3779b9u * (uint32_t) (seed + 1);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            for (int c = 0; c < 4; c++) {
                // The state runs on through components, texels and rows, so the noise depends on
                // the loop order as well as on the seed.
                r = r * 1664525u + 1013904223u;
                // The upper 24 bits divided by 2^24 give a value in [0, 1), and 24 bits fit a
                // float without rounding.
                const float noise = (float) (r >> 8) / (float) (1u << 24);
                // A sawtooth with a different slope in each component. For x = 5, y = 2, c = 1,
                // seed = 3 it is (10 + 4 + 21) % 29 = 6, so 6 / 28 = 0.214. Component 3 has a y
                // factor of 0 and varies along x alone.
                const float ramp = (float) ((x * (c + 1) + y * (3 - c) + seed * 7) % 29) / 28.0f;
                // The weights add up to 1 with the 0.15 offset, which bounds the result to
                // 0.15..1.0 and keeps alpha away from zero.
                out[((size_t) y * w + x) * 4 + c] = 0.15f + 0.55f * ramp + 0.3f * noise;
            }
        }
    }
    return out;
}

// Makes a wrapped host texture of w x h rgba32f texels from texels(w, h, seed).
using tex_maker = std::function<qv_tex(int w, int h, int seed)>;

// Fixture that owns what the tests create. A test describes its work as a build function;
// compare() runs it through run_stage() for both texture targets and hands the two read-backs to
// expect_same().
class GlRect : public ::testing::Test {
public:
    std::unique_ptr<gl_env> env;
    qv_gpu gpu = nullptr;
    qv_dispatch dp = nullptr;
    // Wrappers from host() and render targets from target_tex(), kept until TearDown, so a test
    // can use them without freeing them.
    std::vector<qv_tex> owned;
    // The raw GL names behind the wrappers. The test generated them and deletes them itself, after
    // the wrappers are gone.
    std::vector<GLuint> host_names;
    std::vector<qv_shader_obj> objs; // stage state, freed after the dispatch

    // Takes over the object: run_stage() destroys it once the dispatch is done, or TearDown does
    // if the build failed before that.
    void keep_lut(qv_shader_obj obj) { objs.push_back(obj); }

    void SetUp() override
    {
        env = std::make_unique<gl_env>();
        // The skip leaves gpu null, which is how TearDown, still run by the framework, knows that
        // there is nothing to release.
        if (!env->ctx.ok)
            GTEST_SKIP() << env->ctx.error;
        ASSERT_NE(env->gpu, nullptr) << env->log.dump();
        gpu = env->gpu;
        dp = qv_dispatch_create(env->log.log, gpu);
        ASSERT_NE(dp, nullptr);
    }

    void TearDown() override
    {
        if (!gpu)
            return;
        // Normally empty by now; objects are left here only when run_stage() returned before its
        // own cleanup.
        for (qv_shader_obj &o : objs)
            qv_shader_obj_destroy(&o);
        // Wrappers go before the GL names they refer to, which are deleted further down.
        for (qv_tex &t : owned)
            qv_tex_destroy(gpu, &t);
        qv_dispatch_destroy(&dp);
        {
            // The scope ends before the checks and before qv_opengl_destroy, so the test does not
            // hold the context while the library shuts down.
            gl_scope gl(gpu);
            if (!host_names.empty())
                gl->DeleteTextures((GLsizei) host_names.size(), host_names.data());
        }
        // These checks need the gpu, so they come before qv_opengl_destroy. They cover the whole
        // test, including the cleanup above.
        EXPECT_FALSE(qv_gpu_is_failed(gpu)) << env->log.dump();
        EXPECT_EQ(env->log.count("OpenGL error"), 0) << env->log.dump();
        EXPECT_EQ(env->log.count("Failed"), 0) << env->log.dump();
        qv_opengl_destroy(&env->gl);
        // Read after the library is destroyed so that driver messages raised during its shutdown
        // count too. The log belongs to env, hence the reset comes last.
        EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
        env.reset();
    }

    // Creates a GL texture the way a host application would and wraps it. Returns null if the wrap
    // fails; both the GL name and the wrapper stay with the fixture.
    qv_tex host(GLenum target, int w, int h, int seed)
    {
        const std::vector<float> data = texels(w, h, seed);
        GLuint name = 0;
        {
            gl_scope gl(gpu);
            gl->GenTextures(1, &name);
            // The first bind fixes the target of a new name for good, so every call makes a fresh
            // texture rather than reusing one for both targets.
            gl->BindTexture(target, name);
            // Level 0 is the only level a rectangle texture can have. GL copies the texels during
            // the call, so the local vector may go out of scope.
            gl->TexImage2D(target, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, data.data());
            gl->BindTexture(target, 0);
        }
        // Recorded before wrapping, so the name is deleted even when the wrap fails.
        host_names.push_back(name);
        qv_opengl_wrap_params wp = {};
        wp.texture = name;
        wp.width = w;
        wp.height = h;
        wp.target = target;
        wp.iformat = GL_RGBA32F;
        qv_tex tex = qv_opengl_wrap(gpu, &wp);
        EXPECT_NE(tex, nullptr) << env->log.dump();
        if (!tex)
            return nullptr;
        owned.push_back(tex);
        // The point the whole comparison rests on: if a rectangle texture were wrapped as a normal
        // one, both runs would take the same path and prove nothing.
        EXPECT_EQ(tex->sampler_type,
                  target == GL_TEXTURE_RECTANGLE ? QV_SAMPLER_RECT : QV_SAMPLER_NORMAL);
        return tex;
    }

    // Binds the target so that a build function can ask for textures without knowing which kind it
    // gets. The target is captured by value because the closure outlives this call; the fixture
    // itself must outlive the closure.
    tex_maker maker(GLenum target)
    {
        return [this, target](int w, int h, int seed) { return host(target, w, h, seed); };
    }

    // A texture of ours to render into and read back.
    qv_tex target_tex(int w, int h)
    {
        qv_fmt fmt = qv_find_named_fmt(gpu, "rgba32f");
        EXPECT_NE(fmt, nullptr);
        if (!fmt)
            return nullptr;
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = fmt;
        tp.sampleable = true;
        tp.renderable = true;
        // Storage and blit use are requested only where the format offers them, so creation does
        // not depend on optional capabilities.
        tp.storable = fmt->caps & QV_FMT_CAP_STORABLE;
        tp.blit_dst = fmt->caps & QV_FMT_CAP_BLITTABLE;
        // Needed by read(), which downloads the texture to host memory.
        tp.host_readable = true;
        tp.debug_tag = "rect test target";
        qv_tex tex = qv_tex_create(gpu, &tp);
        EXPECT_NE(tex, nullptr);
        if (tex)
            owned.push_back(tex);
        return tex;
    }

    std::vector<float> read(qv_tex tex)
    {
        // Assumes four floats per texel, which holds for the rgba32f textures of target_tex(). The
        // size comes from the texture, not from the caller, as a hook may choose its own.
        std::vector<float> out((size_t) tex->params.w * tex->params.h * 4);
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.ptr = out.data();
        EXPECT_TRUE(qv_tex_download(gpu, &tp));
        return out;
    }

    // Builds one shader with `build` from textures of `make`, dispatches it
    // into an ow x oh target and reads it back; empty on a failure.
    using stage_fn = std::function<bool(qv_shader sh, const tex_maker &make)>;
    std::vector<float> run_stage(const stage_fn &build, const tex_maker &make, int ow, int oh)
    {
        qv_tex out = target_tex(ow, oh);
        qv_shader sh = qv_dispatch_begin(dp);
        if (!out || !sh)
            return {};
        // Both signs of failure are checked: a build function may return false before touching the
        // shader, or the shader may have been marked as failed on the way.
        if (!build(sh, make) || sh->failed) {
            ADD_FAILURE() << "building the shader failed\n" << env->log.dump();
            // An unfinished shader has to be handed back to the dispatch. The empty result then
            // also fails expect_same() in the caller.
            qv_dispatch_abort(dp, &sh);
            return {};
        }
        qv_dispatch_params dparams = {};
        dparams.shader = &sh;
        dparams.target = out;
        const bool ran = qv_dispatch_finish(dp, &dparams);
        // Freed only after the dispatch has used them and whether or not it succeeded, which is
        // why `ran` is examined afterwards.
        for (qv_shader_obj &o : objs)
            qv_shader_obj_destroy(&o);
        // Without this, TearDown would go over the same objects again, and the next run would
        // start with stale entries.
        objs.clear();
        if (!ran) {
            ADD_FAILURE() << "dispatch failed\n" << env->log.dump();
            return {};
        }
        return read(out);
    }

    // The rectangle result against the 2-D one; `tol` allows for the two
    // coordinate conventions rounding differently inside the filtering.
    void expect_same(const std::vector<float> &rect, const std::vector<float> &flat, double tol)
    {
        // An empty vector means that the run already failed. An empty rectangle result is caught
        // by the size check that follows.
        ASSERT_FALSE(flat.empty());
        ASSERT_EQ(rect.size(), flat.size());
        double max_err = 0, lo = 1e30, hi = -1e30;
        size_t worst = 0;
        for (size_t i = 0; i < flat.size(); i++) {
            // NaN has to be caught explicitly: every comparison with it is false, so it would
            // never raise max_err and would pass unnoticed.
            ASSERT_TRUE(std::isfinite(rect[i]) && std::isfinite(flat[i])) << "value " << i;
            const double e = std::fabs((double) rect[i] - flat[i]);
            // Strictly greater keeps the first of several equally bad values.
            if (e > max_err) {
                max_err = e;
                worst = i;
            }
            lo = std::min(lo, (double) flat[i]);
            hi = std::max(hi, (double) flat[i]);
        }
        // A stage that wrote nothing, or a constant, would agree trivially.
        EXPECT_GT(hi - lo, 0.1) << "the output carries no picture";
        // The index splits into texel and component: 10 is component 2 of pixel 2, counted row by
        // row.
        EXPECT_LE(max_err, tol) << "pixel " << worst / 4 << " component " << worst % 4 << ": "
                                << rect[worst] << " (rectangle) vs " << flat[worst] << " (2-D)";
    }

    // Runs `build` twice, so it must give the same shader for the same texels each time. The 2-D
    // result serves as the reference.
    void compare(const stage_fn &build, int ow, int oh, double tol)
    {
        const std::vector<float> flat = run_stage(build, maker(GL_TEXTURE_2D), ow, oh);
        const std::vector<float> rect = run_stage(build, maker(GL_TEXTURE_RECTANGLE), ow, oh);
        expect_same(rect, flat, tol);
    }
};

// ---------------------------------------------------------------------------
// Filter scalers

struct scaler_case {
    const char *name;
    // `polar` chooses between the two sampling functions; `no_compute` is passed on to keep the
    // shader out of compute.
    bool polar, no_compute;
    int w, h, ow, oh;
    const qv_filter_config *filter;
    float antiring;
    bool flip;
};

// In the separable cases just one axis changes size, since a single sampling call is made: 11x9 to
// 11x20 is vertical, 11x9 to 25x9 horizontal.
TEST_F(GlRect, FilterScalers)
{
    const scaler_case cases[] = {
        { "polar up, fragment (gathers)", true, true, 13, 9, 26, 18, &qv_filter_ewa_lanczos, 0, false },
        { "polar up, compute tile", true, false, 13, 9, 26, 18, &qv_filter_ewa_lanczos, 0, false },
        { "polar down, widened", true, true, 24, 20, 14, 11, &qv_filter_ewa_lanczos, 0, false },
        { "polar, flipped source, compute", true, false, 12, 10, 20, 17, &qv_filter_ewa_lanczos, 0, true },
        { "separable vertical up", false, false, 11, 9, 11, 20, &qv_filter_lanczos, 0, false },
        { "separable horizontal up, antiring", false, false, 11, 9, 25, 9, &qv_filter_spline36, 0.6f, false },
        { "separable vertical down", false, false, 10, 24, 10, 13, &qv_filter_lanczos, 0, false },
    };
    for (const scaler_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Capturing by reference is fine here because compare() calls the function before it
        // returns and does not keep it.
        compare([&](qv_shader sh, const tex_maker &make) {
            qv_sample_src src = {};
            src.tex = make(tc.w, tc.h, 3);
            if (!src.tex)
                return false;
            // A flipped source runs from the far corner back to the origin, so both axes are
            // reversed: for 12x10, x goes from 12 to 0 and y from 10 to 0.
            src.rect = tc.flip ? qv_rect2df{ (float) tc.w, (float) tc.h, 0.0f, 0.0f }
                               : qv_rect2df{ 0.0f, 0.0f, (float) tc.w, (float) tc.h };
            src.new_w = tc.ow;
            src.new_h = tc.oh;
            // Starts as null and is filled in by the sampling call. Each run gets its own, so no
            // table is shared between the two texture kinds.
            qv_shader_obj lut = nullptr;
            qv_sample_filter_params fp = {};
            fp.filter = *tc.filter;
            fp.no_compute = tc.no_compute;
            fp.antiring = tc.antiring;
            fp.lut = &lut;
            const bool ok = tc.polar ? qv_shader_sample_polar(sh, &src, &fp)
                                     : qv_shader_sample_ortho2(sh, &src, &fp);
            // The table lives in a texture the dispatch still needs: the
            // state goes with the test's GPU objects.
            keep_lut(lut);
            return ok;
        }, tc.ow, tc.oh, 2e-4);
    }
}

// ---------------------------------------------------------------------------
// Deinterlacing

struct deint_case {
    const char *name;
    qv_deinterlace_algorithm algo;
    qv_field field, first_field;
    // Whether the previous and next frames are supplied; without them, those pointers stay null.
    bool neighbours;
    // One bit per component: 0x6 is bits 1 and 2, green and blue; 0x1 is the first component
    // alone.
    uint8_t mask;
};

TEST_F(GlRect, Deinterlacing)
{
    const deint_case cases[] = {
        { "progressive copy", QV_DEINTERLACE_YADIF, QV_FIELD_NONE, QV_FIELD_NONE, true, 0 },
        { "weave, top", QV_DEINTERLACE_WEAVE, QV_FIELD_TOP, QV_FIELD_TOP, false, 0 },
        { "bob, top", QV_DEINTERLACE_BOB, QV_FIELD_TOP, QV_FIELD_TOP, false, 0 },
        { "bob, bottom", QV_DEINTERLACE_BOB, QV_FIELD_BOTTOM, QV_FIELD_TOP, false, 0 },
        { "yadif, top first, neighbours", QV_DEINTERLACE_YADIF, QV_FIELD_TOP, QV_FIELD_TOP, true, 0 },
        { "yadif, bottom second, neighbours", QV_DEINTERLACE_YADIF, QV_FIELD_BOTTOM, QV_FIELD_TOP, true, 0 },
        { "yadif, no neighbours, green and blue", QV_DEINTERLACE_YADIF, QV_FIELD_BOTTOM, QV_FIELD_BOTTOM, false, 0x6 },
        { "yadif, luma only", QV_DEINTERLACE_YADIF, QV_FIELD_TOP, QV_FIELD_TOP, true, 0x1 },
    };
    // The output has the size of the source and there is no scaling in between, so the tolerance
    // can be far tighter than for the filters.
    constexpr int w = 17, h = 12;
    for (const deint_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        compare([&](qv_shader sh, const tex_maker &make) {
            qv_deinterlace_source src = {};
            src.cur.top = make(w, h, 1);
            if (tc.neighbours) {
                // Each frame has its own seed, so reading the wrong frame changes the result.
                src.prev.top = make(w, h, 2);
                src.next.top = make(w, h, 3);
            }
            src.field = tc.field;
            src.first_field = tc.first_field;
            src.component_mask = tc.mask;
            qv_deinterlace_params params = qv_deinterlace_default_params;
            params.algo = tc.algo;
            qv_shader_deinterlace(sh, &src, &params);
            // The outcome is taken from the shader's own failure flag.
            return !sh->failed;
        }, w, h, 1e-6);
    }
}

// One GET macro reads all three frames in the coordinates of the current
// one: a neighbour of another sampler type is left out with a warning, and
// the field is rebuilt as without neighbours.
TEST_F(GlRect, DeinterlacingNeighbourOfAnotherSamplerType)
{
    constexpr int w = 15, h = 10;
    auto build = [&](bool neighbours) {
        // `neighbours` is captured by value because the returned function outlives the call that
        // made it. The rest lives in the test body and may be captured by reference.
        return [&, neighbours](qv_shader sh, const tex_maker &make) {
            qv_deinterlace_source src = {};
            src.cur.top = make(w, h, 1);
            if (neighbours) {
                // Goes to host() directly instead of `make`, so these two stay 2-D while the
                // current frame is a rectangle.
                src.prev.top = host(GL_TEXTURE_2D, w, h, 2);
                src.next.top = host(GL_TEXTURE_2D, w, h, 3);
            }
            src.field = QV_FIELD_TOP;
            src.first_field = QV_FIELD_TOP;
            qv_shader_deinterlace(sh, &src, nullptr);
            return !sh->failed;
        };
    };
    // The log gathers messages over the whole test, so the check is on the increase: one warning
    // for each of the two neighbours.
    const int before = env->log.count("has another sampler type");
    const std::vector<float> mixed = run_stage(build(true), maker(GL_TEXTURE_RECTANGLE), w, h);
    EXPECT_EQ(env->log.count("has another sampler type"), before + 2);
    const std::vector<float> alone = run_stage(build(false), maker(GL_TEXTURE_RECTANGLE), w, h);
    // Zero tolerance: dropped neighbours must leave no trace, so the two results have to be equal
    // in every value.
    expect_same(mixed, alone, 0.0);
}

// ---------------------------------------------------------------------------
// Distortion

struct distort_case {
    const char *name;
    float angle; // degrees
    bool bicubic, constrain, unscaled;
    qv_alpha_mode alpha;
};

TEST_F(GlRect, Distortion)
{
    const distort_case cases[] = {
        { "identity, linear", 0.0f, false, false, false, QV_ALPHA_UNKNOWN },
        { "rotated, linear, fading alpha", 30.0f, false, true, false, QV_ALPHA_INDEPENDENT },
        { "rotated, bicubic, premultiplied", 17.0f, true, false, false, QV_ALPHA_PREMULTIPLIED },
        { "unscaled, bicubic", 0.0f, true, false, true, QV_ALPHA_UNKNOWN },
    };
    // Neither output dimension is a multiple of the source's, so sample positions fall between
    // texels and interpolation is put to work.
    constexpr int w = 16, h = 10, ow = 23, oh = 19;
    for (const distort_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        compare([&](qv_shader sh, const tex_maker &make) {
            qv_tex tex = make(w, h, 4);
            if (!tex)
                return false;
            qv_distort_params params = qv_distort_default_params;
            // Degrees to radians: 30 becomes about 0.5236.
            const float a = tc.angle * std::numbers::pi_v<float> / 180.0f;
            // The four entries form a rotation matrix, and at angle 0 they reduce to the identity.
            params.transform.mat.m[0][0] = std::cos(a);
            params.transform.mat.m[0][1] = -std::sin(a);
            params.transform.mat.m[1][0] = std::sin(a);
            params.transform.mat.m[1][1] = std::cos(a);
            // Applied in every case, so even the one named identity is slightly shifted.
            params.transform.c[0] = 0.05f;
            params.bicubic = tc.bicubic;
            params.constrain = tc.constrain;
            params.unscaled = tc.unscaled;
            params.alpha_mode = tc.alpha;
            qv_shader_distort(sh, tex, ow, oh, &params);
            return !sh->failed;
        }, ow, oh, 2e-4);
    }
}

// ---------------------------------------------------------------------------
// Film grain

qv_film_grain_data av1_grain()
{
    // Zeroed first, so fields not set below are zero.
    qv_film_grain_data d = {};
    d.type = QV_FILM_GRAIN_AV1;
    d.seed = 0x4d2f;
    qv_av1_grain_data &a = d.params.av1;
    const uint8_t py[][2] = { { 0, 60 }, { 90, 140 }, { 255, 90 } };
    // Must equal the number of rows copied from `py`; the count and the table are separate and
    // nothing ties them together.
    a.num_points_y = 3;
    memcpy(a.points_y, py, sizeof(py));
    const uint8_t pu[][2] = { { 20, 100 }, { 200, 160 } };
    for (int c = 0; c < 2; c++) {
        a.num_points_uv[c] = 2;
        memcpy(a.points_uv[c], pu, sizeof(pu));
        // The terms differ per plane, so swapped chroma planes would show: 40, 20 and 10 for the
        // first, 50, 15 and -10 for the second.
        a.uv_mult[c] = (int8_t) (40 + 10 * c);
        a.uv_mult_luma[c] = (int8_t) (20 - 5 * c);
        a.uv_offset[c] = (int16_t) (10 - 20 * c);
    }
    a.scaling_shift = 8;
    // The lag fixes how many coefficients are needed: 2 * 1 * (1 + 1) = 4 for luma, and one more
    // for chroma, which also takes in the luma grain. The arrays below have just these lengths.
    a.ar_coeff_lag = 1;
    const int8_t ary[] = { 4, -7, 12, 9 };
    memcpy(a.ar_coeffs_y, ary, sizeof(ary));
    const int8_t aruv[] = { -3, 5, 8, 2, 20 };
    memcpy(a.ar_coeffs_uv[0], aruv, sizeof(aruv));
    memcpy(a.ar_coeffs_uv[1], aruv, sizeof(aruv));
    // Coefficients are fixed-point with 7 fractional bits, so 12 stands for 12 / 128, about 0.094.
    a.ar_coeff_shift = 7;
    a.grain_scale_shift = 0;
    a.overlap = true;
    return d;
}

struct grain_case {
    const char *name;
    bool h274, fragment, chroma_plane;
};

TEST_F(GlRect, FilmGrain)
{
    // Bounds are paired by index: 0..99 and 100..255, which covers the 8-bit range with no gap or
    // overlap. The grain data stores pointers to these arrays, so they must outlive the shader
    // call.
    const uint8_t lower[] = { 0, 100 }, upper[] = { 99, 255 };
    // One row per intensity interval. Three values are given and num_model_values is 3; the rest
    // of each row is zero.
    const int16_t values[2][6] = { { 300, 5, 9 }, { 600, 12, 4 } };
    const grain_case cases[] = {
        { "AV1, compute, YCbCr plane", false, false, false },
        { "AV1, fragment, YCbCr plane", false, true, false },
        { "AV1, 4:2:0 chroma plane with luma texture", false, false, true },
        { "AV1, fragment, 4:2:0 chroma plane", false, true, true },
        { "H.274, YCbCr plane", true, false, false },
    };
    constexpr int w = 64, h = 48;
    for (const grain_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The chroma plane is halved in both directions, 64x48 to 32x24, and the output takes the
        // size of the plane.
        const int pw = tc.chroma_plane ? w / 2 : w, ph = tc.chroma_plane ? h / 2 : h;
        compare([&](qv_shader sh, const tex_maker &make) {
            qv_color_repr repr = {};
            repr.sys = QV_COLOR_SYSTEM_BT_709;
            repr.levels = QV_COLOR_LEVELS_LIMITED;
            repr.bits.sample_depth = 8;
            repr.bits.color_depth = 8;
            qv_film_grain_params p = {};
            p.repr = &repr;
            p.tex = make(pw, ph, 5);
            if (tc.h274) {
                p.data.type = QV_FILM_GRAIN_H274;
                p.data.seed = 0x1234abcdull;
                qv_h274_grain_data &g = p.data.params.h274;
                for (int c = 0; c < 3; c++) {
                    g.component_model_present[c] = true;
                    g.num_intensity_intervals[c] = 2;
                    g.num_model_values[c] = 3;
                    g.intensity_interval_lower_bound[c] = lower;
                    g.intensity_interval_upper_bound[c] = upper;
                    g.comp_model_value[c] = values;
                }
            } else {
                p.data = av1_grain();
            }
            if (tc.chroma_plane) {
                p.components = 2;
                p.channels[0] = QV_CHANNEL_CB;
                p.channels[1] = QV_CHANNEL_CR;
                p.channels[2] = p.channels[3] = QV_CHANNEL_NONE;
                // Luma stays at the full 64x48 and has its own seed, so the shader has to read two
                // rectangle textures of different sizes.
                p.luma_tex = make(w, h, 6);
                p.luma_comp = 1;
            } else {
                p.components = 3;
                p.channels[0] = QV_CHANNEL_Y;
                p.channels[1] = QV_CHANNEL_CB;
                p.channels[2] = QV_CHANNEL_CR;
                p.channels[3] = QV_CHANNEL_NONE;
            }
            // Also refuses a setup for which the library sees no grain to apply, since the case
            // would then test nothing.
            if (!p.tex || (tc.chroma_plane && !p.luma_tex) || !qv_needs_film_grain(&p))
                return false;
            // Set before the grain call so that the shader is already a fragment shader when its
            // code is built.
            if (tc.fragment)
                sh->type = SH_FRAGMENT;
            qv_shader_obj state = nullptr;
            const bool ok = qv_shader_film_grain(sh, &state, &p);
            keep_lut(state);
            return ok;
        }, pw, ph, 1e-6);
    }
}

// ---------------------------------------------------------------------------
// User hooks

TEST_F(GlRect, UserHookSeesNormalisedCoordinates)
{
    // Every macro of the dialect: position, size, texel size, offset
    // lookups and gathers where the format has them.
    const char *text = R"(//!HOOK MAINPRESUB
//!BIND HOOKED
//!WIDTH HOOKED.w 2 *
//!DESC rectangle hook
vec4 hook()
{
    vec4 c = 0.5 * HOOKED_texOff(vec2(1.0, -1.0)) + 0.25 * HOOKED_tex(HOOKED_pos - HOOKED_pt);
    vec2 texel = floor(HOOKED_pos * HOOKED_size);
    c.rg += 0.01 * texel;
#ifdef HOOKED_gather
    c.b += 0.1 * HOOKED_gather(HOOKED_pos + 0.5 * HOOKED_pt, 1).w;
#endif
    return c;
}
)";
    // The hook shifts red and green by 0.01 times floor(HOOKED_pos * HOOKED_size), which stays
    // within 0..11 across and 0..8 down only if the position is normalised. Positions in texels
    // would give products up to 144 and a plainly different picture.
    constexpr int w = 12, h = 9;
    std::vector<float> got[2];
    const GLenum targets[2] = { GL_TEXTURE_2D, GL_TEXTURE_RECTANGLE };
    for (int i = 0; i < 2; i++) {
        const qv_hook *hook = qv_tarn_user_shader_parse(gpu, text, strlen(text));
        ASSERT_NE(hook, nullptr) << env->log.dump();
        qv_tex in = host(targets[i], w, h, 7);
        ASSERT_NE(in, nullptr);
        qv_hook_run_params p = {};
        p.gpu = gpu;
        p.dispatch = dp;
        // A lambda without captures converts to a plain function pointer, so the fixture travels
        // through `priv`. Textures handed out here are owned by the fixture and last until
        // TearDown.
        p.get_tex = [](void *priv, int tw, int th) {
            return static_cast<GlRect *>(priv)->target_tex(tw, th);
        };
        p.priv = this;
        p.stage = QV_HOOK_MAINPRESUB;
        p.tex = in;
        p.rect = { 0.0f, 0.0f, (float) w, (float) h };
        p.repr = qv_color_repr_rgb;
        p.color = qv_color_space_srgb;
        p.components = 4;
        p.orig_color = &qv_color_space_srgb;
        p.src_rect = p.rect;
        p.dst_rect = { 0, 0, w, h };
        // Clears the state of the hook before its single run.
        hook->reset(hook->priv);
        const qv_hook_result res = hook->hook(hook->priv, &p);
        EXPECT_FALSE(res.failed) << env->log.dump();
        // On failure got[i] stays empty, which expect_same() reports after the loop.
        if (!res.failed && res.tex) {
            EXPECT_EQ(res.output, QV_HOOK_SIG_TEX);
            // From the WIDTH line of the hook, in postfix notation: HOOKED.w 2 * is 12 * 2 = 24.
            EXPECT_EQ(res.tex->params.w, 2 * w);
            got[i] = read(res.tex);
        }
        qv_tarn_user_shader_destroy(&hook);
    }
    expect_same(got[1], got[0], 2e-4);
}

// ---------------------------------------------------------------------------
// The renderer with rectangle planes and overlays

struct render_case {
    const char *name;
    int w, h, ow, oh;
    bool field, grain, overlays;
    const qv_render_params *params;
};

// Feeds whole frames through the renderer, so several stages act on the same rectangle plane. The
// tolerance is the widest of these tests.
TEST_F(GlRect, RendererPlanesAndOverlays)
{
    const render_case cases[] = {
        { "default upscaling with image and target overlays", 14, 10, 29, 21, false, false, true, &qv_render_default_params },
        { "high quality downscaling", 30, 22, 17, 13, false, false, false, &qv_render_high_quality_params },
        { "deinterlaced field", 16, 12, 16, 12, true, false, false, &qv_render_default_params },
        { "film grain", 32, 32, 32, 32, false, true, false, &qv_render_default_params },
    };
    for (const render_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<float> got[2];
        const GLenum targets[2] = { GL_TEXTURE_2D, GL_TEXTURE_RECTANGLE };
        for (int i = 0; i < 2; i++) {
            // A renderer per run: temporal dithering and debanding noise
            // follow its frame count.
            qv_renderer rr = qv_renderer_create(env->log.log, gpu);
            ASSERT_NE(rr, nullptr);
            qv_frame image = {};
            image.num_planes = 1;
            image.planes[0].texture = host(targets[i], tc.w, tc.h, 8);
            image.planes[0].components = 4;
            for (int c = 0; c < 4; c++)
                image.planes[0].component_mapping[c] = c;
            image.repr = qv_color_repr_rgb;
            image.repr.alpha = QV_ALPHA_INDEPENDENT;
            image.color = qv_color_space_srgb;
            if (tc.field) {
                image.field = QV_FIELD_TOP;
                image.first_field = QV_FIELD_TOP;
            }
            if (tc.grain) {
                // The grain case treats the plane as three YCbCr components; -1 leaves the fourth
                // one unmapped.
                image.planes[0].components = 3;
                image.planes[0].component_mapping[3] = -1;
                // Wipes the RGB description and the alpha mode set above, so it has to precede the
                // two assignments that follow.
                image.repr = {};
                image.repr.sys = QV_COLOR_SYSTEM_BT_709;
                image.repr.levels = QV_COLOR_LEVELS_FULL;
                image.film_grain = av1_grain();
                image.color = qv_color_space_bt709;
            }

            qv_frame target = {};
            qv_tex out = target_tex(tc.ow, tc.oh);
            ASSERT_NE(out, nullptr);
            target.num_planes = 1;
            target.planes[0].texture = out;
            target.planes[0].components = 4;
            for (int c = 0; c < 4; c++)
                target.planes[0].component_mapping[c] = c;
            target.repr = qv_color_repr_rgb;
            target.color = qv_color_space_srgb;

            // Declared outside the condition because the frames only point to them, and they must
            // still exist when qv_render_image runs.
            qv_overlay_part parts[2] = {};
            qv_overlay ols[2] = {};
            if (tc.overlays) {
                qv_tex osd = host(targets[i], 9, 7, 9);
                ASSERT_NE(osd, nullptr);
                // The inner 7x5 texels are stretched to 14x10, a factor of two. The second part
                // squeezes the full 9x7 texture into 5x5, so both enlarging and shrinking are
                // covered.
                parts[0].src = { 1.0f, 1.0f, 8.0f, 6.0f };
                parts[0].dst = { 3.0f, 2.0f, 17.0f, 12.0f };
                parts[1].src = { 0.0f, 0.0f, 9.0f, 7.0f };
                parts[1].dst = { 2.0f, 1.0f, 7.0f, 6.0f };
                for (int k = 0; k < 2; k++) {
                    ols[k].tex = osd;
                    ols[k].mode = k ? QV_OVERLAY_MONOCHROME : QV_OVERLAY_NORMAL;
                    ols[k].repr = qv_color_repr_rgb;
                    ols[k].color = qv_color_space_srgb;
                    ols[k].parts = &parts[k];
                    ols[k].num_parts = 1;
                }
                // Only the monochrome part is given a colour.
                parts[1].color[0] = 0.9f;
                parts[1].color[1] = 0.3f;
                parts[1].color[2] = 0.5f;
                parts[1].color[3] = 1.0f;
                // One overlay goes on the target and the other on the image, so both paths read a
                // rectangle texture. Each destination fits its frame: 17x12 within 29x21 and 7x6
                // within 14x10.
                target.overlays = &ols[0];
                target.num_overlays = 1;
                image.overlays = &ols[1];
                image.num_overlays = 1;
            }

            ASSERT_TRUE(qv_render_image(rr, &image, &target, tc.params)) << env->log.dump();
            // Checked in addition to the return value, so that errors the renderer recorded also
            // fail the test.
            EXPECT_EQ(qv_renderer_get_errors(rr).errors, 0) << env->log.dump();
            got[i] = read(out);
            qv_renderer_destroy(&rr);
        }
        expect_same(got[1], got[0], 5e-4);
    }
}

} // namespace
