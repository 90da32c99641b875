// The packed 4x4 SATD of 8-bit samples on 64-bit MMX registers. It is in no table; it leaves
// the MMX state with EMMS before it returns, so floating-point code may follow.
#include <mmintrin.h>
#include <xmmintrin.h>

#include <cstring>

#include "kernels/satd.h"

namespace {

// Widening with zero bytes before subtracting keeps the sign: each lane holds a difference from
// -255 to 255.
inline __m64 row_diff(const uint8_t* c, const uint8_t* r) {
  int32_t a, b;
  std::memcpy(&a, c, 4);
  std::memcpy(&b, r, 4);
  const __m64 z = _mm_setzero_si64();
  return _mm_sub_pi16(_mm_unpacklo_pi8(_mm_cvtsi32_si64(a), z),
                      _mm_unpacklo_pi8(_mm_cvtsi32_si64(b), z));
}

// Worked in one lane, inputs 1, 2, 3, 4 give s03 = 5, d03 = -3, s12 = 5, d12 = -1, so outputs 10,
// -7, 0, -1. An output reaches at most 6 times the largest input.
inline void pass(__m64& v0, __m64& v1, __m64& v2, __m64& v3) {
  const __m64 s03 = _mm_add_pi16(v0, v3), d03 = _mm_sub_pi16(v0, v3);
  const __m64 s12 = _mm_add_pi16(v1, v2), d12 = _mm_sub_pi16(v1, v2);
  v0 = _mm_add_pi16(s03, s12);
  v1 = _mm_add_pi16(_mm_add_pi16(d03, d03), d12);
  v2 = _mm_sub_pi16(s03, s12);
  v3 = _mm_sub_pi16(d03, _mm_add_pi16(d12, d12));
}

}  // namespace

// Both blocks are packed, 4 bytes a row. The sum is returned unscaled: a uniform difference of 1
// leaves only the DC, 16.
uint32_t satd_4x4_mmx(const uint8_t* cur, const uint8_t* ref) {
  __m64 r0 = row_diff(cur, ref), r1 = row_diff(cur + 4, ref + 4);
  __m64 r2 = row_diff(cur + 8, ref + 8), r3 = row_diff(cur + 12, ref + 12);
  pass(r0, r1, r2, r3);
  // Transposes in two unpack stages, so the second pass combines columns.
  const __m64 a = _mm_unpacklo_pi16(r0, r1), b = _mm_unpackhi_pi16(r0, r1);
  const __m64 c = _mm_unpacklo_pi16(r2, r3), d = _mm_unpackhi_pi16(r2, r3);
  __m64 c0 = _mm_unpacklo_pi32(a, c), c1 = _mm_unpackhi_pi32(a, c);
  __m64 c2 = _mm_unpacklo_pi32(b, d), c3 = _mm_unpackhi_pi32(b, d);
  pass(c0, c1, c2, c3);
  const __m64 z = _mm_setzero_si64();
  auto abs16 = [&](__m64 x) { return _mm_max_pi16(x, _mm_sub_pi16(z, x)); };
  // A lane reaches at most 15,300, so the signed multiply-add below reads it correctly.
  const __m64 sum = _mm_add_pi16(_mm_add_pi16(abs16(c0), abs16(c1)),
                                 _mm_add_pi16(abs16(c2), abs16(c3)));
  const __m64 pairs = _mm_madd_pi16(sum, _mm_set1_pi16(1));
  const uint32_t total = static_cast<uint32_t>(_mm_cvtsi64_si32(pairs)) +
                         static_cast<uint32_t>(_mm_cvtsi64_si32(_mm_srli_si64(pairs, 32)));
  // Must follow the last MMX read; total is already an ordinary integer.
  _mm_empty();
  return total;
}
