// Passes of the OpenGL GPU: program compilation, the "QVGL" cached-program
// blob, uniform and descriptor binding, and running draws and dispatches.
#include <cstring>
#include <ctime>

#include "common.h"
#include "gpu/byte_order.h"
#include "gpu/fallbacks.h"
#include "hash.h"

namespace {

// The cached program: magic, version, the driver's binary format, the binary,
// then a keyed hash of everything before it, so that damaged or truncated
// bytes are caught before they reach the driver.
constexpr char cache_magic[4] = { 'Q', 'V', 'G', 'L' };
// parse_blob accepts only this exact value, so it has to change whenever the layout does; older
// blobs then simply lead to a fresh compile.
constexpr uint32_t cache_version = 2;
// Four bytes each for the magic, the version and the binary format.
constexpr size_t cache_header_size = 12;
// One 64-bit hash.
constexpr size_t cache_trailer_size = 8;

// The OpenGL part of a pass; one allocation holds both parts.
struct qv_pass_gl : qv_pass_t {
    // GL names that are still 0 were never made, which is how pass_free copes with a pass whose
    // creation stopped halfway.
    GLuint program;
    // Stays 0 for compute passes and where vertex array objects are not available; run_raster then
    // sets the pointers on each run.
    GLuint vao;
    uint64_t last_vbo;     // serial of the buffer the attribute pointers point into
    size_t last_offset;    // and the offset they were set for
    GLuint vbo;            // for host vertex data
    GLuint index_buffer;   // for host index data, made on first use
    GLint *var_locs;       // one per variable
};

// Handles are passed around as pointers to const, while a run has to update last_vbo, last_offset
// and index_buffer, so the const is removed here.
qv_pass_gl *pass_gl_of(qv_pass pass)
{
    return static_cast<qv_pass_gl *>(const_cast<qv_pass_t *>(pass));
}

// ---------------------------------------------------------------------------
// Tables

GLenum blend_factor_gl(qv_blend_mode mode)
{
    switch (mode) {
    case QV_BLEND_ZERO: return GL_ZERO;
    case QV_BLEND_ONE: return GL_ONE;
    case QV_BLEND_SRC_ALPHA: return GL_SRC_ALPHA;
    case QV_BLEND_ONE_MINUS_SRC_ALPHA: return GL_ONE_MINUS_SRC_ALPHA;
    }
    // Reached only by a value outside the enum, which is treated as zero.
    return GL_ZERO;
}

GLenum prim_type_gl(qv_prim_type type)
{
    return type == QV_PRIM_TRIANGLE_STRIP ? GL_TRIANGLE_STRIP : GL_TRIANGLES;
}

GLenum index_type_gl(qv_index_format fmt)
{
    return fmt == QV_INDEX_U32 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT;
}

// Must agree with index_type_gl, since run_raster sizes the upload with this and draws with the
// other: six 16-bit indices take 12 bytes.
size_t index_size(qv_index_format fmt)
{
    return fmt == QV_INDEX_U32 ? 4 : 2;
}

GLint address_mode_gl(qv_tex_address_mode mode)
{
    switch (mode) {
    case QV_TEX_ADDRESS_CLAMP: return GL_CLAMP_TO_EDGE;
    case QV_TEX_ADDRESS_REPEAT: return GL_REPEAT;
    case QV_TEX_ADDRESS_MIRROR: return GL_MIRRORED_REPEAT;
    default: break;
    }
    // Unknown modes fall back to clamping, which is valid for every target that takes wrap modes.
    return GL_CLAMP_TO_EDGE;
}

GLint sample_mode_gl(qv_tex_sample_mode mode)
{
    return mode == QV_TEX_SAMPLE_LINEAR ? GL_LINEAR : GL_NEAREST;
}

// Read-write is both the last listed case and the fallback for a value outside the enum, as it
// permits whatever the shader does.
GLenum access_gl(qv_desc_access access)
{
    switch (access) {
    case QV_DESC_ACCESS_READONLY: return GL_READ_ONLY;
    case QV_DESC_ACCESS_WRITEONLY: return GL_WRITE_ONLY;
    case QV_DESC_ACCESS_READWRITE: break;
    }
    return GL_READ_WRITE;
}

// Guards both directions: without it gl_pass_create neither tries a cached blob nor asks the
// driver for a binary.
bool has_program_binary(qv_gpu gpu)
{
    return gl_has_feature(gpu, "GL_ARB_get_program_binary", 41, 30);
}

// Logs a compile or link log: error when it failed, else info when there is
// text and debug when there is none.
void log_program_text(qv_gpu gpu, const char *what, GLint status, const char *text)
{
    int level = QV_LOG_DEBUG;
    if (!status)
        level = QV_LOG_ERROR;
    else if (text && text[0])
        level = QV_LOG_INFO;
    if (qv_log_test(gpu->log, level))
        QV_MSG(gpu->log, level, "%s (status=%d): %s", what, (int) status, text ? text : "");
}

// ---------------------------------------------------------------------------
// The cached program

// The driver's binary inside a host blob, or false when the blob is not one
// of ours, is truncated or damaged. Never reads past `len`.
bool parse_blob(const uint8_t *blob, size_t len, GLenum *format, const uint8_t **bin,
                size_t *bin_len)
{
    // At least one byte of binary must lie between the 12-byte header and the 8-byte trailer, so
    // 21 bytes is the shortest blob accepted. This check also makes the fixed-offset reads below
    // stay inside len.
    if (!blob || len <= cache_header_size + cache_trailer_size)
        return false;
    if (memcmp(blob, cache_magic, sizeof(cache_magic)) != 0)
        return false;
    if (qv_get_le32(blob + 4) != cache_version)
        return false;
    // For a blob of 120 bytes the body is 112: the hash is taken over bytes 0 to 111 and compared
    // with the 8 bytes at 112, and the binary is the 100 bytes that start at 12.
    const size_t body = len - cache_trailer_size;
    // The outputs are written only after this last check, so they keep their old values when the
    // function returns false.
    if (qv_get_le64(blob + body) != qv_hash_bytes(blob, body))
        return false;
    *format = qv_get_le32(blob + 8);
    *bin = blob + cache_header_size;
    *bin_len = body - cache_header_size;
    return true;
}

// Returns 0 for every kind of miss, be it no blob, a foreign one or a binary the driver refuses,
// and gl_pass_create then compiles from source.
GLuint load_cached_program(qv_gpu gpu, qv_pass_gl *pass)
{
    const GladGLContext &gl = gl_funcs(gpu);
    GLenum format = 0;
    const uint8_t *bin = nullptr;
    size_t bin_len = 0;
    if (!parse_blob(pass->params.cached_program, pass->params.cached_program_len, &format, &bin,
                    &bin_len))
        return 0;
    // glProgramBinary takes its length as a signed 32-bit GLsizei; a larger value would turn
    // negative in the cast.
    if (bin_len > (size_t) INT32_MAX)
        return 0;

    GLuint prog = gl.CreateProgram();
    if (!gl_drain_errors(gpu, "load_cached_program: glCreateProgram")) {
        if (prog)
            gl.DeleteProgram(prog);
        return 0;
    }

    gl.ProgramBinary(prog, format, bin, (GLsizei) bin_len);
    (void) gl.GetError(); // a rejected binary is not a failure of the GPU
    GLint status = 0;
    // The link status is what tells whether the driver took the binary. Drivers may refuse one
    // made by another driver build, even if the format matches.
    gl.GetProgramiv(prog, GL_LINK_STATUS, &status);
    if (status) {
        QV_DEBUG(gpu->log, "Using cached GL program");
        return prog;
    }

    gl.DeleteProgram(prog);
    gl_drain_errors(gpu, "load_cached_program: glProgramBinary");
    return 0;
}

// Replaces the pass parameters' cached program with the program's binary.
void store_program_binary(qv_gpu gpu, qv_pass_gl *pass)
{
    const GladGLContext &gl = gl_funcs(gpu);
    // Cleared up front, so each way out without a binary leaves the pass with no cached program.
    pass->params.cached_program = nullptr;
    pass->params.cached_program_len = 0;

    // A length of 0 means the driver has nothing to offer; out then stays null and no blob is
    // stored.
    GLint size = 0;
    gl.GetProgramiv(pass->program, GL_PROGRAM_BINARY_LENGTH, &size);
    uint8_t *out = nullptr;
    size_t total = 0;
    if (size > 0) {
        // Allocated under the pass, so it goes when pass_free releases the pass. Room for header
        // and trailer is added to the driver's length, and the binary is written straight behind
        // the header to avoid a copy.
        out = static_cast<uint8_t *>(
            qv_alloc(pass, cache_header_size + (size_t) size + cache_trailer_size));
        GLsizei returned = 0;
        GLenum format = 0;
        gl.GetProgramBinary(pass->program, size, &returned, &format, out + cache_header_size);
        // The driver may return fewer bytes than it announced, so the blob's size is worked out
        // from the returned count.
        if (returned > 0 && returned <= size) {
            memcpy(out, cache_magic, sizeof(cache_magic));
            qv_put_le32(out + 4, cache_version);
            qv_put_le32(out + 8, format);
            // With 1000 bytes returned the body is 1012 long, the hash goes to offset 1012 and the
            // blob ends at 1020. The header has to be complete before the hash is taken, since the
            // hash covers it.
            const size_t body = cache_header_size + (size_t) returned;
            qv_put_le64(out + body, qv_hash_bytes(out, body));
            total = body + cache_trailer_size;
        }
    }

    if (!gl_drain_errors(gpu, "gl_pass_create: get program binary")) {
        QV_WARN(gpu->log, "Failed generating program binary.. ignoring");
        total = 0;
    }
    // total is nonzero only for a complete blob without a GL error; otherwise the buffer is
    // dropped and the pass works without one.
    if (total) {
        pass->params.cached_program = out;
        pass->params.cached_program_len = total;
    } else {
        qv_free(out);
    }
}

// ---------------------------------------------------------------------------
// Compilation

// Compiles one stage and attaches it to the program (the program keeps it
// alive); false after a failed compile or a GL error.
bool gl_attach_shader(qv_gpu gpu, GLuint program, GLenum stage, const char *src)
{
    const GladGLContext &gl = gl_funcs(gpu);
    GLuint shader = gl.CreateShader(stage);
    gl.ShaderSource(shader, 1, &src, nullptr);
    gl.CompileShader(shader);

    GLint status = 0, len = 0;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &status);
    gl.GetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
    char *text = nullptr;
    if (len > 0) {
        // One byte more than the reported length, all zeroed, so the text is terminated whatever
        // the driver writes.
        text = static_cast<char *>(qv_zalloc(nullptr, (size_t) len + 1));
        gl.GetShaderInfoLog(shader, len, nullptr, text);
    }
    log_program_text(gpu, "shader compile log", status, text);
    qv_free(text);

    // The drain comes first so that pending errors are cleared even when the compile status alone
    // already decides the outcome.
    if (!gl_drain_errors(gpu, "gl_attach_shader") || !status) {
        gl.DeleteShader(shader);
        return false;
    }
    gl.AttachShader(program, shader);
    gl.DeleteShader(shader);
    return true;
}

// Sets the attribute pointers of every vertex attribute at `offset` into the
// bound array buffer.
void set_attrib_pointers(const GladGLContext &gl, const qv_pass_params &params, size_t offset)
{
    // The array index doubles as the attribute location, matching the glBindAttribLocation calls
    // in compile_program. The two must number attributes alike.
    for (int i = 0; i < params.num_vertex_attribs; i++) {
        const qv_vertex_attrib &va = params.vertex_attribs[i];
        const gl_format *row = gl_format_of(va.fmt);
        // Normalised formats reach the shader as fractions, so an 8-bit unsigned 255 arrives as
        // 1.0; other formats keep their numeric value.
        const bool norm = va.fmt->type == QV_FMT_UNORM || va.fmt->type == QV_FMT_SNORM;
        gl.EnableVertexAttribArray((GLuint) i);
        // With a buffer bound, the pointer argument is a byte offset into it: a buffer offset of
        // 256 and an attribute at 8 give 264. The call also captures the bound array buffer, which
        // must therefore be bound beforehand.
        gl.VertexAttribPointer((GLuint) i, va.fmt->num_components, row->type,
                               norm ? GL_TRUE : GL_FALSE, (GLsizei) params.vertex_stride,
                               reinterpret_cast<const void *>(offset + va.offset));
    }
}

GLuint compile_program(qv_gpu gpu, const qv_pass_params &params)
{
    const GladGLContext &gl = gl_funcs(gpu);
    const clock_t start = qv_clock();
    GLuint prog = gl.CreateProgram();
    bool ok = true;

    if (params.type == QV_PASS_RASTER) {
        // The fragment stage is not compiled when the vertex stage fails, so the log shows only
        // the first failure.
        ok = gl_attach_shader(gpu, prog, GL_VERTEX_SHADER, params.vertex_shader) &&
             gl_attach_shader(gpu, prog, GL_FRAGMENT_SHADER, params.glsl_shader);
        // Locations bound by name take effect at the next link, so this has to happen before
        // glLinkProgram.
        for (int i = 0; ok && i < params.num_vertex_attribs; i++)
            gl.BindAttribLocation(prog, (GLuint) i, params.vertex_attribs[i].name);
    } else {
        ok = gl_attach_shader(gpu, prog, GL_COMPUTE_SHADER, params.glsl_shader);
    }
    // The drain is evaluated before ok, so errors are collected after a failed compile as well.
    ok = gl_drain_errors(gpu, "gl_compile_program: attach shader") && ok;

    GLint status = 0;
    if (ok) {
        gl.LinkProgram(prog);
        GLint len = 0;
        gl.GetProgramiv(prog, GL_LINK_STATUS, &status);
        gl.GetProgramiv(prog, GL_INFO_LOG_LENGTH, &len);
        char *text = nullptr;
        if (len > 0) {
            text = static_cast<char *>(qv_zalloc(nullptr, (size_t) len + 1));
            gl.GetProgramInfoLog(prog, len, nullptr, text);
        }
        log_program_text(gpu, "shader link log", status, text);
        qv_free(text);
        ok = gl_drain_errors(gpu, "gl_compile_program: link program") && status;
    }

    // One exit for failed compiles and failed links; 0 is never a valid program name, so callers
    // can test the result directly.
    if (!ok) {
        gl.DeleteProgram(prog);
        QV_ERR(gpu->log, "Failed compiling/linking GLSL program");
        return 0;
    }
    qv_log_duration(gpu->log, start, qv_clock(), "compiling shader");
    return prog;
}

// The caller must hold the context. The parameter copy, the uniform locations and the stored
// binary are allocated under the pass and go with the final free.
void pass_free(qv_gpu gpu, qv_pass_gl *pass)
{
    const GladGLContext &gl = gl_funcs(gpu);
    if (pass->vao)
        gl.DeleteVertexArrays(1, &pass->vao);
    if (pass->vbo)
        gl.DeleteBuffers(1, &pass->vbo);
    if (pass->index_buffer)
        gl.DeleteBuffers(1, &pass->index_buffer);
    if (pass->program)
        gl.DeleteProgram(pass->program);
    qv_free(pass);
}

// Points sampler and image uniforms and the blocks at their bindings.
void bind_descriptors(const GladGLContext &gl, GLuint prog, const qv_pass_params &params)
{
    // glUniform1i writes to the current program, so prog must be in use when this is called. It
    // runs for cached and freshly compiled programs alike.
    for (int i = 0; i < params.num_descriptors; i++) {
        const qv_desc &desc = params.descriptors[i];
        switch (desc.type) {
        case QV_DESC_SAMPLED_TEXTURE:
        case QV_DESC_STORAGE_IMAGE: {
            const GLint loc = gl.GetUniformLocation(prog, desc.name);
            // An unused uniform has location -1, which GL ignores silently, so no test is needed
            // here, unlike for the blocks below.
            gl.Uniform1i(loc, desc.binding);
            break;
        }
        case QV_DESC_UNIFORM_BUFFER: {
            // A block the compiler dropped has no index to bind.
            const GLuint idx = gl.GetUniformBlockIndex(prog, desc.name);
            if (idx != GL_INVALID_INDEX)
                gl.UniformBlockBinding(prog, idx, (GLuint) desc.binding);
            break;
        }
        case QV_DESC_STORAGE_BUFFER: {
            const GLuint idx = gl.GetProgramResourceIndex(prog, GL_SHADER_STORAGE_BLOCK, desc.name);
            // As with uniform blocks, a storage block that is not active in the program has no
            // index and is skipped.
            if (idx != GL_INVALID_INDEX)
                gl.ShaderStorageBlockBinding(prog, idx, (GLuint) desc.binding);
            break;
        }
        default:
            // Texel buffers: no format offers them, so no such pass gets here.
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Runs

void update_var(const GladGLContext &gl, GLint loc, const qv_var &var, const void *data)
{
    // The array length is passed as the element count, so a whole array goes up in one call and
    // data must hold all its elements.
    const GLsizei n = (GLsizei) var.dim_a;
    switch (var.type) {
    case QV_VAR_SINT: {
        const GLint *i = static_cast<const GLint *>(data);
        switch (var.dim_v) {
        case 1: gl.Uniform1iv(loc, n, i); return;
        case 2: gl.Uniform2iv(loc, n, i); return;
        case 3: gl.Uniform3iv(loc, n, i); return;
        case 4: gl.Uniform4iv(loc, n, i); return;
        }
        return;
    }
    case QV_VAR_UINT: {
        const GLuint *u = static_cast<const GLuint *>(data);
        switch (var.dim_v) {
        case 1: gl.Uniform1uiv(loc, n, u); return;
        case 2: gl.Uniform2uiv(loc, n, u); return;
        case 3: gl.Uniform3uiv(loc, n, u); return;
        case 4: gl.Uniform4uiv(loc, n, u); return;
        }
        return;
    }
    case QV_VAR_FLOAT: {
        const GLfloat *f = static_cast<const GLfloat *>(data);
        // One column means a scalar or vector; anything wider is handled as a matrix below.
        if (var.dim_m == 1) {
            switch (var.dim_v) {
            case 1: gl.Uniform1fv(loc, n, f); return;
            case 2: gl.Uniform2fv(loc, n, f); return;
            case 3: gl.Uniform3fv(loc, n, f); return;
            case 4: gl.Uniform4fv(loc, n, f); return;
            }
            return;
        }
        // Columns × rows.
        switch (var.dim_m * 10 + var.dim_v) {
        // The key joins both sizes: 3 columns of 2 rows give 32 and select glUniformMatrix3x2fv,
        // as GL names columns first. GL_FALSE means no transposing, so the data is read column by
        // column. Sizes not listed upload nothing.
        case 22: gl.UniformMatrix2fv(loc, n, GL_FALSE, f); return;
        case 23: gl.UniformMatrix2x3fv(loc, n, GL_FALSE, f); return;
        case 24: gl.UniformMatrix2x4fv(loc, n, GL_FALSE, f); return;
        case 32: gl.UniformMatrix3x2fv(loc, n, GL_FALSE, f); return;
        case 33: gl.UniformMatrix3fv(loc, n, GL_FALSE, f); return;
        case 34: gl.UniformMatrix3x4fv(loc, n, GL_FALSE, f); return;
        case 42: gl.UniformMatrix4x2fv(loc, n, GL_FALSE, f); return;
        case 43: gl.UniformMatrix4x3fv(loc, n, GL_FALSE, f); return;
        case 44: gl.UniformMatrix4fv(loc, n, GL_FALSE, f); return;
        }
        return;
    }
    default: break;
    }
}

void bind_sampled_texture(const GladGLContext &gl, const qv_desc &desc, const qv_desc_binding &db)
{
    const qv_tex_gl *tex = gl_tex_of(static_cast<qv_tex>(db.object));
    const int dims = qv_tex_params_dimension(tex->params);
    // The binding number is the texture unit, the same value that bind_descriptors stored in the
    // sampler uniform.
    gl.ActiveTexture(GL_TEXTURE0 + (GLenum) desc.binding);
    gl.BindTexture(tex->target, tex->texture);
    const GLint filter = sample_mode_gl(db.sample_mode);
    // Filter and wrap modes are part of the texture object here, not of the pass, so they are set
    // again on each bind: another run may have used the same texture with other modes.
    gl.TexParameteri(tex->target, GL_TEXTURE_MIN_FILTER, filter);
    gl.TexParameteri(tex->target, GL_TEXTURE_MAG_FILTER, filter);

    // External textures take no wrap modes at all, and rectangle textures
    // only clamping ones (anything else raises GL_INVALID_ENUM).
    if (tex->target == GL_TEXTURE_EXTERNAL_OES)
        return;
    // For a rectangle texture the requested mode is replaced by clamping, so a request to repeat
    // has no effect there.
    GLint wrap = address_mode_gl(db.address_mode);
    if (tex->target == GL_TEXTURE_RECTANGLE)
        wrap = GL_CLAMP_TO_EDGE;
    gl.TexParameteri(tex->target, GL_TEXTURE_WRAP_S, wrap);
    // Only the axes the texture has are set: S alone for 1-D, S and T for 2-D, and all three for
    // 3-D.
    if (dims >= 2)
        gl.TexParameteri(tex->target, GL_TEXTURE_WRAP_T, wrap);
    if (dims == 3)
        gl.TexParameteri(tex->target, GL_TEXTURE_WRAP_R, wrap);
}

void bind_desc(const GladGLContext &gl, const qv_desc &desc, const qv_desc_binding &db)
{
    switch (desc.type) {
    case QV_DESC_SAMPLED_TEXTURE:
        bind_sampled_texture(gl, desc, db);
        break;
    case QV_DESC_STORAGE_IMAGE: {
        const qv_tex_gl *tex = gl_tex_of(static_cast<qv_tex>(db.object));
        // Binds mip level 0 in the texture's own internal format, with the access the descriptor
        // declares.
        gl.BindImageTexture((GLuint) desc.binding, tex->texture, 0, GL_FALSE, 0,
                            access_gl(desc.access), (GLenum) tex->iformat);
        break;
    }
    case QV_DESC_UNIFORM_BUFFER:
    case QV_DESC_STORAGE_BUFFER: {
        const qv_buf_gl *buf = gl_buf_of(static_cast<qv_buf>(db.object));
        const GLenum target =
            desc.type == QV_DESC_UNIFORM_BUFFER ? GL_UNIFORM_BUFFER : GL_SHADER_STORAGE_BUFFER;
        // The range exposes only this buffer's window: an import offset of 256 and a size of 1024
        // cover bytes 256 to 1279 of the GL buffer, not the rest of an imported region.
        gl.BindBufferRange(target, (GLuint) desc.binding, buf->buffer,
                           (GLintptr) buf->import_offset, (GLsizeiptr) buf->params.size);
        break;
    }
    default: break;
    }
}

void unbind_desc(const GladGLContext &gl, const qv_desc &desc, const qv_desc_binding &db)
{
    switch (desc.type) {
    case QV_DESC_SAMPLED_TEXTURE: {
        const qv_tex_gl *tex = gl_tex_of(static_cast<qv_tex>(db.object));
        // Selected again because glBindTexture acts on the active unit, and gl_pass_run goes back
        // to unit 0 after binding.
        gl.ActiveTexture(GL_TEXTURE0 + (GLenum) desc.binding);
        gl.BindTexture(tex->target, 0);
        break;
    }
    case QV_DESC_STORAGE_IMAGE: {
        const qv_tex_gl *tex = gl_tex_of(static_cast<qv_tex>(db.object));
        // Texture 0 detaches the unit; access and format mean nothing then, but the call still
        // demands valid values.
        gl.BindImageTexture((GLuint) desc.binding, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
        // Image writes are not ordered against later uses by themselves. The barrier has to follow
        // the draw or dispatch, and a read-only binding wrote nothing that would need one.
        if (desc.access != QV_DESC_ACCESS_READONLY)
            gl.MemoryBarrier(tex->barrier);
        break;
    }
    case QV_DESC_UNIFORM_BUFFER:
        gl.BindBufferBase(GL_UNIFORM_BUFFER, (GLuint) desc.binding, 0);
        break;
    case QV_DESC_STORAGE_BUFFER: {
        const qv_buf_gl *buf = gl_buf_of(static_cast<qv_buf>(db.object));
        gl.BindBufferBase(GL_SHADER_STORAGE_BUFFER, (GLuint) desc.binding, 0);
        // Uses the bits that gl_buf_create collected for the buffer's possible later uses.
        if (desc.access != QV_DESC_ACCESS_READONLY)
            gl.MemoryBarrier(buf->barrier);
        break;
    }
    default: break;
    }
}

void run_raster(qv_gpu gpu, qv_pass_gl *pass, const qv_pass_run_params *params)
{
    const qv_gpu_gl *p = gl_gpu_of(gpu);
    const GladGLContext &gl = gl_funcs(gpu);
    const qv_pass_params &pp = pass->params;
    const qv_tex_gl *target = gl_tex_of(params->target);

    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, target->fbo);
    // When the old contents are not to be loaded, telling the driver lets it skip restoring them,
    // which matters most on tiled GPUs.
    if (!pp.load_target && p->has_invalidate_fb) {
        // The default framebuffer, number 0, names its colour buffer GL_COLOR, while a framebuffer
        // object wants GL_COLOR_ATTACHMENT0; mixing them up raises GL_INVALID_ENUM.
        const GLenum att =
            (target->wrapped_fb && !target->fbo) ? (GLenum) GL_COLOR : GL_COLOR_ATTACHMENT0;
        gl.InvalidateFramebuffer(GL_DRAW_FRAMEBUFFER, 1, &att);
    }

    const qv_rect2d &vp = params->viewport, &sc = params->scissors;
    // The rectangles hold corners while GL wants sizes: x0 = 10 and x1 = 110 give a width of 100.
    gl.Viewport(vp.x0, vp.y0, vp.x1 - vp.x0, vp.y1 - vp.y0);
    gl.Scissor(sc.x0, sc.y0, sc.x1 - sc.x0, sc.y1 - sc.y0);
    gl.Enable(GL_SCISSOR_TEST);
    // Depth test and culling are switched off and stay off after the run, whereas the scissor test
    // and blending are enabled here and disabled again at the end.
    gl.Disable(GL_DEPTH_TEST);
    gl.Disable(GL_CULL_FACE);
    gl_drain_errors(gpu, "gl_pass_run: enabling viewport/scissor");

    // Without blend parameters nothing touches GL_BLEND, so an opaque pass counts on it being off
    // already, the state in which each run leaves it.
    if (const qv_blend_params *blend = pp.blend_params) {
        gl.BlendFuncSeparate(blend_factor_gl(blend->src_rgb), blend_factor_gl(blend->dst_rgb),
                             blend_factor_gl(blend->src_alpha), blend_factor_gl(blend->dst_alpha));
        gl.Enable(GL_BLEND);
        gl_drain_errors(gpu, "gl_pass_run: enabling blend");
    }

    // Vertices: the run's buffer, or the pass's own one with the host data.
    uint64_t vbo_id = 0;
    // An id of 0 stands for the pass's own buffer and cannot clash, since buffer serials start at
    // 1.
    size_t offset = 0;
    if (params->vertex_buf) {
        const qv_buf_gl *vb = gl_buf_of(params->vertex_buf);
        gl.BindBuffer(GL_ARRAY_BUFFER, vb->buffer);
        vbo_id = vb->serial;
        // No import offset is added, because gl_buf_create refuses one for drawable buffers.
        offset = params->buf_offset;
    } else {
        gl.BindBuffer(GL_ARRAY_BUFFER, pass->vbo);
        // Allocates the storage anew on each run, so the driver can keep the old data alive for
        // draws still in flight instead of waiting for them.
        gl.BufferData(GL_ARRAY_BUFFER, (GLsizeiptr) qv_vertex_data_size(params),
                      params->vertex_data, GL_STREAM_DRAW);
    }
    // Bound before the pointers and the index buffer are set, because both are recorded in the
    // vertex array object.
    if (pass->vao)
        gl.BindVertexArray(pass->vao);
    // The object remembers its pointers, so they are set again only when buffer or offset changed:
    // serial 5 at offset 0 followed by serial 5 at 256 needs an update. Serials are compared, not
    // GL names, as GL may reuse the name of a deleted buffer. Without the object the pointers are
    // set every time.
    if (!pass->vao || vbo_id != pass->last_vbo || offset != pass->last_offset) {
        set_attrib_pointers(gl, pp, offset);
        pass->last_vbo = vbo_id;
        pass->last_offset = offset;
    }
    gl_drain_errors(gpu, "gl_pass_run: update/bind vertex buffer");

    // The timer encloses the index upload and the draw call, but not the vertex upload above.
    gl_timer_begin(gpu, params->timer);
    const GLenum mode = prim_type_gl(pp.vertex_type);
    if (params->index_data) {
        if (!pass->index_buffer)
            gl.GenBuffers(1, &pass->index_buffer);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, pass->index_buffer);
        // Sized by the index count, since vertex_count is the number of indices in an indexed
        // draw.
        gl.BufferData(GL_ELEMENT_ARRAY_BUFFER,
                      (GLsizeiptr) ((size_t) params->vertex_count * index_size(params->index_fmt)),
                      params->index_data, GL_STREAM_DRAW);
        // The null pointer is offset 0 in the bound index buffer, not missing data.
        gl.DrawElements(mode, params->vertex_count, index_type_gl(params->index_fmt), nullptr);
    } else if (params->index_buf) {
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, gl_buf_of(params->index_buf)->buffer);
        gl.DrawElements(mode, params->vertex_count, index_type_gl(params->index_fmt),
                        reinterpret_cast<const void *>(params->index_offset));
    } else {
        gl.DrawArrays(mode, 0, params->vertex_count);
    }
    // Must happen while the vertex array object is still bound, as the index binding belongs to
    // it; otherwise the object would keep referring to this run's index buffer.
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    gl_timer_end(gpu, params->timer);
    gl_drain_errors(gpu, "gl_pass_run: drawing");

    if (pass->vao) {
        gl.BindVertexArray(0);
    } else {
        // Without a vertex array object the enabled arrays are global state and would leak into
        // later draws.
        for (int i = 0; i < pp.num_vertex_attribs; i++)
            gl.DisableVertexAttribArray((GLuint) i);
    }
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

} // namespace

// ---------------------------------------------------------------------------
// Operations

int gl_desc_namespace(qv_gpu gpu, qv_desc_type type)
{
    (void) gpu;
    // Texture units, image units, uniform buffers and storage buffers have separate binding points
    // in GL, so binding 0 may be used once in each of them.
    return (int) type;
}

qv_pass gl_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    if (!gl_gpu_acquire(gpu))
        return nullptr;
    const GladGLContext &gl = gl_funcs(gpu);
    const qv_gpu_gl *p = gl_gpu_of(gpu);

    qv_pass_gl *pass = qv_znew<qv_pass_gl>(nullptr);
    pass->params = qv_pass_params_copy(pass, params);
    // The copy leaves the cached program out; the blob is the host's and is
    // read in place, before it is replaced by ours.
    pass->params.cached_program = params->cached_program;
    pass->params.cached_program_len = params->cached_program_len;
    const qv_pass_params &pp = pass->params;
    const bool binaries = has_program_binary(gpu);

    if (binaries)
        pass->program = load_cached_program(gpu, pass);
    // Covers a missing or refused blob as well as drivers without program binaries.
    if (!pass->program)
        pass->program = compile_program(gpu, pp);
    // The blob is still the host's memory and may be gone after this call, so the pointer is
    // dropped on the failure path too.
    pass->params.cached_program = nullptr;
    pass->params.cached_program_len = 0;
    if (!pass->program)
        goto error;

    // Also done when the program came from the cache, so the pass always offers a blob in our own
    // memory.
    if (binaries)
        store_program_binary(gpu, pass);

    // bind_descriptors sets uniforms on the current program, so it must be in use until that is
    // done.
    gl.UseProgram(pass->program);
    pass->var_locs = qv_calloc<GLint>(pass, (size_t) (pp.num_variables > 0 ? pp.num_variables : 0));
    for (int i = 0; i < pp.num_variables; i++) {
        if (!qv_var_glsl_type_name(pp.variables[i])) {
            QV_ERR(gpu->log, "Input variable '%s' does not match any known type!",
                   pp.variables[i].name);
            // Taken out of use before the cleanup, because GL puts off deleting a program that is
            // still current.
            gl.UseProgram(0);
            goto error;
        }
        // A variable the compiler removed gets -1, and later updates to it are ignored by GL. The
        // index matches the variable's index in the parameters, which gl_pass_run uses for its
        // lookups.
        pass->var_locs[i] = gl.GetUniformLocation(pass->program, pp.variables[i].name);
    }
    bind_descriptors(gl, pass->program, pp);
    gl.UseProgram(0);

    if (pp.type == QV_PASS_RASTER) {
        gl.GenBuffers(1, &pass->vbo);
        if (p->has_vao) {
            gl.GenVertexArrays(1, &pass->vao);
            gl.BindBuffer(GL_ARRAY_BUFFER, pass->vbo);
            gl.BindVertexArray(pass->vao);
            // Records the pass's own buffer at offset 0, which is just what last_vbo and
            // last_offset say while still zero, so a first run with host vertices needs no new
            // pointers.
            set_attrib_pointers(gl, pp, 0);
            gl.BindVertexArray(0);
            gl.BindBuffer(GL_ARRAY_BUFFER, 0);
        }
    }

    // Catches errors from the uniform, descriptor and vertex setup together; any of them discards
    // the pass.
    if (!gl_drain_errors(gpu, "gl_pass_create"))
        goto error;
    gl_gpu_release(gpu);
    return pass;

error:
    QV_ERR(gpu->log, "Failed creating pass");
    pass_free(gpu, pass);
    gl_gpu_release(gpu);
    return nullptr;
}

void gl_pass_destroy(qv_gpu gpu, qv_pass pass)
{
    // The GL objects cannot be deleted without the context, so the pass is left whole.
    if (!gl_gpu_acquire(gpu)) {
        QV_ERR(gpu->log, "Failed uninitializing pass, leaking resources!");
        return;
    }
    pass_free(gpu, pass_gl_of(pass));
    gl_gpu_release(gpu);
}

void gl_pass_run(qv_gpu gpu, const qv_pass_run_params *params)
{
    if (!gl_gpu_acquire(gpu))
        return;
    const GladGLContext &gl = gl_funcs(gpu);
    qv_pass_gl *pass = pass_gl_of(params->pass);
    const qv_pass_params &pp = pass->params;

    gl.UseProgram(pass->program);
    // Uniform values stay in the program object between runs, so only the variables listed for
    // this run are uploaded.
    for (int i = 0; i < params->num_var_updates; i++) {
        const qv_var_update &vu = params->var_updates[i];
        update_var(gl, pass->var_locs[vu.index], pp.variables[vu.index], vu.data);
    }
    // desc_bindings runs parallel to the pass's descriptors: entry i supplies the object for
    // descriptor i.
    for (int i = 0; i < pp.num_descriptors; i++)
        bind_desc(gl, pp.descriptors[i], params->desc_bindings[i]);
    // Binding textures leaves the last used unit active; going back to unit 0 gives later code a
    // known starting point.
    gl.ActiveTexture(GL_TEXTURE0);

    // A failed update skips the work but still undoes the bindings.
    if (gl_drain_errors(gpu, "gl_pass_run: updating uniforms")) {
        if (pp.type == QV_PASS_RASTER) {
            run_raster(gpu, pass, params);
        } else {
            // The timer is started and stopped only when work is submitted, so a skipped run
            // leaves no empty query in the ring.
            gl_timer_begin(gpu, params->timer);
            gl.DispatchCompute((GLuint) params->compute_groups[0],
                               (GLuint) params->compute_groups[1],
                               (GLuint) params->compute_groups[2]);
            gl_timer_end(gpu, params->timer);
        }
    }
    // Has to come after the draw or dispatch, since unbinding also issues the memory barriers for
    // what the shader wrote.
    for (int i = 0; i < pp.num_descriptors; i++)
        unbind_desc(gl, pp.descriptors[i], params->desc_bindings[i]);
    gl.ActiveTexture(GL_TEXTURE0);

    gl.UseProgram(0);
    gl_drain_errors(gpu, "gl_pass_run");
    gl_gpu_release(gpu);
}
