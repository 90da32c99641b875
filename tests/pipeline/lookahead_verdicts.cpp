// Lookahead pre-analysis: verdicts on synthetic motion, scene cuts, flashes and fades, for 8-bit
// and 16-bit samples (the latter with and without the slice pool), the sums of the first
// picture and of pictures too small to analyse, the chapter flag, and the ring's refusal of a
// buffer it may not allocate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/conversion_request.h"
#include "common/queue_rig.h"
#include "pipeline/lookahead_analysis.h"
#include "pipeline/thread_pool.h"

namespace {

using queue_rig::Picture;
using queue_rig::Rig;

// A textured scene: smooth waves plus a fixed fine grain, shifted by `dx` samples (the grain
// moves with it, so an integer shift is predicted exactly). `gain` scales the contrast about
// black (16) for fades; `seed` selects another scene.
Picture scene(int w, int h, int seed, int dx, double gain = 1.0) {
  Picture p = queue_rig::make_picture(w, h, 0, 128);
  const double fx = 0.17 + 0.05 * seed, fy = 0.11 + 0.07 * seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int u = x + dx;
      uint32_t g = static_cast<uint32_t>(u * 73856093u) ^ static_cast<uint32_t>(y * 19349663u) ^
                   static_cast<uint32_t>(seed * 83492791u);
      g = (g ^ (g >> 13)) * 0x5bd1e995u;
      const double grain = static_cast<double>((g >> 24) & 31) - 16.0;
      const double v = 120 + 55 * std::sin(u * fx + seed) * std::cos(y * fy - seed) + grain;
      const double faded = 16 + (v - 16) * gain;
      p.y()[y * w + x] = static_cast<uint8_t>(std::lround(std::fmin(235, std::fmax(16, faded))));
    }
  }
  return p;
}

constexpr int kW = 192, kH = 192;  // 12 x 12 macroblocks: 6 field rows, 4 analysed

void analysed(EncoderParams& p) {
  p.Pass = 0;
  p.BFramesCount = 0;
  p.SearchRange = 32;
}

void ten_bit(EncoderParams& p) {
  analysed(p);
  p.Profile = 110;
  p.BitDepthLuma = 10;
  p.BitDepthChroma = 10;
}

int verdict_of(Rig& rig, int frame) {
  LookaheadSlot* s = rig.slot_of(frame);
  return s != nullptr ? s->verdict : -1;
}

struct Clip {
  const char* name;
  std::vector<Picture> pictures;
  std::vector<int> chapters;  // frames with the chapter flag
  std::vector<int> verdicts;  // expected after the whole clip was put
};

std::vector<Clip> clips() {
  std::vector<Clip> v;
  {
    Clip c{"motion", {}, {}, {0, 0, 0, 0, 0}};
    for (int i = 0; i < 5; ++i) c.pictures.push_back(scene(kW, kH, 1, 2 * i));
    v.push_back(std::move(c));
  }
  {
    // A cut at frame 3; frame 4 continues the new scene.
    Clip c{"scene_cut", {}, {}, {0, 0, 0, 1, 0}};
    for (int i = 0; i < 3; ++i) c.pictures.push_back(scene(kW, kH, 1, i));
    for (int i = 0; i < 2; ++i) c.pictures.push_back(scene(kW, kH, 4, i));
    v.push_back(std::move(c));
  }
  {
    // Frame 2 is a flash: a cut directly followed by another cut (back to the scene).
    Clip c{"flash", {}, {}, {0, 0, 5, 1, 0}};
    c.pictures.push_back(scene(kW, kH, 1, 0));
    c.pictures.push_back(scene(kW, kH, 1, 1));
    c.pictures.push_back(scene(kW, kH, 6, 0));
    c.pictures.push_back(scene(kW, kH, 1, 3));
    c.pictures.push_back(scene(kW, kH, 1, 4));
    v.push_back(std::move(c));
  }
  {
    // A fade to black over a static scene: the weighted previous picture predicts better.
    Clip c{"fade_out", {}, {}, {0, 2, 2, 2, 2}};
    for (int i = 0; i < 5; ++i) c.pictures.push_back(scene(kW, kH, 2, 0, 1.0 - 0.15 * i));
    v.push_back(std::move(c));
  }
  {
    Clip c{"fade_in_moving", {}, {}, {0, 2, 2, 2}};
    for (int i = 0; i < 4; ++i) c.pictures.push_back(scene(kW, kH, 3, i, 0.4 + 0.2 * i));
    v.push_back(std::move(c));
  }
  {
    // The chapter flag wins over whatever the analysis finds, and a flagged cut is no flash.
    Clip c{"chapter_keeps_its_verdict", {}, {1, 2}, {0, 4, 4, 1}};
    c.pictures.push_back(scene(kW, kH, 1, 0));
    c.pictures.push_back(scene(kW, kH, 1, 1));
    c.pictures.push_back(scene(kW, kH, 5, 0));
    c.pictures.push_back(scene(kW, kH, 1, 0));
    v.push_back(std::move(c));
  }
  return v;
}

void run_clip(Rig& rig, const Clip& c) {
  for (size_t i = 0; i < c.pictures.size(); ++i) {
    const bool chapter =
        std::find(c.chapters.begin(), c.chapters.end(), static_cast<int>(i)) != c.chapters.end();
    ASSERT_EQ(1, rig.push(c.pictures[i], chapter ? kChapterStart : 0)) << i;
  }
  for (size_t i = 0; i < c.verdicts.size(); ++i)
    EXPECT_EQ(c.verdicts[i], verdict_of(rig, static_cast<int>(i))) << c.name << " frame " << i;
}

class Verdicts : public ::testing::TestWithParam<int> {};

TEST_P(Verdicts, OfSyntheticClips) {
  const int mode = GetParam();  // 0: 8-bit, 1: 10-bit inline, 2: 10-bit on a pool of 3
  for (const Clip& c : clips()) {
    Rig rig(kW, kH, mode == 0 ? analysed : ten_bit);
    ASSERT_EQ(0, rig.status) << rig.queue.error;
    ThreadPool pool{};
    if (mode == 2) {
      ASSERT_NE(nullptr, pool_create(&pool, 0, 3));
      rig.pool = &pool;
    }
    run_clip(rig, c);
    if (mode == 2) pool_destroy(&pool);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Depths, Verdicts, ::testing::Values(0, 1, 2), [](const ::testing::TestParamInfo<int>& i) {
      return std::string(i.param == 0 ? "8bit" : i.param == 1 ? "10bit" : "10bit_pool");
    });

TEST(Lookahead, SixteenBitSumsEqualTheEightBitOnesForWidenedContent) {
  // The same clip at both depths: the 10-bit planes hold the 8-bit values times 4, so every
  // deviation and SAD is 4 times larger and the search sees the same landscape.
  Rig eight(kW, kH, analysed);
  Rig ten(kW, kH, ten_bit);
  ThreadPool pool{};
  ASSERT_NE(nullptr, pool_create(&pool, 0, 2));
  ten.pool = &pool;
  for (int i = 0; i < 3; ++i) {
    const Picture p = scene(kW, kH, 1, 3 * i);
    ASSERT_EQ(1, eight.push(p));
    ASSERT_EQ(1, ten.push(p));
  }
  const LookaheadSlot* a = eight.slot_of(2);
  const LookaheadSlot* b = ten.slot_of(2);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  // Deviations and SADs grow 4 times with the samples (up to the rounding of the 4x4 means and
  // the constant parts 512 and 1024 per macroblock, which do not grow).
  const int mbs = 4 * 10;
  const double intra8 = a->sums[kSumIntra] - 512.0 * mbs,
               intra10 = b->sums[kSumIntra] - 512.0 * mbs;
  EXPECT_GT(intra8, 10000);
  EXPECT_NEAR(4.0, intra10 / intra8, 0.02);
  EXPECT_NEAR(4 * a->luma_mean, b->luma_mean, 3);
  EXPECT_NEAR(4 * a->luma_deviation, b->luma_deviation, 3);
  EXPECT_EQ(a->verdict, b->verdict);
  pool_destroy(&pool);
}

TEST(Lookahead, FirstPictureHasOnlyTheIntraMeasure) {
  Rig rig(kW, kH, analysed);
  ASSERT_EQ(0, rig.status);
  ASSERT_EQ(1, rig.push(scene(kW, kH, 1, 0)));
  const LookaheadSlot* s = rig.slot_of(0);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(kVerdictNormal, s->verdict);
  EXPECT_GT(s->sums[kSumIntra], 0);
  EXPECT_EQ(0, s->sums[kSumInter]);
  EXPECT_EQ(0, s->sums[kSumWeightedInter]);
  EXPECT_EQ(s->sums[kSumIntra], s->sums[kSumBest]);
  EXPECT_EQ(s->sums[kSumIntra], s->sums[kSumBestWeighted]);
  EXPECT_NE(0u, s->flags & kSlotLastAnalysed);
}

TEST(Lookahead, IdenticalPictureIsNeverAFade) {
  Rig rig(kW, kH, analysed);
  ASSERT_EQ(0, rig.status);
  const Picture p = scene(kW, kH, 2, 0);
  ASSERT_EQ(1, rig.push(p));
  ASSERT_EQ(1, rig.push(p));
  const LookaheadSlot* s = rig.slot_of(1);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(s->sums[kSumInter], s->sums[kSumWeightedInter]);
  EXPECT_EQ(s->sums[kSumBest], s->sums[kSumBestWeighted]);
  EXPECT_TRUE(s->verdict == kVerdictNormal || s->verdict == kVerdictLowCorrelation);
  // The earlier picture is no longer kept back.
  EXPECT_EQ(0u, rig.slot_of(0)->flags & kSlotLastAnalysed);
}

TEST(Lookahead, CutAfterLowCorrelationWithCloseCostsStaysLowCorrelation) {
  // A first run finds the best cost a of the second cut; a second run gives the picture before
  // it verdict 3 and best costs within (or beyond) one eighth of a.
  int32_t a = 0;
  {
    Rig rig(kW, kH, analysed);
    ASSERT_EQ(0, rig.status);
    ASSERT_EQ(1, rig.push(scene(kW, kH, 1, 0)));
    ASSERT_EQ(1, rig.push(scene(kW, kH, 6, 0)));
    ASSERT_EQ(1, rig.push(scene(kW, kH, 1, 1)));
    const LookaheadSlot* s = rig.slot_of(2);
    ASSERT_EQ(kVerdictSceneCut, s->verdict);
    EXPECT_EQ(kVerdictFlash, rig.slot_of(1)->verdict);
    a = std::min(s->sums[kSumBest], s->sums[kSumBestWeighted]);
    ASSERT_GT(a, 1000);
  }
  struct Row {
    int32_t previous_best;
    int32_t verdict;
  };
  const Row rows[] = {{a, kVerdictLowCorrelation},
                      {a + a / 9, kVerdictLowCorrelation},
                      {a + a / 6, kVerdictSceneCut},
                      {a - a / 8, kVerdictSceneCut}};
  for (const Row& r : rows) {
    Rig rig(kW, kH, analysed);
    ASSERT_EQ(0, rig.status);
    ASSERT_EQ(1, rig.push(scene(kW, kH, 1, 0)));
    ASSERT_EQ(1, rig.push(scene(kW, kH, 6, 0)));
    LookaheadSlot* previous = rig.slot_of(1);
    ASSERT_EQ(kVerdictSceneCut, previous->verdict);
    previous->verdict = kVerdictLowCorrelation;
    previous->sums[kSumBest] = r.previous_best;
    previous->sums[kSumBestWeighted] = r.previous_best + 5;
    ASSERT_EQ(1, rig.push(scene(kW, kH, 1, 1)));
    EXPECT_EQ(r.verdict, rig.slot_of(2)->verdict) << r.previous_best << " against " << a;
    EXPECT_EQ(kVerdictLowCorrelation, previous->verdict);
  }
}

TEST(Lookahead, PicturesTooSmallToAnalyseKeepTheStartSums) {
  struct Small {
    int w, h;
    bool hbd;
    int verdict;
    int intra;
  };
  // 64x64: two field macroblock rows, no inner row. 32x128: four field rows, two inner rows,
  // but only two columns: the 8-bit analysis adds nothing, each 16-bit row adds 1.
  const Small cases[] = {
      {64, 64, false, 0, 1}, {64, 64, true, 0, 0}, {32, 128, false, 0, 1}, {32, 128, true, 3, 2}};
  for (const Small& c : cases) {
    Rig rig(c.w, c.h, c.hbd ? ten_bit : analysed);
    ASSERT_EQ(0, rig.status);
    ASSERT_EQ(1, rig.push(scene(c.w, c.h, 1, 0)));
    ASSERT_EQ(1, rig.push(scene(c.w, c.h, 3, 0)));
    const LookaheadSlot* s = rig.slot_of(1);
    EXPECT_EQ(c.verdict, s->verdict) << c.w << "x" << c.h << " hbd " << c.hbd;
    EXPECT_EQ(c.intra, s->sums[kSumIntra]) << c.w << "x" << c.h << " hbd " << c.hbd;
    EXPECT_EQ(0, s->sums[kSumBest]);
  }
}

TEST(Lookahead, VerdictFromSums) {
  struct Row {
    int32_t sums[5];
    int32_t verdict;
  };
  const Row rows[] = {
      {{100, 90, 90, 101, 101}, kVerdictSceneCut},
      {{100, 90, 90, 120, 101}, kVerdictSceneCut},
      {{100, 90, 90, 50, 120}, kVerdictLowCorrelation},
      {{150, 100, 100, 80, 80}, kVerdictNormal},  // intra = 1.5 x inter
      {{150, 100, 99, 80, 80}, kVerdictFade},
      {{149, 100, 100, 80, 80}, kVerdictLowCorrelation},
      {{149, 100, 200, 80, 80}, kVerdictLowCorrelation},
      {{1, 1, 1, 0, 0}, kVerdictNormal},
  };
  for (const Row& r : rows) EXPECT_EQ(r.verdict, la_verdict_from_sums(r.sums)) << r.sums[0];
}

TEST(Lookahead, RingBeyondItsMemoryLimitIsRefused) {
  // 30 seconds of 1080p at 60 frames a second in 10 bits: about 13 GB of slots.
  Rig rig(1920, 1080, [](EncoderParams& p) {
    ten_bit(p);
    p.Level = 42;
    p.TimeScale = 60000;
    p.NumUnitsInTick = 1000;
    p.Buffering = 30;
  });
  EXPECT_EQ(-1, rig.status);
  EXPECT_NE(nullptr, std::strstr(rig.queue.error, "lookahead")) << rig.queue.error;
  EXPECT_EQ(nullptr, rig.queue.ring);
}

TEST(Lookahead, ImportFailureLeavesTheSlotFreeAndTheNumberUnchanged) {
  Rig rig(kW, kH, analysed);
  ASSERT_EQ(0, rig.status);
  Picture p = scene(kW, kH, 1, 0);
  InputFrame f{};
  f.buffer = p.bytes.data();
  f.width = kW;
  f.height = kH;
  f.line_size = kW;
  f.format = kInputI420;
  f.chroma_code = kLayout420;
  f.buffer_size = static_cast<int64_t>(p.bytes.size()) - 1;  // one byte short
  f.chapter_distance = -1;
  EXPECT_EQ(0, queue_push_frame(&rig.queue, &f, nullptr));
  EXPECT_EQ(1, rig.queue.ring->import_error);
  EXPECT_EQ(0, rig.queue.frames_pushed);
  EXPECT_EQ(0, rig.queue.ring->next_frame_number);
  f.buffer_size = static_cast<int64_t>(p.bytes.size());
  EXPECT_EQ(1, queue_push_frame(&rig.queue, &f, nullptr));
  EXPECT_EQ(0, rig.queue.ring->import_error);
  EXPECT_NE(nullptr, rig.slot_of(0));
  // Filled up, the ring refuses without blaming the import.
  int accepted = 1;
  while (queue_push_frame(&rig.queue, &f, nullptr) == 1) ++accepted;
  EXPECT_EQ(rig.queue.ring->slot_count, accepted);
  EXPECT_EQ(0, rig.queue.ring->import_error);
}

TEST(Lookahead, PrecodedUnitTakesASlotAndEndsTheAnalysis) {
  Rig rig(kW, kH, analysed);
  ASSERT_EQ(0, rig.status);
  ASSERT_EQ(1, rig.push(scene(kW, kH, 1, 0)));
  uint8_t unit[8] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0};
  PassThroughCommand command{kPassThroughPrecoded, 0, sizeof(unit), unit};
  InputFrame f{};
  f.chapter_flag = kChapterStart;
  f.chapter_distance = 12;
  f.frame_number_offset = 3;
  f.pass_through = &command;
  ASSERT_EQ(1, queue_push_frame(&rig.queue, &f, nullptr));
  const LookaheadSlot* s = rig.slot_of(1);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(kVerdictForcedI, s->verdict);
  EXPECT_EQ(12, s->chapter_distance);
  EXPECT_EQ(3, s->frame_number_offset);
  EXPECT_EQ(-1, s->display_field_position);
  EXPECT_EQ(0, rig.queue.ring->analysis_on);
  // Later pictures are stored without analysis: a cut stays unnoticed.
  ASSERT_EQ(1, rig.push(scene(kW, kH, 6, 0)));
  EXPECT_EQ(kVerdictNormal, rig.slot_of(2)->verdict);
  EXPECT_EQ(0, rig.slot_of(2)->sums[kSumIntra]);
}

TEST(Lookahead, BordersRepeatTheEdgeOfTheImportedPicture) {
  // A 60x52 host picture in a 64x64 coded picture: the borders and the uncovered columns and
  // rows repeat the last imported sample.
  Rig rig(64, 64, analysed);
  ASSERT_EQ(0, rig.status);
  Picture p = queue_rig::make_picture(60, 52, 0, 0);
  for (int y = 0; y < 52; ++y)
    for (int x = 0; x < 60; ++x) p.y()[y * 60 + x] = static_cast<uint8_t>(16 + x + 2 * y);
  for (int y = 0; y < 26; ++y)
    for (int x = 0; x < 30; ++x) p.cb()[y * 30 + x] = static_cast<uint8_t>(40 + x + 3 * y);
  ASSERT_EQ(1, rig.push(p));
  const LookaheadSlot* s = rig.slot_of(0);
  ASSERT_NE(nullptr, s);
  const PlaneGeometry& g = *s->luma_geometry;
  const int b = static_cast<int>(g.border), st = static_cast<int>(g.stride);
  auto luma = [&](int x, int y) { return int{s->y[y * st + x]}; };
  auto src = [&](int x, int y) { return 16 + std::clamp(x, 0, 59) + 2 * std::clamp(y, 0, 51); };
  for (int y = -b; y < 64 + b; ++y)
    for (int x = -b; x < 64 + b; ++x) ASSERT_EQ(src(x, y), luma(x, y)) << x << "," << y;
  const PlaneGeometry& cg = *s->chroma_geometry;
  const int cb = static_cast<int>(cg.border), cst = static_cast<int>(cg.stride);
  for (int y = -cb; y < 32 + cb; ++y)
    for (int x = -cb; x < 32 + cb; ++x)
      ASSERT_EQ(40 + std::clamp(x, 0, 29) + 3 * std::clamp(y, 0, 25), int{s->cb[y * cst + x]})
          << x << "," << y;
}

}  // namespace
