// Format finalisation: the total order of a GPU's formats, the invariants a
// backend's format list must meet, and the format table in the log.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <iterator>

#include "gpu.h"

// Ranks a GPU's formats, sorts its list by that rank, checks the list and prints it. The
// comparison is negative when `a` belongs first, and it moves on to the next criterion only on a
// tie; the sort turns that into a strict less-than and reorders the GPU's own array. The checks
// are asserts, so a build with NDEBUG runs none of them. Checking and logging only read the array,
// and the log shows the formats in whatever order the array has at that moment.
int qv_fmt_compare(qv_fmt a, qv_fmt b)
{
    // Opacity outweighs emulation, so an emulated format with a host layout still sorts before a
    // native opaque one.
    if (a->opaque != b->opaque)
        return a->opaque ? 1 : -1;
    if (a->emulated != b->emulated)
        return a->emulated ? 1 : -1;

    // More capability bits sort first. Equal counts fall back to the numeric value, just to keep
    // the order total: 0x7 (three bits) precedes 0x18 (two), and 0x3 precedes 0x5.
    const int bits_a = std::popcount((unsigned) a->caps);
    const int bits_b = std::popcount((unsigned) b->caps);
    if (bits_a != bits_b)
        return bits_a > bits_b ? -1 : 1;
    if (a->caps != b->caps)
        return (unsigned) a->caps < (unsigned) b->caps ? -1 : 1;

    // Component 0 is settled on depth, host bits and order before component 1 is looked at, so
    // depths {8, 8, 8, 8} precede {10, 10, 10, 2}. All four slots are compared, whatever
    // `num_components` says.
    for (int i = 0; i < 4; i++) {
        if (a->component_depth[i] != b->component_depth[i])
            return a->component_depth[i] < b->component_depth[i] ? -1 : 1;
        if (a->host_bits[i] != b->host_bits[i])
            return a->host_bits[i] < b->host_bits[i] ? -1 : 1;
        if (a->sample_order[i] != b->sample_order[i])
            return a->sample_order[i] < b->sample_order[i] ? -1 : 1;
    }

    // Last resort. With distinct names no two formats tie, so the result doesn't depend on
    // std::sort, which is not stable.
    return strcmp(a->name, b->name);
}

void qv_gpu_sort_formats(qv_gpu_internal *gpu)
{
    // Only the handles move: a `qv_fmt` held elsewhere still names the same format, but an index
    // into `formats` does not survive the sort.
    qv_fmt *formats = const_cast<qv_fmt *>(gpu->formats);
    std::sort(formats, formats + gpu->num_formats,
              [](qv_fmt a, qv_fmt b) { return qv_fmt_compare(a, b) < 0; });
}

// Each failure means the backend itself is broken.
void qv_gpu_verify_formats(qv_gpu gpu)
{
    assert(gpu->limits.max_tex_2d_dim);
    assert(gpu->limits.max_variable_comps || gpu->limits.max_ubo_size);

    for (int n = 0; n < gpu->num_formats; n++) {
        qv_fmt fmt = gpu->formats[n];
        assert(fmt->name);
        assert(fmt->type);
        assert(fmt->num_components >= 1 && fmt->num_components <= 4);
        assert(fmt->internal_size);
        // Both sides are booleans: a texel size must be present exactly when the format is not
        // opaque.
        assert(!fmt->opaque == !!fmt->texel_size);
        assert(!fmt->gatherable || (fmt->caps & QV_FMT_CAP_SAMPLEABLE));
        for (int i = 0; i < fmt->num_components; i++) {
            assert(fmt->component_depth[i]);
            assert(!fmt->opaque == !!fmt->host_bits[i]);
        }
        assert(fmt->num_planes >= 0 && fmt->num_planes <= 4);
        for (int i = 0; i < fmt->num_planes; i++)
            assert(fmt->planes[i].format);

        const qv_fmt_caps texel_caps = (qv_fmt_caps) (QV_FMT_CAP_VERTEX | QV_FMT_CAP_TEXEL_UNIFORM |
                                                      QV_FMT_CAP_TEXEL_STORAGE);
        // These capabilities read the format from a buffer, which takes a GLSL type and a known
        // memory layout.
        if (fmt->caps & texel_caps) {
            assert(fmt->glsl_type);
            assert(!fmt->opaque);
        }
        if (fmt->opaque) {
            assert(!fmt->texel_size && !fmt->texel_align);
            assert(!(fmt->caps & QV_FMT_CAP_HOST_READABLE));
        } else {
            assert(fmt->texel_size && fmt->texel_align);
            assert(fmt->texel_size % fmt->texel_align == 0);
            // Only an emulated format may occupy a different size on the GPU than in host memory.
            assert(fmt->internal_size == fmt->texel_size || fmt->emulated);
        }
        // Comparing with earlier entries only meets each pair once.
        for (int m = 0; m < n; m++)
            assert(strcmp(fmt->name, gpu->formats[m]->name) != 0);
        (void) texel_caps;
    }
}

void qv_gpu_log_formats(qv_gpu gpu)
{
    qv_log log = gpu->log;
    if (!qv_log_test(log, QV_LOG_DEBUG))
        return;

    QV_DEBUG(log, "GPU texture formats:");
    QV_DEBUG(log, "    %-20s %-6s %-4s %-4s %-12s %-3s %-13s %-13s %-10s %-10s %-6s", "NAME",
             "TYPE", "SIZE", "COMP", "CAPS", "EMU", "DEPTH", "HOST_BITS", "GLSL_TYPE", "GLSL_FMT",
             "FOURCC");

    // Array order is column order in the CAPS text. The eleven entries fill caps[0] to caps[10];
    // the last column is for gathering, which is a separate field and not a capability bit.
    static constexpr struct {
        qv_fmt_caps cap;
        char letter;
    } cap_letters[] = {
        { QV_FMT_CAP_SAMPLEABLE, 'S' },     { QV_FMT_CAP_STORABLE, 's' },
        { QV_FMT_CAP_LINEAR, 'L' },         { QV_FMT_CAP_RENDERABLE, 'R' },
        { QV_FMT_CAP_BLENDABLE, 'b' },      { QV_FMT_CAP_BLITTABLE, 'B' },
        { QV_FMT_CAP_VERTEX, 'V' },         { QV_FMT_CAP_TEXEL_UNIFORM, 'u' },
        { QV_FMT_CAP_TEXEL_STORAGE, 't' },  { QV_FMT_CAP_HOST_READABLE, 'H' },
        { QV_FMT_CAP_READWRITE, 'W' },
    };

    for (int n = 0; n < gpu->num_formats; n++) {
        qv_fmt fmt = gpu->formats[n];

        // Letter i names the channel that component i holds: a sample order of {2, 1, 0, 3} prints
        // as BGRA. Opaque formats keep four blanks.
        char comps[4] = { ' ', ' ', ' ', ' ' };
        if (!fmt->opaque) {
            for (int i = 0; i < fmt->num_components; i++)
                comps[i] = "RGBA"[fmt->sample_order[i] & 3];
        }

        char caps[12];
        for (size_t i = 0; i < std::size(cap_letters); i++)
            caps[i] = (fmt->caps & cap_letters[i].cap) ? cap_letters[i].letter : '-';
        caps[11] = fmt->gatherable ? 'G' : '-';

        // The first character sits in the lowest byte. The fifth, zeroed byte terminates the text,
        // and a format without a fourcc prints an empty one.
        char fcc[5] = {};
        if (fmt->fourcc) {
            for (int i = 0; i < 4; i++)
                fcc[i] = (char) ((fmt->fourcc >> (8 * i)) & 0xff);
        }

        QV_DEBUG(log,
                 "    %-20s %-6s %-4zu %c%c%c%c %c%c%c%c%c%c%c%c%c%c%c%c %-3s "
                 "{%-2d %-2d %-2d %-2d} {%-2d %-2d %-2d %-2d} %-10s %-10s %-6s",
                 fmt->name, qv_fmt_type_name(fmt->type), fmt->texel_size, comps[0], comps[1],
                 comps[2], comps[3], caps[0], caps[1], caps[2], caps[3], caps[4], caps[5], caps[6],
                 caps[7], caps[8], caps[9], caps[10], caps[11], fmt->emulated ? "y" : "n",
                 fmt->component_depth[0], fmt->component_depth[1], fmt->component_depth[2],
                 fmt->component_depth[3], fmt->host_bits[0], fmt->host_bits[1], fmt->host_bits[2],
                 fmt->host_bits[3], fmt->glsl_type ? fmt->glsl_type : "",
                 fmt->glsl_format ? fmt->glsl_format : "", fcc);

        for (int i = 0; i < fmt->num_modifiers; i++) {
            char buf[QV_MODIFIER_TEXT_SIZE];
            QV_TRACE(log, "        modifiers[%d]: %s", i, qv_print_modifier(buf, fmt->modifiers[i]));
        }
    }
}
