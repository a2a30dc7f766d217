/* Plane upload: describe one plane of host pixels (or of a GPU buffer) by its
 * component layout, find a texture format that holds it as it is, and
 * (re)create and fill a texture for it. */
#ifndef VOREROVEZ_UPLOAD_H
#define VOREROVEZ_UPLOAD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/config.h>
#include <vorerovez/frame.h>
#include <vorerovez/gpu.h>

QV_API_BEGIN

/* One plane of pixel data. Every field defaults to 0 (NULL, false). */
typedef struct qv_plane_data {
    qv_fmt_type type;       /* component type of the data */
    int width, height;      /* plane size in pixels */
    int component_size[4];  /* bits per component in memory order; 0 = none */
    int component_pad[4];   /* bits of padding before each component */
    int component_map[4];   /* the channel (0..3) each component carries */
    size_t pixel_stride;    /* bytes per pixel; equals the format's texel size */
    /* Bytes per row; 0 = width x texel size; a multiple of the texel size. */
    size_t row_stride;
    /* The data is in the other byte order (words of texel size / number of
     * components bytes); needs a GPU with storage buffers. */
    bool swapped;
    /* Exactly one source: host memory, or a buffer at an offset. */
    const void *pixels;
    qv_buf buf;
    size_t buf_offset;
    /* Called once the upload no longer needs the host memory. */
    void (*callback)(void *priv);
    void *priv;
} qv_plane_data;

/* Fills sizes, paddings and the channel map from per-channel bit sizes and
 * bit positions. */
QV_API void qv_plane_data_from_comps(qv_plane_data *data, const int size[4],
                                     const int shift[4]);
/* The same from per-channel bit masks (each a single run of set bits). */
QV_API void qv_plane_data_from_mask(qv_plane_data *data, const uint64_t mask[4]);

/* Widens the components to whole bytes where possible and reports the
 * resulting bit encoding (`out` may be NULL); false leaves `data` as it
 * was and zeroes `out`. */
QV_API bool qv_plane_data_align(qv_plane_data *data, qv_bit_encoding *out);

/* The first GPU format that holds the data without conversion, and in
 * `out_map` (NULL: not wanted) the channel each texture component carries
 * (-1 = none); NULL when no format fits. */
QV_API qv_fmt qv_plane_find_fmt(qv_gpu gpu, int out_map[4], const qv_plane_data *data);

/* (Re)creates *tex for the data, uploads it (byte-swapping on the GPU for
 * swapped data) and, when `out_plane` is set, fills its texture, components
 * and mapping. */
QV_API bool qv_upload_plane(qv_gpu gpu, qv_plane *out_plane, qv_tex *tex,
                            const qv_plane_data *data);

/* Like qv_upload_plane without transferring data, for planes the GPU will
 * render into. */
QV_API bool qv_recreate_plane(qv_gpu gpu, qv_plane *out_plane, qv_tex *tex,
                              const qv_plane_data *data);

QV_API_END

#endif /* VOREROVEZ_UPLOAD_H */
