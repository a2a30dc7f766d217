/* Custom shader stages: caller-written GLSL, with the caller's variables,
 * descriptors, vertex attributes and constants, appended to a shader. */
#ifndef VOREROVEZ_SHADERS_CUSTOM_H
#define VOREROVEZ_SHADERS_CUSTOM_H

#include <stdbool.h>
#include <stddef.h>

#include <vorerovez/config.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

/* The shader builder's records of one variable, descriptor, vertex attribute
 * and specialization constant. */
struct qv_shader_var;
struct qv_shader_desc;
struct qv_shader_va;
struct qv_shader_const;

/* Read only; owned by the caller. Every field defaults to 0 (NULL, false)
 * unless its comment says otherwise. */
typedef struct qv_custom_shader_params {
    const char *prelude;     /* text at the very start of the shader; default NULL */
    const char *header;      /* declarations before the shader's function; default NULL */
    const char *description; /* the step description; default NULL */
    const char *body;        /* the code of the stage; default NULL */
    /* The stage's input and output signatures; default QV_SHADER_SIG_NONE.
     * The output may not be QV_SHADER_SIG_SAMPLER. */
    qv_shader_sig input;
    qv_shader_sig output;
    /* Added in order; the stage's text uses each by the name it carries. */
    const struct qv_shader_desc *descriptors;
    int num_descriptors;
    const struct qv_shader_var *variables;
    int num_variables;
    const struct qv_shader_va *vertex_attribs;
    int num_vertex_attribs;
    const struct qv_shader_const *constants;
    int num_constants;
    bool compute;            /* the stage must run as a compute shader; default false */
    size_t compute_shmem;    /* shared memory it needs, in bytes; default 0 */
    /* Work-group width and height; 0 (the default) means 16 and makes the
     * size flexible. */
    int compute_group_size[2];
    /* Required output size; 0 (the default) means any. */
    int output_w;
    int output_h;
} qv_custom_shader_params;

/* Appends the stage to `sh`; false when the shader cannot take it. A refused
 * compute request leaves the shader unchanged (it may go on as a fragment
 * shader); malformed params, or a stage that does not fit the shader's
 * signature or size, fail the shader with an error line. */
QV_API bool qv_shader_custom(qv_shader sh, const qv_custom_shader_params *params);

QV_API_END

#endif /* VOREROVEZ_SHADERS_CUSTOM_H */
