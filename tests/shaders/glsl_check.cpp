// Test helpers of the shader builder: capturing logger, test GPUs and the
// compile check of generated shader text.
#include "glsl_check.h"

#include <cstdio>
#include <sstream>

#include "glsl/spirv.h"

// Captures log lines, creates dummy GPUs and turns a finalised shader result into a complete GLSL
// program for a real SPIR-V compiler. The compile check wraps the shader text in declarations for
// what the result lists, adds a main() that calls the shader's function, and judges success by
// whether SPIR-V comes out. On failure the wrapped text and the captured errors go into the
// assertion message. The compiler and its log are made once and shared by later calls, so the
// captured lines are emptied before each compile.
CapturingLog::CapturingLog(int level)
{
    qv_log_params params = {};
    // The lambda captures nothing so that it converts to a plain callback pointer; the object
    // reaches it through log_priv. Because the log keeps the address of this object, the object
    // must stay where it is.
    params.log_cb = [](void *priv, int lev, const char *msg) {
        static_cast<CapturingLog *>(priv)->lines.push_back({ lev, msg });
    };
    params.log_priv = this;
    params.log_level = level;
    log = qv_log_create(&params);
}

CapturingLog::~CapturingLog()
{
    // The body runs before the members are destroyed, so `lines` still exists if destroying the
    // log emits a message.
    qv_log_destroy(&log);
}

int CapturingLog::count(int level, const std::string &text) const
{
    int n = 0;
    // The whole text must match: a message that merely contains `text` adds nothing.
    for (const LogLine &l : lines)
        n += l.level == level && l.text == text;
    return n;
}

int CapturingLog::count_at_most(int level) const
{
    int n = 0;
    // A lower number is a more important level, hence the comparison with <=.
    for (const LogLine &l : lines)
        n += l.level <= level;
    return n;
}

std::string CapturingLog::dump() const
{
    std::string out;
    for (const LogLine &l : lines)
        out += "[" + std::to_string(l.level) + "] " + l.text + "\n";
    return out;
}

TestGpu::TestGpu(qv_log log, void (*edit)(qv_gpu_dummy_params &))
{
    // A local copy, so `edit` changes this GPU only and the shared defaults stay as they are.
    qv_gpu_dummy_params params = qv_gpu_dummy_default_params;
    if (edit)
        edit(params);
    gpu = qv_gpu_dummy_create(log, &params);
}

TestGpu::~TestGpu()
{
    qv_gpu_dummy_destroy(&gpu);
}

namespace {

char type_prefix(qv_fmt fmt)
{
    // A missing format counts as float. The blank returned for it only widens the gap before the
    // sampler or image type, which GLSL ignores.
    if (fmt && fmt->type == QV_FMT_UINT)
        return 'u';
    if (fmt && fmt->type == QV_FMT_SINT)
        return 'i';
    return ' ';
}

std::string member(const qv_var &var)
{
    std::string out = std::string(qv_var_glsl_type_name(var)) + " " + var.name;
    // A dim_a of 1 is a plain variable; three floats named farr become "float farr[3];".
    if (var.dim_a > 1)
        out += "[" + std::to_string(var.dim_a) + "]";
    return out + ";\n";
}

std::string wrap(const qv_shader_result *res, const char *sampler)
{
    std::ostringstream s;
    s << "#version 450\n";
    // A positive first group size marks a compute shader, which has no stage inputs and no colour
    // output.
    const bool compute = res->compute_group_size[0] > 0;
    if (compute) {
        s << "layout(local_size_x = " << res->compute_group_size[0]
          << ", local_size_y = " << res->compute_group_size[1] << ") in;\n";
    }

    // One counter numbers the descriptors, then the variable block, then the sampler argument, so
    // no two share a binding.
    int binding = 0;
    for (int i = 0; i < res->num_constants; i++) {
        const qv_shader_const &c = res->constants[i];
        const char *type = c.type == QV_VAR_SINT ? "int" : c.type == QV_VAR_UINT ? "uint" : "float";
        // The literal 1 converts implicitly to uint and float, so it serves all three types. The
        // constant's real data is not used.
        s << "layout(constant_id=" << i << ") const " << type << " " << c.name << " = 1;\n";
    }

    for (int i = 0; i < res->num_descriptors; i++) {
        const qv_shader_desc &d = res->descriptors[i];
        const int b = binding++;
        switch (d.desc.type) {
        case QV_DESC_SAMPLED_TEXTURE: {
            qv_tex tex = (qv_tex) d.binding.object;
            const char *type = "sampler2D";
            // The rectangle type is tested first, as the dimension alone would select sampler2D.
            if (tex->sampler_type == QV_SAMPLER_RECT)
                type = "sampler2DRect";
            else if (qv_tex_params_dimension(tex->params) == 1)
                type = "sampler1D";
            else if (qv_tex_params_dimension(tex->params) == 3)
                type = "sampler3D";
            s << "layout(binding=" << b << ") uniform " << type_prefix(tex->params.format) << type
              << " " << d.desc.name << ";\n";
            break;
        }
        case QV_DESC_STORAGE_IMAGE: {
            qv_tex tex = (qv_tex) d.binding.object;
            s << "layout(binding=" << b << ", " << tex->params.format->glsl_format
              << ") uniform " << type_prefix(tex->params.format) << "image2D " << d.desc.name
              << ";\n";
            break;
        }
        case QV_DESC_UNIFORM_BUFFER:
        case QV_DESC_STORAGE_BUFFER: {
            const bool ubo = d.desc.type == QV_DESC_UNIFORM_BUFFER;
            s << "layout(" << (ubo ? "std140" : "std430") << ", binding=" << b << ") "
              << (ubo ? "uniform " : "buffer ") << d.desc.name << " {\n";
            // Writing out the offsets lets the compiler check them: GLSL rejects a member that is
            // misaligned or overlaps an earlier one.
            for (int m = 0; m < d.num_buffer_vars; m++)
                s << "    layout(offset=" << d.buffer_vars[m].layout.offset << ") "
                  << member(d.buffer_vars[m].var);
            s << "};\n";
            break;
        }
        default:
            ADD_FAILURE() << "descriptor type " << d.desc.type << " not covered by the wrapper";
        }
    }

    // GLSL does not allow an empty block, so the block appears only when there are variables.
    if (res->num_variables) {
        s << "layout(std140, binding=" << binding++ << ") uniform WrapVars {\n";
        for (int i = 0; i < res->num_variables; i++)
            s << "    " << member(res->variables[i].var);
        s << "};\n";
    }

    // No vertex stage is built; the attributes are declared directly as fragment inputs.
    if (!compute) {
        for (int i = 0; i < res->num_vertex_attribs; i++) {
            const qv_vertex_attrib &a = res->vertex_attribs[i].attr;
            s << "layout(location=" << i << ") in " << a.fmt->glsl_type << " " << a.name << ";\n";
        }
    }

    std::string args;
    if (res->input == QV_SHADER_SIG_COLOR) {
        args = "vec4(0.0)";
    } else if (res->input == QV_SHADER_SIG_SAMPLER) {
        s << "layout(binding=" << binding++ << ") uniform " << sampler << " wrap_src;\n";
        args = "wrap_src, vec2(0.5)";
    }

    s << res->glsl;
    if (!compute)
        s << "layout(location=0) out vec4 out_color;\n";
    s << "void main() {\n";
    const std::string call = std::string(res->name) + "(" + args + ")";
    // A compute shader has no out_color, so its result goes into a local variable.
    if (res->output == QV_SHADER_SIG_COLOR)
        s << (compute ? "    vec4 c = " : "    out_color = ") << call << ";\n";
    else
        s << "    " << call << ";\n";
    s << "}\n";
    return s.str();
}

} // namespace

::testing::AssertionResult compiles(const qv_shader_result *res, const char *sampler)
{
    if (!res)
        return ::testing::AssertionFailure() << "no finalised shader";

    // Both objects last until the process ends. The log comes first because the compiler is
    // created with it.
    static CapturingLog *spirv_log = new CapturingLog(QV_LOG_ERROR);
    static qv_spirv spirv = qv_spirv_create(spirv_log->log, { 0x403000, 0x10600 });
    if (!spirv)
        return ::testing::AssertionFailure() << "no SPIR-V compiler";

    qv_glsl_version glsl = qv_gpu_dummy_default_params.glsl;
    glsl.vulkan = true;
    const std::string text = wrap(res, sampler);
    const bool compute = res->compute_group_size[0] > 0;
    spirv_log->lines.clear();
    qv_str spv = qv_spirv_compile_glsl(spirv, nullptr, glsl,
                                       compute ? GLSL_SHADER_COMPUTE : GLSL_SHADER_FRAGMENT,
                                       text.c_str());
    // Empty output means failure. The length is read before the buffer is freed, and the buffer is
    // freed on both paths.
    const bool ok = spv.len > 0;
    qv_free(spv.buf);
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "GLSL does not compile:\n"
                                         << text << "\n"
                                         << spirv_log->dump();
}
