// What rate control reads of the engine's parameter object: the live parameters, the derived
// sequence values (VUI timing, the first HRD entry, level and profile) and the frame size in
// macroblocks. The engine fills it from its parameter context; the pointers stay valid while
// the rate control lives (a staged update rewrites the records in place).
#pragma once

#include <cstdint>

#include "common/encoder_params.h"
#include "common/parameter_sets.h"

struct RateControlSources {
  const EncoderParams* params;
  const SeqParameterSet* sps;
  int32_t frame_mbs;  // macroblocks of a frame
};
