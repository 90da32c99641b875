// Motion-compensation interpolation: luma quarter-sample interpolation of 8- and 4-wide blocks
// and chroma eighth-sample interpolation; their dispatch pointers, tables and installer.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"
#include "kernels/pred_tables.h"

// Dispatch pointers, written by kern_install_mocomp. No caller reads the 4-wide tables.
// Luma tables: the reference must be readable from row -2 to row rows + 2 and from column -2
// to column +13 around src; the destination is 16-byte aligned with 16 samples per row; the
// scratch 512 bytes, 64-byte aligned. The 16-bit kernels take samples of at most 10 bits and
// clip to their last argument, (1 << bit depth) - 1.
// Chroma tables: the reference must be readable for columns 0..8 and rows 0..rows; the
// destination has 8 samples per row. Rows are even.
#define ENC_AVC_MOCOMP_KERNELS(SLOT, SIMD)                                                   \
  SLOT(g_mocomp_luma_w8, const QpelKernelTable<uint8_t>*, mocomp_luma_w8_table_c)            \
  SIMD(g_mocomp_luma_w8, CPU_SSE2, mocomp_luma_w8_table_sse2)                                \
  SLOT(g_mocomp_luma_w8_hbd, const QpelKernelTable<uint16_t>*, mocomp_luma_w8_hbd_table_c)   \
  SIMD(g_mocomp_luma_w8_hbd, CPU_SSE2, mocomp_luma_w8_hbd_table_sse2)                        \
  SLOT(g_mocomp_luma_w4, const QpelKernelTable<uint8_t>*, mocomp_luma_w4_table_c)            \
  SLOT(g_mocomp_luma_w4_hbd, const QpelKernelTable<uint16_t>*, mocomp_luma_w4_hbd_table_c)   \
  SLOT(g_mocomp_chroma, const ChromaMcTable<uint8_t>*, mocomp_chroma_table_c)                \
  SIMD(g_mocomp_chroma, CPU_SSE2, mocomp_chroma_table_sse2)                                  \
  SLOT(g_mocomp_chroma_hbd, const ChromaMcTable<uint16_t>*, mocomp_chroma_hbd_table_c)       \
  SIMD(g_mocomp_chroma_hbd, CPU_SSE2, mocomp_chroma_hbd_table_sse2)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_MOCOMP_KERNELS)

// Assigns the scalar tables, then the SSE2 tables of the 8-wide luma and the chroma families
// when sse2 is present. The 4-wide luma tables stay scalar.
void kern_install_mocomp();

// Slot of a quarter-sample vector component: class 0 integer, 1 quarter or three-quarter,
// 2 half; the three-quarter flag is set for (v & 3) == 3. The integer part is v >> 2.
constexpr int qpel_class(int v) { return (v & 3) == 0 ? 0 : ((v & 3) == 2 ? 2 : 1); }
constexpr int qpel_34(int v) { return (v & 3) == 3 ? 1 : 0; }

void mocomp_chroma_w2_c(uint8_t* dst, const uint8_t* src, int32_t rows, int32_t src_stride,
                        int32_t xfrac, int32_t yfrac);
void mocomp_chroma_w2_hbd_c(uint16_t* dst, const uint16_t* src, int32_t rows,
                            int32_t src_stride, int32_t xfrac, int32_t yfrac);
