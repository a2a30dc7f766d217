// HDR peak detection on a dummy GPU: the compute step's text and refusals,
// and the read-back of frame totals written into the dummy buffer, checked
// against a transcription of the smoothing rules with concrete numbers.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <vorerovez/shaders/colormap.h>

#include "shaders/glsl_check.h"

namespace {

// ST 2084 encoding of a luminance in cd/m2, the independent reference for the library's own
// rescaling. 10000 gives exactly 1, since c1 + c2 equals 1 + c3.
double pq_encode(double nits)
{
    const double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
    const double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
    const double y = std::pow(nits / 10000.0, m1);
    return std::pow((c1 + c2 * y) / (1.0 + c3 * y), m2);
}

// Byte-for-byte image of the buffer the compute step fills. PQ values are stored as integer codes,
// where 16383 stands for 1.0.
struct Totals {
    // sum_pq adds up one average per work group, so the frame's average is sum_pq / wg_count.
    uint32_t wg_count, sum_pq, max_pq;
    // 64 bins of 128 codes each, covering the upper half of the range: bin 0 starts at code 8192.
    uint32_t hist[64];
};
// (3 + 64) * 4 bytes. write() copies the struct whole, so padding or an extra field would shift
// what the library reads back.
static_assert(sizeof(Totals) == 268);

// A shader that is replaced for each pass, and a state object that lives through the whole test
// and ties a detection to its later read-back.
struct PeakFixture {
    CapturingLog log;
    std::unique_ptr<TestGpu> gpu;
    qv_shader sh = nullptr;
    qv_shader_obj state = nullptr;

    // `edit` adjusts the dummy GPU's limits before it is created. It is a plain function pointer,
    // so a lambda passed here cannot capture.
    explicit PeakFixture(void (*edit)(qv_gpu_dummy_params &) = nullptr, bool with_gpu = true)
    {
        if (with_gpu)
            gpu = std::make_unique<TestGpu>(log.log, edit);
        reset();
    }
    ~PeakFixture()
    {
        qv_shader_free(&sh);
        qv_shader_obj_destroy(&state);
    }
    // Keeps `state`, and with it the detection buffer and the smoothing history.
    void reset()
    {
        qv_shader_free(&sh);
        qv_shader_params params = {};
        params.gpu = gpu ? gpu->gpu : nullptr;
        sh = qv_shader_alloc(log.log, &params);
    }
    std::string body() const
    {
        qv_str s = qv_str_builder_exec(sh->body);
        return std::string((const char *) s.buf, s.len);
    }
    // Starts a fresh shader for each detection, and returns false when the library refuses.
    bool detect(const qv_peak_detect_params *p = nullptr)
    {
        reset();
        return qv_shader_detect_peak(sh, qv_color_space_hdr10, &state, p);
    }
    // The "PeakBuf" the last detection bound.
    qv_buf buffer() const
    {
        // The buffer is found through the current shader's descriptors, so it is available between
        // detect() and the next reset(). Null when none is bound.
        for (int i = 0; i < sh->descs.num; i++)
            if (sh->descs.elem[i].desc.type == QV_DESC_STORAGE_BUFFER)
                return static_cast<qv_buf>(sh->descs.elem[i].binding.object);
        return nullptr;
    }
    // What the GPU would have accumulated.
    void write(const Totals &t)
    {
        // Plays the part of the GPU: call it after detect() and before reading the peak. The size
        // check guards the copy.
        qv_buf buf = buffer();
        ASSERT_NE(buf, nullptr);
        ASSERT_EQ(buf->params.size, 268u);
        memcpy(qv_buf_dummy_data(buf), &t, sizeof(t));
    }
};

// One frame whose work groups all saw average `avg` and peak `max` (codes).
Totals frame(uint32_t avg, uint32_t max)
{
    // Eight groups with the same average give back exactly `avg` after the division. The histogram
    // stays empty, so a test that needs a percentile fills it itself.
    Totals t = {};
    t.wg_count = 8;
    t.sum_pq = 8 * avg;
    t.max_pq = max;
    return t;
}

qv_peak_detect_params true_max()
{
    // Percentile 0 turns the histogram off, so the peak read back is max_pq itself.
    qv_peak_detect_params p = qv_peak_detect_default_params;
    p.percentile = 0.0f;
    return p;
}

TEST(PeakDetect, ComputeStepCompilesWithAndWithoutSubgroups)
{
    for (uint32_t subgroup : { 32u, 0u }) {
        for (float percentile : { 99.995f, 100.0f }) {
            // The lambda cannot capture the loop variable, so the value reaches it through a
            // static.
            static uint32_t sg;
            sg = subgroup;
            PeakFixture fx([](qv_gpu_dummy_params &p) { p.glsl.subgroup_size = sg; });
            qv_peak_detect_params p = qv_peak_detect_default_params;
            p.percentile = percentile;
            ASSERT_TRUE(fx.detect(&p)) << fx.log.dump();
            EXPECT_TRUE(qv_shader_is_compute(fx.sh));
            // 8 bytes are always needed; the histogram adds 64 * 4 = 256. At percentile 100 the
            // plain maximum is enough and no histogram is built.
            EXPECT_EQ(fx.sh->shmem, percentile < 100.0f ? 264u : 8u);
            const std::string b = fx.body();
            EXPECT_EQ(b.find("subgroupAdd(y_pq)") != std::string::npos, subgroup > 0);
            EXPECT_EQ(b.find("frame_hist") != std::string::npos, percentile < 100.0f);
            // Detection only measures: the colour that came in must leave unchanged.
            EXPECT_NE(b.find("color = color_orig;"), std::string::npos);
            qv_buf buf = fx.buffer();
            ASSERT_NE(buf, nullptr);
            EXPECT_TRUE(buf->params.host_readable);
            EXPECT_TRUE(buf->params.storable);
            // The dispatcher enables these for a GPU with subgroups.
            if (subgroup)
                qv_str_builder_const_str(
                    fx.sh->prelude, "#extension GL_KHR_shader_subgroup_basic : enable\n"
                                    "#extension GL_KHR_shader_subgroup_vote : enable\n"
                                    "#extension GL_KHR_shader_subgroup_arithmetic : enable\n");
            EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh))) << fx.log.dump();
        }
    }
}

TEST(PeakDetect, RefusalsNameTheLimit)
{
    struct Case {
        const char *name;
        void (*edit)(qv_gpu_dummy_params &);
        bool with_gpu;
        float percentile;
        bool ok;
        const char *message;
    };
    // The limits sit one byte below the need, 267 of 268 and 263 of 264, to pin the exact
    // boundary. The last row keeps the 263 but needs no histogram, so it must succeed.
    const Case cases[] = {
        { "no_gpu", nullptr, false, 99.995f, false,
          "HDR peak detection requires a GPU with support for at least 268 bytes of SSBO data "
          "(supported: 0)" },
        { "small_ssbo", [](qv_gpu_dummy_params &p) { p.limits.max_ssbo_size = 267; }, true,
          99.995f, false,
          "HDR peak detection requires a GPU with support for at least 268 bytes of SSBO data "
          "(supported: 267)" },
        { "small_shmem_histogram", [](qv_gpu_dummy_params &p) { p.glsl.max_shmem_size = 263; },
          true, 99.995f, false,
          "HDR peak detection requires compute shaders with support for at least 264 bytes of "
          "shared memory! (avail: 263)" },
        { "small_shmem_without_histogram",
          [](qv_gpu_dummy_params &p) { p.glsl.max_shmem_size = 263; }, true, 100.0f, true, "" },
    };
    for (const Case &c : cases) {
        PeakFixture fx(c.edit, c.with_gpu);
        qv_peak_detect_params p = qv_peak_detect_default_params;
        p.percentile = c.percentile;
        EXPECT_EQ(fx.detect(&p), c.ok) << c.name << "\n" << fx.log.dump();
        if (!c.ok) {
            EXPECT_EQ(fx.log.count(QV_LOG_ERROR, c.message), 1) << c.name << "\n" << fx.log.dump();
        }
    }
}

TEST(PeakDetect, FirstReadBackIsTakenAsItIs)
{
    PeakFixture fx;
    float peak = 0, avg = 0;
    // No detection has run yet, so the state is still null and there is nothing to report.
    EXPECT_FALSE(qv_get_detected_peak(fx.state, &peak, &avg));
    const qv_peak_detect_params p = true_max();
    ASSERT_TRUE(fx.detect(&p));
    fx.write(frame(4000, 12000));

    qv_hdr_metadata md = {};
    // A marker value, to show that the call fills in its own fields and leaves the others.
    md.max_cll = 123.0f;
    ASSERT_TRUE(qv_get_detected_hdr_metadata(fx.state, &md));
    EXPECT_NEAR(md.avg_pq_y, 4000.0 / 16383.0, 1e-6);
    EXPECT_NEAR(md.max_pq_y, 12000.0 / 16383.0, 1e-6);
    EXPECT_EQ(md.max_cll, 123.0f); // nothing else is touched
    ASSERT_TRUE(qv_get_detected_peak(fx.state, &peak, &avg));
    EXPECT_NEAR(peak, qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NORM, 12000.0f / 16383.0f), 1e-5);

    // After a reset the earlier result must be gone, although the state object still exists. A
    // null state is accepted too.
    qv_reset_detected_peak(fx.state);
    EXPECT_FALSE(qv_get_detected_peak(fx.state, &peak, &avg));
    qv_reset_detected_peak(nullptr);
}

TEST(PeakDetect, BlackFrameReportsTheMinimumPeak)
{
    for (float minimum : { 0.0f, 1.0f, 2.0f }) {
        PeakFixture fx;
        qv_peak_detect_params p = true_max();
        p.minimum_peak = minimum;
        ASSERT_TRUE(fx.detect(&p));
        fx.write(frame(1, 0));
        float peak = 0, avg = 0;
        ASSERT_TRUE(qv_get_detected_peak(fx.state, &peak, &avg));
        // The minimum is in units of 203 cd/m2, so 2 means 406. A minimum of 0 still gives 203,
        // the same as 1.
        const double want_nits = 203.0 * (minimum ? minimum : 1.0);
        EXPECT_NEAR(qv_hdr_rescale(QV_HDR_NORM, QV_HDR_PQ, peak), pq_encode(want_nits), 1e-5)
            << minimum;
    }
}

TEST(PeakDetect, LaterFramesAreSmoothedAndSceneCutsTakenOutright)
{
    // Coefficient of a one-pole low-pass filter with a period of 100 frames: u is about 5e-5,
    // which gives a = 0.00995, so a new frame moves the average by roughly 1% of the difference.
    const double u = 1.0 - std::cos(1.0 / 100.0);
    const double a = std::sqrt(u * u + 2.0 * u) - u;
    EXPECT_NEAR(a, 0.00995, 5e-5);

    struct Case {
        const char *name;
        uint32_t avg2; // second frame's average code (first: 4000)
        double k;      // the scene-change weight it must give
    };
    // A jump of 3% of PQ stays below the 5.5% threshold, 12% passes 10%.
    const Case cases[] = { { "small_jump", 4000 + 491, 0.0 }, { "scene_cut", 4000 + 1966, 1.0 } };
    for (const Case &c : cases) {
        PeakFixture fx;
        const qv_peak_detect_params p = true_max();
        ASSERT_TRUE(fx.detect(&p));
        fx.write(frame(4000, 12000));
        qv_hdr_metadata md = {};
        // The first frame must be read before the second detection, so that it becomes the history
        // the second one is blended with.
        ASSERT_TRUE(qv_get_detected_hdr_metadata(fx.state, &md));

        ASSERT_TRUE(fx.detect(&p));
        fx.write(frame(c.avg2, 12000));
        ASSERT_TRUE(qv_get_detected_hdr_metadata(fx.state, &md));
        const double a1 = 4000.0 / 16383.0, a2 = c.avg2 / 16383.0;
        // For the small jump the average moves by 0.00995 * 491, about 5 codes, from 4000 to 4005.
        // For the cut k is 1 and the new average counts in full.
        const double smoothed = a1 + a * (a2 - a1);
        EXPECT_NEAR(md.avg_pq_y, c.k * a2 + (1.0 - c.k) * smoothed, 1e-6) << c.name;
        EXPECT_NEAR(md.max_pq_y, 12000.0 / 16383.0, 1e-6) << c.name;
    }
}

TEST(PeakDetect, PercentileInterpolatesInsideTheBin)
{
    PeakFixture fx;
    // Default parameters, so the percentile is active and the histogram decides the peak.
    ASSERT_TRUE(fx.detect());
    Totals t = frame(9500, 9600);
    t.hist[10] = 100000; // every pixel in codes 9472 .. 9599
    fx.write(t);
    qv_hdr_metadata md = {};
    ASSERT_TRUE(qv_get_detected_hdr_metadata(fx.state, &md));
    // target 99995 of 100000 pixels; the bin's upper edge is the true maximum
    // because its running count (plus one) passes the total.
    const double v = 99995.0 / 100001.0;
    // The result lies between the bin's lower edge, 8192 + 10 * 128 = 9472, and the maximum 9600.
    // With v = 0.99994 it falls just short of 9600.
    const double want = v * (9600.0 / 16383.0) + (1.0 - v) * (10 * 128 + 8192) / 16383.0;
    EXPECT_NEAR(md.max_pq_y, want, 1e-6);
}

TEST(PeakDetect, EmptyBufferIsReportedNotUsed)
{
    PeakFixture fx;
    // Nothing is written to the buffer, as if the GPU had not run the step yet.
    ASSERT_TRUE(fx.detect());
    qv_hdr_metadata md = {};
    EXPECT_FALSE(qv_get_detected_hdr_metadata(fx.state, &md));
    EXPECT_EQ(fx.log.count(QV_LOG_WARN,
                           "Peak detection usage error: attempted detecting peak and using "
                           "detected peak in the same shader program, but "
                           "`params->allow_delayed` is false! Ignoring, but expect incorrect "
                           "output."),
              1);

    PeakFixture delayed;
    qv_peak_detect_params p = qv_peak_detect_default_params;
    // With delayed results allowed, an empty buffer is normal, so it is worth a trace message and
    // not a warning.
    p.allow_delayed = true;
    ASSERT_TRUE(delayed.detect(&p));
    EXPECT_FALSE(qv_get_detected_hdr_metadata(delayed.state, &md));
    EXPECT_EQ(delayed.log.count(QV_LOG_TRACE, "Peak detection buffer seems empty, ignoring.."), 1);
    // The buffer is kept for a later read.
    delayed.write(frame(4000, 12000));
    EXPECT_TRUE(qv_get_detected_hdr_metadata(delayed.state, &md));
}

TEST(PeakDetect, ColorMapUsesTheDetectedPeak)
{
    PeakFixture fx;
    const qv_peak_detect_params p = true_max();
    ASSERT_TRUE(fx.detect(&p));
    const uint32_t code = 12000;
    fx.write(frame(4000, code));

    // Colour mapping gets the same state object that detection used; that is the one link between
    // the two passes.
    fx.reset();
    qv_shader_color_map(fx.sh, nullptr, qv_color_space_hdr10, qv_color_space_bt709, &fx.state,
                        false);
    ASSERT_FALSE(qv_shader_is_failed(fx.sh)) << fx.log.dump();
    char want[64];
    // The source peak in the step name must be the detected code converted to cd/m2, not the 10000
    // of the PQ range. The leading space follows the curve's name, which is left open.
    snprintf(want, sizeof(want), " tone map (%.0f -> 203)",
             qv_hdr_rescale(QV_HDR_PQ, QV_HDR_NITS, code / 16383.0f));
    bool found = false;
    for (int i = 0; i < fx.sh->info->list.num; i++)
        found |= std::string(fx.sh->info->list.elem[i]).find(want) != std::string::npos;
    EXPECT_TRUE(found) << want;
    EXPECT_TRUE(compiles(qv_shader_finalize(fx.sh))) << fx.log.dump();
}

} // namespace
