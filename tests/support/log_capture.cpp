// The capturing logger (see log_capture.h).
#include "support/log_capture.h"

// Registers itself as the callback of a qv_log and stores each message it receives with its level,
// in order of arrival. Queries lock the same mutex as the callback and return copies or indices,
// so logging may go on meanwhile; an index holds only until clear().
log_capture::log_capture(int level)
{
    qv_log_params params = {};
    params.log_cb = callback;
    params.log_priv = this;
    params.log_level = level;
    log_ = qv_log_create(&params);
}

log_capture::~log_capture()
{
    // Runs before the members are destroyed, so the logger is gone before the mutex and the lines
    // its callback uses.
    qv_log_destroy(&log_);
}

void log_capture::callback(void *priv, int level, const char *msg)
{
    auto *self = static_cast<log_capture *>(priv);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->lines_.push_back({ level, msg });
}

std::vector<log_line> log_capture::lines() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
}

void log_capture::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
}

int log_capture::find(const std::string &msg, int level) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < lines_.size(); i++) {
        // A negative level switches the level filter off.
        if (lines_[i].msg == msg && (level < 0 || lines_[i].level == level))
            return (int) i;
    }
    return -1;
}

int log_capture::find_part(const std::string &part) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < lines_.size(); i++) {
        if (lines_[i].msg.find(part) != std::string::npos)
            return (int) i;
    }
    return -1;
}

int log_capture::count_level(int level) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const log_line &l : lines_)
        n += l.level == level;
    return n;
}

std::string log_capture::dump() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::string out;
    for (const log_line &l : lines_)
        out += std::to_string(l.level) + ": " + l.msg + "\n";
    return out;
}

