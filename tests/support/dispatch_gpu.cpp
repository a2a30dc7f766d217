// The dispatcher's test fixtures (see dispatch_gpu.h).
#include "support/dispatch_gpu.h"

#include <cstring>

#include "gpu.h"
#include "hash.h"
#include "support/test_fmt.h"

namespace {

// Copies `size` bytes out of memory that may not outlive the call. A null pointer gives an empty
// vector whatever the size, so callers can pass optional data without checking it first.
std::vector<uint8_t> bytes(const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    return p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>();
}

// Buffer writes are kept with their bytes; queued timer results, then 0.
recording_gpu_config with_records(recording_gpu_config cfg)
{
    // These two settings override what the caller's configuration holds, because the fixture's
    // records depend on them.
    cfg.record_writes = true;
    cfg.timer_result = 0;
    return cfg;
}

} // namespace

bool dispatch_gpu::pass_created(qv_gpu gpu, int index, const qv_pass_params &params,
                                qv_pass_params &copy)
{
    // The record is filled in place, and pointers into it are handed out below. `passes` is a
    // deque because appending to one leaves existing elements where they are; a vector would move
    // them and leave those pointers dangling.
    recorded_pass &r = passes.emplace_back();
    r.glsl = gpu->glsl;
    r.type = params.type;
    r.glsl_shader = params.glsl_shader ? params.glsl_shader : "";
    r.vertex_shader = params.vertex_shader ? params.vertex_shader : "";
    // Names are gathered first and linked in a second round. While `var_names` grows it may
    // reallocate, and a short string keeps its characters inside the object, so a `c_str()` taken
    // here could go stale.
    for (int i = 0; i < params.num_variables; i++) {
        r.var_names.push_back(params.variables[i].name);
        r.variables.push_back(params.variables[i]);
    }
    for (int i = 0; i < params.num_descriptors; i++) {
        r.desc_names.push_back(params.descriptors[i].name);
        r.descriptors.push_back(params.descriptors[i]);
    }
    for (int i = 0; i < params.num_vertex_attribs; i++) {
        r.attrib_names.push_back(params.vertex_attribs[i].name);
        r.attribs.push_back(params.vertex_attribs[i]);
    }
    // Names point into this record from now on.
    for (size_t i = 0; i < r.variables.size(); i++)
        r.variables[i].name = r.var_names[i].c_str();
    for (size_t i = 0; i < r.descriptors.size(); i++)
        r.descriptors[i].name = r.desc_names[i].c_str();
    for (size_t i = 0; i < r.attribs.size(); i++)
        r.attribs[i].name = r.attrib_names[i].c_str();
    r.constants.assign(params.constants, params.constants + params.num_constants);
    // A constant takes 4 bytes, so three constants give 12.
    r.constant_data = bytes(params.constant_data, (size_t) params.num_constants * 4);
    r.push_constants_size = params.push_constants_size;
    r.vertex_stride = params.vertex_stride;
    r.vertex_type = params.vertex_type;
    r.target_format = params.target_format ? params.target_format->name : "";
    r.blend = params.blend_params != nullptr;
    if (r.blend)
        r.blend_params = *params.blend_params;
    r.load_target = params.load_target;
    r.given_program = bytes(params.cached_program, params.cached_program_len);
    // The refusal comes after recording, so a test can still inspect the rejected parameters.
    // `program` stays empty and `copy` is left untouched.
    if (refuse)
        return false;

    // The blob is a 4-byte tag and the hash of both texts, low byte first, 12 bytes in total: a
    // hash of 0x0102030405060708 is appended as 08 07 06 05 04 03 02 01. Equal texts give equal
    // blobs, even when constants or formats differ.
    if (give_programs) {
        const std::string text = r.vertex_shader + r.glsl_shader;
        const uint64_t h = qv_hash_bytes(text.data(), text.size());
        r.program = { 'T', 'P', 'R', 'G' };
        for (int i = 0; i < 8; i++)
            r.program.push_back((uint8_t) (h >> (8 * i)));
    }
    // These pointers borrow the record's own storage, so the entry must stay in `passes`, with
    // both vectors unmodified, while the pass is in use.
    copy.constant_data = r.constant_data.data();
    copy.cached_program = r.program.empty() ? nullptr : r.program.data();
    copy.cached_program_len = r.program.size();
    return true;
}

void dispatch_gpu::pass_ran(qv_gpu, int index, const qv_pass_params &pp,
                            const qv_pass_run_params &params)
{
    recorded_run r = {};
    r.pass = index;
    for (int i = 0; i < params.num_var_updates; i++) {
        const qv_var_update &vu = params.var_updates[i];
        // An update carries just an index and a pointer; the size has to come from the host layout
        // of the variable it names in the pass.
        const qv_var &var = pp.variables[vu.index];
        r.updates.emplace_back(vu.index, bytes(vu.data, qv_var_host_layout(0, &var).size));
    }
    r.push_constants = bytes(params.push_constants, pp.push_constants_size);
    r.constant_data = bytes(params.constant_data, (size_t) pp.num_constants * 4);
    // Bindings follow the order of the pass's descriptors. The object pointers are kept, not the
    // contents, so compare them by identity once the objects may be gone.
    for (int i = 0; i < pp.num_descriptors; i++)
        r.bindings.push_back(params.desc_bindings[i].object);
    memcpy(r.groups, params.compute_groups, sizeof(r.groups));
    r.scissors = params.scissors;
    r.vertex_count = params.vertex_count;
    // The size is count times stride: 4 vertices of 16 bytes give 64. Without host vertex data the
    // vector stays empty.
    if (params.vertex_data)
        r.vertex_data = bytes(params.vertex_data, (size_t) params.vertex_count * pp.vertex_stride);
    r.target = params.target;
    r.timer = params.timer;
    runs.push_back(std::move(r));
}

const qv_fmt_t *dispatch_test_formats(int *count)
{
    constexpr unsigned tex = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_LINEAR | QV_FMT_CAP_RENDERABLE |
                             QV_FMT_CAP_BLENDABLE | QV_FMT_CAP_HOST_READABLE;
    constexpr unsigned storage = QV_FMT_CAP_STORABLE | QV_FMT_CAP_READWRITE;
    constexpr unsigned texel = QV_FMT_CAP_TEXEL_UNIFORM | QV_FMT_CAP_TEXEL_STORAGE;
    // The table is static because configurations hold a pointer to it. The first entry is built in
    // a lambda, since `gatherable` has to be set after the helper returns.
    static const qv_fmt_t formats[] = {
        [] {
            qv_fmt_t f = qv_test_plain_fmt("rgba8", QV_FMT_UNORM, 4, 8, tex | storage | QV_FMT_CAP_VERTEX,
                               "vec4", "rgba8", 1);
            f.gatherable = true;
            return f;
        }(),
        qv_test_plain_fmt("rgba16", QV_FMT_UNORM, 4, 16, tex | QV_FMT_CAP_STORABLE, "vec4", "rgba16", 2),
        qv_test_plain_fmt("rg32f", QV_FMT_FLOAT, 2, 32, tex | QV_FMT_CAP_VERTEX, "vec2", "rg32f", 3),
        qv_test_plain_fmt("rgba32f", QV_FMT_FLOAT, 4, 32, tex | storage | texel | QV_FMT_CAP_VERTEX, "vec4",
              "rgba32f", 4),
        qv_test_plain_fmt("r32u", QV_FMT_UINT, 1, 32,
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
    cfg.limits.max_variable_comps = 0;
    cfg.limits.max_pushc_size = 128;
    cfg.limits.max_ubo_size = 1 << 16;
    return cfg;
}

recording_gpu_config gl_config()
{
    // Whatever is not reassigned here carries over from `vulkan_config()`, including the formats,
    // GLSL version and uniform buffer limit, so a change there reaches both.
    recording_gpu_config cfg = vulkan_config();
    cfg.glsl.vulkan = false;
    cfg.limits.max_variable_comps = 1024;
    cfg.limits.max_constants = 0;
    return cfg;
}

// The references bind to records owned by the backend, so `gpu` must be declared before them:
// members are initialised in declaration order.
dispatch_gpu::dispatch_gpu(qv_log log, const recording_gpu_config &cfg)
    : gpu(recording_gpu_create(log, with_records(cfg))),
      writes(recording_gpu_records(gpu).writes), timings(recording_gpu_records(gpu).timings),
      refuse(recording_gpu_records(gpu).refuse_passes)
{
    recording_gpu_set_hooks(gpu, this);
}

dispatch_gpu::~dispatch_gpu()
{
    // Textures go before the GPU that their destruction needs. Tests must not destroy one
    // themselves, as its handle is still listed here.
    for (qv_tex &tex : textures_)
        qv_tex_destroy(gpu, &tex);
    recording_gpu_destroy(&gpu);
}

qv_tex dispatch_gpu::texture(int w, int h, const char *format)
{
    qv_tex_params params = {};
    params.w = w;
    params.h = h;
    // `format` must name an entry of the GPU's table, since its capabilities are read next. They
    // decide the usage flags: "r32u" comes out storable but not renderable.
    params.format = qv_find_named_fmt(gpu, format);
    params.sampleable = true;
    params.renderable = (params.format->caps & QV_FMT_CAP_RENDERABLE) != 0;
    params.storable = (params.format->caps & QV_FMT_CAP_STORABLE) != 0;
    qv_tex tex = qv_tex_create(gpu, &params);
    textures_.push_back(tex);
    return tex;
}

::testing::AssertionResult all_compile(const dispatch_gpu &gpu)
{
    // Stops at the first failure and returns that result. Refused passes are checked too, and an
    // empty list succeeds.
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

// Skips lines until the exact heading, then gathers the numbered lines up to the first that does
// not fit the pattern. Without the heading the result is empty.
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
        // In "[ 12] foo" the bracket closes at position 4 and the text starts at 6. An empty
        // source line has nothing there but still adds its newline, which keeps the line count
        // right.
        text += l.msg.size() > 6 ? l.msg.substr(6) : "";
        text += "\n";
    }
    return text;
}
