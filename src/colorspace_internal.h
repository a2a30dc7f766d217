// Internal face of the colour model: the XYZ adaptation step that the matrix
// builders share, and the checks that fold out-of-range host enumerators.
#pragma once

#include <vorerovez/colorspace.h>

// A := A * (von Kries adaptation in XYZ from white w1 to white w2). Leaves A
// unchanged when the whites agree to within 1e-6 in both coordinates.
void qv_chromatic_adaptation(qv_cie_xy w1, qv_cie_xy w2, qv_matrix3x3 *mat);

// Whether q lies inside the triangle of tri's red, green and blue points or on
// its edges (no two edge cross products of opposite signs).
bool qv_point_in_triangle(const qv_raw_primaries *tri, qv_cie_xy q);

// SMPTE ST 2084 (PQ) constants, exact in binary; the colour model, the gamut
// tables and the colour shaders share them.
constexpr double qv_pq_m1 = 2610.0 / 16384.0;      // 0.1593017578125
constexpr double qv_pq_m2 = 2523.0 / 4096.0 * 128; // 78.84375
constexpr double qv_pq_c1 = 3424.0 / 4096.0;       // 0.8359375
constexpr double qv_pq_c2 = 2413.0 / 4096.0 * 32;  // 18.8515625
constexpr double qv_pq_c3 = 2392.0 / 4096.0 * 32;  // 18.6875

// ARIB STD-B67 (HLG) constants, as single-precision values.
constexpr float qv_hlg_a = 0.17883277f;
constexpr float qv_hlg_b = 0.28466892f;
constexpr float qv_hlg_c = 0.55991073f;

// Number of values of each enumeration.
constexpr int qv_num_color_systems = 12;
constexpr int qv_num_color_levels = 3;
constexpr int qv_num_color_primaries = 18;
constexpr int qv_num_color_transfers = 17;
constexpr int qv_num_hdr_scalings = 4;
constexpr int qv_num_hdr_metadata_types = 5;

// A host enumerator outside its range reads as value 0 (unknown).
constexpr int qv_enum_or_zero(int value, int count)
{
    return value >= 0 && value < count ? value : 0;
}
