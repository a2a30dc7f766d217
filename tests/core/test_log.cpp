// Tests of the logger: levels and cap, source dumps, timings, stack traces,
// nested and concurrent logging, and the two stock callbacks (read back
// through pipes).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <vorerovez/common.h>

#include "log.h"

namespace {

// A pipe whose write end is a C stream; the read end never blocks.
struct pipe_stream {
    int rd = -1;
    int wr_fd = -1;
    FILE *wr = nullptr;

    pipe_stream()
    {
        int fds[2];
        // On failure the descriptors stay -1 and the stream null, so the destructor finds nothing
        // to close.
        if (pipe(fds) != 0)
            return;
        rd = fds[0];
        wr_fd = fds[1];
        // The write end stays open while the test reads, so a blocking read would wait forever on
        // an empty pipe instead of reporting an end.
        fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) | O_NONBLOCK);
        wr = fdopen(wr_fd, "w"); // a pipe stream is fully buffered
    }

    ~pipe_stream()
    {
        // fdopen handed wr_fd to the stream, so fclose closes both. Closing wr_fd separately would
        // be a second close of the same number.
        if (wr)
            fclose(wr);
        if (rd >= 0)
            close(rd);
    }

    // What has reached the pipe so far, without flushing the stream.
    std::string available()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        // An empty pipe makes read return -1 and ends the loop, as an end of file would with 0.
        while ((n = read(rd, buf, sizeof(buf))) > 0)
            out.append(buf, (size_t) n);
        return out;
    }

    std::string drain()
    {
        // The write end does block, and nobody reads during the flush. Text logged between two
        // drains must therefore fit into the kernel's pipe buffer, or the test hangs here.
        fflush(wr);
        return available();
    }
};

// A newline ends a line and does not open another, so a final one adds no empty entry, while empty
// lines in between are kept. For "a\n\nb" the cuts fall at 1 and 2, giving "a" and "", and the
// tail "b" is added by the branch for a missing newline.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// A logger printing with qv_log_simple into a pipe, creation message drained.
struct piped_log {
    pipe_stream pipe;
    qv_log log = nullptr;

    explicit piped_log(int level)
    {
        qv_log_params params = { qv_log_simple, pipe.wr, level };
        log = qv_log_create(&params);
        // With a level below info there is nothing to discard, and the drain simply returns an
        // empty string.
        pipe.drain();
    }
    // The destructor body runs before the members are destroyed, so the logger is gone before its
    // stream is closed.
    ~piped_log() { qv_log_destroy(&log); }

    // Reading consumes the text: a second call returns just what was logged since the first.
    std::vector<std::string> lines() { return split_lines(pipe.drain()); }
};

// Records every message with its level.
struct recorder {
    std::mutex mutex;
    // May be read without the mutex only once all threads that log here have been joined.
    std::vector<std::pair<int, std::string>> msgs;

    static void cb(void *priv, int level, const char *msg)
    {
        // The callback is a plain function, so the object travels as the private pointer set in
        // params(). The recorder must therefore stay at its address and outlive the logger.
        auto *self = static_cast<recorder *>(priv);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->msgs.emplace_back(level, msg);
    }

    qv_log_params params(int level) { return qv_log_params{ cb, this, level }; }
};

TEST(Log, CreationMessageAndEmptyLoggers)
{
    pipe_stream pipe;
    qv_log_params params = { qv_log_simple, pipe.wr, QV_LOG_INFO };
    qv_log log = qv_log_create(&params);
    ASSERT_NE(log, nullptr);
    ASSERT_NE(qv_version(), nullptr);
    EXPECT_GT(strlen(qv_version()), 0u);
    EXPECT_EQ(pipe.drain(),
              std::string(" info: Initialized libquivel ") + qv_version() + " (API v290)\n");
    qv_log_destroy(&log);
    EXPECT_EQ(log, nullptr);
    qv_log_destroy(&log); // empty handle: nothing

    // Below info, the creation message is dropped.
    params.log_level = QV_LOG_WARN;
    log = qv_log_create(&params);
    EXPECT_EQ(pipe.drain(), "");
    qv_log_destroy(&log);

    // No parameters: the all-zero defaults, so nothing is ever delivered.
    log = qv_log_create(nullptr);
    EXPECT_FALSE(qv_log_test(log, QV_LOG_FATAL));
    // qv_log_update returns the parameters it replaces. The first call thus exposes the defaults,
    // and the second, which passes null, exposes those just installed and leaves the logger silent
    // again.
    qv_log_params prev = qv_log_update(log, &params);
    EXPECT_EQ(prev.log_cb, nullptr);
    EXPECT_EQ(prev.log_priv, nullptr);
    EXPECT_EQ(prev.log_level, 0);
    prev = qv_log_update(log, nullptr);
    EXPECT_EQ(prev.log_cb, qv_log_simple);
    EXPECT_EQ(prev.log_priv, pipe.wr);
    EXPECT_EQ(prev.log_level, QV_LOG_WARN);
    QV_ERR(log, "silenced");
    qv_log_source(log, QV_LOG_ERROR, "silenced\n");
    qv_log_stack_trace(log, QV_LOG_ERROR);
    EXPECT_EQ(pipe.drain(), "");
    qv_log_destroy(&log);

    // A NULL logger accepts every call.
    prev = qv_log_update(nullptr, &params);
    EXPECT_EQ(prev.log_cb, nullptr);
    EXPECT_EQ(prev.log_level, 0);
    EXPECT_EQ(qv_log_level_update(nullptr, 6), 0);
    qv_log_level_cap(nullptr, 5);
    EXPECT_FALSE(qv_log_test(nullptr, QV_LOG_FATAL));
    QV_ERR(nullptr, "nothing");
    qv_log_source(nullptr, QV_LOG_ERROR, "nothing");
    qv_log_stack_trace(nullptr, QV_LOG_ERROR);
    qv_log_duration(nullptr, 0, 1, "nothing");
}

TEST(Log, LevelAndCap)
{
    struct level_case {
        int log_level, cap, msg_level;
        const char *expected; // delivered line, or "" when dropped
    };
    // Lower levels are more severe, and a message passes when its level is at most the logger's.
    // With a cap, the larger of cap and message level counts, both for filtering and for the
    // printed name. An error capped at debug is dropped at log level info and printed as "debug:"
    // at trace, while a trace message is already past the cap and keeps its name.
    const level_case cases[] = {
        { QV_LOG_INFO, 0, QV_LOG_ERROR, "error: probe" },
        { QV_LOG_INFO, 0, QV_LOG_INFO, " info: probe" },
        { QV_LOG_INFO, 0, QV_LOG_DEBUG, "" },
        { QV_LOG_NONE, 0, QV_LOG_FATAL, "" },
        { QV_LOG_TRACE, 0, QV_LOG_TRACE, "trace: probe" },
        // The cap turns an error into a debug message.
        { QV_LOG_INFO, QV_LOG_DEBUG, QV_LOG_ERROR, "" },
        { QV_LOG_TRACE, QV_LOG_DEBUG, QV_LOG_ERROR, "debug: probe" },
        { QV_LOG_TRACE, QV_LOG_DEBUG, QV_LOG_TRACE, "trace: probe" },
        // A cap below the message's level changes nothing.
        { QV_LOG_TRACE, QV_LOG_WARN, QV_LOG_INFO, " info: probe" },
    };
    for (const level_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "log_level " << c.log_level << " cap " << c.cap
                                        << " level " << c.msg_level);
        piped_log p(c.log_level);
        qv_log_level_cap(p.log, c.cap);
        // The query has to agree with what delivery does next, cap included, because callers use
        // it to skip preparing messages.
        EXPECT_EQ(qv_log_test(p.log, c.msg_level), c.expected[0] != '\0');
        qv_log_msg(p.log, c.msg_level, "%s", "probe");
        std::string expected = c.expected[0] ? std::string(c.expected) + "\n" : "";
        EXPECT_EQ(p.pipe.drain(), expected);

        // Switching the cap off restores the message's own level.
        qv_log_level_cap(p.log, 0);
        qv_log_msg(p.log, c.msg_level, "probe");
        // Now the raw levels alone decide. The error that was dropped under the debug cap at log
        // level info gives one line here.
        EXPECT_EQ(p.lines().size(), c.msg_level <= c.log_level ? 1u : 0u);
    }
}

TEST(Log, LevelUpdates)
{
    piped_log p(QV_LOG_INFO);
    // Each update returns the level it replaces, so the next one below has to report the error
    // level set here.
    EXPECT_EQ(qv_log_level_update(p.log, QV_LOG_ERROR), QV_LOG_INFO);
    QV_WARN(p.log, "dropped");
    QV_ERR(p.log, "kept %d", 1);
    EXPECT_EQ(qv_log_level_update(p.log, QV_LOG_TRACE), QV_LOG_ERROR);
    QV_TRACE(p.log, "kept %s", "2");
    EXPECT_EQ(p.lines(), (std::vector<std::string>{ "error: kept 1", "trace: kept 2" }));

    // Replacing the parameters takes effect at once and hands back the old.
    qv_log_params silent = { nullptr, nullptr, QV_LOG_TRACE };
    qv_log_params prev = qv_log_update(p.log, &silent);
    EXPECT_EQ(prev.log_cb, qv_log_simple);
    EXPECT_EQ(prev.log_level, QV_LOG_TRACE);
    QV_ERR(p.log, "no callback");
    EXPECT_FALSE(qv_log_test(p.log, QV_LOG_ERROR));
    // The saved parameters also carry the pipe stream as private pointer, so output lands in the
    // same pipe again.
    qv_log_update(p.log, &prev);
    QV_ERR(p.log, "back");
    EXPECT_EQ(p.lines(), (std::vector<std::string>{ "error: back" }));
}

TEST(Log, MessagesUseTheRuntimeFormatter)
{
    piped_log p(QV_LOG_TRACE);
    // Width 5 pads 3.14 to " 3.14", which is why the expected line has two spaces after the colon.
    // In the same way "ab" is filled up to four characters.
    QV_INFO(p.log, "%5.2f|%-4s|%x|%lld|%c|%%", 3.14159, "ab", 255u, -9000000000LL, 'q');
    std::string long_text(10000, 'z');
    QV_INFO(p.log, "%s!", long_text.c_str());
    // An empty text is still a message: it gives a line holding the prefix alone.
    QV_INFO(p.log, "%s", "");
    std::vector<std::string> lines = p.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], " info:  3.14|ab  |ff|-9000000000|q|%");
    EXPECT_EQ(lines[1], " info: " + long_text + "!");
    EXPECT_EQ(lines[2], " info: ");
}

TEST(Log, SourceDump)
{
    struct source_case {
        const char *text;
        std::vector<std::string> lines;
    };
    // Lines are numbered from 1, and a final newline closes the last line without starting a new
    // one. Hence "\n" is one empty line, and the empty text has none. The "%s %d" row checks that
    // source text is printed literally and not taken as a format.
    const source_case cases[] = {
        { "a\nb\n", { "debug: [  1] a", "debug: [  2] b" } },
        { "", {} },
        { "\n", { "debug: [  1] " } },
        { "only", { "debug: [  1] only" } },
        { "first\n\nlast", { "debug: [  1] first", "debug: [  2] ", "debug: [  3] last" } },
        { "x\n%s %d\n", { "debug: [  1] x", "debug: [  2] %s %d" } },
    };
    for (const source_case &c : cases) {
        SCOPED_TRACE(c.text);
        piped_log p(QV_LOG_DEBUG);
        qv_log_source(p.log, QV_LOG_DEBUG, c.text);
        EXPECT_EQ(p.lines(), c.lines);
    }

    piped_log p(QV_LOG_INFO);
    qv_log_source(p.log, QV_LOG_DEBUG, "above the level\n");
    // A null text is accepted at an enabled level too and gives no lines.
    qv_log_source(p.log, QV_LOG_INFO, nullptr);
    EXPECT_TRUE(p.lines().empty());

    // Numbers keep their width of three and grow past it.
    std::string text;
    for (int i = 1; i <= 1000; i++)
        text += "l" + std::to_string(i) + "\n";
    qv_log_source(p.log, QV_LOG_INFO, text.c_str());
    std::vector<std::string> lines = p.lines();
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines[8], " info: [  9] l9");
    EXPECT_EQ(lines[99], " info: [100] l100");
    EXPECT_EQ(lines[999], " info: [1000] l1000");
}

TEST(Log, DurationRule)
{
    struct duration_case {
        double ms;
        const char *level; // as qv_log_simple names it
        bool slow;
    };
    // The rows sit on both sides of each bound, and a value equal to a bound belongs to the lower
    // group. Exactly 10 ms is still debug and 10.001 is info; the slow mark starts above 100 ms,
    // and warn above 1000 ms. A negative span counts as debug.
    const duration_case cases[] = {
        { 0.0, "debug", false },     { 10.0, "debug", false },   { 10.001, " info", false },
        { 100.0, " info", false },   { 100.001, " info", true }, { 150.0, " info", true },
        { 1000.0, " info", true },   { 1000.5, " warn", true },  { 12345.678, " warn", true },
        { -5.0, "debug", false },
    };
    // A start other than zero shows that the difference counts, not the end value.
    const clock_t start = 1234;
    for (const duration_case &c : cases) {
        SCOPED_TRACE(c.ms);
        piped_log p(QV_LOG_TRACE);
        // Rounding matters because the product may land just below a whole number. With the POSIX
        // value of 1000000 ticks per second, 10.001 ms must become 10001 ticks; cut to 10000 it
        // would be exactly 10 ms and be logged as debug.
        const clock_t ticks = (clock_t) std::llround(c.ms * CLOCKS_PER_SEC / 1000.0);
        qv_log_duration(p.log, start, start + ticks, "compiling shader");

        char expected[128];
        snprintf(expected, sizeof(expected), "%s: Spent %.3f ms compiling shader%s", c.level, c.ms,
                 c.slow ? " (slow!)" : "");
        EXPECT_EQ(p.lines(), std::vector<std::string>{ expected });
    }
}

TEST(Log, ClockMeasuresElapsedTime)
{
    // A sleep uses no processor time, yet the clock must advance by it.
    const auto wall0 = std::chrono::steady_clock::now();
    const clock_t t0 = qv_clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const clock_t t1 = qv_clock();
    const auto wall1 = std::chrono::steady_clock::now();

    const double ms = (double) (t1 - t0) * 1000.0 / CLOCKS_PER_SEC;
    const double wall_ms = std::chrono::duration<double, std::milli>(wall1 - wall0).count();
    // One millisecond of slack on either side absorbs the rounding to clock ticks.
    EXPECT_GE(ms, 59.0);
    EXPECT_LE(ms, wall_ms + 1.0);

    clock_t prev = qv_clock();
    for (int i = 0; i < 1000; i++) {
        clock_t now = qv_clock();
        // Equal readings are fine, since two calls may fall into the same tick. Going backwards is
        // not.
        ASSERT_GE(now, prev);
        prev = now;
    }
}

TEST(Log, StockCallbacks)
{
    struct stock_case {
        int level;
        // The colour variant prints no level name. The escape sequence alone tells levels apart,
        // and the reset comes before the newline so that the colour does not run into the next
        // line.
        const char *simple, *color;
        bool flushed;
    };
    const stock_case cases[] = {
        { QV_LOG_FATAL, "fatal: m\n", "\033[31;1mm\033[0m\n", true },
        { QV_LOG_ERROR, "error: m\n", "\033[31mm\033[0m\n", true },
        { QV_LOG_WARN, " warn: m\n", "\033[33mm\033[0m\n", true },
        { QV_LOG_INFO, " info: m\n", "\033[32mm\033[0m\n", false },
        { QV_LOG_DEBUG, "debug: m\n", "\033[34mm\033[0m\n", false },
        { QV_LOG_TRACE, "trace: m\n", "\033[30;1mm\033[0m\n", false },
        // Outside fatal..trace: the nearest level's name and colour.
        { 0, "fatal: m\n", "\033[31;1mm\033[0m\n", true },
        { -7, "fatal: m\n", "\033[31;1mm\033[0m\n", true },
        { INT_MIN, "fatal: m\n", "\033[31;1mm\033[0m\n", true },
        { 7, "trace: m\n", "\033[30;1mm\033[0m\n", false },
        { INT_MAX, "trace: m\n", "\033[30;1mm\033[0m\n", false },
    };
    for (const stock_case &c : cases) {
        SCOPED_TRACE(c.level);
        pipe_stream pipe;
        qv_log_simple(pipe.wr, c.level, "m");
        // Important levels reach the pipe without anyone flushing.
        EXPECT_EQ(pipe.available(), c.flushed ? c.simple : "");
        // Reading took the flushed bytes out of the pipe, so they must not appear twice. An
        // unflushed line has to show up here and not before.
        EXPECT_EQ(pipe.drain(), c.flushed ? "" : c.simple);

        qv_log_color(pipe.wr, c.level, "m");
        EXPECT_EQ(pipe.available(), c.flushed ? c.color : "");
        EXPECT_EQ(pipe.drain(), c.flushed ? "" : c.color);
    }
}

TEST(Log, StockCallbacksWithoutStream)
{
    pipe_stream out, err;
    // Text still buffered from earlier output would otherwise be written into the pipes and mix
    // with the messages under test.
    fflush(stdout);
    fflush(stderr);
    // These copies are the way back to the real streams. They are checked before anything is
    // redirected, so an early return leaves both streams as they were.
    const int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    ASSERT_GE(saved_out, 0);
    ASSERT_GE(saved_err, 0);
    // Replacing the descriptor rather than the stream leaves stdout itself untouched, so the
    // callbacks write to it as usual and the bytes end up in the pipe.
    dup2(out.wr_fd, STDOUT_FILENO);
    dup2(err.wr_fd, STDERR_FILENO);

    qv_log_simple(nullptr, QV_LOG_ERROR, "to stderr");
    qv_log_simple(nullptr, QV_LOG_INFO, "to stdout");
    qv_log_color(nullptr, QV_LOG_WARN, "warned");
    qv_log_color(nullptr, QV_LOG_DEBUG, "debugged");
    // No flush is needed here: the error and the warning are flushed by the callbacks.
    const std::string err_text = err.available();
    // Info and debug messages stay in stdout's buffer. They must be pushed out while the
    // descriptor still points to the pipe, or they would reach the real output later.
    fflush(stdout);
    const std::string out_text = out.available();

    // The streams are restored before the first expectation, so that a failure is reported on the
    // real output and not into a pipe.
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);

    // With a null private pointer, error and warn go to stderr, info and debug to stdout.
    EXPECT_EQ(err_text, "error: to stderr\n\033[33mwarned\033[0m\n");
    EXPECT_EQ(out_text, " info: to stdout\n\033[34mdebugged\033[0m\n");
}

// A callback that logs again from inside itself, twice nested, and checks
// that the text it was handed is untouched by the nested messages.
struct nesting_cb {
    qv_log log = nullptr;
    // Filled on entry, so the outermost message comes first, whereas the list below is filled on
    // the way out, innermost first.
    std::vector<std::string> seen;
    std::vector<std::string> intact;

    static void cb(void *priv, int level, const char *msg)
    {
        auto *self = static_cast<nesting_cb *>(priv);
        // Taken before any nested call, as the reference for the comparison at the end.
        const std::string copy = msg;
        self->seen.push_back(copy);
        if (copy == "outer") {
            // Long enough that a shared buffer would have to move.
            QV_INFO(self->log, "middle %s", std::string(5000, 'i').c_str());
        } else if (copy.rfind("middle ", 0) == 0) {
            QV_INFO(self->log, "deepest %s", std::string(9000, 'n').c_str());
        }
        // The comparison is by content. Had a nested message reused or moved the buffer behind
        // msg, the text would differ from the copy by now.
        self->intact.push_back(msg == copy ? "ok" : "changed: " + copy);
    }
};

TEST(Log, CallbackMayLogAgain)
{
    nesting_cb state;
    qv_log_params params = { nesting_cb::cb, &state, QV_LOG_INFO };
    // The creation message reaches the callback while state.log is still null. It matches neither
    // nesting branch, so nothing is logged through the null handle, and the two clears below
    // remove its record.
    state.log = qv_log_create(&params);
    state.seen.clear();
    state.intact.clear();

    QV_INFO(state.log, "outer");
    ASSERT_EQ(state.seen.size(), 3u);
    EXPECT_EQ(state.seen[0], "outer");
    EXPECT_EQ(state.seen[1], "middle " + std::string(5000, 'i'));
    EXPECT_EQ(state.seen[2], "deepest " + std::string(9000, 'n'));
    EXPECT_EQ(state.intact, (std::vector<std::string>{ "ok", "ok", "ok" }));

    // The buffers stay usable at every depth afterwards.
    state.seen.clear();
    QV_INFO(state.log, "plain");
    QV_INFO(state.log, "outer");
    // One entry for "plain" and three for "outer" with its two nested messages.
    EXPECT_EQ(state.seen.size(), 4u);
    qv_log_destroy(&state.log);
}

// Counts callers inside the callback at once; any overlap is a failure.
struct exclusive_cb {
    std::atomic<int> inside{ 0 };
    std::atomic<int> overlaps{ 0 };
    std::atomic<int> delivered{ 0 };
    std::atomic<int> malformed{ 0 };

    static void cb(void *priv, int level, const char *msg)
    {
        auto *self = static_cast<exclusive_cb *>(priv);
        // fetch_add returns the count before the addition, so anything but zero means that another
        // caller has not left yet.
        if (self->inside.fetch_add(1) != 0)
            self->overlaps++;
        int thread = -1, index = -1;
        char tail[8] = {};
        // The last conversion catches leftovers behind the second number. "thread 1 message 2"
        // yields 2, "thread 1 message 2x" yields 3, and a damaged start yields less, so 2 alone
        // means an intact message. Seven characters plus the terminator fill the array exactly.
        if (sscanf(msg, "thread %d message %d%7s", &thread, &index, tail) != 2)
            self->malformed++;
        self->delivered++;
        self->inside.fetch_sub(1);
    }
};

TEST(Log, ConcurrentLoggingAndUpdates)
{
    exclusive_cb state;
    // Starting at level none keeps the creation message out, which would otherwise be counted as
    // malformed.
    qv_log_params on = { exclusive_cb::cb, &state, QV_LOG_NONE };
    qv_log log = qv_log_create(&on);

    constexpr int THREADS = 4, MESSAGES = 3000;
    std::atomic<bool> stop{ false };
    // The three settings change at different intervals, so the writers meet many combinations of
    // level, cap and callback. How many messages get through is therefore unpredictable, and the
    // test checks no total for this phase.
    std::thread toggler([&] {
        qv_log_params off = {};
        for (int i = 0; !stop; i++) {
            qv_log_level_update(log, i % 2 ? QV_LOG_TRACE : QV_LOG_NONE);
            qv_log_level_cap(log, i % 3 == 0 ? QV_LOG_DEBUG : 0);
            if (i % 5 == 0) {
                // Removal and return of the callback happen in the same round, so it is installed
                // whenever the thread ends.
                qv_log_update(log, &off);
                on.log_level = QV_LOG_TRACE;
                qv_log_update(log, &on);
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < MESSAGES; i++)
                QV_INFO(log, "thread %d message %d", t, i);
        });
    }
    for (auto &w : writers)
        w.join();
    // Set after the writers are joined, so the settings keep changing for as long as anyone
    // writes.
    stop = true;
    toggler.join();

    // The last round may have left any level and cap behind. With both reset, exactly one more
    // delivery must follow.
    qv_log_level_update(log, QV_LOG_TRACE);
    qv_log_level_cap(log, 0);
    const int before = state.delivered;
    QV_INFO(log, "thread %d message %d", 9, 9);
    EXPECT_EQ(state.delivered, before + 1);
    EXPECT_EQ(state.overlaps, 0);
    EXPECT_EQ(state.malformed, 0);
    qv_log_destroy(&log);
}

// Upper-case digits are refused, so an address printed with them does not parse.
bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The empty string is refused, so a bare "+0x" is not taken for an offset.
bool all_hex(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), is_hex);
}

// Cuts "+0x<hex>" off the end of `s`; false when it does not end so.
bool strip_offset(std::string &s)
{
    // The search runs from the end, so an earlier "+0x" inside a name is left alone. "cos+0x1f"
    // becomes "cos"; on failure the string is unchanged.
    const size_t at = s.rfind("+0x");
    if (at == std::string::npos || !all_hex(s.substr(at + 3)))
        return false;
    s.resize(at);
    return true;
}

struct frame_parts {
    int index = -1;
    uintptr_t addr = 0;
    bool symbol = false, module = false;
};

// One frame line: "    #<index> 0x<address>", then optionally
// " in <symbol>+0x<offset>", then optionally
// " (<module>+0x<offset>) (0x<address>)".
bool parse_frame(const std::string &line, frame_parts *out)
{
    *out = {};
    if (line.rfind("    #", 0) != 0)
        return false;
    // Five is the length of the "    #" just matched.
    size_t pos = 5, start = pos;
    while (pos < line.size() && isdigit((unsigned char) line[pos]))
        pos++;
    if (pos == start)
        return false;
    out->index = std::stoi(line.substr(start, pos - start));
    // At least one space must follow the index, and more are accepted because short indices are
    // padded.
    start = pos;
    while (pos < line.size() && line[pos] == ' ')
        pos++;
    if (pos == start || line.compare(pos, 2, "0x") != 0)
        return false;
    pos += 2;
    start = pos;
    while (pos < line.size() && is_hex(line[pos]))
        pos++;
    if (pos == start)
        return false;
    out->addr = std::stoull(line.substr(start, pos - start), nullptr, 16);

    // The optional parts are taken off from the end, because names and paths may themselves
    // contain spaces and brackets. From " in f+0x1f (m.so+0x20) (0x20)" first the last bracket
    // goes, then the module, which leaves " in f+0x1f" for the symbol check.
    std::string rest = line.substr(pos);
    if (!rest.empty() && rest.back() == ')') {
        const size_t at = rest.rfind(" (0x");
        // The opening " (0x" is 4 characters and the closing bracket 1, hence the 5. In " (0x1f)"
        // with its 7 characters, 2 remain: "1f".
        if (at == std::string::npos || !all_hex(rest.substr(at + 4, rest.size() - at - 5)))
            return false;
        rest.resize(at);
        if (rest.empty() || rest.back() != ')')
            return false;
        // Without its bracket the text ends in the module's offset, where strip_offset looks for
        // it.
        rest.pop_back();
        if (!strip_offset(rest))
            return false;
        const size_t open = rest.rfind(" (");
        // The second condition refuses an empty module name.
        if (open == std::string::npos || open + 2 == rest.size())
            return false;
        rest.resize(open);
        out->module = true;
    }
    if (!rest.empty()) {
        // " in " has 4 characters, so what is left after the offset must be longer, or the symbol
        // name is empty.
        if (rest.rfind(" in ", 0) != 0 || !strip_offset(rest) || rest.size() <= 4)
            return false;
        out->symbol = true;
    }
    return true;
}

struct trace_lines {
    std::string header;
    std::vector<std::string> frames;
};

trace_lines parse_trace(const std::vector<std::string> &lines, const char *prefix)
{
    trace_lines res;
    const size_t skip = strlen(prefix);
    for (size_t i = 0; i < lines.size(); i++) {
        // A mismatch is recorded without leaving, since a fatal assertion cannot be used in a
        // function that returns a value.
        EXPECT_EQ(lines[i].compare(0, skip, prefix), 0) << lines[i];
        // substr throws when the start lies past the end, so a line shorter than the prefix is
        // clamped to an empty message.
        std::string msg = lines[i].substr(std::min(skip, lines[i].size()));
        if (i == 0)
            res.header = msg;
        else
            res.frames.push_back(msg);
    }
    return res;
}

// Kept out of line so that it has a frame and an address of its own, which the test compares with
// the first frame.
[[gnu::noinline]] void trace_here(qv_log log)
{
    qv_log_stack_trace(log, QV_LOG_ERROR);
    asm volatile("" ::: "memory"); // keeps the call from becoming a jump
}

[[gnu::noinline]] void trace_deep(qv_log log, int depth)
{
    if (depth > 0)
        trace_deep(log, depth - 1);
    else
        qv_log_stack_trace(log, QV_LOG_WARN);
    // Without this the recursive call would be the last action and could become a loop, leaving no
    // deep stack to capture.
    asm volatile("" ::: "memory");
}

TEST(Log, StackTrace)
{
    piped_log p(QV_LOG_ERROR);
    trace_here(p.log);
    trace_lines trace = parse_trace(p.lines(), "error: ");
    EXPECT_EQ(trace.header, "  Backtrace:");
    ASSERT_GE(trace.frames.size(), 2u);

    int with_module = 0;
    std::vector<frame_parts> parts(trace.frames.size());
    for (size_t i = 0; i < trace.frames.size(); i++) {
        ASSERT_TRUE(parse_frame(trace.frames[i], &parts[i])) << trace.frames[i];
        EXPECT_EQ(parts[i].index, (int) i);
        char prefix[32];
        // parse_frame accepts any number of spaces, so the padding is checked here: index 3 gives
        // "#3  0x" and index 12 gives "#12 0x".
        snprintf(prefix, sizeof(prefix), "    #%-2d 0x", (int) i);
        EXPECT_EQ(trace.frames[i].rfind(prefix, 0), 0u) << trace.frames[i];
        with_module += parts[i].module;
    }
    // One is enough, since the module part is optional for a single frame.
    EXPECT_GT(with_module, 0);

    // The first frame is the caller of the trace, just behind its call.
    const uintptr_t fn = (uintptr_t) &trace_here;
    // A return address points behind the call, hence strictly above the function's start. The 1024
    // bytes are a generous limit for so small a function.
    EXPECT_GT(parts[0].addr, fn);
    EXPECT_LT(parts[0].addr, fn + 1024);

    // Below its level, or without a callback, a trace logs nothing.
    qv_log_stack_trace(p.log, QV_LOG_INFO);
    EXPECT_TRUE(p.lines().empty());
}

TEST(Log, DeepStackTrace)
{
    // More frames than the first request of 32.
    piped_log p(QV_LOG_WARN);
    trace_deep(p.log, 100);
    trace_lines trace = parse_trace(p.lines(), " warn: ");
    EXPECT_EQ(trace.header, "  Backtrace:");
    // Depths 100 down to 0 make 101 frames, and the test body that called them adds at least one
    // more.
    EXPECT_GT(trace.frames.size(), 101u);
    frame_parts parts;
    for (size_t i = 0; i < trace.frames.size(); i++) {
        EXPECT_TRUE(parse_frame(trace.frames[i], &parts)) << trace.frames[i];
        EXPECT_EQ(parts.index, (int) i);
    }
}

TEST(Log, StackTraceStaysTogether)
{
    recorder rec;
    qv_log_params params = rec.params(QV_LOG_TRACE);
    qv_log log = qv_log_create(&params);

    std::atomic<bool> tracing{ true };
    std::thread other([&] {
        // The minimum of 50 guarantees some other messages even if the traces are finished before
        // this thread gets going.
        for (int i = 0; tracing || i < 50; i++)
            QV_INFO(log, "other %d", i);
    });
    for (int i = 0; i < 20; i++)
        qv_log_stack_trace(log, QV_LOG_ERROR);
    tracing = false;
    other.join();
    qv_log_destroy(&log);

    // Every run of error messages is one whole trace: a header, then frames.
    int traces = 0;
    bool in_trace = false;
    // A message of another level ends the current trace, so one that slipped in between two frames
    // makes the next frame line fail. The creation message is at info and does no harm.
    for (const auto &[level, msg] : rec.msgs) {
        if (level != QV_LOG_ERROR) {
            in_trace = false;
            continue;
        }
        if (msg == "  Backtrace:") {
            traces++;
            in_trace = true;
            continue;
        }
        EXPECT_TRUE(in_trace) << "frame line outside a trace: " << msg;
        frame_parts parts;
        EXPECT_TRUE(parse_frame(msg, &parts)) << msg;
    }
    EXPECT_EQ(traces, 20);
}

} // namespace
