// The command layer: command pools per queue family, commands with their own
// timeline semaphores, waits, signals and completion callbacks, the polling
// that retires them in submission order, and the per-resource
// synchronisation step that decides what barrier a new use needs.
#pragma once

#include <cstdint>

#include "common.h"

// A completion callback: run(priv, arg).
struct vk_callback {
    void (*run)(void *priv, void *arg);
    void *priv;
    void *arg;
};

// One use of a resource.
struct vk_sync_scope {
    vk_sync sync;                  // the point of the command that used it
    VkQueue queue;                 // the queue it ran on
    VkPipelineStageFlags2 stage;
    VkAccessFlags2 access;
};

// How many queues besides `read.queue` a vk_sem remembers readers of.
constexpr int VK_SEM_MAX_READERS = 4;

// The synchronisation state of a buffer or image: the reads since the last
// write (stages and accesses accumulate), then the last write, then the
// newest read of each other queue since the last write (null queue: unused),
// which a later write must wait for as well.
struct vk_sem {
    vk_sync_scope read;
    vk_sync_scope write;
    vk_sync_scope readers[VK_SEM_MAX_READERS];
};

struct vk_cmdpool {
    VkQueueFamilyProperties props;
    uint32_t qf;
    VkCommandPool pool;
    VkQueue *queues;
    int num_queues;
    int idx_queues;           // the queue new commands go to
    qv_array<vk_cmd *> cmds;  // recycled, last in first out
};

struct vk_cmd {
    vk_cmdpool *pool;
    vk_sync sync;        // own timeline semaphore and the value of this use
    VkQueue queue;
    int qindex;
    VkCommandBuffer buf;
    qv_array<VkSemaphoreSubmitInfo> deps;
    qv_array<VkSemaphoreSubmitInfo> sigs;
    qv_array<vk_callback> callbacks;
};

vk_cmdpool *vk_cmdpool_create(vk_ctx *vk, int qf, int qnum, VkQueueFamilyProperties props);
void vk_cmdpool_destroy(vk_ctx *vk, vk_cmdpool *pool);

// A command in the recording state that already signals its own semaphore;
// NULL (and the context failed) on failure.
vk_cmd *vk_cmd_begin(vk_ctx *vk, vk_cmdpool *pool, const char *debug_tag);
void vk_cmd_dep(vk_cmd *cmd, VkPipelineStageFlags2 stage, vk_sync dep);
void vk_cmd_sig(vk_cmd *cmd, VkPipelineStageFlags2 stage, vk_sync sig);
void vk_cmd_callback(vk_cmd *cmd, void (*run)(void *priv, void *arg), void *priv, void *arg);
// Ends and submits; clears *pcmd either way; a NULL command gives true.
bool vk_cmd_submit(vk_ctx *vk, vk_cmd **pcmd);
// Waits for the command, runs its callbacks and destroys it.
void vk_cmd_destroy(vk_ctx *vk, vk_cmd *cmd);

// Runs once every command submitted so far has completed (at once when
// nothing is pending).
void vk_dev_callback(vk_ctx *vk, void (*run)(void *priv, void *arg), void *priv, void *arg);
// Retires finished commands, waiting up to `timeout` ns for the oldest; true
// when at least one completed.
bool vk_poll_commands(vk_ctx *vk, uint64_t timeout);
void vk_wait_idle(vk_ctx *vk);
void vk_rotate_queues(vk_ctx *vk);

// The access bits that count as writes.
constexpr VkAccessFlags2 VK_ACCESS_WRITE_MASK = 0x28140A455540ull;

// The synchronisation step for a new use of a resource by `cmd`; records the
// use and returns the source scope of the barrier the caller may need (a zero
// access with a non-zero stage asks for an execution dependency only).
vk_sync_scope vk_sem_barrier(vk_ctx *vk, vk_cmd *cmd, vk_sem *sem, VkPipelineStageFlags2 stage,
                             VkAccessFlags2 access, bool is_trans);
