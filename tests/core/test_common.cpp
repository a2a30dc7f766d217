// Tests of the geometry helpers: rectangles, aspect fitting, quarter turns,
// matrices and transforms (checked against double-precision references).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <vorerovez/common.h>

namespace {

// Runs the geometry helpers on fixed inputs and compares the results with hand-worked values or
// with references calculated here in double precision. Rectangle checks go through one comparison
// with a tolerance and one on raw bits; the second is for results that must be exact or that
// contain NaN. Matrix checks multiply in double, so the error measured comes from the helper and
// not from the reference. Most helpers change their argument in place, so the tests copy an input
// before each call whenever the old value is needed later. The tests share only constant data and
// can run in any order.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Failure messages use this text. std::to_string prints six decimals, so two rectangles that
// differ by less can look the same in a message; the comparisons themselves use the floats.
std::string str(const qv_rect2df &r)
{
    return "(" + std::to_string(r.x0) + ", " + std::to_string(r.y0) + ", " + std::to_string(r.x1) +
           ", " + std::to_string(r.y1) + ")";
}

// Compares each edge on its own, so a failure shows which edge is off, and prints both rectangles
// for context. A tolerance of 0 asks for equal values but still accepts -0 for 0. A NaN edge fails
// at any tolerance, so inputs with NaN need same_bits.
void expect_rect_near(const qv_rect2df &got, const qv_rect2df &want, float tol = 1e-3f)
{
    EXPECT_NEAR(got.x0, want.x0, tol) << str(got) << " vs " << str(want);
    EXPECT_NEAR(got.y0, want.y0, tol) << str(got) << " vs " << str(want);
    EXPECT_NEAR(got.x1, want.x1, tol) << str(got) << " vs " << str(want);
    EXPECT_NEAR(got.y1, want.y1, tol) << str(got) << " vs " << str(want);
}

// Comparing bytes lets a NaN match an identical NaN, which == would refuse, and tells -0 from 0.
// Use it where a helper must leave the coordinates alone or only move them.
bool same_bits(const qv_rect2df &a, const qv_rect2df &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(Rect, NormalizeAndRound)
{
    // Each axis is ordered separately: x 5, 2 is swapped to 2, 5, while y 1, 7 is already in order
    // and must stay.
    qv_rect2d r2 = { 5, 1, 2, 7 };
    qv_rect2d_normalize(&r2);
    EXPECT_EQ(r2.x0, 2);
    EXPECT_EQ(r2.y0, 1);
    EXPECT_EQ(r2.x1, 5);
    EXPECT_EQ(r2.y1, 7);

    // The initialiser lists the first corner, then the second, so the axes here are x 5 to 2, y 9
    // to 3 and z -1 to -4, and all three must swap.
    qv_rect3d r3 = { 5, 9, -1, 2, 3, -4 };
    qv_rect3d_normalize(&r3);
    EXPECT_EQ(r3.x0, 2);
    EXPECT_EQ(r3.y0, 3);
    EXPECT_EQ(r3.z0, -4);
    EXPECT_EQ(r3.x1, 5);
    EXPECT_EQ(r3.y1, 9);
    EXPECT_EQ(r3.z1, -1);

    qv_rect2df f2 = { 1.5f, -2.0f, -3.5f, -8.0f };
    qv_rect2df_normalize(&f2);
    expect_rect_near(f2, { -3.5f, -8.0f, 1.5f, -2.0f }, 0);

    qv_rect3df f3 = { 0, 0, 3, -1, -1, 2 };
    qv_rect3df_normalize(&f3);
    EXPECT_EQ(f3.x0, -1);
    EXPECT_EQ(f3.z0, 2);
    EXPECT_EQ(f3.z1, 3);

    // Halves round away from zero.
    qv_rect2df in = { 0.5f, -0.5f, 1.49f, 2.5f };
    // Rounding halves to even would give 0, 0 and 2 for 0.5, -0.5 and 2.5; the expected 1, -1 and
    // 3 rule that out. 1.49 shows that values below the half still go down.
    qv_rect2d out = qv_rect2df_round(&in);
    EXPECT_EQ(out.x0, 1);
    EXPECT_EQ(out.y0, -1);
    EXPECT_EQ(out.x1, 1);
    EXPECT_EQ(out.y1, 3);

    // A float near 1e6 has steps of 1/16, so 1000000.5 is held exactly and is a true half; it must
    // become 1000001, and its negative -1000001.
    qv_rect3df in3 = { -2.5f, 2.4999f, -0.49f, 1e6f + 0.5f, -1e6f - 0.5f, 7.0f };
    qv_rect3d out3 = qv_rect3df_round(&in3);
    EXPECT_EQ(out3.x0, -3);
    EXPECT_EQ(out3.y0, 2);
    EXPECT_EQ(out3.z0, 0);
    EXPECT_EQ(out3.x1, 1000001);
    EXPECT_EQ(out3.y1, -1000001);
    EXPECT_EQ(out3.z1, 7);
}

TEST(Rect, Aspect)
{
    // The aspect is the absolute width over height: { 10, 10, 6, 12 } has width -4 and height 2
    // and gives 2, not -2. A rectangle with no width or no height gives 0, so no infinity comes
    // out of the division.
    const struct {
        qv_rect2df r;
        float aspect;
    } cases[] = {
        { { 0, 0, 1920, 1080 }, 1920.0f / 1080.0f },
        { { 0, 0, -4, 2 }, 2.0f },
        { { 10, 10, 6, 12 }, 2.0f },
        { { 0, 5, 4, 5 }, 0.0f }, // height 0
        { { 0, 0, 0, 3 }, 0.0f },
    };
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(qv_rect2df_aspect(&c.r), c.aspect) << str(c.r);
}

// Pan-and-scan fitting, transcribed independently in double precision: the
// scale along each axis splits the ratio by the panscan exponent.
qv_rect2df reference_aspect_set(qv_rect2df r, double aspect, double panscan)
{
    const double w = r.x1 - r.x0, h = r.y1 - r.y0;
    // The sign is dropped here because a flipped rectangle has the same shape; the flip itself is
    // kept by the signed distances used at the end.
    const double cur = std::fabs(w / h);
    double sx, sy;
    if (aspect > cur) {
        // The target is wider than the rectangle. The exponents differ by one, so sx / sy is
        // aspect / cur whatever panscan is. For 1000x1000 to aspect 2, panscan 0 gives sx 1 and sy
        // 0.5 (height cut to 500), and panscan 1 gives sx 2 and sy 1 (width grown to 2000).
        sx = std::pow(aspect / cur, panscan);
        sy = std::pow(aspect / cur, panscan - 1);
    } else {
        // The target is narrower, so the roles swap. For 1920x1080 to 4:3 the ratio is 4/3:
        // panscan 0 gives sx 0.75 and a width of 1440, panscan 1 gives sy 4/3 and a height of
        // 1440.
        sx = std::pow(cur / aspect, panscan - 1);
        sy = std::pow(cur / aspect, panscan);
    }
    // Edges are scaled by their signed distance from the centre, so the centre stays put and x0 >
    // x1 remains so.
    const double cx = (r.x0 + r.x1) / 2.0, cy = (r.y0 + r.y1) / 2.0;
    return qv_rect2df{ (float) (cx + (r.x0 - cx) * sx), (float) (cy + (r.y0 - cy) * sy),
                       (float) (cx + (r.x1 - cx) * sx), (float) (cy + (r.y1 - cy) * sy) };
}

TEST(Rect, AspectSet)
{
    const qv_rect2df hd = { 0, 0, 1920, 1080 };

    // 4:3 in a 16:9 rectangle: bars at the sides, or the height enlarged.
    qv_rect2df r = hd;
    qv_rect2df_aspect_set(&r, 4.0f / 3.0f, 0.0f);
    expect_rect_near(r, { 240, 0, 1680, 1080 });
    r = hd;
    qv_rect2df_aspect_set(&r, 4.0f / 3.0f, 1.0f);
    expect_rect_near(r, { 0, -180, 1920, 1260 });

    const struct {
        qv_rect2df r;
        float aspect, panscan;
    } cases[] = {
        { hd, 4.0f / 3.0f, 0.5f },
        { hd, 2.39f, 0.0f },
        { hd, 2.39f, 1.0f },
        { hd, 2.39f, 0.25f },
        { { 0, 0, 1000, 1000 }, 2.0f, 0.0f },
        { { 10, 20, 110, 70 }, 0.5f, 0.75f },
        { { 1920, 0, 0, 1080 }, 4.0f / 3.0f, 0.0f }, // flipped: stays flipped
        { { 0, 1080, 1920, 0 }, 2.0f, 1.0f },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(str(c.r) + " to " + std::to_string(c.aspect) + " panscan " +
                     std::to_string(c.panscan));
        r = c.r;
        qv_rect2df_aspect_set(&r, c.aspect, c.panscan);
        expect_rect_near(r, reference_aspect_set(c.r, c.aspect, c.panscan), 0.01f);
        // A second check that does not rely on the reference: the fitted rectangle must have the
        // requested aspect. It holds for flipped cases too, since the aspect carries no sign.
        EXPECT_NEAR(qv_rect2df_aspect(&r), c.aspect, 1e-4f);
    }

    // Nothing to fit, or a ratio from the host that cannot be fitted: the
    // rectangle stays exactly as it was, and the process keeps running.
    const struct {
        qv_rect2df r;
        float aspect;
    } unchanged[] = {
        { hd, 0.0f },          { hd, 1920.0f / 1080.0f }, { { 0, 5, 100, 5 }, 1.0f },
        { { 3, 0, 3, 9 }, 2.0f }, { hd, NaN },              { hd, -1.0f },
        { hd, -0.0001f },      { hd, INF },               { hd, -INF },
        { { NaN, 0, 10, 10 }, 2.0f },
    };
    for (const auto &c : unchanged) {
        r = c.r;
        // Panscan 0.5 would scale both axes by a square root of the ratio, so a fit applied by
        // mistake would show in both width and height.
        qv_rect2df_aspect_set(&r, c.aspect, 0.5f);
        // Bits are compared because one of the rectangles holds a NaN, which would fail a
        // comparison by value even when untouched.
        EXPECT_TRUE(same_bits(r, c.r)) << str(c.r) << " aspect " << c.aspect << " -> " << str(r);
    }
}

TEST(Rect, AspectFitAndStretch)
{
    const qv_rect2df hd = { 0, 0, 1920, 1080 };
    // The position of src does not matter, only its size: { 100, 100, 740, 580 } is 640x480 and
    // lands around the centre (960, 540) as 640..1280 by 300..780. Its panscan of 1 has no effect
    // because the source already fits. Being too large along one axis is enough to switch to
    // fitting by aspect.
    const struct {
        qv_rect2df r, src;
        float panscan;
        qv_rect2df want;
    } cases[] = {
        // A source that fits is shown at its own size, centred.
        { hd, { 0, 0, 960, 540 }, 0.0f, { 480, 270, 1440, 810 } },
        { hd, { 100, 100, 740, 580 }, 1.0f, { 640, 300, 1280, 780 } },
        { hd, hd, 0.5f, hd },
        // A larger source is fitted by its aspect.
        { hd, { 0, 0, 4000, 3000 }, 0.0f, { 240, 0, 1680, 1080 } },
        { hd, { 0, 0, 4000, 3000 }, 1.0f, { 0, -180, 1920, 1260 } },
        { hd, { 0, 0, 1600, 1200 }, 0.0f, { 240, 0, 1680, 1080 } }, // only taller
        // Nothing to do: r without area, or a larger source of height 0.
        { { 0, 0, 0, 10 }, hd, 0.0f, { 0, 0, 0, 10 } },
        { hd, { 0, 0, 4000, 0 }, 0.0f, hd },
        // A source with NaN coordinates has no size to fit.
        { hd, { 0, 0, NaN, 10 }, 0.0f, hd },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(str(c.r) + " with " + str(c.src));
        qv_rect2df r = c.r;
        qv_rect2df_aspect_fit(&r, &c.src, c.panscan);
        expect_rect_near(r, c.want, 0.01f);
    }

    // The centre is (5, 10). The half width 5 doubles to 10, giving -5..15, and the half height 10
    // halves to 5, giving 5..15.
    qv_rect2df r = { 0, 0, 10, 20 };
    qv_rect2df_stretch(&r, 2.0f, 0.5f);
    expect_rect_near(r, { -5, 5, 15, 15 }, 0);
    // Here x runs backwards from 30 to 10 around 20; halving it gives 25 to 15, still backwards.
    r = { 30, -4, 10, 4 };
    qv_rect2df_stretch(&r, 0.5f, 3.0f);
    expect_rect_near(r, { 25, -12, 15, 12 }, 0);
    // The centre is found without float overflow.
    r = { 3e38f, 3e38f, 3.2e38f, 3.2e38f };
    // Adding the edges first would give 6.2e38, beyond the largest float of about 3.4e38, and the
    // centre would be infinite. The tolerance of 1e33 is about fifty float steps at this size.
    qv_rect2df_stretch(&r, 1.0f, 1.0f);
    expect_rect_near(r, { 3e38f, 3e38f, 3.2e38f, 3.2e38f }, 1e33f);
    EXPECT_TRUE(std::isfinite(r.x0) && std::isfinite(r.x1));
}

TEST(Rect, OffsetAndRotate)
{
    // The offset follows the rectangle's own direction, so along a flipped axis it is subtracted:
    // x 100 to 0 moved by 10 becomes 90 to -10. Each axis decides this for itself.
    const struct {
        qv_rect2df r;
        float x, y;
        qv_rect2df want;
    } offsets[] = {
        { { 0, 0, 100, 50 }, 10, 5, { 10, 5, 110, 55 } },
        { { 100, 0, 0, 50 }, 10, 0, { 90, 0, -10, 50 } },  // flipped horizontally
        { { 0, 50, 100, 0 }, 0, 5, { 0, 45, 100, -5 } },    // flipped vertically
        { { 100, 50, 0, 0 }, -1, -2, { 101, 52, 1, 2 } },
    };
    for (const auto &c : offsets) {
        qv_rect2df r = c.r;
        qv_rect2df_offset(&r, c.x, c.y);
        expect_rect_near(r, c.want, 0);
    }

    const qv_rect2df base = { 1, 2, 3, 4 };
    // A quarter turn maps (x0, y0, x1, y1) to (y1, x0, y0, x1), so 1, 2, 3, 4 becomes 4, 1, 2, 3.
    // Turns count modulo four, negative ones included: 5 acts as 1, -1 as 3 and -6 as 2.
    // Coordinates only change places, which is why the results are compared by bits.
    const struct {
        qv_rotation rot;
        qv_rect2df want;
    } rotations[] = {
        { QV_ROTATION_0, { 1, 2, 3, 4 } },   { QV_ROTATION_90, { 4, 1, 2, 3 } },
        { QV_ROTATION_180, { 3, 4, 1, 2 } }, { QV_ROTATION_270, { 2, 3, 4, 1 } },
        { 4, { 1, 2, 3, 4 } },               { 5, { 4, 1, 2, 3 } },
        { -1, { 2, 3, 4, 1 } },              { -6, { 3, 4, 1, 2 } },
    };
    for (const auto &c : rotations) {
        qv_rect2df r = base;
        qv_rect2df_rotate(&r, c.rot);
        EXPECT_TRUE(same_bits(r, c.want)) << c.rot << ": " << str(r);
    }

    // Four quarter turns, or a half turn twice, give the rectangle back.
    qv_rect2df r = { -7.5f, 3, 12, -1 };
    for (int i = 0; i < 4; i++)
        qv_rect2df_rotate(&r, QV_ROTATION_90);
    EXPECT_TRUE(same_bits(r, { -7.5f, 3, 12, -1 }));
    qv_rect2df a = r, b = r;
    qv_rect2df_rotate(&a, QV_ROTATION_180);
    qv_rect2df_rotate(&b, QV_ROTATION_90);
    qv_rect2df_rotate(&b, QV_ROTATION_90);
    EXPECT_TRUE(same_bits(a, b));
}

// ---------------------------------------------------------------------------
// Matrices: double-precision references.

using dmat3 = double[3][3];

// Sums row i of a times column j of b in double. The result is a separate array, so a and b may be
// the same matrix.
void ref_mul3(const qv_matrix3x3 &a, const qv_matrix3x3 &b, dmat3 out)
{
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            out[i][j] = 0;
            for (int k = 0; k < 3; k++)
                out[i][j] += (double) a.m[i][k] * b.m[k][j];
        }
    }
}

void expect_mat3_near(const qv_matrix3x3 &got, const dmat3 want, double tol)
{
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(got.m[i][j], want[i][j], tol) << "element " << i << "," << j;
    }
}

// Well-conditioned test matrices: a luma/chroma decoding matrix, a rotation
// with scale, a near-diagonal one and one with a negative determinant.
const qv_matrix3x3 test_mats[] = {
    { { { 1.0f, 0.0f, 1.5748f }, { 1.0f, -0.187324f, -0.468124f }, { 1.0f, 1.8556f, 0.0f } } },
    { { { 0.0f, -2.0f, 0.0f }, { 2.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.5f } } },
    { { { 4.0f, 0.1f, -0.2f }, { 0.3f, 5.0f, 0.1f }, { -0.1f, 0.2f, 6.0f } } },
    { { { 0.412f, 0.358f, 0.180f }, { 0.213f, 0.715f, 0.072f }, { 0.019f, 0.119f, 0.950f } } },
    { { { 1.0f, 2.0f, 3.0f }, { 0.0f, 1.0f, 4.0f }, { 5.0f, 6.0f, 0.0f } } },
};

TEST(Matrix3x3, ApplyScaleMul)
{
    for (const qv_matrix3x3 &m : test_mats) {
        float v[3] = { 0.25f, -1.5f, 2.0f };
        // apply overwrites v, so the input is saved first, as doubles for the reference sum below.
        const double x = v[0], y = v[1], z = v[2];
        qv_matrix3x3_apply(&m, v);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(v[i], m.m[i][0] * x + m.m[i][1] * y + m.m[i][2] * z, 1e-5);

        qv_rect3df box = { 1, 2, 3, -4, -5, -6 };
        // The two corners are transformed as plain points and not put in order afterwards. Exact
        // equality with two single applies means both functions must do the same arithmetic.
        qv_matrix3x3_apply_rc(&m, &box);
        float c0[3] = { 1, 2, 3 }, c1[3] = { -4, -5, -6 };
        qv_matrix3x3_apply(&m, c0);
        qv_matrix3x3_apply(&m, c1);
        EXPECT_EQ(box.x0, c0[0]);
        EXPECT_EQ(box.y0, c0[1]);
        EXPECT_EQ(box.z0, c0[2]);
        EXPECT_EQ(box.x1, c1[0]);
        EXPECT_EQ(box.y1, c1[1]);
        EXPECT_EQ(box.z1, c1[2]);

        qv_matrix3x3 s = m;
        // Multiplying by -2 changes only sign and exponent, so the products are exact and can be
        // compared without a tolerance.
        qv_matrix3x3_scale(&s, -2.0f);
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++)
                EXPECT_EQ(s.m[i][j], -2.0f * m.m[i][j]);
        }
    }

    // a := a * b and b := a * b, against the reference product, also when
    // both operands are the same matrix.
    const qv_matrix3x3 &a = test_mats[0], &b = test_mats[2];
    dmat3 ab;
    ref_mul3(a, b, ab);
    qv_matrix3x3 m = a;
    // mul stores into its left operand and rmul, below, into its right one. Both must give a * b;
    // swapping the factors would give a different product for these two matrices.
    qv_matrix3x3_mul(&m, &b);
    expect_mat3_near(m, ab, 1e-5);
    m = b;
    qv_matrix3x3_rmul(&a, &m);
    expect_mat3_near(m, ab, 1e-5);

    dmat3 aa;
    ref_mul3(a, a, aa);
    m = a;
    // Source and destination are one matrix, so storing elements before the old ones have been
    // read would spoil the later sums.
    qv_matrix3x3_mul(&m, &m);
    expect_mat3_near(m, aa, 1e-5);
    m = a;
    qv_matrix3x3_rmul(&m, &m);
    expect_mat3_near(m, aa, 1e-5);

    m = qv_matrix3x3_identity;
    qv_matrix3x3_mul(&m, &b);
    EXPECT_EQ(memcmp(&m, &b, sizeof(m)), 0);
}

TEST(Matrix3x3, InvertAndTransforms)
{
    const dmat3 eye = { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } };
    for (const qv_matrix3x3 &m : test_mats) {
        qv_matrix3x3 inv = m;
        qv_matrix3x3_invert(&inv);
        dmat3 left, right;
        // The inverse is multiplied from both sides.
        ref_mul3(m, inv, left);
        ref_mul3(inv, m, right);
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                EXPECT_NEAR(left[i][j], eye[i][j], 1e-5);
                EXPECT_NEAR(right[i][j], eye[i][j], 1e-5);
            }
        }

        // The affine inverse undoes the transform.
        qv_transform3x3 t = { m, { 0.5f, -2.0f, 3.0f } };
        qv_transform3x3 ti = t;
        qv_transform3x3_invert(&ti);
        float v[3] = { 0.3f, 0.6f, -0.9f };
        // The order matters: t maps v to m * v + c, and ti must take c off again before it applies
        // the inverse matrix.
        qv_transform3x3_apply(&t, v);
        qv_transform3x3_apply(&ti, v);
        EXPECT_NEAR(v[0], 0.3f, 1e-5);
        EXPECT_NEAR(v[1], 0.6f, 1e-5);
        EXPECT_NEAR(v[2], -0.9f, 1e-5);

        float w[3] = { 1, 2, 3 };
        qv_transform3x3_apply(&t, w);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(w[i], m.m[i][0] * 1.0 + m.m[i][1] * 2.0 + m.m[i][2] * 3.0 + t.c[i], 1e-5);

        qv_rect3df box = { 1, 2, 3, 4, 5, 6 };
        qv_transform3x3_apply_rc(&t, &box);
        float c1[3] = { 4, 5, 6 };
        qv_transform3x3_apply(&t, c1);
        // The box has the starting points of w and c1 as its corners, so both routes must agree
        // exactly, offset included.
        EXPECT_EQ(box.x0, w[0]);
        EXPECT_EQ(box.z0, w[2]);
        EXPECT_EQ(box.x1, c1[0]);
        EXPECT_EQ(box.z1, c1[2]);

        qv_transform3x3 s = t;
        // Scaling covers the offset as well as the matrix: c[2] goes from 3 to 9.
        qv_transform3x3_scale(&s, 3.0f);
        EXPECT_EQ(s.mat.m[1][2], 3.0f * t.mat.m[1][2]);
        EXPECT_EQ(s.c[2], 9.0f);
    }

    // A singular matrix yields non-finite elements and nothing else happens.
    qv_matrix3x3 singular = { { { 1, 2, 3 }, { 2, 4, 6 }, { 0, 1, 1 } } };
    // The second row is twice the first, so the determinant is -2 - 4 + 6 = 0, exact in float. One
    // non-finite element is enough to pass; which elements they are is left open.
    qv_matrix3x3_invert(&singular);
    bool non_finite = false;
    for (auto &row : singular.m) {
        for (float e : row)
            non_finite |= !std::isfinite(e);
    }
    EXPECT_TRUE(non_finite);

    qv_transform3x3 id = qv_transform3x3_identity;
    // Inverting the identity must bring in no rounding. EXPECT_EQ accepts -0 for 0, so a negated
    // zero offset passes.
    qv_transform3x3_invert(&id);
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(id.mat.m[i][j], i == j ? 1.0f : 0.0f);
        EXPECT_EQ(id.c[i], 0.0f);
    }
}

TEST(Matrix2x2, ApplyMulInvertRotation)
{
    const qv_matrix2x2 mats[] = {
        { { { 2, 1 }, { -1, 3 } } },
        { { { 0.5f, 0 }, { 0, -4 } } },
        qv_matrix2x2_rotation(0.7f),
    };
    for (const qv_matrix2x2 &m : mats) {
        float v[2] = { 1.5f, -2.5f };
        qv_matrix2x2_apply(&m, v);
        // v is (1.5, -2.5), hence the minus signs. The first matrix gives 2 * 1.5 - 2.5 = 0.5 and
        // -1.5 - 7.5 = -9.
        EXPECT_NEAR(v[0], m.m[0][0] * 1.5 - m.m[0][1] * 2.5, 1e-6);
        EXPECT_NEAR(v[1], m.m[1][0] * 1.5 - m.m[1][1] * 2.5, 1e-6);

        qv_matrix2x2 inv = m;
        qv_matrix2x2_invert(&inv);
        qv_matrix2x2 prod = m;
        qv_matrix2x2_mul(&prod, &inv);
        for (int i = 0; i < 2; i++) {
            for (int j = 0; j < 2; j++)
                EXPECT_NEAR(prod.m[i][j], i == j ? 1.0 : 0.0, 1e-6);
        }
        prod = m;
        qv_matrix2x2_rmul(&inv, &prod); // inv * m
        for (int i = 0; i < 2; i++) {
            for (int j = 0; j < 2; j++)
                EXPECT_NEAR(prod.m[i][j], i == j ? 1.0 : 0.0, 1e-6);
        }

        qv_matrix2x2 s = m;
        qv_matrix2x2_scale(&s, 0.5f);
        EXPECT_EQ(s.m[1][0], 0.5f * m.m[1][0]);

        qv_rect2df r = { 1, 2, 3, 4 };
        // With the first matrix (1, 2) goes to (4, 5) and (3, 4) to (10, 9). The result keeps the
        // corners in their given order.
        qv_matrix2x2_apply_rc(&m, &r);
        float c0[2] = { 1, 2 }, c1[2] = { 3, 4 };
        qv_matrix2x2_apply(&m, c0);
        qv_matrix2x2_apply(&m, c1);
        EXPECT_TRUE(same_bits(r, { c0[0], c0[1], c1[0], c1[1] }));
    }

    // a := a * b against a hand product.
    qv_matrix2x2 a = mats[0];
    // The off-diagonal elements reveal the order of the factors: a * b has -4 and -0.5 there,
    // while b * a would have 0.5 and 4.
    qv_matrix2x2_mul(&a, &mats[1]);
    EXPECT_EQ(a.m[0][0], 1.0f);
    EXPECT_EQ(a.m[0][1], -4.0f);
    EXPECT_EQ(a.m[1][0], -0.5f);
    EXPECT_EQ(a.m[1][1], -12.0f);

    // The determinant is 1 * 4 - 2 * 2 = 0, so the first element becomes a division of 4 by zero.
    qv_matrix2x2 singular = { { { 1, 2 }, { 2, 4 } } };
    qv_matrix2x2_invert(&singular);
    EXPECT_FALSE(std::isfinite(singular.m[0][0]));

    // Rotations against the C library's trigonometry, and their composition.
    for (double angle : { 0.0, 0.3, M_PI / 2, 2.0, -1.2, M_PI }) {
        qv_matrix2x2 rot = qv_matrix2x2_rotation((float) angle);
        float v[2] = { 1, 0 };
        // Turning (1, 0) yields the matrix's first column, which must be (cos, sin); a turn in the
        // other direction would negate the sine.
        qv_matrix2x2_apply(&rot, v);
        EXPECT_NEAR(v[0], std::cos(angle), 1e-6);
        EXPECT_NEAR(v[1], std::sin(angle), 1e-6);

        qv_matrix2x2 sum = qv_matrix2x2_rotation(0.4f);
        // Multiplying two rotations adds their angles. The order of the factors cannot be checked
        // this way, because plane rotations commute.
        qv_matrix2x2_mul(&sum, &rot);
        qv_matrix2x2 want = qv_matrix2x2_rotation((float) angle + 0.4f);
        for (int i = 0; i < 2; i++) {
            for (int j = 0; j < 2; j++)
                EXPECT_NEAR(sum.m[i][j], want.m[i][j], 1e-6);
        }
    }
}

TEST(Transform2x2, ComposeInvertBounds)
{
    const qv_transform2x2 a = { { { { 2, 1 }, { 0, 1 } } }, { 3, -1 } };
    const qv_transform2x2 b = { qv_matrix2x2_rotation(0.5f), { -0.5f, 2 } };
    const float v0[2] = { 0.75f, -1.25f };

    // a o b applied once equals b, then a.
    float step[2] = { v0[0], v0[1] };
    // a maps (x, y) to (2x + y + 3, y - 1). b has to run first, since the composed transform is a
    // applied to the result of b.
    qv_transform2x2_apply(&b, step);
    qv_transform2x2_apply(&a, step);

    qv_transform2x2 ab = a;
    // The composed offset is a applied to b's offset: (-0.5, 2) goes to (-1 + 2 + 3, 2 - 1) = (4,
    // 1). Adding the two offsets would miss the matrix part.
    qv_transform2x2_mul(&ab, &b);
    float once[2] = { v0[0], v0[1] };
    qv_transform2x2_apply(&ab, once);
    EXPECT_NEAR(once[0], step[0], 1e-5);
    EXPECT_NEAR(once[1], step[1], 1e-5);

    qv_transform2x2 ab2 = b;
    qv_transform2x2_rmul(&a, &ab2);
    // Equal bytes, not just close values, so mul and rmul must work the numbers out in the same
    // way.
    EXPECT_EQ(memcmp(&ab, &ab2, sizeof(ab)), 0);

    // Composing a transform with itself, through the same pointer.
    qv_transform2x2 aa = a, aa_ref = a;
    // The offset needs the old matrix: 2 * 3 - 1 + 3 = 8 in x. Squaring the matrix first and then
    // using it for the offset would give 12.
    qv_transform2x2_mul(&aa, &aa);
    qv_transform2x2 copy = a;
    qv_transform2x2_mul(&aa_ref, &copy);
    EXPECT_EQ(memcmp(&aa, &aa_ref, sizeof(aa)), 0);

    // The inverse undoes it.
    qv_transform2x2 inv = ab;
    qv_transform2x2_invert(&inv);
    // once still holds ab applied to v0, so the inverse must lead back to v0.
    qv_transform2x2_apply(&inv, once);
    EXPECT_NEAR(once[0], v0[0], 1e-5);
    EXPECT_NEAR(once[1], v0[1], 1e-5);

    qv_transform2x2 s = a;
    qv_transform2x2_scale(&s, 2.0f);
    EXPECT_EQ(s.mat.m[0][0], 4.0f);
    EXPECT_EQ(s.c[0], 6.0f);
    EXPECT_EQ(s.c[1], -2.0f);

    qv_rect2df r = { 1, 1, 2, 3 };
    // (1, 1) goes to (6, 0) and (2, 3) to (10, 2). These are small whole numbers, so float holds
    // them exactly and bits can be compared.
    qv_transform2x2_apply_rc(&a, &r);
    EXPECT_TRUE(same_bits(r, { 6, 0, 10, 2 }));

    // Bounds of transformed corners: a unit square turned by 45 degrees,
    // and a flipped rectangle under a mirror.
    const struct {
        qv_transform2x2 t;
        qv_rect2df r, want;
    } bounds[] = {
        { { qv_matrix2x2_rotation((float) M_PI / 4), { 0, 0 } },
          { -0.5f, -0.5f, 0.5f, 0.5f },
          { -(float) M_SQRT1_2, -(float) M_SQRT1_2, (float) M_SQRT1_2, (float) M_SQRT1_2 } },
        { { { { { -1, 0 }, { 0, 1 } } }, { 10, 0 } }, { 4, 8, 1, 2 }, { 6, 2, 9, 8 } },
        { qv_transform2x2_identity, { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
        { a, { 0, 0, 1, 1 }, { 3, -1, 6, 0 } },
    };
    // The bounds need all four corners. Under the 45 degree turn (-0.5, -0.5) and (0.5, 0.5) both
    // land on x = 0, and those two alone would give a box without width. The result is in
    // ascending order even for flipped input: the mirror sends x 4 and 1 to 6 and 9, and y 8 to 2
    // comes back as 2 to 8.
    for (const auto &c : bounds)
        expect_rect_near(qv_transform2x2_bounds(&c.t, &c.r), c.want, 1e-6f);
}

TEST(Version, Query)
{
    const char *v = qv_version();
    ASSERT_NE(v, nullptr);
    EXPECT_GT(strlen(v), 0u);
    EXPECT_EQ(qv_version(), v); // a constant text
    // Pins the returned number, so a build that reports any other value fails here.
    EXPECT_EQ(qv_fix_ver(), 0);
}

} // namespace
