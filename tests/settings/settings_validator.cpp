// The consistency rules of the settings validator, its printers, its null-record and summary
// behaviour, the check export, and a robustness run over random records.
#include "settings/settings_validator.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "validator_harness.h"

namespace {

using vh::Case;
using vh::E;
using vh::I;
using vh::W;

// Rows pass either 0 or this option. With 0 a finding is reported and the offending field normally
// keeps its value; with kRepair the same finding also corrects the field, which can silence a
// later rule that reads it.
constexpr uint32_t kRepair = kCheckRepair;

// The three values describe one rate and are set together. In this record time_scale /
// num_units_in_tick is the frame rate itself, not twice the rate as in H.264 timing information:
// 50 / 2 means 25 frames per second and 27000000 / 900900 means 29.97. Rows that want the check to
// resolve a conflict pass values that disagree on purpose.
void set_rate(EncoderSettings& s, double rate, int32_t time_scale, int32_t num_units_in_tick) {
  s.frame_rate = rate;
  s.time_scale = time_scale;
  s.num_units_in_tick = num_units_in_tick;
}

// A row holds a name, an edit of the record, the options, the expected messages in order, the
// expected error count, and optionally the field values and frame rate after the check. The count
// covers errors but not warnings, so the C061 and C031 rows expect one message and a count of 0.
// Message order matters because it shows which rule ran first.
TEST(ValidatorConsistency, RulesMessagesAndRepairs) {
  // Untouched fields take part in the results, and the expected texts show their values: GOP
  // length 25, reordering delay 3, 25 frames per second and 36 macroblock rows. In the frame_num
  // row, IDR frequency 2 times interval 25 gives 50 frames; 2^5 = 32 is too few and 2^6 = 64 is
  // enough, so the lower bound is 6. Changing the clean record means recomputing such rows.
  const Case cases[] = {
      {"clean record", [](EncoderSettings&) {}, kRepair, {}, 0},
      {"CBR needs HRD", [](EncoderSettings& s) { s.bit_rate_mode = 0; }, 0,
       {E("C062:H.264 Validation Error: hrd_maintain must be 1 for CBR encoding.")}, 1,
       {{&EncoderSettings::hrd_maintain, 0}}},
      {"CBR needs HRD, repaired", [](EncoderSettings& s) { s.bit_rate_mode = 0; }, kRepair,
       {E("C062:H.264 Validation Error: hrd_maintain must be 1 for CBR encoding.")}, 1,
       {{&EncoderSettings::hrd_maintain, 1}}},
      {"Baseline weighted prediction: bi-prediction reported twice without repair",
       [](EncoderSettings& s) {
         // Profile 0 is Baseline. Together with a delay of 1, no B slices and entropy mode 0, this
         // gives a record in which weighted prediction is the one thing left to report.
         s.profile_id = 0;
         s.reordering_delay = 1;
         s.use_b_slices = 0;
         s.entropy_coding_mode = 0;
         s.me_weighted_p_mode = 1;
         // Two rules object to this flag: Baseline does not allow it, and without B pictures it
         // has no use, as the later row without B pictures shows. With options 0 the flag stays 1
         // after the first report, so C048 appears twice and the count is 3.
         s.me_weighted_b_mode = 1;
       },
       0,
       {E("C047:H.264 Validation Error: weighted prediction is not allowed for current configuration."),
        E("C048:H.264 Validation Error: weighted bi-prediction is not allowed for current configuration."),
        E("C048:H.264 Validation Error: weighted bi-prediction is not allowed for current configuration.")},
       3},
      {"Baseline weighted prediction, repaired once",
       [](EncoderSettings& s) {
         // This is the same record as in the row above, so the two rows differ in the options
         // alone. The first C048 finding now clears me_weighted_b_mode, the second rule finds 0,
         // and the count drops from 3 to 2.
         s.profile_id = 0;
         s.reordering_delay = 1;
         s.use_b_slices = 0;
         s.entropy_coding_mode = 0;
         s.me_weighted_p_mode = 1;
         s.me_weighted_b_mode = 1;
       },
       kRepair,
       {E("C047:H.264 Validation Error: weighted prediction is not allowed for current configuration."),
        E("C048:H.264 Validation Error: weighted bi-prediction is not allowed for current configuration.")},
       2, {{&EncoderSettings::me_weighted_p_mode, 0}, {&EncoderSettings::me_weighted_b_mode, 0}}},
      {"bi-prediction without B pictures",
       [](EncoderSettings& s) { s.reordering_delay = 1; s.me_weighted_b_mode = 1; }, kRepair,
       {E("C048:H.264 Validation Error: weighted bi-prediction is not allowed for current configuration.")}, 1,
       {{&EncoderSettings::me_weighted_b_mode, 0}}},
      {"POC type 2 with B pictures", [](EncoderSettings& s) { s.pic_order_cnt_type = 2; }, kRepair,
       {E("C054:H.264 Validation Error: pic_order_cnt_type 2 is not allowed for video streams with B frames.")}, 1,
       {{&EncoderSettings::pic_order_cnt_type, 0}}},
      {"POC type 2 without B pictures",
       [](EncoderSettings& s) { s.pic_order_cnt_type = 2; s.reordering_delay = 1; }, 0, {}, 0},
      {"min_idr_interval above idr_interval", [](EncoderSettings& s) { s.min_idr_interval = 30; }, kRepair,
       {E("C050:H.264 Validation Error: min_idr_interval must be less than or equal to idr_interval.")}, 1,
       {{&EncoderSettings::min_idr_interval, 25}}},
      {"min_quant above max_quant", [](EncoderSettings& s) { s.min_quant = 40; s.max_quant = 30; }, kRepair,
       {E("C051:H.264 Validation Error: min_quant must be less than or equal to max_quant.")}, 1,
       {{&EncoderSettings::min_quant, 30}, {&EncoderSettings::max_quant, 30}}},
      {"encoding_buffering above buffering", [](EncoderSettings& s) { s.buffering = 1; s.encoding_buffering = 2; },
       kRepair, {E("C060:H.264 Validation Error: encoding_buffering must be less than or equal to buffering.")}, 1,
       {{&EncoderSettings::encoding_buffering, 1}}},
      {"interlaced with frame_mbs_mode 0", [](EncoderSettings& s) { s.interlace_mode = 1; }, kRepair,
       {E("C057:H.264 Validation Error: Invalid interlace_mode/frame_mbs_mode combination.")}, 1,
       {{&EncoderSettings::frame_mbs_mode, 1}}},
      {"reference B needs as many references as the delay",
       [](EncoderSettings& s) { s.b_slice_reference = 1; s.b_slice_pyramid = 1; s.reordering_delay = 4; }, kRepair,
       {E("C037:H.264 Validation Error: reference B frames are not allowed for current configuration.")}, 1,
       {{&EncoderSettings::b_slice_reference, 0}, {&EncoderSettings::b_slice_pyramid, 0}}},
      {"pyramid needs (delay - 1) / 2 + 2 references",
       [](EncoderSettings& s) { s.b_slice_pyramid = 1; s.reordering_delay = 5; }, kRepair,
       {E("C038:H.264 Validation Error: pyramidical coding is not allowed for current configuration.")}, 1,
       {{&EncoderSettings::b_slice_pyramid, 0}, {&EncoderSettings::b_slice_reference, 0}}},
      {"GOP without B pictures needs a reference",
       [](EncoderSettings& s) {
         // Profile 4 accepts a record without reference frames. In High, for instance, the profile
         // table demands at least 2 and would raise the number before the GOP rule could see it.
         s.profile_id = 4;
         s.num_reference_frames = 0;
         // With B pictures left on, the B-picture rule C039 would come into play as well. Turning
         // them off isolates C059, whose repair shortens the GOP to 1 so that no picture needs a
         // reference.
         s.reordering_delay = 1;
         s.use_b_slices = 0;
       },
       kRepair,
       {E("C059:H.264 Validation Error: GOP length greater than 1 is not allowed for current configuration.")}, 1,
       {{&EncoderSettings::idr_interval, 1}, {&EncoderSettings::reordering_delay, 1}, {&EncoderSettings::use_b_slices, 0}}},
      {"B pictures need two references",
       [](EncoderSettings& s) { s.profile_id = 4; s.num_reference_frames = 1; }, kRepair,
       {E("C039:H.264 Validation Error: B frames/slices are not allowed for current configuration.")}, 1,
       {{&EncoderSettings::reordering_delay, 1}, {&EncoderSettings::use_b_slices, 0}}},
      {"intra-only GOP needs no reference",
       [](EncoderSettings& s) { s.profile_id = 4; s.num_reference_frames = 0; s.idr_interval = 1; }, 0, {}, 0},
      {"pulldown at 25 frames per second", [](EncoderSettings& s) { s.video_pulldown_flag = 1; }, kRepair,
       {E("C045:H.264 Validation Error: Invalid target frame_rate/pulldown combination. Must be 29.97, 30, 59.94 or "
          "60.")},
       1, {{&EncoderSettings::video_pulldown_flag, 0}}},
      {"pulldown with field coding",
       [](EncoderSettings& s) {
         // 29.97 is among the rates that the pulldown rule C045 accepts, so the rate cannot add a
         // second finding to this row.
         set_rate(s, 30000.0 / 1001, 27000000, 900900);
         // The height is lowered along with the higher rate to stay inside level 3. At 720x480
         // there are 45 * 30 = 1350 macroblocks, about 40460 per second at 29.97, below the limit
         // of 40500; 576 lines would give about 48550.
         s.def_vertical_size = 480;
         s.video_pulldown_flag = 5;
         s.interlace_mode = 1;
         // Field coding with frame_mbs_mode 0 would draw C057 first. With 1 the combination is
         // valid, and C033 is left to turn interlace_mode 1 into 2 while the pulldown value 5
         // stays.
         s.frame_mbs_mode = 1;
       },
       kRepair, {E("C033:H.264 Validation Error: Invalid interlace/pulldown combination. Must be progressive.")}, 1,
       {{&EncoderSettings::interlace_mode, 2}, {&EncoderSettings::video_pulldown_flag, 5}}},
      {"pulldown 3 is not tied to a rate", [](EncoderSettings& s) { s.video_pulldown_flag = 3; }, 0, {}, 0},
      {"pyramid with a short delay",
       [](EncoderSettings& s) { s.b_slice_pyramid = 1; s.num_reference_frames = 3; }, kRepair,
       {E("C034:H.264 Validation Error: Invalid b_slice_pyramid/reordering_delay combination. Must be disabled.")}, 1,
       {{&EncoderSettings::b_slice_pyramid, 0}}},
      {"more slices than macroblock rows", [](EncoderSettings& s) { s.slice_arg = 40; }, kRepair,
       {E("C052:H.264 Validation Error: number of slices must be less or equal than 36.")}, 1,
       {{&EncoderSettings::slice_arg, 36}}},
      {"HRD signalled without HRD: warning, not counted", [](EncoderSettings& s) { s.vui_flags = 0x181; }, kRepair,
       {W("C061:H.264 Validation Warning: HRD info will not be available in coded bitstream.")}, 0,
       {{&EncoderSettings::vui_flags, 0x01}}},
      {"HRD signalled without HRD, not repaired", [](EncoderSettings& s) { s.vui_flags = 0x80; }, 0,
       {W("C061:H.264 Validation Warning: HRD info will not be available in coded bitstream.")}, 0,
       {{&EncoderSettings::vui_flags, 0x80}}},
      {"unknown video type", [](EncoderSettings& s) { s.video_type = 30; }, kRepair,
       {W("C031:H.264 Validation Warning: unknown video type 30.")}, 0, {{&EncoderSettings::video_type, 30}}},
      {"negative video type", [](EncoderSettings& s) { s.video_type = -1; }, 0,
       {W("C031:H.264 Validation Warning: unknown video type -1.")}, 0},
      {"fullness in percent",
       [](EncoderSettings& s) { s.hrd_maintain = 1; s.vbv_buffer_fullness = 150; s.vbv_buffer_fullness_trg = 80; },
       kRepair, {E("C041:H.264 Validation Error: initial buffer fullness must be between 0 and 100 percent.")}, 1,
       {{&EncoderSettings::vbv_buffer_fullness, 100}, {&EncoderSettings::vbv_buffer_fullness_trg, 80}}},
      {"fullness in bits",
       [](EncoderSettings& s) {
         s.hrd_maintain = 1;
         // The unit selects the upper limit that fullness is measured against. Here 1 means bits,
         // and the neighbouring rows show percent and, for 2, ticks of 90 kHz. The limits 1000000
         // bits and 22500 ticks describe the same buffer: 22500 / 90000 is 0.25 seconds, which
         // corresponds to 4000000 bits per second.
         s.vbv_buffer_units = 1;
         // One bit above the buffer size tests the exact upper edge, and the repair clamps to
         // 1000000. The negative target below tests the other edge and is clamped to 0, so both
         // findings come from one record.
         s.vbv_buffer_fullness = 1000001;
         s.vbv_buffer_fullness_trg = -5;
       },
       kRepair,
       {E("C041:H.264 Validation Error: initial buffer fullness must be between 0 and 1000000 bits."),
        E("C042:H.264 Validation Error: target buffer fullness must be between 0 and 1000000 bits.")},
       2, {{&EncoderSettings::vbv_buffer_fullness, 1000000}, {&EncoderSettings::vbv_buffer_fullness_trg, 0}}},
      {"fullness in 90 kHz ticks",
       [](EncoderSettings& s) { s.hrd_maintain = 1; s.vbv_buffer_units = 2; s.vbv_buffer_fullness_trg = 30000; },
       kRepair, {E("C042:H.264 Validation Error: target buffer fullness must be between 0 and 22500 (90kHz).")}, 1,
       {{&EncoderSettings::vbv_buffer_fullness_trg, 22500}}},
      {"fullness not checked for constant QP",
       [](EncoderSettings& s) { s.hrd_maintain = 1; s.bit_rate_mode = 1; s.vbv_buffer_fullness = 150; }, 0, {}, 0},
      {"8x8 prediction outside the High profiles", [](EncoderSettings& s) { s.enable_inter_8x8 = 1; }, kRepair,
       {E("C052:H.264 Validation Error: 8x8 intra prediction is only allowed for high profile.")}, 1,
       {{&EncoderSettings::enable_intra_8x8, 0}, {&EncoderSettings::enable_inter_8x8, 0}}},
      {"8x8 prediction in High", [](EncoderSettings& s) { s.profile_id = 3; s.enable_intra_8x8 = 1; }, 0, {}, 0},
      {"no intra mode left",
       [](EncoderSettings& s) { s.enable_intra_16x16 = 0; s.enable_intra_4x4 = 0; }, kRepair,
       {E("C053:H.264 Validation Error: all intra prediction modes are disabled.")}, 1,
       {{&EncoderSettings::enable_intra_16x16, 1}}},
      {"POC size below the delay's need", [](EncoderSettings& s) { s.reordering_delay = 5; s.log2_max_poc = 4; },
       kRepair,
       {E("C050:H.264 Validation Error: log2_max_poc should be in the range of [5..16] for reordering delay 5.")}, 1,
       {{&EncoderSettings::log2_max_poc, 5}}},
      {"POC size above 16", [](EncoderSettings& s) { s.log2_max_poc = 17; }, kRepair,
       {E("C050:H.264 Validation Error: log2_max_poc should be in the range of [4..16] for reordering delay 3.")}, 1,
       {{&EncoderSettings::log2_max_poc, 16}}},
      {"frame_num size for every IDR at 50 frames", [](EncoderSettings& s) { s.idr_frequency = 2; s.log2_max_frame_num = 5; },
       kRepair,
       {E("C051:H.264 Validation Error: log2_max_frame_num should be in the range of [6..16] for IDR "
          "frequency/interval 2/25.")},
       1, {{&EncoderSettings::log2_max_frame_num, 6}}},
      {"frame_num size without IDR frequency", [](EncoderSettings& s) { s.idr_frequency = 0; }, 0,
       {E("C051:H.264 Validation Error: log2_max_frame_num should be in the range of [16..16] for IDR "
          "frequency/interval 0/25.")},
       1, {{&EncoderSettings::log2_max_frame_num, 8}}},
      {"frame rate disagreeing with the time base takes a 27 MHz clock",
       [](EncoderSettings& s) { set_rate(s, 30.0, 27000000, 1080000); s.def_vertical_size = 480; }, 0, {}, 0,
       {{&EncoderSettings::time_scale, 27000000}, {&EncoderSettings::num_units_in_tick, 900000}}, 30.0},
      {"agreeing frame rate and time base stay", [](EncoderSettings& s) { set_rate(s, 25.0, 50, 2); }, 0, {}, 0,
       {{&EncoderSettings::time_scale, 50}, {&EncoderSettings::num_units_in_tick, 2}}, 25.0},
      {"frame rate 0 comes from the time base", [](EncoderSettings& s) { set_rate(s, 0.0, 50, 2); }, 0, {}, 0,
       {{&EncoderSettings::time_scale, 50}}, 25.0},
      {"NaN frame rate is invalid and comes from the time base",
       [](EncoderSettings& s) { set_rate(s, std::nan(""), 30000, 1001); s.def_vertical_size = 480; }, 0, {}, 0,
       {{&EncoderSettings::time_scale, 30000}, {&EncoderSettings::num_units_in_tick, 1001}}, 30000.0 / 1001},
      {"infinite frame rate is invalid and comes from the time base",
       [](EncoderSettings& s) { set_rate(s, std::numeric_limits<double>::infinity(), 50, 2); }, 0, {}, 0, {}, 25.0},
  };
  for (const Case& c : cases) vh::expect_case(c);
}

TEST(ValidatorFramework, NullSettings) {
  // There is no record to correct, so the result has to stay kCheckFindings whatever option bits
  // are set, and the single message has to be the same each time.
  for (const uint32_t options : {0u, 1u, 3u}) {
    const vh::Run r = vh::run_check(nullptr, options);
    EXPECT_EQ(r.result, kCheckFindings);
    EXPECT_EQ(r.messages, (std::vector<vh::Message>{E("C000:H.264 Validation Check: No settings given.")}));
  }
}

// Without a resource callback the validator's own messages are dropped, while the table
// checkers still print their findings to standard output.
TEST(ValidatorFramework, NullResourceCallback) {
  EncoderSettings s = vh::clean_settings();
  // Value 2 is checked against the Baseline table but is not the 0 which that table demands, hence
  // C012. The next three lines make the rest of the record fit Baseline so that no other table
  // finding joins it.
  s.profile_id = 2;
  s.reordering_delay = 1;
  s.use_b_slices = 0;
  s.entropy_coding_mode = 0;
  s.bit_rate_mode = 0;  // C062 is the validator's own message
  // Capturing has to start before the check, since without a callback the table findings go
  // straight to standard output, and it has to end before the expectations below.
  testing::internal::CaptureStdout();
  const int32_t result = val_check_settings(nullptr, &s, 0, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, kCheckFindings);
  // Comparing the whole output, not searching in it, is what proves that C062 was dropped and not
  // printed here as well.
  EXPECT_EQ(out, "C012:H.264 Validation Error: In 'Baseline' profile,'profile_id' must be 0.\n");
}

// A callback that supplies only an information printer: errors are dropped by the validator's
// stand-in, but still counted, and the table findings go to standard output.
HostFunction only_info(const char* name) {
  // A null return tells the validator that the host has no printer of that name. Any request other
  // than inf_printf is answered this way, including the one for errors.
  return std::strcmp(name, "inf_printf") == 0 ? reinterpret_cast<HostFunction>(vh::capture_inf) : nullptr;
}

TEST(ValidatorFramework, MissingErrorPrinter) {
  EncoderSettings s = vh::clean_settings();
  s.quant_pI = 99;
  s.bit_rate_mode = 0;
  // The captured list is shared by the tests in this program, so messages left by an earlier test
  // would break the exact comparison below.
  vh::captured().clear();
  testing::internal::CaptureStdout();
  const int32_t result = val_check_settings(only_info, &s, kCheckRepair, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, kCheckRepaired);
  EXPECT_EQ(out, "C011:H.264 Validation Error: In 'Main' profile, 'quant_pI' must be in the range [0, 51].\n");
  EXPECT_EQ(vh::captured(), (std::vector<vh::Message>{I("C002:H.264 Validation Check: parameters have been adjusted.")}));
  EXPECT_EQ(s.quant_pI, 51);
  // The C062 text was printed nowhere, yet its repair took place. Losing the printer must not stop
  // a rule from counting and correcting.
  EXPECT_EQ(s.hrd_maintain, 1);
}

// The export normalises the record's frame rate before it is checked.
TEST(ValidatorFramework, ExportNormalisesFirst) {
  EncoderSettings s = vh::clean_settings();
  // The rounded 29.97 comes without a time base. Normalising has to snap it to 30000 / 1001 and
  // derive the base from a 27 MHz clock: 27000000 * 1001 / 30000 = 900900 units per frame.
  set_rate(s, 29.97, 0, 0);
  s.def_vertical_size = 480;
  vh::captured().clear();
  EXPECT_EQ(h264OutVideoChkSettings(vh::capture_resources, &s, 0, 0), kCheckClean);
  EXPECT_TRUE(vh::captured().empty());
  EXPECT_EQ(s.time_scale, 27000000);
  EXPECT_EQ(s.num_units_in_tick, 900900);
  EXPECT_DOUBLE_EQ(s.frame_rate, 30000.0 / 1001);
  // Normalising runs before the check's own null test, so the export has to survive a null record
  // in that step too and still return the findings result.
  EXPECT_EQ(h264OutVideoChkSettings(vh::capture_resources, nullptr, 1, 0), kCheckFindings);
}

// The check is exported by the shared library under its C name.
TEST(ValidatorFramework, SharedLibraryExport) {
  // RTLD_NOW resolves the library's symbols at once, so an unresolved one fails here with a
  // dlerror text and not later in the middle of a check. RTLD_LOCAL keeps its symbols from serving
  // libraries loaded afterwards.
  void* lib = dlopen(ENC_AVC_SHARED_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using CheckFn = int32_t (*)(ResourceCallback, EncoderSettings*, uint32_t, int32_t);
  // dlsym compares plain strings, so the lookup succeeds only if the function is exported with C
  // linkage. The compiler cannot check the cast: CheckFn has to be kept equal to the exported
  // signature by hand.
  const auto check = reinterpret_cast<CheckFn>(dlsym(lib, "h264OutVideoChkSettings"));
  ASSERT_NE(check, nullptr);
  EncoderSettings s = vh::clean_settings();
  vh::captured().clear();
  EXPECT_EQ(check(vh::capture_resources, &s, 0, 0), kCheckClean);
  s.quant_pP = -1;
  EXPECT_EQ(check(vh::capture_resources, &s, kCheckRepair, 0), kCheckRepaired);
  EXPECT_EQ(s.quant_pP, 0);
  // The list is not cleared between the two calls. A clean check prints nothing, so the three
  // messages all belong to the repairing call.
  EXPECT_EQ(vh::captured().size(), 3u);
  // The function pointer is dead once the library is unloaded, so this has to follow the last call
  // through it.
  dlclose(lib);
}

// Bytes of the record that a check without the repair option may change: the picture size
// (always brought into range), the frame rate and time base (made consistent), the CPB size
// (written back as whole bytes in bits) and the pulldown value 6 (cleared by the device rules).
bool may_change_without_repair(size_t offset) {
  // Tests whether the byte lies in the half-open range from field_offset up to, but not including,
  // field_offset + size. The sizes are 8 for the double and 4 for the 32-bit fields.
  const auto in = [offset](size_t field_offset, size_t size) {
    return offset >= field_offset && offset < field_offset + size;
  };
  return in(offsetof(EncoderSettings, def_horizontal_size), 4) || in(offsetof(EncoderSettings, def_vertical_size), 4) ||
         in(offsetof(EncoderSettings, frame_rate), 8) || in(offsetof(EncoderSettings, time_scale), 4) ||
         in(offsetof(EncoderSettings, num_units_in_tick), 4) || in(offsetof(EncoderSettings, bit_rate_buffer_size), 4) ||
         in(offsetof(EncoderSettings, video_pulldown_flag), 4);
}

// Random records, fields drawn from ordinary and extreme values, with every option: the
// validator never crashes, its result matches its messages, a repaired record has a finite
// frame rate, and without the repair option only the fields the checks always adjust change.
TEST(ValidatorRobustness, RandomRecords) {
  // The fixed seed makes a failure repeatable from its iteration number. The standard fixes the
  // output of mt19937 but not that of the distribution classes, which is why the draws below use
  // the plain remainder. Adding or moving a draw changes every record after it.
  std::mt19937 rng(20261227);
  const int32_t extremes[] = {0, 1, -1, 2, 3, 4, 16, 100, 720, 1080, 27000000, INT32_MAX, INT32_MIN, INT32_MAX - 7};
  const double rates[] = {25.0, 29.97, 0.0, -1.0, 1e-9, 1e300, std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 172.5, 0.004};
  // frame_rate ends at byte 0x28, so this is the number of 32-bit words from there to the end of
  // the record.
  const size_t int_fields = (sizeof(EncoderSettings) - 0x28) / 4;
  // Byte ranges of the 32-bit fields after frame_rate that the record names (reserved ranges
  // left out), so that most changes reach a field the checks read.
  constexpr std::pair<size_t, size_t> kNamed[] = {
      {0x028, 0x08c}, {0x098, 0x0b4}, {0x100, 0x110}, {0x70c, 0x714}, {0x8a4, 0x8ac}, {0x8c4, 0x8d0},
      {0x908, 0x944}, {0xb14, 0xb70}, {0xb7c, 0xb80}, {0xb84, 0xb90}, {0x1004, 0x101c}, {0x10dc, 0x10ec},
      {0x126c, 0x128c}, {0x13fc, 0x140c}, {0x1574, 0x15a0}, {0x17a0, 0x17b4}, {0x1944, 0x1968}};
  for (int iter = 0; iter < 20000; ++iter) {
    // Starting from a clean record with 1 to 24 changes keeps many fields plausible, so the run
    // also gets past the first rules and into those that need a mostly valid record.
    EncoderSettings s = vh::clean_settings();
    const int changes = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < changes; ++k) {
      // One of the leading fields, a named field after frame_rate, or any word after it.
      const uint32_t pick = rng() % 3;
      int32_t value;
      if (pick == 0) {
        value = extremes[rng() % (sizeof extremes / sizeof extremes[0])];
      } else if (pick == 1) {
        // Gives -8 to 55, which covers small enumerations, counts and quantisers as well as values
        // just outside their ranges.
        value = static_cast<int32_t>(rng() % 64) - 8;
      } else {
        value = static_cast<int32_t>(rng());
      }
      // Out of eight draws, two go to the leading fields, five to the named ranges and one to any
      // word after frame_rate, reserved words included.
      const uint32_t where = rng() % 8;
      if (where < 2) {
        int32_t* lead = reinterpret_cast<int32_t*>(&s);
        lead[rng() % 8] = value;
      } else if (where < 7) {
        const auto& range = kNamed[rng() % (sizeof kNamed / sizeof kNamed[0])];
        // Ranges are half-open and in bytes, and the step is one 32-bit word. For {0x100, 0x110}
        // the difference 0x10 gives four choices: 0x100, 0x104, 0x108 and 0x10c.
        const size_t offset = range.first + 4 * (rng() % ((range.second - range.first) / 4));
        std::memcpy(reinterpret_cast<char*>(&s) + offset, &value, sizeof value);
      } else {
        int32_t* words = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(&s) + 0x28);
        words[rng() % int_fields] = value;
      }
    }
    // The writes above stop at byte 0x20 or begin at 0x28, so this is the one place where
    // frame_rate itself is changed, including to NaN and the infinities.
    if (rng() % 3 == 0) s.frame_rate = rates[rng() % (sizeof rates / sizeof rates[0])];
    // A random word seldom lands on a video type with target rules. One record in four therefore
    // gets a type from 0 to 25.
    if (rng() % 4 == 0) s.video_type = static_cast<int32_t>(rng() % 26);
    const uint32_t options = rng() % 4;
    EncoderSettings before;
    // Copies raw bytes because the comparison below is also by byte. Plain assignment need not
    // preserve padding, and a difference there would look like a changed field.
    std::memcpy(&before, &s, sizeof s);
    const vh::Run r = vh::run_check(&s, options);
    ASSERT_TRUE(r.result == 0 || r.result == 1 || r.result == 4) << iter;
    bool any_error = false;
    for (const vh::Message& m : r.messages) any_error = any_error || m.printer == 'e';
    // Ties messages to the result in both directions: an error without a nonzero result fails, and
    // so does a nonzero result without an error. Warnings and information texts alone must leave
    // the result at 0.
    ASSERT_EQ(any_error, r.result != 0) << iter;
    if ((options & kCheckRepair) != 0 && r.result != 0) {
      ASSERT_TRUE(std::isfinite(s.frame_rate)) << iter;
    }
    if ((options & kCheckRepair) == 0) {
      const unsigned char* a = reinterpret_cast<const unsigned char*>(&before);
      const unsigned char* b = reinterpret_cast<const unsigned char*>(&s);
      for (size_t i = 0; i < sizeof s; ++i) {
        if (!may_change_without_repair(i)) {
          ASSERT_EQ(a[i], b[i]) << iter << " offset " << i;
        }
      }
      // The helper exempts the pulldown bytes as a whole, so the permitted change is narrowed here
      // to the single step from 6 to 0.
      if (s.video_pulldown_flag != before.video_pulldown_flag) {
        ASSERT_EQ(before.video_pulldown_flag, 6) << iter;
        ASSERT_EQ(s.video_pulldown_flag, 0) << iter;
      }
    }
  }
}

}  // namespace
