// Reading the compute texts of the fallbacks back on the CPU: work-group
// sizes, guards and constants, and small interpreters that carry out one
// recorded run of a byte-swap, texel-transfer or blit shader on the test
// backend's memory, the way the GPU would.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fallback_gpu.h"

// The work-group size of a compute text ("local_size_x" or "local_size_y"),
// 0 when absent.
int local_size(const std::string &text, char axis);

// The bound of the guard "if (gl_GlobalInvocationID.<axis> >= N)", or -1.
long long guard_bound(const std::string &text, char axis);

// The value of the constant `name` of the pass: a literal of the text or a
// specialization constant's recorded value.
long long constant_value(const fallback_pass &pass, const std::string &name);

// Evaluates the unsigned 32-bit expression `expr` over the variable `word`
// (hex and decimal literals with an optional "u", parentheses, &, |, << and
// >>, with C precedence).
uint32_t eval_word(const std::string &expr, uint32_t word);

// Carries out the run of a byte-swap pass on the buffers it binds.
::testing::AssertionResult run_swap(const fallback_pass &pass, const fallback_run &run);

// Carries out the run of a texel-transfer pass between the texture and the
// texel buffer it binds.
::testing::AssertionResult run_texel(const fallback_pass &pass, const fallback_run &run);

// What the run of a compute blit did to one destination texel.
struct blit_texel {
    int writes = 0;       // how often it was written
    bool sampled = false; // through a sampler (coord) or an image load (texel)
    double coord[3] = {}; // normalised source coordinate
    int texel[3] = {};    // source texel
};

// Carries out the run of a compute-blit pass; *out has one entry per
// destination texel, x fastest. Fails on a write outside the destination or
// an image load outside the source.
::testing::AssertionResult run_blit(const fallback_pass &pass, const fallback_run &run,
                                    std::vector<blit_texel> *out);
