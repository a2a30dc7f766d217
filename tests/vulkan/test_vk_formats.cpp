// The Vulkan GPU's formats: the table's layouts against the format
// descriptions of vk.xml, the capabilities against what the driver reports
// when asked directly, the rgb8/rgb16 fallbacks and version-gated rows.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vulkan/gpu.h"
#include "vulkan/vk_fixture.h"

namespace {

// Every Vulkan format the table may name, by its header constant.
#define FMT(x) { x, #x }
// Checks each entry of a live GPU's format list against expectations worked out independently of
// the code that built the list. The registry's XML is cut into xml_format records keyed by format
// name, and this map turns the Vulkan constants held by table rows into the same names, so the two
// sides meet on a string. Layout expectations then pass through name_components and memory_order,
// while capability and handle expectations are rebuilt from feature bits queried through the
// loader. The GPU, the device, the instance and the log come from the VulkanTest fixture, and the
// last test builds a second device to compare with the first.
const std::map<VkFormat, std::string> &vk_names()
{
    // Built once, on the first call, and kept until exit, which lets callers hold references to
    // the strings. FMT makes key and text from the same token, so they cannot disagree. A table
    // row whose format is absent here ends up as "?" and fails the registry lookup.
    static const std::map<VkFormat, std::string> names = {
        FMT(VK_FORMAT_R8_UNORM), FMT(VK_FORMAT_R8G8_UNORM), FMT(VK_FORMAT_R8G8B8_UNORM),
        FMT(VK_FORMAT_R8G8B8A8_UNORM), FMT(VK_FORMAT_R16_UNORM), FMT(VK_FORMAT_R16G16_UNORM),
        FMT(VK_FORMAT_R16G16B16_UNORM), FMT(VK_FORMAT_R16G16B16A16_UNORM),
        FMT(VK_FORMAT_R8_SNORM), FMT(VK_FORMAT_R8G8_SNORM), FMT(VK_FORMAT_R8G8B8_SNORM),
        FMT(VK_FORMAT_R8G8B8A8_SNORM), FMT(VK_FORMAT_R16_SNORM), FMT(VK_FORMAT_R16G16_SNORM),
        FMT(VK_FORMAT_R16G16B16_SNORM), FMT(VK_FORMAT_R16G16B16A16_SNORM),
        FMT(VK_FORMAT_R16_SFLOAT), FMT(VK_FORMAT_R16G16_SFLOAT), FMT(VK_FORMAT_R16G16B16_SFLOAT),
        FMT(VK_FORMAT_R16G16B16A16_SFLOAT), FMT(VK_FORMAT_R32_SFLOAT),
        FMT(VK_FORMAT_R32G32_SFLOAT), FMT(VK_FORMAT_R32G32B32_SFLOAT),
        FMT(VK_FORMAT_R32G32B32A32_SFLOAT), FMT(VK_FORMAT_R8_UINT), FMT(VK_FORMAT_R8G8_UINT),
        FMT(VK_FORMAT_R8G8B8_UINT), FMT(VK_FORMAT_R8G8B8A8_UINT), FMT(VK_FORMAT_R16_UINT),
        FMT(VK_FORMAT_R16G16_UINT), FMT(VK_FORMAT_R16G16B16_UINT),
        FMT(VK_FORMAT_R16G16B16A16_UINT), FMT(VK_FORMAT_R32_UINT), FMT(VK_FORMAT_R32G32_UINT),
        FMT(VK_FORMAT_R32G32B32_UINT), FMT(VK_FORMAT_R32G32B32A32_UINT), FMT(VK_FORMAT_R8_SINT),
        FMT(VK_FORMAT_R8G8_SINT), FMT(VK_FORMAT_R8G8B8_SINT), FMT(VK_FORMAT_R8G8B8A8_SINT),
        FMT(VK_FORMAT_R16_SINT), FMT(VK_FORMAT_R16G16_SINT), FMT(VK_FORMAT_R16G16B16_SINT),
        FMT(VK_FORMAT_R16G16B16A16_SINT), FMT(VK_FORMAT_R32_SINT), FMT(VK_FORMAT_R32G32_SINT),
        FMT(VK_FORMAT_R32G32B32_SINT), FMT(VK_FORMAT_R32G32B32A32_SINT),
        FMT(VK_FORMAT_B8G8R8_UNORM), FMT(VK_FORMAT_B8G8R8A8_UNORM), FMT(VK_FORMAT_B8G8R8_UINT),
        FMT(VK_FORMAT_B8G8R8A8_UINT), FMT(VK_FORMAT_B8G8R8_SINT), FMT(VK_FORMAT_B8G8R8A8_SINT),
        FMT(VK_FORMAT_R4G4_UNORM_PACK8), FMT(VK_FORMAT_B4G4R4A4_UNORM_PACK16),
        FMT(VK_FORMAT_R4G4B4A4_UNORM_PACK16), FMT(VK_FORMAT_R5G6B5_UNORM_PACK16),
        FMT(VK_FORMAT_B5G6R5_UNORM_PACK16), FMT(VK_FORMAT_R5G5B5A1_UNORM_PACK16),
        FMT(VK_FORMAT_B5G5R5A1_UNORM_PACK16), FMT(VK_FORMAT_A1R5G5B5_UNORM_PACK16),
        FMT(VK_FORMAT_A2B10G10R10_UNORM_PACK32), FMT(VK_FORMAT_A2R10G10B10_UNORM_PACK32),
        FMT(VK_FORMAT_A2B10G10R10_SNORM_PACK32), FMT(VK_FORMAT_A2R10G10B10_SNORM_PACK32),
        FMT(VK_FORMAT_A2B10G10R10_UINT_PACK32), FMT(VK_FORMAT_A2R10G10B10_UINT_PACK32),
        FMT(VK_FORMAT_A2B10G10R10_SINT_PACK32), FMT(VK_FORMAT_A2R10G10B10_SINT_PACK32),
        FMT(VK_FORMAT_R10X6_UNORM_PACK16), FMT(VK_FORMAT_R10X6G10X6_UNORM_2PACK16),
        FMT(VK_FORMAT_R10X6G10X6B10X6A10X6_UNORM_4PACK16), FMT(VK_FORMAT_R12X4_UNORM_PACK16),
        FMT(VK_FORMAT_R12X4G12X4_UNORM_2PACK16),
        FMT(VK_FORMAT_R12X4G12X4B12X4A12X4_UNORM_4PACK16),
        FMT(VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM), FMT(VK_FORMAT_G8_B8_R8_3PLANE_422_UNORM),
        FMT(VK_FORMAT_G8_B8_R8_3PLANE_444_UNORM), FMT(VK_FORMAT_G16_B16_R16_3PLANE_420_UNORM),
        FMT(VK_FORMAT_G16_B16_R16_3PLANE_422_UNORM), FMT(VK_FORMAT_G16_B16_R16_3PLANE_444_UNORM),
        FMT(VK_FORMAT_G10X6_B10X6_R10X6_3PLANE_420_UNORM_3PACK16),
        FMT(VK_FORMAT_G10X6_B10X6_R10X6_3PLANE_422_UNORM_3PACK16),
        FMT(VK_FORMAT_G10X6_B10X6_R10X6_3PLANE_444_UNORM_3PACK16),
        FMT(VK_FORMAT_G12X4_B12X4_R12X4_3PLANE_420_UNORM_3PACK16),
        FMT(VK_FORMAT_G12X4_B12X4_R12X4_3PLANE_422_UNORM_3PACK16),
        FMT(VK_FORMAT_G12X4_B12X4_R12X4_3PLANE_444_UNORM_3PACK16),
        FMT(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM), FMT(VK_FORMAT_G8_B8R8_2PLANE_422_UNORM),
        FMT(VK_FORMAT_G8_B8R8_2PLANE_444_UNORM), FMT(VK_FORMAT_G16_B16R16_2PLANE_420_UNORM),
        FMT(VK_FORMAT_G16_B16R16_2PLANE_422_UNORM), FMT(VK_FORMAT_G16_B16R16_2PLANE_444_UNORM),
        FMT(VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16),
        FMT(VK_FORMAT_G10X6_B10X6R10X6_2PLANE_422_UNORM_3PACK16),
        FMT(VK_FORMAT_G10X6_B10X6R10X6_2PLANE_444_UNORM_3PACK16),
        FMT(VK_FORMAT_G12X4_B12X4R12X4_2PLANE_420_UNORM_3PACK16),
        FMT(VK_FORMAT_G12X4_B12X4R12X4_2PLANE_422_UNORM_3PACK16),
        FMT(VK_FORMAT_G12X4_B12X4R12X4_2PLANE_444_UNORM_3PACK16),
    };
    return names;
}
#undef FMT

// One <format> entry of vk.xml.
struct xml_format {
    // In bytes. For multi-plane formats it covers samples of all planes, for example 3 for an
    // 8-bit three-plane format.
    int block_size = 0;
    // Bits in one packed word, or 0 when the attribute is absent. It can be smaller than the
    // texel: R10X6G10X6 has 16 here and a block size of 4 bytes, so each component sits in a word
    // of its own.
    int packed = 0;
    std::string numeric;                    // of the first component
    std::vector<std::pair<int, int>> comps; // (channel 0..3 of R, G, B, A; bits)
    // The divisors give the plane's size relative to the whole image, 2 meaning half. The last
    // member names the single-plane format with the same texel layout.
    struct plane {
        int wdiv, hdiv;
        std::string compatible;
    };
    // Empty for single-plane formats, which memory_order uses to tell the two kinds apart.
    std::vector<plane> planes;
};

// Reads one attribute out of a tag's text. A missing attribute and an empty one both give an empty
// string, and values must be in double quotes.
std::string attr(const std::string &tag, const char *name)
{
    // The leading space stops a match at the tail of a longer attribute name, and the =" part
    // stops a match at the start of one.
    const std::string key = std::string(" ") + name + "=\"";
    size_t pos = tag.find(key);
    if (pos == std::string::npos)
        return "";
    pos += key.size();
    return tag.substr(pos, tag.find('"', pos) - pos);
}

// A missing attribute gives 0 too, since strtol finds no digits in an empty string. The packed
// field relies on this.
int attr_int(const std::string &tag, const char *name)
{
    return (int) strtol(attr(tag, name).c_str(), nullptr, 10); // "compressed" counts as 0
}

// The vk.xml of the installed Vulkan headers' registry.
std::string registry_path()
{
#ifdef QV_VK_XML
    // A path set at build time is returned without a check that the file exists. A wrong one
    // therefore fails the test on an empty registry instead of skipping it.
    return QV_VK_XML;
#else
    for (const char *prefix : { "/usr", "/usr/local" }) {
        std::string path = std::string(prefix) + "/share/vulkan/registry/vk.xml";
        if (std::ifstream(path).good())
            return path;
    }
    // The empty path makes the layout test skip rather than fail.
    return "";
#endif
}

// Scans the text with plain string searches instead of an XML parser, so it depends on how the
// file is written: name must be the first attribute of a format tag, after a single space. An
// unreadable file gives an empty map.
std::map<std::string, xml_format> read_registry_formats(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string xml = ss.str();

    std::map<std::string, xml_format> out;
    size_t pos = 0;
    while ((pos = xml.find("<format name=\"", pos)) != std::string::npos) {
        // If the closing tag is missing, end is npos: the body takes the rest of the text, and the
        // next search starts at npos and finds nothing, so the loop still ends.
        const size_t end = xml.find("</format>", pos);
        const std::string body = xml.substr(pos, end - pos);
        // Only the opening tag, so that attributes of nested elements cannot be taken for the
        // format's own.
        const std::string head = body.substr(0, body.find('>'));
        xml_format f;
        f.block_size = attr_int(head, "blockSize");
        f.packed = attr_int(head, "packed");
        size_t c = 0;
        while ((c = body.find("<component ", c)) != std::string::npos) {
            const std::string tag = body.substr(c, body.find('>', c) - c);
            const std::string letter = attr(tag, "name");
            // Letters other than R, G and B all become 3, which also covers depth and stencil
            // components. That does no harm here because vk_names lists no depth or stencil
            // format, so those records are not looked up.
            const int channel = letter == "R" ? 0 : letter == "G" ? 1 : letter == "B" ? 2 : 3;
            f.comps.emplace_back(channel, attr_int(tag, "bits"));
            if (f.numeric.empty())
                f.numeric = attr(tag, "numericFormat");
            // Steps past the start of this match; without it the next search would find the same
            // tag forever.
            c++;
        }
        size_t pl = 0;
        while ((pl = body.find("<plane ", pl)) != std::string::npos) {
            const std::string tag = body.substr(pl, body.find('>', pl) - pl);
            f.planes.push_back({ attr_int(tag, "widthDivisor"), attr_int(tag, "heightDivisor"),
                                 attr(tag, "compatible") });
            pl++;
        }
        // A second entry with the same name would replace the first.
        out[attr(head, "name")] = f;
        pos = end;
    }
    return out;
}

qv_fmt_type type_of_numeric(const std::string &numeric)
{
    if (numeric == "UNORM")
        return QV_FMT_UNORM;
    if (numeric == "SNORM")
        return QV_FMT_SNORM;
    if (numeric == "UINT")
        return QV_FMT_UINT;
    if (numeric == "SINT")
        return QV_FMT_SINT;
    if (numeric == "SFLOAT")
        return QV_FMT_FLOAT;
    // Kinds such as SRGB or UFLOAT land here, so a row using one fails the type check unless it
    // reports the unknown type as well.
    return QV_FMT_UNKNOWN;
}

// The components a format's name lists ("A2R10G10B10" ...), without the
// padding (X) ones. The name is the definition of the layout; the
// registry's component lists have had ordering errata (B5G5R5A1).
std::vector<std::pair<int, int>> name_components(const std::string &vk_name)
{
    // Skips the ten characters of "VK_FORMAT_" and stops at the next underscore, so
    // VK_FORMAT_A2R10G10B10_UNORM_PACK32 leaves "A2R10G10B10", which becomes (3,2), (0,10),
    // (1,10), (2,10). A name shorter than the prefix makes substr throw, so callers must pass a
    // real format name.
    const std::string layout = vk_name.substr(10, vk_name.find('_', 10) - 10);
    std::vector<std::pair<int, int>> comps;
    for (size_t i = 0; i < layout.size();) {
        const char letter = layout[i++];
        // strtol stops at the next letter, so it reads just this component's digits; the loop
        // below then moves i past them.
        const int bits = (int) strtol(layout.c_str() + i, nullptr, 10);
        while (i < layout.size() && isdigit((unsigned char) layout[i]))
            i++;
        if (letter != 'X')
            comps.emplace_back((int) (strchr("RGBA", letter) - "RGBA"), bits);
    }
    return comps;
}

// Components in memory order: a texel packed into one word lists its
// components from the most significant bits down. Multi-plane formats keep
// the registry's list (by plane).
std::vector<std::pair<int, int>> memory_order(const std::string &vk_name, const xml_format &f)
{
    // A multi-plane name has underscores between its planes, so name_components would see only the
    // first: "G8" out of G8_B8_R8_3PLANE_420.
    std::vector<std::pair<int, int>> comps = f.planes.empty() ? name_components(vk_name) : f.comps;
    // Reverses only when one word holds the whole texel. A2R10G10B10 has packed 32 and 4 bytes, so
    // it becomes B, G, R, A. R10X6G10X6 has packed 16 but 32 bits in all, so its order already is
    // the memory order and stays.
    if (f.packed && f.packed == f.block_size * 8)
        std::reverse(comps.begin(), comps.end());
    return comps;
}

class VkFormatTest : public VulkanTest {
protected:
    // Goes to the driver through the loader's own function pointer, so the expected values do not
    // depend on the GPU object being tested.
    VkFormatProperties driver_props(VkFormat format)
    {
        auto get = reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties>(
            vk_test_loader()(vk->instance, "vkGetPhysicalDeviceFormatProperties"));
        VkFormatProperties props = {};
        get(vk->phys_device, format, &props);
        return props;
    }

    const std::string &name_of(uint64_t format)
    {
        // Static because the function returns a reference. "?" is no registry key, so an unlisted
        // format fails the lookup with its number in the message.
        static const std::string unknown = "?";
        auto it = vk_names().find((VkFormat) format);
        return it == vk_names().end() ? unknown : it->second;
    }
};

// The layout of every format agrees with vk.xml: component kinds, depths and
// their channels, texel sizes, and the planes with their subsampling.
TEST_F(VkFormatTest, LayoutsMatchRegistry)
{
    const std::string path = registry_path();
    if (path.empty())
        GTEST_SKIP() << "vk.xml of the Vulkan registry is not installed";
    const auto registry = read_registry_formats(path);
    // Catches a file that could not be read or no longer matches the text search, before every
    // format reports the same failure.
    ASSERT_FALSE(registry.empty());

    for (int i = 0; i < gpu->num_formats; i++) {
        const qv_fmt fmt = gpu->formats[i];
        // The row carries two Vulkan formats: tfmt for the image and bfmt for texel buffers. They
        // matter separately only for emulated formats.
        const vk_format *row = vk_fmt_of(fmt)->vk_fmt;
        SCOPED_TRACE(fmt->name);
        ASSERT_EQ(fmt->signature, (uint64_t) row->tfmt);
        auto it = registry.find(name_of(row->tfmt));
        ASSERT_NE(it, registry.end()) << "image format " << row->tfmt;
        const xml_format &img = it->second;

        EXPECT_EQ(fmt->type, type_of_numeric(img.numeric));
        EXPECT_EQ(fmt->internal_size, (size_t) img.block_size);

        const auto comps = memory_order(it->first, img);
        // The registry agrees on the depth of every channel.
        ASSERT_EQ(comps.size(), img.comps.size());
        // Compared without regard to order, because comps may have been reversed and the registry
        // may list components differently. With equal sizes, finding each pair is enough to show
        // that the depths agree.
        for (const auto &[channel, bits] : comps)
            EXPECT_NE(std::find(img.comps.begin(), img.comps.end(), std::make_pair(channel, bits)),
                      img.comps.end()) << "channel " << channel;
        // For rgb8 on an RGBA image, comps has four entries and the format three. The size
        // assertion also guards the indexing of comps in the loop further down.
        if (fmt->emulated) {
            // The image has at least the format's components; the host data
            // are laid out as the texel-buffer format.
            ASSERT_GE(comps.size(), (size_t) fmt->num_components);
            auto bit = registry.find(name_of(row->bfmt));
            ASSERT_NE(bit, registry.end()) << "texel-buffer format " << row->bfmt;
            const xml_format &host = bit->second;
            ASSERT_EQ(host.comps.size(), (size_t) fmt->num_components);
            // Host and image sizes differ here: emulated rgb8 has a texel_size of 3, while
            // internal_size, checked above, is the image's 4.
            EXPECT_EQ(fmt->texel_size, (size_t) host.block_size);
            for (int c = 0; c < fmt->num_components; c++) {
                EXPECT_EQ(host.comps[c].first, fmt->sample_order[c]) << "component " << c;
                EXPECT_EQ(host.comps[c].second, fmt->host_bits[c]) << "component " << c;
            }
            // Emulated transfers move one component at a time.
            EXPECT_EQ(fmt->texel_size, fmt->num_components * fmt->texel_align);
        } else {
            ASSERT_EQ(comps.size(), (size_t) fmt->num_components);
            // Opaque formats report 0, though their internal_size was still checked against the
            // registry's block size.
            EXPECT_EQ(fmt->texel_size, fmt->opaque ? 0 : (size_t) img.block_size);
            // Native transfers copy whole texels.
            EXPECT_EQ(fmt->texel_align, fmt->texel_size);
        }
        // Stops at the format's own components, so the extra alpha of an image behind an emulated
        // format is not compared.
        for (int c = 0; c < fmt->num_components; c++) {
            EXPECT_EQ(comps[c].first, fmt->sample_order[c]) << "component " << c;
            EXPECT_EQ(comps[c].second, fmt->component_depth[c]) << "component " << c;
        }

        // Must be an assertion, since the loop below indexes the registry's planes by the format's
        // plane count.
        ASSERT_EQ(img.planes.size(), (size_t) fmt->num_planes);
        EXPECT_EQ(fmt->opaque, fmt->num_planes > 0);
        for (int n = 0; n < fmt->num_planes; n++) {
            const qv_fmt_plane &plane = fmt->planes[n];
            ASSERT_NE(plane.format, nullptr);
            // A plane's signature is the Vulkan format value of its own image, so its name can be
            // compared with the registry's compatible format.
            EXPECT_EQ(name_of(plane.format->signature), img.planes[n].compatible) << "plane " << n;
            // Shifts are base-2 logarithms of the divisors: a 4:2:0 chroma plane has shift 1 and
            // divisor 2, a full-size plane shift 0 and divisor 1.
            EXPECT_EQ(1 << plane.shift_x, img.planes[n].wdiv) << "plane " << n;
            EXPECT_EQ(1 << plane.shift_y, img.planes[n].hdiv) << "plane " << n;
        }
    }
}

// Capabilities follow from the feature bits the driver reports for the
// format's image and texel-buffer formats.
TEST_F(VkFormatTest, CapsMatchDriverFeatures)
{
    const VkPhysicalDeviceFeatures &feats = vk->features->features;
    // Both features are needed, because storage access without a declared format has to work for
    // reads and for writes.
    const bool without_format = feats.shaderStorageImageReadWithoutFormat &&
                                feats.shaderStorageImageWriteWithoutFormat;

    // Every row of the table is listed on a 1.3 device with texel buffers.
    ASSERT_GE(vk->api_version, VK_API_VERSION_1_3);
    ASSERT_GT(gpu->limits.max_buffer_texels, 0u);
    // An exact count, so adding or removing a table row means changing it, and a new Vulkan format
    // also needs an entry in vk_names.
    EXPECT_EQ(gpu->num_formats, 104);

    for (int i = 0; i < gpu->num_formats; i++) {
        const qv_fmt fmt = gpu->formats[i];
        const vk_format *row = vk_fmt_of(fmt)->vk_fmt;
        SCOPED_TRACE(fmt->name);

        const VkFormatProperties img = driver_props(row->tfmt);
        VkFormatFeatureFlags tex = img.optimalTilingFeatures;
        VkFormatFeatureFlags buf = img.bufferFeatures;
        // Texel buffers hold the host's layout, so an emulated format takes its buffer features
        // from bfmt and its image features from tfmt.
        if (fmt->emulated)
            buf = driver_props(row->bfmt).bufferFeatures;
        // Multi-plane formats are expected to have no capability, whatever the driver reports.
        // With both masks cleared and the format opaque, want stays 0.
        if (fmt->num_planes)
            tex = buf = 0;

        unsigned want = 0;
        struct bit_map {
            VkFormatFeatureFlags feature;
            qv_fmt_caps cap;
            // Selects the mask the feature is tested in: buffer features when true, optimal-tiling
            // image features when false.
            bool buffer;
        };
        // Only capabilities that follow from a single feature bit; those that combine several
        // conditions are added after the loop.
        static const bit_map map[] = {
            { VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT, QV_FMT_CAP_VERTEX, true },
            { VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT, QV_FMT_CAP_TEXEL_UNIFORM, true },
            { VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT, QV_FMT_CAP_TEXEL_STORAGE, true },
            { VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, QV_FMT_CAP_SAMPLEABLE, false },
            { VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT, QV_FMT_CAP_STORABLE, false },
            { VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT, QV_FMT_CAP_RENDERABLE, false },
            { VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT, QV_FMT_CAP_BLENDABLE, false },
        };
        for (const bit_map &m : map) {
            if ((m.buffer ? buf : tex) & m.feature)
                want |= m.cap;
        }
        const bool sampled = tex & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
        if (sampled && (tex & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT))
            want |= QV_FMT_CAP_LINEAR;
        const bool blit = (tex & VK_FORMAT_FEATURE_BLIT_SRC_BIT) &&
                          (tex & VK_FORMAT_FEATURE_BLIT_DST_BIT);
        // A storage image is enough even without both blit bits, because blits can then be
        // emulated; the blit_emulated check below expects exactly that case.
        if (blit || (tex & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
            want |= QV_FMT_CAP_BLITTABLE;
        if (!fmt->opaque)
            want |= QV_FMT_CAP_HOST_READABLE;

        const unsigned storage = QV_FMT_CAP_STORABLE | QV_FMT_CAP_TEXEL_STORAGE;
        // A format with no GLSL layout name cannot be declared in a shader, so storage use is lost
        // unless the device allows access without a format. Blittable, set above, is kept.
        if ((want & storage) && !fmt->glsl_format && !without_format)
            want &= ~storage;
        // Has to follow the removal above, or a format that lost its storage capabilities would
        // still be expected to be read-write.
        if (want & storage)
            want |= QV_FMT_CAP_READWRITE;

        EXPECT_EQ((unsigned) fmt->caps, want) << "features 0x" << std::hex << tex << " / " << buf;
        EXPECT_EQ(vk_fmt_of(fmt)->blit_emulated,
                  !blit && (tex & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT));
        EXPECT_EQ(fmt->gatherable, sampled);
        if (want & (QV_FMT_CAP_VERTEX | QV_FMT_CAP_TEXEL_UNIFORM | QV_FMT_CAP_TEXEL_STORAGE)) {
            EXPECT_NE(fmt->glsl_type, nullptr);
        }
    }
}

// rgb8 and rgb16 become emulated formats on four-component images exactly
// when the driver cannot use the three-component formats as images.
TEST_F(VkFormatTest, ThreeComponentFallbacks)
{
    struct fallback_case {
        const char *name;
        VkFormat native, image, host;
        size_t texel_size;
    };
    static const fallback_case cases[] = {
        { "rgb8", VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8_UNORM, 3 },
        { "rgb16", VK_FORMAT_R16G16B16_UNORM, VK_FORMAT_R16G16B16A16_UNORM,
          VK_FORMAT_R16G16B16_UNORM, 6 },
    };
    for (const fallback_case &c : cases) {
        SCOPED_TRACE(c.name);
        const qv_fmt fmt = qv_find_named_fmt(gpu, c.name);
        ASSERT_NE(fmt, nullptr);
        EXPECT_EQ(fmt->texel_size, c.texel_size);
        EXPECT_EQ(fmt->num_components, 3);
        // Any optimal-tiling feature counts as native support, so the test accepts either outcome
        // and checks the fields that belong to it.
        const bool native = driver_props(c.native).optimalTilingFeatures != 0;
        if (native) {
            EXPECT_FALSE(fmt->emulated);
            EXPECT_EQ(fmt->signature, (uint64_t) c.native);
            EXPECT_EQ(vk_fmt_buffer_format(fmt), c.native);
        } else {
            EXPECT_TRUE(fmt->emulated);
            EXPECT_EQ(fmt->signature, (uint64_t) c.image);
            EXPECT_EQ(vk_fmt_image_format(fmt), c.image);
            EXPECT_EQ(vk_fmt_buffer_format(fmt), c.host);
            // Four components instead of three: 3 bytes become 4 for rgb8, and 6 become 8 for
            // rgb16.
            EXPECT_EQ(fmt->internal_size, 4 * c.texel_size / 3);
            // Emulated uploads run through storage images of the RGBA format.
            if (fmt->caps & QV_FMT_CAP_STORABLE) {
                EXPECT_STREQ(fmt->glsl_format, c.texel_size == 3 ? "rgba8" : "rgba16");
            }
        }
        EXPECT_TRUE(fmt->caps & QV_FMT_CAP_HOST_READABLE);
    }
}

// Texture handle kinds agree with the image-format query with the external
// handle type chained.
TEST_F(VkFormatTest, TextureHandleCapsMatchDriver)
{
    auto get = reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties2>(
        vk_test_loader()(vk->instance, "vkGetPhysicalDeviceImageFormatProperties2"));
    ASSERT_NE(get, nullptr);
    struct kind_case {
        qv_handle_type kind;
        VkExternalMemoryHandleTypeFlagBits bit;
    };
    static const kind_case kinds[] = {
        { QV_HANDLE_HOST_PTR, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT },
        { QV_HANDLE_WIN32, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT },
        { QV_HANDLE_WIN32_KMT, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT },
    };
    // Start empty and gain a kind only when the driver confirms it, so a kind missing from the
    // list above must also be missing from the GPU's capabilities.
    qv_handle_caps want_export = 0, want_import = 0;
    for (const kind_case &k : kinds) {
        // Chained to the query as input, while ext_props below is chained to the result and
        // receives the answer for this handle type.
        VkPhysicalDeviceExternalImageFormatInfo ext = {
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO, nullptr, k.bit };
        VkPhysicalDeviceImageFormatInfo2 info = {
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2, &ext, VK_FORMAT_R8_UNORM,
            VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_TRANSFER_DST_BIT, 0 };
        VkExternalImageFormatProperties ext_props = {
            VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES };
        VkImageFormatProperties2 props = { VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2,
                                           &ext_props };
        // An error means the combination is unsupported, so the kind is expected in neither mask.
        if (get(vk->phys_device, &info, &props) != VK_SUCCESS)
            continue;
        const auto features = ext_props.externalMemoryProperties.externalMemoryFeatures;
        if (features & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT)
            want_export |= k.kind;
        if (features & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT)
            want_import |= k.kind;
    }
    tlog->clear(); // the probe of unsupported kinds may be commented on by the layer
    EXPECT_EQ(gpu->export_caps.tex, want_export);
    EXPECT_EQ(gpu->import_caps.tex, want_import);
}

// A device capped to Vulkan 1.2 lists no two-plane 4:4:4 formats, which
// came with 1.3; everything else stays.
TEST_F(VkFormatTest, CappedDeviceLacksTwoPlane444)
{
    static const char *const two_plane_444[] = { "g8_br8_444", "g16_br16_444",
                                                 "gx10_bxrx10_444", "gx12_bxrx12_444" };
    // Run first on the uncapped device, so that the missing names below can be put down to the
    // version cap.
    for (const char *name : two_plane_444)
        EXPECT_NE(qv_find_named_fmt(gpu, name), nullptr) << name << " on the 1.3 device";

    qv_vulkan_params params = qv_vulkan_default_params;
    // Shares the fixture's instance, which leaves the lower API version as the difference under
    // test.
    params.instance = inst->instance;
    params.get_proc_addr = inst->get_proc_addr;
    params.allow_software = true;
    params.max_api_version = VK_API_VERSION_1_2;
    qv_vulkan capped = qv_vulkan_create(tlog->log, &params);
    ASSERT_NE(capped, nullptr);
    EXPECT_EQ(capped->api_version, VK_API_VERSION_1_2);

    for (const char *name : two_plane_444)
        EXPECT_EQ(qv_find_named_fmt(capped->gpu, name), nullptr) << name;
    // Exactly the four names above are gone, 100 formats instead of 104, so no other row may
    // depend on version 1.3.
    EXPECT_EQ(capped->gpu->num_formats, gpu->num_formats - 4);
    EXPECT_NE(qv_find_named_fmt(capped->gpu, "g8_br8_420"), nullptr);
    // Without 1.3 the shaders target the Vulkan 1.2 environment.
    EXPECT_LE(vk_gpu_of(capped->gpu)->spirv->env_version, 0x402000u);
    // The device was made on the fixture's instance and has to be destroyed before it. The checks
    // after creation are EXPECTs, so a failed one still reaches this call.
    qv_vulkan_destroy(&capped);
}

} // namespace
