// The Vulkan device of a benchmark: the system's loader, a logger that prints
// errors to stderr, and the first software or hardware device the loader
// offers. `vk` stays NULL when there is no loader or no device.
#pragma once

#include <cstdio>

#include <vorerovez/log.h>
#include <vorerovez/vulkan.h>

#include "os.h"

struct vk_bench_device {
    qv_os_lib *loader = nullptr;
    qv_log log = nullptr;
    qv_vulkan vk = nullptr;

    vk_bench_device()
    {
        loader = qv_os_lib_open("libvulkan.so.1");
        auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
            qv_os_lib_proc(loader, "vkGetInstanceProcAddr"));
        if (!gipa)
            return;
        qv_log_params lp = qv_log_default_params;
        lp.log_cb = qv_log_simple;
        lp.log_priv = stderr;
        lp.log_level = QV_LOG_ERROR;
        log = qv_log_create(&lp);

        qv_vulkan_params vp = qv_vulkan_default_params;
        vp.get_proc_addr = gipa;
        vp.allow_software = true;
        vk = qv_vulkan_create(log, &vp);
    }

    ~vk_bench_device()
    {
        qv_vulkan_destroy(&vk);
        qv_log_destroy(&log);
        qv_os_lib_close(&loader);
    }

    vk_bench_device(const vk_bench_device &) = delete;
    vk_bench_device &operator=(const vk_bench_device &) = delete;
};
