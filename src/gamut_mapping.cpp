// Gamut-mapping framework: parameter helpers, the IPT grid generated in hue
// slices on worker threads, and the gamut records, cusp search and clip.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "colorspace_internal.h"
#include "gamut_mapping_internal.h"
#include "os.h"

namespace {

// ---------------------------------------------------------------------------
// PQ (SMPTE ST 2084) in linear light normalised to 1.0 at 10000 cd/m^2.

constexpr float pq_m1 = (float) qv_pq_m1;
constexpr float pq_m2 = (float) qv_pq_m2;
constexpr float pq_c1 = (float) qv_pq_c1;
constexpr float pq_c2 = (float) qv_pq_c2;
constexpr float pq_c3 = (float) qv_pq_c3;

// The samples for inputs 0 to 1 occupy indices 0 to 1023, and index 1024 is padding. pq_table_size
// - 2 is therefore the index of input 1.0, both when the table is filled and when it is read.
constexpr int pq_table_size = 1025;

struct pq_table {
    float v[pq_table_size];

    pq_table()
    {
        for (int i = 0; i < pq_table_size - 1; i++) {
            float x = (float) i / (pq_table_size - 2);
            float c = powf(x, 1.0f / pq_m2);
            // For small x the root falls below pq_c1. Without the clamp powf would get a negative
            // base with a fractional exponent and store NaN; with it these entries become 0.
            float num = fmaxf(c - pq_c1, 0.0f);
            v[i] = powf(num / (pq_c2 - pq_c3 * c), 1.0f / pq_m1);
        }
        // Padding so that a lookup of exactly 1.0 may read one entry further.
        v[pq_table_size - 1] = 1.0f;
    }
};

// Built when the library is loaded, before any worker can read it.
const pq_table pq_eotf_table;

// `out` must not be the same array as `in`, because each later row still reads all three inputs
// after the first result has been written.
inline void mat_apply(const qv_matrix3x3 &m, const float in[3], float out[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = m.m[i][0] * in[0] + m.m[i][1] * in[1] + m.m[i][2] * in[2];
}

// Bisection steps are bounded so that hostile luminance bounds (negative,
// infinite) cannot keep a worker spinning; sane inputs stop far earlier.
constexpr int max_bisect_steps = 100;
// Each golden-section step shrinks the bracket to 0.618 of its width, so a bracket of width 1
// drops below 5e-5 after 21 steps and the cap stays out of reach.
constexpr int max_golden_steps = 200;

// Takes the cosine and sine instead of the hue, so a bisection along one hue computes them once
// and not at each step.
inline bool in_gamut_at(float I, float c, float cos_h, float sin_h, const gamut_record *rec)
{
    float ipt[3] = { I, c * cos_h, c * sin_h };
    return ipt_in_gamut(ipt, rec);
}

// Size of the job and thread arrays in gamut_map_generate_run; gamut_map_num_slices rounds its
// rows up so that its result stays within this.
constexpr int max_slices = 32;

struct slice_job {
    const qv_gamut_map_params *params;
    float *out;
    // Index in the full grid, needed for the hue angle. `out` already points at this row, so it
    // must not be added to the pointer again.
    int first_row;
    int rows;
};

// The slices of one generation; every thread takes the next one not yet
// taken, so slices of unequal cost still keep all threads busy.
struct slice_queue {
    const slice_job *jobs;
    int count;
    // May run past `count`: each thread adds one more when it finds the queue empty.
    std::atomic<int> next;
};

// Writes the grid of one slice, then maps it in place.
void gamut_map_worker(const slice_job &job)
{
    const qv_gamut_map_params &p = *job.params;
    const int size_I = p.lut_size_I, size_C = p.lut_size_C, size_h = p.lut_size_h;
    const size_t stride = (size_t) p.lut_stride;

    float *entry = job.out;
    for (int i = job.first_row; i < job.first_row + job.rows; i++) {
        // The hue is spread over the full grid and not over the slice, so neighbouring slices join
        // up. With lut_size_h = 5 the rows lie at -pi, -pi/2, 0, pi/2 and pi; the first and last
        // are the same direction.
        double x = (double) i / (size_h - 1);
        double h = -std::numbers::pi * (1.0 - x) + std::numbers::pi * x;
        double cos_h = cos(h), sin_h = sin(h);
        for (int j = 0; j < size_C; j++) {
            // Chroma runs from 0 to 0.5, the same upper limit from which gamut_max_chroma starts
            // its search.
            float C = 0.5f * (float) j / (float) (size_C - 1);
            float P = (float) (C * cos_h), T = (float) (C * sin_h);
            // Intensity varies fastest, then chroma, then hue. Only the first three floats of an
            // entry are written; a larger stride leaves the others untouched.
            for (int k = 0; k < size_I; k++) {
                float t = (float) k / (float) (size_I - 1);
                entry[0] = p.min_luma * (1.0f - t) + p.max_luma * t;
                entry[1] = P;
                entry[2] = T;
                entry += stride;
            }
        }
    }

    // The callback sees a smaller grid made of this slice's rows. The change goes into a copy
    // because all threads read the same params. A missing function counts as clip, and a missing
    // callback leaves the generated grid as it is.
    qv_gamut_map_params slice = p;
    slice.lut_size_h = job.rows;
    const qv_gamut_map_function *fn = p.function ? p.function : &qv_gamut_map_clip;
    if (fn->map)
        fn->map(job.out, &slice);
}

void thread_main(void *arg)
{
    slice_queue &queue = *static_cast<slice_queue *>(arg);
    // fetch_add hands each index to exactly one thread. Relaxed order is enough, since the jobs
    // are filled in before any thread starts and the results are read after the joins.
    for (int s; (s = queue.next.fetch_add(1, std::memory_order_relaxed)) < queue.count;)
        gamut_map_worker(queue.jobs[s]);
}

bool checked_mul(size_t a, size_t b, size_t *res)
{
    // Dividing first detects the overflow without performing it. A zero `b` skips the division and
    // gives 0; on failure *res keeps its old value.
    if (b != 0 && a > SIZE_MAX / b)
        return false;
    *res = a * b;
    return true;
}

void clip_map(float *lut, const qv_gamut_map_params *params)
{
    // Hard clip: the grid stays as generated, and colours outside the target
    // are clipped later, in RGB.
}

} // namespace

// ---------------------------------------------------------------------------
// Building blocks of the mapping functions

float gamut_pq_eotf(float x)
{
    // Linear interpolation in the table: 0.5 becomes position 511.5, halfway between entries 511
    // and 512. Inputs outside [0, 1] are clamped, and NaN reads entry 0 because fmaxf returns its
    // other operand. At 1.0 the index is 1023 and the padding entry is read with weight 0.
    x = fminf(fmaxf(x, 0.0f), 1.0f) * (pq_table_size - 2);
    int i = (int) x;
    float f = x - (float) i;
    return pq_eotf_table.v[i] + f * (pq_eotf_table.v[i + 1] - pq_eotf_table.v[i]);
}

float gamut_pq_oetf(float x)
{
    // Negative light is clamped to 0, as powf would return NaN for it. Values above 1.0 are not
    // clamped, so the result can exceed 1, which the table in gamut_pq_eotf would then cut off.
    x = powf(fmaxf(x, 0.0f), pq_m1);
    return powf((pq_c1 + pq_c2 * x) / (1.0f + pq_c3 * x), pq_m2);
}

void gamut_ipt2lms(const float ipt[3], float lms[3])
{
    // The matrix yields PQ-encoded LMS, which is then decoded per channel. Decoding clamps to [0,
    // 1], so a colour outside that range does not survive a round trip through gamut_lms2ipt.
    mat_apply(qv_ipt_ipt2lms, ipt, lms);
    for (int i = 0; i < 3; i++)
        lms[i] = gamut_pq_eotf(lms[i]);
}

void gamut_lms2ipt(const float lms[3], float ipt[3])
{
    // The encoded values go into a buffer of their own, so `lms` and `ipt` may be the same array
    // here.
    float pq[3];
    for (int i = 0; i < 3; i++)
        pq[i] = gamut_pq_oetf(lms[i]);
    mat_apply(qv_ipt_lms2ipt, pq, ipt);
}

void gamut_record_init(gamut_record *rec, const qv_raw_primaries *primaries,
                       const qv_gamut_map_params *params, gamut_cusp *cusp)
{
    rec->rgb2lms = qv_ipt_rgb2lms(primaries);
    rec->lms2rgb = rec->rgb2lms;
    qv_matrix3x3_invert(&rec->lms2rgb);
    // The luma bounds stay PQ-encoded, while min_rgb and max_rgb hold the same bounds in linear
    // light. Comparing a value with the wrong pair gives wrong results without any error.
    rec->min_luma = params->min_luma;
    rec->max_luma = params->max_luma;
    // The margin of 1e-6 keeps colours that lie exactly on the boundary inside despite rounding in
    // the matrices: a max_luma of 1.0 accepts RGB up to about 1.000001.
    rec->min_rgb = gamut_pq_eotf(params->min_luma) - 1e-6f;
    rec->max_rgb = gamut_pq_eotf(params->max_luma) + 1e-6f;
    // The record only points to the cusp, so the cusp must live as long as the record and should
    // not be shared with another one. Resetting it empties the cache that gamut_find_cusp keeps
    // there.
    rec->cusp = cusp;
    *cusp = gamut_cusp{};
}

void gamut_prepare(const qv_gamut_map_params *params, gamut_record *out, gamut_cusp *out_cusp,
                   gamut_record *in, gamut_cusp *in_cusp)
{
    // Either pair may be left out by passing a null record. Both records get the same luma range
    // and differ only in their primaries.
    if (out)
        gamut_record_init(out, &params->output_gamut, params, out_cusp);
    if (in)
        gamut_record_init(in, &params->input_gamut, params, in_cusp);
}

bool ipt_in_gamut(const float ipt[3], const gamut_record *rec)
{
    float lms[3];
    mat_apply(qv_ipt_ipt2lms, ipt, lms);
    for (int i = 0; i < 3; i++) {
        // Tested before decoding, because gamut_pq_eotf clamps and would make an out-of-range
        // value look valid.
        if (lms[i] < rec->min_luma || lms[i] > rec->max_luma)
            return false;
        lms[i] = gamut_pq_eotf(lms[i]);
    }

    float rgb[3];
    mat_apply(rec->lms2rgb, lms, rgb);
    for (int i = 0; i < 3; i++) {
        // Written as a negated range test so that a NaN channel counts as outside.
        if (!(rgb[i] >= rec->min_rgb && rgb[i] <= rec->max_rgb))
            return false;
    }
    return true;
}

float gamut_max_chroma(float I, float h, float lo, const gamut_record *rec)
{
    const float cos_h = cosf(h), sin_h = sinf(h);
    // The tolerance follows the intensity: at I = 0.5 it is 2.5e-5, reached from a bracket of 0.5
    // after 15 halvings. At I = 0 it is 0, and the step limit has to end the loop.
    const float tol = 5e-5f * I;
    float hi = 0.5f;
    float c = (lo + hi) / 2;
    int steps = 0;
    do {
        // Assumes that chroma is inside the gamut from `lo` up to one boundary and outside beyond
        // it; the bracket closes in on that boundary.
        if (in_gamut_at(I, c, cos_h, sin_h, rec))
            lo = c;
        else
            hi = c;
        c = (lo + hi) / 2;
    } while (hi - lo > tol && ++steps < max_bisect_steps);
    // The midpoint of the last bracket, so it may lie outside the gamut by up to half the
    // bracket's width.
    return c;
}

gamut_cusp gamut_find_cusp(float h, const gamut_record *rec)
{
    // An intensity of 0 marks an empty cache. Hues within 0.001 share one result, so a grid row
    // costs a single search. The cache is written through a const record, so threads must not
    // share one.
    gamut_cusp *cache = rec->cusp;
    if (cache->I != 0 && fabsf(cache->h - h) < 0.001f)
        return *cache;

    // Golden-section search for the intensity of maximum chroma; the chroma
    // known at a bracket end is a lower bound that shortens the bisections.
    const float gr1 = 0.38196602f, gr2 = 0.618034f;
    float l = rec->min_luma;
    float w = rec->max_luma - rec->min_luma;
    float x1 = l + gr1 * w, x2 = l + gr2 * w;
    float c1 = gamut_max_chroma(x1, h, 0.0f, rec);
    float c2 = gamut_max_chroma(x2, h, 0.0f, rec);
    float c_left = 0.0f, c_right = 0.0f;

    for (int steps = 0; w > 5e-5f && steps < max_golden_steps; steps++) {
        // Relies on chroma having a single peak over intensity. In a bracket from 0 to 1 the
        // probes are 0.382 and 0.618; if the left one wins, the bracket becomes 0 to 0.618 and the
        // old left probe sits where the new right one belongs. Each step thus needs only one new
        // chroma search.
        w *= gr2;
        if (c1 > c2) {
            c_right = c2;
            x2 = x1;
            c2 = c1;
            x1 = l + gr1 * w;
            // The bound is lowered by 5e-5 because the chroma at the bracket end is itself a
            // bisection result and may be slightly too high.
            c1 = gamut_max_chroma(x1, h, c_left - 5e-5f, rec);
        } else {
            l = x1;
            c_left = c1;
            x1 = x2;
            c1 = c2;
            x2 = l + gr2 * w;
            c2 = gamut_max_chroma(x2, h, c_right - 5e-5f, rec);
        }
    }

    *cache = c2 < c1 ? gamut_cusp{ x1, c1, h } : gamut_cusp{ x2, c2, h };
    return *cache;
}

void gamut_boundary_clip(float ipt[3], float strength, const gamut_record *rec)
{
    const float I = ipt[0];
    // At or below the lowest intensity the only result is black, so hue and chroma are dropped
    // before any search.
    if (I <= rec->min_luma) {
        ipt[0] = rec->min_luma;
        ipt[1] = ipt[2] = 0.0f;
        return;
    }
    if (ipt_in_gamut(ipt, rec))
        return;

    const float C = sqrtf(ipt[1] * ipt[1] + ipt[2] * ipt[2]);
    const float h = atan2f(ipt[2], ipt[1]);
    const float cos_h = cosf(h), sin_h = sinf(h);

    // Strength 0 keeps intensity and hue and reduces chroma alone. The colour is known to be
    // outside, so its own chroma serves as the upper end.
    if (strength == 0.0f) {
        const float tol = 5e-5f * I;
        float lo = 0.0f, hi = C, c = C / 2;
        int steps = 0;
        do {
            if (in_gamut_at(I, c, cos_h, sin_h, rec))
                lo = c;
            else
                hi = c;
            c = (lo + hi) / 2;
        } while (hi - lo > tol && ++steps < max_bisect_steps);
        ipt[1] = c * cos_h;
        ipt[2] = c * sin_h;
        return;
    }

    // Towards the grey at the cusp's intensity, bending the path more for
    // bright, saturated colours.
    const float tol = fmaxf(5e-5f * I, 1e-7f);
    const gamut_cusp cusp = gamut_find_cusp(h, rec);
    // Lift is 0 at min_luma, 1 at the cusp and larger above it. With strength 1.8 and full chroma,
    // lift 0.5 gives e = 0.225 and lift 2 gives e = 14.4.
    const float lift = fmaxf((I - rec->min_luma) / (cusp.I - rec->min_luma), 0.0f);
    const float e = fminf(C / cusp.C, 1.0f) * lift * lift * lift * strength;

    // `t` is the share of chroma kept: 1 is the original colour, known to be outside, and small
    // values approach grey. At t = 0.5 an exponent of 0.225 keeps 86% of the distance to the
    // cusp's intensity, while 14.4 keeps almost none of it.
    float lo = 0.0f, hi = 1.0f, t = 0.5f;
    int steps = 0;
    do {
        float cand[3] = { powf(t, e) * (I - cusp.I) + cusp.I, C * t * cos_h, C * t * sin_h };
        if (ipt_in_gamut(cand, rec))
            lo = t;
        else
            hi = t;
        t = (lo + hi) / 2;
    } while (hi - lo > tol && ++steps < max_bisect_steps);

    // Must use the same path formula as `cand` above, or the result would not be the point that
    // was tested.
    ipt[0] = powf(t, e) * (I - cusp.I) + cusp.I;
    ipt[1] = C * t * cos_h;
    ipt[2] = C * t * sin_h;
}

// ---------------------------------------------------------------------------
// Grid generation

int gamut_map_num_slices(int lut_size_h, int *rows_per_slice)
{
    // In 64 bits: a hue size near INT_MAX must not wrap the rounding.
    const int64_t h = lut_size_h;
    // Rounds up twice: 33 hues give 2 rows per slice and 17 slices, the last with one row; 256
    // hues give 8 rows and 32 slices. lut_size_h must be at least 1, since 0 would make `b` the
    // divisor 0.
    const int64_t b = (h + max_slices - 1) / max_slices;
    if (rows_per_slice)
        *rows_per_slice = (int) b;
    return (int) ((h + b - 1) / b);
}

bool gamut_map_generate_run(float *out, const qv_gamut_map_params *params,
                            const gamut_map_run *run)
{
    if (!out || !params || !run)
        return false;
    const qv_gamut_map_params &p = *params;
    // Sizes below 2 would divide by zero when the grid positions are spread
    // over [0, 1]; the LUT is refused instead.
    if (p.lut_size_I < 2 || p.lut_size_C < 2 || p.lut_size_h < 2 || p.lut_stride < 3)
        return false;

    // row_floats ends as the number of floats in one hue row, and total as the size of the grid in
    // bytes. A grid of 48 x 32 with stride 3 has 4608 floats per row, so row 8 starts at float
    // 36864.
    size_t row_floats, total;
    if (!checked_mul((size_t) p.lut_size_I, (size_t) p.lut_size_C, &row_floats) ||
        !checked_mul(row_floats, (size_t) p.lut_stride, &row_floats) ||
        !checked_mul(row_floats, (size_t) p.lut_size_h, &total) ||
        !checked_mul(total, sizeof(float), &total) || total > PTRDIFF_MAX)
        return false;

    int rows_per_slice;
    const int num_slices = gamut_map_num_slices(p.lut_size_h, &rows_per_slice);

    slice_job jobs[max_slices];
    for (int s = 0; s < num_slices; s++) {
        int first = s * rows_per_slice;
        // Slices cover separate rows of `out`, so threads write without locking. The last one
        // takes whatever rows remain.
        jobs[s] = slice_job{
            .params = params,
            .out = out + (size_t) first * row_floats,
            .first_row = first,
            .rows = p.lut_size_h - first < rows_per_slice ? p.lut_size_h - first : rows_per_slice,
        };
    }

    // More threads than slices would find no work, and the thread array has no room for them. Zero
    // or a negative limit leaves all work to the caller.
    int num_threads = run->max_threads < num_slices ? run->max_threads : num_slices;
    if (num_threads < 0)
        num_threads = 0;

    slice_queue queue{ jobs, num_slices, { 0 } };
    qv_os_thread threads[max_slices];
    bool caller_works = num_threads == 0;
    for (int t = 0; t < num_threads; t++) {
        // allow_start can refuse each thread by its index; without it all may start.
        bool allowed = !run->allow_start || run->allow_start(t, run->priv);
        if (!allowed || !threads[t].start(thread_main, &queue))
            caller_works = true;
    }
    // A thread that could not be started leaves its share to the caller.
    if (caller_works)
        thread_main(&queue);
    // The queue and the jobs live on this stack frame, so it must not be left while a thread may
    // still read them.
    for (int t = 0; t < num_threads; t++)
        threads[t].join();
    return true;
}

// ---------------------------------------------------------------------------
// Public interface

const qv_gamut_map_function qv_gamut_map_clip = {
    .name = "clip",
    .description = "No gamut mapping (hard clip)",
    .map = clip_map,
    .bidirectional = false,
};

const qv_gamut_map_function *const qv_gamut_map_functions[] = {
    &qv_gamut_map_clip,
    &qv_gamut_map_perceptual,
    &qv_gamut_map_relative,
    &qv_gamut_map_saturation,
    &qv_gamut_map_absolute,
    &qv_gamut_map_desaturate,
    &qv_gamut_map_darken,
    &qv_gamut_map_highlight,
    &qv_gamut_map_linear,
    nullptr,
};

// Excludes the closing nullptr. It must change together with the table, because the search by name
// counts with it.
const int qv_num_gamut_map_functions = 9;

const qv_gamut_map_function *qv_find_gamut_map_function(const char *name)
{
    // The match is exact and case-sensitive; an unknown or null name gives nullptr.
    if (!name)
        return nullptr;
    for (int i = 0; i < qv_num_gamut_map_functions; i++) {
        if (strcmp(name, qv_gamut_map_functions[i]->name) == 0)
            return qv_gamut_map_functions[i];
    }
    return nullptr;
}

bool qv_gamut_map_params_equal(const qv_gamut_map_params *a, const qv_gamut_map_params *b)
{
    // Two null pointers are equal, one is not. Functions are compared by address, so a copy of a
    // preset differs from the preset, and a NaN luma makes params unequal even to themselves.
    if (!a || !b)
        return a == b;
    return a->function == b->function &&
           a->min_luma == b->min_luma &&
           a->max_luma == b->max_luma &&
           a->lut_size_I == b->lut_size_I &&
           a->lut_size_C == b->lut_size_C &&
           a->lut_size_h == b->lut_size_h &&
           a->lut_stride == b->lut_stride &&
           qv_raw_primaries_equal(&a->input_gamut, &b->input_gamut) &&
           qv_raw_primaries_equal(&a->output_gamut, &b->output_gamut);
}

bool qv_gamut_map_params_noop(const qv_gamut_map_params *params)
{
    if (!params)
        return true;
    const qv_gamut_map_function *fn = params->function;
    // Recognised by the callback, so a host's copy of "clip" counts too.
    if (!fn || !fn->map || fn->map == qv_gamut_map_clip.map)
        return true;

    const qv_raw_primaries &in = params->input_gamut, &out = params->output_gamut;
    if (!qv_primaries_superset(&out, &in))
        return false;
    // A different white point still needs mapping, even when the target covers the source.
    if (in.white.x != out.white.x || in.white.y != out.white.y)
        return false;
    // A bidirectional function also stretches colours into a larger target, so only identical
    // primaries make it do nothing.
    if (fn->bidirectional && !qv_raw_primaries_equal(&out, &in))
        return false;
    return true;
}

bool qv_gamut_map_generate(float *out, const qv_gamut_map_params *params)
{
    const gamut_map_run run = { .max_threads = max_slices, .allow_start = nullptr, .priv = nullptr };
    return gamut_map_generate_run(out, params, &run);
}

void qv_gamut_map_sample(float ipt[3], const qv_gamut_map_params *params)
{
    if (!ipt || !params || !params->function || !params->function->map)
        return;
    // The colour is treated as a grid with a single entry. Sizes of 1 are refused by
    // gamut_map_generate_run, which divides by size - 1, but the mapping functions only count
    // entries. Every call prepares its gamut records anew, so mapping many colours this way costs
    // far more than a grid.
    qv_gamut_map_params one = *params;
    one.lut_size_I = one.lut_size_C = one.lut_size_h = 1;
    one.lut_stride = 3;
    params->function->map(ipt, &one);
}
