// Inside of the swapchain: the operation table a backend fills and the
// object layout, public fields first, then the slots, then backend data.
#pragma once

#include <vorerovez/swapchain.h>

// Every slot takes the swapchain first. latency, resize and colorspace_hint
// may be empty.
struct qv_swapchain_fns {
    void (*destroy)(qv_swapchain sw);
    int (*latency)(qv_swapchain sw);
    bool (*resize)(qv_swapchain sw, int *width, int *height);
    void (*colorspace_hint)(qv_swapchain sw, const qv_color_space *csp);
    bool (*start_frame)(qv_swapchain sw, qv_swapchain_frame *out_frame);
    bool (*submit_frame)(qv_swapchain sw);
    void (*swap_buffers)(qv_swapchain sw);
};

// A backend derives its swapchain from this and copies its constant table
// into `impl` at creation.
struct qv_swapchain_t {
    qv_log log;
    qv_gpu gpu;
    qv_swapchain_fns impl;
};
