// Ordered (Bayer) and blue-noise (void-and-cluster) threshold matrices, and
// the error-diffusion kernels with their finder.
#include <vorerovez/dither.h>

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qv_alloc.h"

namespace {

constexpr int MAX_SIZEB = 8;
constexpr int MAX_SIZE = 1 << MAX_SIZEB;
constexpr uint32_t MAX_CELLS = MAX_SIZE * MAX_SIZE;

// A cell that has been given its rank carries this bit in its energy, so the
// search for the lowest energy skips it without a separate flag. Energies
// stay below it: no cell can collect more than the sum of the kernel, which
// is checked to stay below it.
constexpr uint64_t SELECTED = UINT64_C(1) << 63;

// Working state of one blue-noise run: one block sized for the largest
// matrix. A cell (x, y) has the raster index x + y * size everywhere.
struct blue_noise_state {
    uint64_t kernel[MAX_CELLS];
    uint64_t energy[MAX_CELLS];
    uint32_t candidates[MAX_CELLS];
    uint32_t rank[MAX_CELLS];
};

// The generator that breaks ties between equally empty cells: SplitMix64,
// started from the same seed on every call so that the matrix is the same
// on every run and on every thread.
struct tie_breaker {
    uint64_t state = UINT64_C(0x5eed0f0b1e00015e);

    uint32_t pick(uint32_t count)
    {
        state += UINT64_C(0x9e3779b97f4a7c15);
        uint64_t z = state;
        z = (z ^ (z >> 30)) * UINT64_C(0xbf58476d1ce4e5b9);
        z = (z ^ (z >> 27)) * UINT64_C(0x94d049bb133111eb);
        z ^= z >> 31;
        return (uint32_t) (z % count);
    }
};

// Exponential energy kernel centred on (f, f), f = size/2 - 1: 2^64/c at the
// centre and 1.5 at distance f, c = (size - 1)^2. The last row and column
// stay 0. Returns the sum of the entries.
uint64_t fill_kernel(uint64_t *kernel, int size)
{
    const int f = size / 2 - 1;
    if (f == 0) {
        // Size 2: the kernel is its single centre entry; any positive value
        // spreads energy the same way.
        kernel[0] = 1;
        return 1;
    }

    const double c = (double) (size - 1) * (size - 1);
    const double h = -log(3.0 * ldexp(1.0, -65) * c) / f;
    uint64_t total = 0;
    for (int y = 0; y <= 2 * f; y++) {
        for (int x = 0; x <= 2 * f; x++) {
            // The distance is symmetric in both axes and under swapping them,
            // so every octant gets bit-identical values.
            double r = sqrt((double) ((x - f) * (x - f) + (y - f) * (y - f)));
            uint64_t v = (uint64_t) ldexp(exp(-h * r) / c, 64);
            kernel[x + y * size] = v;
            uint64_t old_total = total;
            total += v;
            assert(total >= old_total);
            (void) old_total;
        }
    }
    return total;
}

void blue_noise(blue_noise_state *s, float *data, int size)
{
    const uint32_t n = (uint32_t) size * (uint32_t) size;
    const int f = size / 2 - 1;
    const uint32_t centre = (uint32_t) (f + f * size);
    uint64_t total = fill_kernel(s->kernel, size);
    assert(total < SELECTED);
    (void) total;

    tie_breaker rng;
    uint64_t *energy = s->energy;
    uint32_t *cand = s->candidates;
    uint32_t w = n / 2; // rank 0: every cell is empty and ties; start at (0, size/2)
    for (uint32_t j = 0;; j++) {
        energy[w] |= SELECTED;
        s->rank[w] = j;
        if (j == n - 1)
            break;

        // energy[k] += kernel[(k + centre - w) mod n]: the kernel wraps as one
        // cyclic run of n values, added in two contiguous pieces. The same
        // pass collects, in raster order, every unselected cell of the lowest
        // energy (selected cells carry the top bit and never qualify).
        const uint32_t off = (centre + n - w) % n;
        uint64_t lowest = UINT64_MAX;
        uint32_t count = 0;
        // `kern` holds the kernel entries for the cells begin .. end - 1.
        auto add_and_collect = [&](uint32_t begin, uint32_t end, const uint64_t *kern) {
            for (uint32_t k = begin; k < end; k++) {
                uint64_t e = energy[k] + kern[k - begin];
                energy[k] = e;
                if (e < lowest) {
                    lowest = e;
                    count = 0;
                }
                cand[count] = k;
                count += e == lowest;
            }
        };
        add_and_collect(0, n - off, s->kernel + off);
        add_and_collect(n - off, n, s->kernel);
        assert(count > 0 && lowest < SELECTED);

        w = count == 1 ? cand[0] : cand[rng.pick(count)];
    }

    for (uint32_t k = 0; k < n; k++)
        data[k] = (float) ((double) s->rank[k] / n);
}

bool is_power_of_two(int size)
{
    return size > 0 && (size & (size - 1)) == 0;
}

} // namespace

QV_API_BEGIN

bool qv_generate_bayer_matrix(float *data, int size)
{
    // The recursive construction fills exactly size x size cells only for
    // powers of two; anything else would write past the caller's matrix.
    if (!data || !is_power_of_two(size))
        return false;

    const size_t stride = (size_t) size;
    data[0] = 0.0f;
    for (size_t sz = 1; sz < stride; sz *= 2) {
        const double step = 1.0 / (4.0 * (double) sz * (double) sz);
        for (size_t y = 0; y < sz; y++) {
            for (size_t x = 0; x < sz; x++) {
                double v = data[y * stride + x];
                data[(y + sz) * stride + x + sz] = (float) (v + step);
                data[y * stride + x + sz] = (float) (v + 2.0 * step);
                data[(y + sz) * stride + x] = (float) (v + 3.0 * step);
            }
        }
    }
    return true;
}

bool qv_generate_blue_noise(float *data, int size)
{
    if (!data || !is_power_of_two(size) || size < 2 || size > MAX_SIZE)
        return false;

    auto *state = qv_znew<blue_noise_state>(nullptr);
    blue_noise(state, data, size);
    qv_free(state);
    return true;
}

const qv_error_diffusion_kernel qv_error_diffusion_simple = {
    .name = "simple",
    .description = "Simple error diffusion",
    .shift = 1,
    .pattern = { { 0, 0, 0, 1, 0 }, { 0, 0, 1, 0, 0 }, { 0, 0, 0, 0, 0 } },
    .divisor = 2,
};

const qv_error_diffusion_kernel qv_error_diffusion_false_fs = {
    .name = "false-fs",
    .description = "False Floyd-Steinberg kernel",
    .shift = 1,
    .pattern = { { 0, 0, 0, 3, 0 }, { 0, 0, 3, 2, 0 }, { 0, 0, 0, 0, 0 } },
    .divisor = 8,
};

const qv_error_diffusion_kernel qv_error_diffusion_sierra_lite = {
    .name = "sierra-lite",
    .description = "Sierra Lite kernel",
    .shift = 2,
    .pattern = { { 0, 0, 0, 2, 0 }, { 0, 1, 1, 0, 0 }, { 0, 0, 0, 0, 0 } },
    .divisor = 4,
};

const qv_error_diffusion_kernel qv_error_diffusion_floyd_steinberg = {
    .name = "floyd-steinberg",
    .description = "Floyd Steinberg kernel",
    .shift = 2,
    .pattern = { { 0, 0, 0, 7, 0 }, { 0, 3, 5, 1, 0 }, { 0, 0, 0, 0, 0 } },
    .divisor = 16,
};

const qv_error_diffusion_kernel qv_error_diffusion_atkinson = {
    .name = "atkinson",
    .description = "Atkinson kernel",
    .shift = 2,
    .pattern = { { 0, 0, 0, 1, 1 }, { 0, 1, 1, 1, 0 }, { 0, 0, 1, 0, 0 } },
    .divisor = 8,
};

const qv_error_diffusion_kernel qv_error_diffusion_jarvis_judice_ninke = {
    .name = "jarvis-judice-ninke",
    .description = "Jarvis, Judice & Ninke kernel",
    .shift = 3,
    .pattern = { { 0, 0, 0, 7, 5 }, { 3, 5, 7, 5, 3 }, { 1, 3, 5, 3, 1 } },
    .divisor = 48,
};

const qv_error_diffusion_kernel qv_error_diffusion_stucki = {
    .name = "stucki",
    .description = "Stucki kernel",
    .shift = 3,
    .pattern = { { 0, 0, 0, 8, 4 }, { 2, 4, 8, 4, 2 }, { 1, 2, 4, 2, 1 } },
    .divisor = 42,
};

const qv_error_diffusion_kernel qv_error_diffusion_burkes = {
    .name = "burkes",
    .description = "Burkes kernel",
    .shift = 3,
    .pattern = { { 0, 0, 0, 8, 4 }, { 2, 4, 8, 4, 2 }, { 0, 0, 0, 0, 0 } },
    .divisor = 32,
};

const qv_error_diffusion_kernel qv_error_diffusion_sierra2 = {
    .name = "sierra-2",
    .description = "Two-row Sierra",
    .shift = 3,
    .pattern = { { 0, 0, 0, 4, 3 }, { 1, 2, 3, 2, 1 }, { 0, 0, 0, 0, 0 } },
    .divisor = 16,
};

const qv_error_diffusion_kernel qv_error_diffusion_sierra3 = {
    .name = "sierra-3",
    .description = "Three-row Sierra",
    .shift = 3,
    .pattern = { { 0, 0, 0, 5, 3 }, { 2, 4, 5, 4, 2 }, { 0, 2, 3, 2, 0 } },
    .divisor = 32,
};

const qv_error_diffusion_kernel *const qv_error_diffusion_kernels[] = {
    &qv_error_diffusion_simple,
    &qv_error_diffusion_false_fs,
    &qv_error_diffusion_sierra_lite,
    &qv_error_diffusion_floyd_steinberg,
    &qv_error_diffusion_atkinson,
    &qv_error_diffusion_jarvis_judice_ninke,
    &qv_error_diffusion_stucki,
    &qv_error_diffusion_burkes,
    &qv_error_diffusion_sierra2,
    &qv_error_diffusion_sierra3,
    nullptr,
};

const int qv_num_error_diffusion_kernels =
    (int) (sizeof(qv_error_diffusion_kernels) / sizeof(qv_error_diffusion_kernels[0])) - 1;

const qv_error_diffusion_kernel *qv_find_error_diffusion_kernel(const char *name)
{
    if (!name)
        return nullptr;
    for (const qv_error_diffusion_kernel *const *k = qv_error_diffusion_kernels; *k; k++) {
        if (strcmp((*k)->name, name) == 0)
            return *k;
    }
    return nullptr;
}

QV_API_END
