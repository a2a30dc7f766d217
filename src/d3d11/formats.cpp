// The texture format table of the Direct3D 11 GPU and its registration: each
// row's capabilities come from the device's format support bits.
#include <cassert>
#include <iterator>

#include "common.h"

namespace {

// A compile-time table describes the candidate texture formats, and static assertions check its
// sizes while building. For each GPU, d3d11_setup_formats walks the table, drops rows that the
// device or its shader support rules out, and turns the device's support bits into capability
// flags. Rows left with at least one capability become entries in the GPU's format list, in table
// order. The entries keep pointers into the table, which is constant and never freed.
constexpr int IDENT[4] = { 0, 1, 2, 3 };
// Position i in memory holds component order[i]: these formats store blue first, so position 0
// maps to component 2.
constexpr int BGRA[4] = { 2, 1, 0, 3 };

// Bytes of one texel of a DXGI format in GPU memory (the formats of the
// table only).
constexpr size_t dxgi_texel_size(DXGI_FORMAT f)
{
    switch (f) {
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_R8_SNORM:
    case DXGI_FORMAT_R8_UINT:
    case DXGI_FORMAT_R8_SINT:
        return 1;
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R8G8_SNORM:
    case DXGI_FORMAT_R8G8_UINT:
    case DXGI_FORMAT_R8G8_SINT:
    case DXGI_FORMAT_R16_UNORM:
    case DXGI_FORMAT_R16_SNORM:
    case DXGI_FORMAT_R16_FLOAT:
    case DXGI_FORMAT_R16_UINT:
    case DXGI_FORMAT_R16_SINT:
    case DXGI_FORMAT_B5G6R5_UNORM:
    case DXGI_FORMAT_B5G5R5A1_UNORM:
    case DXGI_FORMAT_B4G4R4A4_UNORM:
        return 2;
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_SNORM:
    case DXGI_FORMAT_R8G8B8A8_UINT:
    case DXGI_FORMAT_R8G8B8A8_SINT:
    case DXGI_FORMAT_R16G16_UNORM:
    case DXGI_FORMAT_R16G16_SNORM:
    case DXGI_FORMAT_R16G16_FLOAT:
    case DXGI_FORMAT_R16G16_UINT:
    case DXGI_FORMAT_R16G16_SINT:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_R32_UINT:
    case DXGI_FORMAT_R32_SINT:
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R10G10B10A2_UINT:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    // The unused byte still takes up space, so this is 4 bytes although only 24 bits carry colour.
    case DXGI_FORMAT_B8G8R8X8_UNORM:
    case DXGI_FORMAT_R11G11B10_FLOAT:
        return 4;
    case DXGI_FORMAT_R16G16B16A16_UNORM:
    case DXGI_FORMAT_R16G16B16A16_SNORM:
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
    case DXGI_FORMAT_R16G16B16A16_UINT:
    case DXGI_FORMAT_R16G16B16A16_SINT:
    case DXGI_FORMAT_R32G32_FLOAT:
    case DXGI_FORMAT_R32G32_UINT:
    case DXGI_FORMAT_R32G32_SINT:
        return 8;
    case DXGI_FORMAT_R32G32B32_FLOAT:
    case DXGI_FORMAT_R32G32B32_UINT:
    case DXGI_FORMAT_R32G32B32_SINT:
        return 12;
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
    case DXGI_FORMAT_R32G32B32A32_UINT:
    case DXGI_FORMAT_R32G32B32A32_SINT:
        return 16;
    default:
        // A format missing from the switch gets size 0, which table_is_consistent rejects, so
        // forgetting one here stops the build.
        return 0;
    }
}

// A native row: `comps` components of the given depths (host bits the same),
// texel size the sum of the depths in bytes, GPU size the DXGI texel size.
constexpr d3d11_format row(const char *name, DXGI_FORMAT f, qv_fmt_type type, int comps,
                           const int (&depth)[4], const int *order = IDENT,
                           uint32_t min_minor = 0)
{
    d3d11_format r{};
    r.dxgi_format = f;
    r.min_minor = min_minor;
    qv_fmt_t &t = r.tmpl;
    t.name = name;
    t.type = type;
    t.num_components = comps;
    int bits = 0;
    for (int i = 0; i < 4; i++) {
        t.component_depth[i] = depth[i];
        t.host_bits[i] = depth[i];
        t.sample_order[i] = order[i];
        // Depths past comps are stored but not counted: rgb8 passes 8 for all four and still gets
        // 24 bits, or 3 host bytes.
        if (i < comps)
            bits += depth[i];
    }
    // The two sizes come from independent sources, the DXGI format and the component depths, which
    // lets the consistency check catch a mistyped row. For bgr565 both give 2: 5 + 6 + 5 is 16
    // bits.
    t.internal_size = dxgi_texel_size(f);
    t.texel_size = (size_t) bits / 8;
    t.texel_align = 1;
    return r;
}

// The same for a row whose components all have `depth` bits.
constexpr d3d11_format row(const char *name, DXGI_FORMAT f, qv_fmt_type type, int comps,
                           int depth)
{
    // Fills all four slots whatever comps is; the surplus ones are cleared when the format is
    // registered.
    return row(name, f, type, comps, { depth, depth, depth, depth });
}

// A row whose host layout differs from its GPU layout.
constexpr d3d11_format emulated(d3d11_format r, int host_bits, size_t texel_size,
                                size_t texel_align)
{
    // The row arrives by value, so this changes a copy and the DXGI format, component depths and
    // GPU size stay as they were. For r16f that leaves 16-bit components and 2 bytes on the GPU
    // against 32 bits and 4 bytes on the host.
    r.tmpl.emulated = true;
    for (int &b : r.tmpl.host_bits)
        b = host_bits;
    r.tmpl.texel_size = texel_size;
    r.tmpl.texel_align = texel_align;
    return r;
}

// A row whose texel takes `size` host bytes (padding or packed components).
constexpr d3d11_format sized(d3d11_format r, size_t size)
{
    // For bgrx8 the depths add up to 24 bits, which row turns into 3 bytes; the padding byte makes
    // it 4.
    r.tmpl.texel_size = size;
    return r;
}

constexpr qv_fmt_type UN = QV_FMT_UNORM, SN = QV_FMT_SNORM, FT = QV_FMT_FLOAT,
                      UI = QV_FMT_UINT, SI = QV_FMT_SINT;

// Several rows may share one DXGI format, as r16hf and r16f do, and differ only in host layout.
// The trailing 1 on the 16-bit packed rows is min_minor, which keeps them off devices with a lower
// minor version.
constexpr d3d11_format format_table[] = {
    row("r8", DXGI_FORMAT_R8_UNORM, UN, 1, 8),
    row("rg8", DXGI_FORMAT_R8G8_UNORM, UN, 2, 8),
    emulated(row("rgb8", DXGI_FORMAT_R8G8B8A8_UNORM, UN, 3, 8), 8, 3, 1),
    row("rgba8", DXGI_FORMAT_R8G8B8A8_UNORM, UN, 4, 8),
    row("r16", DXGI_FORMAT_R16_UNORM, UN, 1, 16),
    row("rg16", DXGI_FORMAT_R16G16_UNORM, UN, 2, 16),
    emulated(row("rgb16", DXGI_FORMAT_R16G16B16A16_UNORM, UN, 3, 16), 16, 6, 2),
    row("rgba16", DXGI_FORMAT_R16G16B16A16_UNORM, UN, 4, 16),

    row("r8s", DXGI_FORMAT_R8_SNORM, SN, 1, 8),
    row("rg8s", DXGI_FORMAT_R8G8_SNORM, SN, 2, 8),
    row("rgba8s", DXGI_FORMAT_R8G8B8A8_SNORM, SN, 4, 8),
    row("r16s", DXGI_FORMAT_R16_SNORM, SN, 1, 16),
    row("rg16s", DXGI_FORMAT_R16G16_SNORM, SN, 2, 16),
    row("rgba16s", DXGI_FORMAT_R16G16B16A16_SNORM, SN, 4, 16),

    row("r16hf", DXGI_FORMAT_R16_FLOAT, FT, 1, 16),
    row("rg16hf", DXGI_FORMAT_R16G16_FLOAT, FT, 2, 16),
    emulated(row("rgb16hf", DXGI_FORMAT_R16G16B16A16_FLOAT, FT, 3, 16), 16, 6, 2),
    row("rgba16hf", DXGI_FORMAT_R16G16B16A16_FLOAT, FT, 4, 16),

    row("r32f", DXGI_FORMAT_R32_FLOAT, FT, 1, 32),
    row("rg32f", DXGI_FORMAT_R32G32_FLOAT, FT, 2, 32),
    row("rgb32f", DXGI_FORMAT_R32G32B32_FLOAT, FT, 3, 32),
    row("rgba32f", DXGI_FORMAT_R32G32B32A32_FLOAT, FT, 4, 32),

    // Half floats in GPU memory, 32-bit floats on the host.
    emulated(row("r16f", DXGI_FORMAT_R16_FLOAT, FT, 1, 16), 32, 4, 4),
    emulated(row("rg16f", DXGI_FORMAT_R16G16_FLOAT, FT, 2, 16), 32, 8, 4),
    emulated(row("rgb16f", DXGI_FORMAT_R16G16B16A16_FLOAT, FT, 3, 16), 32, 12, 4),
    emulated(row("rgba16f", DXGI_FORMAT_R16G16B16A16_FLOAT, FT, 4, 16), 32, 16, 4),

    row("r8u", DXGI_FORMAT_R8_UINT, UI, 1, 8),
    row("rg8u", DXGI_FORMAT_R8G8_UINT, UI, 2, 8),
    row("rgba8u", DXGI_FORMAT_R8G8B8A8_UINT, UI, 4, 8),
    row("r16u", DXGI_FORMAT_R16_UINT, UI, 1, 16),
    row("rg16u", DXGI_FORMAT_R16G16_UINT, UI, 2, 16),
    row("rgba16u", DXGI_FORMAT_R16G16B16A16_UINT, UI, 4, 16),
    row("r32u", DXGI_FORMAT_R32_UINT, UI, 1, 32),
    row("rg32u", DXGI_FORMAT_R32G32_UINT, UI, 2, 32),
    row("rgb32u", DXGI_FORMAT_R32G32B32_UINT, UI, 3, 32),
    row("rgba32u", DXGI_FORMAT_R32G32B32A32_UINT, UI, 4, 32),

    row("r8i", DXGI_FORMAT_R8_SINT, SI, 1, 8),
    row("rg8i", DXGI_FORMAT_R8G8_SINT, SI, 2, 8),
    row("rgba8i", DXGI_FORMAT_R8G8B8A8_SINT, SI, 4, 8),
    row("r16i", DXGI_FORMAT_R16_SINT, SI, 1, 16),
    row("rg16i", DXGI_FORMAT_R16G16_SINT, SI, 2, 16),
    row("rgba16i", DXGI_FORMAT_R16G16B16A16_SINT, SI, 4, 16),
    row("r32i", DXGI_FORMAT_R32_SINT, SI, 1, 32),
    row("rg32i", DXGI_FORMAT_R32G32_SINT, SI, 2, 32),
    row("rgb32i", DXGI_FORMAT_R32G32B32_SINT, SI, 3, 32),
    row("rgba32i", DXGI_FORMAT_R32G32B32A32_SINT, SI, 4, 32),

    row("rgb10a2", DXGI_FORMAT_R10G10B10A2_UNORM, UN, 4, { 10, 10, 10, 2 }),
    row("rgb10a2u", DXGI_FORMAT_R10G10B10A2_UINT, UI, 4, { 10, 10, 10, 2 }),
    row("bgra8", DXGI_FORMAT_B8G8R8A8_UNORM, UN, 4, { 8, 8, 8, 8 }, BGRA),
    sized(row("bgrx8", DXGI_FORMAT_B8G8R8X8_UNORM, UN, 3, { 8, 8, 8, 0 }, BGRA), 4),
    sized(row("rg11b10f", DXGI_FORMAT_R11G11B10_FLOAT, FT, 3, { 11, 11, 10, 0 }), 4),
    row("bgr565", DXGI_FORMAT_B5G6R5_UNORM, UN, 3, { 5, 6, 5, 0 }, BGRA, 1),
    row("bgr5a1", DXGI_FORMAT_B5G5R5A1_UNORM, UN, 4, { 5, 5, 5, 1 }, BGRA, 1),
    row("bgra4", DXGI_FORMAT_B4G4R4A4_UNORM, UN, 4, { 4, 4, 4, 4 }, BGRA, 1),
};

static_assert(std::size(format_table) == 54, "54 rows");

constexpr bool table_is_consistent()
{
    for (const d3d11_format &r : format_table) {
        const qv_fmt_t &t = r.tmpl;
        // The size must be a multiple of the alignment so that consecutive texels stay aligned:
        // rgb16 has 6 bytes with alignment 2.
        if (!t.internal_size || !t.texel_size || t.texel_size % t.texel_align)
            return false;
        // Only emulated rows may differ in size between host and GPU. Without its sized wrapper,
        // bgrx8 would fail here with 3 against 4.
        if (!t.emulated && t.texel_size != t.internal_size)
            return false;
    }
    return true;
}
static_assert(table_is_consistent(), "every row has a GPU size and a consistent host layout");

// True only when all the requested bits are set, so a combined mask means "and". A plain non-zero
// test would grant capabilities on partial support.
bool has(UINT flags, UINT bits)
{
    return (flags & bits) == bits;
}

// The capabilities of a format from its support bits.
unsigned caps_from_support(UINT s, UINT s2)
{
    // s holds the general support bits and s2 the typed load and store bits of unordered access
    // views. When the second query failed s2 is 0, so the storage and read-write capabilities drop
    // out and the rest are unaffected.
    unsigned caps = 0;
    if (has(s, D3D11_FORMAT_SUPPORT_TEXTURE2D))
        caps |= QV_FMT_CAP_SAMPLEABLE;
    if (has(s, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_SHADER_LOAD |
                   D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW) &&
        has(s2, D3D11_FORMAT_SUPPORT2_UAV_TYPED_STORE))
        caps |= QV_FMT_CAP_STORABLE;
    if (has(s, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW) &&
        has(s2, D3D11_FORMAT_SUPPORT2_UAV_TYPED_LOAD))
        caps |= QV_FMT_CAP_READWRITE;
    // Being a 2D texture makes a format sampleable, but filtering needs the sample bit too;
    // integer formats typically offer only loads.
    if (has(s, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_SHADER_SAMPLE))
        caps |= QV_FMT_CAP_LINEAR;
    if (has(s, D3D11_FORMAT_SUPPORT_RENDER_TARGET))
        caps |= QV_FMT_CAP_RENDERABLE;
    if (has(s, D3D11_FORMAT_SUPPORT_RENDER_TARGET | D3D11_FORMAT_SUPPORT_BLENDABLE))
        caps |= QV_FMT_CAP_BLENDABLE;
    if (has(s, D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER))
        caps |= QV_FMT_CAP_VERTEX;
    // The texel buffer capabilities ask for the buffer bit instead of the 2D texture bit, so a
    // format can have one kind without the other.
    if (has(s, D3D11_FORMAT_SUPPORT_BUFFER | D3D11_FORMAT_SUPPORT_SHADER_LOAD))
        caps |= QV_FMT_CAP_TEXEL_UNIFORM;
    if (has(s, D3D11_FORMAT_SUPPORT_BUFFER | D3D11_FORMAT_SUPPORT_SHADER_LOAD |
                   D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW) &&
        has(s2, D3D11_FORMAT_SUPPORT2_UAV_TYPED_STORE))
        caps |= QV_FMT_CAP_TEXEL_STORAGE;
    if (has(s, D3D11_FORMAT_SUPPORT_CPU_LOCKABLE))
        caps |= QV_FMT_CAP_HOST_READABLE;
    return caps;
}

} // namespace

const d3d11_format *d3d11_format_table(int *count)
{
    *count = (int) std::size(format_table);
    // The caller gets a pointer to the constant table itself and must not free it.
    return format_table;
}

// Fills the GPU's format list from the table. It reads the device, feature level, minor version
// and shader capabilities, so these must be set beforehand.
void d3d11_setup_formats(qv_gpu_internal *gpu)
{
    qv_gpu_d3d11 *p = static_cast<qv_gpu_d3d11 *>(gpu);
    qv_array<qv_fmt> formats = {};

    for (const d3d11_format &r : format_table) {
        if (r.min_minor > (uint32_t) p->minor)
            continue;
        // Emulated layouts are transferred by compute shaders through texel
        // buffers: without compute every transfer of them would fail.
        if (r.tmpl.emulated && !p->glsl.compute)
            continue;
        UINT support = 0;
        // The call also fails for formats the device does not support at all, so a failure just
        // skips the row.
        if (FAILED(p->dev->CheckFormatSupport(r.dxgi_format, &support)))
            continue;
        D3D11_FEATURE_DATA_FORMAT_SUPPORT2 sup2 = {};
        sup2.InFormat = r.dxgi_format;
        // This query is optional: on failure the format is still registered, only without typed
        // load and store.
        if (FAILED(p->dev->CheckFeatureSupport(D3D11_FEATURE_FORMAT_SUPPORT2, &sup2,
                                               sizeof(sup2))))
            sup2.OutFormatSupport2 = 0;

        d3d11_fmt *entry = qv_znew<d3d11_fmt>(p);
        entry->row = &r;
        qv_fmt_t *fmt = &entry->fmt;
        *fmt = r.tmpl;
        // Rows with the same DXGI format get equal signatures, for example rgb8 and rgba8. The
        // inner cast to 32 bits prevents sign extension.
        fmt->signature = (uint64_t) (uint32_t) r.dxgi_format;
        // Clears the slots that the row helpers filled beyond the real components. For rgb8, slot
        // 3 goes from depth 8, host bits 8 and order 3 to zeros.
        for (int i = fmt->num_components; i < 4; i++) {
            fmt->component_depth[i] = 0;
            fmt->host_bits[i] = 0;
            fmt->sample_order[i] = 0;
        }

        unsigned caps = caps_from_support(support, sup2.OutFormatSupport2);
        // The device bits alone do not suffice: without compute shaders storable is withdrawn.
        // This must come before the next test, which withdraws read-write from whatever is not
        // storable.
        if (!p->glsl.compute)
            caps &= ~(unsigned) QV_FMT_CAP_STORABLE;
        if (!(caps & QV_FMT_CAP_STORABLE))
            caps &= ~(unsigned) QV_FMT_CAP_READWRITE;
        // Shader model 4.1 gathers only the red component; the shaders gather
        // any, which takes shader model 5 (11_0).
        if (p->fl >= D3D11_FL_11_0 && (caps & QV_FMT_CAP_SAMPLEABLE) &&
            has(support, D3D11_FORMAT_SUPPORT_SHADER_GATHER))
            fmt->gatherable = true;
        // From 11_0 on a blit target has to be storable; below that it has to be both sampleable
        // and renderable. This uses the caps as already reduced above, so an 11_0 device without
        // compute gets no blittable formats.
        const bool blittable = p->fl >= D3D11_FL_11_0
                                   ? (caps & QV_FMT_CAP_STORABLE) != 0
                                   : has(caps, QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_RENDERABLE);
        if (blittable)
            caps |= QV_FMT_CAP_BLITTABLE;

        fmt->caps = (qv_fmt_caps) caps;
        // Only vertex and texel buffer formats need a GLSL type name, and the assertion demands
        // that each of them has one.
        if (caps & (QV_FMT_CAP_VERTEX | QV_FMT_CAP_TEXEL_UNIFORM | QV_FMT_CAP_TEXEL_STORAGE)) {
            fmt->glsl_type = qv_var_glsl_type_name(qv_var_from_fmt(fmt, nullptr));
            assert(fmt->glsl_type);
        }
        if (caps & (QV_FMT_CAP_STORABLE | QV_FMT_CAP_TEXEL_STORAGE))
            fmt->glsl_format = qv_fmt_glsl_format(fmt, fmt->num_components);

        // Without any capability the format is of no use, so its entry is freed before anything
        // points to it.
        if (!caps) {
            qv_free(entry);
            continue;
        }
        // The list stores a pointer to the fmt member inside the entry, so the entry must live as
        // long as the list does.
        qv_array_append(p, formats, (qv_fmt) fmt);
    }

    // The GPU takes over the array's storage, so the local array is deliberately not freed here.
    p->formats = formats.elem;
    p->num_formats = formats.num;
}
