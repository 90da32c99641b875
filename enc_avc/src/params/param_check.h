// The engine's check of its parameter record: every field forced into its range, contradicting
// fields reconciled, HRD rates and buffer fitted to the level limits and quantised to the HRD
// scales, and the level chosen or the parameters fitted to it. It prints nothing.
#pragma once

#include <cstdint>

#include "common/encoder_params.h"

// Repairs p (and reads f) in place. -2 for a null argument; -3 when the record cannot meet its
// level or names a profile outside the profile table; otherwise 1 when a field was changed and
// 0 when none was.
int32_t val_check_params(void* context, EncoderParams* p, FrameInfo* f);
// Runs the check on a copy of p: -3 when the copy still changes, else 0 (-2 for null).
int32_t val_check_params_copy(void* context, const EncoderParams* p, FrameInfo* f);
