// Instance creation, device choice, device creation and import: on lavapipe
// with the validation layer, and against a fake loader for the cases no real
// driver can show (several devices, odd queue families, old loaders).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vulkan/context.h"
#include "vulkan/utils.h"
#include "vulkan/vk_fixture.h"

namespace {

// The lines of `level` or more important, for failure messages.
std::string lines_up_to(vk_test_log &tlog, int level)
{
    // Levels grow with verbosity, so lvl <= level keeps the severe end of the log. Lines come out
    // in the order they were logged, each ended by a newline, and a log with nothing that
    // important gives an empty string.
    std::string out;
    for (const auto &[lvl, text] : tlog.lines) {
        if (lvl <= level)
            out += text + "\n";
    }
    return out;
}

// ---------------------------------------------------------------------------
// A fake loader: a fixed instance and a configurable set of physical devices.

struct fake_device {
    // The defaults describe a device that passes the ordinary choice rules: a discrete GPU at 1.3
    // that can present. A test then changes just the property it is about.
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    std::string name = "fake";
    uint8_t uuid[VK_UUID_SIZE] = {};
    uint32_t api_version = VK_API_VERSION_1_3;
    // One family with one queue. The flags value 7 is graphics (1) + compute (2) + transfer (4),
    // so a device left at its default can take every role from family 0.
    std::vector<VkQueueFamilyProperties> families = { { 7, 1, 0, { 1, 1, 1 } } };
    std::vector<std::string> extensions;
    bool supports_surface = true;
};

// A layer carries its own extension list, so a test can offer an extension through a layer while
// the instance itself lacks it.
struct fake_layer {
    std::string name;
    std::vector<std::string> extensions;
};

// Everything the fake driver answers from, and everything it was asked for. Tests fill the input
// fields before calling the library and read the recorded fields afterwards. Assigning a fresh
// fake_world resets both halves at once.
struct fake_world {
    bool has_enumerate_version = true;
    std::vector<std::string> instance_extensions;
    std::vector<fake_layer> layers;
    // What the last vkCreateInstance was asked for.
    std::vector<std::string> enabled_layers, enabled_instance_extensions;
    // Recorded so that InstanceLayersAndExtensions can check the portability bit, which has to go
    // together with its extension.
    VkInstanceCreateFlags instance_flags = 0;
    uint32_t instance_version = VK_API_VERSION_1_3;
    std::vector<fake_device> devices;
    // What the last vkCreateDevice was asked for.
    bool create_device_called = false;
    std::vector<std::pair<uint32_t, uint32_t>> queue_requests; // family, count
    // Names are copied in the order of the create info, so a test can check position and
    // duplicates as well as presence.
    std::vector<std::string> device_extensions;
    // The sType of each structure in the pNext chain of the request, head first. It shows whether
    // features were passed in the aggregate form or in the separate per-extension form.
    std::vector<VkStructureType> device_chain;
    // Read from the head of the feature chain in fake_CreateDevice. They stay false when the
    // device request carried no chain.
    bool requested_float64 = false, requested_int16 = false;
    // Features the fake device lacks.
    bool no_float64 = false, no_timeline = false;
};

// Vulkan entry points take no user pointer, so the fakes have nowhere but a global to find their
// state. FakeLoaderTest resets it around each test, and tests that loop over cases often reset it
// again per case.
fake_world world;
// Only the addresses of these two objects matter: they serve as unique non-null handles. Their
// values are not read.
int fake_instance_object;
int fake_device_object;

// Returns the same handle on each call, so the instance a test passes in equals the one
// fake_CreateInstance hands out.
VkInstance fake_instance()
{
    return reinterpret_cast<VkInstance>(&fake_instance_object);
}

// The handle is the address of the element inside world.devices. It stays good just as long as
// that vector is not reassigned or grown, so fill the device list first and take handles
// afterwards. idx must be below the number of devices.
VkPhysicalDevice fake_physd(size_t idx)
{
    return reinterpret_cast<VkPhysicalDevice>(&world.devices[idx]);
}

// The inverse of fake_physd. It returns a reference to the live element, so a property changed in
// world after the handle was taken is what the next query reports.
fake_device &fake_of(VkPhysicalDevice physd)
{
    return *reinterpret_cast<fake_device *>(physd);
}

// Reports the loader's version, which a test can set below the device's to see the lower one win.
// Whether this function is found at all is a separate switch, has_enumerate_version.
VKAPI_ATTR VkResult VKAPI_CALL fake_EnumerateInstanceVersion(uint32_t *ver)
{
    *ver = world.instance_version;
    return VK_SUCCESS;
}

// Follows Vulkan's two-call pattern: with props null it writes the count, otherwise it fills up to
// *num entries and writes back how many were filled.
VKAPI_ATTR VkResult VKAPI_CALL fake_EnumerateInstanceLayerProperties(uint32_t *num,
                                                                     VkLayerProperties *props)
{
    if (!props) {
        *num = (uint32_t) world.layers.size();
        return VK_SUCCESS;
    }
    *num = std::min(*num, (uint32_t) world.layers.size());
    for (uint32_t i = 0; i < *num; i++) {
        props[i] = {};
        // layerName is a fixed-size array inside the structure. snprintf bounds the copy to it and
        // keeps it terminated even if a test used an overlong name.
        snprintf(props[i].layerName, sizeof(props[i].layerName), "%s",
                 world.layers[i].name.c_str());
        props[i].specVersion = VK_API_VERSION_1_3;
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_EnumerateInstanceExtensionProperties(
    const char *layer, uint32_t *num, VkExtensionProperties *props)
{
    // Start from the instance's own list, which is the answer when layer is null. When layer names
    // an entry of world.layers, that layer's list takes its place. The pointer avoids copying a
    // list on each query.
    const std::vector<std::string> *list = &world.instance_extensions;
    for (const fake_layer &l : world.layers) {
        if (layer && l.name == layer)
            list = &l.extensions;
    }
    if (!props) {
        *num = (uint32_t) list->size();
        return VK_SUCCESS;
    }
    *num = std::min(*num, (uint32_t) list->size());
    for (uint32_t i = 0; i < *num; i++) {
        props[i] = {};
        snprintf(props[i].extensionName, sizeof(props[i].extensionName), "%s",
                 (*list)[i].c_str());
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_CreateInstance(const VkInstanceCreateInfo *info,
                                                   const VkAllocationCallbacks *, VkInstance *inst)
{
    // The name arrays belong to the caller and may be gone once this returns, so the names are
    // copied into strings. A count of zero gives an empty range, which also clears what an earlier
    // call recorded.
    world.enabled_layers.assign(info->ppEnabledLayerNames,
                                info->ppEnabledLayerNames + info->enabledLayerCount);
    world.enabled_instance_extensions.assign(
        info->ppEnabledExtensionNames, info->ppEnabledExtensionNames + info->enabledExtensionCount);
    world.instance_flags = info->flags;
    *inst = fake_instance();
    return VK_SUCCESS;
}

// Nothing to release: the handle is the address of a global.
VKAPI_ATTR void VKAPI_CALL fake_DestroyInstance(VkInstance, const VkAllocationCallbacks *) {}

// The same two-call pattern, but here a too small array is reported: with 3 devices and *num = 2,
// two handles are written and the result is VK_INCOMPLETE.
VKAPI_ATTR VkResult VKAPI_CALL fake_EnumeratePhysicalDevices(VkInstance, uint32_t *num,
                                                             VkPhysicalDevice *devices)
{
    if (!devices) {
        *num = (uint32_t) world.devices.size();
        return VK_SUCCESS;
    }
    uint32_t n = std::min(*num, (uint32_t) world.devices.size());
    for (uint32_t i = 0; i < n; i++)
        devices[i] = fake_physd(i);
    *num = n;
    return n < world.devices.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_GetPhysicalDeviceProperties2(VkPhysicalDevice physd,
                                                             VkPhysicalDeviceProperties2 *props)
{
    // Writes just the three properties the library's choice and log lines are tested on. The other
    // fields keep whatever the caller put there.
    const fake_device &dev = fake_of(physd);
    VkPhysicalDeviceProperties &p = props->properties;
    p.apiVersion = dev.api_version;
    p.deviceType = dev.type;
    snprintf(p.deviceName, sizeof(p.deviceName), "%s", dev.name.c_str());
    // The UUID travels in a separate structure that the caller may have chained behind props.
    // Without it there is no place to write the UUID, and the query still succeeds. The const_cast
    // is needed because vk_find_struct returns a const pointer, while this is an output structure.
    auto *id = static_cast<VkPhysicalDeviceIDProperties *>(const_cast<void *>(
        vk_find_struct(props, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES)));
    if (id)
        memcpy(id->deviceUUID, dev.uuid, VK_UUID_SIZE);
}

// Each family index the library works with is a position in dev.families, so the order in which a
// test lists its families decides the numbers it expects back.
VKAPI_ATTR void VKAPI_CALL fake_GetPhysicalDeviceQueueFamilyProperties(
    VkPhysicalDevice physd, uint32_t *num, VkQueueFamilyProperties *props)
{
    const fake_device &dev = fake_of(physd);
    if (!props) {
        *num = (uint32_t) dev.families.size();
        return;
    }
    *num = std::min(*num, (uint32_t) dev.families.size());
    for (uint32_t i = 0; i < *num; i++)
        props[i] = dev.families[i];
}

// The queue family and the surface are ignored: support is a property of the whole fake device.
// Tests can therefore pass an arbitrary non-null surface handle.
VKAPI_ATTR VkResult VKAPI_CALL fake_GetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice physd,
                                                                       uint32_t, VkSurfaceKHR,
                                                                       VkBool32 *sup)
{
    *sup = fake_of(physd).supports_surface;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_EnumerateDeviceExtensionProperties(
    VkPhysicalDevice physd, const char *, uint32_t *num, VkExtensionProperties *props)
{
    // The layer name is ignored, so a device query for a layer's extensions gives the device's own
    // list.
    const fake_device &dev = fake_of(physd);
    if (!props) {
        *num = (uint32_t) dev.extensions.size();
        return VK_SUCCESS;
    }
    *num = std::min(*num, (uint32_t) dev.extensions.size());
    for (uint32_t i = 0; i < *num; i++) {
        props[i] = {};
        snprintf(props[i].extensionName, sizeof(props[i].extensionName), "%s",
                 dev.extensions[i].c_str());
    }
    return VK_SUCCESS;
}

// Every feature of every structure asked for is supported.
VKAPI_ATTR void VKAPI_CALL fake_GetPhysicalDeviceFeatures2(VkPhysicalDevice,
                                                           VkPhysicalDeviceFeatures2 *features)
{
    // Walk the chain, the head included, and write VK_TRUE into each 4-byte slot behind the
    // sType/pNext header. This works because the feature structures hold nothing but VkBool32
    // there. With a 16-byte header and a size of 24, the slots at 16 and 20 are written: the first
    // is the one flag of the timeline semaphore structure, the second its tail padding.
    for (auto *s = reinterpret_cast<VkBaseOutStructure *>(features); s; s = s->pNext) {
        size_t size = vk_struct_size(s->sType);
        for (size_t off = sizeof(VkBaseOutStructure); off + 4 <= size; off += 4) {
            VkBool32 yes = VK_TRUE;
            memcpy(reinterpret_cast<uint8_t *>(s) + off, &yes, sizeof(yes));
        }
        // The same feature can be asked about in two structures, the 1.2 aggregate and the
        // stand-alone one. Both answers are cleared, so the fake cannot contradict itself
        // whichever form the library reads.
        if (world.no_timeline && s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES)
            reinterpret_cast<VkPhysicalDeviceVulkan12Features *>(s)->timelineSemaphore = VK_FALSE;
        if (world.no_timeline &&
            s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES)
            reinterpret_cast<VkPhysicalDeviceTimelineSemaphoreFeatures *>(s)->timelineSemaphore =
                VK_FALSE;
    }
    // This has to come after the loop, which would otherwise turn the flag back on.
    if (world.no_float64)
        features->features.shaderFloat64 = VK_FALSE;
}

// Records the request and refuses it: the tests look at what was asked.
VKAPI_ATTR VkResult VKAPI_CALL fake_CreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo *info,
                                                 const VkAllocationCallbacks *, VkDevice *)
{
    // Set before anything else, so a test can tell a creation that got as far as the driver from
    // one that the library gave up earlier. Both end in a null result from qv_vulkan_create.
    world.create_device_called = true;
    for (uint32_t i = 0; i < info->queueCreateInfoCount; i++) {
        // One pair for each create info, in the order given. Entries are appended, so a test that
        // creates twice has to reset world in between to see just the second request.
        world.queue_requests.emplace_back(info->pQueueCreateInfos[i].queueFamilyIndex,
                                          info->pQueueCreateInfos[i].queueCount);
    }
    for (uint32_t i = 0; i < info->enabledExtensionCount; i++)
        world.device_extensions.emplace_back(info->ppEnabledExtensionNames[i]);
    for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext)
        world.device_chain.push_back(s->sType);
    if (info->pNext) {
        // Relies on the head of the chain being a VkPhysicalDeviceFeatures2. The cast does not
        // look at sType, so a request that puts another structure first would be misread here.
        const auto *head = static_cast<const VkPhysicalDeviceFeatures2 *>(info->pNext);
        world.requested_float64 = head->features.shaderFloat64;
        world.requested_int16 = head->features.shaderInt16;
    }
    // Failing here ends creation before the library needs any device-level function, so the fake
    // has no queues, command pools or other device objects to provide. The VkDevice output is left
    // unwritten.
    return VK_ERROR_INITIALIZATION_FAILED;
}

// Resolves no name. It lets an import run up to the point where device functions are loaded, and
// its address also serves as a recognisable non-null function pointer in the SuffixLessRetry test.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_GetDeviceProcAddr(VkDevice, const char *)
{
    return nullptr;
}

// Vulkan hands out all entry points as PFN_vkVoidFunction, and the caller casts back to the real
// type before calling. The template lets one helper take the differing signatures in the table
// below.
template <typename T>
PFN_vkVoidFunction as_void_fn(T fn)
{
    return reinterpret_cast<PFN_vkVoidFunction>(fn);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_gipa(VkInstance, const char *name)
{
    // Not static on purpose: the first row depends on world.has_enumerate_version, so the table
    // has to be built anew at each lookup. A static table would freeze whatever the first test had
    // set. A null pointer in a row gives the caller the same answer as an unknown name.
    const struct {
        const char *name;
        PFN_vkVoidFunction fn;
    } table[] = {
        { "vkEnumerateInstanceVersion",
          world.has_enumerate_version ? as_void_fn(fake_EnumerateInstanceVersion) : nullptr },
        { "vkEnumerateInstanceLayerProperties", as_void_fn(fake_EnumerateInstanceLayerProperties) },
        { "vkEnumerateInstanceExtensionProperties",
          as_void_fn(fake_EnumerateInstanceExtensionProperties) },
        { "vkCreateInstance", as_void_fn(fake_CreateInstance) },
        { "vkDestroyInstance", as_void_fn(fake_DestroyInstance) },
        { "vkEnumeratePhysicalDevices", as_void_fn(fake_EnumeratePhysicalDevices) },
        { "vkGetPhysicalDeviceProperties2", as_void_fn(fake_GetPhysicalDeviceProperties2) },
        { "vkGetPhysicalDeviceQueueFamilyProperties",
          as_void_fn(fake_GetPhysicalDeviceQueueFamilyProperties) },
        { "vkGetPhysicalDeviceSurfaceSupportKHR",
          as_void_fn(fake_GetPhysicalDeviceSurfaceSupportKHR) },
        { "vkEnumerateDeviceExtensionProperties",
          as_void_fn(fake_EnumerateDeviceExtensionProperties) },
        // Only the core name: the loader must retry without the suffix.
        { "vkGetPhysicalDeviceFeatures2", as_void_fn(fake_GetPhysicalDeviceFeatures2) },
        { "vkCreateDevice", as_void_fn(fake_CreateDevice) },
        { "vkGetDeviceProcAddr", as_void_fn(fake_GetDeviceProcAddr) },
    };
    // The comparison is exact, so vkGetPhysicalDeviceFeatures2KHR is not found although the core
    // name is. The instance argument is ignored, which makes global and instance-level names
    // resolve alike.
    for (const auto &row : table) {
        if (strcmp(row.name, name) == 0)
            return row.fn;
    }
    return nullptr;
}

// Resets the shared world both before and after each test, so no test sees devices or recorded
// requests of another. tlog is a member and therefore new for each test, but a test that loops
// over cases has to clear it itself.
class FakeLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { world = fake_world(); }
    void TearDown() override { world = fake_world(); }
    vk_test_log tlog;
};

// Sets just the last byte of the UUID, which is enough to tell the fake devices apart. Tests
// select by it through params.device_uuid[15].
fake_device make_device(VkPhysicalDeviceType type, const char *name, uint8_t uuid_byte,
                        uint32_t api = VK_API_VERSION_1_3)
{
    fake_device dev;
    dev.type = type;
    dev.name = name;
    dev.uuid[15] = uuid_byte;
    dev.api_version = api;
    return dev;
}

// ---------------------------------------------------------------------------
// Instance creation against the fake loader

TEST_F(FakeLoaderTest, LoaderWithoutEnumerateInstanceVersionIsTooOld)
{
    // With the entry point missing, the loader counts as version 1.0.0, as the expected message
    // shows. That is below the required 1.2.0, so creation stops with a fatal line that gives both
    // versions, then the general failure line.
    world.has_enumerate_version = false;
    qv_vk_inst_params params = qv_vk_inst_default_params;
    params.get_proc_addr = fake_gipa;
    EXPECT_EQ(qv_vk_inst_create(tlog.log, &params), nullptr);
    EXPECT_TRUE(tlog.contains("Instance API version 1.0.0 is lower than the minimum required "
                              "version of 1.2.0, cannot proceed!", QV_LOG_FATAL));
    EXPECT_TRUE(tlog.contains("Failed initializing vulkan instance", QV_LOG_FATAL));
}

// One row of the layer and extension table: what the fake loader offers, what the host asks for,
// and what should reach vkCreateInstance. Both expected lists are compared in full, so an
// unexpected extra entry fails as well.
struct layer_case {
    const char *what;
    std::vector<std::string> instance_extensions;
    std::vector<fake_layer> layers;
    bool debug;
    std::vector<const char *> opt_extensions;
    std::vector<std::string> want_layers;     // enabled, in order
    std::vector<std::string> want_extensions; // enabled, in order
    const char *message;                      // logged, or NULL
    std::vector<const char *> extensions = {}; // asked for unconditionally
};

TEST_F(FakeLoaderTest, InstanceLayersAndExtensions)
{
    // Expected at the front of each extension list below, although no row offers it: it is
    // requested without being looked up first.
    const std::string props2 = "VK_KHR_get_physical_device_properties2";
    // The two VK_LAYER_helper pairs show the rule for layers. If the instance offers VK_EXT_helper
    // itself, the layer stays off even though it has the extension too; if just the layer offers
    // it, the layer is enabled along with it. An optional extension that nobody has, VK_EXT_none,
    // is dropped without an error. The surface row offers its names in a different order from the
    // expected one, so the order is the library's and not the driver's.
    const layer_case cases[] = {
        { "only the old meta layer present", {},
          { { "VK_LAYER_LUNARG_standard_validation", { "VK_EXT_debug_utils" } } }, true, {},
          { "VK_LAYER_LUNARG_standard_validation" }, { props2, "VK_EXT_debug_utils" },
          "Enabling debug meta layer: VK_LAYER_LUNARG_standard_validation" },
        { "the Khronos layer is preferred", {},
          { { "VK_LAYER_LUNARG_standard_validation", {} },
            { "VK_LAYER_KHRONOS_validation", { "VK_EXT_debug_utils" } } }, true, {},
          { "VK_LAYER_KHRONOS_validation" }, { props2, "VK_EXT_debug_utils" }, nullptr },
        { "no validation layer: debugging is ignored", { "VK_EXT_debug_utils" }, {}, true, {},
          {}, { props2 },
          "API debugging requested but no debug meta layers present... ignoring" },
        { "meta layer without debug utils", {}, { { "VK_LAYER_KHRONOS_validation", {} } }, true,
          {}, { "VK_LAYER_KHRONOS_validation" }, { props2 },
          "API debug layers enabled but no debug report extension found" },
        { "an optional extension only a layer has brings the layer", {},
          { { "VK_LAYER_helper", { "VK_EXT_helper" } } }, false, { "VK_EXT_helper", "VK_EXT_none" },
          { "VK_LAYER_helper" }, { props2, "VK_EXT_helper" }, nullptr },
        { "an extension the instance has itself needs no layer", { "VK_EXT_helper" },
          { { "VK_LAYER_helper", { "VK_EXT_helper" } } }, false, { "VK_EXT_helper" }, {},
          { props2, "VK_EXT_helper" }, nullptr },
        { "the instance's own optional extensions, in order",
          { "VK_KHR_get_surface_capabilities2", "VK_KHR_surface", "VK_KHR_portability_enumeration" },
          {}, false, {}, {},
          { props2, "VK_KHR_surface", "VK_KHR_get_surface_capabilities2",
            "VK_KHR_portability_enumeration" }, nullptr },
        { "an extension the instance has needs no layer, even when required",
          { "VK_EXT_helper" }, { { "VK_LAYER_helper", { "VK_EXT_helper" } } }, false, {}, {},
          { props2, "VK_EXT_helper" }, nullptr, { "VK_EXT_helper" } },
        { "a required extension only a layer has brings the layer", {},
          { { "VK_LAYER_helper", { "VK_EXT_helper" } } }, false, {}, { "VK_LAYER_helper" },
          { props2, "VK_EXT_helper" }, nullptr, { "VK_EXT_helper" } },
        { "the synchronization2 layer whenever present", {},
          { { "VK_LAYER_KHRONOS_synchronization2", {} } }, false, {},
          { "VK_LAYER_KHRONOS_synchronization2" }, { props2 }, nullptr },
    };
    // Each case starts from a new world and an empty log. Otherwise the recorded lists, or a
    // message from an earlier row, could satisfy a later check.
    for (const layer_case &c : cases) {
        world = fake_world();
        world.instance_extensions = c.instance_extensions;
        world.layers = c.layers;
        tlog.clear();
        qv_vk_inst_params params = qv_vk_inst_default_params;
        params.get_proc_addr = fake_gipa;
        params.debug = c.debug;
        // The arrays stay owned by the case table, which outlives the call. For an empty vector
        // data() may be null, which is accepted together with a count of 0; a null list with a
        // larger count is refused, as InstanceCreationRefusesBadHostInput shows.
        params.opt_extensions = c.opt_extensions.data();
        params.num_opt_extensions = (int) c.opt_extensions.size();
        params.extensions = c.extensions.data();
        params.num_extensions = (int) c.extensions.size();
        qv_vk_inst inst = qv_vk_inst_create(tlog.log, &params);
        // ASSERT rather than EXPECT, because inst is dereferenced below.
        ASSERT_NE(inst, nullptr) << c.what;
        EXPECT_EQ(world.enabled_layers, c.want_layers) << c.what;
        EXPECT_EQ(world.enabled_instance_extensions, c.want_extensions) << c.what;
        // The lists stay readable after creation (layer names are copies).
        std::vector<std::string> layers(inst->layers, inst->layers + inst->num_layers);
        // Copied into strings so that the comparison is by text and not by pointer.
        std::vector<std::string> exts(inst->extensions, inst->extensions + inst->num_extensions);
        EXPECT_EQ(layers, c.want_layers) << c.what;
        EXPECT_EQ(exts, c.want_extensions) << c.what;
        // The enumerate-portability flag is valid just with its extension, so the two are expected
        // to appear together. Masking with the bit leaves any other instance flag out of the
        // comparison.
        bool portability = std::count(c.want_extensions.begin(), c.want_extensions.end(),
                                 "VK_KHR_portability_enumeration");
        EXPECT_EQ(world.instance_flags & VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR,
                  portability ? (VkInstanceCreateFlags) VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR : 0u)
            << c.what;
        if (c.message) {
            EXPECT_TRUE(tlog.contains(c.message)) << c.what;
        }
        // Destroyed inside the loop, while the fake loader's world is still the one that the
        // instance was created against.
        qv_vk_inst_destroy(&inst);
    }
}

TEST_F(FakeLoaderTest, InstanceCreationRefusesBadHostInput)
{
    // The bad entry is the second one, so the expected message has to name index 1. That shows the
    // list is checked entry by entry and not just at its start.
    const char *const null_entry[] = { "VK_KHR_surface", nullptr };
    // Each row starts from the defaults and spoils one thing, so the expected message can have
    // just one cause. The lambdas are called on the spot and exist to build a modified copy within
    // the table. The first row leaves the defaults alone, which lack an entry point.
    struct {
        const char *what;
        qv_vk_inst_params params;
        const char *message;
    } cases[] = {
        { "no params (no entry point)", qv_vk_inst_default_params,
          "No `vkGetInstanceProcAddr` function provided" },
        { "NULL list with a count", [] {
              qv_vk_inst_params p = qv_vk_inst_default_params;
              p.get_proc_addr = fake_gipa;
              p.num_extensions = 2;
              return p;
          }(), "2 instance extensions given, but the list is NULL" },
        { "NULL entry", [&] {
              qv_vk_inst_params p = qv_vk_inst_default_params;
              p.get_proc_addr = fake_gipa;
              p.opt_layers = null_entry;
              p.num_opt_layers = 2;
              return p;
          }(), "Entry 1 of the optional instance layers is NULL" },
        { "negative count", [] {
              qv_vk_inst_params p = qv_vk_inst_default_params;
              p.get_proc_addr = fake_gipa;
              p.num_layers = -1;
              return p;
          }(), "Invalid number of instance layers: -1" },
    };
    // Two lines are expected per failure: a specific one that tells the host what was wrong, and
    // the general fatal line that ends each failed instance creation.
    for (auto &c : cases) {
        tlog.clear();
        EXPECT_EQ(qv_vk_inst_create(tlog.log, &c.params), nullptr) << c.what;
        EXPECT_TRUE(tlog.contains(c.message)) << c.what;
        EXPECT_TRUE(tlog.contains("Failed initializing vulkan instance", QV_LOG_FATAL)) << c.what;
    }
    tlog.clear();
    // Null params are treated like the defaults, so they fail on the missing entry point with the
    // same message instead of crashing.
    EXPECT_EQ(qv_vk_inst_create(tlog.log, nullptr), nullptr);
    EXPECT_TRUE(tlog.contains("No `vkGetInstanceProcAddr` function provided", QV_LOG_FATAL));
}

// ---------------------------------------------------------------------------
// Device choice against the fake loader

struct choice_case {
    // One row for qv_vulkan_choose_device: the devices on offer, the wishes of the host, and the
    // index that should win. The position in devices is the enumeration order.
    const char *what;
    std::vector<fake_device> devices;
    const char *name;
    // Compared with the last UUID byte given to make_device. Rows that do not select by UUID leave
    // it at 0.
    uint8_t uuid_byte;
    bool allow_software;
    int expected; // index into devices, -1 for none
    const char *message; // logged at debug level, or NULL
};

TEST_F(FakeLoaderTest, DeviceChoice)
{
    using T = VkPhysicalDeviceType;
    const T discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const T integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    const T cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    const T virt = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    // Read together, the rows give the order of the rules. A UUID decides alone and overrides the
    // name, the software rule and the version rule. Next comes the name, where the last match
    // wins: of two devices called "same", index 1 is expected although index 0 has the better
    // type. Without either, the type decides, discrete ahead of integrated and virtual, and equal
    // types go to the first. In the last row the discrete device is at 1.1 and drops out, leaving
    // the CPU at index 1.
    const choice_case cases[] = {
        { "equal scores: the first enumerated",
          { make_device(discrete, "a", 1), make_device(discrete, "b", 2) }, nullptr, 0, false, 0,
          nullptr },
        { "the better type wins wherever it is",
          { make_device(integrated, "a", 1), make_device(virt, "b", 2),
            make_device(discrete, "c", 3) }, nullptr, 0, false, 2, nullptr },
        { "two devices of the same name: the later",
          { make_device(discrete, "same", 1), make_device(integrated, "same", 2),
            make_device(discrete, "other", 3) }, "same", 0, false, 1, nullptr },
        { "no device of that name",
          { make_device(discrete, "a", 1) }, "b", 0, false, -1,
          "      -> excluding due to name mismatch" },
        { "UUID beats the software rule",
          { make_device(discrete, "a", 1), make_device(cpu, "b", 2) }, nullptr, 2, false, 1,
          nullptr },
        { "UUID beats the API version rule",
          { make_device(discrete, "a", 1), make_device(integrated, "b", 2, VK_API_VERSION_1_1) },
          nullptr, 2, false, 1, nullptr },
        { "UUID beats the name",
          { make_device(discrete, "a", 1), make_device(integrated, "b", 2) }, "a", 2, false, 1,
          "     -> excluding due to UUID mismatch" },
        { "CPU refused without allow_software",
          { make_device(cpu, "llvm", 1) }, nullptr, 0, false, -1,
          "      -> excluding due to !params->allow_software" },
        { "CPU accepted with allow_software",
          { make_device(cpu, "llvm", 1) }, nullptr, 0, true, 0, nullptr },
        { "too low an API version",
          { make_device(discrete, "old", 1, VK_API_VERSION_1_1), make_device(cpu, "new", 2) },
          nullptr, 0, true, 1, "      -> excluding due to too low API version" },
    };
    for (const choice_case &c : cases) {
        // Must come before fake_physd is called below, since the handles are addresses inside this
        // vector. Replacing the list makes the handles of the previous case meaningless.
        world.devices = c.devices;
        tlog.clear();
        // Value-initialised, so wishes a row does not set are zero or null. There is no surface
        // here, which keeps surface support out of these cases.
        qv_vulkan_device_params params = {};
        params.instance = fake_instance();
        params.get_proc_addr = fake_gipa;
        params.device_name = c.name;
        params.device_uuid[15] = c.uuid_byte;
        params.allow_software = c.allow_software;
        VkPhysicalDevice expected = c.expected < 0 ? VK_NULL_HANDLE : fake_physd(c.expected);
        EXPECT_EQ(qv_vulkan_choose_device(tlog.log, &params), expected) << c.what;
        if (c.message) {
            EXPECT_TRUE(tlog.contains(c.message, QV_LOG_DEBUG)) << c.what;
        }
    }
}

TEST_F(FakeLoaderTest, DeviceChoiceLogsEveryDevice)
{
    // The cast makes a device type outside the enumeration, to reach the "unknown?" label. Such a
    // device ranks below even a CPU, as the expected choice of index 0 shows.
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_CPU, "soft", 0xAB),
                      make_device((VkPhysicalDeviceType) 9, "odd", 0) };
    // A non-zero patch number shows that all three parts of the version are printed: 1.2.7, next
    // to the 1.3.0 of the first device.
    world.devices[1].api_version = VK_MAKE_API_VERSION(0, 1, 2, 7);
    qv_vulkan_device_params params = {};
    params.instance = fake_instance();
    params.get_proc_addr = fake_gipa;
    params.allow_software = true;
    EXPECT_EQ(qv_vulkan_choose_device(tlog.log, &params), fake_physd(0));
    EXPECT_TRUE(tlog.contains("Probing for vulkan devices:", QV_LOG_INFO));
    EXPECT_TRUE(tlog.contains("    GPU 0: soft v1.3.0 (software)", QV_LOG_INFO));
    EXPECT_TRUE(tlog.contains("           uuid: 00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:AB",
                              QV_LOG_INFO));
    EXPECT_TRUE(tlog.contains("    GPU 1: odd v1.2.7 (unknown?)", QV_LOG_INFO));
}

TEST_F(FakeLoaderTest, DeviceChoiceWithSurface)
{
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "headless", 1),
                      make_device(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, "display", 2) };
    // The discrete device would win on type alone. Without surface support it is excluded before
    // types are compared, so the integrated one is chosen.
    world.devices[0].supports_surface = false;
    qv_vulkan_device_params params = {};
    params.instance = fake_instance();
    params.get_proc_addr = fake_gipa;
    // Any non-null value will do: the fake does not look at the handle, and a null one would mean
    // that no surface was asked for.
    params.surface = reinterpret_cast<VkSurfaceKHR>(uintptr_t(0x1234));
    EXPECT_EQ(qv_vulkan_choose_device(tlog.log, &params), fake_physd(1));
    EXPECT_TRUE(tlog.contains("      -> excluding due to lack of surface support", QV_LOG_DEBUG));
}

TEST_F(FakeLoaderTest, DeviceChoiceRefusesBadHostInput)
{
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "a", 1) };
    // A null result is also what a search without a match gives, so each refusal is told apart by
    // its log line.
    EXPECT_EQ(qv_vulkan_choose_device(tlog.log, nullptr), VK_NULL_HANDLE);
    EXPECT_TRUE(tlog.contains("parameters are required", QV_LOG_ERROR));

    // The params are built up step by step so that one thing is missing each time: first the
    // instance, then the entry point, and finally a complete set with no devices to enumerate.
    qv_vulkan_device_params params = {};
    params.get_proc_addr = fake_gipa;
    EXPECT_EQ(qv_vulkan_choose_device(tlog.log, &params), VK_NULL_HANDLE);
    EXPECT_TRUE(tlog.contains("a VkInstance is required", QV_LOG_ERROR));

    params.instance = fake_instance();
    params.get_proc_addr = nullptr;
    EXPECT_EQ(qv_vulkan_choose_device(tlog.log, &params), VK_NULL_HANDLE);
    EXPECT_TRUE(tlog.contains("No `vkGetInstanceProcAddr` function provided", QV_LOG_FATAL));

    // An empty device list is not an argument error. The enumeration succeeds with a count of 0
    // and the choice comes back null.
    world.devices.clear();
    params.get_proc_addr = fake_gipa;
    EXPECT_EQ(qv_vulkan_choose_device(tlog.log, &params), VK_NULL_HANDLE);
}

// ---------------------------------------------------------------------------
// Device creation against the fake loader: the fake refuses vkCreateDevice,
// so these cases see everything decided before it.

qv_vulkan_params fake_params()
{
    // Starts from the public defaults, so these tests cover the settings a host gets without
    // changing anything. No device is named, so qv_vulkan_create picks one from world.devices,
    // which has to be filled before creation.
    qv_vulkan_params params = qv_vulkan_default_params;
    params.instance = fake_instance();
    params.get_proc_addr = fake_gipa;
    return params;
}

// The expected values are indices into families. Equal indices mean that the roles share a family,
// in which case no separate async queue is announced.
struct queue_case {
    const char *what;
    std::vector<VkQueueFamilyProperties> families;
    bool async_compute;
    int graphics, compute, transfer; // the families chosen
};

// The 64 is the number of valid timestamp bits, and the granularity of 1x1x1 puts no alignment
// limit on image transfers. The family tests vary just the flags and the count.
VkQueueFamilyProperties qf(VkQueueFlags flags, uint32_t count)
{
    return { flags, count, 64, { 1, 1, 1 } };
}

TEST_F(FakeLoaderTest, QueueFamilyChoice)
{
    // The bits are 1, 2 and 4. In the row names below, 5 is therefore G | T and 6 is C | T.
    const VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT,
                       T = VK_QUEUE_TRANSFER_BIT;
    // The expected families fit a rule of taking the lowest flags value among those that can do
    // the job: T alone (4) over G | C | T (7), and 5 over 6. Where two families have the same
    // flags, the one with more queues is expected, so in the fourth row graphics goes to family 1
    // with 4 queues rather than family 0 with 1. Graphics and compute families can also transfer
    // without showing the bit, which is why a compute-only family may serve transfers in the last
    // two rows.
    const queue_case cases[] = {
        { "a transfer-only family is preferred for transfers",
          { qf(G | C | T, 1), qf(T, 2) }, true, 0, 0, 1 },
        { "graphics+transfer (5) beats compute+transfer (6) for transfers",
          { qf(G | C, 1), qf(C | T, 1), qf(G | T, 1) }, true, 0, 0, 2 },
        { "a compute-only family for async compute",
          { qf(G | C | T, 1), qf(C | T, 4) }, true, 0, 1, 1 },
        { "only graphics families can compute: compute stays on graphics",
          { qf(G | C, 1), qf(G | C, 4), qf(T, 1) }, true, 1, 1, 2 },
        { "without async compute graphics needs compute too",
          { qf(G, 1), qf(G | C, 1), qf(C, 1) }, false, 1, 1, 2 },
        { "no transfer family: transfers go to the compute family",
          { qf(G | C, 1), qf(C, 2) }, true, 0, 1, 1 },
    };
    for (const queue_case &c : cases) {
        // The recorded queue requests are appended to, so without this reset the requests of
        // earlier rows would show up in the comparison below.
        world = fake_world();
        world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "q", 1) };
        world.devices[0].families = c.families;
        tlog.clear();
        qv_vulkan_params params = fake_params();
        params.async_compute = c.async_compute;
        // Null is certain here because the fake refuses the device. The assertion after it shows
        // that the library got that far, which makes the recorded requests meaningful.
        EXPECT_EQ(qv_vulkan_create(tlog.log, &params), nullptr) << c.what;
        ASSERT_TRUE(world.create_device_called) << c.what;

        std::string gfx = "Using graphics queue " + std::to_string(c.graphics);
        std::string tf = "Using async transfer (queue " + std::to_string(c.transfer) + ")";
        std::string comp = "Using async compute (queue " + std::to_string(c.compute) + ")";
        EXPECT_TRUE(tlog.contains(gfx.c_str(), QV_LOG_DEBUG)) << c.what;
        // The comparison gives 0 or 1, so this asks for exactly one such line when the role has
        // its own family and none when it shares the graphics one.
        EXPECT_EQ(tlog.count("Using async transfer"), c.transfer != c.graphics) << c.what;
        EXPECT_EQ(tlog.count("Using async compute"), c.compute != c.graphics) << c.what;
        if (c.transfer != c.graphics) {
            EXPECT_TRUE(tlog.contains(tf.c_str(), QV_LOG_INFO)) << c.what;
        }
        if (c.compute != c.graphics) {
            EXPECT_TRUE(tlog.contains(comp.c_str(), QV_LOG_INFO)) << c.what;
        }

        // Every queue of each family in use is asked for, with no others.
        std::vector<std::pair<uint32_t, uint32_t>> expected;
        // Built in family order and with each family once, even if it serves two roles. For the
        // row { G | C | T with 1 queue, C | T with 4 }, compute and transfer share family 1 and
        // the list is (0, 1), (1, 4).
        for (int i = 0; i < (int) c.families.size(); i++) {
            if (i == c.graphics || i == c.compute || i == c.transfer)
                expected.emplace_back(i, c.families[i].queueCount);
        }
        EXPECT_EQ(world.queue_requests, expected) << c.what;
        EXPECT_TRUE(tlog.contains("vk->CreateDevice(vk->physd, &dinfo, QV_VK_ALLOC, &vk->dev): "
                                  "VK_ERROR_INITIALIZATION_FAILED", QV_LOG_ERROR)) << c.what;
        EXPECT_TRUE(tlog.contains("Failed initializing vulkan device", QV_LOG_FATAL)) << c.what;
    }
}

TEST_F(FakeLoaderTest, ExtraQueuesAddFamilies)
{
    const VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT;
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "q", 1) };
    // Family 1 can do none of the usual work and would be left out. Naming its flag in
    // extra_queues is what gets it requested, with all 3 of its queues.
    world.devices[0].families = { qf(G | C, 1), qf(VK_QUEUE_VIDEO_DECODE_BIT_KHR, 3) };
    qv_vulkan_params params = fake_params();
    params.extra_queues = VK_QUEUE_VIDEO_DECODE_BIT_KHR;
    EXPECT_EQ(qv_vulkan_create(tlog.log, &params), nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> expected = { { 0, 1 }, { 1, 3 } };
    EXPECT_EQ(world.queue_requests, expected);
}

TEST_F(FakeLoaderTest, NoGraphicsFamilyFailsDeviceCreation)
{
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "q", 1) };
    // Compute alone cannot stand in for graphics. The failure comes while the queues are being
    // picked, so the driver must not have been asked for a device.
    world.devices[0].families = { qf(VK_QUEUE_COMPUTE_BIT, 1) };
    qv_vulkan_params params = fake_params();
    EXPECT_EQ(qv_vulkan_create(tlog.log, &params), nullptr);
    EXPECT_FALSE(world.create_device_called);
    EXPECT_TRUE(tlog.contains("Failed creating logical device!", QV_LOG_FATAL));
    EXPECT_TRUE(tlog.contains("Failed initializing vulkan device", QV_LOG_FATAL));
}

// Counts instead of just searching, so that tests can catch an extension that is requested twice.
int count_of(const std::vector<std::string> &list, const char *name)
{
    int n = 0;
    for (const std::string &s : list)
        n += s == name;
    return n;
}

TEST_F(FakeLoaderTest, SwapchainEnabledOnceWithSurface)
{
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "s", 1) };
    // Both extensions have to be offered by the device. The test itself asks just for the
    // swapchain, so finding the push descriptor extension in the request shows that the library
    // adds it on its own when it is available.
    world.devices[0].extensions = { "VK_KHR_swapchain", "VK_KHR_push_descriptor" };
    qv_vulkan_params params = fake_params();
    params.surface = reinterpret_cast<VkSurfaceKHR>(uintptr_t(0x1234));
    // The swapchain extension now has two reasons to be enabled, the surface and this explicit
    // wish. Listing it twice would be a duplicate in the device request, so exactly one is
    // expected, at the front.
    const char *const extra[] = { "VK_KHR_swapchain" };
    params.extensions = extra;
    params.num_extensions = 1;
    EXPECT_EQ(qv_vulkan_create(tlog.log, &params), nullptr);
    ASSERT_TRUE(world.create_device_called);
    EXPECT_EQ(count_of(world.device_extensions, "VK_KHR_swapchain"), 1);
    EXPECT_EQ(world.device_extensions.front(), "VK_KHR_swapchain");
    EXPECT_EQ(count_of(world.device_extensions, "VK_KHR_push_descriptor"), 1);
}

TEST_F(FakeLoaderTest, SurfaceNotPresentableFails)
{
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "s", 1) };
    world.devices[0].supports_surface = false;
    qv_vulkan_params params = fake_params();
    // Naming the device skips the choice, which would otherwise have excluded it for its lack of
    // surface support. That way the second check, the one on the queue family, is reached.
    params.device = fake_physd(0);
    params.surface = reinterpret_cast<VkSurfaceKHR>(uintptr_t(0x1234));
    EXPECT_EQ(qv_vulkan_create(tlog.log, &params), nullptr);
    EXPECT_TRUE(tlog.contains("Using specified VkPhysicalDevice", QV_LOG_DEBUG));
    EXPECT_TRUE(tlog.contains("Queue family does not support surface presentation!", QV_LOG_FATAL));
    EXPECT_TRUE(tlog.contains("Failed creating logical device!", QV_LOG_FATAL));
    EXPECT_FALSE(world.create_device_called);
}

// A 1.3 device on a 1.2 instance: 1.3 is not core, so its extensions are
// enabled and no 1.3 core structure reaches vkCreateDevice.
TEST_F(FakeLoaderTest, InstanceVersionCapsTheDevice)
{
    // Both were promoted to core in 1.3. On a 1.3 device with a 1.3 instance they need no
    // extension; below that they have to be enabled by name.
    const char *const promoted13[] = { "VK_KHR_synchronization2", "VK_KHR_dynamic_rendering" };
    struct {
        uint32_t instance_version;
        bool expect_exts;
    } cases[] = { { VK_API_VERSION_1_2, true }, { VK_API_VERSION_1_3, false } };
    for (const auto &c : cases) {
        world = fake_world();
        // The usable version is the lower of the loader's and the device's. The device stays at
        // its default of 1.3, so the first case gives 1.2 and the second 1.3.
        world.instance_version = c.instance_version;
        world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "v", 1) };
        world.devices[0].extensions = { promoted13[0], promoted13[1] };
        tlog.clear();
        qv_vulkan_params params = fake_params();
        EXPECT_EQ(qv_vulkan_create(tlog.log, &params), nullptr);
        ASSERT_TRUE(world.create_device_called);
        for (const char *ext : promoted13)
            EXPECT_EQ(count_of(world.device_extensions, ext), c.expect_exts ? 1 : 0) << ext;
        // The two forms of the feature exclude each other here: at 1.3 the aggregate structure
        // carries synchronization2 and the separate one is absent, while at 1.2 it is the other
        // way round.
        bool has13 = false, has_sync2 = false;
        for (VkStructureType t : world.device_chain) {
            has13 |= t == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
            has_sync2 |= t == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES;
        }
        EXPECT_EQ(has13, !c.expect_exts);
        EXPECT_EQ(has_sync2, c.expect_exts);
    }
}

TEST_F(FakeLoaderTest, CreationRefusesBadHostInput)
{
    // Filled before the table is built, because one of its rows calls fake_physd(0) and needs the
    // element to exist.
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "a", 1) };
    // As with the instance, each row breaks one setting of an otherwise usable set. A surface or a
    // device handle belongs to an instance, so giving one without the instance is refused instead
    // of letting the library create an instance of its own.
    struct {
        const char *what;
        qv_vulkan_params params;
        const char *message;
    } cases[] = {
        { "no entry point", [] {
              qv_vulkan_params p = fake_params();
              p.get_proc_addr = nullptr;
              return p;
          }(), "No `vkGetInstanceProcAddr` function provided" },
        { "a surface without an instance", [] {
              qv_vulkan_params p = fake_params();
              p.instance = VK_NULL_HANDLE;
              p.surface = reinterpret_cast<VkSurfaceKHR>(uintptr_t(0x1234));
              return p;
          }(), "given without the VkInstance" },
        { "a device without an instance", [] {
              qv_vulkan_params p = fake_params();
              p.instance = VK_NULL_HANDLE;
              p.device = fake_physd(0);
              return p;
          }(), "given without the VkInstance" },
        { "a NULL extension list", [] {
              qv_vulkan_params p = fake_params();
              p.num_opt_extensions = 3;
              return p;
          }(), "3 optional device extensions given, but the list is NULL" },
        { "no device qualifies", [] {
              qv_vulkan_params p = fake_params();
              p.device_name = "missing";
              return p;
          }(), "Found no suitable device, giving up." },
        { "API cap below the minimum", [] {
              qv_vulkan_params p = fake_params();
              p.max_api_version = VK_API_VERSION_1_1;
              return p;
          }(), "Device API version 1.1.0 is lower than the minimum required version of 1.2.0, "
               "cannot proceed!" },
    };
    // world is not reset between rows and need not be: each row has to fail before the driver is
    // asked for a device, so create_device_called stays false all the way through.
    for (auto &c : cases) {
        tlog.clear();
        EXPECT_EQ(qv_vulkan_create(tlog.log, &c.params), nullptr) << c.what;
        EXPECT_TRUE(tlog.contains(c.message)) << c.what;
        EXPECT_TRUE(tlog.contains("Failed initializing vulkan device", QV_LOG_FATAL)) << c.what;
        EXPECT_FALSE(world.create_device_called) << c.what;
    }
    tlog.clear();
    EXPECT_EQ(qv_vulkan_create(tlog.log, nullptr), nullptr);
    EXPECT_TRUE(tlog.contains("No `vkGetInstanceProcAddr` function provided", QV_LOG_FATAL));
}

TEST_F(FakeLoaderTest, FeatureSupport)
{
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "f", 1) };

    // A feature the host asks for and the device lacks is simply left out.
    world.no_float64 = true;
    // A wish list with one feature the device has and one it lacks. The result should be the
    // overlap: shaderInt16 requested and shaderFloat64 not, without an error about the missing
    // one.
    VkPhysicalDeviceFeatures2 want = {};
    want.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    want.features.shaderFloat64 = VK_TRUE;
    want.features.shaderInt16 = VK_TRUE;
    qv_vulkan_params params = fake_params();
    params.features = &want;
    EXPECT_EQ(qv_vulkan_create(tlog.log, &params), nullptr);
    ASSERT_TRUE(world.create_device_called);
    EXPECT_FALSE(world.requested_float64);
    EXPECT_TRUE(world.requested_int16);
    EXPECT_FALSE(tlog.contains("Missing device feature"));

    // A required one the device lacks fails before vkCreateDevice.
    world = fake_world();
    // The first half left create_device_called set, so the world had to be renewed for the check
    // below to mean anything. That also dropped the device list, which is filled again here.
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "f", 1) };
    world.no_timeline = true;
    tlog.clear();
    // A new set of params also drops the pointer to want, so this half depends just on the
    // features the library itself requires.
    params = fake_params();
    EXPECT_EQ(qv_vulkan_create(tlog.log, &params), nullptr);
    EXPECT_FALSE(world.create_device_called);
    EXPECT_TRUE(tlog.contains("Missing device feature: timelineSemaphore", QV_LOG_ERROR));
    EXPECT_TRUE(tlog.contains("Vulkan device does not support all required features!", QV_LOG_FATAL));
    EXPECT_TRUE(tlog.contains("Failed creating logical device!", QV_LOG_FATAL));
}

// ---------------------------------------------------------------------------
// Import against the fake loader: host mistakes fail with an error line

qv_vulkan_import_params fake_import_params()
{
    // A complete set for an import on family 0, which each row of the test below then spoils in
    // one way. It calls fake_physd(0), so world.devices must not be empty. The counts for compute
    // and transfer stay 0, which means that no separate queues are given for those roles.
    qv_vulkan_import_params params = {};
    params.instance = fake_instance();
    params.get_proc_addr = fake_gipa;
    params.phys_device = fake_physd(0);
    params.device = reinterpret_cast<VkDevice>(&fake_device_object);
    // Claims that the device was made with exactly the features the library needs, so the feature
    // check passes unless a test swaps the pointer.
    params.features = &qv_vulkan_required_features;
    params.queue_graphics = { 0, 1 };
    return params;
}

void host_lock(void *, uint32_t, uint32_t) {}

TEST_F(FakeLoaderTest, ImportRefusesBadHostInput)
{
    const VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT,
                       T = VK_QUEUE_TRANSFER_BIT;
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "i", 1) };
    // The expected messages depend on this list. Family 1 can just transfer, hence "flags 0x4",
    // and has a single queue, so asking for 3 is refused. Family 2 does graphics without compute,
    // which is the case where a compute queue has to be given. Index 5 lies outside the three.
    world.devices[0].families = { qf(G | C | T, 2), qf(T, 1), qf(G | T, 1) };
    // Static so that the lambda in the table can take its address without a capture. It is a
    // well-formed feature structure with everything off and nothing chained, which differs from
    // passing no features at all.
    static const VkPhysicalDeviceFeatures2 no_features = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, nullptr, {}
    };
    // The row that changes nothing is the one about the loader: the untouched params get through
    // the argument checks and stop at the first device function that fake_GetDeviceProcAddr does
    // not resolve. This also shows that the other rows fail because of what they changed.
    struct {
        const char *what;
        qv_vulkan_import_params params;
        const char *message;
    } cases[] = {
        { "no entry point", [] {
              auto p = fake_import_params();
              p.get_proc_addr = nullptr;
              return p;
          }(), "No `vkGetInstanceProcAddr` function provided" },
        { "no device", [] {
              auto p = fake_import_params();
              p.device = VK_NULL_HANDLE;
              return p;
          }(), "needs its VkInstance, VkPhysicalDevice and VkDevice" },
        { "only lock_queue", [] {
              auto p = fake_import_params();
              p.lock_queue = host_lock;
              return p;
          }(), "Only one of lock_queue and unlock_queue was given" },
        { "only unlock_queue", [] {
              auto p = fake_import_params();
              p.unlock_queue = host_lock;
              return p;
          }(), "Only one of lock_queue and unlock_queue was given" },
        { "family out of range", [] {
              auto p = fake_import_params();
              p.queue_graphics = { 5, 1 };
              return p;
          }(), "The graphics queue family 5 does not exist (the device has 3)" },
        { "family without the graphics bit", [] {
              auto p = fake_import_params();
              p.queue_graphics = { 1, 1 };
              return p;
          }(), "The graphics queue family 1 (flags 0x4) cannot do graphics work" },
        { "compute on a transfer-only family", [] {
              auto p = fake_import_params();
              p.queue_compute = { 1, 1 };
              return p;
          }(), "The compute queue family 1 (flags 0x4) cannot do compute work" },
        { "more queues than the family has", [] {
              auto p = fake_import_params();
              p.queue_transfer = { 1, 3 };
              return p;
          }(), "The transfer queue family 1 has 1 queues, not 3" },
        { "no graphics queue", [] {
              auto p = fake_import_params();
              p.queue_graphics = { 0, 0 };
              return p;
          }(), "No valid queues provided?" },
        { "device made without the required features", [] {
              auto p = fake_import_params();
              p.features = &no_features;
              return p;
          }(), "Imported Vulkan device was not created with all required features!" },
        { "a loader that resolves no device function", [] {
              return fake_import_params();
          }(), "Vulkan function vkAllocateCommandBuffers could not be loaded" },
        { "graphics family without compute and no compute queue", [] {
              auto p = fake_import_params();
              p.queue_graphics = { 2, 1 };
              return p;
          }(), "No compute queue provided, and the graphics queue family 2 cannot do compute" },
        { "API cap below the minimum", [] {
              auto p = fake_import_params();
              p.max_api_version = VK_API_VERSION_1_1;
              return p;
          }(), "Device API version 1.1.0 is lower than the minimum required version" },
    };
    // An import fails in the same pattern as a creation: a specific line first, then one general
    // fatal line, which here speaks of importing.
    for (auto &c : cases) {
        tlog.clear();
        EXPECT_EQ(qv_vulkan_import(tlog.log, &c.params), nullptr) << c.what;
        EXPECT_TRUE(tlog.contains(c.message)) << c.what;
        EXPECT_TRUE(tlog.contains("Failed importing vulkan device", QV_LOG_FATAL)) << c.what;
    }
    tlog.clear();
    EXPECT_EQ(qv_vulkan_import(tlog.log, nullptr), nullptr);
    EXPECT_TRUE(tlog.contains("qv_vulkan_import: parameters are required", QV_LOG_ERROR));
    EXPECT_TRUE(tlog.contains("Failed importing vulkan device", QV_LOG_FATAL));
}

TEST_F(FakeLoaderTest, MissingFeatureNamesTheFirstOneMissing)
{
    world.devices = { make_device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "i", 1) };
    // The chain is built from its tail, since each structure needs the address of the next. Of the
    // four features that ImportHostDevice enables for a working import, timelineSemaphore is the
    // one left off.
    VkPhysicalDeviceVulkan13Features f13 = {};
    f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    f13.dynamicRendering = VK_TRUE;
    f13.synchronization2 = VK_TRUE;
    VkPhysicalDeviceVulkan12Features f12 = {};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    f12.pNext = &f13;
    f12.hostQueryReset = VK_TRUE;
    VkPhysicalDeviceFeatures2 head = {};
    head.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    head.pNext = &f12;
    auto params = fake_import_params();
    params.features = &head;
    EXPECT_EQ(qv_vulkan_import(tlog.log, &params), nullptr);
    // The missing feature is named once, although it can be described both by the 1.2 structure
    // and by the stand-alone one.
    EXPECT_TRUE(tlog.contains("Missing device feature: timelineSemaphore", QV_LOG_ERROR));
    EXPECT_EQ(tlog.count("Missing device feature"), 1);
}

// ---------------------------------------------------------------------------
// Function loading

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL core_only_gdpa(VkDevice, const char *name)
{
    // A device that exports vkCmdPipelineBarrier2 only under its core name.
    if (strcmp(name, "vkCmdPipelineBarrier2") == 0)
        return as_void_fn(fake_GetDeviceProcAddr);
    // The pointer handed out for the known name is just compared in the test and not called, so
    // its real signature does not matter. Every other name, suffixed ones included, gives null.
    return nullptr;
}

TEST(VkLoadFunction, SuffixLessRetry)
{
    // The context is built in static storage that is aligned for it and zeroed first. Placement
    // new does not own that memory, so the destructor has to be run by hand at the end and nothing
    // is freed.
    alignas(vk_ctx) static unsigned char mem[sizeof(vk_ctx)];
    memset(mem, 0, sizeof(mem));
    auto *vk = new (mem) vk_ctx();
    vk->GetDeviceProcAddr = core_only_gdpa;
    vk->dev = reinterpret_cast<VkDevice>(&fake_device_object);
    // Each row pairs a name with a setter that stores the looked-up pointer in the matching
    // member. The names carry the KHR suffix, while core_only_gdpa knows one of them just without
    // it, so the first row succeeds on the second attempt.
    vk_fun rows[] = {
        { "vkCmdPipelineBarrier2KHR",
          [](vk_ctx *v, PFN_vkVoidFunction fn) {
              v->CmdPipelineBarrier2KHR = reinterpret_cast<PFN_vkCmdPipelineBarrier2KHR>(fn);
          },
          true },
        { "vkQueueSubmit2KHR",
          [](vk_ctx *v, PFN_vkVoidFunction fn) {
              v->QueueSubmit2KHR = reinterpret_cast<PFN_vkQueueSubmit2KHR>(fn);
          },
          true },
    };
    // Start from a non-null value. If the loader left the member alone after a failed lookup, the
    // check for null below would then fail; with a member that was null from the start it would
    // prove nothing.
    vk->QueueSubmit2KHR = reinterpret_cast<PFN_vkQueueSubmit2KHR>(as_void_fn(host_lock));
    vk_load_function(vk, &rows[0]);
    vk_load_function(vk, &rows[1]);
    EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(vk->CmdPipelineBarrier2KHR),
              as_void_fn(fake_GetDeviceProcAddr));
    // A name that resolves in neither form stores null.
    EXPECT_EQ(vk->QueueSubmit2KHR, nullptr);
    // Needed because of the placement new above.
    vk->~vk_ctx();
}

// ---------------------------------------------------------------------------
// The debug messenger callback

struct callback_case {
    // Message ids are signed in Vulkan, which is why the table casts the values above 0x7FFFFFFF.
    int32_t id;
    const char *text;
    VkDebugUtilsMessageSeverityFlagBitsEXT severity;
    VkDebugUtilsMessageTypeFlagsEXT types;
    // The library's log level expected for the line. With -1 the callback must log nothing at all.
    int level;        // -1: dropped
    // What the callback returns to Vulkan. VK_TRUE asks the layer to abort the call that triggered
    // the message.
    VkBool32 result;
};

TEST(VkDebugCallback, FiltersAndLevels)
{
    const auto V = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT;
    const auto I = VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT;
    const auto W = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    const auto E = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    const VkDebugUtilsMessageTypeFlagsEXT val = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    const VkDebugUtilsMessageTypeFlagsEXT gen = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    // The first seven ids are dropped whatever they say, even as validation errors. The id
    // 0x5F379B89 appears twice because its text decides: the same id is dropped with one message
    // and reported with another. 0x30F4AC71 is one above a dropped id and still gets through, so
    // the match is exact. Just the reported validation error returns VK_TRUE; a general error and
    // a validation warning do not. The severity 0x2 is none of the four defined bits and ends up
    // at info level.
    const callback_case cases[] = {
        { 0x30F4AC70, "dropped always", E, val, -1, VK_FALSE },
        { 0x6CFE18A5, "dropped always", E, val, -1, VK_FALSE },
        { 0x7CD0911D, "dropped always", E, val, -1, VK_FALSE },
        { (int32_t) 0x8928392F, "dropped always", E, val, -1, VK_FALSE },
        { (int32_t) 0xB3D4346B, "dropped always", E, val, -1, VK_FALSE },
        { (int32_t) 0xDC18AD6B, "dropped always", E, val, -1, VK_FALSE },
        { (int32_t) 0xF6A37CFA, "dropped always", E, val, -1, VK_FALSE },
        { 0x5F379B89, "returned VK_ERROR_FORMAT_NOT_SUPPORTED", E, val, -1, VK_FALSE },
        { 0x5F379B89, "some other reason", E, val, QV_LOG_ERROR, VK_TRUE },
        { 0x30F4AC71, "a neighbour id", W, val, QV_LOG_WARN, VK_FALSE },
        { 1, "verbose", V, gen, QV_LOG_TRACE, VK_FALSE },
        { 2, "info", I, gen, QV_LOG_DEBUG, VK_FALSE },
        { 3, "general error", E, gen, QV_LOG_ERROR, VK_FALSE },
        { 4, "odd severity", (VkDebugUtilsMessageSeverityFlagBitsEXT) 0x2, gen, QV_LOG_INFO,
          VK_FALSE },
    };
    for (const callback_case &c : cases) {
        // A separate log per row, so that a dropped message can be checked by the log being
        // completely empty.
        vk_test_log tlog;
        tlog.clear(); // drop the logger's own greeting
        VkDebugUtilsMessengerCallbackDataEXT data = {};
        data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
        data.messageIdNumber = c.id;
        data.pMessage = c.text;
        VkBool32 res = vk_debug_utils_callback(c.severity, c.types, &data, tlog.log);
        // Logged lines carry the prefix "vk " in front of the driver's text.
        std::string line = std::string("vk ") + c.text;
        EXPECT_EQ(res, c.result) << c.id << " " << c.text;
        if (c.level < 0)
            EXPECT_TRUE(tlog.lines.empty()) << c.id << " " << c.text << "\n" << lines_up_to(tlog, QV_LOG_TRACE);
        else
            EXPECT_TRUE(tlog.contains(line.c_str(), c.level)) << c.id << " " << c.text;
    }
}

TEST(VkDebugCallback, LabelsAndObjects)
{
    vk_test_log tlog;
    // A label on the queue and one on the command buffer. They are expected under different words,
    // "during" for the queue and "inside" for the command buffer.
    VkDebugUtilsLabelEXT qlabel = { VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, "frame 7", {} };
    VkDebugUtilsLabelEXT clabel = { VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, "blit", {} };
    // The second object has no name, so the line should say "anon" and still show the type and the
    // handle in hexadecimal. Without the fallback, a null string would reach the formatting code.
    VkDebugUtilsObjectNameInfoEXT objs[2] = {
        { VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, VK_OBJECT_TYPE_IMAGE,
          0xabcdef, "target" },
        { VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, VK_OBJECT_TYPE_SEMAPHORE,
          0x10, nullptr },
    };
    VkDebugUtilsMessengerCallbackDataEXT data = {};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessage = "hazard";
    data.queueLabelCount = 1;
    data.pQueueLabels = &qlabel;
    data.cmdBufLabelCount = 1;
    data.pCmdBufLabels = &clabel;
    data.objectCount = 2;
    data.pObjects = objs;
    vk_debug_utils_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, tlog.log);
    EXPECT_TRUE(tlog.contains("vk hazard", QV_LOG_WARN));
    EXPECT_TRUE(tlog.contains("    during frame 7", QV_LOG_WARN));
    EXPECT_TRUE(tlog.contains("    inside blit", QV_LOG_WARN));
    EXPECT_TRUE(tlog.contains("    using VkImage: target (0xabcdef)", QV_LOG_WARN));
    EXPECT_TRUE(tlog.contains("    using VkSemaphore: anon (0x10)", QV_LOG_WARN));
    // The callback writes the message and four lines of context, all at the same level, but this
    // is one validation message and is counted once.
    EXPECT_EQ(tlog.validation_errors, 1);
}

// ---------------------------------------------------------------------------
// On lavapipe, with the validation layer

// Direct queries of the real loader and driver, independent of the library.
struct raw_instance {
    // Null when there is no Vulkan loader on the system. It is declared first because the
    // constructor and the other members depend on it.
    PFN_vkGetInstanceProcAddr gipa = vk_test_loader();
    VkInstance inst = VK_NULL_HANDLE;
    PFN_vkDestroyInstance DestroyInstance = nullptr;

    raw_instance()
    {
        // Without a loader inst stays null, and callers check for that before using anything else.
        if (!gipa)
            return;
        // vkCreateInstance is a global command, so it is looked up with a null instance.
        auto CreateInstance = reinterpret_cast<PFN_vkCreateInstance>(gipa(nullptr, "vkCreateInstance"));
        VkApplicationInfo app = { VK_STRUCTURE_TYPE_APPLICATION_INFO };
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo info = { VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO };
        info.pApplicationInfo = &app;
        // After a failed call the handle is not to be relied on, so it is set back to null. The
        // destructor then knows that there is nothing to destroy.
        if (CreateInstance(&info, nullptr, &inst) != VK_SUCCESS)
            inst = VK_NULL_HANDLE;
        DestroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(gipa(inst, "vkDestroyInstance"));
    }
    ~raw_instance()
    {
        // The destroy function was looked up through this very instance, so it is usable just when
        // inst is set.
        if (inst)
            DestroyInstance(inst, nullptr);
    }
    template <typename T>
    T fn(const char *name)
    {
        return reinterpret_cast<T>(gipa(inst, name));
    }
    // Name and UUID of the first CPU device.
    bool cpu_device(VkPhysicalDeviceProperties *props, uint8_t uuid[VK_UUID_SIZE])
    {
        // Needs a valid inst. Writes the outputs when it returns true and leaves them alone
        // otherwise.
        auto Enumerate = fn<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices");
        auto GetProps2 = fn<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2");
        uint32_t num = 0;
        Enumerate(inst, &num, nullptr);
        // First call for the count, second for the handles.
        std::vector<VkPhysicalDevice> devs(num);
        Enumerate(inst, &num, devs.data());
        for (VkPhysicalDevice d : devs) {
            // Chained behind the properties structure so that one query fills both the ordinary
            // properties and the UUID.
            VkPhysicalDeviceIDProperties id = { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES };
            VkPhysicalDeviceProperties2 p = { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &id };
            GetProps2(d, &p);
            if (p.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
                *props = p.properties;
                memcpy(uuid, id.deviceUUID, VK_UUID_SIZE);
                return true;
            }
        }
        return false;
    }
};

class LavapipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A machine without a loader skips these tests instead of failing them.
        if (!vk_test_loader())
            GTEST_SKIP() << "no Vulkan loader";
    }
    void TearDown() override
    {
        // Makes each test also a check of the validation layer: any validation message during the
        // test fails it, and the failure text lists the warnings and errors. A test that provokes
        // a message on purpose has to clear the log before it ends.
        EXPECT_EQ(tlog.validation_errors, 0) << lines_up_to(tlog, QV_LOG_WARN);
    }
    vk_test_log tlog;
};

// Compares by text. With num of 0 the list is not touched, so it may be null then.
bool has_name(const char *const *list, int num, const char *name)
{
    for (int i = 0; i < num; i++) {
        if (strcmp(list[i], name) == 0)
            return true;
    }
    return false;
}

TEST_F(LavapipeTest, InstanceWithAndWithoutDebug)
{
    // The loader's own version is asked for directly, so that the library's api_version is checked
    // against something it did not supply.
    auto EnumerateInstanceVersion = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        vk_test_loader()(nullptr, "vkEnumerateInstanceVersion"));
    uint32_t loader_ver = 0;
    ASSERT_EQ(EnumerateInstanceVersion(&loader_ver), VK_SUCCESS);

    // The run without debug comes first. Its log is not cleared, so the message about the enabled
    // layer, checked in the second run, can come just from that run.
    for (bool debug : { false, true }) {
        qv_vk_inst_params params = vk_test_inst_params();
        params.debug = debug;
        qv_vk_inst inst = qv_vk_inst_create(tlog.log, &params);
        ASSERT_NE(inst, nullptr) << debug;
        EXPECT_NE(inst->instance, VK_NULL_HANDLE);
        EXPECT_EQ(inst->api_version, loader_ver);
        EXPECT_EQ(inst->get_proc_addr, vk_test_loader());
        // Asserted before extensions[0] is read.
        ASSERT_GE(inst->num_extensions, 1);
        EXPECT_STREQ(inst->extensions[0], "VK_KHR_get_physical_device_properties2");
        EXPECT_EQ(has_name(inst->layers, inst->num_layers, "VK_LAYER_KHRONOS_validation"), debug);
        EXPECT_EQ(has_name(inst->extensions, inst->num_extensions, "VK_EXT_debug_utils"), debug);
        if (debug) {
            EXPECT_STREQ(inst->layers[0], "VK_LAYER_KHRONOS_validation");
            EXPECT_TRUE(tlog.contains("Enabling debug meta layer: VK_LAYER_KHRONOS_validation",
                                      QV_LOG_INFO));
        }
        // Destroying takes the address of the handle and sets it to null, so the second call below
        // gets a null handle and must do nothing. A null address is accepted too, as the last call
        // in this test shows.
        qv_vk_inst_destroy(&inst);
        EXPECT_EQ(inst, nullptr);
        qv_vk_inst_destroy(&inst);
    }
    qv_vk_inst_destroy(nullptr);
}

// Debug names and labels are used only when the instance enabled
// VK_EXT_debug_utils: the device hands out those entry points either way,
// and the validation layer reports their use without the extension.
TEST_F(LavapipeTest, DebugUtilsOnlyWithTheInstanceExtension)
{
    for (bool debug : { false, true }) {
        SCOPED_TRACE(debug);
        qv_vk_inst_params params = vk_test_inst_params();
        params.debug = debug;
        qv_vk_inst inst = qv_vk_inst_create(tlog.log, &params);
        ASSERT_NE(inst, nullptr);
        qv_vulkan vk = vk_test_device(tlog.log, inst);
        ASSERT_NE(vk, nullptr);
        // Looks behind the public handle at the loaded function pointers, since whether they are
        // null is what decides if names and labels are used.
        const vk_ctx *ctx = vk_ctx_of(vk);
        EXPECT_EQ(ctx->SetDebugUtilsObjectNameEXT != nullptr, debug);
        EXPECT_EQ(ctx->CmdBeginDebugUtilsLabelEXT != nullptr, debug);
        EXPECT_EQ(ctx->CmdEndDebugUtilsLabelEXT != nullptr, debug);
        // The device goes before the instance it was made from, as Vulkan requires.
        qv_vulkan_destroy(&vk);
        qv_vk_inst_destroy(&inst);
    }
}

TEST_F(LavapipeTest, ApiVersionCapBelowMinimumFails)
{
    qv_vk_inst_params params = vk_test_inst_params();
    // The cap is applied to the loader's version first and the minimum is checked afterwards. So
    // two lines are expected: one about the restriction to 1.1.0, then the fatal one comparing it
    // with 1.2.0.
    params.max_api_version = VK_API_VERSION_1_1;
    EXPECT_EQ(qv_vk_inst_create(tlog.log, &params), nullptr);
    EXPECT_TRUE(tlog.contains("Restricting API version to 1.1.0... new version 1.1.0", QV_LOG_INFO));
    EXPECT_TRUE(tlog.contains("Instance API version 1.1.0 is lower than the minimum required "
                              "version of 1.2.0, cannot proceed!", QV_LOG_FATAL));
}

TEST_F(LavapipeTest, ChooseLavapipe)
{
    raw_instance raw;
    ASSERT_NE(raw.inst, VK_NULL_HANDLE);
    VkPhysicalDeviceProperties props;
    uint8_t uuid[VK_UUID_SIZE];
    // Finds the expected device with raw calls, so the test does not rely on the library's own
    // idea of the name and UUID.
    ASSERT_TRUE(raw.cpu_device(&props, uuid)) << "lavapipe is not installed";

    qv_vk_inst_params iparams = vk_test_inst_params();
    qv_vk_inst inst = qv_vk_inst_create(tlog.log, &iparams);
    ASSERT_NE(inst, nullptr);

    // Software devices are refused by default, but naming one or giving its UUID counts as
    // permission: both rows succeed with allow_software false. Just the search by type needs the
    // flag.
    struct {
        const char *what;
        const char *name;
        bool by_uuid;
        bool allow_software;
        bool found;
    } cases[] = {
        { "by name", props.deviceName, false, false, true },
        { "by score with allow_software", nullptr, false, true, true },
        { "refused by score without allow_software", nullptr, false, false, false },
        { "by UUID without allow_software", nullptr, true, false, true },
    };
    // Holds the device from the first successful row. Each later success has to return the same
    // handle, so the three ways of asking lead to one device.
    VkPhysicalDevice first = VK_NULL_HANDLE;
    for (const auto &c : cases) {
        qv_vulkan_device_params params = {};
        params.instance = inst->instance;
        params.get_proc_addr = inst->get_proc_addr;
        params.device_name = c.name;
        if (c.by_uuid)
            memcpy(params.device_uuid, uuid, VK_UUID_SIZE);
        params.allow_software = c.allow_software;
        VkPhysicalDevice dev = qv_vulkan_choose_device(tlog.log, &params);
        EXPECT_EQ(dev != VK_NULL_HANDLE, c.found) << c.what;
        if (dev && !first)
            first = dev;
        if (dev) {
            EXPECT_EQ(dev, first) << c.what;
        }
    }
    qv_vk_inst_destroy(&inst);
}

// A device made by the host with raw Vulkan calls, then imported.
TEST_F(LavapipeTest, ImportHostDevice)
{
    qv_vk_inst_params iparams = vk_test_inst_params();
    qv_vk_inst inst = qv_vk_inst_create(tlog.log, &iparams);
    ASSERT_NE(inst, nullptr);
    PFN_vkGetInstanceProcAddr gipa = inst->get_proc_addr;
    VkInstance vinst = inst->instance;
    // Shorthand for instance-level lookups. The result is untyped and is cast to the right
    // function type at each use.
    auto load = [&](const char *name) { return gipa(vinst, name); };

    qv_vulkan_device_params dparams = {};
    dparams.instance = vinst;
    dparams.get_proc_addr = gipa;
    dparams.allow_software = true;
    VkPhysicalDevice physd = qv_vulkan_choose_device(tlog.log, &dparams);
    ASSERT_NE(physd, VK_NULL_HANDLE);

    auto CreateDevice = reinterpret_cast<PFN_vkCreateDevice>(load("vkCreateDevice"));
    auto GetDeviceProcAddr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(load("vkGetDeviceProcAddr"));
    auto GetQueueFamilies = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
        load("vkGetPhysicalDeviceQueueFamilyProperties"));
    uint32_t num_qfs = 0;
    GetQueueFamilies(physd, &num_qfs, nullptr);
    std::vector<VkQueueFamilyProperties> qfs(num_qfs);
    GetQueueFamilies(physd, &num_qfs, qfs.data());
    // Take the first family with the graphics bit. If there is none, gfx ends up equal to num_qfs
    // and the assertion stops the test before the index is used.
    uint32_t gfx = 0;
    while (gfx < num_qfs && !(qfs[gfx].queueFlags & VK_QUEUE_GRAPHICS_BIT))
        gfx++;
    ASSERT_LT(gfx, num_qfs);

    // Built from the tail of the chain to its head, because each structure points to the one
    // declared before it. The same chain is used twice: to create the device, and to tell the
    // import what was enabled.
    VkPhysicalDeviceVulkan13Features f13 = { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES };
    f13.synchronization2 = VK_TRUE;
    f13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceVulkan12Features f12 = { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13 };
    f12.hostQueryReset = VK_TRUE;
    f12.timelineSemaphore = VK_TRUE;
    VkPhysicalDeviceFeatures2 features = { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f12 };
    // One priority per queue is mandatory. Its value must lie between 0 and 1 and does not matter
    // with a single queue.
    float prio = 0.0f;
    VkDeviceQueueCreateInfo qinfo = { VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO };
    qinfo.queueFamilyIndex = gfx;
    qinfo.queueCount = 1;
    qinfo.pQueuePriorities = &prio;
    // Vulkan has no way to ask a device which extensions it was created with, so the host passes
    // this same list to the import. The two must agree.
    const char *const exts[] = { "VK_KHR_push_descriptor" };
    VkDeviceCreateInfo dinfo = { VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features };
    dinfo.queueCreateInfoCount = 1;
    dinfo.pQueueCreateInfos = &qinfo;
    dinfo.enabledExtensionCount = 1;
    dinfo.ppEnabledExtensionNames = exts;
    VkDevice dev = VK_NULL_HANDLE;
    ASSERT_EQ(CreateDevice(physd, &dinfo, nullptr, &dev), VK_SUCCESS);
    // Fetched while the device is alive and kept for the end of the test, since the host has to
    // destroy the device itself.
    auto DestroyDevice =
        reinterpret_cast<PFN_vkDestroyDevice>(GetDeviceProcAddr(dev, "vkDestroyDevice"));

    qv_vulkan_import_params params = {};
    params.instance = vinst;
    params.get_proc_addr = gipa;
    params.phys_device = physd;
    params.device = dev;
    params.extensions = exts;
    params.num_extensions = 1;
    // Graphics and transfer name the same family, and compute is left out. The import should merge
    // the first two and use the graphics family for the third.
    params.queue_graphics = { gfx, 1 };
    params.queue_transfer = { gfx, 1 };
    params.features = &features;
    qv_vulkan vk = qv_vulkan_import(tlog.log, &params);
    ASSERT_NE(vk, nullptr);
    EXPECT_TRUE(tlog.contains("Imported vulkan device properties:", QV_LOG_INFO));
    // The public fields should mirror the host's handles unchanged.
    EXPECT_NE(vk->gpu, nullptr);
    EXPECT_EQ(vk->device, dev);
    EXPECT_EQ(vk->phys_device, physd);
    EXPECT_EQ(vk->instance, vinst);
    ASSERT_EQ(vk->num_extensions, 1);
    EXPECT_STREQ(vk->extensions[0], "VK_KHR_push_descriptor");
    // One pool serves all three roles.
    ASSERT_EQ(vk->num_queues, 1);
    EXPECT_EQ(vk->queues[0].index, gfx);
    EXPECT_EQ(vk->queues[0].count, 1u);
    EXPECT_EQ(vk->queue_graphics.index, gfx);
    EXPECT_EQ(vk->queue_compute.index, gfx);
    EXPECT_EQ(vk->queue_transfer.index, gfx);
    // Both forms of the features the host enabled.
    EXPECT_NE(vk_find_struct(vk->features, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES),
              nullptr);
    // No lock callbacks were given, so these are the library's own. Each lock is paired with an
    // unlock of the same queue.
    vk->lock_queue(vk, gfx, 0);
    vk->unlock_queue(vk, gfx, 0);

    // Must come before DestroyDevice: whatever the library created on the device has to be gone by
    // then. The handle is set to null, and the device itself survives.
    qv_vulkan_destroy(&vk);
    EXPECT_EQ(vk, nullptr);
    // The device stays the host's.
    DestroyDevice(dev, nullptr);
    qv_vk_inst_destroy(&inst);
}

// The fixture's validation set-up reports synchronisation hazards: two
// unsynchronised copies into one buffer are a write-after-write hazard.
TEST_F(LavapipeTest, SynchronisationValidationIsOn)
{
    qv_vk_inst_params iparams = vk_test_inst_params();
    qv_vk_inst inst = qv_vk_inst_create(tlog.log, &iparams);
    ASSERT_NE(inst, nullptr);
    qv_vulkan vk = vk_test_device(tlog.log, inst);
    ASSERT_NE(vk, nullptr);

    PFN_vkGetDeviceProcAddr gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(
        inst->get_proc_addr(inst->instance, "vkGetDeviceProcAddr"));
    VkDevice dev = vk->device;
    // Device-level lookup for the calls below, which bypass the library so that nothing adds a
    // barrier between the two copies.
    auto fn = [&](const char *name) { return gdpa(dev, name); };
    auto CreateBuffer = reinterpret_cast<PFN_vkCreateBuffer>(fn("vkCreateBuffer"));
    auto DestroyBuffer = reinterpret_cast<PFN_vkDestroyBuffer>(fn("vkDestroyBuffer"));
    auto GetReqs = reinterpret_cast<PFN_vkGetBufferMemoryRequirements>(fn("vkGetBufferMemoryRequirements"));
    auto AllocateMemory = reinterpret_cast<PFN_vkAllocateMemory>(fn("vkAllocateMemory"));
    auto FreeMemory = reinterpret_cast<PFN_vkFreeMemory>(fn("vkFreeMemory"));
    auto BindBufferMemory = reinterpret_cast<PFN_vkBindBufferMemory>(fn("vkBindBufferMemory"));
    auto CreateCommandPool = reinterpret_cast<PFN_vkCreateCommandPool>(fn("vkCreateCommandPool"));
    auto DestroyCommandPool = reinterpret_cast<PFN_vkDestroyCommandPool>(fn("vkDestroyCommandPool"));
    auto AllocateCommandBuffers = reinterpret_cast<PFN_vkAllocateCommandBuffers>(fn("vkAllocateCommandBuffers"));
    auto BeginCommandBuffer = reinterpret_cast<PFN_vkBeginCommandBuffer>(fn("vkBeginCommandBuffer"));
    auto EndCommandBuffer = reinterpret_cast<PFN_vkEndCommandBuffer>(fn("vkEndCommandBuffer"));
    auto CmdCopyBuffer = reinterpret_cast<PFN_vkCmdCopyBuffer>(fn("vkCmdCopyBuffer"));

    VkBufferCreateInfo binfo = { VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO };
    // Matches the 256 bytes of the copy region, so each copy covers its buffer completely and the
    // two writes overlap in full.
    binfo.size = 256;
    binfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer src = VK_NULL_HANDLE, dst = VK_NULL_HANDLE;
    ASSERT_EQ(CreateBuffer(dev, &binfo, nullptr, &src), VK_SUCCESS);
    ASSERT_EQ(CreateBuffer(dev, &binfo, nullptr, &dst), VK_SUCCESS);
    VkMemoryRequirements reqs;
    // Asked for src alone: both buffers come from the same create info, so their requirements are
    // the same.
    GetReqs(dev, src, &reqs);
    // Round the size up to the next multiple of the alignment, so that the second buffer starts at
    // a valid offset. With a size of 300 and an alignment of 64 this gives 363 / 64 = 5, times 64
    // = 320; a size of 256 stays 256.
    VkDeviceSize stride = (reqs.size + reqs.alignment - 1) / reqs.alignment * reqs.alignment;
    VkMemoryAllocateInfo ainfo = { VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    ainfo.allocationSize = 2 * stride;
    // Take the lowest memory type the buffer allows: bits 0b110 give type 1. Vulkan guarantees at
    // least one bit, which matters because the built-in is undefined for 0. The contents are not
    // read, so any allowed type will do.
    ainfo.memoryTypeIndex = (uint32_t) __builtin_ctz(reqs.memoryTypeBits);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    ASSERT_EQ(AllocateMemory(dev, &ainfo, nullptr, &mem), VK_SUCCESS);
    // Both buffers need memory before they are used in a command. They share one allocation, src
    // at the start and dst one stride further on, so they do not overlap.
    BindBufferMemory(dev, src, mem, 0);
    BindBufferMemory(dev, dst, mem, stride);
    VkCommandPoolCreateInfo pinfo = { VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    pinfo.queueFamilyIndex = vk->queue_graphics.index;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(CreateCommandPool(dev, &pinfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo cinfo = { VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
    cinfo.commandPool = pool;
    cinfo.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_EQ(AllocateCommandBuffers(dev, &cinfo, &cmd), VK_SUCCESS);
    VkCommandBufferBeginInfo begin = { VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
    BeginCommandBuffer(cmd, &begin);
    VkBufferCopy region = { 0, 0, 256 };
    CmdCopyBuffer(cmd, src, dst, 1, &region);
    // The first copy alone is correct. Checking here shows that the error below comes from the
    // second one and not from the set-up.
    EXPECT_EQ(tlog.validation_errors, 0);
    // Writes the same bytes of dst again with no barrier in between. The layer reports this while
    // the command is being recorded, so the command buffer is not submitted and no fence is
    // needed.
    CmdCopyBuffer(cmd, src, dst, 1, &region);
    EXPECT_TRUE(tlog.contains("SYNC-HAZARD-WRITE-AFTER-WRITE", QV_LOG_ERROR));
    EndCommandBuffer(cmd);

    // The hazard was wanted; anything else is not.
    int hazards = tlog.count("SYNC-HAZARD-WRITE-AFTER-WRITE");
    // Every validation error counted so far has to be one of the hazards, so a mistake in the
    // set-up above cannot hide behind the expected message.
    EXPECT_EQ(tlog.validation_errors, hazards);
    // TearDown requires a log without validation errors, so the expected ones are cleared. This is
    // done before the clean-up so that errors from the calls below still count.
    tlog.clear();
    // Destroying the pool also frees its command buffer, which refers to both buffers. The buffers
    // then go before the memory they are bound to, and the library's device and instance come
    // last.
    DestroyCommandPool(dev, pool, nullptr);
    DestroyBuffer(dev, src, nullptr);
    DestroyBuffer(dev, dst, nullptr);
    FreeMemory(dev, mem, nullptr);
    qv_vulkan_destroy(&vk);
    qv_vk_inst_destroy(&inst);
}

// A 1.2 instance made by the context on lavapipe's 1.3 device: the 1.3
// features come through their extensions, and the validation layer sees a
// valid device creation (a 1.3 core structure would be an error).
TEST_F(LavapipeTest, InstanceVersion12OnDevice13)
{
    qv_vk_inst_params iparams = vk_test_inst_params();
    // Caps just the instance. The device params keep their own default, so the lower version can
    // reach the device just through the instance.
    iparams.max_api_version = VK_API_VERSION_1_2;
    qv_vulkan_params params = qv_vulkan_default_params;
    params.get_proc_addr = vk_test_loader();
    // No instance is passed; these settings are for the one that qv_vulkan_create makes itself.
    // The test therefore has no instance handle of its own to destroy.
    params.instance_params = &iparams;
    params.allow_software = true;
    qv_vulkan vk = qv_vulkan_create(tlog.log, &params);
    ASSERT_NE(vk, nullptr);
    EXPECT_TRUE(tlog.contains("No VkInstance provided, creating one...", QV_LOG_DEBUG));
    // The log shows the driver's own version, whose patch number varies, hence the match that ends
    // at the dot. The field checked next holds the version in effect, which is exactly 1.2.
    EXPECT_TRUE(tlog.contains("    API version: 1.3.", QV_LOG_INFO));
    EXPECT_EQ(vk->api_version, VK_API_VERSION_1_2);
    EXPECT_TRUE(has_name(vk->extensions, vk->num_extensions, "VK_KHR_synchronization2"));
    EXPECT_TRUE(has_name(vk->extensions, vk->num_extensions, "VK_KHR_dynamic_rendering"));
    qv_vulkan_destroy(&vk);
}

TEST(VkDestroy, NullSafe)
{
    // Both a handle that is already null and a null address have to be accepted, so clean-up code
    // can call this without checking how far creation got.
    qv_vulkan vk = nullptr;
    qv_vulkan_destroy(&vk);
    qv_vulkan_destroy(nullptr);
    EXPECT_EQ(vk, nullptr);
}

// ---------------------------------------------------------------------------
// The suite's device, made by qv_vulkan_create, against direct queries

class VkContextTest : public VulkanTest {};

TEST_F(VkContextTest, PublicFieldsMatchTheDriver)
{
    PFN_vkGetInstanceProcAddr gipa = vk->get_proc_addr;
    auto GetProps = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        gipa(vk->instance, "vkGetPhysicalDeviceProperties"));
    auto GetQueueFamilies = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
        gipa(vk->instance, "vkGetPhysicalDeviceQueueFamilyProperties"));
    // The expected values are fetched with raw calls through the same entry point, not taken from
    // the library.
    VkPhysicalDeviceProperties props;
    GetProps(vk->phys_device, &props);
    uint32_t num_qfs = 0;
    GetQueueFamilies(vk->phys_device, &num_qfs, nullptr);
    std::vector<VkQueueFamilyProperties> qfs(num_qfs);
    GetQueueFamilies(vk->phys_device, &num_qfs, qfs.data());

    EXPECT_EQ(props.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
    // The version in effect is the lower of the device's and the instance's: a 1.3 device on a 1.2
    // instance gives 1.2.
    EXPECT_EQ(vk->api_version, std::min(props.apiVersion, inst->api_version));
    EXPECT_EQ(vk->instance, inst->instance);
    ASSERT_GE(vk->num_queues, 1);
    for (int i = 0; i < vk->num_queues; i++) {
        // Asserted because the family flags are looked up by index further down.
        ASSERT_LT(vk->queues[i].index, num_qfs);
        // The default queue_count is 1.
        EXPECT_EQ(vk->queues[i].count, 1u);
    }
    EXPECT_TRUE(qfs[vk->queue_graphics.index].queueFlags & VK_QUEUE_GRAPHICS_BIT);
    EXPECT_TRUE(qfs[vk->queue_compute.index].queueFlags & VK_QUEUE_COMPUTE_BIT);

    // The enabled features hold the required ones in both forms.
    ASSERT_NE(vk->features, nullptr);
    // The aggregate structure and the stand-alone one both have to be present and to agree, so
    // code that looks for either form finds the feature on.
    const auto *f12 = static_cast<const VkPhysicalDeviceVulkan12Features *>(
        vk_find_struct(vk->features, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES));
    const auto *ts = static_cast<const VkPhysicalDeviceTimelineSemaphoreFeatures *>(
        vk_find_struct(vk->features, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES));
    ASSERT_NE(f12, nullptr);
    ASSERT_NE(ts, nullptr);
    EXPECT_TRUE(f12->timelineSemaphore);
    EXPECT_TRUE(ts->timelineSemaphore);

    // Every enabled extension is one the driver offers.
    auto EnumExts = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
        gipa(vk->instance, "vkEnumerateDeviceExtensionProperties"));
    // Two calls again, count then contents. The null layer name asks for the extensions of the
    // driver itself.
    uint32_t num_exts = 0;
    EnumExts(vk->phys_device, nullptr, &num_exts, nullptr);
    std::vector<VkExtensionProperties> exts(num_exts);
    EnumExts(vk->phys_device, nullptr, &num_exts, exts.data());
    for (int i = 0; i < vk->num_extensions; i++) {
        bool offered = false;
        for (const auto &e : exts)
            offered |= strcmp(e.extensionName, vk->extensions[i]) == 0;
        EXPECT_TRUE(offered) << vk->extensions[i];
    }
    // Promoted to 1.3, so not enabled on this 1.3 device.
    if (vk->api_version >= VK_API_VERSION_1_3) {
        EXPECT_FALSE(has_name(vk->extensions, vk->num_extensions, "VK_KHR_synchronization2"));
    }

    // Index 0 exists, since each pool was just checked to hold one queue. The lock is released
    // again at once so that the queue stays usable for other tests.
    vk->lock_queue(vk, vk->queue_graphics.index, 0);
    vk->unlock_queue(vk, vk->queue_graphics.index, 0);
}

TEST_F(VkContextTest, BuiltInQueueLocksRefuseUnknownQueues)
{
    // Family 99 has no pool. The call must log an error and return instead of indexing past the
    // locks.
    vk->lock_queue(vk, 99, 0);
    EXPECT_TRUE(tlog->contains("Queue 0 of family 99 does not exist, not locking it", QV_LOG_ERROR));
    // Here the family is real and the index is out of range, so both halves of the check are
    // covered, once through lock and once through unlock.
    vk->unlock_queue(vk, vk->queue_graphics.index, 1000);
    EXPECT_TRUE(tlog->contains("does not exist, not unlocking it", QV_LOG_ERROR));
}

// Exported constants against the header's structure types.
TEST(VkContextConstants, DefaultsAndFeatureChains)
{
    EXPECT_TRUE(qv_vulkan_default_params.async_transfer);
    EXPECT_TRUE(qv_vulkan_default_params.async_compute);
    EXPECT_EQ(qv_vulkan_default_params.queue_count, 1);
    // A fixed count, so that adding or removing a recommended extension has to be done here too.
    EXPECT_EQ(qv_vulkan_num_recommended_extensions, 15);
    // The swapchain extension is enabled when there is a surface to present to, so it does not
    // belong in a list recommended for every device.
    for (int i = 0; i < qv_vulkan_num_recommended_extensions; i++)
        EXPECT_STRNE(qv_vulkan_recommended_extensions[i], "VK_KHR_swapchain");

    // The exact order of the chain, which both exported feature sets have to follow.
    // fake_CreateDevice and the library's callers can then count on the features structure being
    // at the head.
    const VkStructureType chain[] = { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                                      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES,
                                      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
                                      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES };
    for (const VkPhysicalDeviceFeatures2 *head :
         { &qv_vulkan_required_features, &qv_vulkan_recommended_features }) {
        // All Vulkan structures of this kind start with sType and pNext, so the base type can walk
        // the chain without knowing what each link is.
        const auto *s = reinterpret_cast<const VkBaseInStructure *>(head);
        for (VkStructureType t : chain) {
            // Stops the test before a chain that is too short is dereferenced. The check after the
            // loop catches one that is too long.
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->sType, t);
            s = s->pNext;
        }
        EXPECT_EQ(s, nullptr);
    }
    const auto *r13 = static_cast<const VkPhysicalDeviceVulkan13Features *>(
        vk_find_struct(&qv_vulkan_required_features, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES));
    // The two 1.3 features that must be present. maintenance4 is checked as the opposite case: it
    // is not demanded, so a device without it is still accepted.
    EXPECT_TRUE(r13->synchronization2 && r13->dynamicRendering);
    EXPECT_FALSE(r13->maintenance4);
}

} // namespace
