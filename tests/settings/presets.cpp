// Presets: every preset's values after its CPB sizing, speed/quality level and HRD rounding, the
// intra-class format choice, preset ids and names, and that every preset validates clean.
#include "settings/presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>

#include "settings/level_hrd_checks.h"
#include "settings/settings_validator.h"
#include "settings/validator_harness.h"
#include "enc_avc.h"

namespace {

// The value is 30000/1001 up to the last digits of a double, which is also what 27000000/900900
// comes to. The tests compare frame_rate with EXPECT_EQ, an exact comparison, so shortening this
// literal to 29.97 would fail the rows that use it.
constexpr double kNtsc = 29.970029970029973;  // the presets' NTSC rate

// The memset clears padding and reserved bytes as well as the named fields. That matters twice:
// several tests compare whole records with memcmp, and the intra classes read size, rate and clock
// from the record before they fill it, so leftover stack bytes would change their result.
EncoderSettings zeroed() {
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  return s;
}

// One expected record. The pair of type and pal is the input, and the other members are what
// h264OutVideoDefaults must leave in a zeroed record.
struct PresetCase {
  int32_t type;
  int32_t pal;
  const char* name;
  // Profile is the number kept in profile_id, where 0 is Baseline, 1 Main, 3 High, 4 High10 and 5
  // High422. Level is ten times the level number, so 31 means level 3.1.
  int32_t profile, level, width, height;
  double frame_rate;
  // Dividing time_scale by ticks gives the frame rate, for example 27000000 / 1080000 = 25. Mode 0
  // is constant bit rate, 1 constant QP and 2 variable bit rate. The buffer is in bytes because
  // the presets leave vbv_buffer_units at 0. A non-zero interlace also implies frame_mbs_mode 1.
  int32_t time_scale, ticks, mode, bit_rate, max_bit_rate, buffer_bytes, interlace;
};

// Rates and CPB sizes as the HRD syntax carries them: VBR and CBR rates rounded up to their
// scale's grid (the hrd_maintain presets were already rounded down onto it by the repair of the
// speed/quality level), CPB sizes rounded down; the constant-QP intra classes keep their rates.
const PresetCase kPresets[] = {
      {0, 0, "H264 baseline NTSC video", 0, 31, 320, 240, 29.970029970029973, 27000000, 900900, 2, 600000, 1150016, 574992, 0},
      {1, 0, "H264 baseline VideoCD NTSC video", 0, 31, 352, 240, 29.970029970029973, 27000000, 900900, 2, 600000, 1150016, 574992, 0},
      {2, 0, "H264 main NTSC video", 1, 31, 704, 480, 29.970029970029973, 27000000, 900900, 2, 3000000, 8000000, 2099968, 0},
      {3, 0, "H264 main SuperVCD NTSC video", 1, 31, 480, 480, 29.970029970029973, 27000000, 900900, 2, 1150016, 2300032, 1149984, 1},
      {4, 0, "H264 main DVD NTSC video", 1, 31, 720, 480, 29.970029970029973, 27000000, 900900, 2, 3000000, 8000000, 2099968, 1},
      {5, 0, "H264 high NTSC video", 3, 41, 1920, 1080, 29.970029970029973, 27000000, 900900, 2, 6000000, 8000000, 4000000, 1},
      {6, 0, "H264 high DVD NTSC video", 3, 32, 720, 480, 29.970029970029973, 27000000, 900900, 2, 3000000, 8000000, 3749952, 1},
      {7, 0, "H264 high HD-DVD NTSC video", 3, 41, 1920, 1080, 29.970029970029973, 27000000, 900900, 2, 20000256, 24000000, 11718656, 1},
      {8, 0, "H264 high DVD NTSC video", 3, 32, 720, 480, 29.970029970029973, 27000000, 900900, 2, 8000000, 9999872, 1249984, 1},
      {9, 0, "H264 high HD-DVD NTSC video", 3, 41, 1920, 1080, 29.970029970029973, 27000000, 900900, 2, 20000256, 24000000, 3000000, 1},
      {10, 0, "H264 Sony PSP compatible NTSC video", 1, 13, 320, 240, 29.970029970029973, 27000000, 900900, 2, 700032, 768000, 96000, 0},
      {11, 0, "H264 high HDV HD1 NTSC video", 3, 41, 1280, 720, 29.970029970029973, 27000000, 900900, 2, 8000000, 8000000, 4000000, 0},
      {12, 0, "H264 high HDV HD2 NTSC video", 3, 41, 1920, 1080, 29.970029970029973, 27000000, 900900, 2, 10000128, 10000128, 4999936, 1},
      {13, 0, "H264 Apple iPod compatible NTSC video", 0, 13, 320, 240, 29.970029970029973, 27000000, 900900, 2, 600000, 768000, 300000, 0},
      {14, 0, "H264 high HD-DVD NTSC video", 3, 41, 1920, 1080, 29.970029970029973, 27000000, 900900, 2, 20000256, 20999680, 2624960, 1},
      {15, 0, "H264 Apple iPod compatible NTSC video", 0, 30, 640, 480, 29.970029970029973, 27000000, 900900, 2, 970048, 1200000, 600000, 0},
      {16, 0, "H264 1seg compatible video", 0, 12, 320, 240, 14.985014985014985, 15000, 1001, 0, 384000, 384000, 69332, 0},
      {17, 0, "H264 Intra High 10 NTSC video", 4, 40, 1440, 1080, 29.970029970029973, 27000000, 900900, 0, 53499904, 53499904, 11249920, 1},
      {18, 0, "H264 Intra Class 50", 4, 40, 1440, 1080, 29.970029970029973, 30000, 1001, 1, 53500000, 53500000, 11250000, 2},
      {19, 0, "H264 Intra Class 100", 5, 41, 1920, 1080, 29.970029970029973, 30000, 1001, 1, 111000000, 111000000, 37500000, 2},
      {20, 0, "H264 Sony PSP 480x270 compatible NTSC video", 1, 21, 480, 270, 29.970029970029973, 27000000, 900900, 2, 900032, 1000000, 125000, 0},
      {21, 0, "H264 Sony PSP 640x480 compatible NTSC video", 1, 30, 640, 480, 29.970029970029973, 27000000, 900900, 2, 2000000, 3000000, 375000, 0},
      {22, 0, "H264 DivX video", 3, 40, 1920, 1080, 29.970029970029973, 27000000, 900900, 2, 20000256, 29999616, 4687488, 0},
      {23, 0, "H264 Adobe Flash Low Resolution Web Content", 0, 31, 320, 240, 29.970029970029973, 27000000, 900900, 2, 300032, 400000, 199996, 0},
      {24, 0, "H264 Adobe Flash High Resolution Web Content", 1, 31, 640, 480, 29.970029970029973, 27000000, 900900, 2, 670016, 872000, 436000, 0},
      {64, 0, "H264 Redundant HD-DVD & BD-MV NTSC video", 3, 41, 1920, 1080, 29.970029970029973, 27000000, 900900, 2, 20000256, 24000000, 11718656, 1},
      {0, 1, "H264 baseline PAL video", 0, 31, 320, 240, 25, 27000000, 1080000, 2, 600000, 1150016, 574992, 0},
      {1, 1, "H264 baseline VideoCD PAL video", 0, 31, 352, 288, 25, 27000000, 1080000, 2, 600000, 1150016, 574992, 0},
      {2, 1, "H264 main PAL video", 1, 31, 704, 576, 25, 27000000, 1080000, 2, 3000000, 8000000, 2099968, 0},
      {3, 1, "H264 main SuperVCD PAL video", 1, 31, 480, 576, 25, 27000000, 1080000, 2, 1150016, 2300032, 1149984, 1},
      {4, 1, "H264 main DVD PAL video", 1, 31, 720, 576, 25, 27000000, 1080000, 2, 3000000, 8000000, 2099968, 1},
      {5, 1, "H264 high PAL video", 3, 41, 1920, 1080, 25, 27000000, 1080000, 2, 6000000, 8000000, 4000000, 1},
      {6, 1, "H264 high DVD PAL video", 3, 32, 720, 576, 25, 27000000, 1080000, 2, 3000000, 8000000, 3749952, 1},
      {7, 1, "H264 high HD-DVD PAL video", 3, 41, 1920, 1080, 25, 27000000, 1080000, 2, 20000256, 24000000, 11718656, 1},
      {8, 1, "H264 high DVD PAL video", 3, 32, 720, 576, 25, 27000000, 1080000, 2, 8000000, 9999872, 1249984, 1},
      {9, 1, "H264 high HD-DVD PAL video", 3, 41, 1920, 1080, 25, 27000000, 1080000, 2, 20000256, 24000000, 3000000, 1},
      {10, 1, "H264 Sony PSP compatible PAL video", 1, 13, 320, 240, 25, 27000000, 1080000, 2, 700032, 768000, 96000, 0},
      {11, 1, "H264 high HDV HD1 PAL video", 3, 41, 1280, 720, 25, 27000000, 1080000, 2, 8000000, 8000000, 4000000, 0},
      {12, 1, "H264 high HDV HD2 PAL video", 3, 41, 1920, 1080, 25, 27000000, 1080000, 2, 10000128, 10000128, 4999936, 1},
      {13, 1, "H264 Apple iPod compatible PAL video", 0, 13, 320, 240, 25, 27000000, 1080000, 2, 600000, 768000, 300000, 0},
      {14, 1, "H264 high HD-DVD PAL video", 3, 41, 1920, 1080, 25, 27000000, 1080000, 2, 20000256, 20999680, 2624960, 1},
      {15, 1, "H264 Apple iPod compatible PAL video", 0, 30, 640, 480, 25, 27000000, 1080000, 2, 970048, 1200000, 600000, 0},
      {16, 1, "H264 1seg compatible video", 0, 12, 320, 240, 14.985014985014985, 15000, 1001, 0, 384000, 384000, 69332, 0},
      {17, 1, "H264 Intra High 10 PAL video", 4, 40, 1440, 1080, 25, 27000000, 1080000, 0, 54299648, 54299648, 11249920, 1},
      {18, 1, "H264 Intra Class 50", 4, 40, 1440, 1080, 25, 25, 1, 1, 54300000, 54300000, 11250000, 2},
      {19, 1, "H264 Intra Class 100", 5, 41, 1920, 1080, 25, 25, 1, 1, 111800000, 111800000, 37500000, 2},
      {20, 1, "H264 Sony PSP 480x270 compatible PAL video", 1, 21, 480, 270, 25, 27000000, 1080000, 2, 900032, 1000000, 125000, 0},
      {21, 1, "H264 Sony PSP 640x480 compatible PAL video", 1, 30, 640, 480, 25, 27000000, 1080000, 2, 2000000, 3000000, 375000, 0},
      {22, 1, "H264 DivX video", 3, 40, 1920, 1080, 25, 27000000, 1080000, 2, 20000256, 29999616, 4687488, 0},
      {23, 1, "H264 Adobe Flash Low Resolution Web Content", 0, 31, 320, 240, 25, 27000000, 1080000, 2, 300032, 400000, 199996, 0},
      {24, 1, "H264 Adobe Flash High Resolution Web Content", 1, 31, 640, 480, 25, 27000000, 1080000, 2, 670016, 872000, 436000, 0},
      {64, 1, "H264 Redundant HD-DVD & BD-MV PAL video", 3, 41, 1920, 1080, 25, 27000000, 1080000, 2, 20000256, 24000000, 11718656, 1},
};

// Tells whether a value can be written exactly as a whole number of units of 2^(base + shift),
// where the shift grows with the value. Base is 6 for rates and 4 for CPB sizes in bits. For
// example 10000128 is 39063 * 256 and 9999872 is 39062 * 256: these are the two grid neighbours of
// 10000000, one reached by rounding up and the other by rounding down.
bool on_grid(int64_t value, uint32_t base) {
  const uint32_t shift = val_hrd_scale_shift(static_cast<uint64_t>(value), 32, base) + base;
  return value % (int64_t{1} << shift) == 0;
}

// Builds each tabled preset from a zeroed record, compares it with its row, checks the rounding
// independently of the table through on_grid, and then passes a copy to the validator. A changed
// preset value therefore has to agree with the table, the HRD grid and the validator's rules
// together.
TEST(Presets, EveryPresetTable) {
  for (const PresetCase& c : kPresets) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " pal " << c.pal);
    EncoderSettings s = zeroed();
    const char* name = h264OutVideoDefaults(&s, c.type, c.pal);
    // ASSERT rather than EXPECT: a null name ends the whole test here, so the remaining rows are
    // not run.
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(s.video_type, c.type);
    EXPECT_EQ(s.profile_id, c.profile);
    EXPECT_EQ(s.level_id, c.level);
    EXPECT_EQ(s.def_horizontal_size, c.width);
    EXPECT_EQ(s.def_vertical_size, c.height);
    // Exact comparison of doubles, so the table must carry the full digits of the rate the preset
    // stores.
    EXPECT_EQ(s.frame_rate, c.frame_rate);
    EXPECT_EQ(s.time_scale, c.time_scale);
    EXPECT_EQ(s.num_units_in_tick, c.ticks);
    EXPECT_EQ(s.bit_rate_mode, c.mode);
    EXPECT_EQ(s.bit_rate, c.bit_rate);
    EXPECT_EQ(s.max_bit_rate, c.max_bit_rate);
    EXPECT_EQ(s.bit_rate_buffer_size, c.buffer_bytes);
    EXPECT_EQ(s.interlace_mode, c.interlace);
    EXPECT_EQ(s.frame_mbs_mode, c.interlace != 0 ? 1 : 0);
    // Zero means that bit_rate_buffer_size counts bytes. The multiplication by 8 below and the
    // table's buffer column both depend on it.
    EXPECT_EQ(s.vbv_buffer_units, 0);
    // Constant-QP presets keep their rates as tabled, and those need not lie on the grid: 53500000
    // / 64 is 835937.5, so it misses even the finest rate unit.
    if (s.bit_rate_mode != 1) {
      EXPECT_TRUE(on_grid(s.bit_rate, 6));
      EXPECT_TRUE(on_grid(s.max_bit_rate, 6));
      // The CPB grid is counted in bits, hence the factor 8. For example 574992 bytes are 4599936
      // bits, which is 35937 * 128.
      EXPECT_TRUE(on_grid(int64_t{s.bit_rate_buffer_size} * 8, 4));
    }

    // The host's usual next step finds nothing to report.
    vh::captured().clear();
    // The validator takes a writable record and may repair fields in place, so it works on a copy
    // and the preset's own result stays as built.
    EncoderSettings checked = s;
    EXPECT_EQ(h264OutVideoChkSettings(vh::capture_resources, &checked, 0, 0), kCheckClean);
    // Only messages from the error printer, marked 'e', fail the test. Output through another
    // printer is tolerated as long as the result is still kCheckClean.
    for (const vh::Message& m : vh::captured()) EXPECT_NE(m.printer, 'e') << m;
  }
}

// The intra classes by size and rate; the rates of these constant-QP formats stay as tabled.
struct FormatCase {
  // The first five members are the arguments of h264OutVideoDefaultsExt; those from level onwards
  // are the expected result.
  int32_t type, pal, width, height;
  // The rate the host asks for, which may be a rounded figure such as 23.98 or, for interlaced
  // video, a field rate such as 59.94.
  double rate;
  int32_t level, interlace;
  // The frame rate stored in the record. It can differ from the requested one: 59.94 at 1080 lines
  // becomes interlaced video of 29.97 frames per second.
  double frame_rate;
  // All three are 0 in rows where no listed format matches the request, because then neither a
  // clock nor a rate is filled in.
  int32_t time_scale, ticks, bit_rate;
};

// Near rates select the same format: 23.98, 23.976 and 23.97 all end as 24000/1001. At 1080 lines,
// 50 and 59.94 are taken as field rates, giving interlace 2 and half the frame rate, while at 720
// lines they stay progressive at the full rate. When nothing matches, the frame rate falls back to
// the base of the pal flag, so 30.0 with pal 1 yields 25.0.
const FormatCase kFormats[] = {
    {18, 0, 1920, 1080, 59.94, 40, 2, kNtsc, 30000, 1001, 53500000},
    {18, 0, 1920, 1080, 29.97, 40, 0, kNtsc, 30000, 1001, 53500000},
    {18, 0, 1440, 1080, 23.98, 40, 0, 23.976023976023978, 24000, 1001, 42600000},
    {18, 1, 1440, 1080, 25.0, 40, 0, 25.0, 25, 1, 54300000},
    {18, 1, 1440, 1080, 50.0, 40, 2, 25.0, 25, 1, 54300000},
    {18, 0, 1280, 720, 59.94, 32, 0, 59.940059940059946, 60000, 1001, 53300000},
    {18, 1, 960, 720, 50.0, 32, 0, 50.0, 50, 1, 54100000},
    {18, 0, 1280, 720, 23.976, 32, 0, 23.976023976023978, 24000, 1001, 21300000},
    {18, 0, 720, 576, 25.0, 32, 0, kNtsc, 0, 0, 0},          // too small: base timing, no rate
    {18, 1, 1440, 1080, 30.0, 40, 0, 25.0, 0, 0, 0},          // unlisted rate
    {19, 0, 1920, 1080, 59.94, 41, 2, kNtsc, 30000, 1001, 111000000},
    {19, 1, 1920, 1080, 25.0, 41, 0, 25.0, 25, 1, 111800000},
    {19, 0, 1920, 1080, 23.97, 41, 0, 23.976023976023978, 24000, 1001, 88800000},
    {19, 1, 1280, 720, 50.0, 41, 0, 50.0, 50, 1, 111600000},
    {19, 0, 1280, 720, 29.97, 41, 0, kNtsc, 30000, 1001, 55400000},
    {19, 0, 1440, 1080, 29.97, 41, 0, kNtsc, 30000, 1001, 55400000},  // below 1920: the 720 class
    {0x2803, 0, 1920, 1080, 25.0, 41, 0, 25.0, 25, 1, 111800000},    // preset id of class 100
};

// Asks for intra-class formats by explicit size and rate. The expectations split into those that
// come from the row and those that depend only on the class, so a new row needs no more than its
// format-dependent values.
TEST(Presets, IntraClassFormats) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " " << c.width << "x" << c.height << " @ "
                                    << c.rate);
    // Preset id 0x2803 stands for video type 19. The record must hold 19 afterwards, not the id it
    // was asked for.
    const bool class100 = c.type == 19 || c.type == 0x2803;
    EncoderSettings s = zeroed();
    const char* name = h264OutVideoDefaultsExt(&s, c.type, c.pal, c.width, c.height, c.rate);
    EXPECT_STREQ(name, class100 ? "H264 Intra Class 100" : "H264 Intra Class 50");
    EXPECT_EQ(s.video_type, class100 ? 19 : 18);
    EXPECT_EQ(s.profile_id, class100 ? 5 : 4);
    EXPECT_EQ(s.level_id, c.level);
    EXPECT_EQ(s.interlace_mode, c.interlace);
    EXPECT_EQ(s.frame_mbs_mode, c.interlace != 0 ? 1 : 0);
    EXPECT_EQ(s.frame_rate, c.frame_rate);
    EXPECT_EQ(s.time_scale, c.time_scale);
    EXPECT_EQ(s.num_units_in_tick, c.ticks);
    EXPECT_EQ(s.bit_rate, c.bit_rate);
    // Average and peak rate are the same number for these formats, including the rows where both
    // are 0.
    EXPECT_EQ(s.max_bit_rate, c.bit_rate);
    EXPECT_EQ(s.bit_rate_mode, 1);
    EXPECT_EQ(s.def_horizontal_size, c.width);
    EXPECT_EQ(s.def_vertical_size, c.height);
    // Chroma format 3 is 4:2:2, which goes with profile 5 (High422); 2 is 4:2:0, which goes with
    // profile 4 (High10).
    EXPECT_EQ(s.chroma_format, class100 ? 3 : 2);
    EXPECT_EQ(s.entropy_coding_mode, class100 ? 0 : 1);
    // Class 50 has pixels of 4:3 shape, which widen 1440 samples to 1920 and 960 to 1280. Class
    // 100 has square pixels. The ratio follows the class alone, so the 1920-wide rows of class 50
    // expect 4:3 too.
    EXPECT_EQ(s.sar_width, class100 ? 1 : 4);
    EXPECT_EQ(s.sar_height, class100 ? 1 : 3);
    // Made for a known format: component video in full range (the size-less presets say PAL,
    // studio range).
    EXPECT_EQ(s.video_format, 0);
    EXPECT_EQ(s.video_full_range, 1);
    EXPECT_EQ(s.bit_depth_luma, 10);
    EXPECT_EQ(s.enable_intra_4x4, 0);
    EXPECT_EQ(s.enable_intra_8x8, 1);
    EXPECT_EQ(s.enable_intra_pcm, 1);
    EXPECT_EQ(s.slice_arg, 10);
    EXPECT_EQ(s.idr_interval, 1);
    EXPECT_EQ(s.search_range, 0);
    EXPECT_EQ(s.num_reference_frames, 0);
    // The CPB holds four seconds at the rate, at most the level's CPB.
    const int64_t wanted = int64_t{c.bit_rate} / 8 * 4;
    // The cap comes from the profile and level just checked and is in bytes, like the wanted size.
    // For example, 55400000 bits per second need 55400000 / 8 * 4 = 27700000 bytes. Rows without a
    // rate want 0 bytes, so their buffer has to stay at 0, give or take the tolerance.
    const int64_t level_cpb = val_level_cpb_size(s.profile_id, s.level_id);
    // The tolerance of 1 leaves room for one byte of rounding between this calculation and the
    // preset's.
    EXPECT_NEAR(s.bit_rate_buffer_size, wanted < level_cpb ? wanted : level_cpb, 1);
  }
}

// h264OutVideoDefaults on a record that already holds a size and rate builds the same format
// as h264OutVideoDefaultsExt; without them it gives the size-less class defaults.
TEST(Presets, IntraClassFromKeptFormat) {
  // Size and rate are written before the call because the intra classes take them as input. The
  // other presets would discard them.
  EncoderSettings kept = zeroed();
  kept.def_horizontal_size = 1920;
  kept.def_vertical_size = 1080;
  kept.frame_rate = 59.94;
  EXPECT_STREQ(h264OutVideoDefaults(&kept, 18, 0), "H264 Intra Class 50");
  EncoderSettings ext = zeroed();
  h264OutVideoDefaultsExt(&ext, 18, 0, 1920, 1080, 59.94);
  // Comparing all the bytes also covers the fields that no EXPECT names, so the two entry points
  // cannot drift apart unnoticed.
  EXPECT_EQ(std::memcmp(&kept, &ext, sizeof kept), 0);

  // Expected values when the record holds no usable format and only the class and the pal flag
  // decide.
  struct SizeLess {
    int32_t type, pal;
    int32_t time_scale, ticks, chroma, entropy, sar_w, sar_h;
  };
  const SizeLess cases[] = {
      {18, 0, 30000, 1001, 2, 1, 4, 3},
      {18, 1, 25, 1, 2, 1, 4, 3},
      {19, 0, 30000, 1001, 3, 0, 1, 1},
      {19, 1, 25, 1, 3, 0, 1, 1},
  };
  for (const SizeLess& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " pal " << c.pal);
    EncoderSettings s = zeroed();
    s.def_horizontal_size = 1920;  // a size without a rate is not a format
    h264OutVideoDefaults(&s, c.type, c.pal);
    EXPECT_EQ(s.time_scale, c.time_scale);
    EXPECT_EQ(s.num_units_in_tick, c.ticks);
    // Without a format the pal flag alone sets the base rate.
    EXPECT_EQ(s.frame_rate, c.pal ? 25.0 : kNtsc);
    EXPECT_EQ(s.chroma_format, c.chroma);
    EXPECT_EQ(s.entropy_coding_mode, c.entropy);
    EXPECT_EQ(s.sar_width, c.sar_w);
    EXPECT_EQ(s.sar_height, c.sar_h);
    // The next three values tell the size-less defaults from a matched format: a match gives
    // video_format 0 and full range 1, the defaults give 1 and 0. Interlace 2 here is the class
    // default and not derived from a rate.
    EXPECT_EQ(s.video_format, 1);
    EXPECT_EQ(s.video_full_range, 0);
    EXPECT_EQ(s.interlace_mode, 2);
  }

  // A kept rate that disagrees with the kept clock gets the 27 MHz clock; one that agrees keeps
  // the host's clock.
  EncoderSettings odd = zeroed();
  // The clock below says 25 / 1 = 25 frames per second, which contradicts this rate. The rate wins
  // and 12.5 must survive the call.
  odd.frame_rate = 12.5;
  odd.time_scale = 25;
  odd.num_units_in_tick = 1;
  h264OutVideoDefaults(&odd, 19, 1);
  EXPECT_EQ(odd.frame_rate, 12.5);
  EncoderSettings agree = zeroed();
  // A rate of 0 counts as not given, so the clock 50 / 1 supplies it. No size is set, so no format
  // can match and override the result.
  agree.frame_rate = 0.0;
  agree.time_scale = 50;
  agree.num_units_in_tick = 1;
  h264OutVideoDefaults(&agree, 19, 1);
  EXPECT_EQ(agree.frame_rate, 50.0);  // the rate from the kept clock

  // A NaN or infinite kept rate is no rate: the size-less defaults with a finite base rate.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(bad);
    EncoderSettings s = zeroed();
    s.def_horizontal_size = 1920;
    s.def_vertical_size = 1080;
    // Size 1920x1080 belongs to a listed format, so the bad rate is the only thing that keeps this
    // record from matching one. The exact comparison with kNtsc below also rejects a NaN that
    // slipped through, since NaN equals nothing.
    s.frame_rate = bad;
    EXPECT_STREQ(h264OutVideoDefaults(&s, 18, 0), "H264 Intra Class 50");
    EXPECT_EQ(s.frame_rate, kNtsc);
    EXPECT_EQ(s.time_scale, 30000);
    EXPECT_EQ(s.num_units_in_tick, 1001);
    EXPECT_EQ(s.video_format, 1);
  }
}

// Covers the lookup from a requested number to a preset: ids that stand for a video type, numbers
// that belong to no preset, the pal flag's effect on the name, and calls without a record.
TEST(Presets, IdsNamesAndUnlistedTypes) {
  struct IdCase {
    int32_t id;
    int32_t video_type;
  };
  // Pairs a preset id with the video type it must end up as. The last three rows map to
  // themselves: 0 is already a type, while 30 and -7 are unlisted and pass through unchanged.
  const IdCase ids[] = {{0x2000, 7},  {0x2800, 14}, {0x2802, 18},  {0x2803, 19},  {0x3000, 8},
                        {0x3001, 9},  {0x4000, 10}, {0x4001, 20},  {0x4002, 21},  {0x5000, 13},
                        {0x5001, 15}, {0x8500, 22}, {0x11010, 23}, {0x11011, 24}, {30, 30},
                        {0, 0},       {-7, -7}};
  for (const IdCase& c : ids) {
    SCOPED_TRACE(c.id);
    EncoderSettings by_id = zeroed();
    EncoderSettings by_type = zeroed();
    // Held as std::string so that the names compare by content and the first one does not depend
    // on what the second call does with its memory. A null name is not allowed here, because a
    // std::string cannot be built from one.
    const std::string name_id = h264OutVideoDefaults(&by_id, c.id, 1);
    const std::string name_type = h264OutVideoDefaults(&by_type, c.video_type, 1);
    EXPECT_EQ(by_id.video_type, c.video_type);
    EXPECT_EQ(name_id, name_type);
    // The records must match byte for byte, so the requested id may leave no trace in the record.
    EXPECT_EQ(std::memcmp(&by_id, &by_type, sizeof by_id), 0);
  }
  EncoderSettings s = zeroed();
  EXPECT_STREQ(h264OutVideoDefaults(&s, 0x5000, 0), "H264 Apple iPod compatible NTSC video");
  // Any non-zero pal value selects PAL, not just 1. The record is reused without clearing, which
  // is fine because the preset rebuilds it from nothing.
  EXPECT_STREQ(h264OutVideoDefaults(&s, 0x5000, 7), "H264 Apple iPod compatible PAL video");

  // Unlisted types get the generic Baseline preset and keep their number.
  EncoderSettings generic = zeroed();
  EncoderSettings unlisted = zeroed();
  h264OutVideoDefaults(&generic, 0, 0);
  EXPECT_STREQ(h264OutVideoDefaults(&unlisted, 30, 0), "H264 baseline NTSC video");
  EXPECT_EQ(unlisted.video_type, 30);
  // The type number is the one field in which the two records may differ, so it is evened out
  // before the byte comparison.
  unlisted.video_type = 0;
  EXPECT_EQ(std::memcmp(&generic, &unlisted, sizeof generic), 0);

  // A null record is left alone; the name still comes back.
  EXPECT_STREQ(h264OutVideoDefaults(nullptr, 16, 0), "H264 1seg compatible video");
  EXPECT_STREQ(h264OutVideoDefaultsExt(nullptr, 19, 0, 1920, 1080, 25.0), "H264 Intra Class 100");
  EXPECT_STREQ(h264OutVideoDefaultsExt(nullptr, 4, 1, 0, 0, 0.0), "H264 main DVD PAL video");
}

// The record is rebuilt from nothing: fields outside the preset's list, reserved bytes included,
// come back zero whatever the host left in them; outside the intra classes the host's size and
// rate are ignored.
TEST(Presets, RecordClearedFirst) {
  // Deliberately not zeroed. Filling it with 0x5a makes a non-zero value of every byte, so one
  // that the preset forgets to clear shows up in the comparison.
  EncoderSettings dirty;
  std::memset(&dirty, 0x5a, sizeof dirty);
  // A plausible host rate instead of a garbage one. Type 4 with pal 1 must still come out at 25
  // frames per second.
  dirty.frame_rate = 50.0;
  EncoderSettings clean = zeroed();
  h264OutVideoDefaults(&dirty, 4, 1);
  h264OutVideoDefaults(&clean, 4, 1);
  EXPECT_EQ(std::memcmp(&dirty, &clean, sizeof dirty), 0);

  EncoderSettings ext = zeroed();
  // Type 4 is not an intra class, so the 1920x1080 at 50 passed here must not replace its own
  // 720x576 at 25.
  h264OutVideoDefaultsExt(&ext, 4, 1, 1920, 1080, 50.0);
  EXPECT_EQ(std::memcmp(&ext, &clean, sizeof ext), 0);
}

// Per-type fields beyond the table's columns.
TEST(Presets, TypeExtras) {
  // Expected values for a selection of types. The pal flag matters here as well, since it changes
  // the IDR interval and the sample aspect ratio of some types.
  struct ExtraCase {
    int32_t type, pal;
    int32_t idr_interval, reordering_delay, sar_w, sar_h, hrd_maintain, constrained_me, slices;
    int32_t pic_order_present, single_sei, min_idr_interval, b_reference, b_pyramid;
  };
  // The pal flag shows in pairs such as type 8: NTSC has an IDR interval of 30 and a 10:11 pixel,
  // PAL has 25 and 12:11. A row with b_pyramid 1 also has b_reference 1 and the longest reordering
  // delay, 4.
  const ExtraCase cases[] = {
      {2, 0, 33, 4, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1},    {6, 0, 33, 2, 10, 11, 0, 0, 1, 1, 0, 1, 0, 0},
      {6, 1, 33, 2, 12, 11, 0, 0, 1, 1, 0, 1, 0, 0},  {8, 0, 30, 3, 10, 11, 1, 1, 1, 0, 1, 1, 0, 0},
      {8, 1, 25, 3, 12, 11, 1, 1, 1, 0, 1, 1, 0, 0},  {9, 1, 25, 3, 1, 1, 1, 1, 4, 0, 1, 1, 0, 0},
      {14, 0, 18, 3, 1, 1, 1, 1, 4, 0, 1, 1, 0, 0},   {20, 0, 29, 3, 1, 1, 1, 1, 1, 0, 1, 2, 0, 0},
      {20, 1, 25, 3, 1, 1, 1, 1, 1, 0, 1, 2, 0, 0},   {22, 0, 119, 3, 1, 1, 1, 1, 1, 0, 1, 2, 0, 0},
      {22, 1, 100, 3, 1, 1, 1, 1, 1, 0, 1, 2, 0, 0},  {1, 0, 33, 1, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0},
      {7, 0, 18, 3, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0},    {10, 1, 30, 3, 1, 1, 1, 1, 1, 0, 1, 2, 0, 0},
      {13, 0, 32, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0},   {21, 0, 29, 3, 1, 1, 1, 1, 1, 0, 1, 2, 0, 0},
      {24, 1, 33, 4, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1},   {64, 1, 18, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
  };
  for (const ExtraCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " pal " << c.pal);
    EncoderSettings s = zeroed();
    h264OutVideoDefaults(&s, c.type, c.pal);
    EXPECT_EQ(s.idr_interval, c.idr_interval);
    EXPECT_EQ(s.reordering_delay, c.reordering_delay);
    EXPECT_EQ(s.sar_width, c.sar_w);
    EXPECT_EQ(s.sar_height, c.sar_h);
    EXPECT_EQ(s.hrd_maintain, c.hrd_maintain);
    EXPECT_EQ(s.constrained_me, c.constrained_me);
    EXPECT_EQ(s.slice_arg, c.slices);
    // Drop-frame timecode corrects the drift of counting 30 frames per second at a true 29.97. PAL
    // runs at exactly 25 and needs no correction.
    EXPECT_EQ(s.drop_frame_timecode, c.pal ? 0 : 1);
    EXPECT_EQ(s.pic_order_present_flag, c.pic_order_present);
    EXPECT_EQ(s.write_single_sei, c.single_sei);
    EXPECT_EQ(s.min_idr_interval, c.min_idr_interval);
    EXPECT_EQ(s.b_slice_reference, c.b_reference);
    EXPECT_EQ(s.b_slice_pyramid, c.b_pyramid);
  }
  EncoderSettings seg = zeroed();
  h264OutVideoDefaults(&seg, 16, 0);
  EXPECT_EQ(seg.vui_flags, 0xc1);
  // In H.264, order count type 2 makes output order equal to decoding order, so this preset cannot
  // be combined with reordered B pictures.
  EXPECT_EQ(seg.pic_order_cnt_type, 2);
  EXPECT_EQ(seg.log2_max_frame_num, 7);
  EXPECT_EQ(seg.video_format, 2);
  // Baseline presets drop the tools the profile lacks.
  EncoderSettings base = zeroed();
  h264OutVideoDefaults(&base, 13, 1);
  EXPECT_EQ(base.entropy_coding_mode, 0);
  EXPECT_EQ(base.use_b_slices, 0);
  EXPECT_EQ(base.enable_intra_8x8, 0);
  EXPECT_EQ(base.enable_inter_8x8, 0);
  EXPECT_EQ(base.me_weighted_p_mode, 0);
}

// The base values every preset starts from, where neither its type, the speed/quality level nor
// the repair pass changes them; the intra classes override a few of them.
TEST(Presets, BaseValues) {
  // One field reached by its offset, so that a single loop can check many fields and still name
  // the one that failed.
  struct Base {
    const char* name;
    size_t offset;
    int32_t value;
    int32_t intra_class_value;  // video types 18 and 19
  };
// Builds the row from the field's name, its offset and the two expected values. The loop below
// copies an int32_t from that offset, so only 32-bit integer fields may be listed; a double such
// as frame_rate would be read in part.
#define B(field, v, intra) Base{#field, offsetof(EncoderSettings, field), v, intra}
  // The intra classes differ in five rows: quant_pI, cb_offset, cr_offset, write_seq_end_code and
  // log2_max_poc. The other rows give the same number twice, so a changed base value usually has
  // to be changed in both columns.
  const Base kBase[] = {
      B(quant_pI, 24, 10),         B(quant_pP, 25, 25),
      B(quant_pB, 27, 27),         B(cb_offset, 1, 4),
      B(cr_offset, 1, 4),          B(vcsd_mode, 1, 1),
      B(vcsd_sensibility, 50, 50), B(vbv_buffer_fullness, 10, 10),
      B(vbv_buffer_fullness_trg, 100, 100), B(cpb_removal_delay, 0, 0),
      B(max_l0_active, 0, 0),      B(max_l1_active, 0, 0),
      B(deblocking_alphaC0_offset, -1, -1), B(deblocking_beta_offset, -1, -1),
      B(deblocking_adaptive, 0, 0), B(rd_optimization, 1, 1),
      B(quant_optimization, 2, 2), B(idr_frequency, 1, 1),
      B(field_order, 0, 0),        B(pic_ar_x, -1, -1),
      B(pic_ar_y, -1, -1),         B(aux_format_idc, -1, -1),
      B(bit_depth_aux, 8, 8),      B(fixed_frame_rate_flag, 1, 1),
      B(write_au_delimiters, 1, 1), B(write_seq_end_code, 1, 0),
      B(write_timestamps, 1, 1),   B(write_sps, 0, 0),
      B(write_pps, 0, 0),          B(log2_max_poc, 8, 4),
      B(stream_type, 2, 2),        B(timestamp_offset, 0, 0),
      B(video_pulldown_flag, 0, 0), B(min_quant, 0, 0),
      B(max_quant, 51, 51),        B(picture_thread, 1, 1),
      B(num_threads, 0, 0),        B(cpu_opt, 0, 0),
  };
#undef B
  for (const PresetCase& c : kPresets) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " pal " << c.pal);
    EncoderSettings s = zeroed();
    h264OutVideoDefaults(&s, c.type, c.pal);
    const bool intra_class = c.type == 18 || c.type == 19;
    for (const Base& b : kBase) {
      int32_t v;
      // Copying the bytes reads the field at a run-time offset without casting to an int32_t
      // pointer.
      std::memcpy(&v, reinterpret_cast<const unsigned char*>(&s) + b.offset, sizeof v);
      EXPECT_EQ(v, intra_class ? b.intra_class_value : b.value) << b.name;
    }
    // PAL presets signal PAL video, NTSC presets NTSC video; the 1seg preset is always NTSC and
    // the size-less intra classes always PAL.
    const int32_t video_format = c.type == 16 ? 2 : intra_class ? 1 : c.pal ? 1 : 2;
    EXPECT_EQ(s.video_format, video_format);
  }
}

// Calls preset_round_hrd directly with values that the presets do not reach, such as zero, the top
// of the int32_t range and a CPB given in bits.
TEST(Presets, HrdRounding) {
  // Units 0 means the buffer is in bytes and 1 that it is in bits. The want members are in the
  // same unit as the input.
  struct RoundCase {
    int32_t mode, bit_rate, max_bit_rate, buffer, units;
    int32_t want_bit_rate, want_max, want_buffer;
  };
  // In the first row 5000000 is 39062.5 units of 128, so it goes up to 39063 * 128 = 5000064. In
  // the second, 69333 bytes are 554664 bits or 34666.5 units of 16, so the size goes down to 34666
  // units, which is 69332 bytes. In the saturating row 2147483600 would round up to 2147483648,
  // one more than an int32_t holds, so the result stops at 2147483647.
  const RoundCase cases[] = {
      {0, 5000000, 5000000, 1000001, 0, 5000064, 5000064, 1000000},  // rates up, the CPB down
      {2, 384000, 384000, 69333, 0, 384000, 384000, 69332},
      {2, 0, 1, 0, 0, 64, 64, 2},                                   // never below one unit
      {2, 4194303, 4194303, 100, 1, 4194304, 4194304, 96},          // CPB in bits
      {2, 2147483600, 2147483647, 1, 0, 2147483647, 2147483647, 2},  // saturates
      {1, 53500000, 53500000, 11250000, 0, 53500000, 53500000, 11250000},  // constant QP: as is
  };
  for (const RoundCase& c : cases) {
    SCOPED_TRACE(c.bit_rate);
    EncoderSettings s = zeroed();
    s.bit_rate_mode = c.mode;
    s.bit_rate = c.bit_rate;
    s.max_bit_rate = c.max_bit_rate;
    s.bit_rate_buffer_size = c.buffer;
    s.vbv_buffer_units = c.units;
    preset_round_hrd(&s);
    EXPECT_EQ(s.bit_rate, c.want_bit_rate);
    EXPECT_EQ(s.max_bit_rate, c.want_max);
    EXPECT_EQ(s.bit_rate_buffer_size, c.want_buffer);
  }
}

// The intra classes read the host's size, rate and clock: any values give one of the class
// formats without a crash or undefined behaviour (the sanitizer runs check this).
TEST(Presets, IntraClassFromAnyHostValues) {
  // The fixed seed makes a run repeatable, so a failure can be reproduced with the same build.
  std::mt19937 rng(1122);
  // Mixes sizes and clock values of real formats with extremes, so that some rounds match a format
  // and others hit zero divisors, negative numbers and the ends of the int32_t range. The 14 in
  // pick is the length of this list, and the two must change together.
  const int32_t ints[] = {0, 1, -1, INT32_MIN, INT32_MAX, 720, 960, 1080, 1280, 1440, 1920, 25, 1001, 30000};
  // The 12 in the draws below is the length of this list. The tiny, huge, NaN and infinite entries
  // test the conversion from a rate to a clock.
  const double rates[] = {0.0, -1.0, 1e-300, 1e300, 2.5, 23.976, 25.0, 29.97, 50.0, 59.94, std::nan(""), HUGE_VAL};
  // About half the draws come from the list and the rest are arbitrary 32-bit patterns, negative
  // ones included.
  auto pick = [&] { return rng() % 2 ? ints[rng() % 14] : static_cast<int32_t>(rng()); };
  for (int round = 0; round < 3000; ++round) {
    const int32_t type = 18 + static_cast<int32_t>(rng() % 2);
    EncoderSettings s = zeroed();
    s.def_horizontal_size = pick();
    s.def_vertical_size = pick();
    s.time_scale = pick();
    s.num_units_in_tick = pick();
    s.frame_rate = rates[rng() % 12];
    // Either entry point is chosen at random. In the second call several arguments draw from the
    // generator, and C++ leaves their order open, so another compiler may run through different
    // values for the same seed.
    const char* name = rng() % 2 ? h264OutVideoDefaults(&s, type, static_cast<int32_t>(rng() % 2))
                                 : h264OutVideoDefaultsExt(&s, type, static_cast<int32_t>(rng() % 2), pick(), pick(),
                                                           rates[rng() % 12]);
    EXPECT_STREQ(name, type == 19 ? "H264 Intra Class 100" : "H264 Intra Class 50");
    EXPECT_EQ(s.video_type, type);
    EXPECT_EQ(s.profile_id, type == 19 ? 5 : 4);
    // Only these three levels occur among the class formats: 32 and 40 for class 50, 41 for class
    // 100.
    EXPECT_TRUE(s.level_id == 32 || s.level_id == 40 || s.level_id == 41) << s.level_id;
    EXPECT_EQ(s.bit_rate, s.max_bit_rate);
  }
}

}  // namespace
