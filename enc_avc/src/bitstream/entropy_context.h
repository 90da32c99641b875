// State shared by the macroblock-layer coders (CAVLC writer and counter, CABAC writer and
// estimator): the per-slice entropy context, the slice counters, the residual block kinds and the
// block orders of the residual.
#pragma once

#include <cstdint>

#include "common/mb_records.h"

struct EncoderParams;
struct SeqParameterSet;
struct PicParameterSet;
struct BitWriter;
struct CabacEngine;

// Per-slice statistics the macroblock writers update.
struct CodingCounters {
  uint32_t residual_bits;
  uint32_t header_bits;
  uint32_t other_count;  // kept by rate control; the macroblock writers leave it alone
  uint32_t intra_mbs;
  uint32_t coded_inter_mbs;
  uint32_t uncoded_inter_mbs;
  int32_t qp_min;
  int32_t qp_max;
  int32_t qp_sum;
};

// Clears the counters for a new slice (smallest QP 51, largest 0).
inline void coding_counters_clear(CodingCounters* c) {
  *c = CodingCounters{};
  c->qp_min = 51;
}

// The slice state carried between macroblocks. One per slice for writing, one per macroblock
// worker for counting and estimating.
struct EntropyContext {
  const EncoderParams* params;
  const SeqParameterSet* sps;
  const PicParameterSet* pps;
  int32_t slice_type;  // 0 P, 1 B, 2 I
  BitWriter* writer;
  const int16_t* coeff_cursor;
  int32_t width_mbs;
  MacroblockInfo* mb;
  uint64_t self_available;  // always 1
  MacroblockInfo* left;
  uint64_t left_available;
  MacroblockInfo* above;
  uint64_t above_available;
  MacroblockInfo* prev_mb;
  uint64_t prev_mb_present;
  int32_t qp_pred;
  uint32_t last_mb_in_slice;
  int32_t last_qp_delta;
  uint32_t skip_run;
  int32_t num_ref_active[2];
  CabacEngine* cabac_engine;
  uint8_t* cabac_contexts;
  uint8_t* cabac_residual_contexts;  // cabac_contexts + 94
  CodingCounters* stats;
  // Values of the parameter sets in force that the coders read, set with the two pointers above
  // by entropy_bind_parameter_sets: mb_adaptive_frame_field_flag, chroma_format_idc,
  // transform_8x8_mode_flag and the bit depths.
  int32_t mbaff;
  int32_t chroma_format_idc;
  int32_t transform_8x8_mode;
  int32_t bit_depth_luma;
  int32_t bit_depth_chroma;
};

enum SliceTypeCode : int32_t { kSliceP = 0, kSliceB = 1, kSliceI = 2 };

// Sets the parameter-set pointers and copies the values the coders read from them.
void entropy_bind_parameter_sets(EntropyContext* ctx, const SeqParameterSet* sps,
                                 const PicParameterSet* pps);

// Residual block kinds.
enum BlockKind : int32_t {
  kBlockLumaDc16x16 = 0,
  kBlockLumaAc16x16 = 1,
  kBlockLuma8x8 = 2,  // CABAC only
  kBlockLuma4x4 = 3,
  kBlockChromaDc420 = 4,
  kBlockChromaAc420 = 5,
  kBlockChromaDc422 = 6,
  kBlockChromaAc422 = 7,
  kBlockChromaDc444 = 8,
  kBlockChromaAc444 = 9,
};

// maxNumCoeff, CABAC context group and greater-one cap by block kind.
inline constexpr int32_t kBlockMaxCoeff[10] = {16, 15, 64, 16, 4, 15, 8, 15, 16, 15};
inline constexpr int32_t kBlockContextGroup[10] = {0, 1, 2, 3, 4, 5, 4, 5, 4, 5};
inline constexpr int32_t kBlockGreaterOneCap[10] = {4, 4, 4, 4, 3, 4, 3, 4, 3, 4};

// Luma 4x4 blocks in coding order: 8x8 blocks in raster order, 4x4 blocks in raster order inside
// each, as (row, column).
inline constexpr int32_t kLumaBlockOrder[16][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3},
                                                   {1, 2}, {1, 3}, {2, 0}, {2, 1}, {3, 0}, {3, 1},
                                                   {2, 2}, {2, 3}, {3, 2}, {3, 3}};

// mb_qp_delta of a QP change, wrapped into the range the luma bit depth allows:
// [-(26 + QpBdOffsetY / 2), 25 + QpBdOffsetY / 2].
inline int32_t entropy_wrap_qp_delta(int32_t qp, int32_t qp_pred, int32_t bit_depth_luma) {
  const int32_t offset = 6 * (bit_depth_luma - 8);
  const int32_t period = 52 + offset;
  int32_t d = qp - qp_pred;
  if (d > 25 + offset / 2) d -= period;
  if (d < -(26 + offset / 2)) d += period;
  return d;
}

// A neighbouring block outside the current macroblock: the record that holds it (null when
// unavailable) and its block row there.
struct EntropyNeighbour {
  const MacroblockInfo* mb;
  int32_t row;
};

// The left neighbour of a block in row y of a plane `h` block rows high. Outside MBAFF frames it
// is row y of `left`. In MBAFF frames: same frame/field mode, `left` at row y; a frame macroblock
// beside a field pair, `left` (the pair's top) at row (y + h b) / 2 with b the bottom bit; a field
// macroblock beside a frame pair, the record (2y) / h after `left` at row (2y) mod h.
inline EntropyNeighbour entropy_left_neighbour(const EntropyContext* ctx, int32_t y, int32_t h) {
  if (!ctx->left_available) return {nullptr, 0};
  const MacroblockInfo* left = ctx->left;
  if (!ctx->mbaff) return {left, y};
  const bool cur_field = (ctx->mb->flags & kMbField) != 0;
  const bool left_field = (left->flags & kMbField) != 0;
  if (cur_field == left_field) return {left, y};
  if (!cur_field) return {left, (y + h * static_cast<int32_t>(ctx->mb->mb_addr & 1)) / 2};
  return {left + (2 * y) / h, (2 * y) % h};
}

// The upper neighbour of a block in the top row: the bottom row of `above`.
inline const MacroblockInfo* entropy_above_neighbour(const EntropyContext* ctx) {
  return ctx->above_available ? ctx->above : nullptr;
}

// Copies the neighbour records of the current macroblock into the context.
inline void entropy_load_neighbours(EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  ctx->left = mb->left_nb.mb;
  ctx->left_available = mb->left_nb.available;
  ctx->above = mb->top_nb.mb;
  ctx->above_available = mb->top_nb.available;
}

// Whether this macroblock codes mb_qp_delta: not I_PCM, and a coded residual or Intra 16x16.
inline bool entropy_codes_qp_delta(const MacroblockInfo* mb) {
  if (mb->flags & (kMbIPcm | kMbSkip)) return false;
  return mb->cbp != 0 || (mb->flags & kMbIntra16x16) != 0;
}

// The 8x8 blocks whose ref_idx and mvd a partition shape codes, in coding order.
inline constexpr int32_t kPartitionBlocks[4][5] = {
    {1, 0, 0, 0, 0}, {2, 0, 2, 0, 0}, {2, 0, 1, 0, 0}, {4, 0, 1, 2, 3}};  // count, blocks

// Statistics of a written macroblock (writers only): the QP as coded (before any rewrite),
// header and residual bits, and the class of the macroblock.
inline void entropy_update_stats(EntropyContext* ctx, int32_t qp, uint32_t header_bits,
                                 uint32_t residual_bits) {
  CodingCounters* s = ctx->stats;
  if (s == nullptr) return;
  if (qp < s->qp_min) s->qp_min = qp;
  if (qp > s->qp_max) s->qp_max = qp;
  s->qp_sum += qp;
  s->header_bits += header_bits;
  s->residual_bits += residual_bits;
  const MacroblockInfo* mb = ctx->mb;
  if (mb->flags & kMbIntraMask) {
    s->intra_mbs += 1;
  } else if (mb->cbp != 0 && !(mb->flags & kMbSkip)) {
    s->coded_inter_mbs += 1;
  } else {
    s->uncoded_inter_mbs += 1;
  }
}
