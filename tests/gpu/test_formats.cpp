// Format vocabulary: DRM fourccs and modifier texts against the system's
// drm_fourcc.h, GLSL image-format qualifiers, the format order, the finders
// and the interop part of the GPU information block.
#include <gtest/gtest.h>

#include <drm_fourcc.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu.h"
#include "support/test_gpu.h"

namespace {

// Exercises the format helpers of gpu.h at two levels. The text, fourcc, qualifier and predicate
// checks call plain functions on hand-built qv_fmt_t values, which fourcc_of and make_fmt fill in.
// The order, finder and log checks put such formats or identifiers into a recording GPU's config,
// create the GPU, query it and then destroy it. The finder results depend on the order checked
// just before them, because several formats can satisfy one request and the earliest in the GPU's
// list is expected.
uint32_t fourcc_of(const char *name)
{
    // Everything but the name stays zero, so a code other than 0 can come from the name alone.
    qv_fmt_t fmt = {};
    fmt.name = name;
    return qv_fmt_fourcc(&fmt);
}

TEST(Fourcc, MatchesTheSystemTable)
{
    // DRM names list channels from the most significant bits down, while these names start at the
    // lowest bits, so the letters appear reversed: "rgba8" pairs with ABGR8888 and "rgb565" with
    // BGR565.
    const struct {
        const char *name;
        uint32_t drm;
    } table[] = {
        { "r8", DRM_FORMAT_R8 },
        { "r16", DRM_FORMAT_R16 },
        { "rg8", DRM_FORMAT_GR88 },
        { "gr8", DRM_FORMAT_RG88 },
        { "rg16", DRM_FORMAT_GR1616 },
        { "gr16", DRM_FORMAT_RG1616 },
        { "argb4", DRM_FORMAT_BGRA4444 },
        { "abgr4", DRM_FORMAT_RGBA4444 },
        { "rgba4", DRM_FORMAT_ABGR4444 },
        { "bgra4", DRM_FORMAT_ARGB4444 },
        { "a1rgb5", DRM_FORMAT_BGRA5551 },
        { "a1bgr5", DRM_FORMAT_RGBA5551 },
        { "rgb5a1", DRM_FORMAT_ABGR1555 },
        { "bgr5a1", DRM_FORMAT_ARGB1555 },
        { "rgb565", DRM_FORMAT_BGR565 },
        { "bgr565", DRM_FORMAT_RGB565 },
        { "rgb8", DRM_FORMAT_BGR888 },
        { "bgr8", DRM_FORMAT_RGB888 },
        { "argb8", DRM_FORMAT_BGRA8888 },
        { "abgr8", DRM_FORMAT_RGBA8888 },
        { "rgba8", DRM_FORMAT_ABGR8888 },
        { "bgra8", DRM_FORMAT_ARGB8888 },
        { "a2rgb10", DRM_FORMAT_BGRA1010102 },
        { "a2bgr10", DRM_FORMAT_RGBA1010102 },
        { "rgb10a2", DRM_FORMAT_ABGR2101010 },
        { "bgr10a2", DRM_FORMAT_ARGB2101010 },
        { "rgba16hf", DRM_FORMAT_ABGR16161616F },
        { "bgra16hf", DRM_FORMAT_ARGB16161616F },
        { "rxgxbxax10", DRM_FORMAT_AXBXGXRX106106106106 },
        { "g8_b8_r8_420", DRM_FORMAT_YUV420 },
        { "g8_b8_r8_422", DRM_FORMAT_YUV422 },
        { "g8_b8_r8_444", DRM_FORMAT_YUV444 },
        { "gx10_bx10_rx10_444", DRM_FORMAT_Q410 },
        { "g8_br8_420", DRM_FORMAT_NV12 },
        { "g8_br8_422", DRM_FORMAT_NV16 },
        { "g8_br8_444", DRM_FORMAT_NV24 },
        { "g16_br16_420", DRM_FORMAT_P016 },
        { "gx10_bxrx10_420", DRM_FORMAT_P010 },
        { "gx10_bxrx10_422", DRM_FORMAT_P210 },
        { "gx12_bxrx12_420", DRM_FORMAT_P012 },
    };
    // Pins the row count at compile time, so a row cannot drop out of the table unnoticed.
    static_assert(std::size(table) == 40);
    for (const auto &row : table)
        EXPECT_EQ(fourcc_of(row.name), row.drm) << row.name;

    // Near misses must give 0. Letter case, a trailing space, a missing depth and an unlisted
    // subsampling each spoil the match, so names are compared whole.
    for (const char *name : { "rgba", "RGBA8", "rgba8 ", "r32f", "", "g8_br8_410" })
        EXPECT_EQ(fourcc_of(name), 0u) << name;
}

std::string modifier_text(uint64_t mod)
{
    // Eight spare bytes follow the documented size and serve as a guard zone for the check below.
    char buf[QV_MODIFIER_TEXT_SIZE + 8];
    memset(buf, 'x', sizeof(buf));
    const char *text = qv_print_modifier(buf, mod);
    // Nothing is written past the 26 bytes of the documented buffer.
    for (size_t i = QV_MODIFIER_TEXT_SIZE; i < sizeof(buf); i++)
        EXPECT_EQ(buf[i], 'x');
    // The return type copies the text into a std::string before buf goes out of scope.
    return text;
}

TEST(Fourcc, ModifierTextUsesTheVendorCodes)
{
    // LINEAR and INVALID both carry vendor 0 in the top byte, yet are printed as whole words.
    // Other vendor 0 codes take the general form, as "NONE 0x5" shows.
    EXPECT_EQ(modifier_text(DRM_FORMAT_MOD_LINEAR), "LINEAR");
    EXPECT_EQ(modifier_text(DRM_FORMAT_MOD_INVALID), "INVALID");
    EXPECT_EQ(modifier_text(I915_FORMAT_MOD_X_TILED), "INTEL 0x1");
    EXPECT_EQ(modifier_text(fourcc_mod_code(NONE, 5)), "NONE 0x5");
    EXPECT_EQ(modifier_text(fourcc_mod_code(AMD, 0x1234)), "AMD 0x1234");
    EXPECT_EQ(modifier_text(fourcc_mod_code(NVIDIA, 0x10)), "NVIDIA 0x10");
    EXPECT_EQ(modifier_text(fourcc_mod_code(SAMSUNG, 2)), "SAMSUNG 0x2");
    EXPECT_EQ(modifier_text(fourcc_mod_code(ARM, 0xabc)), "ARM 0xabc");
    // A vendor without a printed name appears as its two-digit hex code, here 0x05 for the top
    // byte, followed by the low 56 bits.
    EXPECT_EQ(modifier_text(fourcc_mod_code(QCOM, 7)), "0x05 0x7");
    EXPECT_EQ(modifier_text(fourcc_mod_code(BROADCOM, 1)), "0x07 0x1");
    // Raw constants repeat two earlier cases without the header's macros, which ties the split to
    // bits 56 to 63 for the vendor.
    EXPECT_EQ(modifier_text(UINT64_C(0x0100000000000001)), "INTEL 0x1");
    EXPECT_EQ(modifier_text(UINT64_C(0x0500000000000007)), "0x05 0x7");
    // The longest text here: 7 letters, a space, "0x" and 14 digits make 24 characters, or 25
    // bytes with the terminator.
    EXPECT_EQ(modifier_text(fourcc_mod_code(SAMSUNG, 0x00fffffffffffffe)),
              "SAMSUNG 0xfffffffffffffe");
    EXPECT_EQ(modifier_text(UINT64_C(0xfffffffffffffffe)), "0xff 0xfffffffffffffe");
}

TEST(Fourcc, UuidText)
{
    uint8_t uuid[16];
    for (int i = 0; i < 16; i++)
        uuid[i] = (uint8_t) (i * 17 + 10);
    // Byte i is i * 17 + 10, so the first is 0x0A and the last is 265, which the cast wraps to
    // 0x09. Both ends therefore need a leading zero.
    char buf[QV_UUID_TEXT_SIZE];
    EXPECT_STREQ(qv_print_uuid(buf, uuid),
                 "0A:1B:2C:3D:4E:5F:70:81:92:A3:B4:C5:D6:E7:F8:09");
    // Sixteen pairs of digits and fifteen colons: 32 + 15 = 47.
    EXPECT_EQ(strlen(buf), 47u);
}

// A plain non-opaque format with depths and sample order as given.
qv_fmt_t make_fmt(const char *name, qv_fmt_type type, std::vector<int> depth,
                  std::vector<int> order = {}, unsigned caps = QV_FMT_CAP_SAMPLEABLE)
{
    qv_fmt_t f = {};
    f.name = name;
    f.type = type;
    f.caps = (qv_fmt_caps) caps;
    f.num_components = (int) depth.size();
    int bits = 0;
    for (size_t i = 0; i < depth.size(); i++) {
        f.component_depth[i] = depth[i];
        f.host_bits[i] = depth[i];
        // With no order given, component i maps to channel i. A given order needs at least as many
        // entries as depth, since it is indexed by the same i.
        f.sample_order[i] = order.empty() ? (int) i : order[i];
        bits += depth[i];
    }
    // Bits are rounded up to whole bytes: { 11, 11, 10 } is 32 bits and gives 4, { 8, 8, 8 } gives
    // 3. Callers that need padding or an opaque format overwrite the sizes afterwards.
    f.internal_size = f.texel_size = (size_t) (bits + 7) / 8;
    f.texel_align = 1;
    return f;
}

TEST(GlslFormat, Qualifiers)
{
    struct row {
        qv_fmt_t fmt;
        int comps;
        const char *expected;
    };
    // Its depths equal those of rgba8, so the opaque flag alone explains the missing qualifier.
    qv_fmt_t opaque = make_fmt("opq", QV_FMT_UNORM, { 8, 8, 8, 8 });
    opaque.opaque = true;
    // comps is the component count asked for and may exceed the format's own: rg8 gives "rg8" for
    // 2 but "rgba8" for 4. GLSL has no rgb8 qualifier, so rgb8 gives null for 3 and "rgba8" for 4.
    // Depths are matched by channel, not by position: a2bgr10 stores { 2, 10, 10, 10 } with order
    // { 3, 0, 1, 2 }, so alpha gets the 2 bits and the result is "rgb10_a2".
    const row rows[] = {
        { make_fmt("rgb8", QV_FMT_UNORM, { 8, 8, 8 }), 3, nullptr },
        { make_fmt("rgb8", QV_FMT_UNORM, { 8, 8, 8 }), 4, "rgba8" },
        { make_fmt("bgra8", QV_FMT_UNORM, { 8, 8, 8, 8 }, { 2, 1, 0, 3 }), 4, "rgba8" },
        { make_fmt("a2bgr10", QV_FMT_UNORM, { 2, 10, 10, 10 }, { 3, 0, 1, 2 }), 4, "rgb10_a2" },
        { make_fmt("rgb10a2ui", QV_FMT_UINT, { 10, 10, 10, 2 }), 4, "rgb10_a2ui" },
        { make_fmt("rg11b10f", QV_FMT_FLOAT, { 11, 11, 10 }), 3, "r11f_g11f_b10f" },
        { make_fmt("rgb16hf", QV_FMT_FLOAT, { 16, 16, 16 }), 4, "rgba16f" },
        { make_fmt("rg8", QV_FMT_UNORM, { 8, 8 }), 2, "rg8" },
        { make_fmt("rg8", QV_FMT_UNORM, { 8, 8 }), 4, "rgba8" },
        { make_fmt("r16s", QV_FMT_SNORM, { 16 }), 1, "r16_snorm" },
        { make_fmt("rg32i", QV_FMT_SINT, { 32, 32 }), 2, "rg32i" },
        { make_fmt("r32u", QV_FMT_UINT, { 32 }), 1, "r32ui" },
        { make_fmt("r32", QV_FMT_UNORM, { 32 }), 1, nullptr },
        { make_fmt("r8f", QV_FMT_FLOAT, { 8 }), 1, nullptr },
        { make_fmt("r16x", QV_FMT_UNKNOWN, { 16 }), 1, nullptr },
        { opaque, 4, nullptr },
    };
    for (const row &r : rows) {
        const char *got = qv_fmt_glsl_format(&r.fmt, r.comps);
        if (r.expected) {
            EXPECT_STREQ(got, r.expected) << r.fmt.name << "/" << r.comps;
        } else {
            // The message is built only when the check fails, and got is then not null, so
            // streaming it is valid.
            EXPECT_EQ(got, nullptr) << r.fmt.name << "/" << r.comps << ": " << got;
        }
    }
}

TEST(FormatQueries, Predicates)
{
    qv_fmt_t bgra = make_fmt("bgra8", QV_FMT_UNORM, { 8, 8, 8, 8 }, { 2, 1, 0, 3 });
    qv_fmt_t rgba = make_fmt("rgba8", QV_FMT_UNORM, { 8, 8, 8, 8 });
    EXPECT_FALSE(qv_fmt_is_ordered(&bgra));
    EXPECT_TRUE(qv_fmt_is_ordered(&rgba));
    // The sample order is still the identity here; being opaque is enough to make the format
    // unordered.
    rgba.opaque = true;
    EXPECT_FALSE(qv_fmt_is_ordered(&rgba));

    // Normalised formats count as float because shaders read them as floats, and an unknown type
    // falls on the same side. Only the two integer types answer false.
    for (qv_fmt_type t : { QV_FMT_UNKNOWN, QV_FMT_UNORM, QV_FMT_SNORM, QV_FMT_FLOAT }) {
        rgba.type = t;
        EXPECT_TRUE(qv_fmt_is_float(&rgba));
    }
    for (qv_fmt_type t : { QV_FMT_UINT, QV_FMT_SINT }) {
        rgba.type = t;
        EXPECT_FALSE(qv_fmt_is_float(&rgba));
    }

    const uint64_t mods[] = { DRM_FORMAT_MOD_LINEAR, I915_FORMAT_MOD_Y_TILED };
    rgba.modifiers = mods;
    rgba.num_modifiers = 2;
    EXPECT_TRUE(qv_fmt_has_modifier(&rgba, I915_FORMAT_MOD_Y_TILED));
    EXPECT_TRUE(qv_fmt_has_modifier(&rgba, DRM_FORMAT_MOD_LINEAR));
    EXPECT_FALSE(qv_fmt_has_modifier(&rgba, I915_FORMAT_MOD_X_TILED));
    EXPECT_FALSE(qv_fmt_has_modifier(nullptr, DRM_FORMAT_MOD_LINEAR));

    // A missing format or GPU answers "nothing" instead of being read.
    EXPECT_FALSE(qv_fmt_is_ordered(nullptr));
    EXPECT_FALSE(qv_fmt_is_float(nullptr));
    EXPECT_EQ(qv_fmt_glsl_format(nullptr, 4), nullptr);
    EXPECT_EQ(qv_fmt_fourcc(nullptr), 0u);
    // A chain of two calls: the variable made from a null format must itself be one that has no
    // GLSL name.
    EXPECT_EQ(qv_var_glsl_type_name(qv_var_from_fmt(nullptr, "v")), nullptr);
    EXPECT_EQ(qv_find_fmt(nullptr, QV_FMT_UNORM, 4, 8, 8, QV_FMT_CAP_SAMPLEABLE), nullptr);
    EXPECT_EQ(qv_find_vertex_fmt(nullptr, QV_FMT_FLOAT, 2), nullptr);
    EXPECT_EQ(qv_find_named_fmt(nullptr, "rgba8"), nullptr);
    EXPECT_EQ(qv_find_fourcc(nullptr, DRM_FORMAT_ABGR8888), nullptr);
    EXPECT_EQ(qv_tex_transfer_size(nullptr), 0u);
}

std::vector<std::string> names(qv_gpu gpu)
{
    std::vector<std::string> out;
    for (int i = 0; i < gpu->num_formats; i++)
        out.push_back(gpu->formats[i]->name);
    return out;
}

TEST(FormatOrder, FinalisationSortsByTheCriteria)
{
    const unsigned three = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR | QV_FMT_CAP_RENDERABLE;
    // emu and opq have four capabilities, more than the rest, so their places at the end can only
    // come from the emulated and opaque flags.
    qv_fmt_t emu = make_fmt("emu", QV_FMT_UNORM, { 8 }, {}, three | QV_FMT_CAP_BLENDABLE);
    emu.emulated = true;
    emu.internal_size = 4;
    qv_fmt_t opq = make_fmt("opq", QV_FMT_UNORM, { 8 }, {}, three | QV_FMT_CAP_BLENDABLE);
    opq.opaque = true;
    opq.texel_size = opq.texel_align = 0;
    opq.host_bits[0] = 0;
    // The input starts with the two formats expected last and ends with the one expected first, so
    // an unsorted list cannot pass.
    const std::vector<qv_fmt_t> fmts = {
        opq,
        emu,
        make_fmt("high_cap", QV_FMT_UNORM, { 8 }, {}, QV_FMT_CAP_STORABLE),
        make_fmt("deeper", QV_FMT_UNORM, { 16 }, {}, QV_FMT_CAP_SAMPLEABLE),
        make_fmt("low_cap", QV_FMT_UNORM, { 8 }, {}, QV_FMT_CAP_SAMPLEABLE),
        make_fmt("b_same", QV_FMT_SINT, { 8 }, {}, QV_FMT_CAP_SAMPLEABLE),
        make_fmt("two", QV_FMT_UNORM, { 8, 8 }, {}, QV_FMT_CAP_SAMPLEABLE),
        make_fmt("many", QV_FMT_UNORM, { 16 }, {}, three),
    };

    recording_gpu_config cfg = recording_gpu_default_config();
    cfg.formats = fmts.data();
    cfg.num_formats = (int) fmts.size();
    qv_gpu gpu = recording_gpu_create(nullptr, cfg);
    // "many" leads despite its 16 bits, so the capability count outranks depth. "high_cap" has one
    // capability like the four before it, but a different one, and that outranks its small depth.
    // "two" precedes "deeper", so the depth of the first component counts before the number of
    // components.
    const std::vector<std::string> expected = { "many", "b_same", "low_cap", "two", "deeper",
                                                "high_cap", "emu", "opq" };
    EXPECT_EQ(names(gpu), expected);
    // Strictly less means that no two neighbours tie, so the result does not hinge on how the sort
    // treats equal elements.
    for (int i = 0; i + 1 < gpu->num_formats; i++)
        EXPECT_LT(qv_fmt_compare(gpu->formats[i], gpu->formats[i + 1]), 0);
    recording_gpu_destroy(&gpu);
}

TEST(FormatOrder, FindFormatWithHostBits)
{
    // The extra capability moves bgra8 ahead of rgba8 and rgbx8 ahead of rgb8, so a finder that
    // ignored host bits would return the wrong one of each pair.
    const unsigned more = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR;
    qv_fmt_t rgbx = make_fmt("rgbx8", QV_FMT_UNORM, { 8, 8, 8 }, {}, more);
    rgbx.internal_size = rgbx.texel_size = 4; // padded texel
    qv_fmt_t opq = make_fmt("opq4", QV_FMT_UNORM, { 8, 8, 8, 8 }, {}, more | QV_FMT_CAP_BLENDABLE);
    opq.opaque = true;
    opq.texel_size = opq.texel_align = 0;
    for (int &b : opq.host_bits)
        b = 0;
    const std::vector<qv_fmt_t> fmts = {
        make_fmt("rgba8", QV_FMT_UNORM, { 8, 8, 8, 8 }),
        make_fmt("bgra8", QV_FMT_UNORM, { 8, 8, 8, 8 }, { 2, 1, 0, 3 }, more),
        make_fmt("rgb8", QV_FMT_UNORM, { 8, 8, 8 }),
        rgbx,
        opq,
    };
    recording_gpu_config cfg = recording_gpu_default_config();
    cfg.formats = fmts.data();
    cfg.num_formats = (int) fmts.size();
    qv_gpu gpu = recording_gpu_create(nullptr, cfg);
    const qv_fmt_caps none = (qv_fmt_caps) 0;
    auto find = [&](int comps, int host_bits) {
        qv_fmt f = qv_find_fmt(gpu, QV_FMT_UNORM, comps, 8, host_bits, none);
        return std::string(f ? f->name : "(none)");
    };
    // Host bits 0 accept reordered and opaque formats (sorted first here).
    EXPECT_EQ(find(4, 0), "bgra8");
    // bgra8 comes earlier but is reordered, and opq4 has no host bits, which leaves rgba8.
    EXPECT_EQ(find(4, 8), "rgba8");
    EXPECT_EQ(find(3, 0), "rgbx8");
    // rgbx8 has 8 host bits for each component and the plain order, but its 4-byte texel is wider
    // than the 3 bytes they fill, so a request for exact host bits passes over it.
    EXPECT_EQ(find(3, 8), "rgb8");
    EXPECT_EQ(find(3, 16), "(none)");
    recording_gpu_destroy(&gpu);
}

TEST(GpuInfo, InteropBlockAndModifiers)
{
    log_capture cap;
    recording_gpu_config cfg = recording_gpu_default_config();
    for (int i = 0; i < 16; i++)
        cfg.uuid[i] = (uint8_t) (0xf0 + i);
    // The four numbers are printed in hex with widths 4, 2, 2 and 1, so 0x1f shows as "1f" and 1
    // as "0001".
    cfg.pci[0] = 1;
    cfg.pci[1] = 2;
    cfg.pci[2] = 0x1f;
    cfg.pci[3] = 3;
    cfg.glsl.vulkan = true;
    qv_gpu gpu = recording_gpu_create(cap.log(), cfg);

    EXPECT_GE(cap.find("    GLSL version: 450 (vulkan)", QV_LOG_INFO), 0);
    const int start = cap.find("    External API interop:", QV_LOG_INFO);
    // Stops the test here, because start is used as an index into the captured lines below.
    ASSERT_GE(start, 0) << cap.dump();
    const std::vector<std::string> expected = {
        "    External API interop:",
        "      UUID: F0:F1:F2:F3:F4:F5:F6:F7:F8:F9:FA:FB:FC:FD:FE:FF",
        "      PCI: 0001:02:1f:3",
        "      buf export caps: 0x3f",
        "      buf import caps: 0x3f",
        "      tex export caps: 0x3f",
        "      tex import caps: 0x3f",
        "      sync export caps: 0x1",
        "      sync import caps: 0x1",
    };
    const std::vector<log_line> lines = cap.lines();
    // The lines are compared by position from start, so the block must be contiguous and in this
    // order.
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(lines[start + i].msg, expected[i]);

    const int mod0 = cap.find("        modifiers[0]: LINEAR", QV_LOG_TRACE);
    ASSERT_GE(mod0, 0);
    EXPECT_EQ(lines[mod0 + 1].msg, "        modifiers[1]: INTEL 0x1");
    // The line just before the first modifier is the row of the format that owns it, with the name
    // beginning at column 4.
    EXPECT_EQ(lines[mod0 - 1].msg.substr(4, 5), "rgba8");
    recording_gpu_destroy(&gpu);
}

} // namespace
