// Plain byte copy of whole rows (planes, borders, planar conversions) behind a dispatch pointer:
// the standard library's copy, or a 16-byte-move copy when sse2 is present.
#pragma once

#include <atomic>
#include <cstddef>

#include "kernels/kernel_tables.h"

// (destination, source, byte count) -> destination. The areas do not overlap; no alignment is
// required; a count of 0 copies nothing. The signature is the standard library's memcpy.
using CopyBytesFn = void* (*)(void* dst, const void* src, size_t count);

// The plain version copy_bytes_c forwards to the standard library's memcpy.
#define ENC_AVC_COPY_BYTES_KERNELS(SLOT, SIMD)      \
  SLOT(g_copy_bytes_fn, CopyBytesFn, copy_bytes_c)  \
  SIMD(g_copy_bytes_fn, CPU_SSE2, copy_bytes_sse2)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_COPY_BYTES_KERNELS)

// Assigns copy_bytes_c, then copy_bytes_sse2 when sse2 is present.
void kern_install_copy_bytes();
