// Custom lookup tables and user shaders on the GPU. A .cube text written here
// is parsed and applied, and every pixel is compared with a CPU lookup of
// the same entries (tetrahedral for 3-D tables, linear per channel for 1-D
// ones). User shaders of the dialect are parsed, their hooks run through the
// hook runtime, and the pixels must change exactly as their GLSL says.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/shaders/hooks.h>
#include <vorerovez/shaders/lut.h>
#include <vorerovez/shaders/sampling.h>

#include "conformance/stage_fixture.h"

namespace {

// Holds colours in double precision, so rounding in the CPU reference stays far below the 1e-3 the
// GPU result may differ by.
struct RGB {
    double r, g, b;
};

// A smooth, clearly non-linear colour function of [0, 1]^3, with values
// in [0, 2] (stored through DOMAIN_MAX 2 2 2).
RGB cube_function(double r, double g, double b)
{
    // The factors are picked so no channel passes 2: at r = g = 1 red is 2 * 1 * 1 = 2, and with b
    // = 0 green is 1.8 + 0.2 = 2. Every output depends on more than one input, so a table read
    // with swapped axes gives visibly different colours. New factors must keep this bound, as
    // callers divide by 2 to get entries in [0, 1].
    return { 2 * std::pow(r, 2.2) * (0.7 + 0.3 * g), 1.8 * std::sqrt(g) * (1 - 0.4 * b) + 0.2 * r,
             2 * (0.5 + 0.5 * std::sin(3 * b + r)) * (0.8 + 0.2 * g) };
}

// 1-D curves per channel, values in [0, 1].
RGB curve_function(double x)
{
    // Three different curves, so reading the wrong column of a 1-D table shows. At x = 0.25 they
    // give 0.0625, 0.5 and about 0.146.
    return { x * x, std::sqrt(x), 0.5 - 0.5 * std::cos(M_PI * x) };
}

// Input colours: a pseudo-random spread plus the corners of the cube.
std::vector<float> test_colours(int w, int h)
{
    std::vector<float> rgba((size_t) w * h * 4);
    uint32_t s = 12345;
    for (size_t i = 0; i < rgba.size(); i++) {
        // The multiplication wraps modulo 2^32 by design, and the fixed seed makes the colours the
        // same in every run.
        s = s * 1664525u + 1013904223u;
        // Takes bits 8 to 23, since the lowest bits of such a generator repeat after a short
        // period. Dividing by 65535 makes both 0 and 1 reachable.
        rgba[i] = (float) ((s >> 8) & 0xffff) / 65535.0f;
    }
    // Overwrites the first eight pixels with the corners, one bit of c per channel: c = 5 gives
    // red 1, green 0, blue 1. The image therefore needs at least eight pixels. The corners matter
    // because input 1.0 falls on the last table entry, where the lookup has no next cell.
    for (int c = 0; c < 8; c++)
        for (int k = 0; k < 3; k++)
            rgba[(size_t) c * 4 + k] = (float) ((c >> k) & 1);
    // Alpha is set last because the random fill above also wrote to it; the test of parsed tables
    // relies on it being exactly 1.
    for (size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = 1.0f;
    return rgba;
}

// Tetrahedral interpolation of a w x h x d table (red index fastest): the
// unit cell is cut into six tetrahedra along its main diagonal; the
// fractional parts, sorted, pick the one holding the point and are its
// barycentric weights along the path of vertices from the base corner.
RGB tetrahedral(const std::vector<float> &t, const int size[3], double r, double g, double b)
{
    const double in[3] = { r, g, b };
    int base[3];
    double f[3];
    for (int k = 0; k < 3; k++) {
        // Out-of-range input sticks to the edge of the table. This is needed for host tables,
        // whose input matrices can push a colour below 0 or above 1.
        const double p = std::clamp(in[k], 0.0, 1.0) * (size[k] - 1);
        // The base stops one short of the last entry, so the cell always has a far corner: with 9
        // entries, input 1.0 gives p = 8, base 7 and fraction 1. The max with 0 covers an axis of
        // a single entry.
        base[k] = std::min((int) std::floor(p), std::max(size[k] - 2, 0));
        f[k] = p - base[k];
    }
    int order[3] = { 0, 1, 2 };
    // Largest fraction first. When two are equal the vertex between them gets weight 0, so the
    // order of equal axes does not change the result.
    std::stable_sort(order, order + 3, [&](int a, int c) { return f[a] > f[c]; });
    // Reads one component of a vertex. The clamp matters for an axis of size 1, where stepping
    // from base 0 would otherwise read past the table.
    auto at = [&](const int v[3], int comp) {
        const int x = std::min(v[0], size[0] - 1), y = std::min(v[1], size[1] - 1),
                  z = std::min(v[2], size[2] - 1);
        return (double) t[(((size_t) z * size[1] + y) * size[0] + x) * 3 + comp];
    };
    double out[3];
    for (int comp = 0; comp < 3; comp++) {
        int v[3] = { base[0], base[1], base[2] };
        // Fractions r 0.5, g 0.2, b 0.7 sort to b, r, g. The base corner then weighs 1 - 0.7 =
        // 0.3, and the steps along b, r and g weigh 0.2, 0.3 and 0.2, which adds up to 1.
        double acc = (1 - f[order[0]]) * at(v, comp);
        for (int step = 0; step < 3; step++) {
            // Steps accumulate: v moves from the base corner to the opposite one, one axis at a
            // time, so the line must come before the read below.
            v[order[step]]++;
            const double w = step < 2 ? f[order[step]] - f[order[step + 1]] : f[order[2]];
            acc += w * at(v, comp);
        }
        out[comp] = acc;
    }
    return { out[0], out[1], out[2] };
}

double linear_1d(const std::vector<float> &t, int n, int comp, double x)
{
    // Needs n of at least 2, or the index below becomes negative. The last cell also serves input
    // 1.0: with n = 17, p is 16, i is 15 and f is 1, so entry i + 1 stays inside the table.
    const double p = std::clamp(x, 0.0, 1.0) * (n - 1);
    const int i = std::min((int) std::floor(p), n - 2);
    const double f = p - i;
    return (1 - f) * t[(size_t) i * 3 + comp] + f * t[(size_t) (i + 1) * 3 + comp];
}

class StageCustomLut : public StageTest {
protected:
    // State that qv_shader_custom_lut keeps between calls through its address. The tests own it
    // and release it before each case, and TearDown releases the last one.
    qv_shader_obj lut_obj = nullptr;
    void TearDown() override
    {
        // Released before the base fixture is torn down, and in TearDown rather than in the test
        // body, so it also happens when an ASSERT leaves the test early.
        qv_shader_obj_destroy(&lut_obj);
        StageTest::TearDown();
    }
};

// A .cube text of each kind is applied on the GPU and matches the CPU lookup
// of the table the test wrote (normalised by the domain) within 1e-3.
TEST_P(StageCustomLut, CubeTablesMatchCpuLookup)
{
    const int w = 64, h = 64;
    const std::vector<float> in_rgba = test_colours(w, h);

    struct Case {
        const char *name;
        bool three_d;
        int n;
    };
    for (const Case &c : { Case{ "3-D, 9 entries, domain 0..2", true, 9 },
                           Case{ "3-D, 2 entries, domain 0..2", true, 2 },
                           Case{ "1-D, 17 entries", false, 17 },
                           Case{ "1-D, 256 entries", false, 256 } }) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's state, so each table is set up from scratch and cannot pass on
        // leftovers of another one.
        qv_shader_obj_destroy(&lut_obj);

        // The text, and the table as the test means it (normalised).
        std::string text = "TITLE \"test table\"\n# a comment\n";
        // The reference entries, three floats each, in the same order as the lines of the text.
        std::vector<float> table;
        char line[128];
        if (c.three_d) {
            std::snprintf(line, sizeof(line), "LUT_3D_SIZE %d\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\n",
                          c.n);
            text += line;
            // Blue is the outer loop and red the inner one, because a .cube file lists red
            // fastest; tetrahedral() indexes the table the same way.
            for (int b = 0; b < c.n; b++)
                for (int g = 0; g < c.n; g++)
                    for (int r = 0; r < c.n; r++) {
                        const double d = c.n - 1;
                        const RGB v = cube_function(r / d, g / d, b / d);
                        std::snprintf(line, sizeof(line), "%.6f %.6f %.6f\n", v.r, v.g, v.b);
                        text += line;
                        double parsed[3];
                        // Reads the printed line back instead of using v, so the reference carries
                        // the same six-decimal rounding as the text. The error measured later then
                        // comes from parsing and lookup, not from printing.
                        std::sscanf(line, "%lf %lf %lf", &parsed[0], &parsed[1], &parsed[2]);
                        for (double x : parsed)
                            table.push_back((float) x / 2.0f); // DOMAIN_MAX 2

                    }
        } else {
            std::snprintf(line, sizeof(line), "LUT_1D_SIZE %d\n", c.n);
            text += line;
            for (int i = 0; i < c.n; i++) {
                const RGB v = curve_function(i / (double) (c.n - 1));
                // Exponent notation here, such as 2.500000e-01, where the 3-D branch writes plain
                // decimals, so both number forms go through the parser. No domain lines are
                // written because the curves already lie in [0, 1].
                std::snprintf(line, sizeof(line), "%.6e %.6e %.6e\n", v.r, v.g, v.b);
                text += line;
                double parsed[3];
                std::sscanf(line, "%lf %lf %lf", &parsed[0], &parsed[1], &parsed[2]);
                for (double x : parsed)
                    table.push_back((float) x);
            }
        }

        qv_custom_lut *lut = qv_lut_parse_cube(log, text.data(), text.size());
        ASSERT_TRUE(lut);
        qv_tex in = rgba32f(w, h, in_rgba);
        // Prefilled with -1, a value no expected pixel has, so a pixel the shader leaves unwritten
        // fails the comparison.
        qv_tex out = rgba32f(w, h, std::vector<float>((size_t) w * h * 4, -1));
        qv_shader sh = begin();
        qv_sample_src s = {};
        s.tex = in;
        // Sampling comes first: it produces the colour that the table step then replaces.
        ASSERT_TRUE(qv_shader_sample_direct(sh, &s));
        qv_shader_custom_lut(sh, lut, &lut_obj);
        ASSERT_TRUE(run(sh, out));
        // Freed only after the shader has run. The reference below uses the test's own table, not
        // the parsed one.
        qv_lut_free(&lut);
        const std::vector<float> got = read_floats(out);

        double max_err = 0;
        // Kept as a whole image only for the PSNR figure; the pass criterion is max_err.
        std::vector<float> want(got.size());
        for (size_t i = 0; i < (size_t) w * h; i++) {
            const float *px = &in_rgba[i * 4];
            RGB v;
            if (c.three_d) {
                const int size[3] = { c.n, c.n, c.n };
                v = tetrahedral(table, size, px[0], px[1], px[2]);
            } else {
                v = { linear_1d(table, c.n, 0, px[0]), linear_1d(table, c.n, 1, px[1]),
                      linear_1d(table, c.n, 2, px[2]) };
            }
            const double rgb[3] = { v.r, v.g, v.b };
            for (int k = 0; k < 3; k++) {
                want[i * 4 + k] = (float) rgb[k];
                max_err = std::max(max_err, std::fabs(got[i * 4 + k] - rgb[k]));
            }
            // Copies the alpha that was read back, so it adds no error to the PSNR. Alpha has its
            // own exact check on the next line: the table must leave it at 1.
            want[i * 4 + 3] = got[i * 4 + 3];
            ASSERT_EQ(got[i * 4 + 3], 1.0f) << "alpha of pixel " << i;
        }
        // EXPECT rather than ASSERT, so the figures are still printed and the remaining cases
        // still run.
        EXPECT_LE(max_err, 1e-3);
        std::printf("[ %-28s ] max |err| %.2e, PSNR %.1f dB\n", c.name, max_err, psnr(got, want));
    }
}

// Multiplies by rows, m[r][k] times component k, then adds the offset; a null c means none. Red
// (1, 0, 0) through mix_a with its offset gives (0.75, -0.12, 0.15), the first column plus the
// offset. The result is not clamped; the table lookups do that.
RGB apply(const qv_matrix3x3 &m, const float *c, RGB v)
{
    const double in[3] = { v.r, v.g, v.b };
    double out[3];
    for (int r = 0; r < 3; r++) {
        out[r] = c ? c[r] : 0.0;
        for (int k = 0; k < 3; k++)
            out[r] += m.m[r][k] * in[k];
    }
    return { out[0], out[1], out[2] };
}

// A host-made table with its matrices: the colour goes through the input
// transform (or, with none, the input shaper), the table and the output
// side likewise; a transform equal to the identity counts as none.
TEST_P(StageCustomLut, HostTablesApplyTheirMatrices)
{
    const int w = 48, h = 32;
    const std::vector<float> in_rgba = test_colours(w, h);
    // Not symmetric, so a transposed upload shows.
    const qv_matrix3x3 mix_a = { { { 0.70f, 0.20f, 0.05f }, { -0.10f, 0.90f, 0.15f },
                                   { 0.05f, -0.25f, 1.10f } } };
    const qv_matrix3x3 mix_b = { { { 1.20f, -0.30f, 0.10f }, { 0.00f, 0.80f, 0.35f },
                                   { 0.25f, 0.10f, 0.60f } } };
    // Passed only with the transforms. A shaper is a bare matrix, so apply() gets null for it.
    const float offset[3] = { 0.05f, -0.02f, 0.10f };

    struct Case {
        const char *name;
        int size[3];
        bool transform_in, shaper_in, identity_transform_in;
        bool transform_out, shaper_out;
    };
    // The sizes differ per axis in the first two cases, so mixed-up dimensions show. The second
    // case sets both output matrices and expects only the transform to act; the third pairs an
    // identity transform with a shaper and expects the shaper to act.
    const Case cases[] = {
        { "3-D 5x3x4, transform in, shaper out", { 5, 3, 4 }, true, false, false, false, true },
        { "3-D 3x6x2, shaper in, transform and shaper out", { 3, 6, 2 }, false, true, false, true, true },
        { "3-D 4x4x4, identity transform in, shaper in", { 4, 4, 4 }, false, true, true, false, false },
        { "1-D 8, shaper in, transform out", { 8, 0, 0 }, false, true, false, true, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qv_shader_obj_destroy(&lut_obj);
        // A zero second size marks a 1-D table. dims replaces the zeros with 1 so the loops below
        // still run: { 8, 0, 0 } becomes 8 x 1 x 1 and gives 8 entries.
        const bool is_3d = c.size[1] > 0;
        const int dims[3] = { c.size[0], std::max(c.size[1], 1), std::max(c.size[2], 1) };
        std::vector<float> data;
        for (int z = 0; z < dims[2]; z++)
            for (int y = 0; y < dims[1]; y++)
                for (int x = 0; x < dims[0]; x++) {
                    const double fx = x / (double) (dims[0] - 1);
                    // Only the chosen branch is evaluated, so the 1-D case never divides by
                    // dims[1] - 1, which is 0 there.
                    RGB v = is_3d ? cube_function(fx, y / (double) (dims[1] - 1),
                                                  z / (double) (dims[2] - 1))
                                  : curve_function(fx);
                    // A host table is passed here without a domain, so the halving that DOMAIN_MAX
                    // does for the text is done by hand.
                    if (is_3d)
                        v = { v.r / 2, v.g / 2, v.b / 2 };
                    for (double k : { v.r, v.g, v.b })
                        data.push_back((float) k);
                }

        qv_custom_lut lut = {};
        // A different signature per case, from the index of c in the array. This works only while
        // the loop takes c by reference; a copy would not point into cases.
        lut.signature = 0x1234 + (uint64_t) (&c - cases);
        for (int k = 0; k < 3; k++)
            lut.size[k] = c.size[k];
        // The struct only points at the vector's storage, so data must stay alive and unchanged
        // until the shader has run. The struct lives on the stack and is not passed to
        // qv_lut_free.
        lut.data = data.data();
        if (c.transform_in) {
            lut.transform_in.mat = mix_a;
            std::copy(offset, offset + 3, lut.transform_in.c);
        }
        // Sets the transform explicitly to the identity, whereas the other cases without an input
        // transform leave it zeroed. The reference ignores both and goes on to the shaper.
        if (c.identity_transform_in)
            lut.transform_in = qv_transform3x3_identity;
        if (c.shaper_in)
            lut.shaper_in = mix_b;
        if (c.transform_out) {
            lut.transform_out.mat = mix_b;
            std::copy(offset, offset + 3, lut.transform_out.c);
        }
        if (c.shaper_out)
            lut.shaper_out = mix_a;

        qv_tex in = rgba32f(w, h, in_rgba);
        qv_tex out = rgba32f(w, h, std::vector<float>((size_t) w * h * 4, -1));
        qv_shader sh = begin();
        qv_sample_src s = {};
        s.tex = in;
        ASSERT_TRUE(qv_shader_sample_direct(sh, &s));
        qv_shader_custom_lut(sh, &lut, &lut_obj);
        ASSERT_TRUE(run(sh, out));
        const std::vector<float> got = read_floats(out);

        double max_err = 0;
        for (size_t i = 0; i < (size_t) w * h; i++) {
            const float *px = &in_rgba[i * 4];
            RGB v = { px[0], px[1], px[2] };
            // The else carries the rule under test: a real transform replaces the shaper, and they
            // are never chained. The identity case has transform_in false, so it takes the shaper
            // branch. The output side below follows the same pattern.
            if (c.transform_in)
                v = apply(mix_a, offset, v);
            else if (c.shaper_in)
                v = apply(mix_b, nullptr, v);
            if (is_3d) {
                // Uses dims, not c.size, in the order red, green, blue. Matrices can leave the
                // unit range, for example green (0, 1, 0) through mix_a gives blue -0.15, which
                // the lookup clamps to 0.
                v = tetrahedral(data, dims, v.r, v.g, v.b);
            } else {
                v = { linear_1d(data, dims[0], 0, v.r), linear_1d(data, dims[0], 1, v.g),
                      linear_1d(data, dims[0], 2, v.b) };
            }
            if (c.transform_out)
                v = apply(mix_b, offset, v);
            else if (c.shaper_out)
                v = apply(mix_a, nullptr, v);
            const double want[3] = { v.r, v.g, v.b };
            for (int k = 0; k < 3; k++)
                max_err = std::max(max_err, std::fabs(got[i * 4 + k] - want[k]));
        }
        EXPECT_LE(max_err, 1e-3);
        std::printf("[ %-46s ] max |err| %.2e\n", c.name, max_err);
    }
}

QV_GPU_SUITE(StageCustomLut);

// ---------------------------------------------------------------------------
// User shaders through the hook runtime

class StageUserShader : public StageTest {
protected:
    // The shader of the current case. It is destroyed before another is parsed into it, and
    // TearDown destroys the last one.
    const qv_hook *hook = nullptr;
    void TearDown() override
    {
        qv_tarn_user_shader_destroy(&hook);
        StageTest::TearDown();
    }

    // The renderer's texture pool: 4-component float textures.
    static qv_tex get_tex(void *priv, int w, int h)
    {
        // A static function, because the hook runtime calls it through a plain pointer. priv must
        // be the fixture that stage() stored, as the cast is unchecked.
        auto *self = static_cast<StageUserShader *>(priv);
        return self->rgba32f(w, h, std::vector<float>((size_t) w * h * 4, -1));
    }

    // Describes tex as the picture at the stage these shaders hook. The rectangles cover the whole
    // texture and source and destination sizes match, so no scaling is implied. Fields not set
    // here stay zero.
    qv_hook_run_params stage(qv_tex tex)
    {
        qv_hook_run_params p = {};
        p.gpu = gpu;
        p.dispatch = dp;
        p.get_tex = get_tex;
        p.priv = this;
        p.stage = QV_HOOK_MAINPRESUB;
        p.tex = tex;
        p.rect = { 0.0f, 0.0f, (float) tex->params.w, (float) tex->params.h };
        p.repr = qv_color_repr_rgb;
        p.color = qv_color_space_srgb;
        // Alpha counts as a component, since several shaders below change it and the tests compare
        // it.
        p.components = 4;
        p.orig_color = &qv_color_space_srgb;
        p.src_rect = p.rect;
        p.dst_rect = { 0, 0, tex->params.w, tex->params.h };
        return p;
    }
};

using Pixel = std::function<void(const std::vector<float> &in, int w, int x, int y, float out[4])>;

const float *texel(const std::vector<float> &in, int w, int x, int y)
{
    // Returns a pointer to four floats inside the vector, valid only while that vector is not
    // resized. w is the width of the input, even when the output is wider.
    return &in[((size_t) y * w + x) * 4];
}

// The 2 x 2 texture of the "tinted" shader, as bytes of rgba8.
const uint8_t tint[4][4] = { { 255, 0, 0, 255 }, { 0, 255, 0, 255 },
                             { 0, 0, 255, 255 }, { 128, 128, 128, 255 } };

// What a case needs beyond sampling and rendering.
enum HookNeed { NEEDS_NOTHING, NEEDS_UNIFORM_BUFFERS, NEEDS_COMPUTE };

// want computes the expected output pixel (x, y) from the original input alone, without running
// the GLSL. out_w_factor scales only the width; the height is always expected to stay the same.
struct HookCase {
    const char *name;
    const char *text;
    int out_w_factor;
    Pixel want;
    HookNeed needs = NEEDS_NOTHING;
};

const HookCase hook_cases[] = {
    { "invert", R"(//!HOOK MAIN
//!BIND HOOKED
//!DESC invert
vec4 hook()
{
    vec4 c = HOOKED_tex(HOOKED_pos);
    return vec4(1.0 - c.rgb, c.a);
}
)",
      1,
      [](const std::vector<float> &in, int w, int x, int y, float o[4]) {
          // Colour is inverted while alpha passes through, so a hook that inverts all four
          // components fails.
          const float *p = texel(in, w, x, y);
          for (int k = 0; k < 3; k++)
              o[k] = 1.0f - p[k];
          o[3] = p[3];
      } },

    { "parameters (variable, constant, define)", R"(//!PARAM gain
//!TYPE float
//!MINIMUM 0.0
0.25

//!PARAM bias
//!TYPE CONSTANT float
0.125

//!PARAM SHIFT
//!TYPE DEFINE
3

//!HOOK MAIN
//!BIND HOOKED
vec4 hook()
{
    vec4 c = HOOKED_tex(HOOKED_pos);
    return vec4(gain * c.rgb + bias, c.a + float(SHIFT));
}
)",
      1,
      [](const std::vector<float> &in, int w, int x, int y, float o[4]) {
          // Uses the initial values from the text, as the test never changes them. An input of 1.0
          // gives 0.375, and an alpha of 1 gives 4, so the hook's output must not be clamped to
          // [0, 1].
          const float *p = texel(in, w, x, y);
          for (int k = 0; k < 3; k++)
              o[k] = 0.25f * p[k] + 0.125f;
          o[3] = p[3] + 3.0f;
      } },

    { "texture of the shader", R"(//!TEXTURE TINT
//!SIZE 2 2
//!FORMAT rgba8
//!FILTER NEAREST
ff0000ff 00ff00ff
0000ffff 808080ff

//!HOOK MAIN
//!BIND HOOKED
//!BIND TINT
vec4 hook()
{
    return HOOKED_tex(HOOKED_pos) * TINT_tex(HOOKED_pos);
}
)",
      1,
      [](const std::vector<float> &in, int w, int x, int y, float o[4]) {
          const float *p = texel(in, w, x, y);
          // The callback gets no height, so it is derived from the size: four floats per pixel, w
          // pixels per row.
          const int h = (int) in.size() / 4 / w;
          // Nearest filtering splits the picture into quadrants. In a 32 x 24 image, pixel (20, 5)
          // gives row 5 * 2 / 24 = 0 and column 20 * 2 / 32 = 1, hence entry 1.
          const uint8_t *t = tint[(y * 2 / h) * 2 + x * 2 / w];
          for (int k = 0; k < 4; k++)
              o[k] = p[k] * (t[k] / 255.0f);
      } },

    { "saved texture, skipped pass, second pass", R"(//!HOOK MAIN
//!BIND HOOKED
//!SAVE TWICE
vec4 hook()
{
    return 2.0 * HOOKED_tex(HOOKED_pos);
}

//!HOOK MAIN
//!BIND HOOKED
//!WHEN HOOKED.w 0 <
vec4 hook()
{
    return vec4(0.0);
}

//!HOOK MAIN
//!BIND HOOKED
//!BIND TWICE
vec4 hook()
{
    return TWICE_tex(TWICE_pos) - 0.5 * HOOKED_tex(HOOKED_pos);
}
)",
      1,
      [](const std::vector<float> &in, int w, int x, int y, float o[4]) {
          // The factor tells the outcomes apart. The saved pass must leave HOOKED as it was, so 2p
          // - 0.5p = 1.5p; if it also replaced HOOKED the result would be p. The middle pass has a
          // condition that is false for any width (w < 0); had it run, HOOKED would be 0 and the
          // result 2p.
          const float *p = texel(in, w, x, y);
          for (int k = 0; k < 4; k++)
              o[k] = 1.5f * p[k];
      } },

    { "MAIN aliases and neighbour offsets", R"(//!HOOK MAIN
//!BIND MAIN
vec4 hook()
{
    return 0.5 * MAIN_tex(MAIN_pos) + 0.5 * MAIN_texOff(vec2(1.0, 0.0));
}
)",
      1,
      [](const std::vector<float> &in, int w, int x, int y, float o[4]) {
          // The right neighbour of the last column is that column itself, as sampling clamps at
          // the edge; there the result equals p.
          const float *p = texel(in, w, x, y), *q = texel(in, w, std::min(x + 1, w - 1), y);
          for (int k = 0; k < 4; k++)
              o[k] = 0.5f * p[k] + 0.5f * q[k];
      } },

    { "buffer of the shader", R"(//!BUFFER COEFFS
//!VAR vec4 gain
//!VAR float lift
0000003f 0000803f 0000803e 00000040
cdcccc3d

//!HOOK MAIN
//!BIND HOOKED
//!BIND COEFFS
vec4 hook()
{
    return gain * HOOKED_tex(HOOKED_pos) + vec4(lift);
}
)",
      1,
      [](const std::vector<float> &in, int w, int x, int y, float o[4]) {
          const float *p = texel(in, w, x, y);
          // A separate gain per component, so values bound in the wrong order show. With the lift
          // of 0.1, an input of 1.0 gives 0.6 in red and 0.35 in blue.
          const float gain[4] = { 0.5f, 1.0f, 0.25f, 2.0f };
          for (int k = 0; k < 4; k++)
              o[k] = gain[k] * p[k] + 0.1f;
      },
      NEEDS_UNIFORM_BUFFERS },

    { "double width", R"(//!HOOK MAIN
//!BIND HOOKED
//!WIDTH HOOKED.w 2 *
vec4 hook()
{
    return texelFetch(HOOKED_raw, ivec2(gl_FragCoord.xy) / ivec2(2, 1), 0).bgra;
}
)",
      2,
      [](const std::vector<float> &in, int w, int x, int y, float o[4]) {
          // Integer division makes output columns 0 and 1 both read input column 0, matching the
          // ivec2(2, 1) division in the shader.
          const float *p = texel(in, w, x / 2, y);
          // Red and blue trade places, so a pass that merely stretches the picture fails.
          o[0] = p[2], o[1] = p[1], o[2] = p[0], o[3] = p[3];
      } },

    { "compute", R"(//!HOOK MAIN
//!BIND HOOKED
//!COMPUTE 8 8
void hook()
{
    ivec2 pos = ivec2(gl_GlobalInvocationID.xy);
    vec4 c = texelFetch(HOOKED_raw, pos, 0);
    imageStore(out_image, pos, vec4(c.g, c.r, c.b * c.b, 1.0 - c.a));
}
)",
      1,
      [](const std::vector<float> &in, int w, int x, int y, float o[4]) {
          // Swaps red and green, squares blue and inverts alpha, so a plain copy of the input
          // cannot pass.
          const float *p = texel(in, w, x, y);
          o[0] = p[1], o[1] = p[0], o[2] = p[2] * p[2], o[3] = 1.0f - p[3];
      },
      NEEDS_COMPUTE },
};

// Each shader's hook turns the stage's texture into the texture its GLSL
// describes, pixel for pixel.
TEST_P(StageUserShader, HooksChangePixelsAsWritten)
{
    const int w = 32, h = 24;
    std::vector<float> in_rgba((size_t) w * h * 4);
    // Values are multiples of 1/31 from 0 to 1. Pixel (1, 0) starts at 7/31 in red and 12/31 in
    // green, so a shift by one pixel or a channel swap changes the value. Because 7 is odd, a row
    // of 32 pixels holds each value once per channel. Alpha varies too, unlike in test_colours().
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < 4; k++)
                in_rgba[((size_t) y * w + x) * 4 + k] =
                    (float) (((x * 7 + y * 13 + k * 5) % 32) / 31.0);

    // The compute hook writes its output as a storage image.
    const bool has_ubo = suite_has_uniform_buffers(gpu);
    // Both are required: a device may run compute shaders and still be unable to store to this
    // format.
    const bool has_compute = suite_has_compute(gpu) && suite_has_storable(gpu, "rgba32f");
    std::string skipped;
    for (const HookCase &c : hook_cases) {
        SCOPED_TRACE(c.name);
        // A case the device cannot run is noted and passed over, so the others still run.
        if ((c.needs == NEEDS_UNIFORM_BUFFERS && !has_ubo) ||
            (c.needs == NEEDS_COMPUTE && !has_compute)) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.name +
                       (c.needs == NEEDS_COMPUTE ? " needs compute shaders and a storable rgba32f"
                                                 : " needs uniform buffers");
            continue;
        }
        // Releases the previous case's shader before the pointer is overwritten, or it would leak.
        qv_tarn_user_shader_destroy(&hook);
        hook = qv_tarn_user_shader_parse(gpu, c.text, strlen(c.text));
        ASSERT_TRUE(hook);
        EXPECT_TRUE(hook->stages & QV_HOOK_MAINPRESUB);
        qv_tex in = rgba32f(w, h, in_rgba);
        // Called before each run, so passes and saved textures of an earlier frame do not carry
        // over.
        hook->reset(hook->priv);
        const qv_hook_run_params params = stage(in);
        const qv_hook_result res = hook->hook(hook->priv, &params);
        ASSERT_FALSE(res.failed);
        // The hook must hand back a texture; only then is res.tex meaningful, so this is checked
        // before its size and pixels are read.
        ASSERT_EQ(res.output, QV_HOOK_SIG_TEX);
        ASSERT_TRUE(res.tex);
        // The size check guards the loop below, which indexes the read-back pixels with ow as the
        // row length.
        const int ow = w * c.out_w_factor;
        ASSERT_EQ(res.tex->params.w, ow);
        ASSERT_EQ(res.tex->params.h, h);
        const std::vector<float> got = read_floats(res.tex);
        double max_err = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < ow; x++) {
                float want[4];
                // The reference indexes the input by its own width w, while the read-back is
                // indexed by ow. The two differ in the double-width case.
                c.want(in_rgba, w, x, y, want);
                for (int k = 0; k < 4; k++) {
                    const double e = std::fabs(got[((size_t) y * ow + x) * 4 + k] - want[k]);
                    max_err = std::max(max_err, e);
                    ASSERT_LE(e, 1e-5) << "pixel " << x << "," << y << " component " << k;
                }
            }
        std::printf("[ %-40s ] max |err| %.2e\n", c.name, max_err);
    }
    // Done last because GTEST_SKIP returns from the test at once; earlier it would drop the cases
    // still to come. The message names what was left out.
    if (!skipped.empty())
        GTEST_SKIP() << "the other cases ran; " << skipped;
}

// A parameter's live value reaches the next run; a variable and a dynamic
// parameter are read from the host's value, not from the initial one.
TEST_P(StageUserShader, ParameterChangesBetweenRuns)
{
    const char *text = R"(//!PARAM scale
//!TYPE DYNAMIC float
1.0

//!PARAM offset
//!TYPE int
0

//!HOOK MAIN
//!BIND HOOKED
vec4 hook()
{
    return HOOKED_tex(HOOKED_pos) * scale + vec4(float(offset));
}
)";
    // Parsed once for all three runs, so a changed value has to arrive through the parameter and
    // not through a new parse.
    hook = qv_tarn_user_shader_parse(gpu, text, strlen(text));
    ASSERT_TRUE(hook);
    ASSERT_EQ(hook->num_parameters, 2);
    const int w = 16, h = 16;
    std::vector<float> in_rgba((size_t) w * h * 4);
    // Multiples of 1/16 are exact in float, and so are the results for the scales and offsets
    // below, which allows the tight tolerance of 1e-6.
    for (size_t i = 0; i < in_rgba.size(); i++)
        in_rgba[i] = (float) (i % 17) / 16.0f;
    qv_tex in = rgba32f(w, h, in_rgba);

    // The first pair equals the initial values and returns the input unchanged. The others turn an
    // input of 1.0 into 0.5 + 2 = 2.5 and -3 - 1 = -4, so a stale value or a clamped result shows.
    for (const auto &v : { std::pair<float, int>{ 1.0f, 0 }, { 0.5f, 2 }, { -3.0f, -1 } }) {
        SCOPED_TRACE(v.first);
        // Parameters are indexed in the order the text declares them. The member written must
        // match the declared type: f for the float scale, i for the int offset.
        hook->parameters[0].data->f = v.first;
        hook->parameters[1].data->i = v.second;
        hook->reset(hook->priv);
        const qv_hook_run_params params = stage(in);
        const qv_hook_result res = hook->hook(hook->priv, &params);
        ASSERT_FALSE(res.failed);
        ASSERT_TRUE(res.tex);
        const std::vector<float> got = read_floats(res.tex);
        // Guards the loop below, which reads both vectors with the same index.
        ASSERT_EQ(got.size(), in_rgba.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_NEAR(got[i], in_rgba[i] * v.first + v.second, 1e-6) << i;
    }
}

QV_GPU_SUITE(StageUserShader);

} // namespace
