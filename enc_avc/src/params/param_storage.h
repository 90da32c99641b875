// Parameter storage in the ParameterContext: live values, staging of updates between pictures
// (per-picture groups from the next picture, everything else at the next IDR picture), and the
// profile rules that the parameter check applies first.
#pragma once

#include <cstdint>

#include "common/encoder_params.h"
#include "params/parameter_context.h"

// What an IDR picture with a staged update re-creates: the rate control and the reference
// store are released before the new values are derived and made afresh after.
struct StagedUpdateHooks {
  void (*release)(void* arg);
  void (*recreate)(void* arg);
  void* arg;
};

// Fills the context with the engine defaults; nothing pending. Returns the context.
ParameterContext* set_init_parameter_context(ParameterContext* c);
int32_t set_get_params(const ParameterContext* c, EncoderParams* p, FrameInfo* f);
int32_t set_store_params(ParameterContext* c, const EncoderParams* p, const FrameInfo* f);
int32_t set_stage_params(ParameterContext* c, const EncoderParams* p, const FrameInfo* f);
// Before every picture: copies the staged motion-search, partition/deblocking and
// mode-decision groups into the live parameters, keeping the live NumRefFrames.
int32_t set_apply_picture_groups(ParameterContext* c, void* analysis_context);
// At an IDR picture: replaces the live parameters by the staged ones and derives the stream
// values again. The picture size and what the picture buffers were sized for (frame words,
// chroma format, bit depths, the 32-line alignment of field coding) stay as they are. 1 when
// the live parameters were replaced, else 0.
int32_t set_apply_staged_update(ParameterContext* c, const StagedUpdateHooks* hooks);
// 1 when a value was changed, else 0.
int32_t set_apply_profile_rules(EncoderParams* p);
