/* Frames: what the renderer reads (the image) and writes (the target), with
 * their planes, overlays and the helpers that describe and clear them. */
#ifndef VOREROVEZ_FRAME_H
#define VOREROVEZ_FRAME_H

#include <stdbool.h>
#include <stdint.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/common.h>
#include <vorerovez/config.h>
#include <vorerovez/gpu.h>
#include <vorerovez/swapchain.h>
#include <vorerovez/shaders/deinterlacing.h>
#include <vorerovez/shaders/film_grain.h>
#include <vorerovez/shaders/lut.h>

QV_API_BEGIN

/* How a frame's `lut` is meant. */
typedef enum qv_lut_type QV_GPU_ENUM_INT {
    QV_LUT_UNKNOWN = 0,    /* guessed from the table's representations */
    QV_LUT_NATIVE = 1,     /* applied to the raw encoded values */
    QV_LUT_NORMALIZED = 2, /* applied to normalised linear RGB */
    QV_LUT_CONVERSION = 3, /* converts the frame's encoding to RGB */
} qv_lut_type;

/* One plane of a frame. Every field defaults to 0. */
typedef struct qv_plane {
    qv_tex texture;                   /* sampleable (image) or renderable (target) */
    qv_tex_address_mode address_mode; /* edge sampling; default QV_TEX_ADDRESS_CLAMP */
    bool flipped;                     /* rows stored bottom-up; default false */
    int components;                   /* 1..4 components carrying data */
    /* For each texture component the channel it carries (enum qv_channel):
     * 0, 1, 2 colour channels, 3 alpha, -1 unused. Only the first
     * `components` entries count. */
    int component_mapping[4];
    /* Sample offset of this plane in its own texels (chroma siting); default 0. */
    float shift_x, shift_y;
} qv_plane;

typedef enum qv_overlay_mode QV_GPU_ENUM_INT {
    QV_OVERLAY_NORMAL = 0,     /* the texture holds RGBA */
    QV_OVERLAY_MONOCHROME = 1, /* the part's colour, texture red as coverage */
} qv_overlay_mode;

typedef enum qv_overlay_coords QV_GPU_ENUM_INT {
    QV_OVERLAY_COORDS_AUTO = 0,      /* DST_FRAME on targets, SRC_FRAME on images */
    QV_OVERLAY_COORDS_SRC_FRAME = 1, /* pixels of the source's reference plane */
    QV_OVERLAY_COORDS_SRC_CROP = 2,  /* the same, from the source crop's origin */
    QV_OVERLAY_COORDS_DST_FRAME = 3, /* target pixels */
    QV_OVERLAY_COORDS_DST_CROP = 4,  /* target pixels from the target crop's origin */
} qv_overlay_coords;

/* One rectangle of an overlay. Every field defaults to 0. */
typedef struct qv_overlay_part {
    qv_rect2df src;  /* texel coordinates in the overlay texture */
    qv_rect2df dst;  /* position; width and height both non-zero */
    float color[4];  /* used by QV_OVERLAY_MONOCHROME */
} qv_overlay_part;

/* An overlay drawn over a frame. Every field defaults to 0 (NULL). */
typedef struct qv_overlay {
    qv_tex tex;                   /* sampleable */
    qv_overlay_mode mode;         /* default QV_OVERLAY_NORMAL */
    qv_overlay_coords coords;     /* default QV_OVERLAY_COORDS_AUTO */
    qv_color_repr repr;           /* of the texture; default all unknown */
    qv_color_space color;         /* of the texture; default all unknown */
    const qv_overlay_part *parts; /* num_parts entries */
    int num_parts;                /* >= 0 */
} qv_overlay;

typedef struct qv_frame qv_frame;

/* A frame: plain record owned by the caller. Every field defaults to 0
 * (NULL, false, QV_FIELD_NONE, unknown colour). */
struct qv_frame {
    int num_planes;             /* 1..4 */
    qv_plane planes[4];
    qv_field field;             /* field to show; QV_FIELD_NONE shows the frame */
    qv_field first_field;       /* earlier field; must be set when `field` is */
    const qv_frame *prev;       /* neighbours for deinterlacing, read only */
    const qv_frame *next;       /* when `field` is set; default NULL */
    /* Called around each render call that uses the frame; default NULL. */
    bool (*acquire)(qv_gpu gpu, const qv_frame *frame);
    void (*release)(qv_gpu gpu, const qv_frame *frame);
    qv_color_repr repr;
    qv_color_space color;
    qv_icc_profile icc_profile;  /* used when its data is set; default none */
    const qv_custom_lut *lut;    /* default NULL: none */
    qv_lut_type lut_type;        /* default QV_LUT_UNKNOWN */
    /* Region in reference-plane texels; zero width and height (the default)
     * mean the whole reference plane. */
    qv_rect2df crop;
    qv_rotation rotation;        /* quarter turns, modulo 4; default 0 */
    const qv_overlay *overlays;  /* num_overlays entries; default NULL */
    int num_overlays;            /* >= 0 */
    qv_film_grain_data film_grain; /* default none */
    void *user_data;             /* the caller's, never read */
};

/* Sets the chroma offsets of the frame's subsampled planes. */
QV_API void qv_frame_set_chroma_location(qv_frame *frame, qv_chroma_location loc);

/* Describes a swapchain image as a one-plane target frame. */
QV_API void qv_frame_from_swapchain(qv_frame *out, const qv_swapchain_frame *frame);

/* Whether the crop leaves part of the reference plane uncovered; the
 * reference plane must have a texture (false otherwise). */
QV_API bool qv_frame_is_cropped(const qv_frame *frame);

/* Clears every plane to one colour: RGB of the frame's colour space (no
 * transfer applied) plus alpha. */
QV_API void qv_frame_clear_rgba(qv_gpu gpu, const qv_frame *frame, const float rgba[4]);

QV_API_END

#endif /* VOREROVEZ_FRAME_H */
