// AV1 film grain: the grain templates, block offsets and scaling functions
// computed on the host, and the stage that adds grain per 32 x 32 luma block
// with blending across block edges.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "film_grain_internal.h"
#include "log.h"
#include "lut_service.h"
#include "shaders.h"

namespace {

constexpr uint32_t xorshift32(uint32_t &s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// Gaussian values of 12 bits (standard deviation about 500), fixed at compile
// time so that the grain is the same everywhere.
// KNOWN GAP: AV1 defines this sequence as a fixed table of 2048 values; only
// its first eight are known here, the rest come from a generator of the same
// statistics. The grain has the right character but does not match other
// AV1 decoders bit for bit until the published table replaces it.
constexpr std::array<int16_t, qv_av1_gauss_size> make_gauss()
{
    std::array<int16_t, qv_av1_gauss_size> t{};
    uint32_t s = 0xbb67ae85u;
    for (int i = 0; i < qv_av1_gauss_size; i++) {
        int sum = 0;
        for (int k = 0; k < 4; k++)
            sum += (int) (xorshift32(s) >> 24);
        t[i] = (int16_t) std::clamp((sum - 510) * 7 / 2, -2048, 2047);
    }
    constexpr int16_t head[8] = { 56, 568, -180, 172, 124, -84, 172, -64 };
    for (int i = 0; i < 8; i++)
        t[i] = head[i];
    return t;
}

constexpr std::array<int16_t, qv_av1_gauss_size> gauss = make_gauss();

int round2(int x, int n)
{
    return n ? (x + (1 << (n - 1))) >> n : x;
}

// One step of the 16-bit register; returns the register.
unsigned advance(unsigned &r)
{
    const unsigned bit = (r ^ (r >> 1) ^ (r >> 3) ^ (r >> 12)) & 1u;
    r = ((r >> 1) | (bit << 15)) & 0xFFFFu;
    return r;
}

struct grain_range {
    int shift, min, max;
    float norm; // 1 / (2^bd - 1)
};

grain_range range_of(const qv_av1_grain_data *d, int bd)
{
    const int centre = 128 << (bd - 8);
    return { 12 - bd + d->grain_scale_shift, -centre, (1 << bd) - 1 - centre,
             1.0f / (float) ((1 << bd) - 1) };
}

bool in(int v, int lo, int hi)
{
    return v >= lo && v <= hi;
}

void destroy_state(qv_gpu, void *priv)
{
    auto *s = static_cast<qv_av1_grain_state *>(priv);
    qv_shader_obj_destroy(&s->lut_offsets);
    for (qv_shader_obj &o : s->lut_grain)
        qv_shader_obj_destroy(&o);
    for (qv_shader_obj &o : s->lut_scaling)
        qv_shader_obj_destroy(&o);
    std::memset(s, 0, sizeof(*s));
}

bool same_grain(const qv_av1_grain_state &s, const qv_film_grain_params *p)
{
    const qv_av1_grain_data &a = s.data, &b = p->data.params.av1;
    return s.seed == p->data.seed && a.chroma_scaling_from_luma == b.chroma_scaling_from_luma &&
           a.scaling_shift == b.scaling_shift && a.ar_coeff_lag == b.ar_coeff_lag &&
           a.ar_coeff_shift == b.ar_coeff_shift && a.grain_scale_shift == b.grain_scale_shift &&
           a.num_points_y == b.num_points_y &&
           !std::memcmp(a.ar_coeffs_y, b.ar_coeffs_y, sizeof(a.ar_coeffs_y)) &&
           !std::memcmp(a.ar_coeffs_uv, b.ar_coeffs_uv, sizeof(a.ar_coeffs_uv));
}

bool scaling_changed(const qv_av1_grain_state &s, const qv_av1_grain_data &b, bool luma, bool cb,
                     bool cr)
{
    const qv_av1_grain_data &a = s.data;
    bool changed = a.scaling_shift != b.scaling_shift;
    if ((luma || b.chroma_scaling_from_luma) &&
        (a.num_points_y != b.num_points_y || std::memcmp(a.points_y, b.points_y, sizeof(a.points_y))))
        changed = true;
    for (int i = 0; i < 2; i++) {
        if (!(i ? cr : cb) || b.chroma_scaling_from_luma)
            continue;
        if (a.num_points_uv[i] != b.num_points_uv[i] ||
            std::memcmp(a.points_uv[i], b.points_uv[i], sizeof(a.points_uv[i])))
            changed = true;
    }
    return changed;
}

// The offset words of one neighbouring block, and its grain value at the
// invocation's position.
void emit_fetch(qv_str_builder *b, const char *indent, int mult_x, int mult_y, int shift_x,
                int shift_y, int base_x, int base_y, const char *grain, const char *swizzle)
{
    qv_str_builder_printf(b, "%soffset = uvec2(%du, %du) * uvec2((data >> %d) & 0xFu,\n", indent,
                          mult_x, mult_y, shift_x);
    qv_str_builder_printf(b, "%s(data >> %d) & 0xFu);\n", indent, shift_y);
    qv_str_builder_printf(b, "%spos = offset + local_id.xy + uvec2(%d, %d);\n", indent, base_x,
                          base_y);
    qv_str_builder_printf(b, "%sval = %s(pos)%s;\n", indent, grain, swizzle);
}

const char *const weights[2] = { "vec2(27.0, 17.0)", "vec2(23.0, 22.0)" };

} // namespace

const int16_t *qv_av1_gauss()
{
    return gauss.data();
}

int qv_av1_grain_depth(const qv_color_repr *repr)
{
    int d = repr->bits.color_depth;
    if (!d)
        d = repr->bits.sample_depth;
    if (!d)
        d = 8;
    if (d < 8)
        return 0;
    return std::min(d, 12);
}

bool qv_av1_grain_data_valid(const qv_av1_grain_data *d)
{
    return in(d->num_points_y, 0, 14) && in(d->num_points_uv[0], 0, 10) &&
           in(d->num_points_uv[1], 0, 10) && in(d->scaling_shift, 8, 11) &&
           in(d->ar_coeff_lag, 0, 3) && in(d->ar_coeff_shift, 6, 9) &&
           in(d->grain_scale_shift, 0, 3);
}

void qv_av1_luma_template(int16_t out[qv_av1_grain_h][qv_av1_grain_w], uint64_t seed,
                          const qv_av1_grain_data *data, int bd)
{
    const grain_range g = range_of(data, bd);
    unsigned r = (unsigned) (seed & 0xFFFFu);
    for (int y = 0; y < qv_av1_grain_h; y++) {
        for (int x = 0; x < qv_av1_grain_w; x++)
            out[y][x] = (int16_t) round2(gauss[advance(r) >> 5], g.shift);
    }

    const int lag = data->ar_coeff_lag;
    for (int y = 3; y < qv_av1_grain_h; y++) {
        for (int x = 3; x < qv_av1_grain_w - 3; x++) {
            int sum = 0, i = 0;
            for (int dy = -lag; dy <= 0; dy++) {
                for (int dx = -lag; dx <= lag; dx++) {
                    if (!dy && !dx)
                        break;
                    sum += data->ar_coeffs_y[i++] * out[y + dy][x + dx];
                }
            }
            const int v = out[y][x] + round2(sum, data->ar_coeff_shift);
            out[y][x] = (int16_t) std::clamp(v, g.min, g.max);
        }
    }
}

void qv_av1_generate_grain(float *staging, int16_t out[qv_av1_grain_h][qv_av1_grain_w],
                           const int16_t luma[qv_av1_grain_h][qv_av1_grain_w], int channel,
                           int sub_x, int sub_y, uint64_t seed, const qv_av1_grain_data *data,
                           int bd)
{
    assert(channel == 1 || channel == 2);
    const grain_range g = range_of(data, bd);
    unsigned r = (unsigned) (seed & 0xFFFFu) ^ (channel == 1 ? 0xb524u : 0x49d8u);
    const int h = sub_y ? 38 : qv_av1_grain_h;
    const int w = sub_x ? 44 : qv_av1_grain_w;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++)
            out[y][x] = (int16_t) round2(gauss[advance(r) >> 5], g.shift);
    }

    const int lag = data->ar_coeff_lag;
    const int8_t *coeffs = data->ar_coeffs_uv[channel - 1];
    for (int y = 3; y < h; y++) {
        for (int x = 3; x < w - 3; x++) {
            int sum = 0, i = 0;
            for (int dy = -lag; dy <= 0; dy++) {
                for (int dx = -lag; dx <= lag; dx++) {
                    if (!dy && !dx) {
                        if (data->num_points_y > 0) {
                            const int ly = ((y - 3) << sub_y) + 3;
                            const int lx = ((x - 3) << sub_x) + 3;
                            int l = 0;
                            for (int a = 0; a <= sub_y; a++) {
                                for (int b = 0; b <= sub_x; b++)
                                    l += luma[ly + a][lx + b];
                            }
                            sum += coeffs[i] * round2(l, sub_x + sub_y);
                        }
                        break;
                    }
                    sum += coeffs[i++] * out[y + dy][x + dx];
                }
            }
            const int v = out[y][x] + round2(sum, data->ar_coeff_shift);
            out[y][x] = (int16_t) std::clamp(v, g.min, g.max);
        }
    }

    const int ox = sub_x ? 6 : 9, oy = sub_y ? 6 : 9;
    const int sw = 64 >> sub_x, sh = 64 >> sub_y;
    for (int y = 0; y < sh; y++) {
        for (int x = 0; x < sw; x++)
            staging[y * sw + x] = (float) out[oy + y][ox + x] * g.norm;
    }
}

void qv_av1_fill_grain(void *data, const qv_shader_lut_params *params)
{
    const auto *s = static_cast<const qv_av1_grain_state *>(params->priv);
    auto *out = static_cast<float *>(data);
    const size_t n = (size_t) params->width * (size_t) std::max(params->height, 1);
    assert(n <= 64 * 64);
    if (params->comps == 1) {
        std::memcpy(out, s->staging[0], n * sizeof(float));
        return;
    }
    assert(params->comps == 2);
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = s->staging[0][i];
        out[2 * i + 1] = s->staging[1][i];
    }
}

void qv_av1_fill_offsets(void *data, const qv_shader_lut_params *params)
{
    const auto *p = static_cast<const qv_film_grain_params *>(params->priv);
    auto *out = static_cast<uint32_t *>(data);
    const int w = params->width, h = std::max(params->height, 1);
    const unsigned seed = (unsigned) (p->data.seed & 0xFFFFu);
    for (int i = 0; i < h; i++) {
        unsigned r = seed ^ ((((unsigned) i * 37u + 178u) & 255u) << 8) ^
                     (((unsigned) i * 173u + 105u) & 255u);
        uint32_t *row = out + (size_t) i * (size_t) w;
        const uint32_t *above = i ? row - w : nullptr;
        for (int j = 0; j < w; j++) {
            const uint32_t rand = advance(r) >> 8;
            const uint32_t left = j ? row[j - 1] & 0xFFu : 0;
            const uint32_t top = above ? above[j] & 0xFFu : 0;
            const uint32_t top_left = above && j ? above[j - 1] & 0xFFu : 0;
            row[j] = rand | left << 8 | top << 16 | top_left << 24;
        }
    }
}

void qv_av1_fill_scaling(void *data, const qv_shader_lut_params *params)
{
    assert(params->width == qv_av1_scaling_lut_size && params->comps == 1);
    const auto *src = static_cast<const qv_av1_scaling_src *>(params->priv);
    auto *out = static_cast<float *>(data);
    const int n = std::clamp(src->num_points, 0, 14);
    const float s = (float) (1 << std::clamp(src->data->scaling_shift, 0, 30));
    if (!n) {
        std::fill_n(out, qv_av1_scaling_lut_size, 0.0f);
        return;
    }
    const uint8_t (*pt)[2] = src->points;
    // Everything below the first point holds its value; a pair whose x does
    // not increase writes nothing, so nothing is left unwritten.
    std::fill_n(out, qv_av1_scaling_lut_size, pt[0][1] / s);
    for (int k = 0; k + 1 < n; k++) {
        const int x0 = pt[k][0], x1 = pt[k + 1][0];
        if (x1 <= x0)
            continue;
        const int dx = x1 - x0;
        const int delta = (pt[k + 1][1] - pt[k][1]) * ((65536 + (dx >> 1)) / dx);
        for (int m = 0; m < dx; m++)
            out[x0 + m] = (float) (pt[k][1] + ((m * delta + 32768) >> 16)) / s;
    }
    for (int x = pt[n - 1][0]; x < qv_av1_scaling_lut_size; x++)
        out[x] = pt[n - 1][1] / s;
}

bool qv_shader_film_grain_av1(qv_shader sh, qv_shader_obj *av1_slot,
                              const qv_film_grain_params *params)
{
    const qv_av1_grain_data &d = params->data.params.av1;
    const qv_color_system sys = params->repr->sys;
    const int ncomp = qv_film_grain_need_comps(params);
    const int sub_x = params->luma_tex && params->luma_tex->params.w > params->tex->params.w;
    const int sub_y = params->luma_tex && params->luma_tex->params.h > params->tex->params.h;

    // The grain data and bit depth come from the host: refuse what the
    // synthesis is not defined for.
    if (!qv_av1_grain_data_valid(&d)) {
        sh->failed = true;
        QV_ERR(sh->log, "AV1 film grain data out of range (points %d/%d/%d, scaling shift %d, "
                        "lag %d, AR shift %d, grain scale shift %d)!",
               d.num_points_y, d.num_points_uv[0], d.num_points_uv[1], d.scaling_shift,
               d.ar_coeff_lag, d.ar_coeff_shift, d.grain_scale_shift);
        return false;
    }
    const int bd = qv_av1_grain_depth(params->repr);
    if (!bd) {
        sh->failed = true;
        QV_ERR(sh->log, "AV1 film grain needs a bit depth of at least 8!");
        return false;
    }

    // 1. Channels present.
    bool has[3] = {};
    int luma_k = -1;
    for (int k = 0; k < ncomp; k++) {
        const int c = qv_film_grain_resolve_channel(sys, params->channels[k]);
        if (c < 0)
            continue;
        has[c] = true;
        if (c == QV_CHANNEL_Y && luma_k < 0)
            luma_k = k;
    }
    if (has[0] && (sub_x || sub_y)) {
        QV_WARN(sh->log, "qv_film_grain_params.channels includes QV_CHANNEL_Y but plane is "
                         "subsampled, this makes no sense. Continuing anyway but output is "
                         "likely incorrect.");
    }
    const bool has_chroma = has[1] || has[2];
    if (has_chroma && !has[0] && !params->luma_tex) {
        sh->failed = true;
        QV_ERR(sh->log, "AV1 film grain of a chroma plane needs the luma texture!");
        return false;
    }

    // 2.-3.
    const int tw = params->tex->params.w, th = params->tex->params.h;
    if (!qv_shader_require(sh, QV_SHADER_SIG_NONE, tw, th))
        return false;
    if (!sh->info->params.gpu) {
        QV_ERR(sh->log, "AV1 film grain synthesis requires a non-NULL qv_gpu!");
        sh->failed = true;
        return false;
    }

    // 4.-5.
    const int bw = 32 >> sub_x, bh = 32 >> sub_y;
    const bool compute = qv_shader_try_compute(sh, bw, bh, false, sizeof(uint32_t));
    auto *s = static_cast<qv_av1_grain_state *>(qv_shader_obj_get(
        sh, av1_slot, QV_SHADER_OBJ_AV1_GRAIN, sizeof(qv_av1_grain_state), destroy_state));
    if (!s)
        return false;

    // 6.-7.
    const bool luma_grain = has[0] && d.num_points_y > 0;
    const bool cb_grain = has[1] && (d.num_points_uv[0] > 0 || d.chroma_scaling_from_luma);
    const bool cr_grain = has[2] && (d.num_points_uv[1] > 0 || d.chroma_scaling_from_luma);
    const bool regenerate = !same_grain(*s, params) || !qv_color_repr_equal(&s->repr, params->repr) ||
                            s->has[0] != luma_grain || s->has[1] != cb_grain ||
                            s->has[2] != cr_grain;

    // 8.-9.
    if (regenerate)
        qv_av1_luma_template(s->grain_y, params->data.seed, &d, bd);
    const char *luma_lut = nullptr;
    if (luma_grain) {
        const grain_range g = range_of(&d, bd);
        for (int r = 0; r < 64; r++) {
            for (int c = 0; c < 64; c++)
                s->staging[0][r * 64 + c] = (float) s->grain_y[9 + r][9 + c] * g.norm;
        }
        qv_shader_lut_params lut = {};
        lut.object = &s->lut_grain[0];
        lut.var_type = QV_VAR_FLOAT;
        lut.lut_type = SH_LUT_TEXTURE;
        lut.method = SH_LUT_NONE;
        lut.width = 64;
        lut.height = 64;
        lut.comps = 1;
        lut.update = regenerate;
        lut.dynamic = true;
        lut.fill = qv_av1_fill_grain;
        lut.priv = s;
        luma_lut = qv_shader_lut(sh, &lut);
        if (!luma_lut) {
            sh->failed = true;
            QV_ERR(sh->log, "Failed generating/uploading luma grain LUT!");
            return false;
        }
    }

    // 10.
    const char *chroma_lut = nullptr;
    int chroma_comps = 0;
    if (cb_grain)
        qv_av1_generate_grain(s->staging[chroma_comps++], s->grain_uv, s->grain_y, 1, sub_x, sub_y,
                              params->data.seed, &d, bd);
    if (cr_grain)
        qv_av1_generate_grain(s->staging[chroma_comps++], s->grain_uv, s->grain_y, 2, sub_x, sub_y,
                              params->data.seed, &d, bd);
    if (chroma_comps) {
        qv_shader_lut_params lut = {};
        lut.object = &s->lut_grain[1];
        lut.var_type = QV_VAR_FLOAT;
        lut.lut_type = SH_LUT_TEXTURE;
        lut.method = SH_LUT_NONE;
        lut.width = 64 >> sub_x;
        lut.height = 64 >> sub_y;
        lut.comps = chroma_comps;
        lut.update = regenerate;
        lut.dynamic = true;
        lut.fill = qv_av1_fill_grain;
        lut.priv = s;
        chroma_lut = qv_shader_lut(sh, &lut);
        if (!chroma_lut) {
            sh->failed = true;
            QV_ERR(sh->log, "Failed generating/uploading chroma grain LUT!");
            return false;
        }
    }

    // 11.
    qv_shader_lut_params olut = {};
    olut.object = &s->lut_offsets;
    olut.var_type = QV_VAR_UINT;
    olut.lut_type = SH_LUT_AUTO;
    olut.method = SH_LUT_NONE;
    olut.width = 4 * (int) (((int64_t) tw * (1 << sub_x) + 127) / 128);
    olut.height = 4 * (int) (((int64_t) th * (1 << sub_y) + 127) / 128);
    olut.comps = 1;
    olut.update = regenerate;
    olut.dynamic = true;
    olut.fill = qv_av1_fill_offsets;
    olut.priv = const_cast<qv_film_grain_params *>(params);
    const char *offsets = qv_shader_lut(sh, &olut);
    if (!offsets) {
        sh->failed = true;
        QV_ERR(sh->log, "Failed generating/uploading block offsets LUT!");
        return false;
    }

    // 12.-13.
    const bool scale_update = scaling_changed(*s, d, luma_grain, cb_grain, cr_grain);
    const char *scaling[3] = {};
    const bool grain_of[3] = { luma_grain, cb_grain, cr_grain };
    qv_av1_scaling_src srcs[3];
    for (int c = 0; c < 3; c++) {
        if (!c || d.chroma_scaling_from_luma)
            srcs[c] = { d.num_points_y, d.points_y, &d };
        else
            srcs[c] = { d.num_points_uv[c - 1], d.points_uv[c - 1], &d };
        if (!grain_of[c] || srcs[c].num_points < 1)
            continue;
        qv_shader_lut_params lut = {};
        lut.object = &s->lut_scaling[c];
        lut.var_type = QV_VAR_FLOAT;
        lut.lut_type = SH_LUT_AUTO;
        lut.method = SH_LUT_LINEAR;
        lut.width = qv_av1_scaling_lut_size;
        lut.comps = 1;
        lut.update = scale_update;
        lut.dynamic = true;
        lut.fill = qv_av1_fill_scaling;
        lut.priv = &srcs[c];
        scaling[c] = qv_shader_lut(sh, &lut);
        if (!scaling[c]) {
            sh->failed = true;
            QV_ERR(sh->log, "Failed generating/uploading scaling LUTs!");
            return false;
        }
    }

    // 14.
    s->type = params->data.type;
    s->seed = params->data.seed;
    s->data = d;
    s->repr = *params->repr;
    s->has[0] = luma_grain;
    s->has[1] = cb_grain;
    s->has[2] = cr_grain;

    // 15. The text.
    qv_shader_add_step(sh, "AV1 film grain");
    qv_str_builder *b = sh->body;
    qv_str_builder_const_str(b, "vec4 color;\n"
                                "// qv_shader_film_grain (AV1)\n"
                                "{\n"
                                "uvec2 offset;\n"
                                "uvec2 pos;\n"
                                "float val;\n"
                                "float grain;\n");
    if (compute) {
        qv_str_builder_const_str(b, "uvec2 block_id  = gl_WorkGroupID.xy;\n"
                                    "uvec2 local_id  = gl_LocalInvocationID.xy;\n"
                                    "uvec2 global_id = gl_GlobalInvocationID.xy;\n");
        qv_str_builder_const_str(sh->header, "shared uint data;\n");
        qv_str_builder_printf(b, "if (gl_LocalInvocationIndex == 0u)\n"
                                 "    data = uint(%s(block_id));\n"
                                 "barrier();\n",
                              offsets);
    } else {
        qv_str_builder_const_str(b, "uvec2 global_id = uvec2(gl_FragCoord);\n");
        qv_str_builder_printf(b, "uvec2 block_id  = global_id / uvec2(%d, %d);\n", bw, bh);
        qv_str_builder_printf(b, "uvec2 local_id  = global_id - uvec2(%d, %d) * block_id;\n", bw,
                              bh);
        qv_str_builder_printf(b, "uint data = uint(%s(block_id));\n", offsets);
    }

    qv_color_repr copy = *params->repr;
    const float scale = qv_color_repr_normalize(&copy);
    qv_color_repr_normalize(params->repr);
    int bits = params->repr->bits.color_depth;
    if (!bits)
        bits = 8;
    assert(bits >= 8);
    float lo = 0.0f, hi_luma = 1.0f, hi_chroma = 1.0f;
    if (qv_color_levels_guess(params->repr) == QV_COLOR_LEVELS_LIMITED) {
        const float a = (float) ((double) (1ll << std::min(bits, 62)) /
                                 (double) ((1ll << std::min(bits, 62)) - 1));
        lo = 0.0625f * a;
        hi_luma = 0.91796875f * a;
        hi_chroma = (qv_color_system_is_ycbcr_like(params->repr->sys) ? 0.9375f : 0.91796875f) * a;
    }
    const char *k_lo = qv_shader_add_const_float(sh, "const", lo);
    const char *k_hi_luma = qv_shader_add_const_float(sh, "const", hi_luma);
    const char *k_hi_chroma = qv_shader_add_const_float(sh, "const", hi_chroma);

    const char *tex = qv_shader_bind_tex(sh, params->tex, QV_TEX_ADDRESS_CLAMP,
                                         QV_TEX_SAMPLE_NEAREST, "tex", nullptr, nullptr, nullptr);
    if (!tex)
        return false;
    const char *k_scale = qv_shader_add_const_float(sh, "const", scale);
    qv_str_builder_printf(b, "color = vec4(%s) * texelFetch(%s, ivec2(global_id), 0);\n", k_scale,
                          tex);

    if (has_chroma) {
        qv_str_builder_const_str(b, "float averageLuma;\n");
        if (!has[0]) {
            const char *luma = qv_shader_bind_tex(sh, params->luma_tex, QV_TEX_ADDRESS_CLAMP,
                                                  QV_TEX_SAMPLE_NEAREST, "luma", nullptr, nullptr,
                                                  nullptr);
            if (!luma)
                return false;
            const char *k_comp =
                qv_shader_add_const_int(sh, "const", std::clamp(params->luma_comp, 0, 3));
            qv_str_builder_printf(b, "pos = global_id * uvec2(%du, %du);\n", 1 << sub_x,
                                  1 << sub_y);
            qv_str_builder_printf(b, "averageLuma = texelFetch(%s, ivec2(pos), 0)[%s];\n", luma,
                                  k_comp);
            qv_str_builder_printf(b, "averageLuma *= %s;\n", k_scale);
        } else {
            const char *k_comp = qv_shader_add_const_int(sh, "const", luma_k);
            qv_str_builder_printf(b, "averageLuma = color[%s];\n", k_comp);
        }
    }

    const grain_range g = range_of(&d, bd);
    const char *gmin = qv_shader_add_const_float(sh, "const", (float) g.min * g.norm);
    const char *gmax = qv_shader_add_const_float(sh, "const", (float) g.max * g.norm);
    const int mult_x = sub_x ? 1 : 2, mult_y = sub_y ? 1 : 2;
    const int ovl_x = 2 >> sub_x, ovl_y = 2 >> sub_y;

    for (int k = 0; k < params->components; k++) {
        const int c = qv_film_grain_resolve_channel(sys, params->channels[k]);
        if (c < 0 || !scaling[c])
            continue;
        const char *grain_lut = c ? chroma_lut : luma_lut;
        const char *swz = "";
        if (c && chroma_comps == 2)
            swz = c == 1 ? ".x" : ".y";

        emit_fetch(b, "", mult_x, mult_y, 4, 0, 0, 0, grain_lut, swz);
        qv_str_builder_const_str(b, "grain = val;\n");
        if (d.overlap) {
            qv_str_builder_printf(b, "if (block_id.x > 0u && local_id.x < %du) {\n", ovl_x);
            qv_str_builder_printf(b, "vec2 w = %s / 32.0;\n", weights[sub_x]);
            qv_str_builder_const_str(b, "if (local_id.x == 1u) w.xy = w.yx;\n");
            emit_fetch(b, "", mult_x, mult_y, 12, 8, bw, 0, grain_lut, swz);
            qv_str_builder_const_str(b, "grain = dot(vec2(val, grain), w);\n}\n");

            qv_str_builder_printf(b, "if (block_id.y > 0u && local_id.y < %du) {\n", ovl_y);
            qv_str_builder_printf(b, "vec2 w = %s / 32.0;\n", weights[sub_y]);
            qv_str_builder_const_str(b, "if (local_id.y == 1u) w.xy = w.yx;\n");
            qv_str_builder_printf(b, "    if (block_id.x > 0u && local_id.x < %du) {\n", ovl_x);
            qv_str_builder_printf(b, "        vec2 w2 = %s / 32.0;\n", weights[sub_x]);
            qv_str_builder_const_str(b, "        if (local_id.x == 1u) w2.xy = w2.yx;\n");
            emit_fetch(b, "        ", mult_x, mult_y, 28, 24, bw, bh, grain_lut, swz);
            qv_str_builder_const_str(b, "        float tmp = val;\n");
            emit_fetch(b, "        ", mult_x, mult_y, 20, 16, 0, bh, grain_lut, swz);
            qv_str_builder_const_str(b, "        val = dot(vec2(tmp, val), w2);\n"
                                        "    } else {\n");
            emit_fetch(b, "        ", mult_x, mult_y, 20, 16, 0, bh, grain_lut, swz);
            qv_str_builder_const_str(b, "    }\n"
                                        "grain = dot(vec2(val, grain), w);\n"
                                        "}\n");
            qv_str_builder_printf(b, "grain = clamp(grain, %s, %s);\n", gmin, gmax);
        }

        if (c == QV_CHANNEL_Y) {
            qv_str_builder_printf(b, "color[%d] += %s(color[%d]) * grain;\n", k, scaling[c], k);
            qv_str_builder_printf(b, "color[%d] = clamp(color[%d], %s, %s);\n", k, k, k_lo,
                                  k_hi_luma);
            continue;
        }
        qv_str_builder_const_str(b, "val = averageLuma;\n");
        if (!d.chroma_scaling_from_luma) {
            const float mv[2] = { d.uv_mult_luma[c - 1] / 64.0f, d.uv_mult[c - 1] / 64.0f };
            const char *mult =
                qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("mult"), mv, false });
            const float off = (float) (d.uv_offset[c - 1] * (1 << (bd - 8))) * g.norm;
            const char *voff = qv_shader_add_var_float(sh, "offset", off, false);
            qv_str_builder_printf(b, "val = dot(vec2(val, color[%d]), %s);\n", k, mult);
            qv_str_builder_printf(b, "val += %s;\n", voff);
        }
        qv_str_builder_printf(b, "color[%d] += %s(val) * grain;\n", k, scaling[c]);
        qv_str_builder_printf(b, "color[%d] = clamp(color[%d], %s, %s);\n", k, k, k_lo,
                              k_hi_chroma);
    }

    qv_str_builder_const_str(b, "} \n");
    return true;
}
