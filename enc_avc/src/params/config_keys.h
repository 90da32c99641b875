// The table that binds the keys of the engine's configuration text file to the fields of one
// EncoderParams, one FrameInfo and one block of file names. Keys compare without regard to
// ASCII case.
#pragma once

#include <cstdint>

#include "common/encoder_params.h"

// Field kinds of the table: a 32-bit number ("%d") or a text field of kParamTextSize bytes.
inline constexpr int32_t kConfigNumber = 0;
inline constexpr int32_t kConfigText = 1;

struct ConfigKey {
  const char* name;  // null in the row that ends the table
  void* field;
  int32_t type;
};

// The file names and frame range that belong to the caller of the configuration operations.
struct ConfigFileNames {
  char SourceFileName[kParamTextSize];
  char TargetFileName[kParamTextSize];
  char ReconstFileName[kParamTextSize];
  char ConfigFileName[kParamTextSize];
  char StatFileName[kParamTextSize];
  int32_t StartFrame;
  int32_t FramesCount;
};

inline constexpr int kConfigKeyCount = 124;

// 124 rows and the ending row with a null name.
struct ConfigKeyTable {
  ConfigKey rows[kConfigKeyCount + 1];
};

// Binds the table to the three records. Any of them may be null only when the table is not
// used afterwards; the result is then an empty table (its first row ends it).
void cfg_build_key_table(ConfigKeyTable* table, EncoderParams* p, FrameInfo* f, ConfigFileNames* names);

// Equality of two texts without regard to ASCII case (independent of the locale); false when
// either is null.
bool cfg_equal_nocase(const char* a, const char* b);

// Row index whose key equals `name` without regard to ASCII case, or -1 (also for a null name
// or an empty or null table).
int cfg_find_key(const char* name, const ConfigKeyTable* table);
