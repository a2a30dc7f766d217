// The frame model: plane types, the reference plane, the frame checks, crop
// detection, chroma siting, swapchain frames and clearing through the dummy
// GPU's host memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <vorerovez/dummy.h>
#include <vorerovez/frame.h>

#include "support/test_gpu.h"
#include "renderer/frame_internal.h"

namespace {

// Builds small frames by hand, runs one frame helper at a time on them and checks the returned
// value, the filled output or the log. Planes come from plane(), whose map may name at most four
// channels; tests of classification and clear values pass no texture, while tests of size,
// ownership or render capability take one from dummy_gpu. The two check tests start from a target
// that passes, copy it, break one thing and search a freshly cleared log for the failed condition.
// That search is literal, so rewording a condition in the frame checks means changing these tables
// too.
qv_plane plane(qv_tex tex, std::initializer_list<int> map)
{
    qv_plane p{};
    p.texture = tex;
    p.components = (int) map.size();
    int c = 0;
    for (int m : map)
        p.component_mapping[c++] = m;
    return p;
}

// The member order matters: logs is built before gpu, whose creation takes logs.log(), and is
// destroyed after the destructor body has torn the GPU down.
struct dummy_gpu {
    log_capture logs{QV_LOG_DEBUG};
    qv_gpu gpu = qv_gpu_dummy_create(logs.log(), nullptr);
    std::vector<qv_tex> texs;
    ~dummy_gpu()
    {
        // Textures go first, because destroying them needs the GPU that made them.
        for (qv_tex &t : texs)
            qv_tex_destroy(gpu, &t);
        qv_gpu_dummy_destroy(&gpu);
    }
    // The fixture owns the result and frees it at the end of the test, so a caller must not
    // destroy its copy of the handle. Pass render = false for a texture that the target check has
    // to refuse.
    qv_tex tex(const char *fmt, int w, int h, bool render = true)
    {
        qv_tex_params tp{};
        tp.w = w;
        tp.h = h;
        tp.format = qv_find_named_fmt(gpu, fmt);
        tp.sampleable = true;
        tp.renderable = render;
        tp.host_readable = true;
        qv_tex t = qv_tex_create(gpu, &tp);
        texs.push_back(t);
        return t;
    }
};

TEST(Frame, PlaneTypesAndReferencePlane)
{
    qv_frame f{};
    f.repr.sys = QV_COLOR_SYSTEM_BT_709;
    f.num_planes = 3;
    f.planes[0] = plane(nullptr, {QV_CHANNEL_A});
    f.planes[1] = plane(nullptr, {QV_CHANNEL_CB, QV_CHANNEL_CR});
    // Luma wins although Cb is listed before it and alpha after it, so the order of the channels
    // does not decide.
    f.planes[2] = plane(nullptr, {QV_CHANNEL_CB, QV_CHANNEL_Y, QV_CHANNEL_A});
    EXPECT_EQ(qv_frame_plane_type(&f, 0), QV_PLANE_ALPHA);
    EXPECT_EQ(qv_frame_plane_type(&f, 1), QV_PLANE_CHROMA);
    EXPECT_EQ(qv_frame_plane_type(&f, 2), QV_PLANE_LUMA);
    EXPECT_EQ(qv_frame_ref_plane(&f), 2);
    // Alpha after chroma stays chroma; unused components change nothing.
    f.planes[0] = plane(nullptr, {QV_CHANNEL_NONE, QV_CHANNEL_CR, QV_CHANNEL_A});
    EXPECT_EQ(qv_frame_plane_type(&f, 0), QV_PLANE_CHROMA);
    f.planes[0] = plane(nullptr, {QV_CHANNEL_NONE});
    EXPECT_EQ(qv_frame_plane_type(&f, 0), QV_PLANE_INVALID);
    EXPECT_STREQ(qv_plane_type_name(QV_PLANE_CHROMA), "chroma");
    EXPECT_STREQ(qv_plane_type_name(QV_PLANE_INVALID), "invalid");

    // RGB with a leading alpha-only plane: the reference is the RGB plane.
    qv_frame r{};
    r.repr.sys = QV_COLOR_SYSTEM_RGB;
    r.num_planes = 2;
    r.planes[0] = plane(nullptr, {QV_CHANNEL_A});
    // The same mapping is classified twice: RGB here, then XYZ once repr.sys changes, so the type
    // follows the colour system and not the channel numbers alone.
    r.planes[1] = plane(nullptr, {0, 1, 2});
    EXPECT_EQ(qv_frame_plane_type(&r, 0), QV_PLANE_ALPHA);
    EXPECT_EQ(qv_frame_plane_type(&r, 1), QV_PLANE_RGB);
    EXPECT_EQ(qv_frame_ref_plane(&r), 1);
    r.repr.sys = QV_COLOR_SYSTEM_XYZ;
    EXPECT_EQ(qv_frame_plane_type(&r, 1), QV_PLANE_XYZ);
    // No qualifying plane: plane 0.
    r.num_planes = 1;
    // planes[1] is still filled in, but num_planes now hides it. The one plane left is alpha, so 0
    // is the fallback and not a match.
    EXPECT_EQ(qv_frame_ref_plane(&r), 0);
}

TEST(Frame, PlaneScale)
{
    // The ratio of plane size to reference size is snapped, not just divided: 641 / 1280 is about
    // 0.5008 and gives 0.5, and 3900 / 1920 is about 2.03 and gives 2. EXPECT_FLOAT_EQ is too
    // strict to let the raw quotients pass.
    EXPECT_FLOAT_EQ(qv_plane_scale(960, 1920), 0.5f);
    EXPECT_FLOAT_EQ(qv_plane_scale(641, 1280), 0.5f);
    EXPECT_FLOAT_EQ(qv_plane_scale(1920, 1920), 1.0f);
    EXPECT_FLOAT_EQ(qv_plane_scale(3900, 1920), 2.0f);
    EXPECT_FLOAT_EQ(qv_plane_scale(480, 1920), 0.25f);
}

TEST(Frame, ChromaLocation)
{
    dummy_gpu g;
    qv_frame f{};
    f.repr.sys = QV_COLOR_SYSTEM_BT_709;
    f.num_planes = 2;
    f.planes[0] = plane(g.tex("r8", 16, 8), {QV_CHANNEL_Y});
    // 8x4 against 16x8 makes this plane half size in both directions, which marks it as subsampled
    // next to the luma plane.
    f.planes[1] = plane(g.tex("rg8", 8, 4), {QV_CHANNEL_CB, QV_CHANNEL_CR});
    qv_frame_set_chroma_location(&f, QV_CHROMA_LEFT);
    EXPECT_EQ(f.planes[0].shift_x, 0.0f);
    // Left siting moves the chroma plane by half a sample in x and leaves y alone; the full-size
    // plane gets no shift.
    EXPECT_EQ(f.planes[1].shift_x, -0.5f);
    EXPECT_EQ(f.planes[1].shift_y, 0.0f);

    // Without textures the classification decides.
    qv_frame d{};
    d.repr.sys = QV_COLOR_SYSTEM_BT_709;
    d.num_planes = 2;
    d.planes[0] = plane(nullptr, {QV_CHANNEL_Y});
    d.planes[1] = plane(nullptr, {QV_CHANNEL_CB, QV_CHANNEL_CR});
    qv_frame_set_chroma_location(&d, QV_CHROMA_LEFT);
    EXPECT_EQ(d.planes[0].shift_x, 0.0f);
    EXPECT_EQ(d.planes[1].shift_x, -0.5f);
    d.repr.sys = QV_COLOR_SYSTEM_RGB;
    // Clears the -0.5 left by the call before, so that the zero below shows that this call added
    // no shift for an RGB frame.
    d.planes[1].shift_x = 0.0f;
    qv_frame_set_chroma_location(&d, QV_CHROMA_LEFT);
    EXPECT_EQ(d.planes[1].shift_x, 0.0f);
}

TEST(Frame, IsCropped)
{
    dummy_gpu g;
    qv_frame f{};
    f.num_planes = 1;
    f.planes[0] = plane(g.tex("rgba8", 100, 50), {0, 1, 2, 3});
    // Edges are compared after rounding: 0.4 counts as 0 and 100.4 as 100, while 1 and 99 are real
    // crops. An all-zero crop means the whole plane, and swapped corners that span the plane are
    // not a crop either. A zero width with a height of 40 does count as one.
    struct {
        qv_rect2df crop;
        bool cropped;
    } cases[] = {
        {{0, 0, 0, 0}, false},       {{0, 0, 100, 50}, false}, {{100, 50, 0, 0}, false},
        {{0.4f, 0, 100, 50}, false}, {{1, 0, 100, 50}, true},  {{0, 0, 99, 50}, true},
        {{0, 0, 0, 40}, true},       {{0, 0, 100.4f, 50}, false},
    };
    for (const auto &c : cases) {
        f.crop = c.crop;
        EXPECT_EQ(qv_frame_is_cropped(&f), c.cropped)
            << c.crop.x0 << " " << c.crop.y0 << " " << c.crop.x1 << " " << c.crop.y1;
    }
}

TEST(Frame, FromSwapchain)
{
    dummy_gpu g;
    qv_swapchain_frame sw{};
    sw.fbo = g.tex("rgba8", 32, 24);
    sw.flipped = true;
    sw.color_repr.sys = QV_COLOR_SYSTEM_RGB;
    sw.color_space.transfer = QV_COLOR_TRANSFER_SRGB;
    qv_frame f;
    // Fills the frame with junk, so a field that the call forgets to set cannot pass for zero; the
    // checks of prev and num_overlays depend on this.
    std::memset(&f, 0xAB, sizeof(f));
    qv_frame_from_swapchain(&f, &sw);
    EXPECT_EQ(f.num_planes, 1);
    EXPECT_EQ(f.planes[0].texture, sw.fbo);
    EXPECT_TRUE(f.planes[0].flipped);
    // No alpha mode is set yet, so three components are in use, though the mapping is still filled
    // for all four slots. Setting independent alpha below raises the count to 4.
    EXPECT_EQ(f.planes[0].components, 3);
    for (int c = 0; c < 4; c++)
        EXPECT_EQ(f.planes[0].component_mapping[c], c);
    EXPECT_EQ(f.repr.sys, QV_COLOR_SYSTEM_RGB);
    EXPECT_EQ(f.color.transfer, QV_COLOR_TRANSFER_SRGB);
    // The crop is taken from the size of the framebuffer texture, 32x24.
    EXPECT_EQ(f.crop.x1, 32.0f);
    EXPECT_EQ(f.crop.y1, 24.0f);
    EXPECT_EQ(f.prev, nullptr);
    EXPECT_EQ(f.num_overlays, 0);
    sw.color_repr.alpha = QV_ALPHA_INDEPENDENT;
    // Writes over the result of the first call, with no clearing in between.
    qv_frame_from_swapchain(&f, &sw);
    EXPECT_EQ(f.planes[0].components, 4);
}

TEST(Frame, ChecksReportTheFailedCondition)
{
    dummy_gpu g;
    qv_tex rt = g.tex("rgba8", 8, 8);
    qv_tex ro = g.tex("rgba8", 8, 8, false);
    qv_frame target{};
    target.num_planes = 1;
    target.planes[0] = plane(rt, {0, 1, 2, 3});
    // The unchanged target has to pass, or the failures below would not be due to their mutations.
    EXPECT_TRUE(qv_frame_check(g.logs.log(), &target, nullptr));

    // Each entry breaks one condition. The crop {0, 0, 0, 5} has zero width but a height of 5, and
    // the rule wants both sizes zero or neither. The field case sets field but leaves first_field
    // at none.
    struct {
        // A plain function pointer, so the lambdas cannot capture; the non-renderable texture is
        // handed in as an argument instead.
        void (*mutate)(qv_frame *t, qv_frame *img, qv_tex ro);
        const char *text;
    } cases[] = {
        {[](qv_frame *t, qv_frame *, qv_tex) { t->num_planes = 5; },
         "target->num_planes > 0 && target->num_planes <= 4"},
        {[](qv_frame *t, qv_frame *, qv_tex ro) { t->planes[0].texture = ro; },
         "(target->planes[i]).texture->params.renderable"},
        {[](qv_frame *t, qv_frame *, qv_tex) { t->planes[0].component_mapping[1] = 4; },
         "(target->planes[i]).component_mapping[c] >= QV_CHANNEL_NONE && "
         "(target->planes[i]).component_mapping[c] <= QV_CHANNEL_A"},
        {[](qv_frame *t, qv_frame *, qv_tex) { t->crop = {0, 0, 0, 5}; },
         "!((target->crop).x1 - (target->crop).x0) == !((target->crop).y1 - (target->crop).y0)"},
        {[](qv_frame *, qv_frame *i, qv_tex) { i->planes[0].components = 0; },
         "(image->planes[i]).components > 0 && (image->planes[i]).components <= 4"},
        {[](qv_frame *, qv_frame *i, qv_tex) { i->field = QV_FIELD_TOP; },
         "image->first_field != QV_FIELD_NONE"},
        {[](qv_frame *, qv_frame *i, qv_tex) { i->num_overlays = -1; },
         "image->num_overlays >= 0"},
    };
    for (const auto &c : cases) {
        qv_frame t = target;
        // The image starts as a copy of the target, so either side can be broken without touching
        // the other.
        qv_frame img = target;
        c.mutate(&t, &img, ro);
        // Without this, a message from an earlier case could satisfy the search.
        g.logs.clear();
        EXPECT_FALSE(qv_frame_check(g.logs.log(), &t, &img)) << c.text;
        // The prefix and the closing " (" force a match on the whole condition instead of a part
        // of it.
        EXPECT_GE(g.logs.find_part(std::string("Validation failed: ") + c.text + " ("), 0)
            << g.logs.dump();
    }

    // A deinterlaced image whose neighbour has another size.
    qv_frame img = target;
    qv_frame prev = target;
    // Same width, half the height, so it is the height comparison that fails.
    prev.planes[0].texture = g.tex("rgba8", 8, 4);
    img.field = QV_FIELD_TOP;
    // Needed along with field, or the check would stop at the first_field condition from the table
    // above.
    img.first_field = QV_FIELD_TOP;
    img.prev = &prev;
    g.logs.clear();
    EXPECT_FALSE(qv_frame_check(g.logs.log(), &target, &img));
    EXPECT_GE(g.logs.find_part("Validation failed: imgp->h == refp->h ("), 0) << g.logs.dump();
    // img.prev points at this frame, so the new texture is seen without linking it again.
    prev.planes[0].texture = rt;
    EXPECT_TRUE(qv_frame_check(g.logs.log(), &target, &img));
}

TEST(Frame, ClearValues)
{
    const float rgba[4] = {0.25f, 0.5f, 0.75f, 0.5f};
    // Indexed by plane, then by component slot within that plane.
    float v[4][4];

    qv_frame f{};
    f.repr.sys = QV_COLOR_SYSTEM_RGB;
    f.repr.levels = QV_COLOR_LEVELS_FULL;
    f.num_planes = 2;
    f.planes[0] = plane(nullptr, {0, 1, 2, 3});
    f.planes[1] = plane(nullptr, {QV_CHANNEL_A});
    qv_frame_clear_values(&f, rgba, v);
    for (int c = 0; c < 4; c++)
        EXPECT_NEAR(v[0][c], rgba[c], 1e-6) << c;
    // The separate alpha plane carries the alpha asked for in its one slot.
    EXPECT_NEAR(v[1][0], rgba[3], 1e-6);

    f.repr.alpha = QV_ALPHA_PREMULTIPLIED;
    qv_frame_clear_values(&f, rgba, v);
    // Colour is scaled by alpha, giving 0.125, 0.25 and 0.375, while alpha itself stays 0.5 and is
    // not multiplied by itself.
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(v[0][c], rgba[c] * rgba[3], 1e-6) << c;
    EXPECT_NEAR(v[0][3], rgba[3], 1e-6);

    // Limited-range 8-bit BT.709: white is luma 235/255 with neutral chroma;
    // the chroma plane stores Cr before Cb.
    qv_frame y{};
    y.repr.sys = QV_COLOR_SYSTEM_BT_709;
    y.repr.levels = QV_COLOR_LEVELS_LIMITED;
    y.repr.bits.color_depth = 8;
    y.repr.bits.sample_depth = 8;
    y.num_planes = 2;
    y.planes[0] = plane(nullptr, {QV_CHANNEL_Y});
    y.planes[1] = plane(nullptr, {QV_CHANNEL_CR, QV_CHANNEL_CB});
    const float red[4] = {1, 0, 0, 1};
    qv_frame_clear_values(&y, red, v);
    // BT.709: Y = 0.2126, Cb = -0.2126 / 1.8556, Cr = 0.5 (then scaled to
    // 219/255 and 224/255 around 16/255 and 128/255).
    EXPECT_NEAR(v[0][0], (16 + 219 * 0.2126f) / 255.0f, 1e-4);
    // Slot 0 holds Cr, 240 / 255 or about 0.941, and slot 1 holds Cb, 102.34 / 255 or about 0.401.
    // Swapping the two would fail both checks.
    EXPECT_NEAR(v[1][0], (128 + 224 * 0.5f) / 255.0f, 1e-4);
    EXPECT_NEAR(v[1][1], (128 - 224 * 0.2126f / 1.8556f) / 255.0f, 1e-4);
}

// Every slot by what it is mapped to: colour slots get the encoded colour
// (times alpha when premultiplied), alpha slots the alpha, unused slots
// their start value {0, 0, 0, alpha}.
TEST(Frame, ClearValuesBySlotMapping)
{
    // Four different values, so a slot filled from the wrong channel shows up.
    const float rgba[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    // In the case {A, 2, 1, 0} with premultiplied alpha, slot 0 gets 0.8 and the others 0.6, 0.4
    // and 0.2 times 0.8, that is 0.48, 0.32 and 0.16. In {0, A}, slot 1 gets 0.8 from its mapping,
    // and slot 3 has 0.8 only because that is its start value.
    struct slot_case {
        std::initializer_list<int> map;
        bool premul;
        float expect[4];
    } cases[] = {
        {{QV_CHANNEL_A}, false, {0.8f, 0, 0, 0.8f}},
        {{QV_CHANNEL_A}, true, {0.8f, 0, 0, 0.8f}},
        {{0, QV_CHANNEL_A}, false, {0.2f, 0.8f, 0, 0.8f}},
        {{QV_CHANNEL_A, 2, 1, 0}, true, {0.8f, 0.6f * 0.8f, 0.4f * 0.8f, 0.2f * 0.8f}},
        {{QV_CHANNEL_NONE, 1}, false, {0, 0.4f, 0, 0.8f}},
        {{2, QV_CHANNEL_NONE, QV_CHANNEL_NONE, QV_CHANNEL_NONE}, false, {0.6f, 0, 0, 0.8f}},
        {{0, 1, 2}, true, {0.2f * 0.8f, 0.4f * 0.8f, 0.6f * 0.8f, 0.8f}},
    };
    for (const slot_case &c : cases) {
        qv_frame f{};
        f.repr = qv_color_repr_rgb;
        f.repr.alpha = c.premul ? QV_ALPHA_PREMULTIPLIED : QV_ALPHA_INDEPENDENT;
        f.num_planes = 1;
        f.planes[0] = plane(nullptr, c.map);
        float v[4][4];
        qv_frame_clear_values(&f, rgba, v);
        // All four slots are compared, also those past the plane's component count. The case
        // number printed is the distance of c from the start of the array, which works because c
        // is a reference.
        for (int k = 0; k < 4; k++)
            EXPECT_NEAR(v[0][k], c.expect[k], 1e-6) << "slot " << k << " of case "
                                                     << (&c - cases);
    }
}

TEST(Frame, ChecksRefuseWhatCannotBeRendered)
{
    dummy_gpu g;
    // A second GPU, there only to own a texture that g did not create.
    dummy_gpu other;
    qv_tex rt = g.tex("rgba8", 8, 8);
    qv_frame target{};
    target.num_planes = 1;
    target.planes[0] = plane(rt, {0, 1, 2, 3});
    EXPECT_TRUE(qv_frame_check(g.logs.log(), &target, &target, g.gpu));

    // The overlay case fails because the count is 3 while the zeroed target has a null overlays
    // pointer. The last case sets a colour system beyond the end of the range.
    struct {
        void (*mutate)(qv_frame *t, qv_frame *img, qv_tex foreign);
        const char *text;
    } cases[] = {
        // A YCbCr plane carrying no channel at all.
        {[](qv_frame *, qv_frame *i, qv_tex) {
             i->repr.sys = QV_COLOR_SYSTEM_BT_709;
             i->planes[0] = plane(i->planes[0].texture, {QV_CHANNEL_NONE, QV_CHANNEL_NONE});
         },
         "qv_frame_plane_type(image, i) != QV_PLANE_INVALID"},
        {[](qv_frame *t, qv_frame *, qv_tex) {
             t->repr.sys = QV_COLOR_SYSTEM_YCGCO;
             t->planes[0] = plane(t->planes[0].texture, {QV_CHANNEL_NONE});
         },
         "qv_frame_plane_type(target, i) != QV_PLANE_INVALID"},
        {[](qv_frame *t, qv_frame *, qv_tex f) { t->planes[0].texture = f; },
         "qv_tex_of_gpu(gpu, (target->planes[i]).texture)"},
        {[](qv_frame *, qv_frame *i, qv_tex f) { i->planes[0].texture = f; },
         "qv_tex_of_gpu(gpu, (image->planes[i]).texture)"},
        {[](qv_frame *t, qv_frame *, qv_tex) { t->crop = {0, 0, 8, std::nanf("")}; },
         "isfinite((target->crop).x0) && isfinite((target->crop).y0) && "
         "isfinite((target->crop).x1) && isfinite((target->crop).y1)"},
        {[](qv_frame *, qv_frame *i, qv_tex) { i->crop = {HUGE_VALF, 0, 8, 8}; },
         "isfinite((image->crop).x0) && isfinite((image->crop).y0) && "
         "isfinite((image->crop).x1) && isfinite((image->crop).y1)"},
        {[](qv_frame *t, qv_frame *, qv_tex) { t->num_overlays = 3; },
         "target->overlays || !target->num_overlays"},
        {[](qv_frame *, qv_frame *i, qv_tex) { i->repr.sys = 12; },
         "image->repr.sys >= QV_COLOR_SYSTEM_UNKNOWN && image->repr.sys <= QV_COLOR_SYSTEM_XYZ"},
    };
    // Size and format match rt, so the owner is the only difference the check can object to.
    qv_tex foreign = other.tex("rgba8", 8, 8);
    for (const auto &c : cases) {
        qv_frame t = target;
        qv_frame img = target;
        c.mutate(&t, &img, foreign);
        g.logs.clear();
        // Passing the GPU turns on the ownership conditions; the other conditions in the table do
        // not mention it.
        EXPECT_FALSE(qv_frame_check(g.logs.log(), &t, &img, g.gpu)) << c.text;
        EXPECT_GE(g.logs.find_part(std::string("Validation failed: ") + c.text + " ("), 0)
            << g.logs.dump();
    }
    // Without a GPU the textures are not compared.
    qv_frame t = target;
    t.planes[0].texture = foreign;
    EXPECT_TRUE(qv_frame_check(g.logs.log(), &t, nullptr));
    // An RGB plane with unused components only is an RGB plane.
    qv_frame rgb = target;
    rgb.repr.sys = QV_COLOR_SYSTEM_RGB;
    rgb.planes[0] = plane(rt, {QV_CHANNEL_NONE});
    EXPECT_TRUE(qv_frame_check(g.logs.log(), &rgb, nullptr, g.gpu));
}

} // namespace
