// The host-memory fixture of the fallback tests: the test backend with host
// memory, host-pointer import and late completion (transfers complete only
// when polled or finished, running their callbacks then), blits through the
// fallbacks, and every pass creation and run recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/gpu.h>

#include "support/glsl_compile.h"
#include "support/test_gpu.h"

struct fallback_gpu_config {
    bool host_ptr_import = true; // QV_HANDLE_HOST_PTR among the buffer import caps
    bool refuse_import = false;  // host-pointer imports fail with an error
    bool constants = true;       // specialization constants (else literals)
    bool raster_blit = false;    // tex_blit runs qv_tex_blit_raster, else the compute blit
    uint32_t max_group_threads = 1024;
};

// Formats: "rgba8" (every capability), "r8", "r16" and "r32u" (texel-buffer
// element formats without read-write), "rgb8", "rgb16" and "rgb32u" (emulated:
// three components stored as four), "rg32f" (vertex).

// What one pass creation received.
struct fallback_pass {
    int index;
    qv_pass_type type;
    std::string glsl, vertex;
    std::vector<qv_desc> descs;
    std::vector<qv_vertex_attrib> attribs;
    size_t vertex_stride;
    std::map<int, uint32_t> constants; // constant id -> raw value
};

// What one run reached the backend with.
struct fallback_run {
    int pass;
    int groups[3];
    std::vector<const void *> bindings;
    int vertex_count;
    std::vector<uint8_t> vertices; // the vertex buffer's bytes from its offset
    std::vector<uint8_t> indices;  // the index buffer's bytes from its offset
    bool host_vertices, host_indices;
    qv_tex target;
};

// The configuration of the test backend this fixture runs on.
recording_gpu_config host_memory_config(const fallback_gpu_config &cfg = {});

class fallback_gpu : public test_gpu_hooks {
public:
    explicit fallback_gpu(qv_log log, const fallback_gpu_config &cfg = {});
    ~fallback_gpu() override;
    fallback_gpu(const fallback_gpu &) = delete;
    fallback_gpu &operator=(const fallback_gpu &) = delete;

    // Runs every pending transfer (with its callback) and deferred destroy.
    void complete();

    qv_gpu gpu = nullptr;
    fallback_gpu_config cfg;
    std::vector<fallback_pass> passes;
    std::vector<fallback_run> runs;
    // The backend's own records.
    std::vector<qv_buf_params> &buf_creates; // every buffer creation the backend saw
    int &live_bufs;                          // created and not yet freed
    int &busy_polls;                         // buf_poll answers busy this often first
    int &polls;                              // buf_poll calls
    bool &last_blit_ok;                      // result of the last fallback blit
    std::vector<std::function<void()>> &pending;

    // A texture of the named format destroyed with the fixture; `uses` are
    // the qv_tex_params flags sampleable, renderable, storable ("s", "r", "t"),
    // host_writable and host_readable are always set, blits always allowed.
    qv_tex texture(const char *format, int w, int h, int d, const char *uses = "srt");
    // A buffer destroyed with the fixture.
    qv_buf buffer(const qv_buf_params &params);

    static uint8_t *tex_mem(qv_tex tex) { return recording_gpu_tex_mem(tex); }
    static uint8_t *buf_mem(qv_buf buf) { return recording_gpu_buf_mem(buf); }

    bool pass_created(qv_gpu gpu, int index, const qv_pass_params &params,
                      qv_pass_params &copy) override;
    void pass_ran(qv_gpu gpu, int index, const qv_pass_params &pass,
                  const qv_pass_run_params &params) override;

private:
    std::vector<qv_tex> textures_;
    std::vector<qv_buf> buffers_;
};

// Every text of every pass the fixture created compiles.
::testing::AssertionResult all_compile(const fallback_gpu &gpu);
