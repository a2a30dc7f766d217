// The byte-swapping buffer copy: its checks, its dispatch, and the bytes it
// produces, carried out on the CPU from the generated text and compared with
// a byte-order reversal of every word.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/fallback_gpu.h"
#include "fallbacks/shader_text.h"
#include "gpu/fallbacks.h"

namespace {

// Storable by default, because the swap demands it of both buffers. The tag is the name that
// validation messages print.
qv_buf storage_buffer(fallback_gpu &fb, size_t size, const char *tag, bool storable = true)
{
    qv_buf_params bp = {};
    bp.size = size;
    bp.storable = storable;
    bp.debug_tag = tag;
    return fb.buffer(bp);
}

TEST(CopySwap, ChecksItsRequest)
{
    log_capture log(QV_LOG_ERROR);
    fallback_gpu fb(log.log());
    qv_buf a = storage_buffer(fb, 64, "buffer a");
    qv_buf b = storage_buffer(fb, 64, "buffer b");
    qv_buf plain = storage_buffer(fb, 64, "plain buffer", false);
    ASSERT_TRUE(a && b && plain);

    // The request, the condition text expected in the log, and the line naming the buffers; null
    // tags stand for the usual line built in the loop. The ranges that fail overrun by four bytes:
    // 32 + 36 = 68 in a buffer of 64.
    struct check_case {
        qv_buf_copy_swap_params params;
        const char *failed;
        const char *tags;
    } cases[] = {
        { { a, 0, nullptr, 0, 16, 4 }, "params->src && params->dst", "  for buffers: src buffer a, dst (null)" },
        { { plain, 0, b, 0, 16, 4 }, "src->params.storable && dst->params.storable", nullptr },
        { { a, 2, b, 0, 16, 4 }, "params->src_offset % sizeof(unsigned) == 0", nullptr },
        { { a, 0, b, 6, 16, 4 }, "params->dst_offset % sizeof(unsigned) == 0", nullptr },
        { { a, 32, b, 0, 36, 4 }, "params->src_offset + params->size <= src->params.size", nullptr },
        { { a, 0, b, 32, 36, 2 }, "params->dst_offset + params->size <= dst->params.size", nullptr },
        { { a, 0, a, 16, 16, 4 }, "src != dst || params->src_offset == params->dst_offset",
          "  for buffers: src buffer a, dst buffer a" },
        { { a, 0, b, 0, 6, 2 }, "params->size % sizeof(unsigned) == 0", nullptr },
        { { a, 0, b, 0, 16, 3 }, "params->wordsize == sizeof(uint16_t) || params->wordsize == sizeof(uint32_t)", nullptr },
        { { a, 0, b, 0, 16, 8 }, "params->wordsize == sizeof(uint16_t) || params->wordsize == sizeof(uint32_t)", nullptr },
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.failed);
        log.clear();
        EXPECT_FALSE(qv_buf_copy_swap(fb.gpu, &c.params));
        // Position 0 demands that the broken condition is the first message after the clear. The
        // match stops at the file name, so the check does not depend on a line number.
        EXPECT_EQ(log.find_part(std::string("Validation failed: ") + c.failed + " (blit_shaders.cpp:"), 0)
            << log.dump();
        std::string tags = "  for buffers: src ";
        tags += c.params.src == plain ? "plain buffer" : "buffer a";
        tags += ", dst buffer b";
        EXPECT_GE(log.find(c.tags ? c.tags : tags), 0) << log.dump();
    }
    // A rejected request must fail before a shader pass is made for it.
    EXPECT_TRUE(fb.passes.empty());
}

// group is the shader's local size in x, groups the dispatch count, and guard the word count at
// which surplus invocations must stop, or -1 where the groups fit exactly.
struct swap_case {
    const char *name;
    size_t size;
    int wordsize;
    size_t src_offset, dst_offset;
    bool in_place;
    int group, groups;
    long long guard;
};

TEST(CopySwap, ReversesTheBytesOfEveryWord)
{
    // Work is counted in 4-byte words, also for 16-bit swaps, with at most 256 to a group. 4100
    // bytes are 1025 words: 5 groups make 1280 invocations, so a guard at 1025 is needed. 1000
    // bytes are 250 words, which fit one group of that size, and 2048 bytes fill 2 groups exactly,
    // so neither has a guard.
    const swap_case cases[] = {
        { "one word, 16-bit", 4, 2, 0, 0, false, 1, 1, -1 },
        { "one word, 32-bit", 4, 4, 0, 0, false, 1, 1, -1 },
        { "1000 bytes: one group of 250", 1000, 2, 0, 0, false, 250, 1, -1 },
        { "4100 bytes: 5 groups of 256", 4100, 4, 0, 0, false, 256, 5, 1025 },
        { "1024 bytes: 1 group of 256", 1024, 2, 0, 0, false, 256, 1, -1 },
        { "at offsets", 40, 4, 8, 12, false, 10, 1, -1 },
        { "in place at an offset", 2048, 2, 16, 16, true, 256, 2, -1 },
        { "in place, guarded", 1100, 4, 4, 4, true, 256, 2, 275 },
    };

    for (bool constants : { true, false }) {
        for (const swap_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (constants ? "" : ", literal constants"));
            log_capture log(QV_LOG_WARN);
            fallback_gpu_config cfg;
            cfg.constants = constants;
            fallback_gpu fb(log.log(), cfg);
            // The 32 spare bytes leave room for the offsets and for bytes behind the range, where
            // a write past the end would show.
            const size_t size = c.size + 32;
            qv_buf src = storage_buffer(fb, size, "src");
            qv_buf dst = c.in_place ? src : storage_buffer(fb, size, "dst");
            ASSERT_TRUE(src && dst);
            std::vector<uint8_t> in(size), before(size, 0xA5);
            for (size_t i = 0; i < size; i++)
                in[i] = (uint8_t) (i * 7 + 1);
            memcpy(fallback_gpu::buf_mem(src), in.data(), size);
            // before holds what the bytes outside the range must still contain: the 0xA5 fill of a
            // separate destination, or the source bytes when swapping in place.
            if (!c.in_place)
                memcpy(fallback_gpu::buf_mem(dst), before.data(), size);
            else
                before = in;

            qv_buf_copy_swap_params p = { src, c.src_offset, dst, c.dst_offset, c.size, c.wordsize };
            ASSERT_TRUE(qv_buf_copy_swap(fb.gpu, &p)) << log.dump();
            ASSERT_EQ(fb.passes.size(), 1u);
            ASSERT_EQ(fb.runs.size(), 1u);
            const fallback_pass &pass = fb.passes[0];
            EXPECT_EQ(local_size(pass.glsl, 'x'), c.group);
            EXPECT_EQ(local_size(pass.glsl, 'y'), 1);
            EXPECT_EQ(guard_bound(pass.glsl, 'x'), c.guard);
            EXPECT_EQ(fb.runs[0].groups[0], c.groups);
            EXPECT_EQ(fb.runs[0].groups[1], 1);
            EXPECT_EQ(fb.runs[0].groups[2], 1);

            ASSERT_TRUE(run_swap(pass, fb.runs[0]));
            const uint8_t *out = fallback_gpu::buf_mem(dst);
            for (size_t i = 0; i < size; i++) {
                const bool swapped = i >= c.dst_offset && i < c.dst_offset + c.size;
                // Below dst_offset this wraps around, but it is used just for bytes inside the
                // range. There k ^ (wordsize - 1) mirrors a byte within its word: for 32-bit words
                // 0, 1, 2, 3 become 3, 2, 1, 0, and for 16-bit words 0 and 1 trade places.
                const size_t k = i - c.dst_offset;
                const uint8_t want = swapped ? in[c.src_offset + (k ^ (size_t) (c.wordsize - 1))] : before[i];
                ASSERT_EQ(out[i], want) << "byte " << i;
            }
            EXPECT_TRUE(all_compile(fb));
            EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
        }
    }
}

TEST(CopySwap, SwapsTheBytesOneTwoThreeFour)
{
    // 01 02 03 04 as one little-endian word.
    EXPECT_EQ(eval_word("(word & 0xFF00FF00u) >> 8 | (word & 0x00FF00FFu) << 8", 0x04030201u), 0x03040102u);
    log_capture log(QV_LOG_WARN);
    for (int ws : { 2, 4 }) {
        fallback_gpu fb(log.log());
        qv_buf src = storage_buffer(fb, 4, "src"), dst = storage_buffer(fb, 4, "dst");
        const uint8_t in[4] = { 1, 2, 3, 4 };
        memcpy(fallback_gpu::buf_mem(src), in, 4);
        qv_buf_copy_swap_params p = { src, 0, dst, 0, 4, ws };
        ASSERT_TRUE(qv_buf_copy_swap(fb.gpu, &p));
        ASSERT_TRUE(run_swap(fb.passes[0], fb.runs[0]));
        const std::vector<uint8_t> got(fallback_gpu::buf_mem(dst), fallback_gpu::buf_mem(dst) + 4);
        // A 16-bit swap reverses each half of the word separately, a 32-bit swap the whole word.
        const std::vector<uint8_t> want = ws == 2 ? std::vector<uint8_t>{ 2, 1, 4, 3 }
                                                  : std::vector<uint8_t>{ 4, 3, 2, 1 };
        EXPECT_EQ(got, want);
    }
}

TEST(CopySwap, NothingToSwap)
{
    log_capture log(QV_LOG_WARN);
    fallback_gpu fb(log.log());
    qv_buf src = storage_buffer(fb, 16, "src"), dst = storage_buffer(fb, 16, "dst");
    // A size of 0 succeeds without creating a pass, even though the offsets are not 0.
    qv_buf_copy_swap_params p = { src, 4, dst, 8, 0, 4 };
    EXPECT_TRUE(qv_buf_copy_swap(fb.gpu, &p));
    EXPECT_TRUE(fb.passes.empty());
    EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
}

} // namespace
