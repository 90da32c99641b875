// SSE2 half-sample planes, 8 positions at a time, for 8-bit and 16-bit samples. The positions
// run up to the next multiple of 8 above the width. The centre samples are summed vertically in
// 32-bit lanes: the six-tap sum of 8-bit horizontal intermediates does not fit 16 bits (period-4
// columns 0, 0, 255, 255 take it past 32767), and 32-bit lanes hold it exactly.
#include <emmintrin.h>

#include "kernels/hpel.h"
#include "kernels/x86/luma_filter_sse2.h"

using namespace luma_sse2;

// Rows are walked once per strip of eight positions with a sliding window: each source row and
// each row of horizontal sums is loaded once for the vertical and centre filters, and two strips
// are stored together as sixteen bytes.
void hpel_planes_sse2(const uint8_t* src, uint8_t* cache, void*, int32_t w, int32_t h,
                      int32_t stride, int32_t) {
  if (w < 1 || w > 18 || h < 1 || h > 16) return;  // outside the supported sizes
  const int groups = (w + 8) >> 3;
  // Unrounded horizontal sums for source rows -3..h + 2 (index row + 3).
  alignas(16) int16_t hs[22][24];
  for (int k = 0; k < h + 6; ++k) {
    const uint8_t* row = src + (k - 3) * stride - 1;
    uint8_t* out = cache + k * kHpelCacheStride;
    int g = 0;
    for (; g + 2 <= groups; g += 2) {
      const int i0 = 8 * g;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i0),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i0)));
      __m128i b0, b1;
      hsum16(row + i0, b0, b1);
      _mm_store_si128(reinterpret_cast<__m128i*>(&hs[k][i0]), b0);
      _mm_store_si128(reinterpret_cast<__m128i*>(&hs[k][i0 + 8]), b1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 + i0), round5_pack(b0, b1));
    }
    if (g < groups) {
      const int i0 = 8 * g;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i0),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i0)));
      const __m128i b1 = hsum8(row + i0);
      _mm_store_si128(reinterpret_cast<__m128i*>(&hs[k][i0]), b1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 32 + i0), round5_pack(b1, b1));
    }
  }
  // Vertical and centre planes for rows 2..h + 2: the vertical taps of row k are source rows
  // k - 5..k, the centre taps horizontal-sum rows k - 2..k + 3.
  for (int g = 0; g < groups; g += 2) {
    const bool two = g + 1 < groups;
    const int i0 = 8 * g;
    const uint8_t* col = src - 1 + i0;
    auto ld_row = [&](int r, __m128i& lo, __m128i& hi) {
      const uint8_t* p = col + r * stride;
      if (two) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        lo = _mm_unpacklo_epi8(v, _mm_setzero_si128());
        hi = _mm_unpackhi_epi8(v, _mm_setzero_si128());
      } else {
        lo = load8(p);
        hi = lo;
      }
    };
    __m128i s0l, s0h, s1l, s1h, s2l, s2h, s3l, s3h, s4l, s4h, s5l, s5h;
    ld_row(-3, s0l, s0h);
    ld_row(-2, s1l, s1h);
    ld_row(-1, s2l, s2h);
    ld_row(0, s3l, s3h);
    ld_row(1, s4l, s4h);
    auto hrow = [&](int k, int half) {
      return _mm_load_si128(reinterpret_cast<const __m128i*>(&hs[k][i0 + 8 * half]));
    };
    for (int k = 2; k <= h + 2; ++k) {
      ld_row(k, s5l, s5h);  // the newest tap of row k
      uint8_t* out = cache + k * kHpelCacheStride;
      const __m128i vl = taps6(s0l, s1l, s2l, s3l, s4l, s5l);
      const __m128i cl = centre8_w(hrow(k - 2, 0), hrow(k - 1, 0), hrow(k, 0), hrow(k + 1, 0),
                                   hrow(k + 2, 0), hrow(k + 3, 0));
      if (two) {
        const __m128i vh = taps6(s0h, s1h, s2h, s3h, s4h, s5h);
        const __m128i ch = centre8_w(hrow(k - 2, 1), hrow(k - 1, 1), hrow(k, 1), hrow(k + 1, 1),
                                     hrow(k + 2, 1), hrow(k + 3, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 + i0), round5_pack(vl, vh));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 96 + i0), _mm_packus_epi16(cl, ch));
      } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 64 + i0), round5_pack(vl, vl));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 96 + i0), _mm_packus_epi16(cl, cl));
      }
      s0l = s1l, s0h = s1h, s1l = s2l, s1h = s2h, s2l = s3l, s2h = s3h;
      s3l = s4l, s3h = s4h, s4l = s5l, s4h = s5h;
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
