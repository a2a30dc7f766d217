// Internal face of the logger: va_list entry, level test, short macros and
// the monotonic clock that timings use.
#pragma once

#include <cstdarg>
#include <ctime>

#include <vorerovez/log.h>

void qv_log_vmsg(qv_log log, int level, const char *fmt, va_list ap) QV_PRINTF(3, 0);

// Whether a message at `level` would currently reach the callback (after the
// level cap). Lock-free; a later update may change the answer.
bool qv_log_test(qv_log log, int level);

#define QV_MSG(log, level, ...) qv_log_msg((log), (level), __VA_ARGS__)
#define QV_FATAL(log, ...) QV_MSG(log, QV_LOG_FATAL, __VA_ARGS__)
#define QV_ERR(log, ...) QV_MSG(log, QV_LOG_ERROR, __VA_ARGS__)
#define QV_WARN(log, ...) QV_MSG(log, QV_LOG_WARN, __VA_ARGS__)
#define QV_INFO(log, ...) QV_MSG(log, QV_LOG_INFO, __VA_ARGS__)
#define QV_DEBUG(log, ...) QV_MSG(log, QV_LOG_DEBUG, __VA_ARGS__)
#define QV_TRACE(log, ...) QV_MSG(log, QV_LOG_TRACE, __VA_ARGS__)

// Elapsed (monotonic) time in CLOCKS_PER_SEC units since an origin fixed for
// the process. Every timing handed to qv_log_duration takes its start and end
// from here, never from clock(), which counts processor time on POSIX.
clock_t qv_clock(void);
