// Feeds arbitrary bytes to the dispatcher's cache-blob reader, then saves the
// result (measured, then written into a block of exactly that size) and reads
// it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vorerovez/dispatch.h>
#include <vorerovez/dummy.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qv_gpu gpu = qv_gpu_dummy_create(nullptr, nullptr);
    qv_dispatch dp = qv_dispatch_create(nullptr, gpu);

    // A copy of exactly `size` bytes, so that reading past it is caught.
    uint8_t *blob = size ? static_cast<uint8_t *>(malloc(size)) : nullptr;
    if (size)
        memcpy(blob, data, size);
    qv_dispatch_load(dp, blob, size);
    free(blob);

    const size_t measured = qv_dispatch_save(dp, nullptr);
    uint8_t *out = static_cast<uint8_t *>(malloc(measured));
    const size_t written = qv_dispatch_save(dp, out);
    if (written != measured)
        abort();
    qv_dispatch_load(dp, out, written);
    free(out);

    qv_dispatch_destroy(&dp);
    return 0;
}
