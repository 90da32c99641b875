// Frame-rate normalisation of the public settings and the codes derived from a frame rate.
#pragma once

#include <cstdint>

#include "enc_avc.h"

struct EncoderParams;

// Makes frame_rate, time_scale and num_units_in_tick of the record agree on the 27 MHz time
// base: snaps rates near the broadcast rates to their exact values and picks the 15000/1001 or
// 12000/1001 family for one-segment broadcasting (video type 16). A NaN or infinite frame_rate
// is an invalid frame rate: the record is left as it is for the validator to report.
void api_normalise_frame_rate(EncoderSettings* s);

// MPEG-2 style frame_rate_code 0..8 (0 for rates up to 1.0 and for unlisted rates).
int32_t api_frame_rate_code(double frame_rate);

// VUI video_format: `video_format` itself unless it is -1, else chosen from the frame rate and
// the picture height (1 PAL, 2 NTSC, 5 unspecified).
int32_t api_default_video_format(int32_t video_format, double frame_rate, int32_t height);

// Sets AvcIntraFormat (0..9) of `p` for video types 18 and 19 from the size, rate and
// interlace mode of `s`; other video types are left alone.
void api_avc_intra_format_index(const EncoderSettings* s, EncoderParams* p);
