// Thread pool with a fixed job ring, tag affinity and job groups.
//
// Submitting never waits for the job: with workers the job goes into the pool's ring and an
// idle worker is woken; a submitter that finds the ring full runs queued jobs itself until a
// slot is free (it never starts the new job itself, so no job starts while a job it depends on
// is still queued); a pool without workers runs every job at once on the submitting thread.
// A worker prefers the next queued job carrying the tag of the job it ran last.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/thread.h"

// The procedure of a job; its result is ignored.
using JobProc = int32_t (*)(void* argument);

struct Job {
  JobProc procedure;
  void* argument;
  PlatEvent* done_event;  // set after the procedure has returned; may be null
  uint64_t tag;           // affinity key; 0 = none
};

constexpr uint32_t kJobRingSlots = 64;  // holds at most 63 queued jobs: one slot stays free

struct JobQueue {
  uint32_t tag_affinity;  // non-zero: workers prefer jobs of their current tag
  PlatCriticalSection lock;  // guards the ring and both indexes
  Job ring[kJobRingSlots];
  uint32_t head;  // oldest queued job
  uint32_t tail;  // next free slot
};

struct PoolWorker {
  PlatThread thread;  // thread.id recognises the worker among callers
  bool has_thread;
  PlatEvent* wake_event;  // auto-reset
  int32_t busy;           // guarded by lock: 1 from a submitter's claim until the ring is empty
  PlatCriticalSection lock;
  bool has_lock;
  std::atomic<int32_t> exit;  // set by pool_destroy, read by the worker outside the lock
  int32_t wait_timeout;       // always -1: waits have no time-out
  uint64_t current_tag;       // tag of the last job the worker took in its own loop
  JobQueue* queue;
};

struct ThreadPool {
  PoolWorker* workers;  // null without workers
  JobQueue* queue;
  int32_t worker_count;
  int32_t wait_timeout;  // -1
};

struct JobGroup {
  ThreadPool* pool;
  int32_t capacity;
  int32_t count;       // jobs added since the last completed wait or poll
  PlatEvent** events;  // one manual-reset done event per position, created on first use
};

// Stack of every worker thread: jobs nest on it when a waiting or submitting thread runs queued
// jobs, so it is sized explicitly rather than left to the system.
constexpr size_t kPoolWorkerStackBytes = size_t{8} << 20;

// requested_workers: -1 or 0 = g_cpu_count, -2 = none, otherwise the count itself (below 1 =
// none). Returns `pool`, or null when the queue, a worker's lock, wake event or thread cannot be
// made; everything made so far is then released and `pool` is left empty (safe to destroy).
ThreadPool* pool_create(ThreadPool* pool, uint32_t tag_affinity, int32_t requested_workers);
// Stops and joins every worker (a worker running a job ends after it; queued jobs are left),
// then frees the workers and the queue. Accepts an empty record.
void pool_destroy(ThreadPool* pool);
void pool_submit_job(ThreadPool* pool, const Job* job);
// When the calling thread is a worker of `pool`, runs one queued job (taken with that worker's
// current tag) and returns 1; otherwise, or with an empty ring, returns 0.
int32_t pool_help_one_job(ThreadPool* pool);

// Returns `group`, or null when the event array cannot be allocated.
JobGroup* pool_init_group(JobGroup* group, ThreadPool* pool, int32_t capacity);
void pool_close_group(JobGroup* group);
// 1 added, 0 group full (nothing submitted).
int32_t pool_add_group_job(JobGroup* group, JobProc procedure, void* argument, uint64_t tag);
// 1 when every added job is done (the group is then empty again), 0 when one is not yet done.
int32_t pool_poll_group(JobGroup* group);
// Waits without a time-out until every added job is done; the group is then empty again.
void pool_wait_group(JobGroup* group);

JobQueue* pool_init_queue(JobQueue* queue, uint32_t tag_affinity);
void pool_free_queue(JobQueue* queue);
// 1 queued, 0 ring full.
int32_t pool_push_job(JobQueue* queue, const Job* job);
// Caller holds the queue lock. With affinity on and a non-zero tag, takes the oldest job with
// that tag (later jobs move up, keeping their order); otherwise the oldest job. 1 taken, 0 empty.
int32_t pool_take_job(JobQueue* queue, Job* out, uint64_t tag);
void pool_lock_queue(JobQueue* queue);
void pool_unlock_queue(JobQueue* queue);
uint32_t pool_worker_main(void* worker);
