// Inside of film-grain synthesis: channel resolution shared by both grain
// forms, the entry object's slots, and the H.274 stage with its tables.
#pragma once

#include <cstdint>

#include <vorerovez/shaders/film_grain.h>

#include "lut_service.h"
#include "shaders.h"

// The entry object kept in the caller's slot: the AV1 state, then the H.274
// pattern table.
struct qv_film_grain_obj {
    qv_shader_obj slots[2];
};

// The colour channel that `channel` names in a plane of colour system `sys`:
// taken as it is for YCbCr-like systems; for unknown, RGB and XYZ systems R
// (X) acts as Cr, G (Y) as luma and B (Z) as Cb. QV_CHANNEL_NONE for anything
// that never receives grain (alpha, unused, unknown systems or channels).
int qv_film_grain_resolve_channel(qv_color_system sys, int channel);

// The number of leading components that the need tests look at:
// min(components, 3), and none for a count outside 1..4.
int qv_film_grain_need_comps(const qv_film_grain_params *params);

// The H.274 branch of qv_needs_film_grain.
bool qv_h274_grain_needed(const qv_film_grain_params *params);

// The H.274 stage; `table_slot` keeps the pattern table.
bool qv_shader_film_grain_h274(qv_shader sh, qv_shader_obj *table_slot,
                               const qv_film_grain_params *params);

// Fill callback of the 832 x 832 float pattern table; ignores `priv`.
void qv_h274_generate_database(void *data, const qv_shader_lut_params *params);

// The fixed tables of the pattern generator.
constexpr int qv_h274_gauss_size = 2048;   // followed by 3 repeated entries
constexpr int qv_h274_num_patterns = 169;  // 13 x 13 cut-off pairs
constexpr int qv_h274_table_size = 832;    // texels per side of the table
const int8_t *qv_h274_gauss();             // qv_h274_gauss_size + 3 values
const uint32_t *qv_h274_seeds();           // qv_h274_num_patterns values
