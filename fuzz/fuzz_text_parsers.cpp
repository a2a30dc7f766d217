// Feeds arbitrary bytes to the strict number parsers, the hex decoder and
// the slice operations that read host text.
#include <cstddef>
#include <cstdint>

#include "format.h"
#include "qv_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv_str text = { const_cast<uint8_t *>(data), size };

    int64_t i64;
    uint64_t u64;
    double f;
    qv_str_parse_int64(text, &i64);
    qv_str_parse_uint64(text, &u64);
    qv_str_parse_double(text, &f);

    void *tmp = qv_alloc(nullptr, 0);
    qv_str bytes;
    qv_str_decode_hex(tmp, text, &bytes);
    qv_free(tmp);

    qv_str rest = text;
    while (rest.len) {
        qv_str line = qv_str_split_char(rest, '\n', &rest);
        line = qv_str_strip(line);
        qv_str key = qv_str_split_str(line, qv_str0("//"), nullptr);
        (void) qv_str_find(key, qv_str0("="));
        (void) qv_strspn(key, " \t");
        (void) qv_strcspn(key, "=");
    }
    return 0;
}
