// H.274 film grain (frequency-filtering model, additive blending): the pattern
// database of 13 x 13 cut-off pairs built on the host, and the compute stage
// that adds one pattern per block, chosen by the block's average intensity.
#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <numbers>

#include "film_grain_internal.h"
#include "shaders/sampling_internal.h"

#include "log.h"
#include "lut_service.h"
#include "shaders.h"

namespace {

constexpr int pattern_size = 64;
constexpr int num_cutoffs = 13; // cut-off frequencies 2..14
// The syntax codes the interval count as an 8-bit value minus one.
constexpr int max_intervals = 256;
// The block average travels through the shared integer in this fixed point.
constexpr int sum_scale = 10000000;

constexpr uint32_t xorshift32(uint32_t &s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// Gaussian values with a standard deviation of about 49, clipped to 8 bits:
// a sum of four uniform bytes, centred and scaled, fixed at compile time so
// the database is the same everywhere.
constexpr std::array<int8_t, qv_h274_gauss_size + 3> make_gauss()
{
    std::array<int8_t, qv_h274_gauss_size + 3> t{};
    uint32_t s = 0x6a09e667u;
    for (int i = 0; i < qv_h274_gauss_size; i++) {
        int sum = 0;
        for (int k = 0; k < 4; k++)
            sum += (int) (xorshift32(s) >> 24);
        t[i] = (int8_t) std::clamp((sum - 510) / 3, -128, 127);
    }
    constexpr int8_t head[8] = { -11, 12, 103, -11, 42, -35, 12, 59 };
    constexpr int8_t tail[8] = { -34, -37, -84, 127, 68, 46, 17, 47 };
    for (int i = 0; i < 8; i++) {
        t[i] = head[i];
        t[qv_h274_gauss_size - 8 + i] = tail[i];
    }
    // Four consecutive values can be read from any start.
    for (int i = 0; i < 3; i++)
        t[qv_h274_gauss_size + i] = t[i];
    return t;
}

// One non-zero register seed per pattern, indexed i + 13 j.
constexpr std::array<uint32_t, qv_h274_num_patterns> make_seeds()
{
    std::array<uint32_t, qv_h274_num_patterns> t{};
    uint32_t s = 0x3c6ef372u;
    for (int i = 0; i < qv_h274_num_patterns; i++) {
        s += 0x9e3779b9u;
        uint32_t z = s;
        z = (z ^ (z >> 16)) * 0x85ebca6bu;
        z = (z ^ (z >> 13)) * 0xc2b2ae35u;
        z ^= z >> 16;
        t[i] = z ? z : 1u;
    }
    t[0] = 0x2c8e881cu;
    t[1] = 0x40e881d2u;
    t[2] = 0x6801d3a4u;
    t[3] = 0x69527649u;
    return t;
}

constexpr std::array<int8_t, qv_h274_gauss_size + 3> gauss = make_gauss();
constexpr std::array<uint32_t, qv_h274_num_patterns> seeds = make_seeds();

// Attenuation of the pattern rows at the 8-sample block edges, by horizontal
// cut-off index.
constexpr int edge_factors[num_cutoffs] = { 64, 71, 77, 84, 90, 96, 103, 109, 116, 122, 128, 128,
                                            128 };

// The 64-point integer DCT basis T[x][f].
struct dct_basis {
    int8_t t[pattern_size][pattern_size];
};

dct_basis make_dct()
{
    dct_basis b{};
    for (int x = 0; x < pattern_size; x++) {
        b.t[x][0] = 32;
        for (int f = 1; f < pattern_size; f++) {
            const double a = std::numbers::pi * (2 * x + 1) * f / 128.0;
            b.t[x][f] = (int8_t) std::lround(32.0 * std::numbers::sqrt2 * std::cos(a));
        }
    }
    return b;
}

// The packed interval word: vertical cut-off index, horizontal cut-off index
// and intensity, from one group of model values.
uint32_t pack_interval(const int16_t values[6], int num_model_values, bool halve)
{
    const int h = num_model_values >= 2 ? (uint8_t) values[1] : 8;
    const int v = num_model_values >= 3 ? (uint8_t) values[2] : num_model_values == 2 ? h : 8;
    const uint32_t hi = (uint32_t) (std::clamp(h, 2, 14) - 2);
    const uint32_t vi = (uint32_t) (std::clamp(v, 2, 14) - 2);
    // Negative intensities lie outside the model; they would wrap into huge
    // ones in the 16 bits of the word.
    int intensity = std::max<int>(values[0], 0);
    if (halve)
        intensity >>= 1;
    return vi | hi << 8 | (uint32_t) intensity << 16;
}

// 2^-(log2_scale_factor + 6) for any host value, finite and without overflow.
float grain_scale(int log2_scale_factor)
{
    const int64_t e = std::clamp<int64_t>((int64_t) log2_scale_factor + 6, -126, 149);
    return (float) std::ldexp(1.0, (int) -e);
}

// The intervals of each channel that the plane gives grain to must be
// readable.
bool check_data(qv_shader sh, const qv_film_grain_params *params)
{
    const qv_h274_grain_data &d = params->data.params.h274;
    bool used[3] = {};
    for (int k = 0; k < params->components; k++) {
        const int c = qv_film_grain_resolve_channel(params->repr->sys, params->channels[k]);
        if (c >= 0)
            used[c] = true;
    }
    for (int c = 0; c < 3; c++) {
        if (!used[c] || !d.component_model_present[c])
            continue;
        const int n = d.num_intensity_intervals[c];
        if (n > max_intervals) {
            QV_ERR(sh->log, "H.274 film grain: %d intensity intervals for channel %d, at most %d "
                            "are valid!",
                   n, c, max_intervals);
            return false;
        }
        if (n && (!d.intensity_interval_lower_bound[c] || !d.intensity_interval_upper_bound[c] ||
                  !d.comp_model_value[c])) {
            QV_ERR(sh->log, "H.274 film grain: the intensity intervals of channel %d are missing!",
                   c);
            return false;
        }
    }
    return true;
}

// The PCG hash of the seed and the 16 x 16 block.
void emit_hash(qv_shader sh, const char *seed)
{
    qv_str_builder *b = sh->body;
    qv_str_builder_printf(b, "uvec3 pcg = uvec3(%s, gl_WorkGroupID.xy / 2u);\n", seed);
    qv_str_builder_const_str(b, "pcg = pcg * 1664525u + 1013904223u;\n"
                                "pcg.x += pcg.y * pcg.z;\n"
                                "pcg.y += pcg.z * pcg.x;\n"
                                "pcg.z += pcg.x * pcg.y;\n"
                                "pcg ^= pcg >> 16u;\n"
                                "pcg.x += pcg.y * pcg.z;\n"
                                "pcg.y += pcg.z * pcg.x;\n"
                                "pcg.z += pcg.x * pcg.y;\n");
}

// The average of `avg` over the 64 invocations of the group.
void emit_group_sum(qv_shader sh, uint32_t subgroup_size, const char *group_sum)
{
    qv_str_builder *b = sh->body;
    if (subgroup_size >= 64) {
        qv_str_builder_const_str(b, "avg = subgroupAdd(avg);\n");
        return;
    }
    if (subgroup_size > 0) {
        qv_str_builder_const_str(b, "avg = subgroupAdd(avg);\n"
                                    "if (subgroupElect())\n");
    }
    qv_str_builder_printf(b, "    atomicAdd(%s, int(avg * %d.0));\n", group_sum, sum_scale);
    qv_str_builder_const_str(b, "barrier();\n");
    qv_str_builder_printf(b, "avg = float(%s) / %d.0;\n", group_sum, sum_scale);
}

} // namespace

const int8_t *qv_h274_gauss()
{
    return gauss.data();
}

const uint32_t *qv_h274_seeds()
{
    return seeds.data();
}

bool qv_h274_grain_needed(const qv_film_grain_params *params)
{
    const qv_h274_grain_data &d = params->data.params.h274;
    if (d.model_id != 0)
        return false;
    const int n = qv_film_grain_need_comps(params);
    for (int k = 0; k < n; k++) {
        const int c = qv_film_grain_resolve_channel(params->repr->sys, params->channels[k]);
        if (c >= 0 && d.component_model_present[c])
            return true;
    }
    return false;
}

namespace {

// The database depends on nothing but the fixed seeds, so it is computed once
// per process into a packed table of qv_h274_table_size squared floats.
void generate_database(float *out)
{
    const size_t stride = (size_t) qv_h274_table_size;
    const dct_basis dct = make_dct();
    const auto &T = dct.t;

    int8_t coeffs[pattern_size][pattern_size];
    int16_t tmp[pattern_size][pattern_size];

    for (int i = 0; i < num_cutoffs; i++) {
        for (int j = 0; j < num_cutoffs; j++) {
            const int rows = 4 * i + 12; // vertical frequencies
            const int cols = 4 * j + 12; // horizontal frequencies

            // Random coefficients, four rows at a time.
            uint32_t r = seeds[(size_t) (i + num_cutoffs * j)];
            for (int f = 0; f < cols; f++) {
                for (int row = 0; row < rows; row += 4) {
                    const int8_t *src = &gauss[r & 2047u];
                    for (int k = 0; k < 4; k++)
                        coeffs[row + k][f] = src[k];
                    r = (r << 1) | (((r >> 30) ^ (r >> 2)) & 1u);
                }
            }
            coeffs[0][0] = 0;

            // Horizontal inverse transform.
            for (int x = 0; x < pattern_size; x++) {
                for (int v = 0; v < rows; v++) {
                    int sum = 0;
                    for (int f = 0; f < cols; f++)
                        sum += T[x][f] * coeffs[v][f];
                    tmp[x][v] = (int16_t) ((sum + 128) >> 8);
                }
            }

            // Vertical inverse transform, with the block-edge attenuation.
            for (int x = 0; x < pattern_size; x++) {
                const bool edge = x % 8 == 0 || x % 8 == 7;
                float *row_out = out + (size_t) (pattern_size * i + x) * stride +
                                 (size_t) (pattern_size * j);
                for (int y = 0; y < pattern_size; y++) {
                    int sum = 0;
                    for (int v = 0; v < rows; v++)
                        sum += T[y][v] * tmp[x][v];
                    int p = std::clamp((sum + 128) >> 8, -127, 127);
                    if (edge)
                        p = (edge_factors[j] * p) >> 7;
                    row_out[y] = (float) p / 255.0f;
                }
            }
        }
    }
}

} // namespace

void qv_h274_generate_database(void *data, const qv_shader_lut_params *params)
{
    assert(params->var_type == QV_VAR_FLOAT);
    assert(params->width >= qv_h274_table_size && params->height >= qv_h274_table_size);
    static const float *const database = [] {
        auto *table = new float[(size_t) qv_h274_table_size * qv_h274_table_size];
        generate_database(table);
        return table;
    }();
    auto *out = static_cast<float *>(data);
    const size_t n = (size_t) qv_h274_table_size;
    for (size_t y = 0; y < n; y++)
        std::memcpy(out + y * (size_t) params->width, database + y * n, n * sizeof(float));
}

bool qv_shader_film_grain_h274(qv_shader sh, qv_shader_obj *table_slot,
                               const qv_film_grain_params *params)
{
    assert(params->components >= 1 && params->components <= 4);
    const qv_h274_grain_data &d = params->data.params.h274;
    if (!check_data(sh, params)) {
        sh->failed = true;
        return false;
    }

    if (!qv_shader_require(sh, QV_SHADER_SIG_NONE, params->tex->params.w, params->tex->params.h))
        return false;

    const qv_glsl_version glsl = qv_shader_glsl_version(sh);
    const char *group_sum = nullptr;
    size_t shmem = 0;
    if (glsl.subgroup_size < 64) {
        group_sum = qv_shader_new_ident(sh, "group_sum");
        qv_str_builder_printf(sh->header, "shared int %s;\n", group_sum);
        qv_str_builder_printf(sh->body, "%s = 0; barrier();\n", group_sum);
        shmem = sizeof(int32_t);
    }

    if (!qv_shader_try_compute(sh, 8, 8, false, shmem)) {
        sh->failed = true;
        QV_ERR(sh->log, "H.274 film grain synthesis requires compute shaders!");
        return false;
    }

    qv_shader_lut_params lut = {};
    lut.object = table_slot;
    lut.var_type = QV_VAR_FLOAT;
    lut.lut_type = SH_LUT_TEXTURE;
    lut.method = SH_LUT_NONE;
    lut.width = qv_h274_table_size;
    lut.height = qv_h274_table_size;
    lut.comps = 1;
    lut.fill = qv_h274_generate_database;
    const char *database = qv_shader_lut(sh, &lut);
    if (!database) {
        sh->failed = true;
        return false;
    }

    qv_shader_add_step(sh, "H.274 film grain");
    qv_str_builder *b = sh->body;
    qv_str_builder_const_str(b, "vec4 color;\n"
                                "// qv_shader_film_grain (H.274)\n"
                                "{\n");

    const char *tex = qv_shader_bind_tex(sh, params->tex, QV_TEX_ADDRESS_CLAMP,
                                         QV_TEX_SAMPLE_NEAREST, "tex", nullptr, nullptr, nullptr);
    if (!tex)
        return false;
    const float mult = qv_color_repr_normalize(params->repr);
    const char *k_mult = qv_shader_add_const_float(sh, "const", mult);
    qv_str_builder_const_str(b, "ivec2 pos = ivec2(gl_GlobalInvocationID);\n");
    // Rectangle samplers fetch without a level.
    qv_str_builder_printf(b, "color = vec4(%s) * texelFetch(%s, pos%s);\n", k_mult, tex,
                          qv_tex_lookup_of(params->tex).level);

    const char *scale_factor =
        qv_shader_add_var_float(sh, "scale_factor", grain_scale(d.log2_scale_factor), false);
    const char *seed = qv_shader_add_var_uint(sh, "seed", (uint32_t) params->data.seed, false);
    emit_hash(sh, seed);

    const qv_color_system sys = params->repr->sys;
    const bool ycbcr = qv_color_system_is_ycbcr_like(sys);
    bool first = true;
    for (int k = 0; k < params->components; k++) {
        const int c = qv_film_grain_resolve_channel(sys, params->channels[k]);
        if (c < 0 || !d.component_model_present[c])
            continue;

        // Each component's sum starts from zero.
        if (group_sum && !first)
            qv_str_builder_printf(b, "barrier();\n%s = 0; barrier();\n", group_sum);
        first = false;

        qv_str_builder_printf(b, "// component %d\n{\n", c);
        qv_str_builder_printf(b, "float avg = color[%d] / 64.0;\n", k);
        emit_group_sum(sh, glsl.subgroup_size, group_sum);

        qv_str_builder_const_str(b, "uint val;\n");
        for (int n = 0; n < d.num_intensity_intervals[c]; n++) {
            const float bounds[2] = { d.intensity_interval_lower_bound[c][n] / 255.0f,
                                      d.intensity_interval_upper_bound[c][n] / 255.0f };
            const char *bnd =
                qv_shader_add_var(sh, qv_shader_var{ qv_var_vec2("bounds"), bounds, false });
            const uint32_t word =
                pack_interval(d.comp_model_value[c][n], d.num_model_values[c], ycbcr && c > 0);
            const char *cmv = qv_shader_add_var_uint(sh, "comp_model_value", word, false);
            qv_str_builder_printf(b, "if (avg >= %s.x && avg <= %s.y)\n    val = %s; else\n", bnd,
                                  bnd, cmv);
        }
        qv_str_builder_const_str(b, "    val = 0u;\n");

        qv_str_builder_const_str(b, "uvec2 offset = uvec2((val & 0xFF00u) >> 2,\n"
                                    "(val & 0xFFu) << 6);\n");
        qv_str_builder_printf(b, "float scale = %s * float(int(val >> 16));\n", scale_factor);
        qv_str_builder_printf(b, "uint rand = pcg[%d];\n", c);
        qv_str_builder_const_str(b, "offset.y += (rand >> 16u) % 52u;\n"
                                    "offset.x += (rand & 0xFFFFu) % 56u;\n"
                                    "if ((rand & 1u) == 1u) scale = -scale;\n"
                                    "offset += 8u * (gl_WorkGroupID.xy % 2u);\n"
                                    "offset += gl_LocalInvocationID.xy;\n");
        // The last pattern of a row or column runs past the table's edge.
        qv_str_builder_printf(b, "offset = min(offset, uvec2(%du));\n", qv_h274_table_size - 1);
        qv_str_builder_printf(b, "float grain = %s(offset);\n", database);
        qv_str_builder_printf(b, "color[%d] += scale * grain;\n", k);
        qv_str_builder_const_str(b, "}\n");
    }

    qv_str_builder_const_str(b, "}\n");
    return true;
}
