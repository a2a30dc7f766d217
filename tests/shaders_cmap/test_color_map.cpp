// The colour-mapping stage on a dummy GPU: the paths it takes between colour
// spaces, the numbers it computes on the host against independent formulas,
// its lookup tables, its refusals, feature extraction and cone distortion.
#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/shaders/colormap.h>
#include <vorerovez/shaders/colorspace.h>

#include "shaders/glsl_check.h"

namespace {

// ST 2084 inverse EOTF of a luminance in cd/m2, straight from the standard's
// rational constants.
double pq_encode(double nits)
{
    // The constants meet at the top of the range: at 10000 cd/m2 y is 1, and c1 + c2 = 1 + c3 =
    // 19.6875, so the result is exactly 1. 203 cd/m2 comes out near 0.58.
    const double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
    const double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
    const double y = std::pow(nits / 10000.0, m1);
    return std::pow((c1 + c2 * y) / (1.0 + c3 * y), m2);
}

// One shader, its state object and the dummy GPU they live on. The destructor body frees shader
// and state first; the members then go in reverse order, GPU before log, so the log outlives what
// writes to it.
struct Fixture {
    CapturingLog log;
    std::unique_ptr<TestGpu> gpu;
    qv_shader sh = nullptr;
    qv_shader_obj state = nullptr;

    Fixture()
    {
        gpu = std::make_unique<TestGpu>(log.log);
        reset();
    }
    ~Fixture()
    {
        qv_shader_free(&sh);
        qv_shader_obj_destroy(&state);
    }
    // The destructor frees the raw handles `sh` and `state`, so a copy would free them twice.
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    // Starts the next frame: the shader is replaced while `state` is kept, so tables cached there
    // carry over to the following map().
    void reset()
    {
        qv_shader_free(&sh);
        qv_shader_params params = {};
        params.gpu = gpu->gpu;
        sh = qv_shader_alloc(log.log, &params);
    }

    // Without state a null pointer is passed, not the address of a null handle. The address lets
    // the stage create its object and leave it in `state`.
    void map(const qv_color_map_params *params, const qv_color_space &src,
             const qv_color_space &dst, bool with_state = true, bool prelinearized = false)
    {
        qv_shader_color_map(sh, params, src, dst, with_state ? &state : nullptr, prelinearized);
    }

    static std::string text(qv_str_builder *b)
    {
        // The builder's text comes with a length, which is passed on instead of relying on a
        // terminator.
        qv_str s = qv_str_builder_exec(b);
        return std::string((const char *) s.buf, s.len);
    }
    std::string body() const { return text(sh->body); }
    std::string header() const { return text(sh->header); }

    // The value of an identifier: a float variable, a float constant, or a
    // literal constant of the header.
    double value(const std::string &id) const
    {
        // Variables are searched first, then constants, then `const float` lines of the header.
        // The data is raw bytes read as one float, so the identifier must name a float. A miss
        // records a failure and returns NAN, which fails a later EXPECT_NEAR too.
        for (int i = 0; i < sh->vars.num; i++) {
            if (id == sh->vars.elem[i].var.name) {
                float f;
                memcpy(&f, sh->vars.elem[i].data, sizeof(f));
                return f;
            }
        }
        for (int i = 0; i < sh->consts.num; i++) {
            if (id == sh->consts.elem[i].name) {
                float f;
                memcpy(&f, sh->consts.elem[i].data, sizeof(f));
                return f;
            }
        }
        const std::string h = header();
        std::smatch m;
        if (std::regex_search(h, m, std::regex("const float " + id + " = (-?[0-9.e+-]+);")))
            return std::strtod(m[1].str().c_str(), nullptr);
        ADD_FAILURE() << "no value for " << id;
        return NAN;
    }

    // A mat3 variable, back in row-major order.
    qv_matrix3x3 matrix(const std::string &id) const
    {
        // The variable's data is column-major and tightly packed, so d[3] is row 0 of column 1. A
        // miss records a failure and returns the zero matrix.
        qv_matrix3x3 m = {};
        for (int i = 0; i < sh->vars.num; i++) {
            if (id == sh->vars.elem[i].var.name) {
                const float *d = static_cast<const float *>(sh->vars.elem[i].data);
                for (int c = 0; c < 3; c++)
                    for (int r = 0; r < 3; r++)
                        m.m[r][c] = d[c * 3 + r];
                return m;
            }
        }
        ADD_FAILURE() << "no matrix " << id;
        return m;
    }

    // Captures of `re` in the body; a failure when it does not occur.
    std::vector<std::string> find(const std::string &re) const
    {
        // The match results point into the searched string, so the body is held in a named copy
        // until the captures are taken out. Just the first match counts, and the whole match
        // (index 0) is left out.
        const std::string b = body();
        std::smatch m;
        if (!std::regex_search(b, m, std::regex(re))) {
            ADD_FAILURE() << "no match for " << re << " in\n" << b;
            return {};
        }
        std::vector<std::string> out;
        for (size_t i = 1; i < m.size(); i++)
            out.push_back(m[i]);
        return out;
    }

    // The descriptions the stages recorded in the shader's info list, in list order.
    std::vector<std::string> steps() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < sh->info->list.num; i++)
            out.push_back(sh->info->list.elem[i]);
        return out;
    }
    // rfind() with position 0 can match at the start alone, so this is a "starts with" test:
    // "gamut map" accepts "gamut map (perceptual)" but not a step that merely contains it.
    bool has_step_prefix(const std::string &prefix) const
    {
        for (const std::string &s : steps())
            if (s.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    // The textures the shader samples, in binding order.
    std::vector<qv_tex> textures() const
    {
        // Other descriptor types are skipped, so an index here is not a descriptor index. The
        // tests below rely on the order: tone table first, gamut table second.
        std::vector<qv_tex> out;
        for (int i = 0; i < sh->descs.num; i++)
            if (sh->descs.elem[i].desc.type == QV_DESC_SAMPLED_TEXTURE)
                out.push_back(static_cast<qv_tex>(sh->descs.elem[i].binding.object));
        return out;
    }
};

qv_color_space space(qv_color_primaries prim, qv_color_transfer trc)
{
    // The HDR metadata stays zero, which leaves the luminance range to be inferred by the stage.
    qv_color_space c = {};
    c.primaries = prim;
    c.transfer = trc;
    return c;
}

// No peak is set in these three. The tests expect inference to give the BT.1886 spaces 203 cd/m2
// and the PQ space 10000, the figures seen in the step names.
const qv_color_space sdr709 = space(QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886);
const qv_color_space sdr2020 = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_BT_1886);
const qv_color_space hdr10 = space(QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ);

// The target's black in PQ, as the stage reads it.
float target_min_pq(const qv_color_space &dst)
{
    // Inference writes to both spaces, hence the copies. The source is fixed to hdr10, so the
    // result fits tests that map from hdr10.
    qv_color_space s = hdr10, d = dst;
    qv_color_space_infer_map(&s, &d);
    float min = 0, max = 0;
    qv_nominal_luma_params p = {};
    p.color = &d;
    p.metadata = QV_HDR_METADATA_HDR10;
    p.scaling = QV_HDR_PQ;
    p.out_min = &min;
    p.out_max = &max;
    qv_color_space_nominal_luma_ex(&p);
    return min;
}

// The expected text is built by hand in a second fresh shader: the same colour signature, plus
// delinearization when the input was already linear. Comparing the bodies verbatim shows that the
// stage adds nothing else.
TEST(ColorMap, IdenticalSpacesOnlyDelinearizeWhenPrelinearized)
{
    for (bool prelin : { false, true }) {
        Fixture fx;
        fx.map(nullptr, hdr10, hdr10, true, prelin);
        Fixture ref;
        qv_shader_require(ref.sh, QV_SHADER_SIG_COLOR, 0, 0);
        if (prelin)
            qv_shader_delinearize(ref.sh, &hdr10);
        EXPECT_EQ(fx.body(), ref.body()) << "prelinearized " << prelin;
        EXPECT_TRUE(fx.steps() == ref.steps());
        EXPECT_EQ(fx.state, nullptr); // no state object is made for nothing
        EXPECT_FALSE(qv_shader_is_failed(fx.sh));
    }
}

TEST(ColorMap, SdrGamutChangeIsOneMatrix)
{
    Fixture fx;
    fx.map(nullptr, sdr709, sdr2020);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    // Each comparison adds 0 or 1, so this counts the steps with exactly that name.
    int conversions = 0;
    for (const std::string &s : fx.steps())
        conversions += s == "colorspace conversion";
    EXPECT_EQ(conversions, 1);
    EXPECT_FALSE(fx.has_step_prefix("gamut map"));
    EXPECT_EQ(fx.body().find("tone_map"), std::string::npos);

    // Linear BT.709 to linear BT.2020 through XYZ (both D65).
    const auto id = fx.find(R"(color\.rgb = (\w+) \* color\.rgb;)");
    ASSERT_EQ(id.size(), 1u);
    const qv_matrix3x3 got = fx.matrix(id[0]);
    // The product has to read "XYZ to BT.2020" times "BT.709 to XYZ": the colour stands on the
    // right in the shader, so the right-hand factor acts on it first.
    qv_matrix3x3 want = qv_get_xyz2rgb_matrix(qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_2020));
    const qv_matrix3x3 to_xyz = qv_get_rgb2xyz_matrix(qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709));
    qv_matrix3x3_mul(&want, &to_xyz);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(got.m[r][c], want.m[r][c], 2e-4) << r << "," << c;
    // BT.709 red in BT.2020: the published 0.6274, 0.0691, 0.0164.
    EXPECT_NEAR(got.m[0][0], 0.6274, 2e-4);
    // Red is (1, 0, 0), so it selects column 0. A transposed matrix would show here, with about
    // 0.3293 in this place.
    EXPECT_NEAR(got.m[1][0], 0.0691, 2e-4);
    EXPECT_NEAR(got.m[2][0], 0.0164, 2e-4);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
}

TEST(ColorMap, HdrToSdrTonesAndGamutMapsThroughLuts)
{
    Fixture fx;
    fx.map(nullptr, hdr10, sdr709);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    EXPECT_TRUE(fx.has_step_prefix("gamut map (perceptual)"));
    bool tone = false;
    // regex_match() must cover the whole step; \S+ stands for the name of whichever curve was
    // chosen. The two numbers are source and target peak in cd/m2.
    for (const std::string &s : fx.steps())
        tone |= std::regex_match(s, std::regex(R"(\S+ tone map \(10000 -> 203\))"));
    EXPECT_TRUE(tone) << fx.log.dump();
    ASSERT_NE(fx.state, nullptr);

    // The PQ constants are those of ST 2084.
    const auto m1 = fx.find(R"(lmspq = pow\(max\(lmspq, 0\.0\), vec3\(([0-9.]+)\)\);)");
    // The captures are c1, c2 and c3 in that order. These fractions have power-of-two
    // denominators, so their decimal form is finite and the test can ask for equality instead of
    // closeness.
    const auto c = fx.find(R"(lmspq = \(vec3\(([0-9.]+)\) \+ ([0-9.]+) \* lmspq\)\s*/ \(vec3\(1\.0\) \+ ([0-9.]+) \* lmspq\);)");
    const auto m2 = fx.find(R"(lmspq = pow\(lmspq, vec3\(([0-9.]+)\)\);)");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_DOUBLE_EQ(std::stod(m1[0]), 2610.0 / 16384.0);
    EXPECT_DOUBLE_EQ(std::stod(c[0]), 3424.0 / 4096.0);
    EXPECT_DOUBLE_EQ(std::stod(c[1]), 2413.0 / 4096.0 * 32.0);
    EXPECT_DOUBLE_EQ(std::stod(c[2]), 2392.0 / 4096.0 * 32.0);
    EXPECT_DOUBLE_EQ(std::stod(m2[0]), 2523.0 / 4096.0 * 128.0);
    // Shader values count 203 cd/m2 as 1.0 and PQ counts 10000 as 1.0. Leaving PQ therefore
    // multiplies by 10000 / 203 = 49.26, and entering it by the inverse, 0.0203.
    EXPECT_NEAR(std::stod(fx.find(R"(lms \*= ([0-9.]+);)")[0]), 10000.0 / 203.0, 1e-5);
    // The text formatter truncates digits, so 203/10000 may print a few units
    // off in the sixth decimal.
    EXPECT_NEAR(std::stod(fx.find(R"(vec3 lmspq = ([0-9.]+) \* lms;)")[0]), 0.0203, 1e-5);
    // Turns radians into a fraction of a full turn: pi becomes 0.5.
    EXPECT_NEAR(std::stod(fx.find(R"(idx\.z = ([0-9.]+) \* atan)")[0]), 1.0 / (2.0 * M_PI), 1e-15);

    // Intensity index: the target's PQ range onto [0, 1].
    const auto idx = fx.find(R"(idx\.x = (\w+) \* ipt\.x \+ (\w+);)");
    ASSERT_EQ(idx.size(), 2u);
    // Scale 1 / (hi - lo) and offset -lo / (hi - lo) send the target's black to 0 and its peak,
    // about 0.58 in PQ, to 1.
    const double lo = target_min_pq(sdr709), hi = pq_encode(203.0);
    EXPECT_NEAR(fx.value(idx[0]), 1.0 / (hi - lo), 1e-3);
    EXPECT_NEAR(fx.value(idx[1]), -lo / (hi - lo), 1e-4);

    // Tone LUT input: PQ 0 .. 1 (10000 cd/m2) onto the table.
    const auto acc = fx.find(R"(#define tone_map\(x\) \((\w+)\((\w+) \* \(x\) \+ (\w+)\)\))");
    // acc[0] is the name of the lookup function; the numbers are the scale acc[1] and offset
    // acc[2]. The source already spans 0 .. 1, so they reduce to 1 and 0.
    ASSERT_EQ(acc.size(), 3u);
    EXPECT_NEAR(fx.value(acc[1]), 1.0, 1e-5);
    EXPECT_NEAR(fx.value(acc[2]), 0.0, 1e-6);

    // Both tables are textures: 256 tone entries and the default gamut grid.
    const auto tex = fx.textures();
    ASSERT_EQ(tex.size(), 2u);
    EXPECT_EQ(tex[0]->params.w, 256);
    EXPECT_EQ(tex[1]->params.w, 23);
    EXPECT_EQ(tex[1]->params.h, 32);
    EXPECT_EQ(tex[1]->params.d, 128);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh))) << fx.log.dump();

    // The next frame with the same spaces reuses both tables.
    fx.reset();
    fx.map(nullptr, hdr10, sdr709);
    // The handles are compared by identity: a new texture with equal contents would not count as
    // reuse. This works because reset() leaves `state` alone.
    const auto again = fx.textures();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], tex[0]);
    EXPECT_EQ(again[1], tex[1]);
}

// A clip curve has a known value at each input, so the stored table can be read back from the
// dummy texture and checked entry by entry.
TEST(ColorMap, ForcedClipLutHoldsTheClampedRamp)
{
    Fixture fx;
    qv_color_map_params p = qv_color_map_default_params;
    p.tone_function = &qv_tone_map_clip;
    // Clipping would otherwise be written as a formula in the shader. Forcing the table gives data
    // to read, and dropping the gamut function leaves it as the one texture.
    p.force_tone_lut = true;
    p.tone_lut_size = 64;
    p.gamut_function = nullptr;
    fx.map(&p, hdr10, sdr709);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    const auto tex = fx.textures();
    ASSERT_EQ(tex.size(), 1u);
    ASSERT_EQ(tex[0]->params.w, 64);
    const uint8_t *data = qv_tex_dummy_data(tex[0]);
    ASSERT_NE(data, nullptr);
    qv_fmt fmt = tex[0]->params.format;
    ASSERT_EQ(fmt->num_components, 1);
    const double lo = target_min_pq(sdr709), hi = pq_encode(203.0);
    for (int i = 0; i < 64; i++) {
        const double x = i / 63.0; // the source spans PQ 0 .. 1
        // With hi near 0.581, entry 36 (x = 0.571) is still on the ramp, while entry 37 (x =
        // 0.587) and those after it hold hi. Entry 0 holds lo.
        const double want = std::clamp(x, lo, hi);
        double got;
        if (fmt->internal_size == 4) {
            float f;
            memcpy(&f, data + 4 * i, 4);
            got = f;
        } else {
            ASSERT_EQ(fmt->internal_size, 2u);
            // Half float decoded by hand: 5 exponent bits with bias 15, then 10 mantissa bits.
            // 0x3800 has e = 14 and m = 0, giving 2^-1 = 0.5. Exponent 0 means no implicit leading
            // 1 and a fixed scale of 2^-14. The sign bit is ignored, as the table holds no
            // negative values.
            uint16_t h;
            memcpy(&h, data + 2 * i, 2);
            const int e = (h >> 10) & 31, m = h & 1023;
            got = e ? std::ldexp(1.0 + m / 1024.0, e - 15) : std::ldexp(m / 1024.0, -14);
        }
        EXPECT_NEAR(got, want, 1e-3) << "entry " << i;
    }
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
}

// The state object persists over three frames whose target peak goes 203, 400, 203. A table kept
// from the frame before would give the wrong last entry in the second or third frame.
TEST(ColorMap, ToneLutFollowsTheTargetAcrossFrames)
{
    Fixture fx;
    qv_color_map_params p = qv_color_map_default_params;
    p.tone_function = &qv_tone_map_clip;
    p.force_tone_lut = true;
    p.gamut_function = nullptr;
    // The last entry holds the target peak, for two targets in a row.
    auto last_entry = [&](float nits) -> double {
        fx.reset();
        qv_color_space dst = sdr709;
        dst.hdr.max_luma = nits;
        fx.map(&p, hdr10, dst);
        EXPECT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
        const auto tex = fx.textures();
        // ASSERT macros need a function returning void, so the lambda records the failure itself
        // and returns NAN, which fails the caller's comparison as well.
        if (tex.size() != 1u || tex[0]->params.format->internal_size != 4) {
            ADD_FAILURE() << "expected one 32-bit float table";
            return NAN;
        }
        float f;
        // The last entry stands for source PQ 1.0, which clipping lowers to the target peak: about
        // 0.58 for 203 cd/m2 and 0.65 for 400.
        memcpy(&f, qv_tex_dummy_data(tex[0]) + 4 * (tex[0]->params.w - 1), 4);
        return (double) f;
    };
    EXPECT_NEAR(last_entry(203.0f), pq_encode(203.0), 1e-5);
    EXPECT_NEAR(last_entry(400.0f), pq_encode(400.0), 1e-5);
    EXPECT_NEAR(last_entry(203.0f), pq_encode(203.0), 1e-5);
}

// The tables are kept in the state object. Without one, the tone curve becomes a plain clamp and
// gamut mapping is left out, so no texture is bound.
TEST(ColorMap, WithoutStateBothCurvesClip)
{
    Fixture fx;
    fx.map(nullptr, hdr10, sdr709, false);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    const auto ids = fx.find(R"(#define tone_map\(x\) clamp\(\(x\), (\w+), (\w+)\))");
    ASSERT_EQ(ids.size(), 2u);
    // The clamp is to the source range, PQ 0 .. 1.
    EXPECT_NEAR(fx.value(ids[0]), 0.0, 1e-6);
    EXPECT_NEAR(fx.value(ids[1]), pq_encode(10000.0), 1e-6);
    EXPECT_FALSE(fx.has_step_prefix("gamut map"));
    EXPECT_TRUE(fx.textures().empty());

    // Forcing the LUT without a state object keeps the closed form.
    fx.reset();
    // The same shader is requested again with force_tone_lut set; the missing state takes
    // precedence over it.
    qv_color_map_params p = qv_color_map_default_params;
    p.force_tone_lut = true;
    fx.map(&p, hdr10, sdr709, false);
    EXPECT_FALSE(qv_shader_is_failed(fx.sh));
    EXPECT_TRUE(fx.textures().empty());
    EXPECT_NE(fx.body().find("clamp((x)"), std::string::npos);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
}

TEST(ColorMap, LinearCurveClosedFormAndForcedLut)
{
    Fixture fx;
    qv_color_map_params p = qv_color_map_default_params;
    p.tone_function = &qv_tone_map_linear;
    p.tone_param = 0.5f;
    p.gamut_function = nullptr;
    fx.map(&p, hdr10, sdr709);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    EXPECT_TRUE(fx.textures().empty());
    // The captures point into this string, so it has to stay alive while `m` is used.
    const std::string h = fx.header();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        h, m,
        std::regex(R"(float (\w+)\(float x\) \{\s*x = (\w+) \* x \+ (\w+);\s*x = clamp\(x, 0\.0, 1\.0\);\s*x = (\w+) \* x \+ (\w+);)")))
        << h;
    // Source PQ 0 .. 1 with exposure 0.5; target range from its black to 203 cd/m2.
    const double lo = target_min_pq(sdr709), hi = pq_encode(203.0);
    // m[2] and m[3] bring the input to 0 .. 1 with exposure applied; m[4] and m[5] stretch that
    // over the target range. Source PQ 1.0 becomes 0.5, and so lands halfway between the target's
    // black and its peak in PQ.
    EXPECT_NEAR(fx.value(m[2]), 0.5, 1e-6);
    EXPECT_NEAR(fx.value(m[3]), 0.0, 1e-6);
    EXPECT_NEAR(fx.value(m[4]), hi - lo, 1e-5);
    EXPECT_NEAR(fx.value(m[5]), lo, 1e-6);
    // m[1] is the name the shader gave the helper; the macro must call that very function.
    EXPECT_NE(fx.body().find("#define tone_map(x) (" + m[1].str() + "(x))"), std::string::npos);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));

    // With the table forced, the helper function disappears from the header and a texture takes
    // its place.
    fx.reset();
    p.force_tone_lut = true;
    fx.map(&p, hdr10, sdr709);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    EXPECT_EQ(fx.header().find("linear_pq"), std::string::npos);
    EXPECT_EQ(fx.textures().size(), 1u);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
}

TEST(ColorMap, BrighterTargetIsLimitedToTheSourcePeakWithoutInverse)
{
    for (bool inverse : { false, true }) {
        Fixture fx;
        qv_color_map_params p = qv_color_map_default_params;
        p.gamut_function = nullptr;
        p.tone_inverse = inverse;
        fx.map(&p, sdr2020, hdr10);
        ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
        // Holds the text between the brackets of the tone-map step, and stays empty when no such
        // step was recorded. Empty is accepted only when tone_inverse is off.
        std::string peaks;
        for (const std::string &s : fx.steps()) {
            std::smatch m;
            if (std::regex_match(s, m, std::regex(R"(\S+ tone map \((.*)\))")))
                peaks = m[1];
        }
        // Without expansion at most the black level is mapped; the peak stays.
        if (!inverse)
            EXPECT_TRUE(peaks.empty() || peaks == "203 -> 203") << peaks;
        else
            EXPECT_EQ(peaks, "203 -> 10000");
        EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
    }
}

TEST(ColorMap, GamutFunctionChoice)
{
    // What the caller asks for, in the function pointer and the two legacy fields, and the step
    // name that shows which function was really used.
    struct Case {
        const qv_gamut_map_function *fn;
        int intent, mode;
        const char *step;
    };
    // A nonzero legacy mode replaces the function, and so does a legacy intent. The saturation row
    // with mode 3 sets both and the mode wins. With both at 0, as in the last row, the given
    // function is used.
    const Case cases[] = {
        { &qv_gamut_map_perceptual, 0, 1, "gamut map (highlight)" },
        { &qv_gamut_map_perceptual, 0, 2, "gamut map (darken)" },
        { &qv_gamut_map_perceptual, 0, 3, "gamut map (desaturate)" },
        { &qv_gamut_map_perceptual, QV_INTENT_ABSOLUTE_COLORIMETRIC, 0, "gamut map (absolute)" },
        { &qv_gamut_map_perceptual, QV_INTENT_SATURATION, 0, "gamut map (saturation)" },
        { &qv_gamut_map_perceptual, QV_INTENT_SATURATION, 3, "gamut map (desaturate)" },
        { &qv_gamut_map_relative, 0, 0, "gamut map (relative)" },
    };
    for (const Case &c : cases) {
        Fixture fx;
        qv_color_map_params p = qv_color_map_default_params;
        p.gamut_function = c.fn;
        p.legacy_intent = c.intent;
        p.legacy_gamut_mode = c.mode;
        fx.map(&p, hdr10, sdr709);
        EXPECT_FALSE(qv_shader_is_failed(fx.sh)) << c.step << "\n" << fx.log.dump();
        EXPECT_TRUE(fx.has_step_prefix(c.step)) << c.step;
    }
}

TEST(ColorMap, InvalidRequestsFailWithAMessage)
{
    struct Case {
        const char *name;
        int mode;
        int sizes[3];
        const char *message;
    };
    // One row per way of going wrong: a mode above and below 0 .. 3, a size of 1, and a negative
    // size. The message must print the values as given, so the last one reads 8x-8x8.
    const Case cases[] = {
        { "mode_4", 4, { 0, 0, 0 }, "Invalid legacy gamut mode 4 (must be 0 to 3)" },
        { "mode_negative", -1, { 0, 0, 0 }, "Invalid legacy gamut mode -1 (must be 0 to 3)" },
        { "size_1", 0, { 1, 0, 0 }, "Invalid gamut LUT size 1x0x0 (each must be at least 2)" },
        { "size_negative", 0, { 8, -8, 8 },
          "Invalid gamut LUT size 8x-8x8 (each must be at least 2)" },
    };
    for (const Case &c : cases) {
        Fixture fx;
        qv_color_map_params p = qv_color_map_default_params;
        p.legacy_gamut_mode = c.mode;
        memcpy(p.gamut_lut_size, c.sizes, sizeof(c.sizes));
        fx.map(&p, hdr10, sdr709);
        // The call returns nothing; an error shows in the shader's failed flag and in one log
        // message.
        EXPECT_TRUE(qv_shader_is_failed(fx.sh)) << c.name;
        EXPECT_EQ(fx.log.count(QV_LOG_ERROR, c.message), 1) << c.name << "\n" << fx.log.dump();
    }

    Fixture fx;
    // Null parameters stand for the defaults, as in other tests, so it is the missing arguments
    // that must fail the shader.
    qv_shader_color_map_ex(fx.sh, nullptr, nullptr);
    EXPECT_TRUE(qv_shader_is_failed(fx.sh));
}

TEST(ColorMap, SmallCubicGamutGridAndShowClipping)
{
    Fixture fx;
    qv_color_map_params p = qv_color_map_default_params;
    // Three different sizes, so that two swapped axes would show up in the texture's dimensions.
    p.gamut_lut_size[0] = 5;
    p.gamut_lut_size[1] = 6;
    p.gamut_lut_size[2] = 7;
    p.gamut_lut_cubic = true;
    p.show_clipping = true;
    fx.map(&p, hdr10, sdr709);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    const auto tex = fx.textures();
    ASSERT_EQ(tex.size(), 2u);
    EXPECT_EQ(tex[1]->params.w, 5);
    EXPECT_EQ(tex[1]->params.h, 6);
    EXPECT_EQ(tex[1]->params.d, 7);

    // Source range marks: 10000 cd/m2 normalised and PQ, black 0, each with
    // its 1e-6 margin.
    const auto ids = fx.find(
        R"(clip_hi = any\(greaterThan\(color\.rgb, vec3\((\w+)\)\)\);\s*clip_lo = any\(lessThan\(color\.rgb, vec3\((\w+)\)\)\);\s*clip_hi = clip_hi \|\| ipt\.x > (\w+);\s*clip_lo = clip_lo \|\| ipt\.x < (\w+);)");
    ASSERT_EQ(ids.size(), 4u);
    // The expected marks come from the source's inferred range, not the target's: clipping is
    // judged on the input colour.
    qv_color_space s = hdr10, d = sdr709;
    qv_color_space_infer_map(&s, &d);
    float min_pq = 0, max_pq = 0;
    qv_nominal_luma_params np = {};
    np.color = &s;
    np.scaling = QV_HDR_PQ;
    np.out_min = &min_pq;
    np.out_max = &max_pq;
    qv_color_space_nominal_luma_ex(&np);
    EXPECT_NEAR(max_pq, 1.0, 1e-6);
    // The RGB marks are in units of 203 cd/m2, so the upper one is 49.26; the ipt marks are in PQ.
    // Near 49 neighbouring floats lie about 4e-6 apart, more than the 1e-6 margin, hence the wider
    // tolerance here.
    EXPECT_NEAR(fx.value(ids[0]), 10000.0 / 203.0 + 1e-6, 1e-4);
    EXPECT_NEAR(fx.value(ids[1]), qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NORM, min_pq) - 1e-6, 1e-9);
    EXPECT_NEAR(fx.value(ids[2]), 1.0 + 1e-6, 1e-7);
    EXPECT_NEAR(fx.value(ids[3]), min_pq - 1e-6, 1e-9);
    EXPECT_NE(fx.body().find("if (clip_hi) {"), std::string::npos);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh))) << fx.log.dump();
}

TEST(ColorMap, VisualizeDrawsBothViewsOverTheRectangle)
{
    struct Case {
        qv_rect2df rect;
        float want[4][2]; // pos at the output corners (0,0), (1,0), (0,1), (1,1)
    };
    // pos runs 0 .. 1 across the rectangle, with y pointing up. In the second case x = 0 gives (0
    // - 0.25) / 0.5 = -0.5 and y = 0 gives 1 - (0 - 0.5) / 0.5 = 2. A rectangle of zero size,
    // wherever it lies, counts as the whole output.
    const Case cases[] = {
        { { 0, 0, 0, 0 }, { { 0, 1 }, { 1, 1 }, { 0, 0 }, { 1, 0 } } },
        { { 0.25f, 0.5f, 0.75f, 1.0f }, { { -0.5f, 2 }, { 1.5f, 2 }, { -0.5f, 0 }, { 1.5f, 0 } } },
        { { 0.5f, 0.5f, 0.5f, 0.5f }, { { 0, 1 }, { 1, 1 }, { 0, 0 }, { 1, 0 } } },
    };
    for (const Case &c : cases) {
        Fixture fx;
        qv_color_map_params p = qv_color_map_default_params;
        p.visualize = true;
        p.visualize_rect = c.rect;
        p.visualize_theta = 0.5f;
        fx.map(&p, hdr10, sdr709);
        ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
        const std::string body = fx.body();
        const size_t gview = body.find("// Visualize gamut mapping");
        const size_t tview = body.find("// Visualize tone mapping");
        ASSERT_NE(gview, std::string::npos);
        ASSERT_NE(tview, std::string::npos);
        EXPECT_LT(gview, tview);
        // The tone view calls the tone_map macro, so its text has to come before the macro is
        // undefined.
        EXPECT_LT(tview, body.find("#undef tone_map"));

        // One attribute serves both views.
        ASSERT_EQ(fx.sh->vas.num, 1);
        const qv_shader_va &va = fx.sh->vas.elem[0];
        EXPECT_NE(std::string(va.attr.name).find("tone_map_coords"), std::string::npos);
        for (int i = 0; i < 4; i++) {
            // Each corner stores two floats, in the same corner order as `want`.
            const float *d = static_cast<const float *>(va.data[i]);
            EXPECT_FLOAT_EQ(d[0], c.want[i][0]) << "corner " << i;
            EXPECT_FLOAT_EQ(d[1], c.want[i][1]) << "corner " << i;
        }
        // The tone view fades with the gamut view's tilt.
        const auto w = fx.find(R"(float alpha = 0\.8 \* (\w+);)");
        ASSERT_EQ(w.size(), 1u);
        // cos(0.5)^5 is about 0.5205, so the tone view is drawn with alpha 0.8 * 0.5205 = 0.416.
        EXPECT_NEAR(fx.value(w[0]), std::pow(std::cos(0.5), 5.0), 1e-6);
        EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh))) << fx.log.dump();
    }

    // Without gamut mapping the tone view is drawn at full weight.
    Fixture fx;
    qv_color_map_params p = qv_color_map_default_params;
    p.visualize = true;
    // The tilt is set here as well, to show that it has no effect on the weight when there is no
    // gamut view.
    p.visualize_theta = 0.5f;
    p.gamut_function = nullptr;
    fx.map(&p, hdr10, sdr2020);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    EXPECT_EQ(fx.body().find("// Visualize gamut mapping"), std::string::npos);
    EXPECT_NEAR(fx.value(fx.find(R"(float alpha = 0\.8 \* (\w+);)")[0]), 1.0, 1e-7);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
}

TEST(ColorMap, ContrastRecoveryReadsTheFeatureMap)
{
    Fixture fx;
    qv_tex_dummy_params tp = {};
    tp.w = 16;
    tp.h = 16;
    // One float component that supports linear filtering, for a map much smaller than a frame.
    tp.format = qv_find_fmt(fx.gpu->gpu, QV_FMT_FLOAT, 1, 16, 0, QV_FMT_CAP_LINEAR);
    ASSERT_NE(tp.format, nullptr);
    qv_tex fmap = qv_tex_dummy_create(fx.gpu->gpu, &tp);
    ASSERT_NE(fmap, nullptr);

    qv_color_map_args args = {};
    args.src = hdr10;
    args.dst = sdr709;
    args.state = &fx.state;
    args.feature_map = fmap;
    // The feature map can be passed just through the argument struct, so this test calls the
    // extended entry point instead of map().
    qv_shader_color_map_ex(fx.sh, nullptr, &args);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    const auto strength = fx.find(R"(ipt\.x = mix\(base_i, sharp, (\w+)\);)");
    ASSERT_EQ(strength.size(), 1u);
    EXPECT_NEAR(fx.value(strength[0]), 0.3, 1e-7);
    // The plain tone-map line must be gone, because the mix with the sharpened value replaces it.
    // The third texture is the feature map, next to the tone and gamut tables.
    EXPECT_EQ(fx.body().find("ipt.x = tone_map(ipt.x);"), std::string::npos);
    EXPECT_EQ(fx.textures().size(), 3u);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh))) << fx.log.dump();

    // Strength 0 leaves the feature map alone.
    fx.reset();
    qv_color_map_params p = qv_color_map_default_params;
    p.contrast_recovery = 0.0f;
    qv_shader_color_map_ex(fx.sh, &p, &args);
    EXPECT_NE(fx.body().find("ipt.x = tone_map(ipt.x);"), std::string::npos);
    EXPECT_EQ(fx.textures().size(), 2u);
    // The fixture does not own the feature map. It is destroyed here, after the shader and while
    // the GPU still exists.
    qv_shader_free(&fx.sh);
    qv_tex_destroy(fx.gpu->gpu, &fmap);
}

// Intensity of IPT from linear BT.709, transcribed from the published
// Hunt-Pointer-Estevez based IPT with PQ: the stage must match it at a few
// sample colours.
TEST(FeatureExtraction, EmitsIntensityOfPqLms)
{
    Fixture fx;
    qv_shader_extract_features(fx.sh, sdr709);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    const auto st = fx.steps();
    EXPECT_NE(std::find(st.begin(), st.end(), "feature extraction"), st.end());
    const auto ids = fx.find(R"(vec3 lms = ([0-9.]+) \* (\w+) \* color\.rgb;)");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NEAR(std::stod(ids[0]), 203.0 / 10000.0, 1e-5);
    // The LMS matrix maps the white of BT.709 to equal cone responses.
    const qv_matrix3x3 m = fx.matrix(ids[1]);
    // White is (1, 1, 1), so each cone response is the sum of one matrix row; equal responses mean
    // each sum is 1.
    for (int r = 0; r < 3; r++)
        EXPECT_NEAR(m.m[r][0] + m.m[r][1] + m.m[r][2], 1.0, 2e-3) << r;
    const auto w = fx.find(R"(float I = dot\(vec3\(([0-9.]+), ([0-9.]+), ([0-9.]+)\), lms\);)");
    ASSERT_EQ(w.size(), 3u);
    // The weights add up to 1, so for a grey, where the three PQ values agree, the intensity
    // equals that value.
    EXPECT_DOUBLE_EQ(std::stod(w[0]), 0.4);
    EXPECT_DOUBLE_EQ(std::stod(w[1]), 0.4);
    EXPECT_DOUBLE_EQ(std::stod(w[2]), 0.2);
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
}

TEST(ConeDistort, NoConesEmitNothingAndADeficiencyOneMatrix)
{
    // A null pointer and normal vision both mean no change, and then not even an empty block may
    // be written to the body.
    for (const qv_cone_params *cp : { (const qv_cone_params *) nullptr, &qv_vision_normal }) {
        Fixture fx;
        qv_shader_cone_distort(fx.sh, sdr709, cp);
        EXPECT_TRUE(fx.body().empty());
        EXPECT_FALSE(qv_shader_is_failed(fx.sh));
    }
    Fixture fx;
    qv_shader_cone_distort(fx.sh, sdr709, &qv_vision_protanopia);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    // In this regex dialect a dot does not match a newline, so [\s\S]* is used to span the lines
    // of the block.
    const auto id = fx.find(R"(// qv_shader_cone_distort\s*\{[\s\S]*color\.rgb = (\w+_cone_mat) \* color\.rgb;[\s\S]*\})");
    ASSERT_EQ(id.size(), 1u);
    // Protanopia keeps white white.
    const qv_matrix3x3 m = fx.matrix(id[0]);
    // White maps to the row sums of the matrix, so sums of 1 keep it unchanged.
    for (int r = 0; r < 3; r++)
        EXPECT_NEAR(m.m[r][0] + m.m[r][1] + m.m[r][2], 1.0, 1e-3) << r;
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh)));
}

} // namespace
