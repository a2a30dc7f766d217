// Feeds arbitrary bytes to the .cube lookup-table parser, through a logger
// that formats every message it produces.
#include <cstddef>
#include <cstdint>

#include <vorerovez/log.h>
#include <vorerovez/shaders/lut.h>

namespace {

void discard(void *, int, const char *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qv_log log = [] {
        qv_log_params params = {};
        params.log_cb = discard;
        params.log_level = QV_LOG_TRACE;
        return qv_log_create(&params);
    }();

    qv_custom_lut *lut = qv_lut_parse_cube(log, reinterpret_cast<const char *>(data), size);
    qv_lut_free(&lut);
    return 0;
}
