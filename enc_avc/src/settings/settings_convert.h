// Conversion of the public settings record into the engine's parameter record.
#pragma once

#include "common/encoder_params.h"
#include "enc_avc.h"

// Writes the public settings `s` into the engine parameters `p`: maps enumerations, changes
// units and fills the fields without a public counterpart with fixed values. Fields it does not
// name (QuantBR, Lambda, PreciseTimeMeasurement, SeiMessages, the second-pass record range, the
// two matrix file names, the performance words) keep their values; FrameInfo is not touched.
// Arithmetic on host values saturates; nothing here can fail. Null arguments do nothing.
void api_convert_settings(const EncoderSettings* s, EncoderParams* p);
