// The lambda tables, the mode lambda per QP, the level cost table and the life cycle of the
// analysis context, built from their defining formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "analysis/analysis_context.h"
#include "params/analysis_binding.h"
#include "params/param_storage.h"

namespace {

// Length of the signed Exp-Golomb code of v, counted bit by bit.
int se_length(int64_t v) {
  // Maps the signed value to its code number: positive v to 2v - 1, others to -2v, so 1, -1, 2
  // become 1, 2, 3. Code + 1 with b significant bits is written with b - 1 leading zeros, hence 2b
  // - 1. For v = 2 the code is 3, x starts at 4, b is 3 and the length is 5.
  const uint64_t code = v > 0 ? 2 * uint64_t(v) - 1 : uint64_t(-2 * v);
  int bits = 0;
  for (uint64_t x = code + 1; x != 0; x >>= 1) ++bits;
  return 2 * bits - 1;
}

// Owns the structures that sources() points into. The context keeps these addresses, so a fixture
// has to outlive the context built from it.
struct Fixture {
  EncoderParams params{};
  FrameInfo frame{};
  SeqParameterSet sps{};
  SeqParameterSetExtension ext{};
  PicParameterSet pps{};
  PlaneGeometry luma{}, chroma{}, mbs{};

  Fixture(int32_t depth_luma, int32_t depth_chroma, int32_t b_frames) {
    params.BitDepthLuma = depth_luma;
    params.BitDepthChroma = depth_chroma;
    params.BFramesCount = b_frames;
    // The fourth value is the width plus the third on both sides: 1920 + 2 x 32 = 1984 here and
    // 960 + 2 x 16 = 992 for chroma.
    luma = {1920, 1088, 32, 1984, 1920 * 1088, (1088 + 128) * 1984};
    chroma = {960, 544, 16, 992, 960 * 544, (544 + 64) * 992};
    mbs = {120, 68, 0, 120, 120 * 68, 120 * 68};
  }
  AnalysisSources sources() {
    return {&params, &frame, &sps, &ext, &pps, &luma, &chroma, &mbs, &LevelLimitTable[11]};
  }
};

TEST(LambdaTables, MotionLambdaFollowsItsFormula) {
  // The integer division i / 4 gives four neighbouring indices one value. Index 39 uses exponent
  // 9: sqrt(1280.5) is about 35.8, cut to 35.
  const int32_t groups[10] = {1, 2, 3, 4, 6, 8, 12, 17, 25, 35};
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(g_motion_lambda[i], int32_t(std::sqrt(2.5 * std::pow(2.0, i / 4) + 0.5))) << i;
    EXPECT_EQ(g_motion_lambda[i], groups[i / 4]) << i;
  }
  rdo_init_lambda_table();  // running it again gives the same values
  EXPECT_EQ(g_motion_lambda[0], 1);
  EXPECT_EQ(g_motion_lambda[39], 35);
  // QP 12 and below read index 0, QP 51 index 39.
  EXPECT_EQ(motion_lambda_index(-3), 0);
  // The index is QP - 12 held within 0 to 39, so values outside the QP range still address a table
  // entry.
  EXPECT_EQ(motion_lambda_index(12), 0);
  EXPECT_EQ(motion_lambda_index(13), 1);
  EXPECT_EQ(motion_lambda_index(51), 39);
  EXPECT_EQ(motion_lambda_index(60), 39);
}

TEST(LambdaTables, ModeAndSatdLambdaFollowTheirFormulas) {
  for (int qp = 0; qp < 52; ++qp) {
    // The table holds hundredths, doubling every 3 QP above 12. QP 31 gives 100 x 2^(19/3),
    // rounded to 8063.
    const uint32_t want =
        qp <= 12 ? 100u : uint32_t(std::floor(100.0 * std::pow(2.0, (qp - 12) / 3.0) + 0.5));
    EXPECT_EQ(ModeLambdaTable[qp], want) << qp;
  }
  EXPECT_EQ(ModeLambdaTable[31], 8063u);
  EXPECT_EQ(ModeLambdaTable[51], 819200u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(SatdLambdaTable[i], uint32_t(std::floor(std::pow(2.0, i / 6.0) + 0.5))) << i;
}

TEST(AnalysisContext, ModeLambdaWithAndWithoutBFrames) {
  struct Case {
    int32_t qp, no_b, with_b;
  } cases[] = {{0, 13, 10}, {12, 13, 10}, {28, 548, 438}, {51, 111411, 89128}};
  Fixture plain(8, 8, 0), with_b(8, 8, 2);
  AnalysisContext a{}, b{};
  ASSERT_TRUE(md_init_analysis_context(&a, plain.sources()));
  ASSERT_TRUE(md_init_analysis_context(&b, with_b.sources()));
  for (const Case& c : cases) {
    EXPECT_EQ(a.mode_lambda[c.qp], c.no_b) << c.qp;
    EXPECT_EQ(b.mode_lambda[c.qp], c.with_b) << c.qp;
  }
  // The factor is 0.85 without B pictures and 0.68 with them, times 16, and the division
  // truncates. At QP 28 the table holds 4032, so 4032 x 1360 / 10000 gives 548 and 4032 x 1088 /
  // 10000 gives 438.
  for (int qp = 0; qp < 52; ++qp) {
    EXPECT_EQ(a.mode_lambda[qp], int32_t(ModeLambdaTable[qp] * 85 * 16 / 10000)) << qp;
    EXPECT_EQ(b.mode_lambda[qp], int32_t(ModeLambdaTable[qp] * 68 * 16 / 10000)) << qp;
  }
  md_free_analysis_context(&a);
  md_free_analysis_context(&b);
}

TEST(AnalysisContext, LevelCostTableSpansTheBitDepth) {
  struct Case {
    int32_t luma, chroma, n;
  } cases[] = {{8, 8, 32768}, {10, 8, 131072}, {8, 10, 131072}, {9, 9, 65536}};
  // The larger of the two depths sets the range, 2^(depth + 7): 8 bits give 32768 and 10 bits in
  // either plane give 131072.
  for (const Case& c : cases) {
    Fixture f(c.luma, c.chroma, 0);
    AnalysisContext ctx{};
    ASSERT_TRUE(md_init_analysis_context(&ctx, f.sources()));
    ASSERT_EQ(ctx.level_cost_range, c.n);
    // level_cost points into the middle of its block, so a signed level indexes it directly from
    // -n to n. The block is what was allocated, not this pointer.
    ASSERT_EQ(ctx.level_cost, ctx.level_cost_block + c.n);
    // Zero has its own cost of 1. The general rule would give 2 x 1 + 1 = 3, which is why the loop
    // below leaves zero out.
    EXPECT_EQ(ctx.level_cost[0], 1);
    EXPECT_EQ(ctx.level_cost[1], 7);
    EXPECT_EQ(ctx.level_cost[-1], 7);
    EXPECT_EQ(ctx.level_cost[2], 11);
    for (int64_t v = -c.n; v <= c.n; v += (v > -64 && v < 64) ? 1 : 997)
      if (v != 0) {
        ASSERT_EQ(ctx.level_cost[v], 2 * se_length(v) + 1) << v;
      }
    // The stride of 997 does not land on n, so the last entry is read separately. For n = 32768
    // the code length is 33 and the cost 67.
    EXPECT_EQ(ctx.level_cost[c.n], 2 * se_length(c.n) + 1);
    EXPECT_EQ(ctx.level_cost[-c.n], 2 * se_length(-c.n) + 1);
    md_free_analysis_context(&ctx);
  }
}

TEST(AnalysisContext, PointersTablesAndLifeCycle) {
  Fixture f(8, 8, 0);
  AnalysisContext ctx{};
  ASSERT_TRUE(md_init_analysis_context(&ctx, f.sources()));
  // Comparing addresses shows that the context refers to the caller's structures and holds no
  // copies.
  EXPECT_EQ(ctx.params, &f.params);
  EXPECT_EQ(ctx.frame_info, &f.frame);
  EXPECT_EQ(ctx.sps, &f.sps);
  EXPECT_EQ(ctx.sps_extension, &f.ext);
  EXPECT_EQ(ctx.pps, &f.pps);
  EXPECT_EQ(ctx.luma_geometry, &f.luma);
  EXPECT_EQ(ctx.chroma_geometry, &f.chroma);
  EXPECT_EQ(ctx.mb_geometry, &f.mbs);
  EXPECT_EQ(ctx.usable, 1);
  EXPECT_EQ(ctx.mv_costs.range, kEncoderMvCostRange);
  for (const uint8_t* row : ctx.mv_costs.rows) ASSERT_NE(row, nullptr);
  // A second initialisation releases the first tables and builds new ones.
  ASSERT_TRUE(md_init_analysis_context(&ctx, f.sources()));
  md_free_analysis_context(&ctx);
  EXPECT_EQ(ctx.level_cost, nullptr);
  EXPECT_EQ(ctx.mv_costs.rows[0], nullptr);
  EXPECT_EQ(ctx.usable, 0);
  md_free_analysis_context(&ctx);  // freeing twice is harmless

  // Without parameters nothing is built and the context is not usable.
  AnalysisSources none = f.sources();
  // Only this pointer is cleared; the other sources stay valid, so the refusal comes from the
  // missing parameters alone. The context may still be passed to the free call afterwards.
  none.params = nullptr;
  EXPECT_FALSE(md_init_analysis_context(&ctx, none));
  EXPECT_EQ(ctx.usable, 0);
  md_free_analysis_context(&ctx);
  do_nothing(&ctx);
}

TEST(AnalysisContext, EngineEntryTakesTheParameterContext) {
  auto pc = std::make_unique<ParameterContext>();
  set_init_parameter_context(pc.get());
  pc->frame.Width = 352;
  pc->frame.Height = 288;
  pc->params.BFramesCount = 3;
  // The picture size and B-frame count are set before the derive calls, which fill the geometry
  // and sequence values checked below.
  set_derive_geometry(pc.get());
  set_derive_sequence_values(pc.get());
  set_derive_sps_extension(pc.get());
  set_derive_picture_values(pc.get());
  AnalysisContext ctx{};
  ASSERT_TRUE(md_init_analysis_context(pc.get(), &ctx));
  // The first member designates the live parameters, at the start of the parameter context.
  EXPECT_EQ(static_cast<const void*>(ctx.params), static_cast<const void*>(pc.get()));
  EXPECT_EQ(ctx.luma_geometry, &pc->luma_geometry);
  EXPECT_EQ(ctx.sps, &pc->sps);
  // The three B frames select the lower factor: 100 x 1088 / 10000 truncates to 10, where 13 would
  // mean the count was not seen.
  EXPECT_EQ(ctx.mode_lambda[0], 10);
  // This offset is counted in samples of the luma plane, two rows down, so it depends on the
  // stride the context was initialised with.
  EXPECT_EQ(ctx.mv_costs.pattern_offsets[0][0], 2 * int32_t(pc->luma_geometry.stride));
  EXPECT_EQ(ctx.level_limits, &LevelLimitTable[pc->sps.level_row]);
  md_free_analysis_context(pc.get(), &ctx);
  EXPECT_EQ(ctx.level_cost, nullptr);
}

}  // namespace
