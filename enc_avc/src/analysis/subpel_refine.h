// Sub-sample refinement of a partition's integer vector: half and then quarter sample positions
// read from half-sample planes of the block (the 16x16 planes of each list are kept for the
// smaller partitions of the same macroblock), priced with quarter-sample motion-vector bits,
// and the partition's luma prediction at the final vector. One variant measures with the
// macroblock's metric behind a SAD pre-check (with optional chroma), the other with SAD only.
#pragma once

#include <cstdint>

#include "analysis/inter_state.h"
#include "analysis/mb_context.h"

// Plane offsets of the half positions (quarter units, both even, not both 0) and the two
// samples averaged for quarter positions, relative to a block sample in a plane buffer of rows
// of 128 samples.
int32_t me_half_offset(int32_t x, int32_t y);
void me_quarter_offsets(int32_t x, int32_t y, int32_t* a, int32_t* b);

// `pred` is a 16-stride macroblock buffer, the block written at (8 x8, 8 y8); w8 the width class
// (1 = 8, 2 = 16 samples). The vector enters in full samples and leaves in quarter samples.
int32_t me_refine_subpel_satd(MacroblockContext* ctx, uint8_t* pred, MvRef* mv,
                              const int16_t* predictor, int32_t x8, int32_t y8, int32_t w8,
                              int32_t h8, MotionCost* cost, int32_t list);
int32_t me_refine_subpel_sad(MacroblockContext* ctx, uint8_t* pred, MvRef* mv,
                             const int16_t* predictor, int32_t x8, int32_t y8, int32_t w8,
                             int32_t h8, MotionCost* cost, int32_t list);
int32_t me_refine_subpel_satd_hbd(MacroblockContext* ctx, uint16_t* pred, MvRef* mv,
                                  const int16_t* predictor, int32_t x8, int32_t y8, int32_t w8,
                                  int32_t h8, MotionCost* cost, int32_t list);
int32_t me_refine_subpel_sad_hbd(MacroblockContext* ctx, uint16_t* pred, MvRef* mv,
                                 const int16_t* predictor, int32_t x8, int32_t y8, int32_t w8,
                                 int32_t h8, MotionCost* cost, int32_t list);

// The W x h block at quarter offset (x, y) from planes `planes` (the block's integer sample),
// or from the reference itself for (0, 0); destination stride 16.
void me_fetch_subpel_block(const uint8_t* planes, int32_t w8, int32_t rows, int32_t x, int32_t y,
                           uint8_t* dst, const uint8_t* ref, int32_t ref_stride);
void me_fetch_subpel_block_hbd(const uint16_t* planes, int32_t w8, int32_t rows, int32_t x,
                               int32_t y, uint16_t* dst, const uint16_t* ref, int32_t ref_stride);

// Explicit weighting of list `list` reference `ref` for the macroblock: weight and offset
// (offset already at the sample scale); false without weighting.
bool me_explicit_weight(const MacroblockContext* ctx, int32_t list, int32_t ref, int32_t* w,
                        int32_t* o);
