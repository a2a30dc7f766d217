// Deinterlacing on the GPU against CPU references written from each
// method's definition: weave keeps the stored lines, bob repeats the
// neighbouring line of the shown field, and yadif rebuilds the other field
// with the edge-directed spatial predictor limited by the temporal
// predictor over the previous, current and next frames. The frames hold
// multiples of 1/256, so every sum and average of the predictors is exact in
// single precision and the GPU must match the references exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <vorerovez/shaders/deinterlacing.h>

#include "conformance/stage_fixture.h"

namespace {

constexpr int W = 64, H = 48;

// One frame of 4-component samples, rows top to bottom.
using Frame = std::vector<float>;

// A moving scene at time t: diagonal edges of different slopes, a bright
// bar moving right and a soft ramp, quantised to 1/256. Each component
// moves differently so that the components are independent.
float scene(int x, int y, int t, int c)
{
    const int sx = x - (3 + c) * t; // the picture moves right, faster per component
    int v = ((sx + 2 * y) / 7 + (sx - y) / 11) % 2 ? 200 : 40;
    if (((sx + 64) % 23) < 3)
        v = 250 - 20 * c;
    v += (y * 3 + x) % 17 - 8;
    return (float) std::clamp(v, 0, 255) / 256.0f;
}

// An interlaced frame: its even lines are the scene at field time 2n, its
// odd lines the scene at 2n + 1 (two fields of a moving image).
Frame interlaced(int n)
{
    Frame f((size_t) W * H * 4);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 4; c++)
                f[((size_t) y * W + x) * 4 + c] = scene(x, y, 2 * n + (y & 1), c);
    return f;
}

// Mirrored addressing that repeats the edge texel: -1 -> 0, n -> n - 1.
int mirror(int i, int n)
{
    if (i < 0)
        i = -i - 1;
    if (i >= n)
        i = 2 * n - 1 - i;
    return std::clamp(i, 0, n - 1);
}

float at(const Frame &f, int x, int y, int c)
{
    return f[((size_t) mirror(y, H) * W + mirror(x, W)) * 4 + c];
}

// The spatial predictor: the average of the two lines around the pixel,
// replaced by the average along the diagonal of lower difference score
// (one and two samples to either side) when that scores lower.
float spatial(const Frame &cur, int x, int y, int c)
{
    float up[7], dn[7];
    for (int i = 0; i < 7; i++) {
        up[i] = at(cur, x - 3 + i, y - 1, c);
        dn[i] = at(cur, x - 3 + i, y + 1, c);
    }
    const float a = up[0], b = up[1], cc = up[2], d = up[3], e = up[4], f = up[5], g = up[6];
    const float h = dn[0], i = dn[1], j = dn[2], k = dn[3], l = dn[4], m = dn[5], n = dn[6];
    // The shader's bias is 1/255 printed with six decimals.
    float pred = (d + k) / 2.0f;
    float best = std::fabs(cc - j) + std::fabs(d - k) + std::fabs(e - l) - 0.003922f;
    float s = std::fabs(b - k) + std::fabs(cc - l) + std::fabs(d - m);
    if (s < best) {
        pred = (cc + l) / 2.0f;
        best = s;
        s = std::fabs(a - l) + std::fabs(b - m) + std::fabs(cc - n);
        if (s < best) {
            pred = (b + m) / 2.0f;
            best = s;
        }
    }
    s = std::fabs(d - i) + std::fabs(e - j) + std::fabs(f - k);
    if (s < best) {
        pred = (e + j) / 2.0f;
        best = s;
        s = std::fabs(e - h) + std::fabs(f - i) + std::fabs(g - j);
        if (s < best)
            pred = (f + i) / 2.0f;
    }
    return pred;
}

// The temporal predictor: the spatial prediction is kept within the
// temporal average of the pixel ± the largest temporal difference, widened
// by the spatial interlacing check unless that is skipped.
float temporal(const Frame &prev, const Frame &cur, const Frame &next, const Frame &fx,
               const Frame &fy, int x, int y, int c, bool skip_check, float sp)
{
    const float A = at(prev, x, y - 1, c), B = at(prev, x, y + 1, c);
    const float C = at(fx, x, y - 2, c), D = at(fx, x, y, c), E = at(fx, x, y + 2, c);
    const float F = at(cur, x, y - 1, c), G = at(cur, x, y + 1, c);
    const float Hh = at(fy, x, y - 2, c), I = at(fy, x, y, c), J = at(fy, x, y + 2, c);
    const float K = at(next, x, y - 1, c), L = at(next, x, y + 1, c);
    const float p0 = (C + Hh) / 2.0f, p1 = F, p2 = (D + I) / 2.0f, p3 = G, p4 = (E + J) / 2.0f;
    const float t0 = std::fabs(D - I) / 2.0f;
    const float t1 = (std::fabs(A - F) + std::fabs(B - G)) / 2.0f;
    const float t2 = (std::fabs(K - F) + std::fabs(G - L)) / 2.0f;
    float diff = std::max(t0, std::max(t1, t2));
    if (!skip_check) {
        const float maxi = std::max(p2 - std::min(p3, p1), std::min(p0 - p1, p4 - p3));
        const float mini = std::min(p2 - std::max(p3, p1), std::max(p0 - p1, p4 - p3));
        diff = std::max(diff, std::max(mini, -maxi));
    }
    return std::clamp(sp, p2 - diff, p2 + diff);
}

struct DeintCase {
    const char *name;
    qv_deinterlace_algorithm algo;
    qv_field field, first_field;
    bool skip_spatial_check;
    bool neighbours; // prev and next given (else the current frame stands in)
    bool single;     // a one-component (r32f) frame
    uint8_t mask;    // component mask of a four-component frame
};

// The whole reference frame: lines of the shown field copied, the others
// rebuilt; components outside the mask 0 and alpha 1 unless produced.
Frame reference(const DeintCase &tc, const Frame &prev, const Frame &cur, const Frame &next)
{
    const int comps = tc.single ? 1 : 4;
    const unsigned mask = (tc.mask ? tc.mask : 0xF) & ((1u << comps) - 1);
    const qv_field first = tc.first_field == QV_FIELD_NONE ? QV_FIELD_TOP : tc.first_field;
    const Frame &fx = tc.field == first ? prev : cur;
    const Frame &fy = tc.field == first ? cur : next;
    Frame out((size_t) W * H * 4);
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            float *o = &out[((size_t) y * W + x) * 4];
            o[0] = o[1] = o[2] = 0.0f;
            o[3] = 1.0f;
            for (int c = 0; c < comps; c++) {
                if (!(mask & (1u << c)))
                    continue;
                float v = at(cur, x, y, c);
                const bool shown = tc.field == QV_FIELD_NONE ||
                                   (y % 2) == (tc.field == QV_FIELD_TOP ? 0 : 1);
                if (!shown) {
                    switch (tc.algo) {
                    case QV_DEINTERLACE_WEAVE:
                        break;
                    case QV_DEINTERLACE_BOB:
                        v = at(cur, x, y + (tc.field == QV_FIELD_TOP ? -1 : 1), c);
                        break;
                    case QV_DEINTERLACE_YADIF:
                        v = temporal(prev, cur, next, fx, fy, x, y, c, tc.skip_spatial_check,
                                     spatial(cur, x, y, c));
                        break;
                    }
                }
                o[c] = v;
            }
        }
    }
    return out;
}

class Deinterlace : public StageTest {
protected:
    // A frame as a texture: rgba32f, or r32f holding component 0.
    qv_tex frame_tex(const Frame &f, bool single)
    {
        if (!single)
            return rgba32f(W, H, f);
        std::vector<float> r((size_t) W * H);
        for (size_t i = 0; i < r.size(); i++)
            r[i] = f[i * 4];
        return texture("r32f", W, H, r.data());
    }

    void check(const DeintCase &tc)
    {
        SCOPED_TRACE(tc.name);
        const Frame fp = interlaced(0), fc = interlaced(1), fn = interlaced(2);
        qv_deinterlace_source src = {};
        src.cur.top = frame_tex(fc, tc.single);
        if (tc.neighbours) {
            src.prev.top = frame_tex(fp, tc.single);
            src.next.top = frame_tex(fn, tc.single);
        }
        ASSERT_TRUE(src.cur.top);
        src.field = tc.field;
        src.first_field = tc.first_field;
        src.component_mask = tc.mask;
        qv_deinterlace_params params = qv_deinterlace_default_params;
        params.algo = tc.algo;
        params.skip_spatial_check = tc.skip_spatial_check;

        qv_tex out = rgba32f(W, H, std::vector<float>((size_t) W * H * 4, -1.0f));
        qv_shader sh = begin();
        qv_shader_deinterlace(sh, &src, &params);
        ASSERT_TRUE(run(sh, out));
        const std::vector<float> got = read_floats(out);
        const Frame want = tc.neighbours ? reference(tc, fp, fc, fn) : reference(tc, fc, fc, fc);
        ASSERT_EQ(got.size(), want.size());
        size_t diffs = 0;
        std::string first;
        for (size_t i = 0; i < got.size(); i++) {
            if (got[i] == want[i])
                continue;
            if (!diffs++) {
                const size_t p = i / 4;
                first = "(" + std::to_string(p % W) + "," + std::to_string(p / W) + ")." +
                        "rgba"[i % 4] + ": got " + std::to_string(got[i] * 256) + "/256 want " +
                        std::to_string(want[i] * 256) + "/256";
            }
        }
        EXPECT_EQ(diffs, 0u) << first;

        // The rebuilt lines differ from the stored ones in many places, so
        // that the comparison tells the methods apart.
        if (tc.field != QV_FIELD_NONE && tc.algo != QV_DEINTERLACE_WEAVE) {
            const int c = tc.single ? 0 : 1; // a component every case produces
            size_t rebuilt = 0;
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                    rebuilt += want[((size_t) y * W + x) * 4 + c] != at(fc, x, y, c);
            EXPECT_GT(rebuilt, (size_t) W * H / 8);
        }
    }
};

TEST_P(Deinterlace, WeaveAndBobRebuildTheOtherField)
{
    const DeintCase cases[] = {
        { "weave top", QV_DEINTERLACE_WEAVE, QV_FIELD_TOP, QV_FIELD_NONE, false, false, false, 0 },
        { "bob top", QV_DEINTERLACE_BOB, QV_FIELD_TOP, QV_FIELD_NONE, false, false, false, 0 },
        { "bob bottom", QV_DEINTERLACE_BOB, QV_FIELD_BOTTOM, QV_FIELD_NONE, false, false, false,
          0 },
        { "bob bottom luma", QV_DEINTERLACE_BOB, QV_FIELD_BOTTOM, QV_FIELD_TOP, false, false, true,
          0 },
        { "progressive bob", QV_DEINTERLACE_BOB, QV_FIELD_NONE, QV_FIELD_NONE, false, false,
          false, 0 },
        { "progressive yadif", QV_DEINTERLACE_YADIF, QV_FIELD_NONE, QV_FIELD_NONE, false, true,
          false, 0 },
    };
    for (const DeintCase &tc : cases)
        check(tc);
}

TEST_P(Deinterlace, YadifMatchesTheSpatialAndTemporalPredictor)
{
    const DeintCase cases[] = {
        // The first field of a frame reads the previous frame, the second the next.
        { "top first, top shown", QV_DEINTERLACE_YADIF, QV_FIELD_TOP, QV_FIELD_TOP, false, true,
          false, 0 },
        { "top first, bottom shown", QV_DEINTERLACE_YADIF, QV_FIELD_BOTTOM, QV_FIELD_NONE, false,
          true, false, 0 },
        { "bottom first, bottom shown", QV_DEINTERLACE_YADIF, QV_FIELD_BOTTOM, QV_FIELD_BOTTOM,
          false, true, false, 0 },
        { "bottom first, top shown, no spatial check", QV_DEINTERLACE_YADIF, QV_FIELD_TOP,
          QV_FIELD_BOTTOM, true, true, false, 0 },
        { "luma plane", QV_DEINTERLACE_YADIF, QV_FIELD_TOP, QV_FIELD_TOP, false, true, true, 0 },
        { "green and blue only", QV_DEINTERLACE_YADIF, QV_FIELD_BOTTOM, QV_FIELD_TOP, false, true,
          false, 0x6 },
        { "no neighbouring frames", QV_DEINTERLACE_YADIF, QV_FIELD_TOP, QV_FIELD_TOP, false,
          false, false, 0 },
    };
    for (const DeintCase &tc : cases)
        check(tc);
}

QV_GPU_SUITE(Deinterlace);

} // namespace
