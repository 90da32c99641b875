// Worked values of the quantisation rules and the residual pipelines, and the embedded scan
// tables against the table file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "kernels/tq.h"
#include "kernels/tq_internal.h"
#include "tq_fixture.h"

using namespace tqfix;

namespace {

// The embedded scans store x and y while the file stores raster positions, so each entry is folded
// to y * width + x. Field scan position 1, at (0, 1), becomes 4 in a 4x4 block.
TEST(TqKnownAnswers, EmbeddedScansEqualTheTableFile) {
  const H264Data& h = h264();
  struct {
    const ScanPos* scan;
    const int* file;
    int n, w;
  } scans[] = {{tq_scan4x4_zigzag, h.zigzag4, 16, 4},
               {tq_scan4x4_field, h.field4, 16, 4},
               {tq_scan8x8_zigzag, h.zigzag8, 64, 8},
               {tq_scan8x8_field, h.field8, 64, 8}};
  for (const auto& s : scans)
    for (int k = 0; k < s.n; ++k)
      EXPECT_EQ(int(s.scan[k].y) * s.w + int(s.scan[k].x), s.file[k]) << "n " << s.n << " k " << k;
}

TEST(TqKnownAnswers, QuantisationRules) {
  using namespace tq_detail;
  // Dequantisation worked values.
  EXPECT_EQ(dequant4x4(1, 160, 0), 10);
  // From step 6 upwards the 8x8 rule shifts left by per - 6, so 320 << 1 = 640. The 4x4 line above
  // takes the rounded right shift instead: (160 + 8) >> 4 = 10.
  EXPECT_EQ(dequant8x8(1, 320, 7), 640);
  // Quantisation is symmetric about zero at every position and step.
  for (int per = 0; per <= 12; ++per)
    for (int c : {1, 7, 100, 4080, 32640})
      for (uint32_t q : {13107u, 5243u, 8066u, 65535u}) {
        // The offset is 64 bits wide because the sum outgrows a signed 32-bit value: 32640 x 65535
        // is 2139062400, and at per 12 the offset adds another 44695552. Symmetry needs the
        // rounding to act on the magnitude, since shifting a negative sum right would round it
        // downwards.
        const uint64_t f = uint64_t(341) << (per + 5);
        EXPECT_EQ(quantise(-c, q, f, per + 15), -quantise(c, q, f, per + 15));
      }
  // A field macroblock's scan position 1 is (0, 1), a frame macroblock's (1, 0).
  EXPECT_EQ(tq_scan4x4_field[1].x, 0u);
  EXPECT_EQ(tq_scan4x4_field[1].y, 1u);
  EXPECT_EQ(tq_scan4x4_zigzag[1].x, 1u);
  EXPECT_EQ(tq_scan4x4_zigzag[1].y, 0u);
  // CAVLC: scan position 5 of an 8x8 block is group 1's second level; CABAC keeps scan order.
  EXPECT_EQ(level8x8_index(5, 0), 17);
  // The interleaved index is 16 * (k % 4) + k / 4, so k = 5 gives 16 + 1 = 17.
  EXPECT_EQ(level8x8_index(5, 1), 5);
}

// One pipeline call over the fixture with a chosen residual pattern.
struct PipelineCase {
  std::string name;
  // Both callbacks receive both buffer sets, so luma and chroma cases can share one table and
  // ignore the half they do not need.
  std::function<void(LumaBuffers&, ChromaBuffers&)> fill;
  std::function<void(LumaBuffers&, ChromaBuffers&)> check;
};

const KindTables& flat() {
  // Allocated once and never deleted, so the table pointers kept in QuantParams stay valid until
  // the process ends.
  static const KindTables* t = new KindTables(flat_lists());
  return *t;
}

// `delta` is a plain function pointer, so only lambdas without captures can be passed. The source
// is clamped to 8 bits, which means that a large delta near 0 or 255 yields a smaller residual
// than asked for.
void fill_luma(LumaBuffers& b, int pred, int (*delta)(int x, int y)) {
  for (int i = 0; i < 256; ++i) {
    const int v = std::clamp(pred + delta(i % 16, i / 16), 0, 255);
    b.pred[i] = uint8_t(pred);
    b.src[i] = uint8_t(v);
  }
}

TEST(TqKnownAnswers, PipelineWorkedCases) {
  const QuantParams l4 = luma_params(flat(), 28, 8, false, false, true);
  const QuantParams l8_cabac = luma_params(flat(), 20, 8, true, false, true);
  const QuantParams l8_cavlc = luma_params(flat(), 20, 8, true, false, false);
  const QuantParams c28 = chroma_params(flat(), 28, 8, false, false);
  const PipelineCase cases[] = {
      {"luma pipelines: source equal to prediction",
       [](LumaBuffers& b, ChromaBuffers&) { fill_luma(b, 90, [](int, int) { return 0; }); },
       [&](LumaBuffers& b, ChromaBuffers&) {
         using Fn = uint32_t (*)(LumaCandidate*, const QuantParams*);
         // n is the number of samples, and so of levels, that one call handles: 256 for a
         // macroblock, 64 or 16 for a single block.
         const struct {
           Fn fn;
           const QuantParams* qp;
           int n;
         } pipes[] = {{tq_intra16x16_c, &l4, 256}, {tq_inter4x4_c, &l4, 256},
                      {tq_inter8x8_c, &l8_cabac, 256}, {tq_intra4x4_c, &l4, 16},
                      {tq_intra8x8_c, &l8_cabac, 64}};
         for (const auto& p : pipes) {
           // Levels, DC levels and destination start with values that differ from the expected
           // ones, so a pipeline that skips a write is caught.
           std::fill(std::begin(b.levels), std::end(b.levels), int16_t(9));
           std::fill(std::begin(b.dc_levels), std::end(b.dc_levels), int16_t(9));
           std::fill(std::begin(b.dst), std::end(b.dst), uint8_t(1));
           // The three macroblock pipelines must clear the flags themselves and therefore start
           // from set ones. The single-block intra pipelines leave the flags alone, so theirs
           // start at zero to meet the same checks below.
           b.cand.dc_coded = b.cand.ac_mask = 0;
           if (p.fn == tq_intra16x16_c || p.fn == tq_inter4x4_c || p.fn == tq_inter8x8_c) {
             b.cand.dc_coded = -1;
             b.cand.ac_mask = 0xffff;
           }
           EXPECT_EQ(p.fn(&b.cand, p.qp), 0u);
           for (int i = 0; i < p.n; ++i) {
             // Index 0 of each block is the DC position, whose level goes to dc_levels in this
             // pipeline, so its content here is not checked.
             if (p.fn == tq_intra16x16_c && i % 16 == 0) continue;
             EXPECT_EQ(b.levels[i], 0) << i;
           }
           EXPECT_EQ(b.cand.dc_coded, 0);
           EXPECT_EQ(b.cand.ac_mask, 0u);
           const int rows = p.n == 16 ? 4 : (p.n == 64 ? 8 : 16);
           for (int y = 0; y < rows; ++y)
             for (int x = 0; x < rows; ++x) EXPECT_EQ(b.dst[16 * y + x], 90);
           if (p.fn == tq_intra16x16_c) {
             for (int16_t l : b.dc_levels) EXPECT_EQ(l, 0);
           }
         }
       }},
      {"intra 16x16 with a flat residual codes only the first DC level",
       [](LumaBuffers& b, ChromaBuffers&) { fill_luma(b, 100, [](int, int) { return 40; }); },
       [&](LumaBuffers& b, ChromaBuffers&) {
         // Each block DC is 16 x 40 = 640, halved to 320, and the sixteen add up to 5120. That
         // quantises to (5120 x 8192 + 349184) >> 20 = 40 and scales back to 2560 per block, which
         // the inverse transform turns into 40. The return value covers AC only, hence 0 although
         // dc_coded is -1.
         EXPECT_EQ(tq_intra16x16_c(&b.cand, &l4), 0u);
         EXPECT_NE(b.dc_levels[0], 0);
         for (int k = 1; k < 16; ++k) EXPECT_EQ(b.dc_levels[k], 0);
         EXPECT_EQ(b.cand.dc_coded, -1);
         EXPECT_EQ(b.cand.ac_mask, 0u);
         for (int i = 0; i < 256; ++i) EXPECT_EQ(b.dst[i], b.dst[0]);
         EXPECT_NEAR(b.dst[0], 140, 2);
       }},
      {"inter 4x4 with one coded block 5",
       [](LumaBuffers& b, ChromaBuffers&) {
         fill_luma(b, 100, [](int x, int y) { return (x / 4 == 1 && y / 4 == 1) ? 30 : 0; });
       },
       [&](LumaBuffers& b, ChromaBuffers&) {
         b.cand.dc_coded = -1;
         EXPECT_EQ(tq_inter4x4_c(&b.cand, &l4), 1u);
         // Block b in raster order owns bit 15 - b, so block 5 sets bit 10. It lies in the top
         // left 8x8 quarter, which is bit 0 of the return value.
         EXPECT_EQ(b.cand.ac_mask, 0x0400u);
         EXPECT_EQ(b.cand.dc_coded, 0);
       }},
      {"inter 8x8 with only block 2 coded, CABAC and CAVLC",
       [](LumaBuffers& b, ChromaBuffers&) {
         fill_luma(b, 100, [](int x, int y) { return (x < 8 && y >= 8) ? 30 : 0; });
       },
       [&](LumaBuffers& b, ChromaBuffers&) {
         EXPECT_EQ(tq_inter8x8_c(&b.cand, &l8_cabac), 4u);
         // With CABAC a coded 8x8 block 2 sets bit 7. With CAVLC the return value is the same but
         // the mask must be written as 0, and the second call starts with 0x0080 still in place.
         EXPECT_EQ(b.cand.ac_mask, 0x0080u);
         EXPECT_EQ(tq_inter8x8_c(&b.cand, &l8_cavlc), 4u);
         EXPECT_EQ(b.cand.ac_mask, 0u);
       }},
      {"16-bit samples at bit depth 9 clip to 511",
       [](LumaBuffers& b, ChromaBuffers&) {
         // The prediction sits at the maximum and one column and one row drop to 0, so coarse
         // quantisation can push neighbouring samples past 511 unless the reconstruction clips.
         for (int i = 0; i < 256; ++i) {
           b.pred16[i] = 511;
           b.src16[i] = (i % 16 == 5 || i / 16 == 9) ? 0 : 511;
         }
       },
       [&](LumaBuffers& b, ChromaBuffers&) {
         const QuantParams q9 = luma_params(flat(), 40, 9, false, false, true);
         EXPECT_NE(tq_inter4x4_hbd_c(&b.cand, &q9, 511), 0u);
         EXPECT_EQ(*std::max_element(std::begin(b.dst16), std::end(b.dst16)), 511);
         EXPECT_NE(tq_intra16x16_hbd_c(&b.cand, &q9, 511), 0u);
         EXPECT_EQ(*std::max_element(std::begin(b.dst16), std::end(b.dst16)), 511);
       }},
      {"chroma planes with zero residual code nothing",
       [](LumaBuffers&, ChromaBuffers& c) {
         for (int p = 0; p < 2; ++p)
           for (int i = 0; i < 256; ++i) c.src[p][i] = c.pred[p][i] = uint8_t(77 + p);
       },
       [&](LumaBuffers&, ChromaBuffers& c) {
         using Fn = uint32_t (*)(ChromaCandidate*, const QuantParams*, int32_t);
         // n is the number of 4x4 blocks in a plane, which is also its number of DC levels.
         const struct {
           Fn fn;
           int n;
         } pipes[] = {{tq_chroma420_c, 4}, {tq_chroma422_c, 8}, {tq_chroma444_c, 16}};
         for (const auto& p : pipes)
           for (int plane = 0; plane < 2; ++plane) {
             // Stale levels and set flags show that the pipeline writes zeros; the different
             // values 77 and 78 tell the two planes apart.
             std::fill(std::begin(c.dc_levels[plane]), std::end(c.dc_levels[plane]), int16_t(3));
             c.cand.dc_coded[plane] = -1;
             c.cand.ac_mask[plane] = 1;
             EXPECT_EQ(p.fn(&c.cand, &c28, plane), 0u);
             for (int k = 0; k < p.n; ++k) EXPECT_EQ(c.dc_levels[plane][k], 0);
             EXPECT_EQ(c.cand.dc_coded[plane], 0);
             EXPECT_EQ(c.cand.ac_mask[plane], 0u);
             const int n = p.n * 16;
             for (int i = 0; i < n; ++i) EXPECT_EQ(c.dst[plane][i], 77 + plane);
           }
       }},
      {"4:2:0 flat chroma residual codes only the first DC level",
       [](LumaBuffers&, ChromaBuffers& c) {
         for (int i = 0; i < 64; ++i) {
           c.pred[1][i] = 60;
           c.src[1][i] = 80;
         }
       },
       [&](LumaBuffers&, ChromaBuffers& c) {
         // Bit 0 of the result reports DC and bit 1 AC, so a flat residual gives 1.
         EXPECT_EQ(tq_chroma420_c(&c.cand, &c28, 1), 1u);
         EXPECT_NE(c.dc_levels[1][0], 0);
         for (int k = 1; k < 4; ++k) EXPECT_EQ(c.dc_levels[1][k], 0);
         EXPECT_EQ(c.cand.ac_mask[1], 0u);
         EXPECT_EQ(c.cand.dc_coded[1], -1);
       }},
      {"4:2:2 residual of +20 above and -20 below codes only DC level 1",
       [](LumaBuffers&, ChromaBuffers& c) {
         for (int i = 0; i < 128; ++i) {
           c.pred[0][i] = 100;
           c.src[0][i] = uint8_t(i < 64 ? 120 : 80);
         }
       },
       [&](LumaBuffers&, ChromaBuffers& c) {
         // The upper four blocks have DC 320 and the lower four -320. The plain sum cancels, while
         // the upper minus lower term reaches 2560, so only that one yields a level.
         EXPECT_EQ(tq_chroma422_c(&c.cand, &c28, 0), 1u);
         for (int k = 0; k < 8; ++k) {
           if (k == 1) {
             EXPECT_NE(c.dc_levels[0][k], 0);
           } else {
             EXPECT_EQ(c.dc_levels[0][k], 0) << k;
           }
         }
       }},
  };
  for (const PipelineCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    // Fresh zeroed buffers for each case keep levels and flags from leaking into the next one.
    LumaBuffers lb;
    ChromaBuffers cb;
    pc.fill(lb, cb);
    pc.check(lb, cb);
  }
}

// Intra and inter chroma macroblocks in the same P slice use their own tables: with the default
// lists an intra macroblock's chroma matches what the same block gives in an I slice.
TEST(TqKnownAnswers, ChromaTablesFollowTheMacroblockKind) {
  const KindTables def(default_lists());
  ChromaBuffers a, b;
  Rng rng(5);
  for (int i = 0; i < 64; ++i) {
    // Predictions of 40 to 200 with noise of at most 30 stay within 10 to 230, so the cast to 8
    // bits never wraps.
    a.pred[0][i] = b.pred[0][i] = uint8_t(rng.range(40, 200));
    a.src[0][i] = b.src[0][i] = uint8_t(a.pred[0][i] + rng.range(-30, 30));
  }
  const QuantParams intra = chroma_params(def, 20, 8, false, false);
  const QuantParams inter = chroma_params(def, 20, 8, true, false);
  // Both parameter sets point to the same tables and differ only in table_index, so any difference
  // in the levels comes from that choice. The comparison covers the 64 levels of the four blocks.
  tq_chroma420_c(&a.cand, &intra, 0);
  tq_chroma420_c(&b.cand, &inter, 0);
  // Default_4x4_Intra and Default_4x4_Inter differ, so the levels must too.
  EXPECT_NE(0, std::memcmp(a.levels[0], b.levels[0], 64 * sizeof(int16_t)));
}

}  // namespace

namespace {

// The chroma DC transforms on their own: a flat residual of +20 (every block DC 16 x 20 = 320)
// at QP 28, flat lists, intra rounding of one third.
TEST(TqKnownAnswers, ChromaDcTransformsWorkedValues) {
  const QuantParams qp = chroma_params(flat(), 28, 8, false, false);
  {
    // 4:2:0: f0 = 1280 quantises to (1280 x 8192 + 2 x 174592) >> 20 = 10; every DC comes back
    // as (10 x (256 << 5)) >> 6 = 1280.
    int16_t c[4] = {320, 320, 320, 320};
    int32_t c32[4] = {320, 320, 320, 320};
    int16_t lv[4] = {}, lv32[4] = {};
    // The DCs are passed by pointer and replaced in place by their scaled values, while the levels
    // go to `lv`. The 16-bit and 32-bit versions have to agree on both.
    EXPECT_NE(tq_chroma_dc2x2_c(&c[0], &c[1], &c[2], &c[3], lv, &qp), 0);
    EXPECT_NE(tq_chroma_dc2x2_hbd_c(&c32[0], &c32[1], &c32[2], &c32[3], lv32, &qp), 0);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(lv[k], k == 0 ? 10 : 0);
      EXPECT_EQ(lv32[k], lv[k]);
      EXPECT_EQ(c[k], 1280);
      EXPECT_EQ(c32[k], 1280);
    }
  }
  {
    // 4:2:2 at QP'c + 3 = 31: f0 = 2560 quantises to (2560 x 11916 + 2 x 349184) >> 21 = 14;
    // every DC comes back as (14 x (176 << 5) + 32) >> 6 = 1232.
    int16_t coef[128] = {};
    int32_t coef32[128] = {};
    // The 2x4 version finds its DCs inside whole blocks of 16 coefficients, so block b has its DC
    // at index 16 * b.
    for (int b = 0; b < 8; ++b) coef[16 * b] = int16_t(coef32[16 * b] = 320);
    int16_t lv[8] = {}, lv32[8] = {};
    EXPECT_NE(tq_chroma_dc2x4_c(coef, lv, &qp), 0);
    EXPECT_NE(tq_chroma_dc2x4_hbd_c(coef32, lv32, &qp), 0);
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(lv[k], k == 0 ? 14 : 0);
      EXPECT_EQ(lv32[k], lv[k]);
      EXPECT_EQ(coef[16 * k], 1232);
      EXPECT_EQ(coef32[16 * k], 1232);
    }
  }
  {
    // Nothing survives quantisation: all levels 0 and the DCs cleared.
    int16_t c[4] = {3, -2, 1, 0};
    int16_t lv[4] = {9, 9, 9, 9};
    // The four sums are 2, 6, 0 and 4. Even the largest gives 6 x 8192 + 349184 = 398336, below 1
    // << 20, so every level is 0 despite the rounding offset.
    EXPECT_EQ(tq_chroma_dc2x2_c(&c[0], &c[1], &c[2], &c[3], lv, &qp), 0);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(lv[k], 0);
      EXPECT_EQ(c[k], 0);
    }
  }
}

}  // namespace
