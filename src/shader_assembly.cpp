// Shader composition: stage requirements, compute requests, merging of
// sub-shaders, assembly of the final text and the random-number generator.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "shaders.h"

namespace {

// The value maps a signature to the GLSL type the generated function returns. A sampler is an
// input only, so it ends in the assertion, and in a build without assertions in "void".
const char *return_type(qv_shader_sig sig)
{
    switch (sig) {
    case QV_SHADER_SIG_NONE: return "void";
    case QV_SHADER_SIG_COLOR: return "vec4";
    default: break;
    }
    assert(!"a shader's output is NONE or COLOR");
    return "void";
}

// The parameter is named `color` because the stage text and the closing statement use that name.
// Sampler inputs need two parameters and are written by emit_function_head.
const char *parameter_list(qv_shader_sig sig)
{
    switch (sig) {
    case QV_SHADER_SIG_NONE: return "";
    case QV_SHADER_SIG_COLOR: return "vec4 color";
    default: break;
    }
    assert(!"sampler inputs have their own head");
    return "";
}

// For a colour output the body must have a variable `color` in scope: either the parameter, or one
// that the first operation declares when the function takes none.
const char *closing_statement(qv_shader_sig sig)
{
    switch (sig) {
    case QV_SHADER_SIG_NONE: return "";
    case QV_SHADER_SIG_COLOR: return "return color;";
    default: break;
    }
    assert(!"a shader's output is NONE or COLOR");
    return "";
}

// The names are GLSL keywords. The fallback after the assertion keeps the text well formed in a
// build without assertions.
const char *sampler_type_name(qv_sampler_type type)
{
    switch (type) {
    case QV_SAMPLER_NORMAL: return "sampler2D";
    case QV_SAMPLER_RECT: return "sampler2DRect";
    case QV_SAMPLER_EXTERNAL: return "samplerExternalOES";
    }
    assert(!"sampler type outside the table");
    return "sampler2D";
}

// Appends the head of `fn`'s function ("... name(...) {") to `out`.
void emit_function_head(qv_str_builder *out, qv_shader fn)
{
    // A colour filter with the first identifier and no prefix gets "vec4 _1_main(vec4 color) {". A
    // sampler input instead takes the texture and the coordinate as arguments.
    if (fn->input == QV_SHADER_SIG_SAMPLER) {
        // A stage that never set the prefix gets a blank, never a NUL byte.
        const char prefix = fn->sampler_prefix ? fn->sampler_prefix : ' ';
        qv_str_builder_printf(out, "%s %s(%c%s src_tex, vec2 tex_coord) {\n",
                              return_type(fn->output), fn->name, prefix,
                              sampler_type_name(fn->sampler_type));
    } else {
        qv_str_builder_printf(out, "%s %s(%s) {\n", return_type(fn->output), fn->name,
                              parameter_list(fn->input));
    }
}

// Writes the return statement after everything the stages put in the body, so no stage may close
// the function itself.
void emit_function_tail(qv_str_builder *out, qv_shader fn)
{
    qv_str_builder_printf(out, "%s\n}\n\n", closing_statement(fn->output));
}

// An explicit GLSL version in the parameters outranks the GPU's own. Null means that nothing is
// known, which qv_shader_try_compute treats as no compute support.
const qv_glsl_version *compute_caps(qv_shader sh)
{
    const qv_shader_params &params = sh->info->params;
    if (params.glsl.version)
        return &params.glsl;
    return params.gpu ? &params.gpu->glsl : nullptr;
}

// Appends all of `src` to `dst` (grown under `parent` to exactly the needed
// count when short; a larger allocation, kept from earlier use of a reset
// shader, stays as it is) and empties `src`.
template <typename T>
void take_all(void *parent, qv_array<T> &dst, qv_array<T> &src)
{
    // An empty source returns early, which keeps memcpy away from arrays that may have no storage.
    if (!src.num)
        return;
    const size_t count = (size_t) dst.num + (size_t) src.num;
    // The allocation size, not the element count, decides on growth, so storage left from before a
    // reset is used first.
    if (qv_alloc_size(dst.elem) / sizeof(T) < count)
        dst.elem = (T *) qv_realloc(parent, dst.elem, qv_alloc_mul(count, sizeof(T)));
    // The records are moved as raw bytes, so T must be a type that can be copied this way. The
    // source keeps its storage for later use.
    memcpy(dst.elem + dst.num, src.elem, (size_t) src.num * sizeof(T));
    dst.num = (int) count;
    src.num = 0;
}

void build_description(qv_shader_info_internal *info)
{
    qv_str &desc = info->desc;
    // The text is rebuilt from the start in the buffer that is already there.
    desc.len = 0;
    const qv_array<const char *> &steps = info->list;
    // The description is set here as well, so it is a readable string even for a shader without
    // steps.
    if (!steps.num) {
        qv_str_append_fmt(info, &desc, "%s", "(unknown shader)");
        info->description = (const char *) desc.buf;
        return;
    }

    // Steps compare by pointer: each distinct text once, at its first
    // occurrence, with its count when it repeats.
    const char *sep = "";
    // The steps a, b, a give "a x2, b". The nested loops are quadratic in the number of steps, and
    // equal texts at different addresses are listed separately.
    for (int i = 0; i < steps.num; i++) {
        bool seen = false;
        for (int j = 0; j < i && !seen; j++)
            seen = steps[j] == steps[i];
        if (seen)
            continue;
        int count = 0;
        for (int j = i; j < steps.num; j++)
            count += steps[j] == steps[i];
        if (count >= 2)
            qv_str_append_fmt(info, &desc, "%s%s x%d", sep, steps[i], count);
        else
            qv_str_append_fmt(info, &desc, "%s%s", sep, steps[i]);
        sep = ", ";
    }
    // Taken after the last append, since growing the text may move its buffer.
    info->description = (const char *) desc.buf;
}

} // namespace

// Serves the error messages, so an invalid value gets a name instead of an assertion.
const char *qv_shader_sig_name(qv_shader_sig sig)
{
    switch (sig) {
    case QV_SHADER_SIG_NONE: return "QV_SHADER_SIG_NONE";
    case QV_SHADER_SIG_COLOR: return "QV_SHADER_SIG_COLOR";
    case QV_SHADER_SIG_SAMPLER: return "QV_SHADER_SIG_SAMPLER";
    }
    return "(invalid)";
}

// Each operation calls this before it adds text, to check that it fits behind the previous ones. A
// refusal marks the shader failed, so the caller can stop without reporting anything more.
bool qv_shader_require(qv_shader sh, qv_shader_sig insig, int w, int h)
{
    if (sh->failed) {
        QV_ERR(sh->log, "Attempting to modify a failed shader!");
        return false;
    }
    if (!sh->is_mutable) {
        QV_ERR(sh->log, "Attempted to modify an immutable shader!");
        sh->failed = true;
        return false;
    }

    // A size of 0 means no requirement. A shader fixed at 1280x720 accepts 0x0 or 1280x720 but
    // refuses 1920x1080. The test comes before any change, so a refused call leaves the sizes
    // alone.
    if ((w && sh->output_w && w != sh->output_w) || (h && sh->output_h && h != sh->output_h)) {
        QV_ERR(sh->log, "Illegal sequence of shader operations: Incompatible output size "
                        "requirements %dx%d and %dx%d",
               sh->output_w, sh->output_h, w, h);
        sh->failed = true;
        return false;
    }

    // With no output yet, an operation that wants a colour makes it the function's parameter. One
    // that wants nothing, such as a sampling step, passes the comparison below because both sides
    // are NONE. After any first operation the output is a colour, so a second sampling step is
    // refused.
    if (insig != QV_SHADER_SIG_NONE && sh->output == QV_SHADER_SIG_NONE) {
        // The shader's first operation decides what it takes.
        sh->input = insig;
    } else if (insig != sh->output) {
        QV_ERR(sh->log, "Illegal sequence of shader operations! Current output signature is "
                        "'%s', but called operation expects '%s'!",
               qv_shader_sig_name(sh->output), qv_shader_sig_name(insig));
        sh->failed = true;
        return false;
    }

    sh->output = QV_SHADER_SIG_COLOR;
    // Each axis is fixed by the first operation that names it; later ones can only agree.
    if (!sh->output_w)
        sh->output_w = w;
    if (!sh->output_h)
        sh->output_h = h;
    return true;
}

// Asks for a compute shader with at least this work group and extra shared memory. False does not
// fail the shader: the caller is free to go on without compute, and the type, group size and
// memory total are as before.
bool qv_shader_try_compute(qv_shader sh, int bw, int bh, bool flexible, size_t shmem)
{
    assert(bw > 0 && bh > 0);

    const qv_glsl_version *glsl = compute_caps(sh);
    if (!glsl || !glsl->compute) {
        QV_TRACE(sh->log, "Disabling compute shader due to missing `compute` support");
        return false;
    }

    // Written as a subtraction so that the sum cannot wrap. With a limit of 32768 and 30000 in
    // use, a request for 4000 exceeds the remaining 2768 and is refused. The first test keeps the
    // subtraction from going below zero.
    if (sh->shmem > glsl->max_shmem_size || shmem > glsl->max_shmem_size - sh->shmem) {
        QV_TRACE(sh->log, "Disabling compute shader due to insufficient shmem");
        return false;
    }

    if (sh->type == SH_FRAGMENT) {
        QV_TRACE(sh->log, "Disabling compute shader because shader is already marked as "
                          "fragment shader");
        return false;
    }

    const int64_t max_w = glsl->max_group_size[0], max_h = glsl->max_group_size[1];
    const int64_t max_threads = glsl->max_group_threads;
    // The product is taken in 64 bits, as two large int sizes could overflow.
    if (bw > max_w || bh > max_h || (int64_t) bw * bh > max_threads) {
        if (!flexible) {
            QV_TRACE(sh->log, "Disabling compute shader due to exceeded group thread count.");
            return false;
        }
        // Shrink to fit, keeping as many threads as the GPU allows.
        bw = (int) std::min<int64_t>(bw, max_w);
        // A 64x64 request under a limit of 1024 threads becomes 64x16. If the width alone exceeds
        // the thread limit the height comes out as 0 and the request is refused.
        bh = bw ? (int) std::min<int64_t>(max_threads / bw, max_h) : 0;
        if (!bw || !bh) {
            QV_TRACE(sh->log, "Disabling compute shader due to exceeded group thread count.");
            return false;
        }
    }

    // Added before the group sizes are reconciled, so each refusal below has to take it off again.
    sh->shmem += shmem;

    if (sh->type == SH_COMPUTE) {
        if (sh->flexible_work_groups && flexible) {
            // Two flexible requests meet at the larger size per axis: 16x8 and 8x16 give 16x16.
            // Each axis is within its own limit already, but the product may now be too large.
            const int w = std::max(sh->group_size[0], bw);
            const int h = std::max(sh->group_size[1], bh);
            if ((int64_t) w * h > max_threads) {
                QV_TRACE(sh->log, "Disabling compute shader due to exceeded group thread count.");
                sh->shmem -= shmem;
                return false;
            }
            sh->group_size[0] = w;
            sh->group_size[1] = h;
        } else if (!sh->flexible_work_groups && flexible) {
            // A fixed size already satisfies a flexible request.
        } else if (!sh->flexible_work_groups) {
            if (sh->group_size[0] != bw || sh->group_size[1] != bh) {
                QV_TRACE(sh->log, "Disabling compute shader due to incompatible group sizes "
                                  "%dx%d and %dx%d",
                         sh->group_size[0], sh->group_size[1], bw, bh);
                sh->shmem -= shmem;
                return false;
            }
        } else {
            // A fixed request replaces a flexible size outright and ends the flexibility, so later
            // fixed requests must match it exactly.
            sh->group_size[0] = bw;
            sh->group_size[1] = bh;
            sh->flexible_work_groups = false;
        }
        return true;
    }

    sh->type = SH_COMPUTE;
    sh->group_size[0] = bw;
    sh->group_size[1] = bh;
    sh->flexible_work_groups = flexible;
    return true;
}

// Turns `sub` into a function of `sh` and returns its name, for the caller to write the call. The
// checks that can refuse come first and the moves after them, so a null result leaves `sub` as it
// was.
const char *qv_shader_merge_sub(qv_shader sh, qv_shader sub)
{
    if (sh->failed) {
        QV_ERR(sh->log, "Attempting to modify a failed shader!");
        return nullptr;
    }
    if (!sh->is_mutable) {
        QV_ERR(sh->log, "Attempted to modify an immutable shader!");
        sh->failed = true;
        return nullptr;
    }
    // A failed sub-shader (also one merged before) or a finalised one has no
    // usable function text.
    if (sub->failed || !sub->is_mutable) {
        QV_TRACE(sh->log, "Can't merge shaders: the sub-shader is failed or finalized!");
        return nullptr;
    }

    // The prefix is what separates the identifiers of two shaders. With the same one, both could
    // have produced the same name for different things.
    if (sh->prefix == sub->prefix) {
        QV_TRACE(sh->log, "Can't merge shaders: conflicting identifiers!");
        return nullptr;
    }

    // A size set on one side only is taken over; on an axis where both are set they must be equal.
    const int w = sh->output_w ? sh->output_w : sub->output_w;
    const int h = sh->output_h ? sh->output_h : sub->output_h;
    if ((sub->output_w && sub->output_w != w) || (sub->output_h && sub->output_h != h)) {
        QV_TRACE(sh->log, "Can't merge shaders: incompatible sizes: %dx%d and %dx%d",
                 sh->output_w, sh->output_h, sub->output_w, sub->output_h);
        return nullptr;
    }

    // This is the last check, because it already changes the group size and shared memory of `sh`
    // when it succeeds.
    if (sub->type == SH_COMPUTE &&
        !qv_shader_try_compute(sh, sub->group_size[0], sub->group_size[1],
                               sub->flexible_work_groups, sub->shmem)) {
        QV_TRACE(sh->log, "Can't merge shaders: incompatible block sizes or exceeded shared "
                          "memory resource capabilities");
        return nullptr;
    }

    sh->output_w = w;
    sh->output_h = h;

    // The sub-shader becomes a function in the header.
    qv_str_builder_concat(sh->prelude, sub->prelude);
    // The helpers of the sub-shader precede its function, and both land in the header, ahead of
    // the main function that calls it.
    qv_str_builder_concat(sh->header, sub->header);
    emit_function_head(sh->header, sub);
    qv_str_builder_concat(sh->header, sub->body);
    emit_function_tail(sh->header, sub);

    // Moving the object entries also moves the references they hold. The emptied list of `sub`
    // keeps them from being released twice.
    take_all(sh, sh->obj, sub->obj);
    take_all(sh, sh->vas, sub->vas);
    take_all(sh, sh->vars, sub->vars);
    take_all(sh, sh->descs, sub->descs);
    take_all(sh, sh->consts, sub->consts);

    // The moved records point into the sub-shader's arena and temporaries,
    // which now belong to `sh`. The sub-shader starts a new arena and `tmp` of
    // its own, so that it never writes into memory `sh` still reads once it
    // is reset and reused; an arena or step-text block that holds nothing
    // stays where it is.
    if (sub->data_used) {
        qv_steal(sh->tmp, sub->data);
        sub->data = nullptr;
        sub->data_used = 0;
    }
    // The sub-shader's identifiers live here, so its name and the names in the moved records stay
    // readable as long as `sh` keeps its temporaries.
    qv_steal(sh->tmp, sub->tmp);
    sub->tmp = qv_text_block_new(sub);

    qv_shader_info_internal *info = sh->info, *sub_info = sub->info;
    // The step texts are about to change owner, which must not happen under another holder of this
    // info.
    assert(sub_info->rc.load(std::memory_order_relaxed) == 1);
    if (!qv_text_block_is_empty(sub_info->step_texts)) {
        qv_steal(info->step_texts, sub_info->step_texts);
        sub_info->step_texts = qv_text_block_new(sub_info);
    }
    // The pointers are appended in order, behind the steps of `sh`, and keep the addresses that
    // the description compares.
    for (const char *step : sub_info->list)
        qv_array_append(info, info->list, step);
    sub_info->list.num = 0;

    // Its content is gone, so it must be reset before it can be used again. The failed flag makes
    // other calls refuse it until then.
    sub->failed = true;
    return sub->name;
}

// Appends the other parts to the prelude, which thereby becomes the complete text. Running that
// twice would duplicate everything, so an immutable shader just returns the earlier result.
qv_str_builder *qv_shader_finalize_text(qv_shader sh)
{
    if (sh->failed)
        return nullptr;
    if (!sh->is_mutable)
        return sh->prelude; // assembled before

    // The order follows GLSL's rule of declaring before use: defines and declarations, then helper
    // functions, then the main function. The footer still stands inside that function, ahead of
    // its return.
    qv_str_builder_const_str(sh->prelude, "\n");
    qv_str_builder_concat(sh->prelude, sh->header);
    emit_function_head(sh->prelude, sh);
    qv_str_builder_concat(sh->prelude, sh->body);
    qv_str_builder_concat(sh->prelude, sh->footer);
    emit_function_tail(sh->prelude, sh);

    qv_shader_info_internal *info = sh->info;
    // The public list borrows the internal array, so no step may be added after this point.
    info->steps = info->list.elem;
    info->num_steps = info->list.num;
    build_description(info);

    sh->is_mutable = false;
    return sh->prelude;
}

// Emits a generator whose state is a local variable of the shader's main function. The returned
// macro draws one vec3 and advances the state, so it can be used only where that variable is in
// scope.
const char *qv_shader_prng(qv_shader sh, bool temporal, const char **out_state)
{
    const char *rand = qv_shader_new_ident(sh, "rand");
    const char *state = qv_shader_new_ident(sh, "state");

    // Two calls in one shader repeat this define, which GLSL accepts because the text is
    // identical.
    qv_str_builder_const_str(sh->prelude, "#define prng_t uvec3\n");
    qv_str_builder_printf(sh->header,
                          "vec3 %s(inout uvec3 s) {                    \n"
                          "    s = 1664525u * s + uvec3(1013904223u);   \n"
                          "    s.x += s.y * s.z;                        \n"
                          "    s.y += s.z * s.x;                        \n"
                          "    s.z += s.x * s.y;                        \n"
                          "    s ^= s >> 16u;                           \n"
                          "    s.x += s.y * s.z;                        \n"
                          "    s.y += s.z * s.x;                        \n"
                          "    s.z += s.x * s.y;                        \n"
                          "    return vec3(s) * 1.0/float(0xFFFFFFFFu); \n"
                          "}                                            \n",
                          rand);

    if (temporal) {
        // The frame index goes in as a dynamic variable, so the shader text stays the same from
        // frame to frame while the noise changes.
        const char *seed = qv_shader_add_var_uint(sh, "const", sh->info->params.index, true);
        qv_str_builder_printf(sh->body, "uvec3 %s = uvec3(gl_FragCoord.xy, %s); \n", state, seed);
    } else {
        // Without a temporal seed the pixel position alone sets the start, so each frame repeats
        // the same pattern.
        qv_str_builder_printf(sh->body, "uvec3 %s = uvec3(gl_FragCoord.xy, 0.0); \n", state);
    }

    // Helper functions cannot see the state variable, so a caller can pass it to them by this
    // name.
    if (out_state)
        *out_state = state;
    const char *macro = qv_shader_new_ident(sh, "RAND");
    // The define follows the function in the header and names a variable of the body, which works
    // because macros expand where they are used.
    qv_str_builder_printf(sh->header, "#define %s (%s(%s))\n", macro, rand, state);
    return macro;
}
