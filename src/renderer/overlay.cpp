// Overlays: textured quads of a frame (subtitles, on-screen displays) drawn
// onto a target plane with one vertex pass, colour-converted and blended.
#include <climits>
#include <cmath>

#include <vorerovez/shaders/colormap.h>
#include <vorerovez/shaders/colorspace.h>

#include "renderer/renderer_internal.h"
#include "shaders/sampling_internal.h"

namespace {

// Six u16 indices per part over four vertices each: one draw holds at most
// this many parts before the indices would wrap.
constexpr int max_parts_per_draw = 65536 / 4;

constexpr int identity_map[4] = { 0, 1, 2, 3 };

// Makes room for `n` elements; the array is emptied.
template <typename T>
void reserve_empty(void *parent, qv_array<T> &arr, int n)
{
    // The storage belongs to the renderer and outlives the draw, so it is enlarged only when too
    // small and a later, smaller batch reuses it. Having the room up front matters because elem is
    // handed to the dispatcher as a raw pointer.
    if (qv_array_capacity(arr) < n)
        arr.elem = static_cast<T *>(qv_realloc(parent, arr.elem, qv_alloc_mul((size_t) n, sizeof(T))));
    arr.num = 0;
}

// The transform from the image's frame pixels to target pixels; false when
// the geometry gives none.
bool image_to_target(const pass_state *pass, qv_transform2x2 *out)
{
    const qv_rect2df &crop = pass->image.crop;
    const qv_rect2d &dst = pass->dst_rect;
    const float cw = crop.x1 - crop.x0, ch = crop.y1 - crop.y0;
    // An empty crop would divide by zero below. The caller then skips overlays placed in source
    // coordinates but still draws those placed in target coordinates.
    if (!cw || !ch)
        return false;
    // Scale is target size over crop size, and the offset makes the crop origin land on the target
    // origin. With a crop from 40 to 1960 and a target from 0 to 960, gx is 0.5 and ox is -20, so
    // frame x 40 maps to 0 and frame x 1960 to 960.
    const float gx = (float) (dst.x1 - dst.x0) / cw;
    const float gy = (float) (dst.y1 - dst.y0) / ch;
    const float ox = (float) dst.x0 - crop.x0 * gx;
    const float oy = (float) dst.y0 - crop.y0 * gy;

    qv_transform2x2 t = {};
    // For an odd number of quarter turns the axes swap: frame y drives target x through gy and oy,
    // and frame x drives target y through gx and ox. The offsets have to swap together with the
    // matrix entries.
    if (pass->rotation % 2) {
        // The output is transposed back into the target's orientation.
        t.mat.m[0][1] = gy;
        t.mat.m[1][0] = gx;
        t.c[0] = oy;
        t.c[1] = ox;
    } else {
        t.mat.m[0][0] = gx;
        t.mat.m[1][1] = gy;
        t.c[0] = ox;
        t.c[1] = oy;
    }
    *out = t;
    return true;
}

// The shader of one overlay draw, NULL when it cannot be built.
qv_shader overlay_shader(pass_state *pass, const qv_overlay &ol, int comps, const int *comp_map,
                         const qv_color_space &color, const qv_color_repr &repr)
{
    // Each early return after this point aborts the shader first, so a failed build leaves nothing
    // begun in the dispatcher.
    qv_renderer rr = pass->rr;
    qv_shader sh = qv_dispatch_begin(rr->dp);
    if (!sh)
        return nullptr;
    if (!qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0)) {
        qv_dispatch_abort(rr->dp, &sh);
        return nullptr;
    }

    // Linear filtering is requested only when the texture's format offers it; other formats, or a
    // texture with no format set, are sampled with nearest.
    const bool linear = ol.tex->params.format && (ol.tex->params.format->caps & QV_FMT_CAP_LINEAR);
    const char *tex = qv_shader_bind_tex(sh, ol.tex, QV_TEX_ADDRESS_CLAMP,
                                         linear ? QV_TEX_SAMPLE_LINEAR : QV_TEX_SAMPLE_NEAREST,
                                         "osd_tex", nullptr, nullptr, nullptr);
    if (!tex) {
        qv_dispatch_abort(rr->dp, &sh);
        return nullptr;
    }

    qv_shader_add_step(sh, "overlay");
    qv_str_builder *b = sh->body;
    // "coord" is normalised; a rectangle sampler takes it in texels.
    const qv_tex_lookup lookup = qv_tex_lookup_of(ol.tex);
    const char *at = "coord";
    if (lookup.rect) {
        at = qv_shader_new_ident(sh, "coord");
        qv_str_builder_printf(b, "vec2 %s = coord * vec2(textureSize(%s)); \n", at, tex);
    }
    qv_str_builder_const_str(b, "// overlay \n");
    // A monochrome overlay takes its colour from the vertex and uses the texture purely as
    // coverage. The coverage is multiplied in further down, after the colour conversion, so that
    // the conversion sees the plain part colour.
    if (ol.mode == QV_OVERLAY_MONOCHROME) {
        qv_str_builder_const_str(b, "vec4 color = osd_color; \n");
    } else {
        qv_str_builder_printf(b, "vec4 color = %s(%s, %s%s); \n", lookup.sample, tex, at,
                              lookup.lod);
    }

    // Decoding takes the representation by pointer, so a copy is passed and the caller's overlay
    // stays untouched. The steps run in order: overlay encoding to colour, overlay colour space to
    // target colour space, then target encoding.
    qv_color_repr ol_repr = ol.repr;
    qv_shader_decode_color(sh, &ol_repr, nullptr);

    qv_color_map_args args = {};
    args.src = ol.color;
    args.dst = color;
    qv_shader_color_map_ex(sh, &qv_color_map_default_params, &args);
    qv_shader_encode_color(sh, &repr);

    // Coverage must scale whatever the blend equation does not scale itself. With premultiplied
    // output that means all four components; otherwise the alpha alone, since the blender
    // multiplies the colour by source alpha.
    if (ol.mode == QV_OVERLAY_MONOCHROME) {
        qv_str_builder_printf(b, "color.%s *= %s(%s, %s%s).r; \n",
                              repr.alpha == QV_ALPHA_PREMULTIPLIED ? "rgba" : "a",
                              lookup.sample, tex, at, lookup.lod);
    }

    const char *orig = qv_shader_new_ident(sh, "orig_color");
    qv_str_builder_printf(b, "vec4 %s = color;                 \n"
                             "color = vec4(0.0, 0.0, 0.0, 1.0); \n", orig);
    // comp_map is indexed by target component and names the colour channel to put there. For a
    // two-component chroma plane with the map 1, 2, color[0] takes channel 1 and color[1] takes
    // channel 2. Negative entries keep the black set above.
    for (int c = 0; c < comps && c < 4; c++) {
        if (comp_map[c] < 0)
            continue;
        qv_str_builder_printf(b, "color[%d] = %s[%d]; \n", c, orig, comp_map[c]);
    }
    // Alpha is restored last, whatever the map says, because blending reads it even on a plane
    // that stores no alpha of its own.
    qv_str_builder_printf(b, "color.a = %s.a; \n", orig);
    return sh;
}

// Draws one overlay, in batches that keep every index below 65536.
bool draw_overlay(pass_state *pass, qv_tex fbo, const qv_overlay &ol, const qv_transform2x2 &tf,
                  int comps, const int *comp_map, const qv_color_space &color,
                  const qv_color_repr &repr)
{
    qv_renderer rr = pass->rr;
    const float fw = (float) fbo->params.w, fh = (float) fbo->params.h;
    const float tw = (float) ol.tex->params.w, th = (float) ol.tex->params.h;

    qv_blend_params blend = {};
    // The source factor mirrors the alpha mode the shader encodes to: premultiplied colour already
    // contains alpha and is added as it is, independent colour is multiplied by alpha here.
    blend.src_rgb = repr.alpha == QV_ALPHA_PREMULTIPLIED ? QV_BLEND_ONE : QV_BLEND_SRC_ALPHA;
    blend.dst_rgb = QV_BLEND_ONE_MINUS_SRC_ALPHA;
    blend.src_alpha = QV_BLEND_ONE;
    blend.dst_alpha = QV_BLEND_ONE_MINUS_SRC_ALPHA;
    const bool blending = !qv_render_has_error(pass, QV_RENDER_ERR_BLENDING);

    // The index pattern is the same for every batch: each batch draws from
    // its own slice of vertices.
    const int first = ol.num_parts < max_parts_per_draw ? ol.num_parts : max_parts_per_draw;
    // Indices are built once for the largest batch. A shorter last batch uses a prefix of them,
    // since every batch's vertices start again at zero.
    reserve_empty(rr, rr->osd_indices, first * 6);
    for (int n = 0; n < first; n++) {
        const uint16_t base = (uint16_t) (n * 4);
        const uint16_t idx[6] = { base, (uint16_t) (base + 1), (uint16_t) (base + 2),
                                  (uint16_t) (base + 2), (uint16_t) (base + 1), (uint16_t) (base + 3) };
        for (uint16_t i : idx)
            qv_array_append(rr, rr->osd_indices, i);
    }

    // With 20000 parts the first round draws 16384 and the second 3616. The highest index of a
    // full batch is 16383 * 4 + 3 = 65535, which is the last value a uint16_t can hold.
    for (int start = 0; start < ol.num_parts; start += max_parts_per_draw) {
        const int left = ol.num_parts - start;
        const int count = left < max_parts_per_draw ? left : max_parts_per_draw;
        reserve_empty(rr, rr->osd_vertices, count * 4);
        for (int n = 0; n < count; n++) {
            const qv_overlay_part &part = ol.parts[start + n];
            const float dx[2] = { part.dst.x0, part.dst.x1 }, dy[2] = { part.dst.y0, part.dst.y1 };
            const float sx[2] = { part.src.x0, part.src.x1 }, sy[2] = { part.src.y0, part.src.y1 };
            for (int corner = 0; corner < 4; corner++) {
                // Bit 0 of corner picks the x side and bit 1 the y side, giving the order (x0,y0),
                // (x1,y0), (x0,y1), (x1,y1). The index pattern 0,1,2 and 2,1,3 depends on exactly
                // this order to cover the quad with two triangles.
                const int ix = corner & 1, iy = corner >> 1;
                float p[2] = { dx[ix], dy[iy] };
                qv_transform2x2_apply(&tf, p);
                osd_vertex v = {};
                // Target pixels become normalised device coordinates: on a target 1920 wide, x =
                // 480 gives 2 * 480 / 1920 - 1 = -0.5.
                v.pos[0] = 2.0f * p[0] / fw - 1.0f;
                v.pos[1] = 2.0f * p[1] / fh - 1.0f;
                v.coord[0] = sx[ix] / tw;
                v.coord[1] = sy[iy] / th;
                for (int c = 0; c < 4; c++)
                    v.color[c] = part.color[c];
                qv_array_append(rr, rr->osd_vertices, v);
            }
        }

        // The shader is built again for each batch, as a dispatch is given it by pointer to finish
        // with.
        qv_shader sh = overlay_shader(pass, ol, comps, comp_map, color, repr);
        if (!sh)
            return false;

        qv_dispatch_vertex_params vp = {};
        vp.shader = &sh;
        vp.target = fbo;
        vp.blend_params = blending ? &blend : nullptr;
        vp.vertex_attribs = rr->osd_attribs;
        // The extra attribute is the part colour, which only the monochrome shader reads. The
        // vertex layout and stride stay the same in both modes.
        vp.num_vertex_attribs = ol.mode == QV_OVERLAY_MONOCHROME ? 3 : 2;
        vp.vertex_stride = sizeof(osd_vertex);
        vp.vertex_position_idx = 0;
        vp.vertex_coords = QV_VERTEX_COORDS_NORMALIZED;
        vp.vertex_flipped = false;
        vp.vertex_type = QV_PRIM_TRIANGLE_LIST;
        vp.vertex_count = count * 6;
        vp.vertex_data = rr->osd_vertices.elem;
        vp.index_data = rr->osd_indices.elem;
        vp.index_fmt = QV_INDEX_U16;
        if (!qv_dispatch_vertex(rr->dp, &vp))
            return false;
    }
    return true;
}

} // namespace

// Works out one transform per overlay, from the overlay's own coordinates to target pixels, and
// leaves the drawing to draw_overlay. Unusable overlays are skipped one by one, but a failed draw
// ends the call and sets an error that makes later calls return at once while it is set.
void qv_render_draw_overlays(pass_state *pass, qv_tex fbo, int comps, const int *comp_map,
                             const qv_overlay *overlays, int num, qv_color_space color,
                             qv_color_repr repr, const qv_transform2x2 *output_shift)
{
    if (!overlays || num <= 0 || !fbo || qv_render_has_error(pass, QV_RENDER_ERR_OVERLAY))
        return;

    qv_renderer rr = pass->rr;
    // Setting the error here both keeps the warning from repeating while it is set and tells
    // draw_overlay to pass no blend parameters, so parts then overwrite the target.
    if (!(fbo->params.format->caps & QV_FMT_CAP_BLENDABLE) &&
        !qv_render_has_error(pass, QV_RENDER_ERR_BLENDING)) {
        QV_WARN(rr->log, "Trying to draw an overlay to a non-blendable target. Alpha blending "
                         "is disabled, results may be incorrect!");
        qv_render_set_error(pass, QV_RENDER_ERR_BLENDING);
    }
    if (!comp_map)
        comp_map = identity_map;

    qv_transform2x2 img_tf = qv_transform2x2_identity;
    const bool have_img_tf = pass->has_image && image_to_target(pass, &img_tf);

    // The rounded target crop, turned back from the image's orientation into
    // the target's.
    qv_rect2df dst_crop = {
        (float) pass->dst_rect.x0, (float) pass->dst_rect.y0,
        (float) pass->dst_rect.x1, (float) pass->dst_rect.y1,
    };
    qv_rect2df_rotate(&dst_crop, -pass->rotation);
    qv_rect2df_normalize(&dst_crop);

    for (int i = 0; i < num; i++) {
        const qv_overlay &ol = overlays[i];
        if (ol.num_parts <= 0 || !ol.parts || !ol.tex)
            continue;

        qv_overlay_coords coords = ol.coords;
        if (coords == QV_OVERLAY_COORDS_AUTO) {
            // The automatic mode is settled by pointer identity: the target's own overlay array is
            // placed in the target frame, and another array in the source frame. A copy of the
            // target's array would therefore be placed differently.
            coords = overlays == pass->target.overlays ? QV_OVERLAY_COORDS_DST_FRAME
                                                       : QV_OVERLAY_COORDS_SRC_FRAME;
        }

        qv_transform2x2 tf = qv_transform2x2_identity;
        switch (coords) {
        case QV_OVERLAY_COORDS_SRC_CROP:
            if (!have_img_tf)
                continue;
            // Crop coordinates are first moved by the crop origin into frame coordinates, and then
            // the image transform is applied on top. The multiplication order matters, because the
            // shift is in unscaled frame pixels.
            tf.c[0] = pass->image.crop.x0;
            tf.c[1] = pass->image.crop.y0;
            qv_transform2x2_rmul(&img_tf, &tf);
            break;
        case QV_OVERLAY_COORDS_SRC_FRAME:
            if (!have_img_tf)
                continue;
            tf = img_tf;
            break;
        case QV_OVERLAY_COORDS_DST_CROP:
            tf.c[0] = dst_crop.x0;
            tf.c[1] = dst_crop.y0;
            break;
        case QV_OVERLAY_COORDS_DST_FRAME:
            break;
        default:
            // Outside the enumeration: nothing sensible to place it by.
            QV_ERR(rr->log, "Overlay %d has invalid coordinates mode %d, skipping", i, (int) ol.coords);
            continue;
        }
        // The shift is applied last, so it is in target pixels whichever coordinate mode was
        // chosen.
        if (output_shift)
            qv_transform2x2_rmul(output_shift, &tf);

        if (!draw_overlay(pass, fbo, ol, tf, comps, comp_map, color, repr)) {
            QV_ERR(rr->log, "Failed rendering overlays!");
            qv_render_set_error(pass, QV_RENDER_ERR_OVERLAY);
            return;
        }
    }
}
