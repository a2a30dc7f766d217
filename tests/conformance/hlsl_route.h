// A Vulkan GPU that runs every fragment and compute stage through the
// Direct3D 11 HLSL translation and back, so the HLSL's pixels can be checked
// on a real driver.
#pragma once

#include <vorerovez/gpu.h>
#include <vorerovez/log.h>

struct hlsl_route;

// Makes `gpu` (a Vulkan GPU, not used by a dispatcher yet) look like a
// Direct3D 11 GPU to the dispatcher (no push constants, no specialization
// constants) and replaces its pass creation: the main stage becomes HLSL
// (d3d11_translate_hlsl), then SPIR-V (glslang's HLSL front end), then
// Vulkan GLSL with the pass's original bindings, before the real pass
// creation sees it. Failures are logged to `log`. NULL on failure.
hlsl_route *hlsl_route_install(qv_gpu gpu, qv_log log);

// Puts the original pass creation back and frees the route; NULL does
// nothing. The GPU must still be alive.
void hlsl_route_remove(hlsl_route **route);

// Stages that went through HLSL, and stages the route refused or failed,
// since the process started.
int hlsl_route_total_translated(void);
int hlsl_route_total_failed(void);
