// Pixel checks of the shader stages: a GPU of the suite with a dispatcher,
// float textures filled from and read back into host arrays, and a shader
// dispatched into a target. Stage tests build their shader with the stage
// functions, run it here and compare what the GPU computed with an
// independent reference.
#pragma once

#include <cstdint>
#include <vector>

#include <vorerovez/dispatch.h>
#include <vorerovez/gpu.h>

#include "conformance/gpu_suite.h"

class StageTest : public GpuTest {
protected:
    void SetUp() override;    // GpuTest's, then the dispatcher
    void TearDown() override; // destroys every texture made here, then GpuTest's

    // Whether the tests compare floats read back from rgba32f textures; such
    // tests are skipped on a GPU without them.
    virtual bool needs_float_textures() const { return true; }

    // A 2-D texture of the named format ("rgba32f", "r16", ...), sampleable,
    // renderable where the format allows, storable where it allows, host
    // readable and writable, filled from `data` (tight rows of the format's
    // host layout) when given. Destroyed by TearDown. Fails the test on error.
    qv_tex texture(const char *format, int w, int h, const void *data = nullptr);

    // rgba32f texture from w * h * 4 floats.
    qv_tex rgba32f(int w, int h, const std::vector<float> &rgba);

    // Every texel of the texture, in the format's host layout.
    std::vector<uint8_t> read_bytes(qv_tex tex);
    // Every texel as floats (the texture must be rgba32f, r32f ...: 32-bit float host layout).
    std::vector<float> read_floats(qv_tex tex);

    // A new shader of the dispatcher.
    qv_shader begin();
    // Dispatches `sh` into the whole `target` (consumed); true when the pass ran.
    bool run(qv_shader sh, qv_tex target);

    qv_dispatch dp = nullptr;
    std::vector<qv_tex> textures;
};

// Peak signal-to-noise ratio in dB of `got` against `want` for signals with
// peak 1.0 (infinity when equal).
double psnr(const std::vector<float> &got, const std::vector<float> &want);
