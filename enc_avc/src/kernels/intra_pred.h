// Intra prediction kernels: 16x16 luma, chroma (4:2:0, 4:2:2, 4:4:4), 8x8 luma with its
// reference-sample filter, 4x4 luma; their dispatch pointers, tables and installer; and the
// SSSE3 4x4 prediction-and-SAD routines of the 8-bit intra 4x4 decision.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"
#include "kernels/pred_tables.h"

// Dispatch pointers, written by kern_install_intra_pred: every pointer gets its scalar table,
// then the SSE2 and SSSE3 versions the feature word allows. The 4:2:2 and 4:4:4 chroma tables
// and the 16-bit 8x8 filter stay scalar; the 8-bit 8x8 filter is the SSE2 one at both SIMD
// levels.
//
// SIMD tables (kernels/x86): the prediction block must be 16-byte aligned. The 8-bit 16x16
// plane kernels read top and left up to index 23; the 16-bit 4:2:0 H and V kernels need top and
// left on a 16-byte boundary; the 8-bit 4x4 kernels read top[-1..7] and left[-4..6], the 16-bit
// ones top[-1..7] and left[-1..6].
#define ENC_AVC_INTRA_PRED_KERNELS(SLOT, SIMD)                                                 \
  SLOT(g_pred_intra16x16, const Intra16x16PredTable<uint8_t>*, pred_intra16x16_table_c)        \
  SIMD(g_pred_intra16x16, CPU_SSE2, pred_intra16x16_table_sse2)                                \
  SIMD(g_pred_intra16x16, CPU_SSSE3, pred_intra16x16_table_ssse3)                              \
  SLOT(g_pred_intra16x16_hbd, const Intra16x16PredTable<uint16_t>*,                            \
       pred_intra16x16_hbd_table_c)                                                            \
  SIMD(g_pred_intra16x16_hbd, CPU_SSE2, pred_intra16x16_hbd_table_sse2)                        \
  SIMD(g_pred_intra16x16_hbd, CPU_SSSE3, pred_intra16x16_hbd_table_ssse3)                      \
  SLOT(g_pred_chroma8x8, const ChromaPredTable<uint8_t>*, pred_chroma8x8_table_c)              \
  SIMD(g_pred_chroma8x8, CPU_SSE2, pred_chroma8x8_table_sse2)                                  \
  SIMD(g_pred_chroma8x8, CPU_SSSE3, pred_chroma8x8_table_ssse3)                                \
  SLOT(g_pred_chroma8x8_hbd, const ChromaPredTable<uint16_t>*, pred_chroma8x8_hbd_table_c)     \
  SIMD(g_pred_chroma8x8_hbd, CPU_SSE2, pred_chroma8x8_hbd_table_sse2)                          \
  SIMD(g_pred_chroma8x8_hbd, CPU_SSSE3, pred_chroma8x8_hbd_table_ssse3)                        \
  SLOT(g_pred_chroma8x16, const ChromaPredTable<uint8_t>*, pred_chroma8x16_table_c)            \
  SLOT(g_pred_chroma8x16_hbd, const ChromaPredTable<uint16_t>*, pred_chroma8x16_hbd_table_c)   \
  SLOT(g_pred_chroma16x16, const ChromaPredTable<uint8_t>*, pred_chroma16x16_table_c)          \
  SLOT(g_pred_chroma16x16_hbd, const ChromaPredTable<uint16_t>*,                               \
       pred_chroma16x16_hbd_table_c)                                                           \
  SLOT(g_pred_intra8x8, const IntraNxNPredTable<uint8_t>*, pred_intra8x8_table_c)              \
  SIMD(g_pred_intra8x8, CPU_SSE2, pred_intra8x8_table_sse2)                                    \
  SIMD(g_pred_intra8x8, CPU_SSSE3, pred_intra8x8_table_ssse3)                                  \
  SLOT(g_pred_intra8x8_hbd, const IntraNxNPredTable<uint16_t>*, pred_intra8x8_hbd_table_c)     \
  SIMD(g_pred_intra8x8_hbd, CPU_SSE2, pred_intra8x8_hbd_table_sse2)                            \
  SIMD(g_pred_intra8x8_hbd, CPU_SSSE3, pred_intra8x8_hbd_table_ssse3)                          \
  SLOT(g_pred_intra8x8_filter_fn, Intra8x8FilterFn<uint8_t>, pred_intra8x8_filter_c)           \
  SIMD(g_pred_intra8x8_filter_fn, CPU_SSE2, pred_intra8x8_filter_sse2)                         \
  SIMD(g_pred_intra8x8_filter_fn, CPU_SSSE3, pred_intra8x8_filter_sse2)                        \
  SLOT(g_pred_intra8x8_filter_hbd_fn, Intra8x8FilterFn<uint16_t>, pred_intra8x8_filter_hbd_c)  \
  SLOT(g_pred_intra4x4, const IntraNxNPredTable<uint8_t>*, pred_intra4x4_table_c)              \
  SIMD(g_pred_intra4x4, CPU_SSE2, pred_intra4x4_table_sse2)                                    \
  SIMD(g_pred_intra4x4, CPU_SSSE3, pred_intra4x4_table_ssse3)                                  \
  SLOT(g_pred_intra4x4_hbd, const IntraNxNPredTable<uint16_t>*, pred_intra4x4_hbd_table_c)     \
  SIMD(g_pred_intra4x4_hbd, CPU_SSE2, pred_intra4x4_hbd_table_sse2)                            \
  SIMD(g_pred_intra4x4_hbd, CPU_SSSE3, pred_intra4x4_hbd_table_ssse3)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_INTRA_PRED_KERNELS)

void kern_install_intra_pred();

void pred_intra8x8_filter_c(uint8_t* top, uint8_t* left, int32_t topleft_mask, int32_t top_mask,
                            int32_t left_mask);
void pred_intra8x8_filter_hbd_c(uint16_t* top, uint16_t* left, int32_t topleft_mask,
                                int32_t top_mask, int32_t left_mask);

// Scalar directional 4x4 and 8x8 kernels (also held by SIMD tables where no vector version is
// faster).
void pred_intra4x4_ddl_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra4x4_ddl_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                             int32_t max);
void pred_intra4x4_ddr_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra4x4_ddr_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                             int32_t max);
void pred_intra4x4_vr_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra4x4_vr_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                            int32_t max);
void pred_intra4x4_hd_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra4x4_hd_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                            int32_t max);
void pred_intra4x4_vl_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra4x4_vl_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                            int32_t max);
void pred_intra4x4_hu_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra4x4_hu_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                            int32_t max);
void pred_intra8x8_ddl_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra8x8_ddl_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                             int32_t max);
void pred_intra8x8_ddr_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra8x8_ddr_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                             int32_t max);
void pred_intra8x8_vr_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra8x8_vr_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                            int32_t max);
void pred_intra8x8_hd_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra8x8_hd_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                            int32_t max);
void pred_intra8x8_vl_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra8x8_vl_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                            int32_t max);
void pred_intra8x8_hu_c(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra8x8_hu_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                            int32_t max);

// Scalar 16-bit 8x8 diagonal modes that compute each distinct value once and store it along its
// diagonal; they serve the 16-bit SIMD tables.
void pred_intra8x8_ddl_unrolled_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                                      int32_t max);
void pred_intra8x8_ddr_unrolled_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                                      int32_t max);
void pred_intra8x8_vr_unrolled_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                                     int32_t max);
void pred_intra8x8_hd_unrolled_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                                     int32_t max);
void pred_intra8x8_hu_unrolled_hbd_c(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                                     int32_t max);

// SSE2 kernels that the SSSE3 tables share.
void pred_intra8x8_v_sse2(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra8x8_h_sse2(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra8x8_dc_sse2(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t max);
void pred_intra8x8_v_hbd_sse2(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                              int32_t max);
void pred_intra8x8_h_hbd_sse2(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                              int32_t max);
void pred_intra8x8_dc_hbd_sse2(uint16_t* dst, const uint16_t* a, const uint16_t* b, int32_t max);
void pred_intra4x4_v_hbd_sse2(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                              int32_t max);
void pred_intra4x4_h_hbd_sse2(uint16_t* dst, const uint16_t* top, const uint16_t* left,
                              int32_t max);
void pred_intra4x4_dc_hbd_sse2(uint16_t* dst, const uint16_t* a, const uint16_t* b, int32_t max);
void pred_intra4x4_v_sse2(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra4x4_h_sse2(uint8_t* dst, const uint8_t* top, const uint8_t* left, int32_t max);
void pred_intra4x4_dc_sse2(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t max);
void pred_intra8x8_filter_sse2(uint8_t* top, uint8_t* left, int32_t topleft_mask,
                               int32_t top_mask, int32_t left_mask);

// SSE2 directional kernels (16-bit lanes throughout); the SSSE3 tables hold some of them.
#define ENC_AVC_DECLARE_DIR(name, P) void name(P* dst, const P* top, const P* left, int32_t max);
ENC_AVC_DECLARE_DIR(pred_intra4x4_ddl_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_ddr_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_vr_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_hd_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_vl_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_hu_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_ddl_hbd_sse2, uint16_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_ddr_hbd_sse2, uint16_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_vr_hbd_sse2, uint16_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_hd_hbd_sse2, uint16_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_vl_hbd_sse2, uint16_t)
ENC_AVC_DECLARE_DIR(pred_intra4x4_hu_hbd_sse2, uint16_t)
ENC_AVC_DECLARE_DIR(pred_intra8x8_ddl_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra8x8_ddr_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra8x8_vr_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra8x8_hd_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra8x8_vl_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra8x8_hu_sse2, uint8_t)
ENC_AVC_DECLARE_DIR(pred_intra8x8_vl_hbd_sse2, uint16_t)
#undef ENC_AVC_DECLARE_DIR

// 16-bit 16x16 plane fills: row y sample x = Clip((start[x] + y c) >> 5), 0..max.
void pred_plane_fill16x16_hbd_sse2(uint16_t* dst, const int32_t* start, int32_t c, int32_t max);
void pred_plane_fill16x16_hbd_ssse3(uint16_t* dst, const int32_t* start, int32_t c, int32_t max);
// 16-bit 8x8 (4:2:0 chroma) plane fill: row y sample x = Clip((a1 + b (x - 3) + y c) >> 5).
void pred_plane_fill8x8_hbd_sse2(uint16_t* dst, int32_t b, int32_t a1, int32_t c, int32_t max);

// Working state of the SSSE3 intra 4x4 prediction-and-SAD routines for one 4x4 block. Each
// thread keeps its own record; the routines read it and change only `last`.
struct alignas(16) Intra4x4SadState {
  uint8_t last[16];            // prediction of the most recent mode routine
  uint8_t ones[16];            // sixteen bytes of 1 (exact three-tap rule)
  uint8_t edge[16];            // L[3], L[3..0], corner, T[0..7], T[7]
  uint8_t taps3[16];           // three-tap values along the edge
  uint8_t taps2[16];           // two-tap values along the edge
  const uint8_t* top;          // T[-1..7], above-right already substituted
  const uint8_t* left;         // L[-1..3]; L[-4..6] must be readable
  const uint8_t* source;       // packed 4x4 source, 16-byte aligned
  uint8_t* destination;        // best-prediction buffer, 16-byte aligned
  uint32_t top4;               // T[0..3]
  uint32_t left4;              // L[0..3]
};

// Fills the state. Only p[-1,-1], T[0..7] and L[0..3] affect the results.
void pred_intra4x4_sad_setup_ssse3(Intra4x4SadState* state, const uint8_t* top,
                                   const uint8_t* left, const uint8_t* source,
                                   uint8_t* destination);
// Each forms its mode's prediction into state->last and returns its SAD against the source.
uint32_t pred_intra4x4_sad_v_ssse3(Intra4x4SadState* state);
uint32_t pred_intra4x4_sad_h_ssse3(Intra4x4SadState* state);
uint32_t pred_intra4x4_sad_ddl_ssse3(Intra4x4SadState* state);
uint32_t pred_intra4x4_sad_ddr_ssse3(Intra4x4SadState* state);
uint32_t pred_intra4x4_sad_vr_ssse3(Intra4x4SadState* state);
uint32_t pred_intra4x4_sad_hd_ssse3(Intra4x4SadState* state);
uint32_t pred_intra4x4_sad_vl_ssse3(Intra4x4SadState* state);
uint32_t pred_intra4x4_sad_hu_ssse3(Intra4x4SadState* state);
// Writes state->last into the destination (one aligned 16-byte store).
void pred_intra4x4_sad_store_ssse3(const Intra4x4SadState* state);
