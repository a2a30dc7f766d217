/* The timed frame queue between a decoder, which pushes source frames with
 * presentation times, and the consumer, which asks for the frames to show. */
#ifndef VOREROVEZ_FRAME_QUEUE_H
#define VOREROVEZ_FRAME_QUEUE_H

#include <stdbool.h>
#include <stdint.h>

#include <vorerovez/config.h>
#include <vorerovez/frame.h>
#include <vorerovez/gpu.h>

QV_API_BEGIN

typedef struct qv_queue_t *qv_queue;

typedef enum qv_queue_status QV_GPU_ENUM_INT {
    QV_QUEUE_ERR = -1,  /* a failure */
    QV_QUEUE_OK = 0,    /* success */
    QV_QUEUE_EOF = 1,   /* end of stream */
    QV_QUEUE_MORE = 2,  /* no frame in time */
} qv_queue_status;

typedef struct qv_source_frame qv_source_frame;

/* A frame the producer pushes. Every field defaults to 0 (NULL). */
struct qv_source_frame {
    float pts;             /* seconds */
    float duration;        /* seconds; 0 = unknown */
    qv_field first_field;  /* QV_FIELD_NONE (the default) = progressive */
    void *frame_data;      /* the producer's */
    /* Fills `out`; the four slots of `tex` belong to the queue entry and may
     * be (re)created for the frame's planes. false = failure. Required. */
    bool (*map)(qv_gpu gpu, qv_tex tex[4], const qv_source_frame *src, qv_frame *out);
    /* Called when a successfully mapped frame is dropped; optional. */
    void (*unmap)(qv_gpu gpu, qv_frame *frame, const qv_source_frame *src);
    /* Called when a frame is dropped without having been mapped; optional.
     * Each pushed frame, interlaced ones included, is mapped at most once and
     * then gets exactly one of unmap (mapped successfully) or discard (never
     * mapped); a frame whose map failed gets neither. */
    void (*discard)(const qv_source_frame *src);
};

typedef struct qv_queue_params qv_queue_params;

/* Input of an update. Every field defaults to 0 (NULL). */
struct qv_queue_params {
    float pts;                     /* target display time, seconds */
    float radius;                  /* frame-mixer radius in source frames */
    float vsync_duration;          /* seconds; 0 = estimate */
    float interpolation_threshold; /* relative rate difference below which no mixing */
    uint64_t timeout;              /* ns; 0 = never wait, UINT64_MAX = forever */
    /* Fills a source frame for the params; optional. */
    qv_queue_status (*get_frame)(qv_source_frame *out, const qv_queue_params *params);
    void *priv;                    /* for get_frame */
};

/* A new empty queue for frames mapped on `gpu`. */
QV_API qv_queue qv_queue_create(qv_gpu gpu);

/* Releases every frame (their callbacks run), destroys every texture and
 * the queue, and clears the handle; an empty handle does nothing. */
QV_API void qv_queue_destroy(qv_queue *queue);

/* Drops every frame and restarts the estimates and the end-of-stream state;
 * recycled textures are kept. */
QV_API void qv_queue_reset(qv_queue queue);

/* Pushes a frame (copied); NULL signals the end of the stream. Never waits. */
QV_API void qv_queue_push(qv_queue queue, const qv_source_frame *frame);

/* Like qv_queue_push, but first waits, up to `timeout` ns (UINT64_MAX =
 * forever), while the queue holds two frames nobody has asked for yet.
 * false when the wait timed out; the frame is then not pushed. */
QV_API bool qv_queue_push_block(qv_queue queue, uint64_t timeout, const qv_source_frame *frame);

/* Timed frames for mixing, made by qv_queue_update. The arrays belong to
 * the queue and stay valid until its next update or reset. */
typedef struct qv_frame_mix {
    int num_frames;               /* default 0 */
    const qv_frame *const *frames; /* num_frames mapped frames */
    const uint64_t *signatures;   /* one per frame, for the mixing cache */
    /* (frame pts - target pts) / source frame interval, ascending. */
    const float *timestamps;
    /* Display interval in source frames; 1.0 for a single frame. */
    float vsync_duration;
} qv_frame_mix;

/* Picks the frames to show at `params->pts` (required) and describes them
 * in `out` (NULL: only advance the queue). QV_QUEUE_EOF comes once the end
 * of the stream was signalled and the last frame's display interval has
 * passed. */
QV_API qv_queue_status qv_queue_update(qv_queue queue, qv_frame_mix *out,
                                       const qv_queue_params *params);

QV_API_END

#endif /* VOREROVEZ_FRAME_QUEUE_H */
