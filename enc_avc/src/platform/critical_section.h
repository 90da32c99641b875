// Critical sections: re-entrant mutual exclusion locks embedded in the record they guard.
#pragma once

#include <pthread.h>

struct PlatCriticalSection {
  pthread_mutex_t mutex;
};

// Creates the lock; false when the system refuses (the record is then unusable).
bool plat_cs_init(PlatCriticalSection* cs);
void plat_cs_delete(PlatCriticalSection* cs);
// The owning thread may enter again; each enter needs its own leave.
void plat_cs_enter(PlatCriticalSection* cs);
void plat_cs_leave(PlatCriticalSection* cs);
