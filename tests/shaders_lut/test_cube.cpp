// The .cube parser: a table of well-formed and malformed texts, each held in
// a buffer of exactly its length so that a read past it is caught.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/shaders/lut.h>

#include "hash.h"
#include "shaders/glsl_check.h"

namespace {

// Parses `text` from a heap buffer without terminator.
qv_custom_lut *parse(qv_log log, const std::string &text)
{
    // The vector has exactly the text's length, so a memory checker can catch a read beyond it.
    // Empty text is passed as a null pointer with length 0. The buffer dies on return, yet the
    // tests read the table afterwards, so the result must not point into the text.
    std::vector<char> buf(text.begin(), text.end());
    return qv_lut_parse_cube(log, buf.empty() ? nullptr : buf.data(), buf.size());
}

// Repeats a line n times, each with its newline: lines(7, "0 0 0") gives 21 values, one row short
// of a 2x2x2 table.
std::string lines(int n, const std::string &line)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += line + "\n";
    return out;
}

// The identity table of side 2, with red changing fastest: 8 rows of 3 make the 24 values the
// parser expects.
const std::string cube8 = "LUT_3D_SIZE 2\n"
                          "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// A 1-D shaper followed by a 3-D table, as colour-grading tools write it:
// both size lines, each with its input range, then the shaper's rows and the
// table's rows.
const std::string shaper_rows = "0 0 0\n0.3 0.3 0.3\n0.6 0.6 0.6\n1 1 1\n";
// The substr drops the size line of cube8 and keeps its eight rows, so twelve rows follow the
// header. Globals in one source file are initialised in order of definition, so cube8 and
// shaper_rows must stay above this string.
const std::string shaper_then_cube = "TITLE \"graded\"\n"
                                     "LUT_1D_SIZE 4\nLUT_1D_INPUT_RANGE 0.0 1.0\n"
                                     "LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 0.0 1.0\n" +
                                     shaper_rows + cube8.substr(cube8.find('\n') + 1);
const std::string combined_error = "Failed parsing LUT: a 1D shaper combined with a 3D table "
                                   "(LUT_1D_SIZE and LUT_3D_SIZE) is not supported";

// One row of the table: a text, whether it must parse, and one message to look for. A text that
// should give two messages appears in two rows, as the blank-led data line does with its warning
// and its error.
struct CubeCase {
    const char *name;
    std::string text;
    bool ok;
    // Lower numbers are more severe, which is why count_at_most(level) covers this level and the
    // graver ones.
    int level;           // of the message below
    std::string message; // expected exactly once; empty: nothing at `level` or above
};

// Names become test names, so they must be unique and use only letters, digits and underscores.
// The numbers in the messages follow from the texts: a side of 1024 needs 1024 * 1024 * 1024 * 3 =
// 3221225472 values, more than a signed 32-bit integer holds, and DOMAIN_MIN 0 0 2 against the
// default maximum of 1 gives the range [2, 1].
std::vector<CubeCase> cube_cases()
{
    return {
        { "title_logged_at_info", "TITLE \"Test LUT\"\n" + cube8, true, QV_LOG_INFO,
          "Loading LUT: \"Test LUT\"" },
        { "empty_text", "", false, QV_LOG_ERROR, "Missing LUT size line (LUT_1D_SIZE or LUT_3D_SIZE)?" },
        { "data_without_size", "0 0 0\n", false, QV_LOG_ERROR, "Missing LUT size line (LUT_1D_SIZE or LUT_3D_SIZE)?" },
        { "blank_led_data_line_is_header", "LUT_3D_SIZE 2\n 0 0 0\n" + lines(7, "0 0 0"), false,
          QV_LOG_WARN, "Unhandled .cube line: 0 0 0" },
        { "blank_led_data_line_then_short", "LUT_3D_SIZE 2\n 0 0 0\n" + lines(7, "0 0 0"), false,
          QV_LOG_ERROR, "Failed parsing LUT: Unexpected EOF, expected 24 entries, got 21" },
        { "size_3d_zero", "LUT_3D_SIZE 0\n0 0 0\n", false, QV_LOG_ERROR,
          "Invalid 3DLUT size: 0x0x0" },
        { "size_3d_1025", "LUT_3D_SIZE 1025\n0 0 0\n", false, QV_LOG_ERROR,
          "Invalid 3DLUT size: 1025x1025x1025" },
        { "size_1d_65537", "LUT_1D_SIZE 65537\n0 0 0\n", false, QV_LOG_ERROR,
          "Invalid 1DLUT size: 65537" },
        { "size_not_a_number", "LUT_3D_SIZE abc\n0 0 0\n", false, QV_LOG_ERROR,
          "Failed parsing dimension ' abc'" },
        { "capital_exponent_ends_value", "LUT_1D_SIZE 1\n1E-1 0 0\n", false, QV_LOG_ERROR,
          "Failed parsing LUT: Unexpected 'E', expected digit" },
        { "one_value_short", "LUT_3D_SIZE 2\n" + lines(7, "0 0 0") + "0 0\n", false,
          QV_LOG_ERROR, "Failed parsing LUT: Unexpected EOF, expected 24 entries, got 23" },
        { "trailing_text_warns", cube8 + "trailing\n", true, QV_LOG_WARN,
          "Extra data after LUT?... ignoring 't'" },
        { "domain_not_numbers", "DOMAIN_MIN 0 x 0\n" + cube8, false, QV_LOG_ERROR,
          "Failed parsing domain: 'x 0'" },
        { "domain_two_numbers", "DOMAIN_MAX 1 1\n" + cube8, false, QV_LOG_ERROR,
          "Failed parsing domain: ''" },
        { "domain_double_blank", "DOMAIN_MAX 1  1 1\n" + cube8, false, QV_LOG_ERROR,
          "Failed parsing domain: ' 1 1'" },
        { "domain_overflows_float", "DOMAIN_MAX 1 1 1e39\n" + cube8, false, QV_LOG_ERROR,
          "Failed parsing domain: '1e39'" },
        { "domain_empty_range", "DOMAIN_MIN 0 1 0\n" + cube8, false, QV_LOG_ERROR,
          "Invalid domain range: [1.000000, 1.000000]" },
        { "domain_reversed_range", "DOMAIN_MIN 0 0 2\n" + cube8, false, QV_LOG_ERROR,
          "Invalid domain range: [2.000000, 1.000000]" },
        { "comment_logged_at_debug", "#  a comment \n" + cube8, true, QV_LOG_DEBUG,
          "Unhandled .cube comment: a comment" },
        { "unknown_keyword_warns", "LUT_3D_INPUT_RANGE 0 1\n" + cube8, true, QV_LOG_WARN,
          "Unhandled .cube line: LUT_3D_INPUT_RANGE 0 1" },
        { "malformed_value", "LUT_1D_SIZE 1\n0 1-2 0\n", false, QV_LOG_ERROR,
          "Failed parsing float value '1-2'" },
        { "lone_exponent", "LUT_1D_SIZE 1\n0 e 0\n", false, QV_LOG_ERROR,
          "Failed parsing float value 'e'" },
        { "value_overflows_float", "LUT_1D_SIZE 1\n0 1e39 0\n", false, QV_LOG_ERROR,
          "Failed parsing float value '1e39'" },
        { "comment_inside_data", "LUT_1D_SIZE 2\n0 0 0\n# no\n1 1 1\n", false, QV_LOG_ERROR,
          "Failed parsing LUT: Unexpected '#', expected digit" },
        // A large size on a short text is refused without allocating the table.
        { "size_beyond_text", "LUT_3D_SIZE 1024\n0 0 0\n", false, QV_LOG_ERROR,
          "Failed parsing LUT: Unexpected EOF, expected 3221225472 entries, got 3" },
        // A shaper with a table is refused, whichever size line comes last,
        // instead of reading the shaper's rows as the table's first entries.
        { "shaper_then_3d_table", shaper_then_cube, false, QV_LOG_ERROR, combined_error },
        { "3d_size_before_shaper_size",
          "LUT_3D_SIZE 2\nLUT_1D_SIZE 4\n" + shaper_rows + cube8.substr(cube8.find('\n') + 1),
          false, QV_LOG_ERROR, combined_error },
        // Carriage returns count as whitespace in the header and the data.
        { "crlf_line_ends", "LUT_1D_SIZE 2\r\n0 0 0\r\n1 1 1\r\n", true, QV_LOG_WARN, "" },
    };
}

// Adds nothing to the base class; TEST_P needs a named suite that carries the parameter type.
class CubeTable : public ::testing::TestWithParam<CubeCase> {};

TEST_P(CubeTable, ResultAndMessage)
{
    const CubeCase &c = GetParam();
    CapturingLog log;
    qv_custom_lut *lut = parse(log.log, c.text);
    EXPECT_EQ(lut != nullptr, c.ok) << log.dump();
    // With no message given, the log must be silent at that level and above: the CRLF row asks for
    // no warning as well as no error.
    if (c.message.empty())
        EXPECT_EQ(log.count_at_most(c.level), 0) << log.dump();
    else
        EXPECT_EQ(log.count(c.level, c.message), 1) << log.dump();
    // Holds for all rows, whatever message they name: a refused text logs at least one error, and
    // an accepted one logs none.
    if (!c.ok)
        EXPECT_GE(log.count_at_most(QV_LOG_ERROR), 1);
    else
        EXPECT_EQ(log.count_at_most(QV_LOG_ERROR), 0) << log.dump();
    // Runs for refused texts too, where lut is already null; after the call the handle must be
    // null either way.
    qv_lut_free(&lut);
    EXPECT_EQ(lut, nullptr);
}

// The lambda names each test after its row, so a failure shows the row's name and not an index.
INSTANTIATE_TEST_SUITE_P(Cube, CubeTable, ::testing::ValuesIn(cube_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The last row writes its values with exponents: 1e-1 2.5e-1 1 must read as 0.1, 0.25 and 1.
TEST(Cube, ThreeDimensionalValuesAndSignature)
{
    const std::string text = "TITLE \"t\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n"
                             "0 0 0\n0.25 0 0\n0 0.5 0\n1 1 0\n"
                             "0 0 1\n1 0 1\n0 1 1\n1e-1 2.5e-1 1\n";
    CapturingLog log;
    qv_custom_lut *lut = parse(log.log, text);
    ASSERT_NE(lut, nullptr) << log.dump();
    EXPECT_EQ(lut->size[0], 2);
    EXPECT_EQ(lut->size[1], 2);
    EXPECT_EQ(lut->size[2], 2);
    // The signature covers the whole text, title and header included, and not just the parsed
    // values.
    EXPECT_EQ(lut->signature, qv_hash_bytes(text.data(), text.size()));
    const float expect[24] = { 0, 0, 0, 0.25f, 0, 0, 0, 0.5f, 0, 1, 1, 0,
                               0, 0, 1, 1,     0, 1, 0, 1,    1, 0.1f, 0.25f, 1 };
    // The values lie in file order, three per entry, so i / 3 is the row and i % 3 the channel.
    for (int i = 0; i < 24; i++)
        EXPECT_FLOAT_EQ(lut->data[i], expect[i]) << i;

    // Nothing but the data: no matrices, transforms or colour records.
    qv_custom_lut blank = {};
    // Copies the three fields the parser is expected to set and leaves the rest zero, so the byte
    // comparison fails if any other field was filled in. blank borrows the data pointer; lut still
    // owns it and is the one to free.
    blank.signature = lut->signature;
    memcpy(blank.size, lut->size, sizeof(blank.size));
    blank.data = lut->data;
    EXPECT_EQ(memcmp(&blank, lut, sizeof(blank)), 0);
    qv_lut_free(&lut);
    qv_lut_free(&lut); // an empty handle is allowed
    qv_lut_free(nullptr);
}

// Each value becomes (v - min) / (max - min) with its own channel's limits. In the first row red
// gives 1 / 2, green (0 + 1) / 2 and blue (1 - 0.5) / 1, all 0.5; in the second, blue gives (0.5 -
// 0.5) / 1 = 0.
TEST(Cube, DomainNormalisesPerChannel)
{
    const std::string text = "DOMAIN_MIN 0 -1 0.5\nDOMAIN_MAX 2 1 1.5\nLUT_1D_SIZE 2\n"
                             "1 0 1\n2 1 0.5\n";
    CapturingLog log;
    qv_custom_lut *lut = parse(log.log, text);
    ASSERT_NE(lut, nullptr) << log.dump();
    EXPECT_EQ(lut->size[0], 2);
    // A one-dimensional table is marked by zero in the other two sizes, not by one.
    EXPECT_EQ(lut->size[1], 0);
    EXPECT_EQ(lut->size[2], 0);
    const float expect[6] = { 0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 0.0f };
    for (int i = 0; i < 6; i++)
        EXPECT_FLOAT_EQ(lut->data[i], expect[i]) << i;
    qv_lut_free(&lut);
}

// Two size lines alone are no error. The text holds exactly the three values that the later size
// of 1 needs, whereas the refused row 3d_size_before_shaper_size has the rows of both tables after
// its header.
TEST(Cube, LaterSizeReplacesEarlier)
{
    CapturingLog log;
    qv_custom_lut *lut = parse(log.log, "LUT_3D_SIZE 2\nLUT_1D_SIZE 1\n0.5 0.5 0.5\n");
    ASSERT_NE(lut, nullptr) << log.dump();
    EXPECT_EQ(lut->size[0], 1);
    EXPECT_EQ(lut->size[1], 0);
    EXPECT_EQ(lut->size[2], 0);
    qv_lut_free(&lut);
}

TEST(Cube, ShaperWithTableIsRefusedWithOneClearError)
{
    CapturingLog log;
    qv_custom_lut *lut = parse(log.log, shaper_then_cube);
    EXPECT_EQ(lut, nullptr);
    EXPECT_EQ(log.count(QV_LOG_ERROR, combined_error), 1) << log.dump();
    // No second error may follow the clear one, and the loop below also rules out the message
    // about extra data, which would point the user at the wrong cause.
    EXPECT_EQ(log.count_at_most(QV_LOG_ERROR), 1) << log.dump();
    for (const LogLine &l : log.lines)
        EXPECT_EQ(l.text.find("Extra data after LUT"), std::string::npos) << l.text;

    // The same table without the shaper parses, with the values as written.
    const std::string plain = "LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 0.0 1.0\n" +
                              cube8.substr(cube8.find('\n') + 1);
    // Reuses the log, which is why the error count was checked before this call. The input range
    // line is still unknown to the parser and merely gives a warning.
    lut = parse(log.log, plain);
    ASSERT_NE(lut, nullptr) << log.dump();
    EXPECT_EQ(lut->size[0], 2);
    EXPECT_FLOAT_EQ(lut->data[3], 1.0f); // the second entry is (1, 0, 0)
    EXPECT_FLOAT_EQ(lut->data[4], 0.0f);
    qv_lut_free(&lut);
}

// 65536 is the upper limit for one dimension; the row size_1d_65537 checks that one more is
// refused.
TEST(Cube, LargestOneDimensionalSize)
{
    std::string text = "LUT_1D_SIZE 65536\n";
    // Each row is 6 characters with its newline, so the text is built without growing the buffer
    // again.
    text.reserve(text.size() + 65536 * 6);
    for (int i = 0; i < 65536; i++)
        text += (i & 1) ? "1 0 1\n" : "0 1 0\n";
    CapturingLog log;
    qv_custom_lut *lut = parse(log.log, text);
    ASSERT_NE(lut, nullptr) << log.dump();
    EXPECT_EQ(lut->size[0], 65536);
    // Row 65535 is odd and so reads 1 0 1; its values start at index 65535 * 3 = 196605, the last
    // three of the table.
    EXPECT_FLOAT_EQ(lut->data[65535 * 3 + 0], 1.0f);
    EXPECT_FLOAT_EQ(lut->data[65535 * 3 + 1], 0.0f);
    // The parsing time is logged by the common timing rule.
    bool timed = false;
    // Looks just for the phrase, at any level, because the measured time differs from run to run.
    for (const LogLine &l : log.lines)
        timed = timed || l.text.find("parsing .cube LUT") != std::string::npos;
    EXPECT_TRUE(timed) << log.dump();
    qv_lut_free(&lut);
}

// Texts with NUL bytes need an explicit length, since construction from a bare literal would stop
// at the first one. The 21 of the first text is 14 for the size line, 6 for the data and 1 for the
// literal's own terminator.
TEST(Cube, BytesOutsideTheGrammarNeverCrash)
{
    // NUL bytes, high bytes and a text that ends in the middle of a value.
    const std::string texts[] = {
        std::string("LUT_1D_SIZE 1\n0 0\0 0", 21),
        std::string("LUT_1D_SIZE 1\n\xff\xfe", 16),
        std::string("\0\0\0", 3),
        "LUT_1D_SIZE 1\n0 0 0.",
        "TITLE",
        "#",
        "LUT_3D_SIZE",
        "DOMAIN_MIN",
    };
    for (const std::string &t : texts) {
        CapturingLog log;
        qv_custom_lut *lut = parse(log.log, t);
        // Either outcome is accepted, as long as it is consistent: a parsed table must have the
        // size 1 that the texts with a size number ask for, and a refusal must have logged an
        // error.
        if (lut)
            EXPECT_EQ(lut->size[0], 1);
        else
            EXPECT_GE(log.count_at_most(QV_LOG_ERROR), 1) << log.dump();
        qv_lut_free(&lut);
    }
}

} // namespace
