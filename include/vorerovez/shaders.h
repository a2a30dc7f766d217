/* The shader builder as a host sees it: shaders that stages append GLSL to,
 * their info records, and the shader objects that keep state between frames. */
#ifndef VOREROVEZ_SHADERS_H
#define VOREROVEZ_SHADERS_H

#include <stdbool.h>
#include <stdint.h>

#include <vorerovez/config.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>

QV_API_BEGIN

/* A shader under construction. */
typedef struct qv_shader_t *qv_shader;

/* What a shader's function takes and gives. */
typedef enum qv_shader_sig {
    QV_SHADER_SIG_NONE = 0,    /* no input (or no output) */
    QV_SHADER_SIG_COLOR = 1,   /* the vec4 `color` */
    QV_SHADER_SIG_SAMPLER = 2, /* a sampler and its coordinate (input only) */
} qv_shader_sig;

typedef struct qv_shader_params {
    /* Selects the identifier prefix, so that shaders with different ids may
     * be merged into one. Default 0: no prefix. */
    uint8_t id;
    /* The GPU the shader is built for. Default NULL: none. */
    qv_gpu gpu;
    /* Frame index, read by the random-number generator. Default 0. */
    uint8_t index;
    /* The GLSL dialect to build for. Default: version 0, meaning that of
     * the GPU (or GLSL 130 without one). A set version must be 130 or more. */
    qv_glsl_version glsl;
    /* Specialization constants that are not needed at compile time become
     * variables instead. Default false. */
    bool dynamic_constants;
} qv_shader_params;

/* The description of a shader, reference counted; the dispatcher hands it
 * to the host's info callback, and the host may keep it with
 * qv_shader_info_ref. Filled by the library; every field is read-only. */
typedef struct qv_shader_info_t {
    qv_shader_params params;  /* a copy of the shader's parameters */
    const char **steps;       /* the names of the stages that built it; NULL
                               * until the shader is finalised */
    int num_steps;            /* 0 until the shader is finalised */
    /* The distinct steps in order, a repeated one as "<step> x<count>";
     * "(unknown shader)" without steps; NULL until finalised. */
    const char *description;
} qv_shader_info_t;

typedef const struct qv_shader_info_t *qv_shader_info;

/* GPU state that a shader stage keeps between frames, owned by the caller,
 * passed to the stage every frame and destroyed with qv_shader_obj_destroy.
 * Default (an empty handle): the stage creates it on first use. */
typedef struct qv_shader_obj_t *qv_shader_obj;

/* A new shader; NULL params mean all defaults. NULL (with an error) when the
 * params ask for a GLSL version below 130. */
QV_API qv_shader qv_shader_alloc(qv_log log, const qv_shader_params *params);

/* Frees the shader with everything it holds and clears the handle; an empty
 * handle does nothing. */
QV_API void qv_shader_free(qv_shader *sh);

/* Empties the shader for reuse with new params (NULL: the defaults). An
 * info the host still holds is left intact; the shader takes a fresh one.
 * Returns the identifier of its new main function (NULL for a NULL shader). */
QV_API const char *qv_shader_reset(qv_shader sh, const qv_shader_params *params);

/* A stage failed on the shader, so it can no longer be dispatched; true for
 * a NULL shader. */
QV_API bool qv_shader_is_failed(qv_shader sh);

/* The shader has become a compute shader. */
QV_API bool qv_shader_is_compute(qv_shader sh);

/* The size the shader must be dispatched at, swapped for a transposed
 * output; false when the shader fixes no size. */
QV_API bool qv_shader_output_size(qv_shader sh, int *w, int *h);

/* Adds a reference and returns the info; NULL stays NULL. */
QV_API qv_shader_info qv_shader_info_ref(qv_shader_info info);

/* Drops a reference, frees the info with the last one and clears the handle;
 * an empty handle does nothing. */
QV_API void qv_shader_info_deref(qv_shader_info *info);

/* Drops the caller's reference, frees the object (and its GPU state) with
 * the last one and clears the handle; an empty handle does nothing. */
QV_API void qv_shader_obj_destroy(qv_shader_obj *obj);

QV_API_END

#endif /* VOREROVEZ_SHADERS_H */
