/* Hooks: sets of callbacks that the renderer runs at named stages of its
 * pipeline, and the parser that makes one from a user-shader text. */
#ifndef VOREROVEZ_SHADERS_HOOKS_H
#define VOREROVEZ_SHADERS_HOOKS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/common.h>
#include <vorerovez/config.h>
#include <vorerovez/dispatch.h>
#include <vorerovez/gpu.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

/* The stages of the renderer at which a hook may run, one bit each. The
 * user-shader dialect names them "RGB", "LUMA", ... "OUTPUT" ("MAIN" also
 * names QV_HOOK_MAINPRESUB). */
typedef enum qv_hook_stage {
    QV_HOOK_RGB = 1 << 0,           /* the RGB input plane */
    QV_HOOK_LUMA = 1 << 1,          /* the luma input plane */
    QV_HOOK_CHROMA = 1 << 2,        /* a chroma input plane */
    QV_HOOK_ALPHA = 1 << 3,         /* the alpha input plane */
    QV_HOOK_XYZ = 1 << 4,           /* the XYZ input plane */
    QV_HOOK_CHROMA_SCALED = 1 << 5, /* a chroma plane after scaling */
    QV_HOOK_ALPHA_SCALED = 1 << 6,  /* the alpha plane after scaling */
    QV_HOOK_NATIVE = 1 << 7,        /* the merged planes at native size */
    QV_HOOK_MAINPRESUB = 1 << 8,    /* the decoded image */
    QV_HOOK_LINEAR = 1 << 9,        /* after linearisation */
    QV_HOOK_SIGMOID = 1 << 10,      /* after sigmoidisation */
    QV_HOOK_PREKERNEL = 1 << 11,    /* before the main scaler */
    QV_HOOK_POSTKERNEL = 1 << 12,   /* after the main scaler */
    QV_HOOK_SCALED = 1 << 13,       /* after scaling, back in the image's encoding */
    QV_HOOK_PREOUTPUT = 1 << 14,    /* before the output encoding */
    QV_HOOK_OUTPUT = 1 << 15,       /* the encoded output */
} qv_hook_stage;

/* What a hook takes and gives. */
typedef enum qv_hook_sig {
    QV_HOOK_SIG_NONE = 0,  /* nothing: the image stays as it is */
    QV_HOOK_SIG_COLOR = 1, /* a shader producing the image's colour */
    QV_HOOK_SIG_TEX = 2,   /* a texture holding the image */
} qv_hook_sig;

/* How a tunable parameter reaches the hook's GLSL. */
typedef enum qv_hook_param_mode {
    QV_HOOK_PARAM_VARIABLE = 0, /* a shader variable */
    QV_HOOK_PARAM_DYNAMIC = 1,  /* a shader variable that changes often */
    QV_HOOK_PARAM_CONSTANT = 2, /* a compile-time constant */
    QV_HOOK_PARAM_DEFINE = 3,   /* an int written into the text as a define */
} qv_hook_param_mode;

/* One 4-byte parameter value, read by the parameter's type. */
typedef union qv_hook_param_value {
    int i;      /* QV_VAR_SINT */
    unsigned u; /* QV_VAR_UINT */
    float f;    /* QV_VAR_FLOAT */
} qv_hook_param_value;

/* A tunable parameter of a hook, owned by the hook. */
typedef struct qv_hook_param {
    const char *name;             /* the name the GLSL uses; never NULL */
    qv_var_type type;             /* QV_VAR_SINT, QV_VAR_UINT or QV_VAR_FLOAT */
    qv_hook_param_mode mode;      /* default QV_HOOK_PARAM_VARIABLE */
    const char *description;      /* default NULL (none) */
    /* The live value: the host may change it between frames. Starts equal
     * to `initial`. */
    qv_hook_param_value *data;
    qv_hook_param_value initial;  /* required */
    /* The declared range. Defaults: INT_MIN ... INT_MAX for an int, 0 ...
     * UINT_MAX for an unsigned, -infinity ... +infinity for a float. */
    qv_hook_param_value minimum;
    qv_hook_param_value maximum;
} qv_hook_param;

/* What one invocation of a hook receives from the renderer. */
typedef struct qv_hook_run_params {
    qv_gpu gpu;
    qv_dispatch dispatch;         /* the renderer's dispatcher */
    /* A pooled 4-component texture of w x h, valid for the current frame;
     * NULL when none can be had. */
    qv_tex (*get_tex)(void *priv, int w, int h);
    void *priv;                   /* passed to get_tex */
    qv_hook_stage stage;          /* the single stage being run */
    qv_shader sh;                 /* the image as a shader (QV_HOOK_SIG_COLOR), else NULL */
    qv_tex tex;                   /* the image as a texture (QV_HOOK_SIG_TEX), else NULL */
    qv_rect2df rect;              /* the image's region in `sh`'s output or in `tex` */
    qv_color_repr repr;           /* the image's current encoding */
    qv_color_space color;
    int components;
    const qv_color_repr *orig_repr;   /* the source frame's encoding */
    const qv_color_space *orig_color;
    qv_rect2df src_rect;          /* the source crop */
    qv_rect2d dst_rect;           /* the target rectangle */
} qv_hook_run_params;

/* What a hook returns. Every field defaults to 0 (NULL, false). */
typedef struct qv_hook_result {
    bool failed;                  /* the renderer then switches the hook off */
    qv_hook_sig output;           /* QV_HOOK_SIG_NONE: the image is unchanged */
    qv_shader sh;                 /* the output, for QV_HOOK_SIG_COLOR */
    qv_tex tex;                   /* the output, for QV_HOOK_SIG_TEX */
    qv_color_repr repr;           /* the description of the output */
    qv_color_space color;
    int components;
    qv_rect2df rect;
} qv_hook_result;

/* A set of callbacks the renderer runs at the stages in `stages`. */
typedef struct qv_hook {
    uint32_t stages;              /* qv_hook_stage bits; default 0 (never run) */
    qv_hook_sig input;            /* what `hook` receives; default QV_HOOK_SIG_NONE */
    void *priv;                   /* passed to the callbacks; default NULL */
    const qv_hook_param *parameters; /* the tunable parameters; default NULL */
    int num_parameters;           /* default 0 */
    /* Called before each frame; default NULL (nothing to reset). */
    void (*reset)(void *priv);
    /* Runs the hook at one stage (required). */
    qv_hook_result (*hook)(void *priv, const qv_hook_run_params *params);
    uint64_t signature;           /* identifies the hook; default 0 */
} qv_hook;

/* Parses a user shader of `length` bytes (no terminator needed) and creates
 * its textures and buffers on `gpu`. NULL for an empty text (no message) and
 * after any error, which is logged with the whole text. */
QV_API const qv_hook *qv_tarn_user_shader_parse(qv_gpu gpu, const char *text, size_t length);

/* Destroys the hook's textures and buffers through its GPU, frees the hook
 * with everything it owns and clears the handle; an empty handle does
 * nothing. Must come before the GPU is destroyed. */
QV_API void qv_tarn_user_shader_destroy(const qv_hook **hook);

QV_API_END

#endif /* VOREROVEZ_SHADERS_HOOKS_H */
