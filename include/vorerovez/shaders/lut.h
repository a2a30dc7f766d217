/* Custom colour lookup tables: the .cube text parser, the table record and
 * the shader stage that applies a table to the colour. */
#ifndef VOREROVEZ_SHADERS_LUT_H
#define VOREROVEZ_SHADERS_LUT_H

#include <stddef.h>
#include <stdint.h>

#include <vorerovez/colorspace.h>
#include <vorerovez/common.h>
#include <vorerovez/config.h>
#include <vorerovez/log.h>
#include <vorerovez/shaders.h>

QV_API_BEGIN

/* A one- or three-dimensional colour table. A parsed table is one
 * zero-filled allocation that owns its data (freed with qv_lut_free); a host
 * may also fill a record of its own. */
typedef struct qv_custom_lut {
    /* Hash of the whole source text; a changed value makes the uploaded copy
     * regenerate. Default 0. */
    uint64_t signature;
    /* (n, 0, 0) for a 1-D table of n entries, (w, h, d), all positive, for a
     * 3-D one; the parser produces (n, n, n). Default all 0 (invalid). */
    int size[3];
    /* RGB triples, red index fastest, normalised by the domain:
     * size[0] * max(size[1], 1) * max(size[2], 1) triples. Default NULL. */
    float *data;
    /* Applied before and after the table when no transform is set; all zero
     * (the default) means none. */
    qv_matrix3x3 shaper_in;
    qv_matrix3x3 shaper_out;
    /* Affine transforms applied before and after the table; all zero (the
     * default) or the identity means none. */
    qv_transform3x3 transform_in;
    qv_transform3x3 transform_out;
    /* The colour encoding the table expects and produces; all unknown (the
     * default, and what the parser leaves). Read by the renderer. */
    qv_color_repr repr_in;
    qv_color_repr repr_out;
    qv_color_space color_in;
    qv_color_space color_out;
} qv_custom_lut;

/* Parses `length` bytes of .cube text (no terminator needed; nothing past
 * `length` is read). NULL, after an error line, for malformed text. Of
 * several size lines the last one counts; a text with both a 1-D and a 3-D
 * size line that holds more values than that table (a 1-D shaper followed by
 * a 3-D table) is refused, as shaper tables are not supported. */
QV_API qv_custom_lut *qv_lut_parse_cube(qv_log log, const char *text, size_t length);

/* Frees a parsed table with its data and clears the handle; an empty handle
 * does nothing. */
QV_API void qv_lut_free(qv_custom_lut **lut);

/* Applies the table to the shader's colour, with its matrices or transforms
 * before and after. `lut_state` is the caller's shader object that keeps the
 * uploaded table between frames. A NULL `lut` does nothing; an invalid table
 * fails the shader with an error line. */
QV_API void qv_shader_custom_lut(qv_shader sh, const qv_custom_lut *lut,
                                 qv_shader_obj *lut_state);

QV_API_END

#endif /* VOREROVEZ_SHADERS_LUT_H */
