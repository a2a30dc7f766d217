// The locale-independent formatter (direct, packed and packing forms), the
// number printers and the strict number parsers.
#include "format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Malformed conversions in the library's own format strings are invariant
// violations; they stop the process in every build.
[[noreturn]] void format_assert_failed(const char *cond, const char *file, int line)
{
    fprintf(stderr, "Assertion failed: %s (%s:%d)\n", cond, file, line);
    abort();
}

#define FMT_ASSERT(cond) \
    ((cond) ? (void) 0 : format_assert_failed(#cond, __FILE__, __LINE__))

enum class conv {
    percent, // %%
    str_n,   // %.*s
    chr,     // %c
    i32,     // %d
    u32,     // %u
    hex16,   // %hx
    i64,     // %lld
    u64,     // %llu
    size,    // %zu
    dbl,     // %f
    str,     // %s
};

// Reads the conversion behind a '%' (`p` points at its first character) and
// advances `p` past it.
conv parse_conversion(const char *&p)
{
    char c = *p++;
    switch (c) {
    case '%': return conv::percent;
    case 'c': return conv::chr;
    case 'd': return conv::i32;
    case 'u': return conv::u32;
    case 'f': return conv::dbl;
    case 's': return conv::str;
    case '.':
        FMT_ASSERT(p[0] == '*' && p[1] == 's');
        p += 2;
        return conv::str_n;
    case 'h':
        FMT_ASSERT(p[0] == 'x');
        p += 1;
        return conv::hex16;
    case 'z':
        FMT_ASSERT(p[0] == 'u');
        p += 1;
        return conv::size;
    case 'l':
        FMT_ASSERT(p[0] == 'l' && (p[1] == 'd' || p[1] == 'u'));
        p += 2;
        return p[-1] == 'd' ? conv::i64 : conv::u64;
    default:
        fprintf(stderr, "Invalid conversion character: '%c'!\n", c);
        abort();
    }
}

// Walks the literal text of a format between its conversions.
struct fmt_cursor {
    const char *pos;

    // Appends the literal text up to the next conversion and steps over its
    // '%'; false (nothing appended) when only the final text remains.
    bool next(void *parent, qv_str *str)
    {
        const char *pct = strchr(pos, '%');
        if (!pct)
            return false;
        qv_str_append_raw(parent, str, pos, (size_t) (pct - pos));
        pos = pct + 1;
        return true;
    }

    void finish(void *parent, qv_str *str) { qv_str_append(parent, str, qv_str0(pos)); }
};

const char hex_digits[] = "0123456789abcdef";

int print_hex16(char *buf, uint16_t v)
{
    int n = 1;
    for (uint16_t t = v >> 4; t; t >>= 4)
        n++;
    for (int i = n - 1; i >= 0; i--, v >>= 4)
        buf[i] = hex_digits[v & 0xf];
    buf[n] = '\0';
    return n;
}

constexpr char digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int count_digits(uint64_t v)
{
    int n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

// Writes exactly `n` digits of `v` ending before `end`, two at a time from the
// pair table, then the last one alone.
void write_digits(char *end, uint64_t v)
{
    while (v >= 100) {
        unsigned pair = (unsigned) (v % 100);
        v /= 100;
        *--end = digit_pairs[2 * pair + 1];
        *--end = digit_pairs[2 * pair];
    }
    if (v >= 10) {
        *--end = digit_pairs[2 * v + 1];
        *--end = digit_pairs[2 * v];
    } else {
        *--end = (char) ('0' + v);
    }
}

void append_u64(void *parent, qv_str *str, uint64_t v)
{
    char buf[24];
    qv_str_append_raw(parent, str, buf, (size_t) qv_print_u64(buf, v));
}

void append_i64(void *parent, qv_str *str, int64_t v)
{
    char buf[24];
    qv_str_append_raw(parent, str, buf, (size_t) qv_print_i64(buf, v));
}

void append_double(void *parent, qv_str *str, double v)
{
    char buf[32];
    qv_str_append_raw(parent, str, buf, (size_t) qv_print_double(buf, v));
}

void append_hex16(void *parent, qv_str *str, uint16_t v)
{
    char buf[8];
    qv_str_append_raw(parent, str, buf, (size_t) print_hex16(buf, v));
}

template <typename T>
T read_packed(const uint8_t *&p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    p += sizeof(v);
    return v;
}

template <typename T>
void pack(void *parent, qv_str *args, T v)
{
    qv_str_append_raw(parent, args, &v, sizeof(v));
}

// A byte that ends a number: controls, space and every byte from 0x80 up.
inline bool ends_number(uint8_t c)
{
    return c < '!' || c >= 0x80;
}

inline bool is_digit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

constexpr uint64_t max_int64_prefix = UINT64_C(0x0CCCCCCCCCCCCCCB);
constexpr uint64_t max_uint64_prefix = UINT64_C(0x1999999999999998);

// Decimal digits from `i` up to the end of the number. False on an unexpected
// byte or when a digit would follow a magnitude above `limit`.
bool parse_digits(qv_str str, size_t &i, uint64_t limit, uint64_t &value)
{
    value = 0;
    for (; i < str.len && !ends_number(str.buf[i]); i++) {
        uint8_t c = str.buf[i];
        if (!is_digit(c) || value > limit)
            return false;
        value = value * 10 + (uint64_t) (c - '0');
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Formatter

void qv_str_append_vfmt(void *parent, qv_str *str, const char *fmt, va_list ap)
{
    fmt_cursor cur{ fmt };
    while (cur.next(parent, str)) {
        switch (parse_conversion(cur.pos)) {
        case conv::percent:
            qv_str_append_raw(parent, str, "%", 1);
            break;
        case conv::str_n: {
            int n = va_arg(ap, int);
            const char *s = va_arg(ap, const char *);
            if (n > 0)
                qv_str_append_raw(parent, str, s, (size_t) n);
            break;
        }
        case conv::chr: {
            char c = (char) va_arg(ap, int);
            qv_str_append_raw(parent, str, &c, 1);
            break;
        }
        case conv::i32: append_i64(parent, str, va_arg(ap, int)); break;
        case conv::u32: append_u64(parent, str, va_arg(ap, unsigned int)); break;
        case conv::hex16: append_hex16(parent, str, (uint16_t) va_arg(ap, unsigned int)); break;
        case conv::i64: append_i64(parent, str, va_arg(ap, long long)); break;
        case conv::u64: append_u64(parent, str, va_arg(ap, unsigned long long)); break;
        case conv::size: append_u64(parent, str, va_arg(ap, size_t)); break;
        case conv::dbl: append_double(parent, str, va_arg(ap, double)); break;
        case conv::str: {
            const char *s = va_arg(ap, const char *);
            if (s)
                qv_str_append_raw(parent, str, s, strlen(s));
            break;
        }
        }
    }
    cur.finish(parent, str);
}

void qv_str_append_fmt(void *parent, qv_str *str, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qv_str_append_vfmt(parent, str, fmt, ap);
    va_end(ap);
}

size_t qv_str_append_fmt_packed(void *parent, qv_str *str, const char *fmt, const uint8_t *packed)
{
    const uint8_t *p = packed;
    fmt_cursor cur{ fmt };
    while (cur.next(parent, str)) {
        switch (parse_conversion(cur.pos)) {
        case conv::percent:
            qv_str_append_raw(parent, str, "%", 1);
            break;
        case conv::str_n: {
            int32_t n = read_packed<int32_t>(p);
            if (n > 0) {
                qv_str_append_raw(parent, str, p, (size_t) n);
                p += n;
            }
            break;
        }
        case conv::chr: qv_str_append_raw(parent, str, p++, 1); break;
        case conv::i32: append_i64(parent, str, read_packed<int32_t>(p)); break;
        case conv::u32: append_u64(parent, str, read_packed<uint32_t>(p)); break;
        case conv::hex16: append_hex16(parent, str, read_packed<uint16_t>(p)); break;
        case conv::i64: append_i64(parent, str, read_packed<int64_t>(p)); break;
        case conv::u64: append_u64(parent, str, read_packed<uint64_t>(p)); break;
        case conv::size: append_u64(parent, str, read_packed<uint64_t>(p)); break;
        case conv::dbl: append_double(parent, str, read_packed<double>(p)); break;
        case conv::str: {
            size_t n = strlen((const char *) p);
            qv_str_append_raw(parent, str, p, n);
            p += n + 1;
            break;
        }
        }
    }
    cur.finish(parent, str);
    return (size_t) (p - packed);
}

void qv_str_pack_vfmt(void *parent, qv_str *args, const char *fmt, va_list ap)
{
    for (const char *pos = strchr(fmt, '%'); pos; pos = strchr(pos, '%')) {
        pos++;
        switch (parse_conversion(pos)) {
        case conv::percent:
            break;
        case conv::str_n: {
            int n = va_arg(ap, int);
            const char *s = va_arg(ap, const char *);
            int32_t len = n > 0 ? n : 0;
            pack(parent, args, len);
            qv_str_append_raw(parent, args, s, (size_t) len);
            break;
        }
        case conv::chr: pack(parent, args, (char) va_arg(ap, int)); break;
        case conv::i32: pack(parent, args, (int32_t) va_arg(ap, int)); break;
        case conv::u32: pack(parent, args, (uint32_t) va_arg(ap, unsigned int)); break;
        case conv::hex16: pack(parent, args, (uint16_t) va_arg(ap, unsigned int)); break;
        case conv::i64: pack(parent, args, (int64_t) va_arg(ap, long long)); break;
        case conv::u64: pack(parent, args, (uint64_t) va_arg(ap, unsigned long long)); break;
        case conv::size: pack(parent, args, (uint64_t) va_arg(ap, size_t)); break;
        case conv::dbl: pack(parent, args, va_arg(ap, double)); break;
        case conv::str: {
            const char *s = va_arg(ap, const char *);
            if (s)
                qv_str_append_raw(parent, args, s, strlen(s) + 1);
            else
                pack(parent, args, '\0');
            break;
        }
        }
    }
}

// ---------------------------------------------------------------------------
// Number printers

int qv_print_u64(char *buf, uint64_t value)
{
    int n = count_digits(value);
    write_digits(buf + n, value);
    buf[n] = '\0';
    return n;
}

int qv_print_i64(char *buf, int64_t value)
{
    if (value >= 0)
        return qv_print_u64(buf, (uint64_t) value);
    // Negate in unsigned arithmetic, so the most negative value prints too.
    buf[0] = '-';
    return 1 + qv_print_u64(buf + 1, UINT64_C(0) - (uint64_t) value);
}

namespace {

// floor(f * 10^20 + 1/2) for 0 <= f < 1, computed exactly from the binary
// value: f is m / 2^k with a 53-bit m, so m * 10^20 fits in 128 bits.
unsigned __int128 fraction_20_digits(double f)
{
    if (!(f > 0.0))
        return 0;
    int exp = 0;
    const double mant = std::frexp(f, &exp); // f = mant * 2^exp, 0.5 <= mant < 1
    const uint64_t m = (uint64_t) std::ldexp(mant, 53);
    const int k = 53 - exp; // at least 54, since f < 1
    if (k >= 127)
        return 0; // f < 2^-74: below half a unit of the 20th digit
    const unsigned __int128 e20 = (unsigned __int128) 10000000000u * 10000000000u;
    const unsigned __int128 half = (unsigned __int128) 1 << (k - 1);
    return ((unsigned __int128) m * e20 + half) >> k;
}

} // namespace

int qv_print_double(char *buf, double value)
{
    char *p = buf;
    bool negative = value < 0.0;
    if (negative) {
        *p++ = '-';
        value = -value;
    }

    uint64_t ipart;
    if (value < 4294967296.0) {
        ipart = (uint32_t) value;
    } else if (value < 18446744073709551616.0) {
        ipart = (uint64_t) value;
    } else {
        // Also infinities and NaN (every comparison above is false for NaN).
        memcpy(p, "ERR", 4);
        return (int) (p - buf) + 3;
    }

    int idigits = count_digits(ipart);
    write_digits(p + idigits, ipart);
    p += idigits;
    *p++ = '.';

    // 20 fraction digits while they fit: at most 32 bytes in all.
    int fdigits = (negative ? 28 : 30) - idigits;
    if (fdigits > 20)
        fdigits = 20;

    // The fraction's exact decimal digits, rounded at the 20th (a bias of
    // 5e-21, then truncation) and cut to `fdigits`. The fraction of a double
    // is exact, and no double's fraction rounds up to a whole unit.
    unsigned __int128 digits = fraction_20_digits(value - (double) ipart);
    char text[20];
    for (int i = 19; i >= 0; i--) {
        text[i] = (char) ('0' + (int) (digits % 10));
        digits /= 10;
    }
    memcpy(p, text, (size_t) fdigits);
    p += fdigits;

    *p = '\0';
    return (int) (p - buf);
}

// ---------------------------------------------------------------------------
// Parsers

bool qv_str_parse_int64(qv_str str, int64_t *out)
{
    *out = 0;
    if (!str.len)
        return false;

    size_t i = 0;
    bool negative = false;
    if (str.buf[0] == '+' || str.buf[0] == '-') {
        negative = str.buf[0] == '-';
        i++;
    }

    uint64_t mag;
    if (!parse_digits(str, i, max_int64_prefix, mag))
        return false;
    // The limit keeps mag below 2^63, so the negation cannot overflow.
    *out = negative ? -(int64_t) mag : (int64_t) mag;
    return true;
}

bool qv_str_parse_uint64(qv_str str, uint64_t *out)
{
    *out = 0;
    if (!str.len)
        return false;

    size_t i = str.buf[0] == '+' ? 1 : 0;
    uint64_t value;
    if (!parse_digits(str, i, max_uint64_prefix, value))
        return false;
    *out = value;
    return true;
}

bool qv_str_parse_double(qv_str str, double *out)
{
    *out = 0.0;
    if (!str.len)
        return false;

    size_t i = 0;
    bool negative = str.buf[0] == '-';
    if (negative)
        i++;

    double sum = 0.0;
    for (; i < str.len && is_digit(str.buf[i]); i++)
        sum = sum * 10.0 + (str.buf[i] - '0');

    if (i < str.len && str.buf[i] == '.') {
        double w = 0.1;
        for (i++; i < str.len && is_digit(str.buf[i]); i++) {
            sum += (str.buf[i] - '0') * w;
            w *= 0.1;
        }
    }

    if (i < str.len && (str.buf[i] == 'e' || str.buf[i] == 'E')) {
        i++;
        if (i == str.len || ends_number(str.buf[i]))
            return false;
        bool exp_negative = false;
        if (str.buf[i] == '+' || str.buf[i] == '-') {
            exp_negative = str.buf[i] == '-';
            i++;
        }
        uint64_t exp;
        if (!parse_digits(str, i, max_int64_prefix, exp))
            return false;
        // A zero mantissa stays zero under any exponent (0 * inf would be NaN).
        if (sum != 0.0 && exp != 0)
            sum *= std::pow(10.0, exp_negative ? -(double) exp : (double) exp);
    }

    if (i < str.len && !ends_number(str.buf[i]))
        return false;

    *out = negative ? -sum : sum;
    return true;
}
