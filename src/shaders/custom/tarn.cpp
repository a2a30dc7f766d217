// The user-shader parser: turns a text of directive blocks into a hook with
// its named textures, buffers, tunable parameters and GLSL passes.
#include "shaders/custom/tarn.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include <vorerovez/shaders/hooks.h>

#include "gpu.h"
#include "hash.h"
#include "log.h"

// The starting state that qv_tarn_user_shader_parse copies into a new hook's prng_state. The table
// itself stays constant, so two hooks parsed from the same text begin with the same state.
const uint64_t qv_tarn_prng_seed[4] = {
    UINT64_C(0x6a09e667f3bcc908), UINT64_C(0xbb67ae8584caa73b),
    UINT64_C(0x3c6ef372fe94f82b), UINT64_C(0xa54ff53a5f1d36f1),
};

namespace {

struct stage_name {
    const char *name;
    uint32_t bit;
};

// Maps the names a shader may write to stage bits. MAIN and MAINPRESUB share one bit, so either
// spelling hooks the same stage; the SAVE directive makes the same substitution on names. HOOKED
// is absent on purpose of the lookup: it yields 0 and callers resolve it themselves.
constexpr stage_name stage_names[] = {
    { "RGB", QV_HOOK_RGB },
    { "LUMA", QV_HOOK_LUMA },
    { "CHROMA", QV_HOOK_CHROMA },
    { "ALPHA", QV_HOOK_ALPHA },
    { "XYZ", QV_HOOK_XYZ },
    { "CHROMA_SCALED", QV_HOOK_CHROMA_SCALED },
    { "ALPHA_SCALED", QV_HOOK_ALPHA_SCALED },
    { "NATIVE", QV_HOOK_NATIVE },
    { "MAINPRESUB", QV_HOOK_MAINPRESUB },
    { "MAIN", QV_HOOK_MAINPRESUB },
    { "LINEAR", QV_HOOK_LINEAR },
    { "SIGMOID", QV_HOOK_SIGMOID },
    { "PREKERNEL", QV_HOOK_PREKERNEL },
    { "POSTKERNEL", QV_HOOK_POSTKERNEL },
    { "SCALED", QV_HOOK_SCALED },
    { "PREOUTPUT", QV_HOOK_PREOUTPUT },
    { "OUTPUT", QV_HOOK_OUTPUT },
};

// A slice of a literal, for the defaults that passes keep by slice.
qv_str lit(const char *text)
{
    return qv_str0(text);
}

// Length argument of "%.*s": a slice longer than INT_MAX is cut.
int len_arg(qv_str s)
{
    return s.len > (size_t) INT_MAX ? INT_MAX : (int) s.len;
}

// Tab, line feed, vertical tab, form feed, carriage return (9 to 13) and the blank. Unlike the C
// library's isspace, the result does not depend on the locale.
bool isspace_byte(uint8_t c)
{
    return (c >= 9 && c <= 13) || c == ' ';
}

// On a match *prefix becomes the text before the suffix, so "LUMA.w" with ".w" gives "LUMA". A
// token that is just the suffix matches with an empty prefix. Without a match *prefix is left
// untouched, which lets callers chain several tries with ||.
bool ends_with(qv_str s, const char *suffix, qv_str *prefix)
{
    const size_t n = strlen(suffix);
    if (s.len < n || memcmp(s.buf + s.len - n, suffix, n) != 0)
        return false;
    *prefix = qv_str{ s.buf, s.len - n };
    return true;
}

// The text up to the first `sep` (or all of it); *rest is what follows the
// separator (empty when there is none).
qv_str take_until(qv_str s, char sep, qv_str *rest)
{
    // An empty slice may carry a null buffer, so memchr is skipped for it.
    const void *p = s.len ? memchr(s.buf, sep, s.len) : nullptr;
    if (!p) {
        *rest = qv_str{};
        return s;
    }
    // A separator in last place leaves *rest empty but with a non-null buffer, while a missing
    // separator leaves the buffer null. parse_var relies on that difference to tell "x[" from "x".
    const size_t pos = (size_t) (static_cast<const uint8_t *>(p) - s.buf);
    *rest = qv_str{ s.buf + pos + 1, s.len - pos - 1 };
    return qv_str{ s.buf, pos };
}

// Offset of the first "//!" in `s`, or its length when there is none.
size_t find_marker(qv_str s)
{
    size_t pos = 0;
    // The condition guarantees that three bytes remain, so the length given to memchr cannot wrap
    // below zero and the two reads after a hit stay inside the slice. With 5 bytes left the search
    // covers the first 3, the last place where a marker still fits.
    while (pos + 3 <= s.len) {
        const void *p = memchr(s.buf + pos, '/', s.len - pos - 2);
        if (!p)
            break;
        pos = (size_t) (static_cast<const uint8_t *>(p) - s.buf);
        if (s.buf[pos + 1] == '/' && s.buf[pos + 2] == '!')
            return pos;
        // A lone slash, as in a division or an ordinary "//" comment, is stepped over by one byte,
        // so in "///!" the marker is still found at offset 1.
        pos++;
    }
    return s.len;
}

// Narrowing of parsed numbers; out of range counts as a parse failure.
bool to_float(double d, float *out)
{
    // Written as a negated comparison so that NaN fails too, since any comparison with NaN is
    // false. Infinities are rejected as well, and the cast below never sees a value outside the
    // range of float.
    if (!(std::fabs(d) <= FLT_MAX))
        return false;
    *out = (float) d;
    return true;
}

// The number parsers stop at any byte below '!' or above '~' and ignore the
// rest; the dialect wants the whole token to be the number.
bool printable(qv_str s)
{
    for (size_t i = 0; i < s.len; i++) {
        if (s.buf[i] < '!' || s.buf[i] > '~')
            return false;
    }
    return true;
}

// Parses in 64 bits first so that overflow of int shows up as a range failure: 2147483648 is
// refused instead of wrapping to a negative number. *out is written on success only.
bool parse_int(qv_str s, int *out)
{
    int64_t v;
    if (!printable(s) || !qv_str_parse_int64(s, &v) || v < INT_MIN || v > INT_MAX)
        return false;
    *out = (int) v;
    return true;
}

bool parse_float(qv_str s, float *out)
{
    double d;
    return printable(s) && qv_str_parse_double(s, &d) && to_float(d, out);
}

// Up to `max` blank-separated numbers (empty tokens included, so doubled
// blanks fail). *count is the number of tokens, or max + 1 when there are
// more than `max`.
template <typename T, typename F>
bool parse_list(qv_str s, T *out, int max, int *count, F &&parse)
{
    *count = 0;
    if (!s.len)
        return true;
    bool ok = true;
    qv_str rest = s;
    do {
        // Tested before the store, so out[max] is never written. With max = 3, "1 2 3 4" stops
        // here with a count of 4.
        if (*count == max) {
            ++*count;
            return false;
        }
        qv_str tok = take_until(rest, ' ', &rest);
        // A bad token does not end the loop. Counting goes on, which lets parse_size report a
        // wrong number of dimensions separately from a malformed one.
        ok &= parse(tok, &out[*count]);
        ++*count;
    } while (rest.len);
    return ok;
}

// Walks a table that ends at the entry with a null glsl_name. The match is on the whole name, and
// the result points into that table, so it needs no freeing. Returns null for an unknown type,
// which callers report.
const qv_named_var *find_glsl_type(qv_str name)
{
    for (const qv_named_var *t = qv_var_glsl_types; t->glsl_name; t++) {
        if (qv_str_equals0(name, t->glsl_name))
            return t;
    }
    return nullptr;
}

// A terminated copy; never NULL, also for an empty slice.
char *dup_str(void *parent, qv_str s)
{
    // The copy belongs to `parent` and is released with it. Descriptor and parameter names need
    // this because a slice of the shader text has no terminator of its own.
    char *res = static_cast<char *>(qv_alloc(parent, s.len + 1));
    if (s.len)
        memcpy(res, s.buf, s.len);
    res[s.len] = '\0';
    return res;
}

// The context handed to all block parsers. `p` is the state embedded in `h`, and `h` is also the
// allocation parent for what must live as long as the hook.
struct parser {
    qv_tarn_hook *h;
    qv_tarn_hook_priv *p;
    qv_log log;
    qv_gpu gpu;
};

// Takes the directive lines at the start of *rest, handing each to `fn`
// (the text after "//!", stripped line), then cuts the body off *rest.
template <typename F>
bool parse_block(qv_str *rest, qv_str *body, F &&fn)
{
    while (rest->len) {
        // The line is taken into `after` first and *rest moves on only once the line proves to be
        // a directive. The line that ends the header is therefore left in place as the start of
        // the body.
        qv_str after;
        qv_str line = qv_str_strip(take_until(*rest, '\n', &after));
        // The first line without "//!", even a blank one, ends the header. A "//!" line after it
        // no longer belongs to this block but starts the next one.
        if (!qv_str_eatstart0(&line, "//!"))
            break;
        if (!fn(line))
            return false;
        *rest = after;
    }
    // The body runs to the next marker wherever it stands, even in the middle of a line. *rest is
    // then either empty or begins with "//!", which parse_all depends on.
    const size_t end = find_marker(*rest);
    *body = qv_str{ rest->buf, end };
    *rest = qv_str{ rest->buf + end, rest->len - end };
    return true;
}

// The common last step of the directive handlers. It returns false so that a handler can return
// its result directly, which makes parse_block and then the whole parse fail.
bool unknown_command(qv_log log, qv_str dir)
{
    QV_ERR(log, "Unrecognized command '%.*s'!", len_arg(dir), dir.buf);
    return false;
}

// ---------------------------------------------------------------------------
// Texture blocks

bool parse_size(parser &ps, qv_str arg, qv_tex_params *params)
{
    int dims[3] = {};
    int n;
    const bool parsed = parse_list(arg, dims, 3, &n, parse_int);
    // The count is judged before `parsed`, since too many tokens make parse_list fail too and
    // would otherwise be reported as a syntax error. A missing argument gives n = 0 and ends here
    // as well.
    if (n < 1 || n > 3) {
        QV_ERR(ps.log, "Invalid number of texture dimensions!");
        return false;
    }
    if (!parsed) {
        QV_ERR(ps.log, "Error while parsing SIZE!");
        return false;
    }

    const qv_gpu_limits &lim = ps.gpu->limits;
    // The limit depends on how many dimensions were given, so the same width may be accepted for a
    // 1D texture and refused for a 3D one.
    const uint32_t limit = n == 1 ? lim.max_tex_1d_dim : n == 2 ? lim.max_tex_2d_dim
                                                                : lim.max_tex_3d_dim;
    for (int i = 0; i < n; i++) {
        // The test for values below 1 comes first, so a negative number is never converted to
        // unsigned for the comparison.
        if (dims[i] < 1 || (uint32_t) dims[i] > limit) {
            QV_ERR(ps.log, "SIZE %d exceeds GPU's texture size limits (%d)!", dims[i],
                   limit > (uint32_t) INT_MAX ? INT_MAX : (int) limit);
            return false;
        }
    }
    // Dimensions that were not given are stored as 0, not 1: that is how the number of dimensions
    // is expressed. "256" becomes 256, 0, 0 and overrides the default height of 1.
    params->w = dims[0];
    params->h = n >= 2 ? dims[1] : 0;
    params->d = n >= 3 ? dims[2] : 0;
    return true;
}

// Formats are matched by their exact name against the list of this GPU, so a name can be valid on
// one device and unavailable on another. The result is owned by the GPU object; null means no
// match.
qv_fmt find_format(qv_gpu gpu, qv_str name)
{
    for (int i = 0; i < gpu->num_formats; i++) {
        if (qv_str_equals0(name, gpu->formats[i]->name))
            return gpu->formats[i];
    }
    return nullptr;
}

// Directives may come in any order, so the handler only gathers settings, and checks that combine
// them wait until the header is complete. The GPU texture is created last, once the body's size
// has been verified.
bool parse_tex(parser &ps, qv_str *rest)
{
    qv_str name = lit("USER_TEX");
    qv_tex_params params = {};
    // Without a SIZE directive the texture is 2D with a single texel: width and height 1, depth 0.
    params.w = params.h = 1;
    qv_tex_sample_mode filter = QV_TEX_SAMPLE_NEAREST;
    qv_tex_address_mode border = QV_TEX_ADDRESS_CLAMP;
    bool storage = false;

    qv_str body;
    bool ok = parse_block(rest, &body, [&](qv_str dir) {
        if (qv_str_eatstart0(&dir, "TEXTURE")) {
            // The block's first directive may leave the name at its default.
            if (qv_str_strip(dir).len)
                name = qv_str_strip(dir);
            return true;
        }
        if (qv_str_eatstart0(&dir, "SIZE"))
            return parse_size(ps, qv_str_strip(dir), &params);
        if (qv_str_eatstart0(&dir, "FORMAT")) {
            qv_str arg = qv_str_strip(dir);
            qv_fmt fmt = find_format(ps.gpu, arg);
            if (!fmt) {
                QV_ERR(ps.log, "Unrecognized/unavailable FORMAT name: '%.*s'!", len_arg(arg),
                       arg.buf);
                return false;
            }
            if (fmt->opaque || !(fmt->caps & QV_FMT_CAP_SAMPLEABLE)) {
                QV_ERR(ps.log, "Chosen FORMAT '%.*s' is not sampleable!", len_arg(arg), arg.buf);
                return false;
            }
            params.format = fmt;
            return true;
        }
        if (qv_str_eatstart0(&dir, "FILTER")) {
            qv_str arg = qv_str_strip(dir);
            if (qv_str_equals0(arg, "LINEAR")) {
                filter = QV_TEX_SAMPLE_LINEAR;
            } else if (qv_str_equals0(arg, "NEAREST")) {
                filter = QV_TEX_SAMPLE_NEAREST;
            } else {
                QV_ERR(ps.log, "Unrecognized FILTER: '%.*s'!", len_arg(arg), arg.buf);
                return false;
            }
            return true;
        }
        if (qv_str_eatstart0(&dir, "BORDER")) {
            qv_str arg = qv_str_strip(dir);
            if (qv_str_equals0(arg, "CLAMP")) {
                border = QV_TEX_ADDRESS_CLAMP;
            } else if (qv_str_equals0(arg, "REPEAT")) {
                border = QV_TEX_ADDRESS_REPEAT;
            } else if (qv_str_equals0(arg, "MIRROR")) {
                border = QV_TEX_ADDRESS_MIRROR;
            } else {
                QV_ERR(ps.log, "Unrecognized BORDER: '%.*s'!", len_arg(arg), arg.buf);
                return false;
            }
            return true;
        }
        if (qv_str_eatstart0(&dir, "STORAGE")) {
            storage = true;
            return true;
        }
        return unknown_command(ps.log, dir);
    });
    if (!ok)
        return false;

    // FORMAT is the one setting without a default. The checks below dereference it, so this test
    // has to come first.
    if (!params.format) {
        QV_ERR(ps.log, "No FORMAT specified!");
        return false;
    }
    // Checked here and not under FILTER because FORMAT may follow FILTER in the header.
    if (filter == QV_TEX_SAMPLE_LINEAR && !(params.format->caps & QV_FMT_CAP_LINEAR)) {
        QV_ERR(ps.log, "The specified texture format cannot be linear filtered!");
        return false;
    }

    // Decoding is bounded by the text, so the size check comes after it.
    void *tmp = qv_alloc(nullptr, 0);
    // The decoded bytes belong to `tmp`, which must stay alive until the texture has been created
    // from them and must be freed on each way out.
    qv_str data;
    if (!qv_str_decode_hex(tmp, body, &data)) {
        QV_ERR(ps.log, "Error while parsing TEXTURE body: must be a valid hexadecimal sequence!");
        qv_free(tmp);
        return false;
    }

    // The expected byte count is texel size times the extents, with unused dimensions counted as
    // 1. A 16 by 16 texture with 4 bytes per texel needs 4 * 16 * 16 * 1 = 1024 bytes, that is
    // 2048 hex digits.
    size_t expected = params.format->texel_size;
    const int extent[3] = { params.w, params.h ? params.h : 1, params.d ? params.d : 1 };
    for (int e : extent) {
        // The product saturates at SIZE_MAX instead of wrapping. A wrapped product could come out
        // small and match a short body for a huge texture.
        expected = expected > SIZE_MAX / (size_t) e ? SIZE_MAX : expected * (size_t) e;
    }
    // A storage texture may leave its body out and is then created without initial data. If it
    // does have a body, the size must match exactly, as for a sampled texture.
    if (!(storage && data.len == 0) && data.len != expected) {
        QV_ERR(ps.log, "Shader TEXTURE size mismatch: got %zu bytes, expected %zu!", data.len,
               expected);
        qv_free(tmp);
        return false;
    }

    params.sampleable = true;
    params.storable = storage;
    params.initial_data = data.len ? data.buf : nullptr;
    params.debug_tag = QV_DEBUG_TAG;
    qv_tex tex = qv_tex_create(ps.gpu, &params);
    qv_free(tmp);
    if (!tex) {
        QV_ERR(ps.log, "Failed creating custom texture!");
        return false;
    }

    qv_shader_desc sd = {};
    sd.desc.name = dup_str(ps.h, name);
    sd.desc.type = storage ? QV_DESC_STORAGE_IMAGE : QV_DESC_SAMPLED_TEXTURE;
    sd.desc.access = QV_DESC_ACCESS_READWRITE;
    sd.binding.object = tex;
    sd.binding.address_mode = border;
    sd.binding.sample_mode = filter;
    sd.memory = storage ? QV_MEMORY_COHERENT : 0;
    // From here on the hook owns the texture: qv_tarn_user_shader_destroy finds it through this
    // list, also when a later block fails to parse.
    qv_array_append(ps.h, ps.p->descriptors, sd);
    QV_INFO(ps.log, "Registering named texture '%s'", sd.desc.name);
    return true;
}

// ---------------------------------------------------------------------------
// Buffer blocks

bool parse_var(parser &ps, qv_str arg, qv_array<qv_var> &vars)
{
    qv_str name;
    qv_str type_name = take_until(arg, ' ', &name);
    name = qv_str_strip(name);
    const qv_named_var *type = find_glsl_type(type_name);
    if (!type) {
        QV_ERR(ps.log, "Unrecognized GLSL type '%.*s'!", len_arg(type_name), type_name.buf);
        return false;
    }

    qv_var var = type->var;
    qv_str dim_text;
    name = take_until(name, '[', &dim_text);
    // Tests the pointer and not the length: "foo[" leaves an empty but non-null slice and must
    // fail as an unclosed bracket, not pass as a plain variable.
    if (dim_text.buf) {
        qv_str after;
        qv_str num = take_until(dim_text, ']', &after);
        int64_t dim;
        // The closing bracket must be there and end the declaration.
        const bool closed = num.len < dim_text.len;
        // The int range is checked here so that the cast in the message for dimensions below 1
        // cannot change the value it prints.
        if (!closed || after.len || !printable(num) || !qv_str_parse_int64(num, &dim) ||
            dim > INT_MAX || dim < INT_MIN) {
            QV_ERR(ps.log, "Failed parsing array dimension from [%.*s!", len_arg(dim_text),
                   dim_text.buf);
            return false;
        }
        if (dim < 1) {
            QV_ERR(ps.log, "Invalid array dimension %d!", (int) dim);
            return false;
        }
        var.dim_a = (int) dim;
    }
    if (!name.len) {
        QV_ERR(ps.log, "Missing variable name in VAR!");
        return false;
    }
    var.name = dup_str(ps.h, name);
    qv_array_append(ps.h, vars, var);
    return true;
}

// Like parse_tex, but the expected size comes from the layout of the VAR members. They are
// collected during the header and laid out afterwards, in the order they were declared.
bool parse_buf(parser &ps, qv_str *rest)
{
    qv_str name = lit("USER_BUF");
    bool storage = false;
    void *tmp = qv_alloc(nullptr, 0);
    qv_array<qv_var> vars = {};

    qv_str body;
    bool ok = parse_block(rest, &body, [&](qv_str dir) {
        if (qv_str_eatstart0(&dir, "BUFFER")) {
            if (qv_str_strip(dir).len)
                name = qv_str_strip(dir);
            return true;
        }
        if (qv_str_eatstart0(&dir, "STORAGE")) {
            storage = true;
            return true;
        }
        if (qv_str_eatstart0(&dir, "VAR"))
            return parse_var(ps, qv_str_strip(dir), vars);
        return unknown_command(ps.log, dir);
    });
    if (!ok) {
        qv_free(tmp);
        return false;
    }

    // Laid out once the kind is known: STORAGE may follow the members.
    qv_shader_desc sd = {};
    sd.desc.type = storage ? QV_DESC_STORAGE_BUFFER : QV_DESC_UNIFORM_BUFFER;
    sd.desc.access = QV_DESC_ACCESS_READWRITE;
    sd.memory = storage ? QV_MEMORY_COHERENT : 0;
    for (const qv_var &var : vars) {
        // Places the member behind those already in `sd` and fails when the buffer would exceed
        // what the GPU allows for its type. The type must therefore be set in `sd` before this
        // loop.
        if (!qv_buffer_var_append(ps.h, ps.gpu, &sd, nullptr, var)) {
            QV_ERR(ps.log, "Custom buffer exceeds GPU limitations!");
            qv_free(tmp);
            return false;
        }
    }
    const size_t size = qv_buffer_desc_size(&sd);

    qv_str data;
    if (!qv_str_decode_hex(tmp, body, &data)) {
        QV_ERR(ps.log, "Error while parsing BUFFER body: must be a valid hexadecimal sequence!");
        qv_free(tmp);
        return false;
    }
    // An empty body is accepted for a storage buffer, which then starts without initial data, and
    // for a block without members, whose size is 0. In the other cases the body must fill the
    // layout exactly, padding between members included.
    if (!(data.len == 0 && (storage || size == 0)) && data.len != size) {
        QV_ERR(ps.log, "Shader BUFFER size mismatch: got %zu bytes, expected %zu!", data.len, size);
        qv_free(tmp);
        return false;
    }

    qv_buf_params params = {};
    params.size = size;
    params.uniform = !storage;
    params.storable = storage;
    params.initial_data = data.len ? data.buf : nullptr;
    params.debug_tag = QV_DEBUG_TAG;
    qv_buf buf = qv_buf_create(ps.gpu, &params);
    qv_free(tmp);
    if (!buf) {
        QV_ERR(ps.log, "Failed creating custom buffer!");
        return false;
    }

    sd.desc.name = dup_str(ps.h, name);
    sd.binding.object = buf;
    qv_array_append(ps.h, ps.p->descriptors, sd);
    QV_INFO(ps.log, "Registering named buffer '%s'", sd.desc.name);
    return true;
}

// ---------------------------------------------------------------------------
// Parameter blocks

bool parse_type(parser &ps, qv_str arg, qv_hook_param *par)
{
    // A DEFINE parameter has no GLSL type: it is held as a signed integer, so its initial value
    // and limits are parsed as integers. Anything after the keyword is an error.
    if (qv_str_eatstart0(&arg, "DEFINE")) {
        arg = qv_str_strip(arg);
        if (arg.len) {
            QV_ERR(ps.log, "TYPE DEFINE does not take any extra arguments, unexpected: '%.*s'",
                   len_arg(arg), arg.buf);
            return false;
        }
        par->type = QV_VAR_SINT;
        par->mode = QV_HOOK_PARAM_DEFINE;
        return true;
    }

    // A bare type gives a plain variable. One optional qualifier may precede it: "DYNAMIC float"
    // eats the qualifier, strips the blank and looks up "float".
    par->mode = QV_HOOK_PARAM_VARIABLE;
    if (qv_str_eatstart0(&arg, "DYNAMIC"))
        par->mode = QV_HOOK_PARAM_DYNAMIC;
    else if (qv_str_eatstart0(&arg, "CONSTANT"))
        par->mode = QV_HOOK_PARAM_CONSTANT;
    arg = qv_str_strip(arg);

    const qv_named_var *type = find_glsl_type(arg);
    if (!type) {
        QV_ERR(ps.log, "Unrecognized GLSL type '%.*s'!", len_arg(arg), arg.buf);
        return false;
    }
    // Parameter values are single numbers, so vectors and matrices are refused even though they
    // are valid types for buffer members.
    if (type->var.dim_v > 1 || type->var.dim_m > 1) {
        QV_ERR(ps.log, "GLSL type '%s' is incompatible with shader parameters, must be scalar "
                       "type!", type->glsl_name);
        return false;
    }
    par->type = type->var.type;
    return true;
}

// Both bounds are inclusive. A minimum above the maximum needs no test of its own, because no
// initial value can satisfy both: with 5 and 3, a value of 4 is below the minimum.
bool check_range(parser &ps, const qv_hook_param &par)
{
    const qv_hook_param_value v = par.initial, lo = par.minimum, hi = par.maximum;
    switch (par.type) {
    case QV_VAR_SINT:
        if (v.i < lo.i) {
            QV_ERR(ps.log, "Initial value %d below declared minimum %d!", v.i, lo.i);
            return false;
        }
        if (v.i > hi.i) {
            QV_ERR(ps.log, "Initial value %d above declared maximum %d!", v.i, hi.i);
            return false;
        }
        return true;
    case QV_VAR_UINT:
        if (v.u < lo.u) {
            QV_ERR(ps.log, "Initial value %u below declared minimum %u!", v.u, lo.u);
            return false;
        }
        if (v.u > hi.u) {
            QV_ERR(ps.log, "Initial value %u above declared maximum %u!", v.u, hi.u);
            return false;
        }
        return true;
    case QV_VAR_FLOAT:
        if (v.f < lo.f) {
            QV_ERR(ps.log, "Initial value %f below declared minimum %f!", v.f, lo.f);
            return false;
        }
        if (v.f > hi.f) {
            QV_ERR(ps.log, "Initial value %f above declared maximum %f!", v.f, hi.f);
            return false;
        }
        return true;
    default:
        return false;
    }
}

bool parse_param(parser &ps, qv_str *rest)
{
    qv_hook_param par = {};
    // MINIMUM and MAXIMUM are kept as text because TYPE may come after them, and the type decides
    // how they are parsed.
    qv_str name = {}, desc = {}, min_text = {}, max_text = {};
    bool have_type = false, have_min = false, have_max = false;

    qv_str body;
    bool ok = parse_block(rest, &body, [&](qv_str dir) {
        if (qv_str_eatstart0(&dir, "PARAM")) {
            name = qv_str_strip(dir);
            return true;
        }
        if (qv_str_eatstart0(&dir, "DESC")) {
            desc = qv_str_strip(dir);
            par.description = dup_str(ps.h, desc);
            return true;
        }
        if (qv_str_eatstart0(&dir, "TYPE")) {
            have_type = parse_type(ps, qv_str_strip(dir), &par);
            return have_type;
        }
        if (qv_str_eatstart0(&dir, "MINIMUM")) {
            min_text = qv_str_strip(dir);
            have_min = true;
            return true;
        }
        if (qv_str_eatstart0(&dir, "MAXIMUM")) {
            max_text = qv_str_strip(dir);
            have_max = true;
            return true;
        }
        return unknown_command(ps.log, dir);
    });
    if (!ok)
        return false;

    if (!have_type) {
        QV_ERR(ps.log, "Missing variable type!");
        return false;
    }
    body = qv_str_strip(body);
    if (!body.len) {
        QV_ERR(ps.log, "Missing initial parameter value!");
        return false;
    }

    // Without explicit limits the bounds span the whole range of the type, so check_range then
    // accepts any value that parsed. These defaults must be set before the given limits overwrite
    // them.
    switch (par.type) {
    case QV_VAR_SINT:
        par.minimum.i = INT_MIN;
        par.maximum.i = INT_MAX;
        break;
    case QV_VAR_UINT:
        par.minimum.u = 0;
        par.maximum.u = UINT_MAX;
        break;
    default:
        par.minimum.f = -INFINITY;
        par.maximum.f = INFINITY;
        break;
    }
    if (have_min && !qv_tarn_parse_param_value(ps.log, min_text, par.type, &par.minimum))
        return false;
    if (have_max && !qv_tarn_parse_param_value(ps.log, max_text, par.type, &par.maximum))
        return false;
    if (!qv_tarn_parse_param_value(ps.log, body, par.type, &par.initial))
        return false;
    if (!check_range(ps, par))
        return false;

    par.name = dup_str(ps.h, name);
    // The live value has its own allocation, so its address stays the same when hook_params grows
    // and moves its elements.
    par.data = qv_znew<qv_hook_param_value>(ps.h);
    *par.data = par.initial;
    qv_array_append(ps.h, ps.p->hook_params, par);
    QV_INFO(ps.log, "Registering named parameter '%s'", par.name);
    return true;
}

// ---------------------------------------------------------------------------
// Hook pass blocks

void default_size_expr(qv_tarn_expr *e, qv_tarn_expr_kind kind)
{
    *e = {};
    // Equivalent to writing "HOOKED.w" or "HOOKED.h": by default a pass has the size of the
    // texture it hooks.
    e->items[0].kind = kind;
    e->items[0].varname = lit("HOOKED");
}

// The stage bits of the textures an expression reads, except OUTPUT.
uint32_t expr_stages(const qv_tarn_expr &e)
{
    // HOOKED adds nothing here, as it has no entry in the stage table; the stages it can stand for
    // are already in the pass's exec_stages. Other unknown names, such as those of user textures,
    // add nothing either.
    uint32_t bits = 0;
    for (const qv_tarn_expr_item &it : e.items) {
        if (it.kind == QV_TARN_EXPR_END)
            break;
        if ((it.kind == QV_TARN_EXPR_TEX_W || it.kind == QV_TARN_EXPR_TEX_H) &&
            !qv_str_equals0(it.varname, "OUTPUT"))
            bits |= qv_tarn_stage_bit(it.varname);
    }
    return bits;
}

// Takes two or four numbers. "32 32" sets the block size and uses it for the threads too, while
// "32 32 8 8" keeps 32 by 32 blocks with 8 by 8 threads. The pass is changed only after all
// numbers have been checked.
bool parse_compute(qv_str arg, qv_tarn_pass *pass)
{
    int v[4] = {};
    int n;
    if (!parse_list(arg, v, 4, &n, parse_int) || (n != 2 && n != 4))
        return false;
    for (int i = 0; i < n; i++) {
        // Blocks divide the output size and threads size the work group.
        if (v[i] < 1)
            return false;
    }
    pass->compute = true;
    pass->block_w = v[0];
    pass->block_h = v[1];
    pass->threads_w = n == 4 ? v[2] : v[0];
    pass->threads_h = n == 4 ? v[3] : v[1];
    return true;
}

// Handles passes and also any block that is not a texture, buffer or parameter, so an unknown
// first directive is reported from here. Names, description and code stay slices of the hook's
// copy of the text; nothing is duplicated.
bool parse_hook(parser &ps, qv_str *rest)
{
    qv_tarn_pass pass = {};
    pass.description = lit("unknown user shader");
    default_size_expr(&pass.width_expr, QV_TARN_EXPR_TEX_W);
    default_size_expr(&pass.height_expr, QV_TARN_EXPR_TEX_H);
    // Without a WHEN directive the condition is the constant 1.
    pass.when_expr.items[0].kind = QV_TARN_EXPR_CONST;
    pass.when_expr.items[0].cval = 1.0f;
    int num_hooks = 0, num_binds = 0;

    qv_str body;
    bool ok = parse_block(rest, &body, [&](qv_str dir) {
        if (qv_str_eatstart0(&dir, "HOOK")) {
            if (num_hooks == QV_TARN_MAX_HOOKS) {
                QV_ERR(ps.log, "Passes may only hook up to %d textures!", QV_TARN_MAX_HOOKS);
                return false;
            }
            qv_str arg = qv_str_strip(dir);
            // Repeated HOOK lines add up, each contributing its stage bit. A name outside the
            // stage table is still stored but contributes no bit.
            pass.hook_names[num_hooks++] = arg;
            pass.exec_stages |= qv_tarn_stage_bit(arg);
            return true;
        }
        if (qv_str_eatstart0(&dir, "BIND")) {
            if (num_binds == QV_TARN_MAX_BINDS) {
                QV_ERR(ps.log, "Passes may only bind up to %d textures!", QV_TARN_MAX_BINDS);
                return false;
            }
            pass.bind_names[num_binds++] = qv_str_strip(dir);
            return true;
        }
        if (qv_str_eatstart0(&dir, "SAVE")) {
            qv_str arg = qv_str_strip(dir);
            // Saving to HOOKED is expressed as an empty name, the same as having no SAVE
            // directive. MAIN is replaced by the name MAINPRESUB so that both spellings refer to
            // one texture.
            if (qv_str_equals0(arg, "HOOKED"))
                arg = qv_str{};
            else if (qv_str_equals0(arg, "MAIN"))
                arg = lit("MAINPRESUB");
            pass.save_name = arg;
            return true;
        }
        if (qv_str_eatstart0(&dir, "DESC")) {
            pass.description = qv_str_strip(dir);
            return true;
        }
        if (qv_str_eatstart0(&dir, "OFFSET")) {
            qv_str arg = qv_str_strip(dir);
            // ALIGN is a keyword in place of the two numbers and sets a flag of its own, leaving
            // the numeric offset as it was.
            if (qv_str_equals0(arg, "ALIGN")) {
                pass.align_offset = true;
                return true;
            }
            float off[2];
            int n;
            // The count is tested as well, since a single number parses without error and would
            // leave off[1] unset.
            if (!parse_list(arg, off, 2, &n, parse_float) || n != 2) {
                QV_ERR(ps.log, "Error while parsing OFFSET!");
                return false;
            }
            pass.offset[0] = off[0];
            pass.offset[1] = off[1];
            return true;
        }
        if (qv_str_eatstart0(&dir, "WIDTH")) {
            if (!qv_tarn_parse_expr(qv_str_strip(dir), &pass.width_expr)) {
                QV_ERR(ps.log, "Error while parsing WIDTH!");
                return false;
            }
            return true;
        }
        if (qv_str_eatstart0(&dir, "HEIGHT")) {
            if (!qv_tarn_parse_expr(qv_str_strip(dir), &pass.height_expr)) {
                QV_ERR(ps.log, "Error while parsing HEIGHT!");
                return false;
            }
            return true;
        }
        if (qv_str_eatstart0(&dir, "WHEN")) {
            if (!qv_tarn_parse_expr(qv_str_strip(dir), &pass.when_expr)) {
                QV_ERR(ps.log, "Error while parsing WHEN!");
                return false;
            }
            return true;
        }
        if (qv_str_eatstart0(&dir, "COMPONENTS")) {
            qv_str arg = qv_str_strip(dir);
            int comps;
            // 0 keeps the hooked texture's count; textures have at most 4.
            if (!parse_int(arg, &comps) || comps < 0 || comps > 4) {
                QV_ERR(ps.log, "Error parsing COMPONENTS: '%.*s'", len_arg(arg), arg.buf);
                return false;
            }
            pass.components = comps;
            return true;
        }
        if (qv_str_eatstart0(&dir, "COMPUTE")) {
            if (!parse_compute(qv_str_strip(dir), &pass)) {
                QV_ERR(ps.log, "Error while parsing COMPUTE!");
                return false;
            }
            return true;
        }
        return unknown_command(ps.log, dir);
    });
    if (!ok)
        return false;

    pass.code = body;
    if (!num_hooks)
        QV_WARN(ps.log, "Pass has no hooked textures (will be ignored)!");

    // Collected after the header is complete: BIND HOOKED stands for all hooked stages, and a HOOK
    // line may follow the BIND. Sizes and conditions count too, because an expression can refer to
    // a texture that the pass does not bind.
    uint32_t saved = 0;
    for (int i = 0; i < num_binds; i++) {
        const qv_str &bind = pass.bind_names[i];
        saved |= qv_str_equals0(bind, "HOOKED") ? pass.exec_stages : qv_tarn_stage_bit(bind);
    }
    saved |= expr_stages(pass.width_expr) | expr_stages(pass.height_expr) |
             expr_stages(pass.when_expr);
    ps.p->save_stages |= saved;

    qv_array_append(ps.h, ps.p->hook_passes, pass);
    QV_INFO(ps.log, "Registering hook pass: %.*s", len_arg(pass.description),
            pass.description.buf);
    return true;
}

bool parse_all(parser &ps)
{
    qv_str rest = ps.p->text;
    // Text before the first marker, such as a licence comment, is skipped. A text without any
    // marker is an error rather than an empty shader.
    const size_t start = find_marker(rest);
    if (start == rest.len) {
        QV_ERR(ps.log, "Shader appears to contain no headers?");
        return false;
    }
    rest = qv_str{ rest.buf + start, rest.len - start };

    while (rest.len) {
        // `rest` starts at a "//!"; the first directive names the block's kind.
        qv_str first = rest;
        // Stepping over the three marker bytes is within bounds because parse_block stops at a
        // full marker. This works on a copy: the block parser reads the same line again, now for
        // its arguments. A keyword must follow "//!" directly, without a blank.
        first.buf += 3;
        first.len -= 3;
        bool ok;
        if (qv_str_startswith0(first, "TEXTURE"))
            ok = parse_tex(ps, &rest);
        else if (qv_str_startswith0(first, "BUFFER"))
            ok = parse_buf(ps, &rest);
        else if (qv_str_startswith0(first, "PARAM"))
            ok = parse_param(ps, &rest);
        else
            ok = parse_hook(ps, &rest);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// Exact, case-sensitive lookup. 0 means "not a stage" and is harmless when or-ed into a mask, so
// callers need no separate test.
uint32_t qv_tarn_stage_bit(qv_str name)
{
    for (const stage_name &s : stage_names) {
        if (qv_str_equals0(name, s.name))
            return s.bit;
    }
    return 0;
}

bool qv_tarn_parse_expr(qv_str text, qv_tarn_expr *out)
{
    qv_tarn_expr e = {};
    int n = 0;
    qv_str rest = text;
    while (rest.len) {
        qv_str tok = take_until(rest, ' ', &rest);
        // Unlike parse_list, doubled blanks are tolerated here: empty tokens are skipped and take
        // up no item.
        if (!tok.len)
            continue;
        if (n == MAX_SHEXP_SIZE)
            return false;
        qv_tarn_expr_item &it = e.items[n++];

        qv_str name;
        // Suffixes are tested before the first character, so a texture whose name begins with a
        // digit is still read as a size and not as a malformed number.
        if (ends_with(tok, ".w", &name) || ends_with(tok, ".width", &name)) {
            it.kind = QV_TARN_EXPR_TEX_W;
            it.varname = name;
            continue;
        }
        if (ends_with(tok, ".h", &name) || ends_with(tok, ".height", &name)) {
            it.kind = QV_TARN_EXPR_TEX_H;
            it.varname = name;
            continue;
        }

        // The first byte alone decides, so the operators take precedence over numbers and a
        // constant has to begin with a digit.
        switch (tok.buf[0]) {
        case '+': case '-': case '*': case '/': case '%': case '>': case '<': case '=':
            it.kind = QV_TARN_EXPR_OP2;
            it.op = (char) tok.buf[0];
            continue;
        case '!':
            it.kind = QV_TARN_EXPR_OP1;
            it.op = '!';
            continue;
        default:
            break;
        }

        if (tok.buf[0] >= '0' && tok.buf[0] <= '9') {
            it.kind = QV_TARN_EXPR_CONST;
            if (!parse_float(tok, &it.cval))
                return false;
            continue;
        }

        // What is left is kept as a name and not checked here, since the parameter it refers to
        // may be declared in a later block.
        it.kind = QV_TARN_EXPR_VAR;
        it.varname = tok;
    }
    *out = e;
    return true;
}

// Accepts one number followed by nothing but white space: "1.5" with a trailing newline passes, "1
// 2" fails. Leading white space also fails, because the token then ends up empty with text after
// it; parse_param strips its texts beforehand. *out keeps its old value on failure.
bool qv_tarn_parse_param_value(qv_log log, qv_str text, qv_var_type type,
                               qv_hook_param_value *out)
{
    size_t end = 0;
    while (end < text.len && !isspace_byte(text.buf[end]))
        end++;
    qv_str tok = { text.buf, end };
    qv_str rest = { text.buf + end, text.len - end };
    qv_hook_param_value v = {};
    bool ok = !qv_str_strip(rest).len;
    if (ok) {
        switch (type) {
        case QV_VAR_SINT:
            ok = parse_int(tok, &v.i);
            break;
        case QV_VAR_UINT: {
            uint64_t u = 0;
            // Parsed in 64 bits and compared with UINT_MAX, so a value one above the maximum is
            // refused instead of wrapping to 0.
            ok = printable(tok) && qv_str_parse_uint64(tok, &u) && u <= UINT_MAX;
            v.u = (unsigned) u;
            break;
        }
        case QV_VAR_FLOAT:
            ok = parse_float(tok, &v.f);
            break;
        default:
            ok = false;
            break;
        }
    }
    if (ok)
        *out = v;
    if (!ok)
        QV_ERR(log, "Failed parsing variable data: %.*s", len_arg(text), text.buf);
    return ok;
}

// The caller owns the returned hook and releases it with qv_tarn_user_shader_destroy. Null is
// returned for an empty text and for any error. The caller's text is not needed after the call,
// since the hook keeps its own copy.
const qv_hook *qv_tarn_user_shader_parse(qv_gpu gpu, const char *text, size_t length)
{
    if (!length)
        return nullptr;
    if (!gpu)
        return nullptr; // nothing to log through
    if (!text) {
        QV_ERR(gpu->log, "qv_tarn_user_shader_parse: no text for a length of %zu", length);
        return nullptr;
    }

    // The private state is part of the hook's own allocation, so `priv` needs no separate release.
    // The GPU and the descriptor list have to be valid before parsing starts, because the failure
    // path hands the hook to the destroy function.
    qv_tarn_hook *h = qv_znew<qv_tarn_hook>(nullptr);
    qv_tarn_hook_priv *p = &h->state;
    h->input = QV_HOOK_SIG_TEX;
    h->reset = qv_tarn_hook_reset;
    h->hook = qv_tarn_hook_run;
    h->priv = p;
    h->signature = qv_hash_bytes(text, length);
    p->log = gpu->log;
    p->gpu = gpu;
    p->alloc = h;
    p->trc_helper = qv_shader_alloc(gpu->log, nullptr);
    memcpy(p->prng_state, qv_tarn_prng_seed, sizeof(p->prng_state));

    // Everything the passes keep by slice points into this copy.
    uint8_t *copy = static_cast<uint8_t *>(qv_alloc(h, length + 1));
    memcpy(copy, text, length);
    // The slice does not include this terminator; it is there for qv_log_source, which gets the
    // copy as a plain string without a length.
    copy[length] = '\0';
    p->text = qv_str{ copy, length };

    parser ps = { h, p, gpu->log, gpu };
    // A failure part of the way through may leave textures and buffers already created. The
    // regular destroy function releases exactly those that were registered, so no separate cleanup
    // is needed.
    if (!parse_all(ps)) {
        QV_ERR(ps.log, "Failed to parse user shader:");
        qv_log_source(ps.log, QV_LOG_ERROR, reinterpret_cast<const char *>(copy));
        qv_log_stack_trace(ps.log, QV_LOG_ERROR);
        const qv_hook *hook = h;
        qv_tarn_user_shader_destroy(&hook);
        return nullptr;
    }

    // The hook must be called both at stages where a pass runs and at stages whose textures a pass
    // reads later, hence the union of the two masks.
    h->stages = p->save_stages;
    for (const qv_tarn_pass &pass : p->hook_passes)
        h->stages |= pass.exec_stages;
    // Taken only after parsing, because the array may move while parameters are still being
    // appended.
    h->parameters = p->hook_params.elem;
    h->num_parameters = p->hook_params.num;

    QV_DEBUG(ps.log, "Loaded user shader:");
    qv_log_source(ps.log, QV_LOG_DEBUG, reinterpret_cast<const char *>(copy));
    return h;
}

// Accepts a null pointer or a pointer to null, and clears the caller's pointer so that a second
// call does nothing. The hook must come from qv_tarn_user_shader_parse, as the downcast relies on
// its real type.
void qv_tarn_user_shader_destroy(const qv_hook **hook)
{
    if (!hook || !*hook)
        return;
    qv_tarn_hook *h = static_cast<qv_tarn_hook *>(const_cast<qv_hook *>(*hook));
    qv_tarn_hook_priv *p = &h->state;
    // Textures and buffers belong to the GPU and not to the hook's allocation tree, so they are
    // destroyed one by one. This must precede qv_free, which releases the descriptor list itself.
    for (qv_shader_desc &sd : p->descriptors) {
        switch (sd.desc.type) {
        case QV_DESC_SAMPLED_TEXTURE:
        case QV_DESC_STORAGE_IMAGE: {
            qv_tex tex = static_cast<qv_tex>(sd.binding.object);
            qv_tex_destroy(p->gpu, &tex);
            break;
        }
        case QV_DESC_UNIFORM_BUFFER:
        case QV_DESC_STORAGE_BUFFER: {
            qv_buf buf = static_cast<qv_buf>(sd.binding.object);
            qv_buf_destroy(p->gpu, &buf);
            break;
        }
        default:
            break;
        }
        sd.binding.object = nullptr;
    }
    qv_shader_free(&p->trc_helper);
    // Releases everything allocated with the hook as parent: the text copy, the names, the arrays
    // and the parameter values. Pointers obtained from the hook, such as its parameter list, are
    // invalid from here on.
    qv_free(h);
    *hook = nullptr;
}
