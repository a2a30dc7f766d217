// Whole user shaders run stage by stage: conditions, bindings, saved
// textures, output sizes and rectangles, parameters, compute passes and the
// failures that switch a hook off.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "hook_fixture.h"

namespace {

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

bool bound(const recorded_run &run, qv_tex tex)
{
    for (const void *b : run.bindings) {
        if (b == tex)
            return true;
    }
    return false;
}

// Reads every macro the dialect defines for a bound texture.
const char *const doubler = R"(//!HOOK MAIN
//!BIND HOOKED
//!WIDTH HOOKED.w 2 *
//!OFFSET 0.5 0.25
//!COMPONENTS 4
//!DESC doubler
vec4 hook()
{
    vec4 c = linearize(HOOKED_tex(HOOKED_pos)) + delinearize(HOOKED_texOff(vec2(1.0, 0.0)));
    c += HOOKED_gather(HOOKED_pos, 0) * HOOKED_mul + texture(HOOKED_raw, HOOKED_pos);
    c += vec4(HOOKED_size, HOOKED_pt) + vec4(HOOKED_off, HOOKED_rot * input_size);
    c += vec4(target_size, tex_offset) + vec4(float(frame), random, MAIN_size);
    return c;
}
)";

TEST_F(HookTest, SizeExpressionScalesOutputAndRectangle)
{
    parse(doubler);
    qv_tex tex = rec->texture(1000, 600);
    // The shader hooks MAIN but the stage run is MAINPRESUB; the two names must mean the same
    // stage for the pass to run at all.
    qv_hook_run_params p = stage(QV_HOOK_MAINPRESUB, tex);
    // The rectangle covers 960 x 540 inside the 1000 x 600 texture. Doubled in width and shifted
    // by the offset, it should run from (40.5, 30.25) to (1960.5, 570.25).
    p.rect = { 20.0f, 30.0f, 980.0f, 570.0f };
    const qv_hook_result res = run(p);
    ASSERT_FALSE(res.failed) << log.dump();
    ASSERT_EQ(handed_out.size(), 1u);
    qv_tex out = handed_out[0];
    EXPECT_EQ(out->params.w, 2000);
    EXPECT_EQ(out->params.h, 600);
    EXPECT_EQ(res.output, QV_HOOK_SIG_TEX);
    EXPECT_EQ(res.tex, out);
    EXPECT_EQ(res.sh, nullptr);
    EXPECT_EQ(res.components, 4);
    // sx = 2000 / 1000, sy = 1, shifted by OFFSET.
    EXPECT_FLOAT_EQ(res.rect.x0, 2.0f * 20.0f + 0.5f);
    EXPECT_FLOAT_EQ(res.rect.y0, 30.0f + 0.25f);
    EXPECT_FLOAT_EQ(res.rect.x1, 2.0f * 20.0f + 0.5f + 2.0f * 960.0f);
    EXPECT_FLOAT_EQ(res.rect.y1, 30.0f + 0.25f + 540.0f);

    ASSERT_EQ(rec->runs.size(), 1u);
    EXPECT_EQ(rec->runs[0].target, out);
    EXPECT_TRUE(bound(rec->runs[0], tex));
    const std::string text = last_text();
    // HOOKED and MAIN are aliases here: their macros must expand to those of the stage's own name,
    // MAINPRESUB, which hold the definitions.
    for (const char *part : { "#define HOOKED_tex MAINPRESUB_tex \n",
                              "#define MAIN_gather MAINPRESUB_gather \n",
                              "#define MAINPRESUB_rot mat2(1.0, 0.0, 0.0, 1.0) \n",
                              "#define linearize ", "#define delinearize ", "#define frame ",
                              "#define random ", "vec4 color = hook(); \n" })
        EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
    EXPECT_GE(log.find("Executing hook pass 0 on stage 'MAINPRESUB': doubler", QV_LOG_TRACE), 0);
    EXPECT_GE(log.find("Saving output texture 'MAINPRESUB' from hook execution on 'MAINPRESUB'"),
              0);
}

// The value of the specialization constant `ident` of a recorded pass.
bool constant_value(const recorded_pass &pass, const std::string &ident, float *out)
{
    // The value in effect comes from the pass's constant data, not from the GLSL text. The
    // declaration leads to its constant_id, the id to an entry in the constant list, and the
    // entry's offset to the four bytes of the float. False means that one of these links is
    // missing.
    const std::string decl = ") const float " + ident + " ";
    const size_t at = pass.glsl_shader.find(decl);
    // Searching backwards from the declaration finds the nearest layout qualifier before it, which
    // is its own. When the declaration is missing, at is npos and rfind scans the whole text, so
    // the check below tests both.
    const size_t open = pass.glsl_shader.rfind("constant_id=", at);
    if (at == std::string::npos || open == std::string::npos)
        return false;
    // 12 is the length of "constant_id="; stoi stops at the first character that is no digit.
    const int id = std::stoi(pass.glsl_shader.substr(open + 12));
    for (const qv_constant &c : pass.constants) {
        // The bound check keeps the copy inside the recorded data, and memcpy copes with an offset
        // not aligned for a float.
        if (c.id == id && c.offset + 4 <= pass.constant_data.size()) {
            memcpy(out, pass.constant_data.data() + c.offset, 4);
            return true;
        }
    }
    return false;
}

TEST_F(HookTest, SampledValuesAreScaledToTheColourRange)
{
    parse(R"(//!HOOK LUMA
//!BIND HOOKED
vec4 hook() { return HOOKED_tex(HOOKED_pos); }
)");
    qv_hook_run_params p = stage(QV_HOOK_LUMA, rec->texture(16, 16));
    p.repr.bits = { 16, 10, 0 }; // 10 significant bits, full range, in 16
    const qv_hook_result res = run(p);
    ASSERT_FALSE(res.failed) << log.dump();
    const std::string text = last_text();
    const std::string key = "#define LUMA_mul ";
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string ident = text.substr(at + key.size(), text.find(' ', at + key.size()) - at -
                                                               key.size());
    float mul = 0.0f;
    ASSERT_TRUE(constant_value(rec->passes.back(), ident, &mul)) << ident << "\n" << text;
    // A full 10-bit code of 1023 stored in 16 bits samples as 1023 / 65535, so a factor of 65535 /
    // 1023, about 64.06, brings it to 1.0.
    EXPECT_FLOAT_EQ(mul, 65535.0f / 1023.0f);
    // The saved output is described in its normalised form.
    EXPECT_EQ(res.repr.bits.color_depth, 16);
    // The factor has been applied by now. A result still marked as 10 bits in 16 would be scaled a
    // second time by whoever samples it.
    EXPECT_EQ(res.repr.bits.sample_depth, 16);
}

TEST_F(HookTest, AlignedOffsetFollowsTheSourceCrop)
{
    parse(R"(//!HOOK CHROMA
//!BIND HOOKED
//!OFFSET ALIGN
vec4 hook() { return HOOKED_texOff(0); }
)");
    qv_tex tex = rec->texture(1920, 1080);
    qv_hook_run_params p = stage(QV_HOOK_CHROMA, tex);
    p.src_rect = { 100.0f, 50.0f, 1060.0f, 590.0f }; // 960 x 540 from (100, 50)
    const qv_hook_result res = run(p);
    ASSERT_FALSE(res.failed) << log.dump();
    // Binding: x0 - (x1 - x0) / 960 * 100 = -200, likewise -100.
    EXPECT_GE(log.find("Aligning plane with ref: -200.000000 -100.000000"), 0) << log.dump();
    // Output: moved by 1920 / 960 * 100 - 1 * 0 and 1080 / 540 * 50.
    EXPECT_FLOAT_EQ(res.rect.x0, 200.0f);
    EXPECT_FLOAT_EQ(res.rect.y0, 100.0f);
    // The far edges move with the near ones, 1920 + 200 and 1080 + 100, so the rectangle keeps its
    // size.
    EXPECT_FLOAT_EQ(res.rect.x1, 2120.0f);
    EXPECT_FLOAT_EQ(res.rect.y1, 1180.0f);
}

TEST_F(HookTest, ConditionsAndMissingTexturesSkipOnlyTheirPass)
{
    parse(R"(//!HOOK LUMA
//!BIND HOOKED
//!WHEN 0
vec4 hook() { return vec4(0.0); }

//!HOOK LUMA
//!BIND NOTHERE
vec4 hook() { return NOTHERE_tex(NOTHERE_pos); }

//!HOOK LUMA
//!BIND HOOKED
//!WHEN 1
vec4 hook() { return HOOKED_tex(HOOKED_pos); }
)");
    // A condition of NaN runs the pass.
    priv()->hook_passes.elem[2].when_expr.items[0].cval = NAN;
    // Stepping this copy once after the run gives the state expected from a single executed pass;
    // a skipped pass that drew a number would leave the two apart.
    uint64_t before[4];
    memcpy(before, priv()->prng_state, sizeof(before));

    qv_tex tex = rec->texture(64, 32);
    const qv_hook_result res = run(stage(QV_HOOK_LUMA, tex));
    ASSERT_FALSE(res.failed) << log.dump();
    EXPECT_GE(log.find("Skipping hook due to condition", QV_LOG_TRACE), 0);
    EXPECT_GE(log.find("Skipping hook due to no texture named 'NOTHERE'.", QV_LOG_TRACE), 0);
    EXPECT_EQ(rec->runs.size(), 1u);
    EXPECT_EQ(res.output, QV_HOOK_SIG_TEX);
    ASSERT_EQ(handed_out.size(), 1u);
    EXPECT_EQ(res.tex, handed_out[0]);

    // One executed pass: the counter and the generator moved once.
    EXPECT_EQ(priv()->frame_count, 1);
    qv_tarn_prng_step(before);
    EXPECT_EQ(memcmp(before, priv()->prng_state, sizeof(before)), 0);
}

TEST_F(HookTest, LaterPassSeesTheReplacementAsHooked)
{
    // Neither SAVE uses the stage's real name, yet HOOKED and MAIN both replace the texture of
    // MAINPRESUB. The first pass turns 100 columns into 200.
    parse(R"(//!HOOK MAIN
//!BIND HOOKED
//!SAVE HOOKED
//!WIDTH HOOKED.w 2 *
vec4 hook() { return HOOKED_tex(HOOKED_pos); }

//!HOOK MAIN
//!BIND HOOKED
//!SAVE MAIN
vec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.5; }
)");
    qv_tex tex = rec->texture(100, 40);
    const qv_hook_result res = run(stage(QV_HOOK_MAINPRESUB, tex));
    ASSERT_FALSE(res.failed) << log.dump();
    ASSERT_EQ(handed_out.size(), 2u);
    ASSERT_EQ(rec->runs.size(), 2u);
    EXPECT_TRUE(bound(rec->runs[1], handed_out[0]));
    EXPECT_FALSE(bound(rec->runs[1], tex));
    // HOOKED.w of the second pass is the first one's output width.
    EXPECT_EQ(handed_out[1]->params.w, 200);
    EXPECT_EQ(res.tex, handed_out[1]);
    EXPECT_EQ(res.output, QV_HOOK_SIG_TEX);
    EXPECT_EQ(priv()->frame_count, 2);
}

TEST_F(HookTest, NamedSavesLastOneFrame)
{
    parse(R"(//!HOOK LUMA
//!BIND HOOKED
//!SAVE EDGES
vec4 hook() { return HOOKED_tex(HOOKED_pos); }

//!HOOK MAIN
//!BIND HOOKED
//!BIND EDGES
//!BIND LUMA
//!WIDTH EDGES.w
vec4 hook() { return HOOKED_tex(HOOKED_pos) + EDGES_tex(EDGES_pos) + LUMA_texOff(1); }
)");
    // The widths 48 and 24 differ so that the size of the second output tells which texture
    // EDGES.w was read from.
    qv_tex luma = rec->texture(48, 16);
    qv_tex main = rec->texture(24, 8);
    const qv_hook_result lres = run(stage(QV_HOOK_LUMA, luma));
    ASSERT_FALSE(lres.failed) << log.dump();
    // Saving under another name leaves the stage's own image alone, so the caller is told that
    // nothing was replaced.
    EXPECT_EQ(lres.output, QV_HOOK_SIG_NONE);
    EXPECT_EQ(lres.tex, nullptr);
    EXPECT_GE(log.find("Saving input texture 'LUMA' for binding", QV_LOG_TRACE), 0);

    const qv_hook_result mres = run(stage(QV_HOOK_MAINPRESUB, main));
    ASSERT_FALSE(mres.failed) << log.dump();
    EXPECT_EQ(mres.output, QV_HOOK_SIG_TEX);
    ASSERT_EQ(rec->runs.size(), 2u);
    EXPECT_TRUE(bound(rec->runs[1], handed_out[0]));
    // The luma plane is bound at a later stage than the one it arrived in. That works because its
    // input was kept when the LUMA stage ran, as the log line above records.
    EXPECT_TRUE(bound(rec->runs[1], luma));
    EXPECT_TRUE(bound(rec->runs[1], main));
    EXPECT_EQ(mres.tex->params.w, 48);

    // The reset stands for the end of a frame and drops the saved textures, so the same MAIN pass
    // now finds neither EDGES nor LUMA and is skipped without failing.
    hook->reset(hook->priv);
    EXPECT_EQ(priv()->pass_textures.num, 0);
    log.clear();
    const qv_hook_result again = run(stage(QV_HOOK_MAINPRESUB, main));
    ASSERT_FALSE(again.failed) << log.dump();
    EXPECT_EQ(again.output, QV_HOOK_SIG_NONE);
    EXPECT_GE(log.find("Skipping hook due to no texture named 'EDGES'."), 0);
    EXPECT_EQ(rec->runs.size(), 2u);
}

TEST_F(HookTest, ParametersAndNamedResourcesReachTheText)
{
    // SIZE 4 1 in rgba8 calls for four texels of four bytes, hence the four groups of eight hex
    // digits. The conditional block in the hook works because taps is a DEFINE: the preprocessor
    // needs a literal number and cannot test a uniform or constant.
    parse(R"(//!PARAM gain
//!TYPE DYNAMIC float
0.5

//!PARAM bias
//!TYPE CONSTANT int
2

//!PARAM offs
//!TYPE uint
1

//!PARAM taps
//!TYPE DEFINE
3

//!TEXTURE RAMP
//!SIZE 4 1
//!FORMAT rgba8
//!FILTER LINEAR
000000ff 404040ff 808080ff ffffffff

//!BUFFER WEIGHTS
//!VAR float w
//!VAR vec2 shift
0000803f000000000000000000000000

//!HOOK OUTPUT
//!BIND HOOKED
//!BIND RAMP
//!BIND WEIGHTS
vec4 hook()
{
    vec4 c = HOOKED_tex(HOOKED_pos) * gain + float(bias) + float(offs);
#if taps > 4
    c *= 2.0;
#endif
    return c * w + RAMP_tex(vec2(shift.x, 0.5)) + texture(RAMP, vec2(0.25)) * float(taps);
}
)");
    qv_tex tex = rec->texture(16, 16);
    ASSERT_FALSE(run(stage(QV_HOOK_OUTPUT, tex)).failed) << log.dump();
    std::string text = last_text();
    EXPECT_TRUE(contains(text, "#define taps 3 \n")) << text;
    EXPECT_TRUE(contains(text, "#define gain ")) << text;
    EXPECT_TRUE(contains(text, "#define RAMP_tex(pos) (textureLod(")) << text;

    // The live value of a define changes the text, and so the pass.
    priv()->hook_params.elem[3].data->i = 5;
    hook->reset(hook->priv);
    ASSERT_FALSE(run(stage(QV_HOOK_OUTPUT, tex)).failed) << log.dump();
    // elem[3] is taps, the fourth PARAM of the shader. With 5 the condition taps > 4 holds, and
    // the changed text can no longer be served by the pass built for 3, so a second one is
    // recorded.
    ASSERT_EQ(rec->passes.size(), 2u);
    text = last_text();
    EXPECT_TRUE(contains(text, "#define taps 5 \n")) << text;
    EXPECT_FALSE(contains(text, "#define taps 3 \n"));
}

struct compute_case {
    const char *directive;
    int w, h;
    int groups[2];
    int local[2];
};

TEST_F(HookTest, ComputePassesDispatchBlocks)
{
    // Group counts are rounded up to cover the last pixels: 100 / 16 and 50 / 8 are both 6.25 and
    // need 7. In the second case the block of 32 x 32 sets the counts, 64 / 32 = 2 and 65 / 32
    // rounded up to 3, although each group has just 16 x 8 invocations.
    const compute_case cases[] = {
        { "//!COMPUTE 16 8", 100, 50, { 7, 7 }, { 16, 8 } },
        { "//!COMPUTE 32 32 16 8", 64, 65, { 2, 3 }, { 16, 8 } },
    };
    for (const compute_case &c : cases) {
        SCOPED_TRACE(c.directive);
        qv_tarn_user_shader_destroy(&hook);
        parse(std::string("//!HOOK PREKERNEL\n//!BIND HOOKED\n") + c.directive + R"(
void hook()
{
    vec4 c = HOOKED_tex(HOOKED_pos) + HOOKED_texOff(ivec2(1, 1));
    imageStore(out_image, ivec2(gl_GlobalInvocationID.xy), c);
}
)");
        qv_tex tex = rec->texture(c.w, c.h);
        const size_t runs = rec->runs.size();
        const qv_hook_result res = run(stage(QV_HOOK_PREKERNEL, tex));
        ASSERT_FALSE(res.failed) << log.dump();
        ASSERT_EQ(rec->runs.size(), runs + 1);
        const recorded_run &r = rec->runs.back();
        EXPECT_EQ(r.groups[0], c.groups[0]);
        EXPECT_EQ(r.groups[1], c.groups[1]);
        EXPECT_EQ(r.groups[2], 1);
        EXPECT_EQ(rec->passes.back().type, QV_PASS_COMPUTE);
        const std::string local = "local_size_x = " + std::to_string(c.local[0]);
        EXPECT_TRUE(contains(last_text(), local)) << last_text();
        EXPECT_TRUE(contains(last_text(), "#define out_image ")) << last_text();
        // A compute pass has no render target. It writes through out_image, so the output must be
        // among the bindings.
        EXPECT_TRUE(bound(r, handed_out.back()));
        EXPECT_EQ(res.tex, handed_out.back());
    }

    // An output that cannot be stored to fails the run.
    storable_tex = false;
    log.clear();
    const qv_hook_result res = run(stage(QV_HOOK_PREKERNEL, rec->texture(8, 8)));
    EXPECT_TRUE(res.failed);
    EXPECT_GE(log.find("Failed dispatching COMPUTE shader", QV_LOG_ERROR), 0) << log.dump();
}

// A null message means that the wording is not checked and an entry at the given level is enough.
struct failure_case {
    const char *name;
    const char *directives;
    const char *message;
    int level;
};

TEST_F(HookTest, FailuresSwitchTheHookOff)
{
    // An expression error is a warning, while an unusable size is an error: 0 columns, or 32 *
    // 100000 = 3200000 rows. The get_tex case adds no directive, so the shader itself is valid and
    // the refused texture is the sole cause.
    const failure_case cases[] = {
        { "condition", "//!WHEN nope 1 +", "Variable 'nope' not found in RPN expression!",
          QV_LOG_WARN },
        { "width", "//!WIDTH HOOKED.w 0 /", "Illegal operation in RPN expression!", QV_LOG_WARN },
        { "zero size", "//!WIDTH 0", nullptr, QV_LOG_ERROR },
        { "huge size", "//!HEIGHT HOOKED.h 100000 *", nullptr, QV_LOG_ERROR },
        { "get_tex", "", "Failed dispatching hook: `get_tex` callback failed?", QV_LOG_ERROR },
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        qv_tarn_user_shader_destroy(&hook);
        parse(std::string("//!HOOK SCALED\n//!BIND HOOKED\n") + c.directives +
              "\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n");
        refuse_tex = std::string(c.name) == "get_tex";
        log.clear();
        const qv_hook_result res = run(stage(QV_HOOK_SCALED, rec->texture(32, 32)));
        EXPECT_TRUE(res.failed);
        EXPECT_EQ(res.output, QV_HOOK_SIG_NONE);
        EXPECT_EQ(res.tex, nullptr);
        if (c.message)
            EXPECT_GE(log.find(c.message, c.level), 0) << log.dump();
        else
            EXPECT_GT(log.count_level(c.level), 0) << log.dump();
    }
    refuse_tex = false;

    // Run records the renderer never builds.
    qv_hook_run_params p = stage(QV_HOOK_SCALED, rec->texture(32, 32));
    p.stage = (qv_hook_stage) (QV_HOOK_SCALED | QV_HOOK_LUMA);
    EXPECT_TRUE(run(p).failed);
    p = stage(QV_HOOK_SCALED, rec->texture(32, 32));
    p.tex = nullptr;
    EXPECT_TRUE(run(p).failed);
    p = stage(QV_HOOK_SCALED, rec->texture(32, 32));
    p.get_tex = nullptr;
    EXPECT_TRUE(run(p).failed);
    EXPECT_TRUE(hook->hook(hook->priv, nullptr).failed);

    // A stage texture that cannot be sampled fails its binding.
    qv_tex_params tp = {};
    tp.w = tp.h = 8;
    tp.format = qv_find_named_fmt(rec->gpu, "rgba8");
    tp.renderable = true;
    // tp allows rendering but not sampling. The texture is made outside the fixture's helper, so
    // the test destroys it itself.
    qv_tex unsampled = qv_tex_create(rec->gpu, &tp);
    ASSERT_NE(unsampled, nullptr);
    EXPECT_TRUE(run(stage(QV_HOOK_SCALED, unsampled)).failed);
    qv_tex_destroy(rec->gpu, &unsampled);
}

} // namespace

// Desktop GLSL with plain uniforms, whose updates name their variables.
class HookGlTest : public HookTest {
protected:
    // value() below depends on this configuration: with plain uniforms each update refers to a
    // variable by its index in the pass's var_names.
    recording_gpu_config config() const override { return gl_config(); }

    // The host bytes the run wrote to the variable whose identifier ends in
    // "_<base>"; empty when the run did not update it.
    std::vector<uint8_t> value(const recorded_run &run, const std::string &base) const
    {
        const recorded_pass &pass = rec->passes[(size_t) run.pass];
        // Generated identifiers carry a prefix before the base name, so the match is on the
        // ending, underscore included. The length test comes first because the subtraction would
        // wrap for a shorter name.
        const std::string suffix = "_" + base;
        for (const auto &[index, bytes] : run.updates) {
            const std::string &name = pass.var_names[(size_t) index];
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return bytes;
        }
        return {};
    }

    // Whether the floats were written, in a row, into some buffer.
    bool uploaded(std::vector<float> values) const
    {
        // The floats are compared as raw bytes at any offset of a write, so they must match
        // exactly and lie next to each other, as the members of a vec2 do.
        std::vector<uint8_t> want(values.size() * sizeof(float));
        memcpy(want.data(), values.data(), want.size());
        for (const recorded_write &w : rec->writes) {
            if (std::search(w.data.begin(), w.data.end(), want.begin(), want.end()) !=
                w.data.end())
                return true;
        }
        return false;
    }
};

template <typename T>
std::vector<T> as(const std::vector<uint8_t> &bytes)
{
    // Bytes beyond the last whole T are dropped. An empty input skips the copy, since data() may
    // then be null, which memcpy does not accept.
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty())
        memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

TEST_F(HookGlTest, StandardVariablesCarryTheirValues)
{
    parse(R"(//!HOOK LUMA
//!BIND HOOKED
vec4 hook()
{
    return HOOKED_tex(HOOKED_pos) * random + vec4(input_size, target_size) +
           vec4(tex_offset, float(frame), 0.0);
}

//!HOOK LUMA
//!BIND HOOKED
vec4 hook()
{
    return HOOKED_tex(HOOKED_pos) * random + vec4(input_size, target_size) +
           vec4(tex_offset, float(frame), 0.0);
}
)");
    qv_hook_run_params p = stage(QV_HOOK_LUMA, rec->texture(32, 16));
    p.src_rect = { 10.0f, 20.0f, 1290.0f, 740.0f };
    p.dst_rect = { 0, 0, 1600, 900 };
    ASSERT_FALSE(run(p).failed) << log.dump();
    ASSERT_EQ(rec->runs.size(), 2u);

    uint64_t state[4];
    memcpy(state, qv_tarn_prng_seed, sizeof(state));
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const recorded_run &r = rec->runs[(size_t) i];
        // The counter moves before it is uploaded: the first pass sees 1, the second 2.
        EXPECT_EQ(as<int>(value(r, "frame")), std::vector<int>{ i + 1 });
        EXPECT_EQ(as<float>(value(r, "random")), std::vector<float>{ qv_tarn_prng_step(state) });
    }
    // The static ones live in the pass's uniform buffer.
    EXPECT_TRUE(uploaded({ 1280.0f, 720.0f }));
    // target_size comes from dst_rect. input_size and tex_offset come from src_rect, 1290 - 10 by
    // 740 - 20 starting at (10, 20), and not from the 32 x 16 texture.
    EXPECT_TRUE(uploaded({ 1600.0f, 900.0f }));
    EXPECT_TRUE(uploaded({ 10.0f, 20.0f }));
}
