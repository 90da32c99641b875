// Zeroed 64-byte-aligned allocations from the standard heap, used for planes, buffers and
// per-macroblock arrays.
#pragma once

#include <cstdint>

// Returns a zeroed block of `size` bytes aligned to 64, or null when the heap refuses or when
// size + 64 does not fit a signed 32-bit count.
void* mem_alloc_aligned(uint32_t size);
// Releases a block from mem_alloc_aligned; null is ignored.
void mem_free_aligned(void* block);

using HostAllocFn = void* (*)(uint32_t size);
using HostFreeFn = void (*)(void* block);
// Records the host's allocation entry points. Nothing calls them: allocation uses the heap.
void mem_set_host_allocator(HostAllocFn alloc, HostFreeFn release);
