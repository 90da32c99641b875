// CAVLC macroblock layer: the writer of CAVLC slices and its exact bit counter. Both walk one
// description of the syntax, so the count equals the written bits for every macroblock (the
// I_PCM alignment aside, which the counter takes from its own counting writer).
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/entropy_context.h"

// Writes the macroblock ctx->mb into ctx->writer; returns the bits written.
uint32_t cavlc_write_macroblock(EntropyContext* ctx);
// Exact bits cavlc_write_macroblock would write for ctx->mb, counted in the counting writer's
// bit_count (which this sets to 0 first).
int32_t cavlc_estimate_macroblock_bits(EntropyContext* ctx);

// residual_block_cavlc of one block of `kind` at block column x, row y (component 0 Cb, 1 Cr for
// chroma AC), reading its levels from ctx->coeff_cursor: written, or counted into the counting
// writer's bit_count.
void cavlc_write_residual_block(EntropyContext* ctx, int32_t kind, int32_t x, int32_t y,
                                int32_t component, int32_t total_coeff);
void cavlc_count_residual_block(EntropyContext* ctx, int32_t kind, int32_t x, int32_t y,
                                int32_t component, int32_t total_coeff);
// Baseline, Main and Extended streams may carry no level_prefix above 15. Every level whose
// magnitude (as coded, after the first-level reduction) is at most this bound stays within
// level_prefix 15 whatever the suffix length; larger levels take level_prefix 16 or more, which
// only the High profiles allow. The writer codes each level exactly as given, since a changed level
// would part the decoded picture from the encoder's reconstruction: keeping the levels of those
// profiles within the bound is up to quantisation and mode decision.
inline constexpr int32_t kCavlcLevelPrefix15MaxMagnitude = 2063;

// One level code (level already reduced by one where the first-level rule applies).
void cavlc_write_level_vlc0(BitWriter* w, int32_t level);
void cavlc_write_level_vlcn(BitWriter* w, int32_t level, uint32_t suffix_length);

// se(v) with the length from ue_length_table (codeNum + 1 up to 65535).
inline void cavlc_write_se(BitWriter* w, int32_t v) {
  const uint32_t code_num =
      v > 0 ? 2u * static_cast<uint32_t>(v) - 1u : 2u * static_cast<uint32_t>(-v);
  const uint32_t x = code_num + 1u;
  const uint32_t len = x <= 255u ? ue_length_table[x] : 16u + ue_length_table[x >> 8];
  bs_write_bits(w, x, len);
}

// nC of luma block (x, y) and of the chroma AC blocks, from the neighbours' coefficient counts.
int32_t cavlc_predict_nc_luma(const EntropyContext* ctx, int32_t x, int32_t y);
int32_t cavlc_predict_nc_chroma_ac_420(const EntropyContext* ctx, int32_t x, int32_t y, int32_t c);
int32_t cavlc_predict_nc_chroma_ac_422(const EntropyContext* ctx, int32_t x, int32_t y, int32_t c);
int32_t cavlc_predict_nc_chroma_ac_444(const EntropyContext* ctx, int32_t x, int32_t y, int32_t c);
