// Block copy and the rounded bi-prediction average (a + b + 1) >> 1, for 8-bit and 16-bit
// samples; installer of the copy and weighted-block pointers.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"

using CopyTable = BlockCopyTable<uint8_t>;
using CopyHbdTable = BlockCopyTable<uint16_t>;

#define ENC_AVC_COPY_KERNELS(SLOT, SIMD)              \
  SLOT(g_copy, const CopyTable*, copy_table_c)        \
  SIMD(g_copy, CPU_SSE2, copy_table_sse2)             \
  SLOT(g_copy_hbd, const CopyHbdTable*, copy_hbd_table_c) \
  SIMD(g_copy_hbd, CPU_SSE2, copy_hbd_table_sse2)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_COPY_KERNELS)

// Generic average for any width >= 1 and rows >= 1 (nothing for width or rows <= 0). Note the
// argument order: width and rows before the strides.
void copy_wxh_avg_c(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t width, int32_t rows,
                    int32_t dst_stride, int32_t src_stride);
void copy_wxh_avg_hbd_c(uint16_t* dst, const uint16_t* a, const uint16_t* b, int32_t width,
                        int32_t rows, int32_t dst_stride, int32_t src_stride);

// The same average into a packed block of width w (stride w), for either sample type; used by
// the bi-average kinds of the metric kernels.
inline void copy_avg_packed(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t w,
                            int32_t rows, int32_t src_stride) {
  copy_wxh_avg_c(dst, a, b, w, rows, w, src_stride);
}
inline void copy_avg_packed(uint16_t* dst, const uint16_t* a, const uint16_t* b, int32_t w,
                            int32_t rows, int32_t src_stride) {
  copy_wxh_avg_hbd_c(dst, a, b, w, rows, w, src_stride);
}

// Installs g_copy, g_copy_hbd, g_wp_block and g_wp_block_hbd for the current feature word.
void kern_install_copy();
