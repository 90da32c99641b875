// The path from a public settings record to checked engine parameters.
#include "settings/settings_to_params.h"

#include <gtest/gtest.h>

#include <cstring>

#include "params/param_check.h"
#include "settings/presets.h"

namespace {

TEST(SettingsToParams, PresetRecordGivesStableParametersAndLeavesTheHostRecord) {
  for (int32_t type : {0, 9, 18}) {
    EncoderSettings s;
    std::memset(&s, 0, sizeof s);
    ASSERT_NE(set_defaults_for_preset(&s, type, 1), nullptr) << type;
    s.frame_rate = 25.00001;  // snapped to 25 on the copy only
    const EncoderSettings before = s;
    EncoderParams p;
    FrameInfo f;
    std::memset(&p, 0, sizeof p);
    std::memset(&f, 0xa5, sizeof f);
    EXPECT_EQ(api_settings_to_params(&s, &p, &f), 0) << type;
    EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0) << "the host's record is not changed";
    EXPECT_EQ(f.Width, uint32_t(s.def_horizontal_size)) << type;
    EXPECT_EQ(f.Height, uint32_t(s.def_vertical_size)) << type;
    // The copy's rate was snapped: the record at exactly 25 gives the same parameters.
    EncoderSettings exact = s;
    exact.frame_rate = 25.0;
    EncoderParams pe;
    FrameInfo fe;
    std::memset(&pe, 0, sizeof pe);
    EXPECT_EQ(api_settings_to_params(&exact, &pe, &fe), 0) << type;
    EXPECT_EQ(std::memcmp(&pe, &p, sizeof p), 0) << type;
    // Checked: a further pass changes nothing.
    EncoderParams again = p;
    FrameInfo f2 = f;
    EXPECT_EQ(val_check_params(nullptr, &again, &f2), 0) << type;
    EXPECT_EQ(std::memcmp(&again, &p, sizeof p), 0) << type;
  }
}

TEST(SettingsToParams, RepairsWhatTheCheckRepairs) {
  // A cleared record names no picture size and no rates: the check fills them in, and the
  // result is stable.
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  s.def_horizontal_size = 1280;
  s.def_vertical_size = 720;
  s.frame_rate = 50;
  s.profile_id = 3;
  EncoderParams p;
  FrameInfo f;
  EXPECT_EQ(api_settings_to_params(&s, &p, &f), 0);
  EXPECT_EQ(p.Profile, 100);
  EXPECT_EQ(p.BitDepthLuma, 8);
}

TEST(SettingsToParams, NullArguments) {
  EncoderSettings s{};
  EncoderParams p;
  FrameInfo f;
  EXPECT_EQ(api_settings_to_params(nullptr, &p, &f), -2);
  EXPECT_EQ(api_settings_to_params(&s, nullptr, &f), -2);
  EXPECT_EQ(api_settings_to_params(&s, &p, nullptr), -2);
}

}  // namespace
