// The locale-independent formatter, its number printers and parsers, and the
// string builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include <cinttypes>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "format.h"
#include "hash.h"

namespace {

// Copies by length and not up to a terminator, so zero bytes inside the text survive the
// comparison. TextConversions relies on this for its three-byte "a\0b" case.
std::string to_string(qv_str s)
{
    return std::string((const char *) s.buf, s.len);
}

// Owns one allocation tree for the duration of a test.
struct tree {
    // A zero-sized allocation with no parent. Tests pass it as the context for strings and
    // builders, so the single free in the destructor releases them, also when an ASSERT leaves the
    // test early.
    void *root = qv_alloc(nullptr, 0);
    ~tree() { qv_free(root); }
};

// Formats directly and through a recorded builder; both must agree.
#define EXPECT_FMT(expected, ...)                                            \
    do {                                                                     \
        tree t_;                                                             \
        qv_str direct_{};                                                    \
        qv_str_append_fmt(t_.root, &direct_, __VA_ARGS__);                   \
        EXPECT_EQ(to_string(direct_), expected);                             \
        EXPECT_EQ(direct_.buf[direct_.len], '\0');                           \
        qv_str_builder *b_ = qv_str_builder_alloc(t_.root);                  \
        qv_str_builder_printf(b_, __VA_ARGS__);                              \
        EXPECT_EQ(to_string(qv_str_builder_exec(b_)), expected) << "packed"; \
    } while (0)

// Prints into the 32 bytes the tests allow for a number and checks the returned length against the
// terminator. The longest positive text is 20 integer digits, a dot and 10 fraction digits: 31
// characters plus the terminator fill the buffer exactly.
std::string print_double(double v)
{
    char buf[32];
    int n = qv_print_double(buf, v);
    EXPECT_EQ((size_t) n, strlen(buf));
    EXPECT_LT(n, 32);
    return buf;
}

// A null text the compiler cannot see through.
[[gnu::noipa]] const char *no_text()
{
    return nullptr;
}

// Restores the process locale when the test ends.
struct locale_guard {
    // Passing a null locale only queries the current name. The result is copied because the C
    // runtime may overwrite its own string on the next setlocale call.
    std::string saved = setlocale(LC_ALL, nullptr);
    // Runs on each way out of the test, including the early return of GTEST_SKIP and of a failed
    // ASSERT.
    ~locale_guard() { setlocale(LC_ALL, saved.c_str()); }
};

} // namespace

TEST(Format, IntegerConversionsMatchTheCRuntime)
{
    // INT_MIN has no positive counterpart in an int, so a printer that simply negates its input
    // would overflow on it.
    const int ints[] = { 0, 1, -1, 42, 1000000, INT_MAX, INT_MIN };
    const long long wides[] = { 0, 99, -100, LLONG_MAX, LLONG_MIN, 1234567890123LL };
    // Leading zeros are dropped but inner and trailing ones stay: 0x00ab prints as "ab" and 0x0f00
    // as "f00".
    const uint16_t shorts[] = { 0, 0x00ab, 0x0f00, 0xffff };
    char ref[64];

    for (int v : ints) {
        snprintf(ref, sizeof(ref), "<%d|%u>", v, (unsigned) v);
        // EXPECT_FMT expands its arguments twice, once for the direct append and once for the
        // builder, so they must not have side effects.
        EXPECT_FMT(ref, "<%d|%u>", v, (unsigned) v);
    }
    for (long long v : wides) {
        snprintf(ref, sizeof(ref), "%lld %llu", v, (unsigned long long) v);
        EXPECT_FMT(ref, "%lld %llu", v, (unsigned long long) v);
        // The cast wraps negative inputs, so with a 64-bit size_t the value -1 is printed as
        // 18446744073709551615.
        snprintf(ref, sizeof(ref), "%zu", (size_t) v);
        EXPECT_FMT(ref, "%zu", (size_t) v);
    }
    for (uint16_t v : shorts) {
        snprintf(ref, sizeof(ref), "0x%hx;", v);
        EXPECT_FMT(ref, "0x%hx;", v);
    }
    // Fixed texts repeat the edge cases without snprintf, so the expectation does not rest on the
    // reference alone.
    EXPECT_FMT("0", "%hx", (uint16_t) 0);
    EXPECT_FMT("ab", "%hx", (uint16_t) 0x00ab);
    EXPECT_FMT("ffff", "%hx", (uint16_t) 0xffff);
    EXPECT_FMT("-2147483648", "%d", INT_MIN);
    EXPECT_FMT("-9223372036854775808", "%lld", LLONG_MIN);
}

TEST(Format, TextConversions)
{
    EXPECT_FMT("plain text", "plain text");
    EXPECT_FMT("100%", "%d%%", 100);
    // Each pair of percent signs gives one and takes no argument, so four in the template leave
    // two in the text.
    EXPECT_FMT("%%", "%%%%");
    EXPECT_FMT("[x]", "[%c]", 'x');
    EXPECT_FMT("vec4 color;", "vec4 %s;", "color");
    EXPECT_FMT("a  b", "a %s b", "");
    // A null %s argument counts as empty text; both the direct path and the packed path must
    // accept it.
    EXPECT_FMT("a  b", "a %s b", no_text());
    EXPECT_FMT("<abc>", "<%.*s>", 3, "abcdef");
    EXPECT_FMT("<>", "<%.*s>", 0, "abcdef");
    // A negative length yields no text. The C runtime differs here: it treats a negative precision
    // as absent and would print the whole string.
    EXPECT_FMT("<>", "<%.*s>", -1, "abcdef");
    // %f writes 20 fraction digits here, where the C runtime defaults to 6.
    EXPECT_FMT("x = 1.50000000000000000000 + y7", "x = %f + %c%d", 1.5, 'y', 7);
    EXPECT_FMT("mix(a, b, 0.25000000000000000000) / vec3(-2.00000000000000000000)",
               "mix(%s, %s, %f) / vec3(%f)", "a", "b", 0.25, -2.0);
    // A slice may carry zero bytes; they are copied like any other.
    EXPECT_FMT(std::string("a\0b", 3), "%.*s", 3, "a\0b");
}

// Starting from a zeroed qv_str, each append continues at the current end, so the terminator of
// the previous call must be overwritten and a new one written after the added text.
TEST(Format, AppendsToExistingText)
{
    tree t;
    qv_str s{};
    qv_str_append_fmt(t.root, &s, "%d", 1);
    qv_str_append_fmt(t.root, &s, ", %s", "two");
    qv_str_append_fmt(t.root, &s, "%s", ", three");
    EXPECT_EQ(to_string(s), "1, two, three");
    EXPECT_EQ(s.buf[s.len], '\0');
}

TEST(Format, PackedArguments)
{
    tree t;
    qv_str args{};
    // Wraps the va_list entry point in a variadic lambda. Calls append to the same args buffer, so
    // the lengths checked below are running totals.
    auto pack = [&](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        qv_str_pack_vfmt(t.root, &args, fmt, ap);
        va_end(ap);
    };

    // Sizes per conversion: %.*s 4 + n, %c 1, %d %u 4, %hx 2, 64-bit 8, %s n + 1.
    pack("%d%%%u", -5, 5u);
    // Two 4-byte integers make 8; the %% between them stores nothing.
    EXPECT_EQ(args.len, 8u);
    pack("%c%hx", 'q', (uint16_t) 0xbeef);
    // 8 + 1 + 2 = 11. No padding is added, so later values sit at odd offsets and must be read
    // without assuming alignment.
    EXPECT_EQ(args.len, 11u);
    pack("%lld%llu%zu%f", -1LL, 2ULL, (size_t) 3, 4.0);
    // Four 8-byte values, the double included, bring 11 to 43.
    EXPECT_EQ(args.len, 43u);
    pack("%.*s|%s|%s", 2, "xyz", "hi", no_text());
    // The slice stores a 4-byte length and 2 bytes without a terminator, "hi" stores 3 bytes with
    // one, and the null text stores just a terminator: 43 + 6 + 3 + 1 = 53.
    EXPECT_EQ(args.len, 43u + (4 + 2) + 3 + 1);

    qv_str out{};
    // Each call returns the number of bytes it consumed, which moves p to the next group. The
    // conversions must come in the order they were packed, since the buffer carries no type
    // information; literal text may differ, as the added trailing spaces show.
    const uint8_t *p = args.buf;
    p += qv_str_append_fmt_packed(t.root, &out, "%d%%%u ", p);
    p += qv_str_append_fmt_packed(t.root, &out, "%c%hx ", p);
    p += qv_str_append_fmt_packed(t.root, &out, "%lld%llu%zu%f ", p);
    p += qv_str_append_fmt_packed(t.root, &out, "%.*s|%s|%s", p);
    EXPECT_EQ((size_t) (p - args.buf), args.len);
    // "-1234.00000000000000000000" is not one number but -1, 2, 3 and 4.0 printed without
    // separators. The null text reads back as empty after the last bar.
    EXPECT_EQ(to_string(out), "-5%5 qbeef -1234.00000000000000000000 xy|hi|");
}

TEST(FormatDeath, InvalidConversionAborts)
{
    // The threadsafe style starts the test binary again for each death check instead of only
    // forking, which avoids trouble with threads that are already running. The abort happens in
    // the child, so s and the builders here stay usable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *bad = "value %x";
    tree t;
    qv_str s{};
    EXPECT_DEATH(qv_str_append_fmt(t.root, &s, bad, 1), "Invalid conversion character: 'x'!");
    qv_str_builder *b = qv_str_builder_alloc(t.root);
    // Recording alone aborts, with no call to qv_str_builder_exec, because the conversions are
    // already examined when the arguments are packed.
    EXPECT_DEATH(qv_str_builder_printf(b, bad, 1), "Invalid conversion character: 'x'!");
    // Malformed length modifiers are invariant violations.
    EXPECT_DEATH(qv_str_append_fmt(t.root, &s, "%ld", 1L), "Assertion");
    // The h modifier is accepted before x but not before d. Likewise a precision has to arrive as
    // an argument through %.*s, so the literal one in the next check aborts too.
    EXPECT_DEATH(qv_str_append_fmt(t.root, &s, "%hd", 1), "Assertion");
    EXPECT_DEATH(qv_str_append_fmt(t.root, &s, "%.3s", "abc"), "Assertion");

    // A template that claims more argument bytes than were recorded breaks
    // the builder's invariant.
    qv_str_builder *greedy = qv_str_builder_alloc(t.root);
    const uint8_t four[4] = {};
    // Records a raw template callback together with its 4 argument bytes. The callback's return
    // value is the number of bytes it used; claiming 5 goes unnoticed while recording and is
    // caught only when the builder runs it.
    qv_str_builder_append(
        greedy, [](void *, qv_str *, const uint8_t *) -> size_t { return 5; }, four, sizeof(four));
    EXPECT_DEATH(qv_str_builder_exec(greedy), "consumed <= args.len");
}

TEST(Format, PrintIntegers)
{
    struct {
        int64_t v;
        const char *text;
    } cases[] = {
        { 0, "0" },
        { 9, "9" },
        { 10, "10" },
        { -7, "-7" },
        { 99, "99" },
        { 100, "100" },
        { 12345, "12345" },
        { INT64_MAX, "9223372036854775807" },
        { INT64_MIN, "-9223372036854775808" },
    };
    // Both extremes need 20 characters, INT64_MIN with its sign and UINT64_MAX without one, plus
    // the terminator.
    char buf[21];
    for (const auto &c : cases) {
        EXPECT_EQ(qv_print_i64(buf, c.v), (int) strlen(c.text));
        EXPECT_STREQ(buf, c.text);
    }
    EXPECT_EQ(qv_print_u64(buf, UINT64_MAX), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
    EXPECT_EQ(qv_print_u64(buf, 0), 1);
    EXPECT_STREQ(buf, "0");

    // Every power of ten and its neighbours, against the C runtime.
    char ref[24];
    for (uint64_t p = 1; p <= UINT64_C(10000000000000000000); p *= 10) {
        // The neighbours straddle the points where the digit count changes: for p = 10 the values
        // are 9, 10 and 11. For p = 1 they start at 0.
        for (uint64_t v : { p - 1, p, p + 1 }) {
            snprintf(ref, sizeof(ref), "%" PRIu64, v);
            qv_print_u64(buf, v);
            EXPECT_STREQ(buf, ref);
        }
        // 10^19 is the largest power of ten in 64 bits. Multiplying once more wraps to
        // 7766279631452241920, which still passes the loop condition, so the loop has to be left
        // here.
        if (p == UINT64_C(10000000000000000000))
            break;
    }
}

TEST(Format, PrintDouble)
{
    EXPECT_EQ(print_double(0.5), "0.50000000000000000000");
    EXPECT_EQ(print_double(-2.25), "-2.25000000000000000000");
    EXPECT_EQ(print_double(1.0), "1.00000000000000000000");
    EXPECT_EQ(print_double(0.0), "0.00000000000000000000");
    // Negative zero prints without its sign, unlike the C runtime's %f.
    EXPECT_EQ(print_double(-0.0), "0.00000000000000000000");
    EXPECT_EQ(print_double(0.0625), "0.06250000000000000000");
    EXPECT_EQ(print_double(3.75), "3.75000000000000000000");
    // From 11 integer digits on, the fraction gets shorter to fit the buffer: 11 digits, the dot
    // and 19 fraction digits make 31 characters.
    EXPECT_EQ(print_double(12345678901.0), "12345678901.0000000000000000000");
    EXPECT_EQ(print_double(-12345678901.5), "-12345678901.50000000000000000");
    EXPECT_EQ(print_double(4294967296.0), "4294967296.00000000000000000000");
    // The longest texts: 20 integer digits leave 10 (8 when negative) fraction digits.
    EXPECT_EQ(print_double(1e19), "10000000000000000000.0000000000");
    EXPECT_EQ(print_double(-1e19), "-10000000000000000000.00000000");
    // A magnitude the integer part cannot hold in 64 bits prints as ERR, with the minus sign kept.
    // The smallest such value is 2^64, tested two lines below; infinities follow the same rule and
    // NaN has no sign.
    EXPECT_EQ(print_double(1e300), "ERR");
    EXPECT_EQ(print_double(-1e300), "-ERR");
    EXPECT_EQ(print_double(18446744073709551616.0), "ERR");
    EXPECT_EQ(print_double(INFINITY), "ERR");
    EXPECT_EQ(print_double(-INFINITY), "-ERR");
    EXPECT_EQ(print_double(NAN), "ERR");

    // Values decimal literals name come back from the text within the
    // precision of a double.
    const double values[] = { 0.1, 1.0 / 3.0, 2.0 / 3.0, M_PI, -M_E, 0.000123456789, 1e-7,
                              0.9999999999, 203.0, 10000.0 / 203.0, 1234567.891, -0.7071067811865476,
                              6.02e9, 123456789012345.6 };
    for (double v : values) {
        std::string s = print_double(v);
        double back = strtod(s.c_str(), nullptr);
        // The tolerance is absolute up to 1 and relative above it, because the digits after the
        // point are fixed in number. 1e-7 spends six of its 20 on leading zeros and keeps 14
        // significant ones.
        EXPECT_NEAR(back, v, 1e-15 * std::fmax(1.0, std::fabs(v))) << s;
    }
}

// The fraction digits are the value's exact decimal expansion, rounded at the
// 20th digit: the C runtime's %.20f (an exact conversion) agrees, and so do
// values worked out with exact decimal arithmetic.
TEST(Format, PrintDoubleDigitsAreExact)
{
    // The expected digits belong to the nearest double, not to the decimal literal, which is why
    // 0.1 ends in 555 and 2.2 in 17764.
    const struct { double value; const char *text; } cases[] = {
        { 0.0203, "0.02029999999999999860" }, // digit-wise truncation once gave 0.020309
        { 0.1, "0.10000000000000000555" },
        { 1.0 / 3.0, "0.33333333333333331483" },
        { 2.2, "2.20000000000000017764" },
        { 123.456, "123.45600000000000306954" },
        { -0.0203, "-0.02029999999999999860" },
        { 1e-5, "0.00001000000000000000" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(print_double(c.value), c.text) << c.value;

    // The C runtime prints the exact expansion with enough digits; rounding
    // it half up at the 20th fraction digit gives the expected text.
    auto reference = [](double v) {
        char exact[128];
        snprintf(exact, sizeof(exact), "%.60f", v);
        std::string text = exact;
        const size_t dot = text.find('.');
        // This is the 21st fraction digit, the first one dropped. For 1.0 / 3.0 the expansion runs
        // ...31482 and then 9, so it rounds up to ...31483.
        const bool up = text[dot + 21] >= '5';
        text.resize(dot + 21);
        // Carries the rounding leftwards: a 9 turns into 0 and passes the carry on, any other
        // digit takes it and ends the loop, and the dot is stepped over. A tail of 299 becomes
        // 300.
        for (size_t i = text.size() - 1; up; i--) {
            if (text[i] == '.')
                continue;
            if (text[i] != '9') {
                text[i]++;
                break;
            }
            text[i] = '0';
        }
        return text;
    };

    // The fixed seed makes a failing value come up again on the next run.
    std::mt19937_64 rng(42);
    // Drawing the exponent instead of the value spreads the samples evenly over the magnitudes
    // from 0.001 to 1e9; a uniform value would almost never be small.
    std::uniform_real_distribution<double> exponent(-3.0, 9.0);
    for (int i = 0; i < 20000; i++) {
        const double v = std::pow(10.0, exponent(rng));
        std::string want = reference(v);
        // Fewer fraction digits once the integer part passes 10 digits.
        const size_t dot = want.find('.');
        // Mirrors the printer's buffer limit. An integer part of 11 digits would leave 30 - 11 =
        // 19 fraction digits; the values drawn here have at most 10, so they keep 20.
        want.resize(dot + 1 + std::min<size_t>(20, 30 - dot));
        // ASSERT stops at the first mismatch instead of reporting up to 20000 of them.
        ASSERT_EQ(print_double(v), want) << v;
    }
}

TEST(Format, LocaleIndependent)
{
    locale_guard guard;
    // Runs the formatter, the builder, the double printer and the double parser once under
    // whatever locale is current. The result is a std::string because the tree, and the texts in
    // it, are gone when the lambda returns.
    auto produce = [] {
        tree t;
        qv_str s{};
        qv_str_append_fmt(t.root, &s, "%f %f %d %lld %zu %s", 1.5, -1234.0625, -12345, -9876543210LL,
                          (size_t) 1000000, "x");
        qv_str_builder *b = qv_str_builder_alloc(t.root);
        qv_str_builder_printf(b, "vec3(%f, %f, %u)", 0.25, 1e-5, 65536u);
        std::string text = to_string(s) + "|" + to_string(qv_str_builder_exec(b));
        char buf[32];
        qv_print_double(buf, 3.125);
        text += buf;
        double d;
        // In a locale with a decimal comma, the C runtime's strtod would stop at the dot and give
        // 2.
        EXPECT_TRUE(qv_str_parse_double(qv_str0("2.5e1"), &d));
        EXPECT_EQ(d, 25.0);
        return text;
    };

    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    std::string c_text = produce();

    if (!setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    // The locale took effect: the C runtime now writes a decimal comma.
    char ref[16];
    snprintf(ref, sizeof(ref), "%.1f", 1.5);
    // Without this check the comparison below could pass simply because the locale had no effect.
    ASSERT_STREQ(ref, "1,5");

    EXPECT_EQ(produce(), c_text);
    // The comparison above only shows that both runs agree; this one pins the text itself. It is
    // reached only where the German locale is installed.
    EXPECT_EQ(c_text, "1.50000000000000000000 -1234.06250000000000000000 -12345 -9876543210 1000000 x|"
                      "vec3(0.25000000000000000000, 0.00001000000000000000, 65536)"
                      "3.12500000000000000000");
}

TEST(Format, ParseIntegers)
{
    // A number may be followed by a space, a newline or a byte such as 0x80, and the rest is then
    // ignored; other trailing characters fail. A lone sign parses as 0, while empty text fails.
    // The range stops just short of the type's limits: INT64_MAX - 8 is accepted and INT64_MAX
    // itself is refused.
    struct {
        const char *text;
        bool ok;
        int64_t value;
    } signed_cases[] = {
        { "", false, 0 },
        { "0", true, 0 },
        { "42", true, 42 },
        { "+42", true, 42 },
        { "-42 x", true, -42 },
        { "-42\n", true, -42 },
        { "7\x80zz", true, 7 },
        { "-", true, 0 },
        { "+", true, 0 },
        { "4x", false, 0 },
        { "--4", false, 0 },
        { "1-", false, 0 },
        { "0x10", false, 0 },
        { "9223372036854775799", true, INT64_C(9223372036854775799) },
        { "-9223372036854775799", true, -INT64_C(9223372036854775799) },
        { "9223372036854775807", false, 0 },
        { "-9223372036854775808", false, 0 },
        { "99999999999999999999", false, 0 },
    };
    for (const auto &c : signed_cases) {
        // The preset value exposes a parse that reports success without writing its result.
        int64_t v = 123;
        EXPECT_EQ(qv_str_parse_int64(qv_str0(c.text), &v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << '"' << c.text << '"';
        }
    }

    // A plus sign is allowed and a minus sign is refused. As in the signed parser the top of the
    // range is cut off: UINT64_MAX - 6 passes and UINT64_MAX fails.
    struct {
        const char *text;
        bool ok;
        uint64_t value;
    } unsigned_cases[] = {
        { "", false, 0 },
        { "17", true, 17 },
        { "+17", true, 17 },
        { "-17", false, 0 },
        { "17;", false, 0 },
        { "17 ;", true, 17 },
        { "18446744073709551609", true, UINT64_C(18446744073709551609) },
        { "18446744073709551615", false, 0 },
    };
    for (const auto &c : unsigned_cases) {
        uint64_t v = 123;
        EXPECT_EQ(qv_str_parse_uint64(qv_str0(c.text), &v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << '"' << c.text << '"';
        }
    }

    // A failed parse still clears the out value; the slice need not be terminated.
    int64_t v = 5;
    EXPECT_FALSE(qv_str_parse_int64(qv_str0("4x"), &v));
    EXPECT_EQ(v, 0);
    const char digits[] = "12345";
    EXPECT_TRUE(qv_str_parse_int64(qv_str{ (uint8_t *) digits, 3 }, &v));
    EXPECT_EQ(v, 123);
}

TEST(Format, ParseDouble)
{
    // The rules differ from the integer parsers: a leading plus fails, and a tab also ends the
    // number. "2e" fails but "2e-" gives 2, and a lone "-" or "." gives 0. "0e400" must stay 0
    // although its exponent is beyond a double's range, whereas an exponent of twenty nines is
    // refused outright.
    struct {
        const char *text;
        bool ok;
        double value;
    } cases[] = {
        { "", false, 0 },
        { "1.5e3", true, 1500 },
        { "+1", false, 0 },
        { "2e", false, 0 },
        { "2e x", false, 0 },
        { "2e-", true, 2 },
        { "-2.5E+2", true, -250 },
        { "1e-3", true, 0.001 },
        { "0.1", true, 0.1 },
        { "-0.75", true, -0.75 },
        { ".5", true, 0.5 },
        { "3.", true, 3 },
        { "-", true, 0 },
        { ".", true, 0 },
        { "12 junk", true, 12 },
        { "12\tjunk", true, 12 },
        { "1.2.3", false, 0 },
        { "1e5.5", false, 0 },
        { "1f", false, 0 },
        { "0e400", true, 0 },
        { "1e-400", true, 0 },
        { "203.0", true, 203 },
        { "3.14159265358979", true, 3.14159265358979 },
        { "1e99999999999999999999", false, 0 },
    };
    for (const auto &c : cases) {
        double v = 123;
        EXPECT_EQ(qv_str_parse_double(qv_str0(c.text), &v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_NEAR(v, c.value, 1e-15 * std::fmax(1.0, std::fabs(c.value))) << '"' << c.text << '"';
        } else {
            // A refused text must overwrite the preset 123 with zero, so callers never see a stale
            // value.
            EXPECT_EQ(v, 0.0);
        }
    }

    double v;
    // Overflow is not a parse failure: the call succeeds and yields infinity, just as "1e-400"
    // above succeeds with 0.
    ASSERT_TRUE(qv_str_parse_double(qv_str0("1e400"), &v));
    EXPECT_TRUE(std::isinf(v));
    ASSERT_TRUE(qv_str_parse_double(qv_str0("-0"), &v));
    // Tested through the sign bit because -0.0 == 0.0 holds. The parser keeps the sign that the
    // printer drops.
    EXPECT_TRUE(std::signbit(v));

    // Printed numbers read back.
    for (double x : { 0.5, -2.25, 1.0 / 7.0, 98765.4321, -1e-9 }) {
        char buf[32];
        qv_print_double(buf, x);
        ASSERT_TRUE(qv_str_parse_double(qv_str0(buf), &v)) << buf;
        // The bound is ten times wider than in the table above, since rounding from both printing
        // and parsing adds up.
        EXPECT_NEAR(v, x, 1e-14 * std::fmax(1.0, std::fabs(x))) << buf;
    }
}

TEST(StrBuilder, ProducesRecordingsInOrder)
{
    tree t;
    qv_str_builder *b = qv_str_builder_alloc(t.root);
    char slice_src[] = "[slice]";
    qv_str_builder_const_str(b, "const ");
    // Starts one byte in and takes 5, so the brackets are left out and the recorded text is
    // "slice", which has no terminator of its own.
    qv_str_builder_str(b, qv_str{ (uint8_t *) slice_src + 1, 5 });
    qv_str_builder_printf(b, " %s=%d/%f%%", "n", -3, 0.5);
    // The slice was copied when it was recorded.
    slice_src[1] = 'X';

    const std::string expected = "const slice n=-3/0.50000000000000000000%";
    qv_str out = qv_str_builder_exec(b);
    EXPECT_EQ(to_string(out), expected);
    EXPECT_EQ(out.buf[out.len], '\0');
    // Producing the text does not use up the recordings, so a second run gives the same result.
    EXPECT_EQ(to_string(qv_str_builder_exec(b)), expected);

    // Drops the recordings but leaves the builder usable; running it now gives an empty, still
    // terminated text.
    qv_str_builder_reset(b);
    out = qv_str_builder_exec(b);
    EXPECT_EQ(out.len, 0u);
    EXPECT_EQ(out.buf[0], '\0');

    // An empty builder, never used, produces an empty terminated text.
    qv_str_builder *empty = qv_str_builder_alloc(t.root);
    out = qv_str_builder_exec(empty);
    ASSERT_NE(out.buf, nullptr);
    EXPECT_EQ(out.len, 0u);
    EXPECT_EQ(out.buf[0], '\0');

    qv_str_builder_free(&b);
    EXPECT_EQ(b, nullptr);
    // The first free cleared the pointer, so this call passes a null builder and must do nothing.
    qv_str_builder_free(&b);
}

TEST(StrBuilder, Concat)
{
    tree t;
    qv_str_builder *a = qv_str_builder_alloc(t.root);
    qv_str_builder *b = qv_str_builder_alloc(t.root);
    qv_str_builder *whole = qv_str_builder_alloc(t.root);

    qv_str_builder_printf(a, "a%d;", 1);
    qv_str_builder_const_str(b, "b;");
    qv_str_builder_str(b, qv_str0("c;"));
    for (int i = 0; i < 12; i++)
        qv_str_builder_printf(b, "%d,", i);

    // Repeats the recordings of a and then b in one builder, as the reference for the
    // concatenation.
    qv_str_builder_printf(whole, "a%d;", 1);
    qv_str_builder_const_str(whole, "b;");
    qv_str_builder_str(whole, qv_str0("c;"));
    for (int i = 0; i < 12; i++)
        qv_str_builder_printf(whole, "%d,", i);

    qv_str_builder_concat(a, b);
    // One recording from a, plus two texts and twelve numbers from b.
    EXPECT_EQ(a->templates.num, 15);
    // Equal hashes mean a concatenated builder cannot be told apart from one recorded in a single
    // go.
    EXPECT_EQ(qv_str_builder_hash(a), qv_str_builder_hash(whole));
    EXPECT_EQ(to_string(qv_str_builder_exec(a)), to_string(qv_str_builder_exec(whole)));

    // A builder appended to itself doubles its text.
    std::string once = to_string(qv_str_builder_exec(b));
    // Source and destination are the same object, so the source grows while it is being copied.
    // The earlier text was saved as a std::string beforehand and does not depend on the builder.
    qv_str_builder_concat(b, b);
    EXPECT_EQ(to_string(qv_str_builder_exec(b)), once + once);
}

TEST(StrBuilder, Hash)
{
    tree t;
    // Builds a fresh builder on each call, so equal hashes have to come from the recorded content
    // and not from addresses.
    auto record = [&](int value, const char *name) {
        qv_str_builder *b = qv_str_builder_alloc(t.root);
        qv_str_builder_const_str(b, "// stage\n");
        qv_str_builder_printf(b, "float %s = %f * %d;\n", name, 1.25, value);
        qv_str_builder_str(b, qv_str0("color.rgb *= x;\n"));
        return b;
    };

    uint64_t h1 = qv_str_builder_hash(record(1, "x"));
    EXPECT_EQ(qv_str_builder_hash(record(1, "x")), h1);
    EXPECT_NE(qv_str_builder_hash(record(2, "x")), h1);
    EXPECT_NE(qv_str_builder_hash(record(1, "y")), h1);

    // The same text from different templates is a different recording.
    qv_str_builder *c = qv_str_builder_alloc(t.root);
    qv_str_builder *s = qv_str_builder_alloc(t.root);
    qv_str_builder_const_str(c, "abc");
    qv_str_builder_str(s, qv_str0("abc"));
    EXPECT_NE(qv_str_builder_hash(c), qv_str_builder_hash(s));

    qv_str_builder *a1 = qv_str_builder_alloc(t.root);
    qv_str_builder *a2 = qv_str_builder_alloc(t.root);
    // The two builders share the template "%d" and differ only in the packed argument bytes, so
    // those bytes must enter the hash.
    qv_str_builder_printf(a1, "%d", 1);
    qv_str_builder_printf(a2, "%d", 2);
    EXPECT_NE(qv_str_builder_hash(a1), qv_str_builder_hash(a2));

    // Producing the text does not change the hash; a reset builder hashes as
    // a new one.
    qv_str_builder *b = record(1, "x");
    qv_str_builder_exec(b);
    EXPECT_EQ(qv_str_builder_hash(b), h1);
    qv_str_builder_reset(b);
    EXPECT_EQ(qv_str_builder_hash(b), qv_str_builder_hash(qv_str_builder_alloc(t.root)));
}
