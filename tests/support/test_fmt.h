// A plain texture format for the test backends: `comps` components of
// `depth` bits each, in order, tightly packed on the host.
#pragma once

#include "gpu.h"

inline qv_fmt_t qv_test_plain_fmt(const char *name, qv_fmt_type type, int comps, int depth,
                                  unsigned caps, const char *glsl_type = nullptr,
                                  const char *glsl_format = nullptr, uint64_t signature = 0)
{
    qv_fmt_t f = {};
    f.name = name;
    f.type = type;
    f.caps = (qv_fmt_caps) caps;
    f.num_components = comps;
    for (int i = 0; i < comps; i++) {
        f.component_depth[i] = depth;
        f.host_bits[i] = depth;
        f.sample_order[i] = i;
    }
    f.internal_size = f.texel_size = (size_t) (comps * depth / 8);
    f.texel_align = (size_t) (depth / 8);
    f.glsl_type = glsl_type;
    f.glsl_format = glsl_format;
    f.signature = signature;
    return f;
}
