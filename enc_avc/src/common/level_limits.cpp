// H.264 level limits and CPB/bit-rate factors.
#include "common/level_limits.h"

// Matches by equality because level_idc is not in numeric order: 16 sits between 10 and 11, so 11
// gives row 2.
int set_find_level_row(int32_t level_idc) {
  for (int i = 0; i < kLevelLimitRows; ++i) {
    if (LevelLimitTable[i].level_idc == level_idc) return i;
  }
  return -1;
}

int set_profile_index(int32_t profile_idc) {
  for (int i = 0; i < kCpbBrFactorRows; ++i) {
    if (CpbBrFactorTable[i].profile_idc == profile_idc) return i;
  }
  return -1;
}
