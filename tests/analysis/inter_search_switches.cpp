// The switches that change the inter search, checked on a live macroblock context of a P picture
// with three references: FastMRME (the reference indices the 16x16 search covers and its early
// stop), Hadamard (the metric of the sub-sample refinement) and FastSBME (the limit of the
// combined sub-partition search).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "analysis/inter_partition.h"
#include "analysis/inter_state.h"
#include "analysis/mode_decision.h"
#include "analysis/mv_candidates.h"
#include "analysis/mv_prediction.h"
#include "common/inter_picture_coder.h"
#include "common/picture_records.h"
#include "kernels/metrics.h"
#include "kernels/satd.h"

namespace {

// Runs `check` on the context of macroblock `address` of the fourth picture (P, three
// references), after the inter preparation the mode decision makes.
void with_context(int address, const std::function<void(MacroblockContext*)>& check) {
  inter_coder::Config c;
  c.base.width = 96;
  c.base.height = 64;
  c.num_refs = 3;
  bool done = false;
  c.before_decision = [&](MacroblockContext* ctx, int index) {
    if (done || index != 3 || int(ctx->address) != address) return;
    done = true;
    ASSERT_EQ(ctx->num_ref[0], 3u);
    md_set_mv_window(ctx);
    me_set_reference(&ctx->inter->search, ctx->qp, ctx->mb_field);
    std::fill_n(reinterpret_cast<uint8_t*>(ctx->inter->part_sad), sizeof ctx->inter->part_sad,
                0xff);
    ctx->nb_cost_threshold = kCostNotFound;
    ctx->best_cost = ctx->best_bits = ctx->best_dist = kCostNotFound;
    ctx->best_me_cost = kCostNotFound;
    check(ctx);
  };
  inter_coder::Coder coder(c);
  const picture_coder::Frame f = picture_coder::make_content(c.base, 7);
  coder.code_picture(f, inter_coder::Kind::kI, 0);
  for (int t = 1; t < 4; ++t) coder.code_picture(f, inter_coder::Kind::kP, t);
  EXPECT_TRUE(done);
}

// A luma plane laid out as the context's reference planes (border included), as a view.
struct OwnPlane {
  std::vector<uint8_t> data;
  PictureView view{};
  // A copy of `from`, inverted when `invert`; with `exact` the macroblock's block becomes the
  // source itself.
  OwnPlane(const MacroblockContext* ctx, const PictureView* from, bool invert, bool exact) {
    const int32_t b = ctx->luma_border, s = ctx->luma_stride;
    const size_t rows = size_t(ctx->luma_height + 2 * b);
    data.resize(rows * size_t(s));
    const uint8_t* src = from->y - b * s - b;
    for (size_t i = 0; i < data.size(); ++i) data[i] = invert ? uint8_t(255 - src[i]) : src[i];
    view = *from;
    view.y = data.data() + b * s + b;
    if (exact)
      for (int r = 0; r < 16; ++r)
        std::copy_n(ctx->s8.src[0] + 16 * r, 16, view.y + (int32_t(ctx->y_row) + r) * s + ctx->x);
  }
};

// The list-0 reference index of the 16x16 candidate the combined search decides.
int searched_ref(MacroblockContext* ctx) {
  md_search_16x16(ctx);
  return mb_work_motion(ctx)->mv[0][0].ref_idx;
}

TEST(InterSearchSwitches, FastMrmeBoundsTheReferenceLoop) {
  // References 0 and 1 inverted, reference 2 the picture itself: the search finds index 2 unless
  // FastMRME leaves the last index out of a non-reference picture's 16x16 search.
  with_context(8, [](MacroblockContext* ctx) {
    OwnPlane bad0(ctx, ctx->ref_list[0][0], true, false),
        bad1(ctx, ctx->ref_list[0][1], true, false);
    OwnPlane good(ctx, ctx->ref_list[0][2], false, true);
    PictureView* list[3] = {&bad0.view, &bad1.view, &good.view};
    PictureView* const* saved = ctx->ref_list[0];
    ctx->ref_list[0] = list;
    struct Case {
      int fast_mrme, reference;
      bool finds_last;
    };
    for (const Case& k :
         {Case{0, 0, true}, Case{0, 1, true}, Case{1, 1, true}, Case{1, 0, false}}) {
      SCOPED_TRACE(testing::Message()
                   << "fast_mrme " << k.fast_mrme << " reference " << k.reference);
      ctx->fast_mrme = uint32_t(k.fast_mrme);
      ctx->reference_picture = uint32_t(k.reference);
      ctx->best_me_cost = kCostNotFound;
      std::fill_n(reinterpret_cast<uint8_t*>(ctx->inter->part_sad), sizeof ctx->inter->part_sad,
                  0xff);
      const int r = searched_ref(ctx);
      if (k.finds_last) {
        EXPECT_EQ(r, 2);
      } else {
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 2);
      }
    }
    ctx->ref_list[0] = saved;
  });
}

TEST(InterSearchSwitches, FastMrmeStopsAtACheapReference) {
  // Reference 0 a good match, reference 1 the exact picture: without FastMRME the exact one
  // wins; with it a reference 0 below the exit threshold ends the loop.
  with_context(8, [](MacroblockContext* ctx) {
    OwnPlane exact(ctx, ctx->ref_list[0][1], false, true);
    PictureView* list[3] = {ctx->ref_list[0][0], &exact.view, ctx->ref_list[0][2]};
    PictureView* const* saved = ctx->ref_list[0];
    ctx->ref_list[0] = list;
    ctx->reference_picture = 1;
    MvRef best[2];
    MotionCost cost[2];
    for (int fast : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "fast_mrme " << fast);
      ctx->fast_mrme = uint32_t(fast);
      ctx->me_thresholds[0] = kCostNotFoundU >> 1;  // every usable cost lies below it
      mvp_predict_partition(ctx, 0, 0, 2, 2);
      me_build_candidates(ctx);
      me_search_partition(ctx, best, cost, 0, 0, 2, 2);
      EXPECT_EQ(best[0].ref_idx, fast ? 0 : 1);
      if (!fast) {
        EXPECT_EQ(cost[0].dist, 0);
      }
    }
    ctx->ref_list[0] = saved;
  });
}

TEST(InterSearchSwitches, HadamardRefinesBySatd) {
  with_context(8, [](MacroblockContext* ctx) {
    alignas(64) uint8_t pred[256];
    for (int h : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "hadamard " << h);
      // The switch as macroblock preparation resolves it: the flag and the metric.
      ctx->hadamard = uint32_t(h);
      ctx->metric_fn = (h ? g_satd : g_sad).load(std::memory_order_relaxed);
      MbInterState* st = ctx->inter;
      mvp_predict_partition(ctx, 0, 0, 2, 2);
      me_build_candidates(ctx);
      me_search_partition(ctx, st->best_mv, st->motion_cost, 0, 0, 2, 2);
      ASSERT_EQ(st->best_mv[0].ref_idx, 0);
      MvRef mv = st->best_mv[0];
      const int32_t total = me_refine_subpel(ctx, &mv, 0, pred, 0, 0, 2, 2);
      const MotionCost& c = ctx->inter->motion_cost[0];
      const uint32_t d =
          h ? g_satd.load(std::memory_order_relaxed)->width[kBlockW16].packed(ctx->s8.src[0], pred)
            : g_sad.load(std::memory_order_relaxed)->width[kBlockW16].packed(ctx->s8.src[0], pred);
      EXPECT_EQ(c.dist, int32_t(d));
      EXPECT_EQ(total, c.dist + c.mv_cost);
    }
  });
}

TEST(InterSearchSwitches, FastSbmeLimitsTheCombinedSubpartitionSearch) {
  with_context(8, [](MacroblockContext* ctx) {
    ctx->metric_thresholds[0] = 0;  // no skip shortcut: the 16x16 search runs
    ASSERT_GE(md_search_16x16(ctx), 0);
    const int32_t best16 = ctx->best_me_cost;
    ASSERT_LT(best16, kCostNotFound);
    // Without FastSBME every shape is retained in turn: the last tried, 16x8, is handed over.
    ctx->fast_sbme = 0;
    EXPECT_EQ(md_search_subpartitions(ctx, 4), 1);
    EXPECT_EQ(mb_work_motion(ctx)->shape, uint32_t(kPartition16x8));
    // With FastSBME and a limit of 0 the 8x8 shape fails and nothing else is tried.
    ctx->fast_sbme = 1;
    ctx->best_me_cost = 0;
    ctx->best_bits = 1000;
    EXPECT_EQ(md_search_subpartitions(ctx, 4), 0);
    EXPECT_EQ(ctx->best_me_cost, 0);
    // A bits bound of 0 limits it the same way whatever the motion cost.
    ctx->best_me_cost = best16;
    ctx->best_bits = 0;
    EXPECT_EQ(md_search_subpartitions(ctx, 4), 0);
    EXPECT_EQ(ctx->best_me_cost, best16);
  });
}

}  // namespace
