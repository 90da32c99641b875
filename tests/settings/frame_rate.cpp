// Frame-rate normalisation and the codes derived from a frame rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/encoder_params.h"
#include "settings/frame_rate.h"

namespace {

// Each row holds the fields put into the record, then the values expected after normalising. The
// rate equals time_scale / ticks, so 50 and 2 stand for 25 frames per second.
struct NormCase {
  const char* what;
  int32_t video_type;
  double rate;
  int32_t time_scale, ticks;
  double want_rate;
  int32_t want_time_scale, want_ticks;
};

// Derived tick counts match 27000000 / rate plus 0.5, rounded half to even. For 24000/1001 that is
// 1126125.5, which becomes 1126126; for 30000/1001 it is 900900.5, which becomes 900900. A pair
// that agrees with the rate is kept, and one that disagrees is replaced: 27000000 / 1080000 is 25,
// so it can't stay beside 59.94. A rate of zero or below is taken from the pair, or becomes 25
// when the pair is empty too.
const NormCase kNormCases[] = {
    {"29.97 without a time base", 0, 29.97, 0, 0, 30000.0 / 1001, 27000000, 900900},
    {"23.976 snaps, 1126125.5 rounds to even", 0, 23.976, 0, 0, 24000.0 / 1001, 27000000, 1126126},
    {"23.98 snaps too", 0, 23.98, 0, 0, 24000.0 / 1001, 27000000, 1126126},
    {"59.94 snaps", 0, 59.94, 27000000, 1080000, 60000.0 / 1001, 27000000, 450450},
    {"agreeing pair stands", 0, 25.0, 50, 2, 25.0, 50, 2},
    {"agreeing NTSC pair stands", 0, 29.97, 30000, 1001, 30000.0 / 1001, 30000, 1001},
    {"no rate, no ticks", 0, 0.0, 0, 0, 25.0, 27000000, 1080000},
    {"no rate, time base given", 0, 0.0, 60000, 1001, 60000.0 / 1001, 60000, 1001},
    {"negative rate, time base given", 0, -3.0, 50, 1, 50.0, 50, 1},
    {"slow rate", 0, 2.5, 0, 0, 2.5, 6750000, 2700000},
    {"unlisted rate", 0, 12.5, 27000000, 1080000, 12.5, 27000000, 2160000},
    {"one-segment 15", 16, 15.0, 0, 0, 15000.0 / 1001, 15000, 1001},
    {"one-segment 12", 16, 12.0, 0, 0, 12000.0 / 1001, 12000, 1001},
    {"one-segment 7.5", 16, 7.5, 0, 0, 15000.0 / 2002, 15000, 2002},
    // 12000/8008 and 15000/10010 are the same rate; the first candidate found wins.
    {"one-segment lowest", 16, 1.0, 0, 0, 12000.0 / 8008, 12000, 8008},
    {"huge rate saturates, no UB", 0, 1e300, 27000000, 1080000, 1e300, 27000000, 0},
    {"tiny rate", 0, 1e-300, 27000000, 1080000, 1e-300, 0, 0},
};

}  // namespace

TEST(FrameRate, Normalise) {
  for (const NormCase& c : kNormCases) {
    EncoderSettings s;
    std::memset(&s, 0, sizeof s);
    s.video_type = c.video_type;
    s.frame_rate = c.rate;
    s.time_scale = c.time_scale;
    s.num_units_in_tick = c.ticks;
    api_normalise_frame_rate(&s);
    // The rate is compared within a few units in the last place because it is a quotient, while
    // the two integers must match exactly.
    EXPECT_DOUBLE_EQ(s.frame_rate, c.want_rate) << c.what;
    EXPECT_EQ(s.time_scale, c.want_time_scale) << c.what;
    EXPECT_EQ(s.num_units_in_tick, c.want_ticks) << c.what;
  }
}

// A NaN or infinite frame rate is invalid: the record is left for the validator to report.
TEST(FrameRate, NonFiniteRateLeftAlone) {
  for (double rate : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()}) {
    // Type 16 picks its rate from a list of candidates, as the one-segment rows above show, so
    // both ways through the function have to leave a non-finite rate alone.
    for (int32_t type : {0, 16}) {
      EncoderSettings s;
      std::memset(&s, 0, sizeof s);
      s.video_type = type;
      s.frame_rate = rate;
      // 123 and 7 are arbitrary marks that no normalised row produces, so an unwanted write to
      // either field shows up.
      s.time_scale = 123;
      s.num_units_in_tick = 7;
      api_normalise_frame_rate(&s);
      EXPECT_EQ(s.time_scale, 123);
      EXPECT_EQ(s.num_units_in_tick, 7);
      EXPECT_EQ(std::isnan(s.frame_rate), std::isnan(rate));
    }
  }
}

// Codes 1 to 8 belong to the eight listed rates and every other input here gives 0. The match
// allows a tiny error: 23.976023976 differs from 24000/1001 by about 2e-11 and still gets code 1.
TEST(FrameRate, Codes) {
  const struct {
    double rate;
    int32_t code;
  } cases[] = {{1.0, 0},  {0.5, 0},         {-5.0, 0},         {23.976023976, 1}, {24000.0 / 1001, 1},
               {24.0, 2}, {25.0, 3},        {30000.0 / 1001, 4}, {30.0, 5},       {50.0, 6},
               {60000.0 / 1001, 7}, {60.0, 8}, {15.0, 0},      {1e300, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(api_frame_rate_code(c.rate), c.code) << c.rate;
}

// A given format other than -1 is returned as it stands, 0 included. For -1 the rate decides
// first: 50 gives 1 even at height 480, and 24000/1001 gives 2 even at height 576. Rates that
// settle nothing, such as 24 and 15, fall back to the height, where 288 and 576 give 1, 240 and
// 480 give 2, and other heights give 5.
TEST(FrameRate, DefaultVideoFormat) {
  const struct {
    int32_t given;
    double rate;
    int32_t height, want;
  } cases[] = {{-1, 25.0, 1080, 1}, {-1, 15.0, 720, 5}, {-1, 29.97, 1080, 5} /* not snapped: code 0 */,
               {-1, 30000.0 / 1001, 1080, 2}, {-1, 24.0, 576, 1}, {-1, 24.0, 1080, 5}, {-1, 24000.0 / 1001, 576, 2},
               {-1, 50.0, 480, 1}, {-1, 15.0, 288, 1}, {-1, 15.0, 576, 1}, {-1, 15.0, 240, 2},
               {-1, 15.0, 480, 2}, {3, 25.0, 576, 3}, {0, 60.0, 480, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(api_default_video_format(c.given, c.rate, c.height), c.want) << c.given << " " << c.rate;
}

// Heights of 720 use indexes 5 to 9 and heights of 1080 use 0 to 4, with interlaced pictures at 0
// and 1. Index 0 is also the result for combinations outside the list, such as 1920x1080
// progressive at 50 or 1280x1080.
TEST(FrameRate, AvcIntraFormatIndex) {
  const struct {
    int32_t type, w, h, interlace;
    double rate;
    int32_t want;
  } cases[] = {
      {18, 1280, 720, 0, 60000.0 / 1001, 5}, {19, 960, 720, 0, 50.0, 6},   {18, 1280, 720, 0, 30000.0 / 1001, 7},
      {18, 1280, 720, 0, 25.0, 8},           {18, 1280, 720, 0, 23.976, 9}, {18, 1280, 720, 0, 23.98, 9},
      {18, 1920, 1080, 2, 30000.0 / 1001, 0}, {18, 1440, 1080, 2, 25.0, 1}, {19, 1920, 1080, 0, 29.97, 2},
      {19, 1920, 1080, 0, 25.0, 3},          {18, 1440, 1080, 0, 23.976, 4}, {18, 1920, 1080, 1, 29.97, 0},
      {18, 1920, 1080, 0, 50.0, 0},          {18, 1280, 1080, 0, 25.0, 0},  {18, 720, 576, 0, 25.0, 0},
  };
  for (const auto& c : cases) {
    EncoderSettings s;
    std::memset(&s, 0, sizeof s);
    s.def_horizontal_size = c.w;
    s.def_vertical_size = c.h;
    s.interlace_mode = c.interlace;
    s.frame_rate = c.rate;
    EncoderParams p{};
    p.VideoType = c.type;
    // The field starts at 77, which is no valid index, so an expected 0 proves that the function
    // wrote it.
    p.AvcIntraFormat = 77;
    api_avc_intra_format_index(&s, &p);
    EXPECT_EQ(p.AvcIntraFormat, c.want) << c.w << "x" << c.h << " " << c.rate;
  }
  // Other video types are left alone.
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  s.def_horizontal_size = 1280;
  s.def_vertical_size = 720;
  s.frame_rate = 25.0;
  EncoderParams p{};
  p.VideoType = 9;
  p.AvcIntraFormat = 77;
  api_avc_intra_format_index(&s, &p);
  EXPECT_EQ(p.AvcIntraFormat, 77);
}
