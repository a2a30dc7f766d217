// The ICC decode and encode stages on the dummy GPU: the text they emit
// compiles, the table they upload is the host-side table, and the host cache
// sees one entry per direction.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>

#include <vorerovez/shaders/icc.h>

#include "shaders/glsl_check.h"

// The tests call this directly to build the table they expect. Such a call also goes through the
// cache_save callback, so it adds an entry to StageTest::saved just as a stage's own fill does.
void qv_icc_fill_lut(qv_icc_object icc, bool decode, void *data, int w, int h, int d);

namespace {

// Little CMS is asked twice: with a null buffer the call stores the needed size in n, and the
// second call then writes the profile into a vector of that size.
std::vector<uint8_t> srgb_bytes()
{
    cmsHPROFILE prof = cmsCreate_sRGBProfile();
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(prof, nullptr, &n);
    std::vector<uint8_t> out(n);
    cmsSaveProfileToMem(prof, out.data(), &n);
    cmsCloseProfile(prof);
    return out;
}

// One call of the cache_save callback. The bytes are copied, so a record stays readable whatever
// becomes of the buffer the callback was given.
struct Saved {
    uint64_t signature;
    std::vector<uint8_t> data;
};

// googletest builds a new fixture for each test, so log and saved start empty. TearDown runs
// before the members are destroyed, which means the ICC object is closed while the log, the
// profile bytes and the fixture pointer it was given still exist.
struct StageTest : ::testing::Test {
    CapturingLog log;
    std::vector<uint8_t> bytes = srgb_bytes();
    std::vector<Saved> saved;
    qv_icc_object icc = nullptr;

    // Takes params by value, so the two cache fields set here do not reach the caller's copy. It
    // returns void because ASSERT_NE needs a void function.
    void open(qv_icc_params params = qv_icc_default_params)
    {
        qv_icc_profile prof = {};
        prof.data = bytes.data();
        prof.len = bytes.size();
        // Must follow the assignments of data and len, since the struct is zeroed until then.
        qv_icc_profile_compute_signature(&prof);
        params.cache_priv = this;
        // The lambda captures nothing and gets the fixture back through priv, which cache_priv set
        // to this.
        params.cache_save = [](void *priv, uint64_t sig, const void *data, size_t size) {
            auto *t = static_cast<StageTest *>(priv);
            const auto *p = static_cast<const uint8_t *>(data);
            t->saved.push_back({ sig, std::vector<uint8_t>(p, p + size) });
        };
        icc = qv_icc_open(log.log, &prof, &params);
        ASSERT_NE(icc, nullptr) << log.dump();
    }

    void TearDown() override { qv_icc_close(&icc); }

    // A null gpu is allowed here: FailuresMarkTheShader passes one to provoke the stage's error.
    static qv_shader shader(qv_log log, qv_gpu gpu)
    {
        qv_shader_params sp = {};
        sp.gpu = gpu;
        return qv_shader_alloc(log, &sp);
    }
};

// Returns the first sampled texture among the descriptors, or null when there is none. The pointer
// points into res, so it must not be used once the shader is reset or freed.
const qv_shader_desc *lut_texture(const qv_shader_result *res)
{
    for (int i = 0; i < res->num_descriptors; i++)
        if (res->descriptors[i].desc.type == QV_DESC_SAMPLED_TEXTURE)
            return &res->descriptors[i];
    return nullptr;
}

} // namespace

TEST_F(StageTest, DecodeAndEncodeCompileAndUploadTheTable)
{
    qv_icc_params params = qv_icc_default_params;
    // Nine entries per side keep the table small: 9 * 9 * 9 * 4 = 2916 values, or 5832 bytes at 16
    // bits.
    params.size_r = params.size_g = params.size_b = 9;
    open(params);
    TestGpu gpu(log.log);

    for (bool decode : { true, false }) {
        SCOPED_TRACE(decode ? "decode" : "encode");
        // Both directions share one fixture, so the records of the decode pass must go before the
        // counts below can hold for encode.
        saved.clear();
        qv_shader_obj obj = nullptr;
        qv_shader sh = shader(log.log, gpu.gpu);
        // Starts as unknown so that the values compared below must have been written by
        // qv_icc_decode.
        qv_color_space csp = qv_color_space_unknown;
        if (decode)
            qv_icc_decode(sh, icc, &obj, &csp);
        else
            qv_icc_encode(sh, icc, &obj);
        ASSERT_FALSE(qv_shader_is_failed(sh)) << log.dump();

        const qv_shader_result *res = qv_shader_finalize(sh);
        ASSERT_NE(res, nullptr);
        EXPECT_TRUE(compiles(res));
        EXPECT_STREQ(res->description, "ICC 3DLUT");
        const std::string text = res->glsl;
        // The stage has to open its block with a comment naming its direction, followed directly
        // by the brace.
        EXPECT_NE(text.find(decode ? "// qv_icc_decode\n{\n" : "// qv_icc_encode\n{\n"),
                  std::string::npos) << text;
        if (decode) {
            EXPECT_EQ(csp.primaries, icc->approx_primaries);
            EXPECT_EQ(csp.transfer, QV_COLOR_TRANSFER_LINEAR);
            EXPECT_TRUE(qv_hdr_metadata_equal(&csp.hdr, &icc->csp.hdr));
        }

        // The uploaded texture is the host-side 16-bit table itself, in a
        // 16-bit unsigned-normalised format that filters linearly.
        const qv_shader_desc *desc = lut_texture(res);
        ASSERT_NE(desc, nullptr);
        qv_tex tex = (qv_tex) desc->binding.object;
        EXPECT_EQ(tex->params.w, 9);
        EXPECT_EQ(tex->params.h, 9);
        EXPECT_EQ(tex->params.d, 9);
        const qv_fmt fmt = tex->params.format;
        // These are fatal checks because the raw copy below relies on this layout: four 16-bit
        // components make 8 bytes per texel.
        ASSERT_EQ(fmt->type, QV_FMT_UNORM);
        ASSERT_EQ(fmt->num_components, 4);
        ASSERT_EQ(fmt->texel_size, 8u);
        EXPECT_EQ(fmt->host_bits[0], 16);
        EXPECT_TRUE(fmt->caps & QV_FMT_CAP_LINEAR);
        std::vector<uint16_t> got(9 * 9 * 9 * 4);
        std::vector<uint16_t> want(9 * 9 * 9 * 4);
        ASSERT_NE(qv_tex_dummy_data(tex), nullptr);
        // Reads the texels as one unpadded run, so a row of nine takes 72 bytes.
        memcpy(got.data(), qv_tex_dummy_data(tex), got.size() * sizeof(uint16_t));
        qv_icc_fill_lut(icc, decode, want.data(), 9, 9, 9);
        // Stops at the first difference and prints its index; i / 4 is the texel and i % 4 the
        // component.
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_EQ(got[i], want[i]) << i;
        // The stage ran first, so saved[0] is its table and saved[1] comes from the direct
        // qv_icc_fill_lut call above.
        ASSERT_EQ(saved.size(), 2u); // the stage's fill and ours
        EXPECT_EQ(saved[0].data.size(), want.size() * 2);
        EXPECT_EQ(memcmp(saved[0].data.data(), want.data(), saved[0].data.size()), 0);

        // The same request again reuses the table.
        qv_shader_reset(sh, nullptr);
        qv_shader_params sp = {};
        sp.gpu = gpu.gpu;
        // Hands the GPU back after the reset without parameters. A stage on a shader with no GPU
        // fails, as the cases in FailuresMarkTheShader show.
        qv_shader_reset(sh, &sp);
        if (decode)
            qv_icc_decode(sh, icc, &obj, nullptr);
        else
            qv_icc_encode(sh, icc, &obj);
        EXPECT_FALSE(qv_shader_is_failed(sh));
        // A second fill would have called cache_save again and made this 3. The reuse depends on
        // passing the same obj as before.
        EXPECT_EQ(saved.size(), 2u);

        qv_shader_free(&sh);
        qv_shader_obj_destroy(&obj);
    }
}

// A GPU whose 16-bit unsigned-normalised RGBA format cannot be filtered
// linearly gets the table as float entries, each the 16-bit value scaled to
// [0, 1], and the same 16-bit table goes to the host cache.
TEST_F(StageTest, FloatTableWithoutFilterable16BitFormat)
{
    qv_icc_params params = qv_icc_default_params;
    params.size_r = params.size_g = params.size_b = 9;
    open(params);
    TestGpu gpu(log.log);
    // The dummy GPU's formats are its own allocations; taking the filter
    // capability away from this one models a GPU that lacks it.
    auto *rgba16 = const_cast<qv_fmt_t *>(qv_find_named_fmt(gpu.gpu, "rgba16"));
    ASSERT_NE(rgba16, nullptr);
    // Has to happen before the stage runs, because the format is chosen when the table is
    // uploaded. The change stays with this test's own TestGpu.
    rgba16->caps = (qv_fmt_caps) (rgba16->caps & ~QV_FMT_CAP_LINEAR);

    qv_shader_obj obj = nullptr;
    qv_shader sh = shader(log.log, gpu.gpu);
    qv_icc_decode(sh, icc, &obj, nullptr);
    ASSERT_FALSE(qv_shader_is_failed(sh)) << log.dump();
    const qv_shader_result *res = qv_shader_finalize(sh);
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(compiles(res));
    const qv_shader_desc *desc = lut_texture(res);
    ASSERT_NE(desc, nullptr);
    qv_tex tex = (qv_tex) desc->binding.object;
    ASSERT_EQ(tex->params.format->type, QV_FMT_FLOAT);
    // Four 32-bit floats per texel, twice the size of the 16-bit form.
    ASSERT_EQ(tex->params.format->texel_size, 16u);

    std::vector<float> got(9 * 9 * 9 * 4);
    std::vector<uint16_t> want(9 * 9 * 9 * 4);
    memcpy(got.data(), qv_tex_dummy_data(tex), got.size() * sizeof(float));
    qv_icc_fill_lut(icc, true, want.data(), 9, 9, 9);
    // The comparison is exact, so the stage must round as this single-precision division does: 0
    // gives 0.0 and 65535 gives 1.0.
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(got[i], want[i] / 65535.0f) << i;
    ASSERT_EQ(saved.size(), 2u); // the stage's fill and ours
    // The cache entry keeps the 16-bit size of 5832 bytes, although the texture holds 11664.
    EXPECT_EQ(saved[0].data.size(), want.size() * 2);
    EXPECT_EQ(memcmp(saved[0].data.data(), want.data(), saved[0].data.size()), 0);
    qv_shader_free(&sh);
    qv_shader_obj_destroy(&obj);
}

TEST_F(StageTest, DirectionsUseComplementarySignatures)
{
    open();
    TestGpu gpu(log.log);
    // Two state objects are needed because one shader uses both tables at once; sharing one would
    // mix the two directions.
    qv_shader_obj dec_obj = nullptr, enc_obj = nullptr;
    qv_shader sh = shader(log.log, gpu.gpu);
    qv_icc_decode(sh, icc, &dec_obj, nullptr);
    qv_icc_encode(sh, icc, &enc_obj);
    ASSERT_FALSE(qv_shader_is_failed(sh)) << log.dump();
    const qv_shader_result *res = qv_shader_finalize(sh);
    EXPECT_TRUE(compiles(res));
    // Two stages with the same description are merged into one text with a count.
    EXPECT_STREQ(res->description, "ICC 3DLUT x2");
    ASSERT_EQ(saved.size(), 2u);
    // The decode stage ran first, so saved[0] is its entry. Complementing all 64 bits gives the
    // two directions different keys for the same profile and settings.
    EXPECT_EQ(saved[1].signature, ~saved[0].signature);
    // This test opens with the default parameters, so the side lengths are read from the opened
    // object. An entry takes 8 bytes: four components of 16 bits.
    const size_t entries = icc->params.size_r * icc->params.size_g * icc->params.size_b;
    EXPECT_EQ(saved[0].data.size(), entries * 8);
    qv_shader_free(&sh);
    qv_shader_obj_destroy(&dec_obj);
    qv_shader_obj_destroy(&enc_obj);
}

TEST_F(StageTest, FailuresMarkTheShader)
{
    qv_icc_params params = qv_icc_default_params;
    params.size_r = params.size_g = params.size_b = 9;
    open(params);
    // Neither a 3-D texture nor a uniform array holds the table.
    TestGpu small(log.log, [](qv_gpu_dummy_params &p) {
        // A side of 9 exceeds this limit of 4, which rules out the 3-D texture; the zero below
        // rules out the array.
        p.limits.max_tex_3d_dim = 4;
        p.limits.max_variable_comps = 0;
    });

    // Each row names the one error expected, whose prefix tells the direction. A null gpu or
    // with_icc set to false takes away one input, while small.gpu leaves the table nowhere to go.
    const struct {
        const char *name;
        qv_gpu gpu;
        bool decode;
        bool with_icc;
        const char *error;
    } cases[] = {
        { "no GPU", nullptr, true, true, "qv_icc_decode: failed generating LUT object" },
        { "no GPU, encode", nullptr, false, true, "qv_icc_encode: failed generating LUT object" },
        { "no storage", small.gpu, true, true, "qv_icc_decode: failed generating LUT object" },
        { "no object", small.gpu, false, false, "qv_icc_encode: no ICC object" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines of open() and of earlier cases, so the count of 1 below belongs to this
        // case alone.
        log.lines.clear();
        qv_shader_obj obj = nullptr;
        qv_shader sh = shader(log.log, c.gpu);
        // A known starting value, so that a failed decode which wrote to csp would show in the
        // comparison below.
        qv_color_space csp = qv_color_space_srgb;
        if (c.decode)
            qv_icc_decode(sh, c.with_icc ? icc : nullptr, &obj, &csp);
        else
            qv_icc_encode(sh, c.with_icc ? icc : nullptr, &obj);
        EXPECT_TRUE(qv_shader_is_failed(sh));
        EXPECT_EQ(log.count(QV_LOG_ERROR, c.error), 1) << log.dump();
        EXPECT_TRUE(qv_color_space_equal(&csp, &qv_color_space_srgb)); // untouched
        qv_shader_free(&sh);
        qv_shader_obj_destroy(&obj);
    }
    // The state object and colour space are null too; the test passes if the call simply returns.
    qv_icc_decode(nullptr, icc, nullptr, nullptr); // no shader: nothing
}
