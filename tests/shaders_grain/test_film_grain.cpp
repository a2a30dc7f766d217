// Film grain: the need test and the common entry, the H.274 pattern database
// against a transcription of its formula, and the H.274 stage's compiled text
// and host-computed variables.
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/shaders/film_grain.h>

#include "shaders/film_grain_internal.h"
#include "shaders/glsl_check.h"

namespace {

// ---------------------------------------------------------------------------
// Fixtures

uint32_t g_subgroup = 32;
bool g_compute = true;

// The hook receives nothing but the dummy parameters, so the wanted subgroup size and compute
// support reach it through the two globals. They must hold their values before the TestGpu is
// built.
void edit_gpu(qv_gpu_dummy_params &p)
{
    p.glsl.subgroup_size = g_subgroup;
    p.glsl.compute = g_compute;
}

// One shader on a dummy GPU, with the grain state and source texture a request needs. Member order
// matters: gpu is built from log, so log has to be declared first.
struct GrainShader {
    CapturingLog log;
    TestGpu gpu;
    qv_shader sh = nullptr;
    qv_shader_obj state = nullptr;
    qv_tex tex = nullptr;

    // The parenthesised first argument is a comma expression: it stores both globals, then yields
    // log.log. That puts the settings in place before edit_gpu can run.
    explicit GrainShader(uint32_t subgroup = 32, bool compute = true)
        : gpu((g_subgroup = subgroup, g_compute = compute, log.log), edit_gpu)
    {
        // The size is deliberately not square, so an output size with width and height swapped
        // would show up in the 40 x 24 check.
        qv_tex_dummy_params tp = {};
        tp.w = 40;
        tp.h = 24;
        tp.format = qv_find_named_fmt(gpu.gpu, "rgba8");
        tex = qv_tex_dummy_create(gpu.gpu, &tp);
        reset();
    }
    // A destructor body runs before the members are destroyed, so the shader, state and texture
    // are released while gpu and log still exist.
    ~GrainShader()
    {
        qv_shader_free(&sh);
        qv_shader_obj_destroy(&state);
        qv_tex_destroy(gpu.gpu, &tex);
    }
    // The handles are raw and owned, so a copy would release them a second time.
    GrainShader(const GrainShader &) = delete;
    GrainShader &operator=(const GrainShader &) = delete;

    // Swaps in a fresh shader but leaves state alone. This lets a test run the stage twice on one
    // state and see what is kept between shaders.
    void reset()
    {
        qv_shader_free(&sh);
        qv_shader_params params = {};
        params.gpu = gpu.gpu;
        sh = qv_shader_alloc(log.log, &params);
    }
    std::string body() const { return (const char *) qv_str_builder_exec(sh->body).buf; }
    std::string header() const { return (const char *) qv_str_builder_exec(sh->header).buf; }
    // The values of the variables with this base name, in order of creation.
    std::vector<const qv_shader_var *> vars(const std::string &base) const
    {
        std::vector<const qv_shader_var *> out;
        for (const qv_shader_var &v : sh->vars) {
            // Matches names that end in an underscore and the base. For "seed", a name "_1_seed"
            // of length 7 is compared from position 2. The size test comes first because the
            // unsigned subtraction would wrap on shorter names. The returned pointers refer to the
            // shader's own entries, so read them before reset() frees it.
            const std::string name = v.var.name;
            if (name.size() > base.size() + 1 &&
                name.compare(name.size() - base.size() - 1, std::string::npos, "_" + base) == 0)
                out.push_back(&v);
        }
        return out;
    }
};

// Grain intervals for one channel, owned by the test.
struct Intervals {
    // Parallel lists: entry n of lower, upper and values together describes interval n, so they
    // must stay the same length.
    std::vector<uint8_t> lower, upper;
    std::vector<std::array<int16_t, 6>> values;

    // Sets the first three model values and leaves the other three at zero. Growing the vectors
    // can move their storage, so add intervals before calling H274Data::with(), which hands out
    // pointers to it.
    void add(uint8_t lo, uint8_t hi, int16_t intensity, int16_t h, int16_t v)
    {
        lower.push_back(lo);
        upper.push_back(hi);
        values.push_back({ intensity, h, v, 0, 0, 0 });
    }
};

// A valid luma-only H.274 request that tests then alter. params points into this object's own repr
// and interval vectors, so the object must outlive the params and be used in place rather than
// copied.
struct H274Data {
    Intervals ch[3];
    qv_color_repr repr = qv_color_repr_hdtv;
    qv_film_grain_params params = {};

    H274Data()
    {
        params.data.type = QV_FILM_GRAIN_H274;
        // The two 32-bit halves differ, so the stage test can tell that the low half, 0x9abcdef0,
        // is what reaches the shader.
        params.data.seed = 0x123456789abcdef0ull;
        params.repr = &repr;
        params.components = 1;
        params.channels[0] = QV_CHANNEL_Y;
        params.channels[1] = params.channels[2] = params.channels[3] = QV_CHANNEL_NONE;
        // Each channel starts with one interval covering all of 0 to 255, so a test can mark any
        // of the three present without further setup.
        for (Intervals &i : ch)
            i.add(0, 255, 100, 8, 8);
    }
    // Points the record at the intervals and marks these channels present.
    qv_film_grain_params &with(std::initializer_list<int> present, int num_model_values = 3)
    {
        // The record borrows the vectors' storage and takes its counts from their current size.
        // Intervals added after this call would leave the count stale and possibly the pointers
        // too.
        qv_h274_grain_data &d = params.data.params.h274;
        for (int c : present) {
            d.component_model_present[c] = true;
            d.num_intensity_intervals[c] = (uint16_t) ch[c].lower.size();
            d.num_model_values[c] = (uint8_t) num_model_values;
            d.intensity_interval_lower_bound[c] = ch[c].lower.data();
            d.intensity_interval_upper_bound[c] = ch[c].upper.data();
            // The rows are contiguous arrays of six int16_t, so their storage can be viewed as the
            // int16_t[6] rows the record expects.
            d.comp_model_value[c] =
                reinterpret_cast<const int16_t (*)[6]>(ch[c].values.data());
        }
        // Returns the member itself, so a test can go on editing the request, for example to break
        // one field.
        return params;
    }
};

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// Compiles the stage's text with the subgroup extensions the dispatcher
// enables for a GPU that reports subgroups.
::testing::AssertionResult compiles_with_subgroups(const qv_shader_result *res)
{
    // A failed finalise gives null here, which is reported as a test failure instead of being
    // dereferenced below.
    if (!res)
        return ::testing::AssertionFailure() << "no finalised shader";
    // copy.glsl points into this string. Being static, it stays valid until the next call rewrites
    // it.
    static std::string text;
    // GLSL wants extension directives ahead of any ordinary code, so they go in front of the
    // stage's text.
    text = std::string("#extension GL_KHR_shader_subgroup_basic : enable\n"
                       "#extension GL_KHR_shader_subgroup_arithmetic : enable\n") +
           res->glsl;
    // A shallow copy lets the text be replaced while the caller's result stays unchanged.
    qv_shader_result copy = *res;
    copy.glsl = text.c_str();
    return compiles(&copy);
}

// ---------------------------------------------------------------------------
// Need test and the common entry

TEST(FilmGrainNeeded, TableOfRequests)
{
    // type is a plain int so that a row can hold a value outside the enum, such as 7. It is cast
    // when the request is built.
    struct Case {
        const char *what;
        int type;
        int model_id;
        qv_color_system sys;
        int components;
        int channel; // of component 0
        int present; // the channel marked present, -1 none
        bool want;
    };
    // The first row is a request that needs grain. Each row that wants false changes exactly one
    // value from it, so a wrong answer points at that one condition.
    const Case cases[] = {
        { "luma present", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_BT_709, 1, 0, 0, true },
        { "no grain type", QV_FILM_GRAIN_NONE, 0, QV_COLOR_SYSTEM_BT_709, 1, 0, 0, false },
        { "unknown type", 7, 0, QV_COLOR_SYSTEM_BT_709, 1, 0, 0, false },
        { "model 1", QV_FILM_GRAIN_H274, 1, QV_COLOR_SYSTEM_BT_709, 1, 0, 0, false },
        { "other channel", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_BT_709, 1, 0, 1, false },
        { "alpha", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_BT_709, 1, QV_CHANNEL_A, 0, false },
        { "unused", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_BT_709, 1, QV_CHANNEL_NONE, 0, false },
        { "channel 9", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_BT_709, 1, 9, 0, false },
        // R of an RGB plane acts as Cr, G as luma, B as Cb.
        { "rgb red", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_RGB, 1, 0, 2, true },
        { "rgb green", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_RGB, 1, 1, 0, true },
        { "xyz z", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_XYZ, 1, 2, 1, true },
        { "unknown system", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_UNKNOWN, 1, 2, 1, true },
        { "rgb red not luma", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_RGB, 1, 0, 0, false },
        { "system 99", QV_FILM_GRAIN_H274, 0, (qv_color_system) 99, 1, 0, 0, false },
        { "no components", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_BT_709, 0, 0, 0, false },
        { "5 components", QV_FILM_GRAIN_H274, 0, QV_COLOR_SYSTEM_BT_709, 5, 0, 0, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_color_repr repr = qv_color_repr_hdtv;
        repr.sys = c.sys;
        qv_film_grain_params p = {};
        p.data.type = (qv_film_grain_type) c.type;
        p.data.params.h274.model_id = c.model_id;
        // The guard keeps -1, meaning no channel, from being used as an array index.
        if (c.present >= 0)
            p.data.params.h274.component_model_present[c.present] = true;
        p.repr = &repr;
        p.components = c.components;
        p.channels[0] = c.channel;
        EXPECT_EQ(qv_needs_film_grain(&p), c.want);
    }

    // Only the first three components count.
    qv_color_repr repr = qv_color_repr_hdtv;
    // Cb is the one channel with a model. As component 3 it lies beyond the three that count, so
    // the answer is false; moved to component 2 it turns the answer true.
    qv_film_grain_params p = {};
    p.data.type = QV_FILM_GRAIN_H274;
    p.data.params.h274.component_model_present[1] = true;
    p.repr = &repr;
    p.components = 4;
    p.channels[0] = p.channels[1] = p.channels[2] = QV_CHANNEL_Y;
    p.channels[3] = QV_CHANNEL_CB;
    EXPECT_FALSE(qv_needs_film_grain(&p));
    p.channels[2] = QV_CHANNEL_CB;
    EXPECT_TRUE(qv_needs_film_grain(&p));

    // A null request, or one without a colour representation, is answered with false.
    EXPECT_FALSE(qv_needs_film_grain(nullptr));
    p.repr = nullptr;
    EXPECT_FALSE(qv_needs_film_grain(&p));
}

// The plane carries Cb and Cr, and the data is switched on step by step to show which fields count
// for it.
TEST(FilmGrainNeeded, Av1DataByChannel)
{
    qv_color_repr repr = qv_color_repr_hdtv;
    qv_film_grain_params p = {};
    p.data.type = QV_FILM_GRAIN_AV1;
    p.repr = &repr;
    p.components = 2;
    p.channels[0] = QV_CHANNEL_CB;
    p.channels[1] = QV_CHANNEL_CR;
    EXPECT_FALSE(qv_needs_film_grain(&p));
    p.data.params.av1.num_points_y = 3; // no luma in this plane
    EXPECT_FALSE(qv_needs_film_grain(&p));
    // Points on Cr alone are enough, even though Cb has none.
    p.data.params.av1.num_points_uv[1] = 2;
    EXPECT_TRUE(qv_needs_film_grain(&p));
    // With the chroma points cleared again, scaling from luma is by itself a reason to apply grain
    // to a chroma plane.
    p.data.params.av1.num_points_uv[1] = 0;
    p.data.params.av1.chroma_scaling_from_luma = true;
    EXPECT_TRUE(qv_needs_film_grain(&p));
}

TEST(FilmGrainEntry, RefusesRequestsWithoutGrain)
{
    const std::string msg = "qv_shader_film_grain called but no film grain needs to be applied, "
                            "test with `qv_needs_film_grain` first!";
    // Variant 0 has no grain type, variant 1 an unsupported model, and variant 2 passes null
    // parameters. All three must give the same single error and leave the state uncreated.
    for (int variant = 0; variant < 3; variant++) {
        SCOPED_TRACE(variant);
        GrainShader s;
        H274Data d;
        qv_film_grain_params &p = d.with({ 0 });
        p.tex = s.tex;
        if (variant == 0)
            p.data.type = QV_FILM_GRAIN_NONE;
        else if (variant == 1)
            p.data.params.h274.model_id = 1;
        EXPECT_FALSE(qv_shader_film_grain(s.sh, &s.state, variant == 2 ? nullptr : &p));
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        EXPECT_EQ(s.log.count(QV_LOG_ERROR, msg), 1) << s.log.dump();
        EXPECT_EQ(s.state, nullptr);
    }
    H274Data d;
    // With neither shader nor state there is nowhere to record a failure, so the call must simply
    // return false.
    EXPECT_FALSE(qv_shader_film_grain(nullptr, nullptr, &d.with({ 0 })));
}

TEST(FilmGrainEntry, RefusesMissingTextureOrState)
{
    // The request does need grain, so it passes the need test. The first round then lacks the
    // texture and the second lacks the state pointer.
    for (bool no_tex : { true, false }) {
        GrainShader s;
        H274Data d;
        qv_film_grain_params &p = d.with({ 0 });
        p.tex = no_tex ? nullptr : s.tex;
        EXPECT_FALSE(qv_shader_film_grain(s.sh, no_tex ? &s.state : nullptr, &p));
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        EXPECT_EQ(s.log.count_at_most(QV_LOG_ERROR), 1) << s.log.dump();
    }
}

// AV1 data reaches the AV1 stage, whose own range checks refuse this record
// (a scaling shift of 0); the AV1 tests cover the stage itself.
TEST(FilmGrainEntry, Av1DataGoesToTheAv1Stage)
{
    GrainShader s;
    qv_color_repr repr = qv_color_repr_hdtv;
    qv_film_grain_params p = {};
    p.data.type = QV_FILM_GRAIN_AV1;
    // One luma point on the zero-initialised channel 0 makes the need test pass, so the refusal
    // comes from the AV1 stage and not from the entry.
    p.data.params.av1.num_points_y = 1;
    p.repr = &repr;
    p.components = 1;
    p.tex = s.tex;
    EXPECT_FALSE(qv_shader_film_grain(s.sh, &s.state, &p));
    EXPECT_TRUE(qv_shader_is_failed(s.sh));
    EXPECT_TRUE(has(s.log.dump(), "AV1 film grain data out of range")) << s.log.dump();
}

// ---------------------------------------------------------------------------
// Pattern database

// T[x][f] of the 64-point integer DCT, straight from its definition.
std::vector<std::vector<int>> reference_dct()
{
    // x is the sample position and f the frequency. Each column has a squared sum of about 65536,
    // or 256 squared, so the table is the orthonormal DCT scaled by 256, which is why each pass in
    // reference_database() divides by 256. For example, T[0][8] is 45.25 * cos(pi / 16) = 44.39,
    // rounded to 44.
    std::vector<std::vector<int>> t(64, std::vector<int>(64));
    for (int x = 0; x < 64; x++)
        for (int f = 0; f < 64; f++)
            t[x][f] = f == 0 ? 32
                             : (int) std::round(32.0 * std::sqrt(2.0) *
                                                std::cos(M_PI * (2 * x + 1) * f / 128.0));
    return t;
}

// The whole 832 x 832 table, transcribed from the generator's definition.
std::vector<float> reference_database()
{
    // The table holds 13 x 13 patterns of 64 x 64 texels, hence 832 per side. Index i selects the
    // vertical position and row cut-off of a pattern, j the horizontal ones.
    const auto T = reference_dct();
    const int8_t *gauss = qv_h274_gauss();
    const uint32_t *seeds = qv_h274_seeds();
    // Damping factors in 128ths, indexed by j: 64 halves a value, while 128, reached from j = 10,
    // leaves it unchanged.
    const int factor[13] = { 64, 71, 77, 84, 90, 96, 103, 109, 116, 122, 128, 128, 128 };
    std::vector<float> out(832 * 832, -1.0f);
    for (int i = 0; i < 13; i++) {
        for (int j = 0; j < 13; j++) {
            // The cut-offs leave 12 to 60 coefficients per direction out of 64; those above stay
            // zero. A smaller cut-off therefore gives coarser grain.
            const int nv = 4 * i + 12, nf = 4 * j + 12;
            std::vector<std::vector<long>> c(nv, std::vector<long>(nf, 0));
            // The register advances once per group of four coefficients, so the loop order, f
            // outside and g inside, decides which values each coefficient gets.
            uint32_t r = seeds[i + 13 * j];
            for (int f = 0; f < nf; f++) {
                for (int g = 0; g < nv / 4; g++) {
                    for (int k = 0; k < 4; k++)
                        c[4 * g + k][f] = gauss[(r % 2048) + k];
                    // Bits 30 and 2 are combined and shifted in at the bottom. From 0x2c8e881c the
                    // low 11 bits select entry 28 of the Gaussian table; bit 30 is 0 and bit 2 is
                    // 1, so the next value is 0x591d1039.
                    const uint32_t bit = ((r >> 30) ^ (r >> 2)) & 1;
                    r = (uint32_t) ((uint64_t) r * 2 % 4294967296ull) | bit;
                }
            }
            // Clearing the constant term keeps the pattern centred on zero, so grain does not
            // shift the picture's brightness. It is done after the draws so that the register
            // sequence is unaffected.
            c[0][0] = 0;
            std::vector<std::vector<long>> t(64, std::vector<long>(nv));
            for (int x = 0; x < 64; x++)
                for (int v = 0; v < nv; v++) {
                    // The first pass sums over f for each coefficient row v; the second pass below
                    // sums over v. Coefficients beyond nf and nv are zero, so the sums can stop
                    // there.
                    long s = 0;
                    for (int f = 0; f < nf; f++)
                        s += T[x][f] * c[v][f];
                    // Adds half and floors, which matches an arithmetic shift by 8 for negative
                    // sums too: -128 gives 0 and -129 gives -1. Plain integer division would
                    // truncate towards zero and differ.
                    t[x][v] = (long) std::floor((s + 128) / 256.0);
                }
            for (int x = 0; x < 64; x++)
                for (int y = 0; y < 64; y++) {
                    long s = 0;
                    for (int v = 0; v < nv; v++)
                        s += T[y][v] * t[x][v];
                    // Clamping comes before the edge damping; the other order would give different
                    // values for large sums.
                    long p = std::min(127L, std::max(-127L, (long) std::floor((s + 128) / 256.0)));
                    // The first and last row of each 8-row block are damped. The result is
                    // floored, so with factor 64 a value of 5 becomes 2 and -5 becomes -3.
                    if (x % 8 == 0 || x % 8 == 7)
                        p = (long) std::floor(factor[j] * p / 128.0);
                    // Pattern rows are laid out one table width apart. With i = 1, j = 2, x = 3, y
                    // = 4 the texel is in row 67, column 132, at index 55876.
                    out[(size_t) (64 * i + x) * 832 + 64 * j + y] = (float) p / 255.0f;
                }
        }
    }
    return out;
}

TEST(H274Database, FixedTables)
{
    // Checks the test's own DCT against fixed numbers, since the database comparison is only as
    // good as this reference.
    const auto T = reference_dct();
    const int t0[9] = { 32, 45, 45, 45, 45, 45, 45, 45, 44 };
    for (int f = 0; f < 9; f++)
        EXPECT_EQ(T[0][f], t0[f]) << f;

    const int8_t *g = qv_h274_gauss();
    const int head[8] = { -11, 12, 103, -11, 42, -35, 12, 59 };
    const int tail[8] = { -34, -37, -84, 127, 68, 46, 17, 47 };
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(g[i], head[i]) << i;
        EXPECT_EQ(g[2040 + i], tail[i]) << i;
    }
    // The generator reads four entries starting at index 0 to 2047, so it can reach 2050. The
    // three extra entries repeat the start of the table.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(g[2048 + i], g[i]) << i;

    // Zero-mean values of a grain-like spread.
    double sum = 0, sq = 0;
    for (int i = 0; i < 2048; i++) {
        sum += g[i];
        sq += (double) g[i] * g[i];
    }
    // The standard deviation comes from the mean of the squares minus the square of the mean.
    const double mean = sum / 2048, sd = std::sqrt(sq / 2048 - mean * mean);
    EXPECT_LT(std::fabs(mean), 5.0);
    EXPECT_GT(sd, 30.0);
    EXPECT_LT(sd, 70.0);

    const uint32_t *s = qv_h274_seeds();
    EXPECT_EQ(s[0], 0x2c8e881cu);
    EXPECT_EQ(s[1], 0x40e881d2u);
    EXPECT_EQ(s[2], 0x6801d3a4u);
    EXPECT_EQ(s[3], 0x69527649u);
    // There are 13 x 13 = 169 seeds, one per pattern.
    for (int i = 0; i < 169; i++)
        EXPECT_NE(s[i], 0u) << i; // a zero register would never advance
}

TEST(H274Database, MatchesTranscription)
{
    qv_shader_lut_params lp = {};
    lp.var_type = QV_VAR_FLOAT;
    lp.width = lp.height = 832;
    lp.comps = 1;
    // Real texels lie within 127 / 255 of zero, so a texel the generator skips keeps -1 and shows
    // up as a mismatch.
    std::vector<float> got(832 * 832, -1.0f);
    qv_h274_generate_database(got.data(), &lp);
    const std::vector<float> want = reference_database();
    int mismatches = 0;
    // Stops after ten mismatches, as a wrong generator could otherwise report up to 692224 texels.
    for (size_t i = 0; i < got.size() && mismatches < 10; i++) {
        // Exact comparison is intended: both sides divide a small integer by 255 in float, so
        // equal integers give equal bits.
        if (got[i] != want[i]) {
            ADD_FAILURE() << "texel " << i % 832 << "," << i / 832 << ": " << got[i] << " vs "
                          << want[i];
            mismatches++;
        }
    }

    // Every pattern carries grain, and the edge rows of the lowest cut-off
    // are damped to half.
    for (int i = 0; i < 13; i++) {
        for (int j = 0; j < 13; j++) {
            double e = 0;
            for (int x = 0; x < 64; x++)
                for (int y = 0; y < 64; y++)
                    e += std::fabs(got[(size_t) (64 * i + x) * 832 + 64 * j + y]);
            // Requires an average magnitude above half a step of 1 / 255, which an empty or nearly
            // empty pattern would miss.
            EXPECT_GT(e, 64 * 64 * 0.5 / 255) << i << "," << j;
        }
    }
}

// ---------------------------------------------------------------------------
// The stage

// The interval word, packed from its definition.
uint32_t reference_word(int16_t intensity, int16_t h, int16_t v, int nmv, bool halve)
{
    // A missing horizontal value defaults to 8. A missing vertical one copies the horizontal if
    // that was given, else it is 8 as well. With two model values, (5, 13) therefore acts as (5,
    // 5).
    int hf = nmv >= 2 ? (h & 0xff) : 8;
    int vf = nmv >= 3 ? (v & 0xff) : nmv == 2 ? hf : 8;
    // Clamping to 2..14 and subtracting 2 gives 0..12, the range of the 13 pattern indices per
    // direction.
    hf = std::min(14, std::max(2, hf)) - 2;
    vf = std::min(14, std::max(2, vf)) - 2;
    // Halving rounds down, so 301 becomes 150.
    const int in = halve ? (int) std::floor(intensity / 2.0) : intensity;
    // Intensity takes the upper 16 bits, then one byte for each direction. Intensity 500 with
    // cut-offs (5, 5) gives 500 * 65536 + 3 * 256 + 3 = 0x01f40303.
    return (uint32_t) (in * 65536 + hf * 256 + vf);
}

TEST(H274Stage, LumaPlaneTextVariablesAndTable)
{
    GrainShader s;
    H274Data d;
    // A second interval makes the order of the generated variables visible: index 1 must describe
    // this one.
    d.ch[0].add(100, 180, 2000, 4, 12);
    qv_film_grain_params &p = d.with({ 0 });
    p.tex = s.tex;
    p.data.params.h274.log2_scale_factor = 3;
    d.repr.bits = { 16, 10, 0 };
    // The stage normalises the caller's representation in place, so the expected result and
    // multiplier are worked out on a copy first.
    qv_color_repr expect_repr = d.repr;
    const float mult = qv_color_repr_normalize(&expect_repr);

    ASSERT_TRUE(qv_shader_film_grain(s.sh, &s.state, &p)) << s.log.dump();
    ASSERT_FALSE(qv_shader_is_failed(s.sh));
    EXPECT_TRUE(qv_color_repr_equal(&d.repr, &expect_repr));
    EXPECT_TRUE(qv_shader_is_compute(s.sh));
    int w = 0, h = 0;
    ASSERT_TRUE(qv_shader_output_size(s.sh, &w, &h));
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 24);

    const std::string body = s.body();
    EXPECT_TRUE(has(body, "vec4 color;\n// qv_shader_film_grain (H.274)\n{\n")) << body;
    EXPECT_TRUE(has(body, "ivec2 pos = ivec2(gl_GlobalInvocationID);\n"));
    EXPECT_TRUE(has(body, "// component 0\n{\nfloat avg = color[0] / 64.0;\n"));
    // The upper half of the hash shifts the read by 0 to 51 rows, the lower half by 0 to 55
    // columns.
    EXPECT_TRUE(has(body, "offset.y += (rand >> 16u) % 52u;\n"));
    EXPECT_TRUE(has(body, "offset.x += (rand & 0xFFFFu) % 56u;\n"));
    EXPECT_TRUE(has(body, "uint rand = pcg[0];\n"));
    EXPECT_TRUE(has(body, "color[0] += scale * grain;\n"));
    // One fallback for the single component, although it has two intervals.
    EXPECT_EQ(count(body, "    val = 0u;\n"), 1);

    // Host-computed values.
    const auto sf = s.vars("scale_factor");
    ASSERT_EQ(sf.size(), 1u);
    // The factor is 2 to the power -(log2_scale_factor + 6): here 3 gives 2^-9.
    EXPECT_EQ(*(const float *) sf[0]->data, std::ldexp(1.0f, -9));
    const auto seed = s.vars("seed");
    ASSERT_EQ(seed.size(), 1u);
    EXPECT_EQ(*(const uint32_t *) seed[0]->data, 0x9abcdef0u);
    const auto bounds = s.vars("bounds");
    const auto words = s.vars("comp_model_value");
    ASSERT_EQ(bounds.size(), 2u);
    ASSERT_EQ(words.size(), 2u);
    const float *b1 = (const float *) bounds[1]->data;
    // The 8-bit bounds are passed on as fractions of 255, about 0.392 and 0.706.
    EXPECT_FLOAT_EQ(b1[0], 100 / 255.0f);
    EXPECT_FLOAT_EQ(b1[1], 180 / 255.0f);
    EXPECT_EQ(*(const uint32_t *) words[1]->data, reference_word(2000, 4, 12, 3, false));
    bool found_mult = false;
    // The type is tested first so that the data of a constant of another type is not read as a
    // float.
    for (const qv_shader_const &c : s.sh->consts)
        found_mult |= c.type == QV_VAR_FLOAT && *(const float *) c.data == mult;
    EXPECT_TRUE(found_mult);

    // The pattern table: one 832 x 832 texture, made once for the slot.
    ASSERT_NE(s.state, nullptr);
    // The state's private data is cast to the internal types to look inside. The H.274 table sits
    // in slot 1, and slot 0 must stay empty.
    auto *obj = static_cast<qv_film_grain_obj *>(s.state->priv);
    ASSERT_NE(obj->slots[1], nullptr);
    EXPECT_EQ(obj->slots[0], nullptr);
    const auto *lut = static_cast<const sh_lut *>(obj->slots[1]->priv);
    ASSERT_NE(lut->tex, nullptr);
    EXPECT_EQ(lut->tex->params.w, 832);
    EXPECT_EQ(lut->tex->params.h, 832);

    const qv_shader_result *res = qv_shader_finalize(s.sh);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->num_steps, 1);
    EXPECT_STREQ(res->steps[0], "H.274 film grain");
    EXPECT_EQ(res->compute_group_size[0], 8);
    EXPECT_EQ(res->compute_group_size[1], 8);
    EXPECT_TRUE(compiles_with_subgroups(res));

    // A second shader on the same state must reuse the table: same texture, and still one
    // regeneration message over both calls. The representation is restored because the first call
    // normalised it.
    qv_tex table = lut->tex;
    s.reset();
    d.repr = qv_color_repr_hdtv;
    ASSERT_TRUE(qv_shader_film_grain(s.sh, &s.state, &p)) << s.log.dump();
    EXPECT_EQ(lut->tex, table);
    EXPECT_EQ(s.log.count(QV_LOG_DEBUG, "LUT cache invalidated, regenerating.."), 1);
}

TEST(H274Stage, GroupSumBySubgroupSize)
{
    // A group has 8 x 8 = 64 invocations. Subgroups of 64 or more can sum it with subgroupAdd
    // alone; smaller ones must also combine their partial sums in shared memory.
    struct Case {
        uint32_t subgroup;
        bool shared, elect, atomic;
    };
    const Case cases[] = {
        { 64, false, false, false },
        { 128, false, false, false },
        { 32, true, true, true },
        { 1, true, true, true },
        { 0, true, false, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subgroup);
        GrainShader s(c.subgroup);
        H274Data d;
        qv_film_grain_params &p = d.with({ 0 });
        p.tex = s.tex;
        ASSERT_TRUE(qv_shader_film_grain(s.sh, &s.state, &p)) << s.log.dump();
        const std::string body = s.body();
        EXPECT_EQ(has(s.header(), "shared int "), c.shared);
        EXPECT_EQ(s.sh->shmem, c.shared ? sizeof(int) : 0u);
        // With small subgroups one elected invocation adds the subgroup's sum, or it would be
        // counted once per member. Without subgroups each invocation adds its own value, so there
        // is no election.
        EXPECT_EQ(has(body, "if (subgroupElect())\n"), c.elect);
        EXPECT_EQ(has(body, "atomicAdd("), c.atomic);
        EXPECT_EQ(has(body, "avg = subgroupAdd(avg);\n"), c.subgroup > 0);
        if (c.atomic) {
            // The atomic sum is an int, so the average is stored in fixed point: 0.5 becomes
            // 5000000. The barrier makes sure all additions are finished before the result is read
            // back.
            EXPECT_TRUE(has(body, " * 10000000.0));\nbarrier();\n")) << body;
            EXPECT_TRUE(has(body, ") / 10000000.0;\n"));
        }
        const qv_shader_result *res = qv_shader_finalize(s.sh);
        // Without subgroups the text must compile without the extension lines.
        EXPECT_TRUE(c.subgroup ? compiles_with_subgroups(res) : compiles(res));
    }
}

TEST(H274Stage, NoComputeFails)
{
    GrainShader s(32, false);
    H274Data d;
    qv_film_grain_params &p = d.with({ 0 });
    p.tex = s.tex;
    EXPECT_FALSE(qv_shader_film_grain(s.sh, &s.state, &p));
    EXPECT_TRUE(qv_shader_is_failed(s.sh));
    EXPECT_EQ(s.log.count(QV_LOG_ERROR, "H.274 film grain synthesis requires compute shaders!"), 1);
}

TEST(H274Stage, ThreeComponentsSumFromZero)
{
    // Size 0 takes the shared-memory path and 64 the subgroup-only path, which needs neither
    // clears nor barriers.
    for (uint32_t subgroup : { 0u, 64u }) {
        SCOPED_TRACE(subgroup);
        GrainShader s(subgroup);
        H274Data d;
        qv_film_grain_params &p = d.with({ 0, 1, 2 });
        p.tex = s.tex;
        p.components = 3;
        p.channels[1] = QV_CHANNEL_CB;
        p.channels[2] = QV_CHANNEL_CR;
        ASSERT_TRUE(qv_shader_film_grain(s.sh, &s.state, &p)) << s.log.dump();
        const std::string body = s.body();
        // The initial clear and one before each later component.
        EXPECT_EQ(count(body, " = 0; barrier();\n"), subgroup ? 0 : 3) << body;
        // A barrier directly before each later clear keeps the previous component's sum intact
        // until every invocation is done with it.
        EXPECT_EQ(count(body, "barrier();\n_"), subgroup ? 0 : 2);
        for (int c = 0; c < 3; c++)
            EXPECT_TRUE(has(body, "uint rand = pcg[" + std::to_string(c) + "];\n"));
        const qv_shader_result *res = qv_shader_finalize(s.sh);
        EXPECT_TRUE(subgroup ? compiles_with_subgroups(res) : compiles(res));
    }
}

TEST(H274Stage, ChromaPlaneUsesChannelHashAndHalvesIntensity)
{
    for (bool ycbcr : { true, false }) {
        SCOPED_TRACE(ycbcr);
        GrainShader s;
        H274Data d;
        d.repr = ycbcr ? qv_color_repr_hdtv : qv_color_repr_rgb;
        // An odd intensity shows both the halving and its rounding: 150 is expected for YCbCr, 301
        // for RGB.
        d.ch[1].values[0][0] = 301;
        d.ch[2].values[0][0] = 301;
        qv_film_grain_params &p = d.with({ 1, 2 });
        p.tex = s.tex;
        p.components = 2;
        // On RGB, B acts as Cb and R as Cr.
        p.channels[0] = ycbcr ? QV_CHANNEL_CB : 2;
        p.channels[1] = ycbcr ? QV_CHANNEL_CR : 0;
        ASSERT_TRUE(qv_shader_film_grain(s.sh, &s.state, &p)) << s.log.dump();
        const std::string body = s.body();
        // The hash entry follows the grain channel, not the position in the plane: component 0
        // uses entry 1 and component 1 uses entry 2. The text positions below tie each entry to
        // its own component.
        const size_t cb = body.find("uint rand = pcg[1];\n");
        const size_t cr = body.find("uint rand = pcg[2];\n");
        ASSERT_NE(cb, std::string::npos);
        ASSERT_NE(cr, std::string::npos);
        EXPECT_LT(cb, body.find("color[0] += scale * grain;\n"));
        EXPECT_GT(cr, body.find("color[0] += scale * grain;\n"));
        EXPECT_GT(body.find("color[1] += scale * grain;\n"), cr);

        const auto words = s.vars("comp_model_value");
        ASSERT_EQ(words.size(), 2u);
        for (const qv_shader_var *w : words)
            EXPECT_EQ(*(const uint32_t *) w->data, reference_word(301, 8, 8, 3, ycbcr));
        EXPECT_TRUE(compiles_with_subgroups(qv_shader_finalize(s.sh)));
    }
}

TEST(H274Stage, IntervalWords)
{
    struct Case {
        int nmv;
        int16_t intensity, h, v;
    };
    // For the row with -1 and 256, the masked values 255 and 0 clamp to 14 and 2, giving indices
    // 12 and 0 and the word 7 * 65536 + 12 * 256 = 461824.
    const Case cases[] = {
        { 1, 500, 3, 4 },   // (8, 8) whatever the values say
        { 0, 500, 3, 4 },   // likewise
        { 2, 500, 5, 13 },  // value [1] in both directions
        { 3, 500, 5, 13 },
        { 3, 32767, 1, 15 }, // clamped to 2 and 14
        { 3, 7, 0, 200 },
        { 3, 7, -1, 256 },  // only the low 8 bits count: 255 and 0
        { 6, 9, 6, 7 },     // values beyond [2] are never read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.nmv << " " << c.h << " " << c.v);
        GrainShader s;
        H274Data d;
        // The last three values are non-zero so that reading them by mistake could change the
        // word.
        d.ch[0].values[0] = { c.intensity, c.h, c.v, 1, 2, 3 };
        qv_film_grain_params &p = d.with({ 0 }, c.nmv);
        p.tex = s.tex;
        ASSERT_TRUE(qv_shader_film_grain(s.sh, &s.state, &p)) << s.log.dump();
        const auto words = s.vars("comp_model_value");
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(*(const uint32_t *) words[0]->data,
                  reference_word(c.intensity, c.h, c.v, c.nmv, false));
    }
}

TEST(H274Stage, HostileDataIsBounded)
{
    // Too many intervals, or intervals without their arrays, are refused.
    for (int variant = 0; variant < 4; variant++) {
        SCOPED_TRACE(variant);
        GrainShader s;
        H274Data d;
        qv_film_grain_params &p = d.with({ 0 });
        p.tex = s.tex;
        qv_h274_grain_data &h = p.data.params.h274;
        // The arrays hold a single interval, so a count of 300 has to be refused before anything
        // is read through them.
        if (variant == 0)
            h.num_intensity_intervals[0] = 300;
        else if (variant == 1)
            h.intensity_interval_lower_bound[0] = nullptr;
        else if (variant == 2)
            h.intensity_interval_upper_bound[0] = nullptr;
        else
            h.comp_model_value[0] = nullptr;
        EXPECT_FALSE(qv_shader_film_grain(s.sh, &s.state, &p));
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        EXPECT_EQ(s.log.count_at_most(QV_LOG_ERROR), 1) << s.log.dump();
    }

    // A channel the plane does not carry is not read.
    {
        GrainShader s;
        H274Data d;
        qv_film_grain_params &p = d.with({ 0, 1 });
        // Components stays at 1, so the broken Cb entries below belong to a channel outside this
        // plane and must not cause a failure.
        p.tex = s.tex;
        p.data.params.h274.num_intensity_intervals[1] = 300;
        p.data.params.h274.comp_model_value[1] = nullptr;
        EXPECT_TRUE(qv_shader_film_grain(s.sh, &s.state, &p)) << s.log.dump();
    }

    // 256 intervals (the most the syntax codes), a negative intensity and
    // extreme scale exponents still give a finite, compiling shader.
    for (int lsf : { INT_MAX, INT_MIN, -6 }) {
        // Taken literally, INT_MIN would make the scale infinite, and adding 6 to INT_MAX
        // overflows an int, so the stage has to bound the exponent first.
        SCOPED_TRACE(lsf);
        GrainShader s;
        H274Data d;
        // Drops the default interval so that the count comes to exactly 256, each interval
        // covering a single 8-bit value.
        d.ch[0] = Intervals();
        for (int n = 0; n < 256; n++)
            d.ch[0].add((uint8_t) n, (uint8_t) n, (int16_t) (n == 5 ? -1000 : n * 100), 14, 2);
        qv_film_grain_params &p = d.with({ 0 });
        p.tex = s.tex;
        p.data.params.h274.log2_scale_factor = lsf;
        ASSERT_TRUE(qv_shader_film_grain(s.sh, &s.state, &p)) << s.log.dump();
        const float sf = *(const float *) s.vars("scale_factor")[0]->data;
        EXPECT_TRUE(std::isfinite(sf));
        if (lsf == -6) {
            EXPECT_EQ(sf, 1.0f);
        }
        const auto words = s.vars("comp_model_value");
        ASSERT_EQ(words.size(), 256u);
        // The negative intensity must be clamped to zero. Packed as it is, -1000 would read back
        // as 64536 in the upper half.
        EXPECT_EQ(*(const uint32_t *) words[5]->data >> 16, 0u);
        if (lsf == INT_MAX) { // the long chain of intervals compiles
            EXPECT_TRUE(compiles_with_subgroups(qv_shader_finalize(s.sh)));
        }
    }
}

TEST(H274Stage, PatternReadsStayInsideTheTable)
{
    GrainShader s;
    H274Data d;
    qv_film_grain_params &p = d.with({ 0 });
    p.tex = s.tex;
    ASSERT_TRUE(qv_shader_film_grain(s.sh, &s.state, &p));
    const std::string body = s.body();
    // The largest offset the hash and the block can add is 55 + 8 + 7 past
    // the start of the last pattern, 768.
    const size_t clamp = body.find("offset = min(offset, uvec2(831u));\n");
    // Without the clamp the offset could reach 768 + 70 = 838, past the last texel index of 831.
    ASSERT_NE(clamp, std::string::npos) << body;
    // The clamp has to follow the last addition to the offset and precede the read, or it would
    // not cover the final position.
    EXPECT_LT(clamp, body.find("float grain = "));
    EXPECT_GT(clamp, body.find("offset += gl_LocalInvocationID.xy;\n"));
}

} // namespace
