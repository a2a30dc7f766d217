// The renderer's program cache on every GPU: a blob saved after one render
// lets a second process render its first frame without compiling GLSL, and
// damaged blobs are refused with a logged error while rendering goes on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vorerovez/opengl.h>
#include <vorerovez/renderer.h>
#include <vorerovez/vulkan.h>

#include "conformance/render_fixture.h"

extern char **environ;

namespace {

// Names the folder through which the second process gets the blob and gives
// back what it rendered; set only in that process.
constexpr const char *child_env = "QV_TEST_RENDER_CACHE_DIR";

// The lines of this GPU's backend that show a program being compiled from
// GLSL, and one being taken from a loaded blob.
struct program_lines {
    const char *compile;
    const char *cached;
};

program_lines lines_of(qv_gpu gpu)
{
    if (qv_opengl_get(gpu))
        return { "compiling shader", "Using cached GL program" };
    return { "translating SPIR-V", "Using cached SPIR-V and VkPipeline" };
}

// The magic a program in the blob starts with on this GPU, or NULL when the
// suite does not know this backend's programs.
const char *program_magic(qv_gpu gpu)
{
    if (qv_vulkan_get(gpu))
        return "QVVK";
    if (qv_opengl_get(gpu))
        return "QVGL";
    return nullptr;
}

// Every log line at trace level, kept for counting; warnings and worse also
// go to standard error.
struct log_capture {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    // The receiver of the GPU's own log before it was hooked here (a GPU
    // may log elsewhere than the renderer); its lines go on to it.
    qv_log_params gpu_prev = {};

    static void cb(void *priv, int level, const char *msg)
    {
        auto *self = static_cast<log_capture *>(priv);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->lines.emplace_back(level, msg);
        if (level <= QV_LOG_WARN)
            fprintf(stderr, "[log %d] %s\n", level, msg);
    }

    static void gpu_cb(void *priv, int level, const char *msg)
    {
        auto *self = static_cast<log_capture *>(priv);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->lines.emplace_back(level, msg);
        const qv_log_params &prev = self->gpu_prev;
        if (prev.log_cb && level <= prev.log_level)
            prev.log_cb(prev.log_priv, level, msg);
    }

    // Lines containing `needle` at `max_level` or more important.
    int count(const char *needle, int max_level = QV_LOG_TRACE)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto &[level, text] : lines)
            n += level <= max_level && text.find(needle) != std::string::npos;
        return n;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        lines.clear();
    }
};

uint32_t le32(const uint8_t *p)
{
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

uint64_t le64(const uint8_t *p)
{
    return (uint64_t) le32(p) | (uint64_t) le32(p + 4) << 32;
}

void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t) (v >> (8 * i));
}

// Offsets of the entries of a well-formed "QVDP" blob.
struct blob_entry {
    size_t offset; // of the entry header (hash, then size)
    size_t size;   // of its program bytes
};

std::vector<blob_entry> blob_entries(const std::vector<uint8_t> &blob)
{
    std::vector<blob_entry> out;
    if (blob.size() < 16)
        return out;
    size_t pos = 16;
    for (uint32_t i = 0; i < le32(&blob[12]) && pos + 16 <= blob.size(); i++) {
        const uint64_t n = le64(&blob[pos + 8]);
        out.push_back({ pos, (size_t) n });
        pos += 16 + (size_t) n;
    }
    return out;
}

// Whether the entry's program starts with `magic` (and lies inside the blob).
bool program_is(const std::vector<uint8_t> &blob, const blob_entry &e, const char *magic)
{
    return e.offset + 16 <= blob.size() && e.size >= 4 && e.size <= blob.size() - e.offset - 16 &&
           memcmp(&blob[e.offset + 16], magic, 4) == 0;
}

// Where in the blob the shader code of an entry's program lies, as (first
// byte, length): the fragment or compute section of a "QVVK" program (after
// its 48-byte header and the vertex section), the driver's binary of a
// "QVGL" program (after its 12-byte header). A length of 0 for any other
// program, or when the stated lengths do not fit the entry.
std::pair<size_t, size_t> program_code(const std::vector<uint8_t> &blob, const blob_entry &e)
{
    const size_t prog = e.offset + 16;
    if (program_is(blob, e, "QVVK") && e.size >= 48) {
        const uint64_t vert = le64(&blob[prog + 16]), frag = le64(&blob[prog + 24]),
                       comp = le64(&blob[prog + 32]);
        const uint64_t len = frag ? frag : comp;
        if (vert > e.size - 48 || len > e.size - 48 - vert)
            return { 0, 0 };
        return { prog + 48 + (size_t) vert, (size_t) len };
    }
    if (program_is(blob, e, "QVGL") && e.size > 12)
        return { prog + 12, e.size - 12 };
    return { 0, 0 };
}

bool write_file(const std::filesystem::path &path, const void *data, size_t size)
{
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char *>(data), (std::streamsize) size);
    return (bool) f;
}

std::vector<uint8_t> read_file(const std::filesystem::path &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The blob, measured first and then written.
std::vector<uint8_t> save_blob(qv_renderer renderer)
{
    const size_t size = qv_renderer_save(renderer, nullptr);
    std::vector<uint8_t> blob(size);
    EXPECT_EQ(qv_renderer_save(renderer, blob.data()), size) << "the measured size";
    return blob;
}

class RenderCache : public RenderTest {
protected:
    void SetUp() override
    {
        RenderTest::SetUp();
        if (IsSkipped() || !gpu)
            return;
        qv_log_params lp = {};
        lp.log_cb = log_capture::cb;
        lp.log_priv = &logs;
        lp.log_level = QV_LOG_TRACE;
        qv_log_update(log, &lp);
        if (gpu->log != log) {
            lp.log_cb = log_capture::gpu_cb;
            gpu_log = gpu->log;
            logs.gpu_prev = qv_log_update(gpu_log, &lp);
        }
        compile_line = lines_of(gpu).compile;
        cached_line = lines_of(gpu).cached;
    }

    void TearDown() override
    {
        if (gpu_log)
            qv_log_update(gpu_log, &logs.gpu_prev);
        RenderTest::TearDown();
    }

    // A 4:2:0 BT.709 frame of 8-bit planes with edges and gradients, so
    // that the default preset runs plane scaling, the main scaler with
    // sigmoidisation and colour conversion.
    qv_frame source()
    {
        constexpr int w = 16, h = 12;
        HostPlane y(w, h, 1, 0), cb(w / 2, h / 2, 1, 1), cr(w / 2, h / 2, 1, 2);
        for (int j = 0; j < h; j++) {
            for (int i = 0; i < w; i++)
                y.set(i, j, ((i / 3 + j / 2) % 2) ? 200 : 30 + 9 * i);
        }
        for (int j = 0; j < h / 2; j++) {
            for (int i = 0; i < w / 2; i++) {
                cb.set(i, j, 40 + 22 * i);
                cr.set(i, j, 220 - 25 * j);
            }
        }
        qv_color_repr repr = qv_color_repr_hdtv;
        repr.bits.sample_depth = 8;
        repr.bits.color_depth = 8;
        return upload_frame({ y, cb, cr }, repr, qv_color_space_bt709, QV_CHROMA_LEFT);
    }

    // Renders the source with the default preset into a fresh 40 x 30
    // target with `renderer` and reads it back.
    std::vector<float> render_with(qv_renderer renderer)
    {
        const qv_frame image = source();
        const qv_frame target = target_frame(40, 30, qv_color_space_srgb, compare_format());
        if (!image.num_planes || !target.num_planes)
            return {};
        EXPECT_TRUE(qv_render_image(renderer, &image, &target, &qv_render_default_params));
        EXPECT_EQ(qv_renderer_get_errors(renderer).errors, 0);
        return read_target(target);
    }

    std::vector<uint8_t> save(qv_renderer renderer) { return save_blob(renderer); }

    friend std::vector<float> render_thunk(void *priv, qv_renderer renderer);
    log_capture logs;
    qv_log gpu_log = nullptr; // hooked while the test runs
    const char *compile_line = nullptr;
    const char *cached_line = nullptr;
};

std::vector<float> render_thunk(void *priv, qv_renderer renderer)
{
    return static_cast<RenderCache *>(priv)->render_with(renderer);
}

class RenderCacheChild : public RenderCache {};

// The first process: render, save, and let a second process render from the
// blob alone.
TEST_P(RenderCache, SecondProcessRendersFromBlobWithoutCompiling)
{
    const std::vector<float> pixels = render_with(rr);
    ASSERT_FALSE(pixels.empty());
    const int compiled = logs.count(compile_line);
    ASSERT_GT(compiled, 0) << "a first render compiles its programs";

    const std::vector<uint8_t> blob = save(rr);
    ASSERT_GT(blob.size(), 16u);
    ASSERT_EQ(memcmp(blob.data(), "QVDP", 4), 0);
    const std::vector<blob_entry> entries = blob_entries(blob);
    ASSERT_EQ(entries.size(), (size_t) le32(&blob[12]));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().offset + 16 + entries.back().size, blob.size());

    char tmpl[] = "qv_render_cache_XXXXXX";
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec) / tmpl;
    std::string dir_s = base.string();
    ASSERT_TRUE(mkdtemp(dir_s.data())) << dir_s;
    const std::filesystem::path dir(dir_s);
    ASSERT_TRUE(write_file(dir / "blob", blob.data(), blob.size()));

    // The same binary, running only the second half of this test.
    const std::string filter =
        std::string("--gtest_filter=All/RenderCacheChild.RendersFromBlob/") + GetParam().name;
    const std::string env_var = std::string(child_env) + "=" + dir_s;
    std::vector<char *> env;
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, child_env, strlen(child_env)) != 0)
            env.push_back(*e);
    }
    env.push_back(const_cast<char *>(env_var.c_str()));
    env.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char *argv[] = { exe, const_cast<char *>(filter.c_str()), nullptr };
    fflush(stdout);
    fflush(stderr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "second process status 0x" << std::hex << status;

    // The second process leaves its pixels and its counts only once it
    // has rendered.
    const std::vector<uint8_t> child_px = read_file(dir / "pixels");
    const std::vector<uint8_t> counts = read_file(dir / "counts");
    std::filesystem::remove_all(dir, ec);
    ASSERT_FALSE(counts.empty()) << "the second process did not render";
    int child_compiled = -1, child_cached = -1, child_loaded = -1;
    ASSERT_EQ(sscanf(reinterpret_cast<const char *>(counts.data()), "%d %d %d", &child_compiled,
                     &child_cached, &child_loaded),
              3);
    EXPECT_EQ(child_compiled, 0) << "GLSL compiled in the second process";
    EXPECT_EQ(child_loaded, (int) entries.size()) << "programs loaded from the blob";
    EXPECT_EQ(child_cached, (int) entries.size()) << "passes built from cached programs";

    ASSERT_EQ(child_px.size(), pixels.size() * sizeof(float));
    std::vector<float> got(pixels.size());
    memcpy(got.data(), child_px.data(), child_px.size());
    int diff = 0;
    for (size_t i = 0; i < pixels.size(); i++)
        diff += got[i] != pixels[i];
    EXPECT_EQ(diff, 0) << "texels differing between the two processes, first "
                       << got[0] << " vs " << pixels[0];
}

// The second half: a fresh GPU and renderer load the blob and render the same
// frame. Skipped unless started by the test above.
TEST_P(RenderCacheChild, RendersFromBlob)
{
    const char *dir_s = getenv(child_env);
    if (!dir_s)
        GTEST_SKIP() << "runs only as the second process of RenderCache";
    const std::filesystem::path dir(dir_s);
    const std::vector<uint8_t> blob = read_file(dir / "blob");
    ASSERT_FALSE(blob.empty());

    logs.clear();
    qv_renderer_load(rr, blob.data(), blob.size());
    EXPECT_EQ(logs.count("", QV_LOG_WARN), 0) << "loading a sound blob";
    const int loaded = logs.count("Loading ");
    const std::vector<float> pixels = render_with(rr);
    ASSERT_FALSE(pixels.empty());
    const int compiled = logs.count(compile_line);
    const int cached = logs.count(cached_line);

    ASSERT_TRUE(write_file(dir / "pixels", pixels.data(), pixels.size() * sizeof(float)));
    const std::string counts =
        std::to_string(compiled) + " " + std::to_string(cached) + " " + std::to_string(loaded) + "\n";
    ASSERT_TRUE(write_file(dir / "counts", counts.data(), counts.size()));
}

// How a blob is damaged, and whether loading must say so at error level.
struct damage_case {
    const char *name;
    bool refused;   // an error line is required
    bool recompiles; // some program is lost and must be compiled again
    std::vector<uint8_t> (*damage)(std::vector<uint8_t> blob);
};

const damage_case damage_cases[] = {
    { "cut inside the magic", true, true,
      [](std::vector<uint8_t> b) { b.resize(3); return b; } },
    { "cut inside the header", true, true,
      [](std::vector<uint8_t> b) { b.resize(10); return b; } },
    { "cut inside the first entry header", true, true,
      [](std::vector<uint8_t> b) { b.resize(16 + 12); return b; } },
    { "cut inside the first program", true, true,
      [](std::vector<uint8_t> b) { b.resize(16 + 16 + blob_entries(b)[0].size / 2); return b; } },
    { "last byte cut", true, true,
      [](std::vector<uint8_t> b) { b.pop_back(); return b; } },
    { "magic flipped", true, true,
      [](std::vector<uint8_t> b) { b[1] ^= 0xff; return b; } },
    { "entry count raised", true, false,
      [](std::vector<uint8_t> b) { b[12] += 1; return b; } },
    { "first program size beyond the blob", true, true,
      [](std::vector<uint8_t> b) { put_le64(&b[16 + 8], le64(&b[16 + 8]) + b.size()); return b; } },
    { "first program size near 2^64", true, true,
      [](std::vector<uint8_t> b) { put_le64(&b[16 + 8], ~(uint64_t) 7); return b; } },
    // Damage the format cannot see: the program is ignored and recompiled.
    { "format version flipped", false, true,
      [](std::vector<uint8_t> b) { b[4] ^= 0x40; return b; } },
    { "every program hash flipped", false, true,
      [](std::vector<uint8_t> b) {
          for (const blob_entry &e : blob_entries(b))
              b[e.offset] ^= 0x5a;
          return b;
      } },
    { "every program's own magic flipped", false, true,
      [](std::vector<uint8_t> b) {
          for (const blob_entry &e : blob_entries(b))
              b[e.offset + 16] ^= 0x20;
          return b;
      } },
    // The section table of "QVVK" programs; other programs stay as they are.
    { "every program's section lengths raised", false, true,
      [](std::vector<uint8_t> b) {
          for (const blob_entry &e : blob_entries(b)) {
              if (e.size >= 48 && program_is(b, e, "QVVK"))
                  put_le64(&b[e.offset + 16 + 40], le64(&b[e.offset + 16 + 40]) + 1);
          }
          return b;
      } },
    { "every program's first section longer than the program", false, true,
      [](std::vector<uint8_t> b) {
          for (const blob_entry &e : blob_entries(b)) {
              if (e.size >= 48 && program_is(b, e, "QVVK"))
                  put_le64(&b[e.offset + 16 + 16], e.size);
          }
          return b;
      } },
};

// Loads the damaged blob into a fresh renderer, which must log the refusal
// (when the case says so), render exactly the reference, and save a blob that
// serves a third renderer without compilation. A case that damages a kind of
// program this GPU does not make leaves the blob as it is and is passed over.
void check_damaged(qv_log log, qv_gpu gpu, log_capture &logs, const damage_case &c,
                   const std::vector<uint8_t> &blob, const std::vector<float> &reference,
                   std::vector<float> (*render)(void *priv, qv_renderer), void *priv)
{
    SCOPED_TRACE(c.name);
    const char *compile_line = lines_of(gpu).compile;
    const std::vector<uint8_t> damaged = c.damage(blob);
    if (damaged == blob)
        return;
    qv_renderer fresh = qv_renderer_create(log, gpu);
    ASSERT_TRUE(fresh);
    logs.clear();
    qv_renderer_load(fresh, damaged.data(), damaged.size());
    if (c.refused)
        EXPECT_GE(logs.count("Failed loading dispatch cache", QV_LOG_ERROR), 1);
    else
        EXPECT_EQ(logs.count("", QV_LOG_ERROR), 0);

    const std::vector<float> got = render(priv, fresh);
    if (c.recompiles)
        EXPECT_GT(logs.count(compile_line), 0) << "the damaged programs are compiled anew";
    else
        EXPECT_EQ(logs.count(compile_line), 0) << "the sound programs are used";
    EXPECT_EQ(got.size(), reference.size());
    int diff = 0;
    for (size_t i = 0; i < got.size() && i < reference.size(); i++)
        diff += got[i] != reference[i];
    EXPECT_EQ(diff, 0) << "texels differing from a render without blob";

    const std::vector<uint8_t> again = save_blob(fresh);
    EXPECT_GE(blob_entries(again).size(), blob_entries(blob).size());
    qv_renderer_destroy(&fresh);
    qv_renderer third = qv_renderer_create(log, gpu);
    ASSERT_TRUE(third);
    logs.clear();
    qv_renderer_load(third, again.data(), again.size());
    EXPECT_EQ(logs.count("", QV_LOG_WARN), 0);
    EXPECT_EQ(render(priv, third), reference) << "render from the re-saved blob";
    EXPECT_EQ(logs.count(compile_line), 0) << "compiled despite the re-saved blob";
    qv_renderer_destroy(&third);
}

TEST_P(RenderCache, DamagedBlobIsRefusedAndRenderingRecompiles)
{
    const std::vector<float> reference = render_with(rr);
    ASSERT_FALSE(reference.empty());
    const std::vector<uint8_t> blob = save(rr);
    ASSERT_GE(blob_entries(blob).size(), 1u);
    // The cases that reach into programs need them in the known layout.
    if (const char *magic = program_magic(gpu)) {
        for (const blob_entry &e : blob_entries(blob))
            EXPECT_TRUE(program_is(blob, e, magic)) << "a program at " << e.offset;
    }
    for (const damage_case &c : damage_cases)
        check_damaged(log, gpu, logs, c, blob, reference, render_thunk, this);
}

// Damage inside the code of a program (the SPIR-V of a "QVVK" program, the
// driver's binary of a "QVGL" one) passes every structural check of the
// program blob; only a hash shows it. The damaged code must never be used
// (validation errors, failed passes, or valid code that renders other pixels
// and is saved again).
TEST_P(RenderCache, DamagedProgramBytesAreNotTrusted)
{
    static const damage_case flipped =
{ "a byte of every fragment or compute program flipped", false, true,
      [](std::vector<uint8_t> b) {
          for (const blob_entry &e : blob_entries(b)) {
              const auto [start, len] = program_code(b, e);
              if (len > 64)
                  b[start + len / 2] ^= 0x11;
          }
          return b;
      } };
    const std::vector<float> reference = render_with(rr);
    ASSERT_FALSE(reference.empty());
    const std::vector<uint8_t> blob = save(rr);
    ASSERT_NE(flipped.damage(blob), blob) << "no program code found to damage";
    check_damaged(log, gpu, logs, flipped, blob, reference, render_thunk, this);
}

// A blob loaded twice, or into a renderer that compiled the passes already,
// changes nothing and costs no compilation.
TEST_P(RenderCache, ReloadingIntoWarmRendererSkipsLivePasses)
{
    const std::vector<float> reference = render_with(rr);
    const std::vector<uint8_t> blob = save(rr);
    const size_t entries = blob_entries(blob).size();
    logs.clear();
    qv_renderer_load(rr, blob.data(), blob.size());
    EXPECT_EQ(logs.count("Skipping already compiled pass", QV_LOG_DEBUG), (int) entries);
    EXPECT_EQ(logs.count("", QV_LOG_WARN), 0);
    const std::vector<float> got = render_with(rr);
    EXPECT_EQ(logs.count(compile_line), 0);
    EXPECT_EQ(got, reference);
    EXPECT_EQ(save(rr), blob) << "the blob is stable across a reload";
}

QV_GPU_SUITE(RenderCache);
QV_GPU_SUITE(RenderCacheChild);

} // namespace
