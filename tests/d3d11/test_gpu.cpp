// The Direct3D 11 GPU object on the stand-in device: limits by feature level,
// the format table and its capabilities, the fixed states, finish, timers,
// failure during creation and the tick conversion.
#include <cctype>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/d3d11.h>
#include <vorerovez/dummy.h>

#include "d3d11/common.h"
#include "d3d11/standin.h"
#include "os.h"
#include "support/log_capture.h"

namespace {

// Published Direct3D 11 constants (d3d11.h of the SDK).
constexpr uint32_t CS_THREAD_GROUP_MAX_THREADS_PER_GROUP = 1024;
constexpr uint32_t CS_THREAD_GROUP_MAX_X = 1024, CS_THREAD_GROUP_MAX_Y = 1024,
                   CS_THREAD_GROUP_MAX_Z = 64;
constexpr uint32_t CS_TGSM_REGISTER_COUNT_BYTES = 32768; // 8192 32-bit registers
constexpr uint32_t CS_DISPATCH_MAX_THREAD_GROUPS_PER_DIMENSION = 65535;

class D3D11Gpu : public testing::Test {
protected:
    void SetUp() override { standin::install(); }

    void TearDown() override
    {
        // The destroy comes before the live count, since a GPU object still held here would be
        // counted as a leak. Tests that destroyed the object themselves pass the address of d3d as
        // well and rely on the pointer being null afterwards, otherwise it would be destroyed
        // twice.
        if (d3d)
            qv_d3d11_destroy(&d3d);
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
        standin::uninstall();
    }

    // Replaces the compiler answer of the installed stand-in system.
    void set_compiler(bool present, uint64_t version)
    {
        d3d11_compiler c = {};
        d3d11_load_compiler(&c);
        d3d11_system_stub stub = {};
        stub.libs = d3d11_load_libraries();
        stub.D3DCompile = present ? c.D3DCompile : nullptr;
        stub.compiler_version = version;
        stub.windows_major = 10;
        d3d11_system_install_stub(&stub);
    }

    // The result is stored in the member as well as returned, so a test can assert on it and
    // TearDown still releases it. Calling it again without destroying the previous object loses
    // that pointer, and the live count then fails. A failed creation leaves d3d null.
    qv_d3d11 create(const qv_d3d11_params *params = nullptr)
    {
        d3d = qv_d3d11_create(logs.log(), params);
        return d3d;
    }

    // Index of the first recorded call at or after `from` that starts with
    // `prefix`; -1 when there is none.
    static int call_index(const std::string &prefix, int from = 0)
    {
        // The search includes `from` itself, so passing the index of one call finds a different
        // call at or after it. A result greater than `from` therefore proves the order, and the -1
        // for a missing call fails the same comparison. A negative `from` turns into a huge index
        // and also gives -1.
        const std::vector<std::string> &calls = standin::world().calls;
        for (size_t i = (size_t) from; i < calls.size(); i++) {
            // rfind with position 0 can match at the very start and nowhere else, so this is a
            // starts-with test. "Signal" matches "Signal(1)" but not a call that merely contains
            // the word.
            if (calls[i].rfind(prefix, 0) == 0)
                return (int) i;
        }
        return -1;
    }

    // Needs a successful create() first, because d3d is dereferenced without a check.
    qv_gpu_d3d11 *priv() { return d3d11_gpu_of(d3d->gpu); }

    // Collects messages down to debug level and keeps them over several creations in one test.
    // Loops that look for the same line in more than one pass must clear it first. TearDown
    // destroys d3d while this member still exists, so the log outlives the object that writes to
    // it.
    log_capture logs{ QV_LOG_DEBUG };
    qv_d3d11 d3d = nullptr;
};

// ---------------------------------------------------------------------------
// Ticks to nanoseconds, against exact 128-bit arithmetic.

uint64_t reference_ns(uint64_t ticks, uint64_t freq)
{
    // The largest product is just under 2^64 times 10^9, about 2^94, so 128 bits hold it without
    // overflow. The division truncates: 3 ticks at 7 Hz are 3000000000 / 7 = 428571428. The
    // frequency must not be 0.
    const unsigned __int128 ns = (unsigned __int128) ticks * 1000000000u / freq;
    if (ns > UINT64_MAX)
        return UINT64_MAX;
    // A result of 0 is raised to 1, because a timer query returns 0 to say that there is no
    // measurement. An interval too short to count would otherwise look like none at all.
    return ns ? (uint64_t) ns : 1;
}

// Hand-picked edges: results below 1 ns, exact quotients, remainders close to the frequency, and
// both sides of the saturation point. The expected values come from reference_ns, so a new case
// needs nothing but its ticks and frequency.
TEST(D3D11Ticks, MatchExactArithmetic)
{
    struct tc {
        uint64_t ticks, freq;
    };
    // Saturation starts between two neighbouring cases at 1 Hz: 18446744073 seconds are
    // 18446744073000000000 ns and still fit below 18446744073709551615, while one second more does
    // not. At 3 Hz the case 18446744073 * 3 + 2 gives 18446744073666666666, which also just fits.
    const tc cases[] = {
        { 0, 1000000000 },                      // nothing elapsed: at least 1
        { 1, 1000000000 },                      // 1 ns
        { 999, 1000000000000 },                 // below 1 ns: at least 1
        { 10000000, 10000000 },                 // one second at 10 MHz
        { 12345678901, 3579545 },               // ACPI timer frequency
        { 3, 7 },                               // fractional result
        { UINT64_MAX, (1ull << 40) - 1 },       // largest ticks, largest frequency
        { (1ull << 40) - 2, (1ull << 40) - 1 }, // remainder just below the frequency
        { UINT64_MAX - 1, (1ull << 40) - 3 },
        { (1ull << 63) + 12345, 1000000007 },   // prime frequency
        { UINT64_MAX, 1 },                      // result beyond 64 bits: saturates
        { 18446744073ull, 1 },                  // just below saturation
        { 18446744074ull, 1 },                  // just above
        { 4537899041958ull, 18446744073000000000ull }, // exactly 246 ns, frequency near 2^64
        { UINT64_MAX, UINT64_MAX },             // exactly one second
        { UINT64_MAX - 1, UINT64_MAX },         // just below one second
        { 1ull << 63, (1ull << 63) + 1 },
        { UINT64_MAX, 3 },                      // odd frequency, beyond 64 bits
        { 18446744073ull * 3 + 2, 3 },          // odd frequency, just below saturation
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ticks << " ticks at " << c.freq << " Hz");
        EXPECT_EQ(d3d11_ticks_to_ns(c.ticks, c.freq), reference_ns(c.ticks, c.freq));
    }
}

// Ticks of widely varying size against frequencies below 2^40. The seed is fixed, so a failing
// pair comes up again in the next run, and ASSERT stops at the first mismatch instead of reporting
// thousands.
TEST(D3D11Ticks, PseudoRandomAgreesWithExactArithmetic)
{
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; i++) {
        // A xorshift step. The state must start non-zero, because zero would map to itself for
        // ever.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The shift runs from 0 to 39, so the tick counts range from the full 64 bits down to 25
        // bits, and small intervals are covered as well as huge ones.
        const uint64_t ticks = x >> (i % 40);
        // Shifting by 24 leaves a 40-bit number. The remainder plus 1 then lies between 1 and 2^40
        // - 1, so the frequency is never 0.
        const uint64_t freq = ((x * 0x2545F4914F6CDD1Dull) >> 24) % ((1ull << 40) - 1) + 1;
        ASSERT_EQ(d3d11_ticks_to_ns(ticks, freq), reference_ns(ticks, freq))
            << ticks << " ticks at " << freq << " Hz";
    }
}

// Frequencies up to 2^64, also multiples of 10^9 whose exact results sit on an
// integer (where a floating-point quotient falls just short).
TEST(D3D11Ticks, LargeFrequenciesAgreeWithExactArithmetic)
{
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < 20000; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // Setting one bit from 40 to 63 keeps the frequency at 2^40 or more and therefore never 0.
        // The random bits above that one stay, so many frequencies are far larger than the bit
        // alone.
        const uint64_t freq = x | 1ull << (40 + i % 24);
        const uint64_t ticks = (x * 0x9E3779B97F4A7C15ull) >> (i % 16);
        ASSERT_EQ(d3d11_ticks_to_ns(ticks, freq), reference_ns(ticks, freq))
            << ticks << " ticks at " << freq << " Hz";
    }
    // The frequency is 10^9 * m and the ticks are k * m, so m cancels and the answer is exactly k
    // nanoseconds. With k = 38 the result must be 38, and a quotient that falls a little short
    // would truncate to 37. The largest m gives 18446744073000000000, which still fits in 64 bits.
    for (uint64_t m = 18446744073ull; m > 18446744073ull - 200; m--) {
        for (uint64_t k = 1; k < 1000; k += 37) {
            const uint64_t freq = 1000000000ull * m, ticks = k * m;
            ASSERT_EQ(d3d11_ticks_to_ns(ticks, freq), k) << ticks << " ticks at " << freq << " Hz";
        }
    }
}

// ---------------------------------------------------------------------------
// Limits by feature level

struct level_case {
    // One row of expected limits, where level is the feature level as a hexadecimal number, 0xB100
    // for 11_1. A limit of 0 means that the level offers none of it, as with 1-D textures and
    // texel buffers on 9_x. The compute flag also decides the expected compute queues, 1-D and 3-D
    // blits, group sizes and dispatch limits.
    int level;
    size_t ubo;
    uint32_t tex1d, tex2d, tex3d;
    uint64_t buffer_texels;
    int gather_min, gather_max;
    bool compute;
    int srvs, uavs;
};

// A separate class, because parameterised tests need WithParamInterface while the plain ones do
// not. It inherits set-up, leak check and helpers unchanged.
class D3D11GpuLevel : public D3D11Gpu, public testing::WithParamInterface<level_case> {};

TEST_P(D3D11GpuLevel, LimitsFollowTheFeatureLevel)
{
    const level_case &c = GetParam();
    // The hardware level has to be lowered before creation, since the limits are read off the
    // finished object. The ASSERT on p->fl below makes sure that this level was really chosen;
    // otherwise the whole row would be compared with some other level's limits.
    standin::world().hw_max_level = c.level;
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    qv_gpu_d3d11 *p = priv();
    ASSERT_EQ(p->fl, c.level);

    const qv_gpu_limits &l = gpu->limits;
    EXPECT_EQ(l.max_ubo_size, c.ubo);
    EXPECT_EQ(l.max_tex_1d_dim, c.tex1d);
    EXPECT_EQ(l.max_tex_2d_dim, c.tex2d);
    EXPECT_EQ(l.max_tex_3d_dim, c.tex3d);
    EXPECT_EQ(l.max_buffer_texels, c.buffer_texels);
    EXPECT_EQ(gpu->glsl.min_gather_offset, c.gather_min);
    EXPECT_EQ(gpu->glsl.max_gather_offset, c.gather_max);
    EXPECT_EQ(gpu->glsl.compute, c.compute);
    // Without compute shaders there is no compute queue, and blits of 1-D and 3-D textures go away
    // with them. Both follow the same flag in the table.
    EXPECT_EQ(l.compute_queues, c.compute ? 1u : 0u);
    EXPECT_EQ(l.blittable_1d_3d, c.compute);
    EXPECT_EQ(p->max_srvs, c.srvs);
    EXPECT_EQ(p->max_uavs, c.uavs);

    // Both branches are checked, so a level without compute must report zeros rather than leave
    // the 11_0 numbers standing.
    if (c.compute) {
        EXPECT_EQ(gpu->glsl.max_shmem_size, CS_TGSM_REGISTER_COUNT_BYTES);
        EXPECT_EQ(gpu->glsl.max_group_threads, CS_THREAD_GROUP_MAX_THREADS_PER_GROUP);
        EXPECT_EQ(gpu->glsl.max_group_size[0], CS_THREAD_GROUP_MAX_X);
        EXPECT_EQ(gpu->glsl.max_group_size[1], CS_THREAD_GROUP_MAX_Y);
        EXPECT_EQ(gpu->glsl.max_group_size[2], CS_THREAD_GROUP_MAX_Z);
        for (uint32_t d : l.max_dispatch)
            EXPECT_EQ(d, CS_DISPATCH_MAX_THREAD_GROUPS_PER_DIMENSION);
    } else {
        EXPECT_EQ(gpu->glsl.max_shmem_size, 0u);
        EXPECT_EQ(gpu->glsl.max_group_threads, 0u);
        for (uint32_t d : l.max_dispatch)
            EXPECT_EQ(d, 0u);
    }

    // Index data may share the vertex stream from 10_0 on.
    const UINT vb = D3D11_BIND_VERTEX_BUFFER;
    // At 9_x the vertex stream buffer may carry the vertex flag alone, so index data needs the
    // separate ibuf there. From 0xA000 on both flags are expected on vbuf, while ibuf keeps its
    // index flag at all levels.
    EXPECT_EQ(p->vbuf.bind_flags, c.level >= 0xA000 ? (vb | D3D11_BIND_INDEX_BUFFER) : vb);
    EXPECT_EQ(p->ibuf.bind_flags, (UINT) D3D11_BIND_INDEX_BUFFER);

    // No format is blittable at 11_0 and above without storage, nor below
    // 11_0 without being sampleable and renderable.
    for (int i = 0; i < gpu->num_formats; i++) {
        qv_fmt f = gpu->formats[i];
        SCOPED_TRACE(f->name);
        const bool blit = f->caps & QV_FMT_CAP_BLITTABLE;
        // From 11_0 on blittable and storable must agree in both directions, so a format that is
        // merely renderable is not blittable. Below 11_0 the pair sampleable and renderable
        // decides instead.
        if (c.level >= 0xB000) {
            EXPECT_EQ(blit, (f->caps & QV_FMT_CAP_STORABLE) != 0);
        } else {
            EXPECT_EQ(blit, (f->caps & QV_FMT_CAP_SAMPLEABLE) && (f->caps & QV_FMT_CAP_RENDERABLE));
        }
        if (!c.compute) {
            EXPECT_FALSE(f->caps & (QV_FMT_CAP_STORABLE | QV_FMT_CAP_READWRITE));
        }
    }
}

// Published per-level limits: texture extents (D3D_FL9_1_REQ_TEXTURE2D_U_OR_V_DIMENSION
// 2048, D3D_FL9_3_... 4096, D3D10_... 8192, D3D11_... 16384), constant buffers
// (255 registers of 16 bytes on 9_x, 4096 from 10_0), gather offsets, and the
// SRV/UAV slot counts (128 SRVs from 10_0; 8 UAVs at 11_0, 64 at 11_1).
INSTANTIATE_TEST_SUITE_P(
    Levels, D3D11GpuLevel,
    testing::Values(level_case{ 0x9100, 4080, 0, 2048, 256, 0, 0, 0, false, 8, 8 },
                    level_case{ 0x9200, 4080, 0, 2048, 256, 0, 0, 0, false, 8, 8 },
                    level_case{ 0x9300, 4080, 0, 4096, 256, 0, 0, 0, false, 8, 8 },
                    level_case{ 0xA000, 65536, 8192, 8192, 2048, 4294967295u, 0, 0, false, 128, 8 },
                    level_case{ 0xA100, 65536, 8192, 8192, 2048, 4294967295u, -8, 7, false, 128, 8 },
                    level_case{ 0xB000, 65536, 16384, 16384, 2048, 4294967295u, -32, 31, true, 128, 8 },
                    level_case{ 0xB100, 65536, 16384, 16384, 2048, 4294967295u, -32, 31, true, 128, 64 }),
    [](const testing::TestParamInfo<level_case> &info) {
        // The name must be unique and made of letters, digits and underscores, as GoogleTest
        // requires. Level 0xB100 becomes "Lb100". Sixteen characters are ample for "L", eight
        // hexadecimal digits and the terminator.
        char name[16];
        snprintf(name, sizeof(name), "L%x", info.param.level);
        return std::string(name);
    });

// The three buffer limits share one value: a quarter of the dedicated memory, kept between 128 MiB
// and 2 GiB. For 2 GiB of memory that is 512 MiB. For 64 MiB the quarter would be 16 MiB, so the
// lower bound takes over, and 16 GiB would give 4 GiB, which the upper bound cuts to 2 GiB.
TEST_F(D3D11Gpu, BufferLimitIsAQuarterOfDedicatedMemoryWithinBounds)
{
    struct tc {
        uint64_t dedicated;
        size_t expected;
    };
    // The last case shows that the quarter is taken in single precision. Floats near 1.2 * 10^9
    // are 128 apart, so 1200000004 becomes 1200000000 and a quarter is 300000000. Integer
    // arithmetic would give 300000001 and fail.
    const tc cases[] = {
        { 16ull << 30, 2048ull << 20 }, // discrete: capped at 2 GiB
        { 8ull << 30, 2048ull << 20 },  // exactly at the cap
        { 2ull << 30, 512ull << 20 },
        { 1ull << 30, 256ull << 20 },
        { 64ull << 20, 128ull << 20 },  // integrated: at least 128 MiB
        { 0, 128ull << 20 },            // no dedicated memory
        // Single precision: 1200000004 rounds to the float 1200000000.
        { 1200000004ull, 300000000 },
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.dedicated);
        // The reset comes before the memory size is set, since it would undo the change. The
        // object of the previous pass is already gone by then, because the loop destroys it at its
        // end.
        standin::reset();
        standin::world().adapters[0].dedicated_memory = c.dedicated;
        ASSERT_TRUE(create()) << logs.dump();
        const qv_gpu_limits &l = d3d->gpu->limits;
        EXPECT_EQ(l.max_buf_size, c.expected);
        EXPECT_EQ(l.max_ssbo_size, c.expected);
        EXPECT_EQ(l.max_vbo_size, c.expected);
        qv_d3d11_destroy(&d3d);
    }
}

TEST_F(D3D11Gpu, DialectAndFixedLimits)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    EXPECT_EQ(gpu->glsl.version, 450);
    EXPECT_TRUE(gpu->glsl.vulkan);
    EXPECT_FALSE(gpu->glsl.gles);
    const qv_gpu_limits &l = gpu->limits;
    EXPECT_FALSE(l.thread_safe);
    EXPECT_FALSE(l.callbacks);
    EXPECT_FALSE(l.buf_transfer);
    EXPECT_EQ(l.max_mapped_size, 0u);
    EXPECT_EQ(l.max_variable_comps, 0u);
    EXPECT_EQ(l.max_pushc_size, 0u);
    EXPECT_EQ(l.align_tex_xfer_pitch, 1u);
    EXPECT_EQ(l.align_tex_xfer_offset, 32u);
    EXPECT_EQ(l.align_vertex_stride, 1u);
    EXPECT_EQ(l.fragment_queues, 1u);
    // The lookup must give back the very object that owns this GPU and not a copy or a second
    // wrapper.
    EXPECT_EQ(qv_d3d11_get(gpu), d3d);
    // The log search returns an index and -1 for no match. It is compared with -1 because a hit on
    // the first message has index 0, which would read as false.
    EXPECT_NE(logs.find("Using Direct3D 11.4 runtime", QV_LOG_INFO), -1) << logs.dump();
    // Every descriptor kind shares one namespace.
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(qv_gpu_impl(gpu).desc_namespace(gpu, (qv_desc_type) t), 0);
    // Wrapped or not, the immediate context serialises its users.
    EXPECT_TRUE(standin::has_call("SetMultithreadProtected(context,1)"));
}

// Covers a device made by the library, one handed in by the caller, and one whose context has no
// ID3D10Multithread. Protection must be switched on exactly once where the interface exists and
// never switched off. Where it is refused, creation has to succeed all the same.
TEST_F(D3D11Gpu, ImmediateContextIsMultithreadProtectedAlsoWhenWrapped)
{
    struct tc {
        bool wrapped, refused;
    };
    for (const tc &c : { tc{ false, false }, tc{ true, false }, tc{ true, true } }) {
        SCOPED_TRACE(testing::Message() << "wrapped " << c.wrapped << " refused " << c.refused);
        standin::reset();
        if (c.refused)
            standin::world().refuse = { "ID3D10Multithread" };
        ID3D11Device *dev = nullptr;
        qv_d3d11_params params = {};
        if (c.wrapped) {
            ASSERT_EQ(d3d11_load_libraries().D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE,
                                                               nullptr, 0, nullptr, 0,
                                                               D3D11_SDK_VERSION, &dev, nullptr,
                                                               nullptr),
                      S_OK);
            params.device = dev;
        }
        // Drops the calls that making the caller's device recorded, so the counts below belong to
        // create() alone.
        standin::clear_calls();
        ASSERT_TRUE(create(&params)) << logs.dump();
        EXPECT_EQ(standin::count_calls("SetMultithreadProtected(context,1)"), c.refused ? 0 : 1);
        EXPECT_EQ(standin::count_calls("SetMultithreadProtected(context,0)"), 0);
        // The wrapper goes first, then the test gives up its own reference. Without that Release
        // the device would stay alive and fail the live count in TearDown.
        qv_d3d11_destroy(&d3d);
        if (dev)
            dev->Release();
    }
}

TEST_F(D3D11Gpu, GetIsNullForAnotherBackend)
{
    // The dummy GPU is not stored in the fixture, so this test has to destroy it itself.
    qv_gpu dummy = qv_gpu_dummy_create(logs.log(), nullptr);
    ASSERT_TRUE(dummy);
    EXPECT_EQ(qv_d3d11_get(dummy), nullptr);
    EXPECT_EQ(qv_d3d11_get(nullptr), nullptr);
    qv_gpu_destroy(dummy);
}

TEST_F(D3D11Gpu, RuntimeVersionFromTheInterfaces)
{
    struct tc {
        std::vector<std::string> refuse;
        int minor;
    };
    // The minor version comes from the interfaces that answer. Version 4 needs both ID3D11Device5
    // and ID3D11DeviceContext4, and losing either one falls straight back to 1. Without
    // ID3D11Device1 as well it is 0. A refused interface lowers the version but does not fail
    // creation.
    const tc cases[] = {
        { {}, 4 },
        { { "ID3D11DeviceContext4" }, 1 },
        { { "ID3D11Device5" }, 1 },
        { { "ID3D11Device1", "ID3D11Device5" }, 0 },
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.minor);
        standin::reset();
        standin::world().refuse = c.refuse;
        // Two of the cases expect version 1. Without this the second of them could pass on the
        // line logged by the first.
        logs.clear();
        ASSERT_TRUE(create()) << logs.dump();
        EXPECT_EQ(priv()->minor, c.minor);
        const std::string line = "Using Direct3D 11." + std::to_string(c.minor) + " runtime";
        EXPECT_NE(logs.find(line, QV_LOG_INFO), -1) << logs.dump();
        // The 16-bit BGR formats need the 11.1 runtime.
        for (const char *name : { "bgr565", "bgr5a1", "bgra4" }) {
            // These are the three formats whose row asks for minor version 1. On a plain 11.0
            // runtime they must be absent from the list altogether, not merely present without
            // capabilities.
            if (c.minor == 0)
                EXPECT_EQ(qv_find_named_fmt(d3d->gpu, name), nullptr) << name;
            else
                EXPECT_NE(qv_find_named_fmt(d3d->gpu, name), nullptr) << name;
        }
        qv_d3d11_destroy(&d3d);
    }
}

TEST_F(D3D11Gpu, CompilerVersionIsLoggedByWords)
{
    // The version is packed in four 16-bit words with the major number lowest: 10 in bits 0 to 15,
    // 0 in bits 16 to 31, 19041 in bits 32 to 47 and 5 in bits 48 to 63. Read from the low end
    // this is logged as 10.0.19041.5, while the private object keeps the packed number.
    set_compiler(true, 10ull | 0ull << 16 | 19041ull << 32 | 5ull << 48);
    ASSERT_TRUE(create()) << logs.dump();
    EXPECT_NE(logs.find("D3DCompiler version: 10.0.19041.5", QV_LOG_INFO), -1) << logs.dump();
    EXPECT_EQ(priv()->d3d_compiler_ver, 10ull | 19041ull << 32 | 5ull << 48);
}

TEST_F(D3D11Gpu, MissingCompilerFailsCreation)
{
    set_compiler(false, 0);
    // The failed creation leaves d3d null, so TearDown destroys nothing and its live count shows
    // whether the aborted attempt released all it had made.
    EXPECT_FALSE(create());
    EXPECT_NE(logs.find("Could not find D3DCompiler DLL", QV_LOG_FATAL), -1) << logs.dump();
}

// ---------------------------------------------------------------------------
// The format table

// Bits per texel of a DXGI format from its enumerator name ("R16G16B16A16_FLOAT"
// 64), its numeric suffix and its channel count (X is padding).
int dxgi_name_bits(const std::string &name, std::string *suffix, int *channels)
{
    // The part before the first underscore is the layout and the part after it the numeric type.
    // "B8G8R8X8_UNORM" gives 32 bits, three channels and the suffix "UNORM". The result 0 stands
    // for a layout this reader does not understand, and callers must treat it as a failure.
    const size_t us = name.find('_');
    *suffix = us == std::string::npos ? "" : name.substr(us + 1);
    int bits = 0;
    *channels = 0;
    for (size_t i = 0; i < us;) {
        const char letter = name[i++];
        if (!strchr("RGBAX", letter))
            return 0;
        int depth = 0;
        while (i < us && isdigit((unsigned char) name[i]))
            depth = depth * 10 + (name[i++] - '0');
        // A letter without a digit behind it is not a plain channel. A block-compressed name such
        // as "BC1_UNORM" stops here, because "B" is followed by "C".
        if (!depth)
            return 0;
        // Padding counts towards the size of the texel but not towards its channels, which is why
        // this addition stands outside the test for X.
        bits += depth;
        if (letter != 'X')
            (*channels)++;
    }
    return bits;
}

// A name of the form r|rg|rgb|rgba, one depth, then "", "s", "hf", "f", "u"
// or "i"; false for any other name.
bool parse_simple_name(const char *name, int *comps, int *depth, std::string *suffix)
{
    // The digit that must follow the letters settles which entry matches: "rgb8" fails on "rgba",
    // matches "rgb" and yields three components. "bgra8" starts with another letter and matches no
    // entry.
    static const char *const letters[] = { "rgba", "rgb", "rg", "r" };
    for (const char *l : letters) {
        const size_t n = strlen(l);
        if (strncmp(name, l, n) != 0 || !isdigit((unsigned char) name[n]))
            continue;
        *comps = (int) n;
        // strtol stops at the first character that is not a digit, and what is left is the suffix.
        // "rgba16hf" gives 4, 16 and "hf". "rgb10a2" gives 3, 10 and "a2", which is not a known
        // suffix, so the name is refused as a packed one.
        char *end = nullptr;
        *depth = (int) strtol(name + n, &end, 10);
        *suffix = end;
        for (const char *s : { "", "s", "hf", "f", "u", "i" }) {
            if (*suffix == s)
                return true;
        }
        // The outputs have already been written at this point, so callers must not use them after
        // a false result.
        return false;
    }
    return false;
}

// Checks the static table without a device. Rules that hold for all rows come first, then those
// that can be derived from the name. Rows with packed names leave the loop early and are covered
// by PackedRowsHaveTheirOwnLayout.
TEST(D3D11Formats, TableFollowsTheNamingRuleAndItsDxgiFormats)
{
    int count = 0;
    const d3d11_format *table = d3d11_format_table(&count);
    ASSERT_EQ(count, 54);

    // Letters, one depth, and the type suffix: none UNORM, "s" SNORM, "hf"
    // 16-bit float, "f" 32-bit float host texels, "u" UINT, "i" SINT.
    int simple_rows = 0;
    for (int i = 0; i < count; i++) {
        const d3d11_format &r = table[i];
        const qv_fmt_t &t = r.tmpl;
        SCOPED_TRACE(t.name);
        // The templates carry no capabilities, since these depend on the device and its feature
        // level and are filled in when a GPU is created.
        EXPECT_EQ(t.caps, 0);
        // Names must be unique because formats are looked up by name, and a second row with the
        // same name could be hidden behind the first.
        for (int j = 0; j < i; j++)
            EXPECT_STRNE(t.name, table[j].tmpl.name);

        std::string suffix;
        int channels = 0;
        const int bits = dxgi_name_bits(d3d11_format_name(r.dxgi_format), &suffix, &channels);
        ASSERT_GT(bits, 0) << d3d11_format_name(r.dxgi_format);
        // The GPU size is the DXGI texel; the components fit into its channels.
        EXPECT_EQ(t.internal_size * 8, (size_t) bits);
        // At most, not exactly: rgb8 has three components but lives in R8G8B8A8, whose fourth
        // channel it leaves unused.
        EXPECT_LE(t.num_components, channels);
        // Indexed by the numeric value of the format type, so the words must stay in the order of
        // the qv_fmt_type enumerators. The empty first entry keeps index 0 from matching a real
        // suffix.
        const char *type_word[] = { "", "UNORM", "SNORM", "UINT", "SINT", "FLOAT" };
        EXPECT_EQ(suffix, type_word[t.type]);
        EXPECT_EQ(t.texel_size % t.texel_align, 0u);
        // A row is emulated exactly when its host texel differs in size from the GPU texel. rgb8
        // has 3 bytes on the host and 4 on the GPU, and rgba16f has 16 against 8. rgb32f has 12 on
        // both sides and is not emulated.
        EXPECT_EQ(t.texel_size == t.internal_size, !t.emulated);
        EXPECT_FALSE(t.opaque);
        EXPECT_EQ(t.num_planes, 0);

        int comps = 0, depth = 0;
        std::string sfx;
        if (!parse_simple_name(t.name, &comps, &depth, &sfx))
            continue;
        simple_rows++;
        EXPECT_EQ(t.num_components, comps);
        // "r16f" and "r16hf" use the same GPU format but differ on the host: the first is handed
        // over as 32-bit floats, the second as 16-bit ones. A name like "r32f" needs no such
        // distinction, since its depth is 32 already.
        const bool f32host = sfx == "f" && depth == 16;
        for (int c = 0; c < comps; c++) {
            EXPECT_EQ(t.component_depth[c], depth);
            EXPECT_EQ(t.host_bits[c], f32host ? 32 : depth);
            EXPECT_EQ(t.sample_order[c], c);
        }
        const int host = f32host ? 32 : depth;
        EXPECT_EQ(t.texel_size, (size_t) (comps * host / 8));
        // Widened floats align to 4 bytes. Other emulated rows align to their component, so rgb16
        // with its 6-byte texel needs 2 and rgb8 with its 3-byte texel needs 1. Rows that are not
        // emulated report 1.
        EXPECT_EQ(t.texel_align, f32host ? 4u : (t.emulated && depth == 16 ? 2u : 1u));
        // The last branch covers both "f" and "hf". No other suffix can reach it, because the
        // parser has already refused unknown ones.
        const qv_fmt_type want = sfx == "s"   ? QV_FMT_SNORM
                                 : sfx == "u" ? QV_FMT_UINT
                                 : sfx == "i" ? QV_FMT_SINT
                                 : sfx == ""  ? QV_FMT_UNORM
                                              : QV_FMT_FLOAT;
        EXPECT_EQ(t.type, want);
        EXPECT_EQ(r.min_minor, 0u);
    }
    // Together with the eight packed rows this makes up the 54 rows of the table. A changed count
    // shows that a new row took the wrong path, for instance a misspelt name that no longer
    // parses.
    EXPECT_EQ(simple_rows, 46);
}

// The rows whose layout the naming rule does not give.
struct packed_row {
    // Depth and order are listed in memory order, lowest bits first. An order of 2, 1, 0 says that
    // the first component is blue, the second green and the third red. Rows with three components
    // leave the fourth entry at zero. min_minor is the smallest 11.x runtime that offers the
    // format.
    const char *name;
    qv_fmt_type type;
    int comps;
    int depth[4];
    int order[4];
    size_t texel_size;
    uint32_t min_minor;
};
const packed_row packed_rows[] = {
    { "rgb10a2", QV_FMT_UNORM, 4, { 10, 10, 10, 2 }, { 0, 1, 2, 3 }, 4, 0 },
    { "rgb10a2u", QV_FMT_UINT, 4, { 10, 10, 10, 2 }, { 0, 1, 2, 3 }, 4, 0 },
    { "bgra8", QV_FMT_UNORM, 4, { 8, 8, 8, 8 }, { 2, 1, 0, 3 }, 4, 0 },
    { "bgrx8", QV_FMT_UNORM, 3, { 8, 8, 8 }, { 2, 1, 0 }, 4, 0 },
    { "rg11b10f", QV_FMT_FLOAT, 3, { 11, 11, 10 }, { 0, 1, 2 }, 4, 0 },
    { "bgr565", QV_FMT_UNORM, 3, { 5, 6, 5 }, { 2, 1, 0 }, 2, 1 },
    { "bgr5a1", QV_FMT_UNORM, 4, { 5, 5, 5, 1 }, { 2, 1, 0, 3 }, 2, 1 },
    { "bgra4", QV_FMT_UNORM, 4, { 4, 4, 4, 4 }, { 2, 1, 0, 3 }, 2, 1 },
};

TEST(D3D11Formats, PackedRowsHaveTheirOwnLayout)
{
    int count = 0;
    const d3d11_format *table = d3d11_format_table(&count);
    for (const packed_row &c : packed_rows) {
        SCOPED_TRACE(c.name);
        // The whole table is searched, so a name that is no longer there leaves the pointer null
        // and stops the test before it is dereferenced.
        const d3d11_format *row = nullptr;
        for (int i = 0; i < count; i++) {
            if (!strcmp(table[i].tmpl.name, c.name))
                row = &table[i];
        }
        ASSERT_TRUE(row);
        EXPECT_EQ(row->tmpl.type, c.type);
        EXPECT_EQ(row->tmpl.num_components, c.comps);
        for (int i = 0; i < c.comps; i++) {
            EXPECT_EQ(row->tmpl.component_depth[i], c.depth[i]);
            EXPECT_EQ(row->tmpl.host_bits[i], c.depth[i]);
            EXPECT_EQ(row->tmpl.sample_order[i], c.order[i]);
        }
        EXPECT_EQ(row->tmpl.texel_size, c.texel_size);
        EXPECT_FALSE(row->tmpl.emulated);
        EXPECT_EQ(row->min_minor, c.min_minor);
    }
}

// Every row with the numeric DXGI_FORMAT value of the published API, in
// table order.
struct published_row {
    // The values are plain numbers rather than DXGI enumerators, so a wrong enumerator in the
    // table cannot be repeated in the expectation. A value may occur more than once: rgb8 and
    // rgba8 are both 28, and r16f and r16hf are both 54.
    const char *name;
    int dxgi;
};
const published_row published_rows[] = {
    { "r8", 61 },       { "rg8", 49 },      { "rgb8", 28 },     { "rgba8", 28 },
    { "r16", 56 },      { "rg16", 35 },     { "rgb16", 11 },    { "rgba16", 11 },
    { "r8s", 63 },      { "rg8s", 51 },     { "rgba8s", 31 },   { "r16s", 58 },
    { "rg16s", 37 },    { "rgba16s", 13 },  { "r16hf", 54 },    { "rg16hf", 34 },
    { "rgb16hf", 10 },  { "rgba16hf", 10 }, { "r32f", 41 },     { "rg32f", 16 },
    { "rgb32f", 6 },    { "rgba32f", 2 },   { "r16f", 54 },     { "rg16f", 34 },
    { "rgb16f", 10 },   { "rgba16f", 10 },  { "r8u", 62 },      { "rg8u", 50 },
    { "rgba8u", 30 },   { "r16u", 57 },     { "rg16u", 36 },    { "rgba16u", 12 },
    { "r32u", 42 },     { "rg32u", 17 },    { "rgb32u", 7 },    { "rgba32u", 3 },
    { "r8i", 64 },      { "rg8i", 52 },     { "rgba8i", 32 },   { "r16i", 59 },
    { "rg16i", 38 },    { "rgba16i", 14 },  { "r32i", 43 },     { "rg32i", 18 },
    { "rgb32i", 8 },    { "rgba32i", 4 },   { "rgb10a2", 24 },  { "rgb10a2u", 25 },
    { "bgra8", 87 },    { "bgrx8", 88 },    { "rg11b10f", 26 }, { "bgr565", 85 },
    { "bgr5a1", 86 },   { "bgra4", 115 },
};

TEST(D3D11Formats, RowsUseThePublishedDxgiFormats)
{
    int count = 0;
    const d3d11_format *table = d3d11_format_table(&count);
    // Must be an ASSERT, since the loop indexes published_rows with the table's own count and
    // would run past its end if the table were longer.
    ASSERT_EQ((size_t) count, std::size(published_rows));
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE(published_rows[i].name);
        EXPECT_STREQ(table[i].tmpl.name, published_rows[i].name);
        EXPECT_EQ((int) table[i].dxgi_format, published_rows[i].dxgi);
    }
}

// Each format the GPU offers is found by its name, with the type, component
// count, depths and host bits its name (or, for packed rows, their notes) give.
TEST_F(D3D11Gpu, EveryCreatedFormatIsFoundByNameWithItsLayout)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    // The stand-in supports every row on an 11.4 runtime.
    ASSERT_EQ((size_t) gpu->num_formats, std::size(published_rows));
    for (const published_row &r : published_rows) {
        SCOPED_TRACE(r.name);
        qv_fmt f = qv_find_named_fmt(gpu, r.name);
        ASSERT_TRUE(f);
        EXPECT_STREQ(f->name, r.name);
        EXPECT_EQ(d3d11_dxgi_format(f), (DXGI_FORMAT) r.dxgi);

        int comps = 0, depth = 0;
        std::string sfx;
        if (parse_simple_name(r.name, &comps, &depth, &sfx)) {
            const qv_fmt_type type = sfx == "s"   ? QV_FMT_SNORM
                                     : sfx == "u" ? QV_FMT_UINT
                                     : sfx == "i" ? QV_FMT_SINT
                                     : sfx == ""  ? QV_FMT_UNORM
                                                  : QV_FMT_FLOAT;
            const int host = sfx == "f" && depth == 16 ? 32 : depth;
            EXPECT_EQ(f->type, type);
            EXPECT_EQ(f->num_components, comps);
            // Runs over all four entries rather than the used ones, so that those behind the last
            // component are proved to be zero and hold nothing left over from another row.
            for (int c = 0; c < 4; c++) {
                EXPECT_EQ(f->component_depth[c], c < comps ? depth : 0) << c;
                EXPECT_EQ(f->host_bits[c], c < comps ? host : 0) << c;
                EXPECT_EQ(f->sample_order[c], c < comps ? c : 0) << c;
            }
            EXPECT_EQ(f->texel_size, (size_t) (comps * host / 8));
            // Names that follow the rule are done. What remains must have an entry in packed_rows,
            // and the ASSERT below fails for a new packed format that was not added there.
            continue;
        }
        const packed_row *row = nullptr;
        for (const packed_row &p : packed_rows) {
            if (!strcmp(p.name, r.name))
                row = &p;
        }
        ASSERT_TRUE(row);
        EXPECT_EQ(f->type, row->type);
        EXPECT_EQ(f->num_components, row->comps);
        for (int c = 0; c < 4; c++) {
            EXPECT_EQ(f->component_depth[c], c < row->comps ? row->depth[c] : 0) << c;
            EXPECT_EQ(f->host_bits[c], c < row->comps ? row->depth[c] : 0) << c;
            EXPECT_EQ(f->sample_order[c], c < row->comps ? row->order[c] : 0) << c;
        }
        EXPECT_EQ(f->texel_size, row->texel_size);
    }
}

TEST_F(D3D11Gpu, FormatsKeepTheirRowAndSignature)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    ASSERT_GT(gpu->num_formats, 0);
    for (int i = 0; i < gpu->num_formats; i++) {
        qv_fmt f = gpu->formats[i];
        SCOPED_TRACE(f->name);
        // The public format is read as the backend's private entry. This works only while the
        // public part lies at the very start of d3d11_fmt.
        const d3d11_fmt *entry = reinterpret_cast<const d3d11_fmt *>(f);
        EXPECT_STREQ(entry->row->tmpl.name, f->name);
        // The signature is the DXGI value itself, so formats that share a native format also share
        // a signature, whatever their host layouts are.
        EXPECT_EQ(f->signature, (uint64_t) entry->row->dxgi_format);
        EXPECT_EQ(d3d11_dxgi_format(f), entry->row->dxgi_format);
        // A format without a single capability is left out of the list, so one with empty caps
        // must not turn up here.
        EXPECT_NE(f->caps, 0);
        for (int c = f->num_components; c < 4; c++) {
            EXPECT_EQ(f->component_depth[c], 0);
            EXPECT_EQ(f->host_bits[c], 0);
            EXPECT_EQ(f->sample_order[c], 0);
        }
    }
    // rgb8 and rgba8 share their native format, hence their signature.
    qv_fmt rgb8 = qv_find_named_fmt(gpu, "rgb8"), rgba8 = qv_find_named_fmt(gpu, "rgba8");
    ASSERT_TRUE(rgb8 && rgba8);
    EXPECT_EQ(rgb8->signature, rgba8->signature);
    EXPECT_EQ(rgb8->signature, (uint64_t) DXGI_FORMAT_R8G8B8A8_UNORM);
}

struct caps_case {
    const char *what;
    int level;
    UINT s, s2;
    unsigned caps; // 0: the format is absent
    bool gatherable;
};

TEST_F(D3D11Gpu, CapabilitiesFromFormatSupport)
{
    const UINT T2 = D3D11_FORMAT_SUPPORT_TEXTURE2D, LD = D3D11_FORMAT_SUPPORT_SHADER_LOAD,
               UAV = D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW,
               SMP = D3D11_FORMAT_SUPPORT_SHADER_SAMPLE, RT = D3D11_FORMAT_SUPPORT_RENDER_TARGET,
               BL = D3D11_FORMAT_SUPPORT_BLENDABLE, VB = D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER,
               BUF = D3D11_FORMAT_SUPPORT_BUFFER, CPU = D3D11_FORMAT_SUPPORT_CPU_LOCKABLE,
               GA = D3D11_FORMAT_SUPPORT_SHADER_GATHER;
    const UINT ST = D3D11_FORMAT_SUPPORT2_UAV_TYPED_STORE, TL = D3D11_FORMAT_SUPPORT2_UAV_TYPED_LOAD;
    const unsigned S = QV_FMT_CAP_SAMPLEABLE, STO = QV_FMT_CAP_STORABLE, RW = QV_FMT_CAP_READWRITE,
                   LIN = QV_FMT_CAP_LINEAR, REN = QV_FMT_CAP_RENDERABLE, BLE = QV_FMT_CAP_BLENDABLE,
                   BLI = QV_FMT_CAP_BLITTABLE, VTX = QV_FMT_CAP_VERTEX,
                   TU = QV_FMT_CAP_TEXEL_UNIFORM, TS = QV_FMT_CAP_TEXEL_STORAGE,
                   HR = QV_FMT_CAP_HOST_READABLE;
    // The cases pin down one rule at a time. Storage needs a 2-D texture, shader loads, a typed
    // UAV, typed stores and compute, so the same flags that give it at 11_0 give mere sampling at
    // 10_1. Typed loads add read-write on top. Texel buffers need shader loads too, filtering and
    // gathers need a 2-D texture, and blending needs a render target.
    const caps_case cases[] = {
        { "storage at 11_0", 0xB000, T2 | LD | UAV, ST | TL, S | STO | RW | BLI, false },
        { "storage without compute", 0xA100, T2 | LD | UAV, ST | TL, S, false },
        { "load without store", 0xB000, T2 | LD | UAV, TL, S, false },
        { "store without typed load", 0xB000, T2 | LD | UAV, ST, S | STO | BLI, false },
        { "storage needs shader loads", 0xB000, T2 | UAV, ST | TL, S, false },
        { "storage at 11_1", 0xB100, T2 | LD | UAV | RT, ST | TL, S | STO | RW | REN | BLI, false },
        { "renderable without a 2-D texture", 0xA000, RT, 0, REN, false },
        { "texel storage needs typed stores", 0xB000, BUF | LD | UAV, TL, TU, false },
        { "texel buffers need shader loads", 0xB000, BUF | UAV, ST, 0, false },
        { "gathers need sampling", 0xB000, GA | RT, 0, REN, false },
        { "store without a UAV", 0xB000, T2 | LD, ST | TL, S, false },
        { "renderable below 11_0 blits", 0xA000, T2 | RT, 0, S | REN | BLI, false },
        { "renderable at 11_0 needs storage to blit", 0xB000, T2 | RT | BL, 0, S | REN | BLE, false },
        { "blending needs a render target", 0xB000, T2 | BL, 0, S, false },
        { "filtering", 0xB000, T2 | SMP, 0, S | LIN, false },
        { "sampling needs a 2-D texture", 0xB000, SMP | GA, 0, 0, false },
        { "gathers", 0xB000, T2 | GA, 0, S, true },
        { "texel buffers", 0xB000, BUF | LD | UAV | VB, ST, TU | TS | VTX, false },
        { "read-back", 0xB000, CPU, 0, HR, false },
        { "nothing", 0xB000, 0, 0, 0, false },
    };
    for (const caps_case &c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        standin::world().hw_max_level = c.level;
        standin::world().format_support[DXGI_FORMAT_R32_FLOAT] = { c.s, c.s2 };
        ASSERT_TRUE(create()) << logs.dump();
        qv_fmt f = qv_find_named_fmt(d3d->gpu, "r32f");
        if (!c.caps) {
            EXPECT_EQ(f, nullptr);
        } else {
            ASSERT_TRUE(f);
            // Compares the whole set, so a capability too many fails just like one too few.
            EXPECT_EQ((unsigned) f->caps, c.caps);
            EXPECT_EQ(f->gatherable, c.gatherable);
            // The GLSL type name is needed where a shader declares the data as a vertex attribute
            // or texel buffer. The image format below belongs to storage images and storage texel
            // buffers. Without such a use the pointer may be null, and it is replaced by an empty
            // string because std::string must not be built from null.
            const bool typed = c.caps & (VTX | TU | TS);
            EXPECT_EQ(f->glsl_type ? std::string(f->glsl_type) : "", typed ? "float" : "");
            const bool storage = c.caps & (STO | TS);
            EXPECT_EQ(f->glsl_format ? std::string(f->glsl_format) : "", storage ? "r32f" : "");
        }
        qv_d3d11_destroy(&d3d);
    }
}

TEST_F(D3D11Gpu, FailedSupport2QueryCountsAsNoFlags)
{
    standin::world().fail["CheckFeatureSupport"] = E_FAIL;
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    // Nothing is lost; only the capabilities that need the second flag set are.
    EXPECT_EQ((size_t) gpu->num_formats, std::size(published_rows));
    for (int i = 0; i < gpu->num_formats; i++) {
        qv_fmt f = gpu->formats[i];
        SCOPED_TRACE(f->name);
        // Blittable is on this list because from 11_0 on it depends on storage, which needs the
        // second set of flags.
        EXPECT_FALSE(f->caps & (QV_FMT_CAP_STORABLE | QV_FMT_CAP_READWRITE |
                                QV_FMT_CAP_TEXEL_STORAGE | QV_FMT_CAP_BLITTABLE));
        EXPECT_TRUE(f->caps & QV_FMT_CAP_SAMPLEABLE);
    }
}

// ---------------------------------------------------------------------------
// Fixed states

TEST_F(D3D11Gpu, FixedStatesAndSamplers)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu_d3d11 *p = priv();
    EXPECT_TRUE(p->rstate);
    EXPECT_TRUE(p->dsstate);
    EXPECT_EQ(standin::live("rstate"), 1);
    EXPECT_EQ(standin::live("dsstate"), 1);
    // One sampler per sample mode and address mode, all distinct.
    EXPECT_EQ(standin::live("sampler"), 6);
    // The flat index is split into sample mode i / 3 and address mode i % 3, so 5 is the last
    // sampler, [1][2]. Comparing with the earlier ones covers each pair once.
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(p->samplers[i / 3][i % 3]);
        for (int j = 0; j < i; j++)
            EXPECT_NE(p->samplers[i / 3][i % 3], p->samplers[j / 3][j % 3]);
    }
    qv_d3d11_destroy(&d3d);
    EXPECT_EQ(standin::live("sampler"), 0);
}

// Against the published enumerator values: D3D11_FILL_SOLID 3, D3D11_CULL_NONE
// 1, D3D11_DEPTH_WRITE_MASK_ALL 1, D3D11_COMPARISON_NEVER 1, _LESS 2, _ALWAYS 8,
// D3D11_STENCIL_OP_KEEP 1, D3D11_FILTER_MIN_MAG_MIP_POINT 0, _LINEAR 0x15,
// D3D11_TEXTURE_ADDRESS_WRAP 1, _MIRROR 2, _CLAMP 3.
TEST_F(D3D11Gpu, FixedStateDescriptions)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu_d3d11 *p = priv();

    D3D11_RASTERIZER_DESC r = {};
    ASSERT_TRUE(standin::state_desc(p->rstate, &r));
    EXPECT_EQ((int) r.FillMode, 3);
    EXPECT_EQ((int) r.CullMode, 1);
    EXPECT_FALSE(r.FrontCounterClockwise);
    EXPECT_EQ(r.DepthBias, 0);
    EXPECT_EQ(r.DepthBiasClamp, 0.0f);
    EXPECT_EQ(r.SlopeScaledDepthBias, 0.0f);
    EXPECT_TRUE(r.DepthClipEnable);
    // With the scissor test on, pixels outside the scissor rectangle are discarded. Passes that
    // draw with this state therefore depend on a rectangle that covers their target.
    EXPECT_TRUE(r.ScissorEnable);
    EXPECT_FALSE(r.MultisampleEnable);
    EXPECT_FALSE(r.AntialiasedLineEnable);

    D3D11_DEPTH_STENCIL_DESC ds = {};
    ASSERT_TRUE(standin::state_desc(p->dsstate, &ds));
    // Depth and stencil tests are both off. The write mask, comparisons and stencil operations
    // checked below then have no effect and simply hold the Direct3D defaults.
    EXPECT_FALSE(ds.DepthEnable);
    EXPECT_EQ((int) ds.DepthWriteMask, 1);
    EXPECT_EQ((int) ds.DepthFunc, 2);
    EXPECT_FALSE(ds.StencilEnable);
    EXPECT_EQ(ds.StencilReadMask, 0xFF);
    EXPECT_EQ(ds.StencilWriteMask, 0xFF);
    for (const D3D11_DEPTH_STENCILOP_DESC &face : { ds.FrontFace, ds.BackFace }) {
        EXPECT_EQ((int) face.StencilFailOp, 1);
        EXPECT_EQ((int) face.StencilDepthFailOp, 1);
        EXPECT_EQ((int) face.StencilPassOp, 1);
        EXPECT_EQ((int) face.StencilFunc, 8);
    }

    // The first index of samplers picks the filter and the second the addressing, which is the
    // same for all three axes. samplers[1][0], linear with clamping, must have filter 0x15 and
    // address 3.
    const int filters[2] = { 0x00, 0x15 };  // nearest, linear
    const int addresses[3] = { 3, 1, 2 };   // clamp, repeat, mirror
    for (int s = 0; s < 2; s++) {
        for (int a = 0; a < 3; a++) {
            SCOPED_TRACE(testing::Message() << "sample mode " << s << " address mode " << a);
            D3D11_SAMPLER_DESC d = {};
            ASSERT_TRUE(standin::state_desc(p->samplers[s][a], &d));
            EXPECT_EQ((int) d.Filter, filters[s]);
            EXPECT_EQ((int) d.AddressU, addresses[a]);
            EXPECT_EQ((int) d.AddressV, addresses[a]);
            EXPECT_EQ((int) d.AddressW, addresses[a]);
            EXPECT_EQ(d.MipLODBias, 0.0f);
            EXPECT_EQ(d.MaxAnisotropy, 1u);
            EXPECT_EQ((int) d.ComparisonFunc, 1);
            for (float c : d.BorderColor)
                EXPECT_EQ(c, 0.0f);
            EXPECT_EQ(d.MinLOD, 0.0f);
            EXPECT_EQ(d.MaxLOD, FLT_MAX);
        }
    }
}

TEST_F(D3D11Gpu, DestroyClearsAndFlushesTheContextLast)
{
    ASSERT_TRUE(create()) << logs.dump();
    // Leaves nothing but the calls made by the destroy in the record, so an earlier flush cannot
    // satisfy the check.
    standin::clear_calls();
    qv_d3d11_destroy(&d3d);
    const int clear = call_index("ClearState");
    ASSERT_GE(clear, 0);
    // ClearState drops what is still bound, and the flush after it lets Direct3D carry out
    // destruction that it had put off. The other way round, bound objects would still be held when
    // the flush happens.
    EXPECT_GT(call_index("Flush", clear), clear);
}

TEST_F(D3D11Gpu, FailedCallDuringCreationFailsCleanly)
{
    const char *calls[] = { "CreateRasterizerState", "CreateDepthStencilState",
                            "CreateSamplerState" };
    for (const char *call : calls) {
        SCOPED_TRACE(call);
        standin::reset();
        // One creation call fails per pass. The object must come back null, the log must name both
        // the call and the symbolic error, and whatever had been created before the failure must
        // be released.
        standin::world().fail[call] = E_OUTOFMEMORY;
        logs.clear();
        EXPECT_FALSE(create());
        EXPECT_NE(logs.find_part(std::string(call) + "("), -1) << logs.dump();
        EXPECT_NE(logs.find_part("E_OUTOFMEMORY"), -1) << logs.dump();
        EXPECT_EQ(standin::live(), 0) << standin::live_dump();
    }
}

// ---------------------------------------------------------------------------
// Finish

TEST_F(D3D11Gpu, FinishWithAMonitoredFence)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu_d3d11 *p = priv();
    // With a fence the event query and the two small buffers of the other path are not created, so
    // their absence shows which way finish will go.
    ASSERT_TRUE(p->has_monitored_fences);
    ASSERT_TRUE(p->finish_fence);
    EXPECT_FALSE(p->finish_query);
    EXPECT_FALSE(p->finish_buf_src);
    standin::clear_calls();
    qv_gpu_finish(d3d->gpu);
    qv_gpu_finish(d3d->gpu);
    // The fence value goes up by one per finish, so the second call waits for 2. A repeated value
    // would already be reached, and the wait would return too early.
    EXPECT_EQ(p->finish_value, 2u);
    EXPECT_TRUE(standin::has_call("SetEventOnCompletion(2)"));
    EXPECT_FALSE(qv_gpu_is_failed(d3d->gpu));
}

TEST_F(D3D11Gpu, FinishArmsTheEventSignalsFlushesAndWaits)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu_d3d11 *p = priv();
    ASSERT_TRUE(p->finish_fence && p->finish_event);
    // This count includes the creation, as the record has not been cleared yet.
    EXPECT_EQ(standin::count_calls("CreateQuery(0)"), 0) << "no event query with a fence";
    standin::clear_calls();
    logs.clear();
    qv_gpu_finish(d3d->gpu);
    const int armed = call_index("SetEventOnCompletion(1)");
    const int signalled = call_index("Signal(1)");
    ASSERT_GE(armed, 0);
    EXPECT_GT(signalled, armed);
    // The signal is queued on the context like other work. It has to be flushed after that, or it
    // might never reach the GPU and the wait would not end.
    EXPECT_GT(call_index("Flush", signalled), signalled);
    // The wait consumed the auto-reset event.
    EXPECT_FALSE(d3d11_event_wait(p->finish_event, 0));
    EXPECT_EQ(logs.count_level(QV_LOG_ERROR), 0) << logs.dump();
}

TEST_F(D3D11Gpu, FinishSkipsTheWaitWhenTheFenceCannotBeUsed)
{
    // No event is armed: finish returns instead of blocking for ever.
    for (const char *call : { "SetEventOnCompletion", "Signal" }) {
        SCOPED_TRACE(call);
        standin::reset();
        ASSERT_TRUE(create()) << logs.dump();
        ASSERT_TRUE(priv()->finish_fence);
        // The failure is set after creation, so the fence itself exists and it is the later use of
        // it that goes wrong.
        standin::world().fail[call] = E_FAIL;
        logs.clear();
        qv_gpu_finish(d3d->gpu);
        EXPECT_NE(logs.find_part(call), -1) << logs.dump();
        qv_d3d11_destroy(&d3d);
    }
}

TEST_F(D3D11Gpu, FinishWithoutFencesCopiesReadsAndPolls)
{
    // The adapter reports no monitored fences, which sends finish to its second path: an event
    // query, a copy of four bytes, a read of the copy, and polling.
    standin::world().adapters[0].monitored_fences = false;
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu_d3d11 *p = priv();
    EXPECT_FALSE(p->has_monitored_fences);
    EXPECT_FALSE(p->finish_fence);
    ASSERT_TRUE(p->finish_query && p->finish_buf_src && p->finish_buf_dst);
    EXPECT_EQ(p->finish_buf_src->params.size, 4u);
    EXPECT_TRUE(p->finish_buf_dst->params.host_readable);

    standin::world().event_busy_polls = 5;
    standin::clear_calls();
    qv_gpu_finish(d3d->gpu);
    EXPECT_TRUE(standin::has_call("CopySubresourceRegion") || standin::has_call("CopyResource"))
        << "the copy submits the queued work";
    // Five busy answers, then idle.
    EXPECT_GE(standin::count_calls("GetData"), 6);
    EXPECT_FALSE(qv_gpu_is_failed(d3d->gpu));
}

TEST_F(D3D11Gpu, FinishWithoutFencesEndsCopiesReadsThenPollsTheEvent)
{
    // The other way to lose the fence: without this interface there is no flag to ask for, which
    // has to count as no support rather than as an error.
    standin::world().refuse = { "IDXGIAdapter4" }; // no monitored-fence flag to read
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu_d3d11 *p = priv();
    ASSERT_FALSE(p->finish_fence);
    EXPECT_FALSE(p->finish_event);
    EXPECT_EQ(standin::count_calls("CreateFence"), 0);
    EXPECT_EQ(standin::count_calls("CreateQuery(0)"), 1); // D3D11_QUERY_EVENT
    ASSERT_TRUE(p->finish_buf_src && p->finish_buf_dst);
    EXPECT_EQ(p->finish_buf_dst->params.size, 4u);
    EXPECT_TRUE(p->finish_buf_src->params.drawable);
    EXPECT_TRUE(p->finish_buf_dst->params.drawable);
    EXPECT_FALSE(p->finish_buf_src->params.host_readable);
    EXPECT_NE(std::string(p->finish_buf_src->params.debug_tag).find("gpu.cpp"), std::string::npos);

    standin::world().event_busy_polls = 3;
    standin::clear_calls();
    qv_gpu_finish(d3d->gpu);
    const int end = call_index("End");
    ASSERT_GE(end, 0);
    // Either copy call is acceptable, so the second is tried when the first is not found. Both
    // searches begin at the query's end, so a copy before it does not count.
    int copy = call_index("CopySubresourceRegion", end);
    if (copy < 0)
        copy = call_index("CopyResource", end);
    ASSERT_GT(copy, end) << "the copy follows the query's end";
    // Each search starts at the call found before it, which proves the sequence of end, copy, map
    // and poll. The parenthesis keeps other call names that begin with "Map" from matching.
    const int map = call_index("Map(", copy);
    ASSERT_GT(map, copy) << "the read-back follows the copy";
    const int first_poll = call_index("GetData", map);
    ASSERT_GT(first_poll, map);
    // Three busy answers, then idle; all without flags.
    EXPECT_EQ(standin::count_calls("GetData"), 4);
    EXPECT_EQ(standin::count_calls("GetData(flags=0)"), 4);
    EXPECT_FALSE(qv_gpu_is_failed(d3d->gpu));

    // The read-back copied the source pattern.
    uint32_t value = 0;
    ASSERT_TRUE(qv_buf_read(d3d->gpu, p->finish_buf_dst, 0, &value, sizeof(value)));
    EXPECT_EQ(value, 0x11223344u);
}

TEST_F(D3D11Gpu, FinishEndsTheWaitOnAFailedPoll)
{
    standin::world().adapters[0].monitored_fences = false;
    ASSERT_TRUE(create()) << logs.dump();
    // The query would stay busy for ever, but the read itself fails. One single call proves that
    // the error ends the loop instead of being taken for another busy answer.
    standin::world().event_busy_polls = -1;
    standin::world().fail["GetData"] = E_FAIL;
    standin::clear_calls();
    qv_gpu_finish(d3d->gpu);
    EXPECT_EQ(standin::count_calls("GetData"), 1);
    // The logged text is the source expression of the failing call, so renaming a variable or
    // changing an argument in finish makes this check fail.
    EXPECT_NE(logs.find_part("p->imm->GetData(p->finish_query, &idle, sizeof(idle), 0): E_FAIL"),
              -1)
        << logs.dump();
}

TEST_F(D3D11Gpu, FinishGivesUpAQueryThatNeverReportsIdle)
{
    standin::world().adapters[0].monitored_fences = false;
    ASSERT_TRUE(create()) << logs.dump();
    // A value of -1 means that the query never becomes idle, so nothing but the time limit can end
    // the wait.
    standin::world().event_busy_polls = -1;
    // The wait counts its 1 ms sleeps; the stand-in makes them instant.
    standin::world().instant_sleep = true;
    // instant_sleep is the one setting in this suite that is followed by apply().
    standin::apply();
    const uint64_t t0 = qv_os_time_ns();
    qv_gpu_finish(d3d->gpu);
    const double seconds = (qv_os_time_ns() - t0) / 1e9;
    // The time limit is reached by adding up the sleeps, not by reading a clock. The total must
    // equal the limit exactly although less than two seconds really pass, and a wait that measured
    // real time would fail the check below.
    EXPECT_EQ(standin::world().slept_ms, D3D11_FINISH_TIMEOUT_MS);
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(logs.count_level(QV_LOG_ERROR), 1) << logs.dump();
    // Giving up is final: the failure is recorded in the context, so later users see the device as
    // lost and do not wait for the full limit again.
    EXPECT_TRUE(qv_gpu_is_failed(d3d->gpu));
    EXPECT_NE(logs.find("GPU did not finish within 10000 ms, giving the device up", QV_LOG_ERROR),
              -1)
        << logs.dump();
    EXPECT_TRUE(priv()->ctx->is_failed);
}

TEST_F(D3D11Gpu, RemovedDeviceIsFailedForGood)
{
    ASSERT_TRUE(create()) << logs.dump();
    EXPECT_FALSE(qv_gpu_is_failed(d3d->gpu));
    standin::world().removed_reason = DXGI_ERROR_DEVICE_HUNG;
    // Asking is what notices the removal, since no other call has been made since the reason was
    // set.
    EXPECT_TRUE(qv_gpu_is_failed(d3d->gpu));
    EXPECT_NE(logs.find("Device lost!", QV_LOG_ERROR), -1) << logs.dump();
    standin::world().removed_reason = S_OK;
    // The answer does not go back although the device reports success again. Objects of a lost
    // device cannot be used any more, so the failure must stick.
    EXPECT_TRUE(qv_gpu_is_failed(d3d->gpu));
}

TEST_F(D3D11Gpu, FlushFlushesTheContext)
{
    ASSERT_TRUE(create()) << logs.dump();
    standin::clear_calls();
    qv_gpu_flush(d3d->gpu);
    EXPECT_EQ(standin::count_calls("Flush"), 1);
}

// Each operation drains the debug layer's messages under its own label.
TEST_F(D3D11Gpu, OperationsDrainMessagesUnderTheirLabels)
{
    qv_d3d11_params params = {};
    params.debug = true;
    ASSERT_TRUE(create(&params)) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_TRUE(timer);
    // One finished measurement is needed for the timer query below to return something other than
    // 0.
    d3d11_timer_start(gpu, timer);
    d3d11_timer_end(gpu, timer);

    struct tc {
        const char *label;
        std::function<void()> run;
    };
    // The order matters: the query must come before the destroy, which ends the timer that both
    // share. The query can also run just once, because it uses up the single measurement.
    const tc cases[] = {
        { "After gpu flush:", [&] { qv_gpu_flush(gpu); } },
        { "After gpu finish:", [&] { qv_gpu_finish(gpu); } },
        { "After timer query:", [&] { EXPECT_NE(qv_timer_query(gpu, timer), 0u); } },
        { "After timer destroy:", [&] { qv_timer_destroy(gpu, &timer); } },
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.label);
        logs.clear();
        // A fresh message is queued just before the operation and after the log is cleared, so it
        // can appear only if this very operation drains the queue. It must follow the heading.
        standin::world().messages.push_back(
            { DXGI_DEBUG_D3D11, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, 9, "queued" });
        c.run();
        const int heading = logs.find(c.label, QV_LOG_WARN);
        EXPECT_GE(heading, 0) << logs.dump();
        EXPECT_GT(logs.find_part("queued"), heading) << logs.dump();
    }
}

// ---------------------------------------------------------------------------
// Timers

TEST_F(D3D11Gpu, TimersNeedTimestamps)
{
    standin::world().timestamps = false;
    ASSERT_TRUE(create()) << logs.dump();
    EXPECT_FALSE(priv()->has_timestamps);
    EXPECT_EQ(qv_timer_create(d3d->gpu), nullptr);
}

TEST_F(D3D11Gpu, TimerReturnsEachMeasurementOnce)
{
    // Each timestamp advances the clock by one step, so a start and an end lie 25 ticks apart. At
    // 10 MHz that is 25 * 1000000000 / 10000000 = 2500 ns.
    standin::world().timestamp_frequency = 10000000; // 10 MHz
    standin::world().timestamp_step = 25;            // 2.5 us between ends
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_TRUE(timer);
    // Before the first measurement the answer is 0, just as after the last one has been fetched.
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);

    for (int i = 0; i < 3; i++) {
        d3d11_timer_start(gpu, timer);
        d3d11_timer_end(gpu, timer);
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(qv_timer_query(gpu, timer), 2500u) << i;
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);

    // NULL timers are no timing at all.
    d3d11_timer_start(gpu, nullptr);
    d3d11_timer_end(gpu, nullptr);
    qv_timer_destroy(gpu, &timer);
}

TEST_F(D3D11Gpu, TimerRingKeepsSixteen)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_TRUE(timer);
    for (int i = 0; i < 20; i++) {
        d3d11_timer_start(gpu, timer);
        d3d11_timer_end(gpu, timer);
    }
    // Of the 20 measurements the first four have been overwritten. The count must stop at 16, or
    // the reader would go round the ring and return slots twice.
    EXPECT_EQ(static_cast<qv_timer_d3d11 *>(timer)->pending, 16);
    int results = 0;
    // This loop can rely on 0 as its end because even the shortest measurement is reported as at
    // least 1.
    while (qv_timer_query(gpu, timer))
        results++;
    EXPECT_EQ(results, 16);
    // Three queries per slot, created once and reused by the ring.
    EXPECT_EQ(standin::live("query"), 48);
    qv_timer_destroy(gpu, &timer);
    EXPECT_EQ(standin::live("query"), 0);
}

// A 17th measurement overwrites the oldest; the other sixteen come back oldest
// first, told apart by their lengths.
TEST_F(D3D11Gpu, TimerRingOverwritesTheOldestOfSixteen)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_TRUE(timer);
    auto *t = static_cast<qv_timer_d3d11 *>(timer);
    standin::clear_calls();
    for (int i = 0; i < 17; i++) {
        // Each measurement gets its own length, from 1000 ns for the first to 17000 ns for the
        // last, so the results show which slot they came from.
        standin::world().timestamp_step = 1000 * (uint64_t) (i + 1); // ns at 1 GHz
        d3d11_timer_start(gpu, timer);
        d3d11_timer_end(gpu, timer);
        EXPECT_EQ(t->pending, i < 16 ? i + 1 : 16);
    }
    // 17 measurements modulo 16 slots leave 1 as the next slot to write. That slot now holds the
    // oldest result.
    EXPECT_EQ(t->index, 1);
    // Queries of a slot are made once: timestamp, timestamp, disjoint.
    EXPECT_EQ(standin::count_calls("CreateQuery(2)"), 32);
    EXPECT_EQ(standin::count_calls("CreateQuery(3)"), 16);
    // The queries are created on the first start and not with the timer. The disjoint query then
    // begins before the first timestamp ends, so that its interval encloses both timestamps.
    EXPECT_EQ(standin::world().calls[0], "CreateQuery(2)");
    EXPECT_EQ(standin::world().calls[1], "CreateQuery(2)");
    EXPECT_EQ(standin::world().calls[2], "CreateQuery(3)");
    EXPECT_EQ(standin::world().calls[3], "Begin");
    EXPECT_EQ(standin::world().calls[4], "End");

    standin::clear_calls();
    // Starts at 1 because the 1000 ns measurement was overwritten. The first result is 2000 and
    // the last 17000.
    for (int i = 1; i < 17; i++)
        EXPECT_EQ(qv_timer_query(gpu, timer), 1000u * (uint64_t) (i + 1)) << i;
    // The ring is empty now, so this call must not read any query. The count of 48 below, 16
    // measurements with three reads each, depends on that.
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);
    // Three reads a measurement, none of them flushing (D3D11_ASYNC_GETDATA_DONOTFLUSH 1).
    EXPECT_EQ(standin::count_calls("GetData"), 48);
    EXPECT_EQ(standin::count_calls("GetData(flags=1)"), 48);
    qv_timer_destroy(gpu, &timer);
}

TEST_F(D3D11Gpu, DisjointMeasurementIsSkippedForTheNextOne)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_TRUE(timer);
    auto *t = static_cast<qv_timer_d3d11 *>(timer);
    standin::world().disjoint_next = 1;
    standin::world().timestamp_step = 1000;
    d3d11_timer_start(gpu, timer);
    d3d11_timer_end(gpu, timer);
    standin::world().timestamp_step = 3000;
    d3d11_timer_start(gpu, timer);
    d3d11_timer_end(gpu, timer);
    ASSERT_EQ(t->pending, 2);
    // One call passes over the disjoint first measurement and returns the second. Returning 0 for
    // the first would tell the caller that nothing was left although a good result is waiting.
    EXPECT_EQ(qv_timer_query(gpu, timer), 3000u);
    EXPECT_EQ(t->pending, 0);
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);
    qv_timer_destroy(gpu, &timer);
}

TEST_F(D3D11Gpu, FailedTimerReadsDropTheirSlots)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_TRUE(timer);
    auto *t = static_cast<qv_timer_d3d11 *>(timer);
    for (int i = 0; i < 2; i++) {
        d3d11_timer_start(gpu, timer);
        d3d11_timer_end(gpu, timer);
    }
    standin::world().fail["GetData"] = E_FAIL;
    logs.clear();
    // A single query goes through both slots. Each fails on its disjoint query and is given up
    // without trying its timestamps, hence two errors and nothing pending. Keeping the slots would
    // make later queries fail on them again.
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);
    EXPECT_EQ(t->pending, 0);
    EXPECT_EQ(logs.count_level(QV_LOG_ERROR), 2) << logs.dump();
    EXPECT_NE(logs.find_part("p->imm->GetData(slot.disjoint, &dj, sizeof(dj), flags): E_FAIL"), -1)
        << logs.dump();

    // The ring goes on measuring once reads succeed again.
    standin::world().fail.clear();
    d3d11_timer_start(gpu, timer);
    d3d11_timer_end(gpu, timer);
    EXPECT_EQ(qv_timer_query(gpu, timer), 1000u);
    qv_timer_destroy(gpu, &timer);
}

TEST_F(D3D11Gpu, TimerWaitsForResultsAndDropsDisjointOnes)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_TRUE(timer);
    auto *t = static_cast<qv_timer_d3d11 *>(timer);

    // Not ready: the slot stays pending until the data arrives.
    standin::world().timestamp_not_ready = 2;
    d3d11_timer_start(gpu, timer);
    d3d11_timer_end(gpu, timer);
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);
    EXPECT_EQ(t->pending, 1);
    uint64_t ns = 0;
    // How many calls it takes depends on how many reads each one makes, so the test tries up to
    // eight times. The bound ends the test if the data never arrives.
    for (int i = 0; i < 8 && !ns; i++)
        ns = qv_timer_query(gpu, timer);
    EXPECT_EQ(ns, 1000u);
    EXPECT_EQ(t->pending, 0);

    // A disjoint interval, or one without a frequency, is dropped; a later
    // sound one is measured again.
    standin::world().timestamp_not_ready = 0;
    struct phase {
        bool disjoint;
        uint64_t freq;
        uint64_t expected;
    };
    // The three phases share one timer, which also shows that a dropped interval does no harm to
    // the next. A frequency of 0 has to be caught before the conversion, which divides by it.
    for (const phase &ph : { phase{ true, 1000000000, 0 }, phase{ false, 0, 0 },
                             phase{ false, 1000000000, 1000 } }) {
        SCOPED_TRACE(testing::Message() << ph.disjoint << " " << ph.freq);
        standin::world().timestamp_disjoint = ph.disjoint;
        standin::world().timestamp_frequency = ph.freq;
        d3d11_timer_start(gpu, timer);
        d3d11_timer_end(gpu, timer);
        EXPECT_EQ(t->pending, 1);
        EXPECT_EQ(qv_timer_query(gpu, timer), ph.expected);
        EXPECT_EQ(t->pending, 0);
    }
    qv_timer_destroy(gpu, &timer);
}

TEST_F(D3D11Gpu, TimerQueriesThatCannotBeCreatedMeasureNothing)
{
    ASSERT_TRUE(create()) << logs.dump();
    qv_gpu gpu = d3d->gpu;
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_TRUE(timer);
    // Set after the timer exists, because the queries are made in the first start and that is the
    // call meant to fail.
    standin::world().fail["CreateQuery"] = E_OUTOFMEMORY;
    d3d11_timer_start(gpu, timer);
    d3d11_timer_end(gpu, timer);
    // The end must notice that its start did not succeed and leave the ring alone. A slot counted
    // as pending here would have no queries to read.
    EXPECT_EQ(static_cast<qv_timer_d3d11 *>(timer)->pending, 0);
    EXPECT_EQ(qv_timer_query(gpu, timer), 0u);
    EXPECT_NE(logs.find_part("E_OUTOFMEMORY"), -1) << logs.dump();
    qv_timer_destroy(gpu, &timer);
}

} // namespace
