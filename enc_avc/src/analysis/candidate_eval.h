// Rate-distortion evaluation of macroblock candidates: J = lambda x bits + 16 x SSD with the bits
// counted exactly by the entropy estimators or estimated from tables, the keeping of the best
// candidate, the chroma costs, the coding of inter candidates, and the write-back of the decided
// macroblock's reconstruction with the intra neighbour lines for the next macroblocks.
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"

// The work luma candidate with its chroma already priced (bits, distortion); `flags` are the
// candidate's MbFlags type bits. 1 when it became the best; otherwise rdo_keep_best's closeness
// result, or 0 when it was rejected early.
int32_t rdo_evaluate_candidate(MacroblockContext* ctx, uint32_t flags, uint32_t ratio,
                               uint32_t chroma_bits, uint32_t chroma_dist);
int32_t rdo_evaluate_candidate_hbd(MacroblockContext* ctx, uint32_t flags, uint32_t ratio,
                                   uint32_t chroma_bits, uint32_t chroma_dist);
int32_t rdo_keep_best(MacroblockContext* ctx, uint32_t flags, uint32_t ratio, int32_t luma_bits,
                      int32_t luma_dist, int32_t chroma_bits, int32_t chroma_dist);
// Baseline, Main and Extended streams under CAVLC: whether every level of the work candidates
// (luma of type `flags`, and the chroma) stays within level_prefix 15; always true otherwise.
// rdo_evaluate_candidate rejects a candidate that does not.
bool mb_levels_within_limit(MacroblockContext* ctx, uint32_t flags);
// Makes I_PCM the decision (the source samples are coded raw); for a macroblock whose every
// candidate was rejected. Flips the luma toggle as a kept candidate does.
void rdo_keep_pcm(MacroblockContext* ctx);
int32_t rdo_count_bits_exact(MacroblockContext* ctx, uint32_t flags);
int32_t rdo_estimate_bits(MacroblockContext* ctx, uint32_t flags, int32_t bound);
int32_t rdo_estimate_chroma_bits_420(MacroblockContext* ctx, int32_t intra);
int32_t rdo_estimate_chroma_bits_422(MacroblockContext* ctx, int32_t intra);
int32_t rdo_estimate_chroma_bits_444(MacroblockContext* ctx, int32_t intra);
// Bits and distortion of the work chroma candidate.
void rdo_chroma_cost_420(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra);
void rdo_chroma_cost_422(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra);
void rdo_chroma_cost_444(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra);
void rdo_chroma_cost_420_hbd(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra);
void rdo_chroma_cost_422_hbd(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra);
void rdo_chroma_cost_444_hbd(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra);
// The chroma cost of the sequence's chroma format and the context's sample size (0 and 0 for
// monochrome).
void rdo_chroma_cost(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra);

// Writes the decided macroblock into the working planes and keeps the intra neighbour lines and
// the exact-rate state for the next macroblock.
void mb_write_back_recon(MacroblockContext* ctx);
void mb_write_back_recon_hbd(MacroblockContext* ctx);
