// The Vulkan device of a benchmark: the system's loader, a logger that prints
// errors to stderr, and the best device the loader offers (software ones
// included). `vk` stays NULL when there is no loader or no device.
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
        // The software driver stays mapped (when it is there): the loader
        // unloads it with the instance, and the little it never frees would
        // then be leaks of an unknown module under LeakSanitizer.
        qv_os_lib_open("libvulkan_lvp.so");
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
        // The loader stays loaded: it keeps some memory for the process's life.
    }

    vk_bench_device(const vk_bench_device &) = delete;
    vk_bench_device &operator=(const vk_bench_device &) = delete;
};
