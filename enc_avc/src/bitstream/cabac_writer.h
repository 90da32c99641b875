// CABAC macroblock layer: the writer of CABAC slices and its cost estimator. Both walk one
// description of the bins and their contexts; the writer codes them with the arithmetic coder,
// the estimator adds each bin's cost in its context's state and moves the state on.
#pragma once

#include <cstdint>

#include "bitstream/cabac_engine.h"
#include "bitstream/entropy_context.h"

// Significance (frame, field) and last-position context offsets by block kind, read at the list
// position, or one further for the kinds whose DC is coded apart: 16 entries, 64 for luma 8x8.
extern const int32_t* const cabac_sig_map_tables[2][10];
extern const int32_t* const cabac_last_map_tables[10];
// Steps of the mvd prefix context position after each of its bins 1 to 8.
extern const int32_t cabac_mvd_ctx_steps[8];

// Codes the macroblock ctx->mb; returns the growth of the engine's bit_count.
uint32_t cabac_write_macroblock(EntropyContext* ctx);
// Estimated bits of ctx->mb, rounded: (cost in 1/65536 bit + 32768) >> 16. Works on the
// context's own engine and state copies.
int32_t cabac_estimate_macroblock_bits(EntropyContext* ctx);

// The field mode a pair takes while its mb_field_decoding_flag is not yet known: that of the left
// pair when available, else that of the pair above, else frame.
int32_t cabac_neighbour_field_flag(const MacroblockInfo* mb, int32_t width_mbs);

// Starts CABAC coding of a slice at `out` (byte-aligned after the slice header).
void cabac_start_slice(CabacEngine* e, uint8_t* states, int32_t slice_type, int32_t slice_qp,
                       uint8_t* out);
// Ends the slice: end_of_slice_flag 1 and the final flush; returns the end of the data.
uint8_t* cabac_finish_slice(CabacEngine* e);
