// The colour-map state object shared by colour mapping and peak detection:
// the LUTs kept between frames and the detected peak.
#pragma once

#include <vorerovez/shaders/colormap.h>

#include "shaders.h"

// The private data of a QV_SHADER_OBJ_COLOR_MAP shader object; zeroed on
// creation.
struct qv_color_map_state {
    qv_tone_map_params tone;   // what the tone LUT was made from
    qv_shader_obj tone_lut;
    qv_gamut_map_params gamut; // what the gamut LUT was made from
    qv_shader_obj gamut_lut;
    qv_peak_detect_params peak_params; // of the running peak detection
    qv_buf peak_buf;      // a peak-detection buffer awaiting read-back, or NULL
    float avg_pq, max_pq; // smoothed detected average and peak, PQ (0 = none yet)
};

// Releases both LUT objects and the peak buffer and zeroes the state.
void qv_color_map_state_destroy(qv_gpu gpu, void *priv);

// The state behind a colour-map shader object; NULL for NULL or another kind.
qv_color_map_state *qv_color_map_state_of(qv_shader_obj obj);

// Consumes the pending peak-detection buffer into the smoothed values. Not
// forced and allowed to lag, a buffer the GPU still uses is left for later.
void qv_peak_update(qv_gpu gpu, qv_color_map_state *state, bool force);
