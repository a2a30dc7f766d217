/* ICC colour management: opening a profile estimates a simple approximation
 * of it (a gamut, a power curve with black lift and a luminance range); the
 * decode and encode stages run a 3-D LUT between the profile's RGB and that
 * approximation, computed on the host with Little CMS. */
#ifndef VOREROVEZ_SHADERS_ICC_H
#define VOREROVEZ_SHADERS_ICC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/config.h>
#include <vorerovez/log.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

typedef struct qv_icc_params {
    /* Rendering intent (qv_rendering_intent): 0 perceptual, 1 relative
     * colorimetric, 2 saturation, 3 absolute colorimetric; any other value
     * takes the intent of the profile's header. Default 1. */
    int intent;
    /* Size of the 3-D LUT per axis. All three non-zero: used as given (each
     * from 2 to 256); otherwise chosen from the profile, each axis at least
     * its given value. Default 0, 0, 0 (automatic). */
    size_t size_r, size_g, size_b;
    /* Peak luminance in cd/m2; not above 0 (or not finite): from the
     * profile's luminance tag, else 203. Default 203. */
    float max_luma;
    /* Applies an extra black-point fix-up to the near-black entries of the
     * LUT. Default false. */
    bool force_bpc;
    /* Handed back to the two callbacks. Default NULL. */
    void *cache_priv;
    /* Receives every LUT computed, keyed by its signature, so that the host
     * may keep it. Default NULL. */
    void (*cache_save)(void *priv, uint64_t signature, const void *data, size_t size);
    /* Asked for a LUT before it is computed: fills `data` with `size` bytes
     * saved under `signature` and returns true, or returns false. Default
     * NULL. */
    bool (*cache_load)(void *priv, uint64_t signature, void *data, size_t size);
} qv_icc_params;

/* intent 1, sizes 0, max_luma 203, everything else 0. */
QV_API extern const struct qv_icc_params qv_icc_default_params;

/* An opened profile. Its public fields are read-only. */
typedef const struct qv_icc_object_t {
    /* The params in use: the intent possibly replaced (by the header's, or by
     * perceptual when the profile's black point needs it), the LUT sizes
     * resolved. */
    qv_icc_params params;
    /* The profile's signature. */
    uint64_t signature;
    /* The estimated colour space: primaries set only when a standard set
     * matches the profile, transfer unknown, HDR metadata with the measured
     * primaries and the luminance range in cd/m2. */
    qv_color_space csp;
    /* The exponent of the approximation curve: the mean local exponent of
     * the profile's grey ramp, leaving out greys it clips to black or white. */
    float gamma;
    /* The standard primaries of the approximation space. */
    qv_color_primaries approx_primaries;
} *qv_icc_object;

/* Opens a profile through Little CMS (NULL params: the defaults). NULL when
 * the profile's data is NULL (without a message), or with an error message
 * when the bytes are no usable RGB profile. */
QV_API qv_icc_object qv_icc_open(qv_log log, const qv_icc_profile *profile,
                                 const struct qv_icc_params *params);

/* Frees the object with its Little CMS state and clears the handle; an empty
 * handle does nothing. */
QV_API void qv_icc_close(qv_icc_object *icc);

/* Appends the stage from the profile's RGB to linear light of the
 * approximation space. `lut_obj` is the caller's slot for the LUT state.
 * When `out_csp` is given, it receives the resulting space: primaries
 * `approx_primaries`, transfer linear and the object's HDR metadata. */
QV_API void qv_icc_decode(qv_shader sh, qv_icc_object icc, qv_shader_obj *lut_obj,
                          qv_color_space *out_csp);

/* Appends the inverse stage, from linear light of the approximation space to
 * the profile's RGB. */
QV_API void qv_icc_encode(qv_shader sh, qv_icc_object icc, qv_shader_obj *lut_obj);

QV_API_END

#endif /* VOREROVEZ_SHADERS_ICC_H */
