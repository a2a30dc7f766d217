// The swapchain front on a test swapchain: colour-space hints reach the
// backend completed by their rule, and every other call is forwarded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "swapchain.h"

namespace {

// Drives the qv_swapchain_* front functions against a backend that records what reaches it.
// make_swapchain allocates the recorder and copies a function table into its impl; the backend
// functions cast the handle back through tsw and store sizes, hints and call names, which the test
// bodies then compare. One test covers how colour-space hints are completed, the other covers
// forwarding, the answers given for empty slots, and calls on a null handle. The recorder lives on
// the heap and is freed by its destroy slot, so a test has to end by destroying it through the
// front.
struct test_swapchain : qv_swapchain_t {
    std::vector<std::string> calls;
    std::vector<qv_color_space> hints;
    bool frame_was_zeroed = false;
    int last_w = -1, last_h = -1;
    bool *destroyed = nullptr;
};

// static_cast checks nothing at run time. The cast holds because the handles come from
// make_swapchain; a swapchain of another backend must not be passed here.
test_swapchain *tsw(qv_swapchain sw)
{
    return static_cast<test_swapchain *>(sw);
}

// The flag belongs to the test and outlives the object, but the pointer to it is a member, so it
// has to be written before the delete.
void sw_destroy(qv_swapchain sw)
{
    *tsw(sw)->destroyed = true;
    delete tsw(sw);
}

// 3 differs from the 0 that the front reports for an empty latency slot, so the tests can tell the
// two paths apart.
int sw_latency(qv_swapchain sw)
{
    return 3;
}

// The sizes go in and out: the request is recorded first, then overwritten. Both pointers are
// dereferenced unchecked, so the front has to supply storage for a size its caller left null.
// Returning false makes the answer differ from the true given without a resize slot.
bool sw_resize(qv_swapchain sw, int *w, int *h)
{
    tsw(sw)->last_w = *w;
    tsw(sw)->last_h = *h;
    *w = 640;
    *h = 480;
    return false;
}

void sw_hint(qv_swapchain sw, const qv_color_space *csp)
{
    // Stores a copy, so the hint can be compared after the call whatever the lifetime of the
    // record behind the pointer.
    tsw(sw)->hints.push_back(*csp);
}

bool sw_start(qv_swapchain sw, qv_swapchain_frame *frame)
{
    static const qv_swapchain_frame zero = {};
    // Compares the bytes as they arrive, so this has to run before flipped is written below.
    tsw(sw)->frame_was_zeroed = !memcmp(frame, &zero, sizeof(zero));
    frame->flipped = true;
    tsw(sw)->calls.push_back("start_frame");
    return true;
}

bool sw_submit(qv_swapchain sw)
{
    tsw(sw)->calls.push_back("submit_frame");
    return true;
}

void sw_swap(qv_swapchain sw)
{
    tsw(sw)->calls.push_back("swap_buffers");
}

constexpr qv_swapchain_fns full_fns = {
    .destroy = sw_destroy,
    .latency = sw_latency,
    .resize = sw_resize,
    .colorspace_hint = sw_hint,
    .start_frame = sw_start,
    .submit_frame = sw_submit,
    .swap_buffers = sw_swap,
};

// The slots left out of the initialiser (latency, resize, colorspace_hint) are null, which makes
// the front fall back to its own answers.
constexpr qv_swapchain_fns bare_fns = {
    .destroy = sw_destroy,
    .start_frame = sw_start,
    .submit_frame = sw_submit,
    .swap_buffers = sw_swap,
};

qv_swapchain make_swapchain(const qv_swapchain_fns &fns, bool *destroyed)
{
    auto *sw = new test_swapchain{};
    sw->impl = fns;
    sw->destroyed = destroyed;
    return sw;
}

// Works on a by-value copy. Expected values pass through the same inference as the front's hints,
// so the case table spells out just what the hint rule itself changes.
qv_color_space inferred(qv_color_space csp)
{
    qv_color_space_infer(&csp);
    return csp;
}

TEST(Swapchain, ColorSpaceHints)
{
    bool destroyed = false;
    qv_swapchain sw = make_swapchain(full_fns, &destroyed);
    // The peak of 1000 differs from the preset's 10000, so a kept record cannot be mistaken for a
    // replaced one.
    qv_hdr_metadata mastering = {};
    mastering.min_luma = 0.005f;
    mastering.max_luma = 1000.0f;
    mastering.max_cll = 800.0f;

    struct hint_case {
        const char *name;
        qv_color_space hint;
        qv_color_space expected; // before inference
    };
    // The rule behind the rows: PQ or HLG without metadata gains the HDR10 preset, an SDR transfer
    // loses its metadata, and an unknown transfer with metadata becomes PQ and keeps it. A hint
    // with nothing known gains nothing beyond inference.
    const hint_case cases[] = {
        { "hdr10_without_metadata",
          { QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, qv_hdr_metadata_empty },
          { QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, qv_hdr_metadata_hdr10 } },
        { "hlg_without_metadata",
          { QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_HLG, qv_hdr_metadata_empty },
          { QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_HLG, qv_hdr_metadata_hdr10 } },
        { "sdr_with_stray_metadata",
          { QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, mastering },
          { QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886, qv_hdr_metadata_empty } },
        { "unknown_transfer_with_metadata",
          { QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_UNKNOWN, mastering },
          { QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, mastering } },
        { "hdr_with_metadata",
          { QV_COLOR_PRIMARIES_DISPLAY_P3, QV_COLOR_TRANSFER_PQ, mastering },
          { QV_COLOR_PRIMARIES_DISPLAY_P3, QV_COLOR_TRANSFER_PQ, mastering } },
        { "sdr_plain",
          { QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_SRGB, qv_hdr_metadata_empty },
          { QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_SRGB, qv_hdr_metadata_empty } },
        { "unknown", qv_color_space_unknown, qv_color_space_unknown },
    };
    for (const hint_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied per case, so that a size of 1 below proves exactly one forwarded hint.
        tsw(sw)->hints.clear();
        const qv_color_space before = c.hint;
        qv_swapchain_colorspace_hint(sw, &c.hint);
        ASSERT_EQ(tsw(sw)->hints.size(), 1u);
        const qv_color_space &got = tsw(sw)->hints[0];
        const qv_color_space want = inferred(c.expected);
        EXPECT_TRUE(qv_color_space_equal(&got, &want))
            << got.primaries << "/" << got.transfer << " max_luma " << got.hdr.max_luma;
        EXPECT_EQ(memcmp(&before, &c.hint, sizeof(before)), 0); // the caller's record stays
    }

    // The HDR10 preset's luminances reach the backend.
    const qv_color_space hdr10 = { QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ, {} };
    tsw(sw)->hints.clear();
    qv_swapchain_colorspace_hint(sw, &hdr10);
    EXPECT_EQ(tsw(sw)->hints.at(0).hdr.max_luma, 10000.0f);
    EXPECT_EQ(tsw(sw)->hints.at(0).hdr.max_cll, 10000.0f);

    // No hint: an all-zero colour space, not inferred.
    tsw(sw)->hints.clear();
    qv_swapchain_colorspace_hint(sw, nullptr);
    ASSERT_EQ(tsw(sw)->hints.size(), 1u);
    const qv_color_space zero = {};
    EXPECT_EQ(memcmp(&tsw(sw)->hints[0], &zero, sizeof(zero)), 0);

    qv_swapchain_destroy(&sw);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(sw, nullptr);
    // Were the handle not cleared by the first call, this would delete the object twice.
    qv_swapchain_destroy(&sw); // empty handle: nothing
}

TEST(Swapchain, ForwardsAndDefaults)
{
    bool destroyed = false;
    qv_swapchain full = make_swapchain(full_fns, &destroyed);
    EXPECT_EQ(qv_swapchain_latency(full), 3);
    int w = 100, h = 200;
    EXPECT_FALSE(qv_swapchain_resize(full, &w, &h)); // the backend's answer
    EXPECT_EQ(tsw(full)->last_w, 100);
    EXPECT_EQ(tsw(full)->last_h, 200);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    // NULL sizes stand for 0, in scratch storage.
    EXPECT_FALSE(qv_swapchain_resize(full, nullptr, &h));
    // The null width arrives as 0, while h still holds the 480 written by the previous resize.
    EXPECT_EQ(tsw(full)->last_w, 0);
    EXPECT_EQ(tsw(full)->last_h, 480);

    qv_swapchain_frame frame;
    // Filled with non-zero bytes, so a zeroed record seen by sw_start can only come from the
    // front's own clearing.
    memset(&frame, 0x5a, sizeof(frame));
    EXPECT_TRUE(qv_swapchain_start_frame(full, &frame));
    EXPECT_TRUE(tsw(full)->frame_was_zeroed);
    EXPECT_TRUE(frame.flipped);
    EXPECT_EQ(frame.fbo, nullptr);
    EXPECT_TRUE(qv_swapchain_submit_frame(full));
    qv_swapchain_swap_buffers(full);
    EXPECT_EQ(tsw(full)->calls,
              (std::vector<std::string>{ "start_frame", "submit_frame", "swap_buffers" }));
    qv_swapchain_destroy(&full);
    EXPECT_TRUE(destroyed);

    // Without the optional slots.
    destroyed = false;
    qv_swapchain bare = make_swapchain(bare_fns, &destroyed);
    EXPECT_EQ(qv_swapchain_latency(bare), 0);
    EXPECT_TRUE(qv_swapchain_resize(bare, nullptr, nullptr));
    w = 100, h = 200;
    // Without a resize slot the call succeeds and reports an unknown size: 100x200 becomes 0x0.
    EXPECT_TRUE(qv_swapchain_resize(bare, &w, &h));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    qv_swapchain_colorspace_hint(bare, &qv_color_space_hdr10); // nothing to call
    EXPECT_TRUE(tsw(bare)->hints.empty());
    qv_swapchain_destroy(&bare);
    EXPECT_TRUE(destroyed);

    // A missing swapchain does nothing and fails.
    qv_swapchain none = nullptr;
    // Two different empties: a pointer to a null handle, then no pointer at all.
    qv_swapchain_destroy(&none);
    qv_swapchain_destroy(nullptr);
    EXPECT_EQ(qv_swapchain_latency(none), 0);
    w = 100, h = 200;
    EXPECT_FALSE(qv_swapchain_resize(none, &w, &h));
    qv_swapchain_colorspace_hint(none, &qv_color_space_hdr10);
    // Refilled with garbage, so the null fbo shows that the frame is cleared even when the call
    // fails.
    memset(&frame, 0x5a, sizeof(frame));
    EXPECT_FALSE(qv_swapchain_start_frame(none, &frame));
    EXPECT_EQ(frame.fbo, nullptr);
    EXPECT_FALSE(qv_swapchain_submit_frame(none));
    qv_swapchain_swap_buffers(none);
    full = make_swapchain(full_fns, &destroyed);
    // A null frame is refused before the backend is reached; sw_start would write through it.
    EXPECT_FALSE(qv_swapchain_start_frame(full, nullptr));
    EXPECT_TRUE(tsw(full)->calls.empty());
    qv_swapchain_destroy(&full);
}

} // namespace
