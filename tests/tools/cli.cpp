// The command-line host: fields set by name reach the written engine configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/config_file.h"
#include "api/encoder_params.h"
#include "common/test_util.h"

namespace {

int run_cli(const std::string& args, std::string* out) {
  return test_util::run_command(std::string(ENC_AVC_CLI_PATH) + " " + args, out);
}

}  // namespace

TEST(Cli, ConfigFromNamedFields) {
  const std::string path = test_util::temp_path("cli.cfg");
  std::string out;
  ASSERT_EQ(run_cli("config " + path +
                        " profile_id=3 bit_rate=123456 def_horizontal_size=1280 def_vertical_size=720"
                        " frame_rate=50 fixed_picture_bits[1]=9",
                    &out),
            0)
      << out;
  EncoderParams p;
  FrameInfo f;
  ConfigFileNames n;
  std::memset(&p, 0, sizeof p);
  std::memset(&f, 0, sizeof f);
  std::memset(&n, 0, sizeof n);
  ConfigKeyTable t;
  cfg_build_key_table(&t, &p, &f, &n);
  ASSERT_EQ(cfg_read_file(path.c_str(), &t), 0);
  EXPECT_EQ(p.Profile, 100);
  EXPECT_EQ(p.TransformType, 1);
  EXPECT_EQ(p.AvgBitrate, 123456);
  EXPECT_EQ(f.Width, 1280u);
  EXPECT_EQ(f.Height, 720u);
  EXPECT_EQ(p.TimeScale, 27000000);
  EXPECT_EQ(p.NumUnitsInTick, 540000);
}

TEST(Cli, RefusesBadAssignments) {
  for (const char* args : {"settings no_such_field=1", "settings level_id=high", "settings level_id=99999999999",
                           "settings fixed_picture_bits[4]=1", "settings profile_id"}) {
    std::string out;
    EXPECT_EQ(run_cli(args, &out), 2) << args << ": " << out;
  }
}

// Validation prints the numbered messages through the host's printers; repair changes fields.
TEST(Cli, CheckWithAndWithoutRepair) {
  std::string out;
  EXPECT_EQ(run_cli("check profile_id=2", &out), 1);
  EXPECT_NE(out.find("C012:H.264 Validation Error: In 'Baseline' profile,'profile_id' must be 0.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("check result: 1"), std::string::npos) << out;

  EXPECT_EQ(run_cli("check --repair profile_id=2", &out), 0);
  EXPECT_NE(out.find("C002:H.264 Validation Check: parameters have been adjusted.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("check result: 4"), std::string::npos) << out;
  EXPECT_NE(out.find("profile_id                     2 -> 0\n"), std::string::npos) << out;
}
