// Frames: plane classification, the reference plane, the frame checks and
// the exported helpers that describe, inspect and clear frames.
#include "renderer/frame_internal.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "gpu.h"
#include "log.h"

namespace {

// The range includes QV_CHANNEL_NONE, so a component that carries nothing is accepted.
bool mapping_in_range(int m)
{
    return m >= QV_CHANNEL_NONE && m <= QV_CHANNEL_A;
}

// A texture belongs to the GPU whose format table holds its format (plane
// textures of planar formats included). Without a GPU nothing is compared.
bool tex_of_gpu(qv_gpu gpu, qv_tex tex)
{
    if (!gpu)
        return true;
    qv_fmt fmt = tex->params.format;
    for (int i = 0; i < gpu->num_formats; i++) {
        qv_fmt f = gpu->formats[i];
        // Formats are compared by address, so an equal description held by another GPU does not
        // match.
        if (f == fmt)
            return true;
        for (int p = 0; p < f->num_planes; p++) {
            if (f->planes[p].format == fmt)
                return true;
        }
    }
    return false;
}

// Texts of the plane checks, in order: texture, usage, component count,
// mapping range, GPU, plane type (NULL: not checked).
bool check_planes(qv_log log, qv_gpu gpu, const qv_frame *f, bool target,
                  const char *const *text)
{
    // The caller must have limited `num_planes` already, since nothing here does. qv_frame_check
    // tests it for target and image, and a neighbour must have the image's count.
    for (int i = 0; i < f->num_planes; i++) {
        const qv_plane &p = f->planes[i];
        // The null test has to come first, as the next two checks read through the texture.
        QV_REQUIRE_AS(log, p.texture, text[0]);
        QV_REQUIRE_AS(log, tex_of_gpu(gpu, p.texture), text[4]);
        QV_REQUIRE_AS(log, target ? p.texture->params.renderable : p.texture->params.sampleable,
                      text[1]);
        // The count is tested before it bounds the loop over the mapping. Index 6 of the texts,
        // used last, belongs to the address mode.
        QV_REQUIRE_AS(log, p.components > 0 && p.components <= 4, text[2]);
        for (int c = 0; c < p.components; c++)
            QV_REQUIRE_AS(log, mapping_in_range(p.component_mapping[c]), text[3]);
        // A YCbCr-like plane carrying no channel at all cannot be placed.
        if (text[5])
            QV_REQUIRE_AS(log, qv_frame_plane_type(f, i) != QV_PLANE_INVALID, text[5]);
        QV_REQUIRE_AS(log, (int) p.address_mode >= QV_TEX_ADDRESS_CLAMP &&
                               (int) p.address_mode <= QV_TEX_ADDRESS_MIRROR,
                      text[6]);
    }
    return true;
}

// Texts: count, texture, usage, parts count, part size, overlay pointer,
// parts pointer, GPU, mode, coordinates.
bool check_overlays(qv_log log, qv_gpu gpu, const qv_frame *f, const char *const *text)
{
    QV_REQUIRE_AS(log, f->num_overlays >= 0, text[0]);
    // A null array is fine as long as the count is zero; the same rule holds for the parts of each
    // overlay.
    QV_REQUIRE_AS(log, f->overlays || !f->num_overlays, text[5]);
    for (int i = 0; i < f->num_overlays; i++) {
        const qv_overlay &ov = f->overlays[i];
        QV_REQUIRE_AS(log, ov.tex, text[1]);
        QV_REQUIRE_AS(log, tex_of_gpu(gpu, ov.tex), text[7]);
        QV_REQUIRE_AS(log, ov.tex->params.sampleable, text[2]);
        QV_REQUIRE_AS(log, ov.num_parts >= 0, text[3]);
        QV_REQUIRE_AS(log, ov.parts || !ov.num_parts, text[6]);
        QV_REQUIRE_AS(log, (int) ov.mode >= QV_OVERLAY_NORMAL && (int) ov.mode <= QV_OVERLAY_MONOCHROME,
                      text[8]);
        QV_REQUIRE_AS(log, (int) ov.coords >= QV_OVERLAY_COORDS_AUTO &&
                               (int) ov.coords <= QV_OVERLAY_COORDS_DST_CROP,
                      text[9]);
        for (int k = 0; k < ov.num_parts; k++) {
            const qv_overlay_part *p = &ov.parts[k];
            // Each side must be non-zero but may be negative, so flipped parts pass: x0 = 10 and
            // x1 = 5 give -5. Zero width or zero height fails.
            QV_REQUIRE_AS(log, (p->dst.x1 - p->dst.x0) && (p->dst.y1 - p->dst.y0), text[4]);
        }
    }
    return true;
}

// Runs before the test for an empty crop, which cannot catch NaN: `!NaN` is false, so such a crop
// would count as having a size.
bool crop_finite(const qv_rect2df &rc)
{
    return std::isfinite(rc.x0) && std::isfinite(rc.y0) && std::isfinite(rc.x1) &&
           std::isfinite(rc.y1);
}

// Texts: crop finite, system, levels, alpha, primaries, transfer, LUT type.
bool check_frame_enums(qv_log log, const qv_frame *f, const char *const *text)
{
    // These are pure range checks. The UNKNOWN values pass, so a frame may leave its description
    // incomplete.
    QV_REQUIRE_AS(log, f->repr.sys >= QV_COLOR_SYSTEM_UNKNOWN && f->repr.sys <= QV_COLOR_SYSTEM_XYZ,
                  text[1]);
    QV_REQUIRE_AS(log, f->repr.levels >= QV_COLOR_LEVELS_UNKNOWN &&
                           f->repr.levels <= QV_COLOR_LEVELS_FULL,
                  text[2]);
    QV_REQUIRE_AS(log, f->repr.alpha >= QV_ALPHA_UNKNOWN && f->repr.alpha <= QV_ALPHA_PREMULTIPLIED,
                  text[3]);
    QV_REQUIRE_AS(log, f->color.primaries >= QV_COLOR_PRIMARIES_UNKNOWN &&
                           f->color.primaries <= QV_COLOR_PRIMARIES_ACES_AP1,
                  text[4]);
    QV_REQUIRE_AS(log, f->color.transfer >= QV_COLOR_TRANSFER_UNKNOWN &&
                           f->color.transfer <= QV_COLOR_TRANSFER_S_LOG2,
                  text[5]);
    QV_REQUIRE_AS(log, (int) f->lut_type >= QV_LUT_UNKNOWN && (int) f->lut_type <= QV_LUT_CONVERSION,
                  text[6]);
    return true;
}

// Entries are picked by index in check_planes, so their order must not change without changing
// that function. F is pasted in as a string, so one list serves several frames.
#define QV_PLANE_TEXTS(F)                                                                  \
    "(" F "->planes[i]).texture",                                                          \
    "(" F "->planes[i]).texture->params." USAGE,                                           \
    "(" F "->planes[i]).components > 0 && (" F "->planes[i]).components <= 4",             \
    "(" F "->planes[i]).component_mapping[c] >= QV_CHANNEL_NONE && "                       \
    "(" F "->planes[i]).component_mapping[c] <= QV_CHANNEL_A",                             \
    "qv_tex_of_gpu(gpu, (" F "->planes[i]).texture)",                                      \
    "qv_frame_plane_type(" F ", i) != QV_PLANE_INVALID",                                   \
    "(" F "->planes[i]).address_mode >= QV_TEX_ADDRESS_CLAMP && "                          \
    "(" F "->planes[i]).address_mode <= QV_TEX_ADDRESS_MIRROR"

// The list expands USAGE at the point of use, so it must be defined around each table. Here the
// second text becomes "(target->planes[i]).texture->params.renderable".
#define USAGE "renderable"
constexpr const char *target_plane_text[] = {QV_PLANE_TEXTS("target")};
#undef USAGE
// Images are read from while targets are drawn to, hence the other capability. It matches the
// `target` argument given to check_planes.
#define USAGE "sampleable"
constexpr const char *image_plane_text[] = {QV_PLANE_TEXTS("image")};
#undef USAGE

// The order follows the indices in check_overlays, not the order in which the checks run: the
// overlay pointer is index 5 although it is tested second.
#define QV_OVERLAY_TEXTS(F)                                                                \
    F "->num_overlays >= 0",                                                               \
    "(" F "->overlays[i]).tex",                                                            \
    "(" F "->overlays[i]).tex->params.sampleable",                                         \
    "(" F "->overlays[i]).num_parts >= 0",                                                 \
    "((p->dst).x1 - (p->dst).x0) && ((p->dst).y1 - (p->dst).y0)",                         \
    F "->overlays || !" F "->num_overlays",                                                \
    "(" F "->overlays[i]).parts || !(" F "->overlays[i]).num_parts",                       \
    "qv_tex_of_gpu(gpu, (" F "->overlays[i]).tex)",                                        \
    "(" F "->overlays[i]).mode >= QV_OVERLAY_NORMAL && (" F "->overlays[i]).mode <= "      \
    "QV_OVERLAY_MONOCHROME",                                                               \
    "(" F "->overlays[i]).coords >= QV_OVERLAY_COORDS_AUTO && (" F "->overlays[i]).coords " \
    "<= QV_OVERLAY_COORDS_DST_CROP"

constexpr const char *target_overlay_text[] = {QV_OVERLAY_TEXTS("target")};
constexpr const char *image_overlay_text[] = {QV_OVERLAY_TEXTS("image")};

// Index 0, the crop, is used by qv_frame_check directly; check_frame_enums starts at index 1.
#define QV_FRAME_TEXTS(F)                                                                  \
    "isfinite((" F "->crop).x0) && isfinite((" F "->crop).y0) && isfinite((" F             \
    "->crop).x1) && isfinite((" F "->crop).y1)",                                           \
    F "->repr.sys >= QV_COLOR_SYSTEM_UNKNOWN && " F "->repr.sys <= QV_COLOR_SYSTEM_XYZ",   \
    F "->repr.levels >= QV_COLOR_LEVELS_UNKNOWN && " F                                     \
    "->repr.levels <= QV_COLOR_LEVELS_FULL",                                               \
    F "->repr.alpha >= QV_ALPHA_UNKNOWN && " F "->repr.alpha <= QV_ALPHA_PREMULTIPLIED",   \
    F "->color.primaries >= QV_COLOR_PRIMARIES_UNKNOWN && " F                              \
    "->color.primaries <= QV_COLOR_PRIMARIES_ACES_AP1",                                    \
    F "->color.transfer >= QV_COLOR_TRANSFER_UNKNOWN && " F                                \
    "->color.transfer <= QV_COLOR_TRANSFER_S_LOG2",                                        \
    F "->lut_type >= QV_LUT_UNKNOWN && " F "->lut_type <= QV_LUT_CONVERSION"

constexpr const char *target_frame_text[] = {QV_FRAME_TEXTS("target")};
constexpr const char *image_frame_text[] = {QV_FRAME_TEXTS("image")};

// The plane count text sits in front, so the other entries lie one place later than in
// QV_PLANE_TEXTS. check_neighbour passes `text + 1` to line them up, which puts the nullptr at
// index 5 and turns the plane type check off.
#define QV_NEIGHBOUR_TEXTS(F)                                                              \
    "(image)->num_planes == (image->" F ")->num_planes",                                   \
    "((image->" F ")->planes[p]).texture",                                                 \
    "((image->" F ")->planes[p]).texture->params.sampleable",                              \
    "((image->" F ")->planes[p]).components > 0 && ((image->" F                            \
    ")->planes[p]).components <= 4",                                                       \
    "((image->" F ")->planes[p]).component_mapping[c] >= QV_CHANNEL_NONE && "              \
    "((image->" F ")->planes[p]).component_mapping[c] <= QV_CHANNEL_A",                    \
    "qv_tex_of_gpu(gpu, ((image->" F ")->planes[p]).texture)",                             \
    nullptr,                                                                               \
    "((image->" F ")->planes[p]).address_mode >= QV_TEX_ADDRESS_CLAMP && "                 \
    "((image->" F ")->planes[p]).address_mode <= QV_TEX_ADDRESS_MIRROR"

constexpr const char *prev_text[] = {QV_NEIGHBOUR_TEXTS("prev")};
constexpr const char *next_text[] = {QV_NEIGHBOUR_TEXTS("next")};

bool check_neighbour(qv_log log, qv_gpu gpu, const qv_frame *image, const qv_frame *n,
                     const char *const *text)
{
    // Equal counts let the loop below index both frames together, and carry the image's checked
    // limit of 4 over to the neighbour.
    QV_REQUIRE_AS(log, image->num_planes == n->num_planes, text[0]);
    if (!check_planes(log, gpu, n, false, text + 1))
        return false;
    // Each plane must match in width, height and number of components. The formats themselves may
    // differ. Reading the textures is possible because both frames' planes have passed
    // check_planes by now.
    for (int p = 0; p < n->num_planes; p++) {
        const qv_tex_t *imgp = image->planes[p].texture;
        const qv_tex_t *refp = n->planes[p].texture;
        QV_REQUIRE_AS(log, imgp->params.w == refp->params.w, "imgp->w == refp->w");
        QV_REQUIRE_AS(log, imgp->params.h == refp->params.h, "imgp->h == refp->h");
        QV_REQUIRE_AS(log,
                      imgp->params.format->num_components == refp->params.format->num_components,
                      "imgp->format->num_components == refp->format->num_components");
    }
    return true;
}

} // namespace

const char *qv_plane_type_name(qv_plane_type type)
{
    // There is no default case: a value outside the enum also leaves the switch and is named
    // "invalid".
    switch (type) {
    case QV_PLANE_ALPHA: return "alpha";
    case QV_PLANE_CHROMA: return "chroma";
    case QV_PLANE_LUMA: return "luma";
    case QV_PLANE_RGB: return "rgb";
    case QV_PLANE_XYZ: return "xyz";
    case QV_PLANE_INVALID: break;
    }
    return "invalid";
}

// In YCbCr-like systems the strongest channel decides, whatever the component order: luma over
// chroma, chroma over alpha. A plane with none of these is invalid. In other systems the result is
// alpha, XYZ or RGB, even for a plane without components.
qv_plane_type qv_frame_plane_type(const qv_frame *frame, int idx)
{
    const qv_plane &p = frame->planes[idx];
    // This is also called on frames that have not been through qv_frame_check, so the count is
    // limited to the four mapping entries.
    int n = std::clamp(p.components, 0, 4);
    if (qv_color_system_is_ycbcr_like(frame->repr.sys)) {
        int t = QV_PLANE_INVALID;
        for (int c = 0; c < n; c++) {
            switch (p.component_mapping[c]) {
            // Luma overrides whatever was found before, and the tests below keep it from being
            // replaced: CB, CR, Y in that order still ends as luma.
            case QV_CHANNEL_Y: t = QV_PLANE_LUMA; break;
            case QV_CHANNEL_CB:
            case QV_CHANNEL_CR:
                if (t != QV_PLANE_LUMA)
                    t = QV_PLANE_CHROMA;
                break;
            case QV_CHANNEL_A:
                // Alpha counts only while nothing else was found, so a plane holding A and then CB
                // ends as chroma.
                if (t == QV_PLANE_INVALID)
                    t = QV_PLANE_ALPHA;
                break;
            default: break;
            }
        }
        return static_cast<qv_plane_type>(t);
    }
    // Alpha must be the sole component. A plane with R, G, B and A is an RGB plane.
    if (n == 1 && p.component_mapping[0] == QV_CHANNEL_A)
        return QV_PLANE_ALPHA;
    return frame->repr.sys == QV_COLOR_SYSTEM_XYZ ? QV_PLANE_XYZ : QV_PLANE_RGB;
}

// Finds the plane that sizes are measured against: the first luma plane in YCbCr-like systems,
// otherwise the first that is not purely alpha. An RGB frame with planes {A} and {R, G, B} gives
// 1. If none qualifies, the result is 0.
int qv_frame_ref_plane(const qv_frame *frame)
{
    // The assertion can be compiled out, so callers in this file make sure of a plane before they
    // call.
    assert(frame->num_planes > 0);
    bool ycbcr = qv_color_system_is_ycbcr_like(frame->repr.sys);
    int n = std::clamp(frame->num_planes, 0, 4);
    for (int i = 0; i < n; i++) {
        const qv_plane &p = frame->planes[i];
        if (ycbcr) {
            if (qv_frame_plane_type(frame, i) == QV_PLANE_LUMA)
                return i;
        } else if (!(p.components == 1 && p.component_mapping[0] == QV_CHANNEL_A)) {
            return i;
        }
    }
    return 0;
}

// Rounds the size ratio to a whole factor or to one over a whole factor, which absorbs the
// rounding of odd sizes. A 960 wide plane against 1919 gives 1 / 1.999, which becomes 1/2. Both
// sizes should be positive.
float qv_plane_scale(int plane_size, int ref_size)
{
    float r = (float) plane_size / (float) ref_size;
    if (r >= 1.0f)
        return std::round(r);
    // Here the ratio is below 1, so its inverse rounds to at least 1 and the division cannot be by
    // zero. A ratio of 0.9 rounds to full size.
    return 1.0f / std::round(1.0f / r);
}

bool qv_frame_check(qv_log log, const qv_frame *target, const qv_frame *image, qv_gpu gpu)
{
    // Must stay ahead of check_planes, which uses the count to index the plane array.
    QV_REQUIRE(log, target->num_planes > 0 && target->num_planes <= 4);
    if (!check_planes(log, gpu, target, true, target_plane_text))
        return false;
    QV_REQUIRE_AS(log, crop_finite(target->crop), target_frame_text[0]);
    // A crop is either empty on both axes or on neither: 0 x 0 passes and 100 x 50 passes, but 100
    // x 0 fails.
    QV_REQUIRE(log, !((target->crop).x1 - (target->crop).x0) ==
                        !((target->crop).y1 - (target->crop).y0));
    if (!check_overlays(log, gpu, target, target_overlay_text))
        return false;
    if (!check_frame_enums(log, target, target_frame_text))
        return false;
    // The image is optional; without one, a valid target is enough.
    if (!image)
        return true;

    QV_REQUIRE(log, image->num_planes > 0 && image->num_planes <= 4);
    if (!check_planes(log, gpu, image, false, image_plane_text))
        return false;
    QV_REQUIRE_AS(log, crop_finite(image->crop), image_frame_text[0]);
    QV_REQUIRE(log, !((image->crop).x1 - (image->crop).x0) ==
                        !((image->crop).y1 - (image->crop).y0));
    if (!check_overlays(log, gpu, image, image_overlay_text))
        return false;
    if (!check_frame_enums(log, image, image_frame_text))
        return false;
    QV_REQUIRE_AS(log, (int) image->field >= QV_FIELD_NONE && (int) image->field <= QV_FIELD_BOTTOM,
                  "image->field >= QV_FIELD_NONE && image->field <= QV_FIELD_BOTTOM");
    // Neighbours matter only for interlaced images. For a progressive one, `prev` and `next` are
    // not looked at, so bad frames there go unreported.
    if (image->field != QV_FIELD_NONE) {
        QV_REQUIRE(log, image->first_field != QV_FIELD_NONE);
        QV_REQUIRE_AS(log, (int) image->first_field <= QV_FIELD_BOTTOM && (int) image->first_field >= 0,
                      "image->first_field >= QV_FIELD_NONE && image->first_field <= QV_FIELD_BOTTOM");
        // A missing neighbour is accepted. One that is present is compared with the image, whose
        // own planes were checked above.
        if (image->prev && !check_neighbour(log, gpu, image, image->prev, prev_text))
            return false;
        if (image->next && !check_neighbour(log, gpu, image, image->next, next_text))
            return false;
    }
    return true;
}

void qv_frame_set_chroma_location(qv_frame *frame, qv_chroma_location loc)
{
    // The upper limit protects the plane array, and the lower one meets the precondition of
    // qv_frame_ref_plane.
    if (!frame || frame->num_planes <= 0 || frame->num_planes > 4)
        return;
    float x = 0.0f, y = 0.0f;
    qv_chroma_location_offset(loc, &x, &y);
    qv_tex ref = frame->planes[qv_frame_ref_plane(frame)].texture;
    // With textures present, size decides rather than plane type: a plane smaller than the
    // reference in either direction gets the offset. With a 1920 x 1080 reference, a 960 x 1080
    // plane is shifted, while a full-size chroma plane keeps the shift it had.
    if (ref) {
        for (int i = 0; i < frame->num_planes; i++) {
            qv_plane &p = frame->planes[i];
            // Planes still without a texture cannot be compared; leave them.
            if (!p.texture)
                continue;
            if (p.texture->params.w < ref->params.w || p.texture->params.h < ref->params.h) {
                p.shift_x = x;
                p.shift_y = y;
            }
        }
        return;
    }
    // Without a reference texture there are no sizes to compare, so the channel mapping has to
    // identify the chroma planes. The location can therefore be set before textures are attached,
    // but full-size chroma is shifted too.
    if (!qv_color_system_is_ycbcr_like(frame->repr.sys))
        return;
    for (int i = 0; i < frame->num_planes; i++) {
        if (qv_frame_plane_type(frame, i) == QV_PLANE_CHROMA) {
            frame->planes[i].shift_x = x;
            frame->planes[i].shift_y = y;
        }
    }
}

void qv_frame_from_swapchain(qv_frame *out, const qv_swapchain_frame *frame)
{
    if (!out)
        return;
    *out = qv_frame{};
    // The output was cleared first, so a missing swapchain frame leaves an empty frame with no
    // planes instead of old contents.
    if (!frame)
        return;
    qv_tex fbo = frame->fbo;
    int ncomp = fbo && fbo->params.format ? fbo->params.format->num_components : 0;
    out->num_planes = 1;
    out->planes[0].texture = fbo;
    out->planes[0].flipped = frame->flipped;
    // With unknown alpha a fourth component is left out: a four-component texture is described
    // with 3, and with 4 once the alpha mode is known. A missing texture gives 0.
    out->planes[0].components =
        frame->color_repr.alpha != QV_ALPHA_UNKNOWN ? ncomp : std::min(3, ncomp);
    // All four entries are filled, though only the first `components` of them count.
    for (int c = 0; c < 4; c++)
        out->planes[0].component_mapping[c] = c;
    out->repr = frame->color_repr;
    out->color = frame->color_space;
    // Without a texture the crop stays all zero, which qv_frame_is_cropped treats as no crop set.
    if (fbo)
        out->crop = {0.0f, 0.0f, (float) fbo->params.w, (float) fbo->params.h};
}

bool qv_frame_is_cropped(const qv_frame *frame)
{
    if (!frame || frame->num_planes <= 0 || frame->num_planes > 4)
        return false;
    qv_tex ref = frame->planes[qv_frame_ref_plane(frame)].texture;
    if (!ref)
        return false;
    const qv_rect2df &c = frame->crop;
    // Taking the minimum and maximum makes a flipped crop compare like an upright one. Rounding
    // ignores fractions of a pixel: 0.4 to 1919.6 on a 1920 wide texture becomes 0 to 1920, which
    // is not cropped.
    int x0 = qv_sat_int(std::round(std::min(c.x0, c.x1)));
    int y0 = qv_sat_int(std::round(std::min(c.y0, c.y1)));
    int x1 = qv_sat_int(std::round(std::max(c.x0, c.x1)));
    int y1 = qv_sat_int(std::round(std::max(c.y0, c.y1)));
    // An axis with both ends at zero stands for the full size. Each axis is handled separately.
    if (!x0 && !x1)
        x1 = ref->params.w;
    if (!y0 && !y1)
        y1 = ref->params.h;
    // Edges beyond the texture do not count as cropping; only an edge that lies inside it does.
    return x0 > 0 || y0 > 0 || x1 < ref->params.w || y1 < ref->params.h;
}

void qv_frame_clear_values(const qv_frame *frame, const float rgba[4], float out[4][4])
{
    // A copy is used because the decode call takes a pointer it may write through, while the frame
    // is const.
    qv_color_repr repr = frame->repr;
    qv_transform3x3 tr = qv_color_repr_decode(&repr, nullptr);
    // Decoding leads from the frame's encoding to RGB. Clearing needs the other direction, so the
    // inverse is applied to the colour.
    qv_transform3x3_invert(&tr);
    float enc[3] = {rgba[0], rgba[1], rgba[2]};
    qv_transform3x3_apply(&tr, enc);
    // Premultiplied frames store colour times alpha, so an alpha of 0.5 halves the encoded values.
    // For other alpha modes the factor is 1.
    float m = frame->repr.alpha == QV_ALPHA_PREMULTIPLIED ? rgba[3] : 1.0f;

    int n = std::clamp(frame->num_planes, 0, 4);
    for (int i = 0; i < n; i++) {
        const qv_plane &p = frame->planes[i];
        float *clear = out[i];
        // Defaults for components that the mapping leaves open: zero for the first three, the
        // given alpha for the fourth.
        clear[0] = clear[1] = clear[2] = 0.0f;
        clear[3] = rgba[3];
        for (int c = 0; c < std::clamp(p.components, 0, 4); c++) {
            int k = p.component_mapping[c];
            // The mapping chooses the source and the component the place: a plane mapped 2, 1, 0
            // receives enc[2], enc[1], enc[0]. QV_CHANNEL_NONE matches neither branch and keeps
            // the default.
            if (k >= 0 && k <= 2)
                clear[c] = enc[k] * m;
            else if (k == QV_CHANNEL_A)
                clear[c] = rgba[3];
        }
    }
}

void qv_frame_clear_rgba(qv_gpu gpu, const qv_frame *frame, const float rgba[4])
{
    if (!frame || !rgba)
        return;
    // Rows at or beyond the plane count stay unset. The loop below uses the same limit, so it does
    // not read them.
    float values[4][4];
    qv_frame_clear_values(frame, rgba, values);
    int n = std::clamp(frame->num_planes, 0, 4);
    for (int i = 0; i < n; i++) {
        // Planes without a texture are passed over, and the rest are still cleared.
        if (frame->planes[i].texture)
            qv_tex_clear(gpu, frame->planes[i].texture, values[i]);
    }
}
