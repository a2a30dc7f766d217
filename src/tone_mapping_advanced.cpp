// The tone curves built on published standards (ST 2094-40, ST 2094-10,
// BT.2390, BT.2446 method A) and the single-pivot polynomial spline.
#include <algorithm>
#include <cassert>
#include <cmath>

#include "tone_mapping_internal.h"

namespace {

// v limited to [0, 1]; NaN gives 0.
float clamp01(float v)
{
    return v > 1.0f ? 1.0f : (v >= 0.0f ? v : 0.0f);
}

// ---------------------------------------------------------------------------
// ST 2094-40 Annex B: a Bezier curve of order N above a knee (Kx, Ky) and a
// straight line below it, over the BT.1886-normalised range.

constexpr int max_bezier_order = 16;

// Binomial coefficients C(n, i) for n up to the largest order.
struct binomial_table {
    float c[max_bezier_order + 1][max_bezier_order + 1] = {};
    constexpr binomial_table()
    {
        for (int n = 0; n <= max_bezier_order; n++) {
            c[n][0] = c[n][n] = 1.0f;
            for (int i = 1; i < n; i++)
                c[n][i] = c[n - 1][i - 1] + c[n - 1][i];
        }
    }
};

constexpr binomial_table binomial;

// The second control point that a knee at (Kx, Ky) calls for.
float bezier_p1(float Kx, float Ky, int N)
{
    if (Kx <= 0.0f || Ky >= 1.0f)
        return 1.0f / N;
    return std::min(1.0f, ((1.0f - Kx) * (Ky / Kx) / (1.0f - Ky)) / N);
}

void map_st2094_40(float *lut, const qv_tone_map_params *params)
{
    const float in_min = params->input_min, in_max = params->input_max;
    const float out_min = params->output_min, out_max = params->output_max;
    const qv_hdr_bezier &bz = params->hdr.bezier;
    // The metadata holds at most 15 anchors, whatever its count says.
    const int num_anchors = std::min<int>(bz.num_anchors, 15);

    float P[max_bezier_order + 1];
    float Kx, Ky;
    int N;

    if (num_anchors > 0) {
        Kx = clamp01(bz.knee_x);
        Ky = clamp01(bz.knee_y);
        float T = bz.target_luma;
        T = T > in_max ? in_max : (T >= in_min ? T : in_min);
        const float D = out_max;

        N = num_anchors + 1;
        P[0] = 0.0f;
        for (int i = 1; i < N; i++)
            P[i] = bz.anchors[i - 1];
        P[N] = 1.0f;

        if (T > D) {
            // Made for a brighter display: lower the knee and raise the
            // anchors towards 1 by the ratio of the peaks.
            const float r = std::max(D / T, 0.0f);
            Kx *= r;
            const float w = Kx * N / (1.0f - Kx);
            const float m = w / (w + 1.0f);
            const float l = in_max * Kx / D;
            const float lift = std::isnan(l) ? m : std::min(l, m);
            for (int i = 2; i <= N; i++)
                P[i] = P[i] * r + (1.0f - r);
            Ky = Ky * r * r + lift * (1.0f - r);
            P[1] = r * P[1] + (1.0f - r) * bezier_p1(Kx, Ky, N);
        } else if (T < D) {
            // Made for a dimmer display: blend the anchors towards a
            // straight line. The presets keep D <= in_max, so T < in_max; a
            // host's function object with this map and an inverse of its own
            // may pass a D a hair above in_max, where the blend is complete
            // instead of undefined.
            const float blend = 1.0f - (D - T) / (in_max - T);
            const float r = blend > 0.0f ? std::pow(blend, 1.4f) : 0.0f;
            for (int i = 2; i < N; i++)
                P[i] = P[i] * r + (float(i) / N) * (1.0f - r);
            Ky = Ky * (T / D) * r + (D * Kx / in_max) * (1.0f - r);
            P[1] = r * P[1] + (1.0f - r) * bezier_p1(Kx, Ky, N);
        }
    } else {
        float kx, ky;
        tone_knee_point(&kx, &ky, params, params->param);
        // The knee went through PQ and back; keep rounding from pushing it
        // out of the unit square on narrow ranges.
        Kx = clamp01(kx / in_max);
        Ky = clamp01(ky / out_max);
        const float s = (Ky / Kx) * (1.0f - Kx) / (1.0f - Ky);
        N = s > max_bezier_order ? max_bezier_order : (s >= 2.0f ? int(std::ceil(s)) : 2);
        P[0] = 0.0f;
        for (int i = 2; i <= N; i++)
            P[i] = 1.0f;
        P[1] = Kx <= 0.0f || Ky >= 1.0f ? 1.0f / N : std::min(s / N, 1.0f);
    }

    // The adjustments above keep the knee in the unit square in exact
    // arithmetic; rounding may step a hair outside it.
    Kx = clamp01(Kx);
    Ky = clamp01(Ky);
    assert(Kx >= 0 && Kx <= 1);
    assert(Ky >= 0 && Ky <= 1);

    const float *C = binomial.c[N];
    for (size_t i = 0; i < params->lut_size; i++) {
        const float v = tone_bt1886_norm(lut[i], in_min, in_max);
        float y;
        if (Kx == 0.0f || v > Kx) {
            const float t = (v - Kx) / (1.0f - Kx);
            float sum = 0.0f;
            for (int k = 0; k <= N; k++)
                sum += C[k] * std::pow(t, float(k)) * std::pow(1.0f - t, float(N - k)) * P[k];
            y = Ky + (1.0f - Ky) * sum;
        } else {
            y = v * Ky / Kx;
        }
        lut[i] = tone_bt1886_expand(y, out_min, out_max);
    }
}

// ---------------------------------------------------------------------------
// ST 2094-10 Annex B.2: y = (c1 + c2 x) / (1 + c3 x) through the black
// points, the knee and the peaks.

void map_st2094_10(float *lut, const qv_tone_map_params *params)
{
    const float x0 = params->input_min, y0 = params->output_min;
    const float x2 = params->input_max, y2 = params->output_max;
    float x1, y1;
    tone_knee_point(&x1, &y1, params, params->param);

    const float m[3][3] = {
        {(y1 - y2) * x1 * x2, (y2 - y0) * x0 * x2, (y0 - y1) * x0 * x1},
        {x2 * y2 - x1 * y1, x0 * y0 - x2 * y2, x1 * y1 - x0 * y0},
        {x2 - x1, x0 - x2, x1 - x0},
    };
    const float det = x0 * y0 * (x1 - x2) + x2 * y2 * (x0 - x1) + x1 * y1 * (x2 - x0);
    float c[3];
    for (int k = 0; k < 3; k++)
        c[k] = (m[k][0] * y0 + m[k][1] * y1 + m[k][2] * y2) / det;

    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) {
        // The three points lie on y = a + b / x (or the knee collapsed onto
        // an end point), which this form reaches only in the limit: join
        // the points with straight lines instead.
        for (size_t i = 0; i < params->lut_size; i++) {
            const float x = lut[i];
            if (x <= x1)
                lut[i] = x1 > x0 ? y0 + (x - x0) * (y1 - y0) / (x1 - x0) : y1;
            else
                lut[i] = x2 > x1 ? y1 + (x - x1) * (y2 - y1) / (x2 - x1) : y2;
        }
        return;
    }

    for (size_t i = 0; i < params->lut_size; i++)
        lut[i] = (c[1] * lut[i] + c[0]) / (c[2] * lut[i] + 1.0f);
}

// ---------------------------------------------------------------------------
// BT.2390 EETF: a Hermite-spline knee towards the target peak and a lift
// towards the target black, over the PQ range of the source.

void map_bt2390(float *lut, const qv_tone_map_params *params)
{
    const float in_min = params->input_min, in_max = params->input_max;
    const float span = in_max - in_min;
    const float min_lum = (params->output_min - in_min) / span;
    const float max_lum = (params->output_max - in_min) / span;
    const float p = params->param;

    const float e = min_lum > 0.0f ? std::min(1.0f / min_lum, 4.0f) : 4.0f;
    const float ks = (1.0f + p) * max_lum - p;
    const float norm =
        max_lum < 1.0f ? 1.0f / ((min_lum / max_lum) * std::pow(1.0f - max_lum, e) + 1.0f) : 1.0f;

    for (size_t i = 0; i < params->lut_size; i++) {
        const float e1 = (lut[i] - in_min) / span;
        float e2 = e1;
        if (ks < 1.0f && e1 >= ks) {
            const float t = (e1 - ks) / (1.0f - ks);
            const float t2 = t * t, t3 = t2 * t;
            e2 = (2.0f * t3 - 3.0f * t2 + 1.0f) * ks + (t3 - 2.0f * t2 + t) * (1.0f - ks) +
                 (-2.0f * t3 + 3.0f * t2) * max_lum;
        }
        float e3 = e2;
        if (e2 < 1.0f)
            e3 = (std::pow(1.0f - e2, e) * min_lum + e2 - min_lum) * norm + min_lum;
        lut[i] = e3 * span + in_min;
    }
}

// ---------------------------------------------------------------------------
// BT.2446 method A and its inverse.

void map_bt2446a(float *lut, const qv_tone_map_params *params)
{
    const float in_min = params->input_min, in_max = params->input_max;
    const float out_min = params->output_min, out_max = params->output_max;
    const float g = 1.0f / 2.4f;
    const float rho_hdr = 1.0f + 32.0f * std::pow(in_max / 10000.0f, g);
    const float rho_sdr = 1.0f + 32.0f * std::pow(out_max / 10000.0f, g);
    const float log_hdr = std::log(rho_hdr);

    for (size_t i = 0; i < params->lut_size; i++) {
        const float y = std::pow(std::max((lut[i] - in_min) / (in_max - in_min), 0.0f), g);
        const float yp = std::log(1.0f + (rho_hdr - 1.0f) * y) / log_hdr;
        float yc;
        if (yp <= 0.7399f)
            yc = 1.077f * yp;
        else if (yp < 0.9909f)
            yc = -1.151f * yp * yp + 2.7811f * yp - 0.6302f;
        else
            yc = 0.5f * yp + 0.5f;
        const float ysdr = (std::pow(rho_sdr, yc) - 1.0f) / (rho_sdr - 1.0f);
        lut[i] = tone_bt1886_expand(ysdr, out_min, out_max);
    }
}

void map_bt2446a_inverse(float *lut, const qv_tone_map_params *params)
{
    const float in_min = params->input_min, in_max = params->input_max;
    const float out_min = params->output_min, out_max = params->output_max;

    for (size_t i = 0; i < params->lut_size; i++) {
        const float y = 255.0f * tone_bt1886_ratio(lut[i], in_min, in_max);
        const float e = y > 70.0f ? 2.8305e-6f * y * y - 7.4622e-4f * y + 1.2528f
                                  : 1.8712e-5f * y * y - 0.0027334f * y + 1.3141f;
        const float gain = std::pow(std::pow(y, e) / 1000.0f, 2.4f);
        lut[i] = (out_max - out_min) * gain + out_min;
    }
}

// ---------------------------------------------------------------------------
// Single-pivot polynomial spline, in PQ, for compression and expansion: a
// quadratic below the knee, a cubic above it, both with slope s at the knee.

void map_spline(float *lut, const qv_tone_map_params *params)
{
    const float in_min = params->input_min, in_max = params->input_max;
    const float out_min = params->output_min, out_max = params->output_max;
    const float p = params->param;

    float kx, ky;
    tone_knee_point(&kx, &ky, params, 0.7f);

    const float e = std::clamp(1.5f * (in_max / out_max - 1.0f), 0.2f, 1.2f);
    const float s = std::pow((ky - out_min) / (kx - in_min), e * (1.0f - p));

    const float lo = in_min - kx;
    const float a_lo = ((out_min - ky) - s * lo) / (lo * lo);

    const float D = in_max - kx;
    const float q = s * D - (out_max - ky);
    const float a = q / (2.0f * D * D * D);
    const float b = -3.0f * q / (2.0f * D * D);

    for (size_t i = 0; i < params->lut_size; i++) {
        const float t = lut[i] - kx;
        lut[i] = t <= 0.0f ? (a_lo * t + s) * t + ky : ((a * t + b) * t + s) * t + ky;
    }
}

} // namespace

const qv_tone_map_function qv_tone_map_st2094_40 = {
    .name = "st2094-40",
    .description = "SMPTE ST 2094-40 Annex B",
    .param_desc = "Knee point target",
    .param_min = 0.0f,
    .param_def = 0.70f,
    .param_max = 1.0f,
    .scaling = QV_HDR_NITS,
    .map = map_st2094_40,
};

const qv_tone_map_function qv_tone_map_st2094_10 = {
    .name = "st2094-10",
    .description = "SMPTE ST 2094-10 Annex B.2",
    .param_desc = "Knee point target",
    .param_min = 0.0f,
    .param_def = 0.50f,
    .param_max = 1.0f,
    .scaling = QV_HDR_NITS,
    .map = map_st2094_10,
};

const qv_tone_map_function qv_tone_map_bt2390 = {
    .name = "bt2390",
    .description = "ITU-R BT.2390 EETF",
    .param_desc = "Knee offset",
    .param_min = 0.50f,
    .param_def = 1.0f,
    .param_max = 2.0f,
    .scaling = QV_HDR_PQ,
    .map = map_bt2390,
};

const qv_tone_map_function qv_tone_map_bt2446a = {
    .name = "bt2446a",
    .description = "ITU-R BT.2446 Method A",
    .scaling = QV_HDR_NITS,
    .map = map_bt2446a,
    .map_inverse = map_bt2446a_inverse,
};

const qv_tone_map_function qv_tone_map_spline = {
    .name = "spline",
    .description = "Single-pivot polynomial spline",
    .param_desc = "Contrast",
    .param_min = 0.0f,
    .param_def = 0.5f,
    .param_max = 1.5f,
    .scaling = QV_HDR_PQ,
    .map = map_spline,
    .map_inverse = map_spline,
};
