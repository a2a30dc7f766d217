// What backends call when their graphics API cannot serve a request directly:
// staged and texel-buffer transfers, host geometry, the deep copy of pass
// parameters, and the blit and byte-swap shaders. All of it is written in
// terms of the checked front-end calls and the GPU's emulation dispatcher.
#pragma once

#include <cstddef>

#include <vorerovez/gpu.h>

#include "gpu.h"

// ---------------------------------------------------------------------------
// Transfers. Each takes the request as a backend's tex_upload or tex_download
// slot receives it: checked, with the box and the pitches filled in.

// Serves a host-memory upload from a buffer: the request's own buffer when it
// names one, else an import of the caller's memory (with a callback, from
// 32769 bytes, where the GPU imports host pointers) or a staging copy.
bool qv_tex_upload_via_buf(qv_gpu gpu, const qv_tex_transfer_params *params);

// The same for downloads. Without a callback it returns once the data is in
// the caller's memory; with one, the callback runs after that.
bool qv_tex_download_via_buf(qv_gpu gpu, const qv_tex_transfer_params *params);

// Transfers between a texel buffer (whose element format is one component of
// the texture's format) and a storable texture by compute shader, for formats
// whose host layout differs from the GPU's. The request must carry a buffer;
// its offset must be a multiple of the format's texel alignment.
bool qv_tex_upload_texel(qv_gpu gpu, const qv_tex_transfer_params *params);
bool qv_tex_download_texel(qv_gpu gpu, const qv_tex_transfer_params *params);

// ---------------------------------------------------------------------------
// Passes

// Runs a raster pass whose vertices or indices are host data by moving them
// into temporary buffers first; any other run goes to qv_pass_run as it is.
void qv_pass_run_vbo(qv_gpu gpu, const qv_pass_run_params *params);

// Bytes of host vertex data a run reads: vertex_count vertices, or with host
// indices as many as the largest index used names (at least one).
size_t qv_vertex_data_size(const qv_pass_run_params *params);

// A deep copy of `params` owned by `parent`: every text, array and name is
// its own. The cached program and the constant data are cleared.
qv_pass_params qv_pass_params_copy(void *parent, const qv_pass_params *params);

// ---------------------------------------------------------------------------
// Blit and byte-swap shaders. The blits take the parameters that the front
// end hands to a backend's tex_blit slot (boxes filled in).

// A blit by compute shader into a storable destination. False when the
// textures do not allow it or the shader cannot be set up; the caller logs.
bool qv_tex_blit_compute(qv_gpu gpu, const qv_tex_blit_params *params);

// A blit by fragment shader between 2-D textures of float-sampled formats
// (the caller guarantees both); the result of the dispatch.
bool qv_tex_blit_raster(qv_gpu gpu, const qv_tex_blit_params *params);

// A copy between storage buffers that reverses the byte order of every
// 16-bit or 32-bit word. Every field defaults to 0 (NULL).
struct qv_buf_copy_swap_params {
    qv_buf src;        // storable; required
    size_t src_offset; // a multiple of 4
    qv_buf dst;        // storable; may be `src` at the same offset; required
    size_t dst_offset; // a multiple of 4
    size_t size;       // bytes, a multiple of 4
    int wordsize;      // 2 or 4; required
};

// False after a failed check or when the shader cannot be set up.
bool qv_buf_copy_swap(qv_gpu gpu, const qv_buf_copy_swap_params *params);
