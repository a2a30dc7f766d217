// Inside of the shader builder: the shader with its records and four text
// sections, the adders that shader stages call, and shader composition.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <vorerovez/common.h>
#include <vorerovez/gpu.h>
#include <vorerovez/shaders.h>

#include "format.h"
#include "log.h"
#include "qv_alloc.h"

// ---------------------------------------------------------------------------
// Records

// What a shader becomes.
enum qv_shader_type {
    SH_UNDECIDED = 0,
    SH_COMPUTE = 1,
    SH_FRAGMENT = 2,
};

// Memory qualifier bits of storage descriptors.
enum qv_memory_qualifiers {
    QV_MEMORY_COHERENT = 1 << 0,
    QV_MEMORY_VOLATILE = 1 << 1,
};

enum qv_shader_obj_type {
    QV_SHADER_OBJ_INVALID = 0,
    QV_SHADER_OBJ_COLOR_MAP = 1,
    QV_SHADER_OBJ_SAMPLER = 2,
    QV_SHADER_OBJ_DITHER = 3,
    QV_SHADER_OBJ_LUT = 4,
    QV_SHADER_OBJ_AV1_GRAIN = 5,
    QV_SHADER_OBJ_FILM_GRAIN = 6,
};

// A variable with its value in the host layout.
struct qv_shader_var {
    qv_var var;
    const void *data;
    bool dynamic; // the value changes often
};

// A member of a uniform or storage buffer.
struct qv_buffer_var {
    qv_var var;
    qv_var_layout layout;
};

struct qv_shader_desc {
    qv_desc desc;
    qv_desc_binding binding;
    qv_buffer_var *buffer_vars; // members of a uniform or storage buffer
    int num_buffer_vars;
    unsigned memory; // qv_memory_qualifiers
};

// A specialization constant (a 4-byte value).
struct qv_shader_const {
    qv_var_type type; // QV_VAR_SINT, QV_VAR_UINT or QV_VAR_FLOAT
    const char *name;
    const void *data;
    bool compile_time; // the GLSL uses it where a compile-time constant is required
};

// A vertex attribute with its values at the output rectangle's corners
// (x0,y0), (x1,y0), (x0,y1), (x1,y1), in that order.
struct qv_shader_va {
    qv_vertex_attrib attr;
    const void *data[4];
};

// What qv_shader_finalize returns; lives inside the shader.
struct qv_shader_result {
    qv_shader_info info;
    const char *glsl; // the whole text
    const char *name;
    qv_shader_sig input;
    qv_shader_sig output;
    int compute_group_size[2];
    size_t compute_shmem;
    const qv_shader_va *vertex_attribs;
    int num_vertex_attribs;
    const qv_shader_var *variables;
    int num_variables;
    const qv_shader_desc *descriptors;
    int num_descriptors;
    const qv_shader_const *constants;
    int num_constants;
    // A copy of the info's public fields.
    qv_shader_params params;
    const char **steps;
    int num_steps;
    const char *description;
};

// The info record: its public part, then what builds it. A root allocation.
struct qv_shader_info_internal : qv_shader_info_t {
    void *step_texts; // owns the texts of qv_shader_add_stepf
    std::atomic<int> rc;
    qv_str desc;                  // the description text
    qv_array<const char *> list;  // the steps; `steps` points here once final
};

inline qv_shader_info_internal *qv_shader_info_internal_of(qv_shader_info info)
{
    return static_cast<qv_shader_info_internal *>(const_cast<qv_shader_info_t *>(info));
}

// A root allocation.
struct qv_shader_obj_t {
    qv_shader_obj_type type;
    std::atomic<int> rc;
    qv_gpu gpu;
    void (*destroy)(qv_gpu gpu, void *priv);
    void *priv; // zeroed, of the size its first user asked for
};

struct qv_shader_t {
    qv_log log;
    void *tmp; // temporaries, emptied on reset and release
    qv_shader_info_internal *info;
    // The values of variables, constants, vertex attributes and buffer members.
    uint8_t *data;
    size_t data_used;
    qv_array<qv_shader_obj> obj; // shader-object references held
    bool failed;
    bool is_mutable; // until finalised
    const char *name;  // of the main function
    qv_shader_sig input;
    qv_shader_sig output; // NONE or COLOR
    int output_w, output_h; // 0: not fixed
    bool transpose;
    // The four text sections, in this order in the final text.
    qv_str_builder *prelude; // defines
    qv_str_builder *header;  // literal constants, helpers, shared memory, sub-shaders
    qv_str_builder *body;    // statements of the shader's function
    qv_str_builder *footer;
    qv_shader_type type;
    bool flexible_work_groups;
    int group_size[2];
    size_t shmem; // shared memory in bytes
    qv_sampler_type sampler_type; // of a sampler-input shader
    char sampler_prefix;          // 'u', 'i' or ' ' before the sampler type name
    uint16_t prefix;
    uint16_t counter;
    qv_array<qv_shader_va> vas;
    qv_array<qv_shader_var> vars;
    qv_array<qv_shader_desc> descs;
    qv_array<qv_shader_const> consts;
    qv_shader_result result;
};

// ---------------------------------------------------------------------------
// Lifecycle

// Empties `tmp` and drops every shader-object reference the shader holds.
void qv_shader_release_objs(qv_shader sh);

// The params' GLSL when its version is set, else the GPU's, else GLSL 130.
qv_glsl_version qv_shader_glsl_version(qv_shader sh);

// NULL for a failed shader; the same result every time once finalised.
const qv_shader_result *qv_shader_finalize(qv_shader sh);

// ---------------------------------------------------------------------------
// Adders. Each returns a fresh identifier (a text under `tmp`) built from the
// caller's base name, unique within the shader and, through the prefix,
// across shaders with other ids.

// "_<prefix|counter in hex>_<base>". When the counter would run into the
// prefix bits (or past 16 bits without a prefix) the shader fails and the
// identifier is not unique.
const char *qv_shader_new_ident(qv_shader sh, const char *base);
// The same identifier written into `buf` (at least strlen(base) + 7 bytes),
// without allocating.
void qv_shader_ident_into(qv_shader sh, const char *base, char *buf, size_t size);

const char *qv_shader_add_var(qv_shader sh, qv_shader_var sv);
const char *qv_shader_add_var_int(qv_shader sh, const char *base, int value, bool dynamic);
const char *qv_shader_add_var_uint(qv_shader sh, const char *base, unsigned value, bool dynamic);
const char *qv_shader_add_var_float(qv_shader sh, const char *base, float value, bool dynamic);
// A mat3 from a row-major matrix, stored column by column; not dynamic.
const char *qv_shader_add_var_mat3(qv_shader sh, const char *base, const qv_matrix3x3 *mat);

// Buffer members are copied and renamed, with a define from each member's
// plain name to its identifier; returns the descriptor's identifier.
const char *qv_shader_add_desc(qv_shader sh, qv_shader_desc sd);

// A specialization constant, a variable (dynamic_constants) or a literal in
// the header, by what the GPU offers.
const char *qv_shader_add_const(qv_shader sh, qv_shader_const sc);
const char *qv_shader_add_const_int(qv_shader sh, const char *base, int value);
const char *qv_shader_add_const_uint(qv_shader sh, const char *base, unsigned value);
const char *qv_shader_add_const_float(qv_shader sh, const char *base, float value);

const char *qv_shader_add_attr(qv_shader sh, qv_shader_va sva);
// A vec2 attribute from the corners of `rc`; NULL (and failed) without a GPU
// or a 2-component float vertex format.
const char *qv_shader_add_attr_vec2(qv_shader sh, const char *base, const qv_rect2df *rc);

// Binds a 2-D sampleable texture and returns its descriptor's identifier, or
// NULL (and failed). `rect` (NULL: the whole texture) gives the "tex_coord"
// attribute stored in *out_coord; *out_pt receives the "tex_pt" variable
// holding the texel size. Either out-pointer may be NULL.
const char *qv_shader_bind_tex(qv_shader sh, qv_tex tex, qv_tex_address_mode address_mode,
                               qv_tex_sample_mode sample_mode, const char *base,
                               const qv_rect2df *rect, const char **out_coord,
                               const char **out_pt);

// Appends a member to a uniform or storage buffer descriptor (its member
// array under `parent`) after the previous one, in the std140 or std430
// layout; false, changing nothing, when it would pass the GPU's size limit.
bool qv_buffer_var_append(void *parent, qv_gpu gpu, qv_shader_desc *desc,
                          qv_var_layout *out_layout, qv_var var);
// The end of the last member; 0 without members.
size_t qv_buffer_desc_size(const qv_shader_desc *desc);

// A step text that outlives the shader (a literal); steps compare by pointer.
void qv_shader_add_step(qv_shader sh, const char *text);
// A step formatted by the C runtime, owned by the info.
void qv_shader_add_stepf(qv_shader sh, const char *fmt, ...) QV_PRINTF(2, 3);

// The private data of the caller's shader object *obj, made on first use;
// NULL (and failed) when it belongs to another GPU or type, or without `obj`.
// The shader holds its own reference until it is reset or freed.
void *qv_shader_obj_get(qv_shader sh, qv_shader_obj *obj, qv_shader_obj_type type, size_t size,
                        void (*destroy)(qv_gpu gpu, void *priv));

// ---------------------------------------------------------------------------
// Composition

// The gate every stage passes first: the input the stage expects and the
// output size it must produce (0: any). Sets the output to COLOR.
bool qv_shader_require(qv_shader sh, qv_shader_sig insig, int w, int h);

// Asks to become a compute shader with a work group of bw x bh (non-zero) and
// `shmem` more bytes of shared memory; false (nothing changed) when refused.
bool qv_shader_try_compute(qv_shader sh, int bw, int bh, bool flexible, size_t shmem);

// Merges `sub` into `sh` as a function and returns its name; NULL when
// refused, both shaders unchanged. A merged sub-shader can only be released.
const char *qv_shader_merge_sub(qv_shader sh, qv_shader sub);

// Assembles the whole text into the prelude builder and returns it; NULL for
// a failed shader. Ends mutability.
qv_str_builder *qv_shader_finalize_text(qv_shader sh);

// A macro that yields a vec3 of uniform values in [0, 1], from a per-pixel
// generator (seeded also by the frame index when `temporal`). The state
// identifier goes to *out_state when asked.
const char *qv_shader_prng(qv_shader sh, bool temporal, const char **out_state);

// "QV_SHADER_SIG_NONE", "QV_SHADER_SIG_COLOR", "QV_SHADER_SIG_SAMPLER".
const char *qv_shader_sig_name(qv_shader_sig sig);
