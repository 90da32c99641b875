/*
 * Each block is over-allocated by 64 bytes, and the byte just before the returned pointer holds
 * the distance back to the heap start. Release depends on that byte, so callers must not overwrite
 * it.
 */
#include "common/aligned_alloc.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<HostAllocFn> g_host_alloc{nullptr};
std::atomic<HostFreeFn> g_host_free{nullptr};
}  // namespace

void* mem_alloc_aligned(uint32_t size) {
  if (size >= 0x80000000u - 64u) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::calloc(1, size + 64u));
  if (raw == nullptr) return nullptr;
  // First 64-byte boundary strictly above the raw start; the byte before it says how far back.
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  // A start at 0x1010 gives 0x1040, distance 48; an already aligned start moves a full 64, so the
  // distance byte exists and fits.
  const uintptr_t aligned = (start + 64u) & ~static_cast<uintptr_t>(63u);
  auto* out = reinterpret_cast<unsigned char*>(aligned);
  out[-1] = static_cast<unsigned char>(aligned - start);
  return out;
}

void mem_free_aligned(void* block) {
  if (block == nullptr) return;
  auto* p = static_cast<unsigned char*>(block);
  std::free(p - p[-1]);
}

void mem_set_host_allocator(HostAllocFn alloc, HostFreeFn release) {
  g_host_alloc.store(alloc, std::memory_order_relaxed);
  g_host_free.store(release, std::memory_order_relaxed);
}
