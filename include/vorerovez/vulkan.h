/* The Vulkan GPU: instance creation and device choice over the host's
 * vkGetInstanceProcAddr, device creation or import, interop with host
 * images and semaphores. Nothing of Vulkan is linked: every entry point is
 * loaded through the `get_proc_addr` the host passes. */
#ifndef VOREROVEZ_VULKAN_H
#define VOREROVEZ_VULKAN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#include <vorerovez/config.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/swapchain.h>

QV_API_BEGIN

/* ------------------------------------------------------------------------ */
/* Instance                                                                 */

/* Every field defaults to 0 (NULL, false). */
typedef struct qv_vk_inst_params {
    bool debug;                 /* enable a validation layer and the debug messenger */
    bool debug_extra;           /* also GPU-assisted validation and best practices (needs debug) */
    uint32_t max_api_version;   /* packed Vulkan version cap; 0 = no cap */
    PFN_vkGetInstanceProcAddr get_proc_addr; /* required */
    const char *const *extensions;     /* enabled unconditionally */
    int num_extensions;
    const char *const *opt_extensions; /* enabled when available */
    int num_opt_extensions;
    const char *const *layers;         /* enabled unconditionally */
    int num_layers;
    const char *const *opt_layers;     /* enabled when available */
    int num_opt_layers;
} qv_vk_inst_params;

/* All fields zero. */
QV_API extern const qv_vk_inst_params qv_vk_inst_default_params;

/* An instance made by the library; read-only for the host. */
typedef struct qv_vk_inst_t {
    VkInstance instance;
    uint32_t api_version;                /* the version it was created with */
    PFN_vkGetInstanceProcAddr get_proc_addr;
    const char *const *extensions;       /* every enabled extension, in order */
    int num_extensions;
    const char *const *layers;           /* every enabled layer, in order */
    int num_layers;
} qv_vk_inst_t;

typedef const struct qv_vk_inst_t *qv_vk_inst;

/* NULL params mean the defaults (which lack `get_proc_addr`, so fail). The
 * logger receives the debug messenger's output and must outlive the
 * instance. NULL on failure. */
QV_API qv_vk_inst qv_vk_inst_create(qv_log log, const qv_vk_inst_params *params);
/* Destroys the messenger and the instance and clears the handle; an empty
 * handle does nothing. */
QV_API void qv_vk_inst_destroy(qv_vk_inst *inst);

/* ------------------------------------------------------------------------ */
/* Device choice                                                            */

/* Every field defaults to 0 (NULL, false). */
typedef struct qv_vulkan_device_params {
    VkInstance instance;                     /* required */
    PFN_vkGetInstanceProcAddr get_proc_addr; /* required */
    VkSurfaceKHR surface;    /* a device must be able to present to it; optional */
    const char *device_name; /* exact name; optional */
    uint8_t device_uuid[16]; /* all zero = not given */
    bool allow_software;     /* CPU devices may be chosen by score */
} qv_vulkan_device_params;

/* The device a UUID or name names, else the best-scored one; VK_NULL_HANDLE
 * when none qualifies. */
QV_API VkPhysicalDevice qv_vulkan_choose_device(qv_log log, const qv_vulkan_device_params *params);

/* ------------------------------------------------------------------------ */
/* Device                                                                   */

/* A queue family and the number of its queues in use. */
typedef struct qv_vulkan_queue {
    uint32_t index; /* queue family */
    uint32_t count; /* queues used; 0 = not given */
} qv_vulkan_queue;

/* NULL means qv_vulkan_default_params. Fields default to 0 (NULL, false)
 * unless stated. */
typedef struct qv_vulkan_params {
    VkInstance instance;                     /* VK_NULL_HANDLE: make one */
    PFN_vkGetInstanceProcAddr get_proc_addr; /* required */
    const qv_vk_inst_params *instance_params; /* for the instance made here; NULL = defaults */
    VkSurfaceKHR surface;                    /* must be presentable; optional */
    VkPhysicalDevice device;                 /* VK_NULL_HANDLE: choose */
    const char *device_name;                 /* choice criteria, as in qv_vulkan_device_params */
    uint8_t device_uuid[16];
    bool allow_software;
    bool async_transfer;      /* dedicated transfer family when there is one; default true */
    bool async_compute;       /* dedicated compute family when there is one; default true */
    int queue_count;          /* queues used per family; 0 or negative = all; default 1 */
    VkQueueFlags extra_queues; /* families with any of these bits get their queues too */
    const char *const *extensions;     /* device extensions enabled unconditionally */
    int num_extensions;
    const char *const *opt_extensions; /* enabled when the device offers them */
    int num_opt_extensions;
    const VkPhysicalDeviceFeatures2 *features; /* wanted in addition; may be NULL */
    int max_glsl_version;     /* cap on the GLSL version; 0 = none */
    uint32_t max_api_version; /* cap on the device API version; 0 = none */
} qv_vulkan_params;

/* async_transfer and async_compute true, queue_count 1, all else zero. */
QV_API extern const qv_vulkan_params qv_vulkan_default_params;

/* The device extensions a host that imports its own device should enable
 * when it can (15 names). */
QV_API extern const char *const qv_vulkan_recommended_extensions[];
QV_API extern const int qv_vulkan_num_recommended_extensions;

/* Feature chains: what the library needs, and what it uses when present. */
QV_API extern const VkPhysicalDeviceFeatures2 qv_vulkan_required_features;
QV_API extern const VkPhysicalDeviceFeatures2 qv_vulkan_recommended_features;

/* A Vulkan device with its GPU object; read-only for the host. */
typedef struct qv_vulkan_t {
    qv_gpu gpu;
    VkInstance instance;
    VkPhysicalDevice phys_device;
    VkDevice device;
    PFN_vkGetInstanceProcAddr get_proc_addr;
    uint32_t api_version;           /* of the device, after every cap */
    const char *const *extensions;  /* enabled device extensions */
    int num_extensions;
    /* The enabled features, in both the core-version and the extension
     * forms. */
    const VkPhysicalDeviceFeatures2 *features;
    qv_vulkan_queue queue_graphics;
    qv_vulkan_queue queue_compute;
    qv_vulkan_queue queue_transfer;
    /* The host calls these around its own use of any queue the library
     * uses (submission, presentation, waits). */
    void (*lock_queue)(const struct qv_vulkan_t *vk, uint32_t qf, uint32_t qidx);
    void (*unlock_queue)(const struct qv_vulkan_t *vk, uint32_t qf, uint32_t qidx);
    const qv_vulkan_queue *queues;  /* one per command pool, in pool order */
    int num_queues;
} qv_vulkan_t;

typedef const struct qv_vulkan_t *qv_vulkan;

QV_API qv_vulkan qv_vulkan_create(qv_log log, const qv_vulkan_params *params);

/* A device the host made. Fields default to 0 (NULL). */
typedef struct qv_vulkan_import_params {
    VkInstance instance;                     /* required */
    PFN_vkGetInstanceProcAddr get_proc_addr; /* required */
    VkPhysicalDevice phys_device;            /* required */
    VkDevice device;                         /* required */
    const char *const *extensions;           /* the extensions the host enabled */
    int num_extensions;
    qv_vulkan_queue queue_graphics;          /* required */
    qv_vulkan_queue queue_compute;           /* count 0 = not given */
    qv_vulkan_queue queue_transfer;          /* count 0 = not given */
    const VkPhysicalDeviceFeatures2 *features; /* the chain the device was created with */
    /* The host's queue locks, both or neither; without them the library
     * uses its own. */
    void (*lock_queue)(void *queue_ctx, uint32_t qf, uint32_t qidx);
    void (*unlock_queue)(void *queue_ctx, uint32_t qf, uint32_t qidx);
    void *queue_ctx;
    int max_glsl_version;     /* 0 = no cap */
    uint32_t max_api_version; /* 0 = no cap */
} qv_vulkan_import_params;

/* The device is not destroyed by qv_vulkan_destroy. */
QV_API qv_vulkan qv_vulkan_import(qv_log log, const qv_vulkan_import_params *params);

/* Waits for every submitted command, destroys the GPU and everything the
 * library made, and clears the handle; an empty handle does nothing. The
 * swapchain and every object of the GPU must be destroyed first. */
QV_API void qv_vulkan_destroy(qv_vulkan *vk);

/* The Vulkan device of a GPU made by this backend, else NULL. */
QV_API qv_vulkan qv_vulkan_get(qv_gpu gpu);

/* ------------------------------------------------------------------------ */
/* Semaphores                                                               */

/* A timeline point (or a binary semaphore with value 0). */
typedef struct qv_vulkan_sem {
    VkSemaphore sem;
    uint64_t value;
} qv_vulkan_sem;

/* Fields default to 0 (NULL). */
typedef struct qv_vulkan_sem_params {
    VkSemaphoreType type;
    uint64_t initial_value;       /* timeline semaphores */
    qv_handle_type export_handle; /* 0 = none; one of the GPU's export_caps.sync */
    qv_handle *out_handle;        /* receives the exported handle */
    const char *debug_tag;
} qv_vulkan_sem_params;

/* VK_NULL_HANDLE on failure. */
QV_API VkSemaphore qv_vulkan_sem_create(qv_gpu gpu, const qv_vulkan_sem_params *params);
/* Destroys a non-null semaphore and clears it. */
QV_API void qv_vulkan_sem_destroy(qv_gpu gpu, VkSemaphore *semaphore);

/* ------------------------------------------------------------------------ */
/* Images                                                                   */

/* Fields default to 0 (NULL). */
typedef struct qv_vulkan_wrap_params {
    VkImage image;              /* required */
    VkImageAspectFlags aspect;  /* 0 = every plane, or colour */
    int width, height, depth;   /* extent by the rule of qv_tex_params */
    VkFormat format;            /* required; a format of the GPU */
    VkImageUsageFlags usage;    /* the image's usage; decides the texture's uses */
    void *user_data;
    const char *debug_tag;
} qv_vulkan_wrap_params;

/* The texture starts held: release it before the library uses it. The
 * image stays the host's. NULL on failure. */
QV_API qv_tex qv_vulkan_wrap(qv_gpu gpu, const qv_vulkan_wrap_params *params);
/* The image behind a texture; `out_format` and `out_flags` may be NULL. */
QV_API VkImage qv_vulkan_unwrap(qv_gpu gpu, qv_tex tex, VkFormat *out_format,
                                VkImageUsageFlags *out_flags);

typedef struct qv_vulkan_hold_params {
    qv_tex tex;              /* required */
    VkImageLayout layout;    /* layout to move to */
    VkImageLayout *out_layout; /* when set, the layout stays and is reported here */
    uint32_t qf;             /* queue family to hand the image to */
    qv_vulkan_sem semaphore; /* signalled once the image is free for outside use; required */
} qv_vulkan_hold_params;

typedef struct qv_vulkan_release_params {
    qv_tex tex;              /* required */
    VkImageLayout layout;    /* the layout the image is in now */
    uint32_t qf;             /* the family that owns it now */
    qv_vulkan_sem semaphore; /* waited on before the next use; null = none */
} qv_vulkan_release_params;

/* Hands the image to outside work; false when already held or on failure. */
QV_API bool qv_vulkan_hold_ex(qv_gpu gpu, const qv_vulkan_hold_params *params);
/* Takes the image back. */
QV_API void qv_vulkan_release_ex(qv_gpu gpu, const qv_vulkan_release_params *params);

/* Older forms: hold to `layout` on VK_QUEUE_FAMILY_IGNORED; hold keeping the
 * layout (reported through `out_layout`); release on VK_QUEUE_FAMILY_IGNORED. */
QV_API bool qv_vulkan_hold(qv_gpu gpu, qv_tex tex, VkImageLayout layout, qv_vulkan_sem semaphore);
QV_API bool qv_vulkan_hold_raw(qv_gpu gpu, qv_tex tex, VkImageLayout *out_layout,
                               qv_vulkan_sem semaphore);
QV_API void qv_vulkan_release(qv_gpu gpu, qv_tex tex, VkImageLayout layout, qv_vulkan_sem semaphore);

/* ------------------------------------------------------------------------ */
/* Swapchain                                                                */

/* Fields default to 0 (NULL, false). */
typedef struct qv_vulkan_swapchain_params {
    VkSurfaceKHR surface;         /* required; the device must present to it */
    VkPresentModeKHR present_mode; /* falls back to FIFO when the surface lacks it */
    int swapchain_depth;          /* frames in flight; 0 = 3; negative is refused */
    bool allow_suboptimal;        /* keep using a suboptimal swapchain */
} qv_vulkan_swapchain_params;

/* Needs VK_KHR_swapchain (enabled when the device was created with a
 * surface). NULL on failure. */
QV_API qv_swapchain qv_vulkan_create_swapchain(qv_vulkan vk, const qv_vulkan_swapchain_params *params);
/* Whether the last acquire or present reported the swapchain suboptimal;
 * false for a swapchain of another backend. */
QV_API bool qv_vulkan_swapchain_suboptimal(qv_swapchain sw);

QV_API_END

#endif /* VOREROVEZ_VULKAN_H */
