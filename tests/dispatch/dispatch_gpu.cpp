// The dispatcher's test fixtures (see dispatch_gpu.h).
#include "dispatch/dispatch_gpu.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <shaderc/shaderc.h>

#include "glsl/spirv.h"
#include "gpu.h"
#include "gpu/test_fmt.h"
#include "hash.h"

namespace {

// Puts a recording layer over the recording GPU and checks shader text by compiling it. The
// dispatch_gpu constructor creates the GPU, enters it in this map and replaces five of its
// callbacks. Those callbacks receive only a qv_gpu, so they find their dispatch_gpu through the
// map and append passes, runs and buffer writes to it, or take timer results from it. A created
// pass points into its own record, and runs name that record by index. The compile helpers then
// work on the recorded or logged text.
std::map<qv_gpu, dispatch_gpu *> &registry()
{
    static std::map<qv_gpu, dispatch_gpu *> map;
    return map;
}

// at() throws for a GPU that is not in the map, so the callbacks work only between the
// constructor's registration and the destructor's removal.
dispatch_gpu *state(qv_gpu gpu)
{
    return registry().at(gpu);
}

struct test_pass : qv_pass_t {
    // Position of this pass's record in dispatch_gpu::passes, which each run copies to say what it
    // ran.
    int index;
};

// Null gives an empty vector whatever the size, so callers pass optional data without testing it
// first.
std::vector<uint8_t> bytes(const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    return p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>();
}

// Copies the parameters into a new record, then builds a pass whose pointers lead into that
// record. The record must therefore neither move nor go away while the pass lives. A refused
// creation is recorded too, so tests can count attempts.
qv_pass test_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    dispatch_gpu *s = state(gpu);
    recorded_pass &r = s->passes.emplace_back();
    r.glsl = gpu->glsl;
    r.type = params->type;
    r.glsl_shader = params->glsl_shader ? params->glsl_shader : "";
    r.vertex_shader = params->vertex_shader ? params->vertex_shader : "";
    // Names are only collected in these loops. Their pointers are taken after the last push,
    // because a growing vector moves its strings and a short string's c_str() changes when it
    // moves.
    for (int i = 0; i < params->num_variables; i++) {
        r.var_names.push_back(params->variables[i].name);
        r.variables.push_back(params->variables[i]);
    }
    for (int i = 0; i < params->num_descriptors; i++) {
        r.desc_names.push_back(params->descriptors[i].name);
        r.descriptors.push_back(params->descriptors[i]);
    }
    for (int i = 0; i < params->num_vertex_attribs; i++) {
        r.attrib_names.push_back(params->vertex_attribs[i].name);
        r.attribs.push_back(params->vertex_attribs[i]);
    }
    // Names point into this record from now on.
    for (size_t i = 0; i < r.variables.size(); i++)
        r.variables[i].name = r.var_names[i].c_str();
    for (size_t i = 0; i < r.descriptors.size(); i++)
        r.descriptors[i].name = r.desc_names[i].c_str();
    for (size_t i = 0; i < r.attribs.size(); i++)
        r.attribs[i].name = r.attrib_names[i].c_str();
    r.constants.assign(params->constants, params->constants + params->num_constants);
    // Each constant counts as four bytes, so three constants copy 12.
    r.constant_data = bytes(params->constant_data, (size_t) params->num_constants * 4);
    r.push_constants_size = params->push_constants_size;
    r.vertex_stride = params->vertex_stride;
    r.vertex_type = params->vertex_type;
    r.target_format = params->target_format ? params->target_format->name : "";
    r.blend = params->blend_params != nullptr;
    if (r.blend)
        r.blend_params = *params->blend_params;
    r.load_target = params->load_target;
    r.given_program = bytes(params->cached_program, params->cached_program_len);
    // Refusing comes after recording and before a program is made, so a refused record keeps an
    // empty program.
    if (s->refuse)
        return nullptr;

    // The made-up program is a four-byte tag and the eight bytes of a hash over both texts, low
    // byte first, 12 bytes in all. Equal texts give equal programs, which lets a test predict what
    // is saved.
    if (s->give_programs) {
        const std::string text = r.vertex_shader + r.glsl_shader;
        const uint64_t h = qv_hash_bytes(text.data(), text.size());
        r.program = { 'T', 'P', 'R', 'G' };
        for (int i = 0; i < 8; i++)
            r.program.push_back((uint8_t) (h >> (8 * i)));
    }

    auto *pass = new test_pass{};
    pass->index = (int) s->passes.size() - 1;
    qv_pass_params &p = pass->params;
    // The struct copy brings over the counts and plain values; the lines after it redirect the
    // array and text pointers from the caller's memory to the record.
    p = *params;
    p.variables = r.variables.data();
    p.descriptors = r.descriptors.data();
    p.constants = r.constants.data();
    p.constant_data = r.constant_data.data();
    p.glsl_shader = r.glsl_shader.c_str();
    p.vertex_shader = r.vertex_shader.c_str();
    p.vertex_attribs = r.attribs.data();
    p.blend_params = r.blend ? &r.blend_params : nullptr;
    // This is how the pass reports its program to whoever created it; without one it reports null
    // and a length of 0, not the program it was given.
    p.cached_program = r.program.empty() ? nullptr : r.program.data();
    p.cached_program_len = r.program.size();
    return pass;
}

void test_pass_destroy(qv_gpu gpu, qv_pass pass)
{
    // Deleted as the type it was allocated with. The record in passes stays behind for the test to
    // inspect.
    delete static_cast<const test_pass *>(pass);
}

// Copies the data of a run by value, so tests can examine it after the caller has reused its
// buffers. Sizes come from the pass's own parameters, since the run carries only pointers for most
// of them.
void test_pass_run(qv_gpu gpu, const qv_pass_run_params *params)
{
    dispatch_gpu *s = state(gpu);
    const auto *pass = static_cast<const test_pass *>(params->pass);
    const qv_pass_params &pp = pass->params;
    recorded_run r = {};
    r.pass = pass->index;
    for (int i = 0; i < params->num_var_updates; i++) {
        const qv_var_update &vu = params->var_updates[i];
        const qv_var &var = pp.variables[vu.index];
        // An update carries no size, so it is taken from the host layout of the variable that the
        // index names.
        r.updates.emplace_back(vu.index, bytes(vu.data, qv_var_host_layout(0, &var).size));
    }
    r.push_constants = bytes(params->push_constants, pp.push_constants_size);
    r.constant_data = bytes(params->constant_data, (size_t) pp.num_constants * 4);
    // The run must bring one binding for each descriptor of the pass, in the same order. Only the
    // object pointer is kept.
    for (int i = 0; i < pp.num_descriptors; i++)
        r.bindings.push_back(params->desc_bindings[i].object);
    memcpy(r.groups, params->compute_groups, sizeof(r.groups));
    r.scissors = params->scissors;
    r.vertex_count = params->vertex_count;
    if (params->vertex_data)
        r.vertex_data = bytes(params->vertex_data, (size_t) params->vertex_count * pp.vertex_stride);
    r.target = params->target;
    r.timer = params->timer;
    s->runs.push_back(std::move(r));
}

void test_buf_write(qv_gpu gpu, qv_buf buf, size_t offset, const void *data, size_t size)
{
    // The write is only recorded; nothing is passed on to the buffer here.
    state(gpu)->writes.push_back({ buf, offset, bytes(data, size) });
}

// Hands out the results a test has queued, one for each call and in order, whichever timer is
// asked. An empty queue answers 0.
uint64_t test_timer_query(qv_gpu gpu, qv_timer timer)
{
    dispatch_gpu *s = state(gpu);
    if (s->timings.empty())
        return 0;
    const uint64_t t = s->timings.front();
    s->timings.pop_front();
    return t;
}

qv_fmt_t plain(const char *name, qv_fmt_type type, int comps, int depth, unsigned caps,
               const char *glsl_type, const char *glsl_format, uint64_t signature)
{
    return qv_test_plain_fmt(name, type, comps, depth, caps, glsl_type, glsl_format, signature);
}

// Compute wins over vertex when both are set. The word also goes into the key of compiled texts,
// not just into messages.
std::string stage_name(bool compute, bool vertex)
{
    return compute ? "compute" : vertex ? "vertex" : "fragment";
}

} // namespace

const qv_fmt_t *dispatch_test_formats(int *count)
{
    constexpr unsigned tex = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR | QV_FMT_CAP_RENDERABLE |
                             QV_FMT_CAP_BLENDABLE | QV_FMT_CAP_HOST_READABLE;
    constexpr unsigned storage = QV_FMT_CAP_STORABLE | QV_FMT_CAP_READWRITE;
    constexpr unsigned texel = QV_FMT_CAP_TEXEL_UNIFORM | QV_FMT_CAP_TEXEL_STORAGE;
    // Static, so each call returns the same addresses and format pointers stay valid after the
    // call. The lambda exists because plain() takes no gatherable argument.
    static const qv_fmt_t formats[] = {
        [] {
            qv_fmt_t f = plain("rgba8", QV_FMT_UNORM, 4, 8, tex | storage | QV_FMT_CAP_VERTEX,
                               "vec4", "rgba8", 1);
            f.gatherable = true;
            return f;
        }(),
        plain("rgba16", QV_FMT_UNORM, 4, 16, tex | QV_FMT_CAP_STORABLE, "vec4", "rgba16", 2),
        plain("rg32f", QV_FMT_FLOAT, 2, 32, tex | QV_FMT_CAP_VERTEX, "vec2", "rg32f", 3),
        plain("rgba32f", QV_FMT_FLOAT, 4, 32, tex | storage | texel | QV_FMT_CAP_VERTEX, "vec4",
              "rgba32f", 4),
        plain("r32u", QV_FMT_UINT, 1, 32,
              QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_STORABLE | QV_FMT_CAP_VERTEX | texel, "uint",
              "r32ui", 5),
    };
    *count = (int) (sizeof(formats) / sizeof(formats[0]));
    return formats;
}

recording_gpu_config vulkan_config()
{
    recording_gpu_config cfg = recording_gpu_default_config();
    cfg.formats = dispatch_test_formats(&cfg.num_formats);
    cfg.glsl.version = 450;
    cfg.glsl.vulkan = true;
    // Vulkan GLSL has no loose uniforms, so variables have to reach the shader by another way,
    // such as the push constants and uniform buffers allowed below.
    cfg.limits.max_variable_comps = 0;
    cfg.limits.max_pushc_size = 128;
    cfg.limits.max_ubo_size = 1 << 16;
    return cfg;
}

// Starts from the Vulkan settings and changes three of them, so the formats, GLSL version 450,
// push constant size and uniform buffer size are the same in both.
recording_gpu_config gl_config()
{
    recording_gpu_config cfg = vulkan_config();
    cfg.glsl.vulkan = false;
    cfg.limits.max_variable_comps = 1024;
    cfg.limits.max_constants = 0;
    return cfg;
}

dispatch_gpu::dispatch_gpu(qv_log log, const recording_gpu_config &cfg)
{
    gpu = recording_gpu_create(log, cfg);
    // The map keeps this address, so the object must stay where it was constructed.
    registry()[gpu] = this;
    qv_gpu_fns &impl = qv_gpu_internal_of(gpu)->priv.impl;
    impl.pass_create = test_pass_create;
    impl.pass_destroy = test_pass_destroy;
    impl.pass_run = test_pass_run;
    impl.buf_write = test_buf_write;
    impl.timer_query = test_timer_query;
}

dispatch_gpu::~dispatch_gpu()
{
    // Textures go first because destroying them needs the GPU.
    for (qv_tex &tex : textures_)
        qv_tex_destroy(gpu, &tex);
    recording_gpu_destroy(&gpu);
    // Searched by owner, not by key, since the call above was given the address of gpu and may
    // have changed it. The entry stays until then, so a callback made during destruction still
    // finds its state.
    for (auto it = registry().begin(); it != registry().end();) {
        if (it->second == this)
            it = registry().erase(it);
        else
            ++it;
    }
}

// The format must be one this GPU has, since its caps are read at once to choose the render and
// storage uses. The destructor destroys the texture, so callers must not.
qv_tex dispatch_gpu::texture(int w, int h, const char *format)
{
    qv_tex_params params = {};
    params.w = w;
    params.h = h;
    params.format = qv_find_named_fmt(gpu, format);
    params.sampleable = true;
    params.renderable = (params.format->caps & QV_FMT_CAP_RENDERABLE) != 0;
    params.storable = (params.format->caps & QV_FMT_CAP_STORABLE) != 0;
    qv_tex tex = qv_tex_create(gpu, &params);
    textures_.push_back(tex);
    return tex;
}

::testing::AssertionResult glsl_compiles(const qv_glsl_version &glsl, bool compute, bool vertex,
                                         const std::string &text)
{
    // The first compile in a process is slow; the same text compiles once.
    static std::mutex mutex;
    static std::set<std::string> done;
    std::lock_guard<std::mutex> guard(mutex);
    // For example "1fragment" and then the text, so one text is compiled separately for each API
    // and stage.
    const std::string key = std::to_string(glsl.vulkan) + stage_name(compute, vertex) + text;
    if (done.count(key))
        return ::testing::AssertionSuccess();

    if (glsl.vulkan) {
        // Both objects serve all later calls, under the lock above. The log is declared first so
        // that it outlives the compiler that writes to it.
        static log_capture log(QV_LOG_ERROR);
        static qv_spirv spirv = qv_spirv_create(log.log(), qv_spirv_version{ 0x402000, 0x10500 });
        if (!spirv)
            return ::testing::AssertionFailure() << "no SPIR-V compiler";
        // Drops messages from earlier texts, so a failure shows only its own errors.
        log.clear();
        const qv_glsl_stage stage = compute ? GLSL_SHADER_COMPUTE
                                    : vertex ? GLSL_SHADER_VERTEX
                                             : GLSL_SHADER_FRAGMENT;
        // The compiled code is allocated under this parent and goes with it, so the length is read
        // before the free and spv is not used after it.
        void *parent = qv_alloc(nullptr, 0);
        const qv_str spv = qv_spirv_compile_glsl(spirv, parent, glsl, stage, text.c_str());
        const bool ok = spv.len > 0;
        qv_free(parent);
        if (!ok) {
            return ::testing::AssertionFailure()
                   << stage_name(compute, vertex) << " text does not compile:\n"
                   << text << "\n" << log.dump();
        }
    } else {
        shaderc_compiler_t compiler = shaderc_compiler_initialize();
        shaderc_compile_options_t opts = shaderc_compile_options_initialize();
        shaderc_compile_options_set_target_env(opts, shaderc_target_env_opengl,
                                               shaderc_env_version_opengl_4_5);
        // Locations and bindings are the driver's to choose on OpenGL.
        shaderc_compile_options_set_auto_map_locations(opts, true);
        shaderc_compile_options_set_auto_bind_uniforms(opts, true);
        const shaderc_shader_kind kind = compute ? shaderc_compute_shader
                                         : vertex ? shaderc_vertex_shader
                                                  : shaderc_fragment_shader;
        shaderc_compilation_result_t res = shaderc_compile_into_spv(
            compiler, text.data(), text.size(), kind, "input", "main", opts);
        const bool ok = shaderc_result_get_compilation_status(res) == shaderc_compilation_status_success;
        // The message belongs to the result, so it is copied before the result is released.
        const std::string msg = shaderc_result_get_error_message(res);
        shaderc_result_release(res);
        shaderc_compile_options_release(opts);
        shaderc_compiler_release(compiler);
        if (!ok) {
            return ::testing::AssertionFailure()
                   << stage_name(compute, vertex) << " text does not compile (OpenGL):\n"
                   << text << "\n" << msg;
        }
    }
    // Reached only on success, so a text that fails is compiled and reported again the next time.
    done.insert(key);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult all_compile(const dispatch_gpu &gpu)
{
    // Stops at the first text that fails. Refused passes are checked as well, since they are
    // recorded before the refusal. Each text is compiled for the GLSL version stored with its own
    // pass.
    for (const recorded_pass &p : gpu.passes) {
        const bool compute = p.type == QV_PASS_COMPUTE;
        ::testing::AssertionResult res = glsl_compiles(p.glsl, compute, false, p.glsl_shader);
        if (!res)
            return res;
        if (!compute) {
            res = glsl_compiles(p.glsl, false, true, p.vertex_shader);
            if (!res)
                return res;
        }
    }
    return ::testing::AssertionSuccess();
}

// Returns the first listing logged for the stage: the lines after its heading, up to the first one
// that is not numbered. Without a heading the result is empty.
std::string logged_source(const log_capture &log, const std::string &stage)
{
    const std::vector<log_line> lines = log.lines();
    std::string text;
    bool inside = false;
    for (const log_line &l : lines) {
        if (!inside) {
            inside = l.msg == stage + " shader source:";
            continue;
        }
        // Numbered lines: "[%3d] text".
        if (l.msg.size() < 5 || l.msg[0] != '[' || l.msg[4] != ']')
            break;
        // In "[  1] void main()" the bracket closes at index 4 and the text starts at index 6. A
        // line of six characters or fewer is a blank source line and is kept as one.
        text += l.msg.size() > 6 ? l.msg.substr(6) : "";
        text += "\n";
    }
    return text;
}
