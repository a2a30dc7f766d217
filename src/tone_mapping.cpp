// Tone-mapping framework: the preset list, parameter comparison, no-op test
// and inference, the working copy, table generation and sampling, the shared
// knee rule, and the simple curves (clip, reinhard, mobius, hable, gamma,
// linear).
#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "tone_mapping_internal.h"

namespace {

// Luminances that are NaN or negative count as 0; an infinite one as the
// largest float, so that every value a curve sees is finite.
float finite_luma(float v)
{
    // The negated test is what catches NaN, since every comparison with NaN is false.
    if (!(v > 0))
        return 0.0f;
    return std::min(v, FLT_MAX);
}

// The input is cleaned before the rescale and the result again after it, so a conversion that
// overflows or dips below zero still yields a finite value of at least 0.
float convert(qv_hdr_scaling from, qv_hdr_scaling to, float v)
{
    return finite_luma(qv_hdr_rescale(from, to, finite_luma(v)));
}

// v limited to [lo, hi]; NaN gives lo, and so does an inverted range.
float clamp_to(float v, float lo, float hi)
{
    // The upper limit goes first so that the lower one wins: with lo = 3 and hi = 2, a v of 5
    // becomes 2 and then 3.
    if (v > hi)
        v = hi;
    if (!(v >= lo))
        v = lo;
    return v;
}

// Runs the curve of a working copy over `lut`. A range that is empty or
// inverted has nothing to map: the entries stay and the caller's clamp turns
// them into target values.
void run_curve(float *lut, const qv_tone_map_params *params)
{
    // Past this test both spans are above 0, which the curves need because they divide by them or
    // by output_max.
    if (!(params->input_max > params->input_min) || !(params->output_max > params->output_min))
        return;

    // Both peaks are in the curve's own scaling here, so they compare directly. An output peak
    // within 1e-4 above the input still takes the forward map.
    if (params->output_max > params->input_max + 1e-4f) {
        // tone_map_prepare lowers output_max to input_max for a function without an inverse, so
        // this branch is reached only with one.
        assert(params->function->map_inverse);
        params->function->map_inverse(lut, params);
    } else if (params->function->map) {
        params->function->map(lut, params);
    }
}

// ---------------------------------------------------------------------------
// Simple curves. Below, P is the ratio of the input span to the output span
// and x' the entry's offset from the input black in units of the output span.

void map_clip(float *lut, const qv_tone_map_params *params)
{
    // The entries stay; the final clamp of generation clips them.
}

// Computes y = x' / (x' + offset) * gain, where gain brings the input peak to exactly 1. With c =
// 0.5 and P = 4, offset is 1 and gain 1.25: x' = 1 gives 0.625 and x' = 4 gives 0.8 * 1.25 = 1.
void map_reinhard(float *lut, const qv_tone_map_params *params)
{
    const float in_min = params->input_min, in_max = params->input_max;
    const float out_min = params->output_min, out_max = params->output_max;
    const float span = out_max - out_min;
    const float P = (in_max - in_min) / span;
    const float c = params->param;
    // The preset's range for c, 0.001 to 0.99, keeps this division finite and the offset above 0;
    // a zero offset would make the black entry 0 / 0.
    const float offset = (1.0f - c) / c;
    const float gain = (P + offset) / P;

    for (size_t i = 0; i < params->lut_size; i++) {
        const float x = (lut[i] - in_min) / span;
        lut[i] = x / (x + offset) * gain * span + out_min;
    }
}

// Keeps x' unchanged up to the knee j, then follows scale * (x' + a) / (x' + b), which leaves (j,
// j) with slope 1 and reaches 1 at x' = P. With j = 0.3 and P = 4, a is about -0.077, b 0.563 and
// scale 1.163, so x' = 4 gives 1.
void map_mobius(float *lut, const qv_tone_map_params *params)
{
    const float in_min = params->input_min, in_max = params->input_max;
    const float out_min = params->output_min, out_max = params->output_max;
    const float span = out_max - out_min;
    const float P = (in_max - in_min) / span;
    const float j = params->param;

    // This happens even though the output peak is held to the input peak, when the input black
    // lies higher: input 0.5 to 1 and output 0 to 1 give P = 0.5.
    if (P <= 1.0f) {
        // The output span holds the input span: nothing to compress. The
        // rational segment has no solution through (j, j) and (P, 1) here
        // (it jumps at the knee or turns negative), so stretch linearly.
        for (size_t i = 0; i < params->lut_size; i++)
            lut[i] = (lut[i] - in_min) / P + out_min;
        return;
    }

    const float a = -j * j * (P - 1.0f) / (j * j - 2.0f * j + P);
    // The floor keeps b finite when P is only a hair above 1.
    const float b = (j * j - 2.0f * j * P + P) / std::max(P - 1.0f, 1e-6f);
    const float scale = (b * b + 2.0f * b * j + j * j) / (b - a);

    for (size_t i = 0; i < params->lut_size; i++) {
        const float x = (lut[i] - in_min) / span;
        const float y = x <= j ? x : scale * (x + a) / (x + b);
        lut[i] = y * span + out_min;
    }
}

// The subtracted constant is the fraction's value at v = 0, 0.004 / 0.06, so black lands at about
// 0.
float hable_curve(float v)
{
    return (v * (0.15f * v + 0.05f) + 0.004f) / (v * (0.15f * v + 0.5f) + 0.06f) - 0.06666666f;
}

// Scales the input to 0..R, applies hable_curve and divides by its value at R, so that the input
// peak gives r = 1 and thus out_max. The result is spread over the output range in the 1/2.4 power
// domain, not linearly.
void map_hable(float *lut, const qv_tone_map_params *params)
{
    const float in_min = params->input_min, in_max = params->input_max;
    const float out_min = params->output_min, out_max = params->output_max;
    const float g = 1.0f / 2.4f;
    const float R = in_max / out_max;
    const float Rg = std::pow(R, g);
    const float peak = hable_curve(R);
    const float out_lo = std::pow(out_min, g), out_hi = std::pow(out_max, g);

    for (size_t i = 0; i < params->lut_size; i++) {
        const float l = tone_bt1886_ratio(lut[i], in_min, in_max);
        // Equals R * l^2.4, so l = 1 gives o = R, the point at which peak was taken.
        const float o = std::pow(Rg * l, 2.4f);
        // The curve's black is a few 1e-9 above 0 in exact arithmetic; keep
        // rounding from taking it below.
        const float r = std::pow(std::max(hable_curve(o), 0.0f) / peak, g);
        lut[i] = std::pow((out_hi - out_lo) * r + out_lo, 2.4f);
    }
}

// Linear up to the knee k, then (x' / P)^e. The exponent is chosen so that both parts meet at k
// and the input peak gives 1: with k = 0.5 and P = 4, e is 1/3, and x' = 0.5 gives 0.125^(1/3) =
// 0.5.
void map_gamma(float *lut, const qv_tone_map_params *params)
{
    const float in_min = params->input_min, in_max = params->input_max;
    const float out_min = params->output_min, out_max = params->output_max;
    const float span = out_max - out_min;
    const float P = (in_max - in_min) / span;
    const float k = params->param;
    // With k = 1 the exponent is 0, so entries above the knee all become 1, a plain clip.
    const float e = std::log(k) / std::log(k / P);

    for (size_t i = 0; i < params->lut_size; i++) {
        const float x = (lut[i] - in_min) / span;
        // Above the knee only when the input reaches past it (P > k), where
        // the exponent is finite.
        const float y = x <= k || !(P > k) ? x : std::pow(x / P, e);
        lut[i] = y * span + out_min;
    }
}

// Stretches the input range onto the output range, scaled by the exposure g. With g = 2 the middle
// of the input already reaches out_max, and the caller's clamp cuts what lies above. The same
// formula compresses and expands, so the preset uses it for both directions.
void map_linear(float *lut, const qv_tone_map_params *params)
{
    const float in_min = params->input_min, in_max = params->input_max;
    const float out_min = params->output_min, out_max = params->output_max;
    const float g = params->param;

    for (size_t i = 0; i < params->lut_size; i++)
        lut[i] = (out_max - out_min) * ((lut[i] - in_min) / (in_max - in_min) * g) + out_min;
}

} // namespace

// ---------------------------------------------------------------------------
// Presets

const qv_tone_map_function qv_tone_map_auto = {
    .name = "auto",
    .description = "Automatic selection",
    .scaling = QV_HDR_NORM,
};

// Having an inverse keeps tone_map_prepare from lowering the output peak to the input peak.
const qv_tone_map_function qv_tone_map_clip = {
    .name = "clip",
    .description = "No tone mapping (clip)",
    .scaling = QV_HDR_NORM,
    .map = map_clip,
    .map_inverse = map_clip,
};

const qv_tone_map_function qv_tone_map_reinhard = {
    .name = "reinhard",
    .description = "Reinhard",
    .param_desc = "Contrast",
    .param_min = 0.001f,
    .param_def = 0.5f,
    .param_max = 0.99f,
    .scaling = QV_HDR_NORM,
    .map = map_reinhard,
};

const qv_tone_map_function qv_tone_map_mobius = {
    .name = "mobius",
    .description = "Mobius",
    .param_desc = "Knee point",
    .param_min = 0.0f,
    .param_def = 0.3f,
    .param_max = 0.99f,
    .scaling = QV_HDR_NORM,
    .map = map_mobius,
};

const qv_tone_map_function qv_tone_map_hable = {
    .name = "hable",
    .description = "Filmic tone-mapping (Hable)",
    .scaling = QV_HDR_NORM,
    .map = map_hable,
};

// The lower limit above 0 keeps the logarithm of the knee finite.
const qv_tone_map_function qv_tone_map_gamma = {
    .name = "gamma",
    .description = "Gamma function with knee",
    .param_desc = "Knee point",
    .param_min = 0.001f,
    .param_def = 0.5f,
    .param_max = 1.0f,
    .scaling = QV_HDR_NORM,
    .map = map_gamma,
};

// The PQ scaling makes the stretch linear in PQ values rather than in light.
const qv_tone_map_function qv_tone_map_linear = {
    .name = "linear",
    .description = "Perceptually linear stretch",
    .param_desc = "Exposure",
    .param_min = 0.001f,
    .param_def = 1.0f,
    .param_max = 10.0f,
    .scaling = QV_HDR_PQ,
    .map = map_linear,
    .map_inverse = map_linear,
};

// The order here is the search order. The closing nullptr lets a caller walk the list without the
// count.
const qv_tone_map_function *const qv_tone_map_functions[] = {
    &qv_tone_map_auto,
    &qv_tone_map_clip,
    &qv_tone_map_st2094_40,
    &qv_tone_map_st2094_10,
    &qv_tone_map_bt2390,
    &qv_tone_map_bt2446a,
    &qv_tone_map_spline,
    &qv_tone_map_reinhard,
    &qv_tone_map_mobius,
    &qv_tone_map_hable,
    &qv_tone_map_gamma,
    &qv_tone_map_linear,
    nullptr,
};

// Counts the presets without the closing nullptr. It must change together with the list, because
// the name search dereferences that many entries.
const int qv_num_tone_map_functions = 12;

// The match is exact, including case; an unknown or null name gives nullptr.
const qv_tone_map_function *qv_find_tone_map_function(const char *name)
{
    if (!name)
        return nullptr;
    for (int i = 0; i < qv_num_tone_map_functions; i++) {
        if (std::strcmp(qv_tone_map_functions[i]->name, name) == 0)
            return qv_tone_map_functions[i];
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Parameters

bool qv_tone_map_params_equal(const qv_tone_map_params *a, const qv_tone_map_params *b)
{
    // Also makes two null pointers equal.
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    // Functions are compared by address, and floats exactly, so a NaN field makes two separate
    // objects differ even when they hold the same bits.
    return a->function == b->function && a->param == b->param &&
           a->input_scaling == b->input_scaling && a->output_scaling == b->output_scaling &&
           a->lut_size == b->lut_size && a->input_min == b->input_min &&
           a->input_max == b->input_max && a->input_avg == b->input_avg &&
           a->output_min == b->output_min && a->output_max == b->output_max &&
           qv_hdr_metadata_equal(&a->hdr, &b->hdr);
}

// Compares both ranges in nits. Blacks must agree within 1e-4, and the output peak may not fall
// 0.01 or more below the input's. A brighter output counts as a no-op only if the function cannot
// expand: from 100 to 200 nits, reinhard has nothing to do but spline does.
bool qv_tone_map_params_noop(const qv_tone_map_params *params)
{
    if (!params)
        return true;
    const qv_tone_map_function *fn = params->function ? params->function : &qv_tone_map_clip;
    const double in_min = qv_hdr_rescale(params->input_scaling, QV_HDR_NITS, params->input_min);
    const double in_max = qv_hdr_rescale(params->input_scaling, QV_HDR_NITS, params->input_max);
    const double out_min = qv_hdr_rescale(params->output_scaling, QV_HDR_NITS, params->output_min);
    const double out_max = qv_hdr_rescale(params->output_scaling, QV_HDR_NITS, params->output_max);
    // The auto entry has no inverse itself, but the curve it resolves to may have one.
    const bool can_expand = fn == &qv_tone_map_auto || fn->map_inverse;

    return std::fabs(in_min - out_min) < 1e-4 && out_max + 0.01 > in_max &&
           (out_max < in_max + 0.01 || !can_expand);
}

namespace {

// The checks run in order of precedence and the first match wins. With no anchors or average,
// peaks of 4 and 1 give r = 4 and pick bt2446a, while 4 and 2 give a spread of exactly 2 and fall
// through to bt2390.
const qv_tone_map_function *choose_auto(const qv_tone_map_params *params)
{
    const float in = qv_hdr_rescale(params->input_scaling, QV_HDR_NORM, params->input_max);
    const float out = qv_hdr_rescale(params->output_scaling, QV_HDR_NORM, params->output_max);
    const float r = in / out;

    // This curve has no inverse, so its metadata is used only when the output is no brighter than
    // the input.
    if (params->hdr.bezier.num_anchors > 0 && r >= 1.0f)
        return &qv_tone_map_st2094_40;
    // The spline takes its knee from tone_knee_point, which makes use of the average.
    if (params->input_avg != 0.0f)
        return &qv_tone_map_spline;
    if (r > 10.0f)
        return &qv_tone_map_spline;
    if (double(in) < 1.001 && double(out) < 1.001)
        return &qv_tone_map_linear;
    // The larger peak over the smaller, whichever side it is on. A NaN stays NaN and fails the
    // comparisons below, ending at bt2390.
    const float spread = std::isnan(r) ? 1.0f / r : std::max(r, 1.0f / r);
    if (spread > 2.0f && std::min(in, out) < 1.5f)
        return &qv_tone_map_bt2446a;
    // Expansion needs a curve with an inverse, which bt2390 lacks.
    if (r < 1.0f)
        return &qv_tone_map_spline;
    return &qv_tone_map_bt2390;
}

} // namespace

// Resolves the parameters in place and returns the function, which is then neither null nor auto.
// A param of 0 means unset, so mobius with 0 runs at 0.3 although its range starts at 0.
const qv_tone_map_function *qv_tone_map_params_infer(qv_tone_map_params *params)
{
    if (!params)
        return nullptr;
    if (!params->function)
        params->function = &qv_tone_map_clip;
    // A NaN parameter would turn every entry into NaN: it counts as unset.
    if (params->param == 0.0f || std::isnan(params->param))
        params->param = params->function->param_def;

    if (params->function == &qv_tone_map_auto) {
        params->function = choose_auto(params);
        // The caller's param was not meant for the curve just chosen, so that curve's default
        // replaces it.
        params->param = params->function->param_def;
    }

    const qv_tone_map_function *fn = params->function;
    // Curves without a parameter have both limits at 0, so theirs ends up as 0.
    if (params->param < fn->param_min)
        params->param = fn->param_min;
    else
        params->param = std::min(params->param, fn->param_max);
    return fn;
}

// Builds the copy the curves run on: function and param resolved, and all luminances in the
// function's scaling. The caller's object is not changed; params must not be null.
qv_tone_map_params tone_map_prepare(const qv_tone_map_params *params)
{
    qv_tone_map_params copy = *params;
    const qv_tone_map_function *fn = qv_tone_map_params_infer(&copy);
    const qv_hdr_scaling s = fn->scaling;

    // The copy's scalings are overwritten here, so the conversions below read the original ones
    // from params.
    copy.input_scaling = copy.output_scaling = s;
    copy.input_min = convert(params->input_scaling, s, params->input_min);
    copy.input_max = convert(params->input_scaling, s, params->input_max);
    copy.input_avg = convert(params->input_scaling, s, params->input_avg);
    copy.output_min = convert(params->output_scaling, s, params->output_min);
    copy.output_max = convert(params->output_scaling, s, params->output_max);
    // Without an inverse the curve can only compress, so a brighter display is driven no higher
    // than the input peak.
    if (!fn->map_inverse)
        copy.output_max = std::min(copy.output_max, copy.input_max);
    return copy;
}

// Picks the knee in PQ at fraction t of the input range, and blends the same fraction of the
// output range (k = 1) with the unchanged brightness (k = 0). For input 0..0.8, output 0..0.5, no
// average and k = 0.7, src is 0.32 and dst 0.2 * 0.7 + 0.32 * 0.3 = 0.236. The results return in
// the input and output scalings of params.
void tone_knee_point(float *out_src, float *out_dst, const qv_tone_map_params *params, float k)
{
    const float in_min = qv_hdr_rescale(params->input_scaling, QV_HDR_PQ, params->input_min);
    const float in_max = qv_hdr_rescale(params->input_scaling, QV_HDR_PQ, params->input_max);
    const float in_avg = qv_hdr_rescale(params->input_scaling, QV_HDR_PQ, params->input_avg);
    const float out_min = qv_hdr_rescale(params->output_scaling, QV_HDR_PQ, params->output_min);
    const float out_max = qv_hdr_rescale(params->output_scaling, QV_HDR_PQ, params->output_max);

    float t = 0.4f;
    if (params->input_avg != 0.0f) {
        const float ratio = (in_avg - in_min) / (in_max - in_min);
        // An empty range gives 0 / 0, and std::clamp would let the NaN through.
        t = std::isnan(ratio) ? 0.8f : std::clamp(ratio, 0.1f, 0.8f);
    }

    const float src = in_min * (1.0f - t) + in_max * t;
    float dst = (out_min * (1.0f - t) + out_max * t) * k + src * (1.0f - k);
    // Holds the knee between 10% and 80% of the output range, leaving room for the curve on both
    // sides.
    dst = std::max(dst, 0.9f * out_min + 0.1f * out_max);
    dst = std::min(dst, 0.2f * out_min + 0.8f * out_max);

    *out_src = qv_hdr_rescale(QV_HDR_PQ, params->input_scaling, src);
    *out_dst = qv_hdr_rescale(QV_HDR_PQ, params->output_scaling, dst);
}

// Position of x between lo and hi after a 1/2.4 power, limited to 0..1. With lo = 0 and hi = 1, x
// = 0.19 gives about 0.5.
float tone_bt1886_ratio(float x, float lo, float hi)
{
    const float g = 1.0f / 2.4f;
    const float lo_g = std::pow(lo, g);
    const float d = std::pow(hi, g) - lo_g;
    // An empty range would divide by zero, so it becomes a step at hi.
    if (!(d > 0))
        return x >= hi ? 1.0f : 0.0f;
    // A negative base with a fractional exponent would give NaN, hence the floor at 0.
    return std::clamp((std::pow(std::max(x, 0.0f), g) - lo_g) / d, 0.0f, 1.0f);
}

// The ratio raised back to linear light; with lo = 0 this is simply x / hi within the range.
float tone_bt1886_norm(float x, float lo, float hi)
{
    return std::pow(tone_bt1886_ratio(x, lo, hi), 2.4f);
}

// Undoes tone_bt1886_norm: 0 gives lo and 1 gives hi. A y above 1 goes past hi and is left to the
// caller's clamp.
float tone_bt1886_expand(float y, float lo, float hi)
{
    const float g = 1.0f / 2.4f;
    const float lo_g = std::pow(lo, g);
    return std::pow((std::pow(hi, g) - lo_g) * std::pow(std::max(y, 0.0f), g) + lo_g, 2.4f);
}

// ---------------------------------------------------------------------------
// Generation and sampling

void qv_tone_map_generate(float *out, const qv_tone_map_params *params)
{
    if (!out || !params)
        return;
    const qv_tone_map_params copy = tone_map_prepare(params);
    const qv_hdr_scaling s = copy.input_scaling;
    // out must have room for this many floats.
    const size_t n = params->lut_size;
    const float lo = finite_luma(params->input_min), hi = finite_luma(params->input_max);

    for (size_t i = 0; i < n; i++) {
        // Entries are evenly spaced in the caller's input scaling, not the curve's. With n = 5,
        // entry 1 sits at 0.25; a single entry takes the input black.
        const float a = n > 1 ? float(i) / float(n - 1) : 0.0f;
        out[i] = convert(params->input_scaling, s, lo * (1.0f - a) + hi * a);
    }

    run_curve(out, &copy);

    for (size_t i = 0; i < n; i++) {
        // Limits are applied before converting back, because output_min and output_max of the copy
        // are in the curve's scaling. A NaN from the curve becomes output_min.
        const float v = clamp_to(out[i], copy.output_min, copy.output_max);
        out[i] = convert(s, params->output_scaling, v);
    }
}

// Maps one value by running the curve over a table of one entry. The whole preparation is repeated
// on each call, so many lookups are cheaper through a generated table.
float qv_tone_map_sample(float x, const qv_tone_map_params *params)
{
    if (!params)
        return x;
    qv_tone_map_params copy = tone_map_prepare(params);
    // Must precede run_curve: the curves write lut_size entries, and v is only one float.
    copy.lut_size = 1;
    const qv_hdr_scaling s = copy.input_scaling;

    // Inputs outside the range take the value at its nearest end, and NaN that of the input black.
    x = clamp_to(x, finite_luma(params->input_min), finite_luma(params->input_max));
    float v = convert(params->input_scaling, s, x);
    run_curve(&v, &copy);
    v = clamp_to(v, copy.output_min, copy.output_max);
    return convert(s, params->output_scaling, v);
}

void qv_hdr_metadata_from_dovi_rpu(qv_hdr_metadata *out, const uint8_t *buf, size_t size)
{
    // Not supported: the output keeps whatever it held.
}
