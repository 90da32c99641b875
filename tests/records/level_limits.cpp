// The embedded level limits and CPB/bit-rate factors against the transcribed H.264 tables.
#include "common/level_limits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Loads the level and profile limits from a text file into maps, then walks the embedded tables
// row by row and compares them after converting units. Row order and the index lookups are checked
// in the same loops, so inserting a row also means changing the order lists here.
struct FileLevel {
  int mbps, fs, dpb_mbs, br, cpb, vmv_max, min_cr, mvs;
};

struct FileTables {
  std::map<int, FileLevel> levels;          // by level_idc; 1b is stored under 9
  std::map<int, std::pair<int, int>> cpb;   // profile_idc -> (vcl, nal)
};

// Skips blank lines, comments starting with '#' and rows of unknown kind.
FileTables read_levels_file() {
  FileTables t;
  std::ifstream in(std::string(ENC_AVC_H264_TABLES_DIR) + "/levels.txt");
  EXPECT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream is(line);
    std::string kind;
    is >> kind;
    if (kind == "level") {
      int idc, cs3, vmv_min;
      FileLevel l{};
      is >> idc >> cs3 >> l.mbps >> l.fs >> l.dpb_mbs >> l.br >> l.cpb >> vmv_min >> l.vmv_max >> l.min_cr >> l.mvs;
      // Rows with a nonzero second column are parsed but dropped, so they cannot replace the plain
      // row of the same level.
      if (cs3 == 0) t.levels[idc] = l;
    } else if (kind == "cpbfactor") {
      int p, vcl, nal;
      is >> p >> vcl >> nal;
      t.cpb[p] = {vcl, nal};
    }
  }
  return t;
}

TEST(LevelLimits, RowsMatchTableA1) {
  const FileTables t = read_levels_file();
  const int order[kLevelLimitRows] = {10, 16, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};
  for (int i = 0; i < kLevelLimitRows; ++i) {
    const LevelLimits& row = LevelLimitTable[i];
    SCOPED_TRACE(row.level_idc);
    EXPECT_EQ(row.level_idc, order[i]);
    // Level 1b has level_idc 16 in the embedded table but key 9 in the map.
    const auto it = t.levels.find(row.level_idc == 16 ? 9 : row.level_idc);
    ASSERT_NE(it, t.levels.end());
    const FileLevel& f = it->second;
    EXPECT_EQ(row.max_fs, f.fs);
    EXPECT_EQ(row.max_mbps, f.mbps);
    // The file counts macroblocks; one takes 256 + 64 + 64 = 384 bytes in 8-bit 4:2:0.
    EXPECT_EQ(row.max_dpb, f.dpb_mbs * 384);
    EXPECT_EQ(row.max_cpb, f.cpb);
    EXPECT_EQ(row.max_br, f.br);
    // The division drops any remainder, leaving whole units.
    EXPECT_EQ(row.max_vmv, f.vmv_max / 4);
    // A 0 in the file means no limit.
    EXPECT_EQ(row.max_mvs_per_2mb, f.mvs == 0 ? kNoMvsLimit : f.mvs);
    EXPECT_EQ(row.min_cr, f.min_cr);
    EXPECT_EQ(set_find_level_row(row.level_idc), i);
  }
  // Key 9 exists only in the map, so the lookup must refuse it.
  EXPECT_EQ(set_find_level_row(9), -1);
  EXPECT_EQ(set_find_level_row(52), -1);
  EXPECT_EQ(set_find_level_row(100), -1);
}

TEST(LevelLimits, CpbBrFactorsMatchTableA2) {
  const FileTables t = read_levels_file();
  const int order[kCpbBrFactorRows] = {66, 77, 88, 100, 110, 122, 144};
  for (int i = 0; i < kCpbBrFactorRows; ++i) {
    const CpbBrFactors& row = CpbBrFactorTable[i];
    SCOPED_TRACE(row.profile_idc);
    EXPECT_EQ(row.profile_idc, order[i]);
    // The High 4:4:4 profile of the 2005 edition (144) has the factors of its successor 244.
    const auto it = t.cpb.find(row.profile_idc == 144 ? 244 : row.profile_idc);
    ASSERT_NE(it, t.cpb.end());
    EXPECT_EQ(row.vcl_factor, it->second.first);
    EXPECT_EQ(row.nal_factor, it->second.second);
    EXPECT_EQ(set_profile_index(row.profile_idc), i);
  }
  // 244 only supplies the values for row 144 and has no row itself.
  EXPECT_EQ(set_profile_index(244), -1);
  EXPECT_EQ(set_profile_index(0), -1);
}

}  // namespace
