/* A host program built against an installed copy of the library (as C by
 * pkg-config, as C++ through find_package): it includes every installed
 * header, checks the library's version text, uploads a 16-bit plane to a
 * dummy GPU and reads the texture's bytes back, and makes a renderer. */
#include <stdio.h>
#include <string.h>

#include "all_headers.h"

#ifndef QV_EXPECT_VERSION
#  error "QV_EXPECT_VERSION must name the version text of the installed library"
#endif

int main(void)
{
    int failed = 0;
    if (strcmp(qv_version(), QV_EXPECT_VERSION) != 0) {
        fprintf(stderr, "host: qv_version() is \"%s\", expected \"%s\"\n", qv_version(),
                QV_EXPECT_VERSION);
        failed = 1;
    }

    qv_log_params lp = qv_log_default_params;
    lp.log_level = QV_LOG_WARN;
    qv_log log = qv_log_create(&lp);
    qv_gpu gpu = qv_gpu_dummy_create(log, NULL);
    if (!gpu) {
        fprintf(stderr, "host: no dummy GPU\n");
        qv_log_destroy(&log);
        return 1;
    }

    /* A 3x2 plane of 10-bit values in 16-bit words. */
    uint16_t pixels[6] = { 0, 64, 512, 940, 1023, 1 };
    qv_plane_data pd;
    memset(&pd, 0, sizeof(pd));
    pd.type = QV_FMT_UNORM;
    pd.width = 3;
    pd.height = 2;
    pd.component_size[0] = 16;
    pd.component_map[0] = 0;
    pd.pixel_stride = sizeof(uint16_t);
    pd.pixels = pixels;
    qv_plane plane;
    memset(&plane, 0, sizeof(plane));
    qv_tex tex = NULL;
    if (!qv_upload_plane(gpu, &plane, &tex, &pd) || !tex || plane.texture != tex ||
        plane.components != 1 || plane.component_mapping[0] != 0) {
        fprintf(stderr, "host: qv_upload_plane failed\n");
        failed = 1;
    } else {
        const uint8_t *data = qv_tex_dummy_data(tex);
        if (!data || memcmp(data, pixels, sizeof(pixels)) != 0) {
            fprintf(stderr, "host: the uploaded plane holds other bytes\n");
            failed = 1;
        }
    }

    qv_renderer rr = qv_renderer_create(log, gpu);
    if (!rr) {
        fprintf(stderr, "host: qv_renderer_create failed\n");
        failed = 1;
    }
    qv_renderer_destroy(&rr);
    qv_tex_destroy(gpu, &tex);
    qv_gpu_dummy_destroy(&gpu);
    qv_log_destroy(&log);
    if (!failed)
        printf("host: %s works from the installed copy\n", qv_version());
    return failed;
}
