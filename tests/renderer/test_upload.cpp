// Plane upload on the test GPU: component layouts from masks and shifts and
// their widening to whole bytes, format finding, and the textures, buffers
// and bytes an upload produces.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/upload.h>

#include "support/test_fmt.h"
#include "support/test_gpu.h"

namespace {

// Shared by the 8-bit sampleable formats and r16. The rgba16 entry below lists a shorter set,
// without storable, blittable or host-readable, and the recreate test depends on that gap.
constexpr unsigned plain_caps = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_BLITTABLE | QV_FMT_CAP_RENDERABLE |
                                QV_FMT_CAP_HOST_READABLE | QV_FMT_CAP_STORABLE;

// A GPU with 8- and 16-bit formats of 1, 2 and 4 components and no 24-bit
// one, plus a non-sampleable r8 that sorts first and an opaque format.
struct upload_gpu {
    // Passing false for storage gives a GPU without storage buffers, which the swapped-data format
    // test uses. The format list stays the same either way, so a different result can only come
    // from the limit.
    explicit upload_gpu(bool storage = true, bool host_memory = true)
    {
        formats = {
            qv_test_plain_fmt("r8", QV_FMT_UNORM, 1, 8, plain_caps),
            qv_test_plain_fmt("rg8", QV_FMT_UNORM, 2, 8, plain_caps),
            qv_test_plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, plain_caps),
            qv_test_plain_fmt("r16", QV_FMT_UNORM, 1, 16, plain_caps),
            qv_test_plain_fmt("rgba16", QV_FMT_UNORM, 4, 16,
                              QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_RENDERABLE),
            qv_test_plain_fmt("r16u", QV_FMT_UINT, 1, 16, QV_FMT_CAP_SAMPLEABLE),
            qv_test_plain_fmt("r8_nosample", QV_FMT_UNORM, 1, 8,
                              QV_FMT_CAP_STORABLE | QV_FMT_CAP_LINEAR | QV_FMT_CAP_RENDERABLE |
                                  QV_FMT_CAP_BLENDABLE | QV_FMT_CAP_BLITTABLE |
                                  QV_FMT_CAP_HOST_READABLE | QV_FMT_CAP_READWRITE),
        };
        // Has the same type, component count and depth as r16, so the tests that expect r16 also
        // show that this entry is passed over.
        qv_fmt_t opaque = qv_test_plain_fmt("opaque16", QV_FMT_UNORM, 1, 16, QV_FMT_CAP_SAMPLEABLE);
        opaque.opaque = true;
        // An opaque format has no texel layout the host can address, so its texel size, alignment
        // and host bits are cleared after the helper has filled them in.
        opaque.texel_size = opaque.texel_align = 0;
        opaque.host_bits[0] = 0;
        formats.push_back(opaque);

        recording_gpu_config cfg = recording_gpu_default_config();
        // The pointer is taken after the last push_back, since adding an entry could move the
        // vector's storage. The vector is a member, so the array also stays valid for as long as
        // the GPU does.
        cfg.formats = formats.data();
        cfg.num_formats = (int) formats.size();
        cfg.host_memory = host_memory;
        cfg.no_timers = true; // the dispatcher drains timers until they report 0
        // A limit of zero bytes is how the config expresses that storage buffers are not
        // supported.
        if (!storage)
            cfg.limits.max_ssbo_size = 0;
        gpu = recording_gpu_create(log.log(), cfg);
    }
    ~upload_gpu()
    {
        // The texture goes before the GPU that created it. Tests that create no texture, or whose
        // upload fails, get here with tex still null. The log member outlives both calls, because
        // members are destroyed after this body.
        qv_tex_destroy(gpu, &tex);
        recording_gpu_destroy(&gpu);
    }
    qv_fmt fmt(const char *name) const { return qv_find_named_fmt(gpu, name); }

    log_capture log;
    std::vector<qv_fmt_t> formats;
    qv_gpu gpu = nullptr;
    qv_tex tex = nullptr;
};

// Taking a reference to exactly four masks lets callers pass a braced list. What is not set here
// stays zero: row_stride (tight rows), swapped, and both the pixels and buf sources, so a test has
// to add a source before it uploads.
qv_plane_data layout(const uint64_t (&mask)[4], size_t pixel_stride, int w = 4, int h = 2)
{
    qv_plane_data d = {};
    d.type = QV_FMT_UNORM;
    d.width = w;
    d.height = h;
    d.pixel_stride = pixel_stride;
    qv_plane_data_from_mask(&d, mask);
    return d;
}

// Copies a plain array so that EXPECT_EQ compares and prints the elements. Two bare arrays would
// be compared by address.
template <size_t N>
std::vector<int> vec(const int (&a)[N])
{
    return std::vector<int>(a, a + N);
}

// ---------------------------------------------------------------------------
// Layouts

TEST(PlaneLayout, MasksAndAlignment)
{
    struct layout_case {
        const char *what;
        // Indexed by channel, with bit 0 the lowest bit of the pixel. The order of the masks is
        // therefore independent of the order in memory.
        uint64_t mask[4];
        size_t pixel_stride;
        // Listed from the lowest bits up: size and pad describe the component at that place, pad
        // being the unused bits just below it, and map names the channel stored there. BGR24 has
        // channel 2 in the lowest byte, hence map 2, 1, 0. With masks 0xFFF and 0xFFF0000 the
        // first component ends at bit 12 and the second starts at bit 16, so the second pad is 4.
        // Unused entries are 0.
        int size[4], pad[4], map[4];    // after qv_plane_data_from_mask
        bool aligned;
        // Given as sample depth, color depth and shift. Mask 0xFFC0 has ten bits above six empty
        // ones, so it reads 16, 10, 6, while 0x3FF reads 16, 10, 0. For 10:10:10:2 the two-bit
        // channel does not count and the result is 10, 10, 0. Rows that cannot be aligned expect
        // zeros.
        qv_bit_encoding bits;
        // Widening takes neighbouring padding into the component: size 10 with pad 6 becomes size
        // 16 with pad 0. Padding of a whole byte is not absorbed, so the XRGB row keeps its
        // leading pad of 8.
        int aligned_size[4], aligned_pad[4]; // after a successful alignment
    } cases[] = {
        { "BGR24", { 0xFF0000, 0xFF00, 0xFF, 0 }, 3,
          { 8, 8, 8, 0 }, { 0, 0, 0, 0 }, { 2, 1, 0, 0 },
          true, { 8, 8, 0 }, { 8, 8, 8, 0 }, { 0, 0, 0, 0 } },
        { "10:10:10:2", { 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000 }, 4,
          { 10, 10, 10, 2 }, { 0, 0, 0, 0 }, { 0, 1, 2, 3 },
          true, { 10, 10, 0 }, { 10, 10, 10, 2 }, { 0, 0, 0, 0 } },
        { "10 in 16, high bits", { 0xFFC0, 0, 0, 0 }, 2,
          { 10, 0, 0, 0 }, { 6, 0, 0, 0 }, { 0, 0, 0, 0 },
          true, { 16, 10, 6 }, { 16, 0, 0, 0 }, { 0, 0, 0, 0 } },
        { "10 in 16, low bits", { 0x3FF, 0, 0, 0 }, 2,
          { 10, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 },
          true, { 16, 10, 0 }, { 16, 0, 0, 0 }, { 0, 0, 0, 0 } },
        { "two 10 in 16, high bits", { 0xFFC0, 0xFFC00000, 0, 0 }, 4,
          { 10, 10, 0, 0 }, { 6, 6, 0, 0 }, { 0, 1, 0, 0 },
          true, { 16, 10, 6 }, { 16, 16, 0, 0 }, { 0, 0, 0, 0 } },
        { "two 12 in 16, low bits", { 0xFFF, 0xFFF0000, 0, 0 }, 4,
          { 12, 12, 0, 0 }, { 0, 4, 0, 0 }, { 0, 1, 0, 0 },
          true, { 16, 12, 0 }, { 16, 16, 0, 0 }, { 0, 0, 0, 0 } },
        { "XRGB with leading padding", { 0xFF00, 0xFF0000, 0xFF000000, 0 }, 4,
          { 8, 8, 8, 0 }, { 8, 0, 0, 0 }, { 0, 1, 2, 0 },
          true, { 8, 8, 0 }, { 8, 8, 8, 0 }, { 8, 0, 0, 0 } },
        { "alpha first, byte aligned", { 0xFF00, 0xFF0000, 0xFF000000, 0xFF }, 4,
          { 8, 8, 8, 8 }, { 0, 0, 0, 0 }, { 3, 0, 1, 2 },
          true, { 8, 8, 0 }, { 8, 8, 8, 8 }, { 0, 0, 0, 0 } },
        { "5:6:5", { 0xF800, 0x7E0, 0x1F, 0 }, 2,
          { 5, 6, 5, 0 }, { 0, 0, 0, 0 }, { 2, 1, 0, 0 }, false, {}, {}, {} },
        { "10 in 16 with a 1-byte pixel stride", { 0x3FF, 0, 0, 0 }, 1,
          { 10, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, false, {}, {}, {} },
        { "full 64-bit mask", { ~UINT64_C(0), 0, 0, 0 }, 8,
          { 64, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 },
          true, { 64, 64, 0 }, { 64, 0, 0, 0 }, { 0, 0, 0, 0 } },
        // Caller errors leave no components behind.
        { "mask with a hole", { 0xF0F, 0xF0, 0, 0 }, 2,
          { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, false, {}, {}, {} },
        { "overlapping masks", { 0xFF, 0xFF0, 0, 0 }, 2,
          { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, false, {}, {}, {} },
    };

    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_plane_data d = layout(c.mask, c.pixel_stride);
        EXPECT_EQ(vec(d.component_size), vec(c.size));
        EXPECT_EQ(vec(d.component_pad), vec(c.pad));
        EXPECT_EQ(vec(d.component_map), vec(c.map));

        // The snapshot is what the failure branch compares against, so it has to be taken before
        // the alignment call.
        const qv_plane_data before = d;
        // The 99s cannot pass for a result. Failing rows expect zeros, so the call has to write
        // the encoding even when it refuses the layout.
        qv_bit_encoding bits = { 99, 99, 99 };
        ASSERT_EQ(qv_plane_data_align(&d, &bits), c.aligned);
        EXPECT_EQ(bits.sample_depth, c.bits.sample_depth);
        EXPECT_EQ(bits.color_depth, c.bits.color_depth);
        EXPECT_EQ(bits.bit_shift, c.bits.bit_shift);
        if (c.aligned) {
            EXPECT_EQ(vec(d.component_size), vec(c.aligned_size));
            EXPECT_EQ(vec(d.component_pad), vec(c.aligned_pad));
            // Widening changes sizes and padding but not which channel sits where, so the map from
            // the masks still holds.
            EXPECT_EQ(vec(d.component_map), vec(c.map));
            // This call also shows that the encoding output is optional.
            EXPECT_TRUE(qv_plane_data_align(&d, nullptr)); // aligned data stays aligned
        } else {
            EXPECT_EQ(memcmp(&d, &before, sizeof(d)), 0); // unchanged on failure
        }
    }
}

TEST(PlaneLayout, ComponentsFromSizesAndShifts)
{
    struct comps_case {
        const char *what;
        // Both are indexed by channel, and shift is the bit position of the channel's lowest bit.
        // A channel of size 0 is absent whatever its shift says.
        int size[4], shift[4];
        // Components come out sorted by shift. For sizes 4 and 4 at shifts 4 and 12, the first has
        // 4 unused bits below it and ends at bit 8, so the second has 12 - 8 = 4 as well. In the
        // empty-channel row, channel 3 shares shift 0 with two absent channels and still comes
        // first. In the last row, 0x7FFFFFF8 + 8 is one more than a 32-bit int can hold.
        int out_size[4], out_pad[4], out_map[4];
    } cases[] = {
        { "RGB in order", { 8, 8, 8, 0 }, { 0, 8, 16, 0 },
          { 8, 8, 8, 0 }, { 0, 0, 0, 0 }, { 0, 1, 2, 0 } },
        { "BGRA", { 8, 8, 8, 8 }, { 16, 8, 0, 24 },
          { 8, 8, 8, 8 }, { 0, 0, 0, 0 }, { 2, 1, 0, 3 } },
        { "gaps become padding", { 4, 0, 4, 0 }, { 4, 0, 12, 0 },
          { 4, 4, 0, 0 }, { 4, 4, 0, 0 }, { 0, 2, 0, 0 } },
        { "empty channels sort last", { 0, 16, 0, 16 }, { 0, 16, 0, 0 },
          { 16, 16, 0, 0 }, { 0, 0, 0, 0 }, { 3, 1, 0, 0 } },
        { "overlap", { 8, 8, 0, 0 }, { 0, 4, 0, 0 },
          { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
        { "same position", { 8, 8, 0, 0 }, { 8, 8, 0, 0 },
          { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
        { "negative size", { -8, 8, 0, 0 }, { 0, 8, 0, 0 },
          { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
        { "negative shift", { 8, 0, 0, 0 }, { -1, 0, 0, 0 },
          { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
        { "position past any texel", { 8, 0, 0, 0 }, { 0x7FFFFFF8, 0, 0, 0 },
          { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
    };
    for (const comps_case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_plane_data d = {};
        for (int i = 0; i < 4; i++) { // stale values must not survive
            d.component_size[i] = 7;
            d.component_pad[i] = 7;
            d.component_map[i] = 7;
        }
        // Overlaps and negative or oversized positions are recognised here by the cleared arrays:
        // all twelve entries must read 0 instead of the 7s set above.
        qv_plane_data_from_comps(&d, c.size, c.shift);
        EXPECT_EQ(vec(d.component_size), vec(c.out_size));
        EXPECT_EQ(vec(d.component_pad), vec(c.out_pad));
        EXPECT_EQ(vec(d.component_map), vec(c.out_map));
    }
}

// Hand-filled layouts that no widening can make sense of are refused.
TEST(PlaneLayout, AlignRefusesInvalidData)
{
    // Starts nonzero so that the zero checked after the null call proves that the encoding was
    // reset.
    qv_bit_encoding bits = { 1, 1, 1 };
    EXPECT_FALSE(qv_plane_data_align(nullptr, &bits));
    EXPECT_EQ(bits.sample_depth, 0);

    // With all sizes zero there is no component to widen, which counts as a refusal and not as
    // trivially aligned data.
    qv_plane_data none = {};
    EXPECT_FALSE(qv_plane_data_align(&none, &bits));

    // The size is a good one, so the negative padding is the odd value here. Summed unchecked, it
    // would place the component below bit 0.
    qv_plane_data neg = {};
    neg.component_size[0] = 8;
    neg.component_pad[0] = -4;
    EXPECT_FALSE(qv_plane_data_align(&neg, &bits));

    // Size plus padding is 2^32 - 2, well beyond a 32-bit int, so adding the two as ints would
    // overflow.
    qv_plane_data huge = {};
    huge.component_size[0] = 0x7FFFFFFF;
    huge.component_pad[0] = 0x7FFFFFFF;
    EXPECT_FALSE(qv_plane_data_align(&huge, &bits));
}

// ---------------------------------------------------------------------------
// Format finding

std::string misalignment(const char *fmt, size_t stride, size_t texel)
{
    // Builds the complete message because the tests look it up with its log level. A change to the
    // logged wording has to be repeated here.
    return "Rejecting texture format '" + std::string(fmt) +
           "' due to misalignment: Row stride " + std::to_string(stride) +
           " is not a clean multiple of texel size " + std::to_string(texel) +
           "! This is likely an API usage bug.";
}

TEST(PlaneFormat, PicksTheFirstMatchingFormat)
{
    upload_gpu g;
    struct fmt_case {
        const char *what;
        uint64_t mask[4];
        // The pixel stride takes part in the choice along with the components: an 8-bit channel in
        // a 1-byte pixel finds r8, and in a 2-byte pixel it finds rg8 with the second component
        // unused. Strides of 3 and 5 match no texel size in the list.
        size_t pixel_stride;
        bool align;
        const char *fmt; // NULL: none
        // Gives the channel for each component of the format found, with -1 where the component
        // holds padding. XRGB has its padding in the lowest byte, so rgba8 reports -1, 0, 1, 2.
        // Unlike component_map, unused places are -1 here and not 0.
        int map[4];
    } cases[] = {
        { "R8", { 0xFF, 0, 0, 0 }, 1, false, "r8", { 0, -1, -1, -1 } },
        { "RGBA8", { 0xFF, 0xFF00, 0xFF0000, 0xFF000000 }, 4, false, "rgba8", { 0, 1, 2, 3 } },
        { "BGRX in 4 bytes", { 0xFF0000, 0xFF00, 0xFF, 0 }, 4, false, "rgba8", { 2, 1, 0, -1 } },
        { "XRGB: padding takes a whole component", { 0xFF00, 0xFF0000, 0xFF000000, 0 }, 4,
          false, "rgba8", { -1, 0, 1, 2 } },
        { "GR8", { 0xFF00, 0xFF, 0, 0 }, 2, false, "rg8", { 1, 0, -1, -1 } },
        { "3-byte RGB without 24-bit formats", { 0xFF, 0xFF00, 0xFF0000, 0 }, 3, false,
          nullptr, {} },
        { "10 in 16, not widened", { 0xFFC0, 0, 0, 0 }, 2, false, nullptr, {} },
        { "10 in 16, widened", { 0xFFC0, 0, 0, 0 }, 2, true, "r16", { 0, -1, -1, -1 } },
        { "RGBA16", { 0xFFFF, 0xFFFF0000, 0xFFFF00000000, 0xFFFF000000000000 },
          8, false, "rgba16", { 0, 1, 2, 3 } },
        { "5:6:5", { 0xF800, 0x7E0, 0x1F, 0 }, 2, false, nullptr, {} },
        { "R8 in a 2-byte pixel", { 0xFF, 0, 0, 0 }, 2, false, "rg8", { 0, -1, -1, -1 } },
        { "pixel stride of no format", { 0xFF, 0, 0, 0 }, 5, false, nullptr, {} },
        { "invalid masks", { 0xF0F, 0, 0, 0 }, 2, false, nullptr, {} },
    };
    for (const fmt_case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_plane_data d = layout(c.mask, c.pixel_stride);
        if (c.align) {
            // The finder does not widen by itself. Ten bits with six of padding match nothing, but
            // after this call the component is a plain 16 bits and r16 fits.
            ASSERT_TRUE(qv_plane_data_align(&d, nullptr));
        }
        // The 7s show whether the map gets written. When nothing is found, all four entries must
        // become -1.
        int map[4] = { 7, 7, 7, 7 };
        qv_fmt found = qv_plane_find_fmt(g.gpu, map, &d);
        if (!c.fmt) {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(vec(map), std::vector<int>({ -1, -1, -1, -1 }));
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found, g.fmt(c.fmt));
        EXPECT_EQ(vec(map), vec(c.map));
        // The map output is optional and leaving it out must not change the choice.
        EXPECT_EQ(qv_plane_find_fmt(g.gpu, nullptr, &d), found);
    }
    // All the rows above leave the row stride at 0, so neither a match nor a miss may be put down
    // to misalignment.
    EXPECT_EQ(g.log.find_part("Rejecting"), -1) << g.log.dump();
}

TEST(PlaneFormat, TypeAndStorageBuffersDecide)
{
    upload_gpu g;
    qv_plane_data d = layout({ 0xFFFF, 0, 0, 0 }, 2);
    // Masks and pixel stride stay the same through this test, so the type alone moves the result
    // from r16u to no format at all.
    d.type = QV_FMT_UINT;
    qv_fmt f = qv_plane_find_fmt(g.gpu, nullptr, &d);
    ASSERT_TRUE(f);
    EXPECT_EQ(f, g.fmt("r16u"));
    d.type = QV_FMT_SNORM;
    EXPECT_EQ(qv_plane_find_fmt(g.gpu, nullptr, &d), nullptr);

    // Swapped data needs storage buffers for the swap.
    d.type = QV_FMT_UNORM;
    d.swapped = true;
    f = qv_plane_find_fmt(g.gpu, nullptr, &d);
    ASSERT_TRUE(f);
    EXPECT_EQ(f, g.fmt("r16"));
    upload_gpu no_ssbo(false);
    int map[4] = { 7, 7, 7, 7 };
    // The GPU has the same r16, so the format itself is not the obstacle. This kind of refusal
    // must reset the map as well.
    EXPECT_EQ(qv_plane_find_fmt(no_ssbo.gpu, map, &d), nullptr);
    EXPECT_EQ(vec(map), std::vector<int>({ -1, -1, -1, -1 }));
    d.swapped = false;
    // Once the data is in native order the same GPU accepts it, which ties the refusal above to
    // the swap.
    EXPECT_NE(qv_plane_find_fmt(no_ssbo.gpu, nullptr, &d), nullptr);
}

TEST(PlaneFormat, MisalignedRowStrideIsRejectedWithAWarning)
{
    upload_gpu g;
    const int w = 5;
    qv_plane_data d = layout({ 0xFF, 0xFF00, 0xFF0000, 0xFF000000 }, 4, w);
    // Rows are 5 * 4 = 20 bytes long, and a stride of 21 puts the second row in the middle of a
    // texel.
    d.row_stride = 4 * w + 1;
    EXPECT_EQ(qv_plane_find_fmt(g.gpu, nullptr, &d), nullptr);
    EXPECT_GE(g.log.find(misalignment("rgba8", 4 * w + 1, 4), QV_LOG_WARN), 0) << g.log.dump();
    // The finder itself only warns. The error comes from the upload, as the end of this test
    // shows.
    EXPECT_EQ(g.log.count_level(QV_LOG_ERROR), 0);

    g.log.clear();
    // A stride of 28 is seven whole texels, so padded rows are fine as long as the padding is a
    // multiple of the texel size.
    d.row_stride = 4 * w + 8;
    qv_fmt f = qv_plane_find_fmt(g.gpu, nullptr, &d);
    ASSERT_TRUE(f);
    EXPECT_EQ(f, g.fmt("rgba8"));
    EXPECT_EQ(g.log.count_level(QV_LOG_WARN), 0);

    // The upload fails with its own error after the warning.
    d.row_stride = 4 * w + 1;
    // Two rows at the full stride of 21, so 42 bytes. The source is complete and the stride is the
    // only thing left to object to.
    std::vector<uint8_t> px(d.row_stride * 2);
    d.pixels = px.data();
    EXPECT_FALSE(qv_upload_plane(g.gpu, nullptr, &g.tex, &d));
    EXPECT_GE(g.log.find(misalignment("rgba8", 4 * w + 1, 4), QV_LOG_WARN), 0);
    EXPECT_GE(g.log.find("Failed picking any compatible texture format for a plane!",
                         QV_LOG_ERROR), 0);
    // A failed format search must leave the caller's texture handle as it was.
    EXPECT_EQ(g.tex, nullptr);
}

TEST(PlaneFormat, InvalidLayoutsAreLoggedErrors)
{
    upload_gpu g;
    // The type and pixel stride are filled in, so the missing components are the reason for the
    // error.
    qv_plane_data none = {};
    none.type = QV_FMT_UNORM;
    none.pixel_stride = 1;
    EXPECT_EQ(qv_plane_find_fmt(g.gpu, nullptr, &none), nullptr);
    EXPECT_GE(g.log.find_part("no components"), 0) << g.log.dump();

    g.log.clear();
    qv_plane_data bad_map = layout({ 0xFF, 0, 0, 0 }, 1);
    // Channels are numbered 0 to 3, which makes 4 the first value out of range.
    bad_map.component_map[0] = 4;
    EXPECT_EQ(qv_plane_find_fmt(g.gpu, nullptr, &bad_map), nullptr);
    EXPECT_GE(g.log.find_part("invalid channel 4"), 0) << g.log.dump();

    g.log.clear();
    qv_plane_data neg = layout({ 0xFF, 0, 0, 0 }, 1);
    // The masks gave a valid 8-bit layout, and the padding is spoiled afterwards because layout()
    // would not produce a negative one.
    neg.component_pad[0] = -8;
    EXPECT_EQ(qv_plane_find_fmt(g.gpu, nullptr, &neg), nullptr);
    EXPECT_GE(g.log.find_part("invalid size"), 0) << g.log.dump();

    // A missing GPU or missing data gives no format. With no GPU there is also no log to write to.
    EXPECT_EQ(qv_plane_find_fmt(nullptr, nullptr, &neg), nullptr);
    EXPECT_EQ(qv_plane_find_fmt(g.gpu, nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Uploads

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // Neighbouring bytes differ by 7, and since 7 is odd the values repeat only after 256 bytes.
    // Data that lands a few bytes off therefore shows up in a comparison. Seed 3 starts 3, 10, 17.
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t) (seed + i * 7);
    return v;
}

// The texture's rows as they must look after an upload from rows of
// `stride` bytes.
std::vector<uint8_t> packed_rows(const uint8_t *src, size_t row, size_t stride, int h)
{
    std::vector<uint8_t> out;
    // Takes the first `row` bytes of each row and skips the rest of the stride. The last row needs
    // no padding behind it, so src must hold (h - 1) * stride + row bytes.
    for (int y = 0; y < h; y++)
        out.insert(out.end(), src + y * stride, src + y * stride + row);
    return out;
}

std::vector<uint8_t> tex_bytes(qv_tex tex)
{
    // The test GPU's texture memory is read as rows without gaps, so width times height times
    // texel size covers a 2D texture.
    const size_t n = (size_t) tex->params.w * (size_t) tex->params.h *
                     tex->params.format->texel_size;
    const uint8_t *mem = recording_gpu_tex_mem(tex);
    return std::vector<uint8_t>(mem, mem + n);
}

void count_call(void *priv)
{
    // The uploads pass the address of an int as priv, and it must still exist when the callback
    // runs.
    ++*static_cast<int *>(priv);
}

TEST(PlaneUpload, HostRowsArriveExactly)
{
    upload_gpu g;
    const int w = 5, h = 3;
    // Strides of 20 and 32 bytes. Both passes use the same g.tex, so the second one starts with
    // the texture left by the first.
    for (size_t stride : { (size_t) 4 * w, (size_t) 4 * w + 12 }) {
        SCOPED_TRACE(stride);
        qv_plane_data d = layout({ 0xFF0000, 0xFF00, 0xFF, 0xFF000000 }, 4, w, h);
        // A row stride of 0 means tightly packed rows, so the 20-byte pass covers the default and
        // the 32-byte pass an explicit stride.
        d.row_stride = stride == 4 * w ? 0 : stride;
        std::vector<uint8_t> px = pattern(stride * h, 3);
        d.pixels = px.data();
        int called = 0;
        d.callback = count_call;
        d.priv = &called;

        qv_plane plane = {};
        // Set beforehand to check that the upload fills in only the texture and the component
        // fields of a plane and keeps the rest.
        plane.shift_x = 0.25f;
        plane.flipped = true;
        ASSERT_TRUE(qv_upload_plane(g.gpu, &plane, &g.tex, &d)) << g.log.dump();
        ASSERT_TRUE(g.tex);
        EXPECT_EQ(g.tex->params.format, g.fmt("rgba8"));
        EXPECT_EQ(g.tex->params.w, w);
        EXPECT_EQ(g.tex->params.h, h);
        EXPECT_TRUE(g.tex->params.sampleable);
        EXPECT_TRUE(g.tex->params.host_writable);
        EXPECT_TRUE(g.tex->params.blit_src);
        // The format could be rendered to, but a plain upload does not ask for that. The recreate
        // test expects the opposite.
        EXPECT_FALSE(g.tex->params.renderable);
        // The tag is compared as literal text, so a change to the tag given to the texture has to
        // be made here too.
        EXPECT_STREQ(g.tex->params.debug_tag, "../src/src/utils/upload:252");

        EXPECT_EQ(plane.texture, g.tex);
        EXPECT_EQ(plane.components, 4);
        EXPECT_EQ(vec(plane.component_mapping), std::vector<int>({ 2, 1, 0, 3 }));
        EXPECT_EQ(plane.shift_x, 0.25f); // untouched fields stay
        EXPECT_TRUE(plane.flipped);

        // Finishes the GPU's outstanding work first, so that the callback count and the texture
        // bytes are read in their final state.
        recording_gpu_complete(g.gpu);
        EXPECT_EQ(called, 1);
        EXPECT_EQ(tex_bytes(g.tex), packed_rows(px.data(), 4 * w, stride, h));
    }
    EXPECT_EQ(g.log.count_level(QV_LOG_ERROR), 0) << g.log.dump();
}

TEST(PlaneUpload, FromABufferAtAnOffset)
{
    upload_gpu g;
    const int w = 3, h = 2;
    std::vector<uint8_t> bytes = pattern(64, 11);
    qv_buf_params bp = {};
    bp.size = bytes.size();
    bp.initial_data = bytes.data();
    qv_buf buf = qv_buf_create(g.gpu, &bp);
    ASSERT_TRUE(buf);

    qv_plane_data d = layout({ 0xFF, 0xFF00, 0, 0 }, 2, w, h);
    d.row_stride = 8;
    d.buf = buf;
    // Rows are 3 * 2 = 6 bytes at a stride of 8, so the upload reads bytes 6 to 11 and 14 to 19 of
    // the buffer. Ignoring either the offset or the stride would give other bytes.
    d.buf_offset = 6;
    qv_plane plane = {};
    ASSERT_TRUE(qv_upload_plane(g.gpu, &plane, &g.tex, &d)) << g.log.dump();
    EXPECT_EQ(plane.components, 2);
    EXPECT_EQ(vec(plane.component_mapping), std::vector<int>({ 0, 1, -1, -1 }));
    recording_gpu_complete(g.gpu);
    EXPECT_EQ(tex_bytes(g.tex), packed_rows(bytes.data() + 6, 2 * w, 8, h));
    // The buffer belongs to the test and not to the fixture, so it must go before g destroys the
    // GPU.
    qv_buf_destroy(g.gpu, &buf);
}

TEST(PlaneUpload, NeedsExactlyOneSource)
{
    upload_gpu g;
    uint8_t px[16] = {};
    qv_buf_params bp = {};
    bp.size = 16;
    qv_buf buf = qv_buf_create(g.gpu, &bp);
    ASSERT_TRUE(buf);

    qv_plane_data d = layout({ 0xFF, 0, 0, 0 }, 1, 4, 4);
    // Neither pixels nor a buffer is set yet. The next attempt sets both, and each mistake must
    // add exactly one error, which is why the counts run 1, then 2.
    EXPECT_FALSE(qv_upload_plane(g.gpu, nullptr, &g.tex, &d));
    EXPECT_EQ(g.log.count_level(QV_LOG_ERROR), 1) << g.log.dump();
    d.pixels = px;
    d.buf = buf;
    EXPECT_FALSE(qv_upload_plane(g.gpu, nullptr, &g.tex, &d));
    EXPECT_EQ(g.log.count_level(QV_LOG_ERROR), 2) << g.log.dump();
    EXPECT_EQ(g.tex, nullptr);
    // Without a place for the texture, or without any data, the call has nothing to work on and
    // returns false.
    EXPECT_FALSE(qv_upload_plane(g.gpu, nullptr, nullptr, &d));
    EXPECT_FALSE(qv_upload_plane(g.gpu, nullptr, &g.tex, nullptr));
    qv_buf_destroy(g.gpu, &buf);
}

TEST(PlaneUpload, TextureFailureIsReported)
{
    upload_gpu g;
    uint8_t px[4] = {};
    qv_plane_data d = layout({ 0xFF, 0, 0, 0 }, 1, 4, 1);
    // The pixel array holds only 4 bytes, so the upload has to fail on the texture before it reads
    // a row of 4096.
    d.width = 4096; // beyond the test GPU's 1024
    d.pixels = px;
    EXPECT_FALSE(qv_upload_plane(g.gpu, nullptr, &g.tex, &d));
    EXPECT_GE(g.log.find("Failed initializing plane texture!", QV_LOG_ERROR), 0) << g.log.dump();
    g.log.clear();
    // Creating a plane without uploading reports a texture failure with the same message.
    EXPECT_FALSE(qv_recreate_plane(g.gpu, nullptr, &g.tex, &d));
    EXPECT_GE(g.log.find("Failed initializing plane texture!", QV_LOG_ERROR), 0) << g.log.dump();
}

// Records the storage buffers of the swap pass as it runs.
struct swap_watch : test_gpu_hooks {
    void pass_ran(qv_gpu gpu, int index, const qv_pass_params &pass,
                  const qv_pass_run_params &params) override
    {
        runs++;
        // Each run replaces the last one's records, so the vectors describe the most recent pass
        // while runs keeps the total.
        bufs.clear();
        contents.clear();
        for (int i = 0; i < pass.num_descriptors; i++) {
            // Treats each binding as a buffer, which holds for the swap pass. A pass that binds
            // textures could not be watched this way.
            qv_buf b = static_cast<qv_buf>(params.desc_bindings[i].object);
            bufs.push_back(b);
            const uint8_t *mem = recording_gpu_buf_mem(b);
            // The bytes are copied while the pass runs, because the buffer may be changed or
            // released before the test looks at them. Later only the handles are compared.
            contents.emplace_back(mem, mem + b->params.size);
        }
    }
    int runs = 0;
    std::vector<qv_buf> bufs;
    std::vector<std::vector<uint8_t>> contents;
};

// The host pixels are exactly the transfer's bytes: the rounded swap buffer
// must not read past them (ASan checks the heap block), and holds them
// followed by zeros.
TEST(PlaneUpload, SwappedHostDataReadsOnlyItsPixels)
{
    struct swap_case {
        int w, h;
        // With 2-byte texels these give transfers of 6, 22, 24 and 16 bytes, rounded to 8, 24, 24
        // and 16, so sizes with and without zero padding are both covered.
        size_t stride; // 0: tight
    } cases[] = { { 3, 1, 0 }, { 3, 3, 8 }, { 5, 2, 14 }, { 4, 2, 0 } };

    for (const swap_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
        upload_gpu g;
        swap_watch watch;
        recording_gpu_set_hooks(g.gpu, &watch);
        const size_t row = 2 * (size_t) c.w;
        const size_t stride = c.stride ? c.stride : row;
        // The last row counts only its pixels, not its padding. For 3x3 at stride 8 that is 2 * 8
        // + 6 = 22 bytes.
        const size_t xfer = (c.h - 1) * stride + row;
        // Rounds up to a multiple of 4: (6 + 3) & ~3 is 8, while 24 stays 24.
        const size_t rounded = (xfer + 3) & ~(size_t) 3;

        // The block is exactly as long as the transfer. A std::vector might reserve more room and
        // hide a read past the end.
        std::unique_ptr<uint8_t[]> px(new uint8_t[xfer]);
        const std::vector<uint8_t> src = pattern(xfer, 5);
        memcpy(px.get(), src.data(), xfer);

        qv_plane_data d = layout({ 0xFFFF, 0, 0, 0 }, 2, c.w, c.h);
        d.row_stride = c.stride;
        d.swapped = true;
        d.pixels = px.get();
        ASSERT_TRUE(qv_upload_plane(g.gpu, nullptr, &g.tex, &d)) << g.log.dump();

        const test_gpu_records &rec = recording_gpu_records(g.gpu);
        // Host data needs a single buffer, filled with the pixels and then swapped in place.
        ASSERT_EQ(rec.buf_creates.size(), 1u);
        const qv_buf_params &bp = rec.buf_creates[0];
        EXPECT_EQ(bp.size, rounded);
        EXPECT_TRUE(bp.storable);
        EXPECT_STREQ(bp.debug_tag, "../src/src/utils/upload:293");

        // Swapped in place: one read-write buffer holding the pixels and
        // zero padding.
        ASSERT_EQ(watch.runs, 1);
        ASSERT_EQ(watch.bufs.size(), 1u);
        std::vector<uint8_t> want = src;
        want.resize(rounded, 0);
        EXPECT_EQ(watch.contents[0], want);

        // The texture is filled from that buffer at offset 0 (the test GPU
        // runs no shaders, so the bytes arrive unswapped).
        const qv_tex_transfer_params last = recording_gpu_last_transfer(g.gpu);
        EXPECT_EQ(last.buf, watch.bufs[0]);
        EXPECT_EQ(last.buf_offset, 0u);
        EXPECT_EQ(last.ptr, nullptr);
        // For tight rows the source says 0, but the transfer must carry the real row length in
        // bytes.
        EXPECT_EQ(last.row_pitch, stride);
        recording_gpu_complete(g.gpu);
        EXPECT_EQ(tex_bytes(g.tex), packed_rows(src.data(), row, stride, c.h));
        EXPECT_EQ(g.log.count_level(QV_LOG_ERROR), 0) << g.log.dump();
        // watch is declared after g and so is destroyed first. Detaching it keeps the GPU from
        // holding a dangling hook pointer during its own teardown.
        recording_gpu_set_hooks(g.gpu, nullptr);
    }
}

TEST(PlaneUpload, SwappedBufferDataTakesTheDirectOrTheDoubleSlowPath)
{
    const char *slow = "Double-slow path! qv_buf_copy -> qv_buf_copy_swap...";
    struct path_case {
        const char *what;
        bool storable;
        size_t offset;
        size_t buf_size;
        // The caller's buffer can be bound directly if it is storable, its offset is a multiple of
        // 4 and the rounded size fits behind that offset. For 3x1 that means 8 + 8 = 16 of 64
        // bytes in the first row, whereas the last row has 14 - 8 = 6 where 8 are needed. Failing
        // one condition is enough to force the copy.
        bool direct;
    } cases[] = {
        { "storable, aligned", true, 8, 64, true },
        { "unaligned offset", true, 6, 64, false },
        { "not storable", false, 8, 64, false },
        // 3x1 of 16 bits: 6 bytes, rounded to 8, but only 6 past the offset.
        { "short of the rounded size", true, 8, 14, false },
    };
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.what);
        upload_gpu g;
        swap_watch watch;
        recording_gpu_set_hooks(g.gpu, &watch);
        std::vector<uint8_t> bytes = pattern(c.buf_size, 9);
        qv_buf_params bp = {};
        bp.size = c.buf_size;
        bp.storable = c.storable;
        bp.initial_data = bytes.data();
        qv_buf buf = qv_buf_create(g.gpu, &bp);
        ASSERT_TRUE(buf);
        // Drops the records of creating the source buffer, so the calls examined below belong to
        // the upload.
        recording_gpu_clear(g.gpu);

        qv_plane_data d = layout({ 0xFFFF, 0, 0, 0 }, 2, 3, 1);
        d.swapped = true;
        d.buf = buf;
        d.buf_offset = c.offset;
        ASSERT_TRUE(qv_upload_plane(g.gpu, nullptr, &g.tex, &d)) << g.log.dump();

        const std::vector<std::string> calls = recording_gpu_calls(g.gpu);
        const bool copied = std::find(calls.begin(), calls.end(), "buf_copy") != calls.end();
        EXPECT_EQ(copied, !c.direct);
        EXPECT_EQ(g.log.find(slow, QV_LOG_TRACE) >= 0, !c.direct) << g.log.dump();
        ASSERT_EQ(watch.runs, 1);
        if (c.direct) {
            // The direct path binds two buffers, the caller's as the source and a new one for the
            // result, so the caller's data is not swapped in place.
            ASSERT_EQ(watch.bufs.size(), 2u);
            EXPECT_EQ(watch.bufs[0], buf);
        } else {
            // The copy landed in the new buffer first, then swapped in place.
            ASSERT_EQ(watch.bufs.size(), 1u);
            EXPECT_NE(watch.bufs[0], buf);
            // Only the 6 bytes of pixels are compared, as the buffer itself is rounded up to 8.
            EXPECT_TRUE(std::equal(bytes.begin() + c.offset, bytes.begin() + c.offset + 6,
                                   watch.contents[0].begin()));
        }
        // The source offset is used up by the copy or the swap. On both paths the pixels start at
        // byte 0 of the new buffer.
        EXPECT_EQ(recording_gpu_last_transfer(g.gpu).buf_offset, 0u);
        EXPECT_EQ(g.log.count_level(QV_LOG_ERROR), 0) << g.log.dump();
        recording_gpu_set_hooks(g.gpu, nullptr);
        qv_buf_destroy(g.gpu, &buf);
    }
}

TEST(PlaneUpload, SwappedBufferTooShortIsRefused)
{
    upload_gpu g;
    qv_buf_params bp = {};
    bp.size = 12;
    bp.storable = true;
    qv_buf buf = qv_buf_create(g.gpu, &bp);
    ASSERT_TRUE(buf);
    // The buffer has 12 bytes. Offset 8 leaves 4 of the 6 needed, and offset 16 lies past the end,
    // where computing 12 - 16 in size_t would wrap to a huge remainder.
    for (size_t offset : { (size_t) 8, (size_t) 16 }) {
        SCOPED_TRACE(offset);
        g.log.clear();
        recording_gpu_clear(g.gpu);
        qv_plane_data d = layout({ 0xFFFF, 0, 0, 0 }, 2, 3, 1); // 6 bytes
        d.swapped = true;
        d.buf = buf;
        d.buf_offset = offset;
        EXPECT_FALSE(qv_upload_plane(g.gpu, nullptr, &g.tex, &d));
        EXPECT_EQ(g.log.count_level(QV_LOG_ERROR), 1) << g.log.dump();
        const std::vector<std::string> calls = recording_gpu_calls(g.gpu);
        // The refusal must come before any GPU work, so neither the swap pass nor a texture upload
        // may have been recorded.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "pass_run"), 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "tex_upload"), 0);
    }
    qv_buf_destroy(g.gpu, &buf);
}

// 8-bit words cannot be byte-swapped: the swap refuses them, the buffer goes.
TEST(PlaneUpload, FailedSwapIsReported)
{
    upload_gpu g;
    uint8_t px[8] = {};
    qv_plane_data d = layout({ 0xFF, 0, 0, 0 }, 1, 8, 1);
    d.swapped = true;
    d.pixels = px;
    EXPECT_FALSE(qv_upload_plane(g.gpu, nullptr, &g.tex, &d));
    EXPECT_GE(g.log.find("Failed swapping endianness!", QV_LOG_ERROR), 0) << g.log.dump();
    // The buffer made for the swap must be released on the failure path too, leaving none alive.
    EXPECT_EQ(recording_gpu_records(g.gpu).live_bufs, 0);
}

TEST(PlaneRecreate, RenderableTextureWithoutTransfer)
{
    upload_gpu g;
    // No pixels and no buffer are set, since recreating a plane needs only its layout and size.
    qv_plane_data d = layout({ 0xFF, 0xFF00, 0xFF0000, 0xFF000000 }, 4, 6, 2);
    qv_plane plane = {};
    recording_gpu_clear(g.gpu);
    ASSERT_TRUE(qv_recreate_plane(g.gpu, &plane, &g.tex, &d)) << g.log.dump();
    EXPECT_TRUE(g.tex->params.renderable);
    EXPECT_TRUE(g.tex->params.storable);
    EXPECT_TRUE(g.tex->params.blit_dst);
    // Readable but not writable by the host: the texture is meant to be rendered to, so no upload
    // into it is prepared.
    EXPECT_TRUE(g.tex->params.host_readable);
    EXPECT_FALSE(g.tex->params.host_writable);
    EXPECT_STREQ(g.tex->params.debug_tag, "../src/src/utils/upload:364");
    EXPECT_EQ(plane.texture, g.tex);
    EXPECT_EQ(plane.components, 4);
    const std::vector<std::string> calls = recording_gpu_calls(g.gpu);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "tex_upload"), 0);

    // Caps the format lacks are not asked for.
    qv_tex tex16 = nullptr;
    qv_plane_data d16 = layout({ 0xFFFF, 0xFFFF0000, 0xFFFF00000000, 0xFFFF000000000000 }, 8);
    ASSERT_TRUE(qv_recreate_plane(g.gpu, nullptr, &tex16, &d16)) << g.log.dump();
    // The test GPU's rgba16 is only sampleable and renderable. Asking for storable, blit or
    // host-readable use here would go beyond what the format offers.
    EXPECT_TRUE(tex16->params.renderable);
    EXPECT_FALSE(tex16->params.storable);
    EXPECT_FALSE(tex16->params.blit_dst);
    EXPECT_FALSE(tex16->params.host_readable);
    qv_tex_destroy(g.gpu, &tex16);

    d.swapped = true;
    // Apart from the swapped flag this is the layout accepted above, so the flag alone causes the
    // refusal.
    EXPECT_FALSE(qv_recreate_plane(g.gpu, &plane, &g.tex, &d));
    EXPECT_GE(g.log.find("Cannot call qv_recreate_plane on non-native endian plane data, this "
                         "is only supported for `qv_upload_plane`!",
                         QV_LOG_ERROR),
              0)
        << g.log.dump();

    d.swapped = false;
    // Three 8-bit components in 3 bytes, for which the test GPU has no format. Recreating reports
    // this with the same error as an upload.
    qv_plane_data bad = layout({ 0xFF, 0xFF00, 0xFF0000, 0 }, 3);
    EXPECT_FALSE(qv_recreate_plane(g.gpu, &plane, &g.tex, &bad));
    EXPECT_GE(g.log.find("Failed picking any compatible texture format for a plane!",
                         QV_LOG_ERROR),
              0);
}

} // namespace
