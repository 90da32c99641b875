// The embedded CAVLC and CABAC tables against the plain-data tables of the standard.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bitstream/cabac_engine.h"
#include "bitstream/cabac_writer.h"
#include "bitstream/cavlc_tables.h"
#include "bitstream/entropy_context.h"

namespace {

// Splits each data line on whitespace, so the tests pick columns by position. A file that can't be
// opened records a non-fatal failure and gives an empty result, which is why several callers
// assert a row or key count before they loop.
std::vector<std::vector<std::string>> read_rows(const std::string& name) {
  std::ifstream in(std::string(ENC_AVC_H264_TABLES_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::vector<std::string> row;
    std::string f;
    while (ls >> f) row.push_back(f);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// The value is right-aligned, so the length has to carry the leading zeros: "1" and "001" both
// have value 1 and differ in length alone.
struct Code {
  int length;
  int value;
};

Code parse_code(const std::string& bits) { return {int(bits.size()), std::stoi(bits, nullptr, 2)}; }

// No code of the set is a prefix of another, and the set does not over-fill the code space.
void expect_prefix_free(const std::vector<Code>& codes, const std::string& what) {
  double kraft = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    // A code of n bits uses up 2^-n of the code space, so a decodable set sums to at most 1: codes
    // 1, 01 and 00 give 0.5 + 0.25 + 0.25 = 1. The final check accepts less because a table may
    // leave bit patterns unused.
    kraft += std::ldexp(1.0, -codes[i].length);
    for (size_t j = 0; j < codes.size(); ++j) {
      // A longer code can't be the prefix of a shorter one. Equal lengths stay in, which also
      // catches two cells that share one code.
      if (i == j || codes[i].length > codes[j].length) continue;
      // Drops the low bits of the longer code to compare its leading bits: with codes 1 and 10 the
      // shift gives 2 >> 1 = 1, which equals the shorter code and fails.
      const int shorter = codes[j].value >> (codes[j].length - codes[i].length);
      EXPECT_NE(shorter, codes[i].value) << what << ": code " << i << " is a prefix of " << j;
    }
  }
  EXPECT_LE(kraft, 1.0) << what;
}

// Checks a (length, code) table against the file's cells: every cell of the file is present with
// its code, every other cell is 0, and the codes of the table are prefix-free.
template <typename Lookup>
void expect_table(const std::map<std::pair<int, int>, Code>& file, int rows, int cols, Lookup cell,
                  const std::string& what) {
  std::vector<Code> codes;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // cell returns the length first and the code second. The indices run over rows by cols, so
      // these bounds have to cover each key of the file map; a file cell outside them would go
      // unchecked.
      const auto [len, val] = cell(r, c);
      auto it = file.find({r, c});
      if (it == file.end()) {
        EXPECT_EQ(len, 0) << what << " cell " << r << "," << c << " should be empty";
        EXPECT_EQ(val, 0) << what << " cell " << r << "," << c;
      } else {
        EXPECT_EQ(len, it->second.length) << what << " cell " << r << "," << c;
        EXPECT_EQ(val, it->second.value) << what << " cell " << r << "," << c;
        codes.push_back({len, val});
      }
    }
  }
  // The callers index their maps with operator[], which makes an empty map for a missing key.
  // Without this check an all-zero table would then pass against it.
  EXPECT_FALSE(codes.empty()) << what;
  expect_prefix_free(codes, what);
}

TEST(CavlcTables, CoeffTokenEveryClassMatchesTheStandard) {
  std::map<int, std::map<std::pair<int, int>, Code>> by_class;
  for (const auto& r : read_rows("cavlc_coeff_token.txt")) {
    by_class[std::stoi(r[0])][{std::stoi(r[1]), std::stoi(r[2])}] = parse_code(r[4]);
  }
  // The table index k stands for the class that starts at nC 0, 2 or 4. The fixed-length codes
  // from nC 8 on aren't looked up here; the block writer tests cover them.
  const int luma_classes[3] = {0, 2, 4};
  for (int k = 0; k < 3; ++k) {
    expect_table(
        by_class[luma_classes[k]], 4, 17,
        [&](int t1, int tc) {
          return std::pair{cavlc_coeff_token_tables[0][k][t1][tc],
                           cavlc_coeff_token_tables[1][k][t1][tc]};
        },
        "coeff_token class " + std::to_string(luma_classes[k]));
  }
  // Here k is chroma_format_idc - 1. 4:2:0 and 4:2:2 have token sets of their own, filed under -1
  // and -2, while 4:4:4 is held to luma class 0. The bounds stay 4 by 17, so cells beyond the 4 or
  // 8 chroma DC coefficients of the first two must be 0.
  const int chroma_classes[3] = {-1, -2, 0};
  for (int k = 0; k < 3; ++k) {
    expect_table(
        by_class[chroma_classes[k]], 4, 17,
        [&](int t1, int tc) {
          return std::pair{cavlc_chroma_dc_coeff_token_tables[0][k][t1][tc],
                           cavlc_chroma_dc_coeff_token_tables[1][k][t1][tc]};
        },
        "chroma DC coeff_token format " + std::to_string(k + 1));
  }
  // Every valid (TrailingOnes, TotalCoeff) pair has a code in the luma classes.
  for (int k = 0; k < 3; ++k)
    for (int tc = 0; tc <= 16; ++tc)
      for (int t1 = 0; t1 <= std::min(tc, 3); ++t1)
        EXPECT_GT(cavlc_coeff_token_tables[0][k][t1][tc], 0) << k << " " << t1 << " " << tc;
}

TEST(CavlcTables, TotalZerosAndRunBeforeMatchTheStandard) {
  std::map<int, std::map<std::pair<int, int>, Code>> tz;
  for (const auto& r : read_rows("cavlc_total_zeros_4x4.txt")) {
    tz[std::stoi(r[0])][{0, std::stoi(r[1])}] = parse_code(r[3]);
  }
  // TotalCoeff 16 leaves no room for zeros and needs no code, hence 15 sets. The assertion stops
  // the test before the loop could create empty ones.
  ASSERT_EQ(tz.size(), 15u);
  for (int tc = 1; tc <= 15; ++tc) {
    expect_table(
        tz[tc], 1, 16,
        [&](int, int z) {
          return std::pair{cavlc_total_zeros_tables[0][tc][z], cavlc_total_zeros_tables[1][tc][z]};
        },
        "total_zeros TC " + std::to_string(tc));
    // 4:4:4 chroma DC uses the 4x4 codes.
    for (int z = 0; z < 16; ++z) {
      EXPECT_EQ(cavlc_chroma_dc_total_zeros_tables[0][2][tc][z],
                cavlc_total_zeros_tables[0][tc][z]);
      EXPECT_EQ(cavlc_chroma_dc_total_zeros_tables[1][2][tc][z],
                cavlc_total_zeros_tables[1][tc][z]);
    }
  }
  std::map<std::pair<int, int>, std::map<std::pair<int, int>, Code>> tzc;
  for (const auto& r : read_rows("cavlc_total_zeros_chroma_dc.txt")) {
    tzc[{std::stoi(r[0]), std::stoi(r[1])}][{0, std::stoi(r[2])}] = parse_code(r[4]);
  }
  const int kinds[2] = {420, 422};
  for (int f = 0; f < 2; ++f) {
    // A full chroma DC block codes no total_zeros. 4:2:0 has 4 coefficients and 4:2:2 has 8, so
    // the last sets are those for 3 and 7.
    const int max_tc = f == 0 ? 3 : 7;
    for (int tc = 1; tc <= max_tc; ++tc) {
      expect_table(
          tzc[{kinds[f], tc}], 1, 16,
          [&](int, int z) {
            return std::pair{cavlc_chroma_dc_total_zeros_tables[0][f][tc][z],
                             cavlc_chroma_dc_total_zeros_tables[1][f][tc][z]};
          },
          "chroma DC total_zeros " + std::to_string(kinds[f]) + " TC " + std::to_string(tc));
    }
  }
  std::map<int, std::map<std::pair<int, int>, Code>> rb;
  for (const auto& r : read_rows("cavlc_run_before.txt")) {
    rb[std::stoi(r[0])][{0, std::stoi(r[1])}] = parse_code(r[3]);
  }
  for (int zl = 1; zl <= 16; ++zl) {
    // Values 1 to 6 have a row each and larger ones share the last: 6 gives row 5, while 7 and 16
    // both give row 6. The file's key is the row number plus 1.
    const int row = cavlc_zeros_left_row[zl];
    EXPECT_EQ(row, std::min(zl, 7) - 1) << zl;
  }
  for (int row = 0; row < 7; ++row) {
    expect_table(
        rb[row + 1], 1, 16,
        [&](int, int run) {
          return std::pair{cavlc_run_before_table[0][row][run],
                           cavlc_run_before_table[1][row][run]};
        },
        "run_before row " + std::to_string(row));
  }
}

TEST(CavlcTables, CodedBlockPatternCodeNumsInvertTheMapping) {
  const auto rows = read_rows("cbp_mapping.txt");
  ASSERT_EQ(rows.size(), 48u);
  for (const auto& r : rows) {
    const int code_num = std::stoi(r[0]);
    EXPECT_EQ(cbp_code_num_table[std::stoi(r[1])][0], code_num) << "intra cbp " << r[1];
    EXPECT_EQ(cbp_code_num_table[std::stoi(r[2])][1], code_num) << "inter cbp " << r[2];
    // A negative cell marks a code number without a monochrome pattern. It must be skipped,
    // because it would index in front of the table.
    if (std::stoi(r[3]) >= 0) {
      EXPECT_EQ(cbp_code_num_table_mono[std::stoi(r[3])][0], code_num);
    }
    if (std::stoi(r[4]) >= 0) {
      EXPECT_EQ(cbp_code_num_table_mono[std::stoi(r[4])][1], code_num);
    }
  }
}

// ---- CABAC ---------------------------------------------------------------------------------

int state_p(int c) { return (c & 1) ? (c - 1) / 2 : 63 - c / 2; }
// The low bit of a state byte is the most probable symbol. state_p unpacks the rest, counting up
// for odd bytes and down for even ones: with MPS 1, byte 1 is p 0 and 127 is p 63; with MPS 0,
// byte 126 is p 0 and 0 is p 63.
int state_mps(int c) { return c & 1; }

TEST(CabacTables, RangeAndTransitionsFollowTheStandardForEveryStateByte) {
  std::map<int, std::vector<int>> lps;
  for (const auto& r : read_rows("cabac_range_lps.txt"))
    lps[std::stoi(r[0])] = {std::stoi(r[1]), std::stoi(r[2]), std::stoi(r[3]), std::stoi(r[4])};
  std::map<int, std::pair<int, int>> trans;
  for (const auto& r : read_rows("cabac_transitions.txt"))
    trans[std::stoi(r[0])] = {std::stoi(r[1]), std::stoi(r[2])};
  ASSERT_EQ(lps.size(), 64u);
  ASSERT_EQ(trans.size(), 64u);
  for (int c = 0; c < 128; ++c) {
    const int p = state_p(c), mps = state_mps(c);
    for (int q = 0; q < 4; ++q) EXPECT_EQ(cabac_range_lps_table[c][q], lps[p][q]) << c;
    for (int b = 0; b < 2; ++b) {
      const int next = cabac_next_state_table[b][c];
      if (p == 63) {
        EXPECT_EQ(next, c) << "p 63 states stay";
        continue;
      }
      if (b == mps) {
        EXPECT_EQ(state_p(next), trans[p].second) << c;
        EXPECT_EQ(state_mps(next), mps) << c;
      } else {
        EXPECT_EQ(state_p(next), trans[p].first) << c;
        // A less probable bin at p 0 swaps the most probable symbol. Byte 1 has p 0 and MPS 1, so
        // coding a 0 must lead to a byte with MPS 0; from higher p the symbol is kept.
        EXPECT_EQ(state_mps(next), p == 0 ? 1 - mps : mps) << c;
      }
    }
  }
}

TEST(CabacTables, BitCostsFollowTheProbabilityRule) {
  // The LPS probability falls geometrically from 0.5 at p 0 to 0.01875 at p 63. Costs are in
  // 1/65536 bit, so p 0 costs 65536 for either bin and an LPS at p 63 costs -log2(0.01875) *
  // 65536, about 375978.
  const double alpha = std::pow(0.01875 / 0.5, 1.0 / 63.0);
  uint32_t lo = ~0u, hi = 0;
  for (int c = 0; c < 128; ++c) {
    const double p_lps = 0.5 * std::pow(alpha, state_p(c));
    for (int b = 0; b < 2; ++b) {
      const double p = b == state_mps(c) ? 1 - p_lps : p_lps;
      const double rule = -std::log2(p) * 65536.0;
      EXPECT_LE(std::fabs(cabac_bit_cost_table[b][c] - rule), 1.0) << b << " " << c;
      lo = std::min(lo, cabac_bit_cost_table[b][c]);
      hi = std::max(hi, cabac_bit_cost_table[b][c]);
    }
  }
  EXPECT_EQ(lo, 1790u);
  EXPECT_EQ(hi, 375978u);
  // Exact values for a few bytes, as the tolerance of one unit above leaves the rounding open. The
  // pair for byte 4, 1988 and 366122, is also what the estimator tests expect for the
  // end_of_slice_flag and the I_PCM terminating bin.
  const struct {
    int b, c;
    uint32_t cost;
  } telling[] = {{0, 0, 1790},   {1, 0, 375978}, {0, 1, 65536}, {1, 1, 65536}, {0, 2, 1886},
                 {1, 2, 371051}, {0, 3, 70464},  {1, 3, 60853}, {0, 4, 1988},  {1, 4, 366122}};
  for (const auto& t : telling) EXPECT_EQ(cabac_bit_cost_table[t.b][t.c], t.cost) << t.b << t.c;
}

TEST(CabacTables, EightByEightSignificanceMapMatchesTheStandard) {
  const auto rows = read_rows("cabac_sig_8x8.txt");
  ASSERT_EQ(rows.size(), 63u);
  for (const auto& r : rows) {
    const int i = std::stoi(r[0]);
    EXPECT_EQ(cabac_sig_8x8_frame[i], std::stoi(r[1])) << i;
    EXPECT_EQ(cabac_sig_8x8_field[i], std::stoi(r[2])) << i;
    EXPECT_EQ(cabac_last_8x8[i], std::stoi(r[3])) << i;
  }
}

TEST(CabacTables, SignificanceAndLastMapsByBlockKind) {
  // Per kind the context position of list position i (i + 1 for the kinds without DC, whose
  // first position is 1): identity, chroma DC of 4:2:2 and 4:4:4 by groups of 2 and 4, luma 8x8
  // from the standard's table.
  for (int field = 0; field < 2; ++field) {
    for (int kind = 0; kind < 10; ++kind) {
      const int n = kBlockMaxCoeff[kind];
      // Kinds with 15 coefficients leave out the DC, so their table index starts at 1. The loop
      // stops before the last coefficient, whose significance is inferred: for n = 15, indices 1
      // to 14 are checked.
      const int a = n == 15 ? 1 : 0;
      for (int i = 0; i < n - 1; ++i) {
        int sig = i + a, last = i + a;
        if (kind == kBlockChromaDc422) sig = last = std::min(i / 2, 2);
        if (kind == kBlockChromaDc444) sig = last = std::min(i / 4, 2);
        if (kind == kBlockLuma8x8) {
          sig = field ? cabac_sig_8x8_field[i] : cabac_sig_8x8_frame[i];
          last = cabac_last_8x8[i];
        }
        EXPECT_EQ(cabac_sig_map_tables[field][kind][i + a], sig) << kind << " " << i;
        EXPECT_EQ(cabac_last_map_tables[kind][i + a], last) << kind << " " << i;
      }
    }
  }
  EXPECT_EQ(std::vector<int>(cabac_mvd_ctx_steps, cabac_mvd_ctx_steps + 8),
            (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0}));
}

// The standard's ctxIdx of each encoder context, derived here from the offset table of the
// standard and the encoder's context layout, independently of the embedded map.
std::vector<int> expected_ctx_map() {
  std::map<std::string, int> offset;
  std::map<std::pair<std::string, int>, int> base;
  for (const auto& r : read_rows("cabac_ctx_offsets.txt")) {
    if (r[0] == "offset") offset[r[1] + "/" + r[2]] = std::stoi(r[3]);
    if (r[0] == "base") base[{r[1], std::stoi(r[2])}] = std::stoi(r[3]);
  }
  // -1 marks encoder contexts without a counterpart in the standard's numbering. The layout has
  // such gaps, for example at 3, 9 and 10, and the embedded map must hold -1 there too, since the
  // mapping test compares all entries.
  std::vector<int> m(kCabacContextCount, -1);
  auto run = [&](int first, int count, int ctx) {
    for (int k = 0; k < count; ++k) m[first + k] = ctx + k;
  };
  const int mb_type_i = offset.at("mb_type/I");
  run(0, 3, mb_type_i);
  run(4, 5, mb_type_i + 3);
  run(11, 3, offset.at("mb_skip_flag/P_SP"));
  run(15, 3, offset.at("mb_type_prefix/P_SP"));
  run(18, 4, offset.at("mb_type_suffix/P_SP"));
  run(22, 3, offset.at("mb_type_prefix/B"));
  run(26, 3, offset.at("mb_type_prefix/B") + 3);
  run(29, 3, offset.at("mb_skip_flag/B"));
  run(34, 1, offset.at("sub_mb_type/P_SP"));
  run(36, 2, offset.at("sub_mb_type/P_SP") + 1);
  run(42, 4, offset.at("sub_mb_type/B"));
  const int mvd_h = offset.at("mvd_l0_l1_horizontal/P_SP_B");
  const int mvd_v = offset.at("mvd_l0_l1_vertical/P_SP_B");
  // The first bin's three contexts sit at 51, 53 and 54 with a gap at 52, so run can't fill them
  // in one go; the later bins follow from 61. The vertical component repeats this at 56 and 66.
  m[51] = mvd_h, m[53] = mvd_h + 1, m[54] = mvd_h + 2;
  m[56] = mvd_v, m[58] = mvd_v + 1, m[59] = mvd_v + 2;
  run(61, 4, mvd_h + 3);
  run(66, 4, mvd_v + 3);
  run(71, 6, offset.at("ref_idx_l0_l1/P_SP_B"));
  run(83, 3, offset.at("mb_field_decoding_flag/all"));
  run(87, 3, offset.at("transform_size_8x8_flag/all"));
  run(90, 4, offset.at("mb_qp_delta/all"));
  m[94] = offset.at("prev_intra4x4_or_8x8_pred_mode_flag/all");
  m[95] = offset.at("rem_intra4x4_or_8x8_pred_mode/all");
  run(96, 4, offset.at("intra_chroma_pred_mode/all"));
  run(100, 4, offset.at("coded_block_pattern_luma_prefix/all"));
  run(104, 8, offset.at("coded_block_pattern_chroma_suffix/all"));
  // The encoder puts luma 8x8 third, whereas the standard numbers it 5, so each group looks up its
  // bases by category. Group 3, luma 4x4, is category 2.
  const int cat_of_group[6] = {0, 1, 5, 2, 3, 4};
  for (int g = 0; g < 6; ++g) {
    const int c = cat_of_group[g];
    const int a = (g == 1 || g == 5) ? 1 : 0;
    if (c != 5) run(112 + 4 * g, 4, base.at({"coded_block_flag", c}));
    const int lvl = base.at({"coeff_abs_level_minus1", c});
    run(136 + 5 * g, 5, lvl);
    run(166 + 5 * g, g == 4 ? 4 : 5, lvl + 5);
    const int first = a, last = g == 4 ? 2 : 14;
    for (int j = first; j <= last; ++j) {
      // Slots are laid out by coefficient position, so the AC groups leave slot 0 unused and
      // subtract 1: group 1 at j = 1 writes m[212] with the first context of category 1.
      m[196 + 15 * g + j] = base.at({"significant_coeff_flag_frame", c}) + j - a;
      m[286 + 15 * g + j] = base.at({"significant_coeff_flag_field", c}) + j - a;
      if (c == 5 && j > 8) continue;  // the 8x8 last-position contexts have 9 positions
      m[376 + 15 * g + j] = base.at({"last_significant_coeff_flag_frame", c}) + j - a;
      m[466 + 15 * g + j] = base.at({"last_significant_coeff_flag_field", c}) + j - a;
    }
  }
  return m;
}

TEST(CabacTables, EncoderContextsMapOntoTheStandardsContextIndices) {
  const std::vector<int> expected = expected_ctx_map();
  for (int i = 0; i < kCabacContextCount; ++i)
    EXPECT_EQ(cabac_ctx_index_map[i], expected[i]) << "encoder context " << i;
}

TEST(CabacTables, EveryContextInitialisesToTheStandardsStateForEveryQp) {
  std::map<int, std::pair<int, int>> mn_i, mn_pb;
  for (const auto& r : read_rows("cabac_init_i.txt"))
    mn_i[std::stoi(r[0])] = {std::stoi(r[1]), std::stoi(r[2])};
  for (const auto& r : read_rows("cabac_init_pb.txt"))
    mn_pb[std::stoi(r[0])] = {std::stoi(r[1]), std::stoi(r[2])};
  const std::vector<int> map = expected_ctx_map();
  uint8_t states[kCabacContextCount];
  for (int slice_type = 0; slice_type < 3; ++slice_type) {
    const auto& table = slice_type == 2 ? mn_i : mn_pb;
    for (int qp = 0; qp <= 51; ++qp) {
      cabac_init_contexts(states, slice_type, qp);
      for (int i = 0; i < kCabacContextCount; ++i) {
        if (map[i] < 0) continue;
        // I slices never code the P/B-only elements; their standard values are absent.
        if (slice_type == 2 && map[i] >= 11 && map[i] <= 59) continue;
        const auto [m, n] = table.at(map[i]);
        // With m = 20, n = -15 and QP 26, 520 >> 4 = 32 gives 17, hence p = 63 - 17 = 46 with MPS
        // 0. The clamp to 1..126 keeps p at 62 or below, so p 63 can't come out of initialisation.
        int pre = ((m * qp) >> 4) + n;
        pre = std::max(1, std::min(126, pre));
        const int p = pre <= 63 ? 63 - pre : pre - 64;
        const int mps = pre <= 63 ? 0 : 1;
        ASSERT_EQ(state_p(states[i]), p) << "ctx " << i << " qp " << qp << " type " << slice_type;
        ASSERT_EQ(state_mps(states[i]), mps) << "ctx " << i << " qp " << qp;
      }
    }
  }
}

}  // namespace
