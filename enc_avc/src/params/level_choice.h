// Choice of the smallest H.264 level that the stream fits, and fitting the parameters to a
// configured level that is too small.
#pragma once

#include <cstdint>

#include "common/encoder_params.h"

// cpbBrNalFactor with UseNalHRD, else cpbBrVclFactor, of `profile_idc`; 0 for a profile outside
// the factor table.
int32_t set_cpb_br_factor(const EncoderParams* p, int32_t profile_idc);
// Frame size in macroblocks; heights round up to 32 lines for field or MBAFF coding
// (InterlaceMode or FrameMBsMode set).
int32_t set_frame_size_mbs(const EncoderParams* p, const FrameInfo* f);
// The first level (in table order) whose limits the stream meets, 16 for level 1b; 51 when none
// fits or the profile has no factors.
int32_t set_choose_level(const EncoderParams* p, const FrameInfo* f);
// Lowers frame rate, references, rates, buffer and search range to the configured Level.
// 1 after fitting; -3 when it cannot fit (picture too large, too few references left) or when the
// level or profile is not in the tables.
int32_t set_fit_to_level(EncoderParams* p, const FrameInfo* f);
// Chooses the level, fits a too-small configured level, and switches field coding off at levels
// that require frame macroblocks only. 0 unchanged, 1 changed, -3 impossible.
int32_t set_select_level(EncoderParams* p, const FrameInfo* f);
