// The distortion stage: a texture drawn through an affine transform in a
// centred, aspect-correct space, optionally constrained and edge-faded.
#include <cmath>

#include <vorerovez/shaders/distort.h>

#include "log.h"
#include "shaders.h"
#include "shaders/sampling_internal.h"

const qv_distort_params qv_distort_default_params = {
    { { { { 1.0f, 0.0f }, { 0.0f, 1.0f } } }, { 0.0f, 0.0f } },
    false,
    false,
    false,
    QV_TEX_ADDRESS_CLAMP,
    QV_ALPHA_UNKNOWN,
};

namespace {

qv_transform2x2 diagonal(float x, float y, float cx, float cy)
{
    qv_transform2x2 t = {};
    t.mat.m[0][0] = x;
    t.mat.m[1][1] = y;
    t.c[0] = cx;
    t.c[1] = cy;
    return t;
}

} // namespace

void qv_shader_distort(qv_shader sh, qv_tex tex, int out_w, int out_h,
                       const qv_distort_params *params)
{
    if (!sh)
        return;
    if (!params) {
        QV_ERR(sh->log, "qv_shader_distort: no params");
        sh->failed = true;
        return;
    }
    if (!tex || tex->params.w <= 0 || tex->params.h <= 0) {
        QV_ERR(sh->log, "qv_shader_distort: no 2D texture to distort");
        sh->failed = true;
        return;
    }
    // Without a size the texture's own scale has no meaning.
    if (out_w < 0 || out_h < 0 || (params->unscaled && (!out_w || !out_h))) {
        QV_ERR(sh->log, "qv_shader_distort: invalid output size %dx%d", out_w, out_h);
        sh->failed = true;
        return;
    }
    if (params->address_mode < QV_TEX_ADDRESS_CLAMP ||
        params->address_mode > QV_TEX_ADDRESS_MIRROR) {
        QV_ERR(sh->log, "qv_shader_distort: unknown address mode %d", (int) params->address_mode);
        sh->failed = true;
        return;
    }
    if (!qv_shader_require(sh, QV_SHADER_SIG_NONE, out_w, out_h))
        return;

    const float w = (float) tex->params.w, h = (float) tex->params.h;
    float ax = 1.0f, ay = 1.0f;
    if (w > h)
        ay = h / w;
    else
        ax = w / h;

    // Texture coordinates (0 ... 1, y down) into the centred space (y up),
    // through the distortion, then back out to output coordinates.
    qv_transform2x2 fwd = diagonal(2.0f * ax, -2.0f * ay, -ax, ay);
    qv_transform2x2_rmul(&params->transform, &fwd);
    float sx = 1.0f, sy = 1.0f;
    if (params->unscaled) {
        sx = w / (float) out_w;
        sy = h / (float) out_h;
    }
    const qv_transform2x2 out = diagonal(sx / ax, sy / ay, 0.0f, 0.0f);
    qv_transform2x2_rmul(&out, &fwd);

    if (params->constrain) {
        const qv_rect2df unit = { 0.0f, 0.0f, 1.0f, 1.0f };
        const qv_rect2df bb = qv_transform2x2_bounds(&fwd, &unit);
        // fmax takes the height when the width is not a number, and leaves a
        // result that already fits at its size.
        const float s = std::fmax(bb.x1 - bb.x0, bb.y1 - bb.y0);
        qv_transform2x2_scale(&fwd, 2.0f / std::fmax(s, 2.0f));
    }

    const qv_rect2df quad = { -1.0f, 1.0f, 1.0f, -1.0f };
    const char *pos = qv_shader_add_attr_vec2(sh, "pos", &quad);
    // The stage works in normalised coordinates; a rectangle sampler's
    // texel size of 1 is replaced by the normalised one, and its lookups
    // scale the coordinates to texels.
    const qv_tex_lookup lookup = qv_tex_lookup_of(tex);
    const char *pt = nullptr;
    const char *name = qv_shader_bind_tex(sh, tex, params->address_mode, QV_TEX_SAMPLE_LINEAR,
                                          "tex", nullptr, nullptr, lookup.rect ? nullptr : &pt);
    if (name && lookup.rect) {
        const float npt[2] = { 1.0f / w, 1.0f / h };
        pt = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("tex_pt"), npt, false });
    }
    if (!pos || !name || !pt)
        return;

    qv_transform2x2 inv = fwd;
    qv_transform2x2_invert(&inv);
    const float cols[4] = { inv.mat.m[0][0], inv.mat.m[1][0], inv.mat.m[0][1], inv.mat.m[1][1] };
    const char *tf = qv_shader_add_var(sh, qv_shader_var{ qv_var_mat2("tf"), cols, false });
    const char *tf_c = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("tf_c"), inv.c, false });
    qv_shader_add_step(sh, "distortion");

    qv_str_builder_printf(sh->body,
                          "// qv_shader_sample_distort   \n"
                          "vec4 color;                   \n"
                          "{                             \n"
                          "vec2 pos  = %s * %s + %s;  \n"
                          "vec2 pt   = %s;              \n",
                          tf, pos, tf_c, pt);

    if (params->bicubic && lookup.rect) {
        // The taps in texels, in a block of their own.
        qv_str_builder_printf(sh->body,
                              "vec2 rect_pos = pos * vec2(textureSize(%s));\n"
                              "{\n"
                              "vec2 pos = rect_pos, pt = vec2(1.0);\n",
                              name);
        qv_sample_bicubic_taps(sh->body, name, lookup);
        qv_str_builder_const_str(sh->body, "color = mix(c1, c0, g.x);                         \n"
                                           "}\n");
    } else if (params->bicubic) {
        qv_sample_bicubic_taps(sh->body, name);
        qv_str_builder_printf(sh->body, "color = mix(c1, c0, g.x);                         \n");
    } else if (lookup.rect) {
        qv_str_builder_printf(sh->body, "color = texture(%s, pos * vec2(textureSize(%s))); \n",
                              name, name);
    } else {
        qv_str_builder_printf(sh->body, "color = texture(%s, pos); \n", name);
    }

    if (params->alpha_mode != QV_ALPHA_UNKNOWN) {
        qv_str_builder_printf(sh->body,
                              "vec2 border = min(pos, vec2(1.0) - pos);      \n"
                              "border = smoothstep(vec2(0.0), pt, border);   \n"
                              "color.%s *= border.x * border.y;              \n",
                              params->alpha_mode == QV_ALPHA_PREMULTIPLIED ? "rgba" : "a");
    }

    qv_str_builder_const_str(sh->body, "} \n");
}
