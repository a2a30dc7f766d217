// Shader composition: requirements, compute requests, merging, the assembled
// text with its description, and the random-number generator.
#include <cstring>
#include <string>
#include <vector>

#include "glsl_check.h"

namespace {

// Tests how a shader object is built up step by step and turned into GLSL text, using a capturing
// log and a dummy GPU. Most tests follow one path: allocate with params, state an input signature
// and size with qv_shader_require, append text to the prelude, header, body and footer builders,
// then finalize and compile the result. Table-driven cases run a fresh shader each, and compare
// its fields as well as the exact log line of a refusal. Two kinds of refusal are kept apart: a
// broken requirement fails the shader for good, while a refused compute request or merge leaves it
// usable. Expected names such as _1_main depend on the params' id and on the order in which
// identifiers are taken, so adding a call in the middle of a test shifts them.
qv_shader_params params_for(qv_gpu gpu, uint8_t id = 0)
{
    // Zeroing everything first matters beyond gpu and id: the glsl part stays empty, so the GPU's
    // own GLSL capabilities apply unless a test fills it in.
    qv_shader_params params = {};
    params.gpu = gpu;
    params.id = id;
    return params;
}

// ---------------------------------------------------------------------------
// Requirements

struct Require {
    // One call of qv_shader_require with its expected outcome. A size of 0 means that the step
    // demands nothing on that axis. Successful steps leave out error, which then becomes null and
    // is not read.
    qv_shader_sig insig;
    int w, h;
    bool ok;
    const char *error; // the error line of a refusal
};

TEST(ShaderRequire, SequencesOfRequirements)
{
    // Shared by two cases. The current output is COLOR in both, because a first successful
    // requirement sets it, so a later step that asks for no input cannot follow.
    const char *const color_vs_none = "Illegal sequence of shader operations! Current output "
                                      "signature is 'QV_SHADER_SIG_COLOR', but called operation "
                                      "expects 'QV_SHADER_SIG_NONE'!";
    // Each case lists steps for one shader, then the input signature and size it must end with.
    // The input is fixed by the first step: after NONE then COLOR it is still NONE. Sizes gather
    // per axis: 1920x0 followed by 0x1080 gives 1920x1080, and 0x720 then clashes on the height
    // alone. The final values also show that a refused step changes neither input nor size.
    const struct {
        const char *what;
        std::vector<Require> steps;
        qv_shader_sig input;
        int w, h;
    } cases[] = {
        { "colour input",
          { { QV_SHADER_SIG_COLOR, 0, 0, true }, { QV_SHADER_SIG_COLOR, 0, 0, true },
            { QV_SHADER_SIG_NONE, 0, 0, false, color_vs_none } },
          QV_SHADER_SIG_COLOR, 0, 0 },
        { "no input",
          { { QV_SHADER_SIG_NONE, 0, 0, true }, { QV_SHADER_SIG_COLOR, 0, 0, true } },
          QV_SHADER_SIG_NONE, 0, 0 },
        { "sampler input only first",
          { { QV_SHADER_SIG_SAMPLER, 0, 0, true },
            { QV_SHADER_SIG_SAMPLER, 0, 0, false,
              "Illegal sequence of shader operations! Current output signature is "
              "'QV_SHADER_SIG_COLOR', but called operation expects 'QV_SHADER_SIG_SAMPLER'!" } },
          QV_SHADER_SIG_SAMPLER, 0, 0 },
        { "sizes",
          { { QV_SHADER_SIG_NONE, 1920, 1080, true }, { QV_SHADER_SIG_COLOR, 0, 0, true },
            { QV_SHADER_SIG_COLOR, 1920, 1080, true },
            { QV_SHADER_SIG_COLOR, 1280, 720, false,
              "Illegal sequence of shader operations: Incompatible output size requirements "
              "1920x1080 and 1280x720" } },
          QV_SHADER_SIG_NONE, 1920, 1080 },
        { "size per axis",
          { { QV_SHADER_SIG_COLOR, 1920, 0, true }, { QV_SHADER_SIG_COLOR, 0, 1080, true },
            { QV_SHADER_SIG_COLOR, 0, 720, false,
              "Illegal sequence of shader operations: Incompatible output size requirements "
              "1920x1080 and 0x720" } },
          QV_SHADER_SIG_COLOR, 1920, 1080 },
        { "failed stays failed",
          { { QV_SHADER_SIG_COLOR, 0, 0, true }, { QV_SHADER_SIG_NONE, 0, 0, false, color_vs_none },
            { QV_SHADER_SIG_COLOR, 0, 0, false, "Attempting to modify a failed shader!" } },
          QV_SHADER_SIG_COLOR, 0, 0 },
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CapturingLog cap;
        qv_shader sh = qv_shader_alloc(cap.log, nullptr);
        for (const Require &r : c.steps) {
            // Cleared before each step so that the counts below see only what this call logged;
            // otherwise an error from an earlier step would break the check of a later one.
            cap.lines.clear();
            EXPECT_EQ(qv_shader_require(sh, r.insig, r.w, r.h), r.ok);
            if (r.ok) {
                EXPECT_EQ(cap.count_at_most(QV_LOG_ERROR), 0) << cap.dump();
                // The output is COLOR after every accepted step, even one that takes a sampler,
                // which is why a second SAMPLER requirement is refused.
                EXPECT_EQ(sh->output, QV_SHADER_SIG_COLOR);
            } else {
                EXPECT_TRUE(qv_shader_is_failed(sh));
                EXPECT_EQ(cap.count(QV_LOG_ERROR, r.error), 1) << cap.dump();
            }
        }
        // Checked after the refusals too, so a requirement that stored its size before finding the
        // conflict would be caught here.
        EXPECT_EQ(sh->input, c.input);
        EXPECT_EQ(sh->output_w, c.w);
        EXPECT_EQ(sh->output_h, c.h);
        qv_shader_free(&sh);
    }

    // After finalisation every requirement fails and fails the shader.
    CapturingLog cap;
    qv_shader sh = qv_shader_alloc(cap.log, nullptr);
    // Finalizing needs no body text here; it is done only to make the shader immutable before the
    // next requirement.
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0));
    ASSERT_NE(qv_shader_finalize(sh), nullptr);
    EXPECT_FALSE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0));
    EXPECT_EQ(cap.count(QV_LOG_ERROR, "Attempted to modify an immutable shader!"), 1);
    EXPECT_TRUE(qv_shader_is_failed(sh));
    qv_shader_free(&sh);
}

// ---------------------------------------------------------------------------
// Compute requests

struct Request {
    // The requested group width and height. A flexible request may be adjusted to fit the limits
    // or other requests, while a fixed one must be met exactly or refused.
    int bw, bh;
    bool flexible;
    size_t shmem;
    bool ok;
    const char *trace; // the reason of a refusal
};

// The limits of a made-up GPU, the requests made on one shader in order, and the state it must
// hold afterwards. After a refusal the expected state is that of the last accepted request.
struct ComputeCase {
    const char *what;
    uint32_t threads, max_w, max_h;
    size_t max_shmem;
    std::vector<Request> requests;
    int w, h; // the final group size (0: not compute)
    bool flexible;
    size_t shmem;
};

TEST(ShaderCompute, RequestsCombineWithinTheGpuLimits)
{
    const char *const threads = "Disabling compute shader due to exceeded group thread count.";
    // In the first case 16x16 is 256 invocations; the width is cut to 8 and the height becomes 32,
    // which keeps 256. Two flexible requests take the larger value per axis: 32x8 and 8x16 give
    // 32x16, but 64x4 and 4x64 would give 64x64 = 4096, over the limit of 256. A fixed size wins
    // over a flexible one in either order. Shared memory adds up: 16 + 16 = 32 is accepted, while
    // 60 + 60 = 120 exceeds 100 and leaves 60.
    const ComputeCase cases[] = {
        { "flexible request shrinks", 256, 8, 1024, 1024,
          { { 16, 16, true, 0, true } }, 8, 32, true, 0 },
        { "fixed request too large", 256, 1024, 1024, 1024,
          { { 32, 32, false, 0, false, threads } }, 0, 0, false, 0 },
        { "equal fixed requests", 1024, 1024, 1024, 1024,
          { { 32, 1, false, 16, true }, { 32, 1, false, 16, true } }, 32, 1, false, 32 },
        { "different fixed requests", 1024, 1024, 1024, 1024,
          { { 32, 1, false, 16, true },
            { 16, 16, false, 16, false,
              "Disabling compute shader due to incompatible group sizes 32x1 and 16x16" } },
          32, 1, false, 16 },
        { "flexible after fixed", 1024, 1024, 1024, 1024,
          { { 32, 1, false, 0, true }, { 16, 16, true, 0, true } }, 32, 1, false, 0 },
        { "fixed after flexible", 1024, 1024, 1024, 1024,
          { { 16, 16, true, 0, true }, { 32, 1, false, 0, true } }, 32, 1, false, 0 },
        { "two flexible grow per dimension", 1024, 1024, 1024, 1024,
          { { 32, 8, true, 0, true }, { 8, 16, true, 0, true } }, 32, 16, true, 0 },
        { "two flexible over the thread count", 256, 256, 256, 1024,
          { { 64, 4, true, 8, true }, { 4, 64, true, 8, false, threads } }, 64, 4, true, 8 },
        { "shared memory runs out", 1024, 1024, 1024, 100,
          { { 16, 16, true, 60, true },
            { 16, 16, true, 60, false, "Disabling compute shader due to insufficient shmem" } },
          16, 16, true, 60 },
    };

    for (const ComputeCase &c : cases) {
        SCOPED_TRACE(c.what);
        CapturingLog cap;
        qv_shader_params params = {};
        // There is no GPU in these params, so the GLSL description has to come from here. It
        // starts from the dummy defaults, and only the four limits under test are replaced.
        params.glsl = qv_gpu_dummy_default_params.glsl;
        params.glsl.max_group_threads = c.threads;
        params.glsl.max_group_size[0] = c.max_w;
        params.glsl.max_group_size[1] = c.max_h;
        params.glsl.max_shmem_size = c.max_shmem;
        qv_shader sh = qv_shader_alloc(cap.log, &params);
        ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
        // With the signature NONE the generated function has no color parameter, so the body must
        // declare color itself or the compile check at the end would fail.
        qv_str_builder_const_str(sh->body, "vec4 color = vec4(1.0);\n");

        for (const Request &r : c.requests) {
            cap.lines.clear();
            EXPECT_EQ(qv_shader_try_compute(sh, r.bw, r.bh, r.flexible, r.shmem), r.ok);
            if (!r.ok) {
                EXPECT_EQ(cap.count(QV_LOG_TRACE, r.trace), 1) << cap.dump();
            }
            // Holds for refused requests as well: the shader merely does not become compute, or
            // keeps its earlier group size, and the caller can go on with it.
            EXPECT_FALSE(qv_shader_is_failed(sh));
        }
        EXPECT_EQ(qv_shader_is_compute(sh), c.w > 0);
        EXPECT_EQ(sh->group_size[0], c.w);
        EXPECT_EQ(sh->group_size[1], c.h);
        EXPECT_EQ(sh->flexible_work_groups, c.flexible);
        EXPECT_EQ(sh->shmem, c.shmem);

        // Only compute cases are finalized. This checks that the combined group size and shared
        // memory also reach the result, not just the shader's fields.
        if (c.w) {
            const qv_shader_result *res = qv_shader_finalize(sh);
            ASSERT_NE(res, nullptr);
            EXPECT_EQ(res->compute_group_size[0], c.w);
            EXPECT_EQ(res->compute_shmem, c.shmem);
            EXPECT_TRUE(compiles(res));
        }
        qv_shader_free(&sh);
    }
}

TEST(ShaderCompute, RefusedWithoutSupportOrAsFragmentShader)
{
    // Declared before the GPUs because they log into it: locals are destroyed in reverse order, so
    // the log outlives both.
    CapturingLog cap;
    TestGpu gpu(cap.log);
    TestGpu no_compute(cap.log, [](qv_gpu_dummy_params &p) { p.glsl.compute = false; });

    const struct {
        const char *what;
        qv_gpu gpu;
        bool params_glsl; // the params' own GLSL (without compute) decides
        bool fragment;
        const char *trace;
    } cases[] = {
        { "no GPU", nullptr, false, false,
          "Disabling compute shader due to missing `compute` support" },
        { "GPU without compute", no_compute.gpu, false, false,
          "Disabling compute shader due to missing `compute` support" },
        { "params without compute", gpu.gpu, true, false,
          "Disabling compute shader due to missing `compute` support" },
        { "fragment shader", gpu.gpu, false, true,
          "Disabling compute shader because shader is already marked as fragment shader" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qv_shader_params params = params_for(c.gpu);
        // Setting the version is enough to make the params' GLSL count. The rest of it is still
        // zero, so compute is false there and must win over gpu.gpu, which does support compute.
        if (c.params_glsl)
            params.glsl.version = 450;
        qv_shader sh = qv_shader_alloc(cap.log, &params);
        // The type is set directly, so the request meets a shader already bound to the fragment
        // stage although its GPU supports compute.
        if (c.fragment)
            sh->type = SH_FRAGMENT;
        cap.lines.clear();
        EXPECT_FALSE(qv_shader_try_compute(sh, 8, 8, true, 0));
        EXPECT_EQ(cap.count(QV_LOG_TRACE, c.trace), 1) << cap.dump();
        EXPECT_FALSE(qv_shader_is_compute(sh));
        // A refused request must not leave its shared memory or group size behind on the shader.
        EXPECT_EQ(sh->shmem, 0u);
        qv_shader_free(&sh);
    }
}

// ---------------------------------------------------------------------------
// Merging

// A sub-shader with one of everything, on prefix `id`.
qv_shader make_sub(qv_log log, qv_gpu gpu, uint8_t id, qv_tex tex, float value)
{
    qv_shader_params params = params_for(gpu, id);
    qv_shader sub = qv_shader_alloc(log, &params);
    // EXPECT rather than ASSERT, because ASSERT returns from the enclosing function without a
    // value and so works only in void functions.
    EXPECT_TRUE(qv_shader_require(sub, QV_SHADER_SIG_COLOR, 0, 0));
    const char *v = qv_shader_add_var_float(sub, "gain", value, false);
    const char *k = qv_shader_add_const_float(sub, "bias", 0.25f);
    const char *src = qv_shader_bind_tex(sub, tex, QV_TEX_ADDRESS_CLAMP, QV_TEX_SAMPLE_NEAREST,
                                         "src", nullptr, nullptr, nullptr);
    qv_str_builder_const_str(sub->prelude, "#define SUB_SCALE 2.0\n");
    // The helper is named after the sub-shader's own name, which carries its prefix, so it cannot
    // clash with a helper of a main shader that has another id. It also uses SUB_SCALE, so it
    // compiles only if the prelude comes before the header.
    qv_str_builder_printf(sub->header, "float %s_helper(float x) { return x * SUB_SCALE; }\n",
                          sub->name);
    qv_str_builder_printf(sub->body, "color = %s * color + vec4(%s_helper(%s));\n", v, sub->name, k);
    qv_str_builder_printf(sub->body, "color += texture(%s, vec2(0.5));\n", src);
    qv_shader_add_step(sub, "sub step");
    qv_shader_add_stepf(sub, "sub %s", "formatted");
    return sub;
}

TEST(ShaderMerge, SubShaderBecomesAFunction)
{
    CapturingLog cap;
    TestGpu gpu(cap.log);
    qv_tex_dummy_params tp = {};
    tp.w = tp.h = 16;
    tp.format = qv_find_named_fmt(gpu.gpu, "rgba8");
    qv_tex tex = qv_tex_dummy_create(gpu.gpu, &tp);

    qv_shader_params params = params_for(gpu.gpu);
    qv_shader sh = qv_shader_alloc(cap.log, &params);
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0));
    // Added before the merge so that the sub-shader's variable lands at index 1, not 0; the checks
    // on vars[1] below rely on this.
    qv_shader_add_var_float(sh, "main_gain", 3.0f, true);
    qv_shader_obj obj = nullptr;
    qv_shader sub = make_sub(cap.log, gpu.gpu, 1, tex, 1.5f);
    // Attaches an object to the sub-shader, giving the merge an entry in the obj list to carry
    // over as well.
    ASSERT_NE(qv_shader_obj_get(sub, &obj, QV_SHADER_OBJ_LUT, 4, nullptr), nullptr);

    const char *fn = qv_shader_merge_sub(sh, sub);
    ASSERT_NE(fn, nullptr);
    // Id 1 yields names starting with _8001, where id 0 starts at _1. The main function takes the
    // first number, so the first variable, gain, becomes _8002_gain.
    EXPECT_STREQ(fn, "_8001_main");
    // Its contents have moved out, so the sub-shader is marked failed and cannot be used again
    // until it is reset. The sum of the four counts is 0 only if each list is empty.
    EXPECT_TRUE(qv_shader_is_failed(sub));
    EXPECT_EQ(sub->vars.num + sub->descs.num + sub->consts.num + sub->obj.num, 0);
    ASSERT_EQ(sh->vars.num, 2);
    EXPECT_EQ(sh->descs.num, 1);
    EXPECT_EQ(sh->obj.num, 1);
    EXPECT_EQ(sh->descs[0].binding.object, tex);
    qv_str_builder_printf(sh->body, "color = %s(color);\n", fn);
    // Added after the merge, so the sub-shader's two steps come first in the description.
    qv_shader_add_step(sh, "main step");

    // The fault this guards against: a merged sub-shader that is reset and
    // reused must not write into the arena whose values `sh` now reads.
    const void *moved = sh->vars[1].data;
    float before;
    memcpy(&before, moved, 4);
    EXPECT_EQ(before, 1.5f);
    // Reset brings the failed sub-shader back to life, now with id 0. The hundred variables that
    // follow would overwrite 1.5 with 99.0 if the old memory were still shared with sh.
    qv_shader_reset(sub, &params);
    for (int i = 0; i < 100; i++)
        qv_shader_add_var_float(sub, "other", 99.0f, false);
    float after;
    memcpy(&after, sh->vars[1].data, 4);
    // The address is compared as well as the value, so moving the data elsewhere in the meantime
    // would also be noticed.
    EXPECT_EQ(sh->vars[1].data, moved);
    EXPECT_EQ(after, 1.5f);
    qv_shader_free(&sub); // the moved names and values live on in `sh`

    const qv_shader_result *res = qv_shader_finalize(sh);
    ASSERT_NE(res, nullptr);
    const std::string text = res->glsl;
    EXPECT_NE(text.find("#define SUB_SCALE 2.0\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vec4 _8001_main(vec4 color) {\n"), std::string::npos) << text;
    // The sub-shader's function must stand before the main one, since GLSL needs a function
    // declared before it is called.
    EXPECT_NE(text.find("return color;\n}\n\nvec4 _1_main(vec4 color) {\n"), std::string::npos)
        << text;
    EXPECT_STREQ(res->description, "sub step, sub formatted, main step");
    EXPECT_STREQ(res->variables[1].var.name, "_8002_gain");
    EXPECT_TRUE(compiles(res));

    qv_shader_free(&sh);
    qv_shader_obj_destroy(&obj);
    qv_tex_destroy(gpu.gpu, &tex);
}

TEST(ShaderMerge, RefusalsLeaveBothShadersUsable)
{
    CapturingLog cap;
    TestGpu gpu(cap.log);
    qv_tex_dummy_params tp = {};
    tp.w = tp.h = 16;
    tp.format = qv_find_named_fmt(gpu.gpu, "rgba8");
    qv_tex tex = qv_tex_dummy_create(gpu.gpu, &tp);

    // Each case gives the main shader and the sub-shader one conflict. Zero sizes and groups mean
    // no demand, so in the sizes case only the widths 640 and 320 clash, and in the block case
    // only the fixed groups 8x8 and 16x16.
    const struct {
        const char *what;
        uint8_t sub_id;
        int main_w, sub_w;
        int main_group, sub_group; // fixed square work groups, 0: none
        bool merged_before;
        const char *trace;
    } cases[] = {
        { "same prefix", 0, 0, 0, 0, 0, false, "Can't merge shaders: conflicting identifiers!" },
        { "sizes", 1, 640, 320, 0, 0, false,
          "Can't merge shaders: incompatible sizes: 640x0 and 320x0" },
        { "block sizes", 1, 0, 0, 8, 16, false,
          "Can't merge shaders: incompatible block sizes or exceeded shared memory resource "
          "capabilities" },
        { "merged before", 1, 0, 0, 0, 0, true,
          "Can't merge shaders: the sub-shader is failed or finalized!" },
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qv_shader_params params = params_for(gpu.gpu);
        qv_shader sh = qv_shader_alloc(cap.log, &params);
        ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, c.main_w, 0));
        if (c.main_group) {
            ASSERT_TRUE(qv_shader_try_compute(sh, c.main_group, c.main_group, false, 0));
        }
        qv_shader sub = make_sub(cap.log, gpu.gpu, c.sub_id, tex, 2.0f);
        ASSERT_TRUE(qv_shader_require(sub, QV_SHADER_SIG_COLOR, c.sub_w, 0));
        if (c.sub_group) {
            ASSERT_TRUE(qv_shader_try_compute(sub, c.sub_group, c.sub_group, false, 64));
        }
        // Merging into a throwaway shader first empties the sub-shader and marks it failed.
        // Freeing that shader does not free sub, which is still released at the end of the loop.
        if (c.merged_before) {
            qv_shader other = qv_shader_alloc(cap.log, &params);
            ASSERT_TRUE(qv_shader_require(other, QV_SHADER_SIG_COLOR, 0, 0));
            ASSERT_NE(qv_shader_merge_sub(other, sub), nullptr);
            qv_shader_free(&other);
        }

        // Taken just before the refused call. For the sub-shader merged before, the count is
        // already 0 and has to stay 0.
        const int vars = sh->vars.num, sub_vars = sub->vars.num;
        cap.lines.clear();
        EXPECT_EQ(qv_shader_merge_sub(sh, sub), nullptr);
        EXPECT_EQ(cap.count(QV_LOG_TRACE, c.trace), 1) << cap.dump();
        EXPECT_EQ(sh->vars.num, vars);
        EXPECT_EQ(sub->vars.num, sub_vars);
        // In the block size case the sub-shader asked for 64 of shared memory, so a merge that
        // added it before comparing the groups would leave 64 here.
        EXPECT_EQ(sh->shmem, 0u);
        EXPECT_FALSE(qv_shader_is_failed(sh));
        EXPECT_EQ(qv_shader_is_failed(sub), c.merged_before);

        // Compiling both proves more than the counts do: a half-done merge that had moved some
        // text or names would leave a shader that no longer compiles.
        EXPECT_TRUE(compiles(qv_shader_finalize(sh)));
        if (!c.merged_before) {
            EXPECT_TRUE(compiles(qv_shader_finalize(sub)));
        }
        qv_shader_free(&sh);
        qv_shader_free(&sub);
    }
    qv_tex_destroy(gpu.gpu, &tex);
}

// A compute sub-shader makes the main shader compute; sizes fill in.
TEST(ShaderMerge, ComputeAndSizeCarryOver)
{
    CapturingLog cap;
    TestGpu gpu(cap.log);
    qv_shader_params params = params_for(gpu.gpu);
    qv_shader sh = qv_shader_alloc(cap.log, &params);
    // Only the height is given. The sub-shader asks for 300x200, so the width is filled in from it
    // and the equal heights agree, giving 300x200.
    ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 200));
    qv_shader_params sub_params = params_for(gpu.gpu, 2);
    qv_shader sub = qv_shader_alloc(cap.log, &sub_params);
    ASSERT_TRUE(qv_shader_require(sub, QV_SHADER_SIG_NONE, 300, 200));
    ASSERT_TRUE(qv_shader_try_compute(sub, 16, 8, false, 128));
    qv_str_builder_printf(sub->header, "shared float %s;\n", qv_shader_new_ident(sub, "cache"));
    qv_str_builder_const_str(sub->body, "vec4 color = vec4(0.5);\n");

    const char *fn = qv_shader_merge_sub(sh, sub);
    ASSERT_NE(fn, nullptr);
    EXPECT_STREQ(fn, "_4001_main");
    EXPECT_EQ(sh->output_w, 300);
    EXPECT_EQ(sh->output_h, 200);
    EXPECT_TRUE(qv_shader_is_compute(sh));
    EXPECT_EQ(sh->group_size[0], 16);
    EXPECT_EQ(sh->shmem, 128u);
    // The sub-shader has no input, so its function takes no argument and its result is added to
    // the main shader's own color.
    qv_str_builder_printf(sh->body, "color += %s();\n", fn);

    const qv_shader_result *res = qv_shader_finalize(sh);
    ASSERT_NE(res, nullptr);
    EXPECT_NE(std::string(res->glsl).find("vec4 _4001_main() {\n"), std::string::npos);
    EXPECT_TRUE(compiles(res));
    qv_shader_free(&sh);
    qv_shader_free(&sub);
}

// ---------------------------------------------------------------------------
// Assembled text

TEST(ShaderText, SamplerHeadsNeverCarryANulByte)
{
    // A prefix of 0 means none was set. Written into the text as a character it would be a NUL
    // byte that ends the C string early, so the head must contain a space there instead, the same
    // text as for an explicit ' '.
    const struct {
        char prefix;
        qv_sampler_type type;
        const char *head;
        const char *sampler;
    } cases[] = {
        { 'u', QV_SAMPLER_NORMAL, "vec4 _1_main(usampler2D src_tex, vec2 tex_coord) {\n",
          "usampler2D" },
        { 'i', QV_SAMPLER_NORMAL, "vec4 _1_main(isampler2D src_tex, vec2 tex_coord) {\n",
          "isampler2D" },
        { ' ', QV_SAMPLER_NORMAL, "vec4 _1_main( sampler2D src_tex, vec2 tex_coord) {\n",
          "sampler2D" },
        { 0, QV_SAMPLER_NORMAL, "vec4 _1_main( sampler2D src_tex, vec2 tex_coord) {\n",
          "sampler2D" },
        { 0, QV_SAMPLER_RECT, "vec4 _1_main( sampler2DRect src_tex, vec2 tex_coord) {\n",
          "sampler2DRect" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        // The head is written both when a shader is the outermost one and when it becomes a
        // function of another, so each prefix is tried both ways.
        for (bool merged : { false, true }) {
            qv_shader sh = qv_shader_alloc(nullptr, nullptr);
            ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_SAMPLER, 0, 0));
            sh->sampler_prefix = c.prefix;
            sh->sampler_type = c.type;
            qv_str_builder_const_str(sh->body, "vec4 color = vec4(texture(src_tex, tex_coord));\n");

            qv_shader host = nullptr;
            std::string head = c.head;
            if (merged) {
                // The host takes id 1 so that the sub-shader keeps id 0 and the name _1_main; the
                // same expected head then fits both rounds.
                qv_shader_params params = params_for(nullptr, 1);
                host = qv_shader_alloc(nullptr, &params);
                ASSERT_TRUE(qv_shader_require(host, QV_SHADER_SIG_SAMPLER, 0, 0));
                // The host never gets a 0 prefix, so a NUL byte in the merged text could only stem
                // from the sub-shader's head.
                host->sampler_prefix = c.prefix ? c.prefix : ' ';
                host->sampler_type = c.type;
                const char *fn = qv_shader_merge_sub(host, sh);
                ASSERT_NE(fn, nullptr);
                qv_str_builder_printf(host->body, "vec4 color = %s(src_tex, tex_coord);\n", fn);
            }

            qv_shader outer = merged ? host : sh;
            const qv_shader_result *res = qv_shader_finalize(outer);
            ASSERT_NE(res, nullptr);
            // After finalizing, the whole text lies in the prelude builder. Its counted length is
            // compared with strlen, which stops at the first NUL byte, so any embedded one makes
            // the two differ.
            const qv_str text = qv_str_builder_exec(outer->prelude);
            EXPECT_EQ(strlen(res->glsl), text.len);
            EXPECT_EQ(memchr(text.buf, 0, text.len), nullptr);
            EXPECT_NE(std::string(res->glsl).find(head), std::string::npos) << res->glsl;
            EXPECT_TRUE(compiles(res, c.sampler));
            // In the round without a merge host is still null, so the free below is called on an
            // empty handle.
            qv_shader_free(&sh);
            qv_shader_free(&host);
        }
    }
}

TEST(ShaderText, LayoutAndDescription)
{
    // Repeats of a step pass the very same pointer. They are grouped in order of first use: alpha,
    // beta, alpha, beta, alpha reads "alpha x3, beta x2".
    static const char lit_a[] = "alpha", lit_b[] = "beta";
    const struct {
        std::vector<const char *> literal; // in order
        int formatted;                     // then this many "fmt" steps
        const char *description;
    } cases[] = {
        { {}, 0, "(unknown shader)" },
        { { lit_a }, 0, "alpha" },
        { { lit_a, lit_a, lit_a }, 0, "alpha x3" },
        { { lit_a, lit_b, lit_a, lit_b, lit_a }, 0, "alpha x3, beta x2" },
        { { lit_b }, 2, "beta, fmt, fmt" }, // formatted steps never merge
    };
    for (const auto &c : cases) {
        qv_shader sh = qv_shader_alloc(nullptr, nullptr);
        ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0));
        for (const char *step : c.literal)
            qv_shader_add_step(sh, step);
        for (int i = 0; i < c.formatted; i++)
            qv_shader_add_stepf(sh, "%s", "fmt");
        qv_str_builder_const_str(sh->prelude, "#define P 1\n");
        qv_str_builder_const_str(sh->header, "const float H = 1.0;\n");
        qv_str_builder_const_str(sh->body, "color.r = H;\n");
        qv_str_builder_const_str(sh->footer, "color.g = float(P);\n");

        const qv_shader_result *res = qv_shader_finalize(sh);
        ASSERT_NE(res, nullptr);
        // The full text is compared to pin the order: prelude, an empty line, header, function
        // head, body, footer, return. The body needs H from the header and the footer needs P from
        // the prelude.
        EXPECT_STREQ(res->glsl, "#define P 1\n\n"
                                "const float H = 1.0;\n"
                                "vec4 _1_main(vec4 color) {\n"
                                "color.r = H;\n"
                                "color.g = float(P);\n"
                                "return color;\n}\n\n");
        EXPECT_STREQ(res->description, c.description);
        // Counts steps before grouping, so the alpha and beta case gives 5 although its
        // description has two entries.
        EXPECT_EQ(res->num_steps, (int) c.literal.size() + c.formatted);
        // Compares pointers, not text: both fields must refer to the same string.
        EXPECT_EQ(res->info->description, res->description);
        EXPECT_TRUE(compiles(res));
        EXPECT_FALSE(sh->is_mutable);
        // Finalizing again is allowed and builds nothing new: the same builder comes back with
        // unchanged text.
        EXPECT_EQ(qv_shader_finalize_text(sh), sh->prelude);
        EXPECT_STREQ(qv_shader_finalize(sh)->glsl, res->glsl);
        qv_shader_free(&sh);
    }

    // A shader without input or output is a void function.
    qv_shader sh = qv_shader_alloc(nullptr, nullptr);
    const qv_shader_result *res = qv_shader_finalize(sh);
    ASSERT_NE(res, nullptr);
    // The empty prelude still gives its blank line at the top. With no output signature there is
    // no return statement.
    EXPECT_STREQ(res->glsl, "\nvoid _1_main() {\n\n}\n\n");
    EXPECT_TRUE(compiles(res));
    qv_shader_free(&sh);

    // A failed shader has no text.
    sh = qv_shader_alloc(nullptr, nullptr);
    sh->failed = true;
    EXPECT_EQ(qv_shader_finalize_text(sh), nullptr);
    EXPECT_EQ(qv_shader_finalize(sh), nullptr);
    qv_shader_free(&sh);
}

// ---------------------------------------------------------------------------
// Random numbers

TEST(ShaderPrng, GeneratorMacroAndSeed)
{
    for (bool temporal : { false, true }) {
        CapturingLog cap;
        TestGpu gpu(cap.log);
        qv_shader_params params = params_for(gpu.gpu);
        // The index serves as the seed in the temporal case; 77 is easy to tell apart from a seed
        // left at zero.
        params.index = 77;
        qv_shader sh = qv_shader_alloc(cap.log, &params);
        ASSERT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0));
        const char *state = nullptr;
        const char *rand = qv_shader_prng(sh, temporal, &state);
        ASSERT_TRUE(rand && state);
        // Identifiers are numbered as they are taken: 1 main, 2 rand, 3 state. The temporal
        // variant takes 4 for its seed variable, which pushes the macro from _4_RAND to _5_RAND.
        EXPECT_STREQ(rand, temporal ? "_5_RAND" : "_4_RAND");
        EXPECT_STREQ(state, "_3_state");
        qv_str_builder_printf(sh->body, "color.rgb += %s;\n", rand);
        // Two generators in one shader each keep their own state.
        const char *second = qv_shader_prng(sh, false, nullptr);
        qv_str_builder_printf(sh->body, "color.rgb -= %s;\n", second);

        if (temporal) {
            // The seed must be dynamic, as it follows the frame index; the plain variant uses the
            // constant 0.0 and adds no variable at all.
            ASSERT_GE(sh->vars.num, 1);
            EXPECT_STREQ(sh->vars[0].var.name, "_4_const");
            EXPECT_TRUE(sh->vars[0].dynamic);
            EXPECT_EQ(sh->vars[0].var.type, QV_VAR_UINT);
            unsigned seed;
            memcpy(&seed, sh->vars[0].data, 4);
            EXPECT_EQ(seed, 77u);
        } else {
            EXPECT_EQ(sh->vars.num, 0);
        }

        const qv_shader_result *res = qv_shader_finalize(sh);
        ASSERT_NE(res, nullptr);
        const std::string text = res->glsl;
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // text begins with the type macro.
        EXPECT_EQ(text.rfind("#define prng_t uvec3\n", 0), 0u);
        const std::string seed_line = temporal ? "uvec3 _3_state = uvec3(gl_FragCoord.xy, _4_const); \n"
                                               : "uvec3 _3_state = uvec3(gl_FragCoord.xy, 0.0); \n";
        EXPECT_NE(text.find(seed_line), std::string::npos) << text;
        const std::string macro = std::string("#define ") + rand + " (_2_rand(_3_state))\n";
        EXPECT_NE(text.find(macro), std::string::npos) << text;
        // The state is passed as inout, so each use of the macro advances it and yields a new
        // value.
        EXPECT_NE(text.find("vec3 _2_rand(inout uvec3 s) {"), std::string::npos);
        EXPECT_TRUE(compiles(res));
        qv_shader_free(&sh);
    }
}

} // namespace
