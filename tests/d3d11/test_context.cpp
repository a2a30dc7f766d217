// Tests of the Direct3D 11 context on the stand-in: device creation with its
// fallbacks, adapter choice, debug-layer capture and draining, the call rule,
// device-lost detection, HRESULT texts, names for logs and the system seam.
#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <iterator>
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
    // The captured log is a fixture member, so it exists before this runs and already holds lines.
    // Clearing it last means that index 0 is the first line the test itself caused, which some
    // tests rely on.
    void SetUp() override
    {
        standin::install();
        logs.clear(); // the logger's own greeting
    }
    void TearDown() override
    {
        // Has to come before uninstall, and after the test body has given back its handles and
        // interface references. Tests that loop over cases repeat this check inside the loop, so
        // that a leak is reported under the case that caused it rather than here as a bare total.
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
        standin::uninstall();
    }

    // Sends the backend's log into this fixture's capture, so a test can check lines as well as
    // handles. Null params are accepted. The caller owns the handle and must pass it to
    // qv_d3d11_destroy, or the live count in TearDown fails.
    qv_d3d11 create(const qv_d3d11_params *params)
    {
        return qv_d3d11_create(logs.log(), params);
    }

    // Index of the first line at or after `from` that equals `msg`.
    int find_from(int from, const std::string &msg) const
    {
        // The result is an index into the whole log, or -1 when nothing matches. So
        // find_from(props, x) == props + 1 shows that x directly follows the line at props, and
        // find_from(at + 1, x) walks forward past a line already matched.
        auto lines = logs.lines();
        for (int i = from; i < int(lines.size()); i++) {
            if (lines[i].msg == msg)
                return i;
        }
        return -1;
    }

    // Trace is the level needed to see messages that the backend moves down to trace. A test that
    // wants a quieter logger changes it with qv_log_level_update.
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
    // The order matters as much as the content: D3D11CreateDevice grants the first level of the
    // list that it can support, so the list has to run from high to low. 0xB100 stands for 11_1.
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
    // Each expected index is one higher than the last, so an extra line between the properties, or
    // two of them swapped, fails here even when all the texts are present.
    EXPECT_EQ(find_from(props, "    Device ID: 10de:2204 (rev a1)"), props + 2);
    EXPECT_EQ(find_from(props, "    Subsystem ID: 5678:1234"), props + 3);
    EXPECT_EQ(find_from(props, "    LUID: 0000000000001000"), props + 4);
    EXPECT_EQ(find_from(props, "    Driver version: 31.101.16.15"), props + 5);
    // The find functions give a negative index when no line matches, so a "less than 0" check
    // asserts that the line is absent.
    EXPECT_LT(logs.find("Using a software adapter"), 0);

    // Destroy takes the address of the handle and clears it, which is what makes the second call
    // below harmless.
    qv_d3d11_destroy(&d3d11);
    EXPECT_EQ(d3d11, nullptr);
    qv_d3d11_destroy(&d3d11); // an empty handle does nothing
    qv_d3d11_destroy(nullptr);
}

TEST_F(D3D11Context, DefaultParamsAllowSoftwareOnly)
{
    // The rule is zero for all fields except allow_software. A caller who starts from `= {}` thus
    // refuses software adapters, while one who copies the defaults accepts them. A new field with
    // a nonzero default would fail this byte comparison.
    qv_d3d11_params zero = {};
    zero.allow_software = true;
    EXPECT_EQ(memcmp(&zero, &qv_d3d11_default_params, sizeof(zero)), 0);
}

TEST_F(D3D11Context, OlderDxgiIsReportedAndDescribedThroughDesc1)
{
    // An interface named in `refuse` is answered with E_NOINTERFACE. Without IDXGIAdapter2 the
    // backend has to report 1.1 and read the adapter's description through the older interface,
    // and creation must still succeed.
    world().refuse = {"IDXGIAdapter2"};
    // The name needs a two-byte sequence and a surrogate pair, so a conversion that handles plain
    // ASCII alone shows up. U+00E4 becomes c3 a4, and U+1F600, two units in UTF-16, becomes f0 9f
    // 98 80.
    world().adapters[0].name = u"Gr\u00e4fik \U0001F600";
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11) << logs.dump();
    EXPECT_GE(logs.find("Using DXGI 1.1", QV_LOG_INFO), 0);
    // The literal is split after \xa4 because a hex escape swallows the hex digits that follow it,
    // and the "f" of "fik" is one.
    EXPECT_GE(logs.find("    Device Name: Gr\xc3\xa4" "fik \xf0\x9f\x98\x80"), 0) << logs.dump();
    qv_d3d11_destroy(&d3d11);
}

// Feature-level ranges: the lists passed to D3D11CreateDevice.
struct level_case {
    // A bound of 0 leaves that side open. Otherwise both ends are included, so a minimum and
    // maximum of 0xA000 leave exactly that level.
    int min, max;
    std::vector<int> list; // empty: no suitable level
};

TEST_F(D3D11Context, FeatureLevelRangeGivesTheListTried)
{
    // The bounds need not be real levels. With a maximum of 0xB080 the level 0xB100 is too high
    // and 0xB000 fits, so the list starts at 0xB000. The last three rows leave no level at all and
    // must end in a failure.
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
        // Lets the hardware accept even the highest level, so that the single recorded list is the
        // one built from the range and not the result of a fallback.
        world().hw_max_level = 0xC100;
        logs.clear();
        qv_d3d11_params p = qv_d3d11_default_params;
        p.min_feature_level = c.min;
        p.max_feature_level = c.max;
        qv_d3d11 d3d11 = create(&p);
        if (c.list.empty()) {
            // An empty range is caught before the driver is called, which the empty level_lists
            // proves. Two fatal lines appear: the particular cause, and the general line that
            // closes a failed creation.
            EXPECT_FALSE(d3d11);
            EXPECT_TRUE(world().level_lists.empty());
            EXPECT_GE(logs.find("No suitable Direct3D feature level found", QV_LOG_FATAL), 0);
            EXPECT_GE(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), 0);
        } else {
            ASSERT_TRUE(d3d11) << logs.dump();
            ASSERT_EQ(world().level_lists.size(), 1u);
            EXPECT_EQ(world().level_lists[0], c.list);
        }
        // The handle is null in the failing cases, which destroy accepts, so both branches can
        // share this call.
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
    // The retries cut the list at the top and leave its lower end alone, so old hardware can still
    // be reached after two refusals.
    EXPECT_EQ(world().level_lists[2].back(), 0x9100);
    for (D3D_DRIVER_TYPE t : world().driver_types)
        EXPECT_EQ(t, D3D_DRIVER_TYPE_HARDWARE);
    int a = logs.find("Failed to create 12_0+ device, trying 11_1", QV_LOG_DEBUG);
    int b = logs.find("Failed to create 11_1+ device, trying 11_0", QV_LOG_DEBUG);
    EXPECT_GE(a, 0);
    EXPECT_GT(b, a);
    // A retry with a shorter list stays on the hardware driver. Falling back to WARP here would
    // hand a slow device to a user whose hardware works.
    EXPECT_FALSE(d3d11->software);
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, HardwareFailureFallsBackToWarpWithTheRangeReset)
{
    // A maximum level of 0 makes the hardware attempts fail, with hw_error as their code. The
    // range below ends at 0xB000, so there is nothing for the 12_x and 11_1 retries to drop, and
    // exactly two calls remain: hardware, then WARP.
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
    // Both attempts must get the same list: the fallback changes the driver and keeps the range
    // the caller asked for.
    std::vector<std::vector<int>> lists = {{0xB000, 0xA100, 0xA000}, {0xB000, 0xA100, 0xA000}};
    EXPECT_EQ(world().level_lists, lists);
    EXPECT_GE(logs.find("Failed to create hardware device, trying WARP: "
                        "DXGI_ERROR_UNSUPPORTED, 0x887a0004",
                        QV_LOG_DEBUG),
              0)
        << logs.dump();
    // The level is a warning because the caller did not ask for software. When WARP is forced, or
    // the adapter is chosen by the caller, the same text is logged at info.
    EXPECT_GE(logs.find("Using a software adapter", QV_LOG_WARN), 0);
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, WarpRangeStartsAgainAfterTheElevenZeroRetry)
{
    // 12_x refused, then 11_1 refused, then the hardware fails for good:
    // WARP starts again from the top of the requested range.
    world().reject_12 = true;
    // The refusal flags apply to WARP as well, so WARP may go through its own shorter-list
    // retries.
    world().reject_11_1 = true;
    world().hw_max_level = 0;
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11) << logs.dump();
    ASSERT_FALSE(world().driver_types.empty());
    EXPECT_EQ(world().driver_types.back(), D3D_DRIVER_TYPE_WARP);
    // Looks for the first WARP attempt and stops there, since later ones may have shorter lists.
    // If the list shortened for the hardware were carried over, this first one would start at
    // 0xB000 instead of 0xC100.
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
    // The device is made with the hardware driver type and no software flag is set here, so the
    // pair of vendor and device IDs alone has to mark it. Both must match;
    // SoftwareAdapterLevelFollowsWhoChoseIt has the near misses.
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
    // After a reset the hardware's failure code is E_FAIL, as the expected line shows. With
    // software refused there is no second attempt, and the hardware's own code is the one
    // reported.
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
    // The reset put the hardware's maximum back, so the failure has to be scripted again for the
    // second half.
    world().hw_max_level = 0;
    logs.clear();
    IDXGIFactory1 *factory = nullptr;
    ASSERT_EQ(d3d11_load_libraries().CreateDXGIFactory1(IID_PPV_ARGS(&factory)), S_OK);
    IDXGIAdapter1 *adapter1 = nullptr;
    ASSERT_EQ(factory->EnumAdapters1(0, &adapter1), S_OK);
    // The defaults allow software, so the explicit adapter is the sole reason that WARP is not
    // tried here. A caller who names an adapter is not given a device on another one.
    p = qv_d3d11_default_params;
    p.adapter = adapter1;
    EXPECT_FALSE(create(&p));
    ASSERT_EQ(world().driver_types.size(), 1u);
    // D3D11CreateDevice requires the unknown driver type together with a non-null adapter, and
    // rejects the hardware type in that case.
    EXPECT_EQ(world().driver_types[0], D3D_DRIVER_TYPE_UNKNOWN);
    EXPECT_GE(logs.find_part("Failed to create Direct3D 11 device: "), 0);
    // These two references are the test's own. If the failed creation kept a reference to the
    // adapter, the object would survive this release and the live count in TearDown would show it.
    adapter1->Release();
    factory->Release();
}

TEST_F(D3D11Context, WarpWithoutSoftwareOnThePrimaryAdapterIsRefused)
{
    // The primary adapter reports itself as a software one.
    world().adapters[0].flags = DXGI_ADAPTER_FLAG_SOFTWARE;
    // Nobody chose this adapter, so allow_software decides about it. The same flag on an adapter
    // picked by LUID or passed in is accepted even with software refused, as a later table shows.
    qv_d3d11_params p = qv_d3d11_default_params;
    p.allow_software = false;
    EXPECT_FALSE(create(&p));
    EXPECT_GE(logs.find("Primary adapter is a software adapter", QV_LOG_ERROR), 0)
        << logs.dump();
    EXPECT_GE(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), 0);
}

TEST_F(D3D11Context, ForcedWarpNeedsSoftwareAndIsReportedAtInfo)
{
    // The two settings contradict each other. The request is turned down from the parameters
    // alone, with an error line that names both fields.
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
    // The same parameters with one field changed now succeed, and in a single attempt, since
    // forced WARP skips the hardware driver altogether.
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
    // The fields are the low half, then the high half. High 0x33 and low 0x2222 join to
    // 0x0000003300002222, which is both the value searched for below and the text logged.
    second.luid = {0x2222, 0x33};
    world().adapters.push_back(second);
    qv_d3d11_params p = qv_d3d11_default_params;
    p.adapter_luid = 0x0000003300002222ull;
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    ASSERT_EQ(world().driver_types.size(), 1u);
    // The unknown driver type shows that the adapter found by the search was passed on to the
    // device call, rather than just being looked up.
    EXPECT_EQ(world().driver_types[0], D3D_DRIVER_TYPE_UNKNOWN);
    EXPECT_GE(logs.find("    Device Name: Second GPU"), 0) << logs.dump();
    EXPECT_GE(logs.find("    LUID: 0000003300002222"), 0);
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, LuidSearchThatFindsNothingFailsTheCreation)
{
    // Every way the search can end without the adapter asked for. Rendering
    // on another adapter answers no request: the creation fails instead.
    struct luid_case {
        const char *what;
        uint64_t luid;
        const char *fail;   // call scripted to fail, or NULL
        HRESULT code;       // its code
        const char *refuse; // interface refused, or NULL
        bool has_dxgi;
        int level;
        const char *line; // the whole line, or the start of a call-rule line
        bool enumerated;  // the adapters were listed without a match
    };
    const luid_case cases[] = {
        {"unknown LUID", 0x0000000700000042ull, nullptr, S_OK, nullptr, true, QV_LOG_FATAL,
         "Adapter with LUID 0000000700000042 not found", true},
        // Both halves as 8 digits each (LP64 too), the high part first.
        {"unknown LUID, top bits set", 0x80000001fffffffeull, nullptr, S_OK, nullptr, true,
         QV_LOG_FATAL, "Adapter with LUID 80000001fffffffe not found", true},
        {"no dxgi.dll", 0x1000, nullptr, S_OK, nullptr, false, QV_LOG_FATAL,
         "Failed to load dxgi.dll", false},
        {"factory fails", 0x1000, "CreateDXGIFactory1", E_FAIL, nullptr, true, QV_LOG_ERROR,
         "libs.CreateDXGIFactory1(IID_PPV_ARGS(&factory)): E_FAIL, 0x80004005 (context.cpp:",
         false},
        {"enumeration fails", 0x1000, "EnumAdapters1", E_OUTOFMEMORY, nullptr, true, QV_LOG_FATAL,
         "Failed to enumerate adapters", true},
        {"description fails", 0x1000, "GetDesc1", DXGI_ERROR_INVALID_CALL, nullptr, true,
         QV_LOG_ERROR,
         "adapter1->GetDesc1(&desc): DXGI_ERROR_INVALID_CALL, 0x887a0001 (context.cpp:", true},
        {"match without IDXGIAdapter", 0x1000, nullptr, S_OK, "IDXGIAdapter", true, QV_LOG_ERROR,
         "adapter1->QueryInterface(IID_PPV_ARGS(&adapter)): E_NOINTERFACE, 0x80004002 "
         "(context.cpp:",
         false},
    };
    for (const luid_case &c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        world().has_dxgi = c.has_dxgi;
        // The change to has_dxgi takes effect through this call. The `fail` and `refuse` entries
        // set below need no such step.
        standin::apply();
        if (c.fail)
            world().fail[c.fail] = c.code;
        if (c.refuse)
            world().refuse = {c.refuse};
        logs.clear();
        qv_d3d11_params p = qv_d3d11_default_params;
        p.adapter_luid = c.luid;
        EXPECT_FALSE(create(&p));
        // No device on some other adapter than the one asked for.
        EXPECT_TRUE(world().driver_types.empty());
        int at = -1;
        auto lines = logs.lines();
        // Finds the first line that starts with the expected text. A prefix is used because
        // call-rule lines end with a source line number, which may change, so those rows stop at
        // "(context.cpp:".
        for (int i = 0; i < int(lines.size()) && at < 0; i++) {
            if (lines[i].msg.rfind(c.line, 0) == 0)
                at = i;
        }
        ASSERT_GE(at, 0) << logs.dump();
        EXPECT_EQ(lines[at].level, c.level) << lines[at].msg;
        // A search that ended without a match says so after its own failure;
        // one that never enumerated, or found the adapter, does not.
        char not_found[64];
        // Splitting the value keeps the format at 32 bits per half whatever the size of long.
        // 0x0000000700000042 gives 7 and 0x42, printed as 00000007 and 00000042.
        snprintf(not_found, sizeof(not_found), "Adapter with LUID %08x%08x not found",
                 unsigned(c.luid >> 32), unsigned(c.luid & 0xffffffffu));
        int nf = logs.find(not_found, QV_LOG_FATAL);
        if (c.enumerated) {
            // Not a strict comparison, because in the unknown-LUID rows the expected line is the
            // not-found line itself and both indexes are the same. In the enumeration and
            // description rows it comes later than the failed call.
            EXPECT_GE(nf, at) << logs.dump();
        } else {
            EXPECT_LT(logs.find_part("not found"), 0) << logs.dump();
        }
        // The general failure closes the log, after the line that gives the cause.
        EXPECT_GT(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), at);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

TEST_F(D3D11Context, LuidWithTheTopBitSetFindsItsAdapter)
{
    standin::adapter_info second;
    second.name = u"Top GPU";
    // Both halves have their top bit set, and the high one is a signed LONG. Printed through a
    // 64-bit long without a cast, it would come out as ffffffff80000001 instead of 80000001, and
    // the line would no longer match.
    second.luid = {0xfffffffeu, LONG(-0x7fffffff)}; // HighPart 0x80000001
    world().adapters.push_back(second);
    qv_d3d11_params p = qv_d3d11_default_params;
    p.adapter_luid = 0x80000001fffffffeull;
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    // The search's factory is the one factory made during the whole creation.
    EXPECT_EQ(standin::count_calls("CreateDXGIFactory1"), 1);
    ASSERT_EQ(world().driver_types.size(), 1u);
    EXPECT_EQ(world().driver_types[0], D3D_DRIVER_TYPE_UNKNOWN); // an adapter was passed
    EXPECT_GE(logs.find("    Device Name: Top GPU", QV_LOG_INFO), 0) << logs.dump();
    EXPECT_GE(logs.find("    LUID: 80000001fffffffe", QV_LOG_INFO), 0);
    EXPECT_LT(logs.find_part("not found"), 0);
    EXPECT_FALSE(d3d11->software);
    qv_d3d11_destroy(&d3d11);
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
    // Starts at 0, so a call that leaves it untouched cannot pass for the expected 1.
    UINT latency = 0;
    IDXGIDevice1 *dxgi = nullptr;
    ASSERT_EQ(d3d11->device->QueryInterface(IID_PPV_ARGS(&dxgi)), S_OK);
    EXPECT_EQ(dxgi->GetMaximumFrameLatency(&latency), S_OK);
    EXPECT_EQ(latency, 1u);
    // QueryInterface added a reference, which has to go before the destroy, or the device would
    // outlive its handle and count as a leak.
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
    // The probe is a separate call that asks whether the debug layer is installed. Its entry comes
    // first, so the real device's flags are read from the back of the list.
    EXPECT_EQ(world().driver_types[0], D3D_DRIVER_TYPE_NULL);
    EXPECT_NE(world().create_flags.back() & D3D11_CREATE_DEVICE_DEBUG, 0u);
    // An empty filter for everything, and message 371 denied for Direct3D 11
    // (categories/severities/IDs of each list).
    std::vector<std::string> filters = {"ALL:allow=0/0/,deny=0/0/",
                                        "D3D11:allow=0/0/,deny=0/0/371"};
    // The strings list how many categories, severities and IDs each filter allows and denies. The
    // order is part of the check: the filter for all producers is pushed before the narrower one
    // for Direct3D 11.
    EXPECT_EQ(world().storage_filters, filters);
    std::vector<UINT64> limits = {~0ull, ~0ull};
    // All bits set lifts the limit on stored messages, for two producers, so that long runs do not
    // lose messages before a drain.
    EXPECT_EQ(world().count_limits, limits);
    const d3d11_ctx &ctx = d3d11_priv_of(d3d11)->ctx;
    EXPECT_TRUE(ctx.iqueue);
    EXPECT_TRUE(ctx.debug);

    logs.clear();
    // Queued while the device is alive, so the drain in destroy is what has to print it, under its
    // own heading and not as part of a leak report.
    world().messages.push_back({DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 7,
                                "left behind"});
    qv_d3d11_destroy(&d3d11);
    std::vector<std::string> reports = {"ALL:DETAIL", "ALL:SUMMARY"};
    // The detailed report is requested before the summary, and both cover all producers.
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
    // The caller sets the raw flag as well as `debug`. Removing just the flag that `debug` adds
    // would leave this one in place, and device creation fails when the layer is asked for but not
    // installed.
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
    // Taken before wrapping, so that the check after destroy can show that the wrapper returned
    // what it took and left the host's own reference alone.
    ULONG before = standin::refs(dev);
    standin::clear_calls();
    size_t made = world().driver_types.size();

    // Starts from zero rather than from the defaults, so software is not allowed and `debug` is
    // off. The queue found below can therefore come from nothing but the flag the device was made
    // with.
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
    // The device itself is created and then fails this query, so the backend already holds objects
    // when it gives up. The live count in TearDown checks that they were released.
    world().refuse = {"IDXGIDevice1"};
    EXPECT_FALSE(create(nullptr));
    // The call rule prints the source text of the failing expression, so renaming the field or
    // rewriting the call in the backend changes this string. The line number after the file name
    // is left out because it moves.
    int line = logs.find_part("QueryInterface(IID_PPV_ARGS(&ctx->dxgi_dev)): E_NOINTERFACE, "
                              "0x80004002 (context.cpp:");
    EXPECT_GE(line, 0) << logs.dump();
    EXPECT_GE(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), 0);
}

// The published feature-level list from `top` down to `bottom`.
std::vector<int> levels(int top, int bottom)
{
    // Kept from high to low, since the result is compared with the recorded lists in order. Both
    // ends are included: levels(0xB100, 0xB000) gives 0xB100 and 0xB000, and a top below the
    // bottom gives an empty list.
    static const int published[] = {0xC100, 0xC000, 0xB100, 0xB000, 0xA100,
                                    0xA000, 0x9300, 0x9200, 0x9100};
    std::vector<int> out;
    for (int l : published) {
        if (l <= top && l >= bottom)
            out.push_back(l);
    }
    return out;
}

TEST_F(D3D11Context, RetryChainFollowsTheRangeAndEndsForGood)
{
    const D3D_DRIVER_TYPE HW = D3D_DRIVER_TYPE_HARDWARE, WARP = D3D_DRIVER_TYPE_WARP;
    struct chain_case {
        const char *what;
        bool reject_12, reject_11_1;
        int hw_max, warp_max; // 0: that driver fails
        int min, max;
        bool force_warp;
        std::vector<D3D_DRIVER_TYPE> types;
        std::vector<std::vector<int>> lists;
        std::vector<std::string> debug; // debug lines, in order
        const char *fatal;              // the final failure, or NULL
    };
    const char *retry_12 = "Failed to create 12_0+ device, trying 11_1";
    const char *retry_11 = "Failed to create 11_1+ device, trying 11_0";
    // A retry happens when the refused levels are in the list and the range still holds something
    // below them. With a minimum of 11_1 the 12_x retry leaves 0xB100 alone, and its refusal
    // cannot go on to 11_0. The hardware is then given up and WARP runs the same two steps from
    // the full range, four calls in all. When WARP fails last, its code is reported, not the
    // hardware's.
    const chain_case cases[] = {
        {"12_x refused, 11_1 taken", true, false, 0xB100, 0xB100, 0, 0, false, {HW, HW},
         {levels(0xC100, 0x9100), levels(0xB100, 0x9100)}, {retry_12}, nullptr},
        {"a maximum of 11_1 skips the 12_x retry", false, true, 0xB100, 0xB100, 0, 0xB100, false,
         {HW, HW}, {levels(0xB100, 0x9100), levels(0xB000, 0x9100)}, {retry_11}, nullptr},
        {"a minimum of 12_0 retries nothing", true, false, 0xC100, 0xC100, 0xC000, 0, false,
         {HW, WARP}, {levels(0xC100, 0xC000), levels(0xC100, 0xC000)},
         {"Failed to create hardware device, trying WARP: E_INVALIDARG, 0x80070057"},
         "Failed to create Direct3D 11 device: E_INVALIDARG, 0x80070057"},
        {"a minimum of 11_1 retries 12_x only, on both drivers", true, true, 0xC100, 0xC100,
         0xB100, 0, false, {HW, HW, WARP, WARP},
         {levels(0xC100, 0xB100), levels(0xB100, 0xB100), levels(0xC100, 0xB100),
          levels(0xB100, 0xB100)},
         {retry_12, "Failed to create hardware device, trying WARP: E_INVALIDARG, 0x80070057",
          retry_12},
         "Failed to create Direct3D 11 device: E_INVALIDARG, 0x80070057"},
        {"WARP failing after the hardware is final", false, false, 0, 0, 0, 0, false, {HW, WARP},
         {levels(0xC100, 0x9100), levels(0xC100, 0x9100)},
         {"Failed to create hardware device, trying WARP: E_FAIL, 0x80004005"},
         "Failed to create Direct3D 11 device: DXGI_ERROR_UNSUPPORTED, 0x887a0004"},
        {"forced WARP failing is final", false, false, 0xB100, 0, 0, 0xB000, true, {WARP},
         {levels(0xB000, 0x9100)}, {},
         "Failed to create Direct3D 11 device: DXGI_ERROR_UNSUPPORTED, 0x887a0004"},
    };
    for (const chain_case &c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        world().reject_12 = c.reject_12;
        world().reject_11_1 = c.reject_11_1;
        world().hw_max_level = c.hw_max;
        world().warp_max_level = c.warp_max;
        logs.clear();
        qv_d3d11_params p = qv_d3d11_default_params;
        p.min_feature_level = c.min;
        p.max_feature_level = c.max;
        p.force_warp = c.force_warp;
        qv_d3d11 d3d11 = create(&p);
        // Not an ASSERT, so that a wrong outcome still lets the recorded drivers and lists be
        // compared, which usually tell why.
        EXPECT_EQ(d3d11 != nullptr, c.fatal == nullptr) << logs.dump();
        EXPECT_EQ(world().driver_types, c.types);
        EXPECT_EQ(world().level_lists, c.lists);
        // The index of the last debug line matched. Searching from the next one lets the same text
        // be expected twice, as in the row where both drivers retry 12_x, and proves the order.
        int at = -1;
        for (const std::string &line : c.debug) {
            int next = find_from(at + 1, line);
            EXPECT_GT(next, at) << line << "\n" << logs.dump();
            // The index is -1 when the line is missing, so it is tested before it is used to look
            // up a level.
            EXPECT_EQ(next < 0 ? -1 : logs.lines()[next].level, QV_LOG_DEBUG) << line;
            // Keeps the position when a line was not found, so the following lines are still
            // searched from the last match and not from the start.
            at = std::max(at, next);
        }
        if (c.fatal) {
            // With no debug lines expected, `at` is still -1, and this then asks merely that the
            // fatal line exists.
            EXPECT_GT(logs.find(c.fatal, QV_LOG_FATAL), at) << logs.dump();
            EXPECT_GE(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), 0);
        } else {
            EXPECT_LT(logs.find_part("Failed to create Direct3D 11 device"), 0);
        }
        qv_d3d11_destroy(&d3d11);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

TEST_F(D3D11Context, DebugProbeDecidesTheFlagOfEveryAttempt)
{
    for (bool layer : {true, false}) {
        SCOPED_TRACE(layer ? "debug layer present" : "debug layer missing");
        standin::reset();
        world().debug_layer = layer;
        world().hw_max_level = 0; // hardware fails: the WARP attempt follows
        logs.clear();
        qv_d3d11_params p = qv_d3d11_default_params;
        p.debug = true;
        // With the layer missing, the caller's own flag is set too, to show that it is removed
        // from the hardware and the WARP attempts alike. With the layer present it is left out, so
        // the flag seen there comes from `debug`.
        p.flags = layer ? 0 : UINT(D3D11_CREATE_DEVICE_DEBUG); // removed with the layer
        qv_d3d11 d3d11 = create(&p);
        ASSERT_TRUE(d3d11) << logs.dump();
        std::vector<D3D_DRIVER_TYPE> types = {D3D_DRIVER_TYPE_NULL, D3D_DRIVER_TYPE_HARDWARE,
                                              D3D_DRIVER_TYPE_WARP};
        EXPECT_EQ(world().driver_types, types);
        ASSERT_EQ(world().create_flags.size(), 3u);
        // The probe carries the debug flag and nothing else, whatever the caller put in `flags`.
        EXPECT_EQ(world().create_flags[0], UINT(D3D11_CREATE_DEVICE_DEBUG)); // the probe
        for (size_t i = 1; i < 3; i++)
            EXPECT_EQ((world().create_flags[i] & D3D11_CREATE_DEVICE_DEBUG) != 0, layer) << i;
        // The message and a working layer exclude each other, so one comparison covers both passes
        // of the loop.
        EXPECT_EQ(logs.find("Debug layer not available, removing debug flag", QV_LOG_INFO) >= 0,
                  !layer);
        qv_d3d11_destroy(&d3d11);
    }

    // Without the debug request there is no probe.
    standin::reset();
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11);
    ASSERT_EQ(world().driver_types.size(), 1u);
    EXPECT_EQ(world().driver_types[0], D3D_DRIVER_TYPE_HARDWARE);
    // No debug request and no debug flag on the device means no message queue, so error handling
    // and destroy have nothing to drain.
    EXPECT_FALSE(d3d11_priv_of(d3d11)->ctx.iqueue);
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, DebugCaptureCoversBothProducersAndLabelsTheLeakReports)
{
    qv_d3d11_params p = qv_d3d11_default_params;
    p.debug = true;
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    std::vector<std::string> producers = {"D3D11", "DXGI"};
    // Both producers get their own limit, since the info queue keeps limits per producer. The
    // order is that of the calls.
    EXPECT_EQ(world().count_limit_producers, producers);

    // Each report queues what it found; each is drained under its own label.
    // The reports come after the device is gone, so they show real leaks.
    std::vector<int> devices_at_report;
    world().on_live_report = [&devices_at_report](const std::string &what) {
        devices_at_report.push_back(standin::live("device"));
        world().messages.push_back({DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING,
                                    what == "ALL:DETAIL" ? 1 : 2, "live " + what});
    };
    logs.clear();
    qv_d3d11_destroy(&d3d11);
    // The callback holds a reference to a local vector, so it is removed before that vector goes
    // out of scope.
    world().on_live_report = nullptr;
    // A count of 0 at both reports means that the device was already gone. Reporting earlier would
    // list the backend's own live objects as leaks.
    EXPECT_EQ(devices_at_report, std::vector<int>({0, 0}));
    std::vector<std::pair<int, std::string>> got;
    for (const log_line &l : logs.lines()) {
        // Keeps headings, which start with "After", and messages, which start with one space and
        // then the ID. Lines with deeper indentation, such as the stack trace, are dropped.
        if (l.msg.rfind("After", 0) == 0 || (l.msg.rfind(" ", 0) == 0 && l.msg[1] != ' '))
            got.push_back({l.level, l.msg});
    }
    // There is no "After destroy:" heading, as nothing was queued before the reports and an empty
    // queue prints none. Each message stands under the label of the report that produced it.
    std::vector<std::pair<int, std::string>> expect = {
        {QV_LOG_WARN, "After leak check:"},
        {QV_LOG_WARN, " 1: live ALL:DETAIL"},
        {QV_LOG_WARN, "After leak summary:"},
        {QV_LOG_WARN, " 2: live ALL:SUMMARY"},
    };
    EXPECT_EQ(got, expect) << logs.dump();
}

TEST_F(D3D11Context, DebugCaptureFailuresAreLoggedAndCreationGoesOn)
{
    struct capture_case {
        const char *what;
        const char *refuse;
        bool has_dxgidebug;
        const char *line; // start of the call-rule line, or NULL
        bool queue, filters;
    };
    // Debug capture is an extra, so losing a part of it must not cost the caller the device.
    // Without a queue there is nothing to put filters on; without the reporter, the queue and its
    // filters still work. In none of the rows is there a reporter afterwards.
    const capture_case cases[] = {
        {"no info queue", "IDXGIInfoQueue", true,
         "libs.DXGIGetDebugInterface(IID_PPV_ARGS(&ctx->iqueue)): E_NOINTERFACE, 0x80004002 "
         "(context.cpp:",
         false, false},
        {"no debug interface", "IDXGIDebug", true,
         "libs.DXGIGetDebugInterface(IID_PPV_ARGS(&ctx->debug)): E_NOINTERFACE, 0x80004002 "
         "(context.cpp:",
         true, true},
        {"no dxgidebug.dll", nullptr, false, nullptr, false, false},
    };
    for (const capture_case &c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        world().has_dxgidebug = c.has_dxgidebug;
        // Applies the changed has_dxgidebug, which decides whether the debug entry point is
        // offered at all.
        standin::apply();
        if (c.refuse)
            world().refuse = {c.refuse};
        logs.clear();
        qv_d3d11_params p = qv_d3d11_default_params;
        p.debug = true;
        qv_d3d11 d3d11 = create(&p);
        ASSERT_TRUE(d3d11) << logs.dump();
        const d3d11_ctx &ctx = d3d11_priv_of(d3d11)->ctx;
        EXPECT_EQ(ctx.iqueue != nullptr, c.queue);
        EXPECT_FALSE(ctx.debug);
        EXPECT_EQ(world().storage_filters.empty(), !c.filters);
        if (c.line) {
            int at = logs.find_part(c.line);
            ASSERT_GE(at, 0) << logs.dump();
            EXPECT_EQ(logs.lines()[at].level, QV_LOG_ERROR);
        } else {
            // A missing dxgidebug.dll is a normal state of a user's system and logs no error,
            // unlike an interface that is refused although the library is there.
            EXPECT_EQ(logs.count_level(QV_LOG_ERROR), 0) << logs.dump();
        }
        qv_d3d11_destroy(&d3d11);
        EXPECT_TRUE(world().live_reports.empty()); // no reporter, no leak reports
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

TEST_F(D3D11Context, DeviceMadeHereIsMultithreadProtected)
{
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11) << logs.dump();
    // The recorded text includes the target and the argument, so this demands one call that
    // switches protection on for the device.
    EXPECT_EQ(standin::count_calls("SetMultithreadProtected(device,1)"), 1);
    EXPECT_FALSE(standin::has_call("SetMaximumFrameLatency")); // latency 0: left alone
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, WrappedDeviceIgnoresTheCreationFields)
{
    struct wrap_case {
        bool device_debug, params_debug;
        bool drained; // the info queue is captured and drained
    };
    // The flag the device was made with decides alone: `debug` in the parameters has no effect on
    // a wrapped device, as the second row shows.
    const wrap_case cases[] = {{true, false, true}, {false, true, true}, {false, false, false}};
    for (const wrap_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "device debug " << c.device_debug << ", params debug "
                                        << c.params_debug);
        standin::reset();
        ID3D11Device *dev = nullptr;
        ASSERT_EQ(d3d11_load_libraries().D3D11CreateDevice(
                      nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                      c.device_debug ? D3D11_CREATE_DEVICE_DEBUG : 0, nullptr, 0,
                      D3D11_SDK_VERSION, &dev, nullptr, nullptr),
                  S_OK);
        ULONG before = standin::refs(dev);
        // Making the host's device above may have left calls in the record. Clearing it means that
        // the checks below see just what the backend did.
        standin::clear_calls();
        size_t made = world().driver_types.size();
        // Queued before wrapping, as if the host's own use of the device had caused it. Creation
        // then either drains it or has to leave it alone.
        world().messages.push_back(
            {DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 77, "host note"});
        logs.clear();

        qv_d3d11_params p = {};
        p.device = dev;
        p.debug = c.params_debug;
        // Ignored for a wrapped device: no refusal, no latency, no LUID search.
        p.force_warp = true;
        p.allow_software = false;
        p.max_frame_latency = 2;
        p.adapter_luid = 0x4242;
        p.min_feature_level = 0xC100;
        qv_d3d11 d3d11 = create(&p);
        ASSERT_TRUE(d3d11) << logs.dump();
        EXPECT_EQ(d3d11->device, dev);
        EXPECT_FALSE(d3d11->software);
        EXPECT_EQ(world().driver_types.size(), made); // no probe, no new device
        EXPECT_FALSE(standin::has_call("CreateDXGIFactory1"));
        EXPECT_FALSE(standin::has_call("SetMaximumFrameLatency"));
        EXPECT_FALSE(standin::has_call("SetMultithreadProtected(device"));
        UINT latency = 0;
        IDXGIDevice1 *dxgi = nullptr;
        ASSERT_EQ(dev->QueryInterface(IID_PPV_ARGS(&dxgi)), S_OK);
        EXPECT_EQ(dxgi->GetMaximumFrameLatency(&latency), S_OK);
        EXPECT_EQ(latency, world().max_latency);
        dxgi->Release();
        const d3d11_ctx &ctx = d3d11_priv_of(d3d11)->ctx;
        EXPECT_EQ(ctx.iqueue != nullptr, c.drained);
        EXPECT_FALSE(ctx.debug);
        EXPECT_EQ(logs.find(" 77: host note", QV_LOG_WARN) >= 0, c.drained) << logs.dump();
        // With capture the message is printed and removed. Without it the queue belongs to the
        // host, and the message must still be there for the host to read.
        EXPECT_EQ(world().messages.empty(), c.drained);
        qv_d3d11_destroy(&d3d11);
        EXPECT_TRUE(world().live_reports.empty());
        EXPECT_EQ(standin::refs(dev), before);
        dev->Release();
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

TEST_F(D3D11Context, SoftwareAdapterLevelFollowsWhoChoseIt)
{
    // Says who picked the adapter: the system's default, a LUID, an adapter pointer, or a device
    // the host made itself.
    enum class how { primary, luid, adapter, wrapped };
    struct sw_case {
        const char *what;
        how by;
        UINT flags, vendor, device;
        bool allow, software;
        int level; // of "Using a software adapter"
    };
    // For the default adapter, software needs permission and is logged as a warning. In the other
    // three ways the caller has chosen it, so it is accepted even with allow_software off and
    // logged at info. The last two rows have one of the two WARP IDs right and must count as
    // hardware; their level is not looked at.
    const sw_case cases[] = {
        {"primary, allowed", how::primary, DXGI_ADAPTER_FLAG_SOFTWARE, 0x10de, 0x2204, true, true,
         QV_LOG_WARN},
        {"by LUID", how::luid, DXGI_ADAPTER_FLAG_SOFTWARE, 0x10de, 0x2204, false, true,
         QV_LOG_INFO},
        {"by adapter", how::adapter, DXGI_ADAPTER_FLAG_SOFTWARE, 0x10de, 0x2204, false, true,
         QV_LOG_INFO},
        {"wrapped", how::wrapped, DXGI_ADAPTER_FLAG_SOFTWARE, 0x10de, 0x2204, false, true,
         QV_LOG_INFO},
        {"WARP IDs by LUID", how::luid, 0, 0x1414, 0x8C, false, true, QV_LOG_INFO},
        {"WARP vendor, other device", how::primary, 0, 0x1414, 0x8D, false, false, 0},
        {"other vendor, WARP device", how::primary, 0, 0x1415, 0x8C, false, false, 0},
    };
    for (const sw_case &c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        world().adapters[0].flags = c.flags;
        world().adapters[0].vendor = c.vendor;
        world().adapters[0].device = c.device;
        IDXGIFactory1 *factory = nullptr;
        IDXGIAdapter1 *adapter1 = nullptr;
        ID3D11Device *dev = nullptr;
        qv_d3d11_params p = qv_d3d11_default_params;
        p.allow_software = c.allow;
        switch (c.by) {
        case how::primary: break;
        case how::luid: p.adapter_luid = 0x1000; break;
        case how::adapter:
            ASSERT_EQ(d3d11_load_libraries().CreateDXGIFactory1(IID_PPV_ARGS(&factory)), S_OK);
            ASSERT_EQ(factory->EnumAdapters1(0, &adapter1), S_OK);
            p.adapter = adapter1;
            break;
        case how::wrapped:
            ASSERT_EQ(d3d11_load_libraries().D3D11CreateDevice(
                          nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                          D3D11_SDK_VERSION, &dev, nullptr, nullptr),
                      S_OK);
            p.device = dev;
            break;
        }
        logs.clear();
        qv_d3d11 d3d11 = create(&p);
        ASSERT_TRUE(d3d11) << logs.dump();
        EXPECT_EQ(d3d11->software, c.software);
        int at = logs.find("Using a software adapter");
        EXPECT_EQ(at >= 0, c.software) << logs.dump();
        if (at >= 0) {
            EXPECT_EQ(logs.lines()[at].level, c.level);
        }
        qv_d3d11_destroy(&d3d11);
        // Pointers that this case did not use are still null, and d3d11_release takes them as they
        // are, so one sequence serves all four ways.
        d3d11_release(&dev);
        d3d11_release(&adapter1);
        d3d11_release(&factory);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

TEST_F(D3D11Context, FeatureLevelIsLoggedAsMajorUnderscoreMinor)
{
    struct fl_case {
        int level;
        const char *line;
    };
    // The top hex digit is the major version and the next one the minor: 0xA100 gives 10 and 1,
    // logged as 10_1. The major part is decimal, so a hexadecimal print would wrongly show a_1.
    const fl_case cases[] = {
        {0x9100, "Using Direct3D 11 feature level 9_1"},
        {0x9300, "Using Direct3D 11 feature level 9_3"},
        {0xA000, "Using Direct3D 11 feature level 10_0"},
        {0xA100, "Using Direct3D 11 feature level 10_1"},
        {0xB000, "Using Direct3D 11 feature level 11_0"},
        {0xC000, "Using Direct3D 11 feature level 12_0"},
        {0xC100, "Using Direct3D 11 feature level 12_1"},
    };
    for (const fl_case &c : cases) {
        SCOPED_TRACE(c.line);
        standin::reset();
        // The list passed is the full one in all rows. What changes is the level the hardware
        // grants, and the log has to show that granted level, not the first one requested.
        world().hw_max_level = c.level;
        logs.clear();
        qv_d3d11 d3d11 = create(nullptr);
        // The handle is not asserted, since the logged line is the subject here and destroy
        // accepts a null handle.
        EXPECT_GE(logs.find(c.line, QV_LOG_INFO), 0) << logs.dump();
        EXPECT_EQ(logs.count_level(QV_LOG_INFO) > 0, true);
        qv_d3d11_destroy(&d3d11);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

TEST_F(D3D11Context, AdapterPropertiesUseTheirFieldWidths)
{
    standin::adapter_info &a = world().adapters[0];
    a.name = u"Tiny";
    a.vendor = 0x8086;
    // A single digit, to show the padding: the device ID is printed as 000a and the revision below
    // as 05.
    a.device = 0xa;
    a.revision = 5;
    // The low half is printed first, so this becomes 0012:abcd.
    a.subsys = 0xabcd0012;
    // A high part of -1 must print as ffffffff, eight digits, even where a long has 64 bits.
    a.luid = {0x1, LONG(-1)};
    // Four fields of 16 bits, from the top: ffff, 0001, 0002 and 0003, printed in decimal as
    // 65535.1.2.3. The largest value in the first field would turn negative if it were read as
    // signed.
    a.driver_version = 0xffff000100020003ull;
    qv_d3d11_params p = qv_d3d11_default_params;
    p.adapter_luid = 0xffffffff00000001ull;
    qv_d3d11 d3d11 = create(&p);
    ASSERT_TRUE(d3d11) << logs.dump();
    int props = logs.find("Direct3D 11 device properties:", QV_LOG_INFO);
    ASSERT_GE(props, 0) << logs.dump();
    // The interface and level lines come first, in this order.
    int dxgi = logs.find("Using DXGI 1.2+", QV_LOG_INFO);
    int level = logs.find("Using Direct3D 11 feature level 11_1", QV_LOG_INFO);
    EXPECT_GE(dxgi, 0);
    EXPECT_GT(level, dxgi);
    EXPECT_GT(props, level);
    const char *expect[] = {
        "    Device Name: Tiny",           "    Device ID: 8086:000a (rev 05)",
        "    Subsystem ID: 0012:abcd",     "    LUID: ffffffff00000001",
        "    Driver version: 65535.1.2.3",
    };
    auto lines = logs.lines();
    // The lines have to follow the heading without a gap. The length is asserted first, so a log
    // that ends early fails cleanly instead of being read past its end.
    for (int i = 0; i < 5; i++) {
        ASSERT_LT(props + 1 + i, int(lines.size()));
        EXPECT_EQ(lines[props + 1 + i].msg, expect[i]);
        EXPECT_EQ(lines[props + 1 + i].level, QV_LOG_INFO);
    }
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, DriverVersionIsLeftOutWhenTheAdapterHasNone)
{
    // CheckInterfaceSupport is the call that yields the driver version. Its failure costs one line
    // of the properties and logs no error, while a failed GetDesc1 ends the creation, as the next
    // test shows.
    world().fail["CheckInterfaceSupport"] = DXGI_ERROR_UNSUPPORTED;
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11) << logs.dump();
    EXPECT_GE(logs.find_part("    LUID: "), 0);
    EXPECT_LT(logs.find_part("Driver version"), 0) << logs.dump();
    EXPECT_EQ(logs.count_level(QV_LOG_ERROR), 0) << logs.dump();
    qv_d3d11_destroy(&d3d11);
}

TEST_F(D3D11Context, FailedAdapterDescriptionFailsTheCreation)
{
    // Removing the newer interface sends the description through GetDesc1, so the failure scripted
    // below is the one met.
    world().refuse = {"IDXGIAdapter2"};
    world().fail["GetDesc1"] = E_FAIL;
    EXPECT_FALSE(create(nullptr));
    // The argument is named desc1 here and desc in the LUID search, so the text also tells which
    // of the two calls failed.
    int line = logs.find_part("adapter1->GetDesc1(&desc1): E_FAIL, 0x80004005 (context.cpp:");
    EXPECT_GE(line, 0) << logs.dump();
    EXPECT_GT(logs.find("Failed initializing Direct3D 11 device", QV_LOG_FATAL), line);
    // The heading must not appear without the properties that belong under it.
    EXPECT_LT(logs.find("Direct3D 11 device properties:"), 0);
}

TEST_F(D3D11Context, LostDeviceShowsInTheErrorLineAndTheGpu)
{
    qv_d3d11 d3d11 = create(nullptr);
    ASSERT_TRUE(d3d11) << logs.dump();
    d3d11_ctx *ctx = &d3d11_priv_of(d3d11)->ctx;
    EXPECT_FALSE(qv_gpu_is_failed(d3d11->gpu));

    // A backend call fails with "removed": the line names the reason.
    world().removed_reason = DXGI_ERROR_DEVICE_HUNG;
    world().fail["CreateBuffer"] = DXGI_ERROR_DEVICE_REMOVED;
    logs.clear();
    standin::clear_calls();
    qv_buf_params bp = {};
    bp.size = 256;
    bp.host_writable = true;
    qv_buf buf = qv_buf_create(d3d11->gpu, &bp);
    EXPECT_FALSE(buf);
    int lost = logs.find("Device lost!", QV_LOG_ERROR);
    // Matches the code and the opening bracket of the place, so it does not depend on which
    // expression or line in the backend made the call.
    int err = logs.find_part(": DXGI_ERROR_DEVICE_HUNG, 0x887a0006 (");
    EXPECT_GE(lost, 0) << logs.dump();
    EXPECT_GT(err, lost);
    EXPECT_LT(logs.find_part("DXGI_ERROR_DEVICE_REMOVED, 0x887a0005"), 0);
    EXPECT_EQ(standin::count_calls("GetDeviceRemovedReason"), 1);
    // The public failure query and the context's mark must agree, since a host sees the GPU handle
    // and not the context.
    EXPECT_TRUE(ctx->is_failed);
    EXPECT_TRUE(qv_gpu_is_failed(d3d11->gpu));
    qv_buf_destroy(d3d11->gpu, &buf);

    // Every later failure says so again; the mark stays.
    world().fail.clear();
    logs.clear();
    // The macro evaluates any HRESULT expression, so a bare constant can stand for a failing call.
    // This code alone does not mean a lost device: the extra line comes from the mark set before.
    EXPECT_EQ(D3D11_HR(ctx, E_INVALIDARG), E_INVALIDARG);
    EXPECT_EQ(logs.count_level(QV_LOG_ERROR), 2) << logs.dump();
    EXPECT_EQ(logs.find("Device lost!", QV_LOG_ERROR), 0);
    EXPECT_TRUE(qv_gpu_is_failed(d3d11->gpu));
    qv_d3d11_destroy(&d3d11);
}

// ---------------------------------------------------------------------------
// The call rule, device loss and the debug-message drain on a bare context

class D3D11Utils : public D3D11Context {
protected:
    // Builds the least the utility functions need: a zeroed private object with a log and a link
    // back to its owner. Device and queue stay null until a test attaches them, so both states can
    // be tested.
    void SetUp() override
    {
        D3D11Context::SetUp();
        owner = qv_znew<qv_d3d11_priv>(nullptr);
        ctx = &owner->ctx;
        ctx->log = logs.log();
        // The link gives helpers that receive just the context an owner for what they allocate;
        // the message buffer is made under it.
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
        // An ASSERT in a helper returns from the helper alone, so after a failure here the calling
        // test goes on with a null queue.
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
    // Points into `owner` and must not be freed by itself.
    d3d11_ctx *ctx = nullptr;
};

TEST_F(D3D11Utils, HresultNamesMatchThePublishedCodes)
{
    struct name_case {
        HRESULT hr;
        const char *name;
    };
    // The last four rows check codes without a name. 0x887A0008 and 0x887A002E lie directly behind
    // the named codes 0x887A0007 and 0x887A002D, where an off-by-one range would show.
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
    // Large enough for the longest name with its code. The function returns the buffer it was
    // given, so a call can be written directly as a log argument.
    char buf[D3D11_HRESULT_TEXT] = {};
    EXPECT_EQ(d3d11_hresult_str(buf, sizeof(buf), E_INVALIDARG), buf);
    // No system messages here: the name and the code only.
    EXPECT_STREQ(buf, "E_INVALIDARG, 0x80070057");
    d3d11_hresult_str(buf, sizeof(buf), HRESULT(0xdeadbeef));
    EXPECT_STREQ(buf, "Unknown error, 0xdeadbeef");
    char small[8];
    // Filled with nonzero bytes, so the terminator found afterwards was written by the function.
    // Of 8 bytes, 7 hold text: "E_INVAL".
    memset(small, 'x', sizeof(small));
    d3d11_hresult_str(small, sizeof(small), E_INVALIDARG);
    EXPECT_STREQ(small, "E_INVAL");
    // With a size of 0 nothing may be written, not even a terminator. One byte with a known value
    // is enough to notice.
    char none = 'x';
    d3d11_hresult_str(&none, 0, E_FAIL);
    EXPECT_EQ(none, 'x');
}

// Every code of the listed ranges by its published name and value; the
// macro is also compared with the published value.
#define HR(name, value) {#name, name, HRESULT(value)}
// `declared` is what the headers in use define and `value` is the number written in the table.
// Keeping both catches a wrong header as well as a wrong row.
struct published_code {
    const char *name;
    HRESULT declared, value;
};
// 23 of the rows belong to the DXGI facility, and CodesOutsideTheListedRangesAreUnknown uses that
// count. A DXGI row added here has to be counted there too.
const published_code published_codes[] = {
    HR(S_OK, 0x00000000),
    HR(S_FALSE, 0x00000001),
    HR(E_UNEXPECTED, 0x8000FFFF),
    HR(E_NOTIMPL, 0x80004001),
    HR(E_NOINTERFACE, 0x80004002),
    HR(E_POINTER, 0x80004003),
    HR(E_ABORT, 0x80004004),
    HR(E_FAIL, 0x80004005),
    HR(E_ACCESSDENIED, 0x80070005),
    HR(E_HANDLE, 0x80070006),
    HR(E_OUTOFMEMORY, 0x8007000E),
    HR(E_INVALIDARG, 0x80070057),
    HR(DXGI_ERROR_INVALID_CALL, 0x887A0001),
    HR(DXGI_ERROR_NOT_FOUND, 0x887A0002),
    HR(DXGI_ERROR_MORE_DATA, 0x887A0003),
    HR(DXGI_ERROR_UNSUPPORTED, 0x887A0004),
    HR(DXGI_ERROR_DEVICE_REMOVED, 0x887A0005),
    HR(DXGI_ERROR_DEVICE_HUNG, 0x887A0006),
    HR(DXGI_ERROR_DEVICE_RESET, 0x887A0007),
    HR(DXGI_ERROR_WAS_STILL_DRAWING, 0x887A000A),
    HR(DXGI_ERROR_FRAME_STATISTICS_DISJOINT, 0x887A000B),
    HR(DXGI_ERROR_GRAPHICS_VIDPN_SOURCE_IN_USE, 0x887A000C),
    HR(DXGI_ERROR_DRIVER_INTERNAL_ERROR, 0x887A0020),
    HR(DXGI_ERROR_NONEXCLUSIVE, 0x887A0021),
    HR(DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, 0x887A0022),
    HR(DXGI_ERROR_REMOTE_CLIENT_DISCONNECTED, 0x887A0023),
    HR(DXGI_ERROR_REMOTE_OUTOFMEMORY, 0x887A0024),
    HR(DXGI_ERROR_ACCESS_LOST, 0x887A0026),
    HR(DXGI_ERROR_WAIT_TIMEOUT, 0x887A0027),
    HR(DXGI_ERROR_SESSION_DISCONNECTED, 0x887A0028),
    HR(DXGI_ERROR_RESTRICT_TO_OUTPUT_STALE, 0x887A0029),
    HR(DXGI_ERROR_CANNOT_PROTECT_CONTENT, 0x887A002A),
    HR(DXGI_ERROR_ACCESS_DENIED, 0x887A002B),
    HR(DXGI_ERROR_NAME_ALREADY_EXISTS, 0x887A002C),
    HR(DXGI_ERROR_SDK_COMPONENT_MISSING, 0x887A002D),
};
#undef HR

TEST_F(D3D11Utils, EveryListedCodeHasItsPublishedNameAndText)
{
    for (const published_code &c : published_codes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uint32_t(c.declared), uint32_t(c.value));
        EXPECT_STREQ(d3d11_hresult_name(c.value), c.name);
        // "%s, 0x%08lx": 8 lowercase digits on every data model.
        char expect[D3D11_HRESULT_TEXT];
        // The casts reduce the code to 32 unsigned bits, so a negative HRESULT is not widened to
        // 16 digits where long has 64 bits.
        snprintf(expect, sizeof(expect), "%s, 0x%08x", c.name, unsigned(uint32_t(c.value)));
        char buf[D3D11_HRESULT_TEXT] = {};
        EXPECT_STREQ(d3d11_hresult_str(buf, sizeof(buf), c.value), expect);
    }
}

TEST_F(D3D11Utils, CodesOutsideTheListedRangesAreUnknown)
{
    // Sweep the DXGI facility around the listed ranges (0x887A0025 is a
    // published code outside them), and other facilities' neighbours.
    auto listed = [](uint32_t code) {
        for (const published_code &c : published_codes) {
            if (uint32_t(c.value) == code)
                return true;
        }
        return false;
    };
    int unknown = 0;
    for (uint32_t code = 0x887A0000; code <= 0x887A0040; code++) {
        if (listed(code))
            continue;
        EXPECT_STREQ(d3d11_hresult_name(HRESULT(code)), "Unknown error") << std::hex << code;
        unknown++;
    }
    // From 0x00 to 0x40 there are 65 codes. Less the 23 named ones, 42 have to be unknown. The
    // count also shows that the loop did not skip codes by mistake.
    EXPECT_EQ(unknown, 0x41 - 23);
    // The first five sit right beside named codes. 0x887B0001 has the same low half as
    // DXGI_ERROR_INVALID_CALL but another facility, so a lookup by the low 16 bits would fail.
    const uint32_t others[] = {0x00000002, 0x80004000, 0x80004006, 0x80070004, 0x80070058,
                               0x88760870, 0x887B0001, 0xFFFFFFFF};
    for (uint32_t code : others)
        EXPECT_STREQ(d3d11_hresult_name(HRESULT(code)), "Unknown error") << std::hex << code;
    char buf[D3D11_HRESULT_TEXT] = {};
    EXPECT_STREQ(d3d11_hresult_str(buf, sizeof(buf), HRESULT(0x88760870)),
                 "Unknown error, 0x88760870");
}

TEST_F(D3D11Utils, CallRuleLogsTextResultAndPlace)
{
    // The macro prints the text of its argument and then the name of the result, which are the
    // same word here, and the file without its directory. The line number is computed on the next
    // line as __LINE__ - 1, so nothing may be put between these two lines.
    HRESULT hr = D3D11_HR(ctx, E_OUTOFMEMORY);
    int line = __LINE__ - 1;
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    std::string expect = "E_OUTOFMEMORY: E_OUTOFMEMORY, 0x8007000e (test_context.cpp:" +
                         std::to_string(line) + ")";
    EXPECT_GE(logs.find(expect, QV_LOG_ERROR), 0) << logs.dump();

    logs.clear();
    // S_FALSE is a success code although it is not S_OK. Comparing with S_OK instead of testing
    // the sign would log an error here.
    EXPECT_TRUE(D3D11_OK(ctx, S_FALSE)); // success codes pass silently
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(D3D11Utils, CallRuleDrainsTheQueueAheadOfItsLine)
{
    attach_queue();
    // The debug layer queues its explanation before the call returns, so the drain has to print it
    // ahead of the error line for the log to read in the order of cause and effect.
    queue(DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR, 31, "why it failed");
    D3D11_HR(ctx, E_FAIL);
    int heading = logs.find("After error:", QV_LOG_ERROR);
    int msg = logs.find(" 31: why it failed", QV_LOG_ERROR);
    int err = logs.find_part("E_FAIL: E_FAIL, 0x80004005 (test_context.cpp:");
    EXPECT_GE(heading, 0) << logs.dump();
    EXPECT_GT(msg, heading);
    EXPECT_GT(err, msg);
}

TEST_F(D3D11Utils, DeviceLossMarksTheContextAndReportsTheReason)
{
    attach_device();
    // Pairs the code a call returned with the reason the device gives, to show which of the two is
    // passed on and whether the context is marked.
    struct loss_case {
        HRESULT hr;
        HRESULT reason;   // what GetDeviceRemovedReason answers
        HRESULT reported; // what the caller sees
        bool lost;
    };
    // A failing reason replaces the code of a removal. A reason of S_OK would turn a failure into
    // a success, so the original code is kept then. The last row has a failing reason too, but an
    // ordinary argument error must neither take it over nor mark the device as lost.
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
        // The mark is not cleared by later calls, so without this the cases after the first would
        // count as lost from the start.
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
    // No device is attached, so there is nothing to ask for a reason. The code comes back
    // unchanged and the context is not marked, even though the code itself names a removal.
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
    // INFO and MESSAGE are both logged at debug, so the first heading serves the first two
    // messages. The warning rises above it and needs a new heading. The later note falls back and
    // gets none, and the corruption rises again: three headings for five messages.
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
        // One stack trace belongs to each heading, so this count has to equal the number of
        // headings in `expect`.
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
    // All of these are queued as errors. An ID marked true must still come out at trace, as it
    // reports routine events; the others keep their severity. Most rows sit on either side of a
    // boundary, where a wrong range end would show.
    const id_case cases[] = {
        {408, true},      {409, false},     {410, true},      {0x300000, false},
        {0x300001, true}, {0x300007, true}, {0x300008, false}, {0x30000E, false},
        {0x30000F, true}, {0x300015, true}, {0x300016, false}, {0x300209, true},
        {0x30020A, false}, {0x30020B, true}, {0x200048, false}, {0x200049, true},
        {0x20004A, false}, {0x20004B, true}, {0x200088, false}, {0x200096, false},
        {0x200097, true},  {0x200098, false},
        // More of the 27 that keep their severity, and their neighbours.
        {0x20004D, false}, {0x20004E, true}, {0x20008E, false}, {0x20008F, true},
        {0x200090, false}, {0x200091, false}, {0x200092, true}, {0x200093, false},
        {0x200094, true},  {0x200095, true},
    };
    for (const id_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        // The queue was emptied by the last flush and the log is cleared here, so the line found
        // belongs to this ID.
        logs.clear();
        queue(DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR, c.id, "m");
        d3d11_flush_messages(ctx, "After pass run");
        // The log prints IDs in decimal, so 0x200049 is looked for as 2097225.
        std::string line = " " + std::to_string(c.id) + ": m";
        EXPECT_GE(logs.find(line, c.trace ? QV_LOG_TRACE : QV_LOG_ERROR), 0) << logs.dump();
    }
    // The same IDs from another producer keep their severity.
    logs.clear();
    // IDs are numbered per producer, so 408 from DXGI is a different message and must stay an
    // error.
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR, 408, "dxgi");
    d3d11_flush_messages(ctx, "After pass run");
    EXPECT_GE(logs.find(" 408: dxgi", QV_LOG_ERROR), 0) << logs.dump();
}

TEST_F(D3D11Utils, TraceOnlyQueuePrintsNothingBelowTrace)
{
    attach_queue();
    // With trace switched off, the messages themselves vanish. The heading and its stack trace
    // have to vanish with them, or the log would fill with headings that have nothing below.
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
    // The queue reports a running total, and last_discarded remembers how much of it was already
    // logged. The totals 5, 7 and 7 over the three flushes therefore print 5, then 7 - 5 = 2, then
    // nothing.
    world().discarded = 5;
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_INFO, 1, "note");
    d3d11_flush_messages(ctx, "After gpu flush");
    auto lines = logs.lines();
    ASSERT_GE(lines.size(), 3u) << logs.dump();
    // The note lands at index 2, directly after the heading and the count. That leaves no room for
    // a second heading or for a stack trace under this one.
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
    // Without a loss to report, the heading goes back to the level of the message itself.
    EXPECT_EQ(logs.find("After gpu flush:", QV_LOG_DEBUG), 0);
}

TEST_F(D3D11Utils, EmptyQueueOrNoQueueDoesNothing)
{
    d3d11_flush_messages(ctx, "After gpu finish"); // no queue
    attach_queue();
    world().discarded = 3; // not reported while nothing is stored
    d3d11_flush_messages(ctx, "After gpu finish");
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();
    // An empty queue is left untouched and last_discarded stays at 0, so the three lost messages
    // are still unreported and can be counted by a later drain.
    EXPECT_FALSE(standin::has_call("ClearStoredMessages"));
    EXPECT_EQ(ctx->last_discarded, 0u);
}

TEST_F(D3D11Utils, WithoutALoggerTheQueueIsStillCleared)
{
    attach_queue();
    // Without a logger nothing can be printed, but the messages must still be removed. Their
    // number is not limited, so they would pile up for as long as the program runs.
    ctx->log = nullptr;
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_CORRUPTION, 1, "unheard");
    d3d11_flush_messages(ctx, "After gpu flush");
    EXPECT_TRUE(world().messages.empty());
    EXPECT_EQ(standin::count_calls("ClearStoredMessages"), 1);
    ctx->log = logs.log();
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(D3D11Utils, LongMessagesGrowTheBuffer)
{
    attach_queue();
    // Far longer than the messages on either side. The short one after it shows that a reused
    // large buffer leaves no tail of the old text.
    std::string big(5000, 'q');
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 1, "short");
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 2, big.c_str());
    queue(DXGI_DEBUG_DXGI, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 3, "short again");
    d3d11_flush_messages(ctx, "After texture upload");
    EXPECT_GE(logs.find(" 2: " + big, QV_LOG_WARN), 0);
    EXPECT_GE(logs.find(" 3: short again", QV_LOG_WARN), 0);
    ASSERT_TRUE(ctx->msg_buf);
    // 5001 is the text with its terminator, stored behind the message structure in the same block.
    // The buffer stays in the context for later messages and has `owner` as its parent.
    EXPECT_GE(qv_alloc_size(ctx->msg_buf), sizeof(DXGI_INFO_QUEUE_MESSAGE) + 5001);
    EXPECT_EQ(qv_alloc_inspect(ctx->msg_buf).parent, owner);
}

// A queue that hands out malformed messages, as a faulty runtime might.
struct hostile_queue final : standin::info_queue_rest {
    // short_length claims a size smaller than the structure, long_text claims a description far
    // longer than the bytes present, and null_text has no description pointer.
    enum class mode { short_length, long_text, null_text } how;
    int clears = 0;
    explicit hostile_queue(mode m) : how(m) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed because the object lives on the test's stack. A release must not try to
    // delete it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetMessageCountLimit(DXGI_DEBUG_ID, UINT64) override { return S_OK; }
    void STDMETHODCALLTYPE ClearStoredMessages(DXGI_DEBUG_ID) override { clears++; }
    // Works in two steps, as the drain expects: with a null message it gives the size needed, and
    // with a buffer it fills it in.
    HRESULT STDMETHODCALLTYPE GetMessage(DXGI_DEBUG_ID, UINT64, DXGI_INFO_QUEUE_MESSAGE *msg,
                                         SIZE_T *len) override
    {
        // A size of 4 cannot hold the structure, which the second step fills completely. The
        // caller has to drop such a message after the first step.
        const SIZE_T need = how == mode::short_length ? 4 : sizeof(DXGI_INFO_QUEUE_MESSAGE) + 4;
        if (!msg) {
            *len = need;
            return S_FALSE;
        }
        if (*len < need)
            return DXGI_ERROR_MORE_DATA;
        memset(msg, 0, sizeof(*msg));
        msg->Producer = DXGI_DEBUG_DXGI;
        msg->Severity = DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR;
        msg->ID = 9;
        char *text = reinterpret_cast<char *>(msg + 1);
        // Just these four bytes lie behind the structure and no zero follows, so printing them as
        // a plain C string would read past the block.
        memcpy(text, "abcd", 4); // no terminator
        msg->pDescription = how == mode::null_text ? nullptr : text;
        // The false length is 1048576 for 4 real bytes. The expected output "abcd" shows that the
        // reader limits it to what the buffer holds.
        msg->DescriptionByteLength = how == mode::long_text ? 1u << 20 : 4;
        return S_OK;
    }
    UINT64 STDMETHODCALLTYPE GetNumStoredMessagesAllowedByRetrievalFilters(DXGI_DEBUG_ID) override
    {
        // The answer stays 1 even after a clear, so a drain that ran until the queue was empty
        // would not end. It has to take the count once.
        return 1;
    }
    UINT64 STDMETHODCALLTYPE GetNumMessagesDiscardedByMessageCountLimit(DXGI_DEBUG_ID) override
    {
        return 0;
    }
    HRESULT STDMETHODCALLTYPE PushStorageFilter(DXGI_DEBUG_ID, DXGI_INFO_QUEUE_FILTER *) override
    {
        return S_OK;
    }
};

TEST_F(D3D11Utils, MalformedMessagesAreReadWithinTheirBuffer)
{
    struct hostile_case {
        hostile_queue::mode how;
        const char *line; // NULL: nothing printed
    };
    const hostile_case cases[] = {
        {hostile_queue::mode::short_length, nullptr},
        {hostile_queue::mode::long_text, " 9: abcd"},
        {hostile_queue::mode::null_text, " 9: "},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(int(c.how));
        hostile_queue q(c.how);
        logs.clear();
        ctx->iqueue = &q;
        d3d11_flush_messages(ctx, "After buffer read");
        // The queue is a local object without a real reference count, so the context must forget
        // it before it goes out of scope and before TearDown releases the pointer.
        ctx->iqueue = nullptr;
        // A message that cannot be read must still be cleared, or it would be met again at the
        // next drain.
        EXPECT_EQ(q.clears, 1);
        if (c.line)
            EXPECT_GE(logs.find(c.line, QV_LOG_ERROR), 0) << logs.dump();
        else
            EXPECT_TRUE(logs.lines().empty()) << logs.dump();
    }
}

// ---------------------------------------------------------------------------
// Names for logs

TEST(D3D11Names, FormatNamesFollowTheEnumerators)
{
    struct fmt_case {
        int value;
        const char *name;
    };
    // FORCE_UINT has all bits set, which reads as -1 in an int. The values that expect "<unknown>"
    // lie in the gap, just behind the end and below -1.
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

    // Every enumerator, named by its own identifier; every other value of
    // the range (116 to 129 only) and beyond it is unknown.
#define FMT(x) fmt_case{int(DXGI_FORMAT_##x), #x}
    const fmt_case all[] = {
    FMT(UNKNOWN), FMT(R32G32B32A32_TYPELESS), FMT(R32G32B32A32_FLOAT), FMT(R32G32B32A32_UINT),
    FMT(R32G32B32A32_SINT), FMT(R32G32B32_TYPELESS), FMT(R32G32B32_FLOAT), FMT(R32G32B32_UINT),
    FMT(R32G32B32_SINT), FMT(R16G16B16A16_TYPELESS), FMT(R16G16B16A16_FLOAT),
    FMT(R16G16B16A16_UNORM), FMT(R16G16B16A16_UINT), FMT(R16G16B16A16_SNORM),
    FMT(R16G16B16A16_SINT), FMT(R32G32_TYPELESS), FMT(R32G32_FLOAT), FMT(R32G32_UINT),
    FMT(R32G32_SINT), FMT(R32G8X24_TYPELESS), FMT(D32_FLOAT_S8X24_UINT),
    FMT(R32_FLOAT_X8X24_TYPELESS), FMT(X32_TYPELESS_G8X24_UINT), FMT(R10G10B10A2_TYPELESS),
    FMT(R10G10B10A2_UNORM), FMT(R10G10B10A2_UINT), FMT(R11G11B10_FLOAT), FMT(R8G8B8A8_TYPELESS),
    FMT(R8G8B8A8_UNORM), FMT(R8G8B8A8_UNORM_SRGB), FMT(R8G8B8A8_UINT), FMT(R8G8B8A8_SNORM),
    FMT(R8G8B8A8_SINT), FMT(R16G16_TYPELESS), FMT(R16G16_FLOAT), FMT(R16G16_UNORM),
    FMT(R16G16_UINT), FMT(R16G16_SNORM), FMT(R16G16_SINT), FMT(R32_TYPELESS), FMT(D32_FLOAT),
    FMT(R32_FLOAT), FMT(R32_UINT), FMT(R32_SINT), FMT(R24G8_TYPELESS), FMT(D24_UNORM_S8_UINT),
    FMT(R24_UNORM_X8_TYPELESS), FMT(X24_TYPELESS_G8_UINT), FMT(R8G8_TYPELESS), FMT(R8G8_UNORM),
    FMT(R8G8_UINT), FMT(R8G8_SNORM), FMT(R8G8_SINT), FMT(R16_TYPELESS), FMT(R16_FLOAT),
    FMT(D16_UNORM), FMT(R16_UNORM), FMT(R16_UINT), FMT(R16_SNORM), FMT(R16_SINT), FMT(R8_TYPELESS),
    FMT(R8_UNORM), FMT(R8_UINT), FMT(R8_SNORM), FMT(R8_SINT), FMT(A8_UNORM), FMT(R1_UNORM),
    FMT(R9G9B9E5_SHAREDEXP), FMT(R8G8_B8G8_UNORM), FMT(G8R8_G8B8_UNORM), FMT(BC1_TYPELESS),
    FMT(BC1_UNORM), FMT(BC1_UNORM_SRGB), FMT(BC2_TYPELESS), FMT(BC2_UNORM), FMT(BC2_UNORM_SRGB),
    FMT(BC3_TYPELESS), FMT(BC3_UNORM), FMT(BC3_UNORM_SRGB), FMT(BC4_TYPELESS), FMT(BC4_UNORM),
    FMT(BC4_SNORM), FMT(BC5_TYPELESS), FMT(BC5_UNORM), FMT(BC5_SNORM), FMT(B5G6R5_UNORM),
    FMT(B5G5R5A1_UNORM), FMT(B8G8R8A8_UNORM), FMT(B8G8R8X8_UNORM), FMT(R10G10B10_XR_BIAS_A2_UNORM),
    FMT(B8G8R8A8_TYPELESS), FMT(B8G8R8A8_UNORM_SRGB), FMT(B8G8R8X8_TYPELESS),
    FMT(B8G8R8X8_UNORM_SRGB), FMT(BC6H_TYPELESS), FMT(BC6H_UF16), FMT(BC6H_SF16),
    FMT(BC7_TYPELESS), FMT(BC7_UNORM), FMT(BC7_UNORM_SRGB), FMT(AYUV), FMT(Y410), FMT(Y416),
    FMT(NV12), FMT(P010), FMT(P016), FMT(420_OPAQUE), FMT(YUY2), FMT(Y210), FMT(Y216), FMT(NV11),
    FMT(AI44), FMT(IA44), FMT(P8), FMT(A8P8), FMT(B4G4R4A4_UNORM), FMT(P208), FMT(V208), FMT(V408),
    FMT(FORCE_UINT),
    };
#undef FMT
    // A guard on the table itself: an enumerator left out or listed twice would otherwise weaken
    // the sweep below without notice.
    EXPECT_EQ(std::size(all), 120u);
    std::vector<int> unnamed;
    // From -1 to 132 there are 134 values. The gap from 116 to 129 takes 14 of them, which leaves
    // the 120 enumerators of the table.
    for (int v = -1; v <= 132; v++) {
        const char *expect = "<unknown>";
        for (const fmt_case &c : all) {
            if (c.value == v)
                expect = c.name;
        }
        if (!strcmp(expect, "<unknown>"))
            unnamed.push_back(v);
        EXPECT_STREQ(d3d11_format_name(DXGI_FORMAT(v)), expect) << v;
    }
    std::vector<int> gap;
    for (int v = 116; v <= 129; v++)
        gap.push_back(v);
    // Compares the gap as a whole, so a value named by mistake and a name missing from the table
    // both fail here with the full list shown.
    EXPECT_EQ(unnamed, gap);
    for (int v : {133, 134, 1000, INT_MAX, INT_MIN, -3})
        EXPECT_STREQ(d3d11_format_name(DXGI_FORMAT(v)), "<unknown>") << v;
}

TEST(D3D11Names, ColorSpaceNamesFollowTheEnumerators)
{
    struct csp_case {
        int value;
        const char *name;
    };
    // The names leave out the common prefix of the enumerators. CUSTOM has all bits set and is -1
    // as an int; 25 is the first value behind the end.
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

    // Every enumerator, named by its own identifier, covers -1 to 24.
#define CSP(x) csp_case{int(DXGI_COLOR_SPACE_##x), #x}
    const csp_case all[] = {
    CSP(RGB_FULL_G22_NONE_P709), CSP(RGB_FULL_G10_NONE_P709), CSP(RGB_STUDIO_G22_NONE_P709),
    CSP(RGB_STUDIO_G22_NONE_P2020), CSP(RESERVED), CSP(YCBCR_FULL_G22_NONE_P709_X601),
    CSP(YCBCR_STUDIO_G22_LEFT_P601), CSP(YCBCR_FULL_G22_LEFT_P601),
    CSP(YCBCR_STUDIO_G22_LEFT_P709), CSP(YCBCR_FULL_G22_LEFT_P709),
    CSP(YCBCR_STUDIO_G22_LEFT_P2020), CSP(YCBCR_FULL_G22_LEFT_P2020),
    CSP(RGB_FULL_G2084_NONE_P2020), CSP(YCBCR_STUDIO_G2084_LEFT_P2020),
    CSP(RGB_STUDIO_G2084_NONE_P2020), CSP(YCBCR_STUDIO_G22_TOPLEFT_P2020),
    CSP(YCBCR_STUDIO_G2084_TOPLEFT_P2020), CSP(RGB_FULL_G22_NONE_P2020),
    CSP(YCBCR_STUDIO_GHLG_TOPLEFT_P2020), CSP(YCBCR_FULL_GHLG_TOPLEFT_P2020),
    CSP(RGB_STUDIO_G24_NONE_P709), CSP(RGB_STUDIO_G24_NONE_P2020), CSP(YCBCR_STUDIO_G24_LEFT_P709),
    CSP(YCBCR_STUDIO_G24_LEFT_P2020), CSP(YCBCR_STUDIO_G24_TOPLEFT_P2020), CSP(CUSTOM),
    };
#undef CSP
    // 26 entries for the 26 values from -1 to 24: unlike the formats, this range has no gap.
    EXPECT_EQ(std::size(all), 26u);
    for (int v = -1; v <= 24; v++) {
        const char *expect = nullptr;
        for (const csp_case &c : all) {
            if (c.value == v)
                expect = c.name;
        }
        // Stops before a null name reaches the string comparison, and tells which value the table
        // lacks.
        ASSERT_TRUE(expect) << v;
        EXPECT_STREQ(d3d11_csp_name(DXGI_COLOR_SPACE_TYPE(v)), expect) << v;
    }
    for (int v : {26, 100, INT_MAX, INT_MIN, -3})
        EXPECT_STREQ(d3d11_csp_name(DXGI_COLOR_SPACE_TYPE(v)), "<unknown>") << v;
}

// ---------------------------------------------------------------------------
// The system seam

// UTF-16 to UTF-8 by the C library's iconv, an independent converter.
std::string iconv_utf8(const std::u16string &text)
{
    // Naming the byte order makes iconv take the bytes as they lie in memory, without looking for
    // a byte order mark. This fits a little-endian host.
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    EXPECT_NE(cd, (iconv_t) -1);
    std::string in(reinterpret_cast<const char *>(text.data()), text.size() * 2);
    // A UTF-16 unit needs at most 3 bytes in UTF-8, so 4 per unit cannot run out. The extra byte
    // keeps the buffer non-empty for an empty text.
    std::string out(text.size() * 4 + 1, '\0');
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), size_t(-1));
    iconv_close(cd);
    // iconv lowers `ol` by what it writes, so the difference is the length used. For an empty text
    // that is 1 - 1 = 0.
    out.resize(out.size() - ol);
    return out;
}

std::string utf8_of(const std::u16string &text)
{
    // Copied into WCHAR units with a zero at the end, because the function takes a terminated
    // string and no length.
    std::vector<WCHAR> units(text.begin(), text.end());
    units.push_back(0);
    char *s = d3d11_utf16_to_utf8(nullptr, units.data());
    // The text is copied before the allocation is freed; the returned block belongs to the caller.
    std::string r = s;
    qv_free(s);
    return r;
}

TEST(D3D11System, Utf16ConversionMatchesIconv)
{
    // Covers all four UTF-8 lengths. U+10000 and U+10FFFF are the first and the last code points
    // that need a surrogate pair, and U+E000 is the first one after the surrogate range, where a
    // wrong range test would show.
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
    // A lone surrogate becomes one replacement character and must not swallow what follows, as the
    // "a" after D83D shows. In D800 D800 DC00 the first unit has no partner, while the second
    // pairs with DC00 and gives U+10000, f0 90 80 80.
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
    // A null input gives an allocated empty string, so a caller can print and free the result
    // without a check.
    char *empty = d3d11_utf16_to_utf8(nullptr, nullptr);
    EXPECT_STREQ(empty, "");
    qv_free(empty);
}

TEST(D3D11System, EventsResetAutomatically)
{
    HANDLE ev = d3d11_event_create();
    ASSERT_TRUE(ev);
    // A timeout of 0 asks for the state without waiting, and a new event starts unsignalled.
    EXPECT_FALSE(d3d11_event_wait(ev, 0));
    d3d11_event_signal(ev);
    EXPECT_TRUE(d3d11_event_wait(ev, 0));
    EXPECT_FALSE(d3d11_event_wait(ev, 0)); // the wait consumed the signal
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(d3d11_event_wait(ev, 20));
    // One millisecond below the timeout, to allow for rounding between the clocks.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));

    std::thread signaller([ev] {
        d3d11_sleep_ms(10);
        d3d11_event_signal(ev);
    });
    // The largest value waits without a limit. The test passes whichever comes first, the signal
    // or the wait, because a signal stays set until a wait consumes it.
    EXPECT_TRUE(d3d11_event_wait(ev, UINT32_MAX));
    // The thread uses the event, so it has to be finished before the event is closed.
    signaller.join();
    d3d11_event_close(ev);
    d3d11_event_close(nullptr);
    EXPECT_FALSE(d3d11_event_wait(nullptr, 0));
}

TEST(D3D11System, WithoutAStubNothingIsFound)
{
    d3d11_system_install_stub(nullptr);
    // Eight threads ask at the same time for libraries that are loaded once for the process. All
    // must get the same object, and the slots are atomic because the threads write them.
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
    // A null path has no file to read a version from, and the answer 0 means that the version is
    // not known.
    EXPECT_EQ(d3d11_dll_version(nullptr), 0u);
    int w = -1, h = -1;
    EXPECT_FALSE(d3d11_window_size(reinterpret_cast<HWND>(uintptr_t(0x10002)), &w, &h));
    EXPECT_FALSE(d3d11_windows_at_least(6, 0, 0));
    // Starts with some text, to show that a failed lookup leaves an empty string and not the old
    // content.
    char msg[16] = "x";
    EXPECT_FALSE(d3d11_system_message(E_FAIL, msg, sizeof(msg)));
    EXPECT_STREQ(msg, "");

    // Creation fails with a clear error.
    log_capture logs;
    EXPECT_FALSE(qv_d3d11_create(logs.log(), nullptr));
    EXPECT_GE(logs.find("Failed to load d3d11.dll", QV_LOG_FATAL), 0) << logs.dump();
}

// Serves as a recognisable address: the test compares the pointer it gets back and does not call
// it.
HRESULT WINAPI fake_compile(LPCVOID, SIZE_T, LPCSTR, const D3D_SHADER_MACRO *, ID3DInclude *,
                            LPCSTR, LPCSTR, UINT, UINT, ID3DBlob **, ID3DBlob **)
{
    return E_NOTIMPL;
}

// Ignores the handle, so the test can pass a null window and still tell from the fixed size that
// the stub answered.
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
    // This call makes sure that loading has happened before the stub is installed, so the next
    // step tests the replacement and not the first load.
    EXPECT_FALSE(d3d11_load_libraries().CreateDXGIFactory1);
    d3d11_system_stub stub = {};
    stub.libs.CreateDXGIFactory1 = fake_factory;
    d3d11_system_install_stub(&stub);
    EXPECT_EQ(d3d11_load_libraries().CreateDXGIFactory1, fake_factory);
    // An entry the stub leaves null counts as missing. It does not fall through to the loaded
    // libraries, so a test controls the complete set.
    EXPECT_FALSE(d3d11_load_libraries().D3D11CreateDevice);

    stub.D3DCompile = fake_compile;
    stub.compiler_version = 0x0004000300020001ull;
    stub.windows_major = 6;
    stub.windows_minor = 3;
    stub.window_size = fake_window;
    // Installed again after the fields were changed, which is also how the last part below makes
    // its changes known.
    d3d11_system_install_stub(&stub);

    d3d11_compiler comp;
    ASSERT_TRUE(d3d11_load_compiler(&comp));
    EXPECT_EQ(comp.D3DCompile, fake_compile);
    ASSERT_TRUE(comp.path);
    // The stub gives a placeholder path, so code that asks for the compiler's file version works
    // unchanged and gets compiler_version back.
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
    // The stub reports 6.3 and leaves the service pack at 0. The parts are compared in order and
    // the first difference decides: 6.2 with pack 5 is older because of the minor number, 5.1 with
    // pack 3 because of the major one, while 6.3 with pack 1 is newer.
    const ver_case cases[] = {
        {6, 3, 0, true}, {6, 2, 5, true}, {6, 3, 1, false}, {6, 4, 0, false},
        {10, 0, 0, false}, {5, 1, 3, true},
    };
    for (const ver_case &c : cases)
        EXPECT_EQ(d3d11_windows_at_least(c.major, c.minor, c.sp), c.at_least)
            << c.major << "." << c.minor << " sp" << c.sp;

    // Taking the two functions away again must turn both answers back to failure, so a result from
    // the earlier stub may not be remembered.
    stub.D3DCompile = nullptr;
    stub.window_size = nullptr;
    d3d11_system_install_stub(&stub);
    EXPECT_FALSE(d3d11_load_compiler(&comp));
    EXPECT_FALSE(d3d11_window_size(nullptr, &w, &h));
    // The stub is process-wide, so it is removed to keep later tests from seeing its answers.
    d3d11_system_install_stub(nullptr);
}

} // namespace
