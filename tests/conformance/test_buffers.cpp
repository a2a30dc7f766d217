// Buffer writes, reads, copies and initial data on every GPU: odd sizes and
// offsets, with the bytes around each range left as they were.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conformance/gpu_suite.h"

namespace {

// Fills buffers with seeded byte patterns, applies the same write or copy to a host vector and to
// the GPU buffer, and compares the two byte for byte. The fixture creates each buffer through
// make(), which records it in `bufs` for TearDown to destroy, and contents() reads a whole buffer
// back, so a stray byte outside the touched range shows up too. Different seeds keep old and new
// data apart within a test.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // Seed 1 starts 31, 44, 57. The i >> 8 term shifts the sequence every 256 bytes, so byte 256
    // is 32 and not 31 again, and data displaced by exactly 256 bytes does not match.
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t) (seed * 31 + i * 13 + (i >> 8));
    return v;
}

class Buffers : public GpuTest {
protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        if (IsSkipped() || !gpu)
            return;
        if (!gpu->limits.max_buf_size)
            GTEST_SKIP() << "the GPU has no buffers";
    }

    // The fixture owns the returned buffer, so tests must not destroy it. A failed creation is
    // recorded as a test failure but does not end the test, hence the callers' own assertion
    // before they use the handle.
    qv_buf make(size_t size, bool mapped, const void *initial = nullptr)
    {
        qv_buf_params params{};
        params.size = size;
        params.host_writable = true;
        params.host_readable = true;
        params.host_mapped = mapped;
        params.initial_data = initial;
        qv_buf buf = qv_buf_create(gpu, &params);
        EXPECT_NE(buf, nullptr);
        bufs.push_back(buf);
        return buf;
    }

    std::vector<uint8_t> contents(qv_buf buf)
    {
        std::vector<uint8_t> out(buf->params.size);
        EXPECT_TRUE(qv_buf_read(gpu, buf, 0, out.data(), out.size()));
        return out;
    }

    void TearDown() override
    {
        for (qv_buf &buf : bufs)
            qv_buf_destroy(gpu, &buf);
        GpuTest::TearDown();
    }

    std::vector<qv_buf> bufs;
};

struct range_case {
    const char *name;
    size_t buf_size;
    size_t offset; // a multiple of 4, as writes require
    size_t size;
    bool mapped;
};

class BufferRanges : public Buffers {};

// Offsets stay multiples of 4 while the sizes do not. ThreeAtTheEnd finishes exactly at the
// buffer's end (20 + 3 = 23); LargeOdd ends at 70005 and leaves 6 bytes that must survive,
// MappedLarge ends at 4097 and leaves 2.
const range_case write_cases[] = {
    { "SixAtZero", 16, 0, 6, false },
    { "OneInTheMiddle", 24, 8, 1, false },
    { "ThreeAtTheEnd", 23, 20, 3, false },
    { "OddWhole", 37, 0, 37, false },
    { "LargeOdd", 70011, 4, 70001, false },
    { "MappedOdd", 41, 12, 17, true },
    { "MappedLarge", 4099, 4, 4093, true },
};

TEST_P(BufferRanges, WritesKeepTheBytesAround)
{
    for (const range_case &c : write_cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> before = pattern(c.buf_size, 1);
        qv_buf buf = make(c.buf_size, c.mapped, before.data());
        ASSERT_NE(buf, nullptr);
        const std::vector<uint8_t> data = pattern(c.size, 2);
        qv_buf_write(gpu, buf, c.offset, data.data(), data.size());

        std::vector<uint8_t> want = before;
        std::memcpy(want.data() + c.offset, data.data(), data.size());
        EXPECT_EQ(contents(buf), want);
    }
}

TEST_P(BufferRanges, ReadsAtOddOffsets)
{
    const std::vector<uint8_t> data = pattern(301, 3);
    qv_buf buf = make(data.size(), false, data.data());
    ASSERT_NE(buf, nullptr);
    // The pairs are offset and size. { 299, 2 } and { 300, 1 } end exactly at byte 301, the end of
    // the buffer, and { 5, 0 } requires an empty read to succeed.
    const size_t ranges[][2] = { { 0, 1 }, { 1, 3 }, { 7, 101 }, { 299, 2 }, { 300, 1 }, { 5, 0 } };
    for (const auto &r : ranges) {
        // One guard byte on each side of the destination catches a read that is rounded up to a
        // larger unit. For the empty range the vector is just the two guards.
        std::vector<uint8_t> got(r[1] + 2, 0xEE);
        ASSERT_TRUE(qv_buf_read(gpu, buf, r[0], got.data() + 1, r[1]));
        EXPECT_EQ(got.front(), 0xEE);
        EXPECT_EQ(got.back(), 0xEE);
        EXPECT_EQ(std::memcmp(got.data() + 1, data.data() + r[0], r[1]), 0)
            << "offset " << r[0] << " size " << r[1];
    }
}

TEST_P(BufferRanges, CopiesAtOddOffsets)
{
    struct copy_case {
        size_t src_offset, dst_offset, size;
    };
    // Source and destination offsets are misaligned differently from each other. { 0, 255, 1 }
    // writes the last byte of the destination and { 7, 0, 249 } reads up to the last byte of the
    // source.
    const copy_case cases[] = { { 0, 0, 1 }, { 1, 2, 3 }, { 3, 5, 250 }, { 0, 255, 1 }, { 7, 0, 249 } };
    const std::vector<uint8_t> src_data = pattern(256, 4);
    const std::vector<uint8_t> dst_data = pattern(256, 5);
    for (const copy_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.src_offset << " -> " << c.dst_offset << " x " << c.size);
        qv_buf src = make(256, false, src_data.data());
        qv_buf dst = make(256, false, dst_data.data());
        ASSERT_TRUE(src && dst);
        qv_buf_copy(gpu, dst, c.dst_offset, src, c.src_offset, c.size);
        std::vector<uint8_t> want = dst_data;
        std::memcpy(want.data() + c.dst_offset, src_data.data() + c.src_offset, c.size);
        EXPECT_EQ(contents(dst), want);
        EXPECT_EQ(contents(src), src_data);
    }
}

TEST_P(BufferRanges, ChainedCopiesAndWritesKeepTheirOrder)
{
    // write A -> copy A to B -> write A again -> copy A to C: B holds the
    // first data, C the second.
    const std::vector<uint8_t> one = pattern(96, 6), two = pattern(96, 7);
    qv_buf a = make(96, false);
    qv_buf b = make(96, false);
    qv_buf c = make(96, false);
    ASSERT_TRUE(a && b && c);
    qv_buf_write(gpu, a, 0, one.data(), one.size());
    qv_buf_copy(gpu, b, 0, a, 0, 96);
    qv_buf_write(gpu, a, 0, two.data(), two.size());
    qv_buf_copy(gpu, c, 0, a, 0, 96);
    EXPECT_EQ(contents(b), one);
    EXPECT_EQ(contents(c), two);
    EXPECT_EQ(contents(a), two);
}

TEST_P(BufferRanges, PollEndsIdle)
{
    qv_buf src = make(128, false);
    qv_buf dst = make(128, false);
    ASSERT_TRUE(src && dst);
    qv_buf_copy(gpu, dst, 0, src, 0, 128);
    bool busy = true;
    // A true result means the buffer is still in use. The loop stops at the first idle answer and
    // gives up after 100 polls, so a copy that never completes fails the test instead of hanging
    // it.
    for (int i = 0; i < 100 && busy; i++)
        busy = qv_buf_poll(gpu, dst, 100000000);
    EXPECT_FALSE(busy);
    // The one copy used both buffers, so once the destination is idle the source has to be idle as
    // well, here asked with 0 as the last argument.
    EXPECT_FALSE(qv_buf_poll(gpu, src, 0));
}

QV_GPU_SUITE(BufferRanges);

} // namespace
