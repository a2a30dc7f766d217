// The Vulkan test fixture: the system loader, the recording logger that
// counts validation messages, and the per-suite lavapipe device.
#include "vulkan/vk_fixture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns on the validation layer's synchronisation checks. The layer reads
// this variable when the instance is created; a value the user set wins.
void enable_sync_validation()
{
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 0);
}

bool is_validation_failure(int level, const char *msg)
{
    return level >= QV_LOG_FATAL && level <= QV_LOG_WARN && strncmp(msg, "vk ", 3) == 0;
}

void log_callback(void *priv, int level, const char *msg)
{
    auto *tlog = static_cast<vk_test_log *>(priv);
    std::lock_guard<std::mutex> guard(tlog->mutex);
    tlog->lines.emplace_back(level, msg);
    if (is_validation_failure(level, msg))
        tlog->validation_errors++;
}

// Prints the lines that made the counter move, with the lines that follow
// them (object and label details), to the test's failure message.
std::string failure_lines(vk_test_log *tlog)
{
    std::lock_guard<std::mutex> guard(tlog->mutex);
    std::string out;
    bool in_msg = false;
    for (const auto &[level, text] : tlog->lines) {
        if (is_validation_failure(level, text.c_str()))
            in_msg = true;
        else if (strncmp(text.c_str(), "    ", 4) != 0)
            in_msg = false;
        if (in_msg)
            out += text + "\n";
    }
    return out;
}

// The error and fatal lines logged so far, for the message of a failed set-up.
std::string error_lines(vk_test_log *tlog)
{
    std::lock_guard<std::mutex> guard(tlog->mutex);
    std::string out;
    for (const auto &[level, text] : tlog->lines) {
        if (level <= QV_LOG_ERROR)
            out += text + "\n";
    }
    return out;
}

} // namespace

PFN_vkGetInstanceProcAddr vk_test_loader(void)
{
    static PFN_vkGetInstanceProcAddr gipa = [] {
        void *lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return PFN_vkGetInstanceProcAddr(nullptr);
        // Keep the software driver and the validation layer mapped for the
        // whole process: the loader unloads them with every instance, and
        // the little they never free would then show up as leaks of an
        // unknown module under LeakSanitizer, out of reach of suppressions.
        dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL);
        dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_LOCAL);
        return reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
    }();
    return gipa;
}

vk_test_log::vk_test_log()
{
    qv_log_params params = {};
    params.log_cb = log_callback;
    params.log_priv = this;
    params.log_level = QV_LOG_TRACE;
    log = qv_log_create(&params);
}

vk_test_log::~vk_test_log()
{
    qv_log_destroy(&log);
}

void vk_test_log::clear()
{
    std::lock_guard<std::mutex> guard(mutex);
    lines.clear();
    validation_errors = 0;
}

bool vk_test_log::contains(const char *text, int level)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto &[lvl, line] : lines) {
        if ((level < 0 || lvl == level) && line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

int vk_test_log::count(const char *text)
{
    std::lock_guard<std::mutex> guard(mutex);
    int n = 0;
    for (const auto &entry : lines)
        n += entry.second.find(text) != std::string::npos;
    return n;
}

qv_vk_inst_params vk_test_inst_params(void)
{
    enable_sync_validation();
    qv_vk_inst_params params = qv_vk_inst_default_params;
    params.debug = true;
    params.get_proc_addr = vk_test_loader();
    return params;
}

qv_vulkan vk_test_device(qv_log log, qv_vk_inst inst)
{
    qv_vulkan_params params = qv_vulkan_default_params;
    params.instance = inst->instance;
    params.get_proc_addr = inst->get_proc_addr;
    params.allow_software = true;
    return qv_vulkan_create(log, &params);
}

vk_test_log *VulkanTest::tlog = nullptr;
qv_vk_inst VulkanTest::inst = nullptr;
qv_vulkan VulkanTest::vk = nullptr;
qv_gpu VulkanTest::gpu = nullptr;

void VulkanTest::SetUpTestSuite()
{
    tlog = new vk_test_log;
    if (!vk_test_loader())
        return;

    qv_vk_inst_params iparams = vk_test_inst_params();
    inst = qv_vk_inst_create(tlog->log, &iparams);
    if (!inst)
        return;

    vk = vk_test_device(tlog->log, inst);
    gpu = vk ? vk->gpu : nullptr;
}

void VulkanTest::TearDownTestSuite()
{
    if (tlog)
        tlog->clear();
    qv_vulkan_destroy(&vk);
    qv_vk_inst_destroy(&inst);
    gpu = nullptr;
    if (tlog && tlog->validation_errors)
        ADD_FAILURE() << "validation messages during teardown:\n" << failure_lines(tlog);
    delete tlog;
    tlog = nullptr;
}

void VulkanTest::SetUp()
{
    if (!vk_test_loader())
        GTEST_SKIP() << "no Vulkan loader (libvulkan.so.1)";
    ASSERT_NE(inst, nullptr) << "instance creation failed:\n" << error_lines(tlog);
    ASSERT_NE(vk, nullptr) << "device creation failed:\n" << error_lines(tlog);
    ASSERT_NE(gpu, nullptr);
    // What the layer reported since the last test ended (the suite's device
    // creation, for the first test) counts too.
    EXPECT_EQ(tlog->validation_errors, 0) << "validation messages before this test:\n"
                                          << failure_lines(tlog);
    tlog->clear();
}

void VulkanTest::clear_log()
{
    EXPECT_EQ(tlog->validation_errors, 0);
    tlog->clear();
}

VkSemaphore VulkanTest::timeline(uint64_t initial, const char *debug_tag)
{
    qv_vulkan_sem_params sp = {};
    sp.type = VK_SEMAPHORE_TYPE_TIMELINE;
    sp.initial_value = initial;
    sp.debug_tag = debug_tag;
    return qv_vulkan_sem_create(gpu, &sp);
}

void VulkanTest::TearDown()
{
    if (!tlog)
        return;
    EXPECT_EQ(tlog->validation_errors, 0) << "validation messages:\n" << failure_lines(tlog);
}
