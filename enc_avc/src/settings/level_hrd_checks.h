// Level tables of the settings validator and the checks that bind a settings record to an
// H.264 level and to the HRD buffer model. Levels are level_id numbers: level x 10, 16 for
// level 1b, 100 for automatic choice.
#pragma once

#include <array>
#include <cstdint>

#include "settings/validator_printers.h"
#include "enc_avc.h"

// Level limit of one settings field: bit rates in bits per second (VCL), CPB sizes and
// decoded picture buffer sizes in bytes, search ranges in pixels.
struct LevelValueRow {
  const char* level_key;  // "level_id"
  int32_t level;
  const char* field;      // "bit_rate", "max_bit_rate", "bit_rate_buffer_size", "max_dpb", "search_range"
  int32_t value;
};

// Largest frame rate of a level for frame sizes up to max_size macroblocks.
struct LevelFrameRateRow {
  const char* level_key;  // "level_id"
  int32_t level;
  const char* size_key;   // "frame_size"
  int32_t max_size;
  const char* rate_key;   // "frame_rate"
  double max_rate;
};

// A field value a profile requires at a level.
struct LevelInterlaceRow {
  const char* profile;
  const char* level_key;  // "level_id"
  int32_t level;
  const char* field;      // "interlace_mode"
  int32_t required;
};

inline constexpr int kLevelValueRows = 80;
inline constexpr int kLevelFrameRateRows = 216;
inline constexpr int kLevelInterlaceRows = 18;

// Each table ends with a row whose texts are null.
extern const std::array<LevelValueRow, kLevelValueRows + 1> LevelValueTable;
extern const std::array<LevelFrameRateRow, kLevelFrameRateRows + 1> LevelFrameRateTable;
extern const std::array<LevelInterlaceRow, kLevelInterlaceRows + 1> LevelInterlaceTable;

// cpbBrNalFactor / 1000 and cpbBrVclFactor / 1000 by profile_id 0..6.
struct ProfileRateFactorTables {
  double nal[7];
  double vcl[7];
};
extern const ProfileRateFactorTables ProfileRateFactors;

// Order number of a level: 2 x level, 21 for level 1b, so that 1b sits between 1.0 and 1.1.
int64_t val_level_order(int32_t level);

// Significant bits of x.
uint32_t val_bit_length(uint32_t x);

// Smallest s >= 0 with val_bit_length(x >> (base + s)) <= bits / 2: with bits 32, base 6 gives
// bit_rate_scale and base 4 cpb_size_scale, so that the value fits the 16-bit HRD fields.
// Values beyond 32 bits count by their full width. The search itself is hrd_scale_shift
// (common/hrd_scale.h), which the parameter-set derivation and the engine's check use too.
uint32_t val_hrd_scale_shift(uint64_t x, uint32_t bits, uint32_t base);

// Macroblocks of a frame; modes other than 0 count the height as two fields.
int64_t val_frame_mbs(int32_t width, int32_t height, int32_t frame_mbs_mode);

// Macroblock rows of a picture of `height` lines.
int64_t val_frame_mb_rows(int32_t height, int32_t interlace_mode);

// LevelValueTable value; bit rates scaled by the profile's NAL factor (vcl 0) or VCL factor
// (vcl 1) and rounded. 0 when the table has no such row.
int32_t val_level_value(int32_t profile_id, int32_t level, const char* field, int vcl);
int32_t val_level_max_dpb(int32_t profile_id, int32_t level);
// The level's CPB size in bytes (with the NAL factor).
int32_t val_level_cpb_size(int32_t profile_id, int32_t level);
// The first level (table order) whose value of `field` is at least x; 0 when none is.
int32_t val_find_min_level(int32_t profile_id, const char* field, int64_t x);
int32_t val_find_min_level_dpb(int32_t profile_id, int64_t x);

// Checkers: each prints through the host's "err_printf" (else standard output) and returns 1
// for a finding, else 0; the value is repaired only with `repair`.
int val_check_level_id(int32_t* level, bool repair, ResourceCallback resources);
int val_check_level_value(int32_t profile_id, int32_t level, const char* field, int32_t* value, bool repair,
                          ResourceCallback resources);
int val_check_frame_size_rate(int32_t level, const char* size_key, int64_t* size, const char* rate_key,
                              double* rate, bool repair, ResourceCallback resources);
int val_check_level_interlace(const char* profile, int32_t level, const char* field, int32_t* value,
                              bool repair, ResourceCallback resources);
int val_find_level_for_size_rate(int32_t* level, const char* size_key, int64_t size, const char* rate_key,
                                 double rate, bool repair, ResourceCallback resources);
int val_find_level_for_value(int32_t profile_id, int32_t* level, const char* field, int64_t value, bool repair,
                             ResourceCallback resources);

// The level, frame size/rate, reference-frame, CPB capacity, HRD value grid and level interlace
// checks of one validation, in this order; findings are counted in `c`.
void val_check_level_and_hrd(ValContext& c, EncoderSettings* s, const char* profile, bool derive_level);
