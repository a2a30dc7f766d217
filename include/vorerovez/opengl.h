/* The OpenGL and OpenGL ES backend: a GPU over a GL 3.0+ or GLES 3.0+ context
 * that the host owns and makes current on demand, interop with host textures
 * and framebuffers, and a swapchain over a host framebuffer. */
#ifndef VOREROVEZ_OPENGL_H
#define VOREROVEZ_OPENGL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vorerovez/config.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/swapchain.h>

QV_API_BEGIN

/* How the library reaches the host's context. Every field defaults to 0
 * (NULL, false); a NULL params pointer means these defaults. */
typedef struct qv_opengl_params {
    /* GL entry points by name, with a user pointer; or without one. Without
     * either the system's GL library is used. */
    void *(*proc_loader_ex)(void *user, const char *name);
    void *proc_loader_user;
    void *(*proc_loader)(const char *name);
    bool debug;            /* install the GL (and EGL) debug callbacks */
    bool allow_software;   /* accept a software rasteriser */
    int glsl_version_cap;  /* above 129: the highest GLSL version used */
    /* EGL handles of the context, or NULL (without a display EGL is never
     * loaded). */
    void *egl_display;
    void *egl_context;
    /* Makes the context current on the calling thread; NULL means it always
     * is. */
    bool (*make_current)(void *priv);
    void (*release_current)(void *priv);
    void *priv;            /* for make_current and release_current */
} qv_opengl_params;

QV_API extern const qv_opengl_params qv_opengl_default_params;

typedef const struct qv_opengl_t {
    qv_gpu gpu;
    int major, minor;              /* from GL_VERSION */
    const char *const *extensions; /* GL (and EGL) extension names */
    int num_extensions;
} *qv_opengl;

/* Must be called with the host's context usable on this thread (through
 * `make_current`); NULL on failure. */
QV_API qv_opengl qv_opengl_create(qv_log log, const qv_opengl_params *params);
/* Destroys the GPU and the object and clears the handle. When the context
 * cannot be made current, nothing is freed and the handle stays set. */
QV_API void qv_opengl_destroy(qv_opengl *gl);

/* The context of an OpenGL GPU; NULL for a GPU of another backend. */
QV_API qv_opengl qv_opengl_get(qv_gpu gpu);

/* A host texture or framebuffer to wrap. Every field defaults to 0. */
typedef struct qv_opengl_wrap_params {
    unsigned int texture;     /* GL texture name; 0: wrap the framebuffer alone */
    unsigned int framebuffer; /* GL framebuffer name; 0: none (or the default one
                               * when `texture` is 0) */
    int width, height, depth; /* the size (height and depth 0 for fewer dimensions) */
    unsigned int target;      /* GL texture target; 0: from the dimensions */
    int iformat;              /* GL internal format; required with a texture */
} qv_opengl_wrap_params;

QV_API qv_tex qv_opengl_wrap(qv_gpu gpu, const qv_opengl_wrap_params *params);
/* The texture name behind a wrapped or created texture, with its target,
 * internal format and framebuffer (each out pointer may be NULL); 0 for a
 * wrapped framebuffer. */
QV_API unsigned int qv_opengl_unwrap(qv_gpu gpu, qv_tex tex, unsigned int *out_target,
                                     int *out_iformat, unsigned int *out_fbo);

/* A host framebuffer: 0 is the default framebuffer. */
typedef struct qv_opengl_framebuffer {
    int id;
    bool flipped; /* rows run top-down (the frame's flipped flag is its negation) */
} qv_opengl_framebuffer;

typedef struct qv_opengl_swapchain_params {
    void (*swap_buffers)(void *priv); /* presents; default NULL */
    qv_opengl_framebuffer framebuffer;
    int swapchain_depth;              /* frames in flight; 0 = no limit; >= 0 */
    void *priv;
} qv_opengl_swapchain_params;

QV_API qv_swapchain qv_opengl_create_swapchain(qv_opengl gl,
                                               const qv_opengl_swapchain_params *params);
/* Describes another framebuffer; refused while a frame is in progress. */
QV_API void qv_opengl_swapchain_update_fb(qv_swapchain sw, const qv_opengl_framebuffer *fb);

QV_API_END

#endif /* VOREROVEZ_OPENGL_H */
