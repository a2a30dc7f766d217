/* The distortion stage: draws a texture through an affine transform (rotation,
 * shear, zoom, offset) in a centred, aspect-correct space, optionally shrunk
 * to fit the output and with its edges faded. */
#ifndef VOREROVEZ_SHADERS_DISTORT_H
#define VOREROVEZ_SHADERS_DISTORT_H

#include <stdbool.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/common.h>
#include <vorerovez/config.h>
#include <vorerovez/gpu.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

typedef struct qv_distort_params {
    /* The distortion, applied where the texture spans [-ax, ax] by [-ay, ay]
     * (the longer side spans [-1, 1], the other keeps the aspect), y up.
     * Default: the identity with zero offset. */
    qv_transform2x2 transform;
    /* Keep the texture's own size in output pixels instead of stretching it
     * to the output; default false. */
    bool unscaled;
    /* Shrink the result uniformly so that it fits the output; default false. */
    bool constrain;
    /* Sample with the four-fetch cubic B-spline instead of one linear fetch;
     * default false. */
    bool bicubic;
    /* Addressing of the texture outside its extent; default 0
     * (QV_TEX_ADDRESS_CLAMP). */
    qv_tex_address_mode address_mode;
    /* QV_ALPHA_UNKNOWN leaves the edges hard, QV_ALPHA_INDEPENDENT fades alpha
     * over one texel at the texture's edges, QV_ALPHA_PREMULTIPLIED fades all
     * four components; default 0 (QV_ALPHA_UNKNOWN). */
    qv_alpha_mode alpha_mode;
} qv_distort_params;

/* The identity transform, all flags false, address and alpha mode 0. */
QV_API extern const qv_distort_params qv_distort_default_params;

/* Appends a colour stage of out_w x out_h that samples `tex` through the
 * distortion. `params` must not be NULL. A refused size (or a missing
 * texture) leaves the shader failed. */
QV_API void qv_shader_distort(qv_shader sh, qv_tex tex, int out_w, int out_h,
                              const qv_distort_params *params);

QV_API_END

#endif /* VOREROVEZ_SHADERS_DISTORT_H */
