/*
 * Scalar mean-absolute-deviation kernels: one template, instantiated for three region sizes and
 * two sample types, fills the two tables in slot order. The pointers defined here start null and
 * are set by kern_install_metrics, so that must run before a caller loads them.
 */
#include "kernels/mad.h"

ENC_AVC_DEFINE_KERNELS(ENC_AVC_MAD_KERNELS)

namespace {

template <typename T, int S>
uint32_t mad_regions(const T* block) {
  uint32_t total = 0;
  for (int ry = 0; ry < 16; ry += S)
    for (int rx = 0; rx < 16; rx += S) {
      uint32_t sum = 0;
      for (int y = 0; y < S; ++y)
        for (int x = 0; x < S; ++x) sum += block[16 * (ry + y) + rx + x];
      // Truncation can leave a bias: eight samples of 2 and eight of 3 sum to 40, the mean becomes
      // 2, and the region adds 8.
      const int32_t mean = static_cast<int32_t>(sum / (S * S));
      for (int y = 0; y < S; ++y)
        for (int x = 0; x < S; ++x) {
          const int32_t d = int32_t(block[16 * (ry + y) + rx + x]) - mean;
          total += static_cast<uint32_t>(d < 0 ? -d : d);
        }
    }
  return total;
}

}  // namespace

uint32_t mad_mean4x4_c(const uint8_t* b) { return mad_regions<uint8_t, 4>(b); }
uint32_t mad_mean8x8_c(const uint8_t* b) { return mad_regions<uint8_t, 8>(b); }
uint32_t mad_mean16x16_c(const uint8_t* b) { return mad_regions<uint8_t, 16>(b); }
uint32_t mad_mean4x4_hbd_c(const uint16_t* b) { return mad_regions<uint16_t, 4>(b); }
uint32_t mad_mean8x8_hbd_c(const uint16_t* b) { return mad_regions<uint16_t, 8>(b); }
uint32_t mad_mean16x16_hbd_c(const uint16_t* b) { return mad_regions<uint16_t, 16>(b); }

const MadTable mad_table_c = {{mad_mean4x4_c, mad_mean8x8_c, mad_mean16x16_c}};
const MadHbdTable mad_hbd_table_c = {{mad_mean4x4_hbd_c, mad_mean8x8_hbd_c, mad_mean16x16_hbd_c}};
