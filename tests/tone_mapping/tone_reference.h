// Independent double-precision transcriptions for checking tone curves: the
// SMPTE ST 2084 (PQ) transfer from its published constants, unit conversion
// of luminances, and the knee-point rule.
#pragma once

#include <algorithm>
#include <cmath>

#include <vorerovez/tone_mapping.h>

namespace tone_ref {

constexpr double pq_m1 = 2610.0 / 16384.0;
constexpr double pq_m2 = 2523.0 / 4096.0 * 128.0;
constexpr double pq_c1 = 3424.0 / 4096.0;
constexpr double pq_c2 = 2413.0 / 4096.0 * 32.0;
constexpr double pq_c3 = 2392.0 / 4096.0 * 32.0;

// cd/m^2 -> PQ signal.
inline double pq_from_nits(double nits)
{
    const double c = std::pow(std::max(nits, 0.0) / 10000.0, pq_m1);
    return std::pow((pq_c1 + pq_c2 * c) / (1.0 + pq_c3 * c), pq_m2);
}

// PQ signal -> cd/m^2.
inline double nits_from_pq(double pq)
{
    const double c = std::pow(std::max(pq, 0.0), 1.0 / pq_m2);
    return 10000.0 * std::pow(std::max(c - pq_c1, 0.0) / (pq_c2 - pq_c3 * c), 1.0 / pq_m1);
}

// A luminance in cd/m^2 expressed in `unit`, and back (203 cd/m^2 = 1.0 NORM).
inline double from_nits(qv_hdr_scaling unit, double nits)
{
    switch (unit) {
    case QV_HDR_NORM: return nits / 203.0;
    case QV_HDR_SQRT: return std::sqrt(nits / 203.0);
    case QV_HDR_PQ: return pq_from_nits(nits);
    default: return nits;
    }
}

inline double to_nits(qv_hdr_scaling unit, double v)
{
    switch (unit) {
    case QV_HDR_NORM: return v * 203.0;
    case QV_HDR_SQRT: return v * v * 203.0;
    case QV_HDR_PQ: return nits_from_pq(v);
    default: return v;
    }
}

// The knee rule, in PQ, from luminances in cd/m^2: the source and target knee
// in cd/m^2. An average of 0 is unknown.
struct knee {
    double src, dst;
};

inline knee knee_point(double in_min, double in_max, double in_avg, double out_min,
                       double out_max, double k)
{
    const double i0 = pq_from_nits(in_min), i1 = pq_from_nits(in_max);
    const double o0 = pq_from_nits(out_min), o1 = pq_from_nits(out_max);
    double t = 0.4;
    if (in_avg != 0.0)
        t = std::clamp((pq_from_nits(in_avg) - i0) / (i1 - i0), 0.1, 0.8);
    const double src = i0 + (i1 - i0) * t;
    double dst = (o0 + (o1 - o0) * t) * k + src * (1.0 - k);
    dst = std::min(std::max(dst, 0.9 * o0 + 0.1 * o1), 0.2 * o0 + 0.8 * o1);
    return { nits_from_pq(src), nits_from_pq(dst) };
}

} // namespace tone_ref
