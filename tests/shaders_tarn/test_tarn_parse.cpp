// The parser's records and its errors: every malformed text fails with its
// own message followed by the numbered source, and leaves nothing behind.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/dummy.h>

#include "support/test_gpu.h"
#include "hash.h"
#include "tarn_test.h"

namespace {

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

class TarnParse : public ::testing::Test {
protected:
    // The log is declared first because the GPU writes to it: it is built before the GPU and
    // destroyed after it. Hooks are locals of the test bodies, so they are gone before either.
    CapturingLog log;
    TestGpu dummy{ log.log };
};

// ---------------------------------------------------------------------------
// Errors

struct ErrorCase {
    // Also becomes the test's name, with every character outside letters and digits turned into an
    // underscore. Two rows must still differ after that, since gtest wants unique names.
    const char *what;
    std::string text;
    // The error that must be logged exactly once.
    std::string message;
};

// Sixteen digits taken eight times make 128 digits, or 64 bytes, just what a 4 x 4 rgba8 texture
// needs. Cutting two digits leaves the 63 bytes of the mismatch case. It must be defined before
// the table, whose rows are built from it in order of definition.
const std::string hex64 = repeat("0123456789abcDEF", 8); // 64 bytes

// Many rows sit one step past a limit: 17 hooks or binds where 16 fit, 33 tokens where 32 fit, 5
// components where 4 is the most. The size mismatches follow from the types: a vec4 takes 16
// bytes, so 16 hex digits supply only 8. The SIZE limit in the message is INT_MAX because the
// dummy GPU sets no lower one. The last row fails only after a texture and a buffer were created,
// so the parser has to release both.
const ErrorCase error_cases[] = {
    { "no headers", "void hook() {}\n", "Shader appears to contain no headers?" },
    { "unknown command in a pass", "//!HOOK MAIN\n//!FOO bar\nvec4 hook() { return vec4(0.0); }",
      "Unrecognized command 'FOO bar'!" },
    { "pass command in a texture block", "//!TEXTURE t\n//!HOOK MAIN\n",
      "Unrecognized command 'HOOK MAIN'!" },
    { "lower-case keyword", "//!HOOK MAIN\n//!bind HOOKED\n", "Unrecognized command 'bind HOOKED'!" },
    { "17 HOOKs", repeat("//!HOOK LUMA\n", 17), "Passes may only hook up to 16 textures!" },
    { "17 BINDs", "//!HOOK MAIN\n" + repeat("//!BIND HOOKED\n", 17),
      "Passes may only bind up to 16 textures!" },
    { "33 WIDTH tokens", "//!HOOK MAIN\n//!WIDTH " + repeat("1 ", 33) + "\n",
      "Error while parsing WIDTH!" },
    { "constant that is not a number", "//!HOOK MAIN\n//!HEIGHT 2x\n", "Error while parsing HEIGHT!" },
    { "constant out of float range", "//!HOOK MAIN\n//!WHEN 1e39\n", "Error while parsing WHEN!" },
    { "one OFFSET value", "//!HOOK MAIN\n//!OFFSET 1\n", "Error while parsing OFFSET!" },
    { "three OFFSET values", "//!HOOK MAIN\n//!OFFSET 1 2 3\n", "Error while parsing OFFSET!" },
    { "COMPONENTS not a number", "//!HOOK MAIN\n//!COMPONENTS x\n", "Error parsing COMPONENTS: 'x'" },
    { "COMPONENTS above 4", "//!HOOK MAIN\n//!COMPONENTS 5\n", "Error parsing COMPONENTS: '5'" },
    { "COMPUTE with one size", "//!HOOK MAIN\n//!COMPUTE 8\n", "Error while parsing COMPUTE!" },
    { "COMPUTE with three sizes", "//!HOOK MAIN\n//!COMPUTE 8 8 4\n", "Error while parsing COMPUTE!" },
    { "COMPUTE block of 0", "//!HOOK MAIN\n//!COMPUTE 0 8\n", "Error while parsing COMPUTE!" },
    // Textures
    { "63 of 64 bytes", "//!TEXTURE t\n//!SIZE 4 4\n//!FORMAT rgba8\n" + hex64.substr(2) + "\n",
      "Shader TEXTURE size mismatch: got 63 bytes, expected 64!" },
    { "empty body without STORAGE", "//!TEXTURE t\n//!SIZE 4 4\n//!FORMAT rgba8\n",
      "Shader TEXTURE size mismatch: got 0 bytes, expected 64!" },
    { "bad hex digit", "//!TEXTURE t\n//!FORMAT r8\nzz\n",
      "Error while parsing TEXTURE body: must be a valid hexadecimal sequence!" },
    { "odd hex digits", "//!TEXTURE t\n//!FORMAT r8\nabc\n",
      "Error while parsing TEXTURE body: must be a valid hexadecimal sequence!" },
    { "no FORMAT", "//!TEXTURE t\n00\n", "No FORMAT specified!" },
    { "unknown FORMAT", "//!TEXTURE t\n//!FORMAT nope\n00\n",
      "Unrecognized/unavailable FORMAT name: 'nope'!" },
    { "FORMAT names are exact", "//!TEXTURE t\n//!FORMAT RGBA8\n00\n",
      "Unrecognized/unavailable FORMAT name: 'RGBA8'!" },
    { "four SIZE values", "//!TEXTURE t\n//!SIZE 1 2 3 4\n", "Invalid number of texture dimensions!" },
    { "no SIZE values", "//!TEXTURE t\n//!SIZE\n", "Invalid number of texture dimensions!" },
    { "SIZE not a number", "//!TEXTURE t\n//!SIZE 4 x\n", "Error while parsing SIZE!" },
    { "SIZE with doubled blank", "//!TEXTURE t\n//!SIZE 4  4\n", "Error while parsing SIZE!" },
    { "SIZE beyond int", "//!TEXTURE t\n//!SIZE 99999999999\n", "Error while parsing SIZE!" },
    { "SIZE 0", "//!TEXTURE t\n//!SIZE 0 4\n",
      "SIZE 0 exceeds GPU's texture size limits (2147483647)!" },
    { "unknown FILTER", "//!TEXTURE t\n//!FILTER CUBIC\n", "Unrecognized FILTER: 'CUBIC'!" },
    { "unknown BORDER", "//!TEXTURE t\n//!BORDER WRAP\n", "Unrecognized BORDER: 'WRAP'!" },
    // Buffers
    { "unknown member type", "//!BUFFER b\n//!VAR vec5 x\n", "Unrecognized GLSL type 'vec5'!" },
    { "array of 0", "//!BUFFER b\n//!VAR float x[0]\n", "Invalid array dimension 0!" },
    { "negative array", "//!BUFFER b\n//!VAR float x[-3]\n", "Invalid array dimension -3!" },
    { "array count not a number", "//!BUFFER b\n//!VAR float x[abc]\n",
      "Failed parsing array dimension from [abc]!" },
    { "unclosed array", "//!BUFFER b\n//!VAR float x[4\n", "Failed parsing array dimension from [4!" },
    { "text after the array", "//!BUFFER b\n//!VAR float x[4]y\n",
      "Failed parsing array dimension from [4]y!" },
    { "member without a name", "//!BUFFER b\n//!VAR float\n", "Missing variable name in VAR!" },
    { "buffer body too short", "//!BUFFER b\n//!VAR vec4 c\n0000000000000000\n",
      "Shader BUFFER size mismatch: got 8 bytes, expected 16!" },
    { "uniform buffer without body", "//!BUFFER b\n//!VAR vec4 c\n",
      "Shader BUFFER size mismatch: got 0 bytes, expected 16!" },
    { "bad buffer hex", "//!BUFFER b\n//!VAR float c\nxyz!\n",
      "Error while parsing BUFFER body: must be a valid hexadecimal sequence!" },
    { "buffer without members", "//!BUFFER b\n", "Failed creating custom buffer!" },
    // Parameters
    { "vector parameter", "//!PARAM p\n//!TYPE vec2\n1\n",
      "GLSL type 'vec2' is incompatible with shader parameters, must be scalar type!" },
    { "unknown parameter type", "//!PARAM p\n//!TYPE DYNAMIC double\n1\n",
      "Unrecognized GLSL type 'double'!" },
    { "DEFINE with a type", "//!PARAM p\n//!TYPE DEFINE int\n1\n",
      "TYPE DEFINE does not take any extra arguments, unexpected: 'int'" },
    { "no TYPE", "//!PARAM p\n1\n", "Missing variable type!" },
    { "no initial value", "//!PARAM p\n//!TYPE int\n  \n", "Missing initial parameter value!" },
    { "two values", "//!PARAM p\n//!TYPE int\n1 2\n", "Failed parsing variable data: 1 2" },
    { "value and tab", "//!PARAM p\n//!TYPE int\n1\t2\n", "Failed parsing variable data: 1\t2" },
    { "int beyond 32 bits", "//!PARAM p\n//!TYPE int\n3000000000\n",
      "Failed parsing variable data: 3000000000" },
    { "negative uint", "//!PARAM p\n//!TYPE uint\n-1\n", "Failed parsing variable data: -1" },
    { "float as int", "//!PARAM p\n//!TYPE int\n1.5\n", "Failed parsing variable data: 1.5" },
    { "bad MINIMUM", "//!PARAM p\n//!TYPE float\n//!MINIMUM low\n1\n",
      "Failed parsing variable data: low" },
    { "int below minimum", "//!PARAM p\n//!TYPE int\n//!MINIMUM 0\n-1\n",
      "Initial value -1 below declared minimum 0!" },
    { "int above maximum", "//!PARAM p\n//!TYPE CONSTANT int\n//!MAXIMUM -5\n-4\n",
      "Initial value -4 above declared maximum -5!" },
    { "uint below minimum", "//!PARAM p\n//!TYPE uint\n//!MINIMUM 7\n6\n",
      "Initial value 6 below declared minimum 7!" },
    { "uint above maximum", "//!PARAM p\n//!TYPE uint\n//!MAXIMUM 4\n5\n",
      "Initial value 5 above declared maximum 4!" },
    { "float below minimum", "//!PARAM p\n//!TYPE DYNAMIC float\n//!MINIMUM 0.5\n0.25\n",
      "Initial value 0.250000 below declared minimum 0.500000!" },
    { "float above maximum", "//!PARAM p\n//!TYPE float\n//!MAXIMUM 1\n2\n",
      "Initial value 2.000000 above declared maximum 1.000000!" },
    // A failure after blocks that created GPU objects.
    { "failure after a texture",
      "//!TEXTURE t\n//!FORMAT r8\nff\n//!BUFFER b\n//!VAR float x\n0000803f\n//!HOOK MAIN\n//!X\n",
      "Unrecognized command 'X'!" },
};

// There are no shared members: each row builds its own log and GPU, so the counts below see the
// lines of one parse only.
class TarnErrors : public ::testing::TestWithParam<ErrorCase> {};

// Runs one row of the table. The parse must give no hook and log the row's message once, then the
// failure heading, the numbered source and the stack trace, all at error level.
TEST_P(TarnErrors, FailWithTheirMessageAndTheSource)
{
    const ErrorCase &c = GetParam();
    CapturingLog log;
    TestGpu gpu(log.log);
    // Declared last and so destroyed first, while the GPU and the log still exist. Its destructor
    // also runs for a failed parse and then hands over a null hook.
    ParsedHook h(gpu.gpu, c.text);
    EXPECT_EQ(h.hook, nullptr);
    EXPECT_EQ(log.count(QV_LOG_ERROR, c.message), 1) << log.dump();
    EXPECT_EQ(log.count(QV_LOG_ERROR, "Failed to parse user shader:"), 1);
    // The numbered source follows, then a stack trace.
    EXPECT_GE(log.count(QV_LOG_ERROR, "  Backtrace:"), 1) << log.dump();
    bool source = false;
    for (const LogLine &l : log.lines)
        source |= l.level == QV_LOG_ERROR && l.text.rfind("[  1] ", 0) == 0;
    EXPECT_TRUE(source) << log.dump();
}

// The last argument names each test after its row. Gtest accepts only letters, digits and
// underscores there, so "33 WIDTH tokens" becomes 33_WIDTH_tokens.
INSTANTIATE_TEST_SUITE_P(Table, TarnErrors, ::testing::ValuesIn(error_cases),
                         [](const ::testing::TestParamInfo<ErrorCase> &info) {
                             std::string n;
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char may hold.
                             for (const char *p = info.param.what; *p; p++)
                                 n += std::isalnum((unsigned char) *p) ? *p : '_';
                             return n;
                         });

// Capabilities the dummy GPU's formats all have.
TEST(TarnFormats, SampleableAndLinearFormatsOnly)
{
    // These refusals need a GPU with real limits. A width of 1025 is one past the 1024 that the
    // message names, and 65537 vec4 members take 1048592 bytes, 16 more than 1 MiB.
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        { "//!TEXTURE t\n//!FORMAT opaque\n", "Chosen FORMAT 'opaque' is not sampleable!" },
        { "//!TEXTURE t\n//!FORMAT r8\n//!FILTER LINEAR\n00\n",
          "The specified texture format cannot be linear filtered!" },
        { "//!TEXTURE t\n//!SIZE 1025\n//!FORMAT r8\n",
          "SIZE 1025 exceeds GPU's texture size limits (1024)!" },
        { "//!BUFFER b\n//!STORAGE\n//!VAR vec4 big[65537]\n", "Custom buffer exceeds GPU limitations!" },
    };
    for (const auto &c : cases) {
        CapturingLog log;
        // Each case gets a fresh GPU that logs into its own list, so a message is never counted
        // for two cases.
        qv_gpu gpu = recording_gpu_create(log.log, recording_gpu_default_config());
        {
            // The inner scope ends the hook before its GPU is destroyed below. Without it the
            // hook's destructor would run after the GPU is gone.
            ParsedHook h(gpu, c.text);
            EXPECT_EQ(h.hook, nullptr) << c.text;
            EXPECT_EQ(log.count(QV_LOG_ERROR, c.message), 1) << log.dump();
        }
        recording_gpu_destroy(&gpu);
    }
}

// Empty text, a null text of length 0 and a null GPU all give a null hook. Destroying must accept
// both a null hook and a null pointer to one.
TEST_F(TarnParse, EmptyTextIsSilent)
{
    ParsedHook h(dummy.gpu, "");
    EXPECT_EQ(h.hook, nullptr);
    EXPECT_EQ(qv_tarn_user_shader_parse(dummy.gpu, nullptr, 0), nullptr);
    // The length of 13 counts the newline but not the terminating zero.
    EXPECT_EQ(qv_tarn_user_shader_parse(nullptr, "//!HOOK MAIN\n", 13), nullptr);
    // The count is taken here, so silence is checked for the last call only. Whatever the calls
    // above logged is already included.
    const size_t before = log.lines.size();
    EXPECT_EQ(qv_tarn_user_shader_parse(dummy.gpu, "", 0), nullptr);
    EXPECT_EQ(log.lines.size(), before);

    const qv_hook *none = nullptr;
    // ParsedHook relies on this case, because it destroys its hook even after a failed parse.
    qv_tarn_user_shader_destroy(&none);
    qv_tarn_user_shader_destroy(nullptr);
}

TEST_F(TarnParse, ReadsOnlyTheGivenLength)
{
    // The text need not be terminated: what follows `length` is never read.
    const std::string full = "//!HOOK MAIN\nvec4 hook() { return vec4(1.0); }\n//!FOO\n";
    const size_t cut = full.find("//!FOO");
    std::string buf = full.substr(0, cut);
    ParsedHook h(dummy.gpu, buf);
    ASSERT_NE(h.hook, nullptr) << log.dump();
    EXPECT_EQ(str_of(h.pass(0).code), "vec4 hook() { return vec4(1.0); }\n");
    // The signature is the hash of exactly the bytes handed in, directives included. A change to a
    // header therefore changes it as much as a change to the code.
    EXPECT_EQ(h.hook->signature, qv_hash_bytes(buf.data(), buf.size()));
}

// ---------------------------------------------------------------------------
// Passes

TEST_F(TarnParse, HookedAndBoundStages)
{
    const std::string code = "vec4 hook() {\n    return HOOKED_tex(HOOKED_pos);\n}\n";
    {
        ParsedHook h(dummy.gpu, "//!HOOK MAIN\n" + code);
        ASSERT_NE(h.hook, nullptr) << log.dump();
        // MAINPRESUB is stage number 8, so its bit is 1 << 8 = 256, and MAIN is another name for
        // it.
        EXPECT_EQ(h.pass(0).exec_stages, 256u);
        EXPECT_EQ(h.hook->stages, 256u);
        EXPECT_EQ(h.hook->input, QV_HOOK_SIG_TEX);
        EXPECT_EQ(str_of(h.pass(0).code), code);
    }
    {
        ParsedHook h(dummy.gpu, "//!HOOK MAIN\n//!BIND LUMA\n" + code);
        ASSERT_NE(h.hook, nullptr);
        EXPECT_EQ(h.pass(0).exec_stages, 256u);
        // LUMA is stage number 1, hence bit 2. The hook's stages join what it runs on with what it
        // must save: 256 + 2 = 258.
        EXPECT_EQ(h.priv()->save_stages, 2u);
        EXPECT_EQ(h.hook->stages, 258u);
    }
    {
        // BIND HOOKED saves the pass's own stages, also when HOOK comes later;
        // textures in size expressions are saved, OUTPUT is not.
        ParsedHook h(dummy.gpu, "//!BIND HOOKED\n//!HOOK CHROMA\n//!HOOK LUMA\n"
                                "//!WIDTH OUTPUT.w NATIVE.width +\n//!HEIGHT XYZ.h\n"
                                "//!WHEN SCALED.height 0 >\n" + code);
        ASSERT_NE(h.hook, nullptr);
        // Several HOOK lines add up: the pass runs on either stage. The stage texture of the WHEN
        // expression must show up among the saved ones, just like those of WIDTH and HEIGHT.
        EXPECT_EQ(h.pass(0).exec_stages, (uint32_t) (QV_HOOK_CHROMA | QV_HOOK_LUMA));
        EXPECT_EQ(h.priv()->save_stages, (uint32_t) (QV_HOOK_CHROMA | QV_HOOK_LUMA |
                                                      QV_HOOK_NATIVE | QV_HOOK_XYZ |
                                                      QV_HOOK_SCALED));
    }
}

// Three passes in one text. The first gives nothing but a hook and so shows the defaults. The
// second sets each directive once, and the third uses the odd spellings and repeats SAVE.
TEST_F(TarnParse, PassDefaultsAndDirectives)
{
    ParsedHook h(dummy.gpu,
                 "//!HOOK LUMA\nvec4 hook() { return vec4(0.0); }\n"
                 "   //!HOOK PREKERNEL   \n\t//!DESC  sharpen edges \n//!SAVE MAIN\n"
                 "//!OFFSET 0.5 -1.25\n//!COMPONENTS 2\n//!COMPUTE 32 8 16 4\nvoid hook() {}\n"
                 "//!HOOKOUTPUT\n//!SAVEHOOKED\n//!OFFSET ALIGN\n//!COMPUTE 16 8\n"
                 "//!SAVE blurred\nvoid hook() {}\n");
    ASSERT_NE(h.hook, nullptr) << log.dump();
    ASSERT_EQ(h.priv()->hook_passes.num, 3);

    const qv_tarn_pass &a = h.pass(0);
    EXPECT_EQ(str_of(a.description), "unknown user shader");
    EXPECT_EQ(a.save_name.len, 0u);
    EXPECT_FALSE(a.compute);
    EXPECT_FALSE(a.align_offset);
    EXPECT_EQ(a.offset[0], 0.0f);
    EXPECT_EQ(a.components, 0);
    // With no WIDTH or HEIGHT the output is as large as the hooked texture. The first unused item
    // is marked END.
    EXPECT_EQ(a.width_expr.items[0].kind, QV_TARN_EXPR_TEX_W);
    EXPECT_EQ(str_of(a.width_expr.items[0].varname), "HOOKED");
    EXPECT_EQ(a.width_expr.items[1].kind, QV_TARN_EXPR_END);
    EXPECT_EQ(a.height_expr.items[0].kind, QV_TARN_EXPR_TEX_H);
    // With no WHEN the condition is the constant 1, so the pass runs in every case.
    EXPECT_EQ(a.when_expr.items[0].kind, QV_TARN_EXPR_CONST);
    EXPECT_EQ(a.when_expr.items[0].cval, 1.0f);
    // The body runs up to the next marker, blanks before it included.
    EXPECT_EQ(str_of(a.code), "vec4 hook() { return vec4(0.0); }\n   ");

    // Blank-led lines are directives all the same.
    const qv_tarn_pass &b = h.pass(1);
    EXPECT_EQ(b.exec_stages, (uint32_t) QV_HOOK_PREKERNEL);
    EXPECT_EQ(str_of(b.description), "sharpen edges");
    // SAVE stores MAIN under its stage name, so a later bind of either name refers to the same
    // texture.
    EXPECT_EQ(str_of(b.save_name), "MAINPRESUB");
    EXPECT_EQ(b.offset[0], 0.5f);
    EXPECT_EQ(b.offset[1], -1.25f);
    EXPECT_EQ(b.components, 2);
    EXPECT_TRUE(b.compute);
    // The four COMPUTE values are the block's width and height, then the thread counts. The third
    // pass gives only two, and its threads take the block size of 16 x 8.
    EXPECT_EQ(b.block_w, 32);
    EXPECT_EQ(b.block_h, 8);
    EXPECT_EQ(b.threads_w, 16);
    EXPECT_EQ(b.threads_h, 4);

    // Keywords need no separator; the last SAVE counts.
    const qv_tarn_pass &c = h.pass(2);
    EXPECT_EQ(c.exec_stages, (uint32_t) QV_HOOK_OUTPUT);
    EXPECT_EQ(str_of(c.hook_names[0]), "OUTPUT");
    EXPECT_EQ(str_of(c.save_name), "blurred");
    EXPECT_TRUE(c.align_offset);
    EXPECT_EQ(c.threads_w, 16);
    EXPECT_EQ(c.threads_h, 8);
    // No pass binds anything here, so the hook's stages are simply those that the three passes run
    // on.
    EXPECT_EQ(h.hook->stages,
              (uint32_t) (QV_HOOK_LUMA | QV_HOOK_PREKERNEL | QV_HOOK_OUTPUT));
    EXPECT_EQ(log.count(QV_LOG_INFO, "Registering hook pass: sharpen edges"), 1);
    // The first and the third pass have no DESC, and both are announced under the default text.
    EXPECT_EQ(log.count(QV_LOG_INFO, "Registering hook pass: unknown user shader"), 2);
    EXPECT_EQ(log.count(QV_LOG_DEBUG, "Loaded user shader:"), 1);
}

TEST_F(TarnParse, BodyEndsAtTheNextMarkerAnywhere)
{
    // Text before the first marker is ignored; a marker inside a line ends
    // the body there and starts the next block.
    ParsedHook h(dummy.gpu, "// a comment\n  //!HOOK MAIN\nvoid a() {}\n\n//!HOOK LUMA\n"
                            "void b() {} //!HOOK RGB\nvoid c() {}");
    ASSERT_NE(h.hook, nullptr) << log.dump();
    ASSERT_EQ(h.priv()->hook_passes.num, 3);
    EXPECT_EQ(str_of(h.pass(0).code), "void a() {}\n\n");
    // The body is cut at the marker and not trimmed, so the blank before it stays. The last body
    // runs to the end of the text and needs no final newline.
    EXPECT_EQ(str_of(h.pass(1).code), "void b() {} ");
    EXPECT_EQ(str_of(h.pass(2).code), "void c() {}");
}

// A pass without HOOK is not an error: it brings a warning and stays in the list.
TEST_F(TarnParse, PassWithoutHookWarnsAndStays)
{
    ParsedHook h(dummy.gpu, "//!DESC lonely\n//!BIND HOOKED\nvoid hook() {}\n");
    ASSERT_NE(h.hook, nullptr);
    EXPECT_EQ(log.count(QV_LOG_WARN, "Pass has no hooked textures (will be ignored)!"), 1);
    EXPECT_EQ(h.priv()->hook_passes.num, 1);
    // BIND HOOKED saves the stages that the pass itself hooks. There are none, so the bind adds
    // nothing and the hook asks for no stage at all.
    EXPECT_EQ(h.hook->stages, 0u);
}

TEST_F(TarnParse, StageNames)
{
    // The position in this list is the number of the stage's bit, so the order is part of the
    // check: RGB is 1, LUMA is 2 and OUTPUT, the sixteenth, is 32768.
    const char *const names[] = { "RGB", "LUMA", "CHROMA", "ALPHA", "XYZ", "CHROMA_SCALED",
                                  "ALPHA_SCALED", "NATIVE", "MAINPRESUB", "LINEAR", "SIGMOID",
                                  "PREKERNEL", "POSTKERNEL", "SCALED", "PREOUTPUT", "OUTPUT" };
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(qv_tarn_stage_bit(qv_str0(names[i])), 1u << i) << names[i];
    EXPECT_EQ(qv_tarn_stage_bit(qv_str0("MAIN")), (uint32_t) QV_HOOK_MAINPRESUB);
    // Names must match exactly, in case and without a trailing blank. HOOKED has no bit of its
    // own, because it stands for whatever the pass hooks.
    for (const char *other : { "main", "HOOKED", "OUTPUT ", "", "NATIVE_CROPPED", "RGBA" })
        EXPECT_EQ(qv_tarn_stage_bit(qv_str0(other)), 0u) << other;
}

// ---------------------------------------------------------------------------
// Expressions

TEST(TarnExpr, Tokens)
{
    qv_tarn_expr e;
    ASSERT_TRUE(qv_tarn_parse_expr(qv_str0("HOOKED.w  2 *"), &e));
    EXPECT_EQ(e.items[0].kind, QV_TARN_EXPR_TEX_W);
    EXPECT_EQ(str_of(e.items[0].varname), "HOOKED");
    EXPECT_EQ(e.items[1].kind, QV_TARN_EXPR_CONST);
    EXPECT_EQ(e.items[1].cval, 2.0f);
    EXPECT_EQ(e.items[2].kind, QV_TARN_EXPR_OP2);
    EXPECT_EQ(e.items[2].op, '*');
    // The unused rest is filled with END up to the last item, so nothing remains of an earlier,
    // longer expression.
    for (int i = 3; i < MAX_SHEXP_SIZE; i++)
        EXPECT_EQ(e.items[i].kind, QV_TARN_EXPR_END);

    ASSERT_TRUE(qv_tarn_parse_expr(qv_str0("LUMA.height MAIN.h 1.5e1 -1 ! % = > < + / strength"),
                                   &e));
    // One kind per token in the order of the text. Only "!" takes a single operand; the other
    // operators, "=" and "%" among them, take two.
    const qv_tarn_expr_kind kinds[] = {
        QV_TARN_EXPR_TEX_H, QV_TARN_EXPR_TEX_H, QV_TARN_EXPR_CONST, QV_TARN_EXPR_OP2,
        QV_TARN_EXPR_OP1,   QV_TARN_EXPR_OP2,   QV_TARN_EXPR_OP2,   QV_TARN_EXPR_OP2,
        QV_TARN_EXPR_OP2,   QV_TARN_EXPR_OP2,   QV_TARN_EXPR_OP2,   QV_TARN_EXPR_VAR,
        QV_TARN_EXPR_END,
    };
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(e.items[i].kind, kinds[i]) << i;
    // Unlike SAVE, an expression keeps the name as written and does not turn MAIN into MAINPRESUB.
    EXPECT_EQ(str_of(e.items[1].varname), "MAIN");
    EXPECT_EQ(e.items[2].cval, 15.0f);
    EXPECT_EQ(e.items[3].op, '-'); // "-1" is the subtraction operator
    EXPECT_EQ(e.items[4].op, '!');
    EXPECT_EQ(str_of(e.items[11].varname), "strength");

    // 32 tokens fit, 33 do not; an empty text is an empty expression.
    std::string t32 = repeat("1 ", 32);
    EXPECT_TRUE(qv_tarn_parse_expr(qv_str0(t32.c_str()), &e));
    // At the full length the last item is a token, so none of the 32 is END. Code that walks an
    // expression must stop at the size as well as at END.
    EXPECT_EQ(e.items[31].kind, QV_TARN_EXPR_CONST);
    std::string t33 = t32 + "1";
    // Plants a value that the parse of "1 1 1 ..." would overwrite, so the check below shows that
    // a refused text leaves the expression as it was.
    e.items[0].kind = QV_TARN_EXPR_VAR;
    EXPECT_FALSE(qv_tarn_parse_expr(qv_str0(t33.c_str()), &e));
    EXPECT_EQ(e.items[0].kind, QV_TARN_EXPR_VAR); // unchanged
    EXPECT_TRUE(qv_tarn_parse_expr(qv_str0(""), &e));
    EXPECT_EQ(e.items[0].kind, QV_TARN_EXPR_END);
    // A token that begins like a number must be one to its end. None of these falls back to being
    // a variable name, and 1e400 is refused because it overflows.
    for (const char *bad : { "1x", "2.5.5", "9e", "1e400" })
        EXPECT_FALSE(qv_tarn_parse_expr(qv_str0(bad), &e)) << bad;
}

// ---------------------------------------------------------------------------
// Parameters

TEST(TarnParamValue, ByType)
{
    CapturingLog log;
    // The integer rows sit on both sides of the limits: 2147483648 is INT_MAX + 1 and 4294967296
    // is UINT_MAX + 1. For float, 1e39 lies above the largest value of about 3.4e38. Only decimal
    // text counts, so 0x10 is refused, while a plus sign and trailing blanks are accepted. A
    // double holds every 32-bit integer exactly, so one column serves all types.
    const struct {
        const char *text;
        qv_var_type type;
        bool ok;
        double value;
    } cases[] = {
        { "42", QV_VAR_SINT, true, 42 },
        { "-2147483648", QV_VAR_SINT, true, INT_MIN },
        { "2147483648", QV_VAR_SINT, false, 0 },
        { "+7  ", QV_VAR_SINT, true, 7 },
        { "4294967295", QV_VAR_UINT, true, 4294967295.0 },
        { "4294967296", QV_VAR_UINT, false, 0 },
        { "-0.5", QV_VAR_FLOAT, true, -0.5 },
        { "2.5e-1", QV_VAR_FLOAT, true, 0.25 },
        { "1e39", QV_VAR_FLOAT, false, 0 },
        { "0x10", QV_VAR_SINT, false, 0 },
        { "1 x", QV_VAR_FLOAT, false, 0 },
        { "", QV_VAR_FLOAT, false, 0 },
        { "1", QV_VAR_INVALID, false, 0 },
    };
    for (const auto &c : cases) {
        qv_hook_param_value v;
        // Fills the value with a known pattern first, so that a refused text can be shown to leave
        // it untouched.
        v.u = 0xdeadbeef;
        log.lines.clear();
        EXPECT_EQ(qv_tarn_parse_param_value(log.log, qv_str0(c.text), c.type, &v), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(v.u, 0xdeadbeefu) << c.text;
            EXPECT_EQ(log.count(QV_LOG_ERROR, std::string("Failed parsing variable data: ") + c.text),
                      1);
            continue;
        }
        // The three members share one storage, so the value must be read through the member that
        // matches the type.
        const double got = c.type == QV_VAR_SINT   ? (double) v.i
                           : c.type == QV_VAR_UINT ? (double) v.u
                                                   : (double) v.f;
        EXPECT_EQ(got, c.value) << c.text;
    }
}

// One parameter of each mode, with the directives in varying order. Together they show the
// defaults for type, description and limits.
TEST_F(TarnParse, Parameters)
{
    ParsedHook h(dummy.gpu,
                 "//!PARAM radius\n//!TYPE DEFINE\n3\n"
                 "//!PARAM strength\n//!DESC How strong\n//!TYPE DYNAMIC float\n"
                 "//!MINIMUM 0\n//!MAXIMUM 2.5\n 0.75 \n"
                 "//!PARAM count\n//!TYPE CONSTANT uint\n9\n"
                 "//!PARAM offset\n//!MAXIMUM 10\n//!TYPE int\n-10\n"
                 "//!PARAM scale\n//!TYPE float\n1\n");
    ASSERT_NE(h.hook, nullptr) << log.dump();
    ASSERT_EQ(h.hook->num_parameters, 5);
    const qv_hook_param *p = h.hook->parameters;

    EXPECT_STREQ(p[0].name, "radius");
    // A DEFINE names no type and is stored as an int, the member that is read when the macro text
    // is written.
    EXPECT_EQ(p[0].type, QV_VAR_SINT);
    EXPECT_EQ(p[0].mode, QV_HOOK_PARAM_DEFINE);
    EXPECT_EQ(p[0].initial.i, 3);
    EXPECT_EQ(p[0].data->i, 3);
    EXPECT_EQ(p[0].description, nullptr);
    // Without MINIMUM and MAXIMUM the limits are the type's whole range: INT_MIN to INT_MAX here,
    // 0 to UINT_MAX for uint and the two infinities for float.
    EXPECT_EQ(p[0].minimum.i, INT_MIN);
    EXPECT_EQ(p[0].maximum.i, INT_MAX);

    EXPECT_STREQ(p[1].description, "How strong");
    EXPECT_EQ(p[1].type, QV_VAR_FLOAT);
    EXPECT_EQ(p[1].mode, QV_HOOK_PARAM_DYNAMIC);
    // Blanks around the value are dropped. 0.75 and 2.5 are exact in binary, so plain equality is
    // enough.
    EXPECT_EQ(p[1].initial.f, 0.75f);
    EXPECT_EQ(p[1].minimum.f, 0.0f);
    EXPECT_EQ(p[1].maximum.f, 2.5f);

    EXPECT_EQ(p[2].type, QV_VAR_UINT);
    EXPECT_EQ(p[2].mode, QV_HOOK_PARAM_CONSTANT);
    EXPECT_EQ(p[2].minimum.u, 0u);
    EXPECT_EQ(p[2].maximum.u, UINT_MAX);

    // MAXIMUM before TYPE is read by the type given later.
    EXPECT_EQ(p[3].mode, QV_HOOK_PARAM_VARIABLE);
    EXPECT_EQ(p[3].initial.i, -10);
    EXPECT_EQ(p[3].maximum.i, 10);

    EXPECT_TRUE(std::isinf(p[4].minimum.f) && p[4].minimum.f < 0);
    EXPECT_TRUE(std::isinf(p[4].maximum.f) && p[4].maximum.f > 0);

    // Each live value is its own and starts as the initial one.
    p[1].data->f = 2.0f;
    EXPECT_EQ(p[1].initial.f, 0.75f);
    EXPECT_NE(p[1].data, p[4].data);
    EXPECT_EQ(log.count(QV_LOG_INFO, "Registering named parameter 'strength'"), 1);
    // Parameters alone make a valid hook. With no pass there is no stage to run on.
    EXPECT_EQ(h.hook->stages, 0u);
}

// ---------------------------------------------------------------------------
// Textures and buffers

TEST_F(TarnParse, TextureContentAndDescriptor)
{
    // Hex digits in either case with whitespace between them.
    std::string body;
    // The expected bytes. Because 37 is odd, no two of the 64 values i * 37 + 5 agree modulo 256,
    // so a swapped or lost byte cannot go unnoticed.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 64; i++) {
        bytes.push_back((uint8_t) (i * 37 + 5));
        char pair[4];
        // Odd positions use upper case and even ones lower: byte 1 is 42 and prints as "2A", byte
        // 2 is 79 and prints as "4f".
        snprintf(pair, sizeof(pair), i % 2 ? "%02X" : "%02x", bytes.back());
        body += pair;
        // A newline follows every eighth byte, and a blank follows the others whose index divides
        // by 3. The rest run together, so the reader cannot depend on separators.
        body += i % 8 == 7 ? "\n" : (i % 3 ? "" : " ");
    }
    // Three textures: a 2-D one with all directives and content, a nameless 1-D storage image, and
    // a 3-D one whose body has 2 * 1 * 3 = 6 bytes.
    ParsedHook h(dummy.gpu, "//!TEXTURE  lut \n//!SIZE 4 4\n//!FORMAT rgba8\n//!FILTER LINEAR\n"
                            "//!BORDER MIRROR\n" + body +
                            // An empty body needs a line of its own: directly
                            // following directives would join this block.
                            "//!TEXTURE\n//!SIZE 8\n//!FORMAT r16\n//!STORAGE\n\n"
                            "//!TEXTURE vol\n//!SIZE 2 1 3\n//!FORMAT r8\n//!BORDER REPEAT\n"
                            "000102030405\n");
    ASSERT_NE(h.hook, nullptr) << log.dump();
    ASSERT_EQ(h.priv()->descriptors.num, 3);

    const qv_shader_desc &a = h.priv()->descriptors.elem[0];
    EXPECT_STREQ(a.desc.name, "lut");
    EXPECT_EQ(a.desc.type, QV_DESC_SAMPLED_TEXTURE);
    EXPECT_EQ(a.binding.sample_mode, QV_TEX_SAMPLE_LINEAR);
    EXPECT_EQ(a.binding.address_mode, QV_TEX_ADDRESS_MIRROR);
    qv_tex tex = static_cast<qv_tex>(a.binding.object);
    EXPECT_EQ(tex->params.w, 4);
    EXPECT_EQ(tex->params.h, 4);
    // A dimension that SIZE does not give stays 0, which is how a 2-D texture is told from a 3-D
    // one.
    EXPECT_EQ(tex->params.d, 0);
    EXPECT_TRUE(tex->params.sampleable);
    EXPECT_FALSE(tex->params.storable);
    ASSERT_NE(qv_tex_dummy_data(tex), nullptr);
    // The dummy GPU keeps the upload in memory, so the decoded hex can be compared byte by byte.
    EXPECT_EQ(memcmp(qv_tex_dummy_data(tex), bytes.data(), 64), 0);
    EXPECT_EQ(log.count(QV_LOG_INFO, "Registering named texture 'lut'"), 1);

    // Default name, 1-D, storage image without initial data.
    const qv_shader_desc &b = h.priv()->descriptors.elem[1];
    EXPECT_STREQ(b.desc.name, "USER_TEX");
    EXPECT_EQ(b.desc.type, QV_DESC_STORAGE_IMAGE);
    EXPECT_EQ(b.desc.access, QV_DESC_ACCESS_READWRITE);
    EXPECT_EQ(b.memory, (unsigned) QV_MEMORY_COHERENT);
    // Without FILTER and BORDER a texture is sampled with nearest and clamp.
    EXPECT_EQ(b.binding.sample_mode, QV_TEX_SAMPLE_NEAREST);
    EXPECT_EQ(b.binding.address_mode, QV_TEX_ADDRESS_CLAMP);
    tex = static_cast<qv_tex>(b.binding.object);
    EXPECT_EQ(qv_tex_params_dimension(tex->params), 1);
    EXPECT_TRUE(tex->params.storable && tex->params.sampleable);
    // Only STORAGE permits an empty body. The same text without it is the size mismatch in the
    // error table.
    EXPECT_EQ(tex->params.initial_data, nullptr);

    const qv_shader_desc &c = h.priv()->descriptors.elem[2];
    tex = static_cast<qv_tex>(c.binding.object);
    EXPECT_EQ(qv_tex_params_dimension(tex->params), 3);
    EXPECT_EQ(c.binding.address_mode, QV_TEX_ADDRESS_REPEAT);
    const uint8_t expect[6] = { 0, 1, 2, 3, 4, 5 };
    EXPECT_EQ(memcmp(qv_tex_dummy_data(tex), expect, 6), 0);
}

TEST_F(TarnParse, BufferLayouts)
{
    // std140: vec4 at 0; float[3] with a 16-byte stride at 16; mat3 (three
    // 16-byte columns) at 64; end 112. std430 packs the array tightly (16,
    // stride 4), puts the mat3 at 32 and ends at 80.
    const std::string members = "//!VAR vec4 color\n//!VAR float gain[3]\n//!VAR mat3 m\n";
    // Each byte holds its own index, 00 to 6f in hex, so a shifted upload shows up at once. The
    // 112 bytes must equal the std140 size exactly, or the parser refuses the body.
    std::string body;
    for (int i = 0; i < 112; i++) {
        char pair[3];
        snprintf(pair, sizeof(pair), "%02x", i);
        body += pair;
    }
    // The same members go into both blocks, so any difference in offsets comes from the storage
    // flag alone. Only the uniform buffer has a body.
    ParsedHook h(dummy.gpu, "//!BUFFER params\n" + members + body + "\n"
                            "//!BUFFER\n" + members + "//!STORAGE\n");
    ASSERT_NE(h.hook, nullptr) << log.dump();
    ASSERT_EQ(h.priv()->descriptors.num, 2);

    const qv_shader_desc &u = h.priv()->descriptors.elem[0];
    EXPECT_STREQ(u.desc.name, "params");
    EXPECT_EQ(u.desc.type, QV_DESC_UNIFORM_BUFFER);
    ASSERT_EQ(u.num_buffer_vars, 3);
    EXPECT_STREQ(u.buffer_vars[1].var.name, "gain");
    EXPECT_EQ(u.buffer_vars[1].var.dim_a, 3);
    // The array takes 3 * 16 = 48 bytes from 16, which puts the matrix at 64, and 64 + 48 gives
    // the size of 112.
    const size_t ubo_offsets[] = { 0, 16, 64 };
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(u.buffer_vars[i].layout.offset, ubo_offsets[i]) << i;
    EXPECT_EQ(qv_buffer_desc_size(&u), 112u);
    qv_buf buf = static_cast<qv_buf>(u.binding.object);
    EXPECT_EQ(buf->params.size, 112u);
    EXPECT_TRUE(buf->params.uniform);
    EXPECT_FALSE(buf->params.storable);
    for (int i = 0; i < 112; i++)
        ASSERT_EQ(qv_buf_dummy_data(buf)[i], i);

    // STORAGE after the members still lays them out as a storage buffer.
    const qv_shader_desc &s = h.priv()->descriptors.elem[1];
    EXPECT_STREQ(s.desc.name, "USER_BUF");
    EXPECT_EQ(s.desc.type, QV_DESC_STORAGE_BUFFER);
    EXPECT_EQ(s.memory, (unsigned) QV_MEMORY_COHERENT);
    // The packed array ends at 16 + 3 * 4 = 28. The matrix needs 16-byte alignment and moves up to
    // 32, so the buffer ends at 32 + 48 = 80.
    const size_t ssbo_offsets[] = { 0, 16, 32 };
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(s.buffer_vars[i].layout.offset, ssbo_offsets[i]) << i;
    buf = static_cast<qv_buf>(s.binding.object);
    EXPECT_EQ(buf->params.size, 80u);
    EXPECT_TRUE(buf->params.storable);
    EXPECT_EQ(log.count(QV_LOG_INFO, "Registering named buffer 'USER_BUF'"), 1);
}

} // namespace
