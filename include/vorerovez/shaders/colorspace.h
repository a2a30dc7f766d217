/* Colour shader stages: transfer functions, alpha conversion, the sigmoidal
 * contrast curve, colour decoding and encoding and Dolby Vision reshaping.
 * Each stage appends GLSL to a shader whose current value is the vec4
 * `color`; a refusal shows only as the shader's failed flag (with a log
 * line). A NULL shader does nothing. */
#ifndef VOREROVEZ_SHADERS_COLORSPACE_H
#define VOREROVEZ_SHADERS_COLORSPACE_H

#include <vorerovez/colorspace.h>
#include <vorerovez/config.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

/* The sigmoidal contrast curve wrapped around upscaling. A field that is 0
 * takes its default. */
typedef struct qv_sigmoid_params {
    float center; /* the curve's centre; default 0.75 */
    float slope;  /* its steepness; default 6.5 */
} qv_sigmoid_params;

/* {center 0.75, slope 6.5} */
QV_API extern const qv_sigmoid_params qv_sigmoid_default_params;

/* Converts between straight and premultiplied alpha, from the repr's alpha
 * mode to `mode`, and updates the repr. An unknown mode on either side, or
 * equal modes, emit nothing and leave the repr alone. */
QV_API void qv_shader_set_alpha(qv_shader sh, qv_color_repr *repr, qv_alpha_mode mode);

/* Non-linear signal to linear light (1.0 = the 203 cd/m2 reference white)
 * by the transfer of `csp`, and back. A linear space emits nothing. A NULL
 * space or a transfer outside the enumeration fails the shader. */
QV_API void qv_shader_linearize(qv_shader sh, const qv_color_space *csp);
QV_API void qv_shader_delinearize(qv_shader sh, const qv_color_space *csp);

/* Applies and undoes the sigmoidal curve on all four components; NULL params
 * mean qv_sigmoid_default_params. Parameters that give no finite curve fail
 * the shader. */
QV_API void qv_shader_sigmoidize(qv_shader sh, const qv_sigmoid_params *params);
QV_API void qv_shader_unsigmoidize(qv_shader sh, const qv_sigmoid_params *params);

/* Sample values described by `repr` to RGB with straight alpha; the repr is
 * rewritten to describe the result. `params` (NULL: neutral) adds the user's
 * colour adjustment, its gamma included. A colour system outside the
 * enumeration, or invalid Dolby Vision metadata, fails the shader. */
QV_API void qv_shader_decode_color(qv_shader sh, qv_color_repr *repr,
                                   const qv_color_adjustment *params);

/* RGB to the sample values described by `repr` (read only). Encoding into
 * Dolby Vision is not possible and fails the shader. */
QV_API void qv_shader_encode_color(qv_shader sh, const qv_color_repr *repr);

/* Applies the Dolby Vision reshaping curves of `data`; NULL does nothing.
 * Metadata outside its documented ranges (1 or more than 9 pivots, a method
 * other than 0 or 1, an MMR order outside 1 to 3) fails the shader. */
QV_API void qv_shader_dovi_reshape(qv_shader sh, const qv_dovi_metadata *data);

QV_API_END

#endif /* VOREROVEZ_SHADERS_COLORSPACE_H */
