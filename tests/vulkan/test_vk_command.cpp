// The command layer: polling, callbacks, submission and failure handling
// against mocked entry points; the synchronisation step as a table and as a
// property over random use sequences; a failed submission on lavapipe.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vulkan/command.h"
#include "vulkan/common.h"
#include "vulkan/vk_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Mocked device

struct mock_submission {
    VkQueue queue;
    VkCommandBuffer buf;
    // The waits and signals are copied out, since the arrays behind VkSubmitInfo2 belong to the
    // caller and need to be valid during the call only.
    std::vector<VkSemaphoreSubmitInfo> waits;
    std::vector<VkSemaphoreSubmitInfo> signals;
    // The lock state at the moment of submission. By the time a test looks, the queue has been
    // unlocked again.
    bool queue_locked;
};

struct mock_device {
    // The first three fields have a fixed order: TearDown rebuilds the device from next_handle,
    // sems and submitted by position and lets the rest fall back to their defaults.
    uint64_t next_handle = 0x1000;
    std::map<VkSemaphore, uint64_t> sems; // current counter values
    std::map<VkSemaphore, uint64_t> submitted; // highest submitted signal
    std::vector<mock_submission> submits;
    // Queue family and queue index of each lock call, in call order.
    std::vector<std::pair<uint32_t, uint32_t>> lock_calls;
    bool queue_locked = false;
    bool gpu_runs_on_wait = true; // a wait with a time-out completes submitted work
    VkResult wait_result = VK_SUCCESS;
    VkResult submit_result = VK_SUCCESS;
    VkResult end_result = VK_SUCCESS;
    VkResult alloc_result = VK_SUCCESS;
    VkResult sem_result = VK_SUCCESS;
    VkResult begin_result = VK_SUCCESS;
    // When false, mock_get_proc finds no vkSignalSemaphore, so a point cannot be raised from the
    // host.
    bool has_signal_fn = true;
    int live_bufs = 0;
    int live_pools = 0;
};

// The Vulkan entry points get no user pointer, so they reach the mock through this global. SetUp
// points it at the fixture's device and TearDown clears it, which means one fixture can be active
// at a time.
mock_device *M = nullptr;

// Counts up from 0x1000, so a handle is neither null nor handed out twice within a test. The
// counter survives the reset in TearDown for that reason.
template <typename T>
T fake_handle()
{
    return reinterpret_cast<T>(static_cast<uintptr_t>(M->next_handle++));
}

// Encodes family and index in the handle, so tests can tell queues apart: family 3, index 1 gives
// 0x100 + 48 + 1 = 0x131. This stays unique for indices below 16.
VKAPI_ATTR void VKAPI_CALL mock_get_device_queue(VkDevice, uint32_t qf, uint32_t idx, VkQueue *q)
{
    *q = reinterpret_cast<VkQueue>(static_cast<uintptr_t>(0x100 + qf * 16 + idx));
}

VKAPI_ATTR VkResult VKAPI_CALL mock_create_pool(VkDevice, const VkCommandPoolCreateInfo *info,
                                                const VkAllocationCallbacks *, VkCommandPool *out)
{
    // Commands are begun again after they retire. Vulkan allows that for a single buffer only if
    // its pool was created with the reset flag.
    EXPECT_EQ(info->flags, (VkCommandPoolCreateFlags) (VK_COMMAND_POOL_CREATE_TRANSIENT_BIT |
                                                       VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT));
    *out = fake_handle<VkCommandPool>();
    M->live_pools++;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL mock_destroy_pool(VkDevice, VkCommandPool, const VkAllocationCallbacks *)
{
    M->live_pools--;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_alloc_bufs(VkDevice, const VkCommandBufferAllocateInfo *info,
                                               VkCommandBuffer *out)
{
    // A forced failure returns before the count goes up, so live_bufs counts just the buffers that
    // were really handed out.
    if (M->alloc_result != VK_SUCCESS)
        return M->alloc_result;
    EXPECT_EQ(info->level, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    EXPECT_EQ(info->commandBufferCount, 1u);
    *out = fake_handle<VkCommandBuffer>();
    M->live_bufs++;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL mock_free_bufs(VkDevice, VkCommandPool, uint32_t n, const VkCommandBuffer *)
{
    M->live_bufs -= (int) n;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_create_sem(VkDevice, const VkSemaphoreCreateInfo *info,
                                               const VkAllocationCallbacks *, VkSemaphore *out)
{
    if (M->sem_result != VK_SUCCESS)
        return M->sem_result;
    // Looks at the first chained structure only, so the timeline type info has to come directly
    // after the create info. The initial value must be 0, because the mock starts its counter
    // there.
    auto *type = static_cast<const VkSemaphoreTypeCreateInfo *>(info->pNext);
    EXPECT_TRUE(type && type->sType == VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO &&
                type->semaphoreType == VK_SEMAPHORE_TYPE_TIMELINE && type->initialValue == 0);
    *out = fake_handle<VkSemaphore>();
    M->sems[*out] = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL mock_destroy_sem(VkDevice, VkSemaphore sem, const VkAllocationCallbacks *)
{
    // erase returns 0 for an unknown handle, so destroying a semaphore twice fails here.
    // Semaphores that remain in the map are what TearDown reports as leaked.
    EXPECT_EQ(M->sems.erase(sem), 1u);
}

VKAPI_ATTR VkResult VKAPI_CALL mock_begin(VkCommandBuffer, const VkCommandBufferBeginInfo *info)
{
    // One-time submit means that a buffer has to be recorded anew before it is submitted again.
    EXPECT_EQ(info->flags, (VkCommandBufferUsageFlags) VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    return M->begin_result;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_end(VkCommandBuffer)
{
    return M->end_result;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_submit(VkQueue queue, uint32_t n, const VkSubmitInfo2 *info,
                                           VkFence fence)
{
    // One batch per call and no fence: completion is followed through the timeline semaphore that
    // the batch signals.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(fence, VK_NULL_HANDLE);
    // A failed submission leaves no trace: nothing is added to submits, and its signals are not
    // noted in submitted, so a later wait for such a point cannot succeed by itself.
    if (M->submit_result != VK_SUCCESS)
        return M->submit_result;
    mock_submission s{};
    s.queue = queue;
    EXPECT_EQ(info->commandBufferInfoCount, 1u);
    s.buf = info->pCommandBufferInfos[0].commandBuffer;
    s.waits.assign(info->pWaitSemaphoreInfos, info->pWaitSemaphoreInfos + info->waitSemaphoreInfoCount);
    s.signals.assign(info->pSignalSemaphoreInfos,
                     info->pSignalSemaphoreInfos + info->signalSemaphoreInfoCount);
    s.queue_locked = M->queue_locked;
    // Submitting only notes how far a semaphore may advance. The counter in sems moves later, in
    // mock_wait, in mock_signal or by a test writing to it.
    for (const auto &sig : s.signals)
        M->submitted[sig.semaphore] = std::max(M->submitted[sig.semaphore], sig.value);
    M->submits.push_back(s);
    return VK_SUCCESS;
}

// Stands in for the GPU's progress and does not block. A point that was reached, or that was
// submitted and is waited for with a non-zero time-out, succeeds; what remains returns VK_TIMEOUT
// at once.
VKAPI_ATTR VkResult VKAPI_CALL mock_wait(VkDevice, const VkSemaphoreWaitInfo *info, uint64_t timeout)
{
    EXPECT_EQ(info->semaphoreCount, 1u);
    if (M->wait_result != VK_SUCCESS)
        return M->wait_result;
    VkSemaphore sem = info->pSemaphores[0];
    uint64_t value = info->pValues[0];
    if (M->sems[sem] >= value)
        return VK_SUCCESS;
    // A zero time-out is a mere query and must not complete work. The check against submitted
    // keeps a point that no submission signals out of reach, so waiting for it shows up as a
    // time-out.
    if (timeout && M->gpu_runs_on_wait && M->submitted[sem] >= value) {
        M->sems[sem] = value;
        return VK_SUCCESS;
    }
    return VK_TIMEOUT;
}

VKAPI_ATTR VkResult VKAPI_CALL mock_signal(VkDevice, const VkSemaphoreSignalInfo *info)
{
    // Vulkan requires a host signal to raise the counter, so a value equal to the current one is
    // rejected as well.
    EXPECT_GT(info->value, M->sems[info->semaphore]);
    M->sems[info->semaphore] = info->value;
    return VK_SUCCESS;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL mock_get_proc(VkDevice, const char *name)
{
    if (M->has_signal_fn && std::string(name) == "vkSignalSemaphore")
        return reinterpret_cast<PFN_vkVoidFunction>(mock_signal);
    return nullptr;
}

// The device arrives through queue_ctx and not through M. Locking a queue that is already locked
// fails the test, as does unlocking a free one in the counterpart below.
void mock_lock_queue(void *ctx, uint32_t qf, uint32_t qidx)
{
    auto *dev = static_cast<mock_device *>(ctx);
    EXPECT_FALSE(dev->queue_locked);
    dev->queue_locked = true;
    dev->lock_calls.emplace_back(qf, qidx);
}

void mock_unlock_queue(void *ctx, uint32_t, uint32_t)
{
    auto *dev = static_cast<mock_device *>(ctx);
    EXPECT_TRUE(dev->queue_locked);
    dev->queue_locked = false;
}

// A log that keeps its lines.
struct line_log {
    qv_log log = nullptr;
    std::vector<std::pair<int, std::string>> lines;

    static void cb(void *priv, int level, const char *msg)
    {
        static_cast<line_log *>(priv)->lines.emplace_back(level, msg);
    }
    // The logger keeps `this` as its callback argument, so a line_log must stay at one address for
    // as long as its logger exists. Trace level lets the quietest messages through, which the
    // queue rotation test looks for.
    line_log()
    {
        qv_log_params params{};
        params.log_cb = cb;
        params.log_priv = this;
        params.log_level = QV_LOG_TRACE;
        log = qv_log_create(&params);
    }
    ~line_log() { qv_log_destroy(&log); }
    // A negative level matches lines of any level.
    bool contains(const std::string &text, int level = -1) const
    {
        for (const auto &[lvl, line] : lines) {
            if ((level < 0 || lvl == level) && line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

// Runs the real command code against a vk_ctx whose entry points are the mocks above. Tests make
// the GPU finish by writing counters into dev.sems, then poll and compare `ran` with the expected
// callback order.
class CommandMock : public ::testing::Test {
protected:
    void SetUp() override
    {
        M = &dev;
        // The context comes from the qv allocator because it also serves as the allocation parent,
        // as in the append to vk->pools below. Its C++ members still need the placement new, and
        // TearDown the matching destructor call.
        vk = new (qv_zalloc(nullptr, sizeof(vk_ctx))) vk_ctx();
        vk->log = log.log;
        vk->dev = reinterpret_cast<VkDevice>(static_cast<uintptr_t>(0xde7));
        vk->GetDeviceQueue = mock_get_device_queue;
        vk->CreateCommandPool = mock_create_pool;
        vk->DestroyCommandPool = mock_destroy_pool;
        vk->AllocateCommandBuffers = mock_alloc_bufs;
        vk->FreeCommandBuffers = mock_free_bufs;
        vk->CreateSemaphore = mock_create_sem;
        vk->DestroySemaphore = mock_destroy_sem;
        vk->BeginCommandBuffer = mock_begin;
        vk->EndCommandBuffer = mock_end;
        vk->QueueSubmit2KHR = mock_submit;
        vk->WaitSemaphores = mock_wait;
        vk->GetDeviceProcAddr = mock_get_proc;
        vk->lock_queue_fn = mock_lock_queue;
        vk->unlock_queue_fn = mock_unlock_queue;
        vk->queue_ctx = &dev;

        VkQueueFamilyProperties props{};
        props.queueFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
        props.queueCount = 2;
        // Family 3 with two queues. The tests rely on both numbers, in the recorded lock calls and
        // in the rotation's "QF 3: 1/2".
        pool = vk_cmdpool_create(vk, 3, 2, props);
        ASSERT_NE(pool, nullptr);
        // The pool has to be listed in the context: TearDown destroys the pools it finds there,
        // and vk_rotate_queues is given nothing but the context.
        qv_array_append(vk, vk->pools, pool);
    }

    void TearDown() override
    {
        // Handles, counters and submitted points are kept, since pending commands and live
        // semaphores still refer to them. With gpu_runs_on_wait back to true, the wait below can
        // finish what a test left pending.
        dev = mock_device{ dev.next_handle, dev.sems, dev.submitted }; // every call succeeds again
        vk_wait_idle(vk);
        EXPECT_EQ(vk->cmds_pending.num, 0);
        for (vk_cmdpool *p : vk->pools)
            vk_cmdpool_destroy(vk, p);
        // Checked after the pools are gone, since the semaphores belong to the pools' commands and
        // are released with them.
        EXPECT_TRUE(dev.sems.empty()) << "semaphores leaked";
        vk->~vk_ctx();
        qv_free(vk);
        // Cleared last, because destroying the pools still calls entry points that go through M.
        M = nullptr;
    }

    // A begun and submitted command with `n` callbacks appending "<tag><i>".
    vk_cmd *submit_with_callbacks(const char *tag, int n)
    {
        vk_cmd *cmd = vk_cmd_begin(vk, pool, tag);
        EXPECT_NE(cmd, nullptr);
        for (int i = 0; i < n; i++)
            add_record(cmd, std::string(tag) + std::to_string(i));
        // vk_cmd_submit clears the caller's pointer. The command itself lives on in the pending
        // list and later in the pool, so tests can still read its sync point through this copy.
        vk_cmd *keep = cmd;
        EXPECT_TRUE(vk_cmd_submit(vk, &cmd));
        EXPECT_EQ(cmd, nullptr);
        return keep;
    }

    // The argument of one callback. With nested_poll set, the callback polls again from within,
    // which is how re-entry is tested.
    struct record {
        CommandMock *test;
        std::string name;
        bool nested_poll;
    };

    static void record_cb(void *priv, void *arg)
    {
        auto *t = static_cast<CommandMock *>(priv);
        auto *r = static_cast<record *>(arg);
        // The name is noted before the nested poll, so `ran` shows the order in which callbacks
        // start, even when an inner poll runs further ones.
        t->ran.push_back(r->name);
        if (r->nested_poll)
            vk_poll_commands(t->vk, 0);
    }

    record *add_record(vk_cmd *cmd, const std::string &name)
    {
        // Allocated one by one because the command keeps the address until its callback runs.
        // Elements stored directly in the vector would move when it grows.
        records.push_back(new record{ this, name, false });
        vk_cmd_callback(cmd, record_cb, this, records.back());
        return records.back();
    }

    // Sets the counter directly, as if the GPU had finished up to that value, without any wait
    // taking part.
    void complete(const vk_cmd *cmd, uint64_t value)
    {
        dev.sems[cmd->sync.sem] = value;
    }

    // The records are freed here and not in TearDown, whose vk_wait_idle may still run callbacks
    // that read them.
    ~CommandMock() override
    {
        for (record *r : records)
            delete r;
    }

    mock_device dev;
    line_log log;
    vk_ctx *vk = nullptr;
    vk_cmdpool *pool = nullptr;
    std::vector<std::string> ran;
    std::vector<record *> records;
};

// Which callback polls again, by position in "a0 a1 a2 b0 b1 c0"; -1: none.
class CommandNestedPoll : public CommandMock, public ::testing::WithParamInterface<int> {};

TEST_P(CommandNestedPoll, CallbacksRunOnceInSubmissionOrder)
{
    const std::vector<std::string> expected = { "a0", "a1", "a2", "b0", "b1", "c0" };
    submit_with_callbacks("a", 3);
    submit_with_callbacks("b", 2);
    submit_with_callbacks("c", 1);
    // Records are kept in the order they were added, so parameter 3 selects "b0".
    if (GetParam() >= 0)
        records[GetParam()]->nested_poll = true;

    // With this off, a wait cannot complete anything by itself. The commands are finished by the
    // counters written below, which leaves the poll with only the running of callbacks.
    dev.gpu_runs_on_wait = false;
    // The first signal of a submission is the command's own point, so this marks all three
    // commands as finished.
    for (const auto &s : dev.submits)
        dev.sems[s.signals[0].semaphore] = s.signals[0].value;

    // With parameter 3, "b0" polls while the outer poll is still at work on the same list.
    // Whichever of the two runs the rest, b1 and c0 must follow once and in order.
    EXPECT_TRUE(vk_poll_commands(vk, 0));
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(vk->cmds_pending.num, 0);
    // Nothing is pending any more, so the second poll reports no progress and must not repeat a
    // callback.
    EXPECT_FALSE(vk_poll_commands(vk, 0));
    EXPECT_EQ(ran, expected);
}

// -1 is the plain run without a nested poll; 0 to 5 cover the six callbacks.
INSTANTIATE_TEST_SUITE_P(Position, CommandNestedPoll, ::testing::Values(-1, 0, 1, 2, 3, 4, 5));

TEST_F(CommandMock, PollStopsAtTheUnfinishedOldest)
{
    vk_cmd *a = submit_with_callbacks("a", 1);
    vk_cmd *b = submit_with_callbacks("b", 1);
    // The newer command finishes first, which is possible because a and b have separate
    // semaphores. Its callback is held back until a is done, so that callbacks keep submission
    // order.
    complete(b, b->sync.value);

    EXPECT_FALSE(vk_poll_commands(vk, 0));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(vk->cmds_pending.num, 2);

    complete(a, a->sync.value);
    EXPECT_TRUE(vk_poll_commands(vk, 0));
    EXPECT_EQ(ran, (std::vector<std::string>{ "a0", "b0" }));
}

TEST_F(CommandMock, WaitErrorsCountAsCompletion)
{
    submit_with_callbacks("a", 2);
    // The error comes back even for a zero time-out, where an unfinished command would give
    // VK_TIMEOUT. Treating it as completion lets the callbacks run after a device loss, where the
    // point might otherwise never be reached.
    dev.wait_result = VK_ERROR_DEVICE_LOST;
    EXPECT_TRUE(vk_poll_commands(vk, 0));
    EXPECT_EQ(ran, (std::vector<std::string>{ "a0", "a1" }));
    EXPECT_TRUE(log.contains("VK_ERROR_DEVICE_LOST", QV_LOG_ERROR));
}

TEST_F(CommandMock, DeviceCallbackRunsAfterEverythingSubmitted)
{
    record none{ this, "idle", false };
    // Nothing is pending, so the callback runs inside this call, and a record on the stack is
    // enough.
    vk_dev_callback(vk, record_cb, this, &none);
    EXPECT_EQ(ran, (std::vector<std::string>{ "idle" }));

    vk_cmd *a = submit_with_callbacks("a", 1);
    vk_cmd *b = submit_with_callbacks("b", 1);
    record after{ this, "dev", false };
    // With a and b pending, the callback has to wait for the last one submitted. Completing a runs
    // "a0" alone; completing b then runs "b0" and, after it, "dev".
    vk_dev_callback(vk, record_cb, this, &after);

    complete(a, a->sync.value);
    vk_poll_commands(vk, 0);
    EXPECT_EQ(ran, (std::vector<std::string>{ "idle", "a0" }));
    complete(b, b->sync.value);
    vk_poll_commands(vk, 0);
    EXPECT_EQ(ran, (std::vector<std::string>{ "idle", "a0", "b0", "dev" }));
}

TEST_F(CommandMock, SubmitCarriesWaitsAndSignalsUnderTheQueueLock)
{
    vk_cmd *cmd = vk_cmd_begin(vk, pool, nullptr);
    ASSERT_NE(cmd, nullptr);
    // Copied now, as the submission clears cmd. The value is 1 because a new semaphore starts at 0
    // and the first use signals the next number.
    const vk_sync own = cmd->sync;
    EXPECT_EQ(own.value, 1u);
    // A semaphore made from a bare handle. It is not entered in dev.sems, so it does not count as
    // leaked at the end.
    const vk_sync other{ fake_handle<VkSemaphore>(), 7 };
    vk_cmd_dep(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, other);
    const VkCommandBuffer buf = cmd->buf;
    ASSERT_TRUE(vk_cmd_submit(vk, &cmd));

    ASSERT_EQ(dev.submits.size(), 1u);
    const mock_submission &s = dev.submits[0];
    // Two different moments: the submission saw the queue locked, and after vk_cmd_submit has
    // returned it is free again.
    EXPECT_TRUE(s.queue_locked);
    EXPECT_FALSE(dev.queue_locked);
    EXPECT_EQ(dev.lock_calls, (std::vector<std::pair<uint32_t, uint32_t>>{ { 3, 0 } }));
    EXPECT_EQ(s.queue, pool->queues[0]);
    EXPECT_EQ(s.buf, buf);
    ASSERT_EQ(s.waits.size(), 1u);
    EXPECT_EQ(s.waits[0].semaphore, other.sem);
    EXPECT_EQ(s.waits[0].value, 7u);
    EXPECT_EQ(s.waits[0].stageMask, VK_PIPELINE_STAGE_2_COPY_BIT);
    ASSERT_EQ(s.signals.size(), 1u);
    EXPECT_EQ(s.signals[0].semaphore, own.sem);
    EXPECT_EQ(s.signals[0].value, own.value);
    EXPECT_EQ(s.signals[0].stageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    EXPECT_TRUE(log.contains("Submitting command"));
    EXPECT_TRUE(log.contains("    waits on semaphore"));
}

TEST_F(CommandMock, TwoSignalsOfOneSemaphoreKeepTheHigher)
{
    vk_cmd *cmd = vk_cmd_begin(vk, pool, nullptr);
    ASSERT_NE(cmd, nullptr);
    const vk_sync ext5{ fake_handle<VkSemaphore>(), 5 };
    vk_cmd_sig(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, ext5);
    vk_cmd_sig(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, vk_sync{ ext5.sem, 9 });
    ASSERT_TRUE(vk_cmd_submit(vk, &cmd));

    const auto &sigs = dev.submits.at(0).signals;
    // The command's own point and one entry for ext5.sem, not two. The second call replaced value
    // and stage, so 9 stands with the fragment stage alone and the copy stage is not merged in.
    ASSERT_EQ(sigs.size(), 2u);
    EXPECT_EQ(sigs[1].semaphore, ext5.sem);
    EXPECT_EQ(sigs[1].value, 9u);
    EXPECT_EQ(sigs[1].stageMask, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT);
}

TEST_F(CommandMock, LowerSecondSignalIsAnInternalError)
{
    vk_cmd *cmd = vk_cmd_begin(vk, pool, nullptr);
    ASSERT_NE(cmd, nullptr);
    // The command's own point is already in its signal list. Adding the same value again breaks
    // the rule that a repeated signal must be higher, as equal is not enough.
    const vk_sync sig{ cmd->sync.sem, cmd->sync.value };
    EXPECT_DEATH(vk_cmd_sig(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, sig),
                 "sig.value > cmd->sigs.elem\\[i\\].value");
    // The death check ran in a child process, so this command is unchanged here and can still be
    // submitted.
    ASSERT_TRUE(vk_cmd_submit(vk, &cmd));
}

TEST_F(CommandMock, BeginRecyclesLastInFirstOut)
{
    vk_cmd *a = submit_with_callbacks("a", 0);
    vk_cmd *b = submit_with_callbacks("b", 0);
    const uint64_t b_value = b->sync.value;
    // Retires a and then b, so b is the last one put back into the pool and the first one taken
    // out.
    vk_wait_idle(vk);

    vk_cmd *next = vk_cmd_begin(vk, pool, nullptr);
    EXPECT_EQ(next, b);
    // A reused command keeps its semaphore and moves on by one, here from 1 to 2, since a timeline
    // value may not repeat. Old waits are dropped, and the signal list starts again with the new
    // point alone.
    EXPECT_EQ(next->sync.value, b_value + 1);
    EXPECT_EQ(next->deps.num, 0);
    ASSERT_EQ(next->sigs.num, 1);
    EXPECT_EQ(next->sigs[0].value, b_value + 1);
    vk_cmd *again = vk_cmd_begin(vk, pool, nullptr);
    EXPECT_EQ(again, a);
    EXPECT_TRUE(vk_cmd_submit(vk, &next));
    EXPECT_TRUE(vk_cmd_submit(vk, &again));
}

TEST_F(CommandMock, RotationMovesEveryPoolToItsNextQueue)
{
    // Two queues, so the third command is back on the first one. A command takes the queue that is
    // current when it begins, and the lock call must name that same index.
    const VkQueue expected[] = { pool->queues[0], pool->queues[1], pool->queues[0] };
    for (int i = 0; i < 3; i++) {
        vk_cmd *cmd = vk_cmd_begin(vk, pool, nullptr);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->queue, expected[i]);
        EXPECT_EQ(cmd->qindex, i % 2);
        ASSERT_TRUE(vk_cmd_submit(vk, &cmd));
        EXPECT_EQ(dev.lock_calls.back(), std::make_pair(3u, (uint32_t) (i % 2)));
        vk_rotate_queues(vk);
    }
    EXPECT_TRUE(log.contains("QF 3: 1/2", QV_LOG_TRACE));
    EXPECT_TRUE(log.contains("QF 3: 0/2", QV_LOG_TRACE));
}

TEST_F(CommandMock, NullCommandSubmitsAsSuccess)
{
    vk_cmd *cmd = nullptr;
    // A null command counts as having nothing to submit: the call succeeds without reaching the
    // queue.
    EXPECT_TRUE(vk_cmd_submit(vk, &cmd));
    EXPECT_TRUE(dev.submits.empty());
}

struct submit_failure {
    const char *name;
    // Points to the result field that the test overwrites, so one test body covers a failure at
    // the end of recording and one at submission.
    VkResult mock_device::*result;
    const char *line;
};

class CommandFailedSubmit : public CommandMock,
                            public ::testing::WithParamInterface<submit_failure> {};

TEST_P(CommandFailedSubmit, RunsCallbacksReusesTheCommandAndSignalsItsPoint)
{
    vk_cmd *cmd = vk_cmd_begin(vk, pool, nullptr);
    ASSERT_NE(cmd, nullptr);
    add_record(cmd, "cb0");
    add_record(cmd, "cb1");
    vk_cmd *failed_cmd = cmd;
    // The point that others may already have recorded as a dependency. The failed submission will
    // not signal it, so the backend has to raise the counter from the host.
    const vk_sync lost = cmd->sync;

    dev.*(GetParam().result) = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    EXPECT_FALSE(vk_cmd_submit(vk, &cmd));
    // Restored at once, because the command is begun and submitted again below.
    dev.*(GetParam().result) = VK_SUCCESS;

    EXPECT_EQ(cmd, nullptr);
    // The callbacks run although the work did not. Whatever waits for them would otherwise be left
    // hanging, as the command does not become pending.
    EXPECT_EQ(ran, (std::vector<std::string>{ "cb0", "cb1" }));
    EXPECT_TRUE(vk->failed);
    EXPECT_TRUE(log.contains(GetParam().line, QV_LOG_ERROR));
    EXPECT_EQ(vk->cmds_pending.num, 0);
    // Whoever recorded the lost point must not wait for it forever.
    EXPECT_GE(dev.sems[lost.sem], lost.value);

    vk_cmd *next = vk_cmd_begin(vk, pool, nullptr);
    // The failed command goes back to the pool and is handed out next, with its callbacks gone and
    // a point above the lost one: if 1 was lost, it now signals 2.
    EXPECT_EQ(next, failed_cmd);
    EXPECT_EQ(next->callbacks.num, 0);
    ASSERT_EQ(next->sigs.num, 1);
    EXPECT_GT(next->sync.value, lost.value);
    // Waiting for the lost point must remain legal, since it was signalled from the host. The
    // earlier callbacks do not run again, so the count stays at 2.
    vk_cmd_dep(next, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, lost);
    ASSERT_TRUE(vk_cmd_submit(vk, &next));
    EXPECT_EQ(ran.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Stage, CommandFailedSubmit,
    ::testing::Values(submit_failure{ "End", &mock_device::end_result, "EndCommandBuffer" },
                      submit_failure{ "Submit", &mock_device::submit_result, "vkQueueSubmit2: " }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CommandMock, FailedSubmitWithoutHostSignalLogsTheLostPoint)
{
    dev.has_signal_fn = false;
    vk_cmd *cmd = vk_cmd_begin(vk, pool, nullptr);
    ASSERT_NE(cmd, nullptr);
    dev.submit_result = VK_ERROR_DEVICE_LOST;
    EXPECT_FALSE(vk_cmd_submit(vk, &cmd));
    dev.submit_result = VK_SUCCESS;
    // Without vkSignalSemaphore the lost point cannot be raised from the host, so the log has to
    // say that waiting for it will not end.
    EXPECT_TRUE(log.contains("stays unsignalled", QV_LOG_ERROR));
}

struct begin_failure {
    const char *name;
    // Selects which of the three steps of vk_cmd_begin fails: allocation, semaphore creation or
    // the begin call.
    VkResult mock_device::*result;
};

class CommandFailedBegin : public CommandMock,
                           public ::testing::WithParamInterface<begin_failure> {};

TEST_P(CommandFailedBegin, FailsMarksFailedAndLeaksNothing)
{
    dev.*(GetParam().result) = VK_ERROR_OUT_OF_HOST_MEMORY;
    EXPECT_EQ(vk_cmd_begin(vk, pool, "x"), nullptr);
    dev.*(GetParam().result) = VK_SUCCESS;
    EXPECT_TRUE(vk->failed);
    // Whatever the steps before the failing one created has to be undone: no buffer and no
    // semaphore may remain, whichever step it was.
    EXPECT_EQ(dev.live_bufs, 0);
    EXPECT_TRUE(dev.sems.empty());
    EXPECT_TRUE(log.contains("VK_ERROR_OUT_OF_HOST_MEMORY", QV_LOG_ERROR));
    // The context lock is free again.
    EXPECT_TRUE(vk->lock.try_lock());
    vk->lock.unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Call, CommandFailedBegin,
    ::testing::Values(begin_failure{ "Allocate", &mock_device::alloc_result },
                      begin_failure{ "Semaphore", &mock_device::sem_result },
                      begin_failure{ "Begin", &mock_device::begin_result }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CommandMock, DestroyingCommandsNeverHangs)
{
    // Pending: retired through polling, the older command's callbacks first.
    submit_with_callbacks("a", 1);
    vk_cmd *b = submit_with_callbacks("b", 1);
    // b is pending, so it has to finish first. Polling retires commands from the oldest, so a0
    // runs before b0 and a goes back to the pool.
    vk_cmd_destroy(vk, b);
    EXPECT_EQ(ran, (std::vector<std::string>{ "a0", "b0" }));
    EXPECT_EQ(vk->cmds_pending.num, 0);

    // Still recording: its point will never be signalled, so no wait.
    dev.gpu_runs_on_wait = false;
    // Takes a out of the pool again. Destroying it leaves no buffer and no pooled command, which
    // the last two checks confirm. A wait for its point would get VK_TIMEOUT each time, because it
    // is not submitted.
    vk_cmd *rec = vk_cmd_begin(vk, pool, nullptr);
    ASSERT_NE(rec, nullptr);
    add_record(rec, "r0");
    vk_cmd_destroy(vk, rec);
    EXPECT_EQ(ran.back(), "r0");
    EXPECT_EQ(dev.live_bufs, 0);
    EXPECT_EQ(pool->cmds.num, 0);
}

// ---------------------------------------------------------------------------
// The synchronisation step

constexpr VkPipelineStageFlags2 COPY = VK_PIPELINE_STAGE_2_COPY_BIT;
constexpr VkPipelineStageFlags2 FRAG = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
constexpr VkPipelineStageFlags2 COMP = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
// TW and SW are the writes and SR is the read, so the access of a table row tells which kind of
// use it is.
constexpr VkAccessFlags2 TW = VK_ACCESS_2_TRANSFER_WRITE_BIT;
constexpr VkAccessFlags2 SR = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
constexpr VkAccessFlags2 SW = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;

// The offset keeps queue 0 from becoming a null handle, which zeroed state could be mistaken for.
VkQueue fake_queue(int q)
{
    return reinterpret_cast<VkQueue>(static_cast<uintptr_t>(0x500 + q));
}

// One use by its own command; the expected source scope and the uses whose
// points the command must wait for.
struct use_step {
    int queue;
    VkPipelineStageFlags2 stage;
    VkAccessFlags2 access;
    // The stage this use's barrier must wait for on its own queue. If nothing earlier there
    // matters, it is the use's own stage, which chains the barrier to the semaphore wait at that
    // stage.
    VkPipelineStageFlags2 want_stage;
    // Writes that the barrier still has to make available. It is 0 after a semaphore wait, which
    // covers memory by itself, and 0 after plain reads, where execution order is enough.
    VkAccessFlags2 want_access;
    // Step numbers of the commands whose points must be waited for. Later uses stand in for
    // earlier ones: a write on queue 1 after a write and then a read on queue 0 waits for the read
    // alone, { 1 }, as that point covers the write too.
    std::set<int> want_deps;
};

struct barrier_case {
    const char *name;
    std::vector<use_step> steps;
};

// Commands for the barrier tests: a point per command, no device.
struct fake_cmds {
    std::vector<vk_cmd *> cmds;
    vk_cmd *make(int queue, int id)
    {
        // Zeroed memory is enough here: the barrier code needs a queue, a sync point and an empty
        // list of waits.
        auto *cmd = static_cast<vk_cmd *>(qv_zalloc(nullptr, sizeof(vk_cmd)));
        cmd->queue = fake_queue(queue);
        // The step number is hidden in the semaphore handle, 0x9003 for step 3, so that step_of
        // can turn a recorded wait back into the step it refers to.
        cmd->sync.sem = reinterpret_cast<VkSemaphore>(static_cast<uintptr_t>(0x9000 + id));
        cmd->sync.value = 1;
        cmds.push_back(cmd);
        return cmd;
    }
    ~fake_cmds()
    {
        for (vk_cmd *c : cmds)
            qv_free(c);
    }
};

int step_of(const VkSemaphoreSubmitInfo &dep)
{
    return (int) (reinterpret_cast<uintptr_t>(dep.semaphore) - 0x9000);
}

class SemBarrier : public ::testing::TestWithParam<barrier_case> {};

TEST_P(SemBarrier, SourceScopeAndWaits)
{
    fake_cmds cmds;
    // One vk_sem is carried through all steps. It remembers the last write and the readers since,
    // so each expectation depends on the rows before it.
    vk_sem sem{};
    const auto &steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); i++) {
        const use_step &s = steps[i];
        vk_cmd *cmd = cmds.make(s.queue, (int) i);
        vk_sync_scope res = vk_sem_barrier(nullptr, cmd, &sem, s.stage, s.access, false);
        std::set<int> deps;
        for (const auto &d : cmd->deps) {
            deps.insert(step_of(d));
            // A wait has to block at the stage of the use itself: an earlier stage would hold back
            // unrelated work, and a later one would let the use start too soon.
            EXPECT_EQ(d.stageMask, s.stage) << "step " << i;
        }
        EXPECT_EQ(res.stage, s.want_stage) << "step " << i;
        EXPECT_EQ(res.access, s.want_access) << "step " << i;
        EXPECT_EQ(deps, s.want_deps) << "step " << i;
    }
}

// In SecondEqualReadIsCovered the write's data is made visible to the fragment stage once, so the
// repeated read gets access 0, while the compute read still needs TW. In
// ReaderBackOnARememberedQueue queue 1 reads in steps 1 and 3. The final write waits for 2 and 3,
// because the point of step 3 also covers step 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemBarrier,
    ::testing::Values(
        barrier_case{ "ReadAfterWrite",
                      { { 0, COPY, TW, COPY, 0, {} }, { 0, FRAG, SR, COPY, TW, {} } } },
        barrier_case{ "SecondEqualReadIsCovered",
                      { { 0, COPY, TW, COPY, 0, {} },
                        { 0, FRAG, SR, COPY, TW, {} },
                        { 0, FRAG, SR, COPY, 0, {} },
                        { 0, COMP, SR, COPY, TW, {} } } },
        barrier_case{ "WriteAfterReadsIsExecutionOnly",
                      { { 0, COPY, TW, COPY, 0, {} },
                        { 0, FRAG, SR, COPY, TW, {} },
                        { 0, COMP, SR, COPY, TW, {} },
                        { 0, COPY, TW, FRAG | COMP, 0, {} } } },
        barrier_case{ "WriteAfterWrite", { { 0, COPY, TW, COPY, 0, {} }, { 0, COMP, SW, COPY, TW, {} } } },
        barrier_case{ "ReadOnAnotherQueueWaitsForTheWrite",
                      { { 0, COPY, TW, COPY, 0, {} },
                        { 1, FRAG, SR, FRAG, 0, { 0 } },
                        { 1, COMP, SR, COPY, 0, {} } } },
        barrier_case{ "WriteOnAnotherQueueWaitsForTheReader",
                      { { 0, COPY, TW, COPY, 0, {} },
                        { 0, FRAG, SR, COPY, TW, {} },
                        { 1, COPY, TW, COPY, 0, { 1 } } } },
        barrier_case{ "WriteOnAnotherQueueWaitsForTheWrite",
                      { { 0, COPY, TW, COPY, 0, {} }, { 1, COMP, SW, COMP, 0, { 0 } } } },
        barrier_case{ "WriteWaitsForReadersOfEveryOtherQueue",
                      { { 0, COPY, TW, COPY, 0, {} },
                        { 1, FRAG, SR, FRAG, 0, { 0 } },
                        { 2, COMP, SR, COMP, 0, { 0 } },
                        { 2, COPY, TW, COMP, 0, { 1 } } } },
        barrier_case{ "WriteKeepsItsOwnQueuesEarlierReader",
                      { { 0, COPY, TW, COPY, 0, {} },
                        { 0, FRAG, SR, COPY, TW, {} },
                        { 1, COMP, SR, COMP, 0, { 0 } },
                        { 0, COPY, TW, FRAG, 0, { 2 } } } },
        barrier_case{ "ReaderBackOnARememberedQueue",
                      { { 0, COPY, TW, COPY, 0, {} },
                        { 1, FRAG, SR, FRAG, 0, { 0 } },
                        { 2, FRAG, SR, FRAG, 0, { 0 } },
                        { 1, COMP, SR, COPY, 0, {} },
                        { 0, COPY, TW, COPY, 0, { 2, 3 } } } },
        barrier_case{ "FreshWriteNeedsNothing", { { 0, COMP, SW, COMP, 0, {} } } }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SemBarrierTransition, TransitionCountsAsWrite)
{
    fake_cmds cmds;
    vk_sem sem{};
    vk_sem_barrier(nullptr, cmds.make(0, 0), &sem, FRAG, SR, false);
    // The same read as before, but with a transition, on another queue. Two plain reads would not
    // have to wait for each other; a transition changes the image, so it waits for the reader in
    // step 0.
    vk_sync_scope res = vk_sem_barrier(nullptr, cmds.make(1, 1), &sem, FRAG, SR, true);
    EXPECT_EQ(res.access, 0u);
    ASSERT_EQ(cmds.cmds[1]->deps.num, 1);
    EXPECT_EQ(step_of(cmds.cmds[1]->deps[0]), 0);
    // The transition takes the place of the last write, though its access is a read. Later uses
    // are then ordered after it.
    EXPECT_EQ(sem.write.sync.sem, cmds.cmds[1]->sync.sem);
    EXPECT_EQ(sem.write.access, SR);
}

// Over random use sequences on several queues, every use is ordered after
// the uses it conflicts with on other queues: through its own waits, the
// waits of earlier commands of its queue, or the queues and waits those
// points lead to (a point covers its queue's earlier commands).
TEST(SemBarrierProperty, ConflictingUsesOnOtherQueuesAreOrdered)
{
    // A fixed seed makes a failing round repeatable. The numbers are taken with % and not through
    // a distribution, whose results may differ between standard libraries.
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; round++) {
        // Two to seven queues.
        const int num_queues = 2 + (int) (rng() % 6);
        const int num_steps = 40;
        fake_cmds cmds;
        vk_sem sem{};
        std::vector<int> queue_of;
        std::vector<bool> is_write;

        // Collects the steps that are finished before `from` can run, itself included. If step 0
        // is on queue 0 and steps 1 and 2 are on queue 1, with step 1 waiting for 0, then
        // closure(2) takes 1 and 2 from their queue and reaches 0 through the wait of step 1.
        auto closure = [&](int from) {
            std::set<int> seen;
            std::vector<int> todo = { from };
            while (!todo.empty()) {
                int c = todo.back();
                todo.pop_back();
                for (int e = 0; e <= c; e++) {
                    // Earlier commands of the same queue are covered by c.
                    if (queue_of[e] != queue_of[c] || seen.count(e))
                        continue;
                    // A step's waits are followed only when it is first seen, so the search ends
                    // after at most one visit per step.
                    seen.insert(e);
                    for (const auto &d : cmds.cmds[e]->deps)
                        todo.push_back(step_of(d));
                }
            }
            return seen;
        };

        // -1 stands for no write yet.
        int last_write = -1;
        std::vector<int> reads_since;
        for (int i = 0; i < num_steps; i++) {
            const int q = (int) (rng() % num_queues);
            const bool w = rng() % 3 == 0;
            vk_cmd *cmd = cmds.make(q, i);
            // Has to be filled before closure(i) runs, which looks up the queue of step i. The
            // steps, queue_of and cmds share one index.
            queue_of.push_back(q);
            is_write.push_back(w);
            vk_sem_barrier(nullptr, cmd, &sem, w ? COMP : FRAG, w ? SW : SR, false);

            std::set<int> before = closure(i);
            std::vector<int> conflicts;
            // A read conflicts with the last write, and a write also with the reads since then.
            // Older uses need no check, as the last write was itself checked against them.
            if (last_write >= 0)
                conflicts.push_back(last_write);
            if (w)
                conflicts.insert(conflicts.end(), reads_since.begin(), reads_since.end());
            for (int c : conflicts) {
                // Conflicts on the same queue are settled by the barrier's source scope and not by
                // waits. The table test above covers those.
                if (queue_of[c] != q) {
                    ASSERT_TRUE(before.count(c))
                        << "round " << round << ": step " << i << " (queue " << q
                        << (w ? ", write" : ", read") << ") not ordered after step " << c
                        << " (queue " << queue_of[c] << ")";
                }
            }
            if (w) {
                last_write = i;
                reads_since.clear();
            } else {
                reads_since.push_back(i);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// On lavapipe: a failed submission leaves no point unsignalled.

VkQueue failing_queue = VK_NULL_HANDLE;

VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue queue, uint32_t, const VkSubmitInfo2 *, VkFence)
{
    // Remembered so that the test can prove that the replaced entry point was really called.
    failing_queue = queue;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

class CommandDevice : public VulkanTest {
protected:
    void SetUp() override
    {
        VulkanTest::SetUp();
        // A skip or fatal failure in the base SetUp returns here like a normal call, so it has to
        // be checked before a device is created.
        if (IsSkipped() || HasFatalFailure())
            return;
        // A separate device, because a test here swaps its submit entry point and leaves its
        // context marked as failed.
        own = vk_test_device(tlog->log, inst);
        ASSERT_NE(own, nullptr);
    }
    void TearDown() override
    {
        // The device was created with the base fixture's instance and logger, so it has to go
        // before the base tears those down. own is still null if SetUp returned early.
        qv_vulkan_destroy(&own);
        VulkanTest::TearDown();
    }
    qv_vulkan own = nullptr;
};

TEST_F(CommandDevice, FailedSubmitSignalsItsPointAndLaterWaitsFinish)
{
    vk_ctx *ctx = vk_ctx_of(own);
    auto counter = reinterpret_cast<PFN_vkGetSemaphoreCounterValue>(
        ctx->GetDeviceProcAddr(ctx->dev, "vkGetSemaphoreCounterValue"));
    ASSERT_NE(counter, nullptr);

    vk_cmd *cmd = vk_cmd_begin(ctx, ctx->pool_graphics, "doomed");
    ASSERT_NE(cmd, nullptr);
    const vk_sync lost = cmd->sync;
    const PFN_vkQueueSubmit2KHR real_submit = ctx->QueueSubmit2KHR;
    // Replaces just the submit call, so the semaphore and the host signal that follows the failure
    // are the driver's own. The real function is back before the next submission.
    ctx->QueueSubmit2KHR = failing_submit;
    EXPECT_FALSE(vk_cmd_submit(ctx, &cmd));
    ctx->QueueSubmit2KHR = real_submit;
    EXPECT_NE(failing_queue, VK_NULL_HANDLE);
    EXPECT_TRUE(ctx->failed);
    EXPECT_TRUE(tlog->contains("vkQueueSubmit2: VK_ERROR_OUT_OF_DEVICE_MEMORY", QV_LOG_ERROR));

    uint64_t value = 0;
    // Reads the counter from the driver itself, so this checks the real semaphore and not the
    // backend's idea of it.
    ASSERT_EQ(counter(ctx->dev, lost.sem, &value), VK_SUCCESS);
    EXPECT_GE(value, lost.value);

    // A command recorded to wait for the lost point runs to completion.
    vk_cmd *next = vk_cmd_begin(ctx, ctx->pool_graphics, "after");
    ASSERT_NE(next, nullptr);
    vk_cmd_dep(next, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, lost);
    const vk_sync done = next->sync;
    ASSERT_TRUE(vk_cmd_submit(ctx, &next));
    // If the lost point had stayed unsignalled, this command could not start. The time-out then
    // turns a hang into a failed check.
    EXPECT_TRUE(vk_poll_commands(ctx, 5000000000ull));
    ASSERT_EQ(counter(ctx->dev, done.sem, &value), VK_SUCCESS);
    EXPECT_GE(value, done.value);
}

TEST_F(CommandDevice, EmptyCommandsCompleteInOrder)
{
    vk_ctx *ctx = vk_ctx_of(own);
    std::vector<int> order;
    // A lambda without captures converts to the plain function pointer that the callback needs.
    // The list travels in priv, and the number itself is packed into the pointer arg.
    auto push = [](void *priv, void *arg) {
        static_cast<std::vector<int> *>(priv)->push_back((int) reinterpret_cast<uintptr_t>(arg));
    };
    for (int i = 0; i < 4; i++) {
        vk_cmd *cmd = vk_cmd_begin(ctx, ctx->pool_graphics, nullptr);
        ASSERT_NE(cmd, nullptr);
        vk_cmd_callback(cmd, push, &order, reinterpret_cast<void *>(static_cast<uintptr_t>(i)));
        ASSERT_TRUE(vk_cmd_submit(ctx, &cmd));
    }
    // Completes what is still pending, after which the four callbacks must have run in submission
    // order.
    vk_wait_idle(ctx);
    EXPECT_EQ(order, (std::vector<int>{ 0, 1, 2, 3 }));
    EXPECT_EQ(ctx->cmds_pending.num, 0);
    EXPECT_FALSE(ctx->failed);
}

TEST_F(CommandDevice, ConcurrentPollingRunsEveryCallbackOnce)
{
    // Recording is serialised (as the GPU's recording lock does); polling
    // runs on every thread at once.
    vk_ctx *ctx = vk_ctx_of(own);
    constexpr int threads = 4, per_thread = 100;
    // Sized once, as atomics cannot be moved by a growing vector. Each callback owns one slot, so
    // a lost callback shows as 0 and a repeated one as 2.
    std::vector<std::atomic<int>> runs(threads * per_thread);
    std::mutex recording;
    std::atomic<bool> ok{ true };
    auto count = [](void *priv, void *arg) {
        auto *r = static_cast<std::vector<std::atomic<int>> *>(priv);
        (*r)[(size_t) reinterpret_cast<uintptr_t>(arg)]++;
    };

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                {
                    // Covers one command from begin to submit. The poll comes after this scope, so
                    // threads retire commands while others are recording.
                    std::lock_guard<std::mutex> guard(recording);
                    vk_cmd *cmd = vk_cmd_begin(ctx, ctx->pool_graphics, nullptr);
                    if (!cmd) {
                        ok = false;
                        return;
                    }
                    // Unique across threads: command 5 of thread 2 counts in slot 205.
                    const uintptr_t id = (uintptr_t) (t * per_thread + i);
                    vk_cmd_callback(cmd, count, &runs, reinterpret_cast<void *>(id));
                    ok = ok && vk_cmd_submit(ctx, &cmd);
                }
                // Every third round polls with a time-out and the others only look, so waiting and
                // non-waiting polls overlap on the same pending list.
                vk_poll_commands(ctx, i % 3 ? 0 : 1000000);
            }
        });
    }
    for (std::thread &th : pool)
        th.join();
    // Retires what the threads left behind. It comes after the joins, when no more commands can be
    // added, so the counts below are final.
    vk_wait_idle(ctx);

    EXPECT_TRUE(ok);
    for (size_t i = 0; i < runs.size(); i++)
        ASSERT_EQ(runs[i].load(), 1) << "callback " << i;
    EXPECT_EQ(ctx->cmds_pending.num, 0);
}

} // namespace
