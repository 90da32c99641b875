/*
 * Predicts a macroblock without a motion search, as P skip or B spatial direct, and rates the
 * result; it also rates the average of two predictions already made. Each routine is one template
 * over the sample type, with thin 8-bit and high-bit-depth entry points. Costs are summed in 64
 * bits from luma, optional 4:2:0 chroma and a rate term, and kCostNotFound means that the mode is
 * not available. The vectors pass through ctx->direct_mv, which the predictors fill before the
 * samples are built. A separate path skips the rating and sets up a zero-vector 16x16 macroblock.
 */
#include "analysis/skip_direct.h"

#include <algorithm>

#include "analysis/inter_state.h"
#include "analysis/mb_mocomp.h"
#include "analysis/mv_candidates.h"
#include "analysis/mv_prediction.h"
#include "analysis/subpel_refine.h"
#include "bitstream/bit_writer.h"
#include "common/picture_records.h"
#include "kernels/copy.h"
#include "kernels/metrics.h"
#include "kernels/mocomp.h"
#include "kernels/weight.h"

namespace {

// Maps a sample type to its kernel tables, planes and buffers, so that the templates below are
// written once. Both specialisations must offer the same members; there is no general definition,
// so another sample type does not compile.
template <typename P>
struct K;
template <>
struct K<uint8_t> {
  static const MetricTable* metric(const MacroblockContext* c) { return c->metric_fn; }
  static const CopyTable* copy() { return g_copy.load(std::memory_order_relaxed); }
  static const ChromaMcTable<uint8_t>* chroma() { return g_mocomp_chroma.load(std::memory_order_relaxed); }
  static const uint8_t* cplane(const PictureView* v, int k) { return k == 0 ? v->work_cb : v->work_cr; }
  static const uint8_t* src(const MacroblockContext* c, int k) { return c->s8.src[k]; }
  static uint8_t* scratch(const MacroblockContext* c) { return c->s8.pred_scratch; }
  static void luma(MacroblockContext* c, uint8_t* d, const MvRef& m, int32_t l, int32_t bx, int32_t by, int32_t wc, int32_t hc) {
    mocomp_luma_block(c, d, m, l, bx, by, wc, hc);
  }
  static void direct(MacroblockContext* c, uint8_t* d[2]) { mocomp_direct_bipred(c, d); }
  // The last parameter is the highest sample value. The 8-bit kernel takes no such argument, so it
  // is ignored here and passed on only by the uint16_t version.
  static void wp(uint8_t* b, int32_t w, int32_t o, int32_t) {
    g_wp_block.load(std::memory_order_relaxed)->slot[2](b, 16, 16, w, o, 16, 5);
  }
  static void set_pred(MacroblockContext* c, uint8_t* p) { mb_work_luma(c)->rec.pred = p; }
};
template <>
struct K<uint16_t> {
  static const MetricHbdTable* metric(const MacroblockContext* c) { return c->metric_fn_hbd; }
  static const CopyHbdTable* copy() { return g_copy_hbd.load(std::memory_order_relaxed); }
  static const ChromaMcTable<uint16_t>* chroma() { return g_mocomp_chroma_hbd.load(std::memory_order_relaxed); }
  static const uint16_t* cplane(const PictureView* v, int k) { return k == 0 ? v->work_cb16 : v->work_cr16; }
  static const uint16_t* src(const MacroblockContext* c, int k) { return c->s16.src[k]; }
  static uint16_t* scratch(const MacroblockContext* c) { return c->s16.pred_scratch; }
  static void luma(MacroblockContext* c, uint16_t* d, const MvRef& m, int32_t l, int32_t bx, int32_t by, int32_t wc, int32_t hc) {
    mocomp_luma_block_hbd(c, d, m, l, bx, by, wc, hc);
  }
  static void direct(MacroblockContext* c, uint16_t* d[2]) { mocomp_direct_bipred_hbd(c, d); }
  static void wp(uint16_t* b, int32_t w, int32_t o, int32_t max) {
    g_wp_block_hbd.load(std::memory_order_relaxed)->slot[2](b, 16, 16, w, o, 16, 5, max);
  }
  static void set_pred(MacroblockContext* c, uint16_t* p) { mb_work_luma(c)->rec.pred_hbd = p; }
};

// Chroma block (4:2:0 geometry, width 4 wc x 4 hc at chroma position (cx, cy) of the
// macroblock) of one list's vector into `dst` (stride 8).
template <typename P>
void chroma_block(MacroblockContext* ctx, const MvRef& m, int32_t list, int32_t k, int32_t bx,
                  int32_t by, int32_t wc, int32_t hc, P* dst) {
  const PictureView* view = ctx->ref_list[list][m.ref_idx];
  // A field macroblock doubles the stride, stepping over the lines of the other field.
  const int32_t fs = int32_t(ctx->mb_field);
  const int32_t cstride = ctx->chroma_stride << fs;
  // A quarter luma sample is an eighth of a 4:2:0 chroma sample, so no scaling is needed. With
  // ctx->x 16, bx 1 and m.x 5, xc is 5 + 4 * 24 = 101: chroma column 12, fraction 5.
  const int32_t xc = m.x + 4 * (ctx->x + 8 * bx);
  int32_t yc = m.y + 4 * (int32_t(ctx->y_row) + 8 * by) + int32_t(ctx->bottom_parity);
  // H.264 shifts vertical chroma vectors between fields of opposite parity. bottom_parity adds the
  // current field's part above, and a bottom reference field takes 2 eighths off.
  if (view->flags & kPicBottomField) yc -= 2;
  const P* ref = K<P>::cplane(view, k) + (yc >> 3) * cstride + (xc >> 3);
  K<P>::chroma()->slot[wc](dst, ref, 4 * hc, cstride, xc & 7, yc & 7);
}

// Adds the cost of both chroma planes to `d` and returns the sum. A null vector means that its
// list is unused, and at least one must be given. With two, both 8x8 scratch blocks are filled and
// averaged into the first. The loop ends early once `d` reaches kCostNotFound.
template <typename P>
int64_t chroma_pair_cost(MacroblockContext* ctx, const MvRef* m0, const MvRef* m1, int32_t bx,
                         int32_t by, int32_t wc, int32_t hc, int64_t d) {
  P* a = reinterpret_cast<P*>(ctx->inter->chroma_scratch);
  P* b = a + 64;
  for (int k = 0; k < 2 && d < kCostNotFound; ++k) {
    const MvRef* first = m0 != nullptr ? m0 : m1;
    chroma_block<P>(ctx, *first, first == m0 ? 0 : 1, k, bx, by, wc, hc, a);
    if (m0 != nullptr && m1 != nullptr) {
      chroma_block<P>(ctx, *m1, 1, k, bx, by, wc, hc, b);
      K<P>::copy()->width[wc - 1 + 0].bi_average(a, a, b, 8, 8, 4 * hc);
    }
    // The chroma source has stride 8, so one step of `by` is 4 rows or 32 samples; bx 1, by 1
    // starts at sample 36.
    const P* s = K<P>::src(ctx, k + 1) + 4 * bx + 32 * by;
    d += K<P>::metric(ctx)->width[wc - 1].strided(s, a, 8, 8, 4 * hc);
  }
  return d;
}

// Leaves the luma prediction in `pred` (stride 16) and returns its cost, or kCostNotFound when the
// vector predictor refuses the mode.
template <typename P>
int32_t skip_direct(MacroblockContext* ctx, P* pred) {
  const auto* metric = K<P>::metric(ctx);
  const P* src = K<P>::src(ctx, 0);
  const bool chroma = ctx->chroma_metric && ctx->chroma_format == 1;
  if (!ctx->b_slice) {
    if (!mvp_predict_pskip(ctx)) return kCostNotFound;
    const MvRef& m = ctx->direct_mv[0][0];
    K<P>::luma(ctx, pred, m, 0, 0, 0, 2, 2);
    int32_t w, o;
    if (me_explicit_weight(ctx, 0, 0, &w, &o)) K<P>::wp(pred, w, o, int32_t(ctx->max_y));
    int64_t d = metric->width[2].packed(src, pred);
    if (chroma) d = chroma_pair_cost<P>(ctx, &m, nullptr, 0, 0, 2, 2, d);
    // A usable mode is capped one below kCostNotFound, so that a very high cost is not mistaken
    // for an unavailable mode.
    if (d >= kCostNotFound) return kCostNotFound - 1;
    // At or below the threshold the distortion is returned as it is, without the vector cost added
    // below.
    if (d <= int64_t(ctx->metric_thresholds[0])) return int32_t(d);
    const int16_t* p = ctx->inter->mvp_table[0][0];
    return cost_saturate(d + int64_t(me_se_length(m.x - p[0]) + me_se_length(m.y - p[1])) *
                                 ctx->metric_lambda);
  }
  if (!mvp_predict_spatial_direct(ctx)) return kCostNotFound;
  // The cost reads only `pred`, so the combined prediction has to end up there; the second buffer
  // is work space in the context's scratch area.
  P* bufs[2] = {pred, K<P>::scratch(ctx) + 768};
  K<P>::direct(ctx, bufs);
  int64_t d = metric->width[2].packed(src, pred);
  if (chroma) {
    // When all four quadrants share vectors and references in both lists, one call covers the
    // whole chroma block (g 2); otherwise each quadrant is rated alone (g 1).
    bool same = true;
    for (int l = 0; l < 2; ++l)
      for (int q = 1; q < 4; ++q) {
        const MvRef &a = ctx->direct_mv[l][0], &b = ctx->direct_mv[l][q];
        if (a.x != b.x || a.y != b.y || a.ref_idx != b.ref_idx) same = false;
      }
    const int32_t g = same ? 2 : 1;
    for (int32_t by = 0; by < 2 && d < kCostNotFound; by += g)
      for (int32_t bx = 0; bx < 2 && d < kCostNotFound; bx += g) {
        const MvRef* m0 = ctx->direct_mv[0][bx + 2 * by].ref_idx >= 0 ? &ctx->direct_mv[0][bx + 2 * by] : nullptr;
        const MvRef* m1 = ctx->direct_mv[1][bx + 2 * by].ref_idx >= 0 ? &ctx->direct_mv[1][bx + 2 * by] : nullptr;
        if (m0 == nullptr && m1 == nullptr) continue;
        d = chroma_pair_cost<P>(ctx, m0, m1, bx, by, g, g, d);
      }
  }
  if (d >= kCostNotFound) return kCostNotFound - 1;
  // Direct mode gets a credit instead of a vector cost, larger in non-reference pictures. With d
  // 100 and lambda 4, cost_saturate receives 80 for a reference picture and 60 otherwise.
  const int64_t bits = ctx->reference_picture ? 5 : 10;
  return cost_saturate(d - bits * ctx->metric_lambda);
}

// Averages bufs[0] and bufs[1] into bufs[2] and rates the result. The sample buffers, best_mv and
// motion_cost of both lists must already describe this same partition, because chroma is rebuilt
// from best_mv and the two vector costs are added.
template <typename P>
int32_t bipred(MacroblockContext* ctx, P* const bufs[3], int32_t x8, int32_t y8, int32_t w8,
               int32_t h8) {
  // One step of `y8` is 8 rows of 16 samples, so x8 1, y8 1 gives offset 136.
  const int32_t o = 8 * x8 + 128 * y8;
  K<P>::copy()->width[w8].bi_average(bufs[2] + o, bufs[0] + o, bufs[1] + o, 16, 16, 8 * h8);
  int64_t d = K<P>::metric(ctx)->width[w8].strided(K<P>::src(ctx, 0) + o, bufs[2] + o, 16, 16, 8 * h8);
  MbInterState* st = ctx->inter;
  if (ctx->chroma_metric && ctx->chroma_format == 1 && d < kCostNotFound)
    d = chroma_pair_cost<P>(ctx, &st->best_mv[0], &st->best_mv[1], x8, y8, w8, h8, d);
  d += int64_t(st->motion_cost[0].mv_cost) + st->motion_cost[1].mv_cost;
  return d >= kCostNotFound ? kCostNotFound - 1 : int32_t(d);
}

// Bypasses the vector predictors: direct_mv is overwritten with zero vectors to reference 0, in
// both lists for B slices and in list 0 alone for P slices, where -1 marks list 1 as unused.
template <typename P>
void predict_skip(MacroblockContext* ctx) {
  MotionCandidate* mc = mb_work_motion(ctx);
  mc->shape = kPartition16x16;
  P* pred = K<P>::scratch(ctx);
  if (ctx->b_slice) {
    for (auto& l : ctx->direct_mv)
      for (MvRef& m : l) m = MvRef{0, 0, 0, 0};
    P* bufs[2] = {pred, pred + 768};
    K<P>::direct(ctx, bufs);
  } else {
    for (int q = 0; q < 4; ++q) {
      ctx->direct_mv[0][q] = MvRef{0, 0, 0, 0};
      ctx->direct_mv[1][q] = MvRef{0, 0, -1, 0};
    }
    K<P>::luma(ctx, pred, ctx->direct_mv[0][0], 0, 0, 0, 2, 2);
    int32_t w, o;
    if (me_explicit_weight(ctx, 0, 0, &w, &o)) K<P>::wp(pred, w, o, int32_t(ctx->max_y));
  }
  for (int l = 0; l < 2; ++l)
    for (int q = 0; q < 4; ++q) {
      mc->mv[l][q] = ctx->direct_mv[l][q];
      // The predictor is set equal to the zero vector, with the same reference index, so the
      // vector difference is zero.
      mc->mvp[l][q] = MvRef{0, 0, ctx->direct_mv[l][q].ref_idx, 0};
    }
  ctx->best_me_cost = 0;
  // The record borrows the scratch buffer, so its samples must stay untouched until the prediction
  // has been used.
  K<P>::set_pred(ctx, pred);
}

}  // namespace

int32_t inter_cost_skip_direct(MacroblockContext* ctx, uint8_t* pred) { return skip_direct<uint8_t>(ctx, pred); }
int32_t inter_cost_skip_direct_hbd(MacroblockContext* ctx, uint16_t* pred) { return skip_direct<uint16_t>(ctx, pred); }
int32_t inter_cost_bipred(MacroblockContext* ctx, uint8_t* const bufs[3], int32_t x8, int32_t y8,
                          int32_t w8, int32_t h8) {
  return bipred<uint8_t>(ctx, bufs, x8, y8, w8, h8);
}
int32_t inter_cost_bipred_hbd(MacroblockContext* ctx, uint16_t* const bufs[3], int32_t x8,
                              int32_t y8, int32_t w8, int32_t h8) {
  return bipred<uint16_t>(ctx, bufs, x8, y8, w8, h8);
}
void mocomp_predict_skip(MacroblockContext* ctx) { predict_skip<uint8_t>(ctx); }
void mocomp_predict_skip_hbd(MacroblockContext* ctx) { predict_skip<uint16_t>(ctx); }
