// ICC colour management: opening a profile with Little CMS and estimating its
// approximation, the 3-D LUTs between the two, and the decode/encode stages.
#include <vorerovez/shaders/icc.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <lcms2.h>
#include <lcms2_plugin.h>

#include "hash.h"
#include "log.h"
#include "qv_alloc.h"
#include "shaders.h"
#include "shaders/lut_service.h"

const struct qv_icc_params qv_icc_default_params = {
    /* .intent = */ QV_INTENT_RELATIVE_COLORIMETRIC,
    /* .size_r = */ 0,
    /* .size_g = */ 0,
    /* .size_b = */ 0,
    /* .max_luma = */ 203.0f,
    /* .force_bpc = */ false,
    /* .cache_priv = */ nullptr,
    /* .cache_save = */ nullptr,
    /* .cache_load = */ nullptr,
};

// The object with what the host does not see. A root allocation.
struct qv_icc_object_internal : qv_icc_object_t {
    qv_log log;
    cmsContext cms;
    cmsHPROFILE profile;
    cmsHPROFILE approx; // the approximation space
    float lift;         // L: the curve's black lift
    float lift_scale;   // 1 - L
    float scale;        // max_luma in normalised units
    cmsCIEXYZ black;    // detected black point, relative to white
    float gamma_stddev;
    uint64_t lut_signature;
};

// Fills one direction's table: the LUT service's fill and the tests call it.
void qv_icc_fill_lut(qv_icc_object icc, bool decode, void *data, int w, int h, int d);

namespace {

constexpr int num_probes = 260;
constexpr size_t max_fixed_size = 256;
constexpr size_t max_auto_size = 129;
constexpr double max_lut_entries = 1e6;
// Distance from 0 or 1 within which a grey's Y counts as clipped: far above
// the rounding of the probe transform, far below what a real curve gives
// except its darkest grey at exponents above 2.5, which barely moves the mean.
constexpr double clip_tolerance = 1e-6;

qv_icc_object_internal *internal_of(qv_icc_object icc)
{
    return static_cast<qv_icc_object_internal *>(const_cast<qv_icc_object_t *>(icc));
}

void cms_error(cmsContext cms, cmsUInt32Number code, const char *text)
{
    qv_log log = static_cast<qv_log>(cmsGetContextUserData(cms));
    QV_ERR(log, "lcms2: [%d] %s", (int) code, text ? text : "");
}

// Red, green, blue, white, black, grey 128, then the greys 1 .. 254.
void fill_probes(uint8_t rgb[num_probes][3])
{
    static const uint8_t fixed[6][3] = {
        { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 },
        { 255, 255, 255 }, { 0, 0, 0 }, { 128, 128, 128 },
    };
    memcpy(rgb, fixed, sizeof(fixed));
    for (int k = 1; k <= 254; k++)
        rgb[5 + k][0] = rgb[5 + k][1] = rgb[5 + k][2] = (uint8_t) k;
}

qv_cie_xy chromaticity(const cmsCIEXYZ &c)
{
    const double sum = c.X + c.Y + c.Z;
    if (!(std::isfinite(sum) && sum > 0))
        return {}; // a broken probe reads as unknown
    return { (float) (c.X / sum), (float) (c.Y / sum) };
}

// Transforms the probe colours to absolute XYZ, without adaptation.
bool probe_profile(qv_icc_object_internal *p, cmsCIEXYZ out[num_probes])
{
    cmsHPROFILE xyz = cmsCreateXYZProfileTHR(p->cms);
    if (!xyz)
        return false;
    const double state = cmsSetAdaptationStateTHR(p->cms, 0.0);
    cmsHTRANSFORM tf = cmsCreateTransformTHR(p->cms, p->profile, TYPE_RGB_8, xyz, TYPE_XYZ_DBL,
                                             INTENT_ABSOLUTE_COLORIMETRIC,
                                             cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
    cmsSetAdaptationStateTHR(p->cms, state);
    cmsCloseProfile(xyz);
    if (!tf)
        return false;

    uint8_t rgb[num_probes][3];
    fill_probes(rgb);
    cmsDoTransform(tf, rgb, out, num_probes);
    cmsDeleteTransform(tf);
    return true;
}

// The mean and deviation of the local exponents of the grey ramp.
bool estimate_gamma(qv_icc_object_internal *p, const cmsCIEXYZ probe[num_probes])
{
    const double y_black = std::max(probe[4].Y, 0.0);
    const double y_mid = probe[5].Y;
    double gamma = y_mid > 0 && std::isfinite(y_mid) ? std::log(y_mid) / std::log(0.5) : 1.0;
    double lift = std::pow(y_black, 1.0 / gamma);

    // Welford's running mean and sum of squared deviations.
    double mean = 0, m2 = 0;
    int n = 0;
    for (int k = 1; k <= 254; k++) {
        const double y = probe[5 + k].Y;
        // Greys the profile clips to black or white carry no exponent. Little
        // CMS does not return them as exactly 0 or 1 (white comes back as
        // 1 - 2e-10), and taken as data such a grey gives an exponent near 0
        // that drags the mean down, so Y within a tolerance of either end
        // counts as clipped.
        if (!(y > clip_tolerance && y < 1 - clip_tolerance))
            continue;
        const double e = std::log(y) / std::log(lift + (k / 255.0) * (1 - lift));
        n++;
        const double delta = e - mean;
        mean += delta / n;
        m2 += delta * (e - mean);
        lift = std::pow(y_black, 1.0 / mean);
    }

    const double stddev = std::sqrt(m2 / (n - 1));
    p->gamma_stddev = (float) stddev;
    QV_INFO(p->log, "Detected profile approximation gamma %.3f", mean);
    if (stddev > 0.5) {
        QV_WARN(p->log, "Detected profile gamma (%.3f) very far from pure power response "
                        "(stddev=%.1f), suspected unusual or broken profile. Using anyway, but "
                        "results may be poor.", mean, stddev);
    }
    // Even a profile accepted as unusual needs a usable exponent: the curve
    // divides by it and raises to it.
    if (!(mean > 0 && std::isfinite(mean))) {
        QV_ERR(p->log, "Arithmetic error in ICC profile gamma estimation? Please open an issue");
        return false;
    }
    p->gamma = (float) mean;
    return true;
}

bool detect_black_point(qv_icc_object_internal *p)
{
    qv_icc_params &params = p->params;
    for (;;) {
        const int intent = params.intent == INTENT_ABSOLUTE_COLORIMETRIC
                               ? INTENT_RELATIVE_COLORIMETRIC : params.intent;
        // A black as bright as white (or no number at all) leaves no range
        // to approximate: it counts as a failed detection.
        if (cmsDetectDestinationBlackPoint(&p->black, p->profile, intent, 0) &&
            p->black.Y < 1 && std::isfinite(p->black.X) && std::isfinite(p->black.Z)) {
            p->black.Y = std::max(p->black.Y, 0.0);
            break;
        }
        if (cmsGetEncodedICCversion(p->profile) >= 0x4000000 &&
            params.intent != INTENT_PERCEPTUAL) {
            params.intent = INTENT_PERCEPTUAL;
            continue;
        }
        QV_ERR(p->log, "Failed detecting ICC profile black point!");
        return false;
    }

    const cmsCIEXYZ *lumi = (const cmsCIEXYZ *) cmsReadTag(p->profile, cmsSigLuminanceTag);
    if (lumi) {
        QV_DEBUG(p->log, "Detected raw white point X=%.2f Y=%.2f Z=%.2f cd/m^2",
                 lumi->X, lumi->Y, lumi->Z);
    }
    QV_DEBUG(p->log, "Detected raw black point X=%.6f%% Y=%.6f%% Z=%.6f%%",
             p->black.X * 100, p->black.Y * 100, p->black.Z * 100);

    float max_luma = params.max_luma;
    if (!(max_luma > 0 && std::isfinite(max_luma))) {
        // A luminance tag that names no usable peak is ignored.
        max_luma = 203.0f;
        if (lumi && lumi->Y > 0 && std::isfinite(lumi->Y) && lumi->Y < FLT_MAX)
            max_luma = (float) lumi->Y;
    }
    p->csp.hdr.max_luma = max_luma;
    p->csp.hdr.min_luma = (float) std::max(max_luma * p->black.Y, 1e-6);
    QV_INFO(p->log, "Using ICC contrast %.0f:1", p->csp.hdr.max_luma / p->csp.hdr.min_luma);
    return true;
}

// The 3-input CLUT grids of the first lookup table present for the intent.
void clut_grid_sizes(qv_icc_object_internal *p, size_t size[3])
{
    const int intent = p->params.intent;
    const struct {
        cmsTagSignature tag;
        bool usable;
    } tags[] = {
        { cmsSigBToA2Tag, intent == INTENT_SATURATION },
        { cmsSigBToA1Tag, intent != INTENT_PERCEPTUAL },
        { cmsSigBToA0Tag, true },
        { cmsSigAToB2Tag, intent == INTENT_SATURATION },
        { cmsSigAToB1Tag, intent != INTENT_PERCEPTUAL },
        { cmsSigAToB0Tag, true },
    };

    for (const auto &t : tags) {
        if (!t.usable)
            continue;
        const cmsPipeline *lut = (const cmsPipeline *) cmsReadTag(p->profile, t.tag);
        if (!lut)
            continue;
        for (const cmsStage *st = cmsPipelineGetPtrToFirstStage(lut); st; st = cmsStageNext(st)) {
            if (cmsStageType(st) != cmsSigCLutElemType || cmsStageInputChannels(st) != 3)
                continue;
            const _cmsStageCLutData *clut = (const _cmsStageCLutData *) cmsStageData(st);
            if (!clut || !clut->Params)
                continue;
            for (int i = 0; i < 3; i++)
                size[i] = std::max(size[i], (size_t) clut->Params->nSamples[i]);
        }
        return;
    }
}

bool choose_lut_size(qv_icc_object_internal *p)
{
    qv_icc_params &params = p->params;
    size_t *sizes[3] = { &params.size_r, &params.size_g, &params.size_b };

    if (params.size_r && params.size_g && params.size_b) {
        // The table spaces its inputs by 65535 / (size - 1), and a fixed
        // size is allocated as given: both ends are bounded.
        for (size_t *s : sizes) {
            if (*s < 2 || *s > max_fixed_size) {
                QV_ERR(p->log, "Invalid fixed 3DLUT size %zux%zux%zu: each axis must lie in "
                               "2..%zu", params.size_r, params.size_g, params.size_b,
                       max_fixed_size);
                return false;
            }
        }
        QV_DEBUG(p->log, "Using fixed 3DLUT size: %dx%dx%d", (int) params.size_r,
                 (int) params.size_g, (int) params.size_b);
        return true;
    }

    size_t grid[3] = {};
    clut_grid_sizes(p, grid);
    const double black_y = p->black.Y;
    const double stddev = p->gamma_stddev;
    for (int i = 0; i < 3; i++) {
        size_t s = std::max(*sizes[i], (size_t) 9);
        if (black_y > 1e-4) {
            // Computed in double and bounded before any conversion.
            const double need = 2 * std::ceil(std::pow(black_y, -1.0 / p->gamma));
            if (need > (double) s)
                s = need < (double) max_auto_size ? (size_t) need : max_auto_size;
        }
        if (stddev > 0.01)
            s = std::max(s, (size_t) 65);
        else if (stddev > 0.001)
            s = std::max(s, (size_t) 33);
        else if (stddev > 1e-4)
            s = std::max(s, (size_t) 17);
        s = std::max(s, grid[i]);
        *sizes[i] = std::min(s, max_auto_size);
    }

    const double product = (double) params.size_r * params.size_g * params.size_b;
    if (product > max_lut_entries) {
        const double f = std::cbrt(max_lut_entries / product);
        // A relative slack keeps an exact result (129 * 100/129) from
        // rounding up past it.
        for (size_t *s : sizes)
            *s = (size_t) std::ceil(*s * f * (1 - 1e-12));
    }
    QV_INFO(p->log, "Chosen 3DLUT size: %dx%dx%d", (int) params.size_r, (int) params.size_g,
            (int) params.size_b);
    return true;
}

void choose_primaries(qv_icc_object_internal *p)
{
    const qv_raw_primaries *measured = &p->csp.hdr.prim;
    for (int prim = 1; prim <= QV_COLOR_PRIMARIES_ACES_AP1; prim++) {
        if (qv_raw_primaries_similar(measured, qv_raw_primaries_get(prim))) {
            p->approx_primaries = p->csp.primaries = prim;
            return;
        }
    }

    qv_color_primaries best = QV_COLOR_PRIMARIES_UNKNOWN;
    for (int prim = 1; prim <= QV_COLOR_PRIMARIES_ACES_AP1; prim++) {
        const qv_raw_primaries *raw = qv_raw_primaries_get(prim);
        if (!qv_primaries_superset(raw, measured))
            continue;
        if (!best || qv_primaries_superset(qv_raw_primaries_get(best), raw))
            best = prim;
    }
    if (!best) {
        QV_WARN(p->log, "ICC profile too wide to handle, colors may be clipped!");
        best = QV_COLOR_PRIMARIES_ACES_AP0;
    }
    p->approx_primaries = best;
}

bool build_approximation(qv_icc_object_internal *p)
{
    const float max_luma = p->csp.hdr.max_luma;
    p->scale = qv_hdr_rescale(QV_HDR_NITS, QV_HDR_NORM, max_luma);
    p->lift = (float) std::pow((double) p->csp.hdr.min_luma / max_luma, 1.0 / p->gamma);
    p->lift_scale = 1.0f - p->lift;

    const qv_raw_primaries *raw = qv_raw_primaries_get(p->approx_primaries);
    const cmsCIExyY white = { raw->white.x, raw->white.y, 1.0 };
    const cmsCIExyYTRIPLE prim = {
        { raw->red.x, raw->red.y, 1.0 },
        { raw->green.x, raw->green.y, 1.0 },
        { raw->blue.x, raw->blue.y, 1.0 },
    };
    const cmsFloat64Number curve_params[3] = { p->gamma, p->lift_scale, p->lift };
    cmsToneCurve *curve = cmsBuildParametricToneCurve(p->cms, 2, curve_params);
    if (!curve)
        return false;
    cmsToneCurve *curves[3] = { curve, curve, curve };
    p->approx = cmsCreateRGBProfileTHR(p->cms, &white, &prim, curves);
    cmsFreeToneCurve(curve);
    if (!p->approx)
        return false;
    cmsSetHeaderRenderingIntent(p->approx, (cmsUInt32Number) p->params.intent);
    cmsSetProfileVersion(p->approx, 2.2);
    return true;
}

uint64_t lut_signature(const qv_icc_object_internal *p)
{
    const qv_icc_params &params = p->params;
    const double max_luma = p->csp.hdr.max_luma;
    uint64_t luma_bits;
    memcpy(&luma_bits, &max_luma, sizeof(luma_bits));

    uint64_t h = p->signature;
    h = qv_hash_combine(h, (uint64_t) params.intent);
    h = qv_hash_combine(h, params.size_r);
    h = qv_hash_combine(h, params.size_g);
    h = qv_hash_combine(h, params.size_b);
    h = qv_hash_combine(h, params.force_bpc);
    h = qv_hash_combine(h, luma_bits);
    return h;
}

} // namespace

qv_icc_object qv_icc_open(qv_log log, const qv_icc_profile *profile,
                          const struct qv_icc_params *params)
{
    if (!profile || !profile->data)
        return nullptr;

    qv_icc_object_internal *p = qv_znew<qv_icc_object_internal>(nullptr);
    p->params = params ? *params : qv_icc_default_params;
    p->signature = profile->signature;
    p->log = log;
    qv_icc_object icc = p;

    p->cms = cmsCreateContext(nullptr, log);
    if (!p->cms) {
        QV_ERR(log, "Failed creating LittleCMS context!");
        qv_free(p);
        return nullptr;
    }
    cmsSetLogErrorHandlerTHR(p->cms, cms_error);

    QV_INFO(log, "Opening ICC profile..");
    cmsCIEXYZ probe[num_probes];
    // Little CMS takes the length as 32 bits; a longer blob is no profile.
    if (profile->len <= UINT32_MAX)
        p->profile = cmsOpenProfileFromMemTHR(p->cms, profile->data, (cmsUInt32Number) profile->len);
    if (!p->profile) {
        QV_ERR(log, "Failed opening ICC profile");
        goto error;
    }
    if (cmsGetColorSpace(p->profile) != cmsSigRgbData) {
        QV_ERR(log, "Invalid ICC profile: not RGB");
        goto error;
    }
    if (p->params.intent < 0 || p->params.intent > INTENT_ABSOLUTE_COLORIMETRIC) {
        const cmsUInt32Number header = cmsGetHeaderRenderingIntent(p->profile);
        // The header is host bytes: an intent it cannot name reads as perceptual.
        p->params.intent = header <= INTENT_ABSOLUTE_COLORIMETRIC ? (int) header
                                                                  : INTENT_PERCEPTUAL;
    }

    if (!probe_profile(p, probe)) {
        QV_ERR(log, "Failed probing ICC profile");
        goto error;
    }
    p->csp.hdr.prim.red = chromaticity(probe[0]);
    p->csp.hdr.prim.green = chromaticity(probe[1]);
    p->csp.hdr.prim.blue = chromaticity(probe[2]);
    p->csp.hdr.prim.white = chromaticity(probe[3]);

    if (!estimate_gamma(p, probe) || !detect_black_point(p) || !choose_lut_size(p))
        goto error;
    choose_primaries(p);
    if (!build_approximation(p)) {
        QV_ERR(log, "Failed creating ICC approximation profile");
        goto error;
    }
    p->lut_signature = lut_signature(p);
    return icc;

error:
    qv_icc_close(&icc);
    return nullptr;
}

void qv_icc_close(qv_icc_object *icc)
{
    if (!icc || !*icc)
        return;
    qv_icc_object_internal *p = internal_of(*icc);
    if (p->approx)
        cmsCloseProfile(p->approx);
    if (p->profile)
        cmsCloseProfile(p->profile);
    if (p->cms)
        cmsDeleteContext(p->cms);
    qv_free(p);
    *icc = nullptr;
}

// Fills a w x h x d table of 16-bit RGBA entries (x fastest) for one
// direction, from the host's cache when it has the table.
void qv_icc_fill_lut(qv_icc_object icc, bool decode, void *data, int w, int h, int d)
{
    qv_icc_object_internal *p = internal_of(icc);
    const uint64_t signature = decode ? p->lut_signature : ~p->lut_signature;
    const size_t size = (size_t) w * h * d * 8;
    const qv_icc_params &params = p->params;
    if (params.cache_load && params.cache_load(params.cache_priv, signature, data, size)) {
        QV_INFO(p->log, "Using cached 3DLUT (0x%llX)", (unsigned long long) signature);
        return;
    }

    clock_t start = qv_clock();
    cmsHPROFILE src = decode ? p->profile : p->approx;
    cmsHPROFILE dst = decode ? p->approx : p->profile;
    cmsHTRANSFORM tf = cmsCreateTransformTHR(p->cms, src, TYPE_RGB_16, dst, TYPE_RGBA_16,
                                             (cmsUInt32Number) params.intent,
                                             cmsFLAGS_BLACKPOINTCOMPENSATION |
                                                 cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    if (!tf)
        return;
    clock_t after = qv_clock();
    qv_log_duration(p->log, start, after, "creating ICC transform");
    start = after;

    uint16_t *table = static_cast<uint16_t *>(data);
    uint16_t *row = qv_calloc<uint16_t>(nullptr, (size_t) w * 3);
    for (int i = 0; i < d; i++) {
        for (int j = 0; j < h; j++) {
            for (int k = 0; k < w; k++) {
                row[k * 3 + 0] = (uint16_t) (k * 65535 / (w - 1));
                row[k * 3 + 1] = (uint16_t) (j * 65535 / (h - 1));
                row[k * 3 + 2] = (uint16_t) (i * 65535 / (d - 1));
            }
            uint16_t *out = table + ((size_t) i * h + j) * w * 4;
            // The transform writes no alpha; a defined value keeps the
            // table (and what the host caches) reproducible.
            memset(out, 0, (size_t) w * 4 * sizeof(uint16_t));
            cmsDoTransform(tf, row, out, (cmsUInt32Number) w);

            if (!params.force_bpc || row[1] > 4095)
                continue;
            for (int k = 0; k < w; k++) {
                const int s = row[k * 3] + 2 * row[k * 3 + 1] + row[k * 3 + 2];
                if (s > 16383)
                    break;
                const int t = s / 4;
                for (int c = 0; c < 3; c++) {
                    uint16_t &v = out[k * 4 + c];
                    v = (uint16_t) (((v + 4096 - t) * t) >> 12);
                }
            }
        }
    }
    qv_free(row);

    qv_log_duration(p->log, start, qv_clock(), "generating ICC 3DLUT");
    cmsDeleteTransform(tf);
    if (params.cache_save)
        params.cache_save(params.cache_priv, signature, data, size);
}

namespace {

// The table is computed (and cached by the host) as 16-bit RGBA entries.
// With the 16-bit format the request names they are stored as they are;
// without it (see begin_stage) the entries are float, and the table is
// widened in place: the buffer holds 16 bytes per entry, and going backwards
// every 16-bit value is read before its bytes are overwritten.
void fill_table(void *data, const qv_shader_lut_params *params, bool decode)
{
    const int w = params->width, h = params->height, d = params->depth;
    qv_icc_fill_lut(static_cast<qv_icc_object>(params->priv), decode, data, w, h, d);
    if (params->fmt)
        return;
    uint8_t *bytes = static_cast<uint8_t *>(data);
    for (size_t n = (size_t) w * h * d * 4; n-- > 0;) {
        uint16_t v;
        memcpy(&v, bytes + n * 2, sizeof(v));
        const float f = v / 65535.0f;
        memcpy(bytes + n * 4, &f, sizeof(f));
    }
}

void fill_decode(void *data, const qv_shader_lut_params *params)
{
    fill_table(data, params, true);
}

void fill_encode(void *data, const qv_shader_lut_params *params)
{
    fill_table(data, params, false);
}

// The require, then the LUT of one direction; its accessor, or NULL with the
// shader failed.
const char *begin_stage(qv_shader sh, qv_icc_object icc, qv_shader_obj *lut_obj, bool decode,
                        const char *name)
{
    if (!qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return nullptr;
    if (!icc) {
        QV_ERR(sh->log, "%s: no ICC object", name);
        sh->failed = true;
        return nullptr;
    }

    const qv_icc_object_internal *p = internal_of(icc);
    // The table is held as 16-bit unsigned-normalised RGBA, the precision it
    // is computed in, in a format the GPU samples with linear filtering. A
    // GPU without such a format gets float entries instead, in whatever
    // storage the service finds for them.
    qv_shader_lut_params lp = {};
    lp.object = lut_obj;
    lp.var_type = QV_VAR_FLOAT;
    lp.lut_type = SH_LUT_AUTO;
    lp.fmt = qv_find_fmt(sh->info->params.gpu, QV_FMT_UNORM, 4, 16, 16,
                         (qv_fmt_caps) (QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR));
    lp.method = SH_LUT_TETRAHEDRAL;
    lp.width = (int) p->params.size_r;
    lp.height = (int) p->params.size_g;
    lp.depth = (int) p->params.size_b;
    lp.comps = 4;
    lp.signature = decode ? p->lut_signature : ~p->lut_signature;
    lp.fill = decode ? fill_decode : fill_encode;
    lp.priv = const_cast<qv_icc_object_t *>(icc);
    const char *lut = qv_shader_lut(sh, &lp);
    if (!lut) {
        QV_ERR(sh->log, "%s: failed generating LUT object", name);
        sh->failed = true;
        return nullptr;
    }
    qv_shader_add_step(sh, "ICC 3DLUT");
    return lut;
}

} // namespace

void qv_icc_decode(qv_shader sh, qv_icc_object icc, qv_shader_obj *lut_obj,
                   qv_color_space *out_csp)
{
    if (!sh)
        return;
    const char *lut = begin_stage(sh, icc, lut_obj, true, "qv_icc_decode");
    if (!lut)
        return;

    const qv_icc_object_internal *p = internal_of(icc);
    // Identifiers in a fixed order, so the text is the same on every build.
    const char *lift_scale = qv_shader_add_const_float(sh, "icc_lift_scale", p->lift_scale);
    const char *lift = qv_shader_add_const_float(sh, "icc_lift", p->lift);
    const char *gamma = qv_shader_add_const_float(sh, "icc_gamma", p->gamma);
    const char *scale = qv_shader_add_const_float(sh, "icc_scale", p->scale);
    qv_str_builder *b = sh->body;
    qv_str_builder_const_str(b, "// qv_icc_decode\n{\n");
    qv_str_builder_printf(b, "color.rgb = %s(color.rgb).rgb;\n", lut);
    qv_str_builder_printf(b, "color.rgb = %s * color.rgb + vec3(%s);\n", lift_scale, lift);
    qv_str_builder_printf(b, "color.rgb = pow(color.rgb, vec3(%s));\n", gamma);
    qv_str_builder_printf(b, "color.rgb = %s * color.rgb;\n", scale);
    qv_str_builder_const_str(b, "}\n");

    if (out_csp) {
        *out_csp = {};
        out_csp->primaries = icc->approx_primaries;
        out_csp->transfer = QV_COLOR_TRANSFER_LINEAR;
        out_csp->hdr = icc->csp.hdr;
    }
}

void qv_icc_encode(qv_shader sh, qv_icc_object icc, qv_shader_obj *lut_obj)
{
    if (!sh)
        return;
    const char *lut = begin_stage(sh, icc, lut_obj, false, "qv_icc_encode");
    if (!lut)
        return;

    const qv_icc_object_internal *p = internal_of(icc);
    const char *scale = qv_shader_add_const_float(sh, "icc_scale", p->scale);
    const char *gamma_inv = qv_shader_add_const_float(sh, "icc_gamma_inv", 1.0f / p->gamma);
    const char *lift_scale = qv_shader_add_const_float(sh, "icc_lift_scale", p->lift_scale);
    const char *lift_offset =
        qv_shader_add_const_float(sh, "icc_lift_offset", p->lift / p->lift_scale);
    qv_str_builder *b = sh->body;
    qv_str_builder_const_str(b, "// qv_icc_encode\n{\n");
    qv_str_builder_const_str(b, "color.rgb = max(color.rgb, 0.0);\n");
    qv_str_builder_printf(b, "color.rgb = 1.0/%s * color.rgb;\n", scale);
    qv_str_builder_printf(b, "color.rgb = pow(color.rgb, vec3(%s));\n", gamma_inv);
    qv_str_builder_printf(b, "color.rgb = 1.0/%s * color.rgb - %s;\n", lift_scale, lift_offset);
    qv_str_builder_printf(b, "color.rgb = %s(color.rgb).rgb;\n", lut);
    qv_str_builder_const_str(b, "}\n");
}
