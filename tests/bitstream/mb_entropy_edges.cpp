// Edge cases that pin the macroblock-layer coders: CAVLC level codes and suffix-length
// adaptation, residual blocks, the QP wrap, skip and QP bookkeeping, the CAVLC count of I_PCM,
// the B-slice mb_type bins of CABAC and the cost estimator's rounding and adaptation.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/mb_records.h"
#include "bitstream/bit_writer.h"
#include "bitstream/cabac_writer.h"
#include "bitstream/cavlc_writer.h"
#include "bitstream/entropy_context.h"

namespace {

// Owns the buffer and the writer that points into it. Move assignment, as in out = Bits(), carries
// the heap buffer along and keeps w.buffer valid; a plain copy would leave the new writer pointing
// at the old object's bytes.
struct Bits {
  std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
  BitWriter w{};
  Bits() {
    w.buffer = buf.data();
    bs_reset(&w);
  }
  // Reads the written bits back as '0' and '1', most significant bit of each byte first. The
  // length is taken before aligning, so fill bits stay out of the string. The aligning is done on
  // a copy that shares the buffer, so w can go on writing from where it was.
  std::string str() {
    const uint32_t n = bs_bits_written(&w);
    BitWriter copy = w;
    bs_align_fill(&copy, 0);
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += char('0' + ((buf[i / 8] >> (7 - i % 8)) & 1));
    return s;
  }
};

// coeff_token and total_zeros codes from the standard's table files.
std::map<std::string, std::string> codes() {
  std::map<std::string, std::string> m;
  // Builds keys such as "token 0 3 3" from the prefix and the first key_fields columns, joined by
  // single blanks whatever the file's spacing. The code length that follows is read just to step
  // over it.
  auto read = [&](const char* file, int key_fields, const char* prefix) {
    std::ifstream in(std::string(ENC_AVC_H264_TABLES_DIR) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string key = prefix, f;
      for (int i = 0; i < key_fields; ++i) {
        ls >> f;
        key += " " + f;
      }
      std::string len, code;
      ls >> len >> code;
      m[key] = code;
    }
  };
  read("cavlc_coeff_token.txt", 3, "token");   // class T1 TC
  read("cavlc_total_zeros_4x4.txt", 2, "tz");  // TC total_zeros
  return m;
}

std::string rep(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(CavlcLevels, LevelCodesOfEveryPrefixRange) {
  struct Case {
    int level;
    int suffix_length;
    std::string bits;
  };
  // With suffix length 0, a level n > 0 has levelCode 2n - 2 and a level n < 0 has -2n - 1. 7
  // gives 12, hence 12 zeros and a 1. 8 gives 14, the first code with a 4-bit suffix. 16 gives 30,
  // which starts prefix 15 with 12 suffix bits. 2063 leaves 4124 - 30 = 4094, but 2064 leaves
  // 4096, which no longer fits 12 bits and moves to prefix 16 with 13.
  const Case cases[] = {
      {1, 0, "1"},
      {-1, 0, "01"},
      {7, 0, rep("0", 12) + "1"},
      {8, 0, rep("0", 14) + "1" + "0000"},
      {-15, 0, rep("0", 14) + "1" + "1111"},
      {16, 0, rep("0", 15) + "1" + rep("0", 12)},
      {2063, 0, rep("0", 15) + "1" + "111111111110"},
      {2064, 0, rep("0", 16) + "1" + rep("0", 13)},
      {6160, 0, rep("0", 17) + "1" + rep("0", 14)},  // beyond the 13-bit escape
      {1, 1, "10"},
      {-1, 1, "11"},
      {2, 1, "010"},
      {15, 1, rep("0", 14) + "10"},
      {16, 1, rep("0", 15) + "1" + rep("0", 12)},
      {1, 2, "100"},
      {-2, 2, "111"},
      {30, 2, rep("0", 14) + "1" + "10"},
      {31, 2, rep("0", 15) + "1" + rep("0", 12)},
  };
  for (const Case& c : cases) {
    Bits b;
    if (c.suffix_length == 0) {
      cavlc_write_level_vlc0(&b.w, c.level);
    } else {
      cavlc_write_level_vlcn(&b.w, c.level, uint32_t(c.suffix_length));
    }
    EXPECT_EQ(b.str(), c.bits) << "level " << c.level << " suffixLength " << c.suffix_length;
  }
}

TEST(CavlcLevels, LevelPrefixStaysWithin15UpToTheBoundForEverySuffixLength) {
  // level_prefix is the number of leading zeros of the level code.
  auto prefix = [](int level, int n) {
    Bits b;
    if (n == 0) {
      cavlc_write_level_vlc0(&b.w, level);
    } else {
      cavlc_write_level_vlcn(&b.w, level, uint32_t(n));
    }
    return int(b.str().find('1'));
  };
  // By the codes above, 2063 is the magnitude that satisfies both checks: its levelCode is 4124 or
  // 4125 by sign, and prefix 15 at suffix length 0 or 1 reaches 30 + 4095 = 4125.
  const int bound = kCavlcLevelPrefix15MaxMagnitude;
  for (int n = 0; n <= 6; ++n) {
    for (int sign : {1, -1}) {
      EXPECT_LE(prefix(sign * bound, n), 15) << "suffixLength " << n;
      // At suffix length 2 prefix 15 starts at 15 << 2 = 60 instead of 30, and later still for
      // longer suffixes, so bound + 1 fits there. The bound is tight for lengths 0 and 1 alone.
      if (n <= 1) {
        EXPECT_EQ(prefix(sign * (bound + 1), n), 16) << "suffixLength " << n;
      }
    }
  }
}

class CavlcBlock : public ::testing::Test {
 protected:
  MacroblockInfo cur{}, left{};
  EntropyContext ctx{};
  Bits out;
  void SetUp() override {
    ctx.mb = &cur;
    ctx.writer = &out.w;
    ctx.chroma_format_idc = 1;
  }
  // Writes the block and checks the counter against the written bits.
  std::string write(int kind, const std::vector<int16_t>& levels) {
    // The levels are in scan order and the vector has to end on its last nonzero level: the coder
    // gets TC from the caller and moves the cursor just past that level, or not at all for an
    // empty block, which the check on coeff_cursor pins.
    int tc = 0;
    for (int16_t v : levels) tc += v != 0;
    ctx.coeff_cursor = levels.data();
    cavlc_write_residual_block(&ctx, kind, 0, 0, 0, tc);
    EXPECT_EQ(ctx.coeff_cursor, levels.data() + levels.size());
    BitWriter counting{};
    bs_reset(&counting);
    // The counter runs on a copy of the context with the cursor rewound and a writer that has no
    // buffer, since just its bit_count is read. The comparison is against the whole content of
    // out, so a caller has to start each block with an empty one.
    EntropyContext c = ctx;
    c.writer = &counting;
    c.coeff_cursor = levels.data();
    cavlc_count_residual_block(&c, kind, 0, 0, 0, tc);
    EXPECT_EQ(counting.bit_count, bs_bits_written(&out.w));
    return out.str();
  }
};

TEST_F(CavlcBlock, BlocksCodeTokenSignsLevelsZerosAndRuns) {
  auto m = codes();
  // Suffix length starts at 1 when TC is above 10 and T1 is below 3, otherwise at 0. With T1 below
  // 3 the first remaining level can't be 1 or -1, so its magnitude is coded one lower: 2 becomes 1
  // and is written 10. In the fourth case 4 becomes 3 with levelCode 4, written 00001, and the
  // next level uses suffix length 2, so 1 is 100.
  struct Case {
    const char* what;
    std::vector<int16_t> levels;
    std::string bits;
  };
  // In the first case the levels read from the end are 1, -1, 1, giving signs 010. Three zeros lie
  // below the last level: the run before it is 1 with 3 left, coded 10, the next run is 0 with 2
  // left, coded 1, and the run of the lowest level is implied.
  const std::vector<Case> cases = {
      {"three trailing ones with signs last first",
       {0, 0, 1, -1, 0, 1},
       m["token 0 3 3"] + "010" + m["tz 3 3"] + "10" + "1"},
      {"TC 11 with T1 2 starts with suffixLength 1",
       {1, 1, 1, 1, 1, 1, 1, 1, 2, 1, -1},
       m["token 0 2 11"] + "10" + "10" + rep("10", 8) + m["tz 11 0"]},
      {"TC 11 with T1 3 starts with suffixLength 0",
       {1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1},
       m["token 0 3 11"] + "101" + "1" + rep("10", 7) + m["tz 11 0"]},
      {"a first level of 4 after T1 < 3 is coded as 3 and moves suffixLength to 2",
       {1, 4, 1},
       m["token 0 1 3"] + "0" + "00001" + "100" + m["tz 3 0"]},
      {"TC equal to maxNumCoeff codes no total_zeros and no run_before",
       std::vector<int16_t>(16, 2), m["token 0 0 16"] + "10" + rep("010", 15)},
  };
  for (const Case& c : cases) {
    out = Bits();
    ctx.writer = &out.w;
    EXPECT_EQ(write(kBlockLuma4x4, c.levels), c.bits) << c.what;
  }
}

TEST_F(CavlcBlock, NeighbourCountsChooseTheTokenTable) {
  auto m = codes();
  // With no upper neighbour, nC is the left block's count, so 2 and 7 lead to the classes starting
  // at 2 and 4, and from 8 on the code is a fixed 6 bits. TC 1 with T1 1 gives (0 << 2) | 1 =
  // 000001; TC 0 takes the pattern 000011.
  struct Case {
    int left_count;
    std::vector<int16_t> levels;
    std::string bits;
  };
  const Case cases[] = {
      {16,
       {1},
       "000001"
       "0" +
           m["tz 1 0"]},   // nC 16: 6 bits ((TC - 1) << 2) | T1
      {16, {}, "000011"},  // nC 16, TC 0
      {8,
       {0, -1},
       "000001"
       "1" +
           m["tz 1 1"]},  // nC 8 is fixed-length too
      {7, {1}, m["token 4 1 1"] + "0" + m["tz 1 0"]},
      {2, {1}, m["token 2 1 1"] + "0" + m["tz 1 0"]},
  };
  for (const Case& c : cases) {
    out = Bits();
    ctx.writer = &out.w;
    // Fills all 16 counts, so the result doesn't depend on which left block the coder picks as the
    // neighbour.
    for (int i = 0; i < 16; ++i) left.total_coeff_y[i] = uint8_t(c.left_count);
    ctx.left = &left;
    ctx.left_available = 1;
    EXPECT_EQ(write(kBlockLuma4x4, c.levels), c.bits) << "left count " << c.left_count;
  }
}

TEST(QpDelta, WrapDecodesToTheQpForEveryPairAndBitDepth) {
  const struct {
    int qp, pred, depth, delta;
  } cases[] = {{51, 0, 8, -1},  {0, 51, 8, 1},    {25, 0, 8, 25},
               {26, 0, 8, -26}, {51, 0, 10, -13}, {0, 51, 10, 13}};
  // The raw difference is wrapped by 52 at 8 bits and by 64 at 10. 51 - 0 is past 25, so it
  // becomes 51 - 52 = -1; at 10 bits it is 51 - 64 = -13. At 8 bits 26 is the first positive
  // difference that wraps, to -26.
  for (const auto& c : cases) EXPECT_EQ(entropy_wrap_qp_delta(c.qp, c.pred, c.depth), c.delta);
  for (int depth = 8; depth <= 10; ++depth) {
    // The QP range grows by 6 for each extra bit of depth. The legal deltas, -(26 + off / 2) to 25
    // + off / 2, number 52 + off, one for each residue, so the modulo below recovers the QP: pred
    // 0 and delta -1 at 8 bits give 51 % 52 = 51.
    const int off = 6 * (depth - 8);
    for (int pred = 0; pred <= 51; ++pred)
      for (int qp = 0; qp <= 51; ++qp) {
        const int d = entropy_wrap_qp_delta(qp, pred, depth);
        ASSERT_GE(d, -(26 + off / 2));
        ASSERT_LE(d, 25 + off / 2);
        // The decoder's QP derivation.
        ASSERT_EQ((pred + d + 52 + 2 * off) % (52 + off) - off, qp)
            << pred << " " << qp << " " << depth;
      }
  }
}

// A small CAVLC slice state with a record and a writer.
struct CavlcSlice {
  MacroblockInfo mb{};
  EntropyContext ctx{};
  Bits out;
  CodingCounters stats{};
  std::vector<int16_t> coeffs;
  // Starts with last_qp_delta 5, nonzero so that a reset to 0 shows. Reference indices are -1, so
  // a test that codes inter prediction sets the ones it uses. ctx points at members of the same
  // object, so a copied slice would still write to the original.
  explicit CavlcSlice(int slice_type) {
    ctx.slice_type = slice_type;
    ctx.writer = &out.w;
    ctx.mb = &mb;
    ctx.chroma_format_idc = 1;
    ctx.bit_depth_luma = ctx.bit_depth_chroma = 8;
    ctx.qp_pred = 30;
    ctx.last_qp_delta = 5;
    ctx.num_ref_active[0] = 1;
    coding_counters_clear(&stats);
    ctx.stats = &stats;
    for (auto& l : mb.mv)
      for (auto& v : l) v = MvRef{0, 0, -1, 0};
  }
  uint32_t write() {
    ctx.coeff_cursor = coeffs.data();
    return cavlc_write_macroblock(&ctx);
  }
  int32_t count() {
    BitWriter counting{};
    bs_reset(&counting);
    // Works on a copied context with no statistics, so counting leaves skip_run, the QP prediction
    // and the counters alone. The record is still shared through c.mb, which is what the QP
    // comparison guards. The tests count before they write, because writing changes that state.
    EntropyContext c = ctx;
    c.writer = &counting;
    c.stats = nullptr;
    c.coeff_cursor = coeffs.data();
    MacroblockInfo saved = mb;
    const int32_t n = cavlc_estimate_macroblock_bits(&c);
    EXPECT_EQ(mb.plane_qp[0].qp, saved.plane_qp[0].qp) << "the counter never rewrites the QP";
    return n;
  }
};

TEST(CavlcMacroblock, SkipRunsAndQpBookkeeping) {
  CavlcSlice s(kSliceP);
  s.mb.flags = kMbSkip;
  s.mb.plane_qp[0].qp = 44;
  EXPECT_EQ(s.count(), 0) << "a skipped candidate counts nothing";
  EXPECT_EQ(s.write(), 0u);
  // A skipped macroblock adds no bits by itself but lengthens the run. The second skip below makes
  // it 2, and as the slice ends there the run must be flushed as ue(2).
  EXPECT_EQ(s.ctx.skip_run, 1u);
  EXPECT_EQ(s.ctx.qp_pred, 30);
  EXPECT_EQ(s.ctx.last_qp_delta, 0);
  EXPECT_EQ(s.mb.plane_qp[0].qp, 30) << "a skipped record gets the predicted QP";
  EXPECT_EQ(s.stats.qp_sum, 44) << "statistics take the QP before the rewrite";
  // The last macroblock of the slice, skipped, ends the slice with the run.
  s.ctx.last_mb_in_slice = 1;
  EXPECT_EQ(s.write(), 3u);
  EXPECT_EQ(s.out.str(), "011");  // ue(2)
  EXPECT_EQ(s.stats.residual_bits, 3u);
  EXPECT_EQ(s.stats.uncoded_inter_mbs, 2u);

  // A coded inter macroblock with cbp 0 after a coded one: mb_skip_run 0 and no mb_qp_delta.
  CavlcSlice p(kSliceP);
  p.mb.flags = kMbInter;
  p.mb.mb_type = kMbTypeP16x16;
  p.mb.mv[0][0].ref_idx = 0;
  p.mb.plane_qp[0].qp = 12;
  const int32_t counted = p.count();
  EXPECT_EQ(p.write(), uint32_t(counted));
  // ue(0) skip run, ue(0) mb_type, mvd se(0) se(0), cbp ue(0)
  EXPECT_EQ(p.out.str(),
            "1"
            "1"
            "1"
            "1"
            "1");
  // With cbp 0 no mb_qp_delta is sent, so a decoder keeps the predicted 30 for this macroblock.
  // The record therefore drops its 12.
  EXPECT_EQ(p.mb.plane_qp[0].qp, 30);
  EXPECT_EQ(p.ctx.last_qp_delta, 0);

  // Intra 16x16 with cbp 0 still codes mb_qp_delta.
  CavlcSlice i(kSliceI);
  i.mb.flags = kMbIntra16x16;
  i.mb.mb_type = 1;  // prediction mode 0, no coded residual
  i.mb.plane_qp[0].qp = 31;
  for (auto& m : i.mb.intra_modes) m[0] = m[1] = 2;
  i.write();
  // ue(1) mb_type, ue(0) chroma mode, se(1) qp delta, DC coeff_token TC 0 at nC 0
  EXPECT_EQ(i.out.str(),
            "010"
            "1"
            "010"
            "1");
  EXPECT_EQ(i.ctx.qp_pred, 31);
  EXPECT_EQ(i.ctx.last_qp_delta, 1);
}

TEST(CavlcMacroblock, PcmCountsTheTypeAndTheSamplesAtTheirBitDepth) {
  for (int depth : {8, 10}) {
    CavlcSlice s(kSliceI);
    s.ctx.bit_depth_luma = s.ctx.bit_depth_chroma = depth;
    s.mb.flags = kMbIPcm;
    s.mb.mb_type = 25;
    // 4:2:0 has 256 luma samples and 64 for each chroma plane. The estimate covers type and
    // samples, 9 + 3072 = 3081 bits at depth 8, and leaves out the alignment bits, which the real
    // write below adds according to its position.
    s.coeffs.assign(256 + 2 * 64, int16_t((1 << depth) - 2));
    // ue(25) is 9 bits.
    EXPECT_EQ(s.count(), 9 + 384 * depth);
    s.out.w = BitWriter{};
    s.out.w.buffer = s.out.buf.data();
    bs_reset(&s.out.w);
    bs_write_bits(&s.out.w, 0, 3);  // the macroblock starts off the byte boundary
    const uint32_t wrote = s.write();
    EXPECT_EQ(wrote, uint32_t(9 + 4 + 384 * depth)) << "alignment: 3 + 9 bits need 4 zero bits";
    EXPECT_EQ(s.mb.plane_qp[0].qp, 30);
  }
}

TEST(CavlcMacroblock, MbaffFieldFlagOfTheBottomMacroblockIsCountedAsWritten) {
  for (int top_skipped = 0; top_skipped < 2; ++top_skipped) {
    // The two records lie side by side with the top one first. The bottom macroblock codes the
    // field flag just when the top was skipped, since a coded top has already sent it for the
    // pair: 7 bits against 6.
    MacroblockInfo pair[2] = {};
    pair[0].mb_addr = 0;
    pair[1].mb_addr = 1;
    pair[0].flags = kMbField | (top_skipped ? kMbSkip : kMbInter);
    pair[1].flags = kMbField | kMbInter;
    pair[1].mb_type = kMbTypeP16x16;
    for (auto& m : pair)
      for (auto& l : m.mv)
        for (auto& v : l) v = MvRef{0, 0, -1, 0};
    pair[1].mv[0][0].ref_idx = 0;
    Bits out;
    EntropyContext ctx{};
    ctx.slice_type = kSliceP;
    ctx.mbaff = 1;
    ctx.chroma_format_idc = 1;
    ctx.bit_depth_luma = ctx.bit_depth_chroma = 8;
    ctx.num_ref_active[0] = 2;
    ctx.writer = &out.w;
    ctx.mb = &pair[1];
    ctx.prev_mb = &pair[0];
    ctx.prev_mb_present = 1;
    EntropyContext counting_ctx = ctx;
    BitWriter counting{};
    bs_reset(&counting);
    counting_ctx.writer = &counting;
    // The estimate gets no previous macroblock, yet must reach the same decision about the flag as
    // the writer, which has one.
    counting_ctx.prev_mb = nullptr;
    counting_ctx.prev_mb_present = 0;
    const int32_t counted = cavlc_estimate_macroblock_bits(&counting_ctx);
    const uint32_t wrote = cavlc_write_macroblock(&ctx);
    EXPECT_EQ(uint32_t(counted), wrote) << "top skipped " << top_skipped;
    // ue(0) run, [field flag 1], ue(0) mb_type, te ref 0 = 1, se(0) se(0), ue(0) cbp
    EXPECT_EQ(out.str(), top_skipped ? "1"
                                       "1"
                                       "1"
                                       "1"
                                       "1"
                                       "1"
                                       "1"
                                     : "1"
                                       "1"
                                       "1"
                                       "1"
                                       "1"
                                       "1");
  }
}

// The statistics of both writers: the class of each macroblock, the QPs as decided, the split of
// its bits into header (up to mb_qp_delta) and residual, and the QP rewrite of macroblocks that
// code no mb_qp_delta.
TEST(MacroblockStatistics, ClassesQpsAndTheHeaderResidualSplit) {
  enum Split { kAllResidual, kAllHeader, kBoth };
  struct Case {
    const char* what;
    int slice_type;
    uint32_t flags;
    int mb_type;
    int cbp;
    int qp;
    int intra, coded_inter, uncoded_inter;
    Split split;
    bool rewritten;  // the record takes the predicted QP
  };
  // The last column follows mb_qp_delta: Intra 16x16 sends it even with cbp 0 and keeps its QP,
  // whereas the skipped, residual-free inter, residual-free I_NxN and I_PCM cases send none and
  // take the prediction 30.
  const Case cases[] = {
      {"skipped", kSliceP, kMbSkip, 0, 0, 44, 0, 0, 1, kAllResidual, true},
      {"inter without residual", kSliceP, kMbInter, kMbTypeP16x16, 0, 12, 0, 0, 1, kAllHeader,
       true},
      {"inter with residual", kSliceP, kMbInter, kMbTypeP16x16, 1, 12, 0, 1, 0, kBoth, false},
      {"B direct with residual", kSliceB, kMbDirect16x16, 0, 1, 40, 0, 1, 0, kBoth, false},
      {"Intra 16x16 with cbp 0 and a DC level", kSliceI, kMbIntra16x16, 1, 0, 20, 1, 0, 0, kBoth,
       false},
      {"I_NxN without residual", kSliceI, kMbIntraNxN, 0, 0, 20, 1, 0, 0, kAllHeader, true},
      {"I_PCM", kSliceI, kMbIPcm, 25, 0, 20, 1, 0, 0, kBoth, true},
  };
  for (int cabac = 0; cabac < 2; ++cabac) {
    for (const Case& c : cases) {
      MacroblockInfo mb{};
      for (auto& l : mb.mv)
        for (auto& v : l) v = MvRef{0, 0, -1, 0};
      for (auto& m : mb.intra_modes) m[0] = m[1] = 2;
      mb.flags = c.flags;
      mb.mb_type = uint8_t(c.mb_type);
      mb.cbp = uint8_t(c.cbp);
      mb.plane_qp[0].qp = int8_t(c.qp);
      if (c.flags & kMbInter) mb.mv[0][0].ref_idx = 0;
      std::vector<int16_t> coeffs;
      // coded_blocks_y holds the luma DC in bit 0 and 4x4 block 0 in bit 1. The mask, the count
      // and coeffs have to agree, since the coder consumes levels as the record announces them;
      // here that is a single level of 3.
      if (c.cbp & 1) {
        mb.total_coeff_y[0] = 1;
        mb.coded_blocks_y = 1u << 1;
        coeffs = {3};
      }
      if (c.flags & kMbIntra16x16) {  // a DC level: residual bits in either coder
        mb.dc_count_y = 1;
        mb.coded_blocks_y = 1;
        coeffs = {3};
      }
      if (c.flags & kMbIPcm) coeffs.assign(384, 77);
      std::vector<uint8_t> buf(8192);
      Bits out;
      CabacEngine e{};
      uint8_t states[kCabacContextCount];
      CodingCounters stats;
      coding_counters_clear(&stats);
      EntropyContext ctx{};
      ctx.slice_type = c.slice_type;
      ctx.mb = &mb;
      ctx.chroma_format_idc = 1;
      ctx.bit_depth_luma = ctx.bit_depth_chroma = 8;
      ctx.qp_pred = 30;
      ctx.num_ref_active[0] = 1;
      ctx.stats = &stats;
      ctx.coeff_cursor = coeffs.data();
      uint32_t bits;
      if (cabac) {
        cabac_start_slice(&e, states, c.slice_type, 30, buf.data());
        ctx.cabac_engine = &e;
        ctx.cabac_contexts = states;
        ctx.cabac_residual_contexts = states + kCabacResidualContextBase;
        bits = cabac_write_macroblock(&ctx);
      } else {
        ctx.writer = &out.w;
        bits = cavlc_write_macroblock(&ctx);
      }
      SCOPED_TRACE(std::string(c.what) + (cabac ? " (CABAC)" : " (CAVLC)"));
      EXPECT_EQ(stats.intra_mbs, uint32_t(c.intra));
      EXPECT_EQ(stats.coded_inter_mbs, uint32_t(c.coded_inter));
      EXPECT_EQ(stats.uncoded_inter_mbs, uint32_t(c.uncoded_inter));
      EXPECT_EQ(stats.other_count, 0u);
      EXPECT_EQ(stats.qp_min, c.qp);
      EXPECT_EQ(stats.qp_max, c.qp);
      EXPECT_EQ(stats.qp_sum, c.qp);
      // Statistics hold the QP as decided, while the record and the prediction hold the QP a
      // decoder will use. For the skipped case that is 44 there and 30 here.
      EXPECT_EQ(mb.plane_qp[0].qp, c.rewritten ? 30 : c.qp);
      EXPECT_EQ(ctx.qp_pred, c.rewritten ? 30 : c.qp);
      EXPECT_EQ(stats.header_bits + stats.residual_bits, bits);
      switch (c.split) {
        // The check is on the header alone, because a skipped macroblock writes no bits at all
        // here in CAVLC; in CABAC its skip flag goes to the residual side.
        case kAllResidual:
          EXPECT_EQ(stats.header_bits, 0u);
          break;
        case kAllHeader:
          EXPECT_EQ(stats.residual_bits, 0u);
          EXPECT_GT(stats.header_bits, 0u);
          break;
        case kBoth:
          EXPECT_GT(stats.header_bits, 0u);
          EXPECT_GT(stats.residual_bits, 0u);
          break;
      }
      if (c.flags & kMbIPcm) {
        EXPECT_GE(stats.residual_bits, 384u * 8u) << "the samples are residual bits";
        EXPECT_LT(stats.residual_bits, 384u * 8u + 8u) << "with at most 7 alignment bits";
      }
    }
  }
}

// ---- CABAC ---------------------------------------------------------------------------------

// Arithmetic decoder of the standard's decoding process over the state-byte form.
struct Decoder {
  // The value stays below the range while decoding goes on. States belong to the caller and
  // decision updates them in place, so calls must follow the coding order with the right context
  // each time, or later bins come out wrong.
  const uint8_t* p;
  const uint8_t* end;
  uint32_t range = 510, value = 0;
  int bitpos = 0;
  uint32_t bit() {
    if (p >= end) return 0;
    const uint32_t b = (*p >> (7 - bitpos)) & 1;
    if (++bitpos == 8) bitpos = 0, ++p;
    return b;
  }
  Decoder(const uint8_t* b, const uint8_t* e) : p(b), end(e) {
    for (int i = 0; i < 9; ++i) value = (value << 1) | bit();
  }
  uint32_t decision(uint8_t* s) {
    const uint32_t lps = cabac_range_lps_table[*s][(range >> 6) & 3];
    range -= lps;
    uint32_t b = *s & 1;
    // The less probable symbol takes the top part of the interval: a value at or above the reduced
    // range flips the bin, and the range becomes the LPS width. The state moves after that, as its
    // table is indexed by the final bin; then bits are shifted in until the range is back to 256
    // or more.
    if (value >= range) value -= range, range = lps, b = 1 - b;
    *s = cabac_next_state_table[b][*s];
    while (range < 256) range <<= 1, value = (value << 1) | bit();
    return b;
  }
  uint32_t bypass() {
    // Doubles the value rather than halving the range, so both outcomes are equally likely, no
    // state is used and the range needs no renormalisation.
    value = (value << 1) | bit();
    if (value >= range) {
      value -= range;
      return 1;
    }
    return 0;
  }
  uint32_t terminate() {
    // The terminating bin takes a fixed width of 2 from the top. On 1 the function returns before
    // any renormalisation, so no further bin may be read; the test that uses it reads on after a
    // 0.
    range -= 2;
    if (value >= range) return 1;
    while (range < 256) range <<= 1, value = (value << 1) | bit();
    return 0;
  }
};

TEST(CabacMacroblock, BSliceMbTypeBinsAndContexts) {
  struct Case {
    int type;
    std::vector<int> bins;
    std::vector<int> ctx;
  };
  // The context of the third bin depends on the second: 28 after a 0 and 27 after a 1, with 28
  // from then on. Type 23 is the intra prefix 1 1 1 1 0 1 followed by the 0 of I_NxN. Types 11 and
  // 22 end after six bins, whereas 12, 20 and 21 take seven.
  const Case cases[] = {
      {0, {0}, {22}},
      {1, {1, 0, 0}, {22, 26, 28}},
      {2, {1, 0, 1}, {22, 26, 28}},
      {3, {1, 1, 0, 0, 0, 0}, {22, 26, 27, 28, 28, 28}},
      {10, {1, 1, 0, 1, 1, 1}, {22, 26, 27, 28, 28, 28}},
      {11, {1, 1, 1, 1, 1, 0}, {22, 26, 27, 28, 28, 28}},
      {12, {1, 1, 1, 0, 0, 0, 0}, {22, 26, 27, 28, 28, 28, 28}},
      {20, {1, 1, 1, 1, 0, 0, 0}, {22, 26, 27, 28, 28, 28, 28}},
      {21, {1, 1, 1, 1, 0, 0, 1}, {22, 26, 27, 28, 28, 28, 28}},
      {22, {1, 1, 1, 1, 1, 1}, {22, 26, 27, 28, 28, 28}},
      {23, {1, 1, 1, 1, 0, 1, 0}, {22, 26, 27, 28, 28, 28, 28}},
  };
  for (const Case& c : cases) {
    MacroblockInfo mb{};
    for (auto& l : mb.mv)
      for (auto& v : l) v = MvRef{0, 0, -1, 0};
    for (auto& m : mb.intra_modes) m[0] = m[1] = 2;
    mb.mb_type = uint8_t(c.type);
    if (c.type == 0) {
      mb.flags = kMbDirect16x16;
    } else if (c.type == 22) {
      mb.flags = kMbInter8x8;
      mb.partition_shape = kPartition8x8;
      for (auto& v : mb.mv[0]) v.ref_idx = 0;
    } else if (c.type == 23) {
      mb.flags = kMbIntraNxN;
    } else {
      mb.flags = kMbInter;
      // From type 4 on, even two-partition types split 16x8 and odd ones 8x16. References go to
      // list 0 for each of them, whatever lists the type predicts from, because decoding stops
      // after mb_type.
      mb.partition_shape =
          c.type <= 3 ? kPartition16x16 : (c.type % 2 == 0 ? kPartition16x8 : kPartition8x16);
      for (auto& v : mb.mv[0]) v.ref_idx = 0;
    }
    std::vector<uint8_t> buf(4096);
    CabacEngine e{};
    uint8_t states[kCabacContextCount];
    cabac_start_slice(&e, states, kSliceB, 26, buf.data());
    // The writer adapts states as it codes, so the decoder needs the values from before. The copy
    // has to be taken after cabac_start_slice and ahead of cabac_write_macroblock.
    uint8_t initial[kCabacContextCount];
    std::memcpy(initial, states, sizeof states);
    EntropyContext ctx{};
    ctx.slice_type = kSliceB;
    ctx.mb = &mb;
    ctx.chroma_format_idc = 1;
    ctx.bit_depth_luma = ctx.bit_depth_chroma = 8;
    ctx.qp_pred = 26;
    ctx.num_ref_active[0] = ctx.num_ref_active[1] = 1;
    ctx.cabac_engine = &e;
    ctx.cabac_contexts = states;
    ctx.cabac_residual_contexts = states + kCabacResidualContextBase;
    std::vector<int16_t> none;
    ctx.coeff_cursor = none.data();
    cabac_write_macroblock(&ctx);
    // Finishing flushes the engine; before that the last bins may still sit in it. The returned
    // pointer is the end of the data and bounds the decoder.
    uint8_t* end = cabac_finish_slice(&e);
    Decoder d(buf.data(), end);
    EXPECT_EQ(d.decision(&initial[29]), 0u) << "mb_skip_flag";
    for (size_t i = 0; i < c.bins.size(); ++i)
      EXPECT_EQ(d.decision(&initial[c.ctx[i]]), uint32_t(c.bins[i]))
          << "type " << c.type << " bin " << i;
  }
}

TEST(CabacMacroblock, MvdOfNineCodesEightOnesAndTheOrderThreeSuffix) {
  MacroblockInfo mb{};
  for (auto& l : mb.mv)
    for (auto& v : l) v = MvRef{0, 0, -1, 0};
  for (auto& m : mb.intra_modes) m[0] = m[1] = 2;
  mb.flags = kMbInter;
  mb.mb_type = kMbTypeP16x16;
  for (int b = 0; b < 4; ++b) {
    mb.mv[0][b].ref_idx = 0;
    // The prefix of an mvd is capped at 9 ones: 9 is a one on context 51, eight more ones and no
    // closing zero, then the suffix codes 9 - 9 = 0. The -1 stays below the cap, so its single one
    // is closed by a zero.
    mb.mvd[0][b][0] = 9;
    mb.mvd[0][b][1] = -1;
  }
  std::vector<uint8_t> buf(4096);
  CabacEngine e{};
  uint8_t states[kCabacContextCount], initial[kCabacContextCount];
  cabac_start_slice(&e, states, kSliceP, 30, buf.data());
  std::memcpy(initial, states, sizeof states);
  EntropyContext ctx{};
  ctx.slice_type = kSliceP;
  ctx.mb = &mb;
  ctx.chroma_format_idc = 1;
  ctx.bit_depth_luma = ctx.bit_depth_chroma = 8;
  ctx.qp_pred = 30;
  ctx.num_ref_active[0] = 1;
  ctx.cabac_engine = &e;
  ctx.cabac_contexts = states;
  ctx.cabac_residual_contexts = states + kCabacResidualContextBase;
  std::vector<int16_t> none;
  ctx.coeff_cursor = none.data();
  cabac_write_macroblock(&ctx);
  uint8_t* end = cabac_finish_slice(&e);
  Decoder d(buf.data(), end);
  EXPECT_EQ(d.decision(&initial[11]), 0u) << "mb_skip_flag";
  EXPECT_EQ(d.decision(&initial[15]), 0u) << "mb_type P_L0_16x16: 0 0 0";
  EXPECT_EQ(d.decision(&initial[16]), 0u);
  EXPECT_EQ(d.decision(&initial[17]), 0u);
  // Horizontal 9: bin 0 with ctxIdxInc 0, eight ones over 61, 62, 63, 64..., no zero, the
  // order-3 Exp-Golomb suffix of 0 (0 then 000), sign 0.
  EXPECT_EQ(d.decision(&initial[51]), 1u);
  const int ones_ctx[8] = {61, 62, 63, 64, 64, 64, 64, 64};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d.decision(&initial[ones_ctx[i]]), 1u) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.bypass(), 0u) << "suffix bin " << i;
  EXPECT_EQ(d.bypass(), 0u) << "sign";
  // Vertical -1: bin 0, then a zero at 66, sign 1.
  EXPECT_EQ(d.decision(&initial[56]), 1u);
  EXPECT_EQ(d.decision(&initial[66]), 0u);
  EXPECT_EQ(d.bypass(), 1u);
}

TEST(CabacMacroblock, LevelOfFifteenAndTheIntraCodedBlockFlagWithoutNeighbours) {
  for (int intra = 0; intra < 2; ++intra) {
    MacroblockInfo mb{};
    for (auto& l : mb.mv)
      for (auto& v : l) v = MvRef{0, 0, -1, 0};
    for (auto& m : mb.intra_modes) m[0] = m[1] = 2;
    // A magnitude of 15 is coded as 14, which just fills the prefix: a one at the first context
    // and 13 more at the next, without a closing zero, then an order-0 suffix for 14 - 14 = 0 and
    // the sign.
    std::vector<int16_t> levels;
    int slice_type;
    if (intra) {
      slice_type = kSliceI;
      mb.flags = kMbIntra16x16;
      mb.mb_type = 1;  // prediction mode 0, no AC, no chroma
      mb.dc_count_y = 1;
      mb.coded_blocks_y = 1;
      levels = {15};
    } else {
      // An inter macroblock with one luma 4x4 block of level -15 at position 0.
      slice_type = kSliceP;
      mb.flags = kMbInter;
      mb.mb_type = kMbTypeP16x16;
      for (auto& v : mb.mv[0]) v.ref_idx = 0;
      mb.cbp = 1;
      mb.total_coeff_y[0] = 1;
      mb.coded_blocks_y = 1u << 1;
      levels = {-15};
    }
    mb.plane_qp[0].qp = 30;
    std::vector<uint8_t> buf(4096);
    CabacEngine e{};
    uint8_t states[kCabacContextCount], initial[kCabacContextCount];
    cabac_start_slice(&e, states, slice_type, 30, buf.data());
    std::memcpy(initial, states, sizeof states);
    EntropyContext ctx{};
    ctx.slice_type = slice_type;
    ctx.mb = &mb;
    ctx.chroma_format_idc = 1;
    ctx.bit_depth_luma = ctx.bit_depth_chroma = 8;
    ctx.qp_pred = 30;
    ctx.num_ref_active[0] = 1;
    ctx.cabac_engine = &e;
    ctx.cabac_contexts = states;
    ctx.cabac_residual_contexts = states + kCabacResidualContextBase;
    ctx.coeff_cursor = levels.data();
    cabac_write_macroblock(&ctx);
    uint8_t* end = cabac_finish_slice(&e);
    Decoder d(buf.data(), end);
    int group;
    if (intra) {
      EXPECT_EQ(d.decision(&initial[0]), 1u) << "not I_NxN";
      // I_PCM is told apart from Intra 16x16 by a terminating bin, not a context-coded one. The
      // four bins after it say no luma AC, no chroma, and prediction mode 0 in two bins.
      EXPECT_EQ(d.terminate(), 0u);
      for (int c : {4, 5, 7, 8}) EXPECT_EQ(d.decision(&initial[c]), 0u) << c;
      EXPECT_EQ(d.decision(&initial[96]), 0u) << "chroma mode 0";
      EXPECT_EQ(d.decision(&initial[90]), 0u) << "mb_qp_delta 0";
      // Unavailable neighbours of an intra macroblock count as coded: ctxIdxInc 3.
      EXPECT_EQ(d.decision(&initial[112 + 0 * 4 + 3]), 1u) << "coded_block_flag";
      group = 0;
    } else {
      EXPECT_EQ(d.decision(&initial[11]), 0u);
      for (int c : {15, 16, 17}) EXPECT_EQ(d.decision(&initial[c]), 0u);
      EXPECT_EQ(d.decision(&initial[51]), 0u) << "mvd x 0";
      EXPECT_EQ(d.decision(&initial[56]), 0u) << "mvd y 0";
      // cbp 1: block 0 coded (neighbours unavailable: condN 0), blocks 1..3 not; chroma 0.
      EXPECT_EQ(d.decision(&initial[100]), 1u);
      EXPECT_EQ(d.decision(&initial[100 + 0]), 0u) << "block 1: left block 0 coded";
      EXPECT_EQ(d.decision(&initial[100 + 0]), 0u) << "block 2: upper block 0 coded";
      EXPECT_EQ(d.decision(&initial[100 + 3]), 0u) << "block 3: left and upper not coded";
      EXPECT_EQ(d.decision(&initial[104]), 0u) << "chroma";
      EXPECT_EQ(d.decision(&initial[90]), 0u) << "mb_qp_delta 0";
      // Unavailable neighbours of an inter macroblock count as not coded: ctxIdxInc 0.
      EXPECT_EQ(d.decision(&initial[112 + 3 * 4 + 0]), 1u) << "coded_block_flag";
      group = 3;
    }
    EXPECT_EQ(d.decision(&initial[196 + 15 * group]), 1u) << "significant at 0";
    EXPECT_EQ(d.decision(&initial[376 + 15 * group]), 1u) << "last at 0";
    EXPECT_EQ(d.decision(&initial[136 + 5 * group + 1]), 1u) << "greater than one";
    for (int i = 0; i < 13; ++i) EXPECT_EQ(d.decision(&initial[166 + 5 * group]), 1u) << i;
    EXPECT_EQ(d.bypass(), 0u) << "order-0 suffix of 0";
    EXPECT_EQ(d.bypass(), intra ? 0u : 1u) << "sign";
  }
}

TEST(CabacMacroblock, ResidualStatesAreReachedThroughTheirOwnPointer) {
  // The macroblock-layer and the residual states held apart, as a worker's copies may be: writer
  // and estimator give what they give on one array of 556 states and touch nothing else.
  MacroblockInfo mb{};
  for (auto& l : mb.mv)
    for (auto& v : l) v = MvRef{0, 0, -1, 0};
  mb.flags = kMbInter;
  mb.mb_type = kMbTypeP16x16;
  for (auto& v : mb.mv[0]) v.ref_idx = 0;
  for (auto& d : mb.mvd[0]) d[0] = 3, d[1] = -2;
  // 0x21 is luma 8x8 block 0 plus chroma value 2, which allows both DC and AC. The counts below
  // must match coeffs: three luma positions with two nonzero levels, then one Cb DC and one Cr AC
  // level.
  mb.cbp = 0x21;
  mb.plane_qp[0].qp = 28;
  mb.total_coeff_y[0] = 2;
  mb.coded_blocks_y = 1u << 1;
  mb.dc_count_cb = 1;
  mb.coded_blocks_cb = 1;
  mb.total_coeff_cr[0] = 1;
  mb.coded_blocks_cr = 1u << 1;
  const std::vector<int16_t> coeffs = {5, 0, -1, 2, -3};  // luma 4x4, Cb DC, Cr AC (0,0)
  struct Run {
    std::vector<uint8_t> out;
    uint32_t bits;
    int32_t estimate;
    std::vector<uint8_t> states, estimated;
  };
  auto run = [&](bool split) {
    Run r;
    uint8_t joint[kCabacContextCount];
    std::vector<uint8_t> buf(4096);
    CabacEngine e{};
    cabac_start_slice(&e, joint, kSliceP, 30, buf.data());
    for (int estimate = 0; estimate < 2; ++estimate) {
      // Two separate allocations, so an index from one can't reach the other as it could in one
      // array. They start from the same states as copy, and the engine and record are copied too,
      // so the write pass can't influence the estimate pass.
      std::vector<uint8_t> layer(joint, joint + kCabacResidualContextBase);
      std::vector<uint8_t> residual(joint + kCabacResidualContextBase, joint + kCabacContextCount);
      uint8_t copy[kCabacContextCount];
      std::memcpy(copy, joint, sizeof copy);
      CabacEngine ce = e;
      MacroblockInfo m = mb;
      EntropyContext ctx{};
      ctx.slice_type = kSliceP;
      ctx.mb = &m;
      ctx.chroma_format_idc = 1;
      ctx.bit_depth_luma = ctx.bit_depth_chroma = 8;
      ctx.qp_pred = 30;
      ctx.num_ref_active[0] = 1;
      ctx.cabac_engine = &ce;
      ctx.cabac_contexts = split ? layer.data() : copy;
      ctx.cabac_residual_contexts = split ? residual.data() : copy + kCabacResidualContextBase;
      ctx.coeff_cursor = coeffs.data();
      if (estimate) {
        r.estimate = cabac_estimate_macroblock_bits(&ctx);
      } else {
        r.bits = cabac_write_macroblock(&ctx);
        // Takes the bytes out before the second pass, since both engine copies start from the same
        // output buffer.
        r.out.assign(buf.data(), cabac_finish_slice(&ce));
      }
      EXPECT_EQ(ctx.coeff_cursor, coeffs.data() + coeffs.size());
      std::vector<uint8_t>& st = estimate ? r.estimated : r.states;
      if (split) {
        st = layer;
        st.insert(st.end(), residual.begin(), residual.end());
      } else {
        st.assign(copy, copy + kCabacContextCount);
      }
    }
    return r;
  };
  const Run joint = run(false), split = run(true);
  EXPECT_EQ(split.out, joint.out);
  EXPECT_EQ(split.bits, joint.bits);
  EXPECT_EQ(split.estimate, joint.estimate);
  EXPECT_EQ(split.states, joint.states);
  EXPECT_EQ(split.estimated, joint.estimated);
  EXPECT_EQ(joint.states, joint.estimated) << "the estimate moves the states as coding does";
}

struct Estimate {
  MacroblockInfo mb{};
  EntropyContext ctx{};
  CabacEngine e{};
  uint8_t states[kCabacContextCount];
  std::vector<int16_t> coeffs;
  // Starts the engine without an output buffer, as the tests read costs from its counters. States
  // persist and adapt between runs, whereas coeff_cursor is rewound each time. ctx points into the
  // object, so it must not be copied.
  explicit Estimate(int slice_type) {
    cabac_init_contexts(states, slice_type, 26);
    cabac_engine_init(&e);
    ctx.slice_type = slice_type;
    ctx.mb = &mb;
    ctx.chroma_format_idc = 1;
    ctx.bit_depth_luma = ctx.bit_depth_chroma = 8;
    ctx.qp_pred = 26;
    ctx.cabac_engine = &e;
    ctx.cabac_contexts = states;
    ctx.cabac_residual_contexts = states + kCabacResidualContextBase;
    for (auto& l : mb.mv)
      for (auto& v : l) v = MvRef{0, 0, -1, 0};
  }
  int32_t run() {
    ctx.coeff_cursor = coeffs.data();
    return cabac_estimate_macroblock_bits(&ctx);
  }
};

TEST(CabacEstimator, CostsFollowTheCopiedStates) {
  // A skip flag in a p = 0 state costs exactly one bit; the state moves on, so the same bin
  // costs less the next time.
  Estimate s(kSliceP);
  s.mb.flags = kMbSkip;
  // Byte 1 costs 65536 for either bin. Coding the skip flag's 1 moves it to byte 3, p 1 with MPS
  // 1, where the same bin costs 60853. bit_count holds the cost of the latest run alone, not a
  // sum.
  s.states[11] = 1;  // p 0, MPS 1
  EXPECT_EQ(s.run(), 1);
  EXPECT_EQ(s.e.bit_count, 65536u);
  EXPECT_EQ(s.states[11], 3);
  // The returned bits are rounded to the nearest whole bit: 60853 / 65536 bit is one bit
  // (truncation would give 0).
  EXPECT_EQ(s.run(), 1);
  EXPECT_EQ(s.e.bit_count, 60853u);
  // A likely bin rounds to 0 bits (the caller turns that into 1); rounding up would give 1.
  s.states[11] = 125;  // p 62, MPS 1
  // The cost is near 1886 / 65536 bit, and adding half a bit before the shift still gives 0.
  EXPECT_EQ(s.run(), 0);
  EXPECT_GT(s.e.bit_count, 0u);
  EXPECT_LT(s.e.bit_count, 32768u);
}

TEST(CabacEstimator, EndOfSliceFlagOfThePreviousMacroblockCostsTheStateByteFourZero) {
  // With a previous macroblock the estimate adds the end_of_slice_flag 0 (1988 / 65536 bit), except
  // for the bottom macroblock of an MBAFF pair, which follows its top macroblock without one.
  const struct {
    int mbaff, addr;
    uint32_t extra;
  } cases[] = {{0, 0, 1988}, {1, 0, 1988}, {1, 1, 0}};
  for (const auto& c : cases) {
    uint32_t cost[2];
    for (int present = 0; present < 2; ++present) {
      MacroblockInfo pair[2] = {};
      pair[0].flags = pair[1].flags = kMbSkip;
      pair[1].mb_addr = 1;
      // A new object for each pass, because the skip flag's state adapts and would shift the
      // second estimate. The difference is taken from bit_count, since 1988 units are far below
      // one whole bit.
      Estimate s(kSliceP);
      s.ctx.mb = &pair[c.addr];
      s.ctx.mbaff = c.mbaff;
      s.ctx.prev_mb = &pair[0];
      s.ctx.prev_mb_present = uint64_t(present);
      s.ctx.coeff_cursor = nullptr;
      cabac_estimate_macroblock_bits(&s.ctx);
      cost[present] = s.e.bit_count;
    }
    EXPECT_EQ(cost[1] - cost[0], c.extra) << "mbaff " << c.mbaff << " address " << c.addr;
  }
}

TEST(CabacEstimator, PcmCostsTheTypeTheTerminatingBinAndTheSamples) {
  Estimate s(kSliceI);
  s.mb.flags = kMbIPcm;
  s.mb.mb_type = 25;
  s.coeffs.assign(384, 100);
  // Read before the run, which may move this state. The sum adds the terminating bin 1 at 366122
  // and 384 samples of 8 bits, 3072 whole bits; 32768 rounds to nearest, and the total stays
  // within 32 bits.
  const uint32_t bin0 = cabac_bit_cost_table[1][s.states[0]];
  EXPECT_EQ(s.run(), int32_t((bin0 + 366122u + 3072u * 65536u + 32768u) >> 16));
  EXPECT_EQ(s.ctx.coeff_cursor, s.coeffs.data() + 384);
  EXPECT_EQ(s.e.free_bits, 33) << "the copy's engine restarts after the samples";
}

}  // namespace
