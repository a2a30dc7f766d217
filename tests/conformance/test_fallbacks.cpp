// The emulation fallbacks run for real: the byte-swapping copy, the compute
// and fragment blits and the texel-buffer transfers of emulated formats,
// each read back and compared with what the operation means (a reversed byte
// order, a nearest-neighbour mapping, values converted by the compiler's own
// half-precision type).
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/gpu.h>

#include "conformance/gpu_suite.h"
#include "gpu/fallbacks.h"

namespace {

// Calls the fallback copy and blit functions directly, and reaches the emulated format transfers
// through ordinary uploads and downloads, then checks the bytes or floats against a reference
// computed on the host. The helpers create buffers and textures with just the usages a path needs
// and keep no record of them, so each test destroys its own. A test skips when the GPU lacks what
// the path requires; within the blit test the compute cases are passed over and the raster ones
// still run.
class Fallbacks : public GpuTest {
protected:
    qv_buf buffer(size_t size, const void *data, bool storable)
    {
        qv_buf_params bp = {};
        bp.size = size;
        bp.storable = storable;
        bp.host_readable = true;
        bp.host_writable = true;
        bp.initial_data = data;
        bp.debug_tag = "fallback test buffer";
        return qv_buf_create(gpu, &bp);
    }

    // Returns null for an unknown format name as well as for a failed creation, so callers assert
    // on the handle. The usage flags are passed on without a check against the format's
    // capabilities, which is left to the caller.
    qv_tex texture(const char *format, int w, int h, bool sampleable, bool storable,
                   bool renderable, const void *data)
    {
        qv_fmt fmt = qv_find_named_fmt(gpu, format);
        if (!fmt)
            return nullptr;
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = fmt;
        tp.sampleable = sampleable;
        tp.storable = storable;
        tp.renderable = renderable;
        tp.host_readable = true;
        tp.host_writable = true;
        tp.initial_data = data;
        tp.debug_tag = "fallback test texture";
        return qv_tex_create(gpu, &tp);
    }

    std::vector<uint8_t> download(qv_tex tex, size_t texel_size)
    {
        int w = tex->params.w, h = std::max(tex->params.h, 1);
        // The 0xEE fill makes texels that the download leaves unwritten stand out in the
        // comparison.
        std::vector<uint8_t> out((size_t) w * h * texel_size, 0xEE);
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.ptr = out.data();
        EXPECT_TRUE(qv_tex_download(gpu, &tp));
        return out;
    }
};

TEST_P(Fallbacks, ByteSwapReversesEveryWord)
{
    if (!gpu->glsl.compute || !gpu->limits.max_ssbo_size)
        GTEST_SKIP() << "the swapping copy needs compute shaders and storage buffers";
    // The step of 7 makes neighbouring bytes differ, so a word left unswapped cannot pass for a
    // swapped one. The 260 bytes leave room for 4 bytes behind the 256-byte in-place swap below.
    std::vector<uint8_t> src(260);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t) (i * 7 + 3);

    for (int wordsize : { 2, 4 }) {
        SCOPED_TRACE(wordsize);
        qv_buf a = buffer(src.size(), src.data(), true);
        std::vector<uint8_t> zero(src.size(), 0);
        qv_buf b = buffer(src.size(), zero.data(), true);
        ASSERT_TRUE(a && b);

        // 200 bytes from offset 8 into offset 20: the bytes around stay.
        qv_buf_copy_swap_params sp = { a, 8, b, 20, 200, wordsize };
        ASSERT_TRUE(qv_buf_copy_swap(gpu, &sp));

        std::vector<uint8_t> got(src.size());
        ASSERT_TRUE(qv_buf_read(gpu, b, 0, got.data(), got.size()));
        // Bytes outside [20, 220) must still be the initial zeros. Inside, each word is mirrored:
        // with 4-byte words, byte 20 has word 0 and byte 0 and wants src[8 + 3] = src[11], and
        // byte 21 wants src[10]; with 2-byte words, byte 20 wants src[9].
        for (size_t i = 0; i < got.size(); i++) {
            uint8_t want = 0;
            if (i >= 20 && i < 220) {
                size_t k = i - 20, word = k / wordsize, byte = k % wordsize;
                want = src[8 + word * wordsize + (wordsize - 1 - byte)];
            }
            ASSERT_EQ(got[i], want) << "byte " << i;
        }

        // In place at the same offset.
        sp = { a, 0, a, 0, 256, wordsize };
        // Buffer `a` was only read by the first copy, so it still holds `src` here. The last 4 of
        // its 260 bytes lie outside the swap and must not change.
        ASSERT_TRUE(qv_buf_copy_swap(gpu, &sp));
        ASSERT_TRUE(qv_buf_read(gpu, a, 0, got.data(), got.size()));
        for (size_t i = 0; i < 256; i++)
            ASSERT_EQ(got[i], src[(i / wordsize) * wordsize + (wordsize - 1 - i % wordsize)]);
        for (size_t i = 256; i < got.size(); i++)
            ASSERT_EQ(got[i], src[i]);

        qv_buf_destroy(gpu, &a);
        qv_buf_destroy(gpu, &b);
    }
}

// Source texel of destination texel `d` for a nearest-neighbour blit from
// [s0, s1) onto [d0, d1) (either may be reversed).
int nearest_src(int d, int s0, int s1, int d0, int d1)
{
    // Takes the texel's centre as a fraction of the destination range, which must not be empty.
    // Mirrored from [8, 0) onto [0, 8), d = 0 gives t = 0.0625 and 8 - 0.5 = 7.5, so texel 7.
    // Shrinking [0, 16) onto [2, 10), d = 2 gives exactly 1.0, a texel boundary, and floor picks
    // texel 1.
    double t = (d + 0.5 - std::min(d0, d1)) / std::abs(d1 - d0);
    if (d1 < d0)
        t = 1 - t;
    return (int) std::floor(s0 + t * (s1 - s0));
}

// `raster` selects the blit function and with it the usages of both textures; a rectangle whose
// first coordinate is the larger one asks for a mirrored blit.
struct blit_case {
    const char *name;
    int sw, sh, dw, dh;
    qv_rect3d src_rc, dst_rc;
    bool raster;
};

TEST_P(Fallbacks, BlitsMapEveryTexelToItsNearestSource)
{
    const blit_case cases[] = {
        { "compute 2x up", 8, 8, 16, 16, { 0, 0, 0, 8, 8, 1 }, { 0, 0, 0, 16, 16, 1 }, false },
        { "compute mirrored", 8, 6, 8, 6, { 8, 0, 0, 0, 6, 1 }, { 0, 0, 0, 8, 6, 1 }, false },
        { "compute 2x down into a box", 16, 16, 12, 12, { 0, 0, 0, 16, 16, 1 }, { 2, 2, 0, 10, 10, 1 }, false },
        { "raster 2x up", 8, 8, 16, 16, { 0, 0, 0, 8, 8, 1 }, { 0, 0, 0, 16, 16, 1 }, true },
        { "raster flipped vertically", 8, 8, 8, 8, { 0, 8, 0, 8, 0, 1 }, { 0, 0, 0, 8, 8, 1 }, true },
    };

    qv_fmt rgba8 = qv_find_named_fmt(gpu, "rgba8");
    ASSERT_TRUE(rgba8);
    const bool compute = gpu->glsl.compute && (rgba8->caps & QV_FMT_CAP_STORABLE);
    for (const blit_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.raster && !compute)
            continue; // compute blits need compute shaders and storable rgba8
        std::vector<uint8_t> src((size_t) c.sw * c.sh * 4);
        for (int y = 0; y < c.sh; y++)
            for (int x = 0; x < c.sw; x++) {
                uint8_t *p = &src[((size_t) y * c.sw + x) * 4];
                // Red and green encode the texel's own column and row. Sizes up to 16 fit without
                // wrapping (15 * 16 + 7 = 247), so a wrong mapping cannot hit on the right colour
                // by chance.
                p[0] = (uint8_t) (x * 16 + 5);
                p[1] = (uint8_t) (y * 16 + 7);
                p[2] = (uint8_t) (x ^ y);
                p[3] = 255;
            }
        std::vector<uint8_t> clear((size_t) c.dw * c.dh * 4, 0x11);
        // Each texture gets just the usage its path needs: the source is sampled, and also
        // storable for compute, while the destination is storable for compute or renderable for
        // raster.
        qv_tex s = texture("rgba8", c.sw, c.sh, true, !c.raster, false, src.data());
        qv_tex d = texture("rgba8", c.dw, c.dh, false, !c.raster, c.raster, clear.data());
        ASSERT_TRUE(s && d);

        qv_tex_blit_params bp = { s, d, c.src_rc, c.dst_rc, QV_TEX_SAMPLE_NEAREST };
        ASSERT_TRUE(c.raster ? qv_tex_blit_raster(gpu, &bp) : qv_tex_blit_compute(gpu, &bp));

        std::vector<uint8_t> got = download(d, 4);
        const qv_rect3d &sr = c.src_rc, &dr = c.dst_rc;
        for (int y = 0; y < c.dh; y++)
            for (int x = 0; x < c.dw; x++) {
                const uint8_t *g = &got[((size_t) y * c.dw + x) * 4];
                bool inside = x >= std::min(dr.x0, dr.x1) && x < std::max(dr.x0, dr.x1) &&
                              y >= std::min(dr.y0, dr.y1) && y < std::max(dr.y0, dr.y1);
                // Checking red is enough to detect a write outside the box: source reds are 5
                // modulo 16 and the clear value 0x11 is 1 modulo 16, so the two never coincide.
                if (!inside) {
                    ASSERT_EQ(g[0], 0x11) << x << "," << y;
                    continue;
                }
                int sx = nearest_src(x, sr.x0, sr.x1, dr.x0, dr.x1);
                int sy = nearest_src(y, sr.y0, sr.y1, dr.y0, dr.y1);
                const uint8_t *w = &src[((size_t) sy * c.sw + sx) * 4];
                ASSERT_EQ(0, memcmp(g, w, 4)) << x << "," << y << " wants source " << sx << ","
                                              << sy;
            }
        qv_tex_destroy(gpu, &s);
        qv_tex_destroy(gpu, &d);
    }
}

TEST_P(Fallbacks, EmulatedHalfFloatsRoundTripThroughTexelBuffers)
{
    // "rgba16f" keeps 32-bit floats on the host and half floats on the GPU;
    // its transfers go through texel buffers and compute shaders.
    qv_fmt fmt = qv_find_named_fmt(gpu, "rgba16f");
    if (!fmt || !fmt->emulated)
        GTEST_SKIP() << "no emulated rgba16f on this GPU";
    if (!gpu->glsl.compute || !gpu->limits.max_buffer_texels)
        GTEST_SKIP() << "emulated transfers need compute shaders and texel buffers";

    const int w = 13, h = 5;
    std::vector<float> src((size_t) w * h * 4);
    // Values run from -1024 to 1024, well inside the half-float range, and the division by 3 makes
    // most of them inexact, so the conversion has to round.
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float) ((int) (i % 97) - 48) / 3.0f * ((i & 1) ? 1.0f : 64.0f);

    qv_tex t = texture("rgba16f", w, h, true, true, false, nullptr);
    ASSERT_TRUE(t);
    qv_tex_transfer_params up = {};
    up.tex = t;
    up.ptr = src.data();
    ASSERT_TRUE(qv_tex_upload(gpu, &up));

    // A component the download does not write stays NaN, and the comparison below is false for
    // NaN, so it fails.
    std::vector<float> got(src.size(), NAN);
    qv_tex_transfer_params down = {};
    down.tex = t;
    down.ptr = got.data();
    ASSERT_TRUE(qv_tex_download(gpu, &down));

    for (size_t i = 0; i < src.size(); i++) {
        // Either neighbouring half float is a valid conversion.
        float lo = (float) (_Float16) src[i];
        // A half float has 10 fraction bits, so its spacing is 2^(exponent - 10): 1 at 1024, 1/64
        // at 16. Zero has no usable exponent and occurs where i % 97 is 48; it takes the spacing
        // at 1.0 instead.
        float step = std::ldexp(1.0f, std::ilogb(lo ? lo : 1.0f) - 10);
        ASSERT_LE(std::fabs(got[i] - lo), step) << "component " << i << " of " << src[i];
    }
    qv_tex_destroy(gpu, &t);
}

QV_GPU_SUITE(Fallbacks);

} // namespace
