// Blits by compute and by fragment shader: which path a request takes, the
// dispatch, and where every destination texel reads from, carried out on
// the CPU from the generated text and compared with the intended mapping.
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "support/fallback_gpu.h"
#include "fallbacks/shader_text.h"
#include "gpu/fallbacks.h"

namespace {

struct tex_setup {
    // A height or depth of 0 means the dimension is absent: { 20, 0, 0 } is 1-D and { 64, 64, 0 }
    // is 2-D.
    int w, h, d;
    const char *uses; // "s" sampleable, "t" storable, "r" renderable
};

// Where the destination texel (x, y, z) should read: a source texel, a
// normalised source coordinate, or nothing (unwritten).
struct expectation {
    bool written;
    // Which of the two is meaningful depends on the case's sampled flag, which the test consults;
    // the other stays zero and is not compared.
    int texel[3];
    double coord[3];
};

using mapping = std::function<expectation(int x, int y, int z)>;

expectation none()
{
    return expectation{ false, {}, {} };
}

expectation texel(int x, int y, int z)
{
    return expectation{ true, { x, y, z }, {} };
}

expectation coord(double u, double v, double w)
{
    return expectation{ true, {}, { u, v, w } };
}

struct blit_case {
    const char *name;
    tex_setup src, dst;
    // A box left as {} is expected to cover its whole texture. Corners may run backwards to ask
    // for mirroring, as with a destination from x = 10 to x = 0.
    qv_rect3d src_rc, dst_rc;
    qv_tex_sample_mode mode;
    bool sampled;     // expected path
    // Work groups, not invocations: 64x64 texels in groups of 32 by 8 make 2 by 8.
    int groups[3];
    mapping want;
};

TEST(ComputeBlit, EveryDestinationTexelReadsWhereItShould)
{
    // The table pins the choice of path. A storable source that is not scaled is read by image
    // load, even with linear sampling; a sampleable one is sampled when the blit scales it or when
    // it is not storable; a storage-only one can still be scaled with nearest sampling.
    const blit_case cases[] = {
        { "1x1 source fills 64x64, image load", { 10, 10, 0, "t" }, { 64, 64, 0, "t" },
          { 3, 4, 0, 4, 5, 1 }, {}, QV_TEX_SAMPLE_NEAREST, false, { 2, 8, 1 },
          [](int, int, int) { return texel(3, 4, 0); } },
        { "1x1 source fills 64x64, sampled", { 10, 10, 0, "s" }, { 64, 64, 0, "t" },
          { 3, 4, 0, 4, 5, 1 }, {}, QV_TEX_SAMPLE_LINEAR, true, { 2, 8, 1 },
          [](int, int, int) { return coord(3.5 / 10, 4.5 / 10, 0.5); } },
        { "destination (10,0)-(0,10) mirrors, image load", { 10, 10, 0, "st" }, { 16, 16, 0, "t" },
          {}, { 10, 0, 0, 0, 10, 1 }, QV_TEX_SAMPLE_NEAREST, false, { 1, 1, 1 },
          [](int x, int y, int) { return x < 10 && y < 10 ? texel(9 - x, y, 0) : none(); } },
        { "destination (10,0)-(0,10) mirrors, sampled", { 10, 10, 0, "s" }, { 16, 16, 0, "t" },
          {}, { 10, 0, 0, 0, 10, 1 }, QV_TEX_SAMPLE_NEAREST, true, { 1, 1, 1 },
          [](int x, int y, int) {
              // The destination's right edge gets the source's left edge: x = 9 reads (9.5 - 9) /
              // 10 = 0.05 and x = 0 reads 0.95.
              return x < 10 && y < 10 ? coord((9.5 - x) / 10, (y + 0.5) / 10, 0.5) : none();
          } },
        { "mirrored row of 10, linear but unscaled", { 10, 1, 0, "st" }, { 10, 1, 0, "t" },
          { 10, 0, 0, 0, 1, 1 }, {}, QV_TEX_SAMPLE_LINEAR, false, { 1, 1, 1 },
          [](int x, int, int) { return texel(9 - x, 0, 0); } },
        { "2x upscale, sampled", { 4, 4, 0, "st" }, { 8, 8, 0, "t" },
          {}, {}, QV_TEX_SAMPLE_NEAREST, true, { 1, 1, 1 },
          [](int x, int y, int) { return coord((x + 0.5) / 8, (y + 0.5) / 8, 0.5); } },
        { "2x upscale of a storage-only source", { 4, 4, 0, "t" }, { 8, 8, 0, "t" },
          {}, {}, QV_TEX_SAMPLE_NEAREST, false, { 1, 1, 1 },
          [](int x, int y, int) { return texel(x / 2, y / 2, 0); } },
        { "shrink 8 to 3 of a storage-only source", { 8, 8, 0, "t" }, { 3, 3, 0, "t" },
          {}, {}, QV_TEX_SAMPLE_NEAREST, false, { 1, 1, 1 },
          [](int x, int y, int) { return texel(x * 8 / 3, y * 8 / 3, 0); } },
        { "40x10 into a box, both guards", { 64, 16, 0, "st" }, { 64, 16, 0, "t" },
          { 0, 2, 0, 40, 12, 1 }, { 20, 3, 0, 60, 13, 1 }, QV_TEX_SAMPLE_NEAREST, false, { 2, 2, 1 },
          [](int x, int y, int) {
              // The source box starts at y = 2 and the destination box at y = 3, so row 3 reads
              // row 2. Two groups of 32 by 8 each way cover 64 by 16 invocations for a box of 40
              // by 10; without the guards, x = 63 would write at 63 + 20 = 83, outside the 64
              // texels.
              return x >= 20 && x < 60 && y >= 3 && y < 13 ? texel(x - 20, y + 1 - 2, 0) : none();
          } },
        { "3-D of depth 4", { 4, 4, 4, "t" }, { 4, 4, 4, "t" },
          {}, {}, QV_TEX_SAMPLE_NEAREST, false, { 1, 1, 4 },
          [](int x, int y, int z) { return texel(x, y, z); } },
        { "3-D mirrored in z", { 4, 4, 4, "t" }, { 4, 4, 4, "t" },
          {}, { 0, 0, 4, 4, 4, 0 }, QV_TEX_SAMPLE_NEAREST, false, { 1, 1, 4 },
          [](int x, int y, int z) { return texel(x, y, 3 - z); } },
        { "1x1x4 source scales along z only", { 1, 1, 4, "t" }, { 4, 4, 4, "t" },
          {}, {}, QV_TEX_SAMPLE_NEAREST, false, { 1, 1, 4 },
          [](int, int, int z) { return texel(0, 0, z); } },
        { "1-D upscale, sampled", { 20, 0, 0, "s" }, { 40, 0, 0, "t" },
          {}, {}, QV_TEX_SAMPLE_LINEAR, true, { 2, 1, 1 },
          [](int x, int, int) { return coord((x + 0.5) / 40, 0.5, 0.5); } },
        { "1-D mirrored copy", { 20, 0, 0, "t" }, { 20, 0, 0, "t" },
          { 20, 0, 0, 0, 1, 1 }, {}, QV_TEX_SAMPLE_NEAREST, false, { 1, 1, 1 },
          [](int x, int, int) { return texel(19 - x, 0, 0); } },
    };

    // Runs the table with specialization constants and with literals, since both forms of text
    // have to map texels alike.
    for (bool constants : { true, false }) {
        for (const blit_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (constants ? "" : ", literal constants"));
            // The log is declared before the fallback GPU that uses it, so it is destroyed after
            // it.
            log_capture log(QV_LOG_WARN);
            fallback_gpu_config cfg;
            cfg.constants = constants;
            fallback_gpu fb(log.log(), cfg);
            qv_tex src = fb.texture("rgba8", c.src.w, c.src.h, c.src.d, c.src.uses);
            qv_tex dst = fb.texture("rgba8", c.dst.w, c.dst.h, c.dst.d, c.dst.uses);
            ASSERT_TRUE(src && dst) << log.dump();

            qv_tex_blit_params bp = {};
            bp.src = src;
            bp.dst = dst;
            bp.src_rc = c.src_rc;
            bp.dst_rc = c.dst_rc;
            bp.sample_mode = c.mode;
            qv_tex_blit(fb.gpu, &bp);
            ASSERT_TRUE(fb.last_blit_ok) << log.dump();
            // The count is a fatal check because run 0 is indexed right after it; more than one
            // run would also mean the blit was split.
            ASSERT_EQ(fb.runs.size(), 1u);
            const fallback_pass &pass = fb.passes[0];
            const fallback_run &run = fb.runs[0];
            EXPECT_EQ(pass.glsl.find("textureLod(") != std::string::npos, c.sampled) << pass.glsl;
            EXPECT_EQ(run.groups[0], c.groups[0]);
            EXPECT_EQ(run.groups[1], c.groups[1]);
            EXPECT_EQ(run.groups[2], c.groups[2]);

            std::vector<blit_texel> got;
            // Fatal too: got may be empty or half filled when the interpretation fails, and the
            // loops below index it.
            ASSERT_TRUE(run_blit(pass, run, &got));
            const int dh = std::max(c.dst.h, 1), dd = std::max(c.dst.d, 1);
            for (int z = 0; z < dd; z++) {
                for (int y = 0; y < dh; y++) {
                    for (int x = 0; x < c.dst.w; x++) {
                        const expectation e = c.want(x, y, z);
                        const blit_texel &t = got[((size_t) z * dh + y) * c.dst.w + x];
                        // One write where a value is wanted and none elsewhere, so both gaps and
                        // double writes are caught.
                        ASSERT_EQ(t.writes, e.written ? 1 : 0) << "at " << x << "," << y << "," << z;
                        if (!e.written)
                            continue;
                        for (int i = 0; i < 3; i++) {
                            // Coordinates pass through decimal text and division and so need a
                            // tolerance, while image loads give integers that must match exactly.
                            if (c.sampled)
                                ASSERT_NEAR(t.coord[i], e.coord[i], 1e-6) << "axis " << i << " at " << x << "," << y << "," << z;
                            else
                                ASSERT_EQ(t.texel[i], e.texel[i]) << "axis " << i << " at " << x << "," << y << "," << z;
                        }
                    }
                }
            }
            EXPECT_TRUE(all_compile(fb));
            EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
        }
    }
}

TEST(ComputeBlit, WorkGroupsAndGuards)
{
    struct group_case {
        // A guard of -1 means none is wanted: in these rows a guard appears where the size is not
        // a multiple of the group's. A width of 300 in groups of 32 needs 10 groups, or 320
        // invocations, so x is guarded at 300; a width of 10 in a group of 10 fits as it is.
        int W, H;
        int gx, gy;
        long long guard_x, guard_y;
    } cases[] = {
        { 64, 64, 32, 8, -1, -1 },
        { 40, 10, 32, 8, 40, 10 },
        { 10, 100, 10, 25, -1, -1 },
        { 7, 3, 7, 3, -1, -1 },
        { 300, 1, 32, 1, 300, -1 },
    };
    for (const group_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
        log_capture log(QV_LOG_WARN);
        fallback_gpu fb(log.log());
        qv_tex src = fb.texture("rgba8", c.W, c.H, 0, "t");
        qv_tex dst = fb.texture("rgba8", c.W, c.H, 0, "t");
        ASSERT_TRUE(src && dst);
        qv_tex_blit_params bp = {};
        bp.src = src;
        bp.dst = dst;
        qv_tex_blit(fb.gpu, &bp);
        ASSERT_EQ(fb.passes.size(), 1u) << log.dump();
        const std::string &t = fb.passes[0].glsl;
        EXPECT_EQ(local_size(t, 'x'), c.gx);
        EXPECT_EQ(local_size(t, 'y'), c.gy);
        EXPECT_EQ(guard_bound(t, 'x'), c.guard_x);
        EXPECT_EQ(guard_bound(t, 'y'), c.guard_y);
        // Rounds up so that a partly used group is still dispatched: for 40 by 10, (40 + 31) / 32
        // = 2 and (10 + 7) / 8 = 2.
        EXPECT_EQ(fb.runs[0].groups[0], (c.W + c.gx - 1) / c.gx);
        EXPECT_EQ(fb.runs[0].groups[1], (c.H + c.gy - 1) / c.gy);
    }
}

TEST(ComputeBlit, RefusesWhatItCannotDo)
{
    struct refusal {
        // The rows fail for different reasons: a compute pass has to store into the destination,
        // linear scaling needs a sampler, and a source with neither use cannot be read by the
        // shader.
        const char *name;
        tex_setup src, dst;
        qv_tex_sample_mode mode;
        bool ok;      // the fallback's answer
        bool ran;     // whether a pass ran
    } cases[] = {
        { "destination not storable", { 8, 8, 0, "st" }, { 8, 8, 0, "sr" }, QV_TEX_SAMPLE_NEAREST, false, false },
        { "linear scaling of a storage-only source", { 4, 4, 0, "t" }, { 8, 8, 0, "t" }, QV_TEX_SAMPLE_LINEAR, false, false },
        { "neither storable nor sampleable", { 8, 8, 0, "r" }, { 8, 8, 0, "t" }, QV_TEX_SAMPLE_NEAREST, false, false },
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log(QV_LOG_WARN);
        fallback_gpu fb(log.log());
        qv_tex src = fb.texture("rgba8", c.src.w, c.src.h, c.src.d, c.src.uses);
        qv_tex dst = fb.texture("rgba8", c.dst.w, c.dst.h, c.dst.d, c.dst.uses);
        ASSERT_TRUE(src && dst);
        qv_tex_blit_params bp = {};
        bp.src = src;
        bp.dst = dst;
        bp.sample_mode = c.mode;
        // Starts as true so that the check below passes because the blit itself turned it to
        // false.
        fb.last_blit_ok = true;
        qv_tex_blit(fb.gpu, &bp);
        EXPECT_EQ(fb.last_blit_ok, c.ok);
        EXPECT_EQ(fb.runs.empty(), !c.ran);
        // The caller reports the failure; the fallback says nothing.
        EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
    }

    // An empty destination box has nothing to write.
    log_capture log(QV_LOG_WARN);
    fallback_gpu fb(log.log());
    qv_tex src = fb.texture("rgba8", 8, 8, 0, "t");
    qv_tex dst = fb.texture("rgba8", 8, 8, 0, "t");
    qv_tex_blit_params bp = {};
    bp.src = src;
    bp.dst = dst;
    // Both x edges are 5, so the box is 0 wide although it is 8 high. That counts as success
    // without creating a pass, not as a refusal.
    bp.dst_rc = { 5, 0, 0, 5, 8, 1 };
    qv_tex_blit(fb.gpu, &bp);
    EXPECT_TRUE(fb.last_blit_ok);
    EXPECT_TRUE(fb.passes.empty());
}

// Four corners (x0,y0), (x1,y0), (x0,y1), (x1,y1) of the vec2 attribute
// `index` of the pass.
std::vector<float> corners(const fallback_pass &pass, const fallback_run &run, size_t index)
{
    // An empty result marks a missing attribute, which the caller catches by checking for 8
    // floats.
    if (index >= pass.attribs.size())
        return {};
    const qv_vertex_attrib &a = pass.attribs[index];
    std::vector<float> out;
    for (int k = 0; k < 4; k++) {
        float v[2];
        // Vertices are interleaved: corner k starts at k * vertex_stride and the attribute sits at
        // its offset within it. memcpy reads the floats without needing the byte data to be
        // aligned.
        memcpy(v, run.vertices.data() + k * pass.vertex_stride + a.offset, sizeof(v));
        out.push_back(v[0]);
        out.push_back(v[1]);
    }
    return out;
}

TEST(RasterBlit, DrawsTheSourceBoxIntoTheDestinationBox)
{
    struct raster_case {
        const char *name;
        qv_rect3d src_rc, dst_rc;
        // Texture coordinates are the source corners over the size: 2 / 10 = 0.2. Positions map
        // the target to the range -1 to 1: x = 4 of 16 gives 4 / 16 * 2 - 1 = -0.5, and y = 16 of
        // 32 gives 0. A mirrored source swaps the texture coordinates and leaves the positions
        // alone.
        std::vector<float> tex_coord, position;
    } cases[] = {
        { "box to box", { 2, 1, 0, 6, 9, 1 }, { 4, 8, 0, 12, 16, 1 },
          { 0.2f, 0.1f, 0.6f, 0.1f, 0.2f, 0.9f, 0.6f, 0.9f },
          { -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.0f, 0.5f, 0.0f } },
        { "mirrored source", { 10, 0, 0, 0, 10, 1 }, { 0, 0, 0, 16, 32, 1 },
          { 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f },
          { -1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f } },
    };
    for (const raster_case &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log(QV_LOG_WARN);
        fallback_gpu_config cfg;
        cfg.raster_blit = true;
        fallback_gpu fb(log.log(), cfg);
        // The source is sampleable but not storable and the destination renderable but not
        // storable, so the blit has to be drawn.
        qv_tex src = fb.texture("rgba8", 10, 10, 0, "s");
        qv_tex dst = fb.texture("rgba8", 16, 32, 0, "r");
        ASSERT_TRUE(src && dst);
        qv_tex_blit_params bp = {};
        bp.src = src;
        bp.dst = dst;
        bp.src_rc = c.src_rc;
        bp.dst_rc = c.dst_rc;
        bp.sample_mode = QV_TEX_SAMPLE_LINEAR;
        qv_tex_blit(fb.gpu, &bp);
        ASSERT_TRUE(fb.last_blit_ok) << log.dump();
        ASSERT_EQ(fb.runs.size(), 1u);
        const fallback_pass &pass = fb.passes[0];
        const fallback_run &run = fb.runs[0];
        EXPECT_EQ(pass.type, QV_PASS_RASTER);
        EXPECT_NE(pass.glsl.find("textureLod("), std::string::npos);
        EXPECT_EQ(run.target, dst);
        EXPECT_EQ(run.vertex_count, 4);

        // The texture coordinate comes first, the position last.
        ASSERT_EQ(pass.attribs.size(), 2u);
        const std::vector<float> tc = corners(pass, run, 0);
        const std::vector<float> pos = corners(pass, run, 1);
        ASSERT_EQ(tc.size(), 8u);
        ASSERT_EQ(pos.size(), 8u);
        // Eight floats are four corners of two coordinates, so index 5 is the y of the third
        // corner.
        for (int i = 0; i < 8; i++) {
            EXPECT_NEAR(tc[i], c.tex_coord[i], 1e-6) << "tex_coord " << i;
            EXPECT_NEAR(pos[i], c.position[i], 1e-6) << "position " << i;
        }
        EXPECT_TRUE(all_compile(fb));
        EXPECT_EQ(log.count_level(QV_LOG_ERROR), 0) << log.dump();
    }
}

} // namespace
