// Six-tap luma filter building blocks in SSE2 shared by the interpolation and half-sample
// plane kernels: horizontal and vertical sums of 8 positions and the centre sample from six
// rows of horizontal sums, for 8-bit samples (16-bit lanes throughout) and 16-bit
// samples of at most 10 bits (offset 16-bit lanes, centre in 32-bit lanes).
#pragma once

#include <emmintrin.h>

#include <cstdint>

// Internal linkage, so that a file built for a later instruction set that includes this header
// never lends its copies to the SSE2 files at link time.
namespace luma_sse2 {
namespace {

// ---- 8-bit luma --------------------------------------------------------------------------------

inline __m128i load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

// Unrounded horizontal six-tap sums of the half positions right of columns 0..7 of a row, in
// 16-bit lanes (they lie in -2550..10710 for 8-bit samples). One unaligned load of columns
// -2..13.
inline __m128i hsum8(const uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 2));
  const __m128i z = _mm_setzero_si128();
  const __m128i t0 = _mm_unpacklo_epi8(v, z);
  const __m128i t1 = _mm_unpacklo_epi8(_mm_srli_si128(v, 1), z);
  const __m128i t2 = _mm_unpacklo_epi8(_mm_srli_si128(v, 2), z);
  const __m128i t3 = _mm_unpacklo_epi8(_mm_srli_si128(v, 3), z);
  const __m128i t4 = _mm_unpacklo_epi8(_mm_srli_si128(v, 4), z);
  const __m128i t5 = _mm_unpacklo_epi8(_mm_srli_si128(v, 5), z);
  const __m128i c = _mm_add_epi16(t2, t3);
  const __m128i b = _mm_add_epi16(t1, t4);
  const __m128i a = _mm_add_epi16(t0, t5);
  // 20c - 5b + a = 5 (4c - b) + a
  const __m128i m = _mm_sub_epi16(_mm_slli_epi16(c, 2), b);
  return _mm_add_epi16(_mm_add_epi16(m, _mm_slli_epi16(m, 2)), a);
}

// Unrounded vertical six-tap sums of the half positions below row 0 of columns 0..7.
inline __m128i vsum8(const uint8_t* p, int32_t s) {
  const __m128i c = _mm_add_epi16(load8(p), load8(p + s));
  const __m128i b = _mm_add_epi16(load8(p - s), load8(p + 2 * s));
  const __m128i a = _mm_add_epi16(load8(p - 2 * s), load8(p + 3 * s));
  const __m128i m = _mm_sub_epi16(_mm_slli_epi16(c, 2), b);
  return _mm_add_epi16(_mm_add_epi16(m, _mm_slli_epi16(m, 2)), a);
}

// Clip((sum + 16) >> 5) as 16-bit lanes.
inline __m128i round5_u8(__m128i sum) {
  const __m128i r = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
  return _mm_unpacklo_epi8(_mm_packus_epi16(r, r), _mm_setzero_si128());
}

// Clip((sum + 16) >> 5) of two registers of eight sums as sixteen bytes.
inline __m128i round5_pack(__m128i lo, __m128i hi) {
  const __m128i r = _mm_set1_epi16(16);
  return _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(lo, r), 5),
                          _mm_srai_epi16(_mm_add_epi16(hi, r), 5));
}

// 20 (r2 + r3) - 5 (r1 + r4) + (r0 + r5) of six rows of 16-bit lanes.
inline __m128i taps6(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i r4, __m128i r5) {
  const __m128i m = _mm_sub_epi16(_mm_slli_epi16(_mm_add_epi16(r2, r3), 2), _mm_add_epi16(r1, r4));
  return _mm_add_epi16(_mm_add_epi16(m, _mm_slli_epi16(m, 2)), _mm_add_epi16(r0, r5));
}

// Centre samples of eight positions from six rows of unrounded horizontal sums, oldest first,
// in 16-bit lanes: with a = r0 + r5, b = r1 + r4, c = r2 + r3, the value
// (a - 5b + 20c + 512) >> 10 equals ((((a - b) >> 2) - b + c) >> 2) + c + 32) >> 6, every floor
// of a floor of an integer being the floor of the whole quotient. ((a - b) >> 2) + (c - b) can
// pass 16 bits, so the second quotient is taken as ((c - b) >> 2) + ((((a - b) >> 2) +
// ((c - b) & 3)) >> 2). Each intermediate stays within 16 bits for 8-bit samples (horizontal
// sums lie in -2550..10710). Returns 16-bit lanes before the final clip.
inline __m128i centre8_w(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i r4, __m128i r5) {
  const __m128i a = _mm_add_epi16(r0, r5);
  const __m128i b = _mm_add_epi16(r1, r4);
  const __m128i c = _mm_add_epi16(r2, r3);
  const __m128i t1 = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
  const __m128i d = _mm_sub_epi16(c, b);
  const __m128i t2 = _mm_add_epi16(
      _mm_srai_epi16(d, 2),
      _mm_srai_epi16(_mm_add_epi16(t1, _mm_and_si128(d, _mm_set1_epi16(3))), 2));
  return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t2, c), _mm_set1_epi16(32)), 6);
}

// Centre sample from six rows of unrounded horizontal sums, oldest first, as clipped values in
// 16-bit lanes.
inline __m128i centre8(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i r4, __m128i r5) {
  const __m128i w = centre8_w(r0, r1, r2, r3, r4, r5);
  return _mm_unpacklo_epi8(_mm_packus_epi16(w, w), _mm_setzero_si128());
}

// Rounded, clipped six-tap sums as the low eight bytes.
inline __m128i round5_bytes(__m128i sum) { return round5_pack(sum, sum); }

// Unrounded horizontal six-tap sums of the sixteen half positions right of columns 0..15 (two
// hsum8 strips) from four unaligned loads: the even and odd bytes of the loads at columns -2, 0,
// 2 and 4 are the taps of the even and of the odd positions, which are interleaved at the end.
inline void hsum16(const uint8_t* p, __m128i& lo, __m128i& hi) {
  const __m128i m = _mm_set1_epi16(0x00ff);
  auto ld = [&](int o) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + o)); };
  const __m128i v0 = ld(-2), v2 = ld(0), v4 = ld(2), v6 = ld(4);
  const __m128i x0 = _mm_and_si128(v0, m), y0 = _mm_srli_epi16(v0, 8);
  const __m128i x2 = _mm_and_si128(v2, m), y2 = _mm_srli_epi16(v2, 8);
  const __m128i x4 = _mm_and_si128(v4, m), y4 = _mm_srli_epi16(v4, 8);
  const __m128i x6 = _mm_and_si128(v6, m);
  auto sum = [](__m128i a, __m128i b, __m128i c) {  // 20c - 5b + a
    const __m128i t = _mm_sub_epi16(_mm_slli_epi16(c, 2), b);
    return _mm_add_epi16(_mm_add_epi16(t, _mm_slli_epi16(t, 2)), a);
  };
  const __m128i even = sum(_mm_add_epi16(x0, y4), _mm_add_epi16(y0, x4), _mm_add_epi16(x2, y2));
  const __m128i odd = sum(_mm_add_epi16(y0, x6), _mm_add_epi16(x2, y4), _mm_add_epi16(y2, x4));
  lo = _mm_unpacklo_epi16(even, odd);
  hi = _mm_unpackhi_epi16(even, odd);
}

// Vertical six-tap sums of one 8-wide column strip, one row after the other: the window holds
// the widened rows -2..2 around the current row and loads one new row per step.
struct VerticalWindow {
  __m128i r0, r1, r2, r3, r4;
  const uint8_t* p;
  int32_t s;
  VerticalWindow(const uint8_t* p0, int32_t stride) : p(p0), s(stride) {
    r0 = load8(p - 2 * s);
    r1 = load8(p - s);
    r2 = load8(p);
    r3 = load8(p + s);
    r4 = load8(p + 2 * s);
  }
  // Sums of the current row; moves to the next.
  __m128i next() {
    const __m128i r5 = load8(p + 3 * s);
    const __m128i v = taps6(r0, r1, r2, r3, r4, r5);
    r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    p += s;
    return v;
  }
};

inline void store8(uint8_t* d, __m128i v16) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v16, v16));
}

inline __m128i avg16(__m128i a, __m128i b) { return _mm_avg_epu16(a, b); }

// ---- 16-bit luma -------------------------------------------------------------------------------

inline __m128i ld16(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Horizontal sums of 16-bit samples (up to 10 bits) as R = B1 + 16 - 16384 in 16-bit lanes:
// B1 + 16 lies in -10214..42982, so R lies in -26598..26598 and the wrapping 16-bit arithmetic
// yields it exactly.
inline __m128i hsum16_offset(const uint16_t* p) {
  const __m128i c = _mm_add_epi16(ld16(p), ld16(p + 1));
  const __m128i b = _mm_add_epi16(ld16(p - 1), ld16(p + 2));
  const __m128i a = _mm_add_epi16(ld16(p - 2), ld16(p + 3));
  const __m128i m = _mm_sub_epi16(_mm_slli_epi16(c, 2), b);
  const __m128i v = _mm_add_epi16(_mm_add_epi16(m, _mm_slli_epi16(m, 2)), a);
  return _mm_add_epi16(v, _mm_set1_epi16(16 - 16384));
}

// The same for the vertical sums of column samples p[0], p[s], ...
inline __m128i vsum16_offset(const uint16_t* p, int32_t s) {
  const __m128i c = _mm_add_epi16(ld16(p), ld16(p + s));
  const __m128i b = _mm_add_epi16(ld16(p - s), ld16(p + 2 * s));
  const __m128i a = _mm_add_epi16(ld16(p - 2 * s), ld16(p + 3 * s));
  const __m128i m = _mm_sub_epi16(_mm_slli_epi16(c, 2), b);
  const __m128i v = _mm_add_epi16(_mm_add_epi16(m, _mm_slli_epi16(m, 2)), a);
  return _mm_add_epi16(v, _mm_set1_epi16(16 - 16384));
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
