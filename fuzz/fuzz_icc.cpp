// Feeds arbitrary bytes to the ICC profile opener (the first byte picks the
// intent and the black-point fix-up), and fills small tables from whatever
// opens.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <vorerovez/shaders/icc.h>

void qv_icc_fill_lut(qv_icc_object icc, bool decode, void *data, int w, int h, int d);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    qv_icc_params params = qv_icc_default_params;
    params.intent = data[0] % 5;
    params.force_bpc = data[0] & 0x80;

    qv_icc_profile profile = {};
    profile.data = data + 1;
    profile.len = size - 1;
    qv_icc_profile_compute_signature(&profile);

    // Automatic sizes: the estimate alone.
    qv_icc_object icc = qv_icc_open(nullptr, &profile, &params);
    qv_icc_close(&icc);

    params.size_r = params.size_g = params.size_b = 3;
    icc = qv_icc_open(nullptr, &profile, &params);
    if (icc) {
        std::vector<uint16_t> table(3 * 3 * 3 * 4);
        qv_icc_fill_lut(icc, true, table.data(), 3, 3, 3);
        qv_icc_fill_lut(icc, false, table.data(), 3, 3, 3);
    }
    qv_icc_close(&icc);
    return 0;
}
