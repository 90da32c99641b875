/*
 * Finds the motion of a macroblock by block-matching cost and leaves it in the work motion record,
 * with the work luma record pointing at the matching prediction. One template serves both sample
 * sizes. The scratch area holds four packed 16x16 blocks: the result or skip prediction at 0, list
 * 0 at 256, list 1 at 512 and the bi-prediction at 768. The searches share best_mv and these
 * buffers, so a later search overwrites what an earlier one left, and best_me_cost carries the
 * lowest cost from one call to the next.
 */
#include "analysis/inter_partition.h"

#include <algorithm>

#include "analysis/inter_state.h"
#include "analysis/mv_candidates.h"
#include "analysis/mv_prediction.h"
#include "analysis/skip_direct.h"
#include "common/encoder_params.h"
#include "common/picture_records.h"
#include "kernels/copy.h"

// Raises a cost by strength / 512 of itself, in 8-bit B slices outside fades: strength 10 turns
// 1024 into 1044. Invalid costs pass through, and the cap keeps a found candidate from turning
// into kCostNotFound.
int32_t md_grain_bias(const MacroblockContext* ctx, int32_t cost) {
  if (!ctx->b_slice || ctx->hbd || cost >= kCostNotFound || cost < 0) return cost;
  const CodingPicture* pic = ctx->slice != nullptr ? ctx->slice->picture : nullptr;
  if (pic != nullptr && pic->verdict == kVerdictFade) return cost;
  const int64_t v = int64_t(cost) + (int64_t(ctx->params->FGOStrength) * cost) / 512;
  return int32_t(std::min<int64_t>(v, kCostNotFound - 1));
}

namespace {

// Maps the sample type to its scratch area, copy table and kernels, so that the searches below are
// written once.
template <typename P>
struct B;
template <>
struct B<uint8_t> {
  static uint8_t* scratch(MacroblockContext* c) { return c->s8.pred_scratch; }
  static const CopyTable* copy() { return g_copy.load(std::memory_order_relaxed); }
  static void set_pred(MacroblockContext* c, uint8_t* p) { mb_work_luma(c)->rec.pred = p; }
  static int32_t skip(MacroblockContext* c, uint8_t* p) { return inter_cost_skip_direct(c, p); }
  static int32_t refine(MacroblockContext* c, MvRef* m, int32_t l, uint8_t* p, int32_t x8, int32_t y8, int32_t w8, int32_t h8) {
    return me_refine_subpel(c, m, l, p, x8, y8, w8, h8);
  }
  static int32_t bi(MacroblockContext* c, uint8_t* const b[3], int32_t x8, int32_t y8, int32_t w8, int32_t h8) {
    return inter_cost_bipred(c, b, x8, y8, w8, h8);
  }
};
template <>
struct B<uint16_t> {
  static uint16_t* scratch(MacroblockContext* c) { return c->s16.pred_scratch; }
  static const CopyHbdTable* copy() { return g_copy_hbd.load(std::memory_order_relaxed); }
  static void set_pred(MacroblockContext* c, uint16_t* p) { mb_work_luma(c)->rec.pred_hbd = p; }
  static int32_t skip(MacroblockContext* c, uint16_t* p) { return inter_cost_skip_direct_hbd(c, p); }
  static int32_t refine(MacroblockContext* c, MvRef* m, int32_t l, uint16_t* p, int32_t x8, int32_t y8, int32_t w8, int32_t h8) {
    return me_refine_subpel_hbd(c, m, l, p, x8, y8, w8, h8);
  }
  static int32_t bi(MacroblockContext* c, uint16_t* const b[3], int32_t x8, int32_t y8, int32_t w8, int32_t h8) {
    return inter_cost_bipred_hbd(c, b, x8, y8, w8, h8);
  }
};

constexpr MvRef kNoList{0, 0, -1, 0};

// Reads the predictor table as it stands, so the result belongs to the partition predicted last. A
// negative index, meaning an unused list, yields kNoList.
MvRef predictor_of(const MacroblockContext* ctx, int32_t list, int32_t ref) {
  if (ref < 0) return kNoList;
  const int16_t* p = ctx->inter->mvp_table[list][ref];
  return MvRef{p[0], p[1], int8_t(ref), 0};
}

// Lists kept by the per-part choice: bit 0 list 0, bit 1 list 1.
int32_t choose(int32_t l0, int32_t l1, int32_t bi, int32_t* best) {
  *best = std::min({l0, l1, bi});
  // Ties prefer one list to two, and list 0 to list 1: costs 900, 850 and 850 return 2. In a P
  // slice, where l1 and bi stay at kCostNotFound, the result is 1.
  if (*best == l0 || *best == l1) return l0 > l1 ? 2 : 1;
  return 3;
}

void start_16x16(MacroblockContext* ctx) { mb_work_motion(ctx)->shape = kPartition16x16; }

// The skip/direct motion as the work candidate.
template <typename P>
void take_direct(MacroblockContext* ctx) {
  MotionCandidate* m = mb_work_motion(ctx);
  m->shape = kPartition16x16;
  for (int l = 0; l < 2; ++l)
    for (int q = 0; q < 4; ++q) {
      // The vectors may differ per quadrant, but the predictor is taken for the reference index of
      // quadrant 0 throughout. In P slices list 1 is forced to kNoList.
      m->mv[l][q] = ctx->direct_mv[l][q];
      m->mvp[l][q] = predictor_of(ctx, l, ctx->direct_mv[l][0].ref_idx);
      if (!ctx->b_slice && l == 1) m->mvp[l][q] = kNoList;
    }
  B<P>::set_pred(ctx, B<P>::scratch(ctx));
}

// An unused list is stored as a zero vector, so no stale one remains.
void store_best16(MacroblockContext* ctx, const MotionCandidate* m) {
  for (int l = 0; l < 2; ++l) {
    const bool used = m->mv[l][0].ref_idx >= 0;
    ctx->mb->best_mv16[l][0] = used ? m->mv[l][0].x : 0;
    ctx->mb->best_mv16[l][1] = used ? m->mv[l][0].y : 0;
  }
}

// Returns 1 when skip/direct wins, 0 when a searched vector wins and -1 when nothing was found.
// The bias applies to the skip/direct and bi-predictive costs, not to those of a single list.
template <typename P>
int32_t search_16x16(MacroblockContext* ctx) {
  MbInterState* st = ctx->inter;
  P* sc = B<P>::scratch(ctx);
  P* bufs[3] = {sc + 256, sc + 512, sc + 768};
  start_16x16(ctx);
  mvp_predict_partition(ctx, 0, 0, 2, 2);
  const int32_t S = md_grain_bias(ctx, B<P>::skip(ctx, sc));
  me_build_candidates(ctx);
  int32_t l0 = kCostNotFound, l1 = kCostNotFound, bi = kCostNotFound;
  // The search is left out when the skip cost is already within the threshold; the other costs
  // then stay at kCostNotFound and skip wins.
  if (int64_t(ctx->metric_thresholds[0]) < int64_t(S)) {
    me_search_partition(ctx, st->best_mv, st->motion_cost, 0, 0, 2, 2);
    l0 = B<P>::refine(ctx, &st->best_mv[0], 0, bufs[0], 0, 0, 2, 2);
    if (ctx->b_slice) {
      l1 = B<P>::refine(ctx, &st->best_mv[1], 1, bufs[1], 0, 0, 2, 2);
      if (l0 < kCostNotFound && l1 < kCostNotFound) bi = md_grain_bias(ctx, B<P>::bi(ctx, bufs, 0, 0, 2, 2));
    }
  }
  MotionCandidate* m = mb_work_motion(ctx);
  int32_t best = std::min({S, l0, l1, bi});
  if (best >= kCostNotFound) return -1;
  int32_t r;
  // Skip/direct also wins a tie. Its prediction is still at offset 0, because the refinements
  // write to the other three blocks.
  if (S == best) {
    take_direct<P>(ctx);
    r = 1;
  } else {
    const int32_t keep = choose(l0, l1, bi, &best);
    for (int l = 0; l < 2; ++l) {
      const MvRef v = (keep >> l) & 1 ? st->best_mv[l] : kNoList;
      for (int q = 0; q < 4; ++q) {
        m->mv[l][q] = v;
        m->mvp[l][q] = predictor_of(ctx, l, v.ref_idx);
      }
    }
    // The winning buffer is pointed at and not copied, so it must stay untouched until the
    // candidate has been coded.
    B<P>::set_pred(ctx, keep == 1 ? bufs[0] : (keep == 2 ? bufs[1] : bufs[2]));
    r = 0;
  }
  ctx->best_me_cost = std::min(ctx->best_me_cost, best);
  store_best16(ctx, m);
  return r;
}

// Searches the parts of a shape, writing each part's chosen vectors into the MacroblockInfo
// and its predictors into `cand`; stops once the running sum reaches `limit`.
template <typename P>
int64_t search_parts(MacroblockContext* ctx, int32_t shape, MotionCandidate* cand, int64_t sum,
                     int64_t limit) {
  MbInterState* st = ctx->inter;
  P* sc = B<P>::scratch(ctx);
  P* bufs[3] = {sc + 256, sc + 512, sc + 768};
  // Part sizes in units of 8 samples: a 16x8 part has w8 = 2 and h8 = 1, so the loops visit (0, 0)
  // and (0, 1).
  const int32_t w8 = kPartitionSize4x4[shape][0] / 2, h8 = kPartitionSize4x4[shape][1] / 2;
  cand->shape = uint32_t(shape);
  for (int32_t y8 = 0; y8 < 2; y8 += h8)
    for (int32_t x8 = 0; x8 < 2; x8 += w8) {
      // The order matters: the predictors of this part come first, and its chosen vectors are
      // stored before the next part is predicted, as they are its neighbours.
      mvp_predict_partition(ctx, x8, y8, w8, h8);
      me_search_partition(ctx, st->best_mv, st->motion_cost, x8, y8, w8, h8);
      const int32_t l0 = B<P>::refine(ctx, &st->best_mv[0], 0, bufs[0], x8, y8, w8, h8);
      int32_t l1 = kCostNotFound, bi = kCostNotFound;
      if (ctx->b_slice) {
        l1 = B<P>::refine(ctx, &st->best_mv[1], 1, bufs[1], x8, y8, w8, h8);
        if (l0 < kCostNotFound && l1 < kCostNotFound)
          bi = md_grain_bias(ctx, B<P>::bi(ctx, bufs, x8, y8, w8, h8));
      }
      int32_t best;
      const int32_t keep = choose(l0, l1, bi, &best);
      for (int l = 0; l < 2; ++l) {
        const MvRef v = (keep >> l) & 1 ? st->best_mv[l] : kNoList;
        inter_store_partition_mv(ctx->mb->mv[l], v.x, v.y, v.ref_idx, x8, y8, shape);
        const MvRef p = predictor_of(ctx, l, v.ref_idx);
        inter_store_partition_mv(cand->mvp[l], p.x, p.y, p.ref_idx, x8, y8, shape);
      }
      sum += best;
      // A part without any result adds kCostNotFound and ends the search here as well. The vectors
      // are then incomplete, so callers use them only when the sum is below the limit.
      if (sum >= limit) return sum;
    }
  return sum;
}

// The retained shape's prediction in the result buffer.
template <typename P>
void assemble(MacroblockContext* ctx, const MotionCandidate* cand) {
  P* sc = B<P>::scratch(ctx);
  const auto* copy = B<P>::copy();
  // With one list, the parts already lie side by side in the list 0 buffer, so a single 16x16 copy
  // is enough.
  if (!ctx->b_slice) {
    copy->width[2].packed(sc, sc + 256);
    return;
  }
  const int32_t shape = int32_t(cand->shape);
  const int32_t w8 = kPartitionSize4x4[shape][0] / 2, h8 = kPartitionSize4x4[shape][1] / 2;
  for (int32_t y8 = 0; y8 < 2; y8 += h8)
    for (int32_t x8 = 0; x8 < 2; x8 += w8) {
      const int q = x8 + 2 * y8;
      const bool a = cand->mv[0][q].ref_idx >= 0, b = cand->mv[1][q].ref_idx >= 0;
      // Each part is fetched from the buffer of the lists it kept, which is why the vectors must
      // be in `cand` before this call. The offset counts samples at stride 16: quadrant (1, 1)
      // starts at 8 + 128 = 136.
      const int32_t off = (a && b) ? 768 : (a ? 256 : 512);
      const int32_t o = 8 * x8 + 128 * y8;
      copy->width[w8].strided(sc + o, sc + off + o, 16, 16, 8 * h8);
    }
}

// Extra charge for the 8x8 shape, 4 lambda in P slices and 8 in B slices.
int64_t penalty(const MacroblockContext* ctx) {
  return int64_t(ctx->b_slice ? 8 : 4) * ctx->metric_lambda;
}

// A request of 4 tries shapes 3, 2 and 1 in that order; another value tries just that shape.
// Returns 1 when a shape was retained.
template <typename P>
int32_t search_subpartitions(MacroblockContext* ctx, int32_t request) {
  MbInterState* st = ctx->inter;
  int64_t limit = kCostNotFound, best0 = kCostNotFound;
  if (ctx->fast_sbme) {
    best0 = ctx->best_me_cost;
    if (ctx->best_bits < kCostNotFound) {
      // Turns the rate of the best decision into a matching cost, a quarter of lambda x bits,
      // doubled for the Hadamard metric: lambda 160 and 100 bits give 4000.
      const int64_t bits_bound = ((int64_t(ctx->mode_lambda) * ctx->best_bits) << ctx->hadamard << 2) / 16;
      limit = std::min<int64_t>(best0, bits_bound);
    } else {
      limit = best0;
    }
  }
  me_build_candidates_from_predictor(ctx);
  const int32_t first = request == 4 ? 3 : request, last = request == 4 ? 1 : request;
  int retained = -1, fill = 0;
  int64_t best = best0;
  for (int32_t s = first; s >= last; --s) {
    MotionCandidate* cand = &st->sub[fill];
    int64_t sum = search_parts<P>(ctx, s, cand, 0, limit);
    if (s == kPartition8x8) {
      // If the 8x8 shape reaches the limit even without its penalty, the larger shapes are not
      // tried.
      if (sum >= limit) return 0;
      sum += penalty(ctx);
    }
    if (sum < limit) {
      std::copy(&ctx->mb->mv[0][0], &ctx->mb->mv[0][0] + 8, &cand->mv[0][0]);
      // Assembled at once, because searching the next shape overwrites the list buffers but not
      // the result block.
      assemble<P>(ctx, cand);
      best = sum;
      retained = fill;
      // The next shape is written to the other slot, so the retained one survives if that shape
      // fails.
      fill ^= 1;
    }
  }
  if (retained < 0) return 0;
  *mb_work_motion(ctx) = st->sub[retained];
  B<P>::set_pred(ctx, B<P>::scratch(ctx));
  ctx->best_me_cost = int32_t(std::min<int64_t>(ctx->best_me_cost, best));
  return 1;
}

// Returns 1 whenever skip/direct has a valid cost, even if it does not lower best_me_cost; the
// caller can then still code the candidate.
template <typename P>
int32_t try_direct(MacroblockContext* ctx) {
  start_16x16(ctx);
  mvp_predict_partition(ctx, 0, 0, 2, 2);
  const int32_t cost = B<P>::skip(ctx, B<P>::scratch(ctx));
  if (cost >= kCostNotFound) return 0;
  take_direct<P>(ctx);
  if (cost < ctx->best_me_cost) {
    ctx->best_me_cost = cost;
    store_best16(ctx, mb_work_motion(ctx));
  }
  return 1;
}

// Refines the vector that the full-sample search left in best_mv and writes it back there. The
// prediction stays in this list's own buffer, where try_bipred later finds it.
template <typename P>
int32_t try_single(MacroblockContext* ctx, int32_t list) {
  if (int64_t(ctx->metric_thresholds[0]) >= int64_t(ctx->best_me_cost)) return 0;
  MbInterState* st = ctx->inter;
  if (st->best_mv[list].ref_idx < 0) return 0;
  P* sc = B<P>::scratch(ctx);
  P* buf = sc + 256 * (1 + list);
  start_16x16(ctx);
  const int32_t cost = B<P>::refine(ctx, &st->best_mv[list], list, buf, 0, 0, 2, 2);
  if (cost >= kCostNotFound) return 0;
  MotionCandidate* m = mb_work_motion(ctx);
  for (int l = 0; l < 2; ++l) {
    const MvRef v = l == list ? st->best_mv[l] : kNoList;
    for (int q = 0; q < 4; ++q) {
      m->mv[l][q] = v;
      m->mvp[l][q] = predictor_of(ctx, l, v.ref_idx);
    }
  }
  // Only the searched list is updated; the entry of the other list keeps its value.
  if (cost < ctx->best_me_cost) {
    ctx->best_me_cost = cost;
    ctx->mb->best_mv16[list][0] = st->best_mv[list].x;
    ctx->mb->best_mv16[list][1] = st->best_mv[list].y;
  }
  B<P>::set_pred(ctx, buf);
  return 1;
}

template <typename P>
int32_t try_bipred(MacroblockContext* ctx) {
  if (int64_t(ctx->metric_thresholds[0]) >= int64_t(ctx->best_me_cost)) return 0;
  MbInterState* st = ctx->inter;
  if (st->best_mv[0].ref_idx < 0 || st->best_mv[1].ref_idx < 0) return 0;
  P* sc = B<P>::scratch(ctx);
  // Needs both single-list tries first: their refined vectors are in best_mv and their predictions
  // in the first two buffers. The average goes to the result block, replacing a skip/direct
  // prediction there.
  P* bufs[3] = {sc + 256, sc + 512, sc};
  start_16x16(ctx);
  MotionCandidate* m = mb_work_motion(ctx);
  for (int l = 0; l < 2; ++l)
    for (int q = 0; q < 4; ++q) {
      m->mv[l][q] = st->best_mv[l];
      m->mvp[l][q] = predictor_of(ctx, l, st->best_mv[l].ref_idx);
    }
  const int32_t cost = B<P>::bi(ctx, bufs, 0, 0, 2, 2);
  ctx->best_me_cost = std::min(ctx->best_me_cost, cost);
  B<P>::set_pred(ctx, sc);
  return 1;
}

template <typename P>
int32_t try_partition(MacroblockContext* ctx, int32_t shape) {
  int64_t limit = kCostNotFound;
  if (ctx->fast_sbme) {
    // A shape may cost up to a sixteenth more than the best and still pass, 1700 against 1600. An
    // unset best is kept at kCostNotFound and not scaled.
    const int64_t best0 = ctx->best_me_cost >= kCostNotFound ? int64_t(kCostNotFound)
                                                             : (int64_t(ctx->best_me_cost) * 17) / 16;
    const int64_t bits_bound = ctx->best_bits >= kCostNotFound
                                   ? int64_t(kCostNotFound)
                                   : (((int64_t(ctx->mode_lambda) * ctx->best_bits) << ctx->hadamard) * 5) / 16;
    limit = std::min(best0, bits_bound);
  }
  MotionCandidate* cand = mb_work_motion(ctx);
  cand->shape = uint32_t(shape);
  me_build_candidates_from_predictor(ctx);
  // The penalty is in the sum from the start, so it counts towards the limit while the parts are
  // being searched.
  const int64_t start = shape == kPartition8x8 ? penalty(ctx) : 0;
  const int64_t sum = search_parts<P>(ctx, shape, cand, start, limit);
  // On failure the work motion record already holds the new shape and some predictors, so it must
  // not be coded.
  if (sum >= limit) return 0;
  std::copy(&ctx->mb->mv[0][0], &ctx->mb->mv[0][0] + 8, &cand->mv[0][0]);
  assemble<P>(ctx, cand);
  B<P>::set_pred(ctx, B<P>::scratch(ctx));
  ctx->best_me_cost = int32_t(std::min<int64_t>(ctx->best_me_cost, sum));
  return 1;
}

}  // namespace

int32_t md_search_16x16(MacroblockContext* ctx) { return search_16x16<uint8_t>(ctx); }
int32_t md_search_16x16_hbd(MacroblockContext* ctx) { return search_16x16<uint16_t>(ctx); }
int32_t md_search_subpartitions(MacroblockContext* ctx, int32_t r) { return search_subpartitions<uint8_t>(ctx, r); }
int32_t md_search_subpartitions_hbd(MacroblockContext* ctx, int32_t r) { return search_subpartitions<uint16_t>(ctx, r); }
int32_t md_try_direct_16x16(MacroblockContext* ctx) { return try_direct<uint8_t>(ctx); }
int32_t md_try_direct_16x16_hbd(MacroblockContext* ctx) { return try_direct<uint16_t>(ctx); }
// Splits the 16x16 search from its refinement, which follows in md_try_16x16_single_list. On a
// return of 0 no search ran and best_mv was not renewed, though the candidate list was built.
int32_t md_search_16x16_l0(MacroblockContext* ctx) {
  me_build_candidates(ctx);
  if (int64_t(ctx->metric_thresholds[0]) >= int64_t(ctx->best_me_cost)) return 0;
  mvp_predict_partition(ctx, 0, 0, 2, 2);
  me_search_partition(ctx, ctx->inter->best_mv, ctx->inter->motion_cost, 0, 0, 2, 2);
  return 1;
}
int32_t md_try_16x16_single_list(MacroblockContext* ctx, int32_t l) { return try_single<uint8_t>(ctx, l); }
int32_t md_try_16x16_single_list_hbd(MacroblockContext* ctx, int32_t l) { return try_single<uint16_t>(ctx, l); }
int32_t md_try_16x16_bipred(MacroblockContext* ctx) { return try_bipred<uint8_t>(ctx); }
int32_t md_try_16x16_bipred_hbd(MacroblockContext* ctx) { return try_bipred<uint16_t>(ctx); }
int32_t md_try_partition(MacroblockContext* ctx, int32_t s) { return try_partition<uint8_t>(ctx, s); }
int32_t md_try_partition_hbd(MacroblockContext* ctx, int32_t s) { return try_partition<uint16_t>(ctx, s); }
