// GPU vocabulary that needs no GPU: shader variables and their memory
// layouts, format queries, the GLSL image-format and DRM fourcc tables, and
// the printed forms of DRM modifiers and device UUIDs.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "gpu.h"

// ---------------------------------------------------------------------------
// Shader variables

namespace {

// Describes shader variables by scalar type, vector size, column count and array length, and
// derives GLSL type names and byte layouts from that. A layout is an offset, a stride and a size;
// a host layout and a std140 or std430 layout of the same variable can be handed together to the
// copy routine, which moves the data row by row. The format queries work from a format's own
// fields and from constant tables searched front to back. No function keeps state between calls,
// and the printing functions use a buffer that the caller provides.
constexpr qv_var make_var(const char *name, qv_var_type type, int dim_v, int dim_m)
{
    // The final 1 is the array length; for an array the caller raises `dim_a` afterwards.
    return qv_var{ name, type, dim_v, dim_m, 1 };
}

} // namespace

qv_var qv_var_float(const char *name) { return make_var(name, QV_VAR_FLOAT, 1, 1); }
qv_var qv_var_vec2(const char *name) { return make_var(name, QV_VAR_FLOAT, 2, 1); }
qv_var qv_var_vec3(const char *name) { return make_var(name, QV_VAR_FLOAT, 3, 1); }
qv_var qv_var_vec4(const char *name) { return make_var(name, QV_VAR_FLOAT, 4, 1); }
qv_var qv_var_mat2(const char *name) { return make_var(name, QV_VAR_FLOAT, 2, 2); }
// GLSL names matrices columns first, while `make_var` takes the vector size first: mat2x3 is two
// columns of three components, hence 3, 2.
qv_var qv_var_mat2x3(const char *name) { return make_var(name, QV_VAR_FLOAT, 3, 2); }
qv_var qv_var_mat2x4(const char *name) { return make_var(name, QV_VAR_FLOAT, 4, 2); }
qv_var qv_var_mat3(const char *name) { return make_var(name, QV_VAR_FLOAT, 3, 3); }
qv_var qv_var_mat3x4(const char *name) { return make_var(name, QV_VAR_FLOAT, 4, 3); }
qv_var qv_var_mat4x2(const char *name) { return make_var(name, QV_VAR_FLOAT, 2, 4); }
qv_var qv_var_mat4x3(const char *name) { return make_var(name, QV_VAR_FLOAT, 3, 4); }
qv_var qv_var_mat4(const char *name) { return make_var(name, QV_VAR_FLOAT, 4, 4); }
qv_var qv_var_int(const char *name) { return make_var(name, QV_VAR_SINT, 1, 1); }
qv_var qv_var_ivec2(const char *name) { return make_var(name, QV_VAR_SINT, 2, 1); }
qv_var qv_var_ivec3(const char *name) { return make_var(name, QV_VAR_SINT, 3, 1); }
qv_var qv_var_ivec4(const char *name) { return make_var(name, QV_VAR_SINT, 4, 1); }
qv_var qv_var_uint(const char *name) { return make_var(name, QV_VAR_UINT, 1, 1); }
qv_var qv_var_uvec2(const char *name) { return make_var(name, QV_VAR_UINT, 2, 1); }
qv_var qv_var_uvec3(const char *name) { return make_var(name, QV_VAR_UINT, 3, 1); }
qv_var qv_var_uvec4(const char *name) { return make_var(name, QV_VAR_UINT, 4, 1); }

// The same shapes without variable names. The empty last entry has a null type name and ends the
// list for code that walks it.
const qv_named_var qv_var_glsl_types[] = {
    { "float", make_var(nullptr, QV_VAR_FLOAT, 1, 1) },
    { "vec2", make_var(nullptr, QV_VAR_FLOAT, 2, 1) },
    { "vec3", make_var(nullptr, QV_VAR_FLOAT, 3, 1) },
    { "vec4", make_var(nullptr, QV_VAR_FLOAT, 4, 1) },
    { "mat2", make_var(nullptr, QV_VAR_FLOAT, 2, 2) },
    { "mat2x3", make_var(nullptr, QV_VAR_FLOAT, 3, 2) },
    { "mat2x4", make_var(nullptr, QV_VAR_FLOAT, 4, 2) },
    { "mat3", make_var(nullptr, QV_VAR_FLOAT, 3, 3) },
    { "mat3x4", make_var(nullptr, QV_VAR_FLOAT, 4, 3) },
    { "mat4x2", make_var(nullptr, QV_VAR_FLOAT, 2, 4) },
    { "mat4x3", make_var(nullptr, QV_VAR_FLOAT, 3, 4) },
    { "mat4", make_var(nullptr, QV_VAR_FLOAT, 4, 4) },
    { "int", make_var(nullptr, QV_VAR_SINT, 1, 1) },
    { "ivec2", make_var(nullptr, QV_VAR_SINT, 2, 1) },
    { "ivec3", make_var(nullptr, QV_VAR_SINT, 3, 1) },
    { "ivec4", make_var(nullptr, QV_VAR_SINT, 4, 1) },
    { "uint", make_var(nullptr, QV_VAR_UINT, 1, 1) },
    { "uvec2", make_var(nullptr, QV_VAR_UINT, 2, 1) },
    { "uvec3", make_var(nullptr, QV_VAR_UINT, 3, 1) },
    { "uvec4", make_var(nullptr, QV_VAR_UINT, 4, 1) },
    {},
};

// Every valid scalar type takes four bytes; an invalid type is a caller error.
size_t qv_var_type_size(qv_var_type type)
{
    assert(type == QV_VAR_SINT || type == QV_VAR_UINT || type == QV_VAR_FLOAT);
    return 4;
}

namespace {

// [type][dim_m - 1][dim_v - 1]
constexpr const char *glsl_type_names[4][4][4] = {
    /* QV_VAR_INVALID */ {},
    /* QV_VAR_SINT */ { { "int", "ivec2", "ivec3", "ivec4" } },
    /* QV_VAR_UINT */ { { "uint", "uvec2", "uvec3", "uvec4" } },
    /* QV_VAR_FLOAT */ {
        { "float", "vec2", "vec3", "vec4" },
        { nullptr, "mat2", "mat2x3", "mat2x4" },
        { nullptr, "mat3x2", "mat3", "mat3x4" },
        { nullptr, "mat4x2", "mat4x3", "mat4" },
    },
};

} // namespace

// Both range checks must come before the lookup, because the values index the table directly: a
// float with dim_v 3 and dim_m 2 reads slot [1][2], "mat2x3". Combinations that GLSL lacks, such
// as integer matrices, are null entries, so the caller must expect null even for dimensions in
// range. `dim_a` plays no part in the name.
const char *qv_var_glsl_type_name(qv_var var)
{
    if (var.type < QV_VAR_INVALID || var.type > QV_VAR_FLOAT)
        return nullptr;
    if (var.dim_m < 1 || var.dim_m > 4 || var.dim_v < 1 || var.dim_v > 4)
        return nullptr;
    return glsl_type_names[var.type][var.dim_m - 1][var.dim_v - 1];
}

// The variable type is what a shader sees, not what memory holds: UNORM and SNORM texels arrive as
// floats. The component count becomes the vector size, so a two-component UNORM format gives a
// vec2.
qv_var qv_var_from_fmt(qv_fmt fmt, const char *name)
{
    if (!fmt)
        return qv_var{ name, QV_VAR_INVALID, 0, 1, 1 }; // names no GLSL type
    qv_var_type type = QV_VAR_INVALID;
    switch (fmt->type) {
    case QV_FMT_UNKNOWN: type = QV_VAR_INVALID; break;
    case QV_FMT_UNORM:
    case QV_FMT_SNORM:
    case QV_FMT_FLOAT: type = QV_VAR_FLOAT; break;
    case QV_FMT_UINT: type = QV_VAR_UINT; break;
    case QV_FMT_SINT: type = QV_VAR_SINT; break;
    default: assert(!"invalid format type");
    }
    return qv_var{ name, type, fmt->num_components, 1, 1 };
}

// ---------------------------------------------------------------------------
// Layouts

namespace {

// Works for any alignment, not just powers of two: round_up(20, 16) is 35 / 16 * 16 = 32. An
// alignment of 0, which a variable with no components produces, returns `x` and avoids a division
// by zero.
constexpr size_t round_up(size_t x, size_t align)
{
    return align ? (x + align - 1) / align * align : x;
}

// The facts about a variable that each layout rule starts from.
struct var_shape {
    size_t rows;      // dim_m * dim_a
    // Matrix columns and array elements are treated alike, as rows: an array of two mat4 has 8.
    size_t elem_size; // dim_v scalars
    bool is_vec3;
};

// Negative dimensions count as 0, since casting them to size_t would make them enormous. The row
// count saturates, so an oversized array cannot wrap around to a small size.
var_shape shape_of(const qv_var *var)
{
    const size_t dim_v = (size_t) std::max(var->dim_v, 0);
    const size_t dim_m = (size_t) std::max(var->dim_m, 0);
    const size_t dim_a = (size_t) std::max(var->dim_a, 0);
    return var_shape{ qv_mul_sat(dim_m, dim_a), dim_v * sizeof(float), var->dim_v == 3 };
}

// std140 rounds the alignment of matrices and arrays up to a vec4; std430
// does not.
qv_var_layout std_layout(size_t offset, const qv_var *var, bool std140)
{
    // A vec3 is aligned like a vec4 but on its own keeps its 12 bytes: at offset 4 it moves to 16
    // with stride and size 12, so a float may follow directly at 28.
    const var_shape s = shape_of(var);
    size_t align = s.is_vec3 ? 4 * sizeof(float) : s.elem_size;
    size_t stride = s.elem_size;
    // From two rows on, each row is padded to the alignment. A float[4] has stride 16 and size 64
    // in std140, but stride 4 and size 16 in std430. A mat3 comes out the same in both, with
    // stride 16 and size 48, because its columns are already aligned to 16.
    if (s.rows >= 2) {
        if (std140)
            align = round_up(align, 4 * sizeof(float));
        stride = align;
    }
    return qv_var_layout{ round_up(offset, align), stride, qv_mul_sat(s.rows, stride) };
}

} // namespace

// Tightly packed, with the offset taken as given: a mat3 has stride 12 and size 36, against 16 and
// 48 in std140.
qv_var_layout qv_var_host_layout(size_t offset, const qv_var *var)
{
    const var_shape s = shape_of(var);
    return qv_var_layout{ offset, s.elem_size, qv_mul_sat(s.rows, s.elem_size) };
}

qv_var_layout qv_std140_layout(size_t offset, const qv_var *var)
{
    return std_layout(offset, var, true);
}

qv_var_layout qv_std430_layout(size_t offset, const qv_var *var)
{
    return std_layout(offset, var, false);
}

// Both pointers are bases to which the layouts' offsets are added here, so a caller must not add
// them beforehand. The regions must not overlap, as memcpy requires.
void memcpy_layout(void *dst_p, qv_var_layout dst_layout, const void *src_p,
                   qv_var_layout src_layout)
{
    uint8_t *dst = static_cast<uint8_t *>(dst_p) + dst_layout.offset;
    const uint8_t *src = static_cast<const uint8_t *>(src_p) + src_layout.offset;

    // Equal strides mean equal padding, so one copy covers all rows. This also handles a single
    // row and a variable of size 0, whose strides match.
    if (src_layout.stride == dst_layout.stride) {
        assert(src_layout.size == dst_layout.size);
        memcpy(dst, src, src_layout.size);
        return;
    }

    // Guards the division below.
    assert(src_layout.stride > 0);
    const size_t rows = src_layout.size / src_layout.stride;
    // The smaller stride is the packed row when one side is padded. A mat3 going from host to
    // std140 copies 36 / 12 = 3 rows of 12 bytes, each into a 16-byte slot, and leaves the 4
    // padding bytes of each slot as they were.
    const size_t row_size = std::min(src_layout.stride, dst_layout.stride);
    for (size_t i = 0; i < rows; i++) {
        // Checked before each row is written, so that a source with more rows than the destination
        // holds stops here in a debug build.
        assert(i * dst_layout.stride + row_size <= dst_layout.size);
        memcpy(dst, src, row_size);
        dst += dst_layout.stride;
        src += src_layout.stride;
    }
}

const char *qv_desc_access_glsl_name(qv_desc_access mode)
{
    switch (mode) {
    // GLSL has no qualifier for read-write access; leaving both others out means it.
    case QV_DESC_ACCESS_READWRITE: return "";
    case QV_DESC_ACCESS_READONLY: return "readonly";
    case QV_DESC_ACCESS_WRITEONLY: return "writeonly";
    }
    assert(!"invalid descriptor access mode");
    return "";
}

// Ordinary "over" blending for colour that is not premultiplied. Alpha uses a source factor of ONE
// so that it isn't multiplied by itself: a source alpha of 0.25 over an opaque target gives 0.25 +
// 1 * 0.75 = 1, and the target stays opaque.
const qv_blend_params qv_alpha_overlay = {
    .src_rgb = QV_BLEND_SRC_ALPHA,
    .dst_rgb = QV_BLEND_ONE_MINUS_SRC_ALPHA,
    .src_alpha = QV_BLEND_ONE,
    .dst_alpha = QV_BLEND_ONE_MINUS_SRC_ALPHA,
};

// ---------------------------------------------------------------------------
// Textures and transfers

int qv_tex_params_dimension(const qv_tex_params params)
{
    // Height decides first: with `h` at 0 the result is 1 even if `d` is set.
    return params.h ? (params.d ? 3 : 2) : 1;
}

// Counts the bytes from the first texel to the end of the last one, so the last row and the last
// slice are not padded to their pitch. A 4x3x1 box with 4-byte texels and a row pitch of 32 needs
// 2 * 32 + 4 * 4 = 80 bytes, not 96. A missing texture or format, or an empty or inverted box,
// gives 0.
size_t qv_tex_transfer_size(const qv_tex_transfer_params *par)
{
    if (!par || !par->tex || !par->tex->params.format)
        return 0;

    const qv_rect3d &rc = par->rc;
    // Widened before subtracting, so that coordinates far apart cannot overflow an int.
    const int64_t w = (int64_t) rc.x1 - rc.x0;
    const int64_t h = (int64_t) rc.y1 - rc.y0;
    const int64_t d = (int64_t) rc.z1 - rc.z0;
    if (w <= 0 || h <= 0 || d <= 0)
        return 0;

    // Saturating arithmetic turns an overflow into the largest size, which a later bounds check
    // can refuse, where a wrapped sum would look small.
    size_t size = qv_mul_sat((size_t) (d - 1), par->depth_pitch);
    size = qv_add_sat(size, qv_mul_sat((size_t) (h - 1), par->row_pitch));
    return qv_add_sat(size, qv_mul_sat((size_t) w, par->tex->params.format->texel_size));
}

// ---------------------------------------------------------------------------
// Format queries

const char *qv_fmt_type_name(qv_fmt_type type)
{
    switch (type) {
    case QV_FMT_UNKNOWN: return "UNKNOWN";
    case QV_FMT_UNORM: return "UNORM";
    case QV_FMT_SNORM: return "SNORM";
    case QV_FMT_UINT: return "UINT";
    case QV_FMT_SINT: return "SINT";
    case QV_FMT_FLOAT: return "FLOAT";
    }
    assert(!"invalid format type");
    return "";
}

// True when component i holds channel i throughout, so a BGRA order of {2, 1, 0, 3} fails at the
// first component. A null or opaque format is never ordered.
bool qv_fmt_is_ordered(qv_fmt fmt)
{
    if (!fmt || fmt->opaque)
        return false;
    for (int i = 0; i < fmt->num_components; i++) {
        if (fmt->sample_order[i] != i)
            return false;
    }
    return true;
}

// Asks whether shaders sample the format as float, which includes the normalised types. UNKNOWN
// counts as float here, although `qv_var_from_fmt` gives it no variable type.
bool qv_fmt_is_float(qv_fmt fmt)
{
    if (!fmt)
        return false;
    switch (fmt->type) {
    case QV_FMT_UNKNOWN:
    case QV_FMT_UNORM:
    case QV_FMT_SNORM:
    case QV_FMT_FLOAT:
        return true;
    case QV_FMT_UINT:
    case QV_FMT_SINT:
        return false;
    }
    assert(!"invalid format type");
    return false;
}

bool qv_fmt_has_modifier(qv_fmt fmt, uint64_t modifier)
{
    if (!fmt)
        return false;
    // The whole 64-bit value must match, vendor byte included.
    for (int i = 0; i < fmt->num_modifiers; i++) {
        if (fmt->modifiers[i] == modifier)
            return true;
    }
    return false;
}

namespace {

// Depths are in channel order, and the slots past `components` are zero; the lookup compares all
// four, so those zeros matter.
struct glsl_format_row {
    qv_fmt_type type;
    int components;
    int depth[4];
    const char *name;
};

// Tried in this order; the first match wins.
constexpr glsl_format_row glsl_formats[] = {
    { QV_FMT_FLOAT, 1, { 16 }, "r16f" },
    { QV_FMT_FLOAT, 1, { 32 }, "r32f" },
    { QV_FMT_FLOAT, 2, { 16, 16 }, "rg16f" },
    { QV_FMT_FLOAT, 2, { 32, 32 }, "rg32f" },
    { QV_FMT_FLOAT, 4, { 16, 16, 16, 16 }, "rgba16f" },
    { QV_FMT_FLOAT, 4, { 32, 32, 32, 32 }, "rgba32f" },
    { QV_FMT_FLOAT, 3, { 11, 11, 10 }, "r11f_g11f_b10f" },

    { QV_FMT_UNORM, 1, { 8 }, "r8" },
    { QV_FMT_UNORM, 1, { 16 }, "r16" },
    { QV_FMT_UNORM, 2, { 8, 8 }, "rg8" },
    { QV_FMT_UNORM, 2, { 16, 16 }, "rg16" },
    { QV_FMT_UNORM, 4, { 8, 8, 8, 8 }, "rgba8" },
    { QV_FMT_UNORM, 4, { 16, 16, 16, 16 }, "rgba16" },
    { QV_FMT_UNORM, 4, { 10, 10, 10, 2 }, "rgb10_a2" },

    { QV_FMT_SNORM, 1, { 8 }, "r8_snorm" },
    { QV_FMT_SNORM, 1, { 16 }, "r16_snorm" },
    { QV_FMT_SNORM, 2, { 8, 8 }, "rg8_snorm" },
    { QV_FMT_SNORM, 2, { 16, 16 }, "rg16_snorm" },
    { QV_FMT_SNORM, 4, { 8, 8, 8, 8 }, "rgba8_snorm" },
    { QV_FMT_SNORM, 4, { 16, 16, 16, 16 }, "rgba16_snorm" },

    { QV_FMT_UINT, 1, { 8 }, "r8ui" },
    { QV_FMT_UINT, 1, { 16 }, "r16ui" },
    { QV_FMT_UINT, 1, { 32 }, "r32ui" },
    { QV_FMT_UINT, 2, { 8, 8 }, "rg8ui" },
    { QV_FMT_UINT, 2, { 16, 16 }, "rg16ui" },
    { QV_FMT_UINT, 2, { 32, 32 }, "rg32ui" },
    { QV_FMT_UINT, 4, { 8, 8, 8, 8 }, "rgba8ui" },
    { QV_FMT_UINT, 4, { 16, 16, 16, 16 }, "rgba16ui" },
    { QV_FMT_UINT, 4, { 32, 32, 32, 32 }, "rgba32ui" },
    { QV_FMT_UINT, 4, { 10, 10, 10, 2 }, "rgb10_a2ui" },

    { QV_FMT_SINT, 1, { 8 }, "r8i" },
    { QV_FMT_SINT, 1, { 16 }, "r16i" },
    { QV_FMT_SINT, 1, { 32 }, "r32i" },
    { QV_FMT_SINT, 2, { 8, 8 }, "rg8i" },
    { QV_FMT_SINT, 2, { 16, 16 }, "rg16i" },
    { QV_FMT_SINT, 2, { 32, 32 }, "rg32i" },
    { QV_FMT_SINT, 4, { 8, 8, 8, 8 }, "rgba8i" },
    { QV_FMT_SINT, 4, { 16, 16, 16, 16 }, "rgba16i" },
    { QV_FMT_SINT, 4, { 32, 32, 32, 32 }, "rgba32i" },
};
// Catches a row lost or added by accident; change the number along with the table.
static_assert(std::size(glsl_formats) == 39);

// The array reference accepts only literals of exactly four characters plus the terminator, so
// shorter codes must be padded with spaces, as in "R8  ". The first character goes into the lowest
// byte: "NV12" becomes 0x3231564E.
constexpr uint32_t fourcc(const char (&c)[5])
{
    return (uint32_t) (uint8_t) c[0] | (uint32_t) (uint8_t) c[1] << 8 |
           (uint32_t) (uint8_t) c[2] << 16 | (uint32_t) (uint8_t) c[3] << 24;
}

struct fourcc_row {
    const char *name;
    uint32_t fourcc;
};

// Names here list components from the lowest bits up, while DRM codes list them from the highest
// down, so the letters look reversed: rgba8 is AB24 and bgra8 is AR24.
constexpr fourcc_row fourccs[] = {
    { "r8", fourcc("R8  ") },        { "r16", fourcc("R16 ") },
    { "rg8", fourcc("GR88") },       { "gr8", fourcc("RG88") },
    { "rg16", fourcc("GR32") },      { "gr16", fourcc("RG32") },
    { "argb4", fourcc("BA12") },     { "abgr4", fourcc("RA12") },
    { "rgba4", fourcc("AB12") },     { "bgra4", fourcc("AR12") },
    { "a1rgb5", fourcc("BA15") },    { "a1bgr5", fourcc("RA15") },
    { "rgb5a1", fourcc("AB15") },    { "bgr5a1", fourcc("AR15") },
    { "rgb565", fourcc("BG16") },    { "bgr565", fourcc("RG16") },
    { "rgb8", fourcc("BG24") },      { "bgr8", fourcc("RG24") },
    { "argb8", fourcc("BA24") },     { "abgr8", fourcc("RA24") },
    { "rgba8", fourcc("AB24") },     { "bgra8", fourcc("AR24") },
    { "a2rgb10", fourcc("BA30") },   { "a2bgr10", fourcc("RA30") },
    { "rgb10a2", fourcc("AB30") },   { "bgr10a2", fourcc("AR30") },
    { "rgba16hf", fourcc("AB4H") },  { "bgra16hf", fourcc("AR4H") },
    { "rxgxbxax10", fourcc("AB10") },

    { "g8_b8_r8_420", fourcc("YU12") },       { "g8_b8_r8_422", fourcc("YU16") },
    { "g8_b8_r8_444", fourcc("YU24") },       { "gx10_bx10_rx10_444", fourcc("Q410") },
    { "g8_br8_420", fourcc("NV12") },         { "g8_br8_422", fourcc("NV16") },
    { "g8_br8_444", fourcc("NV24") },         { "g16_br16_420", fourcc("P016") },
    { "gx10_bxrx10_420", fourcc("P010") },    { "gx10_bxrx10_422", fourcc("P210") },
    { "gx12_bxrx12_420", fourcc("P012") },
};
static_assert(std::size(fourccs) == 40);

} // namespace

// `components` is the count the shader image should have and may exceed the format's own. A
// three-component UNORM format of depth 8 asked for with 4 yields "rgba8". Asking for fewer than
// the format has finds nothing, because the surplus depths meet zeros in the row. Null means that
// no GLSL format fits.
const char *qv_fmt_glsl_format(qv_fmt fmt, int components)
{
    if (!fmt || fmt->opaque)
        return nullptr;

    for (const glsl_format_row &row : glsl_formats) {
        if (row.type != fmt->type || row.components != components)
            continue;

        // Depths in channel order; channels the format lacks but the request
        // has match whatever the row asks for.
        int depth[4] = {};
        // Component order in memory is undone here, since GLSL names go by channel: depths {2, 10,
        // 10, 10} with order {3, 2, 1, 0} become {10, 10, 10, 2} and match "rgb10_a2".
        for (int i = 0; i < fmt->num_components; i++) {
            assert(fmt->sample_order[i] >= 0 && fmt->sample_order[i] < 4);
            depth[fmt->sample_order[i]] = fmt->component_depth[i];
        }
        for (int i = fmt->num_components; i < components; i++)
            depth[i] = row.depth[i];

        if (memcmp(depth, row.depth, sizeof(depth)) == 0)
            return row.name;
    }
    return nullptr;
}

// Goes by the format's name alone, which must match a row exactly, including case. 0 means there
// is no code, and the format log prints it as blank.
uint32_t qv_fmt_fourcc(qv_fmt fmt)
{
    if (!fmt || !fmt->name)
        return 0;
    for (const fourcc_row &row : fourccs) {
        if (strcmp(row.name, fmt->name) == 0)
            return row.fourcc;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Printed forms

const char *qv_print_modifier(char *buf, uint64_t mod)
{
    // The two special values return literals and leave `buf` untouched, so callers must print the
    // returned pointer and not the buffer.
    if (mod == 0)
        return "LINEAR";
    // DRM's marker for an invalid modifier. It has to be tested before the split below, which
    // would show it as vendor NONE.
    if (mod == UINT64_C(0x00ffffffffffffff))
        return "INVALID";

    // The top byte is the vendor and the low 56 bits are that vendor's own code:
    // 0x0100000000000002 prints as "INTEL 0x2". A vendor without a name here is printed as a
    // number, so 5 gives "0x05".
    const unsigned vendor = (unsigned) (mod >> 56);
    const unsigned long long code = mod & UINT64_C(0x00ffffffffffffff);
    const char *name = nullptr;
    switch (vendor) {
    case 0: name = "NONE"; break;
    case 1: name = "INTEL"; break;
    case 2: name = "AMD"; break;
    case 3: name = "NVIDIA"; break;
    case 4: name = "SAMSUNG"; break;
    case 8: name = "ARM"; break;
    }
    if (name)
        snprintf(buf, QV_MODIFIER_TEXT_SIZE, "%s 0x%llx", name, code);
    else
        snprintf(buf, QV_MODIFIER_TEXT_SIZE, "0x%02x 0x%llx", vendor, code);
    return buf;
}

// Needs a buffer of at least 48 bytes: 32 digits, 15 colons and the terminator. Bytes are printed
// in array order, high digit first, so 0x0A, 0xFF starts the text with "0A:FF".
const char *qv_print_uuid(char *buf, const uint8_t uuid[16])
{
    static constexpr char hex[] = "0123456789ABCDEF";
    char *p = buf;
    for (int i = 0; i < 16; i++) {
        if (i)
            *p++ = ':';
        *p++ = hex[uuid[i] >> 4];
        *p++ = hex[uuid[i] & 0xf];
    }
    *p = '\0';
    return buf;
}
