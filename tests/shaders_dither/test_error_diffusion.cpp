// The error-diffusion compute shader: its shared-memory size, the constants
// of the wavefront, the error scatter of every kernel and the refusals.
// Every text is compiled.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dither_check.h"

namespace {

// Adds an input that can only be sampled and an output that can only be stored to, so exchanging
// the two makes an invalid call. Both belong to the fixture's GPU.
struct DiffusionFixture : StageFixture {
    qv_tex in = nullptr, out = nullptr;

    // An output size of 0 stands for the size of the input.
    explicit DiffusionFixture(int w = 40, int h = 24, void (*edit)(qv_gpu_dummy_params &) = nullptr,
                              int out_w = 0, int out_h = 0)
        : StageFixture(true, edit)
    {
        const qv_fmt fmt = qv_find_fmt(g(), QV_FMT_UNORM, 4, 8, 8,
                                       (qv_fmt_caps) (QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE));
        EXPECT_NE(fmt, nullptr);
        qv_tex_params tp = {};
        tp.w = w;
        tp.h = h;
        tp.format = fmt;
        tp.sampleable = true;
        in = qv_tex_create(g(), &tp);
        tp.w = out_w ? out_w : w;
        tp.h = out_h ? out_h : h;
        // The parameters of the input are reused, so its sampling flag has to be cleared for the
        // output.
        tp.sampleable = false;
        tp.storable = true;
        out = qv_tex_create(g(), &tp);
    }
    // Runs before the base destructor, while the GPU that owns the textures still exists.
    ~DiffusionFixture()
    {
        qv_tex_destroy(g(), &in);
        qv_tex_destroy(g(), &out);
    }

    // A null kernel is passed on and leaves the choice to the library, which takes sierra-lite.
    bool run(int depth, const qv_error_diffusion_kernel *kernel = nullptr)
    {
        qv_error_diffusion_params p = {};
        p.input_tex = in;
        p.output_tex = out;
        p.new_depth = depth;
        p.kernel = kernel;
        return qv_shader_error_diffusion(sh, &p);
    }
};

// The rightmost wavefront column a kernel writes to, from its definition.
int rightmost(const qv_error_diffusion_kernel &k)
{
    // Starts at 0, the column of the pixel itself. A target `y` rows down lies `y * shift` columns
    // further right, so with shift 2 the neighbour at dx = 1 in the next row is in column 3.
    int r = 0;
    for (int y = 0; y < 3; y++) {
        for (int dx = -2; dx <= 2; dx++) {
            if (k.pattern[y][dx + 2])
                r = std::max(r, dx + y * k.shift);
        }
    }
    return r;
}

} // namespace

TEST(ErrorDiffusion, SharedMemoryOfKnownKernels)
{
    const qv_error_diffusion_kernel *fs = qv_find_error_diffusion_kernel("floyd-steinberg");
    const qv_error_diffusion_kernel *jjn = qv_find_error_diffusion_kernel("jarvis-judice-ninke");
    ASSERT_TRUE(fs && jjn);
    // Slots are 4 bytes and the rows are the height plus 2: 1082 * 4 columns * 4 bytes = 17312.
    // The next kernel needs 9 columns, 1082 * 9 * 4 = 38952.
    EXPECT_EQ(qv_error_diffusion_shmem_req(fs, 1080), 17312u);
    EXPECT_EQ(qv_error_diffusion_shmem_req(jjn, 1080), 38952u);
    EXPECT_EQ(qv_error_diffusion_shmem_req(nullptr, 100),
              qv_error_diffusion_shmem_req(&qv_error_diffusion_sierra_lite, 100));
    for (int i = 0; i < qv_num_error_diffusion_kernels; i++) {
        const qv_error_diffusion_kernel &k = *qv_error_diffusion_kernels[i];
        // Height 7 gives 9 rows. The columns run from 0 to the rightmost one, hence the + 1.
        EXPECT_EQ(qv_error_diffusion_shmem_req(&k, 7), (size_t) 9 * (rightmost(k) + 1) * 4)
            << k.name;
    }

    // Kernels that cannot be run need nothing.
    qv_error_diffusion_kernel bad = *fs;
    bad.pattern[1][1] = 0;
    bad.pattern[1][0] = 1; // dx -2 on the next row with shift 1: column -1
    EXPECT_EQ(qv_error_diffusion_shmem_req(&bad, 10), 0u);
    // Starts again from the valid kernel, so that the divisor is the only thing wrong.
    bad = *fs;
    bad.divisor = 0;
    EXPECT_EQ(qv_error_diffusion_shmem_req(&bad, 10), 0u);
    // A negative height also gives 0 and must not wrap to a huge unsigned size.
    EXPECT_EQ(qv_error_diffusion_shmem_req(fs, -1), 0u);
}

TEST(ErrorDiffusion, ComputeShaderOfTheImage)
{
    const int w = 40, h = 24;
    for (int i = 0; i < qv_num_error_diffusion_kernels; i++) {
        const qv_error_diffusion_kernel &k = *qv_error_diffusion_kernels[i];
        DiffusionFixture f(w, h);
        ASSERT_TRUE(f.run(8, &k)) << f.log.dump();
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(qv_shader_is_compute(f.sh));
        const qv_shader_result *res = qv_shader_finalize(f.sh);
        ASSERT_NE(res, nullptr);
        // The stage reads and writes its textures itself and so takes and returns no color.
        EXPECT_EQ(res->input, QV_SHADER_SIG_NONE);
        EXPECT_EQ(res->output, QV_SHADER_SIG_NONE);
        // All 24 rows fit in one group, so each group handles one column of the wavefront.
        EXPECT_EQ(res->compute_group_size[0], h);
        EXPECT_EQ(res->compute_group_size[1], 1);
        // The two rows below the image take the errors that the last rows scatter downwards, so
        // these writes don't fall into slots of another column.
        const size_t ring = (size_t) (h + 2) * (rightmost(k) + 1);
        EXPECT_EQ(res->compute_shmem, ring * 4);
        // The size that callers can ask for beforehand must equal the one the shader really
        // declares.
        EXPECT_EQ(res->compute_shmem, qv_error_diffusion_shmem_req(&k, h));
        EXPECT_TRUE(f.has_step("error diffusion (" + std::string(k.name) + ", 8 bits)"));

        // Asserted because both descriptors are indexed below. The order is part of the check:
        // input first, then output.
        ASSERT_EQ(res->num_descriptors, 2);
        EXPECT_EQ(res->descriptors[0].desc.type, QV_DESC_SAMPLED_TEXTURE);
        EXPECT_EQ(res->descriptors[0].binding.object, f.in);
        EXPECT_EQ(res->descriptors[1].desc.type, QV_DESC_STORAGE_IMAGE);
        EXPECT_EQ(res->descriptors[1].desc.access, QV_DESC_ACCESS_WRITEONLY);
        EXPECT_EQ(res->descriptors[1].binding.object, f.out);

        // The ring size is a literal (a compile-time constant on this GPU).
        const auto ring_name = matches(f.header(), R"(shared uint err_rgb8\[(\w+)\];)");
        ASSERT_EQ(ring_name.size(), 1u) << f.header();
        EXPECT_EQ(f.constant(ring_name[0]), (double) ring);

        const std::string body = f.body();
        const auto loop = matches(body, R"(block_id < (\w+); block_id\+\+)");
        ASSERT_EQ(loop.size(), 1u);
        // Each row starts `shift` columns after the one above, so the last row ends at shift * (h
        // - 1) + w. The count includes the cells outside the image that the shader skips.
        const uint64_t pixels = (uint64_t) (k.shift * (h - 1) + w) * h;
        // Divides by the group size, rounding up, so that a last partial block would still run.
        EXPECT_EQ(f.constant(loop[0]), (double) ((pixels + h - 1) / h));
        const auto consts = matches(body, R"(const uint height = (\w+);)");
        ASSERT_EQ(consts.size(), 1u);
        EXPECT_EQ(f.constant(consts[0]), h);
        const auto idx = matches(body, R"(uint\(x_shifted \* (\w+) \+ y\))");
        ASSERT_EQ(idx.size(), 1u);
        EXPECT_EQ(f.constant(idx[0]), h + 2);
        EXPECT_NE(body.find("int x = x_shifted - y * " + std::to_string(k.shift) + ";"),
                  std::string::npos);

        // One packing per distinct weight, one addition per weight, each at
        // the slot of its pixel: (shift * y + dx) * rows + y.
        std::set<int> distinct;
        // Multisets keep repeated values, as several targets can have the same guard, and they
        // leave the order of the additions open.
        std::multiset<int> offsets, guarded;
        for (int y = 0; y < 3; y++) {
            for (int dx = -2; dx <= 2; dx++) {
                const int v = k.pattern[y][dx + 2];
                if (!v)
                    continue;
                distinct.insert(v);
                // With h = 24 and shift 2, the right neighbour is at slot 1 * 26 + 0 = 26 and the
                // pixel below at 2 * 26 + 1 = 53.
                offsets.insert((k.shift * y + dx) * (h + 2) + y);
                // Only targets on the left need a guard: dx = -2 may be written from x = 2 on.
                if (dx < 0)
                    guarded.insert(-dx);
            }
        }
        std::vector<int> packed;
        for (const std::string &s : matches(body, R"(round\(err_divided \* (\d+)\.0\))"))
            packed.push_back(std::stoi(s));
        // The set iterates in ascending order, so this demands one packing per weight and the
        // packings sorted by weight.
        EXPECT_EQ(packed, std::vector<int>(distinct.begin(), distinct.end()));
        std::multiset<int> got;
        for (const std::string &s : matches(body, R"(err_rgb8\[\(idx \+ (\d+)u\) % \w+\])"))
            got.insert(std::stoi(s));
        EXPECT_EQ(got, offsets);
        std::multiset<int> got_guards;
        for (const std::string &s : matches(body, R"(if \(x >= (\d)\) \n)"))
            got_guards.insert(std::stoi(s));
        EXPECT_EQ(got_guards, guarded);
        EXPECT_NE(body.find("/ " + std::to_string(k.divisor) + ".0;"), std::string::npos);
        EXPECT_TRUE(balanced_braces(body));
        EXPECT_TRUE(compiles(res));
    }
}

TEST(ErrorDiffusion, AtkinsonPacksItsOneWeightOnce)
{
    DiffusionFixture f;
    ASSERT_TRUE(f.run(4, &qv_error_diffusion_atkinson)) << f.log.dump();
    const std::string body = f.body();
    // All weights of this kernel are 1, so the six neighbours share a single packed error.
    EXPECT_EQ(occurrences(body, "tmp = ivec3(round(err_divided * 1.0));"), 1);
    EXPECT_EQ(occurrences(body, "atomicAdd("), 6);
}

TEST(ErrorDiffusion, DefaultKernelAndDepthLevels)
{
    const struct {
        int depth;
        // The level count is 2^depth - 1 but stops at 31 bits, so depth 31 and depth 256 give the
        // same text.
        const char *levels;
    } cases[] = { { 1, "1" }, { 8, "255" }, { 30, "1073741823" }, { 31, "2147483647" },
                  { 256, "2147483647" } };
    for (const auto &c : cases) {
        DiffusionFixture f;
        ASSERT_TRUE(f.run(c.depth)) << f.log.dump();
        const std::string body = f.body();
        // No kernel was given, so the step name shows which default was taken.
        EXPECT_TRUE(f.has_step("error diffusion (sierra-lite, " + std::to_string(c.depth) +
                               " bits)"));
        EXPECT_NE(body.find("pix = pix * " + std::string(c.levels) + ".0 + vec3("),
                  std::string::npos)
            << body;
        // Dividing by the same count that scaled the pixel brings the result back to 0..1. Alpha
        // is passed through from the original pixel.
        EXPECT_NE(body.find("dithered / " + std::string(c.levels) + ".0, pix_orig.a)"),
                  std::string::npos);
        // 2148008064 is 0x80080080, an offset of 128 in each of the three packed fields, which
        // makes negative errors readable after masking.
        EXPECT_NE(body.find("uint err_u32 = err_rgb8[idx] + 2148008064u;"), std::string::npos);
        EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
    }
}

TEST(ErrorDiffusion, GroupIsCappedByTheGpu)
{
    // 300 rows exceed the 128 threads allowed, so one wavefront column takes several blocks.
    DiffusionFixture f(16, 300, [](qv_gpu_dummy_params &p) { p.glsl.max_group_threads = 128; });
    ASSERT_TRUE(f.run(8)) << f.log.dump();
    const qv_shader_result *res = qv_shader_finalize(f.sh);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->compute_group_size[0], 128);
    const auto loop = matches(f.body(), R"(block_id < (\w+); block_id\+\+)");
    ASSERT_EQ(loop.size(), 1u);
    const int s = qv_error_diffusion_sierra_lite.shift;
    // Rounds the number of cells up to whole blocks. For a shift of 2 these are (598 + 16) * 300 =
    // 184200 cells, and (184200 + 127) / 128 = 1440 blocks.
    EXPECT_EQ(f.constant(loop[0]), (double) (((s * 299 + 16) * 300 + 127) / 128));
    EXPECT_TRUE(compiles(res));
}

TEST(ErrorDiffusion, CompileTimeConstantsCompile)
{
    // Turns on a limit that the other cases leave at its default, since it can change how the
    // constants are declared; here the text only has to compile.
    DiffusionFixture f(20, 10, [](qv_gpu_dummy_params &p) { p.limits.compile_time_constants = true; });
    ASSERT_TRUE(f.run(6, &qv_error_diffusion_stucki)) << f.log.dump();
    EXPECT_TRUE(compiles(qv_shader_finalize(f.sh)));
}

TEST(ErrorDiffusion, Refusals)
{
    const std::string no_compute = "Cannot execute error diffusion kernel: too old GPU or "
                                   "insufficient compute shader memory!";
    {
        // A shader built for a GLSL without compute shaders.
        DiffusionFixture f(16, 16);
        // The fixture's own shader is freed first and the replacement stored in the same member,
        // so the fixture still frees it at the end.
        qv_shader_free(&f.sh);
        qv_shader_params params = {};
        params.gpu = f.g();
        // Starts from the GPU's real GLSL description and takes away compute support only, so
        // nothing else can cause the refusal.
        params.glsl = f.g()->glsl;
        params.glsl.compute = false;
        f.sh = qv_shader_alloc(f.log.log, &params);
        EXPECT_FALSE(f.run(8));
        EXPECT_EQ(f.log.count(QV_LOG_ERROR, no_compute), 1) << f.log.dump();
    }
    {
        // sierra-lite on 16 rows needs 18 * 3 * 4 = 216 bytes.
        DiffusionFixture f(16, 16, [](qv_gpu_dummy_params &p) { p.glsl.max_shmem_size = 215; });
        EXPECT_FALSE(f.run(8));
        EXPECT_EQ(f.log.count(QV_LOG_ERROR, no_compute), 1) << f.log.dump();
        // Exactly the required size is enough; one byte less was refused above.
        DiffusionFixture ok(16, 16, [](qv_gpu_dummy_params &p) { p.glsl.max_shmem_size = 216; });
        EXPECT_TRUE(ok.run(8)) << ok.log.dump();
    }
    for (int depth : { 0, 257 }) {
        DiffusionFixture f;
        // An invalid depth returns false but logs only a warning, with the same text as the
        // dithering stage.
        EXPECT_FALSE(f.run(depth));
        EXPECT_EQ(f.log.count(QV_LOG_WARN, "Invalid dither depth: " + std::to_string(depth) +
                                               ".. ignoring"),
                  1);
    }
    {
        // The output is one row taller than the input, and sizes that differ are refused before
        // any text is written.
        DiffusionFixture f(16, 16, nullptr, 16, 17);
        EXPECT_FALSE(f.run(8));
        EXPECT_EQ(f.log.count_at_most(QV_LOG_ERROR), 1) << f.log.dump();
        EXPECT_EQ(f.body(), "");
    }
    {
        // Three invalid calls share one shader: no parameters, no output texture, and the textures
        // exchanged. Each must log its own error, and none may turn the shader into a compute
        // shader.
        DiffusionFixture f;
        EXPECT_FALSE(qv_shader_error_diffusion(f.sh, nullptr));
        qv_error_diffusion_params p = {};
        p.input_tex = f.in;
        p.new_depth = 8;
        EXPECT_FALSE(qv_shader_error_diffusion(f.sh, &p));
        // Input and output swapped: the output is not sampleable.
        p.input_tex = f.out;
        p.output_tex = f.in;
        EXPECT_FALSE(qv_shader_error_diffusion(f.sh, &p));
        EXPECT_EQ(f.log.count_at_most(QV_LOG_ERROR), 3) << f.log.dump();
        EXPECT_FALSE(qv_shader_is_compute(f.sh));
    }
    {
        DiffusionFixture f;
        qv_error_diffusion_kernel bad = qv_error_diffusion_floyd_steinberg;
        // In raster order the pixel to the left is already finished, so an error sent there would
        // be lost.
        bad.pattern[0][1] = 3; // dx -1 on the current row
        EXPECT_FALSE(f.run(8, &bad));
        bad = qv_error_diffusion_floyd_steinberg;
        // Negative weights are refused, whatever pixel they point to.
        bad.pattern[1][2] = -1;
        EXPECT_FALSE(f.run(8, &bad));
        // Rows leading the rows above them: every weight lands right of its
        // wavefront column, but the wavefront would skip pixels.
        bad = qv_error_diffusion_floyd_steinberg;
        // With shift -1 the pixel is x = x_shifted + y, so row 1 would start at x = 1 and its
        // first pixel would never be visited.
        bad.shift = -1;
        bad.pattern[1][0] = bad.pattern[1][1] = bad.pattern[1][2] = 0;
        // This target is dx = 2 in the next row, wavefront column 2 - 1 = 1, so its column alone
        // gives no reason to refuse it.
        bad.pattern[1][4] = 8;
        EXPECT_FALSE(f.run(8, &bad));
        // The size query must agree with the stage and report 0 for a kernel that the stage
        // refuses.
        EXPECT_EQ(qv_error_diffusion_shmem_req(&bad, 10), 0u);
        EXPECT_EQ(f.log.count_at_most(QV_LOG_ERROR), 3) << f.log.dump();
        // All three refusals come before any text is added to the shader.
        EXPECT_EQ(f.body(), "");
    }
}
