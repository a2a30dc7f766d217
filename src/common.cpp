// Geometry of rendering: rectangles with aspect fitting and quarter turns,
// 2x2 and 3x3 matrices and affine transforms; also the version query.
#include <vorerovez/common.h>

#include <algorithm>
#include <cmath>

#include "version.h"

// Plain value math for placing images on a target, with no state beyond the constant identities:
// functions rewrite the caller's struct in place or return a new value. A rectangle may be
// flipped, with x1 below x0 or y1 below y0, and fitting, stretching, offsetting and turning keep
// that direction until a normalize call drops it. Matrices are row-major and act on column
// vectors, so a product a * b applies b first; transforms add their offset c after the matrix. The
// aspect functions end in a stretch around the rectangle's centre, and the transform functions
// build on the matrix ones.
const qv_matrix3x3 qv_matrix3x3_identity = { {
    { 1, 0, 0 },
    { 0, 1, 0 },
    { 0, 0, 1 },
} };

const qv_matrix2x2 qv_matrix2x2_identity = { {
    { 1, 0 },
    { 0, 1 },
} };

const qv_transform3x3 qv_transform3x3_identity = {
    { {
        { 1, 0, 0 },
        { 0, 1, 0 },
        { 0, 0, 1 },
    } },
    { 0, 0, 0 },
};

const qv_transform2x2 qv_transform2x2_identity = {
    { {
        { 1, 0 },
        { 0, 1 },
    } },
    { 0, 0 },
};

namespace {

// Swaps only when hi is strictly below lo, so equal ends stay put, and so does a pair holding a
// NaN, since that comparison is false.
template <typename T>
void order(T &lo, T &hi)
{
    if (hi < lo)
        std::swap(lo, hi);
}

// Scales [lo, hi] by `scale` around its centre (found in double precision).
void stretch_axis(float &lo, float &hi, float scale)
{
    // The shift moves the scaled ends back so the centre stays fixed: [0, 10] at scale 0.5 has
    // centre 5 and shift 2.5, giving [2.5, 7.5]. A reversed pair stays reversed, scale 0 collapses
    // both ends onto the centre, and a negative scale swaps the direction.
    const double centre = ((double) lo + (double) hi) / 2.0;
    const double shift = (1.0 - (double) scale) * centre;
    lo = (float) ((double) lo * scale + shift);
    hi = (float) ((double) hi * scale + shift);
}

// Builds the product in a local, which lets the callers assign it over one of their own operands
// without corrupting entries still to be read.
qv_matrix3x3 mul3(const qv_matrix3x3 &a, const qv_matrix3x3 &b)
{
    qv_matrix3x3 res;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            res.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
        }
    }
    return res;
}

qv_matrix2x2 mul2(const qv_matrix2x2 &a, const qv_matrix2x2 &b)
{
    qv_matrix2x2 res;
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 2; j++)
            res.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j];
    }
    return res;
}

// a o b for 2x2 transforms (b applied first).
qv_transform2x2 compose2(const qv_transform2x2 &a, const qv_transform2x2 &b)
{
    // Expands a(b(v)) = A(Bv + cb) + ca: the matrix is AB and the offset A * cb + ca. So b's
    // offset has to pass through a's matrix before a's own offset is added.
    qv_transform2x2 res;
    res.c[0] = b.c[0];
    res.c[1] = b.c[1];
    qv_matrix2x2_apply(&a.mat, res.c);
    res.c[0] += a.c[0];
    res.c[1] += a.c[1];
    res.mat = mul2(a.mat, b.mat);
    return res;
}

} // namespace

// ---------------------------------------------------------------------------
// Rectangles

void qv_rect2d_normalize(qv_rect2d *rc)
{
    // Each axis is ordered on its own, so a rectangle flipped on one axis loses that flip while
    // the other axis is untouched.
    order(rc->x0, rc->x1);
    order(rc->y0, rc->y1);
}

void qv_rect3d_normalize(qv_rect3d *rc)
{
    order(rc->x0, rc->x1);
    order(rc->y0, rc->y1);
    order(rc->z0, rc->z1);
}

void qv_rect2df_normalize(qv_rect2df *rc)
{
    order(rc->x0, rc->x1);
    order(rc->y0, rc->y1);
}

void qv_rect3df_normalize(qv_rect3df *rc)
{
    order(rc->x0, rc->x1);
    order(rc->y0, rc->y1);
    order(rc->z0, rc->z1);
}

// Edges are rounded separately, not the size, so two rectangles sharing an edge still share it
// afterwards. Halves go away from zero: 0.5 becomes 1 and -0.5 becomes -1.
qv_rect2d qv_rect2df_round(const qv_rect2df *rc)
{
    return qv_rect2d{
        (int) std::lround(rc->x0),
        (int) std::lround(rc->y0),
        (int) std::lround(rc->x1),
        (int) std::lround(rc->y1),
    };
}

qv_rect3d qv_rect3df_round(const qv_rect3df *rc)
{
    return qv_rect3d{
        (int) std::lround(rc->x0), (int) std::lround(rc->y0), (int) std::lround(rc->z0),
        (int) std::lround(rc->x1), (int) std::lround(rc->y1), (int) std::lround(rc->z1),
    };
}

float qv_rect2df_aspect(const qv_rect2df *rc)
{
    const float h = qv_rect_h(*rc);
    // Zero stands for "no ratio" here, and qv_rect2df_aspect_set leaves the rectangle alone when
    // given it.
    if (h == 0.0f)
        return 0.0f;
    return std::fabs(qv_rect_w(*rc) / h);
}

void qv_rect2df_aspect_set(qv_rect2df *rc, float aspect, float panscan)
{
    // The ratio usually comes from the host's frame: one that is NaN,
    // infinite or negative cannot be fitted and leaves the rectangle as it is.
    if (!std::isfinite(aspect) || aspect < 0.0f)
        return;

    const float h = qv_rect_h(*rc);
    if (h == 0.0f || aspect == 0.0f)
        return;
    const float current = std::fabs(qv_rect_w(*rc) / h);
    if (current == 0.0f || current == aspect)
        return;

    // The factors always satisfy sx / sy = target / current; panscan only decides which axis pays.
    // For 200x100 set to aspect 1, ratio is 2: panscan 0 gives sx 0.5, sy 1 and a 100x100 result
    // inside the old one, while panscan 1 gives sx 1, sy 2 and a 200x200 result covering it.
    // Values between mix the two.
    float sx, sy;
    if (aspect > current) {
        const float ratio = aspect / current;
        sx = std::pow(ratio, panscan);
        sy = std::pow(ratio, panscan - 1.0f);
    } else if (aspect < current) {
        const float ratio = current / aspect;
        sx = std::pow(ratio, panscan - 1.0f);
        sy = std::pow(ratio, panscan);
    } else {
        return; // a rectangle with NaN coordinates compares to nothing
    }
    qv_rect2df_stretch(rc, sx, sy);
}

// Gives the rectangle the source's size when that fits, and otherwise only its aspect ratio,
// keeping the centre in both cases.
void qv_rect2df_aspect_fit(qv_rect2df *rc, const qv_rect2df *src, float panscan)
{
    const float w = qv_rect_w(*rc), h = qv_rect_h(*rc);
    if (w == 0.0f || h == 0.0f)
        return;

    const float src_w = qv_rect_w(*src), src_h = qv_rect_h(*src);
    const float sx = std::fabs(src_w / w), sy = std::fabs(src_h / h);
    if (std::isnan(sx) || std::isnan(sy))
        return; // a source with NaN coordinates has no size to fit

    // A 50x40 source in a 200x100 rectangle yields 0.25 and 0.4, so the rectangle shrinks to
    // exactly 50x40. A 400x100 source yields sx 2 and takes the aspect path: ratio 4 at panscan 0
    // leaves 200x50. A source too wide but of zero height passes 0, which changes nothing.
    if (sx > 1.0f || sy > 1.0f) {
        qv_rect2df_aspect_set(rc, src_h != 0.0f ? std::fabs(src_w / src_h) : 0.0f, panscan);
    } else {
        qv_rect2df_stretch(rc, sx, sy);
    }
}

void qv_rect2df_stretch(qv_rect2df *rc, float stretch_x, float stretch_y)
{
    stretch_axis(rc->x0, rc->x1, stretch_x);
    stretch_axis(rc->y0, rc->y1, stretch_y);
}

void qv_rect2df_offset(qv_rect2df *rc, float offset_x, float offset_y)
{
    // The offset counts along the rectangle's own direction, so a flipped axis moves the other
    // way: x0 = 10, x1 = 0 with offset 3 becomes 7 and -3.
    if (rc->x1 < rc->x0)
        offset_x = -offset_x;
    if (rc->y1 < rc->y0)
        offset_y = -offset_y;
    rc->x0 += offset_x;
    rc->x1 += offset_x;
    rc->y0 += offset_y;
    rc->y1 += offset_y;
}

void qv_rect2df_rotate(qv_rect2df *rc, qv_rotation rot)
{
    // The new edges are read from a copy because they trade places. Quarter turns are expressed
    // through flipped edges: (0, 0)-(4, 2) turned by 90 becomes (2, 0)-(0, 4), with x reversed.
    // Normalizing the result would lose the turn.
    const qv_rect2df old = *rc;
    // Adding 4 before the second remainder brings negative counts into 0..3, so -1 selects the
    // same case as 3.
    switch (((rot % 4) + 4) % 4) {
    case QV_ROTATION_90:
        *rc = qv_rect2df{ old.y1, old.x0, old.y0, old.x1 };
        break;
    case QV_ROTATION_180:
        *rc = qv_rect2df{ old.x1, old.y1, old.x0, old.y0 };
        break;
    // Exact inverse of the 90 case: applying one after the other restores the four original
    // coordinates.
    case QV_ROTATION_270:
        *rc = qv_rect2df{ old.y0, old.x1, old.y1, old.x0 };
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// 3x3 matrices and transforms

void qv_matrix3x3_apply(const qv_matrix3x3 *mat, float vec[3])
{
    // All inputs are saved first, since vec is overwritten while later rows still need the old
    // values.
    const float x = vec[0], y = vec[1], z = vec[2];
    for (int i = 0; i < 3; i++)
        vec[i] = mat->m[i][0] * x + mat->m[i][1] * y + mat->m[i][2] * z;
}

// Transforms just the two stored corners. With a matrix that mixes axes the result is therefore
// not a bounding box, and a negative scale leaves it flipped.
void qv_matrix3x3_apply_rc(const qv_matrix3x3 *mat, qv_rect3df *rc)
{
    float v0[3] = { rc->x0, rc->y0, rc->z0 };
    float v1[3] = { rc->x1, rc->y1, rc->z1 };
    qv_matrix3x3_apply(mat, v0);
    qv_matrix3x3_apply(mat, v1);
    *rc = qv_rect3df{ v0[0], v0[1], v0[2], v1[0], v1[1], v1[2] };
}

void qv_matrix3x3_scale(qv_matrix3x3 *mat, float scale)
{
    for (auto &row : mat->m) {
        for (float &e : row)
            e *= scale;
    }
}

void qv_matrix3x3_invert(qv_matrix3x3 *mat)
{
    // Worked in double and narrowed only at the end, which limits cancellation error in the
    // differences of products.
    const double m00 = mat->m[0][0], m01 = mat->m[0][1], m02 = mat->m[0][2];
    const double m10 = mat->m[1][0], m11 = mat->m[1][1], m12 = mat->m[1][2];
    const double m20 = mat->m[2][0], m21 = mat->m[2][1], m22 = mat->m[2][2];

    // Cofactors of the first row give the determinant; a singular matrix
    // yields non-finite elements, which callers may test for.
    const double c00 = m11 * m22 - m12 * m21;
    const double c01 = m12 * m20 - m10 * m22;
    const double c02 = m10 * m21 - m11 * m20;
    const double det = m00 * c00 + m01 * c01 + m02 * c02;

    // This is the transposed cofactor matrix over the determinant, which is why the first-row
    // cofactors c00, c01 and c02 run down the first column.
    const double inv[3][3] = {
        { c00 / det, (m02 * m21 - m01 * m22) / det, (m01 * m12 - m02 * m11) / det },
        { c01 / det, (m00 * m22 - m02 * m20) / det, (m02 * m10 - m00 * m12) / det },
        { c02 / det, (m01 * m20 - m00 * m21) / det, (m00 * m11 - m01 * m10) / det },
    };
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            mat->m[i][j] = (float) inv[i][j];
    }
}

// Leaves the product a * b in a; the rmul variant computes the same product but stores it in b.
void qv_matrix3x3_mul(qv_matrix3x3 *a, const qv_matrix3x3 *b)
{
    *a = mul3(*a, *b);
}

void qv_matrix3x3_rmul(const qv_matrix3x3 *a, qv_matrix3x3 *b)
{
    *b = mul3(*a, *b);
}

void qv_transform3x3_apply(const qv_transform3x3 *t, float vec[3])
{
    qv_matrix3x3_apply(&t->mat, vec);
    for (int i = 0; i < 3; i++)
        vec[i] += t->c[i];
}

void qv_transform3x3_apply_rc(const qv_transform3x3 *t, qv_rect3df *rc)
{
    float v0[3] = { rc->x0, rc->y0, rc->z0 };
    float v1[3] = { rc->x1, rc->y1, rc->z1 };
    qv_transform3x3_apply(t, v0);
    qv_transform3x3_apply(t, v1);
    *rc = qv_rect3df{ v0[0], v0[1], v0[2], v1[0], v1[1], v1[2] };
}

// Scales the output of the transform, so the offset must grow along with the matrix.
void qv_transform3x3_scale(qv_transform3x3 *t, float scale)
{
    qv_matrix3x3_scale(&t->mat, scale);
    for (float &c : t->c)
        c *= scale;
}

void qv_transform3x3_invert(qv_transform3x3 *t)
{
    // From y = Mx + c follows x = M^-1 y - M^-1 c, so the matrix is inverted first and the old
    // offset then goes through the inverse. With M = 2 * identity and c = (6, 4, 2), the new
    // offset is (-3, -2, -1).
    qv_matrix3x3_invert(&t->mat);
    float c[3] = { t->c[0], t->c[1], t->c[2] };
    qv_matrix3x3_apply(&t->mat, c);
    for (int i = 0; i < 3; i++)
        t->c[i] = -c[i];
}

// ---------------------------------------------------------------------------
// 2x2 matrices and transforms

void qv_matrix2x2_apply(const qv_matrix2x2 *mat, float vec[2])
{
    const float x = vec[0], y = vec[1];
    vec[0] = mat->m[0][0] * x + mat->m[0][1] * y;
    vec[1] = mat->m[1][0] * x + mat->m[1][1] * y;
}

void qv_matrix2x2_apply_rc(const qv_matrix2x2 *mat, qv_rect2df *rc)
{
    float v0[2] = { rc->x0, rc->y0 };
    float v1[2] = { rc->x1, rc->y1 };
    qv_matrix2x2_apply(mat, v0);
    qv_matrix2x2_apply(mat, v1);
    *rc = qv_rect2df{ v0[0], v0[1], v1[0], v1[1] };
}

void qv_matrix2x2_scale(qv_matrix2x2 *mat, float scale)
{
    for (auto &row : mat->m) {
        for (float &e : row)
            e *= scale;
    }
}

void qv_matrix2x2_invert(qv_matrix2x2 *mat)
{
    // The four elements are copied out before the writes because the diagonal ones swap places.
    // Nothing checks for det 0, which gives non-finite elements.
    const float m00 = mat->m[0][0], m01 = mat->m[0][1];
    const float m10 = mat->m[1][0], m11 = mat->m[1][1];
    const float det = m00 * m11 - m01 * m10;
    mat->m[0][0] = m11 / det;
    mat->m[0][1] = -m01 / det;
    mat->m[1][0] = -m10 / det;
    mat->m[1][1] = m00 / det;
}

void qv_matrix2x2_mul(qv_matrix2x2 *a, const qv_matrix2x2 *b)
{
    *a = mul2(*a, *b);
}

void qv_matrix2x2_rmul(const qv_matrix2x2 *a, qv_matrix2x2 *b)
{
    *b = mul2(*a, *b);
}

qv_matrix2x2 qv_matrix2x2_rotation(float angle)
{
    // The angle is in radians. A positive one turns +x towards +y, which looks clockwise where y
    // points down.
    const float c = std::cos(angle), s = std::sin(angle);
    return qv_matrix2x2{ {
        { c, -s },
        { s, c },
    } };
}

void qv_transform2x2_apply(const qv_transform2x2 *t, float vec[2])
{
    qv_matrix2x2_apply(&t->mat, vec);
    vec[0] += t->c[0];
    vec[1] += t->c[1];
}

// Maps two opposite corners only; use qv_transform2x2_bounds when the enclosing box is needed
// under rotation or shear.
void qv_transform2x2_apply_rc(const qv_transform2x2 *t, qv_rect2df *rc)
{
    float v0[2] = { rc->x0, rc->y0 };
    float v1[2] = { rc->x1, rc->y1 };
    qv_transform2x2_apply(t, v0);
    qv_transform2x2_apply(t, v1);
    *rc = qv_rect2df{ v0[0], v0[1], v1[0], v1[1] };
}

void qv_transform2x2_scale(qv_transform2x2 *t, float scale)
{
    qv_matrix2x2_scale(&t->mat, scale);
    t->c[0] *= scale;
    t->c[1] *= scale;
}

void qv_transform2x2_invert(qv_transform2x2 *t)
{
    qv_matrix2x2_invert(&t->mat);
    float c[2] = { t->c[0], t->c[1] };
    qv_matrix2x2_apply(&t->mat, c);
    t->c[0] = -c[0];
    t->c[1] = -c[1];
}

// Afterwards a applies b first and then its former self; the rmul variant stores that same
// composition in b.
void qv_transform2x2_mul(qv_transform2x2 *a, const qv_transform2x2 *b)
{
    *a = compose2(*a, *b);
}

void qv_transform2x2_rmul(const qv_transform2x2 *a, qv_transform2x2 *b)
{
    *b = compose2(*a, *b);
}

// Tests all four corners because under rotation any of them can be extreme. The square from -1 to
// 1 turned by 45 degrees gives about -1.414 to 1.414 on both axes, where mapping two corners alone
// would give zero width.
qv_rect2df qv_transform2x2_bounds(const qv_transform2x2 *t, const qv_rect2df *rc)
{
    float corners[4][2] = {
        { rc->x0, rc->y0 },
        { rc->x0, rc->y1 },
        { rc->x1, rc->y0 },
        { rc->x1, rc->y1 },
    };
    qv_rect2df res;
    for (int i = 0; i < 4; i++) {
        qv_transform2x2_apply(t, corners[i]);
        const float x = corners[i][0], y = corners[i][1];
        // The first corner seeds the box, so res is never read uninitialised and the result comes
        // out ordered even for a flipped input.
        if (i == 0) {
            res = qv_rect2df{ x, y, x, y };
            continue;
        }
        res.x0 = std::min(res.x0, x);
        res.y0 = std::min(res.y0, y);
        res.x1 = std::max(res.x1, x);
        res.y1 = std::max(res.y1, y);
    }
    return res;
}

// ---------------------------------------------------------------------------
// Version

const char *qv_version(void)
{
    return QV_VERSION_TEXT;
}

int qv_fix_ver(void)
{
    return 0;
}
