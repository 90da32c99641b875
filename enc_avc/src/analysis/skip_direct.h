// Costs of the inter candidates that need no search of their own: P_Skip, B_Skip/B_Direct_16x16
// (vectors from the motion-vector prediction) and the bi-prediction of a partition from its
// refined list-0 and list-1 results; and the prediction of a macroblock finished as skip with
// zero vectors.
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"

// Cost of the skip/direct candidate into `pred` (16-stride luma); the sentinel when unusable.
int32_t inter_cost_skip_direct(MacroblockContext* ctx, uint8_t* pred);
int32_t inter_cost_skip_direct_hbd(MacroblockContext* ctx, uint16_t* pred);
// Distortion of the average of bufs[0] and bufs[1] (into bufs[2]) plus both lists' motion costs.
int32_t inter_cost_bipred(MacroblockContext* ctx, uint8_t* const bufs[3], int32_t x8, int32_t y8,
                          int32_t w8, int32_t h8);
int32_t inter_cost_bipred_hbd(MacroblockContext* ctx, uint16_t* const bufs[3], int32_t x8,
                              int32_t y8, int32_t w8, int32_t h8);
// Zero-vector skip prediction of reference 0 into the result buffer with its motion candidate.
void mocomp_predict_skip(MacroblockContext* ctx);
void mocomp_predict_skip_hbd(MacroblockContext* ctx);
