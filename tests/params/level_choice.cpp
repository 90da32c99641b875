/*
 * Checks how the smallest fitting H.264 level is found and how a parameter record is cut down to a
 * given level. Records start from cif() or hd(), a few edits push them against a limit, and the
 * set_ functions are compared with results worked out by hand. set_choose_level yields a level
 * number even when nothing fits, while set_fit_to_level and set_select_level repair the record in
 * place: 0 means nothing changed, 1 means repaired and -3 means it cannot be made to fit. Those
 * repairs stay in the record, so a new case should build its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/encoder_params.h"
#include "params/level_choice.h"

namespace {

struct Params {
  EncoderParams p;
  FrameInfo f;
};

// 352x288 at 25 frames per second, one reference, 500 kbit/s, a 1 Mbit buffer, range 32.
std::unique_ptr<Params> cif() {
  auto s = std::make_unique<Params>();
  std::memset(s.get(), 0, sizeof(Params));
  set_default_params(nullptr, &s->p, &s->f);
  s->f.Width = 352;
  s->f.Height = 288;
  EncoderParams& p = s->p;
  p.Profile = 77;
  p.Level = 100;
  p.InterlaceMode = 0;
  p.FrameMBsMode = 0;
  // The frame rate is TimeScale / NumUnitsInTick: 27000000 / 1080000 = 25. A larger tick count
  // therefore means a slower stream.
  p.TimeScale = 27000000;
  p.NumUnitsInTick = 1080000;
  p.NumRefFrames = 1;
  p.PyramidCoding = 0;
  p.RCMode = 1;
  p.AvgBitrate = 500000;
  p.HssRate = 500000;
  p.CpbSize = 1000000;
  p.UseNalHRD = 0;
  p.SearchRange = 32;
  p.BFramesCount = 0;
  p.MaxIntraPeriod = 25;
  return s;
}

std::unique_ptr<Params> hd(int fps) {
  auto s = cif();
  s->f.Width = 1920;
  s->f.Height = 1080;
  // Integer division, so fps must not be zero; 25 gives 1080000 ticks and 60 gives 450000, both
  // exact.
  s->p.NumUnitsInTick = 27000000 / fps;
  s->p.NumRefFrames = 4;
  // With Main profile's factor of 1000, this rate and the buffer below sit exactly on the level 4
  // limits, so the 1080p25 case also shows that a value equal to its limit still fits.
  s->p.AvgBitrate = s->p.HssRate = 20000000;
  s->p.CpbSize = 25000000;
  return s;
}

TEST(LevelChoice, ChoosesTheSmallestLevelThatFits) {
  struct Case {
    const char* what;
    std::unique_ptr<Params> (*make)();
    int32_t level;
  };
  // 1080p is 120 x 68 = 8160 macroblocks. At 25 frames that is 204000 per second, within level 4's
  // 245760; at 60 it is 489600, which needs level 4.2. Four references take 4 x 8160 x 384 =
  // 12533760 bytes, just under level 4's 12582912.
  const Case cases[] = {
      {"CIF at 25: level 1.2 fails on MaxMBPS", [] { return cif(); }, 13},
      {"1080p25, 4 references, 20 Mbit/s", [] { return hd(25); }, 40},
      {"1080p60", [] { return hd(60); }, 42},
      {"the bit rate decides", [] {
         auto s = cif();
         s->p.AvgBitrate = s->p.HssRate = 900000;
         return s;
       }, 20},
      {"no rate limit without rate control", [] {
         auto s = cif();
         s->p.RCMode = 0;
         // Far above the limit of any level, so 13 can come out only if the rates are ignored; the
         // 396 x 25 = 9900 macroblocks per second then decide.
         s->p.AvgBitrate = s->p.HssRate = 900000000;
         return s;
       }, 13},
      {"the NAL factor raises the limits", [] {
         auto s = cif();
         s->p.UseNalHRD = 1;
         s->p.AvgBitrate = s->p.HssRate = 900000;  // above 768 kbit/s x 1000, below x 1200
         return s;
       }, 13},
      {"search range 300 needs level 3.1", [] {
         auto s = cif();
         s->p.SearchRange = 300;
         return s;
       }, 31},
      {"QCIF fits level 1b", [] {
         auto s = cif();
         s->f.Width = 176;
         s->f.Height = 144;
         s->p.NumUnitsInTick = 27000000 / 15;
         s->p.AvgBitrate = s->p.HssRate = 100000;
         s->p.CpbSize = 300000;
         return s;
       }, 16},
      {"field coding needs 2.1", [] {
         auto s = cif();
         s->f.Width = 176;
         s->f.Height = 144;
         s->p.NumUnitsInTick = 27000000 / 15;
         // Rate and buffer fit level 1 here, which leaves field coding as the one reason for the
         // higher level.
         s->p.AvgBitrate = s->p.HssRate = 60000;
         s->p.CpbSize = 100000;
         s->p.InterlaceMode = 1;
         return s;
       }, 21},
      {"field macroblocks of a progressive stream count as field coding", [] {
         auto s = cif();
         s->f.Width = 176;
         s->f.Height = 144;
         s->p.NumUnitsInTick = 27000000 / 15;
         s->p.AvgBitrate = s->p.HssRate = 60000;
         s->p.CpbSize = 100000;
         s->p.FrameMBsMode = 1;
         return s;
       }, 21},
      {"nothing fits", [] {
         auto s = hd(25);
         // The answer is the top level and not an error, so a caller cannot tell from 51 alone
         // that the picture fits.
         s->f.Width = 8192;
         s->f.Height = 8192;
         return s;
       }, 51},
      {"a profile outside the factor table", [] {
         auto s = cif();
         s->p.Profile = 99;
         return s;
       }, 51},
  };
  for (const Case& c : cases) {
    auto s = c.make();
    EXPECT_EQ(set_choose_level(&s->p, &s->f), c.level) << c.what;
  }
  auto s = hd(25);
  EXPECT_EQ(set_frame_size_mbs(&s->p, &s->f), 8160);
  s->p.InterlaceMode = 1;
  EXPECT_EQ(set_frame_size_mbs(&s->p, &s->f), 8160);  // 1088 is a multiple of 32
  // Field coding rounds the height up to a multiple of 32: 1090 becomes 1120, or 70 macroblock
  // rows, where rounding to 16 would give 69.
  s->f.Height = 1090;
  EXPECT_EQ(set_frame_size_mbs(&s->p, &s->f), 120 * 70);
  EXPECT_EQ(set_cpb_br_factor(&s->p, 100), 1250);
  s->p.UseNalHRD = 1;
  EXPECT_EQ(set_cpb_br_factor(&s->p, 122), 4800);
  // An unknown profile yields factor 0, so callers must not divide by it.
  EXPECT_EQ(set_cpb_br_factor(&s->p, 1), 0);
}

TEST(LevelChoice, FitsAndSelects) {
  {  // level 3 cannot hold 1080 lines
    auto s = hd(25);
    s->p.Level = 30;
    EXPECT_EQ(set_fit_to_level(&s->p, &s->f), -3);
    EXPECT_EQ(set_select_level(&s->p, &s->f), -3);
  }
  {  // level 4 at 60 frames per second lowers the frame rate
    auto s = hd(60);
    s->p.Level = 40;
    EXPECT_EQ(set_select_level(&s->p, &s->f), 1);
    // Level 4 allows 245760 / 8160 = 30.12 frames per second. 27000000 x 8160 / 245760 =
    // 896484.375 ticks, rounded up, because rounding down would leave the rate slightly over the
    // limit and the next call would change it again.
    EXPECT_EQ(s->p.NumUnitsInTick, 896485);
    EXPECT_EQ(set_select_level(&s->p, &s->f), 0);  // fits now
  }
  {  // references cut to the level's buffer; rates, buffer and range to its limits
    auto s = cif();
    s->f.Width = 720;
    s->f.Height = 576;
    s->p.Level = 22;
    s->p.NumRefFrames = 16;
    s->p.AvgBitrate = s->p.HssRate = 9000000;
    s->p.CpbSize = 9000000;
    s->p.SearchRange = 400;
    s->p.NumUnitsInTick = 27000000 / 12;
    EXPECT_EQ(set_fit_to_level(&s->p, &s->f), 1);
    EXPECT_EQ(s->p.NumRefFrames, 5);  // 3110400 / (1620 x 384)
    EXPECT_EQ(s->p.AvgBitrate, 4000000);
    EXPECT_EQ(s->p.HssRate, 4000000);
    EXPECT_EQ(s->p.CpbSize, 4000000);
    EXPECT_EQ(s->p.SearchRange, 255);
  }
  {  // too few references left for B-frames
    auto s = cif();
    s->p.Level = 11;
    s->p.NumRefFrames = 4;
    s->p.PyramidCoding = 1;
    s->p.BFramesCount = 3;
    // Level 1.1 holds 345600 bytes, and 345600 / (396 x 384) leaves two references, too few for
    // this pyramid, so the record is refused.
    EXPECT_EQ(set_fit_to_level(&s->p, &s->f), -3);
  }
  {  // interlaced 720x576 at level 3 stays interlaced
    auto s = cif();
    s->f.Width = 720;
    s->f.Height = 576;
    s->p.Level = 30;
    s->p.InterlaceMode = 1;
    s->p.FrameMBsMode = 1;
    // 1620 macroblocks x 25 = 40500 per second, exactly the level 3 limit, so nothing needs
    // repair.
    EXPECT_EQ(set_select_level(&s->p, &s->f), 0);
    EXPECT_EQ(s->p.InterlaceMode, 1);
  }
  struct HighLevel {
    const char* what;
    int32_t level, profile, interlace, frame_mbs;
    int32_t result, interlace_after, frame_mbs_after;
  };
  const HighLevel high[] = {
      {"configured 4.2 switches field coding off", 42, 100, 1, 1, 1, 0, 0},
      {"and field macroblocks of a progressive stream", 42, 100, 0, 1, 1, 0, 0},
      {"Baseline is left alone", 42, 66, 1, 1, 0, 1, 1},
      {"automatic level 4.2", 100, 77, 2, 1, 1, 0, 0},
  };
  for (const HighLevel& c : high) {
    auto s = hd(60);
    s->p.Level = c.level;
    s->p.Profile = c.profile;
    s->p.InterlaceMode = c.interlace;
    s->p.FrameMBsMode = c.frame_mbs;
    EXPECT_EQ(set_select_level(&s->p, &s->f), c.result) << c.what;
    EXPECT_EQ(s->p.InterlaceMode, c.interlace_after) << c.what;
    EXPECT_EQ(s->p.FrameMBsMode, c.frame_mbs_after) << c.what;
  }
  {  // field coding is dropped below level 2.1
    auto s = cif();
    s->f.Width = 176;
    s->f.Height = 144;
    // With a configured level the field tool gives way; the automatic choice above raises the
    // level to 2.1 instead.
    s->p.Level = 11;
    s->p.FrameMBsMode = 1;
    s->p.NumUnitsInTick = 27000000 / 15;
    s->p.AvgBitrate = s->p.HssRate = 60000;
    s->p.CpbSize = 100000;
    EXPECT_EQ(set_select_level(&s->p, &s->f), 1);
    EXPECT_EQ(s->p.FrameMBsMode, 0);
  }
  {
    auto s = cif();
    s->p.Profile = 45;
    EXPECT_EQ(set_select_level(&s->p, &s->f), -3);
    s->p.Profile = 77;
    // 33 is not an H.264 level, and the fit refuses it instead of taking a neighbour.
    s->p.Level = 33;
    EXPECT_EQ(set_fit_to_level(&s->p, &s->f), -3);
  }
}

}  // namespace
