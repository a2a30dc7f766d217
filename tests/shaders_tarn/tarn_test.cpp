// Fixtures of the user-shader parser tests: the stand-in for the hook
// runtime's declarations around a pass, compiled with the SPIR-V front.
#include "tarn_test.h"

#include <sstream>

#include "glsl/spirv.h"

namespace {

// Looks a name up among the textures and buffers that the user shader declares itself. The result
// points into the hook's own list, so it is valid only while the hook lives. Null means that the
// name is not declared there.
const qv_shader_desc *find_desc(const qv_tarn_hook_priv *p, const std::string &name)
{
    for (const qv_shader_desc &sd : p->descriptors) {
        if (name == sd.desc.name)
            return &sd;
    }
    return nullptr;
}

const char *scalar_name(qv_var_type type)
{
    // Any type other than the two integer ones is written as float. That suffices because the
    // parser refuses parameters that are not scalars.
    return type == QV_VAR_SINT ? "int" : type == QV_VAR_UINT ? "uint" : "float";
}

// Writes the live value as a GLSL literal of the matching type. A uint gets its suffix, as in
// "9u". Floats keep their decimal point even when whole, so 1 becomes "1.00000000" and not an int
// literal, and nine significant digits are enough to restore any float exactly.
std::string value_text(const qv_hook_param &par)
{
    std::ostringstream s;
    switch (par.type) {
    case QV_VAR_SINT: s << par.data->i; break;
    case QV_VAR_UINT: s << par.data->u << "u"; break;
    default: s.precision(9); s << std::showpoint << par.data->f; break;
    }
    return s.str();
}

// Builds the full GLSL text around one pass. Declarations, uniform block members and macros are
// gathered in separate streams while the bindings are walked, because text() must write them out
// in that order. It refers to the hook's data without owning it.
struct pass_wrapper {
    const qv_tarn_hook_priv *p;
    const qv_tarn_pass &pass;
    std::ostringstream decl, uniforms, defs;
    int binding = 0, location = 0;

    // Declares one texture, image or buffer of the user shader as w_ plus its name, and maps the
    // plain name to it with a macro. Each call uses up one binding number, whatever the descriptor
    // type.
    void named(const std::string &n, const qv_shader_desc &sd)
    {
        const std::string id = "w_" + n;
        const int b = binding++;
        switch (sd.desc.type) {
        case QV_DESC_SAMPLED_TEXTURE: {
            qv_tex tex = static_cast<qv_tex>(sd.binding.object);
            // The sampler type follows the texture's dimensions: a SIZE of 8 gives sampler1D, 4 4
            // gives sampler2D and 2 1 3 gives sampler3D.
            const int dim = qv_tex_params_dimension(tex->params);
            decl << "layout(binding=" << b << ") uniform sampler" << dim << "D " << id << ";\n";
            defs << "#define " << n << "_tex(pos) (textureLod(" << id << ", pos, 0.0)) \n";
            break;
        }
        case QV_DESC_STORAGE_IMAGE: {
            qv_tex tex = static_cast<qv_tex>(sd.binding.object);
            const int dim = qv_tex_params_dimension(tex->params);
            // GLSL demands a format qualifier on an image that may be read, so the format's GLSL
            // name goes into the layout.
            decl << "layout(binding=" << b << ", " << tex->params.format->glsl_format
                 << ") uniform coherent image" << dim << "D " << id << ";\n";
            break;
        }
        default: {
            // Whatever is not a texture or an image is taken for a buffer. A uniform buffer uses
            // std140, any other std430.
            const bool ubo = sd.desc.type == QV_DESC_UNIFORM_BUFFER;
            decl << "layout(" << (ubo ? "std140" : "std430") << ", binding=" << b << ") "
                 << (ubo ? "uniform " : "coherent buffer ") << id << " {\n";
            for (int m = 0; m < sd.num_buffer_vars; m++) {
                const qv_buffer_var &bv = sd.buffer_vars[m];
                // Writing the offsets out makes the GLSL compiler check the parser's layout. A
                // member that overlaps the one before it, or is misaligned for its type, is a
                // compile error.
                decl << "    layout(offset=" << bv.layout.offset << ") "
                     << qv_var_glsl_type_name(bv.var) << " " << bv.var.name;
                if (bv.var.dim_a > 1)
                    decl << "[" << bv.var.dim_a << "]";
                decl << ";\n";
            }
            decl << "};\n";
            break;
        }
        }
        defs << "#define " << n << " " << id << " \n";
    }

    // Declares a stage texture that the pass binds, with its family of macros. The two flags add
    // the HOOKED_ and MAIN_ aliases on top.
    void saved(const std::string &n, bool hooked_alias, bool main_alias)
    {
        const std::string t = "w_" + n + "_tex", pos = "w_" + n + "_pos", pt = "w_" + n + "_pt",
                          off = "w_" + n + "_off", mul = "w_" + n + "_mul";
        decl << "layout(binding=" << binding++ << ") uniform sampler2D " << t << ";\n";
        // A compute shader has no interpolated inputs, so the position is worked out from the
        // invocation id. The divisor has no effect on the result, since the text is only compiled
        // and never run.
        if (pass.compute) {
            defs << "#define " << pos << "_map(id) (vec2(id.xy) / vec2(1024.0)) \n"
                 << "#define " << pos << " (" << pos << "_map(gl_GlobalInvocationID)) \n";
        } else {
            decl << "layout(location=" << location++ << ") in vec2 " << pos << ";\n";
        }
        // Vulkan GLSL allows plain uniforms only inside a block, so these two wait in their own
        // stream until text() writes WrapVars.
        uniforms << "    vec2 " << pt << ";\n    vec2 " << off << ";\n";
        decl << "const float " << mul << " = 1.0;\n";
        defs << "#define " << n << "_raw " << t << " \n"
             << "#define " << n << "_pos " << pos << " \n"
             << "#define " << n << "_map " << pos << "_map \n"
             << "#define " << n << "_size vec2(textureSize(" << t << ", 0)) \n"
             << "#define " << n << "_pt " << pt << " \n"
             << "#define " << n << "_off " << off << " \n"
             << "#define " << n << "_mul " << mul << " \n"
             << "#define " << n << "_rot mat2(1.0, 0.0, 0.0, 1.0) \n"
             << "#define " << n << "_tex(pos) (" << mul << " * vec4(textureLod(" << t
             << ", pos, 0.0))) \n"
             << "#define " << n << "_texOff(off) (" << n << "_tex(" << pos << " + " << pt
             << " * vec2(off))) \n"
             << "#define " << n << "_gather(pos, c) (" << mul << " * vec4(textureGather(" << t
             << ", pos, c))) \n";
        // The aliases take no arguments, yet they also serve _tex and _gather: the preprocessor
        // scans again after replacing HOOKED_tex by LUMA_tex and then finds the parentheses that
        // follow.
        static const char *const suffixes[] = { "raw", "pos", "size", "rot", "off", "pt",
                                                "map", "mul", "tex", "texOff", "gather" };
        for (const char *suf : suffixes) {
            if (hooked_alias)
                defs << "#define HOOKED_" << suf << " " << n << "_" << suf << " \n";
            if (main_alias)
                defs << "#define MAIN_" << suf << " MAINPRESUB_" << suf << " \n";
        }
    }

    std::string text()
    {
        // HOOKED stands for the first hooked stage only, even if the pass hooks several. Without a
        // hook it falls back to MAINPRESUB, the name that MAIN also maps to.
        std::string stage = pass.hook_names[0].len ? str_of(pass.hook_names[0]) : "MAINPRESUB";
        if (stage == "MAIN")
            stage = "MAINPRESUB";

        std::ostringstream head;
        head << "#version 450\n";
        if (pass.compute) {
            // The local size is the thread count, not the block size. The output image takes
            // binding 0, because this runs before any texture is declared.
            head << "layout(local_size_x = " << pass.threads_w
                 << ", local_size_y = " << pass.threads_h << ") in;\n"
                 << "layout(binding=" << binding++
                 << ", rgba16f) uniform writeonly image2D w_out_image;\n"
                 << "#define out_image w_out_image \n";
        }

        // The names fill a fixed array from the front, so the first empty one ends the list. A
        // full array ends the loop by itself.
        for (const qv_str &b : pass.bind_names) {
            if (!b.len)
                break;
            std::string n = str_of(b);
            const bool hooked = n == "HOOKED";
            if (hooked)
                n = stage;
            if (n == "MAIN")
                n = "MAINPRESUB";
            // The shader's own textures and buffers win over stage textures. Any other name is
            // treated as a saved texture, whether or not some pass saves it.
            if (const qv_shader_desc *sd = find_desc(p, n))
                named(n, *sd);
            else
                saved(n, hooked, n == "MAINPRESUB");
        }

        // The mode decides where a parameter lives. Variable and dynamic ones become uniform
        // members, and constant ones a GLSL const. A define becomes bare integer text, which the
        // pass can also use in #if.
        for (const qv_hook_param &par : p->hook_params) {
            const std::string id = std::string("w_") + par.name;
            switch (par.mode) {
            case QV_HOOK_PARAM_VARIABLE:
            case QV_HOOK_PARAM_DYNAMIC:
                uniforms << "    " << scalar_name(par.type) << " " << id << ";\n";
                defs << "#define " << par.name << " " << id << " \n";
                break;
            case QV_HOOK_PARAM_CONSTANT:
                decl << "const " << scalar_name(par.type) << " " << id << " = "
                     << value_text(par) << ";\n";
                defs << "#define " << par.name << " " << id << " \n";
                break;
            case QV_HOOK_PARAM_DEFINE:
                defs << "#define " << par.name << " " << par.data->i << " \n";
                break;
            }
        }

        uniforms << "    int w_frame;\n    float w_random;\n    vec2 w_input_size;\n"
                 << "    vec2 w_target_size;\n    vec2 w_tex_offset;\n";
        defs << "#define frame w_frame \n#define random w_random \n"
             << "#define input_size w_input_size \n#define target_size w_target_size \n"
             << "#define tex_offset w_tex_offset \n";
        decl << "vec4 w_lin(vec4 color) { return color; }\n"
             << "vec4 w_delin(vec4 color) { return color; }\n";
        defs << "#define linearize w_lin \n#define delinearize w_delin \n";

        std::ostringstream s;
        // The macros must follow every declaration, or names such as frame and random would be
        // replaced inside them, and they must precede the pass's code, which uses them. The
        // uniform block takes the last binding number.
        s << head.str() << decl.str() << "layout(std140, binding=" << binding++
          << ") uniform WrapVars {\n"
          << uniforms.str() << "};\n"
          << defs.str() << str_of(pass.code) << "\n";
        // A compute hook() returns nothing and writes to out_image itself. A fragment hook()
        // returns the colour.
        if (pass.compute) {
            s << "void main() {\n    hook();\n}\n";
        } else {
            s << "layout(location=0) out vec4 out_color;\n"
              << "void main() {\n    vec4 color = hook();\n    out_color = color;\n}\n";
        }
        return s.str();
    }
};

} // namespace

::testing::AssertionResult pass_compiles(const qv_hook *hook, int index)
{
    if (!hook)
        return ::testing::AssertionFailure() << "no hook";
    const qv_tarn_hook_priv *p = priv_of(hook);
    if (index >= p->hook_passes.num)
        return ::testing::AssertionFailure() << "no pass " << index;

    // The log and the compiler are made on the first call and shared by all later ones. The log is
    // never deleted, so it outlives the compiler that writes to it.
    static CapturingLog *spirv_log = new CapturingLog(QV_LOG_ERROR);
    static qv_spirv spirv = qv_spirv_create(spirv_log->log, { 0x403000, 0x10600 });
    if (!spirv)
        return ::testing::AssertionFailure() << "no SPIR-V compiler";

    // The braces cover the two references to the hook's data and the three streams. The binding
    // and location counters start at their default of 0.
    pass_wrapper w{ p, p->hook_passes.elem[index], {}, {}, {} };
    const std::string text = w.text();
    qv_glsl_version glsl = qv_gpu_dummy_default_params.glsl;
    glsl.vulkan = true;
    // The log is shared between calls, so without this a failure would also print the errors of
    // earlier passes.
    spirv_log->lines.clear();
    const bool compute = p->hook_passes.elem[index].compute;
    qv_str spv = qv_spirv_compile_glsl(spirv, nullptr, glsl,
                                       compute ? GLSL_SHADER_COMPUTE : GLSL_SHADER_FRAGMENT,
                                       text.c_str());
    // An empty result is the sign of failure. The length is read before the buffer is freed.
    const bool ok = spv.len > 0;
    qv_free(spv.buf);
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "GLSL does not compile:\n"
                                         << text << "\n"
                                         << spirv_log->dump();
}
