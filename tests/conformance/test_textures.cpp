// Texture operations every GPU must get right: uploads and downloads of
// boxes with pitches and buffer offsets, planar textures plane by plane,
// clears of every renderable format, blits that scale, mirror and convert,
// emulated formats and transfer callbacks. Expected texels come from the
// host data itself and from the published conversion rules of normalised,
// half and integer formats, never from the library's own conversions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/gpu.h>

#include "conformance/gpu_suite.h"

namespace {

// Transfer routes of the host data.
enum route {
    HOST_PTR, // the caller's memory
    BUFFER,   // a qv_buf at an offset
};

// Calls fill this by position, so the order of the fields matters: { false, false, true, true }
// asks for blit_src and blit_dst. An empty {} leaves all four off, which is enough for plain
// uploads and downloads.
struct tex_flags {
    bool sampleable, storable, blit_src, blit_dst;
};

// The two vectors own the handles that texture() and buffer() return; a test uses them but never
// destroys them. Apart from that the fixture keeps no state of its own, so the helpers can be
// called in any order while gpu is set.
class Textures : public GpuTest {
protected:
    // Everything a test makes is destroyed here, also after a failed
    // assertion, so that one failure does not turn into leak reports.
    void TearDown() override
    {
        // Without a GPU there is nothing to destroy, but the base class must still get its turn
        // below.
        if (gpu) {
            for (qv_tex &t : texs)
                qv_tex_destroy(gpu, &t);
            for (qv_buf &b : bufs)
                qv_buf_destroy(gpu, &b);
        }
        // This comes last because the loops above still need gpu to destroy the handles.
        GpuTest::TearDown();
    }

    std::vector<qv_tex> texs;
    std::vector<qv_buf> bufs;

    // A null format gives a null texture, so a caller must check the result. A height of 0 makes a
    // 1-D texture and a depth of 0 a 2-D one. Each texture that is made goes into texs for
    // TearDown().
    qv_tex texture(qv_fmt fmt, int w, int h, int d, tex_flags f = {})
    {
        if (!fmt)
            return nullptr;
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.d = d;
        tp.format = fmt;
        tp.sampleable = f.sampleable;
        tp.storable = f.storable;
        tp.blit_src = f.blit_src;
        tp.blit_dst = f.blit_dst;
        // An opaque format has no host layout to write, but a planar one is still asked for host
        // access because the transfers go to its planes. Planes get the same exception for reading
        // in the next line.
        tp.host_writable = !fmt->opaque || fmt->num_planes;
        tp.host_readable = (fmt->caps & QV_FMT_CAP_HOST_READABLE) || fmt->num_planes;
        tp.debug_tag = "texture test";
        qv_tex tex = qv_tex_create(gpu, &tp);
        if (tex)
            texs.push_back(tex);
        return tex;
    }

    qv_tex texture(const char *name, int w, int h, int d, tex_flags f = {})
    {
        return texture(qv_find_named_fmt(gpu, name), w, h, d, f);
    }

    // Whether textures may be transferred through a qv_buf: the GPU takes
    // such transfers and has buffers at all.
    bool buf_transfers() const { return gpu->limits.buf_transfer && gpu->limits.max_buf_size; }

    // Whether a host-readable texture of the format can be made. A format
    // may list host read-back and still refuse it for its textures (GLES
    // reads back only in the driver's own read format); the refusal is
    // logged, and tests leave such formats out.
    bool readable(qv_fmt fmt, int w = 1, int h = 1, int d = 0)
    {
        // The probe asks for nothing but host_readable, so other usage flags cannot be the cause
        // of a refusal. It is destroyed here and never enters texs. Passing d = 1 probes a 3-D
        // texture instead of the default 2-D one.
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.d = d;
        tp.format = fmt;
        tp.host_readable = true;
        tp.debug_tag = "texture test read-back probe";
        qv_tex tex = qv_tex_create(gpu, &tp);
        const bool ok = tex != nullptr;
        qv_tex_destroy(gpu, &tex);
        return ok;
    }

    qv_buf buffer(size_t size, bool mapped = false)
    {
        qv_buf_params bp = {};
        bp.size = size;
        bp.host_writable = true;
        bp.host_readable = true;
        // A mapped buffer exposes its memory through buf->data, which the callback test reads and
        // writes directly.
        bp.host_mapped = mapped;
        bp.debug_tag = "texture test buffer";
        qv_buf buf = qv_buf_create(gpu, &bp);
        if (buf)
            bufs.push_back(buf);
        return buf;
    }

    // The whole texture, tightly packed.
    std::vector<uint8_t> read_all(qv_tex tex)
    {
        const qv_tex_params &p = tex->params;
        // Missing dimensions count as one: a 1-D rgba8 texture of width 37 needs 37 * 1 * 1 * 4 =
        // 148 bytes. The 0xEE filler makes texels that a download leaves out differ from the zeros
        // a fresh vector would show.
        std::vector<uint8_t> out((size_t) p.w * std::max(p.h, 1) * std::max(p.d, 1) *
                                     p.format->texel_size,
                                 0xEE);
        // The box and the pitches stay zero, which means the whole texture and tight rows.
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.ptr = out.data();
        // A fatal ASSERT needs a function returning void, so this one only records the failure.
        // The caller then compares whatever is in the vector.
        EXPECT_TRUE(qv_tex_download(gpu, &tp));
        return out;
    }

    // `data` must hold the whole texture, tightly packed, since neither a box nor a pitch is
    // passed. A failed assertion leaves only this helper, and the calling test goes on.
    void write_all(qv_tex tex, const std::vector<uint8_t> &data)
    {
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        // Uploads and downloads share one parameter struct with a non-const pointer, hence the
        // cast; an upload only reads through it.
        tp.ptr = const_cast<uint8_t *>(data.data());
        ASSERT_TRUE(qv_tex_upload(gpu, &tp));
    }

    // Moves `host` (laid out by the pitches of `tp`) in or out through the
    // route; on the buffer route the data sits at `offset` of a buffer with
    // `slack` bytes after it.
    bool transfer(bool upload, qv_tex_transfer_params tp, route r, size_t offset,
                  std::vector<uint8_t> &host)
    {
        // `tp` is a copy, so setting ptr or buf here does not reach the caller, who passes the
        // same parameters again for the way back.
        if (r == HOST_PTR) {
            tp.ptr = host.data();
            return upload ? qv_tex_upload(gpu, &tp) : qv_tex_download(gpu, &tp);
        }

        // The 16 extra bytes are a guard area behind the data. Each call makes a new buffer, which
        // lives until TearDown(), so no bytes carry over from an earlier transfer.
        qv_buf buf = buffer(offset + host.size() + 16);
        if (!buf)
            return false;
        // Every byte around and between the rows is known, so a transfer that
        // writes where it must not shows.
        // A download starts from the caller's bytes, so the gaps must survive.
        std::vector<uint8_t> init(buf->params.size, 0x5A);
        memcpy(init.data() + offset, host.data(), host.size());
        qv_buf_write(gpu, buf, 0, init.data(), init.size());

        tp.buf = buf;
        tp.buf_offset = offset;
        bool ok = upload ? qv_tex_upload(gpu, &tp) : qv_tex_download(gpu, &tp);
        // Only a download that succeeded is copied back, so after a refusal `host` still holds
        // what the caller put there.
        if (ok && !upload) {
            std::vector<uint8_t> got(buf->params.size);
            ok = qv_buf_read(gpu, buf, 0, got.data(), got.size());
            // The guard bytes on both sides must still hold the filler. With offset 2 these are
            // bytes 0 and 1, and the last 16 of the buffer.
            for (size_t i = 0; i < offset; i++)
                EXPECT_EQ(got[i], 0x5A) << "byte " << i << " before the data";
            for (size_t i = offset + host.size(); i < got.size(); i++)
                EXPECT_EQ(got[i], 0x5A) << "byte " << i << " after the data";
            // The gaps between rows are copied along with the texels, which lets the caller check
            // that its padding survived.
            memcpy(host.data(), got.data() + offset, host.size());
        }
        return ok;
    }
};

// Gives repeatable bytes that show a shifted or swapped row. As 131 is odd, 256 neighbouring bytes
// all differ, and the i >> 8 term keeps the next 256 from repeating them: with seed 1, index 0
// gives 17, index 1 gives 148 and index 256 gives 24. Another seed shifts the whole sequence, so
// old and new data can be told apart.
uint8_t pattern(size_t i, int seed)
{
    return (uint8_t) ((i * 131 + seed * 17 + (i >> 8) * 7) & 0xFF);
}

// ---------------------------------------------------------------------------
// Upload and download of boxes

struct box_case {
    const char *name;
    int w, h, d;             // texture
    qv_rect3d rc;            // box; all zero = the whole texture
    size_t row_pad, depth_pad; // texels beyond a tight row, rows beyond a tight plane
    route r;
    size_t offset;           // buffer offset on the buffer route
};

// Each case fills the texture with one pattern, uploads a box of another, reads the whole texture
// to see where the box went, and then downloads the box by the same route. The whole read always
// uses host memory, so it checks the buffer route independently.
TEST_P(Textures, BoxesRoundTripIntoTheirPlace)
{
    // Offset 2 is not a multiple of the four-byte rgba8 texel, while 4, 12, 64 and 256 are, so
    // both aligned and unaligned buffer copies are covered. The cases with one row per plane have
    // a height of 1, where row pitch and plane pitch can coincide.
    const box_case cases[] = {
        { "2-D whole, host", 24, 10, 0, {}, 0, 0, HOST_PTR, 0 },
        { "2-D (16,8)-(48,40) of 64x64, host", 64, 64, 0, { 16, 8, 0, 48, 40, 1 }, 0, 0, HOST_PTR, 0 },
        { "2-D (16,8)-(48,40) of 64x64, buffer", 64, 64, 0, { 16, 8, 0, 48, 40, 1 }, 0, 0, BUFFER, 256 },
        { "2-D box with row pitch, host", 33, 17, 0, { 3, 2, 0, 30, 15, 1 }, 20, 0, HOST_PTR, 0 },
        { "2-D box with row pitch, buffer", 33, 17, 0, { 3, 2, 0, 30, 15, 1 }, 20, 0, BUFFER, 12 },
        { "2-D box with row pitch, buffer offset 2", 33, 17, 0, { 3, 2, 0, 30, 15, 1 }, 20, 0, BUFFER, 2 },
        { "2-D whole, buffer offset 2", 16, 8, 0, {}, 0, 0, BUFFER, 2 },
        { "1-D part, host", 37, 0, 0, { 5, 0, 0, 30, 1, 1 }, 0, 0, HOST_PTR, 0 },
        { "1-D part, buffer", 37, 0, 0, { 5, 0, 0, 30, 1, 1 }, 0, 0, BUFFER, 4 },
        { "1-D part, buffer offset 2", 37, 0, 0, { 5, 0, 0, 30, 1, 1 }, 0, 0, BUFFER, 2 },
        { "3-D whole, host", 6, 5, 4, {}, 0, 0, HOST_PTR, 0 },
        { "3-D box with pitches, host", 9, 7, 5, { 1, 2, 1, 8, 6, 4 }, 8, 0, HOST_PTR, 0 },
        { "3-D box with pitches, buffer", 9, 7, 5, { 1, 2, 1, 8, 6, 4 }, 8, 2, BUFFER, 64 },
        { "3-D box with pitches, buffer offset 2", 9, 7, 5, { 1, 2, 1, 8, 6, 4 }, 8, 2, BUFFER, 2 },
        { "3-D one row per plane, buffer offset 2", 9, 7, 5, { 2, 3, 0, 7, 4, 5 }, 4, 1, BUFFER, 2 },
        { "3-D one row per plane, plane pitch = row pitch, host", 9, 7, 5, { 2, 3, 0, 7, 4, 5 }, 4, 0, HOST_PTR, 0 },
        { "3-D one row per plane, plane pitch = row pitch, buffer offset 2", 9, 7, 5, { 2, 3, 0, 7, 4, 5 }, 4, 0, BUFFER, 2 },
    };

    qv_fmt fmt = qv_find_named_fmt(gpu, "rgba8");
    ASSERT_TRUE(fmt);
    const size_t ts = fmt->texel_size;

    for (const box_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.r == BUFFER && !buf_transfers())
            continue;
        if ((!c.h && !gpu->limits.max_tex_1d_dim) || (c.d && !gpu->limits.max_tex_3d_dim))
            continue; // no 1-D or 3-D textures
        if (c.d && !readable(fmt, 1, 1, 1))
            continue; // 3-D textures that do not read back
        qv_tex tex = texture(fmt, c.w, c.h, c.d);
        ASSERT_TRUE(tex);

        // An unused dimension is 0 in the texture but still counts as one row or one plane in the
        // loops and sizes below.
        const int H = std::max(c.h, 1), D = std::max(c.d, 1);
        std::vector<uint8_t> background((size_t) c.w * H * D * ts);
        for (size_t i = 0; i < background.size(); i++)
            background[i] = pattern(i, 1);
        write_all(tex, background);

        qv_rect3d rc = c.rc;
        // The expectations need real corners, so an all-zero box is resolved here. The transfer
        // itself still gets c.rc, which leaves the library to work out the whole-texture default.
        if (!rc.x1)
            rc = { 0, 0, 0, c.w, H, D };
        const int bw = rc.x1 - rc.x0, bh = rc.y1 - rc.y0, bd = rc.z1 - rc.z0;
        // For the box from 3 to 30 with 20 texels of padding this is 27 * 4 + 20 * 4 = 188 bytes.
        const size_t row_pitch = bw * ts + c.row_pad * ts;
        // The depth pad counts rows.
        const size_t depth_pitch = row_pitch * (bh + c.depth_pad);
        // The last row ends with its texels, without padding, so the vector has no spare byte at
        // the end. For the 3-D box of 7x4x3 texels with pads 8 and 2, the row pitch is 60 and the
        // plane pitch 360, giving 2 * 360 + 3 * 60 + 28 = 928 bytes.
        const size_t span = (bd - 1) * depth_pitch + (bh - 1) * row_pitch + bw * ts;

        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.rc = c.rc;
        // A pitch is passed only when the case pads, and never for 1-D; otherwise it stays 0 for
        // tight data.
        if (c.h && (c.row_pad || c.depth_pad))
            tp.row_pitch = row_pitch;
        // With a row pad but no depth pad the library gets only the row pitch and has to derive
        // the plane pitch from it. The host data is laid out as row_pitch * bh, so a default that
        // ignored the row pitch would read the wrong rows.
        if (c.d && c.depth_pad)
            tp.depth_pitch = depth_pitch;

        // The padding keeps 0xCD, which the upload must skip; the texture is compared with the
        // box's texels only.
        std::vector<uint8_t> box(span, 0xCD);
        // Byte offset of a texel inside the host data, with coordinates counted from the box's
        // corner rather than from the texture's.
        auto at = [&](int x, int y, int z) {
            return (size_t) z * depth_pitch + (size_t) y * row_pitch + (size_t) x * ts;
        };
        for (int z = 0; z < bd; z++)
            for (int y = 0; y < bh; y++)
                for (int x = 0; x < bw; x++)
                    for (size_t k = 0; k < ts; k++)
                        box[at(x, y, z) + k] = pattern(at(x, y, z) + k, 2);
        ASSERT_TRUE(transfer(true, tp, c.r, c.offset, box));

        // The box landed at its place, and nothing else changed.
        std::vector<uint8_t> all = read_all(tex);
        for (int z = 0; z < D; z++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < c.w; x++) {
                    // The whole read is tightly packed, so this index uses the texture's own width
                    // and height and none of the case's pitches.
                    const size_t i = (((size_t) z * H + y) * c.w + x) * ts;
                    // Boxes are half-open: texel x1 is already outside.
                    const bool inside = x >= rc.x0 && x < rc.x1 && y >= rc.y0 && y < rc.y1 &&
                                        z >= rc.z0 && z < rc.z1;
                    const uint8_t *want = inside ? &box[at(x - rc.x0, y - rc.y0, z - rc.z0)]
                                                 : &background[i];
                    ASSERT_EQ(0, memcmp(&all[i], want, ts))
                        << "texel " << x << "," << y << "," << z << (inside ? " inside" : "");
                }

        // Reading the box back by the same route gives the same texels, and
        // the bytes between the rows stay the caller's.
        std::vector<uint8_t> back(span, 0x77);
        if (!transfer(false, tp, c.r, c.offset, back)) {
            // A GPU that reads 3-D textures without a framebuffer reads them
            // back only whole and tightly packed; it refuses any other box,
            // and the refusal leaves the caller's bytes alone. The box itself
            // was checked through the whole read above.
            const bool whole = rc.x0 == 0 && rc.y0 == 0 && rc.z0 == 0 && rc.x1 == c.w &&
                               rc.y1 == H && rc.z1 == D && !tp.row_pitch && !tp.depth_pitch;
            // Only a partial or padded box of a 3-D texture may be refused; for 1-D, 2-D and whole
            // tight 3-D downloads a refusal is a failure.
            ASSERT_TRUE(c.d && !whole) << "download refused";
            for (size_t i = 0; i < back.size(); i++)
                ASSERT_EQ(back[i], 0x77) << "byte " << i << " of a refused download";
            continue;
        }
        for (int z = 0; z < bd; z++)
            for (int y = 0; y < bh; y++) {
                const size_t row = at(0, y, z);
                ASSERT_EQ(0, memcmp(&back[row], &box[row], bw * ts)) << "row " << y << "," << z;
                // The padding of a row runs up to the start of the next one. With a pitch of 188
                // and 108 bytes of texels that makes 80 bytes to check. The very last row has no
                // padding, so the bound by span and the loop condition both keep the index inside
                // the vector.
                const size_t end = std::min(span, row + row_pitch);
                for (size_t i = row + bw * ts; i < end && (y < bh - 1 || z < bd - 1); i++)
                    ASSERT_EQ(back[i], 0x77) << "gap byte " << i;
            }
    }
}

// Downloads into a mapped buffer, where the callback itself can look at the memory, then uploads
// from the same buffer. Both transfers must call back exactly once by the time qv_gpu_finish()
// returns.
TEST_P(Textures, CallbacksRunOnceAfterTheData)
{
    if (!gpu->limits.callbacks || !buf_transfers() || !gpu->limits.max_mapped_size)
        GTEST_SKIP() << "no transfer callbacks through mapped buffers";
    qv_fmt fmt = qv_find_named_fmt(gpu, "rgba8");
    ASSERT_TRUE(fmt);
    const int w = 19, h = 7;
    const size_t size = (size_t) w * h * 4;

    // Handed to the callback by pointer through tp.priv. It lives on the loop's stack, so it must
    // stay in place until qv_gpu_finish() has let the callback run.
    struct state {
        qv_buf buf;
        size_t offset, size;
        const uint8_t *want;
        int calls;
        bool data_there;
    };

    // Offset 0 is aligned to the texel, offset 2 is not. The buffer's 8 spare bytes leave room for
    // the shift.
    for (size_t offset : { (size_t) 0, (size_t) 2 }) {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; i++)
            data[i] = pattern(i, 5);
        qv_tex tex = texture(fmt, w, h, 0);
        ASSERT_TRUE(tex);
        write_all(tex, data);

        qv_buf buf = buffer(size + 8, true);
        ASSERT_TRUE(buf && buf->data);
        // The zeroes differ from the expected pattern, so a callback that runs too early finds a
        // mismatch instead of leftover data.
        memset(buf->data, 0, buf->params.size);

        state st = { buf, offset, size, data.data(), 0, false };
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.buf = buf;
        tp.buf_offset = offset;
        tp.priv = &st;
        // The lambda captures nothing, so it converts to a plain function pointer, and everything
        // it needs comes through priv. It compares at the moment of the call, because a check
        // after the finish could not tell whether the data came first.
        tp.callback = [](void *priv) {
            auto *s = static_cast<state *>(priv);
            s->calls++;
            s->data_there = !memcmp(s->buf->data + s->offset, s->want, s->size);
        };
        ASSERT_TRUE(qv_tex_download(gpu, &tp));
        // The call count is read only after this wait; before it the callback may still be
        // pending.
        qv_gpu_finish(gpu);
        EXPECT_EQ(st.calls, 1);
        EXPECT_TRUE(st.data_there) << "the callback ran before the data arrived";

        // An upload calls back once too, and the texture gets the data.
        std::vector<uint8_t> other(size);
        for (size_t i = 0; i < size; i++)
            other[i] = pattern(i, 9);
        memcpy(buf->data + offset, other.data(), size);
        // Assigning in place resets the counter and keeps the address, so tp.priv stays valid for
        // the upload. The buffer already holds this data, which is why only the count and the
        // texture are checked afterwards.
        st = { buf, offset, size, other.data(), 0, false };
        ASSERT_TRUE(qv_tex_upload(gpu, &tp));
        qv_gpu_finish(gpu);
        EXPECT_EQ(st.calls, 1);
        EXPECT_EQ(read_all(tex), other);

    }
}

// ---------------------------------------------------------------------------
// Planar textures

TEST_P(Textures, NV12PlanesTransferOneByOne)
{
    qv_fmt fmt = qv_find_named_fmt(gpu, "g8_br8_420");
    if (!fmt)
        GTEST_SKIP() << "no g8_br8_420 on this GPU";
    // Both sizes are odd so that the half-size plane has to round up: 1281 gives 641 and 721 gives
    // 361. Rounding down would lose the last column and row of chroma.
    qv_tex tex = texture(fmt, 1281, 721, 0);
    if (!tex)
        GTEST_SKIP() << "g8_br8_420 is listed, but this GPU cannot make such textures";
    ASSERT_TRUE(tex->planes[0] && tex->planes[1]);
    EXPECT_EQ(tex->planes[0]->params.w, 1281);
    EXPECT_EQ(tex->planes[0]->params.h, 721);
    EXPECT_EQ(tex->planes[1]->params.w, 641);
    EXPECT_EQ(tex->planes[1]->params.h, 361);

    std::vector<uint8_t> want[2];
    for (int i = 0; i < 2; i++) {
        qv_tex plane = tex->planes[i];
        // Plane 0 holds one byte per texel and plane 1 holds two, so i + 1 serves as the texel
        // size below.
        ASSERT_EQ(plane->params.format->texel_size, (size_t) (i + 1));
        want[i].resize((size_t) plane->params.w * plane->params.h * (i + 1));
        for (size_t k = 0; k < want[i].size(); k++)
            want[i][k] = pattern(k, 3 + i);
        write_all(plane, want[i]);
    }
    // Reading starts only after both planes are written, so an upload to the second plane that
    // spilled into the first would show here.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(read_all(tex->planes[i]), want[i]) << "plane " << i;

    // A box of the chroma plane through a buffer at an odd offset.
    if (buf_transfers()) {
        qv_tex_transfer_params tp = {};
        tp.tex = tex->planes[1];
        // The box is 31 texels wide and 20 high, which makes rows of 62 bytes. Offset 1 below is
        // not a multiple of the two-byte texel.
        tp.rc = { 100, 50, 0, 131, 70, 1 };
        std::vector<uint8_t> box((size_t) 31 * 20 * 2);
        for (size_t k = 0; k < box.size(); k++)
            box[k] = pattern(k, 11);
        ASSERT_TRUE(transfer(true, tp, BUFFER, 1, box));
        // Patches the same box into the expected plane, so the read that follows also proves that
        // nothing around it changed. The first row lands at byte (50 * 641 + 100) * 2 = 64300.
        for (int y = 0; y < 20; y++)
            memcpy(&want[1][((size_t) (50 + y) * 641 + 100) * 2], &box[(size_t) y * 62], 62);
        EXPECT_EQ(read_all(tex->planes[1]), want[1]);
    }
}

// Clears each plane as a texture of its own and checks every texel. The odd size of 37x21 gives a
// chroma plane of 19x11 after rounding up, so an edge left out by a clear would show in the last
// column or row.
TEST_P(Textures, PlaneClearsFillTheWholePlane)
{
    qv_fmt fmt = qv_find_named_fmt(gpu, "g8_br8_420");
    if (!fmt)
        GTEST_SKIP() << "no g8_br8_420 on this GPU";
    qv_tex tex = texture(fmt, 37, 21, 0, { false, false, true, true });
    if (!tex)
        GTEST_SKIP() << "g8_br8_420 is listed, but this GPU cannot make such textures";
    ASSERT_TRUE(tex->planes[0]->params.blit_dst && tex->planes[1]->params.blit_dst);

    // Exact 8-bit values: k / 255.
    const float luma[4] = { 153 / 255.0f, 0, 0, 1 };
    // The two components differ, so a swap between them cannot pass.
    const float chroma[4] = { 51 / 255.0f, 204 / 255.0f, 0, 1 };
    qv_tex_clear(gpu, tex->planes[0], luma);
    qv_tex_clear(gpu, tex->planes[1], chroma);

    std::vector<uint8_t> y = read_all(tex->planes[0]);
    EXPECT_EQ(y, std::vector<uint8_t>(y.size(), 153));
    std::vector<uint8_t> uv = read_all(tex->planes[1]);
    ASSERT_EQ(uv.size(), (size_t) 19 * 11 * 2);
    for (size_t i = 0; i < uv.size(); i += 2) {
        ASSERT_EQ(uv[i], 51) << "texel " << i / 2;
        ASSERT_EQ(uv[i + 1], 204) << "texel " << i / 2;
    }
}

// ---------------------------------------------------------------------------
// Clears

// Layouts whose host data the test can read: an array of 8-, 16- or 32-bit
// components, or components packed into one 16- or 32-bit little-endian word
// from its least significant bit up (the order in which a format lists its
// components), each stored with its full depth.
enum layout_kind { LAYOUT_NONE, LAYOUT_ARRAY, LAYOUT_PACKED };

// The component widths must add up to the whole texel; any padding, or a component stored wider
// than its depth, gives LAYOUT_NONE. Four components of 8 bits in four bytes form an array, while
// 5, 6 and 5 bits in two bytes form a packed word.
layout_kind layout_of(qv_fmt fmt)
{
    size_t bits = 0;
    bool array = true;
    for (int i = 0; i < fmt->num_components; i++) {
        const int b = fmt->host_bits[i];
        if (fmt->component_depth[i] != b)
            return LAYOUT_NONE;
        // One component of another width is enough to rule out an array, since it does not fill
        // whole bytes of its own.
        array &= b == 8 || b == 16 || b == 32;
        bits += b;
    }
    if (bits != fmt->texel_size * 8)
        return LAYOUT_NONE;
    if (array)
        return LAYOUT_ARRAY;
    return fmt->texel_size == 2 || fmt->texel_size == 4 ? LAYOUT_PACKED : LAYOUT_NONE;
}

// Lets the compiler's own half type do the conversion, so the library is not checked against
// itself. The bits are copied with memcpy because a cast would convert the number instead.
float half_to_float(uint16_t h)
{
    _Float16 f;
    memcpy(&f, &h, 2);
    return (float) f;
}

// A clear colour the format represents exactly, with distinct values per
// channel where its depth allows, and the value each channel must hold.
struct clear_values {
    // Both arrays are indexed by colour channel, not by the order in which a format stores its
    // components. For normalised formats `expect` holds the stored integer, not the fraction.
    qv_clear_color color;
    double expect[4];
};

clear_values clear_for(qv_fmt fmt)
{
    clear_values cv = {};
    for (int c = 0; c < 4; c++) {
        // A channel the format lacks keeps 8 bits. Its value is still passed to the clear, but the
        // test compares only channels that a component maps to.
        int bits = 8;
        for (int i = 0; i < fmt->num_components; i++) {
            if (fmt->sample_order[i] == c)
                bits = fmt->component_depth[i];
        }
        const double t = (2 * c + 1) / 8.0; // 1/8, 3/8, 5/8, 7/8
        switch (fmt->type) {
        case QV_FMT_UNORM: {
            // Picks a stored integer first and derives the colour from it, so the clear should
            // give back exactly that integer. For 8 bits channel 0 gets floor(31.875 + 0.5) = 32,
            // and the colour is 32 / 255.
            const double max = std::ldexp(1.0, bits) - 1;
            const double k = std::floor(max * t + 0.5);
            cv.color.f[c] = (float) (k / max);
            cv.expect[c] = k;
            break;
        }
        case QV_FMT_SNORM: {
            // One bit goes to the sign, and odd channels are negative to exercise it: with 8 bits
            // channel 1 gets 48 from 127 * 3/8 and is stored as -48.
            const double max = std::ldexp(1.0, bits - 1) - 1;
            const double k = std::floor(max * t + 0.5) * ((c & 1) ? -1 : 1);
            cv.color.f[c] = (float) (k / max);
            cv.expect[c] = k;
            break;
        }
        case QV_FMT_FLOAT: {
            // Sums of a few powers of two, which both half and single precision hold exactly, so
            // the test can compare for equality.
            static const float v[4] = { 0.5f, -2.25f, 1024.0f, 0.125f };
            cv.color.f[c] = v[c];
            cv.expect[c] = v[c];
            break;
        }
        case QV_FMT_UINT: {
            // The largest share is 7/8 of the range, so the value fits uint32_t even at 32 bits,
            // and a double holds integers of that size exactly.
            const double max = std::ldexp(1.0, bits) - 1;
            const uint32_t v = (uint32_t) std::floor(max * t + 0.5);
            cv.color.u[c] = v;
            cv.expect[c] = v;
            break;
        }
        case QV_FMT_SINT: {
            const double max = std::ldexp(1.0, bits - 1) - 1;
            const int32_t v = (int32_t) (std::floor(max * t + 0.5) * ((c & 1) ? -1 : 1));
            cv.color.i[c] = v;
            cv.expect[c] = v;
            break;
        }
        default: break;
        }
    }
    return cv;
}

// The value of a component from its raw bits.
double component_value(qv_fmt fmt, uint32_t raw, int bits)
{
    const bool is_signed = fmt->type == QV_FMT_SNORM || fmt->type == QV_FMT_SINT;
    switch (fmt->type) {
    case QV_FMT_FLOAT:
        if (bits == 16)
            return half_to_float((uint16_t) raw);
        float f;
        memcpy(&f, &raw, 4);
        return f;
    default:
        // Undoes two's complement for a component narrower than the word: the 8-bit raw value 208
        // has its top bit set and becomes 208 - 256 = -48.
        if (is_signed && bits < 32 && (raw >> (bits - 1)) & 1)
            return (double) raw - std::ldexp(1.0, bits);
        // A full 32-bit component already has its sign bit in the right place, so the cast alone
        // gives the value.
        if (is_signed && bits == 32)
            return (int32_t) raw;
        return raw;
    }
}

// Starts with the highest byte and shifts it up, so the bytes 34 12 in hexadecimal give 0x1234 on
// a host of any byte order. At most four bytes fit the result.
uint32_t read_le(const uint8_t *p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The value of one component of an array layout.
double stored_value(qv_fmt fmt, const uint8_t *p, int bits)
{
    // Works only for widths of whole bytes, which LAYOUT_ARRAY guarantees.
    return component_value(fmt, read_le(p, bits / 8), bits);
}

// Walks the GPU's own format list, clears a small texture of each suitable format and decodes the
// raw bytes with the helpers above. Integer formats are included, which is why the clear takes the
// typed colour rather than plain floats.
TEST_P(Textures, ClearsOfEveryRenderableFormatReadBack)
{
    const qv_fmt_caps need = (qv_fmt_caps) (QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLITTABLE |
                                            QV_FMT_CAP_HOST_READABLE);
    // Guards against a filter that skips everything: a loop without a single match would otherwise
    // pass. It is set before the read-back probe, which has its own check for rgba8.
    bool saw_rgba8 = false;
    for (int n = 0; n < gpu->num_formats; n++) {
        qv_fmt fmt = gpu->formats[n];
        const layout_kind kind = layout_of(fmt);
        if ((fmt->caps & need) != need || fmt->opaque || fmt->emulated || fmt->num_planes ||
            fmt->type == QV_FMT_UNKNOWN || kind == LAYOUT_NONE)
            continue;
        SCOPED_TRACE(fmt->name);
        saw_rgba8 |= !strcmp(fmt->name, "rgba8");
        if (!readable(fmt)) {
            EXPECT_STRNE(fmt->name, "rgba8") << "rgba8 must read back";
            continue;
        }

        qv_tex tex = texture(fmt, 3, 2, 0, { false, false, false, true });
        ASSERT_TRUE(tex);
        const clear_values cv = clear_for(fmt);
        qv_tex_clear_ex(gpu, tex, cv.color);
        std::vector<uint8_t> got = read_all(tex);

        for (size_t t = 0; t < got.size(); t += fmt->texel_size) {
            const uint32_t word = kind == LAYOUT_PACKED ? read_le(&got[t], (int) fmt->texel_size)
                                                        : 0;
            size_t pos = t;
            int shift = 0;
            for (int i = 0; i < fmt->num_components; i++) {
                const int bits = fmt->host_bits[i];
                double v;
                if (kind == LAYOUT_PACKED) {
                    // Components are taken from the low end: widths 5, 6 and 5 use shifts 0, 5 and
                    // 11. The mask is well defined because a lone 32-bit component counts as an
                    // array, so bits stays below 32 here.
                    const uint32_t raw = (word >> shift) & ((1u << bits) - 1);
                    v = component_value(fmt, raw, bits);
                    shift += bits;
                } else {
                    v = stored_value(fmt, &got[pos], bits);
                    pos += bits / 8;
                }
                // The expectation is kept by channel, so the component has to be mapped first. In
                // a format that stores blue first, component 0 is compared with channel 2.
                const double want = cv.expect[fmt->sample_order[i]];
                ASSERT_EQ(v, want) << "texel " << t / fmt->texel_size << " component " << i;
            }
        }
    }
    EXPECT_TRUE(saw_rgba8) << "rgba8 should be among the cleared formats";
}

// ---------------------------------------------------------------------------
// Blits

// Source texel of destination texel `d` for a nearest-neighbour blit from
// [s0, s1) onto [d0, d1) (either may be reversed).
int nearest_src(int d, int s0, int s1, int d0, int d1)
{
    // Measures from the centre of the destination texel, as a fraction of the rectangle. From 4 to
    // 8 texels, d = 3 gives 3.5 / 8 = 0.4375, which is 1.75 in the source and so texel 1.
    double t = (d + 0.5 - std::min(d0, d1)) / std::abs(d1 - d0);
    if (d1 < d0)
        t = 1 - t;
    // A reversed source needs no extra case, as s1 - s0 is then negative: from 4 to 0 over four
    // texels, d = 0 gives 4 - 0.5 = 3.5 and so texel 3.
    return (int) std::floor(s0 + t * (s1 - s0));
}

// An all-zero rectangle stands for the whole texture, and a rectangle whose first corner is the
// larger one mirrors that axis.
struct blit_case {
    const char *name;
    int sw, sh, dw, dh;
    qv_rect3d src_rc, dst_rc;
};

// Each case writes a known source and a plain background, blits with nearest sampling, and looks
// up every destination texel in the host copy of the source. Equal rectangles are included because
// they need no scaling and could take a different path.
TEST_P(Textures, BlitsScaleMirrorAndCopy)
{
    const blit_case cases[] = {
        { "2x up", 4, 4, 8, 8, {}, {} },
        { "2x down into a box", 8, 8, 8, 8, { 0, 0, 0, 8, 8, 1 }, { 2, 2, 0, 6, 6, 1 } },
        { "mirrored by the destination", 6, 4, 6, 4, {}, { 6, 0, 0, 0, 4, 1 } },
        { "flipped by the source", 6, 4, 6, 4, { 0, 4, 0, 6, 0, 1 }, { 0, 0, 0, 6, 4, 1 } },
        { "equal rectangles", 7, 5, 7, 5, { 1, 1, 0, 5, 4, 1 }, { 1, 1, 0, 5, 4, 1 } },
        { "equal whole textures", 7, 5, 7, 5, {}, {} },
    };

    qv_fmt fmt = qv_find_named_fmt(gpu, "rgba8");
    ASSERT_TRUE(fmt);
    if (!(fmt->caps & QV_FMT_CAP_BLITTABLE))
        GTEST_SKIP() << "rgba8 is not blittable";

    for (const blit_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> src((size_t) c.sw * c.sh * 4);
        for (int y = 0; y < c.sh; y++)
            for (int x = 0; x < c.sw; x++) {
                uint8_t *p = &src[((size_t) y * c.sw + x) * 4];
                // Red depends only on x and green only on y, so each texel is unique and a
                // mismatch points at the texel that was sampled. Row 7 gives 287, which wraps to
                // 31 and still matches no other row.
                p[0] = (uint8_t) (x * 30 + 5);
                p[1] = (uint8_t) (y * 40 + 7);
                p[2] = (uint8_t) (x * 3 + y * 11);
                p[3] = 255;
            }
        // 0x11 is 17, and no source texel has that red value (5, 35, 65 and so on), so the red
        // byte alone tells whether a texel outside the box was overwritten.
        std::vector<uint8_t> bg((size_t) c.dw * c.dh * 4, 0x11);
        qv_tex s = texture(fmt, c.sw, c.sh, 0, { false, false, true, false });
        qv_tex d = texture(fmt, c.dw, c.dh, 0, { false, false, false, true });
        ASSERT_TRUE(s && d);
        write_all(s, src);
        write_all(d, bg);

        qv_tex_blit_params bp = { s, d, c.src_rc, c.dst_rc, QV_TEX_SAMPLE_NEAREST };
        qv_tex_blit(gpu, &bp);

        qv_rect3d sr = c.src_rc, dr = c.dst_rc;
        // Both corners are tested because a mirrored rectangle may well end at 0: the one from 6
        // to 0 must not be taken for the whole texture.
        if (!sr.x0 && !sr.x1)
            sr = { 0, 0, 0, c.sw, c.sh, 1 };
        if (!dr.x0 && !dr.x1)
            dr = { 0, 0, 0, c.dw, c.dh, 1 };

        std::vector<uint8_t> got = read_all(d);
        for (int y = 0; y < c.dh; y++)
            for (int x = 0; x < c.dw; x++) {
                const uint8_t *g = &got[((size_t) y * c.dw + x) * 4];
                // The corners may come in either order, so they are sorted before the test.
                const bool inside = x >= std::min(dr.x0, dr.x1) && x < std::max(dr.x0, dr.x1) &&
                                    y >= std::min(dr.y0, dr.y1) && y < std::max(dr.y0, dr.y1);
                if (!inside) {
                    ASSERT_EQ(g[0], 0x11) << x << "," << y;
                    continue;
                }
                const int sx = nearest_src(x, sr.x0, sr.x1, dr.x0, dr.x1);
                const int sy = nearest_src(y, sr.y0, sr.y1, dr.y0, dr.y1);
                const uint8_t *w = &src[((size_t) sy * c.sw + sx) * 4];
                ASSERT_EQ(0, memcmp(g, w, 4)) << x << "," << y << " wants " << sx << "," << sy;
            }
    }
}

// A blit between different formats converts values, also when the two
// rectangles are equal (where a raw copy of the bits would be wrong).
struct convert_case {
    const char *src, *dst;
    bool whole; // whole textures, else a box
};

// Fills the source with known fractions, blits it to another format and compares each stored
// component with the fraction itself. No scaling is involved, so a difference can only come from
// the conversion or from texels that were misplaced.
TEST_P(Textures, BlitsBetweenFormatsConvert)
{
    const convert_case cases[] = {
        { "rgba16", "rgba16hf", true },
        { "rgba16", "rgba16hf", false },
        { "rgba8", "bgra8", true },
        { "rgba8", "bgra8", false },
        { "rgba8", "r32f", true },
    };
    const int w = 5, h = 3;
    const qv_rect3d box = { 1, 1, 0, 4, 3, 1 };

    int ran = 0;
    for (const convert_case &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst + (c.whole ? " whole" : " box"));
        qv_fmt sf = qv_find_named_fmt(gpu, c.src), df = qv_find_named_fmt(gpu, c.dst);
        if (!sf || !df || !(sf->caps & QV_FMT_CAP_BLITTABLE) ||
            !(df->caps & QV_FMT_CAP_BLITTABLE) || !(df->caps & QV_FMT_CAP_HOST_READABLE))
            continue;
        // Counts the pairs that could be tested, so that a GPU supporting none reports a skip
        // instead of an empty pass.
        ran++;

        // The first component's depth stands for all four, and the channels are written in order,
        // so a source format added to the list must have four equal components stored as red,
        // green, blue and alpha.
        const int bits = sf->component_depth[0];
        const double max = std::ldexp(1.0, bits) - 1;
        std::vector<uint8_t> src((size_t) w * h * sf->texel_size);
        std::vector<double> value((size_t) w * h * 4); // per texel and channel, in [0, 1]
        for (int t = 0; t < w * h; t++)
            for (int ch = 0; ch < 4; ch++) {
                // The modulus keeps k within the depth. Texel 14, channel 3 gives 59 * 37 + 11 =
                // 2194, which stays as it is at 16 bits and wraps to 146 at 8 bits.
                const uint32_t k = (uint32_t) ((t * 4 + ch) * 37 + 11) % (uint32_t) (max + 1);
                value[(size_t) t * 4 + ch] = k / max;
                if (bits == 8) {
                    src[(size_t) t * 4 + ch] = (uint8_t) k;
                } else {
                    const uint16_t v = (uint16_t) k;
                    memcpy(&src[((size_t) t * 4 + ch) * 2], &v, 2);
                }
            }

        qv_tex s = texture(sf, w, h, 0, { false, false, true, false });
        qv_tex d = texture(df, w, h, 0, { false, false, false, true });
        ASSERT_TRUE(s && d);
        write_all(s, src);
        // In the box cases the texels outside must still read as zero after the blit.
        std::vector<uint8_t> zero((size_t) w * h * df->texel_size, 0);
        write_all(d, zero);

        qv_tex_blit_params bp = {};
        bp.src = s;
        bp.dst = d;
        if (!c.whole)
            bp.src_rc = bp.dst_rc = box;
        qv_tex_blit(gpu, &bp);

        std::vector<uint8_t> got = read_all(d);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int t = y * w + x;
                const bool inside = c.whole || (x >= box.x0 && x < box.x1 && y >= box.y0 &&
                                                y < box.y1);
                const uint8_t *g = &got[(size_t) t * df->texel_size];
                for (int i = 0; i < df->num_components; i++) {
                    // A destination may store its channels in another order or have fewer of them;
                    // only those it has are compared.
                    const int ch = df->sample_order[i];
                    const int hb = df->host_bits[i];
                    double v = stored_value(df, g + i * hb / 8, hb);
                    double want = inside ? value[(size_t) t * 4 + ch] : 0.0;
                    if (df->type == QV_FMT_UNORM) {
                        // Scales the fraction back to the nearest stored step, which for an 8-bit
                        // source and target is the original k again.
                        want = std::round(want * (std::ldexp(1.0, hb) - 1));
                        ASSERT_EQ(v, want) << x << "," << y << " component " << i;
                    } else {
                        // Half floats keep 11 significant bits.
                        const double tol = hb == 16 ? std::max(want, 1e-4) / 1024 : 1e-6;
                        // The tolerance for half floats grows with the value, and its lower limit
                        // keeps it above zero where the expected value is 0.
                        ASSERT_NEAR(v, want, tol) << x << "," << y << " component " << i;
                    }
                }
            }
    }
    if (!ran)
        GTEST_SKIP() << "no pair of blittable formats";
}

// ---------------------------------------------------------------------------
// Emulated formats

TEST_P(Textures, EmulatedThreeComponentFormatsRoundTrip)
{
    int ran = 0;
    for (const char *name : { "rgb8", "rgb16" }) {
        SCOPED_TRACE(name);
        qv_fmt fmt = qv_find_named_fmt(gpu, name);
        // A format that the GPU supports natively is left out, since it would not exercise the
        // emulation.
        if (!fmt || !fmt->emulated || !(fmt->caps & QV_FMT_CAP_HOST_READABLE) || !readable(fmt))
            continue;
        ran++;
        const size_t ts = fmt->texel_size;
        // Three components without padding: 3 bytes for rgb8 and 6 for rgb16. The byte arithmetic
        // below depends on this.
        ASSERT_EQ(ts, (size_t) fmt->component_depth[0] * 3 / 8);

        const bool blittable = fmt->caps & QV_FMT_CAP_BLITTABLE;
        // Blitting is needed only for the clear at the end, so a format without it still gets its
        // transfers tested.
        qv_tex tex = texture(fmt, 11, 6, 0, { false, false, false, blittable });
        ASSERT_TRUE(tex);

        std::vector<uint8_t> data((size_t) 11 * 6 * ts);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = pattern(i, 7);
        write_all(tex, data);
        EXPECT_EQ(read_all(tex), data);

        // More host data than one uniform buffer holds goes through a
        // storage texel buffer instead.
        const size_t ubo = gpu->limits.max_ubo_size;
        // Chooses a height whose data is sure to exceed the limit. With a limit of 65536 bytes and
        // 3-byte texels, a row takes 768 bytes, the division gives 86 and the height is 87, or
        // 66816 bytes.
        const int big_h = (int) ((ubo + 256 * ts) / (256 * ts)) + 1;
        // The case is left out when the data would not fit a storage buffer either, or when the
        // texture would be taller than 1024 rows.
        if (ubo && (size_t) big_h * 256 * ts <= gpu->limits.max_ssbo_size && big_h <= 1024) {
            SCOPED_TRACE("larger than a uniform buffer");
            qv_tex big = texture(fmt, 256, big_h, 0);
            ASSERT_TRUE(big);
            std::vector<uint8_t> bdata((size_t) 256 * big_h * ts);
            for (size_t i = 0; i < bdata.size(); i++)
                bdata[i] = pattern(i, 13);
            ASSERT_GT(bdata.size(), ubo);
            write_all(big, bdata);
            EXPECT_EQ(read_all(big), bdata);
        }

        // A box with a row pitch, through a buffer at an aligned offset.
        if (buf_transfers()) {
            qv_tex_transfer_params tp = {};
            tp.tex = tex;
            tp.rc = { 2, 1, 0, 9, 5, 1 };
            // The box is 7 texels wide, so a pitch of 8 leaves one texel of padding per row. The
            // last of the four rows goes without it, which makes 3 * 24 + 21 = 93 bytes for rgb8.
            tp.row_pitch = 8 * ts;
            std::vector<uint8_t> box(3 * tp.row_pitch + 7 * ts);
            for (size_t i = 0; i < box.size(); i++)
                box[i] = pattern(i, 8);
            ASSERT_TRUE(transfer(true, tp, BUFFER, fmt->texel_align * 4, box));
            // Applies the same box to the expected data, starting at column 2 of row 1, so the
            // full comparison covers the texels around the box too.
            for (int y = 0; y < 4; y++)
                memcpy(&data[((size_t) (1 + y) * 11 + 2) * ts], &box[y * tp.row_pitch], 7 * ts);
            EXPECT_EQ(read_all(tex), data);
            std::vector<uint8_t> back(box.size(), 0);
            ASSERT_TRUE(transfer(false, tp, BUFFER, fmt->texel_align * 4, back));
            // Compares the texels of each row only; the padding is not part of the texture and
            // differs between the two vectors.
            for (int y = 0; y < 4; y++)
                EXPECT_EQ(0, memcmp(&back[y * tp.row_pitch], &box[y * tp.row_pitch], 7 * ts));
        }

        // The download against a value the GPU itself wrote: a clear.
        if (blittable) {
            const double max = std::ldexp(1.0, fmt->component_depth[0]) - 1;
            // These shares fall on exact steps at both depths: 51 / 255 is 51 at 8 bits and 13107
            // at 16 bits, so rounding in the GPU cannot shift the result.
            const float col[4] = { (float) (51 / 255.0), (float) (102 / 255.0),
                                   (float) (204 / 255.0), 1 };
            qv_tex_clear(gpu, tex, col);
            std::vector<uint8_t> got = read_all(tex);
            for (size_t t = 0; t < got.size(); t += ts)
                for (int i = 0; i < 3; i++) {
                    const int hb = fmt->host_bits[i];
                    const double v = stored_value(fmt, &got[t + i * hb / 8], hb);
                    // The colour went through a float, so its product with max is slightly off the
                    // step and must be rounded before the exact comparison.
                    ASSERT_EQ(v, std::round(col[fmt->sample_order[i]] * max));
                }
        }
    }
    if (!ran)
        GTEST_SKIP() << "no emulated rgb8 or rgb16 that reads back on this GPU";
}

} // namespace

QV_GPU_SUITE(Textures);
