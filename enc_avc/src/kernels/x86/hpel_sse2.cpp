// SSE2 half-sample planes, 8 positions at a time, for 8-bit and 16-bit samples. The positions
// run up to the next multiple of 8 above the width. The centre samples are summed vertically in
// 32-bit lanes: the six-tap sum of 8-bit horizontal intermediates does not fit 16 bits (period-4
// columns 0, 0, 255, 255 take it past 32767), and 32-bit lanes hold it exactly.
#include <emmintrin.h>

#include "kernels/hpel.h"
#include "kernels/x86/luma_filter_sse2.h"

using namespace luma_sse2;

void hpel_planes_sse2(const uint8_t* src, uint8_t* cache, void*, int32_t w, int32_t h,
                      int32_t stride, int32_t) {
  if (w < 1 || w > 18 || h < 1 || h > 16) return;  // outside the supported sizes
  const int groups = (w + 8) >> 3;
  // Unrounded horizontal sums for source rows -3..h + 2 (index row + 3).
  alignas(16) int16_t hs[22][24];
  for (int k = 0; k < h + 6; ++k) {
    const uint8_t* row = src + (k - 3) * stride - 1;
    uint8_t* out = cache + k * kHpelCacheStride;
    for (int g = 0; g < groups; ++g) {
      const int i0 = 8 * g;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i0),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i0)));
      const __m128i b1 = hsum8(row + i0);
      _mm_store_si128(reinterpret_cast<__m128i*>(&hs[k][i0]), b1);
      store8(out + 32 + i0, round5_u8(b1));
    }
  }
  for (int k = 2; k <= h + 2; ++k) {
    const uint8_t* row = src + (k - 3) * stride - 1;
    uint8_t* out = cache + k * kHpelCacheStride;
    for (int g = 0; g < groups; ++g) {
      const int i0 = 8 * g;
      store8(out + 64 + i0, round5_u8(vsum8(row + i0, stride)));
      auto r = [&](int d) { return _mm_load_si128(reinterpret_cast<const __m128i*>(&hs[k + d][i0])); };
      store8(out + 96 + i0, centre8(r(-2), r(-1), r(0), r(1), r(2), r(3)));
    }
  }
}

void hpel_planes_hbd_sse2(const uint16_t* src, uint16_t* cache, void*, int32_t w, int32_t h,
                          int32_t stride, int32_t max) {
  if (w < 1 || w > 18 || h < 1 || h > 16) return;  // outside the supported sizes
  const int groups = (w + 8) >> 3;
  const __m128i vmax = _mm_set1_epi16(static_cast<int16_t>(max));
  // Horizontal sums offset into 16-bit range (samples of at most 10 bits).
  alignas(16) int16_t hs[22][24];
  for (int k = 0; k < h + 6; ++k) {
    const uint16_t* row = src + (k - 3) * stride - 1;
    uint16_t* out = cache + k * kHpelCacheStride;
    for (int g = 0; g < groups; ++g) {
      const int i0 = 8 * g;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i0), ld16(row + i0));
      const __m128i r = hsum16_offset(row + i0);
      _mm_store_si128(reinterpret_cast<__m128i*>(&hs[k][i0]), r);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 + i0), round5_offset(r, vmax));
    }
  }
  for (int k = 2; k <= h + 2; ++k) {
    const uint16_t* row = src + (k - 3) * stride - 1;
    uint16_t* out = cache + k * kHpelCacheStride;
    for (int g = 0; g < groups; ++g) {
      const int i0 = 8 * g;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 + i0),
                       round5_offset(vsum16_offset(row + i0, stride), vmax));
      auto r = [&](int d) { return _mm_load_si128(reinterpret_cast<const __m128i*>(&hs[k + d][i0])); };
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 96 + i0),
                       centre16_offset(r(-2), r(-1), r(0), r(1), r(2), r(3), vmax));
    }
  }
}
