// Custom shader stages: a host's own GLSL with its variables, descriptors,
// vertex attributes and constants, appended to a shader under construction.
#include <vorerovez/shaders/custom.h>

#include <cstring>
#include <type_traits>

#include "shaders.h"

namespace {

bool is_scalar_type(qv_var_type type)
{
    return type == QV_VAR_SINT || type == QV_VAR_UINT || type == QV_VAR_FLOAT;
}

bool is_buffer(qv_desc_type type)
{
    return type == QV_DESC_UNIFORM_BUFFER || type == QV_DESC_STORAGE_BUFFER;
}

// A signature as the host stored it: its bytes are read as an integer, since
// a value outside the enumeration is no valid object of the C++ type.
int sig_value(const qv_shader_sig *sig)
{
    // Copying the bytes avoids reading an invalid enumerator directly, and the assertion ties the
    // copy to the size of the stored field.
    std::underlying_type_t<qv_shader_sig> v;
    static_assert(sizeof(v) == sizeof(*sig));
    memcpy(&v, sig, sizeof(v));
    return (int) v;
}

bool valid_var(const qv_var &var)
{
    // Vector and matrix dimensions must lie in 1 to 4, and dim_a must be at least 1, so a plain
    // variable is an array of one. The null test on the name comes first because the name is later
    // printed into a define.
    return var.name && is_scalar_type(var.type) && var.dim_v >= 1 && var.dim_v <= 4 &&
           var.dim_m >= 1 && var.dim_m <= 4 && var.dim_a >= 1;
}

// The host's records are outside input: everything the builder's adders
// take for granted is checked here, so that no malformed record reaches them.
const char *check_params(qv_shader sh, const qv_custom_shader_params *p)
{
    // Returns nullptr for a usable record, otherwise the text for the log. It only reads the
    // shader, so a rejected call has added nothing to it. Counts and array pointers are checked
    // before the loops that depend on them.
    const int in = sig_value(&p->input), out = sig_value(&p->output);
    if (in < QV_SHADER_SIG_NONE || in > QV_SHADER_SIG_SAMPLER)
        return "unknown input signature";
    if (out != QV_SHADER_SIG_NONE && out != QV_SHADER_SIG_COLOR)
        return "the output signature must be QV_SHADER_SIG_NONE or QV_SHADER_SIG_COLOR";
    if (p->num_variables < 0 || p->num_descriptors < 0 || p->num_vertex_attribs < 0 ||
        p->num_constants < 0)
        return "negative count";
    if ((p->num_variables && !p->variables) || (p->num_descriptors && !p->descriptors) ||
        (p->num_vertex_attribs && !p->vertex_attribs) || (p->num_constants && !p->constants))
        return "NULL array with a non-zero count";
    if (p->compute_group_size[0] < 0 || p->compute_group_size[1] < 0)
        return "negative compute group size";
    if (p->output_w < 0 || p->output_h < 0)
        return "negative output size";

    for (int i = 0; i < p->num_variables; i++) {
        if (!valid_var(p->variables[i].var) || !p->variables[i].data)
            return "malformed variable";
    }

    for (int i = 0; i < p->num_descriptors; i++) {
        const qv_shader_desc &sd = p->descriptors[i];
        if (!sd.desc.name || sd.desc.type <= QV_DESC_INVALID || sd.desc.type >= QV_DESC_TYPE_COUNT)
            return "malformed descriptor";
        // Members only make sense for uniform and storage buffers; a texture or other descriptor
        // that lists some is refused.
        if (sd.num_buffer_vars < 0 || (sd.num_buffer_vars && !sd.buffer_vars) ||
            (sd.num_buffer_vars && !is_buffer(sd.desc.type)))
            return "malformed descriptor members";
        for (int m = 0; m < sd.num_buffer_vars; m++) {
            if (!valid_var(sd.buffer_vars[m].var))
                return "malformed descriptor member";
        }
        // A buffer descriptor without an object cannot clash with another, so it skips the search
        // for duplicates.
        if (!is_buffer(sd.desc.type) || !sd.binding.object)
            continue;
        // One buffer object may back only one buffer descriptor of a shader.
        for (const qv_shader_desc &other : sh->descs) {
            if (is_buffer(other.desc.type) && other.binding.object == sd.binding.object)
                return "buffer already bound to another descriptor";
        }
        for (int j = 0; j < i; j++) {
            const qv_shader_desc &other = p->descriptors[j];
            if (is_buffer(other.desc.type) && other.binding.object == sd.binding.object)
                return "buffer already bound to another descriptor";
        }
    }

    for (int i = 0; i < p->num_vertex_attribs; i++) {
        const qv_shader_va &va = p->vertex_attribs[i];
        if (!va.attr.name || !va.attr.fmt)
            return "malformed vertex attribute";
        // Every corner needs its own data pointer; one missing corner rejects the attribute.
        for (const void *corner : va.data) {
            if (!corner)
                return "malformed vertex attribute";
        }
    }

    for (int i = 0; i < p->num_constants; i++) {
        const qv_shader_const &sc = p->constants[i];
        if (!sc.name || !sc.data || !is_scalar_type(sc.type))
            return "malformed constant";
    }
    return nullptr;
}

} // namespace

bool qv_shader_custom(qv_shader sh, const qv_custom_shader_params *params)
{
    if (!sh)
        return false;
    // Null params take the same error path as a malformed record, so they also mark the shader as
    // failed. Only a null shader returns silently, having no log to write to.
    const char *problem = params ? check_params(sh, params) : "no params";
    if (problem) {
        QV_ERR(sh->log, "qv_shader_custom: %s!", problem);
        sh->failed = true;
        return false;
    }

    if (params->compute) {
        // A zero dimension means the caller has no preference: it becomes 16 and the group size is
        // passed as flexible. A size of 0 by 8 thus asks for 16 by 8, flexible, while 8 by 8 is
        // requested as fixed.
        const int bw = params->compute_group_size[0], bh = params->compute_group_size[1];
        const bool flexible = !bw || !bh;
        if (!qv_shader_try_compute(sh, bw ? bw : 16, bh ? bh : 16, flexible,
                                   params->compute_shmem))
            return false;
    }

    if (!qv_shader_require(sh, params->input, params->output_w, params->output_h))
        return false;
    // Set only once the input requirement is met, so a refused stage does not change the output
    // signature here.
    sh->output = params->output;

    // The caller's code names everything by its own names.
    for (int i = 0; i < params->num_variables; i++) {
        const qv_shader_var &sv = params->variables[i];
        // The adder returns the identifier to use in the generated code, and the define maps the
        // caller's name to it. The same scheme serves descriptors, attributes and constants below.
        // For a buffer only the descriptor's own name gets a define here, not those of its
        // members.
        const char *id = qv_shader_add_var(sh, sv);
        qv_str_builder_printf(sh->prelude, "#define %s %s\n", sv.var.name, id);
    }
    for (int i = 0; i < params->num_descriptors; i++) {
        const qv_shader_desc &sd = params->descriptors[i];
        const char *id = qv_shader_add_desc(sh, sd);
        qv_str_builder_printf(sh->prelude, "#define %s %s\n", sd.desc.name, id);
    }
    for (int i = 0; i < params->num_vertex_attribs; i++) {
        const qv_shader_va &va = params->vertex_attribs[i];
        const char *id = qv_shader_add_attr(sh, va);
        qv_str_builder_printf(sh->prelude, "#define %s %s\n", va.attr.name, id);
    }
    for (int i = 0; i < params->num_constants; i++) {
        const qv_shader_const &sc = params->constants[i];
        const char *id = qv_shader_add_const(sh, sc);
        qv_str_builder_printf(sh->prelude, "#define %s %s\n", sc.name, id);
    }

    // Appended after the defines, so the caller's prelude can already use its own names for
    // everything added above. Header and body text go to separate builders.
    if (params->prelude)
        qv_str_builder_printf(sh->prelude, "// qv_shader_custom prelude: \n%s\n", params->prelude);
    if (params->header)
        qv_str_builder_printf(sh->header, "// qv_shader_custom header: \n%s\n", params->header);
    // Passed through a format so that a percent sign in the description is printed as it stands.
    if (params->description)
        qv_shader_add_stepf(sh, "%s", params->description);

    if (params->body) {
        const char *output_decl = "";
        // The stage has to create color itself only if it outputs one without having received one;
        // with a colour input the variable exists already and a second declaration would clash. It
        // is placed before the body's block, so the value survives the closing brace for later
        // stages.
        if (params->output == QV_SHADER_SIG_COLOR && params->output != params->input)
            output_decl = "vec4 color = vec4(0.0);";
        // The body runs in a block of its own, so its locals do not leak.
        qv_str_builder_printf(sh->body,
                              "// qv_shader_custom \n%s                  \n{                   \n"
                              "%s                  \n}                   \n",
                              output_decl, params->body);
    }
    return true;
}
