// Search candidates and the per-partition motion search: the start points of the integer search
// per list and reference (the zero vector, the neighbours' best 16x16 vectors, multiples for the
// farther references), the search of every reference of a partition in list 0 and list 1 with
// its best and runner-up, the per-partition SAD records kept during 16x16 searches, and the
// hand-over to the sub-sample refinement.
#pragma once

#include <cstdint>

#include "analysis/inter_state.h"
#include "analysis/mb_context.h"

// Bit length of the signed Exp-Golomb code of d.
uint32_t me_se_length(int32_t d);

void me_build_candidates(MacroblockContext* ctx);
void me_build_candidates_from_predictor(MacroblockContext* ctx);
void me_add_neighbour_candidates(MacroblockContext* ctx);
void me_add_candidate(MacroblockContext* ctx, int32_t cost, int32_t x, int32_t y, int32_t list);
void me_derive_ref_candidates(MacroblockContext* ctx, int32_t list, int32_t n);
void me_derive_all_ref_candidates(MacroblockContext* ctx);
// Searches reference r of list L for the partition; 1 when the reference loop may stop.
int32_t me_search_reference(MacroblockContext* ctx, MvRef best[2], MotionCost cost[2],
                            MvRef* runner_up, MotionCost* runner_cost, int32_t list, int32_t r,
                            int32_t x8, int32_t y8, int32_t w8, int32_t h8);
// Best integer vector and reference of list 0 and (B slices) list 1 for the partition.
void me_search_partition(MacroblockContext* ctx, MvRef best[2], MotionCost cost[2], int32_t x8,
                         int32_t y8, int32_t w8, int32_t h8);
// Refines the list's vector to quarter samples and writes its prediction into `pred` (a
// 16-stride macroblock buffer); returns distortion + motion-vector cost, or the sentinel when
// the list has no reference.
int32_t me_refine_subpel(MacroblockContext* ctx, MvRef* mv, int32_t list, uint8_t* pred,
                         int32_t x8, int32_t y8, int32_t w8, int32_t h8);
int32_t me_refine_subpel_hbd(MacroblockContext* ctx, MvRef* mv, int32_t list, uint16_t* pred,
                             int32_t x8, int32_t y8, int32_t w8, int32_t h8);

void inter_fill_mv_16x16(MvRef mv[4], int32_t x, int32_t y, int32_t ref_idx);
void inter_store_partition_mv(MvRef mv[4], int32_t x, int32_t y, int32_t ref_idx, int32_t x8,
                              int32_t y8, int32_t shape);
