// Intra luma decisions of one macroblock: the prediction mode of Intra 16x16, or the mode of
// every block of Intra 8x8 and Intra 4x4, chosen by SAD or SATD with a bonus for the most
// probable mode; the winning prediction is coded into the work luma candidate.
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"

// 1 when the candidate has been coded into the work luma candidate, 0 when it was rejected.
int32_t intra_decide_16x16(MacroblockContext* ctx);
int32_t intra_decide_16x16_hbd(MacroblockContext* ctx);
// 1 when every block has been decided and coded, 0 when the fast test stopped the macroblock.
int32_t intra_decide_8x8(MacroblockContext* ctx);
int32_t intra_decide_8x8_hbd(MacroblockContext* ctx);
int32_t intra_decide_4x4(MacroblockContext* ctx);
int32_t intra_decide_4x4_hbd(MacroblockContext* ctx);
// The same decision as intra_decide_4x4 with the SSSE3 prediction-and-SAD routines (SAD metric
// only); called by intra_decide_4x4 when the processor has SSSE3 and the metric is the SAD.
int32_t intra_decide_4x4_ssse3(MacroblockContext* ctx);
// The plain Intra 4x4 decision whatever the processor (the reference of the SSSE3 path).
int32_t intra_decide_4x4_plain(MacroblockContext* ctx);

// Whether a neighbour descriptor may serve intra prediction: available, and intra when
// constrained intra prediction is on (blocks inside the current macroblock always).
bool intra_neighbour_usable(const MacroblockContext* ctx, const NeighbourDescriptor& d);
