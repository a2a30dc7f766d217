// The shader builder: lifecycle of shaders and infos, identifiers, the data
// arena, the adders, step texts, shader objects and finalisation.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>

#include "shaders.h"

namespace {

constexpr int min_glsl_version = 130;

// The 8-bit id with its bit order reversed, in the upper byte.
uint16_t prefix_of(uint8_t id)
{
    // Id 1 gives 0x8000, id 2 gives 0x4000 and id 3 gives 0xC000. Small ids thus leave the most
    // low bits to the identifier counter: id 1 has room below 0x8000, id 255 only below 0x100.
    unsigned rev = 0;
    for (int i = 0; i < 8; i++) {
        if (id & (1u << i))
            rev |= 0x80u >> i;
    }
    return (uint16_t) (rev << 8);
}

// The info has no parent because it may outlive its shader when the host keeps a reference. It
// starts with one reference, owned by the shader.
qv_shader_info_internal *info_alloc(const qv_shader_params *params)
{
    void *mem = qv_zalloc(nullptr, sizeof(qv_shader_info_internal));
    // The fields include an atomic, so the object is constructed in place rather than left as
    // zeroed memory.
    auto *info = new (mem) qv_shader_info_internal{};
    info->step_texts = qv_text_block_new(info);
    info->rc.store(1, std::memory_order_relaxed);
    if (params)
        info->params = *params;
    return info;
}

// Back to a fresh info, keeping the allocations.
void info_wipe(qv_shader_info_internal *info)
{
    // Allowed only for the sole holder, as the texts that another holder could be reading
    // disappear here.
    info->params = qv_shader_params{};
    info->steps = nullptr;
    info->num_steps = 0;
    info->description = nullptr;
    // The step list points into these blocks, so it has to be emptied in the same call.
    qv_free_children(info->step_texts);
    qv_text_block_empty(info->step_texts);
    info->desc.len = 0;
    info->list.num = 0;
    info->rc.store(1, std::memory_order_relaxed);
}

size_t round_up(size_t x, size_t align)
{
    // Works for alignments that are not powers of two: 13 at alignment 12 becomes 24. Alignments
    // of 0 and 1 change nothing.
    return align > 1 ? (x + align - 1) / align * align : x;
}

// Copies a value into the data arena at the used length rounded up to
// `align`. A full arena moves under `tmp`, so that earlier pointers stay
// valid, and a new one twice the value's size (at least 256 bytes, and at
// least twice the full one, so that the arena kept across resets soon holds
// a whole shader's values) follows.
void *arena_push(qv_shader sh, const void *src, size_t size, size_t align)
{
    // An empty value has no storage, and its source may then be null.
    if (!size)
        return nullptr;
    assert(src);

    size_t offset = round_up(sh->data_used, align);
    const size_t capacity = qv_alloc_size(sh->data);
    // With 20 bytes used, a value of 8 at alignment 8 lands at offset 24 and leaves 32 used. The
    // space is compared by subtraction so that offset plus size cannot wrap.
    if (!sh->data || offset > capacity || size > capacity - offset) {
        qv_steal(sh->tmp, sh->data);
        // A value of 16 bytes that no longer fits a 256-byte arena opens one of 512. The
        // multiplications go through the checked helper, so a huge size does not wrap to a small
        // block.
        const size_t grown = std::max(qv_alloc_mul(size, 2), qv_alloc_mul(capacity, 2));
        sh->data = (uint8_t *) qv_alloc(sh, std::max(grown, (size_t) 256));
        offset = 0;
    }

    memcpy(sh->data + offset, src, size);
    sh->data_used = offset + size;
    return sh->data + offset;
}

// Only these two types carry a member list, and one object may be bound through just one of them
// per shader.
bool is_buffer_desc(qv_desc_type type)
{
    return type == QV_DESC_UNIFORM_BUFFER || type == QV_DESC_STORAGE_BUFFER;
}

} // namespace

// ---------------------------------------------------------------------------
// Lifecycle

qv_shader qv_shader_alloc(qv_log log, const qv_shader_params *params)
{
    // A version of 0 means unspecified and passes; qv_shader_glsl_version picks one later.
    if (params && params->glsl.version && params->glsl.version < min_glsl_version) {
        QV_ERR(log, "Requested GLSL version %d too low (required: %d)", params->glsl.version,
               min_glsl_version);
        return nullptr;
    }

    qv_shader_t *sh = qv_znew<qv_shader_t>(nullptr);
    sh->log = log;
    // The text blocks and builders are children of the shader and go with it. The info is not,
    // since the host may keep it.
    sh->tmp = qv_text_block_new(sh);
    sh->info = info_alloc(params);
    sh->prelude = qv_str_builder_alloc(sh);
    sh->header = qv_str_builder_alloc(sh);
    sh->body = qv_str_builder_alloc(sh);
    sh->footer = qv_str_builder_alloc(sh);
    sh->is_mutable = true;
    // The prefix must be in place before the first identifier is made, because the name is built
    // from it.
    sh->prefix = prefix_of(sh->info->params.id);
    sh->name = qv_shader_new_ident(sh, "main");
    return sh;
}

void qv_shader_release_objs(qv_shader sh)
{
    // The shader's identifiers and the memory taken over from full arenas and merged shaders live
    // here. Names and records that point into it are dead afterwards, so this suits only a shader
    // about to be reset or freed.
    qv_free_children(sh->tmp);
    qv_text_block_empty(sh->tmp);
    // Drops one reference per entry; the object itself survives while the caller's handle holds
    // another.
    for (qv_shader_obj &obj : sh->obj)
        qv_shader_obj_destroy(&obj);
    sh->obj.num = 0;
}

// Makes the shader as good as new but keeps its larger allocations for the next use. Earlier
// results, names and identifiers become invalid, and the new name is returned.
const char *qv_shader_reset(qv_shader sh, const qv_shader_params *params)
{
    if (!sh)
        return nullptr;
    // Comes first because the lists emptied below still say which objects to release.
    qv_shader_release_objs(sh);

    // The host may still hold the old info (from the dispatcher's callback):
    // then it stays as it is and the shader takes a new one.
    if (sh->info->rc.fetch_sub(1, std::memory_order_acq_rel) == 1)
        info_wipe(sh->info);
    else
        sh->info = info_alloc(nullptr);
    if (params)
        sh->info->params = *params;

    // Resetting the length keeps the arena, so similar shaders soon stop allocating.
    sh->data_used = 0;
    qv_str_builder_reset(sh->prelude);
    qv_str_builder_reset(sh->header);
    qv_str_builder_reset(sh->body);
    qv_str_builder_reset(sh->footer);
    sh->vas.num = 0;
    sh->vars.num = 0;
    sh->descs.num = 0;
    sh->consts.num = 0;

    sh->failed = false;
    sh->is_mutable = true;
    sh->input = QV_SHADER_SIG_NONE;
    sh->output = QV_SHADER_SIG_NONE;
    sh->output_w = sh->output_h = 0;
    sh->transpose = false;
    sh->type = SH_UNDECIDED;
    sh->flexible_work_groups = false;
    sh->group_size[0] = sh->group_size[1] = 0;
    sh->shmem = 0;
    sh->sampler_type = QV_SAMPLER_NORMAL;
    sh->sampler_prefix = 0;
    // Restarting the counter repeats earlier identifiers, which is fine because the old text has
    // been discarded.
    sh->counter = 0;
    sh->result = qv_shader_result{};
    // Done after the new parameters are stored, since the id may have changed.
    sh->prefix = prefix_of(sh->info->params.id);
    sh->name = qv_shader_new_ident(sh, "main");
    return sh->name;
}

void qv_shader_free(qv_shader *psh)
{
    if (!psh || !*psh)
        return;
    // The info is dereferenced rather than freed, so a host that took its own reference can still
    // read it.
    qv_shader sh = *psh;
    qv_shader_release_objs(sh);
    qv_shader_info info = sh->info;
    qv_shader_info_deref(&info);
    qv_free(sh);
    *psh = nullptr;
}

bool qv_shader_is_failed(qv_shader sh)
{
    // A missing shader cannot be dispatched either.
    return !sh || sh->failed;
}

bool qv_shader_is_compute(qv_shader sh)
{
    // Until a compute request succeeds the type is undecided, which reports false here.
    return sh && sh->type == SH_COMPUTE;
}

bool qv_shader_output_size(qv_shader sh, int *w, int *h)
{
    // Both axes must be known; otherwise the outputs are left untouched.
    if (!sh || !sh->output_w || !sh->output_h)
        return false;
    // A transposed 1280x720 shader reports 720x1280, the size as it appears in the target.
    const int ow = sh->transpose ? sh->output_h : sh->output_w;
    const int oh = sh->transpose ? sh->output_w : sh->output_h;
    if (w)
        *w = ow;
    if (h)
        *h = oh;
    return true;
}

// Follows the same order as the compute check, explicit version and then GPU, but ends with the
// minimum version instead of null.
qv_glsl_version qv_shader_glsl_version(qv_shader sh)
{
    const qv_shader_params &params = sh->info->params;
    if (params.glsl.version)
        return params.glsl;
    if (params.gpu)
        return params.gpu->glsl;
    qv_glsl_version glsl = {};
    glsl.version = min_glsl_version;
    return glsl;
}

qv_shader_info qv_shader_info_ref(qv_shader_info info)
{
    // Relaxed order is enough for taking a reference, as the caller already holds one that keeps
    // the info alive.
    if (info)
        qv_shader_info_internal_of(info)->rc.fetch_add(1, std::memory_order_relaxed);
    return info;
}

void qv_shader_info_deref(qv_shader_info *pinfo)
{
    if (!pinfo || !*pinfo)
        return;
    qv_shader_info_internal *info = qv_shader_info_internal_of(*pinfo);
    // The holder that sees 1 is the last. The acquire and release order makes the other holders'
    // writes visible before the memory goes.
    if (info->rc.fetch_sub(1, std::memory_order_acq_rel) == 1)
        qv_free(info);
    *pinfo = nullptr;
}

// Builds the result once and hands out the same one on later calls. A failed shader gives null,
// even when the failure came after the first success.
const qv_shader_result *qv_shader_finalize(qv_shader sh)
{
    if (sh->failed)
        return nullptr;
    if (sh->result.glsl)
        return &sh->result;

    qv_str_builder *text = qv_shader_finalize_text(sh);
    if (!text)
        return nullptr;

    const qv_shader_info_internal *info = sh->info;
    // The result borrows the shader's arrays, text and name, so it is valid until the shader is
    // reset or freed. That is sound because the shader is immutable by now and the arrays stop
    // growing.
    qv_shader_result &res = sh->result;
    // No reference is taken here; a caller that keeps the info longer needs qv_shader_info_ref.
    res.info = info;
    res.glsl = (const char *) qv_str_builder_exec(text).buf;
    res.name = sh->name;
    res.input = sh->input;
    res.output = sh->output;
    res.compute_group_size[0] = sh->group_size[0];
    res.compute_group_size[1] = sh->group_size[1];
    res.compute_shmem = sh->shmem;
    res.vertex_attribs = sh->vas.elem;
    res.num_vertex_attribs = sh->vas.num;
    res.variables = sh->vars.elem;
    res.num_variables = sh->vars.num;
    res.descriptors = sh->descs.elem;
    res.num_descriptors = sh->descs.num;
    res.constants = sh->consts.elem;
    res.num_constants = sh->consts.num;
    res.params = info->params;
    res.steps = info->steps;
    res.num_steps = info->num_steps;
    res.description = info->description;
    return &res;
}

// ---------------------------------------------------------------------------
// Identifiers

void qv_shader_ident_into(qv_shader sh, const char *base, char *buf, size_t size)
{
    assert(base);
    const size_t base_len = strlen(base);
    // Seven bytes cover two underscores, up to four hexadecimal digits and the terminating zero.
    assert(size >= base_len + 7);

    // The counter must stay below the lowest bit of the prefix; without a
    // prefix it has all 16 bits.
    const uint32_t limit = sh->prefix ? (uint32_t) (sh->prefix & -sh->prefix) : 0x10000u;
    // The count starts at 1, so the bare prefix is never a regular identifier. Id 3 has the prefix
    // 0xC000 and the limit 0x4000, which keeps the two bit ranges apart.
    const uint32_t next = (uint32_t) sh->counter + 1;
    unsigned value = sh->prefix;
    if (next < limit) {
        sh->counter = (uint16_t) next;
        value = (uint16_t) (sh->prefix | next);
    } else {
        // Refusing is safer than a name that collides with an earlier one:
        // the shader fails, so its text is never compiled.
        if (!sh->failed)
            QV_ERR(sh->log, "Failed adding identifier '%s': the shader ran out of identifiers!",
                   base);
        sh->failed = true;
    }

    // "_%hx_%s": lowercase hexadecimal without leading zeros.
    char digits[4];
    int n = 0;
    // The digits come out lowest first and are written back in reverse. For id 1 the first name is
    // "_8001_main", for id 0 it is "_1_main".
    do {
        digits[n++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value);
    char *p = buf;
    *p++ = '_';
    while (n)
        *p++ = digits[--n];
    *p++ = '_';
    // The extra byte copies the terminating zero.
    memcpy(p, base, base_len + 1);
}

// The name lives in the shader's temporaries, so it needs no freeing and lasts until the shader is
// reset or freed.
const char *qv_shader_new_ident(qv_shader sh, const char *base)
{
    const size_t size = strlen(base) + 7;
    char *ident = qv_text_block_push(sh, &sh->tmp, size);
    qv_shader_ident_into(sh, base, ident, size);
    return ident;
}

// ---------------------------------------------------------------------------
// Variables

const char *qv_shader_add_var(qv_shader sh, qv_shader_var sv)
{
    assert(sv.var.name);
    const qv_var_layout layout = qv_var_host_layout(0, &sv.var);
    // The value is copied before the call returns, which lets callers pass the address of a local.
    // The layout's stride serves as the alignment.
    sv.data = arena_push(sh, sv.data, layout.size, layout.stride);
    // From here on, stage text must use the returned name, as the base name does not appear in the
    // declaration.
    sv.var.name = qv_shader_new_ident(sh, sv.var.name);
    qv_array_append(sh, sh->vars, sv);
    return sv.var.name;
}

const char *qv_shader_add_var_int(qv_shader sh, const char *base, int value, bool dynamic)
{
    // The address of the parameter is good enough, because qv_shader_add_var copies the value.
    return qv_shader_add_var(sh, qv_shader_var{ qv_var_int(base), &value, dynamic });
}

const char *qv_shader_add_var_uint(qv_shader sh, const char *base, unsigned value, bool dynamic)
{
    return qv_shader_add_var(sh, qv_shader_var{ qv_var_uint(base), &value, dynamic });
}

const char *qv_shader_add_var_float(qv_shader sh, const char *base, float value, bool dynamic)
{
    return qv_shader_add_var(sh, qv_shader_var{ qv_var_float(base), &value, dynamic });
}

const char *qv_shader_add_var_mat3(qv_shader sh, const char *base, const qv_matrix3x3 *mat)
{
    float cols[9];
    for (int c = 0; c < 3; c++) {
        for (int r = 0; r < 3; r++)
            cols[c * 3 + r] = mat->m[r][c];
    }
    return qv_shader_add_var(sh, qv_shader_var{ qv_var_mat3(base), cols, false });
}

// ---------------------------------------------------------------------------
// Descriptors

const char *qv_shader_add_desc(qv_shader sh, qv_shader_desc sd)
{
    assert(sd.desc.name);
    switch (sd.desc.type) {
    case QV_DESC_SAMPLED_TEXTURE:
    case QV_DESC_STORAGE_IMAGE:
    case QV_DESC_UNIFORM_TEXEL_BUFFER:
    case QV_DESC_STORAGE_TEXEL_BUFFER:
        assert(!sd.num_buffer_vars && "buffer members on a non-buffer descriptor");
        break;

    case QV_DESC_UNIFORM_BUFFER:
    case QV_DESC_STORAGE_BUFFER: {
        // Two views of one buffer in the same shader are treated as a caller's mistake.
        for (const qv_shader_desc &other : sh->descs) {
            assert(!(sd.binding.object && is_buffer_desc(other.desc.type) &&
                     other.binding.object == sd.binding.object) &&
                   "two buffer descriptors on one object");
            (void) other;
        }
        if (!sd.num_buffer_vars)
            break;

        // Stage text names the members by their plain names; defines map
        // them to the fresh identifiers.
        auto *members = (qv_buffer_var *) arena_push(
            sh, sd.buffer_vars, qv_alloc_mul((size_t) sd.num_buffer_vars, sizeof(qv_buffer_var)), 8);
        for (int i = 0; i < sd.num_buffer_vars; i++) {
            const char *plain = members[i].var.name;
            members[i].var.name = qv_shader_new_ident(sh, plain);
            // The defines go into the prelude, ahead of the text that uses the plain names. A
            // member `foo` yields a line such as "#define foo _8003_foo".
            qv_str_builder_printf(sh->prelude, "#define %s %s\n", plain, members[i].var.name);
        }
        sd.buffer_vars = members;
        break;
    }

    default:
        assert(!"descriptor type outside the table");
    }

    sd.desc.name = qv_shader_new_ident(sh, sd.desc.name);
    // The record is stored last, when its name and member list point to memory of the shader.
    qv_array_append(sh, sh->descs, sd);
    return sd.desc.name;
}

bool qv_buffer_var_append(void *parent, qv_gpu gpu, qv_shader_desc *desc,
                          qv_var_layout *out_layout, qv_var var)
{
    // A new member starts its search for an offset at the end of the last one.
    const size_t offset = qv_buffer_desc_size(desc);
    qv_var_layout layout = {};
    size_t limit = SIZE_MAX; // without a GPU nothing is known to limit it
    switch (desc->desc.type) {
    case QV_DESC_UNIFORM_BUFFER:
        // Under std140 a float at offset 0 followed by a vec4 puts the vec4 at 16 and ends at 32.
        layout = qv_std140_layout(offset, &var);
        if (gpu)
            limit = gpu->limits.max_ubo_size;
        break;
    case QV_DESC_STORAGE_BUFFER:
        layout = qv_std430_layout(offset, &var);
        if (gpu)
            limit = gpu->limits.max_ssbo_size;
        break;
    default:
        assert(!"buffer members on a non-buffer descriptor");
        return false;
    }

    // A member that does not fit leaves the descriptor and `out_layout` unchanged, so the caller
    // can try another place for the value. The subtraction avoids a wrapped sum.
    if (layout.offset > limit || layout.size > limit - layout.offset)
        return false;

    if (out_layout)
        *out_layout = layout;
    // A temporary array view over the descriptor's list. Appending may move the storage, so both
    // fields are written back.
    qv_array<qv_buffer_var> members = { desc->buffer_vars, desc->num_buffer_vars };
    qv_array_append(parent, members, qv_buffer_var{ var, layout });
    desc->buffer_vars = members.elem;
    desc->num_buffer_vars = members.num;
    return true;
}

size_t qv_buffer_desc_size(const qv_shader_desc *desc)
{
    if (!desc->num_buffer_vars)
        return 0;
    // The last member marks the end because members are appended at rising offsets. Padding after
    // it is not included.
    const qv_var_layout &last = desc->buffer_vars[desc->num_buffer_vars - 1].layout;
    return last.offset + last.size;
}

// ---------------------------------------------------------------------------
// Constants

const char *qv_shader_add_const(qv_shader sh, qv_shader_const sc)
{
    assert(sc.name && sc.data);
    const qv_shader_params &params = sh->info->params;
    // A constant that may change often becomes a variable, so a new value does not need a new
    // shader text. Values needed at compile time, such as array sizes, cannot take this way.
    if (params.dynamic_constants && !sc.compile_time) {
        qv_var var = { sc.name, sc.type, 1, 1, 1 };
        return qv_shader_add_var(sh, qv_shader_var{ var, sc.data, false });
    }

    const char *name = qv_shader_new_ident(sh, sc.name);
    qv_gpu gpu = params.gpu;
    // Without support for specialisation constants of the needed kind, the value is written into
    // the text, so a different value then means a different shader.
    if (!gpu || !gpu->limits.max_constants ||
        (sc.compile_time && !gpu->limits.compile_time_constants)) {
        // The value becomes a literal of the text.
        switch (sc.type) {
        case QV_VAR_SINT: {
            int v;
            // The data is untyped, so it is copied rather than read through a cast pointer.
            memcpy(&v, sc.data, sizeof(v));
            qv_str_builder_printf(sh->header, "const int %s = %d; \n", name, v);
            break;
        }
        case QV_VAR_UINT: {
            unsigned v;
            memcpy(&v, sc.data, sizeof(v));
            qv_str_builder_printf(sh->header, "const uint %s = %uu; \n", name, v);
            break;
        }
        case QV_VAR_FLOAT: {
            float v;
            memcpy(&v, sc.data, sizeof(v));
            qv_str_builder_printf(sh->header, "const float %s = %f; \n", name, (double) v);
            break;
        }
        default:
            assert(!"constant of no scalar type");
        }
        return name;
    }

    const size_t size = qv_var_type_size(sc.type);
    // A scalar's size is also its alignment.
    sc.data = arena_push(sh, sc.data, size, size);
    sc.name = name;
    qv_array_append(sh, sh->consts, sc);
    return name;
}

const char *qv_shader_add_const_int(qv_shader sh, const char *base, int value)
{
    return qv_shader_add_const(sh, qv_shader_const{ QV_VAR_SINT, base, &value, false });
}

const char *qv_shader_add_const_uint(qv_shader sh, const char *base, unsigned value)
{
    return qv_shader_add_const(sh, qv_shader_const{ QV_VAR_UINT, base, &value, false });
}

const char *qv_shader_add_const_float(qv_shader sh, const char *base, float value)
{
    return qv_shader_add_const(sh, qv_shader_const{ QV_VAR_FLOAT, base, &value, false });
}

// ---------------------------------------------------------------------------
// Vertex attributes and textures

const char *qv_shader_add_attr(qv_shader sh, qv_shader_va sva)
{
    assert(sva.attr.name && sva.attr.fmt);
    const size_t size = sva.attr.fmt->texel_size;
    // The four corner values are copied one by one, and the loop changes pointers only in the
    // by-value parameter. Each must point to at least one texel of the format.
    for (const void *&corner : sva.data)
        corner = arena_push(sh, corner, size, size);
    sva.attr.name = qv_shader_new_ident(sh, sva.attr.name);
    qv_array_append(sh, sh->vas, sva);
    return sva.attr.name;
}

const char *qv_shader_add_attr_vec2(qv_shader sh, const char *base, const qv_rect2df *rc)
{
    qv_gpu gpu = sh->info->params.gpu;
    // A vertex format can come only from a GPU, so without one the shader fails here.
    if (!gpu) {
        QV_ERR(sh->log, "Failed adding vertex attr '%s': No GPU available!", base);
        sh->failed = true;
        return nullptr;
    }

    qv_fmt fmt = qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2);
    if (!fmt) {
        QV_ERR(sh->log, "Failed adding vertex attr '%s': no vertex fmt!", base);
        sh->failed = true;
        return nullptr;
    }

    // The order is a triangle strip: the two corners at y0, then the two at y1. A flipped rect
    // needs no special care, since its coordinates are used as given.
    const float corners[4][2] = {
        { rc->x0, rc->y0 },
        { rc->x1, rc->y0 },
        { rc->x0, rc->y1 },
        { rc->x1, rc->y1 },
    };
    qv_shader_va va = {};
    va.attr.name = base;
    va.attr.fmt = fmt;
    for (int i = 0; i < 4; i++)
        va.data[i] = corners[i];
    return qv_shader_add_attr(sh, va);
}

const char *qv_shader_bind_tex(qv_shader sh, qv_tex tex, qv_tex_address_mode address_mode,
                               qv_tex_sample_mode sample_mode, const char *base,
                               const qv_rect2df *rect, const char **out_coord,
                               const char **out_pt)
{
    if (!tex) {
        QV_ERR(sh->log, "Failed binding texture '%s': no texture!", base);
        sh->failed = true;
        return nullptr;
    }
    // A 2D texture has a height and no depth; 1D and 3D textures are refused.
    if (!tex->params.h || tex->params.d) {
        QV_ERR(sh->log, "Failed binding texture '%s': not a 2D texture!", base);
        sh->failed = true;
        return nullptr;
    }
    if (!tex->params.sampleable) {
        QV_ERR(sh->log, "Failed binding texture '%s': texture not sampleable!", base);
        sh->failed = true;
        return nullptr;
    }

    qv_shader_desc sd = {};
    sd.desc.name = base;
    sd.desc.type = QV_DESC_SAMPLED_TEXTURE;
    sd.binding.object = tex;
    sd.binding.address_mode = address_mode;
    sd.binding.sample_mode = sample_mode;
    const char *name = qv_shader_add_desc(sh, sd);

    float sx = 1.0f, sy = 1.0f;
    // Rectangle samplers take coordinates in texels, the others in 0 to 1. With a width of 1920, a
    // rect from 960 to 1920 becomes 0.5 to 1.0.
    if (tex->sampler_type != QV_SAMPLER_RECT) {
        sx = 1.0f / (float) tex->params.w;
        sy = 1.0f / (float) tex->params.h;
    }

    if (out_coord) {
        // Without a rect the whole texture is covered. The scaling works on a copy, so the
        // caller's rect keeps its texel units.
        qv_rect2df rc = { 0.0f, 0.0f, (float) tex->params.w, (float) tex->params.h };
        if (rect)
            rc = *rect;
        rc.x0 *= sx;
        rc.x1 *= sx;
        rc.y0 *= sy;
        rc.y1 *= sy;
        *out_coord = qv_shader_add_attr_vec2(sh, "tex_coord", &rc);
    }

    // The size of one texel in the same units as the coordinates, for stages that step to
    // neighbouring texels.
    if (out_pt) {
        const float pt[2] = { sx, sy };
        *out_pt = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("tex_pt"), pt, false });
    }

    // The name is returned even if the attribute failed; the shader is then marked failed and the
    // coordinate is null.
    return name;
}

// ---------------------------------------------------------------------------
// Steps

void qv_shader_add_step(qv_shader sh, const char *text)
{
    // Keeps the pointer without copying, so the text must outlive the info, as a string literal
    // does. Repeated steps with the same pointer are counted together in the description.
    qv_array_append(sh->info, sh->info->list, text);
}

void qv_shader_add_stepf(qv_shader sh, const char *fmt, ...)
{
    qv_shader_info_internal *info = sh->info;
    va_list ap, copy;
    va_start(ap, fmt);
    // Measuring the length uses up an argument list, so it works on a copy and leaves the first
    // for the real formatting.
    va_copy(copy, ap);
    const int len = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    const char *text = ""; // a formatting error gives an empty step text
    if (len >= 0) {
        // Each call gets new memory, so equal formatted texts have different addresses and the
        // description lists them one by one.
        char *buf = qv_text_block_push(info, &info->step_texts, (size_t) len + 1);
        vsnprintf(buf, (size_t) len + 1, fmt, ap);
        text = buf;
    }
    va_end(ap);
    qv_array_append(info, info->list, text);
}

// ---------------------------------------------------------------------------
// Shader objects

void *qv_shader_obj_get(qv_shader sh, qv_shader_obj *pobj, qv_shader_obj_type type, size_t size,
                        void (*destroy)(qv_gpu gpu, void *priv))
{
    // Without a handle there is nowhere to keep state between frames. This is not an error, and
    // the caller has to manage without it.
    if (!pobj)
        return nullptr;

    qv_gpu gpu = sh->info->params.gpu;
    qv_shader_obj obj = *pobj;
    if (obj) {
        // An object holds resources of one GPU and private data of one type, so both must match
        // before `priv` is handed out.
        if (obj->gpu != gpu) {
            QV_ERR(sh->log, "Passed qv_shader_obj belongs to different GPU!");
            sh->failed = true;
            return nullptr;
        }
        if (obj->type != type) {
            QV_ERR(sh->log, "Passed qv_shader_obj of wrong type! Shader objects must always be "
                            "used with the same type of shader.");
            sh->failed = true;
            return nullptr;
        }
    } else {
        void *mem = qv_zalloc(nullptr, sizeof(qv_shader_obj_t));
        obj = new (mem) qv_shader_obj_t{};
        obj->type = type;
        // This first reference belongs to the caller's handle. With the one added below, a new
        // object leaves this function with a count of 2.
        obj->rc.store(1, std::memory_order_relaxed);
        obj->gpu = gpu;
        obj->destroy = destroy;
        // The private data starts zeroed, which lets the caller recognise the first use. `size`
        // and `destroy` matter only at creation.
        obj->priv = qv_zalloc(obj, size);
        *pobj = obj;
    }

    // The shader's reference is separate from the caller's handle.
    obj->rc.fetch_add(1, std::memory_order_relaxed);
    // The entry is what qv_shader_release_objs later drops, so the object lives while a shader
    // uses it, even after the caller destroys the handle.
    qv_array_append(sh, sh->obj, obj);
    return obj->priv;
}

void qv_shader_obj_destroy(qv_shader_obj *pobj)
{
    if (!pobj || !*pobj)
        return;
    // The handle is cleared whether or not this was the last reference, so the caller cannot use
    // it again.
    qv_shader_obj obj = *pobj;
    *pobj = nullptr;
    if (obj->rc.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // Runs before the object is freed because `priv` is its child and would be gone afterwards.
    if (obj->destroy)
        obj->destroy(obj->gpu, obj->priv);
    qv_free(obj);
}
