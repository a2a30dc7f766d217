// The set-up shared by every sampling and scaling stage: checks the source,
// works out its region, the output size and the ratios, and binds it.
#pragma once

#include <cstdint>

#include <vorerovez/shaders/sampling.h>

#include "shaders.h"

// The sample mode a stage needs from its source.
enum qv_sample_need {
    QV_SAMPLE_NEED_NEAREST = 0,
    QV_SAMPLE_NEED_LINEAR = 1,
    QV_SAMPLE_NEED_LINEAR_IF_POSSIBLE = 2,
    QV_SAMPLE_NEED_NEAREST_IF_POSSIBLE = 3,
};

// Checks and binds `src`; false (the shader failed, with a log line) when it
// cannot be sampled as needed. `resizeable` leaves the output size free.
// Every out-pointer may be NULL: the texture, position and texel-size
// identifiers, the ratios output / |region| per axis, the component mask
// that is produced and the factor on the result.
bool qv_sample_src_setup(qv_shader sh, const qv_sample_src *src, qv_sample_need need,
                         bool resizeable, const char **out_tex, const char **out_pos,
                         const char **out_pt, float *out_ratio_x, float *out_ratio_y,
                         uint8_t *out_mask, float *out_scale);

// The state of a filter-based scaler, kept in a shader object of the kind
// QV_SHADER_OBJ_SAMPLER between frames.
struct qv_sampler_state {
    qv_filter filter;     // the current weight table, or NULL
    qv_shader_obj lut;    // the uploaded table
    qv_shader_obj pass2;  // the nested state of a horizontal separable pass
};

// The lines of a bicubic B-spline lookup of `tex` at `pos` (texel size `pt`,
// both already declared): four linear taps whose positions and mixing
// weights give the sixteen taps of the cubic, left in c0 and c1 to be mixed
// with g.x by the caller.
void qv_sample_bicubic_taps(qv_str_builder *body, const char *tex);

// How a stage writes level-0 lookups of a bound texture. Rectangle samplers
// take texel coordinates and have no levels: lookups are texture() without
// a level, and textureSize() and texelFetch() take no level argument. Every
// other sampler takes normalised coordinates and level 0.
struct qv_tex_lookup {
    bool rect;
    const char *sample; // "textureLod" or "texture": (tex, coord<lod>)
    const char *lod;    // ", 0.0" or "": after the coordinate of `sample`
    const char *level;  // ", 0" or "": the level of textureSize and texelFetch
};

qv_tex_lookup qv_tex_lookup_of(qv_sampler_type type);
qv_tex_lookup qv_tex_lookup_of(qv_tex tex);
// Of what a sampling source binds: its texture, or the described sampler.
qv_tex_lookup qv_tex_lookup_of(const qv_sample_src *src);

// qv_sample_bicubic_taps for a texture of the given sampler type: with a
// rectangle sampler `pos` and `pt` are in texels.
void qv_sample_bicubic_taps(qv_str_builder *body, const char *tex, const qv_tex_lookup &lookup);
