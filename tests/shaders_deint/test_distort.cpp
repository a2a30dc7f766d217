// Distortion stage: the inverse transform it hands to the GPU checked against
// an independent transcription of the geometry, the emitted text of each
// sampling and edge mode, refusals, and compilation of every variant.
#include <cmath>
#include <numbers>

#include <vorerovez/shaders/distort.h>

#include "deint_check.h"

namespace {

struct Geometry {
    int w, h;         // texture
    int out_w, out_h; // output
    double a, b, c, d; // the distortion matrix (row-major)
    double cx, cy;     // its offset
    bool unscaled, constrain;
};

struct Point {
    double x, y;
};

// Texture coordinates (0 ... 1, y down) to output coordinates (-1 ... 1,
// y up), written out in double precision from the geometry itself.
struct Forward {
    // k has to be 1 before the constructor body runs, because apply() multiplies by it while the
    // constraint is still being measured.
    Geometry g;
    double ax, ay, sx, sy, k = 1.0;

    explicit Forward(const Geometry &geo) : g(geo)
    {
        // The longer side spans the full -1 to 1 and the shorter one its share, so a turn does not
        // skew the picture: 1920x1080 gives ax = 1 and ay = 0.5625. A square takes the second
        // branches and gets 1 for both.
        ax = g.w > g.h ? 1.0 : (double) g.w / g.h;
        ay = g.w > g.h ? (double) g.h / g.w : 1.0;
        // Unscaled keeps texels at output pixel size, so the picture fills the ratio of the sizes:
        // 960 texels on 1920 pixels give 0.5.
        sx = g.unscaled ? (double) g.w / g.out_w : 1.0;
        sy = g.unscaled ? (double) g.h / g.out_h : 1.0;
        // An affine map takes the rectangle's corners to the extremes of its image, so four points
        // are enough for the bounding box.
        if (g.constrain) {
            double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
            for (Point p : { Point{ 0, 0 }, Point{ 1, 0 }, Point{ 0, 1 }, Point{ 1, 1 } }) {
                const Point q = apply(p);
                x0 = std::min(x0, q.x), x1 = std::max(x1, q.x);
                y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
            }
            const double size = std::max(x1 - x0, y1 - y0);
            // The output is 2 units wide and high, and k only ever shrinks. A quarter turn of
            // 1920x1080 reaches 1.125 by 3.556 units, so k = 2 / 3.556 = 0.5625. The size of the
            // box counts, not its place, so an offset can still push the picture over the edge.
            k = size > 2.0 ? 2.0 / size : 1.0;
        }
    }

    // Goes from texture coordinates to aspect-correct ones with y turned up, through the matrix
    // and offset, then divides the aspect out again. For the identity on 1920x1080, (0, 0) becomes
    // (-1, 0.5625) and ends at (-1, 1), the output's top left. k scales the offset too.
    Point apply(Point t) const
    {
        const double x = 2.0 * ax * t.x - ax, y = ay - 2.0 * ay * t.y;
        const double u = g.a * x + g.b * y + g.cx, v = g.c * x + g.d * y + g.cy;
        return { k * u * sx / ax, k * v * sy / ay };
    }
};

// Carries the same numbers to the stage, narrowed to float, so that Forward and the shader
// describe one geometry. Fields not set here keep their defaults.
qv_distort_params params_of(const Geometry &g)
{
    qv_distort_params p = qv_distort_default_params;
    p.transform.mat.m[0][0] = (float) g.a;
    p.transform.mat.m[0][1] = (float) g.b;
    p.transform.mat.m[1][0] = (float) g.c;
    p.transform.mat.m[1][1] = (float) g.d;
    p.transform.c[0] = (float) g.cx;
    p.transform.c[1] = (float) g.cy;
    p.unscaled = g.unscaled;
    p.constrain = g.constrain;
    return p;
}

// What the shader computes for an output point: tf * pos + tf_c, with tf
// stored column by column.
Point shader_map(const GpuShader &s, Point o)
{
    // The look-up goes by the name's ending, so "tf" cannot pick up "tf_c". Call this while the
    // shader s still exists, since data is read through its variables.
    const qv_shader_var *tf = s.var("tf");
    const qv_shader_var *tf_c = s.var("tf_c");
    if (!tf || !tf_c) {
        ADD_FAILURE() << "no tf / tf_c variables";
        // NaN fails each later EXPECT_NEAR as well, so a missing variable cannot pass as a match.
        // ASSERT macros are not usable in a function that returns a value.
        return { NAN, NAN };
    }
    const float *m = (const float *) tf->data;
    const float *c = (const float *) tf_c->data;
    // Column order puts m[0] and m[1] in the first column, so x takes m[0] and m[2]. Reading it
    // row by row would swap the off-diagonal terms, which shows only with turned or sheared cases.
    return { m[0] * o.x + m[2] * o.y + c[0], m[1] * o.x + m[3] * o.y + c[1] };
}

// Sends points forward in double precision and back through the shader's matrix, which must return
// them. The cases mix turns, shear, offsets, differing aspects, unscaled output and the
// constraint, including one picture that already fits and must not be enlarged.
TEST(Distort, InverseTransformMatchesTheGeometry)
{
    const double r = std::numbers::pi / 2.0, t = 0.3;
    const Geometry cases[] = {
        { 1920, 1080, 1920, 1080, 1, 0, 0, 1, 0, 0, false, false },
        { 1920, 1080, 1920, 1080, 1, 0, 0, 1, 0, 0, false, true },
        { 1920, 1080, 1920, 1080, std::cos(r), -std::sin(r), std::sin(r), std::cos(r), 0, 0,
          false, false },
        { 1920, 1080, 1920, 1080, std::cos(r), -std::sin(r), std::sin(r), std::cos(r), 0, 0,
          false, true },
        { 1080, 1920, 1280, 720, std::cos(t), -std::sin(t), std::sin(t), std::cos(t), 0.1, -0.2,
          false, true },
        { 960, 540, 1920, 1080, 1, 0, 0, 1, 0, 0, true, false },
        { 640, 480, 800, 600, 1.5, 0.25, 0, 0.75, 0.05, 0.1, true, true },
        { 300, 300, 300, 300, 0.5, 0, 0, 0.5, 0, 0, false, true }, // already fits
    };
    for (const Geometry &g : cases) {
        SCOPED_TRACE(::testing::Message() << g.w << "x" << g.h << " -> " << g.out_w << "x"
                                          << g.out_h << " m=" << g.a << "," << g.b << "," << g.c
                                          << "," << g.d << " unscaled=" << g.unscaled
                                          << " constrain=" << g.constrain);
        GpuShader s;
        const qv_distort_params p = params_of(g);
        qv_shader_distort(s.sh, s.tex(g.w, g.h), g.out_w, g.out_h, &p);
        ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
        const Forward fwd(g);
        // Three points off one line fix an affine map, and this set holds such a triple, so
        // agreement here covers the whole picture. The tolerance leaves room for the float
        // variables.
        for (Point tp : { Point{ 0, 0 }, Point{ 1, 1 }, Point{ 0.25, 0.75 }, Point{ 0.5, 0.5 },
                          Point{ 0.9, 0.1 } }) {
            const Point o = fwd.apply(tp);
            const Point back = shader_map(s, o);
            EXPECT_NEAR(back.x, tp.x, 1e-5) << "at " << tp.x << "," << tp.y;
            EXPECT_NEAR(back.y, tp.y, 1e-5) << "at " << tp.x << "," << tp.y;
        }
        EXPECT_TRUE(compiles(qv_shader_finalize(s.sh)));
    }
}

// Uses results worked out by hand, so an error shared by the stage and Forward would still show.
TEST(Distort, NamedGeometries)
{
    const double r = std::numbers::pi / 2.0;
    // The identity reproduces the texture: output (-1, 1) is its top-left
    // corner and output (1, -1) its bottom-right one.
    {
        GpuShader s;
        qv_shader_distort(s.sh, s.tex(1920, 1080), 1920, 1080, &qv_distort_default_params);
        // In column order these values mean x = 0.5 * ox + 0.5 and y = -0.5 * oy + 0.5; the minus
        // sign turns y from up to down.
        const float *m = (const float *) s.var("tf")->data;
        const float *c = (const float *) s.var("tf_c")->data;
        EXPECT_NEAR(m[0], 0.5, 1e-6);
        EXPECT_NEAR(m[1], 0.0, 1e-6);
        EXPECT_NEAR(m[2], 0.0, 1e-6);
        EXPECT_NEAR(m[3], -0.5, 1e-6);
        EXPECT_NEAR(c[0], 0.5, 1e-6);
        EXPECT_NEAR(c[1], 0.5, 1e-6);
        EXPECT_EQ(s.sh->output_w, 1920);
        EXPECT_EQ(s.sh->output_h, 1080);
    }
    // A quarter turn crops the 16:9 texture, unless constrained, which
    // shrinks it by 1080 / 1920 so that its long side spans the height.
    for (bool constrain : { false, true }) {
        GpuShader s;
        qv_distort_params p = qv_distort_default_params;
        p.transform.mat = qv_matrix2x2_rotation((float) r);
        p.constrain = constrain;
        qv_shader_distort(s.sh, s.tex(1920, 1080), 1920, 1080, &p);
        // The texture's left edge centre lands on the output's vertical
        // axis, at 16/9 (cropped) or 1 (constrained) below the centre.
        const double y = constrain ? -1.0 : -1920.0 / 1080.0;
        // The cropped case probes y = -1.78, outside the visible output. That is valid because the
        // map is affine and defined beyond the edges.
        const Point t = shader_map(s, { 0.0, y });
        EXPECT_NEAR(t.x, 0.0, 1e-5) << constrain;
        EXPECT_NEAR(t.y, 0.5, 1e-5) << constrain;
        const Point centre = shader_map(s, { 0.0, 0.0 });
        EXPECT_NEAR(centre.x, 0.5, 1e-6);
        EXPECT_NEAR(centre.y, 0.5, 1e-6);
        // m[2] tells how texture x changes with output y, which carries the whole turn here.
        // Cropped it is 0.5 * 0.5625 = 0.28125; the constraint's scale of 0.5625 divides that back
        // to 0.5.
        const float *m = (const float *) s.var("tf")->data;
        // |d tex.x / d out.y| = 0.5 * ay / ax / scale
        EXPECT_NEAR(std::fabs(m[2]), constrain ? 0.5 : 0.5 * 0.5625, 1e-5);
    }
    // Unscaled: a 960x540 texture covers the central half of a 1920x1080
    // output in each direction.
    {
        GpuShader s;
        qv_distort_params p = qv_distort_default_params;
        p.unscaled = true;
        qv_shader_distort(s.sh, s.tex(960, 540), 1920, 1080, &p);
        // With a scale of 960 / 1920 = 0.5 the picture's corners lie at 0.5 from the centre, and
        // these two must hit the texture's corners.
        const Point tl = shader_map(s, { -0.5, 0.5 });
        const Point br = shader_map(s, { 0.5, -0.5 });
        EXPECT_NEAR(tl.x, 0.0, 1e-6);
        EXPECT_NEAR(tl.y, 0.0, 1e-6);
        EXPECT_NEAR(br.x, 1.0, 1e-6);
        EXPECT_NEAR(br.y, 1.0, 1e-6);
    }
}

TEST(Distort, SamplingAndEdgeModesEmitTheirTextAndCompile)
{
    const qv_alpha_mode alphas[] = { QV_ALPHA_UNKNOWN, QV_ALPHA_INDEPENDENT,
                                     QV_ALPHA_PREMULTIPLIED };
    for (bool bicubic : { false, true }) {
        for (qv_alpha_mode alpha : alphas) {
            // Steps through the address modes as integers, which relies on their enum values being
            // consecutive from clamp to mirror.
            for (int addr = QV_TEX_ADDRESS_CLAMP; addr <= QV_TEX_ADDRESS_MIRROR; addr++) {
                SCOPED_TRACE(::testing::Message() << "bicubic " << bicubic << " alpha " << alpha
                                                  << " address " << addr);
                GpuShader s;
                qv_distort_params p = qv_distort_default_params;
                p.bicubic = bicubic;
                p.alpha_mode = alpha;
                p.address_mode = (qv_tex_address_mode) addr;
                qv_shader_distort(s.sh, s.tex(64, 48), 100, 80, &p);
                ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
                const std::string body = s.body();
                const std::string tex = s.desc("tex");
                ASSERT_FALSE(tex.empty());
                ASSERT_EQ(s.sh->descs.num, 1);
                EXPECT_EQ(s.sh->descs.elem[0].binding.address_mode, addr);
                EXPECT_EQ(s.sh->descs.elem[0].binding.sample_mode, QV_TEX_SAMPLE_LINEAR);
                EXPECT_EQ(body.rfind("// qv_shader_sample_distort   \nvec4 color;", 0), 0u);
                EXPECT_TRUE(has(body, "vec2 pos  = " + std::string(s.var("tf")->var.name) +
                                          " * "));
                EXPECT_EQ(has(body, "color = texture(" + tex + ", pos); \n"), !bicubic);
                EXPECT_EQ(has(body, "vec2 size = vec2(textureSize(" + tex + ", 0));"), bicubic);
                EXPECT_EQ(has(body, "color = mix(c1, c0, g.x);"), bicubic);
                // A leftover placeholder would mean that a piece of the template was emitted
                // without being formatted.
                EXPECT_FALSE(has(body, "vec4(%s)"));
                // The edge fade depends on the alpha mode. Unknown alpha has no fade at all;
                // premultiplied colour already contains alpha, so the four channels are scaled
                // together; independent alpha is scaled alone, or the colour would darken towards
                // the edge.
                EXPECT_EQ(has(body, "border = smoothstep(vec2(0.0), pt, border);"),
                          alpha != QV_ALPHA_UNKNOWN);
                EXPECT_EQ(has(body, "color.rgba *= border.x * border.y;"),
                          alpha == QV_ALPHA_PREMULTIPLIED);
                EXPECT_EQ(has(body, "color.a *= border.x * border.y;"),
                          alpha == QV_ALPHA_INDEPENDENT);
                // The text must end with the brace that closes the stage's block, so that a
                // following stage starts outside its scope.
                EXPECT_EQ(body.substr(body.size() - 3), "} \n");
                const qv_shader_result *res = qv_shader_finalize(s.sh);
                ASSERT_NE(res, nullptr);
                ASSERT_EQ(res->num_steps, 1);
                EXPECT_STREQ(res->steps[0], "distortion");
                EXPECT_EQ(res->num_vertex_attribs, 1);
                EXPECT_TRUE(compiles(res));
            }
        }
    }
}

// As with deinterlacing, each case has one fault and must log its message exactly once. An
// unscaled picture needs a real output size because its scale divides by it, so 0 is refused
// there, while a negative size is refused even when stretching.
TEST(Distort, RefusalsFailTheShader)
{
    struct Case {
        const char *what;
        bool tex, params, unscaled;
        int out_w, out_h;
        int address;
        const char *error;
    };
    const Case cases[] = {
        { "no params", true, false, false, 16, 16, 0, "qv_shader_distort: no params" },
        { "no texture", false, true, false, 16, 16, 0,
          "qv_shader_distort: no 2D texture to distort" },
        { "unscaled without size", true, true, true, 0, 16, 0,
          "qv_shader_distort: invalid output size 0x16" },
        { "negative size", true, true, false, -4, 16, 0,
          "qv_shader_distort: invalid output size -4x16" },
        { "unknown address mode", true, true, false, 16, 16, 7,
          "qv_shader_distort: unknown address mode 7" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GpuShader s;
        qv_distort_params p = qv_distort_default_params;
        p.unscaled = c.unscaled;
        p.address_mode = (qv_tex_address_mode) c.address;
        qv_shader_distort(s.sh, c.tex ? s.tex(8, 8) : nullptr, c.out_w, c.out_h,
                          c.params ? &p : nullptr);
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR, c.error), 1) << s.cap.dump();
    }

    // A size the shader already refuses: the builder fails it.
    GpuShader s;
    // The shader is fixed at 32x32, so asking for 64x64 must fail before the texture is bound,
    // which the empty descriptor list shows.
    ASSERT_TRUE(qv_shader_require(s.sh, QV_SHADER_SIG_NONE, 32, 32));
    qv_shader_distort(s.sh, s.tex(8, 8), 64, 64, &qv_distort_default_params);
    EXPECT_TRUE(qv_shader_is_failed(s.sh));
    EXPECT_EQ(s.sh->descs.num, 0);

    // A zero output size is free and the texture is stretched to it.
    GpuShader free_size;
    // Unlike the unscaled case above, stretching does not divide by the output size, so 0x0 is
    // accepted.
    qv_shader_distort(free_size.sh, free_size.tex(8, 8), 0, 0, &qv_distort_default_params);
    EXPECT_FALSE(qv_shader_is_failed(free_size.sh)) << free_size.cap.dump();
}

} // namespace
