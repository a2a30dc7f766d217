// The polar scaler: the texels its walk visits against a CPU transcription of
// the disc, gathers, the compute tile, its table kept between calls, its
// refusals, and compilation of every path.
#include <cmath>
#include <numbers>
#include <regex>
#include <set>
#include <utility>

#include "sampling_check.h"
#include "shaders/lut_service.h"

namespace {

using Texel = std::pair<int, int>;

// Owns the object in which the sampler keeps its filter and table between calls. It must be
// declared after the GPU it was used with, so that it is destroyed first.
struct LutHandle {
    qv_shader_obj obj = nullptr;
    ~LutHandle() { qv_shader_obj_destroy(&obj); }
};

// The cast is unchecked, so it fits only objects filled in by the sampler. The result is null
// until a call has created the object.
qv_sampler_state *state_of(qv_shader_obj obj)
{
    return obj ? static_cast<qv_sampler_state *>(obj->priv) : nullptr;
}

// Offsets from the base texel that can come within `cutoff` texels of a
// sample point inside the base texel, and those that may also lie outside.
void expected_disc(float cutoff, std::multiset<Texel> *all, int *edge)
{
    // The sample point lies between texel 0 and texel 1, so the range is symmetric around 0.5: a
    // cutoff of 2.5 gives a bound of 3 and offsets from -2 to 3.
    const int bound = (int) std::ceil(cutoff);
    *edge = 0;
    for (int y = 1 - bound; y <= bound; y++) {
        for (int x = 1 - bound; x <= bound; x++) {
            // This is the distance to the nearest point of the base cell: x - 1 on the right side,
            // -x on the left. With a cutoff of 2.5, texel (3, 1) is 2 away and kept, while (3, 3)
            // is 2.83 away and dropped.
            const double dx = x > 0 ? x - 1 : x, dy = y > 0 ? y - 1 : y;
            const double m = std::hypot(dx, dy);
            if (m < cutoff) {
                // The point can move away by at most the cell's diagonal, sqrt(2). Below 2.5 -
                // 1.41 = 1.09 a texel is always inside and needs no test; (3, 1) at distance 2
                // does need one.
                all->insert({ x, y });
                *edge += m >= cutoff - std::numbers::sqrt2;
            }
        }
    }
}

// Reads the offsets back from the distance lines of the shader text. A multiset keeps duplicates,
// so a texel read twice makes the comparison with the disc fail.
std::multiset<Texel> visited(const std::string &body)
{
    std::multiset<Texel> out;
    static const std::regex re(R"(d = length\(vec2\((-?[0-9]+)\.0, (-?[0-9]+)\.0\) - fcoord\);)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
         ++it)
        out.insert({ std::stoi((*it)[1]), std::stoi((*it)[2]) });
    return out;
}

int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// Matches whatever prefix the shader puts before the base name. A missing constant is recorded as
// a failure and returned as -1, so the test carries on to its other checks.
int int_const(const StageShader &s, const std::string &base)
{
    const std::string h = s.header();
    const std::regex re("const int \\w+_" + base + " = (-?[0-9]+);");
    std::smatch m;
    if (!std::regex_search(h, m, re)) {
        ADD_FAILURE() << "no int constant " << base << " in\n" << h;
        return -1;
    }
    return std::stoi(m[1]);
}

// The member order matters: lut is destroyed before env and its GPU. As params.lut points into
// this object, a copy would still refer to the handle of the original.
struct Polar {
    SamplingEnv env;
    LutHandle lut;
    qv_sample_filter_params params = {};

    explicit Polar(const qv_filter_config &filter = qv_filter_ewa_lanczos)
    {
        params.filter = filter;
        params.lut = &lut.obj;
    }

    // A 40 x 30 texture of `comps` components to new_w x new_h.
    bool run(StageShader &s, int new_w, int new_h, int comps = 4, bool flip = false)
    {
        qv_sample_src src = {};
        src.tex = env.tex(40, 30, comps);
        // A rectangle running from (40, 30) back to (0, 0) mirrors both axes.
        if (flip)
            src.rect = { 40, 30, 0, 0 };
        src.new_w = new_w;
        src.new_h = new_h;
        return qv_shader_sample_polar(s.sh, &src, &params);
    }

    float cutoff() const
    {
        // radius_cutoff is measured on the unstretched kernel, and radius divided by the kernel's
        // own radius is the stretch, for example 2 when shrinking by 2. A run must have built the
        // filter first, since nothing here checks for null.
        const qv_filter f = state_of(lut.obj)->filter;
        return f->radius_cutoff * f->radius / f->params.config.kernel->radius;
    }
};

// Every texel of the disc is read exactly once, the edge ones behind the
// range test.
void expect_disc(const StageShader &s, float cutoff)
{
    std::multiset<Texel> all;
    int edge;
    expected_disc(cutoff, &all, &edge);
    const std::string body = s.body();
    EXPECT_EQ(visited(body), all);
    // Texels that are inside for every sample position must have no range test, so the number of
    // tests has to equal the edge count exactly.
    EXPECT_EQ(occurrences(body, "if (d < "), edge);
    EXPECT_EQ(occurrences(body, "wsum += w;"), (int) all.size());
}

TEST(Polar, EwaLanczosUpscalingOnTheFragmentPath)
{
    for (bool gathers : { true, false }) {
        SCOPED_TRACE(gathers ? "gathers" : "direct reads");
        Polar p;
        p.params.no_compute = true;
        qv_shader_params sp = p.env.params();
        if (!gathers)
            sp.glsl.version = 330; // no gathers of three components
        StageShader s(&sp);
        // Three components on the direct path also cover the missing alpha, which the shader has
        // to set to 1.0 itself.
        ASSERT_TRUE(p.run(s, 80, 60, gathers ? 4 : 3)) << s.cap.dump();
        EXPECT_FALSE(qv_shader_is_compute(s.sh));
        ASSERT_EQ(s.sh->info->list.num, 1);
        EXPECT_STREQ(s.sh->info->list.elem[0], "polar upscaling (ewa_lanczos)");

        const qv_filter f = state_of(p.lut.obj)->filter;
        ASSERT_TRUE(f);
        // The table size and the cutoff were left at zero in the parameters, so these are the
        // defaults. Enlarging does not stretch the filter, hence the scale of 1.
        EXPECT_EQ(f->params.lut_entries, 64);
        EXPECT_EQ(f->params.cutoff, 0.001f);
        EXPECT_EQ(f->params.filter_scale, 1.0f);
        EXPECT_LE(std::ceil(f->radius_cutoff), 4.0f);

        expect_disc(s, p.cutoff());
        const std::string body = s.body();
        if (gathers) {
            EXPECT_GT(occurrences(body, "textureGatherOffset("), 0);
            // The bracket right after the name leaves the textureGatherOffset calls out of this
            // count.
            EXPECT_EQ(occurrences(body, "0 = textureGather("), 1);
            EXPECT_EQ(body.find("color.a = 1.0;"), std::string::npos);
        } else {
            EXPECT_EQ(body.find("textureGather"), std::string::npos);
            EXPECT_NE(body.find("color.a = 1.0;"), std::string::npos);
        }
        const auto cut = match(body, "if (d < %s) {");
        ASSERT_TRUE(cut);
        EXPECT_NEAR(s.value((*cut)[0]), p.cutoff(), 1e-6);
        // The table is indexed by the distance over the full radius, not over the cutoff.
        const auto lookup = match(body, "w = %s(d * 1.0/%s);");
        ASSERT_TRUE(lookup);
        EXPECT_NEAR(s.value((*lookup)[1]), f->radius, 1e-6);
        EXPECT_TRUE(balanced(body));
        EXPECT_TRUE(compiles_any(qv_shader_finalize(s.sh)));
    }
}

TEST(Polar, ComputeTile)
{
    for (bool flip : { false, true }) {
        SCOPED_TRACE(flip ? "flipped" : "upright");
        Polar p;
        const qv_shader_params sp = p.env.params();
        StageShader s(&sp);
        // The ratios 80 / 40 = 2 and 45 / 30 = 1.5 differ, so swapped axes would show in the tile
        // size.
        ASSERT_TRUE(p.run(s, 80, 45, 3, flip)) << s.cap.dump();
        ASSERT_TRUE(qv_shader_is_compute(s.sh));
        EXPECT_EQ(s.sh->group_size[0], 32);
        EXPECT_EQ(s.sh->group_size[1], 32); // 1024 threads of the dummy GPU

        const int bound = (int) std::ceil(p.cutoff());
        // The tile holds the texels spanned by one work group plus the filter's reach on both
        // sides. For a bound of 4 this is 8 + 16 = 24 wide and 8 + 22 = 30 high. The 1e-5 keeps a
        // rounding error just above 16 from adding a column.
        const int iw = 2 * bound + (int) std::ceil(32 / 2.0 - 1e-5);
        const int ih = 2 * bound + (int) std::ceil(32 / 1.5 - 1e-5);
        EXPECT_EQ(int_const(s, "iw"), iw);
        EXPECT_EQ(int_const(s, "ih"), ih);
        const int aw = int_const(s, "sizew"), ah = int_const(s, "sizeh");
        // The allocated size is rounded up to a multiple of 8, so 24 stays 24 and 30 becomes 32.
        EXPECT_EQ(aw, (iw + 7) / 8 * 8);
        EXPECT_EQ(ah, (ih + 7) / 8 * 8);
        // Three components of 4 bytes for each cell, plus 8 bytes for the one shared vec2.
        EXPECT_GE(s.sh->shmem, (size_t) aw * ah * 3 * 4 + 8);

        const std::string header = s.header(), body = s.body();
        EXPECT_EQ(occurrences(header, "shared float "), 3);
        EXPECT_EQ(occurrences(header, "shared vec2 "), 1);
        // When flipped, the source position falls as the invocation id rises, so the tile has to
        // start from the last invocation of the group.
        EXPECT_EQ(occurrences(body, "base_id.x = gl_WorkGroupSize.x - 1u;"), flip ? 1 : 0);
        EXPECT_EQ(occurrences(body, "base_id.y = gl_WorkGroupSize.y - 1u;"), flip ? 1 : 0);
        // An index is written for each cell of the square, 64 for a bound of 4, while the weights
        // checked next cover only the disc.
        EXPECT_EQ(occurrences(body, "idx = "), 4 * bound * bound);
        expect_disc(s, p.cutoff());
        EXPECT_TRUE(compiles_any(qv_shader_finalize(s.sh)));
    }
}

TEST(Polar, ExactTileWithCompileTimeConstants)
{
    CapturingLog log(QV_LOG_WARN);
    TestGpu gpu(log.log, [](qv_gpu_dummy_params &p) {
        p.limits.max_constants = 0;
        p.limits.compile_time_constants = true;
    });
    LutHandle lut;
    qv_sample_filter_params params = {};
    params.filter = qv_filter_ewa_jinc;
    params.lut = &lut.obj;
    qv_tex_dummy_params tp = { 40, 30, 0, qv_find_fmt(gpu.gpu, QV_FMT_UNORM, 1, 8, 0, QV_FMT_CAP_SAMPLEABLE) };
    qv_tex tex = qv_tex_dummy_create(gpu.gpu, &tp);
    {
        qv_shader_params sp = {};
        sp.gpu = gpu.gpu;
        StageShader s(&sp);
        qv_sample_src src = { .tex = tex, .new_w = 64, .new_h = 64 };
        ASSERT_TRUE(qv_shader_sample_polar(s.sh, &src, &params)) << s.cap.dump();
        EXPECT_TRUE(qv_shader_is_compute(s.sh));
        EXPECT_EQ(s.header().find("_iw ="), std::string::npos);
        const qv_filter f = state_of(lut.obj)->filter;
        const int bound = (int) std::ceil(f->radius_cutoff);
        // With compile-time constants the tile is not rounded up to 8: 32 / 1.6 adds exactly 20
        // columns and 32 / (64 / 30) exactly 15 rows.
        EXPECT_EQ(int_const(s, "sizew"), 2 * bound + (int) std::ceil(32 / 1.6 - 1e-5));
        EXPECT_EQ(int_const(s, "sizeh"), 2 * bound + (int) std::ceil(32 / (64.0 / 30) - 1e-5));
        EXPECT_TRUE(compiles_any(qv_shader_finalize(s.sh)));
    }
    // The table and the texture have to go before the GPU does. The shader that used them has
    // already ended with the inner scope.
    qv_shader_obj_destroy(&lut.obj);
    qv_tex_destroy(gpu.gpu, &tex);
}

// A jinc stretched to 17.5 texels: too wide for the gathers' 32-bit masks,
// but fine for a shared tile.
TEST(Polar, WideFilterNeedsTheComputePath)
{
    // The configuration only points at this kernel, so it has to outlive each Polar made in the
    // loop.
    qv_filter_function wide = qv_filter_function_jinc;
    wide.radius = 17.5f;
    qv_filter_config cfg = {};
    cfg.kernel = &wide;
    cfg.polar = true;
    for (bool no_compute : { true, false }) {
        SCOPED_TRACE(no_compute ? "fragment" : "compute");
        Polar p(cfg);
        p.params.no_compute = no_compute;
        const qv_shader_params sp = p.env.params();
        StageShader s(&sp);
        const bool ok = p.run(s, 80, 60);
        ASSERT_TRUE(state_of(p.lut.obj)->filter);
        // A cutoff above 16 means a bound of at least 17, and so 34 offsets in a row, more than 32
        // bits can mark.
        EXPECT_GT(p.cutoff(), 16.0f);
        EXPECT_EQ(ok, !no_compute) << s.cap.dump();
        EXPECT_EQ(qv_shader_is_failed(s.sh), no_compute);
        char msg[96];
        snprintf(msg, sizeof(msg), "Polar radius %f exceeds implementation capacity!",
                 p.cutoff());
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR, msg), no_compute ? 1 : 0) << s.cap.dump();
        // The description is recorded even when the radius is refused.
        EXPECT_EQ(s.sh->info->list.num, 1);
        if (ok) {
            EXPECT_STREQ(s.sh->info->list.elem[0], "polar upscaling (jinc)");
            expect_disc(s, p.cutoff());
            EXPECT_TRUE(compiles_any(qv_shader_finalize(s.sh)));
        }
    }
}

// A disc far beyond any shared memory is refused, not unrolled.
TEST(Polar, HugeRadiusIsRefused)
{
    qv_filter_function huge = {};
    // A constant weight never drops below the cutoff, so the radius is not trimmed and the square
    // would span about 2000 x 2000 texels.
    huge.weight = [](const qv_filter_function *, double) { return 1.0; };
    huge.radius = 1000.0f;
    qv_filter_config cfg = {};
    cfg.kernel = &huge;
    cfg.polar = true;
    Polar p(cfg);
    const qv_shader_params sp = p.env.params();
    StageShader s(&sp);
    EXPECT_FALSE(p.run(s, 80, 60));
    EXPECT_TRUE(qv_shader_is_failed(s.sh));
    char msg[96];
    // The filter is built before the radius is refused, so cutoff() can be used after the failed
    // run.
    snprintf(msg, sizeof(msg), "Polar radius %f exceeds implementation capacity!", p.cutoff());
    EXPECT_EQ(s.cap.count(QV_LOG_ERROR, msg), 1) << s.cap.dump();
}

// The blocks share one handle and one set of parameters, and each builds on what the previous one
// left, so their order matters.
TEST(Polar, TableIsKeptUntilItsInputsChange)
{
    Polar p;
    p.params.no_compute = true;
    const qv_shader_params sp = p.env.params();

    const auto lut_tex = [&] {
        const qv_sampler_state *st = state_of(p.lut.obj);
        return st->lut ? static_cast<const sh_lut *>(st->lut->priv)->tex : nullptr;
    };

    qv_filter first;
    qv_tex first_tex;
    {
        StageShader s(&sp);
        ASSERT_TRUE(p.run(s, 20, 15)) << s.cap.dump(); // shrinking by 2 widens by 2
        first = state_of(p.lut.obj)->filter;
        first_tex = lut_tex();
        EXPECT_TRUE(first_tex);
        EXPECT_EQ(first->params.filter_scale, 2.0f);
        EXPECT_STREQ(s.sh->info->list.elem[0], "polar downscaling (ewa_lanczos)");
        expect_disc(s, p.cutoff());
        EXPECT_NEAR(p.cutoff(), 2.0f * first->radius_cutoff, 1e-5);
        EXPECT_TRUE(compiles_any(qv_shader_finalize(s.sh)));
    }
    {
        StageShader s(&sp);
        ASSERT_TRUE(p.run(s, 20, 15));
        // The same pointers show that neither the filter nor its table was rebuilt for equal
        // inputs.
        EXPECT_EQ(state_of(p.lut.obj)->filter, first);
        EXPECT_EQ(lut_tex(), first_tex);
    }
    {
        p.params.no_widening = true;
        StageShader s(&sp);
        ASSERT_TRUE(p.run(s, 20, 15));
        // From here on the parameters are compared and not the pointers, because a new filter may
        // be given the address of a freed one.
        const qv_filter f = state_of(p.lut.obj)->filter;
        EXPECT_EQ(f->params.filter_scale, 1.0f);
        EXPECT_FLOAT_EQ(p.cutoff(), f->radius_cutoff);
    }
    {
        p.params.cutoff = 0.01f;
        StageShader s(&sp);
        ASSERT_TRUE(p.run(s, 20, 15));
        EXPECT_EQ(state_of(p.lut.obj)->filter->params.cutoff, 0.01f);
    }
    {
        // Mixed ratios: the smaller one decides the widening.
        p.params.no_widening = false;
        StageShader s(&sp);
        // The ratios are 80 / 40 = 2 and 10 / 30 = 1/3, so the filter is widened by 3. One axis
        // grows while the other shrinks, which gives the third wording of the description.
        ASSERT_TRUE(p.run(s, 80, 10));
        EXPECT_EQ(state_of(p.lut.obj)->filter->params.filter_scale, 3.0f);
        EXPECT_STREQ(s.sh->info->list.elem[0], "polar anascaling (ewa_lanczos)");
    }
}

TEST(Polar, Refusals)
{
    {
        Polar p(qv_filter_lanczos);
        const qv_shader_params sp = p.env.params();
        StageShader s(&sp);
        EXPECT_FALSE(p.run(s, 80, 60));
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR, "Trying to use polar sampling with a non-polar "
                                            "filter?"),
                  1);
    }
    {
        // The polar flag passes the first check, but without a kernel no filter can be built, so
        // the second message is expected.
        qv_filter_config none = {};
        none.polar = true;
        Polar p(none);
        const qv_shader_params sp = p.env.params();
        StageShader s(&sp);
        EXPECT_FALSE(p.run(s, 80, 60));
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR, "Failed initializing polar filter!"), 1);
    }
    {
        Polar p;
        const qv_shader_params sp = p.env.params();
        StageShader s(&sp);
        qv_sample_src src = { .tex = p.env.tex(8, 8) };
        // Unlike debanding, this sampler has no default parameters, so null is refused.
        EXPECT_FALSE(qv_shader_sample_polar(s.sh, &src, nullptr));
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        // The source and parameters are usable here, which leaves the null shader as the only
        // reason to return false.
        EXPECT_FALSE(qv_shader_sample_polar(nullptr, &src, &p.params));
    }
}

} // namespace
