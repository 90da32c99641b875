// Mean absolute deviation of a packed 16x16 block (stride 16): the sum of |x - mean| where the
// truncated integer mean is taken per 4x4 region (slot 0), per 8x8 region (slot 1) or over the
// whole block (slot 2).
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"

using MadTable = MadKernelTable<uint8_t>;
using MadHbdTable = MadKernelTable<uint16_t>;

#define ENC_AVC_MAD_KERNELS(SLOT, SIMD)                 \
  SLOT(g_mad, const MadTable*, mad_table_c)             \
  SIMD(g_mad, CPU_SSE2, mad_table_sse2)                 \
  SLOT(g_mad_hbd, const MadHbdTable*, mad_hbd_table_c)  \
  SIMD(g_mad_hbd, CPU_SSE2, mad_hbd_table_sse2)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_MAD_KERNELS)
