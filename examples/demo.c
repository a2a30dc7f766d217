/* Example host program: creates a logger with a stock callback and logs
 * through it, then drives a dispatcher on the dummy GPU: a target texture, a
 * pooled shader, and the cache blob a host would store between runs. */
#include <stdio.h>
#include <stdlib.h>

#include <vorerovez/common.h>
#include <vorerovez/dispatch.h>
#include <vorerovez/dummy.h>
#include <vorerovez/log.h>

int main(void)
{
    struct qv_log_params params = {
        .log_cb = qv_log_color,
        .log_level = QV_LOG_DEBUG,
    };
    qv_log log = qv_log_create(&params);
    qv_log_msg(log, QV_LOG_INFO, "vorerovez %s demo: logger ready", qv_version());

    /* The GPU's own report (limits, the format table) is long: it goes to a
     * logger that only shows warnings and errors. */
    struct qv_log_params quiet = { .log_cb = qv_log_color, .log_level = QV_LOG_WARN };
    qv_log gpu_log = qv_log_create(&quiet);
    qv_gpu gpu = qv_gpu_dummy_create(gpu_log, NULL);
    qv_dispatch dp = qv_dispatch_create(log, gpu);
    if (!gpu || !dp) {
        fprintf(stderr, "demo: no dummy GPU or dispatcher\n");
        return 1;
    }

    qv_tex_params tp = { .w = 64, .h = 64, .format = qv_find_named_fmt(gpu, "rgba8"),
                         .renderable = true, .sampleable = true };
    qv_tex target = qv_tex_create(gpu, &tp);
    qv_tex_dummy_params sp = { .w = 32, .h = 32, .format = tp.format };
    qv_tex src = qv_tex_dummy_create(gpu, &sp);
    printf("target texture %dx%d (%s), source texture %dx%d\n", target->params.w,
           target->params.h, target->params.format->name, src->params.w, src->params.h);

    /* Shader stages add their text through the library's own stage functions;
     * the C interface hands out and takes back the shader. */
    qv_shader sh = qv_dispatch_begin(dp);
    printf("pooled shader: %s\n", sh && !qv_shader_is_failed(sh) ? "ready" : "missing");
    qv_dispatch_abort(dp, &sh);
    qv_dispatch_reset_frame(dp);

    size_t size = qv_dispatch_save(dp, NULL);
    unsigned char *blob = malloc(size);
    if (blob) {
        size = qv_dispatch_save(dp, blob);
        printf("cache blob, %zu bytes:", size);
        for (size_t i = 0; i < size; i++)
            printf(" %02x", blob[i]);
        printf("\n");
        qv_dispatch_load(dp, blob, size);
        free(blob);
    }

    qv_tex_destroy(gpu, &src);
    qv_tex_destroy(gpu, &target);
    qv_dispatch_destroy(&dp);
    qv_gpu_dummy_destroy(&gpu);
    qv_log_destroy(&gpu_log);
    qv_log_destroy(&log);
    return 0;
}
