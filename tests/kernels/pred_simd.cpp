// Every SIMD slot of the prediction families against its scalar twin, on random and adversarial
// inputs (all 0, all maximum, alternating, period-4 stripes, impulses), for 8-bit and 16-bit
// samples. Inputs sit in heap blocks sized exactly to what a kernel may read, so a read past
// the stated margins is caught by the address sanitizer; outputs carry guard samples that
// must stay untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/cpu.h"
#include "kernels/hpel.h"
#include "kernels/intra_pred.h"
#include "kernels/mocomp.h"

namespace {

// kCentreHigh and kCentreLow drive the six-tap centre filter to its extremes: with the
// period-6 tap signs f = (1, 0, 1, 1, 0, 1), sample (x, y) is the maximum where
// f(y) == f(x) (resp. !=), so that the horizontal sums of the rows the centre adds are at their
// maximum and those it subtracts at their minimum (or the reverse); the SIMD centre filters'
// saturating steps are reached there. Their phase is random per fill, as is every sample of
// kBinary (0 or the maximum).
enum Pattern {
  kRandom,
  kZero,
  kMax,
  kAlternating,
  kStripes4,
  kImpulse,
  kCentreHigh,
  kCentreLow,
  kBinary,
  kPatternCount
};
const char* const kPatternNames[] = {"random", "zero",        "max",        "alternating", "stripes4",
                                     "impulse", "centre-high", "centre-low", "binary"};

// Patterns that differ from fill to fill, and so deserve several trials.
bool varies(int pat) {
  return pat == kRandom || pat == kImpulse || pat == kCentreHigh || pat == kCentreLow ||
         pat == kBinary;
}

// Fills a w x h area (row stride w) with a pattern; `vertical` turns the stripes into rows.
template <typename P>
void fill(std::vector<P>& v, int w, int h, Pattern pat, int max, std::mt19937& rng,
          bool vertical = false) {
  std::uniform_int_distribution<int> d(0, max);
  const int impulse = std::uniform_int_distribution<int>(0, w * h - 1)(rng);
  const int phase_x = int(rng() % 6), phase_y = int(rng() % 6);
  auto f = [](int k) { return k % 6 != 1 && k % 6 != 4; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int c = vertical ? y : x;
      const bool same = f(x + phase_x) == f(y + phase_y);
      int s = 0;
      switch (pat) {
        case kRandom: s = d(rng); break;
        case kZero: s = 0; break;
        case kMax: s = max; break;
        case kAlternating: s = ((x + y) & 1) ? max : 0; break;
        case kStripes4: s = ((c >> 1) & 1) ? max : 0; break;
        case kImpulse: s = (y * w + x == impulse) ? max : 0; break;
        case kCentreHigh: s = same ? max : 0; break;
        case kCentreLow: s = same ? 0 : max; break;
        case kBinary: s = (rng() & 1) ? max : 0; break;
        default: break;
      }
      v[y * w + x] = static_cast<P>(s);
    }
}

bool has_sse2() { return cpu_has_features(CPU_SSE2) != 0; }

class PredSimd : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_reset_features();
    cpu_detect(cpu_level_masks[0]);
    if (!has_sse2()) GTEST_SKIP() << "no SSE2";
  }
};

// ---- Luma quarter-sample interpolation ---------------------------------------------------------

template <typename P>
void diff_luma(const QpelKernelTable<P>& simd, const QpelKernelTable<P>& ref, int max,
               int right_margin) {
  std::mt19937 rng(11 + max);
  // Readable: rows -2..rows + 2, columns -2..right_margin.
  const int stride = right_margin + 3;
  // Rows 6 is no multiple of 4 and rows 20 more than a macroblock: every version still writes
  // exactly the rows asked for.
  for (int rows : {4, 6, 8, 16, 20})
    for (int pat = 0; pat < kPatternCount; ++pat)
      for (int vertical = 0; vertical < 2; ++vertical)
        for (int trial = 0; trial < (varies(pat) ? 6 : 1); ++trial) {
          std::vector<P> area(stride * (rows + 5));
          fill(area, stride, rows + 5, Pattern(pat), max, rng, vertical);
          const P* src = area.data() + 2 * stride + 2;
          for (int slot = 0; slot < 9; ++slot)
            for (int f = 0; f < 4; ++f) {
              alignas(64) uint8_t scratch[512];
              alignas(16) P a[16 * 21], b[16 * 21];
              std::fill(std::begin(a), std::end(a), P(0x3c));
              std::fill(std::begin(b), std::end(b), P(0x3c));
              simd[slot](a, src, scratch, rows, stride, f & 1, f >> 1, max);
              ref[slot](b, src, scratch, rows, stride, f & 1, f >> 1, max);
              ASSERT_EQ(0, memcmp(a, b, sizeof(a)))
                  << "slot " << slot << " flags " << f << " rows " << rows << " max " << max
                  << " " << kPatternNames[pat];
            }
        }
}

// Every SIMD luma table of the motion-compensation list against its scalar table.
TEST_F(PredSimd, LumaInterpolationEverySlot) {
  int compared = 0;
  auto kernel_pair = [&compared](const char*, auto c, auto simd, uint32_t feature) {
    if (!cpu_has_features(feature)) return;
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(c)>>;
    if constexpr (std::is_same_v<T, QpelKernelTable<uint8_t>>) {
      ++compared;
      diff_luma<uint8_t>(*simd, *c, 255, 13);
    } else if constexpr (std::is_same_v<T, QpelKernelTable<uint16_t>>) {
      ++compared;
      diff_luma<uint16_t>(*simd, *c, 1023, 10);
      diff_luma<uint16_t>(*simd, *c, 511, 10);
    }
  };
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_MOCOMP_KERNELS);
  EXPECT_GT(compared, 0);
}

// Rows whose horizontal six-tap sums reach their extremes (10710 and -2550 for 8-bit samples,
// 42966 and -10230 for 10-bit ones, every sixth position) in every combination of six
// consecutive rows: the centre filter of the 8-bit slots meets its largest and smallest
// intermediates, and the 16-bit slots' offset sums the ends of their 16-bit range.
template <typename P>
void luma_extremes(const QpelKernelTable<P>& simd, const QpelKernelTable<P>& ref, int max) {
  const int kRow[6] = {max, 0, max, max, 0, max};
  const int rows = 16, stride = 16;
  for (int kinds = 0; kinds < 64; ++kinds)
    for (int phase = 0; phase < 6; ++phase) {
      std::vector<P> area(stride * (rows + 5));
      for (int r = 0; r < rows + 5; ++r)
        for (int x = 0; x < stride; ++x) {
          const int v = kRow[(x + phase) % 6];
          area[size_t(r) * stride + x] = P(((kinds >> (r % 6)) & 1) ? v : max - v);
        }
      const P* src = area.data() + 2 * stride + 2;
      for (int slot = 0; slot < 9; ++slot)
        for (int f = 0; f < 4; ++f) {
          alignas(64) uint8_t scratch[512];
          alignas(16) P a[16 * 17], b[16 * 17];
          std::fill(std::begin(a), std::end(a), P(0x3c));
          std::fill(std::begin(b), std::end(b), P(0x3c));
          simd[slot](a, src, scratch, rows, stride, f & 1, f >> 1, max);
          ref[slot](b, src, scratch, rows, stride, f & 1, f >> 1, max);
          ASSERT_EQ(0, memcmp(a, b, sizeof(a))) << "max " << max << " slot " << slot << " flags "
                                                << f << " rows " << kinds << " phase " << phase;
        }
    }
}

TEST_F(PredSimd, LumaInterpolationCentreAtTheExtremesOfTheHorizontalSums) {
  luma_extremes<uint8_t>(mocomp_luma_w8_table_sse2, mocomp_luma_w8_table_c, 255);
  for (int max : {1023, 511})
    luma_extremes<uint16_t>(mocomp_luma_w8_hbd_table_sse2, mocomp_luma_w8_hbd_table_c, max);
}

// ---- Chroma eighth-sample interpolation --------------------------------------------------------

template <typename P>
void diff_chroma(const ChromaMcTable<P>& simd, const ChromaMcTable<P>& ref, int max) {
  std::mt19937 rng(23 + max);
  for (int slot = 0; slot < 3; ++slot) {
    const int w = 2 << slot;
    const int stride = slot == 2 ? 9 : (slot == 1 ? 8 : 3);  // columns 0..8, 0..7, 0..2
    for (int rows : {2, 4, 8, 16})
      for (int pat = 0; pat < kPatternCount; ++pat) {
        std::vector<P> area(stride * (rows + 1));
        fill(area, stride, rows + 1, Pattern(pat), max, rng);
        for (int fr = 0; fr < 64; ++fr) {
          alignas(16) P a[8 * 17], b[8 * 17];
          std::fill(std::begin(a), std::end(a), P(0x3c));
          std::fill(std::begin(b), std::end(b), P(0x3c));
          simd[slot](a, area.data(), rows, stride, fr & 7, fr >> 3);
          ref[slot](b, area.data(), rows, stride, fr & 7, fr >> 3);
          ASSERT_EQ(0, memcmp(a, b, sizeof(a)))
              << "width " << w << " frac " << (fr & 7) << "," << (fr >> 3) << " rows " << rows
              << " " << kPatternNames[pat];
        }
      }
  }
}

// Every SIMD chroma table of the motion-compensation list against its scalar table.
TEST_F(PredSimd, ChromaInterpolationEverySlotAndFraction) {
  int compared = 0;
  auto kernel_pair = [&compared](const char*, auto c, auto simd, uint32_t feature) {
    if (!cpu_has_features(feature)) return;
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(c)>>;
    if constexpr (std::is_same_v<T, ChromaMcTable<uint8_t>>) {
      ++compared;
      diff_chroma<uint8_t>(*simd, *c, 255);
    } else if constexpr (std::is_same_v<T, ChromaMcTable<uint16_t>>) {
      ++compared;
      diff_chroma<uint16_t>(*simd, *c, 1023);
    }
  };
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_MOCOMP_KERNELS);
  EXPECT_GT(compared, 0);
}

// ---- Half-sample planes ------------------------------------------------------------------------

template <typename P>
void diff_hpel(HpelPlanesFn<P> simd, HpelPlanesFn<P> ref, int max) {
  std::mt19937 rng(37 + max);
  for (int w : {8, 16, 18})
    for (int h : {8, 16})
      for (int pat = 0; pat < kPatternCount; ++pat)
        for (int vertical = 0; vertical < 2; ++vertical) {
          // Readable: rows -3..h + 2, columns -3..w + 12.
          const int stride = w + 16;
          std::vector<P> area(stride * (h + 6));
          fill(area, stride, h + 6, Pattern(pat), max, rng, vertical);
          const P* src = area.data() + 3 * stride + 3;
          std::vector<P> a((h + 7) * kHpelCacheStride, P(0x3c)), b = a;
          alignas(64) uint8_t scratch[kHpelScratchBytesHbd];
          simd(src, a.data(), scratch, w, h, stride, max);
          ref(src, b.data(), scratch, w, h, stride, max);
          const int filled = (w + 8) & ~7;
          for (int k = 0; k < h + 7; ++k)
            for (int i = 0; i < kHpelCacheStride; ++i) {
              const int pos = i & 31;
              const size_t at = size_t(k) * kHpelCacheStride + i;
              if (pos <= w + 1 || pos >= filled) {
                ASSERT_EQ(a[at], b[at]) << "w " << w << " h " << h << " row " << k << " col " << i
                                        << " max " << max << " " << kPatternNames[pat];
              }
            }
        }
}

// A size outside 1..18 x 1..16 would overrun the kernels' intermediate rows: every version
// leaves the cache untouched instead.
TEST_F(PredSimd, HalfSamplePlanesRefuseUnsupportedSizes) {
  std::vector<uint8_t> area(64 * 64, 100);
  std::vector<uint16_t> area16(64 * 64, 100);
  alignas(64) uint8_t scratch[kHpelScratchBytesHbd];
  const int sizes[][2] = {{32, 16}, {19, 8}, {16, 17}, {0, 8}, {8, 0}};
  for (const auto& wh : sizes) {
    std::vector<uint8_t> c8(40 * kHpelCacheStride, 7);
    std::vector<uint16_t> c16(40 * kHpelCacheStride, 7);
    for (HpelPlanesFn<uint8_t> f : {hpel_planes_c, hpel_planes_sse2}) {
      f(area.data() + 8 * 64 + 8, c8.data(), scratch, wh[0], wh[1], 64, 255);
      EXPECT_EQ(std::count(c8.begin(), c8.end(), 7), long(c8.size())) << wh[0] << "x" << wh[1];
    }
    for (HpelPlanesFn<uint16_t> f : {hpel_planes_hbd_c, hpel_planes_hbd_sse2}) {
      f(area16.data() + 8 * 64 + 8, c16.data(), scratch, wh[0], wh[1], 64, 1023);
      EXPECT_EQ(std::count(c16.begin(), c16.end(), 7), long(c16.size())) << wh[0] << "x" << wh[1];
    }
  }
}

// Every SIMD version of the half-sample list against its scalar version.
TEST_F(PredSimd, HalfSamplePlanesEverySize) {
  int compared = 0;
  auto kernel_pair = [&compared](const char*, auto c, auto simd, uint32_t feature) {
    if (!cpu_has_features(feature)) return;
    if constexpr (std::is_same_v<decltype(c), HpelPlanesFn<uint8_t>>) {
      ++compared;
      diff_hpel<uint8_t>(simd, c, 255);
    } else {
      ++compared;
      diff_hpel<uint16_t>(simd, c, 1023);
      diff_hpel<uint16_t>(simd, c, 511);
    }
  };
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_HPEL_KERNELS);
  EXPECT_GT(compared, 0);
}

// Rows whose horizontal six-tap sums reach their extremes (10710 and -2550 for 8-bit samples,
// 42966 and -10230 for 10-bit ones, every sixth position), in every combination of six
// consecutive rows: the centre filter's intermediates take their largest and smallest values,
// and the 16-bit kernels' offset sums the ends of their 16-bit range. Every width runs, so that
// the extremes fall on each lane of the even and odd halves of the 16-wide groups and of the
// last group of 8.
template <typename P>
void hpel_extremes(HpelPlanesFn<P> simd, HpelPlanesFn<P> ref, int max) {
  const int kRow[6] = {max, 0, max, max, 0, max};
  for (int w : {8, 16, 18}) {
    const int h = 16, stride = w + 16, filled = (w + 8) & ~7;
    for (int rows = 0; rows < 64; ++rows)
      for (int phase = 0; phase < 6; ++phase) {
        std::vector<P> area(stride * (h + 6));
        for (int r = 0; r < h + 6; ++r)
          for (int x = 0; x < stride; ++x) {
            const int v = kRow[(x + phase) % 6];
            area[size_t(r) * stride + x] = P(((rows >> (r % 6)) & 1) ? v : max - v);
          }
        const P* src = area.data() + 3 * stride + 3;
        std::vector<P> a((h + 7) * kHpelCacheStride, P(0x3c)), b = a;
        alignas(64) uint8_t scratch[kHpelScratchBytesHbd];
        simd(src, a.data(), scratch, w, h, stride, max);
        ref(src, b.data(), scratch, w, h, stride, max);
        for (int k = 0; k < h + 7; ++k)
          for (int i = 0; i < kHpelCacheStride; ++i) {
            const int pos = i & 31;
            const size_t at = size_t(k) * kHpelCacheStride + i;
            if (pos <= w + 1 || pos >= filled) {
              ASSERT_EQ(a[at], b[at]) << "max " << max << " w " << w << " rows " << rows
                                      << " phase " << phase << " row " << k << " col " << i;
            }
          }
      }
  }
}

TEST_F(PredSimd, HalfSamplePlanesCentreAtTheExtremesOfTheHorizontalSums) {
  hpel_extremes<uint8_t>(hpel_planes_sse2, hpel_planes_c, 255);
  for (int max : {1023, 511}) hpel_extremes<uint16_t>(hpel_planes_hbd_sse2, hpel_planes_hbd_c, max);
}

// ---- Intra prediction --------------------------------------------------------------------------

// Edge arrays in heap blocks holding exactly the readable range [lo, hi] of each array.
template <typename P>
struct EdgeBuffers {
  std::vector<P> tb, lb;
  P* t;
  P* l;
  EdgeBuffers(int tlo, int thi, int llo, int lhi)
      : tb(thi - tlo + 1), lb(lhi - llo + 1), t(tb.data() - tlo), l(lb.data() - llo) {}
  void fill_pattern(Pattern pat, int max, std::mt19937& rng) {
    fill(tb, int(tb.size()), 1, pat, max, rng);
    fill(lb, int(lb.size()), 1, pat, max, rng);
    l[-1] = t[-1];
  }
};

struct EdgeMargins {
  int tlo, thi, llo, lhi;
};

template <typename P, typename Table>
void diff_intra(const Table& simd, const Table& ref, int n, int h, EdgeMargins m, int max,
                bool dc_slot0, const char* what) {
  std::mt19937 rng(41 + n * h + max);
  const int dc = dc_slot0 ? 0 : 2;
  for (int pat = 0; pat < kPatternCount; ++pat)
    for (int trial = 0; trial < (varies(pat) ? 40 : 2); ++trial) {
      EdgeBuffers<P> e(m.tlo, m.thi, m.llo, m.lhi);
      e.fill_pattern(Pattern(pat), max, rng);
      for (int slot = 0; slot < Table::size(); ++slot)
        for (int side = 0; side < (slot == dc ? 3 : 1); ++side) {
          const P* a = side == 2 ? e.l : e.t;
          const P* b = side == 1 ? e.t : e.l;
          std::vector<P> dcv;
          if (slot == dc && dc_slot0) {  // chroma DC takes values: 16 in one exact block
            dcv.resize(16);
            fill(dcv, 16, 1, Pattern(pat), max, rng);
            a = dcv.data();
            b = dcv.data() + (n == 8 && h == 8 ? 2 : (n == 8 ? 4 : 0));
          }
          alignas(16) P x[16 * 17], y[16 * 17];
          std::fill(std::begin(x), std::end(x), P(0x3c));
          std::fill(std::begin(y), std::end(y), P(0x3c));
          simd[slot](x, a, b, max);
          ref[slot](y, a, b, max);
          ASSERT_EQ(0, memcmp(x, y, sizeof(x)))
              << what << " slot " << slot << " side " << side << " max " << max << " "
              << kPatternNames[pat];
        }
    }
}

// Every SIMD table of the intra prediction list against its scalar table, with the edge margins
// each block size may read. The 8x8 filter has its own test below.
TEST_F(PredSimd, IntraPredictionEverySlot) {
  int compared = 0;
  auto kernel_pair = [&compared](const char* name, auto c, auto simd, uint32_t feature) {
    if (!cpu_has_features(feature)) return;
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(c)>>;
    const std::string n = name;
    const bool hbd = n.find("_hbd") != std::string::npos;
    const std::vector<int> maxes = hbd ? std::vector<int>{1023, 511} : std::vector<int>{255};
    // The 16x16 and chroma tables share one type: the name tells them apart. Only the 4:2:0
    // chroma tables have SIMD versions.
    const bool chroma = n.find("chroma8x8") != std::string::npos;
    if constexpr (std::is_same_v<T, Intra16x16PredTable<uint8_t>>) {
      ++compared;
      if (chroma)
        diff_intra<uint8_t>(*simd, *c, 8, 8, {-1, 7, -1, 7}, 255, true, name);
      else
        diff_intra<uint8_t>(*simd, *c, 16, 16, {-1, 23, -1, 23}, 255, false, name);
    } else if constexpr (std::is_same_v<T, Intra16x16PredTable<uint16_t>>) {
      ++compared;
      // The 16-bit chroma H and V kernels load the arrays aligned: they start 8 samples into
      // their block.
      for (int max : maxes)
        if (chroma)
          diff_intra<uint16_t>(*simd, *c, 8, 8, {-8, 7, -8, 7}, max, true, name);
        else
          diff_intra<uint16_t>(*simd, *c, 16, 16, {-1, 15, -1, 15}, max, false, name);
    } else if constexpr (std::is_same_v<T, IntraNxNPredTable<uint8_t>>) {
      ++compared;
      if (n.find("8x8") != std::string::npos)
        diff_intra<uint8_t>(*simd, *c, 8, 8, {-1, 15, -1, 7}, 255, false, name);
      else
        diff_intra<uint8_t>(*simd, *c, 4, 4, {-1, 7, -4, 6}, 255, false, name);
    } else if constexpr (std::is_same_v<T, IntraNxNPredTable<uint16_t>>) {
      ++compared;
      if (n.find("8x8") != std::string::npos)
        diff_intra<uint16_t>(*simd, *c, 8, 8, {-1, 15, -1, 7}, 1023, false, name);
      else
        diff_intra<uint16_t>(*simd, *c, 4, 4, {-1, 7, -1, 6}, 1023, false, name);
    }
  };
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_INTRA_PRED_KERNELS);
  EXPECT_GT(compared, 0);
}

TEST_F(PredSimd, Intra8x8FilterEveryMaskCombination) {
  std::mt19937 rng(53);
  for (int pat = 0; pat < kPatternCount; ++pat)
    for (int trial = 0; trial < (varies(pat) ? 60 : 2); ++trial)
      for (int masks = 0; masks < 8; ++masks) {
        EdgeBuffers<uint8_t> a(-1, 15, -1, 7);
        a.fill_pattern(Pattern(pat), 255, rng);
        if (trial & 1) a.l[-1] = static_cast<uint8_t>(rng());  // corner copies may differ
        EdgeBuffers<uint8_t> b = a;
        b.t = b.tb.data() + 1;
        b.l = b.lb.data() + 1;
        const int32_t tl = masks & 1 ? -1 : 0, tp = masks & 2 ? -1 : 0, lf = masks & 4 ? -1 : 0;
        pred_intra8x8_filter_sse2(a.t, a.l, tl, tp, lf);
        pred_intra8x8_filter_c(b.t, b.l, tl, tp, lf);
        ASSERT_EQ(a.tb, b.tb) << "masks " << masks << " " << kPatternNames[pat];
        ASSERT_EQ(a.lb, b.lb) << "masks " << masks << " " << kPatternNames[pat];
      }
}

// ---- SSSE3 intra 4x4 prediction-and-SAD routines ------------------------------------------------

using SadMode = uint32_t (*)(Intra4x4SadState*);
struct SadRoutine {
  int mode;
  SadMode fn;
};
const SadRoutine kSadRoutines[] = {
    {0, pred_intra4x4_sad_v_ssse3},   {1, pred_intra4x4_sad_h_ssse3},
    {3, pred_intra4x4_sad_ddl_ssse3}, {4, pred_intra4x4_sad_ddr_ssse3},
    {5, pred_intra4x4_sad_vr_ssse3},  {6, pred_intra4x4_sad_hd_ssse3},
    {7, pred_intra4x4_sad_vl_ssse3},  {8, pred_intra4x4_sad_hu_ssse3},
};

uint32_t sad16(const uint8_t* a, const uint8_t* b) {
  uint32_t s = 0;
  for (int i = 0; i < 16; ++i) s += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return s;
}

TEST_F(PredSimd, Intra4x4SadRoutinesMatchTableKernelAndSad) {
  if (!cpu_has_features(CPU_SSSE3)) GTEST_SKIP() << "no SSSE3";
  std::mt19937 rng(61);
  for (int pat = 0; pat < kPatternCount; ++pat)
    for (int trial = 0; trial < (varies(pat) ? 200 : 4); ++trial) {
      EdgeBuffers<uint8_t> e(-1, 7, -4, 6);
      e.fill_pattern(Pattern(pat), 255, rng);
      alignas(16) uint8_t src[16], best[16], want[16];
      std::vector<uint8_t> sv(16);
      fill(sv, 16, 1, trial & 1 ? kRandom : Pattern(pat), 255, rng);
      std::copy(sv.begin(), sv.end(), src);
      Intra4x4SadState st;
      pred_intra4x4_sad_setup_ssse3(&st, e.t, e.l, src, best);
      for (const auto& r : kSadRoutines) {
        pred_intra4x4_table_c[r.mode](want, e.t, e.l, 0);
        ASSERT_EQ(r.fn(&st), sad16(want, src)) << "mode " << r.mode << " " << kPatternNames[pat];
        memset(best, 0xee, 16);
        pred_intra4x4_sad_store_ssse3(&st);
        ASSERT_EQ(0, memcmp(best, want, 16)) << "mode " << r.mode << " " << kPatternNames[pat];
      }
    }
}

// The decision's protocol: groups by availability, store only on a strictly lower SAD; the
// destination ends with the prediction of the best mode, and two threads' states stay apart.
TEST_F(PredSimd, Intra4x4SadProtocolKeepsTheFirstBestAndIsPerState) {
  if (!cpu_has_features(CPU_SSSE3)) GTEST_SKIP() << "no SSSE3";
  std::mt19937 rng(67);
  for (int trial = 0; trial < 300; ++trial) {
    const int avail = trial % 8;  // bit 0 left, bit 1 top, bit 2 top-left
    EdgeBuffers<uint8_t> e(-1, 7, -4, 6), f(-1, 7, -4, 6);
    // Flat edges make ties between modes common.
    e.fill_pattern(trial & 1 ? kRandom : kMax, 255, rng);
    f.fill_pattern(kRandom, 255, rng);
    alignas(16) uint8_t src[16], best[16], other[16], pred[16], want[16];
    for (auto& v : src) v = static_cast<uint8_t>(trial & 2 ? rng() : 200);
    // Step 1: DC into the best buffer.
    pred_intra4x4_table_c[2](best, e.t, e.l, 0);
    uint32_t best_cost = sad16(best, src);
    int best_mode = 2;
    memcpy(want, best, 16);
    Intra4x4SadState st, st2;
    pred_intra4x4_sad_setup_ssse3(&st, e.t, e.l, src, best);
    pred_intra4x4_sad_setup_ssse3(&st2, f.t, f.l, src, other);  // an interleaved second block
    std::vector<int> order;
    if (avail & 2) order.insert(order.end(), {0, 3, 7});
    if (avail & 1) order.insert(order.end(), {1, 8});
    if ((avail & 7) == 7) order.insert(order.end(), {4, 5, 6});
    for (int mode : order) {
      SadMode fn = nullptr;
      for (const auto& r : kSadRoutines)
        if (r.mode == mode) fn = r.fn;
      const uint32_t cost = fn(&st);
      (void)pred_intra4x4_sad_h_ssse3(&st2);
      pred_intra4x4_table_c[mode](pred, e.t, e.l, 0);
      ASSERT_EQ(cost, sad16(pred, src));
      if (cost < best_cost) {
        best_cost = cost;
        best_mode = mode;
        memcpy(want, pred, 16);
        pred_intra4x4_sad_store_ssse3(&st);
      }
    }
    ASSERT_EQ(0, memcmp(best, want, 16)) << "best mode " << best_mode << " trial " << trial;
  }
}

}  // namespace
