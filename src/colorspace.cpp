// The colour model: presets, the tables behind the enumerations, luminance
// units, and the rules that compare, merge and complete colour records.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "colorspace_internal.h"
#include "hash.h"

// ---------------------------------------------------------------------------
// Presets

const qv_color_repr qv_color_repr_unknown = {};
// The initialisers name only the system and the levels. The other members are zero, which the
// merge functions treat as unset, so alpha, bit depths and Dolby Vision metadata can still be
// filled in from another record.
const qv_color_repr qv_color_repr_rgb = {QV_COLOR_SYSTEM_RGB, QV_COLOR_LEVELS_FULL};
const qv_color_repr qv_color_repr_sdtv = {QV_COLOR_SYSTEM_BT_601, QV_COLOR_LEVELS_LIMITED};
const qv_color_repr qv_color_repr_hdtv = {QV_COLOR_SYSTEM_BT_709, QV_COLOR_LEVELS_LIMITED};
const qv_color_repr qv_color_repr_uhdtv = {QV_COLOR_SYSTEM_BT_2020_NC, QV_COLOR_LEVELS_LIMITED};
// JPEG needs its levels spelled out: with unknown levels, BT.601 would fall back to limited range
// through system_table.
const qv_color_repr qv_color_repr_jpeg = {QV_COLOR_SYSTEM_BT_601, QV_COLOR_LEVELS_FULL};

const qv_hdr_metadata qv_hdr_metadata_empty = {};
// max_fall and the scene fields stay 0, and so does min_luma. A 0 here reads as "not given", so a
// merge may replace it and the nominal range supplies its own value.
const qv_hdr_metadata qv_hdr_metadata_hdr10 = {
    .prim = {
        .red = {0.708f, 0.292f},
        .green = {0.170f, 0.797f},
        .blue = {0.131f, 0.046f},
        .white = {0.31271f, 0.32902f},
    },
    .min_luma = 0.0f,
    .max_luma = 10000.0f,
    .max_cll = 10000.0f,
};

const qv_color_space qv_color_space_unknown = {};
// Colour space presets leave the HDR record zeroed. qv_color_space_infer later fills in its
// primaries and luminance range.
const qv_color_space qv_color_space_srgb = {QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_SRGB};
const qv_color_space qv_color_space_bt709 = {QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_BT_1886};
const qv_color_space qv_color_space_hdr10 = {QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_PQ};
const qv_color_space qv_color_space_bt2020_hlg = {QV_COLOR_PRIMARIES_BT_2020, QV_COLOR_TRANSFER_HLG};
// With the transfer left unknown, inference picks the curve: qv_color_space_infer_ref derives it
// from the reference, and plain qv_color_space_infer uses BT.1886.
const qv_color_space qv_color_space_monitor = {QV_COLOR_PRIMARIES_BT_709, QV_COLOR_TRANSFER_UNKNOWN};

// Factors rest at 1 and offsets at 0. A zero-initialised adjustment is therefore not neutral: its
// contrast and saturation of 0 would wipe out the picture.
const qv_color_adjustment qv_color_adjustment_neutral = {
    .brightness = 0.0f,
    .contrast = 1.0f,
    .saturation = 1.0f,
    .hue = 0.0f,
    .gamma = 1.0f,
    .temperature = 0.0f,
};

namespace {

// ---------------------------------------------------------------------------
// Tables

struct system_info {
    // Tells the decoder that components 1 and 2 are chroma, centred on mid-range and open to
    // direct hue rotation.
    bool ycbcr_like;
    bool linear; // decodes by a plain affine transform
    // Used by qv_color_levels_guess only when the record carries no valid levels tag of its own.
    qv_color_levels default_levels;
};

// Indexed directly by the enumerator, so rows must stay in enumeration order. The array size is
// fixed by the count constant, so a forgotten row would compile and leave a zeroed entry at the
// end.
constexpr system_info system_table[qv_num_color_systems] = {
    /* UNKNOWN     */ {false, true, QV_COLOR_LEVELS_FULL},
    /* BT_601      */ {true, true, QV_COLOR_LEVELS_LIMITED},
    /* BT_709      */ {true, true, QV_COLOR_LEVELS_LIMITED},
    /* SMPTE_240M  */ {true, true, QV_COLOR_LEVELS_LIMITED},
    /* BT_2020_NC  */ {true, true, QV_COLOR_LEVELS_LIMITED},
    /* BT_2020_C   */ {true, false, QV_COLOR_LEVELS_LIMITED},
    /* BT_2100_PQ  */ {true, false, QV_COLOR_LEVELS_LIMITED},
    /* BT_2100_HLG */ {true, false, QV_COLOR_LEVELS_LIMITED},
    /* DOLBYVISION */ {true, false, QV_COLOR_LEVELS_FULL},
    /* YCGCO       */ {true, true, QV_COLOR_LEVELS_LIMITED},
    /* RGB         */ {false, true, QV_COLOR_LEVELS_FULL},
    /* XYZ         */ {false, false, QV_COLOR_LEVELS_FULL},
};

// Each row lists red, green, blue and white as CIE xy, in enumeration order. The zero UNKNOWN row
// is never handed out, because qv_raw_primaries_get substitutes BT.709. Some camera gamuts have a
// blue point with negative y, so code using these values must not assume coordinates between 0 and
// 1.
constexpr qv_raw_primaries primaries_table[qv_num_color_primaries] = {
    /* UNKNOWN */ {},
    /* BT_601_525 */ {{0.630f, 0.340f}, {0.310f, 0.595f}, {0.155f, 0.070f}, {0.3127f, 0.3290f}},
    /* BT_601_625 */ {{0.640f, 0.330f}, {0.290f, 0.600f}, {0.150f, 0.060f}, {0.3127f, 0.3290f}},
    /* BT_709 */ {{0.640f, 0.330f}, {0.300f, 0.600f}, {0.150f, 0.060f}, {0.3127f, 0.3290f}},
    /* BT_470M */ {{0.670f, 0.330f}, {0.210f, 0.710f}, {0.140f, 0.080f}, {0.3100f, 0.3160f}},
    /* EBU_3213 */ {{0.630f, 0.340f}, {0.295f, 0.605f}, {0.155f, 0.077f}, {0.3127f, 0.3290f}},
    /* BT_2020 */ {{0.708f, 0.292f}, {0.170f, 0.797f}, {0.131f, 0.046f}, {0.3127f, 0.3290f}},
    // Apple RGB as published: blue at (0.155, 0.070).
    /* APPLE */ {{0.625f, 0.340f}, {0.280f, 0.595f}, {0.155f, 0.070f}, {0.3127f, 0.3290f}},
    /* ADOBE */ {{0.640f, 0.330f}, {0.210f, 0.710f}, {0.150f, 0.060f}, {0.3127f, 0.3290f}},
    /* PRO_PHOTO */
    {{0.7347f, 0.2653f}, {0.1596f, 0.8404f}, {0.0366f, 0.0001f}, {0.3457f, 0.3585f}},
    /* CIE_1931 */
    {{0.7347f, 0.2653f}, {0.2738f, 0.7174f}, {0.1666f, 0.0089f}, {1.0f / 3, 1.0f / 3}},
    /* DCI_P3 */ {{0.680f, 0.320f}, {0.265f, 0.690f}, {0.150f, 0.060f}, {0.3140f, 0.3510f}},
    /* DISPLAY_P3 */ {{0.680f, 0.320f}, {0.265f, 0.690f}, {0.150f, 0.060f}, {0.3127f, 0.3290f}},
    /* V_GAMUT */ {{0.730f, 0.280f}, {0.165f, 0.840f}, {0.100f, -0.030f}, {0.3127f, 0.3290f}},
    /* S_GAMUT */ {{0.730f, 0.280f}, {0.140f, 0.855f}, {0.100f, -0.050f}, {0.3127f, 0.3290f}},
    /* FILM_C */ {{0.681f, 0.319f}, {0.243f, 0.692f}, {0.145f, 0.049f}, {0.3100f, 0.3160f}},
    /* ACES_AP0 */
    {{0.7347f, 0.2653f}, {0.0f, 1.0f}, {0.0001f, -0.0770f}, {0.32168f, 0.33767f}},
    /* ACES_AP1 */
    {{0.713f, 0.293f}, {0.165f, 0.830f}, {0.128f, 0.044f}, {0.32168f, 0.33767f}},
};

// Fallback figures for each curve. Except for HLG, the peak is max_nits / 203: for S_LOG1, 6.52 *
// 203 = 1323.56. Change the two together.
struct transfer_info {
    float peak;     // relative to the 203 cd/m2 reference white
    float min_nits; // nominal luminance range without metadata
    float max_nits;
    bool black_scaled;
};

// The SDR rows share a 1000:1 range, 0.203 to 203 cd/m2. A minimum of 0 marks curves whose nominal
// range starts at absolute black.
constexpr transfer_info transfer_table[qv_num_color_transfers] = {
    /* UNKNOWN   */ {1.0f, 0.203f, 203.0f, true},
    /* BT_1886   */ {1.0f, 0.203f, 203.0f, false},
    /* SRGB      */ {1.0f, 0.203f, 203.0f, true},
    /* LINEAR    */ {1.0f, 0.203f, 203.0f, true},
    /* GAMMA18   */ {1.0f, 0.203f, 203.0f, true},
    /* GAMMA20   */ {1.0f, 0.203f, 203.0f, true},
    /* GAMMA22   */ {1.0f, 0.203f, 203.0f, true},
    /* GAMMA24   */ {1.0f, 0.203f, 203.0f, true},
    /* GAMMA26   */ {1.0f, 0.203f, 203.0f, true},
    /* GAMMA28   */ {1.0f, 0.203f, 203.0f, true},
    /* PRO_PHOTO */ {1.0f, 0.203f, 203.0f, true},
    /* ST428     */ {1.0f, 0.203f, 203.0f, true},
    /* PQ        */ {49.261086f, 0.0f, 10000.0f, false},
    // The HLG peak and maximum are separate constants, not derived from
    // each other.
    /* HLG       */ {3.774119f, 0.0f, 1000.0f, true},
    /* V_LOG     */ {46.0855f, 0.0f, 9355.356f, false},
    /* S_LOG1    */ {6.52f, 0.0f, 1323.56f, false},
    /* S_LOG2    */ {9.212f, 0.0f, 1870.036f, false},
};

// This helper and the two after it must run before a host value indexes a table. An enumerator
// such as 99 or -1 becomes 0 and selects the UNKNOWN row instead of reading out of bounds.
qv_color_system system_of(qv_color_system sys)
{
    return qv_enum_or_zero(sys, qv_num_color_systems);
}

qv_color_primaries primaries_of(qv_color_primaries prim)
{
    return qv_enum_or_zero(prim, qv_num_color_primaries);
}

qv_color_transfer transfer_of(qv_color_transfer trc)
{
    return qv_enum_or_zero(trc, qv_num_color_transfers);
}

// Relies on PQ, HLG, V_LOG, S_LOG1 and S_LOG2 being contiguous in the enumeration. An SDR curve
// inserted between them would be classed as HDR.
bool is_hdr_transfer(qv_color_transfer trc)
{
    return trc >= QV_COLOR_TRANSFER_PQ && trc <= QV_COLOR_TRANSFER_S_LOG2;
}

// ---------------------------------------------------------------------------
// SMPTE ST 2084 (PQ)

constexpr double pq_m1 = qv_pq_m1, pq_m2 = qv_pq_m2;
constexpr double pq_c1 = qv_pq_c1, pq_c2 = qv_pq_c2, pq_c3 = qv_pq_c3;
// One unit of the normalised scale, and also the threshold above which qv_color_space_is_hdr calls
// a mastering peak HDR.
constexpr double ref_white_nits = 203.0;

// PQ code value to cd/m2.
double pq_eotf_nits(double v)
{
    // At v = 1, c is 1 and the quotient is (1 - 0.8359375) / (18.8515625 - 18.6875) = 1, giving
    // 10000 cd/m2. For codes near 0, c drops below pq_c1; the clamp then gives 0, where a negative
    // base under a fractional power would give NaN.
    double c = std::pow(v, 1.0 / pq_m2);
    double l = std::pow(std::max(c - pq_c1, 0.0) / (pq_c2 - pq_c3 * c), 1.0 / pq_m1);
    return 10000.0 * l;
}

// Relative luminance (1.0 = 10000 cd/m2) to the PQ code value.
double pq_inverse_eotf(double y)
{
    // Needs y >= 0, which callers ensure by clamping. At y = 0 the result is pq_c1 to the power
    // pq_m2, a tiny positive code rather than 0.
    double c = std::pow(y, pq_m1);
    return std::pow((pq_c1 + pq_c2 * c) / (1.0 + pq_c3 * c), pq_m2);
}

// Conversions go through one normalised scale where 1.0 is 203 cd/m2, so each scaling needs just
// one case here and one in from_norm. For example, 812 cd/m2 becomes 4.0, which from_norm turns
// into 2.0 for QV_HDR_SQRT.
double to_norm(qv_hdr_scaling from, double v)
{
    switch (from) {
    case QV_HDR_SQRT: return v * v;
    case QV_HDR_NITS: return v / ref_white_nits;
    case QV_HDR_PQ: return pq_eotf_nits(v) / ref_white_nits;
    default: return v;
    }
}

// Inverse of to_norm, and the two switches must be kept in step. Negative input would give NaN
// from the square root and the PQ power, so callers clamp first.
double from_norm(qv_hdr_scaling to, double v)
{
    switch (to) {
    case QV_HDR_SQRT: return std::sqrt(v);
    case QV_HDR_NITS: return v * ref_white_nits;
    case QV_HDR_PQ: return pq_inverse_eotf(v * ref_white_nits / 10000.0);
    default: return v;
    }
}

// Converts even a value of 0: the nominal tables are converted that way, so
// a PQ request of 0 cd/m2 gives the PQ code of 0 (not exactly 0).
float nits_to(qv_hdr_scaling to, float nits)
{
    return (float) from_norm(to, to_norm(QV_HDR_NITS, std::max(nits, 0.0f)));
}

// Maps NaN and infinity to 0, the value that means "missing" in the luminance code. One source of
// NaN is a PQ code far above 1, which turns the denominator in pq_eotf_nits negative.
float finite_or_zero(float v)
{
    return std::isfinite(v) ? v : 0.0f;
}

// Sign of the cross product of the edge p1 -> p2 with the vector p1 -> q.
int edge_side(qv_cie_xy p1, qv_cie_xy p2, qv_cie_xy q)
{
    // Widening to double before subtracting keeps the sign reliable for points very close to an
    // edge.
    double cross = ((double) p2.x - p1.x) * ((double) q.y - p1.y) -
                   ((double) p2.y - p1.y) * ((double) q.x - p1.x);
    // Yields 1, 0 or -1; 0 means that q lies on the line through the edge.
    return (cross > 0) - (cross < 0);
}

} // namespace

// Inside the triangle or on its edges; also the gamut containment test.
bool qv_point_in_triangle(const qv_raw_primaries *tri, qv_cie_xy q)
{
    // The edges are walked in a closed loop, red to green to blue and back to red, so an interior
    // point is on the same side of all three. For the BT.709 triangle and its white the cross
    // products are about 0.089, 0.048 and 0.088, all positive.
    int s[3] = {
        edge_side(tri->red, tri->green, q),
        edge_side(tri->green, tri->blue, q),
        edge_side(tri->blue, tri->red, q),
    };
    bool pos = s[0] > 0 || s[1] > 0 || s[2] > 0;
    bool neg = s[0] < 0 || s[1] < 0 || s[2] < 0;
    // Only mixed signs mean outside. Testing for a mix rather than for positive values accepts
    // triangles of either winding, and a zero from a point on an edge counts for neither side.
    return !(pos && neg);
}

// ---------------------------------------------------------------------------
// Colour systems and representations

bool qv_color_system_is_ycbcr_like(qv_color_system sys)
{
    return system_table[system_of(sys)].ycbcr_like;
}

bool qv_color_system_is_linear(qv_color_system sys)
{
    return system_table[system_of(sys)].linear;
}

qv_color_system qv_color_system_guess_ycbcr(int width, int height)
{
    // Either dimension is enough for HD: 1280x536 is caught by its width and 1024x600 by its
    // height, while 720x576 stays BT.601.
    return (height > 576 || width >= 1280) ? QV_COLOR_SYSTEM_BT_709 : QV_COLOR_SYSTEM_BT_601;
}

bool qv_bit_encoding_equal(const qv_bit_encoding *b1, const qv_bit_encoding *b2)
{
    return b1->sample_depth == b2->sample_depth && b1->color_depth == b2->color_depth &&
           b1->bit_shift == b2->bit_shift;
}

bool qv_color_repr_equal(const qv_color_repr *c1, const qv_color_repr *c2)
{
    // Dolby Vision metadata is compared by pointer, so two records holding identical metadata at
    // different addresses are unequal. Enumerators are compared as stored, without folding.
    return c1->sys == c2->sys && c1->levels == c2->levels && c1->alpha == c2->alpha &&
           c1->dovi == c2->dovi && qv_bit_encoding_equal(&c1->bits, &c2->bits);
}

void qv_color_repr_merge(qv_color_repr *orig, const qv_color_repr *update)
{
    // Zero means unknown in every field here, so each one is taken from the update only where the
    // original has nothing. Values already set are never overwritten.
    if (!orig->sys)
        orig->sys = update->sys;
    if (!orig->levels)
        orig->levels = update->levels;
    if (!orig->alpha)
        orig->alpha = update->alpha;
    if (!orig->bits.sample_depth)
        orig->bits.sample_depth = update->bits.sample_depth;
    if (!orig->bits.color_depth)
        orig->bits.color_depth = update->bits.color_depth;
    if (!orig->bits.bit_shift)
        orig->bits.bit_shift = update->bits.bit_shift;
    // Copies the pointer, not the metadata. The merged record then refers to the update's object,
    // which must stay alive as long as the record uses it.
    if (!orig->dovi)
        orig->dovi = update->dovi;
}

qv_color_levels qv_color_levels_guess(const qv_color_repr *repr)
{
    qv_color_system sys = system_of(repr->sys);
    // Dolby Vision signals are always full range, whatever the tag says.
    if (sys == QV_COLOR_SYSTEM_DOLBYVISION)
        return QV_COLOR_LEVELS_FULL;
    // An out-of-range tag folds to unknown and so falls through to the default of the colour
    // system.
    qv_color_levels levels = qv_enum_or_zero(repr->levels, qv_num_color_levels);
    if (levels)
        return levels;
    return system_table[sys].default_levels;
}

float qv_color_repr_normalize(qv_color_repr *repr)
{
    // Returns the factor that brings sampled values to the range their colour depth implies, and
    // rewrites the bit encoding to match. The factor must be applied exactly once, since the
    // record no longer shows that it was needed.
    qv_bit_encoding *bits = &repr->bits;
    double scale = 1.0;
    if (bits->bit_shift) {
        // Undoes a left shift inside the sample word: 10-bit data shifted up by 6 gets 1/64. With
        // a 16-bit sample in limited range, the depth step below multiplies by 65536/1024 = 64,
        // and the total is 1.
        scale = 1.0 / std::ldexp(1.0, bits->bit_shift);
        bits->bit_shift = 0;
    }

    // Non-positive depths are as unknown as 0.
    int sample = bits->sample_depth > 0 ? bits->sample_depth : 8;
    int color = bits->color_depth > 0 ? bits->color_depth : sample;

    // The guess reads the system and levels, so a caller must normalise before it overwrites
    // either of them, as qv_color_repr_decode does.
    if (qv_color_levels_guess(repr) == QV_COLOR_LEVELS_LIMITED) {
        // Limited range scales by whole powers of two: 16 << (S - 8) is
        // black at every depth.
        scale *= std::ldexp(1.0, sample) / std::ldexp(1.0, color);
    } else {
        // Full range maps the highest code to the highest code. For 10-bit colour in a 16-bit
        // sample this is 65535/1023, about 64.06, where limited range uses exactly 64.
        scale *= (std::ldexp(1.0, sample) - 1.0) / (std::ldexp(1.0, color) - 1.0);
    }

    // With equal depths and no shift left, a second call returns 1, so normalising again does no
    // harm.
    bits->color_depth = bits->sample_depth;
    return (float) scale;
}

// ---------------------------------------------------------------------------
// Primaries and transfers

bool qv_color_primaries_is_wide_gamut(qv_color_primaries prim)
{
    // Depends on enumeration order: BT_2020 and every enumerator after it count as wide. New
    // standard-gamut primaries must be placed before BT_2020.
    return primaries_of(prim) >= QV_COLOR_PRIMARIES_BT_2020;
}

qv_color_primaries qv_color_primaries_guess(int width, int height)
{
    // Width is tested first, so a cropped HD picture such as 1280x480 is not mistaken for SD by
    // its height. Heights that match no SD format also end up as BT.709.
    if (width >= 1280)
        return QV_COLOR_PRIMARIES_BT_709;
    if (height == 480 || height == 486)
        return QV_COLOR_PRIMARIES_BT_601_525;
    if (height == 576)
        return QV_COLOR_PRIMARIES_BT_601_625;
    return QV_COLOR_PRIMARIES_BT_709;
}

float qv_color_transfer_nominal_peak(qv_color_transfer trc)
{
    return transfer_table[transfer_of(trc)].peak;
}

// The result points into a static table: it is never null, must not be freed, and stays valid for
// the life of the program.
const qv_raw_primaries *qv_raw_primaries_get(qv_color_primaries prim)
{
    prim = primaries_of(prim);
    if (prim == QV_COLOR_PRIMARIES_UNKNOWN)
        prim = QV_COLOR_PRIMARIES_BT_709;
    return &primaries_table[prim];
}

// Exact comparison, so a rounding difference makes two sets unequal and a NaN coordinate makes a
// set unequal to itself. qv_raw_primaries_similar is the tolerant version.
bool qv_raw_primaries_equal(const qv_raw_primaries *a, const qv_raw_primaries *b)
{
    return a->red.x == b->red.x && a->red.y == b->red.y && a->green.x == b->green.x &&
           a->green.y == b->green.y && a->blue.x == b->blue.x && a->blue.y == b->blue.y &&
           a->white.x == b->white.x && a->white.y == b->white.y;
}

bool qv_raw_primaries_similar(const qv_raw_primaries *a, const qv_raw_primaries *b)
{
    // Adds up the differences of all eight coordinates, so the tolerance covers the whole set and
    // not each point. The HDR10 preset differs from the BT_2020 row only in white, by 0.00001 +
    // 0.00002, and is therefore similar although not equal.
    float diff = std::fabs(a->red.x - b->red.x) + std::fabs(a->red.y - b->red.y) +
                 std::fabs(a->green.x - b->green.x) + std::fabs(a->green.y - b->green.y) +
                 std::fabs(a->blue.x - b->blue.x) + std::fabs(a->blue.y - b->blue.y) +
                 std::fabs(a->white.x - b->white.x) + std::fabs(a->white.y - b->white.y);
    return diff < 0.001f;
}

void qv_raw_primaries_merge(qv_raw_primaries *orig, const qv_raw_primaries *update)
{
    // Coordinates are filled one at a time, not point by point. A point with x set and y at 0
    // keeps its x and takes the y of the update.
    qv_cie_xy *o[4] = {&orig->red, &orig->green, &orig->blue, &orig->white};
    const qv_cie_xy *u[4] = {&update->red, &update->green, &update->blue, &update->white};
    for (int i = 0; i < 4; i++) {
        if (!o[i]->x)
            o[i]->x = u[i]->x;
        if (!o[i]->y)
            o[i]->y = u[i]->y;
    }
}

bool qv_primaries_valid(const qv_raw_primaries *prim)
{
    // The cross product of two edges is twice the triangle's area, about 0.224 for BT.709. An
    // unset, all-zero record or three points on a line give 0 and are rejected.
    const qv_cie_xy r = prim->red, g = prim->green, b = prim->blue;
    double area = std::fabs(((double) r.y - g.y) * ((double) b.x - g.x) -
                            ((double) b.y - g.y) * ((double) r.x - g.x));
    // NaN fails this test as well.
    if (!(area > 1e-6))
        return false;
    // The white must lie within the gamut too, otherwise it could not be mixed from non-negative
    // amounts of the primaries.
    return qv_point_in_triangle(prim, prim->white);
}

void qv_chroma_location_offset(qv_chroma_location loc, float *x, float *y)
{
    *x = 0.0f;
    *y = 0.0f;
    // Offsets are half steps, with negative meaning left or up. An unknown location is treated as
    // LEFT, not as centred.
    switch (loc) {
    case QV_CHROMA_UNKNOWN:
    case QV_CHROMA_LEFT: *x = -0.5f; break;
    case QV_CHROMA_TOP_LEFT: *x = -0.5f; *y = -0.5f; break;
    case QV_CHROMA_TOP_CENTER: *y = -0.5f; break;
    case QV_CHROMA_BOTTOM_LEFT: *x = -0.5f; *y = 0.5f; break;
    case QV_CHROMA_BOTTOM_CENTER: *y = 0.5f; break;
    default: break; // CENTER and anything else: no offset
    }
}

qv_cie_xy qv_white_from_temp(float temperature)
{
    // fmax/fmin also take a NaN to the lower bound.
    double t_k = std::fmin(std::fmax((double) temperature, 2500.0), 25000.0);
    // Cubic fit of the daylight locus in 1000/T, with a separate set of coefficients above 7000 K.
    // At 6500 K, t is about 0.1538 and x comes out near 0.3128.
    double t = 1000.0 / t_k;
    double x;
    if (t_k <= 7000.0)
        x = ((-4.607 * t + 2.9678) * t + 0.09911) * t + 0.244063;
    else
        x = ((-2.0064 * t + 1.9018) * t + 0.24748) * t + 0.23704;
    // The daylight locus gives y as a quadratic in x. Continuing the 6500 K example, x = 0.3128
    // gives y near 0.3292, close to D65.
    double y = (-3.0 * x + 2.87) * x - 0.275;
    return qv_cie_xy{(float) x, (float) y};
}

// ---------------------------------------------------------------------------
// HDR metadata

float qv_hdr_rescale(qv_hdr_scaling from, qv_hdr_scaling to, float x)
{
    from = qv_enum_or_zero(from, qv_num_hdr_scalings);
    to = qv_enum_or_zero(to, qv_num_hdr_scalings);
    // Zero passes through for every scaling, so a missing value stays missing; converting it to PQ
    // would give a small non-zero code. Equal scalings also return early, which means negative or
    // NaN input comes back unchanged in that case.
    if (from == to || x == 0.0f)
        return x;
    // Negative values (and NaN) convert as 0.
    double v = x > 0.0f ? x : 0.0;
    return (float) from_norm(to, to_norm(from, v));
}

bool qv_hdr_metadata_equal(const qv_hdr_metadata *a, const qv_hdr_metadata *b)
{
    const qv_hdr_bezier &ba = a->bezier, &bb = b->bezier;
    if (!(qv_raw_primaries_equal(&a->prim, &b->prim) && a->min_luma == b->min_luma &&
          a->max_luma == b->max_luma && a->max_cll == b->max_cll && a->max_fall == b->max_fall &&
          a->scene_max[0] == b->scene_max[0] && a->scene_max[1] == b->scene_max[1] &&
          a->scene_max[2] == b->scene_max[2] && a->scene_avg == b->scene_avg &&
          a->max_pq_y == b->max_pq_y && a->avg_pq_y == b->avg_pq_y))
        return false;
    // Anchor counts have to match before the arrays are looked at, which lets the count of one
    // record serve for both below.
    if (!(ba.target_luma == bb.target_luma && ba.knee_x == bb.knee_x && ba.knee_y == bb.knee_y &&
          ba.num_anchors == bb.num_anchors))
        return false;
    // The count is host data: never compare past the anchors the record holds.
    size_t num = std::min<size_t>(ba.num_anchors, std::size(ba.anchors));
    // Anchors are compared byte by byte, unlike the fields above: 0.0 and -0.0 differ here, while
    // identical NaN patterns match. Entries beyond the count are ignored.
    return std::memcmp(ba.anchors, bb.anchors, num * sizeof(float)) == 0;
}

void qv_hdr_metadata_merge(qv_hdr_metadata *orig, const qv_hdr_metadata *update)
{
    qv_raw_primaries_merge(&orig->prim, &update->prim);
    if (!orig->min_luma)
        orig->min_luma = update->min_luma;
    if (!orig->max_luma)
        orig->max_luma = update->max_luma;
    if (!orig->max_cll)
        orig->max_cll = update->max_cll;
    if (!orig->max_fall)
        orig->max_fall = update->max_fall;
    // The three scene maxima move as one set, decided by the middle component, so that components
    // from two different scenes are never mixed.
    if (!orig->scene_max[1])
        std::memcpy(orig->scene_max, update->scene_max, sizeof(orig->scene_max));
    if (!orig->scene_avg)
        orig->scene_avg = update->scene_avg;
    // The curve is replaced as a whole when its target is unset, because knee and anchors only
    // make sense together.
    if (!orig->bezier.target_luma)
        orig->bezier = update->bezier;
    if (!orig->max_pq_y)
        orig->max_pq_y = update->max_pq_y;
    if (!orig->avg_pq_y)
        orig->avg_pq_y = update->avg_pq_y;
}

bool qv_hdr_metadata_contains(const qv_hdr_metadata *data, qv_hdr_metadata_type type)
{
    // A group counts as present only when all the values it needs are non-zero. For HDR10+ that is
    // the average plus at least one of the three maxima.
    bool hdr10 = data->min_luma && data->max_luma;
    bool hdr10plus = data->scene_avg &&
                     (data->scene_max[0] || data->scene_max[1] || data->scene_max[2]);
    bool cie_y = data->max_pq_y && data->avg_pq_y;

    switch (qv_enum_or_zero(type, qv_num_hdr_metadata_types)) {
    case QV_HDR_METADATA_NONE: return true;
    case QV_HDR_METADATA_HDR10: return hdr10;
    case QV_HDR_METADATA_HDR10PLUS: return hdr10plus;
    case QV_HDR_METADATA_CIE_Y: return cie_y;
    default: return hdr10 || hdr10plus || cie_y; // ANY
    }
}

// ---------------------------------------------------------------------------
// Colour spaces

bool qv_color_space_is_hdr(const qv_color_space *csp)
{
    // The comparison is strict so that a completed SDR space, whose inferred maximum is exactly
    // 203, is not reported as HDR.
    return csp->hdr.max_luma > ref_white_nits || is_hdr_transfer(transfer_of(csp->transfer));
}

bool qv_color_space_is_black_scaled(const qv_color_space *csp)
{
    return transfer_table[transfer_of(csp->transfer)].black_scaled;
}

void qv_color_space_merge(qv_color_space *orig, const qv_color_space *update)
{
    if (!orig->primaries)
        orig->primaries = update->primaries;
    if (!orig->transfer)
        orig->transfer = update->transfer;
    qv_hdr_metadata_merge(&orig->hdr, &update->hdr);
}

bool qv_color_space_equal(const qv_color_space *c1, const qv_color_space *c2)
{
    return c1->primaries == c2->primaries && c1->transfer == c2->transfer &&
           qv_hdr_metadata_equal(&c1->hdr, &c2->hdr);
}

void qv_color_space_nominal_luma_ex(const qv_nominal_luma_params *params)
{
    // Each output is optional, but with none requested there is no work to do. Outputs are left
    // untouched on this early return.
    if (!params || !params->color || (!params->out_min && !params->out_max && !params->out_avg))
        return;

    const qv_color_space *csp = params->color;
    const qv_hdr_metadata *hdr = &csp->hdr;
    const qv_color_transfer trc = transfer_of(csp->transfer);
    const transfer_info &nominal = transfer_table[trc];
    const qv_hdr_metadata_type meta = qv_enum_or_zero(params->metadata, qv_num_hdr_metadata_types);
    const qv_hdr_scaling unit = qv_enum_or_zero(params->scaling, qv_num_hdr_scalings);

    float min = 0.0f, max = 0.0f, avg = 0.0f;
    // Works in three stages: collect values from the requested metadata in the target unit, turn
    // implausible ones into 0, then replace a remaining 0 in min or max with the nominal figure
    // for the transfer.
    if (meta != QV_HDR_METADATA_NONE) {
        // For PQ the mastering minimum is ignored, and the nominal minimum of 0 cd/m2 is used
        // further down.
        if (trc != QV_COLOR_TRANSFER_PQ)
            min = qv_hdr_rescale(QV_HDR_NITS, unit, hdr->min_luma);

        bool any = meta == QV_HDR_METADATA_ANY;
        // A peak below 50 cd/m2 is considered implausible and left as missing. The comparison is
        // also false for NaN.
        if ((any || meta == QV_HDR_METADATA_HDR10) && hdr->max_luma >= 50.0f)
            max = qv_hdr_rescale(QV_HDR_NITS, unit, hdr->max_luma);

        float scene_peak = std::max({hdr->scene_max[0], hdr->scene_max[1], hdr->scene_max[2]});
        // Order sets the precedence under ANY: scene maxima replace the static HDR10 maximum, and
        // the PQ luminance values in the next block replace both.
        if ((any || meta == QV_HDR_METADATA_HDR10PLUS) && hdr->scene_avg && scene_peak) {
            // Works on a copy, so the caller's record keeps its gaps. Missing mastering
            // coordinates come from the primaries of the colour space.
            qv_raw_primaries prim = hdr->prim;
            qv_raw_primaries_merge(&prim, qv_raw_primaries_get(csp->primaries));
            const qv_matrix3x3 rgb2xyz = qv_get_rgb2xyz_matrix(&prim);
            // The second row of the RGB to XYZ matrix holds the luminance weights, which sum to 1.
            // Scene maxima of (1000, 1000, 1000) therefore give 1000 cd/m2, while (0, 1000, 0)
            // under BT.709 gives about 715.
            float y = rgb2xyz.m[1][0] * hdr->scene_max[0] + rgb2xyz.m[1][1] * hdr->scene_max[1] +
                      rgb2xyz.m[1][2] * hdr->scene_max[2];
            max = qv_hdr_rescale(QV_HDR_NITS, unit, y);
            // Scales the average by the same ratio of luminance to largest component. In the 715
            // case, a scene average of 100 becomes about 71.5.
            avg = qv_hdr_rescale(QV_HDR_NITS, unit, y / scene_peak * hdr->scene_avg);
        }

        if ((any || meta == QV_HDR_METADATA_CIE_Y) && hdr->max_pq_y && hdr->avg_pq_y) {
            max = qv_hdr_rescale(QV_HDR_PQ, unit, hdr->max_pq_y);
            avg = qv_hdr_rescale(QV_HDR_PQ, unit, hdr->avg_pq_y);
        }

        // Hostile metadata (NaN, infinities) counts as missing.
        min = finite_or_zero(min);
        max = finite_or_zero(max);
        avg = finite_or_zero(avg);
    }

    // A negative minimum can still arrive here when the unit is cd/m2, because qv_hdr_rescale
    // returns its input as it is for equal scalings.
    if (min < 0.0f)
        min = 0.0f;
    // Contradictory bounds discard each other, since nothing tells which one is wrong. A minimum
    // of 200 with a maximum of 100 falls back to the nominal pair.
    if (max && min > max)
        min = max = 0.0f;
    if (!min)
        min = nits_to(unit, nominal.min_nits);
    if (!max)
        max = nits_to(unit, nominal.max_nits);
    // The average has no nominal substitute: 0 is reported as it is and means that no average is
    // known.
    if (avg)
        avg = std::clamp(avg, min, max);

    // Results are stored only after the last read of the colour space. qv_color_space_infer
    // depends on this, as it passes pointers into the very record being read.
    if (params->out_min)
        *params->out_min = min;
    if (params->out_max)
        *params->out_max = max;
    if (params->out_avg)
        *params->out_avg = avg;
}

void qv_color_space_nominal_luma(const qv_color_space *csp, float *out_min, float *out_max)
{
    // Zero-initialising leaves out_avg null, so no average is written.
    qv_nominal_luma_params params = {};
    params.color = csp;
    params.metadata = QV_HDR_METADATA_ANY;
    params.scaling = QV_HDR_NORM;
    params.out_min = out_min;
    params.out_max = out_max;
    qv_color_space_nominal_luma_ex(&params);
}

void qv_color_space_infer(qv_color_space *space)
{
    // The folded enumerators are stored back, so afterwards the record holds values that are
    // within range.
    space->primaries = primaries_of(space->primaries);
    space->transfer = transfer_of(space->transfer);
    if (!space->primaries)
        space->primaries = QV_COLOR_PRIMARIES_BT_709;
    if (!space->transfer)
        space->transfer = QV_COLOR_TRANSFER_BT_1886;

    // The mastering minimum is kept when given; the maximum is always
    // recomputed, so that an implausible one (below 50 cd/m2) is replaced.
    // A minimum that is no luminance at all (negative, NaN, infinite) counts
    // as missing, as it does for the nominal range, and so does one that is
    // not below the maximum: a completed space always spans a range.
    qv_hdr_metadata &hdr = space->hdr;
    // Written as a negated condition so that NaN, which fails every comparison, is caught along
    // with negative values.
    if (!(hdr.min_luma >= 0.0f && std::isfinite(hdr.min_luma)))
        hdr.min_luma = 0.0f;
    qv_nominal_luma_params params = {};
    params.color = space;
    params.metadata = QV_HDR_METADATA_HDR10;
    params.scaling = QV_HDR_NITS;
    // A null output protects a minimum that was given; only a missing one is filled in.
    params.out_min = hdr.min_luma ? nullptr : &hdr.min_luma;
    params.out_max = &hdr.max_luma;
    qv_color_space_nominal_luma_ex(&params);
    // A kept minimum can exceed a maximum that was just replaced. On BT.1886 with a minimum of 300
    // and no maximum, the first call gives 203; the minimum is then cleared and the second call
    // sets it to 0.203, leaving the maximum alone.
    if (!(hdr.min_luma < hdr.max_luma)) {
        hdr.min_luma = 0.0f;
        params.out_min = &hdr.min_luma;
        params.out_max = nullptr;
        qv_color_space_nominal_luma_ex(&params);
    }

    // Unset or degenerate mastering primaries become those of the container. This runs after the
    // primaries were defaulted, so the lookup uses the final choice.
    if (!qv_primaries_valid(&hdr.prim))
        hdr.prim = *qv_raw_primaries_get(space->primaries);
}

void qv_color_space_infer_ref(qv_color_space *space, const qv_color_space *ref)
{
    // The reference is completed in a local copy, so the caller's record does not change. Without
    // a reference the copy becomes BT.709 with BT.1886, the same defaults as plain inference.
    qv_color_space r = ref ? *ref : qv_color_space_unknown;
    qv_color_space_infer(&r);

    space->primaries = primaries_of(space->primaries);
    space->transfer = transfer_of(space->transfer);
    if (!space->primaries) {
        // A wide reference gamut is not passed on to a target of unknown primaries; standard
        // gamuts are, which avoids a needless conversion between similar ones.
        space->primaries = qv_color_primaries_is_wide_gamut(r.primaries) ? QV_COLOR_PRIMARIES_BT_709
                                                                          : r.primaries;
    }

    if (!space->transfer) {
        // Common display curves are reused as they are. HDR and log curves are not assumed of an
        // untagged target and become BT.1886, while the remaining curves lead to GAMMA22.
        switch (r.transfer) {
        case QV_COLOR_TRANSFER_BT_1886:
        case QV_COLOR_TRANSFER_SRGB:
        case QV_COLOR_TRANSFER_GAMMA22: space->transfer = r.transfer; break;
        case QV_COLOR_TRANSFER_PRO_PHOTO: space->transfer = QV_COLOR_TRANSFER_SRGB; break;
        case QV_COLOR_TRANSFER_PQ:
        case QV_COLOR_TRANSFER_HLG:
        case QV_COLOR_TRANSFER_V_LOG:
        case QV_COLOR_TRANSFER_S_LOG1:
        case QV_COLOR_TRANSFER_S_LOG2: space->transfer = QV_COLOR_TRANSFER_BT_1886; break;
        default: space->transfer = QV_COLOR_TRANSFER_GAMMA22; break;
        }
    }

    // Must come last: the luminance range depends on the transfer chosen above, and plain
    // inference would otherwise have applied its own defaults.
    qv_color_space_infer(space);
}

void qv_color_space_infer_map(qv_color_space *src, qv_color_space *dst)
{
    // Saved before inference, which fills in a missing minimum and would hide whether the source
    // had one.
    const float src_min = src->hdr.min_luma;
    // The source has to be completed first because the target's missing primaries and transfer are
    // derived from it.
    qv_color_space_infer(src);
    qv_color_space_infer_ref(dst, src);
    // The source's own black level is one that inference kept (a hostile one
    // was replaced, and counts as missing).
    const bool src_has_black = src_min != 0.0f && src->hdr.min_luma == src_min;

    // A source without a black level of its own takes the display's, unless
    // its transfer defines absolute black.
    bool absolute_black = src->transfer == QV_COLOR_TRANSFER_PQ ||
                          src->transfer == QV_COLOR_TRANSFER_V_LOG ||
                          src->transfer == QV_COLOR_TRANSFER_S_LOG1 ||
                          src->transfer == QV_COLOR_TRANSFER_S_LOG2;
    // For example, a BT.1886 source without a minimum is inferred at 0.203 cd/m2; on a display
    // with 0.01 it takes 0.01, so both sides agree on black.
    if (!src_has_black && !absolute_black)
        src->hdr.min_luma = dst->hdr.min_luma;
}

// ---------------------------------------------------------------------------
// ICC profiles

uint64_t qv_icc_profile_compute_signature(qv_icc_profile *profile)
{
    // Without bytes there is nothing to read, whatever the length says.
    profile->signature = qv_hash_bytes(profile->data, profile->data ? profile->len : 0);
    return profile->signature;
}

bool qv_icc_profile_equal(const qv_icc_profile *p1, const qv_icc_profile *p2)
{
    // Lengths are compared first, so profiles of different size are unequal even if their stored
    // signatures match.
    if (p1->len != p2->len)
        return false;
    // Compares stored signatures, not the profile bytes, so qv_icc_profile_compute_signature must
    // have run on both after their data last changed. Two empty profiles are equal whatever their
    // signatures hold.
    return !p1->len || p1->signature == p2->signature;
}
