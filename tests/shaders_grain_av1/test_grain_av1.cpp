// AV1 film grain: the grain templates, block offsets and scaling functions
// against a plain transcription of the synthesis, and the stage's compiled
// text for luma and chroma planes, cache reuse and refused host data.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/shaders/film_grain.h>

#include "shaders/film_grain_internal.h"
#include "shaders/lut_service.h"
#include "shaders/glsl_check.h"

namespace {

// ---------------------------------------------------------------------------
// Reference transcription

struct Ref {
    // A 16-bit shift register kept in a wider type. Seeds must fit in 16 bits, because higher bits
    // would be shifted down into the result.
    unsigned r;
    // Steps the register once, whatever the number of bits asked for, and returns its top bits
    // after the step. From r = 1 the feedback bit is 1, r becomes 0x8000 and next(8) gives 128. A
    // register of 0 stays 0, so seed 0 draws index 0 every time.
    unsigned next(int bits)
    {
        const unsigned bit = ((r >> 0) ^ (r >> 1) ^ (r >> 3) ^ (r >> 12)) & 1u;
        r = (r >> 1) | (bit << 15);
        return (r >> (16 - bits)) & ((1u << bits) - 1);
    }
};

// Adds half the divisor and shifts, so halves round towards positive infinity: 3 with n = 1 gives
// 2, while -3 gives -1. A zero n needs its own path because 1 << (n - 1) would shift by a negative
// count.
int ref_round2(int x, int n)
{
    if (n == 0)
        return x;
    return (x + (1 << (n - 1))) >> n;
}

using Grid = std::vector<std::vector<int>>;

// The luma and one chroma template, with their sizes, by the textbook loops.
Grid ref_luma(uint16_t seed, const qv_av1_grain_data &d, int bd)
{
    // The Gaussian values have 12 bits, so this brings them down to the plane's depth: 8 bits with
    // a grain_scale_shift of 1 shifts by 5.
    const int shift = 12 - bd + d.grain_scale_shift;
    // The signed range of the depth, -128..127 at 8 bits and -512..511 at 10.
    const int lo = -(128 << (bd - 8)), hi = (1 << bd) - 1 - (128 << (bd - 8));
    Ref rng{ seed };
    // The whole grid is drawn row by row before any filtering. The generator is sequential, so
    // another drawing order would give a different template from the same seed.
    Grid g(73, std::vector<int>(82));
    for (auto &row : g)
        for (int &v : row)
            v = ref_round2(qv_av1_gauss()[rng.next(11)], shift);
    const int L = d.ar_coeff_lag;
    // The three-sample margin at the top, left and right keeps the neighbours inside the grid for
    // lags up to 3. No bottom margin is needed, as the filter looks only at rows above and at
    // samples to the left in its own row. It works in place, so those neighbours are already
    // filtered.
    for (int y = 3; y < 73; y++) {
        for (int x = 3; x < 82 - 3; x++) {
            int sum = 0, pos = 0;
            for (int dy = -L; dy <= 0; dy++)
                for (int dx = -L; dx <= L; dx++) {
                    // The coefficients end just before the current sample, which leaves both loops
                    // at once. That uses 2 * L * (L + 1) of them: 24 for lag 3 and none for lag 0.
                    if (dy == 0 && dx == 0)
                        goto done;
                    sum += g[y + dy][x + dx] * d.ar_coeffs_y[pos++];
                }
        done:
            g[y][x] = std::min(hi, std::max(lo, g[y][x] + ref_round2(sum, d.ar_coeff_shift)));
        }
    }
    return g;
}

Grid ref_chroma(uint16_t seed, const Grid &luma, int ch, int sx, int sy,
                const qv_av1_grain_data &d, int bd)
{
    const int shift = 12 - bd + d.grain_scale_shift;
    const int lo = -(128 << (bd - 8)), hi = (1 << bd) - 1 - (128 << (bd - 8));
    // Each chroma plane mixes its own constant into the seed, so the two planes and luma draw
    // different sequences from one frame seed.
    Ref rng{ (unsigned) (seed ^ (ch == 1 ? 0xb524 : 0x49d8)) };
    const int h = sy ? 38 : 73, w = sx ? 44 : 82;
    Grid g(h, std::vector<int>(w));
    for (auto &row : g)
        for (int &v : row)
            v = ref_round2(qv_av1_gauss()[rng.next(11)], shift);
    const int L = d.ar_coeff_lag;
    const int8_t *c = d.ar_coeffs_uv[ch - 1];
    for (int y = 3; y < h; y++) {
        for (int x = 3; x < w - 3; x++) {
            int sum = 0, pos = 0;
            for (int dy = -L; dy <= 0; dy++)
                for (int dx = -L; dx <= L; dx++) {
                    if (dy == 0 && dx == 0) {
                        // Luma contributes through one extra coefficient placed after the
                        // neighbours' ones, such as c[24] for lag 3. Without luma points it is
                        // left out altogether.
                        if (d.num_points_y > 0) {
                            int l = 0;
                            // Maps a chroma sample to its luma samples, with the margin of 3 kept
                            // unscaled. In 4:2:0, row 4 maps to luma rows 5 and 6, and the last
                            // row, 37, to rows 71 and 72, the end of the luma template.
                            const int ly = ((y - 3) << sy) + 3, lx = ((x - 3) << sx) + 3;
                            for (int i = 0; i <= sy; i++)
                                for (int j = 0; j <= sx; j++)
                                    l += luma[ly + i][lx + j];
                            // sx + sy is the base-two logarithm of the number of samples added, so
                            // this is a rounded average. With no subsampling it is the luma sample
                            // itself.
                            sum += ref_round2(l, sx + sy) * c[pos];
                        }
                        goto done;
                    }
                    sum += g[y + dy][x + dx] * c[pos++];
                }
        done:
            g[y][x] = std::min(hi, std::max(lo, g[y][x] + ref_round2(sum, d.ar_coeff_shift)));
        }
    }
    return g;
}

// Grain parameters shared by the tests. The coefficients follow a fixed pattern of mixed signs,
// within -30..30 for luma and -28..28 for chroma, so a swapped index or a lost sign changes the
// result.
qv_av1_grain_data sample_data(int lag)
{
    qv_av1_grain_data d = {};
    d.num_points_y = 2;
    d.points_y[0][0] = 0;
    d.points_y[0][1] = 20;
    d.points_y[1][0] = 255;
    d.points_y[1][1] = 60;
    // A single point makes the chroma scaling constant, while luma has a sloping segment over the
    // full 0..255.
    d.num_points_uv[0] = 1;
    d.points_uv[0][0][0] = 128;
    d.points_uv[0][0][1] = 30;
    d.num_points_uv[1] = 1;
    d.points_uv[1][0][0] = 64;
    d.points_uv[1][0][1] = 50;
    d.scaling_shift = 9;
    d.ar_coeff_lag = lag;
    for (int i = 0; i < 24; i++)
        d.ar_coeffs_y[i] = (int8_t) ((i * 37) % 61 - 30);
    // Chroma has 25 coefficients against 24 for luma, the last being the weight of the luma
    // average.
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 25; i++)
            d.ar_coeffs_uv[c][i] = (int8_t) ((i * 23 + c * 11) % 57 - 28);
    d.ar_coeff_shift = 7;
    d.grain_scale_shift = 1;
    d.uv_mult[0] = -32;
    d.uv_mult[1] = 20;
    d.uv_mult_luma[0] = 64;
    d.uv_mult_luma[1] = 40;
    d.uv_offset[0] = 256;
    d.uv_offset[1] = -100;
    d.overlap = true;
    return d;
}

TEST(Av1GrainTables, GaussianHead)
{
    const int16_t head[8] = { 56, 568, -180, 172, 124, -84, 172, -64 };
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(qv_av1_gauss()[i], head[i]);
    // Checks that the whole table fits in 12 signed bits, which the shift by 12 - bd in the
    // templates relies on.
    for (int i = 0; i < qv_av1_gauss_size; i++)
        ASSERT_TRUE(qv_av1_gauss()[i] >= -2048 && qv_av1_gauss()[i] < 2048) << i;
}

// One combination of filter lag, bit depth, subsampling shifts and seed. A false luma_points
// clears the luma points, which takes luma out of the chroma filter.
struct TemplateCase {
    int lag, bd, sx, sy;
    uint16_t seed;
    bool luma_points;
};

TEST(Av1GrainTables, TemplatesMatchTranscription)
{
    // Together these cover lags 0 to 3, depths 8, 10 and 12, and all four subsampling pairs. Seed
    // 0 makes every luma draw the first Gaussian entry, 56, which at 10 bits is shifted by 3 to
    // (56 + 4) >> 3 = 7.
    const TemplateCase cases[] = {
        { 0, 8, 0, 0, 0x1234, true },  { 1, 10, 1, 1, 0xffff, true },
        { 2, 12, 1, 0, 7, true },      { 3, 8, 1, 1, 0xbeef, true },
        { 3, 10, 0, 0, 0, false },     { 3, 12, 0, 1, 4242, true },
    };
    for (const TemplateCase &tc : cases) {
        SCOPED_TRACE(testing::Message() << "lag " << tc.lag << " bd " << tc.bd << " sub "
                                        << tc.sx << tc.sy);
        qv_av1_grain_data d = sample_data(tc.lag);
        if (!tc.luma_points)
            d.num_points_y = 0;
        // Reused by every case, so older values remain where a subsampled plane is smaller. The
        // loops below therefore take their bounds from the reference grid.
        static int16_t luma[73][82], chroma[73][82];
        static float staging[64 * 64];
        // The bits above the low 16 are filled on purpose. The reference gets tc.seed alone, so a
        // match shows that the upper bits have no influence.
        qv_av1_luma_template(luma, 0xabcd0000ull | tc.seed, &d, tc.bd);
        const Grid rl = ref_luma(tc.seed, d, tc.bd);
        for (int y = 0; y < 73; y++)
            for (int x = 0; x < 82; x++)
                ASSERT_EQ(luma[y][x], rl[y][x]) << y << "," << x;

        for (int ch = 1; ch <= 2; ch++) {
            // Reads the luma template made above, so luma has to be generated first for the same
            // case.
            qv_av1_generate_grain(staging, chroma, luma, ch, tc.sx, tc.sy, tc.seed, &d, tc.bd);
            const Grid rc = ref_chroma(tc.seed, rl, ch, tc.sx, tc.sy, d, tc.bd);
            for (size_t y = 0; y < rc.size(); y++)
                for (size_t x = 0; x < rc[y].size(); x++)
                    ASSERT_EQ(chroma[y][x], rc[y][x]) << ch << ":" << y << "," << x;
            const int w = 64 >> tc.sx, h = 64 >> tc.sy;
            // The uploaded window starts inside the template, 9 samples in for a full-size axis
            // and 6 for a halved one. Its last row is 9 + 63 = 72 or 6 + 31 = 37, exactly the
            // template's last.
            const int ox = tc.sx ? 6 : 9, oy = tc.sy ? 6 : 9;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    ASSERT_FLOAT_EQ(staging[y * w + x],
                                    (float) rc[oy + y][ox + x] / (float) ((1 << tc.bd) - 1));
        }
    }
}

TEST(Av1GrainTables, BlockOffsets)
{
    qv_film_grain_params p = {};
    p.data.seed = 0x55aa0000c3a5ull;
    qv_shader_lut_params lp = {};
    lp.width = 8;
    lp.height = 4;
    lp.comps = 1;
    lp.priv = &p;
    // Starting from a nonzero pattern exposes entries that were never written, even in the first
    // row, whose upper 16 bits must be zero.
    std::vector<uint32_t> out(32, 0xdeadbeef);
    qv_av1_fill_offsets(out.data(), &lp);

    unsigned rnd[4][8];
    for (int i = 0; i < 4; i++) {
        // Each row reseeds the generator from the low 16 seed bits, 0xc3a5, mixed with two bytes
        // derived from the row. Row 0 mixes in 178 and 105, giving 0x71cc; in row 1 the second sum
        // is 278, which wraps to 22, giving 0x14b3.
        Ref rng{ 0xc3a5u ^ (((i * 37 + 178) & 255u) << 8) ^ ((i * 173 + 105) & 255u) };
        for (int j = 0; j < 8; j++)
            rnd[i][j] = rng.next(8);
    }
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 8; j++) {
            // One entry packs four random bytes: the block's own in the lowest byte, then the
            // left, upper and upper-left neighbours'. A neighbour outside the grid counts as 0.
            const uint32_t want = rnd[i][j] | (j ? rnd[i][j - 1] : 0) << 8 |
                                  (i ? rnd[i - 1][j] : 0) << 16 |
                                  (i && j ? rnd[i - 1][j - 1] : 0) << 24;
            EXPECT_EQ(out[i * 8 + j], want) << i << "," << j;
        }
    }
}

TEST(Av1GrainTables, ScalingFunction)
{
    qv_av1_grain_data d = {};
    d.scaling_shift = 8;
    // With one point there is no segment to interpolate, so the value 40 must hold on both sides
    // of x = 100.
    uint8_t one[1][2] = { { 100, 40 } };
    qv_av1_scaling_src src{ 1, one, &d };
    qv_shader_lut_params lp = {};
    lp.width = qv_av1_scaling_lut_size;
    lp.comps = 1;
    lp.priv = &src;
    float out[256];
    qv_av1_fill_scaling(out, &lp);
    for (float v : out)
        ASSERT_FLOAT_EQ(v, 40.0f / 256.0f);

    // Linear between the points with the integer slope, and a pair whose x goes back.
    d.scaling_shift = 11;
    // The pair from 80 to 60 is skipped, but the next segment starts at 60 and so overwrites
    // 60..79 from the first one. At x = 70 the later segment wins with 16.
    uint8_t pts[4][2] = { { 16, 0 }, { 80, 255 }, { 60, 10 }, { 200, 100 } };
    // lp.priv already points at src, so assigning to it is enough to hand over the new points.
    src = { 4, pts, &d };
    // Clears the results of the first half so that a stale 40 / 256 can't pass for a new value.
    std::fill_n(out, 256, -1.0f);
    qv_av1_fill_scaling(out, &lp);
    std::vector<int> want(256, -1);
    for (int x = 0; x < 16; x++)
        want[x] = 0;
    for (int k = 0; k < 3; k++) {
        const int x0 = pts[k][0], x1 = pts[k + 1][0];
        if (x1 <= x0)
            continue;
        const int dx = x1 - x0;
        // The reciprocal is rounded to 16 fractional bits first and multiplied by the height
        // afterwards. Swapping the two steps rounds differently and can shift entries by one. For
        // 16 to 80, dx is 64, the reciprocal 1024 and the slope 255 * 1024.
        const int slope = (pts[k + 1][1] - pts[k][1]) * ((65536 + dx / 2) / dx);
        for (int x = x0; x < x1; x++)
            want[x] = pts[k][1] + (((x - x0) * slope + 32768) >> 16);
    }
    for (int x = 200; x < 256; x++)
        want[x] = 100;
    for (int x = 0; x < 256; x++) {
        // Confirms that the reference itself covers all 256 entries, as it started out at -1.
        ASSERT_GE(want[x], 0) << x;
        EXPECT_FLOAT_EQ(out[x], want[x] / 2048.0f) << x;
    }
    // Halfway along the first segment the sum is exactly 8388608, and shifting by 16 gives 128, so
    // the entry is 128 / 2048 = 0.0625.
    EXPECT_FLOAT_EQ(out[48], (0 + ((32 * 255 * 1024 + 32768) >> 16)) / 2048.0f);
}

// ---------------------------------------------------------------------------
// The stage

bool g_compute = true;

// The callback receives nothing but the parameters, so the choice between compute and fragment
// reaches it through a global that must be set before the GPU is created.
void edit_gpu(qv_gpu_dummy_params &p)
{
    p.glsl.compute = g_compute;
}

// Everything one run of the stage needs. The state outlives reset(), which is what lets a test run
// the stage repeatedly and watch its tables being reused.
struct Av1Shader {
    // Declared before gpu because members are constructed in this order and gpu's initialiser uses
    // the log.
    CapturingLog log;
    TestGpu gpu;
    qv_shader sh = nullptr;
    qv_shader_obj state = nullptr;
    qv_tex tex = nullptr, luma = nullptr;
    qv_color_repr repr = qv_color_repr_hdtv;
    qv_film_grain_params p = {};

    // The comma expression sets g_compute before the TestGpu constructor starts, so edit_gpu sees
    // this object's choice and not the previous one's.
    explicit Av1Shader(bool compute = true)
        : gpu((g_compute = compute, log.log), edit_gpu)
    {
        qv_tex_dummy_params tp = {};
        tp.w = 40;
        tp.h = 24;
        tp.format = qv_find_named_fmt(gpu.gpu, "rgba8");
        tex = qv_tex_dummy_create(gpu.gpu, &tp);
        // Twice the plane's 40x24 in both directions, the relation of luma to chroma in 4:2:0.
        tp.w = 80;
        tp.h = 48;
        luma = qv_tex_dummy_create(gpu.gpu, &tp);
        p.data.type = QV_FILM_GRAIN_AV1;
        p.data.seed = 0x1234;
        p.data.params.av1 = sample_data(3);
        p.tex = tex;
        p.repr = &repr;
        p.components = 1;
        p.channels[0] = QV_CHANNEL_Y;
        p.channels[1] = p.channels[2] = p.channels[3] = QV_CHANNEL_NONE;
        reset();
    }
    // Runs before the members are destroyed, so the GPU and the log still exist while the handles
    // made with them are released.
    ~Av1Shader()
    {
        qv_shader_free(&sh);
        qv_shader_obj_destroy(&state);
        qv_tex_destroy(gpu.gpu, &tex);
        qv_tex_destroy(gpu.gpu, &luma);
    }
    // A copy would hold the same raw handles, and both destructors would release them.
    Av1Shader(const Av1Shader &) = delete;
    Av1Shader &operator=(const Av1Shader &) = delete;

    // Swaps in an empty shader for the next run but leaves the state and its cached tables alone.
    void reset()
    {
        qv_shader_free(&sh);
        qv_shader_params params = {};
        params.gpu = gpu.gpu;
        sh = qv_shader_alloc(log.log, &params);
    }
    // The plane then carries no luma, so the stage needs luma_tex to find the brightness that
    // scales the grain.
    void chroma_420()
    {
        p.components = 2;
        p.channels[0] = QV_CHANNEL_CB;
        p.channels[1] = QV_CHANNEL_CR;
        p.luma_tex = luma;
    }
    bool run()
    {
        // The stage modifies the representation in place, so each run restores it first. This also
        // overwrites a test's own edits to repr, and tests that need those call the stage
        // directly.
        repr = qv_color_repr_hdtv;
        repr.bits.sample_depth = repr.bits.color_depth = 10;
        return qv_shader_film_grain(sh, &state, &p);
    }
    std::string body() const { return (const char *) qv_str_builder_exec(sh->body).buf; }
};

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(Av1GrainStage, LumaPlaneCompiles)
{
    for (bool compute : { true, false }) {
        for (bool overlap : { true, false }) {
            SCOPED_TRACE(testing::Message() << "compute " << compute << " overlap " << overlap);
            Av1Shader t(compute);
            t.p.data.params.av1.overlap = overlap;
            ASSERT_TRUE(qv_needs_film_grain(&t.p));
            ASSERT_TRUE(t.run()) << t.log.dump();
            const std::string body = t.body();
            EXPECT_TRUE(has(body, "// qv_shader_film_grain (AV1)"));
            EXPECT_EQ(has(body, "gl_FragCoord"), !compute);
            // The overlap weights and the clamp of the blended grain must be in the text exactly
            // when overlap is on.
            EXPECT_EQ(has(body, "vec2(27.0, 17.0) / 32.0"), overlap);
            EXPECT_EQ(has(body, "grain = clamp(grain"), overlap);
            // A four-bit number times 2 gives offsets of 0 to 30. Adding a 32-pixel block and 2
            // pixels of overlap comes to 64, the width of the luma grain table.
            EXPECT_TRUE(has(body, "offset = uvec2(2u, 2u) * uvec2((data >> 4) & 0xFu,"));
            EXPECT_EQ(has(body, "local_id.x < 2u"), overlap);
            // A fragment has to work out its block from its position. In compute the 32x32 group
            // is the block, so the division is absent.
            EXPECT_EQ(has(body, "global_id / uvec2(32, 32)"), !compute);
            // Normalised in place to the sample depth.
            EXPECT_EQ(t.repr.bits.color_depth, 10);
            const qv_shader_result *res = qv_shader_finalize(t.sh);
            ASSERT_NE(res, nullptr);
            if (compute) {
                EXPECT_EQ(res->compute_group_size[0], 32);
                EXPECT_EQ(res->compute_group_size[1], 32);
            }
            EXPECT_TRUE(compiles(res));
        }
    }
}

TEST(Av1GrainStage, ChromaPlane420Compiles)
{
    for (bool compute : { true, false }) {
        for (bool from_luma : { false, true }) {
            SCOPED_TRACE(testing::Message() << "compute " << compute << " cfl " << from_luma);
            Av1Shader t(compute);
            t.chroma_420();
            t.p.data.params.av1.chroma_scaling_from_luma = from_luma;
            ASSERT_TRUE(t.run()) << t.log.dump();
            const std::string body = t.body();
            // A halved axis overlaps by one pixel instead of two, with a weight pair of its own.
            EXPECT_TRUE(has(body, "vec2(23.0, 22.0) / 32.0"));
            EXPECT_TRUE(has(body, "local_id.x < 1u"));
            // Chroma positions are doubled to reach the matching samples of the larger luma
            // texture.
            EXPECT_TRUE(has(body, "pos = global_id * uvec2(2u, 2u);"));
            EXPECT_TRUE(has(body, "(pos).x;")) << body;
            EXPECT_TRUE(has(body, "(pos).y;"));
            // The mix of luma with the plane's own colour is there only when chroma scaling isn't
            // taken from luma.
            EXPECT_EQ(has(body, "val = dot(vec2(val, color["), !from_luma);
            EXPECT_EQ(t.log.count_at_most(QV_LOG_WARN), 0) << t.log.dump();
            const qv_shader_result *res = qv_shader_finalize(t.sh);
            ASSERT_NE(res, nullptr);
            if (compute) {
                // Half of the 32 used for luma, so a group still covers one block of the picture.
                EXPECT_EQ(res->compute_group_size[0], 16);
            }
            EXPECT_TRUE(compiles(res));
        }
    }
}

TEST(Av1GrainStage, RangeConstants)
{
    // Limited range, 10 bits: luma to 0.0625..0.91796875 times 1024/1023.
    Av1Shader t;
    ASSERT_TRUE(t.run());
    std::vector<float> consts;
    for (const qv_shader_const &c : t.sh->consts)
        if (c.type == QV_VAR_FLOAT)
            consts.push_back(*static_cast<const float *>(c.data));
    // Turns fractions of 1024 into fractions of the largest 10-bit code: 0.0625 becomes 64 / 1023,
    // 0.91796875 becomes 940 / 1023 and 0.9375, the upper chroma limit, 960 / 1023.
    const float a = 1024.0f / 1023.0f;
    auto found = [&](float v) {
        for (float c : consts)
            if (std::abs(c - v) < 1e-6f)
                return true;
        return false;
    };
    EXPECT_TRUE(found(0.0625f * a));
    EXPECT_TRUE(found(0.91796875f * a));
    EXPECT_TRUE(found(0.9375f * a));
}

TEST(Av1GrainStage, FullRangeRgbPlane)
{
    // G carries luma, B and R chroma; full range clamps to 0..1.
    Av1Shader t;
    t.p.components = 3;
    t.p.channels[0] = 0;
    t.p.channels[1] = 1;
    t.p.channels[2] = 2;
    qv_color_repr rgb = qv_color_repr_rgb;
    t.p.repr = &rgb;
    ASSERT_TRUE(qv_shader_film_grain(t.sh, &t.state, &t.p)) << t.log.dump();
    const std::string body = t.body();
    EXPECT_TRUE(has(body, "averageLuma = color["));
    // Luma comes from the same texel as chroma here, so there are no samples to average.
    EXPECT_FALSE(has(body, "averageLuma *="));
    for (int k = 0; k < 3; k++)
        EXPECT_TRUE(has(body, "color[" + std::to_string(k) + "] = clamp(")) << k;
    int ones = 0, zeros = 0;
    for (const qv_shader_const &c : t.sh->consts) {
        if (c.type != QV_VAR_FLOAT)
            continue;
        const float v = *static_cast<const float *>(c.data);
        ones += v == 1.0f;
        zeros += v == 0.0f;
    }
    EXPECT_GE(ones, 2);
    EXPECT_GE(zeros, 1);
    EXPECT_TRUE(compiles(qv_shader_finalize(t.sh)));
}

TEST(Av1GrainStage, RepeatedRunsReuseTables)
{
    Av1Shader t;
    t.p.components = 3;
    t.p.channels[1] = QV_CHANNEL_CB;
    t.p.channels[2] = QV_CHANNEL_CR;
    ASSERT_TRUE(t.run());
    // Reaches into the stage's private state. The pointers remain usable across reset() because
    // t.state is kept.
    auto *obj = static_cast<qv_film_grain_obj *>(t.state->priv);
    auto *s = static_cast<qv_av1_grain_state *>(obj->slots[0]->priv);
    EXPECT_TRUE(s->has[0] && s->has[1] && s->has[2]);
    EXPECT_EQ(s->seed, 0x1234u);
    for (int i = 0; i < 2; i++) {
        t.reset();
        ASSERT_TRUE(t.run()) << t.log.dump();
        EXPECT_TRUE(compiles(qv_shader_finalize(t.sh)));
    }
    t.p.data.seed = 0x4321;
    t.reset();
    ASSERT_TRUE(t.run());
    EXPECT_EQ(s->seed, 0x4321u);
    // Compares one sample with the reference at 10 bits, the depth run() sets, to show that the
    // template was rebuilt and not just the stored seed updated.
    const Grid rl = ref_luma(0x4321, t.p.data.params.av1, 10);
    EXPECT_EQ(s->grain_y[40][40], rl[40][40]);
}

// The first float of the luma grain table as uploaded.
float luma_table_head(qv_av1_grain_state *s)
{
    // Looks the texture up again on each call, so it also works after an upload that replaced it.
    // The table must be in a float format for the bytes to be read this way.
    auto *lut = static_cast<sh_lut *>(s->lut_grain[0]->priv);
    float v;
    std::memcpy(&v, qv_tex_dummy_data(lut->tex), sizeof(v));
    return v;
}

TEST(Av1GrainStage, UnchangedDataUploadsNothing)
{
    Av1Shader t;
    ASSERT_TRUE(t.run());
    auto *obj = static_cast<qv_film_grain_obj *>(t.state->priv);
    auto *s = static_cast<qv_av1_grain_state *>(obj->slots[0]->priv);
    auto *lut = static_cast<sh_lut *>(s->lut_grain[0]->priv);
    ASSERT_NE(lut->tex, nullptr);
    ASSERT_EQ(lut->tex->params.format->type, QV_FMT_FLOAT);
    // Entry [9][9] of the template is the first one uploaded, as the window skips 9 samples on
    // each full-size axis.
    const float want = (float) s->grain_y[9][9] / 1023.0f;
    EXPECT_FLOAT_EQ(luma_table_head(s), want);

    // Overwrite the uploaded table: identical data leaves it alone, a new
    // seed uploads again.
    const float poison = 123.0f;
    std::memcpy(qv_tex_dummy_data(lut->tex), &poison, sizeof(poison));
    t.reset();
    ASSERT_TRUE(t.run());
    EXPECT_FLOAT_EQ(luma_table_head(s), poison);
    t.p.data.seed = 0x9999;
    t.reset();
    ASSERT_TRUE(t.run());
    EXPECT_FLOAT_EQ(luma_table_head(s), (float) s->grain_y[9][9] / 1023.0f);
}

TEST(Av1GrainStage, NewScalingPointsRebuildOnlyScaling)
{
    Av1Shader t;
    ASSERT_TRUE(t.run());
    auto *obj = static_cast<qv_film_grain_obj *>(t.state->priv);
    auto *s = static_cast<qv_av1_grain_state *>(obj->slots[0]->priv);
    auto *scal = static_cast<sh_lut *>(s->lut_scaling[0]->priv);
    auto *grain = static_cast<sh_lut *>(s->lut_grain[0]->priv);
    ASSERT_TRUE(scal->tex && grain->tex);
    const float poison = -7.0f;
    std::memcpy(qv_tex_dummy_data(scal->tex), &poison, sizeof(poison));
    std::memcpy(qv_tex_dummy_data(grain->tex), &poison, sizeof(poison));
    // This point sits at x = 0, so its value is the table's first entry. With a scaling_shift of 9
    // that entry becomes 100 / 512.
    t.p.data.params.av1.points_y[0][1] = 100;
    t.reset();
    ASSERT_TRUE(t.run());
    float v;
    std::memcpy(&v, qv_tex_dummy_data(scal->tex), sizeof(v));
    EXPECT_FLOAT_EQ(v, 100.0f / 512.0f);
    // The marker is still there, so the grain table was not uploaded again.
    EXPECT_FLOAT_EQ(luma_table_head(s), poison);
}

TEST(Av1GrainStage, RefusesHostileData)
{
    // Each case gets a fresh shader and state, so one refusal can't cause the next. The stage is
    // called directly because run() would overwrite the edited repr.
    auto bad = [](void (*edit)(qv_film_grain_params &, qv_color_repr &)) {
        Av1Shader t;
        t.p.components = 3;
        t.p.channels[1] = QV_CHANNEL_CB;
        t.p.channels[2] = QV_CHANNEL_CR;
        t.repr = qv_color_repr_hdtv;
        edit(t.p, t.repr);
        const bool ok = qv_shader_film_grain(t.sh, &t.state, &t.p);
        // A refusal has to return false, mark the shader as failed and log at least one error.
        EXPECT_TRUE(!ok && t.sh->failed);
        EXPECT_GE(t.log.count_at_most(QV_LOG_ERROR), 1);
    };
    // One more than the 14 luma points that AV1 allows.
    bad([](qv_film_grain_params &p, qv_color_repr &) { p.data.params.av1.num_points_y = 15; });
    bad([](qv_film_grain_params &p, qv_color_repr &) { p.data.params.av1.num_points_uv[1] = 99; });
    // The templates keep a margin of 3, so a lag of 4 would reach row -1 from the first filtered
    // row.
    bad([](qv_film_grain_params &p, qv_color_repr &) { p.data.params.av1.ar_coeff_lag = 4; });
    bad([](qv_film_grain_params &p, qv_color_repr &) { p.data.params.av1.ar_coeff_shift = -3; });
    bad([](qv_film_grain_params &p, qv_color_repr &) { p.data.params.av1.scaling_shift = 40; });
    bad([](qv_film_grain_params &p, qv_color_repr &) {
        p.data.params.av1.grain_scale_shift = 1 << 30;
    });
    // Below 8 bits the grain limits would need a shift by a negative count, as in 128 << (bd - 8).
    bad([](qv_film_grain_params &, qv_color_repr &r) { r.bits.color_depth = 4; });
    bad([](qv_film_grain_params &, qv_color_repr &r) { r.bits.color_depth = -20; });
    // A 10-bit colour depth in a container narrower than 8 bits (found by
    // fuzzing: it reached an internal assertion).
    bad([](qv_film_grain_params &, qv_color_repr &r) {
        r.bits.sample_depth = 4;
        r.bits.color_depth = 10;
    });
    // A chroma plane without a luma channel or texture.
    bad([](qv_film_grain_params &p, qv_color_repr &) {
        p.components = 1;
        p.channels[0] = QV_CHANNEL_CB;
    });
    // Grain type none.
    bad([](qv_film_grain_params &p, qv_color_repr &) { p.data.type = QV_FILM_GRAIN_NONE; });

    // A deep repr is bounded to 12 bits of grain.
    Av1Shader t;
    t.repr.bits.sample_depth = t.repr.bits.color_depth = 16;
    // The Gaussian values have 12 bits, so with a grain_scale_shift of 0 a greater depth would
    // make the shift 12 - bd negative.
    EXPECT_EQ(qv_av1_grain_depth(&t.repr), 12);
}

} // namespace
