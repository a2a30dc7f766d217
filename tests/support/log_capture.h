// A logger that keeps every message, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <vorerovez/log.h>

struct log_line {
    int level;
    std::string msg;
};

// A logger at `level` whose messages are kept in order.
class log_capture {
public:
    explicit log_capture(int level = QV_LOG_TRACE);
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    qv_log log() const { return log_; }
    std::vector<log_line> lines() const;
    void clear();

    // Index of the first message equal to `msg` (at `level`, unless -1), or -1.
    int find(const std::string &msg, int level = -1) const;
    // Index of the first message containing `part`, or -1.
    int find_part(const std::string &part) const;
    int count_level(int level) const;
    // Every message, one per line, for failure output.
    std::string dump() const;

private:
    static void callback(void *priv, int level, const char *msg);
    mutable std::mutex mutex_;
    std::vector<log_line> lines_;
    qv_log log_ = nullptr;
};
