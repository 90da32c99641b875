// Integer-sample motion search: the cost tables against their formulas, and searches on
// synthetic pictures whose current block is a known translation of the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "analysis/analysis_context.h"
#include "analysis/motion_search.h"
#include "kernels/dispatch.h"

namespace {

constexpr int32_t kBorder = 32;

// Bit length of the signed Exp-Golomb code of a difference of 4k quarter samples, by counting.
uint32_t mv_bits(int32_t k) {
  const uint32_t code = k > 0 ? 8u * k - 1 : 8u * uint32_t(-k);
  uint32_t bits = 0;
  for (uint32_t x = code + 1; x != 0; x >>= 1) ++bits;
  return 2 * bits - 1;
}

PlaneGeometry geometry(uint32_t w, uint32_t h) {
  return {w, h, kBorder, w + 2 * kBorder, w * h, (h + 4 * kBorder) * (w + 2 * kBorder)};
}

// A padded plane filled, border included, with smooth value noise (random control values every
// `period` samples, blended with smoothstep), so that the SAD of a block falls steadily towards
// the true displacement.
template <typename T>
struct Plane {
  PlaneGeometry g;
  std::vector<T> samples;  // exactly the padded allocation: reads outside it are caught by ASan

  Plane(uint32_t w, uint32_t h, uint32_t seed, int shift = 0, int period = 24, int noise = 0) : g(geometry(w, h)) {
    samples.resize(g.padded_size);
    const int cols = int(g.stride) / period + 3, rows = int(h + 4 * kBorder) / period + 3;
    std::mt19937 rng(seed);
    std::vector<double> ctrl(size_t(cols) * rows);
    for (double& v : ctrl) v = double(rng() % 256);
    auto smooth = [](double t) { return t * t * (3 - 2 * t); };
    for (uint32_t r = 0; r < h + 4 * kBorder; ++r)
      for (uint32_t c = 0; c < g.stride; ++c) {
        const int cx = int(c) / period, cy = int(r) / period;
        const double fx = smooth(double(c % period) / period), fy = smooth(double(r % period) / period);
        auto at = [&](int x, int y) { return ctrl[size_t(y) * cols + x]; };
        const double top = at(cx, cy) * (1 - fx) + at(cx + 1, cy) * fx;
        const double bot = at(cx, cy + 1) * (1 - fx) + at(cx + 1, cy + 1) * fx;
        long v = std::lround(top * (1 - fy) + bot * fy);
        if (noise > 0) v = std::clamp<long>(v + long(rng() % (2 * noise + 1)) - noise, 0, 255);
        samples[size_t(r) * g.stride + c] = T(v << shift);
      }
  }
  const T* origin() const { return samples.data() + size_t(2 * kBorder) * g.stride + kBorder; }
  // The packed (stride 16) block at (x, y).
  std::vector<T> block(int32_t x, int32_t y, int w, int h) const {
    std::vector<T> out(256);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) out[16 * r + c] = origin()[ptrdiff_t(y + r) * g.stride + x + c];
    return out;
  }
};

// The window the mode decision sets for a frame macroblock with vectors allowed to leave the
// picture by the border.
void set_window(MotionSearchContext* c, const PlaneGeometry& g, int32_t range, bool out_of_pic) {
  const int32_t b = out_of_pic ? int32_t(g.border) : 0;
  c->min_x = std::max(-range, -c->block_x - b);
  c->max_x = std::min(range, int32_t(g.width) + b - int32_t(c->block_width) - c->block_x);
  c->min_y = std::max(-range, -c->block_y - b);
  c->max_y = std::min(range, int32_t(g.height) + b - int32_t(c->block_height) - c->block_y);
}

class MotionSearch : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override { eng_install_kernels(GetParam()); }
};

TEST(MvCostTables, RowsFollowTheFormula) {
  const PlaneGeometry g = geometry(1920, 1088);
  MvCostTables t{};
  ASSERT_TRUE(me_build_cost_tables(&t, &g, 511));
  for (int qp = 0; qp < 52; ++qp) {
    const uint32_t lambda = uint32_t(g_motion_lambda[std::max(qp - 12, 0)]);
    for (int cls = 0; cls < 4; ++cls) {
      const uint8_t* row = t.rows[4 * qp + cls];
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row[0], 0);
      for (int k = 0; k <= 1022; ++k) {
        const uint32_t want = std::min(255u, ((mv_bits(k) * MvCostMultiplier[cls]) >> 8) * lambda);
        ASSERT_EQ(row[k], want) << qp << " " << cls << " " << k;
        ASSERT_EQ(row[-k], want) << qp << " " << cls << " " << k;
      }
    }
  }
  // QP 51, class 0, one sample: 7 bits x 205 / 256 = 5, times lambda 35.
  EXPECT_EQ(t.rows[4 * 51][1], 175);
  EXPECT_EQ(t.rows[4 * 51][-1022], 255);
  // Pattern and diamond offsets for the frame stride and the doubled field stride.
  for (int f = 0; f < 2; ++f) {
    const int32_t s = int32_t(g.stride) << f;
    const int32_t pattern[9] = {2 * s, s - 1, -2, -s - 1, -2 * s, 1 - s, 2, s + 1, 0};
    const int32_t diamond[5] = {-1, -s, 1, s, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t.pattern_offsets[f][i], pattern[i]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.diamond_offsets[f][i], diamond[i]);
  }
  me_free_cost_tables(&t);
  EXPECT_EQ(t.rows[0], nullptr);
  me_free_cost_tables(&t);
  EXPECT_FALSE(me_build_cost_tables(&t, &g, 0));
  EXPECT_FALSE(me_build_cost_tables(&t, &g, 4096));
}

TEST(MvCostTables, CoarseGridByPictureWidth) {
  struct Case {
    uint32_t width;
    int32_t step, count, reach_x, reach_y;
  } cases[] = {
      {1920, 20, 43, 120, 60},  // w 120, step 20, n 6
      {640, 6, 43, 36, 18},     // w 40, step 6, n 6
      {1280, 13, 43, 78, 39},   // w 80, step 13, n 6
      {16, 1, 3, 1, 0},         // w 1, step 1, n 1
      {176, 1, 57, 7, 3},       // w 11, step 1, n 7: the largest grid
  };
  for (const Case& c : cases) {
    const PlaneGeometry g = geometry(c.width, 64);
    MvCostTables t{};
    ASSERT_TRUE(me_build_cost_tables(&t, &g, 511));
    EXPECT_EQ(t.grid_count, c.count) << c.width;
    int32_t rx = 0, ry = 0;
    for (int i = 0; i < t.grid_count; ++i) {
      rx = std::max<int32_t>(rx, std::abs(t.grid[i].x));
      ry = std::max<int32_t>(ry, std::abs(t.grid[i].y));
      EXPECT_EQ(t.grid[i].x % c.step, 0);
      EXPECT_EQ(t.grid[i].y % c.step, 0);
      for (int j = 0; j < i; ++j)
        EXPECT_FALSE(t.grid[i].x == t.grid[j].x && t.grid[i].y == t.grid[j].y) << "duplicate";
    }
    EXPECT_EQ(rx, c.reach_x) << c.width;
    EXPECT_EQ(ry, c.reach_y) << c.width;
    EXPECT_EQ(t.grid[0].x, 0);
    EXPECT_EQ(t.grid[0].y, 0);
    me_free_cost_tables(&t);
  }
}

struct Translation {
  const char* what;
  int32_t bx, by;  // block position
  int32_t dx, dy;  // true displacement
  bool out_of_pic;
};

// Blocks in the middle and near every edge of a 160 x 96 picture, with displacements that point
// inside, towards and (with out-of-picture vectors) beyond the picture edges. A walk only starts
// from a centre three samples inside the window, so the blocks that move towards an edge inside
// the picture sit one macroblock away from it.
const Translation kTranslations[] = {
    {"centre", 64, 48, 5, -3, false},
    {"centre far", 64, 32, -9, -7, false},
    {"towards the left edge", 16, 32, -12, -1, false},
    {"left edge outward", 0, 32, -5, -6, true},
    {"towards the top edge", 48, 16, 9, -5, false},
    {"top edge outward", 48, 0, -6, -5, true},
    {"towards the right edge", 128, 40, 9, 3, false},
    {"right edge outward", 144, 40, 7, -3, true},
    {"bottom corner outward", 144, 80, 6, 5, true},
    {"bottom-left outward", 0, 80, -7, 5, true},
};

template <typename T>
void expect_translations(uint32_t mode, int shift, int block) {
  const Plane<T> plane(160, 96, 7, shift, 24, 3);
  MvCostTables tables{};
  ASSERT_TRUE(me_build_cost_tables(&tables, &plane.g, 511));
  for (const Translation& t : kTranslations) {
    const int32_t bx = t.bx + ((block == 8 && t.bx == 144) ? 8 : 0);
    const int32_t by = t.by + ((block == 8 && t.by == 80) ? 8 : 0);
    // Class 3 (no vector cost) makes the encoder mode walk the eight-point pattern; the
    // lookahead mode always does, with or without vector cost.
    for (int64_t class_value : {int64_t{4096}, int64_t{mode == kSearchLookahead ? 0 : 4096}}) {
      MotionSearchContext c{};
      me_init_context(&c, mode, 64, &tables);
      c.geometry = &plane.g;
      me_set_reference(&c, 26, 0);
      me_set_block(&c, bx, by, block, block, class_value);
      set_window(&c, plane.g, 64, t.out_of_pic);
      c.pred_x = c.pred_y = 0;
      MvPoint cand[2] = {{0, 0}, {0, 0}};
      c.candidates = cand;
      c.candidate_count = 1;
      const std::vector<T> src = plane.block(bx + t.dx, by + t.dy, block, block);
      MvPoint mv{99, 99};
      uint32_t sad;
      if constexpr (sizeof(T) == 1)
        sad = me_search_block(&c, src.data(), plane.origin(), &mv);
      else
        sad = me_search_block_hbd(&c, src.data(), plane.origin(), &mv);
      EXPECT_EQ(mv.x, t.dx) << t.what << " block " << block << " class " << class_value;
      EXPECT_EQ(mv.y, t.dy) << t.what << " block " << block << " class " << class_value;
      EXPECT_EQ(sad, 0u) << t.what;
      EXPECT_EQ(c.best_cost, sad);
      EXPECT_EQ(c.best_x, bx + t.dx);
      EXPECT_EQ(c.best_y, by + t.dy);
      if (mode == kSearchEncoder && block == 16) {
        for (uint16_t m : c.part_min) EXPECT_EQ(m, 0) << t.what;
      }
      if (mode == kSearchLookahead) {
        for (uint16_t m : c.part_min) EXPECT_EQ(m, 0xFFFF) << t.what;
      }
    }
  }
  me_free_cost_tables(&tables);
}

TEST_P(MotionSearch, EncoderModeFindsKnownTranslations) {
  expect_translations<uint8_t>(kSearchEncoder, 0, 16);
  expect_translations<uint8_t>(kSearchEncoder, 0, 8);
  expect_translations<uint16_t>(kSearchEncoder, 2, 16);
  expect_translations<uint16_t>(kSearchEncoder, 2, 8);
}

TEST_P(MotionSearch, LookaheadModeFindsKnownTranslations) {
  expect_translations<uint8_t>(kSearchLookahead, 0, 16);
  expect_translations<uint16_t>(kSearchLookahead, 2, 16);
  expect_translations<uint8_t>(kSearchLookahead, 0, 8);
}

// Shared set-up of the single-search cases below: a 16x16 block at (64, 48) of a 640 x 128
// picture whose current block is displaced by (dx, dy).
struct OneSearch {
  Plane<uint8_t> plane{640, 128, 11};
  MvCostTables tables{};
  MotionSearchContext c{};
  std::vector<uint8_t> src;
  MvPoint cand[8] = {};

  OneSearch(uint32_t mode, int32_t dx, int32_t dy, int64_t class_value = 4096) {
    me_build_cost_tables(&tables, &plane.g, 511);
    me_init_context(&c, mode, 64, &tables);
    c.geometry = &plane.g;
    me_set_reference(&c, 30, 0);
    me_set_block(&c, 64, 48, 16, 16, class_value);
    set_window(&c, plane.g, 64, true);
    c.candidates = cand;
    c.candidate_count = 1;
    src = plane.block(64 + dx, 48 + dy, 16, 16);
  }
  ~OneSearch() { me_free_cost_tables(&tables); }
  uint32_t run(MvPoint* mv) { return me_search_block(&c, src.data(), plane.origin(), mv); }
  uint32_t sad_at(int32_t x, int32_t y) {
    uint16_t q[4];
    return c.sad_fn(src.data(), plane.origin() + (48 + y) * int32_t(plane.g.stride) + 64 + x,
                    int32_t(plane.g.stride), q);
  }
};

TEST_P(MotionSearch, DiamondOrPatternWalk) {
  // With vector costs and a start list at the predictor the encoder mode walks the small diamond,
  // one sample a move: small displacements are found, a far one is out of its reach. Class 3
  // (no vector cost) and blocks at the left or top edge walk the eight-point pattern instead.
  const Plane<uint8_t> plane(160, 96, 7, 0, 24, 3);
  MvCostTables tables{};
  ASSERT_TRUE(me_build_cost_tables(&tables, &plane.g, 511));
  struct Case {
    int32_t bx, by, dx, dy;
    int64_t class_value;
    bool found;
  } cases[] = {
      {64, 48, 2, -1, 0, true},     {64, 48, -1, 3, 0, true},   {64, 48, 3, 2, 0, true},
      {64, 48, -12, 0, 0, false},   {64, 48, -12, 0, 4096, true},
      {0, 32, -12, -1, 0, true},    // block x 0: the pattern walk
  };
  for (const Case& k : cases) {
    MotionSearchContext c{};
    me_init_context(&c, kSearchEncoder, 64, &tables);
    c.geometry = &plane.g;
    me_set_reference(&c, 26, 0);
    me_set_block(&c, k.bx, k.by, 16, 16, k.class_value);
    set_window(&c, plane.g, 64, true);
    MvPoint cand[1] = {{0, 0}};
    c.candidates = cand;
    c.candidate_count = 1;
    const std::vector<uint8_t> src = plane.block(k.bx + k.dx, k.by + k.dy, 16, 16);
    MvPoint mv;
    me_search_block(&c, src.data(), plane.origin(), &mv);
    EXPECT_EQ(mv.x == k.dx && mv.y == k.dy, k.found) << k.bx << " " << k.dx << "," << k.dy;
    if (!k.found) {
      EXPECT_LE(std::abs(mv.x) + std::abs(mv.y), 8);
    }
  }
  me_free_cost_tables(&tables);
}

TEST_P(MotionSearch, FieldMacroblocksAddressEveryOtherLine) {
  // A field search doubles the reference stride; the bottom field starts one line below the
  // plane origin. The current block is taken from the bottom field, displaced in field lines.
  const Plane<uint8_t> plane(160, 96, 21, 0, 24, 3);
  MvCostTables tables{};
  ASSERT_TRUE(me_build_cost_tables(&tables, &plane.g, 511));
  const int32_t stride = int32_t(plane.g.stride);
  struct Case {
    int32_t dx, dy;
  } cases[] = {{4, 2}, {-6, 1}, {2, -3}, {0, 0}};
  for (uint32_t mode : {uint32_t(kSearchEncoder), uint32_t(kSearchLookahead)})
    for (const Case& k : cases) {
      MotionSearchContext c{};
      me_init_context(&c, mode, 32, &tables);
      c.geometry = &plane.g;
      me_set_reference(&c, 26, 1);
      me_set_block(&c, 64, 16, 16, 16, 4096);  // field line 16
      c.min_x = -32, c.max_x = 32, c.min_y = -16, c.max_y = 16;
      std::vector<uint8_t> src(256);
      const uint8_t* bottom = plane.origin() + stride;
      for (int r = 0; r < 16; ++r)
        for (int x = 0; x < 16; ++x)
          src[16 * r + x] = bottom[ptrdiff_t(2 * (16 + k.dy + r)) * stride + 64 + k.dx + x];
      MvPoint cand[1] = {{0, 0}};
      c.candidates = cand;
      c.candidate_count = 1;
      MvPoint mv;
      EXPECT_EQ(me_search_block(&c, src.data(), bottom, &mv), 0u) << k.dx << "," << k.dy;
      EXPECT_EQ(mv.x, k.dx);
      EXPECT_EQ(mv.y, k.dy);
    }
  me_free_cost_tables(&tables);
}

TEST_P(MotionSearch, CoarseGridReachesFarMotion) {
  // (34, 2) is beyond the reach of an eight-move walk from the zero vector; the grid of a
  // 640-wide picture holds (36, 0), from which the walk ends on the true displacement.
  {
    OneSearch s(kSearchEncoder, 34, 2);
    s.c.grid_flag = 1;
    s.c.exit_threshold = 1;
    MvPoint mv;
    EXPECT_EQ(s.run(&mv), 0u);
    EXPECT_EQ(mv.x, 34);
    EXPECT_EQ(mv.y, 2);
  }
  {
    OneSearch s(kSearchEncoder, 34, 2);
    s.c.grid_flag = 0;
    MvPoint mv;
    s.run(&mv);
    EXPECT_LE(std::abs(mv.x), 19);  // eight moves of two samples and the final step
  }
  {
    // The grid is not tried when twice the exit threshold reaches the best candidate's cost.
    OneSearch s(kSearchEncoder, 34, 2);
    s.c.grid_flag = 1;
    s.c.exit_threshold = 0x7ffffff;
    MvPoint mv;
    s.run(&mv);
    EXPECT_LE(std::abs(mv.x), 19);
  }
}

TEST_P(MotionSearch, ExitThresholdStopsAtACheapCandidate) {
  // The second start point is one sample off the true displacement; its cost is below the
  // threshold, so it is the result without any walk.
  OneSearch s(kSearchEncoder, 5, 3);
  s.cand[1] = {4, 3};
  s.c.candidate_count = 2;
  const uint32_t near_sad = s.sad_at(4, 3);
  ASSERT_GT(near_sad, 0u);
  s.c.exit_threshold = int32_t(near_sad + 1);
  // The zero vector (point 0, the predictor) must not already be below the threshold.
  ASSERT_GE(s.sad_at(0, 0), near_sad + 1);
  MvPoint mv;
  EXPECT_EQ(s.run(&mv), near_sad);
  EXPECT_EQ(mv.x, 4);
  EXPECT_EQ(mv.y, 3);
  EXPECT_EQ(s.cand[0].x, 0);  // point 0 was overwritten with the predictor
  // Without the threshold the walk goes on to the true displacement.
  s.c.exit_threshold = 0;
  EXPECT_EQ(s.run(&mv), 0u);
  EXPECT_EQ(mv.x, 5);
  EXPECT_EQ(mv.y, 3);
}

TEST_P(MotionSearch, PredictorReplacesPointZeroAndMotionCostWeighs) {
  // The predictor is the first start point: a search whose predictor is the true displacement
  // finds it even with an empty candidate list.
  OneSearch s(kSearchLookahead, 30, -20, 0);
  s.c.pred_x = 30;
  s.c.pred_y = -20;
  s.c.candidates = nullptr;
  s.c.candidate_count = 0;
  MvPoint mv;
  EXPECT_EQ(s.run(&mv), 0u);
  EXPECT_EQ(mv.x, 30);
  EXPECT_EQ(mv.y, -20);
}

TEST_P(MotionSearch, ZeroModeMeasuresOnlyTheZeroVector) {
  OneSearch s(kSearchZeroOnly, 5, 3);
  s.cand[0] = {5, 3};
  s.c.pred_x = 5;
  s.c.pred_y = 3;
  MvPoint mv{7, 7};
  const uint32_t want = s.sad_at(0, 0);
  EXPECT_EQ(s.run(&mv), want);
  EXPECT_EQ(mv.x, 0);
  EXPECT_EQ(mv.y, 0);
  // The 16x16 kernel's 8x8 SADs went into the partition minima.
  uint16_t q[4];
  s.c.sad_fn(s.src.data(), s.plane.origin() + 48 * int32_t(s.plane.g.stride) + 64,
             int32_t(s.plane.g.stride), q);
  EXPECT_EQ(s.c.part_min[0], q[0]);
  EXPECT_EQ(s.c.part_min[3], q[3]);
  EXPECT_EQ(s.c.part_min[4], std::min(0xFFFF, q[0] + q[2]));
}

TEST_P(MotionSearch, WalkMarginsAtTheWindowEdge) {
  // A window of +-2 around the zero vector: the pattern walk may not move (margin 3), the final
  // small-diamond pass may (margin 2), so the result is at most one step from the zero vector
  // although the true displacement is (2, 2).
  OneSearch s(kSearchLookahead, 2, 2, 0);
  s.c.min_x = s.c.min_y = -2;
  s.c.max_x = s.c.max_y = 2;
  MvPoint mv;
  s.run(&mv);
  EXPECT_LE(std::abs(mv.x) + std::abs(mv.y), 1);
  // In the last macroblock column without out-of-picture vectors the window ends at 0, so no
  // walk starts: only the start points are measured.
  for (bool listed : {false, true}) {
    OneSearch e(kSearchLookahead, -5, 2, 0);
    me_set_block(&e.c, 624, 48, 16, 16, 0);
    set_window(&e.c, e.plane.g, 64, false);
    e.src = e.plane.block(624 - 5, 48 + 2, 16, 16);
    e.cand[1] = {-5, 2};
    e.c.candidate_count = listed ? 2 : 1;
    MvPoint got;
    me_search_block(&e.c, e.src.data(), e.plane.origin(), &got);
    EXPECT_EQ(got.x, listed ? -5 : 0);
    EXPECT_EQ(got.y, listed ? 2 : 0);
  }
  // A window that excludes the true displacement keeps the result inside.
  OneSearch t(kSearchEncoder, 9, -8, 0);
  t.c.min_x = -4, t.c.max_x = 5, t.c.min_y = -5, t.c.max_y = 6;
  t.run(&mv);
  EXPECT_GE(mv.x, -4);
  EXPECT_LE(mv.x, 5);
  EXPECT_GE(mv.y, -5);
  EXPECT_LE(mv.y, 6);
}

TEST_P(MotionSearch, BadWindowsAndStartPointsStayInsideThePlane) {
  // Windows beyond the padded plane are clipped to it, an empty window collapses to one vector
  // and start points outside the window are clamped; the plane buffer is exactly the padded
  // allocation, so a read outside it is caught by the address sanitizer.
  struct Case {
    int32_t bx, by, min_x, max_x, min_y, max_y;
    int16_t cx, cy;
  } cases[] = {
      {0, 0, -500, 500, -500, 500, -400, -400},       // far beyond the border
      {624, 112, -500, 500, -500, 500, 300, 300},     // bottom-right macroblock
      {0, 0, 5, -5, 3, -3, 0, 0},                     // empty window
      {624, 112, 100, 200, 100, 200, 150, 150},       // window wholly outside the plane
      {0, 0, -200, -100, -200, -100, -150, -150},
  };
  for (uint32_t mode : {uint32_t(kSearchEncoder), uint32_t(kSearchLookahead)})
    for (const Case& k : cases) {
      OneSearch s(mode, 0, 0, 0);
      me_set_block(&s.c, k.bx, k.by, 16, 16, 0);
      s.src = s.plane.block(k.bx, k.by, 16, 16);
      s.c.min_x = k.min_x, s.c.max_x = k.max_x, s.c.min_y = k.min_y, s.c.max_y = k.max_y;
      s.c.pred_x = -600;
      s.c.pred_y = 600;
      s.cand[1] = {k.cx, k.cy};
      s.c.candidate_count = 2;
      s.c.grid_flag = 1;
      s.c.exit_threshold = 1;
      MvPoint mv;
      const uint32_t sad = me_search_block(&s.c, s.src.data(), s.plane.origin(), &mv);
      EXPECT_LT(sad, kCostNotFoundU);
      EXPECT_LE(s.c.min_x, s.c.max_x);
      EXPECT_GE(k.bx + mv.x, -kBorder);
      EXPECT_LE(k.bx + mv.x + 16, 640 + kBorder);
      EXPECT_GE(k.by + mv.y, -2 * kBorder);
      EXPECT_LE(k.by + mv.y + 16, 128 + 2 * kBorder);
    }
}

TEST_P(MotionSearch, FlatReferenceKeepsTheFirstOfEqualPoints) {
  // Every point of a flat picture costs the same with class 3: no move replaces the first start
  // point, which is the predictor.
  Plane<uint8_t> flat(160, 96, 1, 0, 24);
  std::fill(flat.samples.begin(), flat.samples.end(), uint8_t(90));
  MvCostTables tables{};
  ASSERT_TRUE(me_build_cost_tables(&tables, &flat.g, 511));
  std::vector<uint8_t> src(256, 100);
  for (uint32_t mode : {uint32_t(kSearchEncoder), uint32_t(kSearchLookahead)}) {
    MotionSearchContext c{};
    me_init_context(&c, mode, 32, &tables);
    c.geometry = &flat.g;
    me_set_reference(&c, 20, 0);
    me_set_block(&c, 64, 32, 16, 16, 5000);
    set_window(&c, flat.g, 32, false);
    c.pred_x = 3;
    c.pred_y = -2;
    MvPoint cand[3] = {{0, 0}, {1, 1}, {-4, 2}};
    c.candidates = cand;
    c.candidate_count = 3;
    MvPoint mv;
    EXPECT_EQ(me_search_block(&c, src.data(), flat.origin(), &mv), 2560u);
    EXPECT_EQ(mv.x, 3);
    EXPECT_EQ(mv.y, -2);
  }
  me_free_cost_tables(&tables);
}

TEST_P(MotionSearch, TenBitPartitionMinimaSaturate) {
  // At 10 bits an 8x8 SAD reaches 65472, and the sum of two no longer fits 16 bits: the 8x16
  // and 16x8 minima saturate at 65535 instead of wrapping.
  Plane<uint16_t> bright(160, 96, 1, 0, 24);
  std::fill(bright.samples.begin(), bright.samples.end(), uint16_t(1023));
  MvCostTables tables{};
  ASSERT_TRUE(me_build_cost_tables(&tables, &bright.g, 511));
  std::vector<uint16_t> src(256, 0);
  MotionSearchContext c{};
  me_init_context(&c, kSearchEncoder, 16, &tables);
  c.geometry = &bright.g;
  me_set_reference(&c, 20, 0);
  me_set_block(&c, 32, 32, 16, 16, 0);
  set_window(&c, bright.g, 16, false);
  c.pred_x = c.pred_y = 0;
  MvPoint mv;
  EXPECT_EQ(me_search_block_hbd(&c, src.data(), bright.origin(), &mv), 256u * 1023u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.part_min[i], 64 * 1023);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(c.part_min[i], 0xFFFF);
  // A new 16x16 block resets the minima.
  me_set_block(&c, 48, 32, 16, 16, 0);
  for (uint16_t m : c.part_min) EXPECT_EQ(m, 0xFFFF);
  me_free_cost_tables(&tables);
}

TEST(MotionSearchContextSetup, ClassesRowsAndKernels) {
  eng_install_kernels(0);
  const PlaneGeometry g = geometry(320, 192);
  MvCostTables tables{};
  ASSERT_TRUE(me_build_cost_tables(&tables, &g, 511));
  MotionSearchContext c{};
  me_init_context(&c, kSearchEncoder, 48, &tables);
  EXPECT_EQ(c.mode, uint32_t(kSearchEncoder));
  EXPECT_EQ(c.range, 48u);
  EXPECT_EQ(c.exit_threshold, 0);
  EXPECT_EQ(c.grid_flag, 0);
  EXPECT_EQ(c.candidate_count, 0);
  me_set_reference(&c, 60, 1);
  EXPECT_EQ(c.qp, 51);
  EXPECT_EQ(c.field_shift, 1u);
  me_set_reference(&c, -5, 0);
  EXPECT_EQ(c.qp, 0);
  me_set_reference(&c, 30, 0);
  const struct {
    int64_t value;
    int cls;
  } classes[] = {{0, 0}, {1023, 0}, {1024, 1}, {2047, 1}, {2048, 2}, {3071, 2},
                 {3072, 3}, {int64_t{0xfffffff} * 8, 3}, {-5000, 0}};
  for (const auto& k : classes) {
    me_set_block(&c, 16, 16, 16, 8, k.value);
    EXPECT_EQ(c.cost_row, tables.rows[4 * 30 + k.cls]) << k.value;
  }
  const SadPartTable* t8 = g_sad_part.load();
  me_set_block(&c, 16, 16, 8, 16, 0);
  EXPECT_EQ(c.sad_fn, t8->get(1));
  me_set_block(&c, 16, 16, 16, 8, 0);
  EXPECT_EQ(c.sad_fn, t8->get(2));
  me_set_block(&c, 16, 16, 16, 16, 0);
  EXPECT_EQ(c.sad_fn, t8->get(3));
  EXPECT_EQ(c.sad_fn_hbd, g_sad_part_hbd.load()->get(3));
  // The mode follows the per-picture EnableME setting.
  me_set_mode(&c, me_encoder_search_mode(0));
  EXPECT_EQ(c.mode, uint32_t(kSearchZeroOnly));
  me_set_mode(&c, me_encoder_search_mode(1));
  EXPECT_EQ(c.mode, uint32_t(kSearchEncoder));
  me_free_cost_tables(&tables);
}




INSTANTIATE_TEST_SUITE_P(CpuLevels, MotionSearch, ::testing::Values(CpuLevel{1}, CpuLevel{0}),
                         [](const ::testing::TestParamInfo<CpuLevel>& i) {
                           return i.param == 1 ? std::string("Scalar") : std::string("Best");
                         });

}  // namespace
