// The separable scaler: its weight tables kept per pass in one handle, the
// text of the taps, anti-ringing, its refusals, and compilation.
#include <cmath>

#include "sampling_check.h"

namespace {

// Holds the handle in which the scaler creates its table state on the first run and keeps it
// between runs. The destructor passes the handle's address, and it also runs when no pass ever
// filled it.
struct LutHandle {
    qv_shader_obj obj = nullptr;
    ~LutHandle() { qv_shader_obj_destroy(&obj); }
};

qv_sampler_state *state_of(qv_shader_obj obj)
{
    // The cast does not check what kind of object the handle is, so pass only handles that the
    // ortho scaler filled. An empty handle gives null, which lets a test write `st && st->filter`.
    return obj ? static_cast<qv_sampler_state *>(obj->priv) : nullptr;
}

int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    // The search resumes one character after the start of a match, so overlapping matches count
    // too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// The order matters: the shaders and the handle go before the GPU.
struct Pass {
    // Members are destroyed in reverse order of declaration, so lut releases its tables while env
    // still has the GPU. Each test declares its StageShader after the Pass, so the shader goes
    // even earlier.
    SamplingEnv env;
    LutHandle lut;
    qv_sample_filter_params params = {};

    Pass(const qv_filter_config &filter = qv_filter_lanczos)
    {
        params.filter = filter;
        // This is the address of this object's own member. A copied Pass would still point at the
        // first one's handle, so keep a Pass where it was built.
        params.lut = &lut.obj;
    }

    // A pass over a 40 x 30 texture of `comps` components to new_w x new_h.
    bool run(StageShader &s, int new_w, int new_h, int comps = 4)
    {
        qv_sample_src src = {};
        src.tex = env.tex(40, 30, comps);
        src.new_w = new_w;
        src.new_h = new_h;
        return qv_shader_sample_ortho2(s.sh, &src, &params);
    }
};

std::string step_of(qv_shader sh)
{
    // A shader with no recorded step gives an empty string, so the comparison in the test fails
    // instead of reading past an empty list.
    return sh->info->list.num ? sh->info->list.elem[0] : "";
}

TEST(Ortho, VerticalUpscalingText)
{
    Pass p;
    const qv_shader_params sp = p.env.params();
    StageShader s(&sp);
    // A new_w of 0 keeps the texture's width of 40. Only the height changes, from 30 to 60, so the
    // scaler picks the vertical direction.
    ASSERT_TRUE(p.run(s, 0, 60)) << s.cap.dump();
    EXPECT_EQ(step_of(s.sh), std::string("ortho (vert) upscaling (") + qv_filter_lanczos.name + ")");
    int w, h;
    ASSERT_TRUE(qv_shader_output_size(s.sh, &w, &h));
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 60);

    const qv_sampler_state *st = state_of(p.lut.obj);
    ASSERT_TRUE(st && st->filter);
    // The nested handle belongs to the horizontal pass, so a vertical pass alone leaves it empty.
    EXPECT_FALSE(st->pass2);
    const qv_filter f = st->filter;
    EXPECT_EQ(f->params.lut_entries, 64);
    EXPECT_EQ(f->params.filter_scale, 1.0f);
    EXPECT_EQ(f->params.row_stride_align, 4);
    EXPECT_EQ(f->row_stride % 4, 0);
    const int n = f->row_size;

    const std::string body = s.body();
    EXPECT_TRUE(contains(body, "vec2 dir = vec2(0.0, 1.0);")) << body;
    // The base lies n/2 - 1 texels before the texel at or below the sample position. With n = 6
    // that is 2 texels back, so taps 0 to 5 sit at offsets -2 to +3 around it.
    const auto base = match(body, "vec2 base = pos - fcoord * pt - pt * vec2(%d.0);");
    ASSERT_TRUE(base);
    EXPECT_EQ(std::stoi((*base)[0]), n / 2 - 1);
    EXPECT_EQ(occurrences(body, "c = textureLod("), n);
    EXPECT_EQ(occurrences(body, "weight = ws["), n);
    EXPECT_EQ(occurrences(body, "color[3] += weight * c[3];"), n);
    // All four components are sampled, so alpha comes out of the taps and is not set to 1.
    // Antiringing is off, so no lo or hi may appear.
    EXPECT_EQ(body.find("color.a = 1.0;"), std::string::npos);
    EXPECT_EQ(body.find("lo["), std::string::npos);

    // One table lookup per four taps, at the column of those taps.
    const int groups = f->row_stride / 4;
    std::string rest = body;
    // The count is n / 4 rounded up: 6 taps need 2 lookups. The columns run from 0 to 1, so a
    // stride of 12 gives 0, 0.5 and 1. A single group divides by 1 to avoid 0 / 0.
    for (int g = 0; g < (n + 3) / 4; g++) {
        const auto ws = match(rest, "ws = %s(vec2(%f, fcoord));");
        ASSERT_TRUE(ws) << "group " << g;
        EXPECT_NEAR(std::strtod((*ws)[1].c_str(), nullptr),
                    g / (double) (groups > 1 ? groups - 1 : 1), 1e-12);
        // Cutting just behind the lookup found makes the next round match the following one.
        rest = rest.substr(rest.find("ws = ") + 5);
    }
    for (int t = 0; t < n; t++)
        EXPECT_TRUE(contains(body, "base + pt * vec2(" + std::to_string(t) + ".0), 0.0);")) << t;
    EXPECT_TRUE(balanced(body));
    EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
}

TEST(Ortho, OneHandleKeepsATablePerPass)
{
    Pass p;
    const qv_shader_params sp = p.env.params();

    // The table is remembered by its pointer: an equal pointer after later runs means that it was
    // kept and not built again.
    qv_filter vert = nullptr;
    {
        StageShader s(&sp);
        ASSERT_TRUE(p.run(s, 40, 60)) << s.cap.dump();
        vert = state_of(p.lut.obj)->filter;
    }
    qv_filter horiz = nullptr;
    {
        // Shrinking by 2 widens the filter by 2.
        StageShader s(&sp);
        ASSERT_TRUE(p.run(s, 20, 30)) << s.cap.dump();
        EXPECT_EQ(step_of(s.sh),
                  std::string("ortho (horiz) downscaling (") + qv_filter_lanczos.name + ")");
        EXPECT_TRUE(contains(s.body(), "vec2 dir = vec2(1.0, 0.0);"));
        const qv_sampler_state *outer = state_of(p.lut.obj);
        EXPECT_EQ(outer->filter, vert);
        // The horizontal table lives in a second handle inside the state of the first. The two
        // directions can therefore alternate, as in a two-step resize, without evicting each
        // other's table.
        const qv_sampler_state *inner = state_of(outer->pass2);
        ASSERT_TRUE(inner && inner->filter);
        horiz = inner->filter;
        EXPECT_EQ(horiz->params.filter_scale, 2.0f);
        EXPECT_GT(horiz->row_size, vert->row_size);
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
    {
        // The same pass again reuses its table.
        StageShader s(&sp);
        ASSERT_TRUE(p.run(s, 20, 30));
        EXPECT_EQ(state_of(state_of(p.lut.obj)->pass2)->filter, horiz);
        EXPECT_EQ(state_of(p.lut.obj)->filter, vert);
    }
    {
        // Without widening the horizontal table is rebuilt at scale 1.
        p.params.no_widening = true;
        // The wanted scale is now 1 where the stored table has 2, so the stored one no longer
        // fits. With the same kernel and no widening, its row is as long as the vertical one.
        StageShader s(&sp);
        ASSERT_TRUE(p.run(s, 20, 30));
        const qv_filter f = state_of(state_of(p.lut.obj)->pass2)->filter;
        EXPECT_EQ(f->params.filter_scale, 1.0f);
        EXPECT_EQ(f->row_size, vert->row_size);
    }
    {
        // Another filter or resolution rebuilds the vertical one.
        p.params.filter = qv_filter_mitchell;
        p.params.lut_entries = 16;
        StageShader s(&sp);
        ASSERT_TRUE(p.run(s, 40, 60));
        const qv_filter f = state_of(p.lut.obj)->filter;
        EXPECT_EQ(f->params.lut_entries, 16);
        EXPECT_TRUE(qv_filter_config_eq(&f->params.config, &qv_filter_mitchell));
    }
}

TEST(Ortho, AntiringingClampsAgainstTheCentralTaps)
{
    Pass p;
    p.params.antiring = 0.5f;
    const qv_shader_params sp = p.env.params();
    StageShader s(&sp);
    // Three components leave alpha unsampled, so the shader has to set it to 1. The height grows
    // from 30 to 45 at an unchanged width.
    ASSERT_TRUE(p.run(s, 40, 45, 3)) << s.cap.dump();
    const int n = state_of(p.lut.obj)->filter->row_size;
    const std::string body = s.body();

    EXPECT_TRUE(contains(body, "vec4 hi = vec4(0.0); vec4 lo = vec4(1e9);"));
    // Two per component, one for each of the two central taps. Starting lo at 1e9 lets the first
    // of them replace it.
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(occurrences(body, "lo[" + std::to_string(k) + "] = min("), 2) << k;
    EXPECT_EQ(body.find("lo[3]"), std::string::npos);
    EXPECT_EQ(body.find("color[3]"), std::string::npos);
    // The clamp lines follow taps n/2 - 1 and n/2 and no other.
    for (int t : { n / 2 - 1, n / 2 }) {
        const std::string tap = "base + pt * vec2(" + std::to_string(t) + ".0), 0.0);";
        const size_t at = body.find(tap);
        ASSERT_NE(at, std::string::npos);
        const size_t next = body.find("weight = ws[", at);
        const size_t lo = body.find("lo[0] = min(", at);
        // The clamp line has to come before the next tap's weight. If it is missing, find gives
        // npos, the largest size_t, and the comparison fails.
        EXPECT_LT(lo, next) << t;
    }
    const auto mix = match(body, "color = mix(color, clamp(color, lo, hi), %s);");
    ASSERT_TRUE(mix);
    EXPECT_EQ(s.value((*mix)[0]), 0.5);
    EXPECT_TRUE(contains(body, "color.a = 1.0;"));
    EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
}

TEST(Ortho, DescribedSamplerPassCompiles)
{
    Pass p(qv_filter_catmull_rom);
    const qv_shader_params sp = p.env.params();
    StageShader s(&sp);
    // No texture is given, only its size and format, so the shader takes its sampler as an
    // argument. new_h stays 0, which leaves a horizontal upscale from 64 to 100.
    qv_sample_src src = {};
    src.tex_w = 64;
    src.tex_h = 64;
    src.format = QV_FMT_FLOAT;
    src.new_w = 100;
    ASSERT_TRUE(qv_shader_sample_ortho2(s.sh, &src, &p.params)) << s.cap.dump();
    EXPECT_EQ(s.sh->input, QV_SHADER_SIG_SAMPLER);
    EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
}

TEST(Ortho, Refusals)
{
    // The ratios are new size over old: 80 / 40 = 2 and 15 / 30 = 0.5. One separable pass handles
    // one direction only.
    const char both[] = "Trying to use qv_shader_sample_ortho with a qv_sample_src that requires "
                        "scaling in multiple directions (rx=2.000000, ry=0.500000), this is not "
                        "possible!";
    {
        Pass p;
        const qv_shader_params sp = p.env.params();
        StageShader s(&sp);
        EXPECT_FALSE(p.run(s, 80, 15));
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR, both), 1) << s.cap.dump();
    }
    {
        // A polar filter weighs a texel by its distance in the plane, which cannot be split into a
        // row pass and a column pass.
        Pass p(qv_filter_ewa_lanczos);
        const qv_shader_params sp = p.env.params();
        StageShader s(&sp);
        EXPECT_FALSE(p.run(s, 40, 60));
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR,
                              "Trying to use separated sampling with a polar filter?"),
                  1);
    }
    {
        // A filter without a kernel gives no table.
        qv_filter_config none = {};
        Pass p(none);
        const qv_shader_params sp = p.env.params();
        StageShader s(&sp);
        EXPECT_FALSE(p.run(s, 40, 60));
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR, "Failed initializing separated filter!"), 1)
            << s.cap.dump();
        // The state object exists by this point, since the test reads through it; only its table
        // is empty.
        EXPECT_FALSE(state_of(p.lut.obj)->filter);
    }
    {
        // This Pass lends only its filter parameters. The shaders below are made without its GPU.
        Pass p;
        StageShader s; // no GPU
        qv_sample_src src = {};
        src.tex_w = src.tex_h = 16;
        src.format = QV_FMT_UNORM;
        EXPECT_FALSE(qv_shader_sample_ortho2(s.sh, &src, &p.params));
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        StageShader s2;
        // Null parameters must be refused as well, and the shader marked as failed. A fresh shader
        // is used because the first has failed already.
        EXPECT_FALSE(qv_shader_sample_ortho2(s2.sh, &src, nullptr));
        EXPECT_TRUE(qv_shader_is_failed(s2.sh));
    }
}

} // namespace
