// Speed/quality levels: one number from 0 (fastest) to 15 (best quality) sets the mode-decision,
// motion-search and tool switches of a settings record, which is then repaired silently.
#pragma once

#include <cstdint>

#include "enc_avc.h"

// Levels outside 0..15 and the intra-only classes (video types 18 and 19) leave the record
// unchanged. `reserved` is not used.
void set_apply_performance_level(EncoderSettings* s, int32_t reserved, int32_t level);
