// The shader dispatcher as the GPU object sees it: every GPU owns a private
// dispatcher for its emulation work, created at finalisation.
#pragma once

#include <vorerovez/gpu.h>
#include <vorerovez/log.h>

typedef struct qv_dispatch_t *qv_dispatch;

// A dispatcher over `gpu` that logs through `log`.
qv_dispatch qv_dispatch_create(qv_log log, qv_gpu gpu);
// Frees the dispatcher with everything it holds and clears the handle; an
// empty handle does nothing.
void qv_dispatch_destroy(qv_dispatch *dp);
