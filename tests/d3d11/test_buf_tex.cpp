// Buffers and textures of the Direct3D 11 GPU on the stand-in device: buffer
// layouts and shadows, copies between shadows and GPU memory, texture usage
// and bind flags by feature level, pitched transfers, clears, plain-copy
// blits and the wrapping of host textures with its refusals.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "d3d11/common.h"
#include "d3d11/standin.h"
#include "support/log_capture.h"

namespace {

class D3D11BufTex : public ::testing::Test {
protected:
    void SetUp() override { standin::install(); }

    void TearDown() override
    {
        qv_d3d11_destroy(&d3d11_);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
        standin::uninstall();
    }

    // A GPU on a stand-in device of the feature level (0: the default).
    qv_gpu make_gpu(int level = 0)
    {
        if (level)
            standin::world().hw_max_level = level;
        d3d11_ = qv_d3d11_create(logs_.log(), nullptr);
        EXPECT_TRUE(d3d11_) << logs_.dump();
        gpu_ = d3d11_ ? d3d11_->gpu : nullptr;
        return gpu_;
    }

    qv_fmt fmt(const char *name)
    {
        qv_fmt f = qv_find_named_fmt(gpu_, name);
        EXPECT_TRUE(f) << name;
        return f;
    }

    static std::vector<uint8_t> &bytes(ID3D11Resource *res)
    {
        return *standin::inspect(res).bytes;
    }

    log_capture logs_{QV_LOG_DEBUG};
    qv_d3d11 d3d11_ = nullptr;
    qv_gpu gpu_ = nullptr;
};

// ---------------------------------------------------------------------------
// Buffers

struct buf_case {
    const char *name;
    size_t size;
    bool uniform, storable, drawable, host_writable, host_readable;
    const char *format; // texel format or NULL
    UINT width;         // expected ByteWidth
    UINT bind, misc;
    bool shadow, staging, raw, texel_srv, texel_uav;
};

const buf_case buf_cases[] = {
    { "uniform_writable", 20, true, false, false, true, false, nullptr, 32,
      D3D11_BIND_CONSTANT_BUFFER, 0, true, false, false, false, false },
    { "uniform_readonly", 20, true, false, false, false, false, nullptr, 32,
      D3D11_BIND_CONSTANT_BUFFER, 0, false, true, false, false, false },
    { "storable_10", 10, false, true, false, false, true, nullptr, 12,
      D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE,
      D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS, false, true, true, false, false },
    { "drawable", 24, false, false, true, true, false, nullptr, 24,
      D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_INDEX_BUFFER, 0, false, true, false, false, false },
    { "uniform_texel", 16, true, false, false, false, false, "r32f", 16,
      D3D11_BIND_SHADER_RESOURCE, 0, false, true, false, true, false },
    // A typed view holds whole texels: 6 bytes of r32f are two of them.
    { "uniform_texel_partial", 6, true, false, false, false, false, "r32f", 8,
      D3D11_BIND_SHADER_RESOURCE, 0, false, true, false, true, false },
    { "storage_texel", 16, false, true, false, false, true, "rgba8", 16,
      D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE,
      D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS, false, true, true, true, true },
};

TEST_F(D3D11BufTex, BufferLayouts)
{
    ASSERT_TRUE(make_gpu(0xb000));
    for (const buf_case &c : buf_cases) {
        SCOPED_TRACE(c.name);
        qv_buf_params bp = {};
        bp.size = c.size;
        bp.uniform = c.uniform;
        bp.storable = c.storable;
        bp.drawable = c.drawable;
        bp.host_writable = c.host_writable;
        bp.host_readable = c.host_readable;
        bp.format = c.format ? fmt(c.format) : nullptr;
        qv_buf buf = qv_buf_create(gpu_, &bp);
        ASSERT_TRUE(buf) << logs_.dump();
        const qv_buf_d3d11 *b = d3d11_buf_of(buf);
        const standin::resource_view rv = standin::inspect(b->buf);
        EXPECT_EQ(rv.width, c.width);
        EXPECT_EQ(rv.bind, c.bind);
        EXPECT_EQ(rv.misc, c.misc);
        EXPECT_EQ(rv.usage, D3D11_USAGE_DEFAULT);
        EXPECT_EQ(b->shadow != nullptr, c.shadow);
        if (b->shadow) {
            EXPECT_EQ(qv_alloc_size(b->shadow), (size_t) c.width);
        }
        EXPECT_EQ(b->staging != nullptr, c.staging);
        if (b->staging) {
            const standin::resource_view sv = standin::inspect(b->staging);
            EXPECT_EQ(sv.width, c.width);
            EXPECT_EQ(sv.usage, D3D11_USAGE_STAGING);
            EXPECT_EQ(sv.bind, 0u);
            EXPECT_EQ(sv.cpu, (UINT) D3D11_CPU_ACCESS_READ);
        }
        EXPECT_EQ(b->raw_srv != nullptr, c.raw);
        EXPECT_EQ(b->raw_uav != nullptr, c.raw);
        EXPECT_EQ(b->texel_srv != nullptr, c.texel_srv);
        EXPECT_EQ(b->texel_uav != nullptr, c.texel_uav);
        qv_buf_destroy(gpu_, &buf);
    }
}

TEST_F(D3D11BufTex, DrawableBelow10HasNoIndexBinding)
{
    ASSERT_TRUE(make_gpu(0x9300));
    qv_buf_params bp = {};
    bp.size = 64;
    bp.drawable = true;
    qv_buf buf = qv_buf_create(gpu_, &bp);
    ASSERT_TRUE(buf) << logs_.dump();
    EXPECT_EQ(standin::inspect(d3d11_buf_of(buf)->buf).bind, (UINT) D3D11_BIND_VERTEX_BUFFER);
    qv_buf_destroy(gpu_, &buf);
}

TEST_F(D3D11BufTex, UniformBufferRefusesOtherUses)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_buf_params bp = {};
    bp.size = 16;
    bp.uniform = true;
    bp.drawable = true;
    EXPECT_FALSE(qv_buf_create(gpu_, &bp));
    EXPECT_GE(logs_.find("Uniform buffers cannot share any other buffer type", QV_LOG_ERROR), 0)
        << logs_.dump();
}

TEST_F(D3D11BufTex, InitialDataOfRoundedBuffers)
{
    ASSERT_TRUE(make_gpu(0xb000));
    const uint8_t data[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    struct {
        bool uniform, host_writable;
    } cases[] = { { false, false }, { true, true }, { true, false } };
    for (auto c : cases) {
        qv_buf_params bp = {};
        bp.size = sizeof(data);
        bp.storable = !c.uniform;
        bp.uniform = c.uniform;
        bp.host_writable = c.host_writable;
        bp.initial_data = data;
        qv_buf buf = qv_buf_create(gpu_, &bp);
        ASSERT_TRUE(buf) << logs_.dump();
        const std::vector<uint8_t> &gpu_bytes = bytes(d3d11_buf_of(buf)->buf);
        ASSERT_GE(gpu_bytes.size(), sizeof(data));
        EXPECT_EQ(0, memcmp(gpu_bytes.data(), data, sizeof(data)));
        for (size_t i = sizeof(data); i < gpu_bytes.size(); i++)
            EXPECT_EQ(gpu_bytes[i], 0) << i;
        EXPECT_EQ(buf->params.initial_data, nullptr);
        qv_buf_destroy(gpu_, &buf);
    }
}

// Constant buffers take whole updates only: writes land in the shadow and
// every resolve uploads all of it, written once or not.
TEST_F(D3D11BufTex, ShadowUploadsWholeBufferOnResolve)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_buf_params bp = {};
    bp.size = 20;
    bp.uniform = true;
    bp.host_writable = true;
    bp.host_readable = true;
    qv_buf buf = qv_buf_create(gpu_, &bp);
    ASSERT_TRUE(buf);
    qv_buf_d3d11 *b = d3d11_buf_of(buf);
    std::vector<uint8_t> &gpu_bytes = bytes(b->buf);
    ASSERT_EQ(gpu_bytes.size(), 32u);

    d3d11_buf_resolve(gpu_, buf); // never written: nothing to upload
    EXPECT_FALSE(b->dirty);

    const uint32_t v = 0xa1b2c3d4;
    qv_buf_write(gpu_, buf, 4, &v, sizeof(v));
    EXPECT_EQ(0, memcmp(gpu_bytes.data() + 4, "\0\0\0\0", 4));
    uint32_t back = 0;
    ASSERT_TRUE(qv_buf_read(gpu_, buf, 4, &back, sizeof(back)));
    EXPECT_EQ(back, v);

    d3d11_buf_resolve(gpu_, buf);
    EXPECT_EQ(0, memcmp(gpu_bytes.data(), b->shadow, 32));
    // The GPU copy is overwritten behind the backend's back: the next
    // resolve restores it from the shadow.
    memset(gpu_bytes.data(), 0x55, gpu_bytes.size());
    d3d11_buf_resolve(gpu_, buf);
    EXPECT_EQ(0, memcmp(gpu_bytes.data(), b->shadow, 32));
    qv_buf_destroy(gpu_, &buf);
}

TEST_F(D3D11BufTex, WriteAndReadAtOffsets)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_buf_params bp = {};
    bp.size = 64;
    bp.storable = true;
    bp.host_writable = true;
    bp.host_readable = true;
    qv_buf buf = qv_buf_create(gpu_, &bp);
    ASSERT_TRUE(buf);
    uint8_t pattern[24];
    for (int i = 0; i < 24; i++)
        pattern[i] = (uint8_t) (3 * i + 1);
    qv_buf_write(gpu_, buf, 8, pattern, sizeof(pattern));
    EXPECT_EQ(0, memcmp(bytes(d3d11_buf_of(buf)->buf).data() + 8, pattern, sizeof(pattern)));
    uint8_t out[10] = {};
    ASSERT_TRUE(qv_buf_read(gpu_, buf, 13, out, sizeof(out)));
    EXPECT_EQ(0, memcmp(out, pattern + 5, sizeof(out)));
    qv_buf_destroy(gpu_, &buf);
}

TEST_F(D3D11BufTex, ReadFailsWhenMapFails)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_buf_params bp = {};
    bp.size = 16;
    bp.storable = true;
    bp.host_readable = true;
    qv_buf buf = qv_buf_create(gpu_, &bp);
    ASSERT_TRUE(buf);
    standin::world().fail["Map"] = E_OUTOFMEMORY;
    uint8_t out[4];
    EXPECT_FALSE(qv_buf_read(gpu_, buf, 0, out, sizeof(out)));
    EXPECT_GE(logs_.find_part("E_OUTOFMEMORY"), 0) << logs_.dump();
    standin::world().fail.clear();
    qv_buf_destroy(gpu_, &buf);
}

// Every pairing of shadowed and GPU-only buffers moves the same bytes.
TEST_F(D3D11BufTex, CopiesBetweenShadowsAndGpuMemory)
{
    ASSERT_TRUE(make_gpu(0xb000));
    auto make = [&](bool shadowed, uint8_t seed) {
        std::vector<uint8_t> init(32);
        for (size_t i = 0; i < init.size(); i++)
            init[i] = (uint8_t) (seed + i);
        qv_buf_params bp = {};
        bp.size = init.size();
        bp.host_writable = true;
        bp.host_readable = true;
        bp.uniform = shadowed;
        bp.storable = !shadowed;
        bp.initial_data = init.data();
        return qv_buf_create(gpu_, &bp);
    };
    for (int src_shadow = 0; src_shadow < 2; src_shadow++) {
        for (int dst_shadow = 0; dst_shadow < 2; dst_shadow++) {
            SCOPED_TRACE(testing::Message() << "src shadow " << src_shadow << ", dst shadow "
                                            << dst_shadow);
            qv_buf src = make(src_shadow, 100), dst = make(dst_shadow, 0);
            ASSERT_TRUE(src && dst);
            ASSERT_EQ(d3d11_buf_of(src)->shadow != nullptr, (bool) src_shadow);
            ASSERT_EQ(d3d11_buf_of(dst)->shadow != nullptr, (bool) dst_shadow);
            qv_buf_copy(gpu_, dst, 8, src, 4, 12);
            if (dst_shadow) {
                EXPECT_TRUE(d3d11_buf_of(dst)->dirty);
                d3d11_buf_resolve(gpu_, dst);
            }
            std::vector<uint8_t> out(32);
            ASSERT_TRUE(qv_buf_read(gpu_, dst, 0, out.data(), out.size()));
            for (int i = 0; i < 32; i++) {
                const int want = i >= 8 && i < 20 ? 100 + 4 + (i - 8) : i;
                EXPECT_EQ(out[i], want) << i;
            }
            // What a pass would bind holds the same bytes.
            EXPECT_EQ(0, memcmp(bytes(d3d11_buf_of(dst)->buf).data(), out.data(), 32));
            qv_buf_destroy(gpu_, &src);
            qv_buf_destroy(gpu_, &dst);
        }
    }
}

TEST_F(D3D11BufTex, CopyIntoShadowReportsReadFailure)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_buf_params bp = {};
    bp.size = 16;
    bp.storable = true;
    qv_buf src = qv_buf_create(gpu_, &bp);
    bp.storable = false;
    bp.uniform = true;
    bp.host_writable = true;
    qv_buf dst = qv_buf_create(gpu_, &bp);
    ASSERT_TRUE(src && dst);
    standin::world().fail["Map"] = E_FAIL;
    qv_buf_copy(gpu_, dst, 0, src, 0, 16);
    standin::world().fail.clear();
    EXPECT_GE(logs_.find("Failed to read from GPU during buffer copy", QV_LOG_ERROR), 0)
        << logs_.dump();
    EXPECT_FALSE(d3d11_buf_of(dst)->dirty);
    qv_buf_destroy(gpu_, &src);
    qv_buf_destroy(gpu_, &dst);
}

TEST_F(D3D11BufTex, FailedCreationReleasesEverything)
{
    ASSERT_TRUE(make_gpu(0xb000));
    const int before = standin::live();
    for (const char *call : { "CreateBuffer", "CreateShaderResourceView",
                              "CreateUnorderedAccessView" }) {
        SCOPED_TRACE(call);
        standin::world().fail[call] = E_OUTOFMEMORY;
        qv_buf_params bp = {};
        bp.size = 16;
        bp.storable = true;
        qv_fmt r32f = fmt("r32f");
        if (r32f && (r32f->caps & QV_FMT_CAP_TEXEL_STORAGE))
            bp.format = r32f;
        else if (std::string(call) == "CreateUnorderedAccessView")
            bp.format = nullptr; // the raw view fails instead
        EXPECT_FALSE(qv_buf_create(gpu_, &bp));
        standin::world().fail.clear();
        EXPECT_EQ(standin::live(), before) << standin::live_dump();
    }
}

// ---------------------------------------------------------------------------
// Textures

struct tex_case {
    const char *name;
    int level;
    int w, h, d;
    const char *format;
    bool sampleable, renderable, storable, blit_src, blit_dst, host_writable, host_readable;
    bool initial_data;
    UINT bind;
    D3D11_USAGE usage;
    bool staging, srv, rtv, uav;
};

const tex_case tex_cases[] = {
    { "fl9_1_readback_only", 0x9100, 8, 8, 0, "rgba8", false, false, false, false, false, false,
      true, false, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, D3D11_USAGE_DEFAULT,
      true, false, false, false },
    { "immutable", 0xb000, 8, 8, 0, "rgba8", true, false, false, false, false, false, false, true,
      D3D11_BIND_SHADER_RESOURCE, D3D11_USAGE_IMMUTABLE, false, true, false, false },
    { "writable_with_data", 0xb000, 8, 8, 0, "rgba8", true, false, false, false, false, true,
      false, true, D3D11_BIND_SHADER_RESOURCE, D3D11_USAGE_DEFAULT, false, true, false, false },
    { "blit_11_0", 0xb000, 8, 8, 0, "rgba8", false, false, false, true, true, false, false, false,
      D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE, D3D11_USAGE_DEFAULT, false, true,
      false, true },
    { "blit_10_0", 0xa000, 8, 8, 0, "rgba8", false, false, false, true, true, false, false, false,
      D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, D3D11_USAGE_DEFAULT, false, true,
      true, false },
    { "sampled_3d", 0xb000, 4, 4, 4, "rgba8", true, false, false, false, false, false, true,
      false, D3D11_BIND_SHADER_RESOURCE, D3D11_USAGE_DEFAULT, true, true, false, false },
    { "storage_3d", 0xb000, 4, 4, 4, "r32f", false, false, true, false, false, true, false, true,
      D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE, D3D11_USAGE_DEFAULT, false,
      true, false, true },
    { "storage_1d", 0xb000, 16, 0, 0, "r32f", false, false, true, false, false, false, false,
      false, D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE, D3D11_USAGE_DEFAULT,
      false, true, false, true },
};

TEST_F(D3D11BufTex, TextureUsesBindFlagsAndViews)
{
    for (const tex_case &c : tex_cases) {
        SCOPED_TRACE(c.name);
        standin::reset();
        ASSERT_TRUE(make_gpu(c.level));
        qv_tex_params tp = {};
        tp.w = c.w;
        tp.h = c.h;
        tp.d = c.d;
        tp.format = fmt(c.format);
        ASSERT_TRUE(tp.format);
        tp.sampleable = c.sampleable;
        tp.renderable = c.renderable;
        tp.storable = c.storable;
        tp.blit_src = c.blit_src;
        tp.blit_dst = c.blit_dst;
        tp.host_writable = c.host_writable;
        tp.host_readable = c.host_readable;
        std::vector<uint8_t> init((size_t) c.w * std::max(c.h, 1) * std::max(c.d, 1) *
                                  tp.format->texel_size);
        for (size_t i = 0; i < init.size(); i++)
            init[i] = (uint8_t) (i * 7);
        if (c.initial_data)
            tp.initial_data = init.data();

        qv_tex tex = qv_tex_create(gpu_, &tp);
        ASSERT_TRUE(tex) << logs_.dump();
        const qv_tex_d3d11 *t = d3d11_tex_of(tex);
        const standin::resource_view rv = standin::inspect(t->res);
        EXPECT_EQ(rv.bind, c.bind);
        EXPECT_EQ(rv.usage, c.usage);
        EXPECT_EQ(rv.mips, 1u);
        EXPECT_EQ(rv.width, (UINT) c.w);
        EXPECT_EQ(rv.format, d3d11_dxgi_format(tp.format));
        EXPECT_EQ(t->array_slice, -1);
        EXPECT_EQ(t->staging != nullptr, c.staging);
        EXPECT_EQ(t->srv != nullptr, c.srv);
        EXPECT_EQ(t->rtv != nullptr, c.rtv);
        EXPECT_EQ(t->uav != nullptr, c.uav);
        if (c.initial_data) {
            EXPECT_EQ(*rv.bytes, init);
        }
        EXPECT_EQ(tex->params.initial_data, nullptr);
        qv_tex_destroy(gpu_, &tex);
        qv_d3d11_destroy(&d3d11_);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

// A sub-rectangle download reads each row at the mapping's own pitch from
// the box's first column, and writes it at the caller's pitch.
TEST_F(D3D11BufTex, PitchedUploadAndDownload)
{
    ASSERT_TRUE(make_gpu(0xb000));
    const int w = 16, h = 8;
    qv_tex_params tp = {};
    tp.w = w;
    tp.h = h;
    tp.format = fmt("rgba8");
    tp.host_writable = true;
    tp.host_readable = true;
    qv_tex tex = qv_tex_create(gpu_, &tp);
    ASSERT_TRUE(tex) << logs_.dump();

    std::vector<uint8_t> full((size_t) w * h * 4);
    for (size_t i = 0; i < full.size(); i++)
        full[i] = (uint8_t) (i * 13 + 5);
    qv_tex_transfer_params up = {};
    up.tex = tex;
    up.ptr = full.data();
    ASSERT_TRUE(qv_tex_upload(gpu_, &up));
    EXPECT_EQ(bytes(d3d11_tex_of(tex)->res), full);

    const size_t pitch = 40; // 6 texels wide box, 16 bytes of padding per row
    std::vector<uint8_t> out(pitch * 4, 0xee);
    qv_tex_transfer_params down = {};
    down.tex = tex;
    down.rc = { 5, 2, 0, 11, 6, 1 };
    down.row_pitch = pitch;
    down.ptr = out.data();
    ASSERT_TRUE(qv_tex_download(gpu_, &down)) << logs_.dump();
    for (int y = 0; y < 4; y++) {
        for (size_t x = 0; x < pitch; x++) {
            const uint8_t got = out[y * pitch + x];
            if (x < 24)
                EXPECT_EQ(got, full[((size_t) (y + 2) * w + 5) * 4 + x]) << y << "," << x;
            else
                EXPECT_EQ(got, 0xee) << "padding " << y << "," << x;
        }
    }

    // An upload of a pitched box lands only inside it.
    std::vector<uint8_t> patch(pitch * 2, 0x11);
    qv_tex_transfer_params up2 = {};
    up2.tex = tex;
    up2.rc = { 1, 1, 0, 3, 3, 1 };
    up2.row_pitch = pitch;
    up2.ptr = patch.data();
    ASSERT_TRUE(qv_tex_upload(gpu_, &up2));
    const std::vector<uint8_t> &now = bytes(d3d11_tex_of(tex)->res);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const bool inside = x >= 1 && x < 3 && y >= 1 && y < 3;
            const size_t at = ((size_t) y * w + x) * 4;
            EXPECT_EQ(now[at], inside ? 0x11 : full[at]) << x << "," << y;
        }
    }
    qv_tex_destroy(gpu_, &tex);
}

TEST_F(D3D11BufTex, VolumeDownloadUsesDepthPitch)
{
    ASSERT_TRUE(make_gpu(0xb000));
    const int w = 4, h = 3, d = 3;
    qv_tex_params tp = {};
    tp.w = w;
    tp.h = h;
    tp.d = d;
    tp.format = fmt("r8");
    tp.host_writable = true;
    tp.host_readable = true;
    qv_tex tex = qv_tex_create(gpu_, &tp);
    ASSERT_TRUE(tex) << logs_.dump();
    std::vector<uint8_t> full((size_t) w * h * d);
    for (size_t i = 0; i < full.size(); i++)
        full[i] = (uint8_t) (i + 1);
    qv_tex_transfer_params up = {};
    up.tex = tex;
    up.ptr = full.data();
    ASSERT_TRUE(qv_tex_upload(gpu_, &up));

    std::vector<uint8_t> out(2 * 2 * 8, 0);
    qv_tex_transfer_params down = {};
    down.tex = tex;
    down.rc = { 1, 1, 1, 3, 3, 3 };
    down.row_pitch = 4;
    down.depth_pitch = 16;
    down.ptr = out.data();
    ASSERT_TRUE(qv_tex_download(gpu_, &down)) << logs_.dump();
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++)
                EXPECT_EQ(out[z * 16 + y * 4 + x],
                          full[(size_t) (z + 1) * w * h + (y + 1) * w + (x + 1)]);
    qv_tex_destroy(gpu_, &tex);
}

TEST_F(D3D11BufTex, DownloadFailsWhenMapFails)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_tex_params tp = {};
    tp.w = 4;
    tp.h = 4;
    tp.format = fmt("rgba8");
    tp.host_readable = true;
    qv_tex tex = qv_tex_create(gpu_, &tp);
    ASSERT_TRUE(tex);
    std::vector<uint8_t> out(64);
    qv_tex_transfer_params down = {};
    down.tex = tex;
    down.ptr = out.data();
    standin::world().fail["Map"] = E_OUTOFMEMORY;
    EXPECT_FALSE(qv_tex_download(gpu_, &down));
    standin::world().fail.clear();
    qv_tex_destroy(gpu_, &tex);
}

struct clear_case {
    const char *format;
    bool storable, renderable;
    qv_clear_color color;
    uint8_t want[4];
};

TEST_F(D3D11BufTex, ClearsByFormatType)
{
    ASSERT_TRUE(make_gpu(0xb000));
    const clear_case cases[] = {
        { "rgba8", false, true, { .f = { 1, 0, 1, 0 } }, { 255, 0, 255, 0 } },
        { "rgba8", true, false, { .f = { 0, 1, 0, 1 } }, { 0, 255, 0, 255 } },
        { "rgba8u", true, false, { .u = { 1, 2, 3, 250 } }, { 1, 2, 3, 250 } },
        { "rgba8u", false, true, { .u = { 4, 5, 6, 7 } }, { 4, 5, 6, 7 } },
        { "rgba8i", true, false, { .i = { -1, 2, -3, 4 } }, { 0xff, 2, 0xfd, 4 } },
        { "rgba8i", false, true, { .i = { -1, 2, -3, 4 } }, { 0xff, 2, 0xfd, 4 } },
    };
    for (const clear_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << (c.storable ? " storable" : " renderable"));
        qv_tex_params tp = {};
        tp.w = 2;
        tp.h = 2;
        tp.format = fmt(c.format);
        if (!(tp.format->caps & (c.storable ? QV_FMT_CAP_STORABLE : QV_FMT_CAP_RENDERABLE)))
            continue;
        tp.storable = c.storable;
        tp.renderable = c.renderable;
        tp.blit_dst = tp.format->caps & QV_FMT_CAP_BLITTABLE;
        if (!tp.blit_dst)
            continue;
        qv_tex tex = qv_tex_create(gpu_, &tp);
        ASSERT_TRUE(tex) << logs_.dump();
        d3d11_tex_clear(gpu_, tex, c.color);
        const std::vector<uint8_t> &b = bytes(d3d11_tex_of(tex)->res);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(0, memcmp(b.data() + 4 * i, c.want, 4)) << "texel " << i;
        qv_tex_destroy(gpu_, &tex);
    }
}

// Identical rectangles of one DXGI format are a plain copy, also between
// formats of different names.
TEST_F(D3D11BufTex, BlitOfEqualRectanglesCopies)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_fmt a = fmt("rgba8");
    qv_fmt b = qv_find_named_fmt(gpu_, "rgb8");
    ASSERT_TRUE(a);
    qv_tex_params tp = {};
    tp.w = 8;
    tp.h = 4;
    tp.format = a;
    tp.blit_src = true;
    tp.blit_dst = true;
    tp.host_writable = true;
    std::vector<uint8_t> init(8 * 4 * 4);
    for (size_t i = 0; i < init.size(); i++)
        init[i] = (uint8_t) (i ^ 0x5a);
    tp.initial_data = init.data();
    qv_tex src = qv_tex_create(gpu_, &tp);
    tp.initial_data = nullptr;
    if (b && (b->caps & QV_FMT_CAP_BLITTABLE) && d3d11_dxgi_format(b) == d3d11_dxgi_format(a))
        tp.format = b;
    qv_tex dst = qv_tex_create(gpu_, &tp);
    ASSERT_TRUE(src && dst) << logs_.dump();

    qv_tex_blit_params bp = {};
    bp.src = src;
    bp.dst = dst;
    bp.src_rc = { 2, 1, 0, 6, 3, 1 };
    bp.dst_rc = bp.src_rc;
    standin::clear_calls();
    qv_tex_blit(gpu_, &bp);
    EXPECT_TRUE(standin::draws().empty() ||
                standin::draws().back().kind != "Dispatch");
    const std::vector<uint8_t> &out = bytes(d3d11_tex_of(dst)->res);
    for (int y = 1; y < 3; y++)
        for (int x = 2; x < 6; x++)
            EXPECT_EQ(0, memcmp(out.data() + (y * 8 + x) * 4, init.data() + (y * 8 + x) * 4, 4))
                << x << "," << y;
    qv_tex_destroy(gpu_, &src);
    qv_tex_destroy(gpu_, &dst);
}

// Emulated formats move through a texel buffer of the transfer's bytes and
// one dispatch that binds the texture's unordered-access view.
TEST_F(D3D11BufTex, EmulatedTransfersGoThroughTexelBuffers)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_fmt rgb8 = fmt("rgb8");
    ASSERT_TRUE(rgb8 && rgb8->emulated);
    qv_tex_params tp = {};
    tp.w = 4;
    tp.h = 2;
    tp.format = rgb8;
    tp.host_writable = true;
    tp.host_readable = true;
    qv_tex tex = qv_tex_create(gpu_, &tp);
    ASSERT_TRUE(tex) << logs_.dump();
    const qv_tex_d3d11 *t = d3d11_tex_of(tex);
    ASSERT_TRUE(t->texel_fmt);
    EXPECT_EQ(t->texel_fmt->num_components, 1);
    EXPECT_EQ(t->texel_fmt->host_bits[0], 8);
    EXPECT_TRUE(tex->params.storable);
    ASSERT_TRUE(t->uav);

    // Rows of 12 bytes at a pitch of 16: the buffer spans 16 + 12 bytes.
    std::vector<uint8_t> host(28, 0x42);
    qv_tex_transfer_params up = {};
    up.tex = tex;
    up.row_pitch = 16;
    up.ptr = host.data();
    standin::clear_calls();
    const size_t dispatches = standin::draws().size();
    ASSERT_TRUE(qv_tex_upload(gpu_, &up)) << logs_.dump();
    char uniform_texel[64];
    snprintf(uniform_texel, sizeof(uniform_texel), "CreateBuffer(28,bind=%x,",
             (unsigned) D3D11_BIND_SHADER_RESOURCE);
    EXPECT_TRUE(standin::has_call(uniform_texel)) << uniform_texel;
    ASSERT_EQ(standin::draws().size(), dispatches + 1);
    const standin::draw_record &d = standin::draws().back();
    EXPECT_EQ(d.kind, "Dispatch");
    ASSERT_FALSE(d.uavs_cs.empty());
    EXPECT_EQ(d.uavs_cs[0], t->uav);

    std::vector<uint8_t> out(28);
    qv_tex_transfer_params down = up;
    down.ptr = out.data();
    standin::clear_calls();
    ASSERT_TRUE(qv_tex_download(gpu_, &down)) << logs_.dump();
    char storage_texel[64];
    snprintf(storage_texel, sizeof(storage_texel), "CreateBuffer(28,bind=%x,",
             (unsigned) (D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE));
    EXPECT_TRUE(standin::has_call(storage_texel)) << storage_texel;
    ASSERT_EQ(standin::draws().size(), dispatches + 2);
    EXPECT_EQ(standin::draws().back().kind, "Dispatch");
    qv_tex_destroy(gpu_, &tex);
}

// ---------------------------------------------------------------------------
// Wrapping

D3D11_TEXTURE2D_DESC desc2d(UINT w, UINT h, DXGI_FORMAT fmt, UINT bind)
{
    D3D11_TEXTURE2D_DESC d = {};
    d.Width = w;
    d.Height = h;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = fmt;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = bind;
    return d;
}

TEST_F(D3D11BufTex, WrapRefusals)
{
    ASSERT_TRUE(make_gpu(0xb000));
    struct refusal {
        const char *name;
        D3D11_TEXTURE2D_DESC desc;
        int array_slice;
        const char *msg;
    };
    const UINT srv = D3D11_BIND_SHADER_RESOURCE;
    refusal cases[] = {
        { "mipmapped", desc2d(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, srv), 0,
          "Mipmapped textures not supported for wrapping" },
        { "multisampled", desc2d(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET), 0,
          "Multisampled textures not supported for wrapping" },
        { "staging", desc2d(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, 0), 0,
          "Resource is not D3D11_USAGE_DEFAULT" },
        { "slice_too_high", desc2d(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, srv), 4,
          "array_slice out of range" },
        { "slice_negative", desc2d(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, srv), -1,
          "array_slice out of range" },
        { "srgb", desc2d(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, srv), 0,
          "Could not find a suitable qv_fmt for wrapped resource" },
    };
    cases[0].desc.MipLevels = 2;
    cases[1].desc.SampleDesc.Count = 4;
    cases[2].desc.Usage = D3D11_USAGE_STAGING;
    cases[2].desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    cases[3].desc.ArraySize = 4;
    cases[4].desc.ArraySize = 4;

    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        ID3D11Texture2D *host = standin::make_texture2d(c.desc);
        ASSERT_TRUE(host);
        const ULONG refs = standin::refs(host);
        logs_.clear();
        qv_d3d11_wrap_params wp = {};
        wp.tex = host;
        wp.array_slice = c.array_slice;
        EXPECT_FALSE(qv_d3d11_wrap(gpu_, &wp));
        EXPECT_GE(logs_.find(c.msg, QV_LOG_ERROR), 0) << logs_.dump();
        EXPECT_EQ(standin::refs(host), refs);
        host->Release();
    }

    D3D11_BUFFER_DESC bd = {};
    bd.ByteWidth = 16;
    bd.BindFlags = D3D11_BIND_VERTEX_BUFFER;
    ID3D11Buffer *buf = standin::make_buffer(bd);
    ASSERT_TRUE(buf);
    qv_d3d11_wrap_params wp = {};
    wp.tex = buf;
    logs_.clear();
    EXPECT_FALSE(qv_d3d11_wrap(gpu_, &wp));
    EXPECT_GE(logs_.find("Resource is not suitable to wrap", QV_LOG_ERROR), 0) << logs_.dump();
    buf->Release();

    EXPECT_FALSE(qv_d3d11_wrap(gpu_, nullptr));
}

TEST_F(D3D11BufTex, WrapArraySliceAndUses)
{
    ASSERT_TRUE(make_gpu(0xb000));
    D3D11_TEXTURE2D_DESC d = desc2d(16, 8, DXGI_FORMAT_R8G8B8A8_UNORM,
                                    D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET |
                                        D3D11_BIND_UNORDERED_ACCESS);
    d.ArraySize = 4;
    ID3D11Texture2D *host = standin::make_texture2d(d);
    ASSERT_TRUE(host);
    const ULONG refs = standin::refs(host);

    qv_d3d11_wrap_params wp = {};
    wp.tex = host;
    wp.array_slice = 2;
    qv_tex tex = qv_d3d11_wrap(gpu_, &wp);
    ASSERT_TRUE(tex) << logs_.dump();
    // Ours, and one of each of the three views.
    EXPECT_EQ(standin::refs(host), refs + 4);
    const qv_tex_d3d11 *t = d3d11_tex_of(tex);
    EXPECT_EQ(t->array_slice, 2);
    EXPECT_EQ(tex->params.w, 16);
    EXPECT_EQ(tex->params.h, 8);
    EXPECT_EQ(tex->params.d, 0);
    EXPECT_STREQ(tex->params.format->name, "rgba8");
    EXPECT_TRUE(tex->params.sampleable);
    EXPECT_TRUE(tex->params.renderable);
    EXPECT_TRUE(tex->params.storable);
    EXPECT_TRUE(tex->params.blit_src);
    EXPECT_TRUE(tex->params.blit_dst);
    EXPECT_FALSE(tex->params.host_readable);
    EXPECT_FALSE(tex->params.host_writable);
    ASSERT_TRUE(t->srv && t->rtv && t->uav);

    // A clear through the slice's views touches that slice only.
    qv_clear_color c = {};
    c.f[0] = 1;
    d3d11_tex_clear(gpu_, tex, c);
    const std::vector<uint8_t> &b = bytes(t->res);
    const size_t slice = 16 * 8 * 4;
    ASSERT_EQ(b.size(), 4 * slice);
    for (int s = 0; s < 4; s++)
        EXPECT_EQ(b[s * slice], s == 2 ? 255 : 0) << "slice " << s;

    qv_tex_destroy(gpu_, &tex);
    EXPECT_EQ(standin::refs(host), refs);
    host->Release();
}

TEST_F(D3D11BufTex, WrapIgnoresBindFlagsAndTakesFormatOverride)
{
    ASSERT_TRUE(make_gpu(0xb000));
    D3D11_TEXTURE2D_DESC d = desc2d(32, 16, DXGI_FORMAT_R8G8B8A8_UNORM,
                                    D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
    ID3D11Texture2D *host = standin::make_texture2d(d);
    ASSERT_TRUE(host);
    qv_d3d11_wrap_params wp = {};
    wp.tex = host;
    wp.ignored_bind_flags = D3D11_BIND_SHADER_RESOURCE;
    qv_tex tex = qv_d3d11_wrap(gpu_, &wp);
    ASSERT_TRUE(tex) << logs_.dump();
    EXPECT_FALSE(tex->params.sampleable);
    EXPECT_TRUE(tex->params.renderable);
    EXPECT_FALSE(tex->params.storable);
    EXPECT_FALSE(d3d11_tex_of(tex)->srv);
    EXPECT_TRUE(d3d11_tex_of(tex)->rtv);
    qv_tex_destroy(gpu_, &tex);

    wp.ignored_bind_flags = 0;
    wp.fmt = DXGI_FORMAT_R8G8B8A8_UNORM;
    wp.w = 30;
    wp.h = 10;
    tex = qv_d3d11_wrap(gpu_, &wp);
    ASSERT_TRUE(tex) << logs_.dump();
    EXPECT_EQ(tex->params.w, 30);
    EXPECT_EQ(tex->params.h, 10);
    qv_tex_destroy(gpu_, &tex);

    wp.w = 0;
    logs_.clear();
    EXPECT_FALSE(qv_d3d11_wrap(gpu_, &wp));
    host->Release();
}

TEST_F(D3D11BufTex, InvalidateDiscardsThroughViews)
{
    ASSERT_TRUE(make_gpu(0xb000));
    D3D11_TEXTURE2D_DESC d = desc2d(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, 0);
    d.ArraySize = 2;
    ID3D11Texture2D *host = standin::make_texture2d(d);
    qv_d3d11_wrap_params wp = {};
    wp.tex = host;
    wp.array_slice = 1;
    qv_tex tex = qv_d3d11_wrap(gpu_, &wp);
    ASSERT_TRUE(tex) << logs_.dump();
    standin::clear_calls();
    d3d11_tex_invalidate(gpu_, tex);
    // No view and one slice of an array: nothing may be discarded.
    EXPECT_FALSE(standin::has_call("DiscardResource"));
    EXPECT_FALSE(standin::has_call("DiscardView"));
    qv_tex_destroy(gpu_, &tex);
    host->Release();

    qv_tex_params tp = {};
    tp.w = 4;
    tp.h = 4;
    tp.format = fmt("rgba8");
    tp.renderable = true;
    tex = qv_tex_create(gpu_, &tp);
    ASSERT_TRUE(tex);
    standin::clear_calls();
    d3d11_tex_invalidate(gpu_, tex);
    EXPECT_TRUE(standin::has_call("DiscardView"));
    qv_tex_destroy(gpu_, &tex);
}

} // namespace
