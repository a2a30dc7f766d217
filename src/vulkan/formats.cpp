// The format table of the Vulkan GPU: 104 candidate rows and two emulated
// fallbacks, the probe that turns them into the GPU's formats, and the
// texture handle kinds the device can import or export.
#include <cassert>
#include <cstring>

#include "gpu.h"
#include "utils.h"

namespace {

// ---------------------------------------------------------------------------
// Row builders. Components are listed in memory order; for packed formats
// that is from the least significant bit up. Native host texels are copied
// whole, so their alignment is the texel size; emulated ones are handled
// one component at a time, so theirs is the component size.

constexpr vk_format make_row(VkFormat tfmt, const char *name, qv_fmt_type type, int comps,
                             const int depth[4], const int host[4], const int order[4],
                             size_t internal_size, size_t texel_size, size_t texel_align)
{
    // The empty braces do real work: a builder sets only the fields that differ for its kind of
    // row, and the probe later reads a zero in fallback, bfmt, icomps or min_ver as "not set".
    vk_format row{};
    row.tfmt = tfmt;
    row.fmt.name = name;
    row.fmt.type = type;
    row.fmt.num_components = comps;
    row.fmt.internal_size = internal_size;
    row.fmt.texel_size = texel_size;
    row.fmt.texel_align = texel_align;
    // Only the first `comps` entries are copied, so the three arrays may carry extra values. BGRA
    // passed for the three-component "bgr8" yields the order 2, 1, 0 and its trailing 3 is
    // dropped.
    for (int i = 0; i < comps; i++) {
        row.fmt.component_depth[i] = depth[i];
        row.fmt.host_bits[i] = host[i];
        row.fmt.sample_order[i] = order[i];
    }
    return row;
}

// `comps` components of `bits` each, in channel order unless `order` says
// otherwise.
constexpr vk_format regular(VkFormat tfmt, const char *name, qv_fmt_type type, int comps,
                            int bits, const int *order = nullptr)
{
    const int depth[4] = { bits, bits, bits, bits };
    const int ident[4] = { 0, 1, 2, 3 };
    const size_t bytes = (size_t) (bits / 8);
    // The whole texel counts, not one component: "rgb16" has 2 bytes times 3 components, so the
    // image size, the host size and the alignment all come out as 6.
    const size_t size = bytes * (size_t) comps;
    // The depth array is passed a second time as the host bits, because a native row has no
    // padding between or inside its components.
    return make_row(tfmt, name, type, comps, depth, depth, order ? order : ident, size, size,
                    size);
}

// A packed format of `size` bytes whose components occupy exactly their depth.
constexpr vk_format packed(VkFormat tfmt, const char *name, qv_fmt_type type, int comps,
                           const int depth[4], const int order[4], size_t size)
{
    // The size is taken as given and not checked against the depths, so a new row must get it
    // right by hand: "bgr565" has 5 + 6 + 5 = 16 bits and passes 2.
    return make_row(tfmt, name, type, comps, depth, depth, order, size, size, size);
}

// 10 or 12 significant bits in the high end of each 16-bit component.
constexpr vk_format padded(VkFormat tfmt, const char *name, int comps, int bits)
{
    const int depth[4] = { bits, bits, bits, bits };
    // Host bits exceed the depth here, which is what tells a padded row from a regular one.
    // "rxgx10" has a depth of 10 in 16 host bits for each of two components, so its texel is 4
    // bytes.
    const int host[4] = { 16, 16, 16, 16 };
    const int ident[4] = { 0, 1, 2, 3 };
    const size_t size = 2 * (size_t) comps;
    return make_row(tfmt, name, QV_FMT_UNORM, comps, depth, host, ident, size, size, size);
}

// Half-float images whose host data are 32-bit floats.
constexpr vk_format emulated_half(VkFormat tfmt, const char *name, int comps, VkFormat bfmt)
{
    const int depth[4] = { 16, 16, 16, 16 };
    const int host[4] = { 32, 32, 32, 32 };
    const int ident[4] = { 0, 1, 2, 3 };
    // Image and host sizes differ on purpose. For "rgb16f" the image takes 2 * 3 = 6 bytes per
    // texel and the host data 4 * 3 = 12, aligned to one 4-byte float.
    vk_format row = make_row(tfmt, name, QV_FMT_FLOAT, comps, depth, host, ident,
                             2 * (size_t) comps, 4 * (size_t) comps, 4);
    // This flag makes the probe take the buffer features from `bfmt` instead of the image format,
    // and skip the row altogether when the GPU has no texel buffers.
    row.fmt.emulated = true;
    row.bfmt = bfmt;
    return row;
}

// Three components stored as four-component images, host data through a
// three-component texel buffer.
constexpr vk_format emulated_rgb(VkFormat tfmt, const char *name, int bits, VkFormat bfmt)
{
    const int depth[4] = { bits, bits, bits, 0 };
    const int ident[4] = { 0, 1, 2, 3 };
    const size_t bytes = (size_t) (bits / 8);
    // The factor of 4 covers the unused fourth component of the image, while the host side stays
    // tightly packed. For 16 bits that gives 8 bytes in the image, 6 on the host and an alignment
    // of 2.
    vk_format row = make_row(tfmt, name, QV_FMT_UNORM, 3, depth, depth, ident, 4 * bytes,
                             3 * bytes, bytes);
    row.fmt.emulated = true;
    // The format still reports three components to its users. This separate count lets the probe
    // look up the GLSL qualifier for the four-component image that is really bound.
    row.icomps = 4;
    row.bfmt = bfmt;
    return row;
}

// A multi-plane format of luma G and chroma B, R: `nplanes` planes of the
// one- (and two-) component formats given, chroma subsampled by (sx, sy).
constexpr vk_format planar(VkFormat tfmt, const char *name, int bits, int nplanes, VkFormat luma,
                           VkFormat chroma, int sx, int sy, uint32_t min_ver = 0)
{
    const int depth[4] = { bits, bits, bits, 0 };
    // A multi-plane image has no single host texel, so host bits, texel size and alignment are all
    // zero. Code that divides by the texel size must rule out opaque formats first.
    const int none[4] = { 0, 0, 0, 0 };
    const int order[4] = { 1, 2, 0, 0 }; // G, B, R
    // Components of 10 and 12 bits sit in 16-bit words, so `bits / 8` would wrongly give 1. The
    // internal size is then 3 for 8-bit rows and 6 for the deeper ones, with no allowance for
    // subsampled chroma.
    const size_t bytes = bits > 8 ? 2 : 1;
    vk_format row = make_row(tfmt, name, QV_FMT_UNORM, 3, depth, none, order, 3 * bytes, 0, 0);
    row.fmt.opaque = true;
    row.fmt.num_planes = nplanes;
    // Luma always has full resolution, so its shifts are zero. The chroma planes share one format
    // and one pair of shifts: 1, 1 halves both directions (4:2:0), 1, 0 halves only the width
    // (4:2:2), and 0, 0 is 4:4:4.
    row.pfmt[0] = { luma, 0, 0 };
    for (int i = 1; i < nplanes; i++)
        row.pfmt[i] = { chroma, sx, sy };
    // Zero means that the row is tried on every API version.
    row.min_ver = min_ver;
    return row;
}

// Returns a copy of the row that points to a second one, to be tried when the device offers no
// optimal-tiling features for the first. Only the address is kept, so the fallback must have
// static storage, which also lets the table stay a constant expression.
constexpr vk_format with_fallback(vk_format row, const vk_format *fallback)
{
    row.fallback = fallback;
    return row;
}

// Entry i names the channel held by the i-th component in memory, with 0 to 3 for R, G, B, A. Here
// memory starts with blue.
constexpr int BGRA[4] = { 2, 1, 0, 3 };

// The fallbacks keep the names of the rows they replace, so a lookup by name finds "rgb8"
// whichever one was chosen. They have no fallback of their own, which ends the search in the probe
// after one step.
constexpr vk_format rgb8_fallback =
    emulated_rgb(VK_FORMAT_R8G8B8A8_UNORM, "rgb8", 8, VK_FORMAT_R8G8B8_UNORM);
constexpr vk_format rgb16_fallback =
    emulated_rgb(VK_FORMAT_R16G16B16A16_UNORM, "rgb16", 16, VK_FORMAT_R16G16B16_UNORM);

// Vulkan names a packed format from the most significant bit down, while these arrays run from the
// least significant bit up, so the two read in opposite directions. VK_FORMAT_R5G6B5_UNORM_PACK16
// has blue in its lowest 5 bits and therefore uses D565 with O210.
constexpr int D4444[4] = { 4, 4, 4, 4 }, D565[4] = { 5, 6, 5, 0 }, D44[4] = { 4, 4, 0, 0 };
// The position of the 1 is the position of alpha: lowest bit for R5G5B5A1 and B5G5R5A1, highest
// bit for A1R5G5B5. Depth and order arrays must be chosen as a pair, or alpha would get 5 bits and
// a colour only 1.
constexpr int D1555[4] = { 1, 5, 5, 5 }, D5551[4] = { 5, 5, 5, 1 };
constexpr int D1010102[4] = { 10, 10, 10, 2 };
constexpr int O3012[4] = { 3, 0, 1, 2 }, O3210[4] = { 3, 2, 1, 0 }, O210[4] = { 2, 1, 0, 0 };
constexpr int O012[4] = { 0, 1, 2, 0 }, O10[4] = { 1, 0, 0, 0 }, O0123[4] = { 0, 1, 2, 3 };

// The formats used as planes. Each one must also have a row of its own in the table, since a
// planar format refers to the finished format object of each plane.
constexpr VkFormat R8 = VK_FORMAT_R8_UNORM, RG8 = VK_FORMAT_R8G8_UNORM;
constexpr VkFormat R16 = VK_FORMAT_R16_UNORM, RG16 = VK_FORMAT_R16G16_UNORM;
constexpr VkFormat R10 = VK_FORMAT_R10X6_UNORM_PACK16, RG10 = VK_FORMAT_R10X6G10X6_UNORM_2PACK16;
constexpr VkFormat R12 = VK_FORMAT_R12X4_UNORM_PACK16, RG12 = VK_FORMAT_R12X4G12X4_UNORM_2PACK16;
constexpr uint32_t V13 = VK_API_VERSION_1_3;

// Order matters: the probe walks the rows from top to bottom and resolves planes among the formats
// already built, so single-plane rows must stand before the planar rows that use them. Some rows
// share a VkFormat, such as "r16hf" and "r16f", and differ only in their host data.
constexpr vk_format vk_formats[] = {
    // Unsigned and signed normalised
    regular(VK_FORMAT_R8_UNORM, "r8", QV_FMT_UNORM, 1, 8),
    regular(VK_FORMAT_R8G8_UNORM, "rg8", QV_FMT_UNORM, 2, 8),
    with_fallback(regular(VK_FORMAT_R8G8B8_UNORM, "rgb8", QV_FMT_UNORM, 3, 8), &rgb8_fallback),
    regular(VK_FORMAT_R8G8B8A8_UNORM, "rgba8", QV_FMT_UNORM, 4, 8),
    regular(VK_FORMAT_R16_UNORM, "r16", QV_FMT_UNORM, 1, 16),
    regular(VK_FORMAT_R16G16_UNORM, "rg16", QV_FMT_UNORM, 2, 16),
    with_fallback(regular(VK_FORMAT_R16G16B16_UNORM, "rgb16", QV_FMT_UNORM, 3, 16),
                  &rgb16_fallback),
    regular(VK_FORMAT_R16G16B16A16_UNORM, "rgba16", QV_FMT_UNORM, 4, 16),

    regular(VK_FORMAT_R8_SNORM, "r8s", QV_FMT_SNORM, 1, 8),
    regular(VK_FORMAT_R8G8_SNORM, "rg8s", QV_FMT_SNORM, 2, 8),
    regular(VK_FORMAT_R8G8B8_SNORM, "rgb8s", QV_FMT_SNORM, 3, 8),
    regular(VK_FORMAT_R8G8B8A8_SNORM, "rgba8s", QV_FMT_SNORM, 4, 8),
    regular(VK_FORMAT_R16_SNORM, "r16s", QV_FMT_SNORM, 1, 16),
    regular(VK_FORMAT_R16G16_SNORM, "rg16s", QV_FMT_SNORM, 2, 16),
    regular(VK_FORMAT_R16G16B16_SNORM, "rgb16s", QV_FMT_SNORM, 3, 16),
    regular(VK_FORMAT_R16G16B16A16_SNORM, "rgba16s", QV_FMT_SNORM, 4, 16),

    // Half float (16-bit host data), float
    regular(VK_FORMAT_R16_SFLOAT, "r16hf", QV_FMT_FLOAT, 1, 16),
    regular(VK_FORMAT_R16G16_SFLOAT, "rg16hf", QV_FMT_FLOAT, 2, 16),
    regular(VK_FORMAT_R16G16B16_SFLOAT, "rgb16hf", QV_FMT_FLOAT, 3, 16),
    regular(VK_FORMAT_R16G16B16A16_SFLOAT, "rgba16hf", QV_FMT_FLOAT, 4, 16),
    regular(VK_FORMAT_R32_SFLOAT, "r32f", QV_FMT_FLOAT, 1, 32),
    regular(VK_FORMAT_R32G32_SFLOAT, "rg32f", QV_FMT_FLOAT, 2, 32),
    regular(VK_FORMAT_R32G32B32_SFLOAT, "rgb32f", QV_FMT_FLOAT, 3, 32),
    regular(VK_FORMAT_R32G32B32A32_SFLOAT, "rgba32f", QV_FMT_FLOAT, 4, 32),

    // Half float with 32-bit float host data
    emulated_half(VK_FORMAT_R16_SFLOAT, "r16f", 1, VK_FORMAT_R32_SFLOAT),
    emulated_half(VK_FORMAT_R16G16_SFLOAT, "rg16f", 2, VK_FORMAT_R32G32_SFLOAT),
    emulated_half(VK_FORMAT_R16G16B16_SFLOAT, "rgb16f", 3, VK_FORMAT_R32G32B32_SFLOAT),
    emulated_half(VK_FORMAT_R16G16B16A16_SFLOAT, "rgba16f", 4, VK_FORMAT_R32G32B32A32_SFLOAT),

    // Unsigned and signed integer
    regular(VK_FORMAT_R8_UINT, "r8u", QV_FMT_UINT, 1, 8),
    regular(VK_FORMAT_R8G8_UINT, "rg8u", QV_FMT_UINT, 2, 8),
    regular(VK_FORMAT_R8G8B8_UINT, "rgb8u", QV_FMT_UINT, 3, 8),
    regular(VK_FORMAT_R8G8B8A8_UINT, "rgba8u", QV_FMT_UINT, 4, 8),
    regular(VK_FORMAT_R16_UINT, "r16u", QV_FMT_UINT, 1, 16),
    regular(VK_FORMAT_R16G16_UINT, "rg16u", QV_FMT_UINT, 2, 16),
    regular(VK_FORMAT_R16G16B16_UINT, "rgb16u", QV_FMT_UINT, 3, 16),
    regular(VK_FORMAT_R16G16B16A16_UINT, "rgba16u", QV_FMT_UINT, 4, 16),
    regular(VK_FORMAT_R32_UINT, "r32u", QV_FMT_UINT, 1, 32),
    regular(VK_FORMAT_R32G32_UINT, "rg32u", QV_FMT_UINT, 2, 32),
    regular(VK_FORMAT_R32G32B32_UINT, "rgb32u", QV_FMT_UINT, 3, 32),
    regular(VK_FORMAT_R32G32B32A32_UINT, "rgba32u", QV_FMT_UINT, 4, 32),

    regular(VK_FORMAT_R8_SINT, "r8i", QV_FMT_SINT, 1, 8),
    regular(VK_FORMAT_R8G8_SINT, "rg8i", QV_FMT_SINT, 2, 8),
    regular(VK_FORMAT_R8G8B8_SINT, "rgb8i", QV_FMT_SINT, 3, 8),
    regular(VK_FORMAT_R8G8B8A8_SINT, "rgba8i", QV_FMT_SINT, 4, 8),
    regular(VK_FORMAT_R16_SINT, "r16i", QV_FMT_SINT, 1, 16),
    regular(VK_FORMAT_R16G16_SINT, "rg16i", QV_FMT_SINT, 2, 16),
    regular(VK_FORMAT_R16G16B16_SINT, "rgb16i", QV_FMT_SINT, 3, 16),
    regular(VK_FORMAT_R16G16B16A16_SINT, "rgba16i", QV_FMT_SINT, 4, 16),
    regular(VK_FORMAT_R32_SINT, "r32i", QV_FMT_SINT, 1, 32),
    regular(VK_FORMAT_R32G32_SINT, "rg32i", QV_FMT_SINT, 2, 32),
    regular(VK_FORMAT_R32G32B32_SINT, "rgb32i", QV_FMT_SINT, 3, 32),
    regular(VK_FORMAT_R32G32B32A32_SINT, "rgba32i", QV_FMT_SINT, 4, 32),

    // Swapped and packed
    regular(VK_FORMAT_B8G8R8_UNORM, "bgr8", QV_FMT_UNORM, 3, 8, BGRA),
    regular(VK_FORMAT_B8G8R8A8_UNORM, "bgra8", QV_FMT_UNORM, 4, 8, BGRA),
    regular(VK_FORMAT_B8G8R8_UINT, "bgr8u", QV_FMT_UINT, 3, 8, BGRA),
    regular(VK_FORMAT_B8G8R8A8_UINT, "bgra8u", QV_FMT_UINT, 4, 8, BGRA),
    regular(VK_FORMAT_B8G8R8_SINT, "bgr8i", QV_FMT_SINT, 3, 8, BGRA),
    regular(VK_FORMAT_B8G8R8A8_SINT, "bgra8i", QV_FMT_SINT, 4, 8, BGRA),
    packed(VK_FORMAT_R4G4_UNORM_PACK8, "gr4", QV_FMT_UNORM, 2, D44, O10, 1),
    packed(VK_FORMAT_B4G4R4A4_UNORM_PACK16, "argb4", QV_FMT_UNORM, 4, D4444, O3012, 2),
    packed(VK_FORMAT_R4G4B4A4_UNORM_PACK16, "abgr4", QV_FMT_UNORM, 4, D4444, O3210, 2),
    packed(VK_FORMAT_R5G6B5_UNORM_PACK16, "bgr565", QV_FMT_UNORM, 3, D565, O210, 2),
    packed(VK_FORMAT_B5G6R5_UNORM_PACK16, "rgb565", QV_FMT_UNORM, 3, D565, O012, 2),
    packed(VK_FORMAT_R5G5B5A1_UNORM_PACK16, "a1bgr5", QV_FMT_UNORM, 4, D1555, O3210, 2),
    packed(VK_FORMAT_B5G5R5A1_UNORM_PACK16, "a1rgb5", QV_FMT_UNORM, 4, D1555, O3012, 2),
    packed(VK_FORMAT_A1R5G5B5_UNORM_PACK16, "bgr5a1", QV_FMT_UNORM, 4, D5551, BGRA, 2),
    packed(VK_FORMAT_A2B10G10R10_UNORM_PACK32, "rgb10a2", QV_FMT_UNORM, 4, D1010102, O0123, 4),
    packed(VK_FORMAT_A2R10G10B10_UNORM_PACK32, "bgr10a2", QV_FMT_UNORM, 4, D1010102, BGRA, 4),
    packed(VK_FORMAT_A2B10G10R10_SNORM_PACK32, "rgb10a2s", QV_FMT_SNORM, 4, D1010102, O0123, 4),
    packed(VK_FORMAT_A2R10G10B10_SNORM_PACK32, "bgr10a2s", QV_FMT_SNORM, 4, D1010102, BGRA, 4),
    packed(VK_FORMAT_A2B10G10R10_UINT_PACK32, "rgb10a2u", QV_FMT_UINT, 4, D1010102, O0123, 4),
    packed(VK_FORMAT_A2R10G10B10_UINT_PACK32, "bgr10a2u", QV_FMT_UINT, 4, D1010102, BGRA, 4),
    packed(VK_FORMAT_A2B10G10R10_SINT_PACK32, "rgb10a2i", QV_FMT_SINT, 4, D1010102, O0123, 4),
    packed(VK_FORMAT_A2R10G10B10_SINT_PACK32, "bgr10a2i", QV_FMT_SINT, 4, D1010102, BGRA, 4),

    // Padded
    padded(VK_FORMAT_R10X6_UNORM_PACK16, "rx10", 1, 10),
    padded(VK_FORMAT_R10X6G10X6_UNORM_2PACK16, "rxgx10", 2, 10),
    padded(VK_FORMAT_R10X6G10X6B10X6A10X6_UNORM_4PACK16, "rxgxbxax10", 4, 10),
    padded(VK_FORMAT_R12X4_UNORM_PACK16, "rx12", 1, 12),
    padded(VK_FORMAT_R12X4G12X4_UNORM_2PACK16, "rxgx12", 2, 12),
    padded(VK_FORMAT_R12X4G12X4B12X4A12X4_UNORM_4PACK16, "rxgxbxax12", 4, 12),

    // Three planes
    planar(VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, "g8_b8_r8_420", 8, 3, R8, R8, 1, 1),
    planar(VK_FORMAT_G8_B8_R8_3PLANE_422_UNORM, "g8_b8_r8_422", 8, 3, R8, R8, 1, 0),
    planar(VK_FORMAT_G8_B8_R8_3PLANE_444_UNORM, "g8_b8_r8_444", 8, 3, R8, R8, 0, 0),
    planar(VK_FORMAT_G16_B16_R16_3PLANE_420_UNORM, "g16_b16_r16_420", 16, 3, R16, R16, 1, 1),
    planar(VK_FORMAT_G16_B16_R16_3PLANE_422_UNORM, "g16_b16_r16_422", 16, 3, R16, R16, 1, 0),
    planar(VK_FORMAT_G16_B16_R16_3PLANE_444_UNORM, "g16_b16_r16_444", 16, 3, R16, R16, 0, 0),
    planar(VK_FORMAT_G10X6_B10X6_R10X6_3PLANE_420_UNORM_3PACK16, "gx10_bx10_rx10_420", 10, 3,
           R10, R10, 1, 1),
    planar(VK_FORMAT_G10X6_B10X6_R10X6_3PLANE_422_UNORM_3PACK16, "gx10_bx10_rx10_422", 10, 3,
           R10, R10, 1, 0),
    planar(VK_FORMAT_G10X6_B10X6_R10X6_3PLANE_444_UNORM_3PACK16, "gx10_bx10_rx10_444", 10, 3,
           R10, R10, 0, 0),
    planar(VK_FORMAT_G12X4_B12X4_R12X4_3PLANE_420_UNORM_3PACK16, "gx12_bx12_rx12_420", 12, 3,
           R12, R12, 1, 1),
    planar(VK_FORMAT_G12X4_B12X4_R12X4_3PLANE_422_UNORM_3PACK16, "gx12_bx12_rx12_422", 12, 3,
           R12, R12, 1, 0),
    planar(VK_FORMAT_G12X4_B12X4_R12X4_3PLANE_444_UNORM_3PACK16, "gx12_bx12_rx12_444", 12, 3,
           R12, R12, 0, 0),

    // Two planes; the 4:4:4 ones came with Vulkan 1.3
    planar(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, "g8_br8_420", 8, 2, R8, RG8, 1, 1),
    planar(VK_FORMAT_G8_B8R8_2PLANE_422_UNORM, "g8_br8_422", 8, 2, R8, RG8, 1, 0),
    planar(VK_FORMAT_G8_B8R8_2PLANE_444_UNORM, "g8_br8_444", 8, 2, R8, RG8, 0, 0, V13),
    planar(VK_FORMAT_G16_B16R16_2PLANE_420_UNORM, "g16_br16_420", 16, 2, R16, RG16, 1, 1),
    planar(VK_FORMAT_G16_B16R16_2PLANE_422_UNORM, "g16_br16_422", 16, 2, R16, RG16, 1, 0),
    planar(VK_FORMAT_G16_B16R16_2PLANE_444_UNORM, "g16_br16_444", 16, 2, R16, RG16, 0, 0, V13),
    planar(VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16, "gx10_bxrx10_420", 10, 2, R10,
           RG10, 1, 1),
    planar(VK_FORMAT_G10X6_B10X6R10X6_2PLANE_422_UNORM_3PACK16, "gx10_bxrx10_422", 10, 2, R10,
           RG10, 1, 0),
    planar(VK_FORMAT_G10X6_B10X6R10X6_2PLANE_444_UNORM_3PACK16, "gx10_bxrx10_444", 10, 2, R10,
           RG10, 0, 0, V13),
    planar(VK_FORMAT_G12X4_B12X4R12X4_2PLANE_420_UNORM_3PACK16, "gx12_bxrx12_420", 12, 2, R12,
           RG12, 1, 1),
    planar(VK_FORMAT_G12X4_B12X4R12X4_2PLANE_422_UNORM_3PACK16, "gx12_bxrx12_422", 12, 2, R12,
           RG12, 1, 0),
    planar(VK_FORMAT_G12X4_B12X4R12X4_2PLANE_444_UNORM_3PACK16, "gx12_bxrx12_444", 12, 2, R12,
           RG12, 0, 0, V13),
};

static_assert(sizeof(vk_formats) / sizeof(vk_formats[0]) == 104, "the format table has 104 rows");

// The texture features that a DRM modifier should offer like optimal tiling:
// sampled, storage, colour attachment, blend, blit source and destination,
// linear filter.
constexpr VkFormatFeatureFlags MODIFIER_CAP_MASK = 0x1D83;

// Capacity of the fixed array handed to the driver for each query. Raising it enlarges every
// format_query, which lives on the stack.
constexpr int MAX_DRM_MODIFIERS = 16;

// What the driver reports for one Vulkan format.
struct format_query {
    VkFormatProperties props;
    VkDrmFormatModifierPropertiesEXT mods[MAX_DRM_MODIFIERS];
    // Entries of `mods` that the driver filled in; the rest stay zero.
    uint32_t num_mods;
    // Tells "not asked" from "asked, but none reported", which both leave num_mods at zero.
    bool has_mods;
};

// Fills `out` from scratch, so the same object can be reused when the probe moves on to a fallback
// row. Modifiers are requested by chaining a second structure to the one query.
void query_format(vk_ctx *vk, VkFormat format, bool want_mods, format_query *out)
{
    *out = {};
    // The count works both ways: it goes in as the capacity of the array and comes back as the
    // number of entries written. The query returns void, so a list cut short is not reported as an
    // error.
    VkDrmFormatModifierPropertiesListEXT list = {
        .sType = VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_EXT,
        .drmFormatModifierCount = MAX_DRM_MODIFIERS,
        .pDrmFormatModifierProperties = out->mods,
    };
    VkFormatProperties2 props = { .sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2 };
    // The list structure belongs to an extension, so it is chained only when the caller has found
    // that extension's function loaded.
    if (want_mods)
        props.pNext = &list;
    vk->GetPhysicalDeviceFormatProperties2KHR(vk->physd, format, &props);
    out->props = props.formatProperties;
    out->has_mods = want_mods;
    // Without the chained list the driver never touches the count, which would still read 16. It
    // has to be forced to zero here.
    out->num_mods = want_mods ? list.drmFormatModifierCount : 0;
}

// Emulated rows need this separate query because their host data pass through a texel buffer whose
// format is not that of the image: "r16f" has an R16 image but an R32 buffer.
VkFormatFeatureFlags buffer_features(vk_ctx *vk, VkFormat format)
{
    VkFormatProperties2 props = { .sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2 };
    vk->GetPhysicalDeviceFormatProperties2KHR(vk->physd, format, &props);
    return props.formatProperties.bufferFeatures;
}

// Both directions are required because the probe marks storable formats as readable and writable
// together; support for one alone would not cover a shader that does both.
bool has_storage_without_format(const vk_ctx *vk)
{
    const VkPhysicalDeviceFeatures &f = vk->features.features;
    return f.shaderStorageImageReadWithoutFormat && f.shaderStorageImageWriteWithoutFormat;
}

// The DRM modifiers of a format that textures can be imported with.
void setup_modifiers(qv_gpu_vk *gpu, qv_fmt_vk *fmt, const format_query &q)
{
    char buf[QV_MODIFIER_TEXT_SIZE];
    const VkFormatFeatureFlags optimal = q.props.optimalTilingFeatures;
    // A count equal to the capacity may be a complete list or a clipped one, and the two look the
    // same from here, hence the "possibly".
    if (q.num_mods >= (uint32_t) MAX_DRM_MODIFIERS)
        QV_WARN(gpu->log, "DRM modifier list for format %s possibly truncated", fmt->name);

    // Sized for every reported modifier. Skipped ones leave unused room at the end, so `num`, not
    // the allocation, gives the valid length.
    uint64_t *mods = q.num_mods ? qv_calloc<uint64_t>(gpu, q.num_mods) : nullptr;
    int num = 0;
    for (uint32_t i = 0; i < q.num_mods && i < (uint32_t) MAX_DRM_MODIFIERS; i++) {
        const VkDrmFormatModifierPropertiesEXT &mod = q.mods[i];
        // This counts the memory planes of the modifier, not colour planes, so even a
        // single-component format can have modifiers with more than one.
        if (mod.drmFormatModifierPlaneCount > 1) {
            QV_DEBUG(gpu->log, "Ignoring format modifier %s of format %s because its plane "
                     "count %d > 1", qv_print_modifier(buf, mod.drmFormatModifier), fmt->name,
                     (int) mod.drmFormatModifierPlaneCount);
            continue;
        }
        const VkFormatFeatureFlags feats = mod.drmFormatModifierTilingFeatures;
        // Only the masked bits are compared, so differences in other features pass silently. With
        // 0x1D83 for optimal tiling, a modifier reporting 0x1C83 lacks blending and is logged, but
        // it is still added to the list.
        if ((feats & MODIFIER_CAP_MASK) != (optimal & MODIFIER_CAP_MASK)) {
            QV_INFO(gpu->log, "DRM format modifier %s of format %s supports fewer caps (0x%x) "
                    "than optimal tiling (0x%x), may result in limited capability!",
                    qv_print_modifier(buf, mod.drmFormatModifier), fmt->name,
                    (unsigned) feats, (unsigned) optimal);
        }
        mods[num++] = mod.drmFormatModifier;
    }
    fmt->modifiers = mods;
    fmt->num_modifiers = num;
}

// Translates Vulkan feature bits into capability flags. The first three flags depend on the buffer
// features alone and the others on the texture features alone, so a caller can switch off either
// group by passing zero.
unsigned caps_from_features(VkFormatFeatureFlags tex, VkFormatFeatureFlags buf)
{
    unsigned caps = 0;
    if (buf & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT)
        caps |= QV_FMT_CAP_VERTEX;
    if (buf & VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT)
        caps |= QV_FMT_CAP_TEXEL_UNIFORM;
    if (buf & VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT)
        caps |= QV_FMT_CAP_TEXEL_STORAGE;
    if (tex & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT)
        caps |= QV_FMT_CAP_BLENDABLE;
    if (tex & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)
        caps |= QV_FMT_CAP_LINEAR;
    if (tex & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)
        caps |= QV_FMT_CAP_SAMPLEABLE;
    if (tex & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)
        caps |= QV_FMT_CAP_STORABLE;
    if (tex & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)
        caps |= QV_FMT_CAP_RENDERABLE;
    // Blitting is one flag for both directions, so a format that can only be a source or only a
    // destination does not get it.
    if ((tex & VK_FORMAT_FEATURE_BLIT_SRC_BIT) && (tex & VK_FORMAT_FEATURE_BLIT_DST_BIT))
        caps |= QV_FMT_CAP_BLITTABLE;
    return caps;
}

} // namespace

// Builds one format object for each table row that passes the version and emulation checks, in
// table order. Each row is probed, possibly swapped for its fallback, turned into capabilities,
// linked to its planes and appended. The GPU's limits and the context's function pointers and
// features must be set up before this runs, as they steer the choices below.
void vk_setup_formats(qv_gpu_vk *gpu)
{
    vk_ctx *vk = gpu->vk;
    // Emulated formats move host data through texel buffers, so a limit of zero rules out both the
    // emulated rows and the fallbacks.
    const bool allow_emulation = gpu->limits.max_buffer_texels != 0;
    // A loaded function pointer serves as the sign that the modifier extension is in use.
    const bool want_mods = vk->GetImageDrmFormatModifierPropertiesEXT != nullptr;
    qv_array<qv_fmt> formats = {};

    for (const vk_format &first : vk_formats) {
        // Asking a device about a format its API version does not define is not valid, so the row
        // is dropped before any query. Both early exits also come before the log level is capped,
        // so the cap is never left in place.
        if (first.min_ver && vk->api_ver < first.min_ver)
            continue;
        if (first.fmt.emulated && !allow_emulation)
            continue;

        // Probing unsupported formats may provoke driver complaints that
        // are no errors of ours.
        qv_log_level_cap(gpu->log, QV_LOG_INFO);
        // Kept apart from `first` because a fallback may replace it. From here on everything must
        // be read from `row`, or the object would mix the two.
        const vk_format *row = &first;
        format_query q;
        query_format(vk, row->tfmt, want_mods, &q);
        // A fallback is used only when the native format has no optimal-tiling features at all. If
        // R8G8B8 reports none, "rgb8" switches to an R8G8B8A8 image and the query is repeated, so
        // features and modifiers describe the image really used.
        while (!q.props.optimalTilingFeatures && allow_emulation && row->fallback) {
            row = row->fallback;
            query_format(vk, row->tfmt, want_mods, &q);
        }

        // Where the features come from depends on the kind of row: emulated ones join the image's
        // texture features with the buffer features of `bfmt`, and plain ones take both from the
        // same query. Planar ones get neither, so they end with no capabilities and are used
        // through their planes.
        VkFormatFeatureFlags tex_feats = q.props.optimalTilingFeatures;
        VkFormatFeatureFlags buf_feats = 0;
        if (row->fmt.emulated)
            buf_feats = row->bfmt ? buffer_features(vk, row->bfmt) : 0;
        else if (row->fmt.num_planes)
            tex_feats = 0;
        else
            buf_feats = q.props.bufferFeatures;
        // Placed after the last driver query of this row, including the one for the texel buffer
        // format, so that all of them run under the cap.
        qv_log_level_cap(gpu->log, 0);

        qv_fmt_vk *fmt = qv_znew<qv_fmt_vk>(gpu);
        *static_cast<qv_fmt_t *>(fmt) = row->fmt;
        // Points into the static table or to a static fallback, so it stays valid for as long as
        // the format does and needs no freeing.
        fmt->vk_fmt = row;
        // The plane search below matches on this value. It is not unique, since native and
        // emulated rows can share a VkFormat.
        fmt->signature = (uint64_t) row->tfmt;
        for (int i = fmt->num_components; i < 4; i++) {
            fmt->component_depth[i] = 0;
            fmt->host_bits[i] = 0;
            fmt->sample_order[i] = 0;
        }
        fmt->fourcc = qv_fmt_fourcc(fmt);

        if (q.has_mods)
            setup_modifiers(gpu, fmt, q);

        // Collected in a plain unsigned because C++ does not allow `|=` on an unscoped enum
        // without a cast; the result is converted once at the end.
        unsigned caps = caps_from_features(tex_feats, buf_feats);
        // Formats without capabilities, such as the planar ones, cannot be bound in a shader
        // themselves and keep a null GLSL type.
        if (caps) {
            fmt->glsl_type = qv_var_glsl_type_name(qv_var_from_fmt(fmt, nullptr));
            assert(fmt->glsl_type);
        }
        if ((caps & QV_FMT_CAP_STORABLE) && !(caps & QV_FMT_CAP_BLITTABLE)) {
            caps |= QV_FMT_CAP_BLITTABLE;
            fmt->blit_emulated = true;
        }
        if (!fmt->opaque)
            caps |= QV_FMT_CAP_HOST_READABLE;
        // Linear filtering happens while sampling, so that flag is dropped when the format cannot
        // be sampled.
        if (caps & QV_FMT_CAP_SAMPLEABLE)
            fmt->gatherable = true;
        else
            caps &= ~(unsigned) QV_FMT_CAP_LINEAR;

        const unsigned storage = QV_FMT_CAP_STORABLE | QV_FMT_CAP_TEXEL_STORAGE;
        if (caps & storage) {
            // The qualifier must describe the bound image, so the image's own component count wins
            // where one is set. An emulated "rgb8" is looked up with 4 components, although the
            // format reports 3.
            fmt->glsl_format = qv_fmt_glsl_format(fmt, row->icomps ? row->icomps
                                                                   : fmt->num_components);
            // A missing qualifier is acceptable only if shaders may access storage images without
            // one. Otherwise storage is withdrawn for images and texel buffers alike, and the
            // second test below then withholds the read/write flag too.
            if (!fmt->glsl_format && !has_storage_without_format(vk)) {
                QV_DEBUG(gpu->log, "Storable format '%s' has no matching GLSL format "
                         "qualifier but read/write without format is not supported.. "
                         "disabling", fmt->name);
                caps &= ~storage;
            }
            if (caps & storage)
                caps |= QV_FMT_CAP_READWRITE;
        }
        fmt->caps = (qv_fmt_caps) caps;

        for (int n = 0; n < fmt->num_planes; n++) {
            // Takes the first match among the formats built so far. For "g8_br8_420" plane 0 finds
            // "r8" and plane 1 finds "rg8", the latter with both shifts at 1, so a 1920x1080 image
            // has a 960x540 chroma plane.
            for (const qv_fmt other : formats) {
                if (other->signature == (uint64_t) row->pfmt[n].fmt) {
                    fmt->planes[n].format = other;
                    break;
                }
            }
            // Holds because the rows used as planes have no minimum version and are not emulated,
            // so they are never skipped, and a format is appended even when the device supports
            // nothing of it.
            assert(fmt->planes[n].format);
            fmt->planes[n].shift_x = (uint8_t) row->pfmt[n].sx;
            fmt->planes[n].shift_y = (uint8_t) row->pfmt[n].sy;
        }

        // The array stores pointers, so the plane links made above stay valid when it grows.
        // Formats with no capabilities are in the list too; users have to look at `caps` before
        // choosing one.
        qv_array_append(gpu, formats, (qv_fmt) fmt);
    }

    gpu->formats = formats.elem;
    gpu->num_formats = formats.num;
}

// Returns the handle kinds usable for textures in one direction, import or export, as a mask. Each
// kind is tested with one simple image, a 2D R8 texture with optimal tiling used as a transfer
// destination, so the answer does not cover every format or usage.
qv_handle_caps vk_tex_handle_caps(vk_ctx *vk, bool import)
{
    static constexpr qv_handle_type kinds[] = { QV_HANDLE_HOST_PTR, QV_HANDLE_WIN32,
                                                QV_HANDLE_WIN32_KMT };
    qv_handle_caps caps = 0;
    for (qv_handle_type kind : kinds) {
        const VkExternalMemoryHandleTypeFlagBits bit = vk_mem_handle_type(kind);
        // Chained to the input, this makes the driver judge the image together with the handle
        // type rather than the image alone.
        VkPhysicalDeviceExternalImageFormatInfo ext_info = {
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO,
            .handleType = bit,
        };
        VkPhysicalDeviceImageFormatInfo2 info = {
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2,
            .pNext = &ext_info,
            .format = VK_FORMAT_R8_UNORM,
            .type = VK_IMAGE_TYPE_2D,
            .tiling = VK_IMAGE_TILING_OPTIMAL,
            .usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT,
        };
        // Chained to the output, this receives the external memory properties, which the check at
        // the end of the loop reads for the requested direction.
        VkExternalImageFormatProperties ext_props = {
            .sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES,
        };
        VkImageFormatProperties2 props = {
            .sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2,
            .pNext = &ext_props,
        };
        VkResult res = vk->GetPhysicalDeviceImageFormatProperties2KHR(vk->physd, &info, &props);
        // A failure here means that this handle type does not work with the test image. It is an
        // expected answer, so it is logged at debug level and the remaining kinds are still tried.
        if (res != VK_SUCCESS) {
            QV_DEBUG(vk->log, "Tex caps for %s (0x%x) unsupported: %s", vk_handle_type_name(bit),
                     (unsigned) kind, vk_result_name(res));
            continue;
        }
        if (vk_external_mem_check(vk, &ext_props.externalMemoryProperties, kind, import))
            caps |= kind;
    }

    // Metal textures: the two kinds no other backend knows.
    if (import && vk->ExportMetalObjectsEXT)
        caps |= 32 | 64;
    return caps;
}
