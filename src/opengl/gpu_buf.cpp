// Buffers of the OpenGL GPU (storage with persistent mapping, usage hints,
// host-pointer imports, memory barriers) and timers (a ring of eight
// GL_TIME_ELAPSED queries).
#include <cstring>

#include "common.h"

namespace {

// qv_buf_params::memory_type asking for host memory.
constexpr int MEM_HOST = 1;

// One slot separates the write index from the read index, so at most seven results can wait
// unread.
constexpr int TIMER_QUERIES = 8;

// Also cleans up after a failed gl_buf_create, so each handle is tested before use. The caller
// must hold the context.
void free_buf(qv_gpu gpu, qv_buf_gl *buf)
{
    const GladGLContext &gl = gl_funcs(gpu);
    if (buf->fence)
        gl.DeleteSync(buf->fence);
    // Set only for a mapping made by glMapBufferRange. An imported buffer has a data pointer too,
    // but that is the host's own memory and must not be unmapped.
    if (buf->mapped) {
        gl.BindBuffer(GL_COPY_WRITE_BUFFER, buf->buffer);
        gl.UnmapBuffer(GL_COPY_WRITE_BUFFER);
        gl.BindBuffer(GL_COPY_WRITE_BUFFER, 0);
    }
    if (buf->buffer)
        gl.DeleteBuffers(1, &buf->buffer);
    qv_free(buf);
}

// Used only where storage comes from glBufferData. The first match wins: a storable buffer is
// written and read by the GPU whatever else is set. A readable buffer that is also writable, for
// example, passes both middle tests and ends as GL_STREAM_DRAW.
GLenum usage_hint(const qv_buf_params &par)
{
    if (par.storable)
        return GL_DYNAMIC_COPY;
    const bool host_access = par.host_writable || par.host_mapped;
    if (par.host_readable && !host_access)
        return GL_STREAM_READ;
    if (par.initial_data && !host_access)
        return GL_STATIC_DRAW;
    return GL_STREAM_DRAW;
}

} // namespace

// ---------------------------------------------------------------------------
// Buffers

qv_buf gl_buf_create(qv_gpu gpu, const qv_buf_params *params)
{
    if (!gl_gpu_acquire(gpu))
        return nullptr;
    qv_gpu_gl *p = gl_gpu_of(gpu);
    const GladGLContext &gl = gl_funcs(gpu);

    qv_buf_gl *buf = qv_znew<qv_buf_gl>(nullptr);
    buf->params = *params;
    // The pointer belongs to the caller and is read only during this call, so the stored
    // parameters do not keep it.
    buf->params.initial_data = nullptr;
    // Incremented before use, so the first serial is 1. run_raster relies on this, as it uses 0
    // for a pass's own vertex buffer.
    buf->serial = (uint64_t) ++p->buf_counter;

    const bool import = params->import_handle == QV_HANDLE_HOST_PTR;
    bool import_error = false;
    GLenum target = GL_ARRAY_BUFFER;
    const void *data = params->initial_data;
    size_t size = params->size;
    // An import pins the whole shared region, and the buffer is a window into it. With an offset
    // of 256, a write at 16 must land at byte 272, so import_offset is added on each access.
    if (import) {
        const qv_shared_mem &mem = params->shared_mem;
        target = GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD;
        data = mem.handle.ptr;
        size = mem.size;
        buf->import_offset = mem.offset;
        if (params->host_mapped)
            buf->data = (uint8_t *) mem.handle.ptr + mem.offset;
        // run_raster sets attribute pointers from the run's offset alone and never adds
        // import_offset, so a vertex buffer has to start at the beginning of the region.
        if (mem.offset && params->drawable) {
            QV_ERR(gpu->log, "Cannot combine non-aligned host pointer imports with drawable "
                   "(vertex) buffers! This is a design limitation, open an issue if you "
                   "absolutely need this.");
            goto error;
        }
    }

    gl.GenBuffers(1, &buf->buffer);
    gl.BindBuffer(target, buf->buffer);

    // Immutable storage is needed for persistent mapping. Imports take the other branch, because
    // the pinned memory target gets its host pointer through glBufferData.
    if (!import && gl.BufferStorage && gl_has_feature(gpu, "GL_ARB_buffer_storage", 44, 0)) {
        GLbitfield flags = 0;
        const GLbitfield map_flags = GL_MAP_READ_BIT | GL_MAP_WRITE_BIT |
                                     GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
        // Without this flag glBufferSubData, and with it gl_buf_write, is refused on immutable
        // storage. The initial data is not affected.
        if (params->host_writable)
            flags |= GL_DYNAMIC_STORAGE_BIT;
        if (params->memory_type == MEM_HOST)
            flags |= GL_CLIENT_STORAGE_BIT;
        // The same bits go to the storage and to the mapping call, since a mapping may use only
        // access that the storage was created with.
        if (params->host_mapped)
            flags |= map_flags;
        gl.BufferStorage(target, (GLsizeiptr) size, data, flags);
        if (params->host_mapped) {
            buf->data = (uint8_t *) gl.MapBufferRange(target, 0, (GLsizeiptr) size, map_flags);
            if (!buf->data) {
                gl.BindBuffer(target, 0);
                // A true result means GL reported no error of its own, so the failure would
                // otherwise leave no trace in the log.
                if (gl_drain_errors(gpu, "gl_buf_create: map"))
                    QV_ERR(gpu->log, "Failed mapping buffer: unknown reason");
                goto error;
            }
            // Set only after the mapping succeeded, so that free_buf does not unmap a buffer that
            // was never mapped.
            buf->mapped = true;
        }
    } else {
        gl.BufferData(target, (GLsizeiptr) size, data, usage_hint(*params));
        if (import) {
            // The driver refuses memory it cannot pin with GL_INVALID_OPERATION:
            // host input, not a fault of the GPU.
            const GLenum err = gl.GetError();
            if (err == GL_INVALID_OPERATION) {
                gl.BindBuffer(target, 0);
                QV_ERR(gpu->log, "Failed importing host pointer!");
                goto error;
            }
            // glGetError has already removed this error, so the drain below would miss it. The GPU
            // is marked as failed by hand, and import_error carries the result on to that check.
            if (err != GL_NO_ERROR) {
                QV_ERR(gpu->log, "%s: OpenGL error: %s", "gl_buf_create", gl_error_name(err));
                p->failed = true;
                import_error = true;
            }
        }
    }

    gl.BindBuffer(target, 0);
    // The drain stands first in the condition so that it runs even when import_error is set.
    if (!gl_drain_errors(gpu, "gl_buf_create") || import_error)
        goto error;

    // The bits name the later uses that must see shader writes. unbind_desc issues them after a
    // pass that may have written the buffer; for a buffer that is not storable they stay 0.
    if (params->storable) {
        buf->barrier = GL_BUFFER_UPDATE_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT |
                       GL_PIXEL_BUFFER_BARRIER_BIT;
        if (params->host_mapped)
            buf->barrier |= GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT;
        if (params->uniform)
            buf->barrier |= GL_UNIFORM_BARRIER_BIT;
        if (params->drawable)
            buf->barrier |= GL_VERTEX_ATTRIB_ARRAY_BARRIER_BIT;
    }

    gl_gpu_release(gpu);
    return buf;

error:
    // Everything made so far is released while the context is still held.
    free_buf(gpu, buf);
    gl_gpu_release(gpu);
    return nullptr;
}

void gl_buf_destroy(qv_gpu gpu, qv_buf buf)
{
    // Deleting GL names needs the context, so without it the whole buffer is kept instead of
    // freeing only the host part.
    if (!gl_gpu_acquire(gpu)) {
        QV_ERR(gpu->log, "Failed uninitializing buffer, leaking resources!");
        return;
    }
    free_buf(gpu, gl_buf_of(buf));
    gl_drain_errors(gpu, "gl_buf_destroy");
    gl_gpu_release(gpu);
}

void gl_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size)
{
    if (!gl_gpu_acquire(gpu))
        return;
    const GladGLContext &gl = gl_funcs(gpu);
    const qv_buf_gl *b = gl_buf_of(buf);
    gl.BindBuffer(GL_ARRAY_BUFFER, b->buffer);
    // The range is not checked here; one that does not fit the buffer makes GL raise
    // GL_INVALID_VALUE, which the drain below picks up.
    gl.BufferSubData(GL_ARRAY_BUFFER, (GLintptr) (offset + b->import_offset), (GLsizeiptr) size,
                     data);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    gl_drain_errors(gpu, "gl_buf_write");
    gl_gpu_release(gpu);
}

bool gl_buf_read(qv_gpu gpu, qv_buf buf, size_t offset, void *dest, size_t size)
{
    if (!gl_gpu_acquire(gpu))
        return false;
    const GladGLContext &gl = gl_funcs(gpu);
    const qv_buf_gl *b = gl_buf_of(buf);
    gl.BindBuffer(GL_ARRAY_BUFFER, b->buffer);
    gl.GetBufferSubData(GL_ARRAY_BUFFER, (GLintptr) (offset + b->import_offset),
                        (GLsizeiptr) size, dest);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    // The drain's result is the only sign of a failed read; on false the contents of dest must not
    // be used.
    const bool ok = gl_drain_errors(gpu, "gl_buf_read");
    gl_gpu_release(gpu);
    return ok;
}

void gl_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset, qv_buf src, size_t src_offset,
                 size_t size)
{
    if (!gl_gpu_acquire(gpu))
        return;
    const GladGLContext &gl = gl_funcs(gpu);
    const qv_buf_gl *d = gl_buf_of(dst), *s = gl_buf_of(src);
    // The copy targets exist for this purpose, so both buffers can be bound at once without
    // touching the vertex or index bindings. Each side adds its own import offset.
    gl.BindBuffer(GL_COPY_READ_BUFFER, s->buffer);
    gl.BindBuffer(GL_COPY_WRITE_BUFFER, d->buffer);
    gl.CopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER,
                         (GLintptr) (src_offset + s->import_offset),
                         (GLintptr) (dst_offset + d->import_offset), (GLsizeiptr) size);
    gl.BindBuffer(GL_COPY_READ_BUFFER, 0);
    gl.BindBuffer(GL_COPY_WRITE_BUFFER, 0);
    gl_drain_errors(gpu, "gl_buf_copy");
    gl_gpu_release(gpu);
}

bool gl_buf_poll(qv_gpu gpu, qv_buf buf, uint64_t timeout)
{
    // Only mapped buffers are tracked by a fence here; the rest are reported as idle at once.
    if (!buf->params.host_mapped)
        return false;
    // The state cannot be checked without the context, so the buffer is reported as busy.
    if (!gl_gpu_acquire(gpu))
        return true;
    const GladGLContext &gl = gl_funcs(gpu);
    qv_buf_gl *b = gl_buf_of(buf);
    if (b->fence) {
        // With a timeout of 0 this is a pure status check. When really waiting, the commands are
        // flushed first, since a fence still sitting in the unsent queue could never signal.
        const GLenum res = gl.ClientWaitSync(b->fence, timeout ? GL_SYNC_FLUSH_COMMANDS_BIT : 0,
                                             timeout);
        // A failed wait leaves a GL error behind, which fails the GPU; the
        // fence is dropped so that the buffer does not stay busy for ever.
        if (res == GL_ALREADY_SIGNALED || res == GL_CONDITION_SATISFIED ||
            res == GL_WAIT_FAILED) {
            gl.DeleteSync(b->fence);
            b->fence = nullptr;
        }
    }
    // Runs for a buffer without a fence too, so polling also moves the pending callbacks forward.
    gl_poll_callbacks(gpu);
    const bool busy = b->fence != nullptr;
    gl_gpu_release(gpu);
    return busy;
}

// ---------------------------------------------------------------------------
// Timers

qv_timer gl_timer_create(qv_gpu gpu)
{
    if (!gl_gpu_of(gpu)->has_queries)
        return nullptr;
    if (!gl_gpu_acquire(gpu))
        return nullptr;
    qv_timer_gl *timer = qv_znew<qv_timer_gl>(nullptr);
    gl_funcs(gpu).GenQueries(TIMER_QUERIES, timer->query);
    // Nothing half-made is returned: on an error the query names and the host object both go.
    if (!gl_drain_errors(gpu, "gl_timer_create")) {
        gl_funcs(gpu).DeleteQueries(TIMER_QUERIES, timer->query);
        qv_free(timer);
        timer = nullptr;
    }
    gl_gpu_release(gpu);
    return timer;
}

void gl_timer_destroy(qv_gpu gpu, qv_timer timer)
{
    if (!gl_gpu_acquire(gpu)) {
        QV_ERR(gpu->log, "Failed uninitializing timer, leaking resources!");
        return;
    }
    qv_timer_gl *t = static_cast<qv_timer_gl *>(timer);
    gl_funcs(gpu).DeleteQueries(TIMER_QUERIES, t->query);
    gl_drain_errors(gpu, "gl_timer_destroy");
    gl_gpu_release(gpu);
    qv_free(t);
}

uint64_t gl_timer_query(qv_gpu gpu, qv_timer timer)
{
    qv_timer_gl *t = static_cast<qv_timer_gl *>(timer);
    // Equal indices mean an empty ring. gl_timer_end keeps a full ring from looking the same.
    if (t->index_read == t->index_write)
        return 0;
    if (!gl_gpu_acquire(gpu))
        return 0;
    const GladGLContext &gl = gl_funcs(gpu);
    const GLuint query = t->query[t->index_read];
    GLint avail = 0;
    GLuint64 res = 0;
    gl.GetQueryObjectiv(query, GL_QUERY_RESULT_AVAILABLE, &avail);
    // A result that is not ready keeps its slot, and 0 is returned; the next call asks for the
    // same query again. Testing first avoids a stall, because fetching an unfinished result makes
    // GL wait.
    if (avail) {
        gl.GetQueryObjectui64v(query, GL_QUERY_RESULT, &res);
        t->index_read = (t->index_read + 1) % TIMER_QUERIES;
    }
    gl_gpu_release(gpu);
    return res;
}

// Takes no context itself, so the caller must hold it. A null timer turns begin and end into
// no-ops. The slot at index_write never holds an unread result.
void gl_timer_begin(qv_gpu gpu, qv_timer timer)
{
    if (!timer)
        return;
    const qv_timer_gl *t = static_cast<const qv_timer_gl *>(timer);
    gl_funcs(gpu).BeginQuery(GL_TIME_ELAPSED, t->query[t->index_write]);
}

void gl_timer_end(qv_gpu gpu, qv_timer timer)
{
    if (!timer)
        return;
    qv_timer_gl *t = static_cast<qv_timer_gl *>(timer);
    gl_funcs(gpu).EndQuery(GL_TIME_ELAPSED);
    // With read at 0 and write at 7, write wraps to 0 and meets read, so read moves on to 1 and
    // the result in slot 0 is given up. Results 1 to 7 remain.
    t->index_write = (t->index_write + 1) % TIMER_QUERIES;
    // The ring is full: the oldest unread result gives way.
    if (t->index_write == t->index_read)
        t->index_read = (t->index_read + 1) % TIMER_QUERIES;
}
