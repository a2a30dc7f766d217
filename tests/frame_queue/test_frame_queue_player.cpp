// The frame queue driven the way a media player drives it: a decoder thread
// pushing frames whose callbacks own the host's data, and a consumer updating
// at the display's refresh times (computed, not slept). Checks that every
// frame is mapped at most once and released exactly once, the frames shown
// at every refresh, how far the queue reads ahead, and the end of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vorerovez/dummy.h>
#include <vorerovez/frame_queue.h>

#include "support/test_gpu.h"
#include "utils/frame_queue_internal.h"

namespace {

struct stream;

// The host's data behind one source frame: a player frees it in `unmap` or
// `discard`, so exactly one of them must run, once.
struct host_frame {
    stream *owner = nullptr;
    int index = 0;
    std::atomic<int> maps{0}, unmaps{0}, discards{0};
    std::atomic<bool> discarded_while_mapped{false};
    std::atomic<bool> unmapped_wrong_frame{false};

    bool released() const { return unmaps.load() + discards.load() > 0; }
};

// A source of `frames` frames at `fps`, progressive or interlaced (top field
// first), and the times of the queue entries they make: one per frame, or
// two per interlaced frame with the second field half a frame later. The
// times are computed in single precision as the queue computes them.
struct stream {
    int frames;
    double fps;
    bool interlaced;
    int per_frame;
    double interval; // seconds between entries
    std::unique_ptr<host_frame[]> host;
    std::vector<float> entry_pts;
    std::atomic<int> textures{0};

    stream(int n, double rate, bool fields)
        : frames(n), fps(rate), interlaced(fields), per_frame(fields ? 2 : 1),
          interval(1.0 / rate / (fields ? 2 : 1)), host(new host_frame[n])
    {
        for (int i = 0; i < n; i++) {
            host[i].owner = this;
            host[i].index = i;
            qv_source_frame s = source(i);
            entry_pts.push_back(s.pts);
            if (interlaced)
                entry_pts.push_back(s.pts + s.duration / 2.0f);
        }
    }

    qv_source_frame source(int i);
    int last_entry() const { return (int) entry_pts.size() - 1; }
    // The end of the last entry's display interval.
    double end() const { return entry_pts.back() + interval; }
};

bool host_map(qv_gpu gpu, qv_tex tex[4], const qv_source_frame *src, qv_frame *out)
{
    auto *h = static_cast<host_frame *>(src->frame_data);
    h->maps++;
    if (!tex[0]) {
        qv_tex_params tp{};
        tp.w = tp.h = 4;
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        tp.sampleable = true;
        tex[0] = qv_tex_create(gpu, &tp);
        h->owner->textures++;
    }
    out->num_planes = 1;
    out->planes[0].texture = tex[0];
    out->user_data = h;
    return tex[0] != nullptr;
}

void host_unmap(qv_gpu, qv_frame *frame, const qv_source_frame *src)
{
    auto *h = static_cast<host_frame *>(src->frame_data);
    if (frame->user_data != h)
        h->unmapped_wrong_frame = true;
    h->unmaps++;
}

void host_discard(const qv_source_frame *src)
{
    auto *h = static_cast<host_frame *>(src->frame_data);
    if (h->maps.load())
        h->discarded_while_mapped = true;
    h->discards++;
}

qv_source_frame stream::source(int i)
{
    qv_source_frame s{};
    s.pts = (float) (i / fps);
    s.duration = (float) (1.0 / fps);
    s.first_field = interlaced ? QV_FIELD_TOP : QV_FIELD_NONE;
    s.frame_data = &host[i];
    s.map = host_map;
    s.unmap = host_unmap;
    s.discard = host_discard;
    return s;
}

// Every pushed frame was mapped at most once and then released exactly once:
// by unmap when it was mapped, else by discard.
void expect_released_once(const stream &s, int pushed)
{
    int bad = 0;
    for (int i = 0; i < pushed && bad < 5; i++) {
        const host_frame &h = s.host[i];
        int maps = h.maps, unmaps = h.unmaps, discards = h.discards;
        bool ok = maps <= 1 && unmaps + discards == 1 && unmaps == maps &&
                  !h.discarded_while_mapped && !h.unmapped_wrong_frame;
        if (!ok) {
            bad++;
            ADD_FAILURE() << "frame " << i << ": map " << maps << ", unmap " << unmaps
                          << ", discard " << discards
                          << (h.discarded_while_mapped ? ", discarded while mapped" : "")
                          << (h.unmapped_wrong_frame ? ", unmapped with another frame" : "");
        }
    }
}

// Entry times lying within this distance of a window edge may fall on either
// side of it: the queue works in single precision with estimated intervals.
constexpr double tie = 1e-3;

struct consumer_result {
    int updates = 0;
    int max_read_ahead = 0; // source frames queued beyond the window
    double eof_pts = -1.0;
    std::vector<bool> shown;
};

const host_frame *host_of(const qv_frame *f)
{
    return f ? static_cast<const host_frame *>(f->user_data) : nullptr;
}

// Checks one update's mix against what the queue must show at time t:
// with a radius, every entry within t ± radius intervals, starting with the
// last one at or before the window's start; without, the last entry at or
// before t and the one after it (only the last at the end of the stream).
// Fields carry their neighbouring frames. Returns "" or what is wrong.
std::string check_mix(const stream &s, float radius, double hz, double t,
                      const qv_frame_mix &mix, consumer_result &r)
{
    std::ostringstream why;
    if (mix.num_frames < 1)
        return "no frame shown";
    std::vector<int> idx;
    for (int i = 0; i < mix.num_frames; i++) {
        const qv_frame *f = mix.frames[i];
        const host_frame *h = host_of(f);
        if (!h || h->owner != &s)
            return "a frame without its host data";
        if (h->released())
            return "frame " + std::to_string(h->index) + " shown after its release";
        int j = h->index * s.per_frame;
        if (s.interlaced) {
            if (f->first_field != QV_FIELD_TOP ||
                (f->field != QV_FIELD_TOP && f->field != QV_FIELD_BOTTOM))
                return "a field without its parity";
            j += f->field == QV_FIELD_BOTTOM;
            const host_frame *prev = host_of(f->prev), *next = host_of(f->next);
            int want_prev = h->index > 0 ? h->index - 1 : -1;
            int want_next = h->index + 1 < s.frames ? h->index + 1 : -1;
            if ((prev ? prev->index : -1) != want_prev || (next ? next->index : -1) != want_next) {
                why << "field " << j << " links " << (prev ? prev->index : -1) << " and "
                    << (next ? next->index : -1) << ", want " << want_prev << " and "
                    << want_next;
                return why.str();
            }
            if ((prev && prev->released()) || (next && next->released()))
                return "a field linked to a released frame";
        } else if (f->field != QV_FIELD_NONE || f->prev || f->next) {
            return "a progressive frame shown as a field";
        }
        idx.push_back(j);
    }
    for (size_t i = 1; i < idx.size(); i++) {
        if (idx[i] != idx[i - 1] + 1)
            return "entries not consecutive";
    }

    const std::vector<float> &e = s.entry_pts;
    int last = s.last_entry();
    double T = s.interval;
    if (radius > 0.0f) {
        double lo = t - radius * T, hi = t + radius * T;
        for (int j = 0; j <= last; j++) {
            bool in = j >= idx.front() && j <= idx.back();
            bool must = e[j] <= hi - tie && (j == last || e[j + 1] > lo + tie);
            bool must_not = e[j] > hi + tie || (j < last && e[j + 1] <= lo - tie);
            if ((must && !in) || (must_not && in)) {
                why << "entry " << j << " at " << e[j] << (in ? " shown" : " missing")
                    << " in window [" << lo << ", " << hi << "]";
                return why.str();
            }
            if (e[j] > hi + 1.0)
                break;
        }
    } else {
        int f = idx.front();
        bool front_ok = e[f] <= t + tie && (f == last || e[f + 1] > t - tie);
        size_t want = f == last ? 1 : 2;
        if (!front_ok || idx.size() != want) {
            why << "shown from entry " << f << " at " << e[f] << ", " << idx.size()
                << " frames";
            return why.str();
        }
    }

    if (radius == 0.0f && mix.num_frames == 1) {
        if (mix.timestamps[0] != 0.0f || mix.vsync_duration != 1.0f)
            return "a single frame with a timestamp or interval";
    } else {
        for (int i = 0; i < mix.num_frames; i++) {
            double want = (e[idx[i]] - t) / T;
            if (std::fabs(mix.timestamps[i] - want) > 0.01) {
                why << "entry " << idx[i] << " timestamp " << mix.timestamps[i] << ", want "
                    << want;
                return why.str();
            }
        }
        double want_vsync = 1.0 / hz / T;
        if (std::fabs(mix.vsync_duration - want_vsync) > 0.01 * want_vsync)
            return "vsync duration " + std::to_string(mix.vsync_duration);
    }
    for (int j : idx)
        r.shown[j] = true;
    return "";
}

// Source frames queued whose first entry lies after the window's end.
int read_ahead(qv_queue q, float radius, double interval, double t)
{
    double window_end = t + std::max(1.0f, radius) * interval + tie;
    std::lock_guard weak(q->lock_weak);
    int n = 0;
    for (qv_queue_entry *en : q->queue)
        n += !en->primary && en->pts > window_end;
    return n;
}

// Updates at the display's refresh times k / hz until the end of the stream,
// checking every mix, the read-ahead and when the end is reported.
consumer_result consume(qv_queue q, const stream &s, qv_queue_params p, double hz)
{
    consumer_result r;
    r.shown.assign(s.entry_pts.size(), false);
    int prefetch = std::max(2, 2 * (int) std::ceil(p.radius));
    int limit = (int) ((s.end() + 1.0) * hz);
    qv_frame_mix mix{};
    for (int k = 0; k <= limit; k++) {
        double t = k / hz;
        p.pts = (float) t;
        qv_queue_status st = qv_queue_update(q, &mix, &p);
        r.updates++;
        if (st == QV_QUEUE_EOF) {
            r.eof_pts = t;
            if (t < s.end() - tie)
                ADD_FAILURE() << "end of stream at " << t << ", the last entry ends at "
                              << s.end();
            return r;
        }
        if (st != QV_QUEUE_OK) {
            ADD_FAILURE() << "update at " << t << " returned " << st;
            return r;
        }
        if (t > s.end() + tie) {
            ADD_FAILURE() << "no end of stream at " << t << ", the last entry ends at "
                          << s.end();
            return r;
        }
        std::string bad = check_mix(s, p.radius, hz, t, mix, r);
        if (!bad.empty()) {
            ADD_FAILURE() << "update " << k << " at " << t << ": " << bad;
            return r;
        }
        int ahead = read_ahead(q, p.radius, s.interval, t);
        r.max_read_ahead = std::max(r.max_read_ahead, ahead);
        if (ahead > prefetch) {
            ADD_FAILURE() << "update " << k << " at " << t << ": " << ahead
                          << " frames read ahead of the window";
            return r;
        }
    }
    ADD_FAILURE() << "no end of stream";
    return r;
}

void expect_all_shown(const consumer_result &r)
{
    auto missing = std::find(r.shown.begin(), r.shown.end(), false);
    EXPECT_TRUE(missing == r.shown.end())
        << "entry " << (missing - r.shown.begin()) << " never shown";
}

struct player_case {
    const char *name;
    double fps, hz;
    bool interlaced;
    float radius;
};

std::ostream &operator<<(std::ostream &os, const player_case &c)
{
    return os << c.name;
}

struct queue_test : ::testing::Test {
    log_capture logs{QV_LOG_WARN};
    qv_gpu gpu = qv_gpu_dummy_create(logs.log(), nullptr);
    qv_queue q = qv_queue_create(gpu);

    ~queue_test() override
    {
        qv_queue_destroy(&q);
        qv_gpu_dummy_destroy(&gpu);
    }
};

struct FrameQueuePlayer : queue_test, ::testing::WithParamInterface<player_case> {};

TEST_P(FrameQueuePlayer, ShowsEveryFrameAndReleasesItOnce)
{
    const player_case &c = GetParam();
    stream s(10000, c.fps, c.interlaced);

    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 0; i < s.frames; i++) {
            qv_source_frame src = s.source(i);
            // A short wait, retried, so a failed consumer cannot hang it.
            while (!qv_queue_push_block(q, 50'000'000, &src)) {
                if (stop)
                    return;
            }
            pushed = i + 1;
        }
        qv_queue_push(q, nullptr);
    });

    qv_queue_params p{};
    p.radius = c.radius;
    p.vsync_duration = (float) (1.0 / c.hz);
    p.timeout = 10'000'000'000u;
    consumer_result r = consume(q, s, p, c.hz);
    stop = true;
    producer.join();
    qv_queue_destroy(&q);

    EXPECT_EQ(pushed.load(), s.frames);
    expect_all_shown(r);
    expect_released_once(s, pushed);
    // Dropped frames' textures are reused: only the frames alive at once
    // ever need new ones.
    EXPECT_LE(s.textures.load(), 16);
    EXPECT_EQ(logs.count_level(QV_LOG_ERROR), 0) << logs.dump();
    RecordProperty("max_read_ahead", r.max_read_ahead);
    RecordProperty("textures", s.textures.load());
}

const player_case player_cases[] = {
    {"Film23976On5994Radius0", 24000.0 / 1001, 60000.0 / 1001, false, 0.0f},
    {"Film23976On5994Radius2", 24000.0 / 1001, 60000.0 / 1001, false, 2.0f},
    {"Interlaced25On50Radius0", 25.0, 50.0, true, 0.0f},
    {"Interlaced25On50Radius2", 25.0, 50.0, true, 2.0f},
};

INSTANTIATE_TEST_SUITE_P(, FrameQueuePlayer, ::testing::ValuesIn(player_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// How the producer delivers its last frame together with the end.
enum class ending {
    // A decoder thread pushes its last frame and the end in one go while the
    // consumer waits for a frame.
    pushed_while_waiting,
    // get_frame pushes the last frame itself and reports the end.
    get_frame_pushes_last,
};

struct end_case {
    const char *name;
    ending how;
    bool interlaced;
    float radius;
};

std::ostream &operator<<(std::ostream &os, const end_case &c)
{
    return os << c.name;
}

struct FrameQueuePlayerEnd : queue_test, ::testing::WithParamInterface<end_case> {};

struct pulled_stream {
    stream *s;
    qv_queue q;
    int next = 0;
};

qv_queue_status pull_frame(qv_source_frame *out, const qv_queue_params *params)
{
    auto *ps = static_cast<pulled_stream *>(params->priv);
    if (ps->next >= ps->s->frames)
        return QV_QUEUE_EOF;
    int i = ps->next++;
    if (i + 1 < ps->s->frames) {
        *out = ps->s->source(i);
        return QV_QUEUE_OK;
    }
    qv_source_frame last = ps->s->source(i);
    qv_queue_push(ps->q, &last);
    return QV_QUEUE_EOF;
}

TEST_P(FrameQueuePlayerEnd, LastFrameShownToItsEnd)
{
    const end_case &c = GetParam();
    const double fps = 25.0, hz = 60.0;
    stream s(12, fps, c.interlaced);
    qv_queue_params p{};
    p.radius = c.radius;
    p.vsync_duration = (float) (1.0 / hz);
    p.timeout = 10'000'000'000u;

    consumer_result r;
    if (c.how == ending::get_frame_pushes_last) {
        pulled_stream ps{&s, q};
        p.get_frame = pull_frame;
        p.priv = &ps;
        r = consume(q, s, p, hz);
    } else {
        std::atomic<bool> stop{false};
        std::thread producer([&] {
            for (int i = 0; i + 1 < s.frames; i++) {
                qv_source_frame src = s.source(i);
                while (!qv_queue_push_block(q, 50'000'000, &src)) {
                    if (stop)
                        return;
                }
            }
            // Once the consumer waits for it, the last frame and the end
            // arrive before it wakes up.
            while (!stop) {
                {
                    std::lock_guard weak(q->lock_weak);
                    if (q->want_frame) {
                        qv_source_frame last = s.source(s.frames - 1);
                        qv_queue_push_locked(q, &last);
                        qv_queue_push_locked(q, nullptr);
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        r = consume(q, s, p, hz);
        stop = true;
        producer.join();
    }
    qv_queue_destroy(&q);

    expect_all_shown(r);
    // The end comes at the first refresh at or after the last entry's end.
    EXPECT_GE(r.eof_pts, s.end() - tie);
    EXPECT_LT(r.eof_pts, s.end() + 1.0 / hz + tie);
    expect_released_once(s, s.frames);
    EXPECT_EQ(logs.count_level(QV_LOG_ERROR), 0) << logs.dump();
}

const end_case end_cases[] = {
    {"WaitingRadius0", ending::pushed_while_waiting, false, 0.0f},
    {"WaitingRadius2", ending::pushed_while_waiting, false, 2.0f},
    {"WaitingInterlacedRadius0", ending::pushed_while_waiting, true, 0.0f},
    {"WaitingInterlacedRadius2", ending::pushed_while_waiting, true, 2.0f},
    {"GetFrameRadius0", ending::get_frame_pushes_last, false, 0.0f},
    {"GetFrameRadius2", ending::get_frame_pushes_last, false, 2.0f},
    {"GetFrameInterlacedRadius0", ending::get_frame_pushes_last, true, 0.0f},
    {"GetFrameInterlacedRadius2", ending::get_frame_pushes_last, true, 2.0f},
};

INSTANTIATE_TEST_SUITE_P(, FrameQueuePlayerEnd, ::testing::ValuesIn(end_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
