// Vulkan instance creation, the debug messenger, physical device choice, and
// the device context: creation, import of a host device, and destruction.
#include "context.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <span>

#include "command.h"
#include "gpu.h"
#include "malloc.h"
#include "utils.h"

namespace {

// The oldest Vulkan version the backend runs on.
constexpr uint32_t min_api_version = VK_MAKE_API_VERSION(0, 1, 2, 0);

// Logged by each entry point that receives a get_proc_addr from the caller: instance creation,
// device choice, device creation and import. None of them can load a function without it, so they
// stop there.
const char *const missing_gipa_msg =
    "No `vkGetInstanceProcAddr` function provided, and libquivel built without linking "
    "against this function!";

// A name that cannot be resolved comes back as a null pointer through the cast, so callers test
// the result before use. A null `inst` is valid only for the global commands, the ones that work
// before an instance exists, such as vkCreateInstance.
template <typename T>
T load_fn(PFN_vkGetInstanceProcAddr gipa, VkInstance inst, const char *name)
{
    return reinterpret_cast<T>(gipa(inst, name));
}

// Checks a host list of names: a count that is not negative, a list where
// the count asks for one, and no NULL entry.
bool check_name_list(qv_log log, const char *what, const char *const *list, int num)
{
    if (num < 0) {
        QV_ERR(log, "Invalid number of %s: %d", what, num);
        return false;
    }
    if (num > 0 && !list) {
        QV_ERR(log, "%d %s given, but the list is NULL", num, what);
        return false;
    }
    // With `num` at 0 the list is not touched, so a NULL list with a zero count passes. The NULL
    // test on each entry matters because the accepted names later go to strcmp.
    for (int i = 0; i < num; i++) {
        if (!list[i]) {
            QV_ERR(log, "Entry %d of the %s is NULL", i, what);
            return false;
        }
    }
    return true;
}

// Compares the text and not the pointers, so a literal, a host string and a qv_strdup copy of one
// name count as the same entry. list_add relies on this to keep the lists free of duplicates.
bool list_has(const qv_array<const char *> &list, const char *name)
{
    for (const char *entry : list) {
        if (strcmp(entry, name) == 0)
            return true;
    }
    return false;
}

// Appends a name unless the list holds it already.
void list_add(void *parent, qv_array<const char *> &list, const char *name)
{
    if (!list_has(list, name))
        qv_array_append(parent, list, name);
}

// A linear search over the fixed-size names filled in by Vulkan. With `num` at 0 it gives false
// without reading `props`.
bool props_have_ext(const VkExtensionProperties *props, uint32_t num, const char *name)
{
    for (uint32_t i = 0; i < num; i++) {
        if (strcmp(props[i].extensionName, name) == 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Instance

struct vk_inst_priv : qv_vk_inst_t {
    // Stays null when debugging is off or the messenger could not be made; inst_destroy_handles
    // tests it before loading the destroy function.
    VkDebugUtilsMessengerEXT debug_utils_cb;
    // This list and the layer list back the public `extensions` and `layers` pointers, so they are
    // allocated under the instance object and must not grow once those pointers are set.
    qv_array<const char *> exts_list;
    qv_array<const char *> layers_list;
};

// The extensions one layer provides.
struct layer_exts {
    // Points into the scratch array of layer properties, which is freed when instance creation
    // ends. A name that has to outlive that is copied with qv_strdup first.
    const char *layer;
    VkExtensionProperties *exts;
    uint32_t num;
};

// The layer that provides an extension, or NULL.
const char *layer_providing(const qv_array<layer_exts> &layers, const char *ext)
{
    for (const layer_exts &l : layers) {
        if (props_have_ext(l.exts, l.num, ext))
            return l.layer;
    }
    return nullptr;
}

// Builds the instance in a fixed order: check the host's lists, load the global functions, settle
// the version, gather layers and then extensions, create, and finally attach the messenger. Lists
// that must survive hang off `res`, query results off `tmp`, which the caller frees. Nothing after
// a successful CreateInstance returns false, so a failed call leaves `res` without an instance
// handle.
bool inst_create(qv_log log, const qv_vk_inst_params *params, vk_inst_priv *res, void *tmp)
{
    PFN_vkGetInstanceProcAddr gipa = params->get_proc_addr;
    if (!gipa) {
        QV_FATAL(log, "%s", missing_gipa_msg);
        return false;
    }
    if (!check_name_list(log, "instance extensions", params->extensions, params->num_extensions) ||
        !check_name_list(log, "optional instance extensions", params->opt_extensions,
                         params->num_opt_extensions) ||
        !check_name_list(log, "instance layers", params->layers, params->num_layers) ||
        !check_name_list(log, "optional instance layers", params->opt_layers,
                         params->num_opt_layers))
        return false;

    auto EnumerateInstanceVersion =
        load_fn<PFN_vkEnumerateInstanceVersion>(gipa, nullptr, "vkEnumerateInstanceVersion");
    auto EnumerateInstanceLayerProperties = load_fn<PFN_vkEnumerateInstanceLayerProperties>(
        gipa, nullptr, "vkEnumerateInstanceLayerProperties");
    auto EnumerateInstanceExtensionProperties =
        load_fn<PFN_vkEnumerateInstanceExtensionProperties>(
            gipa, nullptr, "vkEnumerateInstanceExtensionProperties");
    auto CreateInstance = load_fn<PFN_vkCreateInstance>(gipa, nullptr, "vkCreateInstance");

    // Version
    uint32_t api_ver = VK_API_VERSION_1_0;
    // A Vulkan 1.0 loader has no vkEnumerateInstanceVersion. In that case `api_ver` keeps its 1.0
    // start value and the minimum test below rejects it.
    if (EnumerateInstanceVersion && VK_CALL(log, EnumerateInstanceVersion(&api_ver)) != VK_SUCCESS)
        return false;
    QV_DEBUG(log, "Available instance version: %d.%d.%d", VK_VER_ARGS(api_ver));
    // The cap is applied before the minimum test, so a cap that is too low fails as well: with 1.3
    // available and a cap of 1.1, `api_ver` becomes 1.1 and creation stops. A cap above the
    // available version changes nothing, and 0 means no cap.
    if (params->max_api_version) {
        if (params->max_api_version < api_ver)
            api_ver = params->max_api_version;
        QV_INFO(log, "Restricting API version to %d.%d.%d... new version %d.%d.%d",
                VK_VER_ARGS(params->max_api_version), VK_VER_ARGS(api_ver));
    }
    if (api_ver < min_api_version) {
        QV_FATAL(log, "Instance API version %d.%d.%d is lower than the minimum required version "
                 "of %d.%d.%d, cannot proceed!", VK_VER_ARGS(api_ver), VK_VER_ARGS(min_api_version));
        return false;
    }
    // Tested after the version so that a loader which is simply too old gets the version message
    // and not this one.
    if (!EnumerateInstanceLayerProperties || !EnumerateInstanceExtensionProperties ||
        !CreateInstance) {
        QV_ERR(log, "The Vulkan loader lacks the global functions to create an instance");
        return false;
    }

    VkInstanceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = api_ver;
    info.pApplicationInfo = &app;

    // Layers
    uint32_t num_layers_avail = 0;
    if (VK_CALL(log, EnumerateInstanceLayerProperties(&num_layers_avail, NULL)) != VK_SUCCESS)
        return false;
    auto *layers_avail = qv_calloc<VkLayerProperties>(tmp, num_layers_avail);
    // Negative results are errors, while VK_INCOMPLETE is positive and is accepted: a layer
    // installed between the two calls only means that the list is cut at the size allocated. The
    // count then holds the number of entries written.
    if (num_layers_avail &&
        VK_CALL(log, EnumerateInstanceLayerProperties(&num_layers_avail, layers_avail)) < 0)
        return false;

    QV_DEBUG(log, "Available layers:");
    for (uint32_t i = 0; i < num_layers_avail; i++) {
        QV_DEBUG(log, "    %s (v%d.%d.%d)", layers_avail[i].layerName,
                 VK_VER_ARGS(layers_avail[i].specVersion));
    }
    auto layer_available = [&](const char *name) {
        for (uint32_t i = 0; i < num_layers_avail; i++) {
            if (strcmp(layers_avail[i].layerName, name) == 0)
                return true;
        }
        return false;
    };

    qv_array<const char *> &layers = res->layers_list;
    const char *debug_layer = nullptr;
    if (params->debug) {
        // In order of preference: the first layer present is taken and the loop stops, so the
        // second name matters only on systems that lack the first.
        static const char *const debug_layers[] = {
            "VK_LAYER_KHRONOS_validation",
            "VK_LAYER_LUNARG_standard_validation",
        };
        for (const char *name : debug_layers) {
            if (layer_available(name)) {
                debug_layer = qv_strdup(res, name);
                break;
            }
        }
        if (debug_layer) {
            QV_INFO(log, "Enabling debug meta layer: %s", debug_layer);
            list_add(res, layers, debug_layer);
        } else {
            QV_WARN(log, "API debugging requested but no debug meta layers present... ignoring");
        }
    }
    // Requested layers are added without an availability test, so a missing one makes
    // CreateInstance fail. Optional layers are filtered in the loop below and dropped silently.
    for (int i = 0; i < params->num_layers; i++)
        list_add(res, layers, params->layers[i]);
    for (int i = 0; i < params->num_opt_layers; i++) {
        if (layer_available(params->opt_layers[i]))
            list_add(res, layers, params->opt_layers[i]);
    }
    // This Khronos layer implements VK_KHR_synchronization2 on drivers that lack it. The backend
    // requires that feature, so enabling the layer where it is installed widens the set of usable
    // devices.
    if (layer_available("VK_LAYER_KHRONOS_synchronization2"))
        list_add(res, layers, qv_strdup(res, "VK_LAYER_KHRONOS_synchronization2"));

    // Extensions of the instance itself, then of every available layer
    uint32_t num_exts_avail = 0;
    if (VK_CALL(log, EnumerateInstanceExtensionProperties(NULL, &num_exts_avail, NULL)) != VK_SUCCESS)
        return false;
    auto *exts_avail = qv_calloc<VkExtensionProperties>(tmp, num_exts_avail);
    if (num_exts_avail &&
        VK_CALL(log, EnumerateInstanceExtensionProperties(NULL, &num_exts_avail, exts_avail)) < 0)
        return false;

    // Kept per layer, so that an extension found only in a layer can be traced back to the layer
    // that has to be enabled with it.
    qv_array<layer_exts> layer_ext_lists = {};
    for (uint32_t i = 0; i < num_layers_avail; i++) {
        layer_exts le = {};
        le.layer = layers_avail[i].layerName;
        if (VK_CALL(log, EnumerateInstanceExtensionProperties(le.layer, &le.num, NULL)) != VK_SUCCESS)
            return false;
        le.exts = qv_calloc<VkExtensionProperties>(tmp, le.num);
        if (le.num && VK_CALL(log, EnumerateInstanceExtensionProperties(le.layer, &le.num, le.exts)) < 0)
            return false;
        // What the instance offers itself needs no layer.
        for (uint32_t j = 0; j < le.num; j++) {
            // Blanking the name takes the entry out of later look-ups. If the instance and a layer
            // both offer VK_EXT_debug_utils, layer_providing finds nothing for it and the layer is
            // not enabled on its account.
            if (props_have_ext(exts_avail, num_exts_avail, le.exts[j].extensionName))
                le.exts[j].extensionName[0] = '\0';
        }
        qv_array_append(tmp, layer_ext_lists, le);
    }

    QV_DEBUG(log, "Available instance extensions:");
    for (uint32_t i = 0; i < num_exts_avail; i++)
        QV_DEBUG(log, "    %s", exts_avail[i].extensionName);
    for (const layer_exts &le : layer_ext_lists) {
        for (uint32_t j = 0; j < le.num; j++) {
            if (le.exts[j].extensionName[0])
                QV_DEBUG(log, "    %s (via %s)", le.exts[j].extensionName, le.layer);
        }
    }

    // Enabled extensions
    qv_array<const char *> &exts = res->exts_list;
    auto own_ext = [&](const char *name) {
        return props_have_ext(exts_avail, num_exts_avail, name);
    };
    // Enables the layer that brings an extension and says whether there was one. The layer's name
    // is copied because the original lies in scratch memory, while the layer list lives as long as
    // the instance.
    auto add_layer_of = [&](const char *ext) {
        const char *layer = layer_providing(layer_ext_lists, ext);
        if (layer)
            list_add(res, layers, qv_strdup(res, layer));
        return layer != nullptr;
    };

    // Added without a test, since the backend loads and needs the features query that this
    // extension defines. An instance that does not offer it refuses creation.
    list_add(res, exts, VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME);
    static const char *const opt_own_exts[] = {
        VK_KHR_SURFACE_EXTENSION_NAME,
        VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME,
        VK_KHR_EXTERNAL_MEMORY_CAPABILITIES_EXTENSION_NAME,
        VK_KHR_EXTERNAL_SEMAPHORE_CAPABILITIES_EXTENSION_NAME,
        VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME,
    };
    // These are conveniences for surfaces and for sharing memory and semaphores. Leaving one out
    // is not an error here; work that depends on it finds its function pointers null later, as
    // create_device does for surface support.
    for (const char *name : opt_own_exts) {
        if (own_ext(name))
            list_add(res, exts, name);
    }
    // Loaders leave out portability drivers, which implement only a subset of Vulkan, unless this
    // flag is set. The flag is valid only with the extension enabled, so both are set together.
    if (own_ext(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)) {
        list_add(res, exts, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
        info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    }
    for (int i = 0; i < params->num_extensions; i++) {
        // A required extension is listed even when neither the instance nor a layer offers it, so
        // CreateInstance reports the failure. The result of add_layer_of is ignored for the same
        // reason.
        list_add(res, exts, params->extensions[i]);
        add_layer_of(params->extensions[i]);
    }
    for (int i = 0; i < params->num_opt_extensions; i++) {
        const char *name = params->opt_extensions[i];
        // The short circuit matters: a layer is pulled in only when the instance itself lacks the
        // extension, and a name that nobody offers is left out.
        if (own_ext(name) || add_layer_of(name))
            list_add(res, exts, name);
    }

    // Debug messenger and extra validation, through the meta layer
    bool want_messenger = false;
    // Declared at function level and not inside the branch that fills it, because `info` may chain
    // to it until CreateInstance has returned.
    VkValidationFeaturesEXT vfeats = {};
    static const VkValidationFeatureEnableEXT vfeats_enable[] = {
        VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT,
        VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_RESERVE_BINDING_SLOT_EXT,
        VK_VALIDATION_FEATURE_ENABLE_BEST_PRACTICES_EXT,
    };
    if (debug_layer) {
        const layer_exts *meta = nullptr;
        for (const layer_exts &le : layer_ext_lists) {
            if (strcmp(le.layer, debug_layer) == 0)
                meta = &le;
        }
        // Both places have to be asked. Names that the instance offers itself were blanked in the
        // layer's list above, so looking at `meta` alone would miss them.
        auto debug_ext = [&](const char *name) {
            return own_ext(name) || (meta && props_have_ext(meta->exts, meta->num, name));
        };
        if (debug_ext(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
            list_add(res, exts, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
            want_messenger = true;
            if (params->debug_extra) {
                if (debug_ext(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME)) {
                    list_add(res, exts, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
                    vfeats.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
                    // Must equal the number of entries in `vfeats_enable`.
                    vfeats.enabledValidationFeatureCount = 3;
                    vfeats.pEnabledValidationFeatures = vfeats_enable;
                    vk_link_struct(&info, &vfeats);
                } else {
                    QV_WARN(log, "GPU-assisted validation enabled but not supported by "
                            "instance, disabling...");
                }
            }
        } else {
            QV_WARN(log, "API debug layers enabled but no debug report extension found... "
                    "ignoring. Debug messages may be spilling to stdout/stderr!");
        }
    }

    // Counts and pointers are taken only now, after the last list_add, since an append may move
    // the array.
    info.enabledExtensionCount = (uint32_t) exts.num;
    info.ppEnabledExtensionNames = exts.elem;
    info.enabledLayerCount = (uint32_t) layers.num;
    info.ppEnabledLayerNames = layers.elem;

    QV_INFO(log, "Creating vulkan instance%s", exts.num ? " with extensions:" : "");
    for (const char *name : exts)
        QV_INFO(log, "    %s", name);
    if (layers.num) {
        QV_INFO(log, "  and layers:");
        for (const char *name : layers)
            QV_INFO(log, "    %s", name);
    }

    VkInstance inst = VK_NULL_HANDLE;
    VkResult vres = CreateInstance(&info, QV_VK_ALLOC, &inst);
    if (vres != VK_SUCCESS) {
        QV_FATAL(log, "Failed creating instance: %s", vk_result_name(vres));
        return false;
    }

    // A non-null `instance` is what tells inst_destroy_handles that there is something to release,
    // so it is set only after creation succeeded.
    res->instance = inst;
    res->api_version = api_ver;
    res->get_proc_addr = gipa;
    res->extensions = exts.elem;
    res->num_extensions = exts.num;
    res->layers = layers.elem;
    res->num_layers = layers.num;

    // The messenger needs the finished instance to load its create function. It is optional: when
    // the function is missing or fails, the instance is still returned and debug messages simply
    // do not reach the log.
    if (want_messenger) {
        VkDebugUtilsMessengerCreateInfoEXT dinfo = {};
        dinfo.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        dinfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        dinfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        dinfo.pfnUserCallback = vk_debug_utils_callback;
        // The log is handed to the callback as its user pointer, so it has to outlive the
        // messenger, which exists until the instance is destroyed.
        dinfo.pUserData = log;
        auto CreateDebugUtilsMessengerEXT = load_fn<PFN_vkCreateDebugUtilsMessengerEXT>(
            gipa, inst, "vkCreateDebugUtilsMessengerEXT");
        if (CreateDebugUtilsMessengerEXT)
            CreateDebugUtilsMessengerEXT(inst, &dinfo, QV_VK_ALLOC, &res->debug_utils_cb);
    }
    return true;
}

// Destroys the messenger before the instance, since it is a child of it and its destroy function
// is loaded through it. Both handles are reset, and a null instance returns at once, so the call
// also works on an object whose creation failed early or that was already cleaned up.
void inst_destroy_handles(vk_inst_priv *inst)
{
    if (!inst->instance)
        return;
    PFN_vkGetInstanceProcAddr gipa = inst->get_proc_addr;
    if (inst->debug_utils_cb) {
        auto DestroyDebugUtilsMessengerEXT = load_fn<PFN_vkDestroyDebugUtilsMessengerEXT>(
            gipa, inst->instance, "vkDestroyDebugUtilsMessengerEXT");
        if (DestroyDebugUtilsMessengerEXT)
            DestroyDebugUtilsMessengerEXT(inst->instance, inst->debug_utils_cb, QV_VK_ALLOC);
        inst->debug_utils_cb = VK_NULL_HANDLE;
    }
    auto DestroyInstance = load_fn<PFN_vkDestroyInstance>(gipa, inst->instance, "vkDestroyInstance");
    if (DestroyInstance)
        DestroyInstance(inst->instance, QV_VK_ALLOC);
    inst->instance = VK_NULL_HANDLE;
}

// ---------------------------------------------------------------------------
// Device choice

struct device_type_info {
    // The name is used only in the device listing; the score ranks devices when the host names
    // none.
    const char *name;
    int score;
};

// Ranks discrete 5, integrated 4, virtual 3, software 2, other 1 and unlisted types 0. The chooser
// starts from -1, so even a score of 0 is accepted when nothing better exists.
device_type_info device_type(VkPhysicalDeviceType type)
{
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_OTHER: return { "other", 1 };
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return { "integrated", 4 };
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return { "discrete", 5 };
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return { "virtual", 3 };
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return { "software", 2 };
    default: return { "unknown?", 0 };
    }
}

// ---------------------------------------------------------------------------
// Function tables

#define VK_FUN_ROW(fname, dev)                                         \
    vk_fun{ "vk" #fname,                                               \
            [](vk_ctx *vk, PFN_vkVoidFunction fn) {                    \
                vk->fname = reinterpret_cast<PFN_vk##fname>(fn);       \
            },                                                         \
            dev },
// Each row pairs the Vulkan name with a lambda that stores the loaded pointer in the matching
// vk_ctx field. The lambdas capture nothing, so they become plain function pointers and the tables
// can be constexpr. A row ends in its own comma, which is why rows are written side by side
// without separators.
#define VK_INST_ROW(fname) VK_FUN_ROW(fname, false)
#define VK_DEV_ROW(fname) VK_FUN_ROW(fname, true)

// The table comes from the same list that declares the fields in vk_ctx, so a function added to
// the list is both declared and loaded. Functions of optional extensions are different: they also
// need a row in one of the small tables below.
constexpr vk_fun vk_inst_funs[] = { VK_INSTANCE_FUNCS(VK_INST_ROW) };
constexpr vk_fun vk_dev_funs[] = { VK_DEVICE_FUNCS(VK_DEV_ROW) };

constexpr vk_fun swapchain_funs[] = {
    VK_DEV_ROW(AcquireNextImageKHR) VK_DEV_ROW(CreateSwapchainKHR) VK_DEV_ROW(DestroySwapchainKHR)
    VK_DEV_ROW(GetSwapchainImagesKHR) VK_DEV_ROW(QueuePresentKHR)
};
constexpr vk_fun push_descriptor_funs[] = { VK_DEV_ROW(CmdPushDescriptorSetKHR) };
constexpr vk_fun memory_fd_funs[] = { VK_DEV_ROW(GetMemoryFdKHR) };
constexpr vk_fun dma_buf_funs[] = { VK_DEV_ROW(GetMemoryFdPropertiesKHR) };
constexpr vk_fun memory_win32_funs[] = { VK_DEV_ROW(GetMemoryWin32HandleKHR) };
constexpr vk_fun memory_host_funs[] = { VK_DEV_ROW(GetMemoryHostPointerPropertiesEXT) };
constexpr vk_fun semaphore_fd_funs[] = { VK_DEV_ROW(GetSemaphoreFdKHR) };
constexpr vk_fun semaphore_win32_funs[] = { VK_DEV_ROW(GetSemaphoreWin32HandleKHR) };
constexpr vk_fun hdr_metadata_funs[] = { VK_DEV_ROW(SetHdrMetadataEXT) };
constexpr vk_fun drm_modifier_funs[] = { VK_DEV_ROW(GetImageDrmFormatModifierPropertiesEXT) };
constexpr vk_fun metal_funs[] = { VK_DEV_ROW(ExportMetalObjectsEXT) };
constexpr vk_fun full_screen_funs[] = { VK_DEV_ROW(AcquireFullScreenExclusiveModeEXT) };
constexpr vk_fun sync2_funs[] = { VK_DEV_ROW(CmdPipelineBarrier2KHR) VK_DEV_ROW(QueueSubmit2KHR) };
constexpr vk_fun dynamic_rendering_funs[] = {
    VK_DEV_ROW(CmdBeginRenderingKHR) VK_DEV_ROW(CmdEndRenderingKHR)
};

// Ties a device extension to the functions it brings. The spans refer to the static tables above;
// an empty span marks an extension that matters only for being enabled.
struct vk_ext {
    const char *name;
    std::span<const vk_fun> funs;
};

// Drives both creation and import. Creation enables each entry the device offers and loads its
// functions; import loads the functions of the entries the host listed. An entry already promoted
// to core in the version in use has its functions loaded without being enabled.
constexpr vk_ext vk_device_extensions[] = {
    { "VK_KHR_swapchain", swapchain_funs },
    { "VK_KHR_push_descriptor", push_descriptor_funs },
    { "VK_KHR_external_memory_fd", memory_fd_funs },
    { "VK_EXT_external_memory_dma_buf", dma_buf_funs },
    { "VK_KHR_external_memory_win32", memory_win32_funs },
    { "VK_EXT_external_memory_host", memory_host_funs },
    { "VK_KHR_external_semaphore_fd", semaphore_fd_funs },
    { "VK_KHR_external_semaphore_win32", semaphore_win32_funs },
    { "VK_EXT_pci_bus_info", {} },
    { "VK_EXT_hdr_metadata", hdr_metadata_funs },
    { "VK_EXT_image_drm_format_modifier", drm_modifier_funs },
    { "VK_KHR_portability_subset", {} },
    { "VK_EXT_metal_objects", metal_funs },
    { "VK_EXT_full_screen_exclusive", full_screen_funs },
    { "VK_KHR_synchronization2", sync2_funs },
    { "VK_KHR_dynamic_rendering", dynamic_rendering_funs },
};
// Fails the build when an entry is added or dropped without updating the count. Apart from
// VK_KHR_swapchain, the names here are the ones in qv_vulkan_recommended_extensions, so the two
// lists should change together.
static_assert(std::size(vk_device_extensions) == 16);

// The instance-level functions every path needs before it can go on.
bool check_instance_funs(vk_ctx *vk)
{
    // Tested before device choice, so the creation path can call these pointers without testing
    // them. Import skips this function and tests a shorter set, as it creates no device and
    // queries no supported features.
    const struct {
        bool loaded;
        const char *name;
    } needed[] = {
        { vk->CreateDevice != nullptr, "vkCreateDevice" },
        { vk->EnumerateDeviceExtensionProperties != nullptr, "vkEnumerateDeviceExtensionProperties" },
        { vk->GetDeviceProcAddr != nullptr, "vkGetDeviceProcAddr" },
        { vk->GetPhysicalDeviceFeatures2KHR != nullptr, "vkGetPhysicalDeviceFeatures2KHR" },
        { vk->GetPhysicalDeviceProperties2 != nullptr, "vkGetPhysicalDeviceProperties2" },
        { vk->GetPhysicalDeviceQueueFamilyProperties != nullptr,
          "vkGetPhysicalDeviceQueueFamilyProperties" },
    };
    for (const auto &fn : needed) {
        if (!fn.loaded) {
            QV_ERR(vk->log, "Vulkan function %s could not be loaded", fn.name);
            return false;
        }
    }
    return true;
}

// Needs `inst` and GetInstanceProcAddr set. It also loads GetDeviceProcAddr, which the
// device-level tables depend on, so it has to run before them. Missing functions are stored as
// null and judged later by the caller.
void load_instance_funs(vk_ctx *vk)
{
    for (const vk_fun &row : vk_inst_funs)
        vk_load_function(vk, &row);
}

// Runs once `dev` exists. Both creation and import call it before loading extension functions and
// before check_device_funs.
void load_device_funs(vk_ctx *vk)
{
    for (const vk_fun &row : vk_dev_funs)
        vk_load_function(vk, &row);

    // The debug-utils entries belong to an instance extension: the device
    // hands them out either way, but calling them is only valid when the
    // instance enabled VK_EXT_debug_utils, which the loader reports by
    // resolving the instance-level name.
    if (!vk->GetInstanceProcAddr(vk->inst, "vkSetDebugUtilsObjectNameEXT")) {
        vk->SetDebugUtilsObjectNameEXT = nullptr;
        vk->CmdBeginDebugUtilsLabelEXT = nullptr;
        vk->CmdEndDebugUtilsLabelEXT = nullptr;
    }
}

// Every device-level function the backend calls without testing it first:
// all of the core table but the debug-utils entries (an instance extension),
// and the synchronization2 and dynamic-rendering entries the required
// features imply.
bool check_device_funs(vk_ctx *vk)
{
// The same macro turns the core list into rows of loaded flag and name, so a function added to
// VK_DEVICE_FUNCS becomes mandatory unless its name contains "DebugUtils". The four extension
// entries are listed by hand, which means the extension tables must be loaded before this check
// runs.
#define VK_FN_LOADED(fname) { vk->fname != nullptr, "vk" #fname },
    const struct {
        bool loaded;
        const char *name;
    } funs[] = {
        VK_DEVICE_FUNCS(VK_FN_LOADED)
        VK_FN_LOADED(CmdPipelineBarrier2KHR)
        VK_FN_LOADED(QueueSubmit2KHR)
        VK_FN_LOADED(CmdBeginRenderingKHR)
        VK_FN_LOADED(CmdEndRenderingKHR)
    };
#undef VK_FN_LOADED
    for (const auto &fn : funs) {
        if (fn.loaded || strstr(fn.name, "DebugUtils"))
            continue;
        QV_ERR(vk->log, "Vulkan function %s could not be loaded", fn.name);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Queue locks and the public lock entries

void vk_lock_queue_internal(void *queue_ctx, uint32_t qf, uint32_t qidx)
{
    auto *vk = static_cast<vk_ctx *>(queue_ctx);
    // Indices come from the host as well as from the backend, so they are checked against the
    // arrays first. The unlock function makes the same test, so a lock that was refused is matched
    // by an unlock that is refused too.
    if (qf >= (uint32_t) vk->queue_locks.num || qidx >= (uint32_t) vk->queue_locks[qf].num) {
        QV_ERR(vk->log, "Queue %u of family %u does not exist, not locking it", qidx, qf);
        return;
    }
    // A plain std::mutex: a thread that already holds this queue must not lock it again.
    vk->queue_locks[qf].locks[qidx].lock();
}

// Must be called by the thread that took the lock, with the same indices, as std::mutex requires.
void vk_unlock_queue_internal(void *queue_ctx, uint32_t qf, uint32_t qidx)
{
    auto *vk = static_cast<vk_ctx *>(queue_ctx);
    if (qf >= (uint32_t) vk->queue_locks.num || qidx >= (uint32_t) vk->queue_locks[qf].num) {
        QV_ERR(vk->log, "Queue %u of family %u does not exist, not unlocking it", qidx, qf);
        return;
    }
    vk->queue_locks[qf].locks[qidx].unlock();
}

// The public entry goes through the pair in force, so a host that imported a device with its own
// lock functions gets those called with its own context pointer, and otherwise the built-in
// mutexes are used. The backend's own queue operations take the same route, so both sides exclude
// each other.
void vk_lock_queue(const qv_vulkan_t *pub, uint32_t qf, uint32_t qidx)
{
    if (!pub)
        return;
    vk_ctx *vk = vk_ctx_of(pub);
    vk_queue_lock(vk, qf, qidx);
}

// The counterpart of vk_lock_queue, with the same routing and the same tolerance of a null
// context.
void vk_unlock_queue(const qv_vulkan_t *pub, uint32_t qf, uint32_t qidx)
{
    if (!pub)
        return;
    vk_ctx *vk = vk_ctx_of(pub);
    vk_queue_unlock(vk, qf, qidx);
}

// ---------------------------------------------------------------------------
// Shared steps of creation and import

vk_ctx *ctx_alloc()
{
    // Raw memory comes from the library's allocator so that the context can be the parent of other
    // allocations, and placement new then constructs the mutex and atomic members in it. Because
    // of this, qv_vulkan_destroy must run the destructor by hand before freeing the memory.
    void *mem = qv_zalloc(nullptr, sizeof(vk_ctx));
    return new (mem) vk_ctx();
}

// The instance's API version: our own instance's, else what the loader
// offers (the most a host instance can have been created with).
uint32_t instance_api_version(vk_ctx *vk)
{
    if (vk->internal_instance)
        return vk->internal_instance->api_version;
    auto EnumerateInstanceVersion = load_fn<PFN_vkEnumerateInstanceVersion>(
        vk->GetInstanceProcAddr, nullptr, "vkEnumerateInstanceVersion");
    // Without the function, or when it fails, the answer is 1.0, and read_properties then rejects
    // the device because the result falls below the 1.2 minimum.
    uint32_t ver = VK_API_VERSION_1_0;
    if (EnumerateInstanceVersion &&
        VK_CALL(vk->log, EnumerateInstanceVersion(&ver)) != VK_SUCCESS)
        ver = VK_API_VERSION_1_0;
    return ver;
}

// Reads and logs the device properties, then settles `api_ver` under the
// instance's version and the host's cap. False below the minimum.
bool read_properties(vk_ctx *vk, const char *title, uint32_t max_api_version)
{
    VkPhysicalDeviceIDProperties id_props = {};
    id_props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 props = {};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &id_props;
    // The ID properties chained to `props` are local and serve only the log line below; just the
    // core properties are copied into the context, so no pointer to the stack survives.
    vk->GetPhysicalDeviceProperties2(vk->physd, &props);
    vk->props = props.properties;

    char uuid[QV_UUID_TEXT_SIZE];
    QV_INFO(vk->log, "%s", title);
    QV_INFO(vk->log, "    Device Name: %s", vk->props.deviceName);
    QV_INFO(vk->log, "    Device ID: %x:%x", (unsigned) vk->props.vendorID,
            (unsigned) vk->props.deviceID);
    QV_INFO(vk->log, "    Device UUID: %s", qv_print_uuid(uuid, id_props.deviceUUID));
    QV_INFO(vk->log, "    Driver version: %x", (unsigned) vk->props.driverVersion);
    QV_INFO(vk->log, "    API version: %d.%d.%d", VK_VER_ARGS(vk->props.apiVersion));

    // The result is the lowest of device, instance and host cap. Packed versions order like
    // numbers, so plain comparisons do. A 1.3 device on a 1.3 instance with a cap of 1.2.0 ends at
    // exactly 1.2.0, which still passes the minimum test.
    vk->api_ver = vk->props.apiVersion;
    // The device cannot offer more than the instance it was made on: a 1.3
    // device on a 1.2 instance gets 1.3 functionality only as extensions.
    uint32_t inst_ver = instance_api_version(vk);
    if (inst_ver < vk->api_ver) {
        QV_DEBUG(vk->log, "Instance API version %d.%d.%d limits the device to it",
                 VK_VER_ARGS(inst_ver));
        vk->api_ver = inst_ver;
    }
    if (max_api_version && max_api_version < vk->api_ver) {
        vk->api_ver = max_api_version;
        QV_INFO(vk->log, "Restricting API version to %d.%d.%d... new version %d.%d.%d",
                VK_VER_ARGS(max_api_version), VK_VER_ARGS(vk->api_ver));
    }
    if (vk->api_ver < min_api_version) {
        QV_FATAL(vk->log, "Device API version %d.%d.%d is lower than the minimum required "
                 "version of %d.%d.%d, cannot proceed!", VK_VER_ARGS(vk->api_ver),
                 VK_VER_ARGS(min_api_version));
        return false;
    }
    return true;
}

// The queue families of the device, under `parent`.
VkQueueFamilyProperties *read_queue_families(vk_ctx *vk, void *parent, int *num)
{
    uint32_t n = 0;
    vk->GetPhysicalDeviceQueueFamilyProperties(vk->physd, &n, nullptr);
    // At least one entry is allocated, so a device reporting no families still gives an array to
    // pass around, with `num` at 0.
    auto *qfs = qv_calloc<VkQueueFamilyProperties>(parent, n ? n : 1);
    vk->GetPhysicalDeviceQueueFamilyProperties(vk->physd, &n, qfs);
    *num = (int) n;
    return qfs;
}

// The best family with every bit of `flags`: fewer of graphics, compute and
// transfer first, then (for identical flags) more queues.
int find_qf(const VkQueueFamilyProperties *qfs, int num, VkQueueFlags flags)
{
    const VkQueueFlags mask = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    int best = -1;
    for (int i = 0; i < num; i++) {
        // All bits of `flags` must be present, and a family without queues is useless. When
        // nothing fits, -1 is returned and the caller picks a fallback.
        if ((qfs[i].queueFlags & flags) != flags || !qfs[i].queueCount)
            continue;
        // The masked flags are compared as numbers, with graphics 1, compute 2 and transfer 4. For
        // a transfer request, a transfer-only family (4) beats compute with transfer (6), which
        // beats one with all three (7). The queue count decides only between families whose full
        // flags are identical; otherwise the earlier family stays.
        if (best < 0 || (qfs[i].queueFlags & mask) < (qfs[best].queueFlags & mask) ||
            (qfs[i].queueFlags == qfs[best].queueFlags &&
             qfs[i].queueCount > qfs[best].queueCount))
            best = i;
    }
    return best;
}

// Loads the functions of one extension row.
void load_ext_funs(vk_ctx *vk, const vk_ext &ext)
{
    // An extension without functions has an empty span and loads nothing. Its device-level rows
    // need `dev` to exist already.
    for (const vk_fun &row : ext.funs)
        vk_load_function(vk, &row);
}

// Each requested member stays only when the device supports it.
void and_features(void *requested, const void *supported)
{
    // Feature structs start with sType and pNext, and after that header hold nothing but VkBool32
    // members, so the rest can be handled as an array without knowing the individual fields.
    const size_t hdr = sizeof(VkBaseOutStructure);
    for (auto *s = static_cast<VkBaseOutStructure *>(requested); s; s = s->pNext) {
        size_t size = vk_struct_size(s->sType);
        // A struct whose reported size does not exceed the header has no members to mask and is
        // left as it is.
        if (size <= hdr)
            continue;
        auto *dst = reinterpret_cast<uint8_t *>(s) + hdr;
        const auto *sup = static_cast<const uint8_t *>(vk_find_struct(supported, s->sType));
        // No matching struct in the supported chain means that support was never reported, so
        // every member of the requested one is cleared.
        if (!sup) {
            memset(dst, 0, size - hdr);
            continue;
        }
        for (size_t off = 0; off + sizeof(VkBool32) <= size - hdr; off += sizeof(VkBool32)) {
            // memcpy keeps the access valid under the aliasing rules, as the bytes belong to a
            // struct and not to a VkBool32 array. Any non-zero pair becomes VK_TRUE, so a feature
            // survives only when it was requested and is supported.
            VkBool32 a, b;
            memcpy(&a, dst + off, sizeof(a));
            memcpy(&b, sup + hdr + off, sizeof(b));
            a = (a && b) ? VK_TRUE : VK_FALSE;
            memcpy(dst + off, &a, sizeof(a));
        }
    }
}

// Clears the members but keeps sType and pNext, so the chain stays linked and can be passed to the
// driver.
void zero_features(void *chain)
{
    const size_t hdr = sizeof(VkBaseOutStructure);
    for (auto *s = static_cast<VkBaseOutStructure *>(chain); s; s = s->pNext) {
        size_t size = vk_struct_size(s->sType);
        if (size > hdr)
            memset(reinterpret_cast<uint8_t *>(s) + hdr, 0, size - hdr);
    }
}

// "Failed creating logical device!": fatal, and the context is failed.
void device_failed(vk_ctx *vk)
{
    // The flag is never cleared, so each failing step of create_device may call this and simply
    // return false; the caller then destroys the whole context.
    QV_FATAL(vk->log, "Failed creating logical device!");
    vk->failed = true;
}

// Picks the queue families, settles extensions and features, creates the device, loads its
// functions and makes the command pools. `tmp` owns the query results and creation chains and is
// freed by the caller. A failure leaves partly built state in `vk`, which qv_vulkan_destroy can
// take apart.
bool create_device(vk_ctx *vk, const qv_vulkan_params *params, void *tmp)
{
    // Queue families
    int num_qfs = 0;
    VkQueueFamilyProperties *qfs = read_queue_families(vk, tmp, &num_qfs);
    // Locks cover the queues of every family and not just the chosen ones, because the host may
    // lock a queue that it requested through `extra_queues`.
    vk_init_queue_locks(vk, qfs, num_qfs);
    QV_DEBUG(vk->log, "Queue families supported by device:");
    for (int i = 0; i < num_qfs; i++) {
        QV_DEBUG(vk->log, "    %d: flags 0x%x num %u", i, (unsigned) qfs[i].queueFlags,
                 qfs[i].queueCount);
    }

    VkQueueFlags gfx_flags = VK_QUEUE_GRAPHICS_BIT;
    // Without async compute the graphics family also serves compute, as set further down, so it
    // must be able to do both.
    if (!params->async_compute)
        gfx_flags |= VK_QUEUE_COMPUTE_BIT;
    int qf_gfx = find_qf(qfs, num_qfs, gfx_flags);
    int qf_comp = find_qf(qfs, num_qfs, VK_QUEUE_COMPUTE_BIT);
    int qf_tf = find_qf(qfs, num_qfs, VK_QUEUE_TRANSFER_BIT);
    // Vulkan lets graphics and compute families do transfers even when they do not report the
    // transfer bit, so the compute family can stand in. This uses the raw compute choice and has
    // to come before that choice is replaced by the graphics family.
    if (qf_tf < 0)
        qf_tf = qf_comp;
    // Disabled or unavailable roles collapse onto the graphics family. With both async options
    // off, all three indices are equal and a single pool results. If graphics itself is -1, the
    // test below ends the creation.
    if (!params->async_transfer || qf_tf < 0)
        qf_tf = qf_gfx;
    if (!params->async_compute || qf_comp < 0)
        qf_comp = qf_gfx;

    if (qf_gfx < 0) {
        QV_ERR(vk->log, "Device has no queue family with graphics%s support",
               params->async_compute ? "" : " and compute");
        device_failed(vk);
        return false;
    }
    QV_DEBUG(vk->log, "Using graphics queue %d", qf_gfx);
    if (qf_tf != qf_gfx)
        QV_INFO(vk->log, "Using async transfer (queue %d)", qf_tf);
    if (qf_comp != qf_gfx)
        QV_INFO(vk->log, "Using async compute (queue %d)", qf_comp);

    // Only the graphics family is asked, as presenting is expected from its queues. The function
    // pointer is null when the surface extension was not enabled on the instance, which is likely
    // with an instance made by the host.
    if (params->surface) {
        if (!vk->GetPhysicalDeviceSurfaceSupportKHR) {
            QV_ERR(vk->log, "A surface was given, but vkGetPhysicalDeviceSurfaceSupportKHR "
                   "is not available (VK_KHR_surface not enabled?)");
            device_failed(vk);
            return false;
        }
        VkBool32 sup = VK_FALSE;
        VkResult res = VK_CALL(vk->log, vk->GetPhysicalDeviceSurfaceSupportKHR(
                                            vk->physd, qf_gfx, params->surface, &sup));
        if (res != VK_SUCCESS) {
            device_failed(vk);
            return false;
        }
        if (!sup) {
            QV_FATAL(vk->log, "Queue family does not support surface presentation!");
            device_failed(vk);
            return false;
        }
    }

    // Extensions
    uint32_t num_exts_avail = 0;
    if (VK_CALL(vk->log, vk->EnumerateDeviceExtensionProperties(vk->physd, NULL, &num_exts_avail,
                                                               NULL)) != VK_SUCCESS) {
        device_failed(vk);
        return false;
    }
    auto *exts_avail = qv_calloc<VkExtensionProperties>(tmp, num_exts_avail ? num_exts_avail : 1);
    if (num_exts_avail &&
        VK_CALL(vk->log, vk->EnumerateDeviceExtensionProperties(vk->physd, NULL, &num_exts_avail,
                                                               exts_avail)) < 0) {
        device_failed(vk);
        return false;
    }
    QV_DEBUG(vk->log, "Available device extensions:");
    for (uint32_t i = 0; i < num_exts_avail; i++)
        QV_DEBUG(vk->log, "    %s", exts_avail[i].extensionName);

    // Device functions cannot be loaded before the device exists, so the table rows are remembered
    // here and loaded after CreateDevice. They point at static entries.
    qv_array<const vk_ext *> ext_funs = {};
    // Added whether the device offers it or not: with a surface to serve, a failed creation is
    // better than a device that cannot present.
    if (params->surface)
        list_add(vk, vk->exts, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    for (const vk_ext &ext : vk_device_extensions) {
        uint32_t ver = vk_ext_promoted_ver(ext.name);
        // A promoted extension is already part of the core version in use, so it is not enabled by
        // name, but its functions still have to be loaded. On a 1.3 context the synchronization2
        // entries come through their core names; on 1.2 the extension itself must be available. A
        // version of 0 means not promoted.
        if (ver && vk->api_ver >= ver) {
            qv_array_append(tmp, ext_funs, &ext);
        } else if (props_have_ext(exts_avail, num_exts_avail, ext.name)) {
            list_add(vk, vk->exts, ext.name);
            qv_array_append(tmp, ext_funs, &ext);
        }
    }
    // Extensions the host insists on are passed on untested, so a missing one fails CreateDevice,
    // while optional ones below are checked first. Names are copied because the context publishes
    // this list after the host's parameters may be gone.
    for (int i = 0; i < params->num_extensions; i++) {
        if (!list_has(vk->exts, params->extensions[i]))
            list_add(vk, vk->exts, qv_strdup(vk, params->extensions[i]));
    }
    for (int i = 0; i < params->num_opt_extensions; i++) {
        const char *name = params->opt_extensions[i];
        if (props_have_ext(exts_avail, num_exts_avail, name) && !list_has(vk->exts, name))
            list_add(vk, vk->exts, qv_strdup(vk, name));
    }

    // Features: what the library needs and uses, and what the host asks
    // for, each kept only where the device supports it.
    VkPhysicalDeviceFeatures2 features = {};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    // The three requests are merged into one chain, all with `api_ver` as the version. Only the
    // first set is mandatory; what is missing from the other two is dropped by the masking below.
    vk_features_normalize(tmp, &qv_vulkan_required_features, vk->api_ver, &features);
    vk_features_normalize(tmp, &qv_vulkan_recommended_features, vk->api_ver, &features);
    vk_features_normalize(tmp, params->features, vk->api_ver, &features);
    auto *supported = static_cast<VkPhysicalDeviceFeatures2 *>(vk_chain_memdup(tmp, &features));
    // The copy starts out holding the requested values. A driver that leaves an unknown struct
    // untouched would then appear to support everything asked for, so the members are cleared
    // before the query.
    zero_features(supported);
    vk->GetPhysicalDeviceFeatures2KHR(vk->physd, supported);
    and_features(&features, supported);
    vk->features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    // The long-lived copy is allocated under the context, because the chain used for creation
    // lives in `tmp` and goes away after this function, while finalizing publishes a pointer to
    // this one.
    vk_features_normalize(vk, &features, 0, &vk->features);

    // Unsupported features were masked to false above, so a missing requirement is caught here by
    // name and not as a bare error from CreateDevice.
    if (!vk_check_required_features(vk)) {
        QV_FATAL(vk->log, "Vulkan device does not support all required features!");
        device_failed(vk);
        return false;
    }

    // Queues: every queue of each family in use
    qv_array<VkDeviceQueueCreateInfo> qinfos = {};
    uint32_t max_queues = 0;
    for (int i = 0; i < num_qfs; i++)
        max_queues = qfs[i].queueCount > max_queues ? qfs[i].queueCount : max_queues;
    // One array of zero priorities, sized for the largest family, serves every family. With
    // families of 16, 8 and 2 queues it has 16 entries, and the smaller ones read just its
    // beginning.
    const float *priorities = qv_calloc<float>(tmp, max_queues ? max_queues : 1);
    for (int i = 0; i < num_qfs; i++) {
        bool used = i == qf_gfx || i == qf_comp || i == qf_tf;
        // Families that match any bit of `extra_queues` are created for the host's own use. They
        // get queues on the device but no command pool here.
        if (!used && !(qfs[i].queueFlags & params->extra_queues))
            continue;
        if (!qfs[i].queueCount)
            continue;
        VkDeviceQueueCreateInfo qinfo = {};
        qinfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        qinfo.queueFamilyIndex = (uint32_t) i;
        // All queues of the family are created, whatever `queue_count` says; that limit applies
        // only to the pools below. With 16 queues and a limit of 1, the device has 16 and the
        // library submits to one.
        qinfo.queueCount = qfs[i].queueCount;
        qinfo.pQueuePriorities = priorities;
        qv_array_append(tmp, qinfos, qinfo);
    }

    VkDeviceCreateInfo dinfo = {};
    dinfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dinfo.pNext = &features;
    dinfo.queueCreateInfoCount = (uint32_t) qinfos.num;
    dinfo.pQueueCreateInfos = qinfos.elem;
    dinfo.enabledExtensionCount = (uint32_t) vk->exts.num;
    dinfo.ppEnabledExtensionNames = vk->exts.elem;

    QV_INFO(vk->log, "Creating vulkan device%s", vk->exts.num ? " with extensions:" : "");
    for (const char *name : vk->exts)
        QV_INFO(vk->log, "    %s", name);
    if (VK_CALL(vk->log, vk->CreateDevice(vk->physd, &dinfo, QV_VK_ALLOC, &vk->dev)) != VK_SUCCESS) {
        // A non-null `dev` makes the destructor treat the device as live, so it is reset
        // explicitly after a failure.
        vk->dev = VK_NULL_HANDLE;
        device_failed(vk);
        return false;
    }

    // Core functions first, then those of the extensions, and the check last, since it also covers
    // functions that only the extension rows load.
    load_device_funs(vk);
    for (const vk_ext *ext : ext_funs)
        load_ext_funs(vk, *ext);
    if (!check_device_funs(vk)) {
        device_failed(vk);
        return false;
    }

    // Command pools, one per family in use
    for (int i = 0; i < num_qfs; i++) {
        // Looping over families and not over roles gives one pool per family, even when a family
        // has several roles. Families added just for `extra_queues` are skipped.
        if (i != qf_gfx && i != qf_comp && i != qf_tf)
            continue;
        int qnum = (int) qfs[i].queueCount;
        if (params->queue_count > 0 && params->queue_count < qnum) {
            QV_DEBUG(vk->log, "Restricting QF %d from %d queues to %d", i, qnum,
                     params->queue_count);
            qnum = params->queue_count;
        }
        vk_cmdpool *pool = vk_cmdpool_create(vk, i, qnum, qfs[i]);
        if (!pool) {
            device_failed(vk);
            return false;
        }
        // Recorded before the next pool is attempted, so that a later failure still lets
        // qv_vulkan_destroy release this one.
        qv_array_append(vk, vk->pools, pool);
        if (i == qf_tf)
            vk->pool_transfer = pool;
        if (i == qf_comp)
            vk->pool_compute = pool;
        if (i == qf_gfx)
            vk->pool_graphics = pool;

        if (vk->SetDebugUtilsObjectNameEXT) {
            for (int q = 0; q < pool->num_queues; q++) {
                // VkQueue is a pointer type while the naming call takes a 64-bit handle, hence the
                // two casts.
                uint64_t handle = (uint64_t) (uintptr_t) pool->queues[q];
                // An object has one debug name and a new one replaces it, so on a family with
                // several roles the last match wins: a family serving all three shows up as
                // "transfer".
                if (i == qf_gfx)
                    vk_set_name(vk, VK_OBJECT_TYPE_QUEUE, handle, "graphics");
                if (i == qf_comp)
                    vk_set_name(vk, VK_OBJECT_TYPE_QUEUE, handle, "compute");
                if (i == qf_tf)
                    vk_set_name(vk, VK_OBJECT_TYPE_QUEUE, handle, "transfer");
            }
        }
    }
    return true;
}

// Goes from the outside in: instance, instance functions, physical device, properties, logical
// device, then the shared finalizing step. It returns false at the first failure and releases
// nothing itself apart from its scratch memory; its caller destroys the context.
bool create_impl(vk_ctx *vk, const qv_vulkan_params *params)
{
    qv_log log = vk->log;
    if (!vk->GetInstanceProcAddr) {
        QV_FATAL(log, "%s", missing_gipa_msg);
        return false;
    }
    if (!check_name_list(log, "device extensions", params->extensions, params->num_extensions) ||
        !check_name_list(log, "optional device extensions", params->opt_extensions,
                         params->num_opt_extensions))
        return false;

    if (!vk->inst) {
        // Surfaces and physical devices belong to one instance, so they cannot be used with an
        // instance that is created here afterwards.
        if (params->surface || params->device) {
            QV_ERR(log, "A VkSurfaceKHR or VkPhysicalDevice was given without the VkInstance "
                   "it belongs to");
            return false;
        }
        QV_DEBUG(log, "No VkInstance provided, creating one...");
        // The parameters are copied so that get_proc_addr can be replaced: instance and device
        // then resolve their functions through the same loader, whatever the host put into
        // `instance_params`.
        qv_vk_inst_params iparams = params->instance_params ? *params->instance_params
                                                            : qv_vk_inst_default_params;
        iparams.get_proc_addr = vk->GetInstanceProcAddr;
        vk->internal_instance = qv_vk_inst_create(log, &iparams);
        if (!vk->internal_instance)
            return false;
        vk->inst = vk->internal_instance->instance;
    }

    load_instance_funs(vk);
    if (!check_instance_funs(vk))
        return false;

    // A device given by the host skips the chooser and its tests for surface and software devices.
    // The version is still checked by read_properties.
    if (params->device) {
        QV_DEBUG(log, "Using specified VkPhysicalDevice");
        vk->physd = params->device;
    } else {
        qv_vulkan_device_params dparams = {};
        dparams.instance = vk->inst;
        dparams.get_proc_addr = vk->GetInstanceProcAddr;
        dparams.surface = params->surface;
        dparams.device_name = params->device_name;
        memcpy(dparams.device_uuid, params->device_uuid, sizeof(dparams.device_uuid));
        dparams.allow_software = params->allow_software;
        vk->physd = qv_vulkan_choose_device(log, &dparams);
        if (!vk->physd) {
            QV_FATAL(log, "Found no suitable device, giving up.");
            return false;
        }
    }

    if (!read_properties(vk, "Vulkan device properties:", params->max_api_version))
        return false;

    // A scratch parent for create_device, so one qv_free releases what it queried, on success and
    // on failure.
    void *tmp = qv_zalloc(nullptr, 1);
    bool ok = create_device(vk, params, tmp);
    qv_free(tmp);
    if (!ok)
        return false;
    return vk_context_finalize(vk, params->max_glsl_version);
}

// The pool of a host queue: a new one for `count` queues of the family.
vk_cmdpool *import_pool(vk_ctx *vk, const qv_vulkan_queue &q, const VkQueueFamilyProperties *qfs)
{
    // Uses `q.index` to index `qfs` directly, so the queue must have passed check_import_queue.
    // The pool is added to `pools` at once, which puts its release in the hands of
    // qv_vulkan_destroy.
    vk_cmdpool *pool = vk_cmdpool_create(vk, (int) q.index, (int) q.count, qfs[q.index]);
    if (pool)
        qv_array_append(vk, vk->pools, pool);
    return pool;
}

// Checks one host queue against the device's families.
bool check_import_queue(vk_ctx *vk, const char *role, const qv_vulkan_queue &q,
                        const VkQueueFamilyProperties *qfs, int num_qfs, VkQueueFlags bits)
{
    // Comes first because the tests below read `qfs[q.index]`.
    if (q.index >= (uint32_t) num_qfs) {
        QV_ERR(vk->log, "The %s queue family %u does not exist (the device has %d)", role,
               q.index, num_qfs);
        return false;
    }
    // One matching bit is enough. That is meant for the transfer role, which passes several bits:
    // a compute-only family (0x2) is accepted against 0x7, although it does not report transfer.
    if (!(qfs[q.index].queueFlags & bits)) {
        QV_ERR(vk->log, "The %s queue family %u (flags 0x%x) cannot do %s work", role, q.index,
               (unsigned) qfs[q.index].queueFlags, role);
        return false;
    }
    if (q.count > qfs[q.index].queueCount) {
        QV_ERR(vk->log, "The %s queue family %u has %u queues, not %u", role, q.index,
               qfs[q.index].queueCount, q.count);
        return false;
    }
    return true;
}

// Takes over a device that the host made. Unlike creation, it cannot find out what was enabled and
// goes by the features and extensions the host states. After the scratch memory is allocated,
// failures are collected in `ok`, so there is a single place that frees it.
bool import_impl(vk_ctx *vk, const qv_vulkan_import_params *params)
{
    qv_log log = vk->log;
    if (!vk->GetInstanceProcAddr) {
        QV_FATAL(log, "%s", missing_gipa_msg);
        return false;
    }
    if (!params->instance || !params->phys_device || !params->device) {
        QV_ERR(log, "Importing a device needs its VkInstance, VkPhysicalDevice and VkDevice");
        return false;
    }
    // The negations turn both pointers into booleans, so this is true when exactly one is set. A
    // lock without its unlock could not be paired.
    if (!params->lock_queue != !params->unlock_queue) {
        QV_ERR(log, "Only one of lock_queue and unlock_queue was given: give both or neither");
        return false;
    }
    if (!check_name_list(log, "device extensions", params->extensions, params->num_extensions))
        return false;

    load_instance_funs(vk);
    if (!vk->GetPhysicalDeviceProperties2 || !vk->GetDeviceProcAddr ||
        !vk->GetPhysicalDeviceQueueFamilyProperties) {
        QV_ERR(log, "The Vulkan instance functions needed for import could not be loaded");
        return false;
    }

    if (!read_properties(vk, "Imported vulkan device properties:", params->max_api_version))
        return false;

    // Vulkan has no query for the features a device was created with, so the host's chain is the
    // only source for this check.
    vk->features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    vk_features_normalize(vk, params->features, 0, &vk->features);
    if (!vk_check_required_features(vk)) {
        QV_FATAL(log, "Imported Vulkan device was not created with all required features!");
        return false;
    }

    // The host's extensions, so that later look-ups by name find them.
    for (int i = 0; i < params->num_extensions; i++) {
        if (!list_has(vk->exts, params->extensions[i]))
            list_add(vk, vk->exts, qv_strdup(vk, params->extensions[i]));
    }

    // The host's queues must exist and fit their roles.
    void *tmp = qv_zalloc(nullptr, 1);
    int num_qfs = 0;
    VkQueueFamilyProperties *qfs = read_queue_families(vk, tmp, &num_qfs);
    const qv_vulkan_queue &qg = params->queue_graphics;
    const qv_vulkan_queue &qc = params->queue_compute;
    const qv_vulkan_queue &qt = params->queue_transfer;
    const VkQueueFlags any_bits = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT |
                                  VK_QUEUE_TRANSFER_BIT;
    bool ok = true;
    if (!qg.count) {
        QV_ERR(log, "No valid queues provided?");
        ok = false;
    }
    // The `ok &&` chains stop at the first failure, so one error is logged and later checks can
    // rely on earlier ones. A role with a count of 0 is absent and not checked.
    ok = ok && check_import_queue(vk, "graphics", qg, qfs, num_qfs, VK_QUEUE_GRAPHICS_BIT);
    ok = ok && (!qc.count || check_import_queue(vk, "compute", qc, qfs, num_qfs,
                                                VK_QUEUE_COMPUTE_BIT));
    ok = ok && (!qt.count || check_import_queue(vk, "transfer", qt, qfs, num_qfs, any_bits));
    // Without a compute queue the graphics pool has to take compute work too, so its family must
    // support it. This also guarantees that pool_compute is set by the time finalizing asserts it.
    if (ok && !qc.count && !(qfs[qg.index].queueFlags & VK_QUEUE_COMPUTE_BIT)) {
        QV_ERR(log, "No compute queue provided, and the graphics queue family %u cannot do "
               "compute work", qg.index);
        ok = false;
    }

    if (ok) {
        load_device_funs(vk);
        for (const vk_ext &ext : vk_device_extensions) {
            uint32_t ver = vk_ext_promoted_ver(ext.name);
            // The device's available extensions are not enumerated here: being available does not
            // mean the host enabled them. Only its own list and the promoted entries count.
            if ((ver && vk->api_ver >= ver) || list_has(vk->exts, ext.name))
                load_ext_funs(vk, ext);
        }
        ok = check_device_funs(vk);
    }
    // Skipped when the host brought its own pair, because setting up the built-in locks would
    // replace the host's functions and context pointer.
    if (ok && !params->lock_queue)
        vk_init_queue_locks(vk, qfs, num_qfs);

    // Pools: a role on a family that an earlier role uses shares its pool.
    if (ok) {
        // Roles are filled from general to specific. Graphics takes every role its family can do,
        // a separate compute family then takes over compute and transfer, and an explicit transfer
        // queue has the last word. With graphics on family 0, compute on family 2 and no transfer
        // queue, transfers end up on family 2.
        vk_cmdpool *pool = import_pool(vk, qg, qfs);
        ok = pool != nullptr;
        vk->pool_graphics = pool;
        if (qfs[qg.index].queueFlags & VK_QUEUE_COMPUTE_BIT)
            vk->pool_compute = pool;
        vk->pool_transfer = pool;
    }
    if (ok && qc.count) {
        // On a shared family the existing pool is reused, so the number of queues is the one given
        // for graphics and `qc.count` has no further effect.
        if (qc.index == qg.index) {
            vk->pool_compute = vk->pool_graphics;
        } else {
            vk_cmdpool *pool = import_pool(vk, qc, qfs);
            ok = pool != nullptr;
            vk->pool_compute = pool;
            vk->pool_transfer = pool;
        }
    }
    if (ok && qt.count) {
        if (qt.index == qg.index) {
            vk->pool_transfer = vk->pool_graphics;
        } else if (qc.count && qt.index == qc.index) {
            vk->pool_transfer = vk->pool_compute;
        } else {
            vk_cmdpool *pool = import_pool(vk, qt, qfs);
            ok = pool != nullptr;
            vk->pool_transfer = pool;
        }
    }
    qv_free(tmp);
    if (!ok)
        return false;
    return vk_context_finalize(vk, params->max_glsl_version);
}

// ---------------------------------------------------------------------------
// Default feature chains

const VkPhysicalDeviceVulkan13Features required_vk13 = [] {
    VkPhysicalDeviceVulkan13Features f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    f.synchronization2 = VK_TRUE;
    f.dynamicRendering = VK_TRUE;
    return f;
}();

const VkPhysicalDeviceVulkan12Features required_vk12 = [] {
    VkPhysicalDeviceVulkan12Features f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    // pNext is declared as a pointer to non-const, so the cast is needed to link constant objects.
    // Nothing may write through these chains; creation passes them as input and masks a merged
    // chain of its own.
    f.pNext = const_cast<VkPhysicalDeviceVulkan13Features *>(&required_vk13);
    f.hostQueryReset = VK_TRUE;
    f.timelineSemaphore = VK_TRUE;
    return f;
}();

// Sets no feature and serves as a link between the head struct and the 1.2 struct.
const VkPhysicalDeviceVulkan11Features required_vk11 = [] {
    VkPhysicalDeviceVulkan11Features f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    f.pNext = const_cast<VkPhysicalDeviceVulkan12Features *>(&required_vk12);
    return f;
}();

// Start of the second chain, built like the required one. These features are requested too, but
// creation goes on without those the device does not support.
const VkPhysicalDeviceVulkan13Features recommended_vk13 = [] {
    VkPhysicalDeviceVulkan13Features f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    f.computeFullSubgroups = VK_TRUE;
    f.shaderZeroInitializeWorkgroupMemory = VK_TRUE;
    f.maintenance4 = VK_TRUE;
    return f;
}();

const VkPhysicalDeviceVulkan12Features recommended_vk12 = [] {
    VkPhysicalDeviceVulkan12Features f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    f.pNext = const_cast<VkPhysicalDeviceVulkan13Features *>(&recommended_vk13);
    f.storageBuffer8BitAccess = VK_TRUE;
    f.uniformAndStorageBuffer8BitAccess = VK_TRUE;
    f.storagePushConstant8 = VK_TRUE;
    f.shaderSharedInt64Atomics = VK_TRUE;
    f.shaderFloat16 = VK_TRUE;
    f.shaderInt8 = VK_TRUE;
    f.bufferDeviceAddress = VK_TRUE;
    f.vulkanMemoryModel = VK_TRUE;
    f.vulkanMemoryModelDeviceScope = VK_TRUE;
    return f;
}();

const VkPhysicalDeviceVulkan11Features recommended_vk11 = [] {
    VkPhysicalDeviceVulkan11Features f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    f.pNext = const_cast<VkPhysicalDeviceVulkan12Features *>(&recommended_vk12);
    f.storagePushConstant16 = VK_TRUE;
    f.samplerYcbcrConversion = VK_TRUE;
    return f;
}();

} // namespace

// ---------------------------------------------------------------------------
// Public constants

const qv_vk_inst_params qv_vk_inst_default_params = {};

// Used when the host passes no parameters. A struct the host zeroes itself behaves differently:
// both async options are off, and a `queue_count` of 0 means no limit on the queues per pool.
const qv_vulkan_params qv_vulkan_default_params = [] {
    qv_vulkan_params p = {};
    p.async_transfer = true;
    p.async_compute = true;
    p.queue_count = 1;
    return p;
}();

// For hosts that create their own device and import it. VK_KHR_swapchain is not in the list, as
// only a host that presents needs it.
const char *const qv_vulkan_recommended_extensions[] = {
    "VK_KHR_push_descriptor",
    "VK_KHR_external_memory_fd",
    "VK_EXT_external_memory_host",
    "VK_EXT_external_memory_dma_buf",
    "VK_KHR_external_semaphore_fd",
    "VK_KHR_external_memory_win32",
    "VK_KHR_external_semaphore_win32",
    "VK_EXT_pci_bus_info",
    "VK_EXT_hdr_metadata",
    "VK_EXT_image_drm_format_modifier",
    "VK_KHR_portability_subset",
    "VK_EXT_metal_objects",
    "VK_EXT_full_screen_exclusive",
    "VK_KHR_synchronization2",
    "VK_KHR_dynamic_rendering",
};
const int qv_vulkan_num_recommended_extensions =
    (int) (sizeof(qv_vulkan_recommended_extensions) / sizeof(qv_vulkan_recommended_extensions[0]));

// Head of the required chain: the core struct sets nothing itself and leads to the 1.1, 1.2 and
// 1.3 structs. Creation merges it into its request, and an importing host can use it to build its
// own device.
const VkPhysicalDeviceFeatures2 qv_vulkan_required_features = [] {
    VkPhysicalDeviceFeatures2 f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f.pNext = const_cast<VkPhysicalDeviceVulkan11Features *>(&required_vk11);
    return f;
}();

// Head of the recommended chain, which also asks for core features. create_device merges it after
// the required set and before the host's own wishes.
const VkPhysicalDeviceFeatures2 qv_vulkan_recommended_features = [] {
    VkPhysicalDeviceFeatures2 f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f.pNext = const_cast<VkPhysicalDeviceVulkan11Features *>(&recommended_vk11);
    f.features.vertexPipelineStoresAndAtomics = VK_TRUE;
    f.features.fragmentStoresAndAtomics = VK_TRUE;
    f.features.shaderImageGatherExtended = VK_TRUE;
    f.features.shaderStorageImageReadWithoutFormat = VK_TRUE;
    f.features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    f.features.shaderInt64 = VK_TRUE;
    return f;
}();

// ---------------------------------------------------------------------------
// Instance

qv_vk_inst qv_vk_inst_create(qv_log log, const qv_vk_inst_params *params)
{
    if (!params)
        params = &qv_vk_inst_default_params;

    // `res` is zeroed and parents the lists that inst_create builds, so a single qv_free releases
    // them with it. `tmp` holds the query results and is freed on both outcomes.
    vk_inst_priv *res = qv_znew<vk_inst_priv>(nullptr);
    void *tmp = qv_zalloc(nullptr, 1);
    bool ok = inst_create(log, params, res, tmp);
    qv_free(tmp);
    if (ok)
        return res;

    QV_FATAL(log, "Failed initializing vulkan instance");
    // A failed inst_create leaves no instance handle, so this returns at once here; it keeps the
    // failure path right if a failing step is ever added after instance creation.
    inst_destroy_handles(res);
    qv_free(res);
    return nullptr;
}

void qv_vk_inst_destroy(qv_vk_inst *pinst)
{
    if (!pinst || !*pinst)
        return;
    // The public pointer is the base of a vk_inst_priv, so the downcast is valid only for
    // instances that came from qv_vk_inst_create.
    auto *inst = static_cast<vk_inst_priv *>(const_cast<qv_vk_inst_t *>(*pinst));
    inst_destroy_handles(inst);
    qv_free(inst);
    *pinst = nullptr;
}

// Runs inside a Vulkan call, on the thread that made it. It drops some known messages, maps the
// severity to a log level, writes the message with its queue labels, command buffer labels and
// objects, and decides through its return value whether the call is aborted.
VkBool32 VKAPI_PTR vk_debug_utils_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                           VkDebugUtilsMessageTypeFlagsEXT types,
                                           const VkDebugUtilsMessengerCallbackDataEXT *data,
                                           void *priv)
{
    auto log = static_cast<qv_log>(priv);
    if (!data)
        return VK_FALSE;

    // Messages known to be spurious or irrelevant to this library.
    switch (data->messageIdNumber) {
    case 0x30f4ac70:
    case 0x6cfe18a5:
    case 0x7cd0911d:
    // messageIdNumber is a signed 32-bit value. Constants above 0x7fffffff do not fit it
    // unchanged, so they are cast to the negative value that is actually reported.
    case (int32_t) 0x8928392f:
    case (int32_t) 0xb3d4346b:
    case (int32_t) 0xdc18ad6b:
    case (int32_t) 0xf6a37cfa:
        return VK_FALSE;
    case 0x5f379b89:
        // This ID is dropped only when the text names the unsupported-format error; other messages
        // with the same ID are logged.
        if (data->pMessage && strstr(data->pMessage, "VK_ERROR_FORMAT_NOT_SUPPORTED"))
            return VK_FALSE;
        break;
    default:
        break;
    }

    int level;
    switch (severity) {
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT: level = QV_LOG_TRACE; break;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT: level = QV_LOG_DEBUG; break;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT: level = QV_LOG_WARN; break;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT: level = QV_LOG_ERROR; break;
    default: level = QV_LOG_INFO; break;
    }

    // The text goes through "%s" and never serves as the format itself, so percent signs in a
    // message do no harm.
    QV_MSG(log, level, "vk %s", data->pMessage ? data->pMessage : "");
    // The array pointer is tested before the count in this loop and the two below, and missing
    // names are replaced, since labels and object names are optional.
    for (uint32_t i = 0; data->pQueueLabels && i < data->queueLabelCount; i++) {
        const char *name = data->pQueueLabels[i].pLabelName;
        QV_MSG(log, level, "    during %s", name ? name : "");
    }
    for (uint32_t i = 0; data->pCmdBufLabels && i < data->cmdBufLabelCount; i++) {
        const char *name = data->pCmdBufLabels[i].pLabelName;
        QV_MSG(log, level, "    inside %s", name ? name : "");
    }
    for (uint32_t i = 0; data->pObjects && i < data->objectCount; i++) {
        const VkDebugUtilsObjectNameInfoEXT *obj = &data->pObjects[i];
        QV_MSG(log, level, "    using %s: %s (0x%llx)", vk_obj_type_name(obj->objectType),
               obj->pObjectName ? obj->pObjectName : "anon",
               (unsigned long long) obj->objectHandle);
    }

    // Abort the offending call on validation errors, so they fail loudly.
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) &&
        (types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT)) {
        qv_log_stack_trace(log, level);
        return VK_TRUE;
    }
    return VK_FALSE;
}

// ---------------------------------------------------------------------------
// Device choice

VkPhysicalDevice qv_vulkan_choose_device(qv_log log, const qv_vulkan_device_params *params)
{
    // Exclusions run in a fixed order: surface support first, then UUID, then name, and type and
    // version only when neither of those was given. A device the host names is therefore accepted
    // even when it is a software one. The result is null when nothing is left.
    QV_INFO(log, "Probing for vulkan devices:");
    if (!params) {
        QV_ERR(log, "qv_vulkan_choose_device: parameters are required");
        return VK_NULL_HANDLE;
    }
    VkInstance inst = params->instance;
    if (!inst) {
        QV_ERR(log, "qv_vulkan_choose_device: a VkInstance is required");
        return VK_NULL_HANDLE;
    }
    PFN_vkGetInstanceProcAddr gipa = params->get_proc_addr;
    if (!gipa) {
        QV_FATAL(log, "%s", missing_gipa_msg);
        return VK_NULL_HANDLE;
    }

    auto EnumeratePhysicalDevices =
        load_fn<PFN_vkEnumeratePhysicalDevices>(gipa, inst, "vkEnumeratePhysicalDevices");
    auto GetPhysicalDeviceProperties2 =
        load_fn<PFN_vkGetPhysicalDeviceProperties2>(gipa, inst, "vkGetPhysicalDeviceProperties2");
    // The core name exists from Vulkan 1.1 on; on an older instance the same function is found
    // through the extension's name.
    if (!GetPhysicalDeviceProperties2) {
        GetPhysicalDeviceProperties2 = load_fn<PFN_vkGetPhysicalDeviceProperties2>(
            gipa, inst, "vkGetPhysicalDeviceProperties2KHR");
    }
    auto GetPhysicalDeviceQueueFamilyProperties =
        load_fn<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
            gipa, inst, "vkGetPhysicalDeviceQueueFamilyProperties");
    auto GetPhysicalDeviceSurfaceSupportKHR = load_fn<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>(
        gipa, inst, "vkGetPhysicalDeviceSurfaceSupportKHR");

    VkSurfaceKHR surf = params->surface;
    // The queue family and surface functions are needed only with a surface, so their absence is
    // otherwise ignored.
    if (!EnumeratePhysicalDevices || !GetPhysicalDeviceProperties2 ||
        (surf && (!GetPhysicalDeviceQueueFamilyProperties || !GetPhysicalDeviceSurfaceSupportKHR))) {
        QV_ERR(log, "The Vulkan instance lacks the functions needed to choose a device%s",
               surf ? " for a surface (VK_KHR_surface not enabled?)" : "");
        return VK_NULL_HANDLE;
    }

    uint32_t num = 0;
    if (VK_CALL(log, EnumeratePhysicalDevices(inst, &num, NULL)) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    if (!num)
        return VK_NULL_HANDLE;

    void *tmp = qv_zalloc(nullptr, 1);
    auto *devices = qv_calloc<VkPhysicalDevice>(tmp, num);
    // As with layers, VK_INCOMPLETE is accepted: if a device appears between the calls, the list
    // is cut at the allocated size and `num` is the number written.
    if (VK_CALL(log, EnumeratePhysicalDevices(inst, &num, devices)) < 0) {
        qv_free(tmp);
        return VK_NULL_HANDLE;
    }

    static const uint8_t nil[VK_UUID_SIZE] = {};
    // A UUID takes precedence: when one is set, the device name is not looked at.
    bool use_uuid = memcmp(params->device_uuid, nil, VK_UUID_SIZE) != 0;
    bool use_name = params->device_name && params->device_name[0];

    VkPhysicalDevice result = VK_NULL_HANDLE;
    int best = -1;
    for (uint32_t n = 0; n < num; n++) {
        VkPhysicalDeviceIDProperties id_props = {};
        id_props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
        VkPhysicalDeviceProperties2 prop = {};
        prop.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        prop.pNext = &id_props;
        GetPhysicalDeviceProperties2(devices[n], &prop);
        VkPhysicalDeviceType type = prop.properties.deviceType;
        // Terminate the name: it comes from the driver.
        prop.properties.deviceName[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1] = '\0';

        char uuid[QV_UUID_TEXT_SIZE];
        QV_INFO(log, "    GPU %d: %s v%d.%d.%d (%s)", (int) n, prop.properties.deviceName,
                VK_VER_ARGS(prop.properties.apiVersion), device_type(type).name);
        QV_INFO(log, "           uuid: %s", qv_print_uuid(uuid, id_props.deviceUUID));

        if (surf) {
            VkPhysicalDevice physd = devices[n];
            uint32_t num_qfs = 0;
            GetPhysicalDeviceQueueFamilyProperties(physd, &num_qfs, nullptr);
            bool supported = false;
            // One family that can present is enough at this point. A failing query ends the
            // search, and the device is excluded unless a family had already been found.
            for (uint32_t i = 0; i < num_qfs; i++) {
                VkBool32 sup = VK_FALSE;
                if (VK_CALL(log, GetPhysicalDeviceSurfaceSupportKHR(physd, i, surf, &sup)) != VK_SUCCESS)
                    break;
                if (sup) {
                    supported = true;
                    break;
                }
            }
            if (!supported) {
                QV_DEBUG(log, "      -> excluding due to lack of surface support");
                continue;
            }
        }

        if (use_uuid) {
            if (memcmp(id_props.deviceUUID, params->device_uuid, VK_UUID_SIZE) == 0)
                result = devices[n];
            else
                QV_DEBUG(log, "     -> excluding due to UUID mismatch");
            // Devices that match and those that do not both leave the iteration here, so neither
            // the name nor the score can replace the choice. The loop does not stop at a match, so
            // among equal matches the last one is kept.
            continue;
        }
        if (use_name) {
            if (strcmp(prop.properties.deviceName, params->device_name) == 0)
                result = devices[n];
            else
                QV_DEBUG(log, "      -> excluding due to name mismatch");
            continue;
        }
        if (type == VK_PHYSICAL_DEVICE_TYPE_CPU && !params->allow_software) {
            QV_DEBUG(log, "      -> excluding due to !params->allow_software");
            continue;
        }
        if (prop.properties.apiVersion < min_api_version) {
            QV_DEBUG(log, "      -> excluding due to too low API version");
            continue;
        }
        int score = device_type(type).score;
        // The strict comparison keeps the first of several equally ranked devices, in the order
        // the driver lists them. With integrated, discrete, discrete, the scores 4, 5, 5 select
        // the second.
        if (score > best) {
            result = devices[n];
            best = score;
        }
    }

    // Frees just the array. The chosen handle belongs to the instance and stays valid as long as
    // the instance does.
    qv_free(tmp);
    return result;
}

// ---------------------------------------------------------------------------
// Context internals

void vk_load_function(vk_ctx *vk, const vk_fun *row)
{
    // Device-level functions are resolved for `dev`, so that row type may be loaded only after the
    // device exists.
    auto load = [&](const char *name) {
        return row->device_level ? vk->GetDeviceProcAddr(vk->dev, name)
                                 : vk->GetInstanceProcAddr(vk->inst, name);
    };
    PFN_vkVoidFunction fn = load(row->name);
    size_t len = strlen(row->name);
    // When the suffixed name is unknown, the core name is tried: vkCmdPipelineBarrier2KHR has 24
    // characters, so the first 21 give vkCmdPipelineBarrier2. The length test leaves room for the
    // terminator in the 64-byte buffer, and longer names simply get no second attempt.
    if (!fn && len > 3 && len - 3 < 64 &&
        (strcmp(row->name + len - 3, "KHR") == 0 || strcmp(row->name + len - 3, "EXT") == 0)) {
        char base[64];
        memcpy(base, row->name, len - 3);
        base[len - 3] = '\0';
        fn = load(base);
    }
    // Stored even when null, so a field always reflects the last attempt and optional functions
    // can be tested by their pointer.
    row->store(vk, fn);
}

// Reads the 1.2 and 1.3 structs in the context's chain, so `vk->features` must be filled by
// vk_features_normalize first. A struct missing from the chain counts as all of its features
// missing. It logs the first one and stops.
bool vk_check_required_features(vk_ctx *vk)
{
    const auto *f13 = static_cast<const VkPhysicalDeviceVulkan13Features *>(
        vk_find_struct(&vk->features, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES));
    const auto *f12 = static_cast<const VkPhysicalDeviceVulkan12Features *>(
        vk_find_struct(&vk->features, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES));
    const struct {
        bool present;
        const char *name;
    } needed[] = {
        { f13 && f13->dynamicRendering, "dynamicRendering" },
        { f13 && f13->synchronization2, "synchronization2" },
        { f12 && f12->hostQueryReset, "hostQueryReset" },
        { f12 && f12->timelineSemaphore, "timelineSemaphore" },
    };
    for (const auto &feat : needed) {
        if (!feat.present) {
            QV_ERR(vk->log, "Missing device feature: %s", feat.name);
            return false;
        }
    }
    return true;
}

// Makes one mutex per queue and installs the built-in lock pair. It appends, so it may run only
// once per context. A family without queues still gets an entry, because the array is indexed by
// family number.
void vk_init_queue_locks(vk_ctx *vk, const VkQueueFamilyProperties *qfs, int num_qfs)
{
    for (int i = 0; i < num_qfs; i++) {
        vk_queue_family_locks fam = {};
        fam.num = (int) qfs[i].queueCount;
        // A std::mutex cannot be moved, so the mutexes sit in their own array and only the pointer
        // travels when `queue_locks` grows. qv_vulkan_destroy releases them with delete[].
        fam.locks = fam.num ? new std::mutex[fam.num] : nullptr;
        qv_array_append(vk, vk->queue_locks, fam);
    }
    vk->lock_queue_fn = vk_lock_queue_internal;
    vk->unlock_queue_fn = vk_unlock_queue_internal;
    vk->queue_ctx = vk;
}

// The last step shared by creation and import: makes the allocator and the GPU object, applies the
// GLSL cap and fills the public struct. It needs the pools, the feature chain, the extension list
// and the lock pair in place. On failure, the parts already made are left for qv_vulkan_destroy.
bool vk_context_finalize(vk_ctx *vk, int max_glsl_version)
{
    assert(vk->pool_graphics && vk->pool_compute && vk->pool_transfer);

    // Made before the GPU object and destroyed after it.
    vk->ma = vk_malloc_create(vk);
    if (!vk->ma)
        return false;
    vk->gpu = qv_gpu_create_vk(vk);
    if (!vk->gpu)
        return false;

    // A value of 0 leaves the version alone. Otherwise the lower of both is taken but never below
    // 140: with 450 from the GPU, a cap of 330 gives 330, while a cap of 130 gives 140.
    if (max_glsl_version) {
        qv_gpu_internal *gpu = qv_gpu_internal_of(vk->gpu);
        int ver = gpu->glsl.version < max_glsl_version ? gpu->glsl.version : max_glsl_version;
        if (ver < 140)
            ver = 140;
        gpu->glsl.version = ver;
        QV_INFO(vk->log, "Restricting GLSL version to %d... new version is %d", max_glsl_version,
                ver);
    }

    vk->instance = vk->inst;
    vk->phys_device = vk->physd;
    vk->device = vk->dev;
    vk->get_proc_addr = vk->GetInstanceProcAddr;
    vk->api_version = vk->api_ver;
    // The public pointers refer to the context's own arrays and are not copies, so those lists
    // must not grow from here on.
    vk->extensions = vk->exts.elem;
    vk->num_extensions = vk->exts.num;
    // vk_ctx has a `features` member of its own that hides the public pointer of the same name;
    // the cast to the base reaches the public one.
    static_cast<qv_vulkan_t *>(vk)->features = &vk->features;
    // Lists one entry per pool, while the three role fields below may repeat a family. The count
    // is what the pool uses, which `queue_count` may have made smaller than what the device has.
    for (vk_cmdpool *pool : vk->pools)
        qv_array_append(vk, vk->pub_queues, qv_vulkan_queue{ pool->qf, (uint32_t) pool->num_queues });
    vk->queues = vk->pub_queues.elem;
    vk->num_queues = vk->pub_queues.num;
    auto pub_queue = [](const vk_cmdpool *pool) {
        return qv_vulkan_queue{ pool->qf, (uint32_t) pool->num_queues };
    };
    vk->queue_graphics = pub_queue(vk->pool_graphics);
    vk->queue_compute = pub_queue(vk->pool_compute);
    vk->queue_transfer = pub_queue(vk->pool_transfer);

    assert(vk->lock_queue_fn && vk->unlock_queue_fn);
    // The public fields get the wrappers and not the lock pair itself, so the host always passes
    // the context and the wrapper supplies the right context pointer.
    vk->lock_queue = vk_lock_queue;
    vk->unlock_queue = vk_unlock_queue;
    return true;
}

// ---------------------------------------------------------------------------
// Device creation, import and destruction

qv_vulkan qv_vulkan_create(qv_log log, const qv_vulkan_params *params)
{
    if (!params)
        params = &qv_vulkan_default_params;

    vk_ctx *vk = ctx_alloc();
    // Set before anything can fail, since both create_impl and the cleanup log through it.
    vk->log = log;
    vk->inst = params->instance;
    vk->GetInstanceProcAddr = params->get_proc_addr;
    if (create_impl(vk, params))
        return vk;

    QV_FATAL(log, "Failed initializing vulkan device");
    qv_vulkan pub = vk;
    // The destroy function tests each part before releasing it, so it also serves for a context
    // that stopped halfway. It takes a pointer to the public handle, hence the local copy.
    qv_vulkan_destroy(&pub);
    return nullptr;
}

// Fills the context with the host's handles and lets import_impl check and complete it. The host
// keeps ownership of its instance and device: they are not destroyed here, neither on failure nor
// later.
qv_vulkan qv_vulkan_import(qv_log log, const qv_vulkan_import_params *params)
{
    if (!params) {
        QV_ERR(log, "qv_vulkan_import: parameters are required");
        QV_FATAL(log, "Failed importing vulkan device");
        return nullptr;
    }

    vk_ctx *vk = ctx_alloc();
    vk->log = log;
    // Set before the first step that can fail. `dev` is non-null from the start, and without this
    // flag the cleanup after a failed import would destroy the host's device.
    vk->imported = true;
    vk->inst = params->instance;
    vk->GetInstanceProcAddr = params->get_proc_addr;
    vk->physd = params->phys_device;
    vk->dev = params->device;
    // May be null, which means the built-in locks. import_impl then installs them once the queue
    // families are known.
    vk->lock_queue_fn = params->lock_queue;
    vk->unlock_queue_fn = params->unlock_queue;
    vk->queue_ctx = params->queue_ctx;
    if (import_impl(vk, params))
        return vk;

    QV_FATAL(log, "Failed importing vulkan device");
    qv_vulkan pub = vk;
    qv_vulkan_destroy(&pub);
    return nullptr;
}

// Takes the context apart in reverse order of creation: GPU work, GPU object, allocator, pools,
// device, locks, instance. It accepts null and contexts that were only partly built. The host must
// have stopped using the context and what was made from it.
void qv_vulkan_destroy(qv_vulkan *pvk)
{
    if (!pvk || !*pvk)
        return;
    vk_ctx *vk = vk_ctx_of(*pvk);

    if (vk->dev) {
        if (vk->gpu) {
            QV_DEBUG(vk->log, "Waiting for remaining commands...");
            // Waits for submitted commands before anything they use is released. Their completion
            // callbacks may still need the GPU object, so it has to exist until this returns.
            qv_gpu_finish(vk->gpu);
            assert(vk->cmds_pending.num == 0);
            qv_gpu_destroy(vk->gpu);
            vk->gpu = nullptr;
        }
        if (vk->ma)
            vk_malloc_destroy(&vk->ma);
        for (vk_cmdpool *pool : vk->pools)
            vk_cmdpool_destroy(vk, pool);
        vk->pools.num = 0;
        // The pointer can be null when creation failed because device functions could not be
        // loaded.
        if (!vk->imported && vk->DestroyDevice)
            vk->DestroyDevice(vk->dev, QV_VK_ALLOC);
        vk->dev = VK_NULL_HANDLE;
    }

    // Released after the GPU object and the pools, whose teardown may still lock queues. With the
    // host's own lock functions the array is empty.
    for (vk_queue_family_locks &fam : vk->queue_locks)
        delete[] fam.locks;
    vk->queue_locks.num = 0;
    // Comes after the device, as Vulkan requires children to be destroyed before their instance.
    // It is null, and nothing happens, when the instance belongs to the host.
    qv_vk_inst_destroy(&vk->internal_instance);

    // The counterpart of the placement new in ctx_alloc: it ends the mutex and atomic members,
    // which freeing the raw memory would not do.
    vk->~vk_ctx();
    qv_free(vk);
    *pvk = nullptr;
}
