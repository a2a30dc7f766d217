// The stand-in's own rules, proven before the backend's tests rely on them:
// reference counts, a creation rule, mapping, the info-queue protocol and
// the HLSL compiler.
#include <gtest/gtest.h>

#include "d3d11/standin.h"

namespace {

class Standin : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::install();
        const D3D_FEATURE_LEVEL fl = D3D_FEATURE_LEVEL_11_0;
        // A fatal failure here skips the test body but still runs TearDown, which is why both
        // pointers start as null and are tested there.
        ASSERT_EQ(d3d11_load_libraries().D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                                        0, &fl, 1, D3D11_SDK_VERSION, &dev,
                                                        nullptr, &ctx),
                  S_OK);
    }
    void TearDown() override
    {
        if (ctx)
            ctx->Release();
        if (dev) {
            // Release() returns the count that is left, so a child or a queried interface that a
            // test forgot shows up here as a value above zero.
            EXPECT_EQ(dev->Release(), 0u);
        }
        EXPECT_EQ(standin::live("device"), 0) << standin::live_dump();
        standin::uninstall();
    }
    ID3D11Device *dev = nullptr;
    ID3D11DeviceContext *ctx = nullptr;
};

TEST_F(Standin, ReferenceCountsAndInterfaces)
{
    ID3D11Device1 *dev1 = nullptr;
    ASSERT_EQ(dev->QueryInterface(IID_PPV_ARGS(&dev1)), S_OK);
    EXPECT_EQ((void *) dev1, (void *) static_cast<ID3D11Device *>(dev1));
    // One reference from creation and one from the query. The live context adds none to this
    // figure.
    EXPECT_EQ(standin::refs(dev), 2u);
    dev1->Release();
    // The refusal list works by interface name, so the query that succeeded a moment ago now
    // fails.
    standin::world().refuse.push_back("ID3D11Device1");
    EXPECT_EQ(dev->QueryInterface(IID_PPV_ARGS(&dev1)), E_NOINTERFACE);
    // dev1 still held the released pointer before the refused query, so a null here proves that a
    // failing query clears its output.
    EXPECT_EQ(dev1, nullptr);

    D3D11_BUFFER_DESC bd = {64, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0, 0};
    ID3D11Buffer *buf = nullptr;
    ASSERT_EQ(dev->CreateBuffer(&bd, nullptr, &buf), S_OK);
    EXPECT_EQ(standin::live("buffer"), 1);
    EXPECT_EQ(standin::refs(dev), 2u) << "a device child holds its device";
    buf->Release();
    EXPECT_EQ(standin::live("buffer"), 0);
}

TEST_F(Standin, CreationRules)
{
    // Refused rows stand beside accepted ones that differ little. A constant buffer of 20 bytes is
    // no multiple of 16, while 32 is, but it may not share its bind flag with another use. An
    // immutable buffer needs initial data, a staging buffer takes no bind flags, a dynamic one
    // needs CPU write access, and 10 bytes do not divide into the 32-bit words of a raw view.
    struct {
        D3D11_BUFFER_DESC desc;
        bool init;
        HRESULT want;
    } cases[] = {
        {{20, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0}, false, E_INVALIDARG},
        {{32, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER | D3D11_BIND_SHADER_RESOURCE, 0, 0, 0},
         false, E_INVALIDARG},
        {{32, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0}, false, S_OK},
        {{16, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0}, false, E_INVALIDARG},
        {{16, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0}, true, S_OK},
        {{16, D3D11_USAGE_STAGING, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_READ, 0, 0}, false,
         E_INVALIDARG},
        {{16, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0}, false, E_INVALIDARG},
        {{10, D3D11_USAGE_DEFAULT, D3D11_BIND_UNORDERED_ACCESS, 0,
          D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS, 0}, false, E_INVALIDARG},
    };
    // Larger than the biggest buffer in the table (32 bytes), so initial data can't be read past
    // its end.
    uint8_t data[64] = {};
    for (auto &c : cases) {
        D3D11_SUBRESOURCE_DATA init = {data, 0, 0};
        ID3D11Buffer *buf = nullptr;
        EXPECT_EQ(dev->CreateBuffer(&c.desc, c.init ? &init : nullptr, &buf), c.want)
            << c.desc.ByteWidth << " bind " << c.desc.BindFlags;
        if (buf)
            buf->Release();
    }
}

TEST_F(Standin, MapPitchesAndPoison)
{
    D3D11_TEXTURE2D_DESC td = {};
    // Five pixels of four bytes make a tight row of 20 bytes, so byte 20 below is the first one
    // past the pixels of row 0.
    td.Width = 5;
    td.Height = 2;
    td.MipLevels = td.ArraySize = td.SampleDesc.Count = 1;
    td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    td.Usage = D3D11_USAGE_STAGING;
    td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ID3D11Texture2D *tex = nullptr;
    ASSERT_EQ(dev->CreateTexture2D(&td, nullptr, &tex), S_OK);
    D3D11_MAPPED_SUBRESOURCE m = {};
    ASSERT_EQ(ctx->Map(tex, 0, D3D11_MAP_READ, 0, &m), S_OK);
    EXPECT_EQ(m.RowPitch, 256u) << "staging rows are wider than tight";
    EXPECT_EQ(static_cast<uint8_t *>(m.pData)[20], 0xcd) << "bytes past a row hold the poison";
    // The refused second Map leaves the first mapping in place, so a single Unmap follows.
    EXPECT_EQ(ctx->Map(tex, 0, D3D11_MAP_READ, 0, &m), E_INVALIDARG) << "mapped twice";
    ctx->Unmap(tex, 0);
    tex->Release();

    D3D11_BUFFER_DESC bd = {16, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER,
                            D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer *buf = nullptr;
    ASSERT_EQ(dev->CreateBuffer(&bd, nullptr, &buf), S_OK);
    ASSERT_EQ(ctx->Map(buf, 0, D3D11_MAP_WRITE_DISCARD, 0, &m), S_OK);
    EXPECT_EQ(static_cast<uint8_t *>(m.pData)[15], 0xcd);
    memset(m.pData, 7, 16);
    ctx->Unmap(buf, 0);
    // Mapped again without discarding, the buffer must show the 7s written above and not fresh
    // poison.
    ASSERT_EQ(ctx->Map(buf, 0, D3D11_MAP_WRITE_NO_OVERWRITE, 0, &m), S_OK);
    EXPECT_EQ(static_cast<uint8_t *>(m.pData)[15], 7) << "no-overwrite keeps the contents";
    ctx->Unmap(buf, 0);
    buf->Release();
}

TEST_F(Standin, ClearConvertsToTheFormat)
{
    // Expected bytes of one pixel. For UNORM, 0.5 * 255 = 127.5 rounds to 128, while -1 and 2
    // clamp to 0 and 255. BGRA puts red in the third byte. Half-float 1.0 is 0x3c00, low byte
    // first. In R10G10B10A2 red fills the low ten bits and alpha the top two, giving 0xc00003ff.
    struct {
        DXGI_FORMAT fmt;
        float color[4];
        std::vector<uint8_t> want;
    } cases[] = {
        {DXGI_FORMAT_R8G8B8A8_UNORM, {1.0f, 0.5f, -1.0f, 2.0f}, {255, 128, 0, 255}},
        {DXGI_FORMAT_B8G8R8A8_UNORM, {1.0f, 0.0f, 0.0f, 1.0f}, {0, 0, 255, 255}},
        {DXGI_FORMAT_R16_FLOAT, {1.0f, 0, 0, 0}, {0x00, 0x3c}},
        {DXGI_FORMAT_R10G10B10A2_UNORM, {1.0f, 0.0f, 0.0f, 1.0f}, {0xff, 0x03, 0x00, 0xc0}},
    };
    for (auto &c : cases) {
        D3D11_TEXTURE2D_DESC td = {};
        td.Width = td.Height = 2;
        td.MipLevels = td.ArraySize = td.SampleDesc.Count = 1;
        td.Format = c.fmt;
        td.BindFlags = D3D11_BIND_RENDER_TARGET;
        ID3D11Texture2D *tex = nullptr;
        ASSERT_EQ(dev->CreateTexture2D(&td, nullptr, &tex), S_OK);
        ID3D11RenderTargetView *rtv = nullptr;
        ASSERT_EQ(dev->CreateRenderTargetView(tex, nullptr, &rtv), S_OK);
        ctx->ClearRenderTargetView(rtv, c.color);
        standin::resource_view v = standin::inspect(tex);
        // The length of want is the size of one pixel, so only the first pixel is compared. It is
        // copied out before the texture is released.
        std::vector<uint8_t> first(v.bytes->begin(), v.bytes->begin() + (long) c.want.size());
        EXPECT_EQ(first, c.want) << "format " << c.fmt;
        rtv->Release();
        tex->Release();
    }
}

TEST_F(Standin, InfoQueueProtocol)
{
    standin::world().messages.push_back(
        {DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 42, "hello"});
    IDXGIInfoQueue *q = nullptr;
    ASSERT_EQ(d3d11_load_libraries().DXGIGetDebugInterface(IID_PPV_ARGS(&q)), S_OK);
    EXPECT_EQ(q->GetNumStoredMessagesAllowedByRetrievalFilters(DXGI_DEBUG_ALL), 1u);
    SIZE_T len = 0;
    // First half of the two-call protocol: a null message yields S_FALSE and the size needed,
    // which is the struct plus "hello" and its terminator, 6 bytes.
    EXPECT_EQ(q->GetMessage(DXGI_DEBUG_ALL, 0, nullptr, &len), S_FALSE);
    EXPECT_EQ(len, sizeof(DXGI_INFO_QUEUE_MESSAGE) + 6);
    std::vector<uint8_t> buf(len);
    // The message is laid over buf, so buf has to stay alive and unchanged while msg is read.
    auto *msg = reinterpret_cast<DXGI_INFO_QUEUE_MESSAGE *>(buf.data());
    ASSERT_EQ(q->GetMessage(DXGI_DEBUG_ALL, 0, msg, &len), S_OK);
    EXPECT_EQ(std::string(msg->pDescription), "hello");
    EXPECT_EQ(msg->ID, 42);
    q->ClearStoredMessages(DXGI_DEBUG_ALL);
    EXPECT_EQ(q->GetNumStoredMessagesAllowedByRetrievalFilters(DXGI_DEBUG_ALL), 0u);
    q->Release();
}

TEST_F(Standin, CompilesHlslWithGlslang)
{
    const char *ps = "float4 main(float4 pos : SV_Position) : SV_Target { return float4(1, 0, 0, 1); }";
    ID3DBlob *code = nullptr, *errors = nullptr;
    d3d11_compiler comp = {};
    ASSERT_TRUE(d3d11_load_compiler(&comp));
    auto compile = comp.D3DCompile;
    ASSERT_EQ(compile(ps, strlen(ps), nullptr, nullptr, nullptr, "main", "ps_5_0", 0, 0, &code,
                      &errors), S_OK);
    ID3D11PixelShader *sh = nullptr;
    EXPECT_EQ(dev->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &sh),
              S_OK);
    EXPECT_EQ(dev->CreatePixelShader(ps, strlen(ps), nullptr, &sh), E_INVALIDARG)
        << "only the compiler's own blobs are shader code";
    sh->Release();
    // Released before the second compile is handed the same variable for its output.
    code->Release();
    const char *bad = "float4 main() : SV_Target { return undefined_thing; }";
    EXPECT_EQ(compile(bad, strlen(bad), nullptr, nullptr, nullptr, "main", "ps_5_0", 0, 0, &code,
                      &errors), E_FAIL);
    ASSERT_NE(errors, nullptr);
    // The string is built from the blob's pointer and size, so the search does not depend on a
    // terminator.
    EXPECT_NE(std::string(static_cast<const char *>(errors->GetBufferPointer()),
                          errors->GetBufferSize()).find("undefined_thing"), std::string::npos);
    errors->Release();
}

} // namespace
