// Plain byte copy of whole rows (planes, borders, planar conversions) behind a dispatch pointer:
// the standard library's copy, or a 16-byte-move copy when sse2 is present.
#pragma once

#include <atomic>
#include <cstddef>

// (destination, source, byte count) -> destination. The areas do not overlap; no alignment is
// required; a count of 0 copies nothing. The signature is the standard library's memcpy.
using CopyBytesFn = void* (*)(void* dst, const void* src, size_t count);

// The plain version forwards to the standard library's memcpy.
void* copy_bytes_c(void* dst, const void* src, size_t count);
void* copy_bytes_sse2(void* dst, const void* src, size_t count);

extern std::atomic<CopyBytesFn> g_copy_bytes_fn;

// Assigns copy_bytes_c, then copy_bytes_sse2 when sse2 is present.
void kern_install_copy_bytes();
