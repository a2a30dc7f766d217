// The shared source set-up: region, output size, ratios, component mask and
// binding, for bound textures and described samplers, and its refusals.
#include <cmath>

#include "sampling_check.h"

namespace {

// The null and zero defaults expose an output that a call never wrote: the tests expect names that
// are not null and ratios, masks and scales that are not zero, so an untouched field can't pass as
// a result.
struct SetupOut {
    const char *tex = nullptr, *pos = nullptr, *pt = nullptr;
    float rx = 0, ry = 0, scale = 0;
    uint8_t mask = 0;
};

// Forwards to qv_sample_src_setup with every out pointer set, in that function's own order, where
// the mask comes before the scale. The result is handed back unjudged, so refusal tests can expect
// false while the others assert true.
bool setup(qv_shader sh, const qv_sample_src &src, qv_sample_need need, bool resizeable,
           SetupOut *o)
{
    return qv_sample_src_setup(sh, &src, need, resizeable, &o->tex, &o->pos, &o->pt, &o->rx,
                               &o->ry, &o->mask, &o->scale);
}

// ---------------------------------------------------------------------------
// Bound textures

TEST(SampleSetup, TextureRegionSizeAndRatios)
{
    // A zero new_w or new_h falls back to the region's size rounded to whole pixels: the
    // fractional region measures 100.6 by 50.4 texels and gives 101 by 50. A rectangle with x0
    // equal to x1 takes the texture's width starting at x0, so 32..32 becomes 32..1952, although
    // that runs past the texture's 1920 texels.
    const struct {
        const char *name;
        int tex_w, tex_h;
        qv_rect2df rect;
        int new_w, new_h;
        int out_w, out_h;       // expected output size
        // Differs from rect where a side has no extent and gets filled in. A flipped rectangle
        // keeps its order: { 100, 50, 20, 10 } stays as given, yet the output is 80 by 40.
        qv_rect2df bound;       // expected bound rectangle, in texels
    } cases[] = {
        { "full width and height by 0", 1920, 1080, { 0, 0, 0, 0 }, 0, 0, 1920, 1080,
          { 0, 0, 1920, 1080 } },
        { "flipped", 200, 100, { 100, 50, 20, 10 }, 0, 0, 80, 40, { 100, 50, 20, 10 } },
        { "upscaled", 640, 480, { 0, 0, 320, 240 }, 1280, 720, 1280, 720, { 0, 0, 320, 240 } },
        { "fractional region", 300, 300, { 10.25f, 5, 110.85f, 55.4f }, 0, 0, 101, 50,
          { 10.25f, 5, 110.85f, 55.4f } },
        { "zero width only", 1920, 1080, { 32, 16, 32, 1016 }, 0, 540, 1920, 540,
          { 32, 16, 1952, 1016 } },
    };

    // Each case builds its own environment, shader and source, so the descriptor and variable
    // checks see the results of a single setup call. A failing ASSERT leaves the whole test, not
    // just the current case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SamplingEnv env;
        const qv_shader_params p = env.params();
        StageShader s(&p);
        qv_sample_src src = {};
        src.tex = env.tex(c.tex_w, c.tex_h);
        src.rect = c.rect;
        src.new_w = c.new_w;
        src.new_h = c.new_h;

        SetupOut o;
        // Passing false for resizeable makes setup fix the shader's output size, which the size
        // query below relies on.
        ASSERT_TRUE(setup(s.sh, src, QV_SAMPLE_NEED_LINEAR, false, &o)) << s.cap.dump();
        int w = 0, h = 0;
        ASSERT_TRUE(qv_shader_output_size(s.sh, &w, &h));
        EXPECT_EQ(w, c.out_w);
        EXPECT_EQ(h, c.out_h);

        // The ratio is the output size over the absolute region size.
        const double reg_w = std::fabs(c.bound.x1 - c.bound.x0);
        const double reg_h = std::fabs(c.bound.y1 - c.bound.y0);
        // In the flipped case x1 - x0 is -80, so the ratio must come from 80 / 80 = 1 and stay
        // positive. The upscaled case gives 1280 / 320 = 4 across and 720 / 240 = 3 down.
        EXPECT_FLOAT_EQ(o.rx, (float) (c.out_w / reg_w));
        EXPECT_FLOAT_EQ(o.ry, (float) (c.out_h / reg_h));
        EXPECT_GT(o.rx, 0.0f);
        EXPECT_GT(o.ry, 0.0f);
        // src.scale was left at 0, which setup turns into 1 instead of multiplying the colour
        // away.
        EXPECT_EQ(o.scale, 1.0f);

        // The coordinate attribute spans the bound rectangle, flip kept, in
        // normalised texture coordinates.
        const std::vector<float> corners = coord_corners(s.sh);
        // Four corners of two floats each; stopping here on another count keeps the loop below
        // from reading past the end.
        ASSERT_EQ(corners.size(), 8u);
        const float x0 = c.bound.x0 / c.tex_w, x1 = c.bound.x1 / c.tex_w;
        const float y0 = c.bound.y0 / c.tex_h, y1 = c.bound.y1 / c.tex_h;
        // Corners go row by row, x0 before x1 and y0 before y1. For the flipped case x runs from
        // 100 / 200 = 0.5 to 20 / 200 = 0.1, so a setup that sorted the edges would fail here.
        const float expect[8] = { x0, y0, x1, y0, x0, y1, x1, y1 };
        for (int i = 0; i < 8; i++)
            EXPECT_FLOAT_EQ(corners[i], expect[i]) << "corner value " << i;

        // The texel size follows the texture and not the region: the flipped case expects 1 / 200
        // and 1 / 100 whatever its rectangle is.
        const std::vector<float> pt = vec2_var(s, "tex_pt");
        ASSERT_EQ(pt.size(), 2u);
        EXPECT_FLOAT_EQ(pt[0], 1.0f / c.tex_w);
        EXPECT_FLOAT_EQ(pt[1], 1.0f / c.tex_h);
        ASSERT_TRUE(o.tex && o.pos && o.pt);
        // A bound texture reaches the shader as a descriptor, so no input signature is needed.
        // Described samplers are the reverse: a sampler signature and no descriptor.
        EXPECT_EQ(s.sh->input, QV_SHADER_SIG_NONE);
        ASSERT_EQ(s.sh->descs.num, 1);
        EXPECT_EQ(s.sh->descs.elem[0].binding.sample_mode, QV_TEX_SAMPLE_LINEAR);
    }
}

TEST(SampleSetup, ResizeableLeavesTheOutputSizeFree)
{
    SamplingEnv env;
    const qv_shader_params p = env.params();
    StageShader s(&p);
    qv_sample_src src = {};
    src.tex = env.tex(64, 32);
    // new_h stays 0 and falls back to the region's height, so the ratios are 128 / 64 = 2 and 32 /
    // 32 = 1. They are worked out even though no output size is fixed.
    src.new_w = 128;
    SetupOut o;
    ASSERT_TRUE(setup(s.sh, src, QV_SAMPLE_NEED_NEAREST, true, &o));
    // Left uninitialised, so they must not be read: the query is expected to report that there is
    // no size.
    int w, h;
    EXPECT_FALSE(qv_shader_output_size(s.sh, &w, &h));
    EXPECT_FLOAT_EQ(o.rx, 2.0f);
    EXPECT_FLOAT_EQ(o.ry, 1.0f);
    EXPECT_EQ(s.sh->descs.elem[0].binding.sample_mode, QV_TEX_SAMPLE_NEAREST);
}

TEST(SampleSetup, ComponentMaskAndScale)
{
    // A nonzero component_mask wins over components, as in { 4, 2, 0xC }, which keeps 0xC.
    // Otherwise components selects the lowest bits, 3 giving 0x7, and 0 selects all that the
    // texture has. The result is cut to the texture's own components: 0x9 on two of them is 0x9 &
    // 0x3 = 0x1. A scale of 0 becomes 1, while a negative one passes unchanged.
    const struct {
        int tex_comps;
        int components;
        uint8_t component_mask;
        float scale;
        uint8_t mask;
        float eff_scale;
    } cases[] = {
        { 4, 3, 0, 0.0f, 0x7, 1.0f },   { 2, 0, 0x9, 2.5f, 0x1, 2.5f },
        { 1, 0, 0, -1.0f, 0x1, -1.0f }, { 4, 0, 0, 0.0f, 0xF, 1.0f },
        { 3, 4, 0, 0.5f, 0x7, 0.5f },   { 4, 2, 0xC, 1.0f, 0xC, 1.0f },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tex_comps << " comps, components " << c.components
                                        << ", mask " << (int) c.component_mask);
        SamplingEnv env;
        const qv_shader_params p = env.params();
        StageShader s(&p);
        qv_sample_src src = {};
        src.tex = env.tex(16, 16, c.tex_comps);
        src.components = c.components;
        src.component_mask = c.component_mask;
        src.scale = c.scale;
        SetupOut o;
        ASSERT_TRUE(setup(s.sh, src, QV_SAMPLE_NEED_LINEAR_IF_POSSIBLE, true, &o));
        EXPECT_EQ(o.mask, c.mask);
        EXPECT_EQ(o.scale, c.eff_scale);
    }

    // Without a texture every component is available.
    StageShader s;
    qv_sample_src src = {};
    src.tex_w = src.tex_h = 8;
    src.format = QV_FMT_FLOAT;
    // Bits 1 and 3 must both survive here, whereas a texture of two components would cut 0xA down
    // to 0x2.
    src.component_mask = 0xA;
    SetupOut o;
    ASSERT_TRUE(setup(s.sh, src, QV_SAMPLE_NEED_NEAREST_IF_POSSIBLE, true, &o));
    EXPECT_EQ(o.mask, 0xA);
}

// ---------------------------------------------------------------------------
// Described samplers

TEST(SampleSetup, DescribedSamplerTypesPrefixesAndTexelSize)
{
    // Normal samplers take normalised coordinates, so one texel of the 64 by 32 source is 1/64 by
    // 1/32. Rectangle samplers address whole texels, which makes the step 1.0. The prefix is the
    // letter GLSL puts before the sampler type for integer formats, with a space for none.
    const struct {
        qv_sampler_type sampler;
        qv_fmt_type format;
        char prefix;
        float pt_x, pt_y;
        const char *glsl; // the argument's type, for the compile check
    } cases[] = {
        { QV_SAMPLER_NORMAL, QV_FMT_UNORM, ' ', 1.0f / 64, 1.0f / 32, "sampler2D" },
        { QV_SAMPLER_NORMAL, QV_FMT_UINT, 'u', 1.0f / 64, 1.0f / 32, "usampler2D" },
        { QV_SAMPLER_NORMAL, QV_FMT_SINT, 'i', 1.0f / 64, 1.0f / 32, "isampler2D" },
        { QV_SAMPLER_NORMAL, QV_FMT_FLOAT, ' ', 1.0f / 64, 1.0f / 32, "sampler2D" },
        { QV_SAMPLER_RECT, QV_FMT_UNORM, ' ', 1.0f, 1.0f, nullptr },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "sampler " << c.sampler << ", format " << c.format);
        StageShader s;
        qv_sample_src src = {};
        src.tex_w = 64;
        src.tex_h = 32;
        src.format = c.format;
        src.sampler = c.sampler;
        src.mode = QV_TEX_SAMPLE_NEAREST;
        src.region_w = 32; // half the width; the height by 0
        SetupOut o;
        ASSERT_TRUE(setup(s.sh, src, QV_SAMPLE_NEED_NEAREST, false, &o)) << s.cap.dump();
        EXPECT_EQ(s.sh->input, QV_SHADER_SIG_SAMPLER);
        EXPECT_EQ(s.sh->sampler_type, c.sampler);
        EXPECT_EQ(s.sh->sampler_prefix, c.prefix);
        const std::vector<float> pt = vec2_var(s, "tex_pt");
        ASSERT_EQ(pt.size(), 2u);
        // Exact comparison works because 1/64, 1/32 and 1 are powers of two and have no rounding
        // error as floats.
        EXPECT_EQ(pt[0], c.pt_x);
        EXPECT_EQ(pt[1], c.pt_y);
        int w, h;
        ASSERT_TRUE(qv_shader_output_size(s.sh, &w, &h));
        EXPECT_EQ(w, 32);
        EXPECT_EQ(h, 32);
        EXPECT_FLOAT_EQ(o.rx, 1.0f);

        // The fresh names stand for the function's arguments.
        const std::string defs = std::string("#define ") + o.tex + " src_tex  \n#define " +
                                 o.pos + " tex_coord\n";
        // The search is for the exact text, including the two spaces after src_tex and the order
        // of both defines, so a change to the emitted spacing breaks this check.
        EXPECT_NE(s.header().find(defs), std::string::npos) << s.header();
        EXPECT_EQ(s.sh->descs.num, 0);

        // The rectangle case lists no GLSL type and skips compilation.
        if (c.glsl) {
            // Setup emits no colour by itself, so a lookup is appended to give the shader a
            // result. The outer vec4() converts the integer vectors that usampler2D and isampler2D
            // return.
            qv_str_builder_printf(s.sh->body, "vec4 color = vec4(textureLod(%s, %s, 0.0));\n",
                                  o.tex, o.pos);
            EXPECT_TRUE(compiles(qv_shader_finalize(s.sh), c.glsl));
        }
    }
}

TEST(SampleSetup, SampleModeNeedsOfADescribedSampler)
{
    // The mode of a described sampler is the caller's and setup can't change it. A strict need
    // must therefore equal the mode, while the two IF_POSSIBLE needs accept the opposite one.
    const struct {
        qv_sample_need need;
        qv_tex_sample_mode mode;
        bool ok;
    } cases[] = {
        { QV_SAMPLE_NEED_NEAREST, QV_TEX_SAMPLE_NEAREST, true },
        { QV_SAMPLE_NEED_NEAREST, QV_TEX_SAMPLE_LINEAR, false },
        { QV_SAMPLE_NEED_LINEAR, QV_TEX_SAMPLE_LINEAR, true },
        { QV_SAMPLE_NEED_LINEAR, QV_TEX_SAMPLE_NEAREST, false },
        { QV_SAMPLE_NEED_LINEAR_IF_POSSIBLE, QV_TEX_SAMPLE_NEAREST, true },
        { QV_SAMPLE_NEED_NEAREST_IF_POSSIBLE, QV_TEX_SAMPLE_LINEAR, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "need " << c.need << ", mode " << c.mode);
        StageShader s;
        qv_sample_src src = {};
        src.tex_w = src.tex_h = 16;
        src.format = QV_FMT_UNORM;
        src.mode = c.mode;
        SetupOut o;
        EXPECT_EQ(setup(s.sh, src, c.need, true, &o), c.ok);
        // The failed flag has to mirror the return value: a refused source leaves the shader
        // failed, and an accepted one leaves it usable.
        EXPECT_EQ(qv_shader_is_failed(s.sh), !c.ok);
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR, "Trying to use a shader that requires a different "
                                            "filter mode than the external sampler."),
                  c.ok ? 0 : 1)
            << s.cap.dump();
    }
}

// A texture of a format without linear filtering (the dummy GPU's formats
// all offer it).
struct NoLinearTex {
    qv_fmt_t fmt = {};
    qv_tex_t tex = {};
    NoLinearTex()
    {
        fmt.name = "r32ui";
        fmt.type = QV_FMT_UINT;
        // Sampleable but without QV_FMT_CAP_LINEAR, the combination that the linear needs are
        // tested against.
        fmt.caps = QV_FMT_CAP_SAMPLEABLE;
        fmt.num_components = 1;
        fmt.component_depth[0] = 32;
        tex.params.w = 32;
        tex.params.h = 16;
        // Points into this same object, so a copied or moved NoLinearTex would still refer to the
        // source's fmt. Build it in place and keep it alive while tex is in use.
        tex.params.format = &fmt;
        tex.params.sampleable = true;
    }
};

TEST(SampleSetup, LinearNeedsOnAFormatWithoutLinearFiltering)
{
    // The name in brackets comes from NoLinearTex's fmt.name, so the two must change together.
    const char msg[] = "Trying to use a shader that requires linear sampling with a texture whose "
                       "format (r32ui) does not support QV_FMT_CAP_LINEAR";
    const struct {
        qv_sample_need need;
        bool ok;
    } cases[] = {
        { QV_SAMPLE_NEED_NEAREST, true },
        { QV_SAMPLE_NEED_LINEAR, false },
        { QV_SAMPLE_NEED_LINEAR_IF_POSSIBLE, true },
        { QV_SAMPLE_NEED_NEAREST_IF_POSSIBLE, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.need);
        SamplingEnv env;
        const qv_shader_params p = env.params();
        StageShader s(&p);
        NoLinearTex t;
        qv_sample_src src = {};
        src.tex = &t.tex;
        SetupOut o;
        EXPECT_EQ(setup(s.sh, src, c.need, true, &o), c.ok);
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR, msg), c.ok ? 0 : 1) << s.cap.dump();
        if (c.ok) {
            ASSERT_EQ(s.sh->descs.num, 1);
            // Here setup chooses the binding's mode itself, so QV_SAMPLE_NEED_LINEAR_IF_POSSIBLE
            // has to fall back to nearest instead of failing.
            EXPECT_EQ(s.sh->descs.elem[0].binding.sample_mode, QV_TEX_SAMPLE_NEAREST);
        }
    }
}

// ---------------------------------------------------------------------------
// Sources a host may get wrong: a clear error and a failed shader, never a
// crash.

TEST(SampleSetup, InvalidSourcesFailTheShader)
{
    SamplingEnv env;
    qv_tex_dummy_params tp = {};
    // With only the width set, the height stays 0 and the texture is one-dimensional, which the 2D
    // samplers must refuse.
    tp.w = 16;
    tp.format = env.gpu.gpu->formats[0];
    qv_tex tex_1d = qv_tex_dummy_create(env.gpu.gpu, &tp);
    ASSERT_TRUE(tex_1d);
    env.texs.push_back(tex_1d);
    qv_tex tex = env.tex(16, 16);

    // A valid baseline that every case without a texture copies before its edit, so the edited
    // field is the sole cause of the refusal.
    qv_sample_src described = {};
    described.tex_w = described.tex_h = 16;
    described.format = QV_FMT_UNORM;

    // Regions are judged after rounding: a width of 0.3, or 4.2 - 4.0 = 0.2 in the last case,
    // rounds to 0 pixels and counts as empty.
    const struct {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; one with a
        // capture would not convert.
        void (*edit)(qv_sample_src &);
        bool with_tex;
    } cases[] = {
        { "no width", [](qv_sample_src &s) { s.tex_w = 0; }, false },
        { "negative height", [](qv_sample_src &s) { s.tex_h = -4; }, false },
        { "no format type", [](qv_sample_src &s) { s.format = QV_FMT_UNKNOWN; }, false },
        { "format type out of range", [](qv_sample_src &s) { s.format = (qv_fmt_type) 99; },
          false },
        { "region below half a texel", [](qv_sample_src &s) { s.region_w = 0.3f; }, false },
        { "region not finite", [](qv_sample_src &s) { s.region_h = NAN; }, false },
        { "sampler type out of range", [](qv_sample_src &s) { s.sampler = (qv_sampler_type) 7; },
          false },
        { "sample mode out of range", [](qv_sample_src &s) { s.mode = (qv_tex_sample_mode) -1; },
          false },
        { "too many components", [](qv_sample_src &s) { s.components = 40; }, false },
        { "negative output size", [](qv_sample_src &s) { s.new_w = -1; }, false },
        { "scale not finite", [](qv_sample_src &s) { s.scale = INFINITY; }, false },
        { "rect not finite", [](qv_sample_src &s) { s.rect.x1 = NAN; }, true },
        { "address mode out of range",
          [](qv_sample_src &s) { s.address_mode = (qv_tex_address_mode) 3; }, true },
        { "empty region",
          [](qv_sample_src &s) { s.rect = { 4.0f, 0.0f, 4.2f, 16.0f }; }, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qv_shader_params p = env.params();
        StageShader s(&p);
        qv_sample_src src = described;
        if (c.with_tex)
            src = qv_sample_src{ .tex = tex };
        c.edit(src);
        EXPECT_FALSE(qv_shader_sample_direct(s.sh, &src));
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        // Expects exactly one message, so a bad source must be reported, and must not set off a
        // chain of further errors.
        EXPECT_EQ(s.cap.count_at_most(QV_LOG_ERROR), 1) << s.cap.dump();
    }

    const qv_shader_params p = env.params();
    // One shader per refusal: the first is already failed after its call, so reusing it would not
    // show that the null source fails a shader.
    StageShader s1(&p), s2(&p);
    qv_sample_src src = { .tex = tex_1d };
    EXPECT_FALSE(qv_shader_sample_bilinear(s1.sh, &src));
    EXPECT_TRUE(qv_shader_is_failed(s1.sh));
    EXPECT_FALSE(qv_shader_sample_nearest(s2.sh, nullptr));
    EXPECT_TRUE(qv_shader_is_failed(s2.sh));
    EXPECT_EQ(s2.cap.count_at_most(QV_LOG_ERROR), 1);

    // A NULL shader is no work.
    EXPECT_FALSE(qv_shader_sample_direct(nullptr, &described));
    // No result is checked; the call passes by returning with both the shader and the parameters
    // null.
    qv_shader_deband(nullptr, &described, nullptr);
}

TEST(SampleSetup, RefusedSignatureReturnsFalse)
{
    StageShader s;
    qv_sample_src src = {};
    src.tex_w = src.tex_h = 16;
    src.format = QV_FMT_UNORM;
    // Must succeed, or the second call would not be testing a clash with an existing colour.
    ASSERT_TRUE(qv_shader_sample_direct(s.sh, &src));
    // The shader now produces a colour; a sampler input no longer fits.
    EXPECT_FALSE(qv_shader_sample_direct(s.sh, &src));
    EXPECT_TRUE(qv_shader_is_failed(s.sh));
}

} // namespace
