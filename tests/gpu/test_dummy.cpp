// The dummy GPU: its information block and format table in the log, the
// formats it generates, format finders, host-memory round trips and its
// refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <vorerovez/dummy.h>

#include "gpu.h"
#include "support/test_gpu.h"

// Huge allocations in these tests must fail with NULL, as they do without
// the sanitizer, instead of stopping the process.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options(void)
{
    // The sanitizer runtime looks this function up by its unmangled name as it starts, hence the C
    // linkage and default visibility. HugeSizesFailWithTheMemoryMessage depends on the option.
    return "allocator_may_return_null=1";
}

namespace {

// Left-aligns s in a column of width characters. Text that is already as wide comes back uncut,
// and an empty string becomes a blank column, which the format table needs for absent values.
std::string pad(const std::string &s, size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Builds one limit row: six spaces, the label with its colon padded to 26, a space, then the
// value, which so starts after 33 characters. "subgroup_size:" has 14 characters and gets 12
// spaces of padding plus the separator.
std::string limit_line(const std::string &label, const std::string &value)
{
    return "      " + pad(label + ":", 26) + " " + value;
}

// Taken from the platform's own limits, so the expected text also holds where size_t is not 64
// bits wide.
const std::string size_max = std::to_string(SIZE_MAX);
const std::string u32_max = std::to_string(UINT32_MAX);

TEST(DummyGpu, DefaultParams)
{
    // This is the shared default object, bound by reference. Tests that need other values copy it
    // first, so their changes cannot leak into later tests.
    const qv_gpu_dummy_params &p = qv_gpu_dummy_default_params;
    EXPECT_EQ(p.glsl.version, 450);
    EXPECT_FALSE(p.glsl.gles);
    EXPECT_FALSE(p.glsl.vulkan);
    EXPECT_TRUE(p.glsl.compute);
    EXPECT_EQ(p.glsl.max_shmem_size, SIZE_MAX);
    EXPECT_EQ(p.glsl.max_group_threads, 1024u);
    EXPECT_EQ(p.glsl.subgroup_size, 32u);
    EXPECT_EQ(p.glsl.min_gather_offset, -32768);
    EXPECT_EQ(p.glsl.max_gather_offset, 32767);
    EXPECT_TRUE(p.limits.thread_safe);
    EXPECT_EQ(p.limits.max_buffer_texels, UINT64_MAX);
    EXPECT_EQ(p.limits.max_tex_3d_dim, UINT32_MAX);
    // The parameter stays 0 here although a created GPU logs 1 for it; LogsInformationBlock checks
    // that side.
    EXPECT_EQ(p.limits.align_vertex_stride, 0u);
    EXPECT_TRUE(p.limits.buf_transfer);
    EXPECT_EQ(p.limits.max_dispatch[2], UINT32_MAX);
}

TEST(DummyGpu, LogsInformationBlock)
{
    log_capture cap;
    // Null parameters select the defaults, so the values below are those that DefaultParams
    // checks.
    qv_gpu gpu = qv_gpu_dummy_create(cap.log(), nullptr);
    ASSERT_TRUE(gpu);

    // The order matters: the block is compared line by line from its title, so a row that is
    // added, dropped or moved in the log shifts everything after it and fails here.
    const std::vector<std::string> expected = {
        "GPU information:",
        "    GLSL version: 450",
        limit_line("max_shmem_size", size_max),
        limit_line("max_group_threads", "1024"),
        limit_line("max_group_size[0]", "1024"),
        limit_line("max_group_size[1]", "1024"),
        limit_line("max_group_size[2]", "1024"),
        limit_line("subgroup_size", "32"),
        limit_line("min_gather_offset", "-32768"),
        limit_line("max_gather_offset", "32767"),
        "    Limits:",
        limit_line("thread_safe", "1"),
        limit_line("callbacks", "0"),
        limit_line("max_buf_size", size_max),
        limit_line("max_ubo_size", size_max),
        limit_line("max_ssbo_size", size_max),
        limit_line("max_vbo_size", size_max),
        limit_line("max_mapped_size", size_max),
        limit_line("max_buffer_texels", std::to_string(UINT64_MAX)),
        limit_line("align_host_ptr", "0"),
        limit_line("host_cached", "0"),
        limit_line("max_tex_1d_dim", u32_max),
        limit_line("max_tex_2d_dim", u32_max),
        limit_line("max_tex_3d_dim", u32_max),
        limit_line("blittable_1d_3d", "0"),
        limit_line("buf_transfer", "1"),
        limit_line("align_tex_xfer_pitch", "1"),
        limit_line("align_tex_xfer_offset", "1"),
        limit_line("max_variable_comps", size_max),
        limit_line("max_constants", size_max),
        limit_line("max_pushc_size", size_max),
        limit_line("align_vertex_stride", "1"), // forced, whatever the parameters say
        limit_line("max_dispatch[0]", u32_max),
        limit_line("max_dispatch[1]", u32_max),
        limit_line("max_dispatch[2]", u32_max),
        limit_line("fragment_queues", "0"),
        limit_line("compute_queues", "0"),
    };

    // A snapshot of the log. The index that find returns is used on it directly, so nothing may be
    // logged between the two calls.
    const std::vector<log_line> lines = cap.lines();
    const int start = cap.find("GPU information:", QV_LOG_INFO);
    ASSERT_GE(start, 0) << cap.dump();
    // Guards the indexing in the loop. The extra 1 asks for at least one more line after the
    // block.
    ASSERT_GE(lines.size(), start + expected.size() + 1);
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(lines[start + i].msg, expected[i]);
        EXPECT_EQ(lines[start + i].level, QV_LOG_INFO);
    }
    // No handles at all: no interop block, not even the UUID.
    EXPECT_EQ(cap.find_part("External API interop"), -1);
    EXPECT_EQ(cap.find_part("UUID"), -1);
    EXPECT_NE(qv_gpu_get_dispatch(gpu), nullptr);

    // Destruction takes the address of the handle and sets it to null, which is what makes the
    // second call below harmless.
    qv_gpu_dummy_destroy(&gpu);
    EXPECT_EQ(gpu, nullptr);
    qv_gpu_dummy_destroy(&gpu); // empty handle: nothing
}

// Turning compute off must remove the compute rows from both the GLSL part and the limits part,
// and leave the rest of the block in place.
TEST(DummyGpu, WithoutComputeOmitsComputeLimits)
{
    log_capture cap;
    qv_gpu_dummy_params params = qv_gpu_dummy_default_params;
    params.glsl.compute = false;
    // GLES changes the version line as well: version 300 is logged with " es" after it.
    params.glsl.gles = true;
    params.glsl.version = 300;
    qv_gpu gpu = qv_gpu_dummy_create(cap.log(), &params);
    ASSERT_TRUE(gpu);
    EXPECT_GE(cap.find("    GLSL version: 300 es"), 0);
    EXPECT_EQ(cap.find_part("max_shmem_size"), -1);
    EXPECT_EQ(cap.find_part("max_dispatch"), -1);
    // The subgroup size does not depend on compute, so its row must survive.
    EXPECT_GE(cap.find(limit_line("subgroup_size", "32")), 0);
    qv_gpu_dummy_destroy(&gpu);
}

// Checks the table's title and header, then that its rows follow gpu->formats, then three full
// rows chosen for their differences in capabilities, component count and blank columns.
TEST(DummyGpu, LogsFormatTable)
{
    log_capture cap;
    qv_gpu gpu = qv_gpu_dummy_create(cap.log(), nullptr);
    ASSERT_TRUE(gpu);

    const std::vector<log_line> lines = cap.lines();
    const int start = cap.find("GPU texture formats:", QV_LOG_DEBUG);
    ASSERT_GE(start, 0);
    // Column widths are spelled out here and repeated in the rows below; header and rows must
    // change together. DEPTH and HOST_BITS are 13 wide to fit four two-character numbers, three
    // separators and two braces.
    const std::string header = "    " + pad("NAME", 20) + " " + pad("TYPE", 6) + " " +
                               pad("SIZE", 4) + " " + pad("COMP", 4) + " " + pad("CAPS", 12) +
                               " " + pad("EMU", 3) + " " + pad("DEPTH", 13) + " " +
                               pad("HOST_BITS", 13) + " " + pad("GLSL_TYPE", 10) + " " +
                               pad("GLSL_FMT", 10) + " " + pad("FOURCC", 6);
    EXPECT_EQ(lines[start + 1].msg, header);

    // One line per format, in the GPU's (sorted) order.
    ASSERT_EQ(gpu->num_formats, 76);
    // The title and the header take two lines, so format i is expected at start + 2 + i.
    ASSERT_GE(lines.size(), (size_t) start + 2 + 76);
    std::map<std::string, std::string> by_name;
    for (int i = 0; i < 76; i++) {
        const log_line &l = lines[start + 2 + i];
        EXPECT_EQ(l.level, QV_LOG_DEBUG);
        // Skips the four-space indent and compares the whole 20-character name column, padding
        // included. Comparing with formats[i] also proves that the table keeps the GPU's order.
        EXPECT_EQ(l.msg.substr(4, 20), pad(gpu->formats[i]->name, 20));
        // Keeps the full row under its name, so the checks below do not depend on where a format
        // is sorted.
        by_name[gpu->formats[i]->name] = l.msg;
    }

    // The CAPS column has a fixed position for each flag, with a dash where the flag is missing.
    // rgba8 has a GLSL image format, so it shows both s and t.
    const std::string rgba8 = "    " + pad("rgba8", 20) + " " + pad("UNORM", 6) + " " +
                              pad("4", 4) + " RGBA SsLRb-VutH-G " + pad("n", 3) +
                              " {8  8  8  8 } {8  8  8  8 } " + pad("vec4", 10) + " " +
                              pad("rgba8", 10) + " " + pad("AB24", 6);
    EXPECT_EQ(by_name["rgba8"], rgba8);
    // Three components have no GLSL image format: s and t turn into dashes and the GLSL_FMT column
    // is blank. The absent fourth component is printed as 0.
    const std::string rgb8 = "    " + pad("rgb8", 20) + " " + pad("UNORM", 6) + " " + pad("3", 4) +
                             " RGB  S-LRb-Vu-H-G " + pad("n", 3) + " {8  8  8  0 } {8  8  8  0 } " +
                             pad("vec3", 10) + " " + pad("", 10) + " " + pad("BG24", 6);
    EXPECT_EQ(by_name["rgb8"], rgb8);
    // A two-digit depth fills its cell, so 64 is followed by one space where 8 is followed by two.
    // This row has neither an image format nor a fourcc, and its trailing blanks are still part of
    // the line.
    const std::string r64i = "    " + pad("r64i", 20) + " " + pad("SINT", 6) + " " + pad("8", 4) +
                             " R    S-LRb-Vu-H-G " + pad("n", 3) +
                             " {64 0  0  0 } {64 0  0  0 } " + pad("int", 10) + " " + pad("", 10) +
                             " " + pad("", 6);
    EXPECT_EQ(by_name["r64i"], r64i);
    qv_gpu_dummy_destroy(&gpu);
}

TEST(DummyGpu, FormatTableSkippedBelowDebug)
{
    // The capture is limited to info level. The information block is logged at that level and must
    // appear, while the table belongs to debug and must leave no line at all.
    log_capture cap(QV_LOG_INFO);
    qv_gpu gpu = qv_gpu_dummy_create(cap.log(), nullptr);
    ASSERT_TRUE(gpu);
    EXPECT_GE(cap.find("GPU information:"), 0);
    EXPECT_EQ(cap.find_part("GPU texture formats"), -1);
    EXPECT_EQ(cap.count_level(QV_LOG_DEBUG), 0);
    qv_gpu_dummy_destroy(&gpu);
}

// The formats as the dummy must generate them, written out independently.
struct expected_fmt {
    qv_fmt_type type;
    int comps;
    // Bits per component, the same for every component the format has.
    int depth;
    const char *glsl_format; // NULL: none, hence not storable
};

// Crosses five types with one to four components and four depths, leaving out 8-bit floats. That
// is 4 types * 4 * 4 = 64 formats plus 3 float depths * 4 = 12, together the 76 that the tests
// expect.
std::map<std::string, expected_fmt> expected_formats()
{
    std::map<std::string, expected_fmt> out;
    const char *letters[] = { "r", "rg", "rgb", "rgba" };
    struct type_info {
        qv_fmt_type type;
        const char *suffix;
        const char *glsl_suffix;
        // Depths for which GLSL has an image format qualifier for this type. At other depths the
        // format exists but cannot be stored to.
        std::set<int> glsl_depths;
    };
    const type_info types[] = {
        { QV_FMT_UNORM, "", "", { 8, 16 } },
        { QV_FMT_SNORM, "s", "_snorm", { 8, 16 } },
        { QV_FMT_UINT, "u", "ui", { 8, 16, 32 } },
        { QV_FMT_SINT, "i", "i", { 8, 16, 32 } },
        { QV_FMT_FLOAT, "f", "f", { 16, 32 } },
    };
    // Static because the returned map holds bare pointers into these strings and is used after
    // this function has returned.
    static std::vector<std::string> keep; // owns the qualifier texts
    // A reallocation would move the strings, and short ones carry their characters inside the
    // object, so pointers already handed out would dangle. One call adds 36 strings: 12 type and
    // depth pairs for each of three component counts.
    keep.reserve(100);
    for (const type_info &t : types) {
        for (int c = 1; c <= 4; c++) {
            for (int depth : { 8, 16, 32, 64 }) {
                if (t.type == QV_FMT_FLOAT && depth == 8)
                    continue;
                // Half floats are the one case where the suffix depends on the depth. The GLSL
                // qualifier does not follow it: rgba16hf has the qualifier rgba16f.
                std::string suffix = t.type == QV_FMT_FLOAT && depth == 16 ? "hf" : t.suffix;
                std::string name = letters[c - 1] + std::to_string(depth) + suffix;
                const char *glsl = nullptr;
                // GLSL has no three-component image formats, so rgb formats stay without a
                // qualifier at every depth.
                if (c != 3 && t.glsl_depths.count(depth)) {
                    keep.push_back(letters[c - 1] + std::to_string(depth) + t.glsl_suffix);
                    glsl = keep.back().c_str();
                }
                out[name] = { t.type, c, depth, glsl };
            }
        }
    }
    return out;
}

// Compares each generated format with the independent table. Equal counts, known names and no
// repeats together prove that the two sets are the same.
TEST(DummyGpu, GeneratesExactlyThePlainFormats)
{
    qv_gpu gpu = qv_gpu_dummy_create(nullptr, nullptr);
    ASSERT_TRUE(gpu);
    const auto expected = expected_formats();
    ASSERT_EQ(expected.size(), 76u);
    ASSERT_EQ(gpu->num_formats, 76);

    std::set<std::string> seen;
    for (int i = 0; i < gpu->num_formats; i++) {
        qv_fmt fmt = gpu->formats[i];
        SCOPED_TRACE(fmt->name);
        // Must stop the test, since at() below would throw for a name that is not in the table.
        ASSERT_TRUE(expected.count(fmt->name));
        const expected_fmt &e = expected.at(fmt->name);
        seen.insert(fmt->name);

        EXPECT_EQ(fmt->type, e.type);
        EXPECT_EQ(fmt->num_components, e.comps);
        // Components are packed without padding: rgb16 takes 16 * 3 / 8 = 6 bytes.
        EXPECT_EQ(fmt->texel_size, (size_t) (e.depth * e.comps / 8));
        EXPECT_EQ(fmt->internal_size, fmt->texel_size);
        EXPECT_EQ(fmt->texel_align, 1u);
        EXPECT_EQ(fmt->signature, 0u);
        EXPECT_EQ(fmt->num_planes, 0);
        EXPECT_FALSE(fmt->opaque);
        EXPECT_FALSE(fmt->emulated);
        EXPECT_TRUE(fmt->gatherable);
        EXPECT_EQ(fmt->num_modifiers, 0);
        for (int c = 0; c < 4; c++) {
            // Components beyond the format's count must report 0 and not the common depth; for rg8
            // the result is 8, 8, 0, 0.
            EXPECT_EQ(fmt->component_depth[c], c < e.comps ? e.depth : 0);
            EXPECT_EQ(fmt->host_bits[c], c < e.comps ? e.depth : 0);
        }
        EXPECT_TRUE(qv_fmt_is_ordered(fmt));

        // The full set is compared for equality, so a capability too many, such as blitting, fails
        // just like a missing one.
        unsigned caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR | QV_FMT_CAP_RENDERABLE |
                        QV_FMT_CAP_BLENDABLE | QV_FMT_CAP_VERTEX | QV_FMT_CAP_HOST_READABLE |
                        QV_FMT_CAP_TEXEL_UNIFORM;
        // Storage as an image and storage as a texel buffer both need a qualifier to name in the
        // shader, so they come and go together.
        if (e.glsl_format)
            caps |= QV_FMT_CAP_STORABLE | QV_FMT_CAP_TEXEL_STORAGE;
        EXPECT_EQ((unsigned) fmt->caps, caps);
        if (e.glsl_format) {
            EXPECT_STREQ(fmt->glsl_format, e.glsl_format);
        } else {
            EXPECT_EQ(fmt->glsl_format, nullptr);
        }

        // Shaders read normalized formats as floating point, so UNORM and SNORM share the vec and
        // float names with FLOAT.
        const char *vec = e.type == QV_FMT_UINT ? "uvec" : e.type == QV_FMT_SINT ? "ivec" : "vec";
        const char *scalar = e.type == QV_FMT_UINT ? "uint" : e.type == QV_FMT_SINT ? "int" : "float";
        // A single component uses the scalar name, as there is no one-component vector: r8u gives
        // "uint" and rg8u gives "uvec2".
        const std::string glsl_type = e.comps == 1 ? scalar : vec + std::to_string(e.comps);
        EXPECT_EQ(fmt->glsl_type, glsl_type);
    }
    // With 76 formats visited, 76 distinct names rule out duplicates, which the lookups in the
    // loop would not notice.
    EXPECT_EQ(seen.size(), 76u);

    // Hand-picked names, as a check that does not go through expected_formats and so would catch a
    // mistake in its rules.
    for (const char *name : { "rgba8", "rg16s", "r32u", "rgba16hf" })
        EXPECT_TRUE(qv_find_named_fmt(gpu, name)->caps & QV_FMT_CAP_STORABLE) << name;
    // Covers both reasons for having no storage: three components (rgb8), and depths without a
    // qualifier for their type (the others).
    for (const char *name : { "rgb8", "r32", "rgba32s", "r64f", "rgba64u", "rg64" })
        EXPECT_FALSE(qv_find_named_fmt(gpu, name)->caps & QV_FMT_CAP_STORABLE) << name;

    EXPECT_EQ(qv_find_fourcc(gpu, qv_find_named_fmt(gpu, "rgba8")->fourcc),
              qv_find_named_fmt(gpu, "rgba8"));
    // A fourcc of 0 finds nothing, although formats such as r64i show no code in the table.
    EXPECT_EQ(qv_find_fourcc(gpu, 0), nullptr);
    EXPECT_EQ(qv_find_named_fmt(gpu, nullptr), nullptr);
    // A name has to match in full; a prefix such as "rgba" is not enough.
    EXPECT_EQ(qv_find_named_fmt(gpu, "rgba"), nullptr);
    qv_gpu_dummy_destroy(&gpu);
}

TEST(DummyGpu, CapabilitiesFollowTheLimits)
{
    qv_gpu_dummy_params params = qv_gpu_dummy_default_params;
    // Without compute and without storage buffers, neither kind of storage may remain. Read access
    // to texel buffers does not depend on them and must stay.
    params.glsl.compute = false;
    params.limits.max_ssbo_size = 0;
    qv_gpu gpu = qv_gpu_dummy_create(nullptr, &params);
    ASSERT_TRUE(gpu);
    for (int i = 0; i < gpu->num_formats; i++) {
        EXPECT_FALSE(gpu->formats[i]->caps & (QV_FMT_CAP_STORABLE | QV_FMT_CAP_TEXEL_STORAGE));
        EXPECT_TRUE(gpu->formats[i]->caps & QV_FMT_CAP_TEXEL_UNIFORM);
    }
    qv_gpu_dummy_destroy(&gpu);

    // Starts again from the defaults, so that the missing texel buffers are the one cause of what
    // is checked next.
    params = qv_gpu_dummy_default_params;
    // With no room for buffer texels, both the read and the storage use of texel buffers must go.
    params.limits.max_buffer_texels = 0;
    gpu = qv_gpu_dummy_create(nullptr, &params);
    ASSERT_TRUE(gpu);
    for (int i = 0; i < gpu->num_formats; i++)
        EXPECT_FALSE(gpu->formats[i]->caps & (QV_FMT_CAP_TEXEL_UNIFORM | QV_FMT_CAP_TEXEL_STORAGE));
    qv_gpu_dummy_destroy(&gpu);
}

// Each bad parameter set must give a null GPU and exactly one error, hence the count of 2 at the
// end.
TEST(DummyGpu, RefusesUnusableParameters)
{
    log_capture cap;
    qv_gpu_dummy_params params = qv_gpu_dummy_default_params;
    params.limits.max_tex_2d_dim = 0;
    EXPECT_EQ(qv_gpu_dummy_create(cap.log(), &params), nullptr);
    // Resets the 2D size, so the second refusal has to come from the two limits changed below.
    params = qv_gpu_dummy_default_params;
    params.limits.max_variable_comps = 0;
    params.limits.max_ubo_size = 0;
    EXPECT_EQ(qv_gpu_dummy_create(cap.log(), &params), nullptr);
    EXPECT_EQ(cap.count_level(QV_LOG_ERROR), 2);
}

TEST(DummyGpu, FindFormat)
{
    log_capture cap;
    qv_gpu gpu = qv_gpu_dummy_create(cap.log(), nullptr);
    ASSERT_TRUE(gpu);
    // Maps a failed lookup to a text, so it shows up as a readable mismatch instead of a null
    // dereference.
    auto name = [](qv_fmt f) { return std::string(f ? f->name : "(none)"); };
    const qv_fmt_caps none = (qv_fmt_caps) 0;

    EXPECT_EQ(name(qv_find_fmt(gpu, QV_FMT_FLOAT, 4, 16, 16, none)), "rgba16hf");
    // A minimum depth of 0 and host bits of 0 put no condition on the size. The shallow formats
    // are sorted first, so r8 is found.
    EXPECT_EQ(name(qv_find_fmt(gpu, QV_FMT_UNORM, 1, 0, 0, none)), "r8");
    // The depth is a minimum: 9 bits rule out r8, and the next depth up is 16.
    EXPECT_EQ(name(qv_find_fmt(gpu, QV_FMT_UNORM, 1, 9, 0, none)), "r16");
    EXPECT_EQ(name(qv_find_fmt(gpu, QV_FMT_UNORM, 2, 8, 8, QV_FMT_CAP_STORABLE)), "rg8");
    // 32-bit UNORM has no image format, so the storable one is 16-bit deep.
    EXPECT_EQ(name(qv_find_fmt(gpu, QV_FMT_UNORM, 1, 17, 0, QV_FMT_CAP_STORABLE)), "(none)");
    // The same request as before but without the storage requirement, which shows that the
    // capability and not the depth caused the miss.
    EXPECT_EQ(name(qv_find_fmt(gpu, QV_FMT_UNORM, 1, 17, 0, none)), "r32");
    // Vertex formats are looked up by type and component count alone and come back with 32 bits
    // per component.
    EXPECT_EQ(name(qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2)), "rg32f");
    EXPECT_EQ(name(qv_find_vertex_fmt(gpu, QV_FMT_UINT, 1)), "r32u");

    // The storable request above also found nothing, so its message must not be mistaken for the
    // one expected now.
    cap.clear();
    // No dummy format can be blitted, so this fails whatever the type, count and depth.
    EXPECT_EQ(qv_find_fmt(gpu, QV_FMT_FLOAT, 3, 16, 16, QV_FMT_CAP_BLITTABLE), nullptr);
    EXPECT_GE(cap.find("No matching format found", QV_LOG_TRACE), 0);

    // Equal in opacity, emulation and capabilities: component 0 decides, an
    // absent component counts as depth 0.
    auto index = [&](const char *n) {
        for (int i = 0; i < gpu->num_formats; i++) {
            if (!strcmp(gpu->formats[i]->name, n))
                return i;
        }
        return -1;
    };
    EXPECT_LT(index("r8"), index("rg8"));
    // Both take two bytes per texel, so the size does not explain the order; the first component
    // does, with 8 bits before 16.
    EXPECT_LT(index("rg8"), index("r16"));
    // Fewer capabilities sort later: storable formats come first.
    EXPECT_LT(index("r16"), index("rgb8"));
    qv_gpu_dummy_destroy(&gpu);
}

// ---------------------------------------------------------------------------
// Round trips

// Host data of a texel box: texel (x, y, z) of the box at (z - z0) * dp +
// (y - y0) * rp + (x - x0) * ts.
size_t host_offset(const qv_rect3d &rc, int x, int y, int z, size_t rp, size_t dp, size_t ts)
{
    // The differences are widened before they are multiplied, which keeps the products out of int
    // range. In a box starting at (2, 1, 0) with row pitch 64 and 4-byte texels, texel (3, 2, 0)
    // lies at 64 + 4 = 68.
    return (size_t) (z - rc.z0) * dp + (size_t) (y - rc.y0) * rp + (size_t) (x - rc.x0) * ts;
}

struct round_trip_case {
    const char *name;
    const char *format;
    // Height and depth are 0 for dimensions the texture does not have, so a 1D case has h = d = 0.
    int w, h, d;
    qv_rect3d rc;
    // In bytes. 0 asks for tight packing, which the test has to work out for itself as the library
    // does.
    size_t row_pitch, depth_pitch;
    bool via_buffer;
    // Bytes in front of the first texel, to show that transfers do not assume that the data starts
    // at the beginning of the buffer.
    size_t buf_offset;
};

// Found by GoogleTest through argument-dependent lookup; failures then print the case name rather
// than the raw bytes of the struct.
void PrintTo(const round_trip_case &c, std::ostream *os)
{
    *os << c.name;
}

class DummyRoundTrip : public testing::TestWithParam<round_trip_case> {};

// Uploads a box, applies the same change to a byte model of the texture, then compares the model
// with the texture's memory and with a full download. Buffer and pointer cases share the model and
// differ in how the data travels.
TEST_P(DummyRoundTrip, UploadThenDownload)
{
    const round_trip_case &c = GetParam();
    qv_gpu gpu = qv_gpu_dummy_create(nullptr, nullptr);
    ASSERT_TRUE(gpu);
    qv_fmt fmt = qv_find_named_fmt(gpu, c.format);
    ASSERT_TRUE(fmt);
    const size_t ts = fmt->texel_size;

    qv_tex_params tp = {};
    tp.w = c.w;
    tp.h = c.h;
    tp.d = c.d;
    tp.format = fmt;
    tp.host_writable = tp.host_readable = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    ASSERT_TRUE(tex);

    // A missing dimension counts as one layer or row, so the size products below do not become 0.
    const int W = c.w, H = std::max(c.h, 1), D = std::max(c.d, 1);
    // An all-zero box stands for the whole texture.
    qv_rect3d rc = c.rc;
    if (!rc.x0 && !rc.x1 && !rc.y0 && !rc.y1 && !rc.z0 && !rc.z1)
        rc = { 0, 0, 0, W, H, D };
    // Pitches of 0 are tight.
    const size_t rp = c.row_pitch ? c.row_pitch : (size_t) (rc.x1 - rc.x0) * ts;
    // Builds on the real row pitch, padding included: two rows at pitch 64 give a depth pitch of
    // 128.
    const size_t dp = c.depth_pitch ? c.depth_pitch : (size_t) (rc.y1 - rc.y0) * rp;
    const size_t tex_size = (size_t) W * H * D * ts;
    // New memory is zeroed.
    std::vector<uint8_t> model(tex_size, 0);
    EXPECT_EQ(memcmp(qv_tex_dummy_data(tex), model.data(), tex_size), 0);

    // Source data: distinct bytes, so misplaced rows show.
    const size_t src_size = host_offset(rc, rc.x1 - 1, rc.y1 - 1, rc.z1 - 1, rp, dp, ts) + ts;
    // The data ends with the last texel of the box, without the padding of its row. For
    // tex2d_box_pitch64 that is 64 + 4 + 4 = 72 bytes and not 128, so an upload that reads whole
    // pitches would run past the end.
    std::vector<uint8_t> src(c.buf_offset + src_size);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t) (i * 7 + 3);

    qv_tex_transfer_params up = {};
    up.tex = tex;
    // The case's own values are passed on, zeros included, and not the expanded ones from above,
    // so the library has to resolve the whole-texture box and the tight pitches itself.
    up.rc = c.rc;
    up.row_pitch = c.row_pitch;
    up.depth_pitch = c.depth_pitch;
    // Stays null in pointer cases; the cleanup at the end passes it to qv_buf_destroy either way.
    qv_buf buf = nullptr;
    if (c.via_buffer) {
        qv_buf_params bp = {};
        bp.size = src.size();
        bp.host_writable = bp.host_readable = true;
        buf = qv_buf_create(gpu, &bp);
        ASSERT_TRUE(buf);
        qv_buf_write(gpu, buf, 0, src.data(), src.size());
        up.buf = buf;
        up.buf_offset = c.buf_offset;
    } else {
        up.ptr = src.data() + c.buf_offset;
    }
    ASSERT_TRUE(qv_tex_upload(gpu, &up));

    for (int z = rc.z0; z < rc.z1; z++) {
        for (int y = rc.y0; y < rc.y1; y++) {
            for (int x = rc.x0; x < rc.x1; x++) {
                // The texture's memory is tightly packed, unlike the source. In tex3d_box_pitches,
                // texel (1, 0, 1) lands at ((1 * 3 + 0) * 4 + 1) * 8 = 104 and is read from source
                // offset 0.
                const size_t t = (((size_t) z * H + y) * W + x) * ts;
                const size_t s = c.buf_offset + host_offset(rc, x, y, z, rp, dp, ts);
                memcpy(&model[t], &src[s], ts);
            }
        }
    }
    // Compares the whole texture and not just the box, so a write outside the box shows up where
    // the model is still zero.
    EXPECT_EQ(memcmp(qv_tex_dummy_data(tex), model.data(), tex_size), 0);

    // Whole texture back, tightly packed.
    std::vector<uint8_t> back(tex_size + 16, 0xee);
    // The box and pitches stay zero, which requests the whole texture with tight rows and matches
    // the model's layout.
    qv_tex_transfer_params down = {};
    down.tex = tex;
    qv_buf out = nullptr;
    if (c.via_buffer) {
        qv_buf_params bp = {};
        bp.size = tex_size + 8;
        bp.host_readable = true;
        out = qv_buf_create(gpu, &bp);
        ASSERT_TRUE(out);
        down.buf = out;
        // Eight bytes into the buffer, so a download that ignored the offset would put the texels
        // in the wrong place.
        down.buf_offset = 8;
        ASSERT_TRUE(qv_tex_download(gpu, &down));
        ASSERT_TRUE(qv_buf_read(gpu, out, 8, back.data(), tex_size));
    } else {
        down.ptr = back.data();
        ASSERT_TRUE(qv_tex_download(gpu, &down));
    }
    EXPECT_EQ(memcmp(back.data(), model.data(), tex_size), 0);
    // The filler byte says something only when the download wrote to this memory itself; in buffer
    // cases it was filled by qv_buf_read.
    if (!c.via_buffer) {
        EXPECT_EQ(back[tex_size], 0xee); // nothing past the texture
    }

    qv_buf_destroy(gpu, &buf);
    qv_buf_destroy(gpu, &out);
    qv_tex_destroy(gpu, &tex);
    EXPECT_EQ(tex, nullptr);
    qv_gpu_dummy_destroy(&gpu);
}

// The cases cover one, two and three dimensions through both paths. Padded pitches exceed the
// tight ones: tex3d_box_pitches uses 40 where 2 * 8 = 16 would do, and 120 where 2 * 40 = 80
// would. The last argument names each test after its case, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DummyRoundTrip,
    testing::Values(
        round_trip_case{ "tex1d_part", "r16", 10, 0, 0, { 3, 0, 0, 7, 1, 1 }, 0, 0, false, 0 },
        round_trip_case{ "tex1d_whole_buf", "rgba8", 9, 0, 0, {}, 0, 0, true, 4 },
        round_trip_case{ "tex2d_box_pitch64", "rgba8", 8, 6, 0, { 2, 1, 0, 4, 3, 1 }, 64, 0,
                         false, 0 },
        round_trip_case{ "tex2d_whole_tight", "rgb8", 5, 4, 0, {}, 0, 0, false, 0 },
        round_trip_case{ "tex2d_buf_offset", "rg16hf", 7, 5, 0, { 1, 2, 0, 6, 5, 1 }, 24, 0,
                         true, 12 },
        round_trip_case{ "tex3d_box_pitches", "rgba16hf", 4, 3, 5, { 1, 0, 1, 3, 2, 4 }, 40,
                         120, false, 0 },
        round_trip_case{ "tex3d_buf", "r32f", 6, 4, 3, { 0, 1, 0, 6, 4, 2 }, 32, 128, true,
                         16 }),
    [](const testing::TestParamInfo<round_trip_case> &info) { return info.param.name; });

TEST(DummyGpu, UploadReadsRowsFromTheStartOfTheData)
{
    // A box at y 1..3 with row pitch 64 reads rows at offsets 0 and 64.
    qv_gpu gpu = qv_gpu_dummy_create(nullptr, nullptr);
    qv_tex_params tp = {};
    tp.w = tp.h = 8;
    tp.format = qv_find_named_fmt(gpu, "r8");
    tp.host_writable = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    ASSERT_TRUE(tex);

    // Just long enough for two texels in the second row, at 64 and 65. Offsetting the source by
    // the box's y would read beyond it.
    uint8_t data[66] = {};
    data[0] = 1, data[1] = 2, data[64] = 3, data[65] = 4;
    qv_tex_transfer_params up = {};
    up.tex = tex;
    // The z range is empty here, and the upload to a 2D texture still has to succeed with one
    // layer.
    up.rc = { 2, 1, 0, 4, 3, 0 };
    up.row_pitch = 64;
    up.ptr = data;
    ASSERT_TRUE(qv_tex_upload(gpu, &up));
    const uint8_t *mem = qv_tex_dummy_data(tex);
    // The texture is 8 texels wide with one byte each, so the first row of data goes to bytes 10
    // and 11 and the second to 18 and 19.
    EXPECT_EQ(mem[1 * 8 + 2], 1);
    EXPECT_EQ(mem[1 * 8 + 3], 2);
    EXPECT_EQ(mem[2 * 8 + 2], 3);
    EXPECT_EQ(mem[2 * 8 + 3], 4);
    qv_tex_destroy(gpu, &tex);
    qv_gpu_dummy_destroy(&gpu);
}

TEST(DummyGpu, BuffersAndInitialData)
{
    qv_gpu gpu = qv_gpu_dummy_create(nullptr, nullptr);
    uint8_t init[16];
    for (int i = 0; i < 16; i++)
        init[i] = (uint8_t) (i + 1);

    qv_buf_params bp = {};
    bp.size = 16;
    bp.host_mapped = bp.host_readable = bp.host_writable = true;
    bp.initial_data = init;
    qv_buf a = qv_buf_create(gpu, &bp);
    ASSERT_TRUE(a);
    // Mapping exposes the buffer's own memory and not a copy of it.
    EXPECT_EQ(a->data, qv_buf_dummy_data(a));
    EXPECT_EQ(memcmp(a->data, init, 16), 0);
    // The initial data is consumed during creation. The stored parameters must not keep a pointer
    // to memory that belongs to the caller.
    EXPECT_EQ(a->params.initial_data, nullptr);

    bp.initial_data = nullptr;
    bp.host_mapped = false;
    qv_buf b = qv_buf_create(gpu, &bp);
    ASSERT_TRUE(b);
    // Without the mapping request no pointer is published, although the buffer can still be read
    // through qv_buf_read.
    EXPECT_EQ(b->data, nullptr);
    uint8_t out[16];
    ASSERT_TRUE(qv_buf_read(gpu, b, 0, out, 16));
    EXPECT_EQ(memcmp(out, std::vector<uint8_t>(16, 0).data(), 16), 0); // zeroed

    // The destination comes first: bytes 8 to 15 of a, holding 9 to 16, go to bytes 4 to 11 of b.
    qv_buf_copy(gpu, b, 4, a, 8, 8);
    const uint8_t word[3] = { 0xaa, 0xbb, 0xcc };
    // Three bytes are written, so byte 3 must keep its zero; a write rounded up to four bytes
    // would be noticed.
    qv_buf_write(gpu, b, 0, word, 3);
    ASSERT_TRUE(qv_buf_read(gpu, b, 0, out, 16));
    const uint8_t expect[16] = { 0xaa, 0xbb, 0xcc, 0, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0 };
    EXPECT_EQ(memcmp(out, expect, 16), 0);

    qv_tex_params tp = {};
    tp.w = 2;
    tp.h = 2;
    tp.format = qv_find_named_fmt(gpu, "rgba8");
    // 2 * 2 texels of 4 bytes use exactly the 16 bytes of init.
    tp.initial_data = init;
    tp.host_readable = true;
    qv_tex tex = qv_tex_create(gpu, &tp);
    ASSERT_TRUE(tex);
    EXPECT_EQ(tex->params.initial_data, nullptr);
    EXPECT_EQ(memcmp(qv_tex_dummy_data(tex), init, 16), 0);

    qv_tex_destroy(gpu, &tex);
    qv_buf_destroy(gpu, &a);
    qv_buf_destroy(gpu, &b);
    qv_gpu_dummy_destroy(&gpu);
}

TEST(DummyGpu, HugeSizesFailWithTheMemoryMessage)
{
    log_capture cap;
    qv_gpu gpu = qv_gpu_dummy_create(cap.log(), nullptr);
    ASSERT_TRUE(gpu);

    qv_tex_params tp = {};
    tp.format = qv_find_named_fmt(gpu, "rgba64f");
    // At 32 bytes per texel this is about 2^98 bytes. The size calculation has to notice the
    // overflow, or a small wrapped value might be allocated.
    tp.w = tp.h = tp.d = INT_MAX; // the byte count does not fit 64 bits
    cap.clear();
    EXPECT_EQ(qv_tex_create(gpu, &tp), nullptr);
    EXPECT_GE(cap.find("Failed allocating memory for dummy texture!", QV_LOG_ERROR), 0);

    tp.format = qv_find_named_fmt(gpu, "r8");
    tp.w = tp.h = 1 << 25; // fits, but no host has 2^50 bytes
    tp.d = 0;
    // The same message is expected again, so the first one has to be cleared away.
    cap.clear();
    EXPECT_EQ(qv_tex_create(gpu, &tp), nullptr);
    EXPECT_GE(cap.find("Failed allocating memory for dummy texture!", QV_LOG_ERROR), 0);

    qv_buf_params bp = {};
    // Within the default max_buf_size of SIZE_MAX, so the limit does not stop the request and the
    // allocation itself has to fail.
    bp.size = SIZE_MAX / 2;
    cap.clear();
    EXPECT_EQ(qv_buf_create(gpu, &bp), nullptr);
    EXPECT_GE(cap.find("Failed allocating memory for dummy buffer!", QV_LOG_ERROR), 0);
    qv_gpu_dummy_destroy(&gpu);
}

TEST(DummyGpu, RefusesPassesAndLogsTheSources)
{
    log_capture cap;
    qv_gpu gpu = qv_gpu_dummy_create(cap.log(), nullptr);
    const char *shader = "#version 450\nvoid main() {}\n";
    qv_pass_params pp = {};
    pp.type = QV_PASS_COMPUTE;
    pp.glsl_shader = shader;
    // Drops what creating the GPU logged, so the search covers the pass attempt.
    cap.clear();
    EXPECT_EQ(qv_pass_create(gpu, &pp), nullptr);

    const int refused = cap.find("Creating render passes is not supported for dummy GPUs",
                                 QV_LOG_ERROR);
    ASSERT_GE(refused, 0);
    const std::vector<log_line> lines = cap.lines();
    // Sources at debug before the attempt, at error after the refusal.
    const int dbg = cap.find("compute shader source:", QV_LOG_DEBUG);
    ASSERT_GE(dbg, 0);
    EXPECT_LT(dbg, refused);
    EXPECT_EQ(lines[dbg + 1].msg, "[  1] #version 450");
    EXPECT_EQ(lines[dbg + 2].msg, "[  2] void main() {}");
    // The lines up to refused + 4 are read below, so the log has to reach that far.
    ASSERT_GT((int) lines.size(), refused + 4);
    EXPECT_EQ(lines[refused + 1].msg, "compute shader source:");
    EXPECT_EQ(lines[refused + 1].level, QV_LOG_ERROR);
    EXPECT_EQ(lines[refused + 2].msg, "[  1] #version 450");
    // The title and two source lines come between the refusal and the backtrace. The newline at
    // the end of the shader therefore adds no third numbered line.
    EXPECT_EQ(lines[refused + 4].msg, "  Backtrace:");
    qv_gpu_dummy_destroy(&gpu);
}

// The dummy has no timers and no pending work. These calls must still return plain results:
// nothing is busy, nothing has failed, and there is no timer to query.
TEST(DummyGpu, EmptySlotsHaveDefinedResults)
{
    qv_gpu gpu = qv_gpu_dummy_create(nullptr, nullptr);
    qv_buf_params bp = {};
    bp.size = 4;
    qv_buf buf = qv_buf_create(gpu, &bp);
    qv_tex_params tp = {};
    tp.w = 4;
    tp.format = qv_find_named_fmt(gpu, "r8");
    qv_tex tex = qv_tex_create(gpu, &tp);
    ASSERT_TRUE(buf && tex);

    // False means that the texture is not in use, so the timeout is not a reason to wait.
    EXPECT_FALSE(qv_tex_poll(gpu, tex, 1000));
    EXPECT_FALSE(qv_buf_poll(gpu, buf, 1000));
    EXPECT_FALSE(qv_gpu_is_failed(gpu));
    EXPECT_EQ(qv_timer_create(gpu), nullptr);
    // The null timer is what qv_timer_create just returned, so callers can pass it on without a
    // check and read 0.
    EXPECT_EQ(qv_timer_query(gpu, nullptr), 0u);
    qv_tex_invalidate(gpu, tex);
    qv_gpu_flush(gpu);
    qv_gpu_finish(gpu);
    EXPECT_EQ(qv_desc_namespace(gpu, QV_DESC_STORAGE_BUFFER), 0);

    qv_tex_destroy(gpu, &tex);
    qv_buf_destroy(gpu, &buf);
    qv_gpu_dummy_destroy(&gpu);
}

// Such a texture has a size, a format and a sampler type but no memory behind it, which is why
// sampling is the one use left switched on among those checked.
TEST(DummyGpu, TexturesWithoutStorage)
{
    log_capture cap;
    qv_gpu gpu = qv_gpu_dummy_create(cap.log(), nullptr);
    int user = 0;
    qv_tex_dummy_params dp = {};
    dp.w = 16;
    dp.h = 8;
    dp.format = qv_find_named_fmt(gpu, "rgba16hf");
    dp.sampler_type = QV_SAMPLER_RECT;
    dp.user_data = &user;
    qv_tex tex = qv_tex_dummy_create(gpu, &dp);
    ASSERT_TRUE(tex);
    EXPECT_EQ(qv_tex_dummy_data(tex), nullptr);
    EXPECT_TRUE(tex->params.sampleable);
    EXPECT_FALSE(tex->params.renderable || tex->params.host_writable || tex->params.storable);
    EXPECT_EQ(tex->params.w, 16);
    EXPECT_EQ(tex->params.h, 8);
    // The pointer itself is handed through, so the object it points to remains the caller's.
    EXPECT_EQ(tex->params.user_data, &user);
    EXPECT_EQ(tex->params.debug_tag, nullptr);
    EXPECT_EQ(tex->sampler_type, QV_SAMPLER_RECT);
    qv_tex_destroy(gpu, &tex);

    // From here on every refused call must log exactly one error; the count of 4 below relies on
    // it.
    cap.clear();
    dp.format = nullptr;
    EXPECT_EQ(qv_tex_dummy_create(gpu, &dp), nullptr);
    // Restores a valid format, so the negative width is the only thing wrong with the next call.
    dp.format = qv_find_named_fmt(gpu, "r8");
    dp.w = -1;
    EXPECT_EQ(qv_tex_dummy_create(gpu, &dp), nullptr);
    dp.w = 4;
    dp.sampler_type = (qv_sampler_type) 3; // would name no sampler type in shader text
    EXPECT_EQ(qv_tex_dummy_create(gpu, &dp), nullptr);
    EXPECT_EQ(qv_tex_dummy_create(gpu, nullptr), nullptr);
    EXPECT_EQ(cap.count_level(QV_LOG_ERROR), 4);
    qv_gpu_dummy_destroy(&gpu);
    // A null pointer in place of a handle's address is accepted too, unlike the earlier case of a
    // valid address holding an empty handle.
    qv_gpu_dummy_destroy(nullptr);

    // Only a dummy GPU can destroy such a texture, so no other GPU makes one.
    qv_gpu other = recording_gpu_create(cap.log(), recording_gpu_default_config());
    dp.w = 4;
    dp.format = other->formats[0];
    cap.clear();
    EXPECT_EQ(qv_tex_dummy_create(other, &dp), nullptr);
    EXPECT_EQ(cap.count_level(QV_LOG_ERROR), 1);
    recording_gpu_destroy(&other);
}

} // namespace
