// Test fixtures for GPU front-end tests: a logger that keeps every message,
// and a backend that fills all 29 slots, accepts every request (passes
// included) and records which slots were called with what.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <vorerovez/gpu.h>
#include <vorerovez/log.h>

struct log_line {
    int level;
    std::string msg;
};

// A logger at `level` whose messages are kept in order.
class log_capture {
public:
    explicit log_capture(int level = QV_LOG_TRACE);
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    qv_log log() const { return log_; }
    std::vector<log_line> lines() const;
    void clear();

    // Index of the first message equal to `msg` (at `level`, unless -1), or -1.
    int find(const std::string &msg, int level = -1) const;
    // Index of the first message containing `part`, or -1.
    int find_part(const std::string &part) const;
    int count_level(int level) const;
    // Every message, one per line, for failure output.
    std::string dump() const;

private:
    static void callback(void *priv, int level, const char *msg);
    mutable std::mutex mutex_;
    std::vector<log_line> lines_;
    qv_log log_ = nullptr;
};

// Formats the recording backend offers when the configuration lists none:
// "rgba8" (every capability, modifiers LINEAR and INTEL 0x1), "rg8", "r8"
// (sampleable, blittable and host-readable only), "r32u" (texel_align 4,
// storable and a storage texel format, without read-write), "opaque" and the planar "g8_br8_420" (opaque
// itself, planes r8 and rg8) and "opaque_planar" (opaque planes).
struct recording_gpu_config {
    qv_glsl_version glsl;
    qv_gpu_limits limits;
    qv_gpu_handle_caps export_caps;
    qv_gpu_handle_caps import_caps;
    uint8_t uuid[16];
    int pci[4];
    const qv_fmt_t *formats; // copied; NULL for the built-in list
    int num_formats;
    bool shared_namespace;   // every descriptor type in namespace 0
    bool unmapped_buffers;   // host_mapped buffers come back without data
    bool refuse_passes;      // pass_create returns NULL
};

// Compute, 1024 of everything, callbacks, buffer transfers, 1-D/3-D blits,
// all handle kinds importable and exportable except for syncs (FD only).
recording_gpu_config recording_gpu_default_config();

qv_gpu recording_gpu_create(qv_log log, const recording_gpu_config &cfg);
void recording_gpu_destroy(qv_gpu *gpu);

// Names of the slots called since creation or the last clear, in order.
// Buffer creation may be called from several threads at once.
std::vector<std::string> recording_gpu_calls(qv_gpu gpu);
void recording_gpu_clear(qv_gpu gpu);

// The parameters the last transfer, blit, pass run and buffer creation
// reached the backend with.
qv_tex_transfer_params recording_gpu_last_transfer(qv_gpu gpu);
qv_tex_blit_params recording_gpu_last_blit(qv_gpu gpu);
qv_pass_run_params recording_gpu_last_run(qv_gpu gpu);
qv_buf_params recording_gpu_last_buf_params(qv_gpu gpu);
