// The test backend every unit test and benchmark builds on: one operation
// table filling all 29 slots, configured for what a test needs.
//
// By default it accepts every request (passes included), moves no data and
// records which slots were called with what ("recording"). With host_memory
// its textures and buffers hold their bytes in host memory, host pointers can
// be imported, host-memory transfers, blits and host vertex data go through
// the emulation fallbacks, and buffer transfers may complete late, when
// polled or finished ("host-memory"). Fixtures that record passes and runs in
// their own form attach hooks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <vorerovez/gpu.h>
#include <vorerovez/log.h>

#include "support/log_capture.h"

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

    bool quiet;              // keeps no records (call names, parameters)
    bool no_timers;          // timer_create is left out: no timer is made
    bool healthy;            // gpu_is_failed answers false (else true)
    uint64_t timer_result;   // what timer_query returns once `timings` ran out (default
                             // 0, as a drained timer answers)
    bool record_writes;      // buffer writes are kept with their bytes

    bool host_memory;        // textures and buffers own host memory (see above)
    bool late_completion;    // buffer transfers complete when polled or finished
    bool refuse_import;      // host-pointer imports fail with an error
    bool raster_blit;        // blits run qv_tex_blit_raster, else the compute blit
};

// Compute, 1024 of everything, callbacks, buffer transfers, 1-D/3-D blits,
// all handle kinds importable and exportable except for syncs (FD only).
recording_gpu_config recording_gpu_default_config();

struct recorded_write {
    qv_buf buf;
    size_t offset;
    std::vector<uint8_t> data;
};

// What the backend keeps besides the call names; fixtures expose parts.
struct test_gpu_records {
    std::vector<qv_buf_params> buf_creates; // every buffer creation seen
    std::vector<recorded_write> writes;     // with record_writes
    std::deque<uint64_t> timings;           // what timer_query returns first
    std::vector<std::function<void()>> pending; // late work: transfers, destroys
    int live_bufs = 0;                      // created and not yet freed
    int busy_polls = 0;                     // buf_poll answers busy this often first
    int polls = 0;                          // buf_poll calls (host memory)
    bool last_blit_ok = false;              // result of the last fallback blit
    bool refuse_passes = false;             // pass_create returns NULL
};

// Per-fixture records of passes and runs. `index` counts pass creations,
// refused ones included.
class test_gpu_hooks {
public:
    virtual ~test_gpu_hooks() = default;
    // `copy` is the pass's own deep copy of `params`; false refuses the pass.
    virtual bool pass_created(qv_gpu gpu, int index, const qv_pass_params &params,
                              qv_pass_params &copy)
    {
        return true;
    }
    virtual void pass_ran(qv_gpu gpu, int index, const qv_pass_params &pass,
                          const qv_pass_run_params &params)
    {
    }
};

qv_gpu recording_gpu_create(qv_log log, const recording_gpu_config &cfg);
void recording_gpu_destroy(qv_gpu *gpu);
void recording_gpu_set_hooks(qv_gpu gpu, test_gpu_hooks *hooks);
test_gpu_records &recording_gpu_records(qv_gpu gpu);
// Runs every pending transfer (with its callback) and deferred destroy.
void recording_gpu_complete(qv_gpu gpu);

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

// The host memory of a texture or buffer of a host_memory backend.
uint8_t *recording_gpu_tex_mem(qv_tex tex);
uint8_t *recording_gpu_buf_mem(qv_buf buf);

// The dummy GPU with its transfer slots serving host memory through the
// staging fallbacks, as a backend without host transfers would.
qv_gpu staged_dummy_gpu(qv_log log);
