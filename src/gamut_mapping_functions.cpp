// The gamut-mapping presets other than "clip": each rewrites a slice of the
// IPT grid in place, keeping its records and cusp caches on its own stack.
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "gamut_mapping_internal.h"

namespace {

constexpr float pi = std::numbers::pi_v<float>;

inline void mat_apply(const qv_matrix3x3 &m, const float in[3], float out[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = m.m[i][0] * in[0] + m.m[i][1] * in[1] + m.m[i][2] * in[2];
}

inline size_t num_entries(const qv_gamut_map_params *p)
{
    // A non-positive size means no entries, so the callbacks leave the grid alone. The factors are
    // widened before multiplying so that the product is not computed in int.
    if (p->lut_size_I <= 0 || p->lut_size_C <= 0 || p->lut_size_h <= 0)
        return 0;
    return (size_t) p->lut_size_I * (size_t) p->lut_size_C * (size_t) p->lut_size_h;
}

// Calls fn(entry) for every grid entry of the slice.
template <typename F>
inline void for_each_entry(float *lut, const qv_gamut_map_params *p, F &&fn)
{
    // Moves on by the stride, so `fn` gets the start of each entry and must touch only its first
    // three floats.
    const size_t n = num_entries(p), stride = (size_t) p->lut_stride;
    for (size_t i = 0; i < n; i++, lut += stride)
        fn(lut);
}

// IPT -> linear LMS -> (matrix) -> back to IPT, in place.
inline void ipt_through_lms(float ipt[3], const qv_matrix3x3 &lms_to_lms)
{
    // Two buffers, since mat_apply cannot work in place. Negative light coming out of the matrix
    // becomes 0 when it is encoded again.
    float lms[3], lms2[3];
    gamut_ipt2lms(ipt, lms);
    mat_apply(lms_to_lms, lms, lms2);
    gamut_lms2ipt(lms2, ipt);
}

// Soft-clip curve with knee j and peak p: maps j to j and p to 1.
inline float soft_clip(float x, float j, float p)
{
    // The curve has slope 1 at the knee, so it continues the unchanged values below it without a
    // kink. With j = 0.7 and p = 2, 0.7 stays 0.7, 1.2 becomes about 0.92 and 2 becomes 1. Callers
    // apply it only above the knee, with p above 1 and x limited to p.
    const float a = -j * j * (p - 1.0f) / (j * j - 2.0f * j + p);
    const float b = (j * j - 2.0f * j * p + p) / fmaxf(p - 1.0f, 1e-6f);
    const float scale = (b * b + 2.0f * b * j + j * j) / (b - a);
    return scale * (x + a) / (x + b);
}

inline float max_chroma(const gamut_record &rec, float I, float h)
{
    return gamut_max_chroma(I, h, 0.0f, &rec);
}

// ---------------------------------------------------------------------------

void map_relative(float *lut, const qv_gamut_map_params *params)
{
    gamut_record out;
    gamut_cusp out_cusp;
    // Only the target gamut matters for clipping, so no source record is prepared.
    gamut_prepare(params, &out, &out_cusp, nullptr, nullptr);
    // The grid is ordered by hue, so successive clips mostly find their cusp in the record's
    // cache.
    for_each_entry(lut, params, [&](float *e) { gamut_boundary_clip(e, 1.8f, &out); });
}

void map_desaturate(float *lut, const qv_gamut_map_params *params)
{
    gamut_record out;
    gamut_cusp out_cusp;
    gamut_prepare(params, &out, &out_cusp, nullptr, nullptr);
    // Strength 0 selects the branch that reduces chroma at constant intensity and hue, which needs
    // no cusp.
    for_each_entry(lut, params, [&](float *e) { gamut_boundary_clip(e, 0.0f, &out); });
}

void map_absolute(float *lut, const qv_gamut_map_params *params)
{
    gamut_record out;
    gamut_cusp out_cusp;
    gamut_prepare(params, &out, &out_cusp, nullptr, nullptr);

    // LMS -> target RGB -> adapted to the source white -> LMS, as one matrix.
    qv_matrix3x3 m = qv_get_adaptation_matrix(params->output_gamut.white,
                                              params->input_gamut.white);
    // mul adds lms2rgb on the input side and rmul adds rgb2lms on the output side; swapping the
    // two calls' roles would apply the steps in the wrong order.
    qv_matrix3x3_mul(&m, &out.lms2rgb);
    qv_matrix3x3_rmul(&out.rgb2lms, &m);

    for_each_entry(lut, params, [&](float *e) {
        // The adaptation comes first because it can move a colour out of the target gamut; the
        // clip then works on the adapted colour.
        ipt_through_lms(e, m);
        gamut_boundary_clip(e, 1.8f, &out);
    });
}

void map_darken(float *lut, const qv_gamut_map_params *params)
{
    gamut_record out, in;
    gamut_cusp out_cusp, in_cusp;
    gamut_prepare(params, &out, &out_cusp, &in, &in_cusp);

    // The largest factor that brings every source primary and secondary
    // within the target's RGB range.
    static const float colors[6][3] = {
        { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 0, 1, 1 }, { 1, 0, 1 }, { 1, 1, 0 },
    };
    // Starting at 1 means that the mapping can darken but not brighten.
    float f = 1.0f;
    for (const auto &rgb : colors) {
        float lms[3], ipt[3], rgb2[3];
        mat_apply(in.rgb2lms, rgb, lms);
        // The round trip through IPT puts these colours under the same PQ limits that the grid's
        // colours meet.
        gamut_lms2ipt(lms, ipt);
        gamut_ipt2lms(ipt, lms);
        mat_apply(out.lms2rgb, lms, rgb2);
        // The largest channel decides: a source colour that needs 1.25 in target RGB lowers the
        // factor to 0.8.
        f = fminf(f, 1.0f / fmaxf(fmaxf(rgb2[0], rgb2[1]), rgb2[2]));
    }

    qv_matrix3x3 m = out.lms2rgb;
    // The scale acts in linear light on all channels alike. As rgb2lms and lms2rgb cancel out, the
    // finished matrix amounts to multiplying linear LMS by `f`.
    qv_matrix3x3_scale(&m, f);
    qv_matrix3x3_rmul(&out.rgb2lms, &m);

    for_each_entry(lut, params, [&](float *e) {
        ipt_through_lms(e, m);
        gamut_boundary_clip(e, 1.8f, &out);
    });
}

void map_highlight(float *lut, const qv_gamut_map_params *params)
{
    gamut_record out;
    gamut_cusp out_cusp;
    gamut_prepare(params, &out, &out_cusp, nullptr, nullptr);
    for_each_entry(lut, params, [&](float *e) {
        // Colours inside the target stay as they are. Others get brighter, and the negative factor
        // turns them to the opposite hue with 20% more chroma: (0.1, 0.05) becomes (-0.12, -0.06).
        // The result is not clipped afterwards.
        if (!ipt_in_gamut(e, &out)) {
            e[0] += 0.1f;
            e[1] *= -1.2f;
            e[2] *= -1.2f;
        }
    });
}

void map_linear(float *lut, const qv_gamut_map_params *params)
{
    gamut_record out, in;
    gamut_cusp out_cusp, in_cusp;
    gamut_prepare(params, &out, &out_cusp, &in, &in_cusp);

    // One chroma scale for all hues: the smallest ratio of the cusps.
    float a = 1.0f;
    // Samples 63 hues. The step of 0.1 is far above the cusp cache's tolerance of 0.001, so every
    // sample runs its own searches.
    for (float h = -pi; h < pi; h += 0.1f) {
        float ratio = gamut_find_cusp(h, &out).C / gamut_find_cusp(h, &in).C;
        // Starting from 1, the scale can only reduce chroma. If the worst hue has a ratio of 0.8,
        // colours of every hue lose 20%, even where the target has room.
        a = fminf(a, ratio);
    }

    for_each_entry(lut, params, [&](float *e) {
        const float C = sqrtf(e[1] * e[1] + e[2] * e[2]);
        const float h = atan2f(e[2], e[1]);
        e[1] = a * C * cosf(h);
        e[2] = a * C * sinf(h);
    });
}

void map_saturation(float *lut, const qv_gamut_map_params *params)
{
    gamut_record out, in;
    gamut_cusp out_cusp, in_cusp;
    gamut_prepare(params, &out, &out_cusp, &in, &in_cusp);

    // Source RGB values taken as target RGB values.
    qv_matrix3x3 m = in.lms2rgb;
    // Gives out.rgb2lms * in.lms2rgb, so pure source red lands on pure target red. No clip
    // follows, because source RGB within the luma range stays within the same range as target RGB.
    qv_matrix3x3_rmul(&out.rgb2lms, &m);
    for_each_entry(lut, params, [&](float *e) { ipt_through_lms(e, m); });
}

// ---------------------------------------------------------------------------
// Perceptual soft clip

struct hue_knot {
    // Both in radians; `shift` is what must be added to the source hue to reach the target hue.
    float hue, shift;
};

constexpr int num_hue_colors = 12;
// The two extra knots repeat the last and first colour one turn away, so that the curve covers the
// seam at -pi and pi.
constexpr int num_knots = num_hue_colors + 2;

// Hue rotation from source to target as a periodic natural cubic spline
// through the hues of the primaries and secondaries.
struct hue_shift_spline {
    // When false, the other members may be unset, and map_perceptual keeps all hues.
    bool valid;
    hue_knot hueshift[num_knots];
    float m[num_knots]; // second derivatives
};

int compare_knots(const void *pa, const void *pb)
{
    float a = static_cast<const hue_knot *>(pa)->hue;
    float b = static_cast<const hue_knot *>(pb)->hue;
    // Yields -1, 0 or 1. Returning the difference as an int would turn 0.3 into 0 and break the
    // sorting.
    return (a > b) - (a < b);
}

float hue_of(const float rgb[3], const gamut_record &rec)
{
    float lms[3], ipt[3];
    mat_apply(rec.rgb2lms, rgb, lms);
    gamut_lms2ipt(lms, ipt);
    return atan2f(ipt[2], ipt[1]);
}

void hue_shift_build(hue_shift_spline *sp, const gamut_record &out, const gamut_record &in)
{
    // Cleared first, so that the early return below leaves the spline marked as unusable.
    sp->valid = false;
    // The target's linear luma limits are used for both gamuts, so the hues differ only through
    // the primaries.
    const float lo = gamut_pq_eotf(out.min_luma), hi = gamut_pq_eotf(out.max_luma);
    const float mid = (lo + hi) / 2;
    const float colors[num_hue_colors][3] = {
        { hi, lo, lo }, { lo, hi, lo }, { lo, lo, hi },
        { lo, hi, hi }, { hi, lo, hi }, { hi, hi, lo },
        { lo, hi, mid }, { hi, lo, mid }, { hi, mid, lo },
        { lo, mid, hi }, { mid, lo, hi }, { mid, hi, lo },
    };

    hue_knot *k = sp->hueshift;
    for (int i = 0; i < num_hue_colors; i++) {
        float hue_in = hue_of(colors[i], in), hue_out = hue_of(colors[i], out);
        float shift = hue_out - hue_in;
        // Takes the shorter way round: from 3.0 to -3.1 the plain difference is -6.1, which
        // becomes about 0.18.
        if (shift > pi)
            shift -= 2 * pi;
        else if (shift < -pi)
            shift += 2 * pi;
        // A colour that would turn this far has lost its identity anyway.
        if (!(fabsf(shift) <= 1.0f))
            return;
        // Slot 0 stays free for the copy that is wrapped round from the end.
        k[i + 1] = hue_knot{ hue_in, shift };
    }

    // The intervals below need increasing hues, and the order of the source hues depends on the
    // primaries. It has to happen before the end knots are copied.
    qsort(&k[1], num_hue_colors, sizeof(hue_knot), compare_knots);
    // With sorted hues from -2.9 to 3.0 the outer knots land at about -3.28 and 3.38, so any angle
    // returned by atan2f falls between two knots.
    k[0] = hue_knot{ k[num_hue_colors].hue - 2 * pi, k[num_hue_colors].shift };
    k[num_knots - 1] = hue_knot{ k[1].hue + 2 * pi, k[1].shift };

    // Natural spline: m = 0 at both ends; the tridiagonal system of the
    // inner knots by Gaussian elimination.
    float h[num_knots - 1], slope[num_knots - 1];
    // The gaps are divisors here and in the evaluation, so no two knots may share a hue.
    for (int i = 0; i < num_knots - 1; i++) {
        h[i] = k[i + 1].hue - k[i].hue;
        slope[i] = (k[i + 1].shift - k[i].shift) / h[i];
    }
    float diag[num_knots], rhs[num_knots];
    for (int i = 1; i < num_knots - 1; i++) {
        diag[i] = 2 * (h[i - 1] + h[i]);
        rhs[i] = 6 * (slope[i] - slope[i - 1]);
    }
    // Forward elimination removes the entry left of the diagonal. It must run upwards, since each
    // row uses the already reduced row before it.
    for (int i = 2; i < num_knots - 1; i++) {
        float f = h[i - 1] / diag[i - 1];
        diag[i] -= f * h[i - 1];
        rhs[i] -= f * rhs[i - 1];
    }
    // Both ends are set before the back substitution, because its first step reads the last value.
    sp->m[0] = sp->m[num_knots - 1] = 0.0f;
    for (int i = num_knots - 2; i >= 1; i--)
        sp->m[i] = (rhs[i] - h[i] * sp->m[i + 1]) / diag[i];
    sp->valid = true;
}

struct ich_value {
    float I, C, h;
};

float hue_shift_eval(const hue_shift_spline &sp, const ich_value &ich)
{
    const hue_knot *hueshift = sp.hueshift;
    int i = 0;
    while (i < num_knots - 1 && !(ich.h < hueshift[i + 1].hue))
        i++;
    if (i == num_knots - 1)
        return 0.0f; // at or beyond the last knot (or not a number)
    // Holds for angles from atan2f: the first knot is the largest hue minus a full turn, hence not
    // above -pi.
    assert(hueshift[i].hue <= ich.h);

    // Cubic in the distance from the left knot. At t = 0 it gives the left shift and at t = d the
    // right one, and the second derivative runs linearly from m0 to m1.
    const float t = ich.h - hueshift[i].hue;
    const float d = hueshift[i + 1].hue - hueshift[i].hue;
    const float slope = (hueshift[i + 1].shift - hueshift[i].shift) / d;
    const float m0 = sp.m[i], m1 = sp.m[i + 1];
    return hueshift[i].shift + t * (slope - d * (2 * m0 + m1) / 6) +
           t * t * m0 / 2 + t * t * t * (m1 - m0) / (6 * d);
}

void map_perceptual(float *lut, const qv_gamut_map_params *params)
{
    // Pair B serves the cusp searches at shifted hues, so that pair A's
    // caches keep the hue of the row.
    gamut_record out_a, in_a, out_b, in_b;
    // One cusp for each record, as a cache shared by two gamuts would return the wrong gamut's
    // cusp.
    gamut_cusp cusps[4];
    gamut_prepare(params, &out_a, &cusps[0], &in_a, &cusps[1]);
    gamut_prepare(params, &out_b, &cusps[2], &in_b, &cusps[3]);

    hue_shift_spline spline;
    hue_shift_build(&spline, out_a, in_a);

    // Remembers the last shift, so that a row of equal hue evaluates the spline once. The hue is
    // recomputed from each entry and can differ by rounding, hence the comparison with a
    // tolerance.
    bool have_last = false;
    float last_h = 0.0f, last_shift = 0.0f;

    for_each_entry(lut, params, [&](float *e) {
        ich_value ich = { e[0], sqrtf(e[1] * e[1] + e[2] * e[2]), atan2f(e[2], e[1]) };
        // Black loses its chroma but keeps its intensity, unlike in gamut_boundary_clip, which
        // also raises it to min_luma.
        if (ich.I <= out_a.min_luma) {
            e[1] = e[2] = 0.0f;
            return;
        }
        // Near-neutral colours pass unchanged; at such small chroma the hue angle carries little
        // meaning.
        if (ich.C <= 0.01f)
            return;

        float shift = 0.0f;
        if (spline.valid) {
            if (have_last && fabsf(ich.h - last_h) < 1e-6f) {
                shift = last_shift;
            } else {
                shift = hue_shift_eval(spline, ich);
                have_last = true;
                last_h = ich.h;
                last_shift = shift;
            }
        }

        // Turn the hue, fully only for colours near the source boundary.
        float h = ich.h, r = 1.0f;
        // Smaller turns are ignored, which saves three chroma searches for the entry.
        const bool shifted = fabsf(shift) >= 0.001f;
        if (shifted) {
            const float c1 = max_chroma(in_a, ich.I, ich.h);
            const float c2 = max_chroma(out_a, ich.I, ich.h);
            // A smooth step from 0 at 70% of the target's chroma to 1 at the source boundary. With
            // c1 = 0.3 and c2 = 0.2, a chroma of 0.22 gives d = 0.5 and thus half the shift.
            const float d = fminf(fmaxf((ich.C - 0.7f * c2) / (c1 - 0.7f * c2), 0.0f), 1.0f);
            h = ich.h + shift * d * d * (3.0f - 2.0f * d);
            const float c3 = max_chroma(in_b, ich.I, h);
            // At the turned hue the source may reach further than at the original one; `r`
            // enlarges the clip's peak accordingly and does not shrink it.
            r = fmaxf(c3 / c1, 1.0f);
        }

        // Chroma soft clip relative to the cusps.
        const gamut_record &cusp_out = shifted ? out_b : out_a;
        const gamut_record &cusp_in = shifted ? in_b : in_a;
        const float cc_in = gamut_find_cusp(h, &cusp_in).C;
        const float cc_out = gamut_find_cusp(h, &cusp_out).C;
        // The source's reach in units of the target cusp. With r = 1, cc_in = 0.3 and cc_out =
        // 0.2, k is 1.5: chroma up to 0.14 is kept and 0.3 becomes 0.2. At k of 1 or less there is
        // nothing to compress.
        const float k = r * cc_in / cc_out;
        float C = ich.C;
        if (k > 1.0f) {
            const float x = fminf(k, C / cc_out);
            if (x > 0.7f)
                C = soft_clip(x, 0.7f, k) * cc_out;
        }

        // Channel soft clip against the target's RGB range.
        const float cos_h = cosf(h), sin_h = sinf(h);
        // A reference colour with the target cusp's chroma at this intensity and hue. Its RGB
        // channels show how far each one can overshoot, which sets the peak of that channel's
        // curve.
        const float ipt_c[3] = { ich.I, cc_out * cos_h, cc_out * sin_h };
        const float ipt_n[3] = { ich.I, C * cos_h, C * sin_h };
        float lms_c[3], lms_n[3], rgb[3];
        gamut_ipt2lms(ipt_c, lms_c);
        gamut_ipt2lms(ipt_n, lms_n);
        for (int ch = 0; ch < 3; ch++) {
            const float *row = out_a.lms2rgb.m[ch];
            // Relative to max_rgb, so a peak above 1 means that the reference colour exceeds the
            // target's range in this channel and the curve is needed.
            const float peak =
                (row[0] * lms_c[0] + row[1] * lms_c[1] + row[2] * lms_c[2]) / out_a.max_rgb;
            float v = row[0] * lms_n[0] + row[1] * lms_n[1] + row[2] * lms_n[2];
            if (peak > 1.0f) {
                const float x = fminf(peak, v / out_a.max_rgb);
                if (x > 0.7f)
                    v = soft_clip(x, 0.7f, peak) * out_a.max_rgb;
            }
            // The lower bound is a plain clamp; only the upper end is compressed softly.
            rgb[ch] = fmaxf(v, out_a.min_rgb);
        }

        float lms[3];
        // The channels are clipped separately, so intensity and hue may move a little as well, and
        // all three values of the entry are replaced.
        mat_apply(out_a.rgb2lms, rgb, lms);
        gamut_lms2ipt(lms, e);
    });
}

} // namespace

// The name is the key for qv_find_gamut_map_function. With `bidirectional` false,
// qv_gamut_map_params_noop lets the mapping be skipped when the target covers the source and the
// white points match.
const qv_gamut_map_function qv_gamut_map_perceptual = {
    .name = "perceptual",
    .description = "Perceptual soft-clip",
    .map = map_perceptual,
    .bidirectional = false,
};

const qv_gamut_map_function qv_gamut_map_relative = {
    .name = "relative",
    .description = "Colorimetric clip",
    .map = map_relative,
    .bidirectional = false,
};

// Bidirectional, because source RGB is also stretched to fill a larger target; the mapping is only
// redundant for identical primaries.
const qv_gamut_map_function qv_gamut_map_saturation = {
    .name = "saturation",
    .description = "Saturation mapping",
    .map = map_saturation,
    .bidirectional = true,
};

const qv_gamut_map_function qv_gamut_map_absolute = {
    .name = "absolute",
    .description = "Absolute colorimetric clip",
    .map = map_absolute,
    .bidirectional = false,
};

const qv_gamut_map_function qv_gamut_map_desaturate = {
    .name = "desaturate",
    .description = "Desaturating clip",
    .map = map_desaturate,
    .bidirectional = false,
};

const qv_gamut_map_function qv_gamut_map_darken = {
    .name = "darken",
    .description = "Darken and clip",
    .map = map_darken,
    .bidirectional = false,
};

const qv_gamut_map_function qv_gamut_map_highlight = {
    .name = "highlight",
    .description = "Highlight out-of-gamut pixels",
    .map = map_highlight,
    .bidirectional = false,
};

const qv_gamut_map_function qv_gamut_map_linear = {
    .name = "linear",
    .description = "Linear desaturate",
    .map = map_linear,
    .bidirectional = false,
};
