// The user-data records a host hands in with pictures, through the public header only: the
// persistent record of frame option 0x10000 goes out once, as a user-data SEI message of the
// first picture at or after its own that carries a sequence parameter set; a picture's own
// record (option 0x20000) goes out with that picture. The records' state word says pending
// while the encoder holds them and done afterwards; the stream decodes without a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/host_output.h"
#include "common/test_util.h"
#include "enc_avc.h"

namespace {

// The host's record: kind (1 registered ITU-T T.35, 2 unregistered), byte count, data, state
// (1 pending, 0 done), link to the next record of a picture's chain.
struct HostRecord {
  int32_t kind;
  int32_t count;
  const uint8_t* data;
  uint32_t state;
  uint32_t reserved;
  HostRecord* next;
};

constexpr int kWidth = 96, kHeight = 64;
constexpr uint32_t kI420 = 'I' | '4' << 8 | '2' << 16 | '0' << 24;

std::vector<uint8_t> picture(int t) {
  std::vector<uint8_t> p(size_t(kWidth) * kHeight * 3 / 2, uint8_t(120 + t));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) p[size_t(y) * kWidth + x] = uint8_t((x * 3 + y * 2 + 5 * t) & 0xff);
  return p;
}

// An unregistered payload: a 16-byte UUID, then the text.
std::vector<uint8_t> unregistered(const std::string& text) {
  std::vector<uint8_t> b = {0x3f, 0x1c, 0x5e, 0x2a, 0x90, 0x11, 0x4b, 0x77,
                            0x8d, 0x02, 0xa4, 0x61, 0xc3, 0x0e, 0x55, 0x19};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// A registered payload: country code 0xB5, then the text.
std::vector<uint8_t> registered(const std::string& text) {
  std::vector<uint8_t> b = {0xb5};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// The display index (by presentation time) of the picture whose unit holds `text`, or -1.
int picture_holding(const CollectedOutput& c, const std::string& text) {
  const auto at = std::search(c.bytes.begin(), c.bytes.end(), text.begin(), text.end());
  if (at == c.bytes.end()) return -1;
  const size_t offset = size_t(at - c.bytes.begin());
  std::vector<int64_t> order;
  for (const auto& u : c.units) order.push_back(u.second);
  std::sort(order.begin(), order.end());
  size_t start = 0;
  for (const auto& u : c.units) {
    if (offset < start + u.first)
      return int(std::lower_bound(order.begin(), order.end(), u.second) - order.begin());
    start += u.first;
  }
  return -1;
}

size_t occurrences(const std::vector<uint8_t>& bytes, const std::string& text) {
  size_t n = 0;
  for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), text.begin(), text.end())) != bytes.end(); ++it) ++n;
  return n;
}

TEST(UserDataRecords, PersistentAndPictureRecordsGoOutAsUserDataSei) {
  ENC_AVC_REQUIRE_FFMPEG();
  struct Case {
    const char* name;
    int32_t reordering_delay;  // 1: no B pictures, 3: two B pictures between anchors
    int32_t picture_thread;
    int32_t stream_type;       // 3: parameter sets without SEI: the records are not taken
  };
  const Case cases[] = {
      {"no B pictures", 1, 0, 2},
      {"B pictures", 3, 0, 2},
      {"B pictures on the picture worker", 3, 1, 2},
      {"stream without SEI", 1, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderSettings s;
    std::memset(&s, 0, sizeof s);
    h264OutVideoDefaults(&s, 0, 1);
    h264OutVideoPerformance(&s, 0, 0);
    s.profile_id = 1;  // Main: B pictures allowed
    s.def_horizontal_size = kWidth;
    s.def_vertical_size = kHeight;
    s.bit_rate_mode = 1;
    s.quant_pI = s.quant_pP = s.quant_pB = 26;
    s.idr_interval = 4;  // I pictures at 0, 4, 8
    s.reordering_delay = c.reordering_delay;
    s.use_b_slices = c.reordering_delay > 1 ? 1 : 0;
    s.b_slice_reference = s.b_slice_pyramid = 0;
    s.num_reference_frames = 2;
    s.picture_thread = c.picture_thread;
    s.write_sps = 1;     // a sequence parameter set before every I picture
    s.stream_type = c.stream_type;
    s.num_threads = 2;
    s.write_seq_end_code = 0;  // one unit per picture
    CollectedOutput out;
    EncoderInstance* e = h264OutVideoNew(quiet_resources, &s);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(h264OutVideoInit(e, &out.table, 0, nullptr), 0);

    const std::vector<uint8_t> a = unregistered("persistent record A");
    const std::vector<uint8_t> b = unregistered("persistent record B");
    const std::vector<uint8_t> own_c = unregistered("own record of picture 5");
    const std::vector<uint8_t> own_d = registered("own record of picture 6");
    HostRecord ra{2, int32_t(a.size()), a.data(), 0, 0, nullptr};
    HostRecord rb{2, int32_t(b.size()), b.data(), 0, 0, nullptr};
    HostRecord rc{2, int32_t(own_c.size()), own_c.data(), 0, 0, nullptr};
    HostRecord rd{1, int32_t(own_d.size()), own_d.data(), 0, 0, nullptr};
    HostRecord empty{2, 0, a.data(), 0, 0, nullptr};  // no bytes: never taken
    const int pictures = 8;
    for (int t = 0; t < pictures; ++t) {
      uint32_t options = 0;
      void* ext[2] = {nullptr, nullptr};
      HostRecord* const given[pictures] = {&ra, &empty, &rb, nullptr, nullptr, &rc, &rd, nullptr};
      if (given[t] != nullptr) {
        options = t < 3 ? 0x10000 : 0x20000;
        ext[0] = given[t];
      }
      const std::vector<uint8_t> p = picture(t);
      ASSERT_EQ(h264OutVideoPutFrame(e, p.data(), kWidth, kWidth, kHeight, kI420, options, ext), 0) << t;
      // The states are read while no picture job can run.
      if (c.stream_type == 3 || c.picture_thread != 0) continue;
      if (t == 0 && c.reordering_delay > 1) {
        // The first picture waits in the lookahead: the record is held, still pending.
        EXPECT_EQ(ra.state, 1u);
      }
      if (t == 2) {
        EXPECT_NE(rb.state, 0u) << "taken with picture 2, written with picture 4";
      }
    }
    ASSERT_EQ(h264OutVideoFlush(e, 0), 0);
    EXPECT_EQ(h264OutVideoDone(e, 0), 0);
    h264OutVideoFree(e);

    ASSERT_EQ(int(out.units.size()), pictures);
    EXPECT_EQ(empty.state, 0u);
    if (c.stream_type == 3) {
      // Without SEI the options' pointers are passed over: no record is taken or written.
      for (const HostRecord* r : {&ra, &rb, &rc, &rd}) {
        EXPECT_EQ(r->state, 0u);
      }
      EXPECT_EQ(occurrences(out.bytes, "persistent record"), 0u);
      EXPECT_EQ(occurrences(out.bytes, "own record"), 0u);
    } else {
      for (const HostRecord* r : {&ra, &rb, &rc, &rd}) {
        EXPECT_EQ(r->state, 0u) << "done once written";
      }
      EXPECT_EQ(occurrences(out.bytes, "persistent record A"), 1u);
      EXPECT_EQ(occurrences(out.bytes, "persistent record B"), 1u);
      EXPECT_EQ(picture_holding(out, "persistent record A"), 0);
      EXPECT_EQ(picture_holding(out, "persistent record B"), 4);
      EXPECT_EQ(picture_holding(out, "own record of picture 5"), 5);
      EXPECT_EQ(picture_holding(out, "own record of picture 6"), 6);
    }

    const test_util::DecodeResult d = test_util::ffmpeg_decode(out.bytes, "yuv420p");
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    EXPECT_EQ(d.frames.size(), size_t(pictures) * kWidth * kHeight * 3 / 2);
    if (c.stream_type == 3) continue;
    // The decoder reads the messages as they were given: two unregistered ones with the
    // persistent records, one more with picture 5, and the registered one.
    std::string trace;
    test_util::ffmpeg_run(out.bytes, "-c copy -bsf:v trace_headers -f null -", &trace);
    EXPECT_EQ(trace.find("rror"), std::string::npos);
    size_t uuids = 0, country = 0;
    for (size_t at = 0; (at = trace.find("uuid_iso_iec_11578[0]", at)) != std::string::npos; ++at) ++uuids;
    for (size_t at = 0; (at = trace.find("itu_t_t35_country_code ", at)) != std::string::npos; ++at) ++country;
    EXPECT_EQ(uuids, 3u);
    EXPECT_EQ(country, 1u);
  }
}

TEST(UserDataRecords, PersistentRecordAfterAnAbortAppliesFromItsOwnPicture) {
  // An abort drops the queued pictures and numbers the next ones from 0 again: a record handed
  // in with the first picture after it goes out with that picture.
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  h264OutVideoPerformance(&s, 0, 0);
  s.profile_id = 1;
  s.def_horizontal_size = kWidth;
  s.def_vertical_size = kHeight;
  s.bit_rate_mode = 1;
  s.quant_pI = s.quant_pP = s.quant_pB = 26;
  s.idr_interval = 4;
  s.reordering_delay = 3;
  s.use_b_slices = 1;
  s.num_reference_frames = 2;
  s.picture_thread = 0;
  s.write_sps = 1;
  s.stream_type = 2;
  s.write_seq_end_code = 0;
  CollectedOutput out;
  EncoderInstance* e = h264OutVideoNew(quiet_resources, &s);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(h264OutVideoInit(e, &out.table, 0, nullptr), 0);
  for (int t = 0; t < 3; ++t) {
    const std::vector<uint8_t> p = picture(t);
    ASSERT_EQ(h264OutVideoPutFrame(e, p.data(), kWidth, kWidth, kHeight, kI420, 0, nullptr), 0);
  }
  ASSERT_EQ(h264OutVideoFlush(e, 1), 0);  // abort
  const size_t before = out.bytes.size();
  const std::vector<uint8_t> a = unregistered("record after the abort");
  HostRecord ra{2, int32_t(a.size()), a.data(), 0, 0, nullptr};
  for (int t = 0; t < 4; ++t) {
    const std::vector<uint8_t> p = picture(10 + t);
    void* ext[1] = {&ra};
    ASSERT_EQ(h264OutVideoPutFrame(e, p.data(), kWidth, kWidth, kHeight, kI420, t == 0 ? 0x10000u : 0u, ext), 0);
  }
  ASSERT_EQ(h264OutVideoFlush(e, 0), 0);
  EXPECT_EQ(h264OutVideoDone(e, 0), 0);
  h264OutVideoFree(e);
  EXPECT_EQ(ra.state, 0u);
  const std::string text = "record after the abort";
  const auto at = std::search(out.bytes.begin() + ptrdiff_t(before), out.bytes.end(), text.begin(), text.end());
  ASSERT_NE(at, out.bytes.end()) << "written after the abort";
  // It lies in the first unit delivered after the abort, the I picture that restarts the stream.
  size_t start = 0, unit = 0;
  while (unit < out.units.size() && start + out.units[unit].first <= before) start += out.units[unit++].first;
  ASSERT_LT(unit, out.units.size());
  EXPECT_LT(size_t(at - out.bytes.begin()), before + out.units[unit].first);
}

}  // namespace
