// Direct3D 11 shader translation on real SPIRV-Cross output: register
// assignment read back from the register(...) annotations of the HLSL text,
// the register-file limits, the HLSL targets, and the "QVD3D" blob.
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "d3d11/common.h"
#include "d3d11/standin.h"
#include "gpu/byte_order.h"
#include "hash.h"
#include "support/log_capture.h"

#include <spirv_cross_c.h>

namespace {

using List = std::vector<int32_t>;
// Descriptor binding -> the registers the HLSL text gives it ("t0", "s0").
using Regs = std::map<int, std::set<std::string>>;
// Descriptor bindings are zero or more and the register lists mark the work-group count with -2,
// so -100 collides with neither and can share the map's int key.
constexpr int no_binding = -100; // a register of a variable with no binding

// binding -> SPIR-V variable ID of every resource, by SPIRV-Cross's own
// reflection of the module that the SPIR-V front makes of the text.
std::map<uint32_t, int> reflect_bindings(qv_spirv spirv, const qv_glsl_version &glsl,
                                         d3d11_stage_kind kind, const std::string &text)
{
    // The map runs from variable ID to binding, because parse_registers finds an ID in the HLSL
    // name and needs the binding for it. It stays empty if any step below fails, and every
    // annotation then ends up under no_binding.
    std::map<uint32_t, int> out;
    // tmp is the allocation context handed to the GLSL compile. It must outlive the parse below,
    // which reads the SPIR-V words through code.buf, so it is freed last.
    void *tmp = qv_zalloc(nullptr, 1);
    // The cast carries the stage over by number, so the two stage enums have to keep the same
    // values for vertex, fragment and compute.
    qv_str code = qv_spirv_compile_glsl(spirv, tmp, glsl, (qv_glsl_stage) kind, text.c_str());
    spvc_context sc = nullptr;
    spvc_parsed_ir ir = nullptr;
    spvc_compiler comp = nullptr;
    spvc_resources res = nullptr;
    // The chain stops at the first step that fails, so no later call sees a null handle. A failed
    // GLSL compile shows up as a zero length. SPIR-V is a stream of 32-bit words and the parser
    // wants a word count, hence the division by 4.
    if (code.len && spvc_context_create(&sc) == SPVC_SUCCESS &&
        spvc_context_parse_spirv(sc, reinterpret_cast<const SpvId *>(code.buf), code.len / 4,
                                 &ir) == SPVC_SUCCESS &&
        spvc_context_create_compiler(sc, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP,
                                     &comp) == SPVC_SUCCESS &&
        spvc_compiler_create_shader_resources(comp, &res) == SPVC_SUCCESS) {
        // These are the resource kinds the test shaders declare. A combined image and sampler is
        // one variable with one binding, so samplers need no entry of their own; their annotations
        // are traced back through the variable's ID.
        for (spvc_resource_type t :
             { SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, SPVC_RESOURCE_TYPE_STORAGE_BUFFER,
               SPVC_RESOURCE_TYPE_STORAGE_IMAGE, SPVC_RESOURCE_TYPE_SAMPLED_IMAGE,
               SPVC_RESOURCE_TYPE_SEPARATE_IMAGE }) {
            const spvc_reflected_resource *list = nullptr;
            size_t n = 0;
            spvc_resources_get_resource_list_for_type(res, t, &list, &n);
            for (size_t i = 0; i < n; i++) {
                // The decoration reads 0 for set 0 and also when it is absent, so a nonzero value
                // means another descriptor set. Leaving such a variable out sends its registers to
                // no_binding, which the OtherSet case counts on.
                if (spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationDescriptorSet))
                    continue;
                out[list[i].id] =
                    (int) spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationBinding);
            }
        }
    }
    // Destroying the context also releases the parsed module, the compiler and the resource lists
    // made from it, so none of them is freed separately. The context is null if the GLSL did not
    // compile.
    if (sc)
        spvc_context_destroy(sc);
    qv_free(tmp);
    return out;
}

// The register(...) annotations of a HLSL text, by binding. SPIRV-Cross
// names a nameless variable "_<id>", its sampler "__<id>_sampler" and a
// constant buffer "_<type id>_<id>".

// The variable ID a SPIRV-Cross name carries, or -1.
long id_of_name(const std::string &name)
{
    // Left empty when the name has neither of the accepted shapes, which the last check turns into
    // -1.
    std::string digits;
    // The prefix and suffix take 2 + 8 = 10 characters, so more than 10 guarantees something
    // between them. For "__17_sampler", 12 characters long, substr(2, 2) yields "17".
    if (name.rfind("__", 0) == 0 && name.size() > 10 &&
        name.compare(name.size() - 8, 8, "_sampler") == 0) {
        digits = name.substr(2, name.size() - 10);
    } else if (name.size() > 1 && name[0] == '_') {
        // For "_17" the last underscore is at 0, so the head is empty and the digits are "17". For
        // "_12_17" it is at 3, so the head is "12" and the digits are "17".
        const size_t us = name.rfind('_');
        digits = name.substr(us + 1);
        // "_<id>" or "_<type id>_<id>"
        const std::string head = name.substr(1, us == 0 ? 0 : us - 1);
        // A head that is not a number means a name taken from the source, such as "_foo_17", whose
        // trailing digits are no variable ID.
        if (!head.empty() && head.find_first_not_of("0123456789") != std::string::npos)
            return -1;
    }
    // Also catches a name that ends in an underscore, which leaves no digits, and keeps stol from
    // being called on text it would throw on.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(digits);
}

// The cast matters because isalnum is undefined for negative values, which a plain char can hold.
bool is_word(char c)
{
    return isalnum((unsigned char) c) || c == '_';
}

// Finds each "register(" and works outwards from it: backwards to the variable's name, forwards to
// the register. The name gives an ID, the ID gives a binding through ids, and the register is
// filed under that binding.
Regs parse_registers(const std::string &hlsl, const std::map<uint32_t, int> &ids)
{
    Regs out;
    const std::string key = "register(";
    // The search resumes one character further on, so an annotation that is skipped by a continue
    // below does not end the scan.
    for (size_t pos = hlsl.find(key); pos != std::string::npos; pos = hlsl.find(key, pos + 1)) {
        // Backwards over "<name> : ".
        size_t end = pos;
        while (end > 0 && isspace((unsigned char) hlsl[end - 1]))
            end--;
        // Without a colon in front this is not an annotation of a declaration, so there is no name
        // to read.
        if (end == 0 || hlsl[end - 1] != ':')
            continue;
        end--;
        while (end > 0 && isspace((unsigned char) hlsl[end - 1]))
            end--;
        size_t start = end;
        // Leaves [start, end) around the name. The two are equal if no word character stands
        // before the colon, which is rejected below.
        while (start > 0 && is_word(hlsl[start - 1]))
            start--;
        // Forwards over "<b|t|s|u><digits>".
        size_t r = pos + key.size();
        while (r < hlsl.size() && isspace((unsigned char) hlsl[r]))
            r++;
        // Starts one past the register letter and takes digits only, so "b0" is read from both
        // "b0)" and "b0, space1)".
        size_t rend = r + 1;
        while (rend < hlsl.size() && isdigit((unsigned char) hlsl[rend]))
            rend++;
        // The length test has to come before hlsl[r] is looked at. rend == r + 1 means that a
        // letter was found with no digits after it.
        if (start == end || r >= hlsl.size() || !strchr("btsu", hlsl[r]) || rend == r + 1)
            continue;

        // A name without an ID, or with an ID that reflection did not keep, is still recorded
        // under no_binding. Tests can then notice a register that belongs to no known binding
        // instead of losing it.
        int binding = no_binding;
        const long id = id_of_name(hlsl.substr(start, end - start));
        if (id >= 0) {
            auto f = ids.find((uint32_t) id);
            if (f != ids.end())
                binding = f->second;
        }
        // A set, because one binding can have two registers: a combined sampler gives "t0" for its
        // texture and "s0" for its sampler under the same key.
        out[binding].insert(hlsl.substr(r, rend - r));
    }
    return out;
}

// Copies the elements out, so the result can be compared with a braced List and kept after the
// pass is gone.
List to_list(const qv_array<int32_t> &a)
{
    return List(a.elem, a.elem + a.num);
}

// A GPU object with just what translation reads: log, GLSL capabilities,
// the SPIR-V compiler, feature level and view limits.
struct FakeGpu {
    // Declared before p and so destroyed after the destructor's body has run. The SPIR-V compiler
    // holds this log and is torn down while the log still exists.
    log_capture cap{ QV_LOG_DEBUG };
    qv_gpu_d3d11 *p = nullptr;

    // The defaults leave plenty of room, so tests about register order do not run into the view
    // limits. Tests about the limits pass small values instead.
    explicit FakeGpu(int fl = D3D11_FL_11_0, int max_srvs = 128, int max_uavs = 64)
    {
        p = qv_znew<qv_gpu_d3d11>(nullptr);
        p->log = cap.log();
        p->glsl.version = 450;
        p->glsl.vulkan = true;
        // Compute is off below feature level 11_0, so a test that wants to get further with a
        // compute shader there has to switch it on itself.
        p->glsl.compute = fl >= D3D11_FL_11_0;
        p->glsl.max_shmem_size = 32768;
        p->glsl.max_group_threads = 1024;
        p->glsl.max_group_size[0] = 1024;
        p->glsl.max_group_size[1] = 1024;
        p->glsl.max_group_size[2] = 64;
        p->spirv = qv_spirv_create(cap.log(), qv_spirv_version{ 0x403000, 0x10600 });
        p->fl = fl;
        p->max_srvs = max_srvs;
        p->max_uavs = max_uavs;
        // Four 16-bit words with the major word, 10, lowest: then 0, 10011 and 16384. The cache
        // key folds the same words in the opposite order, with 10 highest, as KeyFoldsEveryInput
        // checks.
        p->d3d_compiler_ver = 10 | 0ull << 16 | 10011ull << 32 | 16384ull << 48;
    }
    // The compiler is destroyed through a field of the GPU object, so it has to go before the
    // object is freed.
    ~FakeGpu()
    {
        qv_spirv_destroy(&p->spirv);
        qv_free(p);
    }
    // A copy would hold the same p, and both destructors would free it.
    FakeGpu(const FakeGpu &) = delete;
    FakeGpu &operator=(const FakeGpu &) = delete;
    qv_gpu gpu() const { return p; }
};

// A zeroed pass on the heap, so that it can serve as the allocation context for its own register
// lists and for the translated text. Freeing it in the destructor ends the life of what was read
// through it, which is why helpers copy results out first.
struct Pass {
    qv_pass_d3d11 *p;
    explicit Pass(qv_pass_type type = QV_PASS_COMPUTE)
    {
        p = qv_znew<qv_pass_d3d11>(nullptr);
        p->params.type = type;
        // Stands for "no binding seen yet", since 0 is a real binding. It is still -1 after a
        // shader whose resources all lie outside set 0.
        p->max_binding = -1;
    }
    ~Pass() { qv_free(p); }
    Pass(const Pass &) = delete;
    Pass &operator=(const Pass &) = delete;
};

// Runs the translation into the stage's lists in the pass and returns the HLSL, or an empty string
// if the stage failed. Vertex has a stage of its own, while fragment and compute both use main.
// The text is copied, so it can outlive the pass.
std::string translate(FakeGpu &g, Pass &pass, d3d11_stage_kind kind, const std::string &glsl)
{
    d3d11_pass_stage *stage = kind == D3D11_STAGE_VERTEX ? &pass.p->vertex : &pass.p->main;
    qv_str s = d3d11_translate_hlsl(g.gpu(), pass.p, stage, kind, glsl.c_str(), pass.p);
    return std::string(reinterpret_cast<const char *>(s.buf), s.len);
}

// ---------------------------------------------------------------------------
// Register assignment

const char *const frag_two_images = R"(#version 450
layout(binding = 0, rgba8) readonly uniform image2D img_ro;
layout(binding = 1, rgba8) writeonly uniform image2D img_rw;
layout(location = 0) out vec4 color;
void main() {
    vec4 v = imageLoad(img_ro, ivec2(gl_FragCoord.xy));
    imageStore(img_rw, ivec2(gl_FragCoord.xy), v);
    color = v;
}
)";

// The same two images at the same bindings as the fragment shader, so the expected results differ
// only in where the UAV registers start: u0 here, u1 there.
const char *const comp_two_images = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, rgba8) readonly uniform image2D img_ro;
layout(binding = 1, rgba8) writeonly uniform image2D img_rw;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    imageStore(img_rw, p, imageLoad(img_ro, p));
}
)";

// The bindings have gaps and the texel buffer has the lower one. It still comes second, at t1,
// which shows that registers follow the order of the lists and not the binding numbers.
const char *const frag_texel_buffer = R"(#version 450
layout(binding = 2) uniform samplerBuffer tbuf;
layout(binding = 5) uniform sampler2D tex;
layout(location = 0) out vec4 color;
void main() {
    color = texelFetch(tbuf, int(gl_FragCoord.x)) + texture(tex, gl_FragCoord.xy);
}
)";

// Mixes read-only and writable resources, as buffers and as texel images. Only the readonly
// qualifier separates the SRVs at bindings 3 and 7 from the UAVs at 4 and 8.
const char *const comp_storage_buffers = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, binding = 3) readonly buffer InBuf { float src[]; } inbuf;
layout(std430, binding = 4) buffer OutBuf { float dst[]; } outbuf;
layout(std140, binding = 6) uniform Params { float scale; } params;
layout(binding = 7, r32f) readonly uniform imageBuffer texels_ro;
layout(binding = 8, r32f) uniform imageBuffer texels_rw;
void main() {
    uint i = gl_GlobalInvocationID.x;
    outbuf.dst[i] = inbuf.src[i] * params.scale + imageLoad(texels_ro, int(i)).x;
    imageStore(texels_rw, int(i), vec4(outbuf.dst[i]));
}
)";

// A vertex shader has no derivatives to choose a mip level from, so the texture is sampled with an
// explicit level. RasterStagesKeepOwnRegisters reuses bindings 3 and 4 in its fragment shader.
const char *const vert_resources = R"(#version 450
layout(location = 0) in vec2 pos;
layout(location = 0) out vec4 col;
layout(std140, binding = 3) uniform VertParams { vec4 offset; } vp;
layout(binding = 4) uniform sampler2D heights;
void main() {
    col = textureLod(heights, pos, 0.0);
    gl_Position = vec4(pos, 0.0, 1.0) + vp.offset;
}
)";

// Its one resource is in set 1, so it should leave all register lists empty while the HLSL still
// carries annotations for it.
const char *const frag_other_set = R"(#version 450
layout(set = 1, binding = 0) uniform sampler2D elsewhere;
layout(location = 0) out vec4 color;
void main() { color = texture(elsewhere, gl_FragCoord.xy); }
)";

// Compiles the GLSL a second time to reflect it. The IDs in the HLSL names match only if both
// compiles produce the same module, so glsl and kind must be the ones given to translate, with the
// same GPU object.
Regs registers_of(FakeGpu &g, d3d11_stage_kind kind, const std::string &glsl,
                  const std::string &hlsl)
{
    return parse_registers(hlsl, reflect_bindings(g.p->spirv, g.p->glsl, kind, glsl));
}

// One shader and its expected result, seen from two sides: regs lists what the HLSL text says by
// binding, and the lists say which binding sits at each register position. The test checks each
// side and then one against the other.
struct RegCase {
    const char *name;
    d3d11_stage_kind kind;
    const char *glsl;
    Regs regs; // every register of every binding
    List cbvs, srvs, samplers, uavs;
    int max_binding;
    bool foreign = false; // the shader has resources outside set 0
};

// GoogleTest calls this to print the parameter, so a failure shows the case's name instead of a
// dump of its bytes.
void PrintTo(const RegCase &c, std::ostream *os)
{
    *os << c.name;
}

class D3D11ShaderRegisters : public ::testing::TestWithParam<RegCase> {};

// Translates the shader once, then compares the annotations in the text with the lists that would
// be used to bind resources. A mismatch between the two would bind a resource to a register the
// shader does not read.
TEST_P(D3D11ShaderRegisters, AnnotationsMatchLists)
{
    const RegCase &c = GetParam();
    FakeGpu g;
    Pass pass(c.kind == D3D11_STAGE_COMPUTE ? QV_PASS_COMPUTE : QV_PASS_RASTER);
    const std::string hlsl = translate(g, pass, c.kind, c.glsl);
    ASSERT_FALSE(hlsl.empty()) << g.cap.dump();

    Regs got = registers_of(g, c.kind, c.glsl, hlsl);
    // Registers of other sets are SPIRV-Cross's defaults, not ours.
    EXPECT_EQ(got.erase(no_binding), c.foreign ? 1u : 0u) << hlsl;
    // The no_binding entry was erased just above, so the expected map needs to hold only bindings
    // of set 0.
    EXPECT_EQ(got, c.regs) << hlsl;

    const d3d11_pass_stage &st = c.kind == D3D11_STAGE_VERTEX ? pass.p->vertex : pass.p->main;
    EXPECT_EQ(to_list(st.cbvs), c.cbvs);
    EXPECT_EQ(to_list(st.srvs), c.srvs);
    EXPECT_EQ(to_list(st.samplers), c.samplers);
    // The UAV list belongs to the pass and not to a stage, because both raster stages share one
    // set of UAV registers.
    EXPECT_EQ(to_list(pass.p->uavs), c.uavs);
    EXPECT_EQ(pass.p->max_binding, c.max_binding);
    EXPECT_FALSE(pass.p->num_workgroups_used);

    // Register i of each list is the binding at position i.
    const int k = c.kind == D3D11_STAGE_COMPUTE ? 0 : 1;
    // Pairs each list with its register letter. The list holds b, t, s and u so that one loop can
    // check the rule for all four files.
    const std::pair<const List *, std::string> files[] = {
        { &c.cbvs, "b" }, { &c.srvs, "t" }, { &c.samplers, "s" }, { &c.uavs, "u" }
    };
    for (const auto &[list, prefix] : files) {
        for (size_t i = 0; i < list->size(); i++) {
            // UAVs are shifted by k. In FragmentImages the UAV list is { 1 }, so i = 0 and k = 1
            // give "u1" for binding 1; in ComputeImages k = 0 gives "u0".
            const size_t reg = prefix == "u" ? i + k : i;
            // Indexing the map adds an empty set for a binding that is not there, so a missing
            // annotation counts 0 and fails the check instead of throwing.
            EXPECT_EQ(got[(*list)[i]].count(prefix + std::to_string(reg)), 1u)
                << prefix << reg << "\n" << hlsl;
        }
    }
}

// The lists are given in register order, not sorted. In ComputeBuffers the SRV list { 3, 7 } means
// binding 3 at t0 and 7 at t1, the UAV list { 4, 8 } means u0 and u1, and the highest binding is
// 8.
INSTANTIATE_TEST_SUITE_P(
    Stages, D3D11ShaderRegisters,
    ::testing::Values(
        // A read-only storage image is an SRV; the writable one takes u1 in a
        // raster stage (u0 belongs to the render target), u0 in compute.
        RegCase{ "FragmentImages", D3D11_STAGE_FRAGMENT, frag_two_images,
                 { { 0, { "t0" } }, { 1, { "u1" } } }, {}, { 0 }, {}, { 1 }, 1 },
        RegCase{ "ComputeImages", D3D11_STAGE_COMPUTE, comp_two_images,
                 { { 0, { "t0" } }, { 1, { "u0" } } }, {}, { 0 }, {}, { 1 }, 1 },
        // A texel buffer is a sampled image of the Buffer dimension: an SRV
        // and no sampler.
        RegCase{ "TexelBufferNoSampler", D3D11_STAGE_FRAGMENT, frag_texel_buffer,
                 { { 2, { "t1" } }, { 5, { "t0", "s0" } } }, {}, { 5, 2 }, { 5 }, {}, 5 },
        // Read-only storage buffers and texel images are SRVs after the
        // sampled images; writable ones UAVs.
        RegCase{ "ComputeBuffers", D3D11_STAGE_COMPUTE, comp_storage_buffers,
                 { { 3, { "t0" } }, { 4, { "u0" } }, { 6, { "b0" } }, { 7, { "t1" } },
                   { 8, { "u1" } } },
                 { 6 }, { 3, 7 }, {}, { 4, 8 }, 8 },
        RegCase{ "Vertex", D3D11_STAGE_VERTEX, vert_resources,
                 { { 3, { "b0" } }, { 4, { "t0", "s0" } } }, { 3 }, { 4 }, { 4 }, {}, 4 },
        RegCase{ "OtherSet", D3D11_STAGE_FRAGMENT, frag_other_set, {}, {}, {}, {}, {}, -1,
                 true }),
    [](const ::testing::TestParamInfo<RegCase> &info) { return std::string(info.param.name); });

// Both raster stages write into one UAV list: a binding the vertex stage
// already placed keeps its register in the fragment stage.
TEST(D3D11Shader, RasterStagesShareUavs)
{
    // The vertex stage uses a higher binding than the other buffer of the fragment stage. If
    // registers were handed out by binding number, 7 would have to move when 2 arrives.
    const char *vert = R"(#version 450
layout(location = 0) in vec2 pos;
layout(std430, binding = 7) buffer Counters { uint n[]; } counters;
void main() { atomicAdd(counters.n[0], 1u); gl_Position = vec4(pos, 0.0, 1.0); }
)";
    const char *frag = R"(#version 450
layout(std430, binding = 2) buffer Other { uint m[]; } other;
layout(std430, binding = 7) buffer Counters { uint n[]; } counters;
layout(location = 0) out vec4 color;
void main() { atomicAdd(counters.n[1], 1u); atomicAdd(other.m[0], 1u); color = vec4(1.0); }
)";
    FakeGpu g;
    Pass pass(QV_PASS_RASTER);
    // The order matters: the vertex stage puts 7 at position 0, and the fragment stage then finds
    // 7 there and appends 2. With registers starting at u1 this gives 7 at u1 and 2 at u2, the
    // list { 7, 2 }.
    const std::string vh = translate(g, pass, D3D11_STAGE_VERTEX, vert);
    const std::string fh = translate(g, pass, D3D11_STAGE_FRAGMENT, frag);
    ASSERT_FALSE(vh.empty() || fh.empty()) << g.cap.dump();
    EXPECT_EQ(registers_of(g, D3D11_STAGE_VERTEX, vert, vh), (Regs{ { 7, { "u1" } } })) << vh;
    EXPECT_EQ(registers_of(g, D3D11_STAGE_FRAGMENT, frag, fh),
              (Regs{ { 2, { "u2" } }, { 7, { "u1" } } }))
        << fh;
    EXPECT_EQ(to_list(pass.p->uavs), (List{ 7, 2 }));
}

// ---------------------------------------------------------------------------
// Register-file limits

// A compute shader with `n` uniform blocks (bindings 0..n-1), optionally
// reading gl_NumWorkGroups.
std::string compute_with_ubos(int n, bool workgroups)
{
    // All blocks are summed into the output so that the shader really uses them, and the output
    // buffer takes binding n, right after the blocks.
    std::string s = "#version 450\nlayout(local_size_x = 1) in;\n";
    for (int i = 0; i < n; i++)
        s += "layout(std140, binding = " + std::to_string(i) + ") uniform U" +
             std::to_string(i) + " { vec4 v" + std::to_string(i) + "; };\n";
    // A writable storage buffer, so it becomes a UAV and takes no constant buffer slot. It does
    // raise the highest binding to n.
    s += "layout(std430, binding = " + std::to_string(n) + ") buffer Out { vec4 o[]; };\n";
    s += "void main() {\n    vec4 sum = vec4(0.0);\n";
    for (int i = 0; i < n; i++)
        s += "    sum += v" + std::to_string(i) + ";\n";
    // Reading gl_NumWorkGroups makes the translation supply a constant buffer of its own, one more
    // than the n declared.
    if (workgroups)
        s += "    sum.x += float(gl_NumWorkGroups.x);\n";
    s += "    o[gl_GlobalInvocationID.x] = sum;\n}\n";
    return s;
}

// The tightest case that still fits: 13 blocks in b0 to b12 and the work-group count in b13 make
// up the 14 constant buffers a stage may have.
TEST(D3D11Shader, NumWorkGroupsTakesNextConstantBuffer)
{
    FakeGpu g;
    Pass pass;
    const std::string hlsl = translate(g, pass, D3D11_STAGE_COMPUTE, compute_with_ubos(13, true));
    ASSERT_FALSE(hlsl.empty()) << g.cap.dump();
    EXPECT_TRUE(pass.p->num_workgroups_used);
    List cbvs;
    for (int i = 0; i < 13; i++)
        cbvs.push_back(i);
    // The count has no descriptor binding, so -2 marks its place in the list. Its position, 13, is
    // still its register.
    cbvs.push_back(-2);
    EXPECT_EQ(to_list(pass.p->main.cbvs), cbvs);
    // The storage buffer at binding 13 is the highest binding; the
    // work-group count is bound past it and sits in b13.
    EXPECT_EQ(pass.p->max_binding, 13);
    Regs want;
    for (int i = 0; i < 13; i++)
        want[i] = { "b" + std::to_string(i) };
    want[13] = { "u0" };
    // The count's buffer is not a resource of the reflected module, so its annotation has no
    // binding and is filed under no_binding. Comparing the whole map also shows that it is the
    // only such register.
    want[no_binding] = { "b13" };
    EXPECT_EQ(registers_of(g, D3D11_STAGE_COMPUTE, compute_with_ubos(13, true), hlsl), want)
        << hlsl;
}

// The 14 declared blocks fill all slots by themselves, so the count would need a fifteenth.
TEST(D3D11Shader, NumWorkGroupsWithoutSlotFails)
{
    FakeGpu g;
    Pass pass;
    const std::string hlsl = translate(g, pass, D3D11_STAGE_COMPUTE, compute_with_ubos(14, true));
    EXPECT_TRUE(hlsl.empty());
    // find gives the position of the log line or -1, so 0 or more means that the message was
    // logged at error level.
    EXPECT_GE(g.cap.find("Not enough constant buffer slots for gl_NumWorkGroups", QV_LOG_ERROR), 0)
        << g.cap.dump();
}

// Fourteen constant buffers fit; the fifteenth fails the stage instead of
// translating on with a buffer that would never be bound.
TEST(D3D11Shader, ConstantBufferLimit)
{
    {
        // The fitting case has its own GPU and pass in a scope, so neither its log nor its lists
        // carry over into the overflowing case.
        FakeGpu g;
        Pass pass;
        EXPECT_FALSE(translate(g, pass, D3D11_STAGE_COMPUTE, compute_with_ubos(14, false)).empty())
            << g.cap.dump();
        EXPECT_EQ(pass.p->main.cbvs.num, 14);
    }
    FakeGpu g;
    Pass pass;
    // With workgroups false the fifteenth buffer is a declared one, so a different error is
    // expected than in NumWorkGroupsWithoutSlotFails.
    EXPECT_TRUE(translate(g, pass, D3D11_STAGE_COMPUTE, compute_with_ubos(15, false)).empty());
    EXPECT_GE(g.cap.find("Too many constant buffers in shader", QV_LOG_ERROR), 0) << g.cap.dump();
}

// A fragment shader with `n` resources of one kind, all used.
std::string frag_with(int n, const char *decl, const char *use)
{
    // decl and use are printf formats: decl must take exactly two ints, the binding and the name's
    // number, and use exactly one. Both get i, so resource i has binding i and a name ending in i.
    std::string s = "#version 450\n";
    for (int i = 0; i < n; i++) {
        char line[256];
        snprintf(line, sizeof(line), decl, i, i);
        s += line;
    }
    s += "layout(location = 0) out vec4 color;\nvoid main() {\n    color = vec4(0.0);\n";
    for (int i = 0; i < n; i++) {
        char line[256];
        snprintf(line, sizeof(line), use, i);
        s += line;
    }
    return s + "}\n";
}

// The images are writeonly, so each one needs a UAV register. A readonly image would become an SRV
// and count against another limit.
std::string compute_with_images(int n)
{
    std::string s = "#version 450\nlayout(local_size_x = 1) in;\n";
    for (int i = 0; i < n; i++)
        s += "layout(binding = " + std::to_string(i) + ", r32f) writeonly uniform image2D w" +
             std::to_string(i) + ";\n";
    s += "void main() {\n";
    for (int i = 0; i < n; i++)
        s += "    imageStore(w" + std::to_string(i) + ", ivec2(0), vec4(1.0));\n";
    return s + "}\n";
}

// Two shaders on either side of one limit: fits uses the last allowed register and overflows needs
// one more. The maxima go into the fake GPU, and error is the message expected for the second
// shader alone.
struct LimitCase {
    const char *name;
    d3d11_stage_kind kind;
    std::string fits, overflows;
    int max_srvs, max_uavs;
    const char *error;
    // Cases that leave this out run at 11_1; SrvsAt93 sets it to check the limit at a low level.
    int fl = D3D11_FL_11_1;
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class D3D11ShaderLimits : public ::testing::TestWithParam<LimitCase> {};

// The fitting shader runs first, which shows that the failure of the second comes from the one
// extra resource and not from the kind of shader.
TEST_P(D3D11ShaderLimits, OverflowFailsTheStage)
{
    const LimitCase &c = GetParam();
    {
        FakeGpu g(c.fl, c.max_srvs, c.max_uavs);
        Pass pass(c.kind == D3D11_STAGE_COMPUTE ? QV_PASS_COMPUTE : QV_PASS_RASTER);
        EXPECT_FALSE(translate(g, pass, c.kind, c.fits).empty()) << g.cap.dump();
        // No level is given here, so the message must not turn up in the log at all. The
        // overflowing half asks for it at error level.
        EXPECT_EQ(g.cap.find(c.error), -1);
    }
    // A fresh GPU has an empty log, and a fresh pass has empty lists. Registers left from the
    // fitting shader would otherwise already count against the limit.
    FakeGpu g(c.fl, c.max_srvs, c.max_uavs);
    Pass pass(c.kind == D3D11_STAGE_COMPUTE ? QV_PASS_COMPUTE : QV_PASS_RASTER);
    EXPECT_TRUE(translate(g, pass, c.kind, c.overflows).empty());
    EXPECT_GE(g.cap.find(c.error, QV_LOG_ERROR), 0) << g.cap.dump();
}

// Follows the two-int form that frag_with expects for a declaration. A sampler2D takes a texture
// register and a sampler register, so the same text can test either limit.
const char *const sampler_decl = "layout(binding = %d) uniform sampler2D s%d;\n";
// Takes one int, the number in the sampler's name. Adding the result to color keeps the sampler in
// use.
const char *const sampler_use = "    color += texture(s%d, gl_FragCoord.xy);\n";
const char *const ssbo_decl = "layout(std430, binding = %d) buffer B%d { float x[]; } b%d;\n";

// The buffers lack the readonly qualifier and are written to, so each one becomes a UAV.
std::string frag_with_ssbos(int n)
{
    std::string s = "#version 450\n";
    for (int i = 0; i < n; i++)
        s += "layout(std430, binding = " + std::to_string(i) + ") buffer B" + std::to_string(i) +
             " { float x[]; } b" + std::to_string(i) + ";\n";
    s += "layout(location = 0) out vec4 color;\nvoid main() {\n";
    for (int i = 0; i < n; i++)
        s += "    b" + std::to_string(i) + ".x[0] = 1.0;\n";
    return s + "    color = vec4(1.0);\n}\n";
}

// Each case keeps the other limits out of the way. Samplers allows 128 SRVs so that the
// seventeenth sampler fails first, and Srvs allows 8 so that the ninth view fails long before 16
// samplers. In FragmentUavs a maximum of 8 leaves u1 to u7, so 7 buffers fit and 8 do not.
INSTANTIATE_TEST_SUITE_P(
    Files, D3D11ShaderLimits,
    ::testing::Values(
        LimitCase{ "Samplers", D3D11_STAGE_FRAGMENT, frag_with(16, sampler_decl, sampler_use),
                   frag_with(17, sampler_decl, sampler_use), 128, 64,
                   "Too many samplers in shader" },
        LimitCase{ "Srvs", D3D11_STAGE_FRAGMENT, frag_with(8, sampler_decl, sampler_use),
                   frag_with(9, sampler_decl, sampler_use), 8, 8, "Too many SRVs in shader" },
        // Feature level 9_3 binds 8 shader-resource views and no UAVs.
        LimitCase{ "SrvsAt93", D3D11_STAGE_FRAGMENT, frag_with(8, sampler_decl, sampler_use),
                   frag_with(9, sampler_decl, sampler_use), 8, 0, "Too many SRVs in shader",
                   D3D11_FL_9_3 },
        LimitCase{ "ComputeUavs", D3D11_STAGE_COMPUTE, compute_with_images(8),
                   compute_with_images(9), 128, 8, "Too many UAVs in shader" },
        // u0 is the render target's: a fragment stage has one UAV fewer.
        LimitCase{ "FragmentUavs", D3D11_STAGE_FRAGMENT, frag_with_ssbos(7), frag_with_ssbos(8),
                   128, 8, "Too many UAVs in shader" }),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Targets and compilation

TEST(D3D11Shader, Targets)
{
    // A null entry means that the stage has no target at this feature level, as for compute at the
    // 9_x levels.
    struct Row {
        int fl;
        const char *vs, *ps, *cs;
    };
    const Row rows[] = {
        { D3D11_FL_9_1, "vs_4_0_level_9_1", "ps_4_0_level_9_1", nullptr },
        { D3D11_FL_9_2, "vs_4_0_level_9_1", "ps_4_0_level_9_1", nullptr },
        { D3D11_FL_9_3, "vs_4_0_level_9_3", "ps_4_0_level_9_3", nullptr },
        { D3D11_FL_10_0, "vs_4_0", "ps_4_0", "cs_4_0" },
        { D3D11_FL_10_1, "vs_4_1", "ps_4_1", "cs_4_1" },
        { D3D11_FL_11_0, "vs_5_0", "ps_5_0", "cs_5_0" },
        { D3D11_FL_12_1, "vs_5_0", "ps_5_0", "cs_5_0" },
    };
    for (const Row &r : rows) {
        FakeGpu g(r.fl);
        const char *want[3] = { r.vs, r.ps, r.cs };
        // Stage numbers 0, 1 and 2 stand for vertex, fragment and compute, in the order of the
        // columns. The fake GPU has compute switched off at 10_0 and 10_1, yet a cs target is
        // expected there, so the target depends on the feature level and not on that switch.
        for (int stage = 0; stage < 3; stage++) {
            const char *got = d3d11_shader_target(g.gpu(), stage);
            if (want[stage])
                EXPECT_STREQ(got, want[stage]) << std::hex << r.fl << " stage " << stage;
            else
                EXPECT_EQ(got, nullptr) << std::hex << r.fl << " stage " << stage;
        }
        // One past the last stage has to give null instead of reading beyond a table.
        EXPECT_EQ(d3d11_shader_target(g.gpu(), 3), nullptr);
    }
}

// The stand-in's D3DCompile runs glslang's HLSL front end over the text,
// which proves the HLSL compiles, and records its target and flags.
class D3D11ShaderCompile : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::install();
        d3d11_compiler c = {};
        ASSERT_TRUE(d3d11_load_compiler(&c));
        // Each test puts this pointer into its own fake GPU, which otherwise has no HLSL compiler.
        // If loading fails, the ASSERT above ends SetUp and GoogleTest skips the test body.
        compile = c.D3DCompile;
    }
    void TearDown() override { standin::uninstall(); }
    d3d11_compile_fn compile = nullptr;
};

// Texel images, a uniform buffer and the work-group count's constant buffer.
const char *const comp_images_workgroups = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, rgba8) readonly uniform image2D img_ro;
layout(binding = 1, rgba8) writeonly uniform image2D img_rw;
layout(std140, binding = 2) uniform Params { vec4 bias; } params;
layout(binding = 3, r32f) uniform imageBuffer texels;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec4 v = imageLoad(img_ro, p) + params.bias;
    imageStore(img_rw, p, v * float(gl_NumWorkGroups.x));
    imageStore(texels, p.x, v);
}
)";

TEST_F(D3D11ShaderCompile, StagesCompileWithTargetAndFlags)
{
    struct StageCase {
        d3d11_stage_kind kind;
        const char *glsl;
        const char *target;
    };
    const StageCase cases[] = {
        { D3D11_STAGE_VERTEX, vert_resources, "vs_5_0" },
        { D3D11_STAGE_FRAGMENT, frag_texel_buffer, "ps_5_0" },
        { D3D11_STAGE_COMPUTE, comp_images_workgroups, "cs_5_0" },
        { D3D11_STAGE_COMPUTE, comp_storage_buffers, "cs_5_0" },
    };
    for (const StageCase &c : cases) {
        FakeGpu g;
        g.p->D3DCompile = compile;
        Pass pass(c.kind == D3D11_STAGE_COMPUTE ? QV_PASS_COMPUTE : QV_PASS_RASTER);
        // The same choice translate makes: vertex has its own stage, the others use main.
        d3d11_pass_stage *stage = c.kind == D3D11_STAGE_VERTEX ? &pass.p->vertex : &pass.p->main;
        ID3DBlob *blob = d3d11_compile_stage(g.gpu(), pass.p, stage, c.kind, c.glsl);
        ASSERT_NE(blob, nullptr) << g.cap.dump();
        EXPECT_GT(blob->GetBufferSize(), 0u);
        // The caller owns one reference to the blob and has to release it after the last read of
        // its size.
        blob->Release();
        EXPECT_EQ(standin::world().last_target[c.kind], c.target);
        EXPECT_EQ(standin::world().last_compile_flags, 0x8002u);
        const char *names[3] = { "vertex", "fragment", "compute" };
        const int head = g.cap.find(std::string(names[c.kind]) + " shader HLSL source:",
                                    QV_LOG_DEBUG);
        EXPECT_GE(head, 0) << g.cap.dump();
        // The source follows, numbered from 1.
        ASSERT_LT(head + 1, (int) g.cap.lines().size());
        // rfind with position 0 can only match at the start, so this is a prefix test. The first
        // line number is padded to three places.
        EXPECT_EQ(g.cap.lines()[head + 1].msg.rfind("[  1] ", 0), 0u) << g.cap.dump();
        // These lines also hold a measured time, so they are looked up by a part of their text.
        for (const char *what : { "translating GLSL to SPIR-V", "translating SPIR-V to HLSL",
                                  "translating HLSL to DXBC" })
            EXPECT_GE(g.cap.find_part(what), 0) << what << "\n" << g.cap.dump();
    }
}

// When the HLSL compiler fails, the source is what a reader of the log needs, so the listing has
// to move from debug to error level and follow the error message.
TEST_F(D3D11ShaderCompile, CompilerErrorLogsSourceAtErrorLevel)
{
    standin::world().hlsl_error = "error X3000: syntax error";
    FakeGpu g;
    g.p->D3DCompile = compile;
    Pass pass;
    ID3DBlob *blob =
        d3d11_compile_stage(g.gpu(), pass.p, &pass.p->main, D3D11_STAGE_COMPUTE, comp_two_images);
    EXPECT_EQ(blob, nullptr);
    const int err = g.cap.find_part("D3DCompile failed: ");
    ASSERT_GE(err, 0) << g.cap.dump();
    const std::vector<log_line> lines = g.cap.lines();
    const std::string &msg = lines[err].msg;
    EXPECT_EQ(lines[err].level, QV_LOG_ERROR);
    // "<HRESULT text>\n<compiler messages>": the stand-in fails with E_FAIL.
    const size_t nl = msg.find('\n');
    // An ASSERT, because the substr calls below would have no sensible split without a line break.
    ASSERT_NE(nl, std::string::npos) << msg;
    EXPECT_NE(msg.substr(0, nl).find("80004005"), std::string::npos) << msg;
    // The comparison starts at the line break and runs to the end, so it also fails if anything,
    // such as a second line break, follows the compiler's text.
    EXPECT_EQ(msg.substr(nl), "\nerror X3000: syntax error") << msg;
    const int head = g.cap.find("compute shader HLSL source:", QV_LOG_ERROR);
    // Greater than err, so the source comes after the message it explains.
    ASSERT_GT(head, err) << g.cap.dump();
    // The numbered source follows at error level and is the text compiled.
    ASSERT_LT(head + 1, (int) lines.size());
    EXPECT_EQ(lines[head + 1].level, QV_LOG_ERROR);
    EXPECT_EQ(lines[head + 1].msg.rfind("[  1] ", 0), 0u) << g.cap.dump();
    const std::string &hlsl = standin::world().last_hlsl[D3D11_STAGE_COMPUTE];
    const size_t eol = hlsl.find('\n');
    EXPECT_EQ(lines[head + 1].msg.substr(6), hlsl.substr(0, eol)) << g.cap.dump();
    // The listing must appear once at error level and not a second time at debug level.
    EXPECT_EQ(g.cap.find("compute shader HLSL source:", QV_LOG_DEBUG), -1);
    // A step that failed gets no timing line.
    EXPECT_EQ(g.cap.find_part("translating HLSL to DXBC"), -1);
}

TEST_F(D3D11ShaderCompile, ComputeAt93HasNoTarget)
{
    FakeGpu g(D3D11_FL_9_3, 8, 8);
    // The fake GPU switches compute off at this level, and the attempt could then end before a
    // target is looked up.
    g.p->glsl.compute = true; // reach the target choice
    g.p->D3DCompile = compile;
    Pass pass;
    // Taken before the attempt, so an unchanged count afterwards proves that the HLSL compiler was
    // not called without a target.
    const int before = standin::world().compile_count;
    ID3DBlob *blob =
        d3d11_compile_stage(g.gpu(), pass.p, &pass.p->main, D3D11_STAGE_COMPUTE, comp_two_images);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(standin::world().compile_count, before);
    EXPECT_GT(g.cap.count_level(QV_LOG_ERROR), 0) << g.cap.dump();
    // The HLSL had already been made when the target was missing, so the failure still lists it.
    EXPECT_GE(g.cap.find("compute shader HLSL source:", QV_LOG_ERROR), 0) << g.cap.dump();
}

// The called function does not exist, so the first step fails. The second step must leave no
// timing line and the HLSL compiler must not run.
TEST_F(D3D11ShaderCompile, SpirvFailureStopsBeforeCrossCompiling)
{
    FakeGpu g;
    g.p->D3DCompile = compile;
    Pass pass;
    ID3DBlob *blob = d3d11_compile_stage(g.gpu(), pass.p, &pass.p->main, D3D11_STAGE_COMPUTE,
                                         "#version 450\nvoid main() { undefined_call(); }\n");
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(g.cap.find_part("translating SPIR-V to HLSL"), -1);
    EXPECT_EQ(standin::world().compile_count, 0);
}


// Every HLSL text the translation makes of this file's shaders compiles.
TEST_F(D3D11ShaderCompile, EveryTranslationCompiles)
{
    struct Text {
        d3d11_stage_kind kind;
        std::string glsl;
    };
    // Includes the shaders that just fill a limit: 13 blocks with the work-group count, 14 blocks,
    // 16 samplers, 8 compute images and 7 fragment buffers.
    const Text texts[] = {
        { D3D11_STAGE_FRAGMENT, frag_two_images },
        { D3D11_STAGE_COMPUTE, comp_two_images },
        { D3D11_STAGE_FRAGMENT, frag_texel_buffer },
        { D3D11_STAGE_COMPUTE, comp_storage_buffers },
        { D3D11_STAGE_VERTEX, vert_resources },
        { D3D11_STAGE_FRAGMENT, frag_other_set },
        { D3D11_STAGE_COMPUTE, compute_with_ubos(13, true) },
        { D3D11_STAGE_COMPUTE, compute_with_ubos(14, false) },
        { D3D11_STAGE_FRAGMENT, frag_with(16, sampler_decl, sampler_use) },
        { D3D11_STAGE_COMPUTE, compute_with_images(8) },
        { D3D11_STAGE_FRAGMENT, frag_with_ssbos(7) },
    };
    for (const Text &t : texts) {
        // A maximum of 8 UAVs is exactly enough for the 8 compute images, and for the 7 fragment
        // buffers, which start at u1.
        FakeGpu g(D3D11_FL_11_0, 128, 8);
        g.p->D3DCompile = compile;
        Pass pass(t.kind == D3D11_STAGE_COMPUTE ? QV_PASS_COMPUTE : QV_PASS_RASTER);
        d3d11_pass_stage *stage = t.kind == D3D11_STAGE_VERTEX ? &pass.p->vertex : &pass.p->main;
        ID3DBlob *blob = d3d11_compile_stage(g.gpu(), pass.p, stage, t.kind, t.glsl.c_str());
        // An EXPECT, so one failing shader does not hide the results for the rest. That is why the
        // blob is tested for null before it is released.
        EXPECT_NE(blob, nullptr) << t.glsl << "\n" << g.cap.dump();
        if (blob)
            blob->Release();
        // The loop demands a quiet log as well as a blob, so an error that did not stop the
        // compile is noticed too.
        EXPECT_EQ(g.cap.count_level(QV_LOG_ERROR), 0) << g.cap.dump();
    }
}

// The shader model follows the feature level: model 4 gathers with
// Gather() and only from the red component, model 5 names the component.
TEST_F(D3D11ShaderCompile, ShaderModelByFeatureLevel)
{
    const char *gather = R"(#version 450
layout(binding = 5) uniform sampler2D tex;
layout(location = 0) out vec4 color;
void main() { color = textureGather(tex, gl_FragCoord.xy); }
)";
    // Component 1 is green. The other shader names no component and so gathers red, which both
    // shader models can do.
    const char *gather_green = R"(#version 450
layout(binding = 5) uniform sampler2D tex;
layout(location = 0) out vec4 color;
void main() { color = textureGather(tex, gl_FragCoord.xy, 1); }
)";
    // call is the text expected in the HLSL for the red gather; green tells whether the gather
    // from green is accepted at this level.
    struct Row {
        int fl;
        const char *call;
        bool green;
    };
    const Row rows[] = {
        { D3D11_FL_10_0, ".Gather(", false },
        { D3D11_FL_10_1, ".Gather(", false },
        { D3D11_FL_11_0, ".GatherRed(", true },
        { D3D11_FL_12_1, ".GatherRed(", true },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.fl);
        {
            FakeGpu g(r.fl);
            g.p->D3DCompile = compile;
            Pass pass(QV_PASS_RASTER);
            ID3DBlob *blob =
                d3d11_compile_stage(g.gpu(), pass.p, &pass.p->main, D3D11_STAGE_FRAGMENT, gather);
            ASSERT_NE(blob, nullptr) << g.cap.dump();
            blob->Release();
            EXPECT_NE(standin::world().last_hlsl[1].find(r.call), std::string::npos)
                << standin::world().last_hlsl[1];
        }
        FakeGpu g(r.fl);
        Pass pass(QV_PASS_RASTER);
        const std::string hlsl = translate(g, pass, D3D11_STAGE_FRAGMENT, gather_green);
        // The translation has to succeed exactly where green is true. At model 4 it must fail, and
        // an empty string is how translate reports that.
        EXPECT_EQ(hlsl.empty(), !r.green) << g.cap.dump();
        if (r.green)
            continue;
        // A refused SPIRV-Cross call: "<call>: <last error> (<code>) (<file>:<line>)".
        const int err = g.cap.find_part("spvc_compiler_compile(comp, &text): ");
        ASSERT_GE(err, 0) << g.cap.dump();
        const log_line line = g.cap.lines()[err];
        EXPECT_EQ(line.level, QV_LOG_ERROR);
        EXPECT_EQ(line.msg.rfind("spvc_compiler_compile(comp, &text): ", 0), 0u) << line.msg;
        // The numeric code with the opening of the place that follows it. Finding this piece
        // splits the message into the error text before it and the file and line after it.
        const std::string code = " (" + std::to_string(SPVC_ERROR_UNSUPPORTED_SPIRV) + ") (";
        const size_t at = line.msg.find(code);
        ASSERT_NE(at, std::string::npos) << line.msg;
        // With no error text the code would start right where the prefix ends, so a position
        // beyond the prefix's length proves that there is some text.
        EXPECT_GT(at, strlen("spvc_compiler_compile(comp, &text): ")) << "no error text";
        const std::string where = line.msg.substr(at + code.size());
        EXPECT_EQ(where.rfind("gpu_shader.cpp:", 0), 0u) << line.msg;
        EXPECT_EQ(where.back(), ')') << line.msg;
        // Translation stopped inside this step, so its timing must not be logged.
        EXPECT_EQ(g.cap.find_part("translating SPIR-V to HLSL"), -1);
    }
}

// Only the vertex stage flips its output's Y for Direct3D's clip space.
TEST(D3D11Shader, VertexStageFlipsY)
{
    // Both stages are translated in one pass, the vertex stage first, so a flip that carried over
    // to the next stage would show in the fragment text.
    FakeGpu g;
    Pass pass(QV_PASS_RASTER);
    const std::string vh = translate(g, pass, D3D11_STAGE_VERTEX, vert_resources);
    ASSERT_FALSE(vh.empty()) << g.cap.dump();
    EXPECT_NE(vh.find("gl_Position.y = -gl_Position.y;"), std::string::npos) << vh;
    const std::string fh = translate(g, pass, D3D11_STAGE_FRAGMENT, frag_texel_buffer);
    ASSERT_FALSE(fh.empty()) << g.cap.dump();
    EXPECT_EQ(fh.find(".y = -"), std::string::npos) << fh;
}

// The two raster stages keep separate b, t and s lists: one binding used by
// both sits in register 0 of each, and the highest binding spans both.
TEST(D3D11Shader, RasterStagesKeepOwnRegisters)
{
    // Bindings 3 and 4 are also used by vert_resources, and binding 1 belongs to this stage alone.
    // The two textures make it visible whether lists from the vertex stage leak into this one.
    const char *frag = R"(#version 450
layout(binding = 1) uniform sampler2D other;
layout(binding = 4) uniform sampler2D heights;
layout(std140, binding = 3) uniform VertParams { vec4 offset; } vp;
layout(location = 0) in vec4 col;
layout(location = 0) out vec4 color;
void main() { color = col + texture(heights, col.xy) + texture(other, col.zw) + vp.offset; }
)";
    FakeGpu g;
    Pass pass(QV_PASS_RASTER);
    const std::string vh = translate(g, pass, D3D11_STAGE_VERTEX, vert_resources);
    const std::string fh = translate(g, pass, D3D11_STAGE_FRAGMENT, frag);
    ASSERT_FALSE(vh.empty() || fh.empty()) << g.cap.dump();
    EXPECT_EQ(registers_of(g, D3D11_STAGE_VERTEX, vert_resources, vh),
              (Regs{ { 3, { "b0" } }, { 4, { "t0", "s0" } } }))
        << vh;
    EXPECT_EQ(to_list(pass.p->vertex.cbvs), List{ 3 });
    EXPECT_EQ(to_list(pass.p->vertex.srvs), List{ 4 });
    EXPECT_EQ(to_list(pass.p->vertex.samplers), List{ 4 });
    EXPECT_EQ(to_list(pass.p->main.cbvs), List{ 3 });
    // The fragment stage's textures take t0/s0 and t1/s1 in the order
    // SPIRV-Cross lists them; the text and the lists agree on which is which.
    const List srvs = to_list(pass.p->main.srvs);
    // An ASSERT, because srvs[0] and srvs[1] are read next.
    ASSERT_EQ(srvs.size(), 2u);
    // Compared as sets first, since either order is accepted. The actual order is then used to
    // build the expected registers, so the text must agree with whichever order was chosen.
    EXPECT_EQ((std::set<int>{ srvs[0], srvs[1] }), (std::set<int>{ 1, 4 }));
    // Both textures have a sampler, so the two lists must be equal. Otherwise a texture at t0
    // would be paired with another one's sampler at s0.
    EXPECT_EQ(to_list(pass.p->main.samplers), srvs);
    EXPECT_EQ(registers_of(g, D3D11_STAGE_FRAGMENT, frag, fh),
              (Regs{ { srvs[0], { "t0", "s0" } }, { 3, { "b0" } }, { srvs[1], { "t1", "s1" } } }))
        << fh;
    EXPECT_EQ(pass.p->max_binding, 4);
}

// Each of the three steps is timed once, at the level the duration rule
// gives its time: debug up to 10 ms, info above, warning above 1 s, and
// " (slow!)" above 100 ms.
TEST_F(D3D11ShaderCompile, StepTimingsFollowTheDurationRule)
{
    FakeGpu g;
    g.p->D3DCompile = compile;
    Pass pass;
    ID3DBlob *blob = d3d11_compile_stage(g.gpu(), pass.p, &pass.p->main, D3D11_STAGE_COMPUTE,
                                         comp_storage_buffers);
    ASSERT_NE(blob, nullptr) << g.cap.dump();
    blob->Release();
    const char *steps[] = { "translating GLSL to SPIR-V", "translating SPIR-V to HLSL",
                            "translating HLSL to DXBC" };
    // Kept across the steps, so the line of each step has to come after that of the step before
    // it.
    int last = -1;
    for (const char *step : steps) {
        // Counts matching lines, so a step that is logged twice fails as surely as one that is
        // missing.
        int seen = 0;
        const std::vector<log_line> lines = g.cap.lines();
        for (int i = 0; i < (int) lines.size(); i++) {
            const std::string &m = lines[i].msg;
            if (m.find(step) == std::string::npos)
                continue;
            seen++;
            EXPECT_GT(i, last) << step << " out of order\n" << g.cap.dump();
            last = i;
            double ms = -1;
            char what[64] = {};
            // The width 63 leaves room for the terminator in what[64]. Both conversions must
            // succeed, which fixes the form of the line; the second takes the rest of the line,
            // including any " (slow!)".
            ASSERT_EQ(sscanf(m.c_str(), "Spent %lf ms %63[^\n]", &ms, what), 2) << m;
            // The printed time is rounded: within a microsecond of a
            // threshold either side is right.
            bool near = false;
            // True within 0.001 ms of any of the three thresholds, where the printed value cannot
            // tell which side the unrounded time was on. The level and the suffix are then not
            // checked.
            for (double t : { 10.0, 100.0, 1000.0 })
                near = near || (ms > t - 0.001 && ms < t + 0.001);
            // For example, 12.5 ms is info without a suffix, 150 ms is info with " (slow!)", and
            // 1500 ms is a warning with " (slow!)".
            const int level = ms > 1000.0 ? QV_LOG_WARN : ms > 10.0 ? QV_LOG_INFO : QV_LOG_DEBUG;
            if (!near) {
                EXPECT_EQ(lines[i].level, level) << m;
                EXPECT_EQ(std::string(what), std::string(step) + (ms > 100.0 ? " (slow!)" : ""))
                    << m;
            }
            // Three decimals.
            const size_t dot = m.find('.');
            // The point, three digits, then the space: in "Spent 0.123 ms" the point is at 7 and "
            // ms " starts at 11.
            EXPECT_EQ(m.find(" ms "), dot + 4) << m;
        }
        EXPECT_EQ(seen, 1) << step << "\n" << g.cap.dump();
    }
}

// ---------------------------------------------------------------------------
// Cache key

// The key as described: the SPIR-V compiler's signature, SPIRV-Cross's
// version, the compiler version with its major word highest, the feature
// level and the texts, folded in that order.
TEST(D3D11ShaderCache, KeyFoldsEveryInput)
{
    // The expected key is built by hand here, step by step, so a change to the inputs or their
    // order fails this test. Such a change makes stored blobs stop matching.
    FakeGpu g;
    qv_pass_params params = {};
    params.type = QV_PASS_RASTER;
    params.glsl_shader = "frag";
    params.vertex_shader = "vert";

    unsigned maj, min, pat;
    // Asked of the linked library at run time, so the expected key follows whichever version the
    // test is built with.
    spvc_get_version(&maj, &min, &pat);
    uint64_t want = g.p->spirv->signature;
    want = qv_hash_combine(want, maj);
    want = qv_hash_combine(want, min);
    want = qv_hash_combine(want, pat);
    // The fake GPU stores these four words with 10 lowest; here they are reversed, with 10 in the
    // top 16 bits.
    want = qv_hash_combine(want, 10ull << 48 | 0ull << 32 | 10011ull << 16 | 16384ull);
    want = qv_hash_combine(want, (uint64_t) D3D11_FL_11_0);
    want = qv_hash_combine(want, qv_hash_bytes("frag", 4));
    want = qv_hash_combine(want, qv_hash_bytes("vert", 4));
    EXPECT_EQ(d3d11_cache_key(g.gpu(), &params), want);

    // A compute pass does not hash a vertex text.
    params.type = QV_PASS_COMPUTE;
    // Taken while the vertex text is still "vert". Changing that text afterwards must leave the
    // key of a compute pass as it is.
    const uint64_t comp = d3d11_cache_key(g.gpu(), &params);
    params.vertex_shader = "other";
    EXPECT_EQ(d3d11_cache_key(g.gpu(), &params), comp);
    // A missing shader text counts as zero bytes and is still folded in, so the number of fold
    // steps stays the same.
    params.glsl_shader = nullptr;
    uint64_t empty = g.p->spirv->signature;
    empty = qv_hash_combine(qv_hash_combine(qv_hash_combine(empty, maj), min), pat);
    empty = qv_hash_combine(empty, 10ull << 48 | 10011ull << 16 | 16384ull);
    empty = qv_hash_combine(empty, (uint64_t) D3D11_FL_11_0);
    empty = qv_hash_combine(empty, qv_hash_bytes(nullptr, 0));
    EXPECT_EQ(d3d11_cache_key(g.gpu(), &params), empty);
}

// ---------------------------------------------------------------------------
// The blob

struct Lists {
    // This order is shared by set_lists, get_lists and the counts in the blob's header, where the
    // count of list i is at offset 28 + 4 * i. All of them have to change together.
    List lists[7]; // main cbvs, srvs, samplers, vertex cbvs, srvs, samplers, uavs
};

void set_lists(Pass &pass, const Lists &l)
{
    qv_array<int32_t> *dst[7] = { &pass.p->main.cbvs,   &pass.p->main.srvs,
                                  &pass.p->main.samplers, &pass.p->vertex.cbvs,
                                  &pass.p->vertex.srvs, &pass.p->vertex.samplers,
                                  &pass.p->uavs };
    for (int i = 0; i < 7; i++) {
        // Resets the length before appending, so a pass that already has entries ends up with
        // exactly the given lists.
        dst[i]->num = 0;
        for (int32_t v : l.lists[i])
            qv_array_append(pass.p, *dst[i], v);
    }
}

// Reads the lists back in the order set_lists writes them, as copies that do not depend on the
// pass.
Lists get_lists(const Pass &pass)
{
    const qv_pass_d3d11 *p = pass.p;
    return Lists{ { to_list(p->main.cbvs), to_list(p->main.srvs), to_list(p->main.samplers),
                    to_list(p->vertex.cbvs), to_list(p->vertex.srvs), to_list(p->vertex.samplers),
                    to_list(p->uavs) } };
}

// These texts are not valid GLSL and need not be: the cache tests do not compile them, they just
// feed them into the key.
const char *const comp_text = "compute glsl";
const char *const frag_text = "fragment glsl";
const char *const vert_text = "vertex glsl";
// The three codes differ in length and content, so swapping two stages in the blob would show in
// the sizes as well as the bytes.
const std::string vs_code = "vertex dxbc bytes";
const std::string ps_code = "pixel dxbc";
const std::string cs_code = "compute dxbc, thirty bytes...";

// A view, not a copy. It points into s, so s has to outlive its use; the constants above do.
d3d11_code code_of(const std::string &s)
{
    return d3d11_code{ reinterpret_cast<const uint8_t *>(s.data()), s.size() };
}

// A blob written by store for a compute pass (or a raster pass).
std::vector<uint8_t> make_blob(FakeGpu &g, bool compute, const Lists &l, bool nwg)
{
    // The pass type, the texts and the lists are all that store needs here. The texts must match
    // those in load_blob, or the key would refuse the blob before anything else is checked.
    Pass pass(compute ? QV_PASS_COMPUTE : QV_PASS_RASTER);
    pass.p->params.glsl_shader = compute ? comp_text : frag_text;
    pass.p->params.vertex_shader = compute ? nullptr : vert_text;
    pass.p->num_workgroups_used = nwg;
    set_lists(pass, l);
    if (compute)
        d3d11_store_cached_shaders(g.gpu(), pass.p, {}, {}, code_of(cs_code));
    else
        d3d11_store_cached_shaders(g.gpu(), pass.p, code_of(vs_code), code_of(ps_code), {});
    // The result belongs to the pass, which is freed on return, so the bytes are copied into a
    // vector.
    const uint8_t *b = pass.p->params.cached_program;
    return std::vector<uint8_t>(b, b + pass.p->params.cached_program_len);
}

// The result of one load. The lists are copies, but the code views point into the blob that was
// given to load_blob, so that vector must outlive this struct.
struct Loaded {
    bool ok;
    Lists lists;
    bool nwg;
    d3d11_code vert, frag, comp;
};

Loaded load_blob(FakeGpu &g, bool compute, const std::vector<uint8_t> &blob)
{
    Pass pass(compute ? QV_PASS_COMPUTE : QV_PASS_RASTER);
    // Sentinels: a refused blob must leave the pass as it was.
    set_lists(pass, Lists{ { { 42 }, {}, {}, {}, {}, {}, { 43 } } });
    // The blob and the texts come from separate params, as they would from a caller; the pass
    // itself holds just the type and the sentinels.
    qv_pass_params params = {};
    params.type = compute ? QV_PASS_COMPUTE : QV_PASS_RASTER;
    params.glsl_shader = compute ? comp_text : frag_text;
    params.vertex_shader = compute ? nullptr : vert_text;
    params.cached_program = blob.data();
    params.cached_program_len = blob.size();
    Loaded out = {};
    // Only the outputs for the pass's own stages are given; the pointers for the others are null.
    if (compute)
        out.ok = d3d11_load_cached_shaders(g.gpu(), pass.p, &params, nullptr, nullptr, &out.comp);
    else
        out.ok = d3d11_load_cached_shaders(g.gpu(), pass.p, &params, &out.vert, &out.frag,
                                           nullptr);
    out.lists = get_lists(pass);
    out.nwg = pass.p->num_workgroups_used;
    // Checked here so that each refused blob in any test is also tested for leaving no half-loaded
    // state behind: the first and last list and the flag must be unchanged.
    if (!out.ok) {
        EXPECT_EQ(out.lists.lists[0], List{ 42 });
        EXPECT_EQ(out.lists.lists[6], List{ 43 });
        EXPECT_FALSE(out.nwg);
    }
    return out;
}

// Holds a -2 among the constant buffers, so it is valid only together with a true work-group flag.
const Lists compute_lists = { { { 3, 0, -2 }, { 1, 2 }, { 1 }, {}, {}, {}, { 5, 4 } } };
const Lists raster_lists = { { { 0 }, { 1, 2, 3 }, { 2, 3 }, { 4, 0 }, { 5 }, { 5 }, { 6 } } };

TEST(D3D11ShaderCache, ComputeBlobLayout)
{
    FakeGpu g;
    const std::vector<uint8_t> b = make_blob(g, true, compute_lists, true);
    // Each list entry takes 4 bytes. The 8 entries make 32, which follow the 80-byte header and
    // come before the code.
    const size_t entries = 3 + 2 + 1 + 2;
    ASSERT_EQ(b.size(), 80 + 4 * entries + cs_code.size());

    const uint8_t magic[8] = { 'Q', 'V', 'D', '3', 'D', 0x0B, 0, 0 };
    EXPECT_EQ(memcmp(b.data(), magic, 8), 0);
    // The header's fixed offsets: version at 8, key at 16, flag at 24, seven counts from 28, and
    // three 64-bit code sizes at 56, 64 and 72, so 72 + 8 = 80 is where the entries begin.
    EXPECT_EQ(qv_get_le32(&b[8]), 2u);
    EXPECT_EQ(qv_get_le32(&b[12]), 0u);
    qv_pass_params params = {};
    params.type = QV_PASS_COMPUTE;
    params.glsl_shader = comp_text;
    EXPECT_EQ(qv_get_le64(&b[16]), d3d11_cache_key(g.gpu(), &params));
    EXPECT_EQ(b[24], 1);
    EXPECT_EQ(b[25] | b[26] | b[27], 0);
    const uint32_t counts[7] = { 3, 2, 1, 0, 0, 0, 2 };
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(qv_get_le32(&b[28 + 4 * i]), counts[i]) << i;
    EXPECT_EQ(qv_get_le64(&b[56]), 0u);
    EXPECT_EQ(qv_get_le64(&b[64]), 0u);
    EXPECT_EQ(qv_get_le64(&b[72]), cs_code.size());
    // The entries of the lists one after another with nothing between them; only the counts tell
    // where one ends. The empty vertex lists leave no trace.
    const int32_t flat[] = { 3, 0, -2, 1, 2, 1, 5, 4 };
    for (size_t i = 0; i < entries; i++)
        EXPECT_EQ((int32_t) qv_get_le32(&b[80 + 4 * i]), flat[i]) << i;
    EXPECT_EQ(std::string(b.begin() + 80 + 4 * entries, b.end()), cs_code);

    const Loaded l = load_blob(g, true, b);
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(l.nwg);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(l.lists.lists[i], compute_lists.lists[i]) << i;
    ASSERT_EQ(l.comp.size, cs_code.size());
    // The pointer itself is compared: loading returns a view into the blob and makes no copy of
    // the code.
    EXPECT_EQ(l.comp.data, b.data() + 80 + 4 * entries);
}

TEST(D3D11ShaderCache, RasterBlobRoundTrip)
{
    FakeGpu g;
    const std::vector<uint8_t> b = make_blob(g, false, raster_lists, false);
    // Eleven entries, so the code starts at 80 + 44 = 124, the vertex code first and the pixel
    // code right after it.
    const size_t entries = 1 + 3 + 2 + 2 + 1 + 1 + 1;
    ASSERT_EQ(b.size(), 80 + 4 * entries + vs_code.size() + ps_code.size());
    EXPECT_EQ(b[24], 0);
    EXPECT_EQ(qv_get_le64(&b[56]), vs_code.size());
    EXPECT_EQ(qv_get_le64(&b[64]), ps_code.size());
    EXPECT_EQ(qv_get_le64(&b[72]), 0u);

    const Loaded l = load_blob(g, false, b);
    ASSERT_TRUE(l.ok);
    EXPECT_FALSE(l.nwg);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(l.lists.lists[i], raster_lists.lists[i]) << i;
    EXPECT_EQ(std::string((const char *) l.vert.data, l.vert.size), vs_code);
    EXPECT_EQ(std::string((const char *) l.frag.data, l.frag.size), ps_code);
}

// A pass loaded from a blob writes the same blob again.
TEST(D3D11ShaderCache, StoreAfterLoadIsIdentical)
{
    // Equal bytes show that loading restores all the state that storing writes, so a cache can be
    // written again without changing.
    FakeGpu g;
    const std::vector<uint8_t> b = make_blob(g, false, raster_lists, false);
    Pass pass(QV_PASS_RASTER);
    pass.p->params.glsl_shader = frag_text;
    pass.p->params.vertex_shader = vert_text;
    // Copied from the pass, so both have the same texts and the key computed on loading matches
    // the one in the blob.
    qv_pass_params params = pass.p->params;
    params.cached_program = b.data();
    params.cached_program_len = b.size();
    d3d11_code v = {}, f = {};
    ASSERT_TRUE(d3d11_load_cached_shaders(g.gpu(), pass.p, &params, &v, &f, nullptr));
    // v and f still point into b, which has to stay alive and unchanged until this call is done.
    d3d11_store_cached_shaders(g.gpu(), pass.p, v, f, {});
    // The lengths must match before memcmp, which would otherwise read past the shorter one.
    ASSERT_EQ(pass.p->params.cached_program_len, b.size());
    EXPECT_EQ(memcmp(pass.p->params.cached_program, b.data(), b.size()), 0);
}

// Describes a blob that has to be refused, either because it is changed after it was written or
// because its lists break a rule from the start.
struct RejectCase {
    const char *name;
    bool compute;
    Lists lists;
    bool nwg;
    // Changes the blob (or the GPU) after it was written.
    void (*mutate)(std::vector<uint8_t> &b, FakeGpu &g);
};

void PrintTo(const RejectCase &c, std::ostream *os)
{
    *os << c.name;
}

class D3D11ShaderCacheReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(D3D11ShaderCacheReject, BlobIsIgnored)
{
    const RejectCase &c = GetParam();
    // Small view limits, 16 SRVs and 8 UAVs, so that lists of 17 and 9 entries are one too many.
    FakeGpu g(D3D11_FL_11_0, 16, 8);
    std::vector<uint8_t> b = make_blob(g, c.compute, c.lists, c.nwg);
    if (c.mutate)
        c.mutate(b, g);
    // load_blob also checks that the refused blob left the sentinels in place, so the single
    // EXPECT below is not all that is tested.
    const Loaded l = load_blob(g, c.compute, b);
    EXPECT_FALSE(l.ok);
}

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    qv_put_le32(&b[off], v);
}
void put64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
    qv_put_le64(&b[off], v);
}

// Entries 0 to n - 1 are all plausible bindings, so a list made here can be refused for its length
// alone.
List n_entries(int n)
{
    List l;
    for (int i = 0; i < n; i++)
        l.push_back(i);
    return l;
}

const Lists empty_lists = {};

// Most cases break one rule and leave the rest intact, so the refusal points at that rule.
// RasterUavsBeyondMax uses 8 entries where compute needs 9, because a raster pass gives u0 to the
// render target and has one UAV fewer.
INSTANTIATE_TEST_SUITE_P(
    Blobs, D3D11ShaderCacheReject,
    ::testing::Values(
        RejectCase{ "Bytes79", true, compute_lists, true,
                    [](std::vector<uint8_t> &b, FakeGpu &) { b.resize(79); } },
        RejectCase{ "Empty", true, empty_lists, false,
                    [](std::vector<uint8_t> &b, FakeGpu &) { b.clear(); } },
        RejectCase{ "Magic", true, compute_lists, true,
                    [](std::vector<uint8_t> &b, FakeGpu &) { b[5] = 0x0A; } },
        RejectCase{ "Version1", true, compute_lists, true,
                    [](std::vector<uint8_t> &b, FakeGpu &) { put32(b, 8, 1); } },
        RejectCase{ "OtherCompilerVersion", true, compute_lists, true,
                    [](std::vector<uint8_t> &, FakeGpu &g) { g.p->d3d_compiler_ver += 1ull << 48; } },
        RejectCase{ "OtherFeatureLevel", false, raster_lists, false,
                    [](std::vector<uint8_t> &, FakeGpu &g) { g.p->fl = D3D11_FL_10_1; } },
        RejectCase{ "CountsBeyondLength", true, compute_lists, true,
                    [](std::vector<uint8_t> &b, FakeGpu &) { put32(b, 28 + 4 * 6, 1000); } },
        RejectCase{ "HugeCounts", true, compute_lists, true,
                    [](std::vector<uint8_t> &b, FakeGpu &) {
                        // Seven times the largest 32-bit count: adding them up in 32 bits would
                        // overflow, so the sum has to be made in a wider type.
                        for (int i = 0; i < 7; i++)
                            put32(b, 28 + 4 * i, 0xFFFFFFFFu);
                    } },
        // 2^30 more entries: 2^32 more bytes, which a 32-bit size would drop.
        RejectCase{ "CountsWrapIn32Bits", true, compute_lists, true,
                    [](std::vector<uint8_t> &b, FakeGpu &) {
                        // The count of main SRVs goes from 2 to 2 + 2^30. Times 4 that is 8 + 2^32
                        // bytes, which would look like the original 8 in 32 bits and let the blob
                        // pass.
                        put32(b, 28 + 4 * 1, qv_get_le32(&b[28 + 4 * 1]) + 0x40000000u);
                    } },
        RejectCase{ "CodeBeyondLength", true, compute_lists, true,
                    [](std::vector<uint8_t> &b, FakeGpu &) { b.pop_back(); } },
        RejectCase{ "SizesOverflow", false, raster_lists, false,
                    [](std::vector<uint8_t> &b, FakeGpu &) {
                        // The sizes wrap around to exactly what the blob holds.
                        const uint64_t vs = qv_get_le64(&b[56]), ps = qv_get_le64(&b[64]);
                        // With sizes 17 and 10 this stores 28 and 2^64 - 1. Their 64-bit sum wraps
                        // to 27, the true total, so each size has to be checked by itself against
                        // what is left.
                        put64(b, 56, vs + ps + 1);
                        put64(b, 64, UINT64_MAX);
                    } },
        // Register lists beyond the register files.
        RejectCase{ "Cbvs15", true, Lists{ { n_entries(15), {}, {}, {}, {}, {}, {} } }, false,
                    nullptr },
        RejectCase{ "VertexCbvs15", false, Lists{ { {}, {}, {}, n_entries(15), {}, {}, {} } },
                    false, nullptr },
        RejectCase{ "Samplers17", false, Lists{ { {}, {}, n_entries(17), {}, {}, {}, {} } },
                    false, nullptr },
        RejectCase{ "MainSrvsBeyondMax", true, Lists{ { {}, n_entries(17), {}, {}, {}, {}, {} } },
                    false, nullptr },
        RejectCase{ "VertexSamplers17", false, Lists{ { {}, {}, {}, {}, {}, n_entries(17), {} } },
                    false, nullptr },
        RejectCase{ "SrvsBeyondMax", false, Lists{ { {}, {}, {}, {}, n_entries(17), {}, {} } },
                    false, nullptr },
        RejectCase{ "ComputeUavsBeyondMax", true, Lists{ { {}, {}, {}, {}, {}, {}, n_entries(9) } },
                    false, nullptr },
        RejectCase{ "RasterUavsBeyondMax", false,
                    Lists{ { {}, {}, {}, {}, {}, {}, n_entries(8) } }, false, nullptr },
        RejectCase{ "EntryBelowMinus2", true, Lists{ { {}, { 1, -3 }, {}, {}, {}, {}, {} } },
                    false, nullptr },
        RejectCase{ "WorkgroupsInRasterPass", false,
                    Lists{ { { 0, -2 }, {}, {}, {}, {}, {}, {} } }, true, nullptr },
        RejectCase{ "WorkgroupsOutsideCbvs", true, Lists{ { {}, { -2 }, {}, {}, {}, {}, {} } },
                    true, nullptr },
        RejectCase{ "TwoWorkgroupBuffers", true, Lists{ { { -2, -2 }, {}, {}, {}, {}, {}, {} } },
                    true, nullptr },
        RejectCase{ "WorkgroupsWithoutFlag", true, Lists{ { { 0, -2 }, {}, {}, {}, {}, {}, {} } },
                    false, nullptr },
        RejectCase{ "FlagWithoutWorkgroups", true, Lists{ { { 0 }, {}, {}, {}, {}, {}, {} } },
                    true, nullptr },
        RejectCase{ "FlagNotBoolean", true, compute_lists, true,
                    [](std::vector<uint8_t> &b, FakeGpu &) { b[24] = 2; } },
        // Code for a stage the pass does not have, or none for one it has.
        RejectCase{ "ComputeBlobWithVertexCode", true, compute_lists, true,
                    [](std::vector<uint8_t> &b, FakeGpu &) {
                        // Moves 4 bytes from the compute size to the vertex size. The total still
                        // fits the blob, so only the rule that a compute pass has no vertex code
                        // can refuse it.
                        put64(b, 56, 4);
                        put64(b, 72, qv_get_le64(&b[72]) - 4);
                    } },
        RejectCase{ "RasterBlobWithoutPixelCode", false, raster_lists, false,
                    [](std::vector<uint8_t> &b, FakeGpu &) {
                        // Gives the pixel code's bytes to the vertex size, 17 + 10 = 27, and
                        // leaves 0 for the pixel stage. The total is unchanged, so the missing
                        // stage itself has to be noticed.
                        put64(b, 56, qv_get_le64(&b[56]) + qv_get_le64(&b[64]));
                        put64(b, 64, 0);
                    } }),
    [](const ::testing::TestParamInfo<RejectCase> &info) { return std::string(info.param.name); });

// The limits accept lists that fill the register files exactly.
TEST(D3D11ShaderCache, FullRegisterFilesLoad)
{
    // The same limits as in the refusal tests, so together they fix each limit from both sides.
    FakeGpu g(D3D11_FL_11_0, 16, 8);
    // Both stages have their own full b, t and s files. The UAV list stops at 7 because u0 is
    // taken in a raster pass.
    const Lists full = { { n_entries(14), n_entries(16), n_entries(16), n_entries(14),
                           n_entries(16), n_entries(16), n_entries(7) } };
    EXPECT_TRUE(load_blob(g, false, make_blob(g, false, full, false)).ok);
    Lists comp = { { n_entries(13), n_entries(16), n_entries(16), {}, {}, {}, n_entries(8) } };
    // The work-group count takes the fourteenth constant buffer slot, so 13 bindings and this
    // entry fill the file. The true flag passed below has to go with it.
    comp.lists[0].push_back(-2);
    EXPECT_TRUE(load_blob(g, true, make_blob(g, true, comp, true)).ok);
}

} // namespace
