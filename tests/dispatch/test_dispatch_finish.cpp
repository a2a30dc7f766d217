// Finishing shaders into targets, compute upgrades, targetless compute and
// caller geometry on the recording backend: rectangles and loading,
// transposition, group counts, vertex transforms and flips, and every
// refusal.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dispatch/dispatch_test.h"

namespace {

// The corners of the attribute `attr` of a recorded run.
std::vector<std::vector<float>> corners(const recorded_pass &p, const recorded_run &r, size_t attr)
{
    std::vector<std::vector<float>> out;
    const int comps = p.attribs[attr].fmt->num_components;
    for (int k = 0; k < r.vertex_count; k++)
        out.push_back(floats_at(r.vertex_data, k * p.vertex_stride + p.attribs[attr].offset, comps));
    return out;
}

// The value of the pass variable at `idx` of the shader's variables, wherever
// it was written in the run (push constants or the uniform buffer), read as
// `rows` rows of `len` floats.
std::vector<float> var_value(const dispatch_gpu &rec, const qv_dispatch_pass *pass,
                             const recorded_run &run, int idx, int rows, int len)
{
    // Push constants are read from the run itself; any other kind of variable is looked up among
    // the writes to the pass's uniform buffer.
    const qv_pass_var &pv = pass->vars[idx];
    std::vector<float> out;
    for (int r = 0; r < rows; r++) {
        // Rows are `stride` bytes apart rather than packed: a mat2 at offset 0 with a stride of 16
        // has its second row at byte 16, not 8.
        const size_t at = pv.layout.offset + (size_t) r * pv.layout.stride;
        std::vector<float> row;
        if (pv.type == QV_PASS_VAR_PUSHC) {
            row = floats_at(run.push_constants, at, len);
        } else {
            // The writes are recorded for the backend as a whole, not per run, so the last
            // matching one wins. If none matches, the row stays empty and the result comes out
            // short, which is why the vertex test checks the size before copying.
            for (const recorded_write &w : rec.writes) {
                // A write may cover more than this variable. A row is found when its `len` floats
                // of 4 bytes lie wholly inside the written range, and it is then read relative to
                // the start of that write.
                if (w.buf == pass->ubo && w.offset <= at && at + (size_t) len * 4 <= w.offset + w.data.size())
                    row = floats_at(w.data, at - w.offset, len);
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// A rectangle and what the recorded pass must show for it. Scissors are expected in ascending
// order and inside the target, while the corner positions keep the direction and the overhang of
// `rect`.
struct rect_case {
    const char *name;
    qv_rect2d rect;
    bool blend;
    qv_rect2d scissors;
    // False is expected just where the clamped rectangle covers the whole target and nothing is
    // blended; otherwise old pixels still matter and must be loaded.
    bool load;
    // A pixel x maps to 2 * x / 32 - 1. For "sub", x 8 to 24 gives -0.5 to 0.5 and y 4 to 20 gives
    // -0.75 to 0.25; for "clamped", x = -8 gives -1.5. Equal ends on an axis mean its full extent,
    // so "default_y" with y 5 to 5 spans -1 to 1.
    float x0, y0, x1, y1; // the position's first and last corner, device coordinates
};

// Target 32x32.
const rect_case rect_cases[] = {
    { "whole", { 0, 0, 0, 0 }, false, { 0, 0, 32, 32 }, false, -1, -1, 1, 1 },
    { "sub", { 8, 4, 24, 20 }, false, { 8, 4, 24, 20 }, true, -0.5f, -0.75f, 0.5f, 0.25f },
    { "reversed_x", { 24, 4, 8, 20 }, false, { 8, 4, 24, 20 }, true, 0.5f, -0.75f, -0.5f, 0.25f },
    { "blend", { 0, 0, 0, 0 }, true, { 0, 0, 32, 32 }, true, -1, -1, 1, 1 },
    { "default_y", { 8, 5, 16, 5 }, false, { 8, 0, 16, 32 }, true, -0.5f, -1, 0, 1 },
    { "clamped", { -8, 0, 40, 32 }, false, { 0, 0, 32, 32 }, false, -1.5f, -1, 1.5f, 1 },
};

} // namespace

class RectTest : public DispatchTest, public ::testing::WithParamInterface<rect_case> {};

TEST_P(RectTest, RectangleGivesScissorsLoadAndPositions)
{
    const rect_case &c = GetParam();
    start(gl_config());
    qv_tex target = rec->texture(32, 32);
    ASSERT_TRUE(finish(colour_shader(), target, c.rect, c.blend ? &qv_alpha_overlay : nullptr)) << log.dump();

    ASSERT_EQ(rec->passes.size(), 1u);
    ASSERT_EQ(rec->runs.size(), 1u);
    const recorded_pass &p = rec->passes[0];
    const recorded_run &r = rec->runs[0];
    EXPECT_EQ(p.type, QV_PASS_RASTER);
    // Four vertices as a strip make the two triangles of the rectangle, which fixes the corner
    // order checked below: along x first, then along y.
    EXPECT_EQ(p.vertex_type, QV_PRIM_TRIANGLE_STRIP);
    EXPECT_EQ(p.load_target, c.load);
    EXPECT_EQ(p.blend, c.blend);
    EXPECT_EQ(r.scissors.x0, c.scissors.x0);
    EXPECT_EQ(r.scissors.y0, c.scissors.y0);
    EXPECT_EQ(r.scissors.x1, c.scissors.x1);
    EXPECT_EQ(r.scissors.y1, c.scissors.y1);
    EXPECT_EQ(r.vertex_count, 4);

    const std::vector<std::vector<float>> pos = corners(p, r, p.attribs.size() - 1);
    ASSERT_EQ(pos.size(), 4u);
    EXPECT_EQ(pos[0], (std::vector<float>{ c.x0, c.y0 }));
    EXPECT_EQ(pos[1], (std::vector<float>{ c.x1, c.y0 }));
    EXPECT_EQ(pos[2], (std::vector<float>{ c.x0, c.y1 }));
    EXPECT_EQ(pos[3], (std::vector<float>{ c.x1, c.y1 }));
}

INSTANTIATE_TEST_SUITE_P(Dispatch, RectTest, ::testing::ValuesIn(rect_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A shader with a fixed output size is dispatched twice into the same 50x100 rectangle: refused as
// it stands, accepted once it is marked as transposed.
TEST_F(DispatchTest, OutputSizeMustMatchUnlessTransposed)
{
    start(gl_config());
    qv_tex target = rec->texture(128, 128);
    const qv_rect2d rect = { 0, 0, 50, 100 };

    qv_shader sh = qv_dispatch_begin(dp);
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 100, 50));
    qv_str_builder_const_str(sh->body, "vec4 color = vec4(1.0);\n");
    EXPECT_FALSE(finish(sh, target, rect));
    EXPECT_GE(log.find("Trying to dispatch a shader with explicit output size requirements 100x50 "
                       "using a target rect of size 50x100.", QV_LOG_ERROR), 0) << log.dump();
    EXPECT_EQ(pass_creates(), 0);

    sh = qv_dispatch_begin(dp);
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 100, 50));
    // With the flag set, the 50x100 rectangle counts as 100x50 from the shader's side and meets
    // the requirement.
    sh->transpose = true;
    qv_str_builder_const_str(sh->body, "vec4 color = vec4(1.0);\n");
    ASSERT_TRUE(finish(sh, target, rect)) << log.dump();

    // The corners are given swapped and the vertex shader swaps them back:
    // the shader's x axis runs along the target's y axis.
    ASSERT_EQ(rec->runs.size(), 1u);
    const recorded_pass &p = rec->passes[0];
    const recorded_run &r = rec->runs[0];
    EXPECT_NE(p.vertex_shader.find(" * va_pos; \n"), std::string::npos) << p.vertex_shader;
    const qv_dispatch_pass *pass = dp->passes[0];
    // The projection is read as the last variable of the pass. Its value 0, 1, 1, 0 is the matrix
    // that turns (x, y) into (y, x).
    const std::vector<float> proj = var_value(*rec, pass, r, pass->num_vars - 1, 2, 2);
    ASSERT_EQ(proj, (std::vector<float>{ 0, 1, 1, 0 }));

    // The far ends of the rectangle in device coordinates: 50 of 128 gives -0.21875 and 100 of 128
    // gives 0.5625, both exact in binary.
    const float x1 = 2.0f * 50 / 128 - 1, y1 = 2.0f * 100 / 128 - 1;
    const std::vector<std::vector<float>> pos = corners(p, r, p.attribs.size() - 1);
    auto swapped = [&](int k) { return std::vector<float>{ pos[(size_t) k][1], pos[(size_t) k][0] }; };
    EXPECT_EQ(swapped(0), (std::vector<float>{ -1, -1 }));
    EXPECT_EQ(swapped(1), (std::vector<float>{ -1, y1 }));
    EXPECT_EQ(swapped(2), (std::vector<float>{ x1, -1 }));
    EXPECT_EQ(swapped(3), (std::vector<float>{ x1, y1 }));
}

namespace {

// A target format, rectangle and blend mode, with the group counts, start pixel and shader text
// expected when the dispatch runs as compute. The raster entry leaves these empty, since the test
// returns before reading them.
struct compute_case {
    const char *name;
    const char *format;
    qv_rect2d rect;
    bool blend;
    bool transpose;
    bool compute;  // runs as a compute pass
    // Groups of 16x16 pixels, rounded up: 100 / 16 = 6.25 gives 7 and 50 / 16 = 3.125 gives 4. The
    // transposed case covers 50x100 pixels but expects the same counts, because groups are laid
    // out along the shader's own axes.
    int groups[2];
    // The pixel where the shader's origin lands. A rectangle from 100 down to 0 starts at pixel
    // 99, since its upper end is exclusive; likewise 50 gives 49.
    int base[2];
    const char *dir;
};

// The Vulkan configuration with a compute queue added, so that a shader written for raster may be
// run as compute instead.
recording_gpu_config compute_config()
{
    recording_gpu_config cfg = vulkan_config();
    cfg.limits.compute_queues = 1;
    return cfg;
}

// Target 128x128.
const compute_case compute_cases[] = {
    { "forward", "rgba8", { 0, 0, 100, 50 }, false, false, true, { 7, 4 }, { 0, 0 }, "ivec2 dir = ivec2(1, 1);\n" },
    { "reversed", "rgba8", { 100, 50, 0, 0 }, false, false, true, { 7, 4 }, { 99, 49 }, "ivec2 dir = ivec2(-1, -1);\n" },
    { "blend_readwrite", "rgba8", { 0, 0, 100, 50 }, true, false, true, { 7, 4 }, { 0, 0 }, "vec4 orig = imageLoad(" },
    { "transposed", "rgba8", { 0, 0, 50, 100 }, false, true, true, { 7, 4 }, { 0, 0 }, ".yx;\n" },
    { "blend_without_readwrite", "rgba16", { 0, 0, 100, 50 }, true, false, false, {}, {}, nullptr },
};

} // namespace

class ComputeUpgradeTest : public DispatchTest, public ::testing::WithParamInterface<compute_case> {};

// Dispatches a fragment-style shader and checks whether it became a compute pass that writes the
// target as a storage image. Blending in compute has to read the old pixel first, so a format
// without that access must stay with raster.
TEST_P(ComputeUpgradeTest, StorableTargetRunsAsComputeWhereAllowed)
{
    const compute_case &c = GetParam();
    start(compute_config());
    qv_tex target = rec->texture(128, 128, c.format);

    qv_shader sh = qv_dispatch_begin(dp);
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
    sh->transpose = c.transpose;
    const qv_rect2df coords = { 0.0f, 0.0f, 1.0f, 1.0f };
    const char *coord = qv_shader_add_attr_vec2(sh, "coord", &coords);
    // The body uses an interpolated attribute and gl_FragCoord, neither of which a compute shader
    // has, so the generated text must supply both.
    qv_str_builder_printf(sh->body, "vec4 color = vec4(%s, gl_FragCoord.x, 1.0);\n", coord);
    ASSERT_TRUE(finish(sh, target, c.rect, c.blend ? &qv_alpha_overlay : nullptr)) << log.dump();

    ASSERT_EQ(rec->passes.size(), 1u);
    ASSERT_EQ(rec->runs.size(), 1u);
    const recorded_pass &p = rec->passes[0];
    const recorded_run &r = rec->runs[0];
    if (!c.compute) {
        EXPECT_EQ(p.type, QV_PASS_RASTER);
        return;
    }
    ASSERT_EQ(p.type, QV_PASS_COMPUTE);
    EXPECT_EQ(r.groups[0], c.groups[0]);
    EXPECT_EQ(r.groups[1], c.groups[1]);
    EXPECT_EQ(r.groups[2], 1);
    EXPECT_NE(p.glsl_shader.find(c.dir), std::string::npos) << p.glsl_shader;
    EXPECT_NE(p.glsl_shader.find("layout (local_size_x = 16, local_size_y = 16) in;\n"), std::string::npos);
    ASSERT_FALSE(p.descriptors.empty());
    const qv_desc &image = p.descriptors.back();
    EXPECT_EQ(image.type, QV_DESC_STORAGE_IMAGE);
    EXPECT_EQ(image.access, c.blend ? QV_DESC_ACCESS_READWRITE : QV_DESC_ACCESS_WRITEONLY);
    EXPECT_EQ(r.bindings.back(), (const void *) target);

    // Variables: "out_scale" over the shader's 100x50, the coordinate's four
    // corners, then "base".
    const qv_dispatch_pass *pass = dp->passes[0];
    ASSERT_EQ(pass->num_vars, 6);
    // The scale is the reciprocal of the size as the shader sees it, 100x50 even in the transposed
    // case, whose rectangle is 50x100.
    EXPECT_EQ(var_value(*rec, pass, r, 0, 1, 2), (std::vector<float>{ 1 / 100.0f, 1 / 50.0f }));
    std::vector<float> base_bits = var_value(*rec, pass, r, 5, 1, 2);
    int base[2];
    // `base` holds integers, but `var_value` returns their bytes as floats. The bits have to be
    // copied back; a numeric cast would turn the tiny float whose bits spell 99 into 0.
    memcpy(base, base_bits.data(), sizeof(base));
    EXPECT_EQ(base[0], c.base[0]);
    EXPECT_EQ(base[1], c.base[1]);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, ComputeUpgradeTest, ::testing::ValuesIn(compute_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A compute dispatch without a target has no rectangle to size it. Its group counts come from the
// given area instead, rounded up per axis: 100 / 16 gives 7 and 30 / 8 = 3.75 gives 4.
TEST_F(DispatchTest, TargetlessComputeDerivesGroupsFromItsArea)
{
    start(vulkan_config());
    qv_shader sh = qv_dispatch_begin(dp);
    ASSERT_TRUE(qv_shader_try_compute(sh, 16, 8, false, 0));
    const qv_rect2df coords = { 0.0f, 0.0f, 1.0f, 1.0f };
    const char *coord = qv_shader_add_attr_vec2(sh, "coord", &coords);
    qv_str_builder_printf(sh->body, "vec2 unused = %s;\n", coord);

    qv_dispatch_compute_params params = {};
    params.shader = &sh;
    params.width = 100;
    params.height = 30;
    ASSERT_TRUE(qv_dispatch_compute(dp, &params)) << log.dump();
    ASSERT_EQ(rec->runs.size(), 1u);
    EXPECT_EQ(rec->runs[0].groups[0], 7);
    EXPECT_EQ(rec->runs[0].groups[1], 4);
    EXPECT_EQ(rec->runs[0].groups[2], 1);
    EXPECT_NE(rec->passes[0].glsl_shader.find("_map(gl_GlobalInvocationID)) \n"), std::string::npos);
}

namespace {

// A way of reading the caller's coordinates, flipped or not, and where two opposite corners of
// that space must land on the target.
struct vertex_case {
    const char *name;
    qv_vertex_coords coords;
    bool flipped;
    // Zero stands for the target's size in pixels, used by the absolute cases: their far corner is
    // (64, 32).
    float span; // the far corner in the caller's units
    float far_y;  // where it lands
    float near_y; // where (0, 0) lands
    float near_x;
};

// Target 64x32; (0, 0) and (span, span) are mapped.
const vertex_case vertex_cases[] = {
    { "absolute", QV_VERTEX_COORDS_ABSOLUTE, false, 0, 1, -1, -1 },
    { "absolute_flipped", QV_VERTEX_COORDS_ABSOLUTE, true, 0, -1, 1, -1 },
    { "relative", QV_VERTEX_COORDS_RELATIVE, false, 1, 1, -1, -1 },
    { "relative_flipped", QV_VERTEX_COORDS_RELATIVE, true, 1, -1, 1, -1 },
    { "normalized", QV_VERTEX_COORDS_NORMALIZED, false, 1, 1, 0, 0 },
    // Device coordinates flip around 0: y' = -y.
    { "normalized_flipped", QV_VERTEX_COORDS_NORMALIZED, true, 1, -1, 0, 0 },
};

} // namespace

class VertexTest : public DispatchTest, public ::testing::WithParamInterface<vertex_case> {};

// Draws the same triangle in two frames, then rebuilds the transform from the recorded variables
// and applies it to two points on the CPU. The triangle's own coordinates do not matter for that
// check.
TEST_P(VertexTest, PositionsMapToDeviceCoordinates)
{
    const vertex_case &c = GetParam();
    start(gl_config());
    qv_tex target = rec->texture(64, 32);
    qv_gpu gpu = rec->gpu;

    // The position is the second entry but the first in memory, so array order and byte offset
    // disagree; the dispatch must go by `vertex_position_idx` and the offsets.
    const qv_vertex_attrib attribs[2] = {
        { "vcol", qv_find_named_fmt(gpu, "rgba32f"), 8, 0 },
        { "vpos", qv_find_named_fmt(gpu, "rg32f"), 0, 0 },
    };
    // Each vertex is two position floats followed by four colour floats, 24 bytes in all, matching
    // the stride and the colour's offset of 8.
    const float vertices[3][6] = {
        { 0, 0, 1, 0, 0, 1 }, { 1, 0, 0, 1, 0, 1 }, { 0, 1, 0, 0, 1, 1 },
    };

    for (int frame = 0; frame < 2; frame++) {
        qv_shader sh = colour_shader("vcol");
        qv_dispatch_vertex_params params = {};
        params.shader = &sh;
        params.target = target;
        // The second frame clips rows 4 to 12 of the caller's space.
        if (frame == 1)
            params.scissors = { 0, 4, 64, 12 };
        params.vertex_attribs = attribs;
        params.num_vertex_attribs = 2;
        params.vertex_stride = 24;
        params.vertex_position_idx = 1;
        params.vertex_coords = c.coords;
        params.vertex_flipped = c.flipped;
        params.vertex_type = QV_PRIM_TRIANGLE_LIST;
        params.vertex_count = 3;
        params.vertex_data = vertices;
        ASSERT_TRUE(qv_dispatch_vertex(dp, &params)) << log.dump();
        EXPECT_EQ(sh, nullptr);
    }

    // The frames differ in scissors alone, which are given per run, so both share one pass.
    ASSERT_EQ(pass_creates(), 1);
    ASSERT_EQ(rec->runs.size(), 2u);
    const recorded_pass &p = rec->passes[0];
    // The caller's geometry may leave parts of the target uncovered, so the old contents have to
    // be kept.
    EXPECT_TRUE(p.load_target);
    EXPECT_EQ(p.vertex_stride, 24u);
    EXPECT_EQ(p.attribs[0].offset, 8u);
    EXPECT_EQ(p.attribs[0].location, 0);
    EXPECT_EQ(p.attribs[1].location, 1);
    const recorded_run &r = rec->runs[0];
    EXPECT_EQ(r.vertex_data.size(), sizeof(vertices));
    EXPECT_EQ(r.scissors.y1, 32) << "all-zero scissors mean the whole target, flipped or not";
    // A flip mirrors the rows of the 32 high target: 4 to 12 becomes 32 - 12 = 20 to 32 - 4 = 28.
    EXPECT_EQ(rec->runs[1].scissors.y0, c.flipped ? 20 : 4);
    EXPECT_EQ(rec->runs[1].scissors.y1, c.flipped ? 28 : 12);

    // The transform is "proj" (when not the identity) then "offset" (when
    // not zero), after the shader's own variables (none here).
    const qv_dispatch_pass *pass = dp->passes[0];
    // Identity and zero are the values of a transform variable that the pass leaves out, so one
    // formula serves the six cases.
    float m[4] = { 1, 0, 0, 1 }, off[2] = { 0, 0 };
    const bool has_proj = c.coords != QV_VERTEX_COORDS_NORMALIZED || c.flipped;
    const bool has_offset = c.coords != QV_VERTEX_COORDS_NORMALIZED;
    ASSERT_EQ(pass->num_vars, (int) has_proj + (int) has_offset);
    if (has_proj) {
        const std::vector<float> v = var_value(*rec, pass, r, 0, 2, 2);
        ASSERT_EQ(v.size(), 4u);
        std::copy(v.begin(), v.end(), m);
    }
    if (has_offset) {
        const std::vector<float> v = var_value(*rec, pass, r, pass->num_vars - 1, 1, 2);
        ASSERT_EQ(v.size(), 2u);
        std::copy(v.begin(), v.end(), off);
    }
    auto apply = [&](float x, float y) {
        // Column-major: m[0], m[1] is the first column.
        return std::vector<float>{ m[0] * x + m[2] * y + off[0], m[1] * x + m[3] * y + off[1] };
    };
    const float fx = c.span ? c.span : 64, fy = c.span ? c.span : 32;
    EXPECT_EQ(apply(0, 0), (std::vector<float>{ c.near_x, c.near_y }));
    EXPECT_EQ(apply(fx, fy), (std::vector<float>{ 1, c.far_y }));
}

INSTANTIATE_TEST_SUITE_P(Dispatch, VertexTest, ::testing::ValuesIn(vertex_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every refusal logs its reason, returns false and still consumes the shader.
TEST_F(DispatchTest, RefusalsLogAndConsumeTheShader)
{
    start(gl_config());
    qv_gpu gpu = rec->gpu;
    qv_tex target = rec->texture(16, 16);
    // These two formats give the refusals for a target that cannot be rendered to and for one that
    // compute cannot store to.
    qv_tex not_renderable = rec->texture(16, 16, "r32u");
    qv_tex not_storable = rec->texture(16, 16, "rg32f");
    const qv_vertex_attrib pos = { "vpos", qv_find_named_fmt(gpu, "rg32f"), 0, 0 };
    const float tri[3][2] = { { 0, 0 }, { 1, 0 }, { 0, 1 } };

    // Hands over one valid triangle, so a refusal comes from the shader or the position index. The
    // pointer must be cleared even though the dispatch fails.
    auto vertex = [&](qv_shader sh, int pos_idx) {
        qv_dispatch_vertex_params params = {};
        params.shader = &sh;
        params.target = target;
        params.vertex_attribs = &pos;
        params.num_vertex_attribs = 1;
        params.vertex_stride = 8;
        params.vertex_position_idx = pos_idx;
        params.vertex_count = 3;
        params.vertex_data = tri;
        const bool ok = qv_dispatch_vertex(dp, &params);
        EXPECT_EQ(sh, nullptr);
        return ok;
    };
    auto compute = [&](qv_shader sh, int w, int h, int groups) {
        qv_dispatch_compute_params params = {};
        params.shader = &sh;
        params.width = w;
        params.height = h;
        for (int &g : params.dispatch_size)
            g = groups;
        const bool ok = qv_dispatch_compute(dp, &params);
        EXPECT_EQ(sh, nullptr);
        return ok;
    };
    auto computing = [&]() {
        qv_shader sh = colour_shader();
        EXPECT_TRUE(qv_shader_try_compute(sh, 8, 8, false, 0));
        return sh;
    };
    const qv_rect2df unit = { 0, 0, 1, 1 };

    struct refusal {
        const char *message;
        std::function<bool()> run;
    } cases[] = {
        { "Trying to dispatch a failed shader.",
          [&] { qv_shader sh = colour_shader(); sh->failed = true; return finish(sh, target); } },
        { "Trying to dispatch non-mutable shader?",
          [&] { qv_shader sh = colour_shader(); qv_shader_finalize_text(sh); return finish(sh, target); } },
        { "Trying to dispatch shader with incompatible signature!",
          [&] { return finish(qv_dispatch_begin(dp), target); } },
        { "Trying to dispatch a shader using an invalid target texture. The target must be a "
          "renderable 2D texture.",
          [&] { return finish(colour_shader(), not_renderable); } },
        { "Trying to dispatch using a compute shader with a non-storable or incompatible target "
          "texture.",
          [&] { return finish(computing(), not_storable); } },
        { "Trying to dispatch without parameters!",
          [&] { return qv_dispatch_finish(dp, nullptr); } },
        { "Trying to dispatch a non-compute shader using `qv_dispatch_compute`!",
          [&] { return compute(colour_shader(), 16, 16, 0); } },
        { "Trying to dispatch a targetless compute shader that uses vertex attributes, this "
          "requires specifying the size of the effective rendering area!",
          [&] {
              // A group count of 1 is given, yet that is not enough: without a width and height
              // the attribute cannot be mapped across the area.
              qv_shader sh = computing();
              qv_shader_add_attr_vec2(sh, "coord", &unit);
              return compute(sh, 0, 0, 1);
          } },
        { "Trying to dispatch a compute shader with a zero dispatch size and no effective area "
          "(width and height)!",
          [&] { return compute(computing(), 0, 0, 0); } },
        { "Trying to dispatch a compute shader using qv_dispatch_vertex.",
          [&] { return vertex(computing(), 0); } },
        { "Trying to dispatch a custom vertex shader with already attached vertex attributes.",
          [&] {
              // Caller geometry brings its own attributes, so a shader that already has one must
              // be turned down.
              qv_shader sh = colour_shader();
              qv_shader_add_attr_vec2(sh, "coord", &unit);
              return vertex(sh, 0);
          } },
        { "Trying to dispatch a transposed shader using qv_dispatch_vertex, unlikely to be "
          "correct. Erroring as a safety precaution!",
          [&] { qv_shader sh = colour_shader(); sh->transpose = true; return vertex(sh, 0); } },
        { "Vertex position index out of range?", [&] { return vertex(colour_shader(), 1); } },
    };

    for (const refusal &c : cases) {
        SCOPED_TRACE(c.message);
        // Without this, a message left by an earlier case could satisfy the search.
        log.clear();
        EXPECT_FALSE(c.run());
        EXPECT_GE(log.find(c.message, QV_LOG_ERROR), 0) << log.dump();
    }
    EXPECT_EQ(pass_creates(), 0);
    EXPECT_TRUE(rec->runs.empty());
}

// A pass whose creation failed stays cached: no second compile attempt.
TEST_F(DispatchTest, FailedPassIsNotCompiledAgain)
{
    start(gl_config());
    // Makes the backend turn down pass creation, so each dispatch below fails after its shader has
    // been accepted.
    rec->refuse = true;
    qv_tex target = rec->texture(16, 16);
    for (int frame = 0; frame < 3; frame++) {
        EXPECT_FALSE(finish(colour_shader(), target));
        qv_dispatch_reset_frame(dp);
    }
    // Three failed dispatches, one creation: the failed entry is found again and answers for the
    // later frames.
    EXPECT_EQ(pass_creates(), 1);
    EXPECT_EQ(dp->passes.num, 1);
    EXPECT_GE(log.find("Failed creating render pass for dispatch", QV_LOG_ERROR), 0);
    EXPECT_TRUE(rec->runs.empty());
}
