// Deinterlacing stage: the text of each algorithm and field, the frames each
// predictor reads, component masks, the predictor constant, refusals, and
// compilation of every variant.
#include <cstdlib>
#include <regex>

#include <vorerovez/shaders/deinterlacing.h>

#include "deint_check.h"

namespace {

// A null member stands for an absent frame, and source() passes it on unchanged. The handles are
// borrowed: GpuShader::tex() lists each texture it makes and the GpuShader destructor destroys
// them, so a Frames must not be used after its GpuShader is gone. Pointing two members at one
// texture is fine, since the texture is listed once.
struct Frames {
    qv_tex prev = nullptr, cur = nullptr, next = nullptr;
};

// Each frame goes into the top member whichever field is rebuilt; field alone says which lines are
// kept. With the defaults, first_field stays QV_FIELD_NONE, which yadif treats as top first, and a
// mask of 0 selects each component the format has.
qv_deinterlace_source source(const Frames &f, qv_field field, qv_field first = QV_FIELD_NONE,
                             uint8_t mask = 0)
{
    // Zeroing first leaves the members not set below null, so no test passes on stray handles.
    qv_deinterlace_source src = {};
    src.prev.top = f.prev;
    src.cur.top = f.cur;
    src.next.top = f.next;
    src.field = field;
    src.first_field = first;
    src.component_mask = mask;
    return src;
}

// The braces fill the struct by position, algorithm first and then the switch that leaves out the
// spatial check, so reordering those fields would change the meaning here.
qv_deinterlace_params algo(qv_deinterlace_algorithm a, bool skip = false)
{
    return qv_deinterlace_params{ a, skip };
}

// The frame names each temporal tap reads, in the order A ... L.
std::vector<std::string> temporal_taps(const std::string &body)
{
    std::vector<std::string> out;
    // Capture 1 is the tap letter and capture 2 the texture identifier. The class [A-L] takes
    // capitals alone, which keeps the spatial taps, lower-case a to n, out of the result. The x
    // offset has to be 0 and the y offset a single digit with an optional sign or blank.
    static const std::regex re(R"(T ([A-L]) = GET\((\w+), 0, *[-+ ]?[0-9]\);)");
    // Matches come in the order of the text and the letter itself is not compared, so the caller's
    // index-to-letter mapping holds only while the shader declares its taps from A to L in
    // sequence.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[2]);
    return out;
}

// Runs 27 variants: three algorithms, three fields and three formats, the formats giving one, two
// and four components. Each failed ASSERT ends the whole test, so the trace is what tells which
// variant stopped it.
TEST(Deinterlace, EveryAlgorithmAndFieldCompiles)
{
    const qv_deinterlace_algorithm algos[] = { QV_DEINTERLACE_WEAVE, QV_DEINTERLACE_BOB,
                                               QV_DEINTERLACE_YADIF };
    for (qv_deinterlace_algorithm a : algos) {
        for (qv_field field : { QV_FIELD_NONE, QV_FIELD_TOP, QV_FIELD_BOTTOM }) {
            for (const char *fmt : { "r8", "rg8", "rgba8" }) {
                SCOPED_TRACE(::testing::Message() << "algo " << a << " field " << field << " "
                                                  << fmt);
                // Each variant needs its own shader, because a stage appends to the shader's text
                // and descriptors and finalising ends it.
                GpuShader s;
                Frames f;
                f.cur = s.tex(64, 32, fmt);
                f.prev = s.tex(64, 32, fmt);
                f.next = s.tex(64, 32, fmt);
                // With the top field first, QV_FIELD_BOTTOM is the second field here, so yadif is
                // compiled in both of its temporal layouts.
                const qv_deinterlace_source src = source(f, field, QV_FIELD_TOP);
                const qv_deinterlace_params p = algo(a);
                qv_shader_deinterlace(s.sh, &src, &p);
                ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
                EXPECT_EQ(s.sh->output_w, 64);
                EXPECT_EQ(s.sh->output_h, 32);
                const std::string body = s.body();
                const std::string cur = s.desc("cur");
                ASSERT_FALSE(cur.empty());
                // rfind with position 0 can match only at the start, so a result of 0 means
                // "begins with"; a later match would give npos.
                EXPECT_EQ(body.rfind("vec4 color = vec4(0,0,0,1);   \n// qv_shader_deinterlace", 0),
                          0u);
                EXPECT_EQ(s.sh->descs.elem[0].binding.address_mode, QV_TEX_ADDRESS_MIRROR);
                EXPECT_EQ(s.sh->descs.elem[0].binding.sample_mode, QV_TEX_SAMPLE_NEAREST);
                // Progressive frames are copied whatever the algorithm.
                const bool rebuilt = field != QV_FIELD_NONE;
                // Comparing has() with a flag checks both directions: the text must be there when
                // expected and must be absent otherwise.
                EXPECT_EQ(has(body, "if (yo % 2 == "), rebuilt);
                EXPECT_EQ(has(body, "spatial_predictor("), rebuilt && a == QV_DEINTERLACE_YADIF);
                // Yadif binds the previous, current and next frames once a field is rebuilt. A
                // progressive frame binds the current one alone, even though the source supplies
                // neighbours.
                EXPECT_EQ(s.sh->descs.num, rebuilt && a == QV_DEINTERLACE_YADIF ? 3 : 1);
                // The macros have to be undefined at the end of the block, or a later stage in the
                // same shader that defines T or GET would clash with them.
                EXPECT_TRUE(has(body, "#undef T          \n#undef GET        \n}                 \n"));
                const qv_shader_result *res = qv_shader_finalize(s.sh);
                ASSERT_NE(res, nullptr);
                ASSERT_EQ(res->num_steps, 1);
                EXPECT_STREQ(res->steps[0], "deinterlacing");
                EXPECT_TRUE(compiles_as_fragment(res));
            }
        }
    }
}

TEST(Deinterlace, WeaveAndBobRebuildTheOtherField)
{
    struct Case {
        qv_deinterlace_algorithm algo;
        qv_field field;
        int kept;            // line parity copied as stored
        const char *rebuild; // the line the others take
    };
    const Case cases[] = {
        // Bob on the top field takes odd lines from the line above, on the
        // bottom field even lines from the line below.
        { QV_DEINTERLACE_BOB, QV_FIELD_TOP, 0, "0, -1" },
        { QV_DEINTERLACE_BOB, QV_FIELD_BOTTOM, 1, "0, 1" },
        { QV_DEINTERLACE_WEAVE, QV_FIELD_TOP, 0, "0, 0" },
        { QV_DEINTERLACE_WEAVE, QV_FIELD_BOTTOM, 1, "0, 0" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.algo << " " << c.field);
        GpuShader s;
        Frames f;
        f.cur = s.tex(16, 16);
        // The neighbours stay null, since weave and bob read nothing but the current frame.
        const qv_deinterlace_source src = source(f, c.field);
        const qv_deinterlace_params p = algo(c.algo);
        qv_shader_deinterlace(s.sh, &src, &p);
        ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
        const std::string cur = s.desc("cur");
        // The match is exact down to the padding blanks before each line break, so a change of
        // spacing in the shader template has to be repeated here.
        const std::string want = "if (yo % 2 == " + std::to_string(c.kept) +
                                 ") {              \n    res = GET(" + cur +
                                 ", 0, 0);         \n} else {                          \nres = GET(" +
                                 cur + ", " + c.rebuild + "); \n}\n";
        EXPECT_TRUE(has(s.body(), want)) << want << "\nin\n" << s.body();
        // Neither algorithm asks for a compute group, which leaves the kind of pass open.
        EXPECT_EQ(s.sh->type, SH_UNDECIDED);
    }
}

// Checks which frame each temporal tap samples. When the field is the first one, taps A to E read
// the previous frame, F to J the current and K and L the next. For the second field the split is
// 2, 5 and 5, so the weight moves to the next frame. A missing neighbour is replaced by the
// current frame.
TEST(Deinterlace, YadifReadsTheFramesAroundTheField)
{
    struct Case {
        const char *what;
        bool prev, next, next_is_cur;
        qv_field field, first;
        // The frames of taps A ... L ("p", "c", "n").
        const char *taps;
    };
    const Case cases[] = {
        { "first field", true, true, false, QV_FIELD_TOP, QV_FIELD_TOP, "pppppcccccnn" },
        { "first field by default", true, true, false, QV_FIELD_TOP, QV_FIELD_NONE,
          "pppppcccccnn" },
        { "second field", true, true, false, QV_FIELD_BOTTOM, QV_FIELD_TOP, "ppcccccnnnnn" },
        { "bottom first", true, true, false, QV_FIELD_BOTTOM, QV_FIELD_BOTTOM, "pppppcccccnn" },
        { "no neighbours", false, false, false, QV_FIELD_TOP, QV_FIELD_TOP, "cccccccccccc" },
        { "next is cur", true, false, true, QV_FIELD_BOTTOM, QV_FIELD_TOP, "ppcccccccccc" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GpuShader s;
        Frames f;
        f.cur = s.tex(32, 16, "r8");
        if (c.prev)
            f.prev = s.tex(32, 16, "r8");
        if (c.next)
            f.next = s.tex(32, 16, "r8");
        // The same handle serves as current and next. The stage must then bind it once:
        // desc("next") is empty and the taps that would read it name the current texture.
        if (c.next_is_cur)
            f.next = f.cur;
        const qv_deinterlace_source src = source(f, c.field, c.first);
        qv_shader_deinterlace(s.sh, &src, nullptr); // NULL: yadif
        ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
        const std::string names[3] = { s.desc("prev"), s.desc("cur"), s.desc("next") };
        EXPECT_EQ(names[0].empty(), !c.prev);
        EXPECT_EQ(names[2].empty(), !c.next);
        // The bools add as 0 or 1. In the "next is cur" case next is false, which gives 2
        // descriptors, not 3.
        EXPECT_EQ(s.sh->descs.num, 1 + c.prev + c.next);
        const std::vector<std::string> taps = temporal_taps(s.body());
        // This has to be an ASSERT, because the loop below indexes taps up to 11.
        ASSERT_EQ(taps.size(), 12u) << s.body();
        for (size_t i = 0; i < 12; i++) {
            const int which = c.taps[i] == 'p' ? 0 : c.taps[i] == 'c' ? 1 : 2;
            // An empty name means the frame was not bound, and the tap is then expected to read
            // the current frame. For "no neighbours" that makes all twelve names equal.
            const std::string &want = names[which].empty() ? names[1] : names[which];
            EXPECT_EQ(taps[i], want) << "tap " << (char) ('A' + i);
        }

        // One component: T is a float and each predictor runs once on it.
        const std::string body = s.body();
        EXPECT_TRUE(has(body, "#define T float \n"));
        EXPECT_TRUE(std::regex_search(
            body, std::regex(R"(res = \w+_spatial_predictor\(a, b, c, d, e, f, g, h, i, j, k, l, m, n\); )")));
        // The spatial result in res is the last argument of the temporal predictor, which limits
        // it, so the spatial call has to come first.
        EXPECT_TRUE(std::regex_search(
            body, std::regex(R"(res = \w+_temporal_predictor\(A, B, C, D, E, F, G, H, I, J, K, L, res\); )")));
        // The spatial taps stay in the current frame and lie on the lines next to the missing one:
        // a is three texels left on the line above, d straight above, and n three texels right on
        // the line below.
        EXPECT_TRUE(has(body, "T a = GET(" + names[1] + ", -3, -1); \n"));
        EXPECT_TRUE(has(body, "T d = GET(" + names[1] + ",  0, -1); \n"));
        EXPECT_TRUE(has(body, "T n = GET(" + names[1] + ", +3, +1); \n"));
        EXPECT_TRUE(compiles_as_fragment(qv_shader_finalize(s.sh)));
    }
}

// Yadif takes a compute group one row high and as wide as the subgroup. An unreported size of 0
// falls back to 32, and without compute support the group size stays 0.
TEST(Deinterlace, YadifAsksForARowOfSubgroupSize)
{
    struct Case {
        uint32_t subgroup;
        bool compute;
        int want_x; // 0: stays a fragment shader
    };
    const Case cases[] = { { 32, true, 32 }, { 64, true, 64 }, { 0, true, 32 }, { 32, false, 0 } };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.subgroup << " " << c.compute);
        // The constructor takes a plain function pointer, to which only a lambda without captures
        // converts. A static can be read without being captured; it has to be assigned before s is
        // constructed, since the callback is handed over there.
        static Case current;
        current = c;
        GpuShader s([](qv_gpu_dummy_params &p) {
            p.glsl.subgroup_size = current.subgroup;
            p.glsl.compute = current.compute;
        });
        Frames f;
        f.cur = s.tex(32, 16);
        const qv_deinterlace_source src = source(f, QV_FIELD_TOP);
        qv_shader_deinterlace(s.sh, &src, nullptr);
        ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
        const qv_shader_result *res = qv_shader_finalize(s.sh);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->compute_group_size[0], c.want_x);
        EXPECT_EQ(res->compute_group_size[1], c.want_x ? 1 : 0);
        EXPECT_TRUE(compiles_as_fragment(res));
    }
}

// Checks the predictor functions, which go to the header and not the body. Skipping the spatial
// check must drop both the maxi line and the widening of diff, while the final clamp stays: with
// p2 = 0.5 and diff = 0.1 the result still lies between 0.4 and 0.6.
TEST(Deinterlace, PredictorTextAndConstant)
{
    for (bool skip : { false, true }) {
        GpuShader s;
        Frames f;
        f.cur = s.tex(32, 16);
        const qv_deinterlace_source src = source(f, QV_FIELD_BOTTOM);
        const qv_deinterlace_params p = algo(QV_DEINTERLACE_YADIF, skip);
        qv_shader_deinterlace(s.sh, &src, &p);
        ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
        const std::string header = s.header();
        EXPECT_EQ(has(header, "float maxi = max(p2 - min(p3, p1), min(p0 - p1, p4 - p3));"), !skip);
        EXPECT_EQ(has(header, "diff = max(diff, max(mini, -maxi));"), !skip);
        EXPECT_TRUE(has(header, "return clamp(spatial_pred, p2 - diff, p2 + diff);"));

        // The spatial score's bias is 1/255 in single precision.
        std::smatch m;
        // The pattern captures the constant as printed, in plain or negative-exponent form.
        // Comparing it exactly as a float means it must be printed with enough digits to read back
        // as the same value; 0.00392 would not do.
        ASSERT_TRUE(std::regex_search(
            header, m,
            std::regex(R"(float spatial_score = abs\(c - j\) \+ abs\(d - k\) \+ abs\(e - l\) - ([0-9.e-]+);)")))
            << header;
        EXPECT_EQ(std::strtof(m[1].str().c_str(), nullptr), 1.0f / 255.0f) << m[1];
    }
}

// The mask is cut down to the components the format has, and 0 selects them all. 0x6 has bits 1
// and 2 set, hence yz; 0xF on rg8 leaves xy; 0x4 on rg8 leaves nothing, which is an error and not
// a request for everything.
TEST(Deinterlace, ComponentMasks)
{
    struct Case {
        const char *fmt;
        uint8_t mask;
        const char *swizzle; // nullptr: empty mask
        const char *type;
    };
    const Case cases[] = {
        { "rgba8", 0, "xyzw", "vec4" }, { "rgba8", 0x6, "yz", "vec2" },
        { "rgb8", 0, "xyz", "vec3" },   { "rg8", 0xF, "xy", "vec2" },
        { "r8", 0, "x", "float" },      { "rgba8", 0x8, "w", "float" },
        { "rg8", 0x4, nullptr, "" },    { "r8", 0xE, nullptr, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fmt << " mask " << (int) c.mask);
        GpuShader s;
        Frames f;
        f.cur = s.tex(16, 8, c.fmt);
        const qv_deinterlace_source src = source(f, QV_FIELD_TOP, QV_FIELD_TOP, c.mask);
        qv_shader_deinterlace(s.sh, &src, nullptr);
        // An empty mask fails the shader, so there is no stage text to compare and the case ends
        // here.
        if (!c.swizzle) {
            EXPECT_TRUE(qv_shader_is_failed(s.sh));
            EXPECT_EQ(s.cap.count(QV_LOG_ERROR, "qv_shader_deinterlace: empty component mask?"),
                      1)
                << s.cap.dump();
            continue;
        }
        ASSERT_FALSE(qv_shader_is_failed(s.sh)) << s.cap.dump();
        const std::string body = s.body();
        const std::string sw = c.swizzle;
        EXPECT_TRUE(has(body, "#define T " + std::string(c.type) + " \n"));
        EXPECT_TRUE(has(body, "(textureLod(TEX, pos + pt * vec2(X, Y), 0.0)." + sw + ")"));
        EXPECT_TRUE(has(body, "color." + sw + " = res;   \n"));
        // Several components run the predictors once per component, each
        // indexed by its position in T (0x6 gives T = vec2 of green, blue).
        for (size_t i = 0; i < 4; i++) {
            const char comp = "xyzw"[i];
            // A single component makes T a float, which is assigned without a suffix. For "yz" the
            // suffixes are res.x and res.y, and res.z must not appear.
            const bool used = sw.size() > 1 && i < sw.size();
            EXPECT_EQ(has(body, std::string("res.") + comp + " = "), used) << comp;
            EXPECT_EQ(has(body, std::string("res.") + comp + ");"), used) << comp;
        }
        EXPECT_TRUE(compiles_as_fragment(qv_shader_finalize(s.sh)));
    }
}

// Algorithm and fields are plain ints so that the table can hold values outside the enums, such as
// 3, -1 and 9; they are cast just before the call. Each case breaks one thing and leaves the rest
// valid, so the expected message can come from that one check.
TEST(Deinterlace, RefusalsFailTheShader)
{
    struct Case {
        const char *what;
        int algo, field, first;
        bool cur, bad_prev, bad_next;
        const char *error;
    };
    const Case cases[] = {
        { "no current frame", 2, 1, 1, false, false, false,
          "qv_shader_deinterlace: no current frame" },
        { "unknown algorithm", 3, 1, 1, true, false, false,
          "qv_shader_deinterlace: unknown algorithm 3" },
        { "negative algorithm", -1, 1, 1, true, false, false,
          "qv_shader_deinterlace: unknown algorithm -1" },
        { "unknown field", 2, 3, 1, true, false, false,
          "qv_shader_deinterlace: unknown field 3 (first field 1)" },
        { "unknown first field", 2, 1, 9, true, false, false,
          "qv_shader_deinterlace: unknown field 1 (first field 9)" },
        { "previous frame of another size", 2, 1, 1, true, true, false,
          "qv_shader_deinterlace: prev frame is 16x9, current frame 16x8" },
        { "next frame of another size", 2, 2, 1, true, false, true,
          "qv_shader_deinterlace: next frame is 16x9, current frame 16x8" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GpuShader s;
        Frames f;
        if (c.cur)
            f.cur = s.tex(16, 8);
        // The neighbour differs by one line in height alone, 16x9 against 16x8, so a comparison of
        // widths would not catch it.
        f.prev = c.bad_prev ? s.tex(16, 9) : nullptr;
        f.next = c.bad_next ? s.tex(16, 9) : nullptr;
        const qv_deinterlace_source src = source(f, (qv_field) c.field, (qv_field) c.first);
        const qv_deinterlace_params p = algo((qv_deinterlace_algorithm) c.algo);
        qv_shader_deinterlace(s.sh, &src, &p);
        EXPECT_TRUE(qv_shader_is_failed(s.sh));
        // The log belongs to this case's own GpuShader, so a count of 1 also rules out the same
        // refusal being logged twice.
        EXPECT_EQ(s.cap.count(QV_LOG_ERROR, c.error), 1) << s.cap.dump();
    }

    // A NULL source, and a shader whose size is already another.
    GpuShader s;
    qv_shader_deinterlace(s.sh, nullptr, nullptr);
    EXPECT_TRUE(qv_shader_is_failed(s.sh));
    GpuShader sized;
    // Fixes the size at 4x4 beforehand, which the 16x8 frame below cannot meet. The stage has to
    // give up before it binds a texture, hence no descriptors.
    ASSERT_TRUE(qv_shader_require(sized.sh, QV_SHADER_SIG_NONE, 4, 4));
    Frames f;
    f.cur = sized.tex(16, 8);
    const qv_deinterlace_source src = source(f, QV_FIELD_TOP);
    qv_shader_deinterlace(sized.sh, &src, nullptr);
    EXPECT_TRUE(qv_shader_is_failed(sized.sh));
    EXPECT_EQ(sized.sh->descs.num, 0);
}

// These are the values behind the tests that pass the defaults or NULL: yadif with the spatial
// check kept.
TEST(Deinterlace, DefaultParams)
{
    EXPECT_EQ(qv_deinterlace_default_params.algo, QV_DEINTERLACE_YADIF);
    EXPECT_FALSE(qv_deinterlace_default_params.skip_spatial_check);
}

} // namespace
