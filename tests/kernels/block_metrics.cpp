// SAD, SSD, SATD, partition SADs with their minima, and MAD: known answers and independent
// checks, run over every version of each table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "kernels/mad.h"
#include "kernels/metrics.h"
#include "kernels/sad_part.h"
#include "kernels/satd.h"

namespace {

// One implementation of the whole family. The tests loop over the array below, so a new version is
// covered by adding a row there, and it must supply all six tables because they are used without a
// null check.
struct MetricVersion {
  const char* name;
  const MetricTable* sad8;
  const MetricHbdTable* sad16;
  const MetricTable* ssd8;
  const MetricHbdTable* ssd16;
  const MetricTable* satd8;
  const MetricHbdTable* satd16;
};
const MetricVersion kMetricVersions[] = {
    {"c", &sad_table_c, &sad_hbd_table_c, &ssd_table_c, &ssd_hbd_table_c, &satd_table_c,
     &satd_hbd_table_c},
    {"sse2", &sad_table_sse2, &sad_hbd_table_sse2, &ssd_table_sse2, &ssd_hbd_table_sse2,
     &satd_table_sse2, &satd_hbd_table_sse2},
};

// Unlike the metric versions, a partition version may be incomplete: p8 may be empty, and p16 and
// min may be null. Each test has to check a member before it calls through it.
struct PartVersion {
  const char* name;
  std::vector<SadPartFn> p8;  // four slots, or empty
  const SadPartHbdTable* p16;
  PartMinFn min;
};
// Built at run time, not as a constant array, because the choice of the last minimum kernel
// depends on the processor the test runs on.
std::vector<PartVersion> part_versions() {
  std::vector<PartVersion> v;
  v.push_back({"c",
               {sad_part_table_c.get(0), sad_part_table_c.get(1), sad_part_table_c.get(2),
                sad_part_table_c.get(3)},
               &sad_part_hbd_table_c,
               part_min_update_c});
  v.push_back({"sse2",
               {sad_part_sse2_kernels[0], sad_part_sse2_kernels[1], sad_part_sse2_kernels[2],
                sad_part_sse2_kernels[3]},
               &sad_part_hbd_table_sse2,
               part_min_update_sse2});
  // There is no 16-bit table for this version. The SSE4.1 minimum is listed only when the
  // processor has those instructions, since calling it elsewhere would stop the test program with
  // an illegal instruction.
  v.push_back({"mmx",
               {sad_part_mmx_kernels[0], sad_part_mmx_kernels[1], sad_part_mmx_kernels[2],
                sad_part_mmx_kernels[3]},
               nullptr,
               __builtin_cpu_supports("sse4.1") ? part_min_update_sse41 : nullptr});
  return v;
}

struct MadVersion {
  const char* name;
  const MadTable* t8;
  const MadHbdTable* t16;
};
const MadVersion kMadVersions[] = {{"c", &mad_table_c, &mad_hbd_table_c},
                                   {"sse2", &mad_table_sse2, &mad_hbd_table_sse2}};

// Calls one of the three kinds of kernel through a common argument list. The packed kind gets no
// strides or height, so the caller must use a block whose height equals its width; r1 matters only
// to the bi-average kind. Any kind value other than the first two lands on the bi-average.
template <typename T, typename Table>
uint32_t call_metric(const Table* t, int wc, int kind, const T* cur, const T* r0, const T* r1,
                     int cs, int rs, int h) {
  switch (kind) {
    case kBlockPacked: return t->width[wc].packed(cur, r0);
    case kBlockStrided: return t->width[wc].strided(cur, r0, cs, rs, h);
    default: return t->width[wc].bi_average(cur, r0, r1, cs, rs, h);
  }
}

// Blocks of constant value in 16-stride buffers of 32 rows: every kind, width and height.
struct FlatCase {
  const char* what;
  int cur, ref0, ref1;  // constant values; packed and strided kinds use ref0
  uint32_t sad_per_sample, ssd_per_sample;
  // With references 1 and 2 and cur 2, the average (1 + 2 + 1) >> 1 is 2 and the SAD is 0, but the
  // packed and strided kinds compare with ref0 = 1 and would give 1 per sample. Cases without this
  // flag have equal references, so the three kinds agree.
  bool averaged_only;  // the values only make sense for the bi-average kind
};

// Flat blocks make the expected result a per-sample cost times the area: 255 against 0 over 16x16
// gives a SAD of 255 * 256 = 65280 and an SSD of 65025 * 256 = 16646400. The square flag picks
// which per-sample cost applies.
template <typename T, typename Table>
void check_flat(const char* name, const char* metric, const Table* t, const FlatCase& c,
                bool square) {
  kt::Buffer<T> cur(16 * 32), r0(16 * 32), r1(16 * 32);
  cur.fill(T(c.cur));
  r0.fill(T(c.ref0));
  r1.fill(T(c.ref1));
  const uint32_t per = square ? c.ssd_per_sample : c.sad_per_sample;
  for (int wc = 0; wc < 3; ++wc)
    for (int kind = 0; kind < 3; ++kind) {
      if (c.averaged_only && kind != kBlockBiAverage) continue;
      const int w = 4 << wc;
      for (int h : {4, 8, 16}) {
        if (kind == kBlockPacked && h != w) continue;
        // The vector bi-average kernels are only called up to twice the block width here, so width
        // 4 is tried at heights 4 and 8 but not 16. Greater heights are left to the scalar test
        // below.
        if (kind == kBlockBiAverage && h > 2 * w) continue;
        const uint32_t got = call_metric<T>(t, wc, kind, cur.data(), r0.data(), r1.data(), 16,
                                            16, h);
        EXPECT_EQ(got, per * uint32_t(w * h))
            << name << " " << metric << " " << c.what << " slot " << block_slot(wc, kind)
            << " h " << h;
      }
    }
}

TEST(SadSsd, FlatBlockKnownAnswers) {
  const FlatCase cases8[] = {
      {"identical", 77, 77, 77, 0, 0, false},
      {"255 against 0", 255, 0, 0, 255, 65025, false},
      {"0 against 255", 0, 255, 255, 255, 65025, false},
      {"average of 1 and 2 rounds up to 2", 2, 1, 2, 0, 0, true},
      {"cur 1 against the average 2", 1, 1, 2, 1, 1, true},
  };
  const FlatCase cases16[] = {
      {"identical", 777, 777, 777, 0, 0, false},
      {"1023 against 0", 1023, 0, 0, 1023, 1046529, false},
      {"average of 1022 and 1023", 1023, 1022, 1023, 0, 0, true},
  };
  for (const auto& v : kMetricVersions) {
    for (const auto& c : cases8) {
      check_flat<uint8_t>(v.name, "sad", v.sad8, c, false);
      check_flat<uint8_t>(v.name, "ssd", v.ssd8, c, true);
    }
    for (const auto& c : cases16) {
      check_flat<uint16_t>(v.name, "sad", v.sad16, c, false);
      check_flat<uint16_t>(v.name, "ssd", v.ssd16, c, true);
    }
  }
}

TEST(SadSsd, WorkedValues) {
  for (const auto& v : kMetricVersions) {
    SCOPED_TRACE(v.name);
    // SAD against an all-zero reference is the sample sum (slot 6: 256 samples).
    kt::Buffer<uint8_t> cur(256), zero(256);
    zero.fill(0);
    uint32_t sum = 0;
    // The assignment yields the stored byte, so the sum counts the wrapped value: i = 37 gives
    // 262, which is stored and added as 6.
    for (int i = 0; i < 256; ++i) sum += cur[i] = uint8_t(i * 7 + 3);
    EXPECT_EQ(v.sad8->width[2].packed(cur.data(), zero.data()), sum);
    EXPECT_EQ(v.sad8->width[2].strided(cur.data(), zero.data(), 16, 16, 16), sum);

    // Slot 4 of SSD with both strides 8 and h = 2k sums a row of 16k samples.
    for (int k : {1, 5, 120}) {
      // With both strides equal to the width of 8 the rows lie end to end, so 2k rows of 8 are the
      // same samples as one run of 16k. At k = 120 that is 240 rows, far above the ordinary block
      // heights.
      kt::Buffer<uint8_t> a(16 * k), b(16 * k);
      uint32_t row = 0;
      for (int i = 0; i < 16 * k; ++i) {
        a[i] = uint8_t(i * 31);
        b[i] = uint8_t(i * 17 + 9);
        row += uint32_t((a[i] - b[i]) * (a[i] - b[i]));
      }
      EXPECT_EQ(v.ssd8->width[1].strided(a.data(), b.data(), 8, 8, 2 * k), row) << "k " << k;
    }

    // A 16-bit 16 x 32 SAD of 1023 against 0 is 523,776; its SSD 535,822,848.
    kt::Buffer<uint16_t> hi(16 * 32), lo(16 * 32);
    // Here 512 samples of 1023 make the SAD 1023 * 512, eight times what 16 bits can hold, so a
    // kernel that sums in 16-bit lanes must widen in time. Height 32 is also exactly twice the
    // width, the tallest bi-average block used on every version.
    hi.fill(1023);
    lo.fill(0);
    EXPECT_EQ(v.sad16->width[2].strided(hi.data(), lo.data(), 16, 16, 32), 523776u);
    EXPECT_EQ(v.ssd16->width[2].strided(hi.data(), lo.data(), 16, 16, 32), 535822848u);
    EXPECT_EQ(v.sad16->width[2].bi_average(hi.data(), lo.data(), lo.data(), 16, 16, 32),
              523776u);
  }
}

TEST(SadSsd, ScalarTakesAnyHeight) {
  // The scalar kernels are exact for any h >= 1 (also beyond 2W for the bi-average) and give 0
  // for h <= 0.
  std::mt19937 rng(5);
  kt::Buffer<uint8_t> cur(16 * 64), r0(16 * 64), r1(16 * 64), avg(16 * 64);
  kt::fill_pattern(cur.data(), cur.size(), 16, kt::Pattern::kRandom, 255, 0, rng);
  kt::fill_pattern(r0.data(), r0.size(), 16, kt::Pattern::kRandom, 255, 0, rng);
  kt::fill_pattern(r1.data(), r1.size(), 16, kt::Pattern::kRandom, 255, 0, rng);
  // The reference average rounds halves up, as the kernels must: 10 and 13 give (10 + 13 + 1) >> 1
  // = 12. Truncating would give 11 and shift the sums.
  for (int i = 0; i < 16 * 64; ++i) avg[i] = uint8_t((r0[i] + r1[i] + 1) >> 1);
  for (int wc = 0; wc < 3; ++wc)
    for (int h : {1, 3, 7, 40, 64}) {
      const int w = 4 << wc;
      uint32_t sad = 0, ssd = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int d = cur[16 * y + x] - avg[16 * y + x];
          sad += uint32_t(std::abs(d));
          ssd += uint32_t(d * d);
        }
      EXPECT_EQ(sad_table_c.width[wc].bi_average(cur.data(), r0.data(), r1.data(), 16, 16, h),
                sad)
          << "w" << w << " h" << h;
      EXPECT_EQ(ssd_table_c.width[wc].bi_average(cur.data(), r0.data(), r1.data(), 16, 16, h),
                ssd)
          << "w" << w << " h" << h;
      EXPECT_EQ(sad_table_c.width[wc].strided(cur.data(), avg.data(), 16, 16, h), sad);
    }
  EXPECT_EQ(sad_table_c.width[1].strided(cur.data(), r0.data(), 16, 16, 0), 0u);
  EXPECT_EQ(ssd_table_c.width[2].bi_average(cur.data(), r0.data(), r1.data(), 16, 16, -4), 0u);
  // Null pointers show that a height of 0 must return before any sample is read.
  EXPECT_EQ(sad_hbd_table_c.width[0].strided(nullptr, nullptr, 16, 16, 0), 0u);
}

// SATD straight from the matrix form W = C D C^T of the 4x4 forward core transform.
constexpr int kCoreTransform[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1},
                                      {1, -2, 2, -1}};

// Forms t = C * D first and then w = t * C^T; the transpose is made by indexing the second factor
// as [j][k]. The 16 absolute values are summed with no scaling. Rows 1 to 3 of C add up to 0, so a
// flat difference of 1 leaves only w[0][0] = 16.
uint32_t satd_by_matrix(const int d[4][4]) {
  int t[4][4] = {}, w[4][4] = {};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) t[i][j] += kCoreTransform[i][k] * d[k][j];
  uint32_t sum = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) w[i][j] += t[i][k] * kCoreTransform[j][k];
      sum += uint32_t(std::abs(w[i][j]));
    }
  return sum;
}

// Adds the 4x4 results over the area. Both loops step by 4 and read whole blocks, so w and h
// should be multiples of 4 already; a width of 6 would read 8 columns. Tests with uneven heights
// therefore pass (h + 3) & ~3.
template <typename T>
uint32_t satd_area_by_matrix(const T* cur, const T* ref, int w, int h, int cs, int rs) {
  uint32_t sum = 0;
  for (int by = 0; by < h; by += 4)
    for (int bx = 0; bx < w; bx += 4) {
      int d[4][4];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
          d[i][j] = int(cur[(by + i) * cs + bx + j]) - int(ref[(by + i) * rs + bx + j]);
      sum += satd_by_matrix(d);
    }
  return sum;
}

TEST(Satd, WorkedValues) {
  struct Case {
    const char* what;
    int cur_value, ref_value;  // flat blocks
    uint32_t per_4x4;
  } flat[] = {
      {"identical", 90, 90, 0},
      {"difference 1", 91, 90, 16},
      {"difference -3", 87, 90, 48},
  };
  for (const auto& v : kMetricVersions)
    for (const auto& c : flat)
      for (int wc = 0; wc < 3; ++wc)
        for (int kind = 0; kind < 3; ++kind) {
          const int w = 4 << wc, h = kind == kBlockPacked ? w : 16;
          kt::Buffer<uint8_t> cur(16 * 16), ref(16 * 16);
          kt::Buffer<uint16_t> cur16(16 * 16), ref16(16 * 16);
          cur.fill(uint8_t(c.cur_value));
          ref.fill(uint8_t(c.ref_value));
          // The 16-bit samples are four times the 8-bit ones. The transform is linear, so the
          // expected SATD is four times as large too: a difference of 1 becomes 4 and costs 64 per
          // 4x4 block.
          cur16.fill(uint16_t(c.cur_value * 4));
          ref16.fill(uint16_t(c.ref_value * 4));
          // The number of 4x4 blocks, evaluated from left to right: width 8 and height 16 give 8 /
          // 4 * 16 / 4 = 8.
          const uint32_t blocks = uint32_t(w / 4 * h / 4);
          EXPECT_EQ(call_metric<uint8_t>(v.satd8, wc, kind, cur.data(), ref.data(), ref.data(),
                                         16, 16, h),
                    c.per_4x4 * blocks)
              << v.name << " " << c.what << " slot " << block_slot(wc, kind);
          EXPECT_EQ(call_metric<uint16_t>(v.satd16, wc, kind, cur16.data(), ref16.data(),
                                          ref16.data(), 16, 16, h),
                    4 * c.per_4x4 * blocks)
              << v.name << " 16-bit " << c.what << " slot " << block_slot(wc, kind);
        }

  for (const auto& v : kMetricVersions) {
    SCOPED_TRACE(v.name);
    // An impulse of 1 at (0, 0): the products of column 0 of C, (1, 2, 1, 1), sum to 25.
    kt::Buffer<uint8_t> cur(16), ref(16);
    ref.fill(0);
    cur.fill(0);
    // With a single 1 the transform is the product of column 0 with itself, so the absolute sum is
    // (1 + 2 + 1 + 1) squared. A transform with a wrong factor of 2 would already miss 25.
    cur[0] = 1;
    EXPECT_EQ(v.satd8->width[0].packed(cur.data(), ref.data()), 25u);

    // The 16x16 packed value is the sum of its sixteen 4x4 values.
    std::mt19937 rng(3);
    kt::Buffer<uint8_t> c16(256), r16(256);
    kt::fill_pattern(c16.data(), 256, 16, kt::Pattern::kRandom, 255, 0, rng);
    kt::fill_pattern(r16.data(), 256, 16, kt::Pattern::kRandom, 255, 0, rng);
    // The offset 64 * by skips four rows of stride 16 and 4 * bx moves four columns, so the calls
    // tile the 16x16 block without overlap.
    uint32_t sum = 0;
    for (int by = 0; by < 4; ++by)
      for (int bx = 0; bx < 4; ++bx)
        sum += v.satd8->width[0].strided(c16.data() + 64 * by + 4 * bx,
                                         r16.data() + 64 * by + 4 * bx, 16, 16, 4);
    EXPECT_EQ(v.satd8->width[2].packed(c16.data(), r16.data()), sum);

    // A strided call with h = 6 covers 8 rows: rows 6 and 7 count, rows from 8 on do not.
    kt::Buffer<uint8_t> a(16 * 16), b(16 * 16);
    a.fill(10);
    b.fill(10);
    // Only row 7 differs, in the second row of 4x4 blocks. Height 6 must therefore give the same
    // nonzero value as height 8, while height 4 stops before it and gives 0.
    for (int x = 0; x < 16; ++x) a[16 * 7 + x] = 200;
    const uint32_t eight = v.satd8->width[1].strided(a.data(), b.data(), 16, 16, 8);
    EXPECT_NE(eight, 0u);
    EXPECT_EQ(v.satd8->width[1].strided(a.data(), b.data(), 16, 16, 6), eight);
    // Changing row 8 must not alter the result for height 6, which shows that the rounding stops
    // at 8 rows.
    for (int x = 0; x < 16; ++x) a[16 * 8 + x] = 0;
    EXPECT_EQ(v.satd8->width[1].strided(a.data(), b.data(), 16, 16, 6), eight);
    EXPECT_EQ(v.satd8->width[1].strided(a.data(), b.data(), 16, 16, 4), 0u);
  }
}

TEST(Satd, WorstSignPatternGivesTheLargestSum) {
  // Over all 65536 arrangements of differences +255 and -255 the largest 4x4 value is 27,030;
  // the kernels agree with the matrix form on every arrangement, and the 16-bit kernels on the
  // same arrangements of +-1023 (no 16-bit limit applies to them).
  for (const auto& v : kMetricVersions) {
    uint32_t best = 0;
    kt::Buffer<uint8_t> cur(16), ref(16);
    kt::Buffer<uint16_t> cur16(16), ref16(16);
    // Bit i of signs sets the sign of sample i in raster order, so the loop visits every corner of
    // the range of differences. A sum of absolute values of linear terms is largest at such a
    // corner, so the maximum found here holds for all 8-bit blocks.
    for (uint32_t signs = 0; signs < 65536; ++signs) {
      int d[4][4], d16[4][4];
      for (int i = 0; i < 16; ++i) {
        const bool pos = (signs >> i) & 1;
        cur[i] = pos ? 255 : 0;
        ref[i] = pos ? 0 : 255;
        cur16[i] = pos ? 1023 : 0;
        ref16[i] = pos ? 0 : 1023;
        d[i / 4][i % 4] = pos ? 255 : -255;
        d16[i / 4][i % 4] = pos ? 1023 : -1023;
      }
      const uint32_t got = v.satd8->width[0].packed(cur.data(), ref.data());
      // ASSERT ends the test at the first mismatch; EXPECT could print a message for each of the
      // 65536 patterns.
      ASSERT_EQ(got, satd_by_matrix(d)) << v.name << " signs " << signs;
      ASSERT_EQ(v.satd16->width[0].packed(cur16.data(), ref16.data()), satd_by_matrix(d16))
          << v.name << " signs " << signs;
      if (got > best) best = got;
    }
    // This is 106 * 255, so even the worst 8-bit block has a sum that fits a signed 16-bit value,
    // whose limit is 32767. With differences of 1023 the same pattern gives 106 * 1023 = 108438,
    // which does not fit.
    EXPECT_EQ(best, 27030u) << v.name;
  }
}

TEST(Satd, FollowsTheMatrixFormOnEveryKind) {
  std::mt19937 rng(11);
  for (const auto& v : kMetricVersions)
    for (int depth : {8, 10}) {
      const int max = (1 << depth) - 1;
      for (int round = 0; round < 20; ++round) {
        kt::Buffer<uint16_t> c(16 * 32), r0(16 * 32), r1(16 * 32), avg(16 * 32);
        kt::Buffer<uint8_t> c8(16 * 32), r08(16 * 32), r18(16 * 32), avg8(16 * 32);
        kt::fill_pattern(c.data(), c.size(), 16, kt::Pattern::kRandom, max, 0, rng);
        kt::fill_pattern(r0.data(), r0.size(), 16, kt::Pattern::kRandom, max, 0, rng);
        kt::fill_pattern(r1.data(), r1.size(), 16, kt::Pattern::kRandom, max, 0, rng);
        for (size_t i = 0; i < c.size(); ++i) {
          avg[i] = uint16_t((r0[i] + r1[i] + 1) >> 1);
          // At depth 10 this narrowing drops the upper bits, which does no harm because the 8-bit
          // kernels are checked at depth 8 only. The 16-bit kernels run at both depths.
          c8[i] = uint8_t(c[i]);
          r08[i] = uint8_t(r0[i]);
          r18[i] = uint8_t(r1[i]);
          // Averaged from the narrowed samples, not narrowed from avg, so that it matches what an
          // 8-bit kernel sees.
          avg8[i] = uint8_t((r08[i] + r18[i] + 1) >> 1);
        }
        for (int wc = 0; wc < 3; ++wc) {
          const int w = 4 << wc;
          for (int h : {4, 8, 16}) {
            if (h > 2 * w) continue;
            SCOPED_TRACE(std::string(v.name) + " depth " + std::to_string(depth) + " w" +
                         std::to_string(w) + " h" + std::to_string(h));
            if (depth == 8) {
              EXPECT_EQ(v.satd8->width[wc].strided(c8.data(), r08.data(), 16, 16, h),
                        satd_area_by_matrix(c8.data(), r08.data(), w, h, 16, 16));
              EXPECT_EQ(v.satd8->width[wc].bi_average(c8.data(), r08.data(), r18.data(), 16, 16,
                                                      h),
                        satd_area_by_matrix(c8.data(), avg8.data(), w, h, 16, 16));
            }
            EXPECT_EQ(v.satd16->width[wc].strided(c.data(), r0.data(), 16, 16, h),
                      satd_area_by_matrix(c.data(), r0.data(), w, h, 16, 16));
            EXPECT_EQ(v.satd16->width[wc].bi_average(c.data(), r0.data(), r1.data(), 16, 16, h),
                      satd_area_by_matrix(c.data(), avg.data(), w, h, 16, 16));
          }
        }
      }
    }
}

TEST(Satd, BiAverageCoversTheRowsTheTransformReads) {
  // A height that is not a multiple of 4 is rounded up: the bi-average kind averages every row
  // it transforms (never a row it did not form), like the strided kind against an explicit
  // average.
  std::mt19937 rng(17);
  for (const auto& v : kMetricVersions)
    for (int wc = 0; wc < 3; ++wc)
      for (int h : {2, 6, 10}) {
        const int w = 4 << wc;
        // The limit of twice the width applies to the rounded height: 10 becomes 12, which is too
        // tall for width 4 and is skipped, but fits widths 8 and 16.
        if (((h + 3) & ~3) > 2 * w) continue;
        kt::Buffer<uint8_t> c(16 * 16), r0(16 * 16), r1(16 * 16), avg(16 * 16);
        kt::fill_pattern(c.data(), 256, 16, kt::Pattern::kRandom, 255, 0, rng);
        kt::fill_pattern(r0.data(), 256, 16, kt::Pattern::kRandom, 255, 0, rng);
        kt::fill_pattern(r1.data(), 256, 16, kt::Pattern::kRandom, 255, 0, rng);
        for (int i = 0; i < 256; ++i) avg[i] = uint8_t((r0[i] + r1[i] + 1) >> 1);
        kt::Buffer<uint16_t> c16(16 * 16), a16(16 * 16), b16(16 * 16), avg16(16 * 16);
        for (int i = 0; i < 256; ++i) {
          c16[i] = uint16_t(c[i] * 4 + 3);
          a16[i] = uint16_t(r0[i] * 4);
          // The added 1 makes the sum of the two references odd for every sample, so the rounding
          // always matters: r0 = 10 and r1 = 20 become 40 and 81, whose average is 61 and not 60.
          b16[i] = uint16_t(r1[i] * 4 + 1);
          avg16[i] = uint16_t((a16[i] + b16[i] + 1) >> 1);
        }
        const uint32_t expect = satd_area_by_matrix(c.data(), avg.data(), w, (h + 3) & ~3, 16, 16);
        EXPECT_EQ(v.satd8->width[wc].bi_average(c.data(), r0.data(), r1.data(), 16, 16, h), expect)
            << v.name << " w" << w << " h" << h;
        EXPECT_EQ(v.satd8->width[wc].strided(c.data(), avg.data(), 16, 16, h), expect)
            << v.name << " w" << w << " h" << h;
        EXPECT_EQ(v.satd16->width[wc].bi_average(c16.data(), a16.data(), b16.data(), 16, 16, h),
                  satd_area_by_matrix(c16.data(), avg16.data(), w, (h + 3) & ~3, 16, 16))
            << v.name << " 16-bit w" << w << " h" << h;
      }
}

TEST(Satd, GenericFormRoundsTheAreaUpToWholeBlocks) {
  kt::Buffer<uint8_t> a(16 * 16), b(16 * 16);
  std::mt19937 rng(2);
  kt::fill_pattern(a.data(), 256, 16, kt::Pattern::kRandom, 255, 0, rng);
  kt::fill_pattern(b.data(), 256, 16, kt::Pattern::kRandom, 255, 0, rng);
  // The size comes before the strides here, unlike in the table kernels. The 6x5 area grows to
  // 8x8, that is four whole 4x4 blocks, so both buffers must be readable up to there.
  EXPECT_EQ(satd_wxh_c(a.data(), b.data(), 6, 5, 16, 16),
            satd_area_by_matrix(a.data(), b.data(), 8, 8, 16, 16));
  EXPECT_EQ(satd_wxh_c(a.data(), b.data(), 0, 8, 16, 16), 0u);
  EXPECT_EQ(satd_wxh_c(a.data(), b.data(), 8, 0, 16, 16), 0u);
  // The null pointers require that an empty or negative size returns before any sample is read.
  EXPECT_EQ(satd_wxh_hbd_c(nullptr, nullptr, -4, 8, 16, 16), 0u);
}

TEST(PartitionSad, WorkedValues) {
  for (const auto& v : part_versions()) {
    SCOPED_TRACE(v.name);
    kt::Buffer<uint8_t> cur(256), ref(64 * 16);
    kt::Buffer<uint16_t> cur16(256), ref16(64 * 16);
    // The quarters start at 1 so that the zeros expected below must have been stored by a kernel.
    uint16_t q[4] = {1, 1, 1, 1};
    // Identical blocks: 0 everywhere, four zero quarters.
    cur.fill(99);
    ref.fill(99);
    cur16.fill(999);
    ref16.fill(999);
    for (int s = 0; s < 4; ++s) {
      if (!v.p8.empty()) {
        EXPECT_EQ(v.p8[s](cur.data(), ref.data(), 64, q), 0u) << "slot " << s;
      }
      if (v.p16) {
        EXPECT_EQ(v.p16->get(s)(cur16.data(), ref16.data(), 64, q), 0u);
      }
    }
    EXPECT_TRUE(q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0);
    // 255 against 0; 1023 against 0.
    cur.fill(255);
    ref.fill(0);
    cur16.fill(1023);
    ref16.fill(0);
    // These are 255 times the 64, 128, 128 and 256 samples of the four shapes.
    const uint32_t expect8[4] = {16320, 32640, 32640, 65280};
    for (int s = 0; s < 4; ++s) {
      if (!v.p8.empty()) {
        EXPECT_EQ(v.p8[s](cur.data(), ref.data(), 64, q), expect8[s]) << "slot " << s;
      }
      if (v.p16) {
        // Dividing by 255 first recovers the sample count exactly, so slot 0 gives 64 * 1023 =
        // 65472.
        EXPECT_EQ(v.p16->get(s)(cur16.data(), ref16.data(), 64, q), expect8[s] / 255 * 1023);
      }
    }
    // All calls share q, and the 16-bit kernel of slot 3 was the last to fill it. A quarter of 64
    // samples reaches 65472, which still fits 16 bits.
    if (v.p16) {
      EXPECT_TRUE(q[0] == 65472 && q[1] == 65472 && q[2] == 65472 && q[3] == 65472);
    }
    if (!v.p8.empty()) {
      // Slot 3 runs again because the 16-bit calls may have overwritten the 8-bit quarters. Each
      // quarter is now 64 * 255 = 16320.
      v.p8[3](cur.data(), ref.data(), 64, q);
      EXPECT_TRUE(q[0] == 16320 && q[1] == 16320 && q[2] == 16320 && q[3] == 16320);
    }
  }
}

TEST(PartitionSad, EachSlotCoversItsShapeAndQuarters) {
  // One differing sample at a time: it counts in a slot exactly when it lies inside the shape,
  // and in the quarter that holds it.
  const int shape_w[4] = {8, 8, 16, 16}, shape_h[4] = {8, 16, 8, 16};
  for (const auto& v : part_versions())
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 17; ++x) {
        kt::Buffer<uint8_t> cur(256 + 32), ref(64 * 18);
        // The positions reach one column and one row beyond the largest shape, so a kernel that
        // reads too far is noticed. The reference therefore has 18 rows of 64, which keeps row 16
        // inside the buffer.
        kt::Buffer<uint16_t> cur16(256 + 32), ref16(64 * 18);
        cur.fill(50);
        ref.fill(50);
        cur16.fill(500);
        ref16.fill(500);
        ref[64 * y + x] = 53;
        ref16[64 * y + x] = 503;
        for (int s = 0; s < 4; ++s) {
          const bool inside = x < shape_w[s] && y < shape_h[s];
          // Starting at 7 shows that slot 3 must overwrite the quarters and not add to them: an
          // added result would be 10 or 7 instead of 3 or 0.
          uint16_t q[4] = {7, 7, 7, 7};
          if (!v.p8.empty()) {
            ASSERT_EQ(v.p8[s](cur.data(), ref.data(), 64, q), inside ? 3u : 0u)
                << v.name << " slot " << s << " x" << x << " y" << y;
          }
          uint16_t q16[4] = {7, 7, 7, 7};
          if (v.p16) {
            ASSERT_EQ(v.p16->get(s)(cur16.data(), ref16.data(), 64, q16), inside ? 3u : 0u)
                << v.name << " 16-bit slot " << s << " x" << x << " y" << y;
          }
          if (s == 3) {
            for (int k = 0; k < 4; ++k) {
              // Bit 0 of k selects the right half and bit 1 the bottom half. A change at x = 9, y
              // = 2 thus belongs to quarter 1, the top right one.
              const bool in_q = inside && (x >= 8) == (k & 1) && (y >= 8) == (k >> 1);
              if (!v.p8.empty()) {
                ASSERT_EQ(q[k], in_q ? 3 : 0) << v.name << " quarter " << k;
              }
              if (v.p16) {
                ASSERT_EQ(q16[k], in_q ? 3 : 0) << v.name << " quarter " << k;
              }
            }
          }
        }
      }
}

TEST(PartitionMinimum, UpdatesFromQuarters) {
  struct Case {
    const char* what;
    uint16_t start[8];
    uint16_t quarters[4];
    // Entries 0 to 3 are the minima of the quarters. The next four are those of the pair sums q0 +
    // q2, q1 + q3, q0 + q1 and q2 + q3, that is the left, right, top and bottom halves. Quarters
    // 10, 20, 30, 40 give 40, 60, 30 and 70. A sum of 80000 must read as 65535; wrapped to 14464
    // it would win the comparison wrongly.
    uint16_t expect[8];
  } cases[] = {
      {"first update",
       {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535},
       {10, 20, 30, 40},
       {10, 20, 30, 40, 40, 60, 30, 70}},
      {"second update",
       {10, 20, 30, 40, 40, 60, 30, 70},
       {5, 50, 50, 5},
       {5, 20, 30, 5, 40, 55, 30, 55}},
      // 16-bit searches: a pair sum of 65536 or more saturates, it never wraps to a small value.
      {"pair sums beyond 16 bits",
       {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535},
       {40000, 40000, 30000, 30000},
       {40000, 40000, 30000, 30000, 65535, 65535, 65535, 60000}},
      {"pair sum of exactly 65535 and 65536",
       {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535},
       {32768, 32767, 32768, 32768},
       {32768, 32767, 32768, 32768, 65535, 65535, 65535, 65535}},
      {"lower minima stay",
       {1, 2, 3, 4, 5, 6, 7, 8},
       {65535, 65535, 65535, 65535},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"unsigned compare above 32767",
       {65000, 65000, 65000, 65000, 65000, 65000, 65000, 65000},
       {33000, 40000, 100, 200},
       {33000, 40000, 100, 200, 33100, 40200, 65000, 300}},
  };
  for (const auto& v : part_versions())
    for (const auto& c : cases) {
      if (!v.min) continue;
      uint16_t m[8];
      // The kernel updates the minima in place, so each version works on its own copy of the start
      // values.
      for (int i = 0; i < 8; ++i) m[i] = c.start[i];
      v.min(c.quarters, m);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(m[i], c.expect[i]) << v.name << " " << c.what << " " << i;
    }
}

TEST(Mad, WorkedValues) {
  struct Case {
    const char* what;
    int (*sample)(int x, int y);
    // One total for each region size: sixteen 4x4, four 8x8 and one 16x16, every region measured
    // against its own mean. With the lower half at 255 the small regions are flat and give 0,
    // while the 16x16 has 128 samples on either side of its mean and gives 128 * 255 = 32640.
    uint32_t expect[3];
  } cases[] = {
      {"flat", [](int, int) { return 200; }, {0, 0, 0}},
      {"columns alternate 0 and 255", [](int x, int) { return (x & 1) * 255; },
       {32640, 32640, 32640}},
      {"top half 0, bottom half 255", [](int, int y) { return y >= 8 ? 255 : 0; },
       {0, 0, 32640}},
      // Each 4x4 region: fifteen 0 and one 255, mean 15: 15 x 15 + 240 = 465 per region; the
      // larger regions have the same mean 15.
      {"one 255 per 4x4 region", [](int x, int y) { return (x % 4 == 1 && y % 4 == 2) ? 255 : 0; },
       {16 * 465, 4 * (60 * 15 + 4 * 240), 240 * 15 + 16 * 240}},
  };
  for (const auto& v : kMadVersions)
    for (const auto& c : cases) {
      kt::Buffer<uint8_t> b(256);
      kt::Buffer<uint16_t> b16(256);
      for (int i = 0; i < 256; ++i) {
        b[i] = uint8_t(c.sample(i % 16, i / 16));
        // The 16-bit block holds the same values, so both depths share one expected result. The
        // case with one 255 per region also fixes the rounding of the mean: 255 / 16 is truncated
        // to 15, giving 465 per 4x4, where a mean of 16 would give 479.
        b16[i] = uint16_t(c.sample(i % 16, i / 16));
      }
      for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(v.t8->slot[s](b.data()), c.expect[s]) << v.name << " " << c.what << " slot " << s;
        EXPECT_EQ(v.t16->slot[s](b16.data()), c.expect[s])
            << v.name << " 16-bit " << c.what << " slot " << s;
      }
    }
}

}  // namespace
