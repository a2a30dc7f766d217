/* Geometry value types (rectangles, matrices, affine transforms) and the
 * library's version query. Nothing here allocates. */
#ifndef VOREROVEZ_COMMON_H
#define VOREROVEZ_COMMON_H

#include <vorerovez/config.h>

QV_API_BEGIN

/* Rectangles may be flipped (x1 < x0 or y1 < y0); normalising removes that.
 * Every coordinate defaults to 0 (an empty rectangle at the origin). */
typedef struct qv_rect2d { int x0, y0, x1, y1; } qv_rect2d;
typedef struct qv_rect3d { int x0, y0, z0, x1, y1, z1; } qv_rect3d;
typedef struct qv_rect2df { float x0, y0, x1, y1; } qv_rect2df;
typedef struct qv_rect3df { float x0, y0, z0, x1, y1, z1; } qv_rect3df;

#define qv_rect_w(r) ((r).x1 - (r).x0)
#define qv_rect_h(r) ((r).y1 - (r).y0)
#define qv_rect_d(r) ((r).z1 - (r).z0)

QV_API void qv_rect2d_normalize(qv_rect2d *rc);
QV_API void qv_rect3d_normalize(qv_rect3d *rc);
QV_API void qv_rect2df_normalize(qv_rect2df *rc);
QV_API void qv_rect3df_normalize(qv_rect3df *rc);

/* Each coordinate rounded to the nearest integer, halves away from zero. */
QV_API qv_rect2d qv_rect2df_round(const qv_rect2df *rc);
QV_API qv_rect3d qv_rect3df_round(const qv_rect3df *rc);

/* abs(width / height); 0 for a height of exactly 0. */
QV_API float qv_rect2df_aspect(const qv_rect2df *rc);

/* Pan-and-scan fit to `aspect`: panscan 0 shrinks one axis (bars), 1 enlarges
 * the other (edges cut). A NaN, infinite or negative aspect changes nothing. */
QV_API void qv_rect2df_aspect_set(qv_rect2df *rc, float aspect, float panscan);

/* Fits `rc` to the aspect of `src`, or shows `src` at its own size when it
 * fits inside. An `rc` without area, or a `src` with NaN coordinates,
 * changes nothing. */
QV_API void qv_rect2df_aspect_fit(qv_rect2df *rc, const qv_rect2df *src, float panscan);

/* Scales around the centre. */
QV_API void qv_rect2df_stretch(qv_rect2df *rc, float stretch_x, float stretch_y);

/* Moves both corners; the offset follows a flipped axis. */
QV_API void qv_rect2df_offset(qv_rect2df *rc, float offset_x, float offset_y);

/* Quarter turns; every function takes the value modulo 4. */
typedef int qv_rotation;
enum {
    QV_ROTATION_0 = 0,
    QV_ROTATION_90 = 1,
    QV_ROTATION_180 = 2,
    QV_ROTATION_270 = 3,
};

QV_API void qv_rect2df_rotate(qv_rect2df *rc, qv_rotation rot);

/* Row-major (m[i][j] is row i, column j), applied to column vectors. Every
 * element defaults to 0; the identities below are the usual starting point. */
typedef struct qv_matrix3x3 { float m[3][3]; } qv_matrix3x3;
typedef struct qv_matrix2x2 { float m[2][2]; } qv_matrix2x2;

/* Maps v to mat * v + c. mat and c default to all 0. */
typedef struct qv_transform3x3 { qv_matrix3x3 mat; float c[3]; } qv_transform3x3;
typedef struct qv_transform2x2 { qv_matrix2x2 mat; float c[2]; } qv_transform2x2;

QV_API extern const qv_matrix3x3 qv_matrix3x3_identity;
QV_API extern const qv_matrix2x2 qv_matrix2x2_identity;
QV_API extern const qv_transform3x3 qv_transform3x3_identity;
QV_API extern const qv_transform2x2 qv_transform2x2_identity;

QV_API void qv_matrix3x3_apply(const qv_matrix3x3 *mat, float vec[3]);
QV_API void qv_matrix3x3_apply_rc(const qv_matrix3x3 *mat, qv_rect3df *rc);
QV_API void qv_matrix3x3_scale(qv_matrix3x3 *mat, float scale);
QV_API void qv_matrix3x3_invert(qv_matrix3x3 *mat);
/* a := a * b */
QV_API void qv_matrix3x3_mul(qv_matrix3x3 *a, const qv_matrix3x3 *b);
/* b := a * b */
QV_API void qv_matrix3x3_rmul(const qv_matrix3x3 *a, qv_matrix3x3 *b);

QV_API void qv_transform3x3_apply(const qv_transform3x3 *t, float vec[3]);
QV_API void qv_transform3x3_apply_rc(const qv_transform3x3 *t, qv_rect3df *rc);
QV_API void qv_transform3x3_scale(qv_transform3x3 *t, float scale);
QV_API void qv_transform3x3_invert(qv_transform3x3 *t);

QV_API void qv_matrix2x2_apply(const qv_matrix2x2 *mat, float vec[2]);
QV_API void qv_matrix2x2_apply_rc(const qv_matrix2x2 *mat, qv_rect2df *rc);
QV_API void qv_matrix2x2_scale(qv_matrix2x2 *mat, float scale);
QV_API void qv_matrix2x2_invert(qv_matrix2x2 *mat);
QV_API void qv_matrix2x2_mul(qv_matrix2x2 *a, const qv_matrix2x2 *b);
QV_API void qv_matrix2x2_rmul(const qv_matrix2x2 *a, qv_matrix2x2 *b);
/* (cos a, -sin a; sin a, cos a), angle in radians. */
QV_API qv_matrix2x2 qv_matrix2x2_rotation(float angle);

QV_API void qv_transform2x2_apply(const qv_transform2x2 *t, float vec[2]);
QV_API void qv_transform2x2_apply_rc(const qv_transform2x2 *t, qv_rect2df *rc);
QV_API void qv_transform2x2_scale(qv_transform2x2 *t, float scale);
QV_API void qv_transform2x2_invert(qv_transform2x2 *t);
/* a := a o b (b applied first) */
QV_API void qv_transform2x2_mul(qv_transform2x2 *a, const qv_transform2x2 *b);
/* b := a o b */
QV_API void qv_transform2x2_rmul(const qv_transform2x2 *a, qv_transform2x2 *b);
/* Axis-aligned bounds of the four transformed corners. */
QV_API qv_rect2df qv_transform2x2_bounds(const qv_transform2x2 *t, const qv_rect2df *rc);

/* The library's build version text. */
QV_API const char *qv_version(void);
/* Always 0. */
QV_API int qv_fix_ver(void);

QV_API_END

#endif /* VOREROVEZ_COMMON_H */
