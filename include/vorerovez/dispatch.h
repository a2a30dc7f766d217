/* The shader dispatcher: hands out pooled shaders, turns finished shaders into
 * cached passes and runs them, times every pass, ages its cache once per frame
 * and saves and loads the compiled programs of its passes as one blob. */
#ifndef VOREROVEZ_DISPATCH_H
#define VOREROVEZ_DISPATCH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vorerovez/common.h>
#include <vorerovez/config.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

typedef struct qv_dispatch_t *qv_dispatch;

/* A dispatcher for `gpu` that logs through `log`. */
QV_API qv_dispatch qv_dispatch_create(qv_log log, qv_gpu gpu);

/* Destroys every cached pass and pooled shader, frees the dispatcher and
 * clears the handle; an empty handle does nothing. Not to be raced with other
 * calls on the same dispatcher. */
QV_API void qv_dispatch_destroy(qv_dispatch *dp);

/* A fresh shader for the dispatcher's GPU and frame, from the pool when one is
 * free. Equivalent to qv_dispatch_begin_unique(dp, false). */
QV_API qv_shader qv_dispatch_begin(qv_dispatch dp);

/* As qv_dispatch_begin; with `unique` set the shader gets an identifier prefix
 * of its own within this frame, so that it can be merged into another. */
QV_API qv_shader qv_dispatch_begin_unique(qv_dispatch dp, bool unique);

/* Shaders handed out from now on turn constants into variables where they
 * may. Default false. */
QV_API void qv_dispatch_set_dynamic(qv_dispatch dp, bool dynamic_constants);

/* What the info callback learns after every run of a pass. */
typedef struct qv_dispatch_info {
    qv_shader_info shader;   /* the shader's description; take a reference to keep it */
    uint64_t signature;      /* identifies the pass within this run of the process */
    const uint64_t *samples; /* measured durations in nanoseconds, oldest first */
    int num_samples;         /* 0 to 256 */
    uint64_t last;           /* the newest measurement, ns; 0 before the first */
    uint64_t peak;           /* the largest of the kept samples, ns */
    uint64_t average;        /* the mean of the kept samples, ns */
} qv_dispatch_info;

/* Sets the callback (NULL: none) that receives the timings of every pass after
 * it ran. The callback runs with the dispatcher's lock held; the record is
 * valid only during the call. Default none. */
QV_API void qv_dispatch_callback(qv_dispatch dp, void *priv,
                                 void (*callback)(void *priv, const qv_dispatch_info *info));

/* Gives the shader back without dispatching it and clears the handle; an
 * empty handle does nothing. */
QV_API void qv_dispatch_abort(qv_dispatch dp, qv_shader *sh);

/* A shader that ends in a colour, drawn into a rectangle of a target. */
typedef struct qv_dispatch_params {
    /* The caller's handle to the shader: every dispatch consumes the shader
     * and clears the handle, whether or not the pass ran. Required. */
    qv_shader *shader;
    /* A renderable 2-D texture. Required. */
    qv_tex target;
    /* Along an axis whose two coordinates are equal, the whole width or
     * height of the target. A reversed axis mirrors the shader. Default all
     * zero: the whole target. */
    qv_rect2d rect;
    /* Blending with the target's contents. Default NULL: none. */
    const qv_blend_params *blend_params;
    /* Measures the pass. Default NULL: the pass's own timer. */
    qv_timer timer;
} qv_dispatch_params;

/* True when the pass ran. */
QV_API bool qv_dispatch_finish(qv_dispatch dp, const qv_dispatch_params *params);

/* A compute shader without a target. */
typedef struct qv_dispatch_compute_params {
    qv_shader *shader;       /* as for qv_dispatch_finish; required */
    /* Work groups per dimension. Default all zero: derived from width and
     * height (any zero count means derive). */
    int dispatch_size[3];
    /* The effective area in pixels. Required when a count of `dispatch_size`
     * is zero or the shader has vertex attributes; default 0. */
    int width, height;
    qv_timer timer;          /* default NULL: the pass's own timer */
} qv_dispatch_compute_params;

/* True when the pass ran. */
QV_API bool qv_dispatch_compute(qv_dispatch dp, const qv_dispatch_compute_params *params);

/* How vertex positions are given. */
typedef enum qv_vertex_coords {
    QV_VERTEX_COORDS_ABSOLUTE = 0,   /* target pixels */
    QV_VERTEX_COORDS_RELATIVE = 1,   /* 0 to 1 over the target */
    QV_VERTEX_COORDS_NORMALIZED = 2, /* device coordinates, -1 to 1 */
} qv_vertex_coords;

/* A shader that ends in a colour, drawn with the caller's geometry. */
typedef struct qv_dispatch_vertex_params {
    qv_shader *shader;                   /* as for qv_dispatch_finish; required */
    qv_tex target;                       /* a renderable 2-D texture; required */
    /* Default all zero: the whole target. */
    qv_rect2d scissors;
    const qv_blend_params *blend_params; /* default NULL: none */

    /* The vertex layout. The shader's text names the attributes by the names
     * given here. Required: at least the position attribute. */
    const qv_vertex_attrib *vertex_attribs;
    int num_vertex_attribs;
    size_t vertex_stride;                /* bytes per vertex; required */
    int vertex_position_idx;             /* the 2-component position; default 0 */
    qv_vertex_coords vertex_coords;      /* default QV_VERTEX_COORDS_ABSOLUTE */
    bool vertex_flipped;                 /* positions run bottom-up; default false */

    /* The geometry: `vertex_data` or `vertex_buf` at `buf_offset`, optionally
     * indexed by `index_data` or `index_buf` at `index_offset`. */
    qv_prim_type vertex_type;            /* default QV_PRIM_TRIANGLE_LIST */
    int vertex_count;                    /* vertices (or indices) to draw; required */
    const void *vertex_data;             /* default NULL */
    qv_buf vertex_buf;                   /* default NULL */
    size_t buf_offset;                   /* default 0 */
    const void *index_data;              /* default NULL: not indexed */
    qv_buf index_buf;                    /* default NULL */
    qv_index_format index_fmt;           /* default QV_INDEX_U16 */
    size_t index_offset;                 /* default 0 */

    qv_timer timer;                      /* default NULL: the pass's own timer */
} qv_dispatch_vertex_params;

/* True when the pass ran. */
QV_API bool qv_dispatch_vertex(qv_dispatch dp, const qv_dispatch_vertex_params *params);

/* The per-frame tick: ages the cached passes and evicts old ones when the
 * cache holds more than it should. */
QV_API void qv_dispatch_reset_frame(qv_dispatch dp);

/* The cache blob: "QVDP", then the little-endian 32-bit words 2 (format),
 * 290 (interface version) and the entry count, then per entry a 64-bit
 * program hash, a 64-bit size n and n bytes of program data.
 * With `out` NULL, returns the size the blob has now. Otherwise writes it to
 * `out` and returns the bytes written; after a measuring call the blob
 * written never exceeds the size that call returned (entries that no longer
 * fit are left out), so `out` must hold that many bytes. Without an earlier
 * measuring call, `out` must hold the whole blob. */
QV_API size_t qv_dispatch_save(qv_dispatch dp, uint8_t *out);

/* Reads a blob of `size` bytes written by qv_dispatch_save; nothing is read
 * beyond `size`. Entries of a truncated or corrupted blob up to the last whole
 * one are kept, and an error is logged. */
QV_API void qv_dispatch_load(qv_dispatch dp, const uint8_t *cache, size_t size);

QV_API_END

#endif /* VOREROVEZ_DISPATCH_H */
