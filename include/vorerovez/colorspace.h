/* The colour model: how samples are encoded (qv_color_repr), what they mean
 * (qv_color_space, HDR metadata), their presets and completion rules, and the
 * matrices derived from them. Nothing here allocates. */
#ifndef VOREROVEZ_COLORSPACE_H
#define VOREROVEZ_COLORSPACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vorerovez/config.h>
#include <vorerovez/common.h>

QV_API_BEGIN

/* The enumerations are plain ints, so that any value a host stores is a valid
 * object. Unless a function says otherwise, a value outside an enumeration's
 * range reads as that enumeration's value 0 (unknown; "any" for the metadata
 * type, NORM for the luminance unit, perceptual for the intent). */

/* ------------------------------------------------------------------------ */
/* Colour representation                                                    */

typedef int qv_color_system;
enum {
    QV_COLOR_SYSTEM_UNKNOWN = 0,
    QV_COLOR_SYSTEM_BT_601 = 1,      /* ITU-R BT.601 YCbCr */
    QV_COLOR_SYSTEM_BT_709 = 2,      /* ITU-R BT.709 YCbCr */
    QV_COLOR_SYSTEM_SMPTE_240M = 3,  /* SMPTE-240M YCbCr */
    QV_COLOR_SYSTEM_BT_2020_NC = 4,  /* BT.2020 non-constant luminance */
    QV_COLOR_SYSTEM_BT_2020_C = 5,   /* BT.2020 constant luminance */
    QV_COLOR_SYSTEM_BT_2100_PQ = 6,  /* ICtCp with the PQ transfer */
    QV_COLOR_SYSTEM_BT_2100_HLG = 7, /* ICtCp with the HLG transfer */
    QV_COLOR_SYSTEM_DOLBYVISION = 8, /* Dolby Vision IPT, reshaped */
    QV_COLOR_SYSTEM_YCGCO = 9,       /* YCgCo, stored as (Y, Cg, Co) */
    QV_COLOR_SYSTEM_RGB = 10,
    QV_COLOR_SYSTEM_XYZ = 11,        /* CIE 1931 XYZ (DCI) */
};

/* Whether the system stores a luma and two chroma components. */
QV_API bool qv_color_system_is_ycbcr_like(qv_color_system sys);
/* Whether the system decodes to RGB by a plain affine transform alone. */
QV_API bool qv_color_system_is_linear(qv_color_system sys);
/* BT_709 for a height above 576 or a width of at least 1280, else BT_601. */
QV_API qv_color_system qv_color_system_guess_ycbcr(int width, int height);

typedef int qv_color_levels;
enum {
    QV_COLOR_LEVELS_UNKNOWN = 0,
    QV_COLOR_LEVELS_LIMITED = 1, /* "TV" range: 16-235 luma, 16-240 chroma */
    QV_COLOR_LEVELS_FULL = 2,    /* "PC" range: the whole sample range */
};

typedef int qv_alpha_mode;
enum {
    QV_ALPHA_UNKNOWN = 0,
    QV_ALPHA_INDEPENDENT = 1,
    QV_ALPHA_PREMULTIPLIED = 2,
};

/* How the colour bits sit inside each stored sample. */
typedef struct qv_bit_encoding {
    int sample_depth; /* bits each sample occupies as stored; default 0 (unknown: 8) */
    int color_depth;  /* significant colour bits within it; default 0 (unknown: sample_depth) */
    int bit_shift;    /* left shift of the colour bits inside the sample; default 0 */
} qv_bit_encoding;

QV_API bool qv_bit_encoding_equal(const qv_bit_encoding *b1, const qv_bit_encoding *b2);

struct qv_dovi_metadata;

typedef struct qv_color_repr {
    qv_color_system sys;  /* default QV_COLOR_SYSTEM_UNKNOWN */
    qv_color_levels levels; /* default QV_COLOR_LEVELS_UNKNOWN */
    qv_alpha_mode alpha;  /* default QV_ALPHA_UNKNOWN */
    qv_bit_encoding bits; /* default all 0 (unknown) */
    /* Dolby Vision reshaping metadata, owned by the caller and only read;
     * compared by address. Default NULL. */
    const struct qv_dovi_metadata *dovi;
} qv_color_repr;

QV_API extern const qv_color_repr qv_color_repr_unknown; /* all zero */
QV_API extern const qv_color_repr qv_color_repr_rgb;     /* RGB, full range */
QV_API extern const qv_color_repr qv_color_repr_sdtv;    /* BT_601, limited */
QV_API extern const qv_color_repr qv_color_repr_hdtv;    /* BT_709, limited */
QV_API extern const qv_color_repr qv_color_repr_uhdtv;   /* BT_2020_NC, limited */
QV_API extern const qv_color_repr qv_color_repr_jpeg;    /* BT_601, full */

/* sys, levels, alpha, dovi (by address) and the bit encoding all equal. */
QV_API bool qv_color_repr_equal(const qv_color_repr *c1, const qv_color_repr *c2);
/* Every zero field of orig takes the value of update's. */
QV_API void qv_color_repr_merge(qv_color_repr *orig, const qv_color_repr *update);
/* FULL for Dolby Vision whatever the repr says; else the repr's levels when
 * set; else the system's default (limited for YCbCr-like systems). */
QV_API qv_color_levels qv_color_levels_guess(const qv_color_repr *repr);
/* Returns the factor that maps sampled values (fractions of the whole sample
 * range) to fractions of the colour range, and rewrites the bit encoding to
 * match: bit_shift becomes 0 and color_depth becomes sample_depth. Dolby
 * Vision always counts as full range. */
QV_API float qv_color_repr_normalize(qv_color_repr *repr);

/* ------------------------------------------------------------------------ */
/* Primaries, white points and transfers                                    */

typedef int qv_color_primaries;
enum {
    QV_COLOR_PRIMARIES_UNKNOWN = 0,
    QV_COLOR_PRIMARIES_BT_601_525 = 1,
    QV_COLOR_PRIMARIES_BT_601_625 = 2,
    QV_COLOR_PRIMARIES_BT_709 = 3,
    QV_COLOR_PRIMARIES_BT_470M = 4,
    QV_COLOR_PRIMARIES_EBU_3213 = 5,
    /* the wide gamuts follow */
    QV_COLOR_PRIMARIES_BT_2020 = 6,
    QV_COLOR_PRIMARIES_APPLE = 7,
    QV_COLOR_PRIMARIES_ADOBE = 8,
    QV_COLOR_PRIMARIES_PRO_PHOTO = 9,
    QV_COLOR_PRIMARIES_CIE_1931 = 10,
    QV_COLOR_PRIMARIES_DCI_P3 = 11,
    QV_COLOR_PRIMARIES_DISPLAY_P3 = 12,
    QV_COLOR_PRIMARIES_V_GAMUT = 13,
    QV_COLOR_PRIMARIES_S_GAMUT = 14,
    QV_COLOR_PRIMARIES_FILM_C = 15,
    QV_COLOR_PRIMARIES_ACES_AP0 = 16,
    QV_COLOR_PRIMARIES_ACES_AP1 = 17,
};

/* Values 6 to 17. */
QV_API bool qv_color_primaries_is_wide_gamut(qv_color_primaries prim);
/* BT_709 for a width of at least 1280; else BT_601_525 for a height of 480
 * or 486, BT_601_625 for 576; otherwise BT_709. */
QV_API qv_color_primaries qv_color_primaries_guess(int width, int height);

typedef int qv_color_transfer;
enum {
    QV_COLOR_TRANSFER_UNKNOWN = 0,
    QV_COLOR_TRANSFER_BT_1886 = 1,
    QV_COLOR_TRANSFER_SRGB = 2,
    QV_COLOR_TRANSFER_LINEAR = 3,
    QV_COLOR_TRANSFER_GAMMA18 = 4,
    QV_COLOR_TRANSFER_GAMMA20 = 5,
    QV_COLOR_TRANSFER_GAMMA22 = 6,
    QV_COLOR_TRANSFER_GAMMA24 = 7,
    QV_COLOR_TRANSFER_GAMMA26 = 8,
    QV_COLOR_TRANSFER_GAMMA28 = 9,
    QV_COLOR_TRANSFER_PRO_PHOTO = 10,
    QV_COLOR_TRANSFER_ST428 = 11,
    /* the HDR transfers follow */
    QV_COLOR_TRANSFER_PQ = 12,
    QV_COLOR_TRANSFER_HLG = 13,
    QV_COLOR_TRANSFER_V_LOG = 14,
    QV_COLOR_TRANSFER_S_LOG1 = 15,
    QV_COLOR_TRANSFER_S_LOG2 = 16,
};

/* Nominal peak of the transfer relative to the 203 cd/m2 reference white
 * (1.0 for every SDR transfer). */
QV_API float qv_color_transfer_nominal_peak(qv_color_transfer trc);

/* The unit of a luminance value. */
typedef int qv_hdr_scaling;
enum {
    QV_HDR_NORM = 0, /* 1.0 is the 203 cd/m2 reference white */
    QV_HDR_SQRT = 1, /* square root of QV_HDR_NORM */
    QV_HDR_NITS = 2, /* cd/m2 */
    QV_HDR_PQ = 3,   /* SMPTE ST 2084 encoded, 0 to 1 */
};

/* Converts a luminance between units. A value of 0, or equal units, is
 * returned unchanged; negative values convert as 0. */
QV_API float qv_hdr_rescale(qv_hdr_scaling from, qv_hdr_scaling to, float x);

/* CIE 1931 chromaticity. */
typedef struct qv_cie_xy {
    float x, y; /* default 0, 0 (unknown) */
} qv_cie_xy;

/* A gamut as the chromaticities of its primaries and white point. */
typedef struct qv_raw_primaries {
    qv_cie_xy red, green, blue, white; /* default all 0 (unknown) */
} qv_raw_primaries;

/* The chromaticities of a primaries value; UNKNOWN gives BT_709's. */
QV_API const qv_raw_primaries *qv_raw_primaries_get(qv_color_primaries prim);
/* All eight values equal. */
QV_API bool qv_raw_primaries_equal(const qv_raw_primaries *a, const qv_raw_primaries *b);
/* The eight values differ by less than 0.001 in sum. */
QV_API bool qv_raw_primaries_similar(const qv_raw_primaries *a, const qv_raw_primaries *b);
/* Each zero value of orig takes update's. */
QV_API void qv_raw_primaries_merge(qv_raw_primaries *orig, const qv_raw_primaries *update);
/* Red, green and blue span a triangle, and the white point does not lie
 * outside it (a white point on an edge counts as inside). */
QV_API bool qv_primaries_valid(const qv_raw_primaries *prim);
/* Every one of b's red, green and blue points lies inside a's triangle or on
 * its edges; the white points are not compared. */
QV_API bool qv_primaries_superset(const qv_raw_primaries *a, const qv_raw_primaries *b);

/* The CIE daylight white for a colour temperature in kelvin, clamped to
 * 2500..25000 K. */
QV_API qv_cie_xy qv_white_from_temp(float temperature);

typedef int qv_chroma_location;
enum {
    QV_CHROMA_UNKNOWN = 0,
    QV_CHROMA_LEFT = 1,   /* MPEG-2/4, H.264 default */
    QV_CHROMA_CENTER = 2, /* MPEG-1, JPEG */
    QV_CHROMA_TOP_LEFT = 3,
    QV_CHROMA_TOP_CENTER = 4,
    QV_CHROMA_BOTTOM_LEFT = 5,
    QV_CHROMA_BOTTOM_CENTER = 6,
};

/* The offset of the chroma sample, in chroma texels: UNKNOWN and LEFT give
 * (-0.5, 0), CENTER (0, 0); TOP moves it by -0.5 in y, BOTTOM by +0.5; any
 * other value gives (0, 0). */
QV_API void qv_chroma_location_offset(qv_chroma_location loc, float *x, float *y);

/* ------------------------------------------------------------------------ */
/* HDR metadata                                                             */

/* Dynamic tone-curve metadata. */
typedef struct qv_hdr_bezier {
    float target_luma; /* default 0 (unknown) */
    float knee_x, knee_y; /* default 0, 0 */
    float anchors[15]; /* default all 0 */
    /* Anchors in use; default 0. Only the first 15 are ever read, whatever
     * the count says. */
    uint8_t num_anchors;
} qv_hdr_bezier;

/* Every field 0 means unknown (the default). Luminances are in cd/m2. */
typedef struct qv_hdr_metadata {
    qv_raw_primaries prim; /* the mastering display's primaries; default all 0 */
    float min_luma, max_luma; /* mastering display luminance; default 0, 0 */
    float max_cll, max_fall;  /* content light levels; default 0, 0 */
    float scene_max[3];       /* per-channel scene maxima; default all 0 */
    float scene_avg;          /* default 0 */
    qv_hdr_bezier bezier;     /* default all 0 */
    float max_pq_y, avg_pq_y; /* PQ-encoded max and average luminance; default 0, 0 */
} qv_hdr_metadata;

QV_API extern const qv_hdr_metadata qv_hdr_metadata_empty; /* all zero */
/* BT.2020 red, green and blue with white (0.31271, 0.32902), min_luma 0,
 * max_luma 10000, max_cll 10000, everything else 0. */
QV_API extern const qv_hdr_metadata qv_hdr_metadata_hdr10;

typedef int qv_hdr_metadata_type;
enum {
    QV_HDR_METADATA_ANY = 0,
    QV_HDR_METADATA_NONE = 1,
    QV_HDR_METADATA_HDR10 = 2,
    QV_HDR_METADATA_HDR10PLUS = 3,
    QV_HDR_METADATA_CIE_Y = 4,
};

/* Every float equal (NaN never is), the first num_anchors anchors byte-equal. */
QV_API bool qv_hdr_metadata_equal(const qv_hdr_metadata *a, const qv_hdr_metadata *b);
/* Each zero field of orig takes update's; scene_max moves as a whole when
 * orig's middle value is 0, the bezier when orig's target_luma is 0. */
QV_API void qv_hdr_metadata_merge(qv_hdr_metadata *orig, const qv_hdr_metadata *update);
/* Whether metadata of the given type is present (NONE always is, ANY when
 * one of HDR10, HDR10PLUS and CIE_Y is). */
QV_API bool qv_hdr_metadata_contains(const qv_hdr_metadata *data, qv_hdr_metadata_type type);

/* ------------------------------------------------------------------------ */
/* Colour spaces                                                            */

typedef struct qv_color_space {
    qv_color_primaries primaries; /* default QV_COLOR_PRIMARIES_UNKNOWN */
    qv_color_transfer transfer;   /* default QV_COLOR_TRANSFER_UNKNOWN */
    qv_hdr_metadata hdr;          /* default all 0 (unknown) */
} qv_color_space;

/* Every preset carries empty metadata. */
QV_API extern const qv_color_space qv_color_space_unknown;    /* all zero */
QV_API extern const qv_color_space qv_color_space_srgb;       /* BT_709, SRGB */
QV_API extern const qv_color_space qv_color_space_bt709;      /* BT_709, BT_1886 */
QV_API extern const qv_color_space qv_color_space_hdr10;      /* BT_2020, PQ */
QV_API extern const qv_color_space qv_color_space_bt2020_hlg; /* BT_2020, HLG */
QV_API extern const qv_color_space qv_color_space_monitor;    /* BT_709, UNKNOWN (the assumed display) */

/* max_luma above 203 cd/m2, or an HDR transfer. */
QV_API bool qv_color_space_is_hdr(const qv_color_space *csp);
/* Whether the black level of the transfer scales with the signal. */
QV_API bool qv_color_space_is_black_scaled(const qv_color_space *csp);
/* orig's zero primaries and transfer take update's; the metadata merges. */
QV_API void qv_color_space_merge(qv_color_space *orig, const qv_color_space *update);
QV_API bool qv_color_space_equal(const qv_color_space *c1, const qv_color_space *c2);

/* Arguments of qv_color_space_nominal_luma_ex. */
typedef struct qv_nominal_luma_params {
    const qv_color_space *color; /* the space to measure; required */
    qv_hdr_metadata_type metadata; /* which metadata to trust; default ANY */
    qv_hdr_scaling scaling;        /* the unit of the outputs; default QV_HDR_NORM */
    float *out_min; /* optional; default NULL */
    float *out_max; /* optional; default NULL */
    float *out_avg; /* optional, 0 when no metadata gives an average; default NULL */
} qv_nominal_luma_params;

/* The luminance range (and average) a space is expected to span, from its
 * metadata with the transfer's nominal values filling the gaps. A NULL
 * params, or one without any output, does nothing. */
QV_API void qv_color_space_nominal_luma_ex(const qv_nominal_luma_params *params);
/* The _ex call with metadata ANY, unit NORM and no average. */
QV_API void qv_color_space_nominal_luma(const qv_color_space *csp, float *out_min, float *out_max);

/* Completes a space in place: unknown primaries become BT_709, an unknown
 * transfer BT_1886; min_luma (when 0) and max_luma from the HDR10 metadata
 * and the transfer; invalid metadata primaries from the table. A min_luma
 * that is negative, not finite or not below the resulting max_luma counts
 * as 0. */
QV_API void qv_color_space_infer(qv_color_space *space);
/* Completes a space, taking unknown primaries and transfer from a reference
 * (which is not changed; NULL counts as an unknown space). */
QV_API void qv_color_space_infer_ref(qv_color_space *space, const qv_color_space *ref);
/* Completes the source in place and the destination against it; an SDR
 * source without a black level takes the destination's. */
QV_API void qv_color_space_infer_map(qv_color_space *src, qv_color_space *dst);

/* ------------------------------------------------------------------------ */
/* User colour controls and ICC profiles                                    */

typedef struct qv_color_adjustment {
    float brightness; /* added to every channel; default 0 */
    float contrast;   /* multiplies every channel; default 1 */
    float saturation; /* multiplies chroma; default 1 */
    float hue;        /* rotates chroma, radians; default 0 */
    float gamma;      /* applied by the decoding shader; default 1 */
    float temperature; /* -1 to 1, from 6500 K by 3500 K per unit; default 0 */
} qv_color_adjustment;

/* brightness 0, contrast 1, saturation 1, hue 0, gamma 1, temperature 0 */
QV_API extern const qv_color_adjustment qv_color_adjustment_neutral;

typedef struct qv_icc_profile {
    const void *data; /* the profile's bytes, owned by the host; default NULL */
    size_t len;       /* default 0 (no profile) */
    uint64_t signature; /* identifies the bytes; default 0 */
} qv_icc_profile;

/* Sets signature to the library's keyed hash of the bytes and returns it. */
QV_API uint64_t qv_icc_profile_compute_signature(qv_icc_profile *profile);
/* Equal lengths, and both empty or equal signatures. */
QV_API bool qv_icc_profile_equal(const qv_icc_profile *p1, const qv_icc_profile *p2);

/* ------------------------------------------------------------------------ */
/* Dolby Vision reshaping metadata (read by the decoder)                    */

typedef struct qv_dovi_reshape_comp {
    uint8_t num_pivots;       /* 2 to 9; default 0: the component is not reshaped */
    float pivots[9];          /* ascending; piece i covers pivots[i]..pivots[i + 1] */
    uint8_t method[8];        /* per piece: 0 polynomial, 1 MMR; default 0 */
    float poly_coeffs[8][3];  /* per piece: c0 + c1 s + c2 s^2; default 0 */
    uint8_t mmr_order[8];     /* per piece: 1 to 3; default 0 */
    float mmr_constant[8];    /* per piece: constant term; default 0 */
    float mmr_coeffs[8][3][7]; /* per piece and order; default 0 */
} qv_dovi_reshape_comp;

typedef struct qv_dovi_metadata {
    float nonlinear_offset[3]; /* added before the non-linear matrix; default 0 */
    qv_matrix3x3 nonlinear;    /* the reshaped-signal matrix; default 0 */
    qv_matrix3x3 linear;       /* LMS matrix of the final conversion; default 0 */
    qv_dovi_reshape_comp comp[3]; /* one curve per component; default 0 */
} qv_dovi_metadata;

/* ------------------------------------------------------------------------ */
/* Colour matrices (row-major, applied to column vectors)                   */

/* Linear RGB of the given primaries to CIE XYZ, RGB (1, 1, 1) mapping to the
 * white with Y = 1; and its inverse. */
QV_API qv_matrix3x3 qv_get_rgb2xyz_matrix(const qv_raw_primaries *prim);
QV_API qv_matrix3x3 qv_get_xyz2rgb_matrix(const qv_raw_primaries *prim);

/* Chromatic adaptation from white `src` to white `dst`, expressed in the
 * linear RGB of the BT.709 primaries (with white `src`). */
QV_API qv_matrix3x3 qv_get_adaptation_matrix(qv_cie_xy src, qv_cie_xy dst);

/* Non-linear LMS to IPT and its inverse. */
QV_API extern const qv_matrix3x3 qv_ipt_lms2ipt;
QV_API extern const qv_matrix3x3 qv_ipt_ipt2lms;

/* Linear RGB of the given primaries to the (linear) LMS of IPT, and back. */
QV_API qv_matrix3x3 qv_ipt_rgb2lms(const qv_raw_primaries *prim);
QV_API qv_matrix3x3 qv_ipt_lms2rgb(const qv_raw_primaries *prim);

/* Cone sets of a colour-vision deficiency. */
enum {
    QV_CONE_L = 1 << 0,
    QV_CONE_M = 1 << 1,
    QV_CONE_S = 1 << 2,
    QV_CONE_LM = QV_CONE_L | QV_CONE_M,
    QV_CONE_LMS = QV_CONE_L | QV_CONE_M | QV_CONE_S,
};

typedef struct qv_cone_params {
    int cones;      /* the affected cones (QV_CONE_* bits); default 0 (none) */
    float strength; /* 1 normal vision, 0 the cones' signal is lost; default 0 */
} qv_cone_params;

QV_API extern const qv_cone_params qv_vision_normal;        /* none, 1.0 */
QV_API extern const qv_cone_params qv_vision_protanomaly;   /* L, 0.5 */
QV_API extern const qv_cone_params qv_vision_protanopia;    /* L, 0.0 */
QV_API extern const qv_cone_params qv_vision_deuteranomaly; /* M, 0.5 */
QV_API extern const qv_cone_params qv_vision_deuteranopia;  /* M, 0.0 */
QV_API extern const qv_cone_params qv_vision_tritanomaly;   /* S, 0.5 */
QV_API extern const qv_cone_params qv_vision_tritanopia;    /* S, 0.0 */
QV_API extern const qv_cone_params qv_vision_monochromacy;  /* L and M, 0.0 */
QV_API extern const qv_cone_params qv_vision_achromatopsia; /* L, M and S, 0.0 */

/* A linear-RGB matrix (for the given primaries) that simulates the
 * deficiency. No cones, or a set that cannot be simulated for degenerate
 * primaries, gives the identity. */
QV_API qv_matrix3x3 qv_get_cone_matrix(const qv_cone_params *params, const qv_raw_primaries *prim);

/* The ICC numbering. */
typedef int qv_rendering_intent;
enum {
    QV_INTENT_PERCEPTUAL = 0,
    QV_INTENT_RELATIVE_COLORIMETRIC = 1,
    QV_INTENT_SATURATION = 2,
    QV_INTENT_ABSOLUTE_COLORIMETRIC = 3,
};

/* Linear RGB of `src` to linear RGB of `dst`: the identity for SATURATION,
 * without white adaptation for ABSOLUTE_COLORIMETRIC, with it otherwise. */
QV_API qv_matrix3x3 qv_get_color_mapping_matrix(const qv_raw_primaries *src,
                                                const qv_raw_primaries *dst,
                                                qv_rendering_intent intent);

/* The affine transform from sampled components (0 to 1 of the sample range,
 * as the GPU reads them) to RGB, with the user's adjustments (NULL: neutral;
 * gamma is not applied here). Rewrites the repr to describe the result:
 * sys RGB, levels FULL, bit_shift 0, color_depth = sample_depth. A Dolby
 * Vision repr without metadata decodes with the identity matrix and zero
 * offsets. */
QV_API qv_transform3x3 qv_color_repr_decode(qv_color_repr *repr, const qv_color_adjustment *params);

QV_API_END

#endif /* VOREROVEZ_COLORSPACE_H */
