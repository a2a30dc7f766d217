// Tests of the Direct3D 11 context on the stand-in: device creation with its
// fallbacks, adapter choice, debug-layer capture and draining, the call rule,
// device-lost detection, HRESULT texts, names for logs and the system seam.
#include <gtest/gtest.h>

#include <iconv.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "d3d11/common.h"
#include "d3d11/standin.h"
#include "support/log_capture.h"

namespace {

using standin::world;

// Runs every test on a freshly installed stand-in and checks that nothing
// the backend made outlives it.
class D3D11Context : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::install();
        logs.clear(); // the logger's own greeting
    }
    void TearDown() override
    {
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
        standin::uninstall();
    }

    qv_d3d11 create(const qv_d3d11_params *params)
    {
        return qv_d3d11_create(logs.log(), params);
    }

    // Index of the first line at or after `from` that equals `msg`.
    int find_from(int from, const std::string &msg) const
    {
        auto lines = logs.lines();
        for (int i = from; i < int(lines.size()); i++) {
            if (lines[i].msg == msg)
                return i;
        }
        return -1;
    }

    log_capture logs{QV_LOG_TRACE};
};

// ---------------------------------------------------------------------------
// Device creation

TEST_F(D3D11Context, NullParamsMakeAHardwareDeviceWithTheFullLevelList)
{
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11) << logs.dump();
    EXPECT_TRUE(d3d11->gpu);
    EXPECT_FALSE(d3d11->software);
    EXPECT_EQ(d3d11->device, standin::last_device());

    ASSERT_EQ(world().driver_types.size(), 1u);
    EXPECT_EQ(world().driver_types[0], D3D_DRIVER_TYPE_HARDWARE);
    std::vector<int> all = {0xC100, 0xC000, 0xB100, 0xB000, 0xA100,
                            0xA000, 0x9300, 0x9200, 0x9100};
    EXPECT_EQ(world().level_lists[0], all);
    EXPECT_EQ(world().create_flags[0] & D3D11_CREATE_DEVICE_DEBUG, 0u);

    EXPECT_GE(logs.find("Using DXGI 1.2+", QV_LOG_INFO), 0) << logs.dump();
    EXPECT_GE(logs.find("Using Direct3D 11 feature level 11_1", QV_LOG_INFO), 0);
    int props = logs.find("Direct3D 11 device properties:", QV_LOG_INFO);
    ASSERT_GE(props, 0);
    // The stand-in adapter's description (adapter_info defaults).
    EXPECT_EQ(find_from(props, "    Device Name: Stand-in GPU"), props + 1);
    EXPECT_EQ(find_from(props, "    Device ID: 10de:2204 (rev a1)"), props + 2);
    EXPECT_EQ(find_from(props, "    Subsystem ID: 5678:1234"), props + 3);
    EXPECT_EQ(find_from(props, "    LUID: 0000000000001000"), props + 4);
    EXPECT_EQ(find_from(props, "    Driver version: 31.101.16.15"), props + 5);
    EXPECT_LT(logs.find("Using a software adapter"), 0);

    qv_d3d11_destroy(&d3d11);
    EXPECT_EQ(d3d11, nullptr);
    qv_d3d11_destroy(&d3d11); // an empty handle does nothing
    qv_d3d11_destroy(nullptr);
}

TEST_F(D3D11Context, DefaultParamsAllowSoftwareOnly)
{
    qv_d3d11_params zero = {};
    zero.allow_software = true;
    EXPECT_EQ(memcmp(&zero, &qv_d3d11_default_params, sizeof(zero)), 0);
}

TEST_F(D3D11Context, OlderDxgiIsReportedAndDescribedThroughDesc1)
{
    world().refuse = {"IDXGIAdapter2"};
    world().adapters[0].name = u"Gr\u00e4fik \U0001F600";
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11) << logs.dump();
    EXPECT_GE(logs.find("Using DXGI 1.1", QV_LOG_INFO), 0);
    EXPECT_GE(logs.find("    Device Name: Gr\xc3\xa4" "fik \xf0\x9f\x98\x80"), 0) << logs.dump();
    qv_d3d11_destroy(&d3d11);
}

// Feature-level ranges: the lists passed to D3D11CreateDevice.
struct level_case {
    int min, max;
    std::vector<int> list; // empty: no suitable level
};

TEST_F(D3D11Context, FeatureLevelRangeGivesTheListTried)
{
    const level_case cases[] = {
        {0, 0, {0xC100, 0xC000, 0xB100, 0xB000, 0xA100, 0xA000, 0x9300, 0x9200, 0x9100}},
        {0xB000, 0xB100, {0xB100, 0xB000}},
        {0, 0xB080, {0xB000, 0xA100, 0xA000, 0x9300, 0x9200, 0x9100}}, // between 11_0 and 11_1
        {0xA000, 0xA000, {0xA000}},
        {0x9100, 0x9100, {0x9100}},
        {0xB100, 0xB000, {}}, // min above max
        {0, 0x9000, {}},      // max below 9_1
        {0xC200, 0, {}},      // min above every level
    };
    for (const level_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "min " << c.min << " max " << c.max);
        standin::reset();
        world().hw_max_level = 0xC100;
        logs.clear();
        qv_d3d11_params p = qv_d3d11_default_params;
        p.min_feature_level = c.min;
        p.max_feature_level = c.max;
        qv_d3d11 d3d11 = create(&p);
        if (c.list.empty()) {
            EXPECT_FALSE(d3d11);
            EXPECT_TRUE(world().level_lists.empty());
            EXPECT_GE(logs.find("No suitable Direct3D feature level found", QV_LOG_FATAL), 0);
            EXPECT_GE(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), 0);
        } else {
            ASSERT_TRUE(d3d11) << logs.dump();
            ASSERT_EQ(world().level_lists.size(), 1u);
            EXPECT_EQ(world().level_lists[0], c.list);
        }
        qv_d3d11_destroy(&d3d11);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

TEST_F(D3D11Context, RejectedTwelveAndElevenOneAreRetriedDownToElevenZero)
{
    world().reject_12 = true;
    world().reject_11_1 = true;
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11) << logs.dump();
    ASSERT_EQ(world().level_lists.size(), 3u);
    EXPECT_EQ(world().level_lists[0].front(), 0xC100);
    EXPECT_EQ(world().level_lists[1].front(), 0xB100);
    EXPECT_EQ(world().level_lists[2].front(), 0xB000);
    EXPECT_EQ(world().level_lists[2].back(), 0x9100);
    for (D3D_DRIVER_TYPE t : world().driver_types)
        EXPECT_EQ(t, D3D_DRIVER_TYPE_HARDWARE);
    int a = logs.find("Failed to create 12_0+ device, trying 11_1", QV_LOG_DEBUG);
    int b = logs.find("Failed to create 11_1+ device, trying 11_0", QV_LOG_DEBUG);
    EXPECT_GE(a, 0);
    EXPECT_GT(b, a);
    EXPECT_FALSE(d3d11->software);
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, HardwareFailureFallsBackToWarpWithTheRangeReset)
{
    world().hw_max_level = 0;
    world().hw_error = DXGI_ERROR_UNSUPPORTED;
    qv_d3d11_params p = qv_d3d11_default_params;
    p.max_feature_level = 0xB000;
    p.min_feature_level = 0xA000;
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    EXPECT_TRUE(d3d11->software);
    std::vector<D3D_DRIVER_TYPE> types = {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP};
    EXPECT_EQ(world().driver_types, types);
    std::vector<std::vector<int>> lists = {{0xB000, 0xA100, 0xA000}, {0xB000, 0xA100, 0xA000}};
    EXPECT_EQ(world().level_lists, lists);
    EXPECT_GE(logs.find("Failed to create hardware device, trying WARP: "
                        "DXGI_ERROR_UNSUPPORTED, 0x887a0004",
                        QV_LOG_DEBUG),
              0)
        << logs.dump();
    EXPECT_GE(logs.find("Using a software adapter", QV_LOG_WARN), 0);
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, WarpRangeStartsAgainAfterTheElevenZeroRetry)
{
    // 12_x refused, then 11_1 refused, then the hardware fails for good:
    // WARP starts again from the top of the requested range.
    world().reject_12 = true;
    world().reject_11_1 = true;
    world().hw_max_level = 0;
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11) << logs.dump();
    ASSERT_FALSE(world().driver_types.empty());
    EXPECT_EQ(world().driver_types.back(), D3D_DRIVER_TYPE_WARP);
    for (size_t i = 0; i < world().driver_types.size(); i++) {
        if (world().driver_types[i] == D3D_DRIVER_TYPE_WARP) {
            EXPECT_EQ(world().level_lists[i].front(), 0xC100);
            break;
        }
    }
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, WarpIdsMarkASoftwareAdapter)
{
    world().adapters[0].vendor = 0x1414;
    world().adapters[0].device = 0x8C;
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11) << logs.dump();
    EXPECT_TRUE(d3d11->software);
    EXPECT_GE(logs.find("Using a software adapter", QV_LOG_WARN), 0) << logs.dump();
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, CreationFailureIsFinalWithoutSoftwareOrWithAnAdapter)
{
    world().hw_max_level = 0;
    qv_d3d11_params p = qv_d3d11_default_params;
    p.allow_software = false;
    EXPECT_FALSE(create(&p));
    EXPECT_EQ(world().driver_types.size(), 1u);
    EXPECT_GE(logs.find("Failed to create Direct3D 11 device: E_FAIL, 0x80004005",
                        QV_LOG_FATAL),
              0)
        << logs.dump();
    EXPECT_GE(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), 0);

    // With an explicit adapter WARP is never tried.
    standin::reset();
    world().hw_max_level = 0;
    logs.clear();
    IDXGIFactory1 *factory = nullptr;
    ASSERT_EQ(d3d11_load_libraries().CreateDXGIFactory1(IID_PPV_ARGS(&factory)), S_OK);
    IDXGIAdapter1 *adapter1 = nullptr;
    ASSERT_EQ(factory->EnumAdapters1(0, &adapter1), S_OK);
    p = qv_d3d11_default_params;
    p.adapter = adapter1;
    EXPECT_FALSE(create(&p));
    ASSERT_EQ(world().driver_types.size(), 1u);
    EXPECT_EQ(world().driver_types[0], D3D_DRIVER_TYPE_UNKNOWN);
    EXPECT_GE(logs.find_part("Failed to create Direct3D 11 device: "), 0);
    adapter1->Release();
    factory->Release();
}

TEST_F(D3D11Context, WarpWithoutSoftwareOnThePrimaryAdapterIsRefused)
{
    // The primary adapter reports itself as a software one.
    world().adapters[0].flags = DXGI_ADAPTER_FLAG_SOFTWARE;
    qv_d3d11_params p = qv_d3d11_default_params;
    p.allow_software = false;
    EXPECT_FALSE(create(&p));
    EXPECT_GE(logs.find("Primary adapter is a software adapter", QV_LOG_ERROR), 0)
        << logs.dump();
    EXPECT_GE(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), 0);
}

TEST_F(D3D11Context, ForcedWarpNeedsSoftwareAndIsReportedAtInfo)
{
    qv_d3d11_params p = qv_d3d11_default_params;
    p.force_warp = true;
    p.allow_software = false;
    EXPECT_FALSE(create(&p));
    // Refused before any device is made.
    EXPECT_TRUE(world().driver_types.empty());
    EXPECT_GE(logs.find_part("force_warp requires allow_software"), 0) << logs.dump();
    EXPECT_EQ(logs.lines()[logs.find_part("force_warp")].level, QV_LOG_ERROR);

    standin::reset();
    logs.clear();
    p.allow_software = true;
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    ASSERT_EQ(world().driver_types.size(), 1u);
    EXPECT_EQ(world().driver_types[0], D3D_DRIVER_TYPE_WARP);
    EXPECT_TRUE(d3d11->software);
    EXPECT_GE(logs.find("Using a software adapter", QV_LOG_INFO), 0) << logs.dump();
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, LuidPicksTheMatchingAdapter)
{
    standin::adapter_info second;
    second.name = u"Second GPU";
    second.luid = {0x2222, 0x33};
    world().adapters.push_back(second);
    qv_d3d11_params p = qv_d3d11_default_params;
    p.adapter_luid = 0x0000003300002222ull;
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    ASSERT_EQ(world().driver_types.size(), 1u);
    EXPECT_EQ(world().driver_types[0], D3D_DRIVER_TYPE_UNKNOWN);
    EXPECT_GE(logs.find("    Device Name: Second GPU"), 0) << logs.dump();
    EXPECT_GE(logs.find("    LUID: 0000003300002222"), 0);
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, LuidSearchThatFindsNothingFailsTheCreation)
{
    struct luid_case {
        const char *what;
        bool has_dxgi;
        const char *message;
    };
    const luid_case cases[] = {
        {"unknown LUID", true, "Adapter with LUID 0000000700000042 not found"},
        {"no dxgi.dll", false, "Failed to load dxgi.dll"},
    };
    for (const luid_case &c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        world().has_dxgi = c.has_dxgi;
        d3d11_system_stub stub = {};
        stub.libs = d3d11_load_libraries();
        if (!c.has_dxgi)
            stub.libs.CreateDXGIFactory1 = nullptr;
        d3d11_system_install_stub(&stub);
        logs.clear();
        qv_d3d11_params p = qv_d3d11_default_params;
        p.adapter_luid = 0x0000000700000042ull;
        EXPECT_FALSE(create(&p));
        // No device on some other adapter than the one asked for.
        EXPECT_TRUE(world().driver_types.empty());
        EXPECT_GE(logs.find(c.message, QV_LOG_ERROR), 0) << logs.dump();
        EXPECT_GE(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), 0);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

TEST_F(D3D11Context, MissingD3D11IsAClearFailure)
{
    d3d11_system_stub stub = {};
    d3d11_system_install_stub(&stub);
    EXPECT_FALSE(create(nullptr));
    EXPECT_GE(logs.find("Failed to load d3d11.dll", QV_LOG_FATAL), 0) << logs.dump();
    EXPECT_GE(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), 0);
}

TEST_F(D3D11Context, FrameLatencyIsSetOnADeviceMadeHere)
{
    qv_d3d11_params p = qv_d3d11_default_params;
    p.max_frame_latency = 1;
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    UINT latency = 0;
    IDXGIDevice1 *dxgi = nullptr;
    ASSERT_EQ(d3d11->device->QueryInterface(IID_PPV_ARGS(&dxgi)), S_OK);
    EXPECT_EQ(dxgi->GetMaximumFrameLatency(&latency), S_OK);
    EXPECT_EQ(latency, 1u);
    dxgi->Release();
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, DebugLayerCaptureAndLeakReports)
{
    qv_d3d11_params p = qv_d3d11_default_params;
    p.debug = true;
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    // The probe on the null driver, then the device with the debug flag.
    ASSERT_GE(world().driver_types.size(), 2u);
    EXPECT_EQ(world().driver_types[0], D3D_DRIVER_TYPE_NULL);
    EXPECT_NE(world().create_flags.back() & D3D11_CREATE_DEVICE_DEBUG, 0u);
    // An empty filter for everything, and message 371 denied for Direct3D 11
    // (categories/severities/IDs of each list).
    std::vector<std::string> filters = {"ALL:allow=0/0/,deny=0/0/",
                                        "D3D11:allow=0/0/,deny=0/0/371"};
    EXPECT_EQ(world().storage_filters, filters);
    std::vector<UINT64> limits = {~0ull, ~0ull};
    EXPECT_EQ(world().count_limits, limits);
    const d3d11_ctx &ctx = d3d11_priv_of(d3d11)->ctx;
    EXPECT_TRUE(ctx.iqueue);
    EXPECT_TRUE(ctx.debug);

    logs.clear();
    world().messages.push_back({DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 7,
                                "left behind"});
    qv_d3d11_destroy(&d3d11);
    std::vector<std::string> reports = {"ALL:DETAIL", "ALL:SUMMARY"};
    EXPECT_EQ(world().live_reports, reports);
    int heading = logs.find("After destroy:", QV_LOG_WARN);
    EXPECT_GE(heading, 0) << logs.dump();
    EXPECT_GT(logs.find(" 7: left behind", QV_LOG_WARN), heading);
}

TEST_F(D3D11Context, MissingDebugLayerRemovesTheFlag)
{
    world().debug_layer = false;
    qv_d3d11_params p = qv_d3d11_default_params;
    p.debug = true;
    p.flags = D3D11_CREATE_DEVICE_DEBUG;
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    EXPECT_GE(logs.find("Debug layer not available, removing debug flag", QV_LOG_INFO), 0);
    EXPECT_EQ(world().create_flags.back() & D3D11_CREATE_DEVICE_DEBUG, 0u);
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, WrappedDeviceKeepsOneAddedReference)
{
    ID3D11Device *dev = nullptr;
    ASSERT_EQ(d3d11_load_libraries().D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                                       D3D11_CREATE_DEVICE_DEBUG, nullptr, 0,
                                                       D3D11_SDK_VERSION, &dev, nullptr, nullptr),
              S_OK);
    ULONG before = standin::refs(dev);
    standin::clear_calls();
    size_t made = world().driver_types.size();

    qv_d3d11_params p = {};
    p.device = dev;
    p.max_frame_latency = 1; // ignored for a wrapped device
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    EXPECT_EQ(d3d11->device, dev);
    EXPECT_EQ(world().driver_types.size(), made); // no new device
    // Made with the debug flag: its queue is drained, but no leak reporter.
    const d3d11_ctx &ctx = d3d11_priv_of(d3d11)->ctx;
    EXPECT_TRUE(ctx.iqueue);
    EXPECT_FALSE(ctx.debug);
    qv_d3d11_destroy(&d3d11);
    EXPECT_TRUE(world().live_reports.empty());
    EXPECT_EQ(standin::refs(dev), before);
    dev->Release();
}

TEST_F(D3D11Context, FailedContextQueryIsFatalAndLeaksNothing)
{
    world().refuse = {"IDXGIDevice1"};
    EXPECT_FALSE(create(nullptr));
    int line = logs.find_part("QueryInterface(IID_PPV_ARGS(&ctx->dxgi_dev)): E_NOINTERFACE, "
                              "0x80004002 (context.cpp:");
    EXPECT_GE(line, 0) << logs.dump();
    EXPECT_GE(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), 0);
}

// ---------------------------------------------------------------------------
// The call rule, device loss and the debug-message drain on a bare context

class D3D11Utils : public D3D11Context {
protected:
    void SetUp() override
    {
        D3D11Context::SetUp();
        owner = qv_znew<qv_d3d11_priv>(nullptr);
        ctx = &owner->ctx;
        ctx->log = logs.log();
        ctx->d3d11 = owner;
    }
    void TearDown() override
    {
        d3d11_release(&ctx->iqueue);
        d3d11_release(&ctx->dev);
        qv_free(owner);
        D3D11Context::TearDown();
    }
    void attach_queue()
    {
        ASSERT_EQ(d3d11_load_libraries().DXGIGetDebugInterface(IID_PPV_ARGS(&ctx->iqueue)), S_OK);
    }
    void attach_device()
    {
        ASSERT_EQ(d3d11_load_libraries().D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE,
                                                           nullptr, 0, nullptr, 0,
                                                           D3D11_SDK_VERSION, &ctx->dev, nullptr,
                                                           nullptr),
                  S_OK);
    }
    void queue(const GUID &producer, DXGI_INFO_QUEUE_MESSAGE_SEVERITY sev, int id,
               const char *text)
    {
        world().messages.push_back({producer, sev, id, text});
    }

    qv_d3d11_priv *owner = nullptr;
    d3d11_ctx *ctx = nullptr;
};

TEST_F(D3D11Utils, HresultNamesMatchThePublishedCodes)
{
    struct name_case {
        HRESULT hr;
        const char *name;
    };
    const name_case cases[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_ABORT, "E_ABORT"},
        {E_FAIL, "E_FAIL"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {E_HANDLE, "E_HANDLE"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {DXGI_ERROR_INVALID_CALL, "DXGI_ERROR_INVALID_CALL"},
        {DXGI_ERROR_NOT_FOUND, "DXGI_ERROR_NOT_FOUND"},
        {DXGI_ERROR_MORE_DATA, "DXGI_ERROR_MORE_DATA"},
        {DXGI_ERROR_UNSUPPORTED, "DXGI_ERROR_UNSUPPORTED"},
        {DXGI_ERROR_DEVICE_REMOVED, "DXGI_ERROR_DEVICE_REMOVED"},
        {DXGI_ERROR_DEVICE_HUNG, "DXGI_ERROR_DEVICE_HUNG"},
        {DXGI_ERROR_DEVICE_RESET, "DXGI_ERROR_DEVICE_RESET"},
        {DXGI_ERROR_WAS_STILL_DRAWING, "DXGI_ERROR_WAS_STILL_DRAWING"},
        {DXGI_ERROR_DRIVER_INTERNAL_ERROR, "DXGI_ERROR_DRIVER_INTERNAL_ERROR"},
        {DXGI_ERROR_SDK_COMPONENT_MISSING, "DXGI_ERROR_SDK_COMPONENT_MISSING"},
        {HRESULT(0x887A0008), "Unknown error"},
        {HRESULT(0x887A0025), "Unknown error"},
        {HRESULT(0x887A002E), "Unknown error"},
        {HRESULT(0x12345678), "Unknown error"},
    };
    for (const name_case &c : cases)
        EXPECT_STREQ(d3d11_hresult_name(c.hr), c.name) << std::hex << uint32_t(c.hr);
}

TEST_F(D3D11Utils, HresultTextCarriesNameAndCodeAndIsTruncated)
{
    char buf[D3D11_HRESULT_TEXT] = {};
    EXPECT_EQ(d3d11_hresult_str(buf, sizeof(buf), E_INVALIDARG), buf);
    // No system messages here: the name and the code only.
    EXPECT_STREQ(buf, "E_INVALIDARG, 0x80070057");
    d3d11_hresult_str(buf, sizeof(buf), HRESULT(0xdeadbeef));
    EXPECT_STREQ(buf, "Unknown error, 0xdeadbeef");
    char small[8];
    memset(small, 'x', sizeof(small));
    d3d11_hresult_str(small, sizeof(small), E_INVALIDARG);
    EXPECT_STREQ(small, "E_INVAL");
    char none = 'x';
    d3d11_hresult_str(&none, 0, E_FAIL);
    EXPECT_EQ(none, 'x');
}

TEST_F(D3D11Utils, CallRuleLogsTextResultAndPlace)
{
    HRESULT hr = D3D11_HR(ctx, E_OUTOFMEMORY);
    int line = __LINE__ - 1;
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    std::string expect = "E_OUTOFMEMORY: E_OUTOFMEMORY, 0x8007000e (test_context.cpp:" +
                         std::to_string(line) + ")";
    EXPECT_GE(logs.find(expect, QV_LOG_ERROR), 0) << logs.dump();

    logs.clear();
    EXPECT_TRUE(D3D11_OK(ctx, S_FALSE)); // success codes pass silently
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(D3D11Utils, DeviceLossMarksTheContextAndReportsTheReason)
{
    attach_device();
    struct loss_case {
        HRESULT hr;
        HRESULT reason;   // what GetDeviceRemovedReason answers
        HRESULT reported; // what the caller sees
        bool lost;
    };
    const loss_case cases[] = {
        {DXGI_ERROR_DEVICE_REMOVED, DXGI_ERROR_DEVICE_HUNG, DXGI_ERROR_DEVICE_HUNG, true},
        {HRESULT(0x88760870), DXGI_ERROR_DEVICE_RESET, DXGI_ERROR_DEVICE_RESET, true},
        // A removed reason that reads as success keeps the failing code.
        {DXGI_ERROR_DEVICE_REMOVED, S_OK, DXGI_ERROR_DEVICE_REMOVED, true},
        {DXGI_ERROR_DEVICE_HUNG, S_OK, DXGI_ERROR_DEVICE_HUNG, true},
        {DXGI_ERROR_DEVICE_RESET, S_OK, DXGI_ERROR_DEVICE_RESET, true},
        {DXGI_ERROR_DRIVER_INTERNAL_ERROR, S_OK, DXGI_ERROR_DRIVER_INTERNAL_ERROR, true},
        {E_INVALIDARG, DXGI_ERROR_DEVICE_HUNG, E_INVALIDARG, false},
    };
    for (const loss_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << uint32_t(c.hr));
        ctx->is_failed = false;
        world().removed_reason = c.reason;
        logs.clear();
        EXPECT_EQ(d3d11_after_error(ctx, c.hr), c.reported);
        EXPECT_EQ(ctx->is_failed, c.lost);
        EXPECT_EQ(logs.find("Device lost!", QV_LOG_ERROR) >= 0, c.lost) << logs.dump();
    }

    // Once lost, every later failure says so again.
    ctx->is_failed = true;
    logs.clear();
    D3D11_HR(ctx, E_INVALIDARG);
    int lost = logs.find("Device lost!", QV_LOG_ERROR);
    int err = logs.find_part("E_INVALIDARG, 0x80070057");
    EXPECT_GE(lost, 0);
    EXPECT_GT(err, lost);
}

TEST_F(D3D11Utils, WithoutADeviceOnlyTheQueueIsDrained)
{
    attach_queue();
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR, 12, "bad call");
    EXPECT_EQ(d3d11_after_error(ctx, DXGI_ERROR_DEVICE_REMOVED), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_FALSE(ctx->is_failed);
    EXPECT_LT(logs.find("Device lost!"), 0);
    EXPECT_GE(logs.find("After error:", QV_LOG_ERROR), 0) << logs.dump();
    EXPECT_GE(logs.find(" 12: bad call", QV_LOG_ERROR), 0);
    EXPECT_TRUE(world().messages.empty());
}

TEST_F(D3D11Utils, DrainPrintsHeadingsByRisingSeverityWithOneStackTraceEach)
{
    attach_queue();
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_INFO, 1, "first note");
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_MESSAGE, 2, "second note");
    queue(DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 3, "a warning");
    queue(DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_INFO, 4, "later note");
    queue(DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_CORRUPTION, 5, "corrupt");
    d3d11_flush_messages(ctx, "After texture create");

    auto lines = logs.lines();
    std::vector<std::pair<int, std::string>> got;
    int traces = 0;
    for (const log_line &l : lines) {
        if (l.msg == "  Backtrace:")
            traces++;
        if (l.msg.rfind("After", 0) == 0 || (l.msg.rfind(" ", 0) == 0 && l.msg[1] != ' '))
            got.push_back({l.level, l.msg});
    }
    std::vector<std::pair<int, std::string>> expect = {
        {QV_LOG_DEBUG, "After texture create:"}, {QV_LOG_DEBUG, " 1: first note"},
        {QV_LOG_DEBUG, " 2: second note"},      {QV_LOG_WARN, "After texture create:"},
        {QV_LOG_WARN, " 3: a warning"},         {QV_LOG_DEBUG, " 4: later note"},
        {QV_LOG_FATAL, "After texture create:"}, {QV_LOG_FATAL, " 5: corrupt"},
    };
    EXPECT_EQ(got, expect) << logs.dump();
    EXPECT_EQ(traces, 3);
    // Each heading is followed by its stack trace at the heading's level.
    int first = logs.find("After texture create:");
    ASSERT_GE(first, 0);
    EXPECT_EQ(lines[first + 1].msg, "  Backtrace:");
    EXPECT_EQ(lines[first + 1].level, QV_LOG_DEBUG);
    EXPECT_TRUE(world().messages.empty());
    EXPECT_TRUE(standin::has_call("ClearStoredMessages"));
}

TEST_F(D3D11Utils, RoutineDirect3DMessagesAreTraceOnly)
{
    attach_queue();
    struct id_case {
        int id;
        bool trace;
    };
    const id_case cases[] = {
        {408, true},      {409, false},     {410, true},      {0x300000, false},
        {0x300001, true}, {0x300007, true}, {0x300008, false}, {0x30000E, false},
        {0x30000F, true}, {0x300015, true}, {0x300016, false}, {0x300209, true},
        {0x30020A, false}, {0x30020B, true}, {0x200048, false}, {0x200049, true},
        {0x20004A, false}, {0x20004B, true}, {0x200088, false}, {0x200096, false},
        {0x200097, true},  {0x200098, false},
    };
    for (const id_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        logs.clear();
        queue(DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR, c.id, "m");
        d3d11_flush_messages(ctx, "After pass run");
        std::string line = " " + std::to_string(c.id) + ": m";
        EXPECT_GE(logs.find(line, c.trace ? QV_LOG_TRACE : QV_LOG_ERROR), 0) << logs.dump();
    }
    // The same IDs from another producer keep their severity.
    logs.clear();
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR, 408, "dxgi");
    d3d11_flush_messages(ctx, "After pass run");
    EXPECT_GE(logs.find(" 408: dxgi", QV_LOG_ERROR), 0) << logs.dump();
}

TEST_F(D3D11Utils, TraceOnlyQueuePrintsNothingBelowTrace)
{
    attach_queue();
    qv_log_level_update(logs.log(), QV_LOG_DEBUG);
    queue(DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_INFO, 0x200049, "created");
    queue(DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_INFO, 408, "bound");
    d3d11_flush_messages(ctx, "After buffer create");
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();
    EXPECT_TRUE(world().messages.empty()); // cleared all the same
}

TEST_F(D3D11Utils, DiscardedMessagesAreCountedOnce)
{
    attach_queue();
    world().discarded = 5;
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_INFO, 1, "note");
    d3d11_flush_messages(ctx, "After gpu flush");
    auto lines = logs.lines();
    ASSERT_GE(lines.size(), 3u) << logs.dump();
    EXPECT_EQ(lines[0].msg, "After gpu flush:");
    EXPECT_EQ(lines[0].level, QV_LOG_WARN);
    EXPECT_EQ(lines[1].msg, "    (skipped 5 debug layer messages)");
    EXPECT_EQ(lines[1].level, QV_LOG_WARN);
    // The warn heading covers the less severe message: no second heading.
    EXPECT_EQ(logs.find(" 1: note", QV_LOG_DEBUG), 2);
    EXPECT_EQ(ctx->last_discarded, 5u);

    logs.clear();
    world().discarded = 7;
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_INFO, 1, "note");
    d3d11_flush_messages(ctx, "After gpu flush");
    EXPECT_GE(logs.find("    (skipped 2 debug layer messages)", QV_LOG_WARN), 0) << logs.dump();

    logs.clear();
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_INFO, 1, "note");
    d3d11_flush_messages(ctx, "After gpu flush");
    EXPECT_LT(logs.find_part("skipped"), 0) << logs.dump();
    EXPECT_EQ(logs.find("After gpu flush:", QV_LOG_DEBUG), 0);
}

TEST_F(D3D11Utils, EmptyQueueOrNoQueueDoesNothing)
{
    d3d11_flush_messages(ctx, "After gpu finish"); // no queue
    attach_queue();
    world().discarded = 3; // not reported while nothing is stored
    d3d11_flush_messages(ctx, "After gpu finish");
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();
    EXPECT_FALSE(standin::has_call("ClearStoredMessages"));
    EXPECT_EQ(ctx->last_discarded, 0u);
}

TEST_F(D3D11Utils, LongMessagesGrowTheBuffer)
{
    attach_queue();
    std::string big(5000, 'q');
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 1, "short");
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 2, big.c_str());
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 3, "short again");
    d3d11_flush_messages(ctx, "After texture upload");
    EXPECT_GE(logs.find(" 2: " + big, QV_LOG_WARN), 0);
    EXPECT_GE(logs.find(" 3: short again", QV_LOG_WARN), 0);
    ASSERT_TRUE(ctx->msg_buf);
    EXPECT_GE(qv_alloc_size(ctx->msg_buf), sizeof(DXGI_INFO_QUEUE_MESSAGE) + 5001);
    EXPECT_EQ(qv_alloc_inspect(ctx->msg_buf).parent, owner);
}

// ---------------------------------------------------------------------------
// Names for logs

TEST(D3D11Names, FormatNamesFollowTheEnumerators)
{
    struct fmt_case {
        int value;
        const char *name;
    };
    const fmt_case cases[] = {
        {DXGI_FORMAT_UNKNOWN, "UNKNOWN"},
        {DXGI_FORMAT_R32G32B32A32_TYPELESS, "R32G32B32A32_TYPELESS"},
        {DXGI_FORMAT_R8G8B8A8_UNORM, "R8G8B8A8_UNORM"},
        {DXGI_FORMAT_R10G10B10A2_UNORM, "R10G10B10A2_UNORM"},
        {DXGI_FORMAT_R16G16B16A16_FLOAT, "R16G16B16A16_FLOAT"},
        {DXGI_FORMAT_B8G8R8A8_UNORM, "B8G8R8A8_UNORM"},
        {DXGI_FORMAT_NV12, "NV12"},
        {DXGI_FORMAT_420_OPAQUE, "420_OPAQUE"},
        {DXGI_FORMAT_B4G4R4A4_UNORM, "B4G4R4A4_UNORM"},
        {DXGI_FORMAT_P208, "P208"},
        {DXGI_FORMAT_V208, "V208"},
        {DXGI_FORMAT_V408, "V408"},
        {-1, "FORCE_UINT"},
        {116, "<unknown>"},
        {129, "<unknown>"},
        {133, "<unknown>"},
        {-2, "<unknown>"},
        {189, "<unknown>"},
    };
    for (const fmt_case &c : cases)
        EXPECT_STREQ(d3d11_format_name(DXGI_FORMAT(c.value)), c.name) << c.value;
}

TEST(D3D11Names, ColorSpaceNamesFollowTheEnumerators)
{
    struct csp_case {
        int value;
        const char *name;
    };
    const csp_case cases[] = {
        {DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, "RGB_FULL_G22_NONE_P709"},
        {DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709, "RGB_FULL_G10_NONE_P709"},
        {4, "RESERVED"},
        {DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, "RGB_FULL_G2084_NONE_P2020"},
        {DXGI_COLOR_SPACE_YCBCR_STUDIO_G24_TOPLEFT_P2020, "YCBCR_STUDIO_G24_TOPLEFT_P2020"},
        {int(DXGI_COLOR_SPACE_CUSTOM), "CUSTOM"},
        {25, "<unknown>"},
        {-2, "<unknown>"},
    };
    for (const csp_case &c : cases)
        EXPECT_STREQ(d3d11_csp_name(DXGI_COLOR_SPACE_TYPE(c.value)), c.name) << c.value;
}

// ---------------------------------------------------------------------------
// The system seam

// UTF-16 to UTF-8 by the C library's iconv, an independent converter.
std::string iconv_utf8(const std::u16string &text)
{
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    EXPECT_NE(cd, (iconv_t) -1);
    std::string in(reinterpret_cast<const char *>(text.data()), text.size() * 2);
    std::string out(text.size() * 4 + 1, '\0');
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), size_t(-1));
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

std::string utf8_of(const std::u16string &text)
{
    std::vector<WCHAR> units(text.begin(), text.end());
    units.push_back(0);
    char *s = d3d11_utf16_to_utf8(nullptr, units.data());
    std::string r = s;
    qv_free(s);
    return r;
}

TEST(D3D11System, Utf16ConversionMatchesIconv)
{
    const std::u16string texts[] = {
        u"", u"Stand-in GPU", u"\u00e9t\u00e9", u"\u20ac 5", u"\u4e2d\u6587",
        u"\U0001F600 smile", u"\U00010000\U0010FFFF", u"\uffff\ue000",
    };
    for (const std::u16string &t : texts)
        EXPECT_EQ(utf8_of(t), iconv_utf8(t));
}

TEST(D3D11System, UnpairedSurrogatesBecomeReplacementCharacters)
{
    const std::string fffd = "\xef\xbf\xbd";
    struct case_t {
        std::u16string in;
        std::string out;
    };
    const case_t cases[] = {
        {std::u16string(1, char16_t(0xD800)), fffd},
        {std::u16string(1, char16_t(0xDC00)), fffd},
        {std::u16string{char16_t(0xD83D), u'a'}, fffd + "a"},
        {std::u16string{u'a', char16_t(0xDFFF), u'b'}, "a" + fffd + "b"},
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, fffd + fffd},
        {std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)},
         fffd + "\xf0\x90\x80\x80"},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(utf8_of(c.in), c.out);
    char *empty = d3d11_utf16_to_utf8(nullptr, nullptr);
    EXPECT_STREQ(empty, "");
    qv_free(empty);
}

TEST(D3D11System, EventsResetAutomatically)
{
    HANDLE ev = d3d11_event_create();
    ASSERT_TRUE(ev);
    EXPECT_FALSE(d3d11_event_wait(ev, 0));
    d3d11_event_signal(ev);
    EXPECT_TRUE(d3d11_event_wait(ev, 0));
    EXPECT_FALSE(d3d11_event_wait(ev, 0)); // the wait consumed the signal
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(d3d11_event_wait(ev, 20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));

    std::thread signaller([ev] {
        d3d11_sleep_ms(10);
        d3d11_event_signal(ev);
    });
    EXPECT_TRUE(d3d11_event_wait(ev, UINT32_MAX));
    signaller.join();
    d3d11_event_close(ev);
    d3d11_event_close(nullptr);
    EXPECT_FALSE(d3d11_event_wait(nullptr, 0));
}

TEST(D3D11System, WithoutAStubNothingIsFound)
{
    d3d11_system_install_stub(nullptr);
    std::atomic<const d3d11_libraries *> seen[8] = {};
    std::vector<std::thread> threads;
    for (auto &s : seen)
        threads.emplace_back([&s] { s = &d3d11_load_libraries(); });
    for (auto &t : threads)
        t.join();
    for (auto &s : seen)
        EXPECT_EQ(s.load(), seen[0].load());
    const d3d11_libraries &libs = d3d11_load_libraries();
    EXPECT_FALSE(libs.D3D11CreateDevice);
    EXPECT_FALSE(libs.CreateDXGIFactory1);
    EXPECT_FALSE(libs.DXGIGetDebugInterface);
    d3d11_compiler comp;
    EXPECT_FALSE(d3d11_load_compiler(&comp));
    EXPECT_FALSE(comp.D3DCompile);
    EXPECT_EQ(d3d11_dll_version(nullptr), 0u);
    int w = -1, h = -1;
    EXPECT_FALSE(d3d11_window_size(reinterpret_cast<HWND>(uintptr_t(0x10002)), &w, &h));
    EXPECT_FALSE(d3d11_windows_at_least(6, 0, 0));
    char msg[16] = "x";
    EXPECT_FALSE(d3d11_system_message(E_FAIL, msg, sizeof(msg)));
    EXPECT_STREQ(msg, "");

    // Creation fails with a clear error.
    log_capture logs;
    EXPECT_FALSE(qv_d3d11_create(logs.log(), nullptr));
    EXPECT_GE(logs.find("Failed to load d3d11.dll", QV_LOG_FATAL), 0) << logs.dump();
}

HRESULT WINAPI fake_compile(LPCVOID, SIZE_T, LPCSTR, const D3D_SHADER_MACRO *, ID3DInclude *,
                            LPCSTR, LPCSTR, UINT, UINT, ID3DBlob **, ID3DBlob **)
{
    return E_NOTIMPL;
}

bool fake_window(HWND, int *w, int *h)
{
    *w = 640;
    *h = 360;
    return true;
}

HRESULT WINAPI fake_factory(REFIID, void **out)
{
    *out = nullptr;
    return E_NOTIMPL;
}

TEST(D3D11System, StubReplacesEverySystemAnswer)
{
    // The process-wide loading has run; a stub installed later still wins.
    d3d11_system_install_stub(nullptr);
    EXPECT_FALSE(d3d11_load_libraries().CreateDXGIFactory1);
    d3d11_system_stub stub = {};
    stub.libs.CreateDXGIFactory1 = fake_factory;
    d3d11_system_install_stub(&stub);
    EXPECT_EQ(d3d11_load_libraries().CreateDXGIFactory1, fake_factory);
    EXPECT_FALSE(d3d11_load_libraries().D3D11CreateDevice);

    stub.D3DCompile = fake_compile;
    stub.compiler_version = 0x0004000300020001ull;
    stub.windows_major = 6;
    stub.windows_minor = 3;
    stub.window_size = fake_window;
    d3d11_system_install_stub(&stub);

    d3d11_compiler comp;
    ASSERT_TRUE(d3d11_load_compiler(&comp));
    EXPECT_EQ(comp.D3DCompile, fake_compile);
    ASSERT_TRUE(comp.path);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(comp.path)), u"stub");
    EXPECT_EQ(d3d11_dll_version(comp.path), 0x0004000300020001ull);
    int w = 0, h = 0;
    EXPECT_TRUE(d3d11_window_size(nullptr, &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);

    struct ver_case {
        uint32_t major, minor, sp;
        bool at_least;
    };
    const ver_case cases[] = {
        {6, 3, 0, true}, {6, 2, 5, true}, {6, 3, 1, false}, {6, 4, 0, false},
        {10, 0, 0, false}, {5, 1, 3, true},
    };
    for (const ver_case &c : cases)
        EXPECT_EQ(d3d11_windows_at_least(c.major, c.minor, c.sp), c.at_least)
            << c.major << "." << c.minor << " sp" << c.sp;

    stub.D3DCompile = nullptr;
    stub.window_size = nullptr;
    d3d11_system_install_stub(&stub);
    EXPECT_FALSE(d3d11_load_compiler(&comp));
    EXPECT_FALSE(d3d11_window_size(nullptr, &w, &h));
    d3d11_system_install_stub(nullptr);
}

} // namespace
