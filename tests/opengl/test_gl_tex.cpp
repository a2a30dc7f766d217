// OpenGL textures on llvmpipe (GL 4.5 core and GLES 3.2): byte-exact round
// trips with odd pitches, buffers and staged callbacks, 3-D uploads checked
// slice by slice through the test's own framebuffers, clears, blits with
// reversed corners, host read-back as the driver allows it (float formats on
// GLES), and wrapping host textures and framebuffers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opengl/common.h"
#include "opengl/gl_fixture.h"

namespace {

// A context with its GPU; the test is skipped when no context can be made.
struct gl_env {
    // Members are destroyed in reverse order, after the destructor body. The GPU is therefore gone
    // before the logger it writes to, and the context it runs on goes last.
    gl_test_context ctx;
    gl_test_log log;
    qv_opengl gl = nullptr;
    qv_gpu gpu = nullptr;

    // Leaves gl and gpu null when no context could be made or when creation fails. SetUp tells the
    // two apart: a missing context skips the test, a missing GPU fails it.
    explicit gl_env(gl_api api) : ctx(api)
    {
        if (!ctx.ok)
            return;
        qv_opengl_params params = gl_test_params(ctx);
        gl = qv_opengl_create(log.log, &params);
        if (gl)
            gpu = gl->gpu;
    }
    // Also runs with a null gl: after a skipped SetUp, and after TearDown has destroyed the GPU
    // and checked that its handle was nulled.
    ~gl_env() { qv_opengl_destroy(&gl); }
};

// The GPU's own context, made current for raw GL calls of the test.
struct gl_scope {
    qv_gpu gpu;
    // The context stays acquired for the lifetime of the object. The tests put their raw GL set-up
    // in an inner block, so that the scope has ended before the next library call.
    explicit gl_scope(qv_gpu g) : gpu(g) { EXPECT_TRUE(gl_gpu_acquire(g)); }
    ~gl_scope() { gl_gpu_release(gpu); }
    const GladGLContext &operator*() const { return gl_funcs(gpu); }
    // Gives access to the loaded function table, so that gl->GenTextures(...) calls the driver's
    // entry point for this GPU's context.
    const GladGLContext *operator->() const { return &gl_funcs(gpu); }
};

// Each test gets a new context, GPU and log for each API, so message counts start at zero.
// Assertions such as count(...) == 1 depend on this, and cases within one test add to the same
// counts.
class GlTex : public ::testing::TestWithParam<gl_api> {
protected:
    // Held by pointer because the API is known only through GetParam() in SetUp, and because
    // TearDown has to choose the moment of destruction.
    std::unique_ptr<gl_env> env;
    // Stays null until SetUp has succeeded; TearDown takes a null here as nothing to check.
    qv_gpu gpu = nullptr;
    bool gles = false;

    void SetUp() override
    {
        env = std::make_unique<gl_env>(GetParam());
        if (!env->ctx.ok)
            GTEST_SKIP() << env->ctx.error;
        // A context without a GPU is a failure and no skip: the driver is there, so creation has
        // to work.
        ASSERT_NE(env->gpu, nullptr) << env->log.dump();
        gpu = env->gpu;
        gles = GetParam() == gl_api::gles32;
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even after SetUp has skipped or failed fatally, so this point
        // is reached without a GPU.
        if (!gpu)
            return;
        // These two checks come before the destruction: the first needs the live GPU.
        EXPECT_FALSE(qv_gpu_is_failed(gpu)) << env->log.dump();
        EXPECT_EQ(env->log.count("OpenGL error"), 0) << env->log.dump();
        // Destroyed by hand, before env goes, so that driver messages raised during destruction
        // are still counted by the check below. The log lives in env and must outlast that check.
        qv_opengl_destroy(&env->gl);
        EXPECT_EQ(env->gl, nullptr);
        EXPECT_EQ(env->log.driver_messages, 0) << env->log.dump();
        env.reset();
    }

    int count(const std::string &text) const { return env->log.count(text); }

    // GLES reads back only in the driver's read format: a host-readable
    // texture of another format is refused, with this message, once more.
    bool read_format_refused(qv_tex tex, int before) const
    {
        // The caller must take the count before it creates the texture, since earlier cases may
        // have logged the same text. On desktop GL this is false, so a null texture there runs
        // into the caller's assertion.
        return gles && !tex && count(read_format_msg) == before + 1;
    }
    static constexpr const char *read_format_msg =
        "Trying to create host_readable texture whose implementation-defined pixel read "
        "format";
};

// Becomes the last part of the test's name, as in Apis/GlTex.Clears/gles32. GoogleTest accepts
// only letters, digits and underscores here.
std::string api_name(const ::testing::TestParamInfo<gl_api> &info)
{
    return info.param == gl_api::gl45 ? "gl45" : "gles32";
}

// Deterministic texel bytes; float formats get exactly representable floats.
std::vector<uint8_t> pattern(qv_fmt fmt, size_t texels, int seed)
{
    // The same format, count and seed give the same bytes on each call. The tests use different
    // seeds for the base contents and for what is written over them, so that old and new texels
    // can be told apart.
    std::vector<uint8_t> out(texels * fmt->texel_size);
    // Goes by the size in host memory and not in the texture: rgba16f is exchanged as 32-bit
    // floats and takes this branch too.
    if (fmt->type == QV_FMT_FLOAT && fmt->host_bits[0] == 32) {
        for (size_t i = 0; i < out.size() / 4; i++) {
            // Gives multiples of 1/8 from -3 to 22, which half floats also hold exactly, so a trip
            // through a 16-bit texture changes nothing. With seed 1 the first values are 13 / 8 -
            // 3 = -1.375 and 20 / 8 - 3 = -0.5.
            const float v = (float) ((i * 7 + (size_t) seed * 13) % 201) / 8.0f - 3.0f;
            memcpy(&out[i * 4], &v, 4);
        }
    } else {
        // The first term repeats every 256 bytes. Without i >> 7, the 512-byte rows of a 128 texel
        // wide rgba8 texture would all be equal and a swapped row would go unnoticed; with it,
        // each row differs from the one before by 4 per byte, modulo 256.
        for (size_t i = 0; i < out.size(); i++)
            out[i] = (uint8_t) (i * 37 + (size_t) seed * 101 + (i >> 7));
    }
    return out;
}

// A box of tight texels laid out with the given pitches; padding is `fill`.
std::vector<uint8_t> with_pitches(const std::vector<uint8_t> &tight, size_t texel, int w, int h,
                                  int d, size_t row_pitch, size_t depth_pitch, uint8_t fill)
{
    // The last row ends with its last texel and has no padding after it. For a 5x4x3 rgba8 box
    // with pitches 24 and 96 this is 2 * 96 + 3 * 24 + 20 = 284 bytes, not 288. All three sizes
    // must be at least 1.
    std::vector<uint8_t> out((size_t) (d - 1) * depth_pitch + (size_t) (h - 1) * row_pitch +
                                 (size_t) w * texel,
                             fill);
    const size_t row = (size_t) w * texel;
    // The source has no gaps, so row y of slice z is simply row z * h + y there; the destination
    // steps by the pitches.
    for (int z = 0; z < d; z++)
        for (int y = 0; y < h; y++)
            memcpy(&out[z * depth_pitch + y * row_pitch], &tight[((size_t) z * h + y) * row], row);
    return out;
}

// The texture's contents as the host model keeps them, tight texels.
struct model {
    // Sizes as stored, with 1 for a missing dimension. A height of 0 would put the rows of all
    // slices on top of each other in write().
    int w, h, d;
    size_t texel;
    std::vector<uint8_t> data;

    // Copies the box row by row, with the offset counted in texels of the whole texture. For a
    // 5x4x3 rgba8 texture and the box 1,1,1-4,3,3 the first row lands at ((1 * 4 + 1) * 5 + 1) * 4
    // = 104 and is 12 bytes long. The corners must be in ascending order.
    void write(const qv_rect3d &rc, const std::vector<uint8_t> &tight)
    {
        const size_t bw = (size_t) (rc.x1 - rc.x0) * texel;
        size_t i = 0;
        for (int z = rc.z0; z < rc.z1; z++)
            for (int y = rc.y0; y < rc.y1; y++, i += bw)
                memcpy(&data[(((size_t) z * h + y) * w + rc.x0) * texel], &tight[i], bw);
    }
};

// Reads every slice of a texture through a framebuffer of the test's own, as
// RGBA bytes (always readable), and returns the texel bytes of its format.
std::vector<uint8_t> read_slices(qv_gpu gpu, qv_tex tex)
{
    unsigned target = 0;
    const unsigned name = qv_opengl_unwrap(gpu, tex, &target, nullptr, nullptr);
    const qv_tex_params &p = tex->params;
    // A dimension of 0 in the parameters means that it is missing; it counts as one row or one
    // slice.
    const int h = p.h ? p.h : 1, d = p.d ? p.d : 1;
    const int comps = p.format->num_components;
    // One RGBA texel is 4 bytes here, whatever the texture's format. The result equals the texel
    // bytes for formats with one byte per component, which are the ones the callers pass.
    std::vector<uint8_t> rgba((size_t) p.w * h * 4), out;
    gl_scope gl(gpu);
    GLuint fbo = 0;
    gl->GenFramebuffers(1, &fbo);
    gl->BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl->PixelStorei(GL_PACK_ALIGNMENT, 1);
    for (int z = 0; z < d; z++) {
        // A framebuffer attachment is two-dimensional, so a 3-D texture is attached one slice at a
        // time. Other targets are attached whole, and the loop then runs once.
        if (target == GL_TEXTURE_3D)
            gl->FramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, name, 0, z);
        else
            gl->FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, name, 0);
        EXPECT_EQ(gl->CheckFramebufferStatus(GL_READ_FRAMEBUFFER),
                  (GLenum) GL_FRAMEBUFFER_COMPLETE);
        gl->ReadPixels(0, 0, p.w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        // Drops the components that the format lacks and that GL fills in: an rgb8 texel keeps
        // three of its four bytes, an r8 texel one.
        for (size_t i = 0; i < (size_t) p.w * h; i++)
            for (int c = 0; c < comps; c++)
                out.push_back(rgba[i * 4 + c]);
    }
    // Back to GL's initial value, because the library goes on to use the same context.
    gl->PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl->BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl->DeleteFramebuffers(1, &fbo);
    // GL keeps an error until it is fetched. Taken here, an error of these raw calls is reported
    // where it arose and does not show up in a later library call.
    EXPECT_EQ(gl->GetError(), (GLenum) GL_NO_ERROR);
    return out;
}

// ---------------------------------------------------------------------------
// Round trips

enum class via { host, buffer, callback };

// One transfer of a box. Only the box goes the way given by `how`; the transfers of the whole
// texture around it are tight and use a host pointer.
struct xfer_case {
    const char *fmt;
    // A height of 0 makes the texture 1-D, and a depth of 0 makes it 1-D or 2-D.
    int w, h, d;
    qv_rect3d rc;        // all zero: the whole texture
    size_t row_pitch;    // 0: tight
    size_t depth_pitch;  // 0: tight
    via how;
};

// Names the case in failure output. The way is printed as its number: 0 for host, 1 for buffer, 2
// for callback.
std::string describe(const xfer_case &c)
{
    return std::string(c.fmt) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) + "x" +
           std::to_string(c.d) + " box " + std::to_string(c.rc.x0) + "," +
           std::to_string(c.rc.y0) + "," + std::to_string(c.rc.z0) + "-" +
           std::to_string(c.rc.x1) + "," + std::to_string(c.rc.y1) + "," +
           std::to_string(c.rc.z1) + " pitch " + std::to_string(c.row_pitch) + "/" +
           std::to_string(c.depth_pitch) + " via " + std::to_string((int) c.how);
}

qv_rect3d whole_box(const xfer_case &c)
{
    return { 0, 0, 0, c.w, c.h ? c.h : 1, c.d ? c.d : 1 };
}

// The case's box as the front end completes it: missing dimensions span 0..1.
qv_rect3d case_box(const xfer_case &c)
{
    // x1 == 0 marks a box that was left out. The 1-D case gives 3,0,0-29,0,0, which the two steps
    // below turn into 3,0,0-29,1,1, so that products of its sizes are not zero.
    qv_rect3d rc = c.rc.x1 ? c.rc : whole_box(c);
    if (!c.h) {
        rc.y0 = 0;
        rc.y1 = 1;
    }
    if (!c.d) {
        rc.z0 = 0;
        rc.z1 = 1;
    }
    return rc;
}

// priv must point to a bool that is still alive when the transfer completes, which may be after
// the call that started it. The tests pass local variables and finish the GPU before these go out
// of scope.
void set_flag(void *priv)
{
    *static_cast<bool *>(priv) = true;
}

// Uploads `host` (laid out with the case's pitches) into `tex` the case's way.
bool upload(qv_gpu gpu, qv_tex tex, const xfer_case &c, const qv_rect3d &rc,
            const std::vector<uint8_t> &host, bool *called)
{
    // `called` is used for via::callback only; the other ways leave it untouched and may pass
    // null. An all-zero rc stands for the whole texture, and a pitch of 0 for tight data.
    qv_tex_transfer_params tp = {};
    tp.tex = tex;
    tp.rc = rc;
    tp.row_pitch = c.row_pitch;
    tp.depth_pitch = c.depth_pitch;
    if (c.how == via::buffer) {
        qv_buf_params bp = {};
        // The data starts 64 bytes into the buffer, so that an ignored buf_offset would upload the
        // wrong bytes.
        bp.size = host.size() + 64;
        bp.host_writable = true;
        qv_buf buf = qv_buf_create(gpu, &bp);
        if (!buf)
            return false;
        qv_buf_write(gpu, buf, 64, host.data(), host.size());
        tp.buf = buf;
        tp.buf_offset = 64;
        const bool ok = qv_tex_upload(gpu, &tp);
        // The buffer is destroyed right after the upload call, without waiting for the GPU.
        qv_buf_destroy(gpu, &buf);
        return ok;
    }
    // The transfer struct serves uploads and downloads alike, so its pointer is not const; the
    // cast only makes the types fit.
    tp.ptr = const_cast<uint8_t *>(host.data());
    if (c.how == via::callback) {
        tp.callback = set_flag;
        tp.priv = called;
    }
    return qv_tex_upload(gpu, &tp);
}

bool download(qv_gpu gpu, qv_tex tex, const xfer_case &c, const qv_rect3d &rc,
              std::vector<uint8_t> &host, bool *called)
{
    // Fills `host`, which the caller has sized for the box and its pitches. For via::buffer both
    // pitches must be given in full: the copy at the end computes offsets from them, and with 0
    // each row would land at the start.
    qv_tex_transfer_params tp = {};
    tp.tex = tex;
    tp.rc = rc;
    tp.row_pitch = c.row_pitch;
    tp.depth_pitch = c.depth_pitch;
    if (c.how == via::buffer) {
        qv_buf_params bp = {};
        // As in upload, the data does not start at 0; another offset, 96, is used here.
        bp.size = host.size() + 96;
        bp.host_readable = true;
        qv_buf buf = qv_buf_create(gpu, &bp);
        if (!buf)
            return false;
        std::vector<uint8_t> whole(bp.size);
        bool ok = qv_buf_read(gpu, buf, 0, whole.data(), whole.size());
        tp.buf = buf;
        tp.buf_offset = 96;
        ok = ok && qv_tex_download(gpu, &tp);
        // Keep the padding: the pre-read holds what the buffer had there.
        std::vector<uint8_t> after(bp.size);
        // Reads the complete buffer, including the 96 bytes in front, so the texels are found at
        // 96 plus their offset in the host layout.
        ok = ok && qv_buf_read(gpu, buf, 0, after.data(), after.size());
        qv_buf_destroy(gpu, &buf);
        const size_t texel = tex->params.format->texel_size;
        const int w = rc.x1 - rc.x0, h = rc.y1 - rc.y0, d = rc.z1 - rc.z0;
        // Copies the texels of each row and nothing between them, so the padding in `host` keeps
        // the caller's fill.
        for (int z = 0; z < d; z++)
            for (int y = 0; y < h; y++)
                memcpy(&host[z * c.depth_pitch + y * c.row_pitch],
                       &after[96 + z * c.depth_pitch + y * c.row_pitch], (size_t) w * texel);
        return ok;
    }
    tp.ptr = host.data();
    // With a callback the data may arrive after this function has returned. The caller must keep
    // `host` alive and unread until the GPU has finished.
    if (c.how == via::callback) {
        tp.callback = set_flag;
        tp.priv = called;
    }
    return qv_tex_download(gpu, &tp);
}

// Tight texels of a box out of host data with the case's pitches.
std::vector<uint8_t> tighten(const std::vector<uint8_t> &host, size_t texel, const qv_rect3d &rc,
                             size_t row_pitch, size_t depth_pitch)
{
    // The reverse of with_pitches. Only the extents of rc count, because host data begins with the
    // first texel of the box and not with that of the texture.
    std::vector<uint8_t> out;
    const size_t bw = (size_t) (rc.x1 - rc.x0) * texel;
    for (int z = 0; z < rc.z1 - rc.z0; z++)
        for (int y = 0; y < rc.y1 - rc.y0; y++) {
            const uint8_t *row = &host[z * depth_pitch + y * row_pitch];
            out.insert(out.end(), row, row + bw);
        }
    return out;
}

const xfer_case xfer_cases[] = {
    // Tight, and row pitches that are whole texels (row length, alignment 8).
    { "rgba8", 37, 11, 0, {}, 0, 0, via::host },
    { "rgba8", 100, 6, 0, {}, 512, 0, via::buffer },
    { "r8", 5, 9, 0, {}, 7, 0, via::host },
    // Row pitches that are no whole number of texels: one row per call.
    { "rgba8", 13, 7, 0, {}, 54, 0, via::host },
    { "rgba8", 13, 7, 0, { 2, 1, 0, 11, 6, 1 }, 39, 0, via::buffer },
    { "rgb8", 7, 5, 0, {}, 25, 0, via::host },
    { "rgb8", 7, 5, 0, { 1, 2, 0, 6, 5, 1 }, 16, 0, via::buffer },
    { "rg16", 9, 4, 0, {}, 39, 0, via::host },
    { "rgba32f", 6, 5, 0, { 1, 1, 0, 5, 4, 1 }, 70, 0, via::host },
    // Large host transfers with a callback go through staging buffers.
    { "rgba8", 128, 80, 0, {}, 602, 0, via::callback },
    { "rgba8", 128, 80, 0, {}, 0, 0, via::callback },
    // 1-D (desktop only).
    { "rgba8", 40, 0, 0, { 3, 0, 0, 29, 0, 0 }, 0, 0, via::host },
};

TEST_P(GlTex, RoundTrips)
{
    for (const xfer_case &c : xfer_cases) {
        SCOPED_TRACE(describe(c));
        qv_fmt fmt = qv_find_named_fmt(gpu, c.fmt);
        // Leaves out what the context cannot do: formats that are missing or not host-readable,
        // 1-D textures on GLES, and buffer transfers where the GPU offers no buffers.
        if (!fmt || !(fmt->caps & QV_FMT_CAP_HOST_READABLE) || (!c.h && gles) ||
            (c.how == via::buffer && !gpu->limits.max_buf_size))
            continue;
        qv_tex_params params = {};
        params.w = c.w;
        params.h = c.h;
        params.d = c.d;
        params.format = fmt;
        params.host_writable = params.host_readable = true;
        // Taken before the texture is created, so that a refusal of this case is not confused with
        // one that an earlier case logged.
        const int refusals = count(read_format_msg);
        qv_tex tex = qv_tex_create(gpu, &params);
        if (read_format_refused(tex, refusals))
            continue;
        ASSERT_NE(tex, nullptr) << env->log.dump();

        const qv_rect3d all = whole_box(c);
        const size_t texel = fmt->texel_size;
        // The whole texture starts with seed 1 and the box is written with seed 2, so a write
        // outside the box or a missing one inside it changes the comparison with the model.
        model m = { c.w, all.y1, all.z1, texel, pattern(fmt, (size_t) c.w * all.y1 * all.z1, 1) };
        // The same texture size, but with the plainest way of transfer. Setting up and checking
        // the whole texture then does not depend on the pitches or the way under test.
        xfer_case tight = c;
        tight.row_pitch = tight.depth_pitch = 0;
        tight.how = via::host;
        ASSERT_TRUE(upload(gpu, tex, tight, {}, m.data, nullptr));

        const qv_rect3d rc = case_box(c);
        const int bw = rc.x1 - rc.x0, bh = rc.y1 - rc.y0, bd = rc.z1 - rc.z0;
        xfer_case pc = c;
        // The pitches must be real numbers before the host layout is built. The row pitch comes
        // first, since the depth pitch is derived from it: the 128x80 callback case with pitch 602
        // gets 602 * 80 = 48160.
        if (!pc.row_pitch)
            pc.row_pitch = (size_t) bw * texel;
        if (!pc.depth_pitch)
            pc.depth_pitch = (size_t) bh * pc.row_pitch;
        const std::vector<uint8_t> box = pattern(fmt, (size_t) bw * bh * bd, 2);
        // The padding is 0xEE, so that a transfer with the wrong pitch would carry padding into
        // the texture and fail the comparison.
        const std::vector<uint8_t> host =
            with_pitches(box, texel, bw, bh, bd, pc.row_pitch, pc.depth_pitch, 0xEE);
        bool up_called = false, down_called = false;
        ASSERT_TRUE(upload(gpu, tex, pc, rc, host, &up_called)) << env->log.dump();
        // The model follows the texture: after each upload it gets the same box, so that it holds
        // what the texture should.
        m.write(rc, box);

        // The same box back with the same pitches; padding stays untouched.
        std::vector<uint8_t> back(host.size(), 0xCD);
        ASSERT_TRUE(download(gpu, tex, pc, rc, back, &down_called)) << env->log.dump();
        // A callback transfer may still be running. This waits for it, so that `back` is complete
        // and no transfer is left that points to the locals of this round.
        qv_gpu_finish(gpu);
        std::vector<uint8_t> whole(m.data.size());
        ASSERT_TRUE(download(gpu, tex, tight, {}, whole, nullptr));
        // Compares the complete texture, so it covers both the texels in the box and those around
        // it, which must still hold the first pattern.
        EXPECT_EQ(whole, m.data);
        // `back` starts at the box's first texel, so the box is passed moved to the origin.
        EXPECT_EQ(tighten(back, texel, { 0, 0, 0, bw, bh, bd }, pc.row_pitch, pc.depth_pitch), box);
        if (c.how == via::host) {
            const std::vector<uint8_t> pad = with_pitches(
                std::vector<uint8_t>(box.size(), 0xCD), texel, bw, bh, bd, pc.row_pitch,
                pc.depth_pitch, 0xCD);
            EXPECT_EQ(back.size(), pad.size());
            for (size_t i = 0; i < back.size(); i++) {
                // Splits the byte index into slice, row and byte within the row. For 13x7 rgba8
                // with pitch 54, byte 106 is byte 52 of row 1, the first one after the 52 bytes of
                // texels.
                const size_t z = i / pc.depth_pitch, y = (i % pc.depth_pitch) / pc.row_pitch;
                const size_t x = i % pc.depth_pitch % pc.row_pitch;
                // Covers the tail of each row. Rows between the end of one slice and the start of
                // the next would have y >= bh and are left out.
                if (z < (size_t) bd && y < (size_t) bh && x >= (size_t) bw * texel) {
                    ASSERT_EQ(back[i], 0xCD) << "padding written at byte " << i;
                }
            }
        }
        if (c.how == via::callback) {
            EXPECT_TRUE(up_called);
            EXPECT_TRUE(down_called);
        }
        qv_tex_destroy(gpu, &tex);
    }
}

// 3-D uploads: tight, with row lengths and image heights, and with row
// pitches that are no whole number of texels, so that a slice is no whole
// number of GL rows and the upload must go slice by slice and row by row.
const xfer_case xfer_3d_cases[] = {
    { "rgba8", 5, 4, 3, {}, 0, 0, via::host },
    { "rgba8", 5, 4, 3, {}, 24, 96, via::host },
    { "rgba8", 5, 4, 3, {}, 24, 144, via::buffer },
    { "rgba8", 5, 4, 3, {}, 22, 88, via::host },
    { "rgba8", 5, 4, 3, {}, 22, 110, via::buffer },
    { "rgba8", 5, 4, 3, { 1, 1, 1, 4, 3, 3 }, 14, 42, via::host },
    { "rgb8", 5, 4, 3, {}, 17, 68, via::host },
    { "rgb8", 5, 4, 3, { 0, 1, 0, 5, 4, 2 }, 17, 119, via::buffer },
    { "r8", 7, 5, 4, {}, 7, 49, via::host },
    { "r8", 7, 5, 4, { 2, 0, 1, 7, 5, 3 }, 9, 63, via::host },
    { "rgba8", 64, 16, 9, {}, 258, 258 * 17, via::callback },
};

TEST_P(GlTex, Uploads3D)
{
    // The depth pitch may hold more rows than the box: 144 / 24 is six rows for four used, 110 /
    // 22 is five, and 119 / 17 is seven for a box of three. An upload that took the box height for
    // the image height would read later slices from the wrong place.
    for (const xfer_case &c : xfer_3d_cases) {
        SCOPED_TRACE(describe(c));
        qv_fmt fmt = qv_find_named_fmt(gpu, c.fmt);
        ASSERT_NE(fmt, nullptr);
        if (c.how == via::buffer && !gpu->limits.max_buf_size)
            continue;
        qv_tex_params params = {};
        params.w = c.w;
        params.h = c.h;
        params.d = c.d;
        params.format = fmt;
        params.host_writable = true;
        params.host_readable = !gles; // GLES reads back through framebuffers only
        qv_tex tex = qv_tex_create(gpu, &params);
        ASSERT_NE(tex, nullptr) << env->log.dump();

        const size_t texel = fmt->texel_size;
        model m = { c.w, c.h, c.d, texel, pattern(fmt, (size_t) c.w * c.h * c.d, 3) };
        xfer_case tight = c;
        tight.row_pitch = tight.depth_pitch = 0;
        tight.how = via::host;
        // Fills all slices first, so that texels outside the box have known values when the slices
        // are compared.
        ASSERT_TRUE(upload(gpu, tex, tight, {}, m.data, nullptr));

        const qv_rect3d rc = case_box(c);
        const int bw = rc.x1 - rc.x0, bh = rc.y1 - rc.y0, bd = rc.z1 - rc.z0;
        xfer_case pc = c;
        if (!pc.row_pitch)
            pc.row_pitch = (size_t) bw * texel;
        if (!pc.depth_pitch)
            pc.depth_pitch = (size_t) bh * pc.row_pitch;
        const std::vector<uint8_t> box = pattern(fmt, (size_t) bw * bh * bd, 4);
        const std::vector<uint8_t> host =
            with_pitches(box, texel, bw, bh, bd, pc.row_pitch, pc.depth_pitch, 0xEE);
        bool called = false;
        ASSERT_TRUE(upload(gpu, tex, pc, rc, host, &called)) << env->log.dump();
        m.write(rc, box);

        // Reads through the test's own framebuffer and not through the library's download, so an
        // error that upload and download share cannot cancel itself out.
        EXPECT_EQ(read_slices(gpu, tex), m.data);
        // On desktop GL the library's own download of the whole 3-D texture has to agree as well.
        if (!gles) {
            std::vector<uint8_t> whole(m.data.size());
            ASSERT_TRUE(download(gpu, tex, tight, {}, whole, nullptr));
            EXPECT_EQ(whole, m.data);
        }
        if (c.how == via::callback) {
            qv_gpu_finish(gpu);
            qv_tex_invalidate(gpu, tex); // any operation runs the finished callbacks
            EXPECT_TRUE(called);
        }
        qv_tex_destroy(gpu, &tex);
    }
}

TEST_P(GlTex, Partial3DDownloadFails)
{
    if (gles)
        GTEST_SKIP() << "3-D textures are not host-readable on GLES";
    qv_tex_params params = {};
    params.w = 4;
    params.h = 4;
    params.d = 4;
    params.format = qv_find_named_fmt(gpu, "rgba8");
    params.host_readable = true;
    qv_tex tex = qv_tex_create(gpu, &params);
    ASSERT_NE(tex, nullptr);
    // Too few slices, too narrow a box, and a complete box whose row pitch is 20 bytes instead of
    // the tight 16. The last one shows that loose pitches count as partial too.
    struct {
        qv_rect3d rc;
        size_t row_pitch;
    } cases[] = {
        { { 0, 0, 0, 4, 4, 2 }, 0 },
        { { 0, 0, 0, 2, 4, 4 }, 0 },
        { { 0, 0, 0, 4, 4, 4 }, 20 },
    };
    // Large enough for the loosest case, 16 rows of 20 bytes, even though no download is expected
    // to write to it.
    std::vector<uint8_t> out(20 * 16);
    int expected = 0;
    for (const auto &c : cases) {
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.rc = c.rc;
        tp.row_pitch = c.row_pitch;
        tp.ptr = out.data();
        EXPECT_FALSE(qv_tex_download(gpu, &tp));
        // The log keeps the messages of earlier rounds, so the expected count rises by one for
        // each refusal. This also catches a message that is logged twice.
        EXPECT_EQ(count("Partial downloads of 3D textures not implemented!"), ++expected);
    }
    qv_tex_destroy(gpu, &tex);
}

// ---------------------------------------------------------------------------
// Clears and blits

std::vector<uint8_t> download_all(qv_gpu gpu, qv_tex tex)
{
    // For 1-D and 2-D textures: the size leaves out the depth. The zero box and pitches ask for
    // the whole texture, tightly packed.
    const qv_tex_params &p = tex->params;
    std::vector<uint8_t> out((size_t) p.w * (p.h ? p.h : 1) * p.format->texel_size);
    qv_tex_transfer_params tp = {};
    tp.tex = tex;
    tp.ptr = out.data();
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(qv_tex_download(gpu, &tp));
    return out;
}

template <typename T>
std::vector<uint8_t> repeat(const std::vector<T> &texel, size_t count)
{
    // Writes the components in the machine's byte order, as they lie in host memory. The tests
    // name T explicitly when they pass a braced list, since it cannot be deduced from one.
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; i++)
        for (T v : texel) {
            uint8_t b[sizeof(T)];
            memcpy(b, &v, sizeof(T));
            out.insert(out.end(), b, b + sizeof(T));
        }
    return out;
}

TEST_P(GlTex, Clears)
{
    struct clear_case {
        const char *fmt;
        qv_clear_color color;
        std::vector<uint8_t> texel;
    };
    qv_clear_color f1 = {}, f2 = {}, u1 = {}, u2 = {}, f3 = {}, f4 = {};
    const float v1[4] = { 0.2f, 0.6f, 1.0f, 0.0f }, v2[4] = { 0.4f, 0, 0, 0 };
    // 1e6 is above the largest half float, 65504, so this colour is used for rgba32f only and v4
    // serves rgba16f.
    const float v3[4] = { 0.125f, -2.0f, 3.5f, 1e6f };
    const float v4[4] = { 0.5f, -1.25f, 3.0f, 1024.0f }; // exact in half floats
    memcpy(f1.f, v1, sizeof(v1));
    memcpy(f2.f, v2, sizeof(v2));
    memcpy(f3.f, v3, sizeof(v3));
    memcpy(f4.f, v4, sizeof(v4));
    const uint32_t w1[4] = { 7, 200, 65, 3 }, w2[4] = { 1000, 65535, 0, 42 };
    memcpy(u1.u, w1, sizeof(w1));
    memcpy(u2.u, w2, sizeof(w2));
    // The expected bytes are the colour scaled to the format: 0.2 * 255 = 51 and 0.6 * 255 = 153
    // for rgba8, 0.2 * 65535 = 13107 for rg16. Integer formats take the values as they are.
    // Formats with fewer components use the first ones and ignore the rest.
    const clear_case cases[] = {
        { "rgba8", f1, { 51, 153, 255, 0 } },
        { "r8", f2, { 102 } },
        { "rg16", f1, repeat<uint16_t>({ 13107, 39321 }, 1) },
        { "rgba8u", u1, { 7, 200, 65, 3 } },
        { "rgba16u", u2, repeat<uint16_t>({ 1000, 65535, 0, 42 }, 1) },
        { "rgba32f", f3, repeat<float>({ 0.125f, -2.0f, 3.5f, 1e6f }, 1) },
        { "rgba16f", f4, repeat<float>({ 0.5f, -1.25f, 3.0f, 1024.0f }, 1) },
    };
    int tested = 0;
    for (const clear_case &c : cases) {
        SCOPED_TRACE(c.fmt);
        qv_fmt fmt = qv_find_named_fmt(gpu, c.fmt);
        if (!fmt || !(fmt->caps & QV_FMT_CAP_BLITTABLE) || !(fmt->caps & QV_FMT_CAP_HOST_READABLE))
            continue;
        qv_tex_params params = {};
        params.w = 9;
        params.h = 5;
        params.format = fmt;
        params.blit_dst = params.renderable = true;
        params.host_readable = params.host_writable = true;
        const int refusals = count(read_format_msg);
        qv_tex tex = qv_tex_create(gpu, &params);
        if (read_format_refused(tex, refusals))
            continue;
        ASSERT_NE(tex, nullptr) << env->log.dump();
        // Something else first, so that the clear has to replace it.
        const std::vector<uint8_t> junk = pattern(fmt, 45, 9);
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.ptr = const_cast<uint8_t *>(junk.data());
        ASSERT_TRUE(qv_tex_upload(gpu, &tp));
        // Invalidating gives up the old contents, so the clear has to define each texel by itself.
        qv_tex_invalidate(gpu, tex);
        qv_tex_clear_ex(gpu, tex, c.color);
        EXPECT_EQ(download_all(gpu, tex), repeat<uint8_t>(c.texel, 45));
        qv_tex_destroy(gpu, &tex);
        tested++;
    }
    // Formats may be skipped one by one. Without this lower bound the test would also pass if none
    // had been cleared.
    EXPECT_GE(tested, 2);
}

// The texel GL's nearest blit takes for destination texel `px` (its centre
// mapped from the destination corners onto the source corners).
int blit_source(int px, int d0, int d1, int s0, int s1)
{
    // The position within the destination runs from 0 to 1, also when d1 < d0, as both differences
    // are then negative. Mirrored, with 0..16 from 16..0, texel 0 gives 16 - 0.5 = 15.5 and so
    // source texel 15. Scaled, with 0..8 from 3..7, texels 0 and 1 give 3.25 and 3.75, both source
    // texel 3.
    const double u = (px + 0.5 - d0) / (double) (d1 - d0);
    return (int) std::floor(s0 + u * (s1 - s0));
}

TEST_P(GlTex, Blits)
{
    constexpr int W = 16, H = 8;
    struct blit_case {
        qv_rect3d src, dst;
    };
    const blit_case cases[] = {
        { {}, {} },                                          // whole texture
        { { 2, 1, 0, 10, 5, 1 }, { 5, 3, 0, 13, 7, 1 } },    // moved box
        { { 16, 0, 0, 0, 8, 1 }, {} },                       // mirrored left to right
        { { 0, 8, 0, 16, 0, 1 }, {} },                       // mirrored top to bottom
        { { 12, 6, 0, 4, 2, 1 }, { 1, 1, 0, 9, 5, 1 } },     // both, in a box
        { { 0, 0, 0, 8, 4, 1 }, { 16, 8, 0, 0, 0, 1 } },     // reversed destination, 2x
        { { 3, 2, 0, 7, 5, 1 }, { 0, 0, 0, 8, 6, 1 } },      // scaled 2x
    };
    qv_fmt fmt = qv_find_named_fmt(gpu, "rgba8");
    qv_tex_params sp = {};
    sp.w = W;
    sp.h = H;
    sp.format = fmt;
    sp.blit_src = sp.host_writable = true;
    // The destination has the same size and format, but its usage flags differ: it is written by
    // blits and read by the host.
    qv_tex_params dp = sp;
    dp.blit_src = false;
    dp.blit_dst = dp.host_readable = true;
    qv_tex src = qv_tex_create(gpu, &sp), dst = qv_tex_create(gpu, &dp);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    std::vector<uint8_t> texels = pattern(fmt, W * H, 5);
    qv_tex_transfer_params tp = {};
    tp.tex = src;
    tp.ptr = texels.data();
    ASSERT_TRUE(qv_tex_upload(gpu, &tp));

    for (const blit_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "src " << c.src.x0 << "," << c.src.y0 << "-"
                                          << c.src.x1 << "," << c.src.y1 << " dst " << c.dst.x0
                                          << "," << c.dst.y0 << "-" << c.dst.x1 << ","
                                          << c.dst.y1);
        const qv_clear_color zero = {};
        // Cleared before each case, so that nothing is left from the one before and texels outside
        // the destination box must read as zero.
        qv_tex_clear_ex(gpu, dst, zero);
        qv_tex_blit_params bp = {};
        bp.src = src;
        bp.dst = dst;
        bp.src_rc = c.src;
        bp.dst_rc = c.dst;
        qv_tex_blit(gpu, &bp);

        // Both x0 and x1 have to be 0 for a box that was left out. x1 alone does not tell, because
        // a mirrored box such as 16,0-0,8 also ends at 0.
        const qv_rect3d s = c.src.x1 || c.src.x0 ? c.src : qv_rect3d{ 0, 0, 0, W, H, 1 };
        const qv_rect3d d = c.dst.x1 || c.dst.x0 ? c.dst : qv_rect3d{ 0, 0, 0, W, H, 1 };
        std::vector<uint8_t> want(W * H * 4, 0);
        // Walks the texels in ascending order whichever way the corners run; blit_source gets the
        // corners as given and applies the reversal.
        for (int y = std::min(d.y0, d.y1); y < std::max(d.y0, d.y1); y++)
            for (int x = std::min(d.x0, d.x1); x < std::max(d.x0, d.x1); x++) {
                const int sx = blit_source(x, d.x0, d.x1, s.x0, s.x1);
                const int sy = blit_source(y, d.y0, d.y1, s.y0, s.y1);
                memcpy(&want[(y * W + x) * 4], &texels[(sy * W + sx) * 4], 4);
            }
        EXPECT_EQ(download_all(gpu, dst), want);
    }
    qv_tex_destroy(gpu, &src);
    qv_tex_destroy(gpu, &dst);
}

TEST_P(GlTex, IncompatibleUsesAreRefused)
{
    struct refuse_case {
        const char *fmt;
        int w, h, d;
        bool renderable, blit, readable;
        const char *message;
    };
    const char *incompatible = "Trying to create a renderable/blittable/readable texture with "
                               "an incompatible (non-renderable) format!";
    // The last field is the message that must be logged. It is null where only the outcome is
    // checked, and for the readable texture it depends on the API: refused on GLES, created on
    // desktop GL.
    const refuse_case cases[] = {
        { "rgba8", 4, 4, 4, true, false, false, nullptr }, // also refused by the front end
        { "rgba8", 4, 4, 4, false, true, false, nullptr }, // the front end refuses 3-D blits
        { "rgba8", 4, 4, 4, false, false, true, gles ? incompatible : nullptr },
    };
    for (const refuse_case &c : cases) {
        qv_tex_params p = {};
        p.w = c.w;
        p.h = c.h;
        p.d = c.d;
        p.format = qv_find_named_fmt(gpu, c.fmt);
        p.renderable = c.renderable;
        p.blit_src = c.blit;
        p.host_readable = c.readable;
        const int before = count(incompatible);
        qv_tex tex = qv_tex_create(gpu, &p);
        // Renderable and blittable 3-D textures are refused on both APIs; a readable one only when
        // a message is expected. What is left, the readable texture on desktop GL, must be
        // created.
        if (c.message || c.blit || c.renderable) {
            EXPECT_EQ(tex, nullptr);
            if (c.message) {
                EXPECT_EQ(count(c.message), before + 1);
            }
        } else {
            EXPECT_NE(tex, nullptr);
        }
        qv_tex_destroy(gpu, &tex);
    }
}

// Whether the driver's glReadPixels takes the row's own format and type from
// a colour buffer of the row's format. Asked with the debug output off, so
// that a refusal is no driver message; the GL error tells.
bool driver_reads_own_pair(qv_gpu gpu, const gl_format *row)
{
    gl_scope gl(gpu);
    GLuint tex = 0, fbo = 0;
    gl->GenTextures(1, &tex);
    gl->BindTexture(GL_TEXTURE_2D, tex);
    // No data is passed: the read below is made for its error code, and the texel values are not
    // looked at.
    gl->TexImage2D(GL_TEXTURE_2D, 0, row->iformat, 2, 2, 0, row->format, row->type, nullptr);
    gl->BindTexture(GL_TEXTURE_2D, 0);
    gl->GenFramebuffers(1, &fbo);
    gl->BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl->FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    EXPECT_EQ(gl->CheckFramebufferStatus(GL_READ_FRAMEBUFFER), (GLenum) GL_FRAMEBUFFER_COMPLETE);
    // Remembered so that debug output is switched back on only if it was on before.
    const bool debug = gl->IsEnabled(GL_DEBUG_OUTPUT);
    gl->Disable(GL_DEBUG_OUTPUT);
    // 64 bytes, well over the 16 that a texel of four 32-bit components takes, so the probe cannot
    // write past the array.
    uint8_t texel[4 * 16] = {};
    gl->PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl->ReadPixels(0, 0, 1, 1, row->format, row->type, texel);
    // Fetching the error also clears it. Otherwise the refusal would stay pending and be taken for
    // a failure of a later call.
    const GLenum err = gl->GetError();
    gl->PixelStorei(GL_PACK_ALIGNMENT, 4);
    if (debug)
        gl->Enable(GL_DEBUG_OUTPUT);
    gl->BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl->DeleteFramebuffers(1, &fbo);
    gl->DeleteTextures(1, &tex);
    // GL answers a format and type it does not read with GL_INVALID_OPERATION. Any other error
    // fails the test and is not taken as a refusal.
    EXPECT_TRUE(err == GL_NO_ERROR || err == GL_INVALID_OPERATION) << err;
    return err == GL_NO_ERROR;
}

// A format is host-readable when the driver reads a colour buffer of it back
// in the format's own type (on desktop GL always): exactly those formats
// create host-readable textures whose texels come back unchanged. On GLES
// with float colour buffers this includes the 32-bit floats and rgba16f
// (read as RGBA/FLOAT, although the driver's own read type is half float).
TEST_P(GlTex, HostReadbackFollowsTheDriver)
{
    for (int i = 0; i < gpu->num_formats; i++) {
        qv_fmt fmt = gpu->formats[i];
        SCOPED_TRACE(fmt->name);
        const bool readable = fmt->caps & QV_FMT_CAP_HOST_READABLE;
        if (!gles) {
            EXPECT_TRUE(readable);
        } else if (!(fmt->caps & QV_FMT_CAP_RENDERABLE)) {
            // On GLES the host reads through a framebuffer, so a format that cannot be a colour
            // buffer must not claim to be readable.
            EXPECT_FALSE(readable);
            continue;
        } else {
            // Compares the advertised capability with what the driver does when it is asked
            // directly, in both directions: neither a false claim nor a missing one passes.
            EXPECT_EQ(readable, driver_reads_own_pair(gpu, gl_format_of(fmt)));
        }
        // On desktop GL a format can be readable without being renderable. Such formats end here,
        // because the texture below asks for both.
        if (!readable || !(fmt->caps & QV_FMT_CAP_RENDERABLE))
            continue;

        qv_tex_params params = {};
        params.w = 7;
        params.h = 3;
        params.format = fmt;
        params.renderable = params.host_readable = params.host_writable = true;
        qv_tex tex = qv_tex_create(gpu, &params);
        ASSERT_NE(tex, nullptr) << env->log.dump();
        // 21 texels are the 7x3 of the texture.
        const std::vector<uint8_t> data = pattern(fmt, 21, 8);
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.ptr = const_cast<uint8_t *>(data.data());
        ASSERT_TRUE(qv_tex_upload(gpu, &tp));
        EXPECT_EQ(download_all(gpu, tex), data);
        qv_tex_destroy(gpu, &tex);
    }
    // A format that claims to be readable must not be turned down when its texture is created, so
    // the refusal that other tests tolerate may not occur here.
    EXPECT_EQ(count(read_format_msg), 0);

    // From here on the formats are named outright: where the extension is present, comparing with
    // the driver is not enough and these must have the full set of capabilities.
    if (!gles || !gl_ctx_has_extension(gl_gpu_of(gpu)->ctx, "GL_EXT_color_buffer_float"))
        return;
    const unsigned want = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_RENDERABLE |
                          QV_FMT_CAP_BLITTABLE | QV_FMT_CAP_HOST_READABLE;
    for (const char *name : { "r32f", "rg32f", "rgba32f", "rgba16f" }) {
        SCOPED_TRACE(name);
        qv_fmt fmt = qv_find_named_fmt(gpu, name);
        ASSERT_NE(fmt, nullptr);
        // Masked and compared with the whole set, since a plain test of the bits would be true
        // with just one of the four.
        EXPECT_EQ(fmt->caps & want, want);
    }
    qv_fmt rgb32f = qv_find_named_fmt(gpu, "rgb32f");
    ASSERT_NE(rgb32f, nullptr);
    EXPECT_FALSE(rgb32f->caps & QV_FMT_CAP_RENDERABLE); // no float colour buffer of 3 components
}

// 32-bit floats on GLES filter linearly and blend only when the context says
// so; desktop GL always does both.
TEST_P(GlTex, FloatFilteringAndBlendingFollowTheContext)
{
    const gl_ctx *ctx = gl_gpu_of(gpu)->ctx;
    const bool linear = !gles || gl_ctx_has_extension(ctx, "GL_OES_texture_float_linear");
    const bool blend = !gles || gl_ctx_has_extension(ctx, "GL_EXT_float_blend");
    for (const char *name : { "r32f", "rg32f", "rgb32f", "rgba32f" }) {
        SCOPED_TRACE(name);
        qv_fmt fmt = qv_find_named_fmt(gpu, name);
        ASSERT_NE(fmt, nullptr);
        if (!(fmt->caps & QV_FMT_CAP_SAMPLEABLE))
            continue; // vertex-only
        // The cast turns the masked bit into true or false; without it the bit's own value would
        // be compared with a bool.
        EXPECT_EQ((bool) (fmt->caps & QV_FMT_CAP_LINEAR), linear);
        // Blending happens in a colour buffer, so a format that cannot be one is not checked for
        // it.
        if (fmt->caps & QV_FMT_CAP_RENDERABLE) {
            EXPECT_EQ((bool) (fmt->caps & QV_FMT_CAP_BLENDABLE), blend);
        }
    }
}

// ---------------------------------------------------------------------------
// Interop

TEST_P(GlTex, WrapTexture)
{
    constexpr int W = 12, H = 6;
    qv_fmt fmt = qv_find_named_fmt(gpu, "rgba8");
    const std::vector<uint8_t> data = pattern(fmt, W * H, 6);
    GLuint name = 0;
    {
        gl_scope gl(gpu);
        gl->GenTextures(1, &name);
        gl->BindTexture(GL_TEXTURE_2D, name);
        // The rows are 48 bytes long and would fit the default alignment of 4 as well; alignment 1
        // states that they are tight.
        gl->PixelStorei(GL_UNPACK_ALIGNMENT, 1);
        gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                       data.data());
        gl->PixelStorei(GL_UNPACK_ALIGNMENT, 4);
        gl->BindTexture(GL_TEXTURE_2D, 0);
    }
    // The target is left at 0, so the library has to derive it from the size; the unwrap further
    // down expects GL_TEXTURE_2D.
    qv_opengl_wrap_params wp = {};
    wp.texture = name;
    wp.width = W;
    wp.height = H;
    wp.iformat = GL_RGBA8;
    qv_tex tex = qv_opengl_wrap(gpu, &wp);
    ASSERT_NE(tex, nullptr) << env->log.dump();
    EXPECT_STREQ(tex->params.format->name, "rgba8");
    EXPECT_EQ(tex->sampler_type, QV_SAMPLER_NORMAL);
    EXPECT_TRUE(tex->params.sampleable);
    EXPECT_TRUE(tex->params.renderable);
    EXPECT_TRUE(tex->params.blit_src && tex->params.blit_dst);
    EXPECT_TRUE(tex->params.host_writable);
    EXPECT_TRUE(tex->params.host_readable);

    EXPECT_EQ(download_all(gpu, tex), data);
    const std::vector<uint8_t> box = pattern(fmt, 4 * 3, 7);
    qv_tex_transfer_params tp = {};
    tp.tex = tex;
    // A box of 4x3 texels inside the host's texture, to show that a partial upload leaves the rest
    // of the host's data as it was.
    tp.rc = { 5, 2, 0, 9, 5, 1 };
    tp.ptr = const_cast<uint8_t *>(box.data());
    ASSERT_TRUE(qv_tex_upload(gpu, &tp));
    model m = { W, H, 1, 4, data };
    m.write(tp.rc, box);
    EXPECT_EQ(read_slices(gpu, tex), m.data);

    unsigned target = 0, fbo = 0;
    int iformat = 0;
    // Returns the host's own texture name, together with the framebuffer that the wrap made for
    // it.
    EXPECT_EQ(qv_opengl_unwrap(gpu, tex, &target, &iformat, &fbo), name);
    EXPECT_EQ(target, (unsigned) GL_TEXTURE_2D);
    EXPECT_EQ(iformat, GL_RGBA8);
    EXPECT_NE(fbo, 0u);
    // Each of the output pointers may be null when the caller needs just the name.
    EXPECT_EQ(qv_opengl_unwrap(gpu, tex, nullptr, nullptr, nullptr), name);

    // Destroyed before the checks below, which ask GL what has survived: the wrap gives up what it
    // created, and the host keeps what it brought and has to delete it itself.
    qv_tex_destroy(gpu, &tex);
    gl_scope gl(gpu);
    EXPECT_TRUE(gl->IsTexture(name)); // the host's texture outlives the wrap
    EXPECT_FALSE(gl->IsFramebuffer(fbo)); // the wrap's own framebuffer does not
    gl->DeleteTextures(1, &name);
}

// A host half-float texture reads back as the format's 32-bit floats when the
// format is host-readable, also on GLES where the driver's own read type of
// such a buffer is half float.
TEST_P(GlTex, WrapHalfFloatTexture)
{
    constexpr int W = 5, H = 4;
    qv_fmt fmt = qv_find_named_fmt(gpu, "rgba16f");
    ASSERT_NE(fmt, nullptr);
    const std::vector<uint8_t> data = pattern(fmt, W * H, 10); // exact in half floats
    GLuint name = 0;
    {
        gl_scope gl(gpu);
        gl->GenTextures(1, &name);
        gl->BindTexture(GL_TEXTURE_2D, name);
        // The data is handed over as 32-bit floats and GL converts it to half floats. The
        // multiples of 1/8 survive this unchanged, so the read-back can be compared byte for byte.
        gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, W, H, 0, GL_RGBA, GL_FLOAT, data.data());
        gl->BindTexture(GL_TEXTURE_2D, 0);
    }
    qv_opengl_wrap_params wp = {};
    wp.texture = name;
    wp.width = W;
    wp.height = H;
    wp.iformat = GL_RGBA16F;
    qv_tex tex = qv_opengl_wrap(gpu, &wp);
    ASSERT_NE(tex, nullptr) << env->log.dump();
    // Compares pointers: the wrap must find the GPU's own format entry and not a copy of it.
    EXPECT_EQ(tex->params.format, fmt);
    const bool readable = fmt->caps & QV_FMT_CAP_HOST_READABLE;
    EXPECT_EQ(tex->params.host_readable, readable);
    if (readable) {
        EXPECT_EQ(download_all(gpu, tex), data);
    }
    if (gles && gl_ctx_has_extension(gl_gpu_of(gpu)->ctx, "GL_EXT_color_buffer_float")) {
        EXPECT_TRUE(readable);
    }
    qv_tex_destroy(gpu, &tex);
    gl_scope gl(gpu);
    gl->DeleteTextures(1, &name);
}

TEST_P(GlTex, WrapTargets)
{
    struct target_case {
        GLenum target;       // also what the test creates (0: a name never bound)
        // When false, the name is generated but never bound, so no texture object stands behind
        // it. The wrap is then decided by target and size alone.
        bool create;
        int w, h, d;
        const char *error;   // expected message, or NULL when the wrap works
        qv_sampler_type sampler;
        bool fbo;            // the wrap makes its own framebuffer
        bool desktop_only;
    };
    const target_case cases[] = {
        { GL_TEXTURE_2D, true, 8, 4, 0, nullptr, QV_SAMPLER_NORMAL, true, false },
        { 0, true, 8, 4, 0, nullptr, QV_SAMPLER_NORMAL, true, false }, // 2-D from the size
        { GL_TEXTURE_3D, true, 8, 4, 2, nullptr, QV_SAMPLER_NORMAL, false, false },
        { GL_TEXTURE_1D, true, 8, 0, 0, nullptr, QV_SAMPLER_NORMAL, true, true },
        { GL_TEXTURE_RECTANGLE, true, 8, 4, 0, nullptr, QV_SAMPLER_RECT, true, true },
        { GL_TEXTURE_EXTERNAL_OES, false, 8, 4, 0, nullptr, QV_SAMPLER_EXTERNAL, false, false },
        { GL_TEXTURE_1D, false, 8, 4, 0, "Invalid texture dimensions for GL_TEXTURE_1D",
          QV_SAMPLER_NORMAL, false, true },
        { GL_TEXTURE_2D, false, 8, 4, 3, "Invalid texture dimensions for GL_TEXTURE_2D",
          QV_SAMPLER_NORMAL, false, false },
        { GL_TEXTURE_CUBE_MAP, false, 8, 8, 0,
          "Failed mapping texture target 34067 to any equivalent `qv_sampler_type`",
          QV_SAMPLER_NORMAL, false, false },
    };
    for (const target_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "target 0x" << std::hex << c.target);
        if (c.desktop_only && gles)
            continue;
        // The texture that is really created for a target of 0; its height is not 0, so the
        // library should arrive at 2-D too.
        const GLenum real = c.target ? c.target : GL_TEXTURE_2D;
        GLuint name = 0;
        {
            gl_scope gl(gpu);
            gl->GenTextures(1, &name);
            if (c.create) {
                gl->BindTexture(real, name);
                if (real == GL_TEXTURE_1D)
                    gl->TexImage1D(real, 0, GL_RGBA8, c.w, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
                else if (real == GL_TEXTURE_3D)
                    gl->TexImage3D(real, 0, GL_RGBA8, c.w, c.h, c.d, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                   nullptr);
                else
                    gl->TexImage2D(real, 0, GL_RGBA8, c.w, c.h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                   nullptr);
                gl->BindTexture(real, 0);
            }
        }
        qv_opengl_wrap_params wp = {};
        wp.texture = name;
        wp.target = c.target;
        wp.width = c.w;
        wp.height = c.h;
        wp.depth = c.d;
        wp.iformat = GL_RGBA8;
        qv_tex tex = qv_opengl_wrap(gpu, &wp);
        if (c.error) {
            EXPECT_EQ(tex, nullptr);
            // The log is new for each test and each of these messages belongs to one row of the
            // table, so the count is exactly 1.
            EXPECT_EQ(count(c.error), 1) << env->log.dump();
        } else {
            ASSERT_NE(tex, nullptr) << env->log.dump();
            EXPECT_EQ(tex->sampler_type, c.sampler);
            unsigned target = 0, fbo = 0;
            EXPECT_EQ(qv_opengl_unwrap(gpu, tex, &target, nullptr, &fbo), name);
            EXPECT_EQ(target, real);
            EXPECT_EQ(fbo != 0, c.fbo);
            // The wrap is renderable exactly when it has a framebuffer of its own: 3-D and
            // external textures get none.
            EXPECT_EQ(tex->params.renderable, c.fbo);
            const bool external = real == GL_TEXTURE_EXTERNAL_OES;
            EXPECT_EQ(tex->params.host_writable, !external);
            const size_t texels = (size_t) c.w * (c.h ? c.h : 1);
            // 2-D and rectangle textures come this way. The clear has to go through the wrap's
            // framebuffer, and the read-back shows that it reached the host's texture.
            if (c.fbo && tex->params.blit_dst) {
                // Cleared through its own framebuffer and read back.
                const qv_clear_color red = { { 1, 0, 0, 1 } };
                qv_tex_clear_ex(gpu, tex, red);
                EXPECT_EQ(download_all(gpu, tex), repeat<uint8_t>({ 255, 0, 0, 255 }, texels));
            } else if (c.fbo) {
                // 1-D: no blits or clears, but read back through the framebuffer.
                const std::vector<uint8_t> data = pattern(tex->params.format, texels, 12);
                qv_tex_transfer_params tp = {};
                tp.tex = tex;
                tp.ptr = const_cast<uint8_t *>(data.data());
                ASSERT_TRUE(qv_tex_upload(gpu, &tp));
                EXPECT_EQ(download_all(gpu, tex), data);
            }
            if (real == GL_TEXTURE_3D) {
                EXPECT_EQ(tex->params.host_readable, !gles);
                // 64 texels are the 8x4x2 of the 3-D case. They are read slice by slice with the
                // test's own framebuffer, which works on both APIs.
                const std::vector<uint8_t> texels = pattern(tex->params.format, 64, 8);
                qv_tex_transfer_params tp = {};
                tp.tex = tex;
                tp.ptr = const_cast<uint8_t *>(texels.data());
                ASSERT_TRUE(qv_tex_upload(gpu, &tp));
                EXPECT_EQ(read_slices(gpu, tex), texels);
            }
            qv_tex_destroy(gpu, &tex);
        }
        gl_scope gl(gpu);
        gl->DeleteTextures(1, &name);
    }

    // Targets GLES lacks are refused before GL sees them.
    if (gles) {
        const struct {
            GLenum target;
            int h;
            const char *error;
        } missing[] = {
            { GL_TEXTURE_1D, 0,
              "Failed mapping texture target 3552 to any equivalent `qv_sampler_type`" },
            { 0, 0, "Failed mapping texture target 3552 to any equivalent `qv_sampler_type`" },
            { GL_TEXTURE_RECTANGLE, 4,
              "Failed mapping texture target 34037 to any equivalent `qv_sampler_type`" },
        };
        for (const auto &m : missing) {
            qv_opengl_wrap_params wp = {};
            // Just a nonzero name: these wraps are refused because of the target, so no texture
            // has to exist.
            wp.texture = 1;
            wp.target = m.target;
            wp.width = 4;
            wp.height = m.h;
            wp.iformat = GL_RGBA8;
            EXPECT_EQ(qv_opengl_wrap(gpu, &wp), nullptr);
        }
        // Two rows share this message. A target of 0 with height 0 is taken as 1-D, and so it
        // fails in the same way as naming GL_TEXTURE_1D.
        EXPECT_EQ(count(missing[0].error), 2);
        EXPECT_EQ(count(missing[2].error), 1);
    }

    qv_opengl_wrap_params wp = {};
    wp.texture = 1;
    wp.width = 4;
    wp.height = 4;
    // Size and target are fine here, so the internal format is the one reason left for the
    // refusal.
    wp.iformat = GL_RGB10_A2;
    EXPECT_EQ(qv_opengl_wrap(gpu, &wp), nullptr);
    EXPECT_EQ(count("Failed mapping iformat 32857 to any equivalent `qv_fmt`"), 1);
}

TEST_P(GlTex, WrapFramebuffer)
{
    constexpr int W = 24, H = 12;
    struct fb_case {
        GLenum iformat;
        int comps;
        int depth;
        qv_fmt_type type;
        // Size in host memory: the 16-bit float components are exchanged as 32-bit floats, so a
        // GL_RGBA16F texel takes 16 bytes and not 8, while its component depth is still 16.
        size_t texel_size;
        qv_clear_color color;
        std::vector<uint8_t> texel; // what a clear to `color` reads back as
    };
    // Expected bytes are the colours times 255, as 0.4 * 255 = 102 and 0.8 * 255 = 204. The float
    // colours are exact in half floats.
    const fb_case cases[] = {
        { GL_RGBA8, 4, 8, QV_FMT_UNORM, 4, { { 0.2f, 0.6f, 1, 0 } }, { 51, 153, 255, 0 } },
        { GL_RG8, 2, 8, QV_FMT_UNORM, 2, { { 0.4f, 0.8f, 0, 0 } }, { 102, 204 } },
        { GL_R8, 1, 8, QV_FMT_UNORM, 1, { { 1, 0, 0, 0 } }, { 255 } },
        { GL_RGBA16F, 4, 16, QV_FMT_FLOAT, 16, { { 0.25f, -1.5f, 8, 1 } },
          repeat<float>({ 0.25f, -1.5f, 8.0f, 1.0f }, 1) },
    };
    qv_fmt rgba8 = qv_find_named_fmt(gpu, "rgba8");
    for (const fb_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "iformat 0x" << std::hex << c.iformat);
        GLuint fb = 0, rb = 0;
        {
            gl_scope gl(gpu);
            gl->GenRenderbuffers(1, &rb);
            gl->BindRenderbuffer(GL_RENDERBUFFER, rb);
            gl->RenderbufferStorage(GL_RENDERBUFFER, c.iformat, W, H);
            gl->BindRenderbuffer(GL_RENDERBUFFER, 0);
            gl->GenFramebuffers(1, &fb);
            gl->BindFramebuffer(GL_FRAMEBUFFER, fb);
            gl->FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
            ASSERT_EQ(gl->CheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum) GL_FRAMEBUFFER_COMPLETE);
            gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
        }
        // No internal format is given: the library has to find out components, depth and type from
        // the framebuffer, and the checks below compare them with what the renderbuffer was made
        // of.
        qv_opengl_wrap_params wp = {};
        wp.framebuffer = fb;
        wp.width = W;
        wp.height = H;
        qv_tex tex = qv_opengl_wrap(gpu, &wp);
        ASSERT_NE(tex, nullptr) << env->log.dump();
        qv_fmt fmt = tex->params.format;
        EXPECT_STREQ(fmt->name, "fbo");
        EXPECT_EQ(fmt->type, c.type);
        EXPECT_EQ(fmt->num_components, c.comps);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(fmt->component_depth[i], i < c.comps ? c.depth : 0) << i;
        EXPECT_EQ(fmt->texel_size, c.texel_size);
        EXPECT_FALSE(fmt->opaque);
        EXPECT_TRUE(tex->params.renderable && tex->params.blit_src && tex->params.blit_dst);
        EXPECT_TRUE(tex->params.host_readable);
        // There is no texture behind the framebuffer that a shader could read or the host could
        // upload to, so these uses must be off.
        EXPECT_FALSE(tex->params.sampleable || tex->params.storable ||
                     tex->params.host_writable);

        // A clear, read back with guard bytes: exactly the host layout is written.
        qv_tex_clear_ex(gpu, tex, c.color);
        // 16 bytes more than the texels need, all filled with a known value, to see whether the
        // download writes past the end.
        std::vector<uint8_t> out(W * H * c.texel_size + 16, 0xA5);
        qv_tex_transfer_params tp = {};
        tp.tex = tex;
        tp.ptr = out.data();
        // On GLES only the GL_RGBA8 framebuffer is read back; for the other formats the test ends
        // with the clear there.
        if (!gles || c.iformat == GL_RGBA8) {
            ASSERT_TRUE(qv_tex_download(gpu, &tp)) << env->log.dump();
            std::vector<uint8_t> want = repeat<uint8_t>(c.texel, W * H);
            // Extends the expected texels by the same guard bytes, so one comparison covers both
            // the contents and the untouched end.
            want.resize(out.size(), 0xA5);
            EXPECT_EQ(out, want);
        }

        const char *pseudo = "Trying to call `qv_opengl_unwrap` on a pseudo-texture (perhaps "
                             "obtained by `qv_swapchain_start_frame`?)";
        const int before = count(pseudo);
        unsigned target = 7, fbo = 7;
        // A wrapped framebuffer has no texture name to hand out, so the result is 0 and the
        // message is logged once for each case.
        EXPECT_EQ(qv_opengl_unwrap(gpu, tex, &target, nullptr, &fbo), 0u);
        EXPECT_EQ(count(pseudo), before + 1);

        if (c.iformat == GL_RGBA8) {
            // A blit from a texture of the library into the host's framebuffer,
            // read through the host's own framebuffer.
            qv_tex_params sp = {};
            sp.w = W;
            sp.h = H;
            sp.format = rgba8;
            sp.blit_src = sp.host_writable = true;
            qv_tex src = qv_tex_create(gpu, &sp);
            ASSERT_NE(src, nullptr);
            const std::vector<uint8_t> texels = pattern(rgba8, W * H, 11);
            qv_tex_transfer_params up = {};
            up.tex = src;
            up.ptr = const_cast<uint8_t *>(texels.data());
            ASSERT_TRUE(qv_tex_upload(gpu, &up));
            // Both boxes stay zero and so mean the whole of each side. The sizes are equal, which
            // makes the blit a plain copy that can be compared byte for byte.
            qv_tex_blit_params bp = {};
            bp.src = src;
            bp.dst = tex;
            qv_tex_blit(gpu, &bp);
            std::vector<uint8_t> seen(W * H * 4);
            {
                gl_scope gl(gpu);
                gl->BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
                gl->PixelStorei(GL_PACK_ALIGNMENT, 1);
                gl->ReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, seen.data());
                gl->PixelStorei(GL_PACK_ALIGNMENT, 4);
                gl->BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            }
            EXPECT_EQ(seen, texels);
            qv_tex_destroy(gpu, &src);
        }

        // The wrap goes first and the host's objects after it, so that the check below sees the
        // framebuffer as the library leaves it.
        qv_tex_destroy(gpu, &tex);
        gl_scope gl(gpu);
        EXPECT_TRUE(gl->IsFramebuffer(fb)); // the host's framebuffer outlives the wrap
        gl->DeleteFramebuffers(1, &fb);
        gl->DeleteRenderbuffers(1, &rb);
    }
}

// Runs every test of the fixture once per API; without this line none of the TEST_P bodies would
// run.
INSTANTIATE_TEST_SUITE_P(Apis, GlTex, ::testing::Values(gl_api::gl45, gl_api::gles32),
                         api_name);

} // namespace
