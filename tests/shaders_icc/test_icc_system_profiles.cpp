// Opening the RGB profiles that Debian's icc-profiles-free and colord-data
// packages install: the estimated gamma is compared with Little CMS's own
// estimate of the profile's grey response, and no profile among them is
// reported as unusual. The profiles are found through the packages' file
// lists or in the color/icc folders of the XDG data directories; the tests
// skip when none is installed.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>

#include <vorerovez/shaders/icc.h>

#include "shaders/glsl_check.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr const char *packages = "icc-profiles-free colord-data";

bool is_profile_name(const fs::path &p)
{
    std::string ext = p.extension().string();
    for (char &c : ext)
        c = (char) std::tolower((unsigned char) c);
    return ext == ".icc" || ext == ".icm";
}

// Profile files listed by the package manager for the two packages.
std::set<std::string> from_package_lists()
{
    std::set<std::string> out;
    const std::string cmd = std::string("dpkg -L ") + packages + " 2>/dev/null";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return out;
    char line[4096];
    while (fgets(line, sizeof(line), pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        std::error_code ec;
        if (is_profile_name(s) && fs::is_regular_file(s, ec))
            out.insert(s);
    }
    pclose(pipe);
    return out;
}

// Profile files under <data dir>/color/icc for the XDG data directories
// (their documented default when the variable is unset).
std::set<std::string> from_data_dirs()
{
    std::set<std::string> out;
    const char *env = std::getenv("XDG_DATA_DIRS");
    std::string dirs = env && *env ? env : "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const fs::path root = fs::path(dirs.substr(start, end - start)) / "color" / "icc";
        start = end + 1;
        std::error_code ec;
        if (!fs::is_directory(root, ec))
            continue;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec) && is_profile_name(it->path()))
                out.insert(it->path().string());
        }
    }
    return out;
}

const std::set<std::string> &installed_profiles()
{
    static const std::set<std::string> all = [] {
        std::set<std::string> s = from_package_lists();
        return s.empty() ? from_data_dirs() : s;
    }();
    return all;
}

// The installed profile of this file name, or "" when absent.
std::string find_profile(const std::string &name)
{
    for (const std::string &p : installed_profiles())
        if (fs::path(p).filename() == name)
            return p;
    return "";
}

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Little CMS's estimate of the exponent of the profile's grey response and
// the standard deviation of its fit: the smallest threshold at which it
// accepts the curve, found by bisection. A gamma of -1 means Little CMS
// cannot fit the profile at all (or it is not RGB).
struct Reference {
    bool rgb = false;
    double gamma = -1, stddev = 0;
};

Reference reference_of(const Bytes &bytes)
{
    Reference r;
    cmsHPROFILE prof = cmsOpenProfileFromMem(bytes.data(), (cmsUInt32Number) bytes.size());
    if (!prof)
        return r;
    r.rgb = cmsGetColorSpace(prof) == cmsSigRgbData;
    constexpr double accept_any = 1e3;
    if (r.rgb && cmsDetectRGBProfileGamma(prof, accept_any) > 0) {
        double lo = 0, hi = accept_any;
        for (int i = 0; i < 50; i++) {
            const double mid = (lo + hi) / 2;
            (cmsDetectRGBProfileGamma(prof, mid) > 0 ? hi : lo) = mid;
        }
        r.stddev = hi;
        r.gamma = cmsDetectRGBProfileGamma(prof, accept_any);
    }
    cmsCloseProfile(prof);
    return r;
}

struct Opened {
    qv_icc_object obj = nullptr;
    Opened(qv_log log, const Bytes &bytes)
    {
        qv_icc_profile prof = {};
        prof.data = bytes.data();
        prof.len = bytes.size();
        qv_icc_profile_compute_signature(&prof);
        obj = qv_icc_open(log, &prof, nullptr);
    }
    ~Opened() { qv_icc_close(&obj); }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
};

constexpr const char *unusual_prefix = "Detected profile gamma (";

// The deviation quoted by the "unusual profile" warning, or -1 without one.
double warned_stddev(const CapturingLog &log)
{
    for (const LogLine &l : log.lines) {
        if (l.level != QV_LOG_WARN || l.text.rfind(unusual_prefix, 0) != 0)
            continue;
        const size_t at = l.text.find("stddev=");
        return at == std::string::npos ? 0 : std::atof(l.text.c_str() + at + 7);
    }
    return -1;
}

// Opens the profile and checks it against Little CMS: the gamma within
// `tolerance` of its estimate, and the "unusual profile" warning exactly when
// its fit deviates by more than 0.5, quoting about the same deviation.
void check_against_little_cms(const Bytes &bytes, const Reference &ref, double tolerance)
{
    CapturingLog log;
    Opened icc(log.log, bytes);
    ASSERT_NE(icc.obj, nullptr) << log.dump();
    EXPECT_NEAR(icc.obj->gamma, ref.gamma, tolerance) << log.dump();
    // No installed profile lies near the threshold, so the decision is firm.
    ASSERT_GT(std::fabs(ref.stddev - 0.5), 0.1);
    const double warned = warned_stddev(log);
    if (ref.stddev > 0.5)
        EXPECT_NEAR(warned, ref.stddev, 0.15) << log.dump();
    else
        EXPECT_EQ(warned, -1) << log.dump();
}

} // namespace

// The log-encoded film profiles clip many greys to black and white (Little
// CMS returns white as Y = 1 - 2e-10); those greys must not enter the
// estimate. Little CMS estimates 2.14 for the plain curve and 2.00 to 1.66
// with the knee; counting the clipped greys gave 1.36 to 1.48. The curves are
// logarithmic, so both estimates deviate from a pure power by 0.7 to 1.0 and
// the profiles are reported as unusual.
TEST(IccSystemProfiles, LogProfilesThatClipGreys)
{
    const struct {
        const char *file;
        double lcms; // Little CMS's estimate, for the record
    } cases[] = {
        { "CineonLog_M.icc", 2.14 },
        { "CineonLog_M_Knee_10.icc", 2.00 },
        { "CineonLog_M_Knee_20.icc", 1.89 },
        { "CineonLog_M_Knee_30.icc", 1.80 },
        { "CineonLog_M_Knee_60.icc", 1.66 },
    };
    int found = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = find_profile(c.file);
        if (path.empty())
            continue;
        found++;
        const Bytes bytes = read_file(path);
        const Reference ref = reference_of(bytes);
        ASSERT_TRUE(ref.rgb);
        EXPECT_NEAR(ref.gamma, c.lcms, 0.01); // the installed file is the one described
        check_against_little_cms(bytes, ref, 0.01);
    }
    if (!found)
        GTEST_SKIP() << "no Cineon log profile installed (Debian package icc-profiles-free)";
}

// Every installed RGB profile that Little CMS can fit. Little CMS leaves the
// darkest 7% of the ramp out of its fit, where the sRGB and L* curves turn
// linear, and this estimate does not: on those curves the two differ by up
// to 0.05.
TEST(IccSystemProfiles, AgreeWithLittleCms)
{
    int checked = 0;
    for (const std::string &path : installed_profiles()) {
        SCOPED_TRACE(path);
        const Bytes bytes = read_file(path);
        const Reference ref = reference_of(bytes);
        if (ref.gamma <= 0)
            continue;
        checked++;
        check_against_little_cms(bytes, ref, 0.06);
    }
    if (!checked)
        GTEST_SKIP() << "no RGB ICC profile installed (Debian packages " << packages << ")";
}
