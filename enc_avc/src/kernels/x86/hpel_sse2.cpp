// SSE2 half-sample planes, 8 positions at a time, for 8-bit and 16-bit samples. The positions
// run up to the next multiple of 8 above the width. For 8-bit samples the centre filter runs in
// 16-bit lanes on the biased horizontal sums (exact, see centre8_biased); for 16-bit samples it
// sums in 32-bit lanes.
#include <emmintrin.h>

#include "kernels/hpel.h"
#include "kernels/x86/luma_filter_sse2.h"

using namespace luma_sse2;

#define ENC_AVC_HPEL_INLINE __attribute__((always_inline))

namespace {

// Packs two results of 8 positions with clipping and stores them to two places.
inline void store8_pair(uint8_t* lo, uint8_t* hi, __m128i a16, __m128i b16) {
  const __m128i v = _mm_packus_epi16(a16, b16);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(lo), v);
  _mm_storeh_pd(reinterpret_cast<double*>(hi), _mm_castsi128_pd(v));
}

// One source row of a column group: writes the full and horizontal sections of its cache row
// and returns the row widened (w) and its biased horizontal sums (r).
ENC_AVC_HPEL_INLINE inline void hpel_row8(const uint8_t* row, uint8_t* out, __m128i& w,
                                          __m128i& r) {
  const __m128i full = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), full);
  w = _mm_unpacklo_epi8(full, _mm_setzero_si128());
  r = tap6_biased(load8(row - 2), load8(row - 1), w, load8(row + 1), load8(row + 2),
                  load8(row + 3));
  const __m128i hv = half_from_biased(r);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 32), _mm_packus_epi16(hv, hv));
}

}  // namespace

// One pass down each group of 8 positions: every source row is loaded once for the full
// section and the vertical filter (a window of six widened rows in registers) and filtered
// horizontally once (a window of six rows of biased sums, from which the centre filter takes
// its rows). The vertical and centre samples of cache row k - 3 are complete once row k has
// been filtered.
void hpel_planes_sse2(const uint8_t* src, uint8_t* cache, void*, int32_t w, int32_t h,
                      int32_t stride, int32_t) {
  if (w < 1 || w > 18 || h < 1 || h > 16) return;  // outside the supported sizes
  const int groups = (w + 8) >> 3;
  for (int g = 0; g < groups; ++g) {
    const int i0 = 8 * g;
    // Cache row k holds source row k - 3, its position i the source column i - 1.
    const uint8_t* base = src - 3 * stride - 1 + i0;
    uint8_t* out = cache + i0;
    __m128i w0, w1, w2, w3, w4, r0, r1, r2, r3, r4;
    hpel_row8(base, out, w0, r0);
    hpel_row8(base + stride, out + kHpelCacheStride, w1, r1);
    hpel_row8(base + 2 * stride, out + 2 * kHpelCacheStride, w2, r2);
    hpel_row8(base + 3 * stride, out + 3 * kHpelCacheStride, w3, r3);
    hpel_row8(base + 4 * stride, out + 4 * kHpelCacheStride, w4, r4);
    for (int k = 5; k < h + 6; ++k) {
      __m128i w5, r5;
      uint8_t* o = out + k * kHpelCacheStride;
      hpel_row8(base + k * stride, o, w5, r5);
      uint8_t* o3 = o - 3 * kHpelCacheStride;
      store8_pair(o3 + 64, o3 + 96, half_from_biased(tap6_biased(w0, w1, w2, w3, w4, w5)),
                  centre8_biased(r0, r1, r2, r3, r4, r5));
      w0 = w1, w1 = w2, w2 = w3, w3 = w4, w4 = w5;
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
  }
}

namespace {

// One source row of a column group, 16-bit samples: writes the full and horizontal sections
// of its cache row and returns the row (w) and its offset horizontal sums (r).
ENC_AVC_HPEL_INLINE inline void hpel_row16(const uint16_t* row, uint16_t* out, __m128i vmax,
                                           __m128i& w, __m128i& r) {
  w = ld16(row);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), w);
  r = hsum16_offset(row);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), round5_offset(r, vmax));
}

}  // namespace

// The same single pass as the 8-bit version, with the sums offset into 16-bit range (samples
// of at most 10 bits) and the centre summed in 32-bit lanes.
void hpel_planes_hbd_sse2(const uint16_t* src, uint16_t* cache, void*, int32_t w, int32_t h,
                          int32_t stride, int32_t max) {
  if (w < 1 || w > 18 || h < 1 || h > 16) return;  // outside the supported sizes
  const int groups = (w + 8) >> 3;
  const __m128i vmax = _mm_set1_epi16(static_cast<int16_t>(max));
  for (int g = 0; g < groups; ++g) {
    const int i0 = 8 * g;
    const uint16_t* base = src - 3 * stride - 1 + i0;
    uint16_t* out = cache + i0;
    __m128i w0, w1, w2, w3, w4, r0, r1, r2, r3, r4;
    hpel_row16(base, out, vmax, w0, r0);
    hpel_row16(base + stride, out + kHpelCacheStride, vmax, w1, r1);
    hpel_row16(base + 2 * stride, out + 2 * kHpelCacheStride, vmax, w2, r2);
    hpel_row16(base + 3 * stride, out + 3 * kHpelCacheStride, vmax, w3, r3);
    hpel_row16(base + 4 * stride, out + 4 * kHpelCacheStride, vmax, w4, r4);
    for (int k = 5; k < h + 6; ++k) {
      __m128i w5, r5;
      uint16_t* o = out + k * kHpelCacheStride;
      hpel_row16(base + k * stride, o, vmax, w5, r5);
      uint16_t* o3 = o - 3 * kHpelCacheStride;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o3 + 64),
                       round5_offset(tap6_offset16(w0, w1, w2, w3, w4, w5), vmax));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o3 + 96),
                       centre16_offset(r0, r1, r2, r3, r4, r5, vmax));
      w0 = w1, w1 = w2, w2 = w3, w3 = w4, w4 = w5;
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
  }
}
