// Brightness measurements of the fade analysis: plane mean and deviation over frames and
// fields with a row step, the weighted copy, and the fade estimate on synthetic fades.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernels/dispatch.h"
#include "pipeline/weighted_pred_measure.h"

namespace {

// The padded size counts 2 * b extra rows above and below the picture but only b extra columns on
// each side. With 48, 32 and 16 the stride is 80 and the allocation is (32 + 64) * 80 = 7680
// samples.
PlaneGeometry geometry(uint32_t w, uint32_t h, uint32_t b) {
  return PlaneGeometry{w, h, b, w + 2 * b, w * h, (h + 4 * b) * (w + 2 * b)};
}

template <typename T>
struct Plane {
  PlaneGeometry g;
  std::vector<T> data;
  explicit Plane(const PlaneGeometry& geo) : g(geo), data(geo.padded_size, 0) {}
  // Skips the 2 * border rows above the picture and the left border, matching the padding counted
  // by geometry(). For 48x32 with border 16 that is 32 * 80 + 16 = 2576 samples into data.
  T* origin() { return data.data() + 2 * g.border * g.stride + g.border; }
  T& at(int x, int y) { return origin()[static_cast<int64_t>(y) * g.stride + x]; }
};

class WeightedMeasure : public ::testing::Test {
 protected:
  void SetUp() override { eng_install_kernels(6); }
};

TEST_F(WeightedMeasure, ConstantPlaneHasItsValueAndNoDeviation) {
  Plane<uint8_t> p(geometry(48, 32, 16));
  Plane<uint16_t> q(geometry(48, 32, 16));
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      p.at(x, y) = 77;
      q.at(x, y) = 1001;
    }
  // Neither start value is a valid result here, so a call that left its outputs unwritten would
  // fail the checks.
  int32_t mean = -1, dev = -1;
  wp_measure_plane(p.origin(), &p.g, 0, &mean, &dev, 1);
  EXPECT_EQ(77, mean);
  EXPECT_EQ(0, dev);
  wp_measure_plane_hbd(q.origin(), &q.g, 1, &mean, &dev, 4);
  EXPECT_EQ(1001, mean);
  EXPECT_EQ(0, dev);
}

TEST_F(WeightedMeasure, FieldWithRowStepFourMeasuresEveryEighthFrameRow) {
  Plane<uint8_t> p(geometry(64, 64, 32));
  // Field 1 holds the even frame rows, and a step of 4 within it visits frame rows 0, 8, 16 and so
  // on. Those rows alternate 180 and 220, giving mean 200 and deviation 20; a row of 3s read by
  // mistake would pull the mean down.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) p.at(x, y) = (y % 8 == 0) ? (x % 2 == 0 ? 180 : 220) : 3;
  int32_t mean = 0, dev = 0;
  wp_measure_plane(p.origin(), &p.g, 1, &mean, &dev, 4);
  EXPECT_EQ(200, mean);
  EXPECT_EQ(20, dev);
  // The whole frame: 1/8 of the rows at 200, the rest at 3.
  wp_measure_plane(p.origin(), &p.g, 0, &mean, &dev, 1);
  // The added 4 is half the divisor: 221 / 8 = 27.6 is expected as 28.
  EXPECT_EQ((200 + 7 * 3 + 4) / 8, mean);
}

TEST_F(WeightedMeasure, MeanAndDeviationRoundToNearest) {
  // 3 of 4 samples at 1, one at 0: mean 0.75 -> 1; deviation (0 + 0 + 0 + 1) / 4 -> 0.
  Plane<uint8_t> p(geometry(4, 1, 0));
  // The two results pin the rounding from both sides: truncation would turn the mean 0.75 into 0,
  // and rounding up would turn the deviation 0.25 into 1.
  p.at(0, 0) = 0;
  p.at(1, 0) = p.at(2, 0) = p.at(3, 0) = 1;
  int32_t mean = 0, dev = 0;
  wp_measure_plane(p.origin(), &p.g, 0, &mean, &dev, 1);
  EXPECT_EQ(1, mean);
  EXPECT_EQ(0, dev);
}

TEST_F(WeightedMeasure, IdentityWeightCopiesAndOtherWeightsClip) {
  Plane<uint8_t> src(geometry(40, 24, 16)), dst(geometry(40, 24, 16));
  Plane<uint16_t> src16(geometry(40, 24, 16)), dst16(geometry(40, 24, 16));
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) {
      src.at(x, y) = static_cast<uint8_t>((x * 37 + y * 11) & 255);
      src16.at(x, y) = static_cast<uint16_t>((x * 97 + y * 53) & 1023);
    }
  // Weight 32 with rounding 16 and shift 5 gives (32 * v + 16) >> 5 = v, so with offset 0 the copy
  // must be exact at both depths.
  wp_weight_plane(src.origin(), dst.origin(), &src.g, 0, 32, 0, 16, 5);
  wp_weight_plane_hbd(src16.origin(), dst16.origin(), &src16.g, 0, 32, 0, 16, 5, 1023);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) {
      ASSERT_EQ(src.at(x, y), dst.at(x, y));
      ASSERT_EQ(src16.at(x, y), dst16.at(x, y));
    }
  wp_weight_plane(src.origin(), dst.origin(), &src.g, 0, 64, 10, 16, 5);
  // The offset is added after the shift, and this pair reaches both limits: a sample of 10 gives
  // 15 - 40 = -25, clipped to 0, while 1023 gives 1535 - 40 = 1495, clipped to 1023.
  wp_weight_plane_hbd(src16.origin(), dst16.origin(), &src16.g, 0, 48, -40, 16, 5, 1023);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) {
      ASSERT_EQ(std::min(255, 2 * src.at(x, y) + 10), dst.at(x, y));
      const int v = ((src16.at(x, y) * 48 + 16) >> 5) - 40;
      ASSERT_EQ(std::clamp(v, 0, 1023), dst16.at(x, y));
    }
}

TEST_F(WeightedMeasure, FieldWeightingTouchesOnlyItsParity) {
  Plane<uint8_t> src(geometry(32, 16, 16)), dst(geometry(32, 16, 16));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) src.at(x, y) = 100;
  // The fill marks rows the call must leave alone. Field 1 writes the even rows as 100 + 5 = 105,
  // and the odd rows must still read 7.
  for (auto& v : dst.data) v = 7;
  wp_weight_plane(src.origin(), dst.origin(), &src.g, 1, 32, 5, 16, 5);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(y % 2 == 0 ? 105 : 7, dst.at(x, y)) << x << "," << y;
}

// The fade estimate of the lookahead from two measured pictures: weight and offset at log2
// denominator 5, rounded as the analysis rounds them.
void estimate(int32_t prev_mean, int32_t prev_dev, int32_t mean, int32_t dev, int32_t* w,
              int32_t* o) {
  *w = prev_dev == 0 ? 32 : (prev_dev / 2 + 32 * dev) / prev_dev;
  // The difference keeps 5 fractional bits. Its magnitude is rounded before the sign returns, so
  // halves move away from zero in both directions: d = -16 gives -1, where shifting the signed
  // value would give 0.
  const int32_t d = 32 * mean - *w * prev_mean;
  *o = (d < 0 ? -1 : 1) * ((std::abs(d) + 16) >> 5);
}

template <typename T>
void check_fade(int max_value, double gain, double lift) {
  const PlaneGeometry g = geometry(96, 64, 32);
  Plane<T> a(g), b(g), predicted(g);
  // 1 for 8-bit and 4 for 10-bit samples, so the pattern, the lift and the error limit grow
  // together with the sample range.
  const int scale = (max_value + 1) / 256;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) {
      // The pattern spans 40 to 180 before scaling. None of the fades in the calling test pushes
      // it past the sample limits, so b stays a linear function of a, which a single weight and
      // offset can follow.
      const double v = scale * (110 + 70 * std::sin(x * 0.23) * std::cos(y * 0.31));
      a.at(x, y) = static_cast<T>(std::lround(v));
      b.at(x, y) =
          static_cast<T>(std::lround(std::clamp(v * gain + lift * scale, 0.0, 1.0 * max_value)));
    }
  int32_t ma, da, mb, db;
  if constexpr (sizeof(T) == 1) {
    // Both pictures are measured on the same sparse rows, 8 of the 64, yet the weight and offset
    // found there are applied to the whole frame below.
    wp_measure_plane(a.origin(), &g, 1, &ma, &da, 4);
    wp_measure_plane(b.origin(), &g, 1, &mb, &db, 4);
  } else {
    wp_measure_plane_hbd(a.origin(), &g, 1, &ma, &da, 4);
    wp_measure_plane_hbd(b.origin(), &g, 1, &mb, &db, 4);
  }
  int32_t w, o;
  estimate(ma, da, mb, db, &w, &o);
  // The tolerance is one weight step, 1/32 of gain. A gain of 0.9 asks for 28.8, which no integer
  // weight meets exactly.
  EXPECT_NEAR(32 * gain, w, 1.0) << "gain " << gain;
  if constexpr (sizeof(T) == 1)
    wp_weight_plane(a.origin(), predicted.origin(), &g, 0, w, o, 16, 5);
  else
    wp_weight_plane_hbd(a.origin(), predicted.origin(), &g, 0, w, o, 16, 5, max_value);
  int64_t plain = 0, weighted = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) {
      plain += std::abs(int{a.at(x, y)} - int{b.at(x, y)});
      weighted += std::abs(int{predicted.at(x, y)} - int{b.at(x, y)});
    }
  // The weighted picture is off by little more than the rounding of weight and offset.
  EXPECT_LT(weighted * 8, plain) << "gain " << gain << " lift " << lift;
  // Bounds the average error below 2 * scale per sample, so the test cannot pass merely because
  // the unweighted difference is large.
  EXPECT_LT(weighted, int64_t{96} * 64 * 2 * scale) << "gain " << gain << " lift " << lift;
}

TEST_F(WeightedMeasure, FadeEstimatePredictsTheFadedPicture) {
  // Each pair is gain, then lift in 8-bit units; check_fade multiplies the lift by 4 for the
  // 10-bit run.
  const double fades[][2] = {{0.75, 0}, {0.5, 20}, {1.25, -10}, {0.9, 15}};
  for (const auto& f : fades) {
    check_fade<uint8_t>(255, f[0], f[1]);
    check_fade<uint16_t>(1023, f[0], f[1]);
  }
}

}  // namespace
