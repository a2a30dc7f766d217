// The simple samplers: emitted text, steps, constants and variables read back,
// the bicubic downscaling notice, and compilation of every text.
#include <cmath>

#include "sampling_check.h"

namespace {

// Compared against the log as a whole message, so it has to match the library's wording exactly.
const char bicubic_notice[] =
    "Using fast bicubic sampling when downscaling. This will most likely result in nasty "
    "aliasing!";

// Copies the step descriptions out of the shader's info list in their recorded order, so tests can
// compare the whole list and notice extra or missing steps.
std::vector<std::string> steps(qv_shader sh)
{
    std::vector<std::string> out;
    for (int i = 0; i < sh->info->list.num; i++)
        out.push_back(sh->info->list.elem[i]);
    return out;
}

using Stage = bool (*)(qv_shader, const qv_sample_src *);

TEST(Samplers, SingleLookupStages)
{
    // A null step means that the stage records none, as with the direct one. With a texture that
    // can filter both ways, the direct stage binds it as linear.
    const struct {
        Stage stage;
        const char *comment;
        const char *step;
        qv_tex_sample_mode mode; // what the texture gets bound with
    } cases[] = {
        { qv_shader_sample_direct, "// qv_shader_sample_direct", nullptr, QV_TEX_SAMPLE_LINEAR },
        { qv_shader_sample_nearest, "// qv_shader_sample_nearest", "nearest",
          QV_TEX_SAMPLE_NEAREST },
        { qv_shader_sample_bilinear, "// qv_shader_sample_bilinear", "bilinear",
          QV_TEX_SAMPLE_LINEAR },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.comment);
        SamplingEnv env;
        const qv_shader_params p = env.params();
        StageShader s(&p);
        qv_sample_src src = {};
        src.tex = env.tex(64, 64);
        src.scale = 0.25f;
        ASSERT_TRUE(c.stage(s.sh, &src)) << s.cap.dump();

        const std::string body = s.body();
        // rfind with position 0 can match only at the start, so this checks that the body begins
        // with the stage's comment.
        EXPECT_EQ(body.rfind(c.comment, 0), 0u) << body;
        const auto items = match(body, "vec4 color = vec4(%s) * textureLod(%s, %s, 0.0);");
        ASSERT_TRUE(items) << body;
        // 0.25 has an exact binary form, so the constant read back can be compared without a
        // tolerance.
        EXPECT_EQ(s.value((*items)[0]), 0.25);
        // The captures follow the order of the placeholders: scale, texture, position. The last
        // two must be the names of the shader's sole texture descriptor and its first vertex
        // attribute.
        EXPECT_EQ((*items)[1], s.sh->descs.elem[0].desc.name);
        EXPECT_EQ((*items)[2], s.sh->vas.elem[0].attr.name);
        EXPECT_EQ(s.sh->descs.elem[0].binding.sample_mode, c.mode);
        EXPECT_EQ(steps(s.sh), c.step ? std::vector<std::string>{ c.step }
                                      : std::vector<std::string>{});
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
}

// Every stage, on a bound texture and on a described sampler.
TEST(Samplers, EveryStageCompilesOnBothSources)
{
    // Holds the four stages that share the Stage signature. Oversampling takes a threshold as
    // well, so it runs as index 4 outside the array, and the loop bound of 5 must stay one above
    // the array's size.
    const Stage stages[] = { qv_shader_sample_direct, qv_shader_sample_nearest,
                             qv_shader_sample_bilinear, qv_shader_sample_bicubic };
    for (int i = 0; i < 5; i++) {
        for (int described = 0; described < 2; described++) {
            SCOPED_TRACE(testing::Message() << "stage " << i << (described ? ", sampler" : ""));
            SamplingEnv env;
            const qv_shader_params p = env.params();
            StageShader s(&p);
            qv_sample_src src = {};
            if (described) {
                src.tex_w = 40;
                src.tex_h = 30;
                src.format = QV_FMT_FLOAT;
                // Index 1 is the nearest stage. A described sampler's mode can't be switched, so
                // it has to be given the one the stage asks for; reordering the array means
                // changing this index.
                src.mode = i == 1 ? QV_TEX_SAMPLE_NEAREST : QV_TEX_SAMPLE_LINEAR;
            } else {
                src.tex = env.tex(40, 30, 3);
            }
            src.new_w = 80;
            src.new_h = 60;
            const bool ok = i < 4 ? stages[i](s.sh, &src)
                                  : qv_shader_sample_oversample(s.sh, &src, 0.2f);
            ASSERT_TRUE(ok) << s.cap.dump();
            EXPECT_EQ(s.sh->input, described ? QV_SHADER_SIG_SAMPLER : QV_SHADER_SIG_NONE);
            EXPECT_TRUE(balanced(s.body()));
            EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
        }
    }
}

TEST(Samplers, BicubicText)
{
    SamplingEnv env;
    const qv_shader_params p = env.params();
    StageShader s(&p);
    qv_sample_src src = {};
    src.tex = env.tex(32, 32);
    src.scale = 3.0f;
    ASSERT_TRUE(qv_shader_sample_bicubic(s.sh, &src));
    EXPECT_EQ(steps(s.sh), std::vector<std::string>{ "bicubic" });

    const std::string tex = s.sh->descs.elem[0].desc.name;
    const auto head = match(s.body(), "vec2 pos = %s; vec2 pt = %s; "
                                      "vec2 size = vec2(textureSize(%s, 0));");
    ASSERT_TRUE(head) << s.body();
    EXPECT_EQ((*head)[0], s.sh->vas.elem[0].attr.name);
    EXPECT_EQ((*head)[1], s.var("tex_pt")->var.name);
    EXPECT_EQ((*head)[2], tex);
    // Two x positions, p.x and p.z, combined with two y positions, p.y and p.w, make the four
    // lookups that are later mixed into one colour.
    for (const char *lookup : { "p.xy", "p.xw", "p.zy", "p.zw" }) {
        EXPECT_TRUE(contains(s.body(), "textureLod(" + tex + ", " + lookup + ", 0.0);"))
            << lookup;
    }
    const auto tail = match(s.body(), "color = vec4(%s) * mix(c1, c0, g.x);");
    ASSERT_TRUE(tail);
    EXPECT_EQ(s.value((*tail)[0]), 3.0);
    EXPECT_TRUE(balanced(s.body()));
}

TEST(Samplers, BicubicNoticeOnlyWhenDownscaling)
{
    // The source is 64 by 64, and a zero size keeps it at ratio 1. One shrinking axis is enough
    // for the notice, even 63 / 64, and shrinking both still logs it once.
    const struct {
        int new_w, new_h;
        int notices;
    } cases[] = { { 0, 0, 0 }, { 128, 128, 0 }, { 32, 128, 1 }, { 128, 63, 1 }, { 10, 10, 1 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.new_w << "x" << c.new_h);
        SamplingEnv env;
        const qv_shader_params p = env.params();
        StageShader s(&p);
        qv_sample_src src = {};
        src.tex = env.tex(64, 64);
        src.new_w = c.new_w;
        src.new_h = c.new_h;
        ASSERT_TRUE(qv_shader_sample_bicubic(s.sh, &src));
        EXPECT_EQ(s.cap.count(QV_LOG_TRACE, bicubic_notice), c.notices) << s.cap.dump();
        // The notice must stay at trace level, so nothing may appear at warning level or above.
        EXPECT_EQ(s.cap.count_at_most(QV_LOG_WARN), 0) << s.cap.dump();
    }
}

TEST(Samplers, OversampleRatioAndThreshold)
{
    // Both placeholders stand for the same threshold. With 0.2, a coefficient of 0.1 snaps to 0
    // and one of 0.9, being above 1.0 - 0.2, snaps to 1, while 0.5 is left for blending.
    const char snap[] = "coeff = mix(coeff, vec2(0.0), lessThan(coeff, vec2(%s))); "
                        "coeff = mix(coeff, vec2(1.0), greaterThan(coeff, vec2(1.0 - %s)));";
    // Zero and negative thresholds emit no snapping lines, and larger ones are capped at 0.5.
    // Without the cap, 0.8 would pull a coefficient of 0.7 down to 0, although it lies nearer to
    // 1.
    const struct {
        float threshold;
        double snapped; // the constant, or < 0 for no snapping lines
    } cases[] = { { 0.0f, -1 }, { -0.3f, -1 }, { 0.2f, 0.2f }, { 0.5f, 0.5f }, { 0.8f, 0.5f } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.threshold);
        SamplingEnv env;
        const qv_shader_params p = env.params();
        StageShader s(&p);
        qv_sample_src src = {};
        src.tex = env.tex(100, 50);
        src.rect = { 0, 50, 100, 0 }; // flipped vertically
        src.new_w = 333;
        src.new_h = 120;
        src.scale = 2.0f;
        ASSERT_TRUE(qv_shader_sample_oversample(s.sh, &src, c.threshold)) << s.cap.dump();
        EXPECT_EQ(steps(s.sh), std::vector<std::string>{ "oversample" });

        const std::vector<float> ratio = vec2_var(s, "ratio");
        ASSERT_EQ(ratio.size(), 2u);
        // The ratio is taken from the region's absolute size, so the flipped height still gives
        // 120 / 50 = 2.4 and not -2.4.
        EXPECT_FLOAT_EQ(ratio[0], (float) (333.0 / 100.0));
        EXPECT_FLOAT_EQ(ratio[1], (float) (120.0 / 50.0));

        const auto coeff = match(s.body(), "vec2 coeff = (fcoord - vec2(0.5)) * %s;");
        ASSERT_TRUE(coeff);
        EXPECT_EQ((*coeff)[0], s.var("ratio")->var.name);

        const auto lines = match(s.body(), snap);
        // A negative marker rather than a threshold: the snapping text must be missing altogether,
        // not present with a harmless constant.
        if (c.snapped < 0) {
            EXPECT_FALSE(lines) << s.body();
        } else {
            ASSERT_TRUE(lines) << s.body();
            EXPECT_EQ((*lines)[0], (*lines)[1]);
            // 0.2f is not exactly 0.2 and the constant may be rounded on its way through the
            // shader, hence the small tolerance.
            EXPECT_NEAR(s.value((*lines)[0]), c.snapped, 1e-7);
        }
        // The lookup moves by the difference between the new and the old fraction, in texels: a
        // coefficient snapped to 0 shifts pos back by the whole of fcoord.
        const auto tail = match(s.body(), "pos += (coeff - fcoord) * pt; "
                                          "color = vec4(%s) * textureLod(%s, pos, 0.0); }");
        ASSERT_TRUE(tail) << s.body();
        EXPECT_EQ(s.value((*tail)[0]), 2.0);
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
}

} // namespace
