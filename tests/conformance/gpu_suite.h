// The conformance suite: front-end cases written once against qv_gpu and run
// on every GPU this machine has. A backend joins by adding its factory to the
// list in gpu_suite.cpp.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/gpu.h>
#include <vorerovez/log.h>

struct gpu_factory {
    const char *name;              // test-name suffix, e.g. "vulkan"
    // Makes the GPU (NULL when the backend is unavailable here) and returns
    // an opaque owner passed back to destroy.
    qv_gpu (*create)(qv_log log, void **owner);
    void (*destroy)(void **owner);
    // Driver messages (validation, debug output) of warning level or above
    // since the last call; the suite fails a test on any.
    int (*take_driver_messages)(void *owner);
};

// Whether the GPU has 32-bit float textures ("rgba32f") that can be sampled,
// rendered to and read back: the pixel checks of the suite compare floats
// read back from such textures.
inline bool suite_has_float_textures(qv_gpu gpu)
{
    qv_fmt fmt = qv_find_named_fmt(gpu, "rgba32f");
    const unsigned need = QV_FMT_CAP_SAMPLEABLE | QV_FMT_CAP_RENDERABLE | QV_FMT_CAP_HOST_READABLE;
    return fmt && (fmt->caps & need) == need;
}

// Skips the current test on a GPU without such float textures.
#define QV_SKIP_WITHOUT_FLOAT_TEXTURES() \
    do { \
        if (!suite_has_float_textures(gpu)) \
            GTEST_SKIP() << "needs rgba32f textures that are sampleable, renderable and host-readable"; \
    } while (0)

// Capabilities that some cases need and some GPUs lack (GLES has neither
// buffers nor compute shaders, for instance).
inline bool suite_has_compute(qv_gpu gpu)
{
    return gpu->glsl.compute;
}

inline bool suite_has_buffers(qv_gpu gpu)
{
    return gpu->limits.max_buf_size > 0;
}

inline bool suite_has_uniform_buffers(qv_gpu gpu)
{
    return suite_has_buffers(gpu) && gpu->limits.max_ubo_size > 0;
}

inline bool suite_has_storage_buffers(qv_gpu gpu)
{
    return suite_has_buffers(gpu) && gpu->limits.max_ssbo_size > 0;
}

// Whether the named format exists and can be bound as a storage image.
inline bool suite_has_storable(qv_gpu gpu, const char *name)
{
    qv_fmt fmt = qv_find_named_fmt(gpu, name);
    return fmt && (fmt->caps & QV_FMT_CAP_STORABLE);
}

// Skips the current test unless `has` holds; `what` names the capability.
#define QV_SKIP_WITHOUT(has, what) \
    do { \
        if (!(has)) \
            GTEST_SKIP() << "needs " << (what); \
    } while (0)

// Every factory the suite runs on.
const std::vector<gpu_factory> &gpu_factories(void);

class GpuTest : public ::testing::TestWithParam<gpu_factory> {
protected:
    void SetUp() override;    // skips when the backend is unavailable
    void TearDown() override; // fails on any driver message
    qv_log log = nullptr;
    qv_gpu gpu = nullptr;
    void *owner = nullptr;
};

// Instantiates a GpuTest-derived suite on every factory.
#define QV_GPU_SUITE(suite) \
    INSTANTIATE_TEST_SUITE_P(All, suite, ::testing::ValuesIn(gpu_factories()), \
                             [](const auto &info) { return std::string(info.param.name); })
