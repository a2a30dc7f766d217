// Texel-buffer transfers of emulated formats: the compute texts, their
// dispatch, and the data they move, carried out on the CPU and compared with
// the host layout of the request.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/fallback_gpu.h"
#include "fallbacks/shader_text.h"
#include "gpu/fallbacks.h"

namespace {

// One row drives a whole upload and download round trip. A 0 in h or d marks an axis the texture
// lacks. The end corner of rc is exclusive: { 2, 3, 0, 9, 7, 1 } covers 7 by 4 by 1 texels.
struct texel_case {
    const char *name;
    const char *format, *element;
    int w, h, d;
    qv_rect3d rc;
    size_t row_pad, depth_pad; // bytes added to the tight pitches
    size_t buf_offset;
    bool uniform;              // a uniform texel buffer for the upload
};

// The values run from 1 to 255 and never reach 0, so a staged byte can't be mistaken for cleared
// memory. Byte 0 is 1, byte 1 is 14, and the i >> 7 term moves the sequence on by one every 128
// bytes.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; i++)
        v[i] = (uint8_t) (1 + (i * 13 + (i >> 7)) % 255);
    return v;
}

TEST(TexelTransfer, MovesEveryComponentOfTheBox)
{
    const texel_case cases[] = {
        { "box at (2,3)", "rgb8", "r8", 16, 8, 0, { 2, 3, 0, 9, 7, 1 }, 0, 0, 0, false },
        { "300 wide with padded rows, uniform", "rgb16", "r16", 300, 2, 0, { 0, 0, 0, 300, 2, 1 }, 12, 0, 0, true },
        { "256 wide 3-D with padded planes", "rgb32u", "r32u", 256, 3, 2, { 0, 0, 0, 256, 3, 2 }, 0, 24, 0, false },
        { "3-D box", "rgb16", "r16", 7, 5, 4, { 1, 2, 1, 6, 5, 3 }, 4, 8, 0, true },
        { "1-D span", "rgb8", "r8", 40, 0, 0, { 5, 0, 0, 25, 1, 1 }, 0, 0, 0, false },
        { "at a buffer offset", "rgb16", "r16", 9, 3, 0, { 1, 0, 0, 9, 3, 1 }, 2, 0, 12, false },
    };

    for (bool constants : { true, false }) {
        for (const texel_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (constants ? "" : ", literal constants"));
            // The log is declared before fb, which works with its handle, so it is destroyed after
            // it.
            log_capture log(QV_LOG_WARN);
            fallback_gpu_config cfg;
            cfg.constants = constants;
            fallback_gpu fb(log.log(), cfg);
            qv_tex tex = fb.texture(c.format, c.w, c.h, c.d, "st");
            ASSERT_TRUE(tex) << log.dump();
            const qv_fmt fmt = tex->params.format;
            const size_t ts = fmt->texel_size, align = fmt->texel_align;

            qv_tex_transfer_params p = {};
            p.tex = tex;
            p.rc = c.rc;
            const int bw = c.rc.x1 - c.rc.x0, bh = c.rc.y1 - c.rc.y0, bd = c.rc.z1 - c.rc.z0;
            // Padding enters through the pitches. The 300 wide rgb16 row has 6 byte texels, giving
            // 300 * 6 + 12 = 1812 bytes per row.
            p.row_pitch = (size_t) bw * ts + c.row_pad;
            p.depth_pitch = (size_t) bh * p.row_pitch + c.depth_pad;
            // The span ends at the last texel, without the padding after the final row and plane.
            // For the "3-D box" case the pitches are 34 and 110, so it is 110 + 2 * 34 + 5 * 6 =
            // 208 bytes rather than 2 * 110. The buffer is sized to exactly this, plus the offset.
            const size_t span = (size_t) (bd - 1) * p.depth_pitch + (size_t) (bh - 1) * p.row_pitch +
                                (size_t) bw * ts;

            qv_buf_params bp = {};
            bp.size = c.buf_offset + span;
            bp.format = qv_find_named_fmt(fb.gpu, c.element);
            bp.uniform = c.uniform;
            bp.storable = true;
            qv_buf buf = fb.buffer(bp);
            ASSERT_TRUE(buf) << log.dump();
            const std::vector<uint8_t> host = pattern(span);
            memcpy(fallback_gpu::buf_mem(buf) + c.buf_offset, host.data(), span);
            p.buf = buf;
            p.buf_offset = c.buf_offset;

            ASSERT_TRUE(qv_tex_upload_texel(fb.gpu, &p)) << log.dump();
            ASSERT_EQ(fb.passes.size(), 1u);
            ASSERT_EQ(fb.runs.size(), 1u);
            const fallback_pass &up = fb.passes[0];
            const fallback_run &run = fb.runs[0];

            // Work groups of up to 256 texels along x, guarded when the row
            // does not fill them.
            const int gw = std::min(bw, 256);
            // With 300 texels the group is 256 wide, two groups run and the guard bound is 300,
            // because 44 texels are left for the second group. A box of 256 or fewer texels makes
            // one exact group, and -1 stands for the absent guard.
            EXPECT_EQ(local_size(up.glsl, 'x'), gw);
            EXPECT_EQ(local_size(up.glsl, 'y'), 1);
            EXPECT_EQ(guard_bound(up.glsl, 'x'), bw % gw ? bw : -1);
            EXPECT_EQ(run.groups[0], (bw + gw - 1) / gw);
            EXPECT_EQ(run.groups[1], bh);
            EXPECT_EQ(run.groups[2], bd);
            EXPECT_NE(up.glsl.find(c.uniform ? "texelFetch(" : "imageLoad("), std::string::npos);

            ASSERT_TRUE(run_texel(up, run));
            const uint8_t *mem = fallback_gpu::tex_mem(tex);
            // An absent axis still holds one layer of texels, so 0 counts as 1 in the loops and in
            // the index arithmetic.
            const int th = std::max(c.h, 1), td = std::max(c.d, 1);
            for (int z = 0; z < td; z++) {
                for (int y = 0; y < th; y++) {
                    for (int x = 0; x < c.w; x++) {
                        const bool inside = x >= c.rc.x0 && x < c.rc.x1 && y >= c.rc.y0 &&
                                            y < c.rc.y1 && z >= c.rc.z0 && z < c.rc.z1;
                        // For a texel before the box these differences are negative and the
                        // unsigned result wraps. It is used as an index only when inside is true,
                        // so the two must stay tied together.
                        const size_t src = (size_t) (z - c.rc.z0) * p.depth_pitch +
                                           (size_t) (y - c.rc.y0) * p.row_pitch +
                                           (size_t) (x - c.rc.x0) * ts;
                        for (size_t b = 0; b < ts; b++) {
                            const uint8_t got = mem[(((size_t) z * th + y) * c.w + x) * ts + b];
                            // Texels outside the box must still read 0, which catches writes that
                            // stray past the rectangle as well as wrong data within it.
                            ASSERT_EQ(got, inside ? host[src + b] : 0)
                                << "texel " << x << "," << y << "," << z << " byte " << b;
                        }
                    }
                }
            }
            // The first texel of the box holds the first staged element.
            const size_t first = (((size_t) c.rc.z0 * th + c.rc.y0) * c.w + c.rc.x0) * ts;
            EXPECT_EQ(memcmp(mem + first, host.data(), align), 0);

            // Back into a cleared buffer: the box's bytes return, the gaps stay.
            memset(fallback_gpu::buf_mem(buf), 0, bp.size);
            // The same p serves the way back, so the layout checked below is the one the upload
            // read from. The pass and its run are appended, which puts the download at index 1.
            ASSERT_TRUE(qv_tex_download_texel(fb.gpu, &p)) << log.dump();
            ASSERT_EQ(fb.passes.size(), 2u);
            const fallback_pass &down = fb.passes[1];
            // Only written, so the element format needs no read-write support.
            for (const qv_desc &desc : down.descs) {
                if (desc.type == QV_DESC_STORAGE_TEXEL_BUFFER) {
                    EXPECT_EQ(desc.access, QV_DESC_ACCESS_WRITEONLY);
                }
            }
            ASSERT_TRUE(run_texel(down, fb.runs[1]));
            const uint8_t *back = fallback_gpu::buf_mem(buf) + c.buf_offset;
            for (size_t i = 0; i < span; i++) {
                const size_t in_plane = i % p.depth_pitch, in_row = in_plane % p.row_pitch;
                // A byte is a gap when it lies after the texels of its row or after the last row
                // of its plane. In the "3-D box" case those are bytes 30 to 33 of each 34 byte row
                // and bytes 102 to 109 of each 110 byte plane.
                const bool gap = in_row >= (size_t) bw * ts || in_plane >= (size_t) bh * p.row_pitch;
                ASSERT_EQ(back[i], gap ? 0 : host[i]) << "byte " << i;
            }
            EXPECT_TRUE(all_compile(fb));
            EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
        }
    }
}

TEST(TexelTransfer, RefusesWhatItCannotServe)
{
    log_capture log(QV_LOG_ERROR);
    fallback_gpu_config small;
    // The transfer below is 300 texels wide and so asks for a group of 256, four times this limit.
    small.max_group_threads = 64;
    fallback_gpu fb(log.log(), small);
    qv_tex tex = fb.texture("rgb16", 300, 2, 0, "st");
    qv_buf_params bp = {};
    // The transfer needs 3600 bytes. The two spare bytes let it fit even at offset 1, so the
    // refusal there comes from alignment and not from the buffer's size.
    bp.size = 300 * 2 * 6 + 2;
    bp.format = qv_find_named_fmt(fb.gpu, "r16");
    bp.storable = true;
    qv_buf buf = fb.buffer(bp);
    ASSERT_TRUE(tex && buf);

    qv_tex_transfer_params p = {};
    p.tex = tex;
    p.rc = { 0, 0, 0, 300, 2, 1 };
    p.row_pitch = 1800;
    p.depth_pitch = 3600;

    // No buffer.
    for (bool upload : { true, false }) {
        // Clearing before each call keeps a message of the previous direction from satisfying the
        // checks of this one.
        log.clear();
        EXPECT_FALSE(upload ? qv_tex_upload_texel(fb.gpu, &p) : qv_tex_download_texel(fb.gpu, &p));
        EXPECT_EQ(log.find_part("Validation failed: params->buf (fallbacks.cpp:"), 0) << log.dump();
        EXPECT_GE(log.find("  for texture: fallback test texture"), 0);
    }

    // A buffer offset between two components.
    p.buf = buf;
    p.buf_offset = 1;
    log.clear();
    EXPECT_FALSE(qv_tex_upload_texel(fb.gpu, &p));
    EXPECT_EQ(log.find_part("Validation failed: params->buf_offset % params->tex->params.format->texel_align == 0"), 0)
        << log.dump();

    // A work group of 256 texels is more than this GPU runs.
    p.buf_offset = 0;
    // The buffer is set and the offset is aligned again by now, so these requests pass validation
    // and fail only when the shader is set up.
    for (bool upload : { true, false }) {
        log.clear();
        EXPECT_FALSE(upload ? qv_tex_upload_texel(fb.gpu, &p) : qv_tex_download_texel(fb.gpu, &p));
        EXPECT_GE(log.find("Failed emulating texture transfer!", QV_LOG_ERROR), 0) << log.dump();
    }
    // None of the refused calls may leave a recorded pass or a dispatch behind.
    EXPECT_TRUE(fb.passes.empty());
    EXPECT_TRUE(fb.runs.empty());
}

} // namespace
