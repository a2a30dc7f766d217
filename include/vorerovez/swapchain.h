/* The generic swapchain: the presentation object that each backend fills
 * with its own operations. */
#ifndef VOREROVEZ_SWAPCHAIN_H
#define VOREROVEZ_SWAPCHAIN_H

#include <stdbool.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/config.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>

QV_API_BEGIN

typedef struct qv_swapchain_t *qv_swapchain;

/* The image handed out for one frame. */
typedef struct qv_swapchain_frame {
    qv_tex fbo;                 /* the image to render into */
    bool flipped;               /* rows stored bottom-up */
    qv_color_repr color_repr;   /* of the image */
    qv_color_space color_space; /* of the image */
} qv_swapchain_frame;

/* Every call on a NULL swapchain does nothing and fails (0, false). */

/* Destroys the swapchain and clears the handle; an empty handle does nothing. */
QV_API void qv_swapchain_destroy(qv_swapchain *sw);
/* Frames in flight; 0 when the backend does not say. */
QV_API int qv_swapchain_latency(qv_swapchain sw);
/* In: the wanted size (0 = keep); out: the actual size. NULL pointers stand
 * for 0. A backend that cannot resize sets both to 0 and returns true. */
QV_API bool qv_swapchain_resize(qv_swapchain sw, int *width, int *height);
/* Hints the colour space of the content; NULL hints nothing in particular.
 * Mastering metadata implies PQ when the transfer is unknown, is dropped for
 * SDR transfers and defaults to HDR10 for HDR transfers. */
QV_API void qv_swapchain_colorspace_hint(qv_swapchain sw, const qv_color_space *csp);
/* Zeroes *frame, then hands out the next image. */
QV_API bool qv_swapchain_start_frame(qv_swapchain sw, qv_swapchain_frame *frame);
QV_API bool qv_swapchain_submit_frame(qv_swapchain sw);
QV_API void qv_swapchain_swap_buffers(qv_swapchain sw);

QV_API_END

#endif /* VOREROVEZ_SWAPCHAIN_H */
