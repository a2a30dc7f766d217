// Independent double-precision transcription of the conversions between
// linear RGB of D65 gamuts and PQ-encoded IPT, for checking mapped colours.
#pragma once

#include <array>
#include <cmath>

#include <vorerovez/colorspace.h>

namespace gamut_ref {

using vec3 = std::array<double, 3>;
using mat3 = std::array<vec3, 3>;

inline vec3 mul(const mat3 &m, const vec3 &v)
{
    // The result is built in a new array, so assigning it back to v in the caller is fine.
    vec3 r{};
    for (int i = 0; i < 3; i++)
        r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return r;
}

inline mat3 mul(const mat3 &a, const mat3 &b)
{
    // The braces zero every element, which the += below relies on; a plain std::array of doubles
    // would start out indeterminate.
    mat3 r{};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                r[i][j] += a[i][k] * b[k][j];
    return r;
}

inline mat3 inverse(const mat3 &m)
{
    // The matrix must be invertible, as every element is divided by this determinant.
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    mat3 r{};
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            // Cyclic indices give each cofactor its sign without a separate factor, and taking
            // rows from j and columns from i transposes. For i = 0, j = 1 the result is (m21 * m02
            // - m22 * m01) / det.
            const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
            r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
        }
    }
    return r;
}

inline vec3 xyz_of(double x, double y)
{
    // Scaled to Y = 1, so y must not be 0. D65 at (0.3127, 0.3290) gives about (0.9505, 1,
    // 1.0891).
    return { x / y, 1.0, (1.0 - x - y) / y };
}

// Linear RGB -> XYZ, RGB (1, 1, 1) mapping to the white with Y = 1.
inline mat3 rgb2xyz(const qv_raw_primaries &p)
{
    const vec3 r = xyz_of(p.red.x, p.red.y), g = xyz_of(p.green.x, p.green.y),
               b = xyz_of(p.blue.x, p.blue.y);
    const mat3 prim = { { { r[0], g[0], b[0] }, { r[1], g[1], b[1] }, { r[2], g[2], b[2] } } };
    // Solves prim * s = white: the scaled columns then add up to the white point.
    const vec3 s = mul(inverse(prim), xyz_of(p.white.x, p.white.y));
    mat3 out = prim;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] *= s[j];
    return out;
}

// Linear RGB of a D65 gamut -> LMS: Hunt-Pointer-Estevez with the 4% crosstalk.
inline mat3 rgb2lms(const qv_raw_primaries &p)
{
    const mat3 hpe = { { { 0.40024, 0.7076, -0.08081 },
                         { -0.2263, 1.16532, 0.0457 },
                         { 0.0, 0.0, 0.91822 } } };
    // Each row sums to 1, so a grey with L = M = S passes unchanged.
    const mat3 crosstalk = { { { 0.92, 0.04, 0.04 }, { 0.04, 0.92, 0.04 }, { 0.04, 0.04, 0.92 } } };
    return mul(crosstalk, mul(hpe, rgb2xyz(p)));
}

inline const mat3 &lms2ipt()
{
    // The first row sums to 1 and the others to 0: equal LMS values v give I = v and P = T = 0.
    static const mat3 m = { { { 0.4, 0.4, 0.2 },
                              { 4.455, -4.851, 0.396 },
                              { 0.8056, 0.3572, -1.1628 } } };
    return m;
}

// SMPTE ST 2084 with linear light 1.0 = 10000 cd/m^2.
inline double pq_eotf(double e)
{
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(std::fmax(e, 0.0), 1.0 / m2);
    // The clamp makes inputs near 0 come out as exactly 0 instead of a power of a negative number.
    // As c1 = c3 - c2 + 1, an input of 1 gives 1.
    return std::pow(std::fmax(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

inline double pq_oetf(double y)
{
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(std::fmax(y, 0.0), m1);
    return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}

inline vec3 rgb_to_ipt(const qv_raw_primaries &p, const vec3 &rgb)
{
    vec3 lms = mul(rgb2lms(p), rgb);
    for (double &v : lms)
        v = pq_oetf(v);
    return mul(lms2ipt(), lms);
}

inline vec3 ipt_to_rgb(const qv_raw_primaries &p, const vec3 &ipt)
{
    // Undoes rgb_to_ipt step by step. Negative non-linear LMS become 0 in pq_eotf, so such colours
    // do not survive a round trip.
    vec3 lms = mul(inverse(lms2ipt()), ipt);
    for (double &v : lms)
        v = pq_eotf(v);
    return mul(inverse(rgb2lms(p)), lms);
}

} // namespace gamut_ref
