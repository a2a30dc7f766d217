// Shader replacements for GPU operations: blits by compute and by fragment
// shader, and a buffer copy that reverses the byte order of every word.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <utility>

#include <vorerovez/dispatch.h>

#include "gpu/fallbacks.h"
#include "log.h"
#include "shaders.h"

namespace {

// Spells the integer coordinate type for an image of 1 to 3 dimensions. The shaders compute in
// ivec3 and narrow at the last moment with this name as a constructor: ivec2(v) drops z and int(v)
// keeps x. Any other dimension is a caller error that the assert stops.
const char *ivec_type(int dims)
{
    static const char *const names[] = { "int", "ivec2", "ivec3" };
    assert(dims >= 1 && dims <= 3);
    return names[dims - 1];
}

// The float counterpart of ivec_type, for the normalised coordinates that textureLod takes.
const char *vec_type(int dims)
{
    static const char *const names[] = { "float", "vec2", "vec3" };
    assert(dims >= 1 && dims <= 3);
    return names[dims - 1];
}

// Goes in front of the body when the work groups overshoot the box. The limit is exclusive and is
// filled in by printf; the return ends the surplus invocation before it touches an image.
const char guard_x[] = "if (gl_GlobalInvocationID.x >= %d) \n"
                       "    return;                        \n";
const char guard_y[] = "if (gl_GlobalInvocationID.y >= %d) \n"
                       "    return;                        \n";

// Rounds up for positive x and d: 100 texels in groups of 32 give (100 + 31) / 32 = 4 groups, the
// last one partly idle.
int div_up(int x, int d)
{
    return (x + d - 1) / d;
}

} // namespace

// ---------------------------------------------------------------------------
// Compute blit

bool qv_tex_blit_compute(qv_gpu gpu, const qv_tex_blit_params *params)
{
    // The result is false when this route cannot serve the blit, and true when it was dispatched
    // or there was nothing to copy. The refusals up to qv_dispatch_begin leave nothing to undo;
    // after it, the shader must go to either qv_dispatch_abort or qv_dispatch_compute.
    qv_tex src = params->src, dst = params->dst;
    if (!dst->params.storable)
        return false;

    // A backwards destination axis moves its mirroring onto the source box,
    // so that the destination is always written forwards.
    qv_rect3d src_rc = params->src_rc, dst_rc = params->dst_rc;
    // For example, source 0..4 onto destination 8..4 becomes source 4..0 onto 4..8. Both boxes
    // have to be swapped together, or the mirroring would be lost; if both were backwards, the two
    // swaps cancel it.
    if (dst_rc.x1 < dst_rc.x0) {
        std::swap(dst_rc.x0, dst_rc.x1);
        std::swap(src_rc.x0, src_rc.x1);
    }
    if (dst_rc.y1 < dst_rc.y0) {
        std::swap(dst_rc.y0, dst_rc.y1);
        std::swap(src_rc.y0, src_rc.y1);
    }
    if (dst_rc.z1 < dst_rc.z0) {
        std::swap(dst_rc.z0, dst_rc.z1);
        std::swap(src_rc.z0, src_rc.z1);
    }

    // The destination sizes need no abs, as the swaps above have put its axes in ascending order.
    // The source may still run backwards, and its direction is picked up again when the source
    // position is computed.
    const int W = dst_rc.x1 - dst_rc.x0, H = dst_rc.y1 - dst_rc.y0, D = dst_rc.z1 - dst_rc.z0;
    const int w = std::abs(src_rc.x1 - src_rc.x0), h = std::abs(src_rc.y1 - src_rc.y0),
              d = std::abs(src_rc.z1 - src_rc.z0);
    // An empty box has nothing to copy (and no work-group size).
    if (!W || !H || !D || !w || !h || !d)
        return true;

    // A source of one texel in all three axes fills the destination with it;
    // a 1x1xN source still scales along z.
    const bool single = w == 1 && h == 1 && d == 1;
    // With equal sizes, or a single source texel, each destination texel maps to exactly one
    // source texel, so filtering has no effect and even a linear request can be served by
    // imageLoad. A linear blit that really scales needs a sampler.
    const bool unscaled = (W == w && H == h && D == d) || single;
    const bool linear = !unscaled && params->sample_mode == QV_TEX_SAMPLE_LINEAR;
    const bool can_load = src->params.storable && !linear;
    if (!can_load && !src->params.sampleable)
        return false;

    qv_dispatch dp = qv_gpu_get_dispatch(gpu);
    qv_shader sh = qv_dispatch_begin(dp);
    // Keeps a group at 256 invocations or fewer. A 100x50 box gets gx = 32 and gy = min(8, 50) =
    // 8; a box 5 wide gets gx = 5 and gy up to 51. W is at least 1 here, so the division is
    // defined.
    const int gx = std::min(W, 32);
    const int gy = std::min(256 / gx, H);
    if (!qv_shader_try_compute(sh, gx, gy, false, 0)) {
        qv_dispatch_abort(dp, &sh);
        return false;
    }

    qv_str_builder *b = sh->body;
    // These conditions match the rounding up of dispatch_size below. For 100x50 with 32x8 groups,
    // 4x7 groups start 128x56 invocations, and without the guards the surplus ones would write
    // outside the destination box.
    if (W % gx)
        qv_str_builder_printf(b, guard_x, W);
    if (H % gy)
        qv_str_builder_printf(b, guard_y, H);

    qv_shader_desc dst_desc = {};
    dst_desc.desc.name = "dst";
    dst_desc.desc.type = QV_DESC_STORAGE_IMAGE;
    dst_desc.desc.access = QV_DESC_ACCESS_WRITEONLY;
    dst_desc.binding.object = dst;
    const char *dst_name = qv_shader_add_desc(sh, dst_desc);

    // The invocation id counts from 0 inside the box; the destination corner is added before
    // narrowing to the image's own dimensions. pos itself stays relative, because the source
    // position is derived from it.
    const char *dst_ivec = ivec_type(qv_tex_params_dimension(dst->params));
    qv_str_builder_printf(b, "ivec3 pos = ivec3(gl_GlobalInvocationID); \n"
                             "%s dst_pos = %s(pos + ivec3(%d, %d, %d)); \n",
                          dst_ivec, dst_ivec, dst_rc.x0, dst_rc.y0, dst_rc.z0);

    const int src_dims = qv_tex_params_dimension(src->params);
    // Unscaled copies from a storable source use imageLoad. Scaled nearest blits prefer the
    // sampler when the source has one and otherwise fall back to scaled integer positions. When
    // can_load is false, the check above has made sure that the source is sampleable.
    const bool sampled = !can_load || (!unscaled && src->params.sampleable);
    qv_shader_desc src_desc = {};
    src_desc.desc.name = "src";
    src_desc.binding.object = src;

    if (sampled) {
        src_desc.desc.type = QV_DESC_SAMPLED_TEXTURE;
        src_desc.binding.address_mode = QV_TEX_ADDRESS_CLAMP;
        src_desc.binding.sample_mode = params->sample_mode;
        const char *src_name = qv_shader_add_desc(sh, src_desc);

        const char *src_vec = vec_type(src_dims);
        // Half way across a box of one texel is the centre of that texel, so each invocation
        // samples the same colour, whatever the filter.
        if (single) {
            qv_str_builder_printf(b, "%s fpos = %s(0.5); \n", src_vec, src_vec);
        } else {
            // The added 0.5 aims at texel centres. With W = 4, position 0 gives 0.125 and position
            // 3 gives 0.875, so an unscaled copy lands on source centres and stays exact even with
            // linear filtering.
            qv_str_builder_printf(b, "vec3 fpos = (vec3(pos) + vec3(0.5)) / "
                                     "vec3(%d.0, %d.0, %d.0); \n",
                                  W, H, D);
        }

        // Source edges are divided by the full texture size, since the sampler takes normalised
        // coordinates. A backwards axis needs no special case: with edges 4 and 0 in a texture 8
        // wide, fpos.x = 0.125 mixes 0.5 and 0.0 to 0.4375, the centre of texel 3.
        const double sw = src->params.w;
        qv_str_builder_printf(b, "%s src_pos = %s(0.5);             \n"
                                 "src_pos.x = mix(%f, %f, fpos.x);  \n",
                              src_vec, src_vec, src_rc.x0 / sw, src_rc.x1 / sw);
        // A size of 0 marks an axis that the texture doesn't have. Skipping it avoids a division
        // by zero and a swizzle that the narrower vector type lacks.
        if (src->params.h) {
            const double src_h = src->params.h;
            qv_str_builder_printf(b, "src_pos.y = mix(%f, %f, fpos.y); \n", src_rc.y0 / src_h,
                                  src_rc.y1 / src_h);
        }
        if (src->params.d) {
            const double sd = src->params.d;
            qv_str_builder_printf(b, "src_pos.z = mix(%f, %f, fpos.z); \n", src_rc.z0 / sd,
                                  src_rc.z1 / sd);
        }
        qv_str_builder_printf(b, "imageStore(%s, dst_pos, textureLod(%s, src_pos, 0.0)); \n",
                              dst_name, src_name);
    } else {
        src_desc.desc.type = QV_DESC_STORAGE_IMAGE;
        src_desc.desc.access = QV_DESC_ACCESS_READONLY;
        const char *src_name = qv_shader_add_desc(sh, src_desc);

        if (single) {
            qv_str_builder_const_str(b, "ivec3 src_pos = ivec3(0); \n");
        } else if (unscaled) {
            qv_str_builder_const_str(b, "ivec3 src_pos = pos; \n");
        } else {
            // Conversion to ivec3 truncates, which picks the nearest source texel: for w = 2 and W
            // = 4 the factor is 0.5 and positions 0 to 3 read texels 0, 0, 1, 1.
            qv_str_builder_printf(b, "ivec3 src_pos = ivec3(vec3(%f, %f, %f) * vec3(pos)); \n",
                                  (double) w / W, (double) h / H, (double) d / D);
        }

        // A backwards source axis counts down from the texel before its first
        // coordinate.
        const bool bx = src_rc.x1 < src_rc.x0, by = src_rc.y1 < src_rc.y0,
                   bz = src_rc.z1 < src_rc.z0;
        // With source x from 4 to 0, the position becomes -1 * x + 3, so 0 reads texel 3 and 3
        // reads texel 0. A forward axis just adds its first coordinate. A single texel taken
        // backwards, 5 to 4, correctly reads texel 4.
        qv_str_builder_printf(b, "src_pos = ivec3(%d, %d, %d) * src_pos + ivec3(%d, %d, %d);    \n"
                                 "imageStore(%s, dst_pos, imageLoad(%s, %s(src_pos)));        \n",
                              bx ? -1 : 1, by ? -1 : 1, bz ? -1 : 1, bx ? src_rc.x0 - 1 : src_rc.x0,
                              by ? src_rc.y0 - 1 : src_rc.y0, bz ? src_rc.z0 - 1 : src_rc.z0,
                              dst_name, src_name, ivec_type(src_dims));
    }

    qv_dispatch_compute_params cp = {};
    cp.shader = &sh;
    cp.dispatch_size[0] = div_up(W, gx);
    cp.dispatch_size[1] = div_up(H, gy);
    // The group is one deep, so each slice gets its own layer of groups and z needs no guard.
    cp.dispatch_size[2] = D;
    return qv_dispatch_compute(dp, &cp);
}

// ---------------------------------------------------------------------------
// Raster blit

bool qv_tex_blit_raster(qv_gpu gpu, const qv_tex_blit_params *params)
{
    qv_tex src = params->src, dst = params->dst;
    // Preconditions for the caller: both textures are 2D, and neither has an integer format,
    // because the shader carries the colour in a float vec4. These are asserts and not a false
    // result, so the caller has to sort such blits out beforehand.
    assert(src->params.h && !src->params.d);
    assert(dst->params.h && !dst->params.d);
    [[maybe_unused]] const qv_fmt_type src_type = src->params.format->type;
    [[maybe_unused]] const qv_fmt_type dst_type = dst->params.format->type;
    assert(src_type != QV_FMT_UINT && src_type != QV_FMT_SINT);
    assert(dst_type != QV_FMT_UINT && dst_type != QV_FMT_SINT);

    // Unlike the compute route, both boxes keep their direction here: the coordinates are passed
    // on in the given order, and no axis is swapped.
    const qv_rect3d &s = params->src_rc, &d = params->dst_rc;
    // The dispatcher reads an axis with equal coordinates as the whole target.
    if (s.x0 == s.x1 || s.y0 == s.y1 || d.x0 == d.x1 || d.y0 == d.y1)
        return true;

    qv_dispatch dp = qv_gpu_get_dispatch(gpu);
    qv_shader sh = qv_dispatch_begin(dp);
    if (!qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0)) {
        qv_dispatch_abort(dp, &sh);
        return false;
    }

    const qv_rect2df src_rect = { (float) s.x0, (float) s.y0, (float) s.x1, (float) s.y1 };
    const char *coord = nullptr;
    const char *tex = qv_shader_bind_tex(sh, src, QV_TEX_ADDRESS_CLAMP, params->sample_mode,
                                         "src_tex", &src_rect, &coord, nullptr);
    // Binding yields the names of the texture and of its interpolated coordinate. The body needs
    // both, so the shader is given up if either is absent.
    if (!tex || !coord) {
        qv_dispatch_abort(dp, &sh);
        return false;
    }
    qv_str_builder_printf(sh->body, "vec4 color = textureLod(%s, %s, 0.0); \n", tex, coord);

    qv_dispatch_params dpp = {};
    dpp.shader = &sh;
    dpp.target = dst;
    dpp.rect = qv_rect2d{ d.x0, d.y0, d.x1, d.y1 };
    return qv_dispatch_finish(dp, &dpp);
}

// ---------------------------------------------------------------------------
// Byte-swapping copy

namespace {

// Reports the first rule that is broken and returns false. The order matters: both buffers must be
// known to exist before their sizes and flags are read.
bool check_copy_swap(qv_gpu gpu, const qv_buf_copy_swap_params *params)
{
    qv_log log = gpu->log;
    QV_REQUIRE(log, params->src && params->dst);
    qv_buf src = params->src, dst = params->dst;
    QV_REQUIRE(log, src->params.storable && dst->params.storable);
    // The shader addresses both buffers as arrays of 32-bit words, so a byte offset must be a
    // whole number of words. The size obeys the same rule even for 2-byte words, which are swapped
    // two at a time.
    QV_REQUIRE(log, params->src_offset % sizeof(unsigned) == 0);
    QV_REQUIRE(log, params->dst_offset % sizeof(unsigned) == 0);
    QV_REQUIRE_AS(log, qv_fits_sum(params->src_offset, params->size, src->params.size),
                  "params->src_offset + params->size <= src->params.size");
    QV_REQUIRE_AS(log, qv_fits_sum(params->dst_offset, params->size, dst->params.size),
                  "params->dst_offset + params->size <= dst->params.size");
    // Within one buffer only an exact in-place swap is accepted, where each invocation reads and
    // writes the same word. With shifted ranges, one invocation could overwrite a word that
    // another has yet to read.
    QV_REQUIRE(log, src != dst || params->src_offset == params->dst_offset);
    QV_REQUIRE(log, params->size % sizeof(unsigned) == 0);
    QV_REQUIRE(log, params->wordsize == sizeof(uint16_t) || params->wordsize == sizeof(uint32_t));
    return true;
}

// A storage buffer descriptor with one uint array member of `len` elements;
// false when the array cannot be declared.
bool add_word_buffer(qv_shader sh, qv_gpu gpu, const char *name, const char *member, qv_buf buf,
                     qv_desc_access access, size_t len, const char **out)
{
    // The array length in a qv_var is an int, so a longer array can't be declared. The caller then
    // aborts its shader.
    if (len > INT_MAX)
        return false;
    qv_shader_desc sd = {};
    sd.desc.name = name;
    sd.desc.type = QV_DESC_STORAGE_BUFFER;
    sd.desc.access = access;
    sd.binding.object = buf;
    const qv_var var = { member, QV_VAR_UINT, 1, 1, (int) len };
    if (!qv_buffer_var_append(sh->tmp, gpu, &sd, nullptr, var))
        return false;
    *out = qv_shader_add_desc(sh, sd);
    return true;
}

} // namespace

// Runs one shader invocation per 32-bit word. An in-place swap binds the buffer once for both
// directions; otherwise source and destination get a binding each. True means dispatched or
// nothing to do.
bool qv_buf_copy_swap(qv_gpu gpu, const qv_buf_copy_swap_params *params)
{
    if (!check_copy_swap(gpu, params)) {
        // The check may have failed on a missing buffer, so each pointer is tested again before
        // its tag is read.
        const char *src_tag = params->src ? params->src->params.debug_tag : nullptr;
        const char *dst_tag = params->dst ? params->dst->params.debug_tag : nullptr;
        if (src_tag || dst_tag) {
            QV_ERR(gpu->log, "  for buffers: src %s, dst %s", src_tag ? src_tag : "(null)",
                   dst_tag ? dst_tag : "(null)");
        }
        return false;
    }

    const size_t words = params->size / 4;
    // Nothing to swap (and no work-group size to ask for).
    if (!words)
        return true;

    qv_dispatch dp = qv_gpu_get_dispatch(gpu);
    qv_shader sh = qv_dispatch_begin(dp);
    // Sizes below 1024 bytes fit one group of exactly words invocations, at most 255. Larger ones
    // use groups of 256: 1028 bytes are 257 words, hence two groups, and the guard below stops the
    // 255 surplus invocations.
    const size_t group = params->size < 1024 ? words : 256;
    const size_t src_base = params->src_offset / 4, dst_base = params->dst_offset / 4;
    const size_t groups = (words + group - 1) / group;
    // The group count ends up in an int and the bases in uint constants, so the limits are tested
    // before those casts could truncate.
    if (groups > INT_MAX || src_base > UINT_MAX || dst_base > UINT_MAX ||
        !qv_shader_try_compute(sh, (int) group, 1, false, 0)) {
        qv_dispatch_abort(dp, &sh);
        return false;
    }

    qv_str_builder *b = sh->body;
    if (words % group) {
        qv_str_builder_printf(b, "if (gl_GlobalInvocationID.x >= %zu) \n"
                                 "    return;                         \n", words);
    }

    const bool in_place = params->src == params->dst;
    const char *unused = nullptr;
    // The array spans from the start of the buffer to the end of the range, so its length is the
    // base plus the words copied. For an offset of 8 bytes and 4 words that is 2 + 4 = 6.
    bool ok = add_word_buffer(sh, gpu, "SrcBuf", "src", params->src,
                              in_place ? QV_DESC_ACCESS_READWRITE : QV_DESC_ACCESS_READONLY,
                              words + src_base, &unused);
    if (ok && in_place) {
        // The body below writes to dst in either case; in place, the macro turns that name into
        // the one array that is bound.
        qv_str_builder_const_str(sh->header, "#define dst src \n");
    } else if (ok) {
        ok = add_word_buffer(sh, gpu, "DstBuf", "dst", params->dst, QV_DESC_ACCESS_WRITEONLY,
                             words + dst_base, &unused);
    }
    if (!ok) {
        qv_dispatch_abort(dp, &sh);
        return false;
    }

    // A member of one element is a plain uint, which takes no index: only a
    // single word at offset 0 of a 4-byte buffer is declared like that.
    qv_str_builder_const_str(b, "// qv_buf_copy_swap                               \n"
                                "{                                                 \n");
    if (words + src_base > 1) {
        const char *src_off = qv_shader_add_const_uint(sh, "const", (unsigned) src_base);
        qv_str_builder_printf(b, "uint word = src[%s + gl_GlobalInvocationID.x];   \n", src_off);
    } else {
        qv_str_builder_const_str(b, "uint word = src;                                  \n");
    }
    // Swaps the two bytes inside each 16-bit half: 0x11223344 becomes 0x22114433. For 2-byte words
    // this is the final result.
    qv_str_builder_const_str(b, "word = (word & 0xFF00FF00u) >> 8 |                \n"
                                "       (word & 0x00FF00FFu) << 8;                 \n");
    // Exchanging the halves completes the reversal of a 4-byte word: 0x22114433 becomes
    // 0x44332211.
    if (params->wordsize == 4) {
        qv_str_builder_const_str(b, "word = (word & 0xFFFF0000u) >> 16 |           \n"
                                    "       (word & 0x0000FFFFu) << 16;            \n");
    }
    // In place, dst is the source array, so that array's length decides whether an index is
    // allowed.
    if (words + (in_place ? src_base : dst_base) > 1) {
        const char *dst_off = qv_shader_add_const_uint(sh, "const", (unsigned) dst_base);
        qv_str_builder_printf(b, "dst[%s + gl_GlobalInvocationID.x] = word;        \n", dst_off);
    } else {
        qv_str_builder_const_str(b, "dst = word;                                       \n");
    }
    qv_str_builder_const_str(b, "}                                                 \n");

    qv_dispatch_compute_params cp = {};
    cp.shader = &sh;
    cp.dispatch_size[0] = (int) groups;
    cp.dispatch_size[1] = 1;
    cp.dispatch_size[2] = 1;
    return qv_dispatch_compute(dp, &cp);
}
