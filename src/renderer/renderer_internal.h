// Inside of the renderer: the renderer object, the state of one render call
// (the pass) and of the image between its passes, and the operations that
// the pass groups (read, scale, convert, output, overlays, mixing) share.
#pragma once

#include <cstdint>

#include <vorerovez/renderer.h>

#include "dispatch.h"
#include "gpu.h"
#include "log.h"
#include "qv_alloc.h"
#include "renderer/frame_internal.h"
#include "shaders.h"

// ---------------------------------------------------------------------------
// The renderer (renderer.cpp)

// One cached ICC profile: the image's or the target's.
struct icc_cache {
    qv_icc_params params;  // what the open object was opened with
    uint64_t signature;    // the profile's
    qv_icc_object icc;     // NULL when none is open
    qv_shader_obj lut;     // the ICC lookup table, kept across re-opens
    bool failed;           // opening this signature failed: not retried
};

// A frame rendered for mixing, kept across calls (mix.cpp).
struct cached_frame {
    uint64_t signature;
    uint64_t params_hash;
    qv_color_space color;  // the colour space `tex` holds
    qv_icc_profile profile; // the target's profile at the time
    qv_rect2df crop;       // the source frame's crop
    qv_tex tex;            // of the output size
    int comps;
    bool evict;            // not used by the current call
};

// An overlay vertex, matching `osd_attribs`.
struct osd_vertex {
    float pos[2];
    float coord[2];
    float color[4];
};
static_assert(sizeof(osd_vertex) == 32);

struct qv_renderer_t {
    qv_gpu gpu;
    qv_dispatch dp;
    qv_log log;
    int errors; // qv_render_error bits
    qv_array<uint64_t> disabled_hooks;
    qv_shader_obj peak_state, dither_state;
    qv_shader_obj grain_state[4]; // one per source plane
    qv_shader_obj lut_state[3];   // LUT_IMAGE, LUT_TARGET, LUT_PARAMS
    qv_array<qv_tex> fbos;
    // Weight-table slots: [0] upscaling, [1] downscaling.
    qv_shader_obj main_scalers[2], contrast_scalers[2];
    qv_shader_obj src_scalers[4][2], dst_scalers[4][2];
    icc_cache icc_image, icc_target;
    qv_array<osd_vertex> osd_vertices;
    qv_array<uint16_t> osd_indices;
    qv_vertex_attrib osd_attribs[3]; // "pos", "coord", "osd_color"
    qv_array<cached_frame> frames;
    qv_array<qv_tex> frame_fbos;     // spares of evicted cached frames
    int prev_dither;                 // depth of the last output's dithering, 0 = none
};

enum { LUT_IMAGE = 0, LUT_TARGET = 1, LUT_PARAMS = 2 };

// The checkerboard greys of the presets.
extern const float qv_render_default_tile_colors[2][3];

// ---------------------------------------------------------------------------
// One render call (render.cpp)

// The image between passes: exactly one of `sh` and `tex` is set between
// steps.
struct img_state {
    int w, h;
    qv_fmt fmt;           // to materialise in; NULL = the intermediate format for comps
    qv_shader sh;
    qv_tex tex;
    // What to report, which features to switch off and where to continue
    // when dispatching `sh` fails; cleared by every dispatch.
    const char *err_msg;
    int err_enum;
    qv_tex err_tex;
    qv_rect2df rect;      // region of interest in texels of `tex` or `sh`'s output
    qv_color_repr repr;
    qv_color_space color;
    int comps;            // 1..4
};

struct pass_state {
    void *tmp;            // parent of everything the call allocates
    qv_renderer rr;
    const qv_render_params *params;
    qv_render_info info;
    img_state img;
    qv_rect2df ref_rect;  // the source region of the reference plane
    qv_rect2d dst_rect;   // the destination, in the image's orientation
    int rotation;         // (image rotation - target rotation) mod 4
    qv_frame image, target;
    qv_frame prev, next;  // copies of the image's neighbours (YADIF only)
    icc_cache *src_icc, *dst_icc;
    int src_ref;          // -1 without an image
    int dst_ref;
    qv_fmt fbofmt[5];     // intermediate format by component count (slot 0 unused)
    qv_array<uint8_t> fbos_used; // one per pooled texture, cleared at frame start
    bool need_peak_fbo;
    bool acquired_target, acquired_image, acquired_prev, acquired_next;
    bool has_image;       // `image` holds a frame (false for target-only rendering)
};

// Entry point behind a NULL image or an empty destination.
bool qv_render_target_only(qv_renderer rr, const qv_frame *target, const qv_render_params *params);

// Acquire, check, geometry, formats, ICC, colour defaults. With `acquire_image`
// false (the output pass of frame mixing) the image's geometry and colour are
// set up but it is neither acquired nor checked. `acquire_target` false skips
// the target's acquire (mixing renders its frames into a target it acquired
// already). On failure everything acquired is released and false returned.
struct pass_setup_opts {
    bool acquire_image = true;
    bool acquire_target = true;
    bool find_formats = true; // false: `fbofmt` was filled by the caller
};
bool qv_render_pass_setup(pass_state *pass, const pass_setup_opts &opts);
// Aborts the pending shader, releases what was acquired (without the target
// when `release_target` is false), frees `tmp`.
void qv_render_pass_cleanup(pass_state *pass, bool release_target = true);
void qv_render_frame_start(pass_state *pass);

// The image as a texture (dispatching its shader into a pooled texture). When
// that fails the image continues from its `err_tex`, which is returned, or,
// without one, as a fresh empty shader, and NULL is returned.
qv_tex qv_render_img_to_tex(pass_state *pass, img_state *img, const char *tag);
// The image as a shader (a direct sampler of its texture when it is one).
qv_shader qv_render_img_to_shader(pass_state *pass, img_state *img);

// Trace lines describing one image plane or the pass image.
void qv_render_log_plane(pass_state *pass, const qv_plane *plane, qv_plane_type type,
                         const img_state *img);

// The intermediate format for a component count (1..4), NULL when none.
inline qv_fmt qv_render_fbofmt(const pass_state *pass, int comps)
{
    return comps >= 1 && comps <= 4 ? pass->fbofmt[comps] : nullptr;
}

// The image's effective source frame colour (after ICC and inference).
inline bool qv_render_has_fbo(const pass_state *pass)
{
    return pass->fbofmt[4] != nullptr;
}

// Sets `bits` in the renderer's error mask.
inline void qv_render_set_error(pass_state *pass, int bits)
{
    pass->rr->errors |= bits;
}

inline bool qv_render_has_error(const pass_state *pass, int bits)
{
    return (pass->rr->errors & bits) != 0;
}

// ---------------------------------------------------------------------------
// Renderer services (renderer.cpp)

// A pooled intermediate texture of w x h, NULL when none can be had. A NULL
// `fmt` takes the intermediate format for `comps` (4 when 0).
qv_tex qv_render_fbo_get(pass_state *pass, int w, int h, qv_fmt fmt, int comps,
                         const char *tag);
// Opens (or reuses) the frame's profile in the slot; replaces the colour
// space of `frame` (the pass's copy) on success. NULL without a profile or
// when it cannot be opened.
icc_cache *qv_render_icc_update(pass_state *pass, icc_cache *slot, qv_frame *frame);
void qv_render_info_forward(void *priv, const qv_dispatch_info *info);
qv_tex qv_render_hook_get_tex(void *priv, int w, int h);
// Whether a hook signature is in the renderer's disabled list.
bool qv_render_hook_disabled(const qv_renderer_t *rr, uint64_t signature);
// Appends to the disabled list and sets QV_RENDER_ERR_HOOKS.
void qv_render_disable_hook(qv_renderer rr, uint64_t signature);

// ---------------------------------------------------------------------------
// Image reading and hooks (read.cpp)

bool qv_render_read_image(pass_state *pass);
bool qv_render_run_hooks(pass_state *pass, img_state *img, qv_hook_stage stage);
// Stages whose hooks may change the image's size.
bool qv_hook_stage_resizable(qv_hook_stage stage);
// The kind of a LUT attached to a frame of the given system, resolving
// QV_LUT_UNKNOWN by the table's representations (image rule).
qv_lut_type qv_render_image_lut_type(const qv_custom_lut *lut, qv_lut_type type,
                                     qv_color_system image_sys);

// ---------------------------------------------------------------------------
// Scaling (scale.cpp)

enum sampler_usage {
    SAMPLER_SCALE_MAIN = 0,
    SAMPLER_SCALE_PLANE = 1,
    SAMPLER_CONTRAST = 2,
};

enum sampler_dir {
    SAMPLER_NOOP = 0,
    SAMPLER_UP = 1,
    SAMPLER_DOWN = 2,
};

enum sampler_type {
    SAMPLER_DIRECT = 0,
    SAMPLER_NEAREST = 1,
    SAMPLER_BICUBIC = 2,
    SAMPLER_COMPLEX = 3,
    SAMPLER_OVERSAMPLE = 4,
};

struct sampler_info {
    const qv_filter_config *config;
    int usage; // sampler_usage
    int type;  // sampler_type
    int dir, dir_x, dir_y; // sampler_dir
};

sampler_info qv_render_choose_sampler(const pass_state *pass, const qv_sample_src *src,
                                      int usage);
// Appends one scaling step from `src` to `sh`; `scalers` is a pair of
// weight-table slots ([0] up, [1] down); `out` the texture the result goes
// to, NULL for an intermediate.
void qv_render_dispatch_scaler(pass_state *pass, qv_shader sh, qv_shader_obj scalers[2],
                               int usage, qv_tex out, const qv_sample_src *src);
// The same into a new shader (unique when asked). A filter that fails leaves
// its shader failed; the step is then redone into a fresh shader, which
// samples directly, so that the frame is not lost.
qv_shader qv_render_scaler_shader(pass_state *pass, bool unique, qv_shader_obj scalers[2],
                                  int usage, qv_tex out, const qv_sample_src *src);
bool qv_render_main_scale(pass_state *pass);

// ---------------------------------------------------------------------------
// Colour conversion (color.cpp)

void qv_render_color_convert(pass_state *pass);

// ---------------------------------------------------------------------------
// Overlays (overlay.cpp)

void qv_render_draw_overlays(pass_state *pass, qv_tex fbo, int comps, const int *comp_map,
                             const qv_overlay *overlays, int num, qv_color_space color,
                             qv_color_repr repr, const qv_transform2x2 *output_shift);

// ---------------------------------------------------------------------------
// Target output (output.cpp)

bool qv_render_write_target(pass_state *pass);
// The plane transform of target plane `i`: target pixels to plane texels.
qv_transform2x2 qv_render_plane_transform(const pass_state *pass, const qv_frame *target, int i);
