// Feeds frames described by arbitrary bytes to qv_render_image on a dummy
// GPU: plane counts, textures (missing, of another GPU, unsuitable), component
// mappings, raw enumerators, crops (NaN and infinities too), rotations,
// overlays and parameters. Every call must fail cleanly or render.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vorerovez/dummy.h>
#include <vorerovez/gamut_mapping.h>
#include <vorerovez/log.h>
#include <vorerovez/renderer.h>

namespace {

void discard(void *, int, const char *) {}

struct Reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte()
    {
        if (!size)
            return 0;
        size--;
        return *data++;
    }
    template <typename T> T raw()
    {
        T out;
        std::memset(&out, 0, sizeof(out));
        const size_t n = size < sizeof(out) ? size : sizeof(out);
        std::memcpy(&out, data, n);
        data += n;
        size -= n;
        return out;
    }
    // A float that is usually in a sensible range, sometimes raw bits.
    float coord()
    {
        const uint8_t kind = byte();
        if (kind < 200)
            return (float) raw<int8_t>() * 0.75f;
        return raw<float>();
    }
};

struct Fixture {
    qv_log log;
    qv_gpu gpu, other;
    qv_renderer rr;
    qv_tex pool[8];  // image planes and overlay textures
    qv_tex targets[3];
    qv_tex foreign;  // of another GPU
};

qv_tex make_tex(qv_gpu gpu, const char *fmt, int w, int h, bool target)
{
    qv_tex_params params = {};
    params.w = w;
    params.h = h;
    params.format = qv_find_named_fmt(gpu, fmt);
    if (!params.format)
        return nullptr;
    params.sampleable = true;
    params.renderable = target || (params.format->caps & QV_FMT_CAP_RENDERABLE);
    params.host_writable = true;
    return qv_tex_create(gpu, &params);
}

Fixture &fixture()
{
    static Fixture f = [] {
        Fixture f = {};
        qv_log_params lp = {};
        lp.log_cb = discard;
        lp.log_level = QV_LOG_TRACE;
        f.log = qv_log_create(&lp);
        f.gpu = qv_gpu_dummy_create(f.log, nullptr);
        f.other = qv_gpu_dummy_create(f.log, nullptr);
        f.rr = qv_renderer_create(f.log, f.gpu);
        const struct {
            const char *fmt;
            int w, h;
        } pool[] = { { "r8", 64, 36 },   { "rg8", 32, 18 },  { "r8", 32, 18 },
                     { "rgba8", 64, 36 }, { "r16", 64, 36 }, { "rgba16f", 17, 9 },
                     { "r8", 1, 1 },     { "rg16", 64, 36 } };
        for (int i = 0; i < 8; i++)
            f.pool[i] = make_tex(f.gpu, pool[i].fmt, pool[i].w, pool[i].h, false);
        f.targets[0] = make_tex(f.gpu, "rgba8", 48, 27, true);
        f.targets[1] = make_tex(f.gpu, "r8", 48, 27, true);
        f.targets[2] = make_tex(f.gpu, "rg8", 24, 14, true);
        f.foreign = make_tex(f.other, "rgba8", 64, 36, false);
        return f;
    }();
    return f;
}

qv_tex pick_tex(Reader &in, const qv_tex *choices, int count)
{
    const uint8_t b = in.byte();
    if (b == 255)
        return nullptr;
    if (b == 254)
        return fixture().foreign;
    return choices[b % count];
}

void read_frame(Reader &in, qv_frame &frame, const qv_tex *choices, int count,
                qv_overlay *overlays, qv_overlay_part *parts)
{
    frame.num_planes = in.byte() % 6; // 5 is out of range on purpose
    for (int p = 0; p < 4; p++) {
        qv_plane &pl = frame.planes[p];
        pl.texture = pick_tex(in, choices, count);
        pl.components = in.byte() % 6;
        for (int &m : pl.component_mapping)
            m = (int) (in.byte() % 7) - 2; // -2 and 4 are out of range
        pl.address_mode = (qv_tex_address_mode) (in.byte() % 4);
        pl.flipped = in.byte() & 1;
        pl.shift_x = in.coord();
        pl.shift_y = in.coord();
    }
    frame.repr.sys = (qv_color_system) (in.byte() % 16);
    frame.repr.levels = (qv_color_levels) (in.byte() % 4);
    frame.repr.alpha = (qv_alpha_mode) (in.byte() % 4);
    frame.repr.bits.sample_depth = in.byte() % 40;
    frame.repr.bits.color_depth = in.byte() % 40;
    frame.repr.bits.bit_shift = in.byte() % 20;
    frame.color.primaries = (qv_color_primaries) (in.byte() % 24);
    frame.color.transfer = (qv_color_transfer) (in.byte() % 24);
    // Luminances from a short list (and sometimes raw bits): each new pair
    // costs a gamut-mapping table, which would otherwise dominate the run.
    static const float max_lumas[] = { 0.0f, 203.0f, 1000.0f, 4000.0f };
    static const float min_lumas[] = { 0.0f, 0.005f, 0.2f, 1.0f };
    const uint8_t luma = in.byte();
    frame.color.hdr.max_luma = luma == 255 ? in.raw<float>() : max_lumas[luma & 3];
    frame.color.hdr.min_luma = luma == 255 ? in.raw<float>() : min_lumas[(luma >> 2) & 3];
    frame.crop = { in.coord() * 8, in.coord() * 8, in.coord() * 8, in.coord() * 8 };
    frame.rotation = (qv_rotation) in.byte();
    frame.field = (qv_field) (in.byte() % 4);
    frame.first_field = (qv_field) (in.byte() % 4);
    frame.film_grain.type = (qv_film_grain_type) (in.byte() % 4);
    frame.num_overlays = (int) (in.byte() % 4) - 1; // -1 is out of range
    frame.overlays = frame.num_overlays > 0 ? overlays : nullptr;
    for (int o = 0; o < 2; o++) {
        qv_overlay &ov = overlays[o];
        ov.tex = pick_tex(in, fixture().pool, 8);
        ov.mode = (qv_overlay_mode) (in.byte() % 3);
        ov.coords = (qv_overlay_coords) (in.byte() % 6);
        ov.repr.sys = (qv_color_system) (in.byte() % 12);
        ov.num_parts = (int) (in.byte() % 4) - 1;
        ov.parts = parts + 3 * o;
        for (int k = 0; k < 3; k++) {
            qv_overlay_part &part = parts[3 * o + k];
            part.src = { in.coord(), in.coord(), in.coord(), in.coord() };
            part.dst = { in.coord(), in.coord(), in.coord(), in.coord() };
            for (float &c : part.color)
                c = in.coord();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fixture &f = fixture();
    Reader in{ data, size };

    static const qv_render_params *const presets[] = {
        &qv_render_fast_params, &qv_render_default_params, &qv_render_high_quality_params
    };
    qv_render_params params = *presets[in.byte() % 3];
    const uint8_t flags = in.byte();
    params.no_fbos = flags & 1;
    params.low_depth_fbos = flags & 2;
    params.corner_radius = flags & 4 ? 0.5f : 0.0f;
    params.bg_tiles = flags & 8;
    params.no_target_clear = flags & 16;
    params.lut_type = (qv_lut_type) (in.byte() % 5);
    // The perceptual gamut table is costly to compute and has fuzz-free unit
    // tests of its own: most inputs map gamuts by clipping, which keeps the
    // target's pace on the renderer's own handling of the frames.
    static const qv_color_map_params clip_map = [] {
        qv_color_map_params p = qv_color_map_default_params;
        p.gamut_function = &qv_gamut_map_clip;
        return p;
    }();
    if (!(flags & 128))
        params.color_map_params = &clip_map;

    qv_overlay img_ov[2] = {}, tgt_ov[2] = {};
    qv_overlay_part img_parts[6] = {}, tgt_parts[6] = {};
    qv_frame image = {}, target = {};
    read_frame(in, image, f.pool, 8, img_ov, img_parts);
    read_frame(in, target, f.targets, 3, tgt_ov, tgt_parts);

    // Overlays usually share the target's colour space: a mismatch costs a
    // gamut table for every overlay drawn (no state keeps it), which would
    // otherwise dominate the run.
    if (!(flags & 128)) {
        for (qv_overlay &ov : img_ov)
            ov.color = target.color;
        for (qv_overlay &ov : tgt_ov)
            ov.color = target.color;
    }

    const bool with_image = !(flags & 32);
    qv_render_image(f.rr, with_image ? &image : nullptr, &target, &params);
    if (flags & 64)
        qv_renderer_reset_errors(f.rr, nullptr);
    return 0;
}
