// Vulkan passes on lavapipe: the cached-program blob (its layout against the
// driver's own properties, reloads, and damaged blobs that must never reach
// the driver), re-specialisation, push descriptors against descriptor sets,
// the wait for a free set, deferred destruction and the per-stage limits.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/gpu.h>
#include <vorerovez/vulkan.h>

#include "hash.h"
#include "vulkan/gpu.h"
#include "vulkan/vk_fixture.h"

namespace {

// Fills data[i] with i * K + uint(F * 4) + add: two specialisation constants
// and a push constant.
const char *fill_shader = R"(#version 450
layout(local_size_x=64) in;
layout(constant_id=0) const uint K = 1u;
layout(constant_id=1) const float F = 1.0;
layout(push_constant) uniform PC { uint add; };
layout(std430, binding=0) buffer Data { uint data[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    data[i] = i * K + uint(F * 4.0) + add;
}
)";

// Adds k to every element: the result counts the runs.
const char *accumulate_shader = R"(#version 450
layout(local_size_x=64) in;
layout(std140, binding=0) uniform Params { uint k; };
layout(std430, binding=1) buffer Data { uint data[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    data[i] += k + i;
}
)";

// Maps clip positions -1..1 to coordinates 0..1, so a quad corner at -1 gives 0 and one at 1 gives
// 1. Interpolated at pixel centres this yields (x + 0.5) / width, the value expect_gradient()
// computes.
const char *vertex_shader = R"(#version 450
layout(location=0) in vec2 pos;
layout(location=0) out vec2 v_coord;
void main() {
    v_coord = pos * 0.5 + 0.5;
    gl_Position = vec4(pos, 0.0, 1.0);
}
)";

// A gradient, and a constant colour from two specialisation constants.
const char *gradient_shader = R"(#version 450
layout(location=0) in vec2 v_coord;
layout(location=0) out vec4 out_color;
void main() {
    out_color = vec4(v_coord.x, v_coord.y, v_coord.x * v_coord.y, 1.0);
}
)";

// Uses the same constant ids and types as fill_shader, so the fill_constants table describes the
// constants of both. Red shows K and green shows F, which lets a readback tell which values the
// pipeline was built with.
const char *constant_color_shader = R"(#version 450
layout(constant_id=0) const uint K = 1u;
layout(constant_id=1) const float F = 1.0;
layout(location=0) in vec2 v_coord;
layout(location=0) out vec4 out_color;
void main() {
    out_color = vec4(float(K), F, 0.0, 1.0);
}
)";

// Corners in triangle strip order: the two triangles share the edge between the second and third
// corner and together cover the whole target.
const float quad[4][2] = { { -1, -1 }, { 1, -1 }, { -1, 1 }, { 1, 1 } };
// Must stay a multiple of 64, the local size of the compute shaders. The group count is fill_n /
// 64 = 2, and a remainder would be rounded away, leaving the last elements unwritten.
constexpr int fill_n = 128;
constexpr int tex_w = 8, tex_h = 8;

// Host side of the two specialisation constants. fill_constants takes the offsets from here, so
// fields can move as long as their types still match the shader's uint and float.
struct constants {
    uint32_t k;
    float f;
};

// Each entry is the type, the constant_id in the shader and the byte offset into the constant
// data.
const qv_constant fill_constants[2] = {
    { QV_VAR_UINT, 0, offsetof(constants, k) },
    { QV_VAR_FLOAT, 1, offsetof(constants, f) },
};

// A device of the test's own on the suite's instance, for changes to the
// limits that must not leak into other tests.
struct own_device {
    // Stays null when creation fails. gpu() then returns null too, and the tests assert on that
    // before they use the device.
    qv_vulkan vk = nullptr;
    own_device(qv_vk_inst inst, qv_log log)
    {
        qv_vulkan_params params = qv_vulkan_default_params;
        params.instance = inst->instance;
        params.get_proc_addr = inst->get_proc_addr;
        // Lavapipe runs on the CPU, so a device request that refused software implementations
        // could not select it.
        params.allow_software = true;
        vk = qv_vulkan_create(log, &params);
    }
    ~own_device() { qv_vulkan_destroy(&vk); }
    qv_gpu gpu() const { return vk ? vk->gpu : nullptr; }
};

// A log hook that forwards every message and releases a blocker when a
// message has been seen `release_at` times, on the thread that logged it.
struct blocker;
// The hook's state, reached through the log's private pointer. It must stay alive until the
// previous log parameters are put back.
struct release_on_poll {
    // The log parameters that were in force before the hook. Until they are filled in, log_cb is
    // null and the callback forwards nothing.
    qv_log_params inner = {};
    blocker *hold = nullptr;
    const char *text = nullptr;
    // seen counts matching messages from 1, so the default release_at of 0 is not reached and the
    // blocker is left alone.
    int seen = 0, release_at = 0;
    static void callback(void *priv, int level, const char *msg);
};

// Holds back every command submitted after it: a command that waits for a
// timeline point only the host signals. Polling retires commands in
// submission order, so nothing after it completes before release().
struct blocker {
    qv_gpu gpu;
    VkSemaphore sem = VK_NULL_HANDLE;
    // Set by the first release(), and read by a test to confirm that the release came from the log
    // hook.
    bool released = false;

    // Creates the semaphore and then begins a command that depends on it. Runs meant to be held
    // back must come after this constructor, because commands begun earlier are not behind the
    // blocker.
    explicit blocker(qv_gpu g) : gpu(g)
    {
        qv_vulkan_sem_params sp = {};
        sp.type = VK_SEMAPHORE_TYPE_TIMELINE;
        sp.debug_tag = "blocker";
        sem = qv_vulkan_sem_create(gpu, &sp);
        EXPECT_NE(sem, VK_NULL_HANDLE);
        vk_cmd *cmd = vk_gpu_begin_cmd(gpu, COMPUTE, "blocker", nullptr);
        EXPECT_NE(cmd, nullptr);
        if (cmd) {
            // The command waits for value 1, and ALL_COMMANDS holds back every stage of it until
            // that value is signalled.
            vk_cmd_dep(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, vk_sync{ sem, 1 });
            EXPECT_TRUE(vk_gpu_end_cmd(gpu, cmd, true));
        }
    }

    // Signals the timeline from the host. It may be called from inside a log callback, from the
    // test body and again from the destructor.
    void release()
    {
        // A timeline semaphore may only be signalled with a value greater than its current one, so
        // signalling 1 a second time would be a validation error.
        if (released)
            return;
        released = true;
        qv_vulkan vk = qv_vulkan_get(gpu);
        // vkSignalSemaphore is a device function: the instance loader first gives
        // vkGetDeviceProcAddr, which then gives the function for this device.
        auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(
            vk->get_proc_addr(vk->instance, "vkGetDeviceProcAddr"));
        auto signal = reinterpret_cast<PFN_vkSignalSemaphore>(gdpa(vk->device, "vkSignalSemaphore"));
        VkSemaphoreSignalInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        si.semaphore = sem;
        si.value = 1;
        EXPECT_EQ(signal(vk->device, &si), VK_SUCCESS);
    }

    ~blocker()
    {
        // The order matters. Without the release, the finish would wait for a command that cannot
        // complete, and the semaphore may be destroyed only once no pending command uses it.
        release();
        qv_gpu_finish(gpu);
        qv_vulkan_sem_destroy(gpu, &sem);
    }
};

void release_on_poll::callback(void *priv, int level, const char *msg)
{
    auto *r = static_cast<release_on_poll *>(priv);
    // Forward first, so the test log has already counted the message that triggers the release.
    if (r->inner.log_cb)
        r->inner.log_cb(r->inner.log_priv, level, msg);
    // The counter rises only on a match, and comparing with == makes the release happen at one
    // message: with release_at = 5, the fifth match releases and the sixth does not.
    if (strstr(msg, r->text) && ++r->seen == r->release_at)
        r->hold->release();
}

qv_buf storage_buffer(qv_gpu gpu, size_t size)
{
    // The zeros are the starting point for accumulate_shader, whose result counts the runs only if
    // the buffer begins at 0.
    std::vector<uint8_t> zero(size, 0);
    qv_buf_params bp = {};
    bp.size = size;
    bp.storable = true;
    bp.host_readable = true;
    bp.host_writable = true;
    bp.initial_data = zero.data();
    bp.debug_tag = "pass test ssbo";
    return qv_buf_create(gpu, &bp);
}

qv_buf uniform_buffer(qv_gpu gpu, const void *data, size_t size)
{
    qv_buf_params bp = {};
    bp.size = size;
    bp.uniform = true;
    bp.host_writable = true;
    bp.initial_data = data;
    bp.debug_tag = "pass test ubo";
    return qv_buf_create(gpu, &bp);
}

std::vector<uint32_t> read_words(qv_gpu gpu, qv_buf buf, int n)
{
    // Prefilled with a marker, so a read that leaves words untouched shows up as 0xDEADBEEF rather
    // than as a plausible zero.
    std::vector<uint32_t> out((size_t) n, 0xDEADBEEF);
    EXPECT_TRUE(qv_buf_read(gpu, buf, 0, out.data(), (size_t) n * 4));
    return out;
}

// Parameters for a compute pass over fill_shader. The result keeps the pointer to init, so the
// caller's constants must outlive every pass creation that uses these parameters.
qv_pass_params fill_params(const constants *init)
{
    qv_pass_params pp = {};
    // Static because the returned parameters point to it after this function has ended.
    static const qv_desc desc = { "Data", QV_DESC_STORAGE_BUFFER, 0, QV_DESC_ACCESS_WRITEONLY };
    pp.type = QV_PASS_COMPUTE;
    pp.descriptors = &desc;
    pp.num_descriptors = 1;
    pp.constants = fill_constants;
    pp.num_constants = 2;
    pp.constant_data = init;
    // One uint, the shader's `add`.
    pp.push_constants_size = 4;
    pp.glsl_shader = fill_shader;
    return pp;
}

// Queues one run over the fill_n elements. With null data the pass keeps the constants it has:
// after creation those are the ones given in fill_params().
void run_fill(qv_gpu gpu, qv_pass pass, qv_buf buf, const constants *data, uint32_t add)
{
    qv_desc_binding bind = {};
    bind.object = buf;
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.constant_data = data;
    rp.desc_bindings = &bind;
    // Points at this function's own parameter, which lives until qv_pass_run() returns.
    rp.push_constants = &add;
    rp.compute_groups[0] = fill_n / 64;
    rp.compute_groups[1] = 1;
    rp.compute_groups[2] = 1;
    qv_pass_run(gpu, &rp);
}

// Repeats the shader's arithmetic on the CPU. With k = 3, f = 0.25 and add = 1, element 10 is 30 +
// 1 + 1 = 32. The tests use multiples of 0.25 for f, so f * 4 is exact and the comparison can be
// too.
void expect_fill(qv_gpu gpu, qv_buf buf, constants c, uint32_t add)
{
    const std::vector<uint32_t> got = read_words(gpu, buf, fill_n);
    for (int i = 0; i < fill_n; i++)
        ASSERT_EQ(got[i], (uint32_t) i * c.k + (uint32_t) (c.f * 4.0f) + add) << "element " << i;
}

// Parameters for a raster pass that draws `quad`. The caller supplies the storage for the
// attribute because the result points to it, so attr must live as long as the parameters are used.
qv_pass_params raster_params(qv_gpu gpu, const char *frag, qv_vertex_attrib *attr)
{
    attr->name = "pos";
    attr->fmt = qv_find_vertex_fmt(gpu, QV_FMT_FLOAT, 2);
    attr->offset = 0;
    attr->location = 0;
    qv_pass_params pp = {};
    pp.type = QV_PASS_RASTER;
    pp.glsl_shader = frag;
    pp.vertex_shader = vertex_shader;
    pp.vertex_type = QV_PRIM_TRIANGLE_STRIP;
    pp.vertex_attribs = attr;
    pp.num_vertex_attribs = 1;
    // Two floats, 8 bytes from one corner to the next.
    pp.vertex_stride = sizeof(quad[0]);
    // The same format as render_target() uses. Changing one without the other would leave the pass
    // and its target with different formats.
    pp.target_format = qv_find_named_fmt(gpu, "rgba32f");
    return pp;
}

// An rgba32f target of tex_w x tex_h, with the given contents or none.
qv_tex render_target(qv_gpu gpu, const float *init = nullptr)
{
    qv_tex_params tp = {};
    tp.w = tex_w;
    tp.h = tex_h;
    tp.format = qv_find_named_fmt(gpu, "rgba32f");
    tp.renderable = true;
    // Needed by draw(), which downloads the target after the run.
    tp.host_readable = true;
    tp.initial_data = init;
    tp.debug_tag = "pass test target";
    return qv_tex_create(gpu, &tp);
}

// Draws the quad into the target and reads the target back.
std::vector<float> draw(qv_gpu gpu, qv_pass pass, qv_tex target, const constants *data,
                        const void *push_constants = nullptr)
{
    qv_pass_run_params rp = {};
    rp.pass = pass;
    // Null leaves the constants of the pass unchanged, as in run_fill().
    rp.constant_data = data;
    rp.push_constants = push_constants;
    rp.target = target;
    rp.vertex_data = quad;
    rp.vertex_count = 4;
    qv_pass_run(gpu, &rp);

    // The shaders in these tests write no negative values, so a pixel that the download did not
    // fill keeps -1 and fails the comparison.
    std::vector<float> px((size_t) tex_w * tex_h * 4, -1.0f);
    qv_tex_transfer_params tp = {};
    tp.tex = target;
    tp.ptr = px.data();
    EXPECT_TRUE(qv_tex_download(gpu, &tp));
    return px;
}

// Compares with the values at pixel centres. In the 8 x 8 target, pixel (3, 1) has u = 3.5 / 8 =
// 0.4375, v = 1.5 / 8 = 0.1875 and blue u * v = 0.08203125.
void expect_gradient(const std::vector<float> &px)
{
    for (int y = 0; y < tex_h; y++) {
        for (int x = 0; x < tex_w; x++) {
            const float u = (x + 0.5f) / tex_w, v = (y + 0.5f) / tex_h;
            const float want[4] = { u, v, u * v, 1.0f };
            for (int c = 0; c < 4; c++) {
                // The tolerance leaves room for rounding in the rasteriser's interpolation. Four
                // floats per pixel, rows stored one after the other.
                ASSERT_NEAR(px[((size_t) y * tex_w + x) * 4 + c], want[c], 1e-5f)
                    << "pixel " << x << "," << y << " component " << c;
            }
        }
    }
}

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter: 01 02 00
// 00 gives 0x0201 = 513. The casts come before the shifts because a byte shifted by 24 as a signed
// int could overflow.
uint32_t le32(const uint8_t *p)
{
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

uint64_t le64(const uint8_t *p)
{
    return le32(p) | (uint64_t) le32(p + 4) << 32;
}

// Overwrites four bytes in place and does not check the size: off + 4 must lie within the vector.
void set_le32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[off + i] = (uint8_t) (v >> (8 * i));
}

void set_le64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[off + i] = (uint8_t) (v >> (8 * i));
}

// Copies the blob out of the pass. The tests destroy the pass and go on using the bytes, which a
// pointer into its parameters would not allow.
std::vector<uint8_t> blob_of(qv_pass pass)
{
    const uint8_t *p = pass->params.cached_program;
    return std::vector<uint8_t>(p, p + pass->params.cached_program_len);
}

// Offsets into a blob: where each of the four sections starts and its length.
struct blob_layout {
    // Index 0 is vertex SPIR-V, 1 is fragment, 2 is compute and 3 is the driver's pipeline cache.
    // A stage that the pass does not have gets length 0.
    size_t start[4];
    size_t len[4];
};

// Takes the lengths as the header gives them and checks nothing, so it is meant for blobs of at
// least 48 bytes that came from a pass.
blob_layout layout_of(const std::vector<uint8_t> &b)
{
    blob_layout l = {};
    // The header: 4 bytes of magic, 4 of version, 8 of signature and four 8-byte section lengths,
    // 16 + 4 * 8 = 48.
    size_t pos = 48;
    for (int i = 0; i < 4; i++) {
        // The sections lie back to back in index order. With lengths 0, 0, 800 and 100 they start
        // at 48, 48, 48 and 848.
        l.start[i] = pos;
        l.len[i] = (size_t) le64(b.data() + 16 + 8 * i);
        pos += l.len[i];
    }
    return l;
}

// Writes the keyed hash that follows the sections for the lengths the header
// now declares, so that a deliberate change reaches the checks behind it.
void rehash(std::vector<uint8_t> &b)
{
    // A blob cut inside the header has no complete set of lengths to read.
    if (b.size() < 48)
        return;
    size_t end = 48;
    for (int i = 0; i < 4; i++)
        end += (size_t) le64(b.data() + 16 + 8 * i);
    // Does nothing when the declared sections leave fewer than 8 bytes for the hash. Testing end
    // <= size first keeps the unsigned subtraction from wrapping.
    if (end <= b.size() && b.size() - end >= 8)
        set_le64(b, end, qv_hash_bytes(b.data(), end));
}

// The device's properties, queried directly from the driver.
VkPhysicalDeviceProperties driver_props(qv_vulkan vk)
{
    auto get = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        vk->get_proc_addr(vk->instance, "vkGetPhysicalDeviceProperties"));
    VkPhysicalDeviceProperties props = {};
    get(vk->phys_device, &props);
    return props;
}

class VkPass : public VulkanTest {};

// ---------------------------------------------------------------------------
// The cached program

TEST_F(VkPass, CachedProgramDescribesItsSections)
{
    const VkPhysicalDeviceProperties props = driver_props(vk);
    // The SPIR-V compiler's own signature goes into the blob's signature, so blobs made by a
    // compiler with another signature do not match.
    const uint64_t spirv_sig = vk_gpu_of(gpu)->spirv->signature;

    for (bool raster : { false, true }) {
        SCOPED_TRACE(raster ? "raster" : "compute");
        // The message counts below are for one pass, so the log starts empty in both rounds.
        tlog->clear();
        const constants init = { 3, 0.25f };
        qv_vertex_attrib attr;
        qv_pass_params pp = raster ? raster_params(gpu, gradient_shader, &attr) : fill_params(&init);
        qv_pass pass = qv_pass_create(gpu, &pp);
        ASSERT_NE(pass, nullptr);
        const std::vector<uint8_t> b = blob_of(pass);
        ASSERT_GE(b.size(), 48u);

        EXPECT_EQ(memcmp(b.data(), "QVVK", 4), 0);
        EXPECT_EQ(le32(b.data() + 4), 5u);
        // The expected signature is built in the order compiler, main shader, vertex shader.
        // pp.glsl_shader is the fragment text for a raster pass and the compute text otherwise.
        uint64_t sig = qv_hash_combine(spirv_sig, qv_hash_bytes(pp.glsl_shader, strlen(pp.glsl_shader)));
        if (raster)
            sig = qv_hash_combine(sig, qv_hash_bytes(vertex_shader, strlen(vertex_shader)));
        EXPECT_EQ(le64(b.data() + 8), sig);

        const blob_layout l = layout_of(b);
        // The sections, then the keyed hash of everything before it.
        const size_t end = l.start[3] + l.len[3];
        // The blob ends with the 8-byte hash and nothing follows it.
        ASSERT_EQ(end + 8, b.size());
        EXPECT_EQ(le64(b.data() + end), qv_hash_bytes(b.data(), end));
        // A raster pass stores the vertex and fragment stages, a compute pass only the compute
        // stage.
        EXPECT_EQ(l.len[0] > 0, raster);
        EXPECT_EQ(l.len[1] > 0, raster);
        EXPECT_EQ(l.len[2] > 0, !raster);
        for (int i = 0; i < 3; i++) {
            if (!l.len[i])
                continue;
            // SPIR-V is a stream of 32-bit words that begins with the magic number 0x07230203.
            EXPECT_EQ(l.len[i] % 4, 0u);
            EXPECT_EQ(le32(b.data() + l.start[i]), 0x07230203u) << "section " << i;
        }

        // The driver's pipeline cache header names this device.
        ASSERT_GE(l.len[3], 32u);
        // Vulkan's version one header takes 32 bytes: header size, version, vendor ID and device
        // ID at 4 bytes each, then the 16-byte cache UUID at offset 16.
        const uint8_t *cache = b.data() + l.start[3];
        EXPECT_EQ(le32(cache + 4), (uint32_t) VK_PIPELINE_CACHE_HEADER_VERSION_ONE);
        EXPECT_EQ(le32(cache + 8), props.vendorID);
        EXPECT_EQ(le32(cache + 12), props.deviceID);
        EXPECT_EQ(memcmp(cache + 16, props.pipelineCacheUUID, VK_UUID_SIZE), 0);

        // The log line names the cache size first, although the cache is the last section of the
        // blob.
        const std::string stats = "Pass statistics: size " + std::to_string(l.len[3]) +
                                  ", SPIR-V: vert " + std::to_string(l.len[0]) + " frag " +
                                  std::to_string(l.len[1]) + " comp " + std::to_string(l.len[2]);
        EXPECT_TRUE(tlog->contains(stats.c_str(), QV_LOG_DEBUG)) << stats;
        // One translation per stage: vertex and fragment for raster, one for compute.
        EXPECT_EQ(tlog->count("ms translating SPIR-V"), raster ? 2 : 1);
        EXPECT_TRUE(tlog->contains("ms compiling shader"));
        EXPECT_TRUE(tlog->contains("ms creating pipeline"));
        EXPECT_FALSE(tlog->contains("Using cached SPIR-V and VkPipeline"));
        qv_pass_destroy(gpu, &pass);
    }
}

TEST_F(VkPass, CachedProgramReloadsWithoutCompiling)
{
    for (bool raster : { false, true }) {
        SCOPED_TRACE(raster ? "raster" : "compute");
        const constants init = { 7, 1.5f };
        qv_vertex_attrib attr;
        qv_pass_params pp = raster ? raster_params(gpu, gradient_shader, &attr) : fill_params(&init);
        qv_pass first = qv_pass_create(gpu, &pp);
        ASSERT_NE(first, nullptr);
        const std::vector<uint8_t> b = blob_of(first);
        qv_pass_destroy(gpu, &first);

        tlog->clear();
        // The parameters point into b, so b has to stay alive across the creation below. It is a
        // copy and does not depend on the pass destroyed above.
        pp.cached_program = b.data();
        pp.cached_program_len = b.size();
        qv_pass pass = qv_pass_create(gpu, &pp);
        ASSERT_NE(pass, nullptr);
        EXPECT_TRUE(tlog->contains("Using cached SPIR-V and VkPipeline", QV_LOG_DEBUG));
        EXPECT_FALSE(tlog->contains("translating SPIR-V"));

        // The new blob carries the same SPIR-V.
        const std::vector<uint8_t> again = blob_of(pass);
        const blob_layout l0 = layout_of(b), l1 = layout_of(again);
        // The first 16 bytes are magic, version and signature. The lengths and bytes of the three
        // SPIR-V sections are compared below, while the pipeline cache is left out because the
        // driver may return different data after a reload.
        EXPECT_EQ(memcmp(b.data(), again.data(), 16), 0);
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(l0.len[i], l1.len[i]);
            EXPECT_EQ(memcmp(b.data() + l0.start[i], again.data() + l1.start[i], l0.len[i]), 0);
        }

        if (raster) {
            qv_tex target = render_target(gpu);
            ASSERT_NE(target, nullptr);
            // Matching bytes do not show that the pipeline works, so the reloaded pass also has to
            // draw.
            expect_gradient(draw(gpu, pass, target, nullptr));
            qv_tex_destroy(gpu, &target);
        } else {
            qv_buf buf = storage_buffer(gpu, fill_n * 4);
            // Null data, so the result shows the constants from creation: with k = 7, f = 1.5 and
            // add = 9, element 2 is 14 + 6 + 9 = 29.
            run_fill(gpu, pass, buf, nullptr, 9);
            expect_fill(gpu, buf, init, 9);
            qv_buf_destroy(gpu, &buf);
        }
        qv_pass_destroy(gpu, &pass);
    }
}

// A change to a good blob: `spirv` marks damage that only the SPIR-V checks
// can see (everything else about the blob matches, its hash too); `hash`
// marks bytes changed behind the hash's back.
struct damage {
    // Shown in the failure trace, so that a failing blob can be told from the many others.
    std::string name;
    // The test expects the invalid SPIR-V message exactly when this is set.
    bool spirv;
    std::vector<uint8_t> blob;
    // The test expects the damaged program message exactly when this is set. Truncated and
    // mismatched headers set neither flag and are expected to log neither message.
    bool hash = false;
};

// Builds the blobs from one good blob. `raster` selects which SPIR-V sections the pass needs and
// therefore which ones are worth damaging.
std::vector<damage> damaged_blobs(const std::vector<uint8_t> &good, bool raster)
{
    std::vector<damage> out;
    const blob_layout l = layout_of(good);
    // Applies one change to a fresh copy and then renews the hash, so the blob is judged by the
    // changed field and not by its hash.
    auto mutate = [&](const char *name, bool spirv, auto fn) {
        std::vector<uint8_t> b = good;
        fn(b);
        rehash(b);
        out.push_back({ name, spirv, b });
    };
    // One flipped byte in each section and in the hash itself, not rehashed.
    for (int i = 0; i < 4; i++) {
        // An empty section has no byte to flip, and its start offset belongs to the section behind
        // it.
        if (!l.len[i])
            continue;
        std::vector<uint8_t> b = good;
        b[l.start[i] + l.len[i] / 2] ^= 0x04;
        out.push_back({ "flipped byte in section " + std::to_string(i), false, b, true });
    }
    {
        std::vector<uint8_t> b = good;
        // The hash fills the last 8 bytes, so this changes the stored hash while the hashed bytes
        // stay intact.
        b[b.size() - 1] ^= 0x80;
        out.push_back({ "flipped byte in the hash", false, b, true });
    }

    // Truncated: every length of the header, cuts into each section at its
    // start, middle and end, and cuts spread evenly over the rest.
    std::vector<size_t> cuts;
    // Includes 0, an empty blob, and 48, a complete header with nothing behind it.
    for (size_t n = 0; n <= 48; n++)
        cuts.push_back(n);
    for (int i = 0; i < 4; i++) {
        if (!l.len[i])
            continue;
        cuts.push_back(l.start[i] + 1);
        cuts.push_back(l.start[i] + l.len[i] / 2);
        cuts.push_back(l.start[i] + l.len[i] - 1);
    }
    // Multiplying before dividing spreads the cuts evenly. For a blob of 6448 bytes the step is
    // 100, giving 148, 248 and so on up to 6348.
    for (size_t i = 1; i < 64; i++)
        cuts.push_back(48 + (good.size() - 48) * i / 64);
    for (size_t n : cuts) {
        // A cut at the full size would be the good blob itself, which has to load and does not
        // belong in this list.
        if (n >= good.size())
            continue;
        out.push_back({ "truncated to " + std::to_string(n), false,
                        std::vector<uint8_t>(good.begin(), good.begin() + (long) n) });
    }

    // Changes the last letter of the magic.
    mutate("bad magic", false, [](std::vector<uint8_t> &b) { b[3] = 'X'; });
    mutate("version 4", false, [](std::vector<uint8_t> &b) { b[4] = 4; });
    mutate("other signature", false, [](std::vector<uint8_t> &b) { b[8] ^= 1; });
    // Offset 40 is 16 + 8 * 3, the cache length. One byte more leaves 7 bytes behind the sections,
    // too few for the hash, so rehash() leaves this blob's hash alone.
    mutate("cache length one too long", false,
           [&](std::vector<uint8_t> &b) { set_le64(b, 40, l.len[3] + 1); });

    const int first = raster ? 0 : 2; // the first SPIR-V section the pass needs
    // Raster needs sections 0 to 1, compute only section 2, so the loops below visit two sections
    // or one.
    const int last = raster ? 1 : 2;
    for (int s = first; s <= last; s++) {
        const std::string which = s == 0 ? "vertex" : s == 1 ? "fragment" : "compute";
        // Flips a bit in the first byte of the section, which is the lowest byte of the magic
        // number.
        mutate(("bad SPIR-V magic in the " + which + " section").c_str(), true,
               [&](std::vector<uint8_t> &b) { b[l.start[s]] ^= 0x10; });
    }
    // A sound hash over a module the driver must not see: an instruction word
    // that claims 65535 words.
    for (int s = first; s <= last; s++) {
        mutate(("broken instruction in section " + std::to_string(s)).c_str(), true,
               [&](std::vector<uint8_t> &b) {
                   // Skips the five-word SPIR-V header (20 bytes) and goes half way into the rest,
                   // rounded down to a whole word. With a section of 1020 bytes this is 20 + 1000
                   // / 8 * 4 = 520. The upper 16 bits of an instruction's first word hold its word
                   // count.
                   const size_t at = l.start[s] + 20 + (l.len[s] - 20) / 8 * 4;
                   set_le32(b, at, 0xFFFFFFFFu);
               });
    }
    // The last SPIR-V section one byte shorter, the cache one longer: every
    // section still starts right, but its length is not whole words.
    mutate("SPIR-V length not a multiple of 4", true, [&](std::vector<uint8_t> &b) {
        // What one length loses the other gains, so the sum stays the same and the hash keeps its
        // place at the end of the blob.
        set_le64(b, 16 + 8 * last, l.len[last] - 1);
        set_le64(b, 40, l.len[3] + 1);
    });
    // The first needed stage emptied; its bytes move to the next section.
    mutate("empty needed stage", true, [&](std::vector<uint8_t> &b) {
        // Again the sum of the lengths is unchanged. For compute the next section is the pipeline
        // cache, for raster it is the fragment stage.
        set_le64(b, 16 + 8 * first, 0);
        set_le64(b, 16 + 8 * (first + 1), l.len[first] + l.len[first + 1]);
    });
    return out;
}

TEST_F(VkPass, DamagedCachedProgramsAreIgnored)
{
    for (bool raster : { false, true }) {
        SCOPED_TRACE(raster ? "raster" : "compute");
        const constants init = { 2, 0.5f };
        qv_vertex_attrib attr;
        qv_pass_params pp = raster ? raster_params(gpu, gradient_shader, &attr) : fill_params(&init);
        qv_pass first = qv_pass_create(gpu, &pp);
        ASSERT_NE(first, nullptr);
        const std::vector<uint8_t> good = blob_of(first);
        qv_pass_destroy(gpu, &first);

        // One target or buffer serves all damaged blobs of the round. The one that the pass type
        // does not use stays null.
        qv_tex target = raster ? render_target(gpu) : nullptr;
        qv_buf buf = raster ? nullptr : storage_buffer(gpu, fill_n * 4);
        // Counts the blobs without SPIR-V damage, because the test below increments it only when
        // d.spirv is false.
        int rendered = 0;
        for (const damage &d : damaged_blobs(good, raster)) {
            SCOPED_TRACE(d.name);
            tlog->clear();
            pp.cached_program = d.blob.data();
            pp.cached_program_len = d.blob.size();
            qv_pass pass = qv_pass_create(gpu, &pp);
            // A damaged blob costs a compile but does not make the creation fail.
            ASSERT_NE(pass, nullptr);
            EXPECT_FALSE(tlog->contains("Using cached SPIR-V and VkPipeline"));
            EXPECT_TRUE(tlog->contains("translating SPIR-V"));
            // Compares the presence of the message with the flag, so a message that appears for
            // the wrong kind of damage fails as well.
            EXPECT_EQ(tlog->contains("Ignoring cached program with invalid SPIR-V", QV_LOG_DEBUG),
                      d.spirv);
            EXPECT_EQ(tlog->contains("Ignoring damaged cached program", QV_LOG_DEBUG), d.hash);

            // Render with every damage to the SPIR-V and with a few others.
            if (d.spirv || rendered++ % 16 == 0) {
                if (raster) {
                    expect_gradient(draw(gpu, pass, target, nullptr));
                } else {
                    // The counter also serves as the push constant. For the sampled blobs it is 1,
                    // 17, 33 and so on, so an old result in the shared buffer does not pass as a
                    // new one.
                    run_fill(gpu, pass, buf, nullptr, (uint32_t) rendered);
                    expect_fill(gpu, buf, init, (uint32_t) rendered);
                }
            }
            qv_pass_destroy(gpu, &pass);
            // Checked after every blob, while the scoped trace still names the one that caused the
            // error.
            ASSERT_EQ(tlog->validation_errors, 0) << "the driver saw the damaged blob";
        }
        qv_tex_destroy(gpu, &target);
        qv_buf_destroy(gpu, &buf);
    }
}

TEST_F(VkPass, ForeignPipelineCacheDataIsDropped)
{
    const constants init = { 4, 0.75f };
    qv_pass_params pp = fill_params(&init);
    qv_pass first = qv_pass_create(gpu, &pp);
    ASSERT_NE(first, nullptr);
    std::vector<uint8_t> b = blob_of(first);
    qv_pass_destroy(gpu, &first);

    // Another device's cache UUID, and a header that claims more bytes than
    // the section has.
    const blob_layout l = layout_of(b);
    // Offsets into the cache section: 16 is the first byte of the UUID, 0 is the header size
    // field.
    for (size_t off : { (size_t) 16, (size_t) 0 }) {
        SCOPED_TRACE(off);
        std::vector<uint8_t> d = b;
        // The two low bytes become 0xFFFF, so the header claims at least 65535 bytes.
        if (off == 0)
            d[l.start[3] + 0] = 0xFF, d[l.start[3] + 1] = 0xFF;
        else
            d[l.start[3] + off] ^= 0x5A;
        // With a fresh hash the blob itself is accepted, and the check of the driver's cache
        // header has to catch the change.
        rehash(d);
        tlog->clear();
        pp.cached_program = d.data();
        pp.cached_program_len = d.size();
        qv_pass pass = qv_pass_create(gpu, &pp);
        ASSERT_NE(pass, nullptr);
        // Both messages are expected: the SPIR-V in the blob is still used and only the pipeline
        // cache data is dropped.
        EXPECT_TRUE(tlog->contains("Using cached SPIR-V and VkPipeline"));
        EXPECT_TRUE(tlog->contains("Ignoring pipeline cache data", QV_LOG_DEBUG));

        qv_buf buf = storage_buffer(gpu, fill_n * 4);
        run_fill(gpu, pass, buf, nullptr, 1);
        // The pipeline built without the cache data must still compute the same: element 3 is 3 *
        // 4 + 3 + 1 = 16.
        expect_fill(gpu, buf, init, 1);
        qv_buf_destroy(gpu, &buf);
        qv_pass_destroy(gpu, &pass);
    }
}

// ---------------------------------------------------------------------------
// Specialisation constants

TEST_F(VkPass, ConstantChangesRespecialiseWithoutANewPass)
{
    // Both fields differ between a and b, so a run that picked up just one new constant would fail
    // the check.
    const constants a = { 3, 0.25f }, b = { 5, 2.0f };
    // The function name as it appears in the log. Each occurrence stands for one rebuild of the
    // pipelines.
    const char *respec = "vk_recreate_pipelines(";

    for (bool raster : { false, true }) {
        SCOPED_TRACE(raster ? "raster" : "compute");
        qv_vertex_attrib attr;
        qv_pass_params pp = raster ? raster_params(gpu, constant_color_shader, &attr)
                                   : fill_params(&a);
        // raster_params() sets no constants, so they are added here. fill_params() has already set
        // them.
        if (raster) {
            pp.constants = fill_constants;
            pp.num_constants = 2;
            pp.constant_data = &a;
        }
        qv_pass pass = qv_pass_create(gpu, &pp);
        ASSERT_NE(pass, nullptr);
        qv_tex target = raster ? render_target(gpu) : nullptr;
        qv_buf buf = raster ? nullptr : storage_buffer(gpu, fill_n * 4);

        // Runs with `data` and checks that the pass used `want`.
        auto run_and_check = [&](const constants *data, constants want) {
            if (raster) {
                const std::vector<float> px = draw(gpu, pass, target, data);
                // Compared exactly, since 3, 5, 0.25 and 2.0 have exact float values and the
                // target stores 32-bit floats.
                for (size_t i = 0; i < px.size(); i += 4) {
                    ASSERT_EQ(px[i + 0], (float) want.k) << i / 4;
                    ASSERT_EQ(px[i + 1], want.f) << i / 4;
                }
            } else {
                run_fill(gpu, pass, buf, data, 1);
                expect_fill(gpu, buf, want, 1);
            }
        };

        // Messages from the creation of the pass must not enter the counts below.
        tlog->clear();
        run_and_check(nullptr, a);
        // Data equal to the current constants must not rebuild anything, just like null data.
        run_and_check(&a, a);
        EXPECT_EQ(tlog->count(respec), 0);

        // The first real change rebuilds once, and repeating the same values afterwards leaves the
        // count at 1.
        run_and_check(&b, b);
        EXPECT_EQ(tlog->count(respec), 1);
        EXPECT_TRUE(tlog->contains("ms re-specializing shader"));
        run_and_check(&b, b);
        EXPECT_EQ(tlog->count(respec), 1);

        // Going back to the first values counts as another change: the comparison is with the
        // constants in use now, and the earlier pipeline was not kept for reuse.
        run_and_check(&a, a);
        EXPECT_EQ(tlog->count(respec), 2);

        qv_tex_destroy(gpu, &target);
        qv_buf_destroy(gpu, &buf);
        qv_pass_destroy(gpu, &pass);
    }
}

TEST_F(VkPass, SupersededPipelinesAndDestroyedPassesOutliveTheirCommands)
{
    const constants a = { 3, 0.25f }, b = { 5, 2.0f }, c = { 11, 1.0f };
    qv_pass_params pp = fill_params(&a);
    qv_pass pass = qv_pass_create(gpu, &pp);
    ASSERT_NE(pass, nullptr);
    // One buffer per run, so a later run cannot overwrite the result of an earlier one before it
    // is checked.
    qv_buf bufs[3] = { storage_buffer(gpu, fill_n * 4), storage_buffer(gpu, fill_n * 4),
                       storage_buffer(gpu, fill_n * 4) };
    {
        // Everything stays pending until the blocker goes; the validation
        // layer reports any pipeline or pass destroyed while in use.
        blocker hold(gpu);
        // The pass starts with a, so the order b, c, a changes the constants at each run and
        // replaces a pipeline that a pending command still needs.
        run_fill(gpu, pass, bufs[0], &b, 0);
        run_fill(gpu, pass, bufs[1], &c, 0);
        run_fill(gpu, pass, bufs[2], &a, 0);
        // Destroyed while all three runs are pending. What they use has to live on until they have
        // completed.
        qv_pass_destroy(gpu, &pass);
        // Leaves time, with the commands still held back, for an early destruction to take place
        // and be reported.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        hold.release();
    }
    // Element 1 tells the three apart: 5 + 8 = 13 for b, 11 + 4 = 15 for c and 3 + 1 = 4 for a.
    expect_fill(gpu, bufs[0], b, 0);
    expect_fill(gpu, bufs[1], c, 0);
    expect_fill(gpu, bufs[2], a, 0);
    for (qv_buf &buf : bufs)
        qv_buf_destroy(gpu, &buf);
}

TEST_F(VkPass, RunsAreTimedWithTheRunsTimer)
{
    const constants init = { 1, 1.0f };
    qv_pass_params pp = fill_params(&init);
    qv_pass pass = qv_pass_create(gpu, &pp);
    ASSERT_NE(pass, nullptr);
    qv_buf buf = storage_buffer(gpu, fill_n * 4);
    qv_timer timer = qv_timer_create(gpu);
    ASSERT_NE(timer, nullptr);

    qv_desc_binding bind = {};
    bind.object = buf;
    const uint32_t add = 0;
    // Built by hand because run_fill() has no timer parameter.
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.desc_bindings = &bind;
    rp.push_constants = &add;
    rp.timer = timer;
    rp.compute_groups[0] = fill_n / 64;
    rp.compute_groups[1] = 1;
    rp.compute_groups[2] = 1;
    qv_pass_run(gpu, &rp);
    // The time is known only after the commands have completed, so the query comes after the
    // finish.
    qv_gpu_finish(gpu);
    EXPECT_GT(qv_timer_query(gpu, timer), 0u);

    qv_timer_destroy(gpu, &timer);
    qv_buf_destroy(gpu, &buf);
    qv_pass_destroy(gpu, &pass);
}

TEST_F(VkPass, RasterPushConstantsReachBothStages)
{
    // The vertex stage moves the quad by the push constant's offset, the
    // fragment stage writes its colour.
    const char *vert = R"(#version 450
layout(push_constant) uniform PC { vec4 color; vec2 offset; };
layout(location=0) in vec2 pos;
void main() {
    gl_Position = vec4(pos * 0.5 + offset, 0.0, 1.0);
}
)";
    // Declares the same block as the vertex stage. Both stages read one push constant range, so
    // the layouts must agree.
    const char *frag = R"(#version 450
layout(push_constant) uniform PC { vec4 color; vec2 offset; };
layout(location=0) out vec4 out_color;
void main() {
    out_color = color;
}
)";
    qv_vertex_attrib attr;
    qv_pass_params pp = raster_params(gpu, frag, &attr);
    pp.vertex_shader = vert;
    // A vec4 (16 bytes) and a vec2 (8 bytes) make 24, rounded up to the vec4's alignment of 16.
    // The array of eight floats below has the same size, with two unused at its end.
    pp.push_constants_size = 32;
    // Keeps the zeros uploaded below, which the check expects outside the quad.
    pp.load_target = true;
    qv_pass pass = qv_pass_create(gpu, &pp);
    ASSERT_NE(pass, nullptr);

    const std::vector<float> init((size_t) tex_w * tex_h * 4, 0.0f);
    qv_tex target = render_target(gpu, init.data());
    ASSERT_NE(target, nullptr);

    // A half-size quad moved to the lower right quarter of the target.
    const float pc[8] = { 0.25f, 0.5f, 0.75f, 1.0f, 0.5f, 0.5f, 0, 0 };
    const std::vector<float> px = draw(gpu, pass, target, nullptr, pc);
    for (int y = 0; y < tex_h; y++) {
        for (int x = 0; x < tex_w; x++) {
            // The corners at -1 and 1 become -0.5 + 0.5 = 0 and 0.5 + 0.5 = 1 in clip space. In a
            // target of 8 pixels that is columns and rows 4 to 7, with edges exactly between
            // pixels, so no pixel is partly covered.
            const bool inside = x >= tex_w / 2 && y >= tex_h / 2;
            for (int c = 0; c < 4; c++) {
                ASSERT_EQ(px[((size_t) y * tex_w + x) * 4 + c], inside ? pc[c] : 0.0f)
                    << "pixel " << x << "," << y << " component " << c;
            }
        }
    }
    qv_tex_destroy(gpu, &target);
    qv_pass_destroy(gpu, &pass);
}

// ---------------------------------------------------------------------------
// Descriptors

qv_pass accumulate_pass(qv_gpu gpu)
{
    // The order here is the order of the bindings in run_accumulate(), so an entry moved in one
    // place must move in the other.
    static const qv_desc descs[2] = {
        { "Params", QV_DESC_UNIFORM_BUFFER, 0, QV_DESC_ACCESS_READONLY },
        { "Data", QV_DESC_STORAGE_BUFFER, 1, QV_DESC_ACCESS_READWRITE },
    };
    qv_pass_params pp = {};
    pp.type = QV_PASS_COMPUTE;
    pp.descriptors = descs;
    pp.num_descriptors = 2;
    pp.glsl_shader = accumulate_shader;
    return qv_pass_create(gpu, &pp);
}

// Every run adds to what the one before it wrote, so the runs must neither overlap nor get lost
// for the sum to come out right.
void run_accumulate(qv_gpu gpu, qv_pass pass, qv_buf ubo, qv_buf ssbo)
{
    qv_desc_binding binds[2] = {};
    binds[0].object = ubo;
    binds[1].object = ssbo;
    qv_pass_run_params rp = {};
    rp.pass = pass;
    rp.desc_bindings = binds;
    rp.compute_groups[0] = fill_n / 64;
    rp.compute_groups[1] = 1;
    rp.compute_groups[2] = 1;
    qv_pass_run(gpu, &rp);
}

// Each run adds k + i to element i. With k = 17 and 40 runs, element 3 is 40 * 20 = 800, and one
// missing run would give 780.
void expect_accumulated(qv_gpu gpu, qv_buf ssbo, uint32_t k, int runs)
{
    const std::vector<uint32_t> got = read_words(gpu, ssbo, fill_n);
    for (int i = 0; i < fill_n; i++)
        ASSERT_EQ(got[i], (uint32_t) runs * (k + (uint32_t) i)) << "element " << i;
}

TEST_F(VkPass, PushDescriptorsAndDescriptorSetsAgree)
{
    ASSERT_GT(vk_gpu_of(gpu)->max_push_descriptors, 0u) << "lavapipe has push descriptors";

    // One way of binding descriptors: the limit to set, whether the pass should allocate
    // descriptor sets, and whether it should report that it falls back to them.
    struct path_case {
        const char *name;
        int max_push; // -1: the device as it is
        bool sets;
        bool info;
    };
    // The pass has two descriptors. A limit of 0 means no push descriptors at all and is not
    // reported, while a limit of 1 is too small and is.
    const path_case cases[] = {
        { "push descriptors", -1, false, false },
        { "no push descriptors", 0, true, false },
        { "too few push descriptors", 1, true, true },
    };
    const uint32_t k = 17;
    const uint32_t ubo_data[4] = { k, 0, 0, 0 }; // one std140 block
    const int runs = 40; // more than the 16 sets, so sets come back and are reused

    for (const path_case &pc : cases) {
        SCOPED_TRACE(pc.name);
        tlog->clear();
        own_device dev(inst, tlog->log);
        qv_gpu g = dev.gpu();
        ASSERT_NE(g, nullptr);
        // Must be set before the pass is created, since the checks below expect the choice between
        // the two ways to be made during creation.
        if (pc.max_push >= 0)
            vk_gpu_of(g)->max_push_descriptors = (uint32_t) pc.max_push;

        // Drops the messages from creating the device, so an allocation found below belongs to the
        // pass.
        tlog->clear();
        qv_pass pass = accumulate_pass(g);
        ASSERT_NE(pass, nullptr);
        EXPECT_EQ(tlog->contains("AllocateDescriptorSets"), pc.sets);
        EXPECT_EQ(tlog->contains("Pass with 2 descriptors exceeds the maximum push descriptor "
                                 "count (1). Falling back to descriptor sets!",
                                 QV_LOG_INFO),
                  pc.info);

        qv_buf ubo = uniform_buffer(g, ubo_data, sizeof(ubo_data));
        qv_buf ssbo = storage_buffer(g, fill_n * 4);
        ASSERT_TRUE(ubo && ssbo);
        // Nothing waits between the runs, so several can be pending at the same time.
        for (int r = 0; r < runs; r++)
            run_accumulate(g, pass, ubo, ssbo);
        expect_accumulated(g, ssbo, k, runs);

        // Must happen before the end of the loop body, where the destructor of dev destroys the
        // device.
        qv_buf_destroy(g, &ubo);
        qv_buf_destroy(g, &ssbo);
        qv_pass_destroy(g, &pass);
    }
}

TEST_F(VkPass, SeventeenthPendingRunWaitsForAFreeSet)
{
    own_device dev(inst, tlog->log);
    qv_gpu g = dev.gpu();
    ASSERT_NE(g, nullptr);
    // Forces descriptor sets, the path that has a fixed number of sets to run out of.
    vk_gpu_of(g)->max_push_descriptors = 0;

    qv_pass pass = accumulate_pass(g);
    ASSERT_NE(pass, nullptr);
    const uint32_t k = 5;
    const uint32_t ubo_data[4] = { k, 0, 0, 0 };
    qv_buf ubo = uniform_buffer(g, ubo_data, sizeof(ubo_data));
    qv_buf ssbo = storage_buffer(g, fill_n * 4);
    ASSERT_TRUE(ubo && ssbo);
    const char *waiting = "No free descriptor sets! ...blocking (slow path)";

    {
        blocker hold(g);
        tlog->clear();
        // The blocker keeps these runs pending, so they hold all 16 sets and none comes back.
        for (int r = 0; r < 16; r++)
            run_accumulate(g, pass, ubo, ssbo);
        EXPECT_EQ(tlog->count(waiting), 0);

        // The blocker is released from the waiting thread itself, at its
        // fifth poll: a host signal from another thread while the device
        // waits can trip the validation layer's own state-tracking timeout
        // under load ("most likely a validation bug").
        release_on_poll rel;
        rel.hold = &hold;
        rel.text = waiting;
        rel.release_at = 5;
        // Installed at trace level, so the hook is not limited to the more important messages.
        const qv_log_params hook = { release_on_poll::callback, &rel, QV_LOG_TRACE };
        // Returns the parameters it replaces. They go into the hook so that it can forward to
        // them, and they are restored after the run.
        rel.inner = qv_log_update(tlog->log, &hook);
        const auto start = std::chrono::steady_clock::now();
        // Blocks inside this call. Its own log messages drive the hook, which releases the blocker
        // and lets a set come free.
        run_accumulate(g, pass, ubo, ssbo);
        const auto spent = std::chrono::steady_clock::now() - start;
        // The hook points to rel, which is gone at the end of this block, so the log must let go
        // of it first.
        qv_log_update(tlog->log, &rel.inner);

        // Polled every 10 ms while blocked: four timed-out polls before the
        // release, then the commands complete.
        EXPECT_TRUE(hold.released);
        // Four polls of 10 ms are 40 ms. The bound of 35 leaves some room for timer precision.
        EXPECT_GE(spent, std::chrono::milliseconds(35));
        const int polls = tlog->count(waiting);
        // The release comes with the fifth message, so there are at least five. Up to two more are
        // accepted while the released commands complete.
        EXPECT_GE(polls, 5);
        EXPECT_LE(polls, 7);
    }
    // Checked after the blocker is gone, which has finished all the work. Element 0 is 17 * 5 =
    // 85, so the run that had to wait counts too.
    expect_accumulated(g, ssbo, k, 17);

    qv_buf_destroy(g, &ubo);
    qv_buf_destroy(g, &ssbo);
    qv_pass_destroy(g, &pass);
}

// Compute shader text declaring every descriptor, so that a pass the limits
// refuse would otherwise compile.
std::string declare_all(const std::vector<qv_desc> &descs)
{
    std::string s = "#version 450\nlayout(local_size_x=1) in;\n";
    for (const qv_desc &d : descs) {
        // The parenthesis stays open because the image types still add a format. Descriptor d0 as
        // a texture on binding 0 becomes "layout(binding=0) uniform sampler2D d0;".
        const std::string b = "layout(binding=" + std::to_string(d.binding);
        switch (d.type) {
        case QV_DESC_SAMPLED_TEXTURE: s += b + ") uniform sampler2D " + d.name + ";\n"; break;
        case QV_DESC_STORAGE_IMAGE: s += b + ", rgba8) uniform image2D " + d.name + ";\n"; break;
        case QV_DESC_UNIFORM_BUFFER:
            // The prefix gives the block a name different from its member, since both names live
            // in the global scope.
            s += b + ") uniform U" + d.name + " { vec4 " + d.name + "; };\n";
            break;
        case QV_DESC_STORAGE_BUFFER:
            s += b + ") buffer S" + d.name + " { uint " + d.name + "[]; };\n";
            break;
        case QV_DESC_UNIFORM_TEXEL_BUFFER: s += b + ") uniform samplerBuffer " + d.name + ";\n"; break;
        case QV_DESC_STORAGE_TEXEL_BUFFER:
            s += b + ", r32f) uniform imageBuffer " + d.name + ";\n";
            break;
        default: break;
        }
    }
    return s + "void main() {}\n";
}

TEST_F(VkPass, PerStageLimitsAreEnforcedByType)
{
    struct limit_case {
        const char *name;
        // Descriptor types with the number of each. The descriptors are numbered through in this
        // order, so the one that exceeds a shared budget belongs to the last type.
        std::vector<std::pair<qv_desc_type, int>> counts;
        // A pointer to a member, so each case can name the limit it lowers.
        uint32_t VkPhysicalDeviceLimits::*limit;
        uint32_t value;
        const char *message; // NULL: the pass is created
    };
    using L = VkPhysicalDeviceLimits;
    const limit_case cases[] = {
        { "9 sampled textures, limit 8", { { QV_DESC_SAMPLED_TEXTURE, 9 } },
          &L::maxPerStageDescriptorSampledImages, 8,
          "Pass exceeds the maximum number of per-stage descriptors of type 1!" },
        { "8 sampled textures, limit 8", { { QV_DESC_SAMPLED_TEXTURE, 8 } },
          &L::maxPerStageDescriptorSampledImages, 8, nullptr },
        { "texel buffers share the sampled budget",
          { { QV_DESC_SAMPLED_TEXTURE, 8 }, { QV_DESC_UNIFORM_TEXEL_BUFFER, 1 } },
          &L::maxPerStageDescriptorSampledImages, 8,
          "Pass exceeds the maximum number of per-stage descriptors of type 5!" },
        { "storage texel buffers share the image budget",
          { { QV_DESC_STORAGE_IMAGE, 2 }, { QV_DESC_STORAGE_TEXEL_BUFFER, 1 } },
          &L::maxPerStageDescriptorStorageImages, 2,
          "Pass exceeds the maximum number of per-stage descriptors of type 6!" },
        { "uniform buffers", { { QV_DESC_UNIFORM_BUFFER, 3 } },
          &L::maxPerStageDescriptorUniformBuffers, 2,
          "Pass exceeds the maximum number of per-stage descriptors of type 3!" },
        { "storage buffers", { { QV_DESC_STORAGE_BUFFER, 2 } },
          &L::maxPerStageDescriptorStorageBuffers, 1,
          "Pass exceeds the maximum number of per-stage descriptors of type 4!" },
        { "per-stage resources", { { QV_DESC_SAMPLED_TEXTURE, 3 }, { QV_DESC_STORAGE_BUFFER, 2 } },
          &L::maxPerStageResources, 4,
          "Pass with 5 descriptors exceeds the maximum number of per-stage resources 4!" },
    };

    own_device dev(inst, tlog->log);
    qv_gpu g = dev.gpu();
    ASSERT_NE(g, nullptr);
    // A reference to the device's own copy of the limits: writing to it changes what the pass
    // creation checks against.
    VkPhysicalDeviceLimits &limits = vk_ctx_of(dev.vk)->props.limits;
    const VkPhysicalDeviceLimits saved = limits;

    for (const limit_case &lc : cases) {
        SCOPED_TRACE(lc.name);
        // Undoes the previous case first, so one lowered limit is in force at a time.
        limits = saved;
        limits.*lc.limit = lc.value;

        // Filled completely before any c_str() is taken. A growing vector moves its strings, and
        // short strings keep their characters inside the object, so pointers taken earlier would
        // dangle.
        std::vector<std::string> names;
        std::vector<qv_desc> descs;
        for (const auto &[type, n] : lc.counts) {
            for (int i = 0; i < n; i++)
                names.push_back("d" + std::to_string(names.size()));
        }
        // Runs on across the types and gives both the name and the binding, so no two descriptors
        // share a binding.
        size_t idx = 0;
        for (const auto &[type, n] : lc.counts) {
            for (int i = 0; i < n; i++, idx++) {
                descs.push_back({ names[idx].c_str(), type, (int) idx,
                                  type == QV_DESC_STORAGE_BUFFER || type == QV_DESC_STORAGE_IMAGE ||
                                          type == QV_DESC_STORAGE_TEXEL_BUFFER
                                      ? QV_DESC_ACCESS_READWRITE
                                      : QV_DESC_ACCESS_READONLY });
            }
        }
        // The descriptors point into `names` and the parameters into `text`, so both must live
        // until the pass has been created.
        const std::string text = declare_all(descs);
        qv_pass_params pp = {};
        pp.type = QV_PASS_COMPUTE;
        pp.descriptors = descs.data();
        pp.num_descriptors = (int) descs.size();
        pp.glsl_shader = text.c_str();

        tlog->clear();
        qv_pass pass = qv_pass_create(g, &pp);
        if (lc.message) {
            EXPECT_EQ(pass, nullptr);
            EXPECT_TRUE(tlog->contains(lc.message, QV_LOG_ERROR)) << lc.message;
        } else {
            EXPECT_NE(pass, nullptr);
        }
        qv_pass_destroy(g, &pass);
    }
    // The device goes away with the limits it was created with.
    limits = saved;
}

TEST_F(VkPass, DescriptorsShareOneNamespace)
{
    // One namespace for all types means that a binding number can be used once in a pass, whatever
    // the type.
    for (int t = QV_DESC_SAMPLED_TEXTURE; t < QV_DESC_TYPE_COUNT; t++)
        EXPECT_EQ(qv_desc_namespace(gpu, (qv_desc_type) t), 0) << t;

    // Two different types on binding 0. The shader uses neither of them and is valid by itself, so
    // the refusal has to come from the clash.
    const qv_desc descs[2] = {
        { "tex", QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READONLY },
        { "ubo", QV_DESC_UNIFORM_BUFFER, 0, QV_DESC_ACCESS_READONLY },
    };
    qv_pass_params pp = {};
    pp.type = QV_PASS_COMPUTE;
    pp.descriptors = descs;
    pp.num_descriptors = 2;
    pp.glsl_shader = "#version 450\nvoid main() {}\n";
    EXPECT_EQ(qv_pass_create(gpu, &pp), nullptr);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(VkPass, HostValuesOutsideTheDeviceRangeAreRefused)
{
    const VkPhysicalDeviceLimits &lim = vk_ctx_of(vk)->props.limits;

    struct bad_case {
        const char *name;
        const char *message;
        // Makes one value of otherwise valid parameters bad. These are plain function pointers, so
        // the lambdas capture nothing and receive the limits as an argument.
        void (*spoil)(qv_pass_params *pp, qv_desc *desc, qv_vertex_attrib *attr,
                      qv_constant *konst, const VkPhysicalDeviceLimits &lim);
    };
    const bad_case cases[] = {
        { "negative binding", "has a negative binding -3",
          [](qv_pass_params *pp, qv_desc *desc, qv_vertex_attrib *, qv_constant *,
             const VkPhysicalDeviceLimits &) {
              // The descriptor is attached to the pass only in this case. The others leave the
              // pass without descriptors.
              desc->binding = -3;
              pp->descriptors = desc;
              pp->num_descriptors = 1;
          } },
        { "attribute location past the device limit", "exceeds the device limits",
          [](qv_pass_params *, qv_desc *, qv_vertex_attrib *attr, qv_constant *,
             const VkPhysicalDeviceLimits &lim) { attr->location = (int) lim.maxVertexInputAttributes; } },
        { "negative attribute location", "exceeds the device limits",
          [](qv_pass_params *, qv_desc *, qv_vertex_attrib *attr, qv_constant *,
             const VkPhysicalDeviceLimits &) { attr->location = -1; } },
        { "constant offset beyond 32 bits", "out of range",
          [](qv_pass_params *pp, qv_desc *, qv_vertex_attrib *, qv_constant *konst,
             const VkPhysicalDeviceLimits &) {
              // The offset itself fits in 32 bits, but the 4-byte value does not end there:
              // 4294967294 + 4 is above UINT32_MAX.
              konst->offset = (size_t) UINT32_MAX - 1;
              pp->constants = konst;
              pp->num_constants = 1;
          } },
    };

    for (const bad_case &bc : cases) {
        SCOPED_TRACE(bc.name);
        // Built anew for each case, so a value spoiled by one case does not carry over to the
        // next.
        qv_vertex_attrib attr;
        qv_pass_params pp = raster_params(gpu, gradient_shader, &attr);
        qv_desc desc = { "tex", QV_DESC_SAMPLED_TEXTURE, 0, QV_DESC_ACCESS_READONLY };
        qv_constant konst = { QV_VAR_FLOAT, 0, 0 };
        bc.spoil(&pp, &desc, &attr, &konst, lim);
        tlog->clear();
        EXPECT_EQ(qv_pass_create(gpu, &pp), nullptr);
        EXPECT_TRUE(tlog->contains(bc.message, QV_LOG_ERROR)) << bc.message;
        // The refusal must come from checking the parameters, before any shader is translated.
        EXPECT_FALSE(tlog->contains("translating SPIR-V"));
    }
}

TEST_F(VkPass, BrokenGlslFailsWithTheCompileCallsFailureLine)
{
    const char *broken = "#version 450\nvoid main() { this is not glsl }\n";
    for (int stage = 0; stage < 3; stage++) {
        SCOPED_TRACE(stage);
        qv_vertex_attrib attr;
        qv_pass_params pp = {};
        if (stage == 2) {
            pp.type = QV_PASS_COMPUTE;
            pp.glsl_shader = broken;
        } else {
            // The other stage keeps a valid shader, so the failure can be traced to the stage
            // under test. Stage 0 is vertex, 1 is fragment and 2 is compute.
            pp = raster_params(gpu, stage == 1 ? broken : gradient_shader, &attr);
            if (stage == 0)
                pp.vertex_shader = broken;
        }
        const char *stage_name = stage == 0   ? "GLSL_SHADER_VERTEX"
                                 : stage == 1 ? "GLSL_SHADER_FRAGMENT"
                                              : "GLSL_SHADER_COMPUTE";
        tlog->clear();
        EXPECT_EQ(qv_pass_create(gpu, &pp), nullptr);

        bool found = false;
        {
            // Guards the list of lines while it is walked, as a message logged by another thread
            // would change it.
            std::lock_guard<std::mutex> guard(tlog->mutex);
            for (const auto &[level, line] : tlog->lines) {
                // One line has to carry the error level, the call, the stage and the result
                // together. The same parts spread over several lines do not count.
                found |= level == QV_LOG_ERROR && line.find("vk_compile_glsl(") != std::string::npos &&
                         line.find(stage_name) != std::string::npos &&
                         line.find("VK_ERROR_INITIALIZATION_FAILED") != std::string::npos;
            }
        }
        EXPECT_TRUE(found) << "no failure line naming " << stage_name;
    }
}

} // namespace
