// Shared rounding and saturating conversion helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/rounding.h"

namespace {
// EXPECT_EQ can't confirm a NaN result, because NaN compares unequal to itself, so the
// double-returning helper is checked with std::isnan instead.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// Ties go to the even neighbour: 900900.5 falls to 900900 while 1126125.5 rises to 1126126. The
// last input is 2^52 + 1, where doubles have no fraction bits left, so it must come back
// unchanged.
TEST(Rounding, HalfEven) {
  const struct {
    double in, out;
  } cases[] = {{900900.5, 900900}, {1126125.5, 1126126}, {0.5, 0},   {1.5, 2},     {2.5, 2},
               {-0.5, 0},          {-1.5, -2},           {-2.5, -2}, {2.4999, 2}, {2.5001, 3},
               {-2.6, -3},         {7.0, 7},             {4503599627370497.0, 4503599627370497.0}};
  for (const auto& c : cases) EXPECT_EQ(rnd_half_even(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(rnd_half_even(kNaN)));
  EXPECT_EQ(rnd_half_even(kInf), kInf);
}

// The half variants agree with adding 0.5 before the named rounding. For -2.7 the sum is -2.2, so
// both give -2, while plain half-even gives -3. For 900900.0 the sum 900900.5 still gives 900900
// either way.
TEST(Rounding, SaturatingConversions) {
  const struct {
    double in;
    int32_t trunc, trunc_half, even, even_half;
  } cases[] = {
      {2.5, 2, 3, 2, 3},
      {3.5, 3, 4, 4, 4},
      {900900.0, 900900, 900900, 900900, 900900},
      {-2.5, -2, -2, -2, -2},
      {-2.7, -2, -2, -3, -2},
      {3e9, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
      {-3e9, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
      {2147483647.9, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
      {kNaN, 0, 0, 0, 0},
      {kInf, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
      {-kInf, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rnd_trunc_i32(c.in), c.trunc) << c.in;
    EXPECT_EQ(rnd_trunc_half_i32(c.in), c.trunc_half) << c.in;
    EXPECT_EQ(rnd_even_i32(c.in), c.even) << c.in;
    EXPECT_EQ(rnd_even_half_i32(c.in), c.even_half) << c.in;
  }
  EXPECT_EQ(rnd_trunc_u32(-1.0), 0u);
  EXPECT_EQ(rnd_trunc_u32(5e9), UINT32_MAX);
  EXPECT_EQ(rnd_trunc_u32(4294967295.5), UINT32_MAX);
  EXPECT_EQ(rnd_trunc_u32(kNaN), 0u);
  EXPECT_EQ(rnd_trunc_i64(1e19), INT64_MAX);
  EXPECT_EQ(rnd_trunc_i64(-1e19), INT64_MIN);
  // This is 2^63, one above INT64_MAX. INT64_MAX has no exact double, so the limit has to be
  // caught before the cast, which would be undefined here.
  EXPECT_EQ(rnd_trunc_i64(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(rnd_trunc_i64(-12345.9), -12345);
  EXPECT_EQ(rnd_trunc_i64(kNaN), 0);
  EXPECT_EQ(rnd_sat_i32(int64_t{1} << 40), INT32_MAX);
  EXPECT_EQ(rnd_sat_i32(-(int64_t{1} << 40)), INT32_MIN);
  EXPECT_EQ(rnd_sat_i32(-7), -7);
  // The third argument is returned for a zero divisor. INT64_MIN / -1 has no 64-bit result and
  // saturates, and other quotients truncate toward zero, so -7 / 2 is -3.
  EXPECT_EQ(rnd_div_or(7, 0, -1), -1);
  EXPECT_EQ(rnd_div_or(INT64_MIN, -1, 0), INT64_MAX);
  EXPECT_EQ(rnd_div_or(-7, 2, 0), -3);
}

// The product is rounded to single precision: 360000 x 1250000 is 4.5e11 exactly in double
// but 449999994880 in float; the quotient is formed in single precision as well
// (4999999.94 rounds to the float 5000000).
TEST(Rounding, SinglePrecisionProduct) {
  EXPECT_EQ(rnd_f32_product(360000, 1250000), 449999994880.0f);
  EXPECT_NE(static_cast<double>(rnd_f32_product(360000, 1250000)), 360000.0 * 1250000.0);
  EXPECT_EQ(rnd_f32_mul_div_trunc_i32(360000, 1250000, 90000), 5000000);
  EXPECT_EQ(rnd_f32_mul_div_trunc_i32(360000, 1000000, 90000), 4000000);
  EXPECT_EQ(rnd_f32_mul_div_trunc_i32(360000, INT32_MAX, 90000), INT32_MAX);  // saturates
  // A zero divisor yields 0, not a saturated infinity.
  EXPECT_EQ(rnd_f32_mul_div_trunc_i32(360000, 125000, 0), 0);
}
