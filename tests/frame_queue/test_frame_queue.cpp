// The frame queue's core: time order, interlaced fields and their links, the
// rate estimator, the producer's callbacks, texture recycling, and the
// blocking push and the consumer's wait on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <vorerovez/dummy.h>
#include <vorerovez/frame_queue.h>

#include "support/test_gpu.h"
#include "utils/frame_queue_internal.h"

namespace {

// Counts the callbacks; frame_data points at one of these.
struct calls {
    // Atomic because the threaded tests use one queue, and so one calls object, from two threads.
    std::atomic<int> map{0}, unmap{0}, discard{0};
    // Makes map_cb report failure after it has counted the call and filled the frame.
    bool fail = false;
};

// Creates a texture only when slot 0 is empty, so a texture the queue hands back from its cache is
// used again. src->frame_data must point at a calls object.
bool map_cb(qv_gpu gpu, qv_tex tex[4], const qv_source_frame *src, qv_frame *out)
{
    auto *c = static_cast<calls *>(src->frame_data);
    // Counted before the result is known, so failed maps are included in the total.
    c->map++;
    if (!tex[0]) {
        qv_tex_params tp{};
        tp.w = tp.h = 4;
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        tp.sampleable = true;
        tex[0] = qv_tex_create(gpu, &tp);
    }
    out->num_planes = 1;
    out->planes[0].texture = tex[0];
    return !c->fail;
}

void unmap_cb(qv_gpu, qv_frame *, const qv_source_frame *src)
{
    // Leaves the texture alone: the queue puts it in its cache, which the recycling test checks.
    static_cast<calls *>(src->frame_data)->unmap++;
}

void discard_cb(const qv_source_frame *src)
{
    static_cast<calls *>(src->frame_data)->discard++;
}

// The destructor body runs before any member is destroyed, so cb can still count the callbacks
// that qv_queue_destroy makes, although it is declared last. The queue has to go before the GPU it
// was created on.
struct fixture : ::testing::Test {
    log_capture logs{QV_LOG_TRACE};
    qv_gpu gpu = qv_gpu_dummy_create(logs.log(), nullptr);
    qv_queue q = qv_queue_create(gpu);
    calls cb;

    ~fixture() override
    {
        // Also runs on a q that is already null, after the recycling test has destroyed the queue
        // itself.
        qv_queue_destroy(&q);
        EXPECT_EQ(q, nullptr);
        qv_gpu_dummy_destroy(&gpu);
    }
    qv_source_frame src(float pts, float duration = 0.0f, qv_field ff = QV_FIELD_NONE)
    {
        qv_source_frame s{};
        s.pts = pts;
        s.duration = duration;
        s.first_field = ff;
        s.frame_data = &cb;
        s.map = map_cb;
        s.unmap = unmap_cb;
        s.discard = discard_cb;
        return s;
    }
    void push(float pts, float duration = 0.0f, qv_field ff = QV_FIELD_NONE)
    {
        qv_source_frame s = src(pts, duration, ff);
        qv_queue_push(q, &s);
    }
    // The index is a position in time order, not an id: a removal or an out-of-order push changes
    // which frame it names.
    qv_queue_entry *entry(int i) { return q->queue[i]; }
};

using FrameQueue = fixture;

TEST(FrameQueueEstimator, RestartsOnlyAfterEightAgreeingSamples)
{
    qv_queue_estimator est{};
    // Fills the ring; num stays at 32 from here on, even when more samples arrive.
    for (int i = 0; i < 32; i++)
        qv_queue_estimator_update(&est, 0.04f);
    EXPECT_FLOAT_EQ(est.estimate, 0.04f);
    EXPECT_EQ(est.num, 32);
    // Just under 30 % longer is still the same rate: sampled, the ring stays
    // full and the oldest sample leaves the sum.
    qv_queue_estimator_update(&est, 0.0519f);
    EXPECT_EQ(est.num, 32);
    // 0.0519 / 0.04 is about 1.3 but just below it. One old sample makes room, so the mean is
    // 1.2919 / 32, about 0.04037.
    EXPECT_NEAR(est.estimate, (31 * 0.04f + 0.0519f) / 32, 1e-6);

    qv_queue_estimator fresh{};
    for (int i = 0; i < 32; i++)
        qv_queue_estimator_update(&fresh, 0.04f);
    // 40 % longer restarts; the old estimate holds until 8 samples agree.
    for (int i = 1; i <= 8; i++) {
        qv_queue_estimator_update(&fresh, 0.056f);
        // num starts again at 1 with the first sample that disagrees, while estimate still reports
        // the old rate.
        EXPECT_EQ(fresh.num, i);
        EXPECT_FLOAT_EQ(fresh.estimate, i < 8 ? 0.04f : 0.056f) << i;
    }
    // total counts over the restart, 32 + 8, unlike num.
    EXPECT_EQ(fresh.total, 40);
}

TEST_F(FrameQueue, RateEstimateFromPushes)
{
    push(0.0f);
    EXPECT_EQ(q->fps.estimate, 0.0f);
    push(0.04f);
    EXPECT_FLOAT_EQ(q->fps.estimate, 0.04f);
    push(1.0f); // 24 estimates: a jump
    EXPECT_GE(logs.find("Discontinuous source PTS jump 0.040000 -> 1.000000", QV_LOG_DEBUG), 0);
    // Only the step from 0 to 0.04 was sampled. The gap of 0.96 is 24 times the estimate, so it is
    // logged and left out, as is the backward step below.
    EXPECT_EQ(q->fps.total, 1);
    push(0.5f); // out of order
    EXPECT_GE(logs.find("Non monotonically increasing PTS 1.000000 -> 0.500000"), 0);
    EXPECT_EQ(q->fps.total, 1);
    // Kept in time order; equal times keep their arrival order.
    push(0.5f);
    ASSERT_EQ(q->queue.num, 5);
    float want[] = {0.0f, 0.04f, 0.5f, 0.5f, 1.0f};
    for (int i = 0; i < 5; i++)
        EXPECT_FLOAT_EQ(entry(i)->pts, want[i]) << i;
    // Ids follow the order of the pushes: 1.0 took id 2, so the two frames at 0.5 have ids 3 and 4
    // and stay in that order.
    EXPECT_EQ(entry(2)->id, 3u);
    EXPECT_EQ(entry(3)->id, 4u);
}

TEST_F(FrameQueue, DurationSeedsEstimateAndNonZeroStartIsLogged)
{
    push(0.5f, 0.04f);
    EXPECT_FLOAT_EQ(q->fps.estimate, 0.04f);
    // The estimate comes from the frame's own duration, not from a measured step, so no sample is
    // counted.
    EXPECT_EQ(q->fps.total, 0);
    EXPECT_GE(logs.find("First frame received with non-zero PTS 0.500000", QV_LOG_DEBUG), 0);
    EXPECT_GE(logs.find("Added new frame id 0 with PTS 0.500000", QV_LOG_TRACE), 0);
}

TEST_F(FrameQueue, EndOfStream)
{
    qv_queue_push(q, nullptr);
    qv_queue_push(q, nullptr);
    int n = 0;
    // The second end-of-stream push must not log again, so the exact line is counted and not
    // merely searched for.
    for (const log_line &l : logs.lines())
        n += l.msg == "Received EOF, draining frame queue...";
    EXPECT_EQ(n, 1);
    push(0.0f);
    EXPECT_EQ(q->queue.num, 0);
    // A refused frame still gets its discard callback, which is the producer's chance to release
    // it.
    EXPECT_EQ(cb.discard, 1);
    EXPECT_GE(logs.find("Received frame after EOF signaled... discarding frame!", QV_LOG_INFO), 0);
    // Reset clears end of stream.
    qv_queue_reset(q);
    push(0.0f);
    EXPECT_EQ(q->queue.num, 1);
}

TEST_F(FrameQueue, InterlacedFramesAreLinked)
{
    push(0.0f, 0.04f, QV_FIELD_TOP);
    ASSERT_EQ(q->queue.num, 2);
    // One push makes two entries, the second half a duration later: 0 + 0.04 / 2 = 0.02.
    qv_queue_entry *a = entry(0), *a2 = entry(1);
    EXPECT_FLOAT_EQ(a2->pts, 0.02f);
    EXPECT_EQ(a->field, QV_FIELD_TOP);
    EXPECT_EQ(a2->field, QV_FIELD_BOTTOM);
    EXPECT_EQ(a2->primary, a);
    EXPECT_GE(logs.find("Added second field id 1 with PTS 0.020000", QV_LOG_TRACE), 0);

    // Map the second field: its frame is the primary's, with links.
    ASSERT_TRUE(qv_queue_entry_map(q, a2));
    // Both fields share the source frame, so the map callback runs for the primary and not once
    // per field.
    EXPECT_EQ(cb.map, 1);
    EXPECT_EQ(a2->frame.field, QV_FIELD_BOTTOM);
    EXPECT_EQ(a2->frame.first_field, QV_FIELD_TOP);
    EXPECT_EQ(a2->frame.next, nullptr);
    EXPECT_TRUE(a2->links_used);
    // Kept as a number, because the push below changes the id in the entry.
    uint64_t old_id = a2->id;

    push(0.04f, 0.04f, QV_FIELD_TOP);
    ASSERT_EQ(q->queue.num, 4);
    qv_queue_entry *b = entry(2);
    EXPECT_EQ(a->next, b);
    // Links lead to the first entry of the neighbouring frame for both fields, never to its second
    // field.
    EXPECT_EQ(a2->next, b);
    EXPECT_EQ(b->prev, a);
    EXPECT_EQ(entry(3)->prev, a);
    // A link handed out before changed: the entry's signature is renewed.
    EXPECT_NE(a2->id, old_id);
    // Cleared along with the renewal, since the new links have not been handed out yet.
    EXPECT_FALSE(a2->links_used);
    EXPECT_EQ(a->rc.load(), 4); // the list, its second field, and both of b's entries
}

TEST_F(FrameQueue, InterlacedWithoutRateIsProgressive)
{
    push(0.0f, 0.0f, QV_FIELD_TOP);
    EXPECT_EQ(q->queue.num, 1);
    // With no duration and no earlier frame there is no rate to place a second field by, so the
    // frame is queued once, as progressive.
    EXPECT_EQ(entry(0)->field, QV_FIELD_NONE);
    EXPECT_GE(logs.find_part("specified as interlaced, but no FPS information known yet!"), 0);
}

TEST_F(FrameQueue, CallbacksAndTextureRecycling)
{
    push(0.0f);
    push(0.04f);
    push(0.08f);
    ASSERT_TRUE(qv_queue_entry_map(q, entry(0)));
    ASSERT_TRUE(qv_queue_entry_map(q, entry(0))); // mapped once
    EXPECT_EQ(cb.map, 1);
    qv_tex t = entry(0)->tex[0];
    ASSERT_NE(t, nullptr);
    // Dropping a mapped frame unmaps it and recycles its textures.
    qv_queue_entry_release(q, entry(0), true);
    // The release leaves the array slot in place, so the test removes it itself; entry(0) must not
    // be used in between.
    qv_array_remove_at(q->queue, 0);
    EXPECT_EQ(cb.unmap, 1);
    ASSERT_EQ(q->cache.num, 1);
    push(0.12f);
    // With the first frame gone, the new one sits at index 2, after 0.04 and 0.08. It holds the
    // cached texture before it has been mapped.
    EXPECT_EQ(entry(2)->tex[0], t);
    EXPECT_EQ(q->cache.num, 0);

    // A failed map is not retried.
    cb.fail = true;
    EXPECT_FALSE(qv_queue_entry_map(q, entry(1)));
    EXPECT_FALSE(qv_queue_entry_map(q, entry(1)));
    // One success and one failure; the second attempt on the failed entry returns false without
    // calling back.
    EXPECT_EQ(cb.map, 2);
    EXPECT_GE(logs.find("Failed mapping frame id 2 with PTS 0.080000", QV_LOG_ERROR), 0);

    // Destroy: discard for the two never-mapped frames, nothing for the
    // failed one, unmap only for successes.
    qv_queue_destroy(&q);
    // The two are the frames at 0.04 and 0.12. The unmap counted below is the one from the release
    // above.
    EXPECT_EQ(cb.discard, 2);
    EXPECT_EQ(cb.unmap, 1);
}

TEST_F(FrameQueue, BlockingPushWaitsForTheConsumer)
{
    qv_source_frame s = src(0.0f);
    // Timeouts are in nanoseconds, so this is 20 ms. The first two pushes find room and succeed.
    EXPECT_TRUE(qv_queue_push_block(q, 20'000'000, &s));
    s.pts = 0.04f;
    EXPECT_TRUE(qv_queue_push_block(q, 20'000'000, &s));
    // Two unmapped frames and nobody asking: times out, nothing pushed.
    s.pts = 0.08f;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(qv_queue_push_block(q, 20'000'000, &s));
    // Asks for a little less than the 20 ms timeout, to leave room for timer precision.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
    EXPECT_EQ(q->queue.num, 2);

    // A consumer on another thread maps the newest frame: the push goes on.
    std::atomic<bool> pushed{false};
    // The lambda holds s and pushed by reference, so neither may be touched or go out of scope
    // before the join.
    std::thread producer([&] {
        pushed = qv_queue_push_block(q, 5'000'000'000u, &s);
    });
    // Makes it likely, not certain, that the producer is already waiting when the frame gets
    // mapped.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        // Mapping and waking happen under lock_weak, so a producer cannot miss the change between
        // its test and its wait.
        std::lock_guard weak(q->lock_weak);
        EXPECT_TRUE(qv_queue_entry_map(q, entry(1)));
        q->wakeup.notify_one();
    }
    // The join has to come before the queue is read below without a lock.
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(q->queue.num, 3);
}

TEST_F(FrameQueue, PollWaitsForAPush)
{
    qv_queue_params params{};
    {
        // A unique_lock, not a lock_guard, because a poll that waits must be able to let go of the
        // lock for a producer to get in.
        std::unique_lock weak(q->lock_weak);
        EXPECT_EQ(qv_queue_poll(q, weak, &params), QV_QUEUE_MORE); // no wait
        params.timeout = 10'000'000;
        EXPECT_EQ(qv_queue_poll(q, weak, &params), QV_QUEUE_MORE); // timed out
    }

    // Two unmapped frames block the producer until the consumer wants one.
    push(0.0f);
    push(0.04f);
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        qv_source_frame s = src(0.08f);
        pushed = qv_queue_push_block(q, 5'000'000'000u, &s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    params.timeout = 5'000'000'000u;
    {
        // The scope ends before the join, so the lock is not held while waiting for the producer
        // to finish.
        std::unique_lock weak(q->lock_weak);
        EXPECT_EQ(qv_queue_poll(q, weak, &params), QV_QUEUE_OK);
        // The request is withdrawn once the poll returns; left set, it would let later pushes past
        // the limit.
        EXPECT_FALSE(q->want_frame);
    }
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(q->queue.num, 3);

    // Either order works: a poll that starts first is woken, and one that starts later finds the
    // stream already ended.
    std::thread eof([&] { qv_queue_push(q, nullptr); });
    {
        std::unique_lock weak(q->lock_weak);
        qv_queue_status st = qv_queue_poll(q, weak, &params);
        EXPECT_EQ(st, QV_QUEUE_EOF);
    }
    eof.join();
}

qv_queue_status producer_cb(qv_source_frame *out, const qv_queue_params *params)
{
    auto *n = static_cast<int *>(params->priv);
    if (*n >= 2)
        return QV_QUEUE_EOF;
    *out = qv_source_frame{};
    // Gives 0 and then 0.04. frame_data stays null, so map_cb must not run on these frames; the
    // test only queues them.
    out->pts = 0.04f * (*n)++;
    out->map = map_cb;
    return QV_QUEUE_OK;
}

TEST_F(FrameQueue, PollCallsTheProducer)
{
    int n = 0;
    qv_queue_params params{};
    params.get_frame = producer_cb;
    params.priv = &n;
    // Held across all the polls, including those that call the producer on this same thread.
    std::unique_lock weak(q->lock_weak);
    EXPECT_EQ(qv_queue_poll(q, weak, &params), QV_QUEUE_OK);
    EXPECT_EQ(qv_queue_poll(q, weak, &params), QV_QUEUE_OK);
    EXPECT_EQ(qv_queue_poll(q, weak, &params), QV_QUEUE_EOF);
    EXPECT_TRUE(q->eof);
    EXPECT_EQ(qv_queue_poll(q, weak, &params), QV_QUEUE_EOF);
    EXPECT_EQ(q->queue.num, 2);
}

qv_queue_status bad_producer(qv_source_frame *, const qv_queue_params *)
{
    // A status the queue does not accept, which it must report and not pass on to its caller.
    return static_cast<qv_queue_status>(7);
}

TEST_F(FrameQueue, InvalidProducerStatusIsAnError)
{
    qv_queue_params params{};
    params.get_frame = bad_producer;
    qv_frame_mix mix{};
    EXPECT_EQ(qv_queue_update(q, &mix, &params), QV_QUEUE_ERR);
    EXPECT_GE(logs.find("Frame queue producer returned invalid status 7", QV_LOG_ERROR), 0);
}

} // namespace

namespace {

// A producer of frames every `step` seconds from 0, on demand.
struct producer {
    calls *cb;
    float step;
    int n = 0;
    // Practically endless; a smaller limit would make produce signal end of stream.
    int limit = 1 << 30;
};

qv_queue_status produce(qv_source_frame *out, const qv_queue_params *params)
{
    auto *p = static_cast<producer *>(params->priv);
    if (p->n >= p->limit)
        return QV_QUEUE_EOF;
    *out = qv_source_frame{};
    // Uses n for this frame's time and then advances it, so the first frame is at 0.
    out->pts = p->step * p->n++;
    out->frame_data = p->cb;
    out->map = map_cb;
    out->unmap = unmap_cb;
    out->discard = discard_cb;
    return QV_QUEUE_OK;
}

using FrameQueueUpdate = fixture;

TEST_F(FrameQueueUpdate, OversamplesTwoFramesAt24On60)
{
    producer prod{&cb, 1.0f / 24};
    qv_queue_params p{};
    p.radius = 0.0f;
    p.vsync_duration = 1.0f / 60;
    p.interpolation_threshold = 0.01f;
    p.get_frame = produce;
    p.priv = &prod;
    qv_frame_mix mix{};
    for (int i = 0; i < 20; i++) {
        // The last target is 19/60, or 7.6 frames, so frames 7 and 8 surround it with timestamps
        // of about -0.6 and 0.4.
        p.pts = i / 60.0f;
        ASSERT_EQ(qv_queue_update(q, &mix, &p), QV_QUEUE_OK) << i;
    }
    ASSERT_EQ(mix.num_frames, 2);
    // Counted in source frames: (1/60) / (1/24) = 0.4. The timestamps use the same unit, which is
    // why neighbours are 1 apart.
    EXPECT_NEAR(mix.vsync_duration, 0.4f, 1e-3);
    EXPECT_LE(mix.timestamps[0], 0.0f);
    EXPECT_GE(mix.timestamps[1], 0.0f);
    EXPECT_NEAR(mix.timestamps[1] - mix.timestamps[0], 1.0f, 1e-3);
    EXPECT_GE(logs.find_part("Oversampling 2 frames for target PTS"), 0);
}

TEST_F(FrameQueueUpdate, PrefetchMapsTheFirstFrames)
{
    producer prod{&cb, 0.04f};
    qv_queue_params p{};
    p.radius = 2.0f;
    p.get_frame = produce;
    p.priv = &prod;
    // With no mix to fill, the update only gets frames ready; radius 2 leads to four mapped
    // frames. The producer may have been asked for more than that.
    EXPECT_EQ(qv_queue_update(q, nullptr, &p), QV_QUEUE_OK);
    EXPECT_GE(prod.n, 4);
    EXPECT_EQ(cb.map, 4);
}

TEST_F(FrameQueueUpdate, SingleFrameChoiceAndErrors)
{
    qv_queue_params p{};
    p.pts = 0.0f;
    qv_frame_mix mix{};
    // Nothing queued, no producer, no wait: MORE at once with a zeroed mix.
    EXPECT_EQ(qv_queue_update(q, &mix, &p), QV_QUEUE_MORE);
    EXPECT_EQ(mix.num_frames, 0);

    push(1.0f);
    push(1.5f);
    // 1.0, 1.25 and 1.5 are exact as floats, so the two distances really are equal.
    p.pts = 1.25f;
    ASSERT_EQ(qv_queue_update(q, &mix, &p), QV_QUEUE_OK);
    ASSERT_EQ(mix.num_frames, 1);
    EXPECT_EQ(mix.signatures[0], 0u); // equal distances keep the earlier frame
    EXPECT_EQ(mix.vsync_duration, 1.0f);
    EXPECT_EQ(mix.timestamps[0], 0.0f);

    p.pts = 0.5f;
    // A target before the oldest frame is an error and leaves the queue as it was.
    EXPECT_EQ(qv_queue_update(q, &mix, &p), QV_QUEUE_ERR);
    EXPECT_GE(logs.find_part("Requested PTS 0.500000 is lower than the oldest frame PTS"), 0);
    EXPECT_EQ(q->queue.num, 2);

    // A jump of more than a second is not sampled.
    p.pts = 3.0f;
    // The status does not matter here, only the log line. It names 1.25 as the previous target, so
    // the failed request for 0.5 was not remembered.
    qv_queue_update(q, &mix, &p);
    EXPECT_GE(logs.find("Discontinuous target PTS jump 1.250000 -> 3.000000, ignoring..."), 0);
}

TEST_F(FrameQueueUpdate, LastFrameAtEndOfStream)
{
    push(0.0f, 0.04f);
    push(0.04f);
    qv_queue_push(q, nullptr);
    qv_queue_params p{};
    qv_frame_mix mix{};
    p.pts = 0.05f;
    EXPECT_EQ(qv_queue_update(q, &mix, &p), QV_QUEUE_OK);
    ASSERT_EQ(mix.num_frames, 1);
    // The frame at 0 is dropped, as the one at 0.04 has taken over.
    EXPECT_EQ(q->queue.num, 1);
    p.pts = 0.07f;
    EXPECT_EQ(qv_queue_update(q, &mix, &p), QV_QUEUE_OK);
    // The last frame has no duration of its own and is shown for one estimated frame more: 0.04 +
    // 0.04 = 0.08. At that point the queue is emptied and reports the end.
    p.pts = 0.08f;
    EXPECT_EQ(qv_queue_update(q, &mix, &p), QV_QUEUE_EOF);
    EXPECT_EQ(q->queue.num, 0);
}

TEST_F(FrameQueueUpdate, CountdownAfterEqualRates)
{
    producer prod{&cb, 0.04f};
    qv_queue_params p{};
    p.radius = 1.0f;
    p.vsync_duration = 0.04f;
    p.interpolation_threshold = 0.01f;
    p.get_frame = produce;
    p.priv = &prod;
    qv_frame_mix mix{};
    for (int i = 0; i < 10; i++) {
        p.pts = 0.04f * i;
        ASSERT_EQ(qv_queue_update(q, &mix, &p), QV_QUEUE_OK);
        // Source and display both step by 0.04, so the difference of 0 is below the threshold of
        // 0.01 and one frame is enough, despite the radius.
        EXPECT_EQ(mix.num_frames, 1);
    }
    EXPECT_EQ(q->interp_countdown, 6);
    EXPECT_GE(logs.find_part("below threshold 0.0100, disabling interpolation"), 0);
    // Display now a little faster (ratio 0.2): five more single frames.
    float t = 0.36f;
    int singles = 0;
    for (int i = 0; i < 8; i++) {
        t += 0.04f / 1.2f;
        p.pts = t;
        ASSERT_NE(qv_queue_update(q, &mix, &p), QV_QUEUE_ERR);
        // Read after the update, so the one that brings the countdown from 1 to 0 is not counted:
        // 6 gives 5, 4, 3, 2, 1. The check below accepts one fewer.
        if (q->interp_countdown)
            singles++;
    }
    EXPECT_EQ(q->interp_countdown, 0);
    EXPECT_GE(logs.find_part("re-enabling interpolation"), 0);
    EXPECT_GE(singles, 4);
}

// A consumer that waits for frames from a producer thread.
TEST_F(FrameQueueUpdate, WaitingUpdateTakesPushedFrames)
{
    std::atomic<bool> stop{false};
    std::thread producer_thread([&] {
        for (int i = 0; i < 6 && !stop; i++) {
            qv_source_frame s = src(0.04f * i);
            // The result is ignored, so a frame that times out is simply left out. The timeout
            // also limits how long the join can take once the consumer has stopped.
            qv_queue_push_block(q, 200'000'000, &s);
        }
    });
    qv_queue_params p{};
    p.timeout = 2'000'000'000u;
    p.interpolation_threshold = 0.01f; // equal rates: one frame each time
    qv_frame_mix mix{};
    for (int i = 0; i < 4; i++) {
        p.pts = 0.04f * i;
        EXPECT_EQ(qv_queue_update(q, &mix, &p), QV_QUEUE_OK) << i;
        EXPECT_EQ(mix.num_frames, 1);
    }
    // Set before the join, so the producer gives up its remaining frames. The thread must be
    // finished before the fixture destroys the queue.
    stop = true;
    producer_thread.join();
}

} // namespace
