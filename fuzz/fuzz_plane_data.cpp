// Feeds arbitrary plane layouts to the plane-data helpers: bit masks and
// component sizes and shifts, alignment, the format search and, for layouts
// that find a format, a host-memory upload of exactly the bytes the layout
// describes, on a dummy GPU.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vorerovez/dummy.h>
#include <vorerovez/log.h>
#include <vorerovez/upload.h>

namespace {

void discard(void *, int, const char *) {}

template <typename T> T take(const uint8_t *&data, size_t &size)
{
    T out;
    memset(&out, 0, sizeof(out));
    const size_t n = size < sizeof(out) ? size : sizeof(out);
    memcpy(&out, data, n);
    data += n;
    size -= n;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qv_log log = [] {
        qv_log_params lp = {};
        lp.log_cb = discard;
        lp.log_level = QV_LOG_TRACE;
        return qv_log_create(&lp);
    }();
    static qv_gpu gpu = qv_gpu_dummy_create(log, nullptr);

    const uint8_t mode = take<uint8_t>(data, size);
    qv_plane_data pd = {};
    pd.type = (qv_fmt_type) (take<uint8_t>(data, size) % 6);
    if (mode & 1) {
        uint64_t mask[4];
        for (uint64_t &m : mask)
            m = take<uint64_t>(data, size);
        qv_plane_data_from_mask(&pd, mask);
    } else {
        int sizes[4], shifts[4];
        for (int i = 0; i < 4; i++) {
            sizes[i] = take<int8_t>(data, size);
            shifts[i] = take<int8_t>(data, size);
        }
        qv_plane_data_from_comps(&pd, sizes, shifts);
    }
    pd.pixel_stride = take<uint8_t>(data, size) % 17;
    pd.width = 1 + take<uint8_t>(data, size) % 16;
    pd.height = 1 + take<uint8_t>(data, size) % 8;
    pd.row_stride = (mode & 2) ? take<uint8_t>(data, size) : 0;
    pd.swapped = mode & 4;

    qv_bit_encoding bits;
    if (mode & 8)
        qv_plane_data_align(&pd, &bits);

    int map[4];
    qv_fmt fmt = qv_plane_find_fmt(gpu, map, &pd);
    if (fmt && fmt->texel_size) {
        // Exactly the bytes the layout describes, so that any read past them
        // is caught.
        const size_t row = pd.row_stride ? pd.row_stride : (size_t) pd.width * fmt->texel_size;
        const size_t total = row * (size_t) (pd.height - 1) + (size_t) pd.width * fmt->texel_size;
        uint8_t *pixels = static_cast<uint8_t *>(malloc(total));
        memset(pixels, 0x5A, total);
        pd.pixels = pixels;
        qv_tex tex = nullptr;
        qv_plane plane = {};
        qv_upload_plane(gpu, &plane, &tex, &pd);
        qv_tex_destroy(gpu, &tex);
        free(pixels);
    }
    return 0;
}
