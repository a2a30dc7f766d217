// Test helpers of the shader builder: a capturing logger, dummy GPUs with
// chosen limits, and the compile check of a shader's text.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/dummy.h>

#include "shaders.h"

struct LogLine {
    int level;
    std::string text;
};

struct CapturingLog {
    std::vector<LogLine> lines;
    qv_log log = nullptr;

    explicit CapturingLog(int level = QV_LOG_TRACE);
    ~CapturingLog();
    CapturingLog(const CapturingLog &) = delete;
    CapturingLog &operator=(const CapturingLog &) = delete;

    // Lines of exactly this text at this level.
    int count(int level, const std::string &text) const;
    // Lines at `level` or more important.
    int count_at_most(int level) const;
    std::string dump() const;
};

// A dummy GPU with its defaults, changed by `edit` when given.
struct TestGpu {
    qv_gpu gpu = nullptr;
    explicit TestGpu(qv_log log, void (*edit)(qv_gpu_dummy_params &) = nullptr);
    ~TestGpu();
    TestGpu(const TestGpu &) = delete;
    TestGpu &operator=(const TestGpu &) = delete;
};

// Compiles the finalised shader (with the SPIR-V front, as Vulkan GLSL 450):
// its variables in one uniform block, its descriptors, constants and vertex
// attributes declared, and a main() that calls the shader's function.
// `sampler` is the type of the sampler argument of a sampler-input shader.
::testing::AssertionResult compiles(const qv_shader_result *res, const char *sampler = "sampler2D");
