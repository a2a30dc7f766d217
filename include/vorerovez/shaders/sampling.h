/* Sampling stages: read a source image (a bound texture or a sampler the
 * shader receives as its argument) and produce the vec4 `color`, directly,
 * with nearest, bilinear or fast bicubic filtering, by oversampling,
 * debanded with optional grain, or scaled by a polar or separable filter. */
#ifndef VOREROVEZ_SHADERS_SAMPLING_H
#define VOREROVEZ_SHADERS_SAMPLING_H

#include <stdbool.h>
#include <stdint.h>

#include <vorerovez/common.h>
#include <vorerovez/config.h>
#include <vorerovez/filters.h>
#include <vorerovez/gpu.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

/* The source of a sampling stage, owned by the caller and only read. With
 * `tex` set the stage binds the texture and the shader takes no input;
 * without it the shader takes a sampler argument described by `tex_w`,
 * `tex_h`, `format`, `sampler` and `mode`. Every field defaults to 0. */
typedef struct qv_sample_src {
    qv_tex tex;         /* a 2-D sampleable texture; default NULL (described sampler) */
    qv_rect2df rect;    /* region of `tex` in texels, may be flipped; a width or height
                         * of 0 means the texture's full width or height; default all 0 */
    qv_tex_address_mode address_mode; /* addressing of `tex`; default CLAMP */
    int tex_w, tex_h;   /* size behind the sampler without `tex` (both required then) */
    qv_fmt_type format; /* component type of that sampler (required without `tex`) */
    qv_sampler_type sampler;  /* its sampler type; default QV_SAMPLER_NORMAL */
    qv_tex_sample_mode mode;  /* its sample mode; default NEAREST */
    float region_w, region_h; /* sampled region without `tex`; 0 means tex_w or tex_h */
    int components;           /* leading components produced when component_mask is 0;
                               * default 0: four */
    uint8_t component_mask;   /* bit 0 red ... bit 3 alpha; default 0: `components` decides */
    int new_w, new_h;         /* output size; default 0: the rounded absolute region size */
    float scale;              /* factor on the result; default 0: 1 */
} qv_sample_src;

typedef struct qv_deband_params {
    int iterations;          /* passes of the filter; default 1 (0: none) */
    float threshold;         /* cut-off of what counts as banding; default 4.0 */
    float radius;            /* sampling distance per pass in texels; default 16.0 */
    float grain;             /* amount of added noise; default 6.0 (0: none) */
    float grain_neutral[3];  /* colour at which the grain fades out; default {0, 0, 0} */
} qv_deband_params;

/* {1, 4.0, 16.0, 6.0, {0, 0, 0}} */
QV_API extern const qv_deband_params qv_deband_default_params;

/* Each sampler returns false when the source cannot be sampled as asked (a
 * NULL or invalid source, linear filtering on a format without it, a
 * described sampler with another sample mode, a refused signature); the
 * shader's failed flag is set then, with a log line. */

/* One lookup of the source at the output position, times `scale`. */
QV_API bool qv_shader_sample_direct(qv_shader sh, const qv_sample_src *src);
/* The same with nearest filtering. */
QV_API bool qv_shader_sample_nearest(qv_shader sh, const qv_sample_src *src);
/* The same with linear filtering, which the format must offer. */
QV_API bool qv_shader_sample_bilinear(qv_shader sh, const qv_sample_src *src);
/* Fast cubic B-spline from four linear lookups. */
QV_API bool qv_shader_sample_bicubic(qv_shader sh, const qv_sample_src *src);
/* Nearest sampling with edges blended over a band that follows the scaling
 * ratio; blend weights within `threshold` (at most 0.5; 0: none) of 0 or 1
 * snap to it. */
QV_API bool qv_shader_sample_oversample(qv_shader sh, const qv_sample_src *src,
                                        float threshold);

/* Debanding at the source's size with optional grain; NULL params mean
 * qv_deband_default_params. A failure shows as the shader's failed flag. */
QV_API void qv_shader_deband(qv_shader sh, const qv_sample_src *src,
                             const qv_deband_params *params);

/* A filter-based scaler: the filter and how its weight table is built and
 * kept. Every field defaults to 0 unless its comment says otherwise. */
typedef struct qv_sample_filter_params {
    qv_filter_config filter; /* by value; separable for the separable scaler */
    int lut_entries;         /* weight-table resolution; default 0: 64 */
    float cutoff;            /* radial filters only: weight magnitude that ends
                              * the disc; default 0: 0.001 */
    float antiring;          /* separable only: anti-ringing strength 0 to 1;
                              * default 0 (0 or less: off) */
    bool no_compute;         /* radial filters only: never use compute; default false */
    bool no_widening;        /* do not widen the filter when shrinking; default false */
    qv_shader_obj *lut;      /* where the scaler keeps its tables between calls
                              * (required); the caller destroys the handle with
                              * qv_shader_obj_destroy */
} qv_sample_filter_params;

/* An elliptical weighted average of a radial filter over the disc of texels
 * around each output pixel, by texture gathers or, where the GPU allows, a
 * compute shader that loads a shared tile. False, with the failed flag set,
 * when the filter is not radial or has no usable kernel, the table cannot be
 * made, or the disc is too large for the fragment path. */
QV_API bool qv_shader_sample_polar(qv_shader sh, const qv_sample_src *src,
                                   const qv_sample_filter_params *params);

/* One pass of a separable filter, along the one axis whose ratio is not 1
 * (vertical when neither is scaled); one `lut` handle keeps the tables of
 * both passes of a two-pass resize. Needs a shader built for a GPU. False,
 * with the failed flag set, when the filter is radial or missing, the
 * source is scaled along both axes, or the table cannot be made. */
QV_API bool qv_shader_sample_ortho2(qv_shader sh, const qv_sample_src *src,
                                    const qv_sample_filter_params *params);

QV_API_END

#endif /* VOREROVEZ_SHADERS_SAMPLING_H */
