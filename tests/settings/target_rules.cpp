// Rules of the target formats: every video type with rules, its messages in order, the error
// count, the result and the repaired fields.
#include "settings/target_rules.h"

#include <gtest/gtest.h>

#include "validator_harness.h"

namespace {

using vh::Case;
using vh::E;

// With 0 a row shows what the rules report about the record as given. With kRepair it also shows
// how an earlier correction changes what later rules see, so some rows come in pairs with the same
// record.
constexpr uint32_t kRepair = kCheckRepair;
// This is 30000 / 1001 written out, and the constant below is 24000 / 1001. They are the exact
// NTSC-family rates, not the rounded 29.97 and 23.976 that the message texts print.
constexpr double k2997 = 29.970029970029973;
constexpr double k23976 = 23.976023976023978;

// Rate and time base have to agree here, because a conflicting pair would be recomputed before the
// target rules run. The quotient is the frame rate: 27000000 / 1080000 = 25, 27000000 / 1125000 =
// 24 and 27000000 / 450450 = 59.94. When adding a row, divide the clock by the wanted rate to get
// the last argument.
void set_rate(EncoderSettings& s, double rate, int32_t time_scale, int32_t num_units_in_tick) {
  s.frame_rate = rate;
  s.time_scale = time_scale;
  s.num_units_in_tick = num_units_in_tick;
}
void ntsc(EncoderSettings& s) { set_rate(s, k2997, 27000000, 900900); }

void picture(EncoderSettings& s, int32_t w, int32_t h) {
  s.def_horizontal_size = w;
  s.def_vertical_size = h;
}

// Both fields are needed. Interlaced coding with frame_mbs_mode 0 is an invalid combination that
// the general rules report as C057, and that finding would come on top of the one the row is
// about.
void fields(EncoderSettings& s) {
  s.interlace_mode = 1;
  s.frame_mbs_mode = 1;
}

// Blu-ray: interlaced 720x480 NTSC, SAR 10:11.
void bd_sd(EncoderSettings& s) {
  // Types 8, 9 and 14 all lead to the Blu-ray rules in these rows. Profile and level are left as
  // the clean record has them, and level 3 is just enough: 1350 macroblocks at 29.97 are about
  // 40460 per second, with 40500 allowed.
  s.video_type = 8;
  picture(s, 720, 480);
  ntsc(s);
  fields(s);
  s.sar_width = 10;
  s.sar_height = 11;
}
// Blu-ray: progressive 1280x720 at 59.94, level 3.2, SAR 1:1.
void bd_720(EncoderSettings& s) {
  s.video_type = 9;
  // 1280x720 has 80 * 45 = 3600 macroblocks, and at 59.94 that is about 215800 per second. Level
  // 3.1 stops at 108000 and level 3.2 at 216000, so a lower level would add a level finding to the
  // rows built on this record.
  s.level_id = 32;
  picture(s, 1280, 720);
  set_rate(s, 60000.0 / 1001, 27000000, 450450);
}
// Blu-ray: High, level 4, interlaced 1920x1080 NTSC, SAR 1:1.
void bd_1080(EncoderSettings& s) {
  s.video_type = 14;
  s.profile_id = 3;
  // 1920x1080 takes 120 * 68 = 8160 macroblocks, since 1080 lines round up to 68 rows. That fits
  // the 8192 of level 4 but not the 5120 of level 3.2. At 29.97 the rate is about 244600 per
  // second, just below 245760.
  s.level_id = 40;
  picture(s, 1920, 1080);
  ntsc(s);
  // At this size 25 and 29.97 frames per second require frame_mbs_only_flag 0 (C311), so the clean
  // 1080 record has to be interlaced. Rows that want progressive pictures undo both fields
  // themselves.
  fields(s);
}

// The picture size selects the group of rules, and each group has its own codes: C300 to C302 for
// 720x480, C303 to C305 for 720x576, C306 to C308 for 1280x720 and C309 to C313 for the 1080-line
// sizes. Another size gets C314 and is left as it is even with repair, because the row still
// expects a width of 640.
TEST(TargetRules, BluRay) {
  // A wrong rate is moved to the nearest allowed one: from 30 at 1280x720, 24 is 6 away and 50 is
  // 20 away, so 24 wins. Without a sample aspect ratio the display aspect decides. For 1280x720,
  // 16:9 works out as square samples and passes, while 4:3 gives samples of 3:4 and is rejected.
  // At 1440x1080, samples of 4:3 stretch 1440 to 1920.
  const Case cases[] = {
      {"720x480 clean", bd_sd, kRepair, {}, 0},
      {"720x480 progressive",
       [](EncoderSettings& s) { bd_sd(s); s.interlace_mode = 0; s.frame_mbs_mode = 0; }, kRepair,
       {E("C300:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 for this "
          "resolution (frame_mbs_mode = H264_FRAME_MBS_OFF).")},
       1, {{&EncoderSettings::frame_mbs_mode, 1}}},
      {"720x480 at 25", [](EncoderSettings& s) { bd_sd(s); set_rate(s, 25.0, 27000000, 1080000); }, kRepair,
       {E("C301:H.264 Validation Error: this resolution can only be encoded as 29.97 fps Blu-ray / AVCHD video.")}, 1,
       {}, k2997},
      {"720x480 with SAR 40:33 is allowed", [](EncoderSettings& s) { bd_sd(s); s.sar_width = 40; s.sar_height = 33; },
       0, {}, 0},
      {"720x480 with SAR 1:1", [](EncoderSettings& s) { bd_sd(s); s.sar_width = 1; s.sar_height = 1; }, kRepair,
       {E("C302:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio (shall "
          "be 10:11 or 40:33).")},
       1, {{&EncoderSettings::sar_width, 10}, {&EncoderSettings::sar_height, 11}}},
      {"720x576 progressive at 24 with SAR 10:11",
       [](EncoderSettings& s) {
         // This record breaks three rules of the 720x576 group at once, to fix their order. The
         // picture is progressive because the clean record is, 24 is not 25 frames per second, and
         // 10:11 belongs to the 480-line format. The repairs are independent of one another:
         // frame_mbs_mode 1, 25 frames per second and 12:11.
         s.video_type = 8;
         picture(s, 720, 576);
         set_rate(s, 24.0, 27000000, 1125000);
         s.sar_width = 10;
         s.sar_height = 11;
       },
       kRepair,
       {E("C303:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 for this "
          "resolution (frame_mbs_mode = H264_FRAME_MBS_OFF)."),
        E("C304:H.264 Validation Error: this resolution can only be encoded as 25 fps Blu-ray / AVCHD video."),
        E("C305:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio (shall "
          "be 12:11 or 16:11).")},
       3, {{&EncoderSettings::frame_mbs_mode, 1}, {&EncoderSettings::sar_width, 12}, {&EncoderSettings::sar_height, 11}},
       25.0},
      {"720x576 interlaced at 25 with SAR 16:11",
       [](EncoderSettings& s) {
         // Size and rate come from the clean record, which is 720x576 at 25. Type 9 in place of 8
         // shows that the standard-definition rules are tied to the size and not to one type, and
         // 16:11 is the second ratio they accept.
         s.video_type = 9;
         fields(s);
         s.sar_width = 16;
         s.sar_height = 11;
       },
       0, {}, 0},
      {"1280x720 clean", bd_720, 0, {}, 0},
      {"1280x720 at 50 with MBAFF",
       [](EncoderSettings& s) {
         bd_720(s);
         set_rate(s, 50.0, 27000000, 540000);
         // Mode 2 together with frame_mbs_mode 1 is a valid pair for the general rules, and 50 is
         // an allowed rate, so C306 stands alone. Its repair has to clear both fields; clearing
         // frame_mbs_mode alone would leave an invalid combination.
         s.interlace_mode = 2;
         s.frame_mbs_mode = 1;
       },
       kRepair,
       {E("C306:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 1 for this "
          "resolution (frame_mbs_mode = H264_FRAME_MBS_ON).")},
       1, {{&EncoderSettings::interlace_mode, 0}, {&EncoderSettings::frame_mbs_mode, 0}}},
      {"1280x720 with SAR 4:3", [](EncoderSettings& s) { bd_720(s); s.sar_width = 4; s.sar_height = 3; }, kRepair,
       {E("C307:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio (shall "
          "be 1:1).")},
       1, {{&EncoderSettings::sar_width, 1}, {&EncoderSettings::sar_height, 1}}},
      {"1280x720 with a 16:9 display aspect and no SAR",
       [](EncoderSettings& s) { bd_720(s); s.sar_width = 0; s.sar_height = 0; s.pic_ar_x = 16; s.pic_ar_y = 9; }, 0, {},
       0},
      {"1280x720 with a 4:3 display aspect and no SAR",
       [](EncoderSettings& s) { bd_720(s); s.sar_width = 0; s.sar_height = 0; s.pic_ar_x = 4; s.pic_ar_y = 3; },
       kRepair,
       {E("C307:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio (shall "
          "be 1:1).")},
       1, {{&EncoderSettings::sar_width, 1}, {&EncoderSettings::sar_height, 1}}},
      {"1280x720 at 30: nearest allowed rate 24",
       [](EncoderSettings& s) { bd_720(s); set_rate(s, 30.0, 27000000, 900000); }, kRepair,
       {E("C308:H.264 Validation Error: this resolution can only be encoded as 23.976, 24, 50 or 59.94 fps "
          "progressive Blu-ray / AVCHD video.")},
       1, {}, 24.0},
      {"1920x1080 interlaced NTSC clean", bd_1080, 0, {}, 0},
      {"1920x1080 progressive at 30: rate and frame_mbs_mode",
       [](EncoderSettings& s) {
         bd_1080(s);
         // Undoes what fields() set in bd_1080, both values together, so that the record is
         // consistently progressive before the target rules see it.
         s.interlace_mode = 0;
         s.frame_mbs_mode = 0;
         // 30 is not in the list for this size and moves to 29.97, the nearest entry. That is one
         // of the two rates for which C311 demands frame_mbs_only_flag 0, so the progressive
         // picture is reported as well and frame_mbs_mode becomes 1.
         set_rate(s, 30.0, 27000000, 900000);
       },
       kRepair,
       {E("C309:H.264 Validation Error: this resolution can only be encoded as 23.976, 24, 25 or 29.97 fps Blu-ray / "
          "AVCHD video."),
        E("C311:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 "
          "(frame_mbs_mode = H264_FRAME_MBS_OFF) for 1920/1440x1080 at 25/29.97 fps.")},
       2, {{&EncoderSettings::frame_mbs_mode, 1}}, k2997},
      {"1920x1080 interlaced at 23.976",
       [](EncoderSettings& s) { bd_1080(s); set_rate(s, k23976, 27000000, 1126125); }, kRepair,
       {E("C310:H.264 Validation Error: 1920/1440x1080 at 24/23.976 fps can only be encoded as progressive Blu-ray / "
          "AVCHD video.")},
       1, {{&EncoderSettings::interlace_mode, 0}, {&EncoderSettings::frame_mbs_mode, 0}}},
      {"1920x1080 with SAR 4:3", [](EncoderSettings& s) { bd_1080(s); s.sar_width = 4; s.sar_height = 3; }, kRepair,
       {E("C313:H.264 Validation Error: Blu-ray / AVCHD specification does not allow using this aspect ratio (shall "
          "be 1:1).")},
       1, {{&EncoderSettings::sar_width, 1}, {&EncoderSettings::sar_height, 1}}},
      {"1440x1080 with SAR 1:1", [](EncoderSettings& s) { bd_1080(s); picture(s, 1440, 1080); }, kRepair,
       {E("C312:H.264 Validation Error: Blu-ray / AVCHD specification does not allow using this aspect ratio (shall "
          "be 4:3).")},
       1, {{&EncoderSettings::sar_width, 4}, {&EncoderSettings::sar_height, 3}}},
      {"1440x1080 with SAR 4:3", [](EncoderSettings& s) { bd_1080(s); picture(s, 1440, 1080); s.sar_width = 4; s.sar_height = 3; },
       0, {}, 0},
      {"another picture size", [](EncoderSettings& s) { bd_sd(s); picture(s, 640, 480); }, kRepair,
       {E("C314:H.264 Validation Error: it is not possible to encode this resolution to Blu-ray / AVCHD video.")}, 1,
       {{&EncoderSettings::def_horizontal_size, 640}}},
  };
  for (const Case& c : cases) vh::expect_case(c);
}

// Sony PSP: Main, level 3, 480x272 NTSC.
void psp(EncoderSettings& s) {
  // Main profile, level 3 and variable bit rate are not set here but inherited from the clean
  // record, so a change there would shift the PSP rows too.
  s.video_type = 10;
  picture(s, 480, 272);
  ntsc(s);
}

// Profile and level rules run before the device rules. A reordering delay of 12 is first clamped
// to 11 by the Main table; that still means 10 B pictures between references, one more than the 9
// allowed, so C102 lowers the delay to 10. Without repair both rules see 12 and both still report.
TEST(TargetRules, SonyPsp) {
  // Width and height are tested separately against 480 and 272, which is why 640x480 yields two
  // findings, but 720x480 and 352x480 are accepted as whole pairs. Level 100 stands for automatic;
  // it counts as 3.2 here and stays in the record. The rate limit of 10000 kBits is the VCL limit
  // of level 3.
  const Case cases[] = {
      {"clean", psp, 0, {}, 0},
      {"High profile", [](EncoderSettings& s) { psp(s); s.profile_id = 3; }, kRepair,
       {E("C100:H.264 Validation Error: Sony PSP only allows baseline or main profile.")}, 1,
       {{&EncoderSettings::profile_id, 1}}},
      {"level 4", [](EncoderSettings& s) { psp(s); s.level_id = 40; }, kRepair,
       {E("C101:H.264 Validation Error: Sony PSP only allows level up to 3.2.")}, 1, {{&EncoderSettings::level_id, 32}}},
      {"automatic level counts as 3.2", [](EncoderSettings& s) { psp(s); s.level_id = 100; }, 0, {}, 0,
       {{&EncoderSettings::level_id, 100}}},
      {"reordering delay 12: the profile rule, then the device rule",
       [](EncoderSettings& s) { psp(s); s.reordering_delay = 12; }, 0,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'reordering_delay' must be in the range [1, 11]."),
        E("C102:H.264 Validation Error: Sony PSP only allows B-frames up to 9.")},
       2, {{&EncoderSettings::reordering_delay, 12}}},
      {"reordering delay 12 repaired in two steps", [](EncoderSettings& s) { psp(s); s.reordering_delay = 12; },
       kRepair,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'reordering_delay' must be in the range [1, 11]."),
        E("C102:H.264 Validation Error: Sony PSP only allows B-frames up to 9.")},
       2, {{&EncoderSettings::reordering_delay, 10}}},
      {"field coding", [](EncoderSettings& s) { psp(s); fields(s); }, kRepair,
       {E("C103:H.264 Validation Error: Sony PSP only allows progressive mode.")}, 1,
       {{&EncoderSettings::interlace_mode, 0}}},
      {"640x480", [](EncoderSettings& s) { psp(s); picture(s, 640, 480); }, kRepair,
       {E("C104:H.264 Validation Error: Sony PSP only allows horizontal resolution up to 480 pixel (v3.30 also "
          "includes support for 720x480 and 352x480)."),
        E("C105:H.264 Validation Error: Sony PSP only allows vertical resolution up to 272 pixel (v3.30 also "
          "includes support for 720x480 and 352x480).")},
       2, {{&EncoderSettings::def_horizontal_size, 480}, {&EncoderSettings::def_vertical_size, 272}}},
      {"720x480 is allowed", [](EncoderSettings& s) { psp(s); picture(s, 720, 480); }, 0, {}, 0},
      {"352x480 is allowed", [](EncoderSettings& s) { psp(s); picture(s, 352, 480); }, 0, {}, 0},
      {"50 frames per second", [](EncoderSettings& s) { psp(s); set_rate(s, 50.0, 27000000, 540000); }, kRepair,
       {E("C106:H.264 Validation Error: Sony PSP only allows framerate up to 30.")}, 1,
       {{&EncoderSettings::time_scale, 27000000}, {&EncoderSettings::num_units_in_tick, 900000}}, 30.0},
      {"five reference frames", [](EncoderSettings& s) { psp(s); s.num_reference_frames = 5; }, kRepair,
       {E("C107:H.264 Validation Error: Sony PSP only allows reference frames up to 4.")}, 1,
       {{&EncoderSettings::num_reference_frames, 4}}},
      {"constant QP", [](EncoderSettings& s) { psp(s); s.bit_rate_mode = 1; }, kRepair,
       {E("C108:H.264 Validation Error: Sony PSP only allows CBR or VBR.")}, 1, {{&EncoderSettings::bit_rate_mode, 2}}},
      {"rates above the level's VCL rates",
       [](EncoderSettings& s) { psp(s); s.bit_rate = 11000000; s.max_bit_rate = 12000000; }, kRepair,
       {E("C109:H.264 Validation Error: Sony PSP only allows avg. bit_rate up to 10000 kBits."),
        E("C110:H.264 Validation Error: Sony PSP only allows max. bit_rate up to 10000 kBits.")},
       2, {{&EncoderSettings::bit_rate, 10000000}, {&EncoderSettings::max_bit_rate, 10000000}}},
      {"reference B", [](EncoderSettings& s) { psp(s); s.b_slice_reference = 1; s.num_reference_frames = 3; }, kRepair,
       {E("C111:H.264 Validation Error: Sony PSP does not allow B-frames as reference.")}, 1,
       {{&EncoderSettings::b_slice_reference, 0}}},
      {"pyramid",
       [](EncoderSettings& s) { psp(s); s.b_slice_pyramid = 1; s.reordering_delay = 4; s.num_reference_frames = 3; },
       kRepair, {E("C112:H.264 Validation Error: Sony PSP does not allow pyramidical B-frame encoding.")}, 1,
       {{&EncoderSettings::b_slice_pyramid, 0}}},
      {"pulldown 6 is cleared silently", [](EncoderSettings& s) { psp(s); s.video_pulldown_flag = 6; }, 0, {}, 0,
       {{&EncoderSettings::video_pulldown_flag, 0}}},
      {"pulldown 3", [](EncoderSettings& s) { psp(s); s.video_pulldown_flag = 3; }, kRepair,
       {E("C113:H.264 Validation Error: Sony PSP does not allow pulldown mode.")}, 1,
       {{&EncoderSettings::video_pulldown_flag, 0}}},
  };
  for (const Case& c : cases) vh::expect_case(c);
}

// Apple iPod 320x240: Baseline, level 1.3, NTSC, VBR 500 kbit/s.
void ipod(EncoderSettings& s) {
  s.video_type = 13;
  s.profile_id = 0;
  // 320x240 has 20 * 15 = 300 macroblocks, and level 1.3 allows 11880 per second. That is 11880 /
  // 300 = 39.6 frames per second, the figure in the expected C023 text, so 29.97 passes and 60
  // does not.
  s.level_id = 13;
  // A delay of 1 means no reordering. Together with use_b_slices 0 and entropy mode 0 it keeps the
  // record within Baseline and within the device rules, which also reject B slices and CABAC.
  s.reordering_delay = 1;
  s.use_b_slices = 0;
  s.entropy_coding_mode = 0;
  // One reference is enough for a Baseline record without B pictures. Rows that switch to Main
  // raise it to 2, so that the change of profile brings no finding about references with it.
  s.num_reference_frames = 1;
  s.bit_rate = 500000;
  // 768000 is the VCL limit of level 1.3. The device rule compares with the higher NAL limit,
  // 768000 * 1.2 = 921600, which the messages print as 921 kBits and the repair writes in full.
  s.max_bit_rate = 768000;
  picture(s, 320, 240);
  ntsc(s);
}

// Unlike the PSP rules, these report the automatic level 100 and replace it with 13. Earlier
// repairs can hide device rules: with repair the profile table has already cleared CABAC when C206
// is tested, while with options 0 both are reported. The rate of 60 is different, since the
// level's limit of 39.60 is still above 30 and C205 fires even after the level repair.
TEST(TargetRules, AppleIpod320) {
  const Case cases[] = {
      {"clean", ipod, 0, {}, 0},
      {"automatic level is reported", [](EncoderSettings& s) { ipod(s); s.level_id = 100; }, kRepair,
       {E("C201:H.264 Validation Error: Apple iPod only allows level up to 1.3.")}, 1, {{&EncoderSettings::level_id, 13}}},
      {"Main profile", [](EncoderSettings& s) { ipod(s); s.profile_id = 1; s.num_reference_frames = 2; }, kRepair,
       {E("C200:H.264 Validation Error: Apple iPod only allows baseline profile.")}, 1, {{&EncoderSettings::profile_id, 0}}},
      {"B slices", [](EncoderSettings& s) { ipod(s); s.use_b_slices = 1; }, kRepair,
       {E("C202:H.264 Validation Error: Apple iPod does not allow B-frames.")}, 1,
       {{&EncoderSettings::use_b_slices, 0}, {&EncoderSettings::reordering_delay, 1}}},
      {"field coding in Main",
       [](EncoderSettings& s) { ipod(s); s.profile_id = 1; s.num_reference_frames = 2; s.level_id = 21; fields(s); },
       0,
       {E("C200:H.264 Validation Error: Apple iPod only allows baseline profile."),
        E("C201:H.264 Validation Error: Apple iPod only allows level up to 1.3."),
        E("C203:H.264 Validation Error: Apple iPod only allows progressive mode.")},
       3},
      {"352x288", [](EncoderSettings& s) { ipod(s); picture(s, 352, 288); }, kRepair,
       {E("C204:H.264 Validation Error: Apple iPod only allows framesize of 320x240 pixel.")}, 1,
       {{&EncoderSettings::def_horizontal_size, 320}, {&EncoderSettings::def_vertical_size, 240}}},
      {"60 frames per second: the level first, then the device",
       [](EncoderSettings& s) { ipod(s); set_rate(s, 60.0, 27000000, 450000); }, kRepair,
       {E("C023:H.264 Validation Error: Level 1.3 does not allow frame_rate to be greater than 39.60 for current "
          "resolution."),
        E("C205:H.264 Validation Error: Apple iPod only allows framerate up to 30.")},
       2, {{&EncoderSettings::num_units_in_tick, 900000}}, 30.0},
      {"CABAC: the profile rule repairs it first", [](EncoderSettings& s) { ipod(s); s.entropy_coding_mode = 1; },
       kRepair, {E("C012:H.264 Validation Error: In 'Baseline' profile,'entropy_coding_mode' must be 0.")}, 1,
       {{&EncoderSettings::entropy_coding_mode, 0}}},
      {"CABAC, not repaired", [](EncoderSettings& s) { ipod(s); s.entropy_coding_mode = 1; }, 0,
       {E("C012:H.264 Validation Error: In 'Baseline' profile,'entropy_coding_mode' must be 0."),
        E("C206:H.264 Validation Error: Apple iPod only allows CAVLC.")},
       2},
      {"fourth rate-control mode", [](EncoderSettings& s) { ipod(s); s.bit_rate_mode = 3; }, kRepair,
       {E("C207:H.264 Validation Error: Apple iPod only allows CBR or VBR.")}, 1, {{&EncoderSettings::bit_rate_mode, 2}}},
      {"rates above the level's NAL rates",
       [](EncoderSettings& s) { ipod(s); s.bit_rate = 1000000; s.max_bit_rate = 1000000; }, kRepair,
       {E("C208:H.264 Validation Error: Apple iPod only allows avg. bit_rate up to 921 kBits."),
        E("C209:H.264 Validation Error: Apple iPod only allows max. bit_rate up to 921 kBits.")},
       2, {{&EncoderSettings::bit_rate, 921600}, {&EncoderSettings::max_bit_rate, 921600}}},
      {"pulldown at 29.97", [](EncoderSettings& s) { ipod(s); s.video_pulldown_flag = 1; }, kRepair,
       {E("C210:H.264 Validation Error: Apple iPod does not allow pulldown mode.")}, 1,
       {{&EncoderSettings::video_pulldown_flag, 0}}},
  };
  for (const Case& c : cases) vh::expect_case(c);
}

// Apple iPod 640x480: Baseline, level 3, NTSC.
void ipod640(EncoderSettings& s) {
  // Has to come first: it fills in the Baseline settings that both devices share, and the lines
  // below replace its type, level, bit rates and picture size.
  ipod(s);
  s.video_type = 15;
  // 640x480 is 40 * 30 = 1200 macroblocks, more than the 396 that level 1.3 allows for a frame but
  // within the 1620 of level 3.
  s.level_id = 30;
  s.bit_rate = 2000000;
  // Exactly the limit named in C229, so the clean row also shows that 2.5 Mbit/s itself is still
  // accepted.
  s.max_bit_rate = 2500000;
  picture(s, 640, 480);
}

// Type 15 has its own set of codes, from C220 on, and tests the picture size before profile and
// level. It treats the automatic level as 3.0 and accepts it, which the 320x240 rules do not. The
// frame size is an upper bound here and not a fixed size, so a smaller picture passes.
TEST(TargetRules, AppleIpod640) {
  // The row with 60 frames per second shrinks the picture to 320x240 on purpose. At 640x480 it
  // would need 1200 * 60 = 72000 macroblocks per second and break the level 3 limit of 40500,
  // whereas 300 * 60 = 18000 leaves C225 as the single finding.
  const Case cases[] = {
      {"clean", ipod640, 0, {}, 0},
      {"automatic level counts as 3.0", [](EncoderSettings& s) { ipod640(s); s.level_id = 100; }, 0, {}, 0},
      {"720x480", [](EncoderSettings& s) { ipod640(s); picture(s, 720, 480); }, kRepair,
       {E("C220:H.264 Validation Error: Apple iPod only allows framesize of up to 640x480.")}, 1,
       {{&EncoderSettings::def_horizontal_size, 640}, {&EncoderSettings::def_vertical_size, 480}}},
      {"Main at level 3.1",
       [](EncoderSettings& s) { ipod640(s); s.profile_id = 1; s.num_reference_frames = 2; s.level_id = 31; }, kRepair,
       {E("C221:H.264 Validation Error: Apple iPod only allows baseline profile."),
        E("C222:H.264 Validation Error: Apple iPod (640x480) only allows level up to 3.0.")},
       2, {{&EncoderSettings::profile_id, 0}, {&EncoderSettings::level_id, 30}}},
      {"B slices", [](EncoderSettings& s) { ipod640(s); s.use_b_slices = 1; }, kRepair,
       {E("C223:H.264 Validation Error: Apple iPod does not allow B frames.")}, 1, {{&EncoderSettings::use_b_slices, 0}}},
      {"60 frames per second", [](EncoderSettings& s) { ipod640(s); picture(s, 320, 240); set_rate(s, 60.0, 27000000, 450000); },
       kRepair, {E("C225:H.264 Validation Error: Apple iPod only allows frame rate up to 30 fps.")}, 1, {}, 30.0},
      {"constant QP", [](EncoderSettings& s) { ipod640(s); s.bit_rate_mode = 1; }, kRepair,
       {E("C227:H.264 Validation Error: Apple iPod only allows CBR or VBR.")}, 1},
      {"rates above 2.5 Mbit/s", [](EncoderSettings& s) { ipod640(s); s.bit_rate = 3000000; s.max_bit_rate = 3000000; },
       kRepair,
       {E("C228:H.264 Validation Error: Apple iPod (640x480) only allows average bit rate up to 2.5 Mbps."),
        E("C229:H.264 Validation Error: Apple iPod (640x480) only allows max bit rate up to 2.5 Mbps.")},
       2, {{&EncoderSettings::bit_rate, 2500000}, {&EncoderSettings::max_bit_rate, 2500000}}},
      {"pulldown", [](EncoderSettings& s) { ipod640(s); s.video_pulldown_flag = 7; }, kRepair,
       {E("C230:H.264 Validation Error: Apple iPod does not allow pulldown mode.")}, 1},
  };
  for (const Case& c : cases) vh::expect_case(c);
}

// AVC-Intra Class 50: High10, level 4, 1920x1080 progressive at 25, intra 8x8 only, 10 slices.
void class50(EncoderSettings& s) {
  s.video_type = 18;
  // Profile 4 is High 10. It allows the 10-bit samples, the 8x8 intra prediction and the empty
  // reference list set below; in High the table would clamp the depths to 8 and demand at least 2
  // references.
  s.profile_id = 4;
  s.level_id = 40;
  picture(s, 1920, 1080);
  // A GOP of 1 makes each picture an IDR picture, and it is what permits num_reference_frames 0.
  // With 2 or more the general rule C059 reports the missing reference before the AVC-Intra rule
  // gets its turn.
  s.idr_interval = 1;
  s.reordering_delay = 1;
  s.use_b_slices = 0;
  s.num_reference_frames = 0;
  s.use_deblocking_filter = 0;
  s.bit_depth_luma = 10;
  s.bit_depth_chroma = 10;
  s.enable_intra_16x16 = 0;
  s.enable_intra_4x4 = 0;
  // With 16x16 and 4x4 off, this is the last intra mode left. Turning it off too would give a
  // record without any intra prediction, which the general rules reject as C053.
  s.enable_intra_8x8 = 1;
  s.slice_arg = 10;
}
// AVC-Intra Class 100: High 4:2:2 with CAVLC.
void class100(EncoderSettings& s) {
  // Class 100 takes everything from Class 50 and then differs in type, profile, entropy coding and
  // chroma. An edit to class50 therefore also changes the Class 100 rows.
  class50(s);
  s.video_type = 19;
  s.profile_id = 5;
  s.entropy_coding_mode = 0;
  // The values of this field, as the rows use them, are 1 for monochrome, 2 for 4:2:0 and 3 for
  // 4:2:2. Profile 5, High 4:2:2, is needed for the last.
  s.chroma_format = 3;
}

// The two classes have parallel rules, with codes from C500 for Class 50 and from C550 for Class
// 100. They disagree on profile, entropy coding and chroma, and agree on progressive coding, no
// deblocking, 10 bits, 8x8 prediction and 10 slices.
TEST(TargetRules, AvcIntra) {
  // The row for Class 50 in High shows two stages working against each other. The High table
  // clamps both depths from 10 to 8, then the class rules restore High 10 and raise the depths
  // again, so a record with a single wrong field ends with six findings. With a GOP of 2, the
  // repair of C059 already sets the interval to 1 and C504 stays silent.
  const Case cases[] = {
      {"Class 50 clean", class50, 0, {}, 0},
      {"Class 50 with 8-bit samples", [](EncoderSettings& s) { class50(s); s.bit_depth_luma = 8; s.bit_depth_chroma = 8; },
       kRepair,
       {E("C506:H.264 Validation Error: AVC Intra Class 50 allows 10 bit depth only."),
        E("C506:H.264 Validation Error: AVC Intra Class 50 allows 10 bit depth only.")},
       2, {{&EncoderSettings::bit_depth_luma, 10}, {&EncoderSettings::bit_depth_chroma, 10}}},
      {"Class 50 in High: the depths are first clamped to 8, then raised to 10",
       [](EncoderSettings& s) { class50(s); s.profile_id = 3; }, kRepair,
       {E("C011:H.264 Validation Error: In 'High' profile, 'num_reference_frames' must be in the range [2, 16]."),
        E("C011:H.264 Validation Error: In 'High' profile, 'bit_depth_luma' must be in the range [0, 8]."),
        E("C011:H.264 Validation Error: In 'High' profile, 'bit_depth_chroma' must be in the range [0, 8]."),
        E("C500:H.264 Validation Error: AVC Intra Class 50 shall use High 10 profile."),
        E("C506:H.264 Validation Error: AVC Intra Class 50 allows 10 bit depth only."),
        E("C506:H.264 Validation Error: AVC Intra Class 50 allows 10 bit depth only.")},
       6, {{&EncoderSettings::profile_id, 4}, {&EncoderSettings::bit_depth_luma, 10}}},
      {"Class 50 field coding, CAVLC, deblocking",
       [](EncoderSettings& s) { class50(s); fields(s); s.entropy_coding_mode = 0; s.use_deblocking_filter = 1; }, kRepair,
       {E("C501:H.264 Validation Error: AVC Intra Class 50 does not allow field based coding."),
        E("C502:H.264 Validation Error: AVC Intra Class 50 does not allow CAVLC coding."),
        E("C503:H.264 Validation Error: AVC Intra Class 50 does not allow deblocking filter.")},
       3,
       {{&EncoderSettings::interlace_mode, 2},
        {&EncoderSettings::entropy_coding_mode, 1},
        {&EncoderSettings::use_deblocking_filter, 0}}},
      {"Class 50 with a GOP: the reference rule first", [](EncoderSettings& s) { class50(s); s.idr_interval = 2; }, 0,
       {E("C059:H.264 Validation Error: GOP length greater than 1 is not allowed for current configuration."),
        E("C504:H.264 Validation Error: AVC Intra Class 50 allows I frames only.")},
       2},
      {"Class 50 with a GOP, repaired by the reference rule", [](EncoderSettings& s) { class50(s); s.idr_interval = 2; },
       kRepair,
       {E("C059:H.264 Validation Error: GOP length greater than 1 is not allowed for current configuration.")}, 1,
       {{&EncoderSettings::idr_interval, 1}}},
      {"Class 50 IDR frequency, 16x16 and 4x4, monochrome, one slice",
       [](EncoderSettings& s) {
         class50(s);
         // Leaves the GOP length at 1, so the pictures are still all intra and C504 is not
         // triggered. The separate IDR rule C505 is the one that objects.
         s.idr_frequency = 2;
         s.enable_intra_16x16 = 1;
         s.enable_intra_4x4 = 1;
         // Monochrome is legal in High 10, so the profile table accepts it and the class rule
         // alone asks for 4:2:0.
         s.chroma_format = 1;
         s.slice_arg = 1;
       },
       kRepair,
       {E("C505:H.264 Validation Error: AVC Intra Class 50 allows IDR frames only."),
        E("C507:H.264 Validation Error: AVC Intra Class 50 doesn't allow 16x16 intra prediction."),
        E("C508:H.264 Validation Error: AVC Intra Class 50 doesn't allow 4x4 intra prediction."),
        E("C510:H.264 Validation Error: AVC Intra Class 50 shall use 4:2:0 chroma."),
        E("C511:H.264 Validation Error: AVC Intra Class 50 shall use 10 slices per frame.")},
       5,
       {{&EncoderSettings::idr_frequency, 1},
        {&EncoderSettings::enable_intra_16x16, 0},
        {&EncoderSettings::enable_intra_4x4, 0},
        {&EncoderSettings::chroma_format, 2},
        {&EncoderSettings::slice_arg, 10}}},
      {"Class 100 clean", class100, 0, {}, 0},
      {"Class 100 as Class 50 values",
       [](EncoderSettings& s) {
         class100(s);
         // These three values are the ones Class 50 uses, and they agree with one another: High
         // 10, 4:2:0 and CABAC. The general rules therefore have nothing to say, and the row
         // expects exactly the three class findings.
         s.profile_id = 4;
         s.chroma_format = 2;
         s.entropy_coding_mode = 1;
       },
       kRepair,
       {E("C550:H.264 Validation Error: AVC Intra Class 100 shall use High 4:2:2 profile."),
        E("C552:H.264 Validation Error: AVC Intra Class 100 does not allow CABAC coding."),
        E("C560:H.264 Validation Error: AVC Intra Class 100 shall use 4:2:2 chroma.")},
       3,
       {{&EncoderSettings::profile_id, 5}, {&EncoderSettings::entropy_coding_mode, 0}, {&EncoderSettings::chroma_format, 3}}},
      {"Class 100 remaining rules",
       [](EncoderSettings& s) {
         class100(s);
         // With options 0 nothing is corrected between the rules, so the seven findings all refer
         // to the record as set here. Profile, entropy coding, chroma format and GOP length keep
         // their clean values, since the other rows cover them.
         fields(s);
         s.use_deblocking_filter = 1;
         s.idr_frequency = 3;
         // Luma stays at 10, so C556 appears once. The 8-bit row of Class 50 changes both depths
         // and gets its message twice, because the rule tests each depth on its own.
         s.bit_depth_chroma = 9;
         s.enable_intra_16x16 = 1;
         s.enable_intra_4x4 = 1;
         s.slice_arg = 9;
       },
       0,
       {E("C551:H.264 Validation Error: AVC Intra Class 100 does not allow field based coding."),
        E("C553:H.264 Validation Error: AVC Intra Class 100 does not allow deblocking filter."),
        E("C555:H.264 Validation Error: AVC Intra Class 100 allows IDR frames only."),
        E("C556:H.264 Validation Error: AVC Intra Class 100 allows 10 bit depth only."),
        E("C557:H.264 Validation Error: AVC Intra Class 100 doesn't allow 16x16 intra prediction."),
        E("C558:H.264 Validation Error: AVC Intra Class 100 doesn't allow 4x4 intra prediction."),
        E("C561:H.264 Validation Error: AVC Intra Class 100 shall use 10 slices per frame.")},
       7},
      {"Class 100 with a GOP",
       [](EncoderSettings& s) {
         class100(s);
         s.idr_interval = 5;
         // One reference satisfies the general GOP rule. Without it C059 would shorten the GOP to
         // 1 first, and the class rule C554 would never see the 5, as happens in the repaired
         // Class 50 row.
         s.num_reference_frames = 1;
       },
       kRepair, {E("C554:H.264 Validation Error: AVC Intra Class 100 allows I frames only.")}, 1,
       {{&EncoderSettings::idr_interval, 1}}},
  };
  for (const Case& c : cases) vh::expect_case(c);
}

// DivXPlus: High, level 4, 1920x1080 progressive at 25, HRD on.
void divx(EncoderSettings& s) {
  s.video_type = 22;
  s.profile_id = 3;
  // The highest level these rules accept, and the one 1920x1080 needs. The level also selects the
  // size and rate limits, so rows with smaller interlaced pictures set 30 or 31 after calling this
  // function.
  s.level_id = 40;
  picture(s, 1920, 1080);
  // The device rules demand HRD maintenance, and the clean record does not have it on. Leaving
  // this out would add a finding to the rows built on this record.
  s.hrd_maintain = 1;
}

// The expected messages share the code C900, so a row can tell the rules apart by their text
// alone. That text contains level, rate and size as formatted numbers, and a change in formatting
// breaks these rows even if the rule still works.
TEST(TargetRules, DivXPlus) {
  // The frame rate picks the size limits, so it is settled first. At 20 without repair no limits
  // apply and the width of 2048 goes unreported; with repair the rate becomes 25 and the width is
  // cut to 1920. At 50 the limit is 1280x720, and since 1280 is a multiple of 8 the repaired row
  // loses the third message. A width of 1366 alone is rounded down to 170 * 8 = 1360. The GOP
  // limit is 4 seconds * 25 = 100.
  const Case cases[] = {
      {"clean", divx, 0, {}, 0},
      {"High10 profile", [](EncoderSettings& s) { divx(s); s.profile_id = 4; }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus only allows main and high profile.")}, 1,
       {{&EncoderSettings::profile_id, 3}}},
      {"level 4.1", [](EncoderSettings& s) { divx(s); s.level_id = 41; }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus only allows level 3.0, 3.1, 3.2 and 4.0.")}, 1,
       {{&EncoderSettings::level_id, 40}}},
      {"1366x768 at 25: width not a multiple of 8",
       [](EncoderSettings& s) { divx(s); picture(s, 1366, 768); }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus (Level 4, 25.00 fps) only allows picture width to be a multiple of "
          "8.")},
       1, {{&EncoderSettings::def_horizontal_size, 1360}, {&EncoderSettings::def_vertical_size, 768}}},
      {"1366x768 at 50: the 1280x720 limits",
       [](EncoderSettings& s) { divx(s); picture(s, 1366, 768); set_rate(s, 50.0, 27000000, 540000); }, 0,
       {E("C900:H.264 Validation Error: DivXPlus (Level 4, 50.00 fps) only allows max picture width of 1280 pixels."),
        E("C900:H.264 Validation Error: DivXPlus (Level 4, 50.00 fps) only allows max picture height of 720 pixels."),
        E("C900:H.264 Validation Error: DivXPlus (Level 4, 50.00 fps) only allows picture width to be a multiple of "
          "8.")},
       3},
      {"1366x768 at 50, repaired to 1280x720",
       [](EncoderSettings& s) { divx(s); picture(s, 1366, 768); set_rate(s, 50.0, 27000000, 540000); }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus (Level 4, 50.00 fps) only allows max picture width of 1280 pixels."),
        E("C900:H.264 Validation Error: DivXPlus (Level 4, 50.00 fps) only allows max picture height of 720 pixels.")},
       2, {{&EncoderSettings::def_horizontal_size, 1280}, {&EncoderSettings::def_vertical_size, 720}}},
      {"small picture", [](EncoderSettings& s) { divx(s); picture(s, 304, 224); }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus (Level 4, 25.00 fps) only allows min picture width of 320 pixels."),
        E("C900:H.264 Validation Error: DivXPlus (Level 4, 25.00 fps) only allows min picture height of 240 pixels.")},
       2, {{&EncoderSettings::def_horizontal_size, 320}, {&EncoderSettings::def_vertical_size, 240}}},
      {"20 frames per second, not repaired: no size checks",
       [](EncoderSettings& s) { divx(s); picture(s, 2048, 1024); set_rate(s, 20.0, 27000000, 1350000); }, 0,
       {E("C900:H.264 Validation Error: DivXPlus (Level 4.0) does not allow frame rate of 20.00 fps.")}, 1,
       {{&EncoderSettings::def_horizontal_size, 2048}}, 20.0},
      {"20 frames per second, repaired to the PAL rate and the 1080 limits",
       [](EncoderSettings& s) { divx(s); picture(s, 2048, 1024); set_rate(s, 20.0, 27000000, 1350000); }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus (Level 4.0) does not allow frame rate of 20.00 fps."),
        E("C900:H.264 Validation Error: DivXPlus (Level 4, 25.00 fps) only allows max picture width of 1920 pixels.")},
       2, {{&EncoderSettings::def_horizontal_size, 1920}}, 25.0},
      {"GOP longer than 4 seconds", [](EncoderSettings& s) { divx(s); s.idr_interval = 101; }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus does not allow gop length to be greater than 4 seconds.")}, 1,
       {{&EncoderSettings::idr_interval, 100}}},
      {"reordering delay 5", [](EncoderSettings& s) { divx(s); s.reordering_delay = 5; }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus does not allow reordering delay to be greater than 4 .")}, 1,
       {{&EncoderSettings::reordering_delay, 4}}},
      {"monochrome", [](EncoderSettings& s) { divx(s); s.chroma_format = 1; }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus only allows chroma format 4:2:0.")}, 1,
       {{&EncoderSettings::chroma_format, 2}}},
      {"HRD off", [](EncoderSettings& s) { divx(s); s.hrd_maintain = 0; }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus does not allow HRD maintenance to be off.")}, 1,
       {{&EncoderSettings::hrd_maintain, 1}}},
      {"interlaced 1280x720 at 25",
       [](EncoderSettings& s) { divx(s); picture(s, 1280, 720); s.interlace_mode = 2; s.frame_mbs_mode = 1; }, kRepair,
       {E("C900:H.264 Validation Error: DivXPlus (interlaced, 25.00 fps) does not allow resolution of 1280 x 720 "
          "pixels.")},
       1, {{&EncoderSettings::def_horizontal_size, 1920}, {&EncoderSettings::def_vertical_size, 1080}}},
      {"interlaced 704x480 at 29.97 is allowed",
       [](EncoderSettings& s) { divx(s); s.level_id = 30; picture(s, 704, 480); ntsc(s); fields(s); }, 0, {}, 0},
      {"interlaced at 30",
       [](EncoderSettings& s) { divx(s); s.level_id = 31; picture(s, 720, 480); set_rate(s, 30.0, 27000000, 900000); fields(s); },
       kRepair,
       {E("C900:H.264 Validation Error: DivXPlus (interlaced) does not allow framerate of 30.00 fps.")}, 1, {}, 25.0},
  };
  for (const Case& c : cases) vh::expect_case(c);
}

// Types without rules accept what the profile and level accept.
TEST(TargetRules, TypesWithoutRules) {
  // These are the values from 0 to 25 that no other test here uses as a type with rules. A type
  // that gains rules has to be taken out of this list.
  for (const int32_t type : {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 16, 17, 20, 21, 23, 24, 25}) {
    // Adds the type to a failure text, since the expectations below would otherwise look the same
    // for every pass of the loop.
    SCOPED_TRACE(type);
    EncoderSettings s = vh::clean_settings();
    s.video_type = type;
    // A ratio of 3:2 is outside what the Blu-ray rules accept for any of their sizes, so a type
    // sent there by mistake would report it.
    s.sar_width = 3;
    s.sar_height = 2;
    s.video_pulldown_flag = 6;
    // Repair is on, so a rule that applied by mistake would show up as a message and also as a
    // changed result.
    const vh::Run r = vh::run_check(&s, kRepair);
    EXPECT_EQ(r.result, kCheckClean);
    EXPECT_TRUE(r.messages.empty());
    // The PSP rules clear the value 6 without a message, so an empty message list could not reveal
    // them. That the 6 is still there shows that such a silent step did not run.
    EXPECT_EQ(s.video_pulldown_flag, 6);
  }
}

}  // namespace
