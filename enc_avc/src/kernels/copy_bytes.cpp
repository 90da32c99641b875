#include "kernels/copy_bytes.h"

#include <cstring>

#include "kernels/cpu.h"

std::atomic<CopyBytesFn> g_copy_bytes_fn{nullptr};

void* copy_bytes_c(void* dst, const void* src, size_t count) { return std::memcpy(dst, src, count); }

void kern_install_copy_bytes() {
  g_copy_bytes_fn.store(copy_bytes_c, std::memory_order_relaxed);
  if (cpu_has_features(CPU_SSE2)) g_copy_bytes_fn.store(copy_bytes_sse2, std::memory_order_relaxed);
}
