// The partition minimum update with the SSE4.1 unsigned 16-bit minimum. This file is built for
// SSE4.1, so it includes nothing with inline code that other files share.
#include <smmintrin.h>

#include <cstdint>

#include "kernels/x86/part_min_x86.h"

void part_min_update_sse41(const uint16_t* quarters, uint16_t* minima);

void part_min_update_sse41(const uint16_t* quarters, uint16_t* minima) {
  __m128i* m = reinterpret_cast<__m128i*>(minima);
  _mm_storeu_si128(m, _mm_min_epu16(part_min_candidates(quarters), _mm_loadu_si128(m)));
}
