// Presets: whole settings records for devices, disc and broadcast formats and generic profiles,
// each in a 25 Hz (PAL) and a 29.97 Hz (NTSC) variant.
#pragma once

#include <cstdint>

#include "enc_avc.h"

// Fills the record for `type` (a video_type or a preset id); pal 0 selects the NTSC variant.
// Returns the preset's constant name text. A null record is left alone (the name is still
// returned).
const char* set_defaults_for_preset(EncoderSettings* s, int32_t type, int32_t pal);

// As set_defaults_for_preset, except that for the intra-only classes (video types 18 and 19)
// the exact format is chosen from the picture size and frame rate given here.
const char* set_defaults_for_format(EncoderSettings* s, int32_t type, int32_t pal, int32_t width,
                                    int32_t height, double frame_rate);

// Stores the arguments into the fields of those names, after clearing the tools the profile
// lacks; frame_mbs_mode follows interlace_mode.
void set_preset_values(EncoderSettings* s, int32_t profile_id, int32_t level_id, int32_t search_range,
                       int32_t num_reference_frames, int32_t bit_rate_mode, int32_t bit_rate,
                       int32_t max_bit_rate, int32_t interlace_mode, int32_t width, int32_t height);

// video_type of a preset id; any other value is a video_type itself.
int32_t preset_video_type(int32_t type);

// Rounds the rates up and the CPB size down onto the grid of the HRD syntax (value << scale).
// Constant-QP records are left as they are: their streams carry no HRD parameters.
void preset_round_hrd(EncoderSettings* s);
