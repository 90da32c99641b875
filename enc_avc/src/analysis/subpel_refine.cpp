/*
 * Refines a partition's integer vector in two rings, eight half and then eight quarter positions
 * around the best one so far, and writes the luma prediction at the winner. All four exported
 * entries run the template refine, which gets its kernels and sample pointers through Kern.
 * Candidates are read from a buffer of half-sample planes, either built for the call or reused
 * from the same list's 16x16 refinement, so the smaller partitions gain only when 16x16 went
 * first. Because the vector changes from full to quarter samples on the way, running refine twice
 * on one vector would scale it twice.
 */
#include "analysis/subpel_refine.h"

#include <algorithm>

#include "analysis/mb_mocomp.h"
#include "analysis/mv_candidates.h"
#include "bitstream/bit_writer.h"
#include "common/picture_records.h"
#include "kernels/copy.h"
#include "kernels/hpel.h"
#include "kernels/metrics.h"
#include "kernels/mocomp.h"
#include "kernels/weight.h"

namespace {

// Steps are in quarter samples, so 2 is half a sample. The order decides ties, since a later
// position must be strictly cheaper to replace an earlier one.
const int8_t kHalfPattern[8][2] = {{-2, -2}, {0, -2}, {2, -2}, {-2, 0}, {2, 0}, {-2, 2}, {0, 2}, {2, 2}};
// Each step has an odd coordinate, so added to an even centre it gives a true quarter position,
// and the sum stays within -3..3, the index range of kQpelA and kQpelB.
const int8_t kQuarterPattern[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};

// [y + 3][x + 3]: the two plane samples a quarter position averages (0, 0 where unused).
const int16_t kQpelA[7][7] = {
    {-97, -97, -97, -128, -96, -96, -96}, {-33, 0, -33, 0, -32, 0, -32},
    {31, 31, 31, 0, 32, 32, 32},          {31, 0, 31, 0, 32, 0, 32},
    {31, 31, 31, 0, 32, 32, 32},          {95, 0, 95, 0, 96, 0, 96},
    {159, 159, 159, 128, 160, 160, 160}};
// Read with kQpelA: (3, 0) gives 32 and 1, the half sample to the right and the next integer
// sample; (1, 1) gives 32 and 64, the horizontal and the vertical half sample.
const int16_t kQpelB[7][7] = {
    {-65, -33, -64, -64, -64, -32, -63}, {-65, 0, -64, 0, -64, 0, -63},
    {-65, -33, -64, -64, -64, -32, -63}, {-1, 0, 0, 0, 0, 0, 1},
    {63, 95, 64, 64, 64, 96, 65},        {63, 0, 64, 0, 64, 0, 65},
    {63, 95, 64, 64, 64, 96, 65}};

// Maps a sample type to its kernel tables, picture planes and source buffers, so that refine and
// its helpers are written once for both depths.
template <typename P>
struct Kern;
template <>
struct Kern<uint8_t> {
  static const MetricTable* sad() { return g_sad.load(std::memory_order_relaxed); }
  static const MetricTable* metric(const MacroblockContext* c) { return c->metric_fn; }
  static const CopyTable* copy() { return g_copy.load(std::memory_order_relaxed); }
  static const ChromaMcTable<uint8_t>* chroma() { return g_mocomp_chroma.load(std::memory_order_relaxed); }
  static void planes(const uint8_t* s, uint8_t* c, void* scr, int32_t w, int32_t h, int32_t st, int32_t m) {
    g_hpel_planes_fn.load(std::memory_order_relaxed)(s, c, scr, w, h, st, m);
  }
  // An auxiliary picture is searched in the alpha plane instead of luma; the 16-bit variant has no
  // such case.
  static const uint8_t* luma(const MacroblockContext* c, const PictureView* v) {
    return c->aux_picture ? v->alpha : v->y;
  }
  static const uint8_t* cplane(const PictureView* v, int k) { return k == 0 ? v->work_cb : v->work_cr; }
  static const uint8_t* src(const MacroblockContext* c, int k) { return c->s8.src[k]; }
  static uint8_t* cache(const MacroblockContext* c, int l) { return c->hpel_cache[l]; }
  // The unnamed last parameter is the sample maximum, which only the 16-bit kernel takes; it is
  // kept here so both variants are called alike.
  static void wp(uint8_t* b, int32_t w8, int32_t rows, int32_t w, int32_t o, int32_t) {
    g_wp_block.load(std::memory_order_relaxed)->slot[w8](b, rows, 16, w, o, 16, 5);
  }
  static void mc(MacroblockContext* c, uint8_t* d, const MvRef& m, int32_t l, int32_t x8, int32_t y8, int32_t w8, int32_t h8) {
    mocomp_luma_block(c, d, m, l, x8, y8, w8, h8);
  }
};
template <>
struct Kern<uint16_t> {
  static const MetricHbdTable* sad() { return g_sad_hbd.load(std::memory_order_relaxed); }
  static const MetricHbdTable* metric(const MacroblockContext* c) { return c->metric_fn_hbd; }
  static const CopyHbdTable* copy() { return g_copy_hbd.load(std::memory_order_relaxed); }
  static const ChromaMcTable<uint16_t>* chroma() { return g_mocomp_chroma_hbd.load(std::memory_order_relaxed); }
  static void planes(const uint16_t* s, uint16_t* c, void* scr, int32_t w, int32_t h, int32_t st, int32_t m) {
    g_hpel_planes_hbd_fn.load(std::memory_order_relaxed)(s, c, scr, w, h, st, m);
  }
  static const uint16_t* luma(const MacroblockContext*, const PictureView* v) { return v->y16; }
  static const uint16_t* cplane(const PictureView* v, int k) { return k == 0 ? v->work_cb16 : v->work_cr16; }
  static const uint16_t* src(const MacroblockContext* c, int k) { return c->s16.src[k]; }
  // The per-list cache is one storage viewed as either sample type, so it must be large enough and
  // aligned for 16-bit samples.
  static uint16_t* cache(const MacroblockContext* c, int l) { return reinterpret_cast<uint16_t*>(c->hpel_cache[l]); }
  static void wp(uint16_t* b, int32_t w8, int32_t rows, int32_t w, int32_t o, int32_t max) {
    g_wp_block_hbd.load(std::memory_order_relaxed)->slot[w8](b, rows, 16, w, o, 16, 5, max);
  }
  static void mc(MacroblockContext* c, uint16_t* d, const MvRef& m, int32_t l, int32_t x8, int32_t y8, int32_t w8, int32_t h8) {
    mocomp_luma_block_hbd(c, d, m, l, x8, y8, w8, h8);
  }
};

// Prices a vector in quarter samples against the predictor p, plus twice the code length of the
// reference index. The index is capped at 255 to stay in the table, and the product with lambda is
// formed in 64 bits and then saturated.
int32_t mv_bits_cost(const MacroblockContext* ctx, int32_t vx, int32_t vy, const int16_t* p, int32_t ref) {
  const int64_t bits = int64_t(me_se_length(vx - p[0])) + me_se_length(vy - p[1]) +
                       2 * int64_t(ue_length_table[std::min(ref, 255)]);
  return cost_saturate(bits * ctx->metric_lambda);
}

// Chroma distortion (4:2:0 geometry: one 4w x 4h8 block per plane) of the vector; adds Cb and
// then Cr while the sum stays below `bound`.
template <typename P>
int64_t chroma_distortion(MacroblockContext* ctx, const PictureView* view, int32_t vx, int32_t vy,
                          int32_t x8, int32_t y8, int32_t w8, int32_t h8, int64_t base, int64_t bound) {
  // For other chroma formats the luma distortion passes through unchanged.
  if (ctx->chroma_format != 1) return base;
  P* buf = reinterpret_cast<P*>(ctx->inter->chroma_scratch);
  const int32_t fs = int32_t(ctx->mb_field);
  const int32_t cstride = ctx->chroma_stride << fs;
  // A quarter luma sample is an eighth of a 4:2:0 chroma sample, so the sum is already in chroma
  // eighths. With ctx->x 16, x8 1 and vx 5 it is 5 + 4 * 24 = 101: chroma column 12, fraction 5.
  const int32_t xc = vx + 4 * (ctx->x + 8 * x8);
  int32_t yc = vy + 4 * (int32_t(ctx->y_row) + 8 * y8) + int32_t(ctx->bottom_parity);
  // Two eighths are a quarter of a chroma row, the vertical shift H.264 applies between fields of
  // opposite parity. The reference's side is subtracted here; bottom_parity brought in the current
  // side.
  if (view->flags & kPicBottomField) yc -= 2;
  int64_t d = base;
  for (int k = 0; k < 2 && d < bound; ++k) {
    const P* ref = Kern<P>::cplane(view, k) + (yc >> 3) * cstride + (xc >> 3);
    Kern<P>::chroma()->slot[w8](buf, ref, 4 * h8, cstride, xc & 7, yc & 7);
    const P* s = Kern<P>::src(ctx, k + 1) + 4 * x8 + 32 * y8;
    // The chroma block is half as wide as the luma block, hence the next lower width class, and
    // both buffers hold rows of 8 samples.
    d += Kern<P>::metric(ctx)->width[w8 - 1].strided(s, buf, 8, 8, 4 * h8);
  }
  // A result at or above bound may lack Cr, so it only serves to reject the candidate.
  return d;
}

// Computes the cost at the integer vector, tries the sub-sample positions if that cost and the
// search window allow, then writes vector, cost and prediction. On entry cost->dist must hold the
// SAD at the integer vector: the SAD variant keeps it as the distortion to beat, and the metric
// variant uses it as the first screening level. A negative reference index returns the sentinel
// and leaves the outputs untouched.
template <typename P>
int32_t refine(MacroblockContext* ctx, P* pred, MvRef* mv, const int16_t* pmv, int32_t x8,
               int32_t y8, int32_t w8, int32_t h8, MotionCost* cost, int32_t list, bool full_metric) {
  if (mv->ref_idx < 0) return kCostNotFound;
  MbInterState* st = ctx->inter;
  const PictureView* view = ctx->ref_list[list][mv->ref_idx];
  const int32_t stride = ctx->luma_stride << ctx->mb_field;
  const int32_t rows = 8 * h8;
  const P* src = Kern<P>::src(ctx, 0) + 8 * x8 + 128 * y8;
  const int32_t ix = mv->x, iy = mv->y;  // full samples
  const P* ref = Kern<P>::luma(ctx, view) + (int32_t(ctx->y_row) + 8 * y8 + iy) * stride + ctx->x + 8 * x8 + ix;
  int32_t vx = ix * 4, vy = iy * 4;
  // Saved before cost->dist is replaced by the metric, because the screening in try_pos compares
  // SAD with SAD.
  int64_t s = cost->dist;
  const auto* metric = Kern<P>::metric(ctx);
  const auto* sad = Kern<P>::sad();
  const bool chroma = full_metric && ctx->chroma_metric;
  if (full_metric) {
    // The clamp is done unsigned, so a huge kernel result ends at the sentinel and cannot turn
    // negative in int32_t.
    cost->dist = int32_t(std::min<uint32_t>(metric->width[w8].strided(src, ref, 16, stride, rows), kCostNotFoundU));
  }
  cost->mv_cost = mv_bits_cost(ctx, vx, vy, pmv, mv->ref_idx);
  if (chroma && cost->dist < kCostNotFound)
    cost->dist = int32_t(std::min<int64_t>(
        chroma_distortion<P>(ctx, view, vx, vy, x8, y8, w8, h8, cost->dist, kCostNotFound), kCostNotFound));
  const MotionSearchContext& sc = st->search;
  // Threshold class by size: 0 for 16x16 (2 + 2), 1 for 16x8 and 8x16 (2 + 1), 2 for 8x8 (1 + 1).
  const int32_t si = w8 + h8 == 4 ? 0 : (w8 + h8 == 3 ? 1 : 2);
  // The vector must lie more than 4 samples inside each edge of the search window, and its cost
  // must exceed the threshold; a cheaper match keeps its integer position. With min_x at -16, the
  // smallest ix that qualifies is -11.
  const bool refine_ok = ctx->subpel_mode > 0 && sc.min_x + 4 < ix && ix < sc.max_x - 4 &&
                         sc.min_y + 4 < iy && iy < sc.max_y - 4 &&
                         int64_t(cost->dist) + cost->mv_cost > int64_t(ctx->metric_thresholds[si]);
  int32_t bx = 0, by = 0;
  const P* planes = nullptr;
  if (refine_ok) {
    PartitionSadRecord& key = st->part_sad[list][kPartSad16x16];
    P* cache = Kern<P>::cache(ctx, list);
    const int32_t maxv = int32_t(ctx->max_y);
    if (w8 == 2 && h8 == 2) {
      // Built from one sample further left and 18 wide, which gives the smaller partitions one
      // column of slack on either side. The block's own first sample therefore sits at column 2,
      // not at column 1 as in the local planes.
      Kern<P>::planes(ref - 1, cache, st->hpel_scratch, 18, 16, stride, maxv);
      key.x = int16_t(vx);
      key.y = int16_t(vy);
      key.ref_idx = mv->ref_idx;
      planes = cache + 3 * 128 + 2;
    } else {
      // Places this block inside the cached 16x16 area. With a cached vector of 3 full samples, x8
      // = 1 and ix = 2, dx is 1 and the block starts at column 8 - 1 = 7. The test allows one
      // column beyond the 16 samples on each side but no extra row. Only vectors and reference
      // index are compared, so the key has to belong to the current macroblock.
      const int32_t dy = (key.y - vy) >> 2, dx = (key.x - vx) >> 2;
      if (key.ref_idx == mv->ref_idx && dy <= 8 * y8 && 8 * (y8 + h8) <= dy + 16 &&
          dx - 1 <= 8 * x8 && 8 * (x8 + w8) <= dx + 17) {
        planes = cache + 3 * 128 + 2 + (8 * y8 - dy) * 128 + (8 * x8 - dx);
      } else {
        // These planes cover just this block and leave the key alone, so the 16x16 planes stay
        // usable for the next partition.
        P* local = reinterpret_cast<P*>(st->local_planes);
        Kern<P>::planes(ref, local, st->hpel_scratch, 8 * w8, rows, stride, maxv);
        planes = local + 3 * 128 + 1;
      }
    }
    // Screening factor in 64ths: a candidate's SAD may exceed the best by about 1.6% with 63 or
    // 4.9% with 61. For s = 1000 and f = 63, a SAD of 1015 scales to 999 and passes, while 1016
    // scales to 1000 and is dropped.
    const int32_t f = ctx->exact_rd ? 61 : 63;
    auto try_pos = [&](int32_t ox, int32_t oy, bool half) {
      uint32_t sd, dist;
      if (half) {
        const P* p = planes + me_half_offset(ox, oy);
        sd = sad->width[w8].strided(src, p, 16, 128, rows);
        if (full_metric) {
          if (!(s > (int64_t(sd) * f) / 64)) return;
          // Lowered for every candidate that passes the screen, even if it then loses on the full
          // cost, so the screen tightens as the search goes on.
          s = std::min<int64_t>(s, sd);
          dist = metric->width[w8].strided(src, p, 16, 128, rows);
        } else {
          dist = sd;
        }
      } else {
        int32_t a, b;
        me_quarter_offsets(ox, oy, &a, &b);
        sd = sad->width[w8].bi_average(src, planes + a, planes + b, 16, 128, rows);
        if (full_metric) {
          if (!(s > (int64_t(sd) * f) / 64)) return;
          s = std::min<int64_t>(s, sd);
          dist = metric->width[w8].bi_average(src, planes + a, planes + b, 16, 128, rows);
        } else {
          dist = sd;
        }
      }
      const int32_t mvc = mv_bits_cost(ctx, vx + ox, vy + oy, pmv, mv->ref_idx);
      const int64_t best = int64_t(cost->dist) + cost->mv_cost;
      int64_t d = dist;
      if (chroma) {
        // What the distortion may reach before the candidate loses; chroma is skipped or cut short
        // from there on.
        const int64_t bound = best - mvc;
        if (d < bound) d = chroma_distortion<P>(ctx, view, vx + ox, vy + oy, x8, y8, w8, h8, d, bound);
      }
      // The strict comparison keeps the earlier position on a tie, so the integer vector wins over
      // an equal sub-sample one.
      if (best > int64_t(mvc) + d) {
        bx = ox;
        by = oy;
        cost->dist = int32_t(std::min<int64_t>(d, kCostNotFound));
        cost->mv_cost = mvc;
      }
    };
    for (const auto& h : kHalfPattern) try_pos(h[0], h[1], true);
    if (ctx->subpel_mode > 1) {
      // The centre is copied because try_pos moves bx and by during the loop. Stepping from the
      // moving values could reach 4, for instance 3 + 1, and index outside the quarter tables.
      const int32_t hx = bx, hy = by;
      for (const auto& q : kQuarterPattern) try_pos(hx + q[0], hy + q[1], false);
    }
  }
  // For ix = 5 and a winner of 3 quarters, vx becomes 20 + 3 = 23. The vector is stored before the
  // weighted branch, which passes it on in quarter samples.
  vx += bx;
  vy += by;
  mv->x = int16_t(vx);
  mv->y = int16_t(vy);
  P* dst = pred + 8 * x8 + 128 * y8;
  int32_t ww, wo;
  // The search compared unweighted samples, so with explicit weights the block is predicted afresh
  // and weighted in place; the returned cost does not include the weighting.
  if (me_explicit_weight(ctx, list, mv->ref_idx, &ww, &wo)) {
    Kern<P>::mc(ctx, pred, *mv, list, x8, y8, w8, h8);
    Kern<P>::wp(dst, w8, rows, ww, wo, int32_t(ctx->max_y));
  } else if (bx == 0 && by == 0) {
    // This is also the path when refinement was skipped and planes is still null.
    Kern<P>::copy()->width[w8].strided(dst, ref, 16, stride, rows);
  } else {
    if constexpr (sizeof(P) == 1) {
      me_fetch_subpel_block(planes, w8, rows, bx, by, dst, ref, stride);
    } else {
      me_fetch_subpel_block_hbd(planes, w8, rows, bx, by, dst, ref, stride);
    }
  }
  return motion_cost_total(*cost);
}

// Picks the source by parity: the reference for (0, 0), one plane sample when both offsets are
// even, and otherwise the average of two plane samples.
template <typename P>
void fetch(const P* planes, int32_t w8, int32_t rows, int32_t x, int32_t y, P* dst, const P* ref,
           int32_t ref_stride) {
  const auto* copy = Kern<P>::copy();
  if (x == 0 && y == 0) {
    copy->width[w8].strided(dst, ref, 16, ref_stride, rows);
  } else if (((x | y) & 1) == 0) {
    copy->width[w8].strided(dst, planes + me_half_offset(x, y), 16, 128, rows);
  } else {
    int32_t a, b;
    me_quarter_offsets(x, y, &a, &b);
    copy->width[w8].bi_average(dst, planes + a, planes + b, 16, 128, rows);
  }
}

}  // namespace

// Each 128-sample row holds four 32-sample columns: integer, horizontal half, vertical half and
// both. A negative offset takes the half sample of the previous column or row, so (-2, -2) gives
// 96 - 1 - 128 = -33.
int32_t me_half_offset(int32_t x, int32_t y) {
  return (x != 0 ? 32 : 0) + (y != 0 ? 64 : 0) + (x < 0 ? -1 : 0) + (y < 0 ? -128 : 0);
}

void me_quarter_offsets(int32_t x, int32_t y, int32_t* a, int32_t* b) {
  *a = kQpelA[y + 3][x + 3];
  *b = kQpelB[y + 3][x + 3];
}

// On false, w and o are left unset. Field macroblocks of an MBAFF picture index single fields, two
// per frame entry, so ref 5 uses entry 2; list 1 starts at entry 32. The offset is scaled from 8
// bits by multiplication, which also suits negative values: 3 becomes 12 at 10 bits.
bool me_explicit_weight(const MacroblockContext* ctx, int32_t list, int32_t ref, int32_t* w,
                        int32_t* o) {
  const WeightedPredTable* t = ctx->wp_tables[list];
  if (t == nullptr) return false;
  const int32_t r = (ctx->mbaff && ctx->mb_field) ? ref >> 1 : ref;
  const int32_t i = 32 * list + r;
  *w = t->luma_weight[i];
  *o = t->luma_offset[i] * (1 << (ctx->bit_depth_luma - 8));
  return true;
}

int32_t me_refine_subpel_satd(MacroblockContext* ctx, uint8_t* pred, MvRef* mv,
                              const int16_t* predictor, int32_t x8, int32_t y8, int32_t w8,
                              int32_t h8, MotionCost* cost, int32_t list) {
  return refine<uint8_t>(ctx, pred, mv, predictor, x8, y8, w8, h8, cost, list, true);
}
int32_t me_refine_subpel_sad(MacroblockContext* ctx, uint8_t* pred, MvRef* mv,
                             const int16_t* predictor, int32_t x8, int32_t y8, int32_t w8,
                             int32_t h8, MotionCost* cost, int32_t list) {
  return refine<uint8_t>(ctx, pred, mv, predictor, x8, y8, w8, h8, cost, list, false);
}
int32_t me_refine_subpel_satd_hbd(MacroblockContext* ctx, uint16_t* pred, MvRef* mv,
                                  const int16_t* predictor, int32_t x8, int32_t y8, int32_t w8,
                                  int32_t h8, MotionCost* cost, int32_t list) {
  return refine<uint16_t>(ctx, pred, mv, predictor, x8, y8, w8, h8, cost, list, true);
}
int32_t me_refine_subpel_sad_hbd(MacroblockContext* ctx, uint16_t* pred, MvRef* mv,
                                 const int16_t* predictor, int32_t x8, int32_t y8, int32_t w8,
                                 int32_t h8, MotionCost* cost, int32_t list) {
  return refine<uint16_t>(ctx, pred, mv, predictor, x8, y8, w8, h8, cost, list, false);
}

void me_fetch_subpel_block(const uint8_t* planes, int32_t w8, int32_t rows, int32_t x, int32_t y,
                           uint8_t* dst, const uint8_t* ref, int32_t ref_stride) {
  fetch<uint8_t>(planes, w8, rows, x, y, dst, ref, ref_stride);
}
void me_fetch_subpel_block_hbd(const uint16_t* planes, int32_t w8, int32_t rows, int32_t x,
                               int32_t y, uint16_t* dst, const uint16_t* ref, int32_t ref_stride) {
  fetch<uint16_t>(planes, w8, rows, x, y, dst, ref, ref_stride);
}
