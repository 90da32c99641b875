// Shared fixture of the settings validator tests: printers that record every message, a record
// that validates clean, and a runner for tables of cases.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings_validator.h"
#include "enc_avc.h"

namespace vh {

struct Message {
  char printer;  // 'e' err_printf, 'w' wrn_printf, 'i' inf_printf
  std::string text;
  bool operator==(const Message& o) const { return printer == o.printer && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const Message& m) { return os << m.printer << ":\"" << m.text << "\""; }

inline Message E(std::string t) { return {'e', std::move(t)}; }
inline Message W(std::string t) { return {'w', std::move(t)}; }
inline Message I(std::string t) { return {'i', std::move(t)}; }

inline std::vector<Message>& captured() {
  static std::vector<Message> messages;
  return messages;
}

inline void record(char printer, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  captured().push_back({printer, text});
}

inline int capture_err(const char* format, ...) {
  va_list a;
  va_start(a, format);
  record('e', format, a);
  va_end(a);
  return 0;
}
inline int capture_wrn(const char* format, ...) {
  va_list a;
  va_start(a, format);
  record('w', format, a);
  va_end(a);
  return 0;
}
inline int capture_inf(const char* format, ...) {
  va_list a;
  va_start(a, format);
  record('i', format, a);
  va_end(a);
  return 0;
}

// The host's resource callback: the three printers, nothing else.
inline HostFunction capture_resources(const char* name) {
  if (std::strcmp(name, "err_printf") == 0) return reinterpret_cast<HostFunction>(capture_err);
  if (std::strcmp(name, "wrn_printf") == 0) return reinterpret_cast<HostFunction>(capture_wrn);
  if (std::strcmp(name, "inf_printf") == 0) return reinterpret_cast<HostFunction>(capture_inf);
  return nullptr;
}

// Main profile, level 3, 720x576 at 25 frames per second, VBR without HRD: no finding.
inline EncoderSettings clean_settings() {
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  s.profile_id = 1;
  s.level_id = 30;
  s.idr_interval = 25;
  s.min_idr_interval = 1;
  s.idr_frequency = 1;
  s.reordering_delay = 3;
  s.use_b_slices = 1;
  s.def_horizontal_size = 720;
  s.def_vertical_size = 576;
  s.frame_rate = 25.0;
  s.time_scale = 27000000;
  s.num_units_in_tick = 1080000;
  s.num_reference_frames = 2;
  s.search_range = 32;
  s.quant_pI = 28;
  s.quant_pP = 30;
  s.quant_pB = 32;
  s.bit_rate_mode = 2;
  s.bit_rate_buffer_size = 1000000;
  s.bit_rate = 2000000;
  s.max_bit_rate = 4000000;
  s.entropy_coding_mode = 1;
  s.use_hadamard_transform = 1;
  s.sar_width = 1;
  s.sar_height = 1;
  s.pic_ar_x = -1;
  s.pic_ar_y = -1;
  s.video_format = 1;
  s.use_deblocking_filter = 1;
  s.bit_depth_luma = 8;
  s.bit_depth_chroma = 8;
  s.chroma_format = 2;
  s.vcsd_sensibility = 50;
  s.log2_max_poc = 8;
  s.log2_max_frame_num = 8;
  s.max_quant = 51;
  s.enable_intra_16x16 = 1;
  s.enable_intra_4x4 = 1;
  s.enable_inter_16x16 = 1;
  s.slice_arg = 1;
  s.video_type = 2;
  s.stream_type = 2;
  return s;
}

struct Run {
  int32_t result;
  std::vector<Message> messages;
};

inline Run run_check(EncoderSettings* s, uint32_t options, ResourceCallback resources = capture_resources) {
  captured().clear();
  Run r;
  r.result = val_check_settings(resources, s, options, 0);
  r.messages = captured();
  return r;
}

using IntField = int32_t EncoderSettings::*;

// One row of a rule table: a change to the clean record, the options, the findings in order,
// and the fields expected afterwards.
struct Case {
  const char* name;
  std::function<void(EncoderSettings&)> setup;
  uint32_t options;
  std::vector<Message> messages;  // without the closing summary
  int32_t errors;                 // counted errors (the summary's number)
  std::vector<std::pair<IntField, int32_t>> fields = {};
  double frame_rate = NAN;        // expected frame_rate, when not NaN
};

// Runs one case and compares the messages (with the summary the error count implies), the
// result and the fields.
inline void expect_case(const Case& c) {
  SCOPED_TRACE(c.name);
  EncoderSettings s = clean_settings();
  c.setup(s);
  const Run r = run_check(&s, c.options);
  std::vector<Message> want = c.messages;
  const bool repair = (c.options & kCheckRepair) != 0;
  if (c.errors > 0) {
    want.push_back(E("C001:H.264 Validation Check: " + std::to_string(c.errors) + " error(s) found."));
    if (repair) want.push_back(I("C002:H.264 Validation Check: parameters have been adjusted."));
  }
  EXPECT_EQ(r.messages, want);
  EXPECT_EQ(r.result, c.errors == 0 ? kCheckClean : repair ? kCheckRepaired : kCheckFindings);
  for (const auto& [field, value] : c.fields) EXPECT_EQ(s.*field, value) << "field at offset " << (reinterpret_cast<const char*>(&(s.*field)) - reinterpret_cast<const char*>(&s));
  if (!std::isnan(c.frame_rate)) {
    EXPECT_DOUBLE_EQ(s.frame_rate, c.frame_rate);
  }
}

}  // namespace vh
