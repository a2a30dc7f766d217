// Filter-based scaling: the weight tables kept in the caller's shader object
// and uploaded through the lookup-table service, the polar scaler (fragment
// and compute paths) and the separable pass.
#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cmath>
#include <numbers>

#include "shaders/lut_service.h"
#include "shaders/sampling_internal.h"

#include "log.h"

namespace {

// Marks the shader as failed and returns false, so an error path can be written as `return
// fail(sh)`. Callees that have already failed the shader are followed by a plain `return false`
// instead.
bool fail(qv_shader sh)
{
    sh->failed = true;
    return false;
}

// Nested states are created with this same callback, so destroying pass2 runs this function again
// for the inner state, and both levels give up their table and filter.
void sampler_state_destroy(qv_gpu, void *priv)
{
    qv_sampler_state *state = static_cast<qv_sampler_state *>(priv);
    qv_shader_obj_destroy(&state->lut);
    qv_shader_obj_destroy(&state->pass2);
    qv_filter_free(&state->filter);
}

// Fetches the state kept in the caller's object. The table functions read a null filter as
// "nothing generated yet", so they rely on a fresh state starting out zeroed.
qv_sampler_state *sampler_state(qv_shader sh, qv_shader_obj *obj)
{
    return static_cast<qv_sampler_state *>(qv_shader_obj_get(
        sh, obj, QV_SHADER_OBJ_SAMPLER, sizeof(qv_sampler_state), sampler_state_destroy));
}

const char *fn_name(const qv_filter_function *fn)
{
    return fn && fn->name ? fn->name : "unknown";
}

// Gives the prefix of "scaling" in the step description. Both axes must agree to count as up, down
// or noop; anything else is "ana", including a stretch along one axis such as rx = 2, ry = 1.
const char *direction(float rx, float ry)
{
    if (rx > 1.0f && ry > 1.0f)
        return "up";
    if (rx < 1.0f && ry < 1.0f)
        return "down";
    if (rx == 1.0f && ry == 1.0f)
        return "noop";
    return "ana";
}

// Records what the stage does in the shader's step list. A configuration's own name wins; without
// one the text is built from the kernel and, if there is one, the window.
void describe(qv_shader sh, const char *kind, float rx, float ry, const qv_filter_config *cfg)
{
    const char *dir = direction(rx, ry);
    if (cfg->name)
        qv_shader_add_stepf(sh, "%s %sscaling (%s)", kind, dir, cfg->name);
    else if (cfg->window)
        qv_shader_add_stepf(sh, "%s %sscaling (%s+%s)", kind, dir, fn_name(cfg->kernel),
                            fn_name(cfg->window));
    else
        qv_shader_add_stepf(sh, "%s %sscaling (%s)", kind, dir, fn_name(cfg->kernel));
}

// Callback through which the table service gets the weights. It finds the filter through `priv`,
// so the state must already hold the new filter when the service is called. Copying flat works
// because the rows, padding included, fill the texels exactly: 64 rows with a stride of 8 are 512
// floats, the same as 2 x 64 texels of 4 components.
void fill_separable(void *data, const qv_shader_lut_params *params)
{
    const qv_sampler_state *state = static_cast<const qv_sampler_state *>(params->priv);
    const qv_filter filt = state->filter;
    const size_t entries = (size_t) filt->params.lut_entries * (size_t) filt->row_stride;
    assert((size_t) params->width * params->height * params->comps == entries);
    std::copy_n(filt->weights, entries, static_cast<float *>(data));
}

// Regenerates the state's separable table when the filter or its widening
// changed, and hands it to the lookup-table service; the accessor, or NULL
// (failed).
const char *separable_table(qv_shader sh, qv_sampler_state *state,
                            const qv_sample_filter_params *params, float ratio)
{
    const int entries = params->lut_entries ? params->lut_entries : 64;
    // Widens the kernel when shrinking, so that it covers all the source texels that fall under
    // one output pixel: a ratio of 0.5 gives 2. When enlarging, as with a ratio of 2, the scale
    // stays at 1.
    const float scale = params->no_widening ? 1.0f : std::max(1.0f, 1.0f / ratio);
    const qv_filter old = state->filter;
    // Regeneration is costly, so scale changes of up to 1e-3 keep the old table. The cutoff test
    // catches a state last used by the polar scaler, which stores a nonzero cutoff by default,
    // while this table is built with zero.
    const bool regen = !old || old->params.lut_entries != entries ||
                       std::fabs(old->params.filter_scale - scale) > 1e-3f ||
                       old->params.cutoff != 0.0f ||
                       !qv_filter_config_eq(&old->params.config, &params->filter);
    if (regen) {
        qv_filter_free(&state->filter);
        // Read without a null check here: qv_shader_sample_ortho2 refuses a shader without a GPU
        // before it gets this far.
        const qv_gpu gpu = sh->info->params.gpu;
        qv_filter_params fp = {};
        fp.config = params->filter;
        fp.lut_entries = entries;
        fp.filter_scale = scale;
        fp.max_row_size = (int) std::min<uint32_t>(gpu->limits.max_tex_2d_dim / 4, INT_MAX);
        // Four neighbouring weights share one RGBA texel of the table, so each row is padded to a
        // multiple of four. A filter of 6 taps takes 8 entries, which makes 2 texels.
        fp.row_stride_align = 4;
        state->filter = qv_filter_generate(sh->log, &fp);
        // The old filter is already gone and the field is now null, so a later call with the same
        // state tries to generate it again.
        if (!state->filter) {
            QV_ERR(sh->log, "Failed initializing separated filter!");
            return nullptr;
        }
    }

    const qv_filter filt = state->filter;
    // The table is two-dimensional: x picks a group of four taps and y the sub-texel phase. Linear
    // lookup blends neighbouring phases, so `lut_entries` rows can serve every fractional
    // position.
    qv_shader_lut_params lp = {};
    lp.object = &state->lut;
    lp.var_type = QV_VAR_FLOAT;
    lp.lut_type = SH_LUT_AUTO;
    lp.method = SH_LUT_LINEAR;
    lp.width = filt->row_stride / 4;
    lp.height = filt->params.lut_entries;
    lp.comps = 4;
    // The weights are marked for upload only when they were regenerated; otherwise the table held
    // in `state->lut` is used as it stands.
    lp.update = regen;
    lp.fill = fill_separable;
    lp.priv = state;
    const char *lut = qv_shader_lut(sh, &lp);
    if (!lut)
        QV_ERR(sh->log, "Failed initializing separated LUT!");
    return lut;
}

// The polar weights depend on distance alone, so the table is a single row of one-component
// entries.
void fill_polar(void *data, const qv_shader_lut_params *params)
{
    const qv_sampler_state *state = static_cast<const qv_sampler_state *>(params->priv);
    const qv_filter filt = state->filter;
    assert(params->width == filt->params.lut_entries && params->comps == 1);
    std::copy_n(filt->weights, filt->params.lut_entries, static_cast<float *>(data));
}

// The polar counterpart of separable_table.
const char *polar_table(qv_shader sh, qv_sampler_state *state,
                        const qv_sample_filter_params *params, float ratio)
{
    const int entries = params->lut_entries ? params->lut_entries : 64;
    // Zero selects the default. The stored cutoff is compared exactly below, so any change to it
    // rebuilds the table, and so does a state that last held a separable filter.
    const float cutoff = params->cutoff ? params->cutoff : 0.001f;
    const float scale = params->no_widening ? 1.0f : std::max(1.0f, 1.0f / ratio);
    const qv_filter old = state->filter;
    const bool regen = !old || old->params.lut_entries != entries ||
                       std::fabs(old->params.filter_scale - scale) > 1e-3f ||
                       old->params.cutoff != cutoff ||
                       !qv_filter_config_eq(&old->params.config, &params->filter);
    if (regen) {
        qv_filter_free(&state->filter);
        qv_filter_params fp = {};
        fp.config = params->filter;
        fp.lut_entries = entries;
        fp.filter_scale = scale;
        fp.cutoff = cutoff;
        state->filter = qv_filter_generate(sh->log, &fp);
        if (!state->filter) {
            QV_ERR(sh->log, "Failed initializing polar filter!");
            return nullptr;
        }
    }

    qv_shader_lut_params lp = {};
    lp.object = &state->lut;
    lp.var_type = QV_VAR_FLOAT;
    lp.lut_type = SH_LUT_TEXTURE;
    lp.method = SH_LUT_LINEAR;
    lp.width = state->filter->params.lut_entries;
    lp.comps = 1;
    lp.update = regen;
    lp.fill = fill_polar;
    lp.priv = state;
    const char *lut = qv_shader_lut(sh, &lp);
    if (!lut)
        QV_ERR(sh->log, "Failed initializing polar LUT!");
    return lut;
}

// What the texel steps of the polar walk share.
struct polar_walk {
    // The strings are names used in the generated text: `lut` is called like a function, `in` is
    // the prefix that a component number is appended to, and `radius_c` and `cutoff_c` name shader
    // constants. `cutoff` repeats the limit as a number because texels are also culled while the
    // text is being written.
    qv_shader sh;
    const char *tex, *lut, *in;
    const char *radius_c, *cutoff_c;
    qv_tex_lookup lookup;
    float cutoff; // in texels
    uint8_t mask;
};

// Adds the texel at offset (x, y) from the base texel to the weighted sum;
// `stored` reads it from the gathered or shared values at `idx` instead of
// the texture. Texels that can never come within the cutoff are left out.
void polar_texel(const polar_walk &pw, int x, int y, bool stored)
{
    // The sample point lies between 0 and 1 texel past the base texel on each axis, so the nearest
    // it can come to a texel at x > 0 is x - 1, and |x| otherwise. `m` is thus a lower bound on
    // the distance. With a cutoff of 3.2, texel (4, 2) has m = sqrt(9 + 1) = 3.16 and is kept,
    // while (4, 3) has 3.61 and is dropped.
    const int dx = x > 0 ? x - 1 : x, dy = y > 0 ? y - 1 : y;
    const double m = std::sqrt((double) (dx * dx + dy * dy));
    if (m >= pw.cutoff)
        return;

    qv_str_builder *b = pw.sh->body;
    qv_str_builder_printf(b, "d = length(vec2(%d.0, %d.0) - fcoord);\n", x, y);
    // Within its unit square the sample point moves the distance by at most sqrt(2), the diagonal.
    // Texels further inside than that need no run-time test: with a cutoff of 3.2 the limit is
    // about 1.79, so (2, 2) at 1.41 is added unconditionally and (3, 0) at 2 is tested.
    const bool edge = m >= pw.cutoff - std::numbers::sqrt2;
    if (edge)
        qv_str_builder_printf(b, "if (d < %s) { \n", pw.cutoff_c);
    // The table is addressed from 0 to 1 over the full radius, hence the division. The weights are
    // summed too, because the set of texels that pass the test varies with the sample point, and
    // the caller divides by that sum.
    qv_str_builder_printf(b, "w = %s(d * 1.0/%s); \nwsum += w;            \n", pw.lut,
                          pw.radius_c);
    if (!stored) {
        qv_str_builder_printf(b, "c = %s(%s, base + pt * vec2(%d.0, %d.0)%s); \n",
                              pw.lookup.sample, pw.tex, x, y, pw.lookup.lod);
    }
    // Components outside the mask emit no code and keep their initial value of zero. Stored values
    // come as one array or vec4 per component, so the component picks the variable and `idx` picks
    // the texel.
    for (int k = 0; k < 4; k++) {
        if (!(pw.mask & (1u << k)))
            continue;
        if (stored)
            qv_str_builder_printf(b, "color[%d] += w * %s%d[idx]; \n", k, pw.in, k);
        else
            qv_str_builder_printf(b, "color[%d] += w * c[%d]; \n", k, k);
    }
    if (edge)
        qv_str_builder_const_str(b, "}\n");
}

// Whether the texels (x, y) to (x + 1, y + 1) may come from one gather.
bool use_gather(const qv_sample_src *src, const qv_glsl_version &glsl, uint8_t mask, int x,
                int y, float cutoff)
{
    // Offsets outside the range the device supports cannot be used with textureGatherOffset; those
    // texels fall back to single lookups.
    if (std::min(x, y) < glsl.min_gather_offset || std::max(x, y) > glsl.max_gather_offset)
        return false;
    // Tests the corner of the quad furthest from the base texel, so that gathers are used only
    // well inside the disc. With a cutoff of 3.2, squared 10.24, the quad at (1, 1) gives 4 + 4 =
    // 8 and passes, while (2, 1) gives 9 + 4 = 13 and does not.
    const double dx = std::max((x + 1) * (x + 1), x * x);
    const double dy = std::max((y + 1) * (y + 1), y * y);
    if (!(dx + dy < (double) cutoff * cutoff))
        return false;
    // Gathers from rectangle samplers only exist from GLSL 4.00 on.
    if (qv_tex_lookup_of(src).rect && glsl.version < 400)
        return false;
    // Before GLSL 4.00 a gather takes no component argument and reads red only, so the mask must
    // be exactly red. A source without a texture object has no format to ask, and the version
    // alone decides.
    if (src->tex)
        return src->tex->params.format->gatherable && (glsl.version >= 400 || mask == 0x1);
    return glsl.version >= 400;
}

// Walks the square of texels around the base row by row, reading quads with gathers where allowed
// and single texels elsewhere. Each texel must be added once only, which the column bit sets
// ensure.
bool polar_fragment(const polar_walk &pw, const qv_sample_src *src, int bound)
{
    qv_shader sh = pw.sh;
    for (int k = 0; k < 4; k++) {
        if (pw.mask & (1u << k))
            qv_str_builder_printf(sh->body, "vec4 %s%d; \n", pw.in, k);
    }
    // Column x is tracked as bit x + bound - 1, so the leftmost column is bit 0. The test admits
    // bounds of 1 to 16: 16 gives a last bit of 31, 17 would give 33, and 0 gives -1.
    if (2 * bound - 1 < 0 || 2 * bound - 1 > 31) {
        QV_ERR(sh->log, "Polar radius %f exceeds implementation capacity!", pw.cutoff);
        return fail(sh);
    }

    const qv_glsl_version glsl = qv_shader_glsl_version(sh);
    uint64_t covered = 0; // columns of this row that a gather already read
    for (int y = 1 - bound; y <= bound; y++) {
        uint64_t next = 0;
        for (int x = 1 - bound; x <= bound; x++) {
            if (covered & (1ull << (x + bound - 1)))
                continue;
            // A gather whose right column an earlier gather already read
            // would count those texels twice.
            const bool right_covered = covered & (1ull << (x + bound));
            if (right_covered || !use_gather(src, glsl, pw.mask, x, y, pw.cutoff)) {
                polar_texel(pw, x, y, false);
                continue;
            }

            // One gather returns a single component of four texels, so each component in the mask
            // needs its own. The quad at the origin needs no offset and uses plain textureGather.
            for (int k = 0; k < 4; k++) {
                if (!(pw.mask & (1u << k)))
                    continue;
                if (x == 0 && y == 0) {
                    if (k == 0)
                        qv_str_builder_printf(sh->body, "%s0 = textureGather(%s, center); \n",
                                              pw.in, pw.tex);
                    else
                        qv_str_builder_printf(sh->body,
                                              "%s%d = textureGather(%s, center, %d); \n", pw.in,
                                              k, pw.tex, k);
                } else if (k == 0) {
                    qv_str_builder_printf(sh->body,
                                          "%s0 = textureGatherOffset(%s, center, "
                                          "ivec2(%d, %d)); \n",
                                          pw.in, pw.tex, x, y);
                } else {
                    qv_str_builder_printf(sh->body,
                                          "%s%d = textureGatherOffset(%s, center, "
                                          "ivec2(%d, %d), %d); \n",
                                          pw.in, k, pw.tex, x, y, k);
                }
            }

            // The gather's components in its own order.
            const struct {
                int dx, dy;
                bool inside;
            } texels[4] = {
                { 0, 1, y + 1 <= bound },
                { 1, 1, x < bound && y + 1 <= bound },
                { 1, 0, x < bound },
                { 0, 0, true },
            };
            for (int i = 0; i < 4; i++) {
                if (!texels[i].inside)
                    continue;
                qv_str_builder_printf(sh->body, "idx = %d;\n", i);
                polar_texel(pw, x + texels[i].dx, y + texels[i].dy, true);
            }
            // The quad also holds two texels of the next row, which are marked here so that row
            // skips them. With a bound of 4, a gather at x = 0 sets bits 3 and 4. The extra
            // increment steps over the quad's right column in the current row.
            next |= 3ull << (x + bound - 1);
            x++;
        }
        covered = next;
    }
    return true;
}

// Loads all the texels the work group needs into shared memory, then lets each invocation sum its
// own disc from there. Neighbouring discs overlap heavily, so this saves most of the repeated
// lookups of the fragment path.
void polar_compute(const polar_walk &pw, const qv_sample_src *src, int bound, int bh, int iw,
                   int ih, int aw, int ah, bool exact)
{
    qv_shader sh = pw.sh;
    // Picks the invocation with the smallest source coordinates. On a flipped axis that is the
    // last one of the group, and starting from it keeps `rel` from going negative, as the array
    // index requires.
    qv_str_builder_const_str(sh->body, "uvec2 base_id = uvec2(0u); \n");
    if (src->rect.x0 > src->rect.x1)
        qv_str_builder_const_str(sh->body, "base_id.x = gl_WorkGroupSize.x - 1u; \n");
    if (src->rect.y0 > src->rect.y1)
        qv_str_builder_const_str(sh->body, "base_id.y = gl_WorkGroupSize.y - 1u; \n");
    qv_str_builder_printf(sh->header, "shared vec2 %s_base; \n", pw.in);
    // The barrier makes the others wait until the chosen invocation has published its base. `rel`
    // is then each invocation's whole-texel distance from it; rounding removes floating-point
    // error.
    qv_str_builder_printf(sh->body,
                          "if (gl_LocalInvocationID.xy == base_id)               \n"
                          "    %s_base = base;                                  \n"
                          "barrier();                                            \n"
                          "ivec2 rel = ivec2(round((base - %s_base) * size));   \n",
                          pw.in, pw.in);

    const char *sizew = qv_shader_add_const(sh, qv_shader_const{ QV_VAR_SINT, "sizew", &aw, true });
    const char *sizeh = qv_shader_add_const(sh, qv_shader_const{ QV_VAR_SINT, "sizeh", &ah, true });
    const char *lim_w = sizew, *lim_h = sizeh;
    // When the array is padded, the loops stop at the real tile size so that no lookups are spent
    // on the padding. The row stride stays `sizew` in either case.
    if (!exact) {
        lim_w = qv_shader_add_const_int(sh, "iw", iw);
        lim_h = qv_shader_add_const_int(sh, "ih", ih);
    }

    // The work group loads the tile of texels its invocations read once.
    qv_str_builder_printf(sh->body,
                          "for (int y = int(gl_LocalInvocationID.y); y < %s; y += %d) {     \n"
                          "for (int x = int(gl_LocalInvocationID.x); x < %s; x += %d) {     \n"
                          "c = %s(%s, %s_base + pt * vec2(x - %d, y - %d)%s);   \n",
                          lim_h, bh, lim_w, 32, pw.lookup.sample, pw.tex, pw.in, bound - 1,
                          bound - 1, pw.lookup.lod);
    for (int k = 0; k < 4; k++) {
        if (!(pw.mask & (1u << k)))
            continue;
        qv_str_builder_printf(sh->header, "shared float %s%d[%s * %s]; \n", pw.in, k, sizeh,
                              sizew);
        qv_str_builder_printf(sh->body, "%s%d[%s * y + x] = c[%d]; \n", pw.in, k, sizew, k);
    }
    qv_str_builder_const_str(sh->body, "}}                     \nbarrier();             \n");

    for (int y = 1 - bound; y <= bound; y++) {
        for (int i = 0; i < 2 * bound; i++) {
            // Turns an offset from the invocation's base into a tile index. With bound 4, sizew 40
            // and rel (2, 1), the base texel has y = 0 and i = 3: 40 + 2 + 120 + 3 = 165, which is
            // column 5 of row 4.
            qv_str_builder_printf(sh->body, "idx = %s * rel.y + rel.x + %s * %d + %d; \n",
                                  sizew, sizew, y + bound - 1, i);
            polar_texel(pw, 1 - bound + i, y, true);
        }
    }
}

// In texels, and checked before either path is chosen. The fragment path has a much lower limit of
// its own.
constexpr int max_polar_bound = 256;

// The line declaring `size`, the factor from coordinates to texels: the
// texture's size, or 1 for a rectangle sampler, whose coordinates already
// are texels. `pad` aligns the line with its neighbours.
void size_line(qv_str_builder *body, const char *tex, const qv_tex_lookup &lookup,
               const char *pad)
{
    if (lookup.rect)
        qv_str_builder_printf(body, "vec2 size = vec2(1.0);        %s\n", pad);
    else
        qv_str_builder_printf(body, "vec2 size = vec2(textureSize(%s, 0));%s\n", tex, pad);
}

// For non-negative sizes: 24 stays 24 and 25 becomes 32.
int round_up8(int v)
{
    return (v + 7) / 8 * 8;
}

} // namespace

// Emits code that weights the texels in a disc around the sample point by distance and divides by
// the sum of the weights. It uses a compute shader when one can be had and otherwise falls back to
// the fragment path. A null shader returns false without a log line; other errors also fail the
// shader.
bool qv_shader_sample_polar(qv_shader sh, const qv_sample_src *src,
                            const qv_sample_filter_params *params)
{
    if (!sh)
        return false;
    if (!params || !params->lut) {
        QV_ERR(sh->log, "qv_shader_sample_polar without filter parameters or a LUT handle");
        return fail(sh);
    }
    if (!params->filter.polar) {
        QV_ERR(sh->log, "Trying to use polar sampling with a non-polar filter?");
        return fail(sh);
    }

    const char *tex, *pos, *pt;
    float rx, ry, scale;
    uint8_t mask;
    if (!qv_sample_src_setup(sh, src, QV_SAMPLE_NEED_NEAREST_IF_POSSIBLE, false, &tex, &pos, &pt,
                             &rx, &ry, &mask, &scale))
        return false;

    qv_sampler_state *state = sampler_state(sh, params->lut);
    if (!state)
        return fail(sh);
    // One round kernel serves both axes, so the stronger reduction decides its widening: ratios of
    // 2 and 0.5 use 0.5 and double the kernel.
    const char *lut = polar_table(sh, state, params, std::min(rx, ry));
    if (!lut)
        return fail(sh);
    describe(sh, "polar", rx, ry, &params->filter);

    qv_str_builder_printf(sh->body,
                          "// qv_shader_sample_polar                     \n"
                          "vec4 color = vec4(0.0);                       \n"
                          "{                                             \n"
                          "vec2 pos = %s, pt = %s;                     \n",
                          pos, pt);
    const qv_tex_lookup lookup = qv_tex_lookup_of(src);
    size_line(sh->body, tex, lookup, "        ");
    // `base` is the centre of the texel at or before the sample point: at texel position 10.7,
    // fcoord is 0.2 and base is 10.5. `center` is the corner shared by the four texels from there,
    // half a texel from where the gather's choice of quad would change, so rounding cannot shift
    // it.
    qv_str_builder_const_str(sh->body,
                             "vec2 fcoord = fract(pos * size - vec2(0.5));  \n"
                             "vec2 base = pos - pt * fcoord;                \n"
                             "vec2 center = base + pt * vec2(0.5);          \n"
                             "float w, d, wsum = 0.0;                       \n"
                             "int idx;                                      \n"
                             "vec4 c;                                       \n");

    // The table spans the kernel's own radius stretched by the widening, so
    // the cutoff, measured in kernel units, widens with it: every texel of
    // non-negligible weight is visited.
    const qv_filter filt = state->filter;
    const float widen = filt->radius / filt->params.config.kernel->radius;
    polar_walk pw = {};
    pw.sh = sh;
    pw.tex = tex;
    pw.lookup = lookup;
    pw.lut = lut;
    pw.mask = mask;
    pw.cutoff = filt->radius_cutoff * widen;
    // The text grows with the square of the disc; far beyond what any
    // work group's shared memory holds, refuse it rather than unroll it.
    if (!(pw.cutoff <= (float) max_polar_bound)) {
        QV_ERR(sh->log, "Polar radius %f exceeds implementation capacity!", pw.cutoff);
        return fail(sh);
    }
    const int bound = (int) std::ceil(pw.cutoff);

    const qv_glsl_version glsl = qv_shader_glsl_version(sh);
    const qv_gpu gpu = sh->info->params.gpu;
    // Groups are 32 invocations wide and as high as the thread limit allows. Below 32 threads this
    // is 0, and the compute path is skipped.
    const int bh = (int) (glsl.max_group_threads / 32);
    bool compute = false;
    int iw = 0, ih = 0, aw = 0, ah = 0;
    bool exact = false;
    if (!params->no_compute && glsl.compute && bh > 0) {
        // The tile must hold the source texels under the group's 32 columns plus the disc's reach
        // on both sides: at rx = 2 with bound 4 that is 8 + 16 = 24. The small subtraction stops
        // rounding error from adding a whole extra column.
        iw = 2 * bound + (int) std::ceil(32.0f / rx - 1e-5f);
        ih = 2 * bound + (int) std::ceil((float) bh / ry - 1e-5f);
        exact = !sh->info->params.dynamic_constants && gpu && gpu->limits.compile_time_constants;
        // Without exact compile-time sizes the array is rounded up, so that small changes of ratio
        // keep the same declared size.
        aw = exact ? iw : round_up8(iw);
        ah = exact ? ih : round_up8(ih);
        const int comps = std::popcount(mask);
        // Must match what polar_compute declares: one 4-byte float per texel and component, plus 8
        // bytes for the shared vec2 base. A 24 x 24 tile of three components takes 6912 + 8 = 6920
        // bytes.
        const size_t shmem = (size_t) aw * ah * comps * 4 + 8;
        compute = qv_shader_try_compute(sh, 32, bh, false, shmem);
    }

    pw.cutoff_c = qv_shader_add_const_float(sh, "radius_cutoff", pw.cutoff);
    pw.radius_c = qv_shader_add_const_float(sh, "radius", filt->radius);
    pw.in = qv_shader_new_ident(sh, "in");

    if (compute)
        polar_compute(pw, src, bound, bh, iw, ih, aw, ah, exact);
    else if (!polar_fragment(pw, src, bound))
        return false;

    // The source's factor is applied together with the normalisation. Alpha started at zero and
    // was not summed if the mask lacks it, so it is set to opaque.
    const char *scale_c = qv_shader_add_const_float(sh, "const", scale);
    qv_str_builder_printf(sh->body, "color = vec4(%s / wsum) * color; \n", scale_c);
    if (!(mask & 0x8))
        qv_str_builder_const_str(sh->body, "color.a = 1.0; \n");
    qv_str_builder_const_str(sh->body, "}\n");
    return true;
}

// Emits one pass of a separable scaler, filtering along a single axis. Scaling both axes takes two
// calls, and both may use the same LUT object.
bool qv_shader_sample_ortho2(qv_shader sh, const qv_sample_src *src,
                             const qv_sample_filter_params *params)
{
    if (!sh)
        return false;
    if (!params || !params->lut) {
        QV_ERR(sh->log, "qv_shader_sample_ortho without filter parameters or a LUT handle");
        return fail(sh);
    }
    if (params->filter.polar) {
        QV_ERR(sh->log, "Trying to use separated sampling with a polar filter?");
        return fail(sh);
    }
    if (!sh->info->params.gpu) {
        QV_ERR(sh->log, "qv_shader_sample_ortho needs a shader built for a GPU");
        return fail(sh);
    }

    const char *tex, *pos, *pt;
    float rx, ry, scale;
    uint8_t mask;
    if (!qv_sample_src_setup(sh, src, QV_SAMPLE_NEED_NEAREST_IF_POSSIBLE, false, &tex, &pos, &pt,
                             &rx, &ry, &mask, &scale))
        return false;

    bool vertical;
    // The axis whose ratio is not 1 is the one to filter. If both are 1 the vertical pass is
    // taken, and if neither is, one pass cannot do the job.
    if (std::fabs(rx - 1.0f) < 1e-6f) {
        vertical = true;
    } else if (std::fabs(ry - 1.0f) < 1e-6f) {
        vertical = false;
    } else {
        QV_ERR(sh->log, "Trying to use qv_shader_sample_ortho with a qv_sample_src that requires "
                        "scaling in multiple directions (rx=%f, ry=%f), this is not possible!",
               rx, ry);
        return fail(sh);
    }

    // The horizontal pass keeps its table in a nested state. With a shared one, two passes of
    // different ratios would replace each other's table in turn, every frame.
    qv_sampler_state *state = sampler_state(sh, params->lut);
    if (state && !vertical)
        state = sampler_state(sh, &state->pass2);
    if (!state)
        return fail(sh);

    const float ratio = vertical ? ry : rx;
    const char *lut = separable_table(sh, state, params, ratio);
    if (!lut)
        return fail(sh);
    describe(sh, vertical ? "ortho (vert)" : "ortho (horiz)", ratio, ratio, &params->filter);

    const qv_filter filt = state->filter;
    const int n_taps = filt->row_size;
    qv_str_builder_printf(sh->body,
                          "// qv_shader_sample_ortho                         \n"
                          "vec4 color = vec4(0.0);                           \n"
                          "{                                                 \n"
                          "vec2 pos = %s, pt = %s;                         \n",
                          pos, pt);
    const qv_tex_lookup lookup = qv_tex_lookup_of(src);
    size_line(sh->body, tex, lookup, "            ");
    // Multiplying `pt` by `dir` zeroes the step across the filter. `base` is the first tap: with 6
    // taps it lies 2 texels before the texel at or before the sample point, so the taps cover
    // offsets -2 to 3.
    qv_str_builder_printf(sh->body,
                          "vec2 dir = vec2(%d.0, %d.0);                      \n"
                          "pt *= dir;                                        \n"
                          "vec2 fcoord2 = fract(pos * size - vec2(0.5));     \n"
                          "float fcoord = dot(fcoord2, dir);                 \n"
                          "vec2 base = pos - fcoord * pt - pt * vec2(%d.0);  \n"
                          "float weight;                                     \n"
                          "vec4 ws, c;                                       \n",
                          vertical ? 0 : 1, vertical ? 1 : 0, n_taps / 2 - 1);

    const bool antiring = params->antiring > 0.0f;
    if (antiring)
        qv_str_builder_const_str(sh->body, "vec4 hi = vec4(0.0); \nvec4 lo = vec4(1e9); \n");
    qv_str_builder_const_str(sh->body, "// scaler samples\n");

    // Each texel of the table holds four consecutive taps of one row.
    const int groups = filt->row_stride / 4;
    for (int n = 0; n < n_taps; n++) {
        if (n % 4 == 0) {
            // Spreads the groups from 0 to 1 across the table: with three groups, 0, 0.5 and 1.
            // The max avoids dividing by zero when there is only one group.
            const double x = (double) (n / 4) / std::max(1, groups - 1);
            qv_str_builder_printf(sh->body, "ws = %s(vec2(%f, fcoord)); \n", lut, x);
        }
        qv_str_builder_printf(sh->body,
                              "weight = ws[%d];\n"
                              "c = %s(%s, base + pt * vec2(%d.0)%s); \n",
                              n % 4, lookup.sample, tex, n, lookup.lod);
        for (int k = 0; k < 4; k++) {
            if (mask & (1u << k))
                qv_str_builder_printf(sh->body, "color[%d] += weight * c[%d]; \n", k, k);
        }
        // Only the two taps either side of the sample point set the range for antiringing: taps 2
        // and 3 out of 6.
        if (antiring && (n == n_taps / 2 - 1 || n == n_taps / 2)) {
            for (int k = 0; k < 4; k++) {
                if (mask & (1u << k))
                    qv_str_builder_printf(sh->body,
                                          "lo[%d] = min(lo[%d], c[%d]); \n"
                                          "hi[%d] = max(hi[%d], c[%d]); \n",
                                          k, k, k, k, k, k);
            }
        }
    }

    // Pulls overshoot back towards the range of the two nearest texels. With a range of 0.2 to 1.0
    // and a strength of 0.5, a sum of 1.1 becomes 1.05. This comes before the source's factor
    // because `lo` and `hi` hold unscaled samples.
    if (antiring) {
        const char *strength = qv_shader_add_const_float(sh, "antiring", params->antiring);
        qv_str_builder_printf(sh->body, "color = mix(color, clamp(color, lo, hi), %s); \n",
                              strength);
    }
    // Unlike the polar scaler, nothing here divides by a sum of weights, so the normalisation has
    // to be in the table's rows.
    const char *scale_c = qv_shader_add_const_float(sh, "const", scale);
    qv_str_builder_printf(sh->body, "color *= vec4(%s); \n", scale_c);
    if (!(mask & 0x8))
        qv_str_builder_const_str(sh->body, "color.a = 1.0; \n");
    qv_str_builder_const_str(sh->body, "}\n");
    return true;
}
