// The deinterlacing stage: weave, bob and the yadif spatial and temporal
// predictor, rebuilding the lines of the field that is not shown.
#include <cstdint>

#include <vorerovez/shaders/deinterlacing.h>

#include "shaders/sampling_internal.h"

#include "log.h"
#include "shaders.h"

// Writes GLSL that shows one field of an interlaced frame: lines of the shown field are copied,
// the others rebuilt by weave, bob or yadif. qv_shader_deinterlace checks its input, binds the
// current frame and defines two macros, T for the masked sample type and GET for a read at a pixel
// offset, which the later text depends on. For yadif, a spatial guess is written to `res` first,
// then limited by what the neighbouring frames show, so those two calls must keep their order.
// Helper functions go into the header, statements into the body, and both macros are undefined at
// the end.
const qv_deinterlace_params qv_deinterlace_default_params = { QV_DEINTERLACE_YADIF, false };

namespace {

// The fourteen spatial neighbours: a ... g on the line above, h ... n on the
// line below, at horizontal offsets -3 ... +3.
constexpr const char *spatial_taps[14] = {
    "T a = GET(%s, -3, -1); \n", "T b = GET(%s, -2, -1); \n", "T c = GET(%s, -1, -1); \n",
    "T d = GET(%s,  0, -1); \n", "T e = GET(%s, +1, -1); \n", "T f = GET(%s, +2, -1); \n",
    "T g = GET(%s, +3, -1); \n", "T h = GET(%s, -3, +1); \n", "T i = GET(%s, -2, +1); \n",
    "T j = GET(%s, -1, +1); \n", "T k = GET(%s,  0, +1); \n", "T l = GET(%s, +1, +1); \n",
    "T m = GET(%s, +2, +1); \n", "T n = GET(%s, +3, +1); \n",
};

// Declares the spatial predictor in the header; returns its name.
const char *spatial_predictor(qv_shader sh)
{
    const char *fn = qv_shader_new_ident(sh, "spatial_predictor");
    // Tries the vertical average first, then the direction through c and l, and the flatter one
    // through b and m only if c/l has already won; e/j and f/i follow in the same way against the
    // best score so far. The 1/255 taken off the vertical score makes it win near ties. With a to
    // c and h to l at 0 and d to g, m and n at 1, vertical scores about 1.996 and c/l scores 0, so
    // the result is 0 instead of the vertical 0.5.
    qv_str_builder_printf(
        sh->header,
        "float %s(float a, float b, float c, float d, float e, float f, float g, \n"
        "          float h, float i, float j, float k, float l, float m, float n) \n"
        "{                                                                        \n"
        "    float spatial_pred = (d + k) / 2.0;                                  \n"
        "    float spatial_score = abs(c - j) + abs(d - k) + abs(e - l) - %f;     \n"
        "    float score = abs(b - k) + abs(c - l) + abs(d - m);                  \n"
        "    if (score < spatial_score) {                                         \n"
        "        spatial_pred = (c + l) / 2.0;                                    \n"
        "        spatial_score = score;                                           \n"
        "        score = abs(a - l) + abs(b - m) + abs(c - n);                    \n"
        "        if (score < spatial_score) {                                     \n"
        "            spatial_pred = (b + m) / 2.0;                                \n"
        "            spatial_score = score;                                       \n"
        "        }                                                                \n"
        "    }                                                                    \n"
        "    score = abs(d - i) + abs(e - j) + abs(f - k);                        \n"
        "    if (score < spatial_score) {                                         \n"
        "        spatial_pred = (e + j) / 2.0;                                    \n"
        "        spatial_score = score;                                           \n"
        "        score = abs(e - h) + abs(f - i) + abs(g - j);                    \n"
        "        if (score < spatial_score) {                                     \n"
        "            spatial_pred = (f + i) / 2.0;                                \n"
        "            spatial_score = score;                                       \n"
        "        }                                                                \n"
        "    }                                                                    \n"
        "    return spatial_pred;                                                 \n"
        "}                                                                        \n",
        fn, (double) (1.0f / 255.0f));
    return fn;
}

// Declares the temporal predictor in the header; returns its name.
const char *temporal_predictor(qv_shader sh, bool skip_spatial_check)
{
    const char *fn = qv_shader_new_ident(sh, "temporal_predictor");
    // p2 averages the missing pixel in the two frames that hold its field before and after, and
    // `diff` is the largest change seen over time. It sets how far the spatial guess may stray
    // from p2. In a still picture all three differences are 0, so the result is p2 exactly, which
    // is a plain weave.
    qv_str_builder_printf(sh->header,
                          "float %s(float A, float B, float C, float D, float E, float F,  \n"
                          "          float G, float H, float I, float J, float K, float L,  \n"
                          "          float spatial_pred)                                    \n"
                          "{                                                                \n"
                          "    float p0 = (C + H) / 2.0;                                    \n"
                          "    float p1 = F;                                                \n"
                          "    float p2 = (D + I) / 2.0;                                    \n"
                          "    float p3 = G;                                                \n"
                          "    float p4 = (E + J) / 2.0;                                    \n"
                          "    float tdiff0 = abs(D - I) / 2.0;                             \n"
                          "    float tdiff1 = (abs(A - F) + abs(B - G)) / 2.0;              \n"
                          "    float tdiff2 = (abs(K - F) + abs(G - L)) / 2.0;              \n"
                          "    float diff = max(tdiff0, max(tdiff1, tdiff2));               \n",
                          fn);
    if (!skip_spatial_check) {
        qv_str_builder_const_str(sh->header,
                                 "float maxi = max(p2 - min(p3, p1), min(p0 - p1, p4 - p3));   \n"
                                 "float mini = min(p2 - max(p3, p1), max(p0 - p1, p4 - p3));   \n"
                                 "diff = max(diff, max(mini, -maxi));                          \n");
    }
    // The function is closed here in both cases, so the optional block above must stay between the
    // two writes. `diff` starts as a maximum of absolute values and can only grow, so the lower
    // bound of the clamp never exceeds the upper one.
    qv_str_builder_const_str(sh->header,
                             "    return clamp(spatial_pred, p2 - diff, p2 + diff);            \n"
                             "}                                                                \n");
    return fn;
}

// Binds a neighbouring frame, or names `cur` in its place when it is absent
// or the current frame itself. NULL (the shader failed) on a failure.
const char *bind_neighbour(qv_shader sh, qv_tex tex, qv_tex cur, const char *cur_name,
                           const char *name)
{
    // Reusing the name avoids a second binding of the same texture. In the temporal predictor the
    // samples of that neighbour then equal the current ones, so a missing previous frame makes A
    // equal F and B equal G, and tdiff1 becomes 0.
    if (!tex || tex == cur)
        return cur_name;
    // One GET macro reads every frame, in the coordinates of `cur`.
    if (tex->sampler_type != cur->sampler_type) {
        QV_WARN(sh->log, "qv_shader_deinterlace: %s frame has another sampler type (%d) than "
                         "the current frame (%d), using the current frame in its place",
                name, (int) tex->sampler_type, (int) cur->sampler_type);
        return cur_name;
    }
    // GET applies the position and texel size of the current frame to each texture, so a neighbour
    // of another size would be read at the wrong lines. Unlike a differing sampler type, this
    // fails the shader.
    if (tex->params.w != cur->params.w || tex->params.h != cur->params.h) {
        QV_ERR(sh->log, "qv_shader_deinterlace: %s frame is %dx%d, current frame %dx%d", name,
               tex->params.w, tex->params.h, cur->params.w, cur->params.h);
        sh->failed = true;
        return nullptr;
    }
    // Position and texel size are not requested because GET uses those of `cur`. Address and
    // sample modes must match the binding of the current frame, so that equal offsets reach equal
    // pixels in all frames.
    return qv_shader_bind_tex(sh, tex, QV_TEX_ADDRESS_MIRROR, QV_TEX_SAMPLE_NEAREST, name,
                              nullptr, nullptr, nullptr);
}

// Rebuilds the lines of the other field with yadif; false when a binding
// failed. The samples already hold only the masked components, so the
// per-component calls index them by position (x, y, ...), not by the
// texture's component letter: a mask of 0x6 makes T a vec2 of green and blue.
bool yadif(qv_shader sh, const qv_deinterlace_source *src, const qv_deinterlace_params *params,
           const char *cur, int num_comps)
{
    // The work group is one row, as wide as a subgroup where the size is known and 32 invocations
    // otherwise.
    const int block = qv_shader_glsl_version(sh).subgroup_size
                          ? (int) qv_shader_glsl_version(sh).subgroup_size
                          : 32;
    // Works as a fragment shader as well, so a refusal changes nothing.
    (void) qv_shader_try_compute(sh, block, 1, true, 0);

    const char *sp = spatial_predictor(sh);
    // Each tap declares one variable of type T read from the current frame, so T, GET and `pos`
    // must already be in the body. All fourteen lie on the lines directly above and below, which
    // belong to the shown field.
    for (const char *tap : spatial_taps)
        qv_str_builder_printf(sh->body, tap, cur);
    // With one component T is a plain float, which takes no `.x` in GLSL, so the call is written
    // without component letters. With more, the float predictor is called once for each component.
    if (num_comps == 1) {
        qv_str_builder_printf(sh->body, "res = %s(a, b, c, d, e, f, g, h, i, j, k, l, m, n); \n",
                              sp);
    } else {
        for (int i = 0; i < num_comps; i++) {
            const char c = "xyzw"[i];
            qv_str_builder_printf(sh->body,
                                  "res.%c = %s(a.%c, b.%c, c.%c, d.%c, e.%c, f.%c, g.%c,  \n"
                                  "             h.%c, i.%c, j.%c, k.%c, l.%c, m.%c, n.%c); \n",
                                  c, sp, c, c, c, c, c, c, c, c, c, c, c, c, c, c);
        }
    }

    const char *tp = temporal_predictor(sh, params->skip_spatial_check);
    qv_tex cur_tex = src->cur.top;
    const char *prev = bind_neighbour(sh, src->prev.top, cur_tex, cur, "prev");
    if (!prev)
        return false;
    const char *next = bind_neighbour(sh, src->next.top, cur_tex, cur, "next");
    if (!next)
        return false;

    // An unspecified field order is taken as top field first. The choice decides which frames
    // supply the missing lines, so a wrong order would mix up moments in time.
    const qv_field first = src->first_field == QV_FIELD_NONE ? QV_FIELD_TOP : src->first_field;
    // Picks the two frames whose missing lines lie just before and just after the shown field in
    // time. If the shown field comes first, the other field was last seen in `prev` and comes next
    // in `cur`. If it comes second, its partner is in `cur` and then in `next`.
    const char *x = src->field == first ? prev : cur;
    const char *y = src->field == first ? cur : next;
    // A, B, F, G, K and L read the shown field's lines at -1 and +1 in prev, cur and next. C, D, E
    // and H, I, J read the missing field at -2, 0 and +2 in the two frames chosen above. The
    // argument order must follow these letters, since the temporal predictor tells the samples
    // apart by position only.
    qv_str_builder_printf(sh->body,
                          "T A = GET(%s, 0, -1); \n"
                          "T B = GET(%s, 0,  1); \n"
                          "T C = GET(%s, 0, -2); \n"
                          "T D = GET(%s, 0,  0); \n"
                          "T E = GET(%s, 0, +2); \n"
                          "T F = GET(%s, 0, -1); \n"
                          "T G = GET(%s, 0, +1); \n"
                          "T H = GET(%s, 0, -2); \n"
                          "T I = GET(%s, 0,  0); \n"
                          "T J = GET(%s, 0, +2); \n"
                          "T K = GET(%s, 0, -1); \n"
                          "T L = GET(%s, 0, +1); \n",
                          prev, prev, x, x, x, cur, cur, y, y, y, next, next);

    // `res` still holds the spatial guess when it is passed as the last argument, and the call
    // replaces it with the limited value. This must therefore follow the spatial call.
    if (num_comps == 1) {
        qv_str_builder_printf(sh->body, "res = %s(A, B, C, D, E, F, G, H, I, J, K, L, res); \n",
                              tp);
    } else {
        for (int i = 0; i < num_comps; i++) {
            const char c = "xyzw"[i];
            qv_str_builder_printf(sh->body,
                                  "res.%c = %s(A.%c, B.%c, C.%c, D.%c, E.%c, F.%c, \n"
                                  "             G.%c, H.%c, I.%c, J.%c, K.%c, L.%c, \n"
                                  "             res.%c);                            \n",
                                  c, tp, c, c, c, c, c, c, c, c, c, c, c, c, c);
        }
    }
    return true;
}

} // namespace

void qv_shader_deinterlace(qv_shader sh, const qv_deinterlace_source *src,
                           const qv_deinterlace_params *params)
{
    if (!sh)
        return;
    if (!params)
        params = &qv_deinterlace_default_params;
    if (!src || !src->cur.top) {
        QV_ERR(sh->log, "qv_shader_deinterlace: no current frame");
        sh->failed = true;
        return;
    }
    // Host records: out-of-range values fail the shader instead of reaching
    // the text.
    if (params->algo < QV_DEINTERLACE_WEAVE || params->algo > QV_DEINTERLACE_YADIF) {
        QV_ERR(sh->log, "qv_shader_deinterlace: unknown algorithm %d", (int) params->algo);
        sh->failed = true;
        return;
    }
    if (src->field < QV_FIELD_NONE || src->field > QV_FIELD_BOTTOM ||
        src->first_field < QV_FIELD_NONE || src->first_field > QV_FIELD_BOTTOM) {
        QV_ERR(sh->log, "qv_shader_deinterlace: unknown field %d (first field %d)",
               (int) src->field, (int) src->first_field);
        sh->failed = true;
        return;
    }

    qv_tex cur_tex = src->cur.top;
    // Requires the output to have the size of the current frame, because the parity test below
    // takes the line number from that texture's height.
    if (!qv_shader_require(sh, QV_SHADER_SIG_NONE, cur_tex->params.w, cur_tex->params.h))
        return;

    qv_shader_add_step(sh, "deinterlacing");
    qv_str_builder_const_str(sh->body, "vec4 color = vec4(0,0,0,1);   \n"
                                       "// qv_shader_deinterlace      \n"
                                       "{                             \n");

    const int fmt_comps = cur_tex->params.format ? cur_tex->params.format->num_components : 0;
    // A zero mask means all components, and bits the format does not have are dropped. For a
    // three-component format the limit is (1 << 3) - 1 = 7, so 0xF becomes 0x7 and a mask of 0x8
    // becomes 0, which is rejected. A texture without a format counts as having no components and
    // is rejected too.
    const unsigned mask = (src->component_mask ? src->component_mask : 0xFu) &
                          ((1u << fmt_comps) - 1u);
    if (!mask) {
        QV_ERR(sh->log, "qv_shader_deinterlace: empty component mask?");
        sh->failed = true;
        return;
    }

    // The swizzle lives under the shader's temporaries: the builder keeps
    // the pointer until the text is produced.
    char *swizzle = (char *) qv_zalloc(sh->tmp, 5);
    // Packs the chosen letters without gaps: mask 0x6 gives "yz" and num_comps 2. Five zeroed
    // bytes hold four letters and the terminator. The same string later selects the components of
    // `color` to write, so reads and writes stay matched.
    int num_comps = 0;
    for (int i = 0; i < 4; i++) {
        if (mask & (1u << i))
            swizzle[num_comps++] = "xyzw"[i];
    }
    qv_var tvar = qv_var_float("T");
    tvar.dim_v = num_comps;
    qv_str_builder_printf(sh->body, "#define T %s \n", qv_var_glsl_type_name(tvar));

    const char *pos = nullptr, *pt = nullptr;
    // Nearest sampling keeps a line of one field from being blended with its neighbour from the
    // other field. The returned names feed the GET macro, so the binding has to come before the
    // macro text.
    const char *cur = qv_shader_bind_tex(sh, cur_tex, QV_TEX_ADDRESS_MIRROR, QV_TEX_SAMPLE_NEAREST,
                                         "cur", nullptr, &pos, &pt);
    if (!cur || !pos || !pt)
        return;
    const qv_tex_lookup lookup = qv_tex_lookup_of(cur_tex);
    if (lookup.rect) {
        // Rectangle samplers only clamp: mirrored addressing is done here,
        // in texels, as the sampler does it for ordinary textures.
        qv_str_builder_printf(sh->body,
                              "#define GET(TEX, X, Y)                              \\\n"
                              "    (texture(TEX, vec2(textureSize(TEX)) - abs(         \\\n"
                              "     vec2(textureSize(TEX)) - abs(pos + vec2(X, Y)))).%s)\n"
                              "vec2 pos = %s;                                       \n"
                              "vec2 pt  = %s;                                       \n"
                              "T res;                                                \n",
                              swizzle, pos, pt);
    } else {
        // GET refers to the `pos` and `pt` declared right after it, inside the block opened
        // earlier. X and Y count whole texels: in a frame of 1080 lines, Y = -1 moves the position
        // up by 1/1080.
        qv_str_builder_printf(sh->body,
                              "#define GET(TEX, X, Y)                              \\\n"
                              "    (textureLod(TEX, pos + pt * vec2(X, Y), 0.0).%s)  \n"
                              "vec2 pos = %s;                                       \n"
                              "vec2 pt  = %s;                                       \n"
                              "T res;                                                \n",
                              swizzle, pos, pt);
    }

    if (src->field == QV_FIELD_NONE) {
        qv_str_builder_printf(sh->body, "res = GET(%s, 0, 0); \n", cur);
    } else {
        const bool top = src->field == QV_FIELD_TOP;
        // The line of the output pixel; rectangle coordinates are texels.
        if (lookup.rect)
            qv_str_builder_printf(sh->body, "int yo = int(%s.y);               \n", pos);
        else
            qv_str_builder_printf(sh->body,
                                  "int yh = textureSize(%s, 0).y;   \n"
                                  "int yo = int(%s.y * float(yh));  \n",
                                  cur, pos);
        qv_str_builder_printf(sh->body,
                              "if (yo %% 2 == %d) {              \n"
                              "    res = GET(%s, 0, 0);         \n"
                              "} else {                          \n",
                              top ? 0 : 1, cur);
        switch (params->algo) {
        case QV_DEINTERLACE_WEAVE:
            qv_str_builder_printf(sh->body, "res = GET(%s, 0, 0); \n", cur);
            break;
        case QV_DEINTERLACE_BOB:
            qv_str_builder_printf(sh->body, "res = GET(%s, 0, %d); \n", cur, top ? -1 : 1);
            break;
        case QV_DEINTERLACE_YADIF:
            if (!yadif(sh, src, params, cur, num_comps))
                return;
            break;
        }
        qv_str_builder_const_str(sh->body, "}\n");
    }

    // Components outside the mask keep the initial 0 for colour and 1 for alpha. T and GET are
    // undefined so that a later step in the same shader can define its own.
    qv_str_builder_printf(sh->body,
                          "color.%s = res;   \n"
                          "#undef T          \n"
                          "#undef GET        \n"
                          "}                 \n",
                          swizzle);
}
