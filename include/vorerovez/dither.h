/* Threshold matrices for ordered and blue-noise dithering, and the
 * error-diffusion kernels. */
#ifndef VOREROVEZ_DITHER_H
#define VOREROVEZ_DITHER_H

#include <stdbool.h>

#include <vorerovez/config.h>

QV_API_BEGIN

/* Fills data[size * size] (row-major) with the ordered (Bayer) matrix: the
 * values k / size^2, k = 0 .. size^2 - 1, each once. `size` must be a power
 * of two (1 gives the single value 0); any other size, or NULL data, writes
 * nothing and returns false. */
QV_API bool qv_generate_bayer_matrix(float *data, int size);

/* Fills data[size * size] (row-major) with a blue-noise matrix made by the
 * void-and-cluster method: the values k / size^2, each once. `size` must be
 * a power of two from 2 to 256; any other size, or NULL data, writes nothing
 * and returns false. Ties are broken by the library's own pseudo-random
 * generator, seeded the same way on every call, so the result depends only
 * on `size` and calls are safe from any thread. Costs about size^4
 * additions: some milliseconds at 64, about a second at 256. */
QV_API bool qv_generate_blue_noise(float *data, int size);

/* An error-diffusion kernel. Read-only data. */
typedef struct qv_error_diffusion_kernel {
    /* Short identifier, e.g. "floyd-steinberg". Default NULL. */
    const char *name;
    /* Human-readable description. Default NULL. */
    const char *description;
    /* Columns each row lags behind the row above it in the diffusion
     * wavefront; every non-zero weight at row offset y and column offset dx
     * has dx + y * shift > 0. Default 0. */
    int shift;
    /* Weights by row offset 0, 1, 2 and column offset -2 .. +2; in row 0
     * only the columns +1 and +2 are used. Default all 0. */
    int pattern[3][5];
    /* The weights are divided by it. Default 0 (unset; must be positive). */
    int divisor;
} qv_error_diffusion_kernel;

QV_API extern const struct qv_error_diffusion_kernel qv_error_diffusion_simple;
QV_API extern const struct qv_error_diffusion_kernel qv_error_diffusion_false_fs;
QV_API extern const struct qv_error_diffusion_kernel qv_error_diffusion_sierra_lite;
QV_API extern const struct qv_error_diffusion_kernel qv_error_diffusion_floyd_steinberg;
QV_API extern const struct qv_error_diffusion_kernel qv_error_diffusion_atkinson;
QV_API extern const struct qv_error_diffusion_kernel qv_error_diffusion_jarvis_judice_ninke;
QV_API extern const struct qv_error_diffusion_kernel qv_error_diffusion_stucki;
QV_API extern const struct qv_error_diffusion_kernel qv_error_diffusion_burkes;
QV_API extern const struct qv_error_diffusion_kernel qv_error_diffusion_sierra2;
QV_API extern const struct qv_error_diffusion_kernel qv_error_diffusion_sierra3;

/* The ten kernels above in that order, then NULL. */
QV_API extern const struct qv_error_diffusion_kernel *const qv_error_diffusion_kernels[];
QV_API extern const int qv_num_error_diffusion_kernels;

/* The first kernel whose name equals `name` byte for byte; NULL for a NULL
 * or unknown name. */
QV_API const struct qv_error_diffusion_kernel *qv_find_error_diffusion_kernel(const char *name);

QV_API_END

#endif /* VOREROVEZ_DITHER_H */
