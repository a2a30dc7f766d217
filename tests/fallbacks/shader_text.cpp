// CPU interpreters of the fallbacks' compute texts (see shader_text.h).
#include "fallbacks/shader_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// GCC 12 reports uninitialised members inside libstdc++'s regex compiler when
// optimising with sanitizers; the warning is about the library, not this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

#include <vorerovez/gpu.h>

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// The submatches of the first match of `re`, or none.
std::vector<std::string> match(const std::string &text, const std::string &re)
{
    // Captures start at index 1 because m[0] is the whole match; a group that took no part comes
    // back as an empty string. A pattern without groups gives an empty vector even when it
    // matches, so such patterns have to be tested with has() instead.
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(re)))
        return {};
    std::vector<std::string> out;
    for (size_t i = 1; i < m.size(); i++)
        out.push_back(m[i].str());
    return out;
}

bool has(const std::string &text, const std::string &re)
{
    return std::regex_search(text, std::regex(re));
}

std::vector<std::vector<std::string>> match_all(const std::string &text, const std::string &re)
{
    std::vector<std::vector<std::string>> out;
    // The iterator keeps a pointer to the regex, so it must be a named object that outlives the
    // loop.
    const std::regex r(re);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator(); ++it) {
        std::vector<std::string> groups;
        for (size_t i = 1; i < it->size(); i++)
            groups.push_back((*it)[i].str());
        out.push_back(groups);
    }
    return out;
}

// The descriptor whose identifier ends in "_<base>", or -1.
int desc_index(const fallback_pass &pass, const std::string &base)
{
    // The name must be longer than the suffix, so a bare "_src" does not count while "a_src" does.
    // The first descriptor that fits wins, and callers use its index for run.bindings as well.
    const std::string suffix = "_" + base;
    for (size_t i = 0; i < pass.descs.size(); i++) {
        const std::string name = pass.descs[i].name;
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return (int) i;
    }
    return -1;
}

// Every invocation of the run, in no particular order; `fn` returns false to
// stop. Invocations past a guard are left out.
template <typename F>
bool for_each_invocation(const std::string &text, const fallback_run &run, F &&fn)
{
    // A missing size reads as 0, and the loops then run no invocation. Depth has no local size or
    // guard here: one z step per group. Two groups of 32 with a guard of 40 give x from 0 to 63,
    // of which 40 to 63 are skipped.
    const int lx = local_size(text, 'x'), ly = local_size(text, 'y');
    const long long gx = guard_bound(text, 'x'), gy = guard_bound(text, 'y');
    for (int z = 0; z < run.groups[2]; z++) {
        for (int y = 0; y < run.groups[1] * ly; y++) {
            if (gy >= 0 && y >= gy)
                continue;
            for (int x = 0; x < run.groups[0] * lx; x++) {
                if (gx >= 0 && x >= gx)
                    continue;
                if (!fn(x, y, z))
                    return false;
            }
        }
    }
    return true;
}

// A tiny recursive-descent parser for eval_word.
struct word_parser {
    // The levels call each other from loosest to tightest: bitor_, bitand_, shift, primary, and
    // parentheses lead back to bitor_. They share the cursor p, which moves forward through
    // null-terminated text it does not own, so the string must outlive the parser. The trailing
    // underscores are needed because bitand and bitor are operator tokens in C++.
    const char *p;
    uint32_t word;

    void skip()
    {
        while (*p == ' ' || *p == '\n' || *p == '\t')
            p++;
    }

    uint32_t primary()
    {
        skip();
        if (*p == '(') {
            p++;
            const uint32_t v = bitor_();
            skip();
            EXPECT_EQ(*p, ')');
            p++;
            return v;
        }
        if (strncmp(p, "word", 4) == 0) {
            p += 4;
            return word;
        }
        char *end = nullptr;
        // Base 0 lets strtoul take the 0x prefix as hexadecimal and plain digits as decimal,
        // though a leading 0 would mean octal. When nothing can be read, end stays at p: the test
        // records a failure and the value is 0.
        const unsigned long v = strtoul(p, &end, 0);
        EXPECT_NE(end, p) << "unexpected text: " << p;
        p = end;
        if (*p == 'u')
            p++;
        return (uint32_t) v;
    }

    uint32_t shift()
    {
        // Shifts group from the left, so word >> 8 << 16 is (word >> 8) << 16. Counts have to stay
        // below 32, since C++ leaves wider shifts of a 32-bit value undefined.
        uint32_t v = primary();
        for (;;) {
            skip();
            if (strncmp(p, "<<", 2) == 0) {
                p += 2;
                v <<= primary();
            } else if (strncmp(p, ">>", 2) == 0) {
                p += 2;
                v >>= primary();
            } else {
                return v;
            }
        }
    }

    uint32_t bitand_()
    {
        uint32_t v = shift();
        for (skip(); *p == '&'; skip()) {
            p++;
            v &= shift();
        }
        return v;
    }

    uint32_t bitor_()
    {
        // With word = 0x1234, (word & 0xff) << 8 | word >> 8 & 0xff becomes 0x3400 | 0x12, which
        // is 0x3412.
        uint32_t v = bitand_();
        for (skip(); *p == '|'; skip()) {
            p++;
            v |= bitand_();
        }
        return v;
    }
};

// Assembles the word little-endian whatever the host's byte order: bytes 01 02 03 04 give
// 0x04030201. The casts come before the shifts so that a high byte moved up by 24 does not
// overflow a signed int.
uint32_t load32(const uint8_t *p)
{
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

void store32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t) (v >> (8 * i));
}

// Declared length of the uint array member `member` (after its define).
long long array_length(const std::string &text, const std::string &member)
{
    // The define maps the name used in the statements to the declared identifier, which is then
    // looked up with a literal length. Either lookup failing gives -1, and run_swap's bounds check
    // then refuses an index of 0 or more.
    const std::vector<std::string> ident = match(text, "#define " + member + " (\\w+)\\n");
    if (ident.empty())
        return -1;
    const std::vector<std::string> len = match(text, "uint " + ident[0] + "\\[(\\d+)\\];");
    return len.empty() ? -1 : std::atoll(len[0].c_str());
}

} // namespace

int local_size(const std::string &text, char axis)
{
    const std::vector<std::string> m = match(text, std::string("local_size_") + axis + " = (\\d+)");
    return m.empty() ? 0 : std::atoi(m[0].c_str());
}

long long guard_bound(const std::string &text, char axis)
{
    // A literal bound is required for a match, and -1 stands for no guard because 0 would be a
    // bound that shuts out every invocation.
    const std::vector<std::string> m =
        match(text, std::string("if \\(gl_GlobalInvocationID\\.") + axis + " >= (\\d+)\\)");
    return m.empty() ? -1 : std::atoll(m[0].c_str());
}

long long constant_value(const fallback_pass &pass, const std::string &name)
{
    std::vector<std::string> m = match(pass.glsl, "layout\\(constant_id=(\\d+)\\) const \\w+ " + name + " =");
    if (!m.empty()) {
        const int id = std::atoi(m[0].c_str());
        EXPECT_TRUE(pass.constants.count(id)) << "no value for constant " << name;
        // Going through int32_t restores the sign of a negative constant: a recorded 0xffffffff
        // reads as -1. A missing value is a test failure but evaluates to 0, so the caller carries
        // on.
        return pass.constants.count(id) ? (long long) (int32_t) pass.constants.at(id) : 0;
    }
    m = match(pass.glsl, "const \\w+ " + name + " = (-?\\d+)u?;");
    EXPECT_FALSE(m.empty()) << "no constant " << name;
    return m.empty() ? 0 : std::atoll(m[0].c_str());
}

uint32_t eval_word(const std::string &expr, uint32_t word)
{
    word_parser wp{ expr.c_str(), word };
    const uint32_t v = wp.bitor_();
    wp.skip();
    EXPECT_EQ(*wp.p, '\0') << "trailing text: " << wp.p;
    return v;
}

AssertionResult run_swap(const fallback_pass &pass, const fallback_run &run)
{
    const std::string &t = pass.glsl;
    const int si = desc_index(pass, "SrcBuf"), di = desc_index(pass, "DstBuf");
    if (si < 0)
        return AssertionFailure() << "no source buffer in\n" << t;
    const bool in_place = t.find("#define dst src") != std::string::npos;
    // A destination descriptor must be present exactly when dst is not an alias of src. With both,
    // or with neither, it would be unclear where the words go.
    if (in_place == (di >= 0))
        return AssertionFailure() << "neither in place nor with a destination buffer\n" << t;

    const qv_buf src = static_cast<qv_buf>(run.bindings[si]);
    const qv_buf dst = in_place ? src : static_cast<qv_buf>(run.bindings[di]);
    // A buffer of one word is declared as a plain uint.
    const bool src_scalar = has(t, "uint word = src;"), dst_scalar = has(t, "\\bdst = word;");
    // The captured base is a constant's name, which constant_value turns into the word offset
    // added to the x of the invocation.
    const std::vector<std::string> load = match(t, "uint word = src\\[(\\w+) \\+ gl_GlobalInvocationID\\.x\\];");
    const std::vector<std::string> store = match(t, "dst\\[(\\w+) \\+ gl_GlobalInvocationID\\.x\\] = word;");
    if ((load.empty() && !src_scalar) || (store.empty() && !dst_scalar))
        return AssertionFailure() << "no load or store in\n" << t;
    const long long src_base = src_scalar ? 0 : constant_value(pass, load[0]);
    const long long dst_base = dst_scalar ? 0 : constant_value(pass, store[0]);
    const long long src_len = src_scalar ? 1 : array_length(t, "src");
    // In place, dst is a define for src rather than for a declared array, so the source's length
    // is reused.
    const long long dst_len = dst_scalar ? 1 : in_place ? src_len : array_length(t, "dst");

    std::vector<std::string> steps;
    // The leading newline keeps the load, which begins with uint, out of the list. The steps stay
    // in text order because later ones work on the result of earlier ones.
    for (const auto &m : match_all(t, "\\nword = ([^;]+);"))
        steps.push_back(m[0]);

    // Every invocation reads before any writes land, as with distinct words.
    std::vector<std::pair<long long, uint32_t>> writes;
    std::string error;
    for_each_invocation(t, run, [&](int x, int, int) {
        const long long s = src_base + x, d = dst_base + x;
        // Both the declared array and the bound buffer limit the index. Word 3 ends at byte 4 * 3
        // + 4 = 16, so the buffer needs at least 16 bytes for it.
        if (s >= src_len || d >= dst_len || (size_t) (4 * s + 4) > src->params.size ||
            (size_t) (4 * d + 4) > dst->params.size) {
            error = "invocation " + std::to_string(x) + " out of bounds";
            return false;
        }
        uint32_t word = load32(fallback_gpu::buf_mem(src) + 4 * s);
        for (const std::string &step : steps)
            word = eval_word(step, word);
        writes.emplace_back(d, word);
        return true;
    });
    if (!error.empty())
        return AssertionFailure() << error << " in\n" << t;
    // Stores begin after the bounds of the whole run have been checked, so a failed run leaves the
    // buffers as they were.
    for (const auto &w : writes)
        store32(fallback_gpu::buf_mem(dst) + 4 * w.first, w.second);
    return AssertionSuccess();
}

AssertionResult run_texel(const fallback_pass &pass, const fallback_run &run)
{
    const std::string &t = pass.glsl;
    const int bi = desc_index(pass, "data"), ti = desc_index(pass, "image");
    if (bi < 0 || ti < 0)
        return AssertionFailure() << "descriptors missing in\n" << t;
    const qv_buf buf = static_cast<qv_buf>(run.bindings[bi]);
    const qv_tex tex = static_cast<qv_tex>(run.bindings[ti]);

    const std::vector<std::string> pos = match(t, "ivec3 pos = id \\+ ivec3\\((-?\\d+), (-?\\d+), (-?\\d+)\\);");
    // The strides are captured in the order z, y, x, which is why base[0] becomes dz and base[2]
    // becomes dx.
    const std::vector<std::string> base =
        match(t, "int base = id\\.z \\* (\\w+) \\+ id\\.y \\* (\\w+) \\+ id\\.x \\* (\\w+);");
    if (pos.size() != 3 || base.size() != 3)
        return AssertionFailure() << "no position or base in\n" << t;
    const int p0[3] = { std::atoi(pos[0].c_str()), std::atoi(pos[1].c_str()), std::atoi(pos[2].c_str()) };
    const long long dz = constant_value(pass, base[0]), dy = constant_value(pass, base[1]),
                    dx = constant_value(pass, base[2]);
    const std::vector<std::string> off = match(t, "base \\+= (\\d+);");
    const long long base_off = off.empty() ? 0 : std::atoll(off[0].c_str());

    // (component, element offset) pairs of each direction.
    std::vector<std::pair<int, int>> moves;
    // The text tells the direction: filling color[0] means buffer to texture, otherwise the copy
    // goes from texture to buffer.
    const bool upload = t.find("color[0] =") != std::string::npos;
    if (upload) {
        for (const auto &m : match_all(t, "color\\[(\\d+)\\] = \\w+\\((?:texelFetch|imageLoad)\\(\\w+, base \\+ (\\d+)\\)\\.r\\);"))
            moves.emplace_back(std::atoi(m[0].c_str()), std::atoi(m[1].c_str()));
    } else {
        // Here the element offset is captured before the component, so the two are swapped to keep
        // the pair order.
        for (const auto &m : match_all(t, "imageStore\\(\\w+, base \\+ (\\d+), \\w+\\(color\\[(\\d+)\\]\\)\\);"))
            moves.emplace_back(std::atoi(m[1].c_str()), std::atoi(m[0].c_str()));
    }
    if (moves.empty())
        return AssertionFailure() << "no component moves in\n" << t;

    const qv_fmt fmt = tex->params.format;
    // One buffer element carries one component, with the format's texel_align serving as the
    // component size. The two must agree for the copies below to line up.
    const size_t elem = buf->params.format->texel_size;
    const size_t comp = fmt->texel_align;
    if (elem != comp)
        return AssertionFailure() << "element size " << elem << " for components of " << comp;
    const int dims = qv_tex_params_dimension(tex->params);
    const int tw = tex->params.w, th = std::max(tex->params.h, 1), td = std::max(tex->params.d, 1);
    uint8_t *tmem = fallback_gpu::tex_mem(tex);
    uint8_t *bmem = fallback_gpu::buf_mem(buf);
    const long long elems = (long long) (buf->params.size / elem);

    std::string error;
    for_each_invocation(t, run, [&](int x, int y, int z) {
        int p[3] = { x + p0[0], y + p0[1], z + p0[2] };
        // The cast to the texture's dimensionality drops the other axes.
        for (int i = dims; i < 3; i++)
            p[i] = 0;
        if (p[0] < 0 || p[0] >= tw || p[1] < 0 || p[1] >= th || p[2] < 0 || p[2] >= td) {
            error = "texel outside the texture";
            return false;
        }
        // Texels are packed without row padding, x fastest. In a texture 4 wide and 2 high, (1, 1,
        // 1) is texel (1 * 2 + 1) * 4 + 1 = 13.
        uint8_t *texel = tmem + (((size_t) p[2] * th + p[1]) * tw + p[0]) * fmt->texel_size;
        const long long b = base_off + z * dz + y * dy + x * dx;
        for (const auto &mv : moves) {
            const long long e = b + mv.second;
            if (e < 0 || e >= elems || mv.first >= fmt->num_components) {
                error = "element " + std::to_string(e) + " outside the buffer";
                return false;
            }
            // Unlike in run_swap, data is copied as the loop goes, so copies made before a failure
            // stay.
            if (upload)
                memcpy(texel + mv.first * comp, bmem + e * elem, comp);
            else
                memcpy(bmem + e * elem, texel + mv.first * comp, comp);
        }
        return true;
    });
    if (!error.empty())
        return AssertionFailure() << error << " in\n" << t;
    return AssertionSuccess();
}

AssertionResult run_blit(const fallback_pass &pass, const fallback_run &run,
                         std::vector<blit_texel> *out)
{
    const std::string &t = pass.glsl;
    const int di = desc_index(pass, "dst"), si = desc_index(pass, "src");
    if (di < 0 || si < 0)
        return AssertionFailure() << "descriptors missing in\n" << t;
    const qv_tex dst = static_cast<qv_tex>(run.bindings[di]);
    const qv_tex src = static_cast<qv_tex>(run.bindings[si]);
    const int dw = dst->params.w, dh = std::max(dst->params.h, 1), dd = std::max(dst->params.d, 1);
    const int sw = src->params.w, sh = std::max(src->params.h, 1), sd = std::max(src->params.d, 1);
    const int ddims = qv_tex_params_dimension(dst->params);
    out->assign((size_t) dw * dh * dd, blit_texel{});

    const std::vector<std::string> doff =
        match(t, "dst_pos = \\w+\\(pos \\+ ivec3\\((-?\\d+), (-?\\d+), (-?\\d+)\\)\\);");
    if (doff.size() != 3)
        return AssertionFailure() << "no destination position in\n" << t;
    const int d0[3] = { std::atoi(doff[0].c_str()), std::atoi(doff[1].c_str()), std::atoi(doff[2].c_str()) };

    const bool sampled = t.find("textureLod(") != std::string::npos;
    // Sampled path: fpos = (pos + 0.5) / scale, or 0.5 everywhere.
    double fscale[3] = { 0, 0, 0 };
    // An axis without a mix line keeps both ends at 0.5, so its coordinate is 0.5 whatever fpos
    // is.
    double lo[3] = { 0.5, 0.5, 0.5 }, hi[3] = { 0.5, 0.5, 0.5 };
    // Image loads: src = dir * f(pos) + start.
    int mode = 0; // 0 single, 1 unscaled, 2 scaled
    float factor[3] = { 0, 0, 0 };
    int dir[3] = { 1, 1, 1 }, start[3] = { 0, 0, 0 };

    if (sampled) {
        const std::vector<std::string> f =
            match(t, "vec3 fpos = \\(vec3\\(pos\\) \\+ vec3\\(0\\.5\\)\\) / vec3\\((\\d+)\\.0, (\\d+)\\.0, (\\d+)\\.0\\);");
        // When the division is absent, f is empty and fscale stays 0, which later selects the
        // constant 0.5.
        for (size_t i = 0; i < f.size(); i++)
            fscale[i] = std::atof(f[i].c_str());
        if (f.empty() && !has(t, "\\w+ fpos = \\w+\\(0\\.5\\);"))
            return AssertionFailure() << "no fpos in\n" << t;
        for (const auto &m : match_all(t, "src_pos\\.([xyz]) = mix\\(([-0-9.]+), ([-0-9.]+), fpos\\.([xyz])\\);")) {
            const int a = m[0][0] - 'x';
            // The axis letter picks the entry, and source and result must share it, as lo and hi
            // describe one axis at a time. A mirrored axis simply has lo above hi.
            if (m[3] != m[0])
                return AssertionFailure() << "mixed axes in\n" << t;
            lo[a] = std::strtod(m[1].c_str(), nullptr);
            hi[a] = std::strtod(m[2].c_str(), nullptr);
        }
    } else {
        if (t.find("ivec3 src_pos = ivec3(0);") != std::string::npos) {
            mode = 0;
        } else if (t.find("ivec3 src_pos = pos;") != std::string::npos) {
            mode = 1;
        } else {
            const std::vector<std::string> f =
                match(t, "ivec3 src_pos = ivec3\\(vec3\\(([-0-9.]+), ([-0-9.]+), ([-0-9.]+)\\) \\* vec3\\(pos\\)\\);");
            if (f.size() != 3)
                return AssertionFailure() << "no source position in\n" << t;
            mode = 2;
            // The factors are kept in single precision, like GLSL floats, so that the later
            // product truncates alike. A factor of 8 / 3 at position 2 gives 5.33 and reads texel
            // 5.
            for (int i = 0; i < 3; i++)
                factor[i] = (float) std::strtod(f[i].c_str(), nullptr);
        }
        // The three modes share this last step, which mirrors and shifts. With a direction of -1
        // and a start of 9, position 0 reads 9 and position 9 reads 0.
        const std::vector<std::string> m = match(
            t, "src_pos = ivec3\\((-?\\d+), (-?\\d+), (-?\\d+)\\) \\* src_pos \\+ ivec3\\((-?\\d+), (-?\\d+), (-?\\d+)\\);");
        if (m.size() != 6)
            return AssertionFailure() << "no source mapping in\n" << t;
        for (int i = 0; i < 3; i++) {
            dir[i] = std::atoi(m[i].c_str());
            start[i] = std::atoi(m[3 + i].c_str());
        }
    }

    std::string error;
    for_each_invocation(t, run, [&](int x, int y, int z) {
        const int pos[3] = { x, y, z };
        int dp[3] = { x + d0[0], y + d0[1], z + d0[2] };
        // Axes the destination lacks are forced to 0, as the conversion to its dimensionality
        // drops them in the shader.
        for (int i = ddims; i < 3; i++)
            dp[i] = 0;
        if (dp[0] < 0 || dp[0] >= dw || dp[1] < 0 || dp[1] >= dh || dp[2] < 0 || dp[2] >= dd) {
            error = "write outside the destination at " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z);
            return false;
        }
        blit_texel &bt = (*out)[((size_t) dp[2] * dh + dp[1]) * dw + dp[0]];
        // Counting writes instead of setting a flag lets a caller notice a texel written twice.
        bt.writes++;
        bt.sampled = sampled;
        if (sampled) {
            for (int i = 0; i < 3; i++) {
                // Half a texel is added to reach the centre: position 0 of 8 gives 0.5 / 8 =
                // 0.0625. The first scale decides for the three axes because they are parsed
                // together or not at all.
                const double fpos = fscale[0] ? (pos[i] + 0.5) / fscale[i] : 0.5;
                bt.coord[i] = lo[i] + (hi[i] - lo[i]) * fpos;
            }
            return true;
        }
        const int size[3] = { sw, sh, sd };
        for (int i = 0; i < 3; i++) {
            int s = mode == 0 ? 0 : mode == 1 ? pos[i] : (int) (factor[i] * (float) pos[i]);
            s = dir[i] * s + start[i];
            if (s < 0 || s >= size[i]) {
                error = "image load outside the source";
                return false;
            }
            bt.texel[i] = s;
        }
        return true;
    });
    if (!error.empty())
        return AssertionFailure() << error << " in\n" << t;
    return AssertionSuccess();
}
