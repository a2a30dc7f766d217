// Byte strings: appending to owned strings, slice operations, and the string
// builder with its three templates.
#include <cstdio>
#include <cstdlib>

#include "format.h"
#include "hash.h"
#include "qv_alloc.h"

namespace {

// Makes the capacity of `str` at least `need` bytes; when short, the buffer
// becomes 1.5 x `need`. A source pointer into the old buffer (the string
// appended to itself) is moved along with it.
void str_reserve(void *parent, qv_str *str, size_t need, const uint8_t **src = nullptr)
{
    // Callers add to the current length, so a sum below `len` can only mean that size_t wrapped
    // round.
    if (need < str->len)
        qv_oom(); // the length overflowed
    if (str->buf && qv_alloc_size(str->buf) >= need)
        return;

    // The extra half spares later small appends a reallocation: a need of 10 bytes allocates 15,
    // so needs up to 15 return early above.
    size_t grown = need + need / 2;
    if (grown < need)
        qv_oom();

    uint8_t *old = str->buf;
    size_t old_size = qv_alloc_size(old);
    str->buf = static_cast<uint8_t *>(qv_realloc(parent, old, grown));
    // The offset is kept, not the address: a source 4 bytes into the old buffer ends up 4 bytes
    // into the new one. A source outside the buffer stays as it is.
    if (src && *src && old && *src >= old && *src < old + old_size)
        *src = str->buf + (*src - old);
}

inline bool is_space(uint8_t c)
{
    return (c >= 9 && c <= 13) || c == ' ';
}

// A non-digit gives -1, which lies outside the digit values 0 to 15, so callers can test the sign.
// 'b' gives 'b' - 'a' + 10 = 11.
int hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A zero byte counts as a member of every set.
inline bool in_set(uint8_t c, const char *set)
{
    return c == 0 || strchr(set, c) != nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Appending

void qv_str_append(void *parent, qv_str *str, qv_str append)
{
    const uint8_t *src = append.buf;
    // The extra byte holds the terminator, which `len` does not count. An empty append still
    // reserves and writes it; qv_str_builder_exec relies on that.
    str_reserve(parent, str, str->len + append.len + 1, &src);
    if (append.len) {
        memmove(str->buf + str->len, src, append.len);
        str->len += append.len;
    }
    str->buf[str->len] = '\0';
}

// Writes no terminator, so the buffer is not a C string after this call alone. A size of zero
// leaves even a null buffer untouched.
void qv_str_append_raw(void *parent, qv_str *str, const void *ptr, size_t size)
{
    if (!size)
        return;
    const uint8_t *src = static_cast<const uint8_t *>(ptr);
    str_reserve(parent, str, str->len + size, &src);
    memmove(str->buf + str->len, src, size);
    str->len += size;
}

int qv_str_append_vasprintf(void *parent, qv_str *str, const char *fmt, va_list ap)
{
    va_list copy;
    // Measuring uses up a va_list, so it runs on a copy and `ap` is still fresh for the writing
    // pass.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return n;

    // For "%d" with 42, n is 2: three bytes are reserved because vsnprintf also writes a
    // terminator, yet `len` grows by 2.
    str_reserve(parent, str, str->len + (size_t) n + 1);
    vsnprintf((char *) str->buf + str->len, (size_t) n + 1, fmt, ap);
    str->len += (size_t) n;
    return n;
}

int qv_str_append_asprintf(void *parent, qv_str *str, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = qv_str_append_vasprintf(parent, str, fmt, ap);
    va_end(ap);
    return n;
}

// ---------------------------------------------------------------------------
// Slice operations

int qv_str_sscanf(qv_str str, const char *fmt, ...)
{
    // vsscanf needs a terminated string and a slice need not be one, hence the temporary copy. A
    // zero byte inside the slice ends the scan early.
    char *tmp = static_cast<char *>(qv_alloc(nullptr, str.len + 1));
    if (str.len)
        memcpy(tmp, str.buf, str.len);
    tmp[str.len] = '\0';

    va_list ap;
    va_start(ap, fmt);
    int ret = vsscanf(tmp, fmt, ap);
    va_end(ap);

    qv_free(tmp);
    return ret;
}

int qv_strchr(qv_str str, int c)
{
    // Keeps the possibly null buffer of an empty slice away from memchr.
    if (!str.len)
        return -1;
    const void *pos = memchr(str.buf, c, str.len);
    return pos ? (int) (static_cast<const uint8_t *>(pos) - str.buf) : -1;
}

size_t qv_strspn(qv_str str, const char *accept)
{
    size_t i = 0;
    // With accept "ab", the string "abba-a" gives 4. Zero bytes are stepped over here, whereas
    // qv_strcspn stops at them.
    while (i < str.len && in_set(str.buf[i], accept))
        i++;
    return i;
}

size_t qv_strcspn(qv_str str, const char *reject)
{
    size_t i = 0;
    while (i < str.len && !in_set(str.buf[i], reject))
        i++;
    return i;
}

qv_str qv_str_strip(qv_str str)
{
    // Only the slice moves: the result points into the caller's bytes and nothing is copied.
    while (str.len && is_space(str.buf[0])) {
        str.buf++;
        str.len--;
    }
    while (str.len && is_space(str.buf[str.len - 1]))
        str.len--;
    return str;
}

int qv_str_find(qv_str haystack, qv_str needle)
{
    if (!needle.len)
        return 0;
    if (needle.len > haystack.len)
        return -1;

    // One past the last possible start: 5 bytes and a needle of 2 allow starts 0 to 3, so `end` is
    // 4. The length test above keeps the subtraction from wrapping.
    const uint8_t *end = haystack.buf + (haystack.len - needle.len) + 1;
    for (const uint8_t *p = haystack.buf; p < end; p++) {
        // Jumps to the next byte equal to the needle's first, so memcmp runs at plausible starts
        // only.
        p = static_cast<const uint8_t *>(memchr(p, needle.buf[0], (size_t) (end - p)));
        if (!p)
            return -1;
        if (memcmp(p, needle.buf, needle.len) == 0)
            return (int) (p - haystack.buf);
    }
    return -1;
}

qv_str qv_str_split_char(qv_str str, char sep, qv_str *out_rest)
{
    int pos = qv_strchr(str, sep);
    if (pos < 0) {
        if (out_rest)
            *out_rest = qv_str{};
        return str;
    }

    if (out_rest) {
        // "a,b" returns "a" with rest "b". "a," leaves the rest empty, just as a missing separator
        // does; the returned length tells the two apart.
        size_t after = (size_t) pos + 1;
        *out_rest = after < str.len ? qv_str{ str.buf + after, str.len - after } : qv_str{};
    }
    return qv_str{ str.buf, (size_t) pos };
}

qv_str qv_str_split_str(qv_str str, qv_str sep, qv_str *out_rest)
{
    // An empty separator consumes nothing: the head is empty and the rest is the whole input, so a
    // loop feeding the rest back would not advance.
    if (!sep.len) {
        if (out_rest)
            *out_rest = str;
        return qv_str{ str.buf, 0 };
    }

    int pos = qv_str_find(str, sep);
    if (pos < 0) {
        if (out_rest)
            *out_rest = qv_str{};
        return str;
    }

    if (out_rest) {
        size_t after = (size_t) pos + sep.len;
        *out_rest = after < str.len ? qv_str{ str.buf + after, str.len - after } : qv_str{};
    }
    return qv_str{ str.buf, (size_t) pos };
}

bool qv_str_decode_hex(void *parent, qv_str hex, qv_str *out)
{
    if (!out)
        return false;

    // Two input characters are needed for each output byte, so half the length is an upper bound;
    // whitespace only lowers the real count.
    uint8_t *buf = static_cast<uint8_t *>(qv_alloc(parent, hex.len / 2));
    size_t len = 0;
    int high = -1; // the first digit of a pair, once seen
    for (size_t i = 0; i < hex.len; i++) {
        uint8_t c = hex.buf[i];
        // Whitespace may even separate the digits of one pair, because `high` survives the skip:
        // "4 1" decodes to 0x41.
        if (is_space(c))
            continue;
        int v = hex_value(c);
        if (v < 0)
            goto fail;
        if (high < 0) {
            high = v;
        } else {
            buf[len++] = (uint8_t) (high << 4 | v);
            high = -1;
        }
    }
    // An odd number of digits leaves half a byte pending, which fails the whole decode.
    if (high >= 0)
        goto fail;

    *out = qv_str{ buf, len };
    return true;

fail:
    qv_free(buf);
    *out = qv_str{};
    return false;
}

// ---------------------------------------------------------------------------
// String builder

size_t qv_str_template_const_str(void *parent, qv_str *out, const uint8_t *args)
{
    const char *text;
    // Arguments are packed without padding, so the pointer may be unaligned and has to be copied
    // out.
    memcpy(&text, args, sizeof(text));
    // The arguments hold the address, not the characters, so the text must stay alive and
    // unchanged until the builder has run.
    qv_str_append_raw(parent, out, text, strlen(text));
    return sizeof(text);
}

size_t qv_str_template_str(void *parent, qv_str *out, const uint8_t *args)
{
    uint64_t len;
    memcpy(&len, args, sizeof(len));
    qv_str_append_raw(parent, out, args + sizeof(len), (size_t) len);
    // Reports the bytes used so that exec can find the next template's arguments: "abc" takes 8 +
    // 3 = 11.
    return sizeof(len) + (size_t) len;
}

size_t qv_str_template_printf(void *parent, qv_str *out, const uint8_t *args)
{
    const char *fmt;
    memcpy(&fmt, args, sizeof(fmt));
    return sizeof(fmt) + qv_str_append_fmt_packed(parent, out, fmt, args + sizeof(fmt));
}

qv_str_builder *qv_str_builder_alloc(void *parent)
{
    return qv_znew<qv_str_builder>(parent);
}

void qv_str_builder_free(qv_str_builder **builder)
{
    qv_free_ptr(builder);
}

void qv_str_builder_reset(qv_str_builder *b)
{
    // Lengths drop to zero but the buffers stay for reuse. A string obtained from exec earlier
    // shares the output buffer and is overwritten.
    b->templates.num = 0;
    b->args.len = 0;
    b->output.len = 0;
    if (b->output.buf)
        b->output.buf[0] = '\0';
}

void qv_str_builder_append(qv_str_builder *b, qv_str_template tmpl, const void *args, size_t size)
{
    // Templates and argument bytes are parallel streams; both must be appended in the same order,
    // since exec walks them together.
    qv_array_append(b, b->templates, tmpl);
    qv_str_append_raw(b, &b->args, args, size);
}

void qv_str_builder_concat(qv_str_builder *b, const qv_str_builder *other)
{
    // Both counts are taken before anything grows, so appending a builder to itself doubles it
    // once.
    int num = other->templates.num;
    size_t args_len = other->args.len;
    if (!num && !args_len)
        return;

    if (qv_array_capacity(b->templates) < b->templates.num + num) {
        size_t count = (size_t) b->templates.num + (size_t) num;
        b->templates.elem = static_cast<qv_str_template *>(
            qv_realloc(b, b->templates.elem, qv_alloc_mul(count, sizeof(qv_str_template))));
    }
    // Re-read `other` after growing: it may be this very builder.
    if (num)
        memcpy(b->templates.elem + b->templates.num, other->templates.elem,
               (size_t) num * sizeof(qv_str_template));
    b->templates.num += num;

    qv_str_append_raw(b, &b->args, other->args.buf, args_len);
}

void qv_str_builder_const_str(qv_str_builder *b, const char *text)
{
    qv_str_builder_append(b, qv_str_template_const_str, &text, sizeof(text));
}

void qv_str_builder_str(qv_str_builder *b, qv_str slice)
{
    uint64_t len = slice.len;
    // The length goes in first, then the bytes, matching what qv_str_template_str reads. The bytes
    // are copied, so the slice need not outlive this call.
    qv_str_builder_append(b, qv_str_template_str, &len, sizeof(len));
    qv_str_append_raw(b, &b->args, slice.buf, slice.len);
}

void qv_str_builder_vprintf(qv_str_builder *b, const char *fmt, va_list ap)
{
    qv_str_builder_append(b, qv_str_template_printf, &fmt, sizeof(fmt));
    qv_str_pack_vfmt(b, &b->args, fmt, ap);
}

void qv_str_builder_printf(qv_str_builder *b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qv_str_builder_vprintf(b, fmt, ap);
    va_end(ap);
}

qv_str qv_str_builder_exec(qv_str_builder *b)
{
    b->output.len = 0;
    size_t pos = 0;
    for (qv_str_template tmpl : b->templates) {
        size_t consumed = tmpl(b, &b->output, b->args.buf + pos);
        // `pos` stays within `args.len`, so the subtraction cannot wrap. A template that claims
        // more than remains means the two streams are out of step.
        if (consumed > b->args.len - pos) {
            fprintf(stderr, "Assertion failed: consumed <= args.len (%s:%d)\n", __FILE__, __LINE__);
            abort();
        }
        pos += consumed;
    }
    // Adds the terminator, and gives an empty builder a buffer too. The result belongs to the
    // builder and lasts until its next exec or reset.
    qv_str_append(b, &b->output, qv_str{});
    return b->output;
}

uint64_t qv_str_builder_hash(const qv_str_builder *b)
{
    // Constant texts and formats enter the hash as addresses, as do the templates, so builders
    // with equal output can hash differently.
    uint64_t h = qv_hash_bytes(b->templates.elem, (size_t) b->templates.num * sizeof(qv_str_template));
    return qv_hash_combine(h, qv_hash_bytes(b->args.buf, b->args.len));
}
