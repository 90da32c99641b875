/*
 * Chooses the intra luma prediction of a macroblock, either one 16x16 mode or a mode per 8x8 or
 * 4x4 block, and codes the residual into the work luma candidate. Each decider starts from DC,
 * tries the other modes whose neighbours are usable and keeps the best prediction. The 16x16 form
 * predicts from the macroblock's neighbour lines alone, while the NxN form also predicts from
 * blocks reconstructed earlier in the same loop, so there each block is quantised before the next
 * is tried. A return of 0 rejects the type, and 1 offers the candidate.
 */
#include "analysis/intra_luma.h"

#include <cstring>

#include "bitstream/cavlc_writer.h"
#include "kernels/cpu.h"

namespace {

// Maps the sample type to its kernel tables and functions, so that the deciders are written once.
// The 8-bit quantiser wrappers accept and ignore the maximum sample value to keep the signatures
// equal.
template <typename P>
struct Kernels;
template <>
struct Kernels<uint8_t> {
  static const Intra16x16PredTable<uint8_t>* i16() {
    return g_pred_intra16x16.load(std::memory_order_relaxed);
  }
  static const IntraNxNPredTable<uint8_t>* i8() {
    return g_pred_intra8x8.load(std::memory_order_relaxed);
  }
  static const IntraNxNPredTable<uint8_t>* i4() {
    return g_pred_intra4x4.load(std::memory_order_relaxed);
  }
  static Intra8x8FilterFn<uint8_t> filter() {
    return g_pred_intra8x8_filter_fn.load(std::memory_order_relaxed);
  }
  static const MetricTable* metric(const MacroblockContext* c) { return c->metric_fn; }
  static uint32_t tq16(LumaCandidate* r, const QuantParams* q, uint16_t) {
    return g_tq_intra16x16_fn.load(std::memory_order_relaxed)(r, q);
  }
  static uint32_t tq8(LumaCandidate* r, const QuantParams* q, uint16_t) {
    return g_tq_intra8x8_fn.load(std::memory_order_relaxed)(r, q);
  }
  static uint32_t tq4(LumaCandidate* r, const QuantParams* q, uint16_t) {
    return g_tq_intra4x4_fn.load(std::memory_order_relaxed)(r, q);
  }
};
template <>
struct Kernels<uint16_t> {
  static const Intra16x16PredTable<uint16_t>* i16() {
    return g_pred_intra16x16_hbd.load(std::memory_order_relaxed);
  }
  static const IntraNxNPredTable<uint16_t>* i8() {
    return g_pred_intra8x8_hbd.load(std::memory_order_relaxed);
  }
  static const IntraNxNPredTable<uint16_t>* i4() {
    return g_pred_intra4x4_hbd.load(std::memory_order_relaxed);
  }
  static Intra8x8FilterFn<uint16_t> filter() {
    return g_pred_intra8x8_filter_hbd_fn.load(std::memory_order_relaxed);
  }
  static const MetricHbdTable* metric(const MacroblockContext* c) { return c->metric_fn_hbd; }
  static uint32_t tq16(LumaCandidate* r, const QuantParams* q, uint16_t m) {
    return g_tq_intra16x16_hbd_fn.load(std::memory_order_relaxed)(r, q, m);
  }
  static uint32_t tq8(LumaCandidate* r, const QuantParams* q, uint16_t m) {
    return g_tq_intra8x8_hbd_fn.load(std::memory_order_relaxed)(r, q, m);
  }
  static uint32_t tq4(LumaCandidate* r, const QuantParams* q, uint16_t m) {
    return g_tq_intra4x4_hbd_fn.load(std::memory_order_relaxed)(r, q, m);
  }
};

template <typename P>
void set_pred(LumaCandidate* r, const P* pred) {
  if constexpr (sizeof(P) == 1) {
    r->pred = pred;
  } else {
    r->pred_hbd = pred;
  }
}
// The record only borrows its source, prediction, reconstruction and level pointers; all other
// fields are reset.
template <typename P>
void set_block_record(LumaCandidate* blk, const P* src, const P* pred, P* dst, int16_t* levels) {
  *blk = LumaCandidate{};
  blk->levels = levels;
  if constexpr (sizeof(P) == 1) {
    blk->src = src;
    blk->pred = pred;
    blk->dst = dst;
  } else {
    blk->src_hbd = src;
    blk->pred_hbd = pred;
    blk->dst_hbd = dst;
  }
}
template <typename P>
P* recon_of(LumaCandidate* r) {
  if constexpr (sizeof(P) == 1) {
    return r->dst;
  } else {
    return r->dst_hbd;
  }
}

template <typename P>
int32_t max_of(const MacroblockContext* ctx) {
  return sizeof(P) == 1 ? 255 : ctx->max_y;
}

// The macroblock-level neighbour lines of luma: top line (with the top-right samples behind
// it), corner and the left samples.
template <typename P>
struct LumaLines {
  const P* top;
  int32_t corner;
  const P* left;
  int32_t left_step;
};

template <typename P>
LumaLines<P> luma_lines(MacroblockContext* ctx) {
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  LumaLines<P> l;
  const uint32_t parity = ctx->address & 1;
  if (ctx->mbaff && ctx->mb_field) {
    l.top = s.line_cursor[0][parity];
    l.corner = ctx->corner[0][parity];
    // The left samples of a field macroblock in an MBAFF pair are interleaved with those of the
    // other field: the bottom one reads entries 17, 19, up to 47.
    l.left = s.left_col[0] + 16 + parity;
    l.left_step = 2;
  } else {
    const int m = ctx->mbaff ? 1 : 0;
    const uint32_t q = ctx->mbaff ? parity : 0;
    l.top = s.line_cursor[0][m];
    l.corner = ctx->corner[0][m];
    // A frame macroblock starts at entry 16, or at 32 when it is the bottom one of an MBAFF pair.
    l.left = s.left_col[0] + (16 << q);
    l.left_step = 1;
  }
  return l;
}

// Macroblock-level usable sides.
struct Sides {
  bool left_rows[4];  // left usable for each 4x4 row
  bool left;          // every row
  bool top, top_left, top_right;
};

// Under constrained intra prediction the left side is judged per 4x4 row. With left_intra_rows
// equal to 3 the upper two rows stay usable for NxN blocks, but `left` becomes false and 16x16
// loses its horizontal and plane modes.
Sides mb_sides(const MacroblockContext* ctx) {
  Sides s{};
  const bool cip = ctx->pps->constrained_intra_pred_flag != 0;
  const bool left_avail = ctx->nb_left[0].available != 0;
  s.left = left_avail;
  for (int r = 0; r < 4; ++r) {
    s.left_rows[r] = left_avail && (!cip || (ctx->left_intra_rows & (1u << r)));
    s.left = s.left && s.left_rows[r];
  }
  s.top = intra_neighbour_usable(ctx, ctx->nb_above[0]);
  s.top_left = intra_neighbour_usable(ctx, ctx->nb_above_left[0]);
  s.top_right = intra_neighbour_usable(ctx, ctx->nb_above_right);
  return s;
}

// The most probable mode of the block whose top-left 4x4 block is k.
int32_t predicted_mode(const MacroblockContext* ctx, int k, bool for8x8) {
  const NeighbourDescriptor& a = ctx->nb_left[k];
  const NeighbourDescriptor& b = ctx->nb_above[k];
  // Mode 2 is DC, the prediction whenever either neighbour cannot be used.
  if (!intra_neighbour_usable(ctx, a) || !intra_neighbour_usable(ctx, b)) return 2;
  // An Intra 4x4 neighbour of an 8x8 block offers the 4x4 block next to the 8x8 block's first
  // row and column of the 8x8 block that holds the neighbouring sample. One exception: the lower
  // left 8x8 block of a frame macroblock beside a field pair takes the lower right 4x4 block of
  // the left 8x8 block (its sample row 8 lies in the lower half of that 8x8 block's field rows).
  const bool lower_beside_field = ctx->mbaff && !ctx->mb_field && ctx->left_pair_field && k == 8;
  // Clearing the low bit selects the upper row of the neighbour's 8x8 block, so row 3 becomes 2;
  // the exception sets the bit instead and takes row 3.
  const int ay = for8x8 && !lower_beside_field ? (a.y4 & ~1) : (for8x8 ? (a.y4 | 1) : a.y4);
  const int bx = for8x8 ? (b.x4 & ~1) : b.x4;
  // Entry [0] is the mode chosen for a block; entry [1] holds its predicted mode and plays no part
  // here.
  const int ma = a.mb->intra_modes[a.x4 + 4 * ay][0];
  const int mb = b.mb->intra_modes[bx + 4 * b.y4][0];
  return ma < mb ? ma : mb;
}

// Fills the 16x16 DC prediction, or the mid value without neighbours.
template <typename P>
void predict_dc16(MacroblockContext* ctx, P* dst, const P* top, const P* left, bool t, bool l) {
  if (!t && !l) {
    const int32_t v = sizeof(P) == 1 ? 128 : (ctx->max_y + 1) / 2;
    for (int i = 0; i < 256; ++i) dst[i] = P(v);
    return;
  }
  // A missing side is replaced by the usable one, so a mean over both counts it twice and equals
  // its own mean: for a sum of 1000, (2000 + 16) >> 5 and (1000 + 8) >> 4 are both 63.
  Kernels<P>::i16()->slot[kI16DC](dst, t ? top : left, l ? left : top, max_of<P>(ctx));
}

template <typename P>
int32_t decide_16x16(MacroblockContext* ctx) {
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  const Sides sd = mb_sides(ctx);
  const LumaLines<P> ll = luma_lines<P>(ctx);
  alignas(16) P topbuf[48], leftbuf[48];
  P* top = topbuf + 16;
  P* left = leftbuf + 16;
  // Only the 16 samples above and to the left are used; the rest repeats the last one.
  for (int i = 0; i < 32; ++i) top[i] = ll.top[i < 16 ? i : 15];
  for (int i = 0; i < 16; ++i) left[i] = ll.left[i * ll.left_step];
  for (int i = 16; i < 32; ++i) left[i] = left[15];
  top[-1] = left[-1] = P(ll.corner);
  P* buf[2] = {s.pred_scratch, s.pred_scratch + 256};
  const auto* metric = Kernels<P>::metric(ctx);
  const auto* pt = Kernels<P>::i16();
  const int32_t mx = max_of<P>(ctx);
  int best_buf = 0;
  predict_dc16(ctx, buf[0], top, left, sd.top, sd.left);
  int64_t best = metric->width[kBlockW16].packed(s.src[0], buf[0]);
  uint32_t mode = kI16DC;
  auto trial = [&](int m) {
    P* b = buf[best_buf ^ 1];
    pt->slot[m](b, top, left, mx);
    const int64_t c = metric->width[kBlockW16].packed(s.src[0], b);
    // On a tie the earlier mode stays, in the order DC, vertical, horizontal, plane.
    if (c < best) {
      best = c;
      mode = uint32_t(m);
      best_buf ^= 1;
    }
  };
  if (sd.top) trial(kI16V);
  if (sd.left) trial(kI16H);
  if (sd.left && sd.top && sd.top_left) trial(kI16Plane);
  // With a motion cost of 900, an intra distortion above 1800 gives up here, before the mode or
  // the work candidate is changed.
  if (ctx->fast_intra && ctx->best_me_cost < kCostNotFound && 2 * int64_t(ctx->best_me_cost) < best)
    return 0;
  ctx->i16_pred_mode = mode;
  MbLumaCandidate* work = mb_work_luma(ctx);
  // The candidate refers to pred_scratch directly, so the winning half must not be overwritten
  // while the candidate is in use.
  set_pred<P>(&work->rec, buf[best_buf]);
  work->cbp = Kernels<P>::tq16(&work->rec, &ctx->quant[kQuantLuma4x4], ctx->max_y);
  if constexpr (sizeof(P) == 1) {
    const int32_t first = work->rec.dc_levels[0];
    // CAVLC below the High profiles cannot write a level beyond the prefix 15 range, so a larger
    // first DC level makes the type unusable there. CABAC and profile_idc 100 and up can code it.
    if ((first < 0 ? -first : first) <= kCavlcLevelPrefix15MaxMagnitude) return 1;
    if (ctx->pps->entropy_coding_mode_flag == 1 || ctx->sps->profile_idc >= 100) return 1;
    // The type is dropped only when something can replace it: a motion candidate, or else Intra
    // 4x4. Otherwise it is kept. By now the work candidate has been written, so its contents do
    // not count after a 0.
    if (ctx->best_me_cost < kCostNotFound) return 0;
    return (ctx->intra_type_mask & kIntraAllow4x4) ? 0 : 1;
  }
  return 1;
}

// One intra NxN block's reference samples: top[-1..2N-1] and left[-1..N-1], with the top-right
// substituted when it is not usable.
template <typename P, int N>
void nxn_edges(MacroblockContext* ctx, const LumaLines<P>& ll, const P* recon, int x4, int y4,
               bool top_right, P* top, P* left) {
  const int px = 4 * x4, py = 4 * y4;
  // The first block row reads the line above the macroblock, including the top-right samples
  // behind it: a 4x4 block at column 3 reaches entry 19.
  if (py == 0) {
    for (int i = 0; i < 2 * N; ++i) top[i] = ll.top[px + i];
  } else {
    // Reconstruction ends at column 16. The entries this leaves unset belong to blocks in the last
    // column, whose top-right is marked unusable, so the substitution below fills them.
    for (int i = 0; i < 2 * N && px + i < 16; ++i) top[i] = recon[(py - 1) * 16 + px + i];
  }
  if (!top_right)
    for (int i = N; i < 2 * N; ++i) top[i] = top[N - 1];
  if (px == 0) {
    for (int i = 0; i < N; ++i) left[i] = ll.left[(py + i) * ll.left_step];
  } else {
    for (int i = 0; i < N; ++i) left[i] = recon[(py + i) * 16 + px - 1];
  }
  int32_t corner;
  if (py == 0) {
    corner = px == 0 ? ll.corner : ll.top[px - 1];
  } else {
    // Below the first row, a block on the left edge finds its corner among the left neighbour
    // samples, one row above its own first row.
    corner = px == 0 ? ll.left[(py - 1) * ll.left_step] : recon[(py - 1) * 16 + px - 1];
  }
  top[-1] = left[-1] = P(corner);
  (void)ctx;
}

// Decides all blocks of size N in raster order. kSsse3 selects the incremental SAD kernels, which
// apply to 8-bit 4x4 blocks only.
template <typename P, int N, bool kSsse3>
int32_t decide_nxn(MacroblockContext* ctx) {
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  MbLumaCandidate* work = mb_work_luma(ctx);
  MacroblockInfo* mb = ctx->mb;
  const Sides sd = mb_sides(ctx);
  const LumaLines<P> ll = luma_lines<P>(ctx);
  const int64_t lambda = ctx->metric_lambda;
  // The most probable mode is cheaper to signal, so it gets a discount in place of a rate charged
  // to the others: with lambda 5, a 4x4 distortion of 300 competes as 260.
  const int64_t bonus = N == 8 ? 2 * lambda : 8 * lambda;
  int64_t threshold = kCostNotFound;
  if (ctx->fast_intra && ctx->best_me_cost < kCostNotFound) {
    const int64_t c = ctx->best_me_cost;
    // Limit for one block, about twice its even share of the motion cost: 1000 gives 500 per 8x8
    // block (even share 250) and 125 per 4x4 block (even share 62).
    threshold = N == 8 ? (c + 1) / 2 : (c + 4) / 8;
  }
  const auto* table = N == 8 ? Kernels<P>::i8() : Kernels<P>::i4();
  const auto* metric = Kernels<P>::metric(ctx);
  const int wc = N == 8 ? kBlockW8 : kBlockW4;
  const int32_t mx = max_of<P>(ctx);
  const bool cabac = ctx->pps->entropy_coding_mode_flag != 0;
  // Packed source and the two trial buffers, 64-byte aligned.
  P* nbuf = reinterpret_cast<P*>(ctx->nxn_buffers);
  P* src = nbuf;
  P* buf[2] = {nbuf + 64, nbuf + 128};
  P* recon = recon_of<P>(&work->rec);
  uint32_t cbp = 0, coded = 0;
  const int step = N / 4;
  for (int by = 0; by < 4; by += step) {
    for (int bx = 0; bx < 4; bx += step) {
      const int k = bx + 4 * by;
      for (int r = 0; r < N; ++r)
        std::memcpy(src + N * r, s.src[0] + (4 * by + r) * 16 + 4 * bx, N * sizeof(P));
      bool left_ok = bx > 0 || sd.left_rows[by];
      // An 8x8 block spans two 4x4 rows, and both need a usable left neighbour.
      if (N == 8 && bx == 0) left_ok = left_ok && sd.left_rows[by + 1];
      const bool top_ok = by > 0 || sd.top;
      // In the first row the corner lies above the macroblock: in the top-left neighbour for the
      // first block, in the top neighbour for the others.
      const bool tl_ok = by == 0 ? (bx == 0 ? sd.top_left : sd.top) : left_ok;
      bool tr_ok;
      if (N == 4) {
        // Blocks are visited in raster order but decoded in the standard's zigzag order, so a
        // top-right block may be reconstructed here and yet be missing in the decoder. The block
        // at column 1, row 1 is fourth in decoding order and its top-right neighbour fifth, hence
        // the test for both coordinates odd.
        tr_ok = by == 0 ? (bx < 3 ? sd.top : sd.top_right) : (bx < 3 && !((bx & 1) && (by & 1)));
      } else {
        tr_ok = by == 0 ? (bx == 0 ? sd.top : sd.top_right) : bx == 0;
      }
      alignas(16) P topbuf[48], leftbuf[32];
      P* top = topbuf + 16;
      P* left = leftbuf + 8;
      std::memset(static_cast<void*>(topbuf), 0, sizeof topbuf);
      std::memset(static_cast<void*>(leftbuf), 0, sizeof leftbuf);
      nxn_edges<P, N>(ctx, ll, recon, bx, by, tr_ok, top, left);
      // Intra 8x8 predicts from smoothed neighbours, so the filter must run before any mode is
      // tried; the flags are passed as all-ones or zero masks.
      if (N == 8)
        Kernels<P>::filter()(top, left, tl_ok ? -1 : 0, top_ok ? -1 : 0, left_ok ? -1 : 0);
      const int m = predicted_mode(ctx, k, N == 8);
      // DC first.
      int best_buf = 0;
      if (!left_ok && !top_ok) {
        const int32_t v = sizeof(P) == 1 ? 128 : (ctx->max_y + 1) / 2;
        for (int i = 0; i < N * N; ++i) buf[0][i] = P(v);
      } else {
        // The last kernel argument differs by sample size: the mode number for 8-bit, the largest
        // sample value otherwise.
        table->slot[kINxNDC](buf[0], top_ok ? top : left, left_ok ? left : top,
                             sizeof(P) == 1 ? kINxNDC : mx);
      }
      const int64_t d = metric->width[wc].packed(src, buf[0]);
      int64_t best;
      int mode;
      // The down-left and vertical-left modes need no separate top-right test, because missing
      // samples there were already replaced by the last top sample.
      auto needs = [&](int md) {
        switch (md) {
          case kINxNV:
          case kINxNDDL:
          case kINxNVL:
            return top_ok;
          case kINxNH:
          case kINxNHU:
            return left_ok;
          case kINxNDDR:
          case kINxNVR:
          case kINxNHD:
            return left_ok && top_ok && tl_ok;
          default:
            return true;
        }
      };
      if (m == kINxNDC) {
        best = d - bonus;
        mode = kINxNDC;
      } else if (needs(m)) {
        table->slot[m](buf[1], top, left, sizeof(P) == 1 ? m : mx);
        const int64_t c = int64_t(metric->width[wc].packed(src, buf[1])) - bonus;
        // Only a strictly cheaper DC beats the predicted mode, so a tie goes to the mode that is
        // cheaper to signal.
        if (d < c) {
          best = d;
          mode = kINxNDC;
        } else {
          best = c;
          mode = m;
          best_buf = 1;
        }
      } else {
        // The predicted mode needs a neighbour this block lacks, so DC starts without a discount.
        best = d;
        mode = kINxNDC;
      }
      static const int kOrder[8] = {kINxNV,  kINxNDDL, kINxNVL, kINxNH,
                                    kINxNHU, kINxNDDR, kINxNVR, kINxNHD};
      if constexpr (kSsse3 && N == 4 && sizeof(P) == 1) {
        Intra4x4SadState* st = ctx->sad_state;
        // The setup receives the current best buffer, and best_buf does not flip on this path: an
        // improvement is stored through the state instead.
        pred_intra4x4_sad_setup_ssse3(st, top, left, src, buf[best_buf]);
        for (int md : kOrder) {
          // The predicted mode is not skipped here; with the same SAD metric its undiscounted cost
          // cannot beat the discounted one already in `best`.
          if (md == kINxNDC || !needs(md)) continue;
          uint32_t c;
          switch (md) {
            case kINxNV:
              c = pred_intra4x4_sad_v_ssse3(st);
              break;
            case kINxNDDL:
              c = pred_intra4x4_sad_ddl_ssse3(st);
              break;
            case kINxNVL:
              c = pred_intra4x4_sad_vl_ssse3(st);
              break;
            case kINxNH:
              c = pred_intra4x4_sad_h_ssse3(st);
              break;
            case kINxNHU:
              c = pred_intra4x4_sad_hu_ssse3(st);
              break;
            case kINxNDDR:
              c = pred_intra4x4_sad_ddr_ssse3(st);
              break;
            case kINxNVR:
              c = pred_intra4x4_sad_vr_ssse3(st);
              break;
            default:
              c = pred_intra4x4_sad_hd_ssse3(st);
              break;
          }
          if (int64_t(c) < best) {
            best = c;
            mode = md;
            // The store call names no mode and relies on what the last SAD call left in the state,
            // so it must come before the next mode is measured.
            pred_intra4x4_sad_store_ssse3(st);
          }
        }
      } else {
        for (int md : kOrder) {
          // kOrder holds no DC entry, and the predicted mode was already tried or found unusable,
          // so neither is measured again.
          if (md == m || !needs(md)) continue;
          P* b = buf[best_buf ^ 1];
          table->slot[md](b, top, left, sizeof(P) == 1 ? md : mx);
          const int64_t c = metric->width[wc].packed(src, b);
          if (c < best) {
            best = c;
            mode = md;
            best_buf ^= 1;
          }
        }
      }
      // One block over its limit rejects the whole type. Modes and reconstruction of earlier
      // blocks have been overwritten by then and are not restored.
      if (threshold < best) return 0;
      for (int yy = 0; yy < step; ++yy)
        for (int xx = 0; xx < step; ++xx) {
          // Stored before the next block starts, because its predicted mode may come from this
          // one. An 8x8 block fills all four of its 4x4 entries, so lookups work at either size.
          mb->intra_modes[k + xx + 4 * yy][0] = uint8_t(mode);
          mb->intra_modes[k + xx + 4 * yy][1] = uint8_t(m);
        }
      LumaCandidate blk;
      // Levels take 64 entries per 8x8 block or 16 per 4x4 block: the last 8x8 block starts at
      // 192, the 4x4 block k = 5 at 80.
      const int32_t nlev = N == 8 ? 64 * (bx / 2 + (by / 2) * 2) : 16 * k;
      set_block_record<P>(&blk, src, buf[best_buf], recon + 4 * by * 16 + 4 * bx,
                          work->rec.levels + nlev);
      const uint32_t nz = N == 8 ? Kernels<P>::tq8(&blk, &ctx->quant[kQuantLuma8x8], ctx->max_y)
                                 : Kernels<P>::tq4(&blk, &ctx->quant[kQuantLuma4x4], ctx->max_y);
      if (nz) {
        cbp |= 1u << (bx / 2 + 2 * (by / 2));
        // Bit 15 stands for block 0 and bit 0 for block 15, so block 5 sets bit 10.
        if (N == 4) coded |= 1u << (15 - k);
      }
    }
  }
  if (N == 8) {
    // These are the bits 15 - k of the top-left 4x4 block of each 8x8 block, k = 0, 2, 8 and 10.
    // They are set only with CABAC; with CAVLC the mask stays 0.
    static const uint32_t kBits[4] = {1u << 15, 1u << 13, 1u << 7, 1u << 5};
    coded = 0;
    if (cabac)
      for (int b = 0; b < 4; ++b)
        if (cbp & (1u << b)) coded |= kBits[b];
  }
  work->cbp = cbp;
  work->rec.dc_coded = 0;
  work->rec.ac_mask = coded;
  // The candidate needs its own copy, because another NxN decision writes its modes into the same
  // macroblock table.
  std::memcpy(work->intra_modes, mb->intra_modes, sizeof work->intra_modes);
  return 1;
}

}  // namespace

bool intra_neighbour_usable(const MacroblockContext* ctx, const NeighbourDescriptor& d) {
  if (!d.available) return false;
  if (!ctx->pps->constrained_intra_pred_flag) return true;
  // Blocks of the current macroblock pass without the intra flag, since they are being coded as
  // intra right now.
  return d.mb == ctx->mb || d.intra != 0;
}

int32_t intra_decide_16x16(MacroblockContext* ctx) { return decide_16x16<uint8_t>(ctx); }
int32_t intra_decide_16x16_hbd(MacroblockContext* ctx) { return decide_16x16<uint16_t>(ctx); }
int32_t intra_decide_8x8(MacroblockContext* ctx) { return decide_nxn<uint8_t, 8, false>(ctx); }
int32_t intra_decide_8x8_hbd(MacroblockContext* ctx) { return decide_nxn<uint16_t, 8, false>(ctx); }
int32_t intra_decide_4x4_plain(MacroblockContext* ctx) {
  return decide_nxn<uint8_t, 4, false>(ctx);
}
int32_t intra_decide_4x4_ssse3(MacroblockContext* ctx) { return decide_nxn<uint8_t, 4, true>(ctx); }
int32_t intra_decide_4x4(MacroblockContext* ctx) {
  // The SSSE3 path measures SAD itself instead of using the metric table throughout, so it is left
  // out when the Hadamard metric is on.
  if (cpu_has_features(CPU_SSSE3) && !ctx->hadamard) return intra_decide_4x4_ssse3(ctx);
  return intra_decide_4x4_plain(ctx);
}
int32_t intra_decide_4x4_hbd(MacroblockContext* ctx) { return decide_nxn<uint16_t, 4, false>(ctx); }
