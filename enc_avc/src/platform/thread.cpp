/*
 * Starts and joins pthreads and gives threads their ids. The creator draws the id and passes it
 * with the procedure in a heap block, which the new thread copies and frees before running the
 * procedure. A thread not started here draws its id from the same counter when it first asks.
 */
#include "platform/thread.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<uint32_t> g_next_thread_id{1};
thread_local uint32_t t_thread_id = 0;

uint32_t allocate_thread_id() {
  uint32_t id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
  // Skip 0 should the counter ever wrap.
  if (id == 0) id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

// On the heap because the creator may return before the new thread reads it.
struct StartBlock {
  PlatThreadProc proc;
  void* argument;
  uint32_t id;
};

void* thread_start(void* raw) {
  StartBlock block = *static_cast<StartBlock*>(raw);
  std::free(raw);
  t_thread_id = block.id;
  const uint32_t result = block.proc(block.argument);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

}  // namespace

bool plat_thread_create(PlatThread* thread, PlatThreadProc proc, void* argument,
                        size_t stack_bytes) {
  StartBlock* block = static_cast<StartBlock*>(std::malloc(sizeof(StartBlock)));
  if (block == nullptr) return false;
  block->proc = proc;
  block->argument = argument;
  block->id = allocate_thread_id();

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    std::free(block);
    return false;
  }
  bool ok = stack_bytes == 0 || pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  // Stored before the thread starts, so that the new thread may already compare ids.
  thread->id = block->id;
  // From a successful start the block belongs to the new thread and may already be freed; after a
  // failure it is still owned here.
  if (ok) ok = pthread_create(&thread->handle, &attr, thread_start, block) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    std::free(block);
    return false;
  }
  return true;
}

uint32_t plat_thread_join(PlatThread* thread) {
  void* result = nullptr;
  pthread_join(thread->handle, &result);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
}

uint32_t plat_current_thread_id() {
  // 0 marks a thread without an id, which is why the allocator skips that value.
  if (t_thread_id == 0) t_thread_id = allocate_thread_id();
  return t_thread_id;
}
