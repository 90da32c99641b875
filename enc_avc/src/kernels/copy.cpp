/*
 * Supplies the portable block copies and rounded averages for widths 4, 8 and 16, in 8-bit and
 * 16-bit samples. One macro generates the functions for each width and sample type, and they all
 * end in two row templates. The two tables gather the functions by width, and the installer
 * handles the copy pointers together with the weighted-block ones.
 */
#include "kernels/copy.h"

#include <cstring>

#include "kernels/cpu.h"
#include "kernels/weight.h"

ENC_AVC_DEFINE_KERNELS(ENC_AVC_COPY_KERNELS)

namespace {

// Strides count samples, not bytes, because the pointers are typed; only the memcpy length is
// scaled, so a 16-wide row of 16-bit samples moves 32 bytes. Source and destination must not
// overlap.
template <typename T>
void copy_rows(T* dst, const T* src, int32_t w, int32_t rows, int32_t dst_stride,
               int32_t src_stride) {
  for (int32_t y = 0; y < rows; ++y)
    std::memcpy(dst + static_cast<intptr_t>(y) * dst_stride,
                src + static_cast<intptr_t>(y) * src_stride, sizeof(T) * static_cast<size_t>(w));
}

// Both sources share one stride. Halves round up: samples 3 and 4 give (3 + 4 + 1) >> 1 = 4.
template <typename T>
void avg_rows(T* dst, const T* a, const T* b, int32_t w, int32_t rows, int32_t dst_stride,
              int32_t src_stride) {
  if (w <= 0) return;
  for (int32_t y = 0; y < rows; ++y) {
    T* d = dst + static_cast<intptr_t>(y) * dst_stride;
    const T* pa = a + static_cast<intptr_t>(y) * src_stride;
    const T* pb = b + static_cast<intptr_t>(y) * src_stride;
    // Sums are formed in int: no overflow for 16-bit samples either.
    for (int32_t x = 0; x < w; ++x) d[x] = static_cast<T>((int(pa[x]) + int(pb[x]) + 1) >> 1);
  }
}

}  // namespace

void copy_wxh_avg_c(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t width, int32_t rows,
                    int32_t dst_stride, int32_t src_stride) {
  avg_rows(dst, a, b, width, rows, dst_stride, src_stride);
}
void copy_wxh_avg_hbd_c(uint16_t* dst, const uint16_t* a, const uint16_t* b, int32_t width,
                        int32_t rows, int32_t dst_stride, int32_t src_stride) {
  avg_rows(dst, a, b, width, rows, dst_stride, src_stride);
}

// The square copy passes W as both strides, so both blocks are packed. The generated averages take
// strides before rows, and the macro reorders them for the shared function.
#define ENC_COPY_KERNELS(W, T, SFX, AVG)                                                       \
  void copy_##W##x##W##SFX(T* dst, const T* src) { copy_rows<T>(dst, src, W, W, W, W); }      \
  void copy_##W##xh##SFX(T* dst, const T* src, int32_t ds, int32_t ss, int32_t rows) {         \
    copy_rows<T>(dst, src, W, rows, ds, ss);                                                   \
  }                                                                                            \
  void copy_##W##xh_avg##SFX(T* dst, const T* a, const T* b, int32_t ds, int32_t ss,           \
                             int32_t rows) {                                                   \
    AVG(dst, a, b, W, rows, ds, ss);                                                           \
  }

ENC_COPY_KERNELS(4, uint8_t, _c, copy_wxh_avg_c)
ENC_COPY_KERNELS(8, uint8_t, _c, copy_wxh_avg_c)
ENC_COPY_KERNELS(16, uint8_t, _c, copy_wxh_avg_c)
ENC_COPY_KERNELS(4, uint16_t, _hbd_c, copy_wxh_avg_hbd_c)
ENC_COPY_KERNELS(8, uint16_t, _hbd_c, copy_wxh_avg_hbd_c)
ENC_COPY_KERNELS(16, uint16_t, _hbd_c, copy_wxh_avg_hbd_c)
#undef ENC_COPY_KERNELS

const CopyTable copy_table_c = {{
    {copy_4x4_c, copy_4xh_c, copy_4xh_avg_c},
    {copy_8x8_c, copy_8xh_c, copy_8xh_avg_c},
    {copy_16x16_c, copy_16xh_c, copy_16xh_avg_c},
}};

const CopyHbdTable copy_hbd_table_c = {{
    {copy_4x4_hbd_c, copy_4xh_hbd_c, copy_4xh_avg_hbd_c},
    {copy_8x8_hbd_c, copy_8xh_hbd_c, copy_8xh_avg_hbd_c},
    {copy_16x16_hbd_c, copy_16xh_hbd_c, copy_16xh_avg_hbd_c},
}};

void kern_install_copy() {
  ENC_AVC_INSTALL_KERNELS(ENC_AVC_COPY_KERNELS);
  ENC_AVC_INSTALL_KERNELS(ENC_AVC_WP_BLOCK_KERNELS);
}
