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

// Cells per block of the energy array for the search of the lowest energy.
constexpr uint32_t BLOCK = 64;

// Working state of one blue-noise run: one block sized for the largest
// matrix. A cell (x, y) has the raster index x + y * size everywhere.
struct blue_noise_state {
    uint64_t kernel[MAX_CELLS];
    uint64_t energy[MAX_CELLS];
    uint32_t candidates[MAX_CELLS];
    uint32_t rank[MAX_CELLS];
    // Per block of cells: a lower bound of its lowest energy, which is the
    // lowest energy itself while `block_exact` is set.
    uint64_t block_low[MAX_CELLS / BLOCK];
    bool block_exact[MAX_CELLS / BLOCK];
    // Per kernel row with non-zero entries: the raster index and length of
    // the run from its first to its last non-zero entry.
    uint32_t span_begin[MAX_SIZE];
    uint32_t span_len[MAX_SIZE];
    int num_spans;
    // Cells per block for this size: 1 << block_shift, at most BLOCK.
    uint32_t block;
    int block_shift;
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
            uint64_t oldtotal = total;
            total += v;
            assert(total >= oldtotal);
            (void) oldtotal;
        }
    }
    return total;
}

// energy[k0 ..] += kernel[i0 ..] over `len` cells; the blocks it touches no
// longer know their lowest energy exactly. Written in pairs so that the
// compiler turns the additions into vector instructions.
void add_kernel_run(blue_noise_state *s, uint32_t k0, uint32_t i0, uint32_t len)
{
    uint64_t *energy = s->energy + k0;
    const uint64_t *kernel = s->kernel + i0;
    size_t j = 0;
    for (; j + 2 <= len; j += 2) {
        uint64_t a = energy[j] + kernel[j], b = energy[j + 1] + kernel[j + 1];
        energy[j] = a;
        energy[j + 1] = b;
    }
    if (j < len)
        energy[j] += kernel[j];

    const uint32_t last = (k0 + len - 1) >> s->block_shift;
    for (uint32_t b = k0 >> s->block_shift; b <= last; b++)
        s->block_exact[b] = false;
}

// The lowest energy among the unselected cells. Energies only grow, so the
// last exact value of a block stays a lower bound of it: a block whose bound
// is above the lowest exact value known needs no rescan. Afterwards every
// block holding a cell of the lowest energy is exact.
uint64_t lowest_energy(blue_noise_state *s, uint32_t num_blocks)
{
    uint64_t lowest = UINT64_MAX;
    for (uint32_t b = 0; b < num_blocks; b++) {
        if (s->block_exact[b] && s->block_low[b] < lowest)
            lowest = s->block_low[b];
    }
    for (uint32_t b = 0; b < num_blocks; b++) {
        if (s->block_exact[b] || s->block_low[b] > lowest)
            continue;
        const uint64_t *e = s->energy + ((size_t) b << s->block_shift);
        uint64_t low = UINT64_MAX;
        for (uint32_t k = 0; k < s->block; k++)
            low = e[k] < low ? e[k] : low;
        s->block_low[b] = low;
        s->block_exact[b] = true;
        if (low < lowest)
            lowest = low;
    }
    return lowest;
}

void blue_noise(blue_noise_state *s, float *data, int size)
{
    const uint32_t n = (uint32_t) size * (uint32_t) size;
    const int f = size / 2 - 1;
    const uint32_t centre = (uint32_t) (f + f * size);
    uint64_t total = fill_kernel(s->kernel, size);
    assert(total < SELECTED);
    (void) total;

    // The kernel is 0 outside a disc around its centre, so only the part of
    // each row between its first and its last non-zero entry is ever added:
    // the energy of about a fifth of the cells stays as it was at each rank.
    s->num_spans = 0;
    for (int y = 0; y < size; y++) {
        const uint64_t *row = s->kernel + (size_t) y * size;
        int x0 = 0, x1 = size - 1;
        while (x0 < size && !row[x0])
            x0++;
        if (x0 == size)
            continue;
        while (!row[x1])
            x1--;
        s->span_begin[s->num_spans] = (uint32_t) (x0 + y * size);
        s->span_len[s->num_spans] = (uint32_t) (x1 - x0 + 1);
        s->num_spans++;
    }

    s->block = n < BLOCK ? n : BLOCK;
    s->block_shift = 0;
    while ((1u << s->block_shift) < s->block)
        s->block_shift++;
    const uint32_t num_blocks = n >> s->block_shift;
    for (uint32_t b = 0; b < num_blocks; b++) {
        s->block_low[b] = 0;
        s->block_exact[b] = true;
    }

    tie_breaker rng;
    uint64_t *energy = s->energy;
    uint32_t *cand = s->candidates;
    uint32_t w = n / 2; // rank 0: every cell is empty and ties; start at (0, size/2)
    for (uint32_t j = 0;; j++) {
        energy[w] |= SELECTED;
        s->block_exact[w >> s->block_shift] = false;
        s->rank[w] = j;
        if (j == n - 1)
            break;

        // energy[k] += kernel[(k + centre - w) mod n]: the kernel wraps as one
        // cyclic run of n values, so kernel entry i lands on the cell
        // (i + w - centre) mod n, and each row's run of non-zero entries on
        // one contiguous run of cells, or two where it wraps past the end.
        const uint32_t delta = (w + n - centre) % n;
        for (int r = 0; r < s->num_spans; r++) {
            const uint32_t i0 = s->span_begin[r], len = s->span_len[r];
            const uint32_t k0 = (i0 + delta) % n;
            if (k0 + len <= n) {
                add_kernel_run(s, k0, i0, len);
            } else {
                add_kernel_run(s, k0, i0, n - k0);
                add_kernel_run(s, 0, i0 + (n - k0), len - (n - k0));
            }
        }

        // Every unselected cell of the lowest energy, in raster order
        // (selected cells carry the top bit and never qualify).
        const uint64_t lowest = lowest_energy(s, num_blocks);
        assert(lowest < SELECTED);
        uint32_t resnum = 0;
        for (uint32_t b = 0; b < num_blocks; b++) {
            if (!s->block_exact[b] || s->block_low[b] != lowest)
                continue;
            const uint32_t begin = b << s->block_shift, end = begin + s->block;
            for (uint32_t k = begin; k < end; k++) {
                cand[resnum] = k;
                resnum += energy[k] == lowest;
            }
        }
        assert(resnum > 0);

        w = resnum == 1 ? cand[0] : cand[rng.pick(resnum)];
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
