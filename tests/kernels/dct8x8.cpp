// The 8x8 analysis transform pair and the coefficient activity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "kernels/dct8x8.h"

namespace {

template <typename T>
int max_round_trip_error(const T* block, int stride) {
  int16_t coef[64];
  T out[64];
  if constexpr (sizeof(T) == 1) {
    dct8x8_fwd_c(block, coef, stride);
    dct8x8_inv_c(out, coef, 8);
  } else {
    dct8x8_fwd_hbd_c(block, coef, stride, 1023);
    dct8x8_inv_hbd_c(out, coef, 8, 1023);
  }
  int worst = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      worst = std::max(worst, std::abs(int(out[8 * y + x]) - int(block[stride * y + x])));
  return worst;
}

TEST(Dct8x8, FlatBlocksHaveOnlyDcAndComeBackExactly) {
  struct Case {
    int value;
    int dc;  // -1: not a worked value
  } cases[] = {{1, 7}, {128, 910}, {255, 1813}, {0, 0}, {37, -1}};
  for (const auto& c : cases) {
    uint8_t b[64];
    int16_t coef[64];
    for (auto& s : b) s = uint8_t(c.value);
    dct8x8_fwd_c(b, coef, 8);
    if (c.dc >= 0) {
      EXPECT_EQ(coef[0], c.dc) << c.value;
    }
    for (int i = 1; i < 64; ++i) EXPECT_EQ(coef[i], 0) << c.value << " at " << i;
    uint8_t out[64];
    dct8x8_inv_c(out, coef, 8);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], c.value);
  }
  // Every flat block of up to 10 bits.
  for (int value = 0; value <= 1023; ++value) {
    uint16_t b[64];
    int16_t coef[64];
    for (auto& s : b) s = uint16_t(value);
    dct8x8_fwd_hbd_c(b, coef, 8, 1023);
    for (int i = 1; i < 64; ++i) ASSERT_EQ(coef[i], 0) << value << " at " << i;
    uint16_t out[64];
    dct8x8_inv_hbd_c(out, coef, 8, 1023);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], value) << value;
  }
}

// Digests of the transform outputs of fixed pseudo-random blocks, computed by an independent
// evaluation of the transform formulas. Every rounding offset and scale factor of the forward
// transform, every weight of the activity and every term of the inverse shows in them: 128
// blocks per depth are enough for a change of 1 in any offset or weight to alter a digest.
struct Digest {
  uint64_t h = 1469598103934665603u;
  void add(int32_t v) { h = (h ^ static_cast<uint32_t>(v)) * 1099511628211u; }
};

TEST(Dct8x8, KnownAnswersOfPseudoRandomBlocks) {
  struct Case {
    const char* what;
    int max;
    uint32_t seed;
    uint64_t forward, inverse, activity;  // activity: 8-bit only
  } cases[] = {
      {"8-bit", 255, 0x8008, 0xdd8e6e804cd4a3b7u, 0x1d7dd5d21334eff3u, 0x82ac66447661f5c8u},
      {"10-bit", 1023, 0x1010, 0x54750ae5150d8bf6u, 0x5e5d4400177da1f3u, 0},
  };
  for (const auto& c : cases) {
    uint32_t x = c.seed;
    Digest fwd, inv, act;
    for (int n = 0; n < 128; ++n) {
      uint8_t b8[16 * 8];
      uint16_t b16[16 * 8];
      for (int i = 0; i < 64; ++i) {
        x = x * 1103515245u + 12345u;
        const int v = int((x >> 16) & 0x7fff) % (c.max + 1);
        b8[16 * (i / 8) + i % 8] = uint8_t(v);
        b16[16 * (i / 8) + i % 8] = uint16_t(v);
      }
      int16_t coef[64];
      if (c.max == 255) {
        act.add(int32_t(coef_activity_c(b8)));
        dct8x8_fwd_c(b8, coef, 16);
      } else {
        dct8x8_fwd_hbd_c(b16, coef, 16, uint16_t(c.max));
      }
      for (int16_t v : coef) fwd.add(v);
      if (c.max == 255)
        dct8x8_inv_c(b8, coef, 16);
      else
        dct8x8_inv_hbd_c(b16, coef, 16, uint16_t(c.max));
      for (int i = 0; i < 64; ++i)
        inv.add(c.max == 255 ? b8[16 * (i / 8) + i % 8] : b16[16 * (i / 8) + i % 8]);
    }
    EXPECT_EQ(fwd.h, c.forward) << c.what;
    EXPECT_EQ(inv.h, c.inverse) << c.what;
    if (c.max == 255) {
      EXPECT_EQ(act.h, c.activity) << c.what;
    }
  }
}

TEST(Dct8x8, RoundTripStaysClose) {
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> any8(0, 255), any10(0, 1023), bit(0, 1);
  for (int round = 0; round < 2000; ++round) {
    uint8_t b[16 * 8];
    uint16_t b16[16 * 8];
    for (int i = 0; i < 128; ++i) {
      b[i] = uint8_t(any8(rng));
      b16[i] = uint16_t(any10(rng));
    }
    // Nearly every random block comes back within 1; a few samples in a thousand blocks are 2
    // off, which is the bound for any block.
    ASSERT_LE(max_round_trip_error(b, 16), 2) << "random 8-bit block " << round;
    ASSERT_LE(max_round_trip_error(b16, 16), 2) << "random 10-bit block " << round;
    for (int i = 0; i < 128; ++i) {
      b[i] = bit(rng) ? 255 : 0;
      b16[i] = bit(rng) ? 1023 : 0;
    }
    ASSERT_LE(max_round_trip_error(b, 16), 2) << "extreme 8-bit block " << round;
    ASSERT_LE(max_round_trip_error(b16, 16), 2) << "extreme 10-bit block " << round;
  }
}

TEST(Dct8x8, CoefficientOrderFollowsTheFrequencies) {
  // Identical rows: only horizontal frequencies (indices 8u); identical columns: only vertical
  // frequencies (indices 0..7).
  uint8_t rows_same[64], cols_same[64];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      rows_same[8 * y + x] = uint8_t(x * 29 + (x & 1) * 40);
      cols_same[8 * y + x] = uint8_t(y * 29 + (y & 1) * 40);
    }
  int16_t c1[64], c2[64];
  dct8x8_fwd_c(rows_same, c1, 8);
  dct8x8_fwd_c(cols_same, c2, 8);
  int nonzero1 = 0, nonzero2 = 0;
  for (int i = 0; i < 64; ++i) {
    if (i % 8 != 0) {
      EXPECT_EQ(c1[i], 0) << i;
    }
    if (i >= 8) {
      EXPECT_EQ(c2[i], 0) << i;
    }
    nonzero1 += c1[i] != 0 && i != 0;
    nonzero2 += c2[i] != 0 && i != 0;
  }
  EXPECT_GT(nonzero1, 0);
  EXPECT_GT(nonzero2, 0);
}

TEST(Dct8x8, InverseClips) {
  int16_t coef[64] = {};
  uint8_t out[8 * 12];
  uint16_t out16[8 * 12];
  for (auto& s : out) s = 7;
  coef[0] = 2000;
  dct8x8_inv_c(out, coef, 12);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) ASSERT_EQ(out[12 * y + x], x < 8 ? 255 : 7);
  coef[0] = -100;
  dct8x8_inv_c(out, coef, 12);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out[12 * y + x], 0);
  coef[0] = 7275;  // a flat 1023 block: 12 x 7275 needs more than 16 bits
  dct8x8_inv_hbd_c(out16, coef, 12, 1023);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out16[12 * y + x], 1023);
  dct8x8_inv_hbd_c(out16, coef, 12, 511);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out16[12 * y + x], 511);
}

TEST(CoefActivity, WorkedValues) {
  struct Case {
    const char* what;
    int (*sample)(int x, int y);
    uint32_t expect;
  } cases[] = {
      {"flat", [](int, int) { return 140; }, 0},
      {"checkerboard 0/255", [](int x, int y) { return ((x + y) & 1) * 255; }, 25003},
      {"horizontal ramp 0..210", [](int x, int) { return 30 * x; }, 822},
      {"one sample off by one: AC within -3..3", [](int x, int y) { return x == 3 && y == 5 ? 101 : 100; },
       0},
  };
  for (const auto& c : cases) {
    uint8_t b[16 * 8];
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) b[16 * y + x] = x < 8 ? uint8_t(c.sample(x, y)) : 255;
    EXPECT_EQ(coef_activity_c(b), c.expect) << c.what;
  }
}

}  // namespace
