// Building blocks of the gamut-mapping functions: per-gamut records with their
// in-gamut test, the cusp search, the boundary clip and the PQ conversions.
#pragma once

#include <vorerovez/gamut_mapping.h>

// The last cusp found for one gamut; I == 0 means empty. Each map call keeps
// its own, so the worker threads share nothing.
struct gamut_cusp {
    float I, C, h;
};

// The working description of one gamut inside a mapping.
struct gamut_record {
    qv_matrix3x3 lms2rgb;       // linear LMS -> linear RGB of the gamut
    qv_matrix3x3 rgb2lms;       // linear RGB of the gamut -> linear LMS
    float min_luma, max_luma;   // PQ-encoded bounds of the target
    float min_rgb, max_rgb;     // the same in linear light, widened by 1e-6
    gamut_cusp *cusp;           // cusp cache of this gamut
};

// Linear light (1.0 = 10000 cd/m^2) of a PQ value, from a 1025-entry table
// with linear interpolation; the input is clamped to [0, 1] (NaN reads as 0).
float gamut_pq_eotf(float x);
// PQ encoding of linear light; negative values encode as 0.
float gamut_pq_oetf(float x);

// IPT -> linear LMS (through the PQ table) and back.
void gamut_ipt2lms(const float ipt[3], float lms[3]);
void gamut_lms2ipt(const float lms[3], float ipt[3]);

// A record for `primaries` with the params' luminance bounds; its cusp cache
// is emptied.
void gamut_record_init(gamut_record *rec, const qv_raw_primaries *primaries,
                       const qv_gamut_map_params *params, gamut_cusp *cusp);

// Records of the output and the input gamut; either may be NULL.
void gamut_prepare(const qv_gamut_map_params *params, gamut_record *out, gamut_cusp *out_cusp,
                   gamut_record *in, gamut_cusp *in_cusp);

bool ipt_in_gamut(const float ipt[3], const gamut_record *rec);

// Largest chroma in gamut at intensity I and hue h, bisected from `lo` up to
// 0.5 to within 5e-5 * I.
float gamut_max_chroma(float I, float h, float lo, const gamut_record *rec);

// The point of maximum chroma at hue h, as (I, C, h); cached per record.
gamut_cusp gamut_find_cusp(float h, const gamut_record *rec);

// Pulls an IPT colour into the gamut: at constant intensity for strength 0,
// else towards the grey at the cusp's intensity.
void gamut_boundary_clip(float ipt[3], float strength, const gamut_record *rec);

// How a generation shares its hue slices out over threads.
struct gamut_map_run {
    // At most this many worker threads; 0 runs every slice on the caller.
    int max_threads;
    // Asked before each worker start (index from 0); false makes that start
    // fail as if the system refused the thread. NULL: always start.
    bool (*allow_start)(int index, void *priv);
    void *priv;
};

// qv_gamut_map_generate with an explicit threading plan. The result does not
// depend on the plan: the slices are the same, only who runs them differs.
bool gamut_map_generate_run(float *out, const qv_gamut_map_params *params,
                            const gamut_map_run *run);

// Number of hue slices (and thus of useful threads) for a hue size >= 1.
int gamut_map_num_slices(int lut_size_h, int *rows_per_slice);
