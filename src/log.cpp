// The logger: serialised delivery of formatted messages to the host's
// callback, numbered source dumps, stack traces, timings and stock callbacks.
#include "log.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include <vorerovez/common.h>

#include "os.h"
#include "qv_alloc.h"

struct qv_log_t {
    // Held while a message is formatted and delivered. Recursive: a callback
    // may log again, and a stack trace logs its lines while holding it.
    std::recursive_mutex lock;

    // Guarded by `lock`.
    qv_log_params params;
    int cap;

    // Mirrors of the parameters for the tests made before taking the lock,
    // written under it: the highest level that reaches a callback (INT_MIN
    // when there is none) and the level cap.
    std::atomic<int> threshold;
    std::atomic<int> cap_level;

    // One reusable text buffer per nesting depth: a message logged from
    // inside the callback is formatted into the next buffer, so the text the
    // outer callback is still reading stays intact.
    qv_array<qv_str> bufs;
    int depth;
};

const struct qv_log_params qv_log_default_params = {};

namespace {

using lock_guard = std::lock_guard<std::recursive_mutex>;

// Stack traces ask for this many frames first and double the request while
// a capture comes back full, up to the last size.
constexpr int TRACE_FRAMES_FIRST = 32;
constexpr int TRACE_FRAMES_MAX = 1 << 16;

constexpr const char *level_names[] = { "fatal", "error", "warn", "info", "debug", "trace" };
constexpr const char *level_colors[] = { "31;1", "31", "33", "32", "34", "30;1" };

// Levels outside fatal..trace are shown as the nearest of them.
int level_index(int level)
{
    return std::clamp(level, (int) QV_LOG_FATAL, (int) QV_LOG_TRACE) - QV_LOG_FATAL;
}

FILE *stock_stream(void *stream, int level)
{
    if (stream)
        return static_cast<FILE *>(stream);
    return level < QV_LOG_INFO ? stderr : stdout;
}

// Called with the lock held.
void install_params(qv_log log, const qv_log_params &params)
{
    log->params = params;
    log->threshold.store(params.log_cb ? params.log_level : INT_MIN, std::memory_order_relaxed);
}

// Frees a temporary allocation tree when the scope ends.
struct temp_tree {
    void *root = qv_alloc(nullptr, 0);
    temp_tree() = default;
    temp_tree(const temp_tree &) = delete;
    temp_tree &operator=(const temp_tree &) = delete;
    ~temp_tree() { qv_free(root); }
};

} // namespace

qv_log qv_log_create_290(int api_ver, const struct qv_log_params *params)
{
    (void) api_ver;
    void *mem = qv_zalloc(nullptr, sizeof(qv_log_t));
    qv_log log = new (mem) qv_log_t();
    install_params(log, params ? *params : qv_log_default_params);
    QV_INFO(log, "Initialized libquivel %s (API v%d)", qv_version(), QV_API_VER);
    return log;
}

void qv_log_destroy(qv_log *plog)
{
    if (!plog || !*plog)
        return;
    qv_log log = *plog;
    log->~qv_log_t();
    qv_free(log); // with every text buffer
    *plog = nullptr;
}

struct qv_log_params qv_log_update(qv_log log, const struct qv_log_params *params)
{
    if (!log)
        return qv_log_params{};
    lock_guard guard(log->lock);
    qv_log_params prev = log->params;
    install_params(log, params ? *params : qv_log_default_params);
    return prev;
}

int qv_log_level_update(qv_log log, int level)
{
    if (!log)
        return 0;
    lock_guard guard(log->lock);
    qv_log_params params = log->params;
    int prev = params.log_level;
    params.log_level = level;
    install_params(log, params);
    return prev;
}

void qv_log_level_cap(qv_log log, int cap)
{
    if (!log)
        return;
    lock_guard guard(log->lock);
    log->cap = cap;
    log->cap_level.store(cap, std::memory_order_relaxed);
}

bool qv_log_test(qv_log log, int level)
{
    if (!log)
        return false;
    level = std::max(level, log->cap_level.load(std::memory_order_relaxed));
    return level <= log->threshold.load(std::memory_order_relaxed);
}

void qv_log_vmsg(qv_log log, int level, const char *fmt, va_list ap)
{
    if (!log || level > log->threshold.load(std::memory_order_relaxed))
        return;

    lock_guard guard(log->lock);
    if (!log->params.log_cb)
        return;
    level = std::max(level, log->cap);
    if (level > log->params.log_level)
        return;

    const int depth = log->depth;
    if (depth == log->bufs.num)
        qv_array_append(log, log->bufs, qv_str{});
    qv_str *buf = &log->bufs[depth];
    buf->len = 0;
    if (buf->buf)
        buf->buf[0] = '\0';
    // A failed format leaves the text empty or partial.
    if (fmt)
        qv_str_append_vasprintf(log, buf, fmt, ap);
    const char *text = buf->buf ? (const char *) buf->buf : "";

    // The buffer array may move while nested messages grow it; the text
    // itself is a block of its own and stays where it is.
    log->depth = depth + 1;
    log->params.log_cb(log->params.log_priv, level, text);
    log->depth = depth;
}

void qv_log_msg(qv_log log, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qv_log_vmsg(log, level, fmt, ap);
    va_end(ap);
}

void qv_log_source(qv_log log, int level, const char *text)
{
    if (!log || !text || level > log->threshold.load(std::memory_order_relaxed))
        return;

    // One dump stays together even when other threads log meanwhile.
    lock_guard guard(log->lock);
    if (!log->params.log_cb || level > log->params.log_level)
        return;

    int line = 1;
    const char *pos = text;
    while (*pos && line < INT_MAX) {
        const char *end = strchr(pos, '\n');
        if (!end) {
            qv_log_msg(log, level, "[%3d] %s", line, pos);
            break;
        }
        size_t len = (size_t) (end - pos);
        qv_log_msg(log, level, "[%3d] %.*s", line, (int) std::min(len, (size_t) INT_MAX), pos);
        pos = end + 1;
        line++;
    }
}

void qv_log_stack_trace(qv_log log, int level)
{
    if (!log || level > log->threshold.load(std::memory_order_relaxed))
        return;

    temp_tree tmp;
    uintptr_t *frames = nullptr;
    int num = 0;
    for (int want = TRACE_FRAMES_FIRST;; want *= 2) {
        qv_free(frames);
        frames = qv_calloc<uintptr_t>(tmp.root, (size_t) want);
        num = qv_os_stack_capture(frames, want, 1); // leave out this function
        if (num < want || want >= TRACE_FRAMES_MAX)
            break;
    }
    if (!num)
        return;

    // Held across every look-up, so the trace's lines stay together; the
    // lines themselves enter the lock again.
    lock_guard guard(log->lock);
    if (!log->params.log_cb || level > log->params.log_level)
        return;

    qv_os_symbols *syms = qv_os_symbols_open();
    qv_log_msg(log, level, "  Backtrace:");

    qv_str line = {};
    for (int i = 0; i < num; i++) {
        // The return address points past the call; step back into it.
        const uintptr_t addr = frames[i] - 1;
        line.len = 0;
        qv_str_append_asprintf(tmp.root, &line, "    #%-2d 0x%llx", i, (unsigned long long) addr);

        qv_os_frame_info info;
        qv_os_symbols_lookup(syms, addr, &info);
        if (info.module_truncated)
            QV_ERR(log, "module path truncated");
        if (info.symbol) {
            qv_str_append_asprintf(tmp.root, &line, " in %s+0x%llx", info.symbol,
                                   (unsigned long long) info.symbol_offset);
        }
        if (info.file) {
            qv_str_append_asprintf(tmp.root, &line, " %s:%lu+0x%lx", info.file, info.line,
                                   info.line_offset);
        } else if (info.module) {
            qv_str_append_asprintf(tmp.root, &line, " (%s+0x%llx) (0x%llx)", info.module,
                                   (unsigned long long) info.module_offset,
                                   (unsigned long long) (info.module_offset + info.image_base));
        }
        qv_log_msg(log, level, "%s", line.buf ? (const char *) line.buf : "");
    }

    qv_os_symbols_close(&syms);
}

void qv_log_duration(qv_log log, clock_t start, clock_t end, const char *what)
{
    // In floating point: the difference of two clock values need not fit.
    const double ms = ((double) end - (double) start) * 1000.0 / CLOCKS_PER_SEC;
    int level = QV_LOG_DEBUG;
    if (ms > 1000.0)
        level = QV_LOG_WARN;
    else if (ms > 10.0)
        level = QV_LOG_INFO;
    qv_log_msg(log, level, "Spent %.3f ms %s%s", ms, what ? what : "", ms > 100.0 ? " (slow!)" : "");
}

clock_t qv_clock(void)
{
    const uint64_t ns = qv_os_time_ns();
    constexpr uint64_t NS_PER_SEC = 1000000000;
    const uint64_t ticks = ns / NS_PER_SEC * (uint64_t) CLOCKS_PER_SEC +
                           ns % NS_PER_SEC * (uint64_t) CLOCKS_PER_SEC / NS_PER_SEC;
    return (clock_t) ticks;
}

void qv_log_simple(void *stream, int level, const char *msg)
{
    FILE *out = stock_stream(stream, level);
    fprintf(out, "%5s: %s\n", level_names[level_index(level)], msg ? msg : "");
    if (level < QV_LOG_INFO)
        fflush(out);
}

void qv_log_color(void *stream, int level, const char *msg)
{
    FILE *out = stock_stream(stream, level);
    fprintf(out, "\033[%sm%s\033[0m\n", level_colors[level_index(level)], msg ? msg : "");
    if (level < QV_LOG_INFO)
        fflush(out);
}
