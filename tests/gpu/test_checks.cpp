// The request checks of the front end, family by family, on the recording
// backend: each bad request is refused with the exact condition text, a stack
// trace and the tag line, and never reaches the backend.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpu.h"
#include "support/test_gpu.h"

namespace {

// Every GPU and object the cases use; objects are made before the log and
// the call records are cleared.
struct check_env {
    // Declared before the GPUs and destroyed after them: the destructor body releases the GPUs,
    // which hold this logger, and only then do members go away. The three GPUs share it, so a
    // message says nothing about which GPU logged it.
    log_capture cap;
    qv_gpu gpu = nullptr;    // the default recording GPU
    qv_gpu strict = nullptr; // small limits, no compute, no handles, no callbacks
    qv_gpu shared = nullptr; // one binding namespace for every descriptor type
    qv_fmt rgba8, rg8, r8, r32u, opaque, planar, opaque_planar;

    // Builds three GPUs that log into the same capture. Whatever creation logs or records stays
    // until reset() is called, so a test that compares messages or calls has to call reset() once
    // its objects exist.
    check_env()
    {
        recording_gpu_config base = recording_gpu_default_config();
        base.timer_result = 1234; // what the front end must pass on
        gpu = recording_gpu_create(cap.log(), base);

        // The limits differ so that one byte more than a limit makes a request that breaks a known
        // check: 257 for uniform, 513 for storable, 1025 for drawable and 2049 for mapped buffers.
        // With 16 buffer texels of 4-byte rgba8, the largest texel buffer is 64 bytes, so 65 is
        // refused.
        recording_gpu_config cfg = recording_gpu_default_config();
        cfg.glsl.compute = false;
        cfg.limits.blittable_1d_3d = false;
        cfg.limits.callbacks = false;
        cfg.limits.buf_transfer = false;
        cfg.limits.max_ubo_size = 256;
        cfg.limits.max_ssbo_size = 512;
        cfg.limits.max_vbo_size = 1024;
        cfg.limits.max_mapped_size = 2048;
        cfg.limits.max_buffer_texels = 16;
        // With zero components allowed, a single float variable is already over the limit;
        // var_on_gpu_without_variables depends on this.
        cfg.limits.max_variable_comps = 0;
        // Empty masks make `handle & caps` zero for whatever handle kind is asked for, which
        // drives the *_unsupported cases.
        cfg.export_caps = {};
        cfg.import_caps = {};
        strict = recording_gpu_create(cap.log(), cfg);

        // Starts again from the default configuration. Without this the limits lowered for
        // `strict` would carry over, and a request on `shared` could be refused for a reason other
        // than the binding namespace.
        cfg = recording_gpu_default_config();
        cfg.shared_namespace = true;
        shared = recording_gpu_create(cap.log(), cfg);

        // The formats come from `gpu`, and tex_req hands the same rgba8 to the strict GPU too.
        // Cases that need the strict GPU's own format entry look it up there by name.
        rgba8 = qv_find_named_fmt(gpu, "rgba8");
        rg8 = qv_find_named_fmt(gpu, "rg8");
        r8 = qv_find_named_fmt(gpu, "r8");
        r32u = qv_find_named_fmt(gpu, "r32u");
        opaque = qv_find_named_fmt(gpu, "opaque");
        planar = qv_find_named_fmt(gpu, "g8_br8_420");
        opaque_planar = qv_find_named_fmt(gpu, "opaque_planar");
    }

    // Objects go before the GPU that made them, and each list is released through its own GPU,
    // which is why buffers of the strict GPU are kept apart. Passes, and objects a test creates
    // directly, are not tracked here; the test has to destroy them itself before this runs.
    ~check_env()
    {
        for (qv_tex &t : texs)
            qv_tex_destroy(gpu, &t);
        for (qv_buf &b : bufs)
            qv_buf_destroy(gpu, &b);
        for (qv_buf &b : strict_bufs)
            qv_buf_destroy(strict, &b);
        recording_gpu_destroy(&gpu);
        recording_gpu_destroy(&strict);
        recording_gpu_destroy(&shared);
    }

    // Starts from a zeroed record, so uses, handles and initial data are off unless the caller
    // turns them on. The extent picks the dimension: h = 0 and d = 0 is 1-D, d = 0 is 2-D, and a
    // nonzero d (even -1) is treated as 3-D. A null tag means the refusal report carries no tag
    // line.
    qv_tex_params tex_params(qv_fmt fmt, int w, int h, int d, const char *tag)
    {
        qv_tex_params p = {};
        p.w = w;
        p.h = h;
        p.d = d;
        p.format = fmt;
        p.debug_tag = tag;
        return p;
    }

    // Creates on `gpu` and hands ownership to the environment. The check is EXPECT and not ASSERT
    // because a fatal gtest assertion returns without a value and so cannot be used in a function
    // that returns one; after a failure the caller carries on with a null handle.
    qv_tex tex(const qv_tex_params &p)
    {
        qv_tex t = qv_tex_create(gpu, &p);
        EXPECT_TRUE(t);
        texs.push_back(t);
        return t;
    }

    // Same ownership rule as tex(): the buffer belongs to `gpu` and is released by the destructor,
    // so callers must not destroy it themselves. Buffers made on the strict GPU go into
    // strict_bufs by hand instead.
    qv_buf buf(const qv_buf_params &p)
    {
        qv_buf b = qv_buf_create(gpu, &p);
        EXPECT_TRUE(b);
        bufs.push_back(b);
        return b;
    }

    // Shorthand for a buffer with no uses beyond those `set` turns on. The hook runs after size
    // and tag are filled in, so it may also replace them.
    qv_buf buf(size_t size, const char *tag, std::function<void(qv_buf_params &)> set = {})
    {
        qv_buf_params p = {};
        p.size = size;
        p.debug_tag = tag;
        // Calling an empty std::function throws std::bad_function_call, so the defaulted hook has
        // to be tested first.
        if (set)
            set(p);
        return buf(p);
    }

    // Marks the start of what a test measures: it forgets messages and slot calls but leaves
    // objects alive. It belongs after the objects are made and before the request under test,
    // since creating them is recorded by the backend as well.
    void reset()
    {
        cap.clear();
        for (qv_gpu g : { gpu, strict, shared })
            recording_gpu_clear(g);
    }

    // True when none of the three GPUs has had a slot called since its records were last cleared.
    // It looks at all of them, so callers need not say which GPU their request used.
    bool no_calls()
    {
        for (qv_gpu g : { gpu, strict, shared }) {
            if (!recording_gpu_calls(g).empty())
                return false;
        }
        return true;
    }

    std::vector<qv_tex> texs;       // made on `gpu`
    std::vector<qv_buf> bufs;       // made on `gpu`
    std::vector<qv_buf> strict_bufs; // made on `strict`
};

// Exactly one failed check with the text `cond`, reported with its source
// position, followed by a stack trace and (only when given) the tag line.
void expect_refused(const check_env &env, const std::string &cond, const char *tag)
{
    // Works on one snapshot, so the indices found below stay valid for the rest of the function.
    const std::vector<log_line> lines = env.cap.lines();
    int at = -1, count = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].msg.rfind("Validation failed: ", 0) == 0) {
            at = (int) i;
            count++;
        }
    }
    // Fatal on purpose: with no match `at` is still -1 and the indexing below would be out of
    // range. It leaves this function only; the calling test goes on to its own checks.
    ASSERT_EQ(count, 1) << env.cap.dump();

    // "Validation failed: <cond> (<file>.cpp:<line>)"
    const std::string &msg = lines[at].msg;
    // Searches from the end because a condition can itself contain " (", as in "... ||
    // (src_fmt->caps & QV_FMT_CAP_LINEAR)". The last occurrence is the one that opens the source
    // position.
    const size_t open = msg.rfind(" (");
    ASSERT_NE(open, std::string::npos) << msg;
    // 19 is the length of "Validation failed: ". For "Validation failed: params (gpu.cpp:12)" the
    // position opens at 25, so the 6 characters from 19 on give "params".
    EXPECT_EQ(msg.substr(19, open - 19), cond);
    const std::string where = msg.substr(open + 2);
    // Splits a position such as "gpu_tex.cpp:42)" into "gpu_tex" and "42)". The name must be the
    // bare file name, so a message that printed a directory in front of it would fail the
    // comparison below.
    const size_t colon = where.find(".cpp:");
    ASSERT_NE(colon, std::string::npos) << msg;
    const std::string file = where.substr(0, colon);
    EXPECT_TRUE(file == "gpu" || file == "gpu_tex" || file == "gpu_buf" || file == "gpu_pass") << msg;
    // 5 is the length of ".cpp:". What remains still ends in the closing parenthesis, and atoi
    // stops there, so "42)" reads as 42. The number itself is not pinned, which lets the front
    // end's sources move without touching these tests.
    const std::string line = where.substr(colon + 5);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), ')');
    EXPECT_GT(atoi(line.c_str()), 0) << msg;
    EXPECT_EQ(lines[at].level, QV_LOG_ERROR);
    // The trace header has to follow the failed check directly; the bound is tested first because
    // the failed check may be the last message. How many trace lines come after the header is left
    // open.
    ASSERT_LT((size_t) at + 1, lines.size());
    EXPECT_EQ(lines[at + 1].msg, "  Backtrace:");
    EXPECT_EQ(lines[at + 1].level, QV_LOG_ERROR);

    // Counts tag lines over the whole log and not just behind the trace, so a stray or repeated
    // one is noticed as well. A valid tag line must come later than the trace header at `at + 1`.
    int tags = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].msg.rfind("  for ", 0) != 0)
            continue;
        tags++;
        // Has to be fatal: the next comparison would build from a null `tag` when the case expects
        // no tag line.
        ASSERT_TRUE(tag) << "unexpected tag line: " << lines[i].msg;
        EXPECT_EQ(lines[i].msg, tag);
        EXPECT_GT((int) i, at + 1);
        EXPECT_EQ(lines[i].level, QV_LOG_ERROR);
    }
    EXPECT_EQ(tags, tag ? 1 : 0) << env.cap.dump();
}

// One row of a table: `run` makes its objects, calls env.reset() and issues one bad request;
// `cond` is the exact text of the check that must fail, after macro expansion; `tag` is the full
// expected tag line, or null when there must be none. `name` becomes part of the test name, so
// within a table it must be unique and made of letters, digits and underscores.
struct check_case {
    const char *name;
    std::function<void(check_env &)> run;
    const char *cond;
    const char *tag;
};

// googletest finds this by argument-dependent lookup and uses it when it prints a parameter.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const check_case &c, std::ostream *os)
{
    *os << c.name;
}

// An empty fixture that ties the tables together: the single TEST_P below is instantiated once per
// table, so a new family of checks needs a table and an INSTANTIATE line but no new test body.
class Checks : public testing::TestWithParam<check_case> {};

TEST_P(Checks, RefusedWithConditionTraceAndTag)
{
    // The environment is built afresh for each case, so limits, objects and records cannot leak
    // from one row into the next. The no_calls() check at the end relies on `run` having cleared
    // the records that its own setup and cleanup produced.
    const check_case &c = GetParam();
    check_env env;
    c.run(env); // makes its objects, then calls env.reset() before the request
    expect_refused(env, c.cond, c.tag);
    EXPECT_TRUE(env.no_calls()) << "the backend saw a refused request";
}

// Gives readable names such as TexCreate/Checks.RefusedWithConditionTraceAndTag/w0_1d in place of
// running numbers, so a single case can be picked with a filter.
std::string case_name(const testing::TestParamInfo<check_case> &info)
{
    return info.param.name;
}

// ---------------------------------------------------------------------------
// Texture creation

// A texture request on `gpu` (or the strict GPU) after `set` changed the
// 16x16 rgba8 default.
std::function<void(check_env &)> tex_req(std::function<void(check_env &, qv_tex_params &)> set,
                                         bool strict = false)
{
    // Captures by value because the returned function sits in a table and runs long after
    // tex_req() and its arguments are gone.
    return [=](check_env &e) {
        qv_tex_params p = e.tex_params(e.rgba8, 16, 16, 0, "tag:tex");
        set(e, p);
        // Comes after `set`, which is handed the environment and may create objects through it;
        // their calls must not count against the request.
        e.reset();
        EXPECT_EQ(qv_tex_create(strict ? e.strict : e.gpu, &p), nullptr);
    };
}

// The line tex_req's default tag leads to. Cases that build their own parameters must use the tag
// "tag:tex" as well if they expect this constant.
const char *const tex_tag = "  for texture: tag:tex";

// Each tex_req row starts from a valid 16x16 rgba8 request and changes just enough to break the
// named check, while earlier checks still pass. The numbers sit next to the limit: 1025 against
// 1024, plane 3 against 2, stride_h 15 against a height of 16. In the two-kinds rows two handle
// bits are set, so `x & (x - 1)` is not zero. When several checks could fail, the row also fixes
// which comes first, since exactly one report is allowed.
const check_case tex_create_cases[] = {
    { "h0_is_1d_not_renderable", tex_req([](check_env &, qv_tex_params &p) { p.h = 0; p.renderable = true; }),
      "!params->renderable", tex_tag },
    { "w0_1d", tex_req([](check_env &, qv_tex_params &p) { p.w = 0; p.h = 0; }), "params->w > 0", tex_tag },
    { "w_over_1d", tex_req([](check_env &, qv_tex_params &p) { p.w = 1025; p.h = 0; }),
      "params->w <= gpu->limits.max_tex_1d_dim", tex_tag },
    { "blit_1d_strict", tex_req([](check_env &, qv_tex_params &p) { p.h = 0; p.blit_dst = true; }, true),
      "!params->blit_dst || gpu->limits.blittable_1d_3d", tex_tag },
    { "w0_2d", tex_req([](check_env &, qv_tex_params &p) { p.w = 0; }),
      "params->w > 0 && params->h > 0", tex_tag },
    { "h_negative_2d", tex_req([](check_env &, qv_tex_params &p) { p.h = -4; }),
      "params->w > 0 && params->h > 0", tex_tag },
    { "w_over_2d", tex_req([](check_env &, qv_tex_params &p) { p.w = 1025; }),
      "params->w <= gpu->limits.max_tex_2d_dim", tex_tag },
    { "h_over_2d", tex_req([](check_env &, qv_tex_params &p) { p.h = 4096; }),
      "params->h <= gpu->limits.max_tex_2d_dim", tex_tag },
    { "d_negative_3d", tex_req([](check_env &, qv_tex_params &p) { p.d = -1; }),
      "params->w > 0 && params->h > 0 && params->d > 0", tex_tag },
    { "d_over_3d", tex_req([](check_env &, qv_tex_params &p) { p.d = 1025; }),
      "params->d <= gpu->limits.max_tex_3d_dim", tex_tag },
    { "renderable_3d", tex_req([](check_env &, qv_tex_params &p) { p.d = 4; p.renderable = true; }),
      "!params->renderable", tex_tag },
    { "blit_src_3d_strict", tex_req([](check_env &, qv_tex_params &p) { p.d = 4; p.blit_src = true; }, true),
      "!params->blit_src || gpu->limits.blittable_1d_3d", tex_tag },
    { "no_format", tex_req([](check_env &, qv_tex_params &p) { p.format = nullptr; }), "params->format",
      tex_tag },
    { "host_readable_opaque", tex_req([](check_env &e, qv_tex_params &p) { p.format = e.opaque; p.host_readable = true; }),
      "!params->host_readable || fmt_caps & QV_FMT_CAP_HOST_READABLE", tex_tag },
    { "host_writable_all_opaque", tex_req([](check_env &e, qv_tex_params &p) { p.format = e.opaque_planar; p.host_writable = true; }),
      "!params->host_writable || !fmt_opaque", tex_tag },
    { "storable_r8", tex_req([](check_env &e, qv_tex_params &p) { p.format = e.r8; p.storable = true; }),
      "!params->storable || fmt_caps & QV_FMT_CAP_STORABLE", tex_tag },
    { "renderable_r8", tex_req([](check_env &e, qv_tex_params &p) { p.format = e.r8; p.renderable = true; }),
      "!params->renderable || fmt_caps & QV_FMT_CAP_RENDERABLE", tex_tag },
    { "storable_planar", tex_req([](check_env &e, qv_tex_params &p) { p.format = e.opaque_planar; p.storable = true; }),
      "!params->storable || fmt_caps & QV_FMT_CAP_STORABLE", tex_tag },
    { "blit_src_opaque", tex_req([](check_env &e, qv_tex_params &p) { p.format = e.opaque; p.blit_src = true; }),
      "!params->blit_src || fmt_caps & QV_FMT_CAP_BLITTABLE", tex_tag },
    { "blit_dst_opaque", tex_req([](check_env &e, qv_tex_params &p) { p.format = e.opaque; p.blit_dst = true; }),
      "!params->blit_dst || fmt_caps & QV_FMT_CAP_BLITTABLE", tex_tag },
    { "import_and_export", tex_req([](check_env &, qv_tex_params &p) { p.import_handle = QV_HANDLE_FD; p.export_handle = QV_HANDLE_FD; }),
      "!params->import_handle || !params->export_handle", tex_tag },
    { "import_with_data", tex_req([](check_env &, qv_tex_params &p) { p.import_handle = QV_HANDLE_FD; p.initial_data = &p; }),
      "!params->import_handle || !params->initial_data", tex_tag },
    { "import_unsupported", tex_req([](check_env &, qv_tex_params &p) { p.import_handle = QV_HANDLE_FD; }, true),
      "params->import_handle & gpu->import_caps.tex", tex_tag },
    { "import_two_kinds", tex_req([](check_env &, qv_tex_params &p) { p.import_handle = (qv_handle_type) (QV_HANDLE_FD | QV_HANDLE_DMA_BUF); }),
      "(((params->import_handle) & ((params->import_handle) - 1)) == 0)", tex_tag },
    { "import_plane", tex_req([](check_env &, qv_tex_params &p) { p.import_handle = (qv_handle_type) 32; p.shared_mem.plane = 3; }),
      "params->shared_mem.plane <= 2", tex_tag },
    { "dma_buf_no_format", tex_req([](check_env &, qv_tex_params &p) { p.import_handle = QV_HANDLE_DMA_BUF; p.format = nullptr; }),
      "params->format", tex_tag },
    { "dma_buf_stride_w", tex_req([](check_env &, qv_tex_params &p) { p.import_handle = QV_HANDLE_DMA_BUF; p.shared_mem.stride_w = 8; }),
      "params->w && params->shared_mem.stride_w >= params->w", tex_tag },
    { "dma_buf_stride_h", tex_req([](check_env &, qv_tex_params &p) { p.import_handle = QV_HANDLE_DMA_BUF; p.shared_mem.stride_h = 15; }),
      "params->h && params->shared_mem.stride_h >= params->h", tex_tag },
    { "export_unsupported", tex_req([](check_env &, qv_tex_params &p) { p.export_handle = QV_HANDLE_FD; }, true),
      "params->export_handle & gpu->export_caps.tex", tex_tag },
    { "export_two_kinds", tex_req([](check_env &, qv_tex_params &p) { p.export_handle = (qv_handle_type) (QV_HANDLE_FD | QV_HANDLE_WIN32); }),
      "(((params->export_handle) & ((params->export_handle) - 1)) == 0)", tex_tag },
    { "untagged", [](check_env &e) {
          // Width 0 with height 4 is a 2-D request, so the 2-D condition is reported. With a null
          // debug_tag the report must end after the trace, without a "for texture" line.
          qv_tex_params p = e.tex_params(e.rgba8, 0, 4, 0, nullptr);
          e.reset();
          EXPECT_EQ(qv_tex_create(e.gpu, &p), nullptr);
      }, "params->w > 0 && params->h > 0", nullptr },
    { "no_params", [](check_env &e) { e.reset(); EXPECT_EQ(qv_tex_create(e.gpu, nullptr), nullptr); },
      "params", nullptr },
    { "recreate_no_handle", [](check_env &e) {
          // The parameters do carry a tag, yet no tag line is expected: a missing handle is
          // refused before the request itself is looked at.
          qv_tex_params p = e.tex_params(e.rgba8, 4, 4, 0, "tag:tex");
          e.reset();
          EXPECT_FALSE(qv_tex_recreate(e.gpu, nullptr, &p));
      }, "tex && params", nullptr },
    { "recreate_no_params", [](check_env &e) {
          // The handle variable is valid and merely empty, so the missing parameters are what
          // fails the combined condition.
          qv_tex t = nullptr;
          e.reset();
          EXPECT_FALSE(qv_tex_recreate(e.gpu, &t, nullptr));
      }, "tex && params", nullptr },
};
// The prefix makes the suite TexCreate/Checks, which is separate from the plain TexCreate suite
// below; a filter on TexCreate* picks up both.
INSTANTIATE_TEST_SUITE_P(TexCreate, Checks, testing::ValuesIn(tex_create_cases), case_name);

// The counterpart of the table: requests right at an accepted edge, such as 1024 in all three
// dimensions or plane 2, must go through. Together with the refused neighbours (1025, plane 3)
// they pin each limit from both sides.
TEST(TexCreate, AcceptedRequests)
{
    check_env env;
    // Same idea as a check_case row, but there is no condition or tag to compare, because success
    // is judged by the returned handle and the recorded calls.
    struct ok_case {
        const char *name;
        std::function<void(check_env &, qv_tex_params &)> set;
    };
    const ok_case cases[] = {
        // The planes give a planar texture their capabilities and host layout.
        { "planar_sampleable", [](check_env &e, qv_tex_params &p) { p.format = e.planar; p.sampleable = true; } },
        { "planar_host_writable", [](check_env &e, qv_tex_params &p) { p.format = e.planar; p.host_writable = true; } },
        { "dma_buf_listed_modifier", [](check_env &, qv_tex_params &p) {
              p.import_handle = QV_HANDLE_DMA_BUF;
              // The top byte 0x01 selects the vendor and the low bits the layout, so this is the
              // modifier that logs print as INTEL 0x1, one of the two that rgba8 lists.
              p.shared_mem.drm_format_mod = UINT64_C(0x0100000000000001);
              // Strides equal to the 16x16 extent are the smallest accepted ones; the refused rows
              // use 8 and 15.
              p.shared_mem.stride_w = 16;
              p.shared_mem.stride_h = 16;
          } },
        { "import_plane_2", [](check_env &, qv_tex_params &p) { p.import_handle = (qv_handle_type) 32; p.shared_mem.plane = 2; } },
        { "export_one_kind", [](check_env &, qv_tex_params &p) { p.export_handle = QV_HANDLE_DMA_BUF; } },
        { "limits_inclusive", [](check_env &, qv_tex_params &p) { p.w = p.h = 1024; p.d = 1024; } },
        { "blit_3d", [](check_env &, qv_tex_params &p) { p.d = 2; p.blit_src = p.blit_dst = true; } },
    };
    for (const ok_case &c : cases) {
        qv_tex_params p = env.tex_params(env.rgba8, 16, 16, 0, "tag:tex");
        c.set(env, p);
        // Inside the loop, since the tex_destroy call of the previous round would otherwise show
        // up in front of this round's tex_create.
        env.reset();
        qv_tex tex = qv_tex_create(env.gpu, &p);
        EXPECT_TRUE(tex) << c.name << "\n" << env.cap.dump();
        EXPECT_EQ(recording_gpu_calls(env.gpu), std::vector<std::string>{ "tex_create" }) << c.name;
        qv_tex_destroy(env.gpu, &tex);
        // Destroying clears the caller's handle, which is why the function takes its address.
        EXPECT_EQ(tex, nullptr);
    }
}

// This refusal has a report of its own and not a "Validation failed" line, so it cannot be a row
// of the table: expect_refused() would find no failed check.
TEST(TexCreate, UnlistedModifierListsTheAvailableOnes)
{
    check_env env;
    qv_tex_params p = env.tex_params(env.rgba8, 16, 16, 0, "tag:tex");
    p.import_handle = QV_HANDLE_DMA_BUF;
    // Differs from the listed INTEL 0x1 in the layout bits only, so the vendor alone must not be
    // enough for a match.
    p.shared_mem.drm_format_mod = UINT64_C(0x0100000000000002);
    env.reset();
    EXPECT_EQ(qv_tex_create(env.gpu, &p), nullptr);
    const std::vector<log_line> lines = env.cap.lines();
    // Exactly four messages: the complaint, two modifiers and the tag line, with no stack trace
    // between them. It is fatal because the lines below index up to 3.
    ASSERT_EQ(lines.size(), 4u) << env.cap.dump();
    EXPECT_EQ(lines[0].msg, "DRM modifier INTEL 0x2 not available for format rgba8. Available modifiers:");
    EXPECT_EQ(lines[1].msg, "    LINEAR");
    EXPECT_EQ(lines[2].msg, "    INTEL 0x1");
    EXPECT_EQ(lines[3].msg, tex_tag);
    for (const log_line &l : lines)
        EXPECT_EQ(l.level, QV_LOG_ERROR);
    EXPECT_TRUE(env.no_calls());
}

// Walks one handle through the outcomes of qv_tex_recreate in order. Each step starts from the
// texture the previous one left behind, so steps cannot be reordered or removed without checking
// the next one's starting point.
TEST(TexRecreate, KeepsFittingTexturesAndReplacesOthers)
{
    check_env env;
    qv_tex_params p = env.tex_params(env.rgba8, 16, 16, 0, "tag:tex");
    p.sampleable = p.host_writable = true;
    qv_tex tex = nullptr;
    ASSERT_TRUE(qv_tex_recreate(env.gpu, &tex, &p)); // from nothing
    ASSERT_TRUE(tex);

    // Identical, or asking for less: kept, invalidated, nothing logged.
    env.reset();
    // Handles are compared by pointer: an equal pointer together with the absence of create and
    // destroy calls shows that the same texture was kept.
    qv_tex kept = tex;
    qv_tex_params less = p;
    // Asks for a subset of the existing uses and carries another tag. Neither is a reason to
    // recreate: extra uses on the existing texture do no harm, and the tag takes no part in the
    // comparison.
    less.host_writable = false;
    less.debug_tag = "other";
    ASSERT_TRUE(qv_tex_recreate(env.gpu, &tex, &less));
    EXPECT_EQ(tex, kept);
    EXPECT_EQ(recording_gpu_calls(env.gpu), std::vector<std::string>{ "tex_invalidate" });
    EXPECT_TRUE(env.cap.lines().empty()) << env.cap.dump();

    // One more use: recreated with the debug line.
    env.reset();
    qv_tex_params more = p;
    // The existing texture was not made storable, so it cannot serve this request even though
    // everything else matches.
    more.storable = true;
    ASSERT_TRUE(qv_tex_recreate(env.gpu, &tex, &more));
    EXPECT_TRUE(tex->params.storable);
    // The old texture goes before the new one is made. That order is what leaves the handle empty
    // when the creation then fails, as the last step of this test shows.
    EXPECT_EQ(recording_gpu_calls(env.gpu), (std::vector<std::string>{ "tex_destroy", "tex_create" }));
    EXPECT_GE(env.cap.find("(Re)creating 16x16x0 texture with format rgba8: tag:tex", QV_LOG_DEBUG), 0);

    // A different export arrangement is a different texture.
    env.reset();
    // Unlike the uses, the export kind is compared for equality: adding one here and dropping it
    // again below both lead to a new texture.
    more.export_handle = QV_HANDLE_FD;
    ASSERT_TRUE(qv_tex_recreate(env.gpu, &tex, &more));
    EXPECT_EQ(tex->params.export_handle, QV_HANDLE_FD);
    EXPECT_EQ(recording_gpu_calls(env.gpu), (std::vector<std::string>{ "tex_destroy", "tex_create" }));
    env.reset();
    more.export_handle = (qv_handle_type) 0;
    // A missing tag is written as "unknown" in the debug line, and does not drop the line itself.
    more.debug_tag = nullptr;
    ASSERT_TRUE(qv_tex_recreate(env.gpu, &tex, &more));
    EXPECT_EQ(tex->params.export_handle, 0);
    EXPECT_GE(env.cap.find("(Re)creating 16x16x0 texture with format rgba8: unknown"), 0);

    // Refused outright, leaving the texture alone.
    kept = tex;
    // A single reset covers both refusals below, so the final no_calls() check speaks for the two
    // of them together.
    env.reset();
    qv_tex_params bad = more;
    // Some non-null address is all that is needed, because the request is turned down for having
    // initial data at all and the pointer is not followed.
    bad.initial_data = &bad;
    EXPECT_FALSE(qv_tex_recreate(env.gpu, &tex, &bad));
    bad = more;
    bad.import_handle = QV_HANDLE_FD;
    EXPECT_FALSE(qv_tex_recreate(env.gpu, &tex, &bad));
    EXPECT_EQ(tex, kept);
    EXPECT_GE(env.cap.find("qv_tex_recreate may not be used with `initial_data`!", QV_LOG_ERROR), 0);
    EXPECT_GE(env.cap.find("qv_tex_recreate may not be used with `import_handle`!", QV_LOG_ERROR), 0);
    EXPECT_TRUE(env.no_calls());

    // A failed creation leaves an empty handle.
    bad = more;
    // The width no longer fits the existing 16x16 texture, so that one is destroyed first and the
    // creation then fails its own check. The empty handle also means this test has nothing left to
    // release.
    bad.w = 0;
    EXPECT_FALSE(qv_tex_recreate(env.gpu, &tex, &bad));
    EXPECT_EQ(tex, nullptr);
}

// ---------------------------------------------------------------------------
// Transfers

const char *const up_tag = "  for texture: tag:up";

// An upload (or download) into a texture of `fmt` and extent, host-writable
// and host-readable unless `flags` says otherwise; `set` adjusts the request.
std::function<void(check_env &)> xfer(int w, int h, int d,
                                      std::function<void(check_env &, qv_tex_transfer_params &)> set,
                                      bool download = false, bool strict = false,
                                      bool writable = true, bool readable = true)
{
    // Handles one transfer from start to end on the chosen GPU. A nonzero `d` switches to r32u,
    // whose texel alignment of 4 lets the row pitch alignment check fail; the 2-D and 1-D cases
    // use rgba8.
    return [=](check_env &e) {
        qv_tex_params tp = e.tex_params(d ? e.r32u : e.rgba8, w, h, d, "tag:up");
        tp.host_writable = writable;
        tp.host_readable = readable;
        qv_gpu g = strict ? e.strict : e.gpu;
        // Not made through e.tex(), because that creates on `gpu` and the strict cases need the
        // texture on the strict GPU. It is therefore destroyed by hand below.
        qv_tex tex = qv_tex_create(g, &tp);
        ASSERT_TRUE(tex);
        // Gives the request a non-null address. Four bytes would be far too few for a real
        // transfer; they do here because each request of this table is expected to be refused.
        static uint8_t host[4];
        qv_tex_transfer_params p = {};
        p.tex = tex;
        p.ptr = host;
        set(e, p);
        e.reset();
        EXPECT_FALSE(download ? qv_tex_download(g, &p) : qv_tex_upload(g, &p));
        qv_tex_destroy(g, &tex);
        // Destroying the texture is a slot call itself and would trip the no_calls() check in the
        // test body. The log is left alone, as expect_refused() still has to read it.
        recording_gpu_clear(g);
    };
}

// A 16x16 rgba8 row takes 64 bytes, so a pitch of 60 is too small. In the 8x8x8 r32u texture a row
// takes 32 bytes and a slice 256: pitch 34 is large enough but 34 % 4 = 2, depth pitch 224 covers
// seven rows, and 260 is large enough but 260 % 32 = 4. In depth_pitch_saturates, 8 rows of 2^61
// bytes make 2^64, which would wrap to 0; clamped to SIZE_MAX it is not a multiple of the row
// pitch. The trailing flags of xfer() are download, strict, writable and readable.
const check_case transfer_cases[] = {
    { "upload_not_writable", xfer(16, 16, 0, [](check_env &, qv_tex_transfer_params &) {}, false, false, false),
      "tex->params.host_writable", up_tag },
    { "download_not_readable", xfer(16, 16, 0, [](check_env &, qv_tex_transfer_params &) {}, true, false, true, false),
      "tex->params.host_readable", up_tag },
    { "x1_out", xfer(16, 16, 0, [](check_env &, qv_tex_transfer_params &p) { p.rc.x1 = 17; }),
      "rc.x1 > 0 && rc.x1 <= tex->params.w", up_tag },
    { "x0_negative", xfer(16, 16, 0, [](check_env &, qv_tex_transfer_params &p) { p.rc.x0 = -1; p.rc.x1 = 4; p.row_pitch = 64; }),
      "rc.x0 >= 0 && rc.x0 < tex->params.w", up_tag },
    { "x_flipped_1d", xfer(16, 0, 0, [](check_env &, qv_tex_transfer_params &p) { p.rc.x0 = 4; p.rc.x1 = 2; }),
      "rc.x1 > rc.x0", up_tag },
    { "y1_out", xfer(16, 16, 0, [](check_env &, qv_tex_transfer_params &p) { p.rc.y1 = 17; }),
      "rc.y1 > 0 && rc.y1 <= tex->params.h", up_tag },
    { "y0_out", xfer(16, 16, 0, [](check_env &, qv_tex_transfer_params &p) { p.rc.y0 = 16; p.rc.y1 = 17; }),
      "rc.y0 >= 0 && rc.y0 < tex->params.h", up_tag },
    { "y_flipped", xfer(16, 16, 0, [](check_env &, qv_tex_transfer_params &p) { p.rc.y0 = 4; p.rc.y1 = 2; }),
      "rc.y1 > rc.y0", up_tag },
    { "row_pitch_small", xfer(16, 16, 0, [](check_env &, qv_tex_transfer_params &p) { p.row_pitch = 60; }),
      "params->row_pitch >= ((rc).x1 - (rc).x0) * fmt->texel_size", up_tag },
    { "row_pitch_unaligned", xfer(8, 8, 8, [](check_env &, qv_tex_transfer_params &p) { p.row_pitch = 34; }),
      "params->row_pitch % fmt->texel_align == 0", up_tag },
    { "z1_out", xfer(8, 8, 8, [](check_env &, qv_tex_transfer_params &p) { p.rc.z1 = 9; }),
      "rc.z1 > 0 && rc.z1 <= tex->params.d", up_tag },
    { "z0_negative", xfer(8, 8, 8, [](check_env &, qv_tex_transfer_params &p) { p.rc.z0 = -1; p.rc.z1 = 2; }),
      "rc.z0 >= 0 && rc.z0 < tex->params.d", up_tag },
    { "z_flipped", xfer(8, 8, 8, [](check_env &, qv_tex_transfer_params &p) { p.rc.z0 = 3; p.rc.z1 = 1; }),
      "rc.z1 > rc.z0", up_tag },
    { "depth_pitch_small", xfer(8, 8, 8, [](check_env &, qv_tex_transfer_params &p) { p.depth_pitch = 224; }),
      "params->depth_pitch >= ((rc).y1 - (rc).y0) * params->row_pitch", up_tag },
    { "depth_pitch_not_multiple", xfer(8, 8, 8, [](check_env &, qv_tex_transfer_params &p) { p.depth_pitch = 260; }),
      "params->depth_pitch % params->row_pitch == 0", up_tag },
    // The default depth pitch of a huge row pitch saturates instead of
    // wrapping to a small value that would pass.
    { "depth_pitch_saturates", xfer(8, 8, 8, [](check_env &, qv_tex_transfer_params &p) { p.row_pitch = (size_t) 1 << 61; }),
      "params->depth_pitch % params->row_pitch == 0", up_tag },
    { "buf_and_ptr", xfer(16, 16, 0, [](check_env &e, qv_tex_transfer_params &p) { p.buf = e.buf(4096, nullptr); }),
      "!params->buf ^ !params->ptr", up_tag },
    { "neither_buf_nor_ptr", xfer(16, 16, 0, [](check_env &, qv_tex_transfer_params &p) { p.ptr = nullptr; }),
      "!params->buf ^ !params->ptr", up_tag },
    { "buf_offset_wraps", xfer(16, 16, 0, [](check_env &e, qv_tex_transfer_params &p) {
          // The host pointer has to be cleared whenever a buffer is given, or the
          // exactly-one-of-both check would fail first.
          p.ptr = nullptr;
          p.buf = e.buf(4096, nullptr);
          // The transfer is 15 * 64 + 64 = 1024 bytes. Added to SIZE_MAX - 100 it wraps to 923,
          // which would fit the 4096-byte buffer, so the sum needs a wrap check of its own before
          // the size check.
          p.buf_offset = SIZE_MAX - 100;
      }), "params->buf_offset + size >= params->buf_offset", up_tag },
    { "buf_too_small", xfer(16, 16, 0, [](check_env &e, qv_tex_transfer_params &p) {
          p.ptr = nullptr;
          p.buf = e.buf(4096, nullptr);
          // 3100 + 1024 = 4124 is 28 bytes past the end of the buffer; 3072 would be the last
          // offset that fits.
          p.buf_offset = 3100;
      }), "params->buf_offset + size <= buf->params.size", up_tag },
    // 15 rows of 2^63 bytes: the span does not fit, and must not wrap to a
    // small size that fits the buffer.
    { "span_saturates", xfer(16, 16, 0, [](check_env &e, qv_tex_transfer_params &p) {
          p.ptr = nullptr;
          p.buf = e.buf(4096, nullptr);
          // With an offset of 0 the wrap condition holds for whatever the size is, so this request
          // has to be stopped by the comparison with the buffer size.
          p.row_pitch = (size_t) 1 << 63;
      }), "params->buf_offset + size <= buf->params.size", up_tag },
    { "no_buf_transfer", xfer(16, 16, 0, [](check_env &e, qv_tex_transfer_params &p) {
          qv_buf_params bp = {};
          bp.size = 4096;
          qv_buf b = qv_buf_create(e.strict, &bp);
          // The buffer belongs to the strict GPU, so it goes into the list that the destructor
          // releases through that GPU. It is made inside the hook and therefore before the reset.
          e.strict_bufs.push_back(b);
          p.ptr = nullptr;
          p.buf = b;
      }, false, true), "gpu->limits.buf_transfer", up_tag },
    { "no_callbacks", xfer(16, 16, 0, [](check_env &, qv_tex_transfer_params &p) { p.callback = [](void *) {}; }, true, true),
      "!params->callback || gpu->limits.callbacks", up_tag },
    // A planar texture is host-writable and host-readable through its planes;
    // the parent itself has no host layout (and a texel alignment of 0).
    { "upload_planar_parent", [](check_env &e) {
          // Written out by hand because xfer() picks the format from the depth and offers no way
          // to ask for a planar one. The texture goes through e.tex() and is released with the
          // environment, so no record has to be cleared afterwards.
          qv_tex_params tp = e.tex_params(e.planar, 16, 16, 0, "tag:up");
          tp.host_writable = true;
          static uint8_t host[1024];
          qv_tex_transfer_params p = {};
          p.tex = e.tex(tp);
          p.ptr = host;
          e.reset();
          EXPECT_FALSE(qv_tex_upload(e.gpu, &p));
      }, "!tex->params.format->opaque", up_tag },
    { "download_planar_parent_1d", [](check_env &e) {
          // A 1-D extent skips the row and slice checks of the larger dimensions, yet the opaque
          // parent must be refused with the same condition.
          qv_tex_params tp = e.tex_params(e.planar, 16, 0, 0, "tag:up");
          tp.host_readable = true;
          static uint8_t host[1024];
          qv_tex_transfer_params p = {};
          p.tex = e.tex(tp);
          p.ptr = host;
          e.reset();
          EXPECT_FALSE(qv_tex_download(e.gpu, &p));
      }, "!tex->params.format->opaque", up_tag },
    { "upload_no_params", [](check_env &e) { e.reset(); EXPECT_FALSE(qv_tex_upload(e.gpu, nullptr)); },
      "params", nullptr },
    { "download_no_params", [](check_env &e) { e.reset(); EXPECT_FALSE(qv_tex_download(e.gpu, nullptr)); },
      "params", nullptr },
};
INSTANTIATE_TEST_SUITE_P(Transfer, Checks, testing::ValuesIn(transfer_cases), case_name);

// Checks the record as the backend sees it, after zero coordinates and pitches have been replaced.
// The extent of 100x50 is deliberately uneven, so swapped axes would give other numbers.
TEST(Transfer, FillsDefaultsBeforeTheBackend)
{
    check_env env;
    qv_tex_params tp = env.tex_params(env.rgba8, 100, 50, 0, nullptr);
    tp.host_writable = true;
    qv_tex tex = env.tex(tp);
    uint8_t host[4];
    qv_tex_transfer_params p = {};
    p.tex = tex;
    p.ptr = host;
    env.reset();
    ASSERT_TRUE(qv_tex_upload(env.gpu, &p));
    // For an all-zero rectangle and no pitches: x spans 0..100, y 0..50 and z 0..1, a row is 100 *
    // 4 = 400 bytes and a slice 50 * 400 = 20000.
    qv_tex_transfer_params got = recording_gpu_last_transfer(env.gpu);
    EXPECT_EQ(got.rc.x0, 0);
    EXPECT_EQ(got.rc.x1, 100);
    EXPECT_EQ(got.rc.y1, 50);
    EXPECT_EQ(got.rc.z0, 0);
    EXPECT_EQ(got.rc.z1, 1);
    EXPECT_EQ(got.row_pitch, 400u);
    EXPECT_EQ(got.depth_pitch, 20000u);
    EXPECT_EQ(p.row_pitch, 0u); // the caller's record is unchanged

    // Without depth, the depth pitch is always derived.
    p.rc = { 10, 5, 0, 20, 7, 0 };
    p.row_pitch = 48;
    p.depth_pitch = 12345;
    ASSERT_TRUE(qv_tex_upload(env.gpu, &p));
    got = recording_gpu_last_transfer(env.gpu);
    EXPECT_EQ(got.depth_pitch, 96u);
    EXPECT_EQ(got.rc.z1, 1);
    // The last row counts with its 40 used bytes and not with its full pitch of 48, so a buffer
    // that ends right behind the last texel is large enough.
    EXPECT_EQ(qv_tex_transfer_size(&got), 48u + 40u);

    // A 1-D texture spans one row.
    qv_tex_params lp = env.tex_params(env.rgba8, 64, 0, 0, nullptr);
    lp.host_readable = true;
    qv_tex line = env.tex(lp);
    qv_tex_transfer_params d = {};
    d.tex = line;
    d.ptr = host;
    // The y and z ranges are nonsense for a 1-D texture; they are overwritten with 0..1 and not
    // checked. From x = 8..16 the row pitch becomes 8 * 4 = 32.
    d.rc = { 8, 3, 2, 16, 9, 9 };
    ASSERT_TRUE(qv_tex_download(env.gpu, &d));
    got = recording_gpu_last_transfer(env.gpu);
    EXPECT_EQ(got.rc.y0, 0);
    EXPECT_EQ(got.rc.y1, 1);
    EXPECT_EQ(got.rc.z0, 0);
    EXPECT_EQ(got.rc.z1, 1);
    EXPECT_EQ(got.row_pitch, 32u);
    EXPECT_EQ(qv_tex_transfer_size(&got), 32u);
    // The records were last cleared before the first upload, so both uploads and the creation of
    // the 1-D texture appear in front of the download.
    EXPECT_EQ(recording_gpu_calls(env.gpu),
              (std::vector<std::string>{ "tex_upload", "tex_upload", "tex_create", "tex_download" }));
}

// Tests the size calculation alone: the format and texture records are built on the stack and no
// GPU is involved.
TEST(Transfer, SizeOfABox)
{
    qv_fmt_t fmt = {};
    fmt.texel_size = 4;
    qv_tex_t tex = {};
    tex.params.format = &fmt;
    qv_tex_transfer_params p = {};
    p.tex = &tex;
    p.rc = { 1, 2, 3, 5, 6, 8 };
    p.row_pitch = 100;
    p.depth_pitch = 1000;
    // The box is 4 wide, 4 high and 5 deep. Four full slices, three full rows and one last row of
    // 16 bytes give 4000 + 300 + 16 = 4316.
    EXPECT_EQ(qv_tex_transfer_size(&p), 4 * 1000u + 3 * 100u + 4 * 4u);
    p.rc = { 1, 2, 3, 1, 6, 8 }; // empty
    EXPECT_EQ(qv_tex_transfer_size(&p), 0u);
    p.rc = { 0, 0, 0, 1, 1 << 30, 1 << 30 };
    // About 2^30 slices of 2^40 bytes come to 2^70, far beyond size_t. The result must stop at
    // SIZE_MAX, because a wrapped size could pass the comparison with a buffer's size.
    p.row_pitch = p.depth_pitch = (size_t) 1 << 40;
    EXPECT_EQ(qv_tex_transfer_size(&p), SIZE_MAX);
}

// ---------------------------------------------------------------------------
// Blits and clears

const char *const blit_tag = "  for textures: src tag:src, dst tag:dst";

// Takes two hooks because a blit can be wrong in two places: `texs` changes the textures before
// they are created, and `set` changes the request once their handles are in it.
std::function<void(check_env &)> blit(std::function<void(check_env &, qv_tex_params &, qv_tex_params &)> texs,
                                      std::function<void(qv_tex_blit_params &)> set = {})
{
    return [=](check_env &e) {
        qv_tex_params sp = e.tex_params(e.rgba8, 16, 16, 0, "tag:src");
        qv_tex_params dp = e.tex_params(e.rgba8, 16, 16, 0, "tag:dst");
        sp.blit_src = true;
        dp.blit_dst = true;
        // Runs after both blit uses are switched on, so that a case can take one of them away
        // again.
        texs(e, sp, dp);
        qv_tex_blit_params p = {};
        p.src = e.tex(sp);
        p.dst = e.tex(dp);
        if (set)
            set(p);
        e.reset();
        // The call returns nothing, so the log and the call records are the sole evidence of a
        // refusal.
        qv_tex_blit(e.gpu, &p);
    };
}

// Leaves both textures at 16x16 rgba8, for cases in which just the request is wrong.
auto same = [](check_env &, qv_tex_params &, qv_tex_params &) {};

// r8 has another texel size than rgba8 and fails the size check; r32u has the same size and gets
// as far as the integer check. Bounds are tested on a copy with ordered corners: in
// src_x0_out_flipped the range 17..2 becomes 2..17, so the condition named is the one for x1
// although the caller put the 17 in x0. A missing texture and a missing tag are both printed as
// "(unknown)".
const check_case blit_cases[] = {
    { "no_src", blit(same, [](qv_tex_blit_params &p) { p.src = nullptr; }), "src && dst",
      "  for textures: src (unknown), dst tag:dst" },
    { "size_mismatch", blit([](check_env &e, qv_tex_params &s, qv_tex_params &) { s.format = e.r8; }),
      "src_fmt->internal_size == dst_fmt->internal_size", blit_tag },
    { "uint_mismatch", blit([](check_env &e, qv_tex_params &s, qv_tex_params &) { s.format = e.r32u; }),
      "(src_fmt->type == QV_FMT_UINT) == (dst_fmt->type == QV_FMT_UINT)", blit_tag },
    { "no_blit_src", blit([](check_env &, qv_tex_params &s, qv_tex_params &) { s.blit_src = false; }),
      "src->params.blit_src", blit_tag },
    { "no_blit_dst", blit([](check_env &, qv_tex_params &, qv_tex_params &d) { d.blit_dst = false; d.debug_tag = nullptr; }),
      "dst->params.blit_dst", "  for textures: src tag:src, dst (unknown)" },
    { "linear_unsupported", blit([](check_env &e, qv_tex_params &s, qv_tex_params &d) { s.format = d.format = e.r8; },
                                 [](qv_tex_blit_params &p) { p.sample_mode = QV_TEX_SAMPLE_LINEAR; }),
      "params->sample_mode != QV_TEX_SAMPLE_LINEAR || (src_fmt->caps & QV_FMT_CAP_LINEAR)", blit_tag },
    { "src_x1_out", blit(same, [](qv_tex_blit_params &p) { p.src_rc.x1 = 17; }),
      "fixed.src_rc.x1 > 0 && fixed.src_rc.x1 <= src->params.w", blit_tag },
    { "src_x0_out_flipped", blit(same, [](qv_tex_blit_params &p) { p.src_rc.x0 = 17; p.src_rc.x1 = 2; }),
      "fixed.src_rc.x1 > 0 && fixed.src_rc.x1 <= src->params.w", blit_tag },
    { "dst_x0_negative", blit(same, [](qv_tex_blit_params &p) { p.dst_rc.x0 = -1; p.dst_rc.x1 = 3; }),
      "fixed.dst_rc.x0 >= 0 && fixed.dst_rc.x0 < dst->params.w", blit_tag },
    { "src_y1_out", blit(same, [](qv_tex_blit_params &p) { p.src_rc.y0 = 1; p.src_rc.y1 = 20; }),
      "fixed.src_rc.y1 > 0 && fixed.src_rc.y1 <= src->params.h", blit_tag },
    { "dst_y0_negative", blit(same, [](qv_tex_blit_params &p) { p.dst_rc.y0 = -1; p.dst_rc.y1 = 4; }),
      "fixed.dst_rc.y0 >= 0 && fixed.dst_rc.y0 < dst->params.h", blit_tag },
    { "dst_z1_out", blit([](check_env &, qv_tex_params &s, qv_tex_params &d) { s.d = d.d = 4; },
                         [](qv_tex_blit_params &p) { p.dst_rc.z1 = 5; }),
      "fixed.dst_rc.z1 > 0 && fixed.dst_rc.z1 <= dst->params.d", blit_tag },
    { "src_z0_out", blit([](check_env &, qv_tex_params &s, qv_tex_params &d) { s.d = d.d = 4; },
                         [](qv_tex_blit_params &p) { p.src_rc.z0 = 4; p.src_rc.z1 = 4; }),
      "fixed.src_rc.z0 >= 0 && fixed.src_rc.z0 < src->params.d", blit_tag },
    { "sample_mode_unknown", blit(same, [](qv_tex_blit_params &p) { p.sample_mode = (qv_tex_sample_mode) 7; }),
      "params->sample_mode == QV_TEX_SAMPLE_NEAREST || params->sample_mode == QV_TEX_SAMPLE_LINEAR", blit_tag },
    { "blit_no_params", [](check_env &e) { e.reset(); qv_tex_blit(e.gpu, nullptr); }, "params", nullptr },
    { "clear_no_texture", [](check_env &e) { e.reset(); qv_tex_clear_ex(e.gpu, nullptr, qv_clear_color{}); },
      "dst", nullptr },
    { "clear_float_no_texture", [](check_env &e) {
          // The colour is valid, so the null texture is what fails the combined condition.
          const float color[4] = {};
          e.reset();
          qv_tex_clear(e.gpu, nullptr, color);
      }, "dst && color", nullptr },
    { "clear_not_blit_dst", [](check_env &e) {
          // tex_params() leaves blit_dst off. A clear involves one texture and so gets the "for
          // texture" line, where blits name both.
          qv_tex t = e.tex(e.tex_params(e.rgba8, 4, 4, 0, "tag:dst"));
          e.reset();
          qv_tex_clear_ex(e.gpu, t, qv_clear_color{});
      }, "dst->params.blit_dst", "  for texture: tag:dst" },
};
INSTANTIATE_TEST_SUITE_P(Blit, Checks, testing::ValuesIn(blit_cases), case_name);

// Destination contents matter unless the blit overwrites the whole texture, so an invalidation may
// come first only for full coverage. The cases differ in the destination rectangle alone.
TEST(Blit, WholeDestinationIsInvalidatedFirst)
{
    check_env env;
    qv_tex_params sp = env.tex_params(env.rgba8, 16, 8, 0, "tag:src");
    sp.blit_src = true;
    qv_tex_params dp = env.tex_params(env.rgba8, 16, 8, 0, "tag:dst");
    dp.blit_dst = true;
    qv_tex src = env.tex(sp), dst = env.tex(dp);
    const std::vector<std::string> invalidate_blit = { "tex_invalidate", "tex_blit" };
    const std::vector<std::string> only_blit = { "tex_blit" };

    struct blit_case {
        const char *name;
        // `dst_rc` is what the caller passes, `whole` says whether an invalidation is expected,
        // and `fixed` has defaults filled in but keeps flipped corners as they were given.
        qv_rect3d dst_rc;
        bool whole;
        qv_rect3d fixed; // what the backend receives
    };
    // A pair of zeros on an axis stands for its full range, so z 0..0 arrives as 0..1 and y 0..0
    // as 0..8. The range 16..0 covers all 16 columns in reverse, while 15..0 leaves one out and
    // must not invalidate. Coverage therefore has to be judged on ordered corners while the
    // backend still gets the flipped ones, or the mirroring would be lost.
    const blit_case cases[] = {
        { "all_zero", {}, true, { 0, 0, 0, 16, 8, 1 } },
        // Flipped across the whole texture: mirrors, and still covers it all.
        { "flipped_whole", { 16, 0, 0, 0, 8, 0 }, true, { 16, 0, 0, 0, 8, 1 } },
        { "flipped_both", { 16, 8, 0, 0, 0, 0 }, true, { 16, 8, 0, 0, 0, 1 } },
        { "part", { 0, 0, 0, 8, 8, 0 }, false, { 0, 0, 0, 8, 8, 1 } },
        { "flipped_part", { 15, 0, 0, 0, 8, 0 }, false, { 15, 0, 0, 0, 8, 1 } },
    };
    for (const blit_case &c : cases) {
        SCOPED_TRACE(c.name);
        qv_tex_blit_params p = {};
        p.src = src;
        p.dst = dst;
        p.dst_rc = c.dst_rc;
        p.sample_mode = QV_TEX_SAMPLE_LINEAR;
        env.reset();
        qv_tex_blit(env.gpu, &p);
        EXPECT_TRUE(env.cap.lines().empty()) << env.cap.dump();
        EXPECT_EQ(recording_gpu_calls(env.gpu), c.whole ? invalidate_blit : only_blit);
        const qv_tex_blit_params got = recording_gpu_last_blit(env.gpu);
        // Compares the six coordinates at once; the streamed values show which of them is off.
        EXPECT_EQ(memcmp(&got.dst_rc, &c.fixed, sizeof(c.fixed)), 0)
            << got.dst_rc.x0 << " " << got.dst_rc.y0 << " " << got.dst_rc.z0 << " "
            << got.dst_rc.x1 << " " << got.dst_rc.y1 << " " << got.dst_rc.z1;
        // The source rectangle is left at zero in these cases, so it must be filled in to the full
        // extent of the 16x8 texture.
        const qv_rect3d src_full = { 0, 0, 0, 16, 8, 1 };
        EXPECT_EQ(memcmp(&got.src_rc, &src_full, sizeof(src_full)), 0);
    }
}

// The float clear goes through the same backend slot as qv_tex_clear_ex, after an invalidation,
// since a clear replaces the entire contents. On an integer texture it is turned down with a
// message of its own.
TEST(Clear, InvalidatesFloatTexturesAndRefusesIntegerOnes)
{
    check_env env;
    qv_tex_params p = env.tex_params(env.rgba8, 4, 4, 0, nullptr);
    p.blit_dst = true;
    qv_tex tex = env.tex(p);
    // The same parameters with an integer format, so the two textures differ in nothing else.
    p.format = env.r32u;
    qv_tex itex = env.tex(p);
    const float color[4] = { 1, 0, 0, 1 };

    env.reset();
    qv_tex_clear(env.gpu, tex, color);
    EXPECT_EQ(recording_gpu_calls(env.gpu), (std::vector<std::string>{ "tex_invalidate", "tex_clear_ex" }));
    env.reset();
    qv_tex_clear(env.gpu, itex, color);
    EXPECT_TRUE(env.no_calls());
    EXPECT_GE(env.cap.find("Cannot call `qv_tex_clear` on integer textures, please use "
                           "`qv_tex_clear_ex` instead.", QV_LOG_ERROR), 0);
    env.reset();
    qv_clear_color ic = {};
    // Integer textures are cleared through the union's unsigned member with qv_tex_clear_ex, which
    // is expected to accept them.
    ic.u[0] = 7;
    qv_tex_clear_ex(env.gpu, itex, ic);
    EXPECT_EQ(recording_gpu_calls(env.gpu), (std::vector<std::string>{ "tex_invalidate", "tex_clear_ex" }));
}

// ---------------------------------------------------------------------------
// Buffers

const char *const buf_tag = "  for buffer: tag:buf";

std::function<void(check_env &)> buf_req(std::function<void(check_env &, qv_buf_params &)> set,
                                         bool strict = false)
{
    // The base request is valid on both GPUs: 64 bytes stay below each of the strict size limits
    // and no use is turned on. What a row changes is therefore the reason for its refusal.
    return [=](check_env &e) {
        qv_buf_params p = {};
        p.size = 64;
        p.debug_tag = "tag:buf";
        set(e, p);
        e.reset();
        EXPECT_EQ(qv_buf_create(strict ? e.strict : e.gpu, &p), nullptr);
    };
}

// Sizes are one past their limit: 2^20 + 1 in general, 257, 513, 1025 and 2049 for the strict
// uses, and 65 bytes against 16 texels of 4 bytes. The two-kinds rows pass handles the default GPU
// supports, so the complaint is about the number of bits and not about support.
const check_case buf_create_cases[] = {
    { "size_zero", buf_req([](check_env &, qv_buf_params &p) { p.size = 0; }),
      "params->size > 0 && params->size <= gpu->limits.max_buf_size", buf_tag },
    { "size_over", buf_req([](check_env &, qv_buf_params &p) { p.size = (1 << 20) + 1; }),
      "params->size > 0 && params->size <= gpu->limits.max_buf_size", buf_tag },
    { "ubo_over", buf_req([](check_env &, qv_buf_params &p) { p.size = 257; p.uniform = true; }, true),
      "!params->uniform || params->size <= gpu->limits.max_ubo_size", buf_tag },
    { "ssbo_over", buf_req([](check_env &, qv_buf_params &p) { p.size = 513; p.storable = true; }, true),
      "!params->storable || params->size <= gpu->limits.max_ssbo_size", buf_tag },
    { "vbo_over", buf_req([](check_env &, qv_buf_params &p) { p.size = 1025; p.drawable = true; }, true),
      "!params->drawable || params->size <= gpu->limits.max_vbo_size", buf_tag },
    { "mapped_over", buf_req([](check_env &, qv_buf_params &p) { p.size = 2049; p.host_mapped = true; }, true),
      "!params->host_mapped || params->size <= gpu->limits.max_mapped_size", buf_tag },
    { "texels_over", buf_req([](check_env &e, qv_buf_params &p) { p.size = 65; p.format = qv_find_named_fmt(e.strict, "rgba8"); }, true),
      "params->size <= gpu->limits.max_buffer_texels * fmt->texel_size", buf_tag },
    { "texel_uniform_cap", buf_req([](check_env &e, qv_buf_params &p) { p.format = e.r8; p.uniform = true; }),
      "!params->uniform || (fmt->caps & QV_FMT_CAP_TEXEL_UNIFORM)", buf_tag },
    { "texel_storage_cap", buf_req([](check_env &e, qv_buf_params &p) { p.format = e.r8; p.storable = true; }),
      "!params->storable || (fmt->caps & QV_FMT_CAP_TEXEL_STORAGE)", buf_tag },
    { "import_and_export", buf_req([](check_env &, qv_buf_params &p) { p.import_handle = p.export_handle = QV_HANDLE_FD; }),
      "!params->import_handle || !params->export_handle", buf_tag },
    { "import_two_kinds", buf_req([](check_env &, qv_buf_params &p) { p.import_handle = (qv_handle_type) (QV_HANDLE_FD | QV_HANDLE_HOST_PTR); }),
      "(((params->import_handle) & ((params->import_handle) - 1)) == 0)", buf_tag },
    { "import_unsupported", buf_req([](check_env &, qv_buf_params &p) { p.import_handle = QV_HANDLE_FD; }, true),
      "params->import_handle & gpu->import_caps.buf", buf_tag },
    { "import_past_memory", buf_req([](check_env &, qv_buf_params &p) {
          // 40 + 64 = 104 bytes are needed, but the imported memory holds 100.
          p.import_handle = QV_HANDLE_FD;
          p.shared_mem.size = 100;
          p.shared_mem.offset = 40;
      }), "shmem->offset + params->size <= shmem->size", buf_tag },
    { "import_offset_wraps", buf_req([](check_env &, qv_buf_params &p) {
          p.import_handle = QV_HANDLE_FD;
          p.shared_mem.size = 63;
          // SIZE_MAX - 2 + 64 wraps to 61, which is below the 63 bytes of memory. The check
          // therefore has to hold for the true sum and not for the wrapped one.
          p.shared_mem.offset = SIZE_MAX - 2;
      }), "shmem->offset + params->size <= shmem->size", buf_tag },
    { "dma_buf_modifier", buf_req([](check_env &, qv_buf_params &p) {
          p.import_handle = QV_HANDLE_DMA_BUF;
          // The memory fits the 64-byte buffer exactly, so the range check passes and the modifier
          // is what remains to be refused.
          p.shared_mem.size = 64;
          p.shared_mem.drm_format_mod = 1;
      }), "params->import_handle != QV_HANDLE_DMA_BUF || !shmem->drm_format_mod", buf_tag },
    { "export_two_kinds", buf_req([](check_env &, qv_buf_params &p) { p.export_handle = (qv_handle_type) (QV_HANDLE_FD | QV_HANDLE_WIN32); }),
      "(((params->export_handle) & ((params->export_handle) - 1)) == 0)", buf_tag },
    { "export_unsupported", buf_req([](check_env &, qv_buf_params &p) { p.export_handle = QV_HANDLE_FD; }, true),
      "params->export_handle & gpu->export_caps.buf", buf_tag },
    { "no_params", [](check_env &e) { e.reset(); EXPECT_EQ(qv_buf_create(e.gpu, nullptr), nullptr); },
      "params", nullptr },
    { "recreate_no_handle", [](check_env &e) {
          qv_buf_params p = {};
          p.size = 64;
          e.reset();
          EXPECT_FALSE(qv_buf_recreate(e.gpu, nullptr, &p));
      }, "buf && params", nullptr },
};
INSTANTIATE_TEST_SUITE_P(BufCreate, Checks, testing::ValuesIn(buf_create_cases), case_name);

// Uses its own GPU, as it needs a limit that check_env does not offer.
TEST(BufCreate, TexelLimitDoesNotWrap)
{
    // 2^62 + 1 texels of 4 bytes: a product that wraps to 4 would refuse
    // everything above 4 bytes.
    log_capture cap;
    recording_gpu_config cfg = recording_gpu_default_config();
    cfg.limits.max_buffer_texels = (UINT64_C(1) << 62) + 1;
    qv_gpu gpu = recording_gpu_create(cap.log(), cfg);
    qv_buf_params p = {};
    // 2^20 bytes is the largest buffer the default configuration takes; one byte more is refused
    // in the table above. The texel limit is thus the one remaining size check that could go wrong
    // here.
    p.size = 1 << 20;
    p.uniform = true;
    p.format = qv_find_named_fmt(gpu, "rgba8");
    qv_buf buf = qv_buf_create(gpu, &p);
    EXPECT_TRUE(buf) << cap.dump();
    qv_buf_destroy(gpu, &buf);
    // Has to happen before the function ends, as the GPU still holds the logger of `cap`.
    recording_gpu_destroy(&gpu);
}

// Here the backend does get called: it returns a buffer, and the front end finds the mapping
// missing afterwards. The table cannot express this, since its test body demands that no slot was
// called.
TEST(BufCreate, MappedBufferWithoutMappingIsDestroyed)
{
    log_capture cap;
    recording_gpu_config cfg = recording_gpu_default_config();
    cfg.unmapped_buffers = true;
    qv_gpu gpu = recording_gpu_create(cap.log(), cfg);
    qv_buf_params p = {};
    p.size = 64;
    p.host_mapped = true;
    p.debug_tag = "tag:buf";
    cap.clear();
    EXPECT_EQ(qv_buf_create(gpu, &p), nullptr);
    // The half-usable buffer has to be handed back to the backend, or it would leak once the
    // caller gets null.
    EXPECT_EQ(recording_gpu_calls(gpu), (std::vector<std::string>{ "buf_create", "buf_destroy" }));
    const int at = cap.find_part("Validation failed: ");
    ASSERT_GE(at, 0);
    // rfind with position 0 tests for a prefix. The message is cut after the file name, so the
    // line number stays open.
    EXPECT_EQ(cap.lines()[at].msg.rfind("Validation failed: !params->host_mapped || buf->data (gpu_buf.cpp:", 0), 0u);
    EXPECT_GE(cap.find(buf_tag, QV_LOG_ERROR), at);

    // The same GPU and request without mapping must succeed, which shows that a missing data
    // pointer matters for mapped buffers only.
    p.host_mapped = false;
    qv_buf buf = qv_buf_create(gpu, &p);
    EXPECT_TRUE(buf);
    qv_buf_destroy(gpu, &buf);
    recording_gpu_destroy(&gpu);
}

TEST(BufCreate, HostPointerImportIsRoundedToPages)
{
    // The only test that imports unaligned host memory: the warning is
    // logged once per process, so its first occurrence is here.
    log_capture cap;
    recording_gpu_config cfg = recording_gpu_default_config();
    // Rounding works in units of this limit, so the expected addresses and sizes below are
    // multiples of 4096.
    cfg.limits.align_host_ptr = 4096;
    cfg.limits.max_buf_size = SIZE_MAX;
    qv_gpu gpu = recording_gpu_create(cap.log(), cfg);
    const std::string warning = "Imported host pointer is not page-aligned. This should normally "
                                "be fine on most platforms, but may cause issues in some rare "
                                "circumstances.";
    // Counts exact matches at warning level, so trace messages about rounding do not disturb the
    // result.
    auto warnings = [&] {
        int n = 0;
        for (const log_line &l : cap.lines())
            n += l.msg == warning && l.level == QV_LOG_WARN;
        return n;
    };

    // Never dereferenced: the recording backend keeps no memory.
    char *const page = reinterpret_cast<char *>(uintptr_t(0x7f0000010000));
    // Imports and destroys one buffer and returns the shared memory record as the backend received
    // it, after rounding. The threads below ignore that result, because "last" is not tied to a
    // particular thread while several of them create buffers.
    auto import = [&](char *ptr, size_t offset, size_t mem_size, size_t size) {
        qv_buf_params p = {};
        p.size = size;
        p.import_handle = QV_HANDLE_HOST_PTR;
        p.shared_mem.handle.ptr = ptr;
        p.shared_mem.offset = offset;
        p.shared_mem.size = mem_size;
        qv_buf buf = qv_buf_create(gpu, &p);
        EXPECT_TRUE(buf);
        EXPECT_EQ(p.shared_mem.handle.ptr, ptr); // the caller's record stays
        qv_buf_destroy(gpu, &buf);
        return recording_gpu_last_buf_params(gpu).shared_mem;
    };

    // Many first imports at once still warn once.
    cap.clear();
    // A start line for the threads: each one adds itself and then spins until all eight have
    // arrived, so that the imports overlap and really compete for the one warning.
    std::atomic<int> ready{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            ready++;
            while (ready.load() < 8) {
            }
            import(page + 100 + t, 0, 4000, 4000);
        });
    }
    // The messages are counted after all threads are done; an earlier count could miss a second
    // warning.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(warnings(), 1);

    // 100 bytes past a page with 4000 bytes: the whole span 100..4100 is
    // covered, which takes two pages.
    cap.clear();
    // The pointer moves down by 100 to the page start and the offset grows by the same amount, 16
    // + 100 = 116, so the buffer still begins at the same byte. The span 100 + 4000 = 4100 is
    // rounded up to 8192.
    qv_shared_mem got = import(page + 100, 16, 4000, 3000);
    EXPECT_EQ(got.handle.ptr, page);
    EXPECT_EQ(got.offset, 116u);
    EXPECT_EQ(got.size, 8192u);
    // The warning was used up by the threads, so this unaligned import adds none.
    EXPECT_EQ(warnings(), 0);
    char trace[256];
    // Built with the same %p conversion at run time, because the way pointers are printed differs
    // between platforms.
    snprintf(trace, sizeof(trace), "Rounding imported host pointer %p + 16 -> 4000 to nearest page "
             "boundaries: %p + 116 -> 8192", (void *) (page + 100), (void *) page);
    EXPECT_GE(cap.find(trace, QV_LOG_TRACE), 0) << cap.dump();

    // A span that ends inside a page grows to its end; aligned whole pages
    // are left alone and logged nothing.
    cap.clear();
    // The pointer is already on a page, so just the size is rounded, from 4000 to 4096. This
    // change alone is enough for a trace line.
    got = import(page + 4096, 0, 4000, 4000);
    EXPECT_EQ(got.handle.ptr, page + 4096);
    EXPECT_EQ(got.size, 4096u);
    EXPECT_EQ(cap.count_level(QV_LOG_TRACE), 1);
    cap.clear();
    got = import(page, 0, 8192, 8192);
    EXPECT_EQ(got.handle.ptr, page);
    EXPECT_EQ(got.offset, 0u);
    EXPECT_EQ(got.size, 8192u);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();

    // Memory too large to round.
    cap.clear();
    // Does not use the `import` helper, which expects each import to succeed.
    qv_buf_params p = {};
    p.size = 64;
    p.import_handle = QV_HANDLE_HOST_PTR;
    p.shared_mem.handle.ptr = page + 1;
    // Rounding can add almost a page at either end, so sizes above SIZE_MAX - 8192 are refused
    // before the arithmetic could wrap. The buffer itself is just 64 bytes, which keeps the other
    // size checks satisfied.
    p.shared_mem.size = SIZE_MAX - 10;
    EXPECT_EQ(qv_buf_create(gpu, &p), nullptr);
    EXPECT_GE(cap.find_part("Validation failed: shmem->size <= SIZE_MAX - 2 * gpu->limits.align_host_ptr"), 0);
    recording_gpu_destroy(&gpu);
}

// The buffer version of the recreate rules. Each step is tried against a buffer that satisfies the
// plain request `p`.
TEST(BufRecreate, KeepsFittingBuffersOnly)
{
    check_env env;
    qv_buf_params p = {};
    p.size = 256;
    p.uniform = true;
    p.host_writable = true;
    qv_buf buf = nullptr;
    ASSERT_TRUE(qv_buf_recreate(env.gpu, &buf, &p));

    struct step {
        const char *name;
        std::function<void(qv_buf_params &)> set;
        bool kept;
    };
    // Size and uses may exceed what is asked for, so a smaller or less demanding request keeps the
    // buffer. Memory type and export kind have to be the same, and an import always gets a new
    // buffer because it refers to particular memory.
    const step steps[] = {
        { "smaller", [](qv_buf_params &q) { q.size = 128; }, true },
        { "fewer_uses", [](qv_buf_params &q) { q.host_writable = false; }, true },
        { "larger", [](qv_buf_params &q) { q.size = 512; }, false },
        { "memory_type", [](qv_buf_params &q) { q.memory_type = 1; }, false },
        { "more_uses", [](qv_buf_params &q) { q.storable = true; }, false },
        { "export", [](qv_buf_params &q) { q.export_handle = QV_HANDLE_FD; }, false },
        { "import", [](qv_buf_params &q) { q.import_handle = QV_HANDLE_FD; q.shared_mem.size = 256; }, false },
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        // Starts from `p` and not from the previous step, so a step changes one property. Going
        // back to `p` after a step may itself keep a larger or more capable buffer, which is fine,
        // as the following steps need no more than one that satisfies `p`.
        qv_buf_params q = p;
        s.set(q);
        const qv_buf before = buf;
        env.reset();
        ASSERT_TRUE(qv_buf_recreate(env.gpu, &buf, &q));
        if (s.kept) {
            EXPECT_EQ(buf, before);
            // In contrast to textures, a buffer that is kept is not invalidated, so the backend is
            // not called at all.
            EXPECT_TRUE(env.no_calls());
            EXPECT_TRUE(env.cap.lines().empty());
        } else {
            EXPECT_EQ(recording_gpu_calls(env.gpu), (std::vector<std::string>{ "buf_destroy", "buf_create" }));
            char line[64];
            snprintf(line, sizeof(line), "(Re)creating %zu buffer", q.size);
            // Buffers announce the recreation at info level; textures do it at debug level.
            EXPECT_GE(env.cap.find(line, QV_LOG_INFO), 0);
            // Back to the plain request for the next step.
            ASSERT_TRUE(qv_buf_recreate(env.gpu, &buf, &p));
        }
    }

    // An imported buffer is never a stand-in, even for the same request.
    qv_buf_params imp = p;
    imp.import_handle = QV_HANDLE_FD;
    // Exactly the size of the buffer, so the import itself is valid and both calls below succeed.
    imp.shared_mem.size = 256;
    ASSERT_TRUE(qv_buf_recreate(env.gpu, &buf, &imp));
    env.reset();
    ASSERT_TRUE(qv_buf_recreate(env.gpu, &buf, &imp));
    EXPECT_EQ(recording_gpu_calls(env.gpu), (std::vector<std::string>{ "buf_destroy", "buf_create" }));

    env.reset();
    // As with textures, initial data is refused before the existing buffer is touched, so the
    // handle must stay as it is.
    const qv_buf kept = buf;
    qv_buf_params bad = p;
    bad.initial_data = &bad;
    EXPECT_FALSE(qv_buf_recreate(env.gpu, &buf, &bad));
    EXPECT_EQ(buf, kept);
    EXPECT_GE(env.cap.find("qv_buf_recreate may not be used with `initial_data`!", QV_LOG_ERROR), 0);
    // This buffer was made directly and is unknown to `env`, so it has to go before the
    // environment destroys the GPU.
    qv_buf_destroy(env.gpu, &buf);
}

// Access to a 64-byte host-writable, host-readable buffer "tag:buf", a
// 64-byte buffer "tag:plain" without host access, and an untagged one.
std::function<void(check_env &)> access(std::function<void(check_env &, qv_buf, qv_buf, qv_buf)> run)
{
    // The three buffers are made first and the records cleared after them, so `run` contains
    // nothing but the request. They belong to the environment. `run` receives them in the order:
    // host access, no access, untagged.
    return [=](check_env &e) {
        qv_buf rw = e.buf(64, "tag:buf", [](qv_buf_params &p) { p.host_writable = p.host_readable = true; });
        qv_buf plain = e.buf(64, "tag:plain");
        qv_buf untagged = e.buf(32, nullptr);
        e.reset();
        run(e, rw, plain, untagged);
    };
}

// Source and destination for host access. 64 bytes are needed because the accepted read further
// down asks for a whole 64-byte buffer.
uint8_t scratch[64];

// Ranges end just outside: 60 + 8 = 68, 1 + 64 = 65 and 32 + 33 = 65 against 64, and 16 + 17 = 33
// against 32. The wrapping rows would come out small: SIZE_MAX - 3 + 8 gives 4, SIZE_MAX + 2 gives
// 1 and 8 + SIZE_MAX gives 7. SIZE_MAX - 3 is a multiple of 4, so alignment cannot catch that
// write. In a copy an untagged buffer is printed as "(null)" beside a tagged one; when neither has
// a tag the line is left out.
const check_case access_cases[] = {
    { "write_not_writable", access([](check_env &e, qv_buf, qv_buf b, qv_buf) { qv_buf_write(e.gpu, b, 0, scratch, 4); }),
      "buf->params.host_writable", "  for buffer: tag:plain" },
    { "write_past_end", access([](check_env &e, qv_buf b, qv_buf, qv_buf) { qv_buf_write(e.gpu, b, 60, scratch, 8); }),
      "buf_offset + size <= buf->params.size", buf_tag },
    { "write_wraps", access([](check_env &e, qv_buf b, qv_buf, qv_buf) { qv_buf_write(e.gpu, b, SIZE_MAX - 3, scratch, 8); }),
      "buf_offset + size <= buf->params.size", buf_tag },
    { "write_unaligned", access([](check_env &e, qv_buf b, qv_buf, qv_buf) { qv_buf_write(e.gpu, b, 2, scratch, 4); }),
      "buf_offset == (((buf_offset) + (4) - 1) & ~((4) - 1))", buf_tag },
    { "read_not_readable", access([](check_env &e, qv_buf, qv_buf b, qv_buf) { EXPECT_FALSE(qv_buf_read(e.gpu, b, 0, scratch, 4)); }),
      "buf->params.host_readable", "  for buffer: tag:plain" },
    { "read_past_end", access([](check_env &e, qv_buf b, qv_buf, qv_buf) { EXPECT_FALSE(qv_buf_read(e.gpu, b, 1, scratch, 64)); }),
      "buf_offset + size <= buf->params.size", buf_tag },
    { "read_wraps", access([](check_env &e, qv_buf b, qv_buf, qv_buf) { EXPECT_FALSE(qv_buf_read(e.gpu, b, SIZE_MAX, scratch, 2)); }),
      "buf_offset + size <= buf->params.size", buf_tag },
    { "copy_src_past_end", access([](check_env &e, qv_buf rw, qv_buf plain, qv_buf) { qv_buf_copy(e.gpu, plain, 0, rw, 32, 33); }),
      "src_offset + size <= src->params.size", "  for buffers: src tag:buf, dst tag:plain" },
    { "copy_dst_past_end", access([](check_env &e, qv_buf rw, qv_buf, qv_buf u) { qv_buf_copy(e.gpu, u, 16, rw, 0, 17); }),
      "dst_offset + size <= dst->params.size", "  for buffers: src tag:buf, dst (null)" },
    { "copy_wraps", access([](check_env &e, qv_buf rw, qv_buf plain, qv_buf) { qv_buf_copy(e.gpu, plain, 0, rw, 8, SIZE_MAX); }),
      "src_offset + size <= src->params.size", "  for buffers: src tag:buf, dst tag:plain" },
    { "copy_to_itself", access([](check_env &e, qv_buf rw, qv_buf, qv_buf) { qv_buf_copy(e.gpu, rw, 0, rw, 32, 16); }),
      "src != dst", "  for buffers: src tag:buf, dst tag:buf" },
    { "copy_untagged", access([](check_env &e, qv_buf, qv_buf, qv_buf u) { qv_buf_copy(e.gpu, u, 0, u, 0, 4); }),
      "src != dst", nullptr },
    { "write_no_buffer", access([](check_env &e, qv_buf, qv_buf, qv_buf) { qv_buf_write(e.gpu, nullptr, 0, scratch, 4); }),
      "buf", nullptr },
    { "write_no_data", access([](check_env &e, qv_buf b, qv_buf, qv_buf) { qv_buf_write(e.gpu, b, 0, nullptr, 4); }),
      "data || !size", buf_tag },
    { "read_no_buffer", access([](check_env &e, qv_buf, qv_buf, qv_buf) { EXPECT_FALSE(qv_buf_read(e.gpu, nullptr, 0, scratch, 4)); }),
      "buf", nullptr },
    { "read_no_dest", access([](check_env &e, qv_buf b, qv_buf, qv_buf) { EXPECT_FALSE(qv_buf_read(e.gpu, b, 0, nullptr, 4)); }),
      "dest || !size", buf_tag },
    { "copy_no_src", access([](check_env &e, qv_buf, qv_buf plain, qv_buf) { qv_buf_copy(e.gpu, plain, 0, nullptr, 0, 4); }),
      "src && dst", "  for buffers: src (null), dst tag:plain" },
    { "export_no_buffer", access([](check_env &e, qv_buf, qv_buf, qv_buf) { EXPECT_FALSE(qv_buf_export(e.gpu, nullptr)); }),
      "buf", nullptr },
    { "tex_export_no_texture", [](check_env &e) { e.reset(); EXPECT_FALSE(qv_tex_export(e.gpu, nullptr, nullptr)); },
      "tex", nullptr },
    { "buf_export_no_handle", access([](check_env &e, qv_buf rw, qv_buf, qv_buf) { EXPECT_FALSE(qv_buf_export(e.gpu, rw)); }),
      "buf->params.export_handle || buf->params.import_handle", buf_tag },
    { "tex_export_no_handle", [](check_env &e) {
          // Made without an import or export handle, so there is nothing to export. A null sync is
          // passed, but the texture is what gets refused.
          qv_tex t = e.tex(e.tex_params(e.rgba8, 4, 4, 0, "tag:tex"));
          e.reset();
          EXPECT_FALSE(qv_tex_export(e.gpu, t, nullptr));
      }, "tex->params.import_handle || tex->params.export_handle", tex_tag },
    { "sync_no_kind", [](check_env &e) { e.reset(); EXPECT_EQ(qv_sync_create(e.gpu, (qv_handle_type) 0), nullptr); },
      "handle_type", nullptr },
    { "sync_unsupported", [](check_env &e) { e.reset(); EXPECT_EQ(qv_sync_create(e.gpu, QV_HANDLE_WIN32), nullptr); },
      "handle_type & gpu->export_caps.sync", nullptr },
    { "sync_two_kinds", [](check_env &e) {
          e.reset();
          // Syncs can be exported as FD on this GPU, so the mask test lets this combination
          // through because of its FD bit. A separate test for a single bit is needed to refuse
          // it.
          EXPECT_EQ(qv_sync_create(e.gpu, (qv_handle_type) (QV_HANDLE_FD | QV_HANDLE_WIN32)), nullptr);
      }, "(((handle_type) & ((handle_type) - 1)) == 0)", nullptr },
};
INSTANTIATE_TEST_SUITE_P(BufAccess, Checks, testing::ValuesIn(access_cases), case_name);

// The accepted side of the table: ranges that end exactly at the buffer's end go through without a
// message, and each call reaches its slot once, in order.
TEST(BufAccess, AcceptedRequestsReachTheBackend)
{
    check_env env;
    qv_buf rw = env.buf(64, "tag:buf", [](qv_buf_params &p) {
        p.host_writable = p.host_readable = true;
        // Needed for the export call below; without a handle kind the request would be refused, as
        // the table shows.
        p.export_handle = QV_HANDLE_FD;
    });
    qv_buf other = env.buf(64, nullptr);
    env.reset();
    qv_buf_write(env.gpu, rw, 4, scratch, 3); // size need not be a multiple of 4
    // 60 + 4 = 64 is the last aligned write that fits.
    qv_buf_write(env.gpu, rw, 60, scratch, 4);
    EXPECT_TRUE(qv_buf_read(env.gpu, rw, 0, scratch, 64));
    qv_buf_copy(env.gpu, other, 0, rw, 0, 64);
    EXPECT_TRUE(qv_buf_export(env.gpu, rw));
    EXPECT_TRUE(qv_buf_poll(env.gpu, rw, 0));
    EXPECT_TRUE(env.cap.lines().empty()) << env.cap.dump();
    EXPECT_EQ(recording_gpu_calls(env.gpu),
              (std::vector<std::string>{ "buf_write", "buf_write", "buf_read", "buf_copy", "buf_export", "buf_poll" }));

    // Syncs, timers and GPU-wide calls forward to their slots.
    env.reset();
    qv_sync sync = qv_sync_create(env.gpu, QV_HANDLE_FD);
    ASSERT_TRUE(sync);
    qv_tex_params tp = env.tex_params(env.rgba8, 4, 4, 0, nullptr);
    tp.export_handle = QV_HANDLE_FD;
    // Created directly so that its destruction can be part of the expected call list.
    qv_tex tex = qv_tex_create(env.gpu, &tp);
    EXPECT_TRUE(qv_tex_export(env.gpu, tex, sync));
    EXPECT_TRUE(qv_tex_poll(env.gpu, tex, 5));
    qv_sync_destroy(env.gpu, &sync);
    EXPECT_EQ(sync, nullptr);
    // The handle is already null after the first destroy, so this one must not reach the backend;
    // the list below has a single sync_destroy.
    qv_sync_destroy(env.gpu, &sync);
    qv_timer timer = qv_timer_create(env.gpu);
    ASSERT_TRUE(timer);
    // The value configured in check_env, passed through unchanged. The query with a null timer
    // yields 0 without a slot call, which is why timer_query appears once.
    EXPECT_EQ(qv_timer_query(env.gpu, timer), 1234u);
    EXPECT_EQ(qv_timer_query(env.gpu, nullptr), 0u);
    qv_timer_destroy(env.gpu, &timer);
    EXPECT_EQ(timer, nullptr);
    qv_gpu_flush(env.gpu);
    qv_gpu_finish(env.gpu);
    EXPECT_TRUE(qv_gpu_is_failed(env.gpu));
    qv_tex_destroy(env.gpu, &tex);
    EXPECT_EQ(recording_gpu_calls(env.gpu),
              (std::vector<std::string>{ "sync_create", "tex_create", "tex_export", "tex_poll",
                                         "sync_destroy", "timer_create", "timer_query",
                                         "timer_destroy", "gpu_flush", "gpu_finish",
                                         "gpu_is_failed", "tex_destroy" }));
}

// Null is a valid argument for these functions: no message, no slot call, and false from the
// polls. The destroy functions are given a null address here, and not the address of an empty
// handle as in the previous test.
TEST(NullHandles, DestroysPollsAndInvalidationsDoNothing)
{
    check_env env;
    env.reset();
    qv_tex_destroy(env.gpu, nullptr);
    qv_buf_destroy(env.gpu, nullptr);
    qv_pass_destroy(env.gpu, nullptr);
    qv_sync_destroy(env.gpu, nullptr);
    qv_timer_destroy(env.gpu, nullptr);
    qv_tex_invalidate(env.gpu, nullptr);
    EXPECT_FALSE(qv_tex_poll(env.gpu, nullptr, 0));
    EXPECT_FALSE(qv_buf_poll(env.gpu, nullptr, 0));
    EXPECT_TRUE(env.no_calls());
    EXPECT_TRUE(env.cap.lines().empty()) << env.cap.dump();
}

// ---------------------------------------------------------------------------
// Pass creation

const char *const frag = "void main() { color = vec4(1.0); }\n";
// Reads `pos`, the name raster_setup() gives its vertex attribute. Both sources are a single line
// ending in a newline, which keeps the expected log output down to one numbered line each.
const char *const vert = "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n";

// Pass parameters with storage for everything they point to.
struct pass_setup {
    // Holds raw pointers into the vectors below, which are set by finish() alone. Before that, the
    // counts and arrays in here are not meaningful.
    qv_pass_params p = {};
    std::vector<qv_var> vars;
    std::vector<qv_desc> descs;
    std::vector<qv_constant> consts;
    std::vector<qv_vertex_attrib> attribs;
    std::vector<int32_t> constant_data;
    // A usable default, so a case can switch blending on by pointing p.blend_params at something,
    // or change a single mode in here first.
    qv_blend_params blend = qv_alpha_overlay;

    // Must be called after the last change to the vectors and once the object has reached its
    // final place: growing a vector or copying the struct would leave the pointers aimed at old
    // storage. It also overwrites the counts, so a case that wants a wrong count has to set it
    // afterwards.
    void finish()
    {
        p.variables = vars.data();
        p.num_variables = (int) vars.size();
        p.descriptors = descs.data();
        p.num_descriptors = (int) descs.size();
        p.constants = consts.data();
        p.num_constants = (int) consts.size();
        p.vertex_attribs = attribs.data();
        p.num_vertex_attribs = (int) attribs.size();
        // An empty vector leaves constant_data as it was, which is null by default.
        if (!constant_data.empty())
            p.constant_data = constant_data.data();
        // Cases set this to the address of their local `blend` and then return the setup by value,
        // so the address is re-aimed at the copy in this object. Null stays null and means no
        // blending.
        if (p.blend_params)
            p.blend_params = &blend;
    }
};

// The smallest valid compute pass. It borrows the fragment source, since what these tests look at
// is the front end's checks and log output and not the shader's meaning.
pass_setup compute_setup()
{
    pass_setup s;
    s.p.type = QV_PASS_COMPUTE;
    s.p.glsl_shader = frag;
    return s;
}

// A valid raster pass with one 4-byte attribute inside a stride of 8. Blending and loading the
// target are off, so a case that wants blending has to turn on load_target as well.
pass_setup raster_setup(const check_env &e)
{
    pass_setup s;
    s.p.type = QV_PASS_RASTER;
    s.p.glsl_shader = frag;
    s.p.vertex_shader = vert;
    s.p.vertex_stride = 8;
    s.p.target_format = e.rgba8;
    s.attribs.push_back({ "pos", e.rgba8, 4, 0 });
    return s;
}

std::function<void(check_env &)> pass_req(std::function<pass_setup(check_env &)> make,
                                          int which_gpu = 0)
{
    return [=](check_env &e) {
        // The setup returned by `make` gets its final address here, so finish() follows and not
        // inside `make`. It stays alive until the creation call below has returned.
        pass_setup s = make(e);
        s.finish();
        e.reset();
        // 0 is the default GPU, 1 the strict one and 2 the one with a shared binding namespace.
        qv_gpu g = which_gpu == 1 ? e.strict : which_gpu == 2 ? e.shared : e.gpu;
        EXPECT_EQ(qv_pass_create(g, &s.p), nullptr);
    };
}

// Pass reports carry no tag line, hence the null tags. An attribute at offset 5 ends at 5 + 4 = 9,
// past the stride of 8, and SIZE_MAX - 1 + 4 would wrap to 2 and seem to fit. For push constants
// 132 is a multiple of 4 but above the limit, while 6 is small enough but would have to be 8 to be
// aligned, so the two rows hit different checks.
const check_case pass_create_cases[] = {
    { "no_glsl", pass_req([](check_env &) { auto s = compute_setup(); s.p.glsl_shader = nullptr; return s; }),
      "params->glsl_shader", nullptr },
    { "raster_no_vertex_shader", pass_req([](check_env &e) { auto s = raster_setup(e); s.p.vertex_shader = nullptr; return s; }),
      "params->vertex_shader", nullptr },
    { "vertex_stride_unaligned", pass_req([](check_env &e) { auto s = raster_setup(e); s.p.vertex_stride = 10; return s; }),
      "params->vertex_stride % gpu->limits.align_vertex_stride == 0", nullptr },
    { "attrib_name", pass_req([](check_env &e) { auto s = raster_setup(e); s.attribs[0].name = nullptr; return s; }),
      "va.name", nullptr },
    { "attrib_fmt", pass_req([](check_env &e) { auto s = raster_setup(e); s.attribs[0].fmt = nullptr; return s; }),
      "va.fmt", nullptr },
    { "attrib_not_vertex", pass_req([](check_env &e) { auto s = raster_setup(e); s.attribs[0].fmt = e.r8; return s; }),
      "va.fmt->caps & QV_FMT_CAP_VERTEX", nullptr },
    { "attrib_past_stride", pass_req([](check_env &e) { auto s = raster_setup(e); s.attribs[0].offset = 5; return s; }),
      "va.offset + va.fmt->texel_size <= params->vertex_stride", nullptr },
    { "attrib_offset_wraps", pass_req([](check_env &e) { auto s = raster_setup(e); s.attribs[0].offset = SIZE_MAX - 1; return s; }),
      "va.offset + va.fmt->texel_size <= params->vertex_stride", nullptr },
    { "no_target_format", pass_req([](check_env &e) { auto s = raster_setup(e); s.p.target_format = nullptr; return s; }),
      "params->target_format", nullptr },
    { "target_not_renderable", pass_req([](check_env &e) { auto s = raster_setup(e); s.p.target_format = e.r8; return s; }),
      "params->target_format->caps & QV_FMT_CAP_RENDERABLE", nullptr },
    { "target_not_blendable", pass_req([](check_env &e) {
          auto s = raster_setup(e);
          s.p.target_format = e.opaque;
          s.p.blend_params = &s.blend;
          // Blending also requires the target to be loaded; with this set, the format's missing
          // capability is the one thing left to refuse.
          s.p.load_target = true;
          return s;
      }), "!params->blend_params || params->target_format->caps & QV_FMT_CAP_BLENDABLE", nullptr },
    { "blend_without_load", pass_req([](check_env &e) { auto s = raster_setup(e); s.p.blend_params = &s.blend; return s; }),
      "!params->blend_params || params->load_target", nullptr },
    { "compute_unsupported", pass_req([](check_env &) { return compute_setup(); }, 1), "gpu->glsl.compute", nullptr },
    { "var_name", pass_req([](check_env &) { auto s = compute_setup(); s.vars.push_back(qv_var_vec2(nullptr)); return s; }),
      "var.name", nullptr },
    { "var_no_glsl_type", pass_req([](check_env &) {
          auto s = compute_setup();
          // A valid variable in front makes sure that the check goes through the whole list and
          // not just its first entry. The second one has a float type with dimensions for which
          // GLSL has no name.
          s.vars.push_back(qv_var_mat3x4("ok"));
          s.vars.push_back(qv_var{ "bad", QV_VAR_FLOAT, 1, 2, 1 });
          return s;
      }), "qv_var_glsl_type_name(var)", nullptr },
    { "var_comps_over", pass_req([](check_env &) {
          auto s = compute_setup();
          qv_var v = qv_var_vec4("v");
          // Two arrays of 4 * 200 = 800 components and one float make 1601. The limit applies to
          // the sum over the variables and not to each of them.
          v.dim_a = 200;
          s.vars.push_back(v);
          s.vars.push_back(v);
          s.vars.push_back(qv_var_float("f"));
          return s;
      }), "num_var_comps <= gpu->limits.max_variable_comps", nullptr },
    { "var_on_gpu_without_variables", [](check_env &e) {
          auto s = raster_setup(e);
          // Formats are taken from the strict GPU, on which this pass is created. It has to be a
          // raster pass, because the strict GPU has no compute support and would refuse a compute
          // pass for that reason first.
          s.p.target_format = qv_find_named_fmt(e.strict, "rgba8");
          s.attribs[0].fmt = s.p.target_format;
          s.vars.push_back(qv_var_float("f"));
          s.finish();
          e.reset();
          EXPECT_EQ(qv_pass_create(e.strict, &s.p), nullptr);
      }, "num_var_comps <= gpu->limits.max_variable_comps", nullptr },
    { "constants_over", pass_req([](check_env &) {
          auto s = compute_setup();
          // Seventeen constants, with distinct ids and offsets 4 bytes apart, so that their number
          // is the reason for the refusal.
          for (int i = 0; i < 17; i++)
              s.consts.push_back({ QV_VAR_SINT, i, (size_t) i * 4 });
          return s;
      }), "params->num_constants <= gpu->limits.max_constants", nullptr },
    { "constant_type", pass_req([](check_env &) {
          auto s = compute_setup();
          s.consts.push_back({ QV_VAR_SINT, 0, 0 });
          // The first constant is valid, so the bad type has to be found at index 1.
          s.consts.push_back({ QV_VAR_INVALID, 1, 4 });
          return s;
      }), "params->constants[i].type", nullptr },
    { "pass_type_unset", pass_req([](check_env &) { auto s = compute_setup(); s.p.type = QV_PASS_INVALID; return s; }),
      "params->type == QV_PASS_RASTER || params->type == QV_PASS_COMPUTE", nullptr },
    { "desc_type_unset", pass_req([](check_env &) {
          auto s = compute_setup();
          s.descs.push_back({ "tex", QV_DESC_INVALID, 0, QV_DESC_ACCESS_READONLY });
          return s;
      }), "desc.type > QV_DESC_INVALID && desc.type < QV_DESC_TYPE_COUNT", nullptr },
    { "desc_name", pass_req([](check_env &) {
          auto s = compute_setup();
          s.descs.push_back({ nullptr, QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READONLY });
          return s;
      }), "desc.name", nullptr },
    { "desc_binding_clash", pass_req([](check_env &) {
          auto s = compute_setup();
          // Different descriptor types on the same binding. They clash here because the case runs
          // on the shared-namespace GPU; the default GPU accepts this very pair in
          // LogsSourcesAndConstants.
          s.descs.push_back({ "tex", QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READONLY });
          s.descs.push_back({ "ubo", QV_DESC_UNIFORM_BUFFER, 0, QV_DESC_ACCESS_READONLY });
          return s;
      }, 2), "desc.binding != other.binding || namespace != qv_desc_namespace(gpu, other.type)", nullptr },
    { "desc_binding_clash_same_type", pass_req([](check_env &) {
          auto s = compute_setup();
          s.descs.push_back({ "a", QV_DESC_STORAGE_BUFFER, 3, QV_DESC_ACCESS_READONLY });
          // An unrelated descriptor sits between the two that clash, so comparing neighbours alone
          // would miss them. Being of the same type, they share a namespace on the default GPU
          // too.
          s.descs.push_back({ "b", QV_DESC_STORAGE_IMAGE, 1, QV_DESC_ACCESS_READONLY });
          s.descs.push_back({ "c", QV_DESC_STORAGE_BUFFER, 3, QV_DESC_ACCESS_READONLY });
          return s;
      }), "desc.binding != other.binding || namespace != qv_desc_namespace(gpu, other.type)", nullptr },
    { "push_constants_over", pass_req([](check_env &) { auto s = compute_setup(); s.p.push_constants_size = 132; return s; }),
      "params->push_constants_size <= gpu->limits.max_pushc_size", nullptr },
    { "no_params", [](check_env &e) { e.reset(); EXPECT_EQ(qv_pass_create(e.gpu, nullptr), nullptr); },
      "params", nullptr },
    { "variables_missing", [](check_env &e) {
          pass_setup s = compute_setup();
          s.finish();
          // Has to come after finish(), which sets the count from the empty vector and would turn
          // it back to 0.
          s.p.num_variables = 2;
          e.reset();
          EXPECT_EQ(qv_pass_create(e.gpu, &s.p), nullptr);
      }, "params->variables || params->num_variables <= 0", nullptr },
    { "prim_type_unknown", pass_req([](check_env &e) { auto s = raster_setup(e); s.p.vertex_type = (qv_prim_type) 9; return s; }),
      "params->vertex_type == QV_PRIM_TRIANGLE_LIST || params->vertex_type == QV_PRIM_TRIANGLE_STRIP", nullptr },
    { "blend_mode_unknown", pass_req([](check_env &e) {
          auto s = raster_setup(e);
          s.p.blend_params = &s.blend;
          s.p.load_target = true;
          // Changes the local blend record; finish() later points the pass at this object's copy
          // of it, so the unknown mode does reach the check.
          s.blend.dst_alpha = (qv_blend_mode) 4;
          return s;
      }), "known_blend_mode(blend->dst_alpha)", nullptr },
    { "storage_access_unknown", pass_req([](check_env &) {
          auto s = compute_setup();
          // The access of a sampled texture is ignored, so the value 9 must pass unnoticed and the
          // refusal has to come from the storage image after it.
          s.descs.push_back({ "tex", QV_DESC_SAMPLED_TEXTURE, 0, (qv_desc_access) 9 }); // not read
          s.descs.push_back({ "img", QV_DESC_STORAGE_IMAGE, 1, (qv_desc_access) 3 });
          return s;
      }), "desc.access >= QV_DESC_ACCESS_READWRITE && desc.access <= QV_DESC_ACCESS_WRITEONLY", nullptr },
    { "push_constants_unaligned", pass_req([](check_env &) { auto s = compute_setup(); s.p.push_constants_size = 6; return s; }),
      "params->push_constants_size == (((params->push_constants_size) + (4) - 1) & ~((4) - 1))", nullptr },
};
INSTANTIATE_TEST_SUITE_P(PassCreate, Checks, testing::ValuesIn(pass_create_cases), case_name);

TEST(PassCreate, LogsSourcesAndConstants)
{
    check_env env;
    pass_setup s = compute_setup();
    // Each entry is a type, a constant id and a byte offset into constant_data, so the three
    // values lie at 0, 4 and 8.
    s.consts = { { QV_VAR_SINT, 3, 0 }, { QV_VAR_UINT, 4, 4 }, { QV_VAR_FLOAT, 5, 8 } };
    float f = 1.5f;
    int32_t fbits;
    // The constants are one block of raw 4-byte values whose meaning comes from the declared type.
    // Copying the bits of 1.5 into an int32_t stores it without a conversion, and the log must
    // show 1.500000 again.
    memcpy(&fbits, &f, 4);
    s.constant_data = { -5, 7, fbits };
    // Two descriptors may share a binding in different namespaces.
    s.descs.push_back({ "tex", QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READONLY });
    s.descs.push_back({ "ubo", QV_DESC_UNIFORM_BUFFER, 0, QV_DESC_ACCESS_READONLY });
    s.vars.push_back(qv_var_mat3x4("m"));
    // The largest accepted size; the refused row uses 132.
    s.p.push_constants_size = 128;
    s.finish();
    env.reset();
    qv_pass pass = qv_pass_create(env.gpu, &s.p);
    ASSERT_TRUE(pass) << env.cap.dump();
    const std::vector<log_line> lines = env.cap.lines();
    // The complete debug output of a successful creation: the title, the numbered source and the
    // constants by id. The newline at the end of the source must not produce an empty second line.
    const std::vector<std::string> expected = {
        "compute shader source:",
        "[  1] void main() { color = vec4(1.0); }",
        "Specialization constant values:",
        "  constant_id=3: -5",
        "  constant_id=4: 7",
        "  constant_id=5: 1.500000",
    };
    ASSERT_EQ(lines.size(), expected.size()) << env.cap.dump();
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(lines[i].msg, expected[i]);
        EXPECT_EQ(lines[i].level, QV_LOG_DEBUG);
    }
    EXPECT_EQ(recording_gpu_calls(env.gpu), std::vector<std::string>{ "pass_create" });
    qv_pass_destroy(env.gpu, &pass);
    EXPECT_EQ(pass, nullptr);
    // The handle is null by now, so the list below must still show a single pass_destroy.
    qv_pass_destroy(env.gpu, &pass);
    EXPECT_EQ(recording_gpu_calls(env.gpu), (std::vector<std::string>{ "pass_create", "pass_destroy" }));
}

TEST(PassCreate, FailureLogsTheSourcesAtError)
{
    check_env env;
    // A failed check: its report, then the sources, then a stack trace.
    pass_setup s = raster_setup(env);
    // Blending without loading the target is the same mistake as in the blend_without_load row;
    // here the interest is in what is logged after the report.
    s.p.blend_params = &s.blend;
    s.finish();
    env.reset();
    EXPECT_EQ(qv_pass_create(env.gpu, &s.p), nullptr);
    std::vector<log_line> lines = env.cap.lines();
    const int vs = env.cap.find("vertex shader source:", QV_LOG_ERROR);
    // The failed check and its trace header come first, so the sources cannot start before index
    // 2. Being fatal, it also keeps the lines[vs + n] accesses below from starting at -1.
    ASSERT_GT(vs, 1) << env.cap.dump();
    EXPECT_EQ(lines[vs + 1].msg, "[  1] void main() { gl_Position = vec4(pos, 0.0, 1.0); }");
    EXPECT_EQ(lines[vs + 2].msg, "fragment shader source:");
    EXPECT_EQ(lines[vs + 3].msg, "[  1] void main() { color = vec4(1.0); }");
    EXPECT_EQ(lines[vs + 4].msg, "  Backtrace:");
    EXPECT_EQ(env.cap.count_level(QV_LOG_DEBUG), 0); // nothing was attempted

    // A raster pass without a vertex shader logs no sources at all.
    s.p.vertex_shader = nullptr;
    env.reset();
    EXPECT_EQ(qv_pass_create(env.gpu, &s.p), nullptr);
    EXPECT_EQ(env.cap.find_part("shader source:"), -1);

    // A backend refusal: sources at debug before, at error after.
    log_capture cap;
    recording_gpu_config cfg = recording_gpu_default_config();
    // The request itself is valid here. The failure comes from the backend, so there is no failed
    // check in the log, just the sources and a trace.
    cfg.refuse_passes = true;
    qv_gpu gpu = recording_gpu_create(cap.log(), cfg);
    pass_setup c = compute_setup();
    c.finish();
    cap.clear();
    EXPECT_EQ(qv_pass_create(gpu, &c.p), nullptr);
    lines = cap.lines();
    // Source titles are expected at 0 and 2, each followed by its single source line, and the
    // trace header at 4, so five messages are the minimum for the indexing below.
    ASSERT_EQ(lines.size() >= 5, true) << cap.dump();
    EXPECT_EQ(lines[0].msg, "compute shader source:");
    EXPECT_EQ(lines[0].level, QV_LOG_DEBUG);
    EXPECT_EQ(lines[2].msg, "compute shader source:");
    EXPECT_EQ(lines[2].level, QV_LOG_ERROR);
    EXPECT_EQ(lines[4].msg, "  Backtrace:");
    EXPECT_EQ(cap.find_part("Validation failed"), -1);
    recording_gpu_destroy(&gpu);

    // A logger below error level gets no sources.
    log_capture quiet(QV_LOG_FATAL);
    // Reuses the variable after the previous GPU was destroyed, and the setup `c`, whose pointers
    // remain valid because it has not moved. The same backend refusal must now leave no messages
    // at all.
    gpu = recording_gpu_create(quiet.log(), cfg);
    EXPECT_EQ(qv_pass_create(gpu, &c.p), nullptr);
    EXPECT_TRUE(quiet.lines().empty());
    recording_gpu_destroy(&gpu);
}

// ---------------------------------------------------------------------------
// Pass runs

// A compute pass with one descriptor of each type, two variables and push
// constants, and valid bindings for all of them.
struct compute_run {
    // The pass parameters and `run` point into this object's own members, so it must not be copied
    // or moved after construction. Cases change the elements of `binds` and `updates` in place and
    // do not resize the vectors.
    pass_setup s = compute_setup();
    qv_pass pass = nullptr;
    std::vector<qv_desc_binding> binds;
    std::vector<qv_var_update> updates;
    qv_pass_run_params run = {};
    // 16 bytes that serve as push constants, whose size is set to 16 below, and as data for both
    // variable updates, a float and a vec2.
    float value[4] = {};

    explicit compute_run(check_env &e)
    {
        // Position links a descriptor to its binding: binds[i] belongs to descs[i]. The cases rely
        // on this order when they replace, say, binds[4] for the uniform texel buffer.
        s.descs = {
            { "tex", QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READONLY },
            { "img", QV_DESC_STORAGE_IMAGE, 1, QV_DESC_ACCESS_READWRITE },
            { "ubo", QV_DESC_UNIFORM_BUFFER, 2, QV_DESC_ACCESS_READONLY },
            { "ssbo", QV_DESC_STORAGE_BUFFER, 3, QV_DESC_ACCESS_READWRITE },
            { "utb", QV_DESC_UNIFORM_TEXEL_BUFFER, 4, QV_DESC_ACCESS_READONLY },
            { "stb", QV_DESC_STORAGE_TEXEL_BUFFER, 5, QV_DESC_ACCESS_READWRITE },
        };
        s.vars = { qv_var_float("a"), qv_var_vec2("b") };
        s.p.push_constants_size = 16;
        s.finish();
        // The pass is not owned by the environment; whoever creates a compute_run has to destroy
        // it before the GPU goes.
        pass = qv_pass_create(e.gpu, &s.p);
        EXPECT_TRUE(pass);

        qv_tex_params tp = e.tex_params(e.rgba8, 4, 4, 0, nullptr);
        tp.sampleable = tp.storable = true;
        qv_tex tex = e.tex(tp);
        // One texture serves both as sampled and as storage image, which works because it was
        // created with both uses. The texel buffers need a format besides their use, and that is
        // what tells them apart from the plain uniform and storage buffers.
        binds = {
            { tex, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_LINEAR },
            { tex, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_NEAREST },
            { e.buf(64, nullptr, [](qv_buf_params &p) { p.uniform = true; }) },
            { e.buf(64, nullptr, [](qv_buf_params &p) { p.storable = true; }) },
            { e.buf(64, nullptr, [&](qv_buf_params &p) { p.uniform = true; p.format = e.rgba8; }) },
            { e.buf(64, nullptr, [&](qv_buf_params &p) { p.storable = true; p.format = e.rgba8; }) },
        };
        updates = { { 0, value }, { 1, value } };
        run.pass = pass;
        run.desc_bindings = binds.data();
        run.var_updates = updates.data();
        run.num_var_updates = 2;
        run.push_constants = value;
        run.compute_groups[0] = run.compute_groups[1] = run.compute_groups[2] = 1;
    }
};

std::function<void(check_env &)> compute_req(std::function<void(check_env &, compute_run &)> set)
{
    return [=](check_env &e) {
        // Builds a run that is valid in full, so the change made by `set` is the reason for the
        // refusal. Objects that `set` adds belong to the environment and are made before the
        // reset.
        compute_run r(e);
        set(e, r);
        e.reset();
        qv_pass_run(e.gpu, &r.run);
        // Uses r.pass and not run.pass, as one case sets the latter to null. The destroy call is
        // recorded, so the records are cleared after it for the no_calls() check.
        qv_pass_destroy(e.gpu, &r.pass);
        recording_gpu_clear(e.gpu);
    };
}

// Each row damages one element of the valid run. The utb and stb rows reuse the plain buffers from
// binds[2] and binds[3], which have the right use but no format. 1025 groups are one over the
// limit, tried on the third axis, and the negative count on the second, so the check has to loop
// over all three.
const check_case compute_run_cases[] = {
    { "no_object", compute_req([](check_env &, compute_run &r) { r.binds[2].object = nullptr; }), "db.object", nullptr },
    { "tex_not_sampleable", compute_req([](check_env &e, compute_run &r) { r.binds[0].object = e.tex(e.tex_params(e.rgba8, 4, 4, 0, nullptr)); }),
      "tex->params.sampleable", nullptr },
    { "tex_not_linear", compute_req([](check_env &e, compute_run &r) {
          qv_tex_params tp = e.tex_params(e.r8, 4, 4, 0, nullptr);
          // r8 can be sampled but not filtered linearly, and binds[0] asks for linear sampling.
          tp.sampleable = true;
          r.binds[0].object = e.tex(tp);
      }), "db.sample_mode != QV_TEX_SAMPLE_LINEAR || (fmt->caps & QV_FMT_CAP_LINEAR)", nullptr },
    { "img_not_storable", compute_req([](check_env &e, compute_run &r) { r.binds[1].object = e.tex(e.tex_params(e.rgba8, 4, 4, 0, nullptr)); }),
      "tex->params.storable", nullptr },
    { "img_not_readwrite", compute_req([](check_env &e, compute_run &r) {
          qv_tex_params tp = e.tex_params(e.r32u, 4, 4, 0, nullptr);
          // r32u can be storable but offers no read-write access, which the "img" descriptor asks
          // for. Storable has to be set, or the check for the use would fail first.
          tp.storable = true;
          r.binds[1].object = e.tex(tp);
      }), "desc.access != QV_DESC_ACCESS_READWRITE || (fmt->caps & QV_FMT_CAP_READWRITE)", nullptr },
    { "ubo_not_uniform", compute_req([](check_env &e, compute_run &r) { r.binds[2].object = e.buf(64, nullptr); }),
      "buf->params.uniform", nullptr },
    { "ssbo_not_storable", compute_req([](check_env &e, compute_run &r) { r.binds[3].object = e.buf(64, nullptr); }),
      "buf->params.storable", nullptr },
    { "utb_no_format", compute_req([](check_env &e, compute_run &r) { r.binds[4].object = r.binds[2].object; }),
      "buf->params.uniform && buf->params.format", nullptr },
    { "stb_no_format", compute_req([](check_env &e, compute_run &r) { r.binds[5].object = r.binds[3].object; }),
      "buf->params.storable && buf->params.format", nullptr },
    { "stb_not_readwrite", compute_req([](check_env &e, compute_run &r) {
          // The buffer version of the previous idea: r32u is a valid storage texel format, so the
          // read-write access of "stb" is what remains to be refused.
          r.binds[5].object = e.buf(64, nullptr, [&](qv_buf_params &p) { p.storable = true; p.format = e.r32u; });
      }), "desc.access != QV_DESC_ACCESS_READWRITE || (fmt->caps & QV_FMT_CAP_READWRITE)", nullptr },
    { "update_index_over", compute_req([](check_env &, compute_run &r) { r.updates[1].index = 2; }),
      "vu.index >= 0 && vu.index < pass->params.num_variables", nullptr },
    { "update_index_negative", compute_req([](check_env &, compute_run &r) { r.updates[0].index = -1; }),
      "vu.index >= 0 && vu.index < pass->params.num_variables", nullptr },
    { "update_no_data", compute_req([](check_env &, compute_run &r) { r.updates[1].data = nullptr; }), "vu.data", nullptr },
    { "no_push_constants", compute_req([](check_env &, compute_run &r) { r.run.push_constants = nullptr; }),
      "params->push_constants || !pass->params.push_constants_size", nullptr },
    { "groups_negative", compute_req([](check_env &, compute_run &r) { r.run.compute_groups[1] = -1; }),
      "params->compute_groups[i] >= 0", nullptr },
    { "groups_over", compute_req([](check_env &, compute_run &r) { r.run.compute_groups[2] = 1025; }),
      "params->compute_groups[i] <= gpu->limits.max_dispatch[i]", nullptr },
    { "sample_mode_unknown", compute_req([](check_env &, compute_run &r) { r.binds[0].sample_mode = (qv_tex_sample_mode) 2; }),
      "db.sample_mode == QV_TEX_SAMPLE_NEAREST || db.sample_mode == QV_TEX_SAMPLE_LINEAR", nullptr },
    { "address_mode_unknown", compute_req([](check_env &, compute_run &r) { r.binds[0].address_mode = (qv_tex_address_mode) -1; }),
      "db.address_mode >= QV_TEX_ADDRESS_CLAMP && db.address_mode <= QV_TEX_ADDRESS_MIRROR", nullptr },
    { "no_pass", compute_req([](check_env &, compute_run &r) { r.run.pass = nullptr; }), "pass", nullptr },
    { "no_bindings", compute_req([](check_env &, compute_run &r) { r.run.desc_bindings = nullptr; }),
      "params->desc_bindings || pass->params.num_descriptors <= 0", nullptr },
    { "no_updates", compute_req([](check_env &, compute_run &r) { r.run.var_updates = nullptr; }),
      "params->var_updates || params->num_var_updates <= 0", nullptr },
    { "run_no_params", [](check_env &e) { e.reset(); qv_pass_run(e.gpu, nullptr); }, "params", nullptr },
};
INSTANTIATE_TEST_SUITE_P(ComputeRun, Checks, testing::ValuesIn(compute_run_cases), case_name);

TEST(ComputeRun, ValidRunReachesTheBackend)
{
    check_env env;
    compute_run r(env);
    // 1024 is the largest accepted count. The 0 below is valid as well and does not turn the run
    // into a no-op: the backend still gets the call.
    r.run.compute_groups[0] = 1024;
    r.run.compute_groups[1] = 0;
    env.reset();
    qv_pass_run(env.gpu, &r.run);
    EXPECT_TRUE(env.cap.lines().empty()) << env.cap.dump();
    EXPECT_EQ(recording_gpu_calls(env.gpu), std::vector<std::string>{ "pass_run" });
    qv_pass_destroy(env.gpu, &r.pass);
}

// A triangle-list (or strip) raster pass into a 16x16 rgba8 target with
// three vertices of host data.
struct raster_run {
    // As with compute_run, the pointers in `run` and in the pass parameters refer to this object,
    // so it must stay where it was constructed, and its pass has to be destroyed by the caller.
    pass_setup s;
    qv_pass pass = nullptr;
    qv_pass_run_params run = {};
    // Three vertices at a stride of 8 need 24 bytes, so 64 leave room for cases that raise the
    // vertex count a little.
    uint8_t vertices[64] = {};

    raster_run(check_env &e, qv_prim_type prim = QV_PRIM_TRIANGLE_LIST, bool load = false)
        : s(raster_setup(e))
    {
        // Both settings are part of the pass and not of the run, so they have to be in place
        // before the pass is created.
        s.p.vertex_type = prim;
        s.p.load_target = load;
        s.finish();
        pass = qv_pass_create(e.gpu, &s.p);
        EXPECT_TRUE(pass);
        qv_tex_params tp = e.tex_params(e.rgba8, 16, 16, 0, nullptr);
        tp.renderable = true;
        run.pass = pass;
        // Owned by the environment. It has the same format as the pass's target format, which the
        // signature check compares.
        run.target = e.tex(tp);
        run.vertex_count = 3;
        run.vertex_data = vertices;
    }
};

std::function<void(check_env &)> raster_req(std::function<void(check_env &, raster_run &)> set,
                                            qv_prim_type prim = QV_PRIM_TRIANGLE_LIST)
{
    return [=](check_env &e) {
        // The primitive type is handed on because it is fixed when the pass is created; `set` can
        // change just the run.
        raster_run r(e, prim);
        set(e, r);
        e.reset();
        qv_pass_run(e.gpu, &r.run);
        qv_pass_destroy(e.gpu, &r.pass);
        recording_gpu_clear(e.gpu);
    };
}

// A vertex or index buffer without further uses, owned by the environment.
qv_buf drawable(check_env &e, size_t size)
{
    return e.buf(size, nullptr, [](qv_buf_params &p) { p.drawable = true; });
}

// Three vertices at stride 8 need 24 bytes. A list of 4 fails on 4 % 3 = 1; a list of 0 passes
// that test and needs the minimum of 3. The viewport 5..5 has width 0 and the one from y 10 to 2
// has height -8: unlike blit rectangles, these may not be flipped or empty.
const check_case raster_run_cases[] = {
    { "list_of_4", raster_req([](check_env &, raster_run &r) { r.run.vertex_count = 4; }),
      "params->vertex_count % 3 == 0", nullptr },
    { "list_of_0", raster_req([](check_env &, raster_run &r) { r.run.vertex_count = 0; }),
      "params->vertex_count >= 3", nullptr },
    { "strip_of_2", raster_req([](check_env &, raster_run &r) { r.run.vertex_count = 2; }, QV_PRIM_TRIANGLE_STRIP),
      "params->vertex_count >= 3", nullptr },
    { "vertex_data_and_buf", raster_req([](check_env &e, raster_run &r) { r.run.vertex_buf = drawable(e, 64); }),
      "!params->vertex_data ^ !params->vertex_buf", nullptr },
    { "no_vertices", raster_req([](check_env &, raster_run &r) { r.run.vertex_data = nullptr; }),
      "!params->vertex_data ^ !params->vertex_buf", nullptr },
    { "vertex_buf_not_drawable", raster_req([](check_env &e, raster_run &r) {
          // Host vertices and a vertex buffer exclude each other, so the cases that supply a
          // buffer clear the host pointer first.
          r.run.vertex_data = nullptr;
          r.run.vertex_buf = e.buf(64, nullptr);
      }), "vertex_buf->params.drawable", nullptr },
    { "vertex_buf_too_small", raster_req([](check_env &e, raster_run &r) {
          r.run.vertex_data = nullptr;
          r.run.vertex_buf = drawable(e, 32);
          // 12 + 24 = 36 is past the end of the 32-byte buffer.
          r.run.buf_offset = 12;
      }), "params->buf_offset + vert_size <= vertex_buf->params.size", nullptr },
    { "vertex_buf_offset_wraps", raster_req([](check_env &e, raster_run &r) {
          r.run.vertex_data = nullptr;
          r.run.vertex_buf = drawable(e, 32);
          // SIZE_MAX - 8 + 24 wraps to 15, which would seem to fit into 32 bytes.
          r.run.buf_offset = SIZE_MAX - 8;
      }), "params->buf_offset + vert_size <= vertex_buf->params.size", nullptr },
    { "index_data_and_buf", raster_req([](check_env &e, raster_run &r) {
          // Static because the run happens after this function has returned, while the request
          // keeps the pointer.
          static const uint16_t idx[3] = { 0, 1, 2 };
          r.run.index_data = idx;
          r.run.index_buf = drawable(e, 64);
      }), "!params->index_data || !params->index_buf", nullptr },
    { "index_buf_with_vertex_data", raster_req([](check_env &e, raster_run &r) { r.run.index_buf = drawable(e, 64); }),
      "!params->vertex_data", nullptr },
    { "index_buf_not_drawable", raster_req([](check_env &e, raster_run &r) {
          r.run.vertex_data = nullptr;
          r.run.vertex_buf = drawable(e, 64);
          r.run.index_buf = e.buf(64, nullptr);
      }), "index_buf->params.drawable", nullptr },
    { "index_buf_too_small", raster_req([](check_env &e, raster_run &r) {
          r.run.vertex_data = nullptr;
          r.run.vertex_buf = drawable(e, 64);
          // Three 32-bit indices need 12 bytes and the buffer has 8. With 16-bit indices 6 bytes
          // would do, so the index format is part of the size.
          r.run.index_buf = drawable(e, 8);
          r.run.index_fmt = QV_INDEX_U32;
      }), "params->index_offset + index_size <= index_buf->params.size", nullptr },
    { "no_target", raster_req([](check_env &, raster_run &r) { r.run.target = nullptr; }), "target", nullptr },
    { "target_1d", raster_req([](check_env &e, raster_run &r) {
          // A 1-D texture cannot be created as renderable, so the dimension has to be tested
          // before the renderable use for this condition to be the one reported.
          qv_tex_params tp = e.tex_params(e.rgba8, 16, 0, 0, nullptr);
          r.run.target = e.tex(tp);
      }), "qv_tex_params_dimension(target->params) == 2", nullptr },
    { "target_signature", raster_req([](check_env &e, raster_run &r) { r.run.target = e.tex(e.tex_params(e.r8, 16, 16, 0, nullptr)); }),
      "target->params.format->signature == pass->params.target_format->signature", nullptr },
    { "target_not_renderable", raster_req([](check_env &e, raster_run &r) { r.run.target = e.tex(e.tex_params(e.rgba8, 16, 16, 0, nullptr)); }),
      "target->params.renderable", nullptr },
    { "viewport_empty", raster_req([](check_env &, raster_run &r) { r.run.viewport = { 5, 0, 5, 16 }; }),
      "((*vp).x1 - (*vp).x0) > 0", nullptr },
    { "viewport_flipped_y", raster_req([](check_env &, raster_run &r) { r.run.viewport = { 0, 10, 16, 2 }; }),
      "((*vp).y1 - (*vp).y0) > 0", nullptr },
    { "scissors_flipped_x", raster_req([](check_env &, raster_run &r) { r.run.scissors = { 10, 0, 2, 16 }; }),
      "((*sc).x1 - (*sc).x0) > 0", nullptr },
    { "scissors_flipped_y", raster_req([](check_env &, raster_run &r) { r.run.scissors = { 0, 20, 16, 4 }; }),
      "((*sc).y1 - (*sc).y0) > 0", nullptr },
};
INSTANTIATE_TEST_SUITE_P(RasterRun, Checks, testing::ValuesIn(raster_run_cases), case_name);

TEST(RasterRun, AcceptedRunsAndDefaults)
{
    check_env env;
    {
        // A strip of 4, default viewport, scissors clamped to the target.
        raster_run r(env, QV_PRIM_TRIANGLE_STRIP);
        // A strip needs at least 3 vertices but no multiple of 3, so 4 is valid here where a list
        // of 4 is refused.
        r.run.vertex_count = 4;
        r.run.scissors = { -5, -5, 100, 8 };
        env.reset();
        qv_pass_run(env.gpu, &r.run);
        EXPECT_TRUE(env.cap.lines().empty()) << env.cap.dump();
        // Not loading its target: the target is invalidated first.
        EXPECT_EQ(recording_gpu_calls(env.gpu), (std::vector<std::string>{ "tex_invalidate", "pass_run" }));
        const qv_pass_run_params got = recording_gpu_last_run(env.gpu);
        // The untouched viewport becomes the full 16x16 target. The scissors -5..100 by -5..8 are
        // cut down to 0..16 by 0..8.
        const qv_rect2d vp = { 0, 0, 16, 16 }, sc = { 0, 0, 16, 8 };
        EXPECT_EQ(memcmp(&got.viewport, &vp, sizeof(vp)), 0);
        EXPECT_EQ(memcmp(&got.scissors, &sc, sizeof(sc)), 0);
        EXPECT_EQ(r.run.scissors.x0, -5); // the caller's record is unchanged
        qv_pass_destroy(env.gpu, &r.pass);
    }
    {
        // Loading its target: no invalidation. The viewport is not clamped.
        raster_run r(env, QV_PRIM_TRIANGLE_LIST, true);
        // Larger than the target on all sides and still handed on unchanged: clamping a viewport
        // would scale the picture, whereas clamping the scissors only drops pixels outside the
        // target.
        r.run.viewport = { -16, -16, 32, 32 };
        env.reset();
        qv_pass_run(env.gpu, &r.run);
        EXPECT_EQ(recording_gpu_calls(env.gpu), std::vector<std::string>{ "pass_run" });
        EXPECT_EQ(recording_gpu_last_run(env.gpu).viewport.x0, -16);
        qv_pass_destroy(env.gpu, &r.pass);
    }
    {
        // Scissors wholly outside the target: nothing happens, silently.
        raster_run r(env);
        // Starts at 20, beyond the 16x16 target, so nothing is left after clamping. The run has to
        // end before the invalidation too, or the target's contents would be lost for a draw that
        // does nothing.
        r.run.scissors = { 20, 20, 30, 30 };
        env.reset();
        qv_pass_run(env.gpu, &r.run);
        EXPECT_TRUE(env.cap.lines().empty()) << env.cap.dump();
        EXPECT_TRUE(env.no_calls());
        // Even with an empty viewport.
        r.run.viewport = { 4, 4, 4, 4 };
        // An empty viewport is refused with a message in the table, so the silence here shows that
        // empty scissors end the run before the viewport is checked. No reset is needed, as the
        // records are still empty from the first run.
        qv_pass_run(env.gpu, &r.run);
        EXPECT_TRUE(env.cap.lines().empty());
        EXPECT_TRUE(env.no_calls());
        qv_pass_destroy(env.gpu, &r.pass);
    }
    {
        // With an index buffer the vertex buffer is not checked against the
        // vertex count.
        raster_run r(env, QV_PRIM_TRIANGLE_LIST, true);
        r.run.vertex_data = nullptr;
        // Holds one vertex of 8 bytes, although three vertices without indices would need 24.
        // Which vertices are used depends on the index values, so the size cannot be derived from
        // the count.
        r.run.vertex_buf = drawable(env, 8);
        // Exactly three 32-bit indices.
        r.run.index_buf = drawable(env, 12);
        r.run.index_fmt = QV_INDEX_U32;
        r.run.vertex_count = 3;
        env.reset();
        qv_pass_run(env.gpu, &r.run);
        EXPECT_TRUE(env.cap.lines().empty()) << env.cap.dump();
        EXPECT_EQ(recording_gpu_calls(env.gpu), std::vector<std::string>{ "pass_run" });
        // 16-bit indices: 6 bytes suffice.
        r.run.index_buf = drawable(env, 6);
        // Three 16-bit indices take 3 * 2 = 6 bytes, the exact size of the new buffer. The old
        // index buffer stays with the environment and is released at the end.
        r.run.index_fmt = QV_INDEX_U16;
        env.reset();
        qv_pass_run(env.gpu, &r.run);
        EXPECT_EQ(recording_gpu_calls(env.gpu), std::vector<std::string>{ "pass_run" });
        qv_pass_destroy(env.gpu, &r.pass);
    }
}

} // namespace
