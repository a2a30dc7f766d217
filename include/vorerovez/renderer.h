/* The renderer: the long-lived object that turns a source frame (the image)
 * into a target frame, its parameter records and presets, the error bits of
 * features that switched themselves off, and frame mixing. */
#ifndef VOREROVEZ_RENDERER_H
#define VOREROVEZ_RENDERER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/config.h>
#include <vorerovez/dispatch.h>
#include <vorerovez/dither.h>
#include <vorerovez/filters.h>
#include <vorerovez/frame.h>
#include <vorerovez/frame_queue.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/shaders/colormap.h>
#include <vorerovez/shaders/colorspace.h>
#include <vorerovez/shaders/deinterlacing.h>
#include <vorerovez/shaders/distort.h>
#include <vorerovez/shaders/dithering.h>
#include <vorerovez/shaders/hooks.h>
#include <vorerovez/shaders/icc.h>
#include <vorerovez/shaders/lut.h>
#include <vorerovez/shaders/sampling.h>

QV_API_BEGIN

typedef struct qv_renderer_t *qv_renderer;

/* Which kind of drawing a qv_render_info reports. */
typedef enum qv_render_stage {
    QV_RENDER_STAGE_FRAME = 0, /* a frame is rendered */
    QV_RENDER_STAGE_BLEND = 1, /* mixed frames, or a target without image, are drawn */
} qv_render_stage;

/* Handed to `info_callback` after every dispatched pass. */
typedef struct qv_render_info {
    const qv_dispatch_info *pass; /* the pass just run */
    qv_render_stage stage;
    int index;                    /* passes reported so far in this render or blend */
    int count;                    /* frames mixed (blend stage of qv_render_image_mix) */
} qv_render_info;

/* The options of a render call. NULL pointers switch a feature off unless
 * said otherwise; every other field defaults to 0 (false). */
typedef struct qv_render_params {
    /* Main scaler filters; NULL samples the texture directly. */
    const qv_filter_config *upscaler;
    const qv_filter_config *downscaler;
    /* Filters for scaling single planes; NULL takes the main ones. */
    const qv_filter_config *plane_upscaler;
    const qv_filter_config *plane_downscaler;
    int lut_entries;      /* entries of filter weight tables; 0: the filter's default */
    float antiring;       /* antiringing of separable filters; 0 = off */
    /* Frame-mixing kernel; NULL shows the nearest frame only. */
    const qv_filter_config *frame_mixer;
    const qv_deband_params *deband_params;
    const qv_sigmoid_params *sigmoid_params;         /* sigmoidal upscaling */
    const qv_color_adjustment *color_adjustment;     /* NULL: neutral */
    const qv_peak_detect_params *peak_detect_params; /* HDR peak detection */
    const qv_color_map_params *color_map_params;     /* NULL: qv_color_map_default_params */
    const qv_dither_params *dither_params;
    /* Error diffusion in place of dithering. */
    const qv_error_diffusion_kernel *error_diffusion;
    const qv_icc_params *icc_params;                 /* NULL: qv_icc_default_params */
    const qv_cone_params *cone_params;               /* colour-vision deficiency */
    /* Blend the output into the target instead of replacing it. */
    const qv_blend_params *blend_params;
    const qv_deinterlace_params *deinterlace_params; /* for field frames */
    const qv_distort_params *distort_params;         /* affine output distortion */
    /* User hooks, run in array order. */
    const qv_hook *const *hooks;
    int num_hooks;
    /* Applied during colour conversion. */
    const qv_custom_lut *lut;
    qv_lut_type lut_type;
    float bg_color[3];        /* background and clear colour */
    float bg_transparency;    /* the clear alpha is 1 - bg_transparency */
    bool no_target_clear;     /* never clear the target or its border */
    /* > 0 rounds the image's corners: a fraction of half the shorter side,
     * at most 1. */
    float corner_radius;
    bool bg_tiles;            /* checkerboard under images with alpha */
    float bg_tile_colors[2][3]; /* all zero: {0.93 x3}, {0.87 x3} */
    int bg_tile_size;         /* square in pixels; 0 = 32 */
    /* Fast built-in samplers may downscale too; filters get no widening;
     * blocks contrast recovery. */
    bool no_downscale_widening;
    float filter_cutoff;      /* weight cut-off of polar filters */
    bool trust_mix_cache;     /* reuse mixing frames without re-validating them */
    bool no_single_frame_cache; /* never cache single frames of a mix */
    bool no_linear_scaling;   /* never linearise or sigmoidise for the main scaler */
    bool no_builtin_scalers;  /* never replace filters by built-in samplers */
    bool dither_high_depth;   /* dither also to 16 bits and more */
    bool dither_keep_transfer; /* keep the dither params' transfer */
    bool no_fbos;             /* render without intermediate textures */
    bool low_depth_fbos;      /* only 8-bit intermediate formats */
    bool dynamic_constants;   /* handed to the dispatcher every call */
    /* Called after every dispatched pass; default NULL. */
    void (*info_callback)(void *priv, const qv_render_info *info);
    void *info_priv;
} qv_render_params;

QV_API extern const qv_render_params qv_render_fast_params;
QV_API extern const qv_render_params qv_render_default_params;
QV_API extern const qv_render_params qv_render_high_quality_params;

/* The oversampling kernel of frame mixing. Its first parameter is the weight
 * cut-off of frame mixing and the snapping threshold of the oversampling
 * sampler; its weight function only identifies it and is never evaluated. */
QV_API extern const qv_filter_function qv_filter_function_oversample;
QV_API extern const qv_filter_config qv_filter_oversample;

/* Frame-mixer presets: "none", "linear", "oversample", "mitchell_clamp",
 * ended by a row whose name is NULL. */
QV_API extern const qv_filter_preset qv_frame_mixers[];
QV_API extern const int qv_num_frame_mixers;

/* Features that failed and stay off until qv_renderer_reset_errors. */
typedef enum qv_render_error {
    QV_RENDER_ERR_NONE = 0,
    QV_RENDER_ERR_FBO = 1 << 0,
    QV_RENDER_ERR_SAMPLING = 1 << 1,
    QV_RENDER_ERR_DEBANDING = 1 << 2,
    QV_RENDER_ERR_BLENDING = 1 << 3,
    QV_RENDER_ERR_OVERLAY = 1 << 4,
    QV_RENDER_ERR_PEAK_DETECT = 1 << 5,
    QV_RENDER_ERR_FILM_GRAIN = 1 << 6,
    QV_RENDER_ERR_FRAME_MIXING = 1 << 7,
    QV_RENDER_ERR_DEINTERLACING = 1 << 8,
    QV_RENDER_ERR_ERROR_DIFFUSION = 1 << 9,
    QV_RENDER_ERR_HOOKS = 1 << 10,
    QV_RENDER_ERR_CONTRAST_RECOVERY = 1 << 11,
} qv_render_error;

typedef struct qv_render_errors {
    int errors;                       /* qv_render_error bits */
    const uint64_t *disabled_hooks;   /* signatures of the hooks switched off */
    int num_disabled_hooks;
} qv_render_errors;

/* A renderer for one GPU, with its own dispatcher; NULL on failure. */
QV_API qv_renderer qv_renderer_create(qv_log log, qv_gpu gpu);
/* Destroys everything the renderer owns; NULL-safe, clears the handle. */
QV_API void qv_renderer_destroy(qv_renderer *rr);

/* The dispatcher's cache blob: save measures with a NULL output. */
QV_API size_t qv_renderer_save(qv_renderer rr, uint8_t *out);
QV_API void qv_renderer_load(qv_renderer rr, const uint8_t *cache, size_t size);

/* Drops the frames cached for mixing and the detected peak. */
QV_API void qv_renderer_flush_cache(qv_renderer rr);

/* The error bits; the pointer stays valid until the next render or reset. */
QV_API qv_render_errors qv_renderer_get_errors(qv_renderer rr);
/* NULL clears everything; else the given bits and, with the hooks bit, the
 * given signatures (all of them when `num_disabled_hooks` is 0). */
QV_API void qv_renderer_reset_errors(qv_renderer rr, const qv_render_errors *errors);

/* Renders `image` (NULL: only clear the target and draw its overlays) into
 * `target`. NULL params are qv_render_default_params. */
QV_API bool qv_render_image(qv_renderer rr, const qv_frame *image, const qv_frame *target,
                            const qv_render_params *params);

/* Renders the weighted mix of timed frames (from qv_queue_update). */
QV_API bool qv_render_image_mix(qv_renderer rr, const qv_frame_mix *images,
                                const qv_frame *target, const qv_render_params *params);

QV_API_END

#endif /* VOREROVEZ_RENDERER_H */
