// Explicit weighted prediction: the weighted block (in place), the weighted row, and the row sum
// of absolute differences from a constant used to measure plane means and deviations.
//
// Per sample x: v = ((x * w + r) >> s) + o (32-bit arithmetic, arithmetic shift), clipped to
// 0..255 for 8-bit samples and to 0..max for 16-bit samples.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"

// Weighted block, in place: (blk, rows, stride, w, o, r, s); the 16-bit form also takes the
// largest sample value (1 << bit depth) - 1.
using WpBlockFn = void (*)(uint8_t* blk, int32_t rows, int32_t stride, int32_t w, int32_t o,
                           int32_t r, int32_t s);
using WpBlockHbdFn = void (*)(uint16_t* blk, int32_t rows, int32_t stride, int32_t w, int32_t o,
                              int32_t r, int32_t s, int32_t max);
using WpBlockTable = WidthKernelTable<WpBlockFn>;
using WpBlockHbdTable = WidthKernelTable<WpBlockHbdFn>;

using WpRowFn = void (*)(const uint8_t* src, uint8_t* dst, int32_t w, int32_t o, int32_t r,
                         int32_t s, int32_t n);
using WpRowHbdFn = void (*)(const uint16_t* src, uint16_t* dst, int32_t w, int32_t o, int32_t r,
                            int32_t s, int32_t n, int32_t max);
using RowAbsSumFn = uint32_t (*)(const uint8_t* row, int32_t c, int32_t n);
using RowAbsSumHbdFn = uint32_t (*)(const uint16_t* row, int32_t c, int32_t n);

// Weighted blocks, installed with the copies (kern_install_copy).
#define ENC_AVC_WP_BLOCK_KERNELS(SLOT, SIMD)                      \
  SLOT(g_wp_block, const WpBlockTable*, wp_block_table_c)         \
  SIMD(g_wp_block, CPU_SSE2, wp_block_table_sse2)                 \
  SLOT(g_wp_block_hbd, const WpBlockHbdTable*, wp_block_hbd_table_c) \
  SIMD(g_wp_block_hbd, CPU_SSE2, wp_block_hbd_table_sse2)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_WP_BLOCK_KERNELS)

// Weighted rows and row sums, installed with the metrics (kern_install_metrics).
#define ENC_AVC_WP_ROW_KERNELS(SLOT, SIMD)                    \
  SLOT(g_row_abs_sum_fn, RowAbsSumFn, row_abs_sum_c)          \
  SIMD(g_row_abs_sum_fn, CPU_SSE2, row_abs_sum_sse2)          \
  SLOT(g_row_abs_sum_hbd_fn, RowAbsSumHbdFn, row_abs_sum_hbd_c) \
  SIMD(g_row_abs_sum_hbd_fn, CPU_SSE2, row_abs_sum_hbd_sse2)  \
  SLOT(g_wp_row_fn, WpRowFn, wp_row_c)                        \
  SIMD(g_wp_row_fn, CPU_SSE2, wp_row_sse2)                    \
  SLOT(g_wp_row_hbd_fn, WpRowHbdFn, wp_row_hbd_c)             \
  SIMD(g_wp_row_hbd_fn, CPU_SSE2, wp_row_hbd_sse2)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_WP_ROW_KERNELS)

// Generic forms: width before rows.
void wp_block_c(uint8_t* blk, int32_t width, int32_t rows, int32_t stride, int32_t w, int32_t o,
                int32_t r, int32_t s);
void wp_block_hbd_c(uint16_t* blk, int32_t width, int32_t rows, int32_t stride, int32_t w,
                    int32_t o, int32_t r, int32_t s, int32_t max);

// The width-4 kernels, which the SSE2 tables share.
void wp_block_w4_c(uint8_t* blk, int32_t rows, int32_t stride, int32_t w, int32_t o, int32_t r,
                   int32_t s);
void wp_block_w4_hbd_c(uint16_t* blk, int32_t rows, int32_t stride, int32_t w, int32_t o,
                       int32_t r, int32_t s, int32_t max);

