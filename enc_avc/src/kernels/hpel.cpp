// Scalar half-sample planes (the reference version), dispatch pointers and installer.
#include "kernels/hpel.h"

#include "kernels/cpu.h"

namespace {

// For 8-bit samples max is ignored and 255 is the upper bound, so only 16-bit callers depend on
// the value they pass.
template <typename P>
inline P clip_to(int32_t v, int32_t max) {
  const int32_t m = sizeof(P) == 1 ? 255 : max;
  return static_cast<P>(v < 0 ? 0 : (v > m ? m : v));
}

// The taps 1, -5, 20, 20, -5, 1 add up to 32 and the sum is returned unscaled. The half position
// lies between p[0] and p[s].
template <typename T>
inline int32_t tap6(const T* p, int32_t s) {
  return p[-2 * s] - 5 * p[-s] + 20 * p[0] + 20 * p[s] - 5 * p[2 * s] + p[3 * s];
}

template <typename P>
void hpel_planes(const P* src, P* cache, int32_t w, int32_t h, int32_t stride, int32_t max) {
  // Unrounded horizontal sums of the half positions between columns i - 1 and i, for source
  // rows -3..h + 2 (index row + 3) and positions i = 0..w + 1.
  int32_t hs[22][20];
  // hs holds 16 + 6 rows of 18 + 2 columns, so a larger area would overrun it. A rejected size
  // leaves the cache untouched.
  if (w < 1 || w > 18 || h < 1 || h > 16) return;  // outside the supported sizes
  const int cols = w + 2;
  for (int k = 0; k < h + 6; ++k) {
    const P* row = src + (k - 3) * stride;
    P* out = cache + k * kHpelCacheStride;
    for (int i = 0; i < cols; ++i) {
      hs[k][i] = tap6(row + i - 1, 1);
      out[i] = row[i - 1];
      out[32 + i] = clip_to<P>((hs[k][i] + 16) >> 5, max);
    }
  }
  // The centre filter needs hs[k - 2] to hs[k + 3], which limits k to 2..h + 2 and requires the
  // first loop to have finished.
  for (int k = 2; k <= h + 2; ++k) {
    const P* row = src + (k - 3) * stride;
    P* out = cache + k * kHpelCacheStride;
    for (int i = 0; i < cols; ++i) {
      out[64 + i] = clip_to<P>((tap6(row + i - 1, stride) + 16) >> 5, max);
      const int32_t j1 = hs[k - 2][i] - 5 * hs[k - 1][i] + 20 * hs[k][i] + 20 * hs[k + 1][i] -
                         5 * hs[k + 2][i] + hs[k + 3][i];
      // Two unscaled passes have a gain of 32 * 32 = 1024, hence one rounding shift by 10. On a
      // flat area of 100, hs is 3200, j1 is 102400 and the result is 100.
      out[96 + i] = clip_to<P>((j1 + 512) >> 10, max);
    }
  }
}

}  // namespace

void hpel_planes_c(const uint8_t* src, uint8_t* cache, void*, int32_t w, int32_t h,
                   int32_t src_stride, int32_t max) {
  hpel_planes(src, cache, w, h, src_stride, max);
}

void hpel_planes_hbd_c(const uint16_t* src, uint16_t* cache, void*, int32_t w, int32_t h,
                       int32_t src_stride, int32_t max) {
  hpel_planes(src, cache, w, h, src_stride, max);
}

ENC_AVC_DEFINE_KERNELS(ENC_AVC_HPEL_KERNELS)

void kern_install_hpel() { ENC_AVC_INSTALL_KERNELS(ENC_AVC_HPEL_KERNELS); }
