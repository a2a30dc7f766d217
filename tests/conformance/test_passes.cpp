// Raster and compute passes on every GPU: hand-written shaders whose output
// has a closed form (gradients, integer sums, the blend equations of the
// graphics APIs, the address-mode rules of samplers), read back and compared.
// Framebuffer rows follow the Vulkan convention: NDC y = -1 is row 0.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/gpu.h>

#include "conformance/gpu_suite.h"

namespace {

// Draws a quad or dispatches a compute shader, downloads the result and compares it with the same
// formula evaluated on the host. The `Passes` helpers add the GLSL header, pick a format with the
// needed capabilities and create passes, textures and buffers; they record nothing, so each test
// destroys what it made. Raster tests share one vertex shader and this interleaved layout, whose
// offsets and stride raster_pass() takes from the struct, so the members, the shader locations and
// quad_strip must stay in step.
struct vertex {
    float coord[2]; // location 1, offset 0
    float pos[2];   // location 0, offset 8
};

// A full-target quad as a strip, and as two triangles of a list.
const vertex quad_strip[4] = {
    { { 0, 0 }, { -1, -1 } }, { { 1, 0 }, { 1, -1 } },
    { { 0, 1 }, { -1, 1 } },  { { 1, 1 }, { 1, 1 } },
};
// The triangles 0-1-2 and 2-1-3 share the diagonal between vertices 1 and 2, which is how the
// strip divides the quad, so strip and list draws have the same expected pixels.
const uint16_t quad_list_u16[6] = { 0, 1, 2, 2, 1, 3 };
const uint32_t quad_list_u32[6] = { 0, 1, 2, 2, 1, 3 };

// The two input locations must match the ones raster_pass() assigns. With w fixed at 1 there is no
// perspective division to bend the coordinates, so they vary linearly over the target and the host
// formula can use the pixel position directly.
const char *vertex_shader_body = R"(
layout(location=0) in vec2 pos;
layout(location=1) in vec2 coord;
layout(location=0) out vec2 v_coord;
void main() {
    v_coord = coord;
    gl_Position = vec4(pos, 0.0, 1.0);
}
)";

// The colour of the gradient at interpolated coordinates (u, v).
const char *gradient_body = R"(
layout(location=0) in vec2 v_coord;
layout(location=0) out vec4 out_color;
void main() {
    out_color = vec4(v_coord.x, v_coord.y, v_coord.x * v_coord.y, 1.0 - 0.5 * v_coord.x);
}
)";

// Host twin of gradient_body; the two must change together. Alpha falls from 1 to 0.5 across the
// target, which gives the blend test a different source alpha in each column.
void gradient(float u, float v, float out[4])
{
    out[0] = u;
    out[1] = v;
    out[2] = u * v;
    out[3] = 1.0f - 0.5f * u;
}

class Passes : public GpuTest {
protected:
    std::string glsl(const char *body) const
    {
        // The version directive has to come before everything else in the source. GLSL ES also
        // gets default precisions, because its fragment shaders have none for floats; version 310
        // with gles set gives "#version 310 es" and the two precision lines.
        std::string s = "#version " + std::to_string(gpu->glsl.version);
        s += gpu->glsl.gles ? " es\nprecision highp float;\nprecision highp int;\n" : "\n";
        return s + body;
    }

    qv_fmt float4_format(int caps)
    {
        qv_fmt fmt = qv_find_named_fmt(gpu, "rgba32f");
        // Comparing with the whole mask demands every requested capability. A plain non-zero test
        // would accept a format that is renderable but not blendable when both were asked for.
        return fmt && ((int) fmt->caps & caps) == caps ? fmt : nullptr;
    }

    qv_tex texture(qv_fmt fmt, int w, int h, bool renderable, bool storable, bool sampleable,
                   const void *data)
    {
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = fmt;
        tp.renderable = renderable;
        tp.storable = storable;
        tp.sampleable = sampleable;
        tp.host_readable = true;
        tp.host_writable = true;
        tp.initial_data = data;
        tp.debug_tag = "pass test texture";
        return qv_tex_create(gpu, &tp);
    }

    qv_buf buffer(size_t size, const void *data, bool uniform, bool storable, bool drawable,
                  qv_fmt fmt = nullptr)
    {
        qv_buf_params bp = {};
        bp.size = size;
        bp.uniform = uniform;
        bp.storable = storable;
        bp.drawable = drawable;
        bp.host_writable = true;
        // Uniform and drawable buffers are created without host reads, so a test can read back
        // just its storage buffers.
        bp.host_readable = !uniform && !drawable;
        bp.format = fmt;
        bp.initial_data = data;
        bp.debug_tag = "pass test buffer";
        return qv_buf_create(gpu, &bp);
    }

    std::vector<float> download(qv_tex tex)
    {
        // Sized for four floats per texel and a 2-D texture, so it suits the rgba32f targets used
        // here. The fill value lies outside what the shaders produce and exposes texels the
        // download left out.
        std::vector<float> out((size_t) tex->params.w * tex->params.h * 4, -1234.0f);
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.ptr = out.data();
        EXPECT_TRUE(qv_tex_download(gpu, &tp));
        return out;
    }

    // A raster pass over the quad's two attributes into `fmt`.
    qv_pass raster_pass(qv_fmt fmt, const char *frag, const qv_desc *descs, int num_descs,
                        const qv_blend_params *blend, bool load, qv_prim_type prim)
    {
        qv_vertex_attrib attrs[2] = {};
        // The attributes are matched by location, not by their order in memory: `pos` is location
        // 0 although it comes second in the struct.
        attrs[0].name = "pos";
        attrs[0].fmt = qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2);
        attrs[0].offset = offsetof(vertex, pos);
        attrs[0].location = 0;
        attrs[1].name = "coord";
        attrs[1].fmt = attrs[0].fmt;
        attrs[1].offset = offsetof(vertex, coord);
        attrs[1].location = 1;

        // The pass parameters hold raw pointers into these strings, so both must live until
        // qv_pass_create returns; calling glsl(...).c_str() directly in the assignments would
        // leave them dangling.
        const std::string vs = glsl(vertex_shader_body), fs = glsl(frag);
        qv_pass_params pp = {};
        pp.type = QV_PASS_RASTER;
        pp.descriptors = descs;
        pp.num_descriptors = num_descs;
        pp.glsl_shader = fs.c_str();
        pp.vertex_shader = vs.c_str();
        pp.vertex_type = prim;
        pp.vertex_attribs = attrs;
        pp.num_vertex_attribs = 2;
        pp.vertex_stride = sizeof(vertex);
        pp.target_format = fmt;
        pp.blend_params = blend;
        // Tests that look at pixels outside the drawn area, or that blend with what is already
        // there, pass true here; the others overwrite the whole target and need no old contents.
        pp.load_target = load;
        return qv_pass_create(gpu, &pp);
    }

    qv_pass compute_pass(const char *body, const qv_desc *descs, int num_descs)
    {
        const std::string cs = glsl(body);
        qv_pass_params pp = {};
        pp.type = QV_PASS_COMPUTE;
        pp.descriptors = descs;
        pp.num_descriptors = num_descs;
        pp.glsl_shader = cs.c_str();
        return qv_pass_create(gpu, &pp);
    }

    // A strip of the quad from host memory over the whole target.
    void draw_quad(qv_pass pass, qv_tex target, const qv_desc_binding *binds = nullptr,
                   qv_rect2d vp = {}, qv_rect2d sc = {})
    {
        // The viewport and scissors default to empty rectangles, which stand for the whole target.
        qv_pass_run_params rp = {};
        rp.pass = pass;
        rp.target = target;
        rp.desc_bindings = binds;
        rp.vertex_data = quad_strip;
        rp.vertex_count = 4;
        rp.viewport = vp;
        rp.scissors = sc;
        qv_pass_run(gpu, &rp);
    }
};

// Records a failure without stopping, so one run lists all the wrong pixels. A tolerance of 0
// demands exact equality.
void expect_near4(const float *got, const float *want, float tol, int x, int y)
{
    for (int c = 0; c < 4; c++)
        EXPECT_NEAR(got[c], want[c], tol) << "pixel " << x << "," << y << " component " << c;
}

// ---------------------------------------------------------------------------
// Raster

enum geometry_kind { HOST_STRIP, BUF_STRIP, BUF_LIST_U16, SHARED_BUF_LIST_U32, HOST_INDICES };

struct geometry_case {
    const char *name;
    geometry_kind kind;
};

TEST_P(Passes, RasterGradientMatchesFormula)
{
    qv_fmt fmt = float4_format(QV_FMT_CAP_RENDERABLE);
    if (!fmt)
        GTEST_SKIP() << "no renderable rgba32f";
    const int w = 16, h = 8;

    const geometry_case cases[] = {
        { "host vertices, strip", HOST_STRIP },
        { "vertex buffer, strip", BUF_STRIP },
        { "vertex buffer, 16-bit index buffer", BUF_LIST_U16 },
        { "vertices and 32-bit indices in one buffer", SHARED_BUF_LIST_U32 },
        { "host vertices and indices", HOST_INDICES },
    };
    // Without buffers only the cases drawing from host memory run.
    const bool buffers = suite_has_buffers(gpu);
    // Remembers that a case was left out, so that the host-memory cases can run first and the test
    // still reports itself as skipped at its end rather than as fully passed.
    bool skipped = false;
    for (const geometry_case &gc : cases) {
        SCOPED_TRACE(gc.name);
        if (!buffers && gc.kind != HOST_STRIP && gc.kind != HOST_INDICES) {
            skipped = true;
            continue;
        }
        const bool strip = gc.kind == HOST_STRIP || gc.kind == BUF_STRIP;
        qv_pass pass = raster_pass(fmt, gradient_body, nullptr, 0, nullptr, false,
                                   strip ? QV_PRIM_TRIANGLE_STRIP : QV_PRIM_TRIANGLE_LIST);
        ASSERT_NE(pass, nullptr);
        qv_tex target = texture(fmt, w, h, true, false, false, nullptr);
        ASSERT_NE(target, nullptr);

        // Vertices after 64 bytes of padding, 32-bit indices after them.
        std::vector<uint8_t> bytes(64 + sizeof(quad_strip) + sizeof(quad_list_u32), 0);
        // A vertex takes 16 bytes, so the quad fills bytes 64 to 127 and the six 32-bit indices
        // bytes 128 to 151, 152 in all. The offsets set on the run below must follow this layout.
        memcpy(bytes.data() + 64, quad_strip, sizeof(quad_strip));
        memcpy(bytes.data() + 64 + sizeof(quad_strip), quad_list_u32, sizeof(quad_list_u32));
        qv_buf vbuf = nullptr, ibuf = nullptr;
        if (buffers) {
            vbuf = buffer(bytes.size(), bytes.data(), false, false, true);
            ibuf = buffer(sizeof(quad_list_u16), quad_list_u16, false, false, true);
            ASSERT_TRUE(vbuf && ibuf);
        }

        qv_pass_run_params rp = {};
        rp.pass = pass;
        rp.target = target;
        // With indices the count is the number of indices, not of distinct vertices: the list
        // cases draw 6 indices over the same 4 vertices.
        rp.vertex_count = strip ? 4 : 6;
        switch (gc.kind) {
        case HOST_STRIP:
            rp.vertex_data = quad_strip;
            break;
        case BUF_STRIP:
            rp.vertex_buf = vbuf;
            // The padding is as long as four vertices and all zero, so a run that ignored the
            // offset would draw triangles without area and the gradient would be missing.
            rp.buf_offset = 64;
            break;
        case BUF_LIST_U16:
            rp.vertex_buf = vbuf;
            rp.buf_offset = 64;
            rp.index_buf = ibuf;
            rp.index_fmt = QV_INDEX_U16;
            break;
        case SHARED_BUF_LIST_U32:
            rp.vertex_buf = vbuf;
            rp.buf_offset = 64;
            // One buffer serves as vertex and index source in the same draw. The index offset
            // counts from the start of the buffer, not from buf_offset.
            rp.index_buf = vbuf;
            rp.index_offset = 64 + sizeof(quad_strip);
            rp.index_fmt = QV_INDEX_U32;
            break;
        case HOST_INDICES:
            rp.vertex_data = quad_strip;
            rp.index_data = quad_list_u16;
            rp.index_fmt = QV_INDEX_U16;
            break;
        }
        qv_pass_run(gpu, &rp);

        const std::vector<float> px = download(target);
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                float want[4];
                // Interpolated values are taken at pixel centres, hence the half: the first of 16
                // columns has u = 0.5 / 16 = 0.03125 and the last of 8 rows has v = 7.5 / 8 =
                // 0.9375.
                gradient((x + 0.5f) / w, (y + 0.5f) / h, want);
                expect_near4(&px[((size_t) y * w + x) * 4], want, 1e-5f, x, y);
            }
        }
        qv_buf_destroy(gpu, &vbuf);
        qv_buf_destroy(gpu, &ibuf);
        qv_tex_destroy(gpu, &target);
        qv_pass_destroy(gpu, &pass);
    }
    // GTEST_SKIP returns from the test, so it comes after the loop, when each case has released
    // its objects.
    if (skipped)
        GTEST_SKIP() << "the vertex and index buffer cases need buffers; the host-memory cases ran";
}

TEST_P(Passes, ViewportMapsAndScissorsClip)
{
    qv_fmt fmt = float4_format(QV_FMT_CAP_RENDERABLE);
    if (!fmt)
        GTEST_SKIP() << "no renderable rgba32f";
    const int w = 16, h = 12;
    // The gradient stays between 0 and 1, so a negative value marks pixels that the draw must not
    // touch.
    const float sentinel = -7.0f;

    struct vp_case {
        const char *name;
        qv_rect2d vp, sc;      // as given to the run
        qv_rect2d vp_eff, sc_eff; // after the defaults and clamping
    };
    // An empty rectangle becomes the full target. In the last case the scissors' x range -5 to 40
    // is clamped to 0 to 16, while the viewport keeps its full extent, since clamping it would
    // squeeze the gradient instead of cutting it.
    const vp_case cases[] = {
        { "scissors inside", {}, { 3, 2, 11, 9 }, { 0, 0, w, h }, { 3, 2, 11, 9 } },
        { "viewport inside", { 4, 4, 12, 8 }, {}, { 4, 4, 12, 8 }, { 0, 0, w, h } },
        { "viewport beyond the target, scissors clamped", { -8, 0, 24, 12 }, { -5, 1, 40, 10 },
          { -8, 0, 24, 12 }, { 0, 1, w, 10 } },
    };
    for (const vp_case &vc : cases) {
        SCOPED_TRACE(vc.name);
        // The target has to be loaded, or the sentinel outside the viewport and scissors would not
        // be guaranteed to survive the pass.
        qv_pass pass = raster_pass(fmt, gradient_body, nullptr, 0, nullptr, true,
                                   QV_PRIM_TRIANGLE_STRIP);
        ASSERT_NE(pass, nullptr);
        std::vector<float> init((size_t) w * h * 4, sentinel);
        qv_tex target = texture(fmt, w, h, true, false, false, init.data());
        ASSERT_NE(target, nullptr);

        draw_quad(pass, target, nullptr, vc.vp, vc.sc);
        const std::vector<float> px = download(target);
        const qv_rect2d &v = vc.vp_eff, &s = vc.sc_eff;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                float want[4] = { sentinel, sentinel, sentinel, sentinel };
                // The quad covers the viewport; the scissors cut it.
                const bool in_vp = x >= v.x0 && x < v.x1 && y >= v.y0 && y < v.y1;
                if (in_vp && x >= s.x0 && x < s.x1 && y >= s.y0 && y < s.y1) {
                    // Coordinates are relative to the viewport, not to the target or the scissors.
                    // For the viewport from -8 to 24, column 0 has u = (0 + 8 + 0.5) / 32 =
                    // 0.265625.
                    gradient((x - v.x0 + 0.5f) / (v.x1 - v.x0), (y - v.y0 + 0.5f) / (v.y1 - v.y0),
                             want);
                }
                expect_near4(&px[((size_t) y * w + x) * 4], want, 1e-5f, x, y);
            }
        }
        qv_tex_destroy(gpu, &target);
        qv_pass_destroy(gpu, &pass);
    }
}

float factor(qv_blend_mode mode, float src_alpha)
{
    switch (mode) {
    case QV_BLEND_ZERO: return 0.0f;
    case QV_BLEND_ONE: return 1.0f;
    case QV_BLEND_SRC_ALPHA: return src_alpha;
    case QV_BLEND_ONE_MINUS_SRC_ALPHA: return 1.0f - src_alpha;
    }
    // A mode outside the switch yields NaN, which makes the comparison fail instead of passing
    // with a made-up factor.
    return NAN;
}

TEST_P(Passes, BlendModesFollowTheirEquations)
{
    qv_fmt fmt = float4_format(QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_BLENDABLE);
    if (!fmt)
        GTEST_SKIP() << "no blendable rgba32f";
    const int w = 8, h = 8;

    struct blend_case {
        const char *name;
        qv_blend_params bp;
    };
    // Colour and alpha have factors of their own, and the last two cases set them differently, so
    // mixing up the pairs would show. The expected values are computed from these same fields, so
    // a new case needs no formula.
    const blend_case cases[] = {
        { "alpha overlay", qv_alpha_overlay },
        { "replace", { QV_BLEND_ONE, QV_BLEND_ZERO, QV_BLEND_ONE, QV_BLEND_ZERO } },
        { "additive", { QV_BLEND_ONE, QV_BLEND_ONE, QV_BLEND_ONE, QV_BLEND_ONE } },
        { "keep destination scaled", { QV_BLEND_ZERO, QV_BLEND_SRC_ALPHA,
                                       QV_BLEND_ONE_MINUS_SRC_ALPHA, QV_BLEND_ZERO } },
        { "inverse source plus destination", { QV_BLEND_ONE_MINUS_SRC_ALPHA, QV_BLEND_ONE,
                                               QV_BLEND_ZERO, QV_BLEND_ONE } },
    };

    // Destination texels vary across the target, independently of the source.
    std::vector<float> dst((size_t) w * h * 4);
    // The width is 8, so each row repeats the same eight texels; texel 1 is 0.625, 0.375, 0.75,
    // 0.25. Eighths and quarters are exact in floating point, so the destination adds no rounding
    // of its own.
    for (int i = 0; i < w * h; i++) {
        dst[i * 4 + 0] = (float) ((i * 5) % 8) / 8.0f;
        dst[i * 4 + 1] = (float) ((i * 3) % 8) / 8.0f;
        dst[i * 4 + 2] = 0.75f;
        dst[i * 4 + 3] = (float) (i % 4) / 4.0f;
    }

    for (const blend_case &bc : cases) {
        SCOPED_TRACE(bc.name);
        // Blending reads the destination, so the pass must load the target's initial data.
        qv_pass pass = raster_pass(fmt, gradient_body, nullptr, 0, &bc.bp, true,
                                   QV_PRIM_TRIANGLE_STRIP);
        ASSERT_NE(pass, nullptr);
        qv_tex target = texture(fmt, w, h, true, false, false, dst.data());
        ASSERT_NE(target, nullptr);
        draw_quad(pass, target);

        const std::vector<float> px = download(target);
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                float src[4];
                gradient((x + 0.5f) / w, (y + 0.5f) / h, src);
                const float *d = &dst[((size_t) y * w + x) * 4];
                const float a = src[3];
                float want[4];
                // Both factors use the source alpha before blending. Results may exceed 1 and are
                // not clamped in a float target: in the additive case column 3 has alpha 0.78125 +
                // 0.75 = 1.53125.
                for (int c = 0; c < 3; c++)
                    want[c] = src[c] * factor(bc.bp.src_rgb, a) + d[c] * factor(bc.bp.dst_rgb, a);
                want[3] = a * factor(bc.bp.src_alpha, a) + d[3] * factor(bc.bp.dst_alpha, a);
                expect_near4(&px[((size_t) y * w + x) * 4], want, 2e-5f, x, y);
            }
        }
        qv_tex_destroy(gpu, &target);
        qv_pass_destroy(gpu, &pass);
    }
}

// The texel a coordinate of `n` texels names after the address mode, in the
// definitions of the graphics APIs (clamp to edge, repeat, mirrored repeat).
int wrap(int i, int n, qv_tex_address_mode mode)
{
    switch (mode) {
    case QV_TEX_ADDRESS_CLAMP: return std::clamp(i, 0, n - 1);
    // The second modulo is for negative coordinates, where % gives a negative remainder in C++:
    // with n = 4, -1 becomes (-1 + 4) % 4 = 3, and 5 becomes 1.
    case QV_TEX_ADDRESS_REPEAT: return ((i % n) + n) % n;
    case QV_TEX_ADDRESS_MIRROR: {
        // The pattern repeats every 2n texels and its second half runs backwards. With n = 4,
        // coordinate 4 gives m = 4 and texel 3, 5 gives texel 2, and -1 gives m = 7 and texel 0.
        const int m = ((i % (2 * n)) + 2 * n) % (2 * n);
        return m < n ? m : 2 * n - 1 - m;
    }
    }
    return -1;
}

TEST_P(Passes, SampledTextureFollowsSampleAndAddressModes)
{
    qv_fmt fmt = float4_format(QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR);
    if (!fmt)
        GTEST_SKIP() << "no linear-sampleable rgba32f";
    QV_SKIP_WITHOUT(suite_has_uniform_buffers(gpu), "uniform buffers (the offset is one)");
    const int n = 4;

    // Reads the source at the fragment's texel plus an offset from a uniform
    // buffer, so that coordinates leave the texture on the right.
    const char *body = R"(
layout(binding=0) uniform sampler2D src;
layout(std140, binding=1) uniform Params { vec4 offset; };
layout(location=0) in vec2 v_coord;
layout(location=0) out vec4 out_color;
void main() {
    out_color = texture(src, (gl_FragCoord.xy + offset.xy) / vec2(textureSize(src, 0)));
}
)";
    // The names and binding numbers must agree with the shader above, and the bindings filled in
    // for each draw follow the order of this array: texture first, then uniform buffer.
    const qv_desc descs[2] = {
        { "src", QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READONLY },
        { "Params", QV_DESC_UNIFORM_BUFFER, 1, QV_DESC_ACCESS_READONLY },
    };
    qv_pass pass = raster_pass(fmt, body, descs, 2, nullptr, false, QV_PRIM_TRIANGLE_STRIP);
    ASSERT_NE(pass, nullptr);

    // The 64 components all differ and are multiples of 1/64, so they are exact and each
    // identifies its texel and channel.
    std::vector<float> texels((size_t) n * n * 4);
    for (int i = 0; i < n * n; i++) {
        for (int c = 0; c < 4; c++)
            texels[i * 4 + c] = (float) (i * 4 + c) / 64.0f;
    }
    qv_tex src = texture(fmt, n, n, false, false, true, texels.data());
    // All cases reuse this target and the pass. Every draw covers it completely, so nothing of the
    // previous case remains in the pixels compared.
    qv_tex target = texture(fmt, n, n, true, false, false, nullptr);
    ASSERT_TRUE(src && target);

    struct sample_case {
        qv_tex_sample_mode sample;
        qv_tex_address_mode address;
        float dx; // the offset in texels
    };
    // An offset of 2 keeps the coordinates on texel centres, where nearest sampling is
    // unambiguous; column 2 then names texel 4, which is 3 clamped, 0 repeated and 3 mirrored, and
    // column 3 names texel 5, which is 3, 1 and 2. An offset of 0.5 lands on the border between
    // two texels, where linear sampling weighs them equally.
    const sample_case cases[] = {
        { QV_TEX_SAMPLE_NEAREST, QV_TEX_ADDRESS_CLAMP, 2.0f },
        { QV_TEX_SAMPLE_NEAREST, QV_TEX_ADDRESS_REPEAT, 2.0f },
        { QV_TEX_SAMPLE_NEAREST, QV_TEX_ADDRESS_MIRROR, 2.0f },
        { QV_TEX_SAMPLE_LINEAR, QV_TEX_ADDRESS_CLAMP, 0.5f },
        { QV_TEX_SAMPLE_LINEAR, QV_TEX_ADDRESS_REPEAT, 0.5f },
        { QV_TEX_SAMPLE_LINEAR, QV_TEX_ADDRESS_MIRROR, 0.5f },
    };
    for (const sample_case &sc : cases) {
        SCOPED_TRACE(testing::Message() << "sample mode " << sc.sample << ", address mode "
                                        << sc.address);
        const float params[4] = { sc.dx, 0, 0, 0 };
        qv_buf ubo = buffer(sizeof(params), params, true, false, false);
        ASSERT_NE(ubo, nullptr);
        qv_desc_binding binds[2] = {};
        binds[0].object = src;
        binds[0].sample_mode = sc.sample;
        binds[0].address_mode = sc.address;
        binds[1].object = ubo;
        draw_quad(pass, target, binds);

        const std::vector<float> px = download(target);
        for (int y = 0; y < n; y++) {
            for (int x = 0; x < n; x++) {
                float want[4];
                if (sc.sample == QV_TEX_SAMPLE_NEAREST) {
                    // The offset is a whole number in the nearest cases, so the cast loses
                    // nothing. The row needs no wrapping, because the vertical offset is 0.
                    const int sx = wrap(x + (int) sc.dx, n, sc.address);
                    memcpy(want, &texels[((size_t) y * n + sx) * 4], sizeof(want));
                } else {
                    // Halfway between texel x and the next one.
                    const int x0 = wrap(x, n, sc.address), x1 = wrap(x + 1, n, sc.address);
                    // In column 3 the right neighbour is coordinate 4: clamped and mirrored it is
                    // texel 3 again, so the average is that texel itself, while repeated it is
                    // texel 0.
                    for (int c = 0; c < 4; c++) {
                        want[c] = 0.5f * (texels[((size_t) y * n + x0) * 4 + c] +
                                          texels[((size_t) y * n + x1) * 4 + c]);
                    }
                }
                // The tolerance is wider than in the gradient tests because samplers may compute
                // their linear weights with reduced precision.
                expect_near4(&px[((size_t) y * n + x) * 4], want, 2e-3f, x, y);
            }
        }
        qv_buf_destroy(gpu, &ubo);
    }
    qv_tex_destroy(gpu, &src);
    qv_tex_destroy(gpu, &target);
    qv_pass_destroy(gpu, &pass);
}

// ---------------------------------------------------------------------------
// Compute

TEST_P(Passes, ComputeGradientIntoStorageImage)
{
    if (!gpu->glsl.compute)
        GTEST_SKIP() << "no compute shaders";
    qv_fmt fmt = float4_format(QV_FMT_CAP_STORABLE);
    if (!fmt || !fmt->glsl_format)
        GTEST_SKIP() << "no storable rgba32f";
    const int w = 24, h = 16;

    // The format's own GLSL qualifier is spliced into the image layout so that the declaration
    // matches the texture, which is why a format without one is skipped above.
    const std::string body = std::string(R"(
layout(local_size_x=8, local_size_y=8) in;
layout(binding=0, )") + fmt->glsl_format + R"() uniform writeonly highp image2D img;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    imageStore(img, p, vec4(float(p.x) / 32.0, float(p.y) / 16.0, float(p.x + p.y) / 64.0, 1.0));
}
)";
    const qv_desc desc = { "img", QV_DESC_STORAGE_IMAGE, 0, QV_DESC_ACCESS_WRITEONLY };
    qv_pass pass = compute_pass(body.c_str(), &desc, 1);
    ASSERT_NE(pass, nullptr);
    qv_tex img = texture(fmt, w, h, false, true, false, nullptr);
    ASSERT_NE(img, nullptr);

    qv_desc_binding bind = {};
    bind.object = img;
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.desc_bindings = &bind;
    // 24 x 16 pixels make 3 x 2 groups of 8 x 8. The sizes must stay multiples of 8, as the
    // division rounds down and would leave the right or bottom edge unwritten.
    rp.compute_groups[0] = w / 8;
    rp.compute_groups[1] = h / 8;
    rp.compute_groups[2] = 1;
    qv_pass_run(gpu, &rp);

    const std::vector<float> px = download(img);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            // The divisors are powers of two, so host and shader arrive at exactly representable
            // values, such as 23 / 32 = 0.71875, and the comparison can use a tolerance of 0.
            const float want[4] = { x / 32.0f, y / 16.0f, (x + y) / 64.0f, 1.0f };
            expect_near4(&px[((size_t) y * w + x) * 4], want, 0.0f, x, y);
        }
    }
    qv_tex_destroy(gpu, &img);
    qv_pass_destroy(gpu, &pass);
}

TEST_P(Passes, ComputeReadsUniformsAndUpdatesStorageBuffers)
{
    if (!gpu->glsl.compute)
        GTEST_SKIP() << "no compute shaders";
    const int n = 256;

    // Each run maps data[i] to data[i] * k + i + c; a second run sees the
    // first run's results.
    const char *body = R"(
layout(local_size_x=64) in;
layout(std140, binding=0) uniform Params { uint k; uint c; };
layout(std430, binding=1) buffer Data { uint data[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    data[i] = data[i] * k + i + c;
}
)";
    const qv_desc descs[2] = {
        { "Params", QV_DESC_UNIFORM_BUFFER, 0, QV_DESC_ACCESS_READONLY },
        { "Data", QV_DESC_STORAGE_BUFFER, 1, QV_DESC_ACCESS_READWRITE },
    };
    qv_pass pass = compute_pass(body, descs, 2);
    ASSERT_NE(pass, nullptr);

    std::vector<uint32_t> data(n), want(n);
    // `want` starts as a copy of the buffer's contents and is then updated on the host once per
    // run, in step with the GPU.
    for (int i = 0; i < n; i++)
        data[i] = want[i] = (uint32_t) (i * 7919u);
    qv_buf ssbo = buffer(n * 4, data.data(), false, true, false);
    ASSERT_NE(ssbo, nullptr);

    // Each row is k, c and two unused words, which pad the std140 block to 16 bytes.
    const uint32_t params[2][4] = { { 3, 11, 0, 0 }, { 5, 1000, 0, 0 } };
    for (const auto &pr : params) {
        qv_buf ubo = buffer(sizeof(pr), pr, true, false, false);
        ASSERT_NE(ubo, nullptr);
        qv_desc_binding binds[2] = {};
        binds[0].object = ubo;
        binds[1].object = ssbo;
        qv_pass_run_params rp = {};
        rp.pass = pass;
        rp.desc_bindings = binds;
        // 256 elements make 4 groups of 64. Each invocation reads and writes just its own element,
        // so the shader needs no synchronisation inside a run; what matters is that the second run
        // sees the first one's writes.
        rp.compute_groups[0] = n / 64;
        rp.compute_groups[1] = 1;
        rp.compute_groups[2] = 1;
        qv_pass_run(gpu, &rp);
        qv_buf_destroy(gpu, &ubo);
        // Element 1 starts at 7919, becomes 7919 * 3 + 1 + 11 = 23769 after the first run and
        // 23769 * 5 + 1 + 1000 = 119846 after the second. The arithmetic is unsigned on both
        // sides, so any overflow would wrap alike.
        for (int i = 0; i < n; i++)
            want[i] = want[i] * pr[0] + (uint32_t) i + pr[1];
    }

    std::vector<uint32_t> got(n, 0xDEADBEEF);
    ASSERT_TRUE(qv_buf_read(gpu, ssbo, 0, got.data(), n * 4));
    EXPECT_EQ(got, want);
    qv_buf_destroy(gpu, &ssbo);
    qv_pass_destroy(gpu, &pass);
}

TEST_P(Passes, ComputeThroughTexelBuffers)
{
    if (!gpu->glsl.compute)
        GTEST_SKIP() << "no compute shaders";
    qv_fmt fmt = qv_find_named_fmt(gpu, "r32f");
    if (!fmt || !(fmt->caps & QV_FMT_CAP_TEXEL_UNIFORM) || !(fmt->caps & QV_FMT_CAP_TEXEL_STORAGE) ||
        !fmt->glsl_format)
        GTEST_SKIP() << "no r32f texel buffers";
    const int n = 128;

    // The source is fetched as a sampler buffer, which takes its format from the bound buffer,
    // while the image buffer needs the format written in its layout. The result goes into all four
    // components, of which a one-channel format stores the first.
    const std::string body = std::string(R"(
layout(local_size_x=32) in;
layout(binding=0) uniform highp samplerBuffer src;
layout(binding=1, )") + fmt->glsl_format + R"() uniform writeonly highp imageBuffer dst;
void main() {
    int i = int(gl_GlobalInvocationID.x);
    imageStore(dst, i, vec4(texelFetch(src, i).x * 2.0 + 1.0));
}
)";
    const qv_desc descs[2] = {
        { "src", QV_DESC_UNIFORM_TEXEL_BUFFER, 0, QV_DESC_ACCESS_READONLY },
        { "dst", QV_DESC_STORAGE_TEXEL_BUFFER, 1, QV_DESC_ACCESS_WRITEONLY },
    };
    qv_pass pass = compute_pass(body.c_str(), descs, 2);
    ASSERT_NE(pass, nullptr);

    std::vector<float> in(n), zero(n, 0.0f);
    // Quarters from -3 to 28.75 stay exact when doubled and increased by 1, so the results can be
    // compared for equality: the last element wants 28.75 * 2 + 1 = 58.5.
    for (int i = 0; i < n; i++)
        in[i] = (float) i * 0.25f - 3.0f;
    // Passing the format is what makes these typed texel buffers. The source is a uniform buffer
    // and cannot be read by the host; the destination is storable and therefore can be.
    qv_buf src = buffer(n * 4, in.data(), true, false, false, fmt);
    qv_buf dst = buffer(n * 4, zero.data(), false, true, false, fmt);
    ASSERT_TRUE(src && dst);

    qv_desc_binding binds[2] = {};
    binds[0].object = src;
    binds[1].object = dst;
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.desc_bindings = binds;
    // 128 elements make 4 groups of 32, so `n` has to remain a multiple of the shader's local size
    // for the last elements to be written.
    rp.compute_groups[0] = n / 32;
    rp.compute_groups[1] = 1;
    rp.compute_groups[2] = 1;
    qv_pass_run(gpu, &rp);

    std::vector<float> got(n, -1.0f);
    ASSERT_TRUE(qv_buf_read(gpu, dst, 0, got.data(), n * 4));
    for (int i = 0; i < n; i++)
        EXPECT_EQ(got[i], in[i] * 2.0f + 1.0f) << i;
    qv_buf_destroy(gpu, &src);
    qv_buf_destroy(gpu, &dst);
    qv_pass_destroy(gpu, &pass);
}

QV_GPU_SUITE(Passes);

} // namespace
