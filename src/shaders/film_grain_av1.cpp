// AV1 film grain: the grain templates, block offsets and scaling functions
// computed on the host, and the stage that adds grain per 32 x 32 luma block
// with blending across block edges.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "film_grain_internal.h"
#include "shaders/sampling_internal.h"

#include "log.h"
#include "lut_service.h"
#include "shaders.h"

namespace {

// The Gaussian sequence of the AV1 film grain process (gaussian_sequence in
// the AV1 bitstream standard): 2048 values of 12 bits
// (standard deviation about 512), read by the grain template generation.
constexpr std::array<int16_t, qv_av1_gauss_size> gauss = {
    56, 568, -180, 172, 124, -84, 172, -64, -900, 24, 820, 224,
    1248, 996, 272, -8, -916, -388, -732, -104, -188, 800, 112, -652,
    -320, -376, 140, -252, 492, -168, 44, -788, 588, -584, 500, -228,
    12, 680, 272, -476, 972, -100, 652, 368, 432, -196, -720, -192,
    1000, -332, 652, -136, -552, -604, -4, 192, -220, -136, 1000, -52,
    372, -96, -624, 124, -24, 396, 540, -12, -104, 640, 464, 244,
    -208, -84, 368, -528, -740, 248, -968, -848, 608, 376, -60, -292,
    -40, -156, 252, -292, 248, 224, -280, 400, -244, 244, -60, 76,
    -80, 212, 532, 340, 128, -36, 824, -352, -60, -264, -96, -612,
    416, -704, 220, -204, 640, -160, 1220, -408, 900, 336, 20, -336,
    -96, -792, 304, 48, -28, -1232, -1172, -448, 104, -292, -520, 244,
    60, -948, 0, -708, 268, 108, 356, -548, 488, -344, -136, 488,
    -196, -224, 656, -236, -1128, 60, 4, 140, 276, -676, -376, 168,
    -108, 464, 8, 564, 64, 240, 308, -300, -400, -456, -136, 56,
    120, -408, -116, 436, 504, -232, 328, 844, -164, -84, 784, -168,
    232, -224, 348, -376, 128, 568, 96, -1244, -288, 276, 848, 832,
    -360, 656, 464, -384, -332, -356, 728, -388, 160, -192, 468, 296,
    224, 140, -776, -100, 280, 4, 196, 44, -36, -648, 932, 16,
    1428, 28, 528, 808, 772, 20, 268, 88, -332, -284, 124, -384,
    -448, 208, -228, -1044, -328, 660, 380, -148, -300, 588, 240, 540,
    28, 136, -88, -436, 256, 296, -1000, 1400, 0, -48, 1056, -136,
    264, -528, -1108, 632, -484, -592, -344, 796, 124, -668, -768, 388,
    1296, -232, -188, -200, -288, -4, 308, 100, -168, 256, -500, 204,
    -508, 648, -136, 372, -272, -120, -1004, -552, -548, -384, 548, -296,
    428, -108, -8, -912, -324, -224, -88, -112, -220, -100, 996, -796,
    548, 360, -216, 180, 428, -200, -212, 148, 96, 148, 284, 216,
    -412, -320, 120, -300, -384, -604, -572, -332, -8, -180, -176, 696,
    116, -88, 628, 76, 44, -516, 240, -208, -40, 100, -592, 344,
    -308, -452, -228, 20, 916, -1752, -136, -340, -804, 140, 40, 512,
    340, 248, 184, -492, 896, -156, 932, -628, 328, -688, -448, -616,
    -752, -100, 560, -1020, 180, -800, -64, 76, 576, 1068, 396, 660,
    552, -108, -28, 320, -628, 312, -92, -92, -472, 268, 16, 560,
    516, -672, -52, 492, -100, 260, 384, 284, 292, 304, -148, 88,
    -152, 1012, 1064, -228, 164, -376, -684, 592, -392, 156, 196, -524,
    -64, -884, 160, -176, 636, 648, 404, -396, -436, 864, 424, -728,
    988, -604, 904, -592, 296, -224, 536, -176, -920, 436, -48, 1176,
    -884, 416, -776, -824, -884, 524, -548, -564, -68, -164, -96, 692,
    364, -692, -1012, -68, 260, -480, 876, -1116, 452, -332, -352, 892,
    -1088, 1220, -676, 12, -292, 244, 496, 372, -32, 280, 200, 112,
    -440, -96, 24, -644, -184, 56, -432, 224, -980, 272, -260, 144,
    -436, 420, 356, 364, -528, 76, 172, -744, -368, 404, -752, -416,
    684, -688, 72, 540, 416, 92, 444, 480, -72, -1416, 164, -1172,
    -68, 24, 424, 264, 1040, 128, -912, -524, -356, 64, 876, -12,
    4, -88, 532, 272, -524, 320, 276, -508, 940, 24, -400, -120,
    756, 60, 236, -412, 100, 376, -484, 400, -100, -740, -108, -260,
    328, -268, 224, -200, -416, 184, -604, -564, -20, 296, 60, 892,
    -888, 60, 164, 68, -760, 216, -296, 904, -336, -28, 404, -356,
    -568, -208, -1480, -512, 296, 328, -360, -164, -1560, -776, 1156, -428,
    164, -504, -112, 120, -216, -148, -264, 308, 32, 64, -72, 72,
    116, 176, -64, -272, 460, -536, -784, -280, 348, 108, -752, -132,
    524, -540, -776, 116, -296, -1196, -288, -560, 1040, -472, 116, -848,
    -1116, 116, 636, 696, 284, -176, 1016, 204, -864, -648, -248, 356,
    972, -584, -204, 264, 880, 528, -24, -184, 116, 448, -144, 828,
    524, 212, -212, 52, 12, 200, 268, -488, -404, -880, 824, -672,
    -40, 908, -248, 500, 716, -576, 492, -576, 16, 720, -108, 384,
    124, 344, 280, 576, -500, 252, 104, -308, 196, -188, -8, 1268,
    296, 1032, -1196, 436, 316, 372, -432, -200, -660, 704, -224, 596,
    -132, 268, 32, -452, 884, 104, -1008, 424, -1348, -280, 4, -1168,
    368, 476, 696, 300, -8, 24, 180, -592, -196, 388, 304, 500,
    724, -160, 244, -84, 272, -256, -420, 320, 208, -144, -156, 156,
    364, 452, 28, 540, 316, 220, -644, -248, 464, 72, 360, 32,
    -388, 496, -680, -48, 208, -116, -408, 60, -604, -392, 548, -840,
    784, -460, 656, -544, -388, -264, 908, -800, -628, -612, -568, 572,
    -220, 164, 288, -16, -308, 308, -112, -636, -760, 280, -668, 432,
    364, 240, -196, 604, 340, 384, 196, 592, -44, -500, 432, -580,
    -132, 636, -76, 392, 4, -412, 540, 508, 328, -356, -36, 16,
    -220, -64, -248, -60, 24, -192, 368, 1040, 92, -24, -1044, -32,
    40, 104, 148, 192, -136, -520, 56, -816, -224, 732, 392, 356,
    212, -80, -424, -1008, -324, 588, -1496, 576, 460, -816, -848, 56,
    -580, -92, -1372, -112, -496, 200, 364, 52, -140, 48, -48, -60,
    84, 72, 40, 132, -356, -268, -104, -284, -404, 732, -520, 164,
    -304, -540, 120, 328, -76, -460, 756, 388, 588, 236, -436, -72,
    -176, -404, -316, -148, 716, -604, 404, -72, -88, -888, -68, 944,
    88, -220, -344, 960, 472, 460, -232, 704, 120, 832, -228, 692,
    -508, 132, -476, 844, -748, -364, -44, 1116, -1104, -1056, 76, 428,
    552, -692, 60, 356, 96, -384, -188, -612, -576, 736, 508, 892,
    352, -1132, 504, -24, -352, 324, 332, -600, -312, 292, 508, -144,
    -8, 484, 48, 284, -260, -240, 256, -100, -292, -204, -44, 472,
    -204, 908, -188, -1000, -256, 92, 1164, -392, 564, 356, 652, -28,
    -884, 256, 484, -192, 760, -176, 376, -524, -452, -436, 860, -736,
    212, 124, 504, -476, 468, 76, -472, 552, -692, -944, -620, 740,
    -240, 400, 132, 20, 192, -196, 264, -668, -1012, -60, 296, -316,
    -828, 76, -156, 284, -768, -448, -832, 148, 248, 652, 616, 1236,
    288, -328, -400, -124, 588, 220, 520, -696, 1032, 768, -740, -92,
    -272, 296, 448, -464, 412, -200, 392, 440, -200, 264, -152, -260,
    320, 1032, 216, 320, -8, -64, 156, -1016, 1084, 1172, 536, 484,
    -432, 132, 372, -52, -256, 84, 116, -352, 48, 116, 304, -384,
    412, 924, -300, 528, 628, 180, 648, 44, -980, -220, 1320, 48,
    332, 748, 524, -268, -720, 540, -276, 564, -344, -208, -196, 436,
    896, 88, -392, 132, 80, -964, -288, 568, 56, -48, -456, 888,
    8, 552, -156, -292, 948, 288, 128, -716, -292, 1192, -152, 876,
    352, -600, -260, -812, -468, -28, -120, -32, -44, 1284, 496, 192,
    464, 312, -76, -516, -380, -456, -1012, -48, 308, -156, 36, 492,
    -156, -808, 188, 1652, 68, -120, -116, 316, 160, -140, 352, 808,
    -416, 592, 316, -480, 56, 528, -204, -568, 372, -232, 752, -344,
    744, -4, 324, -416, -600, 768, 268, -248, -88, -132, -420, -432,
    80, -288, 404, -316, -1216, -588, 520, -108, 92, -320, 368, -480,
    -216, -92, 1688, -300, 180, 1020, -176, 820, -68, -228, -260, 436,
    -904, 20, 40, -508, 440, -736, 312, 332, 204, 760, -372, 728,
    96, -20, -632, -520, -560, 336, 1076, -64, -532, 776, 584, 192,
    396, -728, -520, 276, -188, 80, -52, -612, -252, -48, 648, 212,
    -688, 228, -52, -260, 428, -412, -272, -404, 180, 816, -796, 48,
    152, 484, -88, -216, 988, 696, 188, -528, 648, -116, -180, 316,
    476, 12, -564, 96, 476, -252, -364, -376, -392, 556, -256, -576,
    260, -352, 120, -16, -136, -260, -492, 72, 556, 660, 580, 616,
    772, 436, 424, -32, -324, -1268, 416, -324, -80, 920, 160, 228,
    724, 32, -516, 64, 384, 68, -128, 136, 240, 248, -204, -68,
    252, -932, -120, -480, -628, -84, 192, 852, -404, -288, -132, 204,
    100, 168, -68, -196, -868, 460, 1080, 380, -80, 244, 0, 484,
    -888, 64, 184, 352, 600, 460, 164, 604, -196, 320, -64, 588,
    -184, 228, 12, 372, 48, -848, -344, 224, 208, -200, 484, 128,
    -20, 272, -468, -840, 384, 256, -720, -520, -464, -580, 112, -120,
    644, -356, -208, -608, -528, 704, 560, -424, 392, 828, 40, 84,
    200, -152, 0, -144, 584, 280, -120, 80, -556, -972, -196, -472,
    724, 80, 168, -32, 88, 160, -688, 0, 160, 356, 372, -776,
    740, -128, 676, -248, -480, 4, -364, 96, 544, 232, -1032, 956,
    236, 356, 20, -40, 300, 24, -676, -596, 132, 1120, -104, 532,
    -1096, 568, 648, 444, 508, 380, 188, -376, -604, 1488, 424, 24,
    756, -220, -192, 716, 120, 920, 688, 168, 44, -460, 568, 284,
    1144, 1160, 600, 424, 888, 656, -356, -320, 220, 316, -176, -724,
    -188, -816, -628, -348, -228, -380, 1012, -452, -660, 736, 928, 404,
    -696, -72, -268, -892, 128, 184, -344, -780, 360, 336, 400, 344,
    428, 548, -112, 136, -228, -216, -820, -516, 340, 92, -136, 116,
    -300, 376, -244, 100, -316, -520, -284, -12, 824, 164, -548, -180,
    -128, 116, -924, -828, 268, -368, -580, 620, 192, 160, 0, -1676,
    1068, 424, -56, -360, 468, -156, 720, 288, -528, 556, -364, 548,
    -148, 504, 316, 152, -648, -620, -684, -24, -376, -384, -108, -920,
    -1032, 768, 180, -264, -508, -1268, -260, -60, 300, -240, 988, 724,
    -376, -576, -212, -736, 556, 192, 1092, -620, -880, 376, -56, -4,
    -216, -32, 836, 268, 396, 1332, 864, -600, 100, 56, -412, -92,
    356, 180, 884, -468, -436, 292, -388, -804, -704, -840, 368, -348,
    140, -724, 1536, 940, 372, 112, -372, 436, -480, 1136, 296, -32,
    -228, 132, -48, -220, 868, -1016, -60, -1044, -464, 328, 916, 244,
    12, -736, -296, 360, 468, -376, -108, -92, 788, 368, -56, 544,
    400, -672, -420, 728, 16, 320, 44, -284, -380, -796, 488, 132,
    204, -596, -372, 88, -152, -908, -636, -572, -624, -116, -692, -200,
    -56, 276, -88, 484, -324, 948, 864, 1000, -456, -184, -276, 292,
    -296, 156, 676, 320, 160, 908, -84, -1236, -288, -116, 260, -372,
    -644, 732, -756, -96, 84, 344, -520, 348, -688, 240, -84, 216,
    -1044, -136, -676, -396, -1500, 960, -40, 176, 168, 1516, 420, -504,
    -344, -364, -360, 1216, -940, -380, -212, 252, -660, -708, 484, -444,
    -152, 928, -120, 1112, 476, -260, 560, -148, -344, 108, -196, 228,
    -288, 504, 560, -328, -88, 288, -1008, 460, -228, 468, -836, -196,
    76, 388, 232, 412, -1168, -716, -644, 756, -172, -356, -504, 116,
    432, 528, 48, 476, -168, -608, 448, 160, -532, -272, 28, -676,
    -12, 828, 980, 456, 520, 104, -104, 256, -344, -4, -28, -368,
    -52, -524, -572, -556, -200, 768, 1124, -208, -512, 176, 232, 248,
    -148, -888, 604, -600, -304, 804, -156, -212, 488, -192, -804, -256,
    368, -360, -916, -328, 228, -240, -448, -472, 856, -556, -364, 572,
    -12, -156, -368, -340, 432, 252, -752, -152, 288, 268, -580, -848,
    -592, 108, -76, 244, 312, -716, 592, -80, 436, 360, 4, -248,
    160, 516, 584, 732, 44, -468, -280, -292, -156, -588, 28, 308,
    912, 24, 124, 156, 180, -252, 944, -924, -772, -520, -428, -624,
    300, -212, -1144, 32, -724, 800, -1128, -212, -1288, -848, 180, -416,
    440, 192, -576, -792, -76, -1080, 80, -532, -352, -132, 380, -820,
    148, 1112, 128, 164, 456, 700, -924, 144, -668, -384, 648, -832,
    508, 552, -52, -100, -656, 208, -568, 748, -88, 680, 232, 300,
    192, -408, -1012, -152, -252, -268, 272, -876, -664, -648, -332, -136,
    16, 12, 1152, -28, 332, -536, 320, -672, -460, -316, 532, -260,
    228, -40, 1052, -816, 180, 88, -496, -556, -672, -368, 428, 92,
    356, 404, -408, 252, 196, -176, -556, 792, 268, 32, 372, 40,
    96, -332, 328, 120, 372, -900, -40, 472, -264, -592, 952, 128,
    656, 112, 664, -232, 420, 4, -344, -464, 556, 244, -416, -32,
    252, 0, -412, 188, -696, 508, -476, 324, -1096, 656, -312, 560,
    264, -136, 304, 160, -64, -580, 248, 336, -720, 560, -348, -288,
    -276, -196, -500, 852, -544, -236, -1128, -992, -776, 116, 56, 52,
    860, 884, 212, -12, 168, 1020, 512, -552, 924, -148, 716, 188,
    164, -340, -520, -184, 880, -152, -680, -208, -1156, -300, -528, -472,
    364, 100, -744, -1056, -32, 540, 280, 144, -676, -32, -232, -280,
    -224, 96, 568, -76, 172, 148, 148, 104, 32, -296, -32, 788,
    -80, 32, -16, 280, 288, 944, 428, -484,
};

// Rounds to nearest with halves going up, for negative values too, since the right shift is
// arithmetic: round2(3, 1) is 2 and round2(-3, 1) is -1. n must not be negative.
int round2(int x, int n)
{
    // n = 0 takes its own path because the rounding term would otherwise shift by -1.
    return n ? (x + (1 << (n - 1))) >> n : x;
}

// One step of the 16-bit register; returns the register.
unsigned advance(unsigned &r)
{
    // The feedback bit is the parity of bits 0, 1, 3 and 12, and it enters at bit 15 as the rest
    // moves down. From r = 1 the next state is 0x8000. A register of zero stays zero.
    const unsigned bit = (r ^ (r >> 1) ^ (r >> 3) ^ (r >> 12)) & 1u;
    // Callers use the upper bits of the new state: >> 5 gives a table index of 0 to 2047, >> 8
    // gives a byte.
    r = ((r >> 1) | (bit << 15)) & 0xFFFFu;
    return r;
}

// Integer limits of grain at a given bit depth. At 8 bits min and max are -128 and 127, at 10 bits
// -512 and 511.
struct grain_range {
    // shift brings a 12-bit Gaussian value down to the working depth and includes the stream's
    // extra grain scale shift, so a larger shift means weaker grain.
    int shift, min, max;
    float norm; // 1 / (2^bd - 1)
};

// Expects bd within 8 to 12, as qv_av1_grain_depth returns it: below 8 the centre would shift by a
// negative count, above 12 the grain shift could turn negative.
grain_range range_of(const qv_av1_grain_data *d, int bd)
{
    // Half of the code range: 128 at 8 bits, 512 at 10 bits.
    const int centre = 128 << (bd - 8);
    return { 12 - bd + d->grain_scale_shift, -centre, (1 << bd) - 1 - centre,
             1.0f / (float) ((1 << bd) - 1) };
}

// Both bounds are inclusive.
bool in(int v, int lo, int hi)
{
    return v >= lo && v <= hi;
}

// Handed to qv_shader_obj_get as the destructor of the AV1 state. The nested LUT objects go first,
// because the final memset wipes the handles needed to release them.
void destroy_state(qv_gpu, void *priv)
{
    auto *s = static_cast<qv_av1_grain_state *>(priv);
    qv_shader_obj_destroy(&s->lut_offsets);
    for (qv_shader_obj &o : s->lut_grain)
        qv_shader_obj_destroy(&o);
    for (qv_shader_obj &o : s->lut_scaling)
        qv_shader_obj_destroy(&o);
    // Clears the cached seed, grain data and flags along with the handles.
    std::memset(s, 0, sizeof(*s));
}

// Tells whether the cached templates and block offsets still fit the request. Fields that go
// straight into the shader text or its variables, such as overlap and the chroma multipliers, are
// left out because they need no new tables. The bit depth is not looked at here; the caller
// compares the colour representation separately.
bool same_grain(const qv_av1_grain_state &s, const qv_film_grain_params *p)
{
    const qv_av1_grain_data &a = s.data, &b = p->data.params.av1;
    // num_points_y counts as a grain input because the chroma filter mixes in the luma template
    // when luma has points. The coefficient arrays are compared whole, so a difference beyond the
    // current lag also forces new grain.
    return s.seed == p->data.seed && a.chroma_scaling_from_luma == b.chroma_scaling_from_luma &&
           a.scaling_shift == b.scaling_shift && a.ar_coeff_lag == b.ar_coeff_lag &&
           a.ar_coeff_shift == b.ar_coeff_shift && a.grain_scale_shift == b.grain_scale_shift &&
           a.num_points_y == b.num_points_y &&
           !std::memcmp(a.ar_coeffs_y, b.ar_coeffs_y, sizeof(a.ar_coeffs_y)) &&
           !std::memcmp(a.ar_coeffs_uv, b.ar_coeffs_uv, sizeof(a.ar_coeffs_uv));
}

// Decides whether the scaling LUTs are refilled, looking at the point lists of the channels in
// use. It compares against the state of the previous call, so it has to run before the new data is
// stored in s.
bool scaling_changed(const qv_av1_grain_state &s, const qv_av1_grain_data &b, bool luma, bool cb,
                     bool cr)
{
    const qv_av1_grain_data &a = s.data;
    bool changed = a.scaling_shift != b.scaling_shift;
    // With chroma scaled from luma, the chroma LUTs are built from the luma points, so these
    // matter even when the plane carries no luma.
    if ((luma || b.chroma_scaling_from_luma) &&
        (a.num_points_y != b.num_points_y || std::memcmp(a.points_y, b.points_y, sizeof(a.points_y))))
        changed = true;
    for (int i = 0; i < 2; i++) {
        // The chroma point lists go unread when chroma follows luma, so a difference in them is
        // ignored then.
        if (!(i ? cr : cb) || b.chroma_scaling_from_luma)
            continue;
        if (a.num_points_uv[i] != b.num_points_uv[i] ||
            std::memcmp(a.points_uv[i], b.points_uv[i], sizeof(a.points_uv[i])))
            changed = true;
    }
    return changed;
}

// The offset words of one neighbouring block, and its grain value at the
// invocation's position.
void emit_fetch(qv_str_builder *b, const char *indent, int mult_x, int mult_y, int shift_x,
                int shift_y, int base_x, int base_y, const char *grain, const char *swizzle)
{
    // `data` packs four random bytes, one per block, as qv_av1_fill_offsets lays them out. shift_x
    // picks a byte's high nibble for the horizontal offset and shift_y its low nibble for the
    // vertical one. Byte 0xA3 with both multipliers at 2 gives the offset (20, 6).
    qv_str_builder_printf(b, "%soffset = uvec2(%du, %du) * uvec2((data >> %d) & 0xFu,\n", indent,
                          mult_x, mult_y, shift_x);
    qv_str_builder_printf(b, "%s(data >> %d) & 0xFu);\n", indent, shift_y);
    // base_x and base_y step past the block into the part of a neighbour's grain that overlaps
    // this one. The position stays inside the 64 wide template: at most 30 + 31 + 0 = 61 without a
    // base, and 30 + 1 + 32 = 63 in the two overlap columns. At half size the overlap reaches 15 +
    // 0 + 16 = 31 of 32.
    qv_str_builder_printf(b, "%spos = offset + local_id.xy + uvec2(%d, %d);\n", indent, base_x,
                          base_y);
    // Overwrites the shared shader variable `val`, so a caller that needs two neighbours at once
    // must save the first.
    qv_str_builder_printf(b, "%sval = %s(pos)%s;\n", indent, grain, swizzle);
}

// Weights of the neighbour and the current block, in 1/32 units, indexed by subsampling. The pairs
// sum to more than 32 on purpose of keeping the grain's strength: the squares matter for
// independent noise, and 27 * 27 + 17 * 17 = 1018 is close to 32 * 32 = 1024.
const char *const weights[2] = { "vec2(27.0, 17.0)", "vec2(23.0, 22.0)" };

} // namespace

// The pointer refers to static storage of qv_av1_gauss_size values; the caller must not free it.
const int16_t *qv_av1_gauss()
{
    return gauss.data();
}

// Picks the depth the synthesis works in, or 0 when it cannot run. The colour depth wins, then the
// sample depth, then 8: an unset colour depth with 10-bit samples gives 10, and a colour depth of
// 16 gives 12.
int qv_av1_grain_depth(const qv_color_repr *repr)
{
    int d = repr->bits.color_depth;
    if (!d)
        d = repr->bits.sample_depth;
    if (!d)
        d = 8;
    // Negative depths end here as well.
    if (d < 8)
        return 0;
    // The synthesis scales by the sample depth once the values are
    // normalised; a container narrower than 8 bits is as unusable.
    if (repr->bits.sample_depth > 0 && repr->bits.sample_depth < 8)
        return 0;
    // The Gaussian table holds 12-bit values, so a greater depth would make the shift in range_of
    // negative.
    return std::min(d, 12);
}

// Guards the array accesses and shifts that follow. A lag of at most 3 matters most: the template
// filters start 3 samples in from the border and would read outside the arrays with a larger one.
// The points themselves are not examined; qv_av1_fill_scaling copes with positions that do not
// increase.
bool qv_av1_grain_data_valid(const qv_av1_grain_data *d)
{
    return in(d->num_points_y, 0, 14) && in(d->num_points_uv[0], 0, 10) &&
           in(d->num_points_uv[1], 0, 10) && in(d->scaling_shift, 8, 11) &&
           in(d->ar_coeff_lag, 0, 3) && in(d->ar_coeff_shift, 6, 9) &&
           in(d->grain_scale_shift, 0, 3);
}

// Builds the luma grain in two passes, first scaled Gaussian noise, then an autoregressive filter
// over it. The result is also an input of the chroma templates, so it is needed even for a plane
// without luma.
void qv_av1_luma_template(int16_t out[qv_av1_grain_h][qv_av1_grain_w], uint64_t seed,
                          const qv_av1_grain_data *data, int bd)
{
    const grain_range g = range_of(data, bd);
    // Just the low 16 bits of the seed reach the register.
    unsigned r = (unsigned) (seed & 0xFFFFu);
    for (int y = 0; y < qv_av1_grain_h; y++) {
        // One register step is spent per sample in row order, so swapping the loops would change
        // the pattern. At 8 bits without extra scaling the shift is 4, and a table value of 568
        // becomes (568 + 8) >> 4 = 36.
        for (int x = 0; x < qv_av1_grain_w; x++)
            out[y][x] = (int16_t) round2(gauss[advance(r) >> 5], g.shift);
    }

    const int lag = data->ar_coeff_lag;
    // The filter works in place, top to bottom and left to right, so the neighbours above and to
    // the left are already filtered when read. The three top rows and three columns on either side
    // keep their raw noise and serve as its starting values.
    for (int y = 3; y < qv_av1_grain_h; y++) {
        for (int x = 3; x < qv_av1_grain_w - 3; x++) {
            // i runs on across the rows of the neighbourhood. Lag 3 uses 3 * 7 + 3 = 24
            // coefficients; lag 0 uses none and the sample is merely clamped.
            int sum = 0, i = 0;
            for (int dy = -lag; dy <= 0; dy++) {
                for (int dx = -lag; dx <= lag; dx++) {
                    // The sample itself ends the neighbourhood. dy = 0 is the last row, so leaving
                    // the inner loop finishes the sum.
                    if (!dy && !dx)
                        break;
                    sum += data->ar_coeffs_y[i++] * out[y + dy][x + dx];
                }
            }
            // ar_coeff_shift sets the fixed-point unit of the coefficients: with a shift of 6, a
            // coefficient of 64 adds the neighbour's full value.
            const int v = out[y][x] + round2(sum, data->ar_coeff_shift);
            // Clamping inside the loop matters, since the limited value feeds the samples filtered
            // after it.
            out[y][x] = (int16_t) std::clamp(v, g.min, g.max);
        }
    }
}

// Builds one chroma template in `out`, then writes its usable part to `staging` as normalised
// floats. `luma` must be the filtered luma template for the same seed, data and depth. `out` is
// scratch space and can be reused for the other channel once this returns.
void qv_av1_generate_grain(float *staging, int16_t out[qv_av1_grain_h][qv_av1_grain_w],
                           const int16_t luma[qv_av1_grain_h][qv_av1_grain_w], int channel,
                           int sub_x, int sub_y, uint64_t seed, const qv_av1_grain_data *data,
                           int bd)
{
    assert(channel == 1 || channel == 2);
    const grain_range g = range_of(data, bd);
    // The two channels start from different register states, so Cb and Cr do not repeat each
    // other's noise.
    unsigned r = (unsigned) (seed & 0xFFFFu) ^ (channel == 1 ? 0xb524u : 0x49d8u);
    // A subsampled template is 38 rows by 44 columns. Its dimensions are chosen separately, so
    // 4:2:2 content shrinks just the width.
    const int h = sub_y ? 38 : qv_av1_grain_h;
    const int w = sub_x ? 44 : qv_av1_grain_w;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++)
            out[y][x] = (int16_t) round2(gauss[advance(r) >> 5], g.shift);
    }

    // Same in-place filter as for luma, with one more coefficient for the luma contribution.
    const int lag = data->ar_coeff_lag;
    const int8_t *coeffs = data->ar_coeffs_uv[channel - 1];
    for (int y = 3; y < h; y++) {
        for (int x = 3; x < w - 3; x++) {
            int sum = 0, i = 0;
            for (int dy = -lag; dy <= 0; dy++) {
                for (int dx = -lag; dx <= lag; dx++) {
                    if (!dy && !dx) {
                        // The coefficient after the last neighbour, index 24 at lag 3, weighs the
                        // luma grain at the same place. Without luma points it is skipped,
                        // although a luma template exists.
                        if (data->num_points_y > 0) {
                            // Maps a chroma position to luma while keeping the 3 sample border
                            // unscaled. For 4:2:0 the last row, 37, maps to 34 * 2 + 3 = 71, and
                            // the second sample of the pair reads row 72.
                            const int ly = ((y - 3) << sub_y) + 3;
                            const int lx = ((x - 3) << sub_x) + 3;
                            int l = 0;
                            for (int a = 0; a <= sub_y; a++) {
                                for (int b = 0; b <= sub_x; b++)
                                    l += luma[ly + a][lx + b];
                            }
                            // Averages the 1, 2 or 4 luma samples covered by the chroma sample.
                            // Values 3, 4, 4 and 4 sum to 15 and give (15 + 2) >> 2 = 4; without
                            // subsampling the shift is 0 and the sample passes unchanged.
                            sum += coeffs[i] * round2(l, sub_x + sub_y);
                        }
                        break;
                    }
                    sum += coeffs[i++] * out[y + dy][x + dx];
                }
            }
            const int v = out[y][x] + round2(sum, data->ar_coeff_shift);
            out[y][x] = (int16_t) std::clamp(v, g.min, g.max);
        }
    }

    // The crop skips the filter's border and some further samples: rows 9 to 72 at full size, 6 to
    // 37 when subsampled, which is the last of the 38 rows.
    const int ox = sub_x ? 6 : 9, oy = sub_y ? 6 : 9;
    const int sw = 64 >> sub_x, sh = 64 >> sub_y;
    for (int y = 0; y < sh; y++) {
        // Rows are packed with a stride of sw, matching the LUT width the caller sets. The shader
        // multiplies by 2^bd - 1 to get the integers back.
        for (int x = 0; x < sw; x++)
            staging[y * sw + x] = (float) out[oy + y][ox + x] * g.norm;
    }
}

// Fill callback for both grain LUTs. It copies from the staging buffers, so these must hold the
// right template at the time of the fill; luma and the first chroma channel share staging[0].
void qv_av1_fill_grain(void *data, const qv_shader_lut_params *params)
{
    const auto *s = static_cast<const qv_av1_grain_state *>(params->priv);
    auto *out = static_cast<float *>(data);
    // A height of 0 counts as a single row.
    const size_t n = (size_t) params->width * (size_t) std::max(params->height, 1);
    assert(n <= 64 * 64);
    if (params->comps == 1) {
        std::memcpy(out, s->staging[0], n * sizeof(float));
        return;
    }
    assert(params->comps == 2);
    // With both chroma channels present, Cb lands in x and Cr in y, which the swizzles in the
    // shader text rely on.
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = s->staging[0][i];
        out[2 * i + 1] = s->staging[1][i];
    }
}

// Writes one word per 32 x 32 luma block. Besides the block's own random byte it holds those of
// its left, top and top-left neighbours, so the shader can blend across edges with a single
// lookup.
void qv_av1_fill_offsets(void *data, const qv_shader_lut_params *params)
{
    const auto *p = static_cast<const qv_film_grain_params *>(params->priv);
    auto *out = static_cast<uint32_t *>(data);
    const int w = params->width, h = std::max(params->height, 1);
    const unsigned seed = (unsigned) (p->data.seed & 0xFFFFu);
    for (int i = 0; i < h; i++) {
        // Each row restarts the register from the seed and its row number, so rows do not depend
        // on the table's width. With seed 0, row 0 starts at 0xB269 and row 1 at 0xD716.
        unsigned r = seed ^ ((((unsigned) i * 37u + 178u) & 255u) << 8) ^
                     (((unsigned) i * 173u + 105u) & 255u);
        uint32_t *row = out + (size_t) i * (size_t) w;
        // Neighbours outside the table read as 0. The shader tests block_id before it uses them.
        const uint32_t *above = i ? row - w : nullptr;
        for (int j = 0; j < w; j++) {
            // The register advances before it is read, so the row's start value itself is not
            // used.
            const uint32_t rand = advance(r) >> 8;
            const uint32_t left = j ? row[j - 1] & 0xFFu : 0;
            const uint32_t top = above ? above[j] & 0xFFu : 0;
            const uint32_t top_left = above && j ? above[j - 1] & 0xFFu : 0;
            // Own byte in bits 0 to 7, left in 8 to 15, top in 16 to 23, top-left in 24 to 31.
            // emit_fetch's shift arguments depend on this layout. Later blocks read just the low
            // byte back, so the packed neighbours do not spread.
            row[j] = rand | left << 8 | top << 16 | top_left << 24;
        }
    }
}

// Expands the scaling points into a table by piecewise linear interpolation. Entries are stored
// divided by 2^scaling_shift, and the shader multiplies and rounds to recover the integer.
void qv_av1_fill_scaling(void *data, const qv_shader_lut_params *params)
{
    assert(params->width == qv_av1_scaling_lut_size && params->comps == 1);
    const auto *src = static_cast<const qv_av1_scaling_src *>(params->priv);
    auto *out = static_cast<float *>(data);
    const int n = std::clamp(src->num_points, 0, 14);
    const float s = (float) (1 << std::clamp(src->data->scaling_shift, 0, 30));
    // No points means no grain, hence zeros; it also keeps pt[0] and pt[n - 1] from being read.
    if (!n) {
        std::fill_n(out, qv_av1_scaling_lut_size, 0.0f);
        return;
    }
    const uint8_t (*pt)[2] = src->points;
    // Everything below the first point holds its value; a pair whose x does
    // not increase writes nothing, so nothing is left unwritten.
    std::fill_n(out, qv_av1_scaling_lut_size, pt[0][1] / s);
    // Fills from a point up to, but not including, the next one. Between (0, 20) and (10, 40) the
    // reciprocal is 65541 / 10 = 6554 and delta is 131080; position 5 gets 20 + ((655400 + 32768)
    // >> 16) = 30.
    for (int k = 0; k + 1 < n; k++) {
        const int x0 = pt[k][0], x1 = pt[k + 1][0];
        // Skipping equal positions also keeps the division by dx away from zero.
        if (x1 <= x0)
            continue;
        const int dx = x1 - x0;
        const int delta = (pt[k + 1][1] - pt[k][1]) * ((65536 + (dx >> 1)) / dx);
        for (int m = 0; m < dx; m++)
            out[x0 + m] = (float) (pt[k][1] + ((m * delta + 32768) >> 16)) / s;
    }
    // The last point's value covers its own position, which the segments stop short of, and
    // everything after it.
    for (int x = pt[n - 1][0]; x < qv_av1_scaling_lut_size; x++)
        out[x] = pt[n - 1][1] / s;
}

// Validates the request, refreshes the cached tables in the state object, records what they were
// built from, and then emits the shader text that adds the grain. params, its repr and its tex
// must be non-null, which qv_shader_film_grain checks beforehand. params->repr is normalised on
// the way, so the caller's representation changes.
bool qv_shader_film_grain_av1(qv_shader sh, qv_shader_obj *av1_slot,
                              const qv_film_grain_params *params)
{
    const qv_av1_grain_data &d = params->data.params.av1;
    const qv_color_system sys = params->repr->sys;
    const int ncomp = qv_film_grain_need_comps(params);
    // Subsampling is inferred from the texture sizes and is either 0 or 1. Without a luma texture
    // the plane counts as full size.
    const int sub_x = params->luma_tex && params->luma_tex->params.w > params->tex->params.w;
    const int sub_y = params->luma_tex && params->luma_tex->params.h > params->tex->params.h;

    // The grain data and bit depth come from the host: refuse what the
    // synthesis is not defined for.
    if (!qv_av1_grain_data_valid(&d)) {
        sh->failed = true;
        QV_ERR(sh->log, "AV1 film grain data out of range (points %d/%d/%d, scaling shift %d, "
                        "lag %d, AR shift %d, grain scale shift %d)!",
               d.num_points_y, d.num_points_uv[0], d.num_points_uv[1], d.scaling_shift,
               d.ar_coeff_lag, d.ar_coeff_shift, d.grain_scale_shift);
        return false;
    }
    // Must be read before params->repr is normalised further down, which alters the depths it is
    // derived from.
    const int bd = qv_av1_grain_depth(params->repr);
    if (!bd) {
        sh->failed = true;
        QV_ERR(sh->log, "AV1 film grain needs a bit depth of at least 8!");
        return false;
    }

    // 1. Channels present.
    bool has[3] = {};
    // Index of the first component that acts as luma, not a channel number. For RGB in its usual
    // order G takes that role, so luma_k is 1.
    int luma_k = -1;
    for (int k = 0; k < ncomp; k++) {
        const int c = qv_film_grain_resolve_channel(sys, params->channels[k]);
        // Components without a grain role are left out here and pass through the shader unchanged.
        if (c < 0)
            continue;
        has[c] = true;
        if (c == QV_CHANNEL_Y && luma_k < 0)
            luma_k = k;
    }
    if (has[0] && (sub_x || sub_y)) {
        QV_WARN(sh->log, "qv_film_grain_params.channels includes QV_CHANNEL_Y but plane is "
                         "subsampled, this makes no sense. Continuing anyway but output is "
                         "likely incorrect.");
    }
    const bool has_chroma = has[1] || has[2];
    // Chroma grain depends on luma brightness. If the plane does not hold luma itself, the
    // separate texture is the one source for it.
    if (has_chroma && !has[0] && !params->luma_tex) {
        sh->failed = true;
        QV_ERR(sh->log, "AV1 film grain of a chroma plane needs the luma texture!");
        return false;
    }

    // 2.-3.
    const int tw = params->tex->params.w, th = params->tex->params.h;
    // The stage has to run at the plane's own size, because the invocation position is used
    // directly as a texel position.
    if (!qv_shader_require(sh, QV_SHADER_SIG_NONE, tw, th))
        return false;
    if (!sh->info->params.gpu) {
        QV_ERR(sh->log, "AV1 film grain synthesis requires a non-NULL qv_gpu!");
        sh->failed = true;
        return false;
    }

    // 4.-5.
    const int bw = 32 >> sub_x, bh = 32 >> sub_y;
    // The work group is as large as one grain block, so in a compute shader the group number is
    // the block number. The shared memory asked for holds the block's offset word. If compute is
    // refused, the text below derives the same values from the fragment position.
    const bool compute = qv_shader_try_compute(sh, bw, bh, false, sizeof(uint32_t));
    auto *s = static_cast<qv_av1_grain_state *>(qv_shader_obj_get(
        sh, av1_slot, QV_SHADER_OBJ_AV1_GRAIN, sizeof(qv_av1_grain_state), destroy_state));
    if (!s)
        return false;

    // 6.-7.
    const bool luma_grain = has[0] && d.num_points_y > 0;
    // Chroma that follows luma needs a template even when it has no points of its own.
    const bool cb_grain = has[1] && (d.num_points_uv[0] > 0 || d.chroma_scaling_from_luma);
    const bool cr_grain = has[2] && (d.num_points_uv[1] > 0 || d.chroma_scaling_from_luma);
    // The representation is part of the test because the bit depth comes from it. The set of
    // channels is too, since it decides how many components the chroma LUT has and where each
    // channel sits.
    const bool regenerate = !same_grain(*s, params) || !qv_color_repr_equal(&s->repr, params->repr) ||
                            s->has[0] != luma_grain || s->has[1] != cb_grain ||
                            s->has[2] != cr_grain;

    // 8.-9.
    if (regenerate)
        qv_av1_luma_template(s->grain_y, params->data.seed, &d, bd);
    // Stays null when the plane gets no luma grain; the component loop then does not reach it.
    const char *luma_lut = nullptr;
    if (luma_grain) {
        const grain_range g = range_of(&d, bd);
        for (int r = 0; r < 64; r++) {
            // Same crop as in qv_av1_generate_grain for a full-size plane: 64 x 64 samples
            // starting at 9, 9.
            for (int c = 0; c < 64; c++)
                s->staging[0][r * 64 + c] = (float) s->grain_y[9 + r][9 + c] * g.norm;
        }
        qv_shader_lut_params lut = {};
        lut.object = &s->lut_grain[0];
        lut.var_type = QV_VAR_FLOAT;
        lut.lut_type = SH_LUT_TEXTURE;
        lut.method = SH_LUT_NONE;
        lut.width = 64;
        lut.height = 64;
        lut.comps = 1;
        // The staging buffer is filled on every call, while the request for a new upload follows
        // regenerate.
        lut.update = regenerate;
        lut.dynamic = true;
        lut.fill = qv_av1_fill_grain;
        lut.priv = s;
        luma_lut = qv_shader_lut(sh, &lut);
        if (!luma_lut) {
            sh->failed = true;
            QV_ERR(sh->log, "Failed generating/uploading luma grain LUT!");
            return false;
        }
    }

    // 10.
    const char *chroma_lut = nullptr;
    // Doubles as the next free staging slot: Cb alone or Cr alone goes to slot 0, both together to
    // 0 and 1.
    int chroma_comps = 0;
    // Comes after the luma LUT call because it overwrites staging[0]. When the templates are
    // unchanged, it reads the luma template kept in the state from an earlier call.
    if (cb_grain)
        qv_av1_generate_grain(s->staging[chroma_comps++], s->grain_uv, s->grain_y, 1, sub_x, sub_y,
                              params->data.seed, &d, bd);
    if (cr_grain)
        qv_av1_generate_grain(s->staging[chroma_comps++], s->grain_uv, s->grain_y, 2, sub_x, sub_y,
                              params->data.seed, &d, bd);
    if (chroma_comps) {
        qv_shader_lut_params lut = {};
        lut.object = &s->lut_grain[1];
        lut.var_type = QV_VAR_FLOAT;
        lut.lut_type = SH_LUT_TEXTURE;
        lut.method = SH_LUT_NONE;
        // Must equal the crop size in qv_av1_generate_grain, as the fill copies the packed rows
        // without a stride.
        lut.width = 64 >> sub_x;
        lut.height = 64 >> sub_y;
        lut.comps = chroma_comps;
        lut.update = regenerate;
        lut.dynamic = true;
        lut.fill = qv_av1_fill_grain;
        lut.priv = s;
        chroma_lut = qv_shader_lut(sh, &lut);
        if (!chroma_lut) {
            sh->failed = true;
            QV_ERR(sh->log, "Failed generating/uploading chroma grain LUT!");
            return false;
        }
    }

    // 11.
    qv_shader_lut_params olut = {};
    olut.object = &s->lut_offsets;
    olut.var_type = QV_VAR_UINT;
    olut.lut_type = SH_LUT_AUTO;
    olut.method = SH_LUT_NONE;
    // Four blocks of 32 for each started 128 luma samples. A width of 1920 gives 4 * 15 = 60
    // entries and a height of 1080 gives 4 * 9 = 36; a half-width chroma plane of 960 also gives
    // 60, so planes agree on the block grid. The 64-bit arithmetic avoids overflow before the
    // division.
    olut.width = 4 * (int) (((int64_t) tw * (1 << sub_x) + 127) / 128);
    olut.height = 4 * (int) (((int64_t) th * (1 << sub_y) + 127) / 128);
    olut.comps = 1;
    olut.update = regenerate;
    olut.dynamic = true;
    olut.fill = qv_av1_fill_offsets;
    // The cast is needed just for the type of priv; qv_av1_fill_offsets reads through a const
    // pointer.
    olut.priv = const_cast<qv_film_grain_params *>(params);
    const char *offsets = qv_shader_lut(sh, &olut);
    if (!offsets) {
        sh->failed = true;
        QV_ERR(sh->log, "Failed generating/uploading block offsets LUT!");
        return false;
    }

    // 12.-13.
    const bool scale_update = scaling_changed(*s, d, luma_grain, cb_grain, cr_grain);
    // A null entry means that the channel receives no grain. The component loop tests this, which
    // also covers chroma following a luma curve without points.
    const char *scaling[3] = {};
    const bool grain_of[3] = { luma_grain, cb_grain, cr_grain };
    // Declared outside the loop so that the pointers passed as priv stay valid after an iteration
    // ends.
    qv_av1_scaling_src srcs[3];
    for (int c = 0; c < 3; c++) {
        // Luma, and chroma that follows it, use the luma points; otherwise each chroma channel has
        // its own list.
        if (!c || d.chroma_scaling_from_luma)
            srcs[c] = { d.num_points_y, d.points_y, &d };
        else
            srcs[c] = { d.num_points_uv[c - 1], d.points_uv[c - 1], &d };
        if (!grain_of[c] || srcs[c].num_points < 1)
            continue;
        qv_shader_lut_params lut = {};
        lut.object = &s->lut_scaling[c];
        lut.var_type = QV_VAR_FLOAT;
        lut.lut_type = SH_LUT_AUTO;
        lut.method = SH_LUT_LINEAR;
        lut.width = qv_av1_scaling_lut_size;
        lut.comps = 1;
        // One flag serves the three tables, so a change in one channel's points refills the others
        // in use as well.
        lut.update = scale_update;
        lut.dynamic = true;
        lut.fill = qv_av1_fill_scaling;
        lut.priv = &srcs[c];
        scaling[c] = qv_shader_lut(sh, &lut);
        if (!scaling[c]) {
            sh->failed = true;
            QV_ERR(sh->log, "Failed generating/uploading scaling LUTs!");
            return false;
        }
    }

    // 14.
    s->type = params->data.type;
    // The cache key is stored after the LUT calls have succeeded. An earlier return leaves the old
    // key, and the next call compares against that again.
    s->seed = params->data.seed;
    s->data = d;
    // Copied before normalisation, because the next call compares it with a representation that
    // has not been normalised yet.
    s->repr = *params->repr;
    s->has[0] = luma_grain;
    s->has[1] = cb_grain;
    s->has[2] = cr_grain;

    // 15. The text.
    qv_shader_add_step(sh, "AV1 film grain");
    qv_str_builder *b = sh->body;
    // `color` is declared outside the brace so that later steps can read it; the helper variables
    // stay inside the block, which the last line of text closes.
    qv_str_builder_const_str(b, "vec4 color;\n"
                                "// qv_shader_film_grain (AV1)\n"
                                "{\n"
                                "uvec2 offset;\n"
                                "uvec2 pos;\n"
                                "float val;\n"
                                "float grain;\n");
    if (compute) {
        qv_str_builder_const_str(b, "uvec2 block_id  = gl_WorkGroupID.xy;\n"
                                    "uvec2 local_id  = gl_LocalInvocationID.xy;\n"
                                    "uvec2 global_id = gl_GlobalInvocationID.xy;\n");
        qv_str_builder_const_str(sh->header, "shared uint data;\n");
        // One invocation looks up the offset word for the whole group. The barrier makes the
        // others wait until it has been written.
        qv_str_builder_printf(b, "if (gl_LocalInvocationIndex == 0u)\n"
                                 "    data = uint(%s(block_id));\n"
                                 "barrier();\n",
                              offsets);
    } else {
        // Fragment positions lie at pixel centres, and the conversion to integers drops the half.
        // Block and local position then follow by division, replacing the compute built-ins.
        qv_str_builder_const_str(b, "uvec2 global_id = uvec2(gl_FragCoord);\n");
        qv_str_builder_printf(b, "uvec2 block_id  = global_id / uvec2(%d, %d);\n", bw, bh);
        qv_str_builder_printf(b, "uvec2 local_id  = global_id - uvec2(%d, %d) * block_id;\n", bw,
                              bh);
        qv_str_builder_printf(b, "uint data = uint(%s(block_id));\n", offsets);
    }

    // The copy yields the factor that brings a sampled value to its normalised form. The second
    // call then applies the same change to the representation the caller sees, as the emitted code
    // outputs normalised colour.
    qv_color_repr copy = *params->repr;
    const int sample_bits = copy.bits.sample_depth ? copy.bits.sample_depth : 8;
    const float scale = qv_color_repr_normalize(&copy);
    qv_color_repr_normalize(params->repr);
    // Normalisation leaves the sample depth as the colour depth; unset or
    // non-positive depths count as 8.
    int bits = params->repr->bits.color_depth;
    if (bits <= 0)
        bits = 8;
    assert(bits >= 8);
    float lo = 0.0f, hi_luma = 1.0f, hi_chroma = 1.0f;
    // Limited range keeps noise inside the nominal levels. At 8 bits a is 256 / 255, so the limits
    // come to 16 / 255, 235 / 255 for luma and 240 / 255 for chroma; RGB-like systems use 235 for
    // the other two channels as well. Capping the shift at 62 keeps it within 64 bits.
    if (qv_color_levels_guess(params->repr) == QV_COLOR_LEVELS_LIMITED) {
        const float a = (float) ((double) (1ll << std::min(bits, 62)) /
                                 (double) ((1ll << std::min(bits, 62)) - 1));
        lo = 0.0625f * a;
        hi_luma = 0.91796875f * a;
        hi_chroma = (qv_color_system_is_ycbcr_like(params->repr->sys) ? 0.9375f : 0.91796875f) * a;
    }
    const char *k_lo = qv_shader_add_const_float(sh, "const", lo);
    const char *k_hi_luma = qv_shader_add_const_float(sh, "const", hi_luma);
    const char *k_hi_chroma = qv_shader_add_const_float(sh, "const", hi_chroma);

    const char *tex = qv_shader_bind_tex(sh, params->tex, QV_TEX_ADDRESS_CLAMP,
                                         QV_TEX_SAMPLE_NEAREST, "tex", nullptr, nullptr, nullptr);
    if (!tex)
        return false;
    const char *k_scale = qv_shader_add_const_float(sh, "const", scale);
    // The synthesis runs on code values, as the standard's integer process
    // does: a normalised sample times `codes` is its code value (the
    // inverse of the normalisation above, 2^bd - 1 for full range and
    // 2^bd * (2^S - 1) / 2^S for limited range), a grain value times
    // 2^bd - 1 is its integer grain.
    const char *k_codes = qv_shader_add_const_float(
        sh, "const", (float) (((double) (1ll << std::min(sample_bits, 62)) - 1.0) / scale));
    // Rectangle samplers fetch without a level.
    const qv_tex_lookup lookup = qv_tex_lookup_of(params->tex);
    // An exact texel fetch, with no filtering, since the output has the plane's size.
    qv_str_builder_printf(b, "color = vec4(%s) * texelFetch(%s, ivec2(global_id)%s);\n", k_scale,
                          tex, lookup.level);

    if (has_chroma) {
        qv_str_builder_const_str(b, "float averageLuma;\n");
        // Luma comes from the separate texture when this plane has none, and from the sampled
        // colour otherwise.
        if (!has[0]) {
            const char *luma = qv_shader_bind_tex(sh, params->luma_tex, QV_TEX_ADDRESS_CLAMP,
                                                  QV_TEX_SAMPLE_NEAREST, "luma", nullptr, nullptr,
                                                  nullptr);
            if (!luma)
                return false;
            const char *k_comp =
                qv_shader_add_const_int(sh, "const", std::clamp(params->luma_comp, 0, 3));
            // Moves from the chroma position to the first luma sample it covers: (10, 7) becomes
            // (20, 14) in 4:2:0.
            qv_str_builder_printf(b, "pos = global_id * uvec2(%du, %du);\n", 1 << sub_x,
                                  1 << sub_y);
            const qv_tex_lookup luma_lookup = qv_tex_lookup_of(params->luma_tex);
            qv_str_builder_printf(b, "averageLuma = texelFetch(%s, ivec2(pos)%s)[%s];\n", luma,
                                  luma_lookup.level, k_comp);
            // Uses this plane's factor, so both textures must share the same encoding.
            qv_str_builder_printf(b, "averageLuma *= %s;\n", k_scale);
            // The averaging is horizontal; with vertical subsampling the upper of the two luma
            // rows stands for both. Codes 100 and 103 give floor((100 + 103 + 1) / 2) = 102.
            if (sub_x) {
                // The standard averages the two luma samples of the pair
                // (Round2 of their sum), the right one clamped to the plane.
                qv_str_builder_printf(
                    b,
                    "averageLuma = floor((round(averageLuma * %s) + round(%s * %s *\n"
                    "    texelFetch(%s, ivec2(min(int(pos.x) + 1, textureSize(%s%s).x - 1),\n"
                    "                         int(pos.y))%s)[%s]) + 1.0) / 2.0) / %s;\n",
                    k_codes, k_scale, k_codes, luma, luma, luma_lookup.level, luma_lookup.level,
                    k_comp, k_codes);
            }
        } else {
            const char *k_comp = qv_shader_add_const_int(sh, "const", luma_k);
            // Taken before the component loop writes to `color`, so chroma scaling depends on luma
            // without grain, whatever the component order.
            qv_str_builder_printf(b, "averageLuma = color[%s];\n", k_comp);
        }
    }

    const grain_range g = range_of(&d, bd);
    const char *gmin = qv_shader_add_const_float(sh, "const", (float) g.min * g.norm);
    const char *gmax = qv_shader_add_const_float(sh, "const", (float) g.max * g.norm);
    // The random nibble counts luma steps of 2. That is 2 samples at full size and 1 when
    // subsampled, so luma and chroma grain stay aligned.
    const int mult_x = sub_x ? 1 : 2, mult_y = sub_y ? 1 : 2;
    // The overlap is two luma samples wide, hence one sample in a subsampled direction.
    const int ovl_x = 2 >> sub_x, ovl_y = 2 >> sub_y;
    const int grain_codes = (1 << bd) - 1;
    const int scaling_unit = 1 << d.scaling_shift;

    // The standard's blend across a block edge: Round2(old * w0 + cur * w1, 5)
    // on integer grain, clamped to the grain range after every blend.
    const char *blend = nullptr;
    // Emits the blend helper when overlap is on; the code that calls it sits behind the same test.
    // At 8 bits, grain 10 from the neighbour and 20 from this block with weights 27 and 17 give
    // floor((270 + 340 + 16) / 32) = 19.
    if (d.overlap) {
        blend = qv_shader_new_ident(sh, "grain_blend");
        qv_str_builder_printf(sh->header,
                              "float %s(float old, float cur, vec2 w)\n"
                              "{\n"
                              "    float s = round(old * %d.0) * (w.x * 32.0) +\n"
                              "              round(cur * %d.0) * (w.y * 32.0);\n"
                              "    return clamp(floor((s + 16.0) / 32.0), %d.0, %d.0) / %d.0;\n"
                              "}\n",
                              blend, grain_codes, grain_codes, g.min, g.max, grain_codes);
    }

    // The work variables are declared in the text once, ahead of the first component that gets
    // grain.
    bool declared = false;
    for (int k = 0; k < params->components; k++) {
        const int c = qv_film_grain_resolve_channel(sys, params->channels[k]);
        if (c < 0 || !scaling[c])
            continue;
        if (!declared) {
            qv_str_builder_const_str(b, "float code, sc, s0, s1, noise;\n");
            declared = true;
        }
        const char *grain_lut = c ? chroma_lut : luma_lut;
        const char *swz = "";
        // A single chroma channel fills a one-component LUT and needs no swizzle.
        if (c && chroma_comps == 2)
            swz = c == 1 ? ".x" : ".y";

        // Own byte, no base: the grain of the current block.
        emit_fetch(b, "", mult_x, mult_y, 4, 0, 0, 0, grain_lut, swz);
        qv_str_builder_const_str(b, "grain = val;\n");
        if (d.overlap) {
            // The first blocks of a row have no left neighbour, so they keep their own grain.
            qv_str_builder_printf(b, "if (block_id.x > 0u && local_id.x < %du) {\n", ovl_x);
            qv_str_builder_printf(b, "vec2 w = %s / 32.0;\n", weights[sub_x]);
            // The neighbour's share falls with distance: 27 against 17 in the first column, 17
            // against 27 in the second. A subsampled overlap has one column, so the swap does not
            // occur there.
            qv_str_builder_const_str(b, "if (local_id.x == 1u) w.xy = w.yx;\n");
            // Left neighbour's byte, read one block width further on, where its grain runs past
            // its own edge.
            emit_fetch(b, "", mult_x, mult_y, 12, 8, bw, 0, grain_lut, swz);
            qv_str_builder_printf(b, "grain = %s(val, grain, w);\n}\n", blend);

            // Runs after the horizontal blend, so `grain` already includes the left neighbour.
            // Blending rounds and clamps each time, so the order of the two directions affects the
            // result.
            qv_str_builder_printf(b, "if (block_id.y > 0u && local_id.y < %du) {\n", ovl_y);
            qv_str_builder_printf(b, "vec2 w = %s / 32.0;\n", weights[sub_y]);
            qv_str_builder_const_str(b, "if (local_id.y == 1u) w.xy = w.yx;\n");
            // In a corner the top row's grain must be blended horizontally with its own left
            // neighbour before the vertical blend, giving a four-block mix.
            qv_str_builder_printf(b, "    if (block_id.x > 0u && local_id.x < %du) {\n", ovl_x);
            // A second weight is needed because w already holds the vertical one.
            qv_str_builder_printf(b, "        vec2 w2 = %s / 32.0;\n", weights[sub_x]);
            qv_str_builder_const_str(b, "        if (local_id.x == 1u) w2.xy = w2.yx;\n");
            emit_fetch(b, "        ", mult_x, mult_y, 28, 24, bw, bh, grain_lut, swz);
            // The next fetch overwrites val, so the top-left grain is kept in tmp.
            qv_str_builder_const_str(b, "        float tmp = val;\n");
            // The top block comes second so that it takes the role of the current block in the
            // horizontal blend.
            emit_fetch(b, "        ", mult_x, mult_y, 20, 16, 0, bh, grain_lut, swz);
            qv_str_builder_printf(b, "        val = %s(tmp, val, w2);\n"
                                     "    } else {\n",
                                  blend);
            // Away from the left edge, the top neighbour alone takes part.
            emit_fetch(b, "        ", mult_x, mult_y, 20, 16, 0, bh, grain_lut, swz);
            qv_str_builder_printf(b, "    }\n"
                                     "grain = %s(val, grain, w);\n"
                                     "}\n",
                                  blend);
            qv_str_builder_printf(b, "grain = clamp(grain, %s, %s);\n", gmin, gmax);
        }

        // `code`: the scaling function's input as a code value of bd bits.
        if (c == QV_CHANNEL_Y) {
            // Luma is its own scaling input. Rounding recovers the integer code from the
            // normalised sample.
            qv_str_builder_printf(b, "code = round(color[%d] * %s);\n", k, k_codes);
        } else {
            // Works on a copy, because val is overwritten and averageLuma is needed again for the
            // other chroma channel.
            qv_str_builder_const_str(b, "val = averageLuma;\n");
            if (d.chroma_scaling_from_luma) {
                qv_str_builder_printf(b, "code = round(val * %s);\n", k_codes);
            } else {
                // Clip1(((averageLuma * luma_mult + chroma * mult) >> 6) + offset),
                // the offset in code values.
                const float mv[2] = { d.uv_mult_luma[c - 1] / 64.0f, d.uv_mult[c - 1] / 64.0f };
                // The multipliers are in 1/64 units: 64 for luma and 0 for chroma make the input
                // equal to the average luma.
                const char *mult =
                    qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("mult"), mv, false });
                // The offset is given at 8-bit scale, so an offset of 5 becomes 20 code values at
                // 10 bits.
                const float off = (float) (d.uv_offset[c - 1] * (1 << (bd - 8)));
                const char *voff = qv_shader_add_var_float(sh, "offset", off, false);
                // The exact sum is a multiple of 1/64 code value: half of that
                // keeps float error out of the floor.
                qv_str_builder_printf(b, "val = dot(vec2(val, color[%d]), %s);\n", k, mult);
                qv_str_builder_printf(b,
                                      "code = clamp(floor(val * %s + 1.0 / 128.0) + %s, 0.0, "
                                      "%d.0);\n",
                                      k_codes, voff, grain_codes);
            }
        }
        // The scaling value: the entry of the 8-bit position, interpolated
        // between two entries at higher depths as the standard's scale_lut.
        if (bd == 8) {
            // At 8 bits the code is itself a table position, so no interpolation between entries
            // is needed. A stored 30 / 256 turns back into 30 at a scaling shift of 8.
            qv_str_builder_printf(b, "sc = round(%s(code / 255.0) * %d.0);\n", scaling[c],
                                  scaling_unit);
        } else {
            // Number of codes per table position, 4 at 10 bits. Code 513 falls at position 128
            // with remainder 1; entries 40 and 44 then give 40 + floor((4 * 1 + 2) / 4) = 41. The
            // next position is capped at 255 for the topmost codes.
            const int step = 1 << (bd - 8);
            qv_str_builder_printf(
                b,
                "val = floor(code / %d.0);\n"
                "s0 = round(%s(val / 255.0) * %d.0);\n"
                "s1 = round(%s(min(val + 1.0, 255.0) / 255.0) * %d.0);\n"
                "sc = s0 + floor(((s1 - s0) * (code - val * %d.0) + %d.0) / %d.0);\n",
                step, scaling[c], scaling_unit, scaling[c], scaling_unit, step, step / 2, step);
        }
        // noise = Round2(scaling * grain, scaling_shift)
        qv_str_builder_printf(b, "noise = floor((sc * round(grain * %d.0) + %d.0) / %d.0);\n",
                              grain_codes, scaling_unit / 2, scaling_unit);
        // The addition takes place in whole code values and is then normalised again. A scaling
        // value of 30 and grain of 20 at shift 8 make noise of floor((600 + 128) / 256) = 2, so
        // code 100 becomes 102.
        qv_str_builder_printf(b, "color[%d] = (round(color[%d] * %s) + noise) / %s;\n", k, k,
                              k_codes, k_codes);
        // Clamped last, since noise can push a sample near either end past its range.
        qv_str_builder_printf(b, "color[%d] = clamp(color[%d], %s, %s);\n", k, k, k_lo,
                              c == QV_CHANNEL_Y ? k_hi_luma : k_hi_chroma);
    }

    // Closes the block opened right after `color` was declared.
    qv_str_builder_const_str(b, "} \n");
    return true;
}
