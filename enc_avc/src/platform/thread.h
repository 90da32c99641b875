// Threads: creation with an explicit stack size, join, and thread ids.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

using PlatThreadProc = uint32_t (*)(void* argument);

struct PlatThread {
  pthread_t handle;
  uint32_t id;  // the value plat_current_thread_id() returns on the new thread
};

// Starts `proc(argument)` on a new thread with a stack of `stack_bytes` (0 = the system's
// default). The thread's id is known in `thread->id` before the thread runs. Returns false when
// the thread cannot be created; nothing is then left to release.
bool plat_thread_create(PlatThread* thread, PlatThreadProc proc, void* argument, size_t stack_bytes);
// Waits without a time-out for the thread to end and releases it; returns the procedure's result.
uint32_t plat_thread_join(PlatThread* thread);

// Id of the calling thread: non-zero, and never given to two threads of the process.
uint32_t plat_current_thread_id();
