// Inter partition decision: the 16x16 candidate with its choice among skip/direct, list 0,
// list 1 and bi-prediction, and the 16x8, 8x16 and 8x8 candidates with a choice per part; in a
// combined form that decides by motion cost and hands over at most two candidates, and a
// step-wise form that produces each option as a candidate of its own.
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"

// Combined strategy. md_search_16x16: 1 when skip/direct won, 0 when a searched option won,
// -1 when no option was usable (no candidate left).
int32_t md_search_16x16(MacroblockContext* ctx);
int32_t md_search_16x16_hbd(MacroblockContext* ctx);
// Request 4 (8x8, 8x16, 16x8 in turn) or one shape 1..3; 1 when a shape became the candidate.
int32_t md_search_subpartitions(MacroblockContext* ctx, int32_t request);
int32_t md_search_subpartitions_hbd(MacroblockContext* ctx, int32_t request);

// Step-wise strategy.
int32_t md_try_direct_16x16(MacroblockContext* ctx);
int32_t md_try_direct_16x16_hbd(MacroblockContext* ctx);
int32_t md_search_16x16_l0(MacroblockContext* ctx);
int32_t md_try_16x16_single_list(MacroblockContext* ctx, int32_t list);
int32_t md_try_16x16_single_list_hbd(MacroblockContext* ctx, int32_t list);
int32_t md_try_16x16_bipred(MacroblockContext* ctx);
int32_t md_try_16x16_bipred_hbd(MacroblockContext* ctx);
int32_t md_try_partition(MacroblockContext* ctx, int32_t shape);
int32_t md_try_partition_hbd(MacroblockContext* ctx, int32_t shape);

// Film-grain bias of a usable cost in 8-bit B slices (outside fades): cost + strength x cost /
// 512, capped below the sentinel.
int32_t md_grain_bias(const MacroblockContext* ctx, int32_t cost);
