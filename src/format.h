// The library's own locale-independent text formatter, its number printers
// and strict parsers, and the string builder that records templates so that
// generated text can be hashed before it is produced.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "qv_alloc.h"

// ---------------------------------------------------------------------------
// Formatter. Conversions (nothing else: no flags, widths or precisions):
//   %%     a '%'                         %.*s  int n, then n bytes of a text
//   %c     int, one byte                 %d    int          %u    unsigned int
//   %hx    16-bit value, lowercase hex   %lld  int64_t      %llu  uint64_t
//   %zu    size_t                        %f    double, printed by qv_print_double
//   %s     zero-terminated text (NULL prints nothing)
// Any other conversion character prints "Invalid conversion character: '%c'!"
// to standard error and aborts. Output never depends on the C locale.

// Appends the formatted text to `str`, growing it under `parent` like
// qv_str_append, and keeps it terminated.
void qv_str_append_fmt(void *parent, qv_str *str, const char *fmt, ...) QV_PRINTF(3, 4);
void qv_str_append_vfmt(void *parent, qv_str *str, const char *fmt, va_list ap) QV_PRINTF(3, 0);

// The same, with the arguments read from their packed form (see
// qv_str_builder_printf); returns the number of packed bytes consumed.
size_t qv_str_append_fmt_packed(void *parent, qv_str *str, const char *fmt, const uint8_t *packed);

// Appends the packed form of the arguments of `fmt` to `args` (grown under
// `parent` like qv_str_append_raw). Packed forms, unaligned, native byte order:
//   %.*s  int32 n, then n bytes      %c  1 byte       %d %u  4 bytes
//   %hx   2 bytes                    %lld %llu %zu %f  8 bytes
//   %s    the text with its terminator (NULL packs as a lone terminator)
//   %%    nothing
void qv_str_pack_vfmt(void *parent, qv_str *args, const char *fmt, va_list ap);

// Decimal text, zero-terminated; returns the length without the terminator.
// `buf` must hold 21 bytes.
int qv_print_u64(char *buf, uint64_t value);
int qv_print_i64(char *buf, int64_t value);

// Fixed notation with up to 20 fraction digits (trailing zeros kept); "ERR"
// for magnitudes of 2^64 and above, infinities and NaN. Writes at most 32
// bytes including the terminator; returns the length.
int qv_print_double(char *buf, double value);

// Strict parsers. Each sets *out to 0 first and fails on an empty slice. Any
// byte below '!' or of 0x80 and above ends the number (the rest is ignored);
// any other unexpected byte fails the parse.
bool qv_str_parse_int64(qv_str str, int64_t *out);   // [+-]digits
bool qv_str_parse_uint64(qv_str str, uint64_t *out); // [+]digits
bool qv_str_parse_double(qv_str str, double *out);   // [-]digits[.digits][(e|E)[+-]digits]

// ---------------------------------------------------------------------------
// String builder: records templates with packed arguments. A template appends
// its text to `out` (growing it under `parent`) from the packed arguments at
// `args` and returns the number of argument bytes it consumed.

typedef size_t (*qv_str_template)(void *parent, qv_str *out, const uint8_t *args);

// Args: a pointer to a zero-terminated text; appends the text as it reads when
// the builder is executed.
size_t qv_str_template_const_str(void *parent, qv_str *out, const uint8_t *args);
// Args: uint64 length n, then n bytes; appends those bytes.
size_t qv_str_template_str(void *parent, qv_str *out, const uint8_t *args);
// Args: a pointer to a format, then its packed arguments; appends the text.
size_t qv_str_template_printf(void *parent, qv_str *out, const uint8_t *args);

struct qv_str_builder {
    qv_array<qv_str_template> templates; // in the order of recording
    qv_str args;                         // packed arguments, back to back
    qv_str output;                       // the produced text
};

qv_str_builder *qv_str_builder_alloc(void *parent);
// Frees the builder with everything it holds and clears the handle.
void qv_str_builder_free(qv_str_builder **builder);
// Empties templates, arguments and output, keeping their allocations.
void qv_str_builder_reset(qv_str_builder *builder);

void qv_str_builder_append(qv_str_builder *builder, qv_str_template tmpl, const void *args, size_t size);
// Appends all of `other`'s templates and arguments (`other` may be `builder`).
void qv_str_builder_concat(qv_str_builder *builder, const qv_str_builder *other);

// The text is kept by pointer: it must stay valid and unchanged for as long
// as the builder may be executed (in practice a string literal).
void qv_str_builder_const_str(qv_str_builder *builder, const char *text);
// The bytes of the slice are copied.
void qv_str_builder_str(qv_str_builder *builder, qv_str slice);
// The format is kept by pointer (like qv_str_builder_const_str); its
// arguments are copied in their packed form.
void qv_str_builder_printf(qv_str_builder *builder, const char *fmt, ...) QV_PRINTF(2, 3);
void qv_str_builder_vprintf(qv_str_builder *builder, const char *fmt, va_list ap) QV_PRINTF(2, 0);

// Produces the text; it stays valid until the builder is reset, written to or
// freed. An empty builder produces an empty terminated text.
qv_str qv_str_builder_exec(qv_str_builder *builder);

// Hash of what the builder would produce, without producing it. It covers the
// template functions and the recorded format and text pointers as addresses,
// so it identifies a text within one run of the process only.
uint64_t qv_str_builder_hash(const qv_str_builder *builder);
