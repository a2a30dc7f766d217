// Expression evaluation of hook passes against a stage, and the hooks'
// pseudo-random generator against a transcription of xoshiro256+.
#include <cmath>
#include <cstring>

#include "hook_fixture.h"

namespace {

// The three parameters give the cases a float, an unsigned integer and a define to read by name.
// gain has to stay first, because the test overwrites it later as hook_params.elem[0].
const char *const params_shader = R"(//!PARAM gain
//!TYPE float
2.5

//!PARAM count
//!TYPE uint
4

//!PARAM steps
//!TYPE DEFINE
3

//!HOOK MAIN
//!BIND HOOKED
vec4 hook() { return HOOKED_tex(HOOKED_pos) * gain; }
)";

struct expr_case {
    const char *text;
    bool ok;
    float value;         // when ok
    const char *message; // warning when not ok
};

TEST_F(HookTest, ExpressionsEvaluateAgainstTheStage)
{
    parse(params_shader);
    qv_tex hooked_tex = rec->texture(960, 540);
    qv_tex main_tex = rec->texture(640, 360);
    qv_hook_run_params p = stage(QV_HOOK_LUMA, hooked_tex);
    p.dst_rect = { 1920, 0, 0, 1080 }; // mirrored: sizes are absolute
    // 1290 - 10 by 740 - 20 is a crop of 1280 x 720, the ratio that the NATIVE_CROPPED case
    // expects.
    p.src_rect = { 10.0f, 20.0f, 1290.0f, 740.0f };

    qv_tarn_saved_tex hooked = {};
    hooked.name = qv_str0("LUMA");
    hooked.tex = hooked_tex;
    // Copying hooked fills the remaining fields alike. Saved as MAINPRESUB, the texture must
    // answer to MAIN as well: the case reading MAIN.w and MAINPRESUB.h adds 640 and 360.
    qv_tarn_saved_tex main = hooked;
    main.name = qv_str0("MAINPRESUB");
    main.tex = main_tex;
    qv_tarn_save_pass_tex(priv(), main);
    const qv_tarn_eval_ctx ctx = { priv(), &p, &hooked };

    const expr_case cases[] = {
        { "3 3.000001 =", true, 1.0f, nullptr },
        { "0 1 - 0 1 - =", true, 0.0f, nullptr }, // equal negatives compare unequal
        { "0 0 =", true, 1.0f, nullptr },
        { "3 3.1 =", true, 0.0f, nullptr },
        { "7.5 2 %", true, (float) std::fmod(7.5, 2.0), nullptr },
        { "1 2 -", true, -1.0f, nullptr },
        { "3 4 /", true, 0.75f, nullptr },
        { "2 1 >", true, 1.0f, nullptr },
        { "1 2 >", true, 0.0f, nullptr },
        { "1 2 <", true, 1.0f, nullptr },
        { "0 !", true, 1.0f, nullptr },
        { "5 !", true, 0.0f, nullptr },
        { "HOOKED.w 2 *", true, 1920.0f, nullptr },
        { "HOOKED.height", true, 540.0f, nullptr },
        { "OUTPUT.w", true, 1920.0f, nullptr },
        { "NATIVE_CROPPED.w NATIVE_CROPPED.h /", true, 1280.0f / 720.0f, nullptr },
        { "MAIN.w MAINPRESUB.h +", true, 1000.0f, nullptr },
        { "gain 2 *", true, 5.0f, nullptr },
        { "count steps +", true, 7.0f, nullptr },
        { "1 0 /", false, 0, "Illegal operation in RPN expression!" },
        { "0 0 /", false, 0, "Illegal operation in RPN expression!" },
        { "1 0 %", false, 0, "Illegal operation in RPN expression!" },
        { "1 +", false, 0, "Stack underflow in RPN expression!" },
        { "!", false, 0, "Stack underflow in RPN expression!" },
        { "1 2", false, 0, "Malformed stack after RPN expression!" },
        { "nope", false, 0, "Variable 'nope' not found in RPN expression!" },
        { "CHROMA.w", false, 0, "Variable 'CHROMA' not found in RPN expression!" },
    };
    for (const expr_case &c : cases) {
        SCOPED_TRACE(c.text);
        qv_tarn_expr e;
        // Parsing has to succeed even for the cases that fail, such as "1 +" or "nope": underflow,
        // leftover operands and unknown names are found in evaluation.
        ASSERT_TRUE(qv_tarn_parse_expr(qv_str0(c.text), &e));
        log.clear();
        // No case evaluates to -42, so finding it again after a failure shows that the output was
        // not written.
        float v = -42.0f;
        EXPECT_EQ(qv_tarn_eval_expr(&ctx, &e, &v), c.ok);
        if (c.ok) {
            EXPECT_FLOAT_EQ(v, c.value);
        } else {
            EXPECT_EQ(v, -42.0f);
            EXPECT_GE(log.find(c.message, QV_LOG_WARN), 0) << log.dump();
        }
    }

    // The live value counts, not the initial one.
    priv()->hook_params.elem[0].data->f = -1.0f;
    qv_tarn_expr e;
    ASSERT_TRUE(qv_tarn_parse_expr(qv_str0("gain"), &e));
    float v = 0.0f;
    EXPECT_TRUE(qv_tarn_eval_expr(&ctx, &e, &v));
    EXPECT_EQ(v, -1.0f);

    // A full expression of 32 items stops at the last slot.
    qv_tarn_expr full = {};
    // Filling every slot leaves no zeroed item behind the expression, so the array size alone has
    // to end the evaluation. The constant takes one slot and the other 31 negate it; an odd count
    // turns 1 into 0.
    for (int i = 0; i < MAX_SHEXP_SIZE; i++) {
        full.items[i].kind = i == 0 ? QV_TARN_EXPR_CONST : QV_TARN_EXPR_OP1;
        full.items[i].cval = 1.0f;
        full.items[i].op = '!';
    }
    EXPECT_TRUE(qv_tarn_eval_expr(&ctx, &full, &v));
    EXPECT_EQ(v, 0.0f) << "31 negations of 1";
}

// The published xoshiro256+ step, written out independently.
struct xoshiro_ref {
    uint64_t s[4];
    // k must lie between 1 and 63, since a shift by 64 is undefined; the caller here passes 45.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    double next()
    {
        // The output is taken from the state before it moves, and so is t, as s[1] changes below.
        // The sum wraps modulo 2^64.
        const uint64_t result = s[0] + s[3];
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        // The upper 53 bits fit a double exactly, so the result lies in [0, 1) with 1 - 2^-53 as
        // its largest value.
        return std::ldexp((double) (result >> 11), -53);
    }
};

TEST(HookPrng, MatchesXoshiro256Plus)
{
    uint64_t state[4];
    memcpy(state, qv_tarn_prng_seed, sizeof(state));
    xoshiro_ref ref;
    memcpy(ref.s, qv_tarn_prng_seed, sizeof(ref.s));
    double sum = 0.0;
    for (int i = 0; i < 4096; i++) {
        const float got = qv_tarn_prng_step(state);
        const double want = ref.next();
        ASSERT_EQ(got, (float) want) << "step " << i;
        ASSERT_GE(got, 0.0f);
        // 1 is allowed here: a double just under it rounds up to 1.0f when narrowed.
        ASSERT_LE(got, 1.0f);
        sum += got;
    }
    // The outputs come from s[0] + s[3] without its low 11 bits, so equal outputs alone would not
    // show that the whole state agrees.
    EXPECT_EQ(memcmp(state, ref.s, sizeof(state)), 0);
    EXPECT_NEAR(sum / 4096.0, 0.5, 0.02);
}

TEST_F(HookTest, EveryParsedHookStartsFromTheSameSeed)
{
    parse(params_shader);
    const std::string text = "//!HOOK LUMA\nvec4 hook() { return vec4(0.0); }\n";
    const qv_hook *other = qv_tarn_user_shader_parse(rec->gpu, text.data(), text.size());
    ASSERT_NE(other, nullptr);
    // The two shaders differ in text and parameters, yet their generators must agree; the next
    // check ties them to the seed constant.
    EXPECT_EQ(memcmp(priv()->prng_state, qv_tarn_priv_of(other->priv)->prng_state,
                     sizeof(priv()->prng_state)), 0);
    EXPECT_EQ(memcmp(priv()->prng_state, qv_tarn_prng_seed, sizeof(priv()->prng_state)), 0);
    qv_tarn_user_shader_destroy(&other);
}

} // namespace
