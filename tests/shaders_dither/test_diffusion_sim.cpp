// Runs the emitted error-diffusion wavefront on the host (its slot offsets,
// weights and guards read back from the text, its constants from the shader)
// and compares the result with plain error diffusion in raster order.
#include <array>
#include <cmath>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dither_check.h"

namespace {

using Pixel = std::array<float, 3>;
using Levels = std::array<int, 3>;

// One atomicAdd of the shader: the weight applied to the divided error, the slot distance from the
// current pixel, and the smallest x at which it runs (0 when unguarded).
struct Scatter {
    int weight, offset, guard;
};

// The numbers that steer the emitted loop. `rows` is the slot count of one ring column and `ring`
// the slot count of the whole buffer; `group` invocations make up each of the `blocks`.
struct Wavefront {
    int shift = 0, rows = 0, width = 0;
    uint32_t height = 0, blocks = 0, ring = 0;
    int group = 0, levels = 0, divisor = 0;
    std::vector<Scatter> scatter;
};

// Fills `wf` from the finalized result and the shader text. Returns false if the shader can't be
// finalized, the ring is not declared or no atomicAdd is found.
bool read_wavefront(StageFixture &f, Wavefront *wf)
{
    const qv_shader_result *res = qv_shader_finalize(f.sh);
    if (!res)
        return false;
    const std::string body = f.body();
    wf->group = res->compute_group_size[0];

    // Expects exactly one match in the body, so a pattern that became ambiguous is reported and
    // not silently resolved to its first hit.
    const auto one = [&](const std::string &re) {
        const auto m = matches(body, re);
        EXPECT_EQ(m.size(), 1u) << re;
        return m.empty() ? std::string() : m[0];
    };
    const auto ring = matches(f.header(), R"(shared uint err_rgb8\[(\w+)\])");
    EXPECT_EQ(ring.size(), 1u);
    if (ring.empty())
        return false;
    wf->ring = (uint32_t) f.constant(ring[0]);
    wf->blocks = (uint32_t) f.constant(one(R"(block_id < (\w+);)"));
    wf->height = (uint32_t) f.constant(one(R"(const uint height = (\w+);)"));
    // The shift, the level count and the divisor stand in the text as plain numbers, while the
    // sizes are identifiers that have to be looked up with constant().
    wf->shift = std::stoi(one(R"(y \* (\d+);)"));
    wf->width = (int) f.constant(one(R"(x < (\w+)\) \{)"));
    wf->rows = (int) f.constant(one(R"(x_shifted \* (\w+) \+ y)"));
    wf->levels = std::stoi(one(R"(pix = pix \* (\d+)\.0)"));
    wf->divisor = std::stoi(one(R"(\* 254\.0 / (\d+)\.0;)"));

    std::istringstream lines(body);
    std::string line;
    // The scatter code is read as a small state machine over its lines. A weight stays in force
    // for the additions that follow it, because one packed error can serve several pixels; a guard
    // covers only the next addition.
    int weight = 0, guard = 0;
    std::smatch m;
    static const std::regex w_re(R"(round\(err_divided \* (\d+)\.0\))");
    static const std::regex g_re(R"(^if \(x >= (\d+)\) $)");
    static const std::regex a_re(R"(atomicAdd\(err_rgb8\[\(idx \+ (\d+)u\) % \w+\], err_u32\);)");
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, w_re)) {
            weight = std::stoi(m[1]);
        } else if (std::regex_search(line, m, g_re)) {
            guard = std::stoi(m[1]);
        } else if (std::regex_search(line, m, a_re)) {
            wf->scatter.push_back({ weight, std::stoi(m[1]), guard });
            // Dropping the guard here keeps it from leaking into the following, possibly
            // unguarded, addition.
            guard = 0;
        }
    }
    return !wf->scatter.empty();
}

// Packs three signed 8-bit errors at bits 24, 12 and 0. The four spare bits above each of the two
// lower fields take the carries when packed words are summed. For example { 1, -1, 2 } becomes
// 0x010FF002.
uint32_t pack(const std::array<int, 3> &t)
{
    return ((uint32_t) (t[0] & 0xFF) << 24) | ((uint32_t) (t[1] & 0xFF) << 12) |
           (uint32_t) (t[2] & 0xFF);
}

// One invocation of the shader's loop body.
void invocation(const Wavefront &wf, uint32_t id, const std::vector<Pixel> &in,
                std::vector<uint32_t> &ring, std::vector<Levels> &out)
{
    // Ids run down the columns of an image whose rows are each shifted right by `shift` more than
    // the row above. With height 9 and shift 2, id 40 is y = 4, x_shifted = 4 and x = 4 - 8 = -4,
    // which lies outside the image.
    const int y = (int) (id % wf.height), x_shifted = (int) (id / wf.height);
    const int x = x_shifted - y * wf.shift;
    if (x < 0 || x >= wf.width)
        return;
    // Column and row address the ring modulo its size, so a slot is reused once the wavefront has
    // moved on by the number of columns the ring holds.
    const uint32_t idx = (uint32_t) (x_shifted * wf.rows + y) % wf.ring;
    const Pixel &p = in[(size_t) y * wf.width + x];
    // Adds 128 to each field so that a negative sum can be masked out and shifted back. A field of
    // 0xFD (-3) becomes 0x17D, is masked to 0x7D = 125, and 125 - 128 gives -3.
    const uint32_t e = ring[idx] + 0x80080080u;
    const int ev[3] = { (int) ((e >> 24) & 0xFFu) - 128, (int) ((e >> 12) & 0xFFu) - 128,
                        (int) (e & 0xFFu) - 128 };
    // The slot must be empty before a later pixel of the same row reuses it, or that pixel would
    // receive this error again.
    ring[idx] = 0;
    Pixel pix, err_divided;
    for (int c = 0; c < 3; c++) {
        // Errors are stored in units of 1/254 of a level. Rounding leaves at most half a level, so
        // one pixel's error is at most 127 units before it is divided.
        pix[c] = p[c] * (float) wf.levels + (float) ev[c] / 254.0f;
        const float d = std::round(pix[c]);
        out[(size_t) y * wf.width + x][c] = (int) d;
        err_divided[c] = (pix[c] - d) * 254.0f / (float) wf.divisor;
    }
    for (const Scatter &s : wf.scatter) {
        // Skips neighbours left of the image: a target at dx = -1 needs x >= 1. Errors leaving on
        // the right need no guard, because they land in slots of that row which only skipped
        // columns would use.
        if (x < s.guard)
            continue;
        std::array<int, 3> t;
        for (int c = 0; c < 3; c++)
            t[c] = (int) std::round(err_divided[c] * (float) s.weight);
        // Unsigned wrapping addition stands in for atomicAdd, and its result does not depend on
        // the order of the additions.
        ring[(idx + (uint32_t) s.offset) % wf.ring] += pack(t);
    }
}

// The wavefront with the invocations of each block in either order.
std::vector<Levels> run_wavefront(const Wavefront &wf, const std::vector<Pixel> &in, bool reverse)
{
    std::vector<uint32_t> ring(wf.ring, 0);
    // The -1 marks pixels that no invocation has reached.
    std::vector<Levels> out(in.size(), Levels{ -1, -1, -1 });
    for (uint32_t b = 0; b < wf.blocks; b++) {
        for (int i = 0; i < wf.group; i++) {
            // Both orders can agree only if no pixel of a block depends on another in the same
            // block, which is what the parallel invocations of a workgroup need.
            const int local = reverse ? wf.group - 1 - i : i;
            invocation(wf, b * (uint32_t) wf.group + (uint32_t) local, in, ring, out);
        }
    }
    return out;
}

// Error diffusion in raster order with the same quantised error steps.
std::vector<Levels> run_serial(const qv_error_diffusion_kernel &k, int w, int h, int levels,
                               const std::vector<Pixel> &in)
{
    std::vector<std::array<int, 3>> err(in.size(), { 0, 0, 0 });
    std::vector<Levels> out(in.size());
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const size_t i = (size_t) y * w + x;
            Pixel ed;
            for (int c = 0; c < 3; c++) {
                // The packed fields of the shader hold a signed 8-bit sum, so the reference must
                // stay in that range for the two results to be comparable.
                EXPECT_TRUE(err[i][c] >= -128 && err[i][c] <= 127);
                const float pix = in[i][c] * (float) levels + (float) err[i][c] / 254.0f;
                const float d = std::round(pix);
                out[i][c] = (int) d;
                ed[c] = (pix - d) * 254.0f / (float) k.divisor;
            }
            for (int dy = 0; dy < 3; dy++) {
                for (int dx = -2; dx <= 2; dx++) {
                    const int wgt = k.pattern[dy][dx + 2];
                    const int tx = x + dx, ty = y + dy;
                    // Errors that leave the image on the left, on the right or at the bottom are
                    // dropped. No check for the top is needed as dy is never negative.
                    if (!wgt || tx < 0 || tx >= w || ty >= h)
                        continue;
                    for (int c = 0; c < 3; c++)
                        err[(size_t) ty * w + tx][c] += (int) std::round(ed[c] * (float) wgt);
                }
            }
        }
    }
    return out;
}

} // namespace

TEST(ErrorDiffusionRun, WavefrontEqualsRasterOrderDiffusion)
{
    const int w = 13, h = 9;
    std::vector<Pixel> in((size_t) w * h);
    uint32_t seed = 12345;
    for (Pixel &p : in) {
        for (float &v : p) {
            // A linear congruential generator with a fixed seed, wrapping at 32 bits, gives the
            // same image on each run.
            seed = seed * 1664525u + 1013904223u;
            // The upper 24 bits fit a float exactly and give values from 0 up to, but not
            // including, 1.
            v = (float) (seed >> 8) / (float) (1u << 24);
        }
    }

    // With 9 rows the group sizes become 9, 4 and 1. A group of 4 does not divide the column, so
    // some blocks span the end of one column and the start of the next.
    for (uint32_t threads : { 1024u, 4u, 1u }) {
        for (int i = 0; i < qv_num_error_diffusion_kernels; i++) {
            const qv_error_diffusion_kernel &k = *qv_error_diffusion_kernels[i];
            for (int depth : { 1, 3 }) {
                SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(depth) + " bits, " +
                             std::to_string(threads) + " threads");
                // The lambda must convert to a plain function pointer and so can't capture. A
                // static local is reachable without a capture, but it has to be set before the
                // fixture is built.
                static uint32_t group_threads;
                group_threads = threads;
                StageFixture f(true, [](qv_gpu_dummy_params &p) {
                    p.glsl.max_group_threads = group_threads;
                });
                const qv_fmt fmt = qv_find_fmt(
                    f.g(), QV_FMT_UNORM, 4, 8, 8,
                    (qv_fmt_caps) (QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE));
                qv_tex_params tp = {};
                tp.w = w;
                tp.h = h;
                tp.format = fmt;
                tp.sampleable = true;
                tp.storable = true;
                qv_tex tex = qv_tex_create(f.g(), &tp);
                ASSERT_NE(tex, nullptr);

                qv_error_diffusion_params p = {};
                p.input_tex = tex;
                p.output_tex = tex;
                p.new_depth = depth;
                p.kernel = &k;
                ASSERT_TRUE(qv_shader_error_diffusion(f.sh, &p)) << f.log.dump();
                Wavefront wf;
                ASSERT_TRUE(read_wavefront(f, &wf));
                EXPECT_EQ(wf.group, (int) std::min<uint32_t>(threads, h));

                const auto want = run_serial(k, w, h, (1 << depth) - 1, in);
                EXPECT_EQ(run_wavefront(wf, in, false), want);
                EXPECT_EQ(run_wavefront(wf, in, true), want);
                // The texture has to go while the fixture's GPU still exists, as the fixture ends
                // with this iteration.
                qv_tex_destroy(f.g(), &tex);
            }
        }
    }
}
