// Colour decoding and encoding and the Dolby Vision reshaping: matrices
// read back from the variables, the non-linear systems' texts and the
// reshaping tables against a direct evaluation of the curves.
#include <array>
#include <cmath>

#include "color_check.h"

namespace {

using vec3 = std::array<double, 3>;

// cmat (stored column by column) and cmat_c of the shader, applied to v.
vec3 apply_cmat(const StageShader &s, const vec3 &v, int *from = nullptr)
{
    // The two searches share `from`, so cmat has to be registered before cmat_c. Asking for "cmat"
    // cannot return the offset by mistake, because var() compares the end of the name, and that of
    // the offset is "_cmat_c". With a null `from` both searches start at the first variable.
    const qv_shader_var *m = s.var("cmat", from);
    const qv_shader_var *c = s.var("cmat_c", from);
    // NAN makes a later EXPECT_NEAR on the result fail as well, because no comparison with NAN
    // holds.
    if (!m || !c) {
        ADD_FAILURE() << "no cmat/cmat_c";
        return { NAN, NAN, NAN };
    }
    // The matrix is read as nine packed floats, so row r of column j is cols[3 * j + r].
    const float *cols = (const float *) m->data, *off = (const float *) c->data;
    vec3 out;
    for (int r = 0; r < 3; r++)
        out[r] = cols[r] * v[0] + cols[3 + r] * v[1] + cols[6 + r] * v[2] + off[r];
    return out;
}

// The zero initialisation leaves the dovi pointer null, and independent alpha keeps the division
// by alpha and the multiplication with it out of the emitted text. Tests that need either one set
// the field afterwards.
qv_color_repr repr_of(qv_color_system sys, qv_color_levels levels, int sample = 8, int color = 8,
                      int shift = 0)
{
    qv_color_repr repr = {};
    repr.sys = sys;
    repr.levels = levels;
    repr.alpha = QV_ALPHA_INDEPENDENT;
    repr.bits = { sample, color, shift };
    return repr;
}

// ---------------------------------------------------------------------------
// Matrices

TEST(Encode, MatrixOnlyWhenTheSamplesAreNotPlainRgb)
{
    // No matrix is expected when the samples already are full-range RGB at their own scale; a
    // sample depth of 0 with 10 colour bits counts as that too. Limited levels, 10 colour bits in
    // 16-bit samples, a bit shift or another colour system each need one.
    const struct {
        qv_color_repr repr;
        bool matrix;
    } cases[] = {
        { repr_of(QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL), false },
        { repr_of(QV_COLOR_SYSTEM_UNKNOWN, QV_COLOR_LEVELS_UNKNOWN), false },
        { repr_of(QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL, 0, 10), false },
        { repr_of(QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_LIMITED), true },
        { repr_of(QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL, 16, 10), true },
        { repr_of(QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL, 16, 16, 6), true },
        { repr_of(QV_COLOR_SYSTEM_BT_709, QV_COLOR_LEVELS_FULL), true },
        { repr_of(QV_COLOR_SYSTEM_YCGCO, QV_COLOR_LEVELS_LIMITED, 10, 10), true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.repr.sys * 100 + c.repr.levels * 10 + c.repr.bits.color_depth);
        StageShader s;
        // The copy is compared after the call, to prove that encoding leaves the description it is
        // given untouched.
        const qv_color_repr before = c.repr;
        qv_shader_encode_color(s.sh, &c.repr);
        EXPECT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
        EXPECT_EQ(s.var("cmat") != nullptr, c.matrix);
        EXPECT_EQ(s.var("cmat_c") != nullptr, c.matrix);
        EXPECT_EQ(contains(s.body(), "color.rgb = %s * color.rgb + %s;"), c.matrix) << s.body();
        EXPECT_TRUE(qv_color_repr_equal(&before, &c.repr));
        // rfind with position 0 can match at the very start only, which makes this a starts-with
        // test that doesn't scan the rest of the body.
        EXPECT_EQ(s.body().rfind("// qv_shader_encode_color\n{\n", 0), 0u);
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
}

TEST(Decode, Bt709LimitedMatchesThePublishedEquationsAndEncodeInvertsIt)
{
    // ITU-R BT.709 with 8-bit limited-range quantisation (BT.601 section 2.5):
    // Y = 16 + 219 E'y, Cb, Cr = 128 + 224 E'c.
    auto samples = [](double r, double g, double b) {
        // The chroma divisors are 2 * (1 - 0.0722) = 1.8556 and 2 * (1 - 0.2126) = 1.5748, which
        // bring both differences into -0.5..0.5. Pure red gives y = 0.2126 and cr = 0.7874 /
        // 1.5748 = 0.5, hence the sample 240/255; white gives 235/255 with both chroma samples at
        // 128/255.
        const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const double cb = (b - y) / 1.8556, cr = (r - y) / 1.5748;
        return vec3{ (16 + 219 * y) / 255, (128 + 224 * cb) / 255, (128 + 224 * cr) / 255 };
    };
    // Decoding rewrites `repr` to describe its output, full-range RGB, so the encoder has to be
    // given this untouched copy.
    const qv_color_repr target = repr_of(QV_COLOR_SYSTEM_BT_709, QV_COLOR_LEVELS_LIMITED);
    qv_color_repr repr = target;

    // Separate shaders keep the two matrices apart: apply_cmat() without an index takes the first
    // cmat it finds.
    StageShader dec, enc;
    qv_shader_decode_color(dec.sh, &repr, nullptr);
    qv_shader_encode_color(enc.sh, &target);
    EXPECT_EQ(repr.sys, QV_COLOR_SYSTEM_RGB);
    EXPECT_EQ(repr.levels, QV_COLOR_LEVELS_FULL);

    // Black isolates the offset, white the luma scale, the primaries reach the chroma extremes,
    // and the last colour mixes all the terms.
    const vec3 colors[] = { { 1, 1, 1 }, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 },
                            { 0, 0, 1 }, { 0.2, 0.5, 0.8 } };
    for (const vec3 &rgb : colors) {
        const vec3 in = samples(rgb[0], rgb[1], rgb[2]);
        const vec3 out = apply_cmat(dec, in);
        // The encoder is fed the decoded result and not the ideal colour, so this is a true round
        // trip and has to end at the original samples.
        const vec3 back = apply_cmat(enc, out);
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(out[i], rgb[i], 2e-5) << i;
            EXPECT_NEAR(back[i], in[i], 2e-5) << i;
        }
    }
    EXPECT_TRUE(compiles(qv_shader_finalize(dec.sh)));
    EXPECT_TRUE(compiles(qv_shader_finalize(enc.sh)));
}

TEST(Decode, PremultipliedAlphaIsUndoneFirstAndRedoneLast)
{
    qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_BT_709, QV_COLOR_LEVELS_LIMITED);
    repr.alpha = QV_ALPHA_PREMULTIPLIED;
    const qv_color_repr target = repr;

    StageShader dec;
    qv_shader_decode_color(dec.sh, &repr, nullptr);
    // The description has to follow the data: once the division is in the shader, a later stage
    // must not divide again.
    EXPECT_EQ(repr.alpha, QV_ALPHA_INDEPENDENT);
    // The expected text includes the opening brace, so the division has to be the first statement,
    // ahead of the matrix. The comparison is exact, white space included, unlike contains(). The
    // emitted condition keeps pixels with zero alpha from being divided by zero.
    EXPECT_EQ(dec.body().rfind("// qv_shader_decode_color\n{\n"
                               "if (color.a > 1e-6)\n    color.rgb /= vec3(color.a);\n",
                               0),
              0u)
        << dec.body();

    StageShader enc;
    qv_shader_encode_color(enc.sh, &target);
    // With the closing brace in the text, the multiplication has to be the last statement of the
    // block.
    const std::string tail = "color.rgb *= vec3(color.a);\n}\n";
    const std::string body = enc.body();
    // The sizes are unsigned, so a body shorter than the tail would wrap the start position below;
    // the assertion stops the test before that.
    ASSERT_GE(body.size(), tail.size());
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
    // find() returns npos, the largest value, when there is no match, so this fails for a missing
    // matrix as well as for a late one.
    EXPECT_LT(body.find("cmat"), body.size() - tail.size());
}

TEST(Decode, XyzScalesLinearisesThenConvertsAndEncodeReverses)
{
    // 12 colour bits in 16-bit samples, full range.
    qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_XYZ, QV_COLOR_LEVELS_FULL, 16, 12);
    const qv_color_repr target = repr;
    // A 12-bit code of 4095 read through a 16-bit normalised sample arrives as 4095/65535, and
    // this factor of about 16.004 brings it back to 1.
    const double scale = 65535.0 / 4095.0;

    StageShader dec;
    qv_shader_decode_color(dec.sh, &repr, nullptr);
    EXPECT_FALSE(qv_shader_is_failed(dec.sh)) << dec.cap.dump();
    // After the scaling the values fill the whole sample range, so the colour depth reported is
    // the sample depth.
    EXPECT_EQ(repr.bits.color_depth, 16);
    const std::string d = dec.body();
    // The factor is emitted as an identifier, and values() resolves it through the literal
    // constants of the header.
    const auto k = values(dec, "color.rgb *= vec3(%s);");
    ASSERT_EQ(k.size(), 1u);
    EXPECT_NEAR(k[0], scale, 1e-5);
    // These are the positions of four steps: bit scale, transfer function, the 52.37/48 factor and
    // the matrix. A missing step yields npos and breaks the chain of comparisons, except for the
    // last one, which is why d_mat is checked against npos on its own.
    const size_t d_scale = d.find("color.rgb *= vec3("), d_lin = d.find("// qv_shader_linearize"),
                 d_st428 = d.find("vec3(52.37/48.0)"), d_mat = d.find("_cmat");
    EXPECT_LT(d_scale, d_lin);
    EXPECT_LT(d_lin, d_st428);
    EXPECT_LT(d_st428, d_mat);
    EXPECT_NE(d_mat, std::string::npos);

    StageShader enc;
    qv_shader_encode_color(enc.sh, &target);
    EXPECT_FALSE(qv_shader_is_failed(enc.sh)) << enc.cap.dump();
    const std::string e = enc.body();
    // Encoding runs the same steps backwards. The scale is searched from the end because it has to
    // be the final multiplication of this form.
    const size_t e_mat = e.find("_cmat"), e_delin = e.find("// qv_shader_delinearize"),
                 e_st428 = e.find("vec3(48.0/52.37)"), e_scale = e.rfind("color.rgb *= vec3(");
    EXPECT_LT(e_mat, e_delin);
    EXPECT_LT(e_delin, e_st428);
    EXPECT_LT(e_st428, e_scale);
    // Cutting the body at the last scale makes match(), which returns the first occurrence, read
    // that factor and not an earlier one.
    const auto items = match(e.substr(e_scale), "color.rgb *= vec3(%s);");
    ASSERT_TRUE(items);
    EXPECT_NEAR(enc.value((*items)[0]), 1 / scale, 1e-7);

    // The two matrices are inverses.
    for (const vec3 &v : { vec3{ 0.3, 0.6, 0.1 }, vec3{ 1, 1, 1 }, vec3{ 0.9, 0.2, 0.5 } }) {
        // In a round trip the decoder's matrix is its last step and the encoder's its first, so
        // they meet directly and can be multiplied without evaluating the transfer functions
        // around them.
        const vec3 back = apply_cmat(enc, apply_cmat(dec, v));
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(back[i], v[i], 1e-5);
    }
    EXPECT_TRUE(compiles(qv_shader_finalize(dec.sh)));
    EXPECT_TRUE(compiles(qv_shader_finalize(enc.sh)));
}

// ---------------------------------------------------------------------------
// Non-linear systems

std::array<double, 9> text_mat3(const StageShader &s, const std::string &prefix)
{
    // The prefix becomes part of the template: its brackets are escaped by match(), but a "%" in
    // it would be taken as a conversion and shift the nine items. The space after it also matches
    // no space at all.
    const auto items = match(s.body(), prefix + " %f, %f, %f, %f, %f, %f, %f, %f, %f) * color.rgb;");
    // The zeros are what a caller gets when the text is missing, so its comparisons run on defined
    // values after the failure is recorded.
    std::array<double, 9> m{};
    if (!items) {
        ADD_FAILURE() << "no matrix after " << prefix << " in\n" << s.body();
        return m;
    }
    for (int i = 0; i < 9; i++)
        m[i] = std::strtod((*items)[i].c_str(), nullptr);
    return m;
}

TEST(Decode, IctcpUsesTheBt2100LmsMatricesAndPqConstants)
{
    qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_BT_2100_PQ, QV_COLOR_LEVELS_LIMITED, 10, 10);
    const qv_color_repr target = repr;
    StageShader dec, enc;
    qv_shader_decode_color(dec.sh, &repr, nullptr);
    qv_shader_encode_color(enc.sh, &target);

    // Column-major GLSL: column j holds the weights of input j. BT.2100
    // Table 6 gives RGB to LMS in units of 1/4096 (the text's last weight,
    // 0.900394, is 3.4e-6 off 3688/4096).
    const auto rgb2lms = text_mat3(enc, "color.rgb = mat3(");
    // Written row by row, unlike the emitted text, hence the swapped index in the comparison
    // below. Each row adds up to 4096, so equal R, G and B give equal L, M and S.
    const double bt2100[3][3] = { { 1688, 2146, 262 }, { 683, 2951, 462 }, { 99, 309, 3688 } };
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(rgb2lms[c * 3 + r], bt2100[r][c] / 4096, 4e-6) << r << c;
    const auto lms2rgb = text_mat3(dec, "color.rgb = mat3(");
    for (int r = 0; r < 3; r++) {
        // Entry (r, c) of the product of the two matrices; `r == c` converts to 1 on the diagonal
        // and 0 elsewhere, which is the identity matrix.
        for (int c = 0; c < 3; c++) {
            double sum = 0;
            for (int k = 0; k < 3; k++)
                sum += lms2rgb[k * 3 + r] * rgb2lms[c * 3 + k];
            EXPECT_NEAR(sum, r == c, 2e-5) << r << c;
        }
    }

    // PQ to linear, the matrix, linear to PQ.
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    // The constants obey c1 = c3 - c2 + 1 (18.6875 - 18.8515625 + 1 = 0.8359375), so a linear
    // value of 1 encodes to exactly 1.
    const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    // The template captures 20 items: 0 to 4 are the constants of PQ to linear, 5 to 13 the
    // matrix, 14 the name of the clamping function and 15 to 19 the constants of linear to PQ.
    // Adding or removing a conversion moves the offset 15 used below.
    const char *pq_text = "color.rgb = pow(max(color.rgb, 0.0), vec3(1.0/%f));\n"
                          "color.rgb = max(color.rgb - vec3(%f), 0.0)\n"
                          "/ (vec3(%f) - vec3(%f) * color.rgb);\n"
                          "color.rgb = pow(color.rgb, vec3(1.0/%f));\n"
                          "color.rgb = mat3( %f, %f, %f, %f, %f, %f, %f, %f, %f) * color.rgb;\n"
                          "color.rgb = pow(%s(color.rgb, 0.0), vec3(%f));\n"
                          "color.rgb = (vec3(%f) + vec3(%f) * color.rgb)\n"
                          "/ (vec3(1.0) + vec3(%f) * color.rgb);\n"
                          "color.rgb = pow(color.rgb, vec3(%f));";
    const auto k = match(dec.body(), pq_text);
    ASSERT_TRUE(k) << dec.body();
    ASSERT_EQ(k->size(), 20u);
    // Listed in the order of the text: undoing PQ starts with the root by m2 and ends with the one
    // by m1, while applying it starts with m1 and ends with m2.
    const double want[] = { m2, c1, c2, c3, m1 }, want_inv[] = { m1, c1, c2, c3, m2 };
    for (int i = 0; i < 5; i++) {
        // The tolerance is far below float precision, so the constants have to be printed with all
        // their digits and not rounded through a float.
        EXPECT_NEAR(std::strtod((*k)[i].c_str(), nullptr), want[i], 1e-12) << i;
        EXPECT_NEAR(std::strtod((*k)[15 + i].c_str(), nullptr), want_inv[i], 1e-12) << i;
    }
    // Encoding takes the power after its matrix without the clamp.
    EXPECT_TRUE(contains(enc.body(), "0.900394) * color.rgb;\ncolor.rgb = pow(color.rgb, vec3(%f));"))
        << enc.body();
    EXPECT_TRUE(compiles(qv_shader_finalize(dec.sh)));
    EXPECT_TRUE(compiles(qv_shader_finalize(enc.sh)));
}

TEST(Decode, NonLinearSystemsHaveTheirConversionsAndCompile)
{
    // In these texts GLSL's mix() with a boolean vector picks the second value where the condition
    // is true. For constant luminance a blue difference above zero is thus scaled by 1.5816, and
    // one at or below zero by 1.9404; encoding uses the reciprocals with the same test.
    const struct {
        qv_color_system sys;
        std::vector<const char *> dec, enc;
    } cases[] = {
        { QV_COLOR_SYSTEM_BT_2020_C,
          { "// constant luminance conversion\n"
            "color.br = color.br * mix(vec2(1.5816, 0.9936), vec2(1.9404, 1.7184),"
            " lessThanEqual(color.br, vec2(0.0))) + color.gg;",
            "vec3 lin = mix(color.rgb * vec3(1.0/4.5),"
            " pow((color.rgb + vec3(0.0993))*vec3(1.0/1.0993), vec3(1.0/0.45)),"
            " lessThanEqual(vec3(0.08145), color.rgb));",
            "color.g = (lin.g - 0.2627*lin.r - 0.0593*lin.b)*1.0/0.6780;\n"
            "color.g = mix(color.g * 4.5, 1.0993 * pow(color.g, 0.45) - 0.0993,"
            " 0.0181 <= color.g);" },
          { "vec3 lin = mix(color.rgb * vec3(1.0/4.5),",
            "color.g = dot(vec3(0.2627, 0.6780, 0.0593), lin);\n"
            "color.g = mix(color.g * 4.5, 1.0993 * pow(color.g, 0.45) - 0.0993, 0.0181 <= color.g);",
            "color.br = color.br - color.gg;\n"
            "color.br *= mix(vec2(1.0/1.5816, 1.0/0.9936), vec2(1.0/1.9404, 1.0/1.7184),"
            " lessThanEqual(color.br, vec2(0.0)));" } },
        { QV_COLOR_SYSTEM_BT_2100_HLG,
          { "color.rgb = mix(vec3(4.0) * color.rgb * color.rgb,"
            " exp((color.rgb - vec3(%f)) * vec3(1.0/%f))"
            " + vec3(%f), lessThan(vec3(0.5), color.rgb));\n"
            "color.rgb = mat3( 3.43661,",
            "vec3(%f) * log(color.rgb - vec3(%f)) + vec3(%f), lessThan(vec3(1.0), color.rgb));" },
          { "color.rgb = mat3(0.412109," } },
        { QV_COLOR_SYSTEM_YCGCO, {}, {} },
    };
    // Systems with empty lists still go through the order check and the compilation. If a decoding
    // body has no "color.g", find() gives npos and the order check only demands that the matrix is
    // there.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sys);
        qv_color_repr repr = repr_of(c.sys, QV_COLOR_LEVELS_LIMITED, 10, 10);
        const qv_color_repr target = repr;
        StageShader dec, enc;
        qv_shader_decode_color(dec.sh, &repr, nullptr);
        qv_shader_encode_color(enc.sh, &target);
        for (const char *t : c.dec)
            EXPECT_TRUE(contains(dec.body(), t)) << t << "\nin\n" << dec.body();
        for (const char *t : c.enc)
            EXPECT_TRUE(contains(enc.body(), t)) << t << "\nin\n" << enc.body();
        // Decoding: the matrix first; encoding: the matrix last.
        EXPECT_LT(dec.body().find("_cmat"), dec.body().find("color.g") );
        EXPECT_TRUE(compiles(qv_shader_finalize(dec.sh)));
        EXPECT_TRUE(compiles(qv_shader_finalize(enc.sh)));
    }
}

TEST(Decode, GammaOfTheAdjustment)
{
    // The shader variable holds the exponent, the reciprocal of gamma: 0.5 becomes 2. Gamma 0 has
    // no reciprocal and is expected as constant black, while gamma 1 changes nothing and emits
    // nothing.
    const struct {
        float gamma;
        const char *text;
        double var; // 0: no variable
    } cases[] = {
        { 1.0f, nullptr, 0 },
        { 0.0f, "color.rgb = vec3(0.0);", 0 },
        { 2.2f, "color.rgb = pow(max(color.rgb, vec3(0.0)), vec3(%s));", 1 / 2.2 },
        { 0.5f, "color.rgb = pow(max(color.rgb, vec3(0.0)), vec3(%s));", 2.0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gamma);
        // Starting from the neutral adjustment and full-range RGB leaves gamma as the sole
        // possible source of emitted text.
        qv_color_adjustment adj = qv_color_adjustment_neutral;
        adj.gamma = c.gamma;
        qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL);
        StageShader s;
        qv_shader_decode_color(s.sh, &repr, &adj);
        const qv_shader_var *g = s.var("gamma");
        EXPECT_EQ(g != nullptr, c.var != 0);
        if (g) {
            EXPECT_NEAR(*(const float *) g->data, c.var, 1e-7);
        }
        // Without an expected text the body has to be exactly the empty block, which also rules
        // out a matrix.
        if (c.text)
            EXPECT_TRUE(contains(s.body(), c.text)) << s.body();
        else
            EXPECT_EQ(s.body(), "// qv_shader_decode_color\n{\n}\n");
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
}

TEST(Decode, RefusalsFailTheShader)
{
    {
        StageShader s;
        const qv_color_repr dv = repr_of(QV_COLOR_SYSTEM_DOLBYVISION, QV_COLOR_LEVELS_FULL);
        qv_shader_encode_color(s.sh, &dv);
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR, "Cannot un-apply dolbyvision yet (no inverse reshaping)!"),
                  1)
            << s.cap.dump();
    }
    // Both values are refused by decoding and encoding alike. The encoder gets the description
    // after the failed decode, and its message has to show the same number, so a refusal must
    // leave the system field as it was.
    for (int sys : { -1, 12 }) {
        StageShader dec, enc;
        qv_color_repr repr = repr_of(sys, QV_COLOR_LEVELS_FULL);
        qv_shader_decode_color(dec.sh, &repr, nullptr);
        qv_shader_encode_color(enc.sh, &repr);
        for (StageShader *s : { &dec, &enc }) {
            EXPECT_TRUE(qv_shader_is_failed(s->sh));
            EXPECT_EQ(s->cap.count(QV_LOG_ERROR, "Unknown colour system " + std::to_string(sys)), 1)
                << s->cap.dump();
            // The check has to come before the first emitted line, since not even the opening
            // comment of the block may remain.
            EXPECT_EQ(s->body(), "");
        }
    }
    // A null description has to fail the shader in both directions; here neither the log nor the
    // body is examined.
    StageShader dec, enc;
    qv_shader_decode_color(dec.sh, nullptr, nullptr);
    qv_shader_encode_color(enc.sh, nullptr);
    EXPECT_TRUE(qv_shader_is_failed(dec.sh));
    EXPECT_TRUE(qv_shader_is_failed(enc.sh));
}

// ---------------------------------------------------------------------------
// Dolby Vision

struct Piece {
    int method; // 0 polynomial, 1 MMR
    // Read for MMR pieces only; the polynomial ones pass 0.
    int order;
};

// A component with the given pieces over evenly spread pivots, and
// coefficients that differ from piece to piece.
qv_dovi_reshape_comp make_comp(const std::vector<Piece> &pieces, float seed)
{
    qv_dovi_reshape_comp comp = {};
    // A curve of n pieces has n + 1 pivots, counting both ends. Four pieces give about 0.05,
    // 0.275, 0.5, 0.725 and 0.95.
    comp.num_pivots = (uint8_t) (pieces.size() + 1);
    for (int i = 0; i < comp.num_pivots; i++)
        comp.pivots[i] = 0.05f + 0.9f * i / (comp.num_pivots - 1);
    for (size_t i = 0; i < pieces.size(); i++) {
        // The seed separates components and the index separates pieces, so picking a wrong piece
        // or component changes the result.
        const float k = seed + 0.1f * i;
        // Each piece gets both polynomial and MMR coefficients, whichever its method is, so
        // evaluating it by the wrong method shows up as a wrong value instead of a zero.
        comp.method[i] = (uint8_t) pieces[i].method;
        comp.poly_coeffs[i][0] = 0.01f * k;
        comp.poly_coeffs[i][1] = 0.9f - 0.05f * k;
        comp.poly_coeffs[i][2] = 0.1f * k;
        comp.mmr_order[i] = (uint8_t) pieces[i].order;
        comp.mmr_constant[i] = 0.02f * k;
        for (int o = 0; o < 3; o++)
            for (int t = 0; t < 7; t++)
                comp.mmr_coeffs[i][o][t] = 0.05f * (t + 1) * k / (o + 1) - 0.02f * t;
    }
    return comp;
}

// The curve as the metadata defines it.
double reshape_ref(const qv_dovi_reshape_comp &comp, int c, const vec3 &sig)
{
    const double s = sig[c];
    // Counts the inner pivots at or below s, so a value on a pivot belongs to the upper piece.
    // With pivots 0.05, 0.275, 0.5, 0.725 and 0.95, s = 0.6 passes two and selects piece 2. The
    // outer pivots are left out, so values beyond them use the first or last piece.
    int piece = 0;
    for (int j = 1; j < comp.num_pivots - 1; j++)
        piece += s >= comp.pivots[j];
    double out;
    if (comp.method[piece] == 0) {
        const float *p = comp.poly_coeffs[piece];
        out = p[0] + p[1] * s + p[2] * s * s;
    } else {
        // Unlike a polynomial, an MMR piece depends on all three components: the signals, their
        // pairwise products and the triple product, each raised to the powers 1 up to the order
        // with separate weights.
        const double y = sig[0], u = sig[1], v = sig[2];
        const double terms[7] = { y, u, v, y * u, y * v, u * v, y * u * v };
        out = comp.mmr_constant[piece];
        for (int o = 1; o <= comp.mmr_order[piece]; o++)
            for (int t = 0; t < 7; t++)
                out += comp.mmr_coeffs[piece][o - 1][t] * std::pow(terms[t], o);
    }
    // The result is limited to the outer pivots of the component, whichever piece produced it.
    return std::clamp(out, (double) comp.pivots[0], (double) comp.pivots[comp.num_pivots - 1]);
}

// The emitted program of one component, from the variables it reads:
// the selection tree over the inner pivots and the evaluation.
double reshape_emitted(const StageShader &sh, int *from, int pieces, bool mmr, int c,
                       const vec3 &sig)
{
    // The variables are taken in the order pivots, coeffs, mmr, lo, hi, with `from` moving past
    // each one found. Reading them in another order, or passing a wrong `pieces` or `mmr`, would
    // pick up the variables of the next component.
    const double s = sig[c];
    const float *coeffs;
    if (pieces == 1) {
        coeffs = (const float *) sh.var("coeffs", from)->data;
    } else {
        const float *pivots = (const float *) sh.var("pivots", from)->data;
        const float *table = (const float *) sh.var("coeffs", from)->data;
        auto t = [&](int i) { return s >= pivots[i]; };
        auto pick = [&](int a, int b, bool sel) { return sel ? b : a; };
        // A three-level binary search over seven pivots: t(3) picks the half, t(1) or t(5) the
        // quarter, and an even index the piece. With three pieces and s between the two real
        // pivots, t(0) is true and t(1) and t(3) are false, which gives piece 1.
        const int lo = pick(pick(0, 1, t(0)), pick(2, 3, t(2)), t(1));
        const int hi = pick(pick(4, 5, t(4)), pick(6, 7, t(6)), t(5));
        coeffs = table + 4 * pick(lo, hi, t(3));
    }
    // Fetched before lo and hi even if the selected piece is a polynomial, because the table
    // belongs to the whole component.
    const float *table = mmr ? (const float *) sh.var("mmr", from)->data : nullptr;
    double out;
    // The fourth coefficient tells the kinds apart: 0 marks a polynomial, evaluated by Horner's
    // rule, and anything else is the order of an MMR piece.
    if (coeffs[3] == 0.0f) {
        out = (coeffs[2] * s + coeffs[1]) * s + coeffs[0];
    } else {
        // For an MMR piece the second coefficient is an index in vec4 units, hence the factor 4.
        // Each order takes two vec4: three signal weights with an unused fourth float, then four
        // product weights. Order 3 therefore reads the vec4 at offsets 4 and 5.
        const float *k = table + 4 * (int) coeffs[1];
        const int order = (int) coeffs[3];
        const double x[4] = { sig[0] * sig[1], sig[0] * sig[2], sig[1] * sig[2],
                              sig[0] * sig[1] * sig[2] };
        out = coeffs[0];
        for (int o = 1; o <= order; o++, k += 8) {
            for (int i = 0; i < 3; i++)
                out += k[i] * std::pow(sig[i], o);
            for (int i = 0; i < 4; i++)
                out += k[4 + i] * std::pow(x[i], o);
        }
    }
    const float lo = *(const float *) sh.var("lo", from)->data;
    const float hi = *(const float *) sh.var("hi", from)->data;
    return std::clamp(out, (double) lo, (double) hi);
}

TEST(Reshape, TablesEvaluateToTheMetadataCurves)
{
    // One component is purely polynomial, one purely MMR with all three orders, and one mixes both
    // over the maximum of eight pieces, with MMR tables of different lengths in between.
    const std::vector<Piece> comps[3] = {
        { { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } },
        { { 1, 1 }, { 1, 3 }, { 1, 2 } },
        { { 0, 0 }, { 1, 2 }, { 0, 0 }, { 1, 1 }, { 1, 3 }, { 0, 0 }, { 1, 3 }, { 0, 0 } },
    };
    qv_dovi_metadata dovi = {};
    for (int c = 0; c < 3; c++)
        dovi.comp[c] = make_comp(comps[c], 1.0f + c);

    StageShader s;
    qv_shader_dovi_reshape(s.sh, &dovi);
    ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
    EXPECT_TRUE(balanced(s.body())) << s.body();

    std::vector<vec3> points;
    // The grid includes 0 and 1, which lie outside the pivot range of 0.05 to 0.95 and so exercise
    // the end pieces and the clamp.
    for (double y : { 0.0, 0.3, 0.5, 0.7, 1.0 })
        for (double u : { 0.0, 0.2, 0.6, 0.95 })
            for (double v : { 0.1, 0.4, 0.8 })
                points.push_back({ y, u, v });
    // These points put y and u exactly on a pivot, where using > instead of >= would select the
    // neighbouring piece.
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < dovi.comp[c].num_pivots; i++)
            points.push_back({ dovi.comp[c].pivots[i], dovi.comp[c].pivots[i], 0.5 });

    for (const vec3 &p : points) {
        // The index restarts for each point but runs on through the three components, so they have
        // to be visited in the order in which they were emitted.
        int from = 0;
        for (int c = 0; c < 3; c++) {
            const bool mmr = c > 0;
            const double got = reshape_emitted(s, &from, (int) comps[c].size(), mmr, c, p);
            EXPECT_NEAR(got, reshape_ref(dovi.comp[c], c, p), 1e-5)
                << c << " at " << p[0] << "," << p[1] << "," << p[2];
        }
    }
    EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
}

TEST(Reshape, TextFollowsThePiecesOfEachComponent)
{
    // Run-time branches are expected only where the pieces differ. Mixed methods need the test of
    // coeffs.w, and an order test appears only if some piece is below that order: orders 2 and 3
    // need "order >= 3" but not "order >= 2". A single piece has its table index as a constant.
    const struct {
        const char *what;
        std::vector<Piece> pieces;
        std::vector<const char *> present, absent;
    } cases[] = {
        { "one polynomial piece", { { 0, 0 } }, { "coeffs = %s;\ns = (coeffs.z * s + coeffs.y) * s + coeffs.x;" },
          { "#define test", "mmr_idx" } },
        { "eight polynomial pieces", std::vector<Piece>(8, Piece{ 0, 0 }),
          { "#define test(i) bvec4(s >= %s[i])", "#undef coef" }, { "mmr_idx", "if (coeffs.w" } },
        { "MMR of order 1 only", { { 1, 1 }, { 1, 1 } },
          { "uint mmr_idx = uint(coeffs.y);", "s += dot(%s[mmr_idx + 1], sigX);" },
          { "uint order", "if (order", "sig2", "if (coeffs.w" } },
        { "one MMR piece of order 2", { { 1, 2 } },
          { "const uint mmr_idx = 0u;", "vec3 sig2 = sig * sig;" },
          { "uint order", "if (order", "sig2 * sig" } },
        { "orders 1 and 3 with a polynomial", { { 1, 1 }, { 0, 0 }, { 1, 3 } },
          { "if (coeffs.w == 0.0) {", "} else {", "uint order = uint(coeffs.w);",
            "if (order >= 2) {", "if (order >= 3) {", "s += dot(%s[mmr_idx + 5], sigX2 * sigX);" },
          {} },
        { "orders 2 and 3", { { 1, 3 }, { 1, 2 } },
          { "uint order = uint(coeffs.w);", "if (order >= 3) {" }, { "if (order >= 2)" } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qv_dovi_metadata dovi = {};
        // The other two components keep zero pivots, which means no reshaping and is not an error.
        dovi.comp[1] = make_comp(c.pieces, 0.5f);
        StageShader s;
        qv_shader_dovi_reshape(s.sh, &dovi);
        ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
        const std::string body = s.body();
        // Only the reshaped component is touched.
        EXPECT_TRUE(contains(body, "s = sig[1];"));
        EXPECT_TRUE(contains(body, "color[1] = clamp(s, %s, %s);"));
        for (const char *other : { "sig[0]", "sig[2]", "color[0]", "color[2]" })
            EXPECT_EQ(body.find(other), std::string::npos) << other;
        for (const char *t : c.present)
            EXPECT_TRUE(contains(body, t)) << t << "\nin\n" << body;
        // Absent texts are searched literally and not as templates, so their spacing has to match
        // the emitted form for the check to mean anything.
        for (const char *t : c.absent)
            EXPECT_EQ(body.find(t), std::string::npos) << t << "\nin\n" << body;
        EXPECT_TRUE(balanced(body)) << body;

        // The selection table: the inner pivots, then unreachable ones.
        const qv_shader_var *pv = s.var("pivots");
        EXPECT_EQ(pv != nullptr, c.pieces.size() > 1);
        if (pv) {
            EXPECT_EQ(pv->var.dim_a, 7);
            const float *p = (const float *) pv->data;
            for (int i = 0; i < 7; i++) {
                // Three pieces have two inner pivots, so entries 0 and 1 are real and the other
                // five hold 1e9. No signal reaches that value, so those tests are false and the
                // search cannot land on an unused piece.
                if (i < (int) c.pieces.size() - 1)
                    EXPECT_EQ(p[i], dovi.comp[1].pivots[i + 1]) << i;
                else
                    EXPECT_EQ(p[i], 1e9f) << i;
            }
            // A selection table has eight entries even for two pieces, to suit the fixed search
            // tree; a single piece needs no search and gets one entry.
            EXPECT_EQ(s.var("coeffs")->var.dim_a, 8);
        } else {
            EXPECT_EQ(s.var("coeffs")->var.dim_a, 1);
        }
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
}

TEST(Reshape, InvalidMetadataFailsTheShader)
{
    // The edits step just outside the accepted ranges: two to nine pivots, method 0 or 1, and MMR
    // order 1 to 3. The order cases switch the method to 1 as well, because the order 0 of a
    // polynomial piece is valid.
    const struct {
        const char *what;
        void (*edit)(qv_dovi_reshape_comp &);
    } cases[] = {
        { "one pivot", [](qv_dovi_reshape_comp &c) { c.num_pivots = 1; } },
        { "ten pivots", [](qv_dovi_reshape_comp &c) { c.num_pivots = 10; } },
        { "method 2", [](qv_dovi_reshape_comp &c) { c.method[1] = 2; } },
        { "MMR order 0", [](qv_dovi_reshape_comp &c) { c.method[0] = 1, c.mmr_order[0] = 0; } },
        { "MMR order 4", [](qv_dovi_reshape_comp &c) { c.method[2] = 1, c.mmr_order[2] = 4; } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qv_dovi_metadata dovi = {};
        // Three valid polynomial pieces, so indices 0 to 2 are in use and the edit is the single
        // thing wrong with the metadata.
        dovi.comp[2] = make_comp({ { 0, 0 }, { 0, 0 }, { 0, 0 } }, 1.0f);
        c.edit(dovi.comp[2]);

        StageShader s;
        qv_shader_dovi_reshape(s.sh, &dovi);
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        EXPECT_EQ(s.cap.count_at_most(QV_LOG_ERROR), 1) << s.cap.dump();
        EXPECT_EQ(s.body(), "");

        // The same metadata reaches the reshaping through decoding, which has to pass the failure
        // on and leave no partial body.
        StageShader dec;
        qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_DOLBYVISION, QV_COLOR_LEVELS_FULL, 12, 12);
        repr.dovi = &dovi;
        qv_shader_decode_color(dec.sh, &repr, nullptr);
        EXPECT_TRUE(qv_shader_is_failed(dec.sh));
        EXPECT_EQ(dec.body(), "");
    }

    // No metadata: nothing to do, but the gate has run.
    StageShader s;
    qv_shader_dovi_reshape(s.sh, nullptr);
    EXPECT_FALSE(qv_shader_is_failed(s.sh));
    EXPECT_EQ(s.body(), "");
    EXPECT_EQ(s.sh->output, QV_SHADER_SIG_COLOR);
}

TEST(Decode, DolbyVisionReshapesThenConvertsLmsToPqRgb)
{
    // Component 1 stays zeroed and is not reshaped, so the test covers a skipped component between
    // two active ones.
    qv_dovi_metadata dovi = {};
    dovi.nonlinear = qv_matrix3x3_identity;
    dovi.linear = { { { 0.9f, 0.05f, 0.05f }, { 0.02f, 0.96f, 0.02f }, { 0.0f, 0.1f, 0.9f } } };
    dovi.comp[0] = make_comp({ { 0, 0 }, { 0, 0 } }, 1.0f);
    dovi.comp[2] = make_comp({ { 1, 2 } }, 2.0f);
    // The Dolby Vision LMS to RGB base matrix.
    const double base[3][3] = { { 3.0644188, -2.1659768, 0.10155818 },
                                { -0.65612108, 1.7855412, -0.12943749 },
                                { 0.017363209, -0.047251541, 1.0300425 } };

    const qv_dovi_metadata *metas[] = { &dovi, nullptr };
    for (const qv_dovi_metadata *meta : metas) {
        SCOPED_TRACE(meta ? "with metadata" : "without metadata");
        qv_color_repr repr = repr_of(QV_COLOR_SYSTEM_DOLBYVISION, QV_COLOR_LEVELS_UNKNOWN, 12, 12);
        repr.dovi = meta;
        StageShader s;
        qv_shader_decode_color(s.sh, &repr, nullptr);
        ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();

        const qv_shader_var *m = s.var("lms2rgb");
        ASSERT_NE(m, nullptr);
        const float *cols = (const float *) m->data;
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) {
                // Expected is base * linear, meaning that the metadata's matrix acts on the colour
                // first and the base matrix second. Without metadata the identity takes its place
                // and the base matrix alone remains.
                double want = 0;
                for (int k = 0; k < 3; k++)
                    want += base[r][k] * (meta ? meta->linear.m[k][c] : (k == c));
                EXPECT_NEAR(cols[c * 3 + r], want, 1e-6) << r << c;
            }
        }

        const std::string body = s.body();
        // The marker of the reshaping has to be missing without metadata; with it, the curves have
        // to come before the matrix.
        const size_t reshape = body.find("// qv_shader_reshape"), lms = body.find("_lms2rgb");
        EXPECT_EQ(reshape != std::string::npos, meta != nullptr);
        if (meta) {
            EXPECT_LT(reshape, lms);
        }
        // The text is cut at "_lms2rgb", which %s accepts as an identifier since it may begin with
        // an underscore. The power thus has to follow the matrix directly, with negative values
        // clamped first, as pow() is undefined for them in GLSL.
        EXPECT_TRUE(contains(body.substr(lms), "%s * color.rgb;\n"
                                               "color.rgb = pow(max(color.rgb, 0.0), vec3(%f));"));
        EXPECT_TRUE(balanced(body));

        const qv_shader_result *res = qv_shader_finalize(s.sh);
        ASSERT_NE(res, nullptr);
        // The description names the reshaping only when it was emitted, so it reflects the stages
        // actually used.
        EXPECT_STREQ(res->description, meta ? "color decoding, reshaping" : "color decoding");
        EXPECT_TRUE(compiles(res));
    }
}

} // namespace
