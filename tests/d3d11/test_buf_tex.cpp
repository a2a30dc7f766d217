// Buffers and textures of the Direct3D 11 GPU on the stand-in device: buffer
// layouts, views and shadows, copies between shadows and GPU memory, texture
// usage and bind flags by feature level, pitched and emulated transfers,
// clears, blit paths, invalidation, the wrapping of host textures with its
// refusals, and the info-queue flush of every operation.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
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

    // A GPU on a stand-in device of the feature level (0: the default),
    // with the debug layer's info queue when `debug` is set.
    qv_gpu make_gpu(int level = 0, bool debug = false)
    {
        if (level)
            standin::world().hw_max_level = level;
        // A copy of the defaults, so switching on debug here does not reach later tests.
        qv_d3d11_params params = qv_d3d11_default_params;
        params.debug = debug;
        d3d11_ = qv_d3d11_create(logs_.log(), &params);
        // EXPECT rather than ASSERT, because the ASSERT macros return void and this function
        // returns a value. Callers wrap the call in ASSERT_TRUE so that the test stops on a null
        // GPU.
        EXPECT_TRUE(d3d11_) << logs_.dump();
        gpu_ = d3d11_ ? d3d11_->gpu : nullptr;
        return gpu_;
    }

    // Looks the format up on the current GPU, so make_gpu must have succeeded first. A missing
    // format is reported as a failure but the null pointer is still returned, which is why several
    // tests assert the result again before reading its fields.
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

    // Handed to qv_d3d11_create and used until the GPU is destroyed. TearDown does that before the
    // fixture's members are destructed, so the log outlives its user.
    log_capture logs_{QV_LOG_DEBUG};
    qv_d3d11 d3d11_ = nullptr;
    // Borrowed from d3d11_, so it has no destroy of its own. It dangles after qv_d3d11_destroy
    // until make_gpu sets it again.
    qv_gpu gpu_ = nullptr;
};

// ---------------------------------------------------------------------------
// Buffers

struct buf_case {
    // A row is read in two halves: the fields up to `format` are the request passed to
    // qv_buf_create, and those from `width` on are what the created buffer must look like.
    const char *name;
    // The size as requested, before rounding; `width` below holds the rounded one.
    size_t size;
    bool uniform, storable, drawable, host_writable, host_readable;
    const char *format; // texel format or NULL
    // The rounding depends on the use: constant buffers go up to 16 bytes (20 becomes 32),
    // storable ones to whole 4-byte words (10 becomes 12), and uniform texel buffers to whole
    // texels (6 bytes of r32f become 8).
    UINT width;         // expected ByteWidth
    UINT bind, misc;
    // `raw` stands for both raw views, which come as a pair with storable buffers, while the two
    // texel views have a flag each because uniform texel buffers get only the first.
    bool shadow, staging, raw, texel_srv, texel_uav;
};

// The first two rows differ only in host_writable, and that alone swaps the shadow for a staging
// copy. A uniform buffer with a format is bound as a shader resource and not as a constant buffer,
// so it gets no shadow. In these rows a buffer has either a shadow or a staging copy, never both.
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
        // Even the buffers the host does not write use the default usage; only the staging copy
        // differs.
        EXPECT_EQ(rv.usage, D3D11_USAGE_DEFAULT);
        EXPECT_EQ(b->shadow != nullptr, c.shadow);
        // The shadow must span the rounded width and not the requested size, as a resolve uploads
        // the whole constant buffer from it. For 20 requested bytes a 20-byte shadow would be read
        // 12 bytes past its end.
        if (b->shadow) {
            EXPECT_EQ(qv_alloc_size(b->shadow), (size_t) c.width);
        }
        EXPECT_EQ(b->staging != nullptr, c.staging);
        // Direct3D 11 does not let a staging resource be bound to the pipeline, hence no bind
        // flags. It has the same width as the buffer because CopyResource needs both sides to be
        // equal in size.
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

// The level is 9_3 here. The drawable row of buf_cases shows the same request getting the vertex
// and the index flag at 11_0; below 10_0 the index flag has to be gone.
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
    // Each forbidden partner on its own and then both together, so a check that tests for only one
    // of them is caught.
    const struct {
        bool storable, drawable;
    } cases[] = { { true, false }, { false, true }, { true, true } };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "storable " << c.storable << ", drawable "
                                        << c.drawable);
        // Cleared on each round; otherwise the error logged by the previous combination would
        // satisfy the search below.
        logs_.clear();
        standin::clear_calls();
        qv_buf_params bp = {};
        bp.size = 16;
        bp.uniform = true;
        bp.host_writable = true;
        bp.storable = c.storable;
        bp.drawable = c.drawable;
        EXPECT_FALSE(qv_buf_create(gpu_, &bp));
        EXPECT_GE(logs_.find("Uniform buffers cannot share any other buffer type",
                             QV_LOG_ERROR), 0)
            << logs_.dump();
        // Refused before anything reaches the device.
        EXPECT_FALSE(standin::has_call("CreateBuffer"));
        EXPECT_EQ(standin::live("buffer"), 0);
    }
}

// The 10 bytes of data are shorter than the buffer made for them: 12 bytes when storable, 16 when
// uniform. Creation must fill the rest with zeros instead of reading on behind the caller's array.
// The bytes must also be on the GPU directly after creation, without a resolve.
TEST_F(D3D11BufTex, InitialDataOfRoundedBuffers)
{
    ASSERT_TRUE(make_gpu(0xb000));
    const uint8_t data[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    // Three ways of creation: a storable buffer, a uniform one with a shadow and a uniform one
    // without.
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
        // Guards the memcmp below, which would read past the vector if the buffer came out too
        // small.
        ASSERT_GE(gpu_bytes.size(), sizeof(data));
        EXPECT_EQ(0, memcmp(gpu_bytes.data(), data, sizeof(data)));
        // The padding: offsets 10 and 11 of the storable buffer, 10 to 15 of the uniform ones.
        for (size_t i = sizeof(data); i < gpu_bytes.size(); i++)
            EXPECT_EQ(gpu_bytes[i], 0) << i;
        // The caller's data needs to live only until creation returns, so the pointer must not
        // stay behind in the stored parameters.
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
    // Kept for the whole test, so that the checks below see what each later call did or did not
    // change.
    std::vector<uint8_t> &gpu_bytes = bytes(b->buf);
    ASSERT_EQ(gpu_bytes.size(), 32u);

    // Readable by the host and still without a staging copy, since the shadow can answer the
    // reads.
    EXPECT_FALSE(b->staging);
    standin::clear_calls();
    d3d11_buf_resolve(gpu_, buf); // never written: nothing to upload
    EXPECT_FALSE(b->dirty);
    EXPECT_EQ(standin::count_calls("UpdateSubresource"), 0);

    const uint32_t v = 0xa1b2c3d4;
    qv_buf_write(gpu_, buf, 4, &v, sizeof(v));
    // The write has reached only the shadow; the GPU copy still holds the zeros from creation.
    EXPECT_EQ(0, memcmp(gpu_bytes.data() + 4, "\0\0\0\0", 4));
    uint32_t back = 0;
    ASSERT_TRUE(qv_buf_read(gpu_, buf, 4, &back, sizeof(back)));
    EXPECT_EQ(back, v);
    // Both served by the shadow: no device call at all.
    EXPECT_EQ(standin::count_calls("UpdateSubresource"), 0);
    EXPECT_FALSE(standin::has_call("Map"));

    d3d11_buf_resolve(gpu_, buf);
    EXPECT_EQ(standin::count_calls("UpdateSubresource"), 1);
    EXPECT_EQ(0, memcmp(gpu_bytes.data(), b->shadow, 32));
    // The GPU copy is overwritten behind the backend's back: the next
    // resolve restores all 32 bytes from the shadow.
    memset(gpu_bytes.data(), 0x55, gpu_bytes.size());
    d3d11_buf_resolve(gpu_, buf);
    EXPECT_EQ(standin::count_calls("UpdateSubresource"), 2);
    std::vector<uint8_t> want(32, 0);
    memcpy(want.data() + 4, &v, sizeof(v));
    EXPECT_EQ(gpu_bytes, want);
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
    // The values run from 1 to 70 without repeats and without a zero, so a shifted write and a
    // write outside the box both differ from what is expected.
    for (int i = 0; i < 24; i++)
        pattern[i] = (uint8_t) (3 * i + 1);
    standin::clear_calls();
    qv_buf_write(gpu_, buf, 8, pattern, sizeof(pattern));
    // One UpdateSubresource with the byte box [8, 32): nothing outside it.
    EXPECT_EQ(standin::count_calls("UpdateSubresource"), 1);
    const std::vector<uint8_t> &gpu_bytes = bytes(d3d11_buf_of(buf)->buf);
    for (size_t i = 0; i < gpu_bytes.size(); i++) {
        const uint8_t want = i >= 8 && i < 32 ? pattern[i - 8] : 0;
        EXPECT_EQ(gpu_bytes[i], want) << i;
    }
    // Byte 13 of the buffer is byte 5 of the pattern, which was written at 8. The 10 bytes read
    // end at 23, inside the written range of 8 to 31.
    uint8_t out[10] = {};
    standin::clear_calls();
    ASSERT_TRUE(qv_buf_read(gpu_, buf, 13, out, sizeof(out)));
    EXPECT_EQ(0, memcmp(out, pattern + 5, sizeof(out)));
    // Through the staging copy: copy, map for reading, unmap.
    const std::vector<std::string> reads = { "CopyResource", "Map(READ)", "Unmap" };
    EXPECT_EQ(standin::world().calls, reads);
    qv_buf_destroy(gpu_, &buf);
}

// Storable and host-readable, so the read goes through the staging copy and meets Map. A failed
// mapping has to come back as false with the error's name in the log, not as silent garbage in
// `out`.
TEST_F(D3D11BufTex, ReadFailsWhenMapFails)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_buf_params bp = {};
    bp.size = 16;
    bp.storable = true;
    bp.host_readable = true;
    qv_buf buf = qv_buf_create(gpu_, &bp);
    ASSERT_TRUE(buf);
    // Failures are set by the name of the device call and stay in force until the map is cleared,
    // so this is undone before the buffer is destroyed.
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
    // Uniform and host-writable without a format gives a shadowed buffer, storable gives one with
    // a staging copy; the asserts after creation confirm it. Each byte is the seed plus its
    // offset, so a value tells both which buffer and which position it came from.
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
            // Seeds 100 and 0 keep the contents apart: the source holds 100 to 131, the
            // destination 0 to 31.
            qv_buf src = make(src_shadow, 100), dst = make(dst_shadow, 0);
            ASSERT_TRUE(src && dst);
            ASSERT_EQ(d3d11_buf_of(src)->shadow != nullptr, (bool) src_shadow);
            ASSERT_EQ(d3d11_buf_of(dst)->shadow != nullptr, (bool) dst_shadow);
            // Different offsets on the two sides, so that mixing them up shows: bytes 4 to 15 of
            // the source land at 8 to 19 of the destination.
            qv_buf_copy(gpu_, dst, 8, src, 4, 12);
            // A copy into a shadowed buffer stops at the shadow and marks it dirty. The GPU side
            // follows at the resolve, which has to come before the comparison with the device
            // bytes below.
            if (dst_shadow) {
                EXPECT_TRUE(d3d11_buf_of(dst)->dirty);
                d3d11_buf_resolve(gpu_, dst);
            }
            std::vector<uint8_t> out(32);
            ASSERT_TRUE(qv_buf_read(gpu_, dst, 0, out.data(), out.size()));
            for (int i = 0; i < 32; i++) {
                // Byte 8 must be 104 and byte 19 must be 115, both from the source; bytes 7 and 20
                // keep their own values 7 and 20.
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

// The one pairing that needs a readback: the source lives on the GPU only and the destination is a
// shadow, so the bytes have to be mapped. The copy has no return value, which leaves the log as
// the way to learn of the failure.
TEST_F(D3D11BufTex, CopyIntoShadowReportsReadFailure)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_buf_params bp = {};
    bp.size = 16;
    bp.storable = true;
    qv_buf src = qv_buf_create(gpu_, &bp);
    // The same parameter struct is turned into the shadowed destination; storable has to go first,
    // as uniform buffers refuse it.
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
    // No bytes arrived, so the destination must not be marked as if it had been written.
    EXPECT_FALSE(d3d11_buf_of(dst)->dirty);
    qv_buf_destroy(gpu_, &src);
    qv_buf_destroy(gpu_, &dst);
}

// The failing calls come in the order of creation, so there is more to undo each time: when a view
// fails, the buffer already exists. Both the null result and the live count are checked, since a
// null result alone would hide a leak.
TEST_F(D3D11BufTex, FailedCreationReleasesEverything)
{
    ASSERT_TRUE(make_gpu(0xb000));
    // Taken after the GPU exists, so that its own objects are part of the baseline.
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
        // Cleared before the next round, which would otherwise run with two failing calls and stop
        // at the earlier one.
        standin::world().fail.clear();
        EXPECT_EQ(standin::live(), before) << standin::live_dump();
    }
}

// ---------------------------------------------------------------------------
// Textures

struct tex_case {
    // As in buf_case, the first half is the request and the fields from `bind` on are the expected
    // resource and views.
    const char *name;
    // The feature level in the API's own encoding: 0xb000 is 11_0, 0xa000 is 10_0 and 0x9100 is
    // 9_1.
    int level;
    // A zero height or depth means that the dimension is absent: 16, 0, 0 is a 1-D texture and 8,
    // 8, 0 a 2-D one.
    int w, h, d;
    const char *format;
    bool sampleable, renderable, storable, blit_src, blit_dst, host_writable, host_readable;
    bool initial_data;
    UINT bind;
    D3D11_USAGE usage;
    bool staging, srv, rtv, uav;
};

// Two pairs of rows isolate one cause each. "immutable" and "writable_with_data" differ only in
// host_writable, which turns immutable usage into default. "blit_11_0" and "blit_10_0" differ only
// in the level, which turns the unordered-access view of a blit target into a render-target view.
// The first row carries bind flags although it gets no view at all, and staging copies appear only
// with host_readable.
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
        // Absent dimensions count as one here, so the 1-D row gets 16 x 1 x 1 texels of 4 bytes,
        // that is 64, and not an empty array.
        std::vector<uint8_t> init((size_t) c.w * std::max(c.h, 1) * std::max(c.d, 1) *
                                  tp.format->texel_size);
        for (size_t i = 0; i < init.size(); i++)
            init[i] = (uint8_t) (i * 7);
        // Attached only for rows that ask for it, since the mere presence of data decides between
        // immutable and default usage.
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
        // -1 marks a texture that is not a slice of an array; a created texture is never one.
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
        // Destroyed inside the loop because the next make_gpu overwrites the handle, which would
        // leak this GPU. The live count after it names the row at fault, which the one in TearDown
        // could not.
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
    // With the rectangle and pitches left at zero the transfer covers the whole texture with
    // tightly packed rows.
    qv_tex_transfer_params up = {};
    up.tex = tex;
    up.ptr = full.data();
    ASSERT_TRUE(qv_tex_upload(gpu_, &up));
    EXPECT_EQ(bytes(d3d11_tex_of(tex)->res), full);

    const size_t pitch = 40; // 6 texels wide box, 16 bytes of padding per row
    // Filled with 0xee so that bytes the download should not touch can be told from bytes it
    // wrote.
    std::vector<uint8_t> out(pitch * 4, 0xee);
    qv_tex_transfer_params down = {};
    down.tex = tex;
    // The order is x0, y0, z0, x1, y1, z1 with exclusive ends: columns 5 to 10 and rows 2 to 5, a
    // box of 6 by 4 texels.
    down.rc = { 5, 2, 0, 11, 6, 1 };
    down.row_pitch = pitch;
    down.ptr = out.data();
    ASSERT_TRUE(qv_tex_download(gpu_, &down)) << logs_.dump();
    // The first 24 bytes of an output row are the box's 6 texels; the first byte of all comes from
    // offset (2 * 16 + 5) * 4 = 148 of the texture. The other 16 bytes are the caller's padding
    // and must still be 0xee.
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
    // A box of 2 by 2 texels read at a pitch of 40, so only 8 of each 40 bytes belong to the
    // texture. If the rest were copied too, the neighbours to the right would turn to 0x11.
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

// Rows of 2 bytes at a pitch of 4 and slices at a pitch of 16, while two rows fill only 8 bytes. A
// download that steps from slice to slice by rows times row pitch would put the second slice at 8
// instead of 16.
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
    // Values 1 to 36, one per texel, so each expected byte names exactly one place in the volume.
    for (size_t i = 0; i < full.size(); i++)
        full[i] = (uint8_t) (i + 1);
    qv_tex_transfer_params up = {};
    up.tex = tex;
    up.ptr = full.data();
    ASSERT_TRUE(qv_tex_upload(gpu_, &up));

    std::vector<uint8_t> out(2 * 2 * 8, 0);
    qv_tex_transfer_params down = {};
    down.tex = tex;
    // The box leaves out the first column, row and slice, so a missed offset in any of the three
    // directions shows.
    down.rc = { 1, 1, 1, 3, 3, 3 };
    down.row_pitch = 4;
    down.depth_pitch = 16;
    down.ptr = out.data();
    ASSERT_TRUE(qv_tex_download(gpu_, &down)) << logs_.dump();
    // The byte at output 0 comes from texel (1, 1, 1), index 12 + 4 + 1 = 17, and so holds 18.
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++)
                EXPECT_EQ(out[z * 16 + y * 4 + x],
                          full[(size_t) (z + 1) * w * h + (y + 1) * w + (x + 1)]);
    qv_tex_destroy(gpu_, &tex);
}

// The download copies to the staging texture and then maps it; only the second step fails here,
// and the call must report it by returning false.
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
    int level;
    const char *format;
    bool renderable;
    // The member that is filled in (f, u or i) has to fit the type of the format, as the clear
    // picks its interpretation by that type.
    qv_clear_color color;
    // In memory order, which is little endian: 0xdeadbeef appears as ef be ad de. Wider texels are
    // checked in these four bytes only.
    uint8_t want[4];  // the first four bytes of every texel
    const char *call; // the clear the device receives
};

// Integer formats clear through the unordered-access view with the bits as
// they are, else through the render target with the values as floats; float
// formats prefer the render target. Clear targets are blit destinations,
// which are storable from 11_0 on and render targets below. The stand-in
// encodes the texels.
TEST_F(D3D11BufTex, ClearsByFormatType)
{
    // Where the same format appears with renderable set and unset, or at 0xb000 and 0xa000, the
    // rows show which condition moves the clear from one view to the other. Signed values are
    // expected in two's complement, so -3 in 8 bits is 0xfd.
    const clear_case cases[] = {
        { 0xb000, "rgba8", true, { .f = { 1, 0, 1, 0 } }, { 255, 0, 255, 0 },
          "ClearRenderTargetView" },
        { 0xb000, "rgba8", false, { .f = { 0, 1, 0, 1 } }, { 0, 255, 0, 255 },
          "ClearUnorderedAccessViewFloat" },
        { 0xa000, "rgba8", false, { .f = { 1, 1, 0, 0 } }, { 255, 255, 0, 0 },
          "ClearRenderTargetView" },
        { 0xb000, "rgba8u", false, { .u = { 1, 2, 3, 250 } }, { 1, 2, 3, 250 },
          "ClearUnorderedAccessViewUint" },
        { 0xb000, "rgba8u", true, { .u = { 9, 8, 7, 6 } }, { 9, 8, 7, 6 },
          "ClearUnorderedAccessViewUint" },
        { 0xa000, "rgba8u", false, { .u = { 4, 5, 6, 7 } }, { 4, 5, 6, 7 },
          "ClearRenderTargetView" },
        { 0xb000, "rgba8i", false, { .i = { -1, 2, -3, 4 } }, { 0xff, 2, 0xfd, 4 },
          "ClearUnorderedAccessViewUint" },
        { 0xa000, "rgba8i", false, { .i = { -1, 2, -3, 4 } }, { 0xff, 2, 0xfd, 4 },
          "ClearRenderTargetView" },
        // 32-bit values beyond a float's 24-bit mantissa survive the UAV path.
        { 0xb000, "r32u", false, { .u = { 0xdeadbeef, 0, 0, 0 } }, { 0xef, 0xbe, 0xad, 0xde },
          "ClearUnorderedAccessViewUint" },
        { 0xa000, "r32i", false, { .i = { -2, 0, 0, 0 } }, { 0xfe, 0xff, 0xff, 0xff },
          "ClearRenderTargetView" },
        // Half floats: 0.5 = 0x3800, -2 = 0xc000; 1.0f = 0x3f800000.
        { 0xb000, "rgba16hf", false, { .f = { 0.5f, -2, 0, 0 } }, { 0x00, 0x38, 0x00, 0xc0 },
          "ClearUnorderedAccessViewFloat" },
        { 0xb000, "rgba32f", true, { .f = { 1, 0, 0, 0 } }, { 0x00, 0x00, 0x80, 0x3f },
          "ClearRenderTargetView" },
    };
    for (const clear_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " at " << std::hex << c.level
                                        << (c.renderable ? " renderable" : ""));
        standin::reset();
        ASSERT_TRUE(make_gpu(c.level));
        qv_tex_params tp = {};
        tp.w = 2;
        tp.h = 2;
        tp.format = fmt(c.format);
        ASSERT_TRUE(tp.format);
        tp.renderable = c.renderable;
        tp.blit_dst = true;
        qv_tex tex = qv_tex_create(gpu_, &tp);
        ASSERT_TRUE(tex) << logs_.dump();
        // Dropped after creation, so that only the device calls of the clear itself are counted.
        standin::clear_calls();
        qv_tex_clear_ex(gpu_, tex, c.color);
        // One clear of any kind; the next check then says which. Without the count, a clear
        // through both views would pass.
        EXPECT_EQ(standin::count_calls("Clear"), 1);
        EXPECT_TRUE(standin::has_call(c.call)) << c.call;
        const std::vector<uint8_t> &b = bytes(d3d11_tex_of(tex)->res);
        const size_t texel = tp.format->texel_size;
        // Four texels, tightly packed. The loop below relies on this size when it steps through
        // them.
        ASSERT_EQ(b.size(), 4 * texel);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(0, memcmp(b.data() + texel * i, c.want, 4)) << "texel " << i;
        qv_tex_destroy(gpu_, &tex);
        qv_d3d11_destroy(&d3d11_);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

// Identical rectangles of one DXGI format are a plain copy, also between
// formats of different names.
TEST_F(D3D11BufTex, BlitOfEqualRectanglesCopies)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_fmt a = fmt("rgba8");
    // Looked up directly and not through fmt(), so a missing "rgb8" is no failure here; the
    // destination then simply keeps the source's format.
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
    // Reset so that the destination does not start with the source's bytes, which would make the
    // comparison pass without any blit.
    tp.initial_data = nullptr;
    // The second name is used only if it can be blitted and maps to the same DXGI format;
    // otherwise the blit would not be a plain copy.
    if (b && (b->caps & QV_FMT_CAP_BLITTABLE) && d3d11_dxgi_format(b) == d3d11_dxgi_format(a))
        tp.format = b;
    qv_tex dst = qv_tex_create(gpu_, &tp);
    ASSERT_TRUE(src && dst) << logs_.dump();

    qv_tex_blit_params bp = {};
    bp.src = src;
    bp.dst = dst;
    // Four by two texels at (2, 1), away from the corner, so that an ignored offset is noticed.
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
    // One component of 8 bits: an element of the texel buffer is a single colour component of the
    // host data, not a whole 3-byte texel.
    EXPECT_EQ(t->texel_fmt->num_components, 1);
    EXPECT_EQ(t->texel_fmt->host_bits[0], 8);
    // The request did not ask for storable. Creation adds it, because the upload's shader writes
    // the texture through its unordered-access view.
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
    // The comma at the end of the pattern matters: it keeps bind=8, the shader-resource flag
    // alone, from matching bind=88, where the unordered-access flag is set as well.
    snprintf(uniform_texel, sizeof(uniform_texel), "CreateBuffer(28,bind=%x,",
             (unsigned) D3D11_BIND_SHADER_RESOURCE);
    EXPECT_TRUE(standin::has_call(uniform_texel)) << uniform_texel;
    ASSERT_EQ(standin::draws().size(), dispatches + 1);
    const standin::draw_record &d = standin::draws().back();
    EXPECT_EQ(d.kind, "Dispatch");
    ASSERT_FALSE(d.uavs_cs.empty());
    EXPECT_EQ(d.uavs_cs[0], t->uav);

    std::vector<uint8_t> out(28);
    // Takes over the texture and the pitch of the upload, so both directions need the same 28
    // bytes.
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
    // Describes a texture that can be wrapped as it is: one mip level, one slice, one sample,
    // default usage. The tests then change the single field they are about. The mip and sample
    // counts must be set, as 0 levels asks for a full chain and 0 samples is invalid.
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

// Each case breaks one rule and expects the matching message, since a null result alone could come
// from a different check. The reference count of the host's texture has to be the same afterwards,
// so a refused wrap gives back what it took.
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
    // Several rows look alike here because what makes them unfit is set below the table. Slice 4
    // of an array of 4 is the first one beyond the end, as slices count from 0. The staging row
    // has no bind flags, which staging usage does not allow.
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
    // These lines address the rows by position, so a row inserted or moved above needs the indices
    // to follow.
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
        // Taken right after creation; the comparison is relative, so it does not depend on the
        // count a new texture starts with.
        const ULONG refs = standin::refs(host);
        logs_.clear();
        qv_d3d11_wrap_params wp = {};
        wp.tex = host;
        wp.array_slice = c.array_slice;
        EXPECT_FALSE(qv_d3d11_wrap(gpu_, &wp));
        EXPECT_GE(logs_.find(c.msg, QV_LOG_ERROR), 0) << logs_.dump();
        EXPECT_EQ(standin::refs(host), refs);
        // Gives up the test's own reference, without which TearDown would count the texture as
        // live.
        host->Release();
    }

    // A buffer is a resource like the textures and fits the parameter's type, so the refusal has
    // to come from what the resource turns out to be at run time.
    D3D11_BUFFER_DESC bd = {};
    bd.ByteWidth = 16;
    bd.BindFlags = D3D11_BIND_VERTEX_BUFFER;
    ID3D11Buffer *buf = standin::make_buffer(bd);
    ASSERT_TRUE(buf);
    qv_d3d11_wrap_params wp = {};
    wp.tex = buf;
    logs_.clear();
    const ULONG buf_refs = standin::refs(buf);
    EXPECT_FALSE(qv_d3d11_wrap(gpu_, &wp));
    EXPECT_GE(logs_.find("Resource is not suitable to wrap", QV_LOG_ERROR), 0) << logs_.dump();
    EXPECT_EQ(standin::refs(buf), buf_refs);
    buf->Release();

    // Null parameters must be refused before any field is read.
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
    // The baseline for two checks: plus four while the texture is wrapped, and back to this number
    // after it is destroyed.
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
    // Zero, not one: that is how the parameters say that a texture has two dimensions.
    EXPECT_EQ(tex->params.d, 0);
    EXPECT_STREQ(tex->params.format->name, "rgba8");
    EXPECT_TRUE(tex->params.sampleable);
    EXPECT_TRUE(tex->params.renderable);
    EXPECT_TRUE(tex->params.storable);
    EXPECT_TRUE(tex->params.blit_src);
    EXPECT_TRUE(tex->params.blit_dst);
    // The uses follow from the three bind flags, but host transfers stay off for this wrapped
    // texture.
    EXPECT_FALSE(tex->params.host_readable);
    EXPECT_FALSE(tex->params.host_writable);
    ASSERT_TRUE(t->srv && t->rtv && t->uav);

    // A clear through the slice's views touches that slice only.
    qv_clear_color c = {};
    c.f[0] = 1;
    d3d11_tex_clear(gpu_, tex, c);
    const std::vector<uint8_t> &b = bytes(t->res);
    // 16 * 8 texels of 4 bytes are 512 bytes, so slice 2 starts at byte 1024 of 2048.
    const size_t slice = 16 * 8 * 4;
    ASSERT_EQ(b.size(), 4 * slice);
    // Looks at the first byte of each slice, the red component: 1.0 is stored as 255 in slice 2,
    // and the others must still be 0.
    for (int s = 0; s < 4; s++)
        EXPECT_EQ(b[s * slice], s == 2 ? 255 : 0) << "slice " << s;

    // Each view is an array view of slice 2 alone.
    const D3D11_SHADER_RESOURCE_VIEW_DESC sd = standin::srv_desc(t->srv);
    EXPECT_EQ(sd.ViewDimension, D3D11_SRV_DIMENSION_TEXTURE2DARRAY);
    EXPECT_EQ(sd.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(sd.Texture2DArray.FirstArraySlice, 2u);
    EXPECT_EQ(sd.Texture2DArray.ArraySize, 1u);
    EXPECT_EQ(sd.Texture2DArray.MipLevels, 1u);
    const D3D11_RENDER_TARGET_VIEW_DESC rd = standin::rtv_desc(t->rtv);
    EXPECT_EQ(rd.ViewDimension, D3D11_RTV_DIMENSION_TEXTURE2DARRAY);
    EXPECT_EQ(rd.Texture2DArray.FirstArraySlice, 2u);
    EXPECT_EQ(rd.Texture2DArray.ArraySize, 1u);
    const D3D11_UNORDERED_ACCESS_VIEW_DESC ud = standin::uav_desc(t->uav);
    EXPECT_EQ(ud.ViewDimension, D3D11_UAV_DIMENSION_TEXTURE2DARRAY);
    EXPECT_EQ(ud.Texture2DArray.FirstArraySlice, 2u);
    EXPECT_EQ(ud.Texture2DArray.ArraySize, 1u);

    // Invalidation discards the slice through its render-target view, never
    // the whole array.
    qv_tex_invalidate(gpu_, tex);
    ASSERT_EQ(standin::world().discarded_views.size(), 1u);
    EXPECT_EQ(standin::world().discarded_views[0], static_cast<ID3D11View *>(t->rtv));
    EXPECT_TRUE(standin::world().discarded_resources.empty());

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
    // The bit is taken out of the texture's own flags before the uses are derived, so the texture
    // ends up neither sampleable nor with a shader-resource view although the host created it as
    // bindable.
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
    // With a format given, the size is the caller's too: 30 by 10 is reported although the texture
    // has 32 by 16.
    wp.fmt = DXGI_FORMAT_R8G8B8A8_UNORM;
    wp.w = 30;
    wp.h = 10;
    tex = qv_d3d11_wrap(gpu_, &wp);
    ASSERT_TRUE(tex) << logs_.dump();
    EXPECT_EQ(tex->params.w, 30);
    EXPECT_EQ(tex->params.h, 10);
    qv_tex_destroy(gpu_, &tex);

    // The first wrap left the size at zero and succeeded because it gave no format. Together with
    // a format a width of zero is refused.
    wp.w = 0;
    logs_.clear();
    EXPECT_FALSE(qv_d3d11_wrap(gpu_, &wp));
    host->Release();
}

TEST_F(D3D11BufTex, InvalidateDiscardsThroughViews)
{
    ASSERT_TRUE(make_gpu(0xb000));
    // No bind flags, so the wrap can create no view at all.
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
    // The counterpart with a view: the texture is renderable and stands alone, so the discard goes
    // through.
    d3d11_tex_invalidate(gpu_, tex);
    EXPECT_TRUE(standin::has_call("DiscardView"));
    qv_tex_destroy(gpu_, &tex);
}

// ---------------------------------------------------------------------------
// Views of buffers, checked against the published enumerator values

TEST_F(D3D11BufTex, BufferViewsCoverWholeElements)
{
    ASSERT_TRUE(make_gpu(0xb000));

    // 10 storable bytes: 12 in the buffer, raw views of 3 words.
    qv_buf_params bp = {};
    bp.size = 10;
    bp.storable = true;
    qv_buf buf = qv_buf_create(gpu_, &bp);
    ASSERT_TRUE(buf) << logs_.dump();
    const qv_buf_d3d11 *b = d3d11_buf_of(buf);
    EXPECT_EQ(standin::buffer_width(b->buf), 12u);
    const D3D11_SHADER_RESOURCE_VIEW_DESC rs = standin::srv_desc(b->raw_srv);
    // Compared with plain numbers instead of the header's names, so that a wrong value in the
    // headers the backend is built with would show up too.
    EXPECT_EQ((int) rs.Format, 39);        // DXGI_FORMAT_R32_TYPELESS
    EXPECT_EQ((int) rs.ViewDimension, 11); // D3D11_SRV_DIMENSION_BUFFEREX
    EXPECT_EQ(rs.BufferEx.FirstElement, 0u);
    // 12 bytes in words of 4. Counting from the requested 10 bytes and rounding down would give 2
    // and cut off the last two bytes.
    EXPECT_EQ(rs.BufferEx.NumElements, 3u);
    EXPECT_EQ(rs.BufferEx.Flags, 1u); // D3D11_BUFFEREX_SRV_FLAG_RAW
    const D3D11_UNORDERED_ACCESS_VIEW_DESC ru = standin::uav_desc(b->raw_uav);
    EXPECT_EQ((int) ru.Format, 39);
    EXPECT_EQ((int) ru.ViewDimension, 1); // D3D11_UAV_DIMENSION_BUFFER
    EXPECT_EQ(ru.Buffer.FirstElement, 0u);
    EXPECT_EQ(ru.Buffer.NumElements, 3u);
    EXPECT_EQ(ru.Buffer.Flags, 1u); // D3D11_BUFFER_UAV_FLAG_RAW
    // The buffer was given no format, and typed views exist only with one.
    EXPECT_FALSE(b->texel_srv || b->texel_uav);
    qv_buf_destroy(gpu_, &buf);

    // Typed views count texels of the format, the last one possibly partial.
    struct typed_case {
        const char *format;
        size_t size;
        bool uniform;
        int dxgi; // published DXGI_FORMAT value
        // Size divided by the texel size, rounded up: 6 bytes of r32f are 2 elements, 12 bytes are
        // 3.
        UINT elements;
    } cases[] = {
        { "rgba8", 16, false, 28, 4 }, // DXGI_FORMAT_R8G8B8A8_UNORM
        { "r32f", 6, true, 41, 2 },    // DXGI_FORMAT_R32_FLOAT
        { "r32f", 12, false, 41, 3 },
    };
    for (const typed_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.size);
        qv_buf_params tp = {};
        tp.size = c.size;
        tp.uniform = c.uniform;
        tp.storable = !c.uniform;
        tp.format = fmt(c.format);
        qv_buf tb = qv_buf_create(gpu_, &tp);
        ASSERT_TRUE(tb) << logs_.dump();
        const qv_buf_d3d11 *t = d3d11_buf_of(tb);
        // Uniform texel buffers get the shader-resource view; storable ones
        // both, as a shader that only reads them binds the former.
        ASSERT_TRUE(t->texel_srv);
        EXPECT_EQ(t->texel_uav != nullptr, !c.uniform);
        const D3D11_SHADER_RESOURCE_VIEW_DESC sd = standin::srv_desc(t->texel_srv);
        EXPECT_EQ((int) sd.Format, c.dxgi);
        EXPECT_EQ((int) sd.ViewDimension, 1); // D3D11_SRV_DIMENSION_BUFFER
        EXPECT_EQ(sd.Buffer.FirstElement, 0u);
        EXPECT_EQ(sd.Buffer.NumElements, c.elements);
        if (t->texel_uav) {
            const D3D11_UNORDERED_ACCESS_VIEW_DESC ud = standin::uav_desc(t->texel_uav);
            EXPECT_EQ((int) ud.Format, c.dxgi);
            EXPECT_EQ((int) ud.ViewDimension, 1);
            EXPECT_EQ(ud.Buffer.NumElements, c.elements);
            // Typed views carry no flags, unlike the raw ones above, which need the raw flag.
            EXPECT_EQ(ud.Buffer.Flags, 0u);
        }
        qv_buf_destroy(gpu_, &tb);
    }
}

// ---------------------------------------------------------------------------
// Native transfers: byte-exact round trips at the caller's pitches

struct native_case {
    // Just a format and a size; the pitches, contents and expectations are worked out in the test.
    const char *format;
    int w, h, d;
};

TEST_F(D3D11BufTex, NativeRoundTripsAtCallerPitches)
{
    ASSERT_TRUE(make_gpu(0xb000));
    // Odd widths give rows such as 5 bytes of r8 that are no multiple of a word, which exposes
    // hidden alignment. The list covers texels of 1 to 16 bytes and 1-D, 2-D and 3-D textures; a
    // height of 0 and a height of 1 both appear.
    const native_case cases[] = {
        { "r8", 5, 3, 0 },      { "rg16", 5, 3, 0 },  { "rgba32f", 3, 2, 0 },
        { "bgra8", 5, 2, 0 },   { "r32u", 7, 0, 0 },  { "rgba16hf", 3, 2, 2 },
        { "rgba8", 4, 3, 3 },   { "r16", 9, 1, 0 },
    };
    for (const native_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.w << "x" << c.h << "x" << c.d);
        qv_tex_params tp = {};
        tp.w = c.w;
        tp.h = c.h;
        tp.d = c.d;
        tp.format = fmt(c.format);
        ASSERT_TRUE(tp.format);
        // Emulated formats take another path, through texel buffers, and would make this test
        // check something else.
        ASSERT_FALSE(tp.format->emulated);
        tp.host_writable = true;
        tp.host_readable = true;
        qv_tex tex = qv_tex_create(gpu_, &tp);
        ASSERT_TRUE(tex) << logs_.dump();

        const size_t ts = tp.format->texel_size;
        const size_t rows = std::max(c.h, 1), slices = std::max(c.d, 1);
        const size_t row = c.w * ts;
        // Upload: two texels of padding per row and one row per slice.
        const size_t up_pitch = row + 2 * ts, up_depth = up_pitch * (rows + 1);
        std::vector<uint8_t> host(up_depth * slices, 0);
        std::vector<uint8_t> tight(row * rows * slices);
        for (size_t z = 0; z < slices; z++)
            for (size_t y = 0; y < rows; y++)
                for (size_t x = 0; x < row; x++) {
                    const uint8_t v = (uint8_t) (z * 97 + y * 31 + x * 7 + 1);
                    host[z * up_depth + y * up_pitch + x] = v;
                    tight[(z * rows + y) * row + x] = v;
                }
        qv_tex_transfer_params up = {};
        up.tex = tex;
        up.ptr = host.data();
        up.row_pitch = up_pitch;
        up.depth_pitch = up_depth;
        ASSERT_TRUE(qv_tex_upload(gpu_, &up)) << logs_.dump();
        // The padding in the host buffer is zero, so a row or slice taken from the wrong place
        // would show as zeros or as shifted values.
        EXPECT_EQ(bytes(d3d11_tex_of(tex)->res), tight);

        // Download at other pitches; the stand-in maps rows 256 bytes wide.
        const size_t down_pitch = row + ts, down_depth = down_pitch * (rows + 2);
        std::vector<uint8_t> out(down_depth * slices, 0xee);
        qv_tex_transfer_params down = {};
        down.tex = tex;
        down.ptr = out.data();
        down.row_pitch = down_pitch;
        down.depth_pitch = down_depth;
        ASSERT_TRUE(qv_tex_download(gpu_, &down)) << logs_.dump();
        // Runs over the whole output including the two spare rows of each slice, so it checks the
        // bytes that must be untouched as well as the texels.
        for (size_t z = 0; z < slices; z++)
            for (size_t y = 0; y < rows + 2 && z * down_depth + y * down_pitch < out.size();
                 y++)
                for (size_t x = 0; x < down_pitch; x++) {
                    const size_t at = z * down_depth + y * down_pitch + x;
                    if (at >= out.size())
                        break;
                    const uint8_t want = y < rows && x < row ? tight[(z * rows + y) * row + x]
                                                             : 0xee;
                    // ASSERT stops at the first wrong byte; one wrong pitch would otherwise report
                    // nearly all of them.
                    ASSERT_EQ(out[at], want) << "z " << z << " y " << y << " x " << x;
                }
        qv_tex_destroy(gpu_, &tex);
    }
}

// ---------------------------------------------------------------------------
// Emulated formats: texel buffers and a compute pass (recorded, not run)

TEST_F(D3D11BufTex, EmulatedFormatsHandTheHostBytesToTheShader)
{
    ASSERT_TRUE(make_gpu(0xb000));
    for (const char *name : { "rgb8", "rgb16", "r16f" }) {
        SCOPED_TRACE(name);
        qv_fmt f = fmt(name);
        ASSERT_TRUE(f && f->emulated);
        qv_tex_params tp = {};
        tp.w = 3;
        tp.h = 2;
        tp.format = f;
        tp.host_writable = true;
        tp.host_readable = true;
        qv_tex tex = qv_tex_create(gpu_, &tp);
        ASSERT_TRUE(tex) << logs_.dump();
        const qv_tex_d3d11 *t = d3d11_tex_of(tex);
        ASSERT_TRUE(t->texel_fmt);
        EXPECT_EQ(t->texel_fmt->num_components, 1);
        EXPECT_EQ(t->texel_fmt->type, f->type);
        // The texel format follows the type and width of the format's first component, so the
        // shader reads the host's data one component at a time.
        EXPECT_EQ(t->texel_fmt->host_bits[0], f->host_bits[0]);
        EXPECT_TRUE(t->texel_fmt->caps & QV_FMT_CAP_TEXEL_UNIFORM);
        ASSERT_TRUE(t->uav);

        // Rows padded by one texel: the buffer spans one pitch and a row.
        const size_t ts = f->texel_size, pitch = 4 * ts, n = pitch + 3 * ts;
        std::vector<uint8_t> host(n);
        for (size_t i = 0; i < n; i++)
            host[i] = (uint8_t) (i * 11 + 3);
        qv_tex_transfer_params up = {};
        up.tex = tex;
        up.row_pitch = pitch;
        up.ptr = host.data();
        // Buffers alive before the transfer; the count must return to this after both directions,
        // as the texel buffer is only temporary.
        const int buffers = standin::live("buffer");
        const size_t draws = standin::draws().size();
        // Emptied first, so the last recorded entry can only come from the upload below.
        standin::world().buffer_inits.clear();
        standin::clear_calls();
        ASSERT_TRUE(qv_tex_upload(gpu_, &up)) << logs_.dump();
        char call[64];
        snprintf(call, sizeof(call), "CreateBuffer(%zu,bind=%x,", n,
                 (unsigned) D3D11_BIND_SHADER_RESOURCE);
        EXPECT_TRUE(standin::has_call(call)) << call;
        ASSERT_FALSE(standin::world().buffer_inits.empty());
        const std::vector<uint8_t> &handed = standin::world().buffer_inits.back();
        ASSERT_EQ(handed.size(), n);
        // The padding bytes are included: the host's bytes are passed on as they are, and skipping
        // the padding is left to the shader.
        EXPECT_EQ(handed, host);
        ASSERT_EQ(standin::draws().size(), draws + 1);
        EXPECT_EQ(standin::draws().back().kind, "Dispatch");
        ASSERT_FALSE(standin::draws().back().uavs_cs.empty());
        EXPECT_EQ(standin::draws().back().uavs_cs[0], t->uav);
        EXPECT_EQ(standin::live("buffer"), buffers) << "temporary buffer left alive";

        // The shader writes the texel buffer, which is read back whole: the
        // stand-in ran nothing, so the n bytes are the buffer's zeros.
        std::vector<uint8_t> out(n + 8, 0xee);
        qv_tex_transfer_params down = up;
        down.ptr = out.data();
        standin::clear_calls();
        ASSERT_TRUE(qv_tex_download(gpu_, &down)) << logs_.dump();
        // Storable: the width rounded up to whole words.
        snprintf(call, sizeof(call), "CreateBuffer(%zu,bind=%x,", (n + 3) / 4 * 4,
                 (unsigned) (D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE));
        EXPECT_TRUE(standin::has_call(call)) << call;
        EXPECT_TRUE(standin::has_call("Map(READ)"));
        ASSERT_EQ(standin::draws().size(), draws + 2);
        EXPECT_EQ(standin::draws().back().kind, "Dispatch");
        // Zeros in the first n bytes show that the buffer was read back in full, and 0xee after
        // them shows that the copy stopped there.
        for (size_t i = 0; i < out.size(); i++)
            EXPECT_EQ(out[i], i < n ? 0 : 0xee) << i;
        EXPECT_EQ(standin::live("buffer"), buffers);
        qv_tex_destroy(gpu_, &tex);
    }
}

// Initial data of an emulated texture goes through the same upload, which
// the texture allows only for the call.
TEST_F(D3D11BufTex, EmulatedInitialDataIsUploaded)
{
    ASSERT_TRUE(make_gpu(0xb000));
    // Eight texels of 3 bytes, tightly packed, so the texel buffer must receive exactly these 24
    // bytes.
    std::vector<uint8_t> init(4 * 2 * 3);
    for (size_t i = 0; i < init.size(); i++)
        init[i] = (uint8_t) (200 - i);
    qv_tex_params tp = {};
    tp.w = 4;
    tp.h = 2;
    tp.format = fmt("rgb8");
    tp.sampleable = true;
    tp.initial_data = init.data();
    const size_t draws = standin::draws().size();
    qv_tex tex = qv_tex_create(gpu_, &tp);
    ASSERT_TRUE(tex) << logs_.dump();
    // The texture was not asked to be writable by the host, and after the upload during creation
    // it must say so again.
    EXPECT_FALSE(tex->params.host_writable);
    EXPECT_EQ(tex->params.initial_data, nullptr);
    // A native texture with data and no host writes would be immutable. This one is filled by a
    // shader, which needs default usage.
    EXPECT_EQ(standin::inspect(d3d11_tex_of(tex)->res).usage, D3D11_USAGE_DEFAULT);
    ASSERT_FALSE(standin::world().buffer_inits.empty());
    EXPECT_EQ(standin::world().buffer_inits.back(), init);
    ASSERT_EQ(standin::draws().size(), draws + 1);
    EXPECT_EQ(standin::draws().back().kind, "Dispatch");
    qv_tex_destroy(gpu_, &tex);
}

TEST_F(D3D11BufTex, EmulatedTransferFailures)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_tex_params tp = {};
    tp.w = 4;
    tp.h = 2;
    tp.format = fmt("rgb8");
    tp.host_writable = true;
    tp.host_readable = true;
    qv_tex tex = qv_tex_create(gpu_, &tp);
    ASSERT_TRUE(tex) << logs_.dump();
    std::vector<uint8_t> host(4 * 2 * 3, 1);
    // Used for uploads and downloads alike; only the fields that both need are set.
    qv_tex_transfer_params tr = {};
    tr.tex = tex;
    tr.ptr = host.data();
    // The limits are const for users of the GPU. The test lowers them in place, so it reaches the
    // fallbacks without needing large textures, and puts the saved copy back afterwards.
    qv_gpu_limits &limits = const_cast<qv_gpu_limits &>(gpu_->limits);
    const qv_gpu_limits saved = limits;

    // Larger than both buffer limits.
    limits.max_ubo_size = 8;
    limits.max_ssbo_size = 16;
    logs_.clear();
    EXPECT_FALSE(qv_tex_upload(gpu_, &tr));
    EXPECT_GE(logs_.find("Texel buffer size requirements exceed GPU capabilities, failed "
                         "uploading!", QV_LOG_ERROR), 0) << logs_.dump();
    // Too large for a uniform buffer only: a storable one.
    limits.max_ssbo_size = saved.max_ssbo_size;
    standin::clear_calls();
    EXPECT_TRUE(qv_tex_upload(gpu_, &tr)) << logs_.dump();
    char call[64];
    snprintf(call, sizeof(call), "CreateBuffer(24,bind=%x,",
             (unsigned) (D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE));
    EXPECT_TRUE(standin::has_call(call)) << call;
    limits = saved;

    // Set after the texture exists, so what fails is the temporary buffer of each transfer.
    standin::world().fail["CreateBuffer"] = E_OUTOFMEMORY;
    logs_.clear();
    EXPECT_FALSE(qv_tex_upload(gpu_, &tr));
    EXPECT_GE(logs_.find("Failed creating buffer for tex upload fallback!", QV_LOG_ERROR), 0)
        << logs_.dump();
    logs_.clear();
    EXPECT_FALSE(qv_tex_download(gpu_, &tr));
    EXPECT_GE(logs_.find("Failed creating buffer for tex download fallback!", QV_LOG_ERROR), 0)
        << logs_.dump();
    standin::world().fail.clear();
    qv_tex_destroy(gpu_, &tex);

    // More texels than a texel buffer holds.
    limits.max_buffer_texels = 4 * 2 * 3 - 1;
    logs_.clear();
    EXPECT_FALSE(qv_tex_create(gpu_, &tp));
    EXPECT_GE(logs_.find("Failed creating texture with emulated texture format: texture "
                         "dimensions exceed maximum texel buffer size! Try again with a "
                         "different (non-emulated) format?", QV_LOG_ERROR), 0)
        << logs_.dump();
    limits = saved;
}

// ---------------------------------------------------------------------------
// Blits: a plain copy for identical rectangles of one DXGI format, else the
// shader fallback (compute from 11_0, raster below)

struct blit_case {
    const char *name;
    int level;
    const char *src_fmt, *dst_fmt;
    // Given as x0, y0, z0, x1, y1, z1. A start above its end means that the axis runs backwards.
    qv_rect3d src_rc, dst_rc;
    // For the shader paths the text is at the same time the kind of draw record that is expected.
    const char *path; // "copy", "Dispatch" or "Draw"
};

TEST_F(D3D11BufTex, BlitPaths)
{
    // "flipped_alike" and "mirrored" belong together: when both rectangles run backwards in the
    // same way the texels keep their places and a copy will do, but a flip on one side needs the
    // shader. "moved" has equal sizes and formats and still takes the shader, because only
    // identical rectangles are copied.
    const blit_case cases[] = {
        { "same_format", 0xb000, "rgba8", "rgba8", { 2, 1, 0, 6, 3, 1 }, { 2, 1, 0, 6, 3, 1 },
          "copy" },
        // "rgb8" is emulated on R8G8B8A8_UNORM: another name, the same format.
        { "names_differ", 0xb000, "rgba8", "rgb8", { 2, 1, 0, 6, 3, 1 }, { 2, 1, 0, 6, 3, 1 },
          "copy" },
        { "flipped_alike", 0xb000, "rgba8", "rgba8", { 6, 3, 0, 2, 1, 1 }, { 6, 3, 0, 2, 1, 1 },
          "copy" },
        { "below_11_copy", 0xa000, "rgba8", "rgba8", { 1, 0, 0, 5, 4, 1 }, { 1, 0, 0, 5, 4, 1 },
          "copy" },
        { "moved", 0xb000, "rgba8", "rgba8", { 0, 0, 0, 4, 2, 1 }, { 4, 2, 0, 8, 4, 1 },
          "Dispatch" },
        { "scaled", 0xb000, "rgba8", "rgba8", { 0, 0, 0, 4, 2, 1 }, { 0, 0, 0, 8, 4, 1 },
          "Dispatch" },
        { "mirrored", 0xb000, "rgba8", "rgba8", { 0, 0, 0, 8, 4, 1 }, { 8, 0, 0, 0, 4, 1 },
          "Dispatch" },
        { "format_differs", 0xb000, "rgba8", "bgra8", { 0, 0, 0, 8, 4, 1 },
          { 0, 0, 0, 8, 4, 1 }, "Dispatch" },
        { "scaled_below_11", 0xa000, "rgba8", "rgba8", { 0, 0, 0, 4, 2, 1 },
          { 0, 0, 0, 8, 4, 1 }, "Draw" },
    };
    for (const blit_case &c : cases) {
        SCOPED_TRACE(c.name);
        standin::reset();
        ASSERT_TRUE(make_gpu(c.level));
        qv_tex_params tp = {};
        tp.w = 8;
        tp.h = 4;
        tp.format = fmt(c.src_fmt);
        tp.blit_src = true;
        tp.host_writable = true;
        std::vector<uint8_t> init(8 * 4 * 4);
        for (size_t i = 0; i < init.size(); i++)
            init[i] = (uint8_t) (i * 5 + 1);
        tp.initial_data = init.data();
        qv_tex src = qv_tex_create(gpu_, &tp);
        // Started afresh for the destination, so neither the data nor the host access of the
        // source carries over.
        tp = {};
        tp.w = 8;
        tp.h = 4;
        tp.format = fmt(c.dst_fmt);
        tp.blit_dst = true;
        qv_tex dst = qv_tex_create(gpu_, &tp);
        ASSERT_TRUE(src && dst) << logs_.dump();

        qv_tex_blit_params bp = {};
        bp.src = src;
        bp.dst = dst;
        bp.src_rc = c.src_rc;
        bp.dst_rc = c.dst_rc;
        standin::clear_calls();
        const size_t draws = standin::draws().size();
        // Cleared after setup, so the error count below covers the blit alone.
        logs_.clear();
        qv_tex_blit(gpu_, &bp);
        EXPECT_EQ(logs_.count_level(QV_LOG_ERROR), 0) << logs_.dump();
        if (std::string(c.path) == "copy") {
            // One copy and no draw. A copy followed by a needless shader pass would give the same
            // bytes, so the contents alone would not reveal it.
            EXPECT_EQ(standin::count_calls("CopySubresourceRegion"), 1);
            EXPECT_EQ(standin::draws().size(), draws);
            // Puts the ends in order for the comparison: 6, 3, 0, 2, 1, 1 becomes columns 2 to 5
            // and rows 1 and 2.
            qv_rect3d r = c.src_rc;
            qv_rect3d_normalize(&r);
            const std::vector<uint8_t> &out = bytes(d3d11_tex_of(dst)->res);
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 8; x++) {
                    // Texels outside the rectangle must still be zero, as the destination was
                    // created without data.
                    const bool inside = x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
                    const size_t at = (size_t) (y * 8 + x) * 4;
                    EXPECT_EQ(0, memcmp(out.data() + at, inside ? init.data() + at
                                                                : (const uint8_t *) "\0\0\0\0",
                                        4))
                        << x << "," << y;
                }
        } else {
            EXPECT_EQ(standin::count_calls("CopySubresourceRegion"), 0);
            ASSERT_EQ(standin::draws().size(), draws + 1);
            EXPECT_EQ(standin::draws().back().kind, c.path);
        }
        qv_tex_destroy(gpu_, &src);
        qv_tex_destroy(gpu_, &dst);
        qv_d3d11_destroy(&d3d11_);
    }
}

// ---------------------------------------------------------------------------
// Invalidation: the first of render-target, unordered-access and
// shader-resource view, else the whole resource

TEST_F(D3D11BufTex, InvalidateChoosesTheFirstView)
{
    // The rows take away one view after another: all three, then no render target, then only the
    // shader resource, then none. Each expects the next in line. The last row has views but no way
    // to discard.
    struct inv_case {
        const char *name;
        int level;
        bool refuse_device1; // no ID3D11Device1: no 11.1 context
        bool sampleable, renderable, storable, host_readable;
        const char *what; // "rtv", "uav", "srv", "res" or "none"
    } cases[] = {
        { "render_and_storage", 0xb000, false, true, true, true, false, "rtv" },
        { "storage", 0xb000, false, true, false, true, false, "uav" },
        { "sampled", 0xb000, false, true, false, false, false, "srv" },
        { "no_views", 0x9100, false, false, false, false, true, "res" },
        { "no_device1", 0xb000, true, true, true, false, false, "none" },
    };
    for (const inv_case &c : cases) {
        SCOPED_TRACE(c.name);
        standin::reset();
        // Must come before the GPU is made, which asks for this interface when it is created.
        // Without it the 11.1 context stays null, as the check after creation confirms, and with
        // it the discard calls are missing.
        if (c.refuse_device1)
            standin::world().refuse.push_back("ID3D11Device1");
        ASSERT_TRUE(make_gpu(c.level));
        EXPECT_EQ(d3d11_gpu_of(gpu_)->imm1 == nullptr, c.refuse_device1);
        qv_tex_params tp = {};
        tp.w = 4;
        tp.h = 4;
        tp.format = fmt("rgba8");
        tp.sampleable = c.sampleable;
        tp.renderable = c.renderable;
        tp.storable = c.storable;
        tp.host_readable = c.host_readable;
        qv_tex tex = qv_tex_create(gpu_, &tp);
        ASSERT_TRUE(tex) << logs_.dump();
        const qv_tex_d3d11 *t = d3d11_tex_of(tex);
        qv_tex_invalidate(gpu_, tex);
        const std::string what = c.what;
        // Both lists start empty and at most one gets an entry, so the comparison also catches a
        // second discard. For "none" both stay empty.
        std::vector<ID3D11View *> views;
        std::vector<ID3D11Resource *> resources;
        if (what == "rtv")
            views = { t->rtv };
        else if (what == "uav")
            views = { t->uav };
        else if (what == "srv")
            views = { t->srv };
        else if (what == "res")
            resources = { t->res };
        EXPECT_EQ(standin::world().discarded_views, views);
        EXPECT_EQ(standin::world().discarded_resources, resources);
        qv_tex_destroy(gpu_, &tex);
        qv_d3d11_destroy(&d3d11_);
    }
}

// ---------------------------------------------------------------------------
// Wrapping 1-D and 3-D textures

TEST_F(D3D11BufTex, WrapOneAndThreeDimensions)
{
    ASSERT_TRUE(make_gpu(0xb000));

    // An unordered-access flag but no render-target flag, so the texture must be a blit target
    // through its storage use alone.
    D3D11_TEXTURE3D_DESC d3 = {};
    d3.Width = 4;
    d3.Height = 4;
    d3.Depth = 2;
    d3.MipLevels = 1;
    d3.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    d3.Usage = D3D11_USAGE_DEFAULT;
    d3.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS;
    ID3D11Texture3D *vol = standin::make_texture3d(d3);
    ASSERT_TRUE(vol);
    const ULONG vol_refs = standin::refs(vol);
    qv_d3d11_wrap_params wp = {};
    wp.tex = vol;
    wp.array_slice = 5; // not an array: ignored
    qv_tex tex = qv_d3d11_wrap(gpu_, &wp);
    ASSERT_TRUE(tex) << logs_.dump();
    const qv_tex_d3d11 *t = d3d11_tex_of(tex);
    EXPECT_EQ(t->array_slice, -1);
    EXPECT_EQ(t->tex3d, vol);
    EXPECT_EQ(tex->params.w, 4);
    EXPECT_EQ(tex->params.h, 4);
    // Depth is set for a volume, where the 2-D wraps report 0.
    EXPECT_EQ(tex->params.d, 2);
    EXPECT_TRUE(tex->params.sampleable && tex->params.storable);
    EXPECT_TRUE(tex->params.blit_src && tex->params.blit_dst);
    EXPECT_FALSE(tex->params.renderable || t->rtv);
    ASSERT_TRUE(t->uav && t->srv);
    const D3D11_UNORDERED_ACCESS_VIEW_DESC ud = standin::uav_desc(t->uav);
    EXPECT_EQ(ud.ViewDimension, D3D11_UAV_DIMENSION_TEXTURE3D);
    EXPECT_EQ(ud.Texture3D.FirstWSlice, 0u);
    // The view spans the full depth of two slices.
    EXPECT_EQ(ud.Texture3D.WSize, 2u);
    EXPECT_EQ(standin::srv_desc(t->srv).ViewDimension, D3D11_SRV_DIMENSION_TEXTURE3D);
    EXPECT_EQ(standin::refs(vol), vol_refs + 3); // ours and the two views'
    qv_tex_destroy(gpu_, &tex);
    EXPECT_EQ(standin::refs(vol), vol_refs);

    // The same volume with three mip levels; the refusal tested for 2-D textures has to hold here
    // too.
    d3.MipLevels = 3;
    ID3D11Texture3D *mipped = standin::make_texture3d(d3);
    ASSERT_TRUE(mipped);
    const ULONG mipped_refs = standin::refs(mipped);
    wp = {};
    wp.tex = mipped;
    logs_.clear();
    EXPECT_FALSE(qv_d3d11_wrap(gpu_, &wp));
    EXPECT_GE(logs_.find("Mipmapped textures not supported for wrapping", QV_LOG_ERROR), 0)
        << logs_.dump();
    EXPECT_EQ(standin::refs(mipped), mipped_refs);
    mipped->Release();

    D3D11_TEXTURE1D_DESC d1 = {};
    d1.Width = 16;
    d1.MipLevels = 1;
    // Three slices, so 0 to 2 are valid. The wrap is first tried with 3 and must leave the
    // reference count alone.
    d1.ArraySize = 3;
    d1.Format = DXGI_FORMAT_R32_FLOAT;
    d1.Usage = D3D11_USAGE_DEFAULT;
    d1.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    ID3D11Texture1D *line = standin::make_texture1d(d1);
    ASSERT_TRUE(line);
    const ULONG line_refs = standin::refs(line);
    wp = {};
    wp.tex = line;
    wp.array_slice = 3;
    logs_.clear();
    EXPECT_FALSE(qv_d3d11_wrap(gpu_, &wp));
    EXPECT_GE(logs_.find("array_slice out of range", QV_LOG_ERROR), 0) << logs_.dump();
    EXPECT_EQ(standin::refs(line), line_refs);
    // The same parameters with a valid slice now succeed, which shows that the slice was the sole
    // reason for the refusal.
    wp.array_slice = 1;
    tex = qv_d3d11_wrap(gpu_, &wp);
    ASSERT_TRUE(tex) << logs_.dump();
    EXPECT_EQ(tex->params.w, 16);
    // Zero height marks the wrapped texture as one-dimensional, although it belongs to an array.
    EXPECT_EQ(tex->params.h, 0);
    EXPECT_STREQ(tex->params.format->name, "r32f");
    EXPECT_TRUE(tex->params.sampleable);
    EXPECT_FALSE(tex->params.storable);
    const D3D11_SHADER_RESOURCE_VIEW_DESC sd = standin::srv_desc(d3d11_tex_of(tex)->srv);
    EXPECT_EQ(sd.ViewDimension, D3D11_SRV_DIMENSION_TEXTURE1DARRAY);
    EXPECT_EQ(sd.Texture1DArray.FirstArraySlice, 1u);
    EXPECT_EQ(sd.Texture1DArray.ArraySize, 1u);
    qv_tex_destroy(gpu_, &tex);
    EXPECT_EQ(standin::refs(line), line_refs);
    line->Release();
    vol->Release();
}

// ---------------------------------------------------------------------------
// Every operation drains the info queue under its own label

TEST_F(D3D11BufTex, EveryOperationFlushesUnderItsLabel)
{
    ASSERT_TRUE(make_gpu(0xb000, true));
    // The queue exists because debug was asked for; without it no message could be drained and the
    // test would say nothing.
    ASSERT_TRUE(d3d11_priv_of(d3d11_)->ctx.iqueue);

    qv_buf_params bp = {};
    bp.size = 16;
    bp.storable = true;
    bp.host_writable = true;
    bp.host_readable = true;
    // Filled in by the operations below, which capture these variables by reference. They stay
    // null until the matching create has run.
    qv_buf a = nullptr, b = nullptr;
    qv_tex_params tp = {};
    tp.w = 4;
    tp.h = 4;
    tp.format = fmt("rgba8");
    tp.sampleable = true;
    tp.renderable = true;
    tp.blit_src = true;
    tp.blit_dst = true;
    tp.host_writable = true;
    tp.host_readable = true;
    qv_tex t1 = nullptr, t2 = nullptr, wrapped = nullptr;
    std::vector<uint8_t> host(4 * 4 * 4, 9);
    ID3D11Texture2D *host_tex = nullptr;

    // The order is part of the test. Creates come before their users, `b` is destroyed only after
    // the copy and `t2` after the blit, and the failing wrap reuses the host texture made by the
    // one before it.
    const struct {
        const char *label;
        // Each operation is a function of its own, so an ASSERT inside it leaves only that
        // function; the checks in the loop still run.
        std::function<void()> op;
    } ops[] = {
        { "After buffer create", [&] { a = qv_buf_create(gpu_, &bp); } },
        { "After buffer create", [&] { b = qv_buf_create(gpu_, &bp); } },
        { "After buffer read", [&] { uint8_t x[4]; ASSERT_TRUE(qv_buf_read(gpu_, a, 0, x, 4)); } },
        { "After buffer copy", [&] { qv_buf_copy(gpu_, b, 0, a, 4, 8); } },
        { "After buffer destroy", [&] { qv_buf_destroy(gpu_, &b); } },
        { "After texture create", [&] { t1 = qv_tex_create(gpu_, &tp); } },
        { "After texture create", [&] { t2 = qv_tex_create(gpu_, &tp); } },
        { "After texture invalidate", [&] { qv_tex_invalidate(gpu_, t1); } },
        { "After texture clear", [&] {
              qv_clear_color c = {};
              d3d11_tex_clear(gpu_, t1, c);
          } },
        { "After texture blit", [&] {
              qv_tex_blit_params p = {};
              p.src = t1;
              p.dst = t2;
              p.src_rc = p.dst_rc = { 0, 0, 0, 2, 2, 1 };
              qv_tex_blit(gpu_, &p);
          } },
        { "After texture upload", [&] {
              qv_tex_transfer_params p = {};
              p.tex = t1;
              p.ptr = host.data();
              ASSERT_TRUE(qv_tex_upload(gpu_, &p));
          } },
        { "After texture download", [&] {
              qv_tex_transfer_params p = {};
              p.tex = t1;
              p.ptr = host.data();
              ASSERT_TRUE(qv_tex_download(gpu_, &p));
          } },
        { "After texture destroy", [&] { qv_tex_destroy(gpu_, &t2); } },
        { "After texture wrap", [&] {
              // Usage is left at zero, which is D3D11_USAGE_DEFAULT, the usage that wrapping
              // requires.
              D3D11_TEXTURE2D_DESC d = {};
              d.Width = d.Height = 4;
              d.MipLevels = d.ArraySize = 1;
              d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
              d.SampleDesc.Count = 1;
              d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
              host_tex = standin::make_texture2d(d);
              qv_d3d11_wrap_params wp = {};
              wp.tex = host_tex;
              wrapped = qv_d3d11_wrap(gpu_, &wp);
          } },
        // Failure paths flush too (a failed device call drains the queue
        // under "After error" already, so these fail without one).
        { "After texture wrap", [&] {
              qv_d3d11_wrap_params wp = {};
              wp.tex = host_tex;
              // No format of the GPU matches sRGB, so the wrap is refused after the size has been
              // accepted and without a failed device call.
              wp.fmt = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
              wp.w = wp.h = 4;
              EXPECT_FALSE(qv_d3d11_wrap(gpu_, &wp));
          } },
        { "After buffer create", [&] {
              // Uniform and storable exclude each other, which is decided before the device is
              // asked for anything.
              qv_buf_params up = {};
              up.size = 16;
              up.uniform = true;
              up.storable = true;
              EXPECT_FALSE(qv_buf_create(gpu_, &up));
          } },
        { "After texture create", [&] {
              qv_gpu_limits &limits = const_cast<qv_gpu_limits &>(gpu_->limits);
              const uint64_t saved = limits.max_buffer_texels;
              // The 4 by 4 rgb8 texture needs 48 elements, so a limit of 1 makes creation fail. It
              // is restored at the end of the operation.
              limits.max_buffer_texels = 1;
              qv_tex_params ep = {};
              ep.w = ep.h = 4;
              ep.format = fmt("rgb8");
              ep.sampleable = true;
              EXPECT_FALSE(qv_tex_create(gpu_, &ep));
              limits.max_buffer_texels = saved;
          } },
    };
    // A new number for each operation, so a message found in the log belongs to this one and not
    // to an earlier one.
    int id = 100;
    for (const auto &o : ops) {
        SCOPED_TRACE(o.label);
        logs_.clear();
        const std::string text = "probe " + std::to_string(id);
        // Queued before the operation, which has to pick it up when it flushes. If the flush were
        // missing, the message would stay in the queue and the search would find nothing.
        standin::world().messages.push_back(
            { DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, id, text });
        o.op();
        const int heading = logs_.find(std::string(o.label) + ":", QV_LOG_WARN);
        EXPECT_GE(heading, 0) << logs_.dump();
        // The message must stand after the heading. It could also have been drained by an earlier
        // flush within the operation, under another label, and then it would come first.
        EXPECT_GT(logs_.find(" " + std::to_string(id) + ": " + text, QV_LOG_WARN), heading)
            << logs_.dump();
        EXPECT_TRUE(standin::world().messages.empty());
        id++;
    }
    // If one of the creates had failed, the cleanup below would have nothing to work with.
    ASSERT_TRUE(a && t1 && wrapped);
    qv_buf_destroy(gpu_, &a);
    qv_tex_destroy(gpu_, &t1);
    qv_tex_destroy(gpu_, &wrapped);
    // The wrapped texture held references of its own, so it is destroyed before the test drops the
    // last one.
    if (host_tex)
        host_tex->Release();
}

// The transfer's timer brackets the copy: its queries begin before and end
// after the device work.
TEST_F(D3D11BufTex, TransferTimersBracketTheCopies)
{
    ASSERT_TRUE(make_gpu(0xb000));
    qv_tex_params tp = {};
    tp.w = 4;
    tp.h = 4;
    tp.format = fmt("rgba8");
    tp.host_writable = true;
    tp.host_readable = true;
    qv_tex tex = qv_tex_create(gpu_, &tp);
    ASSERT_TRUE(tex) << logs_.dump();
    // One timer serves both transfers, so it also has to be usable a second time.
    qv_timer timer = qv_timer_create(gpu_);
    ASSERT_TRUE(timer) << logs_.dump();
    std::vector<uint8_t> host(4 * 4 * 4, 3);
    for (const char *work : { "UpdateSubresource", "Map(READ)" }) {
        SCOPED_TRACE(work);
        qv_tex_transfer_params p = {};
        p.tex = tex;
        p.ptr = host.data();
        p.timer = timer;
        // Cleared after the timer and the texture exist, so the recorded calls are those of one
        // transfer.
        standin::clear_calls();
        if (std::string(work) == "UpdateSubresource")
            ASSERT_TRUE(qv_tex_upload(gpu_, &p));
        else
            ASSERT_TRUE(qv_tex_download(gpu_, &p));
        const std::vector<std::string> &calls = standin::world().calls;
        const auto at = std::find(calls.begin(), calls.end(), std::string(work));
        ASSERT_NE(at, calls.end());
        // A timestamp query has only an End, while the disjoint query around it has a Begin and an
        // End. Before the work there is therefore one Begin (disjoint) and one End (first
        // timestamp), and after it two Ends: the second timestamp and the close of the disjoint
        // query.
        EXPECT_EQ(std::count(calls.begin(), at, std::string("Begin")), 1);
        EXPECT_EQ(std::count(calls.begin(), at, std::string("End")), 1);
        EXPECT_EQ(std::count(at, calls.end(), std::string("End")), 2);
    }
    qv_timer_destroy(gpu_, &timer);
    qv_tex_destroy(gpu_, &tex);
}

// Emulated formats move their texels through compute shaders, which exist
// from 11_0 on only: below, the GPU does not offer them, as their transfers
// could only fail.
TEST_F(D3D11BufTex, EmulatedFormatsWithoutCompute)
{
    ASSERT_TRUE(make_gpu(0xa000));
    for (const char *name : { "rgb8", "rgb16", "r16f" })
        EXPECT_FALSE(qv_find_named_fmt(gpu_, name)) << name << " offered without compute";
    // Destroyed by hand because make_gpu overwrites the handle. The second GPU then gets its own
    // list of formats, which shows that the level decides and not the names.
    qv_d3d11_destroy(&d3d11_);
    ASSERT_TRUE(make_gpu(0xb000));
    for (const char *name : { "rgb8", "rgb16", "r16f" })
        EXPECT_TRUE(qv_find_named_fmt(gpu_, name)) << name << " missing with compute";
}

} // namespace
