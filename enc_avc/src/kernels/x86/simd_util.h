// Small SSE2 helpers shared by the SIMD kernel files.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

// Internal linkage: files built for later instruction sets may include this header too, and
// their copies must not replace the SSE2 ones at link time.
namespace simd {
namespace {

// Loads of 4 and 8 bytes without alignment requirement into the low lanes.
inline __m128i load32(const void* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline __m128i load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline void store32(void* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}
inline void store64(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Sum of the four 32-bit lanes (modulo 2^32).
inline uint32_t hsum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Sum of the two 64-bit lanes of a psadbw result (each below 2^32 here).
inline uint32_t hsum_sad(__m128i v) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(v, _mm_srli_si128(v, 8))));
}

// |a - b| of unsigned 16-bit lanes.
inline __m128i absdiff_u16(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
}

// Widens unsigned 16-bit lanes and adds them into 32-bit lanes.
inline __m128i add_widened_u16(__m128i acc32, __m128i v16) {
  const __m128i z = _mm_setzero_si128();
  return _mm_add_epi32(acc32, _mm_add_epi32(_mm_unpacklo_epi16(v16, z), _mm_unpackhi_epi16(v16, z)));
}

// Four 4-byte rows of a block into one register (row 0 in the low lanes).
inline __m128i load_rows4x4(const uint8_t* p, intptr_t stride) {
  const __m128i r01 = _mm_unpacklo_epi32(load32(p), load32(p + stride));
  const __m128i r23 = _mm_unpacklo_epi32(load32(p + 2 * stride), load32(p + 3 * stride));
  return _mm_unpacklo_epi64(r01, r23);
}
// Two 8-byte (or two 4-sample 16-bit) rows into one register.
inline __m128i load_rows2x8(const void* p0, const void* p1) {
  return _mm_unpacklo_epi64(load64(p0), load64(p1));
}

// Transposes eight rows of eight 16-bit lanes in place.
inline void transpose8x8_16(__m128i r[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

}  // namespace
}  // namespace simd
