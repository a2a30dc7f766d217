// Custom lookup tables: the .cube text parser, freeing parsed tables, and the
// shader stage that applies a table with its matrices before and after.
#include <vorerovez/shaders/lut.h>

#include <cassert>
#include <climits>
#include <cmath>
#include <cfloat>
#include <cstring>

#include "hash.h"
#include "lut_service.h"
#include "shaders.h"

namespace {

// Turns .cube text into a normalised float table and writes the shader code that applies it.
// qv_lut_parse_cube stamps a new table with a hash of the text, then parse_cube walks the keyword
// lines until the numbers begin, using slice helpers that move bounds instead of copying text.
// qv_shader_custom_lut later hands the table to the lookup-table service and splices the accessor
// it gets back between the input and output colour steps. The service compares the hash with that
// of its stored copy to decide on reuse, so size, data and signature must change together.
constexpr const char *cube_whitespace = "\t\n\v\f\r ";
constexpr const char *cube_number = "0123456789.-+e";

// Bytes of `str` at its start that are in `set` (a NUL byte never is).
size_t span(qv_str str, const char *set)
{
    // strchr also matches the terminating NUL of the set, so without the zero test a NUL byte in
    // the text would count as a member.
    size_t i = 0;
    while (i < str.len && str.buf[i] && strchr(set, str.buf[i]))
        i++;
    return i;
}

// Does no bounds check: n must not exceed str.len, or the unsigned length wraps to a huge value.
// Callers pass counts they have just measured on the same slice.
qv_str advance(qv_str str, size_t n)
{
    return qv_str{ str.buf + n, str.len - n };
}

// The text up to the next `sep` (exclusive, or all of it); `rest` gets what
// follows the separator. Sizes are never narrowed, whatever the text's length.
qv_str split_at(qv_str str, char sep, qv_str *rest)
{
    const void *hit = str.len ? memchr(str.buf, sep, str.len) : nullptr;
    // Without a separator the rest becomes empty instead of staying as it was, so a loop that
    // peels off one line at a time comes to an end on the last line.
    if (!hit) {
        *rest = qv_str{ str.buf + str.len, 0 };
        return str;
    }
    const size_t pos = (size_t) (static_cast<const uint8_t *>(hit) - str.buf);
    *rest = advance(str, pos + 1);
    return qv_str{ str.buf, pos };
}

// Trims both ends by moving the bounds only, so the result still points into the caller's text. A
// slice of nothing but blanks ends up with length 0.
qv_str strip(qv_str str)
{
    size_t n = 0;
    while (n < str.len && str.buf[n] && strchr(cube_whitespace, str.buf[n]))
        n++;
    str = advance(str, n);
    while (str.len && str.buf[str.len - 1] && strchr(cube_whitespace, str.buf[str.len - 1]))
        str.len--;
    return str;
}

// Moves past the keyword only on a match, so a caller can try several keywords in turn on the same
// slice. "LUT_3D_SIZE 33" leaves " 33", which the caller still has to strip.
bool starts_with(qv_str *str, const char *keyword)
{
    const size_t n = strlen(keyword);
    if (str->len < n || memcmp(str->buf, keyword, n) != 0)
        return false;
    *str = advance(*str, n);
    return true;
}

// The length argument of "%.*s" for a slice of any size.
int print_len(qv_str str)
{
    return str.len > (size_t) INT_MAX ? INT_MAX : (int) str.len;
}

// Formatting a null pointer with %s is undefined, so an empty slice without a buffer prints as an
// empty string.
const char *print_ptr(qv_str str)
{
    return str.buf ? (const char *) str.buf : "";
}

bool is_digit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// A double that fits a float; false for anything else.
bool parse_float(qv_str str, float *out)
{
    double v = 0.0;
    // The range is tested before the cast because converting a double beyond the float range is
    // undefined behaviour.
    if (!qv_str_parse_double(str, &v) || !std::isfinite(v) || std::fabs(v) > (double) FLT_MAX)
        return false;
    *out = (float) v;
    return true;
}

// One size line: n within 1 .. max, or false after the error line.
bool parse_size(qv_log log, qv_str rest, int64_t max, bool three, int64_t *out)
{
    int64_t n = 0;
    if (!qv_str_parse_int64(strip(rest), &n)) {
        QV_ERR(log, "Failed parsing dimension '%.*s'", print_len(rest), print_ptr(rest));
        return false;
    }
    // The upper bound also protects the arithmetic that follows: with at most 1024 per axis, the
    // cube of n is at most 1073741824 entries.
    if (n < 1 || n > max) {
        if (three)
            QV_ERR(log, "Invalid 3DLUT size: %lldx%lldx%lld", (long long) n, (long long) n,
                   (long long) n);
        else
            QV_ERR(log, "Invalid 1DLUT size: %lld", (long long) n);
        return false;
    }
    *out = n;
    return true;
}

// "DOMAIN_MIN" / "DOMAIN_MAX": three numbers separated by single blanks.
bool parse_domain(qv_log log, qv_str rest, float out[3])
{
    rest = strip(rest);
    for (int i = 0; i < 3; i++) {
        const qv_str cur = rest;
        qv_str tok = rest;
        // The first two numbers end at a blank and the third takes the whole remainder. Two blanks
        // in a row would produce an empty token for the next number.
        if (i < 2)
            tok = split_at(rest, ' ', &rest);
        if (!parse_float(tok, &out[i])) {
            QV_ERR(log, "Failed parsing domain: '%.*s'", print_len(cur), print_ptr(cur));
            return false;
        }
    }
    return true;
}

// Fills size and data of the given table. On false the table may be half filled, and the caller is
// expected to free it.
bool parse_cube(qv_log log, qv_custom_lut *lut, qv_str str)
{
    // The domain defaults to 0 .. 1 per channel, which leaves the values unchanged when the text
    // has no domain lines.
    float min[3] = { 0.0f, 0.0f, 0.0f };
    float max[3] = { 1.0f, 1.0f, 1.0f };
    size_t entries = 0;
    bool sized_1d = false, sized_3d = false;

    // The data starts at the first line whose first byte is '-' or a digit.
    while (str.len && str.buf[0] != '-' && !is_digit(str.buf[0])) {
        qv_str line = strip(split_at(str, '\n', &str));
        if (!line.len)
            continue;

        if (starts_with(&line, "TITLE")) {
            const qv_str title = strip(line);
            QV_INFO(log, "Loading LUT: %.*s", print_len(title), print_ptr(title));
        } else if (starts_with(&line, "LUT_3D_SIZE")) {
            int64_t n = 0;
            if (!parse_size(log, line, 1024, true, &n))
                return false;
            lut->size[0] = lut->size[1] = lut->size[2] = (int) n;
            // n is 64 bits wide, so the product is formed without int overflow. A later size line
            // replaces both the size and the entry count of an earlier one.
            entries = (size_t) (n * n * n);
            sized_3d = true;
        } else if (starts_with(&line, "LUT_1D_SIZE")) {
            int64_t n = 0;
            if (!parse_size(log, line, 65536, false, &n))
                return false;
            lut->size[0] = (int) n;
            // Zero height and depth are what mark a table as 1-D for qv_shader_custom_lut and for
            // the service.
            lut->size[1] = lut->size[2] = 0;
            entries = (size_t) n;
            sized_1d = true;
        } else if (starts_with(&line, "DOMAIN_MIN")) {
            if (!parse_domain(log, line, min))
                return false;
        } else if (starts_with(&line, "DOMAIN_MAX")) {
            if (!parse_domain(log, line, max))
                return false;
        } else if (starts_with(&line, "#")) {
            const qv_str comment = strip(line);
            QV_DEBUG(log, "Unhandled .cube comment: %.*s", print_len(comment), print_ptr(comment));
        } else {
            QV_WARN(log, "Unhandled .cube line: %.*s", print_len(line), print_ptr(line));
        }
    }

    if (!entries) {
        QV_ERR(log, "Missing LUT size line (LUT_1D_SIZE or LUT_3D_SIZE)?");
        return false;
    }

    float range[3];
    for (int i = 0; i < 3; i++) {
        range[i] = max[i] - min[i];
        // The negated comparison also rejects NaN. The finite test is needed because two finite
        // limits can still differ by more than a float holds, as with -3e38 and 3e38.
        if (!(range[i] >= 1e-6f) || !std::isfinite(range[i])) {
            QV_ERR(log, "Invalid domain range: [%f, %f]", (double) min[i], (double) max[i]);
            return false;
        }
    }

    // Every value takes a byte and is followed by a separator, so text shorter
    // than 2 * count - 1 bytes cannot hold the table. It is still read to the
    // value where it fails, for the message, but nothing is allocated for it.
    const size_t count = entries * 3;
    // A 3-D table of size 2 has 8 entries and 24 values, so it needs at least 47 bytes: 47 / 2 + 1
    // gives 24 and the buffer is allocated, while 46 bytes give 23 and it is not.
    float *data = nullptr;
    if (count <= str.len / 2 + (str.len & 1))
        data = lut->data = static_cast<float *>(qv_alloc(lut, qv_alloc_mul(count, sizeof(float))));

    const clock_t start = qv_clock();
    for (size_t n = 0; n < count; n++) {
        const size_t run = span(str, cube_number);
        if (!run) {
            if (str.len) {
                QV_ERR(log, "Failed parsing LUT: Unexpected '%c', expected digit", str.buf[0]);
            } else {
                QV_ERR(log, "Failed parsing LUT: Unexpected EOF, expected %zu entries, got %zu",
                       count, n);
            }
            return false;
        }

        const qv_str tok = { str.buf, run };
        float value = 0.0f;
        if (!parse_float(tok, &value)) {
            QV_ERR(log, "Failed parsing float value '%.*s'", print_len(tok), print_ptr(tok));
            return false;
        }
        // Rescales from the domain to 0 .. 1, with n % 3 picking the channel. In a domain of 0 ..
        // 4 the value 1 is stored as 0.25.
        if (data)
            data[n] = (value - min[n % 3]) / range[n % 3];

        str = advance(str, run);
        str = advance(str, span(str, cube_whitespace));
    }

    // Getting here without a buffer is impossible: the text was then too short for all values, so
    // the loop ran out of digits and returned.
    assert(data && "a complete table fits the text");
    str = strip(str);
    if (str.len && sized_1d && sized_3d) {
        // Both size lines and more values than the last one needs: a 1-D
        // shaper followed by a 3-D table. Read as one table, the shaper's rows
        // would become the first entries of the other.
        QV_ERR(log, "Failed parsing LUT: a 1D shaper combined with a 3D table (LUT_1D_SIZE "
                    "and LUT_3D_SIZE) is not supported");
        return false;
    }
    if (str.len)
        QV_WARN(log, "Extra data after LUT?... ignoring '%c'", str.buf[0]);

    qv_log_duration(log, start, qv_clock(), "parsing .cube LUT");
    return true;
}

// An all-zero transform counts as unset, because that is how it looks in a zero-initialised table.
// Identity counts as unset too, which spares the shader a multiplication without effect.
bool transform_is_set(const qv_transform3x3 *t)
{
    bool zero = true, identity = true;
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) {
            zero = zero && t->mat.m[r][c] == 0.0f;
            identity = identity && t->mat.m[r][c] == qv_transform3x3_identity.mat.m[r][c];
        }
        zero = zero && t->c[r] == 0.0f;
        identity = identity && t->c[r] == 0.0f;
    }
    return !zero && !identity;
}

bool matrix_is_set(const qv_matrix3x3 *m)
{
    for (const auto &row : m->m) {
        for (float v : row) {
            if (v != 0.0f)
                return true;
        }
    }
    return false;
}

// Writes the colour step for one side of the table. The transform wins over the shaper matrix,
// which is used only when the transform is unset; with neither set, no code is written.
void apply_side(qv_shader sh, const qv_transform3x3 *t, const qv_matrix3x3 *shaper,
                const char *t_name, const char *c_name, const char *shaper_name)
{
    if (transform_is_set(t)) {
        const char *mat = qv_shader_add_var_mat3(sh, t_name, &t->mat);
        const char *c = qv_shader_add_var(sh, qv_shader_var{ qv_var_vec3(c_name), t->c, false });
        qv_str_builder_printf(sh->body, "color.rgb = %s * color.rgb + %s; \n", mat, c);
    } else if (matrix_is_set(shaper)) {
        const char *mat = qv_shader_add_var_mat3(sh, shaper_name, shaper);
        qv_str_builder_printf(sh->body, "color.rgb = %s * color.rgb; \n", mat);
    }
}

} // namespace

// Returns a table that the caller owns and releases with qv_lut_free, or null after an error line.
// Null text is treated like empty text.
qv_custom_lut *qv_lut_parse_cube(qv_log log, const char *text, size_t length)
{
    if (!text)
        length = 0;
    qv_custom_lut *lut = qv_znew<qv_custom_lut>(nullptr);
    lut->signature = qv_hash_bytes(text, length);
    if (!length) {
        QV_ERR(log, "Missing LUT size line (LUT_1D_SIZE or LUT_3D_SIZE)?");
        qv_free(lut);
        return nullptr;
    }

    if (!parse_cube(log, lut, qv_str{ (uint8_t *) text, length })) {
        qv_free(lut);
        return nullptr;
    }
    return lut;
}

void qv_lut_free(qv_custom_lut **lut)
{
    if (!lut)
        return;
    qv_free_ptr(lut);
}

// Appends the complete stage to the shader body. Bad dimensions, absent data or a failed accessor
// mark the shader as failed, while a null table or shader is silently ignored.
void qv_shader_custom_lut(qv_shader sh, const qv_custom_lut *lut, qv_shader_obj *lut_state)
{
    if (!lut || !sh)
        return;

    const int *size = lut->size;
    // Sizes such as 256x0x0 are 1-D and 33x33x33 is 3-D. A mixed size such as 33x33x0 fits neither
    // and is refused.
    const bool is_1d = size[0] > 0 && size[1] == 0 && size[2] == 0;
    const bool is_3d = size[0] > 0 && size[1] > 0 && size[2] > 0;
    if (!is_1d && !is_3d) {
        QV_ERR(sh->log, "Invalid dimensions %dx%dx%d for qv_custom_lut, must be 1D or 3D!",
               size[0], size[1], size[2]);
        sh->failed = true;
        return;
    }
    if (!lut->data) {
        QV_ERR(sh->log, "qv_shader_custom_lut: the qv_custom_lut has no data!");
        sh->failed = true;
        return;
    }

    if (!qv_shader_require(sh, QV_SHADER_SIG_COLOR, 0, 0))
        return;

    qv_shader_lut_params params = {};
    params.object = lut_state;
    params.var_type = QV_VAR_FLOAT;
    params.lut_type = SH_LUT_AUTO;
    // This only has an effect on 3-D tables; for a 1-D table the service replaces it with linear
    // interpolation.
    params.method = SH_LUT_TETRAHEDRAL;
    params.width = size[0];
    params.height = size[1];
    params.depth = size[2];
    // Must stay at 4 floats, since the fill callback pads each RGB entry to four components and
    // asserts this count.
    params.comps = 4;
    params.signature = lut->signature;
    params.fill = qv_shader_lut_fill_custom;
    params.priv = const_cast<qv_custom_lut *>(lut);
    // The accessor is requested before the stage writes to the body, so a failure here leaves no
    // half-written stage behind.
    const char *acc = qv_shader_lut(sh, &params);
    if (!acc) {
        QV_ERR(sh->log, "qv_shader_custom_lut: failed generating LUT object");
        sh->failed = true;
        return;
    }

    qv_str_builder_const_str(sh->body, "// qv_shader_custom_lut \n");
    apply_side(sh, &lut->transform_in, &lut->shaper_in, "transform_in", "transform_in_c",
               "shaper_in");
    if (is_1d) {
        qv_shader_add_step(sh, "custom 1DLUT");
        // Each channel is looked up on its own and takes its own column of the result, so a 1-D
        // table acts as three independent curves.
        qv_str_builder_printf(sh->body,
                              "color.rgb = vec3(%s(color.r).r,  \n"
                              "                 %s(color.g).g,  \n"
                              "                 %s(color.b).b); \n",
                              acc, acc, acc);
    } else {
        qv_shader_add_step(sh, "custom 3DLUT");
        qv_str_builder_printf(sh->body, "color.rgb = %s(color.rgb).rgb; \n", acc);
    }
    apply_side(sh, &lut->transform_out, &lut->shaper_out, "transform_out", "transform_out_c",
               "shaper_out");
}
