// H.264 level limits (Table A-1) and the CPB/bit-rate factors per profile (Table A-2), shared by
// the level choice of the engine, the settings validator and the motion-vector range limits.
#pragma once

#include <cstdint>

// One level of Table A-1 (2005 edition), nine 32-bit columns in this order.
struct LevelLimits {
  int32_t level_idc;         // level x 10; level 1b is stored as 16
  int32_t max_fs;            // MaxFS, macroblocks
  int32_t max_mbps;          // MaxMBPS, macroblocks per second
  int32_t max_dpb;           // MaxDPB in bytes (the table's value in units of 1024 bytes x 1024)
  int32_t max_cpb;           // MaxCPB, units of 1000 bits (VCL)
  int32_t max_br;            // MaxBR, units of 1000 bits per second (VCL)
  int32_t max_vmv;           // vertical motion-vector limit: integer part of the range's upper bound
  int32_t max_mvs_per_2mb;   // MaxMvsPer2Mb; 268435455 where the table sets no limit
  int32_t min_cr;            // MinCR
};

inline constexpr int kLevelLimitRows = 16;
inline constexpr int32_t kNoMvsLimit = 268435455;

// Rows in the order of the levels 1, 1b, 1.1, 1.2, 1.3, 2, 2.1, 2.2, 3, 3.1, 3.2, 4, 4.1, 4.2,
// 5, 5.1; the columns never decrease along the table.
inline constexpr LevelLimits LevelLimitTable[kLevelLimitRows] = {
    // level MaxFS MaxMBPS MaxDPB(bytes) MaxCPB MaxBR vMV MaxMvsPer2Mb MinCR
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

// cpbBrVclFactor and cpbBrNalFactor of one profile.
struct CpbBrFactors {
  int32_t profile_idc;
  int32_t vcl_factor;
  int32_t nal_factor;
};

inline constexpr int kCpbBrFactorRows = 7;

// Profiles 66, 77, 88, 100, 110, 122, 144 in this order.
inline constexpr CpbBrFactors CpbBrFactorTable[kCpbBrFactorRows] = {
    {66, 1000, 1200}, {77, 1000, 1200}, {88, 1000, 1200}, {100, 1250, 1500},
    {110, 3000, 3600}, {122, 4000, 4800}, {144, 4000, 4800},
};

// Row index 0..15 of `level_idc` (16 for level 1b) in LevelLimitTable, -1 when absent.
int set_find_level_row(int32_t level_idc);

// Index 0..6 of `profile_idc` in CpbBrFactorTable, -1 when absent.
int set_profile_index(int32_t profile_idc);
