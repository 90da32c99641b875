// Profile field rules, pair rules and ratio rules of the settings validator, through the whole
// check: messages in order, error count, result and repaired fields.
#include "settings/profile_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "validator_harness.h"

namespace {

using vh::Case;
using vh::E;

// Passed as the flags of a case. With it the validator writes corrected values into the record;
// with 0 it reports, although a few fields are changed even then, as the size and time base cases
// show.
constexpr uint32_t kRepair = kCheckRepair;

// The clean record made Baseline-compatible (profile_id set by the case).
void baseline_gop(EncoderSettings& s) {
  // B slices, CABAC and a longer reordering delay do not fit Baseline. Setting all three here
  // leaves a case with only the finding that it is about.
  s.reordering_delay = 1;
  s.use_b_slices = 0;
  s.entropy_coding_mode = 0;
}

// Each case breaks the clean record in one respect, runs the whole check and compares the
// messages, their number and the fields afterwards. Because the complete message list is compared,
// an edit that disturbs a second rule has to list that finding too.
TEST(ProfileFieldRules, FindingsRepairsAndOverrides) {
  // A case holds a name, the edit, the flags, the expected messages in order, the error count and
  // the fields to look at afterwards. Range repairs go to the nearer bound: quant_pB 52 becomes 51
  // and an offset of -7 becomes -6. Rows that demand one value put that value in. Profile numbers
  // without rows of their own, such as 2 and 9, are judged as Baseline and repaired to 0. A
  // clamped height of 2304 is still too much for the level, hence three errors in that case.
  const Case cases[] = {
      {"profile_id 2 is judged by the Baseline rows",
       [](EncoderSettings& s) { baseline_gop(s); s.profile_id = 2; }, 0,
       {E("C012:H.264 Validation Error: In 'Baseline' profile,'profile_id' must be 0.")}, 1,
       {{&EncoderSettings::profile_id, 2}}},
      {"profile_id 2 repaired to 0",
       [](EncoderSettings& s) { baseline_gop(s); s.profile_id = 2; }, kRepair,
       {E("C012:H.264 Validation Error: In 'Baseline' profile,'profile_id' must be 0.")}, 1,
       {{&EncoderSettings::profile_id, 0}}},
      {"profile_id 9 is judged by the Baseline rows",
       [](EncoderSettings& s) { baseline_gop(s); s.profile_id = 9; }, kRepair,
       {E("C012:H.264 Validation Error: In 'Baseline' profile,'profile_id' must be 0.")}, 1,
       {{&EncoderSettings::profile_id, 0}}},
      {"High10 reordering_delay 0",
       [](EncoderSettings& s) { s.profile_id = 4; s.reordering_delay = 0; }, 0,
       {E("C011:H.264 Validation Error: In 'High10' profile, 'reordering_delay' must be in the range [1, 11].")}, 1,
       {{&EncoderSettings::reordering_delay, 0}}},
      {"High10 reordering_delay 0 repaired to 1",
       [](EncoderSettings& s) { s.profile_id = 4; s.reordering_delay = 0; }, kRepair,
       {E("C011:H.264 Validation Error: In 'High10' profile, 'reordering_delay' must be in the range [1, 11].")}, 1,
       {{&EncoderSettings::reordering_delay, 1}}},
      {"High444 allows 4:4:4", [](EncoderSettings& s) { s.profile_id = 6; s.chroma_format = 4; }, 0, {}, 0,
       {{&EncoderSettings::chroma_format, 4}}},
      {"width 8 is clamped even without repair",
       [](EncoderSettings& s) { s.def_horizontal_size = 8; }, 0,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'def_horizontal_size' must be in the range [16, 4096].")},
       1, {{&EncoderSettings::def_horizontal_size, 16}}},
      {"height above the range is clamped even without repair",
       [](EncoderSettings& s) { s.def_vertical_size = 4000; }, 0,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'def_vertical_size' must be in the range [16, 2304]."),
        E("C025:H.264 Validation Error: Level 3.0 does not allow frame_size to be greater than 1620 for current "
          "framerate."),
        E("C036:H.264 Validation Error: num_ref_frames must be in range 0..1.")},
       3, {{&EncoderSettings::def_vertical_size, 2304}}},
      {"quant_pB above 51 repaired to max", [](EncoderSettings& s) { s.quant_pB = 52; }, kRepair,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'quant_pB' must be in the range [0, 51].")}, 1,
       {{&EncoderSettings::quant_pB, 51}}},
      {"deblocking offset below -6 repaired to min",
       [](EncoderSettings& s) { s.deblocking_alphaC0_offset = -7; }, kRepair,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'deblocking_alphaC0_offset' must be in the range [-6, "
          "6].")},
       1, {{&EncoderSettings::deblocking_alphaC0_offset, -6}}},
      {"Baseline needs one reference frame",
       [](EncoderSettings& s) { baseline_gop(s); s.profile_id = 0; s.num_reference_frames = 0; }, kRepair,
       {E("C011:H.264 Validation Error: In 'Baseline' profile, 'num_reference_frames' must be in the range [1, 16].")},
       1, {{&EncoderSettings::num_reference_frames, 1}}},
      {"Main needs two reference frames", [](EncoderSettings& s) { s.num_reference_frames = 1; }, kRepair,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'num_reference_frames' must be in the range [2, 16].")}, 1,
       {{&EncoderSettings::num_reference_frames, 2}}},
      {"High10 allows no reference frame", [](EncoderSettings& s) {
         s.profile_id = 4;
         s.num_reference_frames = 0;
         // With an IDR interval of 1 each picture is coded on its own, which is what makes zero
         // reference frames workable.
         s.idr_interval = 1;
       },
       0, {}, 0},
      {"Baseline forbids CABAC", [](EncoderSettings& s) { baseline_gop(s); s.profile_id = 0; s.entropy_coding_mode = 1; },
       kRepair, {E("C012:H.264 Validation Error: In 'Baseline' profile,'entropy_coding_mode' must be 0.")}, 1,
       {{&EncoderSettings::entropy_coding_mode, 0}}},
      {"Baseline forbids frame_mbs_mode 1",
       [](EncoderSettings& s) { baseline_gop(s); s.profile_id = 0; s.frame_mbs_mode = 1; }, kRepair,
       {E("C012:H.264 Validation Error: In 'Baseline' profile,'frame_mbs_mode' must be 0.")}, 1,
       {{&EncoderSettings::frame_mbs_mode, 0}}},
      {"Main has only 4:2:0", [](EncoderSettings& s) { s.chroma_format = 1; }, kRepair,
       {E("C012:H.264 Validation Error: In 'Main' profile,'chroma_format' must be 2.")}, 1,
       {{&EncoderSettings::chroma_format, 2}}},
      {"High has no 4:2:2", [](EncoderSettings& s) { s.profile_id = 3; s.chroma_format = 3; }, kRepair,
       {E("C011:H.264 Validation Error: In 'High' profile, 'chroma_format' must be in the range [1, 2].")}, 1,
       {{&EncoderSettings::chroma_format, 2}}},
      {"High422 has 4:2:2", [](EncoderSettings& s) { s.profile_id = 5; s.chroma_format = 3; }, 0, {}, 0},
      {"Main has 8-bit samples", [](EncoderSettings& s) { s.bit_depth_luma = 10; }, kRepair,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'bit_depth_luma' must be in the range [0, 8].")}, 1,
       {{&EncoderSettings::bit_depth_luma, 8}}},
      {"High10 has 10-bit samples",
       [](EncoderSettings& s) { s.profile_id = 4; s.bit_depth_luma = 10; s.bit_depth_chroma = 10; }, 0, {}, 0},
      {"High444 chroma depth above 10", [](EncoderSettings& s) { s.profile_id = 6; s.bit_depth_chroma = 12; }, kRepair,
       {E("C011:H.264 Validation Error: In 'High444' profile, 'bit_depth_chroma' must be in the range [0, 10].")}, 1,
       {{&EncoderSettings::bit_depth_chroma, 10}}},
      {"sample aspect ratio checked without a display aspect ratio",
       [](EncoderSettings& s) { s.sar_width = 0; s.sar_height = 2000; }, kRepair,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'sar_width' must be in the range [1, 1024]."),
        E("C011:H.264 Validation Error: In 'Main' profile, 'sar_height' must be in the range [1, 1024].")},
       2, {{&EncoderSettings::sar_width, 1}, {&EncoderSettings::sar_height, 1024}}},
      {"sample aspect ratio not checked with a display aspect ratio",
       [](EncoderSettings& s) { s.sar_width = 0; s.sar_height = 0; s.pic_ar_x = 16; s.pic_ar_y = 9; }, 0, {}, 0},
      {"video_format below -1", [](EncoderSettings& s) { s.video_format = -2; }, 0,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'video_format' must be in the range [-1, 5].")}, 1},
      {"time_scale 0 is reported; the frame rate rebuilds the time base",
       [](EncoderSettings& s) { s.time_scale = 0; }, 0,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'time_scale' must be in the range [1, 27000000].")}, 1,
       {{&EncoderSettings::time_scale, 27000000}, {&EncoderSettings::num_units_in_tick, 1080000}}},
      {"vcsd_sensibility above 100", [](EncoderSettings& s) { s.vcsd_sensibility = 101; }, kRepair,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'vcsd_sensibility' must be in the range [0, 100].")}, 1,
       {{&EncoderSettings::vcsd_sensibility, 100}}},
      {"Main has fixed_i_position rows", [](EncoderSettings& s) { s.fixed_i_position = 2; }, kRepair,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'fixed_i_position' must be in the range [0, 1].")}, 1,
       {{&EncoderSettings::fixed_i_position, 1}}},
      {"High10 has no fixed_i_position or isolated_gops rows",
       [](EncoderSettings& s) { s.profile_id = 4; s.fixed_i_position = 7; s.isolated_gops = -3; }, kRepair, {}, 0,
       {{&EncoderSettings::fixed_i_position, 7}, {&EncoderSettings::isolated_gops, -3}}},
      {"open rows accept any value",
       [](EncoderSettings& s) { s.me_weighted_p_mode = 99; s.bit_rate = -5; s.max_bit_rate = -7; }, 0, {}, 0},
      {"rules that are not consulted",
       [](EncoderSettings& s) { s.search_range = 4000; s.slice_mode = 5; s.cpu_opt = 9; s.num_threads = 99; }, 0,
       {E("C018:H.264 Validation Error: Level 3.0 does not allow search_range to be greater than 306.")}, 1},
      {"findings in rule order",
       [](EncoderSettings& s) { s.isolated_gops = 3; s.deblocking_beta_offset = 7; s.quant_pI = 60; s.max_l0_active = 32; },
       kRepair,
       {E("C011:H.264 Validation Error: In 'Main' profile, 'max_l0_active' must be in the range [0, 31]."),
        E("C011:H.264 Validation Error: In 'Main' profile, 'quant_pI' must be in the range [0, 51]."),
        E("C011:H.264 Validation Error: In 'Main' profile, 'deblocking_beta_offset' must be in the range [-6, 6]."),
        E("C011:H.264 Validation Error: In 'Main' profile, 'isolated_gops' must be in the range [0, 1].")},
       4,
       {{&EncoderSettings::max_l0_active, 31},
        {&EncoderSettings::quant_pI, 51},
        {&EncoderSettings::deblocking_beta_offset, 6},
        {&EncoderSettings::isolated_gops, 1}}},
  };
  // The cases are independent of one another, since each describes its own edit of the clean
  // record.
  for (const Case& c : cases) vh::expect_case(c);
}

// Interlaced coding in Baseline, Main and High requires B pictures that are not references and
// not in a pyramid; VBR with HRD bounds the average rate by the peak rate.
TEST(ProfilePairRules, PairsAndRatio) {
  // Sets both fields together, because interlaced coding goes with frame_mbs_mode 1 and a case
  // should fail on its pair rule and not on that combination. Mode 1 and mode 2 are both
  // interlaced; the pair message quotes whichever is set.
  const auto interlaced = [](EncoderSettings& s, int32_t mode) {
    s.interlace_mode = mode;
    s.frame_mbs_mode = 1;
  };
  // A pair repair changes the B-picture field and leaves interlace_mode as the host chose it. The
  // ratio repair lowers the average rate to the peak, here from 5000000 to 4000000, and does not
  // raise the peak. The cases without messages mark the limits of the rules: progressive video,
  // High10, no HRD, and constant bit rate. Lambdas with [&] refer to the helper above, so they
  // must run before this test body ends.
  const Case cases[] = {
      {"Main interlaced with reference B",
       [&](EncoderSettings& s) { interlaced(s, 1); s.b_slice_reference = 1; s.num_reference_frames = 3; }, 0,
       {E("C013:H.264 Validation Error: In 'Main' profile, 'b_slice_reference' must be 0 if 'interlace_mode' is 1.")},
       1, {{&EncoderSettings::b_slice_reference, 1}}},
      {"Main interlaced with reference B repaired",
       [&](EncoderSettings& s) { interlaced(s, 1); s.b_slice_reference = 1; s.num_reference_frames = 3; }, kRepair,
       {E("C013:H.264 Validation Error: In 'Main' profile, 'b_slice_reference' must be 0 if 'interlace_mode' is 1.")},
       1, {{&EncoderSettings::b_slice_reference, 0}}},
      {"High MBAFF with pyramid",
       [&](EncoderSettings& s) {
         // Profile 3 is High. Its pair rows work like those of Main, but the message names the
         // profile, so the expected text differs.
         s.profile_id = 3;
         interlaced(s, 2);
         s.b_slice_pyramid = 1;
         // The longer delay and the third reference frame give the pyramid what it needs, so that
         // the pair rule is the only one to report.
         s.reordering_delay = 4;
         s.num_reference_frames = 3;
       },
       kRepair,
       {E("C013:H.264 Validation Error: In 'High' profile, 'b_slice_pyramid' must be 0 if 'interlace_mode' is 2.")},
       1, {{&EncoderSettings::b_slice_pyramid, 0}}},
      {"High10 has no pair rows",
       [&](EncoderSettings& s) { s.profile_id = 4; interlaced(s, 1); s.b_slice_reference = 1; s.num_reference_frames = 3; },
       0, {}, 0},
      {"progressive Main allows reference B",
       [](EncoderSettings& s) { s.b_slice_reference = 1; s.num_reference_frames = 3; }, 0, {}, 0},
      {"VBR with HRD: average above peak",
       [](EncoderSettings& s) { s.hrd_maintain = 1; s.bit_rate = 5000000; }, kRepair,
       {E("C014:H.264 Validation Error: In 'Main' profile, 'bit_rate' must be in the range [0,'max_bit_rate'].")}, 1,
       {{&EncoderSettings::bit_rate, 4000000}}},
      {"VBR without HRD: no ratio rule", [](EncoderSettings& s) { s.bit_rate = 5000000; }, 0, {}, 0},
      {"CBR with HRD: no ratio rule",
       [](EncoderSettings& s) { s.hrd_maintain = 1; s.bit_rate_mode = 0; s.bit_rate = 2000000; s.max_bit_rate = 1000000; },
       0, {}, 0},
      {"High10 has no ratio row",
       [](EncoderSettings& s) { s.profile_id = 4; s.hrd_maintain = 1; s.bit_rate = 5000000; }, 0, {}, 0},
  };
  // Runs inside the scope of the helper that the cases captured by reference.
  for (const Case& c : cases) vh::expect_case(c);
}

// Checks the table itself, without a settings record: unique keys, usable ids, ordered bounds and
// the expected number of rows. A new row that repeats an existing profile and field fails here.
TEST(ProfileRuleTables, OneRowPerProfileAndField) {
  // Keys are strings and not the table's char pointers, so equal names count as duplicates even
  // when they are stored at different addresses.
  std::set<std::pair<std::string, std::string>> seen;
  int rows = 0;
  for (const ProfileFieldRule& r : ProfileRestrictionTable) {
    // A row with a null profile ends the table. It has to stay last, because rows after it would
    // not be counted or checked.
    if (r.profile == nullptr) break;
    ++rows;
    EXPECT_TRUE(seen.insert({r.profile, r.field}).second) << r.profile << " " << r.field;
    // The checker returns the id of the row that failed and 0 for no finding, so a row with id 0
    // could not report anything.
    EXPECT_NE(r.id, 0);
    // Open rows accept any value, so their bounds carry no meaning and need not be in order.
    if (r.def != kOpenRule) {
      EXPECT_LE(r.min, r.max) << r.profile << " " << r.field;
    }
  }
  // The constant must be kept in step with the table when rows are added or removed.
  EXPECT_EQ(rows, kProfileFieldRules);
  // High10 has no rows for these two fields, which is why the validator leaves values such as 7
  // and -3 alone in that profile. High422 below does have the isolated_gops row.
  EXPECT_EQ(seen.count({"High10", "fixed_i_position"}), 0u);
  EXPECT_EQ(seen.count({"High10", "isolated_gops"}), 0u);
  EXPECT_EQ(seen.count({"High422", "isolated_gops"}), 1u);
  // The profile names by profile_id.
  EXPECT_STREQ(val_profile_name(0), "Baseline");
  EXPECT_STREQ(val_profile_name(1), "Main");
  // Number 2 lies between valid profiles but has no rows of its own, so it takes the Baseline
  // name, as does -1 below. This is why messages about such a record speak of Baseline.
  EXPECT_STREQ(val_profile_name(2), "Baseline");
  EXPECT_STREQ(val_profile_name(3), "High");
  EXPECT_STREQ(val_profile_name(4), "High10");
  EXPECT_STREQ(val_profile_name(5), "High422");
  EXPECT_STREQ(val_profile_name(6), "High444");
  EXPECT_STREQ(val_profile_name(-1), "Baseline");
}

// A value equal to a row's default passes even outside the row's range; a table-checker
// finding returns the row id and is printed through the host's error printer.
TEST(ProfileRuleTables, CheckerResults) {
  // The captured messages are shared by the tests, so older ones must go before the full
  // comparison at the end.
  vh::captured().clear();
  int32_t v = 5;
  // The fourth argument asks for repair. The value 5 is above the row's range of 0 to 1, so the
  // call returns the row's id and writes the upper bound 1 into v.
  EXPECT_EQ(val_check_field_rule("High", "use_deblocking_filter", &v, true, vh::capture_resources), 10064);
  EXPECT_EQ(v, 1);
  v = 1;
  EXPECT_EQ(val_check_field_rule("high", "USE_DEBLOCKING_FILTER", &v, true, vh::capture_resources), 0)
      << "names compare without regard to case";
  v = 5;
  // A field without a row is no finding: the result is 0 and the value stays 5, even with repair
  // requested.
  EXPECT_EQ(val_check_field_rule("Main", "no_such_field", &v, true, vh::capture_resources), 0);
  EXPECT_EQ(v, 5);
  int32_t a = 2, b = 1;
  // Repair is off, so the call reports the conflict of interlace mode 2 with a pyramid and leaves
  // b at 1.
  EXPECT_EQ(val_check_pair_rule("Main", "interlace_mode", &a, "b_slice_pyramid", &b, false, vh::capture_resources),
            10006);
  EXPECT_EQ(b, 1);
  int32_t br = 7, mbr = 3;
  // With repair on, the average rate of 7 is cut to the peak of 3; the second value is the limit
  // and is only read.
  EXPECT_EQ(val_check_pair_rule("Baseline", "bit_rate", &br, "max_bit_rate", &mbr, true, vh::capture_resources),
            10020);
  EXPECT_EQ(br, 3);
  // Three messages for the five calls above, in call order. The two calls that returned 0 must not
  // print anything, so a stray message would make the lists differ.
  const std::vector<vh::Message> want = {
      E("C011:H.264 Validation Error: In 'High' profile, 'use_deblocking_filter' must be in the range [0, 1]."),
      E("C013:H.264 Validation Error: In 'Main' profile, 'b_slice_pyramid' must be 0 if 'interlace_mode' is 2."),
      E("C014:H.264 Validation Error: In 'Baseline' profile, 'bit_rate' must be in the range [0,'max_bit_rate'].")};
  EXPECT_EQ(vh::captured(), want);
}

}  // namespace
