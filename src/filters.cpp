// Filter kernels and configurations as constant data, their preset lists and
// finders, the shared sampling rule and the weight-table generator.
#include <vorerovez/filters.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "log.h"
#include "qv_alloc.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// --- weight curves ----------------------------------------------------------

double box(const qv_filter_function *k, double x)
{
    // The interval is half open: a sample exactly 0.5 away gets 0, as does the rest of the span up
    // to the declared radius of 1.
    return x < 0.5 ? 1.0 : 0.0;
}

// Dividing by the curve's own radius keeps the slope reaching 0 at the edge when the curve is
// resized.
double triangle(const qv_filter_function *k, double x)
{
    return 1.0 - x / k->radius;
}

// The argument is used directly as radians, so the declared radius of pi/2 is what puts the zero
// at the edge.
double cosine(const qv_filter_function *k, double x)
{
    return cos(x);
}

double hann(const qv_filter_function *k, double x)
{
    return 0.5 + 0.5 * cos(PI * x);
}

// Falls from 1 only to 0.54 - 0.46 = 0.08 at x = 1, so a kernel under this window ends in a small
// step, unlike under hann, which reaches 0.
double hamming(const qv_filter_function *k, double x)
{
    return 0.54 + 0.46 * cos(PI * x);
}

double welch(const qv_filter_function *k, double x)
{
    return 1.0 - x * x;
}

// Modified Bessel function of order 0 as its power series. Past v ~ 713 the
// terms overflow, and an infinite term never falls below the threshold: the
// sum stops there and the result is infinite.
double bessel_i0(double v)
{
    // The series is the sum of c^k / (k!)^2, so each term follows from the last by a factor c /
    // k^2. For v = 2, c is 1 and the terms 1, 1, 0.25, 0.028, ... add up to about 2.28. For v = 0
    // the loop never runs and the result is 1.
    double c = (v / 2) * (v / 2);
    double sum = 1.0, term = c;
    for (int k = 2; term > 1e-12 && std::isfinite(term); k++) {
        sum += term;
        term *= c / ((double) k * k);
    }
    return std::isfinite(term) ? sum : INFINITY;
}

// Computes I0(a * sqrt(1 - x^2)) / I0(a), which is 1 at the centre and 1 / I0(a) at the edge. With
// the default parameter of 2 the edge is still about 0.44; larger values close the window further.
double kaiser(const qv_filter_function *k, double x)
{
    double s = 1.0 - x * x;
    if (s < 0.0)
        return 0.0; // past the support the window is closed (no NaN from sqrt)
    // A negative parameter counts as 0, which gives a flat window of 1. fmax also turns NaN into
    // 0.
    double a = fmax(k->params[0], 0.0);
    double den = bessel_i0(a);
    if (std::isfinite(den))
        return bessel_i0(a * sqrt(s)) / den;
    // An alpha so large that I0(alpha) overflows: the ratio from the
    // asymptotic form I0(z) ~ e^z / sqrt(2 pi z), still 1 at the centre.
    double r = sqrt(s);
    // Handled apart because an infinite alpha would make a * (r - 1.0) infinity times zero, which
    // is NaN.
    if (r == 1.0)
        return 1.0;
    // The exponent is never positive here, so exp cannot overflow. At r = 0 the division by
    // sqrt(r) has no value, and the limit 0 is returned instead.
    return r > 0.0 ? exp(a * (r - 1.0)) / sqrt(r) : 0.0;
}

double blackman(const qv_filter_function *k, double x)
{
    // The three coefficients add up to 1 at x = 0 and cancel at x = 1 whatever the parameter is.
    // The default 0.16 gives 0.42, 0.5 and 0.08.
    double a = k->params[0];
    return (1.0 - a) / 2.0 + cos(PI * x) / 2.0 + a / 2.0 * cos(2.0 * PI * x);
}

double bohman(const qv_filter_function *k, double x)
{
    double px = PI * x;
    return (1.0 - x) * cos(px) + sin(px) / PI;
}

double gaussian(const qv_filter_function *k, double x)
{
    // A larger parameter widens the bell but does not move the radius, where the curve is simply
    // cut off. With the defaults the value at the edge of 2 is exp(-8), about 0.0003.
    return exp(-2.0 * x * x / k->params[0]);
}

double quadratic(const qv_filter_function *k, double x)
{
    // Both pieces give 0.5 at x = 0.5, so the curve is continuous. Its peak is 0.75 rather than 1,
    // which separable rows even out when they are normalised.
    if (x < 0.5)
        return 0.75 - x * x;
    return 0.5 * (x - 1.5) * (x - 1.5);
}

double sinc(const qv_filter_function *k, double x)
{
    // Avoids 0 / 0 at the centre. This close to 0 the quotient is 1 to double precision anyway.
    if (x < 1e-8)
        return 1.0;
    double px = PI * x;
    return sin(px) / px;
}

double jinc(const qv_filter_function *k, double x)
{
    if (x < 1e-8)
        return 1.0;
    double px = PI * x;
    // The standard library's Bessel function: j1 is POSIX only.
    return 2.0 * std::cyl_bessel_j(1.0, px) / px;
}

double sphinx(const qv_filter_function *k, double x)
{
    if (x < 1e-8)
        return 1.0;
    double px = PI * x;
    // Near 0 the closed form loses its digits to cancellation; the series of
    // the same function is exact to double precision there.
    if (px < 0.01) {
        // The first term left out is p^6 / 15120, at most about 7e-17 below the 0.01 limit, which
        // is less than a double can resolve next to 1.
        double p2 = px * px;
        return 1.0 - p2 / 10.0 + p2 * p2 / 280.0;
    }
    return 3.0 * (sin(px) - px * cos(px)) / (px * px * px);
}

// The B,C cubic family, scaled so that the weight at 0 is 1.
double bcspline(const qv_filter_function *k, double x)
{
    double b = k->params[0], c = k->params[1];
    // p0 is the unscaled value at x = 0, and both pieces are divided by it. For b = 0, c = 0.5 it
    // is 1, with p2 = -2.5 and p3 = 1.5, so the inner piece ends at 1.5 - 2.5 + 1 = 0 when x
    // reaches 1.
    double p0 = (6.0 - 2.0 * b) / 6.0;
    if (x < 1.0) {
        double p2 = (-18.0 + 12.0 * b + 6.0 * c) / 6.0;
        double p3 = (12.0 - 9.0 * b - 6.0 * c) / 6.0;
        return (p3 * x * x * x + p2 * x * x + p0) / p0;
    }
    if (x < 2.0) {
        // The outer piece, which holds the negative lobe. For b = 0, c = 0.5 the coefficients are
        // 2, -4, 2.5 and -0.5: 0 at x = 1, -0.0625 at 1.5 and 0 again at 2.
        double q0 = (8.0 * b + 24.0 * c) / 6.0;
        double q1 = (-12.0 * b - 48.0 * c) / 6.0;
        double q2 = (6.0 * b + 30.0 * c) / 6.0;
        double q3 = (-b - 6.0 * c) / 6.0;
        return (q3 * x * x * x + q2 * x * x + q1 * x + q0) / p0;
    }
    return 0.0;
}

double cube_pos(double t)
{
    return t > 0.0 ? t * t * t : 0.0;
}

// The cubic B-spline built from truncated cubes: 2/3 at 0, 1/6 at 1 and 0 at 2. It is never
// negative and does not pass through the source samples, unlike the bcspline family with b = 0.
double bicubic(const qv_filter_function *k, double x)
{
    return (cube_pos(x + 2) - 4 * cube_pos(x + 1) + 6 * cube_pos(x) - 4 * cube_pos(x - 1)) / 6.0;
}

// One cubic per unit interval, with the outer one in local distance t. The weight is 1 at 0 and 0
// at distances 1 and 2, so a position exactly on a source sample returns that sample.
double spline16(const qv_filter_function *k, double x)
{
    if (x < 1.0)
        return ((x - 9.0 / 5.0) * x - 1.0 / 5.0) * x + 1.0;
    double t = x - 1.0;
    return ((-1.0 / 3.0 * t + 4.0 / 5.0) * t - 7.0 / 15.0) * t;
}

double spline36(const qv_filter_function *k, double x)
{
    if (x < 1.0)
        return ((13.0 / 11.0 * x - 453.0 / 209.0) * x - 3.0 / 209.0) * x + 1.0;
    if (x < 2.0) {
        double t = x - 1.0;
        return ((-6.0 / 11.0 * t + 270.0 / 209.0) * t - 156.0 / 209.0) * t;
    }
    // The last piece has no upper bound of its own. It reaches 0 at x = 3 and means nothing
    // beyond, so it relies on sample() rejecting distances past the radius. spline64 does the same
    // with its fourth piece.
    double t = x - 2.0;
    return ((1.0 / 11.0 * t - 45.0 / 209.0) * t + 26.0 / 209.0) * t;
}

double spline64(const qv_filter_function *k, double x)
{
    if (x < 1.0)
        return ((49.0 / 41.0 * x - 6387.0 / 2911.0) * x - 3.0 / 2911.0) * x + 1.0;
    if (x < 2.0) {
        double t = x - 1.0;
        return ((-24.0 / 41.0 * t + 4032.0 / 2911.0) * t - 2328.0 / 2911.0) * t;
    }
    if (x < 3.0) {
        double t = x - 2.0;
        return ((6.0 / 41.0 * t - 1008.0 / 2911.0) * t + 582.0 / 2911.0) * t;
    }
    double t = x - 3.0;
    return ((-1.0 / 41.0 * t + 168.0 / 2911.0) * t - 97.0 / 2911.0) * t;
}

// Resized copies used by the configurations: three lobes of sinc and of jinc.
const qv_filter_function sinc3 = {
    .resizable = true,
    .weight = sinc,
    .radius = 3.0f,
    .name = "sinc3",
};

const qv_filter_function jinc3 = {
    .resizable = true,
    .weight = jinc,
    .radius = 3.2383156f, // third zero of jinc
    .name = "jinc3",
};

// --- sampling rule ----------------------------------------------------------

double sample(const qv_filter_config &c, double x)
{
    // Order of work: blur and taper reshape the distance, the kernel is evaluated there, the
    // window multiplies the result, and clamp acts last. The kernel and any window must already
    // have passed function_usable, as nothing here checks for null or a zero radius.
    const qv_filter_function *k = c.kernel;
    const double r = k->radius;
    double a = fabs(x);
    // A blur of 0 means unset. Other positive values stretch the curve: with blur 2, a distance of
    // 1 is read at 0.5.
    double b = c.blur > 0.0f ? a / c.blur : a;
    // Distances up to taper get the centre weight, and the rest is stretched so that r still maps
    // to r. With r = 3 and taper 1, a distance of 2 becomes 1 / (2/3) = 1.5.
    double t = b <= c.taper ? 0.0 : (b - c.taper) / (1.0 - c.taper / r);
    // Beyond the radius, and for shaping values that leave no valid
    // distance (a taper past the radius, NaN), the filter is 0.
    if (!(t >= 0.0 && t <= r))
        return 0.0;

    double w = k->weight(k, t);
    if (c.window) {
        const qv_filter_function *win = c.window;
        // The window follows the unshaped distance a, not t, so blur and taper leave it alone. The
        // kernel radius is mapped onto the window's own radius: with a kernel of radius 3 and a
        // window of radius 1, distance 1.5 is looked up at 0.5.
        double wx = a / r * win->radius;
        // A blur above 1 reaches past the window's end: the window is closed
        // there rather than extrapolated (Kaiser would give NaN).
        w = wx <= win->radius ? w * win->weight(win, wx) : 0.0;
    }
    // Only negative lobes are scaled: clamp 0 keeps them and clamp 1 removes them. Testing after
    // the window means the sign of the final product decides.
    if (w < 0.0)
        w *= (double) (1.0f - c.clamp);
    return w;
}

// sample() divides by the radius and calls the weight pointer unchecked, so both must hold first.
// A NaN radius fails the comparison with 0.
bool function_usable(const qv_filter_function *fn)
{
    return fn->weight && fn->radius > 0.0f && std::isfinite(fn->radius);
}

// Private copy of a curve, with its name, owned by `parent`.
const qv_filter_function *copy_function(void *parent, const qv_filter_function *fn)
{
    // The window is optional, so null is passed through and the copy has no window either.
    if (!fn)
        return nullptr;
    auto *copy = qv_memdup_t(parent, fn, 1);
    // The duplicated struct still points at the caller's name, so the pointer is replaced. The
    // weight function itself is only referenced and must stay loaded as long as the filter lives.
    copy->name = qv_strdup(parent, fn->name);
    return copy;
}

// Fills a one-dimensional table over the distance from 0 to the kernel radius, both ends included:
// 4 entries with radius 3 sample 0, 1, 2 and 3. The distances are in kernel units, without
// filter_scale.
void generate_polar(qv_filter_t *f, float *weights)
{
    const qv_filter_config &cfg = f->params.config;
    const int n = f->params.lut_entries;
    const float r = cfg.kernel->radius;
    for (int i = 0; i < n; i++) {
        float x = n > 1 ? (float) i * r / (float) (n - 1) : 0.0f;
        float w = (float) sample(cfg, x);
        weights[i] = w;
        // The scan goes on to the end because the weights may cross zero between lobes. What
        // remains is the largest sampled distance that still matters.
        if (fabsf(w) > f->params.cutoff)
            f->radius_cutoff = x;
    }
}

bool generate_separable(qv_log log, qv_filter_t *f, float *weights)
{
    const qv_filter_config &cfg = f->params.config;
    const int n = f->params.lut_entries;
    // Converts tap distances into kernel units. A kernel of radius 3 scaled by 2 has f->radius 6,
    // so stretch is 0.5 and a tap 6 away reads the kernel's edge.
    const double stretch = (double) cfg.kernel->radius / f->radius;
    // Index of the tap at or just left of the sampled position. row_size is even and at least 2,
    // so this is never negative; 6 taps give 2.
    const int centre = f->row_size / 2 - 1;
    for (int i = 0; i < n; i++) {
        // The fractional position runs from 0 to 1 inclusive over the rows. A single row takes 0
        // and avoids the division by zero.
        double offset = n > 1 ? (double) i / (n - 1) : 0.0;
        float *row = weights + (size_t) i * f->row_stride;
        double wsum = 0.0;
        for (int j = 0; j < f->row_size; j++) {
            // With 6 taps, offset 0.25 and no scaling, the distances are -2.25, -1.25, -0.25,
            // 0.75, 1.75 and 2.75.
            double w = sample(cfg, (j - centre - offset) * stretch);
            row[j] = (float) w;
            wsum += w;
        }
        // Rows are normalised; a row without positive mass cannot be, and
        // comes only from a host-made kernel or an unusual table size.
        if (!(wsum > 0.0) || !std::isfinite(wsum)) {
            // For example, a box kernel with 3 entries has its middle row at offset 0.5: both taps
            // lie exactly 0.5 away, both weigh 0 and the sum is 0.
            QV_ERR(log, "Filter weights of row %d (offset %f) sum to %g: the filter cannot "
                   "be normalised", i, offset, wsum);
            return false;
        }
        // Makes the taps add up to 1, so a flat area keeps its level. Only row_size entries are
        // touched; the stride padding is not.
        for (int j = 0; j < f->row_size; j++)
            row[j] = (float) (row[j] / wsum);
    }
    return true;
}

} // namespace

QV_API_BEGIN

// --- exported curves ----------------------------------------------------------

const qv_filter_function qv_filter_function_box = {
    .weight = box,
    .radius = 1.0f,
    .name = "box",
};

const qv_filter_function qv_filter_function_triangle = {
    .resizable = true,
    .weight = triangle,
    .radius = 1.0f,
    .name = "triangle",
};

const qv_filter_function qv_filter_function_cosine = {
    .weight = cosine,
    .radius = (float) (PI / 2.0),
    .name = "cosine",
};

const qv_filter_function qv_filter_function_hann = {
    .weight = hann,
    .radius = 1.0f,
    .name = "hann",
};

const qv_filter_function qv_filter_function_hamming = {
    .weight = hamming,
    .radius = 1.0f,
    .name = "hamming",
};

const qv_filter_function qv_filter_function_welch = {
    .weight = welch,
    .radius = 1.0f,
    .name = "welch",
};

const qv_filter_function qv_filter_function_kaiser = {
    .tunable = { true, false },
    .weight = kaiser,
    .radius = 1.0f,
    .params = { 2.0f, 0.0f },
    .name = "kaiser",
};

const qv_filter_function qv_filter_function_blackman = {
    .tunable = { true, false },
    .weight = blackman,
    .radius = 1.0f,
    .params = { 0.16f, 0.0f },
    .name = "blackman",
};

const qv_filter_function qv_filter_function_bohman = {
    .weight = bohman,
    .radius = 1.0f,
    .name = "bohman",
};

const qv_filter_function qv_filter_function_gaussian = {
    .resizable = true,
    .tunable = { true, false },
    .weight = gaussian,
    .radius = 2.0f,
    .params = { 1.0f, 0.0f },
    .name = "gaussian",
};

const qv_filter_function qv_filter_function_quadratic = {
    .weight = quadratic,
    .radius = 1.5f,
    .name = "quadratic",
};

// Covers the main lobe only, which is the form used as a window. Configurations that need sinc as
// a kernel use sinc3.
const qv_filter_function qv_filter_function_sinc = {
    .resizable = true,
    .weight = sinc,
    .radius = 1.0f,
    .name = "sinc",
};

const qv_filter_function qv_filter_function_jinc = {
    .resizable = true,
    .weight = jinc,
    .radius = 1.2196699f, // first zero
    .name = "jinc",
};

const qv_filter_function qv_filter_function_sphinx = {
    .resizable = true,
    .weight = sphinx,
    .radius = 1.4302967f, // first zero
    .name = "sphinx",
};

const qv_filter_function qv_filter_function_bcspline = {
    .tunable = { true, true },
    .weight = bcspline,
    .radius = 2.0f,
    .params = { 0.5f, 0.5f },
    .name = "bcspline",
};

// This curve, bcspline, mitchell and the two robidoux ones share one weight function and radius.
// Only the parameters tell them apart, and qv_filter_function_eq sees those because both are
// marked tunable.
const qv_filter_function qv_filter_function_catmull_rom = {
    .tunable = { true, true },
    .weight = bcspline,
    .radius = 2.0f,
    .params = { 0.0f, 0.5f },
    .name = "catmull_rom",
};

const qv_filter_function qv_filter_function_mitchell = {
    .tunable = { true, true },
    .weight = bcspline,
    .radius = 2.0f,
    .params = { 1.0f / 3.0f, 1.0f / 3.0f },
    .name = "mitchell",
};

const qv_filter_function qv_filter_function_robidoux = {
    .tunable = { true, true },
    .weight = bcspline,
    .radius = 2.0f,
    .params = { 0.37821576f, 0.31089213f },
    .name = "robidoux",
};

const qv_filter_function qv_filter_function_robidouxsharp = {
    .tunable = { true, true },
    .weight = bcspline,
    .radius = 2.0f,
    .params = { 0.26201451f, 0.36899275f },
    .name = "robidouxsharp",
};

const qv_filter_function qv_filter_function_bicubic = {
    .weight = bicubic,
    .radius = 2.0f,
    .name = "bicubic",
};

const qv_filter_function qv_filter_function_spline16 = {
    .weight = spline16,
    .radius = 2.0f,
    .name = "spline16",
};

const qv_filter_function qv_filter_function_spline36 = {
    .weight = spline36,
    .radius = 3.0f,
    .name = "spline36",
};

const qv_filter_function qv_filter_function_spline64 = {
    .weight = spline64,
    .radius = 4.0f,
    .name = "spline64",
};

// The finder walks this list up to the entry with a null name, so that entry must stay last.
// Aliases are separate entries pointing at the same curve.
const qv_filter_function_preset qv_filter_function_presets[] = {
    { "none", nullptr },
    { "box", &qv_filter_function_box },
    { "dirichlet", &qv_filter_function_box },
    { "triangle", &qv_filter_function_triangle },
    { "cosine", &qv_filter_function_cosine },
    { "hann", &qv_filter_function_hann },
    { "hanning", &qv_filter_function_hann },
    { "hamming", &qv_filter_function_hamming },
    { "welch", &qv_filter_function_welch },
    { "kaiser", &qv_filter_function_kaiser },
    { "blackman", &qv_filter_function_blackman },
    { "bohman", &qv_filter_function_bohman },
    { "gaussian", &qv_filter_function_gaussian },
    { "quadratic", &qv_filter_function_quadratic },
    { "quadric", &qv_filter_function_quadratic },
    { "sinc", &qv_filter_function_sinc },
    { "jinc", &qv_filter_function_jinc },
    { "sphinx", &qv_filter_function_sphinx },
    { "bcspline", &qv_filter_function_bcspline },
    { "hermite", &qv_filter_function_bcspline },
    { "catmull_rom", &qv_filter_function_catmull_rom },
    { "mitchell", &qv_filter_function_mitchell },
    { "robidoux", &qv_filter_function_robidoux },
    { "robidouxsharp", &qv_filter_function_robidouxsharp },
    { "bicubic", &qv_filter_function_bicubic },
    { "spline16", &qv_filter_function_spline16 },
    { "spline36", &qv_filter_function_spline36 },
    { "spline64", &qv_filter_function_spline64 },
    { nullptr, nullptr },
};

// Leaves out the terminator but counts "none" and the aliases.
const int qv_num_filter_function_presets =
    (int) (sizeof(qv_filter_function_presets) / sizeof(qv_filter_function_presets[0])) - 1;

// --- exported configurations ----------------------------------------------------

const qv_filter_config qv_filter_spline16 = {
    .kernel = &qv_filter_function_spline16,
    .name = "spline16",
};

const qv_filter_config qv_filter_spline36 = {
    .kernel = &qv_filter_function_spline36,
    .name = "spline36",
};

const qv_filter_config qv_filter_spline64 = {
    .kernel = &qv_filter_function_spline64,
    .name = "spline64",
};

// The box gives a two-tap row in which only the tap less than 0.5 away has weight, so the nearer
// sample is taken whole.
const qv_filter_config qv_filter_nearest = {
    .kernel = &qv_filter_function_box,
    .name = "nearest",
};

const qv_filter_config qv_filter_bilinear = {
    .kernel = &qv_filter_function_triangle,
    .name = "bilinear",
};

const qv_filter_config qv_filter_gaussian = {
    .kernel = &qv_filter_function_gaussian,
    .name = "gaussian",
};

const qv_filter_config qv_filter_sinc = {
    .kernel = &sinc3,
    .name = "sinc",
};

// The window's single lobe is stretched over all three lobes of the kernel by the radius mapping
// in sample().
const qv_filter_config qv_filter_lanczos = {
    .kernel = &sinc3,
    .window = &qv_filter_function_sinc,
    .name = "lanczos",
};

const qv_filter_config qv_filter_ginseng = {
    .kernel = &sinc3,
    .window = &qv_filter_function_jinc,
    .name = "ginseng",
};

const qv_filter_config qv_filter_ewa_jinc = {
    .kernel = &jinc3,
    .polar = true,
    .name = "ewa_jinc",
};

const qv_filter_config qv_filter_ewa_lanczos = {
    .kernel = &jinc3,
    .window = &qv_filter_function_jinc,
    .polar = true,
    .name = "ewa_lanczos",
};

const qv_filter_config qv_filter_ewa_ginseng = {
    .kernel = &jinc3,
    .window = &qv_filter_function_sinc,
    .polar = true,
    .name = "ewa_ginseng",
};

const qv_filter_config qv_filter_ewa_hann = {
    .kernel = &jinc3,
    .window = &qv_filter_function_hann,
    .polar = true,
    .name = "ewa_hann",
};

const qv_filter_config qv_filter_bicubic = {
    .kernel = &qv_filter_function_bicubic,
    .name = "bicubic",
};

const qv_filter_config qv_filter_catmull_rom = {
    .kernel = &qv_filter_function_catmull_rom,
    .name = "catmull_rom",
};

const qv_filter_config qv_filter_mitchell = {
    .kernel = &qv_filter_function_mitchell,
    .name = "mitchell",
};

// Same kernel as mitchell; a clamp of 1 removes the negative lobe, and normalisation then rescales
// what is left.
const qv_filter_config qv_filter_mitchell_clamp = {
    .kernel = &qv_filter_function_mitchell,
    .clamp = 1.0f,
    .name = "mitchell_clamp",
};

const qv_filter_config qv_filter_robidoux = {
    .kernel = &qv_filter_function_robidoux,
    .name = "robidoux",
};

const qv_filter_config qv_filter_robidouxsharp = {
    .kernel = &qv_filter_function_robidouxsharp,
    .name = "robidouxsharp",
};

// Differs from the separable robidoux only in polar, which changes the table layout and makes the
// two configurations compare unequal.
const qv_filter_config qv_filter_ewa_robidoux = {
    .kernel = &qv_filter_function_robidoux,
    .polar = true,
    .name = "ewa_robidoux",
};

const qv_filter_config qv_filter_ewa_robidouxsharp = {
    .kernel = &qv_filter_function_robidouxsharp,
    .polar = true,
    .name = "ewa_robidouxsharp",
};

// The same null-name terminator applies here. Aliases carry no description, so code that lists
// entries for display must expect null there.
const qv_filter_preset qv_filter_presets[] = {
    { "none", nullptr, "Built-in sampling" },
    { "bilinear", &qv_filter_bilinear, "Bilinear" },
    { "nearest", &qv_filter_nearest, "Nearest neighbour" },
    { "bicubic", &qv_filter_bicubic, "Bicubic" },
    { "lanczos", &qv_filter_lanczos, "Lanczos" },
    { "ewa_lanczos", &qv_filter_ewa_lanczos, "Jinc (EWA Lanczos)" },
    { "gaussian", &qv_filter_gaussian, "Gaussian" },
    { "spline16", &qv_filter_spline16, "Spline (2 taps)" },
    { "spline36", &qv_filter_spline36, "Spline (3 taps)" },
    { "spline64", &qv_filter_spline64, "Spline (4 taps)" },
    { "mitchell", &qv_filter_mitchell, "Mitchell-Netravali" },
    { "sinc", &qv_filter_sinc, "Sinc (unwindowed)" },
    { "ginseng", &qv_filter_ginseng, "Ginseng (Jinc-Sinc)" },
    { "ewa_jinc", &qv_filter_ewa_jinc, "EWA Jinc (unwindowed)" },
    { "ewa_ginseng", &qv_filter_ewa_ginseng, "EWA Ginseng" },
    { "ewa_hann", &qv_filter_ewa_hann, "EWA Hann" },
    { "catmull_rom", &qv_filter_catmull_rom, "Catmull-Rom" },
    { "robidoux", &qv_filter_robidoux, "Robidoux" },
    { "robidouxsharp", &qv_filter_robidouxsharp, "RobidouxSharp" },
    { "ewa_robidoux", &qv_filter_ewa_robidoux, "EWA Robidoux" },
    { "ewa_robidouxsharp", &qv_filter_ewa_robidouxsharp, "EWA RobidouxSharp" },
    // Aliases.
    { "triangle", &qv_filter_bilinear, nullptr },
    { "ewa_hanning", &qv_filter_ewa_hann, nullptr },
    { nullptr, nullptr, nullptr },
};

const int qv_num_filter_presets =
    (int) (sizeof(qv_filter_presets) / sizeof(qv_filter_presets[0])) - 1;

// --- functions ------------------------------------------------------------------

const qv_filter_function_preset *qv_find_filter_function_preset(const char *name)
{
    if (!name)
        return nullptr;
    // "none" is a match whose function is null, so a caller must tell a null return (unknown name)
    // from a found entry without a curve.
    for (const qv_filter_function_preset *p = qv_filter_function_presets; p->name; p++) {
        if (strcmp(p->name, name) == 0)
            return p;
    }
    return nullptr;
}

const qv_filter_preset *qv_find_filter_preset(const char *name)
{
    if (!name)
        return nullptr;
    for (const qv_filter_preset *p = qv_filter_presets; p->name; p++) {
        if (strcmp(p->name, name) == 0)
            return p;
    }
    return nullptr;
}

bool qv_filter_function_eq(const qv_filter_function *a, const qv_filter_function *b)
{
    if (!a || !b)
        return a == b;
    // Names are left out, so a renamed copy, such as the one a generated filter holds, still
    // equals its source. Weight functions are compared by address.
    bool eq = a->resizable == b->resizable && a->weight == b->weight && a->radius == b->radius &&
              a->tunable[0] == b->tunable[0] && a->tunable[1] == b->tunable[1];
    // A parameter that is not tunable is ignored even if the values differ. Testing a's flag is
    // enough, as differing flags have already made eq false.
    for (int i = 0; i < 2; i++) {
        if (a->tunable[i])
            eq = eq && a->params[i] == b->params[i];
    }
    return eq;
}

bool qv_filter_config_eq(const qv_filter_config *a, const qv_filter_config *b)
{
    if (!a || !b)
        return a == b;
    // Fields are compared as stored, not by effect: blur 0 and blur 1 sample alike but count as
    // different.
    return qv_filter_function_eq(a->kernel, b->kernel) &&
           qv_filter_function_eq(a->window, b->window) && a->clamp == b->clamp &&
           a->blur == b->blur && a->taper == b->taper && a->polar == b->polar;
}

double qv_filter_sample(const qv_filter_config *config, double x)
{
    // Unusable input yields 0 rather than an error, since there is no log to report to.
    if (!config || !config->kernel || !function_usable(config->kernel))
        return 0.0;
    if (config->window && !function_usable(config->window))
        return 0.0;
    // The result is not normalised, and x is in kernel units without filter_scale, so it can
    // differ from a separable table's entry.
    return sample(*config, x);
}

// Validates, sizes the table, then allocates the filter and fills it. Everything is allocated with
// the filter as parent, and the caller releases it with qv_filter_free. Each failure is logged and
// returns null.
qv_filter qv_filter_generate(qv_log log, const qv_filter_params *params)
{
    if (!params) {
        QV_ERR(log, "Invalid params: no filter params given");
        return nullptr;
    }
    if (params->lut_entries <= 0 || !params->config.kernel) {
        QV_FATAL(log, "Invalid params: missing lut_entries or config.kernel");
        return nullptr;
    }
    const qv_filter_config &cfg = params->config;
    if (!function_usable(cfg.kernel) || (cfg.window && !function_usable(cfg.window))) {
        QV_ERR(log, "Invalid filter config: the kernel and the window need a weight "
               "function and a positive, finite radius");
        return nullptr;
    }
    // The row limits matter only to the separable layout, so polar filters skip them. A limit of 1
    // is refused because rounding it down to even would give 0, which means no limit.
    if (!cfg.polar && (params->max_row_size < 0 || params->max_row_size == 1 ||
                       params->row_stride_align < 0)) {
        QV_ERR(log, "Invalid params: max_row_size %d or row_stride_align %d out of range",
               params->max_row_size, params->row_stride_align);
        return nullptr;
    }

    float radius = cfg.kernel->radius;
    // Scales of 1 and below leave the radius alone: the kernel is widened for downscaling but
    // never narrowed.
    if (params->filter_scale > 1.0f)
        radius *= params->filter_scale;
    if (!std::isfinite(radius)) {
        QV_ERR(log, "Invalid params: filter_scale %f gives no finite radius",
               params->filter_scale);
        return nullptr;
    }

    // Sizes of the separable layout, checked before anything is allocated.
    int row_size = 0, row_stride = 0;
    bool insufficient = false;
    if (!cfg.polar) {
        const int max_taps = INT_MAX / 4; // leaves room for the stride padding
        float half = ceilf(radius);
        // Checked while still a float, because converting an out-of-range value to int is
        // undefined.
        if (half > (float) (max_taps / 2)) {
            QV_ERR(log, "Invalid params: filter radius %f is too large", radius);
            return nullptr;
        }
        // Whole taps on both sides: radius 3 scaled by 1.5 is 4.5, which rounds up to 5 and gives
        // 10 taps.
        row_size = 2 * (int) half;
        // Rows must hold an even number of taps: an odd limit rounds down.
        int max_row_size = params->max_row_size & ~1;
        if (max_row_size && row_size > max_row_size) {
            QV_INFO(log, "Required filter size %d exceeds the maximum allowed size of %d. "
                    "This may result in adverse effects (aliasing, or moiré artifacts).",
                    row_size, max_row_size);
            // Only the row is shortened. f->radius keeps its full value, so the outer taps are
            // dropped and the others are normalised to 1 without them.
            row_size = max_row_size;
            insufficient = true;
        }
        // Rounded up in 64 bits: a large alignment must not wrap the stride.
        int64_t stride = row_size;
        // An alignment of 0 means none. With 6 taps and an alignment of 4 the stride becomes (6 +
        // 3) / 4 * 4 = 8.
        if (int64_t align = params->row_stride_align)
            stride = (stride + align - 1) / align * align;
        if (stride > INT_MAX) {
            QV_ERR(log, "Invalid params: row_stride_align %d gives no usable row stride",
                   params->row_stride_align);
            return nullptr;
        }
        row_stride = (int) stride;
    }

    // The table is uploaded as one lookup texture; one too large to address
    // as such is refused before anything is allocated.
    const int row_floats = cfg.polar ? 1 : row_stride;
    // Both factors fit in 31 bits, so the 64-bit product cannot wrap before it is compared.
    if ((uint64_t) params->lut_entries * (uint64_t) row_floats > INT_MAX / sizeof(float)) {
        QV_ERR(log, "Invalid params: a weight table of %d x %d floats is too large",
               params->lut_entries, row_floats);
        return nullptr;
    }

    qv_filter_t *f = qv_znew<qv_filter_t>(nullptr);
    // This copies the caller's kernel, window and name pointers too. The next lines replace them
    // with owned copies, so the filter does not depend on the caller's memory.
    f->params = *params;
    f->params.config.kernel = copy_function(f, cfg.kernel);
    f->params.config.window = copy_function(f, cfg.window);
    f->params.config.name = qv_strdup(f, cfg.name);
    f->radius = radius;

    if (cfg.polar) {
        float *weights = qv_calloc<float>(f, (size_t) params->lut_entries);
        generate_polar(f, weights);
        f->weights = weights;
        return f;
    }

    // These must be set before generate_separable runs, as it reads the row layout from the
    // filter. The polar path returns before them.
    f->row_size = row_size;
    f->row_stride = row_stride;
    f->insufficient = insufficient;
    float *weights =
        qv_calloc<float>(f, qv_alloc_mul((size_t) params->lut_entries, (size_t) row_stride));
    f->weights = weights;
    // On failure the filter is released together with its copies and the partly filled table, so
    // the caller gets either a complete filter or null.
    if (!generate_separable(log, f, weights)) {
        qv_free(f);
        return nullptr;
    }
    return f;
}

void qv_filter_free(qv_filter *filter)
{
    if (!filter)
        return;
    // The curve copies, names and weights were all allocated under the filter, so they need no
    // release of their own.
    qv_free_ptr(filter);
}

QV_API_END
