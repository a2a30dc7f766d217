// The shared test backend's options: completion of buffer transfers now or
// late, records kept or not, timers present or left out.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/fallback_gpu.h"
#include "support/test_gpu.h"

namespace {

// Runs the shared test backend under different configurations and checks what a caller can observe
// through the qv calls and through the backend's own accessors. Each test walks a table of cases
// and builds a fresh log capture and GPU per case, so records and pending work never carry over.
// Objects are destroyed before the GPU, and the records and log are read in between, while the GPU
// still exists.
struct completion_case {
    const char *name;
    bool late;
};

// An upload from a buffer reaches the texture (and runs its callback) at
// once, or only when the GPU is finished.
TEST(TestGpu, BufferUploadsCompleteNowOrWhenFinished)
{
    const completion_case cases[] = { { "now", false }, { "late", true } };
    for (const completion_case &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log(QV_LOG_WARN);
        recording_gpu_config cfg = host_memory_config();
        cfg.late_completion = c.late;
        qv_gpu gpu = recording_gpu_create(log.log(), cfg);
        ASSERT_NE(gpu, nullptr);

        qv_tex_params tp = {};
        tp.w = tp.h = 2;
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        tp.sampleable = tp.host_writable = true;
        qv_tex tex = qv_tex_create(gpu, &tp);
        qv_buf_params bp = {};
        bp.size = 16;
        qv_buf buf = qv_buf_create(gpu, &bp);
        ASSERT_TRUE(tex && buf);
        // A 2x2 rgba8 texture takes 2 * 2 * 4 = 16 bytes, so the buffer fills it exactly. The
        // pattern runs 1, 4, 7 up to 46, without zeros or repeats, so a missing or shifted copy
        // shows up in the comparison.
        uint8_t bytes[16];
        for (int i = 0; i < 16; i++)
            bytes[i] = (uint8_t) (3 * i + 1);
        memcpy(recording_gpu_buf_mem(buf), bytes, sizeof(bytes));

        // The callback increments this through priv. In the late case that happens inside
        // qv_gpu_finish, so the counter has to outlive that call.
        int calls = 0;
        qv_tex_transfer_params p = {};
        p.tex = tex;
        p.buf = buf;
        p.callback = [](void *priv) { ++*static_cast<int *>(priv); };
        p.priv = &calls;
        ASSERT_TRUE(qv_tex_upload(gpu, &p));
        const bool arrived = memcmp(recording_gpu_tex_mem(tex), bytes, sizeof(bytes)) == 0;
        EXPECT_EQ(arrived, !c.late);
        EXPECT_EQ(calls, c.late ? 0 : 1);

        qv_gpu_finish(gpu);
        EXPECT_EQ(memcmp(recording_gpu_tex_mem(tex), bytes, sizeof(bytes)), 0);
        // Still 1 in both cases: finishing runs a late callback once and does not repeat one that
        // already ran.
        EXPECT_EQ(calls, 1);

        qv_buf_destroy(gpu, &buf);
        qv_tex_destroy(gpu, &tex);
        EXPECT_EQ(recording_gpu_records(gpu).live_bufs, 0);
        EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
        recording_gpu_destroy(&gpu);
    }
}

struct option_case {
    const char *name;
    bool quiet, no_timers;
};

TEST(TestGpu, QuietKeepsNoRecordsAndTimersCanBeLeftOut)
{
    const option_case cases[] = {
        { "recording", false, false },
        { "quiet", true, false },
        { "without timers", false, true },
    };
    for (const option_case &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log(QV_LOG_WARN);
        recording_gpu_config cfg = recording_gpu_default_config();
        cfg.quiet = c.quiet;
        cfg.no_timers = c.no_timers;
        qv_gpu gpu = recording_gpu_create(log.log(), cfg);
        ASSERT_NE(gpu, nullptr);
        recording_gpu_records(gpu).timings = { 7, 9 };

        qv_buf_params bp = {};
        bp.size = 64;
        bp.host_writable = true;
        qv_buf buf = qv_buf_create(gpu, &bp);
        ASSERT_NE(buf, nullptr);
        qv_timer timer = qv_timer_create(gpu);
        // Without timers, creation gives null and the queries are skipped, so the queued 7 and 9
        // stay unused.
        EXPECT_EQ(timer != nullptr, !c.no_timers);
        if (timer) {
            // Queued results first, then the configured one.
            EXPECT_EQ(qv_timer_query(gpu, timer), 7u);
            EXPECT_EQ(qv_timer_query(gpu, timer), 9u);
            EXPECT_EQ(qv_timer_query(gpu, timer), 0u);
            // The timer goes before the buffer, because the check below expects buf_destroy as the
            // last recorded call.
            qv_timer_destroy(gpu, &timer);
        }
        qv_buf_destroy(gpu, &buf);

        const std::vector<std::string> calls = recording_gpu_calls(gpu);
        if (c.quiet) {
            EXPECT_TRUE(calls.empty());
            // The 64-byte buffer was really created, yet the last parameters keep size 0 because
            // quiet stores none.
            EXPECT_EQ(recording_gpu_last_buf_params(gpu).size, 0u);
        } else {
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.front(), "buf_create");
            EXPECT_EQ(calls.back(), "buf_destroy");
            EXPECT_EQ(recording_gpu_last_buf_params(gpu).size, 64u);
        }
        EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
        recording_gpu_destroy(&gpu);
    }
}

} // namespace
