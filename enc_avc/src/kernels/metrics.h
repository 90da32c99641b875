// SAD and SSD block metrics, and the installer of every metric pointer (SAD, SSD, SATD, MAD,
// partition SADs and minima, coefficient activity, weighted row and row sums).
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"

using MetricTable = BlockMetricTable<uint8_t>;
using MetricHbdTable = BlockMetricTable<uint16_t>;

#define ENC_AVC_SAD_SSD_KERNELS(SLOT, SIMD)                \
  SLOT(g_sad, const MetricTable*, sad_table_c)             \
  SIMD(g_sad, CPU_SSE2, sad_table_sse2)                    \
  SLOT(g_sad_hbd, const MetricHbdTable*, sad_hbd_table_c)  \
  SIMD(g_sad_hbd, CPU_SSE2, sad_hbd_table_sse2)            \
  SLOT(g_ssd, const MetricTable*, ssd_table_c)             \
  SIMD(g_ssd, CPU_SSE2, ssd_table_sse2)                    \
  SLOT(g_ssd_hbd, const MetricHbdTable*, ssd_hbd_table_c)  \
  SIMD(g_ssd_hbd, CPU_SSE2, ssd_hbd_table_sse2)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_SAD_SSD_KERNELS)

// Generic 16-bit forms over w columns and h rows.
uint32_t sad_wxh_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t w, int32_t h,
                       int32_t cur_stride, int32_t ref_stride);
uint32_t ssd_wxh_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t w, int32_t h,
                       int32_t cur_stride, int32_t ref_stride);

// Installs every metric pointer for the current feature word; with ssse3 it also runs the
// partition-SAD timing contest.
void kern_install_metrics();
