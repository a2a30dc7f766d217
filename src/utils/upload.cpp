// Plane upload: component layouts from sizes and shifts or bit masks, their
// widening to whole bytes, format finding, and texture (re)creation and upload.
#include <vorerovez/upload.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu.h"
#include "gpu/fallbacks.h"
#include "log.h"
#include "qv_alloc.h"

namespace {

// No texel of any format holds more bits than this; larger sizes or
// positions are caller errors (and would overflow the bit arithmetic).
constexpr int64_t max_layout_bits = 256;

// One component while its layout is sorted: `index` keeps the channel it had in the caller's
// arrays, which would otherwise be lost once the entries move.
struct comp_entry {
    int size, shift, index;
};

// Orders components by bit position, with absent ones (size 0) last whatever their shift. The
// index breaks ties, since qsort is not stable and equal entries could otherwise come out in
// either order.
int compare_comps(const void *pa, const void *pb)
{
    const comp_entry *a = static_cast<const comp_entry *>(pa);
    const comp_entry *b = static_cast<const comp_entry *>(pb);
    if (!a->size != !b->size)
        return a->size ? -1 : 1;
    if (a->shift != b->shift)
        return a->shift < b->shift ? -1 : 1;
    return a->index - b->index;
}

// Leaves the data without components: an invalid layout then finds no format
// (with an error logged by the call that has a GPU) instead of a wrong one.
void clear_comps(qv_plane_data *data)
{
    for (int i = 0; i < 4; i++) {
        data->component_size[i] = 0;
        data->component_pad[i] = 0;
        data->component_map[i] = 0;
    }
}

// Gives the highest present index plus one, not the number of present components: sizes {8, 0, 8,
// 0} give 3. Loops up to this count must therefore cope with a zero size in the middle.
int num_comps(const qv_plane_data *data)
{
    int n = 0;
    for (int i = 0; i < 4; i++) {
        if (data->component_size[i])
            n = i + 1;
    }
    return n;
}

// Component sizes and channels the renderer can trust: no negative sizes or
// paddings, and every present component carries a channel 0..3.
bool layout_valid(qv_log log, const qv_plane_data *data, int n)
{
    if (!n) {
        QV_ERR(log, "Plane data has no components (invalid component layout?)");
        return false;
    }
    for (int i = 0; i < n; i++) {
        const int size = data->component_size[i];
        const int pad = data->component_pad[i];
        const int map = data->component_map[i];
        if (size < 0 || pad < 0 || size > max_layout_bits || pad > max_layout_bits) {
            QV_ERR(log, "Plane data component %d has invalid size %d / padding %d!", i, size,
                   pad);
            return false;
        }
        if (size && (map < 0 || map > 3)) {
            QV_ERR(log, "Plane data component %d maps to invalid channel %d!", i, map);
            return false;
        }
    }
    return true;
}

// Matches the data's components against a format's host layout; fills `map`
// with the channel of each texture component on success.
bool match_layout(const qv_fmt_t *fmt, const qv_plane_data *data, int n, int map[4])
{
    // `k` walks the format's components and runs ahead of `j`, because padding uses up a component
    // of its own. Sizes {8, 8, 8} with pads {8, 0, 0} and channels {0, 1, 2} against host bits {8,
    // 8, 8, 8} give the map {-1, 0, 1, 2}. Skipped and trailing entries are not written, so the
    // caller must fill `map` with -1 beforehand.
    int k = 0;
    for (int j = 0; j < n; j++) {
        const int pad = data->component_pad[j];
        if (pad) {
            // The padding must occupy a whole format component.
            if (k >= 4 || pad != fmt->host_bits[k])
                return false;
            k++;
        }
        if (k >= 4)
            return false;
        // A component of size 0 fits a format component of any width and leaves it without a
        // channel.
        const int size = data->component_size[j];
        if (size && size != fmt->host_bits[k])
            return false;
        map[k] = size ? data->component_map[j] : -1;
        k++;
    }
    return true;
}

// Returns the first format in the GPU's list that fits, so the order of that list decides between
// equal candidates. `out_map` is reset to -1 before any check, which leaves no stale channels in
// it when null is returned.
const qv_fmt_t *pick_fmt(qv_gpu gpu, int out_map[4], const qv_plane_data *data)
{
    int map[4] = { -1, -1, -1, -1 };
    if (out_map)
        std::copy(map, map + 4, out_map);
    if (!gpu || !data)
        return nullptr;
    // Byte swapping runs through a storable buffer, so swapped data is refused up front on a GPU
    // that has none.
    if (data->swapped && !gpu->limits.max_ssbo_size)
        return nullptr;

    const int n = num_comps(data);
    if (!layout_valid(gpu->log, data, n))
        return nullptr;

    for (int i = 0; i < gpu->num_formats; i++) {
        const qv_fmt_t *fmt = gpu->formats[i];
        if (fmt->opaque || fmt->num_components < n || fmt->type != data->type)
            continue;
        // The texel size must equal the pixel stride exactly. This is also what accounts for
        // padding after the last component, which the component fields cannot express.
        if (fmt->texel_size != data->pixel_stride || !(fmt->caps & QV_FMT_CAP_SAMPLEABLE))
            continue;

        // Fresh for each format, since a failed match may already have written some entries.
        int cand[4] = { -1, -1, -1, -1 };
        if (!match_layout(fmt, data, n, cand))
            continue;

        // A row stride of 0 passes here; the upload then computes a tightly packed pitch itself.
        if (data->row_stride % fmt->texel_size) {
            QV_WARN(gpu->log,
                    "Rejecting texture format '%s' due to misalignment: Row stride %zu is not "
                    "a clean multiple of texel size %zu! This is likely an API usage bug.",
                    fmt->name, data->row_stride, fmt->texel_size);
            continue;
        }

        if (out_map)
            std::copy(cand, cand + 4, out_map);
        return fmt;
    }
    return nullptr;
}

// `components` becomes the highest mapped texture component plus one, so unmapped ones below it
// are counted: the map {-1, 0, 1, 2} gives 4.
void fill_plane(qv_plane *out_plane, qv_tex tex, const int map[4])
{
    if (!out_plane)
        return;
    out_plane->texture = tex;
    out_plane->components = 0;
    for (int i = 0; i < 4; i++) {
        out_plane->component_mapping[i] = map[i];
        if (map[i] >= 0)
            out_plane->components = i + 1;
    }
}

// Moves the data into a new storable buffer of `size` bytes (the transfer's
// `xfer_size` rounded up to whole words) with every word byte-swapped. Host
// pixels are read for exactly `xfer_size` bytes; the rounding is zeros.
qv_buf swap_to_buf(qv_gpu gpu, const qv_plane_data *data, size_t xfer_size, size_t size,
                   int wordsize)
{
    qv_buf_params bp = {};
    bp.size = size;
    bp.storable = true;
    bp.debug_tag = "../src/src/utils/upload:293";

    // Stays null unless the size was rounded up. Only then is a copy needed, because reading
    // `size` bytes straight from the host pixels would run past their end.
    void *padded = nullptr;
    if (data->pixels) {
        if (size == xfer_size) {
            bp.initial_data = data->pixels;
        } else {
            padded = qv_alloc(nullptr, size);
            memcpy(padded, data->pixels, xfer_size);
            memset(static_cast<uint8_t *>(padded) + xfer_size, 0, size - xfer_size);
            bp.initial_data = padded;
        }
    }

    qv_buf tmp = qv_buf_create(gpu, &bp);
    qv_free(padded);
    if (!tmp) {
        QV_ERR(gpu->log, "Failed creating endian swapping buffer!");
        return nullptr;
    }

    qv_buf_copy_swap_params sp = {};
    sp.dst = tmp;
    sp.size = size;
    sp.wordsize = wordsize;
    // Host pixels already sit in `tmp` from its creation, so the swap works in place with the same
    // buffer as source and destination.
    if (data->pixels) {
        sp.src = tmp;
    } else {
        qv_buf src = data->buf;
        // Cannot wrap around: the caller has checked that the offset lies inside the buffer and
        // that at least `xfer_size` bytes follow it.
        const size_t avail = src->params.size - data->buf_offset;
        // The source buffer is read directly only if it is storable, its offset is a multiple of 4
        // and it holds the rounded size. With 6 bytes to transfer and just 6 available, `size` is
        // 8, so the data takes the copy below, which is cut to those 6 bytes.
        if (src->params.storable && data->buf_offset % 4 == 0 && avail >= size) {
            sp.src = src;
            sp.src_offset = data->buf_offset;
        } else {
            QV_TRACE(gpu->log, "Double-slow path! qv_buf_copy -> qv_buf_copy_swap...");
            qv_buf_copy(gpu, tmp, 0, src, data->buf_offset, std::min(size, avail));
            sp.src = tmp;
        }
    }

    if (!qv_buf_copy_swap(gpu, &sp)) {
        QV_ERR(gpu->log, "Failed swapping endianness!");
        qv_buf_destroy(gpu, &tmp);
        return nullptr;
    }
    // The caller owns the buffer and destroys it after the upload.
    return tmp;
}

} // namespace

// Sorts the components by position and turns absolute shifts into the padding before each one.
// Sizes {5, 6, 5, 0} at shifts {11, 5, 0, 0} become sizes {5, 6, 5, 0}, pads {0, 0, 0, 0} and map
// {2, 1, 0, 0}. Bad input clears all components, and no other field of `data` is touched.
void qv_plane_data_from_comps(qv_plane_data *data, const int size[4], const int shift[4])
{
    if (!data)
        return;
    if (!size || !shift) {
        clear_comps(data);
        return;
    }

    comp_entry comps[4];
    for (int i = 0; i < 4; i++) {
        comps[i] = { size[i], shift[i], i };
        // The sum is taken in 64 bits so that two large ints cannot overflow before the
        // comparison. Absent components are checked too, so a negative shift is refused even with
        // size 0.
        if (size[i] < 0 || shift[i] < 0 || (int64_t) size[i] + shift[i] > max_layout_bits) {
            clear_comps(data);
            return;
        }
    }
    qsort(comps, 4, sizeof(comps[0]), compare_comps);

    // The first bit after the previous component. A 10-bit component at shift 6 gets padding 6 and
    // moves this to 16.
    int offset = 0;
    for (int i = 0; i < 4; i++) {
        const comp_entry &c = comps[i];
        if (!c.size) {
            data->component_size[i] = 0;
            data->component_pad[i] = 0;
            data->component_map[i] = 0;
            continue;
        }
        if (c.shift < offset) {
            // Overlaps the component before it.
            clear_comps(data);
            return;
        }
        data->component_size[i] = c.size;
        data->component_pad[i] = c.shift - offset;
        data->component_map[i] = c.index;
        offset = c.shift + c.size;
    }
}

// Derives size and shift from each mask and leaves ordering and overlap checks to
// qv_plane_data_from_comps. The mask 0xF800 gives size 5 and shift 11; an empty mask gives an
// absent component.
void qv_plane_data_from_mask(qv_plane_data *data, const uint64_t mask[4])
{
    if (!data)
        return;
    if (!mask) {
        clear_comps(data);
        return;
    }

    int size[4], shift[4];
    for (int i = 0; i < 4; i++) {
        const uint64_t m = mask[i];
        size[i] = __builtin_popcountll(m);
        // The count of trailing zeros is undefined for 0, hence the test.
        shift[i] = m ? __builtin_ctzll(m) : 0;
        // Rebuilds the mask that one unbroken run would have. The mask 0x5 has two bits from shift
        // 0, so its run is 0x3 and it is refused. A full mask is handled apart because shifting a
        // 64-bit value by 64 is undefined.
        const uint64_t run = size[i] == 64 ? ~UINT64_C(0)
                                           : ((UINT64_C(1) << size[i]) - 1) << shift[i];
        if (m != run) {
            // Not one contiguous run of bits.
            clear_comps(data);
            return;
        }
    }
    qv_plane_data_from_comps(data, size, shift);
}

// Widens colour components towards byte boundaries by taking in neighbouring padding, and reports
// where the real bits lie. One 10-bit component after 6 bits of padding becomes 16 bits with depth
// 10 and shift 6. The work is done on copies, so on failure `data` is unchanged and `out` is
// zeroed.
bool qv_plane_data_align(qv_plane_data *data, qv_bit_encoding *out)
{
    if (out)
        *out = {};
    if (!data)
        return false;

    const int n = num_comps(data);
    if (!n)
        return false;
    for (int i = 0; i < n; i++) {
        if (data->component_size[i] < 0 || data->component_size[i] > max_layout_bits ||
            data->component_pad[i] < 0 || data->component_pad[i] > max_layout_bits)
            return false;
    }

    int sizes[4], pads[4];
    std::copy(data->component_size, data->component_size + 4, sizes);
    std::copy(data->component_pad, data->component_pad + 4, pads);

    int64_t p = 0;
    bool first = true;
    qv_bit_encoding bits = {};
    for (int i = 0; i < n; i++) {
        const int s = data->component_size[i];
        if (!s || data->component_map[i] == 3)
            continue; // alpha keeps its size and padding

        const int q = pads[i];
        // Padding bits between the last byte boundary and the component, limited to the padding
        // there is. They join the component at its low end and become its bit shift.
        const int shift = (int) std::min<int64_t>((p + q) % 8, q);
        const int64_t end = p + q + s;
        // Bits missing up to the next byte boundary, or 0 if the component already ends on one.
        // Before another component, only that one's padding may be taken; after the last, the
        // pixel stride check below sets the limit.
        int absorbed = (int) ((8 - end % 8) % 8);
        if (i + 1 < n)
            absorbed = std::min(absorbed, pads[i + 1]);
        const int widened = shift + s + absorbed;

        // A single encoding has to describe every colour component, so the first sets it and the
        // others must agree. Sizes 5, 6, 5 without padding fail at the second component.
        if (first) {
            bits = { widened, s, shift };
            first = false;
        } else if (s != bits.color_depth || shift != bits.bit_shift ||
                   widened != bits.sample_depth) {
            return false;
        }

        sizes[i] = widened;
        pads[i] -= shift;
        if (i + 1 < n)
            pads[i + 1] -= absorbed;
        p = end + absorbed;
    }

    // Bits absorbed after the last component must still belong to the pixel: a 10-bit component
    // widened to 16 needs a stride of at least 2. A stride of 0 counts as not set and skips the
    // test.
    if (data->pixel_stride && (int64_t) data->pixel_stride < p / 8)
        return false;

    std::copy(sizes, sizes + 4, data->component_size);
    std::copy(pads, pads + 4, data->component_pad);
    if (out)
        *out = bits;
    return true;
}

// On failure the result is null and the caller's map, if given, holds -1 throughout.
qv_fmt qv_plane_find_fmt(qv_gpu gpu, int out_map[4], const qv_plane_data *data)
{
    int map[4];
    return pick_fmt(gpu, out_map ? out_map : map, data);
}

// Picks a format, recreates the texture to suit, describes it in `out_plane`, then transfers the
// data, through a temporary buffer if its bytes are swapped. A failure after the texture step
// leaves `*tex` and `out_plane` already updated.
bool qv_upload_plane(qv_gpu gpu, qv_plane *out_plane, qv_tex *tex, const qv_plane_data *data)
{
    if (!gpu)
        return false;
    if (!tex || !data) {
        QV_ERR(gpu->log, "qv_upload_plane needs a texture handle and plane data!");
        return false;
    }
    // True both when the two sources are missing and when both are given.
    if (!data->pixels == !data->buf) {
        QV_ERR(gpu->log, "Plane data needs exactly one source: host pixels or a buffer!");
        return false;
    }

    int map[4];
    const qv_fmt_t *fmt = pick_fmt(gpu, map, data);
    if (!fmt) {
        QV_ERR(gpu->log, "Failed picking any compatible texture format for a plane!");
        return false;
    }

    qv_tex_params tp = {};
    tp.w = data->width;
    tp.h = data->height;
    tp.format = fmt;
    tp.sampleable = true;
    tp.host_writable = true;
    tp.blit_src = fmt->caps & QV_FMT_CAP_BLITTABLE;
    tp.debug_tag = "../src/src/utils/upload:252";
    if (!qv_tex_recreate(gpu, tex, &tp)) {
        QV_ERR(gpu->log, "Failed initializing plane texture!");
        return false;
    }
    // Has to follow the recreation, which may have put a different texture in `*tex`.
    fill_plane(out_plane, *tex, map);

    qv_tex_transfer_params xfer = {};
    xfer.tex = *tex;
    // A texture without a height is one-dimensional, yet its transfer region still needs to be one
    // row high.
    xfer.rc = { 0, 0, 0, data->width, (*tex)->params.h ? data->height : 1, 1 };
    // The multiplication saturates, so an extreme width cannot wrap round to a small pitch.
    xfer.row_pitch = data->row_stride ? data->row_stride
                                      : qv_mul_sat((size_t) data->width, fmt->texel_size);
    xfer.callback = data->callback;
    xfer.priv = data->priv;
    if (data->buf) {
        xfer.buf = data->buf;
        xfer.buf_offset = data->buf_offset;
    } else {
        xfer.ptr = const_cast<void *>(data->pixels);
    }

    qv_buf swapped = nullptr;
    if (data->swapped) {
        const size_t xfer_size = qv_tex_transfer_size(&xfer);
        // The upper limit keeps the rounding to whole words below from overflowing.
        if (!xfer_size || xfer_size > SIZE_MAX - 3) {
            QV_ERR(gpu->log, "Plane transfer of %zu bytes cannot be byte-swapped!", xfer_size);
            return false;
        }
        // The offset is tested first, so the subtraction after it cannot wrap below zero.
        if (data->buf && (data->buf_offset > data->buf->params.size ||
                          data->buf->params.size - data->buf_offset < xfer_size)) {
            QV_ERR(gpu->log,
                   "Plane data needs %zu bytes from offset %zu, but its buffer holds %zu!",
                   xfer_size, data->buf_offset, data->buf->params.size);
            return false;
        }
        // Rounds up to a multiple of 4: 6 bytes become 8.
        const size_t size = (xfer_size + 3) & ~(size_t) 3;
        // Bytes per component, the unit whose bytes are reversed: an 8-byte texel with 4
        // components gives 2.
        const int wordsize = (int) (fmt->texel_size / fmt->num_components);
        swapped = swap_to_buf(gpu, data, xfer_size, size, wordsize);
        if (!swapped)
            return false;
        // The transfer now reads the swapped copy from its start. The host pointer is cleared so
        // that the buffer is the only source.
        xfer.buf = swapped;
        xfer.buf_offset = 0;
        xfer.ptr = nullptr;
    }

    const bool ok = qv_tex_upload(gpu, &xfer);
    qv_buf_destroy(gpu, &swapped);
    return ok;
}

// Prepares a texture to be drawn into rather than filled from the host: no pixels or buffer are
// read, only the layout, size and strides used to find the format.
bool qv_recreate_plane(qv_gpu gpu, qv_plane *out_plane, qv_tex *tex, const qv_plane_data *data)
{
    if (!gpu)
        return false;
    if (!tex || !data) {
        QV_ERR(gpu->log, "qv_recreate_plane needs a texture handle and plane data!");
        return false;
    }
    // Swapping happens on the way into a transfer, and there is none here.
    if (data->swapped) {
        QV_ERR(gpu->log, "Cannot call qv_recreate_plane on non-native endian plane data, this "
                         "is only supported for `qv_upload_plane`!");
        return false;
    }

    int map[4];
    const qv_fmt_t *fmt = pick_fmt(gpu, map, data);
    if (!fmt) {
        QV_ERR(gpu->log, "Failed picking any compatible texture format for a plane!");
        return false;
    }

    qv_tex_params tp = {};
    tp.w = data->width;
    tp.h = data->height;
    tp.format = fmt;
    // Requested whatever the format offers, while the usages below are only asked for when its
    // capabilities include them.
    tp.renderable = true;
    tp.storable = fmt->caps & QV_FMT_CAP_STORABLE;
    tp.blit_dst = fmt->caps & QV_FMT_CAP_BLITTABLE;
    tp.host_readable = fmt->caps & QV_FMT_CAP_HOST_READABLE;
    tp.debug_tag = "../src/src/utils/upload:364";
    if (!qv_tex_recreate(gpu, tex, &tp)) {
        QV_ERR(gpu->log, "Failed initializing plane texture!");
        return false;
    }
    fill_plane(out_plane, *tex, map);
    return true;
}
