// The stage fixture itself: a direct sample of a texture lands in the target
// unchanged (up to the rounding of linear filtering at texel centres), and a
// 2x nearest upscale repeats every texel exactly.
#include <gtest/gtest.h>

#include <vorerovez/shaders/sampling.h>

#include "conformance/stage_fixture.h"

namespace {

class StageFixture : public StageTest {};

TEST_P(StageFixture, DirectAndNearestSamplesReachTheTarget)
{
    const int w = 7, h = 5;
    std::vector<float> src((size_t) w * h * 4);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float) (i % 29) / 28.0f;
    qv_tex in = rgba32f(w, h, src);
    ASSERT_TRUE(in);

    qv_tex out = rgba32f(w, h, std::vector<float>((size_t) w * h * 4, -1.0f));
    qv_shader sh = begin();
    qv_sample_src s = {};
    s.tex = in;
    ASSERT_TRUE(qv_shader_sample_direct(sh, &s));
    ASSERT_TRUE(run(sh, out));
    std::vector<float> direct = read_floats(out);
    ASSERT_EQ(direct.size(), src.size());
    for (size_t i = 0; i < src.size(); i++)
        ASSERT_NEAR(direct[i], src[i], 1e-6) << "component " << i; // filtering at texel centres

    qv_tex big = rgba32f(2 * w, 2 * h, std::vector<float>((size_t) w * h * 16, -1.0f));
    sh = begin();
    s.new_w = 2 * w;
    s.new_h = 2 * h;
    ASSERT_TRUE(qv_shader_sample_nearest(sh, &s));
    ASSERT_TRUE(run(sh, big));
    std::vector<float> got = read_floats(big);
    for (int y = 0; y < 2 * h; y++)
        for (int x = 0; x < 2 * w; x++)
            for (int c = 0; c < 4; c++)
                ASSERT_EQ(got[((size_t) y * 2 * w + x) * 4 + c],
                          src[((size_t) (y / 2) * w + x / 2) * 4 + c])
                    << x << "," << y;
}

QV_GPU_SUITE(StageFixture);

} // namespace
