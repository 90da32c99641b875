#include "platform/event.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <new>

// Blocked waiters draw tickets in arrival order; a set releases waiters by advancing
// `released_through` (the oldest one for an auto-reset event, all of them for a manual-reset
// event), so that a released waiter returns even when a later reset or another waiter clears
// `signalled` before it runs again.
struct PlatEvent {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool manual_reset;
  bool signalled;
  uint64_t next_ticket;       // ticket of the next thread that blocks
  uint64_t released_through;  // tickets below this have been released
};

PlatEvent* plat_event_create(bool manual_reset, bool initially_signalled) {
  void* mem = std::malloc(sizeof(PlatEvent));
  if (mem == nullptr) return nullptr;
  PlatEvent* e = new (mem) PlatEvent;
  if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
    std::free(mem);
    return nullptr;
  }
  if (pthread_cond_init(&e->cond, nullptr) != 0) {
    pthread_mutex_destroy(&e->mutex);
    std::free(mem);
    return nullptr;
  }
  e->manual_reset = manual_reset;
  e->signalled = initially_signalled;
  e->next_ticket = 0;
  e->released_through = 0;
  return e;
}

void plat_event_close(PlatEvent* event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  event->~PlatEvent();
  std::free(event);
}

void plat_event_set(PlatEvent* event) {
  // The wake-up is issued while the mutex is held: a waiter can only return after the setter has
  // left the mutex, so the waiter may close the event as soon as its wait returns.
  pthread_mutex_lock(&event->mutex);
  if (event->manual_reset) {
    event->signalled = true;
    event->released_through = event->next_ticket;
  } else if (event->released_through < event->next_ticket) {
    ++event->released_through;  // hands this set to the oldest blocked waiter
  } else {
    event->signalled = true;  // nobody waits: kept for the next wait or poll
  }
  pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->mutex);
}

void plat_event_reset(PlatEvent* event) {
  pthread_mutex_lock(&event->mutex);
  event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
}

void plat_event_wait(PlatEvent* event) {
  pthread_mutex_lock(&event->mutex);
  if (event->signalled) {
    if (!event->manual_reset) event->signalled = false;
  } else {
    const uint64_t ticket = event->next_ticket++;
    while (ticket >= event->released_through) pthread_cond_wait(&event->cond, &event->mutex);
  }
  pthread_mutex_unlock(&event->mutex);
}

bool plat_event_poll(PlatEvent* event) {
  pthread_mutex_lock(&event->mutex);
  const bool was = event->signalled;
  if (was && !event->manual_reset) event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
  return was;
}

uint32_t plat_event_blocked_waiters(PlatEvent* event) {
  pthread_mutex_lock(&event->mutex);
  const uint64_t blocked = event->next_ticket - event->released_through;
  pthread_mutex_unlock(&event->mutex);
  return static_cast<uint32_t>(blocked);
}
