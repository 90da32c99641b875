// Six-tap luma filter building blocks in SSE2 shared by the interpolation and half-sample
// plane kernels: horizontal and vertical sums of 8 positions and the centre sample from six
// rows of horizontal sums, for 8-bit samples (biased sums and the centre in 16-bit lanes) and
// 16-bit samples of at most 10 bits (offset 16-bit lanes, centre in 32-bit lanes).
#pragma once

#include <emmintrin.h>

#include <cstdint>

// Internal linkage, so that a file built for a later instruction set that includes this header
// never lends its copies to the SSE2 files at link time.
namespace luma_sse2 {
namespace {

// ---- 8-bit luma --------------------------------------------------------------------------------

// Eight samples widened to 16-bit lanes.
inline __m128i load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

// ---- 8-bit luma, biased intermediates -----------------------------------------------------------
// The interpolation and half-sample kernels carry the six-tap sums as B1 + 16 (-2534..10726 for
// 8-bit samples): the rounded half sample is then Clip((B1 + 16) >> 5), and six of them feed
// the centre filter in 16-bit lanes (centre8_biased).

// The constant 5 in a register the compiler cannot see into, so that the six-tap sums multiply
// by it (one instruction on the multiply units) instead of shifting and adding (three, with
// the copy, two of them competing with the shuffles).
inline __m128i opaque5() {
  __m128i k = _mm_set1_epi16(5);
  __asm__("" : "+x"(k));
  return k;
}

// a - 5b + 20c from the three pair sums of a six-tap window (a carrying the bias), k5 holding
// 5 in every lane. 5 (4c - b) lies in -2550..10200 for 8-bit samples, so the 16-bit product is
// exact.
inline __m128i tap6_pairs(__m128i a, __m128i b, __m128i c, __m128i k5) {
  const __m128i m = _mm_sub_epi16(_mm_slli_epi16(c, 2), b);
  return _mm_add_epi16(_mm_mullo_epi16(m, k5), a);
}

// Six widened rows (or columns) p0..p5, the oldest first, to their biased six-tap sum.
inline __m128i tap6_biased(__m128i p0, __m128i p1, __m128i p2, __m128i p3, __m128i p4,
                           __m128i p5, __m128i k5) {
  return tap6_pairs(_mm_add_epi16(_mm_add_epi16(p0, p5), _mm_set1_epi16(16)),
                    _mm_add_epi16(p1, p4), _mm_add_epi16(p2, p3), k5);
}

// Biased horizontal sums of the half positions right of columns 0..7 of a row. Each tap is its
// own 8-byte load from columns -2..+3 (reading columns -2..10), widened by one unpack: loads
// are cheaper than the byte shifts of one wide load.
inline __m128i hsum8_biased(const uint8_t* p, __m128i k5) {
  return tap6_biased(load8(p - 2), load8(p - 1), load8(p), load8(p + 1), load8(p + 2),
                     load8(p + 3), k5);
}

// Clip((B1 + 16) >> 5) before the final saturating pack: the shifted value lies in -80..335
// and the pack to bytes does the clip.
inline __m128i half_from_biased(__m128i r) { return _mm_srai_epi16(r, 5); }

// Centre sample from six rows of biased horizontal sums R0..R5 (oldest first) in 16-bit
// lanes, before the final saturating pack. With a = R0 + R5, b = R1 + R4, c = R2 + R3 (each
// in -5068..21452), the sum a - 5b + 20c = J1 + 512 is divided by 1024 in three floor steps:
//   x = ((a - b) >> 2) - (b - c) = floor((a - 5b + 4c) / 4),
//   y = (x >> 2) + c             = floor((a - 5b + 20c) / 16),
//   J = y >> 6                   = floor((J1 + 512) / 1024),
// since nested floor divisions equal the floor of the whole division. Every step fits 16 bits
// except x, which is formed with a saturating subtraction: x can pass 32767 only when
// c > 21069, where the saturated result (8191 + c) >> 6 is at least 457 and the exact one
// larger still, and it can fall below -32768 only when c < -4685, where both results are
// negative; the final clip to 0..255 makes them equal.
inline __m128i centre8_biased(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i r4,
                              __m128i r5) {
  const __m128i a = _mm_add_epi16(r0, r5);
  const __m128i b = _mm_add_epi16(r1, r4);
  const __m128i c = _mm_add_epi16(r2, r3);
  __m128i x = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
  x = _mm_subs_epi16(x, _mm_sub_epi16(b, c));
  return _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(x, 2), c), 6);
}

// Two rows of 16-bit results packed with clipping to bytes and stored 16 bytes apart (the
// destination stride of the interpolation kernels).
inline void store_pair16(uint8_t* d, __m128i row0, __m128i row1) {
  const __m128i v = _mm_packus_epi16(row0, row1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
  _mm_storeh_pd(reinterpret_cast<double*>(d + 16), _mm_castsi128_pd(v));
}

// ---- 16-bit luma -------------------------------------------------------------------------------

inline __m128i ld16(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Six samples p0..p5 of up to 10 bits (oldest or leftmost first) to R = B1 + 16 - 16384 in
// 16-bit lanes: B1 + 16 lies in -10214..42982, so R lies in -26598..26598. The product
// 5 (4c - b) reaches 40920 and wraps, but every step is modular, so the wrapping arithmetic
// yields R exactly (saturating steps would not).
inline __m128i tap6_offset16(__m128i p0, __m128i p1, __m128i p2, __m128i p3, __m128i p4,
                             __m128i p5, __m128i k5) {
  const __m128i c = _mm_add_epi16(p2, p3);
  const __m128i b = _mm_add_epi16(p1, p4);
  const __m128i a = _mm_add_epi16(_mm_add_epi16(p0, p5), _mm_set1_epi16(16 - 16384));
  return _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(_mm_slli_epi16(c, 2), b), k5), a);
}

// The same for the horizontal sums of 16-bit samples, the half positions right of columns
// 0..7 of a row.
inline __m128i hsum16_offset(const uint16_t* p, __m128i k5) {
  return tap6_offset16(ld16(p - 2), ld16(p - 1), ld16(p), ld16(p + 1), ld16(p + 2), ld16(p + 3),
                       k5);
}

// The same for the vertical sums of column samples p[0], p[s], ...
inline __m128i vsum16_offset(const uint16_t* p, int32_t s, __m128i k5) {
  return tap6_offset16(ld16(p - 2 * s), ld16(p - s), ld16(p), ld16(p + s), ld16(p + 2 * s),
                       ld16(p + 3 * s), k5);
}

// Clip((B1 + 16) >> 5) from R: (R >> 5) + 512, as 16384 / 32 = 512.
inline __m128i round5_offset(__m128i r, __m128i vmax) {
  const __m128i v = _mm_add_epi16(_mm_srai_epi16(r, 5), _mm_set1_epi16(512));
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), vmax);
}

// Centre sample from six rows of R, oldest first: the taps sum to 32, so
// (J1 + 512) >> 10 = (sum of taps x R >> 10) + 512; the sum is formed by multiply-add of row
// pairs in 32-bit lanes.
inline __m128i centre16_offset(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i r4,
                               __m128i r5, __m128i vmax) {
  const __m128i k1 = _mm_set1_epi16(1), k5 = _mm_set1_epi16(-5), k20 = _mm_set1_epi16(20);
  __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r0, r5), k1),
                                           _mm_madd_epi16(_mm_unpacklo_epi16(r1, r4), k5)),
                             _mm_madd_epi16(_mm_unpacklo_epi16(r2, r3), k20));
  __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r0, r5), k1),
                                           _mm_madd_epi16(_mm_unpackhi_epi16(r1, r4), k5)),
                             _mm_madd_epi16(_mm_unpackhi_epi16(r2, r3), k20));
  const __m128i v = _mm_add_epi16(_mm_packs_epi32(_mm_srai_epi32(lo, 10), _mm_srai_epi32(hi, 10)),
                                  _mm_set1_epi16(512));
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), vmax);
}

inline void st16(uint16_t* d, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(d), v); }

}  // namespace
}  // namespace luma_sse2
