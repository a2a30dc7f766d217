// The renderer's view of frames: plane classification, the reference plane
// and the checks a frame passes before it is rendered.
#pragma once

#include <vorerovez/frame.h>

enum qv_plane_type {
    QV_PLANE_INVALID = 0,
    QV_PLANE_ALPHA = 1,
    QV_PLANE_CHROMA = 2,
    QV_PLANE_LUMA = 3,
    QV_PLANE_RGB = 4,
    QV_PLANE_XYZ = 5,
};

// The name printed in trace logs ("invalid", "alpha", ...).
const char *qv_plane_type_name(qv_plane_type type);

qv_plane_type qv_frame_plane_type(const qv_frame *frame, int plane);

// Index of the plane whose texels define the frame's grid; the frame must
// have at least one plane.
int qv_frame_ref_plane(const qv_frame *frame);

// Scale of a plane's size against the reference size on one axis: integers
// above 1, reciprocals of integers below.
float qv_plane_scale(int plane_size, int ref_size);

// The checks run at the start of every render call; each failure is
// reported with its condition text. `image` may be NULL. With a GPU, every
// texture must also be one of that GPU's.
bool qv_frame_check(qv_log log, const qv_frame *target, const qv_frame *image,
                    qv_gpu gpu = nullptr);

// The clear value of each plane (up to num_planes) for qv_frame_clear_rgba:
// the colour encoded by the frame's representation, premultiplied when the
// frame's alpha is, in the slots the plane's mapping names; slots mapped to
// alpha get the alpha, unused slots keep {0, 0, 0, alpha}.
void qv_frame_clear_values(const qv_frame *frame, const float rgba[4], float out[4][4]);

// A coordinate from host data as an int: rounded by the caller's rule first,
// then held within +-2^28 (NaN becomes 0), so that crops far outside any
// texture never overflow a conversion, nor sums of a few such values.
inline int qv_sat_int(double v)
{
    constexpr double lim = 268435456.0;
    if (!(v == v))
        return 0;
    return (int) (v < -lim ? -lim : v > lim ? lim : v);
}
