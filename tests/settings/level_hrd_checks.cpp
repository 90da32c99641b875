// Level tables and the level, frame size/rate, reference-frame and HRD checks of the settings
// validator.
#include "settings/level_hrd_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "common/level_limits.h"
#include "validator_harness.h"

namespace {

using vh::Case;
using vh::E;

// With kRepair a finding also corrects the offending field; without it the record keeps the bad
// value. With kDerive the checks name the level that the settings need, and adding kRepair raises
// level_id to it instead of cutting the settings down.
constexpr uint32_t kRepair = kCheckRepair;
constexpr uint32_t kDerive = kCheckDeriveLevel;

// Rates and buffer sizes are in units of 1000 bits, and the frame size and picture buffer are in
// macroblocks. The tests below convert them to the units of the tables under test.
struct FileLevel {
  int mbps, fs, dpb_mbs, br, cpb, vmv_max;
};

// Table A-1 rows by level_idc, level 1b under 16.
std::map<int, FileLevel> read_levels() {
  std::map<int, FileLevel> levels;
  std::ifstream in(std::string(ENC_AVC_H264_TABLES_DIR) + "/levels.txt");
  // This has to be EXPECT, because ASSERT returns without a value and can't be used in a function
  // that returns a map. If the file can't be opened the map comes back empty, and the later
  // levels.at calls throw.
  EXPECT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    std::string kind;
    is >> kind;
    if (kind != "level") continue;
    // Extraction goes by position, so the columns that aren't kept still need a variable to read
    // them past.
    int idc, cs3, vmv_min, min_cr, mvs;
    FileLevel l{};
    is >> idc >> cs3 >> l.mbps >> l.fs >> l.dpb_mbs >> l.br >> l.cpb >> vmv_min >> l.vmv_max >> min_cr >> mvs;
    // Rows with cs3 set are skipped, so one that shares its idc with an ordinary level can't
    // overwrite that level's entry. Level 1b is taken from the row with idc 9.
    if (cs3 == 0) levels[idc == 9 ? 16 : idc] = l;
  }
  return levels;
}

TEST(LevelTables, ValuesFromTableA1) {
  const auto levels = read_levels();
  const char* fields[5] = {"bit_rate", "max_bit_rate", "bit_rate_buffer_size", "max_dpb", "search_range"};
  // This is the order of the table rows, not numeric order: 16 is level 1b and sits between 1.0
  // and 1.1.
  const int order[16] = {10, 16, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};
  // The index runs on across all fields, so the table must hold 5 blocks of 16 rows with no gaps.
  int i = 0;
  for (const char* field : fields) {
    for (const int level : order) {
      const LevelValueRow& r = LevelValueTable[i++];
      SCOPED_TRACE(std::string(field) + " " + std::to_string(level));
      // The key, level and field are asserted, because after one misplaced row every later
      // comparison would be against the wrong entry.
      ASSERT_STREQ(r.level_key, "level_id");
      ASSERT_EQ(r.level, level);
      ASSERT_STREQ(r.field, field);
      const FileLevel& f = levels.at(level);
      const std::string name = field;
      int32_t want;
      if (name == "bit_rate" || name == "max_bit_rate") {
        want = f.br * 1000;
      } else if (name == "bit_rate_buffer_size") {
        // The file counts 1000 bits and the table counts bytes: 10000 at level 3 becomes 1250000.
        want = f.cpb * 1000 / 8;
      } else if (name == "max_dpb") {
        // Level 4.2 keeps the buffer of levels 4 and 4.1.
        want = level == 42 ? 12582912 : f.dpb_mbs * 384;
      } else {
        want = f.vmv_max / 4;
      }
      EXPECT_EQ(r.value, want);
    }
  }
  // The row after the counted ones has a null field, which marks the end for loops that don't use
  // the count.
  EXPECT_EQ(LevelValueTable[kLevelValueRows].field, nullptr);
}

TEST(LevelTables, FrameRatesFromTableA1) {
  const auto levels = read_levels();
  // Sizes are in macroblocks and must stay ascending, because the loop below stops at the first
  // one that exceeds the level's frame size.
  const int sizes[30] = {48,   99,   300,  330,  396,  660,  792,  1200,  1320,  1350,  1584,  1620,  1900,  3072,  3600,
                         3680, 4800, 5120, 5280, 6336, 7500, 8160, 8192, 8704, 12288, 19200, 21696, 22080, 32768, 36864};
  // These entries don't follow the formula below. Level 4 at 3680 macroblocks would give 245760 /
  // 3680 = 66.78, rounded to 66.8, but the table holds 66.82.
  const std::map<std::pair<int, int>, double> deviating = {
      {{40, 3680}, 66.82}, {{41, 3680}, 66.82}, {{42, 3072}, 172.0}, {{42, 3680}, 142.0}, {{50, 3680}, 160.24}};
  size_t i = 0;
  for (const LevelLimits& l : LevelLimitTable) {
    const FileLevel& f = levels.at(l.level_idc);
    for (const int size : sizes) {
      if (size > f.fs) break;
      const LevelFrameRateRow& r = LevelFrameRateTable[i++];
      SCOPED_TRACE(std::to_string(l.level_idc) + " " + std::to_string(size));
      EXPECT_STREQ(r.level_key, "level_id");
      EXPECT_STREQ(r.size_key, "frame_size");
      EXPECT_STREQ(r.rate_key, "frame_rate");
      EXPECT_EQ(r.level, l.level_idc);
      EXPECT_EQ(r.max_size, size);
      // The expected rate is macroblocks per second over frame size, rounded to one decimal and
      // capped at 172. Level 1.1 with 48 macroblocks gives 3000 / 48 = 62.5.
      const auto d = deviating.find({l.level_idc, size});
      const double want =
          d != deviating.end() ? d->second : std::min(172.0, std::round(f.mbps * 10.0 / size) / 10.0);
      // Exact comparison works because a whole number divided by 10.0 rounds to the same double as
      // the decimal literal.
      EXPECT_EQ(r.max_rate, want);
    }
  }
  // Every row must have been visited, so surplus rows at the end of the table fail here.
  EXPECT_EQ(i, static_cast<size_t>(kLevelFrameRateRows));
  EXPECT_EQ(LevelFrameRateTable[kLevelFrameRateRows].level_key, nullptr);
}

TEST(LevelTables, UtilityFunctions) {
  EXPECT_EQ(val_bit_length(0), 0u);
  EXPECT_EQ(val_bit_length(1), 1u);
  EXPECT_EQ(val_bit_length(255), 8u);
  EXPECT_EQ(val_bit_length(256), 9u);
  EXPECT_EQ(val_bit_length(0xFFFFFFFFu), 32u);
  // bit_rate_scale and cpb_size_scale that fit the 16-bit HRD fields.
  EXPECT_EQ(val_hrd_scale_shift(5000000, 32, 6), 1u);
  // The shift is the bit length less the third argument less 16, and not below 0. 4000000 has 22
  // bits, so 22 - 6 - 16 = 0, while 5000000 has 23 and needs 1.
  EXPECT_EQ(val_hrd_scale_shift(4000000, 32, 6), 0u);
  EXPECT_EQ(val_hrd_scale_shift(8000000, 32, 4), 3u);
  EXPECT_EQ(val_hrd_scale_shift(0, 32, 4), 0u);
  EXPECT_EQ(val_hrd_scale_shift(0xFFFFFFFFu, 32, 6), 10u);
  // 1080 lines need 67.5 macroblock rows, rounded up to 68, and 120 x 68 = 8160.
  EXPECT_EQ(val_frame_mbs(1920, 1080, 0), 8160);
  EXPECT_EQ(val_frame_mbs(1920, 1080, 1), 8160);
  EXPECT_EQ(val_frame_mbs(720, 480, 1), 1350);
  // Interlaced pictures round up to whole pairs of rows. 720 lines are 45 rows, which become 46,
  // so 80 x 46 = 3680 instead of 3600.
  EXPECT_EQ(val_frame_mbs(1280, 720, 1), 3680);
  EXPECT_EQ(val_frame_mb_rows(1080, 0), 68);
  EXPECT_EQ(val_frame_mb_rows(720, 2), 46);
  // The order is twice the level number, except that level 1b takes 21 to fall between 1.0 at 20
  // and 1.1 at 22. Comparing raw level numbers would put 1b above 1.1.
  EXPECT_EQ(val_level_order(10), 20);
  EXPECT_EQ(val_level_order(16), 21);
  EXPECT_EQ(val_level_order(11), 22);
  // Bit rates scaled by the profile's NAL or VCL factor; other fields as they stand.
  EXPECT_EQ(val_level_value(0, 30, "bit_rate", 0), 12000000);
  EXPECT_EQ(val_level_value(3, 30, "max_bit_rate", 1), 12500000);
  EXPECT_EQ(val_level_value(5, 40, "bit_rate", 0), 96000000);
  // Profile 9 lies outside the seven with rate factors, so the table's 10000000 comes back
  // unscaled.
  EXPECT_EQ(val_level_value(9, 30, "bit_rate", 1), 10000000);
  EXPECT_EQ(val_level_value(3, 30, "search_range", 0), 255);
  // Level 3.3 isn't in the table, and a failed lookup gives 0.
  EXPECT_EQ(val_level_value(1, 33, "bit_rate", 0), 0);
  // Level 4 holds 25000 x 1000 / 8 = 3125000 bytes, and the factor 1.5 makes 4687500.
  EXPECT_EQ(val_level_cpb_size(3, 40), 4687500);
  EXPECT_EQ(val_level_max_dpb(1, 42), 12582912);
  // Four frames of 8160 macroblocks take 12533760 bytes, just under the 12582912 of level 4.
  EXPECT_EQ(val_find_min_level_dpb(1, 4 * 8160 * 384), 40);
  EXPECT_EQ(val_find_min_level_dpb(1, 152064), 10);
  // One byte more than level 5.1 holds, so no level fits and the result is 0.
  EXPECT_EQ(val_find_min_level_dpb(1, 70778881), 0);
  // The rate factors by profile_id are Table A-2's per mille factors of the profiles in order.
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(ProfileRateFactors.nal[i], CpbBrFactorTable[i].nal_factor / 1000.0);
    EXPECT_DOUBLE_EQ(ProfileRateFactors.vcl[i], CpbBrFactorTable[i].vcl_factor / 1000.0);
  }
}

// The three fields are set together because they describe one rate: 27000000 / 450000 is 60. A
// time base that disagrees would make the case about something else.
void set_rate(EncoderSettings& s, double rate, int32_t time_scale, int32_t num_units_in_tick) {
  s.frame_rate = rate;
  s.time_scale = time_scale;
  s.num_units_in_tick = num_units_in_tick;
}

// The picture has 80 x 45 = 3600 macroblocks. Level 3.1 accepts that size up to 108000 / 3600 = 30
// frames per second, so there the rate is lowered. Level 3.0 stops at 1620 macroblocks, so there
// the size is lowered, to 848x480 with 53 x 30 = 1590.
void hd720(EncoderSettings& s, int32_t level, double rate, int32_t ticks) {
  s.level_id = level;
  s.def_horizontal_size = 1280;
  s.def_vertical_size = 720;
  set_rate(s, rate, 27000000, ticks);
}

// The limits on bit rate and CPB size are applied only with this switch on, so the cases about
// them have to call it.
void with_hrd(EncoderSettings& s) { s.hrd_maintain = 1; }

TEST(LevelChecks, GivenLevel) {
  // Limits are the table values times the profile's factor. At level 3.0 the base profile allows
  // 10000000 x 1.2 = 12000000 bits per second and 1250000 x 1.2 = 1500000 bytes of CPB. The
  // message gives the CPB limit in bytes even when the field counts bits, and the repair then
  // stores 12000000.
  const Case cases[] = {
      {"undefined level", [](EncoderSettings& s) { s.level_id = 33; }, 0,
       {E("C016:H.264 Validation Error: Level 3.3 is undefined.")}, 1, {{&EncoderSettings::level_id, 33}}},
      {"level 0 is undefined; repair sets 3.1", [](EncoderSettings& s) { s.level_id = 0; }, kRepair,
       {E("C016:H.264 Validation Error: Level 0.0 is undefined.")}, 1, {{&EncoderSettings::level_id, 31}}},
      {"search range above the level's", [](EncoderSettings& s) { s.search_range = 400; }, kRepair,
       {E("C018:H.264 Validation Error: Level 3.0 does not allow search_range to be greater than 306.")}, 1,
       {{&EncoderSettings::search_range, 306}}},
      {"peak rate above the level's with HRD",
       [](EncoderSettings& s) { with_hrd(s); s.bit_rate = 3000000; s.max_bit_rate = 12800000; }, kRepair,
       {E("C018:H.264 Validation Error: Level 3.0 does not allow max_bit_rate to be greater than 12000000.")}, 1,
       {{&EncoderSettings::max_bit_rate, 12000000}}},
      {"rates not checked without HRD", [](EncoderSettings& s) { s.bit_rate = 3000000; s.max_bit_rate = 12800000; },
       0, {}, 0},
      {"CPB in bytes above the level's", [](EncoderSettings& s) { with_hrd(s); s.bit_rate_buffer_size = 2000000; },
       kRepair,
       {E("C018:H.264 Validation Error: Level 3.0 does not allow bit_rate_buffer_size to be greater than 1500000.")},
       1, {{&EncoderSettings::bit_rate_buffer_size, 1500000}}},
      {"CPB in bits keeps whole bytes, without a finding",
       [](EncoderSettings& s) { with_hrd(s); s.vbv_buffer_units = 1; s.bit_rate_buffer_size = 1000003; }, 0, {}, 0,
       {{&EncoderSettings::bit_rate_buffer_size, 1000000}}},
      {"CPB in bits above the level's, repaired in bits",
       [](EncoderSettings& s) { with_hrd(s); s.vbv_buffer_units = 1; s.bit_rate_buffer_size = 16000000; }, kRepair,
       {E("C018:H.264 Validation Error: Level 3.0 does not allow bit_rate_buffer_size to be greater than 1500000.")},
       1, {{&EncoderSettings::bit_rate_buffer_size, 12000000}}},
      {"3.1 at 1280x720, 60 frames per second: the rate of the size's band",
       [](EncoderSettings& s) { hd720(s, 31, 60.0, 450000); }, kRepair,
       {E("C023:H.264 Validation Error: Level 3.1 does not allow frame_rate to be greater than 30.00 for current "
          "resolution.")},
       1, {{&EncoderSettings::def_horizontal_size, 1280}}, 30.0},
      {"3.0 at 1280x720, 25 frames per second: the size of the rate's band",
       [](EncoderSettings& s) { hd720(s, 30, 25.0, 1080000); }, kRepair,
       {E("C025:H.264 Validation Error: Level 3.0 does not allow frame_size to be greater than 1620 for current "
          "framerate.")},
       1, {{&EncoderSettings::def_horizontal_size, 848}, {&EncoderSettings::def_vertical_size, 480}}, 25.0},
      {"3.0 at 1280x720, 25 frames per second, not repaired",
       [](EncoderSettings& s) { hd720(s, 30, 25.0, 1080000); }, 0,
       {E("C025:H.264 Validation Error: Level 3.0 does not allow frame_size to be greater than 1620 for current "
          "framerate.")},
       1, {{&EncoderSettings::def_horizontal_size, 1280}, {&EncoderSettings::def_vertical_size, 720}}},
      {"3.0 at 1280x720, 60 frames per second: beyond every row",
       [](EncoderSettings& s) { hd720(s, 30, 60.0, 450000); }, kRepair,
       {E("C018:H.264 Validation Error: Level 3.0 does not allow frame_size to be greater than 1620.")}, 1,
       {{&EncoderSettings::def_horizontal_size, 848}, {&EncoderSettings::def_vertical_size, 480}}, 60.0},
      {"a picture in the first band of a level",
       [](EncoderSettings& s) {
         s.level_id = 11;
         // 128x96 is 8 x 6 = 48 macroblocks, the smallest band, where level 1.1 allows 3000 / 48 =
         // 62.5 frames per second.
         s.def_horizontal_size = 128;
         s.def_vertical_size = 96;
         set_rate(s, 70.0, 27000000, 385714);
       },
       kRepair,
       {E("C023:H.264 Validation Error: Level 1.1 does not allow frame_rate to be greater than 62.50 for current "
          "resolution.")},
       1, {}, 62.5},
      {"reference frames above the level's buffer", [](EncoderSettings& s) { s.num_reference_frames = 6; }, kRepair,
       {E("C036:H.264 Validation Error: num_ref_frames must be in range 0..5.")}, 1,
       {{&EncoderSettings::num_reference_frames, 5}}},
      {"pyramid takes one reference from the buffer",
       [](EncoderSettings& s) {
         // Five references pass without the pyramid, as the range 0..5 in the case above shows, so
         // the finding here comes from the frame that the pyramid takes.
         s.num_reference_frames = 5;
         s.b_slice_pyramid = 1;
         s.reordering_delay = 4;
       },
       0, {E("C036:H.264 Validation Error: num_ref_frames must be in range 0..4.")}, 1},
      {"field coding at Main level 2",
       [](EncoderSettings& s) {
         s.level_id = 20;
         // 352x288 is 396 macroblocks, exactly the largest frame of level 2, so the size adds no
         // finding of its own and only interlace_mode is reported.
         s.def_horizontal_size = 352;
         s.def_vertical_size = 288;
         s.interlace_mode = 1;
         s.frame_mbs_mode = 1;
       },
       kRepair, {E("C020:H.264 Validation Error: interlace_mode must be 0 for Main Level 2.0.")}, 1,
       {{&EncoderSettings::interlace_mode, 0}}},
      {"field coding at High10 level 2: no rule",
       [](EncoderSettings& s) {
         // The profile is the only difference from the case above, which ties the interlace rule
         // to the profile as well as the level.
         s.profile_id = 4;
         s.level_id = 20;
         s.def_horizontal_size = 352;
         s.def_vertical_size = 288;
         s.interlace_mode = 1;
         s.frame_mbs_mode = 1;
       },
       0, {}, 0},
  };
  for (const Case& c : cases) vh::expect_case(c);
}

TEST(LevelChecks, DerivedLevel) {
  // 1920x1080 is 8160 macroblocks, or 204000 per second at 25, which level 4.0 is the first to
  // allow.
  const auto hd1080 = [](EncoderSettings& s) {
    s.def_horizontal_size = 1920;
    s.def_vertical_size = 1080;
  };
  // In the first case the level stays at 3.0, so the picture buffer check fails as well and adds
  // C040. With repair the level is already 4.0 when that check runs, and only C024 is left. The
  // checks therefore depend on their order.
  const Case cases[] = {
      {"1920x1080 at 25 needs level 4.0", hd1080, kDerive,
       {E("C024:H.264 Validation Error: Level 3.0 does not allow given frame_size and frame_rate. Level must be 4.0 "
          "at least."),
        E("C040:H.264 Validation Error: Level must be 3.1 to allow this configuration (gop structure, "
          "num_ref_frames).")},
       2, {{&EncoderSettings::level_id, 30}}},
      {"1920x1080 at 25 raised to level 4.0", hd1080, kDerive | kRepair,
       {E("C024:H.264 Validation Error: Level 3.0 does not allow given frame_size and frame_rate. Level must be 4.0 "
          "at least.")},
       1, {{&EncoderSettings::level_id, 40}}},
      {"automatic level reports nothing",
       [&](EncoderSettings& s) { hd1080(s); s.level_id = 100; s.search_range = 700; s.num_reference_frames = 16; }, 0,
       {}, 0, {{&EncoderSettings::level_id, 100}}},
      {"level 1b below 1.1 by order", [](EncoderSettings& s) {
         // Level 1b is stored as 16 and printed as 1.6. 176x144 at 25 needs 99 x 25 = 2475
         // macroblocks per second, more than the 1485 of level 1b but within the 3000 of 1.1.
         // Moving from 16 to 11 is a raise by val_level_order, though the number gets smaller.
         s.level_id = 16;
         s.def_horizontal_size = 176;
         s.def_vertical_size = 144;
       },
       kDerive | kRepair,
       {E("C024:H.264 Validation Error: Level 1.6 does not allow given frame_size and frame_rate. Level must be 1.1 "
          "at least.")},
       1, {{&EncoderSettings::level_id, 11}}},
      {"level 1b below 1.1 for the bit rates",
       [](EncoderSettings& s) {
         s.level_id = 16;
         // 48 macroblocks at 15 frames are 720 per second, which level 1b allows, so the only
         // findings are about bit rates.
         s.def_horizontal_size = 128;
         s.def_vertical_size = 96;
         set_rate(s, 15.0, 27000000, 1800000);
         with_hrd(s);
         // Level 1b allows 128000 x 1.2 = 153600 bits per second and level 1.1 allows 192000 x 1.2
         // = 230400, so 200000 needs 1.1.
         s.bit_rate = 200000;
         s.max_bit_rate = 200000;
         s.bit_rate_buffer_size = 40000;
       },
       kDerive,
       {E("C022:H.264 Validation Error: Level 1.6 does not allow given bit_rate. Level must be 1.1."),
        E("C022:H.264 Validation Error: Level 1.6 does not allow given max_bit_rate. Level must be 1.1.")},
       2},
      {"search range beyond every level", [](EncoderSettings& s) { s.search_range = 700; }, kDerive | kRepair,
       {E("C022:H.264 Validation Error: Level 3.0 does not allow given search_range. Level must be 5.1.")}, 1,
       {{&EncoderSettings::level_id, 51}}},
      {"decoded picture buffer needs level 3.1",
       [](EncoderSettings& s) { s.num_reference_frames = 6; }, kDerive | kRepair,
       {E("C040:H.264 Validation Error: Level must be 3.1 to allow this configuration (gop structure, "
          "num_ref_frames).")},
       1, {{&EncoderSettings::level_id, 31}}},
      {"a buffer no level holds is not reported, even below every level",
       [](EncoderSettings& s) {
         // A negative level is below every row, so each check that looks for a minimum has to name
         // one.
         s.level_id = -10;
         // 4096x2304 is 256 x 144 = 36864 macroblocks, the largest frame of level 5.1.
         s.def_horizontal_size = 4096;
         s.def_vertical_size = 2304;
         // Sixteen such frames take 226492416 bytes against the 70778880 of level 5.1. The lookup
         // finds no level and gives 0, and a message naming level 0 would be no use, so no C040 is
         // expected.
         s.num_reference_frames = 16;
       },
       kDerive,
       {E("C016:H.264 Validation Error: Level -1.0 is undefined."),
        E("C024:H.264 Validation Error: Level -1.0 does not allow given frame_size and frame_rate. Level must be 5.1 "
          "at least."),
        E("C022:H.264 Validation Error: Level -1.0 does not allow given search_range. Level must be 1.0.")},
       3, {{&EncoderSettings::level_id, -10}}},
  };
  for (const Case& c : cases) vh::expect_case(c);
}

TEST(HrdChecks, CapacityAndValueGrid) {
  // Three frames at 4000000 bits per second and 25 frames per second are 480000 bits, or 60000
  // bytes. The tolerance of 1/32 is 15000 bits: 58750 bytes are 470000 bits, only 10000 short, and
  // pass.
  const Case cases[] = {
      {"CPB too small for three frames", [](EncoderSettings& s) { with_hrd(s); s.bit_rate_buffer_size = 20000; },
       kRepair,
       {E("C056:H.264 Validation Error: Illegal bit rate, frame rate and CPB size combination. CPB should be able to "
          "hold at least 3 frames (480000 bits).")},
       1, {{&EncoderSettings::bit_rate_buffer_size, 60000}}},
      {"a shortfall below 1/32 is tolerated",
       [](EncoderSettings& s) { with_hrd(s); s.bit_rate_buffer_size = 58750; }, 0, {}, 0},
      {"1000000 bytes hold three frames at 8 Mbit/s",
       [](EncoderSettings& s) { with_hrd(s); s.max_bit_rate = 8000000; }, 0, {}, 0},
      {"CPB capacity not checked for constant QP",
       [](EncoderSettings& s) { with_hrd(s); s.bit_rate_mode = 1; s.bit_rate_buffer_size = 20000; }, 0, {}, 0},
      {"CBR rate off the grid",
       [](EncoderSettings& s) {
         with_hrd(s);
         s.bit_rate_mode = 0;
         // Without a given scale the shift for 5000000 is 1, so rates move in steps of 64 << 1 =
         // 128. 5000000 / 128 is 39062.5, and rounding down gives 39062 x 128 = 4999936. In CBR
         // the average and the peak are both set to it.
         s.bit_rate = 5000000;
         s.max_bit_rate = 5000000;
       },
       kRepair, {E("C043:H.264 Validation Error: bit rate value does not match HRD model. Should be 4999936.")}, 1,
       {{&EncoderSettings::bit_rate, 4999936}, {&EncoderSettings::max_bit_rate, 4999936}}},
      {"VBR peak off the grid of a given scale",
       [](EncoderSettings& s) {
         with_hrd(s);
         s.bit_rate = 3000000;
         s.max_bit_rate = 5000000;
         // Scale 3 makes the step 64 << 3 = 512, and 9765 x 512 = 4999680. The average is below
         // that, so it stays.
         s.bit_rate_scale = 3;
       },
       kRepair, {E("C043:H.264 Validation Error: bit rate value does not match HRD model. Should be 4999680.")}, 1,
       {{&EncoderSettings::bit_rate, 3000000}, {&EncoderSettings::max_bit_rate, 4999680}}},
      {"VBR repair lowers the average to the peak",
       [](EncoderSettings& s) {
         with_hrd(s);
         // The average lies between the repaired peak and the old one, so it has to come down too,
         // or it would exceed the peak.
         s.bit_rate = 4999990;
         s.max_bit_rate = 5000000;
       },
       kRepair, {E("C043:H.264 Validation Error: bit rate value does not match HRD model. Should be 4999936.")}, 1,
       {{&EncoderSettings::bit_rate, 4999936}, {&EncoderSettings::max_bit_rate, 4999936}}},
      {"bit_rate_scale beyond the 4-bit field counts as 15",
       [](EncoderSettings& s) {
         with_hrd(s);
         s.bit_rate = 3000000;
         s.max_bit_rate = 5000000;
         // With 15 the step is 64 << 15 = 2097152, and 5000000 holds two of them, 4194304.
         s.bit_rate_scale = 40;
       },
       0, {E("C043:H.264 Validation Error: bit rate value does not match HRD model. Should be 4194304.")}, 1},
      {"CPB size off the grid", [](EncoderSettings& s) { with_hrd(s); s.bit_rate_buffer_size = 1000001; }, kRepair,
       {E("C044:H.264 Validation Error: bit rate buffer size value does not match HRD model. Should be 1000000.")}, 1,
       {{&EncoderSettings::bit_rate_buffer_size, 1000000}}},
      {"CPB size in bits off the grid of a given scale",
       [](EncoderSettings& s) {
         with_hrd(s);
         s.vbv_buffer_units = 1;
         s.bit_rate_buffer_size = 8000000;
         // Scale 6 makes the CPB step 16 << 6 = 1024 bits, so 8000000 falls to 7812 x 1024 =
         // 7999488. The field counts bits here, so the repair is stored without dividing by 8.
         s.cpb_size_scale = 6;
       },
       kRepair,
       {E("C044:H.264 Validation Error: bit rate buffer size value does not match HRD model. Should be 7999488.")}, 1,
       {{&EncoderSettings::bit_rate_buffer_size, 7999488}}},
  };
  for (const Case& c : cases) vh::expect_case(c);
}

}  // namespace
