// The shader lookup-table service: keeps a table of numbers on the GPU between
// frames (texture, uniform array or literal array) and emits its accessor.
#pragma once

#include <cstdint>

#include <vorerovez/gpu.h>

#include "shaders.h"

// Interpolation of the accessor.
enum sh_lut_method {
    SH_LUT_NONE = 0,        // exact entries at integer positions
    SH_LUT_LINEAR = 1,
    SH_LUT_CUBIC = 2,       // tricubic B-spline; 3-D tables only
    SH_LUT_TETRAHEDRAL = 3, // 3-D tables only
};

// Where the table lives.
enum sh_lut_type {
    SH_LUT_AUTO = 0, // let the service choose
    SH_LUT_TEXTURE = 1,
    SH_LUT_UNIFORM = 2,
    SH_LUT_LITERAL = 3,
};

struct qv_shader_lut_params {
    qv_shader_obj *object;  // the caller's slot holding the LUT state
    qv_var_type var_type;   // QV_VAR_SINT, QV_VAR_UINT or QV_VAR_FLOAT
    sh_lut_type lut_type;   // requested storage
    sh_lut_method method;   // anything but SH_LUT_NONE needs QV_VAR_FLOAT
    // Texture format to use; NULL = find one. A given format's host layout
    // must hold `comps` components of at most 4 bytes each; the fill then
    // writes the entries in that layout, and one narrower than 4 bytes per
    // component is only ever stored as a texture.
    qv_fmt fmt;
    int width, height, depth; // width >= 1; height 0 for 1-D; depth 0 for 1-D/2-D
    int comps;              // components per entry, 1 to 4
    bool update;            // regenerate even if nothing else changed
    uint64_t signature;     // the caller's hash of what the contents depend on
    bool dynamic;           // the table changes often
    // Writes width * max(height,1) * max(depth,1) * comps values of var_type
    // (in the host layout of a given `fmt`), x fastest, into a buffer of 4
    // bytes per value.
    void (*fill)(void *data, const qv_shader_lut_params *params);
    void *priv;
};

// The state held in the caller's shader object; zeroed on creation.
struct sh_lut {
    sh_lut_type type;
    sh_lut_method method;
    qv_var_type var_type;
    qv_fmt fmt;
    int width, height, depth, comps;
    uint64_t signature;
    bool error; // the last generation with these parameters failed
    qv_tex tex; // texture storage
    qv_str str; // literal storage: the text of all entries
    void *data; // uniform storage: the entries (owned)
};

// The identifier of the accessor (valid in the shader's header and body), or
// NULL on failure after an error line. The accessor takes an integer position
// (SH_LUT_NONE) or a normalised one in [0, 1] per dimension, and returns the
// entry type of `comps` components.
const char *qv_shader_lut(qv_shader sh, const qv_shader_lut_params *params);

// Fill callback for a qv_custom_lut in `priv`: each RGB triple becomes a
// four-component float entry with the fourth component 0.
void qv_shader_lut_fill_custom(void *data, const qv_shader_lut_params *params);
