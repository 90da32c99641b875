// Settings changed between pictures and the buffer fullness word, through the public header
// only: a session that changes its settings mid-stream still decodes into every picture put.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/host_output.h"
#include "common/test_util.h"
#include "enc_avc.h"

namespace {

constexpr int kWidth = 176, kHeight = 144;
constexpr uint32_t kI420 = 'I' | '4' << 8 | '2' << 16 | '0' << 24;

EncoderSettings base_settings(int32_t bit_rate_mode) {
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  h264OutVideoPerformance(&s, 0, 7);
  s.def_horizontal_size = kWidth;
  s.def_vertical_size = kHeight;
  s.bit_rate_mode = bit_rate_mode;
  if (bit_rate_mode == 1) s.quant_pI = s.quant_pP = s.quant_pB = 26;
  if (bit_rate_mode == 0) s.hrd_maintain = 1;  // CBR keeps the buffer model
  s.idr_interval = 8;
  s.use_deblocking_filter = 1;
  s.num_threads = 2;
  return s;
}

// A moving picture, so that motion search and deblocking have something to do.
int put(EncoderInstance* e, int t) {
  std::vector<uint8_t> p(size_t(kWidth) * kHeight * 3 / 2);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) p[size_t(y) * kWidth + x] = uint8_t((x * 3 + y * 2 + 5 * t + (x ^ y)) & 0xff);
  std::memset(p.data() + size_t(kWidth) * kHeight, 128 + t, p.size() - size_t(kWidth) * kHeight);
  return h264OutVideoPutFrame(e, p.data(), kWidth, kWidth, kHeight, kI420, 0, nullptr);
}

// The values of one header field in stream order, as ffmpeg's header trace prints them.
std::vector<int> header_field(const std::vector<uint8_t>& stream, const std::string& field) {
  std::string out;
  test_util::ffmpeg_run(stream, "-c copy -bsf:v trace_headers -f null -", &out);
  std::vector<int> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" " + field + " ");
    const size_t eq = line.rfind("= ");
    if (at == std::string::npos || eq == std::string::npos) continue;
    values.push_back(std::atoi(line.c_str() + eq + 2));
  }
  return values;
}

struct Session {
  CollectedOutput out;
  EncoderInstance* e = nullptr;
  explicit Session(const EncoderSettings& s) {
    e = h264OutVideoNew(quiet_resources, &s);
  }
  ~Session() { h264OutVideoFree(e); }
};

TEST(UpdateSettings, ChangedSettingsMidStreamStillDecodeIntoEveryPicture) {
  ENC_AVC_REQUIRE_FFMPEG();
  struct Case {
    const char* name;
    void (*change)(EncoderSettings*);
    const char* field;        // the slice-header field the change shows in
    std::vector<int> values;  // its value in each of the 14 pictures
  };
  const std::vector<int> deblock_off = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const std::vector<int> offsets = {-1, -1, -1, -1, -1, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  // IDR pictures (type 5) every 8 pictures until the next IDR picture, every 3 after it.
  const std::vector<int> idr_every_3 = {5, 1, 1, 1, 1, 1, 1, 1, 5, 1, 1, 5, 1, 1};
  // Per-picture switches take effect at the next picture; the GOP and rate settings at the
  // next IDR picture.
  const Case cases[] = {
      {"deblocking off, wider search",
       [](EncoderSettings* s) {
         s->use_deblocking_filter = 0;
         s->search_range = 48;
       },
       "disable_deblocking_filter_idc", deblock_off},
      {"deblocking offsets", [](EncoderSettings* s) { s->deblocking_alphaC0_offset = s->deblocking_beta_offset = 3; },
       "slice_alpha_c0_offset_div2", offsets},
      {"shorter GOP, other QP",
       [](EncoderSettings* s) {
         s->idr_interval = 3;
         s->quant_pI = s->quant_pP = s->quant_pB = 34;
       },
       "nal_unit_type", idr_every_3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderSettings s = base_settings(1);
    Session session(s);
    ASSERT_NE(session.e, nullptr);
    ASSERT_EQ(h264OutVideoInit(session.e, &session.out.table, 0, nullptr), 0);
    int t = 0;
    for (; t < 5; ++t) ASSERT_EQ(put(session.e, t), 0) << t;
    EncoderSettings u = s;
    c.change(&u);
    EXPECT_EQ(h264OutVideoUpdateSettings(session.e, &u), 0);
    // A missing record is refused and the session goes on with what it has.
    EXPECT_EQ(h264OutVideoUpdateSettings(session.e, nullptr), 1);
    for (; t < 14; ++t) ASSERT_EQ(put(session.e, t), 0) << t;
    EXPECT_EQ(h264OutVideoFlush(session.e, 0), 0);
    EXPECT_EQ(h264OutVideoDone(session.e, 0), 0);
    const test_util::DecodeResult d = test_util::ffmpeg_decode(session.out.bytes, "yuv420p");
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    EXPECT_EQ(d.frames.size(), size_t(kWidth) * kHeight * 3 / 2 * t);
    std::vector<int> seen = header_field(session.out.bytes, c.field);
    if (std::string(c.field) == "nal_unit_type") {  // only the picture units
      std::vector<int> pictures;
      for (int v : seen)
        if (v == 1 || v == 5) pictures.push_back(v);
      seen = pictures;
    }
    EXPECT_EQ(seen, c.values);
  }
  EXPECT_EQ(h264OutVideoUpdateSettings(nullptr, nullptr), 1);
  EncoderSettings s = base_settings(1);
  EXPECT_EQ(h264OutVideoUpdateSettings(nullptr, &s), 1);
}

TEST(GetVBVState, NoInstanceHasNoStateAndACbrSessionReportsItsFullness) {
  EXPECT_EQ(h264OutVideoGetVBVState(nullptr), 0xFFFFFFFFu);
  EncoderSettings s = base_settings(0);
  Session session(s);
  ASSERT_NE(session.e, nullptr);
  ASSERT_EQ(h264OutVideoInit(session.e, &session.out.table, 0, nullptr), 0);
  std::vector<uint32_t> words;
  for (int t = 0; t < 10; ++t) {
    ASSERT_EQ(put(session.e, t), 0) << t;
    words.push_back(h264OutVideoGetVBVState(session.e));
  }
  EXPECT_EQ(h264OutVideoDone(session.e, 0), 0);
  // The default units are percent of the buffer: a CBR buffer is neither empty nor overfull.
  for (uint32_t w : words) {
    EXPECT_GT(w, 0u);
    EXPECT_LE(w, 100u);
  }
}

}  // namespace
