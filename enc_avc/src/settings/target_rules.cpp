// Rules of the target formats named by video_type: Blu-ray / AVCHD, Sony PSP, Apple iPod,
// AVC-Intra Class 50 and 100, DivXPlus.
#include "settings/target_rules.h"

#include <cmath>
#include <cstdint>

#include "common/profile_ids.h"
#include "settings/level_hrd_checks.h"
#include "common/rounding.h"

namespace {

// The exact NTSC-family rates 24000/1001, 30000/1001 and 60000/1001. Repairs store these values,
// not rounded ones such as 29.97.
constexpr double kRate23976 = 23.976023976023978;
constexpr double kRate2997 = 29.970029970029973;
constexpr double kRate5994 = 59.940059940059946;

// Frame rate in hundredths from the time base; 0 when there is none.
int64_t time_base_hundredths(const EncoderSettings* s) {
  if (s->num_units_in_tick <= 0) return 0;
  return rnd_trunc_i64(static_cast<double>(s->time_scale) / s->num_units_in_tick * 100);
}

// Truncates and does not round: 24000/1001 gives 2397, not 2398. Comparisons against whole
// hundredths have to allow for this.
int64_t frame_rate_hundredths(const EncoderSettings* s) { return rnd_trunc_i64(s->frame_rate * 100); }

bool size_is(const EncoderSettings* s, int32_t w, int32_t h) {
  return s->def_horizontal_size == w && s->def_vertical_size == h;
}

bool sar_is(const EncoderSettings* s, int32_t w, int32_t h) { return s->sar_width == w && s->sar_height == h; }

void set_sar(EncoderSettings* s, int32_t w, int32_t h) {
  s->sar_width = w;
  s->sar_height = h;
}

// "Rate above 30" of the device rules, by the time base or by the frame rate.
bool rate_above_30(const EncoderSettings* s) { return time_base_hundredths(s) > 3000 || frame_rate_hundredths(s) > 3000; }

// Sets the frame rate and the time base together, because rate_above_30 tests both. 27000000 /
// 900000 is 30, which gives exactly 3000 and passes.
void set_rate_30(EncoderSettings* s) {
  s->frame_rate = 30.0;
  s->time_scale = 27000000;
  s->num_units_in_tick = 900000;
}

// Pulldown is not allowed: a value of 6 counts as none and is cleared silently.
bool pulldown_set(EncoderSettings* s) {
  if (s->video_pulldown_flag == 6) s->video_pulldown_flag = 0;
  return s->video_pulldown_flag != 0;
}

// Index of the allowed rate nearest to the frame rate (by |rate / candidate - 1|, the first of
// equal ones), and whether it is within 0.0001. A rate far from every candidate gets the first.
struct NearestRate {
  int index;
  bool accepted;
};
NearestRate nearest_rate(double rate, const double* candidates, int count) {
  double best = 100.0;
  int index = 0;
  for (int i = 0; i < count; ++i) {
    const double q = rate / candidates[i];
    // The larger of q and 1 minus the smaller, which is the distance of q from 1 in either
    // direction.
    const double d = (q > 1.0 ? q : 1.0) - (q < 1.0 ? q : 1.0);
    if (d < best) {
      best = d;
      index = i;
    }
  }
  // The tolerance is narrow enough to tell 24 from 23.976, which differ by about 0.001. A rate of
  // 23.976 is accepted for 24000/1001, while 30 against 30000/1001 is not, though its index still
  // names that rate for the repair.
  return NearestRate{index, best <= 0.0001};
}

// Chooses the rules by exact picture size, then checks frame or field coding, frame rate and
// aspect ratio for that size. The size branches exclude each other and no repair here changes the
// size.
void check_bluray(ValContext& c, EncoderSettings* s) {
  // The HD sizes judge the sample aspect ratio when both its values are positive and otherwise
  // look for a 16:9 picture aspect ratio. The two SD sizes always judge the sample aspect ratio.
  const bool sar_given = s->sar_width > 0 && s->sar_height > 0;
  const bool display_16_9 = s->pic_ar_x == 16 && s->pic_ar_y == 9;
  if (size_is(s, 720, 480)) {
    // The setting runs opposite to the stream flag: frame_mbs_mode 0 means frame_mbs_only_flag 1,
    // so the repair to 1 clears the flag.
    if (s->frame_mbs_mode == 0) {
      c.error("C300:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 for "
              "this resolution (frame_mbs_mode = H264_FRAME_MBS_OFF).");
      if (c.repair) s->frame_mbs_mode = 1;
    }
    // The bounds are 30000/1001 divided and multiplied by 1.0001, the same tolerance that
    // nearest_rate uses. The negated form also rejects a rate that is not a number.
    if (!(s->frame_rate >= 29.967033266703304 && s->frame_rate <= 29.973026973026975)) {
      c.error("C301:H.264 Validation Error: this resolution can only be encoded as 29.97 fps Blu-ray / AVCHD video.");
      if (c.repair) s->frame_rate = kRate2997;
    }
    // Two ratios are allowed, but the repair picks 10:11 whatever the picture aspect ratio says.
    if (!sar_is(s, 10, 11) && !sar_is(s, 40, 33)) {
      c.error("C302:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio "
              "(shall be 10:11 or 40:33).");
      if (c.repair) set_sar(s, 10, 11);
    }
  } else if (size_is(s, 720, 576)) {
    if (s->frame_mbs_mode == 0) {
      c.error("C303:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 for "
              "this resolution (frame_mbs_mode = H264_FRAME_MBS_OFF).");
      if (c.repair) s->frame_mbs_mode = 1;
    }
    // 25 divided and multiplied by 1.0001.
    if (!(s->frame_rate >= 24.997500249975 && s->frame_rate <= 25.0025)) {
      c.error("C304:H.264 Validation Error: this resolution can only be encoded as 25 fps Blu-ray / AVCHD video.");
      if (c.repair) s->frame_rate = 25.0;
    }
    if (!sar_is(s, 12, 11) && !sar_is(s, 16, 11)) {
      c.error("C305:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio "
              "(shall be 12:11 or 16:11).");
      if (c.repair) set_sar(s, 12, 11);
    }
  } else if (size_is(s, 1280, 720)) {
    // This size is progressive only, so both settings must be 0 and are repaired together.
    // Clearing one alone could leave interlaced coding with frame macroblocks only.
    if (s->interlace_mode != 0 || s->frame_mbs_mode != 0) {
      c.error("C306:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 1 for "
              "this resolution (frame_mbs_mode = H264_FRAME_MBS_ON).");
      if (c.repair) {
        s->interlace_mode = 0;
        s->frame_mbs_mode = 0;
      }
    }
    // At 1280x720 square samples give a 16:9 picture, so without a sample aspect ratio a 16:9
    // picture aspect ratio means the same. With neither given the record is reported.
    if (sar_given ? !sar_is(s, 1, 1) : !display_16_9) {
      c.error("C307:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio "
              "(shall be 1:1).");
      if (c.repair) set_sar(s, 1, 1);
    }
    static constexpr double kRates[4] = {kRate23976, 24.0, 50.0, kRate5994};
    const NearestRate n = nearest_rate(s->frame_rate, kRates, 4);
    if (!n.accepted) {
      c.error("C308:H.264 Validation Error: this resolution can only be encoded as 23.976, 24, 50 or 59.94 fps "
              "progressive Blu-ray / AVCHD video.");
      if (c.repair) s->frame_rate = kRates[n.index];
    }
  } else if (size_is(s, 1440, 1080) || size_is(s, 1920, 1080)) {
    // The order matters: the test on n.index below takes the first two entries as the
    // progressive-only rates.
    static constexpr double kRates[4] = {kRate23976, 24.0, 25.0, kRate2997};
    const NearestRate n = nearest_rate(s->frame_rate, kRates, 4);
    if (!n.accepted) {
      c.error("C309:H.264 Validation Error: this resolution can only be encoded as 23.976, 24, 25 or 29.97 fps "
              "Blu-ray / AVCHD video.");
      if (c.repair) s->frame_rate = kRates[n.index];
    }
    // Uses the nearest rate even when it was not accepted, so the coding rule fits the rate the
    // repair stores. At 30 fps the index is 3: C309 is reported, the rate becomes 30000/1001 and
    // the rules for 25/29.97 fps apply.
    if (n.index <= 1) {
      if (s->interlace_mode != 0 || s->frame_mbs_mode != 0) {
        c.error("C310:H.264 Validation Error: 1920/1440x1080 at 24/23.976 fps can only be encoded as progressive "
                "Blu-ray / AVCHD video.");
        if (c.repair) {
          s->interlace_mode = 0;
          s->frame_mbs_mode = 0;
        }
      }
    } else if (s->frame_mbs_mode == 0) {
      c.error("C311:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 "
              "(frame_mbs_mode = H264_FRAME_MBS_OFF) for 1920/1440x1080 at 25/29.97 fps.");
      if (c.repair) s->frame_mbs_mode = 1;
    }
    // 1440 samples of 4:3 shape cover the width of 1920 square ones, so the narrower size needs
    // 4:3 to show the same 16:9 picture.
    if (s->def_horizontal_size == 1440) {
      if (sar_given ? !sar_is(s, 4, 3) : !display_16_9) {
        c.error("C312:H.264 Validation Error: Blu-ray / AVCHD specification does not allow using this aspect ratio "
                "(shall be 4:3).");
        if (c.repair) set_sar(s, 4, 3);
      }
    } else if (sar_given ? !sar_is(s, 1, 1) : !display_16_9) {
      c.error("C313:H.264 Validation Error: Blu-ray / AVCHD specification does not allow using this aspect ratio "
              "(shall be 1:1).");
      if (c.repair) set_sar(s, 1, 1);
    }
  } else {
    // There is no repair for the size: it is reported and left as it is even when repair is
    // requested.
    c.error("C314:H.264 Validation Error: it is not possible to encode this resolution to Blu-ray / AVCHD video.");
  }
}

// The profile and level are settled first because the bit rate limits near the end are looked up
// with both. Without repair those limits follow the values the host gave.
void check_sony_psp(ValContext& c, EncoderSettings* s) {
  // A level_id of 100 stands for an automatic level and counts as 3.2 here, so it raises no level
  // finding and the bit rate limits are those of level 3.2.
  int32_t level = s->level_id == 100 ? 32 : s->level_id;
  if (s->profile_id != 0 && s->profile_id != 1) {
    c.error("C100:H.264 Validation Error: Sony PSP only allows baseline or main profile.");
    if (c.repair) s->profile_id = 1;
  }
  if (level > 32) {
    c.error("C101:H.264 Validation Error: Sony PSP only allows level up to 3.2.");
    // Both copies change, since the local one selects the bit rate limits below.
    if (c.repair) level = s->level_id = 32;
  }
  // The delay is one more than the number of B frames in a row, so 10 allows 9.
  if (s->reordering_delay > 10) {
    c.error("C102:H.264 Validation Error: Sony PSP only allows B-frames up to 9.");
    if (c.repair) s->reordering_delay = 10;
  }
  if (s->interlace_mode != 0) {
    c.error("C103:H.264 Validation Error: Sony PSP only allows progressive mode.");
    if (c.repair) s->interlace_mode = 0;
  }
  // A lambda, so that each use reads the current size. 720x480 passes both tests; 720x576 is cut
  // to a width of 480 first, and the height test then sees 480x576 and cuts it to 272.
  const auto special_size = [s] { return size_is(s, 720, 480) || size_is(s, 352, 480); };
  if (!special_size() && s->def_horizontal_size > 480) {
    c.error("C104:H.264 Validation Error: Sony PSP only allows horizontal resolution up to 480 pixel (v3.30 also "
            "includes support for 720x480 and 352x480).");
    if (c.repair) s->def_horizontal_size = 480;
  }
  if (!special_size() && s->def_vertical_size > 272) {
    c.error("C105:H.264 Validation Error: Sony PSP only allows vertical resolution up to 272 pixel (v3.30 also "
            "includes support for 720x480 and 352x480).");
    if (c.repair) s->def_vertical_size = 272;
  }
  if (rate_above_30(s)) {
    c.error("C106:H.264 Validation Error: Sony PSP only allows framerate up to 30.");
    if (c.repair) set_rate_30(s);
  }
  if (s->num_reference_frames > 4) {
    c.error("C107:H.264 Validation Error: Sony PSP only allows reference frames up to 4.");
    if (c.repair) s->num_reference_frames = 4;
  }
  // Modes 0 and 2 are CBR and VBR; a value outside these is repaired to VBR.
  if (s->bit_rate_mode != 0 && s->bit_rate_mode != 2) {
    c.error("C108:H.264 Validation Error: Sony PSP only allows CBR or VBR.");
    if (c.repair) s->bit_rate_mode = 2;
  }
  // Looked up in bits per second for the profile and level settled above; the division by 1000
  // serves the message only.
  const int32_t avg = val_level_value(s->profile_id, level, "bit_rate", 1);
  if (s->bit_rate > avg) {
    c.error("C109:H.264 Validation Error: Sony PSP only allows avg. bit_rate up to %d kBits.", avg / 1000);
    if (c.repair) s->bit_rate = avg;
  }
  const int32_t peak = val_level_value(s->profile_id, level, "max_bit_rate", 1);
  if (s->max_bit_rate > peak) {
    c.error("C110:H.264 Validation Error: Sony PSP only allows max. bit_rate up to %d kBits.", peak / 1000);
    if (c.repair) s->max_bit_rate = peak;
  }
  if (s->b_slice_reference != 0) {
    c.error("C111:H.264 Validation Error: Sony PSP does not allow B-frames as reference.");
    if (c.repair) s->b_slice_reference = 0;
  }
  if (s->b_slice_pyramid != 0) {
    c.error("C112:H.264 Validation Error: Sony PSP does not allow pyramidical B-frame encoding.");
    if (c.repair) s->b_slice_pyramid = 0;
  }
  if (pulldown_set(s)) {
    c.error("C113:H.264 Validation Error: Sony PSP does not allow pulldown mode.");
    if (c.repair) s->video_pulldown_flag = 0;
  }
}

// The B-frame repair of both Apple iPod types.
void clear_b_frames(EncoderSettings* s) {
  // All four fields change together. A delay of 1 means no B frames, and a switch left on would
  // contradict it in the checks that read these fields.
  s->reordering_delay = 1;
  s->use_b_slices = 0;
  s->b_slice_reference = 0;
  s->b_slice_pyramid = 0;
}

void check_ipod_320(ValContext& c, EncoderSettings* s) {
  // An automatic level takes the bit rate limits of level 1.3, even where the level test below
  // reports it and no repair is made.
  int32_t level = s->level_id == 100 ? 13 : s->level_id;
  if (s->profile_id != 0) {
    c.error("C200:H.264 Validation Error: Apple iPod only allows baseline profile.");
    if (c.repair) s->profile_id = 0;
  }
  // The level itself is tested here, so an automatic level is reported too.
  if (s->level_id != 16 && 2 * static_cast<int64_t>(s->level_id) > 26) {
    c.error("C201:H.264 Validation Error: Apple iPod only allows level up to 1.3.");
    if (c.repair) level = s->level_id = 13;
  }
  if (s->reordering_delay > 1 || s->use_b_slices != 0) {
    c.error("C202:H.264 Validation Error: Apple iPod does not allow B-frames.");
    if (c.repair) clear_b_frames(s);
  }
  if (s->interlace_mode != 0) {
    c.error("C203:H.264 Validation Error: Apple iPod only allows progressive mode.");
    if (c.repair) s->interlace_mode = 0;
  }
  // The size must match exactly, so a smaller picture is reported and enlarged as well.
  if (!size_is(s, 320, 240)) {
    c.error("C204:H.264 Validation Error: Apple iPod only allows framesize of 320x240 pixel.");
    if (c.repair) {
      s->def_horizontal_size = 320;
      s->def_vertical_size = 240;
    }
  }
  if (rate_above_30(s)) {
    c.error("C205:H.264 Validation Error: Apple iPod only allows framerate up to 30.");
    if (c.repair) set_rate_30(s);
  }
  // Mode 0 is CAVLC, the only entropy coding in the baseline profile required above.
  if (s->entropy_coding_mode != 0) {
    c.error("C206:H.264 Validation Error: Apple iPod only allows CAVLC.");
    if (c.repair) s->entropy_coding_mode = 0;
  }
  if (s->bit_rate_mode != 0 && s->bit_rate_mode != 2) {
    c.error("C207:H.264 Validation Error: Apple iPod only allows CBR or VBR.");
    if (c.repair) s->bit_rate_mode = 2;
  }
  // Must follow the profile and level repairs, since the limit is read for the repaired pair.
  const int32_t avg = val_level_value(s->profile_id, level, "bit_rate", 0);
  if (s->bit_rate > avg) {
    c.error("C208:H.264 Validation Error: Apple iPod only allows avg. bit_rate up to %d kBits.", avg / 1000);
    if (c.repair) s->bit_rate = avg;
  }
  const int32_t peak = val_level_value(s->profile_id, level, "max_bit_rate", 0);
  if (s->max_bit_rate > peak) {
    c.error("C209:H.264 Validation Error: Apple iPod only allows max. bit_rate up to %d kBits.", peak / 1000);
    if (c.repair) s->max_bit_rate = peak;
  }
  if (pulldown_set(s)) {
    c.error("C210:H.264 Validation Error: Apple iPod does not allow pulldown mode.");
    if (c.repair) s->video_pulldown_flag = 0;
  }
}

// Differs from the 320x240 type in three ways: the size is an upper bound, an automatic level is
// accepted, and the bit rate limits are fixed numbers instead of level table values.
void check_ipod_640(ValContext& c, EncoderSettings* s) {
  // Used for the level test only. An automatic level counts as 3.0 and passes, and level_id keeps
  // its 100.
  const int32_t level = s->level_id == 100 ? 30 : s->level_id;
  // One dimension over its bound resets both, so 800x400 becomes 640x480 and not 640x400.
  if (s->def_horizontal_size > 640 || s->def_vertical_size > 480) {
    c.error("C220:H.264 Validation Error: Apple iPod only allows framesize of up to 640x480.");
    if (c.repair) {
      s->def_horizontal_size = 640;
      s->def_vertical_size = 480;
    }
  }
  if (s->profile_id != 0) {
    c.error("C221:H.264 Validation Error: Apple iPod only allows baseline profile.");
    if (c.repair) s->profile_id = 0;
  }
  if (level != 16 && 2 * static_cast<int64_t>(level) > 60) {
    c.error("C222:H.264 Validation Error: Apple iPod (640x480) only allows level up to 3.0.");
    if (c.repair) s->level_id = 30;
  }
  if (s->reordering_delay > 1 || s->use_b_slices != 0) {
    c.error("C223:H.264 Validation Error: Apple iPod does not allow B frames.");
    if (c.repair) clear_b_frames(s);
  }
  if (s->interlace_mode != 0) {
    c.error("C224:H.264 Validation Error: Apple iPod only allows progressive mode.");
    if (c.repair) s->interlace_mode = 0;
  }
  if (rate_above_30(s)) {
    c.error("C225:H.264 Validation Error: Apple iPod only allows frame rate up to 30 fps.");
    if (c.repair) set_rate_30(s);
  }
  if (s->entropy_coding_mode != 0) {
    c.error("C226:H.264 Validation Error: Apple iPod only allows CAVLC.");
    if (c.repair) s->entropy_coding_mode = 0;
  }
  if (s->bit_rate_mode != 0 && s->bit_rate_mode != 2) {
    c.error("C227:H.264 Validation Error: Apple iPod only allows CBR or VBR.");
    if (c.repair) s->bit_rate_mode = 2;
  }
  // Average and peak share one limit, so a repaired record with both above it ends with equal
  // rates.
  if (s->bit_rate > 2500000) {
    c.error("C228:H.264 Validation Error: Apple iPod (640x480) only allows average bit rate up to 2.5 Mbps.");
    if (c.repair) s->bit_rate = 2500000;
  }
  if (s->max_bit_rate > 2500000) {
    c.error("C229:H.264 Validation Error: Apple iPod (640x480) only allows max bit rate up to 2.5 Mbps.");
    if (c.repair) s->max_bit_rate = 2500000;
  }
  if (pulldown_set(s)) {
    c.error("C230:H.264 Validation Error: Apple iPod does not allow pulldown mode.");
    if (c.repair) s->video_pulldown_flag = 0;
  }
}

// The texts and values that differ between the two AVC-Intra classes.
struct AvcIntraClass {
  // This and the next two are the required values; check_avc_intra writes them to the record on
  // repair.
  int32_t profile_id;
  int32_t entropy_coding_mode;
  int32_t chroma_format;
  // The texts are handed to the message printer as its format without further arguments, so a
  // percent sign in one of them would have to be doubled.
  const char* profile_text;
  const char* field_text;
  const char* entropy_text;
  const char* deblock_text;
  const char* i_frames_text;
  const char* idr_text;
  const char* depth_text;
  const char* intra16_text;
  const char* intra4_text;
  const char* chroma_text;
  const char* slices_text;
};

// The initialisers are matched by position, so they must keep the order of the struct; exchanging
// two texts would compile without complaint. The three numbers select High 10, CABAC and 4:2:0.
constexpr AvcIntraClass kClass50 = {
    4,
    1,
    2,
    "C500:H.264 Validation Error: AVC Intra Class 50 shall use High 10 profile.",
    "C501:H.264 Validation Error: AVC Intra Class 50 does not allow field based coding.",
    "C502:H.264 Validation Error: AVC Intra Class 50 does not allow CAVLC coding.",
    "C503:H.264 Validation Error: AVC Intra Class 50 does not allow deblocking filter.",
    "C504:H.264 Validation Error: AVC Intra Class 50 allows I frames only.",
    "C505:H.264 Validation Error: AVC Intra Class 50 allows IDR frames only.",
    "C506:H.264 Validation Error: AVC Intra Class 50 allows 10 bit depth only.",
    "C507:H.264 Validation Error: AVC Intra Class 50 doesn't allow 16x16 intra prediction.",
    "C508:H.264 Validation Error: AVC Intra Class 50 doesn't allow 4x4 intra prediction.",
    "C510:H.264 Validation Error: AVC Intra Class 50 shall use 4:2:0 chroma.",
    "C511:H.264 Validation Error: AVC Intra Class 50 shall use 10 slices per frame.",
};

// Same order as above. The numbers select High 4:2:2, CAVLC and 4:2:2 chroma, so the required
// entropy coding is the opposite of Class 50.
constexpr AvcIntraClass kClass100 = {
    5,
    0,
    3,
    "C550:H.264 Validation Error: AVC Intra Class 100 shall use High 4:2:2 profile.",
    "C551:H.264 Validation Error: AVC Intra Class 100 does not allow field based coding.",
    "C552:H.264 Validation Error: AVC Intra Class 100 does not allow CABAC coding.",
    "C553:H.264 Validation Error: AVC Intra Class 100 does not allow deblocking filter.",
    "C554:H.264 Validation Error: AVC Intra Class 100 allows I frames only.",
    "C555:H.264 Validation Error: AVC Intra Class 100 allows IDR frames only.",
    "C556:H.264 Validation Error: AVC Intra Class 100 allows 10 bit depth only.",
    "C557:H.264 Validation Error: AVC Intra Class 100 doesn't allow 16x16 intra prediction.",
    "C558:H.264 Validation Error: AVC Intra Class 100 doesn't allow 4x4 intra prediction.",
    "C560:H.264 Validation Error: AVC Intra Class 100 shall use 4:2:2 chroma.",
    "C561:H.264 Validation Error: AVC Intra Class 100 shall use 10 slices per frame.",
};

// Sets *field to `required` with repair after reporting `text`, when it differs.
void require(ValContext& c, int32_t* field, int32_t required, const char* text) {
  if (*field == required) return;
  c.error(text);
  if (c.repair) *field = required;
}

// One routine serves both classes, and the rules they share, such as 10 bits and 10 slices, are
// written here as constants. A rule that differs between the classes belongs in AvcIntraClass.
void check_avc_intra(ValContext& c, EncoderSettings* s, const AvcIntraClass& k) {
  require(c, &s->profile_id, k.profile_id, k.profile_text);
  // Only mode 1 is refused; the other modes pass, and the repair moves to mode 2.
  if (s->interlace_mode == 1) {
    c.error(k.field_text);
    if (c.repair) s->interlace_mode = 2;
  }
  require(c, &s->entropy_coding_mode, k.entropy_coding_mode, k.entropy_text);
  require(c, &s->use_deblocking_filter, 0, k.deblock_text);
  // With the interval and the frequency both 1, val_check_settings afterwards computes one frame
  // between IDR pictures, for which the smallest log2_max_frame_num of 4 is enough.
  require(c, &s->idr_interval, 1, k.i_frames_text);
  require(c, &s->idr_frequency, 1, k.idr_text);
  // Luma and chroma share one text, so a record with both depths wrong gets the same message twice
  // and counts two errors.
  require(c, &s->bit_depth_luma, 10, k.depth_text);
  require(c, &s->bit_depth_chroma, 10, k.depth_text);
  require(c, &s->enable_intra_16x16, 0, k.intra16_text);
  require(c, &s->enable_intra_4x4, 0, k.intra4_text);
  require(c, &s->chroma_format, k.chroma_format, k.chroma_text);
  require(c, &s->slice_arg, 10, k.slices_text);
}

// Largest picture of the DivXPlus level 4.0 rates.
struct DivxSizeLimit {
  // check_divx uses the same pair for its tables of exact interlaced sizes, where it is not an
  // upper bound.
  int32_t width, height;
};

// Both results, 2500 and 2997 in hundredths, are accepted by the interlaced and the level 4.0 rate
// tests, so a repaired rate is not reported again.
void set_divx_rate(EncoderSettings* s) { s->frame_rate = s->video_format == 1 ? 25.0 : kRate2997; }

// The frame rate decides the largest picture, so it is settled first; then the size is brought
// within its bounds and last to a multiple of 8.
void check_divx_level40(ValContext& c, EncoderSettings* s) {
  const int64_t g = frame_rate_hundredths(s);
  DivxSizeLimit limit{0, 0};
  bool sizes = true;
  // 2397 and 2398 are both listed because the hundredths are truncated: 24000/1001 gives 2397,
  // while a rate entered as 23.98 is meant by 2398.
  if (g == 2397 || g == 2398 || g == 2400 || g == 2500 || g == 2997 || g == 3000) {
    limit = {1920, 1080};
  } else if (g == 5000 || g == 5994 || g == 6000) {
    limit = {1280, 720};
  } else {
    c.error("C900:H.264 Validation Error: DivXPlus (Level %.1f) does not allow frame rate of %.2f fps.", 4.0,
            s->frame_rate);
    if (c.repair) {
      set_divx_rate(s);
      // The repaired rate is 25 or 29.97 fps, which belongs to the first group, so that group's
      // size limit applies.
      limit = {1920, 1080};
    } else {
      // A refused rate that stays in the record has no size limit to test against. The
      // multiple-of-8 tests below still run.
      sizes = false;
    }
  }
  const double level = static_cast<double>(s->level_id) / 10.0;
  const char* size_text = "C900:H.264 Validation Error: DivXPlus (Level %1.f, %.2f fps) only allows %s of %d pixels.";
  if (sizes) {
    if (s->def_horizontal_size < 320) {
      c.error(size_text, level, s->frame_rate, "min picture width", 320);
      if (c.repair) s->def_horizontal_size = 320;
    }
    if (s->def_horizontal_size > limit.width) {
      c.error(size_text, level, s->frame_rate, "max picture width", limit.width);
      if (c.repair) s->def_horizontal_size = limit.width;
    }
    if (s->def_vertical_size < 240) {
      c.error(size_text, level, s->frame_rate, "min picture height", 240);
      if (c.repair) s->def_vertical_size = 240;
    }
    if (s->def_vertical_size > limit.height) {
      c.error(size_text, level, s->frame_rate, "max picture height", limit.height);
      if (c.repair) s->def_vertical_size = limit.height;
    }
  }
  const char* multiple_text =
      "C900:H.264 Validation Error: DivXPlus (Level %1.f, %.2f fps) only allows %s to be a multiple of 8.";
  if (s->def_horizontal_size % 8 != 0) {
    c.error(multiple_text, level, s->frame_rate, "picture width");
    // Rounds down: 1918 has remainder 6 and becomes 1912. Adding 8 and reducing again keeps the
    // remainder non-negative for a negative size. The bounds applied above are multiples of 8
    // themselves, so rounding down cannot take a size within them below the minimum.
    if (c.repair) s->def_horizontal_size -= ((s->def_horizontal_size % 8) + 8) % 8;
  }
  if (s->def_vertical_size % 8 != 0) {
    c.error(multiple_text, level, s->frame_rate, "picture height");
    if (c.repair) s->def_vertical_size -= ((s->def_vertical_size % 8) + 8) % 8;
  }
}

// The level is settled before the level 4.0 rules are chosen, and the frame rate before the GOP
// limit is computed from it. The shared code C900 marks the findings here, so only the text tells
// them apart.
void check_divx(ValContext& c, EncoderSettings* s) {
  if (s->profile_id != 1 && s->profile_id != 3) {
    c.error("C900:H.264 Validation Error: DivXPlus only allows main and high profile.");
    if (c.repair) s->profile_id = 3;
  }
  // An automatic level of 100 is not in the list either: it is reported, and with repair it
  // becomes 40, which brings in the level 4.0 rules below.
  if (s->level_id != 30 && s->level_id != 31 && s->level_id != 32 && s->level_id != 40) {
    c.error("C900:H.264 Validation Error: DivXPlus only allows level 3.0, 3.1, 3.2 and 4.0.");
    if (c.repair) s->level_id = 40;
  }
  if (s->interlace_mode != 0) {
    // Interlaced video must match one of these sizes exactly. Which table applies depends on the
    // frame rate: 576 lines belong to 25 fps and 480 lines to 29.97.
    static constexpr DivxSizeLimit k25[6] = {{1920, 1080}, {1440, 1080}, {720, 576}, {704, 576}, {480, 576}, {352, 576}};
    static constexpr DivxSizeLimit k2997[6] = {{1920, 1080}, {1440, 1080}, {720, 480}, {704, 480}, {640, 480}, {352, 480}};
    const int64_t g = frame_rate_hundredths(s);
    if (g == 2500 || g == 2997) {
      const DivxSizeLimit* sizes = g == 2500 ? k25 : k2997;
      bool allowed = false;
      for (int i = 0; i < 6; ++i) allowed = allowed || size_is(s, sizes[i].width, sizes[i].height);
      if (!allowed) {
        c.error("C900:H.264 Validation Error: DivXPlus (interlaced, %.2f fps) does not allow resolution of %d x %d "
                "pixels.",
                s->frame_rate, s->def_horizontal_size, s->def_vertical_size);
        // 1920x1080 is the first entry of both tables, so the repair is valid for either rate.
        if (c.repair) {
          s->def_horizontal_size = 1920;
          s->def_vertical_size = 1080;
        }
      }
    } else {
      c.error("C900:H.264 Validation Error: DivXPlus (interlaced) does not allow framerate of %.2f fps.",
              s->frame_rate);
      if (c.repair) set_divx_rate(s);
    }
  }
  // Tests the level after its repair and reads the frame rate after the interlaced repair, so its
  // findings concern the values now in the record.
  if (s->level_id == 40) check_divx_level40(c, s);
  const char* limit_text = "C900:H.264 Validation Error: DivXPlus does not allow %s to be %s %d %s.";
  // Four seconds in frames, from the rate as repaired above: 25 fps allows an interval of 100.
  const int32_t gop_limit = rnd_trunc_half_i32(s->frame_rate * 4);
  if (s->idr_interval > gop_limit) {
    c.error(limit_text, "gop length", "greater than", 4, "seconds");
    if (c.repair) s->idr_interval = gop_limit;
  }
  if (s->reordering_delay > 4) {
    c.error(limit_text, "reordering delay", "greater than", 4, "");
    if (c.repair) s->reordering_delay = 4;
  }
  if (s->chroma_format != 2) {
    c.error("C900:H.264 Validation Error: DivXPlus only allows chroma format 4:2:0.");
    if (c.repair) s->chroma_format = 2;
  }
  if (s->hrd_maintain == 0) {
    c.error("C900:H.264 Validation Error: DivXPlus does not allow HRD maintenance to be %s.", "off");
    if (c.repair) s->hrd_maintain = 1;
  }
}

}  // namespace

// Applies at most one set of rules, chosen by video_type; a type without a case passes unchanged.
// Findings and repairs go through the caller's context and record, so val_check_settings counts
// them and computes its log2 sizes from the result.
void val_check_target_rules(ValContext& c, EncoderSettings* s) {
  switch (s->video_type) {
    case 8:
    case 9:
    case 14: check_bluray(c, s); break;
    case 10: check_sony_psp(c, s); break;
    case 13: check_ipod_320(c, s); break;
    case 15: check_ipod_640(c, s); break;
    case kVideoTypeIntraClass50: check_avc_intra(c, s, kClass50); break;
    case kVideoTypeIntraClass100: check_avc_intra(c, s, kClass100); break;
    case 22: check_divx(c, s); break;
    default: break;
  }
}
