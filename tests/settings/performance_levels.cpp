// Speed/quality levels: the switches of every level, the search range and reference rules, and
// the levels that change nothing.
#include "settings/performance_levels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "settings/presets.h"
#include "settings/settings_validator.h"
#include "enc_avc.h"

namespace {

EncoderSettings preset(int32_t type, int32_t pal) {
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, type, pal);
  return s;
}

struct LevelRow {
  int32_t level;
  int8_t cabac, subpel, sub_shape, fast_sb, fast_mr, refs, fast_inter, fast_intra, hadamard, fast_rd;
  int8_t intra8, intra4, inter16, deblock, inter8, inter4, weighted_p, live;
  int32_t search;     // 1280x720 progressive: 16 x level, at most 333
  bool keeps_masking;  // masking_strength_complexity survives from level 12 on
};

// High profile, 1280x720 progressive (the HDV HD1 preset, level 4.1).
const LevelRow kLevels[] = {
    // L   cab sp sh fsb fmr ref fit fia had frd i8 i4 p16 dbk p8 p4 wp live search mask
    {0, 0, 0, 0, 1, 1, 2, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, false},
    {1, 0, 0, 0, 1, 1, 2, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 16, false},
    {2, 0, 0, 0, 1, 1, 2, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 32, false},
    {3, 0, 0, 0, 1, 1, 2, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 48, false},
    {4, 0, 0, 0, 1, 1, 2, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 64, false},
    {5, 0, 0, 0, 1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 80, false},
    {6, 0, 0, 0, 1, 1, 3, 1, 1, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 96, false},
    {7, 0, 2, 0, 1, 1, 3, 1, 1, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 112, false},
    {8, 1, 2, 0, 1, 1, 3, 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 0, 128, false},
    {9, 1, 2, 1, 1, 1, 3, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 144, false},
    {10, 1, 2, 1, 1, 0, 3, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 160, false},
    {11, 1, 2, 1, 0, 0, 4, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 176, false},
    {12, 1, 2, 1, 0, 0, 4, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 192, true},
    {13, 1, 2, 1, 0, 0, 4, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 208, true},
    {14, 1, 2, 1, 0, 0, 4, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 224, true},
    {15, 1, 2, 1, 0, 0, 5, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 240, true},
};

TEST(PerformanceLevels, EveryLevelTable) {
  for (const LevelRow& r : kLevels) {
    SCOPED_TRACE(r.level);
    EncoderSettings s = preset(11, 0);
    s.masking_strength_complexity = 30;
    h264OutVideoPerformance(&s, 0, r.level);
    EXPECT_EQ(s.entropy_coding_mode, r.cabac);
    EXPECT_EQ(s.me_subpel_mode, r.subpel);
    EXPECT_EQ(s.inter_search_shape, r.sub_shape);
    EXPECT_EQ(s.fast_sub_block_me, r.fast_sb);
    EXPECT_EQ(s.fast_multi_ref_me, r.fast_mr);
    EXPECT_EQ(s.num_reference_frames, r.refs);
    EXPECT_EQ(s.enable_fast_inter_decisions, r.fast_inter);
    EXPECT_EQ(s.enable_fast_intra_decisions, r.fast_intra);
    EXPECT_EQ(s.use_hadamard_transform, r.hadamard);
    EXPECT_EQ(s.fast_rd_optimization, r.fast_rd);
    EXPECT_EQ(s.enable_intra_8x8, r.intra8);
    EXPECT_EQ(s.enable_intra_16x16, 1);
    EXPECT_EQ(s.enable_intra_4x4, r.intra4);
    EXPECT_EQ(s.enable_inter_16x16, r.inter16);
    EXPECT_EQ(s.use_deblocking_filter, r.deblock);
    EXPECT_EQ(s.enable_inter_8x8, r.inter8);
    EXPECT_EQ(s.enable_inter_4x4, r.inter4);
    EXPECT_EQ(s.me_weighted_p_mode, r.weighted_p);
    EXPECT_EQ(s.live_mode, r.live);
    EXPECT_EQ(s.search_range, r.search);
    EXPECT_EQ(s.masking_strength_complexity, r.keeps_masking ? 30 : 0);
    // The level leaves a record that validates clean.
    EncoderSettings checked = s;
    EXPECT_EQ(val_check_settings(nullptr, &checked, 0, 0), kCheckClean);
  }
}

// Search range by picture size and coding: step 8, 16 or 32 by D, at most D / 3 rounded down to
// the step.
struct SearchCase {
  int32_t width, height, interlace, level, search;
};

const SearchCase kSearch[] = {
    {1280, 720, 0, 15, 240},   // D 1000, S 16
    {1920, 1080, 2, 9, 288},   // D 1500, S 32
    {1920, 1080, 1, 9, 144},   // field pictures halve D: 750, S 16
    {1920, 1080, 1, 15, 240},  // 16 x 15 = 240 < 250
    {320, 240, 0, 11, 88},     // D 280, S 8, 88 < 93
    {320, 240, 0, 12, 88},     // 96 > 93: (93 / 8) x 8
    {400, 240, 0, 3, 24},      // D 320: still step 8
    {402, 240, 0, 3, 48},      // D 321: step 16
    {1282, 720, 0, 2, 64},     // D 1001: step 32
    {1282, 720, 0, 11, 320},   // 352 > 333: (333 / 32) x 32
    {320, 240, 0, 0, 0},
};

TEST(PerformanceLevels, SearchRange) {
  for (const SearchCase& c : kSearch) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " il " << c.interlace << " L" << c.level);
    EncoderSettings s = preset(5, 1);  // High, level 4.1: the range limit (511) never binds here
    s.def_horizontal_size = c.width;
    s.def_vertical_size = c.height;
    s.interlace_mode = c.interlace;
    s.frame_mbs_mode = c.interlace != 0 ? 1 : 0;
    h264OutVideoPerformance(&s, 0, c.level);
    EXPECT_EQ(s.search_range, c.search);
  }
}

// Reference frames: by level, capped for interlaced pictures by what 12582912 bytes hold, and
// left alone for the device targets that fix them.
struct RefCase {
  int32_t type, pal, level, refs;
};

const RefCase kRefs[] = {
    {11, 0, 15, 5},  // progressive 1280x720: no cap
    {5, 1, 15, 4},   // 1920x1080 interlaced: 12582912 / 3110400 = 4
    {5, 1, 9, 3},    // below the cap
    {12, 0, 2, 2},
    {13, 0, 15, 2},  // device targets keep the preset's count
    {10, 1, 0, 2},
    {15, 0, 15, 2},
    {20, 0, 15, 2},
    {21, 1, 15, 2},
};

TEST(PerformanceLevels, ReferenceFrames) {
  for (const RefCase& c : kRefs) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " L" << c.level);
    EncoderSettings s = preset(c.type, c.pal);
    h264OutVideoPerformance(&s, 0, c.level);
    EXPECT_EQ(s.num_reference_frames, c.refs);
  }

  // Host sizes whose frame bytes pass 63 bits: the cap (0 frames) applies without overflow, and
  // the repair pass then sets the count the oversized picture allows, as for 65536x65536.
  const struct {
    int32_t width, height;
  } huge[] = {{65536, 65536}, {2000000000, 2000000000}, {INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}};
  for (const auto& z : huge) {
    SCOPED_TRACE(testing::Message() << z.width << "x" << z.height);
    EncoderSettings s = preset(5, 1);
    s.def_horizontal_size = z.width;
    s.def_vertical_size = z.height;
    s.interlace_mode = 1;
    h264OutVideoPerformance(&s, 0, 15);
    EXPECT_EQ(s.num_reference_frames, 2);
  }
}

TEST(PerformanceLevels, EntropyFollowsProfile) {
  struct Case {
    int32_t type, level, cabac;
  };
  const Case cases[] = {{0, 15, 0}, {13, 9, 0}, {2, 8, 1}, {2, 7, 0}, {5, 15, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " L" << c.level);
    EncoderSettings s = preset(c.type, 0);
    h264OutVideoPerformance(&s, 0, c.level);
    EXPECT_EQ(s.entropy_coding_mode, c.cabac);
  }
}

// Out-of-range levels and the intra classes change nothing, not even through the repair pass.
TEST(PerformanceLevels, NoChange) {
  struct Case {
    int32_t type, level;
  };
  const Case cases[] = {{5, 16}, {5, -1}, {5, INT32_MIN}, {18, 9}, {19, 0}, {19, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " L" << c.level);
    EncoderSettings s = preset(c.type, 0);
    s.profile_id = 2;  // a repair would change this
    const EncoderSettings before = s;
    h264OutVideoPerformance(&s, 0, c.level);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
  }
  h264OutVideoPerformance(nullptr, 0, 9);
}

// The repair pass raises the level where the new values need it and mends what they break.
TEST(PerformanceLevels, RepairsSilently) {
  EncoderSettings s = preset(0, 1);  // Baseline 320x240 at level 3.1
  s.def_horizontal_size = 1920;
  s.def_vertical_size = 1080;
  h264OutVideoPerformance(&s, 0, 15);
  EXPECT_GE(s.level_id, 40);             // 8160 macroblocks at 25 need level 4
  EXPECT_EQ(s.enable_intra_8x8, 0);      // not in Baseline
  EXPECT_EQ(s.entropy_coding_mode, 0);
  EncoderSettings checked = s;
  EXPECT_EQ(val_check_settings(nullptr, &checked, 0, 0), kCheckClean);
}

// Any record a host may hand in, at every level: no crash and no undefined behaviour (the
// sanitizer runs check this), and the switches the repair pass leaves alone follow the level.
TEST(PerformanceLevels, RandomRecords) {
  std::mt19937 rng(1123);
  const int32_t extremes[] = {0, 1, -1, INT32_MIN, INT32_MAX, 1920, 1080, 720, 2000000000};
  testing::internal::CaptureStdout();  // the repair pass's table messages
  for (int round = 0; round < 2000; ++round) {
    EncoderSettings s;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&s);
    for (size_t i = 0; i + 4 <= sizeof s; i += 4) {
      const uint32_t v = rng() % 3 == 0 ? static_cast<uint32_t>(extremes[rng() % 9]) : static_cast<uint32_t>(rng());
      std::memcpy(bytes + i, &v, 4);
    }
    s.frame_rate = (rng() % 200) / 4.0;
    if (s.video_type == 18 || s.video_type == 19) s.video_type = 0;
    const int32_t level = static_cast<int32_t>(rng() % 16);
    h264OutVideoPerformance(&s, 0, level);
    EXPECT_EQ(s.live_mode, level < 3 ? 1 : 0);
    EXPECT_EQ(s.enable_fast_intra_decisions, level < 15 ? 1 : 0);
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
