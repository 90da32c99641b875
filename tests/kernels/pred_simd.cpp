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
#include <vector>

#include "kernels/cpu.h"
#include "kernels/hpel.h"
#include "kernels/intra_pred.h"
#include "kernels/mocomp.h"

namespace {

enum Pattern { kRandom, kZero, kMax, kAlternating, kStripes4, kImpulse, kPatternCount };
const char* const kPatternNames[] = {"random", "zero", "max", "alternating", "stripes4",
                                     "impulse"};

// Fills a w x h area (row stride w) with a pattern; `vertical` turns the stripes into rows.
template <typename P>
void fill(std::vector<P>& v, int w, int h, Pattern pat, int max, std::mt19937& rng,
          bool vertical = false) {
  std::uniform_int_distribution<int> d(0, max);
  const int impulse = std::uniform_int_distribution<int>(0, w * h - 1)(rng);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int c = vertical ? y : x;
      int s = 0;
      switch (pat) {
        case kRandom: s = d(rng); break;
        case kZero: s = 0; break;
        case kMax: s = max; break;
        case kAlternating: s = ((x + y) & 1) ? max : 0; break;
        case kStripes4: s = ((c >> 1) & 1) ? max : 0; break;
        case kImpulse: s = (y * w + x == impulse) ? max : 0; break;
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
  for (int rows : {4, 8, 16})
    for (int pat = 0; pat < kPatternCount; ++pat)
      for (int vertical = 0; vertical < 2; ++vertical)
        for (int trial = 0; trial < (pat == kRandom || pat == kImpulse ? 6 : 1); ++trial) {
          std::vector<P> area(stride * (rows + 5));
          fill(area, stride, rows + 5, Pattern(pat), max, rng, vertical);
          const P* src = area.data() + 2 * stride + 2;
          for (int slot = 0; slot < 9; ++slot)
            for (int f = 0; f < 4; ++f) {
              alignas(64) uint8_t scratch[512];
              alignas(16) P a[16 * 17], b[16 * 17];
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

TEST_F(PredSimd, LumaInterpolationEverySlot) {
  diff_luma<uint8_t>(mocomp_luma_w8_table_sse2, mocomp_luma_w8_table_c, 255, 13);
  diff_luma<uint16_t>(mocomp_luma_w8_hbd_table_sse2, mocomp_luma_w8_hbd_table_c, 1023, 10);
  diff_luma<uint16_t>(mocomp_luma_w8_hbd_table_sse2, mocomp_luma_w8_hbd_table_c, 511, 10);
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

TEST_F(PredSimd, ChromaInterpolationEverySlotAndFraction) {
  diff_chroma<uint8_t>(mocomp_chroma_table_sse2, mocomp_chroma_table_c, 255);
  diff_chroma<uint16_t>(mocomp_chroma_hbd_table_sse2, mocomp_chroma_hbd_table_c, 1023);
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

TEST_F(PredSimd, HalfSamplePlanesEverySize) {
  diff_hpel<uint8_t>(hpel_planes_sse2, hpel_planes_c, 255);
  diff_hpel<uint16_t>(hpel_planes_hbd_sse2, hpel_planes_hbd_c, 1023);
  diff_hpel<uint16_t>(hpel_planes_hbd_sse2, hpel_planes_hbd_c, 511);
}

}  // namespace
