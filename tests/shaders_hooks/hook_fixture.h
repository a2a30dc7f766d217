// Fixture of the hook runtime tests: a parsed user shader run through a
// dispatcher on the recording backend, with a texture pool standing in for
// the renderer's; every pass text the dispatcher made must compile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/shaders/hooks.h>

#include "dispatch.h"
#include "support/dispatch_gpu.h"
#include "shaders/custom/tarn.h"

class HookTest : public ::testing::Test {
protected:
    log_capture log{ QV_LOG_TRACE };
    std::unique_ptr<dispatch_gpu> rec;
    qv_dispatch dp = nullptr;
    const qv_hook *hook = nullptr;
    std::vector<qv_tex> handed_out; // by get_tex, in order
    bool refuse_tex = false;        // get_tex fails
    bool storable_tex = true;       // get_tex gives storable textures

    // Vulkan GLSL with push constants unless a suite asks for another GPU.
    virtual recording_gpu_config config() const { return vulkan_config(); }

    void SetUp() override
    {
        recording_gpu_config cfg = config();
        cfg.limits.max_tex_2d_dim = 4096;
        rec = std::make_unique<dispatch_gpu>(log.log(), cfg);
        dp = qv_dispatch_create(log.log(), rec->gpu);
    }

    void TearDown() override
    {
        EXPECT_TRUE(all_compile(*rec));
        qv_tarn_user_shader_destroy(&hook);
        for (qv_tex &t : pool_)
            qv_tex_destroy(rec->gpu, &t);
        qv_dispatch_destroy(&dp);
        rec.reset();
    }

    void parse(const std::string &text)
    {
        hook = qv_tarn_user_shader_parse(rec->gpu, text.data(), text.size());
        ASSERT_NE(hook, nullptr) << log.dump();
    }

    qv_tarn_hook_priv *priv() const { return qv_tarn_priv_of(hook->priv); }

    // The stage's record: a texture of w x h whose whole area is the image,
    // a 1920x1080 source crop and target.
    qv_hook_run_params stage(qv_hook_stage st, qv_tex tex)
    {
        qv_hook_run_params p = {};
        p.gpu = rec->gpu;
        p.dispatch = dp;
        p.get_tex = get_tex;
        p.priv = this;
        p.stage = st;
        p.tex = tex;
        p.rect = { 0.0f, 0.0f, (float) tex->params.w, (float) tex->params.h };
        p.repr = qv_color_repr_rgb;
        p.color = qv_color_space_srgb;
        p.components = 3;
        p.orig_color = &qv_color_space_bt709;
        p.src_rect = { 0.0f, 0.0f, 1920.0f, 1080.0f };
        p.dst_rect = { 0, 0, 1920, 1080 };
        return p;
    }

    qv_hook_result run(const qv_hook_run_params &p) { return hook->hook(hook->priv, &p); }

    // Text of the last created pass.
    std::string last_text() const
    {
        return rec->passes.empty() ? std::string() : rec->passes.back().glsl_shader;
    }

    bool logged(const std::string &msg) const { return log.find(msg) >= 0; }

private:
    std::vector<qv_tex> pool_;

    static qv_tex get_tex(void *priv, int w, int h)
    {
        auto *self = static_cast<HookTest *>(priv);
        if (self->refuse_tex)
            return nullptr;
        qv_tex_params params = {};
        params.w = w;
        params.h = h;
        params.format = qv_find_named_fmt(self->rec->gpu, "rgba8");
        params.sampleable = params.renderable = true;
        params.storable = self->storable_tex;
        qv_tex tex = qv_tex_create(self->rec->gpu, &params);
        self->pool_.push_back(tex);
        self->handed_out.push_back(tex);
        return tex;
    }
};
