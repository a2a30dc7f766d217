// Front-end calls for passes: descriptor namespaces, pass creation with its
// checks and source logging, and the checks of one pass run.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "gpu.h"

// Descriptors whose types share a namespace must not share a binding number, which
// check_pass_create enforces with this value. The assert holds backends to indices below
// QV_DESC_TYPE_COUNT.
int qv_desc_namespace(qv_gpu gpu, qv_desc_type type)
{
    const int ns = qv_gpu_impl(gpu).desc_namespace(gpu, type);
    assert(ns >= 0 && ns < QV_DESC_TYPE_COUNT);
    return ns;
}

// ---------------------------------------------------------------------------
// Creation

namespace {

// Backends translate these enumerators through tables of their own, so a
// value from the host outside them never reaches a backend.
constexpr bool known_blend_mode(qv_blend_mode mode)
{
    // A range test works only while these two are the first and last enumerators, so a mode added
    // past the end needs the upper bound moved.
    return mode >= QV_BLEND_ZERO && mode <= QV_BLEND_ONE_MINUS_SRC_ALPHA;
}

// Tells check_pass_create for which descriptors the access field has to hold a valid value. For
// the other types that field is not examined.
constexpr bool is_storage_desc(qv_desc_type type)
{
    return type == QV_DESC_STORAGE_IMAGE || type == QV_DESC_STORAGE_BUFFER ||
           type == QV_DESC_STORAGE_TEXEL_BUFFER;
}

// The raster-only half of check_pass_create. What it accepts is relied on later by check_geometry
// and check_raster_run, which read the vertex type, stride and target format from the pass without
// testing them for null.
bool check_raster(qv_gpu gpu, const qv_pass_params *params)
{
    qv_log log = gpu->log;
    QV_REQUIRE(log, params->vertex_shader);
    QV_REQUIRE(log, params->vertex_type == QV_PRIM_TRIANGLE_LIST || params->vertex_type == QV_PRIM_TRIANGLE_STRIP);
    // A count of zero or less goes with a null array, because the loop over the attributes then
    // never runs.
    QV_REQUIRE(log, params->vertex_attribs || params->num_vertex_attribs <= 0);
    const size_t align = gpu->limits.align_vertex_stride;
    // An alignment of zero means no restriction, and testing it first avoids a modulo by zero.
    // With an alignment of 4, a stride of 20 passes and 18 is refused.
    QV_REQUIRE_AS(log, !align || params->vertex_stride % align == 0,
                  "params->vertex_stride % gpu->limits.align_vertex_stride == 0");

    for (int i = 0; i < params->num_vertex_attribs; i++) {
        const qv_vertex_attrib &va = params->vertex_attribs[i];
        QV_REQUIRE(log, va.name);
        QV_REQUIRE(log, va.fmt);
        QV_REQUIRE(log, va.fmt->caps & QV_FMT_CAP_VERTEX);
        // The attribute has to end inside its own vertex: offset 12 with an 8-byte format fits a
        // stride of 20 but not one of 16.
        QV_REQUIRE_AS(log, qv_fits_sum(va.offset, va.fmt->texel_size, params->vertex_stride),
                      "va.offset + va.fmt->texel_size <= params->vertex_stride");
    }

    QV_REQUIRE(log, params->target_format);
    QV_REQUIRE(log, params->target_format->caps & QV_FMT_CAP_RENDERABLE);
    QV_REQUIRE(log, !params->blend_params || params->target_format->caps & QV_FMT_CAP_BLENDABLE);
    // Blending combines new colours with those already in the target. Without load_target,
    // qv_pass_run_checked invalidates the target before the run, leaving nothing defined to blend
    // with.
    QV_REQUIRE(log, !params->blend_params || params->load_target);
    if (const qv_blend_params *blend = params->blend_params) {
        QV_REQUIRE(log, known_blend_mode(blend->src_rgb));
        QV_REQUIRE(log, known_blend_mode(blend->dst_rgb));
        QV_REQUIRE(log, known_blend_mode(blend->src_alpha));
        QV_REQUIRE(log, known_blend_mode(blend->dst_alpha));
    }
    return true;
}

// Pointers are matched with their counts first, so the loops further down can index the arrays
// without testing them again. The first failed requirement ends the check with false.
bool check_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    qv_log log = gpu->log;
    QV_REQUIRE(log, params->glsl_shader);
    QV_REQUIRE(log, params->variables || params->num_variables <= 0);
    QV_REQUIRE(log, params->descriptors || params->num_descriptors <= 0);
    QV_REQUIRE(log, params->constants || params->num_constants <= 0);

    switch (params->type) {
    case QV_PASS_RASTER:
        if (!check_raster(gpu, params))
            return false;
        break;
    case QV_PASS_COMPUTE:
        QV_REQUIRE(log, gpu->glsl.compute);
        break;
    default: // an enumerator from the host outside the known ones
        QV_REQUIRE_AS(log, false, "params->type == QV_PASS_RASTER || params->type == QV_PASS_COMPUTE");
    }

    // Adds up the scalar components of all variables: an array of 4 with dim_v 3 and dim_m 3
    // counts 3 * 3 * 4 = 36. The capped arithmetic stops a huge dim_a from wrapping round to a
    // small total that would pass the limit.
    size_t num_var_comps = 0;
    for (int i = 0; i < params->num_variables; i++) {
        const qv_var &var = params->variables[i];
        QV_REQUIRE(log, var.name);
        QV_REQUIRE(log, qv_var_glsl_type_name(var));
        // dim_v and dim_m are 1 to 4 once the type has a name.
        const size_t comps = qv_mul_sat((size_t) (var.dim_v * var.dim_m),
                                        (size_t) std::max(var.dim_a, 0));
        num_var_comps = qv_add_sat(num_var_comps, comps);
    }
    QV_REQUIRE(log, num_var_comps <= gpu->limits.max_variable_comps);

    // A negative count becomes zero before the cast. Cast directly, it would turn into a huge
    // unsigned number.
    QV_REQUIRE_AS(log, (size_t) std::max(params->num_constants, 0) <= gpu->limits.max_constants,
                  "params->num_constants <= gpu->limits.max_constants");
    for (int i = 0; i < params->num_constants; i++) {
        // Together with the upper bound below, this restricts constants to the types that
        // log_constants knows how to read.
        QV_REQUIRE(log, params->constants[i].type);
        QV_REQUIRE_AS(log, params->constants[i].type <= QV_VAR_FLOAT,
                      "params->constants[i].type <= QV_VAR_FLOAT");
    }

    for (int i = 0; i < params->num_descriptors; i++) {
        const qv_desc &desc = params->descriptors[i];
        QV_REQUIRE(log, desc.name);
        QV_REQUIRE(log, desc.type > QV_DESC_INVALID && desc.type < QV_DESC_TYPE_COUNT);
        // The access value is tested only where it matters, so descriptors that are not storage
        // may leave it unset.
        if (is_storage_desc(desc.type)) {
            QV_REQUIRE(log, desc.access >= QV_DESC_ACCESS_READWRITE &&
                                desc.access <= QV_DESC_ACCESS_WRITEONLY);
        }
        const int ns = qv_desc_namespace(gpu, desc.type);
        // Starting at i + 1 compares each pair once: three descriptors give 0-1, 0-2 and 1-2.
        // Equal binding numbers are allowed as long as the namespaces differ.
        for (int j = i + 1; j < params->num_descriptors; j++) {
            const qv_desc &other = params->descriptors[j];
            QV_REQUIRE_AS(log, desc.binding != other.binding || ns != qv_desc_namespace(gpu, other.type),
                          "desc.binding != other.binding || namespace != "
                          "qv_desc_namespace(gpu, other.type)");
        }
    }

    QV_REQUIRE(log, params->push_constants_size <= gpu->limits.max_pushc_size);
    // Zero and multiples of 4 are unchanged by the rounding and pass, while a size of 6 rounds to
    // 8 and is refused.
    QV_REQUIRE(log, params->push_constants_size == (((params->push_constants_size) + (4) - 1) & ~((4) - 1)));
    return true;
}

// Also runs after a failed check, so it has to cope with missing shaders and unknown pass types.
// glsl_shader holds the compute shader or the fragment shader, depending on the type.
void log_sources(qv_log log, int level, const qv_pass_params *params)
{
    if (!params->glsl_shader || !qv_log_test(log, level))
        return;

    switch (params->type) {
    case QV_PASS_COMPUTE:
        QV_MSG(log, level, "compute shader source:");
        qv_log_source(log, level, params->glsl_shader);
        break;
    case QV_PASS_RASTER:
        // Without a vertex shader the fragment source is left out as well.
        if (!params->vertex_shader)
            break;
        QV_MSG(log, level, "vertex shader source:");
        qv_log_source(log, level, params->vertex_shader);
        QV_MSG(log, level, "fragment shader source:");
        qv_log_source(log, level, params->glsl_shader);
        break;
    default:
        break;
    }
}

// Runs only once check_pass_create has passed. Each constant lies at its own byte offset in
// constant_data: with offsets 0 and 4, two 32-bit values come from bytes 0 to 3 and 4 to 7.
void log_constants(qv_log log, const qv_pass_params *params)
{
    if (!params->constant_data || !params->num_constants || !qv_log_test(log, QV_LOG_DEBUG))
        return;

    QV_DEBUG(log, "Specialization constant values:");
    const uint8_t *data = static_cast<const uint8_t *>(params->constant_data);
    for (int i = 0; i < params->num_constants; i++) {
        const qv_constant &c = params->constants[i];
        switch (c.type) {
        case QV_VAR_SINT: {
            int32_t v;
            // Copying the bytes, here and in the other cases, puts no alignment demand on the
            // offset, which a cast pointer would.
            memcpy(&v, data + c.offset, sizeof(v));
            QV_DEBUG(log, "  constant_id=%d: %d", c.id, (int) v);
            break;
        }
        case QV_VAR_UINT: {
            uint32_t v;
            memcpy(&v, data + c.offset, sizeof(v));
            QV_DEBUG(log, "  constant_id=%d: %u", c.id, (unsigned) v);
            break;
        }
        case QV_VAR_FLOAT: {
            float v;
            memcpy(&v, data + c.offset, sizeof(v));
            QV_DEBUG(log, "  constant_id=%d: %f", c.id, (double) v);
            break;
        }
        default: // refused by the checks of qv_pass_create
            break;
        }
    }
}

} // namespace

// A refusal by the checks and a failure in the backend both end in the same tail, which logs the
// sources at error level with a stack trace and returns null. At debug level the sources are also
// logged before the backend call, so they are there even if that call never returns.
qv_pass qv_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    qv_log log = gpu->log;
    if (!params) {
        qv_validation_failed(log, "params", QV_SRC_FILE, __LINE__);
        qv_log_stack_trace(log, QV_LOG_ERROR);
        return nullptr;
    }
    qv_pass pass = nullptr;
    if (check_pass_create(gpu, params)) {
        log_sources(log, QV_LOG_DEBUG, params);
        log_constants(log, params);
        pass = qv_gpu_impl(gpu).pass_create(gpu, params);
        if (pass)
            return pass;
    }

    // A broken shader is visible in the log in full.
    log_sources(log, QV_LOG_ERROR, params);
    qv_log_stack_trace(log, QV_LOG_ERROR);
    return nullptr;
}

// Clears the caller's handle after the backend call. A null pointer or an already empty handle is
// ignored.
void qv_pass_destroy(qv_gpu gpu, qv_pass *pass)
{
    if (!pass || !*pass)
        return;
    qv_gpu_impl(gpu).pass_destroy(gpu, *pass);
    *pass = nullptr;
}

// ---------------------------------------------------------------------------
// Runs

namespace {

// The object carries no type of its own. desc.type alone decides whether it is cast to a texture
// or a buffer, so the caller must bind the right kind; a wrong one cannot be detected here.
bool check_desc_binding(qv_gpu gpu, const qv_desc &desc, const qv_desc_binding &db)
{
    qv_log log = gpu->log;
    QV_REQUIRE(log, db.object);

    switch (desc.type) {
    case QV_DESC_SAMPLED_TEXTURE: {
        qv_tex tex = static_cast<qv_tex>(db.object);
        qv_fmt fmt = tex->params.format;
        QV_REQUIRE(log, tex->params.sampleable);
        QV_REQUIRE(log, db.sample_mode == QV_TEX_SAMPLE_NEAREST || db.sample_mode == QV_TEX_SAMPLE_LINEAR);
        QV_REQUIRE(log, db.address_mode >= QV_TEX_ADDRESS_CLAMP && db.address_mode <= QV_TEX_ADDRESS_MIRROR);
        // Linear sampling needs a format that supports filtering, whereas nearest sampling works
        // without that capability.
        QV_REQUIRE(log, db.sample_mode != QV_TEX_SAMPLE_LINEAR || (fmt->caps & QV_FMT_CAP_LINEAR));
        return true;
    }
    case QV_DESC_STORAGE_IMAGE: {
        qv_tex tex = static_cast<qv_tex>(db.object);
        qv_fmt fmt = tex->params.format;
        QV_REQUIRE(log, tex->params.storable);
        // Only read-write access needs the extra format capability. Read-only and write-only
        // storage images pass with storable alone.
        QV_REQUIRE(log, desc.access != QV_DESC_ACCESS_READWRITE || (fmt->caps & QV_FMT_CAP_READWRITE));
        return true;
    }
    case QV_DESC_UNIFORM_BUFFER: {
        qv_buf buf = static_cast<qv_buf>(db.object);
        QV_REQUIRE(log, buf->params.uniform);
        return true;
    }
    case QV_DESC_STORAGE_BUFFER: {
        qv_buf buf = static_cast<qv_buf>(db.object);
        QV_REQUIRE(log, buf->params.storable);
        return true;
    }
    case QV_DESC_UNIFORM_TEXEL_BUFFER: {
        qv_buf buf = static_cast<qv_buf>(db.object);
        // A texel buffer is read through a format, so unlike a plain uniform buffer it must have
        // been created with one.
        QV_REQUIRE(log, buf->params.uniform && buf->params.format);
        return true;
    }
    case QV_DESC_STORAGE_TEXEL_BUFFER: {
        qv_buf buf = static_cast<qv_buf>(db.object);
        QV_REQUIRE(log, buf->params.storable && buf->params.format);
        qv_fmt fmt = buf->params.format;
        QV_REQUIRE(log, desc.access != QV_DESC_ACCESS_READWRITE || (fmt->caps & QV_FMT_CAP_READWRITE));
        return true;
    }
    // These two leave the switch for the failure below, which also catches values outside the
    // enumeration.
    case QV_DESC_INVALID:
    case QV_DESC_TYPE_COUNT:
        break;
    }
    QV_REQUIRE_AS(log, false, "desc.type > QV_DESC_INVALID && desc.type < QV_DESC_TYPE_COUNT");
}

bool check_geometry(qv_gpu gpu, const qv_pass_run_params *params)
{
    qv_log log = gpu->log;
    qv_pass pass = params->pass;

    switch (pass->params.vertex_type) {
    case QV_PRIM_TRIANGLE_LIST:
        // Zero passes this test and is stopped by the next one. Six vertices make two separate
        // triangles, while seven would leave one incomplete.
        QV_REQUIRE(log, params->vertex_count % 3 == 0);
        QV_REQUIRE(log, params->vertex_count >= 3);
        break;
    case QV_PRIM_TRIANGLE_STRIP:
        QV_REQUIRE(log, params->vertex_count >= 3);
        break;
    default:
        QV_REQUIRE_AS(log, false, "pass->params.vertex_type == QV_PRIM_TRIANGLE_LIST || "
                                  "pass->params.vertex_type == QV_PRIM_TRIANGLE_STRIP");
    }

    // The two negations yield booleans, so the exclusive or holds when exactly one vertex source
    // is given. Both and neither are refused.
    QV_REQUIRE(log, !params->vertex_data ^ !params->vertex_buf);
    const size_t count = (size_t) params->vertex_count; // at least 3 here

    if (params->vertex_buf) {
        qv_buf vertex_buf = params->vertex_buf;
        QV_REQUIRE(log, vertex_buf->params.drawable);
        // With indices the vertices read depend on the index values.
        if (!params->index_data && !params->index_buf) {
            // Six vertices with a stride of 20 need 120 bytes, so with a buf_offset of 8 the
            // buffer must hold at least 128.
            const size_t vert_size = qv_mul_sat(count, pass->params.vertex_stride);
            QV_REQUIRE_AS(log, qv_fits_sum(params->buf_offset, vert_size, vertex_buf->params.size),
                          "params->buf_offset + vert_size <= vertex_buf->params.size");
        }
    }

    // At most one index source is allowed, and having neither means a draw without indices.
    QV_REQUIRE(log, !params->index_data || !params->index_buf);
    if (params->index_buf) {
        qv_buf index_buf = params->index_buf;
        // An index buffer can be combined only with a vertex buffer, not with vertices from host
        // memory.
        QV_REQUIRE(log, !params->vertex_data);
        QV_REQUIRE(log, index_buf->params.drawable);
        size_t index_size = 0;
        switch (params->index_fmt) {
        // With indices, vertex_count is the number of indices: 36 of them take 72 bytes as U16 and
        // 144 as U32.
        case QV_INDEX_U16: index_size = count * 2; break;
        case QV_INDEX_U32: index_size = count * 4; break;
        default:
            QV_REQUIRE_AS(log, false, "params->index_fmt == QV_INDEX_U16 || params->index_fmt == QV_INDEX_U32");
        }
        QV_REQUIRE_AS(log, qv_fits_sum(params->index_offset, index_size, index_buf->params.size),
                      "params->index_offset + index_size <= index_buf->params.size");
    }
    return true;
}

// Checks the raster part of the copy in *params and fills its viewport and
// scissors; *skip is set when the clamped scissors leave nothing to draw.
bool check_raster_run(qv_gpu gpu, qv_pass_run_params *params, bool *skip)
{
    qv_log log = gpu->log;
    qv_pass pass = params->pass;
    if (!check_geometry(gpu, params))
        return false;

    qv_tex target = params->target;
    QV_REQUIRE(log, target);
    QV_REQUIRE(log, qv_tex_params_dimension(target->params) == 2);
    // Formats are compared by signature and not by pointer, so a target may use a different format
    // object from the one the pass was created with.
    QV_REQUIRE(log, target->params.format->signature == pass->params.target_format->signature);
    QV_REQUIRE(log, target->params.renderable);

    const int w = target->params.w, h = target->params.h;
    qv_rect2d *vp = &params->viewport, *sc = &params->scissors;
    // An axis with both coordinates zero stands for the full target extent. This comes before the
    // clamping, because otherwise scissors left at zero would count as empty and skip the draw.
    for (qv_rect2d *rc : { vp, sc }) {
        if (!rc->x0 && !rc->x1)
            rc->x1 = w;
        if (!rc->y0 && !rc->y1)
            rc->y1 = h;
    }
    // Only the scissors are clamped; the viewport may reach past the target. For a width of 100,
    // scissors from -10 to 120 become 0 to 100, while 150 to 200 collapse to 100 and 100.
    sc->x0 = std::clamp(sc->x0, 0, w);
    sc->x1 = std::clamp(sc->x1, 0, w);
    sc->y0 = std::clamp(sc->y0, 0, h);
    sc->y1 = std::clamp(sc->y1, 0, h);

    // Decided before the size requirements so that scissors wholly off the target count as an
    // empty run and not as an error. The viewport is not judged in that case.
    if (sc->x0 == sc->x1 || sc->y0 == sc->y1) {
        *skip = true;
        return true;
    }

    QV_REQUIRE(log, ((*vp).x1 - (*vp).x0) > 0);
    QV_REQUIRE(log, ((*vp).y1 - (*vp).y0) > 0);
    // Equal edges have already been dealt with, so this and the next line refuse scissors whose
    // edges are reversed.
    QV_REQUIRE(log, ((*sc).x1 - (*sc).x0) > 0);
    QV_REQUIRE(log, ((*sc).y1 - (*sc).y0) > 0);
    return true;
}

// Works on the copy made by qv_pass_run_checked, since the raster branch writes defaults into it.
// It reads pass->params, so the pass has to be tested for null first.
bool check_pass_run(qv_gpu gpu, qv_pass_run_params *params, bool *skip)
{
    qv_log log = gpu->log;
    qv_pass pass = params->pass;
    QV_REQUIRE(log, pass);
    QV_REQUIRE(log, params->desc_bindings || pass->params.num_descriptors <= 0);
    QV_REQUIRE(log, params->var_updates || params->num_var_updates <= 0);

    for (int i = 0; i < pass->params.num_descriptors; i++) {
        // Bindings match the pass's descriptors by position: desc_bindings[i] belongs to
        // descriptors[i], so the array must have at least num_descriptors entries.
        if (!check_desc_binding(gpu, pass->params.descriptors[i], params->desc_bindings[i]))
            return false;
    }

    for (int i = 0; i < params->num_var_updates; i++) {
        const qv_var_update &vu = params->var_updates[i];
        QV_REQUIRE(log, vu.index >= 0 && vu.index < pass->params.num_variables);
        QV_REQUIRE(log, vu.data);
    }

    QV_REQUIRE(log, params->push_constants || !pass->params.push_constants_size);

    switch (pass->params.type) {
    case QV_PASS_RASTER:
        return check_raster_run(gpu, params, skip);
    case QV_PASS_COMPUTE:
        for (int i = 0; i < 3; i++) {
            // Testing the sign first keeps a negative count from becoming a large unsigned one in
            // the cast below. Zero groups are accepted.
            QV_REQUIRE(log, params->compute_groups[i] >= 0);
            QV_REQUIRE_AS(log, (uint32_t) params->compute_groups[i] <= gpu->limits.max_dispatch[i],
                          "params->compute_groups[i] <= gpu->limits.max_dispatch[i]");
        }
        return true;
    default:
        // check_pass_create refuses other types, so a pass should not get here. In builds without
        // asserts the run is refused.
        assert(!"invalid pass type");
        return false;
    }
}

} // namespace

qv_pass_run_outcome qv_pass_run_checked(qv_gpu gpu, const qv_pass_run_params *params)
{
    if (!params) {
        qv_validation_failed(gpu->log, "params", QV_SRC_FILE, __LINE__);
        return QV_PASS_RUN_REFUSED;
    }
    qv_pass_run_params fixed = *params;
    bool skip = false;
    if (!check_pass_run(gpu, &fixed, &skip))
        return QV_PASS_RUN_REFUSED;
    // Returns before the invalidation, so a run that draws nothing leaves the target alone even
    // when load_target is off.
    if (skip)
        return QV_PASS_RUN_EMPTY;

    qv_pass pass = fixed.pass;
    // The old contents are given up only when the pass does not load them. This has to come before
    // pass_run, since afterwards it would give up what was just drawn.
    if (pass->params.type == QV_PASS_RASTER && !pass->params.load_target)
        qv_tex_invalidate(gpu, fixed.target);

    qv_gpu_impl(gpu).pass_run(gpu, &fixed);
    return QV_PASS_RUN_DONE;
}

// For callers that do not need to tell a refused run from an empty or completed one; the outcome
// is dropped.
void qv_pass_run(qv_gpu gpu, const qv_pass_run_params *params)
{
    qv_pass_run_checked(gpu, params);
}
