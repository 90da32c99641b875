// Adaptive quantisation over synthetic pictures: the masking measures move macroblock QPs
// between textured and flat areas (and back when inverted), the luminance measure on black, the
// QP clamps, and the detail ratio with its 64-bit energies.
#include "pipeline/adaptive_quant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/encoder_params.h"
#include "kernels/dct8x8.h"
#include "kernels/dispatch.h"
#include "kernels/tq.h"

namespace {

// A luma plane of w x h macroblocks; `textured(x, y)` says which macroblocks carry noise.
template <typename T>
struct Plane {
  // Must stay ahead of `samples`: members are initialised in declaration order, and the vector is
  // sized from `stride`.
  int w, h, stride;
  std::vector<T> samples;
  // The padding makes the stride differ from the width, 208 against 192 for 12 macroblocks, so a
  // mix-up of the two would shift the rows. Those extra columns stay 0, since the tests paint only
  // the picture area.
  Plane(int wm, int hm, int pad = 16)
      : w(wm), h(hm), stride(wm * 16 + pad), samples(static_cast<size_t>(stride) * hm * 16) {}
  T* at(int x, int y) { return samples.data() + static_cast<size_t>(y) * stride + x; }
};

uint32_t lcg(uint32_t* s) {
  *s = *s * 1664525u + 1013904223u;
  // Returns the upper half of the state, because the low bits of a generator modulo 2^32 repeat
  // after short periods.
  return *s >> 16;
}

template <typename T, typename F>
void paint(Plane<T>* p, F textured, int flat, int amplitude, int max) {
  // A fixed seed gives the same noise in each run. With amplitude 45 the remainder is 0 to 90, so
  // samples stay within 45 of `flat` before the clamp to `max`.
  uint32_t seed = 7;
  for (int y = 0; y < p->h * 16; ++y) {
    for (int x = 0; x < p->w * 16; ++x) {
      int v = flat;
      if (textured(x / 16, y / 16))
        v = flat + static_cast<int>(lcg(&seed) % (2 * amplitude + 1)) - amplitude;
      *p->at(x, y) = static_cast<T>(std::clamp(v, 0, max));
    }
  }
}

// gtest builds a new object for each test, so a change to params_ in one test does not reach the
// next. The kernels are installed once for the whole suite.
class AdaptiveQuant : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { eng_install_kernels(0); }
  void SetUp() override {
    set_default_params(nullptr, &params_, &frame_);
    params_.QuantMin = 0;
    params_.QuantMax = 51;
    params_.BitDepthLuma = 8;
  }
  EncoderParams params_{};
  FrameInfo frame_{};
};

// Callers pass the plane for one bit depth and null for the other. The picture only points at the
// samples, so the Plane has to outlive its use.
CodingPicture picture_of(PictureType type, uint8_t* y8, uint16_t* y16) {
  CodingPicture p{};
  p.type = type;
  p.flags = kPicFrame | kPicReference;
  p.plane_y = y8;
  p.plane_y16 = y16;
  return p;
}

// Averages either the columns left of w / 2 or the remaining ones, matching the half that the
// tests paint with noise. Needs w of at least 2 and h of at least 1, or the division is 0 / 0.
double mean_qp(const AqMap& m, int w, int h, bool textured_half) {
  double sum = 0;
  int n = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if ((x < w / 2) == textured_half) {
        sum += m.qp[y * w + x];
        ++n;
      }
    }
  }
  return sum / n;
}

TEST_F(AdaptiveQuant, MasksMoveQpsBetweenTexturedAndFlatAreas) {
  const int w = 12, h = 8;
  Plane<uint8_t> plane(w, h);
  paint(
      &plane, [&](int x, int) { return x < w / 2; }, 110, 45, 255);
  AqMap map;
  ASSERT_EQ(aq_create_map(&map, &params_, w, h, plane.stride), 0);
  struct Case {
    const char* what;
    // Order: luminance, contrast, complexity.
    int32_t strengths[3];
    int sign;  // +1: textured areas take the higher QPs; -1: the flat ones
  };
  const Case cases[] = {
      {"complexity", {0, 0, 100}, +1},
      {"contrast", {0, 100, 0}, +1},
      {"contrast and complexity", {0, 60, 100}, +1},
      {"complexity inverted", {0, 0, -100}, -1},
      {"contrast inverted", {0, -100, 0}, -1},
  };
  for (const PictureType type : {kPictureI, kPictureP, kPictureB}) {
    const CodingPicture pic = picture_of(type, plane.at(0, 0), nullptr);
    for (const Case& c : cases) {
      aq_fill_qp_map(&map, &pic, 30, c.strengths);
      const double textured = mean_qp(map, w, h, true);
      const double flat = mean_qp(map, w, h, false);
      // The sign lets one comparison serve both directions: with -1 it demands that the flat half
      // lies more than 1 QP above the textured one.
      EXPECT_GT(c.sign * (textured - flat), 1.0)
          << c.what << " type " << type << ": " << textured << " vs " << flat;
      for (int i = 0; i < w * h; ++i) {
        EXPECT_GE(map.qp[i], kAqLowestQp[type]);
        EXPECT_LE(map.qp[i], 51);
      }
    }
    const int32_t off[3] = {0, 0, 0};
    aq_fill_qp_map(&map, &pic, 30, off);
    // Exact equality, so that noise in the left half must leave no trace once every strength is 0.
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(map.qp[i], 30) << "all strengths 0";
  }
  aq_destroy_map(&map);
}

TEST_F(AdaptiveQuant, LuminanceOnBlackAndQpClamps) {
  const int w = 6, h = 4;
  Plane<uint8_t> plane(w, h);
  std::fill(plane.samples.begin(), plane.samples.end(), 0);
  AqMap map;
  ASSERT_EQ(aq_create_map(&map, &params_, w, h, plane.stride), 0);
  const int32_t luma[3] = {100, 0, 0};
  for (const PictureType type : {kPictureI, kPictureP, kPictureB, kPictureBR}) {
    const CodingPicture pic = picture_of(type, plane.at(0, 0), nullptr);
    for (const int qp : {20, 30, 51}) {
      aq_fill_qp_map(&map, &pic, qp, luma);
      // Luminance 0 everywhere: every macroblock gets base = k x qs with k = 0.5 x factor.
      const float lowest = aq_qp_to_qscale(kAqLowestQp[type]);
      // Uses the same conversion helpers as the code under test, so this checks the strength
      // factor and the two clamps, not the conversions themselves.
      const float base = std::clamp(0.5f * kAqStrengthFactor[type] * aq_qp_to_qscale(qp), lowest,
                                    aq_qp_to_qscale(51));
      // Adding 0.5 before the truncating cast rounds to the nearest QP, so 27.6 becomes 28.
      const int expected = static_cast<int>(aq_qscale_to_qp(base) + 0.5f);
      for (int i = 0; i < w * h; ++i) ASSERT_EQ(map.qp[i], expected) << type << "/" << qp;
    }
  }
  // QP 51 with QuantMax above 51: the highest qscale is that of QP 51.
  params_.QuantMax = 60;
  // Every second macroblock column is textured. The picture QP is already 51, so an upward move
  // would break the limit if it were not clamped.
  paint(
      &plane, [](int x, int) { return x % 2 == 0; }, 120, 60, 255);
  const CodingPicture pic = picture_of(kPictureP, plane.at(0, 0), nullptr);
  const int32_t cplx[3] = {0, 0, 100};
  aq_fill_qp_map(&map, &pic, 51, cplx);
  for (int i = 0; i < w * h; ++i) EXPECT_LE(map.qp[i], 51);
  aq_destroy_map(&map);
}

TEST_F(AdaptiveQuant, HighBitDepthMasksToo) {
  // Set before aq_create_map receives params_. The picture is the 8-bit one scaled by 4: 440 = 4 *
  // 110 and 180 = 4 * 45, which gives samples from 260 to 620.
  params_.BitDepthLuma = 10;
  const int w = 8, h = 6;
  Plane<uint16_t> plane(w, h);
  paint(
      &plane, [&](int x, int) { return x < w / 2; }, 440, 180, 1023);
  AqMap map;
  ASSERT_EQ(aq_create_map(&map, &params_, w, h, plane.stride), 0);
  const CodingPicture pic = picture_of(kPictureP, nullptr, plane.at(0, 0));
  const int32_t both[3] = {0, 100, 100};
  aq_fill_qp_map(&map, &pic, 30, both);
  EXPECT_GT(mean_qp(map, w, h, true) - mean_qp(map, w, h, false), 1.0);
  aq_destroy_map(&map);
}

// The detail ratio measured independently: energies per coefficient in 64 bits, medians of the
// low (zigzag 3..9) and high (10..63) positions.
int reference_ratio(const Plane<uint8_t>& p, uint64_t* largest) {
  std::vector<uint64_t> energy(64, 0);
  int16_t coef[64];
  uint8_t block[64];
  for (int by = 0; by < p.h * 2; ++by) {
    for (int bx = 0; bx < p.w * 2; ++bx) {
      for (int y = 0; y < 8; ++y) {
        std::memcpy(block + 8 * y,
                    p.samples.data() + static_cast<size_t>(by * 8 + y) * p.stride + bx * 8, 8);
      }
      dct8x8_fwd_c(block, coef, 8);
      // The square of a 16-bit coefficient is at most 2^30 and fits an int; only the sum over the
      // blocks needs 64 bits.
      for (int k = 0; k < 64; ++k) energy[k] += static_cast<uint64_t>(coef[k] * coef[k]);
    }
  }
  *largest = *std::max_element(energy.begin(), energy.end());
  std::vector<uint64_t> low, high;
  // Leaves out the DC and the first two AC positions. That gives 7 low and 54 high energies, so
  // after sorting, index 3 is the middle one and index 27 the upper of the two middle ones.
  for (int k = 3; k < 64; ++k) {
    const uint64_t e = energy[8 * tq_scan8x8_zigzag[k].x + tq_scan8x8_zigzag[k].y];
    (k <= 9 ? low : high).push_back(e);
  }
  std::sort(low.begin(), low.end());
  std::sort(high.begin(), high.end());
  // The added ones avoid a division by zero. With a high median of 10 and a low one of 99 the
  // result is 4001 / 100 = 40; larger ratios stop at 100.
  const uint64_t r = (400 * high[27] + 1) / (low[3] + 1);
  return static_cast<int>(std::min<uint64_t>(r, 100));
}

TEST_F(AdaptiveQuant, DetailRatio) {
  struct Case {
    const char* what;
    int w, h, amplitude;
    bool gradient;
  };
  const Case cases[] = {
      {"flat", 4, 3, 0, false},
      {"gradient", 4, 3, 0, true},
      {"mild noise", 6, 4, 3, true},
      {"1080p strong noise", 120, 68, 120, false},  // energies beyond 32 bits
      {"1080p gradient with mild noise", 120, 68, 4, true},
  };
  AqMap map;
  for (const Case& c : cases) {
    Plane<uint8_t> plane(c.w, c.h);
    uint32_t seed = 3;
    for (int y = 0; y < c.h * 16; ++y) {
      for (int x = 0; x < c.w * 16; ++x) {
        // In the 1080p case the ramp reaches 255 at x = 215 on the first line, so most of that
        // picture is clamped to flat white.
        int v = c.gradient ? 40 + x + y / 2 : 128;
        if (c.amplitude) v += static_cast<int>(lcg(&seed) % (2 * c.amplitude + 1)) - c.amplitude;
        *plane.at(x, y) = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
    // The picture size changes with each case, so the map is created and destroyed inside the
    // loop.
    ASSERT_EQ(aq_create_map(&map, &params_, c.w, c.h, plane.stride), 0);
    CodingPicture pic = picture_of(kPictureP, plane.at(0, 0), nullptr);
    // The ratio starts at 0 in picture_of, and with the last argument 0 it must still read 0. The
    // same picture is then measured with 1.
    aq_measure_detail_ratio(&map, &pic, 0);
    EXPECT_EQ(pic.detail_ratio, 0) << c.what << ": no measuring without grain optimisation";
    aq_measure_detail_ratio(&map, &pic, 1);
    uint64_t largest = 0;
    EXPECT_EQ(pic.detail_ratio, reference_ratio(plane, &largest)) << c.what;
    if (c.amplitude == 0 && !c.gradient) {
      EXPECT_EQ(pic.detail_ratio, 1) << "no energy anywhere: (0 + 1) / (0 + 1)";
    }
    if (c.amplitude >= 100) {
      // Proves that this case really leaves the 32-bit range. There are 240 * 136 = 32640 blocks,
      // so a mean square above about 131,600 for one coefficient is enough.
      EXPECT_GT(largest, uint64_t{UINT32_MAX}) << c.what;
      EXPECT_EQ(pic.detail_ratio, 100) << c.what;
    }
    aq_destroy_map(&map);
  }
}

}  // namespace
