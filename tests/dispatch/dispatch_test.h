// Shared parts of the dispatcher tests: a fixture holding a logger, a test
// GPU and a dispatcher (every text it produced must compile), and small
// shader builders.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dispatch.h"
#include "support/dispatch_gpu.h"

class DispatchTest : public ::testing::Test {
protected:
    log_capture log{ QV_LOG_DEBUG };
    std::unique_ptr<dispatch_gpu> rec;
    qv_dispatch dp = nullptr;

    void start(const recording_gpu_config &cfg)
    {
        rec = std::make_unique<dispatch_gpu>(log.log(), cfg);
        dp = qv_dispatch_create(log.log(), rec->gpu);
    }

    void TearDown() override
    {
        if (rec) {
            EXPECT_TRUE(all_compile(*rec));
        }
        qv_dispatch_destroy(&dp);
        rec.reset();
    }

    // A shader whose colour is `expr` (recorded by value).
    qv_shader colour_shader(const char *expr = "vec4(0.25, 0.5, 0.75, 1.0)")
    {
        qv_shader sh = qv_dispatch_begin(dp);
        EXPECT_TRUE(qv_shader_require(sh, QV_SHADER_SIG_NONE, 0, 0));
        qv_str_builder_printf(sh->body, "vec4 color = %s;\n", expr);
        return sh;
    }

    bool finish(qv_shader sh, qv_tex target, qv_rect2d rect = {},
                const qv_blend_params *blend = nullptr)
    {
        qv_dispatch_params params = {};
        params.shader = &sh;
        params.target = target;
        params.rect = rect;
        params.blend_params = blend;
        const bool ok = qv_dispatch_finish(dp, &params);
        EXPECT_EQ(sh, nullptr) << "the dispatch consumes the shader";
        return ok;
    }

    int pass_creates() const { return (int) rec->passes.size(); }
};

// The float values of `n` floats at `offset` of `data`.
inline std::vector<float> floats_at(const std::vector<uint8_t> &data, size_t offset, int n)
{
    std::vector<float> out((size_t) n);
    if (offset + (size_t) n * 4 <= data.size())
        memcpy(out.data(), data.data() + offset, (size_t) n * 4);
    return out;
}
