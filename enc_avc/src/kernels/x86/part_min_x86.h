// The eight candidate values of the partition minimum update, shared by its SSE2 and SSE4.1
// versions (internal linkage: the two files are built for different instruction sets).
#pragma once

#include <emmintrin.h>

#include <cstdint>

// Lanes: q0, q1, q2, q3, q0 + q2, q1 + q3, q0 + q1, q2 + q3. The pair sums saturate at 65535,
// which is what the minimum against a 32-bit sum gives (a minimum is at most 65535).
static inline __m128i part_min_candidates(const uint16_t* quarters) {
  const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(quarters));
  const __m128i qq = _mm_unpacklo_epi64(q, q);
  const __m128i a = _mm_shufflehi_epi16(qq, _MM_SHUFFLE(2, 0, 1, 0));
  const __m128i b =
      _mm_unpackhi_epi64(_mm_setzero_si128(), _mm_shufflehi_epi16(qq, _MM_SHUFFLE(3, 1, 3, 2)));
  return _mm_adds_epu16(a, b);
}
