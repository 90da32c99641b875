/*
 * Turns the records chosen for a macroblock into its stored description, then writes the levels to
 * be coded at the shared coef_cursor. mb_store_info has to run before the collection, which reads
 * the flags and cbp it stores and sets bits in coded-block masks it has cleared. The collection
 * branches on the flags: skip appends nothing, I_PCM appends raw samples, and other macroblocks
 * append luma DC, luma blocks, chroma DC and chroma AC in that order. Blocks carry no position of
 * their own in the output, so the order of the calls and loops is part of the format.
 */
#include "analysis/mb_store.h"

#include <cstring>

namespace {

// Luma 4x4 blocks of 8x8 block b in coding order: (x, y) in 4x4 units.
constexpr int32_t kBlocksOf8x8[4][4][2] = {{{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                                           {{2, 0}, {3, 0}, {2, 1}, {3, 1}},
                                           {{0, 2}, {1, 2}, {0, 3}, {1, 3}},
                                           {{2, 2}, {3, 2}, {2, 3}, {3, 3}}};

// Entry i is the index in dc_levels of the level written at place i, so index 4 goes out third,
// ahead of 2 and 3. It equals the H.264 4:2:2 chroma DC scan when the levels are held as row + 4 *
// column.
constexpr int32_t kDcOrder422[8] = {0, 1, 4, 2, 3, 5, 6, 7};

// Three numberings of a 4x4 block (x, y) meet here. ac_mask counts down from bit 15 in raster
// order, coded_blocks_y counts up in raster order from bit 1 because bit 0 is the DC block, and
// total_coeff_y is indexed by column, 4 * x + y. Block (1, 2) is thus mask bit 6, coded bit 10 and
// count 6.
void luma_part(MacroblockContext* ctx) {
  MacroblockInfo* mb = ctx->mb;
  const MbLumaCandidate* rl = &ctx->luma[ctx->luma_toggle];
  const LumaCandidate& r = rl->rec;
  const uint32_t flags = mb->flags;
  const bool i16 = (flags & kMbIntra16x16) != 0;
  const bool t8 = (flags & kMbTransform8x8) != 0;
  const bool cabac = ctx->pps->entropy_coding_mode_flag != 0;
  // The Intra 16x16 DC block does not depend on cbp, so it is written before the loop that skips
  // uncoded 8x8 blocks.
  if (i16 && r.dc_coded) {
    mb->coded_blocks_y |= 1;
    mb->dc_count_y = uint8_t(mb_copy_coefficients(ctx, r.dc_levels, 16));
  }
  const uint32_t cbp = mb->cbp & 15u;
  for (int b = 0; b < 4; ++b) {
    if (!(cbp & (1u << b))) continue;
    const int32_t x0 = kBlocksOf8x8[b][0][0], y0 = kBlocksOf8x8[b][0][1];
    if (t8 && cabac) {
      // With CABAC an 8x8 transform block is one run of up to 64 levels. Its top-left 4x4 block
      // alone supplies the mask bit and receives the count, while 0x33 sets the coded bits of all
      // four: bits 0, 1, 4 and 5 are two neighbours in two rows of four.
      if (r.ac_mask & (1u << (15 - (x0 + 4 * y0)))) {
        mb->total_coeff_y[4 * x0 + y0] = uint8_t(mb_copy_coefficients(ctx, r.levels + 64 * b, 64));
        mb->coded_blocks_y |= 0x33u << (1 + x0 + 4 * y0);
      }
      continue;
    }
    for (int i = 0; i < 4; ++i) {
      const int32_t x = kBlocksOf8x8[b][i][0], y = kBlocksOf8x8[b][i][1];
      if (!(r.ac_mask & (1u << (15 - (x + 4 * y))))) continue;
      int32_t count;
      if (t8) {
        // Without CABAC the 64 levels are taken as four consecutive runs of 16, one for each 4x4
        // block, so they must already be stored split that way.
        count = mb_copy_coefficients(ctx, r.levels + 64 * b + 16 * i, 16);
      } else if (i16) {
        // Level 0 is left out because the DC went into its own block above. Levels are addressed
        // by raster block here, not by 8x8 block as with the 8x8 transform.
        count = mb_copy_coefficients(ctx, r.levels + 16 * (x + 4 * y) + 1, 15);
      } else {
        count = mb_copy_coefficients(ctx, r.levels + 16 * (x + 4 * y), 16);
      }
      mb->total_coeff_y[4 * x + y] = uint8_t(count);
      if (!t8) mb->coded_blocks_y |= 1u << (1 + x + 4 * y);
    }
    // An 8x8-transformed block marks all four of its 4x4 blocks.
    if (t8) mb->coded_blocks_y |= 0x33u << (1 + x0 + 4 * y0);
  }
}

// Chroma of `n` AC blocks per plane (4, 8 or 16), `dc` DC levels.
void chroma_part(MacroblockContext* ctx, int32_t n) {
  MacroblockInfo* mb = ctx->mb;
  const ChromaCandidate& r = ctx->chroma[ctx->chroma_toggle].rec;
  const uint32_t cbp = mb->cbp & 0x30u;
  // Bit 0x10 or 0x20 of cbp lets the DC levels through; the AC levels below need 0x20.
  if (cbp == 0) return;
  uint32_t* coded[2] = {&mb->coded_blocks_cb, &mb->coded_blocks_cr};
  uint8_t* dc_count[2] = {&mb->dc_count_cb, &mb->dc_count_cr};
  uint8_t* counts[2] = {mb->total_coeff_cb, mb->total_coeff_cr};
  for (int k = 0; k < 2; ++k) {
    // DC of both planes is appended before AC of either, hence two separate loops over k.
    if (!r.dc_coded[k]) continue;
    *coded[k] |= 1;
    if (n == 8) {
      int16_t dc[8];
      for (int i = 0; i < 8; ++i) dc[i] = r.dc_levels[k][kDcOrder422[i]];
      *dc_count[k] = uint8_t(mb_copy_coefficients(ctx, dc, 8));
    } else {
      *dc_count[k] = uint8_t(mb_copy_coefficients(ctx, r.dc_levels[k], n));
    }
  }
  if (!(cbp & 0x20u)) return;
  for (int k = 0; k < 2; ++k) {
    for (int j = 0; j < n; ++j) {
      // 4:4:4 visits the 4x4 blocks by 8x8 block; the others in raster order.
      int32_t x, y;
      if (n == 16) {
        x = kBlocksOf8x8[j >> 2][j & 3][0];
        y = kBlocksOf8x8[j >> 2][j & 3][1];
      } else {
        x = j & 1;
        y = j >> 1;
      }
      const int32_t blk = n == 16 ? x + 4 * y : x + 2 * y;
      // The mask's top bit depends on the format. With n = 8, block (1, 2) has blk 5 and is tested
      // at bit 2.
      if (!(r.ac_mask[k] & (1u << (n - 1 - blk)))) continue;
      // Level 0 is the DC level already sent, so 15 levels remain.
      counts[k][4 * x + y] = uint8_t(mb_copy_coefficients(ctx, r.levels[k] + 16 * blk + 1, 15));
      *coded[k] |= 1u << (1 + blk);
    }
  }
}

// The samples are read as packed blocks without a stride and none is trimmed, zeros included. 8x8
// chroma planes give 256 + 2 * 64 = 384 entries, and monochrome gives 256.
template <typename P>
void pcm_part(MacroblockContext* ctx) {
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  int16_t* out = ctx->coef_cursor;
  for (int i = 0; i < 256; ++i) *out++ = int16_t(s.src[0][i]);
  const int32_t nc = ctx->chroma_w * ctx->chroma_h;
  for (int k = 1; k < 3 && nc > 0; ++k)
    for (int i = 0; i < nc; ++i) *out++ = int16_t(s.src[k][i]);
  ctx->coef_cursor = out;
}

// Skip returns with the cursor unmoved, and I_PCM leaves before the level code since its counts
// and coded bits are already set by mb_store_info.
template <typename P>
void collect(MacroblockContext* ctx) {
  const uint32_t flags = ctx->mb->flags;
  if (flags & kMbSkip) return;
  if (flags & kMbIPcm) {
    pcm_part<P>(ctx);
    return;
  }
  luma_part(ctx);
  if (ctx->chroma_format == 0) return;
  chroma_part(ctx, ctx->chroma_format == 1 ? 4 : (ctx->chroma_format == 2 ? 8 : 16));
}

}  // namespace

// Zeros between levels are kept and trailing zeros dropped: {5, 0, -1, 0} appends three entries
// and returns 2. An all-zero block appends nothing and returns 0. The room behind coef_cursor is
// not checked, so the caller must provide it.
int32_t mb_copy_coefficients(MacroblockContext* ctx, const int16_t* levels, int32_t n) {
  int32_t last = n - 1;
  while (last >= 0 && levels[last] == 0) --last;
  int32_t count = 0;
  int16_t* out = ctx->coef_cursor;
  for (int32_t i = 0; i <= last; ++i) {
    out[i] = levels[i];
    if (levels[i] != 0) ++count;
  }
  ctx->coef_cursor = out + last + 1;
  return count;
}

void mb_collect_coefficients(MacroblockContext* ctx) { collect<uint8_t>(ctx); }
void mb_collect_luma_coefficients(MacroblockContext* ctx) { luma_part(ctx); }
void mb_collect_chroma_coefficients_420(MacroblockContext* ctx) { chroma_part(ctx, 4); }
void mb_collect_chroma_coefficients_422(MacroblockContext* ctx) { chroma_part(ctx, 8); }
void mb_collect_chroma_coefficients_444(MacroblockContext* ctx) { chroma_part(ctx, 16); }
void mb_collect_pcm_samples(MacroblockContext* ctx) { pcm_part<uint8_t>(ctx); }
void mb_collect_pcm_samples_hbd(MacroblockContext* ctx) { pcm_part<uint16_t>(ctx); }
void mb_collect_coefficients_hbd(MacroblockContext* ctx) { collect<uint16_t>(ctx); }

MbTypeCode mb_compute_mb_type(int32_t slice_type, uint32_t i16_mode, MbFlags flags, uint32_t cbp,
                              const MotionCandidate* motion) {
  if (flags & kMbIntraMask) {
    // Intra codes follow the inter codes of the slice type. In a P slice, Intra 16x16 mode 2 with
    // cbp 0x2f gives 6 + 1 + 2 + 4 * 2 + 12 = 29.
    const int32_t base = slice_type == 0 ? 6 : (slice_type == 1 ? 23 : 0);
    if (flags & kMbIntraNxN) return MbTypeCode(base);
    if (flags & kMbIPcm) return MbTypeCode(base + 25);
    const int32_t c = (cbp & 0x20u) ? 2 : ((cbp & 0x10u) ? 1 : 0);
    return MbTypeCode(base + 1 + int32_t(i16_mode) + 4 * c + ((cbp & 15u) ? 12 : 0));
  }
  // motion is first read after this return, so intra, skip and direct macroblocks do not need it.
  if (flags & (kMbSkip | kMbDirect16x16)) return 0;
  const uint32_t shape = motion->shape;
  if (slice_type == 0) return (flags & kMbInter8x8) ? 4 : MbTypeCode(shape + 1);
  if (flags & kMbInter8x8) return 22;
  auto dir = [&](int q) {
    const bool l0 = motion->mv[0][q].ref_idx >= 0, l1 = motion->mv[1][q].ref_idx >= 0;
    return l0 && l1 ? 2 : (l1 ? 1 : 0);
  };
  const int32_t d0 = dir(0);
  if (shape == kPartition16x16) return MbTypeCode(d0 + 1);
  // Indexed by three times the direction of the first partition plus that of the second; quadrant
  // 3 lies in the second partition for both splits. List 0 then list 1 with shape value 1 gives 4
  // + 1 + 3 = 8.
  static const int32_t kT[9] = {0, 4, 8, 6, 2, 10, 12, 14, 16};
  return MbTypeCode(kT[3 * d0 + dir(3)] + int32_t(shape) + 3);
}

void mb_refresh_chroma_qp(MacroblockInfo* mb, const PicParameterSet* pps,
                          int32_t bit_depth_chroma) {
  // The stored chroma QPs leave out the bit-depth offset, 12 for 10-bit samples. The luma QP of
  // the record must be set first.
  const int32_t qp = mb->plane_qp[0].qp, off = 6 * (bit_depth_chroma - 8);
  mb->plane_qp[1].qp =
      int8_t(mb_chroma_qp(qp, pps->chroma_qp_index_offset, bit_depth_chroma) - off);
  mb->plane_qp[2].qp =
      int8_t(mb_chroma_qp(qp, pps->second_chroma_qp_index_offset, bit_depth_chroma) - off);
}

void mb_store_info(MacroblockContext* ctx) {
  MacroblockInfo* mb = ctx->mb;
  const MbLumaCandidate* rl = &ctx->luma[ctx->luma_toggle];
  const MbChromaCandidate* rc = &ctx->chroma[ctx->chroma_toggle];
  const MotionCandidate* rm = &ctx->motion[ctx->motion_toggle];
  const uint32_t flags = ctx->mb_flags;
  const uint32_t chroma_cbp = ctx->chroma_format == 0 ? 0u : (rc->cbp & 0x30u);
  const uint32_t cbp = (flags & kMbIPcm) ? 0u : (((rl->cbp & 15u) | chroma_cbp) & 0xffu);
  mb->cbp = uint8_t(cbp);
  // The collection ORs its bits in, so bits left from an earlier macroblock would survive without
  // this.
  mb->coded_blocks_y = mb->coded_blocks_cb = mb->coded_blocks_cr = 0;
  mb->filter_edges = 0;
  mb->flags = flags;
  mb->plane_qp[0].qp = int8_t(ctx->qp);
  mb_refresh_chroma_qp(mb, ctx->pps, ctx->bit_depth_chroma);
  mb->partition_shape = int8_t(rm->shape);
  const int32_t slice_type = ctx->b_slice ? 1 : (ctx->inter_slice ? 0 : 2);
  mb->mb_type = mb_compute_mb_type(slice_type, ctx->i16_pred_mode, flags, cbp, rm);
  if (flags & kMbIntraNxN) {
    std::memcpy(mb->intra_modes, rl->intra_modes, sizeof mb->intra_modes);
  } else {
    // Mode 2 is DC prediction, which H.264 assumes for a neighbour that is not Intra NxN when it
    // predicts a mode.
    std::memset(mb->intra_modes, 2, sizeof mb->intra_modes);
  }
  mb->intra_chroma_mode =
      (flags & (kMbIntraNxN | kMbIntra16x16)) ? uint8_t(ctx->chroma_pred_mode) : 0;
  if (flags & kMbIntraMask) {
    for (auto& list : mb->mv)
      for (MvRef& m : list) m = MvRef{0, 0, -1, 0};
    std::memset(mb->mvd, 0, sizeof mb->mvd);
  } else {
    std::memcpy(mb->mv, rm->mv, sizeof mb->mv);
    const bool no_mvd = (flags & (kMbSkip | kMbDirect16x16)) != 0;
    for (int l = 0; l < 2; ++l)
      for (int q = 0; q < 4; ++q) {
        const MvRef& m = rm->mv[l][q];
        // Skip and direct send no vector difference, and an unused list has no vector to take one
        // from.
        if (no_mvd || m.ref_idx < 0) {
          mb->mvd[l][q][0] = mb->mvd[l][q][1] = 0;
        } else {
          mb->mvd[l][q][0] = int16_t(m.x - rm->mvp[l][q].x);
          mb->mvd[l][q][1] = int16_t(m.y - rm->mvp[l][q].y);
        }
      }
  }
  if (ctx->motion_record != nullptr) {
    ctx->motion_record->flags = mb->flags;
    std::memcpy(ctx->motion_record->mv, mb->mv, sizeof mb->mv);
  }
  // I_PCM counts as 16 levels in every block for the neighbours' contexts. The zeros of the other
  // types matter too, as the collection writes counts just for coded blocks.
  const uint8_t n = (flags & kMbIPcm) ? 16 : 0;
  std::memset(mb->total_coeff_y, n, 16);
  std::memset(mb->total_coeff_cb, n, 16);
  std::memset(mb->total_coeff_cr, n, 16);
  mb->dc_count_y = mb->dc_count_cb = mb->dc_count_cr = n;
  if (flags & kMbIPcm) mb->coded_blocks_y = mb->coded_blocks_cb = mb->coded_blocks_cr = 0xffffffffu;
}
