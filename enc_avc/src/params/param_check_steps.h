// The steps of the engine's parameter check (params/param_check.cpp), each a function of its
// own so that it can be read and tested by itself. A pass runs kParamCheckSteps in order, then
// the level choice (other video types) or chk_intra_class (the intra-only classes).
#pragma once

#include <cstdint>

#include "common/encoder_params.h"

// Records whether any rule changed a field. Values are saturated to the 32-bit range.
struct CheckRules {
  bool changed = false;
  void clamp(int32_t& x, int64_t lo, int64_t hi) {
    int64_t v = x;
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    set(x, v);
  }
  void set(int32_t& x, int64_t v) {
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    if (x != static_cast<int32_t>(v)) {
      x = static_cast<int32_t>(v);
      changed = true;
    }
  }
  void at_most(int32_t& x, int64_t hi) {
    if (x > hi) set(x, hi);
  }
};

using ParamCheckStep = void (*)(EncoderParams* p, FrameInfo* f, CheckRules& r);

void chk_frame_rate_bounds(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_profile_and_level(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_formats(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_field_macroblocks(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_slices(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_gop(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_order_lengths(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_poc_type(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_rate_control(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_aq_strengths(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_hrd_rates(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_cbr_nal_hrd(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_buffer_size(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_hrd_scales(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_cbr_peak_rate(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_buffer_fullness(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_picture_bits(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_fixed_picture_bits(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_always_messages(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_motion_search(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_partitions(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_weighting_deblocking(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_scaling_lists(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_reorder_restriction(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_frame_rate_ceiling(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_aspect_and_signal(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_mode_decision(EncoderParams* p, FrameInfo* f, CheckRules& r);
// After the table's steps (and after chk_intra_class for the intra-only classes).
void chk_auxiliary_picture(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_run_time(EncoderParams* p, FrameInfo* f, CheckRules& r);
void chk_intra_class(EncoderParams* p, FrameInfo* f, CheckRules& r);

inline constexpr int kParamCheckStepCount = 28;
// Every step but the intra-class one, in the order a pass runs them.
extern const ParamCheckStep kParamCheckSteps[kParamCheckStepCount];
