// Byte strings: appending with the growth rule, and the slice operations.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "qv_alloc.h"

namespace {

// Copies by length and not up to a terminator, so zero bytes inside a slice are kept.
std::string to_string(qv_str s)
{
    return std::string((const char *) s.buf, s.len);
}

// The cast drops const, so such a slice is meant for operations that just read. The explicit
// length lets it stop short of the terminator or run past an embedded zero.
qv_str slice(const char *text, size_t len)
{
    return qv_str{ (uint8_t *) text, len };
}

// The tests allocate their strings under this root. Its destructor also runs when an ASSERT leaves
// the test early.
struct tree {
    void *root = qv_alloc(nullptr, 0);
    ~tree() { qv_free(root); }
};

} // namespace

TEST(String, AppendGrowth)
{
    tree t;
    qv_str s{};
    // Needed are 0 + 3 + 1 = 4 bytes, and 1.5 times that is 6.
    qv_str_append(t.root, &s, qv_str0("abc"));
    EXPECT_EQ(s.len, 3u);
    EXPECT_EQ(qv_alloc_size(s.buf), 6u);
    EXPECT_EQ(s.buf[3], '\0');

    // Fits: no resize. Short: 1.5 x the need (len + n + 1), truncated.
    qv_str_append(t.root, &s, qv_str0("de"));
    EXPECT_EQ(qv_alloc_size(s.buf), 6u);
    // Now 5 + 1 + 1 = 7 bytes are needed; 10.5 is cut to 10.
    qv_str_append(t.root, &s, qv_str0("f"));
    EXPECT_EQ(qv_alloc_size(s.buf), 10u);
    EXPECT_EQ(to_string(s), "abcdef");
    EXPECT_EQ(s.buf[s.len], '\0');

    // An empty slice still makes room for and writes the terminator.
    qv_str e{};
    qv_str_append(t.root, &e, qv_str{});
    ASSERT_NE(e.buf, nullptr);
    EXPECT_EQ(e.len, 0u);
    EXPECT_EQ(qv_alloc_size(e.buf), 1u);
    EXPECT_EQ(e.buf[0], '\0');
}

TEST(String, AppendToItself)
{
    tree t;
    qv_str s{};
    qv_str_append(t.root, &s, qv_str0("abcd"));
    // The source is the very buffer that may move while it grows, so its bytes have to survive the
    // resize. Four doublings take the length from 4 to 64.
    for (int i = 0; i < 4; i++)
        qv_str_append(t.root, &s, s);
    EXPECT_EQ(s.len, 64u);
    std::string expected;
    for (int i = 0; i < 16; i++)
        expected += "abcd";
    EXPECT_EQ(to_string(s), expected);
    EXPECT_EQ(s.buf[s.len], '\0');

    qv_str r{};
    qv_str_append_raw(t.root, &r, "xy", 2);
    // The source may also start in the middle of the buffer: "xy" gains its own "y", and the
    // result is then doubled to "xyyxyy".
    qv_str_append_raw(t.root, &r, r.buf + 1, 1);
    qv_str_append_raw(t.root, &r, r.buf, r.len);
    EXPECT_EQ(to_string(r), "xyyxyy");
}

TEST(String, AppendRaw)
{
    tree t;
    qv_str s{};
    // Unlike the plain append, adding zero raw bytes allocates nothing.
    qv_str_append_raw(t.root, &s, "abc", 0);
    EXPECT_EQ(s.buf, nullptr);
    // No room is reserved for a terminator: 4 bytes times 1.5 gives 6. Two more fill that exactly,
    // and the seventh byte grows it to 10.
    qv_str_append_raw(t.root, &s, "abcd", 4);
    EXPECT_EQ(s.len, 4u);
    EXPECT_EQ(qv_alloc_size(s.buf), 6u);
    qv_str_append_raw(t.root, &s, "ef", 2);
    EXPECT_EQ(qv_alloc_size(s.buf), 6u);
    qv_str_append_raw(t.root, &s, "g", 1);
    EXPECT_EQ(qv_alloc_size(s.buf), 10u);
    EXPECT_EQ(to_string(s), "abcdefg");
}

TEST(String, AppendAsprintf)
{
    tree t;
    qv_str s{};
    // The result is the number of bytes added by this call, not the total length.
    EXPECT_EQ(qv_str_append_asprintf(t.root, &s, "%d-%s", 12, "ab"), 5);
    EXPECT_EQ(qv_alloc_size(s.buf), 9u); // 1.5 x (0 + 5 + 1)
    EXPECT_EQ(qv_str_append_asprintf(t.root, &s, "%.2f", 0.5), 4);
    EXPECT_EQ(to_string(s), "12-ab0.50");
    EXPECT_EQ(s.buf[s.len], '\0');
    // Zero is a success that added nothing; failure is negative.
    EXPECT_EQ(qv_str_append_asprintf(t.root, &s, "%s", ""), 0);
    EXPECT_EQ(to_string(s), "12-ab0.50");

    // A text the C runtime cannot convert leaves the string as it was.
    const wchar_t bad[] = { (wchar_t) 0xd800, 0 };
    int n = qv_str_append_asprintf(t.root, &s, "%ls", bad);
    // Whether the conversion fails depends on the C library and locale, so the check applies only
    // if it did.
    if (n < 0) {
        EXPECT_EQ(to_string(s), "12-ab0.50");
    }
}

TEST(String, Sscanf)
{
    int a = 0, b = 0;
    const char text[] = "12 34 56";
    EXPECT_EQ(qv_str_sscanf(slice(text, 5), "%d %d", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    // The slice ends where it ends, terminated or not.
    EXPECT_EQ(qv_str_sscanf(slice(text, 4), "%d %d", &a, &b), 2);
    // The slice is "12 3", so the 4 that follows in memory must not be read.
    EXPECT_EQ(b, 3);
    EXPECT_EQ(qv_str_sscanf(slice(text, 3), "%d %d", &a, &b), 1);
    // The input ends before the first conversion, which scanf reports as EOF and not as 0.
    EXPECT_EQ(qv_str_sscanf(qv_str{}, "%d", &a), EOF);
}

TEST(String, SearchAndSpans)
{
    qv_str abc = qv_str0("abcabc");
    EXPECT_EQ(qv_strchr(abc, 'c'), 2);
    EXPECT_EQ(qv_strchr(abc, 'z'), -1);
    EXPECT_EQ(qv_strchr(qv_str{}, 'a'), -1);
    EXPECT_EQ(qv_strchr(slice("ab\xff", 3), 0xff), 2);

    // An empty needle matches at 0. In "aaab" the try at 0 fails on the third byte, and the search
    // has to resume at 1 to find "aab".
    struct {
        const char *hay, *needle;
        int pos;
    } finds[] = {
        { "abcabc", "", 0 }, { "abcabc", "bc", 1 },  { "abcabc", "cab", 2 }, { "abcabc", "abcabc", 0 },
        { "abcabc", "abd", -1 }, { "ab", "abc", -1 }, { "", "a", -1 },      { "aaab", "aab", 1 },
    };
    for (const auto &f : finds)
        EXPECT_EQ(qv_str_find(qv_str0(f.hay), qv_str0(f.needle)), f.pos) << f.hay << " / " << f.needle;

    // Both span functions return the full length when no byte stops them.
    EXPECT_EQ(qv_strspn(qv_str0("  \tx "), " \t"), 3u);
    EXPECT_EQ(qv_strspn(qv_str0("   "), " "), 3u);
    EXPECT_EQ(qv_strspn(qv_str{}, " "), 0u);
    EXPECT_EQ(qv_strcspn(qv_str0("key=value"), "=:"), 3u);
    EXPECT_EQ(qv_strcspn(qv_str0("key"), "=:"), 3u);
    // A zero byte inside the slice belongs to every set.
    EXPECT_EQ(qv_strspn(slice("  \0  x", 6), " "), 5u);
    // The zero at index 2 stops the scan before it gets to the "d" at 4.
    EXPECT_EQ(qv_strcspn(slice("ab\0cd", 5), "d"), 2u);
}

TEST(String, Strip)
{
    EXPECT_EQ(to_string(qv_str_strip(qv_str0(" \tx \n"))), "x");
    // Vertical tab, form feed and carriage return count as blanks too, while the space between the
    // letters stays.
    EXPECT_EQ(to_string(qv_str_strip(qv_str0("\v\fa b\r"))), "a b");
    EXPECT_EQ(to_string(qv_str_strip(qv_str0("ab"))), "ab");
    const char *blank = " \t\n ";
    qv_str s = qv_str_strip(qv_str0(blank));
    EXPECT_EQ(s.len, 0u);
    // An all-blank text gives an empty slice at the end of the input, not a null one.
    EXPECT_EQ((const char *) s.buf, blank + 4);
    EXPECT_EQ(qv_str_strip(qv_str{}).len, 0u);
}

TEST(String, Split)
{
    struct {
        const char *text;
        const char *left;
        const char *rest; // nullptr: empty rest with buf none
    } chars[] = {
        { "key=value", "key", "value" },
        { "key=", "key", nullptr },
        { "key", "key", nullptr },
        { "=value", "", "value" },
        { "a=b=c", "a", "b=c" },
        { "", "", nullptr },
    };
    for (const auto &c : chars) {
        SCOPED_TRACE(c.text);
        // Filled beforehand, so the checks prove that the rest is overwritten even when no
        // separator is found.
        qv_str rest = qv_str0("junk");
        // The first separator decides, so "a=b=c" leaves "b=c". "key=" and "key" give the same
        // result, and a caller cannot tell them apart.
        qv_str left = qv_str_split_char(qv_str0(c.text), '=', &rest);
        EXPECT_EQ(to_string(left), c.left);
        if (c.rest) {
            EXPECT_EQ(to_string(rest), c.rest);
        } else {
            EXPECT_EQ(rest.buf, nullptr);
            EXPECT_EQ(rest.len, 0u);
        }
    }
    EXPECT_EQ(to_string(qv_str_split_char(qv_str0("a b"), ' ', nullptr)), "a");

    // The whole separator is skipped: in "a, b, c" it is found at 1 and the rest starts at 3. An
    // empty separator matches at once, leaving everything in the rest.
    struct {
        const char *text, *sep, *left, *rest;
    } strs[] = {
        { "a, b, c", ", ", "a", "b, c" },
        { "a, ", ", ", "a", nullptr },
        { "abc", ", ", "abc", nullptr },
        { "abc", "", "", "abc" },
        { "--x", "--", "", "x" },
    };
    for (const auto &c : strs) {
        SCOPED_TRACE(c.text);
        qv_str rest = qv_str0("junk");
        qv_str left = qv_str_split_str(qv_str0(c.text), qv_str0(c.sep), &rest);
        EXPECT_EQ(to_string(left), c.left);
        if (c.rest) {
            EXPECT_EQ(to_string(rest), c.rest);
        } else {
            EXPECT_EQ(rest.buf, nullptr);
            EXPECT_EQ(rest.len, 0u);
        }
    }
}

TEST(String, DecodeHex)
{
    tree t;
    // Blanks may stand anywhere, even between the two digits of a byte: "0 a\nb\tC " reads as 0a
    // bc. An odd number of digits fails, as does any other character.
    struct {
        const char *text;
        bool ok;
        std::string bytes;
    } cases[] = {
        { "0a FF", true, std::string("\x0a\xff", 2) },
        { "0a F", false, "" },
        { "0g", false, "" },
        { "", true, "" },
        { " \t\n", true, "" },
        { "0 a\nb\tC ", true, std::string("\x0a\xbc", 2) },
        { "DeadBeef", true, std::string("\xde\xad\xbe\xef", 4) },
        { "00x1", false, "" },
        { "012", false, "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // On failure the old value must be replaced by an empty slice, not left in place.
        qv_str out = qv_str0("junk");
        EXPECT_EQ(qv_str_decode_hex(t.root, qv_str0(c.text), &out), c.ok);
        if (c.ok) {
            EXPECT_EQ(to_string(out), c.bytes);
        } else {
            EXPECT_EQ(out.buf, nullptr);
            EXPECT_EQ(out.len, 0u);
        }
    }
    // Without a place for the result the call fails, though the text itself is valid.
    EXPECT_FALSE(qv_str_decode_hex(t.root, qv_str0("00"), nullptr));

    // The result belongs to the parent.
    void *parent = qv_alloc(t.root, 1);
    qv_str out;
    ASSERT_TRUE(qv_str_decode_hex(parent, qv_str0("c0ffee"), &out));
    // Six digits make exactly 3 bytes, with no terminator added.
    EXPECT_EQ(qv_alloc_size(out.buf), 3u);
    qv_free(parent);
}
