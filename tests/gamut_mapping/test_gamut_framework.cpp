// Gamut-mapping framework: presets, parameter helpers, the grid layout, its
// refusal of unusable shapes, and the threaded generation.
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "gamut_mapping_internal.h"

namespace {

const qv_raw_primaries &prim(qv_color_primaries p)
{
    // The lookup result is dereferenced directly, so p must be a value that has an entry.
    return *qv_raw_primaries_get(p);
}

qv_gamut_map_params make_params(const qv_gamut_map_function *fn, qv_color_primaries in,
                                qv_color_primaries out, int size_I = 5, int size_C = 4,
                                int size_h = 6, int stride = 3)
{
    // Zeroes whatever is not set below. The default shape is 5 * 4 * 6 entries of 3 floats, 360
    // floats in all, which keeps tests that don't care about the size quick.
    qv_gamut_map_params p{};
    p.function = fn;
    p.input_gamut = prim(in);
    p.output_gamut = prim(out);
    p.min_luma = 0.0623f; // about 0.2 cd/m^2
    p.max_luma = 0.5806f; // about 203 cd/m^2
    p.lut_size_I = size_I;
    p.lut_size_C = size_C;
    p.lut_size_h = size_h;
    p.lut_stride = stride;
    return p;
}

size_t lut_floats(const qv_gamut_map_params &p)
{
    // The cast comes first so that the whole product is computed in size_t rather than int. All
    // sizes must be positive here.
    return (size_t) p.lut_size_I * p.lut_size_C * p.lut_size_h * p.lut_stride;
}

std::vector<float> generate(const qv_gamut_map_params &p, const gamut_map_run &run)
{
    // Floats that the run does not write keep -7. With a stride of 4 that includes the spare float
    // of each entry, so any buffer compared bytewise with this one needs the same fill.
    std::vector<float> lut(lut_floats(p), -7.0f);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(gamut_map_generate_run(lut.data(), &p, &run));
    return lut;
}

TEST(GamutMapPresets, ListNamesAndLookup)
{
    struct expected {
        const qv_gamut_map_function *fn;
        const char *name, *description;
        bool bidirectional;
    };
    // The order matters: row i is compared with entry i of the public list.
    const expected table[] = {
        { &qv_gamut_map_clip, "clip", "No gamut mapping (hard clip)", false },
        { &qv_gamut_map_perceptual, "perceptual", "Perceptual soft-clip", false },
        { &qv_gamut_map_relative, "relative", "Colorimetric clip", false },
        { &qv_gamut_map_saturation, "saturation", "Saturation mapping", true },
        { &qv_gamut_map_absolute, "absolute", "Absolute colorimetric clip", false },
        { &qv_gamut_map_desaturate, "desaturate", "Desaturating clip", false },
        { &qv_gamut_map_darken, "darken", "Darken and clip", false },
        { &qv_gamut_map_highlight, "highlight", "Highlight out-of-gamut pixels", false },
        { &qv_gamut_map_linear, "linear", "Linear desaturate", false },
    };
    // Fatal, because the loop below indexes the public list up to this count.
    ASSERT_EQ(qv_num_gamut_map_functions, 9);
    for (int i = 0; i < 9; i++) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(qv_gamut_map_functions[i], table[i].fn);
        EXPECT_STREQ(table[i].fn->name, table[i].name);
        EXPECT_STREQ(table[i].fn->description, table[i].description);
        EXPECT_EQ(table[i].fn->bidirectional, table[i].bidirectional);
        EXPECT_NE(table[i].fn->map, nullptr);
        // Looking the name up must give back the very same object, not just an equal one.
        EXPECT_EQ(qv_find_gamut_map_function(table[i].name), table[i].fn);
    }
    // The list ends with a null pointer just past its count, so it can also be walked without the
    // count. Lookup by name is case-sensitive and accepts a null name.
    EXPECT_EQ(qv_gamut_map_functions[9], nullptr);
    EXPECT_EQ(qv_find_gamut_map_function(nullptr), nullptr);
    EXPECT_EQ(qv_find_gamut_map_function("Clip"), nullptr);
    EXPECT_EQ(qv_find_gamut_map_function(""), nullptr);
}

TEST(GamutMapParams, EqualComparesEveryField)
{
    const qv_gamut_map_params base =
        make_params(&qv_gamut_map_relative, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709);
    qv_gamut_map_params copy = base;
    EXPECT_TRUE(qv_gamut_map_params_equal(&base, &copy));

    // Each lambda changes a single field, or one coordinate of a primary, so the traced index
    // tells which field the comparison ignored. A new field in the parameters needs a new row
    // here.
    void (*const changes[])(qv_gamut_map_params &) = {
        [](qv_gamut_map_params &p) { p.function = &qv_gamut_map_absolute; },
        [](qv_gamut_map_params &p) { p.input_gamut.red.x += 0.001f; },
        [](qv_gamut_map_params &p) { p.output_gamut.white.y += 0.001f; },
        [](qv_gamut_map_params &p) { p.min_luma = 0.0f; },
        [](qv_gamut_map_params &p) { p.max_luma = 0.6f; },
        [](qv_gamut_map_params &p) { p.max_luma = NAN; },
        [](qv_gamut_map_params &p) { p.lut_size_I++; },
        [](qv_gamut_map_params &p) { p.lut_size_C++; },
        [](qv_gamut_map_params &p) { p.lut_size_h++; },
        [](qv_gamut_map_params &p) { p.lut_stride++; },
    };
    for (size_t i = 0; i < std::size(changes); i++) {
        SCOPED_TRACE(i);
        qv_gamut_map_params other = base;
        changes[i](other);
        // Checked both ways round, since a comparison that treats its arguments differently could
        // pass in one direction.
        EXPECT_FALSE(qv_gamut_map_params_equal(&base, &other));
        EXPECT_FALSE(qv_gamut_map_params_equal(&other, &base));
    }

    // NaN bounds never compare equal, not even to themselves.
    qv_gamut_map_params nan = base;
    nan.min_luma = NAN;
    // Passing the same address twice also rules out a shortcut that compares pointers or raw
    // bytes.
    EXPECT_FALSE(qv_gamut_map_params_equal(&nan, &nan));
}

TEST(GamutMapParams, Noop)
{
    // A host-made function with the callback of "clip" counts as clip.
    const qv_gamut_map_function my_clip = { "mine", "copy of clip", qv_gamut_map_clip.map, false };
    // Without a callback there is nothing to run, so this must count as a no-op even where the
    // gamut narrows.
    const qv_gamut_map_function no_map = { "nomap", "no callback", nullptr, false };

    struct row {
        const char *what;
        const qv_gamut_map_function *fn;
        qv_color_primaries in, out;
        bool noop;
    };
    // For one-way functions containment decides: BT.709 lies inside BT.2020, so widening leaves
    // nothing to clip. Saturation is bidirectional and also stretches colours outwards, so
    // widening is real work for it and it is a no-op here only between equal gamuts.
    const row rows[] = {
        { "no function", nullptr, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709, true },
        { "clip", &qv_gamut_map_clip, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709, true },
        { "clip by callback", &my_clip, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709, true },
        { "no callback", &no_map, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709, true },
        { "narrowing", &qv_gamut_map_relative, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709, false },
        { "widening", &qv_gamut_map_relative, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_2020, true },
        { "same", &qv_gamut_map_perceptual, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_709, true },
        // Display P3 shares the D65 white; DCI-P3 has the same triangle but not the white.
        { "same white", &qv_gamut_map_relative, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_DISPLAY_P3, true },
        { "other white", &qv_gamut_map_relative, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_DCI_P3, false },
        { "bidirectional widening", &qv_gamut_map_saturation, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_2020, false },
        { "bidirectional same", &qv_gamut_map_saturation, QV_COLOR_PRIMARIES_BT_709, QV_COLOR_PRIMARIES_BT_709, true },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const qv_gamut_map_params p = make_params(r.fn, r.in, r.out);
        EXPECT_EQ(qv_gamut_map_params_noop(&p), r.noop);
    }
}

TEST(GamutMapGrid, SlicesOfEqualHeight)
{
    struct row {
        int size_h, slices, rows;
    };
    // Expected rows per slice are size_h / 32 rounded up, and slices are size_h / rows rounded up.
    // For 100 that is 4 rows and 25 slices; for 33 it is 2 rows and 17 slices, the last holding a
    // single row. For 0x7fffffff, adding 31 before dividing would overflow an int.
    const row rows[] = {
        { 128, 32, 4 }, { 100, 25, 4 }, { 2, 2, 1 }, { 32, 32, 1 }, { 33, 17, 2 }, { 256, 32, 8 },
        { 0x7fffffff, 32, 1 << 26 }, // the rounding must not wrap
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.size_h);
        int per_slice = 0;
        EXPECT_EQ(gamut_map_num_slices(r.size_h, &per_slice), r.slices);
        EXPECT_EQ(per_slice, r.rows);
    }
}

TEST(GamutMapGrid, LayoutWithoutMapping)
{
    // Clip leaves the grid as generated: check every entry against the
    // positions it must hold; the float after I, P, T is left alone.
    const qv_gamut_map_params p = make_params(nullptr, QV_COLOR_PRIMARIES_BT_2020,
                                              QV_COLOR_PRIMARIES_BT_709, 7, 5, 37, 4);
    std::vector<float> lut(lut_floats(p), 42.0f);
    ASSERT_TRUE(qv_gamut_map_generate(lut.data(), &p));

    const double pi = std::numbers::pi;
    const float *e = lut.data();
    for (int i = 0; i < p.lut_size_h; i++) {
        // Both ends are included, so 37 rows are 36 steps of 10 degrees. Row 18 is hue 0, and the
        // first and last rows describe the same hue.
        const double h = -pi + 2 * pi * i / (p.lut_size_h - 1);
        for (int j = 0; j < p.lut_size_C; j++) {
            const double C = 0.5 * j / (p.lut_size_C - 1);
            // Intensity varies fastest, then chroma, then hue. The pointer moves on by the stride,
            // not by 3, and is never reset between rows.
            for (int k = 0; k < p.lut_size_I; k++, e += p.lut_stride) {
                const double I = p.min_luma + (p.max_luma - p.min_luma) * k / (p.lut_size_I - 1);
                ASSERT_NEAR(e[0], I, 1e-6) << i << " " << j << " " << k;
                ASSERT_NEAR(e[1], C * cos(h), 1e-6) << i << " " << j << " " << k;
                ASSERT_NEAR(e[2], C * sin(h), 1e-6) << i << " " << j << " " << k;
                ASSERT_EQ(e[3], 42.0f);
            }
        }
    }

    // The ends of each axis are exact.
    const size_t row = (size_t) p.lut_size_I * p.lut_size_C * p.lut_stride;
    const float *first = lut.data(), *last = lut.data() + row * (p.lut_size_h - 1);
    // Offset of the last chroma column within a hue row, 7 * 4 * 4 = 112 floats here, where chroma
    // is at its maximum of 0.5. The grey column has no usable hue.
    const size_t outer = (size_t) p.lut_size_I * (p.lut_size_C - 1) * p.lut_stride;
    EXPECT_EQ(first[0], p.min_luma);
    EXPECT_EQ(first[(p.lut_size_I - 1) * p.lut_stride], p.max_luma);
    EXPECT_EQ(first[1], 0.0f); // chroma column 0 is grey
    EXPECT_EQ(first[2], 0.0f);
    // -pi and pi point the same way, so the sign of T, even of a zero T, is all that tells the
    // first row from the last. A wrong sign would make atan2f return the opposite end.
    EXPECT_EQ(atan2f(first[outer + 2], first[outer + 1]), -std::numbers::pi_v<float>);
    EXPECT_EQ(atan2f(last[outer + 2], last[outer + 1]), std::numbers::pi_v<float>);
    EXPECT_EQ(hypotf(first[outer + 1], first[outer + 2]), 0.5f);
}

TEST(GamutMapGrid, RefusesUnusableShapes)
{
    const qv_gamut_map_params good = make_params(&qv_gamut_map_relative, QV_COLOR_PRIMARIES_BT_2020,
                                                 QV_COLOR_PRIMARIES_BT_709);
    // An axis needs at least 2 points, because its step divides by size - 1, and the stride must
    // hold I, P and T.
    void (*const breaks[])(qv_gamut_map_params &) = {
        [](qv_gamut_map_params &p) { p.lut_size_I = 1; },
        [](qv_gamut_map_params &p) { p.lut_size_C = 1; },
        [](qv_gamut_map_params &p) { p.lut_size_h = 1; },
        [](qv_gamut_map_params &p) { p.lut_size_h = 0; },
        [](qv_gamut_map_params &p) { p.lut_size_I = 0; },
        [](qv_gamut_map_params &p) { p.lut_size_C = -3; },
        [](qv_gamut_map_params &p) { p.lut_stride = 2; },
        [](qv_gamut_map_params &p) { p.lut_stride = 0; },
        [](qv_gamut_map_params &p) {
            // The product is near 2^124, beyond a 64-bit size, so the check has to notice the
            // overflow rather than trust a wrapped result.
            p.lut_size_I = p.lut_size_C = p.lut_size_h = p.lut_stride = 0x7fffffff;
        },
    };
    // Sized for the good shape only. A refusal must therefore come before the first write, and the
    // fill value shows whether anything was touched.
    std::vector<float> lut(lut_floats(good), 3.0f);
    for (size_t i = 0; i < std::size(breaks); i++) {
        SCOPED_TRACE(i);
        qv_gamut_map_params p = good;
        breaks[i](p);
        EXPECT_FALSE(qv_gamut_map_generate(lut.data(), &p));
        for (float v : lut)
            ASSERT_EQ(v, 3.0f);
    }
    EXPECT_FALSE(qv_gamut_map_generate(nullptr, &good));
    EXPECT_FALSE(qv_gamut_map_generate(lut.data(), nullptr));
    // Run last to show that the refusals above came from the broken fields and not from the base
    // parameters or the buffer.
    EXPECT_TRUE(qv_gamut_map_generate(lut.data(), &good));
}

TEST(GamutMapGrid, HostileLuminanceBoundsFinish)
{
    // Negative, reversed, infinite and NaN bounds give meaningless tables,
    // but every function must come back (no endless bisection, no abort).
    const float bounds[][2] = {
        { -0.5f, -0.1f }, { 0.6f, 0.1f }, { 0.0f, INFINITY }, { -INFINITY, 0.5f }, { NAN, 0.5f },
        { 0.2f, 0.2f },
    };
    for (const auto &b : bounds) {
        for (int i = 0; i < qv_num_gamut_map_functions; i++) {
            SCOPED_TRACE(testing::Message() << b[0] << " " << b[1] << " " << qv_gamut_map_functions[i]->name);
            // A tiny grid of 24 entries is enough, since the point is that each call returns. The
            // values themselves are not checked.
            qv_gamut_map_params p = make_params(qv_gamut_map_functions[i], QV_COLOR_PRIMARIES_BT_2020,
                                                QV_COLOR_PRIMARIES_BT_709, 2, 3, 4, 3);
            p.min_luma = b[0];
            p.max_luma = b[1];
            std::vector<float> lut(lut_floats(p));
            EXPECT_TRUE(qv_gamut_map_generate(lut.data(), &p));
        }
    }
}

// Passed as the private pointer of a run to count, and optionally refuse, thread starts. The user
// must set refuse_mod before the run, as it has no default.
struct start_counter {
    std::atomic<int> asked{ 0 };
    int refuse_mod; // refuse every start whose index is 0 modulo this (0: none)
};

bool count_start(int index, void *priv)
{
    auto *c = static_cast<start_counter *>(priv);
    // Counted before the decision, so refused starts are included.
    c->asked++;
    // Returning false refuses the start. The first operand keeps a refuse_mod of 0 away from the
    // modulo; with 2, the indices 0, 2, 4 and so on are refused.
    return !(c->refuse_mod && index % c->refuse_mod == 0);
}

TEST(GamutMapThreads, SameBytesWhoeverRunsTheSlices)
{
    // The colour-mapping stage's default shape and function.
    const qv_gamut_map_params p = make_params(&qv_gamut_map_perceptual, QV_COLOR_PRIMARIES_BT_2020,
                                              QV_COLOR_PRIMARIES_BT_709, 23, 32, 128, 4);
    start_counter all;
    all.refuse_mod = 0;
    const gamut_map_run threads32 = { 32, count_start, &all };
    const std::vector<float> ref = generate(p, threads32);
    EXPECT_EQ(all.asked, 32);

    // Same fill as in generate(): the stride is 4, and the untouched fourth floats take part in
    // the memcmp below.
    std::vector<float> pub(lut_floats(p), -7.0f);
    ASSERT_TRUE(qv_gamut_map_generate(pub.data(), &p));
    // Comparing bytes is stricter than comparing floats, as even the sign of a zero counts.
    EXPECT_EQ(memcmp(pub.data(), ref.data(), ref.size() * sizeof(float)), 0);

    start_counter some;
    some.refuse_mod = 2; // every other thread cannot be started
    // Covers one thread, fewer threads than slices, none at all, and starts that fail. In each
    // case all slices must still be computed, whichever thread ends up doing them.
    const gamut_map_run runs[] = {
        { 1, nullptr, nullptr },
        { 3, nullptr, nullptr },
        { 0, nullptr, nullptr }, // everything on the calling thread
        { 32, count_start, &some },
    };
    for (const gamut_map_run &run : runs) {
        SCOPED_TRACE(run.max_threads);
        const std::vector<float> lut = generate(p, run);
        EXPECT_EQ(memcmp(lut.data(), ref.data(), ref.size() * sizeof(float)), 0);
    }
    // Half of the starts were refused, yet all 32 were asked for: a failed start must not stop the
    // later ones from being tried.
    EXPECT_EQ(some.asked, 32);
}

TEST(GamutMapThreads, EveryFunctionIsReentrant)
{
    // Fewer threads than slices, and slices of one row, on every preset.
    for (int i = 0; i < qv_num_gamut_map_functions; i++) {
        const qv_gamut_map_function *fn = qv_gamut_map_functions[i];
        SCOPED_TRACE(fn->name);
        // 20 hue rows are below the limit of 32 slices, so each row becomes its own slice and 7
        // threads have to share 20 of them.
        const qv_gamut_map_params p = make_params(fn, QV_COLOR_PRIMARIES_BT_2020,
                                                  QV_COLOR_PRIMARIES_BT_709, 6, 5, 20, 3);
        // With no threads the slices run on the calling thread, which gives a reference free of
        // any interference between them.
        const std::vector<float> inline_lut = generate(p, { 0, nullptr, nullptr });
        const std::vector<float> threaded = generate(p, { 7, nullptr, nullptr });
        EXPECT_EQ(memcmp(inline_lut.data(), threaded.data(), threaded.size() * sizeof(float)), 0);
        // Needed besides the memcmp, which would accept the same NaN bytes in both tables.
        for (float v : threaded)
            ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(GamutMapSample, MapsOneTriple)
{
    qv_gamut_map_params p = make_params(nullptr, QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_PRIMARIES_BT_709);
    // Grid shape fields are not used: sampling works with an unset shape.
    p.lut_size_I = p.lut_size_C = p.lut_size_h = p.lut_stride = 0;

    float ipt[3] = { 0.4f, 0.3f, -0.2f };
    qv_gamut_map_sample(ipt, &p);
    // Exact equality: without a function the values must not take a detour through another colour
    // space. It also means ipt still holds the original input for the second call below.
    EXPECT_EQ(ipt[0], 0.4f);
    EXPECT_EQ(ipt[1], 0.3f);
    EXPECT_EQ(ipt[2], -0.2f);

    // With a function, the same as clipping the point by hand.
    p.function = &qv_gamut_map_relative;
    gamut_record out;
    gamut_cusp cusp;
    // The cusp serves as the record's cache, so it has to stay alive for as long as the record is
    // used.
    gamut_prepare(&p, &out, &cusp, nullptr, nullptr);
    float expect[3] = { 0.4f, 0.3f, -0.2f };
    // The results are compared exactly, so this strength has to follow the one that the relative
    // preset uses.
    gamut_boundary_clip(expect, 1.8f, &out);
    qv_gamut_map_sample(ipt, &p);
    EXPECT_EQ(ipt[0], expect[0]);
    EXPECT_EQ(ipt[1], expect[1]);
    EXPECT_EQ(ipt[2], expect[2]);

    // A NaN from the host must neither hang, nor trip an assertion.
    for (int i = 0; i < qv_num_gamut_map_functions; i++) {
        p.function = qv_gamut_map_functions[i];
        // Intensity and one chroma component are NaN, which reaches both the luminance and the hue
        // calculations. The result is not checked, only that every preset returns.
        float bad[3] = { NAN, 0.1f, NAN };
        qv_gamut_map_sample(bad, &p);
    }
}

} // namespace
