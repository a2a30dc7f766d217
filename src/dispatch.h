// Inside of the shader dispatcher: the dispatcher object, its cached passes
// with their variable placements and timing rings, loaded program blobs, and
// pass generation (lookup, text assembly, creation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <vorerovez/dispatch.h>
#include <vorerovez/gpu.h>

#include "format.h"
#include "qv_alloc.h"
#include "shaders.h"

// Where one shader variable lives in a pass.
enum qv_pass_var_type {
    QV_PASS_VAR_NONE = 0, // undecided
    QV_PASS_VAR_GLOBAL = 1,
    QV_PASS_VAR_UBO = 2,
    QV_PASS_VAR_PUSHC = 3,
};

struct qv_pass_var {
    int index; // into the pass's plain uniforms (GLOBAL)
    qv_pass_var_type type;
    qv_var_layout layout; // in the uniform buffer or the push-constant area
    void *cached_data;    // the value last written (host layout); NULL until then
};

constexpr int QV_DISPATCH_SAMPLES = 256;

// One cached pass, an allocation under the dispatcher.
struct qv_dispatch_pass {
    uint64_t signature; // equal: the same pass within this run of the process
    uint64_t prog_hash; // equal: the same program across runs
    qv_pass pass;       // NULL when its creation failed
    int last_index;     // the frame index at creation and at every reuse

    qv_pass_var *vars;  // one per shader variable, in the shader's order
    int num_vars;
    int num_var_comps;  // components of the plain uniforms

    int ubo_index;      // of the uniform-buffer descriptor; -1 without one
    qv_shader_desc ubo_desc; // that descriptor, appended to shaders that reuse the pass
    size_t ubo_size;
    qv_buf ubo;

    // Kept and reused for every run.
    qv_pass_run_params run_params;
    qv_array<qv_var_update> var_updates;
    uint8_t *constant_data;
    size_t constant_size;
    qv_desc_binding *desc_bindings;
    int num_descs;
    uint8_t *push_constants;
    uint8_t *vertex_data; // 4 corners of a quad, for finished fragment shaders
    qv_timer timer;       // the pass's own; may be NULL

    // Timing ring: samples in ns, 0 for a slot never written.
    uint64_t ts_last, ts_peak, ts_sum;
    uint64_t samples[QV_DISPATCH_SAMPLES];
    uint8_t ts_idx;
};

// A program blob loaded from a cache blob and not yet taken by a pass.
struct qv_cached_pass {
    uint64_t hash;
    uint8_t *data; // an allocation of the dispatcher
    size_t size;
    bool stale;    // from a blob of an older interface version
};

// Longest identifier the dispatcher makes itself: "_" + 4 hex digits + "_" +
// a base of up to 8 characters.
constexpr size_t QV_DISPATCH_IDENT_SIZE = 16;
struct qv_dispatch_ident {
    char text[QV_DISPATCH_IDENT_SIZE];
};

// Everything a lookup computes before it knows whether the pass exists. Owned
// by the dispatcher and reused, so that a lookup that finds its pass does not
// allocate.
struct qv_dispatch_draft {
    uint64_t signature;
    uint64_t prog_hash;
    qv_pass_params params;
    qv_array<qv_pass_var> vars;
    qv_array<qv_var> globals;
    qv_array<qv_desc> descs;
    qv_array<qv_constant> consts;
    qv_str constant_data;
    qv_array<qv_vertex_attrib> attribs;
    qv_array<qv_dispatch_ident> va_names;
    qv_array<qv_buffer_var> pushc_vars;
    qv_shader_desc ubo_desc; // its members array is kept between lookups
    qv_dispatch_ident ubo_name;
    int ubo_index;
    int num_var_comps;
};

struct qv_dispatch_t {
    std::recursive_mutex lock;
    qv_log log;
    qv_gpu gpu;
    uint8_t current_ident;  // unique-id counter, reset every frame
    uint8_t current_index;  // frame index, wraps at 256
    bool dynamic_constants;
    int max_passes;
    void (*info_callback)(void *priv, const qv_dispatch_info *info);
    void *info_priv;

    qv_array<qv_shader> shaders;           // the pool, last in first out
    qv_array<qv_dispatch_pass *> passes;   // live passes
    qv_array<qv_cached_pass> cached_passes;
    size_t save_limit;                     // size returned by the last measuring save

    // Text builders, emptied after every dispatch.
    qv_str_builder *tmp[4];
    // Scratch: block members, a uniform row copy, timing samples in order,
    // the fragment (or compute) and vertex texts of a new pass.
    qv_array<const qv_buffer_var *> tmp_members;
    qv_str tmp_ubo;
    uint64_t tmp_samples[QV_DISPATCH_SAMPLES];
    qv_str tmp_texts[2];
    qv_dispatch_draft draft;

    // The position attribute of a finished fragment shader.
    qv_fmt pos_fmt;
    qv_dispatch_ident pos_name;
    float pos_corners[4][2];
};

// Index names of the four text builders. A pass's text is the declarations,
// then for the fragment (or compute) stage its inputs (or work-group size),
// the shader's text and a main() calling it; for the vertex stage its
// attributes and a main() of the vertex lines.
enum {
    QV_DISPATCH_TMP_GLSL = 0,      // declarations
    QV_DISPATCH_TMP_MAIN = 1,      // fragment inputs and output, or work-group size
    QV_DISPATCH_TMP_VERT = 2,      // vertex attributes
    QV_DISPATCH_TMP_VERT_MAIN = 3, // the lines of the vertex shader's main
};

// ---------------------------------------------------------------------------
// Pass generation (called with the dispatcher's lock held)

// The cached pass for the shader, created when it does not exist; NULL when
// it cannot be made. `target` is required for raster passes; `vparams` is the
// caller's geometry of qv_dispatch_vertex, `transform` an optional map of
// vertex positions.
qv_dispatch_pass *qv_dispatch_find_pass(qv_dispatch dp, qv_shader sh, qv_tex target,
                                        int vert_pos_idx, const qv_blend_params *blend,
                                        bool load_target,
                                        const qv_dispatch_vertex_params *vparams,
                                        const qv_transform2x2 *transform);

// Emulates fragment coordinates and vertex attributes for a compute shader
// over a w x h area; returns the identifier of the "out_scale" variable.
const char *qv_dispatch_emulate_frag(qv_shader sh, int w, int h);

// Appends the body of a block ("{", the members by offset, "};").
void qv_dispatch_emit_block(qv_dispatch dp, qv_str_builder *out, const qv_buffer_var *members,
                            int count);

// Sort order of block members: by layout offset, ascending.
bool qv_dispatch_cmp_offset(const qv_buffer_var *a, const qv_buffer_var *b);

// Writes the identifier qv_shader_new_ident would give into `out` (the base
// has at most 9 characters), without allocating.
void qv_dispatch_make_ident(qv_shader sh, const char *base, qv_dispatch_ident *out);

// Frees a cached pass with its uniform buffer, GPU pass and own timer.
void qv_dispatch_pass_destroy(qv_dispatch dp, qv_dispatch_pass **pass);
