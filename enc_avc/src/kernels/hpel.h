// Half-sample planes of a reference area for the sub-sample motion search; dispatch pointers
// and installer.
//
// The cache has rows of 128 samples: columns 0..31 the full samples, 32..63 the horizontal,
// 64..95 the vertical and 96..127 the centre half samples. The area's origin src(0, 0) is at
// cache row 3, column 1; full and horizontal sections are written for rows 0..h + 5, vertical
// and centre sections for rows 2..h + 2, positions 0..w + 1 of each section (the SSE2 versions
// also fill the positions up to the next multiple of 8 above w). Sizes: w in {8, 16, 18}, h in
// {8, 16}. The reference is read for rows -3..h + 2 and columns -3..w + 12.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"
#include "kernels/pred_tables.h"

constexpr int kHpelCacheStride = 128;
constexpr int kHpelScratchBytes = 768;      // 8-bit samples
constexpr int kHpelScratchBytesHbd = 1536;  // 16-bit samples

#define ENC_AVC_HPEL_KERNELS(SLOT, SIMD)                                \
  SLOT(g_hpel_planes_fn, HpelPlanesFn<uint8_t>, hpel_planes_c)          \
  SIMD(g_hpel_planes_fn, CPU_SSE2, hpel_planes_sse2)                    \
  SLOT(g_hpel_planes_hbd_fn, HpelPlanesFn<uint16_t>, hpel_planes_hbd_c) \
  SIMD(g_hpel_planes_hbd_fn, CPU_SSE2, hpel_planes_hbd_sse2)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_HPEL_KERNELS)

// Assigns the scalar functions, then the SSE2 ones when sse2 is present.
void kern_install_hpel();
