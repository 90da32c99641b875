// Block copy, bi-prediction average and weighted prediction: known answers, the standard's
// equations, and exact extents of every write. Each check runs over every version of a table.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel_test_support.h"
#include "kernels/copy.h"
#include "kernels/weight.h"

namespace {

// Drives block copy, averaging and weighting kernels through tables with one row per version, so
// the C and SSE2 code face the same inputs and expectations. Expected values come from scalar
// reference formulas, constants or the source pattern, not from the C kernels. Stray writes show
// up as changed samples beyond the block width, or through the guard check where a buffer is
// exactly as large as the output. The generic average is the exception to the tables: its test
// calls the C functions directly.
struct CopyVersion {
  const char* name;
  const CopyTable* t8;
  const CopyHbdTable* t16;
};
const CopyVersion kCopyVersions[] = {
    {"c", &copy_table_c, &copy_hbd_table_c},
    {"sse2", &copy_table_sse2, &copy_hbd_table_sse2},
};

// Block kernels weight samples in place, while row kernels read a source and write a separate
// destination. The 16-bit weighting kernels also take the largest sample value, because one
// function serves several bit depths.
struct WeightVersion {
  const char* name;
  const WpBlockTable* blk8;
  const WpBlockHbdTable* blk16;
  WpRowFn row8;
  WpRowHbdFn row16;
  RowAbsSumFn sum8;
  RowAbsSumHbdFn sum16;
};
const WeightVersion kWeightVersions[] = {
    {"c", &wp_block_table_c, &wp_block_hbd_table_c, wp_row_c, wp_row_hbd_c, row_abs_sum_c,
     row_abs_sum_hbd_c},
    {"sse2", &wp_block_table_sse2, &wp_block_hbd_table_sse2, wp_row_sse2, wp_row_hbd_sse2,
     row_abs_sum_sse2, row_abs_sum_hbd_sse2},
};

// The bi-prediction average of ITU-T H.264 8.4.2.3.1.
int default_weighted_avg(int a, int b) { return (a + b + 1) >> 1; }

// Explicit weighted sample prediction of ITU-T H.264 8.4.2.3.2 for one list.
int explicit_weighted(int x, int w, int o, int log_wd, int max) {
  int v;
  // Without a denominator there is nothing to round, and the shift by log_wd - 1 would be
  // negative, which is undefined. Otherwise x 201, w 16, o 3, log_wd 5 gives (3216 + 16) >> 5 =
  // 101, then 104 with the offset.
  if (log_wd >= 1)
    v = ((x * w + (1 << (log_wd - 1))) >> log_wd) + o;
  else
    v = x * w + o;
  // Clipping comes last, after the offset, so an offset can still push a value out of range or
  // bring it back in.
  return v < 0 ? 0 : (v > max ? max : v);
}

// The callers pass hi = lo + 1, so the rounded average must be hi, while a truncating average
// would return lo: for 254 and 255, (254 + 255 + 1) >> 1 = 255.
template <typename T, typename Table>
void check_average_known_answers(const char* name, const Table* t, int lo, int hi) {
  // Average of lo and hi (adjacent values) rounds up; every width, in place and out of place.
  for (int wc = 0; wc < 3; ++wc) {
    // Table index 0, 1 or 2 selects width 4, 8 or 16.
    const int w = 4 << wc;
    kt::Buffer<T> a(16 * 16), b(16 * 16), d(16 * 16);
    a.fill(T(lo));
    b.fill(T(hi));
    t->width[wc].bi_average(d.data(), a.data(), b.data(), 16, 16, 16);
    // The in-place call must come second, because it overwrites the input that the first call
    // reads.
    t->width[wc].bi_average(a.data(), a.data(), b.data(), 16, 16, 16);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        if (x < w) {
          ASSERT_EQ(d[16 * y + x], T(hi)) << name << " w" << w;
          ASSERT_EQ(a[16 * y + x], T(hi)) << name << " in place w" << w;
        } else {
          // Nothing here fills d, so this check relies on a new kt::Buffer holding 0x5a in each
          // sample.
          ASSERT_EQ(d[16 * y + x], T(0x5a)) << name << " w" << w << " wrote beyond the width";
          ASSERT_EQ(a[16 * y + x], T(lo)) << name << " w" << w << " wrote beyond the width";
        }
      }
  }
}

TEST(BlockCopy, AverageKnownAnswers) {
  for (const auto& v : kCopyVersions) {
    check_average_known_answers<uint8_t>(v.name, v.t8, 0, 1);
    // The sum at the top of the range no longer fits in 8 bits, so an average that wraps its
    // intermediate result fails here.
    check_average_known_answers<uint8_t>(v.name, v.t8, 254, 255);
    check_average_known_answers<uint16_t>(v.name, v.t16, 1022, 1023);
  }
}

TEST(BlockCopy, AverageFollowsTheStandardForEveryPair) {
  // Every pair of 8-bit values, and every pair of 10-bit values at a stride of 4 in b.
  for (const auto& v : kCopyVersions) {
    kt::Buffer<uint8_t> a(256 * 16), b(256 * 16), d(256 * 16);
    for (int i = 0; i < 256 * 16; ++i) {
      // Each row of 16 samples holds one value of a, so the 256 rows cover all 8-bit values.
      a[i] = uint8_t(i / 16);
      b[i] = uint8_t(i % 16 * 16);
    }
    for (int shift = 0; shift < 16; ++shift) {
      // Column x holds 16 * x + shift, so over the 16 shifts each row of a meets all 256 values of
      // b; column 2 at shift 3 holds 35.
      for (int i = 0; i < 256 * 16; ++i) b[i] = uint8_t(i % 16 * 16 + shift);
      v.t8->width[2].bi_average(d.data(), a.data(), b.data(), 16, 16, 256);
      for (int i = 0; i < 256 * 16; ++i)
        ASSERT_EQ(d[i], default_weighted_avg(a[i], b[i])) << v.name << " " << i;
    }
    kt::Buffer<uint16_t> a16(1024 * 16), b16(1024 * 16), d16(1024 * 16);
    for (int shift = 0; shift < 64; ++shift) {
      for (int i = 0; i < 1024 * 16; ++i) {
        a16[i] = uint16_t(i / 16);
        // Here the columns are 64 apart, so 64 shifts are needed to reach all 1024 values, the
        // last being 15 * 64 + 63 = 1023.
        b16[i] = uint16_t((i % 16 * 64 + shift) & 1023);
      }
      v.t16->width[2].bi_average(d16.data(), a16.data(), b16.data(), 16, 16, 1024);
      for (int i = 0; i < 1024 * 16; ++i)
        ASSERT_EQ(d16[i], default_weighted_avg(a16[i], b16[i])) << v.name << " " << i;
    }
  }
}

template <typename T, typename Table>
void check_copy_extents(const char* name, const Table* t) {
  // Strided copies of 4, 8 and 16 rows into a 32-stride area write exactly rows x W samples;
  // packed copies write exactly W x W.
  for (int wc = 0; wc < 3; ++wc) {
    const int w = 4 << wc;
    for (int rows : {4, 8, 16}) {
      kt::Buffer<T> src(32 * 32), dst(32 * 32);
      for (int i = 0; i < 32 * 32; ++i) src[i] = T(i * 37 + 11);
      dst.fill(T(0x77));
      // Starting 3 samples into the source makes it unaligned, so a strided copy may not assume an
      // aligned source.
      t->width[wc].strided(dst.data(), src.data() + 3, 32, 32, rows);
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
          const T expect = (y < rows && x < w) ? src[32 * y + x + 3] : T(0x77);
          ASSERT_EQ(dst[32 * y + x], expect) << name << " w" << w << " rows " << rows;
        }
    }
    // The packed form takes no strides, so its rows lie back to back. The buffers have no spare
    // samples, which is why stray writes are looked for in the guard.
    kt::Buffer<T> src(w * w), dst(w * w);
    for (int i = 0; i < w * w; ++i) src[i] = T(i * 13 + 5);
    t->width[wc].packed(dst.data(), src.data());
    for (int i = 0; i < w * w; ++i) ASSERT_EQ(dst[i], src[i]) << name << " packed w" << w;
    ASSERT_TRUE(dst.guard_intact()) << name << " packed w" << w;
  }
}

TEST(BlockCopy, CopiesWriteExactlyTheirBlock) {
  for (const auto& v : kCopyVersions) {
    check_copy_extents<uint8_t>(v.name, v.t8);
    check_copy_extents<uint16_t>(v.name, v.t16);
  }
}

TEST(BlockCopy, GenericAverageServesAnyWidthAndIgnoresEmptyBlocks) {
  uint8_t a[5 * 3], b[5 * 3], d[5 * 3];
  uint16_t a16[5 * 3], b16[5 * 3], d16[5 * 3];
  for (int i = 0; i < 15; ++i) {
    a[i] = uint8_t(i * 17);
    b[i] = uint8_t(255 - i);
    a16[i] = uint16_t(i * 68);
    b16[i] = uint16_t(1023 - i);
    d[i] = 9;
    d16[i] = 9;
  }
  // Calls with a zero or negative dimension must write nothing. They run before the real averages,
  // while a 9 in each element still proves that.
  copy_wxh_avg_c(d, a, b, 0, 3, 5, 5);
  copy_wxh_avg_c(d, a, b, 3, 0, 5, 5);
  copy_wxh_avg_hbd_c(d16, a16, b16, 3, -1, 5, 5);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(d[i] == 9 && d16[i] == 9);
  copy_wxh_avg_c(d, a, b, 3, 3, 5, 5);
  copy_wxh_avg_hbd_c(d16, a16, b16, 3, 3, 5, 5);
  for (int i = 0; i < 15; ++i) {
    // The stride is 5 and the width 3, so columns 3 and 4 of each row must keep their 9. Element 0
    // becomes (0 + 255 + 1) >> 1 = 128.
    const bool inside = i % 5 < 3;
    EXPECT_EQ(d[i], inside ? default_weighted_avg(a[i], b[i]) : 9);
    EXPECT_EQ(d16[i], inside ? default_weighted_avg(a16[i], b16[i]) : 9);
  }
}

// Weighted prediction: known answers of the weighted block and row, for both depths.
TEST(WeightedPrediction, KnownAnswers) {
  // r is the rounding term added before the shift by s: half the divisor, or 0 when s is 0. In the
  // unclipped 10-bit case, 1023 * 127 + 64 = 129985, and shifting by 7 gives 1015; the product
  // needs more than 16 bits.
  struct Case {
    const char* what;
    int w, o, r, s;
    int max;     // largest sample value of the depth
    int sample;  // every input sample
    int expect;
  } cases[] = {
      {"unit weight", 32, 0, 16, 5, 255, 173, 173},
      {"unit weight 10-bit", 32, 0, 16, 5, 1023, 1001, 1001},
      {"weight 0 offset 40", 0, 40, 16, 5, 255, 200, 40},
      {"offset -128 clips dark to 0", 32, -128, 16, 5, 255, 100, 0},
      {"weight 127 offset 127 clips to 255", 127, 127, 16, 5, 255, 250, 255},
      {"weight 127 offset 127 clips to 1023", 127, 127, 16, 5, 1023, 1000, 1023},
      {"9-bit clips to 511", 127, 127, 16, 5, 511, 500, 511},
      {"10-bit product above 16 bits", 127, 0, 16, 5, 1023, 1023, 1023},
      {"10-bit product above 16 bits, unclipped", 127, 0, 64, 7, 1023, 1023, 1015},
      {"chroma form adds the offset", 1, -20, 0, 0, 255, 30, 10},
      {"chroma form clips", 1, 100, 0, 0, 255, 200, 255},
      {"half weight", 16, 3, 16, 5, 255, 201, 104},
  };
  for (const auto& v : kWeightVersions)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v.name) + ": " + c.what);
      // The 8-bit kernels take no maximum, so they run just the cases that clip at 255. The 16-bit
      // kernels below run all cases, including those.
      if (c.max == 255) {
        for (int wc = 0; wc < 3; ++wc) {
          kt::Buffer<uint8_t> blk(16 * 16);
          blk.fill(uint8_t(c.sample));
          v.blk8->slot[wc](blk.data(), 16, 16, c.w, c.o, c.r, c.s);
          // Blocks are weighted in place, so columns beyond the width must still hold the input
          // sample.
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
              ASSERT_EQ(blk[16 * y + x], x < (4 << wc) ? c.expect : c.sample);
        }
        kt::Buffer<uint8_t> src(64), dst(64);
        src.fill(uint8_t(c.sample));
        v.row8(src.data(), dst.data(), c.w, c.o, c.r, c.s, 64);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(dst[i], c.expect);
      }
      for (int wc = 0; wc < 3; ++wc) {
        kt::Buffer<uint16_t> blk(16 * 16);
        blk.fill(uint16_t(c.sample));
        v.blk16->slot[wc](blk.data(), 16, 16, c.w, c.o, c.r, c.s, c.max);
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x)
            ASSERT_EQ(blk[16 * y + x], x < (4 << wc) ? c.expect : c.sample);
      }
      kt::Buffer<uint16_t> src(64), dst(64);
      src.fill(uint16_t(c.sample));
      v.row16(src.data(), dst.data(), c.w, c.o, c.r, c.s, 64, c.max);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(dst[i], c.expect);
    }
}

TEST(WeightedPrediction, FollowsTheStandardsFormula) {
  // Every sample value, weights 0..127, log2 denominators 0..7, a spread of offsets; the
  // 16-bit kernels with the maxima of 8, 9 and 10 bits.
  for (const auto& v : kWeightVersions)
    for (int s = 0; s <= 7; ++s)
      for (int w = 0; w <= 127; w += 3)
        for (int o : {-128, -77, -1, 0, 1, 64, 127}) {
          // The kernels receive the rounding term ready made, whereas explicit_weighted derives it
          // from the shift. Both must agree: s 5 gives 16, and s 0 gives 0 without a negative
          // shift.
          const int r = s ? 1 << (s - 1) : 0;
          kt::Buffer<uint8_t> src8(256), dst8(256), blk8(16 * 16);
          for (int i = 0; i < 256; ++i) src8[i] = uint8_t(i);
          v.row8(src8.data(), dst8.data(), w, o, r, s, 256);
          for (int i = 0; i < 256; ++i) blk8[i] = uint8_t(i);
          // A 16 x 16 block holds 256 samples, so one call covers each 8-bit value once. It needs
          // its own copy of the input because it overwrites it.
          v.blk8->slot[2](blk8.data(), 16, 16, w, o, r, s);
          for (int i = 0; i < 256; ++i) {
            const int e = explicit_weighted(i, w, o, s, 255);
            ASSERT_EQ(dst8[i], e) << v.name << " w" << w << " o" << o << " s" << s;
            ASSERT_EQ(blk8[i], e) << v.name << " w" << w << " o" << o << " s" << s;
          }
          for (int bits : {8, 9, 10}) {
            const int max = (1 << bits) - 1;
            kt::Buffer<uint16_t> src(1024), dst(1024), blk(16 * 64);
            // The mask keeps samples within the depth, as the kernels are given max as the largest
            // value; at 8 bits the 1024 samples run through 0..255 four times.
            for (int i = 0; i < 1024; ++i) src[i] = uint16_t(i & max);
            v.row16(src.data(), dst.data(), w, o, r, s, 1024, max);
            for (int i = 0; i < 1024; ++i) blk[i] = uint16_t(i & max);
            // The block is 64 rows of 16 adjacent samples, so it covers the same 1024 inputs as
            // the row call.
            v.blk16->slot[2](blk.data(), 64, 16, w, o, r, s, max);
            for (int i = 0; i < 1024; ++i) {
              const int e = explicit_weighted(i & max, w, o, s, max);
              ASSERT_EQ(dst[i], e) << v.name << " bits " << bits << " w" << w << " s" << s;
              ASSERT_EQ(blk[i], e) << v.name << " bits " << bits << " w" << w << " s" << s;
            }
          }
        }
}

TEST(WeightedPrediction, RowsWriteAndReadExactlyNSamples) {
  for (const auto& v : kWeightVersions)
    for (int n : {8, 16, 24, 40, 56, 64, 72, 360, 520, 1920}) {
      SCOPED_TRACE(std::string(v.name) + " n=" + std::to_string(n));
      kt::Buffer<uint8_t> src8(n, 64, 200), dst8(n);
      kt::Buffer<uint16_t> src16(n, 64, 1000), dst16(n);
      uint32_t sum8 = 0, sum16 = 0, dev8 = 0, dev16 = 0;
      for (int i = 0; i < n; ++i) {
        src8[i] = uint8_t((i * 29) % 256);
        src16[i] = uint16_t((i * 131) % 1024);
        sum8 += src8[i];
        sum16 += src16[i];
        // The operands are promoted to int, so samples below the reference give a negative
        // difference that abs can fold back.
        dev8 += uint32_t(std::abs(src8[i] - 100));
        dev16 += uint32_t(std::abs(src16[i] - 700));
      }
      // A reference of 0 turns the sum of absolute differences into a plain sum. At n = 1920 the
      // total is far above 16 bits, so narrow accumulators would overflow.
      EXPECT_EQ(v.sum8(src8.data(), 0, n), sum8);
      EXPECT_EQ(v.sum16(src16.data(), 0, n), sum16);
      EXPECT_EQ(v.sum8(src8.data(), 100, n), dev8);
      EXPECT_EQ(v.sum16(src16.data(), 700, n), dev16);
      src8.fill(77);
      src16.fill(777);
      // Samples equal to the reference must add nothing. The same constant fill then serves as
      // input to the row kernels below.
      EXPECT_EQ(v.sum8(src8.data(), 77, n), 0u);
      EXPECT_EQ(v.sum16(src16.data(), 777, n), 0u);
      v.row8(src8.data(), dst8.data(), 64, 0, 16, 5, n);
      v.row16(src16.data(), dst16.data(), 64, 0, 16, 5, n, 1023);
      for (int i = 0; i < n; ++i) {
        // (77 * 64 + 16) >> 5 = 154, while the 16-bit row reaches (777 * 64 + 16) >> 5 = 1554 and
        // is clipped to 1023.
        ASSERT_EQ(dst8[i], 154);
        ASSERT_EQ(dst16[i], 1023);
      }
      // The destinations hold exactly n samples, so a kernel that rounds n up to a whole vector
      // would damage the guard.
      EXPECT_TRUE(dst8.guard_intact());
      EXPECT_TRUE(dst16.guard_intact());
    }
}

}  // namespace
