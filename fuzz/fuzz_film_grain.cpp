// Feeds arbitrary AV1 and H.274 grain records, plane layouts and bit depths
// to the film-grain need test and stage, on a dummy GPU.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vorerovez/dummy.h>
#include <vorerovez/log.h>
#include <vorerovez/shaders.h>
#include <vorerovez/shaders/film_grain.h>

namespace {

void discard(void *, int, const char *) {}

// A bool from whatever byte the input put there.
void fix_bool(bool &b)
{
    unsigned char raw;
    std::memcpy(&raw, &b, 1);
    b = raw & 1;
}

struct Reader {
    const uint8_t *data;
    size_t size;
    template <typename T> void take(T &out)
    {
        std::memset(&out, 0, sizeof(out));
        const size_t n = std::min(size, sizeof(out));
        std::memcpy(&out, data, n);
        data += n;
        size -= n;
    }
};

constexpr int max_intervals = 256;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qv_log log = [] {
        qv_log_params params = {};
        params.log_cb = discard;
        params.log_level = QV_LOG_TRACE;
        return qv_log_create(&params);
    }();
    static qv_gpu gpu = qv_gpu_dummy_create(log, &qv_gpu_dummy_default_params);
    static qv_tex planes[2] = {};
    if (!planes[0]) {
        qv_tex_dummy_params tp = {};
        tp.format = qv_find_named_fmt(gpu, "rgba8");
        tp.w = 48;
        tp.h = 20;
        planes[0] = qv_tex_dummy_create(gpu, &tp);
        tp.w = 96;
        tp.h = 40;
        planes[1] = qv_tex_dummy_create(gpu, &tp);
    }

    Reader in{ data, size };
    uint8_t head[4];
    in.take(head);
    qv_film_grain_params params = {};
    qv_color_repr repr = {};
    repr.sys = (qv_color_system) (head[1] % 12);
    repr.levels = (qv_color_levels) (head[2] % 3);
    in.take(repr.bits);
    params.repr = &repr;
    params.tex = planes[0];
    params.luma_tex = head[3] & 1 ? planes[1] : nullptr;
    params.luma_comp = head[3] >> 1;
    in.take(params.components);
    in.take(params.channels);
    in.take(params.data.seed);
    params.data.type = (qv_film_grain_type) (head[0] % 4);

    // H.274 intervals live in arrays of the largest valid size.
    static uint8_t lower[3][max_intervals], upper[3][max_intervals];
    static int16_t values[3][max_intervals][6];
    if (params.data.type == QV_FILM_GRAIN_H274) {
        qv_h274_grain_data &h = params.data.params.h274;
        in.take(h.model_id);
        in.take(h.blending_mode_id);
        in.take(h.log2_scale_factor);
        in.take(h.component_model_present);
        for (bool &b : h.component_model_present)
            fix_bool(b);
        in.take(h.num_intensity_intervals);
        in.take(h.num_model_values);
        in.take(lower);
        in.take(upper);
        in.take(values);
        for (int c = 0; c < 3; c++) {
            h.intensity_interval_lower_bound[c] = lower[c];
            h.intensity_interval_upper_bound[c] = upper[c];
            h.comp_model_value[c] = values[c];
        }
    } else {
        qv_av1_grain_data &d = params.data.params.av1;
        in.take(d);
        fix_bool(d.chroma_scaling_from_luma);
        fix_bool(d.overlap);
    }

    // Two frames through one state: the second reuses its cache. The states
    // live across inputs, as a renderer keeps them across frames, so the
    // fixed H.274 table is uploaded once rather than on every input.
    static qv_shader_obj states[4] = {};
    qv_shader_obj &state = states[params.data.type];
    for (int frame = 0; frame < 2; frame++) {
        qv_shader_params sp = {};
        sp.gpu = gpu;
        qv_shader sh = qv_shader_alloc(log, &sp);
        qv_color_repr copy = repr;
        params.repr = &copy;
        if (qv_needs_film_grain(&params))
            qv_shader_film_grain(sh, &state, &params);
        qv_shader_free(&sh);
    }
    return 0;
}
