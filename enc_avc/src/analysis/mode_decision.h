// The mode decision of one macroblock: the motion-vector window, skip or direct, the inter
// partitions and the intra types by rate-distortion cost, with the gates that skip attempts,
// the coarse coding of a skip-all slice and the intra-refresh band. Leaves the chosen records
// named by the context's toggles for the write-back and the store.
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"

void md_decide_macroblock(MacroblockContext* ctx);
// The macroblock coded as skip with zero vectors, without search.
void md_finish_skip(MacroblockContext* ctx);
void md_finish_skip_hbd(MacroblockContext* ctx);
// Intra decision without rate-distortion comparison.
void md_decide_intra_only(MacroblockContext* ctx);
void md_decide_intra_only_hbd(MacroblockContext* ctx);
// 4 when the sub-partitions are to be searched, else 0.
int32_t md_gate_subpartitions(MacroblockContext* ctx);
// Non-zero when the intra candidates are to be tried.
int32_t md_gate_intra(MacroblockContext* ctx);
int32_t md_gate_intra_hbd(MacroblockContext* ctx);
// The motion-vector window of the macroblock (full samples, relative to it) into its search
// context.
void md_set_mv_window(MacroblockContext* ctx);
// Whether the macroblock lies in the intra-refresh band of the picture.
bool md_in_refresh_band(const MacroblockContext* ctx);
