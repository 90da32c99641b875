/*
 * Runs jobs on a fixed set of worker threads that share one ring of queued jobs. A submit pushes
 * the job and wakes one idle worker, which keeps taking jobs until the ring is empty, then marks
 * itself idle and sleeps. With tag affinity on, a worker prefers a job with the tag it last took
 * from its loop, and otherwise takes the oldest. A group gives its jobs done events, which polling
 * and waiting read before the next batch starts. A pool without workers runs each job inside the
 * submit call.
 */
#include "pipeline/thread_pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/sysinfo.h"

namespace {

void run_job(const Job& job) {
  job.procedure(job.argument);
  // The event is set last, since a waiter may reuse the argument as soon as it sees it.
  if (job.done_event != nullptr) plat_event_set(job.done_event);
}

// Takes one job under the queue lock; 1 when one was taken.
int32_t take_locked(JobQueue* queue, Job* out, uint64_t tag) {
  pool_lock_queue(queue);
  const int32_t taken = pool_take_job(queue, out, tag);
  pool_unlock_queue(queue);
  return taken;
}

// Stops and joins the first `count` workers and releases everything they own.
void release_workers(PoolWorker* workers, int32_t count) {
  // All workers are signalled before the first join, so they wind down side by side. A worker
  // checks exit after each job and leaves the rest of the ring unrun, so wait for the work before
  // destroying the pool.
  for (int32_t i = 0; i < count; ++i) {
    PoolWorker& w = workers[i];
    if (!w.has_thread) continue;
    plat_cs_enter(&w.lock);
    w.exit.store(1, std::memory_order_relaxed);
    plat_cs_leave(&w.lock);
    plat_event_set(w.wake_event);
  }
  for (int32_t i = 0; i < count; ++i) {
    PoolWorker& w = workers[i];
    if (w.has_thread) plat_thread_join(&w.thread);
    w.has_thread = false;
    plat_event_close(w.wake_event);
    w.wake_event = nullptr;
    if (w.has_lock) plat_cs_delete(&w.lock);
    w.has_lock = false;
  }
}

}  // namespace

JobQueue* pool_init_queue(JobQueue* queue, uint32_t tag_affinity) {
  queue->tag_affinity = tag_affinity;
  std::memset(queue->ring, 0, sizeof(queue->ring));
  queue->head = 0;
  queue->tail = 0;
  if (!plat_cs_init(&queue->lock)) return nullptr;
  return queue;
}

void pool_free_queue(JobQueue* queue) { plat_cs_delete(&queue->lock); }

void pool_lock_queue(JobQueue* queue) { plat_cs_enter(&queue->lock); }

void pool_unlock_queue(JobQueue* queue) { plat_cs_leave(&queue->lock); }

int32_t pool_push_job(JobQueue* queue, const Job* job) {
  pool_lock_queue(queue);
  int32_t pushed = 0;
  const uint32_t next = (queue->tail + 1) % kJobRingSlots;
  // One slot stays empty, because head equal to tail already means an empty ring; it holds at most
  // kJobRingSlots - 1 jobs.
  if (next != queue->head) {
    queue->ring[queue->tail] = *job;
    queue->tail = next;
    pushed = 1;
  }
  pool_unlock_queue(queue);
  return pushed;
}

// The caller must hold the queue lock. Tag 0 means no preference.
int32_t pool_take_job(JobQueue* queue, Job* out, uint64_t tag) {
  if (queue->head == queue->tail) return 0;
  if (queue->tag_affinity != 0 && tag != 0) {
    for (uint32_t i = queue->head; i != queue->tail; i = (i + 1) % kJobRingSlots) {
      if (queue->ring[i].tag != tag) continue;
      *out = queue->ring[i];
      // Closes the gap by moving each later job one slot toward the head, which keeps their order.
      // With head 3, tail 7 and the match in slot 4, slot 5 moves to 4, slot 6 to 5, and tail
      // becomes 6.
      for (uint32_t j = i, n = (i + 1) % kJobRingSlots; n != queue->tail;
           j = n, n = (n + 1) % kJobRingSlots)
        queue->ring[j] = queue->ring[n];
      queue->tail = (queue->tail + kJobRingSlots - 1) % kJobRingSlots;
      return 1;
    }
  }
  *out = queue->ring[queue->head];
  queue->head = (queue->head + 1) % kJobRingSlots;
  return 1;
}

uint32_t pool_worker_main(void* raw) {
  PoolWorker* w = static_cast<PoolWorker*>(raw);
  JobQueue* queue = w->queue;
  // pool_create leaves busy at 0, so a submit can pick this worker and set the event. If another
  // thread takes the job first, the worker finds the ring empty and sleeps again.
  plat_event_wait(w->wake_event);
  if (w->exit.load(std::memory_order_relaxed) != 0) return 0;
  for (;;) {
    Job job;
    pool_lock_queue(queue);
    if (pool_take_job(queue, &job, w->current_tag)) {
      pool_unlock_queue(queue);
      w->current_tag = job.tag;
      run_job(job);
    } else {
      // busy goes to 0 before the queue lock is left: a job queued after this finds the worker
      // idle and wakes it, a job queued before it was seen by the take above.
      plat_cs_enter(&w->lock);
      w->busy = 0;
      plat_cs_leave(&w->lock);
      pool_unlock_queue(queue);
      plat_event_wait(w->wake_event);
    }
    if (w->exit.load(std::memory_order_relaxed) != 0) return 0;
  }
}

ThreadPool* pool_create(ThreadPool* pool, uint32_t tag_affinity, int32_t requested_workers) {
  int32_t count = requested_workers;
  if (requested_workers == -1 || requested_workers == 0)
    count = g_cpu_count.load(std::memory_order_relaxed);
  else if (requested_workers == -2)
    count = 0;
  if (count < 1) count = 0;

  pool->workers = nullptr;
  pool->queue = nullptr;
  pool->worker_count = 0;
  pool->wait_timeout = -1;

  JobQueue* queue = new (std::nothrow) JobQueue;
  if (queue == nullptr) return nullptr;
  if (pool_init_queue(queue, tag_affinity) == nullptr) {
    delete queue;
    return nullptr;
  }
  if (count == 0) {
    pool->queue = queue;
    return pool;
  }

  PoolWorker* workers = new (std::nothrow) PoolWorker[static_cast<size_t>(count)];
  if (workers == nullptr) {
    pool_free_queue(queue);
    delete queue;
    return nullptr;
  }
  for (int32_t i = 0; i < count; ++i) {
    PoolWorker& w = workers[i];
    w.has_thread = false;
    w.wake_event = nullptr;
    w.busy = 0;
    w.has_lock = false;
    w.exit.store(0, std::memory_order_relaxed);
    w.wait_timeout = pool->wait_timeout;
    w.current_tag = 0;
    w.queue = queue;
  }
  bool ok = true;
  int32_t made = 0;
  for (; made < count && ok; ++made) {
    PoolWorker& w = workers[made];
    w.has_lock = plat_cs_init(&w.lock);
    if (w.has_lock) w.wake_event = plat_event_create(false, false);
    if (w.wake_event != nullptr)
      w.has_thread = plat_thread_create(&w.thread, pool_worker_main, &w, kPoolWorkerStackBytes);
    ok = w.has_thread;
  }
  if (!ok) {
    // made already counts the worker that failed, as the loop steps once more before it tests ok,
    // so that worker's lock and event are released too.
    release_workers(workers, made);
    delete[] workers;
    pool_free_queue(queue);
    delete queue;
    return nullptr;
  }
  pool->workers = workers;
  pool->queue = queue;
  pool->worker_count = count;
  return pool;
}

void pool_destroy(ThreadPool* pool) {
  if (pool->workers != nullptr) {
    release_workers(pool->workers, pool->worker_count);
    delete[] pool->workers;
  }
  if (pool->queue != nullptr) {
    pool_free_queue(pool->queue);
    delete pool->queue;
  }
  pool->workers = nullptr;
  pool->queue = nullptr;
  pool->worker_count = 0;
}

void pool_submit_job(ThreadPool* pool, const Job* job) {
  if (pool->worker_count < 1) {
    run_job(*job);
    return;
  }
  while (!pool_push_job(pool->queue, job)) {
    // Ring full: run queued jobs here, taken as a worker with the new job's tag would take them,
    // until there is room. The new job itself is never started here: a job it depends on may
    // still be queued.
    Job queued;
    if (take_locked(pool->queue, &queued, job->tag)) run_job(queued);
  }
  // The queue lock is no longer held here. A worker going idle takes its own lock inside the queue
  // lock, so the opposite nesting could deadlock.
  for (int32_t i = 0; i < pool->worker_count; ++i) {
    PoolWorker& w = pool->workers[i];
    plat_cs_enter(&w.lock);
    if (w.busy == 0) {
      // The submitter sets busy, not the worker: two quick submits then wake idle workers 0 and 1
      // instead of signalling worker 0 twice.
      w.busy = 1;
      plat_cs_leave(&w.lock);
      plat_event_set(w.wake_event);
      return;
    }
    plat_cs_leave(&w.lock);
  }
  // Every worker is busy: one of them takes the job when it next looks at the ring.
}

// Takes a job only when the calling thread is a worker of this pool; other threads get 0.
// current_tag is read without a lock because the caller is the worker that owns it.
int32_t pool_help_one_job(ThreadPool* pool) {
  const uint32_t self = plat_current_thread_id();
  for (int32_t i = 0; i < pool->worker_count; ++i) {
    PoolWorker& w = pool->workers[i];
    if (w.thread.id != self) continue;
    Job job;
    if (!take_locked(pool->queue, &job, w.current_tag)) return 0;
    run_job(job);
    return 1;
  }
  return 0;
}

JobGroup* pool_init_group(JobGroup* group, ThreadPool* pool, int32_t capacity) {
  group->pool = pool;
  group->capacity = 0;
  group->count = 0;
  group->events = nullptr;
  if (capacity < 0) return nullptr;
  // A capacity of 0 still allocates one slot, so null means failure. Null entries mark events that
  // pool_add_group_job has yet to make.
  group->events = static_cast<PlatEvent**>(
      std::calloc(static_cast<size_t>(capacity > 0 ? capacity : 1), sizeof(PlatEvent*)));
  if (group->events == nullptr) return nullptr;
  group->capacity = capacity;
  return group;
}

void pool_close_group(JobGroup* group) {
  if (group->events != nullptr) {
    // Goes by capacity, not count, since count returns to 0 after a batch while its events are
    // kept for reuse.
    for (int32_t i = 0; i < group->capacity; ++i) plat_event_close(group->events[i]);
    std::free(group->events);
  }
  group->events = nullptr;
  group->capacity = 0;
  group->count = 0;
}

int32_t pool_add_group_job(JobGroup* group, JobProc procedure, void* argument, uint64_t tag) {
  if (group->count >= group->capacity) return 0;
  PlatEvent*& event = group->events[group->count];
  if (event == nullptr) {
    event = plat_event_create(true, false);
    if (event == nullptr) {
      // Without a done event the job cannot be waited for: run it here, so that the work is
      // neither lost nor left running behind the group's back.
      procedure(argument);
      return 1;
    }
  } else {
    // The reset must come before the submit: the job may finish before pool_submit_job returns,
    // and a later reset would wipe out its signal.
    plat_event_reset(event);
  }
  const Job job = {procedure, argument, event, tag};
  pool_submit_job(group->pool, &job);
  ++group->count;
  return 1;
}

int32_t pool_poll_group(JobGroup* group) {
  if (group->count == 0) return 1;
  pool_help_one_job(group->pool);
  for (int32_t i = 0; i < group->count; ++i)
    if (!plat_event_poll(group->events[i])) return 0;
  // Reached only once every event was seen set; until then count stays, and the next poll checks
  // the whole batch again.
  group->count = 0;
  return 1;
}

void pool_wait_group(JobGroup* group) {
  if (group->count == 0) return;
  pool_help_one_job(group->pool);
  for (int32_t i = 0; i < group->count; ++i) plat_event_wait(group->events[i]);
  group->count = 0;
}
