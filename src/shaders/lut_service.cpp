// The shader lookup-table service: decides when a table is stale and where it
// is stored, regenerates it, and emits its accessor with the interpolation.
#include "lut_service.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include <vorerovez/shaders/lut.h>

#include "gpu.h"

namespace {

// Caches a lookup table in a shader object and writes GLSL that reads it. qv_shader_lut compares
// the request with the cached description, picks texture, uniform or literal storage, and runs the
// fill callback only when something changed. store_entries then keeps the result in the sh_lut
// object, from which emit_texture or emit_array builds a basic accessor for each shader. For 3-D
// tables, emit_tricubic or emit_tetrahedral wraps that accessor in an interpolating function. A
// failure is remembered in the same object until the request changes.
constexpr const char *swizzles[4] = { "x", "xy", "xyz", "xyzw" };
constexpr const char *float_vecs[3] = { "float", "vec2", "vec3" };
constexpr const char *int_vecs[3] = { "int", "ivec2", "ivec3" };
constexpr char axes[3] = { 'x', 'y', 'z' };

// The debug tag of every LUT texture.
constexpr const char *lut_tex_tag = "../src/src/shaders/lut:532";

// Handed to qv_shader_obj_get as the destructor of the cached state. It releases what any of the
// three storage kinds may have left, since a table that changed its kind can still hold the
// earlier one.
void lut_destroy(qv_gpu gpu, void *priv)
{
    auto *lut = static_cast<sh_lut *>(priv);
    qv_tex_destroy(gpu, &lut->tex);
    qv_free(lut->str.buf);
    qv_free(lut->data);
    *lut = sh_lut{};
}

// Gives the GLSL type name of one table entry, which the array declarations and the generated
// functions use as element and return type.
const char *entry_type(qv_var_type type, int comps)
{
    const qv_var var = { nullptr, type, comps, 1, 1 };
    return qv_var_glsl_type_name(var);
}

// Records what a failed request asked for, so that the same request fails
// again at once (without logging) until something changes.
const char *fail(sh_lut *lut, const qv_shader_lut_params *params)
{
    lut->error = true;
    lut->var_type = params->var_type;
    lut->fmt = params->fmt;
    lut->width = params->width;
    lut->height = params->height;
    lut->depth = params->depth;
    lut->comps = params->comps;
    lut->signature = params->signature;
    return nullptr;
}

// The bytes per component of the format's host layout when it holds entries
// of `comps` components of at most 4 bytes each, all alike; 0 otherwise.
int host_bytes_per_comp(qv_fmt fmt, int comps)
{
    if (fmt->opaque || fmt->num_components != comps)
        return 0;
    const int bits = fmt->host_bits[0];
    if (bits != 8 && bits != 16 && bits != 32)
        return 0;
    for (int i = 1; i < comps; i++) {
        if (fmt->host_bits[i] != bits)
            return 0;
    }
    const int bytes = bits / 8;
    return fmt->texel_size == (size_t) comps * bytes ? bytes : 0;
}

bool fmt_matches_type(qv_fmt fmt, qv_var_type type, int comps)
{
    bool ok = false;
    // Integer formats must match the sign of the entries exactly; every other format type is
    // accepted for float entries only.
    switch (fmt->type) {
    case QV_FMT_UINT: ok = type == QV_VAR_UINT; break;
    case QV_FMT_SINT: ok = type == QV_VAR_SINT; break;
    default: ok = type == QV_VAR_FLOAT; break;
    }
    // The entries are uploaded as the fill wrote them, in the format's host
    // layout: exactly `comps` components of at most 4 bytes (the size the
    // table's buffer is allocated for), or the upload would read past them.
    return ok && host_bytes_per_comp(fmt, comps) > 0;
}

// Rebuilds the literal text of all entries.
void build_literal(sh_lut *lut, const qv_shader_lut_params *params, const void *data,
                   size_t entries)
{
    const int comps = params->comps;
    // For floats the letter is a blank, so the text reads " vec4(", which GLSL accepts as plain
    // whitespace.
    const char letter = params->var_type == QV_VAR_SINT   ? 'i'
                        : params->var_type == QV_VAR_UINT ? 'u'
                                                          : ' ';
    // Only the length is reset, so the new text overwrites the old one instead of being appended
    // to it.
    lut->str.len = 0;
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t e = 0; e < entries; e++) {
        if (e)
            qv_str_append_fmt(lut, &lut->str, "%s", ",");
        if (comps > 1)
            qv_str_append_fmt(lut, &lut->str, "%cvec%d(", letter, comps);
        for (int c = 0; c < comps; c++) {
            if (c)
                qv_str_append_fmt(lut, &lut->str, "%s", ",");
            // Entries are tightly packed with 4 bytes per component. Component 1 of entry 2 in a
            // 3-component table starts at byte (2 * 3 + 1) * 4 = 28.
            const uint8_t *src = bytes + (e * comps + c) * 4;
            switch (params->var_type) {
            case QV_VAR_SINT: {
                int32_t v;
                // Copying the bytes avoids reading them through a pointer of another type, which
                // the aliasing rules do not allow in general.
                memcpy(&v, src, 4);
                qv_str_append_fmt(lut, &lut->str, "%d", (int) v);
                break;
            }
            case QV_VAR_UINT: {
                uint32_t v;
                memcpy(&v, src, 4);
                qv_str_append_fmt(lut, &lut->str, "%u", (unsigned) v);
                break;
            }
            default: {
                float v;
                memcpy(&v, src, 4);
                qv_str_append_fmt(lut, &lut->str, "%f", (double) v);
                break;
            }
            }
        }
        if (comps > 1)
            qv_str_append_fmt(lut, &lut->str, "%s", ")");
    }
}

// Puts the new entries into the chosen storage; false after an error line.
// Takes ownership of `data` (kept for uniform storage, else freed).
bool store_entries(qv_shader sh, sh_lut *lut, const qv_shader_lut_params *params,
                   sh_lut_type type, qv_fmt fmt, int texdim, void *data, size_t entries)
{
    qv_gpu gpu = sh->info->params.gpu;
    switch (type) {
    case SH_LUT_LITERAL:
        build_literal(lut, params, data, entries);
        qv_free(data);
        return true;

    case SH_LUT_UNIFORM:
        qv_free(lut->data);
        // The array is kept because later calls that reuse the cached table pass it to the shader
        // again without running the fill.
        lut->data = qv_steal(lut, data);
        return true;

    case SH_LUT_TEXTURE: {
        qv_tex_params tp = {};
        tp.w = params->width;
        // A 1-D table placed in a 2-D texture gets a height of 1, while a zero extent marks an
        // axis the texture does not have.
        tp.h = texdim >= 2 ? std::max(params->height, 1) : 0;
        tp.d = texdim >= 3 ? std::max(params->depth, 1) : 0;
        tp.format = fmt;
        tp.sampleable = true;
        // Only a dynamic table is uploaded into an existing texture. A static one receives its
        // contents at creation and is replaced as a whole.
        tp.host_writable = params->dynamic;
        tp.debug_tag = lut_tex_tag;

        bool ok = false;
        if (params->dynamic) {
            // Keeps a compatible texture and writes into it.
            ok = qv_tex_recreate(gpu, &lut->tex, &tp);
            if (ok) {
                qv_tex_transfer_params tx = {};
                tx.tex = lut->tex;
                tx.ptr = data;
                ok = qv_tex_upload(gpu, &tx);
            }
        } else {
            qv_tex_destroy(gpu, &lut->tex);
            tp.initial_data = data;
            lut->tex = qv_tex_create(gpu, &tp);
            ok = lut->tex != nullptr;
        }
        // The upload or creation has ended by now and the texture is the only storage from here
        // on, so the buffer is released on both outcomes.
        qv_free(data);
        if (!ok) {
            QV_ERR(sh->log, "Failed creating LUT texture!");
            return false;
        }
        return true;
    }

    case SH_LUT_AUTO:
        break;
    }
    assert(!"storage outside 1 to 3");
    qv_free(data);
    return false;
}

// The accessor of a texture LUT.
const char *emit_texture(qv_shader sh, const sh_lut *lut, const qv_shader_lut_params *params,
                         sh_lut_method method, int dims, int texdim, const char *name)
{
    assert(texdim);
    const bool interp = method == SH_LUT_LINEAR || method == SH_LUT_CUBIC;
    qv_shader_desc sd = {};
    sd.desc.name = "weights";
    sd.desc.type = QV_DESC_SAMPLED_TEXTURE;
    sd.binding.object = lut->tex;
    sd.binding.address_mode = QV_TEX_ADDRESS_CLAMP;
    sd.binding.sample_mode = interp ? QV_TEX_SAMPLE_LINEAR : QV_TEX_SAMPLE_NEAREST;
    const char *tex = qv_shader_add_desc(sh, sd);
    const char *swizzle = swizzles[params->comps - 1];
    qv_str_builder *h = sh->header;

    if (!interp) {
        qv_str_builder_printf(h, "#define %s(pos) (texelFetch(%s, %s(pos", name, tex,
                              int_vecs[texdim - 1]);
        // Axes that the texture has but the table lacks are addressed at index 0. A 1-D table in a
        // 2-D texture is fetched at ivec2(pos, 0).
        for (int i = dims; i < texdim; i++)
            qv_str_builder_const_str(h, ", 0");
        qv_str_builder_printf(h, "), 0).%s)\n", swizzle);
        return name;
    }

    // Maps [0, 1] onto the centres of the first and last texel.
    const int sizes[3] = { params->width, params->height, params->depth };
    // With 4 texels the scale is 0.75 and the offset 0.125, so 0 maps to 0.125 and 1 maps to
    // 0.875, the centres of the outer texels. Without this the ends of the input range would fall
    // on the texture's border, half a texel outside the outer entries.
    const char *scale[3] = {};
    for (int i = 0; i < dims; i++) {
        scale[i] = qv_shader_new_ident(sh, "LUT_SCALE");
        const float size = (float) sizes[i];
        const char *k = qv_shader_add_const_float(sh, "lut_scale", 1.0f - 1.0f / size);
        const char *o = qv_shader_add_const_float(sh, "lut_offset", 0.5f / size);
        qv_str_builder_printf(h, "#define %s(x) (%s * (x) + %s)\n", scale[i], k, o);
    }

    qv_str_builder_printf(h, "#define %s(pos) (textureLod(%s, %s(\\\n", name, tex,
                          float_vecs[texdim - 1]);
    for (int i = 0; i < texdim; i++) {
        const char sep = i ? ',' : ' ';
        // The coordinate 0.5 hits the centre of an axis that is one texel wide, so filtering along
        // it has no influence.
        if (i >= dims)
            qv_str_builder_printf(h, "   %c%f\\\n", sep, 0.5);
        else if (dims > 1)
            qv_str_builder_printf(h, "   %c%s(%s(pos).%c)\\\n", sep, scale[i],
                                  float_vecs[dims - 1], axes[i]);
        else
            qv_str_builder_printf(h, "   %c%s(float(pos))\\\n", sep, scale[i]);
    }
    qv_str_builder_printf(h, "  ), 0.0).%s)\n", swizzle);
    return name;
}

// The accessor of a uniform or literal LUT (an array).
const char *emit_array(qv_shader sh, const sh_lut *lut, const qv_shader_lut_params *params,
                       sh_lut_type type, sh_lut_method method, int dims, size_t entries,
                       const char *name)
{
    const char *vt = entry_type(params->var_type, params->comps);
    qv_str_builder *h = sh->header;
    const char *arr = nullptr;
    if (type == SH_LUT_UNIFORM) {
        const qv_var var = { "weights", params->var_type, params->comps, 1, (int) entries };
        arr = qv_shader_add_var(sh, qv_shader_var{ var, lut->data, false });
    } else {
        // Literal entries go into the shader text itself. They come from lut->str, so a cached
        // table can be written into another shader without being rebuilt.
        arr = qv_shader_new_ident(sh, "weights");
        qv_str_builder_printf(h, "const %s %s[%d] = %s[](\n", vt, arr, (int) entries, vt);
        qv_str_builder_str(h, lut->str);
        qv_str_builder_const_str(h, "\n);\n");
    }

    qv_str_builder_printf(h, "#define %s(pos) (%s[int((pos)%s)\\\n", name, arr,
                          dims > 1 ? "[0]" : "");
    // The first axis varies fastest. In a 4x3x2 table the position (1, 2, 1) gives 1 + 4 * 2 + 12
    // * 1 = 21, the same order in which the fill must write its entries.
    int stride = params->width;
    for (int i = 1; i < dims; i++) {
        qv_str_builder_printf(h, "    + %d * int((pos)[%d])\\\n", stride, i);
        stride *= params->height;
    }
    qv_str_builder_const_str(h, "  ])\n");

    if (method != SH_LUT_LINEAR && method != SH_LUT_CUBIC)
        return name;

    const qv_var_type vartype = params->var_type;
    // Interpolated 2-D and 3-D tables were sent to texture storage by qv_shader_lut, and
    // interpolation of integers is ruled out by its assertion, so only 1-D floats arrive here.
    assert(dims == 1);
    assert(vartype == QV_VAR_FLOAT);
    (void) vartype;
    const char *fn = qv_shader_new_ident(sh, "lut_lin");
    qv_str_builder_printf(h, "%s %s(float fpos) {\n", vt, fn);
    // With 5 entries an input of 0.3 becomes 1.2, which mixes entries 1 and 2 with weights 0.8 and
    // 0.2. The clamp keeps both indices inside the array; at 1.0 floor and ceil are both 4.
    qv_str_builder_printf(h, "fpos = clamp(fpos, 0.0, 1.0) * %d.0;\n", (int) entries - 1);
    qv_str_builder_const_str(h, "float fbase = floor(fpos);\n"
                                "float fceil = ceil(fpos);\n"
                                "float fcoord = fpos - fbase;\n");
    qv_str_builder_printf(h, "return mix(%s(fbase), %s(fceil), fcoord);\n", name, name);
    qv_str_builder_const_str(h, "}\n");
    return fn;
}

// Tricubic B-spline through eight linear fetches of the accessor.
const char *emit_tricubic(qv_shader sh, const qv_shader_lut_params *params, const char *acc)
{
    const char *vt = entry_type(params->var_type, params->comps);
    const char *fn = qv_shader_new_ident(sh, "lut_tricubic");
    qv_str_builder *h = sh->header;
    qv_str_builder_printf(h, "%s %s(vec3 pos) {\n", vt, fn);
    qv_str_builder_printf(h, "vec3 scale = vec3(%d.0, %d.0, %d.0);\n", params->width - 1,
                          params->height - 1, params->depth - 1);
    // w0 to w3 are the weights of four neighbours on an axis, grouped in pairs. At a fraction of 0
    // they are 1/6, 2/3, 1/6 and 0, so g0 is 5/6 and h0 lies at base - 0.2. The filter then splits
    // that pair 0.2 to 0.8, which restores 1/6 and 2/3.
    qv_str_builder_const_str(h, "vec3 scale_inv = 1.0 / scale;\n"
                                "pos *= scale;\n"
                                "vec3 fpos = fract(pos);\n"
                                "vec3 base = pos - fpos;\n"
                                "vec3 fpos2 = fpos * fpos;\n"
                                "vec3 inv = 1.0 - fpos;\n"
                                "vec3 inv2 = inv * inv;\n"
                                "vec3 w0 = 1.0/6.0 * inv2 * inv;\n"
                                "vec3 w1 = 2.0/3.0 - 0.5 * fpos2 * (2.0 - fpos);\n"
                                "vec3 w2 = 2.0/3.0 - 0.5 * inv2 * (2.0 - inv);\n"
                                "vec3 w3 = 1.0/6.0 * fpos2 * fpos;\n"
                                "vec3 g0 = w0 + w1;\n"
                                "vec3 g1 = w2 + w3;\n"
                                "vec3 h0 = scale_inv * ((w1 / g0) - 1.0 + base);\n"
                                "vec3 h1 = scale_inv * ((w3 / g1) + 1.0 + base);\n");
    qv_str_builder_printf(h, "%s c000 = %s(h0);\n", vt, acc);
    qv_str_builder_printf(h, "%s c100 = %s(vec3(h1.x, h0.y, h0.z));\n", vt, acc);
    qv_str_builder_printf(h, "%s c010 = %s(vec3(h0.x, h1.y, h0.z));\n", vt, acc);
    qv_str_builder_printf(h, "%s c110 = %s(vec3(h1.x, h1.y, h0.z));\n", vt, acc);
    qv_str_builder_printf(h, "%s c001 = %s(vec3(h0.x, h0.y, h1.z));\n", vt, acc);
    qv_str_builder_printf(h, "%s c101 = %s(vec3(h1.x, h0.y, h1.z));\n", vt, acc);
    qv_str_builder_printf(h, "%s c011 = %s(vec3(h0.x, h1.y, h1.z));\n", vt, acc);
    qv_str_builder_printf(h, "%s c111 = %s(h1);\n", vt, acc);
    // mix weights its second argument with g0, which is why the fetch at h0 comes second. g1 is
    // covered implicitly, as g0 and g1 add up to 1 on each axis.
    qv_str_builder_const_str(h, "c000 = mix(c100, c000, g0.x);\n"
                                "c010 = mix(c110, c010, g0.x);\n"
                                "c001 = mix(c101, c001, g0.x);\n"
                                "c011 = mix(c111, c011, g0.x);\n"
                                "c000 = mix(c010, c000, g0.y);\n"
                                "c001 = mix(c011, c001, g0.y);\n"
                                "return mix(c001, c000, g0.z);\n"
                                "}\n");
    return fn;
}

// Tetrahedral interpolation over the four corners of the cell's tetrahedron.
const char *emit_tetrahedral(qv_shader sh, const qv_shader_lut_params *params, const char *acc)
{
    const char *vt = entry_type(params->var_type, params->comps);
    const char *fn = qv_shader_new_ident(sh, "lut_barycentric");
    qv_str_builder *h = sh->header;
    qv_str_builder_printf(h, "%s %s(vec3 pos) {\n", vt, fn);
    qv_str_builder_printf(h, "pos = clamp(pos, 0.0, 1.0) * vec3(%d.0, %d.0, %d.0);\n",
                          params->width - 1, params->height - 1, params->depth - 1);
    // v0 and v3 are opposite corners of the cell. Using ceil instead of base + 1 keeps v3 inside
    // the table when a coordinate is exactly on the last entry, and v3 then equals v0 on that
    // axis.
    qv_str_builder_const_str(h, "vec3 base = floor(pos);\n"
                                "vec3 fpart = pos - base;\n"
                                "ivec3 v0 = ivec3(base), v3 = ivec3(ceil(pos));\n"
                                "ivec3 v1 = v0, v2 = v3;\n"
                                "bvec3 c = greaterThanEqual(fpart.xyz, fpart.yzx);\n"
                                "bool c_xy = c.x, c_yx = !c.x,\n"
                                "c_yz = c.y, c_zy = !c.y,\n"
                                "c_zx = c.z, c_xz = !c.z;\n"
                                "vec3 s = fpart.xyz;\n"
                                "bool cond;\n");

    // (first condition, second condition, order of s, axis of v1, axis of v2)
    static constexpr const char *blocks[6][5] = {
        { "xy", "yz", "xyz", "x", "z" }, { "xz", "zy", "xzy", "x", "y" },
        { "zx", "xy", "zxy", "z", "y" }, { "zy", "yx", "zyx", "z", "x" },
        { "yz", "zx", "yzx", "y", "x" }, { "yx", "xz", "yxz", "y", "z" },
    };
    // More than one row can match only when all three fractions are equal. The corners v1 and v2
    // then change several times, but their weights are zero, so the result stays the same.
    for (const auto &b : blocks) {
        qv_str_builder_printf(h, "cond = c_%c%c && c_%c%c;\n", b[0][0], b[0][1], b[1][0],
                              b[1][1]);
        qv_str_builder_printf(h, "s = cond ? fpart.%c%c%c : s;\n", b[2][0], b[2][1], b[2][2]);
        qv_str_builder_printf(h, "v1.%c = cond ? v3.%c : v1.%c;\n", b[3][0], b[3][0], b[3][0]);
        qv_str_builder_printf(h, "v2.%c = cond ? v0.%c : v2.%c;\n", b[4][0], b[4][0], b[4][0]);
    }
    // The four weights add up to 1. With s = (0.7, 0.5, 0.2) they are 0.3, 0.2, 0.3 and 0.2.
    qv_str_builder_printf(h, "return (1.0 - s.x) * %s(v0) +\n", acc);
    qv_str_builder_printf(h, "(s.x - s.y) * %s(v1) +\n", acc);
    qv_str_builder_printf(h, "(s.y - s.z) * %s(v2) +\n", acc);
    qv_str_builder_printf(h, "(s.z)       * %s(v3);\n", acc);
    qv_str_builder_const_str(h, "}\n");
    return fn;
}

} // namespace

// Returns the name of an accessor for this shader, or null on failure. The object behind
// params->object carries the table between calls, so a caller should pass the same one for the
// same table.
const char *qv_shader_lut(qv_shader sh, const qv_shader_lut_params *params)
{
    const qv_var_type vartype = params->var_type;
    assert(vartype != QV_VAR_INVALID);
    // Integer entries can only be read directly, since every interpolation method works on floats.
    assert(params->method == SH_LUT_NONE || vartype == QV_VAR_FLOAT);
    assert(params->width > 0 && params->height >= 0 && params->depth >= 0);
    assert(params->comps > 0);
    assert(params->comps <= 4);
    assert(params->fill);

    auto *lut = static_cast<sh_lut *>(
        qv_shader_obj_get(sh, params->object, QV_SHADER_OBJ_LUT, sizeof(sh_lut), lut_destroy));
    if (!lut)
        return nullptr;

    qv_gpu gpu = sh->info->params.gpu;
    qv_log log = sh->log;
    const int w = params->width, h = params->height, d = params->depth;
    const int comps = params->comps;
    // The table's own dimension count follows from which extents are zero. It can be smaller than
    // texdim, the dimension count of the texture that holds it.
    const int dims = d > 0 ? 3 : h > 0 ? 2 : 1;
    sh_lut_method method = params->method;
    // Cubic and tetrahedral reading exist only for 3-D tables, so smaller ones use linear. This
    // must come before interp is derived, which steers the format, the storage and the accessor.
    if (!d && (method == SH_LUT_CUBIC || method == SH_LUT_TETRAHEDRAL))
        method = SH_LUT_LINEAR;
    const bool interp = method == SH_LUT_LINEAR || method == SH_LUT_CUBIC;

    // The fill callback and its priv pointer are not compared. New contents under the same size
    // and type are noticed only through a different signature or the update flag.
    const bool current = !params->update && params->signature == lut->signature &&
                         vartype == lut->var_type && params->fmt == lut->fmt &&
                         w == lut->width && h == lut->height && d == lut->depth;
    // The same request failed before, so it fails again without another log line. Setting update
    // makes current false and forces a new attempt.
    if (current && lut->error && comps == lut->comps)
        return nullptr;
    const bool stale = !current || comps != lut->comps;

    // Saturated sizes: a table too large to address can never be allocated.
    const size_t entries = qv_mul_sat(qv_mul_sat((size_t) w, (size_t) std::max(h, 1)),
                                      (size_t) std::max(d, 1));
    const size_t total_comps = qv_mul_sat(entries, (size_t) comps);
    const size_t bytes = qv_mul_sat(total_comps, 4);

    // The smallest texture dimension that holds the extents.
    uint32_t max_dim[3] = {};
    if (gpu) {
        max_dim[0] = gpu->limits.max_tex_1d_dim;
        max_dim[1] = gpu->limits.max_tex_2d_dim;
        max_dim[2] = gpu->glsl.version > 100 ? gpu->limits.max_tex_3d_dim : 0;
    }
    // A 1-D table of 8192 entries on a device with a 1-D limit of 4096 and a 2-D limit of 8192
    // gets texdim 2 and is stored as a single row. Unsupported kinds have a limit of 0 and fail,
    // because the width is at least 1. A result of 0 means that no texture fits.
    int texdim = 0;
    for (int i = dims; i <= 3 && !texdim; i++) {
        const uint32_t m = max_dim[i - 1];
        if (m >= (uint32_t) w && m >= (uint32_t) h && m >= (uint32_t) d)
            texdim = i;
    }

    // Filtering support is required only for linear and cubic. Tetrahedral fetches single texels
    // and so can use formats that cannot be filtered.
    unsigned caps = QV_FMT_CAP_SAMPLEABLE;
    if (interp)
        caps |= QV_FMT_CAP_LINEAR;

    qv_fmt fmt = params->fmt;
    if (fmt) {
        // A format given by the caller is checked even if the table may end up in other storage,
        // because the fill writes its entries in that layout.
        if (!fmt_matches_type(fmt, vartype, comps)) {
            QV_ERR(log, "Specified texture format '%s' does not match LUT data type!", fmt->name);
            return fail(lut, params);
        }
        if ((fmt->caps & caps) != caps) {
            QV_ERR(log, "Specified texture format '%s' does not match required capabilities 0x%x!\n",
                   fmt->name, caps);
            return fail(lut, params);
        }
    } else if (texdim) {
        const qv_fmt_type type = vartype == QV_VAR_SINT   ? QV_FMT_SINT
                                 : vartype == QV_VAR_UINT ? QV_FMT_UINT
                                                          : QV_FMT_FLOAT;
        fmt = qv_find_fmt(gpu, type, comps, vartype == QV_VAR_FLOAT ? 16 : 32, 32,
                          (qv_fmt_caps) caps);
    }

    sh_lut_type type = params->lut_type;
    // Entries written in a given format's layout narrower than 4 bytes per
    // component mean nothing to a uniform or literal array, which reads
    // 4-byte values: only a texture of that format holds them.
    if (params->fmt && host_bytes_per_comp(params->fmt, comps) < 4)
        type = SH_LUT_TEXTURE;
    if (interp && dims > 1) {
        // Only texture filtering interpolates a 2-D or 3-D table.
        type = SH_LUT_TEXTURE;
        if (!fmt) {
            QV_ERR(log, "Can't emulate linear LUTs for 2D/3D LUTs and no texture support "
                        "available!");
            return fail(lut, params);
        }
    }

    // The entry count is later cast to int for the array declaration, hence the second bound.
    const bool can_uniform = gpu && total_comps <= gpu->limits.max_variable_comps &&
                             entries <= (size_t) INT_MAX;
    // Dynamic tables are excluded because literal entries are part of the shader source, which
    // would then change with every update.
    const bool can_literal = qv_shader_glsl_version(sh).version >= 111 && entries <= 256 &&
                             !params->dynamic;
    // A requested storage that cannot be used is a preference, not an error: it falls back to
    // automatic selection. The forced texture cases above go through the same test.
    if ((type == SH_LUT_UNIFORM && !can_uniform) || (type == SH_LUT_LITERAL && !can_literal) ||
        (type == SH_LUT_TEXTURE && !fmt))
        type = SH_LUT_AUTO;
    // Small tables read without interpolation go into the shader text and need no texture or
    // uniform. An 8x8 table has 64 entries and just qualifies.
    if (type == SH_LUT_AUTO && can_literal && method == SH_LUT_NONE && entries <= 64)
        type = SH_LUT_LITERAL;
    // The order is the preference: texture first, then uniform, and a literal of up to 256 entries
    // last.
    if (type == SH_LUT_AUTO) {
        if (fmt)
            type = SH_LUT_TEXTURE;
        else if (can_uniform)
            type = SH_LUT_UNIFORM;
        else if (can_literal)
            type = SH_LUT_LITERAL;
    }
    if (type == SH_LUT_AUTO) {
        QV_ERR(log, "Can't generate LUT: no compatible methods!");
        return fail(lut, params);
    }

    // Storage and method are compared as well as the description, because a change of either can
    // need a different texture format or layout.
    if (stale || type != lut->type || method != lut->method) {
        // Dynamic tables may be regenerated often, so their messages are capped to trace level.
        // Each path out of this section has to lift the cap again, the failing one included.
        if (params->dynamic)
            qv_log_level_cap(log, QV_LOG_TRACE);
        QV_DEBUG(log, "LUT cache invalidated, regenerating..");

        // A texture that cannot exist is refused before the table is made.
        bool ok = true;
        if (type == SH_LUT_TEXTURE && !texdim) {
            QV_ERR(log, "Texture LUT exceeds texture dimensions!");
            ok = false;
        } else if (type == SH_LUT_TEXTURE && !fmt) {
            QV_ERR(log, "Found no compatible texture format for LUT!");
            ok = false;
        } else if (bytes == SIZE_MAX) {
            // The saturating products stay at SIZE_MAX once they overflow, so one comparison
            // covers all of the multiplications above.
            QV_ERR(log, "LUT of %dx%dx%d entries exceeds the addressable size!", w, h, d);
            ok = false;
        }
        if (!ok) {
            if (params->dynamic)
                qv_log_level_cap(log, 0);
            return fail(lut, params);
        }

        // Zeroed, so that a fill writing less leaves defined values.
        void *data = qv_zalloc(nullptr, bytes);
        const clock_t start = qv_clock();
        params->fill(data, params);
        qv_log_duration(log, start, qv_clock(), "generating shader LUT");
        if (params->dynamic)
            qv_log_level_cap(log, 0);

        if (!store_entries(sh, lut, params, type, fmt, texdim, data, entries))
            return fail(lut, params);

        // The description is updated only after the entries are stored, so a failed attempt is not
        // taken for a valid table.
        lut->type = type;
        lut->method = method;
        lut->var_type = vartype;
        lut->fmt = params->fmt;
        lut->width = w;
        lut->height = h;
        lut->depth = d;
        lut->comps = comps;
        lut->signature = params->signature;
    }

    // Identifiers and descriptors belong to one shader, so the accessor is generated on every
    // call, including those that reuse the stored table.
    const char *name = qv_shader_new_ident(sh, "lut");
    switch (type) {
    case SH_LUT_TEXTURE:
        name = emit_texture(sh, lut, params, method, dims, texdim, name);
        break;
    case SH_LUT_UNIFORM:
    case SH_LUT_LITERAL:
        name = emit_array(sh, lut, params, type, method, dims, entries, name);
        break;
    case SH_LUT_AUTO:
        assert(!"storage outside 1 to 3");
        return nullptr;
    }

    // The wrappers replace the name with that of their own function, which calls the basic
    // accessor. That one must come first, since GLSL needs a definition before its use.
    if (method == SH_LUT_CUBIC && dims == 3)
        name = emit_tricubic(sh, params, name);
    else if (method == SH_LUT_TETRAHEDRAL && dims == 3)
        name = emit_tetrahedral(sh, params, name);

    // Cleared only once the accessor exists, so the request is no longer answered from the
    // remembered failure.
    lut->error = false;
    return name;
}

// Widens packed RGB entries to four floats with a zero in the last place. The extents in params
// must match the table behind priv, as width * height * depth * 3 floats are read from it. It only
// reads that table, which is why the caller can cast away const.
void qv_shader_lut_fill_custom(void *data, const qv_shader_lut_params *params)
{
    assert(params->comps == 4 && params->var_type == QV_VAR_FLOAT);
    const auto *lut = static_cast<const qv_custom_lut *>(params->priv);
    const float *src = lut->data;
    auto *dst = static_cast<float *>(data);
    const int w = params->width;
    const int h = std::max(params->height, 1);
    const int d = std::max(params->depth, 1);
    // Source and destination both run with x fastest, then y, then z, so the pointers only move
    // forward. This is the order that the array index and the texture upload expect.
    for (int z = 0; z < d; z++) {
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
                dst[3] = 0.0f;
                dst += 4;
                src += 3;
            }
        }
    }
}
