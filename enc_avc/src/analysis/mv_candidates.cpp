/*
 * Builds the start points of the integer motion search for each list and reference, then searches
 * a partition's references and keeps a best and a runner-up. Slot 0 of a list is filled first and
 * the farther reference slots are derived from it, so any change to slot 0 needs a new derivation.
 * The window in the search context must be set before points are added, because they are clamped
 * to it as they are stored. 16x16 searches leave SAD records that later limit how many references
 * the smaller partitions try. The refinement entry points then take the chosen vectors to the SAD
 * or SATD variant.
 */
#include "analysis/mv_candidates.h"

#include <algorithm>

#include "analysis/subpel_refine.h"
#include "bitstream/bit_writer.h"
#include "common/encoder_params.h"
#include "common/picture_records.h"

// The signed value is mapped to an unsigned code (positive d to 2d - 1, others to -2d) and x =
// code + 1 has length 2 x floor(log2 x) + 1. For d = -3, x is 7 and the length 5.
uint32_t me_se_length(int32_t d) {
  const uint32_t code = d > 0 ? uint32_t(2 * int64_t(d) - 1) : uint32_t(-2 * int64_t(d));
  const uint32_t x = code + 1u;
  if (x <= 255u) return ue_length_table[x];
  // Dropping eight bits of x shortens the code by 16. For d = 200, x = 400, 400 >> 8 = 1 has
  // length 1, and 1 + 16 = 17 bits.
  if (x <= 65535u) return ue_length_table[x >> 8] + 16u;
  uint32_t bits = 0;
  for (uint32_t v = x; v != 0; v >>= 1) ++bits;
  return 2 * bits - 1;
}

namespace {

int32_t lists_in_use(const MacroblockContext* ctx) { return ctx->b_slice ? 2 : 1; }

MvPoint clamp_point(const MotionSearchContext& s, int32_t x, int32_t y) {
  return MvPoint{int16_t(std::clamp(x, s.min_x, s.max_x)), int16_t(std::clamp(y, s.min_y, s.max_y))};
}

int32_t div4(int32_t v) { return v / 4; }  // quarter to full samples, toward zero

}  // namespace

// Appends a point to slot 0 unless eight are already there or the clamped point is a duplicate.
void me_add_candidate(MacroblockContext* ctx, int32_t cost, int32_t x, int32_t y, int32_t list) {
  MbInterState* st = ctx->inter;
  uint32_t& n = st->cand.count[list][0];
  if (n >= 8) return;
  const MvPoint p = clamp_point(st->search, x, y);
  // With at most one point stored, the cost replaces the old threshold; after that the minimum is
  // kept. This runs before the duplicate test, so a repeated vector still contributes its cost.
  ctx->nb_cost_threshold = n > 1 ? std::min(cost, ctx->nb_cost_threshold) : cost;
  MvPoint* pts = st->cand.points[list][0];
  for (uint32_t i = 0; i < n; ++i)
    if (pts[i].x == p.x && pts[i].y == p.y) return;
  pts[n++] = p;
}

void me_add_neighbour_candidates(MacroblockContext* ctx) {
  const NeighbourDescriptor* nbs[4] = {&ctx->nb_left[0], &ctx->nb_above[0], &ctx->nb_above_right,
                                       &ctx->nb_above_left[0]};
  for (int l = 0; l < lists_in_use(ctx); ++l)
    for (const NeighbourDescriptor* d : nbs) {
      if (!d->available || d->mb == nullptr) continue;
      me_add_candidate(ctx, d->mb->best_me_cost, div4(d->mb->best_mv16[l][0]),
                       div4(d->mb->best_mv16[l][1]), l);
    }
}

// Slot 1 repeats slot 0, and slots 2 and 3 each add the slot-0 point to the slot before. An x of 5
// gives 5, 10, 15, or 5, 10, 12 when max_x is 12. A count below 2, even a negative one, leaves the
// slots untouched.
void me_derive_ref_candidates(MacroblockContext* ctx, int32_t list, int32_t n) {
  MbInterState* st = ctx->inter;
  const int32_t m = std::min(n, 4);
  if (m < 2) return;
  const uint32_t cnt = st->cand.count[list][0];
  const MvPoint* s0 = st->cand.points[list][0];
  // Unclamped multiples k x slot-0 point, then clamped per slot.
  for (int32_t k = 1; k < m; ++k) {
    st->cand.count[list][k] = cnt;
    for (uint32_t i = 0; i < cnt; ++i) {
      const int32_t x = k == 1 ? s0[i].x : st->cand.points[list][k - 1][i].x + s0[i].x;
      const int32_t y = k == 1 ? s0[i].y : st->cand.points[list][k - 1][i].y + s0[i].y;
      st->cand.points[list][k][i] = clamp_point(st->search, x, y);
    }
  }
}

void me_derive_all_ref_candidates(MacroblockContext* ctx) {
  MbInterState* st = ctx->inter;
  const int32_t n0 = int32_t(ctx->num_ref[0]);
  me_derive_ref_candidates(ctx, 0, n0);
  if (!ctx->b_slice) return;
  const int32_t n1 = int32_t(ctx->num_ref[1]);
  me_derive_ref_candidates(ctx, 1, n1 - n0);
  // List-1 entries from n1 - n0 on are list-0 pictures and take the list-0 start points unscaled.
  // With n0 = 2 and n1 = 3, slot 0 stays and slots 1 and 2 are copies.
  for (int32_t k = std::max(0, n1 - n0); k < std::min(n1, 4); ++k) {
    st->cand.count[1][k] = st->cand.count[0][0];
    std::copy(st->cand.points[0][0], st->cand.points[0][0] + 8, st->cand.points[1][k]);
  }
}

void me_build_candidates(MacroblockContext* ctx) {
  MbInterState* st = ctx->inter;
  for (int l = 0; l < lists_in_use(ctx); ++l) {
    // Point 0 is a placeholder that the search overwrites with the predictor, so real candidates
    // start at index 1.
    st->cand.points[l][0][0] = MvPoint{0, 0};
    st->cand.count[l][0] = 1;
  }
  me_add_neighbour_candidates(ctx);
  me_derive_all_ref_candidates(ctx);
}

// Reuses the slot-0 points of an earlier build and adds the macroblock's own best 16x16 vector.
void me_build_candidates_from_predictor(MacroblockContext* ctx) {
  MbInterState* st = ctx->inter;
  for (int l = 0; l < lists_in_use(ctx); ++l) {
    // Cutting to four points guarantees room for the new one under the limit of eight. Passing the
    // current threshold as its cost leaves that threshold unchanged.
    st->cand.count[l][0] = std::min<uint32_t>(st->cand.count[l][0], 4);
    me_add_candidate(ctx, ctx->nb_cost_threshold, div4(ctx->mb->best_mv16[l][0]),
                     div4(ctx->mb->best_mv16[l][1]), l);
  }
  me_derive_all_ref_candidates(ctx);
}

namespace {

// The threshold of a partition size: 0 16x16, 1 16x8 and 8x16, 2 8x8.
int32_t size_index(int32_t w8, int32_t h8) { return w8 + h8 == 4 ? 0 : (w8 + h8 == 3 ? 1 : 2); }

}  // namespace

// Sets predictor, exit threshold, start points and grid flag in the shared search context, runs
// the search, then ranks the result by SAD plus rate. me_set_block must already have been called
// for this partition.
int32_t me_search_reference(MacroblockContext* ctx, MvRef best[2], MotionCost cost[2],
                            MvRef* runner_up, MotionCost* runner_cost, int32_t list, int32_t r,
                            int32_t x8, int32_t y8, int32_t w8, int32_t h8) {
  if (r < 0) return 0;
  MbInterState* st = ctx->inter;
  MotionSearchContext& s = st->search;
  const PictureView* view = ctx->ref_list[list][r];
  if (!ctx->b_slice && ctx->params->ConstrainedME && view->type == kPictureBR) return 0;
  const int32_t px = st->mvp_table[list][r][0], py = st->mvp_table[list][r][1];
  s.pred_x = std::clamp((px + 2) / 4, s.min_x, s.max_x);
  s.pred_y = std::clamp((py + 2) / 4, s.min_y, s.max_y);
  const int32_t si = size_index(w8, h8);
  // Scales the neighbour cost by partition size: 1000 stays 1000 for 16x16, becomes 750 for 16x8
  // and 500 for 8x8. The 64-bit product cannot overflow.
  const int64_t nb = (int64_t(w8 + h8) * ctx->nb_cost_threshold) >> 2;
  s.exit_threshold = int32_t(std::min<int64_t>(nb, ctx->me_thresholds[si]));
  // References from 3 upward share the last candidate slot.
  const int32_t slot = std::min(r, 3);
  s.candidates = st->cand.points[list][slot];
  s.candidate_count = int32_t(st->cand.count[list][slot]);
  const bool whole = w8 == 2 && h8 == 2;
  bool grid = false;
  if (ctx->reference_picture) {
    if (!ctx->nb_left[0].available || !ctx->nb_above[0].available ||
        !ctx->nb_above_right.available)
      grid = true;
    // A neighbour cost above the 16x16 threshold suggests poor start points, so the grid is
    // allowed, but just for the first reference.
    if (r == 0 && whole && int64_t(ctx->me_thresholds[0]) < int64_t(ctx->nb_cost_threshold)) grid = true;
  }
  s.grid_flag = grid ? 1 : 0;
  MvPoint v{0, 0};
  uint32_t sad;
  if (ctx->hbd) {
    // The source block is packed with stride 16, so eight rows down is 128 samples.
    sad = me_search_block_hbd(&s, ctx->s16.src[0] + 8 * x8 + 128 * y8, view->y16, &v);
  } else {
    const uint8_t* plane = ctx->aux_picture ? view->alpha : view->y;
    sad = me_search_block(&s, ctx->s8.src[0] + 8 * x8 + 128 * y8, plane, &v);
  }
  const int32_t S = int32_t(std::min<uint32_t>(sad, kCostNotFoundU));
  if (ctx->subblock_mode > 0 && whole) {
    PartitionSadRecord* p = st->part_sad[list];
    p[kPartSad16x16].sad = uint16_t(std::min<uint32_t>(p[kPartSad16x16].sad, std::min<uint32_t>(sad, 0xffff)));
    // Search minima: 8x8 raster 0..3, 8x16 left/right 4, 5, 16x8 top/bottom 6, 7.
    static const int kRec[8] = {kPartSad8x8, kPartSad8x8 + 1, kPartSad8x8 + 2, kPartSad8x8 + 3,
                                kPartSad8x16, kPartSad8x16 + 1, kPartSad16x8, kPartSad16x8 + 1};
    for (int k = 0; k < 8; ++k) {
      PartitionSadRecord& q = p[kRec[k]];
      // The strict comparison keeps the earlier reference on a tie. last_index later reads ref_idx
      // from these records.
      if (q.sad > s.part_min[k]) {
        q.sad = s.part_min[k];
        q.ref_idx = int8_t(r);
      }
    }
  }
  // The rate can only add to the SAD, so a SAD that already reaches the runner-up's total cannot
  // change either place.
  if (int64_t(S) >= int64_t(motion_cost_total(*runner_cost))) return 0;
  const int32_t C = int32_t((me_se_length(v.x - s.pred_x) + me_se_length(v.y - s.pred_y) +
                             2 * ue_length_table[std::min(r, 255)]) *
                            ctx->motion_lambda);
  const int64_t total = int64_t(S) + C;
  // A new best pushes the old one down to runner-up, so both have to be copied before they are
  // overwritten.
  if (total < motion_cost_total(cost[list])) {
    *runner_cost = cost[list];
    *runner_up = best[list];
    cost[list] = MotionCost{S, C};
    best[list] = MvRef{v.x, v.y, int8_t(r), 0};
  } else if (total < motion_cost_total(*runner_cost)) {
    *runner_cost = MotionCost{S, C};
    *runner_up = MvRef{v.x, v.y, int8_t(r), 0};
  }
  return (ctx->fast_mrme && total < s.exit_threshold) ? 1 : 0;
}

namespace {

// Last reference index searched under FastMRME: the best one the 16x16 search found for the
// partition's area, or for 16x16 the count rule.
int32_t last_index(const MacroblockContext* ctx, int32_t list, int32_t b, int32_t x8, int32_t y8,
                   int32_t w8, int32_t h8, bool l1) {
  // Without fast_mrme every index up to b is searched.
  if (!ctx->fast_mrme) return b;
  const PartitionSadRecord* p = ctx->inter->part_sad[list];
  int32_t v;
  if (w8 == 2 && h8 == 2) {
    const int32_t f = int32_t(ctx->mb_field), pr = int32_t(ctx->reference_picture);
    // With pr = 0 the last index is dropped, with pr = 1 it is kept: b = 3 gives 2 or 3. The inner
    // minimum keeps at least index f where b allows it.
    v = l1 ? std::max(std::min(f, b), b - 1 + pr) : std::max(std::min(f, b), b - 1 + pr);
  } else if (w8 == 1 && h8 == 1) {
    v = p[kPartSad8x8 + x8 + 2 * y8].ref_idx;
  } else if (w8 == 2) {
    v = p[kPartSad16x8 + y8].ref_idx;
  } else {
    v = p[kPartSad8x16 + x8].ref_idx;
  }
  // A negative index means no reference was recorded, so the full range is used.
  return v < 0 ? b : std::min(v, b);
}

}  // namespace

// Searches list 0, then in B slices list 1, passing the same runner-up record through both loops.
// me_set_reference must come first, since me_set_block picks the cost row from its QP.
void me_search_partition(MacroblockContext* ctx, MvRef best[2], MotionCost cost[2], int32_t x8,
                         int32_t y8, int32_t w8, int32_t h8) {
  MbInterState* st = ctx->inter;
  MotionSearchContext& s = st->search;
  // Scales the best cost so far into a precision class. With hadamard 1, chroma_metric 1 and a
  // cost of 8000, (4 - 1) x 8000 >> 3 = 3000, which is class 2.
  const int64_t class_value =
      (int64_t((8 >> ctx->hadamard) - int32_t(ctx->chroma_metric)) * ctx->best_me_cost) >> 3;
  me_set_block(&s, ctx->x + 8 * x8, int32_t(ctx->y_row) + 8 * y8, uint32_t(8 * w8),
               uint32_t(8 * h8), class_value);
  best[0] = MvRef{0, 0, -1, 0};
  cost[0] = MotionCost{kCostNotFound, 0};
  best[1] = MvRef{0, 0, -1, 0};
  cost[1] = MotionCost{kCostNotFound, 0};
  MvRef runner{0, 0, 0, 0};
  MotionCost runner_cost{kCostNotFound, 0};
  const int32_t n0 = int32_t(ctx->num_ref[0]);
  const int32_t last0 = last_index(ctx, 0, n0 - 1, x8, y8, w8, h8, false);
  for (int32_t r = 0; r <= last0; ++r)
    if (me_search_reference(ctx, best, cost, &runner, &runner_cost, 0, r, x8, y8, w8, h8)) break;
  if (!ctx->b_slice) return;
  const int32_t n1 = int32_t(ctx->num_ref[1]);
  if (n1 <= 0) return;
  // List 1 starts from the list-0 runner-up when that picture also stands in list 1 (list 1
  // holds the following pictures, then the list-0 pictures in list-0 order).
  const int32_t ri = runner.ref_idx;
  // Maps the list-0 index to its place in the tail of list 1: index 1 with n0 = 2 and n1 = 3
  // becomes 2. The picture comparison below confirms the match.
  const int32_t idx1 = ri - n0 + n1;
  if (ri >= 0 && runner_cost.dist < kCostNotFound && idx1 >= 0 && idx1 < n1 &&
      ctx->ref_list[1][idx1] == ctx->ref_list[0][ri]) {
    best[1] = MvRef{runner.x, runner.y, int8_t(idx1), 0};
    // The distortion is carried over, while the rate covers just the reference index.
    cost[1] = MotionCost{runner_cost.dist,
                         int32_t(2 * ue_length_table[std::min(idx1, 255)] * ctx->motion_lambda)};
  }
  // Stops before the pictures shared with list 0, but still allows index 0 when list 1 adds none.
  const int32_t b = std::max(n1 - n0 - 1, 0);
  const int32_t last1 = last_index(ctx, 1, b, x8, y8, w8, h8, true);
  for (int32_t r = 0; r <= last1; ++r)
    if (me_search_reference(ctx, best, cost, &runner, &runner_cost, 1, r, x8, y8, w8, h8)) break;
}

int32_t me_refine_subpel(MacroblockContext* ctx, MvRef* mv, int32_t list, uint8_t* pred,
                         int32_t x8, int32_t y8, int32_t w8, int32_t h8) {
  // A list without a reference has no predictor row to read; `pred` is left unwritten.
  if (mv->ref_idx < 0) return kCostNotFound;
  const int16_t* p = ctx->inter->mvp_table[list][mv->ref_idx];
  return ctx->hadamard
             ? me_refine_subpel_satd(ctx, pred, mv, p, x8, y8, w8, h8, &ctx->inter->motion_cost[list], list)
             : me_refine_subpel_sad(ctx, pred, mv, p, x8, y8, w8, h8, &ctx->inter->motion_cost[list], list);
}

int32_t me_refine_subpel_hbd(MacroblockContext* ctx, MvRef* mv, int32_t list, uint16_t* pred,
                             int32_t x8, int32_t y8, int32_t w8, int32_t h8) {
  if (mv->ref_idx < 0) return kCostNotFound;
  const int16_t* p = ctx->inter->mvp_table[list][mv->ref_idx];
  return ctx->hadamard ? me_refine_subpel_satd_hbd(ctx, pred, mv, p, x8, y8, w8, h8,
                                                   &ctx->inter->motion_cost[list], list)
                       : me_refine_subpel_sad_hbd(ctx, pred, mv, p, x8, y8, w8, h8,
                                                  &ctx->inter->motion_cost[list], list);
}

void inter_fill_mv_16x16(MvRef mv[4], int32_t x, int32_t y, int32_t ref_idx) {
  for (int q = 0; q < 4; ++q) mv[q] = MvRef{int16_t(x), int16_t(y), int8_t(ref_idx), 0};
}

// Quadrants are in raster order, x8 + 2 x y8. The lower 16x8 half therefore fills entries 2 and 3,
// the right 8x16 half entries 1 and 3, and the other entries keep their values.
void inter_store_partition_mv(MvRef mv[4], int32_t x, int32_t y, int32_t ref_idx, int32_t x8,
                              int32_t y8, int32_t shape) {
  const MvRef m{int16_t(x), int16_t(y), int8_t(ref_idx), 0};
  switch (shape) {
    case kPartition16x16: for (int q = 0; q < 4; ++q) mv[q] = m; break;
    case kPartition16x8: mv[2 * y8] = mv[2 * y8 + 1] = m; break;
    case kPartition8x16: mv[x8] = mv[x8 + 2] = m; break;
    default: mv[x8 + 2 * y8] = m; break;
  }
}
