// Internal face of the logger: va_list entry, level test, short macros and
// the monotonic clock that timings use.
#pragma once

#include <cstdarg>
#include <ctime>

#include <vorerovez/log.h>

void qv_log_vmsg(qv_log log, int level, const char *fmt, va_list ap) QV_PRINTF(3, 0);

// Whether a message at `level` would currently reach the callback.
bool qv_log_test(qv_log log, int level);

#define QV_MSG(log, level, ...) qv_log_msg((log), (level), __VA_ARGS__)
#define QV_FATAL(log, ...) QV_MSG(log, QV_LOG_FATAL, __VA_ARGS__)
#define QV_ERR(log, ...) QV_MSG(log, QV_LOG_ERROR, __VA_ARGS__)
#define QV_WARN(log, ...) QV_MSG(log, QV_LOG_WARN, __VA_ARGS__)
#define QV_INFO(log, ...) QV_MSG(log, QV_LOG_INFO, __VA_ARGS__)
#define QV_DEBUG(log, ...) QV_MSG(log, QV_LOG_DEBUG, __VA_ARGS__)
#define QV_TRACE(log, ...) QV_MSG(log, QV_LOG_TRACE, __VA_ARGS__)

// Elapsed (monotonic) time in CLOCKS_PER_SEC units, for qv_log_duration.
clock_t qv_clock(void);
