// Pass creation on the Vulkan GPU, cold against warm. A process with an
// empty driver shader cache (MESA_SHADER_CACHE_DIR pointing at a new empty
// folder, so that the driver's own disk cache hides nothing) dispatches the
// sampling stages once each (bilinear, bicubic, the two passes of separable
// lanczos, polar ewa_lanczos) and saves the dispatcher's cache blob; fresh
// processes then dispatch the same stages again with the blob loaded or not
// and with the driver's cache warm or empty:
//
//   cold          no blob, driver cache empty
//   driver cache  no blob, driver cache of the cold run
//   blob          blob loaded, driver cache empty
//   warm          blob loaded, driver cache of the cold run
//
// Each cell is one process (the bench re-runs itself with --child); every
// time is the wall time of one dispatch up to qv_gpu_finish, the blob's
// loading included. The frames are small (2x upscale of 240x135), so that a
// dispatch costs mostly its pass creation; "repeat" is a second dispatch of
// the same stage in the cold process, i.e. the cost of running the pass.
// The median of three rounds is shown. Reports only.
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vorerovez/dispatch.h>
#include <vorerovez/filters.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/shaders/sampling.h>
#include <vorerovez/vulkan.h>

#include "os.h"
#include "vk_bench.h"

namespace {

constexpr int src_w = 240, src_h = 135, dst_w = 480, dst_h = 270;
constexpr int rounds = 3;

enum stage { BILINEAR, BICUBIC, LANCZOS_V, LANCZOS_H, EWA_LANCZOS, NUM_STAGES };
const char *const stage_names[NUM_STAGES] = { "bilinear", "bicubic", "lanczos vertical",
                                              "lanczos horizontal", "ewa_lanczos" };

double ms_since(uint64_t t0)
{
    return (double) (qv_os_time_ns() - t0) / 1e6;
}

// What one child process measured.
struct child_result {
    bool ok = false;
    double load_ms = 0;
    double first_ms[NUM_STAGES] = {};
    double repeat_ms[NUM_STAGES] = {};
};

// ---------------------------------------------------------------------------
// Child: one device, one dispatcher, every stage dispatched twice.

struct child_gpu {
    vk_bench_device dev; // first in, last out: everything below lives on it
    qv_log log = dev.log;
    qv_vulkan vk = dev.vk;
    qv_gpu gpu = nullptr;
    qv_dispatch dp = nullptr;
    qv_tex src = nullptr, mid = nullptr, dst = nullptr;
    qv_shader_obj ortho_obj = nullptr, polar_obj = nullptr;

    bool init()
    {
        if (!vk)
            return false;
        gpu = vk->gpu;
        dp = qv_dispatch_create(log, gpu);

        std::vector<uint8_t> px((size_t) src_w * src_h * 4);
        for (size_t i = 0; i < px.size(); i++)
            px[i] = (uint8_t) (i * 37 >> 3);
        qv_tex_params tp = {};
        tp.w = src_w;
        tp.h = src_h;
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        tp.sampleable = true;
        tp.initial_data = px.data();
        src = qv_tex_create(gpu, &tp);
        qv_fmt f16 = qv_find_named_fmt(gpu, "rgba16f");
        tp = {};
        tp.format = f16;
        tp.sampleable = true;
        tp.renderable = true;
        tp.storable = f16 && (f16->caps & QV_FMT_CAP_STORABLE);
        tp.w = src_w;
        tp.h = dst_h;
        mid = qv_tex_create(gpu, &tp);
        tp.w = dst_w;
        dst = qv_tex_create(gpu, &tp);
        return dp && src && mid && dst;
    }

    ~child_gpu()
    {
        qv_shader_obj_destroy(&ortho_obj);
        qv_shader_obj_destroy(&polar_obj);
        if (gpu) {
            qv_tex_destroy(gpu, &src);
            qv_tex_destroy(gpu, &mid);
            qv_tex_destroy(gpu, &dst);
        }
        qv_dispatch_destroy(&dp);
    }

    bool dispatch(stage st)
    {
        qv_tex in = st == LANCZOS_H ? mid : src, out = st == LANCZOS_V ? mid : dst;
        qv_shader sh = qv_dispatch_begin(dp);
        qv_sample_src s = {};
        s.tex = in;
        s.new_w = out->params.w;
        s.new_h = out->params.h;
        qv_sample_filter_params fp = {};
        bool ok = false;
        switch (st) {
        case BILINEAR: ok = qv_shader_sample_bilinear(sh, &s); break;
        case BICUBIC: ok = qv_shader_sample_bicubic(sh, &s); break;
        case LANCZOS_V:
        case LANCZOS_H:
            fp.filter = qv_filter_lanczos;
            fp.lut = &ortho_obj;
            ok = qv_shader_sample_ortho2(sh, &s, &fp);
            break;
        case EWA_LANCZOS:
            fp.filter = qv_filter_ewa_lanczos;
            fp.lut = &polar_obj;
            ok = qv_shader_sample_polar(sh, &s, &fp);
            break;
        default: break;
        }
        if (!ok) {
            qv_dispatch_abort(dp, &sh);
            return false;
        }
        qv_dispatch_params dparams = {};
        dparams.shader = &sh;
        dparams.target = out;
        return qv_dispatch_finish(dp, &dparams);
    }
};

bool read_file(const char *path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

bool write_file(const char *path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// --child <blob to load or -> <blob to save or ->: prints one result line.
int child_main(const char *load_path, const char *save_path)
{
    child_gpu g;
    if (!g.init()) {
        fprintf(stderr, "bench_vk_pass_cache: no Vulkan device\n");
        return 1;
    }
    child_result r;
    if (strcmp(load_path, "-") != 0) {
        std::vector<uint8_t> blob;
        const uint64_t t0 = qv_os_time_ns();
        if (!read_file(load_path, &blob))
            return 1;
        qv_dispatch_load(g.dp, blob.data(), blob.size());
        r.load_ms = ms_since(t0);
    }
    for (int pass = 0; pass < 2; pass++) {
        for (int st = 0; st < NUM_STAGES; st++) {
            const uint64_t t0 = qv_os_time_ns();
            if (!g.dispatch((stage) st))
                return 1;
            qv_gpu_finish(g.gpu);
            (pass ? r.repeat_ms : r.first_ms)[st] = ms_since(t0);
        }
        qv_dispatch_reset_frame(g.dp);
    }
    if (strcmp(save_path, "-") != 0) {
        std::vector<uint8_t> blob(qv_dispatch_save(g.dp, nullptr));
        blob.resize(qv_dispatch_save(g.dp, blob.data()));
        if (!write_file(save_path, blob))
            return 1;
    }
    printf("%.4f", r.load_ms);
    for (double v : r.first_ms)
        printf(" %.4f", v);
    for (double v : r.repeat_ms)
        printf(" %.4f", v);
    printf("\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Parent: runs the children and prints the table.

// Runs this program again with --child, the driver cache in `cache_dir`.
child_result run_child(const char *self, const std::string &cache_dir, const char *load,
                       const char *save)
{
    child_result r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("MESA_SHADER_CACHE_DIR", cache_dir.c_str(), 1);
        unsetenv("MESA_SHADER_CACHE_DISABLE");
        execlp(self, self, "--child", load, save, (char *) nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, (size_t) n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return r;

    const char *p = out.c_str();
    char *end;
    r.load_ms = strtod(p, &end);
    for (int i = 0; i < 2 * NUM_STAGES; i++) {
        p = end;
        const double v = strtod(p, &end);
        if (end == p)
            return r;
        (i < NUM_STAGES ? r.first_ms[i] : r.repeat_ms[i - NUM_STAGES]) = v;
    }
    r.ok = true;
    return r;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && !strcmp(argv[1], "--child"))
        return child_main(argv[2], argv[3]);

    const char *tmp = getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-pass-cache-XXXXXX";
    if (!mkdtemp(root.data())) {
        perror("bench_vk_pass_cache: mkdtemp");
        return 0;
    }

    enum { COLD, DRIVER, BLOB, WARM, NUM_CELLS };
    const char *const cell_names[NUM_CELLS] = { "cold", "driver cache", "blob", "warm" };
    // Per cell and stage the times of every round; the load time as stage
    // NUM_STAGES; the repeat dispatches of the cold runs apart.
    std::vector<double> times[NUM_CELLS][NUM_STAGES + 1], repeat[NUM_STAGES];
    bool ok = true;
    long blob_size = 0;
    for (int round = 0; round < rounds && ok; round++) {
        const std::string dir = root + "/" + std::to_string(round);
        const std::string used = dir + "-driver-used", empty = dir + "-driver-empty";
        const std::string blob = dir + "-blob";
        child_result r[NUM_CELLS];
        r[COLD] = run_child(argv[0], used, "-", blob.c_str());
        struct stat st_blob;
        if (stat(blob.c_str(), &st_blob) == 0)
            blob_size = (long) st_blob.st_size;
        r[DRIVER] = run_child(argv[0], used, "-", "-");
        r[BLOB] = run_child(argv[0], empty, blob.c_str(), "-");
        r[WARM] = run_child(argv[0], used, blob.c_str(), "-");
        for (int c = 0; c < NUM_CELLS; c++) {
            if (!r[c].ok) {
                fprintf(stderr, "bench_vk_pass_cache: the %s run failed\n", cell_names[c]);
                ok = false;
                break;
            }
            for (int st = 0; st < NUM_STAGES; st++)
                times[c][st].push_back(r[c].first_ms[st]);
            times[c][NUM_STAGES].push_back(r[c].load_ms);
        }
        if (ok) {
            for (int st = 0; st < NUM_STAGES; st++)
                repeat[st].push_back(r[COLD].repeat_ms[st]);
        }
    }
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (!ok)
        return 0; // reports only

    printf("first dispatch of each stage in a new process, ms (median of %d rounds)\n\n",
           rounds);
    printf("%-20s", "stage");
    for (const char *name : cell_names)
        printf(" %13s", name);
    printf(" %13s %10s\n", "repeat", "cold/warm");
    double total[NUM_CELLS] = {}, total_repeat = 0;
    for (int st = 0; st <= NUM_STAGES; st++) {
        printf("%-20s", st < NUM_STAGES ? stage_names[st] : "loading the blob");
        double m[NUM_CELLS];
        for (int c = 0; c < NUM_CELLS; c++) {
            m[c] = median(times[c][st]);
            total[c] += m[c];
            printf(" %13.2f", m[c]);
        }
        if (st < NUM_STAGES) {
            const double rep = median(repeat[st]);
            total_repeat += rep;
            printf(" %13.2f %10.1f\n", rep, m[COLD] / m[WARM]);
        } else {
            printf("\n");
        }
    }
    printf("%-20s", "total");
    for (double t : total)
        printf(" %13.2f", t);
    printf(" %13.2f %10.1f\n\n", total_repeat, total[COLD] / total[WARM]);

    // The cold time splits into compiling GLSL to SPIR-V (saved by the blob),
    // the driver's compilation (saved by its cache, if at all by the blob)
    // and running the pass.
    const double driver = total[COLD] - total[DRIVER];
    printf("cache blob: %ld bytes\n", blob_size);
    printf("warm is %.1fx faster than cold (goal: 10x)\n", total[COLD] / total[WARM]);
    printf("the driver's own compilation: about %.2f ms of the cold %.2f ms (%.0f%%; cold "
           "minus driver cache)\n",
           driver, total[COLD], 100.0 * driver / total[COLD]);
    printf("the blob alone (driver cache empty) saves %.2f ms; the driver cache alone "
           "saves %.2f ms\n",
           total[COLD] - total[BLOB], driver);
    return 0;
}
