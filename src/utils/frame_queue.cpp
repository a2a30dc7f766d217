// The frame queue's core: creation, reset and destruction, pushing (plain
// and blocking), entry reference counts, mapping, polling the producer and
// the rate estimator.
#include "utils/frame_queue_internal.h"

#include <cmath>
#include <new>

#include "log.h"

namespace {

void destroy_textures(qv_gpu gpu, qv_tex tex[4])
{
    for (int i = 0; i < 4; i++)
        qv_tex_destroy(gpu, &tex[i]);
}

// Relaxed order is enough because the caller already reaches the entry through a live reference;
// the ordering that matters happens at the drop in qv_queue_entry_unref.
void add_ref(qv_queue_entry *e)
{
    e->rc.fetch_add(1, std::memory_order_relaxed);
}

qv_queue_entry *frame_entry(qv_queue_entry *e)
{
    return e->primary ? e->primary : e;
}

// A second field is not mapped itself, its primary is, so the state has to be read through the
// primary as well.
bool is_mapped(const qv_queue_entry *e)
{
    return e->mapped || (e->primary && e->primary->mapped);
}

// Replaces a link, releasing the old one with recycling; a link that was
// already handed out in a frame renews the entry's signature.
void set_link(qv_queue q, qv_queue_entry *e, qv_queue_entry **slot, qv_queue_entry *to)
{
    // Leaving early when nothing changes matters twice: dropping the old reference first could
    // free the very entry about to be linked, and the id would be renewed without need.
    if (*slot == to)
        return;
    qv_queue_entry_unref(q, slot, true);
    add_ref(to);
    *slot = to;
    // A field first shown with no next frame may gain one from a later push. The fresh id gives
    // the next output a different signature, so the two versions of the frame can be told apart.
    if (e->links_used) {
        e->id = q->next_id++;
        e->links_used = false;
    }
}

void release_all(qv_queue q)
{
    for (qv_queue_entry *e : q->queue)
        qv_queue_entry_release(q, e, false);
    q->queue.num = 0;
}

// `mapped` records that mapping was tried and `map_ok` that it worked. The source callback
// therefore runs at most once per entry, and a failed entry keeps failing without another attempt.
// During an update this runs with lock_weak held, so a map callback must not push to the same
// queue.
bool entry_map_one(qv_queue q, qv_queue_entry *e)
{
    if (!e->mapped) {
        QV_TRACE(q->log, "Mapping frame id %llu with PTS %f", (unsigned long long) e->id,
                 e->pts);
        e->mapped = true;
        e->map_ok = e->src.map && e->src.map(q->gpu, e->tex, &e->src, &e->frame);
        if (!e->map_ok)
            QV_ERR(q->log, "Failed mapping frame id %llu with PTS %f",
                   (unsigned long long) e->id, e->pts);
    }
    return e->map_ok;
}

} // namespace

// Running mean over up to 32 intervals in seconds, kept as a ring with its sum. The estimates are
// thus durations, not rates: 25 frames per second reads as 0.04. `d` must be positive, which the
// callers check.
void qv_queue_estimator_update(qv_queue_estimator *est, float d)
{
    int total_before = est->total;
    if (est->num > 0) {
        float mean = est->sum / est->num;
        // An interval more than 30 % off the mean restarts the window with that sample alone. With
        // a mean of 0.04, 0.05 is kept (0.01 / 0.04 = 0.25) while 0.055 restarts it (0.375).
        if (std::fabs((d - mean) / std::fmin(d, mean)) > 0.3f) {
            est->sum = 0.0f;
            est->idx = 0;
            est->num = 1;
        } else if (est->num == 32) {
            // With a full ring, `idx` points at the oldest sample, which is about to be
            // overwritten and so has to leave the sum first.
            est->sum -= est->samples[est->idx];
        } else {
            est->num++;
        }
    } else {
        est->num = 1;
    }
    est->samples[est->idx] = d;
    est->sum += d;
    est->idx = (est->idx + 1) % 32;
    est->total++;
    // The first seven samples update the estimate at once, replacing any seeded value. After that
    // a restarted window must collect eight samples before it counts, so a single hiccup leaves
    // the published estimate alone.
    if (total_before < 7 || est->num > 7)
        est->estimate = est->sum / est->num;
}

qv_queue qv_queue_create(qv_gpu gpu)
{
    void *mem = qv_zalloc(nullptr, sizeof(qv_queue_t));
    qv_queue q = new (mem) qv_queue_t{};
    q->gpu = gpu;
    q->log = gpu ? gpu->log : nullptr;
    return q;
}

// Takes no lock, so no other thread may still be using the queue. Entries are released without
// recycling, which sends their textures straight to destruction, and the cached groups follow.
void qv_queue_destroy(qv_queue *queue)
{
    qv_queue q = queue ? *queue : nullptr;
    if (!q)
        return;
    release_all(q);
    for (qv_tex_group &g : q->cache)
        destroy_textures(q->gpu, g.tex);
    q->~qv_queue_t();
    qv_free(q);
    *queue = nullptr;
}

void qv_queue_reset(qv_queue q)
{
    if (!q)
        return;
    // Same order as in qv_queue_update: strong first, then weak. The strong lock keeps a reset
    // from emptying the queue while an update has let go of the weak lock to wait for a frame.
    std::lock_guard strong(q->lock_strong);
    std::lock_guard weak(q->lock_weak);
    release_all(q);
    q->next_id = 0;
    q->interp_countdown = 0;
    q->want_frame = false;
    q->eof = false;
    q->vps = {};
    q->fps = {};
    q->reported_vps = q->reported_fps = 0.0f;
    q->prev_pts = 0.0f;
    q->tmp_sig.num = 0;
    q->tmp_ts.num = 0;
    q->tmp_frame.num = 0;
    // An empty queue lets a blocked qv_queue_push_block go ahead, so its wait has to look again.
    q->wakeup.notify_one();
}

// Clears the slot and drops one reference; an empty slot is accepted. Whoever drops the last one
// ends the source frame: discard if mapping was never tried, unmap if it succeeded, neither if it
// failed. The entry's own links are not released here, that is the job of qv_queue_entry_release.
void qv_queue_entry_unref(qv_queue q, qv_queue_entry **slot, bool recycle)
{
    qv_queue_entry *e = *slot;
    *slot = nullptr;
    if (!e || e->rc.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (!e->mapped && e->src.discard) {
        QV_TRACE(q->log, "Discarding unused frame id %llu with PTS %f",
                 (unsigned long long) e->id, e->pts);
        e->src.discard(&e->src);
    }
    if (e->map_ok && e->src.unmap) {
        QV_TRACE(q->log, "Unmapping frame id %llu with PTS %f", (unsigned long long) e->id,
                 e->pts);
        e->src.unmap(q->gpu, &e->frame, &e->src);
    }
    if (recycle) {
        bool any = false;
        for (qv_tex t : e->tex) {
            if (t) {
                qv_tex_invalidate(q->gpu, t);
                any = true;
            }
        }
        // Entries without textures, such as second fields, add nothing, so the cache holds no
        // empty groups.
        if (any) {
            qv_tex_group g;
            for (int i = 0; i < 4; i++)
                g.tex[i] = e->tex[i];
            qv_array_append(q, q->cache, g);
        }
    } else {
        destroy_textures(q->gpu, e->tex);
    }
    qv_free(e);
}

// Takes an entry out of service. Neighbouring interlaced entries point at each other through prev
// and next, so the links must go first or the cycle would keep them all alive. The entry itself
// may live on while a neighbour or its second field still refers to it. The caller must remove the
// pointer from the queue array itself.
void qv_queue_entry_release(qv_queue q, qv_queue_entry *entry, bool recycle)
{
    qv_queue_entry_unref(q, &entry->primary, recycle);
    qv_queue_entry_unref(q, &entry->prev, recycle);
    qv_queue_entry_unref(q, &entry->next, recycle);
    qv_queue_entry_unref(q, &entry, recycle);
}

// Expects lock_weak to be held. A null frame marks the end of the stream; from then on frames are
// discarded until qv_queue_reset clears the mark. Otherwise the frame is copied into a new entry,
// inserted in PTS order, and an interlaced one becomes two entries.
void qv_queue_push_locked(qv_queue q, const qv_source_frame *frame)
{
    if (!frame) {
        if (q->eof)
            return;
        q->wakeup.notify_one();
        QV_TRACE(q->log, "Received EOF, draining frame queue...");
        q->want_frame = false;
        q->eof = true;
        return;
    }
    if (q->eof) {
        QV_INFO(q->log, "Received frame after EOF signaled... discarding frame!");
        if (frame->discard)
            frame->discard(frame);
        return;
    }
    q->wakeup.notify_one();

    // Rates are counted per queue entry, and an interlaced frame makes two of them: a duration of
    // 0.04 seeds the estimate with 0.02. That matches the intervals measured below, which run from
    // the previous second field to the new frame.
    float u = frame->duration;
    if (frame->first_field != QV_FIELD_NONE)
        u /= 2.0f;
    if (q->fps.estimate == 0.0f && u > 0.0f && std::isnormal(u))
        q->fps.estimate = u;

    if (q->queue.num > 0) {
        float last = q->queue[q->queue.num - 1]->pts;
        float d = frame->pts - last;
        // Steps backwards, repeats and jumps of more than ten intervals are kept out of the
        // estimator, but the frame itself is still queued.
        if (d <= 0.0f) {
            QV_DEBUG(q->log, "Non monotonically increasing PTS %f -> %f", last, frame->pts);
        } else if (q->fps.estimate != 0.0f && d > 10.0f * q->fps.estimate) {
            QV_DEBUG(q->log, "Discontinuous source PTS jump %f -> %f", last, frame->pts);
        } else {
            qv_queue_estimator_update(&q->fps, d);
        }
    } else if (frame->pts != 0.0f) {
        QV_DEBUG(q->log, "First frame received with non-zero PTS %f", frame->pts);
    }

    qv_queue_entry *e = qv_znew<qv_queue_entry>(q);
    e->rc.store(1, std::memory_order_relaxed);
    e->pts = frame->pts;
    e->src = *frame;
    e->id = q->next_id++;
    // Hands the most recently recycled textures to the new entry, so its map callback finds them
    // in `tex` and can reuse them. Shrinking the cache moves ownership, so the group is not
    // destroyed twice.
    if (q->cache.num > 0) {
        const qv_tex_group &g = q->cache[q->cache.num - 1];
        for (int i = 0; i < 4; i++)
            e->tex[i] = g.tex[i];
        q->cache.num--;
    }
    QV_TRACE(q->log, "Added new frame id %llu with PTS %f", (unsigned long long) e->id, e->pts);

    // Searches from the back, since frames mostly arrive in order. The new entry goes behind the
    // last one with an equal or earlier PTS: 0.08 pushed into 0, 0.04, 0.12 gets index 2. If there
    // is none, it goes to the front.
    int c = 0;
    for (int i = q->queue.num - 1; i >= 0; i--) {
        if (q->queue[i]->pts <= e->pts) {
            c = i + 1;
            break;
        }
    }

    bool interlaced = frame->first_field != QV_FIELD_NONE;
    float field_pts = 0.0f;
    if (interlaced) {
        // The second field lies halfway to the following entry if there is one, otherwise half a
        // duration later: PTS 1.00 with duration 0.04 gives 1.02. The last resort adds the whole
        // estimate, because that is already the spacing of single entries.
        if (c < q->queue.num) {
            field_pts = (e->pts + q->queue[c]->pts) / 2.0f;
        } else if (frame->duration > 0.0f) {
            field_pts = e->pts + frame->duration / 2.0f;
        } else if (q->fps.estimate != 0.0f) {
            field_pts = e->pts + q->fps.estimate;
        } else {
            QV_ERR(q->log,
                   "Frame with PTS %f specified as interlaced, but no FPS information known "
                   "yet! Please specify a valid `qv_source_frame.duration`. Treating as "
                   "progressive...",
                   e->pts);
            interlaced = false;
        }
    }

    if (!interlaced) {
        qv_array_insert(q, q->queue, c, e);
    } else {
        e->field = frame->first_field;
        qv_queue_entry *f2 = qv_znew<qv_queue_entry>(q);
        f2->rc.store(1, std::memory_order_relaxed);
        f2->pts = field_pts;
        // The second field holds only its primary: the source frame, its
        // callbacks and textures stay with the one entry that maps and
        // releases it.
        f2->primary = e;
        // Keeps the mapped source alive after the first field has left the queue, for as long as
        // the second still needs it.
        add_ref(e);
        f2->field = frame->first_field == QV_FIELD_TOP ? QV_FIELD_BOTTOM : QV_FIELD_TOP;
        f2->id = q->next_id++;
        QV_TRACE(q->log, "Added second field id %llu with PTS %f", (unsigned long long) f2->id,
                 f2->pts);

        if (c > 0) {
            // Links go to the entry that owns the source frame, not to a second field, so that
            // they can be mapped directly. Each field takes its own reference.
            qv_queue_entry *before = frame_entry(q->queue[c - 1]);
            add_ref(before);
            e->prev = before;
            add_ref(before);
            f2->prev = before;
            // Both fields of the preceding frame need the new `next`. With A and its second field
            // A2 queued, pushing B visits A2, then A, and stops at whatever belongs to an earlier
            // frame.
            for (int i = c - 1; i >= 0; i--) {
                qv_queue_entry *p = q->queue[i];
                if (p != before && p->primary != before)
                    break;
                set_link(q, p, &p->next, e);
            }
        }
        if (c < q->queue.num) {
            qv_queue_entry *after = frame_entry(q->queue[c]);
            add_ref(after);
            e->next = after;
            add_ref(after);
            f2->next = after;
            qv_queue_entry *at = q->queue[c];
            set_link(q, at, &at->prev, e);
        }
        qv_array_insert(q, q->queue, c, e);
        qv_array_insert(q, q->queue, c + 1, f2);
    }
    // This is what qv_queue_poll waits for after it has asked for a frame.
    q->want_frame = false;
}

void qv_queue_push(qv_queue q, const qv_source_frame *frame)
{
    if (!q)
        return;
    std::lock_guard weak(q->lock_weak);
    qv_queue_push_locked(q, frame);
}

// Holds the producer back so that it doesn't run far ahead of the display. A zero timeout or a
// null frame is pushed without waiting. On false the wait ran out and the frame was not taken, so
// it still belongs to the caller.
bool qv_queue_push_block(qv_queue q, uint64_t timeout, const qv_source_frame *frame)
{
    if (!q)
        return false;
    std::unique_lock weak(q->lock_weak);
    if (timeout && frame && !q->eof) {
        // There is room when the consumer asks, when fewer than two entries are queued, or when
        // one of the newest two is already mapped. The end of the stream also ends the wait; the
        // push then discards the frame.
        auto may_push = [q] {
            if (q->want_frame || q->eof || q->queue.num < 2)
                return true;
            return is_mapped(q->queue[q->queue.num - 1]) ||
                   is_mapped(q->queue[q->queue.num - 2]);
        };
        if (!qv_queue_wait(q, weak, timeout, may_push))
            return false;
    }
    qv_queue_push_locked(q, frame);
    return true;
}

// Maps the entry's source and both linked neighbours, as a deinterlacer reads those too. All of
// them are tried even if one fails, and `entry->frame` is completed only when all succeed.
bool qv_queue_entry_map(qv_queue q, qv_queue_entry *entry)
{
    qv_queue_entry *fe = frame_entry(entry);
    bool ok = entry_map_one(q, fe);
    if (entry->prev)
        ok &= entry_map_one(q, entry->prev);
    if (entry->next)
        ok &= entry_map_one(q, entry->next);
    if (!ok)
        return false;
    // A second field has no mapped frame of its own, so it copies its primary's and then sets its
    // own field below.
    if (entry->primary)
        entry->frame = entry->primary->frame;
    if (entry->field != QV_FIELD_NONE) {
        entry->frame.field = entry->field;
        entry->frame.first_field = fe->src.first_field;
        entry->frame.prev = entry->prev ? &entry->prev->frame : nullptr;
        entry->frame.next = entry->next ? &entry->next->frame : nullptr;
        // The neighbour pointers are now part of what the caller sees, so set_link must renew the
        // id if they change.
        entry->links_used = true;
    }
    return true;
}

// Gets at most one more frame, either from the get_frame callback or by waiting for another thread
// to push. Needs `lk` locked and returns with it locked, but lets go of it in between, so entries
// may have been inserted meanwhile. None are removed, because an update holds lock_strong
// throughout.
qv_queue_status qv_queue_poll(qv_queue q, std::unique_lock<std::mutex> &lk,
                              const qv_queue_params *params)
{
    if (q->eof)
        return QV_QUEUE_EOF;
    if (params->get_frame) {
        qv_source_frame src{};
        // The callback may take long or push to this queue itself, which would block on lock_weak
        // if it were still held.
        lk.unlock();
        qv_queue_status st = params->get_frame(&src, params);
        lk.lock();
        switch (st) {
        case QV_QUEUE_OK: qv_queue_push_locked(q, &src); break;
        case QV_QUEUE_EOF: qv_queue_push_locked(q, nullptr); break;
        case QV_QUEUE_ERR:
        case QV_QUEUE_MORE: return st;
        default:
            // An unknown status would make callers poll forever.
            QV_ERR(q->log, "Frame queue producer returned invalid status %d", (int) st);
            return QV_QUEUE_ERR;
        }
        // Let producers that wait on the lock push before the caller goes on.
        lk.unlock();
        lk.lock();
        return st;
    }
    if (!params->timeout)
        return QV_QUEUE_MORE;
    // Admits a producer waiting in qv_queue_push_block. If the wait below times out the flag stays
    // set, so the next blocking push gets in at once.
    q->want_frame = true;
    q->wakeup.notify_one();
    if (!qv_queue_wait(q, lk, params->timeout, [q] { return !q->want_frame; }))
        return QV_QUEUE_MORE;
    return q->eof ? QV_QUEUE_EOF : QV_QUEUE_OK;
}

// ---------------------------------------------------------------------------
// The update: display-rate estimate, dropping past frames, polling for more,
// the interpolation decision and the output mix.

namespace {

using weak_lock = std::unique_lock<std::mutex>;

qv_queue_entry *newest(qv_queue q)
{
    return q->queue[q->queue.num - 1];
}

// The newest entry at or before `e`, or NULL.
qv_queue_entry *last_in_window(qv_queue q, float e)
{
    for (int i = q->queue.num - 1; i >= 0; i--) {
        if (q->queue[i]->pts <= e)
            return q->queue[i];
    }
    return nullptr;
}

// Drops from the front every entry that has a successor at or before t.
void drop_past(qv_queue q, float t)
{
    int n = 0;
    while (n + 1 < q->queue.num && q->queue[n + 1]->pts <= t)
        n++;
    for (int i = 0; i < n; i++)
        qv_queue_entry_release(q, q->queue[i], true);
    if (n)
        qv_array_remove_at(q->queue, 0, n);
}

// Moves the queue on to time t and tries to leave two entries in it. MORE means the producer had
// nothing yet, possibly with the queue empty, so callers must check the count before using an
// entry.
qv_queue_status advance(qv_queue q, weak_lock &lk, float t, const qv_queue_params *params)
{
    drop_past(q, t);
    qv_queue_status res = QV_QUEUE_OK;
    bool ended = false;
    while (q->queue.num < 2) {
        qv_queue_status st = qv_queue_poll(q, lk, params);
        if (st == QV_QUEUE_EOF) {
            if (!q->queue.num)
                return QV_QUEUE_EOF;
            // The producer may have pushed its last frames together with the
            // end: those are still to be shown, so the end is decided below,
            // from what is left.
            drop_past(q, t);
            ended = true;
            break;
        }
        if (st == QV_QUEUE_ERR)
            return QV_QUEUE_ERR;
        if (st == QV_QUEUE_OK || st == QV_QUEUE_MORE) {
            // A frame that has just arrived may already be past too, so the count is only
            // meaningful after dropping again.
            drop_past(q, t);
            if (st == QV_QUEUE_MORE)
                return QV_QUEUE_MORE;
        }
    }
    if (!ended && q->queue.num >= 2) {
        // The second entry is shown next; a field needs its next frame. At
        // the end of the stream it simply has none.
        qv_queue_entry *second = q->queue[1];
        if (second->field != QV_FIELD_NONE && !second->next) {
            qv_queue_status st = qv_queue_poll(q, lk, params);
            if (st == QV_QUEUE_ERR)
                return QV_QUEUE_ERR;
            if (st == QV_QUEUE_MORE)
                res = QV_QUEUE_MORE;
        }
    }
    if (q->eof && q->queue.num == 1) {
        qv_queue_entry *e = q->queue[0];
        float fps = q->fps.estimate;
        // The last frame stays up for one more interval: at PTS 1.00 with an estimate of 0.04 the
        // end is reported from 1.04 on. A lone frame at PTS 0, or one without a known rate, is
        // kept and doesn't end the stream.
        if (e->pts == 0.0f || fps == 0.0f || t < e->pts + fps)
            return QV_QUEUE_OK;
        qv_queue_entry_release(q, e, true);
        q->queue.num = 0;
        return QV_QUEUE_EOF;
    }
    return res;
}

void log_fps(qv_queue q)
{
    // Waits for eight samples on both sides, then reports again only when either estimate has
    // moved by 30 % or more from the last reported one.
    if (q->fps.total < 8 || q->vps.total < 8)
        return;
    auto far = [](float a, float b) { return std::fabs((a - b) / std::fmin(a, b)) >= 0.3f; };
    float fps = q->fps.estimate, vps = q->vps.estimate;
    if (q->reported_fps == 0.0f || q->reported_vps == 0.0f || far(fps, q->reported_fps) ||
        far(vps, q->reported_vps)) {
        QV_INFO(q->log, "Estimated source FPS: %.3f, display FPS: %.3f", 1.0 / fps, 1.0 / vps);
        q->reported_fps = fps;
        q->reported_vps = vps;
    }
}

void clear_output(qv_queue q, qv_frame_mix *out)
{
    q->tmp_sig.num = 0;
    q->tmp_ts.num = 0;
    q->tmp_frame.num = 0;
    if (out)
        *out = qv_frame_mix{};
}

void append_output(qv_queue q, qv_queue_entry *e, float ts)
{
    qv_array_append(q, q->tmp_sig, e->id);
    qv_array_append(q, q->tmp_ts, ts);
    qv_array_append(q, q->tmp_frame, static_cast<const qv_frame *>(&e->frame));
}

// The mix borrows the queue's own arrays and the frames inside its entries, so it holds only until
// the next update or reset. Call this after the last append, since growing an array may move it.
void finish_output(qv_queue q, qv_frame_mix *out, float vsync)
{
    out->num_frames = q->tmp_frame.num;
    out->frames = q->tmp_frame.elem;
    out->signatures = q->tmp_sig.elem;
    out->timestamps = q->tmp_ts.elem;
    out->vsync_duration = vsync;
}

qv_queue_status output_single(qv_queue q, qv_frame_mix *out, const qv_queue_params *params)
{
    clear_output(q, out);
    // Nothing is due yet: the result is OK with an empty mix, which callers must be ready for.
    if (!q->queue.num || q->queue[0]->pts > params->pts)
        return QV_QUEUE_OK;
    int best = 0;
    // PTS are sorted, so the search can stop as soon as the distance no longer shrinks. For target
    // 1.03, entry 1.04 wins over 1.00; on a tie the earlier one stays.
    while (best + 1 < q->queue.num &&
           std::fabs(q->queue[best + 1]->pts - params->pts) <
               std::fabs(q->queue[best]->pts - params->pts))
        best++;
    qv_queue_entry *e = q->queue[best];
    if (!qv_queue_entry_map(q, e))
        return QV_QUEUE_ERR;
    append_output(q, e, 0.0f);
    finish_output(q, out, 1.0f);
    QV_TRACE(q->log, "Showing single frame id %llu with PTS %f for target PTS %f",
             (unsigned long long) e->id, e->pts, params->pts);
    log_fps(q);
    return QV_QUEUE_OK;
}

qv_queue_status show_single(qv_queue q, weak_lock &lk, qv_frame_mix *out,
                            const qv_queue_params *params)
{
    qv_queue_status s = advance(q, lk, params->pts, params);
    if (s == QV_QUEUE_ERR || s == QV_QUEUE_EOF)
        return s;
    if (s == QV_QUEUE_MORE && !q->queue.num) {
        clear_output(q, out);
        return QV_QUEUE_MORE;
    }
    if (!out)
        return QV_QUEUE_OK;
    return output_single(q, out, params);
}

// Builds a mix with timestamps in units of the source interval, relative to the target. With a
// radius it covers that many intervals on either side; without one it takes the two frames around
// the target. The caller guarantees a non-zero fps estimate, which is divided by here.
qv_queue_status interpolate(qv_queue q, weak_lock &lk, qv_frame_mix *out,
                            const qv_queue_params *params)
{
    // Read once, since pushes during the polls can change the estimate and the window and
    // timestamps must agree.
    float fps = q->fps.estimate;
    if (params->radius) {
        // The radius counts source intervals: 2 at an estimate of 0.04 gives a window of 0.08
        // seconds each way.
        float w = params->radius * fps;
        qv_queue_status s = advance(q, lk, params->pts - w, params);
        if (s == QV_QUEUE_ERR || s == QV_QUEUE_EOF)
            return s;
        float e = params->pts + w;
        if (s != QV_QUEUE_MORE) {
            bool filling = true;
            while (filling && (!q->queue.num || e > newest(q)->pts)) {
                qv_queue_status st = qv_queue_poll(q, lk, params);
                switch (st) {
                case QV_QUEUE_ERR: return QV_QUEUE_ERR;
                case QV_QUEUE_MORE: s = QV_QUEUE_MORE; filling = false; break;
                case QV_QUEUE_EOF:
                    // At the end of the stream the mix goes on until one interval past the newest
                    // frame, so that this frame gets its full time.
                    if (!q->queue.num || params->pts >= newest(q)->pts + fps)
                        return QV_QUEUE_EOF;
                    s = QV_QUEUE_OK;
                    filling = false;
                    break;
                default: break;
                }
            }
            // The window is covered. Its last field needs the next frame for
            // deinterlacing; entries past the window need nothing, so asking
            // for them would read ahead without bound. At the end of the
            // stream the field has no next frame and the mix is still shown.
            if (filling) {
                qv_queue_entry *last = last_in_window(q, e);
                if (last && last->field != QV_FIELD_NONE && !last->next) {
                    qv_queue_status st = qv_queue_poll(q, lk, params);
                    if (st == QV_QUEUE_ERR)
                        return QV_QUEUE_ERR;
                    if (st == QV_QUEUE_MORE)
                        s = QV_QUEUE_MORE;
                }
            }
        }
        if (!out)
            return QV_QUEUE_OK;
        clear_output(q, out);
        for (qv_queue_entry *en : q->queue) {
            if (en->pts > e)
                break;
            if (!qv_queue_entry_map(q, en))
                return QV_QUEUE_ERR;
            // With an interval of 0.04 and target 1.02, a frame at 1.04 gets 0.5 and one at 1.00
            // gets -0.5.
            append_output(q, en, (en->pts - params->pts) / fps);
        }
        finish_output(q, out, q->vps.estimate / fps);
        QV_TRACE(q->log, "Showing mix of %d frames for target PTS %f:", out->num_frames,
                 params->pts);
        for (int i = 0; i < out->num_frames; i++)
            QV_TRACE(q->log, "    id %llu ts %f", (unsigned long long) out->signatures[i],
                     out->timestamps[i]);
        log_fps(q);
        return s;
    }

    qv_queue_status s = advance(q, lk, params->pts, params);
    if (s == QV_QUEUE_ERR || s == QV_QUEUE_EOF)
        return s;
    if (s == QV_QUEUE_MORE && !q->queue.num) {
        clear_output(q, out);
        return QV_QUEUE_MORE;
    }
    if (!out)
        return QV_QUEUE_OK;
    // Blending needs a frame on each side of the target; otherwise the nearest one is shown, or
    // none if the first is still to come. The status from advance is passed on, so MORE can come
    // with a usable mix.
    if (q->queue.num < 2 || q->queue[0]->pts > params->pts) {
        qv_queue_status single = output_single(q, out, params);
        return single == QV_QUEUE_ERR ? QV_QUEUE_ERR : s;
    }
    clear_output(q, out);
    for (int i = 0; i < 2; i++) {
        qv_queue_entry *en = q->queue[i];
        if (!qv_queue_entry_map(q, en))
            return QV_QUEUE_ERR;
        append_output(q, en, (en->pts - params->pts) / fps);
    }
    finish_output(q, out, q->vps.estimate / fps);
    QV_TRACE(q->log, "Oversampling 2 frames for target PTS %f:", params->pts);
    for (int i = 0; i < 2; i++)
        QV_TRACE(q->log, "    id %llu ts %f", (unsigned long long) out->signatures[i],
                 out->timestamps[i]);
    log_fps(q);
    return s;
}

// Fills the queue on the first update of a stream: 2 x ceil(radius) frames
// (at least 2), mapped in order.
qv_queue_status prefetch(qv_queue q, weak_lock &lk, const qv_queue_params *params)
{
    if (params->pts == 0.0f && !q->queue.num) {
        // A radius that is not a sensible number prefetches the minimum.
        float want = 2.0f * std::ceil(params->radius);
        // Radius 2.5 rounds up to 3 and asks for 6 frames. NaN fails both comparisons and ends up
        // at 2, as do values beyond the limit.
        int n = want >= 3.0f && want <= 1024.0f ? (int) want : 2;
        while (q->queue.num < n) {
            qv_queue_status st = qv_queue_poll(q, lk, params);
            if (st == QV_QUEUE_ERR)
                return QV_QUEUE_ERR;
            // Running short is not an error here; the update that follows polls again and reports
            // the status itself.
            if (st == QV_QUEUE_EOF || st == QV_QUEUE_MORE)
                break;
        }
        if (q->queue.num >= n) {
            for (int i = 0; i < n; i++) {
                if (!qv_queue_entry_map(q, q->queue[i]))
                    return QV_QUEUE_ERR;
            }
        }
    }

    return QV_QUEUE_OK;
}

// Chooses between single frames and interpolation by how closely source and display intervals
// match. Without a source estimate, or with a display interval that is neither plausible (0.005 to
// 0.1 s) nor given by the caller, it shows single frames.
qv_queue_status update_locked(qv_queue q, weak_lock &lk, qv_frame_mix *out,
                              const qv_queue_params *params)
{
    float vps = q->vps.estimate, fps = q->fps.estimate;
    bool gate = ((vps > 0.005f && vps < 0.1f) || params->vsync_duration > 0.0f) && fps != 0.0f;
    if (gate && vps > 0.0f) {
        float r = std::fabs(fps / vps - 1.0f);
        float thr = params->interpolation_threshold;
        if (r < thr) {
            if (q->interp_countdown == 0)
                QV_INFO(q->log,
                        "Detected fps ratio %.4f below threshold %.4f, disabling interpolation",
                        r, thr);
            q->interp_countdown = 6;
            return show_single(q, lk, out, params);
        }
        // Hysteresis against flickering between modes: after a match, a ratio between the
        // threshold and 0.3 still shows single frames for five updates while the countdown runs
        // from 6 to 1. A ratio of 0.3 or more switches back at once.
        if (r < 0.3f && q->interp_countdown >= 2) {
            q->interp_countdown--;
            return show_single(q, lk, out, params);
        }
        if (q->interp_countdown)
            QV_INFO(q->log,
                    "Detected fps ratio %.4f exceeds threshold %.4f, re-enabling interpolation",
                    r, thr);
        q->interp_countdown = 0;
        return interpolate(q, lk, out, params);
    }
    return show_single(q, lk, out, params);
}

} // namespace

// Holds lock_strong for the whole call, so updates and resets exclude each other even while
// polling releases lock_weak for producers. `out` may be null, which only advances the queue.
qv_queue_status qv_queue_update(qv_queue q, qv_frame_mix *out, const qv_queue_params *params)
{
    if (!q || !params)
        return QV_QUEUE_ERR;
    std::lock_guard strong(q->lock_strong);
    weak_lock lk(q->lock_weak);

    if (q->vps.estimate == 0.0f && params->vsync_duration > 0.0f &&
        std::isnormal(params->vsync_duration))
        q->vps.estimate = params->vsync_duration;

    float d = params->pts - q->prev_pts;
    // Going back is refused only when the target lies before the oldest queued frame, since
    // earlier ones are already gone. Smaller steps back pass but don't feed the estimator.
    if (d < 0.0f && q->queue.num && params->pts < q->queue[0]->pts) {
        QV_ERR(q->log,
               "Requested PTS %f is lower than the oldest frame PTS %f. This is not "
               "supported, PTS must be monotonically increasing! Please use `qv_queue_reset` "
               "to reset the frame queue on discontinuous PTS jumps.",
               params->pts, q->queue[0]->pts);
        return QV_QUEUE_ERR;
    }
    if (d > 1.0f)
        QV_TRACE(q->log, "Discontinuous target PTS jump %f -> %f, ignoring...", q->prev_pts,
                 params->pts);
    else if (d > 0.0f)
        qv_queue_estimator_update(&q->vps, d);
    q->prev_pts = params->pts;
    if (prefetch(q, lk, params) == QV_QUEUE_ERR)
        return QV_QUEUE_ERR;

    qv_queue_status st = update_locked(q, lk, out, params);
    // Frames have been mapped or dropped, which may be just what a blocked producer is waiting
    // for.
    q->wakeup.notify_one();
    return st;
}
