/* Resampling filters as plain data (weight curves and the filter
 * configurations built from them) and the weight tables made from them. */
#ifndef VOREROVEZ_FILTERS_H
#define VOREROVEZ_FILTERS_H

#include <stdbool.h>

#include <vorerovez/config.h>
#include <vorerovez/log.h>

QV_API_BEGIN

/* One weight curve with its natural support. Read-only data; a host may make
 * its own, or a copy of a preset with other `params` (where tunable) or
 * another `radius` (where resizable). */
typedef struct qv_filter_function {
    /* The curve stays meaningful with another radius. Default false. */
    bool resizable;
    /* Whether params[0] / params[1] mean something and may be changed.
     * Default false, false. */
    bool tunable[2];
    /* The curve at distance x, for 0 <= x <= radius (never negative); the
     * function object itself is passed as `k`. Required. */
    double (*weight)(const struct qv_filter_function *k, double x);
    /* Support of the curve, positive. Required. */
    float radius;
    /* Tunable parameters. Default 0, 0. */
    float params[2];
    /* Name of the curve. Default NULL. */
    const char *name;
} qv_filter_function;

/* A filter: a kernel, an optional window and three shaping controls. */
typedef struct qv_filter_config {
    /* The weight curve. Required for weight generation. */
    const struct qv_filter_function *kernel;
    /* Multiplies the kernel, stretched so that its radius coincides with the
     * kernel's; sees the distance before blur and taper. Default NULL. */
    const struct qv_filter_function *window;
    /* 0..1: negative weights are multiplied by 1 - clamp (1 removes the
     * negative lobes). Default 0. */
    float clamp;
    /* Above 0: the kernel is evaluated at x / blur (above 1 widens it).
     * Default 0 (no blur). */
    float blur;
    /* Flat top: kernel distances up to `taper` count as 0 and the rest of
     * the kernel is compressed into what is left of the radius. Default 0. */
    float taper;
    /* Radial (two-dimensional) filter instead of a separable one.
     * Default false. */
    bool polar;
    /* Name of the filter. Default NULL. */
    const char *name;
} qv_filter_config;

/* The exported weight curves. */
QV_API extern const struct qv_filter_function qv_filter_function_box;
QV_API extern const struct qv_filter_function qv_filter_function_triangle;
QV_API extern const struct qv_filter_function qv_filter_function_cosine;
QV_API extern const struct qv_filter_function qv_filter_function_hann;
QV_API extern const struct qv_filter_function qv_filter_function_hamming;
QV_API extern const struct qv_filter_function qv_filter_function_welch;
QV_API extern const struct qv_filter_function qv_filter_function_kaiser;
QV_API extern const struct qv_filter_function qv_filter_function_blackman;
QV_API extern const struct qv_filter_function qv_filter_function_bohman;
QV_API extern const struct qv_filter_function qv_filter_function_gaussian;
QV_API extern const struct qv_filter_function qv_filter_function_quadratic;
QV_API extern const struct qv_filter_function qv_filter_function_sinc;
QV_API extern const struct qv_filter_function qv_filter_function_jinc;
QV_API extern const struct qv_filter_function qv_filter_function_sphinx;
QV_API extern const struct qv_filter_function qv_filter_function_bcspline;
QV_API extern const struct qv_filter_function qv_filter_function_catmull_rom;
QV_API extern const struct qv_filter_function qv_filter_function_mitchell;
QV_API extern const struct qv_filter_function qv_filter_function_robidoux;
QV_API extern const struct qv_filter_function qv_filter_function_robidouxsharp;
QV_API extern const struct qv_filter_function qv_filter_function_bicubic;
QV_API extern const struct qv_filter_function qv_filter_function_spline16;
QV_API extern const struct qv_filter_function qv_filter_function_spline36;
QV_API extern const struct qv_filter_function qv_filter_function_spline64;

/* A row of qv_filter_function_presets. */
typedef struct qv_filter_function_preset {
    /* Name to look the curve up by. Default NULL (ends the list). */
    const char *name;
    /* The curve; NULL for "none". Default NULL. */
    const struct qv_filter_function *function;
} qv_filter_function_preset;

/* Every curve by name, with aliases ("dirichlet", "hanning", "quadric",
 * "hermite"), first "none"; ended by a row whose name is NULL. */
QV_API extern const struct qv_filter_function_preset qv_filter_function_presets[];
QV_API extern const int qv_num_filter_function_presets;

/* The exported filter configurations. */
QV_API extern const struct qv_filter_config qv_filter_spline16;
QV_API extern const struct qv_filter_config qv_filter_spline36;
QV_API extern const struct qv_filter_config qv_filter_spline64;
QV_API extern const struct qv_filter_config qv_filter_nearest;
QV_API extern const struct qv_filter_config qv_filter_bilinear;
QV_API extern const struct qv_filter_config qv_filter_gaussian;
QV_API extern const struct qv_filter_config qv_filter_sinc;
QV_API extern const struct qv_filter_config qv_filter_lanczos;
QV_API extern const struct qv_filter_config qv_filter_ginseng;
QV_API extern const struct qv_filter_config qv_filter_ewa_jinc;
QV_API extern const struct qv_filter_config qv_filter_ewa_lanczos;
QV_API extern const struct qv_filter_config qv_filter_ewa_ginseng;
QV_API extern const struct qv_filter_config qv_filter_ewa_hann;
QV_API extern const struct qv_filter_config qv_filter_bicubic;
QV_API extern const struct qv_filter_config qv_filter_catmull_rom;
QV_API extern const struct qv_filter_config qv_filter_mitchell;
QV_API extern const struct qv_filter_config qv_filter_mitchell_clamp;
QV_API extern const struct qv_filter_config qv_filter_robidoux;
QV_API extern const struct qv_filter_config qv_filter_robidouxsharp;
QV_API extern const struct qv_filter_config qv_filter_ewa_robidoux;
QV_API extern const struct qv_filter_config qv_filter_ewa_robidouxsharp;

/* A row of qv_filter_presets. */
typedef struct qv_filter_preset {
    /* Name to look the filter up by. Default NULL (ends the list). */
    const char *name;
    /* The filter; NULL for "none" (the GPU's built-in sampling).
     * Default NULL. */
    const struct qv_filter_config *filter;
    /* Human-readable name; NULL on alias rows. Default NULL. */
    const char *description;
} qv_filter_preset;

/* Every configuration by name, first "none", then two aliases ("triangle",
 * "ewa_hanning"); ended by a row whose name is NULL. */
QV_API extern const struct qv_filter_preset qv_filter_presets[];
QV_API extern const int qv_num_filter_presets;

/* The first row whose name equals `name` byte for byte; NULL for a NULL or
 * unknown name. */
QV_API const struct qv_filter_function_preset *qv_find_filter_function_preset(const char *name);
QV_API const struct qv_filter_preset *qv_find_filter_preset(const char *name);

/* Equal curves: same callback, resizable flag, radius and tunable flags, and
 * equal params where tunable. Names are not compared. A NULL argument equals
 * only the same pointer. */
QV_API bool qv_filter_function_eq(const struct qv_filter_function *a,
                                  const struct qv_filter_function *b);

/* Equal kernels and windows (by qv_filter_function_eq), clamp, blur, taper
 * and polar flag. Names are not compared. */
QV_API bool qv_filter_config_eq(const struct qv_filter_config *a,
                                const struct qv_filter_config *b);

/* The weight of the configuration at signed distance x; 0 beyond the
 * kernel's radius and for a NULL configuration or kernel. */
QV_API double qv_filter_sample(const struct qv_filter_config *config, double x);

/* Input of weight generation. */
typedef struct qv_filter_params {
    /* The filter, by value; its kernel is required. Default all 0 (no
     * kernel). */
    struct qv_filter_config config;
    /* Sample points (polar) or rows, one per sub-pixel offset from 0 to 1
     * (separable). Must be positive; with 1 the table holds offset 0 only.
     * Default 0 (unset). */
    int lut_entries;
    /* Widening of the kernel when the image is shrunk; used only when
     * above 1. Default 0. */
    float filter_scale;
    /* Polar only: weight magnitude below which the profile counts as
     * finished. Default 0. */
    float cutoff;
    /* Separable only: largest number of taps per row; an odd limit is
     * rounded down to even. Default 0 (no limit). */
    int max_row_size;
    /* Separable only: rows are padded to a multiple of this many floats.
     * Default 0 (no padding). */
    int row_stride_align;
} qv_filter_params;

/* A generated weight table: one allocation that owns its weights and its
 * own copies of the kernel and window (params.config points to them). Every
 * field is set by qv_filter_generate; the separable fields are 0 in a polar
 * table and the polar one in a separable table. */
typedef const struct qv_filter_t {
    struct qv_filter_params params;
    /* The kernel's radius, times filter_scale when that is above 1. */
    float radius;
    /* Polar: lut_entries samples of the radial profile (not normalised).
     * Separable: lut_entries rows of row_stride floats, of which the first
     * row_size are taps summing to 1 and the rest are 0. */
    const float *weights;
    /* Polar: the largest sample distance whose weight magnitude exceeds the
     * cutoff; 0 if none does. */
    float radius_cutoff;
    /* Separable: taps per row, always even. */
    int row_size;
    /* Separable: the row was cut to max_row_size. */
    bool insufficient;
    /* Separable: floats from one row to the next. */
    int row_stride;
} *qv_filter;

/* Builds a weight table, or logs why not and returns NULL (NULL params, no
 * kernel, lut_entries not positive, a kernel or window without a usable
 * weight callback or radius, a negative max_row_size or row_stride_align, a
 * table of more than 2 GiB, or a row whose weights do not sum to a positive
 * value). */
QV_API qv_filter qv_filter_generate(qv_log log, const struct qv_filter_params *params);

/* Frees the table with everything it owns and clears the handle; an empty
 * handle does nothing. */
QV_API void qv_filter_free(qv_filter *filter);

QV_API_END

#endif /* VOREROVEZ_FILTERS_H */
