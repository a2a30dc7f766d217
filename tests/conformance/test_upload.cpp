// Plane uploads on every GPU: byte-swapped 16- and 32-bit data from host
// memory and from buffers (directly, and by the copy-then-swap path for
// unaligned or non-storage buffers), with padded row strides. The texture is
// read back and compared with a byte-order reversal of the same data done
// here on the CPU.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/gpu.h>
#include <vorerovez/upload.h>

#include "conformance/gpu_suite.h"

namespace {

class Upload : public GpuTest {
protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        if (!gpu)
            return;
        // Keep every message of the GPU's own log (the path taken is logged at
        // trace level; a factory may give the GPU a log other than `log`) and
        // still hand what the previous receiver wanted on to it, so its
        // printing and counting of driver messages go on.
        qv_log_params params = {};
        params.log_cb = capture;
        params.log_priv = this;
        params.log_level = QV_LOG_TRACE;
        hooked = gpu->log;
        prev = qv_log_update(hooked, &params);
    }

    void TearDown() override
    {
        if (gpu) {
            for (qv_tex &t : texs)
                qv_tex_destroy(gpu, &t);
            for (qv_buf &b : bufs)
                qv_buf_destroy(gpu, &b);
        }
        if (hooked)
            qv_log_update(hooked, &prev);
        GpuTest::TearDown();
    }

    static void capture(void *priv, int level, const char *msg)
    {
        Upload *self = static_cast<Upload *>(priv);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->lines.emplace_back(level, msg);
        if (self->prev.log_cb && level <= self->prev.log_level)
            self->prev.log_cb(self->prev.log_priv, level, msg);
    }

    int count(const std::string &msg, int max_level = QV_LOG_TRACE)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto &[level, text] : lines)
            n += text == msg && level <= max_level;
        return n;
    }

    int errors()
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto &line : lines)
            n += line.first <= QV_LOG_ERROR;
        return n;
    }

    qv_buf buffer(const std::vector<uint8_t> &bytes, bool storable)
    {
        qv_buf_params bp = {};
        bp.size = bytes.size();
        bp.storable = storable;
        bp.initial_data = bytes.data();
        bp.debug_tag = "upload test source";
        qv_buf buf = qv_buf_create(gpu, &bp);
        if (buf)
            bufs.push_back(buf);
        return buf;
    }

    // The texture's texels, copied by a blit into a host-readable twin.
    std::vector<uint8_t> read_back(qv_tex tex)
    {
        qv_tex_params tp = {};
        tp.w = tex->params.w;
        tp.h = tex->params.h;
        tp.format = tex->params.format;
        tp.blit_dst = true;
        tp.host_readable = true;
        tp.debug_tag = "upload test read-back";
        qv_tex copy = qv_tex_create(gpu, &tp);
        if (!copy) {
            ADD_FAILURE() << "no read-back texture";
            return {};
        }
        texs.push_back(copy);
        qv_tex_blit_params bp = {};
        bp.src = tex;
        bp.dst = copy;
        qv_tex_blit(gpu, &bp);

        const size_t n = (size_t) tp.w * tp.h * tp.format->texel_size;
        std::vector<uint8_t> out(n, 0xEE);
        qv_tex_transfer_params xp = {};
        xp.tex = copy;
        xp.ptr = out.data();
        EXPECT_TRUE(qv_tex_download(gpu, &xp));
        return out;
    }

    qv_log hooked = nullptr; // the GPU's log, while it reports here
    qv_log_params prev = {}; // its receiver before
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    std::vector<qv_tex> texs;
    std::vector<qv_buf> bufs;
};

// Rows of `stride` bytes, `row` of them data; what the texture must hold:
// each row's words in the other byte order (or as they are).
std::vector<uint8_t> expected_texels(const uint8_t *src, size_t row, size_t stride, int h,
                                     int wordsize)
{
    std::vector<uint8_t> out;
    for (int y = 0; y < h; y++) {
        const uint8_t *line = src + (size_t) y * stride;
        for (size_t x = 0; x < row; x += (size_t) wordsize) {
            for (int b = wordsize - 1; b >= 0; b--)
                out.push_back(line[x + (size_t) b]);
        }
    }
    return out;
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t s = 0x12345u;
    for (uint8_t &b : v) {
        s = s * 1103515245u + 12345u;
        b = (uint8_t) (s >> 16);
    }
    return v;
}

// One layout of each word size: a single 16-bit channel, four 16-bit
// channels and a 32-bit float channel.
struct swap_layout {
    const char *what;
    qv_fmt_type type;
    uint64_t mask[4];
    size_t texel;
    int wordsize;
    int components;
};

const swap_layout layouts[] = {
    { "R16", QV_FMT_UNORM, { 0xFFFF, 0, 0, 0 }, 2, 2, 1 },
    { "RGBA16", QV_FMT_UNORM,
      { 0xFFFF, 0xFFFF0000, 0xFFFF00000000, 0xFFFF000000000000 }, 8, 2, 4 },
    { "R32F", QV_FMT_FLOAT, { 0xFFFFFFFF, 0, 0, 0 }, 4, 4, 1 },
};

qv_plane_data plane_data(const swap_layout &l, int w, int h, size_t stride)
{
    qv_plane_data d = {};
    d.type = l.type;
    d.width = w;
    d.height = h;
    d.pixel_stride = l.texel;
    d.row_stride = stride;
    qv_plane_data_from_mask(&d, l.mask);
    return d;
}

void count_call(void *priv)
{
    ++*static_cast<int *>(priv);
}

// Host pixels of exactly the transfer's size (no byte past the last row),
// with tight and padded row strides, byte-swapped on the GPU.
TEST_P(Upload, SwappedHostDataMatchesACpuByteSwap)
{
    if (!gpu->limits.max_ssbo_size)
        GTEST_SKIP() << "byte-swapped uploads need storage buffers";
    struct size_case {
        int w, h;
        size_t extra; // bytes of row padding (a multiple of the texel size)
    } sizes[] = { { 7, 5, 0 }, { 7, 5, 1 }, { 3, 1, 0 }, { 33, 9, 3 }, { 64, 4, 0 } };

    for (const swap_layout &l : layouts) {
        for (const size_case &s : sizes) {
            SCOPED_TRACE(testing::Message() << l.what << " " << s.w << "x" << s.h << " +"
                                            << s.extra);
            const size_t row = (size_t) s.w * l.texel;
            const size_t stride = row + s.extra * l.texel;
            const size_t xfer = (size_t) (s.h - 1) * stride + row;
            const std::vector<uint8_t> src = pattern(xfer);
            std::unique_ptr<uint8_t[]> px(new uint8_t[xfer]);
            memcpy(px.get(), src.data(), xfer);

            qv_plane_data d = plane_data(l, s.w, s.h, s.extra ? stride : 0);
            d.swapped = true;
            d.pixels = px.get();
            int called = 0;
            if (gpu->limits.callbacks) {
                d.callback = count_call;
                d.priv = &called;
            }
            qv_tex tex = nullptr;
            qv_plane plane = {};
            ASSERT_TRUE(qv_upload_plane(gpu, &plane, &tex, &d));
            texs.push_back(tex);
            EXPECT_EQ(plane.texture, tex);
            EXPECT_EQ(plane.components, l.components);
            EXPECT_EQ(read_back(tex), expected_texels(src.data(), row, stride, s.h, l.wordsize));
            qv_gpu_finish(gpu);
            if (gpu->limits.callbacks) {
                EXPECT_EQ(called, 1);
            }
        }
    }
    EXPECT_EQ(errors(), 0);
}

// Buffer sources: storable at an aligned offset (swapped straight out of the
// buffer), and the copy-then-swap path for an unaligned offset, a buffer
// without storage use and one that ends right after the transfer.
TEST_P(Upload, SwappedBufferDataMatchesACpuByteSwap)
{
    if (!gpu->limits.max_ssbo_size || !gpu->limits.buf_transfer)
        GTEST_SKIP() << "byte-swapped uploads from buffers need storage buffers";
    const std::string slow = "Double-slow path! qv_buf_copy -> qv_buf_copy_swap...";
    struct buf_case {
        const char *what;
        size_t offset;
        bool storable;
        bool tight_end; // the buffer ends with the transfer's last byte
        bool direct;
    } cases[] = {
        { "storable, aligned", 8, true, false, true },
        { "storable, at 0", 0, true, false, true },
        { "unaligned offset", 6, true, false, false },
        { "odd offset", 3, true, false, false },
        { "not storable", 8, false, false, false },
        { "ends with the transfer", 4, true, true, false },
    };
    const int w = 7, h = 3;
    for (const swap_layout &l : layouts) {
        for (const buf_case &c : cases) {
            SCOPED_TRACE(testing::Message() << l.what << ", " << c.what);
            const size_t row = (size_t) w * l.texel;
            const size_t stride = row + l.texel; // one texel of padding: odd rows
            const size_t xfer = (size_t) (h - 1) * stride + row;
            if (c.tight_end && xfer % 4 == 0)
                continue; // the rounding would fit; nothing to prove
            const std::vector<uint8_t> bytes = pattern(c.offset + xfer + (c.tight_end ? 0 : 16));
            qv_buf buf = buffer(bytes, c.storable);
            ASSERT_TRUE(buf);

            qv_plane_data d = plane_data(l, w, h, stride);
            d.swapped = true;
            d.buf = buf;
            d.buf_offset = c.offset;
            const int slow_before = count(slow);
            qv_tex tex = nullptr;
            ASSERT_TRUE(qv_upload_plane(gpu, nullptr, &tex, &d));
            texs.push_back(tex);
            EXPECT_EQ(count(slow) - slow_before, c.direct ? 0 : 1);
            EXPECT_EQ(read_back(tex),
                      expected_texels(bytes.data() + c.offset, row, stride, h, l.wordsize));
        }
    }
    EXPECT_EQ(errors(), 0);
}

// Native byte order through the same routes: the bytes arrive as they are.
TEST_P(Upload, NativeDataWithPaddedRowsArrivesExactly)
{
    const int w = 9, h = 4;
    for (const swap_layout &l : layouts) {
        for (bool from_buf : { false, true }) {
            if (from_buf && (!gpu->limits.max_buf_size || !gpu->limits.buf_transfer))
                continue; // no buffers to upload from
            SCOPED_TRACE(testing::Message() << l.what << (from_buf ? " from a buffer" : ""));
            const size_t row = (size_t) w * l.texel;
            const size_t stride = row + 3 * l.texel;
            const size_t xfer = (size_t) (h - 1) * stride + row;
            const std::vector<uint8_t> bytes = pattern(xfer + 8);
            qv_plane_data d = plane_data(l, w, h, stride);
            if (from_buf) {
                d.buf = buffer(bytes, false);
                ASSERT_TRUE(d.buf);
                d.buf_offset = 8; // a multiple of every texel size here
            } else {
                d.pixels = bytes.data();
            }
            qv_tex tex = nullptr;
            ASSERT_TRUE(qv_upload_plane(gpu, nullptr, &tex, &d));
            texs.push_back(tex);
            if (tex->params.format->component_depth[0] < 8 * l.wordsize)
                continue; // stored with less precision (half floats): not exact
            EXPECT_EQ(read_back(tex),
                      expected_texels(bytes.data() + d.buf_offset, row, stride, h, 1));
        }
    }
    EXPECT_EQ(errors(), 0);
}

QV_GPU_SUITE(Upload);

} // namespace
