// The stage test fixture: textures in and out of the GPU and one dispatch.
#include "conformance/stage_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>

// Gives each stage test a dispatcher on the suite's GPU and the helpers to fill a texture, run a
// shader into it and read the result back into host memory. Textures made through the helpers are
// recorded in `textures`, which TearDown empties while the GPU is still there; the dispatcher goes
// next and the base fixture last. A test builds a shader from begin(), passes it to run() with a
// target, then scores the floats it reads back with psnr().
void StageTest::SetUp()
{
    GpuTest::SetUp();
    if (IsSkipped() || !gpu)
        return;
    if (needs_float_textures())
        QV_SKIP_WITHOUT_FLOAT_TEXTURES();
    dp = qv_dispatch_create(log, gpu);
    ASSERT_TRUE(dp);
}

void StageTest::TearDown()
{
    if (gpu) {
        for (qv_tex &t : textures)
            qv_tex_destroy(gpu, &t);
    }
    textures.clear();
    qv_dispatch_destroy(&dp);
    GpuTest::TearDown();
}

qv_tex StageTest::texture(const char *format, int w, int h, const void *data)
{
    qv_fmt fmt = qv_find_named_fmt(gpu, format);
    EXPECT_TRUE(fmt) << "no format " << format;
    if (!fmt)
        return nullptr;
    qv_tex_params tp = {};
    tp.w = w;
    tp.h = h;
    tp.format = fmt;
    tp.sampleable = fmt->caps & QV_FMT_CAP_SAMPLEABLE;
    tp.renderable = fmt->caps & QV_FMT_CAP_RENDERABLE;
    tp.storable = fmt->caps & QV_FMT_CAP_STORABLE;
    tp.host_readable = fmt->caps & QV_FMT_CAP_HOST_READABLE;
    tp.host_writable = true;
    tp.initial_data = data;
    tp.debug_tag = "stage test texture";
    qv_tex tex = qv_tex_create(gpu, &tp);
    EXPECT_TRUE(tex) << "texture " << format << " " << w << "x" << h;
    if (tex)
        textures.push_back(tex);
    return tex;
}

qv_tex StageTest::rgba32f(int w, int h, const std::vector<float> &rgba)
{
    EXPECT_EQ(rgba.size(), (size_t) w * h * 4);
    return texture("rgba32f", w, h, rgba.data());
}

std::vector<uint8_t> StageTest::read_bytes(qv_tex tex)
{
    const qv_tex_params &p = tex->params;
    // A height of 0 counts as one row, so a 16 x 0 texture with 16-byte texels needs 256 bytes,
    // not none.
    std::vector<uint8_t> out((size_t) p.w * std::max(p.h, 1) * p.format->texel_size);
    qv_tex_transfer_params tp = {};
    tp.tex = tex;
    tp.ptr = out.data();
    EXPECT_TRUE(qv_tex_download(gpu, &tp));
    return out;
}

std::vector<float> StageTest::read_floats(qv_tex tex)
{
    std::vector<uint8_t> bytes = read_bytes(tex);
    std::vector<float> out(bytes.size() / sizeof(float));
    memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

qv_shader StageTest::begin()
{
    return qv_dispatch_begin(dp);
}

bool StageTest::run(qv_shader sh, qv_tex target)
{
    qv_dispatch_params dparams = {};
    dparams.shader = &sh;
    dparams.target = target;
    return qv_dispatch_finish(dp, &dparams);
}

double psnr(const std::vector<float> &got, const std::vector<float> &want)
{
    // Mismatched or empty signals score 0 dB, which fails a check for a positive minimum instead
    // of reading out of range.
    if (got.size() != want.size() || got.empty())
        return 0;
    double se = 0;
    for (size_t i = 0; i < got.size(); i++)
        se += ((double) got[i] - want[i]) * ((double) got[i] - want[i]);
    if (se == 0)
        return std::numeric_limits<double>::infinity();
    // With peak 1 the ratio is the inverse of the mean squared error: four values each off by 0.1
    // give se = 0.04 and 10 * log10(4 / 0.04) = 20 dB.
    return 10 * std::log10((double) got.size() / se);
}
