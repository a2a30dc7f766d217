// Dithering of a colour shader's output (threshold matrices, fixed ordered
// pattern, white noise) and the one-work-group error-diffusion compute shader.
#include <vorerovez/shaders/dithering.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>

#include "lut_service.h"
#include "shaders.h"

// Reduces colour to a given bit depth, either by comparing pixels with a threshold pattern or by
// passing each pixel's rounding error on to its neighbours. qv_shader_dither adds code to an
// existing colour shader; it takes its bias from a cached table, a computed 16x16 pattern or
// noise, then rounds directly or, at low depths, by linear light. qv_shader_error_diffusion writes
// a complete compute shader that reads one texture and stores into another. It walks the image in
// slanted columns and keeps pending errors in a ring in shared memory, whose size must match the
// kernel and the image height.
const qv_dither_params qv_dither_default_params = {
    QV_DITHER_BLUE_NOISE,
    6,
    false,
    QV_COLOR_TRANSFER_UNKNOWN,
};

// The private data of a dither shader object.
struct qv_dither_state {
    qv_dither_method method; // the method whose matrix the LUT holds
    qv_shader_obj lut;
};

namespace {

constexpr float pi_f = 3.14159265358979323846f;

void dither_state_destroy(qv_gpu, void *priv)
{
    // The table is a shader object nested in the private data, so it has to be released here along
    // with its owner.
    auto *state = static_cast<qv_dither_state *>(priv);
    qv_shader_obj_destroy(&state->lut);
    state->method = QV_DITHER_BLUE_NOISE;
}

void fill_dither_matrix(void *data, const qv_shader_lut_params *params)
{
    assert(params->width > 0 && params->height > 0 && params->comps == 1);
    // The method is read from the state rather than passed in, so dither_lut has to store it there
    // before it asks for the table. Only the two table methods get this far, and both write a
    // square of floats.
    const auto *state = static_cast<const qv_dither_state *>(params->priv);
    float *out = static_cast<float *>(data);
    switch (state->method) {
    case QV_DITHER_BLUE_NOISE:
        assert(params->width == params->height);
        qv_generate_blue_noise(out, params->width);
        break;
    case QV_DITHER_ORDERED_LUT:
        assert(params->width == params->height);
        qv_generate_bayer_matrix(out, params->width);
        break;
    default:
        break;
    }
}

// The gamma that approximates the transfer at very low depths; 0 for the
// plain quantisation (unknown, linear or a value outside the enumeration).
float low_depth_gamma(qv_color_transfer trc)
{
    // Only an approximation by a pure power, used for depths up to 4 bits. A result of 0 is a
    // marker that the caller tests for, not a usable exponent.
    switch (trc) {
    case QV_COLOR_TRANSFER_BT_1886:
    case QV_COLOR_TRANSFER_SRGB:
    case QV_COLOR_TRANSFER_GAMMA22:
        return 2.2f;
    case QV_COLOR_TRANSFER_GAMMA18:
    case QV_COLOR_TRANSFER_PRO_PHOTO:
        return 1.8f;
    case QV_COLOR_TRANSFER_GAMMA24:
        return 2.4f;
    case QV_COLOR_TRANSFER_GAMMA26:
    case QV_COLOR_TRANSFER_ST428:
        return 2.6f;
    case QV_COLOR_TRANSFER_GAMMA28:
        return 2.8f;
    case QV_COLOR_TRANSFER_GAMMA20:
    case QV_COLOR_TRANSFER_PQ:
    case QV_COLOR_TRANSFER_HLG:
    case QV_COLOR_TRANSFER_V_LOG:
    case QV_COLOR_TRANSFER_S_LOG1:
    case QV_COLOR_TRANSFER_S_LOG2:
        return 2.0f;
    default:
        return 0.0f;
    }
}

// The matrix of a LUT method as an accessor, with its side; NULL when the
// state or the table cannot be had (the caller then uses the fixed pattern).
const char *dither_lut(qv_shader sh, qv_shader_obj *dither_state, qv_dither_method method,
                       int lut_size, int *side)
{
    auto *state = static_cast<qv_dither_state *>(qv_shader_obj_get(
        sh, dither_state, QV_SHADER_OBJ_DITHER, sizeof(qv_dither_state), dither_state_destroy));
    if (!state)
        return nullptr;
    // Compared before the new method is stored, because afterwards the difference is gone. The
    // flag asks for a refill, as two methods with the same side need different contents. The store
    // must come before qv_shader_lut, whose fill callback reads it.
    const bool changed = state->method != method;
    state->method = method;

    *side = lut_size ? 1 << lut_size : 64;
    qv_shader_lut_params lp = {};
    lp.object = &state->lut;
    lp.var_type = QV_VAR_FLOAT;
    lp.lut_type = SH_LUT_AUTO;
    lp.method = SH_LUT_NONE;
    lp.width = *side;
    lp.height = *side;
    lp.depth = 0;
    lp.comps = 1;
    lp.update = changed;
    lp.signature = 0;
    lp.dynamic = false;
    lp.fill = fill_dither_matrix;
    lp.priv = state;
    return qv_shader_lut(sh, &lp);
}

// 2^depth - 1, saturated at the largest value of the 64-bit carrier.
unsigned long long dither_scale(int depth)
{
    // Shifting a 64-bit value by 64 or more is undefined in C++, hence the separate case. A depth
    // of 8 gives 255 steps.
    return depth >= 64 ? UINT64_MAX : (1ull << depth) - 1;
}

} // namespace

void qv_shader_dither(qv_shader sh, int new_depth, qv_shader_obj *dither_state,
                      const qv_dither_params *params)
{
    if (!sh || !qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return;

    // An unusable depth leaves the colour as it was and does not fail the shader, unlike the bad
    // parameters further down.
    if (new_depth <= 0 || new_depth > 256) {
        QV_WARN(sh->log, "Invalid dither depth: %d.. ignoring", new_depth);
        return;
    }

    qv_shader_add_stepf(sh, "dithering (%d bits)", new_depth);
    qv_str_builder *b = sh->body;
    qv_str_builder_const_str(b, "// qv_shader_dither \n"
                                "{                    \n"
                                "float bias;          \n");

    if (!params)
        params = &qv_dither_default_params;
    // The cast turns negative values into very large ones, so one comparison accepts exactly 0 to
    // 8.
    if ((unsigned) params->lut_size > 8) {
        QV_ERR(sh->log, "Invalid `lut_size` specified: %d", params->lut_size);
        sh->failed = true;
        return;
    }

    qv_dither_method method = params->method;
    if (method < QV_DITHER_BLUE_NOISE || method > QV_DITHER_WHITE_NOISE) {
        QV_ERR(sh->log, "Invalid dither method: %d", (int) method);
        sh->failed = true;
        return;
    }

    const char *lut = nullptr;
    // 16 is the side of the computed pattern. It is replaced only when a table was obtained, so
    // the period always fits the pattern in use.
    int period = 16;
    if (method == QV_DITHER_BLUE_NOISE || method == QV_DITHER_ORDERED_LUT) {
        if (!dither_state) {
            QV_WARN(sh->log, "LUT-based dither method specified but no dither state object "
                             "given, falling back to non-LUT based methods.");
        } else {
            int side = 0;
            lut = dither_lut(sh, dither_state, method, params->lut_size, &side);
            if (lut)
                period = side;
        }
        // Without a state object or a table the result is still dithered, with the fixed pattern
        // that needs neither.
        if (!lut)
            method = QV_DITHER_ORDERED_FIXED;
    }

    if (method == QV_DITHER_WHITE_NOISE) {
        qv_str_builder_printf(b, "bias = %s.x;\n", qv_shader_prng(sh, params->temporal, nullptr));
    } else {
        const char *period_c = qv_shader_add_const_float(sh, "const", (float) period);
        // Position inside the repeating tile, from 0 up to 1. With a period of 64, the pixel
        // centre 70.5 gives 0.1016 after fract, which is entry 6 once multiplied by 64 again.
        qv_str_builder_printf(b, "vec2 pos = fract(gl_FragCoord.xy * 1.0/%s); \n", period_c);

        if (params->temporal) {
            // Runs through eight orientations of the tile, one for each frame index modulo 8: four
            // quarter turns, then the same four mirrored by the sign in `o`. The turn can make
            // coordinates negative, and the fract that follows brings them back into the tile.
            const int p = sh->info->params.index % 8;
            const float a = (float) p * (pi_f / 2.0f);
            const float o = p < 4 ? 1.0f : -1.0f;
            const float rot[4] = { std::cos(a), -std::sin(a), o * std::sin(a), o * std::cos(a) };
            const char *rot_name =
                qv_shader_add_var(sh, qv_shader_var{ qv_var_mat2("dither_rot"), rot, true });
            qv_str_builder_printf(b, "pos = fract(%s * pos + vec2(1.0));\n", rot_name);
        }

        if (lut) {
            qv_str_builder_printf(b, "bias = %s(ivec2(pos * %s));\n", lut, period_c);
        } else {
            // Computes a 16x16 Bayer pattern: the bits of x^y and y are interleaved into one byte,
            // whose bits are then reversed and divided by 256. Pixel (1,0) gives 1, reversed 128,
            // so 0.5; (0,1) gives 3, reversed 192, so 0.75; (1,1) gives 0.25 and (0,0) gives 0.
            qv_str_builder_const_str(b, "uvec2 xy = uvec2(pos * 16.0) % 16u;     \n"
                                        "xy.x = xy.x ^ xy.y;                      \n"
                                        "xy = (xy | xy << 2) & uvec2(0x33333333); \n"
                                        "xy = (xy | xy << 1) & uvec2(0x55555555); \n"
                                        "uint b = xy.x + (xy.y << 1);             \n"
                                        "b = (b * 0x0802u & 0x22110u) |           \n"
                                        "    (b * 0x8020u & 0x88440u);            \n"
                                        "b = 0x10101u * b;                        \n"
                                        "b = (b >> 16) & 0xFFu;                   \n"
                                        "bias = float(b) * 1.0/256.0;             \n");
        }
    }

    qv_str_builder_printf(b, "const float scale = %llu.0; \n",
                          (unsigned long long) dither_scale(new_depth));

    const float gamma = new_depth <= 4 ? low_depth_gamma(params->transfer) : 0.0f;
    if (gamma == 0.0f) {
        // Adding the bias before floor makes the share of pixels rounded up follow the fraction.
        // At 8 bits, 0.5 becomes 127.5, so biases below 0.5 give 127 and the others 128.
        qv_str_builder_const_str(b, "color = scale * color + vec4(bias);   \n"
                                    "color = floor(color) * (1.0 / scale); \n");
    } else {
        // With few levels, the average brightness of mixed pixels depends on linear light, so the
        // choice between neighbouring levels is made there. At 2 bits with gamma 2.2, 0.5 lies
        // between 1/3 and 2/3; in linear terms that is 0.218 between 0.089 and 0.410, an offset of
        // about 0.40, so about 40% of pixels take the upper level instead of half.
        const char *gamma_c = qv_shader_add_const_float(sh, "const", gamma);
        qv_str_builder_printf(b, "const float gamma = %s;                  \n"
                                 "vec4 color_lin = pow(color, vec4(gamma)); \n",
                              gamma_c);
        // With one bit the levels are 0 and 1, which the power leaves unchanged, so the linear
        // colour is already the offset.
        if (new_depth == 1) {
            qv_str_builder_const_str(b, "const vec4 low = vec4(0.0);           \n"
                                        "const vec4 high = vec4(1.0);          \n"
                                        "vec4 offset = color_lin;              \n");
        } else {
            // A colour exactly on a level has equal low and high values and a range of 0. The
            // lower limit on the divisor avoids 0/0 there, and either choice then gives the same
            // level.
            qv_str_builder_const_str(b, "vec4 low = floor(color * scale) / scale;  \n"
                                        "vec4 high = ceil(color * scale) / scale;  \n"
                                        "vec4 low_lin = pow(low, vec4(gamma));     \n"
                                        "vec4 high_lin = pow(high, vec4(gamma));   \n"
                                        "vec4 range = high_lin - low_lin;          \n"
                                        "vec4 offset = (color_lin - low_lin) /     \n"
                                        "              max(range, 1e-6);           \n");
        }
        qv_str_builder_const_str(b, "color = mix(low, high, greaterThan(offset, vec4(bias))); \n");
    }

    qv_str_builder_const_str(b, "} \n");
}

// ---------------------------------------------------------------------------
// Error diffusion

namespace {

// The rightmost wavefront column a kernel writes to, or 0 when the kernel
// cannot be run: a weight outside 0 .. divisor, a divisor below 1, a negative
// shift (rows would lead the rows above them) or a non-zero weight that does
// not land strictly right of the current wavefront column.
int rightmost_shifted_column(const qv_error_diffusion_kernel &k)
{
    if (k.divisor < 1 || k.shift < 0)
        return 0;
    int right = 0;
    for (int y = 0; y < 3; y++) {
        for (int i = 0; i < 5; i++) {
            const int w = k.pattern[y][i];
            // The rounding error is at most half a step, stored as 127 at most, so a weight no
            // larger than the divisor keeps each share within a signed byte.
            if (w < 0 || w > k.divisor)
                return 0;
            if (!w)
                continue;
            // Each row is moved right by `shift` columns relative to the row above. With shift 2,
            // the pixel one down and one left lands at -1 + 2 = 1, a later column, so it can wait
            // for this error. With shift 1 it would land at 0, in the column being processed, and
            // the kernel is refused. The 64-bit type keeps the product from overflowing.
            const int64_t shifted_x = (int64_t) (i - 2) + (int64_t) y * k.shift;
            if (shifted_x <= 0 || shifted_x > INT_MAX / 8)
                return 0;
            right = std::max(right, (int) shifted_x);
        }
    }
    return right;
}

// 2^depth - 1, saturated at the largest value of the int that carries it.
int diffusion_levels(int depth)
{
    return depth >= 31 ? INT_MAX : (int) ((1u << depth) - 1);
}

} // namespace

size_t qv_error_diffusion_shmem_req(const qv_error_diffusion_kernel *kernel, int height)
{
    if (!kernel)
        kernel = &qv_error_diffusion_sierra_lite;
    const int right = rightmost_shifted_column(*kernel);
    if (!right || height < 0)
        return 0;
    // One 4-byte slot for each row and pending column, with two spare rows because a kernel
    // reaches two rows down. A height of 1080 and a rightmost column of 3 need 1082 * 4 * 4 =
    // 17312 bytes. This must stay equal to the size that qv_shader_error_diffusion requests. Zero
    // means the kernel or height cannot be used.
    return ((size_t) height + 2) * ((size_t) right + 1) * 4;
}

bool qv_shader_error_diffusion(qv_shader sh, const qv_error_diffusion_params *params)
{
    if (!sh)
        return false;
    if (!params || !params->input_tex || !params->output_tex) {
        QV_ERR(sh->log, "Error diffusion needs an input and an output texture!");
        return false;
    }
    const qv_tex in = params->input_tex, out = params->output_tex;
    const int width = in->params.w, height = in->params.h;
    if (out->params.w != width || out->params.h != height || width < 1 || height < 1 ||
        in->params.d || out->params.d) {
        QV_ERR(sh->log, "Error diffusion needs 2-D input and output textures of the same "
                        "size (got %dx%d and %dx%d)!",
               width, height, out->params.w, out->params.h);
        return false;
    }
    if (!in->params.sampleable || !out->params.storable) {
        QV_ERR(sh->log, "Error diffusion needs a sampleable input and a storable output!");
        return false;
    }

    const qv_error_diffusion_kernel *k =
        params->kernel ? params->kernel : &qv_error_diffusion_sierra_lite;
    const int right = rightmost_shifted_column(*k);
    if (!right) {
        QV_ERR(sh->log, "Invalid error diffusion kernel '%s'!", k->name ? k->name : "(unnamed)");
        return false;
    }

    if (!qv_shader_require(sh, QV_SHADER_SIG_NONE, width, height))
        return false;

    const int depth = params->new_depth;
    if (depth <= 0 || depth > 256) {
        QV_WARN(sh->log, "Invalid dither depth: %d.. ignoring", depth);
        return false;
    }

    const int shift = k->shift;
    const int64_t ring_rows = (int64_t) height + 2;
    const int64_t ring_size = ((int64_t) right + 1) * ring_rows;
    // The shader indexes the ring with x_shifted * rows + y in 32-bit signed
    // arithmetic, so every wavefront column of the image must fit it.
    const int64_t columns = (int64_t) shift * (height - 1) + width;
    if (columns > INT32_MAX / ring_rows) {
        QV_ERR(sh->log, "Image of %dx%d is too large for error diffusion with kernel '%s'!",
               width, height, k->name ? k->name : "(unnamed)");
        return false;
    }

    const qv_glsl_version glsl = qv_shader_glsl_version(sh);
    // A group no larger than the height never holds two pixels of the same row. It may hold the
    // end of one column and the start of the next, but errors never move up, so those pixels do
    // not depend on each other. The block count is rounded up: 4078 columns of 1080 rows in groups
    // of 1024 take 4302 blocks.
    const int64_t block = std::min<int64_t>(glsl.max_group_threads, height);
    const int64_t blocks = block > 0 ? (columns * height + block - 1) / block : 0;
    if (block < 1 || ring_size > UINT32_MAX / 4 ||
        !qv_shader_try_compute(sh, (int) block, 1, false, (size_t) ring_size * 4)) {
        QV_ERR(sh->log, "Cannot execute error diffusion kernel: too old GPU or insufficient "
                        "compute shader memory!");
        return false;
    }

    const uint32_t ring_u = (uint32_t) ring_size;
    const char *ring_c = qv_shader_add_const(
        sh, qv_shader_const{ QV_VAR_UINT, "ring_buffer_size", &ring_u, true });

    qv_shader_desc sd = {};
    sd.desc.name = "input_tex";
    sd.desc.type = QV_DESC_SAMPLED_TEXTURE;
    sd.binding.object = in;
    const char *in_tex = qv_shader_add_desc(sh, sd);

    sd = {};
    sd.desc.name = "output_tex";
    sd.desc.type = QV_DESC_STORAGE_IMAGE;
    sd.desc.access = QV_DESC_ACCESS_WRITEONLY;
    sd.binding.object = out;
    const char *out_img = qv_shader_add_desc(sh, sd);

    // The result leaves through imageStore, so the shader hands no colour to a following step.
    sh->output = QV_SHADER_SIG_NONE;
    qv_shader_add_stepf(sh, "error diffusion (%s, %d bits)", k->name ? k->name : "(unnamed)",
                        depth);
    qv_str_builder_printf(sh->header, "shared uint err_rgb8[%s]; \n", ring_c);

    const char *rows_c = qv_shader_add_const_int(sh, "const", (int) ring_rows);
    const char *width_c = qv_shader_add_const_int(sh, "const", width);
    const char *height_c = qv_shader_add_const_uint(sh, "const", (unsigned) height);
    const char *blocks_c = qv_shader_add_const_uint(sh, "const", (unsigned) blocks);

    qv_str_builder *b = sh->body;
    // Only the first work group does anything, since shared memory is not visible to other groups.
    // The barrier at the start of each block makes the errors of earlier blocks complete before
    // they are read. With shift 2, pixel (5,3) belongs to column 5 + 3 * 2 = 11. Ids that fall
    // outside the image's width are skipped.
    qv_str_builder_printf(b,
        "// qv_shader_error_diffusion                                          \n"
        "if (gl_WorkGroupID != uvec3(0))                                       \n"
        "    return;                                                           \n"
        "for (uint i = gl_LocalInvocationIndex; i < %s; i+=gl_WorkGroupSize.x)\n"
        "    err_rgb8[i] = 0u;                                                 \n"
        "for (uint block_id = 0; block_id < %s; block_id++) {                 \n"
        "barrier();                                                            \n"
        "uint id = block_id * gl_WorkGroupSize.x + gl_LocalInvocationIndex;    \n"
        "const uint height = %s;                                              \n"
        "int y = int(id %% height), x_shifted = int(id / height);              \n"
        "int x = x_shifted - y * %d;                                           \n"
        "if (x >= 0 && x < %s) {                                              \n"
        "uint idx = uint(x_shifted * %s + y) %% %s;                          \n"
        "vec4 pix_orig = texelFetch(%s, ivec2(x, y), 0);                      \n"
        "vec3 pix = pix_orig.rgb;                                              \n",
        ring_c, blocks_c, height_c, shift, width_c, rows_c, ring_c, in_tex);

    const int levels = diffusion_levels(depth);
    // Three signed 8-bit errors share one uint at bits 24, 12 and 0. Adding 128 to each field and
    // subtracting it after the mask restores the sign: -5 is stored as 251, 251 + 128 = 379,
    // masked 123, less 128 is -5. The scale of 254 maps half a step to 127. The slot is cleared
    // after reading because a later column reuses it.
    qv_str_builder_printf(b,
        "uint err_u32 = err_rgb8[idx] + %uu;                                   \n"
        "pix = pix * %d.0 + vec3(int((err_u32 >> %d) & 0xFFu) - 128,           \n"
        "                        int((err_u32 >> %d) & 0xFFu) - 128,           \n"
        "                        int( err_u32        & 0xFFu) - 128) / %d.0;   \n"
        "err_rgb8[idx] = 0u;                                                   \n"
        "vec3 dithered = round(pix);                                           \n"
        "imageStore(%s, ivec2(x, y), vec4(dithered / %d.0, pix_orig.a));      \n"
        "vec3 err_divided = (pix - dithered) * %d.0 / %d.0;                    \n"
        "ivec3 tmp;                                                            \n",
        0x80080080u, levels, 24, 12, 254, out_img, levels, 254, k->divisor);

    // Each distinct weight is packed once, then added to every slot that
    // receives it; weights go in ascending order, visited by their values in
    // the pattern so that the cost does not grow with the divisor.
    for (int prev = 0;;) {
        int v = 0;
        for (const auto &row : k->pattern) {
            for (int w : row) {
                if (w > prev && (!v || w < v))
                    v = w;
            }
        }
        if (!v)
            break;
        prev = v;
        // Masking keeps the low byte of a negative share, so fields are summed modulo 256. The
        // four free bits above the lower two fields absorb the carries: at most twelve neighbours
        // add 12 * 255 = 3060, below 4096, so nothing spills into the next colour.
        qv_str_builder_printf(b,
            "tmp = ivec3(round(err_divided * %d.0));   \n"
            "err_u32 = (uint(tmp.r & 0xFF) << %d) |    \n"
            "          (uint(tmp.g & 0xFF) << %d) |    \n"
            "           uint(tmp.b & 0xFF);            \n",
            v, 24, 12);
        for (int y = 0; y < 3; y++) {
            for (int dx = -2; dx <= 2; dx++) {
                if (k->pattern[y][dx + 2] != v)
                    continue;
                // Distance in the ring from this pixel's slot to the neighbour's. With shift 2 and
                // 1082 rows, one down and one left is (2 - 1) * 1082 + 1 = 1083. The kernel check
                // guarantees a positive column distance, so the offset is never negative.
                const int offset = (shift * y + dx) * (int) ring_rows + y;
                // An error sent left of the image would stay in a slot that a visible pixel of the
                // same row reuses later. On the right no test is needed, since later users of such
                // a slot lie even further right and are never read. The two spare rows take what
                // falls below the image.
                if (dx < 0)
                    qv_str_builder_printf(b, "if (x >= %d) \n", -dx);
                qv_str_builder_printf(b, "atomicAdd(err_rgb8[(idx + %du) %% %s], err_u32); \n",
                                      offset, ring_c);
            }
        }
    }

    qv_str_builder_const_str(b, "}} \n");
    return true;
}
