// Debanding: the text by component mask, the constants derived from the
// parameters and the scale, its fixed output size, and compilation.
#include <cmath>
#include <numbers>
#include <regex>

#include "sampling_check.h"

namespace {

// The captures, by index: 0 the random macro, 1 the iteration number, 2 the radius, 3 the full
// turn, 4 the threshold, 5 the iteration number again. The text turns a random radius and angle
// into an offset, averages the four mirrored reads around the pixel, and tightens the bound as
// iterations go on. The tests index these captures, so a new placeholder shifts the ones after it.
const char iteration_tmpl[] = "d = %s.xy * vec2(%d.0 * %s, %f); "
                              "d = d.x * vec2(cos(d.y), sin(d.y)); "
                              "avg = T(0.0); "
                              "avg += GET(+d.x, +d.y); "
                              "avg += GET(-d.x, +d.y); "
                              "avg += GET(-d.x, -d.y); "
                              "avg += GET(+d.x, -d.y); "
                              "avg *= 0.25; "
                              "diff = abs(res - avg); "
                              "bound = T(%s / %d.0);";

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// The captures of every occurrence of `tmpl`, in order.
std::vector<std::vector<std::string>> all_matches(std::string text, const std::string &tmpl)
{
    std::vector<std::vector<std::string>> out;
    // Each round reports the first occurrence in the remaining text, then cuts that text, so the
    // results keep the order of the shader.
    while (auto m = match(text, tmpl)) {
        out.push_back(*m);
        // Continue after the first line of this occurrence.
        const size_t at = text.find("d = " + (*m)[0]);
        // Without this stop, npos + 4 would wrap round to 3 and the same occurrence could be
        // reported again.
        if (at == std::string::npos)
            break;
        // Dropping the four characters of "d = " is enough: the template starts with them, so this
        // occurrence cannot match a second time.
        text = text.substr(at + 4);
    }
    return out;
}

// A null parameter pointer selects the defaults, seen here as one iteration, radius 16, threshold
// 4 and grain 6. The zeroed source fields have defaults as well: no new size keeps 96 x 54, and a
// scale of 0 acts as 1.
TEST(Deband, DefaultsOnAnRgbaTexture)
{
    SamplingEnv env;
    const qv_shader_params p = env.params();
    StageShader s(&p);
    qv_sample_src src = {};
    src.tex = env.tex(96, 54);
    qv_shader_deband(s.sh, &src, nullptr);
    ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
    ASSERT_EQ(s.sh->info->list.num, 1);
    EXPECT_STREQ(s.sh->info->list.elem[0], "debanding");
    int w, h;
    ASSERT_TRUE(qv_shader_output_size(s.sh, &w, &h));
    EXPECT_EQ(w, 96);
    EXPECT_EQ(h, 54);
    EXPECT_EQ(s.sh->descs.elem[0].binding.sample_mode, QV_TEX_SAMPLE_LINEAR);

    const std::string body = s.body();
    // Alpha is left out of T although the texture has four components. Only xyz is debanded, and
    // alpha keeps the value of the first read.
    EXPECT_TRUE(contains(body, "(textureLod(%s, pos + pt * vec2(X, Y), 0.0).xyz)")) << body;
    EXPECT_TRUE(contains(body, "#define T vec3"));
    EXPECT_TRUE(contains(body, "T res = color.xyz;"));
    EXPECT_TRUE(contains(body, "res = mix(avg, res, greaterThan(diff, bound));"));

    const auto it = match(body, iteration_tmpl);
    ASSERT_TRUE(it) << body;
    // The first capture must be a function-like macro defined in the header. The grain step below
    // has to draw from the same one.
    EXPECT_NE(s.header().find("#define " + (*it)[0] + " ("), std::string::npos);
    EXPECT_EQ((*it)[1], "1");
    EXPECT_EQ(s.value((*it)[2]), 16.0);
    EXPECT_NEAR(s.value((*it)[3]), 2.0 * std::numbers::pi, 1e-12);
    // Thresholds and grain are given in thousandths, so 4 becomes 0.004 at scale 1.
    EXPECT_NEAR(s.value((*it)[4]), 4.0 / 1000.0, 1e-9);
    EXPECT_EQ((*it)[5], "1");

    // The captures 0 to 2 are the neutral colour, 3 the grain strength and 4 the random macro. The
    // strength is capped by the distance to the neutral colour, so a pixel exactly on it gets no
    // noise.
    const auto grain = match(body, "bound = T( %s,%s,%s); T strength = min(abs(res - bound), %s); "
                                   "res += strength * (T(%s) - T(0.5));");
    ASSERT_TRUE(grain) << body;
    for (int j = 0; j < 3; j++)
        EXPECT_EQ(s.value((*grain)[j]), 0.0);
    EXPECT_NEAR(s.value((*grain)[3]), 6.0 / 1000.0, 1e-9);
    EXPECT_EQ((*grain)[4], (*it)[0]);

    // The scale is multiplied in last, after all comparisons, which is why the constants above are
    // divided by it. The #undef lines free T and GET for whatever text follows in the same shader.
    const auto tail = match(body, "color.xyz = res; color *= %s; #undef T #undef GET }");
    ASSERT_TRUE(tail) << body;
    EXPECT_EQ(s.value((*tail)[0]), 1.0);
    EXPECT_TRUE(balanced(body));
    EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
}

TEST(Deband, ConstantsFollowTheParametersAndTheScale)
{
    SamplingEnv env;
    const qv_shader_params p = env.params();
    StageShader s(&p);
    qv_sample_src src = {};
    src.tex = env.tex(64, 64);
    src.scale = 2.0f;
    // In order: iterations, threshold, radius, grain and the neutral colour. With a scale of 2 the
    // threshold becomes 8 / 2000 = 0.004 and the grain 48 / 2000 = 0.024.
    const qv_deband_params params = { 3, 8.0f, 10.0f, 48.0f, { 0.1f, 0.2f, 0.3f } };
    qv_shader_deband(s.sh, &src, &params);
    ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();

    const std::string body = s.body();
    const auto its = all_matches(body, iteration_tmpl);
    ASSERT_EQ(its.size(), 3u) << body;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(its[i][1], std::to_string(i + 1));
        // The radius is a distance and not a colour value, so the scale leaves it at 10.
        EXPECT_EQ(s.value(its[i][2]), 10.0);
        EXPECT_NEAR(s.value(its[i][4]), (double) (8.0f / (2.0f * 1000.0f)), 1e-9);
        EXPECT_EQ(its[i][5], std::to_string(i + 1));
    }
    EXPECT_EQ(occurrences(body, "res = mix(avg, res, greaterThan(diff, bound));"), 3);

    const auto grain = match(body, "bound = T( %s,%s,%s); T strength = min(abs(res - bound), %s);");
    ASSERT_TRUE(grain) << body;
    const float neutral[3] = { 0.1f, 0.2f, 0.3f };
    for (int j = 0; j < 3; j++)
        EXPECT_NEAR(s.value((*grain)[j]), (double) (neutral[j] / 2.0f), 1e-7);
    EXPECT_NEAR(s.value((*grain)[3]), (double) (48.0f / (2.0f * 1000.0f)), 1e-9);
    const auto tail = match(body, "color *= %s; #undef T");
    ASSERT_TRUE(tail);
    EXPECT_EQ(s.value((*tail)[0]), 2.0);
    EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
}

TEST(Deband, TextByComponents)
{
    // A mask of 0 stands for all components of the texture. Alpha is never debanded, so a mask of
    // 0x8 leaves nothing to do, while zero iterations with zero grain still go through T and write
    // the components back.
    const struct {
        const char *name;
        int tex_comps;
        uint8_t component_mask;
        int iterations;
        float grain;
        const char *swizzle; // nullptr: nothing left to deband
        const char *type;
        int neutrals; // grain neutral constants written
    } cases[] = {
        { "alpha only", 4, 0x8, 1, 6.0f, nullptr, nullptr, 0 },
        { "luma plane", 1, 0, 2, 6.0f, "x", "float", 1 },
        { "chroma pair", 4, 0x6, 1, 6.0f, "yz", "vec2", 2 },
        { "two-plane chroma", 2, 0, 1, 0.0f, "xy", "vec2", 0 },
        { "copy through", 4, 0, 0, 0.0f, "xyz", "vec3", 0 },
        { "red and blue", 3, 0x5, 1, 1.0f, "xz", "vec2", 2 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SamplingEnv env;
        const qv_shader_params p = env.params();
        StageShader s(&p);
        qv_sample_src src = {};
        src.tex = env.tex(32, 16, c.tex_comps);
        src.component_mask = c.component_mask;
        src.scale = 0.5f;
        qv_deband_params params = qv_deband_default_params;
        params.iterations = c.iterations;
        params.grain = c.grain;
        // The three values differ so that a mix-up shows. They are taken in order of the produced
        // components: "red and blue" expects 0.25 / 0.5 = 0.5 and 0.5 / 0.5 = 1.0, and not the
        // third value for blue.
        params.grain_neutral[0] = 0.25f;
        params.grain_neutral[1] = 0.5f;
        params.grain_neutral[2] = 0.75f;
        qv_shader_deband(s.sh, &src, &params);
        ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
        const std::string body = s.body();

        if (!c.swizzle) {
            const auto tail = match(body, "color = textureLod(%s, pos, 0.0); color *= %s; }");
            ASSERT_TRUE(tail) << body;
            EXPECT_EQ(s.value((*tail)[1]), 0.5);
            EXPECT_EQ(body.find("GET"), std::string::npos);
        } else {
            EXPECT_TRUE(contains(body, std::string("#define T ") + c.type)) << body;
            EXPECT_TRUE(contains(body, std::string("0.0).") + c.swizzle + ")"));
            EXPECT_TRUE(contains(body, std::string("T res = color.") + c.swizzle + ";"));
            EXPECT_TRUE(contains(body, std::string("color.") + c.swizzle + " = res;"));
            EXPECT_EQ(occurrences(body, "avg = T(0.0);"), c.iterations);
            // greaterThan() takes only vectors, so a float T needs the plain comparison. The
            // texture's component count can decide this only because no row here masks a wider
            // texture down to one component.
            const char *mix_line = c.tex_comps == 1 ? "res = mix(avg, res, diff > bound);"
                                                    : "res = mix(avg, res, greaterThan(diff, "
                                                      "bound));";
            EXPECT_EQ(occurrences(body, mix_line), c.iterations) << body;
            EXPECT_EQ(occurrences(body, "T strength"), c.grain > 0 ? 1 : 0);
            if (c.neutrals) {
                // Element j of the neutral colour for the j-th produced
                // component, divided by the scale.
                const std::string tmpl = c.neutrals == 1 ? "bound = T( %s);" : "bound = T( %s,%s);";
                const auto n = match(body, tmpl);
                ASSERT_TRUE(n) << body;
                for (int j = 0; j < c.neutrals; j++)
                    EXPECT_NEAR(s.value((*n)[j]), params.grain_neutral[j] / 0.5, 1e-7);
            }
        }
        EXPECT_TRUE(balanced(body));
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
}

TEST(Deband, DescribedSamplerNeedsLinearFiltering)
{
    // No texture is bound here; size, format and filtering are only described. The offsets fall
    // between texels, so a nearest sampler is refused.
    for (qv_tex_sample_mode mode : { QV_TEX_SAMPLE_NEAREST, QV_TEX_SAMPLE_LINEAR }) {
        SCOPED_TRACE(mode);
        StageShader s;
        qv_sample_src src = {};
        src.tex_w = 48;
        src.tex_h = 24;
        src.format = QV_FMT_UNORM;
        src.mode = mode;
        src.components = 3;
        src.new_w = 48; // a fixed size must match the region
        qv_shader_deband(s.sh, &src, nullptr);
        EXPECT_EQ(qv_shader_is_failed(s.sh), mode == QV_TEX_SAMPLE_NEAREST) << s.cap.dump();
        if (mode == QV_TEX_SAMPLE_LINEAR) {
            int w, h;
            ASSERT_TRUE(qv_shader_output_size(s.sh, &w, &h));
            EXPECT_EQ(w, 48);
            EXPECT_EQ(h, 24);
            EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
        }
    }
}

TEST(Deband, ParametersWithoutFiniteConstantsFail)
{
    // The last row has finite inputs, but 1e30 / 1e-20 = 1e50 is beyond the float range of about
    // 3.4e38. The check therefore has to look at the derived constants and not just at the
    // parameters.
    const struct {
        const char *name;
        qv_deband_params params;
        float scale;
    } cases[] = {
        { "radius", { 1, 4.0f, INFINITY, 6.0f, { 0, 0, 0 } }, 1.0f },
        { "threshold", { 1, NAN, 16.0f, 6.0f, { 0, 0, 0 } }, 1.0f },
        { "neutral over a tiny scale", { 1, 4.0f, 16.0f, 6.0f, { 1e30f, 0, 0 } }, 1e-20f },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StageShader s;
        qv_sample_src src = {};
        src.tex_w = src.tex_h = 16;
        src.format = QV_FMT_UNORM;
        src.mode = QV_TEX_SAMPLE_LINEAR;
        src.scale = c.scale;
        qv_shader_deband(s.sh, &src, &c.params);
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        // One refusal gives one error message, with no follow-up errors from later steps.
        EXPECT_EQ(s.cap.count_at_most(QV_LOG_ERROR), 1) << s.cap.dump();
    }
}

} // namespace
