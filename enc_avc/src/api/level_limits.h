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
extern const LevelLimits LevelLimitTable[kLevelLimitRows];

// cpbBrVclFactor and cpbBrNalFactor of one profile.
struct CpbBrFactors {
  int32_t profile_idc;
  int32_t vcl_factor;
  int32_t nal_factor;
};

inline constexpr int kCpbBrFactorRows = 7;

// Profiles 66, 77, 88, 100, 110, 122, 144 in this order.
extern const CpbBrFactors CpbBrFactorTable[kCpbBrFactorRows];

// Row index 0..15 of `level_idc` (16 for level 1b) in LevelLimitTable, -1 when absent.
int set_find_level_row(int32_t level_idc);

// Index 0..6 of `profile_idc` in CpbBrFactorTable, -1 when absent.
int set_profile_index(int32_t profile_idc);
