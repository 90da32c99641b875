#include "platform/event.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

struct PlatEvent {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool manual_reset;
  bool signalled;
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
  event->signalled = true;
  if (event->manual_reset)
    pthread_cond_broadcast(&event->cond);
  else
    pthread_cond_signal(&event->cond);
  pthread_mutex_unlock(&event->mutex);
}

void plat_event_reset(PlatEvent* event) {
  pthread_mutex_lock(&event->mutex);
  event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
}

void plat_event_wait(PlatEvent* event) {
  pthread_mutex_lock(&event->mutex);
  while (!event->signalled) pthread_cond_wait(&event->cond, &event->mutex);
  if (!event->manual_reset) event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
}

bool plat_event_poll(PlatEvent* event) {
  pthread_mutex_lock(&event->mutex);
  const bool was = event->signalled;
  if (was && !event->manual_reset) event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
  return was;
}
