// Transfers staged through buffers: byte-exact round trips on the dummy GPU,
// the choice between importing host memory and copying, blocking and
// asynchronous downloads on the late-completing test backend.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/dummy.h>

#include "support/fallback_gpu.h"
#include "gpu.h"
#include "gpu/fallbacks.h"

namespace {

// Bytes that differ from texel to texel and from box to gap.
std::vector<uint8_t> pattern(size_t size, unsigned seed)
{
    // Since 31 is odd, 256 consecutive bytes take 256 different values. Adding i >> 8 shifts the
    // next block by one, so a copy that is off by exactly 256 bytes is noticed too: with seed 1,
    // byte 0 is 7 and byte 256 is 8.
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; i++)
        v[i] = (uint8_t) (i * 31 + seed * 7 + (i >> 8));
    return v;
}

// Offset of byte `c` of texel (x, y, z) of the box in host memory.
size_t host_offset(const qv_tex_transfer_params &p, size_t texel_size, int x, int y, int z, size_t c)
{
    // Offsets count from the corner of the box, not of the texture. With the box at (2,3), a row
    // pitch of 40 and 4-byte texels, byte 1 of texel (4,5) lies at 2 * 40 + 2 * 4 + 1 = 89. The
    // pitches must already be resolved, as a 0 would lay all rows on top of each other.
    return (size_t) (z - p.rc.z0) * p.depth_pitch + (size_t) (y - p.rc.y0) * p.row_pitch +
           (size_t) (x - p.rc.x0) * texel_size + c;
}

bool in_box(const qv_rect3d &rc, int x, int y, int z)
{
    // End coordinates are exclusive, so { 7, 7, 0, 8, 8, 1 } holds exactly one texel.
    return x >= rc.x0 && x < rc.x1 && y >= rc.y0 && y < rc.y1 && z >= rc.z0 && z < rc.z1;
}

struct round_trip_case {
    const char *name;
    const char *format;
    int w, h, d;
    qv_rect3d rc;       // all zero: the whole texture
    size_t row_pitch;   // 0: tight
    size_t depth_pitch; // 0: tight
};

TEST(StagedTransfer, DummyRoundTripsAreByteExact)
{
    // In the 3-D case a row of three 4-byte texels takes 12 of 14 bytes, and 14 is not a multiple
    // of the texel size; two rows take 28 of a plane's 56 bytes. Both kinds of gap therefore occur
    // at once.
    const round_trip_case cases[] = {
        { "whole 2-D, tight", "rgba8", 17, 9, 0, {}, 0, 0 },
        { "box at (2,3) with padded rows", "rgba8", 16, 12, 0, { 2, 3, 0, 9, 7, 1 }, 40, 0 },
        { "3-D box with padded rows and planes", "rg16", 5, 4, 3, { 1, 1, 1, 4, 3, 3 }, 14, 56 },
        { "1-D span", "rgb8", 33, 0, 0, { 5, 0, 0, 20, 1, 1 }, 0, 0 },
        { "single texel", "r32f", 8, 8, 0, { 7, 7, 0, 8, 8, 1 }, 0, 0 },
    };

    log_capture log(QV_LOG_WARN);
    qv_gpu gpu = staged_dummy_gpu(log.log());
    ASSERT_TRUE(gpu);

    for (const round_trip_case &c : cases) {
        SCOPED_TRACE(c.name);
        qv_tex_params tp = {};
        tp.w = c.w;
        tp.h = c.h;
        tp.d = c.d;
        tp.format = qv_find_named_fmt(gpu, c.format);
        ASSERT_TRUE(tp.format);
        tp.host_writable = tp.host_readable = true;
        qv_tex tex = qv_tex_create(gpu, &tp);
        ASSERT_TRUE(tex);
        const size_t ts = tp.format->texel_size;

        // The request as the front end completes it, for the reference.
        qv_tex_transfer_params p = {};
        p.tex = tex;
        p.rc = c.rc.x1 ? c.rc : qv_rect3d{ 0, 0, 0, c.w, std::max(c.h, 1), std::max(c.d, 1) };
        p.row_pitch = c.row_pitch ? c.row_pitch : (size_t) (p.rc.x1 - p.rc.x0) * ts;
        p.depth_pitch = c.depth_pitch ? c.depth_pitch : (size_t) (p.rc.y1 - p.rc.y0) * p.row_pitch;
        // The last row ends with its last texel and the last plane with its last row, without
        // padding. The box at (2,3) needs 3 * 40 + 28 = 148 bytes, not 160. The host vectors have
        // exactly this size, so a transfer has no slack behind the last texel.
        const size_t span = (size_t) (p.rc.z1 - p.rc.z0 - 1) * p.depth_pitch +
                            (size_t) (p.rc.y1 - p.rc.y0 - 1) * p.row_pitch +
                            (size_t) (p.rc.x1 - p.rc.x0) * ts;

        std::vector<uint8_t> host = pattern(span, 1);
        // This request carries the raw values of the case, zeros included, so the transfer itself
        // has to work out the whole-texture box and the tight pitches.
        qv_tex_transfer_params up = {};
        up.tex = tex;
        up.rc = c.rc;
        up.row_pitch = c.row_pitch;
        up.depth_pitch = c.depth_pitch;
        up.ptr = host.data();
        ASSERT_TRUE(qv_tex_upload(gpu, &up)) << log.dump();

        // Every texel of the box holds its host bytes; every other stays zero.
        const uint8_t *mem = qv_tex_dummy_data(tex);
        const int th = std::max(c.h, 1), td = std::max(c.d, 1);
        for (int z = 0; z < td; z++) {
            for (int y = 0; y < th; y++) {
                for (int x = 0; x < c.w; x++) {
                    // Texture memory has no padding between rows: texel (2,3,0) of the 16-wide
                    // texture starts at (3 * 16 + 2) * 4 = 200.
                    const uint8_t *texel = mem + (((size_t) z * th + y) * c.w + x) * ts;
                    for (size_t b = 0; b < ts; b++) {
                        const uint8_t want = in_box(p.rc, x, y, z) ? host[host_offset(p, ts, x, y, z, b)] : 0;
                        ASSERT_EQ(texel[b], want) << "texel " << x << "," << y << "," << z;
                    }
                }
            }
        }

        // Downloading into memory with gaps fills the rows and leaves the
        // gaps as they were.
        std::vector<uint8_t> back(span, 0xEE);
        qv_tex_transfer_params down = up;
        down.ptr = back.data();
        ASSERT_TRUE(qv_tex_download(gpu, &down)) << log.dump();
        for (size_t i = 0; i < span; i++) {
            // In the 3-D case byte 13 is a gap at the end of a row, since 13 >= 12, and byte 30 is
            // a gap behind the rows of a plane, since 30 >= 28.
            const size_t in_plane = i % p.depth_pitch, in_row = in_plane % p.row_pitch;
            const bool gap = in_row >= (size_t) (p.rc.x1 - p.rc.x0) * ts ||
                             in_plane >= (size_t) (p.rc.y1 - p.rc.y0) * p.row_pitch;
            ASSERT_EQ(back[i], gap ? 0xEE : host[i]) << "byte " << i;
        }
        qv_tex_destroy(gpu, &tex);
    }
    EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
    qv_gpu_dummy_destroy(&gpu);
}

TEST(StagedTransfer, RequestsWithABufferPassUnchanged)
{
    log_capture log(QV_LOG_WARN);
    fallback_gpu fb(log.log());
    qv_tex tex = fb.texture("rgba8", 4, 4, 0);
    qv_buf_params bp = {};
    bp.size = 256;
    qv_buf buf = fb.buffer(bp);
    ASSERT_TRUE(tex && buf);
    const std::vector<uint8_t> data = pattern(256, 2);
    memcpy(fallback_gpu::buf_mem(buf), data.data(), data.size());

    // The staging functions are called directly here, so the box and both pitches are given in
    // full: 4 * 4 = 16 bytes a row and 4 * 16 = 64 a plane.
    qv_tex_transfer_params p = {};
    p.tex = tex;
    p.rc = { 0, 0, 0, 4, 4, 1 };
    p.row_pitch = 16;
    p.depth_pitch = 64;
    p.buf = buf;
    p.buf_offset = 64;
    const size_t creates = fb.buf_creates.size();
    ASSERT_TRUE(qv_tex_upload_via_buf(fb.gpu, &p));
    fb.complete();
    EXPECT_EQ(memcmp(fallback_gpu::tex_mem(tex), data.data() + 64, 64), 0);

    // The download goes to another offset than the upload came from. The bytes already there
    // differ from those at 64, so a download that did nothing would fail the comparison.
    p.buf_offset = 128;
    ASSERT_TRUE(qv_tex_download_via_buf(fb.gpu, &p));
    fb.complete();
    EXPECT_EQ(memcmp(fallback_gpu::buf_mem(buf) + 128, data.data() + 64, 64), 0);
    EXPECT_EQ(fb.buf_creates.size(), creates) << "no staging buffer";
}

// How a host-memory transfer reached the GPU.
struct staging_case {
    const char *name;
    bool download;
    qv_rect3d rc;     // of a 4096x16 "r8" texture
    size_t row_pitch; // 0: tight
    bool callback;
    fallback_gpu_config cfg;
    bool imported;
};

TEST(StagedTransfer, ImportsHostMemoryOnlyWhereItPays)
{
    // Two ways to lose the import: no_caps has no host-pointer import to offer, while refused
    // offers it and then fails the creation. Both must end in a copy through an ordinary buffer,
    // and the transfer must still succeed.
    fallback_gpu_config no_caps;
    no_caps.host_ptr_import = false;
    fallback_gpu_config refused;
    refused.refuse_import = true;
    const qv_rect3d bytes_32768 = { 0, 0, 0, 4096, 8, 1 };
    // 8 rows of pitch 4096, then one byte: 32769 bytes.
    const qv_rect3d bytes_32769 = { 0, 0, 0, 1, 9, 1 };
    const qv_rect3d bytes_40000 = { 0, 0, 0, 4000, 10, 1 };

    // Importing starts above 32768 bytes: exactly 32768 is copied, one byte more is imported. An
    // upload also needs a callback, because an imported buffer reads the caller's memory after the
    // call has returned, and without a callback the caller cannot learn when that memory is free
    // again. A download needs none: without a callback it blocks until the data has arrived.
    const staging_case cases[] = {
        { "upload, 40000 bytes, callback", false, bytes_40000, 0, true, {}, true },
        { "upload, 40000 bytes, no callback", false, bytes_40000, 0, false, {}, false },
        { "upload, 32768 bytes, callback", false, bytes_32768, 0, true, {}, false },
        { "upload, 32769 bytes, callback", false, bytes_32769, 4096, true, {}, true },
        { "upload, no host-pointer import", false, bytes_40000, 0, true, no_caps, false },
        { "upload, import refused", false, bytes_40000, 0, true, refused, false },
        { "download, 40000 bytes, no callback", true, bytes_40000, 0, false, {}, true },
        { "download, 40000 bytes, callback", true, bytes_40000, 0, true, {}, true },
        { "download, 32768 bytes", true, bytes_32768, 0, false, {}, false },
        { "download, 32769 bytes", true, bytes_32769, 4096, false, {}, true },
        { "download, import refused", true, bytes_40000, 0, true, refused, false },
    };

    for (const staging_case &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log(QV_LOG_DEBUG);
        fallback_gpu fb(log.log(), c.cfg);
        qv_tex tex = fb.texture("r8", 4096, 16, 0, "st");
        ASSERT_TRUE(tex);
        const std::vector<uint8_t> texels = pattern(4096 * 16, 3);
        memcpy(fallback_gpu::tex_mem(tex), texels.data(), texels.size());

        qv_tex_transfer_params p = {};
        p.tex = tex;
        p.rc = c.rc;
        p.row_pitch = c.row_pitch;
        // The end column can stand in for the width because the boxes used here all start at
        // column 0. For 32769 bytes the size is then 8 * 4096 + 1.
        const size_t pitch = c.row_pitch ? c.row_pitch : (size_t) c.rc.x1;
        const size_t size = (size_t) (c.rc.y1 - 1) * pitch + (size_t) c.rc.x1;
        std::vector<uint8_t> host = c.download ? std::vector<uint8_t>(size, 0) : pattern(size, 4);
        p.ptr = host.data();
        int calls = 0;
        // A lambda without captures converts to the plain function pointer, so the counter has to
        // travel through priv.
        p.callback = [](void *priv) { ++*static_cast<int *>(priv); };
        p.priv = &calls;
        if (!c.callback)
            p.callback = nullptr;

        log.clear();
        const size_t first = fb.buf_creates.size();
        ASSERT_TRUE(c.download ? qv_tex_download(fb.gpu, &p) : qv_tex_upload(fb.gpu, &p)) << log.dump();
        fb.complete();
        EXPECT_EQ(calls, c.callback ? 1 : 0);
        EXPECT_EQ(fb.live_bufs, 0) << "staging buffers are freed";

        // The buffer that served the transfer is the last one created.
        ASSERT_GT(fb.buf_creates.size(), first);
        const qv_buf_params &served = fb.buf_creates.back();
        EXPECT_EQ(served.size, size);
        if (c.imported) {
            EXPECT_EQ(served.import_handle, QV_HANDLE_HOST_PTR);
            EXPECT_EQ(served.shared_mem.handle.ptr, host.data());
        } else {
            EXPECT_EQ(served.import_handle, 0);
            EXPECT_TRUE(c.download ? served.host_readable : served.host_writable);
        }

        // One comparison serves both directions: after an upload the texture must hold the host
        // bytes, after a download the host must hold the texture's. Outside the box nothing is
        // compared.
        for (int y = c.rc.y0; y < c.rc.y1; y++) {
            for (int x = c.rc.x0; x < c.rc.x1; x++) {
                const uint8_t tv = fallback_gpu::tex_mem(tex)[y * 4096 + x];
                ASSERT_EQ(tv, host[(size_t) y * pitch + x]) << x << "," << y;
            }
        }

        // A refused import is expected: its messages stay below error level.
        if (c.cfg.refuse_import) {
            EXPECT_GE(log.find("test backend: host pointer import refused", QV_LOG_DEBUG), 0);
        }
        EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
    }
}

TEST(StagedTransfer, BlockingDownloadWaitsForTheGpu)
{
    log_capture log(QV_LOG_TRACE);
    fallback_gpu fb(log.log());
    qv_tex tex = fb.texture("rgba8", 8, 8, 0);
    ASSERT_TRUE(tex);
    const std::vector<uint8_t> texels = pattern(256, 5);
    memcpy(fallback_gpu::tex_mem(tex), texels.data(), texels.size());

    // The number of polls that find the GPU still busy. The call must poll once more to see it
    // idle, so 3 gives 4 polls, and it logs the slow-path line per busy poll, so 0 gives none.
    for (int busy : { 0, 1, 3 }) {
        SCOPED_TRACE(busy);
        std::vector<uint8_t> host(256, 0);
        qv_tex_transfer_params p = {};
        p.tex = tex;
        p.ptr = host.data();
        log.clear();
        fb.busy_polls = busy;
        fb.polls = 0;
        ASSERT_TRUE(qv_tex_download(fb.gpu, &p));
        // Nothing completed it but the polls of the call itself.
        EXPECT_TRUE(fb.pending.empty());
        EXPECT_EQ(host, texels);
        EXPECT_EQ(fb.polls, busy + 1);
        int lines = 0;
        for (const log_line &l : log.lines())
            lines += l.level == QV_LOG_TRACE && l.msg == "qv_tex_download: synchronous/blocking (slow path)";
        EXPECT_EQ(lines, busy);
    }
}

// Handed to the callback through priv. The comparison is made inside the callback and its result
// kept, which shows that the data had arrived when the callback ran and not merely by the end of
// the test.
struct async_state {
    const std::vector<uint8_t> *want;
    const std::vector<uint8_t> *host;
    int calls;
    bool data_in_place;
};

TEST(StagedTransfer, AsynchronousDownloadCallsBackOnceWithTheData)
{
    // 8x8 texels are copied through a staging buffer, 100x100 imported.
    for (int side : { 8, 100 }) {
        SCOPED_TRACE(side);
        log_capture log(QV_LOG_WARN);
        fallback_gpu fb(log.log());
        qv_tex tex = fb.texture("rgba8", side, side, 0);
        ASSERT_TRUE(tex);
        // 8 * 8 * 4 = 256 bytes is below the import threshold and 100 * 100 * 4 = 40000 above it,
        // so both download paths must keep the same callback promise.
        const size_t size = (size_t) side * side * 4;
        const std::vector<uint8_t> texels = pattern(size, 6);
        memcpy(fallback_gpu::tex_mem(tex), texels.data(), size);

        std::vector<uint8_t> host(size, 0);
        async_state st = { &texels, &host, 0, false };
        qv_tex_transfer_params p = {};
        p.tex = tex;
        p.ptr = host.data();
        p.priv = &st;
        p.callback = [](void *priv) {
            auto *s = static_cast<async_state *>(priv);
            s->calls++;
            s->data_in_place = *s->host == *s->want;
        };
        ASSERT_TRUE(qv_tex_download(fb.gpu, &p));
        EXPECT_EQ(st.calls, 0) << "returns before the GPU is done";
        // Untouched host memory shows that the call did not wait: the bytes arrive with the
        // completion that qv_gpu_finish brings about.
        EXPECT_EQ(host, std::vector<uint8_t>(size, 0));

        qv_gpu_finish(fb.gpu);
        EXPECT_EQ(st.calls, 1);
        EXPECT_TRUE(st.data_in_place);
        EXPECT_EQ(fb.live_bufs, 0);
        // Completing again must not repeat the callback.
        fb.complete();
        EXPECT_EQ(st.calls, 1);
        EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
    }
}

} // namespace
