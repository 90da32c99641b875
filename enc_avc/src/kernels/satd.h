// SATD: the sum of the absolute coefficients of the H.264 4x4 forward core transform
// W = C D C^T of the difference D = cur - ref, over every 4x4 block of the area.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"

using SatdTable = BlockMetricTable<uint8_t>;
using SatdHbdTable = BlockMetricTable<uint16_t>;

#define ENC_AVC_SATD_KERNELS(SLOT, SIMD)                  \
  SLOT(g_satd, const SatdTable*, satd_table_c)            \
  SIMD(g_satd, CPU_SSE2, satd_table_sse2)                 \
  SLOT(g_satd_hbd, const SatdHbdTable*, satd_hbd_table_c) \
  SIMD(g_satd_hbd, CPU_SSE2, satd_hbd_table_sse2)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_SATD_KERNELS)

// Generic forms: ceil(w / 4) x ceil(h / 4) blocks (rows and columns below and right of the area
// up to the next multiple of 4 are read); w <= 0 or h <= 0 gives 0.
uint32_t satd_wxh_c(const uint8_t* cur, const uint8_t* ref, int32_t w, int32_t h,
                    int32_t cur_stride, int32_t ref_stride);
uint32_t satd_wxh_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t w, int32_t h,
                        int32_t cur_stride, int32_t ref_stride);

// The packed 4x4 SATD of 8-bit samples on MMX registers (in no table); ends with EMMS.
uint32_t satd_4x4_mmx(const uint8_t* cur, const uint8_t* ref);
