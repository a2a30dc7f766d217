// The GPUs the conformance suite runs on: Vulkan on lavapipe (validation and
// synchronisation validation on), OpenGL 4.5 core and OpenGL ES 3.2 on
// llvmpipe (debug output on), and the per-test set-up around them.
#include "conformance/gpu_suite.h"

#include <cstdio>
#include <cstring>

#include <vorerovez/opengl.h>
#include <vorerovez/vulkan.h>

#include "opengl/gl_fixture.h"
#include "vulkan/vk_fixture.h"
#ifdef QV_TEST_HLSL
#include "conformance/hlsl_route.h"
#endif

namespace {

// ---------------------------------------------------------------------------
// Vulkan: one instance for the whole process (the validation layer is slow to
// load), a fresh device for every test.

struct vk_instance_state {
    vk_test_log *tlog = nullptr;
    qv_vk_inst inst = nullptr;
    bool tried = false;
};

vk_instance_state &vk_state()
{
    static vk_instance_state state;
    return state;
}

// Destroys the shared instance once every test has run (before static
// destruction, while the loader's layers are still intact).
class vk_instance_env : public ::testing::Environment {
public:
    void TearDown() override
    {
        vk_instance_state &st = vk_state();
        qv_vk_inst_destroy(&st.inst);
        delete st.tlog;
        st.tlog = nullptr;
    }
};

[[maybe_unused]] ::testing::Environment *const vk_env =
    ::testing::AddGlobalTestEnvironment(new vk_instance_env);

std::string lines_at_or_below(vk_test_log *tlog, int max_level, const char *prefix)
{
    std::lock_guard<std::mutex> guard(tlog->mutex);
    std::string out;
    for (const auto &[level, text] : tlog->lines) {
        if (level >= QV_LOG_FATAL && level <= max_level &&
            (!prefix || strncmp(text.c_str(), prefix, strlen(prefix)) == 0))
            out += text + "\n";
    }
    return out;
}

struct vk_owner {
    qv_vulkan vk;
};

qv_gpu vk_factory_create(qv_log log, void **owner)
{
    *owner = nullptr;
    if (!vk_test_loader())
        return nullptr;

    vk_instance_state &st = vk_state();
    if (!st.tried) {
        st.tried = true;
        st.tlog = new vk_test_log;
        qv_vk_inst_params iparams = vk_test_inst_params();
        st.inst = qv_vk_inst_create(st.tlog->log, &iparams);
    }
    if (!st.inst) {
        ADD_FAILURE() << "Vulkan instance creation failed:\n"
                      << lines_at_or_below(st.tlog, QV_LOG_ERROR, nullptr);
        return nullptr;
    }

    st.tlog->clear();
    qv_vulkan_params params = qv_vulkan_default_params;
    params.instance = st.inst->instance;
    params.get_proc_addr = st.inst->get_proc_addr;
    params.allow_software = true;
    qv_vulkan vk = qv_vulkan_create(log, &params);
    if (!vk) {
        ADD_FAILURE() << "Vulkan device creation failed (see the log above)";
        return nullptr;
    }
    auto *own = new vk_owner{ vk };
    *owner = own;
    return vk->gpu;
}

void vk_factory_destroy(void **owner)
{
    auto *own = static_cast<vk_owner *>(*owner);
    if (!own)
        return;
    qv_vulkan_destroy(&own->vk);
    delete own;
    *owner = nullptr;
}

int vk_factory_take_driver_messages(void *)
{
    vk_test_log *tlog = vk_state().tlog;
    if (!tlog)
        return 0;
    int n;
    {
        std::lock_guard<std::mutex> guard(tlog->mutex);
        n = tlog->validation_errors;
    }
    if (n) {
        fprintf(stderr, "validation messages:\n%s",
                lines_at_or_below(tlog, QV_LOG_WARN, "vk ").c_str());
    }
    tlog->clear();
    return n;
}

#ifdef QV_TEST_HLSL
// ---------------------------------------------------------------------------
// Vulkan through HLSL: the Vulkan GPU with every fragment and compute stage
// translated to HLSL as for Direct3D 11 and brought back, so the HLSL's
// pixels are checked on lavapipe.

struct vk_hlsl_owner {
    void *vk_owner = nullptr;
    hlsl_route *route = nullptr;
};

// Prints how many stages went through HLSL once every test has run.
class hlsl_count_env : public ::testing::Environment {
public:
    void TearDown() override
    {
        fprintf(stderr, "HLSL route: %d stages translated, %d refused or failed\n",
                hlsl_route_total_translated(), hlsl_route_total_failed());
    }
};

[[maybe_unused]] ::testing::Environment *const hlsl_env =
    ::testing::AddGlobalTestEnvironment(new hlsl_count_env);

qv_gpu vk_hlsl_factory_create(qv_log log, void **owner)
{
    *owner = nullptr;
    auto *own = new vk_hlsl_owner;
    qv_gpu gpu = vk_factory_create(log, &own->vk_owner);
    if (!gpu) {
        delete own;
        return nullptr;
    }
    own->route = hlsl_route_install(gpu, log);
    if (!own->route) {
        ADD_FAILURE() << "the HLSL route could not be installed";
        vk_factory_destroy(&own->vk_owner);
        delete own;
        return nullptr;
    }
    *owner = own;
    return gpu;
}

void vk_hlsl_factory_destroy(void **owner)
{
    auto *own = static_cast<vk_hlsl_owner *>(*owner);
    if (!own)
        return;
    hlsl_route_remove(&own->route);
    vk_factory_destroy(&own->vk_owner);
    delete own;
    *owner = nullptr;
}

int vk_hlsl_factory_take_driver_messages(void *)
{
    return vk_factory_take_driver_messages(nullptr);
}
#endif

// ---------------------------------------------------------------------------
// OpenGL: a fresh EGL context and GPU for every test. The library logs through
// a logger of its own that counts the driver's debug messages; the lines of
// warning level and above are printed when they are taken.

struct gl_owner {
    gl_test_context ctx;
    gl_test_log tlog{ QV_LOG_WARN };
    qv_opengl gl = nullptr;
    explicit gl_owner(gl_api api) : ctx(api) {}
};

qv_gpu gl_factory_create(gl_api api, void **owner)
{
    *owner = nullptr;
    auto *own = new gl_owner(api);
    if (!own->ctx.ok) {
        delete own;
        return nullptr;
    }
    qv_opengl_params params = gl_test_params(own->ctx);
    own->gl = qv_opengl_create(own->tlog.log, &params);
    if (!own->gl) {
        ADD_FAILURE() << "OpenGL context creation failed:\n" << own->tlog.dump();
        delete own;
        return nullptr;
    }
    *owner = own;
    return own->gl->gpu;
}

qv_gpu gl45_factory_create(qv_log, void **owner)
{
    return gl_factory_create(gl_api::gl45, owner);
}

qv_gpu gles32_factory_create(qv_log, void **owner)
{
    return gl_factory_create(gl_api::gles32, owner);
}

void gl_factory_destroy(void **owner)
{
    auto *own = static_cast<gl_owner *>(*owner);
    if (!own)
        return;
    qv_opengl_destroy(&own->gl);
    // Kept until the messages are taken.
}

int gl_factory_take_driver_messages(void *owner)
{
    auto *own = static_cast<gl_owner *>(owner);
    if (!own)
        return 0;
    int n = own->tlog.driver_messages;
    for (const auto &[level, text] : own->tlog.lines) {
        if (level <= QV_LOG_WARN)
            fprintf(stderr, "%s\n", text.c_str());
    }
    delete own;
    return n;
}

} // namespace

const std::vector<gpu_factory> &gpu_factories(void)
{
    static const std::vector<gpu_factory> factories = {
        { "vulkan", vk_factory_create, vk_factory_destroy, vk_factory_take_driver_messages },
#ifdef QV_TEST_HLSL
        { "vulkan_hlsl", vk_hlsl_factory_create, vk_hlsl_factory_destroy,
          vk_hlsl_factory_take_driver_messages },
#endif
        { "opengl", gl45_factory_create, gl_factory_destroy, gl_factory_take_driver_messages },
        { "gles", gles32_factory_create, gl_factory_destroy, gl_factory_take_driver_messages },
    };
    return factories;
}

void GpuTest::SetUp()
{
    // Lines of warning level and above reach standard error.
    qv_log_params params = {};
    params.log_cb = qv_log_simple;
    params.log_level = QV_LOG_WARN;
    log = qv_log_create(&params);
    const gpu_factory &factory = GetParam();
    gpu = factory.create(log, &owner);
    if (!gpu)
        GTEST_SKIP() << factory.name << " is not available here";
}

void GpuTest::TearDown()
{
    const gpu_factory &factory = GetParam();
    if (gpu) {
        factory.destroy(&owner);
        gpu = nullptr;
        EXPECT_EQ(factory.take_driver_messages(owner), 0)
            << "the driver reported problems (printed above)";
    }
    qv_log_destroy(&log);
}
