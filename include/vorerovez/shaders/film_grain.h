/* Film-grain synthesis: the grain data a stream carries (AV1 film grain
 * parameters or H.274 film grain characteristics), the request for one plane,
 * and the stage that produces the plane's texture with grain added. */
#ifndef VOREROVEZ_SHADERS_FILM_GRAIN_H
#define VOREROVEZ_SHADERS_FILM_GRAIN_H

#include <stdbool.h>
#include <stdint.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/config.h>
#include <vorerovez/gpu.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

/* The colour channel a texture component carries: 0, 1, 2 are the three
 * channels of the colour system (Y, Cb, Cr for YCbCr-like systems; R, G, B
 * for RGB; X, Y, Z for XYZ), 3 is alpha, -1 an unused component. */
enum qv_channel {
    QV_CHANNEL_NONE = -1,
    QV_CHANNEL_Y = 0,
    QV_CHANNEL_CB = 1,
    QV_CHANNEL_CR = 2,
    QV_CHANNEL_A = 3,
};

/* In C++ the type has the range of an int (QV_GPU_ENUM_INT), so that any
 * value a host stores is a valid value of it; unknown ones mean no grain. */
typedef enum qv_film_grain_type QV_GPU_ENUM_INT {
    QV_FILM_GRAIN_NONE = 0, /* no grain */
    QV_FILM_GRAIN_AV1 = 1,  /* AV1 film grain parameters */
    QV_FILM_GRAIN_H274 = 2, /* H.274 film grain characteristics */
} qv_film_grain_type;

/* The AV1 film grain syntax elements; every field defaults to 0 (false). */
typedef struct qv_av1_grain_data {
    int num_points_y;               /* luma scaling points, 0..14 */
    uint8_t points_y[14][2];        /* (x, y), x strictly increasing */
    bool chroma_scaling_from_luma;  /* chroma uses the luma scaling function */
    int num_points_uv[2];           /* Cb, Cr scaling points, 0..10 */
    uint8_t points_uv[2][10][2];    /* Cb, Cr scaling points (x, y) */
    int scaling_shift;              /* 8..11 */
    int ar_coeff_lag;               /* auto-regression lag, 0..3 */
    int8_t ar_coeffs_y[24];         /* luma auto-regression coefficients */
    int8_t ar_coeffs_uv[2][25];     /* Cb, Cr coefficients, the last for luma */
    int ar_coeff_shift;             /* 6..9 */
    int grain_scale_shift;          /* 0..3 */
    int8_t uv_mult[2];              /* weight of the chroma value (/64) */
    int8_t uv_mult_luma[2];         /* weight of the average luma (/64) */
    int16_t uv_offset[2];           /* chroma scaling offset, 8-bit units */
    bool overlap;                   /* blend grain across block edges */
} qv_av1_grain_data;

/* The H.274 film grain characteristics (frequency-filtering model). Indices
 * [3] are per colour channel. Every field defaults to 0 (false, NULL). */
typedef struct qv_h274_grain_data {
    int model_id;                          /* only 0 produces grain */
    int blending_mode_id;                  /* carried; grain is always added */
    int log2_scale_factor;                 /* grain scale 2^-(value + 6) */
    bool component_model_present[3];       /* grain is described for the channel */
    uint16_t num_intensity_intervals[3];   /* intervals per channel, at most 256 */
    uint8_t num_model_values[3];           /* model values per interval (1..3 read) */
    /* Arrays of num_intensity_intervals entries (8-bit intensities). */
    const uint8_t *intensity_interval_lower_bound[3];
    const uint8_t *intensity_interval_upper_bound[3];
    /* One group of six values per interval: [0] intensity 0..32767,
     * [1] horizontal and [2] vertical cut-off frequency, [3]..[5] unused. */
    const int16_t (*comp_model_value[3])[6];
} qv_h274_grain_data;

/* The grain data a frame carries, filled by the host. */
typedef struct qv_film_grain_data {
    qv_film_grain_type type; /* default QV_FILM_GRAIN_NONE */
    /* AV1 uses the low 16 bits, H.274 the low 32 bits. Default 0. */
    uint64_t seed;
    union {
        qv_av1_grain_data av1;
        qv_h274_grain_data h274;
    } params; /* by type; default all 0 */
} qv_film_grain_data;

/* The request for one plane. */
typedef struct qv_film_grain_params {
    qv_film_grain_data data; /* by value */
    /* The plane's sampleable texture; its size is the output size. Required. */
    qv_tex tex;
    /* The plane's colour representation (required). The stage normalises it
     * in place so that it describes the values the shader produces. */
    qv_color_repr *repr;
    int components;  /* components of `tex` in use, 1..4 */
    int channels[4]; /* the qv_channel each component carries */
    /* The luma channel at full resolution, or NULL; it also tells the
     * subsampling. Required for a plane with chroma but no luma (AV1). */
    qv_tex luma_tex;
    int luma_comp; /* the component of luma_tex holding luma; default 0 */
} qv_film_grain_params;

/* Whether qv_shader_film_grain would change the plane; false for NULL
 * params, a NULL repr and an unknown grain type. */
QV_API bool qv_needs_film_grain(const qv_film_grain_params *params);

/* Appends to `sh` (which must not take an input) the GLSL that produces the
 * plane with grain added, at the size of `tex`. `grain_state` is the
 * caller's shader object that keeps tables between frames. On failure
 * (with a log line) the shader is marked failed and false returned. */
QV_API bool qv_shader_film_grain(qv_shader sh, qv_shader_obj *grain_state,
                                 const qv_film_grain_params *params);

QV_API_END

#endif /* VOREROVEZ_SHADERS_FILM_GRAIN_H */
