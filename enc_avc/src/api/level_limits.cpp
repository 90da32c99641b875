// H.264 level limits and CPB/bit-rate factors.
#include "api/level_limits.h"

// Rows follow the order of the levels, not of level_idc: level 1b, stored as 16, stands between 10
// and 11. A search that relies on sorted level_idc values would therefore miss rows.
const LevelLimits LevelLimitTable[kLevelLimitRows] = {
    // level  MaxFS  MaxMBPS   MaxDPB(bytes) MaxCPB  MaxBR  vMV  MaxMvsPer2Mb MinCR
    {10, 99, 1485, 152064, 175, 64, 63, kNoMvsLimit, 2},
    {16, 99, 1485, 152064, 350, 128, 63, kNoMvsLimit, 2},
    {11, 396, 3000, 345600, 500, 192, 127, kNoMvsLimit, 2},
    {12, 396, 6000, 912384, 1000, 384, 127, kNoMvsLimit, 2},
    {13, 396, 11880, 912384, 2000, 768, 127, kNoMvsLimit, 2},
    {20, 396, 11880, 912384, 2000, 2000, 127, kNoMvsLimit, 2},
    {21, 792, 19800, 1824768, 4000, 4000, 255, kNoMvsLimit, 2},
    {22, 1620, 20250, 3110400, 4000, 4000, 255, kNoMvsLimit, 2},
    {30, 1620, 40500, 3110400, 10000, 10000, 255, 32, 2},
    {31, 3600, 108000, 6912000, 14000, 14000, 511, 16, 4},
    {32, 5120, 216000, 7864320, 20000, 20000, 511, 16, 4},
    {40, 8192, 245760, 12582912, 25000, 20000, 511, 16, 4},
    {41, 8192, 245760, 12582912, 62500, 50000, 511, 16, 2},
    {42, 8704, 522240, 13369344, 62500, 50000, 511, 16, 2},
    {50, 22080, 589824, 42393600, 135000, 135000, 511, 16, 2},
    {51, 36864, 983040, 70778880, 240000, 240000, 511, 16, 2},
};

// Each factor takes the place of the plain 1000 in the MaxBR and MaxCPB units. Profile 100 at
// level 4.1 gives 50000 x 1250 = 62500000 bit/s for VCL and 50000 x 1500 = 75000000 for NAL.
const CpbBrFactors CpbBrFactorTable[kCpbBrFactorRows] = {
    {66, 1000, 1200}, {77, 1000, 1200}, {88, 1000, 1200}, {100, 1250, 1500},
    {110, 3000, 3600}, {122, 4000, 4800}, {144, 4000, 4800},
};

// Linear scan; 16 gives row 1 and 11 gives row 2. Check for -1 before indexing.
int set_find_level_row(int32_t level_idc) {
  for (int i = 0; i < kLevelLimitRows; ++i) {
    if (LevelLimitTable[i].level_idc == level_idc) return i;
  }
  return -1;
}

// Exact match only, so an unlisted profile gets no neighbour's factors.
int set_profile_index(int32_t profile_idc) {
  for (int i = 0; i < kCpbBrFactorRows; ++i) {
    if (CpbBrFactorTable[i].profile_idc == profile_idc) return i;
  }
  return -1;
}
