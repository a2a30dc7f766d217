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

// ---------------------------------------------------------------------------
// AV1 film grain

constexpr int qv_av1_gauss_size = 2048;
constexpr int qv_av1_scaling_lut_size = 256;
constexpr int qv_av1_grain_h = 73; // rows of a full-size grain template
constexpr int qv_av1_grain_w = 82; // columns (and row stride) of a template

// The Gaussian sequence of qv_av1_gauss_size signed values.
const int16_t *qv_av1_gauss();

// The AV1 state kept in the first slot of the entry object; zeroed at
// creation.
struct qv_av1_grain_state {
    qv_shader_obj lut_offsets;
    qv_shader_obj lut_grain[2]; // luma, chroma
    qv_shader_obj lut_scaling[3]; // luma, Cb, Cr
    // The grain data and colour representation of the last complete run.
    qv_film_grain_type type;
    uint64_t seed;
    qv_av1_grain_data data;
    qv_color_repr repr;
    bool has[3]; // luma, Cb, Cr grain applied
    // The values handed to the grain-table fills.
    float staging[2][64 * 64];
    int16_t grain_y[qv_av1_grain_h][qv_av1_grain_w];
    int16_t grain_uv[qv_av1_grain_h][qv_av1_grain_w];
};

// The grain depth (8..12) of a repr, or 0 when it lies below 8 bits.
int qv_av1_grain_depth(const qv_color_repr *repr);

// Whether `d` lies inside the ranges the synthesis is defined for.
bool qv_av1_grain_data_valid(const qv_av1_grain_data *d);

// The luma grain template of `data` (valid) at grain depth bd.
void qv_av1_luma_template(int16_t out[qv_av1_grain_h][qv_av1_grain_w], uint64_t seed,
                          const qv_av1_grain_data *data, int bd);

// The chroma template of channel 1 (Cb) or 2 (Cr) into `out`, from the luma
// template, and its staged values into `staging` ((64 >> sub_y) rows of
// 64 >> sub_x values, normalised).
void qv_av1_generate_grain(float *staging, int16_t out[qv_av1_grain_h][qv_av1_grain_w],
                           const int16_t luma[qv_av1_grain_h][qv_av1_grain_w], int channel,
                           int sub_x, int sub_y, uint64_t seed, const qv_av1_grain_data *data,
                           int bd);

// Fill callbacks of the AV1 tables.
void qv_av1_fill_grain(void *data, const qv_shader_lut_params *params);   // priv: the state
void qv_av1_fill_offsets(void *data, const qv_shader_lut_params *params); // priv: the params
struct qv_av1_scaling_src {
    int num_points;
    const uint8_t (*points)[2];
    const qv_av1_grain_data *data;
};
void qv_av1_fill_scaling(void *data, const qv_shader_lut_params *params); // priv: the above

// The AV1 stage; `av1_slot` keeps the AV1 state.
bool qv_shader_film_grain_av1(qv_shader sh, qv_shader_obj *av1_slot,
                              const qv_film_grain_params *params);
