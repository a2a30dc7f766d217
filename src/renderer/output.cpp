// Target output: the last pass group of a render, from the converted image to
// the target's planes (corners, distortion, background, encoding, rotation,
// border clear, per-plane scaling, dithering, swizzle, overlays).
#include <algorithm>
#include <cmath>

#include <vorerovez/shaders/colorspace.h>
#include <vorerovez/shaders/distort.h>
#include <vorerovez/shaders/dithering.h>
#include <vorerovez/shaders/lut.h>
#include <vorerovez/shaders/sampling.h>

#include "renderer/renderer_internal.h"

namespace {

// The image's shader, ready for more text; NULL when it cannot take any.
qv_shader img_color_shader(pass_state *pass)
{
    qv_shader sh = qv_render_img_to_shader(pass, &pass->img);
    if (sh && !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return nullptr;
    return sh;
}

qv_tex ref_texture(const qv_frame &frame)
{
    // The destination rectangle is expressed in this texture's pixels; the other planes are scaled
    // against it.
    return frame.planes[qv_frame_ref_plane(&frame)].texture;
}

// Fades the image out beyond a rounded rectangle by scaling its alpha. It runs before distortion
// and background, so the corners are warped with the picture and then filled by draw_background
// where that applies.
void round_corners(pass_state *pass, const qv_rect2df &rc)
{
    qv_shader sh = img_color_shader(pass);
    if (!sh)
        return;
    img_state &img = pass->img;
    const float hw = std::fabs(rc.x1 - rc.x0) / 2.0f, hh = std::fabs(rc.y1 - rc.y0) / 2.0f;
    // The setting is a fraction of half the shorter side: for 400x200, a value of 0.5 gives a
    // radius of 50 pixels, and 1.0 or more gives 100.
    const float radius = std::min(pass->params->corner_radius, 1.0f) * std::min(hw, hh);
    const qv_rect2df span = { -hw, -hh, hw, hh };
    // Interpolates the pixel's offset from the centre of the picture, in target pixels, so the
    // distances below are in pixels too.
    const char *relpos = qv_shader_add_attr_vec2(sh, "relpos", &span);
    if (!relpos)
        return;
    // rdist is the signed distance to the rounded outline, negative inside. With half sizes 200
    // and 100 and radius 50, the point (190, 95) gives rd = (40, 45), a length of about 60.2 and a
    // distance of about 10.2, so it lies outside the corner.
    qv_str_builder_printf(sh->body,
                          "float radius = %s;                           \n"
                          "vec2 size2 = vec2(%s, %s);                  \n"
                          "vec2 relpos = %s;                            \n"
                          "vec2 rd = abs(relpos) - size2 + vec2(radius); \n"
                          "float rdist = length(max(rd, 0.0)) - radius;  \n"
                          "float border = smoothstep(2.0f, 0.0f, rdist); \n",
                          qv_shader_add_const_float(sh, "radius", radius),
                          qv_shader_add_const_float(sh, "hw", hw),
                          qv_shader_add_const_float(sh, "hh", hh), relpos);
    // Premultiplied colour has to shrink along with its alpha, while straight colour stays as it
    // is. An image without alpha gains a straight alpha channel, and its four components are what
    // makes draw_background consider it.
    switch (img.repr.alpha) {
    case QV_ALPHA_PREMULTIPLIED:
        qv_str_builder_const_str(sh->body, "color *= border; \n");
        break;
    case QV_ALPHA_INDEPENDENT:
        qv_str_builder_const_str(sh->body, "color.a *= border; \n");
        break;
    default:
        qv_str_builder_const_str(sh->body, "color.a = border; \n");
        img.repr.alpha = QV_ALPHA_INDEPENDENT;
        img.comps = 4;
        break;
    }
}

// Replaces the image by its distorted version; `dst` becomes its rectangle.
bool distort(pass_state *pass, const qv_rect2df &rc, qv_rect2df *dst)
{
    const qv_distort_params &dpar = *pass->params->distort_params;
    img_state &img = pass->img;
    // A requested alpha mode is applied before the image goes into a texture, so that the texture
    // already holds an alpha channel in that mode when the distortion samples it.
    if (dpar.alpha_mode != QV_ALPHA_UNKNOWN) {
        qv_shader sh = img_color_shader(pass);
        if (sh)
            qv_shader_set_alpha(sh, &img.repr, dpar.alpha_mode);
        img.repr.alpha = dpar.alpha_mode;
        img.comps = 4;
    }

    qv_tex tex = qv_render_img_to_tex(pass, &img, "../src/src/renderer:2290");
    if (!tex)
        return false;

    // Describes the picture as a box whose longer side spans -1 to 1: an aspect of 2 gives half
    // sizes 1 and 0.5. A zero, infinite or NaN aspect keeps the unit square.
    const float a = qv_rect2df_aspect(&rc);
    float ox = 1.0f, oy = 1.0f;
    if (a > 0.0f && std::isfinite(a)) {
        ox = std::min(1.0f, a);
        oy = std::min(1.0f, 1.0f / a);
    }
    const qv_rect2df box = { -ox, -oy, ox, oy };
    const qv_rect2df bounds = qv_transform2x2_bounds(&dpar.transform, &box);

    qv_rect2df d = rc;
    // The rectangle grows or shrinks with the bounding box of the transformed picture. A quarter
    // turn at aspect 2 turns half sizes 1 and 0.5 into 0.5 and 1, so the factors are 0.5 and 2,
    // and 400x200 becomes 200x400.
    qv_rect2df_stretch(&d, (bounds.x1 - bounds.x0) / (2.0f * ox), (bounds.y1 - bounds.y0) / (2.0f * oy));
    const float uw = d.x1 - d.x0, uh = d.y1 - d.y0;
    qv_tex ref = ref_texture(pass->target);
    float tw = (float) ref->params.w, th = (float) ref->params.h;
    // The rectangle is still in the image's orientation, as qv_render_write_target swaps its axes
    // later, so the limits are swapped here to match.
    if (pass->rotation % 2)
        std::swap(tw, th);
    d.x0 = std::clamp(d.x0, 0.0f, tw);
    d.x1 = std::clamp(d.x1, 0.0f, tw);
    d.y0 = std::clamp(d.y0, 0.0f, th);
    d.y1 = std::clamp(d.y1, 0.0f, th);
    // Clamping may have cut one axis more than the other. The less cut axis is reduced to the same
    // fraction: with 1.0 of the width and 0.5 of the height left, the width is halved too. The
    // size test keeps the divisions away from zero.
    if (dpar.constrain && uw && uh) {
        const float rx = (d.x1 - d.x0) / uw, ry = (d.y1 - d.y0) / uh;
        if (rx > 0.0f && ry > 0.0f)
            qv_rect2df_stretch(&d, std::min(ry / rx, 1.0f), std::min(rx / ry, 1.0f));
    }

    // The shader's size and the returned rectangle both come from the rounded values, so output
    // pixels and shader pixels agree. The signs stay in the rectangle, where they carry the
    // mirroring.
    const qv_rect2d rd = qv_rect2df_round(&d);
    const int w = std::abs(rd.x1 - rd.x0), h = std::abs(rd.y1 - rd.y0);
    *dst = qv_rect2df{ (float) rd.x0, (float) rd.y0, (float) rd.x1, (float) rd.y1 };

    // The caller's parameters are const, so the flag is set in a copy.
    qv_distort_params copy = dpar;
    copy.unscaled = true;
    qv_shader sh = qv_dispatch_begin(pass->rr->dp);
    qv_shader_distort(sh, tex, w, h, &copy);
    // The image now stands for the distortion shader. Its old texture has become that shader's
    // input and must not be taken for the current picture any more.
    img.sh = sh;
    img.tex = nullptr;
    img.w = w;
    img.h = h;
    img.rect = qv_rect2df{ 0.0f, 0.0f, (float) w, (float) h };
    img.fmt = nullptr;
    return true;
}

// Composites a four-component image over tiles or a plain colour and leaves it opaque. The plain
// colour is skipped when the target keeps alpha or the caller blends, since transparency has to
// reach the target then; tiles are drawn regardless.
void draw_background(pass_state *pass)
{
    const qv_render_params &params = *pass->params;
    img_state &img = pass->img;
    if (img.comps != 4)
        return;
    const bool tiles = params.bg_tiles;
    if (!tiles && (pass->target.repr.alpha != QV_ALPHA_UNKNOWN || params.blend_params))
        return;

    qv_shader sh = img_color_shader(pass);
    if (!sh)
        return;
    qv_str_builder *b = sh->body;
    if (tiles) {
        const float(*colors)[3] = params.bg_tile_colors;
        bool all_zero = true;
        for (int i = 0; i < 2; i++)
            for (int c = 0; c < 3; c++)
                all_zero &= params.bg_tile_colors[i][c] == 0.0f;
        // All zeros count as unset, so asking for two pure black tile colours gives the default
        // pair.
        if (all_zero)
            colors = qv_render_default_tile_colors;
        const int size = params.bg_tile_size ? params.bg_tile_size : 32;
        qv_str_builder_printf(b, "#define bg_tile_a vec3(%s, %s, %s) \n",
                              qv_shader_add_const_float(sh, "bg_tile_a_r", colors[0][0]),
                              qv_shader_add_const_float(sh, "bg_tile_a_g", colors[0][1]),
                              qv_shader_add_const_float(sh, "bg_tile_a_b", colors[0][2]));
        qv_str_builder_printf(b, "#define bg_tile_b vec3(%s, %s, %s) \n",
                              qv_shader_add_const_float(sh, "bg_tile_b_r", colors[1][0]),
                              qv_shader_add_const_float(sh, "bg_tile_b_g", colors[1][1]),
                              qv_shader_add_const_float(sh, "bg_tile_b_b", colors[1][2]));
        // The size is one full period of the pattern, so 32 gives squares of 16 pixels. At (20, 4)
        // the fractions are 0.625 and 0.125, the two comparisons differ and the second colour is
        // used.
        qv_str_builder_printf(b,
                              "vec2 outcoord = gl_FragCoord.xy * %s;                    \n"
                              "bvec2 tile = lessThan(fract(outcoord), vec2(0.5));        \n"
                              "vec3 bg_color = tile.x == tile.y ? bg_tile_a : bg_tile_b; \n",
                              qv_shader_add_const_float(sh, "bg_tile_scale", 1.0f / (float) size));
    } else {
        qv_str_builder_printf(b, "#define bg_color vec3(%s, %s, %s) \n",
                              qv_shader_add_const_float(sh, "bg_r", params.bg_color[0]),
                              qv_shader_add_const_float(sh, "bg_g", params.bg_color[1]),
                              qv_shader_add_const_float(sh, "bg_b", params.bg_color[2]));
    }
    // The formula below expects premultiplied colour. A straight value of 1.0 at alpha 0.25
    // becomes 0.25, and over a background of 0.5 it gives 0.25 + 0.5 * 0.75 = 0.625.
    qv_shader_set_alpha(sh, &img.repr, QV_ALPHA_PREMULTIPLIED);
    qv_str_builder_const_str(b, "color = vec4(color.rgb + bg_color * (1.0 - color.a), 1.0); \n");
    // The result is opaque, so the image is marked as having no alpha, which keeps later steps
    // from converting it.
    img.repr.alpha = QV_ALPHA_UNKNOWN;
    img.comps = 3;
}

// Encodes the image into the target's representation; returns the
// normalisation multiplier of the target's bit encoding.
float encode_output(pass_state *pass)
{
    img_state &img = pass->img;
    const qv_frame &target = pass->target;
    qv_color_repr repr = target.repr;
    // Normalising a copy separates the bit encoding from the colour encoding. The factor is
    // returned because qv_render_write_target applies it per plane, after dithering.
    const float m = qv_color_repr_normalize(&repr);

    qv_shader sh = img_color_shader(pass);
    if (!sh)
        return m;

    // Encoding expects straight alpha; distortion or corner rounding may
    // have left it premultiplied.
    if (img.repr.alpha == QV_ALPHA_PREMULTIPLIED)
        qv_shader_set_alpha(sh, &img.repr, QV_ALPHA_INDEPENDENT);

    // ENCODE applies the standard encoding, NATIVE does the same and then runs the LUT on the
    // encoded values, and NOTHING adds neither here.
    enum { ENCODE, NATIVE, NOTHING } mode = ENCODE;
    const qv_custom_lut *lut = target.lut;
    if (lut) {
        switch (target.lut_type) {
        case QV_LUT_CONVERSION:
            mode = NOTHING;
            break;
        case QV_LUT_NATIVE:
            mode = NATIVE;
            break;
        // Without a declared type, the LUT's own systems decide. RGB to RGB leaves the encoding to
        // the shader, RGB to the target's system replaces it, and any other pair is treated as
        // working on encoded values.
        case QV_LUT_UNKNOWN:
            if (lut->repr_in.sys == QV_COLOR_SYSTEM_RGB && lut->repr_out.sys == QV_COLOR_SYSTEM_RGB)
                mode = ENCODE;
            else if (lut->repr_out.sys != target.repr.sys || lut->repr_in.sys != QV_COLOR_SYSTEM_RGB)
                mode = NATIVE;
            else
                mode = NOTHING;
            break;
        default:
            mode = ENCODE;
            break;
        }
    }

    if (mode != NOTHING)
        qv_shader_encode_color(sh, &repr);
    if (mode == NATIVE) {
        // The table works on straight values; the target keeps its own mode.
        qv_color_repr lut_repr = repr;
        qv_shader_set_alpha(sh, &lut_repr, QV_ALPHA_INDEPENDENT);
        qv_shader_custom_lut(sh, lut, &pass->rr->lut_state[LUT_TARGET]);
        qv_shader_set_alpha(sh, &lut_repr, repr.alpha);
    }
    // From here on the image carries the target's labels, which the output hooks see, although the
    // bit-encoding factor is still to be applied.
    img.repr = target.repr;
    img.color = target.color;
    return m;
}

// The image as the output shader of one plane; NULL (after logging) when
// the combination cannot be rendered.
qv_shader single_plane_shader(pass_state *pass, qv_tex plane_tex)
{
    img_state &img = pass->img;
    qv_shader sh = qv_render_img_to_shader(pass, &img);
    // A compute shader writes through storage access, which this target does not offer. Rendering
    // into an intermediate texture first allows the image to be turned into a new shader that
    // reads it.
    if (sh && qv_shader_is_compute(sh) && !plane_tex->params.storable) {
        if (!qv_render_img_to_tex(pass, &img, "../src/src/renderer:2466")) {
            QV_ERR(pass->rr->log, "Rendering requires compute shaders, but output is not "
                                  "storable, and FBOs are unavailable. This combination is "
                                  "unsupported.");
            return nullptr;
        }
        sh = qv_render_img_to_shader(pass, &img);
    }
    // Ownership passes to the caller; without the reset, the cleanup at the end of
    // qv_render_write_target would abort the same shader again.
    img.sh = nullptr;
    return sh;
}

// Builds the shader for plane i of a multi-plane target. The image is put into a texture because
// one shader cannot be consumed by several planes; the plane then samples the region matching its
// own whole-texel rectangle.
qv_shader multi_plane_shader(pass_state *pass, int i, qv_tex plane_tex, const qv_plane &plane,
                             const qv_rect2df &p, const qv_rect2d &q, float sx, float sy)
{
    img_state &img = pass->img;
    qv_tex tex = qv_render_img_to_tex(pass, &img, "../src/src/renderer:2428");
    if (!tex) {
        QV_ERR(pass->rr->log, "Output requires multiple planes, but FBOs are unavailable. This "
                              "combination is unsupported.");
        return nullptr;
    }

    qv_sample_src src = {};
    src.tex = tex;
    // Maps the whole-texel rectangle back to image coordinates. At half scale, a width of 101
    // gives p from 0 to 50.5 and q from 0 to 51, so the source ends at 51 / 0.5 = 102. Using 101
    // instead would squeeze the picture slightly.
    src.rect = qv_rect2df{
        ((float) q.x0 - p.x0) / sx,
        ((float) q.y0 - p.y0) / sy,
        ((float) q.x1 - p.x0) / sx,
        ((float) q.y1 - p.y0) / sy,
    };
    src.new_w = q.x1 - q.x0;
    src.new_h = q.y1 - q.y0;
    // Collects the image channels this plane stores, so the scaler knows which ones matter: a
    // mapping of 1 and 2 gives the mask 6. Entries outside 0 to 3 are unused slots and add
    // nothing.
    for (int c = 0; c < plane.components && c < 4; c++) {
        const int k = plane.component_mapping[c];
        if (k >= 0 && k < 4)
            src.component_mask |= (uint8_t) (1u << k);
    }
    QV_TRACE(pass->rr->log, "Sampling %dx%d img aligned from {%f %f %f %f}", img.w, img.h,
             src.rect.x0, src.rect.y0, src.rect.x1, src.rect.y1);

    return qv_render_scaler_shader(pass, false, pass->rr->dst_scalers[i], SAMPLER_SCALE_PLANE,
                                   plane_tex, &src);
}

// Error diffusion into the plane's depth, replacing *sh by a shader of the
// result. Returns false when the output shader could not be rendered at all;
// *diffused tells whether the result is already quantised.
bool error_diffuse(pass_state *pass, qv_shader *sh, const qv_plane &plane, const qv_rect2d &q,
                   int depth, bool *diffused)
{
    qv_renderer rr = pass->rr;
    const qv_error_diffusion_kernel *kernel = pass->params->error_diffusion;
    *diffused = false;
    const int w = q.x1 - q.x0, h = q.y1 - q.y0;

    // The need depends on the plane's height. Exceeding the limit is not recorded as an error, so
    // another plane or a smaller target can still use error diffusion; this one falls back to
    // ordinary dithering.
    const size_t req = qv_error_diffusion_shmem_req(kernel, h);
    if (req > rr->gpu->glsl.max_shmem_size) {
        QV_TRACE(rr->log, "Disabling error diffusion due to shmem requirements (%zu) exceeding "
                          "capabilities (%zu)", req, rr->gpu->glsl.max_shmem_size);
        return true;
    }

    qv_fmt fmt = qv_render_fbofmt(pass, plane.components);
    if (!fmt || !(fmt->caps & QV_FMT_CAP_STORABLE)) {
        QV_ERR(rr->log, "Error diffusion requires storable FBOs but GPU does not provide them... "
                        "disabling!");
        // Recorded as an error, unlike the memory limit above, so the check in
        // qv_render_write_target skips further attempts.
        qv_render_set_error(pass, QV_RENDER_ERR_ERROR_DIFFUSION);
        return true;
    }

    qv_tex in = qv_render_fbo_get(pass, w, h, fmt, plane.components, "../src/src/renderer:2192");
    qv_tex out = qv_render_fbo_get(pass, w, h, fmt, plane.components, "../src/src/renderer:2193");
    if (!in || !out) {
        qv_render_set_error(pass, QV_RENDER_ERR_ERROR_DIFFUSION);
        return true;
    }

    // Built before the output shader is rendered: if it fails here, the output shader is still
    // intact and the plane can be dithered the ordinary way.
    qv_shader ed = qv_dispatch_begin(rr->dp);
    qv_error_diffusion_params edp = {};
    edp.input_tex = in;
    edp.output_tex = out;
    edp.new_depth = depth;
    edp.kernel = kernel;
    if (!qv_shader_error_diffusion(ed, &edp)) {
        qv_dispatch_abort(rr->dp, &ed);
        qv_render_set_error(pass, QV_RENDER_ERR_ERROR_DIFFUSION);
        return true;
    }

    qv_dispatch_params fp = {};
    fp.shader = sh;
    fp.target = in;
    if (!qv_dispatch_finish(rr->dp, &fp)) {
        // The output shader is gone with nothing rendered: this plane fails.
        qv_dispatch_abort(rr->dp, &ed);
        return false;
    }

    qv_dispatch_compute_params cp = {};
    cp.shader = &ed;
    // A single work group, since shared memory is not visible across groups and the error has to
    // spread over the whole plane.
    cp.dispatch_size[0] = cp.dispatch_size[1] = cp.dispatch_size[2] = 1;
    *diffused = qv_dispatch_compute(rr->dp, &cp);

    qv_sample_src src = {};
    // If the compute pass failed, the undiffused picture is still in the first texture. It is used
    // instead, and the cleared flag makes the caller dither it.
    src.tex = *diffused ? out : in;
    *sh = qv_dispatch_begin(rr->dp);
    qv_shader_sample_direct(*sh, &src);
    return true;
}

} // namespace

qv_transform2x2 qv_render_plane_transform(const pass_state *, const qv_frame *target, int i)
{
    const qv_tex ref = target->planes[qv_frame_ref_plane(target)].texture;
    const qv_plane &plane = target->planes[i];
    const float sx = qv_plane_scale(plane.texture->params.w, ref->params.w);
    const float sy = qv_plane_scale(plane.texture->params.h, ref->params.h);

    qv_transform2x2 t = {};
    t.mat.m[0][0] = sx;
    t.mat.m[1][1] = sy;
    t.c[0] = -plane.shift_x;
    t.c[1] = -plane.shift_y;
    if (plane.flipped) {
        // Counts rows from the bottom for a flipped plane. With a height of 540, scale 0.5 and no
        // shift, y 0 maps to 540 and y 1080 maps to 0.
        t.mat.m[1][1] = -sy;
        t.c[1] = (float) plane.texture->params.h - plane.shift_y;
    }
    return t;
}

// Consumes the image: on success and on failure alike, its shader is released and its state reset,
// so a caller that gets false has to render again from the source, as qv_render_image_mix does.
// Planes already written before a failure keep their new contents.
bool qv_render_write_target(pass_state *pass)
{
    qv_renderer rr = pass->rr;
    const qv_render_params &params = *pass->params;
    const qv_frame &target = pass->target;
    img_state &img = pass->img;
    bool ok = false;

    qv_rect2df dst = {
        (float) pass->dst_rect.x0, (float) pass->dst_rect.y0,
        (float) pass->dst_rect.x1, (float) pass->dst_rect.y1,
    };
    // The picture's rectangle before distortion, which may replace dst; corners and distortion are
    // both worked out from this one.
    const qv_rect2df crop = dst;
    qv_render_img_to_shader(pass, &img);

    if (params.corner_radius > 0.0f)
        round_corners(pass, crop);

    if (params.distort_params && !distort(pass, crop, &dst))
        goto done;

    // These hooks run ahead of the background and the encoding, so they still see the alpha
    // channel and colours that are not yet in the target's representation.
    qv_render_run_hooks(pass, &img, QV_HOOK_PREOUTPUT);
    draw_background(pass);
    {
        const float m = encode_output(pass);

        // An odd number of quarter turns swaps the axes of shader, image size and rectangle
        // together: {10, 20, 110, 70} becomes {20, 10, 70, 110}. This follows the steps that work
        // in the image's orientation.
        if (pass->rotation % 2) {
            qv_shader sh = img_color_shader(pass);
            std::swap(img.w, img.h);
            if (sh)
                sh->transpose = true;
            dst = qv_rect2df{ dst.y0, dst.x0, dst.y1, dst.x1 };
        }

        qv_render_run_hooks(pass, &img, QV_HOOK_OUTPUT);

        // Has to precede the plane loop, or it would wipe the picture. A target covered completely
        // needs no clear.
        if (!params.no_target_clear && qv_frame_is_cropped(&target)) {
            const float rgba[4] = { params.bg_color[0], params.bg_color[1], params.bg_color[2],
                                    1.0f - params.bg_transparency };
            qv_frame_clear_rgba(rr->gpu, &target, rgba);
        }

        const qv_tex ref = ref_texture(target);
        // Noted now because the plane rectangles are normalised below; the mirroring is put back
        // just before the dispatch.
        const bool flip_x = dst.x1 < dst.x0, flip_y = dst.y1 < dst.y0;
        for (int i = 0; i < target.num_planes; i++) {
            const qv_plane &plane = target.planes[i];
            const qv_tex tex = plane.texture;
            const float sx = qv_plane_scale(tex->params.w, ref->params.w);
            const float sy = qv_plane_scale(tex->params.h, ref->params.h);
            qv_rect2df p = {
                sx * (dst.x0 - plane.shift_x), sy * (dst.y0 - plane.shift_y),
                sx * (dst.x1 - plane.shift_x), sy * (dst.y1 - plane.shift_y),
            };
            qv_rect2df_normalize(&p);
            // Rounds outwards so that partly covered texels are drawn: at half scale, x from 11 to
            // 101 gives 5.5 to 50.5 and thus texels 5 to 51.
            const qv_rect2d q = {
                qv_sat_int(std::floor(p.x0)), qv_sat_int(std::floor(p.y0)),
                qv_sat_int(std::ceil(p.x1)), qv_sat_int(std::ceil(p.y1)),
            };
            QV_TRACE(rr->log, "Subsampled target %d: {%f %f %f %f} -> {%d %d %d %d}", i, p.x0,
                     p.y0, p.x1, p.y1, q.x0, q.y0, q.x1, q.y1);

            qv_shader sh = target.num_planes == 1
                               ? single_plane_shader(pass, tex)
                               : multi_plane_shader(pass, i, tex, plane, p, q, sx, sy);
            if (!sh)
                goto done;

            // Zero stands for no dithering. Depths of 16 bits and more are dithered only on
            // request, so 10 stays 10 while 16 normally becomes 0.
            int depth = target.repr.bits.color_depth;
            if (!(depth > 0 && (depth < 16 || params.dither_high_depth)))
                depth = 0;

            bool diffused = false;
            if (depth && params.error_diffusion &&
                !qv_render_has_error(pass, QV_RENDER_ERR_ERROR_DIFFUSION)) {
                if (!error_diffuse(pass, &sh, plane, q, depth, &diffused))
                    goto done;
            }
            // Also reached when error diffusion was tried but gave no result, so ordinary
            // dithering acts as its fallback.
            if (depth && !diffused) {
                if (params.dither_params) {
                    qv_dither_params dpar = *params.dither_params;
                    if (!params.dither_keep_transfer)
                        dpar.transfer = target.color.transfer;
                    qv_shader_dither(sh, depth, &rr->dither_state, &dpar);
                } else {
                    // Nothing quantises this plane, so the message below must report dithering as
                    // off.
                    depth = 0;
                }
            }
            // The last depth is kept in the renderer, so the message appears on a change and not
            // for every plane of every frame.
            if (depth != rr->prev_dither) {
                if (depth)
                    QV_INFO(rr->log, "Dithering to %d bit depth", depth);
                else
                    QV_INFO(rr->log, "Dithering disabled");
                rr->prev_dither = depth;
            }

            if (qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0)) {
                qv_str_builder *b = sh->body;
                // Comes after dithering, which works on normalised values at the colour depth; the
                // factor then moves the result into the target's bit encoding.
                qv_str_builder_printf(b, "color *= vec4(1.0 / %s); \n",
                                      qv_shader_add_const_float(sh, "scale", m));
                const char *orig = qv_shader_new_ident(sh, "orig_color");
                // Channels are assigned from a saved copy because a mapping may permute them: with
                // 2, 1, 0 the first write would destroy a value the third still needs. Unmapped
                // channels stay 0, and alpha stays 1.
                qv_str_builder_printf(b, "vec4 %s = color;                 \n"
                                         "color = vec4(0.0, 0.0, 0.0, 1.0); \n", orig);
                for (int c = 0; c < plane.components && c < 4; c++) {
                    const int k = plane.component_mapping[c];
                    if (k >= 0)
                        qv_str_builder_printf(b, "color[%d] = %s[%d]; \n", c, orig, k);
                }
                // Blending takes its factor from the shader's alpha output, so the picture's alpha
                // is restored even on a plane that does not store it.
                if (params.blend_params)
                    qv_str_builder_printf(b, "color.a = %s.a; \n", orig);
            }

            qv_rect2d rc = q;
            if (flip_x)
                std::swap(rc.x0, rc.x1);
            if (flip_y)
                std::swap(rc.y0, rc.y1);
            // A flipped plane measures y from its other end: with a plane height of 1080, rows 100
            // to 300 become 980 to 780. The reversed order also turns the picture over.
            if (plane.flipped) {
                const float ph = (float) ref->params.h * sy;
                rc.y0 = (int) std::lround(ph - (float) rc.y0);
                rc.y1 = (int) std::lround(ph - (float) rc.y1);
            }
            qv_dispatch_params fp = {};
            fp.shader = &sh;
            fp.target = tex;
            fp.rect = rc;
            fp.blend_params = params.blend_params;
            if (!qv_dispatch_finish(rr->dp, &fp))
                goto done;

            const qv_transform2x2 tf = qv_render_plane_transform(pass, &target, i);
            // In the blend stage, render_frame has already drawn each frame's overlays into its
            // cached texture, and drawing the reference's again would double them. The target's
            // own overlays follow, on top of everything.
            if (pass->info.stage != QV_RENDER_STAGE_BLEND) {
                qv_render_draw_overlays(pass, tex, plane.components, plane.component_mapping,
                                        pass->image.overlays, pass->image.num_overlays,
                                        target.color, target.repr, &tf);
            }
            qv_render_draw_overlays(pass, tex, plane.components, plane.component_mapping,
                                    target.overlays, target.num_overlays, target.color,
                                    target.repr, &tf);
        }
    }
    ok = true;

done:
    // Reached from every path after the setup above; a shader the image still holds, as after a
    // failed step, is given back before the state is cleared.
    qv_dispatch_abort(rr->dp, &img.sh);
    img = img_state{};
    return ok;
}
