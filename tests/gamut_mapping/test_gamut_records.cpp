// Gamut records: the in-gamut test against an independent conversion, the
// cusp search and the boundary clip.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "gamut_mapping/gamut_reference.h"
#include "gamut_mapping_internal.h"

namespace {

using gamut_ref::vec3;

const float sdr_black = (float) gamut_ref::pq_oetf(0.203 / 10000); // PQ of 0.203 cd/m^2
const float sdr_white = (float) gamut_ref::pq_oetf(203.0 / 10000); // PQ of 203 cd/m^2

struct record_fixture {
    qv_gamut_map_params params{};
    gamut_record rec;
    gamut_cusp cusp;

    record_fixture(qv_color_primaries p, float min_luma, float max_luma)
    {
        params.output_gamut = *qv_raw_primaries_get(p);
        params.min_luma = min_luma;
        params.max_luma = max_luma;
        gamut_prepare(&params, &rec, &cusp, nullptr, nullptr);
    }
};

void to_float(const vec3 &v, float out[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = (float) v[i];
}

TEST(GamutRecord, PrimariesInsideMoreChromaOutside)
{
    const qv_raw_primaries &bt709 = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709);
    const double peak = gamut_ref::pq_eotf(sdr_white);
    const vec3 colors[] = {
        { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 0, 1, 1 }, { 1, 0, 1 }, { 1, 1, 0 },
    };
    for (float black : { 0.0f, sdr_black }) {
        const record_fixture f(QV_COLOR_PRIMARIES_BT_709, black, sdr_white);
        const double lo = gamut_ref::pq_eotf(black);
        // The PQ table interpolates linearly, which puts colours exactly on
        // an edge of the RGB cube up to 1e-4 of the peak to either side; the
        // primaries are checked with that much chroma less. Below 5% of the
        // peak the fixed 1e-6 margin of the bounds outweighs 1% of chroma.
        for (double level = 0.05; level <= 1.0; level += 0.0475) {
            for (const vec3 &c : colors) {
                SCOPED_TRACE(testing::Message() << black << " " << level << ": " << c[0] << c[1] << c[2]);
                vec3 rgb;
                for (int i = 0; i < 3; i++)
                    rgb[i] = lo + c[i] * (level * peak - lo);
                float ipt[3];
                to_float(gamut_ref::rgb_to_ipt(bt709, rgb), ipt);
                float edge[3] = { ipt[0], ipt[1] * 0.9998f, ipt[2] * 0.9998f };
                EXPECT_TRUE(ipt_in_gamut(edge, &f.rec));
                float more[3] = { ipt[0], ipt[1] * 1.01f, ipt[2] * 1.01f };
                EXPECT_FALSE(ipt_in_gamut(more, &f.rec));
            }
        }

        // Grey is inside from black to peak, and not beyond either.
        float grey[3] = { sdr_white, 0, 0 };
        EXPECT_TRUE(ipt_in_gamut(grey, &f.rec));
        grey[0] = sdr_white * 1.001f;
        EXPECT_FALSE(ipt_in_gamut(grey, &f.rec));
        grey[0] = black - 0.001f;
        EXPECT_FALSE(ipt_in_gamut(grey, &f.rec));
    }
}

TEST(GamutRecord, BoundsInLinearLight)
{
    const record_fixture f(QV_COLOR_PRIMARIES_BT_2020, sdr_black, sdr_white);
    EXPECT_NEAR(f.rec.min_rgb, 0.203 / 10000 - 1e-6, 1e-7);
    EXPECT_NEAR(f.rec.max_rgb, 203.0 / 10000 + 1e-6, 203.0 / 10000 * 1e-4);
    EXPECT_EQ(f.cusp.I, 0.0f); // empty cache

    // The PQ table against the closed form over the whole range.
    for (int i = 0; i <= 4000; i++) {
        const double x = i / 4000.0;
        const double ref = gamut_ref::pq_eotf(x);
        ASSERT_NEAR(gamut_pq_eotf((float) x), ref, 1e-7 + ref * 2e-4) << x;
        ASSERT_NEAR(gamut_pq_oetf((float) ref), x, 3e-5) << x;
    }
    EXPECT_EQ(gamut_pq_eotf(-1.0f), 0.0f);
    EXPECT_EQ(gamut_pq_eotf(2.0f), 1.0f);
    EXPECT_EQ(gamut_pq_eotf(NAN), 0.0f);
}

TEST(GamutCusp, MaximumChromaOverIntensity)
{
    const record_fixture f(QV_COLOR_PRIMARIES_BT_709, sdr_black, sdr_white);
    for (float h = -3.1f; h < 3.14f; h += 0.37f) {
        SCOPED_TRACE(h);
        const gamut_cusp cusp = gamut_find_cusp(h, &f.rec);
        EXPECT_EQ(cusp.h, h);
        EXPECT_GT(cusp.I, sdr_black);
        EXPECT_LT(cusp.I, sdr_white);
        EXPECT_GT(cusp.C, 0.0f);

        // No intensity holds noticeably more chroma at this hue, and the cusp
        // itself lies on the boundary.
        for (int k = 1; k < 60; k++) {
            const float I = sdr_black + (sdr_white - sdr_black) * k / 60.0f;
            ASSERT_LE(gamut_max_chroma(I, h, 0.0f, &f.rec), cusp.C + 2e-4f) << I;
        }
        float on[3] = { cusp.I, 0.99f * cusp.C * cosf(h), 0.99f * cusp.C * sinf(h) };
        float off[3] = { cusp.I, 1.01f * cusp.C * cosf(h), 1.01f * cusp.C * sinf(h) };
        EXPECT_TRUE(ipt_in_gamut(on, &f.rec));
        EXPECT_FALSE(ipt_in_gamut(off, &f.rec));
    }
}

TEST(GamutCusp, CachedForNearbyHues)
{
    const record_fixture f(QV_COLOR_PRIMARIES_BT_709, sdr_black, sdr_white);
    const gamut_cusp a = gamut_find_cusp(1.0f, &f.rec);
    const gamut_cusp b = gamut_find_cusp(1.0005f, &f.rec);
    EXPECT_EQ(b.h, a.h); // served from the cache
    EXPECT_EQ(b.C, a.C);
    const gamut_cusp c = gamut_find_cusp(1.01f, &f.rec);
    EXPECT_EQ(c.h, 1.01f); // searched again
    EXPECT_EQ(f.cusp.h, 1.01f);
}

TEST(GamutClip, BlackWhateverTheChroma)
{
    const record_fixture f(QV_COLOR_PRIMARIES_BT_709, sdr_black, sdr_white);
    for (float strength : { 0.0f, 1.8f }) {
        for (float I : { sdr_black, sdr_black * 0.5f, -0.1f }) {
            for (float P : { 0.0f, 0.05f, -0.4f }) {
                float ipt[3] = { I, P, 0.3f };
                gamut_boundary_clip(ipt, strength, &f.rec);
                EXPECT_EQ(ipt[0], sdr_black);
                EXPECT_EQ(ipt[1], 0.0f);
                EXPECT_EQ(ipt[2], 0.0f);
            }
        }
    }
}

TEST(GamutClip, LandsOnTheBoundary)
{
    const qv_raw_primaries &bt709 = *qv_raw_primaries_get(QV_COLOR_PRIMARIES_BT_709);
    const record_fixture f(QV_COLOR_PRIMARIES_BT_709, sdr_black, sdr_white);
    const double lo = gamut_ref::pq_eotf(sdr_black), hi = gamut_ref::pq_eotf(sdr_white);

    for (float strength : { 0.0f, 1.0f, 1.8f }) {
        for (float I : { 0.15f, 0.3f, 0.45f, 0.57f }) {
            for (float h = -3.0f; h < 3.1f; h += 0.5f) {
                SCOPED_TRACE(testing::Message() << strength << " " << I << " " << h);
                float inside[3] = { I, 0.002f * cosf(h), 0.002f * sinf(h) };
                const float keep[3] = { inside[0], inside[1], inside[2] };
                gamut_boundary_clip(inside, strength, &f.rec);
                EXPECT_EQ(inside[0], keep[0]);
                EXPECT_EQ(inside[1], keep[1]);
                EXPECT_EQ(inside[2], keep[2]);

                float ipt[3] = { I, 0.4f * cosf(h), 0.4f * sinf(h) };
                gamut_boundary_clip(ipt, strength, &f.rec);
                EXPECT_NEAR(atan2f(ipt[2], ipt[1]), h, 1e-4);
                if (strength == 0.0f) {
                    EXPECT_EQ(ipt[0], I);
                }
                const vec3 rgb = gamut_ref::ipt_to_rgb(bt709, { ipt[0], ipt[1], ipt[2] });
                // The record's bounds are 1e-6 wider, the PQ table is good to
                // about 1e-4 and the bisection stops within 5e-5 * I.
                for (double v : rgb) {
                    EXPECT_GE(v, lo - 1e-6 - 2e-4 * hi);
                    EXPECT_LE(v, hi + 1e-6 + 2e-4 * hi);
                }
                // On the boundary: a little more chroma leaves the gamut.
                float more[3] = { ipt[0], ipt[1] * 1.01f, ipt[2] * 1.01f };
                EXPECT_FALSE(ipt_in_gamut(more, &f.rec));
            }
        }
    }
}

} // namespace
