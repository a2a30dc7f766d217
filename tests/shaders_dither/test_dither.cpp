// The dithering stage: depth and table-size checks, the threshold sources
// (lookup-table matrices, the fixed ordered pattern, white noise), the
// temporal rotation and the quantisation paths. Every text is compiled.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dither_check.h"

namespace {

// Starts from the library defaults and overrides the four fields that the tests vary. `lut_size`
// is the base-2 logarithm of the table side: 2 gives 4 x 4, and the 6 used here gives 64 x 64.
qv_dither_params params_of(qv_dither_method method, int lut_size = 6, bool temporal = false,
                           qv_color_transfer trc = QV_COLOR_TRANSFER_UNKNOWN)
{
    qv_dither_params p = qv_dither_default_params;
    p.method = method;
    p.lut_size = lut_size;
    p.temporal = temporal;
    p.transfer = trc;
    return p;
}

// Adds the state object that keeps the lookup table between shaders. This destructor runs before
// the one of the base, so the state is destroyed while the GPU and the log are still alive.
struct DitherFixture : StageFixture {
    qv_shader_obj state = nullptr;
    using StageFixture::StageFixture;
    ~DitherFixture() { qv_shader_obj_destroy(&state); }
};

// The entries of the literal table declared in the header, in order.
std::vector<float> literal_table(const std::string &header)
{
    // Stays empty if the header declares no literal table, for instance when the table is bound as
    // a texture.
    std::vector<float> out;
    const std::regex re(R"(const float \w+\[\d+\] = float\[\]\(\s*([^)]*)\))");
    std::smatch m;
    if (!std::regex_search(header, m, re))
        return out;
    const std::string list = m[1];
    // Only numbers with a decimal point count as entries, which is how the table is expected to be
    // printed.
    for (const std::string &v : matches(list, R"((-?[0-9]+\.[0-9]+))"))
        out.push_back(std::strtof(v.c_str(), nullptr));
    return out;
}

// The ordered matrix by its classic recurrence: M2 = [[0, 2], [3, 1]] and
// M2n(x, y) = 4 Mn(x mod n, y mod n) + M2(x div n, y div n).
int bayer_ref(int n, int x, int y)
{
    // Stored by row, hence m2[y][x]. The side `n` must be a power of two and at least 2, or the
    // halving never arrives at this base case.
    static const int m2[2][2] = { { 0, 2 }, { 3, 1 } };
    if (n == 2)
        return m2[y][x];
    const int h = n / 2;
    // For n = 4, x = 3, y = 0 this is 4 * M2(1, 0) + M2(1, 0) = 4 * 2 + 2 = 10, the last entry of
    // the first row 0, 8, 2, 10.
    return 4 * bayer_ref(h, x % h, y % h) + m2[y / h][x / h];
}

} // namespace

TEST(Dither, DepthOutsideRangeWarnsAndLeavesShaderUnchanged)
{
    // Takes the values just outside both ends of the range 1 to 256, and a negative one.
    for (int depth : { 0, 257, -3 }) {
        DitherFixture f;
        qv_shader_dither(f.sh, depth, &f.state, nullptr);
        EXPECT_EQ(f.log.count(QV_LOG_WARN, "Invalid dither depth: " + std::to_string(depth) +
                                               ".. ignoring"),
                  1)
            << f.log.dump();
        // A bad depth is only a warning: the shader stays usable, gets no text, and no state is
        // created.
        EXPECT_FALSE(qv_shader_is_failed(f.sh));
        EXPECT_EQ(f.body(), "");
        EXPECT_EQ(f.state, nullptr);
    }
    for (int depth : { 1, 8, 256 }) {
        DitherFixture f;
        // Null parameters are accepted here and select the default settings.
        qv_shader_dither(f.sh, depth, &f.state, nullptr);
        EXPECT_FALSE(qv_shader_is_failed(f.sh)) << f.log.dump();
        const std::string body = f.body();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(body.rfind("// qv_shader_dither \n{                    \nfloat bias;          \n", 0),
                  0u)
            << body;
        // The last three characters show that the block opened in the prefix is closed again.
        EXPECT_EQ(body.substr(body.size() - 3), "} \n");
        EXPECT_TRUE(f.has_step("dithering (" + std::to_string(depth) + " bits)"));
        EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
    }
}

TEST(Dither, LutSizeOutsideRangeFailsTheShader)
{
    // Sizes 0 to 8 are not tried here; 8, the largest one accepted, has its own test below. Unlike
    // a bad depth, a bad size fails the whole shader.
    for (int size : { 9, -1, 1000 }) {
        DitherFixture f;
        const qv_dither_params p = params_of(QV_DITHER_ORDERED_LUT, size);
        qv_shader_dither(f.sh, 8, &f.state, &p);
        EXPECT_TRUE(qv_shader_is_failed(f.sh));
        EXPECT_EQ(f.log.count(QV_LOG_ERROR, "Invalid `lut_size` specified: " + std::to_string(size)),
                  1)
            << f.log.dump();
    }
    DitherFixture f;
    qv_dither_params p = params_of(QV_DITHER_ORDERED_LUT);
    // A method number that the stage does not know is refused in the same way.
    p.method = (qv_dither_method) 7;
    qv_shader_dither(f.sh, 8, &f.state, &p);
    EXPECT_TRUE(qv_shader_is_failed(f.sh));
}

TEST(Dither, LargestTableIsATextureOfTheFullSide)
{
    DitherFixture f;
    const qv_dither_params p = params_of(QV_DITHER_ORDERED_LUT, 8);
    qv_shader_dither(f.sh, 8, &f.state, &p);
    ASSERT_FALSE(qv_shader_is_failed(f.sh)) << f.log.dump();
    // Asserted and not merely expected, since the first descriptor is read right after it. One
    // descriptor means that the table is a bound object and not a literal in the header.
    ASSERT_EQ(f.sh->descs.num, 1);
    const qv_tex tex = (qv_tex) f.sh->descs.elem[0].binding.object;
    // The side is 1 << 8 = 256.
    EXPECT_EQ(tex->params.w, 256);
    EXPECT_EQ(tex->params.h, 256);
    // The body scales the position by a named constant. Looking that name up ties the scale in the
    // text to the real side of the texture; a mismatch would stretch or crop the pattern.
    const auto side = matches(f.body(), R"(bias = \w+\(ivec2\(pos \* (\w+)\)\);)");
    ASSERT_EQ(side.size(), 1u) << f.body();
    EXPECT_EQ(f.constant(side[0]), 256.0);
    EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
}

TEST(Dither, TableHoldsTheMatrixOfTheMethodAndRegeneratesOnlyOnChange)
{
    DitherFixture f;
    // 16 entries make up the 4 x 4 table of `lut_size` 2, generated here by the library's own
    // functions as the reference.
    std::vector<float> bayer(16), noise(16);
    ASSERT_TRUE(qv_generate_bayer_matrix(bayer.data(), 4));
    ASSERT_TRUE(qv_generate_blue_noise(noise.data(), 4));
    const std::string regen = "LUT cache invalidated, regenerating..";

    struct Step {
        qv_dither_method method;
        const std::vector<float> *want;
        int regenerations; // counted since the previous step
    };
    // Each method runs twice in a row, and the second run must find its table in the state. Going
    // back to the ordered matrix must generate it anew, because the state holds only the latest
    // table.
    const Step steps[] = {
        { QV_DITHER_ORDERED_LUT, &bayer, 1 },
        { QV_DITHER_ORDERED_LUT, &bayer, 0 },
        { QV_DITHER_BLUE_NOISE, &noise, 1 },
        { QV_DITHER_BLUE_NOISE, &noise, 0 },
        { QV_DITHER_ORDERED_LUT, &bayer, 1 },
    };
    for (const Step &s : steps) {
        // The shader is new in each step while `f.state` lives on, so any reuse can come only from
        // the state.
        f.reset();
        // Without this the count below would include the regenerations of earlier steps.
        f.log.lines.clear();
        const qv_dither_params p = params_of(s.method, 2);
        qv_shader_dither(f.sh, 6, &f.state, &p);
        ASSERT_FALSE(qv_shader_is_failed(f.sh)) << f.log.dump();
        EXPECT_EQ(f.log.count(QV_LOG_DEBUG, regen), s.regenerations) << s.method;
        // Compares floats exactly, so the table must be printed with enough digits to read back to
        // the same values.
        EXPECT_EQ(literal_table(f.header()), *s.want) << f.header();
        const auto side = matches(f.body(), R"(bias = \w+\(ivec2\(pos \* (\w+)\)\);)");
        ASSERT_EQ(side.size(), 1u);
        EXPECT_EQ(f.constant(side[0]), 4.0);
        EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
    }

    // A new size regenerates with the same method.
    f.reset();
    f.log.lines.clear();
    // The last step left a 4 x 4 ordered table in the state. Only the size differs now, so the
    // regeneration must be caused by the size alone.
    const qv_dither_params p = params_of(QV_DITHER_ORDERED_LUT, 3);
    qv_shader_dither(f.sh, 6, &f.state, &p);
    EXPECT_EQ(f.log.count(QV_LOG_DEBUG, regen), 1);
    std::vector<float> bayer8(64);
    // Size 3 means a side of 8 and therefore 64 entries.
    ASSERT_TRUE(qv_generate_bayer_matrix(bayer8.data(), 8));
    EXPECT_EQ(literal_table(f.header()), bayer8);
}

TEST(Dither, LutMethodWithoutStateFallsBackToFixedPattern)
{
    // Both methods that need a table are covered, as neither has a place to keep it without a
    // state object.
    for (qv_dither_method m : { QV_DITHER_BLUE_NOISE, QV_DITHER_ORDERED_LUT }) {
        DitherFixture f;
        const qv_dither_params p = params_of(m);
        qv_shader_dither(f.sh, 8, nullptr, &p);
        EXPECT_EQ(f.log.count(QV_LOG_WARN, "LUT-based dither method specified but no dither "
                                           "state object given, falling back to non-LUT based "
                                           "methods."),
                  1);
        EXPECT_EQ(f.log.count_at_most(QV_LOG_WARN), 1) << f.log.dump();
        // This line belongs to the fixed pattern. Its `b` runs from 0 to 255, so the bias stays
        // within 0 to 255/256 and below 1.
        EXPECT_NE(f.body().find("bias = float(b) * 1.0/256.0;"), std::string::npos);
        // No descriptor may remain from the table that was given up.
        EXPECT_EQ(f.sh->descs.num, 0);
        const auto period = matches(f.body(), R"(fract\(gl_FragCoord\.xy \* 1\.0/(\w+)\))");
        ASSERT_EQ(period.size(), 1u);
        // The pattern repeats every 16 pixels, whatever `lut_size` asked for.
        EXPECT_EQ(f.constant(period[0]), 16.0);
        EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
    }
}

TEST(Dither, TableThatCannotBeMadeFallsBackSilently)
{
    // Without a GPU a 64 x 64 table has no storage; the stage goes on with
    // the fixed pattern.
    DitherFixture f(false);
    // A state object is passed this time, so it is the creation of the table that fails and not
    // the lack of a place for it. The stage must treat that as recoverable and leave the shader
    // valid.
    qv_shader_dither(f.sh, 8, &f.state, nullptr);
    EXPECT_FALSE(qv_shader_is_failed(f.sh)) << f.log.dump();
    EXPECT_NE(f.body().find("bias = float(b) * 1.0/256.0;"), std::string::npos);
    EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
}

TEST(Dither, FixedPatternIsTheOrderedMatrixOf16)
{
    // The emitted bit interleaving and reversal, evaluated on the host.
    std::vector<int> seen(256, 0);
    for (uint32_t y = 0; y < 16; y++) {
        for (uint32_t x = 0; x < 16; x++) {
            // The first word takes x ^ y and the second y, the two bit sets from which the ordered
            // matrix is interleaved.
            uint32_t xy[2] = { x ^ y, y };
            for (uint32_t &v : xy) {
                // Spreads the four bits of each word to the even positions, first in pairs and
                // then singly: 1111 becomes 110011 and then 1010101.
                v = (v | v << 2) & 0x33333333u;
                v = (v | v << 1) & 0x55555555u;
            }
            // Puts the bits of x ^ y at the even positions and those of y at the odd ones, which
            // gives an 8-bit number.
            uint32_t b = xy[0] + (xy[1] << 1);
            // Reverses the order of these eight bits by multiplying and masking; the reversed byte
            // ends up in bits 16 to 23. For x = 1, y = 0, b goes from 1 to 0x8000, then
            // 0x80808000, and finally 128, which equals 64 * M2(1, 0).
            b = (b * 0x0802u & 0x22110u) | (b * 0x8020u & 0x88440u);
            b = 0x10101u * b;
            b = (b >> 16) & 0xFFu;
            EXPECT_EQ((int) b, bayer_ref(16, (int) x, (int) y)) << x << "," << y;
            seen[b]++;
        }
    }
    // Each of the 256 thresholds occurs exactly once, so the levels are spread evenly over a tile.
    for (int n : seen)
        EXPECT_EQ(n, 1);

    DitherFixture f;
    const qv_dither_params p = params_of(QV_DITHER_ORDERED_FIXED);
    qv_shader_dither(f.sh, 8, &f.state, &p);
    const std::string body = f.body();
    // The loop above checks a copy of the arithmetic. Finding the same statements in the shader
    // text is what makes its result hold for the shader, so both have to change together.
    for (const char *line : { "uvec2 xy = uvec2(pos * 16.0) % 16u;", "xy.x = xy.x ^ xy.y;",
                              "xy = (xy | xy << 2) & uvec2(0x33333333);",
                              "xy = (xy | xy << 1) & uvec2(0x55555555);",
                              "uint b = xy.x + (xy.y << 1);", "b = (b * 0x0802u & 0x22110u) |",
                              "(b * 0x8020u & 0x88440u);", "b = 0x10101u * b;",
                              "b = (b >> 16) & 0xFFu;" })
        EXPECT_NE(body.find(line), std::string::npos) << line;
    // The fixed pattern is computed in the shader and must not create a table.
    EXPECT_EQ(f.state, nullptr);
}

TEST(Dither, WhiteNoiseUsesTheGenerator)
{
    for (bool temporal : { false, true }) {
        DitherFixture f;
        const qv_dither_params p = params_of(QV_DITHER_WHITE_NOISE, 6, temporal);
        qv_shader_dither(f.sh, 8, &f.state, &p);
        const auto rand = matches(f.body(), R"(bias = (\w+)\.x;)");
        ASSERT_EQ(rand.size(), 1u) << f.body();
        // The source of the bias must be a macro that the header defines, not an undeclared name.
        EXPECT_NE(f.header().find("#define " + rand[0]), std::string::npos);
        // White noise does not use a position within a tile, so there is nothing for the temporal
        // option to rotate.
        EXPECT_EQ(f.body().find("pos"), std::string::npos);
        // With the temporal option the stage adds a variable whose name ends in "_const"; without
        // it there must be none.
        EXPECT_EQ(f.var("const") != nullptr, temporal);
        EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
    }
}

TEST(Dither, TemporalRotationCyclesThroughEightOrientations)
{
    // 0 to 7 cover each orientation once, while 8 and 13 check that the index wraps, to 0 and 5.
    for (int index : { 0, 1, 2, 3, 4, 5, 6, 7, 8, 13 }) {
        DitherFixture f;
        // The index is fixed when the shader is allocated, so this has to come before the stage is
        // added.
        f.reset((uint8_t) index);
        const qv_dither_params p = params_of(QV_DITHER_ORDERED_FIXED, 6, true);
        qv_shader_dither(f.sh, 8, &f.state, &p);
        const qv_shader_var *rot = f.var("dither_rot");
        ASSERT_NE(rot, nullptr);
        EXPECT_TRUE(rot->dynamic);
        EXPECT_EQ(rot->var.dim_m, 2);
        EXPECT_EQ(rot->var.dim_v, 2);
        const float *m = static_cast<const float *>(rot->data);
        const int pidx = index % 8;
        // Each index adds a quarter turn. From index 4 on the second row changes sign, which turns
        // the rotation into a mirrored one.
        const double a = pidx * M_PI / 2.0;
        const double o = pidx < 4 ? 1.0 : -1.0;
        // Listed in the order in which the shader variable stores its four values. Index 1 gives
        // 0, -1, 1, 0 and index 5 gives 0, -1, -1, 0.
        const double want[4] = { std::cos(a), -std::sin(a), o * std::sin(a), o * std::cos(a) };
        // A tolerance is needed because the cosine of a computed quarter turn is not exactly zero.
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(m[i], want[i], 1e-6) << index << " " << i;
        // The rotated position can be negative, and fract() brings it back into the tile.
        EXPECT_NE(f.body().find("pos = fract(" + std::string(rot->var.name) +
                                " * pos + vec2(1.0));"),
                  std::string::npos);
        EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
    }

    // 0 and 8 are the identity, 4 its mirror image.
    DitherFixture f;
    f.reset(4);
    const qv_dither_params p = params_of(QV_DITHER_ORDERED_FIXED, 6, true);
    qv_shader_dither(f.sh, 8, &f.state, &p);
    // Index 4 has an angle of 2 pi and a negative sign: x is kept and y is flipped.
    const float *m = static_cast<const float *>(f.var("dither_rot")->data);
    EXPECT_NEAR(m[0], 1.0, 1e-6);
    EXPECT_NEAR(m[3], -1.0, 1e-6);
}

TEST(Dither, ScaleIsTheLargestLevelOfTheDepth)
{
    // The scale is 2^depth - 1 up to 64 bits. From there on it stays at the largest 64-bit number,
    // so depth 256 yields the same text as depth 64.
    const struct {
        int depth;
        const char *scale;
    } cases[] = {
        { 1, "1" },
        { 8, "255" },
        { 10, "1023" },
        { 32, "4294967295" },
        { 63, "9223372036854775807" },
        { 64, "18446744073709551615" },
        { 256, "18446744073709551615" },
    };
    for (const auto &c : cases) {
        DitherFixture f;
        const qv_dither_params p = params_of(QV_DITHER_ORDERED_FIXED);
        qv_shader_dither(f.sh, c.depth, &f.state, &p);
        // The number must be printed in full with ".0" after it, without an exponent or rounding.
        EXPECT_NE(f.body().find("const float scale = " + std::string(c.scale) + ".0; \n"),
                  std::string::npos)
            << c.depth << "\n"
            << f.body();
        EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
    }
}

TEST(Dither, LowDepthsDecideInLinearLightByTheTransfer)
{
    // Pairs each transfer with the exponent expected in the shader. Unknown, linear and unlisted
    // values such as 99 get no exponent and therefore the plain path.
    const struct {
        qv_color_transfer trc;
        double gamma; // 0: plain quantisation
    } cases[] = {
        { QV_COLOR_TRANSFER_UNKNOWN, 0 },    { QV_COLOR_TRANSFER_LINEAR, 0 },
        { QV_COLOR_TRANSFER_BT_1886, 2.2 },  { QV_COLOR_TRANSFER_SRGB, 2.2 },
        { QV_COLOR_TRANSFER_GAMMA22, 2.2 },  { QV_COLOR_TRANSFER_GAMMA18, 1.8 },
        { QV_COLOR_TRANSFER_PRO_PHOTO, 1.8 }, { QV_COLOR_TRANSFER_GAMMA24, 2.4 },
        { QV_COLOR_TRANSFER_GAMMA26, 2.6 },  { QV_COLOR_TRANSFER_ST428, 2.6 },
        { QV_COLOR_TRANSFER_GAMMA28, 2.8 },  { QV_COLOR_TRANSFER_GAMMA20, 2.0 },
        { QV_COLOR_TRANSFER_PQ, 2.0 },       { QV_COLOR_TRANSFER_HLG, 2.0 },
        { QV_COLOR_TRANSFER_V_LOG, 2.0 },    { QV_COLOR_TRANSFER_S_LOG1, 2.0 },
        { QV_COLOR_TRANSFER_S_LOG2, 2.0 },   { 99, 0 },
    };
    // The plain path adds the bias and rounds down. With 3 bits the scale is 7, so a color of 0.5
    // and a bias of 0.6 give floor(4.1) = 4 and the output 4/7.
    const std::string plain = "color = scale * color + vec4(bias);   \n"
                              "color = floor(color) * (1.0 / scale); \n";
    const std::string one_bit = "const vec4 low = vec4(0.0);";
    // The lower neighbour among the output levels: for 3 bits and a color of 0.5 it is floor(3.5)
    // / 7 = 3/7. With one bit the lower level can only be 0, hence the constant above.
    const std::string few_bits = "vec4 low = floor(color * scale) / scale;";
    // Takes the upper level in each channel whose offset exceeds the bias, and the lower one
    // otherwise.
    const std::string pick = "color = mix(low, high, greaterThan(offset, vec4(bias))); \n";

    for (const auto &c : cases) {
        // 4 and 5 lie on the two sides of the limit up to which the linear-light path is used.
        for (int depth : { 1, 3, 4, 5, 8 }) {
            DitherFixture f;
            const qv_dither_params p = params_of(QV_DITHER_ORDERED_FIXED, 6, false, c.trc);
            qv_shader_dither(f.sh, depth, &f.state, &p);
            ASSERT_FALSE(qv_shader_is_failed(f.sh));
            const std::string body = f.body();
            const bool linear_light = depth <= 4 && c.gamma != 0;
            SCOPED_TRACE("transfer " + std::to_string(c.trc) + ", " + std::to_string(depth) +
                         " bits\n" + body);
            // Exactly one of the two paths may be present, so each text is also checked for
            // absence.
            EXPECT_EQ(body.find(plain) != std::string::npos, !linear_light);
            EXPECT_EQ(body.find(pick) != std::string::npos, linear_light);
            EXPECT_EQ(body.find(one_bit) != std::string::npos, linear_light && depth == 1);
            EXPECT_EQ(body.find(few_bits) != std::string::npos, linear_light && depth > 1);
            if (linear_light) {
                const auto g = matches(body, R"(const float gamma = (\w+);)");
                ASSERT_EQ(g.size(), 1u);
                // The constant is stored as a float, so 2.2 does not come back as the same double.
                EXPECT_NEAR(f.constant(g[0]), c.gamma, 1e-6);
            }
            EXPECT_TRUE(balanced_braces(body));
            EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
        }
    }
}
