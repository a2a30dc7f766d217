/* Colour mapping: converts the shader colour between colour spaces by tone
 * mapping intensity and gamut mapping chroma in PQ-encoded IPT, through
 * lookup tables kept in a caller-owned state object; plus the feature map
 * for contrast recovery and the colour-vision-deficiency simulation. Each
 * stage appends GLSL to a shader whose current value is the vec4 `color`; a
 * refusal shows only as the shader's failed flag (with a log line). A NULL
 * shader does nothing. */
#ifndef VOREROVEZ_SHADERS_COLORMAP_H
#define VOREROVEZ_SHADERS_COLORMAP_H

#include <stdbool.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/common.h>
#include <vorerovez/config.h>
#include <vorerovez/gamut_mapping.h>
#include <vorerovez/gpu.h>
#include <vorerovez/shaders.h>
#include <vorerovez/tone_mapping.h>

QV_API_BEGIN

typedef struct qv_color_map_params {
    /* The gamut mapping; NULL = clip. Default &qv_gamut_map_perceptual. */
    const qv_gamut_map_function *gamut_function;
    /* Gamut LUT size along intensity, chroma and hue; 0 takes 23, 32 and 128
     * respectively, other values must be at least 2. Default 23, 32, 128. */
    int gamut_lut_size[3];
    /* Sample the gamut LUT tricubically, else linearly. Default false. */
    bool gamut_lut_cubic;
    /* The tone curve; NULL = clip. Default &qv_tone_map_auto. */
    const qv_tone_map_function *tone_function;
    /* The curve's parameter; 0 = the curve's default. Default 0. */
    float tone_param;
    /* Allow expansion; when false the target peak is limited to the source
     * peak. Default false. */
    bool tone_inverse;
    /* Which source metadata gives the source range. Default 0 (ANY). */
    qv_hdr_metadata_type tone_metadata;
    /* Tone LUT entries; 0 = 256. Default 256. */
    int tone_lut_size;
    /* Strength of the contrast recovery; 0 = off. Default 0.3. */
    float contrast_recovery;
    /* Sizes the feature map of the contrast recovery (the renderer uses it).
     * Default 3.5. */
    float contrast_smoothness;
    /* Use the tone LUT even where a closed form exists. Default false. */
    bool force_tone_lut;
    /* Draw views of the LUTs. Default false. */
    bool visualize;
    /* Where to draw them, in normalised output coordinates; an axis whose two
     * coordinates are both 0 spans the whole output. Default all 0. */
    qv_rect2df visualize_rect;
    /* Viewing angles of the gamut view, in radians. Default 0, 0. */
    float visualize_hue;
    float visualize_theta;
    /* Mark pixels outside the source range or the gamut LUT. Default false. */
    bool show_clipping;
    /* qv_rendering_intent of the older interface. Default 0. */
    int legacy_intent;
    /* Older gamut mode: 0 clip, 1 highlight, 2 darken, 3 desaturate.
     * Default 0. */
    int legacy_gamut_mode;
} qv_color_map_params;

/* The defaults documented above. */
QV_API extern const qv_color_map_params qv_color_map_default_params;

typedef struct qv_color_map_args {
    /* Source and target colour spaces. Default all 0 (unknown). */
    qv_color_space src;
    qv_color_space dst;
    /* The colour is already linear light of src. Default false. */
    bool prelinearized;
    /* The caller's slot for the colour-map state object; NULL = no LUTs
     * (both curves become clip). Default NULL. */
    qv_shader_obj *state;
    /* Low-resolution intensity map for contrast recovery (made by
     * qv_shader_extract_features); optional. Default NULL. */
    qv_tex feature_map;
} qv_color_map_args;

/* Maps the colour from args->src to args->dst; NULL params mean
 * qv_color_map_default_params. A NULL args fails the shader. */
QV_API void qv_shader_color_map_ex(qv_shader sh, const qv_color_map_params *params,
                                   const qv_color_map_args *args);

/* The same, without a feature map. */
QV_API void qv_shader_color_map(qv_shader sh, const qv_color_map_params *params,
                                qv_color_space src, qv_color_space dst, qv_shader_obj *state,
                                bool prelinearized);

/* Replaces the colour by its IPT intensity (in red; alpha 1) for use as a
 * feature map. */
QV_API void qv_shader_extract_features(qv_shader sh, qv_color_space csp);

/* Simulates the deficiency of `params` in the linear light of `csp`; NULL
 * params or no cones emit nothing. */
QV_API void qv_shader_cone_distort(qv_shader sh, qv_color_space csp,
                                   const qv_cone_params *params);

/* HDR peak detection: measures each frame's average and peak PQ luminance
 * on the GPU; the smoothed values live in the colour-map state object and
 * feed the colour mapping of later frames. */
typedef struct qv_peak_detect_params {
    /* Time constant of the smoothing, in frames; 0 = 100. Default 100. */
    float smoothing_period;
    /* Average-luminance jump (percent of PQ) where scene-change blending
     * starts, and where the new value is taken fully; either 0 disables
     * scene-change detection. Default 5.5 and 10. */
    float scene_threshold_low;
    float scene_threshold_high;
    /* Lowest peak reported, normalised (1.0 = 203 cd/m2); 0 = 1. Default 1. */
    float minimum_peak;
    /* Histogram percentile that gives the peak; outside (0, 100) the true
     * maximum is used. Default 99.995. */
    float percentile;
    /* The read-back may lag one or more frames. Default false. */
    bool allow_delayed;
} qv_peak_detect_params;

/* The defaults documented above. */
QV_API extern const qv_peak_detect_params qv_peak_detect_default_params;

/* Adds a compute step that measures the colour of `csp` (the colour itself
 * is left unchanged) into a buffer kept in the colour-map state object of
 * *state; NULL params mean qv_peak_detect_default_params. False, with an
 * error line, when the GPU cannot run it. */
QV_API bool qv_shader_detect_peak(qv_shader sh, qv_color_space csp, qv_shader_obj *state,
                                  const qv_peak_detect_params *params);

/* Drops the pending buffer and the detected values of a colour-map state
 * object; NULL or another kind of object does nothing. */
QV_API void qv_reset_detected_peak(qv_shader_obj state);

/* Writes the detected peak and average (PQ) into out->max_pq_y and
 * out->avg_pq_y and nothing else; false, leaving `out` alone, without a
 * colour-map state object or before any detection. */
QV_API bool qv_get_detected_hdr_metadata(qv_shader_obj state, qv_hdr_metadata *out);

/* The same in normalised units (1.0 = 203 cd/m2). */
QV_API bool qv_get_detected_peak(qv_shader_obj state, float *out_peak, float *out_avg);

QV_API_END

#endif /* VOREROVEZ_SHADERS_COLORMAP_H */
