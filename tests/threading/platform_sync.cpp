// Events, critical sections, threads and the timer of the platform layer.
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace {

// A script of operations on one event: S set, R reset, W wait (must return at once because the
// event is signalled), 1 / 0 poll expecting signalled / not signalled.
struct EventScript {
  const char* name;
  bool manual_reset;
  bool initial;
  const char* ops;
};

const EventScript kEventScripts[] = {
    {"auto starts clear", false, false, "00"},
    {"auto starts set, poll consumes", false, true, "10"},
    {"auto latches a set before the wait", false, false, "SW0"},
    {"auto sets do not add up", false, false, "SSW0"},
    {"auto wait consumes", false, true, "W0S10"},
    {"auto reset clears", false, false, "SR0"},
    {"manual starts clear", true, false, "00"},
    {"manual stays signalled", true, false, "S11WW1"},
    {"manual reset clears", true, true, "1R00S1"},
};

TEST(PlatformEvent, ScriptedStates) {
  for (const EventScript& s : kEventScripts) {
    SCOPED_TRACE(s.name);
    PlatEvent* e = plat_event_create(s.manual_reset, s.initial);
    ASSERT_NE(e, nullptr);
    for (const char* op = s.ops; *op != '\0'; ++op) {
      SCOPED_TRACE(std::string("op ") + std::to_string(op - s.ops));
      switch (*op) {
        case 'S': plat_event_set(e); break;
        case 'R': plat_event_reset(e); break;
        case 'W': plat_event_wait(e); break;
        case '1': EXPECT_TRUE(plat_event_poll(e)); break;
        case '0': EXPECT_FALSE(plat_event_poll(e)); break;
      }
    }
    plat_event_close(e);
  }
  plat_event_close(nullptr);
}

// Two threads hand a token back and forth through two auto-reset events: every set releases one
// wait, and a set made before the partner waits is not lost.
TEST(PlatformEvent, AutoResetPingPong) {
  PlatEvent* ping = plat_event_create(false, false);
  PlatEvent* pong = plat_event_create(false, false);
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(pong, nullptr);
  constexpr int kRounds = 2000;
  int shared = 0;  // written alternately, ordered only by the events
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      plat_event_wait(ping);
      shared += 1;
      plat_event_set(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    shared += 1;
    plat_event_set(ping);
    plat_event_wait(pong);
  }
  partner.join();
  EXPECT_EQ(shared, 2 * kRounds);
  EXPECT_FALSE(plat_event_poll(ping));
  EXPECT_FALSE(plat_event_poll(pong));
  plat_event_close(ping);
  plat_event_close(pong);
}

// One set of an auto-reset event releases one of two waiters; a manual-reset event releases all.
TEST(PlatformEvent, WaitersReleased) {
  PlatEvent* go = plat_event_create(false, false);
  PlatEvent* done = plat_event_create(false, false);
  ASSERT_NE(go, nullptr);
  ASSERT_NE(done, nullptr);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    plat_event_wait(go);
    woken.fetch_add(1);
    plat_event_set(done);
  };
  std::thread a(waiter), b(waiter);
  plat_event_set(go);
  plat_event_wait(done);
  EXPECT_EQ(woken.load(), 1);
  plat_event_set(go);
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
  plat_event_close(go);
  plat_event_close(done);

  PlatEvent* gate = plat_event_create(true, false);
  ASSERT_NE(gate, nullptr);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      plat_event_wait(gate);
      passed.fetch_add(1);
    });
  plat_event_set(gate);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(passed.load(), 4);
  EXPECT_TRUE(plat_event_poll(gate));
  plat_event_close(gate);
}

// Sets and resets made while threads are known to be blocked in a wait: each set of an
// auto-reset event releases one blocked thread, even when two sets come before any released
// thread runs again or a reset follows; a set of a manual-reset event releases every blocked
// thread although a reset follows at once.
struct BlockedCase {
  const char* name;
  bool manual_reset;
  int waiters;
  const char* ops;  // S set, R reset, applied once every waiter is blocked
  uint32_t still_blocked;
  bool signalled_after;
};

const BlockedCase kBlockedCases[] = {
    {"auto: two sets release two waiters", false, 2, "SS", 0, false},
    {"auto: one set releases one of two", false, 2, "S", 1, false},
    {"auto: a set beyond the waiters is kept", false, 1, "SS", 0, true},
    {"auto: a reset does not take back a release", false, 1, "SR", 0, false},
    {"manual: set then reset releases every waiter", true, 3, "SR", 0, false},
    {"manual: a set releases and stays signalled", true, 2, "S", 0, true},
};

TEST(PlatformEvent, SetsReleaseBlockedWaiters) {
  for (const BlockedCase& c : kBlockedCases) {
    SCOPED_TRACE(c.name);
    PlatEvent* e = plat_event_create(c.manual_reset, false);
    ASSERT_NE(e, nullptr);
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.waiters; ++i)
      threads.emplace_back([&] {
        plat_event_wait(e);
        returned.fetch_add(1);
      });
    while (plat_event_blocked_waiters(e) < static_cast<uint32_t>(c.waiters)) sched_yield();
    for (const char* op = c.ops; *op != '\0'; ++op) {
      if (*op == 'S') plat_event_set(e);
      if (*op == 'R') plat_event_reset(e);
    }
    EXPECT_EQ(plat_event_blocked_waiters(e), c.still_blocked);
    EXPECT_EQ(plat_event_poll(e), c.signalled_after);
    // Let out whoever is still blocked, one set each, so that a fault cannot hang the test.
    while (plat_event_blocked_waiters(e) > 0) plat_event_set(e);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(returned.load(), c.waiters);
    plat_event_close(e);
  }
}

TEST(PlatformCriticalSection, ExcludesAndReenters) {
  PlatCriticalSection cs;
  ASSERT_TRUE(plat_cs_init(&cs));
  long counter = 0;  // plain: only the lock orders the increments
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        plat_cs_enter(&cs);
        plat_cs_enter(&cs);  // the owner may enter again
        ++counter;
        plat_cs_leave(&cs);
        plat_cs_leave(&cs);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 4 * 5000);
  plat_cs_delete(&cs);
}

struct ThreadProbe {
  uint32_t seen_id;
  uint32_t value;
};

uint32_t probe_proc(void* arg) {
  ThreadProbe* p = static_cast<ThreadProbe*>(arg);
  p->seen_id = plat_current_thread_id();
  return p->value * 2 + 1;
}

TEST(PlatformThread, CreateJoinAndIds) {
  const uint32_t main_id = plat_current_thread_id();
  EXPECT_NE(main_id, 0u);
  EXPECT_EQ(plat_current_thread_id(), main_id);
  std::set<uint32_t> ids = {main_id};
  const size_t stacks[] = {0, size_t{256} << 10, size_t{8} << 20};
  for (size_t stack : stacks) {
    PlatThread threads[3];
    ThreadProbe probes[3];
    for (int i = 0; i < 3; ++i) {
      probes[i] = {0, static_cast<uint32_t>(i + 10)};
      ASSERT_TRUE(plat_thread_create(&threads[i], probe_proc, &probes[i], stack));
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(plat_thread_join(&threads[i]), probes[i].value * 2 + 1);
      EXPECT_EQ(probes[i].seen_id, threads[i].id);
      EXPECT_TRUE(ids.insert(threads[i].id).second) << "thread id given twice";
    }
  }
}

TEST(PlatformTimer, MonotonicCounter) {
  const int64_t freq = plat_timer_frequency();
  ASSERT_GT(freq, 0);
  int64_t last = plat_timer_counter();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = plat_timer_counter();
    ASSERT_GE(now, last);
    last = now;
  }
  // A sleep of 2 ms advances the counter by at least 2 ms worth of ticks.
  const int64_t before = plat_timer_counter();
  timespec ts = {0, 2000000};
  while (nanosleep(&ts, &ts) != 0) {
  }
  EXPECT_GE(plat_timer_counter() - before, freq / 500);
}

}  // namespace
