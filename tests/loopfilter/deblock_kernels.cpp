// The edge filter kernels: known answers of the scalar filters on hand-made lines, and every
// SIMD kernel against its scalar twin on random, near-threshold and extreme inputs, for 8-bit
// and 16-bit samples (9 and 10 bits), with every threshold the tables can give and with random
// ones. The whole test area must come out identical, so writes outside p2..q2 show up too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/cpu.h"
#include "kernels/deblock.h"
#include "kernels/dispatch.h"

namespace {

// In samples, not bytes. The area holds a 16-sample edge at every start position that
// differential() uses: at most column 4 + 16 or row 4 + 16, both within 24.
constexpr int kStride = 24;
constexpr int kRows = 24;

// The install comes before the question, because the feature word is read as level 0 leaves it. As
// a side effect the global kernel pointers are set for level 0 too.
bool have_ssse3() {
  eng_install_kernels(0);
  return cpu_has_features(CPU_SSSE3) != 0;
}

// Thresholds: (alpha', beta', tC0') rows of the standard's tables, and random ones.
struct Thresholds {
  int alpha, beta, tc0;
};

std::vector<Thresholds> thresholds(std::mt19937& rng) {
  // indexA = indexB = 16, 25, 32, 40, 46, 51: (alpha', beta', tC0' for bS 1, 2, 3).
  static const int kRows[][5] = {{4, 2, 0, 0, 0},     {13, 4, 1, 1, 1},    {32, 9, 1, 2, 3},
                                 {80, 13, 4, 5, 7},   {162, 16, 7, 10, 14}, {255, 18, 13, 17, 25}};
  std::vector<Thresholds> t;
  // This kRows is the local table, which hides the row count of the same name. Six rows with three
  // tC0' values each give 18 sets; with 12 random ones and the two below there are 32.
  for (const auto& r : kRows)
    for (int k = 2; k < 5; ++k) t.push_back({r[0], r[1], r[k]});
  // The ranges end at the largest values of the table, those of its last row.
  std::uniform_int_distribution<int> a(0, 255), b(0, 18), c(0, 25);
  // The draws inside the braces are evaluated from left to right, so their order is fixed.
  for (int i = 0; i < 12; ++i) t.push_back({a(rng), b(rng), c(rng)});
  t.push_back({255, 18, 25});
  // With alpha' and beta' at 0 no difference is below the threshold, so both kernels have to leave
  // the samples alone.
  t.push_back({0, 0, 0});
  return t;
}

// The tests further down turn rep % 5 into a Fill, so the values must stay 0..4 without gaps.
enum class Fill { kRandom, kSmooth, kStep, kExtremes, kNearThreshold };
constexpr Fill kFills[] = {Fill::kRandom, Fill::kSmooth, Fill::kStep, Fill::kExtremes,
                           Fill::kNearThreshold};

// Fills the area so that the filters' decisions go both ways: per line a base value with noise
// of a chosen size, a step across the middle, samples at 0 and max, or differences right at the
// thresholds.
template <typename T>
void fill(T* a, Fill f, int max, int alpha, int beta, std::mt19937& rng) {
  std::uniform_int_distribution<int> any(0, max), coin(0, 1);
  // One base for the whole area, moved by at most 2 per line. A horizontal edge takes p and q from
  // different lines, and unrelated bases would nearly always fail the alpha test there.
  const int area_base = any(rng);
  for (int y = 0; y < kRows; ++y) {
    const int base = std::clamp(area_base + std::uniform_int_distribution<int>(-2, 2)(rng), 0, max);
    // About one line in four gets noise as large as beta, the others 3. The lower bound of 1 keeps
    // some noise when beta is 0.
    const int noise = std::max(1, std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? beta : 3);
    // The step reaches from -alpha to alpha, so it falls on both sides of the alpha test.
    const int step = (alpha > 0 ? std::uniform_int_distribution<int>(0, alpha)(rng) : 0) *
                     (coin(rng) ? 1 : -1);
    for (int x = 0; x < kStride; ++x) {
      int v = 0;
      switch (f) {
        case Fill::kRandom: v = any(rng); break;
        case Fill::kSmooth: v = base + std::uniform_int_distribution<int>(-noise, noise)(rng); break;
        case Fill::kStep:
          // The step runs along diagonals of x + y, so it crosses vertical and horizontal edges
          // alike and sits at another sample of the filter from line to line.
          v = base + ((x + y) % 8 >= 4 ? step : 0) + std::uniform_int_distribution<int>(-2, 2)(rng);
          break;
        case Fill::kExtremes: v = coin(rng) ? max : 0; break;
        case Fill::kNearThreshold:
          // The filter tests are strict: a difference of beta fails and beta - 1 passes. Odd and
          // even samples differ by one of the two. The alpha term flips every 4 samples in x and
          // in y, which puts a jump on both kinds of edge.
          v = base + (((x + y) & 1) ? (coin(rng) ? beta : beta - 1) : 0) +
              (((x ^ y) & 4) ? (coin(rng) ? alpha : alpha - 1) : 0);
          break;
      }
      // Clamped before the cast, as a value below 0 or above max would otherwise wrap or leave the
      // sample range.
      a[y * kStride + x] = static_cast<T>(std::clamp(v, 0, max));
    }
  }
}

// Two copies of one input, a for the reference and b for the kernel under test. The sizes are in
// bytes, so the same code serves both sample types, and same() looks at the whole area and not
// just the edge.
template <typename T>
struct Area {
  T a[kStride * kRows];
  T b[kStride * kRows];
  void copy() { std::memcpy(b, a, sizeof a); }
  bool same() const { return std::memcmp(a, b, sizeof a) == 0; }
};

// Runs `ref` on copy a and `simd` on copy b of the same inputs, at every edge position the
// kernels may meet (horizontal: p3 in rows 0..8; vertical: p3 in columns 0..16).
template <typename T, typename Run>
void differential(const char* name, int max, bool horizontal, Run run) {
  // A fixed seed, so a failure comes back with the same inputs on the next run.
  std::mt19937 rng(2024);
  alignas(64) uint8_t scratch[64];
  Area<T> area;
  int changed = 0;
  for (const Thresholds& t0 : thresholds(rng)) {
    // Thresholds grow with the bit depth: the scale is 1 for max 255, 2 for 511 and 4 for 1023.
    // The callbacks get scaled values and must not scale t again.
    const int scale = (max + 1) >> 8;
    const Thresholds t{t0.alpha * scale, t0.beta * scale, t0.tc0 * scale};
    for (Fill f : kFills)
      for (int rep = 0; rep < 6; ++rep) {
        fill(area.a, f, max, t.alpha, t.beta, rng);
        area.copy();
        // Six repetitions visit each of the three positions twice, with new samples each time.
        const int pos = rep % 3;
        // Both pointers name p3 of the first line or column. A horizontal edge also moves by 2
        // columns per position, which varies the alignment; at position 2 it starts at row 8,
        // column 4. A vertical edge starts at row 4, so there are samples above it to catch stray
        // writes.
        T* pa = horizontal ? area.a + pos * 4 * kStride + 2 * pos : area.a + 8 * pos + 4 * kStride;
        T* pb = horizontal ? area.b + pos * 4 * kStride + 2 * pos : area.b + 8 * pos + 4 * kStride;
        // The input is kept to tell whether the reference changed anything, since equal results
        // also arise when both sides do nothing.
        T before[kStride * kRows];
        std::memcpy(before, area.a, sizeof before);
        run(pa, pb, t, scratch);
        if (std::memcmp(before, area.a, sizeof before) != 0) ++changed;
        // Fatal, so the first mismatch ends this kernel's run and its fill and thresholds are the
        // ones reported.
        ASSERT_TRUE(area.same()) << name << " max " << max << " fill " << int(f) << " alpha "
                                 << t.alpha << " beta " << t.beta << " tc0 " << t.tc0;
      }
  }
  // The inputs must make the filters act, or the comparison shows little.
  EXPECT_GT(changed, 100) << name;
}

TEST(DeblockKernels, SimdSegmentsEqualScalar8Bit) {
  const bool ssse3 = have_ssse3();
  // Pairs a scalar filter with a SIMD kernel. The flag must match the direction of both functions,
  // because it decides where differential() places p3.
  struct LumaCase {
    const char* name;
    DeblockLumaFn c, simd;
    bool horizontal;
  };
  std::vector<LumaCase> luma = {
      {"luma_hedge_sse2", deblock_luma_hedge_c, deblock_luma_hedge_sse2, true},
      {"luma_vedge_sse2", deblock_luma_vedge_c, deblock_luma_vedge_sse2, false}};
  // The SSSE3 kernels are added only where the processor can run them; the call would otherwise be
  // an illegal instruction.
  if (ssse3) {
    luma.push_back({"luma_hedge_ssse3", deblock_luma_hedge_c, deblock_luma_hedge_ssse3, true});
    luma.push_back({"luma_vedge_ssse3", deblock_luma_vedge_c, deblock_luma_vedge_ssse3, false});
  }
  for (const LumaCase& k : luma)
    differential<uint8_t>(k.name, 255, k.horizontal,
                          [&](uint8_t* a, uint8_t* b, const Thresholds& t, uint8_t* s) {
                            // The scalar filter works on a and the SIMD kernel on b. Both get the
                            // same scratch buffer one after the other, and its contents are not
                            // compared.
                            k.c(a, kStride, t.alpha, t.beta, t.tc0, s);
                            k.simd(b, kStride, t.alpha, t.beta, t.tc0, s);
                          });
  struct ChromaCase {
    const char* name;
    // The chroma filters change p0 and q0 alone and take no scratch buffer, hence the separate
    // function type.
    DeblockChromaFn c, simd;
    bool horizontal;
  };
  std::vector<ChromaCase> chroma = {
      {"chroma_hedge_sse2", deblock_chroma_hedge_c, deblock_chroma_hedge_sse2, true},
      {"chroma_vedge_sse2", deblock_chroma_vedge_c, deblock_chroma_vedge_sse2, false}};
  if (ssse3) {
    chroma.push_back({"chroma_hedge_ssse3", deblock_chroma_hedge_c, deblock_chroma_hedge_ssse3, true});
    chroma.push_back({"chroma_vedge_ssse3", deblock_chroma_vedge_c, deblock_chroma_vedge_ssse3, false});
  }
  for (const ChromaCase& k : chroma)
    differential<uint8_t>(k.name, 255, k.horizontal,
                          [&](uint8_t* a, uint8_t* b, const Thresholds& t, uint8_t*) {
                            k.c(a, kStride, t.alpha, t.beta, t.tc0);
                            k.simd(b, kStride, t.alpha, t.beta, t.tc0);
                          });
}

TEST(DeblockKernels, SimdSegmentsEqualScalar16Bit) {
  const bool ssse3 = have_ssse3();
  struct LumaCase {
    const char* name;
    // The 16-bit functions take the largest sample value as an extra last argument, so one kernel
    // serves both depths.
    DeblockLumaHbdFn c, simd;
    bool horizontal;
  };
  std::vector<LumaCase> luma = {
      {"luma_hedge_hbd_sse2", deblock_luma_hedge_hbd_c, deblock_luma_hedge_hbd_sse2, true},
      {"luma_vedge_hbd_sse2", deblock_luma_vedge_hbd_c, deblock_luma_vedge_hbd_sse2, false}};
  if (ssse3) {
    luma.push_back({"luma_hedge_hbd_ssse3", deblock_luma_hedge_hbd_c, deblock_luma_hedge_hbd_ssse3, true});
    luma.push_back({"luma_vedge_hbd_ssse3", deblock_luma_vedge_hbd_c, deblock_luma_vedge_hbd_ssse3, false});
  }
  struct ChromaCase {
    const char* name;
    DeblockChromaHbdFn c, simd;
    bool horizontal;
  };
  std::vector<ChromaCase> chroma = {
      {"chroma_hedge_hbd_sse2", deblock_chroma_hedge_hbd_c, deblock_chroma_hedge_hbd_sse2, true},
      {"chroma_vedge_hbd_sse2", deblock_chroma_vedge_hbd_c, deblock_chroma_vedge_hbd_sse2, false}};
  if (ssse3) {
    chroma.push_back({"chroma_hedge_hbd_ssse3", deblock_chroma_hedge_hbd_c, deblock_chroma_hedge_hbd_ssse3, true});
    chroma.push_back({"chroma_vedge_hbd_ssse3", deblock_chroma_vedge_hbd_c, deblock_chroma_vedge_hbd_ssse3, false});
  }
  // 10 and 9 bits. The name in a message is the same for both, and max tells them apart.
  for (int max : {1023, 511}) {
    for (const LumaCase& k : luma)
      differential<uint16_t>(k.name, max, k.horizontal,
                             [&](uint16_t* a, uint16_t* b, const Thresholds& t, uint8_t* s) {
                               k.c(a, kStride, t.alpha, t.beta, t.tc0, s, uint16_t(max));
                               k.simd(b, kStride, t.alpha, t.beta, t.tc0, s, uint16_t(max));
                             });
    for (const ChromaCase& k : chroma)
      differential<uint16_t>(k.name, max, k.horizontal,
                             [&](uint16_t* a, uint16_t* b, const Thresholds& t, uint8_t*) {
                               k.c(a, kStride, t.alpha, t.beta, t.tc0, uint16_t(max));
                               k.simd(b, kStride, t.alpha, t.beta, t.tc0, uint16_t(max));
                             });
  }
}

// The multi-segment kernels equal the segment kernels called one by one; chroma segments with
// bS 0 stay untouched whatever their tC0 slot holds.
TEST(DeblockKernels, MultiSegmentKernelsEqualSegmentCalls) {
  if (!have_ssse3()) GTEST_SKIP() << "no SSSE3 on this processor";
  // A generator of its own for the values that differential() does not supply. It carries on
  // across all the runs in this test.
  std::mt19937 rng(77);
  std::uniform_int_distribution<int> tc_any(0, 25), bs_any(0, 3);
  differential<uint8_t>("luma_hedge_x2", 255, true,
                        [&](uint8_t* a, uint8_t* b, const Thresholds& t, uint8_t* s) {
                          // The second segment gets its own tC0, so a kernel that used one value
                          // for both halves would be found.
                          const int tb = tc_any(rng);
                          deblock_luma_hedge_c(a, kStride, t.alpha, t.beta, t.tc0, s);
                          // A luma segment is 4 columns wide. The two segments share no samples,
                          // so the order of the scalar calls does not matter.
                          deblock_luma_hedge_c(a + 4, kStride, t.alpha, t.beta, tb, s);
                          deblock_luma_hedge_x2_ssse3(b, kStride, t.alpha, t.beta, t.tc0, tb, s);
                        });
  differential<uint8_t>("chroma_hedge_x4", 255, true,
                        [&](uint8_t* a, uint8_t* b, const Thresholds& t, uint8_t*) {
                          uint16_t tc[4];
                          uint8_t bs[4];
                          for (int k = 0; k < 4; ++k) {
                            tc[k] = uint16_t(tc_any(rng));
                            bs[k] = uint8_t(bs_any(rng));
                            // A chroma segment is 2 columns wide. With bS 0 the scalar call is
                            // left out, while the SIMD kernel still receives the random tC0 and
                            // has to ignore it.
                            if (bs[k]) deblock_chroma_hedge_c(a + 2 * k, kStride, t.alpha, t.beta, tc[k]);
                          }
                          deblock_chroma_hedge_x4_ssse3(b, kStride, t.alpha, t.beta, tc, bs);
                        });
  for (int max : {1023, 511}) {
    const int scale = (max + 1) >> 8;
    const uint16_t m = uint16_t(max);
    differential<uint16_t>("luma_hedge_x2_hbd", max, true,
                           [&](uint16_t* a, uint16_t* b, const Thresholds& t, uint8_t* s) {
                             // The luma kernel takes tC0 already scaled, like t.tc0.
                             const int tb = tc_any(rng) * scale;
                             deblock_luma_hedge_hbd_c(a, kStride, t.alpha, t.beta, t.tc0, s, m);
                             deblock_luma_hedge_hbd_c(a + 4, kStride, t.alpha, t.beta, tb, s, m);
                             deblock_luma_hedge_x2_hbd_ssse3(b, kStride, t.alpha, t.beta, t.tc0, tb, m);
                           });
    differential<uint16_t>("chroma_hedge_x4_hbd", max, true,
                           [&](uint16_t* a, uint16_t* b, const Thresholds& t, uint8_t*) {
                             uint16_t tc[4];
                             uint8_t bs[4];
                             for (int k = 0; k < 4; ++k) {
                               // Unlike luma, the four-segment chroma kernel is given unscaled
                               // values along with the maximum. The scalar reference takes scaled
                               // ones, so the factor is applied in its call below: at 10 bits a
                               // tC0 of 5 is passed there as 20.
                               tc[k] = uint16_t(tc_any(rng));
                               bs[k] = uint8_t(bs_any(rng));
                               if (bs[k])
                                 deblock_chroma_hedge_hbd_c(a + 2 * k, kStride, t.alpha, t.beta,
                                                            tc[k] * scale, m);
                             }
                             deblock_chroma_hedge_x4_hbd_ssse3(b, kStride, t.alpha, t.beta, tc, bs, m);
                           });
  }
}

// The whole-edge kernels equal the one-line kernels (vertical edges, a tC0 per line, negative:
// left alone) and the segment kernels (horizontal luma edges, a tC0 per 4 columns).
template <typename T>
void whole_edges(int max) {
  std::mt19937 rng(max);
  std::uniform_int_distribution<int> tc_any(-1, 25);
  const int scale = (max + 1) >> 8;
  const uint16_t m = uint16_t(max);
  // Chooses the kernel family at compile time. The branches must be if constexpr, since the calls
  // for the other sample type would not compile with T*.
  constexpr bool hbd = sizeof(T) == 2;
  differential<T>("luma_vedge_x4", max, false, [&](T* a, T* b, const Thresholds& t, uint8_t* s) {
    alignas(16) int16_t tc[16];
    // The first draw decides whether the line is left alone and a second one gives the value. The
    // second may be -1 too, which scales to -2 or -4 and is still negative, so the tests below
    // look at the sign and not for -1.
    for (int i = 0; i < 16; ++i) tc[i] = int16_t(tc_any(rng) < 0 ? -1 : tc_any(rng) * scale);
    for (int i = 0; i < 16; ++i) {
      if (tc[i] < 0) continue;
      if constexpr (hbd) {
        // A single line needs no stride, so 0 is passed in its place and the pointer is moved by
        // hand.
        deblock_luma_vedge_line_hbd_c(a + i * kStride, 0, t.alpha, t.beta, tc[i], s, m);
      } else {
        deblock_luma_vedge_line_c(a + i * kStride, 0, t.alpha, t.beta, tc[i]);
      }
    }
    if constexpr (hbd) {
      // The whole-edge kernel gets the same 16 values, one per line, and has to skip the negative
      // ones by itself.
      deblock_luma_vedge_x4_hbd_ssse3(b, kStride, t.alpha, t.beta, tc, m);
    } else {
      deblock_luma_vedge_x4_ssse3(b, kStride, t.alpha, t.beta, tc);
    }
  });
  differential<T>("chroma_vedge_x4", max, false, [&](T* a, T* b, const Thresholds& t, uint8_t*) {
    alignas(16) int16_t tc[16];
    // A chroma edge has 8 lines here, so 8 entries are filled.
    for (int i = 0; i < 8; ++i) tc[i] = int16_t(tc_any(rng) < 0 ? -1 : tc_any(rng) * scale);
    for (int i = 0; i < 8; ++i) {
      if (tc[i] < 0) continue;
      if constexpr (hbd) {
        deblock_chroma_vedge_line_hbd_c(a + i * kStride, 0, t.alpha, t.beta, tc[i], m);
      } else {
        deblock_chroma_vedge_line_c(a + i * kStride, 0, t.alpha, t.beta, tc[i]);
      }
    }
    if constexpr (hbd) {
      deblock_chroma_vedge_x4_hbd_ssse3(b, kStride, t.alpha, t.beta, tc, m);
    } else {
      deblock_chroma_vedge_x4_ssse3(b, kStride, t.alpha, t.beta, tc);
    }
  });
}

TEST(DeblockKernels, WholeEdgeKernelsEqualLineAndSegmentCalls) {
  if (!have_ssse3()) GTEST_SKIP() << "no SSSE3 on this processor";
  // One run for 8-bit samples and two for 16-bit ones, as the clipping bound and the scale change
  // with the depth.
  whole_edges<uint8_t>(255);
  whole_edges<uint16_t>(1023);
  whole_edges<uint16_t>(511);
  // Horizontal luma: 16 columns, one tC0 per 4-column segment.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> tc_any(-1, 25);
  alignas(64) uint8_t scratch[64];
  for (int max : {255, 1023}) {
    const int scale = (max + 1) >> 8;
    for (int rep = 0; rep < 400; ++rep) {
      // The same ranges as in thresholds(): alpha' 0..255 and beta' 0..18, before scaling.
      const int alpha = int(rng() % 256) * scale, beta = int(rng() % 19) * scale;
      int16_t seg_tc[4];
      alignas(16) int16_t tc[16];
      for (int i = 0; i < 4; ++i) {
        seg_tc[i] = int16_t(tc_any(rng) < 0 ? -1 : tc_any(rng) * scale);
        // The kernel reads one tC0 per column, so each segment value is repeated four times:
        // segment 1 fills entries 4..7.
        for (int j = 0; j < 4; ++j) tc[4 * i + j] = seg_tc[i];
      }
      if (max == 255) {
        uint8_t a[kStride * kRows], b[kStride * kRows];
        // 400 repetitions give each kind of fill 80 turns. The edge starts at the first sample,
        // with p3 in row 0, and columns 16..23 have to stay as they were.
        fill(a, Fill(rep % 5), max, alpha, beta, rng);
        std::memcpy(b, a, sizeof a);
        for (int i = 0; i < 4; ++i)
          if (seg_tc[i] >= 0) deblock_luma_hedge_c(a + 4 * i, kStride, alpha, beta, seg_tc[i], scratch);
        // This call covers all 16 columns, including the segments that the scalar loop left out
        // because of a negative tC0.
        deblock_luma_hedge_x4_ssse3(b, kStride, alpha, beta, tc);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "luma_hedge_x4 rep " << rep;
      } else {
        uint16_t a[kStride * kRows], b[kStride * kRows];
        fill(a, Fill(rep % 5), max, alpha, beta, rng);
        std::memcpy(b, a, sizeof a);
        for (int i = 0; i < 4; ++i)
          if (seg_tc[i] >= 0)
            deblock_luma_hedge_hbd_c(a + 4 * i, kStride, alpha, beta, seg_tc[i], scratch, uint16_t(max));
        deblock_luma_hedge_x4_hbd_ssse3(b, kStride, alpha, beta, tc, uint16_t(max));
        // The size is that of the array in bytes, so all 16-bit samples take part.
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "luma_hedge_x4_hbd rep " << rep;
      }
    }
  }
}

// The strong whole-edge kernels equal the strong segment kernels called segment by segment.
template <typename T>
void strong_edges(int max) {
  constexpr bool hbd = sizeof(T) == 2;
  differential<T>("luma_vedge_strong_x4", max, false, [&](T* a, T* b, const Thresholds& t, uint8_t*) {
    // Four segments of 4 lines make the 16 lines of a luma edge.
    for (int i = 0; i < 4; ++i) {
      if constexpr (hbd) {
        // The strong filters take neither tC0 nor a maximum: their results are weighted averages
        // of samples, so they stay within the range of the inputs.
        deblock_luma_vedge_strong_hbd_c(a + 4 * i * kStride, kStride, t.alpha, t.beta);
      } else {
        deblock_luma_vedge_strong_c(a + 4 * i * kStride, kStride, t.alpha, t.beta);
      }
    }
    if constexpr (hbd) {
      deblock_luma_vedge_strong_x4_hbd_ssse3(b, kStride, t.alpha, t.beta);
    } else {
      deblock_luma_vedge_strong_x4_ssse3(b, kStride, t.alpha, t.beta);
    }
  });
  differential<T>("chroma_vedge_strong_x4", max, false, [&](T* a, T* b, const Thresholds& t, uint8_t*) {
    for (int i = 0; i < 4; ++i) {
      if constexpr (hbd) {
        // Chroma segments are 2 lines high, so the four calls cover 8 lines.
        deblock_chroma_vedge_strong_hbd_c(a + 2 * i * kStride, kStride, t.alpha, t.beta);
      } else {
        deblock_chroma_vedge_strong_c(a + 2 * i * kStride, kStride, t.alpha, t.beta);
      }
    }
    if constexpr (hbd) {
      deblock_chroma_vedge_strong_x4_hbd_ssse3(b, kStride, t.alpha, t.beta);
    } else {
      deblock_chroma_vedge_strong_x4_ssse3(b, kStride, t.alpha, t.beta);
    }
  });
  differential<T>("chroma_hedge_strong_x4", max, true, [&](T* a, T* b, const Thresholds& t, uint8_t*) {
    for (int i = 0; i < 4; ++i) {
      if constexpr (hbd) {
        // For a horizontal edge the segments follow each other along the row, 2 columns apart.
        deblock_chroma_hedge_strong_hbd_c(a + 2 * i, kStride, t.alpha, t.beta);
      } else {
        deblock_chroma_hedge_strong_c(a + 2 * i, kStride, t.alpha, t.beta);
      }
    }
    if constexpr (hbd) {
      deblock_chroma_hedge_strong_x4_hbd_ssse3(b, kStride, t.alpha, t.beta);
    } else {
      deblock_chroma_hedge_strong_x4_ssse3(b, kStride, t.alpha, t.beta);
    }
  });
}

TEST(DeblockKernels, StrongWholeEdgeKernelsEqualSegmentCalls) {
  if (!have_ssse3()) GTEST_SKIP() << "no SSSE3 on this processor";
  strong_edges<uint8_t>(255);
  strong_edges<uint16_t>(1023);
  strong_edges<uint16_t>(511);
  // Horizontal luma edges: 16 columns; the test area is 24 wide, so the edge starts at column 0.
  std::mt19937 rng(9);
  for (int max : {255, 1023}) {
    const int scale = (max + 1) >> 8;
    for (int rep = 0; rep < 400; ++rep) {
      const int alpha = int(rng() % 256) * scale, beta = int(rng() % 19) * scale;
      if (max == 255) {
        uint8_t a[kStride * kRows], b[kStride * kRows];
        fill(a, Fill(rep % 5), max, alpha, beta, rng);
        std::memcpy(b, a, sizeof a);
        // Without tC0 there is nothing to skip a segment by, so all four are filtered and alpha
        // and beta alone decide about the samples.
        for (int i = 0; i < 4; ++i) deblock_luma_hedge_strong_c(a + 4 * i, kStride, alpha, beta);
        deblock_luma_hedge_strong_x4_ssse3(b, kStride, alpha, beta);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "luma_hedge_strong_x4 rep " << rep;
      } else {
        uint16_t a[kStride * kRows], b[kStride * kRows];
        fill(a, Fill(rep % 5), max, alpha, beta, rng);
        std::memcpy(b, a, sizeof a);
        for (int i = 0; i < 4; ++i) deblock_luma_hedge_strong_hbd_c(a + 4 * i, kStride, alpha, beta);
        deblock_luma_hedge_strong_x4_hbd_ssse3(b, kStride, alpha, beta);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "luma_hedge_strong_x4_hbd rep " << rep;
      }
    }
  }
}

// One line p3..q3 through a scalar kernel.
struct Line {
  // In memory order: s[0..3] are p3, p2, p1, p0 and s[4..7] are q0, q1, q2, q3. The values must
  // fit in 8 bits, as they pass through uint8_t.
  int s[8];
};

// Takes the line by value, filters a byte copy and returns the result, so the caller's input stays
// as it was.
Line luma_normal(Line l, int alpha, int beta, int tc0) {
  uint8_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = uint8_t(l.s[i]);
  deblock_luma_vedge_line_c(v, 0, alpha, beta, tc0);
  for (int i = 0; i < 8; ++i) l.s[i] = v[i];
  return l;
}
// Chroma uses tC = tC0 + 1. For 100, 100 | 108, 108 Delta is 3, and with tC0 = 0 it is clipped to
// 1, so p0 becomes 101 and q0 becomes 107.
Line chroma_normal(Line l, int alpha, int beta, int tc0) {
  uint8_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = uint8_t(l.s[i]);
  deblock_chroma_vedge_line_c(v, 0, alpha, beta, tc0);
  for (int i = 0; i < 8; ++i) l.s[i] = v[i];
  return l;
}
// The last argument stands where the normal filter takes tC0, and the strong filter has no such
// clipping. With 100 on the left and 106 on the right, p0 is (100 + 200 + 200 + 212 + 106 + 4) >>
// 3 = 102.
Line luma_strong(Line l, int alpha, int beta) {
  uint8_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = uint8_t(l.s[i]);
  deblock_luma_vedge_line_strong_c(v, 0, alpha, beta, 0);
  for (int i = 0; i < 8; ++i) l.s[i] = v[i];
  return l;
}

::testing::AssertionResult same(const Line& a, const Line& b) {
  // At the first difference the message shows the whole resulting line, which says more about a
  // wrong filter than one sample does.
  for (int i = 0; i < 8; ++i)
    if (a.s[i] != b.s[i]) {
      std::string m;
      for (int k = 0; k < 8; ++k) m += std::to_string(a.s[k]) + " ";
      return ::testing::AssertionFailure() << "got " << m;
    }
  return ::testing::AssertionSuccess();
}

// In the normal filter examples the outermost samples of the line are 0 and must come back as 0,
// since that filter reaches no further than p2 and q2.
TEST(DeblockKernels, ScalarFiltersGiveTheStandardsValues) {
  // tC0 = 0 and ap = aq = 0: Delta is clipped to 0, the line stays.
  EXPECT_TRUE(same(luma_normal({{0, 90, 100, 100, 108, 108, 120, 0}}, 20, 4, 0),
                   {{0, 90, 100, 100, 108, 108, 120, 0}}));
  // ap = 1 (|p2 - p0| < beta), aq = 0: tC = 1 for Delta; p1 moves by at most tC0 = 0.
  EXPECT_TRUE(same(luma_normal({{0, 101, 100, 100, 108, 108, 120, 0}}, 20, 4, 0),
                   {{0, 101, 100, 101, 107, 108, 120, 0}}));
  // Both sides smooth, tC0 = 2, tC = 4: Delta = (32 - 8 + 4) >> 3 = 3; p1 and q1 move by
  // (p2 + 104 - 200) >> 1 = 2 and (q2 + 104 - 216) >> 1 = -2.
  EXPECT_TRUE(same(luma_normal({{0, 100, 100, 100, 108, 108, 108, 0}}, 20, 4, 2),
                   {{0, 100, 102, 103, 105, 106, 108, 0}}));
  // |p0 - q0| equal to alpha, or |p1 - p0| equal to beta: unchanged.
  EXPECT_TRUE(same(luma_normal({{0, 100, 100, 100, 120, 120, 120, 0}}, 20, 4, 2),
                   {{0, 100, 100, 100, 120, 120, 120, 0}}));
  // Here |p1 - p0| is 4, not below beta, while |p0 - q0| = 8 is below alpha = 20, so the beta test
  // alone keeps the line as it is.
  EXPECT_TRUE(same(luma_normal({{0, 96, 96, 100, 108, 108, 108, 0}}, 20, 4, 2),
                   {{0, 96, 96, 100, 108, 108, 108, 0}}));
  // Chroma with tC0 = 0 still moves p0 and q0 by tC = 1.
  EXPECT_TRUE(same(chroma_normal({{0, 0, 100, 100, 108, 108, 0, 0}}, 20, 4, 0),
                   {{0, 0, 100, 101, 107, 108, 0, 0}}));
  // Near the top of the range: Delta = -11 >> 3 = -2 (arithmetic shift).
  EXPECT_TRUE(same(luma_normal({{0, 255, 255, 255, 250, 250, 250, 0}}, 20, 8, 6),
                   {{0, 255, 254, 253, 252, 251, 250, 0}}));
  // Strong luma with |p0 - q0| < (alpha >> 2) + 2 and smooth sides: three samples each side.
  EXPECT_TRUE(same(luma_strong({{100, 100, 100, 100, 106, 106, 106, 106}}, 40, 4),
                   {{100, 101, 102, 102, 104, 105, 105, 106}}));
  // |p0 - q0| >= (alpha >> 2) + 2: only p0 and q0, by the 3-tap filter.
  EXPECT_TRUE(same(luma_strong({{100, 100, 100, 100, 112, 112, 112, 112}}, 40, 4),
                   {{100, 100, 100, 103, 109, 112, 112, 112}}));
}

TEST(DeblockKernels, InstallerFollowsTheFeatureWord) {
  for (int level = 0; level < kCpuLevelCount; ++level) {
    eng_install_kernels(level);
    // The features are read after each install, because the level can hide some that the processor
    // has. What is expected therefore follows from the level and the machine together.
    const bool ext = cpu_has_features(CPU_MMX_EXT) != 0;
    const bool sse2 = ext && cpu_has_features(CPU_SSE2);
    const bool ssse3 = ext && cpu_has_features(CPU_SSSE3);
    // Relaxed order is enough: the pointers are written and read on this one thread.
    const auto r = std::memory_order_relaxed;
    const DeblockLumaFn want = ssse3 ? deblock_luma_hedge_ssse3
                                     : (sse2 ? deblock_luma_hedge_sse2 : deblock_luma_hedge_c);
    EXPECT_EQ(g_deblock_luma_hedge_fn.load(r), want) << "level " << level;
    // A second pointer, of another sample type, plane and direction, has to follow the same choice
    // as the first.
    const DeblockChromaHbdFn want16 =
        ssse3 ? deblock_chroma_vedge_hbd_ssse3
              : (sse2 ? deblock_chroma_vedge_hbd_sse2 : deblock_chroma_vedge_hbd_c);
    EXPECT_EQ(g_deblock_chroma_vedge_hbd_fn.load(r), want16) << "level " << level;
    EXPECT_EQ(deblock_ssse3_installed(), ssse3);
    // Levels 1 and 2 have to give the scalar filter on any machine, so this check does not depend
    // on the feature word.
    if (level == 1 || level == 2) {
      EXPECT_EQ(g_deblock_luma_vedge_fn.load(r), deblock_luma_vedge_c);
    }
  }
  // Level 5 (up to SSE2, with mmx_ext) on an SSE2 machine takes the SSE2 kernels.
  eng_install_kernels(5);
  if (cpu_has_features(CPU_SSE2)) {
    EXPECT_EQ(g_deblock_luma_vedge_fn.load(std::memory_order_relaxed), deblock_luma_vedge_sse2);
  }
  // Puts the full set of kernels back, since the pointers are global and tests that run later
  // would see level 5.
  eng_install_kernels(0);
}

// Without mmx_ext neither SIMD level is installed, even with SSE2 and SSSE3 reported.
TEST(DeblockKernels, NoSimdWithoutMmxExt) {
  // Clears the feature word before setting it by hand, so that features from an earlier install do
  // not remain.
  cpu_reset_features();
  cpu_detect(CPU_SSE2 | CPU_SSSE3 | CPU_MMX);
  // Installs the deblocking kernels alone and directly; eng_install_kernels() is left out so that
  // the word set above is the one in force.
  kern_install_deblock();
  EXPECT_EQ(g_deblock_luma_hedge_fn.load(std::memory_order_relaxed), deblock_luma_hedge_c);
  EXPECT_EQ(g_deblock_chroma_hedge_hbd_fn.load(std::memory_order_relaxed), deblock_chroma_hedge_hbd_c);
  // The hand-made feature word and the scalar pointers would otherwise stay in place for later
  // tests.
  eng_install_kernels(0);
}

}  // namespace
