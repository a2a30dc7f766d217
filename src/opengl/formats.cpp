// The texture format table of the OpenGL GPU: fixed rows by group, the
// selection of groups for desktop GL and GLES, and the registration of one row
// as a GPU format (with the GLES check that the driver reads it back).
#include "common.h"

namespace {

constexpr unsigned S = QV_FMT_CAP_SAMPLEABLE, L = QV_FMT_CAP_LINEAR, R = QV_FMT_CAP_RENDERABLE,
                   B = QV_FMT_CAP_BLITTABLE, V = QV_FMT_CAP_VERTEX;
constexpr unsigned SLRBV = S | L | R | B | V, SLRB = S | L | R | B, SLV = S | L | V, SL = S | L,
                   SRBV = S | R | B | V, SV = S | V;

constexpr int IDENT[4] = { 0, 1, 2, 3 };
constexpr int BGRA[4] = { 2, 1, 0, 3 };

// One row: every component `depth` bits deep, sampled in `order`. The
// component count and host layout follow from the GL format and type when
// the row is registered.
constexpr gl_format row(const char *name, GLint iformat, GLenum format, GLenum type,
                        qv_fmt_type numeric, unsigned caps, int depth,
                        const int *order = IDENT)
{
    gl_format f{};
    f.iformat = iformat;
    f.format = format;
    f.type = type;
    f.tmpl.name = name;
    f.tmpl.type = numeric;
    f.tmpl.caps = (qv_fmt_caps) caps;
    for (int i = 0; i < 4; i++) {
        f.tmpl.component_depth[i] = depth;
        f.tmpl.sample_order[i] = order[i];
    }
    return f;
}

constexpr GLenum UB = GL_UNSIGNED_BYTE, US = GL_UNSIGNED_SHORT, FL = GL_FLOAT;
constexpr qv_fmt_type UN = QV_FMT_UNORM, FT = QV_FMT_FLOAT, UI = QV_FMT_UINT;

constexpr gl_format fmts_unorm8[] = {
    row("r8", GL_R8, GL_RED, UB, UN, SLRBV, 8),
    row("rg8", GL_RG8, GL_RG, UB, UN, SLRBV, 8),
    row("rgb8", GL_RGB8, GL_RGB, UB, UN, SLRBV, 8),
    row("rgba8", GL_RGBA8, GL_RGBA, UB, UN, SLRBV, 8),
};

constexpr gl_format fmts_bgra[] = {
    row("bgra8", GL_RGBA8, GL_BGRA, UB, UN, SLRBV, 8, BGRA),
};

constexpr gl_format fmts_bgra_es[] = {
    row("bgra8", GL_BGRA, GL_BGRA, UB, UN, SLRBV, 8, BGRA),
};

constexpr gl_format fmts_unorm16[] = {
    row("r16", GL_R16, GL_RED, US, UN, SLRBV, 16),
    row("rg16", GL_RG16, GL_RG, US, UN, SLRBV, 16),
    row("rgba16", GL_RGBA16, GL_RGBA, US, UN, SLRBV, 16),
    row("rgb16", GL_RGB16, GL_RGB, US, UN, SLRBV, 16),
};

constexpr gl_format fmts_unorm16_es[] = {
    row("r16", GL_R16, GL_RED, US, UN, SLRBV, 16),
    row("rg16", GL_RG16, GL_RG, US, UN, SLRBV, 16),
    row("rgba16", GL_RGBA16, GL_RGBA, US, UN, SLRBV, 16),
    row("rgb16", GL_RGB16, GL_RGB, US, UN, SLV, 16),
};

// Half floats keep 32-bit float host data.
constexpr gl_format fmts_half[] = {
    row("r16f", GL_R16F, GL_RED, FL, FT, SLRB, 16),
    row("rg16f", GL_RG16F, GL_RG, FL, FT, SLRB, 16),
    row("rgb16f", GL_RGB16F, GL_RGB, FL, FT, SLRB, 16),
    row("rgba16f", GL_RGBA16F, GL_RGBA, FL, FT, SLRB, 16),
};

constexpr gl_format fmts_half_es[] = {
    row("r16f", GL_R16F, GL_RED, FL, FT, SLRB, 16),
    row("rg16f", GL_RG16F, GL_RG, FL, FT, SLRB, 16),
    row("rgb16f", GL_RGB16F, GL_RGB, FL, FT, SL, 16),
    row("rgba16f", GL_RGBA16F, GL_RGBA, FL, FT, SLRB, 16),
};

constexpr gl_format fmts_half_ro[] = {
    row("r16f", GL_R16F, GL_RED, FL, FT, SL, 16),
    row("rg16f", GL_RG16F, GL_RG, FL, FT, SL, 16),
    row("rgb16f", GL_RGB16F, GL_RGB, FL, FT, SL, 16),
    row("rgba16f", GL_RGBA16F, GL_RGBA, FL, FT, SL, 16),
};

constexpr gl_format fmts_float[] = {
    row("r32f", GL_R32F, GL_RED, FL, FT, SLRBV, 32),
    row("rg32f", GL_RG32F, GL_RG, FL, FT, SLRBV, 32),
    row("rgb32f", GL_RGB32F, GL_RGB, FL, FT, SLRBV, 32),
    row("rgba32f", GL_RGBA32F, GL_RGBA, FL, FT, SLRBV, 32),
};

// GLES with float colour buffers: 32-bit floats render, except rgb32f;
// linear filtering is added when the context offers it.
constexpr gl_format fmts_float_es[] = {
    row("r32f", GL_R32F, GL_RED, FL, FT, SRBV, 32),
    row("rg32f", GL_RG32F, GL_RG, FL, FT, SRBV, 32),
    row("rgb32f", GL_RGB32F, GL_RGB, FL, FT, SV, 32),
    row("rgba32f", GL_RGBA32F, GL_RGBA, FL, FT, SRBV, 32),
};

constexpr gl_format fmts_float_vtx[] = {
    row("r32f", GL_R32F, GL_RED, FL, FT, V, 32),
    row("rg32f", GL_RG32F, GL_RG, FL, FT, V, 32),
    row("rgb32f", GL_RGB32F, GL_RGB, FL, FT, V, 32),
    row("rgba32f", GL_RGBA32F, GL_RGBA, FL, FT, V, 32),
};

constexpr gl_format fmts_uint8[] = {
    row("r8u", GL_R8UI, GL_RED_INTEGER, UB, UI, SRBV, 8),
    row("rg8u", GL_RG8UI, GL_RG_INTEGER, UB, UI, SRBV, 8),
    row("rgb8u", GL_RGB8UI, GL_RGB_INTEGER, UB, UI, SV, 8),
    row("rgba8u", GL_RGBA8UI, GL_RGBA_INTEGER, UB, UI, SRBV, 8),
};

constexpr gl_format fmts_uint16[] = {
    row("r16u", GL_R16UI, GL_RED_INTEGER, US, UI, SRBV, 16),
    row("rg16u", GL_RG16UI, GL_RG_INTEGER, US, UI, SRBV, 16),
    row("rgb16u", GL_RGB16UI, GL_RGB_INTEGER, US, UI, SV, 16),
    row("rgba16u", GL_RGBA16UI, GL_RGBA_INTEGER, US, UI, SRBV, 16),
};

int components_of(GLenum format)
{
    switch (format) {
    case GL_RED:
    case GL_RED_INTEGER: return 1;
    case GL_RG:
    case GL_RG_INTEGER: return 2;
    case GL_RGB:
    case GL_RGB_INTEGER: return 3;
    case GL_RGBA:
    case GL_RGBA_INTEGER:
    case GL_BGRA:
    case GL_BGRA_INTEGER: return 4;
    default: return 0;
    }
}

int bytes_of(GLenum type)
{
    switch (type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE: return 1;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT: return 2;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT: return 4;
    default: return 0;
    }
}

// What the GLES context offers beyond the core for the float groups.
struct gles_float_exts {
    bool color_buffer_float; // 32-bit and 16-bit float colour buffers; reads as RGBA/FLOAT
    bool float_linear;       // linear filtering of 32-bit floats
    bool float_blend;        // blending into 32-bit float colour buffers
};

// Whether GLES reads a colour buffer of the row's format back in the row's
// own format and type. glReadPixels takes the implementation's read pair of
// the buffer, plus one fixed pair per kind of buffer: RGBA/UNSIGNED_BYTE for
// 8-bit normalised ones and, with float colour buffers, RGBA/FLOAT for float
// ones. A format read back in any other pair (e.g. GL_HALF_FLOAT) would
// announce a read-back that every texture of it fails.
bool gles_reads_back(qv_gpu_gl *p, const gl_format *row, const gles_float_exts &ext)
{
    if (row->format == GL_RGBA && row->type == GL_UNSIGNED_BYTE &&
        row->tmpl.type == QV_FMT_UNORM)
        return true;
    if (row->format == GL_RGBA && row->type == GL_FLOAT && row->tmpl.type == QV_FMT_FLOAT &&
        ext.color_buffer_float)
        return true;

    const GladGLContext &gl = p->ctx->gl;
    GLuint tex = 0, fbo = 0;
    gl.GenTextures(1, &tex);
    gl.BindTexture(GL_TEXTURE_2D, tex);
    gl.TexImage2D(GL_TEXTURE_2D, 0, row->iformat, 1, 1, 0, row->format, row->type, nullptr);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.GenFramebuffers(1, &fbo);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    // The read pair of an incomplete framebuffer is an error to ask for.
    GLint read_type = 0, read_fmt = 0;
    if (gl.CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        gl.GetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &read_type);
        gl.GetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &read_fmt);
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &fbo);
    gl.DeleteTextures(1, &tex);
    return (GLenum) read_type == row->type && (GLenum) read_fmt == row->format;
}

void add_format(qv_gpu_gl *p, qv_array<qv_fmt> &formats, const gl_format *row,
                const gles_float_exts &ext)
{
    gl_fmt *entry = qv_znew<gl_fmt>(p);
    entry->row = row;
    qv_fmt_t *fmt = &entry->fmt;
    *fmt = row->tmpl;
    fmt->signature = gl_format_signature(*row);

    const int comps = components_of(row->format);
    const int bytes = bytes_of(row->type);
    fmt->num_components = comps;
    fmt->texel_size = (size_t) (comps * bytes);
    fmt->texel_align = 1;
    int depth_sum = 0;
    for (int i = 0; i < 4; i++) {
        if (i < comps) {
            fmt->host_bits[i] = bytes * 8;
            depth_sum += fmt->component_depth[i];
        } else {
            fmt->component_depth[i] = 0;
            fmt->host_bits[i] = 0;
            fmt->sample_order[i] = 0;
        }
    }
    fmt->internal_size = (size_t) (depth_sum + 7) / 8;
    fmt->emulated = comps == 3 || fmt->texel_size != fmt->internal_size ||
                    (p->gles_ver && fmt->component_depth[0] == 32);

    fmt->glsl_type = qv_var_glsl_type_name(qv_var_from_fmt(fmt, nullptr));
    fmt->glsl_format = qv_fmt_glsl_format(fmt, comps);
    fmt->fourcc = qv_fmt_fourcc(fmt);

    unsigned caps = fmt->caps;
    // 32-bit floats on GLES filter and blend only by extension.
    const bool gles_f32 = p->gles_ver && fmt->type == QV_FMT_FLOAT &&
                          fmt->component_depth[0] == 32;
    if (gles_f32 && (caps & QV_FMT_CAP_SAMPLEABLE) && ext.float_linear)
        caps |= QV_FMT_CAP_LINEAR;
    if ((caps & QV_FMT_CAP_SAMPLEABLE) && p->gather_comps >= comps)
        fmt->gatherable = true;
    if (!p->gles_ver || ((caps & QV_FMT_CAP_RENDERABLE) && p->has_readback &&
                         gles_reads_back(p, row, ext)))
        caps |= QV_FMT_CAP_HOST_READABLE;
    if (p->glsl.compute && fmt->glsl_format && p->has_storage)
        caps |= QV_FMT_CAP_STORABLE | QV_FMT_CAP_READWRITE;
    const bool float_like = fmt->type == QV_FMT_UNORM || fmt->type == QV_FMT_SNORM ||
                            fmt->type == QV_FMT_FLOAT;
    if ((caps & QV_FMT_CAP_RENDERABLE) && float_like && (!gles_f32 || ext.float_blend))
        caps |= QV_FMT_CAP_BLENDABLE;
    fmt->caps = (qv_fmt_caps) caps;

    qv_array_append(p, formats, (qv_fmt) fmt);
}

template <size_t N>
void add_group(qv_gpu_gl *p, qv_array<qv_fmt> &formats, const gl_format (&rows)[N],
               const gles_float_exts &ext)
{
    for (const gl_format &r : rows)
        add_format(p, formats, &r, ext);
}

} // namespace

bool gl_setup_formats(qv_gpu_internal *gpu)
{
    qv_gpu_gl *p = gl_gpu_of(gpu);
    const gl_ctx *ctx = p->ctx;
    qv_array<qv_fmt> formats = {};
    gles_float_exts ext = {};
    if (p->gles_ver) {
        ext.color_buffer_float = gl_ctx_has_extension(ctx, "GL_EXT_color_buffer_float");
        ext.float_linear = gl_ctx_has_extension(ctx, "GL_OES_texture_float_linear");
        ext.float_blend = gl_ctx_has_extension(ctx, "GL_EXT_float_blend");
    }

    if (p->gl_ver >= 30) {
        add_group(p, formats, fmts_unorm8, ext);
        add_group(p, formats, fmts_bgra, ext);
        add_group(p, formats, fmts_unorm16, ext);
        add_group(p, formats, fmts_half, ext);
        add_group(p, formats, fmts_float, ext);
        add_group(p, formats, fmts_uint8, ext);
        add_group(p, formats, fmts_uint16, ext);
    } else if (p->gles_ver >= 30) {
        add_group(p, formats, fmts_unorm8, ext);
        if (gl_ctx_has_extension(ctx, "GL_EXT_texture_norm16"))
            add_group(p, formats, fmts_unorm16_es, ext);
        if (gl_ctx_has_extension(ctx, "GL_EXT_texture_format_BGRA8888"))
            add_group(p, formats, fmts_bgra_es, ext);
        if (gl_ctx_has_extension(ctx, "GL_EXT_texture_integer")) {
            add_group(p, formats, fmts_uint8, ext);
            add_group(p, formats, fmts_uint16, ext);
        }
        if (ext.color_buffer_float)
            add_group(p, formats, fmts_float_es, ext);
        else
            add_group(p, formats, fmts_float_vtx, ext);
        if (p->gles_ver >= 32 || gl_ctx_has_extension(ctx, "GL_EXT_color_buffer_half_float") ||
            gl_ctx_has_extension(ctx, "GL_EXT_color_buffer_float"))
            add_group(p, formats, fmts_half_es, ext);
        else
            add_group(p, formats, fmts_half_ro, ext);
    }

    p->formats = formats.elem;
    p->num_formats = formats.num;
    return gl_drain_errors(p, "gl_setup_formats");
}
