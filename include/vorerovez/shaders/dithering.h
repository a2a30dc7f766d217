/* Dithering of a colour shader's output before it is quantised to a target
 * of lower precision, and error diffusion of a whole texture in one compute
 * pass. */
#ifndef VOREROVEZ_SHADERS_DITHERING_H
#define VOREROVEZ_SHADERS_DITHERING_H

#include <stdbool.h>
#include <stddef.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/config.h>
#include <vorerovez/dither.h>
#include <vorerovez/gpu.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

/* Where the threshold of each pixel comes from. In C++ the type has the
 * range of an int (QV_GPU_ENUM_INT), so that a value outside the enumerators
 * is a valid value that the stage refuses. */
typedef enum qv_dither_method QV_GPU_ENUM_INT {
    QV_DITHER_BLUE_NOISE = 0,    /* blue-noise matrix in a lookup table */
    QV_DITHER_ORDERED_LUT = 1,   /* ordered (Bayer) matrix in a lookup table */
    QV_DITHER_ORDERED_FIXED = 2, /* 16 x 16 ordered pattern computed in GLSL */
    QV_DITHER_WHITE_NOISE = 3,   /* per-pixel pseudo-random noise */
} qv_dither_method;

typedef struct qv_dither_params {
    /* Default QV_DITHER_BLUE_NOISE. */
    qv_dither_method method;
    /* log2 of the matrix side for the two lookup-table methods; 0 means a
     * side of 64; values outside 0 .. 8 fail the shader. Default 6. */
    int lut_size;
    /* Rotate or mirror the pattern every frame. Default false. */
    bool temporal;
    /* Transfer function of the values being dithered, used at depths of 4
     * bits or less to pick between the two neighbouring levels in linear
     * light. Default QV_COLOR_TRANSFER_UNKNOWN (plain quantisation). */
    qv_color_transfer transfer;
} qv_dither_params;

/* {QV_DITHER_BLUE_NOISE, 6, false, QV_COLOR_TRANSFER_UNKNOWN} */
QV_API extern const qv_dither_params qv_dither_default_params;

/* Appends dithering of `color` to `new_depth` bits (1 .. 256) to a colour
 * shader. `dither_state` is the caller's shader object that keeps the matrix
 * of the lookup-table methods between frames; without one those methods fall
 * back to the fixed pattern with a warning. NULL params mean
 * qv_dither_default_params. A depth outside 1 .. 256 logs a warning and
 * leaves the shader unchanged; a bad `lut_size` or method fails it. Depths of
 * 64 bits and more quantise with a scale of 2^64 - 1. */
QV_API void qv_shader_dither(qv_shader sh, int new_depth, qv_shader_obj *dither_state,
                             const qv_dither_params *params);

typedef struct qv_error_diffusion_params {
    /* The image to quantise; sampleable (required). Default NULL. */
    qv_tex input_tex;
    /* Receives the result; storable, of the input's size (required).
     * Default NULL. */
    qv_tex output_tex;
    /* Bits per component of the result, 1 .. 256; depths of 31 bits and
     * more quantise with 2^31 - 1 levels. Default 0 (invalid). */
    int new_depth;
    /* Default NULL: qv_error_diffusion_sierra_lite. */
    const struct qv_error_diffusion_kernel *kernel;
} qv_error_diffusion_params;

/* Bytes of shared memory qv_shader_error_diffusion needs for an image of
 * `height` rows: (height + 2) * (rightmost shifted column + 1) * 4. A NULL
 * kernel means qv_error_diffusion_sierra_lite. 0 for a kernel that cannot
 * be run (a negative shift, a divisor below 1, a weight outside 0 ..
 * divisor, or a non-zero weight whose shifted column dx + y * shift is not
 * positive) or a negative height. */
QV_API size_t qv_error_diffusion_shmem_req(const struct qv_error_diffusion_kernel *kernel,
                                           int height);

/* Builds a compute shader, without input or output signature, that reads
 * `input_tex` and writes its error-diffused quantisation to `output_tex`.
 * False, after a log line, when the parameters are unusable or the GPU
 * cannot run it (the caller then dithers instead). */
QV_API bool qv_shader_error_diffusion(qv_shader sh, const qv_error_diffusion_params *params);

QV_API_END

#endif /* VOREROVEZ_SHADERS_DITHERING_H */
