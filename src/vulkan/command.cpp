// The command layer: pools, commands with their timeline semaphores, waits,
// signals, completion callbacks, polling in submission order, and the
// per-resource synchronisation step.
#include "command.h"

#include <cassert>
#include <cinttypes>

#include "utils.h"

namespace {

void destroy_cmd_record(vk_ctx *vk, vk_cmd *cmd)
{
    if (cmd->sync.sem)
        vk->DestroySemaphore(vk->dev, cmd->sync.sem, QV_VK_ALLOC);
    if (cmd->buf)
        vk->FreeCommandBuffers(vk->dev, cmd->pool->pool, 1, &cmd->buf);
    qv_free(cmd);
}

// Runs callbacks under the shared cursor: first what an outer run (that a
// callback interrupted by polling again) left, then `cmd`'s own. The cursor
// moves before each call, so a nested run never repeats a callback.
void run_callbacks(vk_ctx *vk, vk_cmd *cmd)
{
    while (vk->cb_left > 0) {
        const vk_callback *cb = vk->cb_next++;
        vk->cb_left--;
        cb->run(cb->priv, cb->arg);
    }

    vk->cb_next = cmd->callbacks.elem;
    vk->cb_left = cmd->callbacks.num;
    while (vk->cb_left > 0) {
        const vk_callback *cb = vk->cb_next++;
        vk->cb_left--;
        cb->run(cb->priv, cb->arg);
    }
    vk->cb_next = nullptr;
}

// Back to the pool's recycled list, keeping the arrays' memory.
void recycle_cmd(vk_cmd *cmd)
{
    cmd->callbacks.num = 0;
    cmd->deps.num = 0;
    cmd->sigs.num = 0;
    qv_array_append(cmd->pool, cmd->pool->cmds, cmd);
}

// A command that will never be submitted leaves its timeline point
// unsignalled, and whoever recorded that point (resources, later commands)
// would wait for it forever: signal it from the host instead.
void signal_lost_point(vk_ctx *vk, vk_cmd *cmd)
{
    if (!cmd->sync.sem || !vk->GetDeviceProcAddr)
        return;
    auto signal = reinterpret_cast<PFN_vkSignalSemaphore>(
        vk->GetDeviceProcAddr(vk->dev, "vkSignalSemaphore"));
    if (!signal) {
        QV_ERR(vk->log, "vkSignalSemaphore unavailable, timeline point %" PRIu64
               " of semaphore 0x%" PRIx64 " stays unsignalled!", cmd->sync.value,
               (uint64_t) cmd->sync.sem);
        return;
    }
    VkSemaphoreSignalInfo sinfo{};
    sinfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
    sinfo.semaphore = cmd->sync.sem;
    sinfo.value = cmd->sync.value;
    VK_CALL(vk->log, signal(vk->dev, &sinfo));
}

int find_cmd(const qv_array<vk_cmd *> &arr, const vk_cmd *cmd)
{
    for (int i = 0; i < arr.num; i++) {
        if (arr.elem[i] == cmd)
            return i;
    }
    return -1;
}

// A wait or signal of a submission: `point` at `stage`.
VkSemaphoreSubmitInfo submit_info(vk_sync point, VkPipelineStageFlags2 stage)
{
    VkSemaphoreSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    info.semaphore = point.sem;
    info.value = point.value;
    info.stageMask = stage;
    info.deviceIndex = 0;
    return info;
}

} // namespace

// ---------------------------------------------------------------------------
// Pools

vk_cmdpool *vk_cmdpool_create(vk_ctx *vk, int qf, int qnum, VkQueueFamilyProperties props)
{
    assert(qnum > 0);
    vk_cmdpool *pool = static_cast<vk_cmdpool *>(qv_zalloc(vk, sizeof(vk_cmdpool)));
    pool->props = props;
    pool->qf = (uint32_t) qf;
    pool->num_queues = qnum;
    pool->queues = qv_calloc<VkQueue>(pool, (size_t) qnum);
    for (int n = 0; n < qnum; n++)
        vk->GetDeviceQueue(vk->dev, pool->qf, (uint32_t) n, &pool->queues[n]);

    VkCommandPoolCreateInfo cinfo{};
    cinfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    cinfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT |
                  VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cinfo.queueFamilyIndex = pool->qf;

    if (VK_CALL(vk->log, vk->CreateCommandPool(vk->dev, &cinfo, QV_VK_ALLOC, &pool->pool)) !=
        VK_SUCCESS) {
        vk->failed = true;
        vk_cmdpool_destroy(vk, pool);
        return nullptr;
    }
    return pool;
}

void vk_cmdpool_destroy(vk_ctx *vk, vk_cmdpool *pool)
{
    if (!pool)
        return;
    for (vk_cmd *cmd : pool->cmds)
        destroy_cmd_record(vk, cmd);
    pool->cmds.num = 0;
    if (pool->pool)
        vk->DestroyCommandPool(vk->dev, pool->pool, QV_VK_ALLOC);
    qv_free(pool);
}

// ---------------------------------------------------------------------------
// Commands

vk_cmd *vk_cmd_begin(vk_ctx *vk, vk_cmdpool *pool, const char *debug_tag)
{
    // Recycle whatever has finished, without blocking.
    vk_poll_commands(vk, 0);

    vk->lock.lock();
    vk_cmd *cmd = nullptr;
    if (pool->cmds.num > 0) {
        cmd = pool->cmds.elem[pool->cmds.num - 1];
        qv_array_remove_at(pool->cmds, pool->cmds.num - 1);
    } else {
        cmd = static_cast<vk_cmd *>(qv_zalloc(pool, sizeof(vk_cmd)));
        cmd->pool = pool;

        VkCommandBufferAllocateInfo ainfo{};
        ainfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ainfo.commandPool = pool->pool;
        ainfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ainfo.commandBufferCount = 1;
        if (VK_CALL(vk->log, vk->AllocateCommandBuffers(vk->dev, &ainfo, &cmd->buf)) !=
            VK_SUCCESS) {
            cmd->buf = VK_NULL_HANDLE;
            goto error;
        }

        VkSemaphoreTypeCreateInfo stinfo{};
        stinfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
        stinfo.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        stinfo.initialValue = 0;
        VkSemaphoreCreateInfo sinfo{};
        sinfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        sinfo.pNext = &stinfo;
        if (VK_CALL(vk->log, vk->CreateSemaphore(vk->dev, &sinfo, QV_VK_ALLOC, &cmd->sync.sem)) !=
            VK_SUCCESS) {
            cmd->sync.sem = VK_NULL_HANDLE;
            goto error;
        }
        vk_set_name(vk, VK_OBJECT_TYPE_SEMAPHORE, (uint64_t) cmd->sync.sem, "cmd");
    }

    cmd->queue = pool->queues[pool->idx_queues];
    cmd->qindex = pool->idx_queues;
    vk->lock.unlock();

    {
        VkCommandBufferBeginInfo binfo{};
        binfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        binfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        if (VK_CALL(vk->log, vk->BeginCommandBuffer(cmd->buf, &binfo)) != VK_SUCCESS) {
            vk->failed = true;
            vk_cmd_destroy(vk, cmd);
            return nullptr;
        }
    }

    {
        const char *name = debug_tag ? debug_tag : "vk_cmd";
        vk_set_name(vk, VK_OBJECT_TYPE_COMMAND_BUFFER, (uint64_t) cmd->buf, name);
        vk_set_name(vk, VK_OBJECT_TYPE_SEMAPHORE, (uint64_t) cmd->sync.sem, name);
    }

    cmd->sync.value++;
    vk_cmd_sig(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, cmd->sync);
    return cmd;

error:
    destroy_cmd_record(vk, cmd);
    vk->failed = true;
    vk->lock.unlock();
    return nullptr;
}

void vk_cmd_dep(vk_cmd *cmd, VkPipelineStageFlags2 stage, vk_sync dep)
{
    qv_array_append(cmd, cmd->deps, submit_info(dep, stage));
}

void vk_cmd_sig(vk_cmd *cmd, VkPipelineStageFlags2 stage, vk_sync sig)
{
    // One signal per semaphore and submission, at its highest value.
    for (int i = 0; i < cmd->sigs.num; i++) {
        if (cmd->sigs.elem[i].semaphore == sig.sem) {
            assert(sig.value > cmd->sigs.elem[i].value);
            cmd->sigs.elem[i].value = sig.value;
            cmd->sigs.elem[i].stageMask = stage;
            return;
        }
    }

    qv_array_append(cmd, cmd->sigs, submit_info(sig, stage));
}

void vk_cmd_callback(vk_cmd *cmd, void (*run)(void *priv, void *arg), void *priv, void *arg)
{
    qv_array_append(cmd, cmd->callbacks, vk_callback{ run, priv, arg });
}

bool vk_cmd_submit(vk_ctx *vk, vk_cmd **pcmd)
{
    vk_cmd *cmd = *pcmd;
    if (!cmd)
        return true;
    *pcmd = nullptr;

    vk_cmdpool *pool = cmd->pool;
    if (VK_CALL(vk->log, vk->EndCommandBuffer(cmd->buf)) != VK_SUCCESS)
        goto error;

    {
        VkCommandBufferSubmitInfo cbinfo{};
        cbinfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        cbinfo.commandBuffer = cmd->buf;
        cbinfo.deviceMask = 0;

        VkSubmitInfo2 sinfo{};
        sinfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        sinfo.waitSemaphoreInfoCount = (uint32_t) cmd->deps.num;
        sinfo.pWaitSemaphoreInfos = cmd->deps.elem;
        sinfo.commandBufferInfoCount = 1;
        sinfo.pCommandBufferInfos = &cbinfo;
        sinfo.signalSemaphoreInfoCount = (uint32_t) cmd->sigs.num;
        sinfo.pSignalSemaphoreInfos = cmd->sigs.elem;

        if (qv_log_test(vk->log, QV_LOG_TRACE)) {
            QV_TRACE(vk->log, "Submitting command %p on queue %p (QF %d):", (void *) cmd->buf,
                     (void *) cmd->queue, (int) pool->qf);
            for (const VkSemaphoreSubmitInfo &dep : cmd->deps) {
                QV_TRACE(vk->log, "    waits on semaphore 0x%llx = %llu",
                         (unsigned long long) dep.semaphore, (unsigned long long) dep.value);
            }
            for (const VkSemaphoreSubmitInfo &sig : cmd->sigs) {
                QV_TRACE(vk->log, "    signals semaphore 0x%llx = %llu",
                         (unsigned long long) sig.semaphore, (unsigned long long) sig.value);
            }
            if (cmd->callbacks.num)
                QV_TRACE(vk->log, "    signals %d callbacks", cmd->callbacks.num);
        }

        vk_queue_lock(vk, pool->qf, (uint32_t) cmd->qindex);
        VkResult res = vk->QueueSubmit2KHR(cmd->queue, 1, &sinfo, VK_NULL_HANDLE);
        vk_queue_unlock(vk, pool->qf, (uint32_t) cmd->qindex);
        if (res != VK_SUCCESS) {
            QV_ERR(vk->log, "vkQueueSubmit2: %s (%s:%d)", vk_result_name(res), QV_SRC_FILE,
                   __LINE__);
            goto error;
        }
    }

    vk->lock.lock();
    qv_array_append(vk, vk->cmds_pending, cmd);
    vk->lock.unlock();
    return true;

error:
    // The work is lost; release what its callbacks hold and hand the
    // command back for reuse.
    vk->lock.lock();
    signal_lost_point(vk, cmd);
    run_callbacks(vk, cmd);
    recycle_cmd(cmd);
    vk->lock.unlock();
    vk->failed = true;
    return false;
}

void vk_cmd_destroy(vk_ctx *vk, vk_cmd *cmd)
{
    if (!cmd)
        return;

    // A submitted command is retired by polling, which keeps the callbacks
    // in submission order and takes it off the pending list.
    vk->lock.lock();
    while (find_cmd(vk->cmds_pending, cmd) >= 0) {
        vk->lock.unlock();
        vk_poll_commands(vk, UINT64_MAX);
        vk->lock.lock();
    }

    int idx = find_cmd(cmd->pool->cmds, cmd);
    if (idx >= 0) {
        // Recycled: complete, its callbacks already ran.
        qv_array_remove_at(cmd->pool->cmds, idx);
    } else {
        // Never submitted (still recording, or a half-made command): its
        // point will not be signalled, so there is nothing to wait for.
        run_callbacks(vk, cmd);
        cmd->callbacks.num = 0;
    }
    vk->lock.unlock();

    destroy_cmd_record(vk, cmd);
}

// ---------------------------------------------------------------------------
// Polling

bool vk_poll_commands(vk_ctx *vk, uint64_t timeout)
{
    bool progress = false;

    vk->lock.lock();
    while (vk->cmds_pending.num > 0) {
        vk_cmd *cmd = vk->cmds_pending.elem[0];
        vk_sync point = cmd->sync;
        vk->lock.unlock();

        VkSemaphoreWaitInfo winfo{};
        winfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        winfo.semaphoreCount = 1;
        winfo.pSemaphores = &point.sem;
        winfo.pValues = &point.value;
        VkResult res = vk->WaitSemaphores(vk->dev, &winfo, timeout);
        if (res == VK_TIMEOUT)
            return progress;
        // Any other failure counts as completion, so that a lost device
        // does not block polling forever.
        if (res != VK_SUCCESS)
            vk_check_result(vk->log, res, "vk->WaitSemaphores(vk->dev, &winfo, timeout)",
                            QV_SRC_FILE, __LINE__);

        vk->lock.lock();
        if (!vk->cmds_pending.num)
            break;
        // Another thread may have retired it, and even begun and submitted
        // it again: only the same use of the same command is done.
        vk_cmd *oldest = vk->cmds_pending.elem[0];
        if (oldest != cmd || oldest->sync.value != point.value)
            continue;

        QV_TRACE(vk->log, "VkSemaphore signalled: 0x%llx = %llu",
                 (unsigned long long) point.sem, (unsigned long long) point.value);
        qv_array_remove_at(vk->cmds_pending, 0);
        run_callbacks(vk, cmd);
        recycle_cmd(cmd);
        progress = true;
        timeout = 0;
    }
    vk->lock.unlock();
    return progress;
}

void vk_wait_idle(vk_ctx *vk)
{
    while (vk_poll_commands(vk, UINT64_MAX)) {
    }
}

void vk_dev_callback(vk_ctx *vk, void (*run)(void *priv, void *arg), void *priv, void *arg)
{
    std::lock_guard<std::recursive_mutex> guard(vk->lock);
    if (vk->cmds_pending.num == 0) {
        run(priv, arg);
    } else {
        vk_cmd_callback(vk->cmds_pending.elem[vk->cmds_pending.num - 1], run, priv, arg);
    }
}

void vk_rotate_queues(vk_ctx *vk)
{
    std::lock_guard<std::recursive_mutex> guard(vk->lock);
    for (vk_cmdpool *pool : vk->pools) {
        pool->idx_queues = (pool->idx_queues + 1) % pool->num_queues;
        QV_TRACE(vk->log, "QF %d: %d/%d", (int) pool->qf, pool->idx_queues, pool->num_queues);
    }
}

// ---------------------------------------------------------------------------
// The synchronisation step

vk_sync_scope vk_sem_barrier(vk_ctx *vk, vk_cmd *cmd, vk_sem *sem, VkPipelineStageFlags2 stage,
                             VkAccessFlags2 access, bool is_trans)
{
    vk_sync_scope res = sem->write;
    const bool is_write = is_trans || (access & VK_ACCESS_WRITE_MASK);

    if (is_write) {
        if (sem->read.access)
            res = sem->read;

        if (res.queue != cmd->queue) {
            if (res.sync.sem)
                vk_cmd_dep(cmd, stage, res.sync);
            res.stage = stage;
            res.access = 0;
        }

        // Earlier readers on other queues must be done too: wait for each
        // queue's newest one; readers on this queue need an execution
        // dependency on their stages.
        for (vk_sync_scope &r : sem->readers) {
            if (!r.queue)
                continue;
            if (r.queue == cmd->queue) {
                if (res.queue == cmd->queue) {
                    res.stage |= r.stage;
                } else {
                    res = vk_sync_scope{ r.sync, cmd->queue, r.stage, 0 };
                }
            } else if (r.sync.sem) {
                vk_cmd_dep(cmd, stage, r.sync);
            }
            r = vk_sync_scope{};
        }

        sem->write = vk_sync_scope{ cmd->sync, cmd->queue, stage, access };
        sem->read = vk_sync_scope{ cmd->sync, cmd->queue, 0, 0 };
    } else {
        const vk_sync_scope &w = sem->write;
        vk_sync_scope *own = nullptr; // an earlier reader of this queue, if remembered
        for (vk_sync_scope &r : sem->readers) {
            if (r.queue && r.queue == cmd->queue)
                own = &r;
        }

        if (w.queue != cmd->queue) {
            // A reader of this queue since the write has waited for it already.
            if (cmd->queue != sem->read.queue && !own && w.sync.sem) {
                vk_cmd_dep(cmd, stage, w.sync);
                res.stage = stage;
            }
            res.access = 0;
        }

        if (sem->read.queue == cmd->queue) {
            if (!(stage & ~sem->read.stage) && !(access & ~sem->read.access))
                res.access = 0; // an earlier barrier covered this kind of read
            sem->read.sync = cmd->sync;
            sem->read.stage |= stage;
            sem->read.access |= access;
        } else {
            vk_sync_scope merged{ cmd->sync, cmd->queue, stage, access };
            if (own) {
                merged.stage |= own->stage;
                merged.access |= own->access;
                *own = vk_sync_scope{};
            }

            // Remember the reader this one replaces (unless it is just the
            // mark a write left) in its queue's entry.
            const vk_sync_scope old = sem->read;
            if (old.queue && (old.stage || old.access)) {
                vk_sync_scope *slot = nullptr;
                for (vk_sync_scope &r : sem->readers) {
                    if (r.queue == old.queue) {
                        slot = &r;
                        break;
                    }
                }
                if (!slot) {
                    for (vk_sync_scope &r : sem->readers) {
                        if (!r.queue) {
                            slot = &r;
                            break;
                        }
                    }
                }
                if (!slot) {
                    // No room: this command waits for the oldest entry, so
                    // that its own completion implies that reader's.
                    slot = &sem->readers[0];
                    if (slot->sync.sem)
                        vk_cmd_dep(cmd, stage, slot->sync);
                    for (int i = 0; i + 1 < VK_SEM_MAX_READERS; i++)
                        sem->readers[i] = sem->readers[i + 1];
                    slot = &sem->readers[VK_SEM_MAX_READERS - 1];
                }
                *slot = old;
            }
            sem->read = merged;
        }
    }

    (void) vk;
    res.access &= VK_ACCESS_WRITE_MASK;
    return res;
}
