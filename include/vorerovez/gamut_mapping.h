/* Gamut mapping: functions that move colours of a source gamut into a target
 * gamut, and the IPT lookup grid they fill (computed on worker threads). */
#ifndef VOREROVEZ_GAMUT_MAPPING_H
#define VOREROVEZ_GAMUT_MAPPING_H

#include <stdbool.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/config.h>

QV_API_BEGIN

struct qv_gamut_map_params;

/* One gamut-mapping function. Read-only data; the presets below are the
 * library's own, a host may define more. */
typedef struct qv_gamut_map_function {
    /* Short identifier, e.g. "perceptual". Default NULL. */
    const char *name;
    /* Human-readable description. Default NULL. */
    const char *description;
    /* Rewrites the params' lut_size_I * lut_size_C * lut_size_h entries of
     * lut_stride floats in place; each entry holds I, P, T (PQ-encoded IPT)
     * first. Must be reentrant: it is called concurrently on disjoint parts
     * of one grid. Required (NULL behaves like "clip"). */
    void (*map)(float *lut, const struct qv_gamut_map_params *params);
    /* The function may also expand a gamut. Default false. */
    bool bidirectional;
} qv_gamut_map_function;

/* What to map from and to, and the shape of the grid. There is no default
 * object: every field must be set (zero-initialise, then fill in). */
typedef struct qv_gamut_map_params {
    /* The mapping. Default NULL: "clip" (leaves colours unchanged). */
    const qv_gamut_map_function *function;
    /* Source and target gamuts (chromaticities of R, G, B, white).
     * Default all zero (unset). */
    qv_raw_primaries input_gamut;
    qv_raw_primaries output_gamut;
    /* Target black and peak, PQ-encoded (0 to 1). Default 0, 0. */
    float min_luma;
    float max_luma;
    /* Grid size along intensity, chroma and hue, each at least 2 for
     * generation. Default 0 (unset; the colour-mapping stage uses 23, 32,
     * 128). */
    int lut_size_I;
    int lut_size_C;
    int lut_size_h;
    /* Floats per grid entry, at least 3 (I, P, T come first; the rest is
     * left as it is). Default 0 (unset). */
    int lut_stride;
} qv_gamut_map_params;

/* The presets. */
QV_API extern const qv_gamut_map_function qv_gamut_map_clip;       /* "clip" */
QV_API extern const qv_gamut_map_function qv_gamut_map_perceptual; /* "perceptual" */
QV_API extern const qv_gamut_map_function qv_gamut_map_relative;   /* "relative" */
QV_API extern const qv_gamut_map_function qv_gamut_map_saturation; /* "saturation" */
QV_API extern const qv_gamut_map_function qv_gamut_map_absolute;   /* "absolute" */
QV_API extern const qv_gamut_map_function qv_gamut_map_desaturate; /* "desaturate" */
QV_API extern const qv_gamut_map_function qv_gamut_map_darken;     /* "darken" */
QV_API extern const qv_gamut_map_function qv_gamut_map_highlight;  /* "highlight" */
QV_API extern const qv_gamut_map_function qv_gamut_map_linear;     /* "linear" */

/* The nine presets in the order above, followed by NULL. */
QV_API extern const qv_gamut_map_function *const qv_gamut_map_functions[];
/* 9: the number of entries of qv_gamut_map_functions before the NULL. */
QV_API extern const int qv_num_gamut_map_functions;

/* The preset called `name`; NULL for NULL or an unknown name. */
QV_API const qv_gamut_map_function *qv_find_gamut_map_function(const char *name);

/* Same function pointer, luminance bounds (compared with ==), grid sizes,
 * stride, and both gamuts equal by qv_raw_primaries_equal. */
QV_API bool qv_gamut_map_params_equal(const qv_gamut_map_params *a,
                                      const qv_gamut_map_params *b);

/* True when mapping would change nothing: no function, or one that maps like
 * "clip"; otherwise when the target contains the source gamut with exactly the
 * same white point (and, for a bidirectional function, the gamuts are equal). */
QV_API bool qv_gamut_map_params_noop(const qv_gamut_map_params *params);

/* Fills `out` (lut_size_I * lut_size_C * lut_size_h * lut_stride floats;
 * intensity fastest, then chroma, then hue) with the mapped grid: hue rows run
 * from -pi to +pi, chroma from 0 to 0.5, intensity from min_luma to max_luma.
 * The work is split over up to 32 threads that are joined before returning.
 * Returns false, leaving `out` untouched, for NULL arguments, a grid size
 * below 2, a stride below 3 or a grid too large to address. */
QV_API bool qv_gamut_map_generate(float *out, const qv_gamut_map_params *params);

/* Maps one IPT triple in place (grid sizes and stride of `params` are not
 * used). A NULL function leaves it unchanged. */
QV_API void qv_gamut_map_sample(float ipt[3], const qv_gamut_map_params *params);

QV_API_END

#endif /* VOREROVEZ_GAMUT_MAPPING_H */
