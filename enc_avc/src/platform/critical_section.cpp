/*
 * Implements critical sections as recursive pthread mutexes, which lets the owning thread enter
 * again.
 */
#include "platform/critical_section.h"

bool plat_cs_init(PlatCriticalSection* cs) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(&cs->mutex, &attr) == 0;
  // The attributes are needed only while the mutex is created, so they go on success and failure
  // alike.
  pthread_mutexattr_destroy(&attr);
  return ok;
}

void plat_cs_delete(PlatCriticalSection* cs) { pthread_mutex_destroy(&cs->mutex); }

void plat_cs_enter(PlatCriticalSection* cs) { pthread_mutex_lock(&cs->mutex); }

void plat_cs_leave(PlatCriticalSection* cs) { pthread_mutex_unlock(&cs->mutex); }
