// The macroblock coder against its cost and record rules: costs recomputed on the test side from
// the stored records, exact CAVLC counts against the written bits, the SSSE3 Intra 4x4 path
// against the plain one, the level limit of the Baseline and Main profiles, QP set-up, neighbour
// availability, mb_type codes and the store of inter records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/analysis_context.h"
#include "analysis/candidate_eval.h"
#include "analysis/intra_luma.h"
#include "analysis/mb_store.h"
#include "bitstream/bit_writer.h"
#include "bitstream/cavlc_writer.h"
#include "common/picture_coder.h"
#include "common/picture_records.h"
#include "common/test_util.h"
#include "kernels/cpu.h"
#include "kernels/dispatch.h"

namespace {

using picture_coder::Coder;
using picture_coder::Config;
using picture_coder::Frame;

Config small(int w, int h, int qp) {
  Config c;
  c.width = w;
  c.height = h;
  c.qp = qp;
  return c;
}

int se_len(int v) {
  const uint32_t code = v > 0 ? 2u * uint32_t(v) - 1u : 2u * uint32_t(-v);
  int n = 0;
  for (uint32_t x = code + 1; x > 1; x >>= 1) ++n;
  return 2 * n + 1;
}
int cost_t(int v) { return v == 0 ? 1 : 2 * se_len(v) + 1; }

// Reads one block of the coefficient list: entries up to `count` non-zero levels; returns the
// sum of their level costs.
int read_block(const std::vector<int16_t>& list, size_t* pos, int count) {
  int s = 0, nz = 0;
  while (nz < count) {
    const int v = list.at((*pos)++);
    s += cost_t(v);
    if (v) ++nz;
  }
  return s;
}

// The estimated bits of a stored intra macroblock from the cost rules: luma and chroma halves.
void estimate(const picture_coder::MbDecision& d, bool cabac, int* luma_bits, int* chroma_bits) {
  const MacroblockInfo& m = d.info;
  const std::vector<int16_t>& list = d.coefficients;
  size_t pos = 0;
  const bool i16 = (m.flags & kMbIntra16x16) != 0, t8 = (m.flags & kMbTransform8x8) != 0;
  int sum = 0;
  if (i16) {
    sum = 4;
    if (m.coded_blocks_y & 1) sum += read_block(list, &pos, m.dc_count_y);
    sum += 8;
  } else {
    sum = 14 + 2;
    int differ = 0;
    if (t8) {
      for (int k : {0, 2, 8, 10}) differ += m.intra_modes[k][0] != m.intra_modes[k][1];
      sum += 8 + 6 * differ;
    } else {
      for (int k = 0; k < 16; ++k) differ += m.intra_modes[k][0] != m.intra_modes[k][1];
      sum += 32 + 6 * differ;
    }
  }
  for (int b = 0; b < 4; ++b) {
    if (!(m.cbp & (1 << b))) continue;
    const int x0 = 2 * (b & 1), y0 = 2 * (b >> 1);
    if (t8 && cabac) {
      sum += 2 + read_block(list, &pos, m.total_coeff_y[4 * x0 + y0]);
      continue;
    }
    for (int g = 0; g < 4; ++g) {
      const int x = x0 + (g & 1), y = y0 + (g >> 1);
      sum += 2;
      const int n = m.total_coeff_y[4 * x + y];
      if (n) sum += read_block(list, &pos, n);
    }
  }
  *luma_bits = sum >> 1;
  int e = 1;
  for (uint32_t x = m.intra_chroma_mode + 1u; x > 1; x >>= 1) e += 2;
  if ((m.cbp & 0x30) == 0) {
    *chroma_bits = 2 * e;
    return;
  }
  int c = 0;
  const uint8_t dcn[2] = {m.dc_count_cb, m.dc_count_cr};
  for (int k = 0; k < 2; ++k) c += 2 + (dcn[k] ? read_block(list, &pos, dcn[k]) : 0);
  if (m.cbp & 0x20) {
    c += 2;
    const uint8_t* tc[2] = {m.total_coeff_cb, m.total_coeff_cr};
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 4; ++j) {
        c += 2;
        const int n = tc[k][4 * (j & 1) + (j >> 1)];
        if (n) c += read_block(list, &pos, n);
      }
  }
  c += 4 * e;
  *chroma_bits = c >> 1;
  EXPECT_EQ(pos, list.size());
}

int64_t ssd(const std::vector<int>& a, const std::vector<int>& b, int w, int x0, int y0, int bw,
            int bh) {
  int64_t s = 0;
  for (int y = y0; y < y0 + bh; ++y)
    for (int x = x0; x < x0 + bw; ++x) {
      const int64_t d = a[size_t(y) * w + x] - b[size_t(y) * w + x];
      s += d * d;
    }
  return s;
}

TEST(MbDecisionRules, FlatMacroblockIsDcIntra16x16AtEightLambdas) {
  Config c = small(16, 16, 26);
  Coder coder(c);
  Frame f = picture_coder::make_content(c, 1);
  std::fill(f.y.begin(), f.y.end(), 128);
  std::fill(f.cb.begin(), f.cb.end(), 128);
  std::fill(f.cr.begin(), f.cr.end(), 128);
  coder.code_picture(f);
  const auto& d = coder.decisions()[0];
  // Header 4 + 8 half bits, no residual: 6 bits; chroma DC mode without residual: 2 x 1 bit.
  const int32_t lambda = md_mode_lambda(26, false);
  EXPECT_EQ(d.flags & kMbCandidateTypeMask, uint32_t(kMbIntra16x16));
  EXPECT_EQ(d.mb_type, 1 + 2);  // Intra 16x16 DC, no coded residual
  EXPECT_EQ(d.chroma_mode, 0);
  EXPECT_EQ(d.best_bits, 8);
  EXPECT_EQ(d.best_dist, 0);
  EXPECT_EQ(d.best_cost, 8 * lambda);
}

TEST(MbDecisionRules, EstimatedCostsFollowTheCostRules) {
  for (bool cabac : {false, true})
    for (int qp : {4, 22, 38})
      for (int iperiod : {1, 30}) {
        Config c = small(64, 48, qp);
        c.cabac = cabac;
        c.rdo_mode = 1;
        c.max_intra_period = iperiod;
        Coder coder(c);
        const Frame f = picture_coder::make_content(c, 5 + uint32_t(qp));
        coder.code_picture(f);
        const Frame& r = coder.recon()[0];
        int32_t lambda = md_mode_lambda(qp, false);
        if (iperiod != 1) lambda = 2 * lambda / 3;
        for (size_t a = 0; a < coder.decisions().size(); ++a) {
          SCOPED_TRACE(testing::Message() << "cabac " << cabac << " qp " << qp << " period "
                                          << iperiod << " mb " << a);
          const auto& d = coder.decisions()[a];
          ASSERT_TRUE(d.flags & kMbIntraMask);
          if (d.flags & kMbIPcm) continue;
          int lb = 0, cbits = 0;
          estimate(d, cabac, &lb, &cbits);
          const int x = int(a % 4) * 16, y = int(a / 4) * 16;
          const int64_t dist = ssd(f.y, r.y, 64, x, y, 16, 16) +
                               ssd(f.cb, r.cb, 32, x / 2, y / 2, 8, 8) +
                               ssd(f.cr, r.cr, 32, x / 2, y / 2, 8, 8);
          EXPECT_EQ(d.best_bits, lb + cbits);
          EXPECT_EQ(d.best_dist, dist);
          EXPECT_EQ(d.best_cost, int64_t(lambda) * (lb + cbits) + 16 * dist);
        }
      }
}

// The Intra 16x16 mode of every Intra 16x16 macroblock is the first of DC, V, H, plane with the
// smallest SAD against the source, the predictions formed test-side from the reconstruction.
TEST(MbDecisionRules, Intra16x16ModesMinimiseTheSad) {
  int checked = 0;
  for (int qp : {10, 30, 45}) {
    Config c = small(64, 48, qp);
    c.enable_4x4 = 0;
    c.enable_8x8 = 0;
    Coder coder(c);
    const Frame f = picture_coder::make_content(c, 77 + uint32_t(qp));
    coder.code_picture(f);
    const Frame& r = coder.recon()[0];
    for (size_t a = 0; a < coder.decisions().size(); ++a) {
      const auto& d = coder.decisions()[a];
      if (!(d.flags & kMbIntra16x16)) continue;
      const int x0 = int(a % 4) * 16, y0 = int(a / 4) * 16;
      const bool left = x0 > 0, top = y0 > 0, corner = left && top;
      auto rec = [&](int x, int y) { return r.y[size_t(y0 + y) * 64 + x0 + x]; };
      int64_t best = -1;
      int mode = -1;
      for (int m : {2, 0, 1, 3}) {
        if ((m == 0 && !top) || (m == 1 && !left) || (m == 3 && !corner)) continue;
        int pred[256];
        if (m == 2) {
          int s = 0, n = 0;
          for (int i = 0; i < 16; ++i) {
            if (top) s += rec(i, -1), ++n;
            if (left) s += rec(-1, i), ++n;
          }
          const int v = n == 0 ? 128 : (n == 32 ? (s + 16) >> 5 : (s + 8) >> 4);
          for (int& p : pred) p = v;
        } else if (m == 0) {
          for (int i = 0; i < 256; ++i) pred[i] = rec(i % 16, -1);
        } else if (m == 1) {
          for (int i = 0; i < 256; ++i) pred[i] = rec(-1, i / 16);
        } else {
          int h = 0, v = 0;
          for (int i = 0; i < 8; ++i) {
            h += (i + 1) * (rec(8 + i, -1) - rec(6 - i, -1));
            v += (i + 1) * (rec(-1, 8 + i) - rec(-1, 6 - i));
          }
          const int aa = 16 * (rec(-1, 15) + rec(15, -1)), b = (5 * h + 32) >> 6,
                    cc = (5 * v + 32) >> 6;
          for (int i = 0; i < 256; ++i)
            pred[i] = std::clamp((aa + b * (i % 16 - 7) + cc * (i / 16 - 7) + 16) >> 5, 0, 255);
        }
        int64_t sad = 0;
        for (int i = 0; i < 256; ++i)
          sad += std::abs(f.y[size_t(y0 + i / 16) * 64 + x0 + i % 16] - pred[i]);
        if (best < 0 || sad < best) best = sad, mode = m;
      }
      EXPECT_EQ((d.mb_type - 1) % 4, mode) << "qp " << qp << " mb " << a;
      ++checked;
    }
  }
  EXPECT_GT(checked, 10);
}

TEST(MbDecisionRules, ExactCavlcCountsEqualTheWrittenBits) {
  for (int bits : {8, 10})
    for (bool mbaff : {false, true}) {
      Config c = small(64, 64, 24);
      c.bit_depth = bits;
      c.mbaff = mbaff;
      c.rdo_mode = 3;
      c.slices = 2;
      Coder coder(c);
      coder.code_picture(picture_coder::make_content(c, 3));
      for (size_t a = 0; a < coder.decisions().size(); ++a) {
        const auto& d = coder.decisions()[a];
        if (d.flags & kMbIPcm) continue;
        EXPECT_EQ(uint32_t(d.best_bits), d.written_bits)
            << "mb " << a << " bits " << bits << " mbaff " << mbaff;
      }
    }
}

TEST(MbDecisionRules, Ssse3Intra4x4EqualsThePlainDecision) {
  eng_install_kernels(6);
  if (!cpu_has_features(CPU_SSSE3)) GTEST_SKIP() << "no SSSE3";
  int compared = 0;
  for (int qp : {0, 20, 36, 51})
    for (int fast : {0, 1}) {
      Config c = small(64, 48, qp);
      c.fast_intra = fast;
      c.before_decision = [&](MacroblockContext* ctx) {
        MbLumaCandidate* w = mb_work_luma(ctx);
        const int32_t saved_me = ctx->best_me_cost;
        ctx->best_me_cost = fast ? 3000 : kCostNotFound;
        const int32_t r0 = intra_decide_4x4_plain(ctx);
        std::vector<uint8_t> recon(w->rec.dst, w->rec.dst + 256);
        std::vector<int16_t> levels(w->rec.levels, w->rec.levels + 256);
        MbLumaCandidate first = *w;
        const int32_t r1 = intra_decide_4x4_ssse3(ctx);
        EXPECT_EQ(r0, r1);
        if (r0 == 1 && r1 == 1) {
          EXPECT_EQ(0, std::memcmp(recon.data(), w->rec.dst, 256));
          EXPECT_EQ(0, std::memcmp(levels.data(), w->rec.levels, 512));
          EXPECT_EQ(0, std::memcmp(first.intra_modes, w->intra_modes, 32));
          EXPECT_EQ(first.cbp, w->cbp);
          EXPECT_EQ(first.rec.ac_mask, w->rec.ac_mask);
          ++compared;
        }
        ctx->best_me_cost = saved_me;
      };
      Coder coder(c);
      coder.code_picture(picture_coder::make_content(c, 9));
    }
  EXPECT_GT(compared, 0);
}

// Main profile under CAVLC keeps every level within level_prefix 15; the High profile is free.
TEST(MbDecisionRules, MainProfileLevelsStayWithinTheCavlcLimit) {
  ASSERT_TRUE(test_util::ffmpeg_available());
  // Main with and without Intra 4x4: without it a macroblock whose every candidate exceeds the
  // limit is coded as I_PCM.
  for (int kind : {0, 1, 2}) {
    const int profile = kind == 2 ? 100 : 77;
    Config c = small(64, 48, 0);
    c.profile_idc = profile;
    c.transform_8x8 = false;
    c.enable_4x4 = kind == 1 ? 0 : 1;
    Coder coder(c);
    Frame f = picture_coder::make_content(c, 2);
    // A bright area whose Intra 16x16 DC levels reach far above the limit at QP 0.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) f.y[size_t(y) * 64 + x] = 250;
    coder.code_picture(f);
    int32_t largest = 0, pcm = 0;
    for (const auto& d : coder.decisions()) {
      largest = std::max(largest, d.max_level);
      if (d.flags & kMbIPcm) ++pcm;
    }
    EXPECT_EQ(pcm > 0, kind == 1);
    if (profile == 77) {
      EXPECT_LE(largest, kCavlcLevelPrefix15MaxMagnitude);
    } else {
      EXPECT_GT(largest, kCavlcLevelPrefix15MaxMagnitude);
    }
    const test_util::DecodeResult r = test_util::ffmpeg_decode(coder.stream(), coder.pix_fmt());
    ASSERT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(r.log, "");
    EXPECT_EQ(r.frames, coder.raw_frames()) << "profile " << profile;
  }
}

TEST(MbDecisionRules, QpSetUp) {
  Config c = small(32, 32, 26);
  c.chroma_qp_offset = 4;
  c.second_chroma_qp_offset = -3;
  Coder coder(c);
  coder.code_picture(picture_coder::make_content(c, 1));
  MacroblockContext* ctx = coder.context();
  mb_set_qp(ctx, -5);
  EXPECT_EQ(ctx->qp, 0);
  EXPECT_EQ(ctx->mode_lambda, uint32_t(md_mode_lambda(0, false)));
  mb_set_qp(ctx, 60);
  EXPECT_EQ(ctx->qp, 51);
  EXPECT_EQ(ctx->six_lambda, 6u * uint32_t(md_mode_lambda(51, false)));
  EXPECT_EQ(ctx->motion_lambda, uint32_t(g_motion_lambda[39]));
  // Chroma: Cb at 51 + 4 -> 51 -> QPc 39; Cr at 48 -> 39.
  EXPECT_EQ(ctx->quant[kQuantCb].qp_per, 39 / 6);
  EXPECT_EQ(ctx->quant[kQuantCr].qp_per, 39 / 6);  // 48 -> 39
  EXPECT_EQ(ctx->quant[kQuantCb].qp_per_dc422, 42 / 6);
  mb_set_qp(ctx, 29);
  EXPECT_EQ(ctx->quant[kQuantLuma4x4].qp_per, 4);
  EXPECT_EQ(ctx->quant[kQuantLuma8x8].qp_per, 4);
  // The tables start at the QP remainder's block and the quotient's rounding row.
  EXPECT_EQ(ctx->quant[kQuantLuma4x4].dequant[0][0], int16_t(16 * 18));  // flat list, V(5, 0)
  EXPECT_EQ(ctx->quant[kQuantLuma8x8].dequant[1][0], int16_t(16 * 36));
  EXPECT_EQ(mb_chroma_qp(29, 4, 8), 32);
  EXPECT_EQ(mb_chroma_qp(29, -3, 10), 26 + 12);
  EXPECT_EQ(mb_chroma_qp(-20, 0, 10), -12 + 12);
}

TEST(MbDecisionRules, IntraPeriodGivesTwoThirdsLambdaInISlices) {
  for (int period : {1, 2}) {
    Config c = small(16, 16, 30);
    c.max_intra_period = period;
    Coder coder(c);
    coder.code_picture(picture_coder::make_content(c, 1));
    const int32_t l = md_mode_lambda(30, false);
    EXPECT_EQ(coder.context()->mode_lambda, uint32_t(period == 1 ? l : (2 * l) / 3));
  }
}

TEST(MbDecisionRules, NeighbourAvailabilityFollowsPictureAndSliceEdges) {
  Config c = small(64, 64, 30);
  c.slices = 2;  // rows 0-1 and rows 2-3
  Coder coder(c);
  coder.code_picture(picture_coder::make_content(c, 4));
  const auto& d = coder.decisions();
  auto avail = [&](int a) { return d[size_t(a)].flags & 0xf000u; };
  EXPECT_EQ(avail(0), 0u);
  EXPECT_EQ(avail(1), uint32_t(kMbAvailA));
  EXPECT_EQ(avail(4), uint32_t(kMbAvailB | kMbAvailC));
  EXPECT_EQ(avail(5), uint32_t(kMbAvailA | kMbAvailB | kMbAvailC | kMbAvailD));
  EXPECT_EQ(avail(7), uint32_t(kMbAvailA | kMbAvailB | kMbAvailD));
  EXPECT_EQ(avail(8), 0u);  // first row of the second slice
  EXPECT_EQ(avail(9), uint32_t(kMbAvailA));
  EXPECT_EQ(avail(13), uint32_t(kMbAvailA | kMbAvailB | kMbAvailC | kMbAvailD));
  EXPECT_EQ(d[8].flags >> kMbSliceShift, 1u);
  // Descriptors name the neighbouring records with their 4x4 block positions.
  const MacroblockInfo* base = coder.records();
  EXPECT_EQ(d[5].info.left_nb.mb, base + 4);
  EXPECT_EQ(d[5].info.left_nb.x4, 3);
  EXPECT_EQ(d[5].info.top_nb.mb, base + 1);
  EXPECT_EQ(d[5].info.top_nb.y4, 3);
  EXPECT_EQ(d[8].info.top_nb.available, 0);
}

TEST(MbDecisionRules, MbaffNeighboursFollowTheStandardDerivation) {
  Config c = small(48, 64, 30);
  // Pairs 0..2 in the first pair row, 3..5 in the second; frame, field, frame / field, frame,
  // field.
  c.field_pair = [](int pair, int) { return pair == 1 || pair == 3 || pair == 5; };
  Config m = c;
  m.mbaff = true;
  Coder mb(m);
  mb.code_picture(picture_coder::make_content(m, 6));
  const auto& d = mb.decisions();
  const MacroblockInfo* base = mb.records();
  // Pair 4 (frame, addresses 8 and 9) above pair 1 (field, 2 and 3), left pair 3 (field, 6, 7).
  // Top frame macroblock: above is the bottom macroblock of the pair above.
  EXPECT_EQ(d[8].info.top_nb.mb, base + 3);
  // Bottom frame macroblock: above is the top macroblock of its own pair.
  EXPECT_EQ(d[9].info.top_nb.mb, base + 8);
  EXPECT_EQ(d[9].info.top_nb.y4, 3);
  // Beside a field pair both frame macroblocks name the pair's top macroblock on the left.
  EXPECT_EQ(d[8].info.left_nb.mb, base + 6);
  EXPECT_EQ(d[9].info.left_nb.mb, base + 6);
  EXPECT_EQ(d[9].info.left_nb.y4, 2);  // frame row 16 = top field row 8
  // Pair 3 (field, 6 and 7) above pair 0 (frame, 0 and 1): the top field macroblock reads frame
  // line 30 of the pair above, row 14 of its bottom macroblock.
  EXPECT_EQ(d[6].info.top_nb.mb, base + 1);
  EXPECT_EQ(d[6].info.top_nb.y4, 3);
  EXPECT_EQ(d[7].info.top_nb.mb, base + 1);
  // Pair 5 (field, 10 and 11) beside frame pair 4: field rows 0 of both fields start in the top
  // macroblock of the left pair.
  EXPECT_EQ(d[10].info.left_nb.mb, base + 8);
  EXPECT_EQ(d[11].info.left_nb.mb, base + 8);
  EXPECT_EQ(d[11].info.left_nb.y4, 0);
  EXPECT_TRUE(d[8].flags & kMbAvailA);
  EXPECT_FALSE(d[6].flags & kMbAvailA);
}

TEST(MbDecisionRules, MbTypeCodes) {
  MotionCandidate m{};
  for (auto& l : m.mv)
    for (MvRef& v : l) v = MvRef{0, 0, -1, 0};
  auto set = [&](int list, int q, int ref) { m.mv[list][q].ref_idx = int8_t(ref); };
  EXPECT_EQ(mb_compute_mb_type(2, 1, kMbIntra16x16, 0x2f, &m), 1 + 1 + 8 + 12);
  EXPECT_EQ(mb_compute_mb_type(2, 3, kMbIntra16x16, 0x10, &m), 1 + 3 + 4);
  EXPECT_EQ(mb_compute_mb_type(0, 0, kMbIntraNxN, 0, &m), 6);
  EXPECT_EQ(mb_compute_mb_type(1, 0, kMbIntraNxN, 0, &m), 23);
  EXPECT_EQ(mb_compute_mb_type(0, 0, kMbIPcm, 0, &m), 31);
  EXPECT_EQ(mb_compute_mb_type(0, 0, kMbSkip, 0, &m), 0);
  m.shape = kPartition8x8;
  EXPECT_EQ(mb_compute_mb_type(0, 0, kMbInter8x8, 0, &m), 4);
  EXPECT_EQ(mb_compute_mb_type(1, 0, kMbInter8x8, 0, &m), 22);
  m.shape = kPartition16x8;
  set(0, 0, 0);
  EXPECT_EQ(mb_compute_mb_type(0, 0, kMbInter, 0, &m), 2);
  // B_L1_Bi_16x8 and its 8x16 twin.
  set(0, 0, -1);
  set(1, 0, 0);
  set(0, 3, 0);
  set(1, 3, 0);
  EXPECT_EQ(mb_compute_mb_type(1, 0, kMbInter, 0, &m), 14);
  m.shape = kPartition8x16;
  EXPECT_EQ(mb_compute_mb_type(1, 0, kMbInter, 0, &m), 15);
  m.shape = kPartition16x16;
  EXPECT_EQ(mb_compute_mb_type(1, 0, kMbInter, 0, &m), 2);
  EXPECT_EQ(mb_compute_mb_type(1, 0, kMbDirect16x16, 0, &m), 0);
}

TEST(MbDecisionRules, StoreOfASkipAndCopyOfOneLevel) {
  Config c = small(32, 32, 26);
  Coder coder(c);
  coder.code_picture(picture_coder::make_content(c, 1));
  MacroblockContext* ctx = coder.context();
  // A P_Skip decision with a skip vector and unused list 1.
  ctx->inter_slice = 1;
  ctx->b_slice = 0;
  ctx->mb_flags = (ctx->mb_flags & ~uint32_t(kMbCandidateTypeMask)) | kMbSkip;
  MotionCandidate* m = &ctx->motion[ctx->motion_toggle];
  for (int q = 0; q < 4; ++q) {
    m->mv[0][q] = MvRef{5, -3, 0, 0};
    m->mvp[0][q] = MvRef{1, 1, 0, 0};
    m->mv[1][q] = MvRef{0, 0, -1, 0};
  }
  m->shape = kPartition16x16;
  ctx->luma[ctx->luma_toggle].cbp = 0;
  ctx->chroma[ctx->chroma_toggle].cbp = 0;
  MbMotionRecord rec{};
  ctx->motion_record = &rec;
  mb_store_info(ctx);
  int16_t list[16];
  ctx->coef_cursor = list;
  mb_collect_coefficients(ctx);
  EXPECT_EQ(ctx->coef_cursor, list);
  EXPECT_EQ(ctx->mb->mb_type, 0);
  for (int q = 0; q < 4; ++q) {
    EXPECT_EQ(ctx->mb->mvd[0][q][0], 0);
    EXPECT_EQ(ctx->mb->mvd[0][q][1], 0);
    EXPECT_EQ(rec.mv[0][q].x, 5);
    EXPECT_EQ(rec.mv[1][q].ref_idx, -1);
  }
  EXPECT_EQ(rec.flags & kMbSkip, uint32_t(kMbSkip));
  // One non-zero level in the first position gives one entry.
  const int16_t levels[16] = {-7};
  ctx->coef_cursor = list;
  EXPECT_EQ(mb_copy_coefficients(ctx, levels, 16), 1);
  EXPECT_EQ(ctx->coef_cursor, list + 1);
  EXPECT_EQ(list[0], -7);
  ctx->motion_record = nullptr;
}

// EnableME is a per-picture setting: every slice binding reads the search mode again.
TEST(MbDecisionRules, SearchModeFollowsEnableMeAtEverySlice) {
  Config c = small(32, 32, 26);
  Coder coder(c);
  coder.code_picture(picture_coder::make_content(c, 1));
  EXPECT_EQ(coder.context()->search.mode, uint32_t(kSearchEncoder));
  coder.params()->EnableME = 0;
  coder.code_picture(picture_coder::make_content(c, 2), true);
  EXPECT_EQ(coder.context()->search.mode, uint32_t(kSearchZeroOnly));
  coder.params()->EnableME = 1;
  coder.code_picture(picture_coder::make_content(c, 3), true);
  EXPECT_EQ(coder.context()->search.mode, uint32_t(kSearchEncoder));
}

// Costs are formed in 64 bits and saturate below the "not found" sentinel: at 10 bits a 16x16
// SSD times 16 passes 2^31, and the first candidate still becomes the best.
TEST(MbDecisionRules, HugeCostsSaturateAndTheFirstCandidateWins) {
  Config c = small(16, 16, 51);
  c.bit_depth = 10;
  Coder coder(c);
  coder.code_picture(picture_coder::make_content(c, 1));
  MacroblockContext* ctx = coder.context();
  ctx->best_cost = ctx->best_bits = ctx->best_dist = kCostNotFound;
  MbLumaCandidate* w = mb_work_luma(ctx);
  for (int i = 0; i < 256; ++i) {
    ctx->s16.src[0][i] = 0;
    w->rec.dst_hbd[i] = 1023;
  }
  const uint32_t toggle = ctx->luma_toggle;
  EXPECT_EQ(rdo_evaluate_candidate_hbd(ctx, kMbIntra16x16, 24, 1000000, 0x7fffffffu), 1);
  EXPECT_EQ(ctx->best_cost, kCostNotFound - 1);
  EXPECT_NE(ctx->luma_toggle, toggle);
  // An equally saturated candidate does not replace it (a tie keeps the earlier one).
  EXPECT_EQ(rdo_keep_best(ctx, kMbIntraNxN, 32, 1 << 30, 1 << 30, 0, 0), 0);
  EXPECT_EQ(ctx->mb_flags & kMbCandidateTypeMask, uint32_t(kMbIntra16x16));
  EXPECT_EQ(ctx->best_cost, kCostNotFound - 1);
}

// The chroma QPs of a record follow its luma QP (as the writers may replace it) with the
// picture parameter set's offsets.
TEST(MbDecisionRules, ChromaQpsAreRecomputedFromTheLumaQp) {
  PicParameterSet pps{};
  pps.chroma_qp_index_offset = 2;
  pps.second_chroma_qp_index_offset = -4;
  MacroblockInfo mb{};
  mb.plane_qp[0].qp = 40;
  mb_refresh_chroma_qp(&mb, &pps, 8);
  EXPECT_EQ(mb.plane_qp[1].qp, 37);  // qPI 42
  EXPECT_EQ(mb.plane_qp[2].qp, 34);  // qPI 36
  mb.plane_qp[0].qp = 3;
  mb_refresh_chroma_qp(&mb, &pps, 10);
  EXPECT_EQ(mb.plane_qp[1].qp, 5);
  EXPECT_EQ(mb.plane_qp[2].qp, -1);  // qPI -1: 10-bit chroma reaches below 0
}

// The fast intra tests against a motion cost of 1000 on a macroblock without neighbours (DC 128
// only): Intra 16x16 is rejected above twice the motion cost, an Intra 8x8 block above 500, an
// Intra 4x4 block above 125, each block cost after the most-probable-mode bonus.
TEST(MbDecisionRules, FastIntraThresholds) {
  Config c = small(16, 16, 51);
  Coder coder(c);
  coder.code_picture(picture_coder::make_content(c, 1));
  MacroblockContext* ctx = coder.context();
  ASSERT_FALSE(ctx->nb_left[0].available || ctx->nb_above[0].available);
  ctx->fast_intra = 1;
  ctx->best_me_cost = 1000;
  ctx->hadamard = 0;
  ctx->metric_fn = g_sad.load();
  uint8_t* src = ctx->s8.src[0];
  auto fill = [&](int n, int total) {  // n samples of the region carry the SAD `total`
    std::fill(src, src + 256, uint8_t(128));
    return [=](int i) { return total / n + (i == 0 ? total % n : 0); };
  };
  for (int sad : {2000, 2001}) {
    const auto d = fill(250, sad);
    for (int i = 0; i < 250; ++i) src[i] = uint8_t(128 + d(i));
    EXPECT_EQ(intra_decide_16x16(ctx), sad == 2000 ? 1 : 0) << sad;
  }
  const int lambda = int(ctx->metric_lambda);
  ASSERT_EQ(lambda, g_motion_lambda[39]);
  for (int n : {4, 8}) {
    const int limit = n == 4 ? (1000 + 4) / 8 + 8 * lambda : (1000 + 1) / 2 + 2 * lambda;
    for (int sad : {limit, limit + 1}) {
      const auto d = fill(n * n - 1, sad);
      for (int r = 0, i = 0; r < n; ++r)
        for (int x = 0; x < n; ++x, ++i)
          if (i < n * n - 1) src[16 * r + x] = uint8_t(128 + d(i));
      ctx->mb->intra_modes[0][0] = 99;
      if (n == 4) {
        intra_decide_4x4(ctx);
      } else {
        intra_decide_8x8(ctx);
      }
      // The first block is recorded only when it passes the test.
      EXPECT_EQ(ctx->mb->intra_modes[0][0], sad == limit ? 2 : 99) << n << " " << sad;
    }
  }
}

// The grain bias of FGOStrength: intra candidates of P and B slices, and 8-bit B inter
// candidates by their bi-predicted quadrants unless the picture is a fade.
TEST(MbDecisionRules, GrainBiasRaisesTheDistortion) {
  for (int bits : {8, 10}) {
    Config c = small(16, 16, 30);
    c.bit_depth = bits;
    Coder coder(c);
    coder.code_picture(picture_coder::make_content(c, 1));
    coder.params()->FGOStrength = 16;
    MacroblockContext* ctx = coder.context();
    CodingPicture pic{};
    SliceContext slice{};
    slice.picture = &pic;
    ctx->slice = &slice;
    ctx->inter_slice = 1;
    ctx->grain = 77;
    MbLumaCandidate* w = mb_work_luma(ctx);
    auto run = [&](uint32_t flags, int verdict) {
      pic.verdict = verdict;
      ctx->best_cost = ctx->best_bits = ctx->best_dist = kCostNotFound;
      w = mb_work_luma(ctx);
      w->cbp = 0;
      w->rec.dc_coded = 0;
      for (int i = 0; i < 256; ++i) {
        if (bits > 8) {
          ctx->s16.src[0][i] = 100;
          w->rec.dst_hbd[i] = 102;
        } else {
          ctx->s8.src[0][i] = 100;
          w->rec.dst[i] = 102;
        }
      }
      EXPECT_EQ(bits > 8 ? rdo_evaluate_candidate_hbd(ctx, flags, 32, 0, 0)
                         : rdo_evaluate_candidate(ctx, flags, 32, 0, 0),
                1);
      return ctx->best_dist;
    };
    // SSD 1024: intra in a P slice.
    EXPECT_EQ(run(kMbIntra16x16, kVerdictNormal), bits > 8 ? 1024 + 77 : 1024 + 16 * 1024 / 32);
    // B slice, inter with two bi-predicted quadrants: 8-bit only, not in a fade.
    ctx->b_slice = 1;
    MotionCandidate* m = mb_work_motion(ctx);
    for (int q = 0; q < 4; ++q) {
      m->mv[0][q] = MvRef{0, 0, 0, 0};
      m->mv[1][q] = MvRef{0, 0, int8_t(q < 2 ? 0 : -1), 0};
      m->mvp[0][q] = m->mv[0][q];
      m->mvp[1][q] = m->mv[1][q];
    }
    m->shape = kPartition16x8;
    EXPECT_EQ(run(kMbInter, kVerdictNormal), bits > 8 ? 1024 : 1024 + 16 * 3 * 1024 / 1024);
    EXPECT_EQ(run(kMbInter, kVerdictFade), 1024);
    ctx->b_slice = 0;
    ctx->inter_slice = 0;
    ctx->slice = nullptr;
  }
}

}  // namespace
