// Residual coding pipelines: transform, quantisation, dequantisation, inverse transform and
// reconstruction of luma and chroma blocks, with the quantiser records they read and the
// process-wide dispatch pointers that select their scalar or SSE2 versions.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/quant_tables.h"
#include "kernels/kernel_tables.h"

// Quantiser state of one block kind (luma 4x4, luma 8x8, Cb, Cr) at the current QP. Every
// pointer already designates the part of its table for the current QP remainder or quotient.
//
// 4x4 kinds: `quant` and `dequant` hold 32 entries, four rows of eight: the factor of position
// (x, y) is at 8y + x and again at 8y + 4 + x. 8x8 kind: 64 entries in raster order.
// `rounding`: unsigned offsets in raster order, 16 (4x4, 4y + x) or 64 (8x8) entries.
// Entry 0 of each pair serves intra coding, entry 1 inter coding. Offsets are at most half a
// quantisation step (below 2^31), as the table builder makes them.
struct QuantParams {
  int32_t qp_per;       // QP' / 6, QP' including the bit-depth offset (chroma: QP'c)
  int32_t cabac;        // non-zero in CABAC slices: layout of 8x8 levels
  // Chroma records: the entry the chroma pipelines use, 0 for an intra macroblock and 1 for an
  // inter macroblock (the caller sets it for the candidate it codes, as luma chooses by pipeline).
  int32_t table_index;
  int32_t field_scan;   // non-zero for a field macroblock: field scans instead of zig-zag
  const uint16_t* quant[2];
  const int16_t* dequant[2];
  const uint32_t* rounding[2];
  // 4:2:2 chroma DC at step QP'c + 3 (chroma records only).
  int32_t qp_per_dc422;
  const uint16_t* quant_dc422[2];
  const int16_t* dequant_dc422[2];
  const uint32_t* rounding_dc422[2];
};

// A luma coding candidate as the pipelines see it. Source and prediction are 16x16 at stride 16
// (Intra 16x16, inter), or packed 4x4 / 8x8 for one intra block; the destination is always the
// block's place in a stride-16 macroblock buffer. Buffers are 16-byte aligned; `levels` holds
// 1024 bytes (2048 for 16-bit samples) and the 8x8 vector pipelines use the space beyond the
// first 256 levels as working storage.
struct LumaCandidate {
  const uint8_t* src;
  const uint8_t* pred;
  uint8_t* dst;
  int16_t* dc_levels;  // 16 Intra 16x16 DC levels
  int16_t* levels;
  int32_t dc_coded;    // -1 when a DC level is non-zero, else 0
  uint32_t ac_mask;    // bit 15 - i for 4x4 block i in raster order
  const uint16_t* src_hbd;
  const uint16_t* pred_hbd;
  uint16_t* dst_hbd;
};

// A chroma coding candidate, two planes (0 Cb, 1 Cr). Plane blocks use stride 8 (4:2:0, 4:2:2)
// or 16 (4:4:4).
struct ChromaCandidate {
  const uint8_t* src[2];
  const uint8_t* pred[2];
  uint8_t* dst[2];
  int16_t* dc_levels[2];  // 4 / 8 / 16 DC levels
  int16_t* levels[2];     // 64 / 128 / 256 levels
  int32_t dc_coded[2];
  uint32_t ac_mask[2];    // bit n - 1 - i for 4x4 block i of n
  const uint16_t* src_hbd[2];
  const uint16_t* pred_hbd[2];
  uint16_t* dst_hbd[2];
};

using TqLumaFn = uint32_t (*)(LumaCandidate* cand, const QuantParams* qp);
using TqLumaHbdFn = uint32_t (*)(LumaCandidate* cand, const QuantParams* qp, uint16_t max_sample);
using TqChromaFn = uint32_t (*)(ChromaCandidate* cand, const QuantParams* qp, int32_t plane);
using TqChromaHbdFn = uint32_t (*)(ChromaCandidate* cand, const QuantParams* qp, int32_t plane,
                                   uint16_t max_sample);

// Scan orders: scan position k -> (x, y) in the block.
struct ScanPos {
  uint32_t x;
  uint32_t y;
};
inline constexpr ScanPos tq_scan4x4_zigzag[16] = {
    {0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 0}, {3, 0}, {2, 1},
    {1, 2}, {0, 3}, {1, 3}, {2, 2}, {3, 1}, {3, 2}, {2, 3}, {3, 3},
};
inline constexpr ScanPos tq_scan4x4_field[16] = {
    {0, 0}, {0, 1}, {1, 0}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3},
    {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3},
};
inline constexpr ScanPos tq_scan8x8_zigzag[64] = {
    {0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 0}, {3, 0}, {2, 1},
    {1, 2}, {0, 3}, {0, 4}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 0},
    {4, 1}, {3, 2}, {2, 3}, {1, 4}, {0, 5}, {0, 6}, {1, 5}, {2, 4},
    {3, 3}, {4, 2}, {5, 1}, {6, 0}, {7, 0}, {6, 1}, {5, 2}, {4, 3},
    {3, 4}, {2, 5}, {1, 6}, {0, 7}, {1, 7}, {2, 6}, {3, 5}, {4, 4},
    {5, 3}, {6, 2}, {7, 1}, {7, 2}, {6, 3}, {5, 4}, {4, 5}, {3, 6},
    {2, 7}, {3, 7}, {4, 6}, {5, 5}, {6, 4}, {7, 3}, {7, 4}, {6, 5},
    {5, 6}, {4, 7}, {5, 7}, {6, 6}, {7, 5}, {7, 6}, {6, 7}, {7, 7},
};
inline constexpr ScanPos tq_scan8x8_field[64] = {
    {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {0, 3}, {0, 4}, {1, 2},
    {2, 0}, {1, 3}, {0, 5}, {0, 6}, {0, 7}, {1, 4}, {2, 1}, {3, 0},
    {2, 2}, {1, 5}, {1, 6}, {1, 7}, {2, 3}, {3, 1}, {4, 0}, {3, 2},
    {2, 4}, {2, 5}, {2, 6}, {2, 7}, {3, 3}, {4, 1}, {5, 0}, {4, 2},
    {3, 4}, {3, 5}, {3, 6}, {3, 7}, {4, 3}, {5, 1}, {6, 0}, {5, 2},
    {4, 4}, {4, 5}, {4, 6}, {4, 7}, {5, 3}, {6, 1}, {6, 2}, {5, 4},
    {5, 5}, {5, 6}, {5, 7}, {6, 3}, {7, 0}, {7, 1}, {6, 4}, {6, 5},
    {6, 6}, {6, 7}, {7, 2}, {7, 3}, {7, 4}, {7, 5}, {7, 6}, {7, 7},
};

// Residual pipelines, scalar (the reference versions) and SSE2. Dispatch pointers are written
// by kern_install_tq at every engine initialisation and read by the macroblock coder on any
// thread (relaxed loads).
#define ENC_AVC_TQ_KERNELS(SLOT, SIMD)                                      \
  SLOT(g_tq_intra16x16_fn, TqLumaFn, tq_intra16x16_c)                       \
  SIMD(g_tq_intra16x16_fn, CPU_SSE2, tq_intra16x16_sse2)                    \
  SLOT(g_tq_intra16x16_hbd_fn, TqLumaHbdFn, tq_intra16x16_hbd_c)            \
  SIMD(g_tq_intra16x16_hbd_fn, CPU_SSE2, tq_intra16x16_hbd_sse2)            \
  SLOT(g_tq_intra4x4_fn, TqLumaFn, tq_intra4x4_c)                           \
  SIMD(g_tq_intra4x4_fn, CPU_SSE2, tq_intra4x4_sse2)                        \
  SLOT(g_tq_intra4x4_hbd_fn, TqLumaHbdFn, tq_intra4x4_hbd_c)                \
  SIMD(g_tq_intra4x4_hbd_fn, CPU_SSE2, tq_intra4x4_hbd_sse2)                \
  SLOT(g_tq_intra8x8_fn, TqLumaFn, tq_intra8x8_c)                           \
  SIMD(g_tq_intra8x8_fn, CPU_SSE2, tq_intra8x8_sse2)                        \
  SLOT(g_tq_intra8x8_hbd_fn, TqLumaHbdFn, tq_intra8x8_hbd_c)                \
  SIMD(g_tq_intra8x8_hbd_fn, CPU_SSE2, tq_intra8x8_hbd_sse2)                \
  SLOT(g_tq_inter4x4_fn, TqLumaFn, tq_inter4x4_c)                           \
  SIMD(g_tq_inter4x4_fn, CPU_SSE2, tq_inter4x4_sse2)                        \
  SLOT(g_tq_inter4x4_hbd_fn, TqLumaHbdFn, tq_inter4x4_hbd_c)                \
  SIMD(g_tq_inter4x4_hbd_fn, CPU_SSE2, tq_inter4x4_hbd_sse2)                \
  SLOT(g_tq_inter8x8_fn, TqLumaFn, tq_inter8x8_c)                           \
  SIMD(g_tq_inter8x8_fn, CPU_SSE2, tq_inter8x8_sse2)                        \
  SLOT(g_tq_inter8x8_hbd_fn, TqLumaHbdFn, tq_inter8x8_hbd_c)                \
  SIMD(g_tq_inter8x8_hbd_fn, CPU_SSE2, tq_inter8x8_hbd_sse2)                \
  SLOT(g_tq_chroma420_fn, TqChromaFn, tq_chroma420_c)                       \
  SIMD(g_tq_chroma420_fn, CPU_SSE2, tq_chroma420_sse2)                      \
  SLOT(g_tq_chroma420_hbd_fn, TqChromaHbdFn, tq_chroma420_hbd_c)            \
  SIMD(g_tq_chroma420_hbd_fn, CPU_SSE2, tq_chroma420_hbd_sse2)              \
  SLOT(g_tq_chroma422_fn, TqChromaFn, tq_chroma422_c)                       \
  SLOT(g_tq_chroma422_hbd_fn, TqChromaHbdFn, tq_chroma422_hbd_c)            \
  SLOT(g_tq_chroma444_fn, TqChromaFn, tq_chroma444_c)                       \
  SLOT(g_tq_chroma444_hbd_fn, TqChromaHbdFn, tq_chroma444_hbd_c)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_TQ_KERNELS)

// Chroma DC transforms with quantisation and dequantisation, on entry `table_index`.
// 2x2: the DC coefficients of blocks 0..3 (top left, top right, bottom left, bottom right) by
// pointer; writes four levels and replaces the DCs by their dequantised values (or 0).
// Returns non-zero when a level is non-zero.
int32_t tq_chroma_dc2x2_c(int16_t* c0, int16_t* c1, int16_t* c2, int16_t* c3, int16_t* dc_levels,
                          const QuantParams* qp);
int32_t tq_chroma_dc2x2_hbd_c(int32_t* c0, int32_t* c1, int32_t* c2, int32_t* c3,
                              int16_t* dc_levels, const QuantParams* qp);
// 2x4: eight blocks of 16 working coefficients with the DC of block b at entry 16b; eight levels
// in column order of the 4-row, 2-column DC matrix.
int32_t tq_chroma_dc2x4_c(int16_t* coef, int16_t* dc_levels, const QuantParams* qp);
int32_t tq_chroma_dc2x4_hbd_c(int32_t* coef, int16_t* dc_levels, const QuantParams* qp);

// Assigns every residual-pipeline pointer its scalar function, then the SSE2 functions when the
// feature word holds sse2.
void kern_install_tq();
