// Bayer matrices against the classic recursion, blue-noise matrices (ranks,
// spacing, reproducibility) and the error-diffusion kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <vorerovez/dither.h>

namespace {

// The classic index matrix: M(2n) = [[4M, 4M + 2], [4M + 3, 4M + 1]].
std::vector<int> bayer_indices(int size)
{
    std::vector<int> m = { 0 };
    for (int n = 1; n < size; n *= 2) {
        std::vector<int> next(4 * n * n);
        for (int y = 0; y < n; y++) {
            for (int x = 0; x < n; x++) {
                int v = 4 * m[y * n + x];
                next[y * 2 * n + x] = v;
                next[y * 2 * n + x + n] = v + 2;
                next[(y + n) * 2 * n + x] = v + 3;
                next[(y + n) * 2 * n + x + n] = v + 1;
            }
        }
        m = std::move(next);
    }
    return m;
}

// Every value k / N once, k = 0 .. N - 1.
void expect_ranks(const std::vector<float> &m)
{
    const size_t n = m.size();
    std::vector<int> seen(n, 0);
    for (float v : m) {
        double k = (double) v * n;
        ASSERT_EQ(k, std::floor(k)) << v;
        ASSERT_GE(k, 0);
        ASSERT_LT(k, n);
        seen[(size_t) k]++;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), (long) n);
}

std::vector<float> blue_noise(int size)
{
    std::vector<float> m((size_t) size * size, -1.0f);
    EXPECT_TRUE(qv_generate_blue_noise(m.data(), size));
    return m;
}

TEST(Bayer, MatchesTheClassicMatrices)
{
    std::vector<float> m2(4), m4(16);
    ASSERT_TRUE(qv_generate_bayer_matrix(m2.data(), 2));
    EXPECT_EQ(m2, (std::vector<float>{ 0, 0.5, 0.75, 0.25 }));
    ASSERT_TRUE(qv_generate_bayer_matrix(m4.data(), 4));
    const int ref4[16] = { 0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5 };
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(m4[i], ref4[i] / 16.0f) << i;

    for (int size : { 1, 8, 16, 64, 256 }) {
        SCOPED_TRACE(size);
        std::vector<float> m((size_t) size * size);
        ASSERT_TRUE(qv_generate_bayer_matrix(m.data(), size));
        std::vector<int> ref = bayer_indices(size);
        for (size_t i = 0; i < m.size(); i++)
            ASSERT_EQ(m[i], (float) ref[i] / (float) m.size()) << i;
        expect_ranks(m);
    }
}

// Sizes that are not powers of two would write past the caller's matrix.
TEST(Bayer, RefusesSizesOutsideThePowersOfTwo)
{
    std::vector<float> buf(64, -1.0f);
    for (int size : { 0, 3, 5, 6, 7, -1, -4, INT32_MIN }) {
        EXPECT_FALSE(qv_generate_bayer_matrix(buf.data(), size)) << size;
        EXPECT_EQ(std::count(buf.begin(), buf.end(), -1.0f), 64) << size;
    }
    EXPECT_FALSE(qv_generate_bayer_matrix(nullptr, 4));
}

TEST(BlueNoise, EverySizeIsAPermutationOfTheRanks)
{
    for (int size = 2; size <= 256; size *= 2) {
        SCOPED_TRACE(size);
        std::vector<float> m = blue_noise(size);
        expect_ranks(m);
        // The empty matrix starts at (0, size/2).
        EXPECT_EQ(m[(size_t) (size / 2) * size], 0.0f);
    }
}

// The exponential energy kernel as the method defines it: 2^64 / c at the
// centre (f, f), f = size/2 - 1, falling to 1.5 at distance f, truncated;
// the last row and column are 0.
std::vector<uint64_t> energy_kernel(int size)
{
    const int f = size / 2 - 1;
    const double c = (double) (size - 1) * (size - 1);
    const double h = -std::log(3 * std::pow(2.0, -65) * c) / f;
    std::vector<uint64_t> k((size_t) size * size, 0);
    for (int y = 0; y < size - 1; y++) {
        for (int x = 0; x < size - 1; x++) {
            double r = std::sqrt((double) ((x - f) * (x - f) + (y - f) * (y - f)));
            k[x + y * size] = (uint64_t) (std::exp(-h * r) / c * std::pow(2.0, 64));
        }
    }
    return k;
}

// Replays the void-and-cluster method on the ranks it produced: every rank
// must go to an unselected cell of the lowest energy, where each selected
// cell w adds kernel[(k + centre - w) mod N] to every cell k. Only the choice
// among equally low cells is left to the generator.
TEST(BlueNoise, EveryRankTakesACellOfTheLowestEnergy)
{
    for (int size : { 4, 8, 16, 32, 64 }) {
        SCOPED_TRACE(size);
        const std::vector<float> m = blue_noise(size);
        const size_t n = m.size();
        std::vector<size_t> cell_of_rank(n);
        for (size_t k = 0; k < n; k++)
            cell_of_rank[(size_t) ((double) m[k] * n)] = k;

        const std::vector<uint64_t> kernel = energy_kernel(size);
        const size_t centre = (size_t) (size / 2 - 1) * (size + 1);
        std::vector<uint64_t> energy(n, 0);
        std::vector<bool> selected(n, false);
        EXPECT_EQ(cell_of_rank[0], n / 2);
        for (size_t j = 0; j < n; j++) {
            const size_t w = cell_of_rank[j];
            uint64_t lowest = UINT64_MAX;
            for (size_t k = 0; k < n; k++)
                if (!selected[k])
                    lowest = std::min(lowest, energy[k]);
            ASSERT_EQ(energy[w], lowest) << "rank " << j;
            selected[w] = true;
            for (size_t k = 0; k < n; k++)
                energy[k] += kernel[(k + centre + n - w) % n];
        }
    }
}

// The replay above leaves the choice among tied cells open; which cells tie
// and which one is taken make the matrix. It depends on the size alone, so a
// checksum of its bits pins it: a change of the tie set or of the generator
// shows here.
TEST(BlueNoise, MatricesKeepTheirBits)
{
    struct row { int size; uint64_t fnv1a; };
    const row rows[] = {
        { 16, UINT64_C(0x35e8d9266b97b725) },
        { 32, UINT64_C(0xd2c3c57018baf325) },
        { 64, UINT64_C(0xda8e3351538ac325) },
    };
    for (const row &r : rows) {
        const std::vector<float> m = blue_noise(r.size);
        uint64_t h = UINT64_C(0xcbf29ce484222325);
        for (float v : m) {
            uint32_t bits;
            memcpy(&bits, &v, sizeof(bits));
            h = (h ^ bits) * UINT64_C(0x100000001b3);
        }
        EXPECT_EQ(h, r.fnv1a) << r.size;
    }
}

// The lowest ranks are spread apart: the points of the first sixteenth lie
// no closer than two cells to each other (on the torus), where white noise
// of that density would put neighbours side by side.
TEST(BlueNoise, LowRanksAreEvenlySpread)
{
    const int size = 64;
    std::vector<float> m = blue_noise(size);
    std::vector<std::pair<int, int>> pts;
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++)
            if (m[y * size + x] < 1.0f / 16)
                pts.emplace_back(x, y);
    ASSERT_EQ(pts.size(), (size_t) size * size / 16);
    int min_d2 = INT32_MAX;
    for (size_t i = 0; i < pts.size(); i++) {
        for (size_t j = i + 1; j < pts.size(); j++) {
            int dx = std::abs(pts[i].first - pts[j].first);
            int dy = std::abs(pts[i].second - pts[j].second);
            dx = std::min(dx, size - dx);
            dy = std::min(dy, size - dy);
            min_d2 = std::min(min_d2, dx * dx + dy * dy);
        }
    }
    EXPECT_GE(min_d2, 4);

    // Each 8x8 block gets its share of every 1/16 band of the thresholds,
    // within a few points: the noise has no large-scale clumps.
    for (int band = 0; band < 16; band++) {
        for (int by = 0; by < size; by += 8) {
            for (int bx = 0; bx < size; bx += 8) {
                int count = 0;
                for (int y = by; y < by + 8; y++)
                    for (int x = bx; x < bx + 8; x++)
                        count += (int) (m[y * size + x] * 16) == band;
                EXPECT_NEAR(count, 4, 3) << band << " at " << bx << "," << by;
            }
        }
    }
}

// Ties are broken by the library's own generator: the host's rand state and
// other threads change nothing.
TEST(BlueNoise, ReproducibleAcrossRandStateAndThreads)
{
    const int size = 32;
    std::vector<float> first = blue_noise(size);
    srand(12345);
    for (int i = 0; i < 17; i++)
        (void) rand();
    EXPECT_EQ(blue_noise(size), first);

    std::vector<std::vector<float>> results(4, std::vector<float>((size_t) size * size));
    std::vector<std::thread> threads;
    for (auto &r : results)
        threads.emplace_back([&r] { qv_generate_blue_noise(r.data(), size); });
    for (auto &t : threads)
        t.join();
    for (const auto &r : results)
        EXPECT_EQ(r, first);
}

TEST(BlueNoise, RefusesSizesOutsideTwoTo256)
{
    std::vector<float> buf(16, -1.0f);
    for (int size : { 0, 1, 3, 6, 512, 1024, -2 }) {
        EXPECT_FALSE(qv_generate_blue_noise(buf.data(), size)) << size;
        EXPECT_EQ(std::count(buf.begin(), buf.end(), -1.0f), 16) << size;
    }
    EXPECT_FALSE(qv_generate_blue_noise(nullptr, 4));
}

TEST(ErrorDiffusion, KernelTable)
{
    struct row {
        const qv_error_diffusion_kernel *k;
        const char *name, *desc;
        int shift, divisor, weight_sum;
    };
    const row rows[] = {
        { &qv_error_diffusion_simple, "simple", "Simple error diffusion", 1, 2, 2 },
        { &qv_error_diffusion_false_fs, "false-fs", "False Floyd-Steinberg kernel", 1, 8, 8 },
        { &qv_error_diffusion_sierra_lite, "sierra-lite", "Sierra Lite kernel", 2, 4, 4 },
        { &qv_error_diffusion_floyd_steinberg, "floyd-steinberg", "Floyd Steinberg kernel", 2, 16, 16 },
        // Atkinson passes on only three quarters of the error.
        { &qv_error_diffusion_atkinson, "atkinson", "Atkinson kernel", 2, 8, 6 },
        { &qv_error_diffusion_jarvis_judice_ninke, "jarvis-judice-ninke",
          "Jarvis, Judice & Ninke kernel", 3, 48, 48 },
        { &qv_error_diffusion_stucki, "stucki", "Stucki kernel", 3, 42, 42 },
        { &qv_error_diffusion_burkes, "burkes", "Burkes kernel", 3, 32, 32 },
        { &qv_error_diffusion_sierra2, "sierra-2", "Two-row Sierra", 3, 16, 16 },
        { &qv_error_diffusion_sierra3, "sierra-3", "Three-row Sierra", 3, 32, 32 },
    };
    ASSERT_EQ(qv_num_error_diffusion_kernels, 10);
    for (int i = 0; i < 10; i++) {
        const row &r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qv_error_diffusion_kernels[i], r.k);
        EXPECT_STREQ(r.k->name, r.name);
        EXPECT_STREQ(r.k->description, r.desc);
        EXPECT_EQ(r.k->shift, r.shift);
        EXPECT_EQ(r.k->divisor, r.divisor);
        int sum = 0;
        for (int y = 0; y < 3; y++) {
            for (int dx = -2; dx <= 2; dx++) {
                int v = r.k->pattern[y][dx + 2];
                EXPECT_GE(v, 0);
                sum += v;
                // Errors flow only to pixels the wavefront reaches later.
                if (v) {
                    EXPECT_GT(dx + y * r.k->shift, 0) << y << "," << dx;
                }
            }
        }
        EXPECT_EQ(sum, r.weight_sum);
        EXPECT_EQ(qv_find_error_diffusion_kernel(r.name), r.k);
    }
    EXPECT_EQ(qv_error_diffusion_kernels[10], nullptr);

    // The classic Floyd-Steinberg weights 7, 3, 5, 1 over 16.
    const int fs[3][5] = { { 0, 0, 0, 7, 0 }, { 0, 3, 5, 1, 0 }, { 0, 0, 0, 0, 0 } };
    EXPECT_EQ(memcmp(qv_error_diffusion_floyd_steinberg.pattern, fs, sizeof(fs)), 0);

    for (const char *bad : { "SIERRA-LITE", "Sierra-lite", "sierra", "", "floyd steinberg" })
        EXPECT_EQ(qv_find_error_diffusion_kernel(bad), nullptr) << bad;
    EXPECT_EQ(qv_find_error_diffusion_kernel(nullptr), nullptr);
}

} // namespace
