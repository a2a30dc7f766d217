// Pass generation: where each variable of a finished shader lives, descriptor
// and constant numbering, the GLSL of the pass recorded as templates and
// hashed, lookup of a live pass, and creation of a new one.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dispatch.h"
#include "hash.h"
#include "log.h"

// Written into `out` instead of a new allocation, so that a lookup of an
// existing pass does not allocate. When the shader runs out of identifiers the
// builder itself takes over (it reports the failure and marks the shader
// failed).
void qv_dispatch_make_ident(qv_shader sh, const char *base, qv_dispatch_ident *out)
{
    // The identifier is written into the caller's own storage, so the name is valid for as long as
    // `out` is left alone. The draft keeps such names in ubo_name and va_names, and the next
    // lookup overwrites them.
    qv_shader_ident_into(sh, base, out->text, sizeof(out->text));
}

namespace {

// Room for `count` elements without moving them later.
template <typename T>
void reserve(void *parent, qv_array<T> &arr, int count)
{
    // The count is set to the capacity just for the call, so that the array counts as full while
    // it grows, and is put back afterwards. Callers rely on the room being there in advance
    // because they keep pointers into the elements or write elements before counting them.
    while (qv_array_capacity(arr) < count) {
        const int num = arr.num;
        arr.num = qv_array_capacity(arr);
        qv_array_grow(parent, arr);
        arr.num = num;
    }
}

// The prefix that turns sampler2D into usampler2D or isampler2D. Float-like formats and a null
// format give a space, which can be printed with %c without changing the declaration.
char fmt_char(qv_fmt fmt)
{
    if (fmt && fmt->type == QV_FMT_UINT)
        return 'u';
    if (fmt && fmt->type == QV_FMT_SINT)
        return 'i';
    return ' ';
}

// The sampler type decides first: rectangle and external samplers have one GLSL name whatever the
// dimension. Only normal samplers go on to the dimension, where everything but 1 and 3 counts as
// 2D.
const char *sampler_type_name(qv_tex tex)
{
    switch (tex->sampler_type) {
    case QV_SAMPLER_RECT: return "sampler2DRect";
    case QV_SAMPLER_EXTERNAL: return "samplerExternalOES";
    case QV_SAMPLER_NORMAL: break;
    }
    switch (qv_tex_params_dimension(tex->params)) {
    case 1: return "sampler1D";
    case 3: return "sampler3D";
    default: return "sampler2D";
    }
}

// The name comes without the integer prefix; emit_descriptor puts the letter from fmt_char in
// front, as in uimage2D.
const char *image_type_name(qv_tex tex)
{
    switch (qv_tex_params_dimension(tex->params)) {
    case 1: return "image1D";
    case 3: return "image3D";
    default: return "image2D";
    }
}

// Only scalar types are accepted, since each constant becomes one specialization constant. With
// assertions compiled out, another type is declared as float.
const char *const_type_name(qv_var_type type)
{
    switch (type) {
    case QV_VAR_SINT: return "int";
    case QV_VAR_UINT: return "uint";
    case QV_VAR_FLOAT: return "float";
    default: break;
    }
    assert(!"constant of no scalar type");
    return "float";
}

// The format a storage or texel-buffer descriptor is declared with.
qv_fmt desc_format(const qv_shader_desc &sd)
{
    // The bound object is dereferenced without a test, so check_descriptors looks at the object
    // before it calls this. Uniform and storage buffers have no format and give null.
    switch (sd.desc.type) {
    case QV_DESC_SAMPLED_TEXTURE:
    case QV_DESC_STORAGE_IMAGE:
        return static_cast<qv_tex>(sd.binding.object)->params.format;
    case QV_DESC_UNIFORM_TEXEL_BUFFER:
    case QV_DESC_STORAGE_TEXEL_BUFFER:
        return static_cast<qv_buf>(sd.binding.object)->params.format;
    default:
        return nullptr;
    }
}

// The layout prefix of storage images and storage texel buffers.
void emit_storage_layout(qv_str_builder *b, bool vulkan, int binding, qv_fmt fmt)
{
    // Of the four combinations, the one with neither Vulkan nor a format name writes nothing at
    // all. The others end in a space so that the access qualifier can follow directly.
    const char *name = fmt ? fmt->glsl_format : nullptr;
    if (vulkan && name)
        qv_str_builder_printf(b, "layout(binding=%d, %s) ", binding, name);
    else if (vulkan)
        qv_str_builder_printf(b, "layout(binding=%d) ", binding);
    else if (name)
        qv_str_builder_printf(b, "layout(%s) ", name);
}

void emit_memory(qv_str_builder *b, const qv_shader_desc &sd)
{
    // No space is written after the last qualifier; the callers start their next piece with one,
    // as in " restrict buffer". Dropping that space would glue two keywords together.
    qv_str_builder_const_str(b, qv_desc_access_glsl_name(sd.desc.access));
    if (sd.memory & QV_MEMORY_COHERENT)
        qv_str_builder_const_str(b, " coherent");
    if (sd.memory & QV_MEMORY_VOLATILE)
        qv_str_builder_const_str(b, " volatile");
}

// In GLSL, `enable` only warns about an extension the compiler does not support, so the whole list
// can be written even where some of the groups are missing.
const char subgroup_extensions[] =
    "#extension GL_KHR_shader_subgroup_basic : enable \n"
    "#extension GL_KHR_shader_subgroup_vote : enable \n"
    "#extension GL_KHR_shader_subgroup_arithmetic : enable \n"
    "#extension GL_KHR_shader_subgroup_ballot : enable \n"
    "#extension GL_KHR_shader_subgroup_shuffle : enable \n"
    "#extension GL_KHR_shader_subgroup_clustered : enable \n"
    "#extension GL_KHR_shader_subgroup_quad : enable \n";

void emit_extensions(qv_str_builder *b, qv_shader sh, const qv_glsl_version &glsl)
{
    // The descriptors are scanned once into flags and the lines are written afterwards, so each
    // extension appears at most once however many descriptors need it.
    bool storage_image = false, ubo = false, ssbo = false, texel = false, external = false;
    bool unformatted = false, gather = false;
    for (const qv_shader_desc &sd : sh->descs) {
        switch (sd.desc.type) {
        case QV_DESC_SAMPLED_TEXTURE: {
            qv_tex tex = static_cast<qv_tex>(sd.binding.object);
            external |= tex->sampler_type == QV_SAMPLER_EXTERNAL;
            gather |= tex->params.format->gatherable;
            break;
        }
        case QV_DESC_STORAGE_IMAGE:
            storage_image = true;
            // An image format without a GLSL name gets no format in its layout, which the shader
            // may only use with the formatted-load extension written below.
            unformatted |= !desc_format(sd)->glsl_format;
            break;
        case QV_DESC_UNIFORM_BUFFER: ubo = true; break;
        case QV_DESC_STORAGE_BUFFER: ssbo = true; break;
        case QV_DESC_UNIFORM_TEXEL_BUFFER: texel = true; break;
        case QV_DESC_STORAGE_TEXEL_BUFFER: {
            texel = true;
            qv_fmt fmt = desc_format(sd);
            unformatted |= !fmt || !fmt->glsl_format;
            break;
        }
        default: assert(!"descriptor type outside the table");
        }
    }

    if (storage_image)
        qv_str_builder_const_str(b, "#extension GL_ARB_shader_image_load_store : enable\n");
    if (ubo)
        qv_str_builder_const_str(b, "#extension GL_ARB_uniform_buffer_object : enable\n");
    if (ssbo)
        qv_str_builder_const_str(b, "#extension GL_ARB_shader_storage_buffer_object : enable\n");
    if (texel)
        qv_str_builder_const_str(b, "#extension GL_ARB_texture_buffer_object : enable\n");
    // From ESSL 3.00 on, samplerExternalOES comes from a separate extension, so the version
    // decides which of the two names is written.
    if (external && glsl.version >= 300)
        qv_str_builder_const_str(b, "#extension GL_OES_EGL_image_external_essl3 : enable\n");
    else if (external)
        qv_str_builder_const_str(b, "#extension GL_OES_EGL_image_external : enable\n");
    if (unformatted)
        qv_str_builder_const_str(b, "#extension GL_EXT_shader_image_load_formatted : enable\n");
    if (gather)
        qv_str_builder_const_str(b, "#extension GL_ARB_texture_gather : enable\n");
}

void emit_descriptor(qv_dispatch dp, qv_str_builder *b, const qv_shader_desc &sd, int binding)
{
    // Writes one declaration. `binding` is the number from the draft, counted within the
    // descriptor's namespace, and goes into the text only in the branches that print a binding
    // layout.
    const qv_glsl_version &glsl = dp->gpu->glsl;
    const bool vk = glsl.vulkan;
    const char *name = sd.desc.name;
    switch (sd.desc.type) {
    case QV_DESC_SAMPLED_TEXTURE: {
        qv_tex tex = static_cast<qv_tex>(sd.binding.object);
        const char prefix = fmt_char(tex->params.format);
        const char *type = sampler_type_name(tex);
        // GLSL ES gives integer samplers no default precision, and the precision statements in
        // emit_declarations cover only the float ones. That is why highp is spelled out when the
        // prefix is 'u' or 'i'.
        if (vk)
            qv_str_builder_printf(b, "layout(binding=%d) uniform %c%s %s;\n", binding, prefix, type, name);
        else if (glsl.gles && prefix != ' ')
            qv_str_builder_printf(b, "uniform highp %c%s %s;\n", prefix, type, name);
        else
            qv_str_builder_printf(b, "uniform %c%s %s;\n", prefix, type, name);
        return;
    }
    case QV_DESC_STORAGE_IMAGE: {
        qv_tex tex = static_cast<qv_tex>(sd.binding.object);
        emit_storage_layout(b, vk, binding, tex->params.format);
        emit_memory(b, sd);
        // Integer formats need the integer image types.
        const char prefix = fmt_char(tex->params.format);
        if (prefix != ' ')
            qv_str_builder_printf(b, " restrict uniform %c%s %s;\n", prefix, image_type_name(tex), name);
        else
            qv_str_builder_printf(b, " restrict uniform %s %s;\n", image_type_name(tex), name);
        return;
    }
    case QV_DESC_UNIFORM_BUFFER:
        if (vk)
            qv_str_builder_printf(b, "layout(std140, binding=%d) ", binding);
        else
            qv_str_builder_const_str(b, "layout(std140) ");
        // The block gets a type name but no instance name, so the shader text refers to the
        // members by their bare names.
        qv_str_builder_printf(b, "uniform %s ", name);
        qv_dispatch_emit_block(dp, b, sd.buffer_vars, sd.num_buffer_vars);
        return;
    case QV_DESC_STORAGE_BUFFER:
        if (glsl.version >= 140)
            qv_str_builder_printf(b, "layout(std430, binding=%d) ", binding);
        emit_memory(b, sd);
        qv_str_builder_printf(b, " restrict buffer %s ", name);
        qv_dispatch_emit_block(dp, b, sd.buffer_vars, sd.num_buffer_vars);
        return;
    case QV_DESC_UNIFORM_TEXEL_BUFFER:
        if (vk)
            qv_str_builder_printf(b, "layout(binding=%d) ", binding);
        qv_str_builder_printf(b, "uniform %csamplerBuffer %s;\n", fmt_char(desc_format(sd)), name);
        return;
    case QV_DESC_STORAGE_TEXEL_BUFFER: {
        // A float format gives " restrict uniform  imageBuffer", where the prefix has become a
        // second space; an unsigned one gives uimageBuffer.
        qv_fmt fmt = desc_format(sd);
        emit_storage_layout(b, vk, binding, fmt);
        emit_memory(b, sd);
        qv_str_builder_printf(b, " restrict uniform %cimageBuffer %s;\n", fmt_char(fmt), name);
        return;
    }
    default:
        assert(!"descriptor type outside the table");
    }
}

void emit_declarations(qv_dispatch dp, qv_shader sh, bool compute)
{
    // Records what the vertex and fragment texts have in common, or the start of a compute text.
    // The order is fixed by GLSL: #version first, then the extensions, then precision statements
    // and declarations. The draft must already hold the variable placement, constants and
    // bindings. Anything new that is read here must also go into hash_shape, or a lookup could
    // return a pass with different text.
    qv_str_builder *b = dp->tmp[QV_DISPATCH_TMP_GLSL];
    const qv_dispatch_draft &d = dp->draft;
    const qv_glsl_version &glsl = dp->gpu->glsl;

    // GLSL ES 1.00 is declared as "#version 100" with no suffix, while later versions need it, as
    // in "#version 300 es".
    qv_str_builder_printf(b, "#version %d%s\n", glsl.version,
                          glsl.gles && glsl.version > 100 ? " es" : "");
    if (compute)
        qv_str_builder_const_str(b, "#extension GL_ARB_compute_shader : enable\n");
    if (glsl.subgroup_size)
        qv_str_builder_const_str(b, subgroup_extensions);
    emit_extensions(b, sh, glsl);

    if (glsl.gles) {
        // Samplers take the float precision: a mediump sampler rounds what it
        // reads to 16-bit floats, which breaks 16-bit and float sources.
        const bool has_1d = dp->gpu->limits.max_tex_1d_dim != 0;
        // sampler3D is not part of core GLSL ES 1.00, so a precision statement for it is left out
        // there even when the GPU has 3D textures.
        const bool has_3d = dp->gpu->limits.max_tex_3d_dim != 0 && glsl.version > 100;
        // Both alternatives go into the text and the GLSL preprocessor picks one, as the macro is
        // defined only where fragment shaders support highp. Integers are highp in either case,
        // after the #endif.
        qv_str_builder_const_str(b, "#ifdef GL_FRAGMENT_PRECISION_HIGH \n"
                                    "precision highp float;            \n");
        qv_str_builder_const_str(b, "precision highp sampler2D; \n");
        if (has_1d)
            qv_str_builder_const_str(b, "precision highp sampler1D; \n");
        if (has_3d)
            qv_str_builder_const_str(b, "precision highp sampler3D; \n");
        qv_str_builder_const_str(b, "#else                             \n"
                                    "precision mediump float;          \n");
        qv_str_builder_const_str(b, "precision mediump sampler2D; \n");
        if (has_1d)
            qv_str_builder_const_str(b, "precision mediump sampler1D; \n");
        if (has_3d)
            qv_str_builder_const_str(b, "precision mediump sampler3D; \n");
        qv_str_builder_const_str(b, "#endif                            \n"
                                    "precision highp int; \n");
    }

    // place_variables leaves this size at 0 unless it put something into push constants, so an
    // empty block is never declared.
    if (d.params.push_constants_size) {
        qv_str_builder_const_str(b, "layout(std430, push_constant) uniform PushC ");
        qv_dispatch_emit_block(dp, b, d.pushc_vars.elem, d.pushc_vars.num);
    }

    // d.consts was filled from sh->consts in the same order, so one index serves both. The 1 is
    // merely the default that GLSL demands of a specialization constant; the real values travel as
    // bytes in constant_data.
    for (int i = 0; i < sh->consts.num; i++) {
        qv_str_builder_printf(b, "layout(constant_id=%u) const %s %s = 1; \n",
                              (unsigned) d.consts[i].id, const_type_name(sh->consts[i].type),
                              sh->consts[i].name);
    }

    // By now sh->descs may end with the uniform buffer made for the shader's variables, and
    // d.descs was built after it was added, so both lists have the same length.
    for (int i = 0; i < sh->descs.num; i++)
        emit_descriptor(dp, b, sh->descs[i], d.descs[i].binding);

    for (const qv_var &var : d.globals) {
        qv_str_builder_const_str(b, "uniform ");
        if (var.dim_a > 1)
            qv_str_builder_printf(b, "%s %s[%d];\n", qv_var_glsl_type_name(var), var.name, var.dim_a);
        else
            qv_str_builder_printf(b, "%s %s;\n", qv_var_glsl_type_name(var), var.name);
    }
}

// Serialises a pass's shape into a small buffer and folds the buffer into a
// running fast hash whenever it fills: no allocation, one hash call per 256
// bytes. Texts go in with their terminators and lists with their counts, so
// different shapes never serialise alike.
struct key_hasher {
    uint64_t h;
    // Bytes of `buf` in use, never more than its size. Each writer flushes before it would pass
    // the end.
    size_t n = 0;
    uint8_t buf[256];

    explicit key_hasher(uint64_t seed) : h(seed) {}

    void flush()
    {
        // The hash so far seeds the next call, so the order of the blocks counts as well as their
        // contents.
        h = qv_hash_fast(buf, n, h);
        n = 0;
    }

    void word(uint64_t v)
    {
        // A word is never split over two blocks: 32 words fill the 256 bytes exactly, and the 33rd
        // flushes first. The copy goes through memcpy because a text before it can leave `n` at an
        // unaligned position.
        if (n + sizeof(v) > sizeof(buf))
            flush();
        memcpy(buf + n, &v, sizeof(v));
        n += sizeof(v);
    }

    void ptr(const void *p) { word((uint64_t) (uintptr_t) p); }

    void text(const char *s)
    {
        // The terminator is counted, so "ab" followed by "c" differs from "a" followed by "bc". A
        // text of up to 248 bytes with its terminator is buffered. A longer one is hashed in
        // place, after its length and everything buffered earlier have been folded in, which keeps
        // the order intact.
        const size_t len = strlen(s) + 1;
        if (len > sizeof(buf) - sizeof(uint64_t)) {
            word(len);
            flush();
            h = qv_hash_fast(s, len, h);
            return;
        }
        if (n + len > sizeof(buf))
            flush();
        memcpy(buf + n, s, len);
        n += len;
    }

    void var(const qv_var &v)
    {
        text(v.name);
        // The type sits in the lowest byte, dim_v in the next, dim_m in the third and dim_a in the
        // upper half. With dim_v 4, dim_m 1 and dim_a 3 the word is 0x300010400 plus the type.
        word((uint64_t) v.type | (uint64_t) (uint8_t) v.dim_v << 8 |
             (uint64_t) (uint8_t) v.dim_m << 16 | (uint64_t) (uint32_t) v.dim_a << 32);
    }

    void members(const qv_buffer_var *m, int count)
    {
        // Offsets are included because qv_dispatch_emit_block sorts by them and may print them, so
        // two blocks with the same members at other offsets are different texts.
        word((uint64_t) count);
        for (int i = 0; i < count; i++) {
            var(m[i].var);
            word(m[i].layout.offset);
        }
    }

    uint64_t done()
    {
        flush();
        return h;
    }
};

// Fast within-run hash of a builder's templates and packed arguments.
uint64_t builder_sig(uint64_t h, const qv_str_builder *b)
{
    // The arguments are chained onto the hash of the templates. Without them, two shaders recorded
    // from the same format strings with different values would look the same.
    h = qv_hash_fast(b->templates.elem, (size_t) b->templates.num * sizeof(qv_str_template), h);
    return qv_hash_fast(b->args.buf, b->args.len, h);
}

// A hash of everything emit_declarations and record_raster_parts read (or,
// for a compute pass, the work-group size), so that a lookup need not record
// those texts: two lookups with equal hashes on one GPU record the same text.
// Formats are GPU objects that live as long as the GPU, so they count by
// identity.
uint64_t hash_shape(qv_dispatch dp, qv_shader sh, bool compute, int pos_idx, const char *proj,
                    const char *offset, uint64_t seed)
{
    // Runs before place_variables, so the draft's globals, descriptors and uniform buffer members
    // are still empty here. It reads the shader itself and only those draft parts that are already
    // filled: the attributes, the constants and the name of the uniform buffer.
    const qv_dispatch_draft &d = dp->draft;
    const qv_glsl_version &glsl = dp->gpu->glsl;
    key_hasher k(seed);
    // The version takes the low 32 bits and the three flags take bits 32, 33 and 34, so no two of
    // them overlap.
    k.word((uint64_t) glsl.version | (uint64_t) glsl.gles << 32 | (uint64_t) glsl.vulkan << 33 |
           (uint64_t) compute << 34);
    k.word((uint64_t) glsl.subgroup_size);

    if (compute) {
        k.word((uint64_t) (uint32_t) sh->group_size[0] | (uint64_t) (uint32_t) sh->group_size[1] << 32);
    } else {
        // The index of the position attribute counts because that attribute is not passed on to
        // the fragment shader.
        k.word((uint64_t) (uint32_t) d.attribs.num | (uint64_t) (uint32_t) pos_idx << 32);
        for (int i = 0; i < d.attribs.num; i++) {
            const qv_vertex_attrib &va = d.attribs[i];
            k.word((uint64_t) (uint32_t) va.location);
            k.text(va.fmt->glsl_type);
            // Both names matter: the vertex text reads the generated one and assigns it to the
            // shader's own.
            k.text(va.name);
            k.text(sh->vas[i].attr.name);
        }
        // A missing name goes in as an empty text instead of being skipped. Otherwise a pass with
        // only a matrix and one with only an offset could serialise alike when the names agree.
        k.text(proj ? proj : "");
        k.text(offset ? offset : "");
    }

    // Where variables live, and so the push-constant block, the uniform
    // buffer's members and the plain uniforms, follows from their shapes and
    // the GPU's limits alone.
    k.word((uint64_t) sh->vars.num);
    for (const qv_shader_var &sv : sh->vars) {
        k.var(sv.var);
        // place_variables treats dynamic variables differently, trying push constants early and
        // avoiding the uniform buffer, so the flag can change the text for otherwise equal
        // variables.
        k.word(sv.dynamic);
    }
    k.text(d.ubo_name.text);

    k.word((uint64_t) sh->consts.num);
    for (int i = 0; i < sh->consts.num; i++) {
        // Only the id, type and name are hashed. The value is left out on purpose, so that a
        // shader with other constant values finds the same pass and just replaces the bytes.
        k.word((uint64_t) d.consts[i].id | (uint64_t) sh->consts[i].type << 32);
        k.text(sh->consts[i].name);
    }

    // Binding numbers follow from the descriptor types in order.
    k.word((uint64_t) sh->descs.num);
    for (const qv_shader_desc &sd : sh->descs) {
        k.word((uint64_t) sd.desc.type | (uint64_t) sd.desc.access << 8 |
               (uint64_t) sd.memory << 16);
        k.text(sd.desc.name);
        switch (sd.desc.type) {
        case QV_DESC_SAMPLED_TEXTURE:
        case QV_DESC_STORAGE_IMAGE: {
            qv_tex tex = static_cast<qv_tex>(sd.binding.object);
            // The format decides the type prefix, the layout name and the gather extension, and
            // its pointer stands for all three.
            k.ptr(tex->params.format);
            k.word((uint64_t) tex->sampler_type | (uint64_t) qv_tex_params_dimension(tex->params) << 8);
            break;
        }
        case QV_DESC_UNIFORM_BUFFER:
        case QV_DESC_STORAGE_BUFFER:
            k.members(sd.buffer_vars, sd.num_buffer_vars);
            break;
        default:
            k.ptr(desc_format(sd));
            break;
        }
    }
    return k.done();
}

// The parts of a raster pass's texts that are not the declarations or the
// shader's own text: the vertex shader's attributes and main, and the
// fragment shader's inputs. The position attribute is at `pos_idx`.
void record_raster_parts(qv_dispatch dp, qv_shader sh, int pos_idx, const char *proj,
                         const char *offset)
{
    const qv_dispatch_draft &d = dp->draft;
    // From version 430 on, inputs and outputs carry explicit locations. Below that the stages are
    // matched by name, which works because both sides declare the shader's own attribute name.
    const bool locations = dp->gpu->glsl.version >= 430;
    qv_str_builder *vert = dp->tmp[QV_DISPATCH_TMP_VERT];
    qv_str_builder *vert_main = dp->tmp[QV_DISPATCH_TMP_VERT_MAIN];
    qv_str_builder *frag = dp->tmp[QV_DISPATCH_TMP_MAIN];

    for (int i = 0; i < d.attribs.num; i++) {
        const qv_vertex_attrib &va = d.attribs[i];
        const char *type = va.fmt->glsl_type;
        const char *sh_name = sh->vas[i].attr.name;
        if (locations)
            qv_str_builder_printf(vert, "layout(location=%d) in %s %s;\n", va.location, type, va.name);
        else
            qv_str_builder_printf(vert, "in %s %s;\n", type, va.name);
        // The position is consumed in the vertex shader's main and gets no output. Every other
        // attribute is passed through under the name the fragment shader uses.
        if (i == pos_idx)
            continue;

        if (locations) {
            // The vertex output and the fragment input must have the same location, so both reuse
            // that of the attribute.
            qv_str_builder_printf(vert, "layout(location=%d) out %s %s;\n", va.location, type, sh_name);
            qv_str_builder_printf(frag, "layout(location=%d) in %s %s;\n", va.location, type, sh_name);
        } else {
            qv_str_builder_printf(vert, "out %s %s;\n", type, sh_name);
            qv_str_builder_printf(frag, "in %s %s;\n", type, sh_name);
        }
        qv_str_builder_printf(vert_main, "%s = %s;\n", sh_name, va.name);
    }

    // The matrix is applied before the offset. With a scale of 2 and an offset of (0.5, 0), the
    // position (1, 1) becomes (2.5, 2); the other order would give (3, 2).
    qv_str_builder_printf(vert_main, "vec2 va_pos = %s; \n", d.attribs[pos_idx].name);
    if (proj)
        qv_str_builder_printf(vert_main, "va_pos = %s * va_pos; \n", proj);
    if (offset)
        qv_str_builder_printf(vert_main, "va_pos += %s; \n", offset);
    qv_str_builder_const_str(vert_main, "gl_Position = vec4(va_pos, 0.0, 1.0); \n");

    // The fragment main built by produce_text assigns to this name, so the two must be changed
    // together.
    if (locations)
        qv_str_builder_const_str(frag, "layout(location=0) out vec4 out_color;\n");
    else
        qv_str_builder_const_str(frag, "out vec4 out_color;\n");
}

// The whole vertex, fragment or compute text from the recorded parts, in
// `out` (emptied first); valid until the next lookup that misses.
const char *produce_text(qv_dispatch dp, qv_str *out, qv_str decls, qv_str_builder *head,
                         qv_str_builder *text, qv_str_builder *main_body, const char *main_head,
                         const char *name)
{
    // The optional parts select the stage: a vertex text has `main_body` and neither `text` nor
    // `name`, while fragment and compute texts have the shader's own text and call it by name.
    out->len = 0;
    qv_str_append(dp, out, decls);
    qv_str_append(dp, out, qv_str_builder_exec(head));
    if (text)
        qv_str_append(dp, out, qv_str_builder_exec(text));
    qv_str_append(dp, out, qv_str0("void main() {\n"));
    if (main_body)
        qv_str_append(dp, out, qv_str_builder_exec(main_body));
    // `main_head` is a format with one %s for the function name: "out_color = %s();" with the name
    // foo gives "out_color = foo();". It is not read when `name` is null.
    if (name)
        qv_str_append_fmt(dp, out, main_head, name);
    qv_str_append(dp, out, qv_str0("}"));
    return (const char *) out->buf;
}

bool try_pushc(qv_dispatch dp, qv_shader sh, int i, size_t *pushc_size)
{
    qv_dispatch_draft &d = dp->draft;
    const qv_var &var = sh->vars[i].var;
    // The std430 rules align the variable behind what is already placed. With 4 bytes used, a vec4
    // goes to offset 16 and the size grows to 32.
    const qv_var_layout layout = qv_std430_layout(*pushc_size, &var);
    const size_t limit = dp->gpu->limits.max_pushc_size;
    // The offset is tested first so that the subtraction cannot wrap around. With a limit of 128
    // and an offset of 112, 16 bytes still fit and 64 do not. On failure neither the draft nor the
    // running size has changed, so the caller can try another place.
    if (layout.offset > limit || layout.size > limit - layout.offset)
        return false;
    d.vars[i] = qv_pass_var{ 0, QV_PASS_VAR_PUSHC, layout, nullptr };
    // The block is declared from this list, so each variable marked as a push constant needs its
    // entry here with the same layout.
    qv_array_append(dp, d.pushc_vars, qv_buffer_var{ var, layout });
    *pushc_size = layout.offset + layout.size;
    return true;
}

// Decides where every variable lives; false (after the error) when one fits
// nowhere.
bool place_variables(qv_dispatch dp, qv_shader sh)
{
    // Each variable gets one home, tried in this order: push constants, the uniform buffer, a
    // plain uniform. Runs only for a new pass; its result is copied into the pass by commit_draft.
    qv_dispatch_draft &d = dp->draft;
    qv_gpu gpu = dp->gpu;
    const qv_gpu_limits &lim = gpu->limits;
    const bool pushc = gpu->glsl.vulkan && lim.max_pushc_size > 0;
    // Explicit offsets on block members belong to GLSL from version 440 on, which is also where
    // qv_dispatch_emit_block starts to write them.
    const bool ubo = gpu->glsl.version >= 440 && lim.max_ubo_size > 0;

    reserve(dp, d.vars, sh->vars.num);
    d.vars.num = sh->vars.num;
    // The storage is reused from earlier lookups, so old placements must be cleared. The second
    // loop takes any type other than QV_PASS_VAR_NONE as already placed.
    for (qv_pass_var &pv : d.vars)
        pv = qv_pass_var{};

    // Push constants first for small or often-changing values.
    size_t pushc_size = 0;
    for (int i = 0; pushc && i < sh->vars.num; i++) {
        const qv_shader_var &sv = sh->vars[i];
        // The result is ignored: what does not fit stays unplaced and is handled by the loop
        // below. Running this first keeps large matrices and arrays from taking the room before
        // the small values.
        if ((sv.var.dim_m == 1 && sv.var.dim_a == 1) || sv.dynamic)
            try_pushc(dp, sh, i, &pushc_size);
    }

    size_t comps_total = 0;
    for (int i = 0; i < sh->vars.num; i++) {
        qv_pass_var &pv = d.vars[i];
        if (pv.type != QV_PASS_VAR_NONE)
            continue;
        // The larger static variables get their turn at whatever push-constant room is left.
        if (pushc && try_pushc(dp, sh, i, &pushc_size))
            continue;

        const qv_shader_var &sv = sh->vars[i];
        // The number of scalars, for example 2 * 2 * 3 = 12 for an array of three mat2. Only
        // variables that end up as plain uniforms are added to the total.
        const size_t comps = (size_t) sv.var.dim_v * (size_t) sv.var.dim_m * (size_t) sv.var.dim_a;
        const bool over = comps_total + comps > lim.max_variable_comps;
        // Static variables prefer the uniform buffer, and dynamic ones go there only when the
        // plain uniforms are used up. The append has to stay last in the condition because it
        // changes ubo_desc when it succeeds. If it fails and there is still room, the variable
        // becomes a plain uniform.
        if ((over || !sv.dynamic) && ubo &&
            qv_buffer_var_append(dp, gpu, &d.ubo_desc, &pv.layout, sv.var)) {
            pv.type = QV_PASS_VAR_UBO;
            continue;
        }

        if (over) {
            QV_ERR(dp->log, "Unable to add input variable: possibly exhausted variable count / "
                            "UBO size limits?");
            return false;
        }

        pv.type = QV_PASS_VAR_GLOBAL;
        // The index is the variable's position in d.globals, so it must be read before the append.
        pv.index = d.globals.num;
        pv.layout = qv_var_host_layout(0, &sv.var);
        qv_array_append(dp, d.globals, sv.var);
        comps_total += comps;
    }

    d.num_var_comps = (int) comps_total;
    // Rounds up to a multiple of 4: 13 becomes 16, 12 stays 12, and 0 stays 0, which means no
    // block at all.
    d.params.push_constants_size = (pushc_size + 3) & ~(size_t) 3;
    return true;
}

// Texture-like descriptors must name their object: their declaration
// depends on its format.
bool check_descriptors(qv_dispatch dp, qv_shader sh)
{
    // Must come before hash_shape and the emit functions, which follow the object and its format
    // without testing them.
    for (const qv_shader_desc &sd : sh->descs) {
        if (sd.desc.type == QV_DESC_UNIFORM_BUFFER || sd.desc.type == QV_DESC_STORAGE_BUFFER)
            continue;
        // The object is tested first because desc_format reads through it.
        if (!sd.binding.object || !desc_format(sd)) {
            QV_ERR(dp->log, "Failed dispatching shader: descriptor '%s' has no object or format!",
                   sd.desc.name);
            return false;
        }
    }
    return true;
}

void reset_draft(qv_dispatch dp, qv_shader sh, bool compute)
{
    qv_dispatch_draft &d = dp->draft;
    // Lists are emptied by their counts alone, so their storage is kept and a repeated lookup has
    // nothing to allocate once they are large enough.
    d.signature = d.prog_hash = 0;
    d.params = qv_pass_params{};
    d.params.type = compute ? QV_PASS_COMPUTE : QV_PASS_RASTER;
    d.vars.num = d.globals.num = d.descs.num = d.consts.num = 0;
    d.attribs.num = d.pushc_vars.num = 0;
    d.constant_data.len = 0;
    // Zero is a valid position in the descriptor list, so -1 stands for no uniform buffer.
    d.ubo_index = -1;
    d.num_var_comps = 0;

    // The member array of the uniform buffer stays allocated.
    qv_buffer_var *members = d.ubo_desc.buffer_vars;
    d.ubo_desc = qv_shader_desc{};
    d.ubo_desc.buffer_vars = members;
    // The name is taken even if no buffer turns out to be needed: placement is decided only after
    // a miss, yet hash_shape reads the name in every lookup.
    qv_dispatch_make_ident(sh, "UBO", &d.ubo_name);
    d.ubo_desc.desc.name = d.ubo_name.text;
    d.ubo_desc.desc.type = QV_DESC_UNIFORM_BUFFER;
}

// A new cached pass from the draft; the GPU objects are filled by the caller.
qv_dispatch_pass *commit_draft(qv_dispatch dp)
{
    // Everything that has to outlive the lookup is copied with the pass as its parent, because the
    // next call to reset_draft reuses the draft's storage.
    const qv_dispatch_draft &d = dp->draft;
    qv_dispatch_pass *pass = qv_znew<qv_dispatch_pass>(dp);
    pass->signature = d.signature;
    pass->prog_hash = d.prog_hash;
    pass->last_index = dp->current_index;
    pass->num_vars = d.vars.num;
    pass->vars = d.vars.num ? qv_memdup_t(pass, d.vars.elem, (size_t) d.vars.num) : nullptr;
    pass->num_var_comps = d.num_var_comps;
    pass->ubo_index = d.ubo_index;
    pass->ubo_size = qv_buffer_desc_size(&d.ubo_desc);
    if (d.ubo_index >= 0) {
        // What a lookup that finds this pass appends to its shader.
        qv_shader_desc &ubo = pass->ubo_desc;
        ubo = d.ubo_desc;
        // The descriptor's name points into the draft, which the next lookup overwrites. The copy
        // still suits later shaders that find this pass, since the name is part of the signature.
        ubo.desc.name = (const char *) qv_memdup(pass, d.ubo_name.text, sizeof(d.ubo_name.text));
        ubo.buffer_vars = qv_memdup_t(pass, d.ubo_desc.buffer_vars, (size_t) d.ubo_desc.num_buffer_vars);
        // The buffer object does not exist yet. A lookup that finds the pass fills the binding in
        // from pass->ubo.
        ubo.binding = qv_desc_binding{};
        // The member names belong to the shader that made the pass; only
        // the layouts are kept.
        for (int i = 0; i < ubo.num_buffer_vars; i++)
            ubo.buffer_vars[i].var.name = "";
    }
    pass->constant_size = d.constant_data.len;
    // The copy belongs to the pass and stays writable, as each later lookup that finds the pass
    // writes its own constants into it.
    if (d.constant_data.len)
        pass->constant_data = (uint8_t *) qv_memdup(pass, d.constant_data.buf, d.constant_data.len);
    pass->num_descs = d.descs.num;
    if (d.descs.num)
        pass->desc_bindings = qv_calloc<qv_desc_binding>(pass, (size_t) d.descs.num);
    if (d.params.push_constants_size)
        pass->push_constants = (uint8_t *) qv_zalloc(pass, d.params.push_constants_size);
    return pass;
}

} // namespace

bool qv_dispatch_cmp_offset(const qv_buffer_var *a, const qv_buffer_var *b)
{
    // Has to be a strict comparison, as std::sort requires; with <= equal offsets would break its
    // contract.
    return a->layout.offset < b->layout.offset;
}

void qv_dispatch_emit_block(qv_dispatch dp, qv_str_builder *out, const qv_buffer_var *members,
                            int count)
{
    // Pointers are sorted instead of the members, so the caller's array keeps its order. The
    // scratch list is shared by all blocks and its contents last only until the next call.
    qv_array<const qv_buffer_var *> &sorted = dp->tmp_members;
    sorted.num = 0;
    for (int i = 0; i < count; i++)
        qv_array_append(dp, sorted, &members[i]);
    // GLSL rejects a member whose offset is smaller than that of the one before it. Where offsets
    // are not written, the order of declaration is what determines the layout.
    std::sort(sorted.begin(), sorted.end(), qv_dispatch_cmp_offset);

    // One template per member line: each recorded template costs a format
    // scan on every lookup.
    const bool offsets = dp->gpu->glsl.version >= 440;
    qv_str_builder_const_str(out, "{\n");
    for (const qv_buffer_var *m : sorted) {
        const char *type = qv_var_glsl_type_name(m->var);
        // Gives lines such as "layout(offset=16) vec4 name[3];". An array of length 1 is declared
        // as a plain variable.
        if (offsets && m->var.dim_a > 1) {
            qv_str_builder_printf(out, "    layout(offset=%zu) %s %s[%d];\n", m->layout.offset,
                                  type, m->var.name, m->var.dim_a);
        } else if (offsets) {
            qv_str_builder_printf(out, "    layout(offset=%zu) %s %s;\n", m->layout.offset, type,
                                  m->var.name);
        } else if (m->var.dim_a > 1) {
            qv_str_builder_printf(out, "%s %s[%d];\n", type, m->var.name, m->var.dim_a);
        } else {
            qv_str_builder_printf(out, "%s %s;\n", type, m->var.name);
        }
    }
    qv_str_builder_const_str(out, "};\n");
}

const char *qv_dispatch_emulate_frag(qv_shader sh, int w, int h)
{
    // Rewrites fragment inputs for a compute shader by defining macros in the prelude. Both sizes
    // must be nonzero, as they are divided by here.
    const float scale[2] = { 1.0f / (float) w, 1.0f / (float) h };
    const char *out_scale = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("out_scale"), scale, true });
    // frag_map gives the centre of a pixel in the range 0 to 1: for a width of 4, column 0 maps to
    // 0.125 and column 3 to 0.875. gl_FragCoord is redefined so that text written for fragment
    // shaders keeps working.
    qv_str_builder_printf(sh->prelude,
                          "#define frag_pos(id) (vec2(id) + vec2(0.5))  \n"
                          "#define frag_map(id) (%s * frag_pos(id))    \n"
                          "#define gl_FragCoord vec4(frag_pos(gl_GlobalInvocationID), 0.0, 1.0) \n",
                          out_scale);

    // Each attribute becomes the bilinear interpolation of its corners.
    const int num_vas = sh->vas.num;
    for (int i = 0; i < num_vas; i++) {
        const qv_shader_va va = sh->vas[i];
        const qv_var var = qv_var_from_fmt(va.attr.fmt, "pt");
        // The host layout uses 32-bit components. A format with four 8-bit components takes 4
        // bytes per texel while its vec4 takes 16, so it is refused here.
        if (qv_var_host_layout(0, &var).size != va.attr.fmt->texel_size) {
            // The corner values could not be read as that variable.
            QV_ERR(sh->log, "Failed emulating vertex attribute '%s' in a compute shader: "
                            "format '%s' has no 32-bit components!",
                   va.attr.name, va.attr.fmt->name);
            // The returned name is valid even now, so the failed flag is the only sign of the
            // error for the caller.
            sh->failed = true;
            return out_scale;
        }
        // Corners 0 and 1 are mixed along x, then 2 and 3, and the two results along y. With
        // corner values 0, 1, 2, 3 at x = 0.25 and y = 0.5, that is 0.25 and 2.25, and so 1.25.
        const char *pt[4];
        for (int k = 0; k < 4; k++)
            pt[k] = qv_shader_add_var(sh, qv_shader_var{ var, va.data[k], false });
        qv_str_builder_printf(sh->prelude,
                              "#define %s_map(id) (mix(mix(%s, %s, frag_map(id).x),      "
                              "mix(%s, %s, frag_map(id).x), frag_map(id).y)) \n"
                              "#define %s (%s_map(gl_GlobalInvocationID)) \n",
                              va.attr.name, pt[0], pt[1], pt[2], pt[3], va.attr.name, va.attr.name);
    }
    // A compute pass has no vertex input, so the attributes now exist only as the macros above.
    sh->vas.num = 0;
    return out_scale;
}

void qv_dispatch_pass_destroy(qv_dispatch dp, qv_dispatch_pass **ppass)
{
    // The GPU objects go first because their handles are stored in the pass itself. The list
    // dp->passes is not touched, so a pass that is in it must be taken out by the caller. A null
    // pass is accepted.
    qv_dispatch_pass *pass = *ppass;
    if (!pass)
        return;
    qv_buf_destroy(dp->gpu, &pass->ubo);
    qv_pass_destroy(dp->gpu, &pass->pass);
    qv_timer_destroy(dp->gpu, &pass->timer);
    qv_free(pass);
    *ppass = nullptr;
}

qv_dispatch_pass *qv_dispatch_find_pass(qv_dispatch dp, qv_shader sh, qv_tex target,
                                        int vert_pos_idx, const qv_blend_params *blend,
                                        bool load_target,
                                        const qv_dispatch_vertex_params *vparams,
                                        const qv_transform2x2 *transform)
{
    // Fills the draft, computes a signature, and either returns the live pass that has it or
    // builds one. In both cases the uniform buffer's descriptor, if there is one, is appended to
    // the shader. Null means a bad descriptor, a failed shader, variables without room or no
    // uniform buffer. A raster shader needs a target, and `vert_pos_idx` must name one of its
    // attributes.
    qv_gpu gpu = dp->gpu;
    qv_dispatch_draft &d = dp->draft;
    const bool compute = sh->type == SH_COMPUTE;
    if (!check_descriptors(dp, sh))
        return nullptr;
    reset_draft(dp, sh, compute);

    uint64_t sig = 0;
    const char *proj = nullptr, *offset = nullptr;
    if (!compute) {
        assert(target);
        qv_pass_params &pp = d.params;
        pp.vertex_type = vparams ? vparams->vertex_type : QV_PRIM_TRIANGLE_STRIP;
        size_t stride = vparams ? vparams->vertex_stride : 0;

        const int num_vas = sh->vas.num;
        // The room has to exist before the loop: each attribute's name points into va_names, and
        // growing that array halfway would leave the earlier names dangling. Its elements are also
        // written without being counted.
        reserve(dp, d.va_names, num_vas);
        reserve(dp, d.attribs, num_vas);
        int slots = 0;
        for (int i = 0; i < num_vas; i++) {
            qv_vertex_attrib va = sh->vas[i].attr;
            qv_dispatch_make_ident(sh, "va", &d.va_names.elem[i]);
            va.name = d.va_names.elem[i].text;
            va.location = slots;
            // One location holds 16 bytes, rounded up: 8 bytes take one location and 20 bytes take
            // two.
            slots += (int) ((va.fmt->texel_size + 15) / 16);
            // Without caller parameters the attributes are packed one after another: sizes 8 and
            // 16 give offsets 0 and 8 and a stride of 24.
            if (!vparams) {
                va.offset = stride;
                stride += va.fmt->texel_size;
            }
            qv_array_append(dp, d.attribs, va);
        }
        pp.vertex_attribs = d.attribs.elem;
        pp.num_vertex_attribs = d.attribs.num;
        pp.vertex_stride = stride;

        // State that shapes the pass without showing up in its text is collected here. It feeds
        // both the signature and the program hash.
        sig = qv_hash_combine(sig, (uint64_t) pp.vertex_type);
        sig = qv_hash_combine(sig, stride);
        sig = qv_hash_combine(sig, load_target ? 1 : 0);
        sig = qv_hash_combine(sig, target->params.format->signature);
        // Without blending nothing is added. The factors are copied into a plain array first, so
        // no padding bytes get into the hash.
        if (blend) {
            const uint32_t factors[4] = { (uint32_t) blend->src_rgb, (uint32_t) blend->dst_rgb,
                                          (uint32_t) blend->src_alpha, (uint32_t) blend->dst_alpha };
            sig = qv_hash_combine(sig, qv_hash_bytes(factors, sizeof(factors)));
        }
        // The vertex layout is not part of the text: two attribute formats
        // may share a GLSL type, and the caller chooses the offsets.
        for (const qv_vertex_attrib &va : d.attribs) {
            sig = qv_hash_combine(sig, va.offset);
            sig = qv_hash_combine(sig, qv_hash_bytes(va.fmt->name, strlen(va.fmt->name)));
        }
        pp.target_format = target->params.format;
        pp.blend_params = blend;
        pp.load_target = load_target;

        if (transform) {
            const qv_matrix2x2 &m = transform->mat;
            // An identity matrix adds no variable and no multiplication, so it leads to a
            // different pass than any other matrix. The same holds for a zero offset below.
            if (m.m[0][0] != 1.0f || m.m[0][1] != 0.0f || m.m[1][0] != 0.0f || m.m[1][1] != 1.0f) {
                // GLSL matrices are stored by columns: rows (1, 2) and (3, 4) become 1, 3, 2, 4.
                const float cols[4] = { m.m[0][0], m.m[1][0], m.m[0][1], m.m[1][1] };
                proj = qv_shader_add_var(sh, qv_shader_var{ qv_var_mat2("proj"), cols, false });
            }
            if (transform->c[0] != 0.0f || transform->c[1] != 0.0f)
                offset = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("offset"), transform->c, false });
        }
    }

    // Constants: ids in order, 4 bytes each.
    for (int i = 0; i < sh->consts.num; i++) {
        const qv_shader_const &sc = sh->consts[i];
        const size_t size = qv_var_type_size(sc.type);
        // The length before the append is this constant's offset, so three constants lie at 0, 4
        // and 8.
        qv_array_append(dp, d.consts, qv_constant{ sc.type, i, d.constant_data.len });
        qv_str_append_raw(dp, &d.constant_data, sc.data, size);
    }
    // The pointers are taken after the loop, as an append may move the arrays.
    d.params.constants = d.consts.elem;
    d.params.num_constants = d.consts.num;
    d.params.constant_data = d.constant_data.buf;

    // The program hash branches off before hash_shape mixes in format pointers, which change from
    // run to run. It is completed below with the bytes of the whole texts, so it can be compared
    // with stored programs.
    uint64_t prog_hash = sig;
    qv_str_builder *text = qv_shader_finalize_text(sh);
    if (!text)
        return nullptr;

    // The signature covers every input of the texts around the shader's own
    // (variable placement included) and the shader's recorded templates. A
    // lookup that finds its pass stops here: placement, the other texts and
    // the whole texts are made only for a new pass.
    sig = hash_shape(dp, sh, compute, vert_pos_idx, proj, offset, sig);
    sig = builder_sig(sig, text);
    // The name of the shader's function is written into main by produce_text, outside the recorded
    // text, so it has to be added separately.
    sig = qv_hash_fast(sh->name, strlen(sh->name), sig);

    for (qv_dispatch_pass *pass : dp->passes) {
        if (pass->signature != sig)
            continue;
        if (pass->ubo_index >= 0) {
            // The buffer was appended behind the shader's own descriptors when the pass was made.
            // An equal signature means as many descriptors now, so it lands on the same index.
            assert(pass->ubo_index == sh->descs.num);
            qv_shader_desc &ubo = qv_array_append(sh, sh->descs, pass->ubo_desc);
            ubo.binding.object = pass->ubo;
        }
        assert(pass->constant_size == d.constant_data.len);
        // The signature fixes the types and so the size of the constants, but not their values,
        // which are refreshed here.
        if (pass->constant_size)
            memcpy(pass->constant_data, d.constant_data.buf, pass->constant_size);
        pass->last_index = dp->current_index;
        return pass;
    }

    if (!place_variables(dp, sh))
        return nullptr;
    // Taken after placement, which may have moved the array by appending to it.
    d.params.variables = d.globals.elem;
    d.params.num_variables = d.globals.num;

    if (qv_buffer_desc_size(&d.ubo_desc) > 0) {
        // The index is the count before the append. The buffer must join the list before the
        // bindings are numbered, or it would get none.
        d.ubo_index = sh->descs.num;
        qv_array_append(sh, sh->descs, d.ubo_desc);
    }

    // Bindings count up from 0 within each namespace.
    int next_binding[QV_DESC_TYPE_COUNT] = {};
    for (const qv_shader_desc &sd : sh->descs) {
        // Types that share a namespace share a counter. Texture, buffer, texture get 0, 1, 2 in
        // one namespace, but 0, 0, 1 where buffers are counted apart.
        const int ns = qv_desc_namespace(gpu, sd.desc.type);
        qv_array_append(dp, d.descs, qv_desc{ sd.desc.name, sd.desc.type, next_binding[ns]++, sd.desc.access });
    }
    d.params.descriptors = d.descs.elem;
    d.params.num_descriptors = d.descs.num;

    // A new pass: its text, its program hash and its program.
    qv_str_builder *decls = dp->tmp[QV_DISPATCH_TMP_GLSL];
    qv_str_builder *vert = dp->tmp[QV_DISPATCH_TMP_VERT];
    qv_str_builder *vert_main = dp->tmp[QV_DISPATCH_TMP_VERT_MAIN];
    qv_str_builder *head = dp->tmp[QV_DISPATCH_TMP_MAIN];
    // Needs the placement and the bindings from above, and is therefore the first point at which
    // the text can be recorded.
    emit_declarations(dp, sh, compute);
    if (compute) {
        qv_str_builder_printf(head, "layout (local_size_x = %d, local_size_y = %d) in;\n",
                              sh->group_size[0], sh->group_size[1]);
    } else {
        record_raster_parts(dp, sh, vert_pos_idx, proj, offset);
    }
    const qv_str decl_text = qv_str_builder_exec(decls);
    if (compute) {
        d.params.glsl_shader = produce_text(dp, &dp->tmp_texts[0], decl_text, head, text, nullptr,
                                            "%s();\n", sh->name);
    } else {
        // The two stages use separate buffers because both texts must stay readable until
        // qv_pass_create below. The vertex text is hashed before the fragment text, and changing
        // that order would change the program hashes.
        d.params.vertex_shader = produce_text(dp, &dp->tmp_texts[1], decl_text, vert, nullptr,
                                              vert_main, nullptr, nullptr);
        prog_hash = qv_hash_combine(prog_hash, qv_hash_bytes(dp->tmp_texts[1].buf, dp->tmp_texts[1].len));
        d.params.glsl_shader = produce_text(dp, &dp->tmp_texts[0], decl_text, head, text, nullptr,
                                            "out_color = %s();\n", sh->name);
    }
    prog_hash = qv_hash_combine(prog_hash, qv_hash_bytes(dp->tmp_texts[0].buf, dp->tmp_texts[0].len));
    d.signature = sig;
    d.prog_hash = prog_hash;

    // A loaded program leaves the list, but its bytes live until the
    // backend has read them.
    uint8_t *cached = nullptr;
    for (int i = 0; i < dp->cached_passes.num; i++) {
        const qv_cached_pass &cp = dp->cached_passes[i];
        if (cp.hash != prog_hash)
            continue;
        QV_DEBUG(dp->log, "Re-using cached program with hash 0x%llx", (unsigned long long) prog_hash);
        // The pointer and size are copied out before the entry is removed, since `cp` refers to a
        // slot of the list. The loop ends right after, so the shifted indices do no harm.
        cached = cp.data;
        d.params.cached_program = cp.data;
        d.params.cached_program_len = cp.size;
        qv_array_remove_at(dp->cached_passes, i);
        break;
    }

    qv_dispatch_pass *pass = commit_draft(dp);
    pass->pass = qv_pass_create(gpu, &d.params);
    // The program has been read by now. The draft outlives this call, so its pointer is cleared to
    // keep it from referring to freed memory.
    qv_free(cached);
    d.params.cached_program = nullptr;
    d.params.cached_program_len = 0;
    // This does not end the function: the pass is still added to the list, with a null pass->pass.
    // Later lookups find that entry instead of trying the creation again, so callers have to look
    // at pass->pass.
    if (!pass->pass)
        QV_ERR(dp->log, "Failed creating render pass for dispatch");

    qv_pass_run_params &rp = pass->run_params;
    // The run parameters point at the pass's own arrays, so constants refreshed by a later lookup
    // are seen without setting these up again.
    rp.pass = pass->pass;
    rp.constant_data = pass->constant_data;
    rp.desc_bindings = pass->desc_bindings;
    rp.push_constants = pass->push_constants;

    if (pass->ubo_size && pass->pass) {
        qv_buf_params bp = {};
        bp.size = pass->ubo_size;
        bp.host_writable = true;
        bp.uniform = true;
        bp.debug_tag = "../src/src/dispatch:955";
        pass->ubo = qv_buf_create(gpu, &bp);
        if (!pass->ubo) {
            QV_ERR(dp->log, "Failed creating uniform buffer for dispatch");
            // The pass is not in the list yet, so destroying it here leaves no stale entry behind.
            qv_dispatch_pass_destroy(dp, &pass);
            return nullptr;
        }
        // The descriptor was appended before its buffer existed, so the shader's copy gets the
        // object now.
        sh->descs[pass->ubo_index].binding.object = pass->ubo;
    }

    if (!compute && !vparams) {
        // Matches the triangle strip chosen above when the caller gives no vertex parameters: four
        // corners, so a stride of 24 needs 96 bytes.
        rp.vertex_count = 4;
        pass->vertex_data = (uint8_t *) qv_zalloc(pass, qv_alloc_mul(4, d.params.vertex_stride));
        rp.vertex_data = pass->vertex_data;
    }

    pass->timer = qv_timer_create(gpu);
    // The pass joins the list last, after every step that can return null, so a lookup never finds
    // one that was abandoned halfway.
    qv_array_append(dp, dp->passes, pass);
    return pass;
}
