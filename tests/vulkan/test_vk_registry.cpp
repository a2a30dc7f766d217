// The registry tables against the installed vulkan_core.h (structure sizes as
// the compiler lays them out, enumerator names), the published promotions,
// and the feature normalisation, on hand-made chains and against what
// lavapipe reports for both forms of every promoted feature structure.
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_alloc.h"
#include "vulkan/utils.h"
#include "vulkan/vk_fixture.h"
#include "vulkan/vk_test_header_tables.h"

namespace {

// Versions in Vulkan's packed form, major << 22 | minor << 12 | patch, so 0x401000 is 1.1 with
// patch 0. The patch number fills the low 12 bits, which is why the tests below can add up to
// 0xfff to one of these and stay inside the same minor version.
constexpr uint32_t V11 = 0x401000;
constexpr uint32_t V12 = 0x402000;
constexpr uint32_t V13 = 0x403000;

// The feature members of a structure (every VkBool32 after sType and pNext);
// all zero for a structure that is absent.
std::vector<VkBool32> members_of(const void *s, VkStructureType stype)
{
    // A type that vk_struct_size does not know has size 0, so the loop below never runs and the
    // result is empty.
    const size_t size = vk_struct_size(stype);
    std::vector<VkBool32> out;
    // The members start right after the sType and pNext header, 16 bytes with 64-bit pointers.
    // VkPhysicalDevice16BitStorageFeatures, for example, is 32 bytes, so offsets 16, 20, 24 and 28
    // are read and give four entries.
    for (size_t off = sizeof(VkBaseOutStructure); off + sizeof(VkBool32) <= size;
         off += sizeof(VkBool32)) {
        VkBool32 b = 0;
        // With a null structure b keeps its 0, so an absent structure gives a vector of the same
        // length as a present one whose members are all false. The driver tests compare through
        // this equality.
        if (s)
            memcpy(&b, static_cast<const uint8_t *>(s) + off, sizeof(b));
        // Any non-zero value becomes VK_TRUE, so two vectors compare by truth and not by the exact
        // number stored.
        out.push_back(b ? VK_TRUE : VK_FALSE);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Structure sizes

TEST(VkRegistry, StructSizeIsTheHeadersSizeOfForEveryStructureType)
{
    // EXPECT rather than ASSERT lets the loop run through the whole table, so one run reports each
    // structure whose size differs.
    for (const vk_stype_size_case &c : vk_stype_size_cases)
        EXPECT_EQ(vk_struct_size(c.stype), c.size) << c.name;
}

TEST(VkRegistry, StructSizeEdgeCases)
{
    EXPECT_EQ(vk_struct_size(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2),
              sizeof(VkPhysicalDeviceFeatures2));
    // The literal pins the layout without using sizeof: a 16-byte header plus 55 VkBool32 members
    // of 4 bytes is 236, rounded up to 240 by the 8-byte alignment of pNext. This holds only where
    // pointers are 8 bytes.
    if (sizeof(void *) == 8) {
        EXPECT_EQ(vk_struct_size(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2), 240u);
    }
    EXPECT_EQ(vk_struct_size(VK_STRUCTURE_TYPE_APPLICATION_INFO), sizeof(VkApplicationInfo));
    EXPECT_EQ(vk_struct_size(VK_STRUCTURE_TYPE_MICROMAP_BUILD_INFO_EXT),
              sizeof(VkMicromapBuildInfoEXT));
    EXPECT_EQ(vk_struct_size(VK_STRUCTURE_TYPE_OPTICAL_FLOW_SESSION_CREATE_INFO_NV),
              sizeof(VkOpticalFlowSessionCreateInfoNV));
    // Types whose structures only platform headers declare, the loader's
    // private types, and values no registry knows.
    EXPECT_EQ(vk_struct_size(VK_STRUCTURE_TYPE_IMPORT_MEMORY_WIN32_HANDLE_INFO_KHR), 0u);
    EXPECT_EQ(vk_struct_size(VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR), 0u);
    EXPECT_EQ(vk_struct_size(VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO), 0u);
    EXPECT_EQ(vk_struct_size(VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO), 0u);
    EXPECT_EQ(vk_struct_size(VK_STRUCTURE_TYPE_MAX_ENUM), 0u);
    EXPECT_EQ(vk_struct_size(999999), 0u);
    // The provisional video-encode types (1000299000: encode info).
    EXPECT_EQ(vk_struct_size(1000299000u), 0u);
}

// ---------------------------------------------------------------------------
// Names

// Values the core header declares but only platform headers use: these have
// no name in the tables.
const std::set<std::string> platform_names = {
    "VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT",
    "VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID",
    "VK_EXTERNAL_MEMORY_HANDLE_TYPE_ZIRCON_VMO_BIT_FUCHSIA",
    "VK_OBJECT_TYPE_BUFFER_COLLECTION_FUCHSIA",
};

// "VK_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT" -> "VkDebugUtilsMessengerEXT".
std::string handle_type_of(const std::string &objtype)
{
    // A tag in this set keeps its capitals when it ends the name. A tag missing from it would be
    // treated as an ordinary word, so "ARM" would come out as "Arm" and the expected name would be
    // wrong.
    static const std::set<std::string> tags = { "EXT", "KHR", "NV", "NVX", "AMD", "INTEL",
                                                "FUCHSIA", "QCOM", "HUAWEI" };
    // The argument must start with VK_OBJECT_TYPE_. The prefix is cut by length without being
    // compared, and substr throws if the string is shorter than that.
    std::string rest = objtype.substr(strlen("VK_OBJECT_TYPE_"));
    std::vector<std::string> words;
    size_t pos = 0;
    // Splits at underscores. For "DEBUG_UTILS_MESSENGER_EXT" the words start at 0, 6, 12 and 22;
    // the last search finds no underscore, so end becomes 25 and pos 26, which is past the size
    // and ends the loop.
    while (pos <= rest.size()) {
        size_t end = rest.find('_', pos);
        if (end == std::string::npos)
            end = rest.size();
        words.push_back(rest.substr(pos, end - pos));
        pos = end + 1;
    }
    std::string out = "Vk";
    for (size_t i = 0; i < words.size(); i++) {
        std::string w = words[i];
        // Only the last word can be a tag; the same letters earlier in the name are turned to
        // mixed case like any other word.
        if (i + 1 == words.size() && tags.count(w)) {
            out += w;
            continue;
        }
        // Starting at 1 leaves the first letter a capital, so "DEBUG" becomes "Debug". The cast to
        // unsigned char is needed because tolower is undefined for negative values other than EOF.
        for (size_t j = 1; j < w.size(); j++)
            w[j] = (char) tolower((unsigned char) w[j]);
        out += w;
    }
    return out;
}

// Joins an enum's type name, as the generated cases spell it, to the lookup under test and to the
// text that lookup gives for a value it has no name for.
struct name_table {
    const char *type;
    // int64_t holds both the negative VkResult codes and the full uint32_t range, so one signature
    // serves all the enums. Each table entry narrows the value back to what its lookup takes.
    const char *(*lookup)(int64_t value);
    const char *fallback;
};

// The lambdas capture nothing, so they convert to the plain function pointers that name_table
// stores.
const name_table name_tables[] = {
    { "VkResult", [](int64_t v) { return vk_result_name((int32_t) v); }, "unknown error" },
    { "VkFormat", [](int64_t v) { return vk_format_name((uint32_t) v); }, "unknown format" },
    { "VkColorSpaceKHR", [](int64_t v) { return vk_color_space_name((uint32_t) v); },
      "unknown color space" },
    { "VkExternalMemoryHandleTypeFlagBits",
      [](int64_t v) { return vk_handle_type_name((uint32_t) v); }, "unknown handle type" },
    { "VkCompositeAlphaFlagBitsKHR", [](int64_t v) { return vk_alpha_mode_name((uint32_t) v); },
      "unknown alpha mode" },
    { "VkSurfaceTransformFlagBitsKHR",
      [](int64_t v) { return vk_surface_transform_name((uint32_t) v); },
      "unknown surface transform" },
    { "VkObjectType", [](int64_t v) { return vk_obj_type_name((uint32_t) v); },
      "unknown object" },
};

// Finds the entry by comparing the text of the type name, and returns null if no entry has it.
const name_table *table_of(const char *type)
{
    for (const name_table &t : name_tables) {
        if (strcmp(t.type, type) == 0)
            return &t;
    }
    return nullptr;
}

TEST(VkRegistry, EveryHeaderEnumeratorHasItsName)
{
    // Goes from the header to the tables: an enumerator that is in the header cases but lacks a
    // name in the tables gives the fallback text and fails here.
    for (const vk_header_enum_case &c : vk_header_enum_cases) {
        const name_table *t = table_of(c.type);
        // Must be fatal, because t is dereferenced just below. It fires when the header cases
        // contain an enum type that has no row in name_tables.
        ASSERT_NE(t, nullptr) << c.type;
        // The enumerator's own spelling is expected unless one of the two exceptions applies. The
        // platform check has to come first: VK_OBJECT_TYPE_BUFFER_COLLECTION_FUCHSIA is also an
        // object type and would otherwise be expected as "VkBufferCollectionFUCHSIA". Object types
        // are named after their handle type, and value 0, the unknown object, has none and takes
        // the fallback.
        std::string expected = c.name;
        if (platform_names.count(c.name))
            expected = t->fallback;
        else if (strcmp(c.type, "VkObjectType") == 0)
            expected = c.value ? handle_type_of(c.name) : t->fallback;
        EXPECT_EQ(t->lookup(c.value), expected) << c.type << " " << c.value;
    }
}

// Complements the header walk, which visits only values that exist, with values that must not get
// a name.
TEST(VkRegistry, NameEdgeCases)
{
    struct row {
        const char *type;
        int64_t value;
        const char *expected;
    };
    // The unnamed values sit in gaps or just past a range: 6 follows VK_INCOMPLETE (5), 185
    // follows the last ASTC 12x12 format (184), and 26 follows the command pool (25). For the flag
    // enums only single bits have names, so 0 and combinations such as 3 = 1 | 2 or 5 = 1 | 4 give
    // the fallback.
    const row rows[] = {
        { "VkResult", VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR" },
        { "VkResult", VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, "unknown error" },
        { "VkResult", VK_ERROR_FRAGMENTATION, "VK_ERROR_FRAGMENTATION" },
        { "VkResult", VK_ERROR_OUT_OF_POOL_MEMORY, "VK_ERROR_OUT_OF_POOL_MEMORY" },
        { "VkResult", VK_PIPELINE_COMPILE_REQUIRED, "VK_PIPELINE_COMPILE_REQUIRED" },
        { "VkResult", VK_ERROR_COMPRESSION_EXHAUSTED_EXT, "VK_ERROR_COMPRESSION_EXHAUSTED_EXT" },
        { "VkResult", VK_THREAD_DONE_KHR, "VK_THREAD_DONE_KHR" },
        { "VkResult", 6, "unknown error" },
        { "VkResult", -14, "unknown error" },
        { "VkResult", INT32_MIN, "unknown error" },
        { "VkFormat", VK_FORMAT_UNDEFINED, "VK_FORMAT_UNDEFINED" },
        { "VkFormat", VK_FORMAT_ASTC_12x12_SRGB_BLOCK, "VK_FORMAT_ASTC_12x12_SRGB_BLOCK" },
        { "VkFormat", 185, "unknown format" },
        { "VkFormat", VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK, "VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK" },
        { "VkFormat", VK_FORMAT_R16G16_S10_5_NV, "VK_FORMAT_R16G16_S10_5_NV" },
        { "VkFormat", VK_FORMAT_G16_B16R16_2PLANE_444_UNORM,
          "VK_FORMAT_G16_B16R16_2PLANE_444_UNORM" },
        { "VkFormat", UINT32_MAX, "unknown format" },
        { "VkColorSpaceKHR", VK_COLOR_SPACE_DISPLAY_P3_LINEAR_EXT,
          "VK_COLOR_SPACE_DISPLAY_P3_LINEAR_EXT" },
        { "VkColorSpaceKHR", VK_COLOR_SPACE_DISPLAY_NATIVE_AMD, "VK_COLOR_SPACE_DISPLAY_NATIVE_AMD" },
        { "VkColorSpaceKHR", 1, "unknown color space" },
        { "VkExternalMemoryHandleTypeFlagBits", 0, "unknown handle type" },
        { "VkExternalMemoryHandleTypeFlagBits", 3, "unknown handle type" },
        { "VkExternalMemoryHandleTypeFlagBits", VK_EXTERNAL_MEMORY_HANDLE_TYPE_RDMA_ADDRESS_BIT_NV,
          "VK_EXTERNAL_MEMORY_HANDLE_TYPE_RDMA_ADDRESS_BIT_NV" },
        { "VkCompositeAlphaFlagBitsKHR", 1, "VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR" },
        { "VkCompositeAlphaFlagBitsKHR", 8, "VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR" },
        { "VkCompositeAlphaFlagBitsKHR", 0, "unknown alpha mode" },
        { "VkCompositeAlphaFlagBitsKHR", 3, "unknown alpha mode" },
        { "VkCompositeAlphaFlagBitsKHR", 5, "unknown alpha mode" },
        { "VkCompositeAlphaFlagBitsKHR", 6, "unknown alpha mode" },
        { "VkCompositeAlphaFlagBitsKHR", 7, "unknown alpha mode" },
        { "VkSurfaceTransformFlagBitsKHR", 0x100, "VK_SURFACE_TRANSFORM_INHERIT_BIT_KHR" },
        { "VkSurfaceTransformFlagBitsKHR", 0x200, "unknown surface transform" },
        { "VkSurfaceTransformFlagBitsKHR", 3, "unknown surface transform" },
        { "VkObjectType", 0, "unknown object" },
        { "VkObjectType", VK_OBJECT_TYPE_BUFFER, "VkBuffer" },
        { "VkObjectType", VK_OBJECT_TYPE_COMMAND_POOL, "VkCommandPool" },
        { "VkObjectType", VK_OBJECT_TYPE_SEMAPHORE, "VkSemaphore" },
        { "VkObjectType", VK_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT, "VkDebugUtilsMessengerEXT" },
        { "VkObjectType", VK_OBJECT_TYPE_MICROMAP_EXT, "VkMicromapEXT" },
        { "VkObjectType", VK_OBJECT_TYPE_OPTICAL_FLOW_SESSION_NV, "VkOpticalFlowSessionNV" },
        { "VkObjectType", 26, "unknown object" },
    };
    // The result of table_of is used without a null check, so each type spelled in the rows has to
    // be present in name_tables. EXPECT_STREQ compares the characters, not the pointers.
    for (const row &r : rows)
        EXPECT_STREQ(table_of(r.type)->lookup(r.value), r.expected) << r.type << " " << r.value;
}

// ---------------------------------------------------------------------------
// Promotions, as published with each core version.

struct promotion {
    // The full extension name, spelled exactly, since the lookup is expected to match case and
    // length.
    const char *ext;
    // The packed core version that took the extension in, with patch 0. The test compares for
    // equality, so a later version or a patch number would not pass.
    uint32_t ver;
};

// Ordered by version. An extension promoted to 1.1 is listed once, under V11, although the later
// versions contain it too, because the lookup gives the version of the promotion itself.
const promotion promotions[] = {
    { "VK_KHR_16bit_storage", V11 },
    { "VK_KHR_bind_memory2", V11 },
    { "VK_KHR_dedicated_allocation", V11 },
    { "VK_KHR_descriptor_update_template", V11 },
    { "VK_KHR_device_group", V11 },
    { "VK_KHR_device_group_creation", V11 },
    { "VK_KHR_external_fence", V11 },
    { "VK_KHR_external_fence_capabilities", V11 },
    { "VK_KHR_external_memory", V11 },
    { "VK_KHR_external_memory_capabilities", V11 },
    { "VK_KHR_external_semaphore", V11 },
    { "VK_KHR_external_semaphore_capabilities", V11 },
    { "VK_KHR_get_memory_requirements2", V11 },
    { "VK_KHR_get_physical_device_properties2", V11 },
    { "VK_KHR_maintenance1", V11 },
    { "VK_KHR_maintenance2", V11 },
    { "VK_KHR_maintenance3", V11 },
    { "VK_KHR_multiview", V11 },
    { "VK_KHR_relaxed_block_layout", V11 },
    { "VK_KHR_sampler_ycbcr_conversion", V11 },
    { "VK_KHR_shader_draw_parameters", V11 },
    { "VK_KHR_storage_buffer_storage_class", V11 },
    { "VK_KHR_variable_pointers", V11 },
    { "VK_KHR_8bit_storage", V12 },
    { "VK_KHR_buffer_device_address", V12 },
    { "VK_KHR_create_renderpass2", V12 },
    { "VK_KHR_depth_stencil_resolve", V12 },
    { "VK_KHR_draw_indirect_count", V12 },
    { "VK_KHR_driver_properties", V12 },
    { "VK_KHR_image_format_list", V12 },
    { "VK_KHR_imageless_framebuffer", V12 },
    { "VK_KHR_sampler_mirror_clamp_to_edge", V12 },
    { "VK_KHR_separate_depth_stencil_layouts", V12 },
    { "VK_KHR_shader_atomic_int64", V12 },
    { "VK_KHR_shader_float16_int8", V12 },
    { "VK_KHR_shader_float_controls", V12 },
    { "VK_KHR_shader_subgroup_extended_types", V12 },
    { "VK_KHR_spirv_1_4", V12 },
    { "VK_KHR_timeline_semaphore", V12 },
    { "VK_KHR_uniform_buffer_standard_layout", V12 },
    { "VK_KHR_vulkan_memory_model", V12 },
    { "VK_EXT_descriptor_indexing", V12 },
    { "VK_EXT_host_query_reset", V12 },
    { "VK_EXT_sampler_filter_minmax", V12 },
    { "VK_EXT_scalar_block_layout", V12 },
    { "VK_EXT_separate_stencil_usage", V12 },
    { "VK_EXT_shader_viewport_index_layer", V12 },
    { "VK_KHR_copy_commands2", V13 },
    { "VK_KHR_dynamic_rendering", V13 },
    { "VK_KHR_format_feature_flags2", V13 },
    { "VK_KHR_maintenance4", V13 },
    { "VK_KHR_shader_integer_dot_product", V13 },
    { "VK_KHR_shader_non_semantic_info", V13 },
    { "VK_KHR_shader_terminate_invocation", V13 },
    { "VK_KHR_synchronization2", V13 },
    { "VK_KHR_zero_initialize_workgroup_memory", V13 },
    { "VK_EXT_4444_formats", V13 },
    { "VK_EXT_extended_dynamic_state", V13 },
    { "VK_EXT_extended_dynamic_state2", V13 },
    { "VK_EXT_image_robustness", V13 },
    { "VK_EXT_inline_uniform_block", V13 },
    { "VK_EXT_pipeline_creation_cache_control", V13 },
    { "VK_EXT_pipeline_creation_feedback", V13 },
    { "VK_EXT_private_data", V13 },
    { "VK_EXT_shader_demote_to_helper_invocation", V13 },
    { "VK_EXT_subgroup_size_control", V13 },
    { "VK_EXT_texel_buffer_alignment", V13 },
    { "VK_EXT_texture_compression_astc_hdr", V13 },
    { "VK_EXT_tooling_info", V13 },
    { "VK_EXT_ycbcr_2plane_444_formats", V13 },
};

TEST(VkRegistry, PromotedVersionsAsPublished)
{
    for (const promotion &p : promotions)
        EXPECT_EQ(vk_ext_promoted_ver(p.ext), p.ver) << p.ext;
    // Each matches the header's version macro.
    EXPECT_EQ(vk_ext_promoted_ver("VK_KHR_multiview"), (uint32_t) VK_API_VERSION_1_1);
    // One extension per version is enough here: the loop above has already tied the table to V11,
    // V12 and V13, and these lines tie those hand-written constants to the header's values.
    EXPECT_EQ(vk_ext_promoted_ver("VK_KHR_timeline_semaphore"), (uint32_t) VK_API_VERSION_1_2);
    EXPECT_EQ(vk_ext_promoted_ver("VK_KHR_synchronization2"), (uint32_t) VK_API_VERSION_1_3);
}

TEST(VkRegistry, UnpromotedOrMisspelledExtensionsGiveZero)
{
    // Zero means "not part of any core version". The list mixes real extensions without a
    // promotion to a version with near misses of a promoted name: wrong case, last letter missing,
    // one letter too many and a trailing space. A lookup that compared only a prefix or ignored
    // case would return 1.2 for one of these.
    const char *names[] = {
        "VK_KHR_swapchain",
        "VK_EXT_buffer_device_address", // promoted to a KHR extension, not a version
        "VK_AMD_draw_indirect_count",
        "VK_KHR_external_memory_fd",
        "vk_khr_timeline_semaphore",
        "VK_KHR_timeline_semaphor",
        "VK_KHR_timeline_semaphoreX",
        "VK_KHR_timeline_semaphore ",
        "",
        "VK_",
        "\xff\xfe",
    };
    for (const char *n : names)
        EXPECT_EQ(vk_ext_promoted_ver(n), 0u) << n;
    // A null name is a valid argument and gives the same answer as an unknown one. It stands
    // outside the loop because the loop also streams the name into the failure message.
    EXPECT_EQ(vk_ext_promoted_ver(nullptr), 0u);
}

// ---------------------------------------------------------------------------
// Feature normalisation on hand-made chains

// An output chain of the normalisation and the allocation parent of what it
// adds.
struct out_chain {
    // A one-byte block that serves only as a parent. The normalisation hangs the structures it
    // adds under it, so a test never frees them one by one, and the number of children shows
    // whether anything was added.
    void *alloc = qv_zalloc(nullptr, 1);
    // The members not named here are zero, so the chain starts with a null pNext and no feature
    // set. The normalisation adds to what is there, so leftovers would show up in the result.
    VkPhysicalDeviceFeatures2 head = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2 };
    // Pointers returned by find are valid only while this object lives. An out_chain must not be
    // copied, since both copies would free the same parent.
    ~out_chain() { qv_free(alloc); }

    // Counts the head as well, so a chain to which nothing was added has length 1. That is why the
    // expectations below are written as 1 plus the number of added structures.
    int length() const
    {
        int n = 0;
        for (auto *s = reinterpret_cast<const VkBaseInStructure *>(&head); s; s = s->pNext)
            n++;
        return n;
    }
    // T is not checked against stype; the caller has to pass a matching pair. The result is null
    // when the chain has no structure of that type.
    template <typename T>
    const T *find(VkStructureType stype) const
    {
        return static_cast<const T *>(vk_find_struct(&head, stype));
    }
    bool head_features_zero() const
    {
        VkPhysicalDeviceFeatures zero = {};
        // A byte comparison is exact here because VkPhysicalDeviceFeatures consists of VkBool32
        // members alone and has no padding.
        return memcmp(&head.features, &zero, sizeof(zero)) == 0;
    }
};

// The normalisation takes a VkPhysicalDeviceFeatures2 pointer, but several tests start their chain
// with another structure. The cast lets them do so; what lies behind the pointer must still begin
// with sType and pNext.
const VkPhysicalDeviceFeatures2 *as_in(const void *s)
{
    return static_cast<const VkPhysicalDeviceFeatures2 *>(s);
}

TEST(VkFeaturesNormalize, TimelineSemaphoreByTarget)
{
    struct row {
        uint32_t target;
        bool core;      // VkPhysicalDeviceVulkan12Features.timelineSemaphore
        bool extension; // VkPhysicalDeviceTimelineSemaphoreFeatures
    };
    // Target 0 stands for no particular version and asks for both forms. The two patched rows
    // check the boundary: V12 + 0xff still counts as 1.2, and V11 + 0xfff is 0x401fff, the largest
    // 1.1 value and one below V12, so it still gets the extension structure.
    const row rows[] = {
        { V13, true, false },
        { V12, true, false },
        { V12 + 0xff, true, false },
        { 0, true, true },
        { V11, false, true },
        { V11 + 0xfff, false, true },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        VkPhysicalDeviceTimelineSemaphoreFeatures ts = {
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES,
            .timelineSemaphore = VK_TRUE,
        };
        // Made anew for each target. Results accumulate in an output chain, so a shared one would
        // still hold the structure added for the row before.
        out_chain out;
        vk_features_normalize(out.alloc, as_in(&ts), r.target, &out.head);
        auto *v12 = out.find<VkPhysicalDeviceVulkan12Features>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
        auto *ext = out.find<VkPhysicalDeviceTimelineSemaphoreFeatures>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES);
        ASSERT_EQ(v12 != nullptr, r.core);
        ASSERT_EQ(ext != nullptr, r.extension);
        // The bools count as 0 or 1: target 0 gives 1 + 1 + 1 = 3, every other row 2. This also
        // catches a structure that was added but is neither of the two looked up above.
        EXPECT_EQ(out.length(), 1 + r.core + r.extension);
        if (v12) {
            EXPECT_EQ(v12->timelineSemaphore, VK_TRUE);
            // Only that member: the rest of the structure stays zero.
            VkPhysicalDeviceVulkan12Features expect = {
                .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
                .timelineSemaphore = VK_TRUE,
            };
            EXPECT_EQ(members_of(v12, expect.sType), members_of(&expect, expect.sType));
        }
        if (ext) {
            EXPECT_EQ(ext->timelineSemaphore, VK_TRUE);
        }
        // The input has no VkPhysicalDeviceFeatures2, so nothing may appear in the head's own
        // members.
        EXPECT_TRUE(out.head_features_zero());
    }
}

TEST(VkFeaturesNormalize, CoreOnlyMembersAreDroppedBelowTheirVersion)
{
    struct row {
        uint32_t target;
        bool core;
    };
    // Only V11 drops the structure. With target 0 there is no version to be below, so the core
    // form stays.
    const row rows[] = { { 0, true }, { V11, false }, { V12, true }, { V13, true } };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        // These seven members have no extension feature structure to move to; they are the same
        // ones listed as core_only for 1.2 further down. For a 1.1 target they can therefore only
        // disappear.
        VkPhysicalDeviceVulkan12Features v12 = {
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
            .samplerMirrorClampToEdge = VK_TRUE,
            .drawIndirectCount = VK_TRUE,
            .descriptorIndexing = VK_TRUE,
            .samplerFilterMinmax = VK_TRUE,
            .shaderOutputViewportIndex = VK_TRUE,
            .shaderOutputLayer = VK_TRUE,
            .subgroupBroadcastDynamicId = VK_TRUE,
        };
        out_chain out;
        vk_features_normalize(out.alloc, as_in(&v12), r.target, &out.head);
        // With target 0 the length is 2 and not more, which shows that no extension structure is
        // made for members that none of them carries.
        EXPECT_EQ(out.length(), 1 + r.core);
        if (r.core) {
            auto *o = out.find<VkPhysicalDeviceVulkan12Features>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(members_of(o, v12.sType), members_of(&v12, v12.sType));
        }
    }
}

TEST(VkFeaturesNormalize, CoreMembersReachTheStructuresThatCarriedThem)
{
    struct row {
        VkStructureType stype;
        size_t offset; // of the member that is set
    };
    // The three core structures are linked 1.3 to 1.2 to 1.1, so one call covers them all. Some of
    // the chosen members are not the first of the structure that receives them, so copying to the
    // first slot instead of the right member would fail.
    VkPhysicalDeviceVulkan11Features v11 = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES,
        .multiviewGeometryShader = VK_TRUE,
        .shaderDrawParameters = VK_TRUE,
    };
    VkPhysicalDeviceVulkan12Features v12 = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
        .pNext = &v11,
        .hostQueryReset = VK_TRUE,
        .bufferDeviceAddressMultiDevice = VK_TRUE,
    };
    VkPhysicalDeviceVulkan13Features v13 = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
        .pNext = &v12,
        .synchronization2 = VK_TRUE,
        .maintenance4 = VK_TRUE,
    };
    // One row for each of the six members set above, with the structure it must land in and its
    // place there. multiviewGeometryShader, for example, is the second member and lies at offset
    // 20 with 64-bit pointers.
    const row rows[] = {
        { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES,
          offsetof(VkPhysicalDeviceMultiviewFeatures, multiviewGeometryShader) },
        { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DRAW_PARAMETERS_FEATURES,
          offsetof(VkPhysicalDeviceShaderDrawParametersFeatures, shaderDrawParameters) },
        { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES,
          offsetof(VkPhysicalDeviceHostQueryResetFeatures, hostQueryReset) },
        { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES,
          offsetof(VkPhysicalDeviceBufferDeviceAddressFeatures, bufferDeviceAddressMultiDevice) },
        { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES,
          offsetof(VkPhysicalDeviceSynchronization2Features, synchronization2) },
        { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES,
          offsetof(VkPhysicalDeviceMaintenance4Features, maintenance4) },
    };
    out_chain out;
    // V11 - 1 is 0x400fff, the highest 1.0 value. It is below each core structure's version but
    // not 0, which would have kept the core forms as well.
    vk_features_normalize(out.alloc, as_in(&v13), V11 - 1, &out.head);
    // Below 1.1 only the carrying structures appear, each with its one member.
    EXPECT_EQ(out.length(), 1 + (int) (sizeof(rows) / sizeof(rows[0])));
    for (const row &r : rows) {
        const auto *s = static_cast<const uint8_t *>(vk_find_struct(&out.head, r.stype));
        ASSERT_NE(s, nullptr) << r.stype;
        const size_t size = vk_struct_size(r.stype);
        // Looks at each slot separately instead of using members_of, so that a failure names the
        // offset. The expected value is true only at the row's offset, which also catches bits
        // that spilled into neighbouring members.
        for (size_t off = sizeof(VkBaseOutStructure); off + sizeof(VkBool32) <= size;
             off += sizeof(VkBool32)) {
            VkBool32 b;
            memcpy(&b, s + off, sizeof(b));
            EXPECT_EQ(b, off == r.offset ? VK_TRUE : VK_FALSE) << r.stype << " at " << off;
        }
    }
}

TEST(VkFeaturesNormalize, FalseMembersAndUnknownStructuresChangeNothing)
{
    // No member is set in any of the three structures, so the chain holds known types that request
    // nothing.
    VkPhysicalDeviceTimelineSemaphoreFeatures ts = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES,
    };
    VkPhysicalDeviceVulkan13Features v13 = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
        .pNext = &ts,
    };
    VkPhysicalDeviceFeatures2 f2 = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                                     .pNext = &v13 };
    for (uint32_t target : { 0u, V11, V12, V13 }) {
        out_chain out;
        vk_features_normalize(out.alloc, &f2, target, &out.head);
        EXPECT_EQ(out.length(), 1);
        EXPECT_TRUE(out.head_features_zero());
        // The chain length alone would miss a structure that was allocated but not linked; the
        // parent having no children rules that out.
        EXPECT_EQ(qv_alloc_inspect(out.alloc).num_children, 0u);
    }

    // A properties structure (all bits set) is skipped and the walk goes on.
    VkPhysicalDeviceSynchronization2Features sync2 = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES,
        .synchronization2 = VK_TRUE,
    };
    VkPhysicalDeviceTimelineSemaphoreProperties props;
    // Has to come before sType and pNext are set, as it overwrites both. With all bits set, a walk
    // that took this structure for a feature structure would turn its contents into true members.
    memset(&props, 0xff, sizeof(props));
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_PROPERTIES;
    props.pNext = &sync2;
    // The input chain is the unknown type, then the properties, then the synchronization2
    // structure, so the only useful one is reached after two that have to be passed over.
    VkBaseOutStructure unknown = { .sType = (VkStructureType) 0x7ffffff0,
                                   .pNext = reinterpret_cast<VkBaseOutStructure *>(&props) };
    out_chain out;
    vk_features_normalize(out.alloc, as_in(&unknown), V13, &out.head);
    // The head plus one 1.3 core structure: for target V13 the extension form of synchronization2
    // comes out as its core member.
    EXPECT_EQ(out.length(), 2);
    auto *v13o = out.find<VkPhysicalDeviceVulkan13Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    ASSERT_NE(v13o, nullptr);
    EXPECT_EQ(v13o->synchronization2, VK_TRUE);

    // A NULL input does nothing.
    out_chain empty;
    vk_features_normalize(empty.alloc, nullptr, 0, &empty.head);
    EXPECT_EQ(empty.length(), 1);
}

TEST(VkFeaturesNormalize, RepeatedCallsFormTheUnion)
{
    out_chain out;
    VkPhysicalDeviceFeatures2 a = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2 };
    a.features.samplerAnisotropy = VK_TRUE;
    // This extension is not part of a core version, so its structure keeps its own type even for
    // V13.
    VkPhysicalDeviceCustomBorderColorFeaturesEXT cbc = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT,
        .customBorderColors = VK_TRUE,
    };
    a.pNext = &cbc;
    vk_features_normalize(out.alloc, &a, V13, &out.head);

    // The second input has the first one's members false: nothing is cleared.
    VkPhysicalDeviceCustomBorderColorFeaturesEXT cbc2 = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT,
        .customBorderColorWithoutFormat = VK_TRUE,
    };
    VkPhysicalDeviceFeatures2 b = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                                    .pNext = &cbc2 };
    b.features.inheritedQueries = VK_TRUE;
    vk_features_normalize(out.alloc, &b, V13, &out.head);
    // The same input again, to show that repeating a call changes nothing: the length checked
    // below stays 2.
    vk_features_normalize(out.alloc, &b, V13, &out.head);

    EXPECT_EQ(out.head.features.samplerAnisotropy, VK_TRUE);
    EXPECT_EQ(out.head.features.inheritedQueries, VK_TRUE);
    // Neither input asks for this member, so the union must not contain it.
    EXPECT_EQ(out.head.features.robustBufferAccess, VK_FALSE);
    // Both inputs carry a custom border colour structure, yet there is one in the output. The
    // second call has to find the existing structure and merge into it, since a chain may not hold
    // the same type twice.
    EXPECT_EQ(out.length(), 2);
    auto *o = out.find<VkPhysicalDeviceCustomBorderColorFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->customBorderColors, VK_TRUE);
    EXPECT_EQ(o->customBorderColorWithoutFormat, VK_TRUE);
}

TEST(VkFeaturesNormalize, EveryCoreFeatureReachesTheHead)
{
    VkPhysicalDeviceFeatures2 in = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2 };
    // Treats the features as a plain array, which works because each member is a VkBool32. That
    // gives 220 / 4 = 55 entries and needs no list of member names.
    VkBool32 *bits = reinterpret_cast<VkBool32 *>(&in.features);
    const size_t n = sizeof(in.features) / sizeof(VkBool32);
    for (size_t i = 0; i < n; i++)
        bits[i] = 7; // any non-zero value counts as true
    out_chain out;
    vk_features_normalize(out.alloc, &in, 0, &out.head);
    const VkBool32 *obits = reinterpret_cast<const VkBool32 *>(&out.head.features);
    // The input value was 7, so this also checks that the output is written as VK_TRUE and not
    // copied as it was.
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(obits[i], VK_TRUE) << i;
    EXPECT_EQ(out.length(), 1);
}

// ---------------------------------------------------------------------------
// Feature normalisation against lavapipe: both forms of every promoted
// feature structure, as the driver reports them, must come out of the
// normalisation of either form.

// The structures each core-version structure absorbed.
const VkStructureType absorbed_11[] = {
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VARIABLE_POINTERS_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROTECTED_MEMORY_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DRAW_PARAMETERS_FEATURES,
};
// The driver tests both query these types and look for them in the result. A type missing from its
// list would simply go unchecked, and one in the wrong list would be expected for the wrong
// targets.
const VkStructureType absorbed_12[] = {
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_INT64_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SCALAR_BLOCK_LAYOUT_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_MEMORY_MODEL_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGELESS_FRAMEBUFFER_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFORM_BUFFER_STANDARD_LAYOUT_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_SUBGROUP_EXTENDED_TYPES_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SEPARATE_DEPTH_STENCIL_LAYOUTS_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES,
};
const VkStructureType absorbed_13[] = {
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INLINE_UNIFORM_BLOCK_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_CREATION_CACHE_CONTROL_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRIVATE_DATA_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_TERMINATE_INVOCATION_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TEXTURE_COMPRESSION_ASTC_HDR_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ZERO_INITIALIZE_WORKGROUP_MEMORY_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES,
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES,
};

// Ties a core structure to the version that introduced it and to the older structures whose
// members it took over. The fixture builds its queries from this table and derives the expected
// results from it.
struct core_version {
    VkStructureType core;
    uint32_t ver;
    // A pointer and a count, because the arrays have different lengths. They are static, so the
    // pointers stay valid for the whole run.
    const VkStructureType *absorbed;
    size_t num_absorbed;
    // Byte offsets of the core members no absorbed structure carries.
    std::vector<size_t> core_only;
};

// The core_only list is empty for 1.1 and 1.3: each of their members has a counterpart in an
// absorbed structure, so normalising from absorbed forms loses nothing there.
const core_version core_versions[] = {
    { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, V11, absorbed_11,
      sizeof(absorbed_11) / sizeof(absorbed_11[0]), {} },
    { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, V12, absorbed_12,
      sizeof(absorbed_12) / sizeof(absorbed_12[0]),
      {
          offsetof(VkPhysicalDeviceVulkan12Features, samplerMirrorClampToEdge),
          offsetof(VkPhysicalDeviceVulkan12Features, drawIndirectCount),
          offsetof(VkPhysicalDeviceVulkan12Features, descriptorIndexing),
          offsetof(VkPhysicalDeviceVulkan12Features, samplerFilterMinmax),
          offsetof(VkPhysicalDeviceVulkan12Features, shaderOutputViewportIndex),
          offsetof(VkPhysicalDeviceVulkan12Features, shaderOutputLayer),
          offsetof(VkPhysicalDeviceVulkan12Features, subgroupBroadcastDynamicId),
      } },
    { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, V13, absorbed_13,
      sizeof(absorbed_13) / sizeof(absorbed_13[0]), {} },
};

// Asks the driver for its features twice, once through the core structures and once through the
// absorbed ones. Each test normalises one of these chains and compares the result with the
// driver's own answer for the form that should come out, so no expected feature values are written
// down and the test follows whatever the driver supports.
class VkFeaturesNormalizeDriver : public VulkanTest {
protected:
    // Parent of both query chains, so freeing it is all the clean-up they need. It stays null if
    // SetUp stops early.
    void *alloc = nullptr;
    VkPhysicalDeviceFeatures2 *core_chain = nullptr;     // head + the three core forms
    VkPhysicalDeviceFeatures2 *absorbed_chain = nullptr; // head + every absorbed form

    // Builds a chain with one zeroed structure for each type and lets the driver fill it. Returns
    // null if the entry point cannot be found, which SetUp turns into a failure.
    VkPhysicalDeviceFeatures2 *query(const std::vector<VkStructureType> &types)
    {
        auto *head = static_cast<VkPhysicalDeviceFeatures2 *>(
            qv_zalloc(alloc, sizeof(VkPhysicalDeviceFeatures2)));
        head->sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        // The driver fills only structures that are already linked in with their sType set, so the
        // whole chain must exist before the call.
        for (VkStructureType t : types)
            vk_chain_find_or_add(alloc, head, t);
        auto get = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(
            vk->get_proc_addr(vk->instance, "vkGetPhysicalDeviceFeatures2"));
        if (!get)
            return nullptr;
        get(vk->phys_device, head);
        return head;
    }

    void SetUp() override
    {
        // The base class has to run first, as vk is used from here on.
        VulkanTest::SetUp();
        // A skip or a fatal failure inside the base SetUp only returns from that function. Without
        // this check the code would go on and use vk although its set-up did not finish.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The queries below chain the 1.3 feature structure, so an older device could not answer
        // them all. This is a failure and not a skip, so the tests cannot silently drop out.
        ASSERT_GE(vk->api_version, V13) << "lavapipe offers Vulkan 1.3";
        alloc = qv_zalloc(nullptr, 1);
        std::vector<VkStructureType> core, absorbed;
        for (const core_version &cv : core_versions) {
            core.push_back(cv.core);
            // Joins the absorbed types of all three versions into one query. No type is in two
            // lists, so each structure appears once in the chain.
            absorbed.insert(absorbed.end(), cv.absorbed, cv.absorbed + cv.num_absorbed);
        }
        core_chain = query(core);
        absorbed_chain = query(absorbed);
        ASSERT_TRUE(core_chain && absorbed_chain);
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown after a skipped or failed SetUp too, so alloc can still be
        // null here.
        qv_free(alloc);
        VulkanTest::TearDown();
    }

    // The driver's members of a structure type, from whichever chain holds it.
    std::vector<VkBool32> driver(VkStructureType t)
    {
        // The order of the two lookups does not matter, because the core types are only in the
        // first chain and the absorbed types only in the second.
        const void *s = vk_find_struct(core_chain, t);
        if (!s)
            s = vk_find_struct(absorbed_chain, t);
        // ASSERT cannot be used in a function that returns a value. If the type is in neither
        // chain, the failure is recorded and members_of gives an all-false vector.
        EXPECT_NE(s, nullptr) << t;
        return members_of(s, t);
    }

    // Checks a chain normalised for `target`: the core form of each version
    // where the target has it and the absorbed forms where it does not, with
    // the driver's members. From absorbed forms, the members only the core
    // form has come out VK_FALSE.
    void expect_forms(const void *head, uint32_t target, bool from_absorbed)
    {
        for (const core_version &cv : core_versions) {
            // Target 0 counts as having each version. For V12 this is true for 1.1 and 1.2 and
            // false for 1.3.
            const bool core_form = !target || target >= cv.ver;
            const void *o = vk_find_struct(head, cv.core);
            if (core_form) {
                std::vector<VkBool32> expect = driver(cv.core);
                if (from_absorbed) {
                    for (size_t off : cv.core_only)
                        expect[(off - sizeof(VkBaseOutStructure)) / sizeof(VkBool32)] = VK_FALSE;
                }
                // The presence of the structure is not checked separately. If the driver reports
                // all its members false, the normalisation adds no structure, o is null, and
                // members_of still gives a matching all-false vector.
                EXPECT_EQ(members_of(o, cv.core), expect) << cv.core;
            } else {
                EXPECT_EQ(o, nullptr) << cv.core;
            }
            for (size_t i = 0; i < cv.num_absorbed; i++) {
                const VkStructureType t = cv.absorbed[i];
                const void *a = vk_find_struct(head, t);
                // Also true for target 0, so there both this branch and the core branch above
                // apply and both forms are expected. For V12 only the 1.3 group is expected in
                // absorbed form, and finding a 1.1 or 1.2 one is an error.
                if (target < cv.ver) {
                    EXPECT_EQ(members_of(a, t), driver(t)) << t;
                } else {
                    EXPECT_EQ(a, nullptr) << t;
                }
            }
        }
    }
};

// Splitting direction: the input has only core structures, and the absorbed ones that come out are
// compared with what the driver reported in the separate absorbed query.
TEST_F(VkFeaturesNormalizeDriver, CoreFormsGiveTheDriversAbsorbedForms)
{
    for (uint32_t target : { 0u, V11, V12, V13 }) {
        SCOPED_TRACE(target);
        out_chain out;
        vk_features_normalize(out.alloc, core_chain, target, &out.head);
        expect_forms(&out.head, target, false);
    }
}

// Joining direction: members from many small structures have to meet in one core structure.
// Members that no absorbed structure carries cannot be recovered, which is why expect_forms is
// told to expect them false.
TEST_F(VkFeaturesNormalizeDriver, AbsorbedFormsGiveTheDriversCoreForms)
{
    for (uint32_t target : { 0u, V11, V12, V13 }) {
        SCOPED_TRACE(target);
        out_chain out;
        vk_features_normalize(out.alloc, absorbed_chain, target, &out.head);
        expect_forms(&out.head, target, true);
        // The head's own features pass through as VK_TRUE.
        const auto *in_bits = reinterpret_cast<const VkBool32 *>(&absorbed_chain->features);
        const auto *out_bits = reinterpret_cast<const VkBool32 *>(&out.head.features);
        // The head's features have no second form and do not depend on the target, so the same 55
        // values are expected in each round. The input is reduced to VK_TRUE or VK_FALSE because a
        // driver may report another non-zero value.
        for (size_t i = 0; i < sizeof(VkPhysicalDeviceFeatures) / sizeof(VkBool32); i++)
            EXPECT_EQ(out_bits[i], in_bits[i] ? VK_TRUE : VK_FALSE) << i;
    }
}

} // namespace
