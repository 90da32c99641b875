// The HRD scale search: worked values, the edges of its range, and the agreement of the
// parameter-set derivation's and the settings check's names for it.
#include "common/hrd_scale.h"

#include <gtest/gtest.h>

#include <random>

#include "bitstream/sps_writer.h"
#include "settings/level_hrd_checks.h"

namespace {

TEST(HrdScale, WorkedValuesAndEdges) {
  const struct {
    uint64_t x;
    uint32_t base, shift;
  } cases[] = {
      {1000000, 6, 0},      // 15625: 14 bits
      {40000000, 6, 4},     // 625000: 20 bits, 39062 after four more shifts
      {4000000, 6, 0},      {5000000, 6, 1},  {8000000, 4, 3}, {0, 4, 0}, {0x7FFFFFFF, 4, 11},
      {0xFFFFFFFFu, 6, 10}, {~uint64_t{0}, 6, 42},  // 64 bits: 58 after the base, down to 16
  };
  for (const auto& c : cases) EXPECT_EQ(hrd_scale_shift(c.x, 32, c.base), c.shift) << c.x;
  EXPECT_EQ(hrd_bit_length(0), 0u);
  EXPECT_EQ(hrd_bit_length(255), 8u);
  EXPECT_EQ(hrd_bit_length(256), 9u);
  EXPECT_EQ(hrd_bit_length(~uint64_t{0}), 64u);
}

TEST(HrdScale, OneSearchBehindEveryName) {
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    const int32_t v = static_cast<int32_t>(rng() >> (1 + rng() % 31));  // 0 .. INT32_MAX
    for (uint32_t base : {4u, 6u}) {
      const uint32_t s = hrd_scale_shift(static_cast<uint32_t>(v), 32, base);
      ASSERT_EQ(sps_find_hrd_scale(v, 32, static_cast<int32_t>(base)), static_cast<int32_t>(s)) << v;
      ASSERT_EQ(val_hrd_scale_shift(static_cast<uint32_t>(v), 32, base), s) << v;
      ASSERT_LE(hrd_bit_length(static_cast<uint32_t>(v) >> (base + s)), 16u);
    }
  }
  EXPECT_EQ(sps_find_hrd_scale(-5, 32, 6), 0);
}

}  // namespace
