// The common film-grain entry: channel resolution, the need test of each
// grain form, and the dispatch of a plane's request to its synthesis stage.
#include <vorerovez/shaders/film_grain.h>

#include <algorithm>

#include "film_grain_internal.h"
#include "log.h"
#include "shaders.h"

namespace {

// Whether a component on channel c (resolved) has AV1 grain to receive.
bool av1_channel_needed(const qv_av1_grain_data &d, int c)
{
    switch (c) {
    case QV_CHANNEL_Y:
        return d.num_points_y > 0;
    case QV_CHANNEL_CB:
        return d.num_points_uv[0] > 0 || d.chroma_scaling_from_luma;
    case QV_CHANNEL_CR:
        return d.num_points_uv[1] > 0 || d.chroma_scaling_from_luma;
    default:
        return false;
    }
}

bool av1_grain_needed(const qv_film_grain_params *params)
{
    const int n = qv_film_grain_need_comps(params);
    for (int k = 0; k < n; k++) {
        const int c = qv_film_grain_resolve_channel(params->repr->sys, params->channels[k]);
        if (av1_channel_needed(params->data.params.av1, c))
            return true;
    }
    return false;
}

void qv_film_grain_obj_destroy(qv_gpu, void *priv)
{
    auto *obj = static_cast<qv_film_grain_obj *>(priv);
    for (qv_shader_obj &slot : obj->slots)
        qv_shader_obj_destroy(&slot);
}

} // namespace

int qv_film_grain_resolve_channel(qv_color_system sys, int channel)
{
    if (channel < QV_CHANNEL_Y || channel > QV_CHANNEL_CR)
        return QV_CHANNEL_NONE;
    if (qv_color_system_is_ycbcr_like(sys))
        return channel;
    switch (sys) {
    case QV_COLOR_SYSTEM_UNKNOWN:
    case QV_COLOR_SYSTEM_RGB:
    case QV_COLOR_SYSTEM_XYZ: {
        // R (X) acts as Cr, G (Y) as luma, B (Z) as Cb.
        static constexpr int map[3] = { QV_CHANNEL_CR, QV_CHANNEL_Y, QV_CHANNEL_CB };
        return map[channel];
    }
    default:
        // A system outside the enumeration: no channel is known to take grain.
        return QV_CHANNEL_NONE;
    }
}

int qv_film_grain_need_comps(const qv_film_grain_params *params)
{
    if (params->components < 1 || params->components > 4)
        return 0;
    return std::min(params->components, 3);
}

bool qv_needs_film_grain(const qv_film_grain_params *params)
{
    if (!params || !params->repr)
        return false;
    switch (params->data.type) {
    case QV_FILM_GRAIN_NONE:
        return false;
    case QV_FILM_GRAIN_AV1:
        return av1_grain_needed(params);
    case QV_FILM_GRAIN_H274:
        return qv_h274_grain_needed(params);
    }
    // The type comes from the host: an unknown one describes no grain.
    return false;
}

bool qv_shader_film_grain(qv_shader sh, qv_shader_obj *grain_state,
                          const qv_film_grain_params *params)
{
    if (!sh)
        return false;

    if (!qv_needs_film_grain(params)) {
        sh->failed = true;
        QV_ERR(sh->log, "qv_shader_film_grain called but no film grain needs to be applied, "
                        "test with `qv_needs_film_grain` first!");
        return false;
    }
    if (!params->tex) {
        sh->failed = true;
        QV_ERR(sh->log, "qv_shader_film_grain called without a plane texture!");
        return false;
    }
    if (!grain_state) {
        sh->failed = true;
        QV_ERR(sh->log, "qv_shader_film_grain called without a film grain state!");
        return false;
    }

    auto *obj = static_cast<qv_film_grain_obj *>(
        qv_shader_obj_get(sh, grain_state, QV_SHADER_OBJ_FILM_GRAIN, sizeof(qv_film_grain_obj),
                          qv_film_grain_obj_destroy));
    if (!obj)
        return false;

    switch (params->data.type) {
    case QV_FILM_GRAIN_H274:
        return qv_shader_film_grain_h274(sh, &obj->slots[1], params);
    case QV_FILM_GRAIN_AV1:
        return qv_shader_film_grain_av1(sh, &obj->slots[0], params);
    case QV_FILM_GRAIN_NONE:
        break;
    }
    return false;
}
