// OpenGL passes on llvmpipe: raster and compute results checked texel by
// texel, uniform updates of every shape, index formats, vertex offsets, the
// "QVGL" cached program (reloads, and damaged or foreign blobs that must be
// recompiled), failing shaders, and rectangle and external textures.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/dispatch.h>
#include <vorerovez/gpu.h>
#include <vorerovez/opengl.h>
#include <vorerovez/shaders/sampling.h>

#include "gpu/byte_order.h"
#include "hash.h"
#include "opengl/common.h"
#include "opengl/gl_fixture.h"

namespace {

// The value that parameterizes the whole suite: api picks the context and the GLSL header, and
// name becomes the suffix of the test name through api_name().
struct api_case {
    gl_api api;
    const char *name;
};

const api_case apis[] = {
    { gl_api::gl45, "gl45" },
    { gl_api::gles32, "gles32" },
};

// The result must come first in any source built from it, because GLSL allows only comments and
// white space before #version. The ES variant also sets default precisions, since an ES fragment
// shader has none for float and would not compile without one.
std::string glsl_header(gl_api api)
{
    return api == gl_api::gl45 ? "#version 450\n"
                               : "#version 320 es\nprecision highp float;\nprecision highp int;\n";
}

// A full-screen quad as a triangle strip, and the gradient it renders.
const char *vertex_body = R"(
in vec2 pos;
out vec2 v_coord;
void main() {
    v_coord = pos * 0.5 + 0.5;
    gl_Position = vec4(pos, 0.0, 1.0);
}
)";

// v_coord is interpolated at texel centres, so on a target w wide the red of column x is (x + 0.5)
// / w, and green follows the rows in the same way. gradient_errors() computes its expected values
// from this formula, so the two must change together.
const char *gradient_body = R"(
in vec2 v_coord;
out vec4 out_color;
void main() {
    out_color = vec4(v_coord.x, v_coord.y, 0.25, 1.0);
}
)";

// data[i] = i * 3 + 7 + k.
const char *compute_body = R"(
layout(local_size_x=8) in;
uniform uint k;
layout(std430, binding=2) buffer Data { uint data[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    data[i] = i * 3u + 7u + k;
}
)";

// Owns one GL context, a log that the tests search by message, and the library instance built on
// both. Callers must check gpu before using the accessors below, because gl and gpu stay null when
// creation fails.
struct fixture {
    gl_test_context ctx;
    gl_test_log log;
    qv_opengl gl = nullptr;
    qv_gpu gpu = nullptr;

    explicit fixture(gl_api api) : ctx(api), log(QV_LOG_DEBUG)
    {
        // Leaves gl and gpu null with ctx.ok false. SetUp() tells this apart from a context that
        // works but yields no GPU: the first skips the test, the second fails it.
        if (!ctx.ok)
            return;
        qv_opengl_params params = gl_test_params(ctx);
        gl = qv_opengl_create(log.log, &params);
        if (gl)
            gpu = gl->gpu;
    }
    // The destructor body runs before the members are destroyed, so the context and the log still
    // exist while the library shuts down.
    ~fixture() { qv_opengl_destroy(&gl); }

    gl_ctx *c() const { return gl_ctx_of(gl); }
    // Goes through gl without a check, so it is valid only once creation has succeeded. The
    // function table may be used for raw calls only between gl_ctx_acquire() and gl_ctx_release(),
    // as the users below do.
    const GladGLContext &f() const { return gl_ctx_of(gl)->gl; }
    bool has_compute() const { return gpu->glsl.compute; }
};

// A renderable RGBA8 texture and framebuffer made with raw GL, wrapped for
// the library, and read back with raw GL: the checks do not depend on the
// library's own texture code.
struct raw_target {
    // Held by reference and used again in the destructor, so the fixture must outlive the target.
    // The tests keep targets as locals, which go before TearDown() resets the fixture.
    fixture &fx;
    GLuint tex = 0, fbo = 0;
    qv_tex wrapped = nullptr;
    int w, h;

    raw_target(fixture &fx_, int w_, int h_) : fx(fx_), w(w_), h(h_)
    {
        const GladGLContext &gl = fx.f();
        // A non-fatal check, because the fatal ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(gl_ctx_acquire(fx.c()));
        gl.GenTextures(1, &tex);
        gl.BindTexture(GL_TEXTURE_2D, tex);
        // Immutable storage with a single level: the texture is complete without mipmaps, and its
        // size and format can no longer change under the wrapper.
        gl.TexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, w, h);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        gl.GenFramebuffers(1, &fbo);
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        EXPECT_EQ(gl.CheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum) GL_FRAMEBUFFER_COMPLETE);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl_ctx_release(fx.c());

        // The description has to repeat what was allocated above: same target, size and internal
        // format. The raw names stay in this struct, which deletes them itself once the wrapper is
        // gone.
        qv_opengl_wrap_params wp = {};
        wp.texture = tex;
        wp.framebuffer = fbo;
        wp.width = w;
        wp.height = h;
        wp.target = GL_TEXTURE_2D;
        wp.iformat = GL_RGBA8;
        wrapped = qv_opengl_wrap(fx.gpu, &wp);
        EXPECT_TRUE(wrapped);
        clear();
    }

    ~raw_target()
    {
        // The wrapper goes first, while the GL names it refers to still exist; only then are the
        // framebuffer and the texture deleted.
        qv_tex_destroy(fx.gpu, &wrapped);
        gl_ctx_acquire(fx.c());
        fx.f().DeleteFramebuffers(1, &fbo);
        fx.f().DeleteTextures(1, &tex);
        gl_ctx_release(fx.c());
    }

    // Sets every texel to transparent black, the value gradient_errors() expects outside the drawn
    // columns. glClear obeys the scissor test, so this counts on no scissor being left enabled by
    // an earlier pass run.
    void clear()
    {
        const GladGLContext &gl = fx.f();
        gl_ctx_acquire(fx.c());
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.ClearColor(0, 0, 0, 0);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl_ctx_release(fx.c());
    }

    // Returns tightly packed RGBA bytes, with texel (x, y) at (y * w + x) * 4. Row 0 is the bottom
    // row in GL, where pos.y is -1 and the green of the gradient is lowest.
    std::vector<uint8_t> read()
    {
        std::vector<uint8_t> px((size_t) w * h * 4);
        const GladGLContext &gl = fx.f();
        gl_ctx_acquire(fx.c());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        // Pack alignment is context state shared with the library, so it is put back to 4, the GL
        // default, after the read.
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        // glGetError reports any error still recorded in the context, so this can also catch one
        // left behind by calls made before the read.
        EXPECT_EQ(gl.GetError(), (GLenum) GL_NO_ERROR);
        gl_ctx_release(fx.c());
        return px;
    }
};

// Counts texels of rows y0..y1 and columns x0..x1 that differ from the
// gradient by more than one step, and texels elsewhere that are not clear.
int gradient_errors(const std::vector<uint8_t> &px, int w, int h, int x0, int x1)
{
    // Counts channels rather than texels, so one wrong texel can add up to 4. All rows are
    // checked, and the column range is half open: x0 is inside, x1 is not.
    int bad = 0;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const uint8_t *p = &px[((size_t) y * w + x) * 4];
            int want[4] = { 0, 0, 0, 0 };
            if (x >= x0 && x < x1) {
                // On a target 32 wide, column 0 expects 255 * 0.5 / 32 = 3.98, rounded to 4, and
                // column 31 expects 251. Blue is 63.75, rounded to 64. The values depend on the
                // place in the whole target, so a partial draw must continue the same gradient.
                want[0] = (int) std::lround(255.0 * (x + 0.5) / w);
                want[1] = (int) std::lround(255.0 * (y + 0.5) / h);
                want[2] = (int) std::lround(255.0 * 0.25);
                want[3] = 255;
            }
            // One step of tolerance absorbs different rounding in the conversion to 8 bits. It
            // applies to the cleared columns too, where a channel value of 1 still passes.
            for (int c = 0; c < 4; c++)
                bad += std::abs((int) p[c] - want[c]) > 1;
        }
    }
    return bad;
}

// Two 32-bit floats, which must agree with the vec2 input in vertex_body and with the stride of 2
// * sizeof(float) set in raster_pass.
qv_fmt vertex_fmt(qv_gpu gpu)
{
    qv_fmt fmt = qv_find_named_fmt(gpu, "rg32f");
    EXPECT_TRUE(fmt);
    return fmt;
}

// Builds the parameters of a raster pass and owns what they point to. params refers to attr and to
// the buffers of both strings, so an object must not be copied or moved, and it has to live until
// qv_pass_create() has returned.
struct raster_pass {
    qv_vertex_attrib attr = {};
    qv_pass_params params = {};
    std::string vert, frag;

    raster_pass(fixture &fx, qv_tex target, gl_api api, const char *frag_body = gradient_body)
    {
        vert = glsl_header(api) + vertex_body;
        frag = glsl_header(api) + frag_body;
        attr.name = "pos";
        attr.fmt = vertex_fmt(fx.gpu);
        params.type = QV_PASS_RASTER;
        params.glsl_shader = frag.c_str();
        params.vertex_shader = vert.c_str();
        params.vertex_type = QV_PRIM_TRIANGLE_STRIP;
        params.vertex_attribs = &attr;
        params.num_vertex_attribs = 1;
        params.vertex_stride = 2 * sizeof(float);
        // Taken from the texture that will be drawn to, so the pass and its later run.target agree
        // on the format.
        params.target_format = target->params.format;
    }
};

// Corners in strip order: bottom left, bottom right, top left, top right. Drawn as a list, indices
// 0, 1, 2 and 2, 1, 3 cover the same square.
const float quad[8] = { -1, -1, 1, -1, -1, 1, 1, 1 };

// Each test gets a fresh context and library instance from SetUp(), so no GL state, log line or
// failure carries over. TearDown() then adds checks that apply to all tests: the GPU has not
// failed, and neither the library nor the driver has reported an error.
class GlPass : public ::testing::TestWithParam<api_case> {
protected:
    void SetUp() override
    {
        fx = std::make_unique<fixture>(GetParam().api);
        // A machine that cannot create this kind of context skips the test. Once there is a
        // context, a missing GPU is a real failure, reported with the log.
        if (!fx->ctx.ok)
            GTEST_SKIP() << fx->ctx.error;
        ASSERT_TRUE(fx->gpu) << fx->log.dump();
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown() even when SetUp() has skipped or failed, so the GPU may be
        // missing here. The checks need the log and must come before the reset. They also mean
        // that no test may provoke a driver message, even on purpose.
        if (fx && fx->gpu) {
            EXPECT_FALSE(qv_gpu_is_failed(fx->gpu)) << fx->log.dump();
            EXPECT_EQ(fx->log.count("OpenGL error"), 0) << fx->log.dump();
            EXPECT_EQ(fx->log.driver_messages, 0) << fx->log.dump();
        }
        fx.reset();
    }
    gl_api api() const { return GetParam().api; }
    std::unique_ptr<fixture> fx;
};

// GoogleTest appends this to the test name, so it must be unique within the suite and hold only
// letters, digits and underscores.
std::string api_name(const ::testing::TestParamInfo<api_case> &info)
{
    return info.param.name;
}

TEST_P(GlPass, RasterRendersGradient)
{
    raw_target t(*fx, 32, 16);
    raster_pass rp(*fx, t.wrapped, api());
    qv_pass pass = qv_pass_create(fx->gpu, &rp.params);
    ASSERT_TRUE(pass) << fx->log.dump();

    qv_pass_run_params run = {};
    // Value initialization leaves the scissors all zero, and the check below expects that to draw
    // the whole target.
    run.pass = pass;
    run.target = t.wrapped;
    run.vertex_count = 4;
    run.vertex_data = quad;
    qv_pass_run(fx->gpu, &run);
    EXPECT_EQ(gradient_errors(t.read(), t.w, t.h, 0, t.w), 0);

    // The scissors keep a second run (after a clear) to the left half.
    t.clear();
    // Half of the 32 columns and all 16 rows. The quad itself is unchanged, so the columns that
    // remain keep their values: column 15 still expects 255 * 15.5 / 32, rounded to 124.
    run.scissors = { 0, 0, 16, 16 };
    qv_pass_run(fx->gpu, &run);
    EXPECT_EQ(gradient_errors(t.read(), t.w, t.h, 0, 16), 0);
    qv_pass_destroy(fx->gpu, &pass);
}

// Indices of every kind: host data and a buffer, 16 and 32 bits. Read with
// the wrong width, the 32-bit lists make degenerate triangles.
TEST_P(GlPass, IndexFormats)
{
    raw_target t(*fx, 16, 16);
    raster_pass rp(*fx, t.wrapped, api());
    rp.params.vertex_type = QV_PRIM_TRIANGLE_LIST;
    qv_pass pass = qv_pass_create(fx->gpu, &rp.params);
    ASSERT_TRUE(pass) << fx->log.dump();

    // Two triangles that tile the quad. Read as 16-bit values on a little-endian machine, the
    // 32-bit list starts 0, 0, 1, 0, 2, 0, which gives two triangles with a repeated corner and
    // draws nothing.
    const uint16_t idx16[6] = { 0, 1, 2, 2, 1, 3 };
    const uint32_t idx32[6] = { 0, 1, 2, 2, 1, 3 };
    struct {
        qv_index_format fmt;
        bool in_buffer;
    } cases[] = {
        { QV_INDEX_U16, false }, { QV_INDEX_U32, false },
        { QV_INDEX_U16, true },  { QV_INDEX_U32, true },
    };
    for (const auto &c : cases) {
        if (c.in_buffer && !fx->gpu->limits.max_vbo_size)
            continue; // the GPU offers no vertex buffers
        SCOPED_TRACE(testing::Message() << "u32=" << (c.fmt == QV_INDEX_U32)
                                        << " buffer=" << c.in_buffer);
        const void *data = c.fmt == QV_INDEX_U32 ? (const void *) idx32 : (const void *) idx16;
        const size_t size = c.fmt == QV_INDEX_U32 ? sizeof(idx32) : sizeof(idx16);
        // An offset into the buffer: the indices start after 8 bytes of junk.
        std::vector<uint8_t> bytes(8 + size, 0xEE);
        // The offset of 8 is a multiple of both index sizes, so it is aligned for either format.
        // If the offset were ignored, the first 16-bit index would be 0xEEEE, far outside the four
        // vertices.
        memcpy(bytes.data() + 8, data, size);
        qv_buf ibuf = nullptr;
        qv_buf vbuf = nullptr;
        qv_pass_run_params run = {};
        run.pass = pass;
        run.target = t.wrapped;
        // With indices this counts indices, not vertices: six of them over the four corners in
        // quad.
        run.vertex_count = 6;
        run.index_fmt = c.fmt;
        if (c.in_buffer) {
            qv_buf_params bp = {};
            bp.size = bytes.size();
            bp.drawable = true;
            bp.initial_data = bytes.data();
            ibuf = qv_buf_create(fx->gpu, &bp);
            ASSERT_TRUE(ibuf) << fx->log.dump();
            // The same parameter struct is reused for the vertex buffer, so only size and data
            // change and drawable stays set.
            bp.size = sizeof(quad);
            bp.initial_data = quad;
            vbuf = qv_buf_create(fx->gpu, &bp);
            ASSERT_TRUE(vbuf) << fx->log.dump();
            run.index_buf = ibuf;
            run.index_offset = 8;
            run.vertex_buf = vbuf;
        } else {
            run.index_data = data;
            run.vertex_data = quad;
        }
        t.clear();
        qv_pass_run(fx->gpu, &run);
        EXPECT_EQ(gradient_errors(t.read(), t.w, t.h, 0, t.w), 0);
        qv_buf_destroy(fx->gpu, &ibuf);
        qv_buf_destroy(fx->gpu, &vbuf);
    }
    qv_pass_destroy(fx->gpu, &pass);
}

// Runs from one vertex buffer at two offsets: the attribute pointers must
// follow the offset (with a vertex array object they are only reset when the
// buffer or the offset changes).
TEST_P(GlPass, VertexBufferOffsets)
{
    if (!fx->gpu->limits.max_vbo_size)
        GTEST_SKIP() << "no vertex buffers";
    raw_target t(*fx, 16, 16);
    raster_pass rp(*fx, t.wrapped, api());
    qv_pass pass = qv_pass_create(fx->gpu, &rp.params);
    ASSERT_TRUE(pass) << fx->log.dump();

    // Left half, then right half, as triangle strips.
    const float verts[16] = { -1, -1, 0, -1, -1, 1, 0, 1, 0, -1, 1, -1, 0, 1, 1, 1 };
    qv_buf_params bp = {};
    bp.size = sizeof(verts);
    bp.drawable = true;
    bp.initial_data = verts;
    qv_buf vbuf = qv_buf_create(fx->gpu, &bp);
    ASSERT_TRUE(vbuf) << fx->log.dump();

    qv_pass_run_params run = {};
    run.pass = pass;
    run.target = t.wrapped;
    run.vertex_count = 4;
    run.vertex_buf = vbuf;
    // The order matters. The second run repeats the offset of the first, the third changes it and
    // the last goes back. The offset of 8 floats is 32 bytes, or four vertices at a stride of 8
    // bytes. Pointers left at the old offset would draw the wrong half and fail in both halves.
    const struct {
        size_t offset;
        int x0, x1;
    } runs[] = { { 0, 0, 8 }, { 0, 0, 8 }, { 8 * sizeof(float), 8, 16 }, { 0, 0, 8 } };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.offset);
        t.clear();
        run.buf_offset = r.offset;
        qv_pass_run(fx->gpu, &run);
        EXPECT_EQ(gradient_errors(t.read(), t.w, t.h, r.x0, r.x1), 0);
    }
    // Host vertex data after the buffer goes through the pass's own buffer.
    t.clear();
    run.vertex_buf = nullptr;
    run.buf_offset = 0;
    run.vertex_data = quad;
    qv_pass_run(fx->gpu, &run);
    EXPECT_EQ(gradient_errors(t.read(), t.w, t.h, 0, 16), 0);

    qv_buf_destroy(fx->gpu, &vbuf);
    qv_pass_destroy(fx->gpu, &pass);
}

qv_pass make_compute(fixture &fx, gl_api api, const std::string &src, qv_desc *desc,
                     const qv_var *vars, int num_vars, const uint8_t *blob = nullptr,
                     size_t blob_len = 0)
{
    // Supports exactly one descriptor, which desc must point to. Without a blob the program is
    // built from src; with one, the library may load it instead. The caller checks the result for
    // null and destroys the pass.
    qv_pass_params p = {};
    p.type = QV_PASS_COMPUTE;
    p.glsl_shader = src.c_str();
    p.descriptors = desc;
    p.num_descriptors = 1;
    p.variables = vars;
    p.num_variables = num_vars;
    p.cached_program = blob;
    p.cached_program_len = blob_len;
    (void) api;
    return qv_pass_create(fx.gpu, &p);
}

// Runs the compute formula over 64 elements and checks every one.
void check_compute(fixture &fx, qv_pass pass, uint32_t k)
{
    // The size must match the dispatch below. The buffer is storable for the shader to write and
    // host readable for qv_buf_read().
    qv_buf_params bp = {};
    bp.size = 64 * sizeof(uint32_t);
    bp.storable = true;
    bp.host_readable = true;
    qv_buf buf = qv_buf_create(fx.gpu, &bp);
    ASSERT_TRUE(buf) << fx.log.dump();

    qv_desc_binding db = {};
    db.object = buf;
    // The index is the position in the variables array given at creation, so this helper only
    // suits passes whose first variable is k. It points to the local parameter, which lives until
    // the run has returned.
    qv_var_update vu = { 0, &k };
    qv_pass_run_params run = {};
    run.pass = pass;
    run.desc_bindings = &db;
    run.var_updates = &vu;
    run.num_var_updates = 1;
    // Eight groups of local_size_x 8 make 64 invocations, one for each element of the buffer.
    run.compute_groups[0] = 8;
    run.compute_groups[1] = 1;
    run.compute_groups[2] = 1;
    qv_pass_run(fx.gpu, &run);

    // Starts at zero, a value the formula does not give for the k used here: element 0 expects 7 +
    // k. With k = 1000, element 63 expects 189 + 7 + 1000 = 1196.
    uint32_t out[64] = {};
    ASSERT_TRUE(qv_buf_read(fx.gpu, buf, 0, out, sizeof(out)));
    int bad = 0;
    for (uint32_t i = 0; i < 64; i++)
        bad += out[i] != i * 3 + 7 + k;
    EXPECT_EQ(bad, 0) << "first: " << out[0] << " " << out[1];
    qv_buf_destroy(fx.gpu, &buf);
}

// The parts that go with compute_body. The descriptor name, its binding 2 and the variable name
// must match the block Data and the uniform k in that source. The object must stay alive while a
// pass is created from it.
struct compute_setup {
    std::string src;
    qv_desc desc = {};
    qv_var var;
    compute_setup(gl_api api) : src(glsl_header(api) + compute_body), var(qv_var_uint("k"))
    {
        desc.name = "Data";
        desc.type = QV_DESC_STORAGE_BUFFER;
        desc.binding = 2;
    }
};

TEST_P(GlPass, ComputeRendersFormula)
{
    if (!fx->has_compute())
        GTEST_SKIP() << "no compute shaders";
    compute_setup cs(api());
    qv_pass pass = make_compute(*fx, api(), cs.src, &cs.desc, &cs.var, 1);
    ASSERT_TRUE(pass) << fx->log.dump();
    // Two runs of one pass. A uniform starts at 0 in GL, so the run with k = 0 would pass even if
    // the update were lost; the run with 1000 shows that it arrives.
    check_compute(*fx, pass, 0);
    check_compute(*fx, pass, 1000);
    qv_pass_destroy(fx->gpu, &pass);
}

// Every uniform shape the backend sets: the shader writes each value back.
TEST_P(GlPass, UniformUpdatesByTypeAndShape)
{
    if (!fx->has_compute())
        GTEST_SKIP() << "no compute shaders";
    // One uniform under test. comps is the number of scalars that the snippet writes, and it must
    // be exact: it sizes the host data and the output buffer and sets where the next variable
    // starts in the output.
    struct var_case {
        const char *glsl; // how the shader writes it out
        qv_var var;
        int comps;
    };
    // 3 columns of 2 rows has no constructor of its own.
    auto shape = [](qv_var v, int rows) {
        // dim_v is the number of rows, so a 3-column matrix with dim_v = 2 has 6 components, and
        // the shader reads it as m32[c][r] with r below 2.
        v.dim_v = rows;
        return v;
    };
    auto arr = [](qv_var v, int n) {
        v.dim_a = n;
        return v;
    };
    // The order of this table is used throughout: it gives the index of each variable, the order
    // of the snippets in main() and the order of the expected values. Matrix snippets loop over
    // columns first, so the output follows the column-major host data.
    const var_case cases[] = {
        { "o[n++] = f;", qv_var_float("f"), 1 },
        { "for (int i = 0; i < 2; i++) o[n++] = v2[i];", qv_var_vec2("v2"), 2 },
        { "for (int i = 0; i < 3; i++) o[n++] = v3[i];", qv_var_vec3("v3"), 3 },
        { "for (int i = 0; i < 4; i++) o[n++] = v4[i];", qv_var_vec4("v4"), 4 },
        { "for (int c = 0; c < 2; c++) for (int r = 0; r < 2; r++) o[n++] = m2[c][r];",
          qv_var_mat2("m2"), 4 },
        { "for (int c = 0; c < 2; c++) for (int r = 0; r < 3; r++) o[n++] = m23[c][r];",
          qv_var_mat2x3("m23"), 6 },
        { "for (int c = 0; c < 2; c++) for (int r = 0; r < 4; r++) o[n++] = m24[c][r];",
          qv_var_mat2x4("m24"), 8 },
        { "for (int c = 0; c < 3; c++) for (int r = 0; r < 2; r++) o[n++] = m32[c][r];",
          shape(qv_var_mat3("m32"), 2), 6 },
        { "for (int c = 0; c < 3; c++) for (int r = 0; r < 3; r++) o[n++] = m3[c][r];",
          qv_var_mat3("m3"), 9 },
        { "for (int c = 0; c < 3; c++) for (int r = 0; r < 4; r++) o[n++] = m34[c][r];",
          qv_var_mat3x4("m34"), 12 },
        { "for (int c = 0; c < 4; c++) for (int r = 0; r < 2; r++) o[n++] = m42[c][r];",
          qv_var_mat4x2("m42"), 8 },
        { "for (int c = 0; c < 4; c++) for (int r = 0; r < 3; r++) o[n++] = m43[c][r];",
          qv_var_mat4x3("m43"), 12 },
        { "for (int c = 0; c < 4; c++) for (int r = 0; r < 4; r++) o[n++] = m4[c][r];",
          qv_var_mat4("m4"), 16 },
        { "o[n++] = float(i1);", qv_var_int("i1"), 1 },
        { "for (int i = 0; i < 2; i++) o[n++] = float(i2[i]);", qv_var_ivec2("i2"), 2 },
        { "for (int i = 0; i < 3; i++) o[n++] = float(i3[i]);", qv_var_ivec3("i3"), 3 },
        { "for (int i = 0; i < 4; i++) o[n++] = float(i4[i]);", qv_var_ivec4("i4"), 4 },
        { "o[n++] = float(u1);", qv_var_uint("u1"), 1 },
        { "for (int i = 0; i < 2; i++) o[n++] = float(u2[i]);", qv_var_uvec2("u2"), 2 },
        { "for (int i = 0; i < 3; i++) o[n++] = float(u3[i]);", qv_var_uvec3("u3"), 3 },
        { "for (int i = 0; i < 4; i++) o[n++] = float(u4[i]);", qv_var_uvec4("u4"), 4 },
        { "for (int i = 0; i < 3; i++) o[n++] = fa[i];", arr(qv_var_float("fa"), 3), 3 },
        { "for (int a = 0; a < 2; a++) for (int i = 0; i < 3; i++) o[n++] = va[a][i];",
          arr(qv_var_vec3("va"), 2), 6 },
        { "for (int a = 0; a < 2; a++) for (int i = 0; i < 2; i++) o[n++] = float(ia[a][i]);",
          arr(qv_var_ivec2("ia"), 2), 4 },
    };

    // The source is put together from the table: the declarations, the output block, then all
    // snippets in one main(), which share the running index n.
    std::string src = glsl_header(api()) + "layout(local_size_x=1) in;\n";
    std::vector<qv_var> vars;
    int total = 0;
    for (const var_case &c : cases) {
        const char *type = qv_var_glsl_type_name(c.var);
        ASSERT_TRUE(type) << c.var.name;
        src += std::string("uniform ") + type + " " + c.var.name;
        // Only real arrays get a size, as in fa[3]; for the others dim_a is not above 1 and the
        // name stands alone.
        if (c.var.dim_a > 1)
            src += "[" + std::to_string(c.var.dim_a) + "]";
        src += ";\n";
        vars.push_back(c.var);
        total += c.comps;
    }
    // An array of floats in std430 has no padding, so o[] can be read straight into a vector of
    // floats. Integer uniforms are converted with float() in their snippets.
    src += "layout(std430, binding=0) buffer Out { float o[]; };\nvoid main() {\nint n = 0;\n";
    for (const var_case &c : cases)
        src += std::string(c.glsl) + "\n";
    src += "}\n";

    qv_desc desc = { "Out", QV_DESC_STORAGE_BUFFER, 0, QV_DESC_ACCESS_WRITEONLY };
    qv_pass pass = make_compute(*fx, api(), src, &desc, vars.data(), (int) vars.size());
    ASSERT_TRUE(pass) << fx->log.dump();

    // Distinct values: variable i, component j holds 100 i + j + 1 (negative
    // for signed integers), in the host layout.
    std::vector<std::vector<uint8_t>> data(std::size(cases));
    // want collects the expected floats in the order in which the shader writes them, across all
    // variables.
    std::vector<float> want;
    std::vector<qv_var_update> updates;
    for (size_t i = 0; i < std::size(cases); i++) {
        const var_case &c = cases[i];
        // Tightly packed, 4 bytes per component and without the padding of a uniform block: two
        // vec3 elements take 24 bytes. The outer vector already has its final size and each inner
        // one is resized once, so the pointers stored in updates stay valid until the run.
        data[i].resize((size_t) c.comps * 4);
        for (int j = 0; j < c.comps; j++) {
            // v3 is case 2 and holds 201, 202, 203; i2 is case 14 and holds -1401, -1402. No
            // variable has more than 16 components, so values never overlap between variables, and
            // all are small enough for a float to hold exactly.
            const int v = (int) (100 * i) + j + 1;
            float fv = (float) v;
            // The bits must be stored in the type of the uniform, so each kind is copied as its
            // own 4-byte type. Only signed values change what is expected; unsigned ones come back
            // as the same positive float.
            switch (c.var.type) {
            case QV_VAR_FLOAT: memcpy(&data[i][j * 4], &fv, 4); break;
            case QV_VAR_SINT: {
                const int32_t s = -v;
                memcpy(&data[i][j * 4], &s, 4);
                fv = (float) s;
                break;
            }
            default: {
                const uint32_t u = (uint32_t) v;
                memcpy(&data[i][j * 4], &u, 4);
                break;
            }
            }
            want.push_back(fv);
        }
        updates.push_back({ (int) i, data[i].data() });
    }

    qv_buf_params bp = {};
    bp.size = (size_t) total * sizeof(float);
    bp.storable = true;
    bp.host_readable = true;
    qv_buf buf = qv_buf_create(fx->gpu, &bp);
    ASSERT_TRUE(buf);
    qv_desc_binding db = {};
    db.object = buf;
    qv_pass_run_params run = {};
    run.pass = pass;
    run.desc_bindings = &db;
    run.var_updates = updates.data();
    run.num_var_updates = (int) updates.size();
    // One group with a local size of 1 gives a single invocation. More would all write the same
    // elements, because n starts at 0 in each.
    run.compute_groups[0] = run.compute_groups[1] = run.compute_groups[2] = 1;
    qv_pass_run(fx->gpu, &run);

    std::vector<float> out((size_t) total);
    ASSERT_TRUE(qv_buf_read(fx->gpu, buf, 0, out.data(), out.size() * sizeof(float)));
    // pos runs on across the variables in step with n in the shader. Exact comparison is right
    // here, since all values are whole numbers that floats represent.
    int pos = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        for (int j = 0; j < cases[i].comps; j++, pos++)
            EXPECT_EQ(out[pos], want[pos]) << cases[i].var.name << " component " << j;
    }
    qv_buf_destroy(fx->gpu, &buf);
    qv_pass_destroy(fx->gpu, &pass);
}

// ---------------------------------------------------------------------------
// The cached program

std::vector<uint8_t> blob_of(qv_pass pass)
{
    // Copies the bytes out, because callers destroy the pass and go on using the blob. An empty
    // result means that the pass has no program binary, and the tests skip on it.
    const qv_pass_params &p = pass->params;
    return std::vector<uint8_t>(p.cached_program, p.cached_program + p.cached_program_len);
}

// Rewrites the keyed hash behind a blob after its bytes were changed.
void rehash(std::vector<uint8_t> &b)
{
    // Needs at least 8 bytes. The last 8 are replaced by the hash of everything before them, so in
    // a 20-byte blob bytes 0 to 11 are hashed and the result goes to bytes 12 to 19.
    const size_t body = b.size() - 8;
    qv_put_le64(b.data() + body, qv_hash_bytes(b.data(), body));
}

// A gradient pass made with an optional cached program; checks what it
// renders.
qv_pass make_gradient(fixture &fx, raw_target &t, gl_api api, const std::vector<uint8_t> *blob)
{
    // The pass has the same shaders and parameters on each call, apart from the blob. That is what
    // lets a blob from one call load in the next, and lets the tests compare blobs between calls.
    raster_pass rp(fx, t.wrapped, api);
    if (blob) {
        rp.params.cached_program = blob->data();
        rp.params.cached_program_len = blob->size();
    }
    qv_pass pass = qv_pass_create(fx.gpu, &rp.params);
    if (!pass)
        return nullptr;
    // Cleared before drawing, so a pass that draws nothing cannot succeed on the gradient left by
    // the previous one.
    t.clear();
    qv_pass_run_params run = {};
    run.pass = pass;
    run.target = t.wrapped;
    run.vertex_count = 4;
    run.vertex_data = quad;
    qv_pass_run(fx.gpu, &run);
    EXPECT_EQ(gradient_errors(t.read(), t.w, t.h, 0, t.w), 0);
    return pass;
}

TEST_P(GlPass, CachedProgramRoundTrip)
{
    raw_target t(*fx, 16, 8);
    qv_pass first = make_gradient(*fx, t, api(), nullptr);
    ASSERT_TRUE(first) << fx->log.dump();
    std::vector<uint8_t> blob = blob_of(first);
    qv_pass_destroy(fx->gpu, &first);
    if (blob.empty())
        GTEST_SKIP() << "the driver gives no program binaries";

    // Layout: magic, version, the driver's format, the binary, and the keyed
    // hash of all that.
    ASSERT_GT(blob.size(), 20u);
    // Bytes 0 to 3 hold the magic, 4 to 7 the version, 8 to 11 the format, and the binary runs
    // from byte 12 up to the last 8 bytes. The fixed parts make 12 + 8 = 20 bytes, so a blob
    // longer than 20 has a binary in it.
    EXPECT_EQ(memcmp(blob.data(), "QVGL", 4), 0);
    EXPECT_EQ(qv_get_le32(blob.data() + 4), 2u);
    GLint formats = 0;
    gl_ctx_acquire(fx->c());
    fx->f().GetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    // The list is sized from the count the driver reports, with a negative count taken as none,
    // and the second query only runs if there is something to fetch.
    std::vector<GLint> fmt_list((size_t) std::max(formats, 0));
    if (formats > 0)
        fx->f().GetIntegerv(GL_PROGRAM_BINARY_FORMATS, fmt_list.data());
    gl_ctx_release(fx->c());
    // Fatal, since the next check reads element 0 of the list.
    ASSERT_GE(formats, 1);
    EXPECT_EQ((GLint) qv_get_le32(blob.data() + 8), fmt_list[0]);
    EXPECT_EQ(qv_get_le64(blob.data() + blob.size() - 8),
              qv_hash_bytes(blob.data(), blob.size() - 8));

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // The log keeps growing through the test, so the counts are taken before each reload and
        // compared as differences.
        const int cached = fx->log.count("Using cached GL program");
        const int compiled = fx->log.count("compiling shader");
        qv_pass again = make_gradient(*fx, t, api(), &blob);
        ASSERT_TRUE(again) << fx->log.dump();
        EXPECT_EQ(fx->log.count("Using cached GL program"), cached + 1);
        EXPECT_EQ(fx->log.count("compiling shader"), compiled) << "the reload compiled again";
        // The reloaded pass hands out a blob of its own again, which loads
        // in the next round.
        blob = blob_of(again);
        EXPECT_GT(blob.size(), 20u);
        qv_pass_destroy(fx->gpu, &again);
    }

    if (fx->has_compute()) {
        compute_setup cs(api());
        qv_pass c1 = make_compute(*fx, api(), cs.src, &cs.desc, &cs.var, 1);
        ASSERT_TRUE(c1);
        const std::vector<uint8_t> cblob = blob_of(c1);
        qv_pass_destroy(fx->gpu, &c1);
        const int cached = fx->log.count("Using cached GL program");
        qv_pass c2 = make_compute(*fx, api(), cs.src, &cs.desc, &cs.var, 1, cblob.data(),
                                  cblob.size());
        ASSERT_TRUE(c2);
        EXPECT_EQ(fx->log.count("Using cached GL program"), cached + 1);
        // A reloaded program must still take its uniform and its buffer binding, which the result
        // with k = 5 shows.
        check_compute(*fx, c2, 5);
        qv_pass_destroy(fx->gpu, &c2);
    }
}

// Blobs that are short, foreign, truncated or damaged are recompiled from the
// GLSL: the pass works, no GL error counts, and a fresh blob replaces them.
TEST_P(GlPass, DamagedBlobsAreRecompiled)
{
    raw_target t(*fx, 16, 8);
    qv_pass first = make_gradient(*fx, t, api(), nullptr);
    ASSERT_TRUE(first) << fx->log.dump();
    const std::vector<uint8_t> good = blob_of(first);
    qv_pass_destroy(fx->gpu, &first);
    if (good.empty())
        GTEST_SKIP() << "the driver gives no program binaries";
    // The hand-made headers carry the format of the real blob, so a wrong format cannot be what
    // gets them refused.
    const uint32_t format = qv_get_le32(good.data() + 8);

    // Builds just the first 12 bytes, with neither binary nor hash; each case adds what it needs.
    auto header = [&](uint32_t version) {
        std::vector<uint8_t> b(12);
        memcpy(b.data(), "QVGL", 4);
        qv_put_le32(b.data() + 4, version);
        qv_put_le32(b.data() + 8, format);
        return b;
    };
    struct damage {
        const char *name;
        std::vector<uint8_t> blob;
    };
    std::vector<damage> cases;
    cases.push_back({ "12 bytes, first version header", header(1) });
    cases.push_back({ "12 bytes, current header", header(2) });
    {
        std::vector<uint8_t> b = header(2);
        // 20 bytes are the header and the hash with nothing between them. The hash is correct, so
        // only the missing binary can give this one away.
        b.resize(20, 0);
        rehash(b);
        cases.push_back({ "empty binary with a valid hash", b });
    }
    {
        // The first version's layout: the binary straight after the header.
        std::vector<uint8_t> b = good;
        qv_put_le32(b.data() + 4, 1);
        b.resize(b.size() - 8);
        cases.push_back({ "first version layout", b });
    }
    // Cutting or adding a byte shifts what is read as the hash: without the last byte, the final 8
    // bytes are one byte of the binary and 7 of the old hash.
    cases.push_back({ "truncated by one byte", std::vector<uint8_t>(good.begin(), good.end() - 1) });
    cases.push_back({ "truncated to half",
                      std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2) });
    cases.push_back({ "one extra byte", good });
    cases.back().blob.push_back(0);
    // One place for each part: byte 0 is in the magic, 5 in the version, 9 in the format, then the
    // middle of the blob, and the last byte is in the hash. Flipping 0x40 in byte 5, for example,
    // turns version 2 into 16386.
    for (size_t at : { (size_t) 0, (size_t) 5, (size_t) 9, good.size() / 2, good.size() - 1 }) {
        std::vector<uint8_t> b = good;
        b[at] ^= 0x40;
        cases.push_back({ "one flipped bit", b });
    }
    {
        // Damage that keeps the hash reaches the driver, which must refuse
        // it (as it refuses the binary of another driver version).
        std::vector<uint8_t> b = good;
        // Leaves the first 16 bytes of the binary as they were, then changes every seventh byte
        // and stops before the hash, which is computed anew afterwards.
        for (size_t i = 12 + 16; i < b.size() - 8; i += 7)
            b[i] ^= 0x5A;
        rehash(b);
        cases.push_back({ "rehashed damaged binary", b });
        std::vector<uint8_t> z = good;
        // Header and format stay valid and the whole binary becomes zero, so here too the refusal
        // has to come from the driver.
        std::fill(z.begin() + 12, z.end() - 8, 0);
        rehash(z);
        cases.push_back({ "rehashed zero binary", z });
    }

    for (const damage &d : cases) {
        SCOPED_TRACE(d.name);
        const int cached = fx->log.count("Using cached GL program");
        const int compiled = fx->log.count("compiling shader");
        qv_pass pass = make_gradient(*fx, t, api(), &d.blob);
        ASSERT_TRUE(pass) << fx->log.dump();
        // The count of cached loads must not move and exactly one compilation must be added: the
        // blob was refused and the GLSL was used once.
        EXPECT_EQ(fx->log.count("Using cached GL program"), cached);
        EXPECT_EQ(fx->log.count("compiling shader"), compiled + 1);
        EXPECT_FALSE(qv_gpu_is_failed(fx->gpu)) << fx->log.dump();
        // Byte for byte, so this relies on the driver giving the same binary for the same sources
        // in one context.
        EXPECT_EQ(blob_of(pass), good) << "the fresh blob matches the first one";
        qv_pass_destroy(fx->gpu, &pass);
    }
}

TEST_P(GlPass, FailingShadersAreRefused)
{
    raw_target t(*fx, 4, 4);
    const struct {
        const char *name;
        const char *frag;
        const char *message; // the log line that names the failure
    } cases[] = {
        // A fragment shader without main(). (A shader that fails to compile
        // is refused the same way, but the driver reports it on its debug
        // output as well, which these tests count as a failure.)
        { "no main", "out vec4 out_color;\nvoid helper() { out_color = vec4(1.0); }\n",
          "shader link log (status=0)" },
        // Reads an input the vertex shader never writes.
        { "link", "in vec3 v_missing;\nout vec4 out_color;\nvoid main() { out_color = "
                  "vec4(v_missing, 1.0); }\n",
          "shader link log (status=0)" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        raster_pass rp(*fx, t.wrapped, api(), c.frag);
        // Each refused pass must add exactly one line of each kind, so the totals are taken before
        // the attempt.
        const int failed = fx->log.count("Failed compiling/linking GLSL program");
        const int refused = fx->log.count("Failed creating pass");
        qv_pass pass = qv_pass_create(fx->gpu, &rp.params);
        EXPECT_FALSE(pass);
        EXPECT_GE(fx->log.count(c.message), 1) << fx->log.dump();
        EXPECT_EQ(fx->log.count("Failed compiling/linking GLSL program"), failed + 1);
        EXPECT_EQ(fx->log.count("Failed creating pass"), refused + 1);
    }
    // The GPU is still good for a working pass.
    raster_pass rp(*fx, t.wrapped, api());
    qv_pass pass = qv_pass_create(fx->gpu, &rp.params);
    EXPECT_TRUE(pass);
    qv_pass_destroy(fx->gpu, &pass);
}

// A uniform block the compiler drops has no index: the pass is still made
// (binding it would be a GL error).
TEST_P(GlPass, DroppedUniformBlock)
{
    if (!fx->gpu->limits.max_ubo_size)
        GTEST_SKIP() << "no uniform buffers";
    raw_target t(*fx, 8, 8);
    // The packed layout matters: GLSL keeps unused std140 and shared blocks active, and only a
    // packed one may be dropped. raster_pass puts the header in front, so #version still comes
    // first.
    const std::string body = std::string("layout(packed) uniform Unused { vec4 u; };\n") +
                             gradient_body;
    raster_pass rp(*fx, t.wrapped, api(), body.c_str());
    qv_desc desc = { "Unused", QV_DESC_UNIFORM_BUFFER, 0, QV_DESC_ACCESS_READWRITE };
    rp.params.descriptors = &desc;
    rp.params.num_descriptors = 1;
    qv_pass pass = qv_pass_create(fx->gpu, &rp.params);
    ASSERT_TRUE(pass) << fx->log.dump();
    qv_pass_destroy(fx->gpu, &pass);
}

// ---------------------------------------------------------------------------
// Wrapped textures of other targets

// A rectangle texture sampled by the library's own samplers gives what an
// ordinary 2-D texture of the same texels gives, and at 1:1 exactly its
// texels where the sampler reproduces them (desktop GL only: GLES has no
// rectangle textures).
TEST_P(GlPass, RectangleTextureSampling)
{
    if (api() != gl_api::gl45)
        GTEST_SKIP() << "no rectangle textures on GLES";
    const int w = 6, h = 4; // even: a texel-size slip in the filters shows
    std::vector<uint8_t> texels((size_t) w * h * 4);
    // 37 is odd, so the 96 bytes of the texture are all different modulo 256: byte 0 is 11, byte 1
    // is 48, byte 7 wraps to 14.
    for (size_t i = 0; i < texels.size(); i++)
        texels[i] = (uint8_t) (i * 37 + 11);

    GLuint names[2] = {};
    // Index 0 is the rectangle texture and index 1 the 2-D one, in names, srcs and the outputs
    // below. Rectangle textures are addressed in texels rather than 0 to 1, so the library must
    // scale its coordinates differently for the two.
    const GLenum targets[2] = { GL_TEXTURE_RECTANGLE, GL_TEXTURE_2D };
    qv_tex srcs[2] = {};
    const GladGLContext &gl = fx->f();
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(gl_ctx_acquire(fx->c()));
        gl.GenTextures(1, &names[i]);
        gl.BindTexture(targets[i], names[i]);
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
        gl.TexImage2D(targets[i], 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      texels.data());
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
        gl.BindTexture(targets[i], 0);
        gl_ctx_release(fx->c());

        qv_opengl_wrap_params wp = {};
        wp.texture = names[i];
        wp.width = w;
        wp.height = h;
        wp.target = targets[i];
        wp.iformat = GL_RGBA8;
        srcs[i] = qv_opengl_wrap(fx->gpu, &wp);
        ASSERT_TRUE(srcs[i]) << fx->log.dump();
    }
    // The wrapper derives the sampler type from the target alone, and the rest of the test depends
    // on the two being different.
    EXPECT_EQ(srcs[0]->sampler_type, QV_SAMPLER_RECT);
    EXPECT_EQ(srcs[1]->sampler_type, QV_SAMPLER_NORMAL);

    // The same size as the sources, so each output texel falls on the centre of one source texel.
    raw_target t(*fx, w, h);
    qv_dispatch dp = qv_dispatch_create(fx->log.log, fx->gpu);
    const struct {
        const char *name;
        // A plain function pointer, which works for the lambdas below because they capture
        // nothing. They adapt samplers that take further arguments or do not report success.
        bool (*sample)(qv_shader, const qv_sample_src *);
        qv_tex_address_mode mode;
        bool exact; // reproduces the texels at 1:1
    } samplers[] = {
        { "direct", qv_shader_sample_direct, QV_TEX_ADDRESS_CLAMP, true },
        { "nearest", qv_shader_sample_nearest, QV_TEX_ADDRESS_CLAMP, true },
        { "direct, repeat", qv_shader_sample_direct, QV_TEX_ADDRESS_REPEAT, true },
        { "oversample", [](qv_shader sh, const qv_sample_src *s) {
              return qv_shader_sample_oversample(sh, s, 0.0f);
          }, QV_TEX_ADDRESS_CLAMP, true },
        { "bicubic", qv_shader_sample_bicubic, QV_TEX_ADDRESS_CLAMP, false },
        { "deband without iterations or grain", [](qv_shader sh, const qv_sample_src *s) {
              qv_deband_params dp = qv_deband_default_params;
              // With no iterations and no grain the filter has nothing to change, so the plain
              // sample should come through and the case can be exact.
              dp.iterations = 0;
              dp.grain = 0.0f;
              qv_shader_deband(sh, s, &dp);
              return true;
          }, QV_TEX_ADDRESS_CLAMP, true },
    };
    for (const auto &s : samplers) {
        SCOPED_TRACE(s.name);
        std::vector<uint8_t> out[2];
        for (int i = 0; i < 2; i++) {
            t.clear();
            // The same dispatch object serves all samplers and both textures, so the rectangle and
            // 2-D variants of a shader must not be mixed up in it.
            qv_shader sh = qv_dispatch_begin(dp);
            qv_sample_src ss = {};
            ss.tex = srcs[i];
            ss.address_mode = s.mode;
            ASSERT_TRUE(s.sample(sh, &ss)) << fx->log.dump();
            qv_dispatch_params dparams = {};
            dparams.shader = &sh;
            dparams.target = t.wrapped;
            ASSERT_TRUE(qv_dispatch_finish(dp, &dparams)) << fx->log.dump();
            out[i] = t.read();
        }
        // differ compares the two outputs, bad compares the rectangle output with the source, and
        // changed counts bytes where the 2-D output is not exactly the source. The first two allow
        // one step of rounding.
        int bad = 0, differ = 0, changed = 0;
        for (size_t i = 0; i < out[0].size(); i++) {
            differ += std::abs((int) out[0][i] - (int) out[1][i]) > 1;
            bad += std::abs((int) out[0][i] - (int) texels[i]) > 1;
            changed += out[1][i] != texels[i];
        }
        EXPECT_EQ(differ, 0) << "rectangle and 2-D results differ";
        // For a sampler that filters, agreement between the textures would say little if both
        // merely copied the texels, so at least one byte must have changed.
        if (s.exact)
            EXPECT_EQ(bad, 0);
        else
            EXPECT_GT(changed, 0) << "the sampler should filter";
    }
    qv_dispatch_destroy(&dp);
    // The wrappers go before the GL textures, which belong to the test and are deleted with raw GL
    // below.
    for (int i = 0; i < 2; i++)
        qv_tex_destroy(fx->gpu, &srcs[i]);
    gl_ctx_acquire(fx->c());
    gl.DeleteTextures(2, names);
    gl_ctx_release(fx->c());
}

// An external texture takes no wrap modes: a pass sampling it with every
// address mode runs without a GL error and the GPU stays usable.
TEST_P(GlPass, ExternalTextureTakesNoWrapModes)
{
    if (!gl_ctx_has_extension(fx->c(), "GL_OES_EGL_image_external"))
        GTEST_SKIP() << "no external textures";
    if (api() != gl_api::gles32)
        GTEST_SKIP() << "external samplers in GLSL ES";
    GLuint ext = 0;
    const GladGLContext &gl = fx->f();
    ASSERT_TRUE(gl_ctx_acquire(fx->c()));
    gl.GenTextures(1, &ext);
    // The first bind to this target is what makes the new name an external texture. No image is
    // attached to it, so the test looks at errors and not at the texels drawn.
    gl.BindTexture(GL_TEXTURE_EXTERNAL_OES, ext);
    gl.BindTexture(GL_TEXTURE_EXTERNAL_OES, 0);
    gl_ctx_release(fx->c());

    qv_opengl_wrap_params wp = {};
    wp.texture = ext;
    wp.width = 4;
    wp.height = 4;
    wp.target = GL_TEXTURE_EXTERNAL_OES;
    wp.iformat = GL_RGBA8;
    qv_tex src = qv_opengl_wrap(fx->gpu, &wp);
    ASSERT_TRUE(src) << fx->log.dump();
    ASSERT_EQ(src->sampler_type, QV_SAMPLER_EXTERNAL);

    raw_target t(*fx, 4, 4);
    const std::string frag_body =
        "\nuniform samplerExternalOES tex;\nin vec2 v_coord;\nout vec4 out_color;\n"
        "void main() { out_color = texture(tex, v_coord) + vec4(0.0, 0.0, 0.0, 1.0); }\n";
    // The fragment source is left empty and replaced below, because #extension has to stand after
    // #version but before the precision lines, and glsl_header() already joins those two.
    raster_pass rp(*fx, t.wrapped, api(), "");
    rp.frag = "#version 320 es\n#extension GL_OES_EGL_image_external_essl3 : require\n"
              "precision highp float;\n" +
              frag_body;
    // Assigning to the string may have moved its buffer, so the pointer stored by the constructor
    // has to be set again.
    rp.params.glsl_shader = rp.frag.c_str();
    qv_desc desc = { "tex", QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READWRITE };
    rp.params.descriptors = &desc;
    rp.params.num_descriptors = 1;
    qv_pass pass = qv_pass_create(fx->gpu, &rp.params);
    ASSERT_TRUE(pass) << fx->log.dump();

    // GL accepts only clamping to the edge on an external texture and raises an error for the
    // other wrap modes. Such an error would also show up in the checks of TearDown(), which cover
    // the whole test.
    for (qv_tex_address_mode mode :
         { QV_TEX_ADDRESS_CLAMP, QV_TEX_ADDRESS_REPEAT, QV_TEX_ADDRESS_MIRROR }) {
        qv_desc_binding db = {};
        db.object = src;
        db.address_mode = mode;
        db.sample_mode = QV_TEX_SAMPLE_LINEAR;
        qv_pass_run_params run = {};
        run.pass = pass;
        run.desc_bindings = &db;
        run.target = t.wrapped;
        run.vertex_count = 4;
        run.vertex_data = quad;
        qv_pass_run(fx->gpu, &run);
        EXPECT_FALSE(qv_gpu_is_failed(fx->gpu)) << "mode " << (int) mode << fx->log.dump();
    }
    qv_pass_destroy(fx->gpu, &pass);
    qv_tex_destroy(fx->gpu, &src);
    gl_ctx_acquire(fx->c());
    gl.DeleteTextures(1, &ext);
    gl_ctx_release(fx->c());
}

// Runs every test above once per entry of apis, under names such as Apis/GlPass.IndexFormats/gl45.
INSTANTIATE_TEST_SUITE_P(Apis, GlPass, ::testing::ValuesIn(apis), api_name);

} // namespace
