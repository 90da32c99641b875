// Rules of the inter decision checked on a live macroblock context (taken from the test coder
// just before a decision): the motion-vector window, the search candidate lists and their
// derived slots, the sub-partition gate at the picture border, the grain bias, the half- and
// quarter-sample plane offsets, and the partition vector stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "analysis/inter_partition.h"
#include "analysis/inter_state.h"
#include "analysis/mode_decision.h"
#include "analysis/mv_candidates.h"
#include "analysis/mv_prediction.h"
#include "analysis/skip_direct.h"
#include "kernels/metrics.h"
#include "analysis/subpel_refine.h"
#include "common/encoder_params.h"
#include "common/inter_picture_coder.h"
#include "common/picture_records.h"

namespace {

// Runs `check` on the context of macroblock `address` of the first P (or B) picture.
void with_context(bool b_slice, int address, const std::function<void(MacroblockContext*)>& check,
                  int out_of_pic = 1) {
  inter_coder::Config c;
  c.base.width = 96;
  c.base.height = 64;
  c.base.out_of_pic_mvs = out_of_pic;
  c.num_refs = 2;
  bool done = false;
  c.before_decision = [&](MacroblockContext* ctx, int) {
    if (done || int(ctx->address) != address || (ctx->b_slice != 0) != b_slice) return;
    done = true;
    check(ctx);
  };
  inter_coder::Coder coder(c);
  const picture_coder::Frame f = picture_coder::make_content(c.base, 9);
  coder.code_picture(f, inter_coder::Kind::kI, 0);
  coder.code_picture(f, inter_coder::Kind::kP, 2);
  if (b_slice) coder.code_picture(f, inter_coder::Kind::kB, 1);
  EXPECT_TRUE(done);
}

TEST(InterDecisionRules, MotionVectorWindow) {
  // Macroblock (2, 1) of a 96x64 picture, range 16, border 32: the range binds inside.
  with_context(false, 8, [](MacroblockContext* ctx) {
    md_set_mv_window(ctx);
    const MotionSearchContext& s = ctx->inter->search;
    EXPECT_EQ(s.min_x, -16);
    EXPECT_EQ(s.max_x, 16);
    EXPECT_EQ(s.min_y, -16);
    EXPECT_EQ(s.max_y, 16);
  });
  // The first macroblock: the border (32) and the picture bound the window.
  with_context(false, 0, [](MacroblockContext* ctx) {
    ctx->inter->search.min_x = 99;
    const_cast<EncoderParams*>(ctx->params)->SearchRange = 64;
    md_set_mv_window(ctx);
    const MotionSearchContext& s = ctx->inter->search;
    EXPECT_EQ(s.min_x, -32);
    EXPECT_EQ(s.max_x, 64);
    EXPECT_EQ(s.min_y, -32);
    EXPECT_EQ(s.max_y, 64);  // 64 + 32 - 16 lies beyond the range
    const_cast<EncoderParams*>(ctx->params)->SearchRange = 16;
  });
  // Without out-of-picture vectors the picture itself bounds it.
  with_context(false, 0, [](MacroblockContext* ctx) {
    md_set_mv_window(ctx);
    const MotionSearchContext& s = ctx->inter->search;
    EXPECT_EQ(s.min_x, 0);
    EXPECT_EQ(s.min_y, 0);
    EXPECT_EQ(s.max_x, 16);
  }, 0);
}

TEST(InterDecisionRules, CandidateListsAndDerivedSlots) {
  with_context(false, 8, [](MacroblockContext* ctx) {
    md_set_mv_window(ctx);
    MbInterState* st = ctx->inter;
    st->cand.points[0][0][0] = MvPoint{0, 0};
    st->cand.count[0][0] = 1;
    ctx->nb_cost_threshold = kCostNotFound;
    // A quarter-sample vector (-7, 9) adds the full-sample point (-1, 2); the threshold takes
    // the cost of the first neighbour added to a one-point slot.
    me_add_candidate(ctx, 500, -7 / 4, 9 / 4, 0);
    EXPECT_EQ(st->cand.count[0][0], 2u);
    EXPECT_EQ(st->cand.points[0][0][1].x, -1);
    EXPECT_EQ(st->cand.points[0][0][1].y, 2);
    EXPECT_EQ(ctx->nb_cost_threshold, 500);
    // The same point again: no new point, the threshold becomes the smaller cost.
    me_add_candidate(ctx, 300, -1, 2, 0);
    EXPECT_EQ(st->cand.count[0][0], 2u);
    EXPECT_EQ(ctx->nb_cost_threshold, 300);
    me_add_candidate(ctx, 900, -1, 2, 0);
    EXPECT_EQ(ctx->nb_cost_threshold, 300);
    // Points beyond the window are clamped into it.
    me_add_candidate(ctx, 900, 100, -100, 0);
    EXPECT_EQ(st->cand.points[0][0][2].x, 16);
    EXPECT_EQ(st->cand.points[0][0][2].y, -16);
    // Derived slots: slot 1 the points, slot k >= 2 k times each point, clamped.
    st->cand.points[0][0][0] = MvPoint{3, 1};
    st->cand.points[0][0][1] = MvPoint{0, 0};
    st->cand.count[0][0] = 2;
    me_derive_ref_candidates(ctx, 0, 4);
    EXPECT_EQ(st->cand.count[0][2], 2u);
    EXPECT_EQ(st->cand.points[0][2][0].x, 6);
    EXPECT_EQ(st->cand.points[0][2][0].y, 2);
    EXPECT_EQ(st->cand.points[0][3][0].x, 9);
    EXPECT_EQ(st->cand.points[0][3][0].y, 3);
    EXPECT_EQ(st->cand.points[0][3][1].x, 0);
    // One reference: nothing derived.
    st->cand.count[0][1] = 7;
    me_derive_ref_candidates(ctx, 0, 1);
    EXPECT_EQ(st->cand.count[0][1], 7u);
  });
}

TEST(InterDecisionRules, SubpartitionGateAndGrainBias) {
  with_context(false, 0, [](MacroblockContext* ctx) {
    ctx->fast_sbme = 1;
    ctx->best_cost = 0;  // cheap: inside the picture the gate would close
    EXPECT_EQ(md_gate_subpartitions(ctx), 4);  // border macroblock
    ctx->fast_sbme = 0;
    EXPECT_EQ(md_gate_subpartitions(ctx), 4);
  });
  with_context(false, 8, [](MacroblockContext* ctx) {
    ctx->fast_sbme = 1;
    ctx->best_cost = 0;
    EXPECT_EQ(md_gate_subpartitions(ctx), 0);
    EXPECT_EQ(md_grain_bias(ctx, 1000), 1000);  // P slice: no bias
  });
  with_context(true, 8, [](MacroblockContext* ctx) {
    EncoderParams* p = const_cast<EncoderParams*>(ctx->params);
    p->FGOStrength = 64;
    EXPECT_EQ(md_grain_bias(ctx, 1000), 1125);
    EXPECT_EQ(md_grain_bias(ctx, kCostNotFound), kCostNotFound);
    EXPECT_EQ(md_grain_bias(ctx, kCostNotFound - 10), kCostNotFound - 1);
    ctx->slice->picture->verdict = kVerdictFade;
    EXPECT_EQ(md_grain_bias(ctx, 1000), 1000);
    ctx->slice->picture->verdict = kVerdictNormal;
    p->FGOStrength = 0;
  });
}

TEST(InterDecisionRules, PlaneOffsetsAndPartitionStores) {
  const int half[8][3] = {{-2, -2, -33}, {0, -2, -64}, {2, -2, -32}, {-2, 0, 31},
                          {2, 0, 32},    {-2, 2, 95},  {0, 2, 64},   {2, 2, 96}};
  for (const auto& h : half) EXPECT_EQ(me_half_offset(h[0], h[1]), h[2]) << h[0] << "," << h[1];
  struct Q { int x, y, a, b; };
  const Q quarter[] = {{-3, -3, -97, -65}, {1, 0, 32, 0},   {-1, 0, 31, 0},   {3, 0, 32, 1},
                       {0, 1, 0, 64},      {1, 1, 32, 64},  {3, 3, 160, 65},  {2, 1, 32, 96},
                       {-3, 2, 95, 63},    {0, -3, -128, -64}, {3, -1, 32, -63}};
  for (const Q& q : quarter) {
    int a, b;
    me_quarter_offsets(q.x, q.y, &a, &b);
    EXPECT_EQ(a, q.a) << q.x << "," << q.y;
    EXPECT_EQ(b, q.b) << q.x << "," << q.y;
  }
  MvRef mv[4];
  inter_fill_mv_16x16(mv, 0, 0, -1);
  inter_store_partition_mv(mv, 5, 6, 1, 0, 1, kPartition16x8);
  EXPECT_EQ(mv[2].x, 5);
  EXPECT_EQ(mv[3].ref_idx, 1);
  EXPECT_EQ(mv[0].ref_idx, -1);
  inter_store_partition_mv(mv, 7, 8, 0, 1, 0, kPartition8x16);
  EXPECT_EQ(mv[1].x, 7);
  EXPECT_EQ(mv[3].x, 7);
  EXPECT_EQ(mv[0].ref_idx, -1);
  inter_store_partition_mv(mv, 9, 9, 0, 0, 0, kPartition8x8);
  EXPECT_EQ(mv[0].x, 9);
  EXPECT_EQ(mv[2].x, 5);
}

}  // namespace

namespace {

// The source made equal to a prediction, then raised by `extra` in total (SAD = extra).
void source_from(MacroblockContext* ctx, const uint8_t* pred, int extra) {
  for (int i = 0; i < 256; ++i) {
    const int add = std::min(extra, 255 - int(pred[i]));
    ctx->s8.src[0][i] = uint8_t(pred[i] + add);
    extra -= add;
  }
}

TEST(InterDecisionRules, DirectAndSkipCosts) {
  // B direct: D - bits x metric_lambda, 10 bits in a non-reference picture, 5 in a reference one.
  with_context(true, 8, [](MacroblockContext* ctx) {
    md_set_mv_window(ctx);
    ctx->chroma_metric = 0;
    ctx->metric_fn = g_sad.load();
    std::vector<uint8_t> pred(256);
    ASSERT_LT(inter_cost_skip_direct(ctx, ctx->s8.pred_scratch), kCostNotFound);
    std::copy(ctx->s8.pred_scratch, ctx->s8.pred_scratch + 256, pred.begin());
    source_from(ctx, pred.data(), 100);
    ctx->metric_lambda = 4;
    ctx->reference_picture = 0;
    EXPECT_EQ(inter_cost_skip_direct(ctx, ctx->s8.pred_scratch), 60);
    ctx->reference_picture = 1;
    EXPECT_EQ(inter_cost_skip_direct(ctx, ctx->s8.pred_scratch), 80);
    ctx->reference_picture = 0;
  });
  // P_Skip: the distortion alone up to the skip threshold, plus the vector bits above it.
  with_context(false, 9, [](MacroblockContext* ctx) {
    md_set_mv_window(ctx);
    ctx->chroma_metric = 0;
    ctx->metric_fn = g_sad.load();
    mvp_predict_partition(ctx, 0, 0, 2, 2);
    ASSERT_LT(inter_cost_skip_direct(ctx, ctx->s8.pred_scratch), kCostNotFound);
    std::vector<uint8_t> pred(ctx->s8.pred_scratch, ctx->s8.pred_scratch + 256);
    const MvRef v = ctx->direct_mv[0][0];
    const int16_t* p = ctx->inter->mvp_table[0][0];
    const int bits = int(me_se_length(v.x - p[0]) + me_se_length(v.y - p[1]));
    const int t = int(ctx->metric_thresholds[0]);
    ASSERT_GT(t, 1);
    source_from(ctx, pred.data(), t);
    EXPECT_EQ(inter_cost_skip_direct(ctx, ctx->s8.pred_scratch), t);
    source_from(ctx, pred.data(), t + 1);
    EXPECT_EQ(inter_cost_skip_direct(ctx, ctx->s8.pred_scratch), t + 1 + bits * int(ctx->metric_lambda));
    // A window too narrow for the skip vector: unusable, nothing predicted.
    MotionSearchContext& s = ctx->inter->search;
    s.min_x = s.max_x = s.min_y = s.max_y = 0;
    EXPECT_EQ(inter_cost_skip_direct(ctx, ctx->s8.pred_scratch), kCostNotFound);
  });
}

}  // namespace
