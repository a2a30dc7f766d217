// The frame queue's object, its entries and the rate estimator, shared by
// the queue's pushing and mapping core and its update.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <vorerovez/frame_queue.h>

#include "qv_alloc.h"

// A running estimate of an interval from a ring of samples.
struct qv_queue_estimator {
    float samples[32];
    float estimate;
    float sum;
    int idx;
    int num;
    int total;
};

void qv_queue_estimator_update(qv_queue_estimator *est, float d);

struct qv_queue_entry {
    std::atomic<int> rc; // the list's reference plus one per link
    float pts;
    qv_tex tex[4];
    qv_source_frame src;
    qv_frame frame;
    uint64_t id;
    bool mapped;
    bool map_ok;
    qv_field field;
    qv_queue_entry *primary; // set on second-field entries
    qv_queue_entry *prev, *next;
    bool links_used;
};

struct qv_tex_group {
    qv_tex tex[4];
};

struct qv_queue_t {
    qv_gpu gpu;
    qv_log log;
    std::mutex lock_strong;
    std::mutex lock_weak;
    std::condition_variable wakeup;
    qv_array<qv_queue_entry *> queue;
    uint64_t next_id;
    int interp_countdown;
    bool want_frame;
    bool eof;
    qv_queue_estimator vps, fps;
    float reported_vps, reported_fps;
    float prev_pts;
    qv_array<uint64_t> tmp_sig;
    qv_array<float> tmp_ts;
    qv_array<const qv_frame *> tmp_frame;
    qv_array<qv_tex_group> cache;
};

// Callers hold lock_weak (passed as `lk` where the call may wait or unlock).
void qv_queue_push_locked(qv_queue q, const qv_source_frame *frame);
void qv_queue_entry_unref(qv_queue q, qv_queue_entry **slot, bool recycle);
void qv_queue_entry_release(qv_queue q, qv_queue_entry *entry, bool recycle);
bool qv_queue_entry_map(qv_queue q, qv_queue_entry *entry);
qv_queue_status qv_queue_poll(qv_queue q, std::unique_lock<std::mutex> &lk,
                              const qv_queue_params *params);

// Waits on `wakeup` for up to `timeout` ns (UINT64_MAX: forever) until
// `done` holds; false when the time ran out first.
template <typename Pred>
bool qv_queue_wait(qv_queue q, std::unique_lock<std::mutex> &lk, uint64_t timeout, Pred done)
{
    if (timeout == UINT64_MAX) {
        q->wakeup.wait(lk, done);
        return true;
    }
    uint64_t ms = timeout / 1000000u;
    if (ms > 0xFFFFFFFEu)
        ms = 0xFFFFFFFEu;
    return q->wakeup.wait_for(lk, std::chrono::milliseconds(ms), done);
}
