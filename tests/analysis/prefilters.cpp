// Source prefilters on small synthetic macroblocks: black clip by level, the denoise shrink rule
// and its effect on a block, and the DCT energy measure, for 8-bit and 16-bit samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "analysis/prefilters.h"
#include "kernels/dct8x8.h"
#include "kernels/dispatch.h"

namespace {

template <typename T>
void clip(std::vector<T>& y, int32_t level) {
  std::vector<T> cb(256, T(7)), cr(256, T(9));
  if constexpr (sizeof(T) == 1)
    mb_clip_black_level(y.data(), cb.data(), cr.data(), level);
  else
    mb_clip_black_level_hbd(y.data(), cb.data(), cr.data(), level);
  // Chroma is handed over but never changed.
  EXPECT_TRUE(std::all_of(cb.begin(), cb.end(), [](T v) { return v == 7; }));
  EXPECT_TRUE(std::all_of(cr.begin(), cr.end(), [](T v) { return v == 9; }));
}

template <typename T>
void black_clip_cases() {
  // Levels up to 16 change nothing; 17..29 clip every sample at or below the level.
  std::vector<T> ramp(256);
  for (int i = 0; i < 256; ++i) ramp[i] = T(i % 64);
  for (int32_t level : {-5, 0, 16}) {
    std::vector<T> y = ramp;
    clip(y, level);
    EXPECT_EQ(y, ramp) << level;
  }
  for (int32_t level : {17, 20, 29}) {
    std::vector<T> y = ramp;
    clip(y, level);
    for (int i = 0; i < 256; ++i)
      EXPECT_EQ(y[i], ramp[i] <= level ? 16 : ramp[i]) << level << " " << i;
  }
  {
    std::vector<T> y(256, T(100));
    y[5] = 18;
    y[6] = 21;
    y[7] = 20;
    clip(y, 20);
    EXPECT_EQ(y[5], 16);
    EXPECT_EQ(y[6], 21);
    EXPECT_EQ(y[7], 16);
  }
  // From 30 on only dark samples with at least four dark neighbours inside the block.
  {
    std::vector<T> y(256, T(200));
    auto at = [&](int r, int c) -> T& { return y[16 * r + c]; };
    at(3, 3) = 25;  // isolated: stays
    for (int r = 8; r < 12; ++r)
      for (int c = 8; c < 12; ++c) at(r, c) = 35;  // dark 4x4 area
    // Top edge sample with three dark neighbours inside the block: stays.
    at(0, 5) = 30;
    at(0, 4) = 200;
    at(0, 6) = 30;
    at(1, 4) = 30;
    at(1, 5) = 30;
    const std::vector<T> before = y;
    clip(y, 40);
    EXPECT_EQ(at(3, 3), 25);
    // Corners of the dark area have 3 dark neighbours, the edges 5, the inside 8.
    for (int r = 8; r < 12; ++r)
      for (int c = 8; c < 12; ++c) {
        const bool corner = (r == 8 || r == 11) && (c == 8 || c == 11);
        EXPECT_EQ(at(r, c), corner ? 35 : 16) << r << " " << c;
      }
    EXPECT_EQ(at(0, 5), 30);  // neighbours (0,6), (1,4), (1,5): three
    // (1,5) has (0,5), (0,6), (1,4) dark: three as well; marks come from the block before any
    // change, so the result does not depend on the scan order.
    EXPECT_EQ(at(1, 5), 30);
    EXPECT_EQ(at(0, 6), 30);
    for (int i = 0; i < 256; ++i) {
      if (before[i] > 40) {
        EXPECT_EQ(y[i], before[i]);
      }
    }
  }
  {
    // A wholly dark block: every sample has at least three neighbours; corners exactly three.
    std::vector<T> y(256, T(33));
    clip(y, 40);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        const bool corner = (r == 0 || r == 15) && (c == 0 || c == 15);
        EXPECT_EQ(y[16 * r + c], corner ? 33 : 16) << r << " " << c;
      }
  }
}

TEST(BlackClip, Levels8Bit) { black_clip_cases<uint8_t>(); }
TEST(BlackClip, Levels16Bit) { black_clip_cases<uint16_t>(); }

TEST(Denoise, ShrinkRule) {
  struct Case {
    int32_t c, f, s, want;
  } cases[] = {
      {2, 1, 1, 2},   {-2, 1, 1, -1}, {1, 1, 1, 0},   {-1, 1, 1, 0},  {5, 7, 10, 1},
      {-5, 7, 10, 0}, {0, 3, 50, 0},  {200, 1, 1, 200}, {-200, 7, 100, -199},  // negative values move towards 0
      {32767, 7, 100, 32767}, {-32768, 7, 100, -32767},
      {3, 0, 100, 3},  // f 0 does not occur for AC, the rule still holds
      {4, 2, -7, 4},   // a negative strength counts as 0
  };
  for (const Case& k : cases)
    EXPECT_EQ(mb_denoise_shrink(k.c, k.f, k.s), k.want) << k.c << " " << k.f << " " << k.s;
  // The threshold grows with f^2: a coefficient that survives at a low frequency is removed at
  // a high one.
  EXPECT_EQ(mb_denoise_shrink(12, 1, 100), 11);
  EXPECT_EQ(mb_denoise_shrink(12, 7, 100), 3);
}

template <typename T>
void denoise(T* block, int32_t stride, int32_t strength, uint16_t max) {
  if constexpr (sizeof(T) == 1)
    mb_denoise_8x8(block, stride, strength);
  else
    mb_denoise_8x8_hbd(block, stride, strength, max);
}

template <typename T>
void denoise_cases(uint16_t max) {
  eng_install_kernels(0);
  const int scale = max / 255;
  // A flat block keeps its value (only the DC coefficient is non-zero).
  std::vector<T> flat(8 * 8, T(77 * scale));
  denoise(flat.data(), 8, 100, max);
  EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [&](T v) { return v == 77 * scale; }));

  // Low-amplitude noise on a flat block is pulled towards the mean; a strong edge in the same
  // block survives. Blocks live inside a wider buffer (stride 16) whose other samples stay.
  std::mt19937 rng(3);
  std::vector<T> buf(16 * 8, T(5));
  auto px = [&](int r, int c) -> T& { return buf[16 * r + c]; };
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) px(r, c) = T((120 + int(rng() % 5) - 2) * scale);
  auto spread = [&] {
    int lo = 1 << 20, hi = 0;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) lo = std::min<int>(lo, px(r, c)), hi = std::max<int>(hi, px(r, c));
    return hi - lo;
  };
  const int noisy = spread();
  denoise(buf.data(), 16, 100, max);
  EXPECT_LT(spread(), noisy);
  for (int r = 0; r < 8; ++r)
    for (int c = 8; c < 16; ++c) EXPECT_EQ(px(r, c), 5);

  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) px(r, c) = T((c < 4 ? 30 : 220) * scale);
  denoise(buf.data(), 16, 1, max);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      EXPECT_NEAR(px(r, c), (c < 4 ? 30 : 220) * scale, 2 * scale) << r << " " << c;

  // The inverse clips to the sample range.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) px(r, c) = T(((r + c) & 1) ? max : 0);
  denoise(buf.data(), 16, 1, max);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) EXPECT_LE(px(r, c), max);
}

TEST(Denoise, Block8Bit) { denoise_cases<uint8_t>(255); }
TEST(Denoise, Block10Bit) { denoise_cases<uint16_t>(1020); }

TEST(Denoise, SixteenBitTwinMatchesOnEightBitValues) {
  eng_install_kernels(0);
  std::mt19937 rng(9);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<uint8_t> a(64);
    std::vector<uint16_t> b(64);
    for (int i = 0; i < 64; ++i) b[i] = a[i] = uint8_t(rng());
    const int32_t strength = int32_t(rng() % 101);
    mb_denoise_8x8(a.data(), 8, strength);
    mb_denoise_8x8_hbd(b.data(), 8, strength, 255);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(a[i], b[i]) << trial << " " << i;
  }
}

TEST(DctEnergy, FlatStripesAndBitDepths) {
  eng_install_kernels(0);
  std::vector<uint8_t> mb(256, 90);
  std::vector<uint16_t> mb16(256, 360);
  // A flat block has only its DC coefficient.
  EXPECT_GT(mb_measure_dct_energy(mb.data(), 0), 0u);
  EXPECT_EQ(mb_measure_dct_energy(mb.data(), 1), 0u);
  EXPECT_EQ(mb_measure_dct_energy(mb.data(), 4), 0u);
  EXPECT_EQ(mb_measure_dct_energy_hbd(mb16.data(), 1, 1023), 0u);
  // Samples that vary along one direction only have coefficients in the first row or column,
  // which k = 1 leaves out; k = 0 counts them.
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) mb[16 * r + c] = uint8_t(c * 13);
  EXPECT_EQ(mb_measure_dct_energy(mb.data(), 1), 0u);
  EXPECT_GT(mb_measure_dct_energy(mb.data(), 0), 0u);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) mb[16 * r + c] = uint8_t(r * 11);
  EXPECT_EQ(mb_measure_dct_energy(mb.data(), 1), 0u);
  // A checkerboard has energy in the high frequencies, more for a lower k, none from k = 8.
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) mb[16 * r + c] = ((r + c) & 1) ? 200 : 40;
  const uint32_t e1 = mb_measure_dct_energy(mb.data(), 1);
  const uint32_t e4 = mb_measure_dct_energy(mb.data(), 4);
  EXPECT_GT(e1, 0u);
  EXPECT_GE(e1, e4);
  EXPECT_EQ(mb_measure_dct_energy(mb.data(), 8), 0u);
  EXPECT_EQ(mb_measure_dct_energy(mb.data(), 30), 0u);
  // The energy is the sum of the squared coefficients of the transform the denoiser uses.
  int16_t coef[64];
  dct8x8_fwd_c(mb.data() + 8, coef, 16);
  uint64_t want = 0;
  for (int u = 2; u < 8; ++u)
    for (int v = 2; v < 8; ++v) want += uint64_t(coef[8 * u + v] * coef[8 * u + v]);
  EXPECT_EQ(mb_measure_dct_energy(mb.data() + 8, 2), want);
  // The 16-bit twin gives the same value on the same samples.
  for (int i = 0; i < 256; ++i) mb16[i] = mb[i];
  EXPECT_EQ(mb_measure_dct_energy_hbd(mb16.data(), 1, 1023), e1);
}

}  // namespace
