// The renderer on the Direct3D 11 GPU of the stand-in: whole frames through
// qv_render_image at several feature levels, every pass translated to HLSL,
// compiled and bound, with the dispatcher's pass cache and the renderer's
// cache blob replayed on a second GPU.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spirv_cross_c.h>

#include <vorerovez/d3d11.h>
#include <vorerovez/dither.h>
#include <vorerovez/frame.h>
#include <vorerovez/frame_queue.h>
#include <vorerovez/renderer.h>
#include <vorerovez/shaders/deinterlacing.h>
#include <vorerovez/shaders/hooks.h>
#include <vorerovez/upload.h>

#include "d3d11/d3d11_fixture.h"

namespace {

// D3D_FEATURE_LEVEL values of the published API.
constexpr int fl_9_3 = 0x9300, fl_10_0 = 0xa000, fl_10_1 = 0xa100, fl_11_0 = 0xb000,
              fl_11_1 = 0xb100;

// The registers a shader declares, by kind, as the stand-in's compiler left
// them in its SPIR-V (glslang's HLSL I/O mapping keeps the register number as
// the binding).
struct Registers {
    // A combined texture and sampler puts its number into both srv and sampler, and the two sets
    // are checked against separate slot lists.
    std::set<unsigned> cbv, srv, sampler, uav;
};

// Reads back the SPIR-V kept for the shader object and asks SPIRV-Cross for each resource list,
// sorting the bindings into the four register kinds. Stage 0 is vertex, 1 pixel and any other
// value compute. Failures are recorded as test failures and leave the sets empty, so a caller gets
// a usable but empty result.
Registers declared_registers(void *shader, int stage)
{
    // The void pointer has to be cast to its concrete interface first and converted to the common
    // base afterwards; a direct cast from void to the base would skip that conversion.
    ID3D11DeviceChild *child = nullptr;
    if (stage == 0)
        child = static_cast<ID3D11VertexShader *>(shader);
    else if (stage == 1)
        child = static_cast<ID3D11PixelShader *>(shader);
    else
        child = static_cast<ID3D11ComputeShader *>(shader);
    const std::vector<uint32_t> words = standin::shader_spirv(child);
    Registers regs;
    EXPECT_FALSE(words.empty()) << "stage " << stage << " shader has no SPIR-V";
    spvc_context sc = nullptr;
    spvc_parsed_ir ir = nullptr;
    spvc_compiler comp = nullptr;
    spvc_resources res = nullptr;
    // The expectation above does not stop the function, so the empty case has to leave here before
    // the parser is handed no words. No context exists yet on this path, so there is nothing to
    // destroy.
    if (words.empty() || spvc_context_create(&sc) != SPVC_SUCCESS)
        return regs;
    // Each step needs the object made by the one before, so the chain stops at the first error.
    // Ownership of the parsed IR passes to the compiler, and everything made here is released with
    // the context.
    if (spvc_context_parse_spirv(sc, words.data(), words.size(), &ir) == SPVC_SUCCESS &&
        spvc_context_create_compiler(sc, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP,
                                     &comp) == SPVC_SUCCESS &&
        spvc_compiler_create_shader_resources(comp, &res) == SPVC_SUCCESS) {
        const spvc_resource_type types[] = {
            SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS,
            SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, SPVC_RESOURCE_TYPE_SAMPLED_IMAGE,
            SPVC_RESOURCE_TYPE_STORAGE_BUFFER, SPVC_RESOURCE_TYPE_STORAGE_IMAGE,
        };
        for (spvc_resource_type t : types) {
            const spvc_reflected_resource *list = nullptr;
            size_t n = 0;
            if (spvc_resources_get_resource_list_for_type(res, t, &list, &n) != SPVC_SUCCESS)
                continue;
            for (size_t i = 0; i < n; i++) {
                const unsigned reg = spvc_compiler_get_decoration(comp, list[i].id,
                                                                  SpvDecorationBinding);
                // HLSL read-only buffers live in t registers and writable ones in u registers, yet
                // both become storage buffers in SPIR-V. The NonWritable decoration is what tells
                // them apart.
                bool readonly = spvc_compiler_has_decoration(comp, list[i].id,
                                                             SpvDecorationNonWritable);
                // For buffers the decoration may sit on the members of the block instead of the
                // variable, so the block's own decorations are folded in as well. Without this a
                // read-only buffer would be filed under uav and looked up in the wrong slot list.
                if (t == SPVC_RESOURCE_TYPE_STORAGE_BUFFER) {
                    const SpvDecoration *decs = nullptr;
                    size_t nd = 0;
                    spvc_compiler_get_buffer_block_decorations(comp, list[i].id, &decs, &nd);
                    for (size_t k = 0; k < nd; k++)
                        readonly |= decs[k] == SpvDecorationNonWritable;
                }
                switch (t) {
                case SPVC_RESOURCE_TYPE_UNIFORM_BUFFER: regs.cbv.insert(reg); break;
                case SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS: regs.sampler.insert(reg); break;
                case SPVC_RESOURCE_TYPE_SEPARATE_IMAGE: regs.srv.insert(reg); break;
                // A combined image and sampler has one binding but needs both a view and a sampler
                // object, so the number counts for both kinds.
                case SPVC_RESOURCE_TYPE_SAMPLED_IMAGE:
                    regs.srv.insert(reg);
                    regs.sampler.insert(reg);
                    break;
                // Storage buffers and storage images arrive here: read-only ones are bound through
                // an SRV slot, the others through a UAV slot.
                default: (readonly ? regs.srv : regs.uav).insert(reg); break;
                }
            }
        }
    } else {
        ADD_FAILURE() << "SPIRV-Cross could not read the stand-in's SPIR-V of stage " << stage;
    }
    // Frees the IR, the compiler and the resource lists together; the register numbers have been
    // copied into the sets by then.
    spvc_context_destroy(sc);
    return regs;
}

// Every register the shader declares is bound to a non-NULL object; a slot
// the shader does not declare has no descriptor and may stay NULL.
template <typename T>
void expect_bound(const std::vector<T *> &slots, const std::set<unsigned> &decl,
                  const std::string &what)
{
    for (unsigned r : decl) {
        // The recorded slot list may be shorter than the highest declared register, so the size is
        // tested before indexing. With two slots and register 3 declared, the result is unbound,
        // not a read past the end.
        const bool bound = r < slots.size() && slots[r] != nullptr;
        EXPECT_TRUE(bound) << what << " register " << r << " is declared but bound NULL";
    }
}

const char *stage_name(int s)
{
    return s == 0 ? "vertex" : s == 1 ? "pixel" : "compute";
}

// Checks the binds of the draws and dispatches from `first` on; returns the
// distinct programs run (pixel or compute shader objects). The frame's passes
// sample their sources, so SRV and sampler registers must show up at all
// (else the reflection above read nothing and the check proved nothing).
std::set<void *> check_draws(size_t first)
{
    std::set<void *> programs;
    // Totals over all stages and passes in the range, so a single pass without textures is
    // accepted as long as another one declares some.
    size_t srvs = 0, samplers = 0;
    const std::vector<standin::draw_record> &all = standin::draws();
    for (size_t i = first; i < all.size(); i++) {
        const standin::draw_record &d = all[i];
        const bool compute = d.kind == "Dispatch";
        const std::string at = d.kind + " #" + std::to_string(i - first);
        // A dispatch looks at stage 2 alone; a draw goes through stage 0 and then stage 1.
        for (int s = compute ? 2 : 0; s <= (compute ? 2 : 1); s++) {
            const standin::stage_binds &b = d.stages[s];
            // A missing shader is reported and skipped, since there would be no SPIR-V to reflect.
            if (!b.shader) {
                ADD_FAILURE() << at << ": no " << stage_name(s) << " shader bound";
                continue;
            }
            // Vertex shaders are left out so that a raster pass counts once, by its pixel shader.
            // The size of the set can then be compared with passes_created().
            if (s > 0)
                programs.insert(b.shader);
            const Registers regs = declared_registers(b.shader, s);
            srvs += regs.srv.size();
            samplers += regs.sampler.size();
            const std::string w = at + " " + stage_name(s);
            expect_bound(b.cbvs, regs.cbv, w + " CBV");
            expect_bound(b.srvs, regs.srv, w + " SRV");
            expect_bound(b.samplers, regs.sampler, w + " sampler");
            // The vertex stage is required to declare no UAVs at all, as just the pixel and
            // compute UAV lists are consulted here.
            if (s == 0) {
                EXPECT_TRUE(regs.uav.empty()) << w << " declares UAVs";
            } else {
                expect_bound(compute ? d.uavs_cs : d.uavs_ps, regs.uav, w + " UAV");
            }
        }
        if (!compute) {
            EXPECT_NE(d.rtv, nullptr) << at << ": no render target";
        }
    }
    // An empty range returns an empty set with no failure from these totals; the test checks
    // separately that its first frame drew something.
    if (first < all.size()) {
        EXPECT_GT(srvs, 0u) << "no SRV register declared in any pass";
        EXPECT_GT(samplers, 0u) << "no sampler register declared in any pass";
    }
    return programs;
}

// A pass owns either one pixel shader or one compute shader, so the sum counts passes. The
// counters keep running, so callers take a reading before and after and use the difference.
int passes_created()
{
    return standin::count_calls("CreatePixelShader") + standin::count_calls("CreateComputeShader");
}

// Subtracting this from passes_created() over the same interval leaves the number of compute
// passes.
int raster_passes_created()
{
    return standin::count_calls("CreatePixelShader");
}

// Picks both the bit depth and the colour space: YUV10 and HDR10 share 10-bit samples but differ
// in matrix and transfer.
enum Source { YUV8, YUV10, HDR10 };
enum Output { RGB8, YUV420 };
// Bits that can be combined. They steer which frames and resources Scene::build() makes, which
// call Scene::render() uses and which expectations the test adds.
enum Extra : unsigned {
    NONE = 0,
    OVERLAYS = 1 << 0,
    GRAIN = 1 << 1,
    FIELD = 1 << 2,
    HOOK = 1 << 3,
    MIX = 1 << 4,
    COMPUTE = 1 << 5, // a stage of the case runs as a compute pass where the GPU has them
};

struct RenderCase {
    // Becomes part of the test name, so it must be unique in the list and use letters, digits and
    // underscores, as GoogleTest demands.
    const char *name;
    Source src;
    Output out;
    const qv_render_params *preset;
    // Runs on the scene's own copy of the preset, so the shared preset stays as it is. Anything it
    // makes the parameters point to must outlive the call, which is why the edits below use static
    // objects.
    void (*edit)(qv_render_params &) = nullptr;
    unsigned extras = NONE;
};

// A user shader with a fragment pass and a compute pass on the main plane.
constexpr const char *hook_text = R"(//!HOOK MAIN
//!BIND HOOKED
//!DESC scale fragment
vec4 hook()
{
    vec4 c = HOOKED_tex(HOOKED_pos);
    return vec4(c.rgb * 0.9, c.a);
}

//!HOOK MAIN
//!BIND HOOKED
//!COMPUTE 8 8
//!DESC swap compute
void hook()
{
    ivec2 pos = ivec2(gl_GlobalInvocationID.xy);
    vec4 c = texelFetch(HOOKED_raw, pos, 0);
    imageStore(out_image, pos, vec4(c.g, c.r, c.b, c.a));
}
)";

const std::vector<RenderCase> &render_cases()
{
    const qv_render_params *fast = &qv_render_fast_params, *def = &qv_render_default_params,
                           *hq = &qv_render_high_quality_params;
    // The list is built once, on the first call. Its entries hold pointers to presets, so a change
    // made by one case must go through its edit function or it would leak into the others.
    static const std::vector<RenderCase> list = {
        { "fast_8bit_rgb", YUV8, RGB8, fast },
        { "default_8bit_rgb", YUV8, RGB8, def },
        { "high_quality_8bit_rgb", YUV8, RGB8, hq },
        { "fast_10bit_rgb", YUV10, RGB8, fast },
        { "default_10bit_rgb", YUV10, RGB8, def },
        { "high_quality_10bit_rgb", YUV10, RGB8, hq },
        { "fast_8bit_yuv420", YUV8, YUV420, fast },
        { "default_8bit_yuv420", YUV8, YUV420, def },
        { "high_quality_8bit_yuv420", YUV8, YUV420, hq },
        { "default_10bit_yuv420", YUV10, YUV420, def },
        { "high_quality_10bit_yuv420", YUV10, YUV420, hq },
        // Tone and gamut mapping; the high-quality preset adds peak detection.
        { "hdr10_default", HDR10, RGB8, def },
        { "hdr10_high_quality", HDR10, RGB8, hq, nullptr, COMPUTE },
        { "hdr10_no_fbos", HDR10, RGB8, def, [](qv_render_params &p) { p.no_fbos = true; } },
        { "overlays", YUV8, RGB8, def, nullptr, OVERLAYS },
        { "overlays_yuv420", YUV8, YUV420, def, nullptr, OVERLAYS },
        { "film_grain_av1", YUV8, RGB8, def, nullptr, GRAIN },
        { "film_grain_av1_10bit", YUV10, RGB8, hq, nullptr, GRAIN },
        { "deinterlace_yadif", YUV8, RGB8, def, nullptr, FIELD },
        { "deinterlace_bob", YUV8, RGB8, def,
          [](qv_render_params &p) {
              // The parameters keep a pointer that is read while rendering, long after this
              // function has returned, so the object is static.
              static const qv_deinterlace_params bob = { QV_DEINTERLACE_BOB, false };
              p.deinterlace_params = &bob;
          },
          FIELD },
        { "dither_ordered", YUV10, RGB8, def,
          [](qv_render_params &p) {
              // Static for the same reason of lifetime. It is written again on each call with the
              // same values, so the scenes on the first and the second GPU render with equal
              // parameters, which the cache replay depends on.
              static qv_dither_params d = qv_dither_default_params;
              d.method = QV_DITHER_ORDERED_FIXED;
              p.dither_params = &d;
          } },
        { "dither_white_noise", YUV10, RGB8, def,
          [](qv_render_params &p) {
              static qv_dither_params d = qv_dither_default_params;
              d.method = QV_DITHER_WHITE_NOISE;
              d.temporal = false;
              p.dither_params = &d;
          } },
        { "error_diffusion", YUV10, RGB8, def,
          [](qv_render_params &p) { p.error_diffusion = &qv_error_diffusion_sierra_lite; },
          COMPUTE },
        { "user_hook", YUV8, RGB8, def, nullptr, HOOK | COMPUTE },
        { "frame_mix", YUV8, RGB8, def,
          [](qv_render_params &p) { p.frame_mixer = &qv_filter_mitchell_clamp; }, MIX },
    };
    return list;
}

// Sizes are even so that halving for chroma is exact: the source chroma planes are 24x16 and the
// target ones 36x20. The aspect changes from 1.5 to 1.8.
constexpr int kW = 48, kH = 32;   // source size
constexpr int kTW = 72, kTH = 40; // target size (scaled, different aspect)

// Limited-range 4:2:0 planes of a smooth pattern, 8 or 10 bits (10 in 16-bit
// samples); `phase` varies the content between frames of a mix.
struct Plane {
    // The sample size in bytes and the channel index (0 is luma, 1 and 2 chroma); data is tightly
    // packed, w * h * bytes long.
    int w, h, bytes, channel;
    std::vector<uint8_t> data;
};

std::vector<Plane> yuv420(int depth, int phase)
{
    const int bytes = depth > 8 ? 2 : 1;
    // Turns an 8-bit code into one of the given depth: 1 for 8 bits, 4 for 10 bits. Depth must be
    // at least 8, since the shift count is unsigned arithmetic on a difference that may not go
    // below zero.
    const unsigned scale = 1u << (depth - 8);
    std::vector<Plane> planes = { { kW, kH, bytes, 0, {} },
                                  { kW / 2, kH / 2, bytes, 1, {} },
                                  { kW / 2, kH / 2, bytes, 2, {} } };
    for (Plane &p : planes) {
        p.data.resize((size_t) p.w * p.h * bytes);
        for (int y = 0; y < p.h; y++) {
            for (int x = 0; x < p.w; x++) {
                // Normalised sample centres make the pattern independent of plane size, so the
                // half-size chroma planes cover the same picture as luma.
                const double u = (x + 0.5) / p.w, v = (y + 0.5) / p.h;
                // The result stays between 0.1 and 0.9, which keeps codes well inside limited
                // range: luma runs from 37 to 213 at most, and chroma from 38 to 217. The channel
                // offset keeps the three planes from being equal.
                const double s = 0.5 + 0.4 * std::sin(6.0 * u + 4.0 * v + phase + p.channel);
                const unsigned code =
                    p.channel == 0 ? (unsigned) (16 + 219 * s) : (unsigned) (16 + 224 * s);
                // The code is truncated to a whole number before scaling, so 10-bit samples move
                // in steps of 4; a luma code of 213 becomes 852.
                const unsigned val = code * scale;
                const size_t i = (size_t) y * p.w + x;
                if (bytes == 1)
                    p.data[i] = (uint8_t) val;
                else
                    reinterpret_cast<uint16_t *>(p.data.data())[i] = (uint16_t) val;
            }
        }
    }
    return planes;
}

qv_color_repr limited(int depth, qv_color_system sys)
{
    qv_color_repr r = {};
    r.sys = sys;
    r.levels = QV_COLOR_LEVELS_LIMITED;
    // Says that 10-bit values are held in 16-bit samples, matching how yuv420() stores them. If
    // the two depths disagreed with the data, the picture would be scaled wrongly.
    r.bits.sample_depth = depth > 8 ? 16 : 8;
    r.bits.color_depth = depth;
    return r;
}

// Everything one GPU renders with: the renderer, its frames and the textures
// and hooks it made (destroyed before the GPU).
struct Scene {
    // Borrowed: the test sets it before build() and the device that owns it must outlive
    // destroy().
    qv_gpu gpu = nullptr;
    qv_renderer rr = nullptr;
    // Owns the textures. Frame planes and overlays refer to the same handles without owning them.
    std::vector<qv_tex> textures;
    const qv_hook *hook = nullptr;
    const qv_hook *hooks[1] = {};
    // Sized once in build() before any address is taken. The neighbour links and the mix list
    // point into this vector, so resizing it later would leave them dangling.
    std::vector<qv_frame> frames; // the image (and its neighbours or mix frames)
    qv_frame target = {};
    // Members, not locals of build(), because the image frame stores pointers to them until
    // rendering. For the same reason a scene must not be copied or moved once built.
    qv_overlay overlays[2] = {};
    qv_overlay_part parts[2] = {};
    qv_render_params params = {};
    std::vector<const qv_frame *> mix_frames;
    std::vector<uint64_t> mix_sigs;
    std::vector<float> mix_ts;
    qv_frame_mix mix = {};

    // Uploads interleaved samples with no padding between pixels or rows, component c mapping to
    // channel c. A 4-component byte image thus has a pixel stride of 4.
    bool upload(qv_plane &plane, int w, int h, int bytes, int comps, const void *data)
    {
        qv_plane_data pd = {};
        pd.type = QV_FMT_UNORM;
        pd.width = w;
        pd.height = h;
        for (int c = 0; c < comps; c++) {
            pd.component_size[c] = 8 * bytes;
            pd.component_map[c] = c;
        }
        pd.pixel_stride = (size_t) bytes * comps;
        pd.pixels = data;
        qv_tex tex = nullptr;
        const bool ok = qv_upload_plane(gpu, &plane, &tex, &pd);
        // The handle is recorded even when the upload reports failure, so destroy() still releases
        // whatever was made.
        if (tex)
            textures.push_back(tex);
        return ok;
    }

    bool make_image(const RenderCase &c, int phase, qv_frame &f)
    {
        const int depth = c.src == YUV8 ? 8 : 10;
        const std::vector<Plane> planes = yuv420(depth, phase);
        // The frame has to be cleared before the loop, which fills its planes one by one.
        f = {};
        for (size_t i = 0; i < planes.size(); i++) {
            const Plane &p = planes[i];
            qv_plane_data pd = {};
            pd.type = QV_FMT_UNORM;
            pd.width = p.w;
            pd.height = p.h;
            pd.component_size[0] = 8 * p.bytes;
            // Each plane carries one component, and the map says which channel of the frame it
            // feeds.
            pd.component_map[0] = p.channel;
            pd.pixel_stride = (size_t) p.bytes;
            pd.pixels = p.data.data();
            qv_tex tex = nullptr;
            const bool ok = qv_upload_plane(gpu, &f.planes[i], &tex, &pd);
            if (tex)
                textures.push_back(tex);
            if (!ok)
                return false;
        }
        f.num_planes = 3;
        // HDR10 takes the BT.2020 matrix, the other sources BT.709; the depth given here has to
        // agree with the one used to generate the samples.
        f.repr = c.src == HDR10 ? limited(10, QV_COLOR_SYSTEM_BT_2020_NC)
                                : limited(depth, QV_COLOR_SYSTEM_BT_709);
        f.color = c.src == HDR10 ? qv_color_space_hdr10 : qv_color_space_bt709;
        if (c.src == HDR10) {
            f.color.hdr.max_luma = 1000.0f;
            f.color.hdr.min_luma = 0.005f;
        }
        qv_frame_set_chroma_location(&f, QV_CHROMA_LEFT);
        return true;
    }

    // Makes either one 72x40 plane with four 8-bit components, or three single-component planes of
    // 72x40, 36x20 and 36x20. No pixels are given, since the textures are there to be rendered
    // into.
    bool make_target(Output out)
    {
        target = {};
        const int n = out == RGB8 ? 1 : 3;
        for (int i = 0; i < n; i++) {
            qv_plane_data pd = {};
            pd.type = QV_FMT_UNORM;
            pd.width = i == 0 ? kTW : kTW / 2;
            pd.height = i == 0 ? kTH : kTH / 2;
            const int comps = out == RGB8 ? 4 : 1;
            for (int k = 0; k < comps; k++) {
                pd.component_size[k] = 8;
                // For RGB the components map to channels in order; for YUV the plane index is the
                // channel.
                pd.component_map[k] = out == RGB8 ? k : i;
            }
            pd.pixel_stride = (size_t) comps;
            qv_tex tex = nullptr;
            const bool ok = qv_recreate_plane(gpu, &target.planes[i], &tex, &pd);
            if (tex)
                textures.push_back(tex);
            if (!ok)
                return false;
        }
        target.num_planes = n;
        // The target has 8 bits whatever the source depth, so the 10-bit cases lose precision on
        // the way, which gives the dithering and error diffusion cases something to do.
        target.repr = out == RGB8 ? qv_color_repr_rgb : limited(8, QV_COLOR_SYSTEM_BT_709);
        target.color = qv_color_space_bt709;
        if (out == YUV420)
            qv_frame_set_chroma_location(&target, QV_CHROMA_LEFT);
        return true;
    }

    // Builds the frames and parameters of the case; false (with a failure
    // recorded) when a resource could not be made.
    bool build(const RenderCase &c, qv_log log)
    {
        rr = qv_renderer_create(log, gpu);
        if (!rr)
            return false;
        // The preset is copied before the edit, and the extras further down fill in what the edit
        // left unset.
        params = *c.preset;
        if (c.edit)
            c.edit(params);
        // Mixing takes four frames, deinterlacing three (previous, current, next), everything else
        // one. The index is passed on as the phase, so the frames of one scene differ in content.
        const int nframes = c.extras & MIX ? 4 : c.extras & FIELD ? 3 : 1;
        frames.resize(nframes);
        for (int i = 0; i < nframes; i++) {
            if (!make_image(c, i, frames[i]))
                return false;
        }
        // With field neighbours the image is the middle frame; render() must make the same choice.
        qv_frame &img = frames[c.extras & FIELD ? 1 : 0];
        if (c.extras & FIELD) {
            img.field = QV_FIELD_TOP;
            img.first_field = QV_FIELD_TOP;
            img.prev = &frames[0];
            img.next = &frames[2];
            // The bob case has already set its own parameters in its edit, so the defaults apply
            // just where none were chosen.
            if (!params.deinterlace_params)
                params.deinterlace_params = &qv_deinterlace_default_params;
        }
        if (c.extras & GRAIN) {
            qv_film_grain_data &g = img.film_grain;
            g.type = QV_FILM_GRAIN_AV1;
            g.seed = 0x1234;
            qv_av1_grain_data &a = g.params.av1;
            a.num_points_y = 2;
            a.points_y[0][0] = 0, a.points_y[0][1] = 48;
            a.points_y[1][0] = 255, a.points_y[1][1] = 64;
            // Chroma reuses the luma scaling function, so no separate chroma points are supplied.
            a.chroma_scaling_from_luma = true;
            a.scaling_shift = 8;
            a.ar_coeff_lag = 1;
            // A lag of 1 gives 2 * 1 * (1 + 1) = 4 luma coefficients. The loop sets them to 4, 2,
            // 0 and -2, which the shift of 7 scales by 1/128.
            for (int k = 0; k < 4; k++)
                a.ar_coeffs_y[k] = (int8_t) (4 - 2 * k);
            a.ar_coeff_shift = 7;
            a.grain_scale_shift = 0;
            a.uv_mult[0] = a.uv_mult[1] = 64;
            a.uv_mult_luma[0] = a.uv_mult_luma[1] = 32;
            a.overlap = true;
        }
        if (c.extras & OVERLAYS) {
            // An RGBA overlay scaled with the image and a monochrome mask.
            std::vector<uint8_t> rgba(16 * 12 * 4), mask(10 * 8);
            // The cast wraps modulo 256, giving varied bytes without a table: index 7 yields 259,
            // stored as 3.
            for (size_t i = 0; i < rgba.size(); i++)
                rgba[i] = (uint8_t) (i * 37);
            for (size_t i = 0; i < mask.size(); i++)
                mask[i] = (uint8_t) (i * 53);
            qv_plane p0 = {}, p1 = {};
            if (!upload(p0, 16, 12, 1, 4, rgba.data()) || !upload(p1, 10, 8, 1, 1, mask.data()))
                return false;
            // Source rectangles cover the whole overlay textures, and destinations are in the
            // coordinates of the 48x32 image. The first is enlarged to 24x16, the second to 20x16,
            // and they overlap from (20, 10) to (28, 20), so both blend on the same pixels.
            parts[0].src = { 0, 0, 16, 12 };
            parts[0].dst = { 4, 4, 28, 20 };
            parts[1].src = { 0, 0, 10, 8 };
            parts[1].dst = { 20, 10, 40, 26 };
            const float mono[4] = { 1.0f, 0.8f, 0.2f, 0.7f };
            memcpy(parts[1].color, mono, sizeof(mono));
            for (int k = 0; k < 2; k++) {
                overlays[k].tex = k ? p1.texture : p0.texture;
                overlays[k].mode = k ? QV_OVERLAY_MONOCHROME : QV_OVERLAY_NORMAL;
                overlays[k].repr = qv_color_repr_rgb;
                overlays[k].color = qv_color_space_srgb;
                overlays[k].parts = &parts[k];
                overlays[k].num_parts = 1;
            }
            img.overlays = overlays;
            img.num_overlays = 2;
        }
        if (c.extras & HOOK) {
            hook = qv_tarn_user_shader_parse(gpu, hook_text, strlen(hook_text));
            if (!hook)
                return false;
            // The parameters want an array of hook pointers that lives until rendering, so it is
            // kept in the scene.
            hooks[0] = hook;
            params.hooks = hooks;
            params.num_hooks = 1;
        }
        if (c.extras & MIX) {
            for (int i = 0; i < nframes; i++) {
                mix_frames.push_back(&frames[i]);
                mix_sigs.push_back(0x100 + i);
                // Gives -1.3, -0.3, 0.7 and 1.7: ascending, with time zero falling between the
                // second and third frames, so neither end of the list is the nearest.
                mix_ts.push_back(-1.3f + i);
            }
            mix.num_frames = nframes;
            // These pointers are taken after the last push_back, because growing the vectors could
            // move their storage.
            mix.frames = mix_frames.data();
            mix.signatures = mix_sigs.data();
            mix.timestamps = mix_ts.data();
            mix.vsync_duration = 0.4f;
        }
        return make_target(c.out);
    }

    bool render(const RenderCase &c)
    {
        if (c.extras & MIX)
            return qv_render_image_mix(rr, &mix, &target, &params);
        return qv_render_image(rr, &frames[c.extras & FIELD ? 1 : 0], &target, &params);
    }

    // Called from TearDown() even when build() stopped early or was not reached, so the renderer
    // and hook handles may still be null here. The GPU must still be alive.
    void destroy()
    {
        qv_renderer_destroy(&rr);
        qv_tarn_user_shader_destroy(&hook);
        for (qv_tex &t : textures)
            qv_tex_destroy(gpu, &t);
        textures.clear();
    }
};

struct Level {
    const char *name;
    int fl;
};

// Spans levels with compute shaders (11_0 and up) and without, which is where the test's
// expectations split.
const Level levels[] = { { "fl11_1", fl_11_1 }, { "fl11_0", fl_11_0 }, { "fl10_1", fl_10_1 },
                         { "fl10_0", fl_10_0 }, { "fl9_3", fl_9_3 } };

// Runs one render case at one feature level. Scene a renders on the base fixture's GPU and scene b
// on a second device created later to replay the first one's cache; cleanup is in TearDown() so
// that it also happens after a fatal assertion.
class D3D11Render : public D3d11Test,
                    public ::testing::WithParamInterface<std::tuple<RenderCase, Level>> {
protected:
    // Both scenes release their objects before the devices go: b's belong to the second device,
    // and a's to the one the base fixture holds.
    void TearDown() override
    {
        a.destroy();
        b.destroy();
        if (second)
            qv_d3d11_destroy(&second);
        D3d11Test::TearDown();
    }

    // Equal minimum and maximum pin the device to one level, so creation cannot settle on another
    // and quietly test that instead.
    qv_d3d11_params level_params(int fl) const
    {
        qv_d3d11_params p = qv_d3d11_default_params;
        p.max_feature_level = fl;
        p.min_feature_level = fl;
        return p;
    }

    // The renderer's report of a user shader whose compute pass the GPU
    // refused: the two error lines of the hook runtime and the renderer, the
    // hooks bit, and the hook among the disabled ones.
    void expect_hook_refused(const Scene &s)
    {
        const std::vector<log_line> lines = logs.lines();
        std::vector<std::string> errors;
        // Collects error and fatal lines in log order. The comparison is exact, so an extra,
        // missing or repeated error fails too; the log must hold no errors from earlier steps.
        for (const log_line &l : lines) {
            if (l.level <= QV_LOG_ERROR)
                errors.push_back(l.msg);
        }
        const std::vector<std::string> want = { "Failed dispatching COMPUTE shader",
                                                "Failed executing hook, disabling" };
        EXPECT_EQ(errors, want);
        const qv_render_errors errs = qv_renderer_get_errors(s.rr);
        EXPECT_EQ(errs.errors, QV_RENDER_ERR_HOOKS);
        // Guards the index on the next line. A failure leaves this helper alone and the test
        // itself goes on.
        ASSERT_EQ(errs.num_disabled_hooks, 1);
        EXPECT_EQ(errs.disabled_hooks[0], s.hook->signature);
    }

    // Names a known backend fault when the log shows it: below 11_0 the
    // format table marks formats gatherable, so the polar sampler gathers
    // per component, which shader model 4.x cannot translate.
    void explain_gather_fault() const
    {
        if (logs.find_part("can only gather from the red component") >= 0)
            ADD_FAILURE() << "backend fault (src/d3d11/formats.cpp): formats are gatherable "
                             "below feature level 11_0, but shader model 4.x gathers only the "
                             "red component, so per-component gathers fail in SPIRV-Cross";
    }

    int error_lines() const
    {
        return logs.count_level(QV_LOG_FATAL) + logs.count_level(QV_LOG_ERROR);
    }

    Scene a, b;
    qv_d3d11 second = nullptr;
};

TEST_P(D3D11Render, FramesTranslateCompileAndBind)
{
    const RenderCase &c = std::get<0>(GetParam());
    const Level &lv = std::get<1>(GetParam());
    standin::world_state &w = standin::world();
    ASSERT_TRUE(w.hlsl_error.empty());
    const qv_d3d11_params dp = level_params(lv.fl);
    ASSERT_NE(create(&dp), nullptr) << logs.dump();
    a.gpu = gpu();
    ASSERT_TRUE(a.build(c, logs.log())) << logs.dump();
    // Without compute shaders the user shader's compute pass is refused: the
    // hook runtime logs it, the renderer disables the hook and goes on.
    const bool refused = (c.extras & HOOK) && lv.fl < fl_11_0;
    // Disabling a hook is remembered by the renderer, so the bit is expected after later frames as
    // well, although they run without the hook.
    const int want_bits = refused ? QV_RENDER_ERR_HOOKS : 0;

    const int compiles0 = w.compile_count, passes0 = passes_created(),
              raster0 = raster_passes_created();
    // Taken after build(), so the counts below cover rendering and leave out whatever the setup
    // did.
    const size_t draws0 = standin::draws().size();
    // The value -1 means not measured yet. It is kept apart from the total because the second GPU
    // renders a single frame and must match that one.
    int first_created = -1; // passes of the very first frame
    if (refused) {
        ASSERT_TRUE(a.render(c)) << logs.dump();
        expect_hook_refused(a);
        // Counts the passes made in the frame in which the hook was refused. The next frame can
        // add more, which go into the total but not into this number.
        first_created = passes_created() - passes0;
        // Drops the two expected error lines, so that the checks for zero errors below hold for
        // the following frames.
        logs.clear();
    }
    // The first frame (after the refusal, the first without the hook):
    // every program is translated and compiled once.
    const bool ok = a.render(c);
    // Comes before the assertion, which would end the test on a failed render and lose the
    // explanation.
    explain_gather_fault();
    ASSERT_TRUE(ok) << logs.dump();
    EXPECT_EQ(qv_renderer_get_errors(a.rr).errors, want_bits);
    EXPECT_EQ(error_lines(), 0) << logs.dump();
    EXPECT_EQ(logs.find_part("D3DCompile failed"), -1);
    const int compiled = w.compile_count - compiles0;
    // With five raster passes and one compute pass, created is 6, raster is 5 and 6 + 5 = 11
    // compilations are expected.
    const int created = passes_created() - passes0, raster = raster_passes_created() - raster0;
    EXPECT_GT(compiled, 0) << "nothing was compiled";
    EXPECT_GT(standin::draws().size(), draws0) << "nothing was drawn";
    // A raster pass compiles a vertex and a pixel shader, a compute pass one.
    EXPECT_EQ(compiled, created + raster);
    if (first_created < 0)
        first_created = created;
    // Starts from the same point as the pass counters, so a refused first frame is included in
    // both and the numbers stay comparable.
    const std::set<void *> programs = check_draws(draws0);
    EXPECT_EQ((int) programs.size(), created) << "passes created vs. distinct programs run";
    if (lv.fl < fl_11_0) {
        EXPECT_EQ(standin::count_calls("CreateComputeShader"), 0) << "compute below 11_0";
        EXPECT_EQ(standin::count_calls("Dispatch"), 0);
    } else if (c.extras & COMPUTE) {
        // The difference is the number of compute passes created.
        EXPECT_GT(created - raster, 0) << "no compute pass at 11_0 and above";
        EXPECT_GT(standin::count_calls("Dispatch"), 0);
    }

    // The same frame again: the dispatcher's passes are reused.
    const size_t draws1 = standin::draws().size();
    ASSERT_TRUE(a.render(c)) << logs.dump();
    EXPECT_EQ(qv_renderer_get_errors(a.rr).errors, want_bits);
    EXPECT_EQ(w.compile_count - compiles0, compiled) << "second frame compiled again";
    EXPECT_EQ(passes_created() - passes0, created) << "second frame created passes";
    const std::set<void *> again = check_draws(draws1);
    // A subset is enough: after a refusal the first set also holds programs of the frame that
    // tried the hook, which need not run again.
    for (void *p : again)
        EXPECT_TRUE(programs.count(p)) << "second frame ran a program the first did not";
    EXPECT_EQ(error_lines(), 0) << logs.dump();

    // The renderer's cache on a second GPU: nothing to compile.
    std::vector<uint8_t> blob(qv_renderer_save(a.rr, nullptr));
    ASSERT_GT(blob.size(), 0u);
    // The first call, with a null buffer, gives the size; this one writes the data and must report
    // the same size.
    ASSERT_EQ(qv_renderer_save(a.rr, blob.data()), blob.size());
    second = qv_d3d11_create(logs.log(), &dp);
    ASSERT_NE(second, nullptr);
    b.gpu = second->gpu;
    ASSERT_TRUE(b.build(c, logs.log())) << logs.dump();
    // The cache has to be loaded before b renders, or its passes would be compiled from HLSL
    // first.
    qv_renderer_load(b.rr, blob.data(), blob.size());
    // Removes messages of device creation and setup, so the searches and error counts below see
    // just the replayed frame.
    logs.clear();
    const int compiles2 = w.compile_count, passes2 = passes_created();
    const size_t draws2 = standin::draws().size();
    ASSERT_TRUE(b.render(c)) << logs.dump();
    EXPECT_EQ(w.compile_count, compiles2) << "the cached GPU compiled HLSL";
    // Shader objects belong to a device and are created anew from the cached bytecode; the cache
    // saves the compilation, not the creation.
    EXPECT_EQ(passes_created() - passes2, first_created);
    // The plural message is tied to raster passes, which have two shaders, and the singular one to
    // compute passes. One text contains the other, so a substring search would mistake a raster
    // message for a compute one.
    EXPECT_EQ(logs.find("Using cached DXBC shaders") >= 0, raster > 0);
    EXPECT_EQ(logs.find("Using cached DXBC shader") >= 0, created > raster);
    EXPECT_EQ((int) check_draws(draws2).size(), first_created);
    if (refused) {
        // The new renderer has its own error state and tries the hook itself, so the full refusal
        // is expected again here.
        expect_hook_refused(b);
    } else {
        EXPECT_EQ(qv_renderer_get_errors(b.rr).errors, 0);
        EXPECT_EQ(error_lines(), 0) << logs.dump();
    }
}

// Joins the two names, for example overlays_fl11_0, which keeps each pair unique.
std::string case_name(const ::testing::TestParamInfo<std::tuple<RenderCase, Level>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

// Crosses the 25 cases with the five levels, giving 125 tests.
INSTANTIATE_TEST_SUITE_P(Cases, D3D11Render,
                         ::testing::Combine(::testing::ValuesIn(render_cases()),
                                            ::testing::ValuesIn(levels)),
                         case_name);

} // namespace
