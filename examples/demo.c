/* Example host program: creates a logger with a stock callback and logs
 * through it. */
#include <stdio.h>

#include <vorerovez/common.h>
#include <vorerovez/log.h>

int main(void)
{
    struct qv_log_params params = {
        .log_cb = qv_log_color,
        .log_level = QV_LOG_DEBUG,
    };
    qv_log log = qv_log_create(&params);
    qv_log_msg(log, QV_LOG_INFO, "vorerovez %s demo: logger ready", qv_version());
    qv_log_destroy(&log);
    return 0;
}
