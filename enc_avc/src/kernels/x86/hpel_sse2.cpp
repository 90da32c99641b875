// SSE2 half-sample planes for 8-bit and 16-bit samples. The positions run up to the next
// multiple of 8 above the width. For 8-bit samples every source row is filtered once, 16
// positions at a time, and the centre filter runs in 16-bit lanes on the biased horizontal
// sums (exact, see centre8_biased); for 16-bit samples it sums in 32-bit lanes.
#include <emmintrin.h>

#include "kernels/hpel.h"
#include "kernels/x86/luma_filter_sse2.h"

using namespace luma_sse2;

#define ENC_AVC_HPEL_INLINE __attribute__((always_inline))

namespace {

// Rows of 16-bit intermediates a call keeps: one per cache row, 24 positions each (the widest
// fill), 48 bytes a row so that every group of 8 positions is 16-byte aligned.
constexpr int kRows = 22;
constexpr int kRowLanes = 24;

inline __m128i ld(const int16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
inline void st(int16_t* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }

// 16 positions of one source row, split into the even positions (lanes 0..7 of every result)
// and the odd ones (lanes 8..15): the full and horizontal sections of its cache row, and the
// widened row and its biased horizontal sums kept for the second pass in that split order.
// Masking the low bytes of 16-byte loads at 7 successive offsets widens every sixth-tap
// operand of both halves at once (E(j) lane m is the sample at row + j + 2m), where unpacking
// would take 12 shuffles; the two halves are interleaved again only when stored as samples.
ENC_AVC_HPEL_INLINE inline void filter16(const uint8_t* row, uint8_t* out, int16_t* wv,
                                         int16_t* rv, __m128i k5) {
  const __m128i lo = _mm_set1_epi16(0x00ff);
  auto e = [&](int j) {
    return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)), lo);
  };
  const __m128i full = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), full);
  const __m128i em2 = e(-2), em1 = e(-1), e0 = _mm_and_si128(full, lo), e1 = e(1), e2 = e(2),
                e3 = e(3), e4 = e(4);
  st(wv, e0);
  st(wv + 8, e1);
  const __m128i he = tap6_biased(em2, em1, e0, e1, e2, e3, k5);
  const __m128i ho = tap6_biased(em1, e0, e1, e2, e3, e4, k5);
  st(rv, he);
  st(rv + 8, ho);
  const __m128i qe = half_from_biased(he), qo = half_from_biased(ho);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32),
                   _mm_packus_epi16(_mm_unpacklo_epi16(qe, qo), _mm_unpackhi_epi16(qe, qo)));
}

// The same for 8 positions (the last group of the widest fill, or the only one of the
// narrowest).
ENC_AVC_HPEL_INLINE inline void filter8(const uint8_t* row, uint8_t* out, int16_t* wv,
                                        int16_t* rv, __m128i k5) {
  const __m128i full = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), full);
  const __m128i w = _mm_unpacklo_epi8(full, _mm_setzero_si128());
  st(wv, w);
  const __m128i r = tap6_biased(load8(row - 2), load8(row - 1), w, load8(row + 1),
                              load8(row + 2), load8(row + 3), k5);
  st(rv, r);
  const __m128i hv = half_from_biased(r);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 32), _mm_packus_epi16(hv, hv));
}

// Vertical samples of 8 positions of a cache row from the six kept widened rows around it
// (starting at a, two rows above), before the saturating pack.
ENC_AVC_HPEL_INLINE inline __m128i vertical8(const int16_t* a, __m128i k5) {
  return half_from_biased(tap6_biased(ld(a), ld(a + kRowLanes), ld(a + 2 * kRowLanes),
                                    ld(a + 3 * kRowLanes), ld(a + 4 * kRowLanes),
                                    ld(a + 5 * kRowLanes), k5));
}

// Centre samples of 8 positions from the six kept rows of biased horizontal sums around it.
ENC_AVC_HPEL_INLINE inline __m128i centre8(const int16_t* b) {
  return centre8_biased(ld(b), ld(b + kRowLanes), ld(b + 2 * kRowLanes), ld(b + 3 * kRowLanes),
                        ld(b + 4 * kRowLanes), ld(b + 5 * kRowLanes));
}

// Two passes over a fill of kFilled positions (8, 16 or 24), the column groups unrolled. The
// first loads and filters every source row once, 16 positions at a time (8 for a last odd
// group): it writes the full and horizontal sections and keeps each row widened and its biased
// horizontal sums in 16-bit rows on the stack. The second forms the vertical and centre
// samples of each cache row from six of those rows, taken straight from memory as operands, so
// no window of rows has to be moved along.
template <int kFilled>
void planes8(const uint8_t* src, uint8_t* cache, int32_t h, int32_t stride) {
  alignas(16) int16_t wv[kRows * kRowLanes];
  alignas(16) int16_t rv[kRows * kRowLanes];
  const __m128i k5 = opaque5();
  // Cache row k holds source row k - 3, its position i the source column i - 1.
  const uint8_t* row = src - 3 * stride - 1;
  uint8_t* out = cache;
  for (int k = 0; k < h + 6; ++k, row += stride, out += kHpelCacheStride) {
    int16_t* wr = wv + k * kRowLanes;
    int16_t* rr = rv + k * kRowLanes;
    if constexpr (kFilled >= 16) filter16(row, out, wr, rr, k5);
    if constexpr (kFilled == 24) filter8(row + 16, out + 16, wr + 16, rr + 16, k5);
    if constexpr (kFilled == 8) filter8(row, out, wr, rr, k5);
  }
  // Each cache row from the six kept rows around it, read straight from memory as operands, so
  // that no window of rows has to be moved along in registers.
  uint8_t* o = cache + 2 * kHpelCacheStride;
  for (int k = 0; k <= h; ++k, o += kHpelCacheStride) {
    const int16_t* wr = wv + k * kRowLanes;
    const int16_t* rr = rv + k * kRowLanes;
    if constexpr (kFilled >= 16) {
      const __m128i ve = vertical8(wr, k5), vo = vertical8(wr + 8, k5);
      const __m128i je = centre8(rr), jo = centre8(rr + 8);
      // Bytes of the even positions then the odd ones, interleaved back into sample order.
      const __m128i a = _mm_packus_epi16(ve, je), b = _mm_packus_epi16(vo, jo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 64), _mm_unpacklo_epi8(a, b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 96), _mm_unpackhi_epi8(a, b));
    }
    if constexpr (kFilled != 16) {
      constexpr int i = kFilled - 8;
      const __m128i v = _mm_packus_epi16(vertical8(wr + i, k5), centre8(rr + i));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + i + 64), v);
      _mm_storeh_pd(reinterpret_cast<double*>(o + i + 96), _mm_castsi128_pd(v));
    }
    // Each kept row is read by six cache rows; without this barrier the compiler carries rows
    // from one cache row to the next in registers, more than there are, and spills them.
    __asm__ volatile("" ::: "memory");
  }
}

}  // namespace

void hpel_planes_sse2(const uint8_t* src, uint8_t* cache, void*, int32_t w, int32_t h,
                      int32_t stride, int32_t) {
  if (w < 1 || w > 18 || h < 1 || h > 16) return;  // outside the supported sizes
  const int filled = (w + 8) & ~7;
  if (filled == 8) planes8<8>(src, cache, h, stride);
  else if (filled == 16) planes8<16>(src, cache, h, stride);
  else planes8<24>(src, cache, h, stride);
}

namespace {

// 8 positions of one source row, 16-bit samples: the full and horizontal sections of its cache
// row; returns the row's offset horizontal sums.
ENC_AVC_HPEL_INLINE inline __m128i filter8_hbd(const uint16_t* row, uint16_t* out, __m128i vmax,
                                               __m128i k5) {
  const __m128i full = ld16(row);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), full);
  const __m128i r = tap6_offset16(ld16(row - 2), ld16(row - 1), full, ld16(row + 1), ld16(row + 2),
                             ld16(row + 3), k5);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), round5_offset(r, vmax));
  return r;
}

// Two passes over a fill of kFilled positions, as for 8-bit samples. The first filters every
// source row once and keeps its offset horizontal sums interleaved with those of the next row
// (pairs R(k), R(k + 1) in 32-bit lanes, 16 lanes per 8 positions). The second takes the
// vertical samples from the full sections already written, and the centre samples as three
// multiply-adds of kept pairs in 32-bit lanes: R0 - 5 R1, 20 R2 + 20 R3 and -5 R4 + R5, so that
// each interleave serves three cache rows.
template <int kFilled>
void planes16(const uint16_t* src, uint16_t* cache, int32_t h, int32_t stride, int32_t max) {
  constexpr int kGroups = kFilled / 8;
  constexpr int kPairLanes = 2 * kRowLanes;
  alignas(16) int16_t il[(kRows - 1) * kPairLanes];
  const __m128i vmax = _mm_set1_epi16(static_cast<int16_t>(max));
  const __m128i k5 = opaque5();
  const uint16_t* row = src - 3 * stride - 1;
  uint16_t* out = cache;
  __m128i prev[kGroups];
#pragma GCC unroll 3
  for (int g = 0; g < kGroups; ++g) prev[g] = filter8_hbd(row + 8 * g, out + 8 * g, vmax, k5);
  for (int k = 1; k < h + 6; ++k) {
    row += stride;
    out += kHpelCacheStride;
    int16_t* pr = il + (k - 1) * kPairLanes;
#pragma GCC unroll 3
    for (int g = 0; g < kGroups; ++g) {
      const __m128i r = filter8_hbd(row + 8 * g, out + 8 * g, vmax, k5);
      st(pr + 16 * g, _mm_unpacklo_epi16(prev[g], r));
      st(pr + 16 * g + 8, _mm_unpackhi_epi16(prev[g], r));
      prev[g] = r;
    }
  }
  const __m128i k01 = _mm_set1_epi32(static_cast<int32_t>(0xfffb0001u));  // (1, -5)
  const __m128i k23 = _mm_set1_epi16(20);                                  // (20, 20)
  const __m128i k45 = _mm_set1_epi32(static_cast<int32_t>(0x0001fffbu));  // (-5, 1)
  out = cache + 2 * kHpelCacheStride;
  for (int k = 0; k <= h; ++k, out += kHpelCacheStride) {
    const uint16_t* f = cache + k * kHpelCacheStride;
    const int16_t* pr = il + k * kPairLanes;
#pragma GCC unroll 3
    for (int g = 0; g < kGroups; ++g) {
      const uint16_t* c = f + 8 * g;
      const __m128i vs = tap6_offset16(ld16(c), ld16(c + kHpelCacheStride),
                                  ld16(c + 2 * kHpelCacheStride), ld16(c + 3 * kHpelCacheStride),
                                  ld16(c + 4 * kHpelCacheStride), ld16(c + 5 * kHpelCacheStride), k5);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * g + 64), round5_offset(vs, vmax));
      const int16_t* q = pr + 16 * g;
      const __m128i lo = _mm_add_epi32(
          _mm_add_epi32(_mm_madd_epi16(ld(q), k01), _mm_madd_epi16(ld(q + 2 * kPairLanes), k23)),
          _mm_madd_epi16(ld(q + 4 * kPairLanes), k45));
      const __m128i hi = _mm_add_epi32(
          _mm_add_epi32(_mm_madd_epi16(ld(q + 8), k01), _mm_madd_epi16(ld(q + 2 * kPairLanes + 8), k23)),
          _mm_madd_epi16(ld(q + 4 * kPairLanes + 8), k45));
      // The taps sum to 32, so the offset of every sum comes out as 16384 * 32 / 1024 = 512.
      const __m128i j = _mm_add_epi16(
          _mm_packs_epi32(_mm_srai_epi32(lo, 10), _mm_srai_epi32(hi, 10)), _mm_set1_epi16(512));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * g + 96),
                       _mm_min_epi16(_mm_max_epi16(j, _mm_setzero_si128()), vmax));
    }
    // As for 8-bit samples: keeps the compiler from carrying rows across cache rows.
    __asm__ volatile("" ::: "memory");
  }
}

}  // namespace

// 16-bit samples of at most 10 bits, the sums offset into 16-bit range.
void hpel_planes_hbd_sse2(const uint16_t* src, uint16_t* cache, void*, int32_t w, int32_t h,
                          int32_t stride, int32_t max) {
  if (w < 1 || w > 18 || h < 1 || h > 16) return;  // outside the supported sizes
  const int filled = (w + 8) & ~7;
  if (filled == 8) planes16<8>(src, cache, h, stride, max);
  else if (filled == 16) planes16<16>(src, cache, h, stride, max);
  else planes16<24>(src, cache, h, stride, max);
}
