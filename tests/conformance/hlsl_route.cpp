// The HLSL route: the main stage of every pass goes GLSL -> HLSL (the
// Direct3D 11 backend's translation) -> SPIR-V (glslang's HLSL front end) ->
// Vulkan GLSL with the original descriptor bindings, then to the real pass.
#include "conformance/hlsl_route.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <shaderc/shaderc.h>
#include <spirv_cross_c.h>

#include "d3d11/common.h"
#include "gpu.h"
#include "log.h"

// Replaces a GPU's pass_create slot so that each pass's main stage makes a trip through HLSL
// before the real pass is made. hlsl_route_install builds the route, enters it in a mutex-guarded
// map keyed by GPU and then swaps the slot; routed_pass_create finds its route in that map, since
// the slot's signature carries no pointer to it. Each call runs one round_trip, which stops with a
// logged error at the first step that fails. The saved real function then gets a copy of the
// parameters holding the new shader text. hlsl_route_remove restores the slot and must run while
// the GPU still exists.
struct hlsl_route {
    qv_gpu gpu;
    qv_log log;
    qv_pass (*real_pass_create)(qv_gpu gpu, const qv_pass_params *params);
    qv_log quiet;      // warnings and errors of the translation go on to `log`
    qv_gpu_d3d11 *d3d; // what the translation reads of a Direct3D 11 GPU
    shaderc_compiler_t shaderc;
};

namespace {

// Shared by all routes in the process. A stage counts as translated once its round trip succeeds,
// even if the real pass then refuses the GLSL.
std::atomic<int> num_translated{ 0 }, num_failed{ 0 };

// A function-local static is built on first use, so the order in which other files' globals are
// initialised does not matter.
std::mutex &routes_mutex()
{
    static std::mutex m;
    return m;
}

// Access this map only with routes_mutex() held.
std::map<qv_gpu, hlsl_route *> &routes()
{
    static std::map<qv_gpu, hlsl_route *> m;
    return m;
}

// The lock covers the lookup only. The returned pointer stays valid until hlsl_route_remove, so no
// pass may be in creation on a GPU while its route is being removed.
hlsl_route *route_of(qv_gpu gpu)
{
    std::lock_guard<std::mutex> guard(routes_mutex());
    auto it = routes().find(gpu);
    return it == routes().end() ? nullptr : it->second;
}

// Where glslang puts each register kind: binding = base + register number.
constexpr unsigned base_t = 0, base_s = 1000, base_b = 2000, base_u = 3000, base_end = 4000;

// One SPIRV-Cross context per round trip, destroyed with everything in it.
struct scoped_spvc {
    // Stays null until spvc_context_create fills it, so a scope left early has nothing to destroy.
    spvc_context sc = nullptr;
    ~scoped_spvc()
    {
        // Compilers, resource lists and strings obtained from the context die here, so results
        // that must live longer are copied out first.
        if (sc)
            spvc_context_destroy(sc);
    }
};

// A parent for temporary allocations: callers pass ptr as the parent and never free the children
// one by one.
struct scoped_allocation {
    void *ptr = qv_zalloc(nullptr, 1);
    ~scoped_allocation() { qv_free(ptr); }
};

// One object serves one pass creation and one call of run, because ctx_ has room for a single
// context. The route and the parameters are borrowed and must outlive it.
class round_trip {
public:
    round_trip(hlsl_route *r, const qv_pass_params *params) : r_(r), params_(params) {}

    // The Vulkan GLSL of the main stage, or false after a logged error.
    bool run(std::string *out);

    // Filled as soon as the first step succeeds and kept when a later one fails, so that
    // routed_pass_create can print it. Empty means that the translation itself failed.
    std::string hlsl;

private:
    // The result is false on every call, so a caller can log and leave with one return statement.
    bool fail(const char *what, const std::string &detail = std::string())
    {
        QV_ERR(r_->log, "HLSL route: %s%s%s", what, detail.empty() ? "" : ": ", detail.c_str());
        return false;
    }
    // If creating the context is what failed, there is no context to ask for an error text, hence
    // the null check.
    bool spvc_ok(spvc_result res, const char *call)
    {
        if (res == SPVC_SUCCESS)
            return true;
        return fail(call, ctx_.sc ? spvc_context_get_last_error_string(ctx_.sc) : "");
    }
    // Looks a descriptor up by binding number, not by its index in the array; null when the pass
    // has none there.
    const qv_desc *desc_at(int binding) const
    {
        for (int i = 0; i < params_->num_descriptors; i++) {
            if (params_->descriptors[i].binding == binding)
                return &params_->descriptors[i];
        }
        return nullptr;
    }
    // The pass's own binding of a glslang binding, or -1 after a logged error.
    int original_binding(unsigned glslang_binding, bool sampler_ok);
    bool compile_hlsl(std::vector<uint32_t> *spirv);
    bool rebind(spvc_compiler comp, spvc_resources res, spvc_variable_id dummy);
    bool storage_formats(std::map<int, SpvImageFormat> *out);
    bool retype_storage(std::vector<uint32_t> *words);

    hlsl_route *r_;
    const qv_pass_params *params_;
    // Allocated under a parent local to run, so it is valid only while run executes.
    qv_pass_d3d11 *pass_ = nullptr;
    // run sets this from the pass type before any step reads it.
    d3d11_stage_kind kind_ = D3D11_STAGE_FRAGMENT;
    scoped_spvc ctx_;
};

// Undoes the binding bases: the range gives the register kind, the remainder gives the register
// number, and the translation's register list gives the pass's binding. For example 1003 is
// sampler register s3, so the answer is st.samplers.elem[3]; 2002 is b2, so it is st.cbvs.elem[2].
int round_trip::original_binding(unsigned b, bool sampler_ok)
{
    const d3d11_pass_stage &st = pass_->main;
    const qv_array<int32_t> *list = nullptr;
    unsigned reg = 0;
    int offset = 0;
    char kind = '?';
    // The ranges are tested in ascending order, so each test needs only its upper limit. A binding
    // of base_end or more leaves list null and is refused below.
    if (b < base_s) {
        list = &st.srvs, reg = b - base_t, kind = 't';
    } else if (b < base_b) {
        list = &st.samplers, reg = b - base_s, kind = 's';
    } else if (b < base_u) {
        list = &st.cbvs, reg = b - base_b, kind = 'b';
    } else if (b < base_end) {
        list = &pass_->uavs, reg = b - base_u, kind = 'u';
        // In Direct3D 11 a pixel shader's u registers share their slots with the render targets,
        // so here the fragment list starts at u1: binding 3001 gives register 1 and element 0,
        // while 3000 is refused. Compute starts at u0.
        offset = kind_ == D3D11_STAGE_COMPUTE ? 0 : 1;
    }
    // Must come before the indexing below. Callers resolving an image or a buffer pass sampler_ok
    // as false, so an s register there is an error, not a plausible but wrong binding.
    if (!list || (kind == 's' && !sampler_ok) || (int) reg < offset ||
        (int) reg - offset >= list->num) {
        fail("no register list entry for a glslang binding", std::to_string(b));
        return -1;
    }
    const int32_t orig = list->elem[reg - offset];
    // A negative entry marks a register in use that no descriptor of the pass backs.
    if (orig < 0) {
        fail("register without a descriptor binding", std::string(1, kind) + std::to_string(reg));
        return -1;
    }
    return orig;
}

bool round_trip::compile_hlsl(std::vector<uint32_t> *spirv)
{
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_source_language(opts, shaderc_source_language_hlsl);
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan,
                                           shaderc_env_version_vulkan_1_0);
    // Makes glslang take bindings from the HLSL register declarations, which original_binding
    // depends on.
    shaderc_compile_options_set_hlsl_io_mapping(opts, true);
    // Constant buffer members are laid out by HLSL packing rules instead of the GLSL ones,
    // matching how the HLSL text is meant to be read.
    shaderc_compile_options_set_hlsl_offsets(opts, true);
    // Keeps the semantic names in the SPIR-V as decorations. rebind reads them to recover
    // locations and fails without them.
    shaderc_compile_options_set_hlsl_functionality1(opts, true);
    // These automatic locations only get the module through compilation; rebind overwrites them
    // with the ones the semantics name.
    shaderc_compile_options_set_auto_map_locations(opts, true);
    // Separate bases keep equal register numbers of different kinds apart: t3, s3, b3 and u3
    // become 3, 1003, 2003 and 3003. original_binding must split them with the same constants.
    shaderc_compile_options_set_binding_base(opts, shaderc_uniform_kind_texture, base_t);
    shaderc_compile_options_set_binding_base(opts, shaderc_uniform_kind_sampler, base_s);
    shaderc_compile_options_set_binding_base(opts, shaderc_uniform_kind_buffer, base_b);
    // Storage images, storage buffers and other unordered-access views share one base because HLSL
    // numbers them all in the u registers.
    shaderc_compile_options_set_binding_base(opts, shaderc_uniform_kind_image, base_u);
    shaderc_compile_options_set_binding_base(opts, shaderc_uniform_kind_storage_buffer, base_u);
    shaderc_compile_options_set_binding_base(opts, shaderc_uniform_kind_unordered_access_view,
                                             base_u);
    const shaderc_shader_kind sk =
        kind_ == D3D11_STAGE_COMPUTE ? shaderc_compute_shader : shaderc_fragment_shader;
    shaderc_compilation_result_t res = shaderc_compile_into_spv(
        r_->shaderc, hlsl.data(), hlsl.size(), sk, "hlsl", "main", opts);
    shaderc_compile_options_release(opts);

    bool ok = shaderc_result_get_compilation_status(res) == shaderc_compilation_status_success;
    if (ok) {
        const size_t len = shaderc_result_get_length(res);
        // The length is in bytes, while SPIR-V is handled as 32-bit words: 400 bytes become 100
        // words.
        spirv->resize(len / 4);
        // Copied because the bytes belong to the result, which is released below.
        memcpy(spirv->data(), shaderc_result_get_bytes(res), len / 4 * 4);
    } else {
        // The message also belongs to the result, so it has to be logged before the release.
        fail("glslang refused the HLSL", shaderc_result_get_error_message(res));
    }
    shaderc_result_release(res);
    return ok;
}

// The image format of every storage image of the pass's own GLSL, by binding.
bool round_trip::storage_formats(std::map<int, SpvImageFormat> *out)
{
    scoped_allocation tmp;
    // Compiles the pass's original GLSL only to reflect on it, since the declared formats do not
    // survive in the HLSL. The cast relies on both stage enumerations using the same values for
    // fragment and compute.
    qv_str code = qv_spirv_compile_glsl(r_->d3d->spirv, tmp.ptr, r_->d3d->glsl,
                                        (qv_glsl_stage) kind_, params_->glsl_shader);
    if (!code.len)
        return fail("the pass's GLSL does not compile");
    // A context separate from ctx_, which run creates only later; it is gone when this function
    // returns.
    scoped_spvc sc;
    spvc_parsed_ir ir = nullptr;
    spvc_compiler comp = nullptr;
    spvc_resources res = nullptr;
    const spvc_reflected_resource *list = nullptr;
    size_t n = 0;
    // Each call needs the result of the one before, and the || chain stops at the first failure.
    // No backend is chosen because nothing is emitted, only reflected.
    if (spvc_context_create(&sc.sc) != SPVC_SUCCESS ||
        spvc_context_parse_spirv(sc.sc, reinterpret_cast<const SpvId *>(code.buf),
                                 code.len / sizeof(SpvId), &ir) != SPVC_SUCCESS ||
        spvc_context_create_compiler(sc.sc, SPVC_BACKEND_NONE, ir,
                                     SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp) != SPVC_SUCCESS ||
        spvc_compiler_create_shader_resources(comp, &res) != SPVC_SUCCESS ||
        spvc_resources_get_resource_list_for_type(res, SPVC_RESOURCE_TYPE_STORAGE_IMAGE, &list,
                                                  &n) != SPVC_SUCCESS)
        return fail("reflecting the pass's GLSL failed",
                    sc.sc ? spvc_context_get_last_error_string(sc.sc) : "");
    for (size_t i = 0; i < n; i++) {
        const int b = (int) spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationBinding);
        // base_type_id is the type without pointers and arrays, so this reaches the image type
        // itself.
        spvc_type t = spvc_compiler_get_type_handle(comp, list[i].base_type_id);
        (*out)[b] = spvc_type_get_image_storage_format(t);
    }
    return true;
}

// Storage descriptors get the types the Vulkan pass binds. Direct3D reads a
// read-only storage image or texel buffer through a shader-resource view, so
// HLSL declares it as a texture: it is turned back into the storage image it
// was, with the same loads (the type gets Sampled = 2 and the pass's format,
// texel fetches become image reads of level 0, the only one a storage view
// has, size queries lose their level). Writable ones keep their type with
// the pass's format in place of the one glslang guesses from the texel type.
bool round_trip::retype_storage(std::vector<uint32_t> *words)
{
    std::vector<uint32_t> &w = *words;
    // A SPIR-V module starts with a five-word header; its fourth word, w[3], is the ID bound that
    // is raised below.
    if (w.size() < 5)
        return fail("glslang returned no SPIR-V module");

    struct insn {
        size_t at;
        uint32_t op, len;
    };
    std::vector<insn> insns;
    // The first word of an instruction holds its length in words in the high half and the opcode
    // in the low half: 0x0004003D is a four-word OpLoad (61).
    for (size_t at = 5; at < w.size();) {
        const uint32_t len = w[at] >> 16, op = w[at] & 0xFFFF;
        // A zero length would keep the loop from advancing, and one that is too long would make
        // later steps read past the end of the module.
        if (!len || at + len > w.size())
            return fail("malformed SPIR-V from glslang");
        insns.push_back({ at, op, len });
        at += len;
    }

    // In order: variable to binding, image type to its word index in w, pointer type to pointee,
    // variable to pointer type. Going from a variable to its image type takes three lookups:
    // var_type, ptr_type, image_at.
    std::map<uint32_t, uint32_t> binding_of, image_at, ptr_type, var_type;
    for (const insn &i : insns) {
        if (i.op == SpvOpDecorate && i.len == 4 && w[i.at + 2] == SpvDecorationBinding)
            binding_of[w[i.at + 1]] = w[i.at + 3];
        else if (i.op == SpvOpTypeImage && i.len >= 9)
            image_at[w[i.at + 1]] = (uint32_t) i.at;
        else if (i.op == SpvOpTypePointer && i.len == 4)
            ptr_type[w[i.at + 1]] = w[i.at + 3];
        else if (i.op == SpvOpVariable && i.len >= 4)
            var_type[w[i.at + 2]] = w[i.at + 1];
    }

    // var -> its new image and pointer types
    struct target {
        uint32_t image, ptr, old_image, format;
        bool srv; // a texture that was a read-only storage image
    };
    std::map<uint32_t, target> targets;
    std::map<int, SpvImageFormat> formats;
    bool have_formats = false, buffer_dim = false;
    // IDs from the old bound upwards are unused, so new types are numbered from here.
    uint32_t bound = w[3];
    for (const auto &[var, ptr] : var_type) {
        auto b = binding_of.find(var);
        auto p = ptr_type.find(ptr);
        if (b == binding_of.end() || p == ptr_type.end())
            continue;
        // A pointee that is not directly an image type, such as a buffer block or a sampler, needs
        // no retyping.
        auto img = image_at.find(p->second);
        if (img == image_at.end())
            continue;
        // Words of OpTypeImage used here: 3 is the dimension, 7 is Sampled (1 for a texture, 2 for
        // storage) and 8 is the format.
        const uint32_t *ti = &w[img->second];
        // Sampled 1 with a binding below 1000 is a texture in a t register. The other case of
        // interest, tested next, is Sampled 2 at 3000 or above, a u register.
        const bool srv = ti[7] == 1 && b->second < base_s;
        if (!srv && !(ti[7] == 2 && b->second >= base_u))
            continue;
        const int orig = original_binding(b->second, false);
        if (orig < 0)
            return false;
        // An ordinary sampled texture also sits in a t register. It is told apart only by the
        // pass's descriptor and left for rebind.
        const qv_desc *d = desc_at(orig);
        if (!d || (d->type != QV_DESC_STORAGE_IMAGE && d->type != QV_DESC_STORAGE_TEXEL_BUFFER))
            continue;
        // The second compilation of the pass's GLSL is put off until a storage descriptor turns
        // up, and its result is reused for the others.
        if (!have_formats && !storage_formats(&formats))
            return false;
        have_formats = true;
        auto f = formats.find(orig);
        if (f == formats.end())
            return fail("the pass's GLSL has no storage image at the binding",
                        std::to_string(orig));
        // glslang guesses a format from the texel type (rgba32f for float4);
        // the view has the pass's.
        if (!srv && ti[8] == (uint32_t) f->second)
            continue;
        if (srv && f->second == SpvImageFormatUnknown)
            return fail("no image format for the read-only storage descriptor",
                        "binding " + std::to_string(orig));
        // The storage form of a texel buffer needs the ImageBuffer capability, which a module that
        // only sampled the buffer need not declare.
        buffer_dim |= srv && ti[3] == SpvDimBuffer;
        // Two fresh IDs per variable: with bound at 50 the image type becomes 50 and the pointer
        // type 51, and the next variable starts at 52. Types are made per variable because the
        // format depends on the binding.
        targets[var] = target{ bound, bound + 1, p->second, (uint32_t) f->second, srv };
        bound += 2;
    }
    if (targets.empty())
        return true;

    std::map<uint32_t, uint32_t> loaded; // loaded image -> its new type
    std::vector<uint32_t> out(w.begin(), w.begin() + 5);
    // The header's bound must be greater than every ID in the module, including the new ones.
    out[3] = bound;
    if (buffer_dim) {
        // SPIR-V wants capabilities before all other instructions, so this goes straight after the
        // header.
        out.push_back(2u << 16 | SpvOpCapability);
        out.push_back(SpvCapabilityImageBuffer);
    }
    // A single forward pass is enough because SPIR-V puts types before the variables that use them
    // and a load before the uses of its result, so loaded is filled by the time it is consulted.
    for (const insn &i : insns) {
        std::vector<uint32_t> cur(w.begin() + (ptrdiff_t) i.at,
                                  w.begin() + (ptrdiff_t) (i.at + i.len));
        const uint32_t op = i.op;
        if (op == SpvOpVariable && targets.count(cur[2])) {
            cur[1] = targets[cur[2]].ptr;
        } else if (op == SpvOpLoad && cur.size() >= 4 && targets.count(cur[3])) {
            // The result type of a load must equal the pointee of the variable's new pointer type.
            // Recording the result lets later instructions that use this image be recognised.
            cur[1] = targets[cur[3]].image;
            loaded[cur[2]] = cur[1];
        } else if (op == SpvOpImageFetch && loaded.count(cur[3])) {
            // OpImageFetch and OpImageRead share their first five words: opcode, result type,
            // result, image and coordinate. Only what follows needs attention.
            cur[0] = (uint32_t) SpvOpImageRead;
            if (cur.size() > 5) {
                // The sole form accepted is a Lod mask with one operand, seven words in total; it
                // is cut to five, dropping the mask and the level. Other operands stop the trip,
                // so they are not silently lost.
                if (cur[5] != SpvImageOperandsLodMask || cur.size() != 7)
                    return fail("a texel fetch with operands a storage image cannot take");
                cur.resize(5);
            }
        } else if (op == SpvOpImageQuerySizeLod && loaded.count(cur[3])) {
            // The variant without a level has the same words minus the last one, hence four.
            cur[0] = (uint32_t) SpvOpImageQuerySize;
            cur.resize(4);
        } else if ((op == SpvOpSampledImage || op == SpvOpImageQueryLevels ||
                    op == SpvOpImageQuerySamples || op == SpvOpImage) &&
                   cur.size() >= 4 && loaded.count(cur[3])) {
            return fail("a read-only storage image is used in a way a storage image cannot be");
        }
        // Rewritten instructions may be shorter than before, so the length half of the first word
        // is rebuilt: a fetch cut to five words becomes 0x00050062, an OpImageRead (98).
        cur[0] = (uint32_t) cur.size() << 16 | (cur[0] & 0xFFFF);
        out.insert(out.end(), cur.begin(), cur.end());

        if (op == SpvOpDecorate && cur.size() == 4 && cur[2] == SpvDecorationBinding &&
            targets.count(cur[1]) && targets[cur[1]].srv) {
            // Placed right behind an existing decoration, so it falls in the module's annotation
            // section. It marks the image read-only, as the pass declared it.
            out.insert(out.end(), { 3u << 16 | SpvOpDecorate, cur[1], SpvDecorationNonWritable });
        } else if (op == SpvOpTypePointer && cur.size() == 4) {
            // The new types go right behind the old pointer type: what the old image type refers
            // to is declared by then, and the variable that needs them comes later.
            for (const auto &[var, t] : targets) {
                if (var_type[var] != cur[1])
                    continue;
                // A copy of the old image type (with its access qualifier,
                // if any) under the new ID, as storage, in the pass's format.
                const uint32_t at = image_at[t.old_image];
                const size_t start = out.size();
                // image_at holds positions in w, which remain right because w is not modified
                // during the loop.
                out.insert(out.end(), w.begin() + at, w.begin() + at + (w[at] >> 16));
                // Three words of the copy change: 1 is the result ID, 7 is Sampled and 8 is the
                // format.
                out[start + 1] = t.image;
                out[start + 7] = 2;
                out[start + 8] = t.format;
                // The storage class, cur[2], is taken over from the old pointer type, since the
                // variable keeps its own.
                out.insert(out.end(), { 4u << 16 | SpvOpTypePointer, t.ptr, cur[2], t.image });
            }
        }
    }
    // Swapped in only at the end, so a failure on the way leaves the caller's module as it was.
    w.swap(out);
    return true;
}

// Location n of a "<prefix>n" semantic, or -1.
int semantic_index(const char *sem, const char *prefix)
{
    const size_t n = strlen(prefix);
    // The comparison ignores case, as HLSL does for semantics. A missing decoration arrives as
    // null and gives -1.
    if (!sem || strncasecmp(sem, prefix, n) != 0)
        return -1;
    const char *digits = sem + n;
    // A semantic without a number has index 0 in HLSL, so SV_Target equals SV_Target0.
    if (!*digits)
        return 0;
    // Everything after the prefix must be digits: TEXCOORD3 gives 3, while TEXCOORD3x gives -1.
    for (const char *c = digits; *c; c++) {
        if (!isdigit((unsigned char) *c))
            return -1;
    }
    return atoi(digits);
}

bool round_trip::rebind(spvc_compiler comp, spvc_resources res, spvc_variable_id dummy)
{
    // The real pass gets its descriptors in a single set, so only the binding varies.
    auto set_binding = [&](spvc_variable_id id, int binding) {
        spvc_compiler_set_decoration(comp, id, SpvDecorationDescriptorSet, 0);
        spvc_compiler_set_decoration(comp, id, SpvDecorationBinding, (unsigned) binding);
    };
    auto binding_of = [&](spvc_variable_id id) {
        return spvc_compiler_get_decoration(comp, id, SpvDecorationBinding);
    };

    // Textures with their samplers: both registers must name one descriptor.
    const spvc_combined_image_sampler *combined = nullptr;
    size_t num_combined = 0;
    if (!spvc_ok(spvc_compiler_get_combined_image_samplers(comp, &combined, &num_combined),
                 "spvc_compiler_get_combined_image_samplers"))
        return false;
    for (size_t i = 0; i < num_combined; i++) {
        const spvc_combined_image_sampler &c = combined[i];
        // The combined variable is new and has no register of its own; its image still carries the
        // glslang binding.
        const int tex = original_binding(binding_of(c.image_id), false);
        if (tex < 0)
            return false;
        // A texture read without a sampler is paired with the dummy sampler, which has no s
        // register to resolve.
        if (c.sampler_id != dummy) {
            const int smp = original_binding(binding_of(c.sampler_id), true);
            if (smp < 0)
                return false;
            // A sampled-texture descriptor holds texture and sampler together, so two different
            // bindings could not be expressed in the combined GLSL variable.
            if (smp != tex)
                return fail("texture and sampler registers name different descriptors",
                            std::to_string(tex) + " / " + std::to_string(smp));
        }
        const qv_desc *d = desc_at(tex);
        if (!d || (d->type != QV_DESC_SAMPLED_TEXTURE && d->type != QV_DESC_UNIFORM_TEXEL_BUFFER))
            return fail("a read-only storage image or texel buffer became a shader-resource "
                        "view, which a Vulkan pass declaring it as storage cannot take",
                        "binding " + std::to_string(tex));
        // Only the combined variable is changed. The separate image keeps its glslang binding, so
        // it can be looked up again when another sampler uses it.
        set_binding(c.combined_id, tex);
    }

    struct kind_check {
        spvc_resource_type type;
        qv_desc_type want[2];
        const char *what;
    };
    // Two accepted types per kind, because storage images serve both storage images and storage
    // texel buffers. Rows with a single accepted type repeat it, so the check below always
    // compares both.
    static constexpr kind_check kinds[] = {
        { SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, { QV_DESC_UNIFORM_BUFFER, QV_DESC_UNIFORM_BUFFER },
          "uniform buffer" },
        { SPVC_RESOURCE_TYPE_STORAGE_BUFFER, { QV_DESC_STORAGE_BUFFER, QV_DESC_STORAGE_BUFFER },
          "storage buffer" },
        { SPVC_RESOURCE_TYPE_STORAGE_IMAGE,
          { QV_DESC_STORAGE_IMAGE, QV_DESC_STORAGE_TEXEL_BUFFER }, "storage image" },
        { SPVC_RESOURCE_TYPE_SEPARATE_IMAGE,
          { QV_DESC_UNIFORM_TEXEL_BUFFER, QV_DESC_UNIFORM_TEXEL_BUFFER }, "texel buffer" },
    };
    for (const kind_check &k : kinds) {
        const spvc_reflected_resource *list = nullptr;
        size_t n = 0;
        if (!spvc_ok(spvc_resources_get_resource_list_for_type(res, k.type, &list, &n),
                     "spvc_resources_get_resource_list_for_type"))
            return false;
        for (size_t i = 0; i < n; i++) {
            if (k.type == SPVC_RESOURCE_TYPE_SEPARATE_IMAGE) {
                // Textures were handled as combined samplers above.
                spvc_type t = spvc_compiler_get_type_handle(comp, list[i].type_id);
                if (spvc_type_get_image_dimension(t) != SpvDimBuffer)
                    continue;
            }
            // This must read the glslang binding before set_binding overwrites it. A read-only
            // image changed by retype_storage still has its t register number here, so it resolves
            // through the srvs list, while writable ones resolve through uavs.
            const int b = original_binding(binding_of(list[i].id), false);
            if (b < 0)
                return false;
            const qv_desc *d = desc_at(b);
            if (!d || (d->type != k.want[0] && d->type != k.want[1]))
                return fail("the HLSL resource kind does not match the pass's descriptor",
                            std::string(k.what) + " at binding " + std::to_string(b));
            set_binding(list[i].id, b);
        }
    }

    // Stage inputs by the location their semantic names.
    const spvc_reflected_resource *inputs = nullptr;
    size_t num_inputs = 0;
    if (!spvc_ok(spvc_resources_get_resource_list_for_type(res, SPVC_RESOURCE_TYPE_STAGE_INPUT,
                                                            &inputs, &num_inputs),
                 "spvc_resources_get_resource_list_for_type"))
        return false;
    // The vertex stage is not translated and still writes to its original locations, so each input
    // has to return to the number in its semantic: TEXCOORD2 reads location 2.
    for (size_t i = 0; i < num_inputs; i++) {
        const char *sem =
            spvc_compiler_get_decoration_string(comp, inputs[i].id, SpvDecorationUserSemantic);
        const int loc = semantic_index(sem, "TEXCOORD");
        if (loc < 0)
            return fail("stage input without a TEXCOORD semantic", sem ? sem : "(none)");
        spvc_compiler_set_decoration(comp, inputs[i].id, SpvDecorationLocation, (unsigned) loc);
    }
    const spvc_reflected_resource *outputs = nullptr;
    size_t num_outputs = 0;
    if (!spvc_ok(spvc_resources_get_resource_list_for_type(res, SPVC_RESOURCE_TYPE_STAGE_OUTPUT,
                                                            &outputs, &num_outputs),
                 "spvc_resources_get_resource_list_for_type"))
        return false;
    for (size_t i = 0; i < num_outputs; i++) {
        const char *sem =
            spvc_compiler_get_decoration_string(comp, outputs[i].id, SpvDecorationUserSemantic);
        // The index selects the colour attachment, so SV_Target1 has to end up at location 1.
        const int loc = semantic_index(sem, "SV_Target");
        if (loc < 0)
            return fail("stage output without an SV_Target semantic", sem ? sem : "(none)");
        spvc_compiler_set_decoration(comp, outputs[i].id, SpvDecorationLocation, (unsigned) loc);
    }
    return true;
}

bool round_trip::run(std::string *out)
{
    scoped_allocation tmp;
    // A zeroed pass for the translation to record its registers in. It never reaches a GPU;
    // original_binding reads it later in this call.
    pass_ = qv_znew<qv_pass_d3d11>(tmp.ptr);
    pass_->params.type = params_->type;
    // Zero is itself a valid binding number, so having none yet is written as -1.
    pass_->max_binding = -1;
    kind_ = params_->type == QV_PASS_COMPUTE ? D3D11_STAGE_COMPUTE : D3D11_STAGE_FRAGMENT;

    // 1. The backend's translation, registers recorded in the pass.
    qv_str text =
        d3d11_translate_hlsl(r_->d3d, pass_, &pass_->main, kind_, params_->glsl_shader, tmp.ptr);
    if (!text.len)
        return fail("d3d11_translate_hlsl failed");
    // Copied because the text hangs off tmp, while hlsl has to outlive this call for error
    // reports.
    hlsl.assign(reinterpret_cast<const char *>(text.buf), text.len);
    if (pass_->num_workgroups_used)
        return fail("gl_NumWorkGroups is read from a constant buffer that the Vulkan pass "
                    "does not have");

    // 2. HLSL -> SPIR-V.
    std::vector<uint32_t> spirv;
    // The order matters: retype_storage patches the words before SPIRV-Cross parses them, so
    // reflection already sees the storage images.
    if (!compile_hlsl(&spirv) || !retype_storage(&spirv))
        return false;

    // 3. SPIR-V -> Vulkan GLSL with the pass's bindings.
    spvc_parsed_ir ir = nullptr;
    spvc_compiler comp = nullptr;
    spvc_compiler_options opts = nullptr;
    spvc_resources res = nullptr;
    // Stays 0 if no texture is read without a sampler.
    spvc_variable_id dummy = 0;
    const char *glsl = nullptr;
    // The order of the calls counts: the dummy sampler must exist before images and samplers are
    // combined, and the resources are listed after both. The chain stops at the first failure.
    if (!spvc_ok(spvc_context_create(&ctx_.sc), "spvc_context_create") ||
        !spvc_ok(spvc_context_parse_spirv(ctx_.sc, spirv.data(), spirv.size(), &ir),
                 "spvc_context_parse_spirv") ||
        !spvc_ok(spvc_context_create_compiler(ctx_.sc, SPVC_BACKEND_GLSL, ir,
                                              SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp),
                 "spvc_context_create_compiler") ||
        !spvc_ok(spvc_compiler_create_compiler_options(comp, &opts),
                 "spvc_compiler_create_compiler_options") ||
        !spvc_ok(spvc_compiler_options_set_uint(opts, SPVC_COMPILER_OPTION_GLSL_VERSION, 450),
                 "spvc_compiler_options_set_uint") ||
        !spvc_ok(spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ES, SPVC_FALSE),
                 "spvc_compiler_options_set_bool") ||
        !spvc_ok(spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_VULKAN_SEMANTICS,
                                                SPVC_FALSE),
                 "spvc_compiler_options_set_bool") ||
        !spvc_ok(spvc_compiler_install_compiler_options(comp, opts),
                 "spvc_compiler_install_compiler_options") ||
        !spvc_ok(spvc_compiler_build_dummy_sampler_for_combined_images(comp, &dummy),
                 "spvc_compiler_build_dummy_sampler_for_combined_images") ||
        !spvc_ok(spvc_compiler_build_combined_image_samplers(comp),
                 "spvc_compiler_build_combined_image_samplers") ||
        !spvc_ok(spvc_compiler_create_shader_resources(comp, &res),
                 "spvc_compiler_create_shader_resources"))
        return false;
    // Bindings and locations are written into the GLSL text by the compile call, so the
    // decorations have to be corrected before it.
    if (!rebind(comp, res, dummy))
        return false;
    if (!spvc_ok(spvc_compiler_compile(comp, &glsl), "spvc_compiler_compile"))
        return false;
    // The string belongs to ctx_, so the caller gets a copy.
    out->assign(glsl);
    return true;
}

// Lets only warnings and errors of the translation through, so that the
// timing lines do not count as the Vulkan GPU's own compilations.
void forward_log(void *priv, int level, const char *msg)
{
    // The message is passed as an argument, not as the format, so percent signs in shader text are
    // printed as they are. The level filter is the one set on the quiet log at installation.
    qv_log_msg(static_cast<hlsl_route *>(priv)->log, level, "%s", msg);
}

// A failed round trip returns null without calling the real function, so the test sees a failed
// pass and not one built from the untranslated shader.
qv_pass routed_pass_create(qv_gpu gpu, const qv_pass_params *params)
{
    hlsl_route *r = route_of(gpu);
    if (!r)
        abort(); // the slot is only installed together with its route

    // Lives until the function ends, so its HLSL can still be logged when the real pass refuses
    // the GLSL.
    round_trip trip(r, params);
    std::string glsl;
    if (!trip.run(&glsl)) {
        num_failed++;
        QV_ERR(r->log, "HLSL route: the %s stage did not survive the round trip",
               params->type == QV_PASS_COMPUTE ? "compute" : "fragment");
        QV_ERR(r->log, "GLSL:\n%s", params->glsl_shader);
        if (!trip.hlsl.empty())
            QV_ERR(r->log, "HLSL:\n%s", trip.hlsl.c_str());
        return nullptr;
    }
    num_translated++;

    // A shallow copy: the caller's parameters stay untouched and only the shader pointer differs.
    // It points into glsl, which outlives the call below.
    qv_pass_params p = *params;
    p.glsl_shader = glsl.c_str();
    qv_pass pass = r->real_pass_create(gpu, &p);
    if (!pass) {
        QV_ERR(r->log, "HLSL route: the pass refused the round-tripped GLSL:\n%s", glsl.c_str());
        QV_ERR(r->log, "HLSL:\n%s", trip.hlsl.c_str());
    }
    return pass;
}

} // namespace

hlsl_route *hlsl_route_install(qv_gpu gpu, qv_log log)
{
    // The round trip ends in GLSL meant for a Vulkan GPU, so others are turned down before
    // anything is allocated or changed.
    if (!gpu || !gpu->glsl.vulkan)
        return nullptr;
    // Value-initialised, so hlsl_route_remove can tell from the null members how far installation
    // got.
    auto *r = new hlsl_route{};
    r->gpu = gpu;
    r->log = log;
    r->shaderc = shaderc_compiler_initialize();
    qv_log_params lp = {};
    lp.log_cb = forward_log;
    // The quiet log calls back into the route, so it must be destroyed before the route is.
    lp.log_priv = r;
    lp.log_level = QV_LOG_WARN;
    r->quiet = qv_log_create(&lp);

    // What d3d11_translate_hlsl reads of a feature-level 11_1 GPU.
    qv_gpu_d3d11 *d = qv_znew<qv_gpu_d3d11>(nullptr);
    d->log = r->quiet;
    // Starts from the GPU's own GLSL description and then fixes the version and dialect. This is a
    // copy, so these edits do not touch the GPU.
    d->glsl = gpu->glsl;
    d->glsl.version = 450;
    d->glsl.gles = false;
    d->glsl.vulkan = true;
    d->spirv = qv_spirv_create(r->quiet, qv_spirv_version{ 0x403000, 0x10600 });
    d->fl = D3D11_FL_11_1;
    d->max_srvs = 128;
    d->max_uavs = 64;
    // Stored before the check below, so that hlsl_route_remove also frees it on failure.
    r->d3d = d;
    if (!r->shaderc || !d->spirv) {
        QV_ERR(log, "HLSL route: no shader compiler");
        // real_pass_create is still null here, so this frees the route without touching the GPU's
        // slot or the map.
        hlsl_route_remove(&r);
        return nullptr;
    }

    // No push constants and no specialization constants, as on Direct3D 11:
    // variables land in uniform buffers and constants become literals.
    qv_gpu_t *g = const_cast<qv_gpu_t *>(gpu);
    // Changed on the GPU itself, so that code choosing shader features by these limits avoids
    // them. The route therefore belongs on a GPU before shaders are generated for it.
    g->limits.max_pushc_size = 0;
    g->limits.max_constants = 0;
    g->limits.compile_time_constants = false;
    // Shader model 5 has no wave operations.
    g->glsl.subgroup_size = 0;

    qv_gpu_internal *gi = qv_gpu_internal_of(gpu);
    // Saved before the slot is overwritten; read afterwards it would be routed_pass_create, which
    // would then call itself without end.
    r->real_pass_create = gi->priv.impl.pass_create;
    {
        std::lock_guard<std::mutex> guard(routes_mutex());
        // The entry has to exist before the slot is swapped, because routed_pass_create aborts
        // when it finds no route.
        routes()[gpu] = r;
    }
    gi->priv.impl.pass_create = routed_pass_create;
    return r;
}

void hlsl_route_remove(hlsl_route **route)
{
    hlsl_route *r = *route;
    if (!r)
        return;
    // Set only by a completed installation; without it there is no slot to restore and no map
    // entry to erase.
    if (r->real_pass_create) {
        // The reverse of the installation order: the slot goes back first, so new calls no longer
        // reach routed_pass_create once the map entry is gone.
        qv_gpu_internal_of(r->gpu)->priv.impl.pass_create = r->real_pass_create;
        std::lock_guard<std::mutex> guard(routes_mutex());
        routes().erase(r->gpu);
    }
    if (r->d3d) {
        // The SPIR-V compiler was created with the quiet log, so it goes before that log.
        qv_spirv_destroy(&r->d3d->spirv);
        qv_free(r->d3d);
    }
    if (r->shaderc)
        shaderc_compiler_release(r->shaderc);
    // Goes after everything that logs through it and before the route that its callback uses.
    qv_log_destroy(&r->quiet);
    delete r;
    *route = nullptr;
}

int hlsl_route_total_translated(void)
{
    return num_translated.load();
}

int hlsl_route_total_failed(void)
{
    return num_failed.load();
}
