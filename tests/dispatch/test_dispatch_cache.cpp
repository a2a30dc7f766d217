// The dispatcher on the dummy GPU (a refused pass is tried once and logs its
// text) and the cache blob: its exact bytes, round trips, stale, skipped,
// truncated and corrupted blobs, the size bound of saving, and program hashes
// that agree across processes.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <vorerovez/dummy.h>

#include "dispatch/dispatch_test.h"

namespace {

using entry = std::pair<uint64_t, std::string>;

// Tests the cache by writing the expected blobs by hand and comparing them, byte for byte, with
// what the dispatcher saves after loading. On the dummy GPU no pass can be created, so programs
// enter the cache only through loaded blobs. The DispatchHash tests use the recording GPU instead,
// where passes succeed and can report programs, and follow a program hash into a child process and
// a program through a saved blob. Numbers are written low byte first by the two put functions,
// whatever the host's byte order.
void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t) (v >> (8 * i)));
}

void put64(std::vector<uint8_t> &b, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b.push_back((uint8_t) (v >> (8 * i)));
}

// A blob laid out by hand: "QVDP", version, interface version, count, then
// (hash, size, bytes) per entry.
std::vector<uint8_t> make_blob(const std::vector<entry> &entries, uint32_t version = 2,
                               uint32_t api = 290, int64_t count = -1)
{
    // The header takes 16 bytes, and each entry takes 16 plus its program. The two-entry list
    // below gives 16 + 29 + 22 = 67 bytes.
    std::vector<uint8_t> b = { 'Q', 'V', 'D', 'P' };
    put32(b, version);
    put32(b, api);
    // A negative count stands for the real number of entries; any other value is written as given,
    // which lets a test claim more entries than follow.
    put32(b, count < 0 ? (uint32_t) entries.size() : (uint32_t) count);
    for (const entry &e : entries) {
        put64(b, e.first);
        put64(b, e.second.size());
        b.insert(b.end(), e.second.begin(), e.second.end());
    }
    return b;
}

// Measures with a null buffer, then writes into a buffer of just that size.
std::vector<uint8_t> save(qv_dispatch dp)
{
    const size_t size = qv_dispatch_save(dp, nullptr);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(qv_dispatch_save(dp, out.data()), size) << "measured and written sizes agree";
    return out;
}

// Loads from a heap block of exactly the blob's size, so that any read past
// it is caught by the address sanitizer.
void load(qv_dispatch dp, const std::vector<uint8_t> &blob)
{
    std::vector<uint8_t> exact(blob.begin(), blob.end());
    exact.shrink_to_fit();
    // An empty blob goes in as null with size 0, which the truncation test does with its first
    // cut.
    qv_dispatch_load(dp, exact.empty() ? nullptr : exact.data(), exact.size());
}

class DummyTest : public ::testing::Test {
protected:
    // Captures from debug level up, because several tests look for debug messages about single
    // programs.
    log_capture log{ QV_LOG_DEBUG };
    qv_gpu gpu = nullptr;
    qv_dispatch dp = nullptr;

    void SetUp() override
    {
        gpu = qv_gpu_dummy_create(log.log(), nullptr);
        dp = qv_dispatch_create(log.log(), gpu);
    }
    void TearDown() override
    {
        // The dispatcher was created on this GPU, so it goes first.
        qv_dispatch_destroy(&dp);
        qv_gpu_dummy_destroy(&gpu);
    }
};

// The larger hash comes first, so a matching blob also shows that entries keep their loading order
// and are not sorted by hash.
const std::vector<entry> two = { { 0x1122334455667788u, "first program" }, { 42, "second" } };

} // namespace

TEST_F(DummyTest, RefusedPassIsCreatedOnceAndLogsItsText)
{
    qv_tex_params tp = {};
    tp.w = tp.h = 64;
    tp.format = qv_find_named_fmt(gpu, "rgba8");
    tp.renderable = true;
    qv_tex target = qv_tex_create(gpu, &tp);
    qv_tex_dummy_params sp = {};
    sp.w = sp.h = 32;
    sp.format = tp.format;
    qv_tex src = qv_tex_dummy_create(gpu, &sp);
    ASSERT_TRUE(target && src);

    for (int frame = 0; frame < 2; frame++) {
        qv_shader sh = qv_dispatch_begin(dp);
        ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
        const char *coord = nullptr;
        const char *tex = qv_shader_bind_tex(sh, src, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_LINEAR,
                                             "src", nullptr, &coord, nullptr);
        // The value is 0.5 in the first frame and 1.5 in the second while the text stays the same,
        // so the second dispatch has to match the first one's pass.
        const float gain = 0.5f + (float) frame;
        const char *g = qv_shader_add_var_float(sh, "gain", gain, true);
        qv_str_builder_printf(sh->body, "vec4 color = texture(%s, %s) * %s;\n", tex, coord, g);
        qv_dispatch_params params = {};
        params.shader = &sh;
        params.target = target;
        // A failed dispatch still consumes the shader and clears the caller's pointer.
        EXPECT_FALSE(qv_dispatch_finish(dp, &params));
        EXPECT_EQ(sh, nullptr);
        qv_dispatch_reset_frame(dp);
    }

    int refused = 0, failed = 0;
    for (const log_line &l : log.lines()) {
        // Each comparison adds 0 or 1, so these are counts of exact messages over both frames.
        refused += l.msg == "Creating render passes is not supported for dummy GPUs";
        failed += l.msg == "Failed creating render pass for dispatch";
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(failed, 1);
    // The failed pass stays in the list, where the second frame finds it and does not try to
    // create it again.
    EXPECT_EQ(dp->passes.num, 1);

    // No pass object exists to ask for its text, so the sources are rebuilt from the log and
    // compiled.
    const std::string frag = logged_source(log, "fragment"), vert = logged_source(log, "vertex");
    EXPECT_NE(frag.find("out_color = _1_main();"), std::string::npos) << frag;
    EXPECT_NE(vert.find("gl_Position = vec4(va_pos, 0.0, 1.0); "), std::string::npos) << vert;
    EXPECT_TRUE(glsl_compiles(gpu->glsl, false, false, frag));
    EXPECT_TRUE(glsl_compiles(gpu->glsl, false, true, vert));

    qv_tex_destroy(gpu, &src);
    qv_tex_destroy(gpu, &target);
}

TEST_F(DummyTest, EmptyBlobIsItsSixteenByteHeader)
{
    // The interface version 290 is 0x122, hence the bytes 0x22 0x01; the format version is 2 and
    // the count 0.
    const std::vector<uint8_t> expect = { 'Q', 'V', 'D', 'P', 2, 0, 0, 0, 0x22, 0x01, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ(qv_dispatch_save(dp, nullptr), 16u);
    EXPECT_EQ(save(dp), expect);
}

TEST_F(DummyTest, BlobRoundTripsByteForByte)
{
    // A length of 300 needs two bytes of the size field, and the second hash uses all 64 bits, so
    // a value cut short on the way would show.
    const std::vector<entry> entries = { { 7, "abc" }, { 0xfedcba9876543210u, std::string(300, 'x') }, { 9, "z" } };
    const std::vector<uint8_t> blob = make_blob(entries);
    load(dp, blob);
    EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
    EXPECT_GE(log.find("Loading 300 bytes of cached program with hash 0xfedcba9876543210", QV_LOG_DEBUG), 0);
    const std::vector<uint8_t> saved = save(dp);
    EXPECT_EQ(saved, blob);
    EXPECT_GE(log.find("Saving 3 bytes of cached program with hash 0x7", QV_LOG_DEBUG), 0);

    // A second dispatcher that has seen only the saved bytes must give the same blob again.
    qv_dispatch other = qv_dispatch_create(log.log(), gpu);
    load(other, saved);
    EXPECT_EQ(save(other), blob);
    qv_dispatch_destroy(&other);

    // Loading the same hashes again replaces the bytes, it adds no entries.
    load(dp, make_blob({ { 9, "new" } }));
    // Hash 9 keeps its third place and changes its bytes from "z" to "new".
    EXPECT_EQ(save(dp), make_blob({ entries[0], entries[1], { 9, "new" } }));
}

TEST_F(DummyTest, StaleOrForeignBlobsLoadNothingToSave)
{
    // Each row spoils one header field: an older interface version, another format version, or the
    // last magic byte. Only the bad magic is logged as an error; the other two are information.
    struct {
        std::vector<uint8_t> blob;
        int level;
        const char *message;
    } cases[] = {
        { make_blob(two, 2, 280), QV_LOG_INFO,
          "Loaded dispatch cache is stale (QV_API_VER 280 < 290), will flush stale passes" },
        { make_blob(two, 3), QV_LOG_INFO, "Failed loading dispatch cache: wrong version... skipping" },
        { [] {
              std::vector<uint8_t> b = make_blob(two);
              b[3] = 'X';
              return b;
          }(),
          QV_LOG_ERROR, "Failed loading dispatch cache: invalid magic bytes" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        load(dp, c.blob);
        EXPECT_GE(log.find(c.message, c.level), 0) << log.dump();
        // Sixteen bytes is a header alone. The cases share one dispatcher, so an entry let in by
        // an earlier row would show up here too.
        EXPECT_EQ(save(dp).size(), 16u);
    }
}

TEST_F(DummyTest, EntryOfALivePassIsSkipped)
{
    qv_tex_params tp = {};
    tp.w = tp.h = 16;
    tp.format = qv_find_named_fmt(gpu, "rgba8");
    tp.renderable = true;
    qv_tex target = qv_tex_create(gpu, &tp);
    qv_shader sh = qv_dispatch_begin(dp);
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
    qv_str_builder_const_str(sh->body, "vec4 color = vec4(1.0);\n");
    qv_dispatch_params params = {};
    params.shader = &sh;
    params.target = target;
    // The dummy GPU refuses the pass, yet it stays in the dispatcher's list with its hash, and
    // that is enough for loading to treat the hash as taken.
    EXPECT_FALSE(qv_dispatch_finish(dp, &params));
    ASSERT_EQ(dp->passes.num, 1);
    const uint64_t live = dp->passes[0]->prog_hash;

    load(dp, make_blob({ { live, "compiled already" }, { 5, "kept" } }));
    char line[64];
    snprintf(line, sizeof(line), "Skipping already compiled pass with hash %" PRIx64, live);
    EXPECT_GE(log.find(line, QV_LOG_DEBUG), 0) << log.dump();
    // The live pass has no program to save and its loaded entry was skipped, so only hash 5 comes
    // out.
    EXPECT_EQ(save(dp), make_blob({ { 5, "kept" } }));
    qv_tex_destroy(gpu, &target);
}

// Every cut of a two-entry blob keeps exactly the whole entries before the
// cut and logs an error.
TEST_F(DummyTest, TruncatedBlobKeepsWholeEntriesOnly)
{
    const std::vector<uint8_t> blob = make_blob(two);
    // Header, the first entry's hash and size, and its 13 bytes make 45. A cut at 44 therefore
    // keeps nothing, and cuts from 45 to 66 keep the first entry.
    const size_t end1 = 16 + 16 + two[0].second.size();
    for (size_t len = 0; len < blob.size(); len++) {
        SCOPED_TRACE(len);
        // A new dispatcher for each cut, so that entries kept from an earlier one can't hide a
        // loss.
        qv_dispatch fresh = qv_dispatch_create(log.log(), gpu);
        log.clear();
        load(fresh, std::vector<uint8_t>(blob.begin(), blob.begin() + (long) len));
        // One error for each cut, even for the empty blob: loading stops at the first thing
        // missing and does not report it again for later entries.
        EXPECT_EQ(log.count_level(QV_LOG_ERROR), 1) << log.dump();
        const std::vector<entry> kept = len >= end1 ? std::vector<entry>{ two[0] } : std::vector<entry>{};
        EXPECT_EQ(save(fresh), make_blob(kept));
        qv_dispatch_destroy(&fresh);
    }
}

TEST_F(DummyTest, CorruptedSizesAndCountsStopAtTheLastWholeEntry)
{
    std::vector<uint8_t> huge_size = make_blob(two);
    // 16 + 29 + 8 = 53, which steps over the header, the first entry and the second entry's hash.
    const size_t size_at = 16 + 16 + two[0].second.size() + 8; // the second entry's size
    // The size becomes the largest 64-bit value. Adding it to an offset would wrap around to a
    // small number, so this also tests that the bounds check withstands overflow.
    for (int i = 0; i < 8; i++)
        huge_size[size_at + (size_t) i] = 0xff;
    struct {
        const char *name;
        std::vector<uint8_t> blob;
    } cases[] = {
        { "size beyond the blob", huge_size },
        { "count beyond the blob", make_blob(two, 2, 290, 0x7fffffff) },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qv_dispatch fresh = qv_dispatch_create(log.log(), gpu);
        log.clear();
        load(fresh, c.blob);
        EXPECT_EQ(log.count_level(QV_LOG_ERROR), 1) << log.dump();
        // With the huge size only the first entry is whole. With the false count both are, and the
        // error is about the third entry that never comes.
        const std::vector<entry> expect = c.blob == huge_size ? std::vector<entry>{ two[0] } : two;
        EXPECT_EQ(save(fresh), make_blob(expect));
        qv_dispatch_destroy(&fresh);
    }
}

// The host sizes its buffer by a measuring call; programs that arrive before
// it writes are left out rather than written past the buffer.
TEST_F(DummyTest, SaveNeverWritesPastTheMeasuredSize)
{
    load(dp, make_blob({ two[0] }));
    // 45 bytes, room for the first program only. With the second loaded the cache needs 67, but
    // the next write must keep to the 45.
    const size_t measured = qv_dispatch_save(dp, nullptr);
    load(dp, make_blob({ two[1] }));
    std::vector<uint8_t> out(measured);
    out.shrink_to_fit();
    EXPECT_EQ(qv_dispatch_save(dp, out.data()), measured);
    // The header must count one entry, matching what was written and not what the cache holds.
    EXPECT_EQ(out, make_blob({ two[0] }));
    EXPECT_GE(log.find_part("Left 1 cached programs out of the dispatch cache"), 0) << log.dump();

    // Measuring again lets the whole cache out.
    EXPECT_EQ(save(dp), make_blob(two));
}

// ---------------------------------------------------------------------------
// Program hashes and cached programs on the recording backend

namespace {

// The program hash of one fixed shader on a fresh dispatcher.
uint64_t fixed_program_hash(dispatch_gpu &rec, qv_dispatch dp)
{
    qv_tex target = rec.texture(64, 32);
    qv_tex src = rec.texture(16, 16, "rgba32f");
    qv_shader sh = qv_dispatch_begin(dp);
    EXPECT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
    const char *coord = nullptr;
    const char *tex = qv_shader_bind_tex(sh, src, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_LINEAR,
                                         "src", nullptr, &coord, nullptr);
    const char *c = qv_shader_add_const_float(sh, "gain", 0.5f);
    // The vector is a temporary that ends with this statement, so its 16 floats can be read only
    // during the call.
    const char *m = qv_shader_add_var(sh, qv_shader_var{ qv_var_mat4("mat"), std::vector<float>(16, 1.0f).data(), false });
    qv_str_builder_printf(sh->body, "vec4 color = %s * texture(%s, %s) * %s;\n", m, tex, coord, c);
    qv_dispatch_params params = {};
    params.shader = &sh;
    params.target = target;
    EXPECT_TRUE(qv_dispatch_finish(dp, &params));
    EXPECT_EQ(dp->passes.num, 1);
    return dp->passes.num ? dp->passes[0]->prog_hash : 0;
}

} // namespace

TEST(DispatchHash, PrintForParent)
{
    // Does its work only in the child started by the next test; in an ordinary run it is skipped.
    if (!getenv("QV_DISPATCH_PRINT_HASH"))
        GTEST_SKIP() << "run by DispatchHash.EqualAcrossProcesses";
    log_capture log(QV_LOG_ERROR);
    dispatch_gpu rec(log.log(), vulkan_config());
    qv_dispatch dp = qv_dispatch_create(log.log(), rec.gpu);
    // The parent searches for this exact line, so its text and the 16 zero-padded digits must
    // match the format used there.
    printf("program hash: %016" PRIx64 "\n", fixed_program_hash(rec, dp));
    qv_dispatch_destroy(&dp);
}

TEST(DispatchHash, EqualAcrossProcesses)
{
    log_capture log(QV_LOG_ERROR);
    dispatch_gpu rec(log.log(), vulkan_config());
    qv_dispatch dp = qv_dispatch_create(log.log(), rec.gpu);
    const uint64_t here = fixed_program_hash(rec, dp);
    // The second dispatcher shares the GPU but none of the first one's passes, so it has to work
    // out the hash anew.
    qv_dispatch dp2 = qv_dispatch_create(log.log(), rec.gpu);
    EXPECT_EQ(fixed_program_hash(rec, dp2), here) << "a fresh dispatcher gives the same hash";
    EXPECT_TRUE(all_compile(rec));
    qv_dispatch_destroy(&dp2);
    qv_dispatch_destroy(&dp);

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The variable is set for the child alone. The quotes keep a path with spaces in one piece,
    // and error output joins the pipe so that a failure can be shown.
    const std::string cmd = "QV_DISPATCH_PRINT_HASH=1 '" + self +
                            "' --gtest_filter=DispatchHash.PrintForParent 2>&1";
    FILE *child = popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[256];
    // Reads until the child closes its end, then pclose() gives the exit status, which is not zero
    // if the child's test failed.
    while (fgets(buf, sizeof(buf), child))
        out += buf;
    EXPECT_EQ(pclose(child), 0) << out;

    char expect[64];
    snprintf(expect, sizeof(expect), "program hash: %016" PRIx64 "\n", here);
    EXPECT_NE(out.find(expect), std::string::npos) << out;
}

// Programs the passes report are saved under their program hashes; a new
// process (here: a new GPU and dispatcher) loading the blob hands each
// program to the creation of the same pass, once.
TEST(DispatchHash, SavedProgramsReturnToTheirPasses)
{
    log_capture log(QV_LOG_DEBUG);
    std::vector<uint8_t> blob;
    std::vector<uint8_t> program;
    uint64_t hash = 0;
    {
        dispatch_gpu rec(log.log(), vulkan_config());
        // Set before the dispatch, because the program is made while the pass is being created.
        rec.give_programs = true;
        qv_dispatch dp = qv_dispatch_create(log.log(), rec.gpu);
        hash = fixed_program_hash(rec, dp);
        program = rec.passes.at(0).program;
        // Saved while the dispatcher is alive; the blob and the program are copies that outlast
        // the first GPU.
        blob = save(dp);
        qv_dispatch_destroy(&dp);
    }
    std::string bytes(program.begin(), program.end());
    EXPECT_EQ(blob, make_blob({ { hash, bytes } }));

    dispatch_gpu rec(log.log(), vulkan_config());
    qv_dispatch dp = qv_dispatch_create(log.log(), rec.gpu);
    load(dp, blob);
    // Drops the messages from the first half and from loading, so the one found below comes from
    // creating this pass.
    log.clear();
    EXPECT_EQ(fixed_program_hash(rec, dp), hash);
    char line[80];
    snprintf(line, sizeof(line), "Re-using cached program with hash 0x%" PRIx64, hash);
    EXPECT_GE(log.find(line, QV_LOG_DEBUG), 0) << log.dump();
    ASSERT_EQ(rec.passes.size(), 1u);
    // The bytes the first GPU's pass reported must arrive unchanged as the cached program given to
    // the second one's.
    EXPECT_EQ(rec.passes[0].given_program, program);
    EXPECT_EQ(dp->cached_passes.num, 0) << "the program left the list";
    EXPECT_EQ(save(dp).size(), 16u) << "this pass reports no program of its own";
    qv_dispatch_destroy(&dp);
}
