// The SPIR-V compiler front over shaderc: compiled words, report lines and
// their levels, the trace assembly, the version rules and the signature.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <shaderc/shaderc.h>

#include "glsl/spirv.h"
#include "hash.h"
#include "log.h"

namespace {

// A line as the callback received it; the text is copied into a std::string, so it no longer
// depends on the message pointer once the callback returns.
struct LogLine {
    int level;
    std::string text;
};

// Each test declares this before its compiler object and destroys the compiler first, so the log
// handle stays valid for as long as the compiler may write to it.
struct CapturingLog {
    std::vector<LogLine> lines;
    qv_log log = nullptr;

    explicit CapturingLog(int level = QV_LOG_DEBUG)
    {
        qv_log_params params = {};
        // The lambda captures nothing, which is what lets it convert to a plain function pointer;
        // the object travels through the priv argument instead.
        params.log_cb = [](void *priv, int lev, const char *msg) {
            static_cast<CapturingLog *>(priv)->lines.push_back({ lev, msg });
        };
        // The log keeps this raw address, so the object must stay where it was constructed: a
        // copied or moved instance would not receive the lines.
        params.log_priv = this;
        params.log_level = level;
        log = qv_log_create(&params);
    }
    ~CapturingLog() { qv_log_destroy(&log); }

    // Lines whose text starts with `prefix`.
    std::vector<LogLine> starting(const std::string &prefix) const
    {
        std::vector<LogLine> out;
        for (const LogLine &l : lines) {
            // Searching backwards from position 0 can only match at the very start, so this is a
            // prefix test that never scans the rest of the text.
            if (l.text.rfind(prefix, 0) == 0)
                out.push_back(l);
        }
        return out;
    }
};

// Vulkan packs the major version from bit 22 and the minor from bit 12: 1.3 is (1 << 22) + (3 <<
// 12) = 0x403000.
constexpr uint32_t VK_1_0 = 0x400000, VK_1_1 = 0x401000, VK_1_2 = 0x402000, VK_1_3 = 0x403000;
// SPIR-V versions keep the major number in bits 16 to 23 and the minor in bits 8 to 15, so 0x10600
// is 1.6.
constexpr qv_spirv_version VK13_SPV16 = { VK_1_3, 0x10600 };

// Only the x and y group sizes vary between tests. The offset range of -8 to 7 is exactly what the
// textureOffset shader below uses, and 1024 threads exactly fit a 32 x 32 group, so neither of
// these limits rejects the valid cases.
qv_glsl_version compute_glsl(uint32_t gx, uint32_t gy)
{
    qv_glsl_version glsl = {};
    glsl.version = 450;
    glsl.vulkan = true;
    glsl.compute = true;
    glsl.max_group_threads = 1024;
    glsl.max_group_size[0] = gx;
    glsl.max_group_size[1] = gy;
    glsl.max_group_size[2] = 64;
    glsl.min_gather_offset = -8;
    glsl.max_gather_offset = 7;
    return glsl;
}

const char *const frag_ok = "#version 450\n"
                            "layout(location=0) out vec4 out_color;\n"
                            "void main() { out_color = vec4(0.25, 0.5, 0.75, 1.0); }\n";
// The missing initializer makes this fail in the parser, so no words can be produced.
const char *const frag_syntax_error = "#version 450\n"
                                      "void main() { int x = ; }\n";
// An unknown extension requested with "warn" draws a warning without stopping compilation, which
// gives a result that has both output and a report.
const char *const frag_warning = "#version 450\n"
                                 "#extension GL_EXT_made_up_extension : warn\n"
                                 "layout(location=0) out vec4 out_color;\n"
                                 "void main() { out_color = vec4(1.0); }\n";

// Reads the word in host byte order through memcpy, since a byte buffer need not be aligned for
// uint32_t. There is no bounds check: spv must hold at least 4 * idx + 4 bytes, which the callers
// assert first.
uint32_t word(const qv_str &spv, size_t idx)
{
    uint32_t w;
    memcpy(&w, spv.buf + 4 * idx, 4);
    return w;
}

// What shaderc itself says about `text`, compiled without the front.
std::string shaderc_message(const char *text, shaderc_shader_kind kind, size_t *errors)
{
    shaderc_compiler_t c = shaderc_compiler_initialize();
    shaderc_compile_options_t o = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(o, shaderc_target_env_vulkan, VK_1_3);
    // The name "input" appears inside shaderc's messages, so it has to match the one used by the
    // front for the texts to compare equal.
    shaderc_compilation_result_t r =
        shaderc_compile_into_spv(c, text, strlen(text), kind, "input", "main", o);
    // The message belongs to the result object, so it is copied before the release below.
    std::string msg = shaderc_result_get_error_message(r);
    *errors = shaderc_result_get_num_errors(r);
    shaderc_result_release(r);
    shaderc_compile_options_release(o);
    shaderc_compiler_release(c);
    return msg;
}

TEST(Spirv, CreateLogsTheCompilerAndItsVersion)
{
    CapturingLog cap;
    qv_spirv spirv = qv_spirv_create(cap.log, VK13_SPV16);
    ASSERT_NE(spirv, nullptr);
    EXPECT_STREQ(spirv->impl->name, "shaderc");

    // The expected text is built from the linked library's own answer, so the test holds for
    // whichever shaderc is installed. For example, 0x10600 gives "1.6".
    unsigned ver = 0, rev = 0;
    shaderc_get_spv_version(&ver, &rev);
    const std::string expect_ver = "shaderc SPIR-V version " + std::to_string(ver >> 16) + "." +
                                   std::to_string((ver >> 8) & 0xff) + " rev " +
                                   std::to_string(rev);
    // The count is asserted before element 0 is read; it also catches a line that is logged twice.
    ASSERT_EQ(cap.starting("shaderc SPIR-V version").size(), 1u);
    EXPECT_EQ(cap.starting("shaderc SPIR-V version")[0].text, expect_ver);
    ASSERT_EQ(cap.starting("Initialized SPIR-V compiler").size(), 1u);
    EXPECT_EQ(cap.starting("Initialized SPIR-V compiler")[0].text,
              "Initialized SPIR-V compiler 'shaderc'");
    EXPECT_EQ(cap.starting("Initialized SPIR-V compiler")[0].level, QV_LOG_INFO);

    qv_spirv_destroy(&spirv);
    EXPECT_EQ(spirv, nullptr);
    qv_spirv_destroy(&spirv); // an empty handle does nothing
    qv_spirv_destroy(nullptr);
}

TEST(Spirv, CompilesAValidStageIntoSpirvWords)
{
    CapturingLog cap;
    qv_spirv spirv = qv_spirv_create(cap.log, VK13_SPV16);
    ASSERT_NE(spirv, nullptr);
    // A zero-size allocation serves purely as an owner, to check that the result is attached to
    // the parent passed in.
    void *parent = qv_alloc(nullptr, 0);

    // Drops the lines logged during creation, so the count below covers the compile alone.
    cap.lines.clear();
    qv_str spv = qv_spirv_compile_glsl(spirv, parent, compute_glsl(64, 64), GLSL_SHADER_FRAGMENT,
                                       frag_ok);
    ASSERT_NE(spv.buf, nullptr);
    // A SPIR-V module starts with a header of five 32-bit words, so 20 bytes is the least a valid
    // result can have.
    ASSERT_GE(spv.len, 20u);
    EXPECT_EQ(spv.len % 4, 0u);
    EXPECT_EQ(word(spv, 0), 0x07230203u); // SPIR-V magic number
    EXPECT_EQ(word(spv, 1), spirv->spv_version);
    EXPECT_EQ(qv_alloc_inspect(spv.buf).parent, parent);

    // A clean compile reports only its status, at debug level.
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].level, QV_LOG_DEBUG);
    EXPECT_EQ(cap.lines[0].text, "shaderc compile status 'success' (0 errors, 0 warnings)");

    // The result has no free of its own here: the check above established that it hangs off
    // parent.
    qv_free(parent);
    qv_spirv_destroy(&spirv);
}

// The GPU's work-group and texel-offset limits reach the compiler.
TEST(Spirv, PassesTheGpuLimitsOn)
{
    CapturingLog cap;
    qv_spirv spirv = qv_spirv_create(cap.log, VK13_SPV16);
    ASSERT_NE(spirv, nullptr);

    // The group is 32 x 32, so a limit of 32 is just enough on each axis and 16 is too small. The
    // second and third cases lower x and y separately, which shows that each limit is passed in
    // its own slot.
    const char *const comp = "#version 450\n"
                             "layout(local_size_x = 32, local_size_y = 32) in;\n"
                             "void main() {}\n";
    const char *const offset = "#version 450\n"
                               "layout(binding=0) uniform sampler2D tex;\n"
                               "layout(location=0) out vec4 out_color;\n"
                               "void main() { out_color = textureOffset(tex, vec2(0.5), ivec2(-8, 7)); }\n";
    struct Case {
        const char *text;
        qv_glsl_stage stage;
        qv_glsl_version glsl;
        bool ok;
    } cases[] = {
        { comp, GLSL_SHADER_COMPUTE, compute_glsl(32, 32), true },
        { comp, GLSL_SHADER_COMPUTE, compute_glsl(16, 32), false },
        { comp, GLSL_SHADER_COMPUTE, compute_glsl(32, 16), false },
        { offset, GLSL_SHADER_FRAGMENT, compute_glsl(1, 1), true },
    };
    // Same shader as the last case, but with the lower bound raised from -8 to -4, so the offset
    // of -8 falls outside the range and the compile must fail.
    Case narrow = { offset, GLSL_SHADER_FRAGMENT, compute_glsl(1, 1), false };
    narrow.glsl.min_gather_offset = -4;

    for (const Case &c : cases) {
        qv_str spv = qv_spirv_compile_glsl(spirv, nullptr, c.glsl, c.stage, c.text);
        // The shader text and the x limit are printed on failure, because the loop alone would not
        // tell which case broke.
        EXPECT_EQ(spv.len > 0, c.ok) << c.text << c.glsl.max_group_size[0];
        qv_free(spv.buf);
    }
    qv_str spv = qv_spirv_compile_glsl(spirv, nullptr, narrow.glsl, narrow.stage, narrow.text);
    EXPECT_EQ(spv.len, 0u);
    qv_spirv_destroy(&spirv);
}

TEST(Spirv, SyntaxErrorGivesAnEmptyResultAndTheCompilersReport)
{
    CapturingLog cap;
    qv_spirv spirv = qv_spirv_create(cap.log, VK13_SPV16);
    ASSERT_NE(spirv, nullptr);

    size_t errors = 0;
    // Compiling the same text directly supplies the expected message and error count, so no
    // compiler wording is hard-coded here.
    const std::string msg = shaderc_message(frag_syntax_error, shaderc_glsl_fragment_shader, &errors);
    ASSERT_FALSE(msg.empty());
    ASSERT_GE(errors, 1u);

    cap.lines.clear();
    qv_str spv = qv_spirv_compile_glsl(spirv, nullptr, compute_glsl(64, 64), GLSL_SHADER_FRAGMENT,
                                       frag_syntax_error);
    EXPECT_EQ(spv.buf, nullptr);
    EXPECT_EQ(spv.len, 0u);

    // The compiler's report comes first and the status line second; both are raised to error level
    // when compilation fails.
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0].level, QV_LOG_ERROR);
    EXPECT_EQ(cap.lines[0].text, "shaderc output:\n" + msg);
    EXPECT_EQ(cap.lines[1].level, QV_LOG_ERROR);
    EXPECT_EQ(cap.lines[1].text, "shaderc compile status 'error' (" + std::to_string(errors) +
                                     " errors, 0 warnings)");
    qv_spirv_destroy(&spirv);
}

TEST(Spirv, WarningsAreLoggedAtInfoAndTheBytesReturned)
{
    CapturingLog cap;
    qv_spirv spirv = qv_spirv_create(cap.log, VK13_SPV16);
    ASSERT_NE(spirv, nullptr);

    cap.lines.clear();
    qv_str spv = qv_spirv_compile_glsl(spirv, nullptr, compute_glsl(64, 64), GLSL_SHADER_FRAGMENT,
                                       frag_warning);
    ASSERT_GT(spv.len, 0u);
    EXPECT_EQ(word(spv, 0), 0x07230203u);
    qv_free(spv.buf);

    // The same two lines as for a failure, but a successful compile with warnings logs them at
    // info. Only fragments of the report are checked, so its exact wording may change.
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0].level, QV_LOG_INFO);
    EXPECT_EQ(cap.lines[0].text.rfind("shaderc output:\n", 0), 0u);
    EXPECT_NE(cap.lines[0].text.find("warning"), std::string::npos);
    EXPECT_NE(cap.lines[0].text.find("GL_EXT_made_up_extension"), std::string::npos);
    EXPECT_EQ(cap.lines[1].level, QV_LOG_INFO);
    EXPECT_EQ(cap.lines[1].text, "shaderc compile status 'success' (0 errors, 1 warnings)");
    qv_spirv_destroy(&spirv);
}

TEST(Spirv, AssemblyIsLoggedOnlyAtTrace)
{
    // Each level gets its own log and compiler, because the level is fixed when the log is
    // created.
    for (int level : { QV_LOG_DEBUG, QV_LOG_TRACE }) {
        CapturingLog cap(level);
        qv_spirv spirv = qv_spirv_create(cap.log, VK13_SPV16);
        ASSERT_NE(spirv, nullptr);
        // Two good compiles and one bad one follow, so exactly two assemblies are expected at
        // trace; a third would mean that the failed compile was disassembled too.
        for (int i = 0; i < 2; i++) {
            qv_str spv = qv_spirv_compile_glsl(spirv, nullptr, compute_glsl(64, 64),
                                               GLSL_SHADER_FRAGMENT, frag_ok);
            qv_free(spv.buf);
        }
        // No assembly after a failed compilation.
        qv_spirv_compile_glsl(spirv, nullptr, compute_glsl(64, 64), GLSL_SHADER_FRAGMENT,
                              frag_syntax_error);

        std::vector<LogLine> asm_lines = cap.starting("Generated SPIR-V:\n");
        if (level < QV_LOG_TRACE) {
            EXPECT_TRUE(asm_lines.empty());
        } else {
            ASSERT_EQ(asm_lines.size(), 2u);
            for (const LogLine &l : asm_lines) {
                EXPECT_EQ(l.level, QV_LOG_TRACE);
                EXPECT_NE(l.text.find("OpEntryPoint Fragment"), std::string::npos);
                // The disassembly header prints the version as major.minor, so 0x10600 is searched
                // for as "; Version: 1.6".
                const std::string version = "; Version: " +
                                            std::to_string(spirv->spv_version >> 16) + "." +
                                            std::to_string((spirv->spv_version >> 8) & 0xff);
                EXPECT_NE(l.text.find(version), std::string::npos);
                EXPECT_NE(l.text.find("OpCapability Shader"), std::string::npos);
            }
        }
        qv_spirv_destroy(&spirv);
    }
}

// The chosen versions never exceed what the compiler reports for itself, and
// the signature tells compilers and choices apart.
TEST(Spirv, VersionRulesAndSignature)
{
    // The chosen SPIR-V version is the lower of the requested and reported ones, and the Vulkan
    // version drops to match. A compiler reporting 1.4 under a 1.6 request gives 1.4 with Vulkan
    // 1.2, while a newer compiler never raises a lower request.
    struct Case {
        qv_spirv_version requested;
        qv_spirv_compiler_version reported;
        uint32_t spv, env;
    } cases[] = {
        { VK13_SPV16, { 0x10600, 1 }, 0x10600, VK_1_3 },
        { VK13_SPV16, { 0x10700, 1 }, 0x10600, VK_1_3 },
        { VK13_SPV16, { 0x10500, 1 }, 0x10500, VK_1_2 },
        { VK13_SPV16, { 0x10400, 1 }, 0x10400, VK_1_2 },
        { VK13_SPV16, { 0x10300, 1 }, 0x10300, VK_1_1 },
        { VK13_SPV16, { 0x10100, 1 }, 0x10100, VK_1_1 },
        { VK13_SPV16, { 0x10000, 1 }, 0x10000, VK_1_0 },
        { { VK_1_1, 0x10300 }, { 0x10600, 1 }, 0x10300, VK_1_1 },
        { { VK_1_0, 0x10000 }, { 0x10500, 1 }, 0x10000, VK_1_0 },
    };
    CapturingLog cap;
    for (const Case &c : cases) {
        qv_spirv spirv = qv_spirv_create_reported(cap.log, c.requested, &c.reported);
        ASSERT_NE(spirv, nullptr);
        EXPECT_EQ(spirv->spv_version, c.spv) << std::hex << c.reported.spv_version;
        EXPECT_EQ(spirv->env_version, c.env) << std::hex << c.reported.spv_version;
        qv_spirv_destroy(&spirv);
    }

    // Without this, element 0 of the version lines below would come from the table loop and not
    // from the first compiler created here.
    cap.lines.clear();
    // v15 and v16 differ only in version, v16 and v16b only in revision, so each inequality below
    // tests one input of the signature. The second use of v15 shows that equal inputs give equal
    // signatures.
    const qv_spirv_compiler_version v15 = { 0x10500, 7 }, v16 = { 0x10600, 7 },
                                    v16b = { 0x10600, 8 };
    qv_spirv a = qv_spirv_create_reported(cap.log, VK13_SPV16, &v15);
    qv_spirv b = qv_spirv_create_reported(cap.log, VK13_SPV16, &v16);
    qv_spirv c = qv_spirv_create_reported(cap.log, VK13_SPV16, &v16b);
    qv_spirv a2 = qv_spirv_create_reported(cap.log, VK13_SPV16, &v15);
    ASSERT_TRUE(a && b && c && a2);
    EXPECT_EQ(cap.starting("shaderc SPIR-V version")[0].text, "shaderc SPIR-V version 1.5 rev 7");
    EXPECT_NE(a->signature, b->signature);
    EXPECT_NE(b->signature, c->signature);
    EXPECT_EQ(a->signature, a2->signature);
    // The name, then the chosen versions (SPIR-V 1.5 for Vulkan 1.2), then
    // what the compiler reported, folded in that order.
    uint64_t sig = qv_hash_bytes("shaderc", 7);
    // Each step packs two 32-bit values into one 64-bit word, the first in the upper half, and
    // mixes it with the previous sig. Since every step depends on the one before, swapping these
    // two lines would change the result.
    sig = sig ^ ((((uint64_t) 0x10500 << 32) + VK_1_2) + 0x9e3779b9 + (sig << 6) + (sig >> 2));
    sig = sig ^ ((((uint64_t) 0x10500 << 32) + 7) + 0x9e3779b9 + (sig << 6) + (sig >> 2));
    EXPECT_EQ(a->signature, sig);

    // The downgraded compiler really produces SPIR-V 1.5 for Vulkan 1.2.
    qv_str spv = qv_spirv_compile_glsl(a, nullptr, compute_glsl(64, 64), GLSL_SHADER_FRAGMENT,
                                       frag_ok);
    // Eight bytes are enough for the read of word 1, the version word.
    ASSERT_GE(spv.len, 8u);
    EXPECT_EQ(word(spv, 1), 0x10500u);
    qv_free(spv.buf);

    for (qv_spirv *s : { &a, &b, &c, &a2 })
        qv_spirv_destroy(s);
}

} // namespace
