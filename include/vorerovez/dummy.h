/* The dummy GPU: textures and buffers in host memory, a full set of plain
 * formats, and no passes. Drives the front end and the shader machinery
 * without any graphics API. */
#ifndef VOREROVEZ_DUMMY_H
#define VOREROVEZ_DUMMY_H

#include <vorerovez/config.h>
#include <vorerovez/gpu.h>

QV_API_BEGIN

typedef struct qv_gpu_dummy_params {
    /* Default: GLSL 450 (not ES, not Vulkan) with compute, unlimited shared
     * memory, 1024 threads and group size 1024 per dimension, subgroup size
     * 32, gather offsets -32768 to 32767. */
    qv_glsl_version glsl;
    /* Default: thread-safe, no callbacks, every buffer limit and
     * max_buffer_texels the largest value of their type, host pointers not
     * rounded (0), every texture dimension and dispatch limit UINT32_MAX, no
     * 1-D/3-D blits, buffer transfers on, unlimited variables, constants and
     * push constants, no compile-time constants, no queues. The transfer
     * alignments and align_vertex_stride are always 1. */
    qv_gpu_limits limits;
} qv_gpu_dummy_params;

QV_API extern const qv_gpu_dummy_params qv_gpu_dummy_default_params;

/* NULL params mean qv_gpu_dummy_default_params. */
QV_API qv_gpu qv_gpu_dummy_create(qv_log log, const qv_gpu_dummy_params *params);
/* Destroys the GPU and clears the handle; an empty handle does nothing. */
QV_API void qv_gpu_dummy_destroy(qv_gpu *gpu);

/* A texture without storage, for shader text that binds and samples it. */
typedef struct qv_tex_dummy_params {
    int w, h, d;                  /* extent, by the rule of qv_tex_params */
    qv_fmt format;                /* required */
    qv_sampler_type sampler_type; /* default QV_SAMPLER_NORMAL */
    void *user_data;              /* default NULL */
} qv_tex_dummy_params;

/* Made on a dummy GPU (NULL with an error on any other GPU, without params
 * or a format, with a negative extent or an unknown sampler type); destroyed
 * with qv_tex_destroy. */
QV_API qv_tex qv_tex_dummy_create(qv_gpu gpu, const qv_tex_dummy_params *params);

/* The host memory behind a dummy texture (texels row-major, x fastest) or
 * buffer; NULL for a texture from qv_tex_dummy_create. */
QV_API uint8_t *qv_tex_dummy_data(qv_tex tex);
QV_API uint8_t *qv_buf_dummy_data(qv_buf buf);

QV_API_END

#endif /* VOREROVEZ_DUMMY_H */
