// The dispatcher object: for now the GPU and logger it works for, so that
// every GPU owns one from finalisation to destruction.
#include "dispatch.h"

#include "qv_alloc.h"

struct qv_dispatch_t {
    qv_log log;
    qv_gpu gpu;
};

qv_dispatch qv_dispatch_create(qv_log log, qv_gpu gpu)
{
    qv_dispatch dp = qv_znew<qv_dispatch_t>(nullptr);
    dp->log = log;
    dp->gpu = gpu;
    return dp;
}

void qv_dispatch_destroy(qv_dispatch *dp)
{
    if (!dp || !*dp)
        return;
    qv_free(*dp);
    *dp = nullptr;
}
