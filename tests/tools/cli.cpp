// The command-line host: fields set by name reach the written engine configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "params/config_file.h"
#include "common/encoder_params.h"
#include "common/test_util.h"

namespace {

// Runs the command-line host as a separate process and judges it by exit status and printed text.
// One test goes further: it has the host write a configuration file, then loads that file
// in-process through the key table to see which engine values the named fields became. The others
// match output lines exactly, spacing included, and pin the status: 0 for success, 1 for a check
// with an error, 2 for a refused command line.
int run_cli(const std::string& args, std::string* out) {
  return test_util::run_command(std::string(ENC_AVC_CLI_PATH) + " " + args, out);
}

}  // namespace

TEST(Cli, ConfigFromNamedFields) {
  const std::string path = test_util::temp_path("cli.cfg");
  std::string out;
  // Must succeed before anything below runs, since the file it writes is what the key table later
  // reads.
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
  // The table ties key names to these three records, so reading the file fills them; they must
  // outlive the table's use.
  cfg_build_key_table(&t, &p, &f, &n);
  ASSERT_EQ(cfg_read_file(path.c_str(), &t), 0);
  EXPECT_EQ(p.Profile, 100);
  EXPECT_EQ(p.TransformType, 1);
  EXPECT_EQ(p.AvgBitrate, 123456);
  EXPECT_EQ(f.Width, 1280u);
  EXPECT_EQ(f.Height, 720u);
  // The frame rate is stored as a ratio: 27000000 / 540000 = 50, so one tick lasts one frame.
  EXPECT_EQ(p.TimeScale, 27000000);
  EXPECT_EQ(p.NumUnitsInTick, 540000);
}

TEST(Cli, RefusesBadAssignments) {
  // In order: an unknown name, a non-numeric value, a number too big for 32 bits, an index past
  // the array's end (index 1 is accepted above), and a name without a value.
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

  // The exit status is not the printed result: a repaired record reports 4 yet exits with 0.
  EXPECT_EQ(run_cli("check --repair profile_id=2", &out), 0);
  EXPECT_NE(out.find("C002:H.264 Validation Check: parameters have been adjusted.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("check result: 4"), std::string::npos) << out;
  EXPECT_NE(out.find("profile_id                     2 -> 0\n"), std::string::npos) << out;
}

// A record from a preset (by id, PAL or NTSC, with size and rate for the intra classes) and a
// speed/quality level, as the host builds it.
TEST(Cli, PresetsAndLevels) {
  // A leading newline in an expected line anchors the field name to the start of its line. Rate
  // 59.94 yields interlace_mode 2 and 30000/1001 = 29.97 frames per second, half the rate given.
  // An assignment after the level overrides it, so search_range stays 7.
  const struct {
    const char* args;
    std::vector<std::string> lines;
  } cases[] = {
      {"settings --preset 0x5000 --pal", {"preset: H264 Apple iPod compatible PAL video\n"}},
      {"settings --preset 0x5000", {"preset: H264 Apple iPod compatible NTSC video\n"}},
      {"settings --preset 18 --ntsc --size 1920x1080 --rate 59.94",
       {"preset: H264 Intra Class 50\n", "\ninterlace_mode                   2\n",
        "\nframe_rate                       29.970029970029973\n", "\nbit_rate                         53500000\n"}},
      {"settings --preset 9 --performance 0", {"\nsearch_range                     0\n"}},
      {"settings --preset 9 --performance 15 search_range=7", {"\nsearch_range                     7\n"}},
      {"check --preset 9 --pal --performance 8", {"preset: H264 high HD-DVD PAL video\n", "check result: 0"}},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(run_cli(c.args, &out), 0) << c.args << ": " << out;
    for (const std::string& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << c.args << ": " << line;
  }
  // Size and rate without a preset, size without rate, a preset after an assignment, an unknown
  // option, an overflowing width and a missing height.
  for (const char* args : {"settings --size 720x576 --rate 25", "settings --preset 18 --size 720x576",
                           "settings level_id=40 --preset 1", "check --bogus",
                           "settings --preset 18 --size 99999999999x1080 --rate 25",
                           "settings --preset 18 --size 1920x --rate 25"}) {
    std::string out;
    EXPECT_EQ(run_cli(args, &out), 2) << args << ": " << out;
  }
}

// The main job shows a preset validated without a finding and a repaired record.
TEST(Cli, DemoValidatesAPreset) {
  std::string out;
  ASSERT_EQ(run_cli("demo", &out), 0) << out;
  EXPECT_NE(out.find("check result: 0 (no finding)"), std::string::npos) << out;
  EXPECT_NE(out.find("C002:H.264 Validation Check: parameters have been adjusted.\n"), std::string::npos) << out;
}
