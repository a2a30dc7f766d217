/* The logger: every diagnostic of the library goes through a qv_log that the
 * host creates with a callback and a level. */
#ifndef VOREROVEZ_LOG_H
#define VOREROVEZ_LOG_H

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <vorerovez/config.h>

QV_API_BEGIN

/* Lower numbers are more important; a logger set to QV_LOG_TRACE passes
 * everything, one set to QV_LOG_NONE nothing. */
typedef enum qv_log_level {
    QV_LOG_NONE = 0,
    QV_LOG_FATAL,
    QV_LOG_ERROR,
    QV_LOG_WARN,
    QV_LOG_INFO,
    QV_LOG_DEBUG,
    QV_LOG_TRACE,
} qv_log_level;

typedef struct qv_log_params {
    /* Receives every message that passes the level: (log_priv, level, text).
     * Default NULL: the logger is silent. */
    void (*log_cb)(void *log_priv, int level, const char *msg);
    /* Handed back to log_cb. Default NULL. */
    void *log_priv;
    /* Messages above this level are dropped. Default 0 (QV_LOG_NONE). */
    int log_level;
} qv_log_params;

/* Every field zero: no callback, level 0. Used when params are NULL. */
QV_API extern const struct qv_log_params qv_log_default_params;

typedef struct qv_log_t *qv_log;

/* Creates a logger from a copy of params (NULL: the defaults). The integer
 * argument is not read; pass QV_API_VER. */
QV_API qv_log qv_log_create_290(int api_ver, const struct qv_log_params *params);
#define qv_log_create(params) qv_log_create_290(QV_API_VER, (params))

/* Frees the logger and clears the handle; an empty handle does nothing. */
QV_API void qv_log_destroy(qv_log *log);

/* Installs new parameters (NULL: the defaults) and returns the previous ones.
 * A NULL logger returns all-zero parameters. */
QV_API struct qv_log_params qv_log_update(qv_log log, const struct qv_log_params *params);

/* Sets the level and returns the previous one (0 for a NULL logger). */
QV_API int qv_log_level_update(qv_log log, int level);

/* Lowers the importance of every later message to at least `cap` (0: off),
 * so that failures provoked while probing do not reach the host as errors. */
QV_API void qv_log_level_cap(qv_log log, int cap);

/* Logs one message, formatted by the C runtime's formatter. */
QV_API void qv_log_msg(qv_log log, int level, const char *fmt, ...) QV_PRINTF(3, 4);

/* Logs a multi-line text one message per line, numbered from 1 ("[  1] ...");
 * nothing follows a final newline. */
QV_API void qv_log_source(qv_log log, int level, const char *text);

/* Logs "  Backtrace:" and then the caller's stack, one message per frame:
 * address, symbol when known, and source line or module and offset. */
QV_API void qv_log_stack_trace(qv_log log, int level);

/* Logs "Spent %.3f ms <what>" for the span from `start` to `end`, with
 * " (slow!)" above 100 ms; at debug up to 10 ms, info above that and warn
 * above 1000 ms. Both values are in CLOCKS_PER_SEC units and should measure
 * elapsed time: the library's own timings take them from a monotonic clock,
 * since clock() counts processor time on some systems. */
QV_API void qv_log_duration(qv_log log, clock_t start, clock_t end, const char *what);

/* Stock callbacks: qv_log_simple prints "<level name>: <text>", qv_log_color
 * the text in the level's ANSI colour. `stream` is a FILE * or NULL (standard
 * error for levels below QV_LOG_INFO, standard output otherwise); levels below
 * QV_LOG_INFO are flushed at once. A level outside fatal..trace is shown as
 * the nearest of them. */
QV_API void qv_log_simple(void *stream, int level, const char *msg);
QV_API void qv_log_color(void *stream, int level, const char *msg);

QV_API_END

#endif /* VOREROVEZ_LOG_H */
