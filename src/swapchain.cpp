// The swapchain front: forwards to the backend's operations, completing the
// colour-space hints it passes on. A missing swapchain has no logger to
// report to: its calls do nothing and fail.
#include <cstring>

#include "swapchain.h"

void qv_swapchain_destroy(qv_swapchain *sw)
{
    if (!sw || !*sw)
        return;
    (*sw)->impl.destroy(*sw);
    *sw = nullptr;
}

int qv_swapchain_latency(qv_swapchain sw)
{
    return sw && sw->impl.latency ? sw->impl.latency(sw) : 0;
}

bool qv_swapchain_resize(qv_swapchain sw, int *width, int *height)
{
    int dummy[2] = { 0, 0 };
    width = width ? width : &dummy[0];
    height = height ? height : &dummy[1];
    if (!sw)
        return false;
    if (!sw->impl.resize) {
        *width = *height = 0;
        return true;
    }
    return sw->impl.resize(sw, width, height);
}

void qv_swapchain_colorspace_hint(qv_swapchain sw, const qv_color_space *csp)
{
    if (!sw || !sw->impl.colorspace_hint)
        return;

    qv_color_space fix = {};
    if (!csp) {
        sw->impl.colorspace_hint(sw, &fix);
        return;
    }

    fix = *csp;
    const bool has_metadata = !qv_hdr_metadata_equal(&fix.hdr, &qv_hdr_metadata_empty);
    const bool is_hdr = qv_color_transfer_nominal_peak(fix.transfer) > 1.0f;
    if (has_metadata && fix.transfer == QV_COLOR_TRANSFER_UNKNOWN) {
        // Mastering metadata only comes with PQ in practice.
        fix.transfer = QV_COLOR_TRANSFER_PQ;
    } else if (has_metadata && !is_hdr) {
        // An SDR output cannot use it.
        fix.hdr = qv_hdr_metadata_empty;
    } else if (!has_metadata && is_hdr) {
        fix.hdr = qv_hdr_metadata_hdr10;
    }

    qv_color_space_infer(&fix);
    sw->impl.colorspace_hint(sw, &fix);
}

bool qv_swapchain_start_frame(qv_swapchain sw, qv_swapchain_frame *frame)
{
    if (!frame)
        return false;
    memset(frame, 0, sizeof(*frame));
    return sw && sw->impl.start_frame(sw, frame);
}

bool qv_swapchain_submit_frame(qv_swapchain sw)
{
    return sw && sw->impl.submit_frame(sw);
}

void qv_swapchain_swap_buffers(qv_swapchain sw)
{
    if (sw)
        sw->impl.swap_buffers(sw);
}
