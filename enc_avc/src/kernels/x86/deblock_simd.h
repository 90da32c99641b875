// The deblocking edge filters in 16-bit lanes, shared by the SSE2 and the SSSE3 kernels: the
// file that includes this header decides the instruction set (with SSSE3 the absolute
// differences use the absolute-value instruction). Sample rows are loaded into 16-bit lanes, one
// lane per line or column across the edge; decisions become per-lane masks, so no lane branches.
#pragma once

#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "kernels/x86/simd_util.h"

namespace deblock_simd {
namespace {

// Smooths block edges of H.264 pictures. The edge functions load the samples around an edge
// through Lanes, transpose them when the edge is vertical, pass them to a normal or strong luma or
// chroma filter, and store the samples back. In every edge function pix addresses p3, four samples
// before the edge, for chroma too, although chroma uses just p1..q1. The filters share filter_mask
// for the on/off decision, and the normal ones share edge_delta. The unnamed namespace gives each
// including source its own copy, so builds for different instruction sets do not collide at link
// time.
inline __m128i abs_diff(__m128i a, __m128i b) {
#if defined(__SSSE3__)
  return _mm_abs_epi16(_mm_sub_epi16(a, b));
#else
  const __m128i d = _mm_sub_epi16(a, b);
  // The larger of d and -d is the absolute value: for d = -5 it picks 5.
  return _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
#endif
}

// Signed comparison, with the upper bound applied last. Callers pass lo <= hi, which for the tC
// bounds means a non-negative tC.
inline __m128i clamp(__m128i v, __m128i lo, __m128i hi) {
  return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

// Loads and stores of 2, 4 or 8 samples into and from the low lanes of a 16-bit vector.
template <typename T>
struct Lanes;

// Bytes are zero-extended on load and packed with unsigned saturation on store. The short forms go
// through memcpy, so they touch exactly the bytes named and need no alignment.
template <>
struct Lanes<uint8_t> {
  static __m128i load2(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
  }
  static __m128i load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
  }
  static __m128i load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
  }
  static void store2(uint8_t* p, __m128i v) {
    // The register move yields four bytes; the cast keeps the two that belong to this store.
    const uint16_t w = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
    std::memcpy(p, &w, 2);
  }
  static void store4(uint8_t* p, __m128i v) {
    const int32_t w = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
    std::memcpy(p, &w, 4);
  }
  static void store8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
  }
};

// Samples already have lane width, so loads and stores are plain moves. Nothing saturates on
// store, so the filters must bring results into 0..max themselves.
template <>
struct Lanes<uint16_t> {
  static __m128i load2(const uint16_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
  }
  static __m128i load4(const uint16_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  }
  static __m128i load8(const uint16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static void store2(uint16_t* p, __m128i v) {
    const int32_t w = _mm_cvtsi128_si32(v);
    std::memcpy(p, &w, 4);
  }
  static void store4(uint16_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  }
  static void store8(uint16_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
};

// Lanes where the line is filtered at all: |p0 - q0| < alpha, |p1 - p0| < beta, |q1 - q0| < beta.
inline __m128i filter_mask(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i alpha,
                           __m128i beta) {
  // The comparisons are strict and signed, so an alpha or beta of 0 switches every lane off. Lanes
  // that pass hold -1 (all bits set), which lets the result serve both as an AND mask and as a
  // number.
  const __m128i a = _mm_cmplt_epi16(abs_diff(p0, q0), alpha);
  const __m128i b = _mm_cmplt_epi16(abs_diff(p1, p0), beta);
  const __m128i c = _mm_cmplt_epi16(abs_diff(q1, q0), beta);
  return _mm_and_si128(a, _mm_and_si128(b, c));
}

// Delta = clip(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3), zero outside `mask`.
inline __m128i edge_delta(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i tc,
                          __m128i mask) {
  // Example: p1 = 60, p0 = 62, q0 = 70, q1 = 71 gives (32 - 11 + 4) >> 3 = 3. With tc = 2 it is
  // cut to 2, so p0 becomes 64 and q0 becomes 68. For 10-bit samples the sum before the shift is
  // at most 4092 + 1023 + 4 = 5119, well inside a signed lane.
  __m128i d = _mm_slli_epi16(_mm_sub_epi16(q0, p0), 2);
  d = _mm_add_epi16(d, _mm_sub_epi16(p1, q1));
  d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
  // The clip follows the shift because tc is in sample units, not eighths. Masking comes last, so
  // a lane that is off gets a delta of 0 and keeps its samples through the later add and subtract.
  d = clamp(d, _mm_sub_epi16(_mm_setzero_si128(), tc), tc);
  return _mm_and_si128(d, mask);
}

// Normal luma filter of every lane; p1, p0, q0, q1 are replaced by their filtered values.
inline void luma_normal(__m128i p2, __m128i& p1, __m128i& p0, __m128i& q0, __m128i& q1,
                        __m128i q2, __m128i alpha, __m128i beta, __m128i tc0, __m128i max,
                        __m128i enable = _mm_set1_epi16(-1)) {
  // Lanes can be switched off through `enable`; callers that filter all lanes leave it at its
  // default. p2 and q2 are read but not changed. Where no enable mask is given, tc0 must be
  // non-negative, since nothing else guards the clip bounds.
  const __m128i zero = _mm_setzero_si128();
  const __m128i mask = _mm_and_si128(filter_mask(p1, p0, q0, q1, alpha, beta), enable);
  // ap and aq tell whether each side is flat enough for its second sample to be filtered as well.
  // They include the main mask, so p1 and q1 stay put wherever p0 and q0 do.
  const __m128i ap = _mm_and_si128(_mm_cmplt_epi16(abs_diff(p2, p0), beta), mask);
  const __m128i aq = _mm_and_si128(_mm_cmplt_epi16(abs_diff(q2, q0), beta), mask);
  // The masks are -1 where set: tc = tc0 + ap + aq.
  const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);
  // The bound is tc, widened by one for each flat side: tc0 = 1 with both sides flat allows p0 and
  // q0 to move by 3.
  const __m128i delta = edge_delta(p1, p0, q0, q1, tc, mask);
  // The rounded average (p0 + q0 + 1) >> 1, used by both second-sample corrections.
  const __m128i avg = _mm_avg_epu16(p0, q0);
  const __m128i neg_tc0 = _mm_sub_epi16(zero, tc0);
  // Example: p2 = 58, p1 = 60, p0 = 62, q0 = 70 gives avg = 66 and (58 + 66 - 120) >> 1 = 2. With
  // tc0 = 1 this is cut to 1 and p1 becomes 61.
  __m128i dp = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, avg), _mm_add_epi16(p1, p1)), 1);
  __m128i dq = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, avg), _mm_add_epi16(q1, q1)), 1);
  // The bound here is tc0, not the widened tc. With tc0 = 0 the second samples stay as they are,
  // while p0 and q0 can still move if a side is flat.
  dp = _mm_and_si128(clamp(dp, neg_tc0, tc0), ap);
  dq = _mm_and_si128(clamp(dq, neg_tc0, tc0), aq);
  // All corrections were taken from the unfiltered samples above, so the writes from here on
  // cannot feed back into them. The clip to max matters for 16-bit samples, whose store does not
  // saturate.
  const __m128i np0 = clamp(_mm_add_epi16(p0, delta), zero, max);
  const __m128i nq0 = clamp(_mm_sub_epi16(q0, delta), zero, max);
  p1 = clamp(_mm_add_epi16(p1, dp), zero, max);
  q1 = clamp(_mm_add_epi16(q1, dq), zero, max);
  p0 = np0;
  q0 = nq0;
}

// Normal chroma filter of every lane (tc = tc0 + 1); `enable` masks lanes off.
inline void chroma_normal(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i alpha,
                          __m128i beta, __m128i tc0, __m128i enable, __m128i max) {
  // p1 and q1 come by value: chroma filtering changes one sample on each side of the edge.
  const __m128i zero = _mm_setzero_si128();
  const __m128i mask = _mm_and_si128(filter_mask(p1, p0, q0, q1, alpha, beta), enable);
  // The extra 1 means a lane with tc0 = 0 can still change by one. A line that must stay untouched
  // therefore has to be cleared in `enable`; a zero tc0 is not enough.
  const __m128i tc = _mm_add_epi16(tc0, _mm_set1_epi16(1));
  const __m128i delta = edge_delta(p1, p0, q0, q1, tc, mask);
  const __m128i np0 = clamp(_mm_add_epi16(p0, delta), zero, max);
  q0 = clamp(_mm_sub_epi16(q0, delta), zero, max);
  p0 = np0;
}

// ---- segments ---------------------------------------------------------------------------

// Luma, horizontal edge: `n` columns (4 or 8) with the tC0 lanes given.
template <typename T, int n>
inline void luma_hedge(T* pix, int32_t stride, int32_t alpha, int32_t beta, __m128i tc0,
                       int32_t max) {
  using L = Lanes<T>;
  // Widened so that row offsets are computed at pointer width.
  const intptr_t s = stride;
  T* r = pix + 1 * s;  // p2
  // n is a compile-time constant, so each lambda reduces to one load or store. With four columns
  // the upper lanes load as zero, pass through the filter, and are dropped by the four-sample
  // store.
  auto ld = [&](const T* p) { return n == 4 ? L::load4(p) : L::load8(p); };
  auto st = [&](T* p, __m128i v) { n == 4 ? L::store4(p, v) : L::store8(p, v); };
  // Six rows are read. The outermost rows p3 and q3 play no part in the normal filter.
  const __m128i p2 = ld(r), q2 = ld(r + 5 * s);
  __m128i p1 = ld(r + s), p0 = ld(r + 2 * s), q0 = ld(r + 3 * s), q1 = ld(r + 4 * s);
  luma_normal(p2, p1, p0, q0, q1, q2, _mm_set1_epi16(int16_t(alpha)),
              _mm_set1_epi16(int16_t(beta)), tc0, _mm_set1_epi16(int16_t(max)));
  // p2 and q2 are not stored, as the filter leaves them unchanged.
  st(r + s, p1);
  st(r + 2 * s, p0);
  st(r + 3 * s, q0);
  st(r + 4 * s, q1);
}

// Luma, vertical edge: 4 lines of 8 samples, transposed into the lanes and back.
template <typename T>
inline void luma_vedge(T* pix, int32_t stride, int32_t alpha, int32_t beta, int32_t tc0,
                       int32_t max) {
  using L = Lanes<T>;
  // Each line is loaded whole, p3 to q3, and turned so that one vector holds the same sample
  // position of all four lines.
  const intptr_t s = stride;
  const __m128i l0 = L::load8(pix), l1 = L::load8(pix + s);
  const __m128i l2 = L::load8(pix + 2 * s), l3 = L::load8(pix + 3 * s);
  const __m128i t0 = _mm_unpacklo_epi16(l0, l1), t1 = _mm_unpackhi_epi16(l0, l1);
  const __m128i t2 = _mm_unpacklo_epi16(l2, l3), t3 = _mm_unpackhi_epi16(l2, l3);
  const __m128i c01 = _mm_unpacklo_epi32(t0, t2);  // p3 | p2
  const __m128i c23 = _mm_unpackhi_epi32(t0, t2);  // p1 | p0
  const __m128i c45 = _mm_unpacklo_epi32(t1, t3);  // q0 | q1
  const __m128i c67 = _mm_unpackhi_epi32(t1, t3);  // q2 | q3
  // The upper position of a pair is shifted down. Unshifted vectors such as p1 still hold another
  // position in their upper half; those lanes are filtered too, but the write-back takes just the
  // lower four.
  const __m128i p2 = _mm_srli_si128(c01, 8), q2 = c67;
  __m128i p1 = c23, p0 = _mm_srli_si128(c23, 8), q0 = c45, q1 = _mm_srli_si128(c45, 8);
  luma_normal(p2, p1, p0, q0, q1, q2, _mm_set1_epi16(int16_t(alpha)),
              _mm_set1_epi16(int16_t(beta)), _mm_set1_epi16(int16_t(tc0)),
              _mm_set1_epi16(int16_t(max)));
  const __m128i a = _mm_unpacklo_epi16(p1, p0), b = _mm_unpacklo_epi16(q0, q1);
  const __m128i r01 = _mm_unpacklo_epi32(a, b), r23 = _mm_unpackhi_epi32(a, b);
  // Each line is written from sample 2 for four samples, so p3, p2, q2 and q3 in memory are not
  // touched.
  L::store4(pix + 2, r01);
  L::store4(pix + s + 2, _mm_srli_si128(r01, 8));
  L::store4(pix + 2 * s + 2, r23);
  L::store4(pix + 3 * s + 2, _mm_srli_si128(r23, 8));
}

// Chroma, horizontal edge: `n` columns (2 or 8) with the tC0 and enable lanes given.
template <typename T, int n>
inline void chroma_hedge(T* pix, int32_t stride, int32_t alpha, int32_t beta, __m128i tc0,
                         __m128i enable, int32_t max) {
  using L = Lanes<T>;
  // The two-column form serves one chroma segment and the eight-column form a row of segments,
  // where `enable` lets individual columns be skipped.
  const intptr_t s = stride;
  T* r = pix + 2 * s;  // p1
  auto ld = [&](const T* p) { return n == 2 ? L::load2(p) : L::load8(p); };
  auto st = [&](T* p, __m128i v) { n == 2 ? L::store2(p, v) : L::store8(p, v); };
  // Four rows are read, p1 to q1, and the middle two are written back.
  const __m128i p1 = ld(r), q1 = ld(r + 3 * s);
  __m128i p0 = ld(r + s), q0 = ld(r + 2 * s);
  chroma_normal(p1, p0, q0, q1, _mm_set1_epi16(int16_t(alpha)), _mm_set1_epi16(int16_t(beta)),
                tc0, enable, _mm_set1_epi16(int16_t(max)));
  st(r + s, p0);
  st(r + 2 * s, q0);
}

// Chroma, vertical edge: 2 lines of p1 p0 q0 q1.
template <typename T>
inline void chroma_vedge(T* pix, int32_t stride, int32_t alpha, int32_t beta, int32_t tc0,
                         int32_t max) {
  using L = Lanes<T>;
  const intptr_t s = stride;
  // Interleaving the two lines puts each position in a neighbouring pair of lanes: p1 p1 p0 p0 q0
  // q0 q1 q1.
  const __m128i t = _mm_unpacklo_epi16(L::load4(pix + 2), L::load4(pix + s + 2));
  // Byte shifts of 4, 8 and 12 bring each pair to lanes 0 and 1. The other lanes carry leftovers
  // that do not reach the store.
  const __m128i p1 = t, q1 = _mm_srli_si128(t, 12);
  __m128i p0 = _mm_srli_si128(t, 4), q0 = _mm_srli_si128(t, 8);
  chroma_normal(p1, p0, q0, q1, _mm_set1_epi16(int16_t(alpha)), _mm_set1_epi16(int16_t(beta)),
                _mm_set1_epi16(int16_t(tc0)), _mm_set1_epi16(-1), _mm_set1_epi16(int16_t(max)));
  const __m128i r = _mm_unpacklo_epi16(p0, q0);  // line 0: p0 q0, line 1: p0 q0
  // Two samples per line are written, p0 and q0, starting at sample 3.
  L::store2(pix + 3, r);
  L::store2(pix + s + 3, _mm_srli_si128(r, 4));
}

// ---- whole edges --------------------------------------------------------------------------

// Per-lane tC0 values, negative where a line is left alone: the tC0 vector (negative lanes
// zeroed) and the enable mask.
inline void lane_tc(const int16_t* tc, __m128i* tc0, __m128i* enable) {
  // Reads eight values with no alignment needed. For 3, 3, -1, -1, 0, 0 the tC0 lanes become 3, 3,
  // 0, 0, 0, 0 and the mask is set in lanes 0, 1, 4 and 5. A zero stays enabled, because p0 and q0
  // may still move then. Zeroing the negative lanes keeps the clip bounds in order.
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tc));
  *enable = _mm_cmpgt_epi16(t, _mm_set1_epi16(-1));
  *tc0 = _mm_and_si128(t, *enable);
}

// Normal luma filter of 8 lines across a vertical edge, one tC0 lane per line.
template <typename T>
inline void luma_vedge8(T* pix, intptr_t s, __m128i alpha, __m128i beta, const int16_t* tc,
                        __m128i max) {
  using L = Lanes<T>;
  // Works for both sample types, since Lanes hides the width. `tc` must supply eight values, one
  // per line.
  __m128i tc0, enable;
  lane_tc(tc, &tc0, &enable);
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = L::load8(pix + i * s);
  simd::transpose8x8_16(r);  // r[k]: sample k (p3..q3) of the 8 lines
  // r[0] and r[7], the p3 and q3 vectors, come out of the transpose but are not used.
  luma_normal(r[1], r[2], r[3], r[4], r[5], r[6], alpha, beta, tc0, max, enable);
  // Lines back: p1 p0 q0 q1 of each line.
  const __m128i a0 = _mm_unpacklo_epi16(r[2], r[3]), a1 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i b0 = _mm_unpacklo_epi16(r[4], r[5]), b1 = _mm_unpackhi_epi16(r[4], r[5]);
  // Each 64-bit half is now one complete line of p1 p0 q0 q1, in line order from l01 to l67.
  const __m128i l01 = _mm_unpacklo_epi32(a0, b0), l23 = _mm_unpackhi_epi32(a0, b0);
  const __m128i l45 = _mm_unpacklo_epi32(a1, b1), l67 = _mm_unpackhi_epi32(a1, b1);
  L::store4(pix + 2, l01);
  L::store4(pix + s + 2, _mm_srli_si128(l01, 8));
  L::store4(pix + 2 * s + 2, l23);
  L::store4(pix + 3 * s + 2, _mm_srli_si128(l23, 8));
  L::store4(pix + 4 * s + 2, l45);
  L::store4(pix + 5 * s + 2, _mm_srli_si128(l45, 8));
  L::store4(pix + 6 * s + 2, l67);
  L::store4(pix + 7 * s + 2, _mm_srli_si128(l67, 8));
}

// Normal luma filter of 16 lines of 8-bit samples across a vertical edge, one tC0 lane per
// line: the lines are transposed as bytes (16 lines in a register), then widened.
inline void luma_vedge16_u8(uint8_t* pix, intptr_t s, __m128i alpha, __m128i beta,
                            const int16_t* tc, __m128i max) {
  // Handling sixteen lines as bytes needs one transpose instead of the two that a pair of
  // luma_vedge8 calls would do. `tc` must supply sixteen values.
  __m128i x[8];
  for (int i = 0; i < 8; ++i)
    x[i] = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pix + i * s)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pix + (i + 8) * s)));
  // Lines 0..7 in the low halves, 8..15 in the high ones; after the four stages sample k of all
  // 16 lines is one register.
  const __m128i a0 = _mm_unpacklo_epi8(x[0], x[1]), a1 = _mm_unpackhi_epi8(x[0], x[1]);
  const __m128i a2 = _mm_unpacklo_epi8(x[2], x[3]), a3 = _mm_unpackhi_epi8(x[2], x[3]);
  const __m128i a4 = _mm_unpacklo_epi8(x[4], x[5]), a5 = _mm_unpackhi_epi8(x[4], x[5]);
  const __m128i a6 = _mm_unpacklo_epi8(x[6], x[7]), a7 = _mm_unpackhi_epi8(x[6], x[7]);
  const __m128i b0 = _mm_unpacklo_epi16(a0, a2), b1 = _mm_unpackhi_epi16(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi16(a4, a6), b3 = _mm_unpackhi_epi16(a4, a6);
  const __m128i b4 = _mm_unpacklo_epi16(a1, a3), b5 = _mm_unpackhi_epi16(a1, a3);
  const __m128i b6 = _mm_unpacklo_epi16(a5, a7), b7 = _mm_unpackhi_epi16(a5, a7);
  const __m128i c0 = _mm_unpacklo_epi32(b0, b2), c1 = _mm_unpackhi_epi32(b0, b2);
  const __m128i c2 = _mm_unpacklo_epi32(b1, b3), c3 = _mm_unpackhi_epi32(b1, b3);
  const __m128i c4 = _mm_unpacklo_epi32(b4, b6), c5 = _mm_unpackhi_epi32(b4, b6);
  const __m128i c6 = _mm_unpacklo_epi32(b5, b7), c7 = _mm_unpackhi_epi32(b5, b7);
  // Six positions are formed. p3 and q3 (the low half of c0/c4 and the high half of c3/c7) are
  // skipped because the normal filter does not read them.
  const __m128i sp2 = _mm_unpackhi_epi64(c0, c4), sp1 = _mm_unpacklo_epi64(c1, c5);
  const __m128i sp0 = _mm_unpackhi_epi64(c1, c5), sq0 = _mm_unpacklo_epi64(c2, c6);
  const __m128i sq1 = _mm_unpackhi_epi64(c2, c6), sq2 = _mm_unpacklo_epi64(c3, c7);
  const __m128i z = _mm_setzero_si128();
  __m128i out[2][4];
  for (int h = 0; h < 2; ++h) {
    auto widen = [&](__m128i v) { return h ? _mm_unpackhi_epi8(v, z) : _mm_unpacklo_epi8(v, z); };
    __m128i tc0, enable;
    lane_tc(tc + 8 * h, &tc0, &enable);
    __m128i p1 = widen(sp1), p0 = widen(sp0), q0 = widen(sq0), q1 = widen(sq1);
    luma_normal(widen(sp2), p1, p0, q0, q1, widen(sq2), alpha, beta, tc0, max, enable);
    out[h][0] = p1;
    out[h][1] = p0;
    out[h][2] = q0;
    out[h][3] = q1;
  }
  // Packing joins the two halves in line order again. The filter has already clipped to max, so
  // with max = 255 the saturation changes nothing.
  const __m128i P1 = _mm_packus_epi16(out[0][0], out[1][0]), P0 = _mm_packus_epi16(out[0][1], out[1][1]);
  const __m128i Q0 = _mm_packus_epi16(out[0][2], out[1][2]), Q1 = _mm_packus_epi16(out[0][3], out[1][3]);
  const __m128i d0 = _mm_unpacklo_epi8(P1, P0), d1 = _mm_unpackhi_epi8(P1, P0);
  const __m128i e0 = _mm_unpacklo_epi8(Q0, Q1), e1 = _mm_unpackhi_epi8(Q0, Q1);
  const __m128i f[4] = {_mm_unpacklo_epi16(d0, e0), _mm_unpackhi_epi16(d0, e0),
                        _mm_unpacklo_epi16(d1, e1), _mm_unpackhi_epi16(d1, e1)};
  for (int i = 0; i < 16; i += 4) {
    __m128i v = f[i / 4];
    for (int j = 0; j < 4; ++j) {
      // The lowest group is written to its line, then the vector is shifted so the next line's
      // group takes its place.
      const int32_t w = _mm_cvtsi128_si32(v);
      std::memcpy(pix + (i + j) * s + 2, &w, 4);
      v = _mm_srli_si128(v, 4);
    }
  }
}

// Normal chroma filter of 8 lines across a vertical edge, one tC0 lane per line.
template <typename T>
inline void chroma_vedge8(T* pix, intptr_t s, __m128i alpha, __m128i beta, const int16_t* tc,
                          __m128i max) {
  using L = Lanes<T>;
  // The chroma counterpart of luma_vedge8: the same per-line tC0 and mask, but four samples per
  // line in place of eight.
  __m128i tc0, enable;
  lane_tc(tc, &tc0, &enable);
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = L::load4(pix + i * s + 2);
  // 8 lines of p1 p0 q0 q1 into four vectors of 8 lanes.
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpacklo_epi16(r[2], r[3]);
  const __m128i a2 = _mm_unpacklo_epi16(r[4], r[5]), a3 = _mm_unpacklo_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a1), b1 = _mm_unpackhi_epi32(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi32(a2, a3), b3 = _mm_unpackhi_epi32(a2, a3);
  const __m128i p1 = _mm_unpacklo_epi64(b0, b2), q1 = _mm_unpackhi_epi64(b1, b3);
  __m128i p0 = _mm_unpackhi_epi64(b0, b2), q0 = _mm_unpacklo_epi64(b1, b3);
  chroma_normal(p1, p0, q0, q1, alpha, beta, tc0, enable, max);
  const __m128i lo = _mm_unpacklo_epi16(p0, q0), hi = _mm_unpackhi_epi16(p0, q0);
  L::store2(pix + 3, lo);
  L::store2(pix + s + 3, _mm_srli_si128(lo, 4));
  L::store2(pix + 2 * s + 3, _mm_srli_si128(lo, 8));
  L::store2(pix + 3 * s + 3, _mm_srli_si128(lo, 12));
  L::store2(pix + 4 * s + 3, hi);
  L::store2(pix + 5 * s + 3, _mm_srli_si128(hi, 4));
  L::store2(pix + 6 * s + 3, _mm_srli_si128(hi, 8));
  L::store2(pix + 7 * s + 3, _mm_srli_si128(hi, 12));
}

// Normal luma filter of 16 columns across a horizontal edge, one tC0 lane per column.
template <typename T>
inline void luma_hedge16(T* pix, intptr_t s, __m128i alpha, __m128i beta, const int16_t* tc,
                         __m128i max) {
  using L = Lanes<T>;
  // Sixteen columns exceed one vector of 16-bit lanes, so the edge is done as two independent
  // halves of eight columns, each with its own eight entries of `tc`.
  for (int half = 0; half < 2; ++half) {
    T* r = pix + 8 * half + s;  // p2
    __m128i tc0, enable;
    lane_tc(tc + 8 * half, &tc0, &enable);
    const __m128i p2 = L::load8(r), q2 = L::load8(r + 5 * s);
    __m128i p1 = L::load8(r + s), p0 = L::load8(r + 2 * s), q0 = L::load8(r + 3 * s),
            q1 = L::load8(r + 4 * s);
    // No transpose is needed for a horizontal edge: every row loaded is already one sample
    // position across eight columns.
    luma_normal(p2, p1, p0, q0, q1, q2, alpha, beta, tc0, max, enable);
    L::store8(r + s, p1);
    L::store8(r + 2 * s, p0);
    L::store8(r + 3 * s, q0);
    L::store8(r + 4 * s, q1);
  }
}

// Strong (bS 4) luma filter of every lane; p2..q2 are replaced by their filtered values.
inline void luma_strong(__m128i p3, __m128i& p2, __m128i& p1, __m128i& p0, __m128i& q0,
                        __m128i& q1, __m128i& q2, __m128i q3, __m128i alpha, __m128i beta) {
  // No tC limit and no enable mask apply here, so alpha and beta alone decide which lanes change.
  const __m128i mask = filter_mask(p1, p0, q0, q1, alpha, beta);
  // A second, tighter test on the step across the edge. With alpha = 40 the limit is 12: a step of
  // 11 may use the long filter, while a step of 12 falls back to the one-sample case.
  const __m128i small = _mm_cmplt_epi16(abs_diff(p0, q0),
                                        _mm_add_epi16(_mm_srai_epi16(alpha, 2), _mm_set1_epi16(2)));
  // Both the flatness of the side and the small step are required, and the main mask is folded in.
  // The two sides decide separately, so one may change three samples and the other one.
  const __m128i ap = _mm_and_si128(_mm_and_si128(_mm_cmplt_epi16(abs_diff(p2, p0), beta), small), mask);
  const __m128i aq = _mm_and_si128(_mm_and_si128(_mm_cmplt_epi16(abs_diff(q2, q0), beta), small), mask);
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  const __m128i p0q0 = _mm_add_epi16(p0, q0);
  // Filtered values of the three-sample case.
  const __m128i sp = _mm_add_epi16(_mm_add_epi16(p2, p1), p0q0);  // p2 + p1 + p0 + q0
  // The q-side mirror of sp. These four-sample sums are the base of the p0, p1, q0 and q1 results.
  const __m128i sq = _mm_add_epi16(_mm_add_epi16(q2, q1), p0q0);
  // Works out to (p2 + 2 p1 + 2 p0 + 2 q0 + q1 + 4) >> 3. With all p = 60 and all q = 68 that is
  // 508 >> 3 = 63. The weights add up to 8, so results stay within the input range and need no
  // clip; the sum fits a signed lane for samples up to 4095 (8 * 4095 + 4 = 32764).
  const __m128i p0a = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sp, _mm_add_epi16(p1, p0q0)),
                                                   _mm_add_epi16(q1, four)), 3);
  // In the same example this gives 250 >> 2 = 62.
  const __m128i p1a = _mm_srai_epi16(_mm_add_epi16(sp, two), 2);
  // Works out to (2 p3 + 3 p2 + p1 + p0 + q0 + 4) >> 3, here 492 >> 3 = 61. The step from 60 to 68
  // thus becomes 60 61 62 63 on this side and 65 66 67 68 on the other.
  const __m128i p2a = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p3, p3), _mm_add_epi16(p2, _mm_add_epi16(p2, p2))),
                    _mm_add_epi16(_mm_add_epi16(p1, p0q0), four)), 3);
  const __m128i q0a = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sq, _mm_add_epi16(q1, p0q0)),
                                                   _mm_add_epi16(p1, four)), 3);
  const __m128i q1a = _mm_srai_epi16(_mm_add_epi16(sq, two), 2);
  const __m128i q2a = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q3, q3), _mm_add_epi16(q2, _mm_add_epi16(q2, q2))),
                    _mm_add_epi16(_mm_add_epi16(q1, p0q0), four)), 3);
  // The one-sample case: (2 p1 + p0 + q1 + 2) >> 2.
  const __m128i p0b = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p1, p1), p0),
                                                   _mm_add_epi16(q1, two)), 2);
  // In the example above the short form gives p0 = 62 and q0 = 66, with the other samples
  // unchanged.
  const __m128i q0b = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q1, q1), q0),
                                                   _mm_add_epi16(p1, two)), 2);
  // Bitwise select: a where m is set, b elsewhere. It relies on lanes of m being all ones or all
  // zeros.
  auto pick = [](__m128i m, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
  };
  // The inner choice is between long and short filter, the outer one between filtered and
  // original. p0 and q0 need both levels because the short form applies in every masked lane whose
  // side fails the long test.
  const __m128i np0 = pick(mask, pick(ap, p0a, p0b), p0);
  const __m128i nq0 = pick(mask, pick(aq, q0a, q0b), q0);
  // One level is enough here, since ap and aq already include the main mask. Every candidate value
  // was computed above from the original samples, so overwriting the references now is harmless.
  p1 = pick(ap, p1a, p1);
  p2 = pick(ap, p2a, p2);
  q1 = pick(aq, q1a, q1);
  q2 = pick(aq, q2a, q2);
  p0 = np0;
  q0 = nq0;
}

// Strong luma filter of 8 lines across a vertical edge.
template <typename T>
inline void luma_vedge8_strong(T* pix, intptr_t s, __m128i alpha, __m128i beta) {
  using L = Lanes<T>;
  // Six of the eight samples per line can change, so whole lines are transposed, filtered and
  // transposed back, rather than rebuilt from the middle samples as in the normal filter.
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = L::load8(pix + i * s);
  simd::transpose8x8_16(r);
  luma_strong(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], alpha, beta);
  // The same transpose undoes itself: r[i] is line i again.
  simd::transpose8x8_16(r);
  // All eight samples are stored; p3 and q3 go back with the values that were loaded.
  for (int i = 0; i < 8; ++i) L::store8(pix + i * s, r[i]);
}

// Strong luma filter of 8 columns across a horizontal edge.
template <typename T>
inline void luma_hedge8_strong(T* pix, intptr_t s, __m128i alpha, __m128i beta) {
  using L = Lanes<T>;
  // Unlike the normal filter this one also reads p3 and q3, which weigh into p2 and q2, so all
  // eight rows must be readable. The six rows between them are written.
  const __m128i p3 = L::load8(pix), q3 = L::load8(pix + 7 * s);
  __m128i p2 = L::load8(pix + s), p1 = L::load8(pix + 2 * s), p0 = L::load8(pix + 3 * s);
  __m128i q0 = L::load8(pix + 4 * s), q1 = L::load8(pix + 5 * s), q2 = L::load8(pix + 6 * s);
  luma_strong(p3, p2, p1, p0, q0, q1, q2, q3, alpha, beta);
  L::store8(pix + s, p2);
  L::store8(pix + 2 * s, p1);
  L::store8(pix + 3 * s, p0);
  L::store8(pix + 4 * s, q0);
  L::store8(pix + 5 * s, q1);
  L::store8(pix + 6 * s, q2);
}

// Strong chroma filter of every lane: p0 and q0 from the three-tap averages.
inline void chroma_strong(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i alpha,
                          __m128i beta) {
  // Uses the same threshold test as the other filters, without tC or a per-lane enable.
  const __m128i mask = filter_mask(p1, p0, q0, q1, alpha, beta);
  const __m128i two = _mm_set1_epi16(2);
  // Weights 2, 1, 1 add up to 4, so the result lies between its inputs and needs no clip. For p1 =
  // p0 = 60 and q0 = q1 = 68 it yields 62, and the line below yields 66.
  const __m128i np0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p1, p1), p0),
                                                   _mm_add_epi16(q1, two)), 2);
  const __m128i nq0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q1, q1), q0),
                                                   _mm_add_epi16(p1, two)), 2);
  // Both new values were computed before p0 is overwritten. Lanes outside the mask keep their
  // original samples.
  p0 = _mm_or_si128(_mm_and_si128(mask, np0), _mm_andnot_si128(mask, p0));
  q0 = _mm_or_si128(_mm_and_si128(mask, nq0), _mm_andnot_si128(mask, q0));
}

// Strong chroma filter of 8 lines across a vertical edge.
template <typename T>
inline void chroma_vedge8_strong(T* pix, intptr_t s, __m128i alpha, __m128i beta) {
  using L = Lanes<T>;
  // Loads p1 p0 q0 q1 of each line, the same layout as chroma_vedge8, so the transposes in and out
  // match that function.
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = L::load4(pix + i * s + 2);
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpacklo_epi16(r[2], r[3]);
  const __m128i a2 = _mm_unpacklo_epi16(r[4], r[5]), a3 = _mm_unpacklo_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a1), b1 = _mm_unpackhi_epi32(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi32(a2, a3), b3 = _mm_unpackhi_epi32(a2, a3);
  const __m128i p1 = _mm_unpacklo_epi64(b0, b2), q1 = _mm_unpackhi_epi64(b1, b3);
  __m128i p0 = _mm_unpackhi_epi64(b0, b2), q0 = _mm_unpacklo_epi64(b1, b3);
  chroma_strong(p1, p0, q0, q1, alpha, beta);
  const __m128i lo = _mm_unpacklo_epi16(p0, q0), hi = _mm_unpackhi_epi16(p0, q0);
  // Each line's p0 and q0 occupy four bytes per shift step in lo or hi, even for 8-bit samples,
  // because the lanes are still 16 bits wide until store2 packs them.
  L::store2(pix + 3, lo);
  L::store2(pix + s + 3, _mm_srli_si128(lo, 4));
  L::store2(pix + 2 * s + 3, _mm_srli_si128(lo, 8));
  L::store2(pix + 3 * s + 3, _mm_srli_si128(lo, 12));
  L::store2(pix + 4 * s + 3, hi);
  L::store2(pix + 5 * s + 3, _mm_srli_si128(hi, 4));
  L::store2(pix + 6 * s + 3, _mm_srli_si128(hi, 8));
  L::store2(pix + 7 * s + 3, _mm_srli_si128(hi, 12));
}

// Strong chroma filter of 8 columns across a horizontal edge.
template <typename T>
inline void chroma_hedge8_strong(T* pix, intptr_t s, __m128i alpha, __m128i beta) {
  using L = Lanes<T>;
  // Rows 2 to 5 from pix are read, and the two beside the edge, rows 3 and 4, are written.
  T* r = pix + 2 * s;  // p1
  const __m128i p1 = L::load8(r), q1 = L::load8(r + 3 * s);
  __m128i p0 = L::load8(r + s), q0 = L::load8(r + 2 * s);
  chroma_strong(p1, p0, q0, q1, alpha, beta);
  L::store8(r + s, p0);
  L::store8(r + 2 * s, q0);
}

// Lanes of four 2-column chroma segments: tC0 and the bS != 0 mask of segment k in lanes 2k and
// 2k + 1.
inline void chroma_x4_lanes(const uint16_t* tc0, const uint8_t* bs, int32_t scale, __m128i* tc,
                            __m128i* enable) {
  // For tc0 = {1, 2, 0, 3} and scale = 4 the lanes become 4, 4, 8, 8, 0, 0, 12, 12. The scale is
  // applied here, before chroma_normal adds its 1, so that 1 is not scaled. The product must fit a
  // signed 16-bit lane.
  const int16_t t0 = int16_t(tc0[0] * scale), t1 = int16_t(tc0[1] * scale);
  const int16_t t2 = int16_t(tc0[2] * scale), t3 = int16_t(tc0[3] * scale);
  *tc = _mm_setr_epi16(t0, t0, t1, t1, t2, t2, t3, t3);
  // The mask comes from bs and not from tc0, because a segment with tc0 = 0 is still filtered by
  // up to one step. Only a zero bs switches its two columns off.
  const int16_t e0 = bs[0] ? -1 : 0, e1 = bs[1] ? -1 : 0, e2 = bs[2] ? -1 : 0, e3 = bs[3] ? -1 : 0;
  *enable = _mm_setr_epi16(e0, e0, e1, e1, e2, e2, e3, e3);
}

}  // namespace
}  // namespace deblock_simd

// The eight dispatched segment kernels of one instruction set, named with `suffix`.
#define ENC_AVC_DEBLOCK_SEGMENT_KERNELS(suffix)                                                  \
  void deblock_luma_hedge_##suffix(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,   \
                                   int32_t tc0, uint8_t*) {                                      \
    deblock_simd::luma_hedge<uint8_t, 4>(pix, stride, alpha, beta,                              \
                                         _mm_set1_epi16(int16_t(tc0)), 255);                    \
  }                                                                                             \
  void deblock_luma_vedge_##suffix(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,   \
                                   int32_t tc0, uint8_t*) {                                      \
    deblock_simd::luma_vedge<uint8_t>(pix, stride, alpha, beta, tc0, 255);                      \
  }                                                                                             \
  void deblock_chroma_hedge_##suffix(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta, \
                                     int32_t tc0) {                                             \
    deblock_simd::chroma_hedge<uint8_t, 2>(pix, stride, alpha, beta,                            \
                                           _mm_set1_epi16(int16_t(tc0)), _mm_set1_epi16(-1),    \
                                           255);                                                \
  }                                                                                             \
  void deblock_chroma_vedge_##suffix(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta, \
                                     int32_t tc0) {                                             \
    deblock_simd::chroma_vedge<uint8_t>(pix, stride, alpha, beta, tc0, 255);                    \
  }                                                                                             \
  void deblock_luma_hedge_hbd_##suffix(uint16_t* pix, int32_t stride, int32_t alpha,            \
                                       int32_t beta, int32_t tc0, uint8_t*, uint16_t max) {     \
    deblock_simd::luma_hedge<uint16_t, 4>(pix, stride, alpha, beta,                             \
                                          _mm_set1_epi16(int16_t(tc0)), max);                   \
  }                                                                                             \
  void deblock_luma_vedge_hbd_##suffix(uint16_t* pix, int32_t stride, int32_t alpha,            \
                                       int32_t beta, int32_t tc0, uint8_t*, uint16_t max) {     \
    deblock_simd::luma_vedge<uint16_t>(pix, stride, alpha, beta, tc0, max);                     \
  }                                                                                             \
  void deblock_chroma_hedge_hbd_##suffix(uint16_t* pix, int32_t stride, int32_t alpha,          \
                                         int32_t beta, int32_t tc0, uint16_t max) {             \
    deblock_simd::chroma_hedge<uint16_t, 2>(pix, stride, alpha, beta,                           \
                                            _mm_set1_epi16(int16_t(tc0)), _mm_set1_epi16(-1),   \
                                            max);                                               \
  }                                                                                             \
  void deblock_chroma_vedge_hbd_##suffix(uint16_t* pix, int32_t stride, int32_t alpha,          \
                                         int32_t beta, int32_t tc0, uint16_t max) {             \
    deblock_simd::chroma_vedge<uint16_t>(pix, stride, alpha, beta, tc0, max);                   \
  }
