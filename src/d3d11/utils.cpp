// Services of the whole Direct3D 11 backend: the call rule for failed calls,
// device-lost detection, HRESULT texts, draining the debug layer into the
// log, and DXGI format and colour-space names for log lines.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common.h"

namespace {

// A GUID is 16 bytes without padding, so comparing the raw memory is exact.
bool same_guid(const GUID &a, const GUID &b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

struct hresult_name {
    uint32_t code;
    const char *name;
};

// Searched from the top by d3d11_hresult_name. Codes are unsigned because failures have the top
// bit set and would not fit a positive HRESULT.
constexpr hresult_name hresult_names[] = {
    {0x00000000, "S_OK"},
    {0x00000001, "S_FALSE"},
    {0x8000FFFF, "E_UNEXPECTED"},
    {0x80004001, "E_NOTIMPL"},
    {0x80004002, "E_NOINTERFACE"},
    {0x80004003, "E_POINTER"},
    {0x80004004, "E_ABORT"},
    {0x80004005, "E_FAIL"},
    {0x80070005, "E_ACCESSDENIED"},
    {0x80070006, "E_HANDLE"},
    {0x8007000E, "E_OUTOFMEMORY"},
    {0x80070057, "E_INVALIDARG"},
    {0x887A0001, "DXGI_ERROR_INVALID_CALL"},
    {0x887A0002, "DXGI_ERROR_NOT_FOUND"},
    {0x887A0003, "DXGI_ERROR_MORE_DATA"},
    {0x887A0004, "DXGI_ERROR_UNSUPPORTED"},
    {0x887A0005, "DXGI_ERROR_DEVICE_REMOVED"},
    {0x887A0006, "DXGI_ERROR_DEVICE_HUNG"},
    {0x887A0007, "DXGI_ERROR_DEVICE_RESET"},
    {0x887A000A, "DXGI_ERROR_WAS_STILL_DRAWING"},
    {0x887A000B, "DXGI_ERROR_FRAME_STATISTICS_DISJOINT"},
    {0x887A000C, "DXGI_ERROR_GRAPHICS_VIDPN_SOURCE_IN_USE"},
    {0x887A0020, "DXGI_ERROR_DRIVER_INTERNAL_ERROR"},
    {0x887A0021, "DXGI_ERROR_NONEXCLUSIVE"},
    {0x887A0022, "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE"},
    {0x887A0023, "DXGI_ERROR_REMOTE_CLIENT_DISCONNECTED"},
    {0x887A0024, "DXGI_ERROR_REMOTE_OUTOFMEMORY"},
    {0x887A0026, "DXGI_ERROR_ACCESS_LOST"},
    {0x887A0027, "DXGI_ERROR_WAIT_TIMEOUT"},
    {0x887A0028, "DXGI_ERROR_SESSION_DISCONNECTED"},
    {0x887A0029, "DXGI_ERROR_RESTRICT_TO_OUTPUT_STALE"},
    {0x887A002A, "DXGI_ERROR_CANNOT_PROTECT_CONTENT"},
    {0x887A002B, "DXGI_ERROR_ACCESS_DENIED"},
    {0x887A002C, "DXGI_ERROR_NAME_ALREADY_EXISTS"},
    {0x887A002D, "DXGI_ERROR_SDK_COMPONENT_MISSING"},
};

// Device-lost codes.
constexpr uint32_t code_device_removed = 0x887A0005;
// Treated like `code_device_removed` in d3d11_after_error. It has no entry in `hresult_names`, so
// it would be printed as "Unknown error" if no reason replaces it.
constexpr uint32_t code_driver_device_removed = 0x88760870;
constexpr uint32_t code_device_hung = 0x887A0006;
constexpr uint32_t code_device_reset = 0x887A0007;
constexpr uint32_t code_driver_internal_error = 0x887A0020;

// Direct3D 11 messages that only matter when tracing: routine notes on
// state, object creation and destruction.
constexpr uint32_t trace_kept_ids[] = {
    0x20004A, 0x20004D, 0x200050, 0x200053, 0x200056, 0x200059, 0x20005C, 0x20005F, 0x200062,
    0x200065, 0x200068, 0x20006B, 0x20006E, 0x200071, 0x200074, 0x200077, 0x20007A, 0x20007D,
    0x200080, 0x200083, 0x200088, 0x20008B, 0x20008E, 0x200090, 0x200091, 0x200093, 0x200096,
};

// True for the routine messages that are lowered to trace level. `trace_kept_ids` lists the
// exceptions inside the range 0x200049 to 0x200097: 0x200049 gives true, while 0x20004A is in the
// list, gives false and keeps the level of its severity.
constexpr bool is_trace_id(uint32_t id)
{
    if (id == 408 || id == 410)
        return true;
    if ((id >= 0x300001 && id <= 0x300007) || (id >= 0x30000F && id <= 0x300015))
        return true;
    if (id == 0x300209 || id == 0x30020B)
        return true;
    if (id >= 0x200049 && id <= 0x200097) {
        for (uint32_t kept : trace_kept_ids) {
            if (id == kept)
                return false;
        }
        return true;
    }
    return false;
}

int message_level(const DXGI_INFO_QUEUE_MESSAGE &msg)
{
    // Message ids are numbered per producer, so the id test only means something for messages from
    // Direct3D 11 itself. It comes before the severity because it overrides it.
    if (same_guid(msg.Producer, d3d11_producer_d3d11) && is_trace_id(uint32_t(msg.ID)))
        return QV_LOG_TRACE;
    switch (msg.Severity) {
    case DXGI_INFO_QUEUE_MESSAGE_SEVERITY_CORRUPTION: return QV_LOG_FATAL;
    case DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR: return QV_LOG_ERROR;
    case DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING: return QV_LOG_WARN;
    default: return QV_LOG_DEBUG; // info, message
    }
}

// DXGI_FORMAT names from 0 to 115, without their prefix.
constexpr const char *format_names[] = {
    "UNKNOWN",
    "R32G32B32A32_TYPELESS",
    "R32G32B32A32_FLOAT",
    "R32G32B32A32_UINT",
    "R32G32B32A32_SINT",
    "R32G32B32_TYPELESS",
    "R32G32B32_FLOAT",
    "R32G32B32_UINT",
    "R32G32B32_SINT",
    "R16G16B16A16_TYPELESS",
    "R16G16B16A16_FLOAT",
    "R16G16B16A16_UNORM",
    "R16G16B16A16_UINT",
    "R16G16B16A16_SNORM",
    "R16G16B16A16_SINT",
    "R32G32_TYPELESS",
    "R32G32_FLOAT",
    "R32G32_UINT",
    "R32G32_SINT",
    "R32G8X24_TYPELESS",
    "D32_FLOAT_S8X24_UINT",
    "R32_FLOAT_X8X24_TYPELESS",
    "X32_TYPELESS_G8X24_UINT",
    "R10G10B10A2_TYPELESS",
    "R10G10B10A2_UNORM",
    "R10G10B10A2_UINT",
    "R11G11B10_FLOAT",
    "R8G8B8A8_TYPELESS",
    "R8G8B8A8_UNORM",
    "R8G8B8A8_UNORM_SRGB",
    "R8G8B8A8_UINT",
    "R8G8B8A8_SNORM",
    "R8G8B8A8_SINT",
    "R16G16_TYPELESS",
    "R16G16_FLOAT",
    "R16G16_UNORM",
    "R16G16_UINT",
    "R16G16_SNORM",
    "R16G16_SINT",
    "R32_TYPELESS",
    "D32_FLOAT",
    "R32_FLOAT",
    "R32_UINT",
    "R32_SINT",
    "R24G8_TYPELESS",
    "D24_UNORM_S8_UINT",
    "R24_UNORM_X8_TYPELESS",
    "X24_TYPELESS_G8_UINT",
    "R8G8_TYPELESS",
    "R8G8_UNORM",
    "R8G8_UINT",
    "R8G8_SNORM",
    "R8G8_SINT",
    "R16_TYPELESS",
    "R16_FLOAT",
    "D16_UNORM",
    "R16_UNORM",
    "R16_UINT",
    "R16_SNORM",
    "R16_SINT",
    "R8_TYPELESS",
    "R8_UNORM",
    "R8_UINT",
    "R8_SNORM",
    "R8_SINT",
    "A8_UNORM",
    "R1_UNORM",
    "R9G9B9E5_SHAREDEXP",
    "R8G8_B8G8_UNORM",
    "G8R8_G8B8_UNORM",
    "BC1_TYPELESS",
    "BC1_UNORM",
    "BC1_UNORM_SRGB",
    "BC2_TYPELESS",
    "BC2_UNORM",
    "BC2_UNORM_SRGB",
    "BC3_TYPELESS",
    "BC3_UNORM",
    "BC3_UNORM_SRGB",
    "BC4_TYPELESS",
    "BC4_UNORM",
    "BC4_SNORM",
    "BC5_TYPELESS",
    "BC5_UNORM",
    "BC5_SNORM",
    "B5G6R5_UNORM",
    "B5G5R5A1_UNORM",
    "B8G8R8A8_UNORM",
    "B8G8R8X8_UNORM",
    "R10G10B10_XR_BIAS_A2_UNORM",
    "B8G8R8A8_TYPELESS",
    "B8G8R8A8_UNORM_SRGB",
    "B8G8R8X8_TYPELESS",
    "B8G8R8X8_UNORM_SRGB",
    "BC6H_TYPELESS",
    "BC6H_UF16",
    "BC6H_SF16",
    "BC7_TYPELESS",
    "BC7_UNORM",
    "BC7_UNORM_SRGB",
    "AYUV",
    "Y410",
    "Y416",
    "NV12",
    "P010",
    "P016",
    "420_OPAQUE",
    "YUY2",
    "Y210",
    "Y216",
    "NV11",
    "AI44",
    "IA44",
    "P8",
    "A8P8",
    "B4G4R4A4_UNORM",
};
// The position in the table is the enum value, so a name dropped or added by mistake would shift
// all names after it; the count catches that at compile time.
static_assert(std::size(format_names) == 116);

// DXGI_FORMAT names from 130 to 132.
constexpr const char *format_names_130[] = {"P208", "V208", "V408"};

// DXGI_COLOR_SPACE_TYPE names from 0 to 24, without their prefix.
constexpr const char *csp_names[] = {
    "RGB_FULL_G22_NONE_P709",
    "RGB_FULL_G10_NONE_P709",
    "RGB_STUDIO_G22_NONE_P709",
    "RGB_STUDIO_G22_NONE_P2020",
    "RESERVED",
    "YCBCR_FULL_G22_NONE_P709_X601",
    "YCBCR_STUDIO_G22_LEFT_P601",
    "YCBCR_FULL_G22_LEFT_P601",
    "YCBCR_STUDIO_G22_LEFT_P709",
    "YCBCR_FULL_G22_LEFT_P709",
    "YCBCR_STUDIO_G22_LEFT_P2020",
    "YCBCR_FULL_G22_LEFT_P2020",
    "RGB_FULL_G2084_NONE_P2020",
    "YCBCR_STUDIO_G2084_LEFT_P2020",
    "RGB_STUDIO_G2084_NONE_P2020",
    "YCBCR_STUDIO_G22_TOPLEFT_P2020",
    "YCBCR_STUDIO_G2084_TOPLEFT_P2020",
    "RGB_FULL_G22_NONE_P2020",
    "YCBCR_STUDIO_GHLG_TOPLEFT_P2020",
    "YCBCR_FULL_GHLG_TOPLEFT_P2020",
    "RGB_STUDIO_G24_NONE_P709",
    "RGB_STUDIO_G24_NONE_P2020",
    "YCBCR_STUDIO_G24_LEFT_P709",
    "YCBCR_STUDIO_G24_LEFT_P2020",
    "YCBCR_STUDIO_G24_TOPLEFT_P2020",
};
// As with the formats, the index is the enum value. The reserved value 4 needs its own entry to
// keep the later names in place.
static_assert(std::size(csp_names) == 25);

} // namespace

// Called for a failed `hr`. Marks the context as failed when the code means the device is lost,
// drains the debug layer, and returns the code the caller should go on with, which may be the
// removal reason instead of `hr`. Without a device only the draining happens.
HRESULT d3d11_after_error(d3d11_ctx *ctx, HRESULT hr)
{
    if (ctx->dev) {
        switch (uint32_t(hr)) {
        case code_device_removed:
        case code_driver_device_removed: {
            // Report why the device went away rather than that it did; a
            // removed reason that reads as success keeps the failing code,
            // so that the caller still takes its failure path.
            HRESULT reason = ctx->dev->GetDeviceRemovedReason();
            if (FAILED(reason))
                hr = reason;
            // Set even when the reason reads as success. Nothing in this function clears it, so a
            // lost device stays lost.
            ctx->is_failed = true;
            QV_ERR(ctx->log, "Device lost!");
            break;
        }
        case code_device_hung:
        case code_device_reset:
        case code_driver_internal_error:
            ctx->is_failed = true;
            QV_ERR(ctx->log, "Device lost!");
            break;
        default:
            // Other errors are often consequences of an earlier loss, so the log is reminded of
            // it; they do not mark the context as failed themselves.
            if (ctx->is_failed)
                QV_ERR(ctx->log, "Device lost!");
            break;
        }
    }
    // Comes last, so that messages raised by the failed call are logged before d3d11_check prints
    // its own line.
    d3d11_flush_messages(ctx, "After error");
    return hr;
}

const char *d3d11_hresult_name(HRESULT hr)
{
    for (const hresult_name &n : hresult_names) {
        if (n.code == uint32_t(hr))
            return n.name;
    }
    return "Unknown error";
}

// Writes the text into the caller's buffer and returns that buffer, so that the call can stand
// directly among the arguments of a log line.
char *d3d11_hresult_str(char *buf, size_t size, HRESULT hr)
{
    if (!size)
        return buf;
    char msg[D3D11_HRESULT_TEXT] = {};
    const char *name = d3d11_hresult_name(hr);
    // With a system message the result reads "message (E_FAIL, 0x80004005)"; without one, as on
    // platforms other than Windows, it is "E_FAIL, 0x80004005".
    if (d3d11_system_message(hr, msg, sizeof(msg)) && msg[0])
        snprintf(buf, size, "%s (%s, 0x%08lx)", msg, name, d3d11_hex(hr));
    else
        snprintf(buf, size, "%s, 0x%08lx", name, d3d11_hex(hr));
    return buf;
}

// Success codes, S_FALSE among them, pass through unchanged and unlogged. A failure is logged with
// the caller's expression and place, and the returned code can differ from the one passed in when
// a removed device gave its reason.
HRESULT d3d11_check(d3d11_ctx *ctx, HRESULT hr, const char *text, const char *file, int line)
{
    if (SUCCEEDED(hr))
        return hr;
    hr = d3d11_after_error(ctx, hr);
    char buf[D3D11_HRESULT_TEXT] = {};
    QV_ERR(ctx->log, "%s: %s (%s:%d)", text, d3d11_hresult_str(buf, sizeof(buf), hr), file, line);
    return hr;
}

void d3d11_flush_messages(d3d11_ctx *ctx, const char *label)
{
    // Without an info queue there are no stored messages to drain.
    IDXGIInfoQueue *iqueue = ctx->iqueue;
    if (!iqueue)
        return;

    // The number is read once, so messages that arrive during the loop cannot prolong it.
    // UINT64_MAX is not taken as a real count.
    uint64_t n = iqueue->GetNumStoredMessagesAllowedByRetrievalFilters(d3d11_producer_all);
    if (n == 0 || n == UINT64_MAX)
        return;

    int heading = QV_LOG_NONE; // level of the heading printed so far
    uint64_t discarded = iqueue->GetNumMessagesDiscardedByMessageCountLimit(d3d11_producer_all);
    // The queue's counter is a running total, so only the growth is reported: a rise from 10 to 25
    // logs 15 skipped messages. The warning heading printed here also serves the messages below.
    if (discarded > ctx->last_discarded) {
        QV_WARN(ctx->log, "%s:", label);
        QV_WARN(ctx->log, "    (skipped %llu debug layer messages)",
                (unsigned long long) (discarded - ctx->last_discarded));
        ctx->last_discarded = discarded;
        heading = QV_LOG_WARN;
    }

    for (uint64_t i = 0; i < n; i++) {
        SIZE_T len = 0;
        // The first call, with no buffer, only asks for the size of the message; the second
        // fetches it. A failure ends the loop but not the function, so the queue is still cleared.
        if (FAILED(iqueue->GetMessage(d3d11_producer_all, i, nullptr, &len)))
            break;
        // A message is its record followed by its text.
        if (len < sizeof(DXGI_INFO_QUEUE_MESSAGE))
            break;
        // The buffer is kept in the context and only grows, so most messages need no allocation.
        if (!ctx->msg_buf || qv_alloc_size(ctx->msg_buf) < len)
            ctx->msg_buf = qv_realloc(ctx->d3d11, ctx->msg_buf, len);
        auto *msg = static_cast<DXGI_INFO_QUEUE_MESSAGE *>(ctx->msg_buf);
        SIZE_T got = len;
        if (FAILED(iqueue->GetMessage(d3d11_producer_all, i, msg, &got)))
            break;

        int level = message_level(*msg);
        // Messages below the log's level are skipped here but still removed from the queue at the
        // end.
        if (!qv_log_test(ctx->log, level))
            continue;
        // The label is printed before the first message shown and again whenever a message has a
        // numerically lower level than the last heading. After a warning heading, further warnings
        // follow without a new one.
        if (heading == QV_LOG_NONE || level < heading) {
            QV_MSG(ctx->log, level, "%s:", label);
            qv_log_stack_trace(ctx->log, level);
            heading = level;
        }
        const char *text = msg->pDescription ? msg->pDescription : "";
        size_t text_len = msg->pDescription ? msg->DescriptionByteLength : 0;
        // The text normally follows the record in the same buffer: never
        // read past the bytes the queue wrote.
        uintptr_t start = reinterpret_cast<uintptr_t>(ctx->msg_buf);
        uintptr_t at = reinterpret_cast<uintptr_t>(text);
        // With the buffer at 1000, a length of 200 and the text at 1040, at most 160 bytes may be
        // read. Text outside the buffer keeps the length given in the record.
        if (at >= start && at < start + len)
            text_len = std::min(text_len, size_t(start + len - at));
        // The precision of %.*s must be an int, hence the clamp; it also means that the text needs
        // no terminator.
        QV_MSG(ctx->log, level, " %d: %.*s", int(msg->ID),
               int(text_len > size_t(INT_MAX) ? INT_MAX : text_len), text);
    }

    // Without this the same messages would be logged again at the next flush.
    iqueue->ClearStoredMessages(d3d11_producer_all);
}

const char *d3d11_format_name(DXGI_FORMAT fmt)
{
    int value = int(fmt);
    if (value == -1)
        return "FORCE_UINT";
    // The cast makes the table size signed, so that negative values fail the first test and are
    // not converted to large indexes. Value 28 gives "R8G8B8A8_UNORM"; the gap from 116 to 129
    // ends in "<unknown>".
    if (value >= 0 && value < int(std::size(format_names)))
        return format_names[value];
    if (value >= 130 && value <= 132)
        return format_names_130[value - 130];
    return "<unknown>";
}

const char *d3d11_csp_name(DXGI_COLOR_SPACE_TYPE csp)
{
    int value = int(csp);
    // -1 lies outside the table, so it has to be handled before the range test, which would report
    // it as unknown.
    if (value == -1)
        return "CUSTOM";
    if (value >= 0 && value < int(std::size(csp_names)))
        return csp_names[value];
    return "<unknown>";
}
