// Test fixture of the Vulkan tests: the system's Vulkan loader, a logger that
// records every line and counts the validation layer's messages of warning
// or error level, and a device on lavapipe created with the validation layer
// (synchronisation validation included) and allow_software.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/log.h>
#include <vorerovez/vulkan.h>

// The loader's vkGetInstanceProcAddr (libvulkan.so.1, opened once); NULL
// when the loader is missing.
PFN_vkGetInstanceProcAddr vk_test_loader(void);

// A logger at trace level whose lines are kept; lines of the validation
// layer ("vk ...") at warning or error level are counted as failures.
struct vk_test_log {
    qv_log log = nullptr;
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    int validation_errors = 0;

    vk_test_log();
    ~vk_test_log();
    void clear();
    // Whether some line contains `text` (at `level`, or any level for -1).
    bool contains(const char *text, int level = -1);
    int count(const char *text);
};

// Instance parameters with the validation layer on.
qv_vk_inst_params vk_test_inst_params(void);

// A device on `inst` with allow_software, logging to `log`; NULL on failure.
qv_vulkan vk_test_device(qv_log log, qv_vk_inst inst);

// One device on lavapipe for the whole test suite; each test starts with an
// empty log and fails when the validation layer reported anything.
class VulkanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A fresh log for the next check; validation messages logged so far
    // still fail the test.
    static void clear_log();
    // A timeline semaphore of the suite's GPU at `initial`.
    static VkSemaphore timeline(uint64_t initial = 0, const char *debug_tag = nullptr);

    static vk_test_log *tlog;
    static qv_vk_inst inst;
    static qv_vulkan vk;
    static qv_gpu gpu;
};
