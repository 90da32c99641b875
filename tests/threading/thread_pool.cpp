// Thread pool: worker counts, the ring and its affinity rule, submitting to a full ring,
// helping, job groups, destruction, a wavefront stress run over many pool shapes, and a
// submit-and-wait stress run from a thread that is not a worker.
#include "pipeline/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kernels/cpu.h"

namespace {

uint32_t ring_count(const JobQueue* q) { return (q->tail + kJobRingSlots - q->head) % kJobRingSlots; }

// A job that reports that it started and then blocks until released.
struct Gate {
  PlatEvent* started = plat_event_create(true, false);
  PlatEvent* release = plat_event_create(true, false);
  uint32_t thread_id = 0;
  ~Gate() {
    plat_event_close(started);
    plat_event_close(release);
  }
  static int32_t proc(void* arg) {
    Gate* g = static_cast<Gate*>(arg);
    g->thread_id = plat_current_thread_id();
    plat_event_set(g->started);
    plat_event_wait(g->release);
    return 0;
  }
};

// Records the order in which jobs ran and on which thread.
struct RunLog {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<uint32_t> threads;
};

struct LoggedJob {
  RunLog* log;
  int id;
  static int32_t proc(void* arg) {
    LoggedJob* j = static_cast<LoggedJob*>(arg);
    std::lock_guard<std::mutex> lock(j->log->mutex);
    j->log->order.push_back(j->id);
    j->log->threads.push_back(plat_current_thread_id());
    return 0;
  }
};

int32_t count_proc(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return 0;
}

// A pool with one worker that is blocked in a gate job of the given tag.
struct BlockedPool {
  ThreadPool pool{};
  Gate gate;
  PlatEvent* gate_done = plat_event_create(true, false);
  BlockedPool(uint32_t affinity, uint64_t gate_tag) {
    EXPECT_EQ(pool_create(&pool, affinity, 1), &pool);
    const Job job = {Gate::proc, &gate, gate_done, gate_tag};
    pool_submit_job(&pool, &job);
    plat_event_wait(gate.started);
  }
  void release() {
    plat_event_set(gate.release);
    plat_event_wait(gate_done);
  }
  ~BlockedPool() {
    plat_event_set(gate.release);
    plat_event_wait(gate_done);
    pool_destroy(&pool);
    plat_event_close(gate_done);
  }
};

struct CountCase {
  int32_t requested;
  int32_t expected;
};

TEST(ThreadPool, WorkerCounts) {
  const int32_t saved = g_cpu_count.load();
  g_cpu_count.store(3);
  const CountCase cases[] = {{0, 3}, {-1, 3}, {-2, 0}, {-3, 0}, {1, 1}, {2, 2}, {5, 5}};
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.requested);
    ThreadPool pool;
    ASSERT_EQ(pool_create(&pool, 1, c.requested), &pool);
    EXPECT_EQ(pool.worker_count, c.expected);
    EXPECT_EQ(pool.workers == nullptr, c.expected == 0);
    ASSERT_NE(pool.queue, nullptr);
    // Every worker has its own thread id, none of them the caller's.
    for (int32_t i = 0; i < pool.worker_count; ++i) {
      EXPECT_NE(pool.workers[i].thread.id, plat_current_thread_id());
      for (int32_t k = 0; k < i; ++k) EXPECT_NE(pool.workers[i].thread.id, pool.workers[k].thread.id);
    }
    pool_destroy(&pool);  // idle workers are woken and joined
    EXPECT_EQ(pool.workers, nullptr);
    EXPECT_EQ(pool.queue, nullptr);
  }
  g_cpu_count.store(saved);
}

TEST(ThreadPool, NoWorkersRunsOnSubmitter) {
  ThreadPool pool;
  ASSERT_EQ(pool_create(&pool, 1, -2), &pool);
  RunLog log;
  LoggedJob job = {&log, 7};
  PlatEvent* done = plat_event_create(true, false);
  ASSERT_NE(done, nullptr);
  const Job j = {LoggedJob::proc, &job, done, 5};
  pool_submit_job(&pool, &j);
  EXPECT_TRUE(plat_event_poll(done));  // already set when the call returns
  ASSERT_EQ(log.order.size(), 1u);
  EXPECT_EQ(log.threads[0], plat_current_thread_id());
  EXPECT_EQ(ring_count(pool.queue), 0u);
  EXPECT_EQ(pool_help_one_job(&pool), 0);
  pool_destroy(&pool);
  plat_event_close(done);
}

// pool_take_job over a ring that starts at `head` (to cross the wrap-around) holding jobs with
// the given tags; the job's argument is its queue position.
struct TakeCase {
  const char* name;
  uint32_t affinity;
  uint32_t head;
  std::vector<uint64_t> tags;
  uint64_t take_tag;
  int expected_taken;
  std::vector<int> expected_rest;
};

TEST(ThreadPool, TakeJobAffinityRule) {
  const TakeCase cases[] = {
      {"tag B first, A A keep order", 1, 0, {0xA, 0xB, 0xA}, 0xB, 1, {0, 2}},
      {"tag 0 takes oldest", 1, 0, {0xA, 0xB, 0xA}, 0, 0, {1, 2}},
      {"affinity off takes oldest", 0, 0, {0xA, 0xB, 0xA}, 0xB, 0, {1, 2}},
      {"no match takes oldest", 1, 0, {0xA, 0xB, 0xA}, 0xC, 0, {1, 2}},
      {"first of several matches", 1, 5, {1, 2, 2, 3, 2}, 2, 1, {0, 2, 3, 4}},
      {"match across the wrap", 1, 62, {1, 1, 2, 1, 1}, 2, 2, {0, 1, 3, 4}},
      {"last slot before the wrap", 1, 60, {1, 1, 1, 2, 1, 1}, 2, 3, {0, 1, 2, 4, 5}},
      {"match is the newest", 1, 63, {1, 1, 2}, 2, 2, {0, 1}},
      {"single job", 1, 63, {4}, 4, 0, {}},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    JobQueue q;
    ASSERT_EQ(pool_init_queue(&q, c.affinity), &q);
    q.head = q.tail = c.head;
    int ids[16];
    for (size_t i = 0; i < c.tags.size(); ++i) {
      ids[i] = static_cast<int>(i);
      const Job j = {count_proc, &ids[i], nullptr, c.tags[i]};
      ASSERT_EQ(pool_push_job(&q, &j), 1);
    }
    Job out;
    pool_lock_queue(&q);
    ASSERT_EQ(pool_take_job(&q, &out, c.take_tag), 1);
    EXPECT_EQ(*static_cast<int*>(out.argument), c.expected_taken);
    std::vector<int> rest;
    while (pool_take_job(&q, &out, 0)) rest.push_back(*static_cast<int*>(out.argument));
    pool_unlock_queue(&q);
    EXPECT_EQ(rest, c.expected_rest);
    pool_free_queue(&q);
  }
  JobQueue empty;
  ASSERT_EQ(pool_init_queue(&empty, 1), &empty);
  Job out;
  EXPECT_EQ(pool_take_job(&empty, &out, 3), 0);
  pool_free_queue(&empty);
}

// A worker's choice in its own loop: after a job of tag B it prefers B; after tag 0 (or with
// affinity off) it takes the oldest and then follows that job's tag.
struct WorkerOrderCase {
  const char* name;
  uint32_t affinity;
  uint64_t gate_tag;
  std::vector<int> expected;  // ids of the jobs queued as A(0), B(1), A(2)
};

TEST(ThreadPool, WorkerFollowsItsTag) {
  const WorkerOrderCase cases[] = {
      {"current tag B", 1, 0xB, {1, 0, 2}},
      {"affinity off", 0, 0xB, {0, 1, 2}},
      {"current tag 0", 1, 0, {0, 2, 1}},
  };
  for (const WorkerOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog log;
    LoggedJob jobs[3] = {{&log, 0}, {&log, 1}, {&log, 2}};
    const uint64_t tags[3] = {0xA, 0xB, 0xA};
    PlatEvent* done[3];
    {
      BlockedPool bp(c.affinity, c.gate_tag);
      for (int i = 0; i < 3; ++i) {
        done[i] = plat_event_create(true, false);
        ASSERT_NE(done[i], nullptr);
        const Job j = {LoggedJob::proc, &jobs[i], done[i], tags[i]};
        pool_submit_job(&bp.pool, &j);
      }
      EXPECT_EQ(ring_count(bp.pool.queue), 3u);
      bp.release();
      for (PlatEvent* e : done) plat_event_wait(e);
    }
    EXPECT_EQ(log.order, c.expected);
    for (PlatEvent* e : done) plat_event_close(e);
  }
}

// 63 jobs fill the ring behind a busy worker; the 64th submitter runs the first queued job of
// its own tag itself and then queues its job, which the worker runs later.
TEST(ThreadPool, FullRingSubmitterRunsQueuedJobs) {
  constexpr int kJobs = 64;
  RunLog log;
  LoggedJob jobs[kJobs];
  PlatEvent* done[kJobs];
  BlockedPool bp(1, 0x6);
  for (int i = 0; i < kJobs; ++i) {
    jobs[i] = {&log, i};
    done[i] = plat_event_create(true, false);
    ASSERT_NE(done[i], nullptr);
  }
  for (int i = 0; i < kJobs - 1; ++i) {
    const Job j = {LoggedJob::proc, &jobs[i], done[i], i == 0 ? uint64_t{0xA} : uint64_t{0xB}};
    pool_submit_job(&bp.pool, &j);
  }
  EXPECT_EQ(ring_count(bp.pool.queue), 63u);
  EXPECT_TRUE(log.order.empty());
  const Job probe = {LoggedJob::proc, &jobs[kJobs - 1], nullptr, 0xB};
  EXPECT_EQ(pool_push_job(bp.pool.queue, &probe), 0);  // full

  const Job last = {LoggedJob::proc, &jobs[kJobs - 1], done[kJobs - 1], 0xB};
  pool_submit_job(&bp.pool, &last);
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_EQ(log.order, std::vector<int>{1});  // the first B job, not the older A job
    EXPECT_EQ(log.threads[0], plat_current_thread_id());
  }
  EXPECT_TRUE(plat_event_poll(done[1]));
  EXPECT_FALSE(plat_event_poll(done[kJobs - 1]));
  EXPECT_EQ(ring_count(bp.pool.queue), 63u);

  bp.release();
  for (PlatEvent* e : done) plat_event_wait(e);
  // The worker (current tag 6) takes the oldest, A, then follows B in queue order.
  std::vector<int> expected = {1, 0};
  for (int i = 2; i < kJobs; ++i) expected.push_back(i);
  EXPECT_EQ(log.order, expected);
  for (size_t i = 1; i < log.threads.size(); ++i) EXPECT_EQ(log.threads[i], bp.gate.thread_id);
  for (PlatEvent* e : done) plat_event_close(e);
}

struct HelperJob {
  ThreadPool* pool;
  int32_t first_result;
  int32_t second_result;
  static int32_t proc(void* arg) {
    HelperJob* h = static_cast<HelperJob*>(arg);
    h->first_result = pool_help_one_job(h->pool);
    h->second_result = pool_help_one_job(h->pool);  // ring now empty
    return 0;
  }
};

TEST(ThreadPool, HelpOnlyOnOwnWorkers) {
  RunLog log;
  LoggedJob helped = {&log, 1};
  PlatEvent* helper_done = plat_event_create(true, false);
  PlatEvent* helped_done = plat_event_create(true, false);
  ASSERT_NE(helper_done, nullptr);
  ASSERT_NE(helped_done, nullptr);
  ThreadPool other;
  ASSERT_EQ(pool_create(&other, 1, 1), &other);
  BlockedPool bp(1, 0);
  HelperJob helper = {&bp.pool, -1, -1};
  const Job jh = {HelperJob::proc, &helper, helper_done, 0};
  const Job jx = {LoggedJob::proc, &helped, helped_done, 0};
  pool_submit_job(&bp.pool, &jh);
  pool_submit_job(&bp.pool, &jx);

  // Neither the caller nor a worker of another pool is a worker of this one.
  EXPECT_EQ(pool_help_one_job(&bp.pool), 0);
  std::atomic<int32_t> from_other{-1};
  struct Ask {
    ThreadPool* pool;
    std::atomic<int32_t>* result;
    static int32_t proc(void* arg) {
      Ask* a = static_cast<Ask*>(arg);
      a->result->store(pool_help_one_job(a->pool));
      return 0;
    }
  } ask = {&bp.pool, &from_other};
  PlatEvent* ask_done = plat_event_create(true, false);
  ASSERT_NE(ask_done, nullptr);
  const Job ja = {Ask::proc, &ask, ask_done, 0};
  pool_submit_job(&other, &ja);
  plat_event_wait(ask_done);
  EXPECT_EQ(from_other.load(), 0);
  EXPECT_EQ(ring_count(bp.pool.queue), 2u);
  EXPECT_TRUE(log.order.empty());

  // The worker runs the helper, which runs the queued job on the same thread.
  bp.release();
  plat_event_wait(helper_done);
  EXPECT_EQ(helper.first_result, 1);
  EXPECT_EQ(helper.second_result, 0);
  EXPECT_TRUE(plat_event_poll(helped_done));
  ASSERT_EQ(log.threads.size(), 1u);
  EXPECT_EQ(log.threads[0], bp.gate.thread_id);
  pool_destroy(&other);
  plat_event_close(helper_done);
  plat_event_close(helped_done);
  plat_event_close(ask_done);
}

// A worker that waits for a group of its own pool first runs a queued job itself: with the only
// worker waiting, the group's job can only run that way.
struct NestedOwner {
  ThreadPool* pool;
  RunLog* log;
  LoggedJob inner;
  int32_t polled_first;
  static int32_t proc(void* arg) {
    NestedOwner* n = static_cast<NestedOwner*>(arg);
    JobGroup group;
    if (pool_init_group(&group, n->pool, 2) == nullptr) return 0;
    pool_add_group_job(&group, LoggedJob::proc, &n->inner, 0);
    pool_wait_group(&group);
    pool_add_group_job(&group, LoggedJob::proc, &n->inner, 0);
    n->polled_first = pool_poll_group(&group);  // helps, then finds the job done
    pool_close_group(&group);
    return 0;
  }
};

TEST(ThreadPool, WorkerWaitingForOwnGroupHelps) {
  ThreadPool pool;
  ASSERT_EQ(pool_create(&pool, 1, 1), &pool);
  RunLog log;
  NestedOwner owner = {&pool, &log, {&log, 3}, -1};
  PlatEvent* done = plat_event_create(true, false);
  ASSERT_NE(done, nullptr);
  const Job j = {NestedOwner::proc, &owner, done, 0};
  pool_submit_job(&pool, &j);
  plat_event_wait(done);
  EXPECT_EQ(log.order, (std::vector<int>{3, 3}));
  EXPECT_EQ(owner.polled_first, 1);
  ASSERT_EQ(log.threads.size(), 2u);
  EXPECT_EQ(log.threads[0], pool.workers[0].thread.id);
  pool_destroy(&pool);
  plat_event_close(done);
}

TEST(ThreadPool, GroupPollResetAndFull) {
  BlockedPool bp(1, 0);
  // The worker is held by a gate job outside the group; group jobs queue behind it.
  JobGroup group;
  ASSERT_EQ(pool_init_group(&group, &bp.pool, 1), &group);
  EXPECT_EQ(pool_poll_group(&group), 1);  // empty group

  Gate first;
  ASSERT_EQ(pool_add_group_job(&group, Gate::proc, &first, 0), 1);
  PlatEvent* position0 = group.events[0];
  ASSERT_NE(position0, nullptr);

  // Full: nothing is submitted and the ring is unchanged.
  std::atomic<int> runs{0};
  const uint32_t head = bp.pool.queue->head, tail = bp.pool.queue->tail;
  EXPECT_EQ(pool_add_group_job(&group, count_proc, &runs, 0), 0);
  EXPECT_EQ(bp.pool.queue->head, head);
  EXPECT_EQ(bp.pool.queue->tail, tail);

  bp.release();
  plat_event_wait(first.started);
  EXPECT_EQ(pool_poll_group(&group), 0);  // still running
  EXPECT_EQ(group.count, 1);
  plat_event_set(first.release);
  while (pool_poll_group(&group) == 0) sched_yield();
  EXPECT_EQ(group.count, 0);

  // Position 0 is reused and its event reset before the job is submitted.
  Gate second;
  ASSERT_EQ(pool_add_group_job(&group, Gate::proc, &second, 0), 1);
  EXPECT_EQ(group.events[0], position0);
  plat_event_wait(second.started);
  EXPECT_EQ(pool_poll_group(&group), 0);
  plat_event_set(second.release);
  pool_wait_group(&group);
  EXPECT_EQ(group.count, 0);
  EXPECT_TRUE(plat_event_poll(second.started));
  pool_wait_group(&group);  // empty: returns at once
  EXPECT_EQ(runs.load(), 0);
  pool_close_group(&group);
}

// A waiter that is not a worker of the pool runs nothing itself: its poll leaves the queued job
// to the worker, and its wait blocks until the worker has run it.
TEST(ThreadPool, NonWorkerWaiterLeavesJobsToWorkers) {
  RunLog log;
  LoggedJob job = {&log, 4};
  BlockedPool bp(1, 0);
  JobGroup group;
  ASSERT_EQ(pool_init_group(&group, &bp.pool, 2), &group);
  ASSERT_EQ(pool_add_group_job(&group, LoggedJob::proc, &job, 0), 1);
  EXPECT_EQ(pool_poll_group(&group), 0);
  EXPECT_EQ(group.count, 1);
  EXPECT_EQ(ring_count(bp.pool.queue), 1u);
  EXPECT_TRUE(log.order.empty());

  std::thread releaser([&bp] { plat_event_set(bp.gate.release); });
  pool_wait_group(&group);
  releaser.join();
  EXPECT_EQ(group.count, 0);
  ASSERT_EQ(log.threads.size(), 1u);
  EXPECT_EQ(log.threads[0], bp.gate.thread_id);
  pool_close_group(&group);
}

// A worker running a job when the pool is destroyed finishes it and takes no other.
TEST(ThreadPool, DestroyWhileRunning) {
  std::atomic<int> runs{0};
  auto* bp = new BlockedPool(1, 0);
  for (int i = 0; i < 3; ++i) {
    const Job j = {count_proc, &runs, nullptr, 0};
    pool_submit_job(&bp->pool, &j);
  }
  ThreadPool* pool = &bp->pool;
  std::thread destroyer([pool] { pool_destroy(pool); });
  while (pool->workers[0].exit.load() == 0) sched_yield();
  plat_event_set(bp->gate.release);
  destroyer.join();
  EXPECT_EQ(pool->workers, nullptr);
  EXPECT_EQ(runs.load(), 0);
  plat_event_wait(bp->gate_done);
  delete bp;  // destroying the emptied record again is harmless
}

struct Task {
  uint64_t input;
  uint64_t output;
  static int32_t proc(void* arg) {
    Task* t = static_cast<Task*>(arg);
    t->output = t->input * 2654435761u + 17;
    return 0;
  }
};

// Several owners wait for their own groups on one pool at the same time, some by polling; one
// group is then handed from thread to thread between completed waits.
TEST(ThreadPool, GroupsFromSeveralThreads) {
  ThreadPool pool;
  ASSERT_EQ(pool_create(&pool, 1, 3), &pool);
  constexpr int kOwners = 4, kJobs = 8, kCycles = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> owners;
  for (int o = 0; o < kOwners; ++o)
    owners.emplace_back([&, o] {
      JobGroup group;
      if (pool_init_group(&group, &pool, kJobs) == nullptr) {
        wrong.fetch_add(1);
        return;
      }
      Task tasks[kJobs];
      for (int c = 0; c < kCycles; ++c) {
        for (int k = 0; k < kJobs; ++k) {
          tasks[k] = {static_cast<uint64_t>(o * 100000 + c * 100 + k), 0};
          if (pool_add_group_job(&group, Task::proc, &tasks[k], static_cast<uint64_t>(o + 1)) != 1)
            wrong.fetch_add(1);
        }
        if (c % 2 == 0)
          pool_wait_group(&group);
        else
          while (pool_poll_group(&group) == 0) sched_yield();
        for (const Task& t : tasks)
          if (t.output != t.input * 2654435761u + 17) wrong.fetch_add(1);
      }
      pool_close_group(&group);
    });
  for (std::thread& t : owners) t.join();
  EXPECT_EQ(wrong.load(), 0);

  JobGroup shared;
  ASSERT_EQ(pool_init_group(&shared, &pool, kJobs), &shared);
  for (int c = 0; c < 10; ++c) {
    std::thread([&, c] {
      Task tasks[kJobs];
      for (int k = 0; k < kJobs; ++k) {
        tasks[k] = {static_cast<uint64_t>(c * 10 + k), 0};
        pool_add_group_job(&shared, Task::proc, &tasks[k], 0);
      }
      pool_wait_group(&shared);
      for (const Task& t : tasks)
        if (t.output != t.input * 2654435761u + 17) wrong.fetch_add(1);
    }).join();
  }
  EXPECT_EQ(wrong.load(), 0);
  pool_close_group(&shared);
  pool_destroy(&pool);
}

// Wavefront: slice jobs (group jobs, tag = slice address) submit their rows directly; a row
// waits for the row above; a slice waits for its rows in order, first running the first queued
// job of its tag. More rows than ring slots exercise the full-ring path. Affinity is on, as for
// every pool whose jobs wait for each other: the slice's help relies on taking its own rows.
struct Slice;
struct Row {
  Slice* slice;
  int index;
  uint32_t work;
  PlatEvent* done;
  uint64_t value;
};
struct Slice {
  ThreadPool* pool;
  std::vector<Row> rows;
  uint64_t seed;
};

uint64_t row_value(uint64_t above, int index, uint32_t work) {
  uint64_t v = above ^ (static_cast<uint64_t>(index) * 0x9e3779b97f4a7c15ull);
  for (uint32_t i = 0; i < work; ++i) v = v * 6364136223846793005ull + 1442695040888963407ull;
  return v;
}

int32_t row_job(void* arg) {
  Row* r = static_cast<Row*>(arg);
  uint64_t above = r->slice->seed;
  if (r->index > 0) {
    Row& up = r->slice->rows[r->index - 1];
    plat_event_wait(up.done);
    above = up.value;
  }
  r->value = row_value(above, r->index, r->work);
  return 0;
}

int32_t slice_job(void* arg) {
  Slice* s = static_cast<Slice*>(arg);
  const uint64_t tag = reinterpret_cast<uintptr_t>(s);
  for (Row& r : s->rows) plat_event_reset(r.done);
  for (Row& r : s->rows) {
    const Job j = {row_job, &r, r.done, tag};
    pool_submit_job(s->pool, &j);
  }
  for (Row& r : s->rows) {
    if (plat_event_poll(r.done)) continue;
    Job job;
    pool_lock_queue(s->pool->queue);
    const int32_t taken = pool_take_job(s->pool->queue, &job, tag);
    pool_unlock_queue(s->pool->queue);
    if (taken) {
      job.procedure(job.argument);
      if (job.done_event != nullptr) plat_event_set(job.done_event);
    }
    plat_event_wait(r.done);
  }
  return 0;
}

TEST(ThreadPool, WavefrontStress) {
  std::mt19937 rng(20261227);
  for (int round = 0; round < 40; ++round) {
    const int workers = static_cast<int>(rng() % 6);  // 0 = no workers
    SCOPED_TRACE(testing::Message() << "round " << round << " workers " << workers);
    ThreadPool pool;
    ASSERT_EQ(pool_create(&pool, 1, workers == 0 ? -2 : workers), &pool);
    const int slices = 1 + static_cast<int>(rng() % 6);
    std::vector<Slice> ss(static_cast<size_t>(slices));
    for (Slice& s : ss) {
      s.pool = &pool;
      s.rows.resize(1 + rng() % 90);
      for (size_t i = 0; i < s.rows.size(); ++i) {
        s.rows[i] = {&s, static_cast<int>(i), 0, plat_event_create(true, false), 0};
        ASSERT_NE(s.rows[i].done, nullptr);
      }
    }
    JobGroup group;
    ASSERT_EQ(pool_init_group(&group, &pool, std::max(2, slices)), &group);
    for (int picture = 0; picture < 3; ++picture) {
      for (Slice& s : ss) {
        s.seed = rng();
        for (Row& r : s.rows) r.work = rng() % 200;
        ASSERT_EQ(pool_add_group_job(&group, slice_job, &s, reinterpret_cast<uintptr_t>(&s)), 1);
      }
      if (picture == 1)
        while (pool_poll_group(&group) == 0) sched_yield();
      else
        pool_wait_group(&group);
      for (Slice& s : ss) {
        uint64_t above = s.seed;
        for (const Row& r : s.rows) {
          ASSERT_EQ(r.value, row_value(above, r.index, r.work)) << "row " << r.index;
          above = r.value;
        }
      }
    }
    pool_close_group(&group);
    pool_destroy(&pool);
    for (Slice& s : ss)
      for (Row& r : s.rows) plat_event_close(r.done);
  }
}

// Busy-waits about `cycles` time-stamp counter ticks.
void spin_ticks(uint64_t cycles) {
  const uint64_t start = cpu_rdtsc();
  while (cpu_rdtsc() - start < cycles) {
  }
}

struct StartedJob {
  std::atomic<int> started{0};
  static int32_t proc(void* arg) {
    static_cast<StartedJob*>(arg)->started.fetch_add(1);
    spin_ticks(1000);  // a short job: the worker goes back to the ring soon after it started
    return 0;
  }
};

// A thread that is not a worker submits one job, waits until it runs, pauses a random short
// while and submits the next, many times over. Over the rounds the next job lands at every point
// of the worker's way from the end of a job back to idle, among them the moment after it found
// the ring empty: a worker that leaves the queue lock before it marks itself idle misses the
// wake-up there and the job is never run. The waiter spins under a deadline (the watchdog).
TEST(ThreadPool, SubmitAndWaitFromOutsideNeverLosesAJob) {
  constexpr int kRounds = 100000;
  constexpr auto kDeadline = std::chrono::seconds(20);
  std::mt19937 rng(7);
  for (int workers : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "workers " << workers);
    ThreadPool pool;
    ASSERT_EQ(pool_create(&pool, 0, workers), &pool);
    StartedJob job_state;
    bool lost = false;
    for (int round = 0; round < kRounds && !lost; ++round) {
      const Job job = {StartedJob::proc, &job_state, nullptr, 0};
      pool_submit_job(&pool, &job);
      const auto start = std::chrono::steady_clock::now();
      for (uint32_t spins = 1; job_state.started.load() != round + 1; ++spins) {
        if (spins % 4096 == 0 && std::chrono::steady_clock::now() - start > kDeadline) {
          ADD_FAILURE() << "job of round " << round << " never ran (" << ring_count(pool.queue)
                        << " queued)";
          lost = true;
          break;
        }
      }
      spin_ticks(rng() % 3000);
    }
    pool_destroy(&pool);
  }
}

}  // namespace
