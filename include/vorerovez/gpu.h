/* The abstract GPU: its capabilities and limits, texture formats, textures,
 * buffers, syncs, timers, shader variables, descriptors and passes. Every
 * request goes through checking front-end calls before a backend sees it. */
#ifndef VOREROVEZ_GPU_H
#define VOREROVEZ_GPU_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vorerovez/common.h>
#include <vorerovez/config.h>
#include <vorerovez/log.h>

QV_API_BEGIN

/* ------------------------------------------------------------------------ */
/* GPU object                                                               */

/* The GLSL dialect the GPU compiles. Filled by the backend. */
typedef struct qv_glsl_version {
    int version;                 /* GLSL version number, e.g. 450; default 0 */
    bool gles;                   /* ES dialect; default false */
    bool vulkan;                 /* Vulkan dialect (SPIR-V targets); default false */
    bool compute;                /* compute shaders available; default false */
    size_t max_shmem_size;       /* shared memory per work group, bytes; default 0 */
    uint32_t max_group_threads;  /* invocations per work group; default 0 */
    uint32_t max_group_size[3];  /* work-group size per dimension; default 0 */
    uint32_t subgroup_size;      /* default 0 (unknown) */
    int16_t min_gather_offset;   /* range of texture-gather offsets; default 0 */
    int16_t max_gather_offset;
} qv_glsl_version;

/* Limits of the GPU; sizes in bytes unless stated. Filled by the backend;
 * 0 (or false) wherever the backend has nothing to offer. */
typedef struct qv_gpu_limits {
    bool thread_safe;             /* the backend may be called from several threads */
    bool callbacks;               /* transfers may complete through a callback */
    size_t max_buf_size;          /* largest buffer overall */
    size_t max_ubo_size;          /* largest uniform buffer */
    size_t max_ssbo_size;         /* largest storage buffer */
    size_t max_vbo_size;          /* largest vertex buffer */
    size_t max_mapped_size;       /* largest persistently mapped buffer */
    uint64_t max_buffer_texels;   /* largest texel buffer, in texels */
    bool host_cached;             /* host-mapped buffers are cached on the host */
    size_t align_host_ptr;        /* page size imported host pointers are rounded to */
    uint32_t max_tex_1d_dim;      /* largest extent of a 1-D texture */
    uint32_t max_tex_2d_dim;      /* largest extent of a 2-D texture (never 0) */
    uint32_t max_tex_3d_dim;      /* largest extent of a 3-D texture */
    bool blittable_1d_3d;         /* 1-D and 3-D textures may be blitted */
    bool buf_transfer;            /* texture transfers may use a qv_buf */
    size_t align_tex_xfer_pitch;  /* alignment of transfer pitches */
    size_t align_tex_xfer_offset; /* alignment of transfer buffer offsets */
    size_t max_variable_comps;    /* components of plain global uniforms; 0 = none */
    size_t max_constants;         /* specialization constants; 0 = literals instead */
    bool compile_time_constants;  /* constants may stand for compile-time values */
    size_t max_pushc_size;        /* push-constant bytes; 0 = none */
    size_t align_vertex_stride;   /* alignment of vertex strides */
    uint32_t max_dispatch[3];     /* largest compute dispatch per dimension */
    uint32_t fragment_queues;     /* number of queues of each kind */
    uint32_t compute_queues;
} qv_gpu_limits;

/* In C++ every enumeration of this header has the range of an int, so that
 * any value a host stores in a request (also one outside the enumerators,
 * which the checks then refuse) is a valid value of its type. */
#ifdef __cplusplus
#define QV_GPU_ENUM_INT : int
#else
#define QV_GPU_ENUM_INT
#endif

/* One kind of external handle (a single bit). The values 32 and 64 are
 * further kinds that no backend supports. */
typedef enum qv_handle_type QV_GPU_ENUM_INT {
    QV_HANDLE_FD = (1 << 0),        /* POSIX file descriptor */
    QV_HANDLE_WIN32 = (1 << 1),     /* Windows NT handle */
    QV_HANDLE_WIN32_KMT = (1 << 2), /* Windows global share handle */
    QV_HANDLE_DMA_BUF = (1 << 3),   /* dma-buf with an optional DRM format modifier */
    QV_HANDLE_HOST_PTR = (1 << 4),  /* host memory imported as buffer memory */
} qv_handle_type;

/* A set of qv_handle_type bits. */
typedef uint64_t qv_handle_caps;

typedef struct qv_gpu_handle_caps {
    qv_handle_caps tex;  /* default 0 */
    qv_handle_caps buf;  /* default 0 */
    qv_handle_caps sync; /* default 0 */
} qv_gpu_handle_caps;

typedef enum qv_fmt_type QV_GPU_ENUM_INT {
    QV_FMT_UNKNOWN = 0, /* sampled as floating point */
    QV_FMT_UNORM,
    QV_FMT_SNORM,
    QV_FMT_UINT,
    QV_FMT_SINT,
    QV_FMT_FLOAT,
} qv_fmt_type;

typedef enum qv_fmt_caps QV_GPU_ENUM_INT {
    QV_FMT_CAP_SAMPLEABLE = (1 << 0),     /* sampled textures */
    QV_FMT_CAP_STORABLE = (1 << 1),       /* storage images */
    QV_FMT_CAP_LINEAR = (1 << 2),         /* linear filtering */
    QV_FMT_CAP_RENDERABLE = (1 << 3),     /* render target */
    QV_FMT_CAP_BLENDABLE = (1 << 4),      /* blending into a render target */
    QV_FMT_CAP_BLITTABLE = (1 << 5),      /* blit source and destination, clears */
    QV_FMT_CAP_VERTEX = (1 << 6),         /* vertex attribute */
    QV_FMT_CAP_TEXEL_UNIFORM = (1 << 7),  /* uniform texel buffer */
    QV_FMT_CAP_TEXEL_STORAGE = (1 << 8),  /* storage texel buffer */
    QV_FMT_CAP_HOST_READABLE = (1 << 9),  /* textures of it may be downloaded */
    QV_FMT_CAP_READWRITE = (1 << 10),     /* read-write storage images */
} qv_fmt_caps;

struct qv_fmt_t;

/* One plane of a planar format. */
typedef struct qv_fmt_plane {
    const struct qv_fmt_t *format; /* the single-plane format the plane is stored as */
    uint8_t shift_x;               /* power-of-two subsampling; default 0 */
    uint8_t shift_y;
} qv_fmt_plane;

/* A texture format. Formats belong to the GPU that lists them. */
typedef struct qv_fmt_t {
    const char *name;         /* unique among the GPU's formats, e.g. "rgba8" */
    uint64_t signature;       /* the backend's identity of its native format */
    qv_fmt_type type;
    qv_fmt_caps caps;
    int num_components;       /* 1 to 4 */
    int component_depth[4];   /* significant bits per component, memory order */
    size_t internal_size;     /* bytes per texel in GPU memory */
    qv_fmt_plane planes[4];   /* plane formats, for a planar format */
    int num_planes;           /* 0 for a single-plane format */
    bool opaque;              /* no host layout: cannot be transferred */
    bool emulated;            /* host layout differs from the GPU layout */
    size_t texel_size;        /* bytes per texel in host memory (0 when opaque) */
    size_t texel_align;       /* alignment of a texel in host memory (0 when opaque) */
    int host_bits[4];         /* bits per component in host memory, memory order */
    int sample_order[4];      /* channel (0 R, 1 G, 2 B, 3 A) each component lands in */
    bool gatherable;          /* texture gathers work */
    const char *glsl_type;    /* GLSL type of one texel, e.g. "vec4"; NULL when none */
    const char *glsl_format;  /* GLSL image-format qualifier, e.g. "rgba8"; NULL when none */
    uint32_t fourcc;          /* DRM fourcc; 0 when none */
    const uint64_t *modifiers; /* DRM format modifiers usable for imports; default NULL */
    int num_modifiers;
} qv_fmt_t;

typedef const struct qv_fmt_t *qv_fmt;

/* The GPU object's public part, filled by the backend and read-only after
 * creation. */
typedef struct qv_gpu_t {
    qv_log log;                       /* every message about the GPU goes here */
    qv_glsl_version glsl;
    qv_gpu_limits limits;
    qv_gpu_handle_caps export_caps;   /* kinds objects may be exported as; default 0 */
    qv_gpu_handle_caps import_caps;   /* kinds objects may be imported from; default 0 */
    uint8_t uuid[16];                 /* device identity; all zero when unknown */
    const qv_fmt *formats;            /* sorted, owned by the GPU */
    int num_formats;
    struct {
        int domain, bus, device, function;
    } pci;                            /* PCI address; zero when unknown */
} qv_gpu_t;

typedef const struct qv_gpu_t *qv_gpu;

/* Destroys the GPU (through its backend); NULL does nothing. Objects made on
 * the GPU must be destroyed first. */
QV_API void qv_gpu_destroy(qv_gpu gpu);

/* Format queries answer false, NULL or 0 for a NULL format, and the finders
 * NULL for a NULL GPU. */

/* Not opaque and every component sampled into the channel of its index. */
QV_API bool qv_fmt_is_ordered(qv_fmt fmt);
/* Sampled as floating point: UNKNOWN, UNORM, SNORM and FLOAT. */
QV_API bool qv_fmt_is_float(qv_fmt fmt);
/* Whether `modifier` is in the format's list; false for a NULL format. */
QV_API bool qv_fmt_has_modifier(qv_fmt fmt, uint64_t modifier);

/* The first format in sorted order with the type, exactly `num_components`
 * components, every bit of `caps`, every component at least `min_depth` bits
 * and, when `host_bits` is non-zero, an ordered host layout of exactly
 * `host_bits` per component. NULL when none matches. */
QV_API qv_fmt qv_find_fmt(qv_gpu gpu, qv_fmt_type type, int num_components,
                          int min_depth, int host_bits, qv_fmt_caps caps);
/* A vertex format with 32 host bits per component (0 for QV_FMT_UNKNOWN). */
QV_API qv_fmt qv_find_vertex_fmt(qv_gpu gpu, qv_fmt_type type, int num_components);
/* The format of exactly that name; NULL for a NULL name or no match. */
QV_API qv_fmt qv_find_named_fmt(qv_gpu gpu, const char *name);
/* The first format with that DRM fourcc; NULL for 0 or no match. */
QV_API qv_fmt qv_find_fourcc(qv_gpu gpu, uint32_t fourcc);

/* The GLSL image-format qualifier of the format used with `components`
 * channels, or NULL. For backends filling `glsl_format`. */
QV_API const char *qv_fmt_glsl_format(qv_fmt fmt, int components);
/* The DRM fourcc of the format's name, 0 when it has none. For backends
 * filling `fourcc`. */
QV_API uint32_t qv_fmt_fourcc(qv_fmt fmt);

/* ------------------------------------------------------------------------ */
/* Textures, buffers, syncs and timers                                      */

/* An external handle; which member counts follows from the handle kind. */
typedef union qv_handle {
    int fd;       /* QV_HANDLE_FD, QV_HANDLE_DMA_BUF */
    void *handle; /* QV_HANDLE_WIN32, QV_HANDLE_WIN32_KMT */
    void *ptr;    /* QV_HANDLE_HOST_PTR */
} qv_handle;

/* External memory of an imported or exported object. Every field defaults to 0 (NULL, false)
 * unless its comment says otherwise. */
typedef struct qv_shared_mem {
    qv_handle handle;        /* the memory (by handle kind); default none */
    size_t size;             /* bytes of the memory; default 0 */
    size_t offset;           /* where the object starts inside it; default 0 */
    uint64_t drm_format_mod; /* DRM format modifier of a dma-buf; default 0 (linear) */
    size_t stride_w;         /* row stride of a dma-buf import in texels; 0 = tight */
    size_t stride_h;         /* plane stride of a dma-buf import in rows; 0 = tight */
    int plane;               /* plane of a multi-plane surface; default 0 */
} qv_shared_mem;

typedef enum qv_sampler_type QV_GPU_ENUM_INT {
    QV_SAMPLER_NORMAL = 0,
    QV_SAMPLER_RECT = 1,
    QV_SAMPLER_EXTERNAL = 2,
} qv_sampler_type;

/* What a texture is created with. Every field defaults to 0 (NULL, false)
 * unless its comment says otherwise. */
typedef struct qv_tex_params {
    /* Extent: h == 0 makes a 1-D texture, else d == 0 a 2-D one, else 3-D.
     * w is required; h and d default to 0. */
    int w, h, d;
    qv_fmt format;            /* a format of this GPU (required) */
    bool sampleable;          /* uses asked for; each defaults to false */
    bool renderable;
    bool storable;
    bool blit_src;
    bool blit_dst;
    bool host_writable;
    bool host_readable;
    qv_handle_type export_handle; /* default 0: none */
    qv_handle_type import_handle; /* default 0: none */
    qv_shared_mem shared_mem;     /* memory to import from; default none */
    const void *initial_data;     /* tightly packed texels, or NULL */
    void *user_data;              /* the caller's, never read */
    const char *debug_tag;        /* printed after failed checks; default NULL */
} qv_tex_params;

/* 1, 2 or 3 by the extent rule above. */
QV_API int qv_tex_params_dimension(const qv_tex_params params);

typedef struct qv_tex_t {
    qv_tex_params params;             /* the creation parameters */
    const struct qv_tex_t *planes[4]; /* plane textures of a planar format */
    const struct qv_tex_t *parent;    /* set on a plane texture */
    qv_shared_mem shared_mem;         /* filled on export or import */
    qv_sampler_type sampler_type;     /* set by backends wrapping foreign textures */
} qv_tex_t;

typedef const struct qv_tex_t *qv_tex;

/* What a buffer is created with. Every field defaults to 0 (NULL, false)
 * unless its comment says otherwise. */
typedef struct qv_buf_params {
    size_t size;              /* bytes (required) */
    bool host_writable;       /* uses asked for; each defaults to false */
    bool host_readable;
    bool host_mapped;         /* persistently mapped: `data` is set */
    bool uniform;
    bool storable;
    bool drawable;
    int memory_type;          /* 0: any; other values are backend preferences */
    qv_fmt format;            /* element format of a texel buffer, else NULL */
    qv_handle_type export_handle; /* default 0: none */
    qv_handle_type import_handle; /* default 0: none */
    qv_shared_mem shared_mem;     /* memory to import from; default none */
    const void *initial_data;     /* `size` bytes, or NULL */
    void *user_data;              /* the caller's, never read */
    const char *debug_tag;        /* printed after failed checks; default NULL */
} qv_buf_params;

typedef struct qv_buf_t {
    qv_buf_params params;     /* the creation parameters */
    uint8_t *data;            /* the host mapping of a host_mapped buffer, else NULL */
    qv_shared_mem shared_mem; /* filled on export or import */
} qv_buf_t;

typedef const struct qv_buf_t *qv_buf;

/* A GPU timer; opaque. */
typedef struct qv_timer_t *qv_timer;

/* One upload or download. Every field defaults to 0 (NULL, false)
 * unless its comment says otherwise. */
typedef struct qv_tex_transfer_params {
    qv_tex tex;               /* required */
    qv_rect3d rc;             /* texel box; all zero = the whole texture; never flipped */
    size_t row_pitch;         /* bytes between rows of the host data; 0 = tight */
    size_t depth_pitch;       /* bytes between planes of the host data; 0 = tight */
    qv_timer timer;           /* measures the transfer; default NULL */
    /* With a callback the call returns at once and the callback runs once the
     * data has arrived. Default NULL. */
    void (*callback)(void *priv);
    void *priv;
    /* Exactly one of `buf` (at `buf_offset`, default 0) and `ptr`. */
    qv_buf buf;
    size_t buf_offset;
    void *ptr;
} qv_tex_transfer_params;

/* Bytes a (checked) transfer spans in host memory: (z1 - z0 - 1) *
 * depth_pitch + (y1 - y0 - 1) * row_pitch + (x1 - x0) * texel_size. An empty
 * box (or no params or texture) spans nothing; a span beyond SIZE_MAX gives
 * SIZE_MAX. */
QV_API size_t qv_tex_transfer_size(const qv_tex_transfer_params *par);

typedef enum qv_tex_sample_mode QV_GPU_ENUM_INT {
    QV_TEX_SAMPLE_NEAREST = 0,
    QV_TEX_SAMPLE_LINEAR = 1,
} qv_tex_sample_mode;

typedef enum qv_tex_address_mode QV_GPU_ENUM_INT {
    QV_TEX_ADDRESS_CLAMP = 0,
    QV_TEX_ADDRESS_REPEAT = 1,
    QV_TEX_ADDRESS_MIRROR = 2,
} qv_tex_address_mode;

/* One blit. Every field defaults to 0 (NULL, false)
 * unless its comment says otherwise. */
typedef struct qv_tex_blit_params {
    qv_tex src, dst;           /* required */
    qv_rect3d src_rc;          /* all zero = the whole texture; flipped mirrors */
    qv_rect3d dst_rc;
    qv_tex_sample_mode sample_mode; /* default QV_TEX_SAMPLE_NEAREST */
} qv_tex_blit_params;

/* Which member counts follows from the texture format's type. */
typedef union qv_clear_color {
    float f[4];
    int32_t i[4];
    uint32_t u[4];
} qv_clear_color;

/* An exportable synchronisation object. */
typedef struct qv_sync_t {
    qv_handle signal_handle;
    qv_handle wait_handle;
} qv_sync_t;

typedef const struct qv_sync_t *qv_sync;

/* Destroy calls take the address of the handle, do nothing for an empty
 * handle and clear it. Failed checks log "Validation failed: ..." with the
 * condition, a stack trace and the object's debug tag, and fail the call. */
QV_API qv_tex qv_tex_create(qv_gpu gpu, const qv_tex_params *params);
QV_API void qv_tex_destroy(qv_gpu gpu, qv_tex *tex);
/* Keeps *tex when it already fits `params` (invalidating it), else replaces
 * it; *tex is NULL after a failure. Refuses initial_data and imports. */
QV_API bool qv_tex_recreate(qv_gpu gpu, qv_tex *tex, const qv_tex_params *params);
/* The old contents may be discarded. */
QV_API void qv_tex_invalidate(qv_gpu gpu, qv_tex tex);
QV_API void qv_tex_clear_ex(qv_gpu gpu, qv_tex dst, const qv_clear_color color);
/* Only for float-sampled formats. */
QV_API void qv_tex_clear(qv_gpu gpu, qv_tex dst, const float color[4]);
QV_API void qv_tex_blit(qv_gpu gpu, const qv_tex_blit_params *params);
QV_API bool qv_tex_upload(qv_gpu gpu, const qv_tex_transfer_params *params);
QV_API bool qv_tex_download(qv_gpu gpu, const qv_tex_transfer_params *params);
/* Whether the texture is still busy after waiting up to `timeout` ns. */
QV_API bool qv_tex_poll(qv_gpu gpu, qv_tex tex, uint64_t timeout);
QV_API bool qv_tex_export(qv_gpu gpu, qv_tex tex, qv_sync sync);

QV_API qv_buf qv_buf_create(qv_gpu gpu, const qv_buf_params *params);
QV_API void qv_buf_destroy(qv_gpu gpu, qv_buf *buf);
/* Keeps *buf when it already fits `params`, else replaces it; *buf is NULL
 * after a failure. Refuses initial_data. */
QV_API bool qv_buf_recreate(qv_gpu gpu, qv_buf *buf, const qv_buf_params *params);
QV_API void qv_buf_write(qv_gpu gpu, qv_buf buf, size_t buf_offset, const void *data, size_t size);
QV_API bool qv_buf_read(qv_gpu gpu, qv_buf buf, size_t buf_offset, void *dest, size_t size);
QV_API void qv_buf_copy(qv_gpu gpu, qv_buf dst, size_t dst_offset,
                        qv_buf src, size_t src_offset, size_t size);
QV_API bool qv_buf_export(qv_gpu gpu, qv_buf buf);
/* Whether the buffer is still busy after waiting up to `timeout` ns. */
QV_API bool qv_buf_poll(qv_gpu gpu, qv_buf buf, uint64_t timeout);

QV_API qv_sync qv_sync_create(qv_gpu gpu, qv_handle_type handle_type);
QV_API void qv_sync_destroy(qv_gpu gpu, qv_sync *sync);

/* NULL when the GPU has no timers; callers treat NULL as no timing. */
QV_API qv_timer qv_timer_create(qv_gpu gpu);
QV_API void qv_timer_destroy(qv_gpu gpu, qv_timer *timer);
/* Nanoseconds of one finished measurement; 0 when none is ready. */
QV_API uint64_t qv_timer_query(qv_gpu gpu, qv_timer timer);

QV_API void qv_gpu_flush(qv_gpu gpu);
/* Blocks until the GPU is idle. */
QV_API void qv_gpu_finish(qv_gpu gpu);
QV_API bool qv_gpu_is_failed(qv_gpu gpu);

/* ------------------------------------------------------------------------ */
/* Shader variables, layouts, descriptors and passes                        */

typedef enum qv_var_type QV_GPU_ENUM_INT {
    QV_VAR_INVALID = 0,
    QV_VAR_SINT,
    QV_VAR_UINT,
    QV_VAR_FLOAT,
} qv_var_type;

/* A shader variable; the constructors below fill every field. */
typedef struct qv_var {
    const char *name;
    qv_var_type type;
    int dim_v; /* vector length 1 to 4 (rows of a matrix) */
    int dim_m; /* matrix columns 1 to 4; 1 for a vector */
    int dim_a; /* array length, at least 1 */
} qv_var;

/* A GLSL type name with its variable (whose name is NULL). */
typedef struct qv_named_var {
    const char *glsl_name;
    qv_var var;
} qv_named_var;

/* The 20 types of the constructors below, ended by an all-zero entry. */
QV_API extern const qv_named_var qv_var_glsl_types[];

/* Constructors; each returns a variable with dim_a 1. */
QV_API qv_var qv_var_float(const char *name);
QV_API qv_var qv_var_vec2(const char *name);
QV_API qv_var qv_var_vec3(const char *name);
QV_API qv_var qv_var_vec4(const char *name);
QV_API qv_var qv_var_mat2(const char *name);
QV_API qv_var qv_var_mat2x3(const char *name);
QV_API qv_var qv_var_mat2x4(const char *name);
QV_API qv_var qv_var_mat3(const char *name);
QV_API qv_var qv_var_mat3x4(const char *name);
QV_API qv_var qv_var_mat4x2(const char *name);
QV_API qv_var qv_var_mat4x3(const char *name);
QV_API qv_var qv_var_mat4(const char *name);
QV_API qv_var qv_var_int(const char *name);
QV_API qv_var qv_var_ivec2(const char *name);
QV_API qv_var qv_var_ivec3(const char *name);
QV_API qv_var qv_var_ivec4(const char *name);
QV_API qv_var qv_var_uint(const char *name);
QV_API qv_var qv_var_uvec2(const char *name);
QV_API qv_var qv_var_uvec3(const char *name);
QV_API qv_var qv_var_uvec4(const char *name);

/* Bytes of one scalar: 4. */
QV_API size_t qv_var_type_size(qv_var_type type);
/* "float", "mat3x4", "uvec2", ...; NULL for combinations GLSL has no name for. */
QV_API const char *qv_var_glsl_type_name(qv_var var);
/* A vector variable matching the format's type and component count; for a
 * NULL format one without a GLSL type. */
QV_API qv_var qv_var_from_fmt(qv_fmt fmt, const char *name);

/* Where a variable lies in memory. */
typedef struct qv_var_layout {
    size_t offset; /* start of the variable */
    size_t stride; /* bytes between rows (matrix columns, array elements) */
    size_t size;   /* total bytes */
} qv_var_layout;

/* Tightly packed host layout, std140 and std430 layouts of `var` placed at
 * or after `offset`. */
QV_API qv_var_layout qv_var_host_layout(size_t offset, const qv_var *var);
QV_API qv_var_layout qv_std140_layout(size_t offset, const qv_var *var);
QV_API qv_var_layout qv_std430_layout(size_t offset, const qv_var *var);

/* Copies one variable between two layouts of it, row by row when the strides
 * differ; padding of the destination is left untouched. */
QV_API void memcpy_layout(void *dst, qv_var_layout dst_layout,
                          const void *src, qv_var_layout src_layout);

typedef enum qv_desc_type QV_GPU_ENUM_INT {
    QV_DESC_INVALID = 0,
    QV_DESC_SAMPLED_TEXTURE,
    QV_DESC_STORAGE_IMAGE,
    QV_DESC_UNIFORM_BUFFER,
    QV_DESC_STORAGE_BUFFER,
    QV_DESC_UNIFORM_TEXEL_BUFFER,
    QV_DESC_STORAGE_TEXEL_BUFFER,
    QV_DESC_TYPE_COUNT,
} qv_desc_type;

typedef enum qv_desc_access QV_GPU_ENUM_INT {
    QV_DESC_ACCESS_READWRITE = 0,
    QV_DESC_ACCESS_READONLY,
    QV_DESC_ACCESS_WRITEONLY,
} qv_desc_access;

/* The backend's binding namespace for a descriptor type: descriptors in
 * different namespaces may share a binding number. */
QV_API int qv_desc_namespace(qv_gpu gpu, qv_desc_type type);
/* "", "readonly" or "writeonly". */
QV_API const char *qv_desc_access_glsl_name(qv_desc_access mode);

/* A descriptor of a pass. Every field defaults to 0 (NULL, false)
 * unless its comment says otherwise. */
typedef struct qv_desc {
    const char *name;      /* required */
    qv_desc_type type;     /* required */
    int binding;
    qv_desc_access access; /* storage images and buffers; default READWRITE */
} qv_desc;

/* What a descriptor is bound to in one run. Every field defaults to 0 (NULL, false)
 * unless its comment says otherwise. */
typedef struct qv_desc_binding {
    const void *object;               /* the qv_tex or qv_buf, by descriptor type (required) */
    qv_tex_address_mode address_mode; /* default QV_TEX_ADDRESS_CLAMP */
    qv_tex_sample_mode sample_mode;   /* default QV_TEX_SAMPLE_NEAREST */
} qv_desc_binding;

/* A new value of one variable in one run. */
typedef struct qv_var_update {
    int index;        /* into the pass's variables; default 0 */
    const void *data; /* tightly packed in the host layout (required) */
} qv_var_update;

/* A specialization constant. */
typedef struct qv_constant {
    qv_var_type type; /* required: SINT, UINT or FLOAT */
    int id;           /* the GLSL constant id; default 0 */
    size_t offset;    /* where its 4-byte value lies in the constant data; default 0 */
} qv_constant;

typedef struct qv_vertex_attrib {
    const char *name; /* required */
    qv_fmt fmt;       /* required; needs QV_FMT_CAP_VERTEX */
    size_t offset;    /* within one vertex; default 0 */
    int location;     /* default 0 */
} qv_vertex_attrib;

typedef enum qv_blend_mode QV_GPU_ENUM_INT {
    QV_BLEND_ZERO = 0,
    QV_BLEND_ONE,
    QV_BLEND_SRC_ALPHA,
    QV_BLEND_ONE_MINUS_SRC_ALPHA,
} qv_blend_mode;

/* Every factor defaults to QV_BLEND_ZERO. */
typedef struct qv_blend_params {
    qv_blend_mode src_rgb;
    qv_blend_mode dst_rgb;
    qv_blend_mode src_alpha;
    qv_blend_mode dst_alpha;
} qv_blend_params;

/* Straight-alpha compositing over the target. */
QV_API extern const qv_blend_params qv_alpha_overlay;

typedef enum qv_pass_type QV_GPU_ENUM_INT {
    QV_PASS_INVALID = 0,
    QV_PASS_RASTER,
    QV_PASS_COMPUTE,
} qv_pass_type;

typedef enum qv_prim_type QV_GPU_ENUM_INT {
    QV_PRIM_TRIANGLE_LIST = 0,
    QV_PRIM_TRIANGLE_STRIP,
} qv_prim_type;

typedef enum qv_index_format QV_GPU_ENUM_INT {
    QV_INDEX_U16 = 0, /* 2 bytes per index */
    QV_INDEX_U32,     /* 4 bytes per index */
} qv_index_format;

/* What a pass is created with. Every field defaults to 0 (NULL, false)
 * unless its comment says otherwise. */
typedef struct qv_pass_params {
    qv_pass_type type;               /* required: RASTER or COMPUTE */
    const qv_var *variables;         /* plain global uniforms */
    int num_variables;
    const qv_desc *descriptors;
    int num_descriptors;
    const qv_constant *constants;
    int num_constants;
    const void *constant_data;       /* the constants' initial values */
    size_t push_constants_size;      /* default 0: none */
    const char *glsl_shader;         /* fragment shader, or the compute shader (required) */
    const uint8_t *cached_program;   /* a backend's program blob, or NULL */
    size_t cached_program_len;

    /* Raster passes only. */
    qv_prim_type vertex_type;        /* default QV_PRIM_TRIANGLE_LIST */
    const qv_vertex_attrib *vertex_attribs;
    int num_vertex_attribs;
    size_t vertex_stride;
    const char *vertex_shader;       /* required */
    qv_fmt target_format;            /* required; renderable */
    const qv_blend_params *blend_params; /* NULL: no blending */
    bool load_target;                /* reads the target's old contents */
} qv_pass_params;

typedef struct qv_pass_t {
    qv_pass_params params; /* a deep copy of the creation parameters */
} qv_pass_t;

typedef const struct qv_pass_t *qv_pass;

/* One invocation of a pass. Every field defaults to 0 (NULL, false)
 * unless its comment says otherwise. */
typedef struct qv_pass_run_params {
    qv_pass pass;                      /* required */
    const void *constant_data;         /* current constant values; NULL = creation values */
    const qv_var_update *var_updates;
    int num_var_updates;
    const qv_desc_binding *desc_bindings; /* one per descriptor, in order */
    const void *push_constants;        /* push_constants_size bytes */
    qv_timer timer;                    /* default NULL */

    /* Raster passes only. */
    qv_tex target;                     /* required; renderable */
    qv_rect2d viewport;                /* all zero = the whole target */
    qv_rect2d scissors;                /* all zero = the whole target */
    int vertex_count;
    const void *vertex_data;           /* or vertex_buf at buf_offset */
    qv_buf vertex_buf;
    size_t buf_offset;
    const void *index_data;            /* or index_buf at index_offset; optional */
    qv_buf index_buf;
    qv_index_format index_fmt;         /* default QV_INDEX_U16 */
    size_t index_offset;

    /* Compute passes only. */
    int compute_groups[3];             /* work groups per dimension */
} qv_pass_run_params;

/* NULL after a failed check or a backend refusal; the shader sources are
 * logged when the logger admits errors. */
QV_API qv_pass qv_pass_create(qv_gpu gpu, const qv_pass_params *params);
QV_API void qv_pass_destroy(qv_gpu gpu, qv_pass *pass);
/* A run that fails its checks does not happen; the pass stays usable. */
QV_API void qv_pass_run(qv_gpu gpu, const qv_pass_run_params *params);

QV_API_END

#endif /* VOREROVEZ_GPU_H */
