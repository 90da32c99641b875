// The one path from a public settings record to checked engine parameters, taken by encoder
// creation, by the parameter-set export and by the command-line host.
#pragma once

#include <cstdint>

#include "common/encoder_params.h"
#include "enc_avc.h"

// Fills `p` and `f` from `settings` as an encoder instance does: the frame rate is normalised on
// a copy (the host's record is not changed), the engine defaults go into `p` and `f`, the frame
// words take the picture size, the copy is converted, and the engine's check repairs the result
// in place and then checks that a second pass changes nothing. The record is not validated here.
// Returns 0 when the checked record is stable; -2 for a null argument; -3 when the record cannot
// meet its level, names a profile outside the profile table or still changes on the second pass;
// -1 when memory for the second pass is missing. `p` and `f` hold the repaired values in every
// case but -2. Fields that neither the defaults nor the conversion set (the performance words,
// QuantBR, Lambda and the others api_convert_settings names) keep what `p` held: pass it cleared
// or holding the values to keep.
int32_t api_settings_to_params(const EncoderSettings* settings, EncoderParams* p, FrameInfo* f);
