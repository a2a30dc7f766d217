/* The deinterlacing stage: rebuilds a full frame from one field of an
 * interlaced frame, by weaving, line doubling, or the edge-directed spatial
 * and temporal predictor over the previous, current and next frames. */
#ifndef VOREROVEZ_SHADERS_DEINTERLACING_H
#define VOREROVEZ_SHADERS_DEINTERLACING_H

#include <stdbool.h>
#include <stdint.h>

#include <vorerovez/config.h>
#include <vorerovez/gpu.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

/* A field of an interlaced frame. Like the GPU enumerations, these are int
 * sized, so a value outside the enumerators (which the stage refuses) is
 * still a valid value of the type. */
typedef enum qv_field QV_GPU_ENUM_INT {
    QV_FIELD_NONE = 0,   /* a progressive frame, or no field chosen */
    QV_FIELD_TOP = 1,    /* the even lines (0, 2, 4, ...) */
    QV_FIELD_BOTTOM = 2, /* the odd lines */
} qv_field;

/* The texture of one interlaced frame. */
typedef struct qv_field_pair {
    qv_tex top; /* both fields interleaved in one texture; default NULL */
} qv_field_pair;

typedef struct qv_deinterlace_source {
    /* The previous, current and next frames. `cur.top` is required;
     * `prev.top` and `next.top` may be NULL (or `cur.top`), in which case
     * the current frame stands in for them. Default: all NULL. */
    qv_field_pair prev, cur, next;
    /* Which field of `cur` to show; QV_FIELD_NONE (the default) copies the
     * frame. */
    qv_field field;
    /* The field that comes first in time in each frame; default
     * QV_FIELD_NONE, which means top. */
    qv_field first_field;
    /* Components to produce, one bit each (bit 0: the first); the others
     * stay 0 (alpha 1). Default 0: all. */
    uint8_t component_mask;
} qv_deinterlace_source;

typedef enum qv_deinterlace_algorithm QV_GPU_ENUM_INT {
    QV_DEINTERLACE_WEAVE = 0, /* keep the frame's lines as stored */
    QV_DEINTERLACE_BOB = 1,   /* double the lines of the shown field */
    QV_DEINTERLACE_YADIF = 2, /* edge-directed spatial and temporal predictor */
} qv_deinterlace_algorithm;

typedef struct qv_deinterlace_params {
    qv_deinterlace_algorithm algo; /* default QV_DEINTERLACE_YADIF */
    /* Skip the yadif predictor's spatial interlacing check; default false. */
    bool skip_spatial_check;
} qv_deinterlace_params;

/* {QV_DEINTERLACE_YADIF, false} */
QV_API extern const qv_deinterlace_params qv_deinterlace_default_params;

/* Appends a colour stage of the size of `src->cur.top`; NULL params mean
 * qv_deinterlace_default_params. Failures (a NULL source or current frame,
 * an empty component mask, a texture that cannot be bound, an unknown
 * algorithm or field, neighbouring frames of another size) fail the shader
 * with a log line. */
QV_API void qv_shader_deinterlace(qv_shader sh, const qv_deinterlace_source *src,
                                  const qv_deinterlace_params *params);

QV_API_END

#endif /* VOREROVEZ_SHADERS_DEINTERLACING_H */
