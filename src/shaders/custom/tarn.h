// Inside of parsed user shaders: the hook's private state, its passes and
// their size and condition expressions, as the parser leaves them for the
// hook runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vorerovez/colorspace.h>
#include <vorerovez/gpu.h>
#include <vorerovez/log.h>
#include <vorerovez/shaders/hooks.h>

#include "qv_alloc.h"
#include "shaders.h"

// Items of one expression; the passes may name this many hooked and bound
// textures.
constexpr int MAX_SHEXP_SIZE = 32;
constexpr int QV_TARN_MAX_HOOKS = 16;
constexpr int QV_TARN_MAX_BINDS = 16;

enum qv_tarn_expr_kind {
    QV_TARN_EXPR_END = 0,      // also every slot after the last item
    QV_TARN_EXPR_CONST = 1,    // `cval`
    QV_TARN_EXPR_TEX_W = 2,    // width of the texture `varname`
    QV_TARN_EXPR_TEX_H = 3,    // height of the texture `varname`
    QV_TARN_EXPR_OP2 = 4,      // `op`: one of + - * / % > < =
    QV_TARN_EXPR_OP1 = 5,      // `op`: !
    QV_TARN_EXPR_VAR = 6,      // the parameter `varname`
};

struct qv_tarn_expr_item {
    qv_tarn_expr_kind kind;
    float cval;
    qv_str varname; // a slice of the hook's copy of the text
    char op;
};

// Reverse Polish order.
struct qv_tarn_expr {
    qv_tarn_expr_item items[MAX_SHEXP_SIZE];
};

// One hook pass. Names, description and code are slices of the hook's copy
// of the text; unused name slots are empty.
struct qv_tarn_pass {
    uint32_t exec_stages; // qv_hook_stage bits of its HOOK names
    qv_str description;   // default "unknown user shader"
    qv_str hook_names[QV_TARN_MAX_HOOKS];
    qv_str bind_names[QV_TARN_MAX_BINDS];
    qv_str save_name;     // empty: the result replaces the hooked texture
    qv_str code;          // the GLSL, which defines hook()
    float offset[2];
    bool align_offset;
    int components;       // 0: keep the hooked texture's
    qv_tarn_expr width_expr;  // default: HOOKED.w
    qv_tarn_expr height_expr; // default: HOOKED.h
    qv_tarn_expr when_expr;   // default: 1.0
    bool compute;
    int block_w, block_h;
    int threads_w, threads_h;
};

// A texture saved by a pass (or a stage) for later passes of the frame.
struct qv_tarn_saved_tex {
    qv_str name;
    qv_tex tex;
    qv_rect2df rect;
    qv_color_repr repr;
    qv_color_space color;
    int components;
};

struct qv_tarn_hook_priv {
    qv_log log;
    qv_gpu gpu;
    void *alloc; // owns everything below (the hook's own block)
    qv_array<qv_tarn_pass> hook_passes;
    qv_array<qv_hook_param> hook_params;
    qv_array<qv_shader_desc> descriptors; // named textures and buffers with their objects
    uint32_t save_stages;                 // stages whose textures other passes read
    qv_array<qv_tarn_saved_tex> pass_textures; // cleared before each frame
    int frame_count;      // executed passes, read by passes as "frame"
    qv_shader trc_helper; // builds the linearisation functions
    uint64_t prng_state[4];
    qv_str text;          // the copy of the source text, terminated
};

// The hook and its private state, one zero-filled root allocation.
struct qv_tarn_hook : qv_hook {
    qv_tarn_hook_priv state; // what the hook's `priv` points at
};

inline qv_tarn_hook_priv *qv_tarn_priv_of(void *priv)
{
    return static_cast<qv_tarn_hook_priv *>(priv);
}

// The fixed seed every parsed hook's generator starts from.
extern const uint64_t qv_tarn_prng_seed[4];

// The stage bit of a dialect name ("MAIN" gives QV_HOOK_MAINPRESUB); 0 for
// any other name. Byte for byte, case-sensitive.
uint32_t qv_tarn_stage_bit(qv_str name);

// Parses a blank-separated expression of at most MAX_SHEXP_SIZE tokens into
// `out` (every unused slot an end item); false, leaving *out unchanged, when
// it is malformed.
bool qv_tarn_parse_expr(qv_str text, qv_tarn_expr *out);

// Parses the first blank-separated token of `text` as a value of `type`, with
// nothing but whitespace after it; logs "Failed parsing variable data: ..."
// and returns false otherwise.
bool qv_tarn_parse_param_value(qv_log log, qv_str text, qv_var_type type,
                               qv_hook_param_value *out);

// ---------------------------------------------------------------------------
// The hook runtime

// What an expression is evaluated against: the hook's state, the stage's run
// parameters and the texture currently standing for HOOKED.
struct qv_tarn_eval_ctx {
    const qv_tarn_hook_priv *priv;
    const qv_hook_run_params *params;
    const qv_tarn_saved_tex *hooked;
};

// Empties the textures saved during the last frame; the counter behind
// "frame" and the generator go on.
void qv_tarn_hook_reset(void *priv);

// Runs every pass of the hook that hooks params->stage.
qv_hook_result qv_tarn_hook_run(void *priv, const qv_hook_run_params *params);

// Evaluates a Reverse Polish expression; false (with a warning) on an
// illegal operation, an unknown name or a malformed stack.
bool qv_tarn_eval_expr(const qv_tarn_eval_ctx *ctx, const qv_tarn_expr *expr, float *out);

// Saves `tex` under its name, replacing an entry of the same name.
void qv_tarn_save_pass_tex(qv_tarn_hook_priv *p, const qv_tarn_saved_tex &tex);

// The next number of the hook's xoshiro256+ generator, in [0, 1).
float qv_tarn_prng_step(uint64_t state[4]);
