// Internal face of tone mapping: the working copy that curves receive, the
// knee rule that several curves share, and the helpers they have in common.
#pragma once

#include <vorerovez/tone_mapping.h>

// The params as a curve sees them: inferred, every luminance converted into
// the inferred curve's unit (non-finite or negative ones as 0), both scalings
// set to it, and for a curve without an inverse the target peak limited to
// the source peak.
qv_tone_map_params tone_map_prepare(const qv_tone_map_params *params);

// The shared knee point, computed in PQ with weight `k` towards the target
// range: the source knee in the params' input_scaling and the target knee in
// their output_scaling (inside a curve both are the curve's unit).
void tone_knee_point(float *out_src, float *out_dst, const qv_tone_map_params *params, float k);

// (x^(1/2.4) - lo^(1/2.4)) / (hi^(1/2.4) - lo^(1/2.4)), limited to 0..1; a
// range too narrow to resolve gives 0 (1 at or above hi).
float tone_bt1886_ratio(float x, float lo, float hi);

// BT.1886 normalisation of x over [lo, hi] into 0..1 (the ratio above to the
// power 2.4), and the expansion of y in 0..1 into [lo, hi].
float tone_bt1886_norm(float x, float lo, float hi);
float tone_bt1886_expand(float y, float lo, float hi);
