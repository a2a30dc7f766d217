// Film grain on the GPU. AV1 grain is compared with dav1d's
// dav1d_apply_grain on the same planes, grain parameters and seed; H.274
// grain with a CPU transcription of the frequency-filtering model (pattern
// database, block averages, interval choice, random offsets and scaling).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <dav1d/dav1d.h>

#include <vorerovez/shaders/film_grain.h>

#include "conformance/stage_fixture.h"
#include "shaders/film_grain_internal.h"

namespace {

// ---------------------------------------------------------------------------
// Test data

// A deterministic 32-bit generator for the test planes and parameters.
struct Rng {
    uint32_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    int range(int lo, int hi) { return lo + (int) (next() % (uint32_t) (hi - lo + 1)); }
};

// A plane of w x h samples of `bd` bits: a diagonal ramp with noise, so that
// every scaling segment and both clamps are reached.
std::vector<uint16_t> make_plane(int w, int h, int bd, uint32_t seed)
{
    Rng rng{ seed };
    const int max = (1 << bd) - 1;
    std::vector<uint16_t> p((size_t) w * h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const int ramp = (int) ((int64_t) (x + y) * max / (w + h - 2));
            const int v = ramp + rng.range(-(max / 8), max / 8);
            p[(size_t) y * w + x] = (uint16_t) std::clamp(v, 0, max);
        }
    }
    return p;
}

// ---------------------------------------------------------------------------
// dav1d side

// dav1d_apply_grain takes pictures that dav1d allocated, so the test decodes
// a still picture of the wanted size and depth first and writes its own
// samples into it. The stream is a sequence header and a key frame header
// written from the AV1 syntax with a few bytes of tile data; what the tile
// data decodes to does not matter, it is overwritten.
struct BitWriter {
    std::vector<uint8_t> bytes;
    int bits = 0;
    void put(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (!(bits & 7))
                bytes.push_back(0);
            bytes.back() |= (uint8_t) (((v >> i) & 1u) << (7 - (bits & 7)));
            bits++;
        }
    }
    void trailing() // trailing_bits(): a one, then zeros to the byte
    {
        put(1, 1);
        while (bits & 7)
            put(0, 1);
    }
    void align()
    {
        while (bits & 7)
            put(0, 1);
    }
};

void put_obu(std::vector<uint8_t> &out, int type, const std::vector<uint8_t> &payload)
{
    out.push_back((uint8_t) (type << 3 | 1 << 1)); // obu_has_size_field
    size_t n = payload.size();
    do { // leb128
        uint8_t b = n & 0x7F;
        n >>= 7;
        out.push_back(b | (n ? 0x80 : 0));
    } while (n);
    out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> still_picture_stream(int bpc, bool i444, int w, int h)
{
    BitWriter sq;
    sq.put(i444, 3); // seq_profile: 0 is 4:2:0, 1 is 4:4:4 (8 or 10 bits)
    sq.put(1, 1);  // still_picture
    sq.put(1, 1);  // reduced_still_picture_header
    sq.put(0, 5);  // seq_level_idx[0]
    sq.put(15, 4); // frame_width_bits_minus_1
    sq.put(15, 4); // frame_height_bits_minus_1
    sq.put((uint32_t) w - 1, 16); // max_frame_width_minus_1
    sq.put((uint32_t) h - 1, 16); // max_frame_height_minus_1
    sq.put(0, 1);  // use_128x128_superblock
    sq.put(0, 1);  // enable_filter_intra
    sq.put(0, 1);  // enable_intra_edge_filter
    sq.put(0, 1);  // enable_superres
    sq.put(0, 1);  // enable_cdef
    sq.put(0, 1);  // enable_restoration
    sq.put(bpc > 8, 1); // high_bitdepth
    if (!i444)
        sq.put(0, 1); // mono_chrome
    sq.put(0, 1);  // color_description_present_flag
    sq.put(1, 1);  // color_range
    if (!i444)
        sq.put(0, 2); // chroma_sample_position
    sq.put(0, 1);  // separate_uv_delta_q
    sq.put(0, 1);  // film_grain_params_present
    sq.trailing();

    BitWriter fr; // uncompressed_header() of a key frame, then the tile group
    fr.put(0, 1);   // disable_cdf_update
    fr.put(0, 1);   // allow_screen_content_tools
    fr.put(0, 1);   // render_and_frame_size_different
    fr.put(1, 1);   // uniform_tile_spacing_flag
    // One tile: increment_tile_cols_log2 and increment_tile_rows_log2 are 0
    // where there is more than one 64 x 64 superblock to split.
    auto ceil_log2 = [](int n) {
        int k = 0;
        while ((1 << k) < n)
            k++;
        return k;
    };
    if (ceil_log2(std::min((w + 63) / 64, 64)) > 0)
        fr.put(0, 1);
    if (ceil_log2(std::min((h + 63) / 64, 64)) > 0)
        fr.put(0, 1);
    fr.put(100, 8); // base_q_idx
    fr.put(0, 1);   // DeltaQYDc delta_coded
    fr.put(0, 1);   // DeltaQUDc delta_coded
    fr.put(0, 1);   // DeltaQUAc delta_coded
    fr.put(0, 1);   // using_qmatrix
    fr.put(0, 1);   // segmentation_enabled
    fr.put(0, 1);   // delta_q_present
    fr.put(0, 6);   // loop_filter_level[0]
    fr.put(0, 6);   // loop_filter_level[1]
    fr.put(0, 3);   // loop_filter_sharpness
    fr.put(0, 1);   // loop_filter_delta_enabled
    fr.put(0, 1);   // tx_mode_select
    fr.put(0, 1);   // reduced_tx_set
    fr.align();     // byte_alignment(); one tile: no tile group fields
    for (int i = 0; i < 64; i++)
        fr.put(0, 8);

    std::vector<uint8_t> out;
    put_obu(out, 1, sq.bytes); // OBU_SEQUENCE_HEADER
    put_obu(out, 6, fr.bytes); // OBU_FRAME
    return out;
}

// The decoded picture of the still picture stream; false when none came.
bool decode_still(Dav1dContext *c, int bpc, bool i444, int w, int h, Dav1dPicture *pic)
{
    const std::vector<uint8_t> stream = still_picture_stream(bpc, i444, w, h);
    Dav1dData data = {};
    uint8_t *buf = dav1d_data_create(&data, stream.size());
    if (!buf)
        return false;
    memcpy(buf, stream.data(), stream.size());
    const int res = dav1d_send_data(c, &data);
    dav1d_data_unref(&data);
    if (res < 0 && res != DAV1D_ERR(EAGAIN))
        return false;
    return dav1d_get_picture(c, pic) >= 0;
}

// One 4:2:0 or 4:4:4 picture through dav1d_apply_grain: the grained Y, Cb
// and Cr planes, tight rows.
struct Planes {
    std::vector<uint16_t> y, cb, cr;
};

bool dav1d_grain(const Dav1dFilmGrainData &fgd, int bpc, bool i444, int w, int h, const Planes &in,
                 Planes *out)
{
    Dav1dSettings s;
    dav1d_default_settings(&s);
    s.n_threads = 1;
    s.max_frame_delay = 1;
    Dav1dContext *c = nullptr;
    if (dav1d_open(&c, &s) < 0)
        return false;

    Dav1dPicture src = {};
    if (!decode_still(c, bpc, i444, w, h, &src)) {
        dav1d_close(&c);
        return false;
    }
    bool ok = src.p.w == w && src.p.h == h && src.p.bpc == bpc &&
              src.p.layout == (i444 ? DAV1D_PIXEL_LAYOUT_I444 : DAV1D_PIXEL_LAYOUT_I420);
    // Our own frame header carries the grain; the picture keeps dav1d's
    // reference to the decoded one.
    Dav1dFrameHeader fh = *src.frame_hdr;
    fh.film_grain.present = 1;
    fh.film_grain.data = fgd;
    Dav1dFrameHeader *const decoded_hdr = src.frame_hdr;
    src.frame_hdr = &fh;

    const int cw = i444 ? w : (w + 1) >> 1, ch = i444 ? h : (h + 1) >> 1;
    auto put = [&](void *base, ptrdiff_t stride, const std::vector<uint16_t> &p, int pw, int ph) {
        for (int y = 0; y < ph; y++) {
            uint8_t *row = (uint8_t *) base + y * stride;
            for (int x = 0; x < pw; x++) {
                if (bpc > 8)
                    ((uint16_t *) row)[x] = p[(size_t) y * pw + x];
                else
                    row[x] = (uint8_t) p[(size_t) y * pw + x];
            }
        }
    };
    auto get = [&](const void *base, ptrdiff_t stride, std::vector<uint16_t> &p, int pw, int ph) {
        p.resize((size_t) pw * ph);
        for (int y = 0; y < ph; y++) {
            const uint8_t *row = (const uint8_t *) base + y * stride;
            for (int x = 0; x < pw; x++)
                p[(size_t) y * pw + x] = bpc > 8 ? ((const uint16_t *) row)[x] : row[x];
        }
    };
    if (ok) {
        put(src.data[0], src.stride[0], in.y, w, h);
        put(src.data[1], src.stride[1], in.cb, cw, ch);
        put(src.data[2], src.stride[1], in.cr, cw, ch);
        Dav1dPicture dst = {};
        ok = dav1d_apply_grain(c, &dst, &src) >= 0;
        if (ok) {
            get(dst.data[0], dst.stride[0], out->y, w, h);
            get(dst.data[1], dst.stride[1], out->cb, cw, ch);
            get(dst.data[2], dst.stride[1], out->cr, cw, ch);
            dav1d_picture_unref(&dst);
        }
    }
    src.frame_hdr = decoded_hdr;
    dav1d_picture_unref(&src);
    dav1d_close(&c);
    return ok;
}

// The AV1 syntax elements in dav1d's record: the multipliers and the offset
// are the coded values minus 128 and 256 in both records.
Dav1dFilmGrainData to_dav1d(const qv_film_grain_data &d, bool restricted)
{
    const qv_av1_grain_data &a = d.params.av1;
    Dav1dFilmGrainData f = {};
    f.seed = (unsigned) (d.seed & 0xFFFF);
    f.num_y_points = a.num_points_y;
    memcpy(f.y_points, a.points_y, sizeof(f.y_points));
    f.chroma_scaling_from_luma = a.chroma_scaling_from_luma;
    for (int i = 0; i < 2; i++) {
        f.num_uv_points[i] = a.num_points_uv[i];
        memcpy(f.uv_points[i], a.points_uv[i], sizeof(a.points_uv[i]));
        memcpy(f.ar_coeffs_uv[i], a.ar_coeffs_uv[i], sizeof(a.ar_coeffs_uv[i]));
        f.uv_mult[i] = a.uv_mult[i];
        f.uv_luma_mult[i] = a.uv_mult_luma[i];
        f.uv_offset[i] = a.uv_offset[i];
    }
    f.scaling_shift = a.scaling_shift;
    f.ar_coeff_lag = a.ar_coeff_lag;
    memcpy(f.ar_coeffs_y, a.ar_coeffs_y, sizeof(a.ar_coeffs_y));
    f.ar_coeff_shift = (uint64_t) a.ar_coeff_shift;
    f.grain_scale_shift = a.grain_scale_shift;
    f.overlap_flag = a.overlap;
    f.clip_to_restricted_range = restricted;
    return f;
}

// ---------------------------------------------------------------------------
// AV1 cases

struct Av1Case {
    const char *name;
    int bd; // 8 or 10 (10 in 16-bit samples)
    bool overlap;
    bool limited; // limited-range repr, restricted clipping
    bool csfl;    // chroma scaling from luma
    int lag;      // auto-regression lag
    int scaling_shift;
    int grain_scale_shift;
    bool flat_scaling; // one-point scaling functions
    int uv_mult, uv_mult_luma, uv_offset; // Cb; Cr takes the negated offset
    bool i444; // Y, Cb, Cr in one plane of three components, not subsampled
};

qv_film_grain_data make_grain(const Av1Case &tc, uint32_t seed)
{
    Rng rng{ seed * 2654435761u + 1 };
    qv_film_grain_data d = {};
    d.type = QV_FILM_GRAIN_AV1;
    // Only the low 16 bits are the AV1 grain seed.
    d.seed = (seed & 0xFFFF) | ((uint64_t) 0xdead << 48) | 0x5a3c0000u;
    qv_av1_grain_data &a = d.params.av1;
    if (tc.flat_scaling) {
        a.num_points_y = 1;
        a.points_y[0][0] = 128;
        a.points_y[0][1] = 96;
        for (int i = 0; i < 2; i++) {
            a.num_points_uv[i] = 1;
            a.points_uv[i][0][0] = 100;
            a.points_uv[i][0][1] = (uint8_t) (64 + 32 * i);
        }
    } else {
        // Rising and falling segments, a first point above 0 and a last
        // below 255, so that both ends and the interpolation are used.
        const uint8_t py[][2] = { { 0, 20 }, { 40, 90 }, { 100, 60 }, { 180, 140 }, { 250, 40 } };
        a.num_points_y = 5;
        memcpy(a.points_y, py, sizeof(py));
        const uint8_t pu[][2] = { { 16, 30 }, { 128, 120 }, { 230, 50 } };
        const uint8_t pv[][2] = { { 0, 110 }, { 90, 45 }, { 255, 160 } };
        a.num_points_uv[0] = 3;
        memcpy(a.points_uv[0], pu, sizeof(pu));
        a.num_points_uv[1] = 3;
        memcpy(a.points_uv[1], pv, sizeof(pv));
    }
    a.chroma_scaling_from_luma = tc.csfl;
    if (tc.csfl)
        a.num_points_uv[0] = a.num_points_uv[1] = 0;
    a.scaling_shift = tc.scaling_shift;
    a.ar_coeff_lag = tc.lag;
    a.ar_coeff_shift = 7;
    a.grain_scale_shift = tc.grain_scale_shift;
    const int ny = 2 * tc.lag * (tc.lag + 1);
    for (int i = 0; i < ny; i++)
        a.ar_coeffs_y[i] = (int8_t) rng.range(-40, 40);
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i <= ny; i++)
            a.ar_coeffs_uv[c][i] = (int8_t) rng.range(-40, 40);
    }
    for (int c = 0; c < 2; c++) {
        a.uv_mult[c] = (int8_t) tc.uv_mult;
        a.uv_mult_luma[c] = (int8_t) tc.uv_mult_luma;
        a.uv_offset[c] = (int16_t) (c ? -tc.uv_offset : tc.uv_offset);
    }
    a.overlap = tc.overlap;
    return d;
}

// Agreement of one plane: differing samples, the largest difference and the
// first mismatch for the failure message.
struct Agreement {
    size_t diffs = 0, samples = 0, changed = 0;
    int max = 0;
    std::string first;
    void add(int got, int want, int orig, int x, int y, const char *plane)
    {
        samples++;
        changed += want != orig;
        const int d = std::abs(got - want);
        if (!d)
            return;
        if (!diffs)
            first = std::string(plane) + " (" + std::to_string(x) + "," + std::to_string(y) +
                    "): got " + std::to_string(got) + " want " + std::to_string(want);
        diffs++;
        max = std::max(max, d);
    }
};

class FilmGrainAv1 : public StageTest {
protected:
    bool fragment = false; // build the stage as a fragment shader
    // A plane texture of 1, 2 or 4 components of 8 or 16 bits from
    // interleaved samples.
    qv_tex plane_tex(int bd, int comps, int w, int h, const std::vector<uint16_t> &samples)
    {
        const char *const names[2][4] = { { "r8", "rg8", nullptr, "rgba8" },
                                          { "r16", "rg16", nullptr, "rgba16" } };
        const char *fmt = names[bd > 8][comps - 1];
        if (bd > 8)
            return texture(fmt, w, h, samples.data());
        std::vector<uint8_t> b(samples.begin(), samples.end());
        return texture(fmt, w, h, b.data());
    }

    // Grain through the stage for one plane: the code values of `comps`
    // components, interleaved.
    void stage_grain(const qv_film_grain_data &d, const Av1Case &tc, qv_tex tex, int comps,
                     const int channels[3], qv_tex luma, std::vector<int> *out)
    {
        qv_color_repr repr = {};
        repr.sys = QV_COLOR_SYSTEM_BT_709;
        repr.levels = tc.limited ? QV_COLOR_LEVELS_LIMITED : QV_COLOR_LEVELS_FULL;
        const int sd = tc.bd > 8 ? 16 : 8;
        repr.bits.sample_depth = sd;
        repr.bits.color_depth = tc.bd;
        qv_film_grain_params p = {};
        p.data = d;
        p.tex = tex;
        p.repr = &repr;
        p.components = comps;
        for (int k = 0; k < 3; k++)
            p.channels[k] = k < comps ? channels[k] : QV_CHANNEL_NONE;
        p.channels[3] = QV_CHANNEL_NONE;
        p.luma_tex = luma;
        ASSERT_TRUE(qv_needs_film_grain(&p));
        const int w = tex->params.w, h = tex->params.h;
        qv_tex target = rgba32f(w, h, std::vector<float>((size_t) w * h * 4, -1.0f));
        qv_shader_obj state = nullptr;
        qv_shader sh = begin();
        // As on a GPU without compute shaders: the stage takes its
        // fragment path, deriving the block from the fragment position.
        if (fragment)
            sh->type = SH_FRAGMENT;
        const bool built = qv_shader_film_grain(sh, &state, &p);
        EXPECT_EQ(sh->type, fragment ? SH_FRAGMENT : SH_COMPUTE);
        const bool ran = built && run(sh, target);
        qv_shader_obj_destroy(&state);
        ASSERT_TRUE(built);
        ASSERT_TRUE(ran);

        // Back to code values: a sample v of S bits holding C bits of colour
        // is read as v / (2^S - 1) and normalised by 2^S / 2^C (limited
        // range) or (2^S - 1) / (2^C - 1) (full range).
        const double smax = (double) ((1 << sd) - 1);
        const double factor =
            tc.limited ? std::ldexp(1.0, sd - tc.bd) : smax / (double) ((1 << tc.bd) - 1);
        const std::vector<float> f = read_floats(target);
        out->resize((size_t) w * h * comps);
        for (size_t i = 0; i < (size_t) w * h; i++) {
            for (int k = 0; k < comps; k++) {
                const double v = f[i * 4 + k] * smax / factor;
                const long code = std::lround(v);
                // The synthesis yields whole code values, as the standard's does.
                ASSERT_NEAR(v, (double) code, 1e-3) << "sample " << i << " component " << k;
                (*out)[i * comps + k] = (int) code;
            }
        }
    }

    // One picture grained by the stage and by dav1d. 4:2:0: the luma plane,
    // then the Cb/Cr plane reading the luma texture; 4:4:4: one plane of
    // Y, Cb and Cr.
    void compare(const Av1Case &tc, uint32_t seed, Agreement *ya, Agreement *ca)
    {
        SCOPED_TRACE(fragment ? "fragment shader" : "compute shader");
        const int w = 80, h = 72; // partial blocks right and bottom
        const int cw = tc.i444 ? w : w / 2, ch = tc.i444 ? h : h / 2;
        Planes in;
        in.y = make_plane(w, h, tc.bd, seed);
        in.cb = make_plane(cw, ch, tc.bd, seed + 1);
        in.cr = make_plane(cw, ch, tc.bd, seed + 2);
        std::reverse(in.cr.begin(), in.cr.end());

        const qv_film_grain_data d = make_grain(tc, seed);
        Planes want;
        ASSERT_TRUE(dav1d_grain(to_dav1d(d, tc.limited), tc.bd, tc.i444, w, h, in, &want));

        std::vector<int> gy, gc; // code values, interleaved per plane
        size_t ystride = 1, cstride = 2, coff = 0;
        if (tc.i444) {
            std::vector<uint16_t> yuv((size_t) w * h * 4);
            for (size_t i = 0; i < (size_t) w * h; i++) {
                yuv[4 * i] = in.y[i];
                yuv[4 * i + 1] = in.cb[i];
                yuv[4 * i + 2] = in.cr[i];
                yuv[4 * i + 3] = 0;
            }
            qv_tex plane = plane_tex(tc.bd, 4, w, h, yuv);
            ASSERT_TRUE(plane);
            const int chs[3] = { QV_CHANNEL_Y, QV_CHANNEL_CB, QV_CHANNEL_CR };
            ASSERT_NO_FATAL_FAILURE(stage_grain(d, tc, plane, 3, chs, nullptr, &gy));
            gc = gy;
            ystride = cstride = 3;
            coff = 1;
        } else {
            qv_tex luma = plane_tex(tc.bd, 1, w, h, in.y);
            std::vector<uint16_t> cbcr((size_t) cw * ch * 2);
            for (size_t i = 0; i < (size_t) cw * ch; i++) {
                cbcr[2 * i] = in.cb[i];
                cbcr[2 * i + 1] = in.cr[i];
            }
            qv_tex chroma = plane_tex(tc.bd, 2, cw, ch, cbcr);
            ASSERT_TRUE(luma && chroma);
            const int ych[3] = { QV_CHANNEL_Y, QV_CHANNEL_NONE, QV_CHANNEL_NONE };
            const int cch[3] = { QV_CHANNEL_CB, QV_CHANNEL_CR, QV_CHANNEL_NONE };
            ASSERT_NO_FATAL_FAILURE(stage_grain(d, tc, luma, 1, ych, nullptr, &gy));
            ASSERT_NO_FATAL_FAILURE(stage_grain(d, tc, chroma, 2, cch, luma, &gc));
        }
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                const size_t i = (size_t) y * w + x;
                ya->add(gy[i * ystride], want.y[i], in.y[i], x, y, "Y");
            }
        }
        for (int y = 0; y < ch; y++) {
            for (int x = 0; x < cw; x++) {
                const size_t i = (size_t) y * cw + x;
                ca->add(gc[i * cstride + coff], want.cb[i], in.cb[i], x, y, "Cb");
                ca->add(gc[i * cstride + coff + 1], want.cr[i], in.cr[i], x, y, "Cr");
            }
        }
    }
};

// 8- and 10-bit luma, 4:2:0 and 4:4:4 chroma: blending across block edges,
// restricted clipping, every auto-regression lag, the shifts at their ends,
// chroma scaling from luma or from the multipliers and offset (with the
// luma pair average), flat and interpolated scaling functions.
const Av1Case av1_cases[] = {
    // name                    bd  ovl    lim    csfl  lag sc gs flat   mult lmult off 444
    { "Luma8Lag3",              8, false, false, false, 3, 8, 0, false, 64, 0, 0, false },
    { "Luma8OverlapLag3",       8, true, false, false, 3, 8, 0, false, 64, 0, 0, false },
    { "Limited8Lag1Shift11",    8, true, true, false, 1, 11, 1, false, 64, 0, 20, false },
    { "Full8Lag0GrainShift3",   8, false, false, false, 0, 9, 3, false, 24, 40, -30, false },
    { "Chroma8FromLuma",        8, true, false, true, 2, 8, 0, false, 64, 0, 0, false },
    { "Chroma8LumaMult",        8, true, false, false, 2, 10, 0, false, -50, 90, 60, false },
    { "Limited10Flat",         10, false, true, false, 3, 10, 0, true, 17, 47, 11, false },
    { "Full10Overlap",         10, true, false, false, 3, 9, 0, false, 64, 0, 0, false },
    { "Limited10Interpolated", 10, true, true, false, 1, 10, 2, false, 20, 44, 5, false },
    { "Full10FromLuma",        10, true, false, true, 2, 8, 1, false, 64, 0, 0, false },
    { "Yuv444Overlap8",         8, true, true, false, 3, 9, 0, false, 30, 20, -10, true },
    { "Yuv444FromLuma10",      10, true, false, true, 2, 8, 0, false, 64, 0, 0, true },
};

// The compute path; FragmentPathMatchesDav1d covers GPUs without compute.
TEST_P(FilmGrainAv1, MatchesDav1dBitExactly)
{
    QV_SKIP_WITHOUT(suite_has_compute(gpu), "compute shaders (the compute path of the stage)");
    for (const Av1Case &tc : av1_cases) {
        for (uint32_t seed : { 7u, 4242u }) {
            SCOPED_TRACE(std::string(tc.name) + " seed " + std::to_string(seed));
            Agreement ya, ca;
            compare(tc, seed, &ya, &ca);
            if (HasFatalFailure())
                return;
            EXPECT_EQ(ya.diffs, 0u) << ya.first << " (max difference " << ya.max << ")";
            EXPECT_EQ(ca.diffs, 0u) << ca.first << " (max difference " << ca.max << ")";
            // The grain reaches a good part of the samples (a case that
            // changes nothing would prove nothing).
            EXPECT_GT(ya.changed, ya.samples / 4);
            EXPECT_GT(ca.changed, ca.samples / 4);
        }
    }
}

// The fragment path finds the same blocks, offsets and blends.
TEST_P(FilmGrainAv1, FragmentPathMatchesDav1d)
{
    fragment = true;
    for (const Av1Case &tc : av1_cases) {
        if (!tc.overlap)
            continue; // the blends are where the block geometry shows
        SCOPED_TRACE(tc.name);
        Agreement ya, ca;
        compare(tc, 99, &ya, &ca);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(ya.diffs, 0u) << ya.first << " (max difference " << ya.max << ")";
        EXPECT_EQ(ca.diffs, 0u) << ca.first << " (max difference " << ca.max << ")";
    }
}

QV_GPU_SUITE(FilmGrainAv1);

// ---------------------------------------------------------------------------
// H.274

// The pattern database of the frequency-filtering model: for each pair of
// vertical (i) and horizontal (j) cut-off indices, random DCT coefficients
// below the cut-offs, two integer inverse transforms with the 64-point DCT
// basis, and attenuated block edges. The Gaussian values and the per-pattern
// seeds are the stage's own tables (their values are the implementation's
// choice); everything else is written out here.
std::vector<float> h274_database()
{
    int T[64][64];
    for (int x = 0; x < 64; x++) {
        for (int f = 0; f < 64; f++) {
            T[x][f] = f ? (int) std::lround(32.0 * std::sqrt(2.0) *
                                            std::cos(std::numbers::pi * (2 * x + 1) * f / 128.0))
                        : 32;
        }
    }
    const int8_t *gauss = qv_h274_gauss();
    const uint32_t *seeds = qv_h274_seeds();
    const int edge[13] = { 64, 71, 77, 84, 90, 96, 103, 109, 116, 122, 128, 128, 128 };
    std::vector<float> db((size_t) 832 * 832);
    for (int i = 0; i < 13; i++) {
        for (int j = 0; j < 13; j++) {
            const int nv = 4 * i + 12, nf = 4 * j + 12;
            std::vector<int> c((size_t) nv * nf);
            uint32_t r = seeds[i + 13 * j];
            for (int f = 0; f < nf; f++) {
                for (int row = 0; row < nv; row += 4) {
                    for (int k = 0; k < 4; k++)
                        c[(size_t) (row + k) * nf + f] = gauss[(r & 2047) + k];
                    r = (r << 1) | (((r >> 30) ^ (r >> 2)) & 1);
                }
            }
            c[0] = 0;
            std::vector<int> t((size_t) 64 * nv);
            for (int x = 0; x < 64; x++) {
                for (int v = 0; v < nv; v++) {
                    int sum = 0;
                    for (int f = 0; f < nf; f++)
                        sum += T[x][f] * c[(size_t) v * nf + f];
                    t[(size_t) x * nv + v] = (int16_t) ((sum + 128) >> 8);
                }
            }
            for (int x = 0; x < 64; x++) {
                for (int y = 0; y < 64; y++) {
                    int sum = 0;
                    for (int v = 0; v < nv; v++)
                        sum += T[y][v] * t[(size_t) x * nv + v];
                    int p = std::clamp((sum + 128) >> 8, -127, 127);
                    if (x % 8 == 0 || x % 8 == 7)
                        p = (edge[j] * p) >> 7;
                    db[(size_t) (64 * i + x) * 832 + 64 * j + y] = (float) p / 255.0f;
                }
            }
        }
    }
    return db;
}

// The hash of the seed and a 16 x 16 block: three rounds of a 3-D PCG step.
void h274_pcg(uint32_t seed, uint32_t bx, uint32_t by, uint32_t out[3])
{
    uint32_t v[3] = { seed, bx, by };
    for (uint32_t &x : v)
        x = x * 1664525u + 1013904223u;
    v[0] += v[1] * v[2];
    v[1] += v[2] * v[0];
    v[2] += v[0] * v[1];
    for (uint32_t &x : v)
        x ^= x >> 16;
    v[0] += v[1] * v[2];
    v[1] += v[2] * v[0];
    v[2] += v[0] * v[1];
    for (int i = 0; i < 3; i++)
        out[i] = v[i];
}

struct H274Channel {
    std::vector<uint8_t> lower, upper;
    std::vector<std::array<int16_t, 6>> values;
    int num_model_values;
};

struct H274Case {
    const char *name;
    qv_color_system sys;
    int components;
    int channels[4];
};

class FilmGrainH274 : public StageTest {};

TEST_P(FilmGrainH274, MatchesTheFrequencyFilteringModel)
{
    QV_SKIP_WITHOUT(suite_has_compute(gpu), "compute shaders (H.274 grain synthesis)");
    constexpr int w = 64, h = 48; // whole 8 x 8 groups, a row of 16 x 16 blocks cut in half
    // Three channels with different interval layouts: channel 2 leaves a gap
    // (blocks there get no grain), and each reads a different number of
    // model values (cut-offs from the values, one cut-off for both, 8 x 8);
    // cut-offs outside 2..14 clamp.
    const H274Channel chans[3] = {
        { { 0, 81, 171 },
          { 80, 170, 255 },
          { { { 120, 4, 10 } }, { { 300, 12, 3 } }, { { 80, 1, 20 } } },
          3 },
        { { 0, 128 }, { 127, 255 }, { { { 400, 6, 0 } }, { { 90, 14, 0 } } }, 2 },
        { { 0, 200 }, { 60, 255 }, { { { 500, 3, 3 } }, { { 250, 9, 9 } } }, 1 },
    };
    qv_film_grain_data d = {};
    d.type = QV_FILM_GRAIN_H274;
    d.seed = 0x1234abcd9876ull;
    qv_h274_grain_data &g = d.params.h274;
    g.model_id = 0;
    g.log2_scale_factor = 1;
    int16_t values[3][3][6] = {};
    for (int c = 0; c < 3; c++) {
        g.component_model_present[c] = true;
        g.num_intensity_intervals[c] = (uint16_t) chans[c].lower.size();
        g.num_model_values[c] = (uint8_t) chans[c].num_model_values;
        g.intensity_interval_lower_bound[c] = chans[c].lower.data();
        g.intensity_interval_upper_bound[c] = chans[c].upper.data();
        for (size_t n = 0; n < chans[c].values.size(); n++)
            std::copy(chans[c].values[n].begin(), chans[c].values[n].end(), values[c][n]);
        g.comp_model_value[c] = values[c];
    }

    // Block levels across the whole range with per-pixel texture around
    // them; one plane per component.
    std::vector<float> src((size_t) w * h * 4);
    Rng rng{ 99 };
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            for (int c = 0; c < 4; c++) {
                const int level = ((x / 8) * 37 + (y / 8) * 71 + c * 53) % 230 + 12;
                const int v = std::clamp(level + rng.range(-12, 12), 0, 255);
                src[((size_t) y * w + x) * 4 + c] = (float) v / 255.0f;
            }
        }
    }

    const std::vector<float> db = h274_database();
    const H274Case cases[] = {
        { "YCbCr in three components", QV_COLOR_SYSTEM_BT_709, 3, { 0, 1, 2, -1 } },
        { "luma alone", QV_COLOR_SYSTEM_BT_709, 1, { 0, -1, -1, -1 } },
        { "Cb and Cr in two components", QV_COLOR_SYSTEM_BT_601, 2, { 1, 2, -1, -1 } },
        { "RGB: G as luma, B as Cb, R as Cr", QV_COLOR_SYSTEM_RGB, 3, { 0, 1, 2, -1 } },
    };
    for (const H274Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        qv_tex in = rgba32f(w, h, src);
        qv_tex out = rgba32f(w, h, std::vector<float>((size_t) w * h * 4, -1.0f));
        ASSERT_TRUE(in && out);
        qv_color_repr repr = {};
        repr.sys = tc.sys;
        repr.levels = QV_COLOR_LEVELS_FULL;
        qv_film_grain_params p = {};
        p.data = d;
        p.tex = in;
        p.repr = &repr;
        p.components = tc.components;
        for (int k = 0; k < 4; k++)
            p.channels[k] = tc.channels[k];
        ASSERT_TRUE(qv_needs_film_grain(&p));
        qv_shader_obj state = nullptr;
        qv_shader sh = begin();
        const bool built = qv_shader_film_grain(sh, &state, &p);
        const bool ran = built && run(sh, out);
        qv_shader_obj_destroy(&state);
        ASSERT_TRUE(built);
        ASSERT_TRUE(ran);
        const std::vector<float> got = read_floats(out);

        const bool ycbcr = tc.sys != QV_COLOR_SYSTEM_RGB;
        std::vector<double> want(src.begin(), src.end());
        size_t grained = 0;
        for (int k = 0; k < tc.components; k++) {
            int c = tc.channels[k];
            const int rgb_channel[3] = { 2, 0, 1 }; // R acts as Cr, G as luma, B as Cb
            if (!ycbcr && c >= 0 && c <= 2)
                c = rgb_channel[c];
            const H274Channel &ch = chans[c];
            for (int gy = 0; gy < h / 8; gy++) {
                for (int gx = 0; gx < w / 8; gx++) {
                    double avg = 0;
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 8; x++)
                            avg += src[((size_t) (8 * gy + y) * w + 8 * gx + x) * 4 + k];
                    avg /= 64.0;
                    // The interval holding the average, the first one in order.
                    int interval = -1;
                    for (size_t n = 0; n < ch.lower.size(); n++) {
                        const double lo = ch.lower[n] / 255.0, hi = ch.upper[n] / 255.0;
                        // The GPU sums in single precision and fixed point:
                        // the data keep clear of the bounds.
                        ASSERT_GT(std::fabs(avg - lo), 1e-5);
                        ASSERT_GT(std::fabs(avg - hi), 1e-5);
                        if (interval < 0 && avg >= lo && avg <= hi)
                            interval = (int) n;
                    }
                    int intensity = 0, hcut = 8, vcut = 8;
                    if (interval >= 0) {
                        const auto &v = ch.values[(size_t) interval];
                        intensity = v[0];
                        if (ycbcr && c > 0)
                            intensity >>= 1;
                        if (ch.num_model_values >= 2)
                            hcut = (uint8_t) v[1];
                        vcut = ch.num_model_values >= 3 ? (uint8_t) v[2]
                               : ch.num_model_values == 2 ? hcut
                                                          : 8;
                    }
                    const int hi = std::clamp(hcut, 2, 14) - 2, vi = std::clamp(vcut, 2, 14) - 2;
                    uint32_t pcg[3];
                    h274_pcg((uint32_t) d.seed, (uint32_t) gx / 2, (uint32_t) gy / 2, pcg);
                    const uint32_t rnd = pcg[c];
                    double scale = std::ldexp((double) intensity, -(g.log2_scale_factor + 6));
                    if (rnd & 1)
                        scale = -scale;
                    const int ox = 64 * hi + (int) ((rnd & 0xFFFF) % 56) + 8 * (gx % 2);
                    const int oy = 64 * vi + (int) ((rnd >> 16) % 52) + 8 * (gy % 2);
                    for (int y = 0; y < 8; y++) {
                        for (int x = 0; x < 8; x++) {
                            // The last patterns of the table run past its edge: clamp.
                            const int tx = std::min(ox + x, 831), ty = std::min(oy + y, 831);
                            const size_t i = ((size_t) (8 * gy + y) * w + 8 * gx + x) * 4 + k;
                            want[i] += scale * db[(size_t) ty * 832 + tx];
                            grained += intensity != 0;
                        }
                    }
                }
            }
        }
        EXPECT_GT(grained, (size_t) w * h / 2 * tc.components);
        double max_err = 0;
        std::vector<float> wantf(want.begin(), want.end());
        for (size_t i = 0; i < got.size(); i++)
            max_err = std::max(max_err, std::fabs(got[i] - want[i]));
        printf("  %-34s max error %.3g (%.3g of an 8-bit step), PSNR %.1f dB\n", tc.name,
               max_err, max_err * 255, psnr(got, wantf));
        EXPECT_LT(max_err, 1e-5);
    }
}

QV_GPU_SUITE(FilmGrainH274);

} // namespace
