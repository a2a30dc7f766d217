// Filter curves against independent formulas and std:: special functions,
// the sampling rule, the preset lists and the weight tables.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vorerovez/filters.h>

namespace {

constexpr double PI = 3.14159265358979323846;

// Collects every message of a logger.
struct log_capture {
    // Messages are kept as level and text in order of arrival.
    std::vector<std::pair<int, std::string>> msgs;
    qv_log log = nullptr;

    // The logger stores the address of this object as its private pointer, so a capture must stay
    // where it was built and must not be copied or moved while the logger lives.
    log_capture()
    {
        qv_log_params p = {};
        p.log_cb = [](void *priv, int level, const char *msg) {
            static_cast<log_capture *>(priv)->msgs.emplace_back(level, msg);
        };
        p.log_priv = this;
        // The lowest threshold lets everything through, so a test that expects a message to be
        // absent isn't fooled by filtering.
        p.log_level = QV_LOG_TRACE;
        log = qv_log_create(&p);
        msgs.clear(); // only what the code under test says
    }
    // The logger goes away in the destructor body, before msgs is destroyed, so a message sent
    // during its teardown still has a place to land.
    ~log_capture() { qv_log_destroy(&log); }

    // Level and full text must both match exactly; a part of a message doesn't count.
    bool has(int level, const std::string &text) const
    {
        for (const auto &m : msgs)
            if (m.first == level && m.second == text)
                return true;
        return false;
    }
    bool has_level(int level) const
    {
        for (const auto &m : msgs)
            if (m.first == level)
                return true;
        return false;
    }
};

// Frees a generated table when the test ends.
struct filter_guard {
    // This may be null when generation fails, so tests assert on it before they use the arrow
    // operator, which does no check of its own.
    qv_filter f;
    explicit filter_guard(qv_filter filt) : f(filt) {}
    ~filter_guard() { qv_filter_free(&f); }
    // Copying is ruled out because two guards would free the same table.
    filter_guard(const filter_guard &) = delete;
    filter_guard &operator=(const filter_guard &) = delete;
    const qv_filter_t *operator->() const { return f; }
};

// All fields not set here stay 0, which leaves the row size unlimited and the stride unpadded.
// With 64 entries, row i of a separable table stands for the offset i / 63. Whether the table is
// polar comes from cfg.
qv_filter_params separable_params(const qv_filter_config &cfg, float scale = 1.0f)
{
    qv_filter_params p = {};
    p.config = cfg;
    p.lut_entries = 64;
    p.filter_scale = scale;
    return p;
}

// The callback receives the function object itself, so a tuned copy is evaluated with its own
// radius and parameters rather than those of the built-in it came from.
double w(const qv_filter_function &fn, double x)
{
    return fn.weight(&fn, x);
}

// The Mitchell-Netravali family as in their paper: a piecewise cubic with
// 1/6 factored out, written in powers of |x|.
double mitchell_netravali(double b, double c, double x)
{
    x = std::fabs(x);
    double k;
    if (x < 1)
        k = (12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b);
    else if (x < 2)
        k = (-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
            (8 * b + 24 * c);
    else
        k = 0;
    // The centre value is (6 - 2B) / 6, so it is 1 only for B = 0. With B = 1/3 it is 8/9, which
    // is why callers divide by it when they compare with curves scaled to 1 at 0.
    return k / 6;
}

double ref_jinc(double x)
{
    // The quotient is 0 / 0 here; J1(y) behaves as y / 2 near 0, so the limit is 1.
    if (x == 0)
        return 1;
    return 2 * std::cyl_bessel_j(1.0, PI * x) / (PI * x);
}

// 3 j1(y) / y with the spherical Bessel function written through J_{3/2}.
double ref_sphinx(double x)
{
    // The limit at 0 is 1 again, since the spherical j1(y) behaves as y / 3.
    if (x == 0)
        return 1;
    double y = PI * x;
    double sph_j1 = std::sqrt(PI / (2 * y)) * std::cyl_bessel_j(1.5, y);
    return 3 * sph_j1 / y;
}

// Valid for |x| up to 1 only, as the square root turns to NaN beyond that. With alpha 0 both
// Bessel terms are 1 and the window is flat.
double ref_kaiser(double alpha, double x)
{
    return std::cyl_bessel_i(0.0, alpha * std::sqrt(1 - x * x)) / std::cyl_bessel_i(0.0, alpha);
}

// Both ends are included, giving steps + 1 points. The default of 97 is odd, so the midpoint is
// never hit: on a radius of 1 no sample lands on 0.5, where the box jumps and rounding would
// decide the result.
std::vector<double> grid(double radius, int steps = 97)
{
    std::vector<double> xs;
    for (int i = 0; i <= steps; i++)
        xs.push_back(radius * i / steps);
    return xs;
}

// --- preset lists and finders ---------------------------------------------------

TEST(FilterPresets, FunctionListOrderAliasesAndTerminator)
{
    // The function is compared by address, so an entry must point at the shared built-in object
    // and not at an equal copy.
    struct row { const char *name; const qv_filter_function *fn; };
    const row expected[] = {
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
    };
    // These entries reuse a function whose own name differs from the entry's, so the name
    // comparison in the loop leaves them out.
    const char *aliases[] = { "dirichlet", "hanning", "quadric", "hermite" };

    // A fatal check, because the loop indexes both arrays by this count.
    ASSERT_EQ(qv_num_filter_function_presets, 28);
    for (int i = 0; i < 28; i++) {
        const qv_filter_function_preset &p = qv_filter_function_presets[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(p.name, expected[i].name);
        EXPECT_EQ(p.function, expected[i].fn);
        bool alias = false;
        for (const char *a : aliases)
            alias = alias || !strcmp(a, p.name);
        if (p.function && !alias) {
            EXPECT_STREQ(p.function->name, p.name);
        }
    }
    // The entry after the counted ones has no name, so a caller can also walk the list until it
    // meets a null name. It isn't part of the count.
    EXPECT_EQ(qv_filter_function_presets[28].name, nullptr);
    EXPECT_EQ(qv_filter_function_presets[28].function, nullptr);
}

TEST(FilterPresets, ConfigListOrderDescriptionsAndTerminator)
{
    // A null desc marks an alias, an entry that can be looked up but carries no text of its own.
    struct row { const char *name; const qv_filter_config *cfg; const char *desc; };
    const row expected[] = {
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
        { "triangle", &qv_filter_bilinear, nullptr },
        { "ewa_hanning", &qv_filter_ewa_hann, nullptr },
    };
    ASSERT_EQ(qv_num_filter_presets, 23);
    for (int i = 0; i < 23; i++) {
        const qv_filter_preset &p = qv_filter_presets[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(p.name, expected[i].name);
        EXPECT_EQ(p.filter, expected[i].cfg);
        if (expected[i].desc)
            EXPECT_STREQ(p.description, expected[i].desc);
        else
            EXPECT_EQ(p.description, nullptr);
        // Aliases are skipped here: "triangle" points at the bilinear configuration, whose own
        // name is "bilinear".
        if (p.filter && p.description) {
            EXPECT_STREQ(p.filter->name, p.name);
        }
    }
    EXPECT_EQ(qv_filter_presets[23].name, nullptr);
}

TEST(FilterPresets, ConfigurationsHoldTheirKernelsWindowsAndShaping)
{
    // The kernel is checked by name and radius, since configurations such as Lanczos use a resized
    // kernel object that differs from the public function. The window is checked by address.
    struct row {
        const qv_filter_config *cfg;
        const char *kernel;
        float kernel_radius;
        const qv_filter_function *window;
        bool polar;
        float clamp;
    };
    const row rows[] = {
        { &qv_filter_spline16, "spline16", 2, nullptr, false, 0 },
        { &qv_filter_spline36, "spline36", 3, nullptr, false, 0 },
        { &qv_filter_spline64, "spline64", 4, nullptr, false, 0 },
        { &qv_filter_nearest, "box", 1, nullptr, false, 0 },
        { &qv_filter_bilinear, "triangle", 1, nullptr, false, 0 },
        { &qv_filter_gaussian, "gaussian", 2, nullptr, false, 0 },
        { &qv_filter_sinc, "sinc3", 3, nullptr, false, 0 },
        { &qv_filter_lanczos, "sinc3", 3, &qv_filter_function_sinc, false, 0 },
        { &qv_filter_ginseng, "sinc3", 3, &qv_filter_function_jinc, false, 0 },
        { &qv_filter_ewa_jinc, "jinc3", 3.2383156f, nullptr, true, 0 },
        { &qv_filter_ewa_lanczos, "jinc3", 3.2383156f, &qv_filter_function_jinc, true, 0 },
        { &qv_filter_ewa_ginseng, "jinc3", 3.2383156f, &qv_filter_function_sinc, true, 0 },
        { &qv_filter_ewa_hann, "jinc3", 3.2383156f, &qv_filter_function_hann, true, 0 },
        { &qv_filter_bicubic, "bicubic", 2, nullptr, false, 0 },
        { &qv_filter_catmull_rom, "catmull_rom", 2, nullptr, false, 0 },
        { &qv_filter_mitchell, "mitchell", 2, nullptr, false, 0 },
        { &qv_filter_mitchell_clamp, "mitchell", 2, nullptr, false, 1 },
        { &qv_filter_robidoux, "robidoux", 2, nullptr, false, 0 },
        { &qv_filter_robidouxsharp, "robidouxsharp", 2, nullptr, false, 0 },
        { &qv_filter_ewa_robidoux, "robidoux", 2, nullptr, true, 0 },
        { &qv_filter_ewa_robidouxsharp, "robidouxsharp", 2, nullptr, true, 0 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cfg->name);
        // Fatal, because the next checks read through the kernel pointer.
        ASSERT_NE(r.cfg->kernel, nullptr);
        EXPECT_STREQ(r.cfg->kernel->name, r.kernel);
        EXPECT_EQ(r.cfg->kernel->radius, r.kernel_radius);
        EXPECT_EQ(r.cfg->window, r.window);
        EXPECT_EQ(r.cfg->polar, r.polar);
        EXPECT_EQ(r.cfg->clamp, r.clamp);
        // None of the listed configurations blurs or tapers; of the shaping values, only the clamp
        // of the mitchell_clamp row differs from 0.
        EXPECT_EQ(r.cfg->blur, 0.0f);
        EXPECT_EQ(r.cfg->taper, 0.0f);
    }
    // The resized copies keep the callbacks of the originals.
    EXPECT_EQ(qv_filter_sinc.kernel->weight, qv_filter_function_sinc.weight);
    EXPECT_EQ(qv_filter_ewa_jinc.kernel->weight, qv_filter_function_jinc.weight);
    EXPECT_TRUE(qv_filter_sinc.kernel->resizable);
}

TEST(FilterPresets, FindersMatchExactNamesOnly)
{
    // "triangle" is a name in both lists. Here it leads to a whole configuration, in the function
    // list to the bare curve.
    const qv_filter_preset *tri = qv_find_filter_preset("triangle");
    ASSERT_NE(tri, nullptr);
    EXPECT_EQ(tri->filter, &qv_filter_bilinear);
    EXPECT_EQ(tri->description, nullptr);
    // The finder returns the address of the entry inside the list, not a copy.
    EXPECT_EQ(qv_find_filter_preset("bilinear"), &qv_filter_presets[1]);
    EXPECT_EQ(qv_find_filter_preset("none"), &qv_filter_presets[0]);
    // "none" is a found entry whose filter is null. Callers must tell this apart from a null
    // result, which means that the name is unknown.
    EXPECT_EQ(qv_find_filter_preset("none")->filter, nullptr);
    EXPECT_EQ(qv_find_filter_preset("ewa_hanning")->filter, &qv_filter_ewa_hann);

    const qv_filter_function_preset *hermite = qv_find_filter_function_preset("hermite");
    ASSERT_NE(hermite, nullptr);
    EXPECT_EQ(hermite->function, &qv_filter_function_bcspline);
    // "hermite" shares the bcspline object, so it carries that object's defaults of 0.5 and 0.5
    // rather than values of its own.
    EXPECT_EQ(hermite->function->params[0], 0.5f);
    EXPECT_EQ(hermite->function->params[1], 0.5f);
    EXPECT_EQ(qv_find_filter_function_preset("none")->function, nullptr);

    // Case and trailing spaces count. "sinc3" is the name of a kernel inside several
    // configurations, yet it is not an entry in either list.
    for (const char *bad : { "Lanczos", "lanczos ", "", "oversample", "sinc3" }) {
        EXPECT_EQ(qv_find_filter_preset(bad), nullptr) << bad;
        EXPECT_EQ(qv_find_filter_function_preset(bad), nullptr) << bad;
    }
    EXPECT_EQ(qv_find_filter_preset(nullptr), nullptr);
    EXPECT_EQ(qv_find_filter_function_preset(nullptr), nullptr);
}

TEST(FilterPresets, EqualityIgnoresNamesAndUntunedParams)
{
    qv_filter_config renamed = qv_filter_lanczos;
    renamed.name = "something else";
    EXPECT_TRUE(qv_filter_config_eq(&renamed, &qv_filter_lanczos));

    qv_filter_config unwindowed = qv_filter_lanczos;
    // Both argument orders are tried because the null window may sit on either side. Without its
    // window Lanczos has the same kernel and shaping as the sinc configuration, so those two
    // compare equal despite their names.
    unwindowed.window = nullptr;
    EXPECT_FALSE(qv_filter_config_eq(&unwindowed, &qv_filter_lanczos));
    EXPECT_FALSE(qv_filter_config_eq(&qv_filter_lanczos, &unwindowed));
    EXPECT_TRUE(qv_filter_config_eq(&unwindowed, &qv_filter_sinc));

    // These pairs differ in a single field each, the clamp in the first and the polar flag in the
    // second.
    EXPECT_FALSE(qv_filter_config_eq(&qv_filter_mitchell, &qv_filter_mitchell_clamp));
    EXPECT_FALSE(qv_filter_config_eq(&qv_filter_robidoux, &qv_filter_ewa_robidoux));
    qv_filter_config nan_blur = qv_filter_lanczos;
    // NaN is unequal to itself, so such a configuration does not even equal itself. Code that uses
    // equality to decide whether a table can be reused would regenerate it each time.
    nan_blur.blur = NAN;
    EXPECT_FALSE(qv_filter_config_eq(&nan_blur, &nan_blur));

    // Two null pointers are equal, while null against an object is not, and neither case may read
    // through the pointer.
    EXPECT_TRUE(qv_filter_config_eq(nullptr, nullptr));
    EXPECT_FALSE(qv_filter_config_eq(&qv_filter_lanczos, nullptr));
    EXPECT_TRUE(qv_filter_function_eq(nullptr, nullptr));
    EXPECT_FALSE(qv_filter_function_eq(nullptr, &qv_filter_function_box));

    // The B,C family shares one callback: the tuned parameters tell it apart.
    EXPECT_FALSE(qv_filter_function_eq(&qv_filter_function_mitchell,
                                       &qv_filter_function_catmull_rom));
    qv_filter_function mitchell = qv_filter_function_mitchell;
    mitchell.name = "renamed";
    EXPECT_TRUE(qv_filter_function_eq(&mitchell, &qv_filter_function_mitchell));
    // An untunable parameter does not count.
    qv_filter_function kaiser = qv_filter_function_kaiser;
    kaiser.params[1] = 42;
    EXPECT_TRUE(qv_filter_function_eq(&kaiser, &qv_filter_function_kaiser));
    kaiser.params[0] = 3;
    EXPECT_FALSE(qv_filter_function_eq(&kaiser, &qv_filter_function_kaiser));
    // The radius takes part in the comparison. Widened to 3, the copy equals the kernel of the
    // sinc configuration although it is a different object, so the fields are compared and not the
    // addresses.
    qv_filter_function wide_sinc = qv_filter_function_sinc;
    wide_sinc.radius = 3;
    EXPECT_FALSE(qv_filter_function_eq(&wide_sinc, &qv_filter_function_sinc));
    EXPECT_TRUE(qv_filter_function_eq(&wide_sinc, qv_filter_sinc.kernel));
}

// --- weight curves ----------------------------------------------------------------

TEST(FilterFunctions, ElementaryCurvesMatchTheirClosedForms)
{
    struct row {
        const qv_filter_function *fn;
        float radius;
        // The references are called only for x from 0 to the radius, so most of them leave out the
        // absolute value and the cut at the edge.
        std::function<double(double)> ref;
        // The default suits references that use the same double constants as the curve; a row
        // overrides it when a parameter is held as a float.
        double tol = 1e-12;
    };
    const row rows[] = {
        { &qv_filter_function_box, 1, [](double x) { return x < 0.5 ? 1.0 : 0.0; } },
        { &qv_filter_function_triangle, 1, [](double x) { return 1 - x; } },
        { &qv_filter_function_cosine, 1.5707964f, [](double x) { return std::sin(PI / 2 - x); } },
        { &qv_filter_function_hann, 1, [](double x) { return std::pow(std::cos(PI * x / 2), 2); } },
        { &qv_filter_function_hamming, 1,
          [](double x) { return 1 - 0.92 * std::pow(std::sin(PI * x / 2), 2); } },
        { &qv_filter_function_welch, 1, [](double x) { return (1 - x) * (1 + x); } },
        // The classic Blackman window: 0.42 + 0.5 cos + 0.08 cos(2 .).
        { &qv_filter_function_blackman, 1,
          [](double x) { return 0.42 + 0.5 * std::cos(PI * x) + 0.08 * std::cos(2 * PI * x); },
          1e-8 }, // its default a = 0.16 is stored as a float
        { &qv_filter_function_bohman, 1,
          [](double x) { return (1 - x) * std::cos(PI * x) + std::sin(PI * x) / PI; } },
        { &qv_filter_function_gaussian, 2, [](double x) { return std::pow(std::exp(-x * x), 2); } },
        { &qv_filter_function_quadratic, 1.5,
          [](double x) { return x < 0.5 ? 0.75 - x * x : (x - 1.5) * (x - 1.5) / 2; } },
        { &qv_filter_function_sinc, 1,
          [](double x) { return x == 0 ? 1.0 : std::sin(PI * x) / (PI * x); } },
        // The cubic B-spline is the Mitchell-Netravali cubic with B = 1, C = 0.
        { &qv_filter_function_bicubic, 2, [](double x) { return mitchell_netravali(1, 0, x); } },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.fn->name);
        EXPECT_EQ(r.fn->radius, r.radius);
        // The last sample is the stored radius itself. For the cosine that float lies about 4.4e-8
        // above pi / 2, so the reference ends slightly below 0 and the curve must follow it there.
        for (double x : grid(r.radius))
            EXPECT_NEAR(w(*r.fn, x), r.ref(x), r.tol) << "x = " << x;
    }
    // The triangle reads its radius from the object it is given.
    qv_filter_function wide = qv_filter_function_triangle;
    // At distance 1 with radius 4 the weight is 1 - 1/4 = 0.75, whereas the built-in radius of 1
    // would give 0.
    wide.radius = 4;
    EXPECT_DOUBLE_EQ(w(wide, 1), 0.75);
}

TEST(FilterFunctions, JincAndSphinxMatchBesselFunctionsAndTheirZeros)
{
    // Steps of 0.01 up to 3.5 run past the third zero of jinc, so the curves are compared beyond
    // their own radii as well.
    for (double x : grid(3.5, 350)) {
        EXPECT_NEAR(w(qv_filter_function_jinc, x), ref_jinc(x), 1e-12) << x;
        EXPECT_NEAR(w(qv_filter_function_sphinx, x), ref_sphinx(x), 1e-12) << x;
    }
    // Close to 0, where a naive closed form cancels.
    for (double x : { 1e-7, 1e-6, 1e-5, 1e-4, 1e-3 }) {
        EXPECT_NEAR(w(qv_filter_function_jinc, x), ref_jinc(x), 1e-13) << x;
        EXPECT_NEAR(w(qv_filter_function_sphinx, x), ref_sphinx(x), 1e-13) << x;
    }
    // Exact equality, since x = 0 has to be handled apart from the quotient.
    EXPECT_EQ(w(qv_filter_function_jinc, 0), 1.0);
    EXPECT_EQ(w(qv_filter_function_sphinx, 0), 1.0);

    // The radii are the first and third zero of jinc (zeros of J1 over pi)
    // and the first zero of sphinx, to float precision.
    const float jinc3_radius = qv_filter_ewa_jinc.kernel->radius;
    // The zeros of J1 at about 3.8317 and 10.1735, divided by pi, give these two radii. The Bessel
    // checks below confirm them without relying on the typed decimals.
    EXPECT_NEAR(qv_filter_function_jinc.radius, 1.2196699, 1e-7);
    EXPECT_NEAR(jinc3_radius, 3.2383156, 1e-7);
    EXPECT_NEAR(std::cyl_bessel_j(1.0, PI * qv_filter_function_jinc.radius), 0, 1e-6);
    EXPECT_NEAR(std::cyl_bessel_j(1.0, PI * jinc3_radius), 0, 1e-6);
    EXPECT_NEAR(std::cyl_bessel_j(1.5, PI * qv_filter_function_sphinx.radius), 0, 1e-6);
    // The zero between them is a sign change of the same curve.
    EXPECT_LT(ref_jinc(1.6), 0);
    // Jinc is negative after its first zero and positive again after the second, near 2.233. A
    // positive value at 2.5 therefore shows that 3.238 is the third zero and not the second.
    EXPECT_GT(ref_jinc(2.5), 0);
}

TEST(FilterFunctions, KaiserMatchesModifiedBesselAndIsOneAtZero)
{
    // The range runs from a flat window to a sharply peaked one, all with an I0 that fits easily
    // in a double.
    for (float alpha : { 0.0f, 0.5f, 2.0f, 8.5f, 20.0f }) {
        qv_filter_function k = qv_filter_function_kaiser;
        k.params[0] = alpha;
        SCOPED_TRACE(alpha);
        EXPECT_EQ(w(k, 0), 1.0);
        for (double x : grid(1))
            EXPECT_NEAR(w(k, x), ref_kaiser(alpha, x), 1e-10) << x;
    }
    // Alpha 0 is a flat window, a negative alpha acts as 0.
    qv_filter_function flat = qv_filter_function_kaiser;
    flat.params[0] = -3;
    EXPECT_EQ(w(flat, 0.7), 1.0);
    // Past its support the window is closed instead of NaN.
    EXPECT_EQ(w(qv_filter_function_kaiser, 1.5), 0.0);

    // Alphas whose I0 overflows a double (from about 713) still give a
    // window, 1 at the centre and falling to 0 at the edge, instead of an
    // endless series.
    for (float alpha : { 705.0f, 720.0f, 1e6f, INFINITY }) {
        qv_filter_function k = qv_filter_function_kaiser;
        k.params[0] = alpha;
        SCOPED_TRACE(alpha);
        EXPECT_EQ(w(k, 0), 1.0);
        double prev = 1.0;
        for (double x : grid(1)) {
            double v = w(k, x);
            // Written as one condition on v so that NaN fails it as well, because every comparison
            // with NaN is false. Comparing with prev also demands that the window never rises
            // towards the edge.
            ASSERT_TRUE(v >= 0.0 && v <= prev) << x;
            prev = v;
        }
        // For alpha 705 the edge value is about 4e-305, already below the bound, and larger alphas
        // only make it smaller.
        EXPECT_LT(w(k, 1), 1e-300); // 1 / I0(alpha)
    }
    // Against the Bessel function in long double, whose range holds I0 there.
    for (float alpha : { 705.0f, 720.0f, 2000.0f }) {
        qv_filter_function k = qv_filter_function_kaiser;
        k.params[0] = alpha;
        for (double x : { 0.01, 0.03, 0.05, 0.1 }) {
            // The root is taken in long double too, because alpha multiplies any rounding error in
            // it before the exponential growth of I0 applies.
            long double r = std::sqrt(1.0L - (long double) x * x);
            double ref = (double) (std::cyl_bessel_il(0.0L, alpha * r) /
                                   std::cyl_bessel_il(0.0L, (long double) alpha));
            // The tolerance follows the reference, as the weights get small: at alpha 2000 and x =
            // 0.1 the value is about 4.4e-5, so a fixed 1e-5 would let a large relative error
            // pass.
            EXPECT_NEAR(w(k, x), ref, 1e-5 * ref + 1e-300) << alpha << " at " << x;
        }
    }
}

TEST(FilterFunctions, BcCubicsMatchMitchellNetravali)
{
    struct row { const qv_filter_function *fn; double b, c; };
    const row rows[] = {
        { &qv_filter_function_bcspline, 0.5, 0.5 },
        { &qv_filter_function_catmull_rom, 0.0, 0.5 },
        { &qv_filter_function_mitchell, 1.0 / 3, 1.0 / 3 },
        { &qv_filter_function_robidoux, 0.37821576, 0.31089213 },
        { &qv_filter_function_robidouxsharp, 0.26201451, 0.36899275 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.fn->name);
        EXPECT_EQ(r.fn->radius, 2.0f);
        EXPECT_TRUE(r.fn->tunable[0] && r.fn->tunable[1]);
        // The stored parameters are floats, so they match the decimals only to about 1e-7.
        EXPECT_NEAR(r.fn->params[0], r.b, 1e-7);
        EXPECT_NEAR(r.fn->params[1], r.c, 1e-7);
        // The reference uses the stored floats rather than the table's decimals. Otherwise their
        // rounding difference would swamp the 1e-12 tolerance.
        double b = r.fn->params[0], c = r.fn->params[1];
        // These curves are scaled to 1 at the centre. For B = C = 1/3 the reference gives 8/9
        // there, so each value is divided by that.
        double norm = mitchell_netravali(b, c, 0);
        // The grid reaches past the radius of 2, so the callback itself must return 0 there
        // without help from the sampling rule.
        for (double x : grid(2.5))
            EXPECT_NEAR(w(*r.fn, x), mitchell_netravali(b, c, x) / norm, 1e-12) << x;
    }
    // Catmull-Rom is Keys' cubic convolution with a = -0.5.
    auto keys = [](double x) {
        const double a = -0.5;
        if (x < 1)
            return (a + 2) * x * x * x - (a + 3) * x * x + 1;
        return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
    };
    // With 64 steps the points fall exactly on 1 and 2, the knots where the cubic pieces meet,
    // which the default grid would miss.
    for (double x : grid(2, 64))
        EXPECT_NEAR(w(qv_filter_function_catmull_rom, x), x < 2 ? keys(x) : 0, 1e-12) << x;

    // A tuned copy follows its own parameters.
    qv_filter_function tuned = qv_filter_function_bcspline;
    tuned.params[0] = 0.2f;
    tuned.params[1] = 0.1f;
    // The reference gets the same float literals as the parameters, so both sides work from
    // identical values.
    EXPECT_NEAR(w(tuned, 1.3), mitchell_netravali(0.2f, 0.1f, 1.3) / mitchell_netravali(0.2f, 0.1f, 0),
                1e-12);
}

TEST(FilterFunctions, SplinesInterpolateAndReproduceConstants)
{
    for (const qv_filter_function *fn : { &qv_filter_function_spline16, &qv_filter_function_spline36,
                                          &qv_filter_function_spline64,
                                          &qv_filter_function_catmull_rom }) {
        SCOPED_TRACE(fn->name);
        const int r = (int) fn->radius;
        EXPECT_NEAR(w(*fn, 0), 1, 1e-12);
        // A weight of 1 at 0 and 0 at the other integers means that samples on the source grid
        // come back unchanged.
        for (int k = 1; k <= r; k++)
            EXPECT_NEAR(w(*fn, k), 0, 1e-12) << k;
        // Continuous at the knots.
        for (int k = 1; k < r; k++)
            EXPECT_NEAR(w(*fn, k - 1e-9), w(*fn, k), 1e-7) << k;
        // The shifted copies sum to 1 at every offset (a flat signal stays flat).
        for (double o = 0; o < 1; o += 1.0 / 16) {
            double sum = 0;
            // The taps run from -r + 1 to r, the 2r samples around an offset in [0, 1). For
            // Catmull-Rom at 0.5 the weights are -1/16, 9/16, 9/16 and -1/16, which add up to 1.
            for (int k = -r + 1; k <= r; k++)
                sum += w(*fn, std::fabs(k - o));
            EXPECT_NEAR(sum, 1, 1e-12) << o;
        }
    }
}

// --- sampling rule ------------------------------------------------------------------

TEST(FilterSample, WindowBlurTaperClampAndRadius)
{
    auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(PI * x) / (PI * x); };
    for (double x : grid(3, 60)) {
        // Lanczos: sinc times a sinc window stretched to the kernel's radius.
        EXPECT_NEAR(qv_filter_sample(&qv_filter_lanczos, x), sinc(x) * sinc(x / 3), 1e-12) << x;
        // Exact equality holds because only the distance matters and the sign has to be dropped
        // before any arithmetic.
        EXPECT_EQ(qv_filter_sample(&qv_filter_lanczos, -x), qv_filter_sample(&qv_filter_lanczos, x));
    }
    // Beyond the radius the result is exactly 0, on the negative side too.
    EXPECT_EQ(qv_filter_sample(&qv_filter_lanczos, 3.0001), 0.0);
    EXPECT_EQ(qv_filter_sample(&qv_filter_bilinear, -1.5), 0.0);

    // With blur 2 the kernel sees x/2, the window x itself.
    qv_filter_config blurred = qv_filter_lanczos;
    // The window still closes at 3, so the blurred kernel is cut there although its own curve
    // would stretch to 6.
    blurred.blur = 2;
    for (double x : grid(3, 60))
        EXPECT_NEAR(qv_filter_sample(&blurred, x), sinc(x / 2) * sinc(x / 3), 1e-12) << x;

    // Taper: flat up to the taper, the rest compressed into the radius.
    qv_filter_config tapered = qv_filter_bilinear;
    // At 0.4 the sample lies within the flat part and counts as distance 0. At 0.75 it becomes
    // (0.75 - 0.5) / (1 - 0.5) = 0.5, where the triangle gives 0.5, and 1.0 still maps to the
    // edge.
    tapered.taper = 0.5f;
    EXPECT_EQ(qv_filter_sample(&tapered, 0.4), 1.0);
    EXPECT_NEAR(qv_filter_sample(&tapered, 0.75), 0.5, 1e-12);
    EXPECT_NEAR(qv_filter_sample(&tapered, 1.0), 0.0, 1e-12);

    // Clamp 1 removes every negative lobe; clamp 0.5 halves them.
    qv_filter_config half = qv_filter_mitchell;
    half.clamp = 0.5f;
    for (double x : grid(2, 200)) {
        double plain = qv_filter_sample(&qv_filter_mitchell, x);
        EXPECT_GE(qv_filter_sample(&qv_filter_mitchell_clamp, x), 0.0) << x;
        // Positive weights stay untouched by the clamp; only those below 0 are scaled.
        EXPECT_DOUBLE_EQ(qv_filter_sample(&half, x), plain < 0 ? plain / 2 : plain) << x;
    }

    // A configuration without a kernel and a null configuration both sample as 0 instead of
    // failing.
    qv_filter_config none = {};
    EXPECT_EQ(qv_filter_sample(&none, 0.5), 0.0);
    EXPECT_EQ(qv_filter_sample(nullptr, 0.5), 0.0);
}

// A window evaluated past its own end (blur above 1) is closed: no NaN, and
// tables with such a window still normalise.
TEST(FilterSample, BlurPastTheWindowNeverGivesNaN)
{
    qv_filter_config cfg = qv_filter_lanczos;
    cfg.window = &qv_filter_function_kaiser;
    // The kernel now reaches 3 * 1.5 = 4.5 while the window still ends at 3. At x = 4.5 the window
    // is evaluated at 1.5 times its radius, where the plain Kaiser formula takes the root of a
    // negative number.
    cfg.blur = 1.5f;
    for (double x : grid(4.5, 90)) {
        double v = qv_filter_sample(&cfg, x);
        EXPECT_FALSE(std::isnan(v)) << x;
        if (x > 3) {
            EXPECT_EQ(v, 0.0) << x;
        }
    }

    qv_filter_params p = separable_params(cfg, 1.0f);
    filter_guard f(qv_filter_generate(nullptr, &p));
    ASSERT_NE(f.f, nullptr);
    // Rows start row_stride apart but only the first row_size entries are weights, so both values
    // are needed to walk the table.
    for (int i = 0; i < p.lut_entries; i++) {
        double sum = 0;
        for (int j = 0; j < f->row_size; j++)
            sum += f->weights[i * f->row_stride + j];
        EXPECT_NEAR(sum, 1, 1e-5) << i;
    }

    // The same window and blur are kept with a polar kernel. That table isn't normalised, so only
    // NaN is ruled out.
    qv_filter_params polar = p;
    polar.config.polar = true;
    polar.config.kernel = qv_filter_ewa_jinc.kernel;
    filter_guard g(qv_filter_generate(nullptr, &polar));
    ASSERT_NE(g.f, nullptr);
    // A polar table holds one weight per entry, so it is indexed directly without a stride.
    for (int i = 0; i < polar.lut_entries; i++)
        EXPECT_FALSE(std::isnan(g->weights[i])) << i;
}

// --- weight tables --------------------------------------------------------------------

TEST(FilterGenerate, EverySeparableRowSumsToOne)
{
    for (int i = 0; i < qv_num_filter_presets; i++) {
        const qv_filter_config *cfg = qv_filter_presets[i].filter;
        // The entry for "none" has no configuration, and polar profiles have no rows to sum.
        if (!cfg || cfg->polar)
            continue;
        for (float scale : { 1.0f, 1.7f, 4.0f }) {
            SCOPED_TRACE(std::string(cfg->name) + " x" + std::to_string(scale));
            qv_filter_params p = separable_params(*cfg, scale);
            p.row_stride_align = 4;
            filter_guard f(qv_filter_generate(nullptr, &p));
            ASSERT_NE(f.f, nullptr);
            // The widened radius is rounded up to whole taps on each side. Lanczos at scale 1.7
            // has radius 5.1, hence 6 per side and 12 in all.
            EXPECT_EQ(f->row_size, 2 * (int) std::ceil(cfg->kernel->radius * scale));
            EXPECT_EQ(f->row_stride % 4, 0);
            for (int r = 0; r < p.lut_entries; r++) {
                const float *row = f->weights + r * f->row_stride;
                double sum = 0;
                for (int j = 0; j < f->row_size; j++)
                    sum += row[j];
                EXPECT_NEAR(sum, 1, 1e-5) << "row " << r;
                // The entries between the row's end and the stride are padding and must be 0, so
                // that code reading whole strides adds nothing to the sum.
                for (int j = f->row_size; j < f->row_stride; j++)
                    EXPECT_EQ(row[j], 0.0f);
            }
        }
    }
}

TEST(FilterGenerate, LanczosRowSizesAndTheInsufficientRule)
{
    struct row { float scale; int max_row_size; int align; float radius; int size; int stride; bool insufficient; };
    // A scale of 2.5 gives radius 7.5, rounded up to 8 taps per side and so 16. Alignment then
    // rounds the stride up, so that 6 weights with alignment 5 take 10 entries. A limit of 16 is
    // met exactly and does not count as insufficient.
    const row rows[] = {
        { 1.0f, 0, 0, 3.0f, 6, 6, false },
        { 0.5f, 0, 0, 3.0f, 6, 6, false }, // a scale below 1 does not narrow
        { 2.5f, 0, 0, 7.5f, 16, 16, false },
        { 2.5f, 8, 0, 7.5f, 8, 8, true },
        { 2.5f, 16, 0, 7.5f, 16, 16, false },
        { 2.5f, 9, 0, 7.5f, 8, 8, true }, // an odd limit rounds down
        { 1.0f, 0, 4, 3.0f, 6, 8, false },
        { 1.0f, 4, 4, 3.0f, 4, 4, true },
        { 1.0f, 0, 5, 3.0f, 6, 10, false },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.scale << " max " << r.max_row_size << " align " << r.align);
        log_capture logs;
        qv_filter_params p = separable_params(qv_filter_lanczos, r.scale);
        p.max_row_size = r.max_row_size;
        p.row_stride_align = r.align;
        filter_guard f(qv_filter_generate(logs.log, &p));
        ASSERT_NE(f.f, nullptr);
        // The radius is the one the filter asked for, 7.5, even when a limit of 8 taps cuts the
        // row short.
        EXPECT_EQ(f->radius, r.radius);
        EXPECT_EQ(f->row_size, r.size);
        EXPECT_EQ(f->row_stride, r.stride);
        EXPECT_EQ(f->insufficient, r.insufficient);
        // The text names the size before the limit and the size actually used, for example 16 and
        // 8 in the row limited to 9.
        std::string msg = "Required filter size " + std::to_string(2 * (int) std::ceil(r.radius)) +
                          " exceeds the maximum allowed size of " + std::to_string(r.size) +
                          ". This may result in adverse effects (aliasing, or moiré artifacts).";
        // Compared as a bool in both directions: the message must appear when the row was cut and
        // must be absent otherwise.
        EXPECT_EQ(logs.has(QV_LOG_INFO, msg), r.insufficient);
        for (int i = 0; i < p.lut_entries; i++)
            for (int j = f->row_size; j < f->row_stride; j++)
                EXPECT_EQ(f->weights[i * f->row_stride + j], 0.0f);
    }
}

TEST(FilterGenerate, SeparableRowsMatchIndependentWeights)
{
    auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(PI * x) / (PI * x); };
    for (float scale : { 1.0f, 2.5f }) {
        qv_filter_params p = separable_params(qv_filter_lanczos, scale);
        filter_guard f(qv_filter_generate(nullptr, &p));
        ASSERT_NE(f.f, nullptr);
        const int n = f->row_size;
        // The chosen rows include both ends, where the offset is 0 and 1, and row 21, where it is
        // 1/3.
        for (int i : { 0, 1, 21, 32, 63 }) {
            double o = i / 63.0;
            std::vector<double> ref(n);
            double sum = 0;
            for (int j = 0; j < n; j++) {
                // Tap n / 2 - 1 sits at offset 0, which is index 2 in a row of 6. Dividing by
                // radius / 3 undoes the widening: at scale 2.5 the radius is 7.5 and distances
                // shrink by 2.5 before the curve is evaluated.
                double d = std::fabs(j - (n / 2 - 1) - o) / (f->radius / 3.0);
                ref[j] = d <= 3 ? sinc(d) * sinc(d / 3) : 0;
                sum += ref[j];
            }
            // Dividing by the sum repeats the table's own normalisation, and 2e-7 leaves room for
            // storage as float.
            for (int j = 0; j < n; j++)
                EXPECT_NEAR(f->weights[i * f->row_stride + j], ref[j] / sum, 2e-7) << i << "," << j;
        }
    }

    // Offset 0 of a kernel that vanishes at integer distances: one tap of 1.
    for (const qv_filter_config *cfg : { &qv_filter_lanczos, &qv_filter_sinc, &qv_filter_ginseng }) {
        qv_filter_params p = separable_params(*cfg);
        filter_guard f(qv_filter_generate(nullptr, &p));
        ASSERT_NE(f.f, nullptr);
        for (int j = 0; j < f->row_size; j++)
            EXPECT_NEAR(f->weights[j], j == f->row_size / 2 - 1 ? 1.0 : 0.0, 1e-7) << cfg->name << j;
    }
}

TEST(FilterGenerate, PolarProfileAndCutoff)
{
    qv_filter_params p = {};
    p.config = qv_filter_ewa_lanczos;
    p.lut_entries = 1024;
    p.cutoff = 0.001f;
    p.filter_scale = 2;
    filter_guard f(qv_filter_generate(nullptr, &p));
    ASSERT_NE(f.f, nullptr);
    const float r = 3.2383156f;
    // The reported radius is widened by the scale, to about 6.48, while the profile below stays in
    // the units of the unscaled kernel.
    EXPECT_EQ(f->radius, 2 * r);
    // A polar table is a single profile with no rows, which 0 expresses.
    EXPECT_EQ(f->row_size, 0);

    // The profile is jinc3 times a jinc window stretched to its radius, over
    // the kernel's radius (not the widened one), not normalised.
    int last = -1;
    for (int i = 0; i < p.lut_entries; i++) {
        // Entry 0 is the centre and entry 1023 the kernel's edge, hence the division by one less
        // than the number of entries.
        float x = (float) i * r / 1023.0f;
        double ref = ref_jinc(x) * ref_jinc(x / r * 1.2196699f);
        EXPECT_NEAR(f->weights[i], ref, 1e-6) << i;
        // The magnitude is compared, so a negative lobe above the cutoff still counts as part of
        // the filter. The loop keeps the outermost such entry.
        if (std::fabs(f->weights[i]) > p.cutoff)
            last = i;
    }
    EXPECT_EQ(f->weights[0], 1.0f);
    ASSERT_GE(last, 0);
    EXPECT_LE(f->radius_cutoff, r);
    // This is an exact comparison of floats, so the order of the multiplication and the division
    // matters; rearranging it could change the last bit.
    EXPECT_EQ(f->radius_cutoff, (float) last * r / 1023.0f);

    // A cutoff above every weight leaves no radius.
    p.cutoff = 2;
    filter_guard g(qv_filter_generate(nullptr, &p));
    ASSERT_NE(g.f, nullptr);
    EXPECT_EQ(g->radius_cutoff, 0.0f);
}

TEST(FilterGenerate, SingleEntryTablesHoldOffsetZero)
{
    qv_filter_params p = separable_params(qv_filter_lanczos);
    // With one entry the usual offset i / (entries - 1) would be 0 / 0, so this size needs its own
    // handling and must yield offset 0.
    p.lut_entries = 1;
    filter_guard f(qv_filter_generate(nullptr, &p));
    ASSERT_NE(f.f, nullptr);
    // At offset 0 Lanczos puts all its weight on the tap just left of the middle, index 2 of 6.
    EXPECT_NEAR(f->weights[f->row_size / 2 - 1], 1.0, 1e-7);

    p.config = qv_filter_ewa_jinc;
    filter_guard g(qv_filter_generate(nullptr, &p));
    ASSERT_NE(g.f, nullptr);
    EXPECT_EQ(g->weights[0], 1.0f);
}

// The table owns copies of the curves: the caller's objects may go away.
TEST(FilterGenerate, TableOwnsItsFunctionCopies)
{
    // The functions and the name string live on the heap so that they can be destroyed while the
    // table is still in use.
    auto *kernel = new qv_filter_function(qv_filter_function_spline36);
    auto *window = new qv_filter_function(qv_filter_function_hann);
    std::string *name = new std::string("my kernel");
    // The name points into the string's buffer, so a table that copied only the pointer would be
    // left with a dangling one after the deletes.
    kernel->name = name->c_str();
    qv_filter_params p = separable_params(qv_filter_spline36);
    p.config.kernel = kernel;
    p.config.window = window;
    filter_guard f(qv_filter_generate(nullptr, &p));
    ASSERT_NE(f.f, nullptr);
    delete kernel;
    delete window;
    delete name;
    ASSERT_NE(f->params.config.kernel, nullptr);
    EXPECT_STREQ(f->params.config.kernel->name, "my kernel");
    EXPECT_EQ(f->params.config.kernel->radius, 3.0f);
    EXPECT_STREQ(f->params.config.window->name, "hann");
    // The copies have addresses of their own, so the comparison with the built-ins has to go by
    // value. The kernel's changed name does not count.
    qv_filter_config fresh = qv_filter_spline36;
    fresh.window = &qv_filter_function_hann;
    EXPECT_TRUE(qv_filter_config_eq(&f->params.config, &fresh));
    EXPECT_EQ(f->params.lut_entries, 64);

    // Freeing accepts a pointer to a null table as well as a null pointer. The guards rely on the
    // first when generation fails.
    qv_filter none = nullptr;
    qv_filter_free(&none);
    qv_filter_free(nullptr);
}

TEST(FilterGenerate, BadParamsFailWithALogLine)
{
    {
        log_capture logs;
        qv_filter_params p = separable_params(qv_filter_lanczos);
        p.lut_entries = 0;
        EXPECT_EQ(qv_filter_generate(logs.log, &p), nullptr);
        // The entry count is restored before the kernel is removed, so each call fails for one
        // reason only.
        p.lut_entries = 64;
        p.config.kernel = nullptr;
        EXPECT_EQ(qv_filter_generate(logs.log, &p), nullptr);
        // Exactly one line per failed call, fatal here, whereas the table further down looks for
        // the error level.
        ASSERT_EQ(logs.msgs.size(), 2u);
        for (const auto &m : logs.msgs)
            EXPECT_EQ(m, std::make_pair((int) QV_LOG_FATAL,
                                        std::string("Invalid params: missing lut_entries or config.kernel")));
    }

    // These altered copies outlive the rows below, whose lambdas capture them by reference and
    // store their addresses in the parameters.
    qv_filter_function no_weight = qv_filter_function_box;
    no_weight.weight = nullptr;
    qv_filter_function no_radius = qv_filter_function_box;
    no_radius.radius = 0;
    qv_filter_function nan_radius = qv_filter_function_box;
    nan_radius.radius = NAN;
    // A kernel with no positive mass in some row: the nearest filter at an
    // offset of exactly one half (3 entries), a zero kernel.
    qv_filter_function zero = qv_filter_function_box;
    zero.weight = [](const qv_filter_function *, double) { return 0.0; };
    // The NaN sits in a parameter and not in the radius, so it shows up only once weights are
    // computed.
    qv_filter_function nan_sigma = qv_filter_function_gaussian;
    nan_sigma.params[0] = NAN;

    struct row { const char *what; std::function<void(qv_filter_params &)> edit; };
    // The size limits are passed by plain arithmetic: INT_MAX / 8 rows of 6 floats take about 6.4
    // GB. Rounding the stride up to INT_MAX fits an int by itself, but 64 such rows do not.
    const row rows[] = {
        { "kernel without weight", [&](qv_filter_params &p) { p.config.kernel = &no_weight; } },
        { "kernel radius 0", [&](qv_filter_params &p) { p.config.kernel = &no_radius; } },
        { "window radius NaN", [&](qv_filter_params &p) { p.config.window = &nan_radius; } },
        { "infinite scale", [&](qv_filter_params &p) { p.filter_scale = INFINITY; } },
        { "huge scale", [&](qv_filter_params &p) { p.filter_scale = 1e30f; } },
        { "negative max_row_size", [&](qv_filter_params &p) { p.max_row_size = -2; } },
        { "max_row_size 1", [&](qv_filter_params &p) { p.max_row_size = 1; } },
        { "negative align", [&](qv_filter_params &p) { p.row_stride_align = -4; } },
        { "align past the int range", [&](qv_filter_params &p) { p.row_stride_align = INT_MAX; } },
        { "table above 2 GiB", [&](qv_filter_params &p) { p.lut_entries = INT_MAX / 8; } },
        { "polar table above 2 GiB", [&](qv_filter_params &p) {
              p.config = qv_filter_ewa_lanczos;
              // A polar table has one float per entry, so this many entries come to nearly 8 GiB.
              p.lut_entries = INT_MAX;
          } },
        { "nearest at offset 1/2", [&](qv_filter_params &p) {
              p.config = qv_filter_nearest;
              // Three entries give the offsets 0, 0.5 and 1. In the middle row both taps lie at
              // distance 0.5, where the box is already 0, so there is no sum to divide by.
              p.lut_entries = 3;
          } },
        { "zero kernel", [&](qv_filter_params &p) { p.config.kernel = &zero; } },
        { "NaN weights", [&](qv_filter_params &p) {
              p.config.kernel = &nan_sigma;
              // Dropping the window leaves the kernel as the only source of NaN.
              p.config.window = nullptr;
          } },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        log_capture logs;
        // Each row starts from fresh valid Lanczos parameters and applies its own edit, so a
        // failure is caused by that edit and carries nothing over from the row before.
        qv_filter_params p = separable_params(qv_filter_lanczos);
        r.edit(p);
        EXPECT_EQ(qv_filter_generate(logs.log, &p), nullptr);
        EXPECT_TRUE(logs.has_level(QV_LOG_ERROR));
    }

    log_capture logs;
    // A null parameter pointer is reported through the log like the other failures instead of
    // being read.
    EXPECT_EQ(qv_filter_generate(logs.log, nullptr), nullptr);
    EXPECT_TRUE(logs.has_level(QV_LOG_ERROR));
}

} // namespace
