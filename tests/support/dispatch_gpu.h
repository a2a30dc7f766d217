// Test fixtures of the dispatcher: the recording backend with deep records of
// what a dispatcher exercises (created passes and their texts, runs with
// their values, buffer writes, queued timer results), GPU configurations,
// and the compile check of generated GLSL.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/gpu.h>

#include "support/glsl_compile.h"
#include "support/test_gpu.h"

// What one pass_create call received (refused calls included).
struct recorded_pass {
    qv_glsl_version glsl; // of the GPU the text is meant for
    qv_pass_type type;
    std::string vertex_shader, glsl_shader;
    std::vector<std::string> var_names, desc_names, attrib_names;
    std::vector<qv_var> variables;
    std::vector<qv_desc> descriptors;
    std::vector<qv_constant> constants;
    std::vector<uint8_t> constant_data;
    size_t push_constants_size;
    std::vector<qv_vertex_attrib> attribs;
    size_t vertex_stride;
    qv_prim_type vertex_type;
    std::string target_format;
    bool blend;
    qv_blend_params blend_params;
    bool load_target;
    std::vector<uint8_t> given_program; // the cached program it was handed
    std::vector<uint8_t> program;       // the program blob the pass reports
};

// What one run reached the backend with.
struct recorded_run {
    int pass; // index into the recorded passes
    std::vector<std::pair<int, std::vector<uint8_t>>> updates; // index, host bytes
    std::vector<uint8_t> push_constants;
    std::vector<uint8_t> constant_data;
    std::vector<const void *> bindings;
    int groups[3];
    qv_rect2d scissors;
    int vertex_count;
    std::vector<uint8_t> vertex_data;
    qv_tex target;
    qv_timer timer;
};

// Formats of the test GPUs: "rgba8" (every capability, gatherable), "rgba16"
// (renderable and storable, no read-write), "rg32f" (vertex and sampled),
// "rgba32f" (also storable and texel buffers), "r32u" (integer: sampled,
// storable, vertex, texel buffers).
const qv_fmt_t *dispatch_test_formats(int *count);

// A Vulkan GLSL 450 GPU: 128 bytes of push constants, no plain uniforms.
recording_gpu_config vulkan_config();
// A desktop GLSL 450 GPU: plain uniforms and a uniform buffer.
recording_gpu_config gl_config();

class dispatch_gpu : public test_gpu_hooks {
public:
    dispatch_gpu(qv_log log, const recording_gpu_config &cfg);
    ~dispatch_gpu() override;
    dispatch_gpu(const dispatch_gpu &) = delete;
    dispatch_gpu &operator=(const dispatch_gpu &) = delete;

    qv_gpu gpu = nullptr;
    std::deque<recorded_pass> passes;
    std::vector<recorded_run> runs;
    // The backend's own records.
    std::vector<recorded_write> &writes;
    std::deque<uint64_t> &timings; // what timer_query returns, then 0
    bool &refuse;                  // pass_create fails
    bool give_programs = false;    // passes report a program blob

    // A renderable, sampleable (and, when the format allows, storable) 2-D
    // texture destroyed with the fixture.
    qv_tex texture(int w, int h, const char *format = "rgba8");

    bool pass_created(qv_gpu gpu, int index, const qv_pass_params &params,
                      qv_pass_params &copy) override;
    void pass_ran(qv_gpu gpu, int index, const qv_pass_params &pass,
                  const qv_pass_run_params &params) override;

private:
    std::vector<qv_tex> textures_;
};

// Every text of every recorded pass compiles.
::testing::AssertionResult all_compile(const dispatch_gpu &gpu);

// The text of the first "<stage> shader source:" dump in the captured log.
std::string logged_source(const log_capture &log, const std::string &stage);
