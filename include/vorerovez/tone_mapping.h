/* Tone mapping: curves that compress (or expand) the luminance range of a
 * source into that of a target, the rules that complete their parameters, and
 * the 1-D tables of mapped luminances built from them. Host-side, no GPU. */
#ifndef VOREROVEZ_TONE_MAPPING_H
#define VOREROVEZ_TONE_MAPPING_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/config.h>

QV_API_BEGIN

struct qv_tone_map_params;

/* One tone curve. Read-only data; the presets below are the library's own, a
 * host may define more. */
typedef struct qv_tone_map_function {
    /* Short identifier, e.g. "bt2390". Default NULL. */
    const char *name;
    /* Human-readable description. Default NULL. */
    const char *description;
    /* Name of the tunable parameter; NULL (the default) when there is none. */
    const char *param_desc;
    /* Range and default of the parameter. Default 0, 0, 0. */
    float param_min;
    float param_def;
    float param_max;
    /* The unit every luminance the curve receives and returns is in.
     * Default QV_HDR_NORM. */
    qv_hdr_scaling scaling;
    /* Maps the params' lut_size values in place. The params are the working
     * copy: every luminance in `scaling`, the parameter resolved and clamped,
     * and a non-degenerate input and output range. Default NULL: the values
     * stay as they are (like "clip"). */
    void (*map)(float *lut, const struct qv_tone_map_params *params);
    /* The same for expansion (the target peak above the source peak).
     * Default NULL: the curve only compresses, and a brighter target is
     * treated as one as bright as the source. */
    void (*map_inverse)(float *lut, const struct qv_tone_map_params *params);
} qv_tone_map_function;

/* What to map from and to. There is no default object: zero-initialise, then
 * fill in. Luminances that are negative or NaN count as 0, an infinite one
 * as the largest float. */
typedef struct qv_tone_map_params {
    /* The curve. Default NULL: "clip". */
    const qv_tone_map_function *function;
    /* The curve's parameter. Default 0: the curve's own default. Values
     * outside the curve's range are clamped into it. */
    float param;
    /* Units of the input and of the output values. Default QV_HDR_NORM. */
    qv_hdr_scaling input_scaling;
    qv_hdr_scaling output_scaling;
    /* Number of table entries. Default 0 (nothing is written). */
    size_t lut_size;
    /* Source black, peak and average, in input_scaling. Default 0, 0, 0
     * (an average of 0 is unknown). */
    float input_min;
    float input_max;
    float input_avg;
    /* Target black and peak, in output_scaling. Default 0, 0. */
    float output_min;
    float output_max;
    /* The source's dynamic metadata; its tone-curve anchors drive
     * "st2094-40". Default all 0. */
    qv_hdr_metadata hdr;
} qv_tone_map_params;

/* The presets. */
QV_API extern const qv_tone_map_function qv_tone_map_auto;      /* "auto", resolved by inference */
QV_API extern const qv_tone_map_function qv_tone_map_clip;      /* "clip" */
QV_API extern const qv_tone_map_function qv_tone_map_st2094_40; /* "st2094-40" */
QV_API extern const qv_tone_map_function qv_tone_map_st2094_10; /* "st2094-10" */
QV_API extern const qv_tone_map_function qv_tone_map_bt2390;    /* "bt2390" */
QV_API extern const qv_tone_map_function qv_tone_map_bt2446a;   /* "bt2446a" */
QV_API extern const qv_tone_map_function qv_tone_map_spline;    /* "spline" */
QV_API extern const qv_tone_map_function qv_tone_map_reinhard;  /* "reinhard" */
QV_API extern const qv_tone_map_function qv_tone_map_mobius;    /* "mobius" */
QV_API extern const qv_tone_map_function qv_tone_map_hable;     /* "hable" */
QV_API extern const qv_tone_map_function qv_tone_map_gamma;     /* "gamma" */
QV_API extern const qv_tone_map_function qv_tone_map_linear;    /* "linear" */

/* The twelve presets in the order above, followed by NULL. */
QV_API extern const qv_tone_map_function *const qv_tone_map_functions[];
/* 12: the number of entries of qv_tone_map_functions before the NULL. */
QV_API extern const int qv_num_tone_map_functions;

/* The preset called `name`; NULL for NULL or an unknown name. */
QV_API const qv_tone_map_function *qv_find_tone_map_function(const char *name);

/* Same function pointer; param, both scalings, lut_size and the five
 * luminances equal (floats compared with ==, so NaN never is); metadata equal
 * by qv_hdr_metadata_equal. */
QV_API bool qv_tone_map_params_equal(const qv_tone_map_params *a, const qv_tone_map_params *b);

/* True when tone mapping would change nothing: the blacks agree and the
 * target peak is not below the source peak, nor (for "auto" or a curve that
 * can expand) more than 0.01 cd/m2 above it. A NULL function is answered as
 * "clip"; NULL params are a no-op. */
QV_API bool qv_tone_map_params_noop(const qv_tone_map_params *params);

/* Completes params in place: a NULL function becomes "clip", "auto" is
 * resolved to a curve, a param of 0 takes the curve's default and the param
 * is clamped into the curve's range. Returns the function it settled on
 * (NULL for NULL params). */
QV_API const qv_tone_map_function *qv_tone_map_params_infer(qv_tone_map_params *params);

/* Writes lut_size floats to `out`: entry i is the mapping, in output_scaling,
 * of the input luminance i / (lut_size - 1) of the way from input_min to
 * input_max. Every entry lies in the target range and is finite; a degenerate
 * range (an empty or inverted input or output range) maps like "clip". A
 * single entry maps input_min. NULL arguments write nothing. */
QV_API void qv_tone_map_generate(float *out, const qv_tone_map_params *params);

/* Maps one luminance (in input_scaling, clamped to the source range) and
 * returns it in output_scaling, as qv_tone_map_generate maps its entries.
 * NULL params return x unchanged. */
QV_API float qv_tone_map_sample(float x, const qv_tone_map_params *params);

/* Dolby Vision RPU parsing is not supported: this leaves `out` untouched and
 * reads nothing. */
QV_API void qv_hdr_metadata_from_dovi_rpu(qv_hdr_metadata *out, const uint8_t *buf, size_t size);

QV_API_END

#endif /* VOREROVEZ_TONE_MAPPING_H */
