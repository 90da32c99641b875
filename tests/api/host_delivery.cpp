// Delivery to the host: the unit's bytes in the pieces the stream takes, the side records
// around them, the time stamps, and a stream that refuses space.
#include "api/host_delivery.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "api/encoder_instance.h"

namespace {

struct Record {
  uint32_t id;
  std::vector<uint8_t> bytes;
};

// An OutputStream that keeps every confirmed byte and every side record; it can take small
// chunks and refuse space from a given request on.
struct FakeStream {
  OutputStream table{};
  int32_t chunk = 4096;
  int refuse_from = -1;  // request number (0-based) from which space is refused; -1 never
  int requests = 0;
  std::vector<uint32_t> confirms;
  std::vector<uint8_t> stream;  // confirmed bytes
  std::vector<uint8_t> space;
  std::vector<Record> records;
  std::vector<uint32_t> order;  // record ids, with 0 where bytes were confirmed

  FakeStream() {
    table.request = [](OutputStream* s, uint32_t bytes) -> void* {
      FakeStream* f = reinterpret_cast<FakeStream*>(s);
      const int n = f->requests++;
      if (f->refuse_from >= 0 && n >= f->refuse_from) return nullptr;
      f->space.assign(bytes, 0xcc);
      return f->space.data();
    };
    table.confirm = [](OutputStream* s, uint32_t bytes) {
      FakeStream* f = reinterpret_cast<FakeStream*>(s);
      f->confirms.push_back(bytes);
      f->stream.insert(f->stream.end(), f->space.begin(), f->space.begin() + bytes);
      if (f->order.empty() || f->order.back() != 0) f->order.push_back(0);
    };
    table.chunk_size = [](OutputStream* s, const void*, uint32_t) -> int32_t {
      return reinterpret_cast<FakeStream*>(s)->chunk;
    };
    table.aux_info = [](OutputStream* s, void*, uint32_t id, void* data, uint32_t bytes) -> int32_t {
      FakeStream* f = reinterpret_cast<FakeStream*>(s);
      const uint8_t* p = static_cast<const uint8_t*>(data);
      f->records.push_back(Record{id, std::vector<uint8_t>(p, p + bytes)});
      f->order.push_back(id);
      return 0;
    };
  }
  OutputStream* get() { return &table; }
};
static_assert(offsetof(FakeStream, table) == 0, "the stream table starts the host object");

std::vector<std::string> g_errors;
std::vector<std::string> g_debug;
int err_printer(const char* format, ...) {
  char text[512];
  va_list a;
  va_start(a, format);
  std::vsnprintf(text, sizeof text, format, a);
  va_end(a);
  g_errors.emplace_back(text);
  return 0;
}
int dbg_printer(void*, int32_t level, const char* format, ...) {
  char text[512];
  va_list a;
  va_start(a, format);
  std::vsnprintf(text, sizeof text, format, a);
  va_end(a);
  g_debug.push_back(std::to_string(level) + ":" + text);
  return 0;
}
HostFunction resources(const char* name) {
  if (std::strcmp(name, "err_printf") == 0) return reinterpret_cast<HostFunction>(err_printer);
  if (std::strcmp(name, "dbg_printf") == 0) return reinterpret_cast<HostFunction>(dbg_printer);
  return nullptr;
}

// An instance with parameters and printers only: no engine, so the statistics are zero.
struct Host {
  EncoderInstance in{};
  HostCallbacks cb{};
  EncoderParams p{};
  FakeStream stream;
  CStdVideoCallback callback{&in};
  Host() {
    g_errors.clear();
    g_debug.clear();
    FrameInfo f{};
    set_default_params(nullptr, &p, &f);
    p.TimeScale = 27000000;
    p.NumUnitsInTick = 1080000;
    api_lookup_host_callbacks(resources, &cb);
    in.host_callbacks = &cb;
    in.params = &p;
    in.output_stream = stream.get();
  }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

CodedUnit unit_of(const std::vector<uint8_t>& bytes, int32_t type, bool sps) {
  CodedUnit u{};
  u.data = bytes.data();
  u.length = static_cast<int32_t>(bytes.size());
  u.picture_type = type;
  u.sps_present = sps ? 1 : 0;
  u.idr = sps ? 16 : 0;
  u.field_count = 2;
  return u;
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
int64_t i64_at(const std::vector<uint8_t>& b, size_t at) {
  int64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

TEST(StreamWrite, PiecesOfTheChunkSize) {
  struct Case {
    int32_t chunk;
    size_t length;
    std::vector<uint32_t> confirms;
  };
  const Case cases[] = {
      {4096, 10000, {4096, 4096, 1808}},
      {1, 3, {1, 1, 1}},
      {20000, 10000, {10000}},
      {7, 15, {7, 7, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    FakeStream s;
    s.chunk = c.chunk;
    const std::vector<uint8_t> bytes = pattern(c.length);
    EXPECT_EQ(api_write_to_stream(s.get(), bytes.data(), static_cast<int64_t>(bytes.size())),
              static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(s.confirms, c.confirms);
    EXPECT_EQ(s.stream, bytes);
  }
  FakeStream zero;
  zero.chunk = 0;
  const std::vector<uint8_t> bytes = pattern(10);
  EXPECT_EQ(api_write_to_stream(zero.get(), bytes.data(), 10), 0) << "no chunk size: failure";
  EXPECT_EQ(zero.requests, 0) << "nothing is requested";
  EXPECT_EQ(api_write_to_stream(zero.get(), bytes.data(), 0), 0) << "nothing to write";
}

// A stream that refuses space mid-unit: the unit fails, the error is printed once, every later
// unit is refused, and the units confirmed before stay in the stream as they were.
TEST(Delivery, RefusedSpaceStopsTheSessionAndKeepsConfirmedUnits) {
  Host h;
  h.stream.chunk = 100;
  const std::vector<uint8_t> first = pattern(250);
  const std::vector<uint8_t> second = pattern(300);
  CodedUnit u1 = unit_of(first, 0, true);
  EXPECT_EQ(h.callback.deliver_unit(&u1), 0);
  h.stream.refuse_from = h.stream.requests + 1;  // the second piece of the next unit
  CodedUnit u2 = unit_of(second, 1, false);
  EXPECT_EQ(h.callback.deliver_unit(&u2), 1);
  EXPECT_EQ(h.in.stream_error.load(), 1u);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], "H.264/AVC Error: Unable to transfer data to the output stream.");
  EXPECT_EQ(h.in.bytes_delivered, first.size()) << "a failed unit is not counted";
  ASSERT_GE(h.stream.stream.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), h.stream.stream.begin()));
  // Later units are refused at once, without another message or request.
  const int requests = h.stream.requests;
  EXPECT_EQ(h.callback.deliver_unit(&u1), 1);
  EXPECT_EQ(h.stream.requests, requests);
  EXPECT_EQ(g_errors.size(), 1u);
}

TEST(Delivery, SideRecordsInTheirOrder) {
  Host h;
  const std::vector<uint8_t> bytes = pattern(64);
  CodedUnit idr = unit_of(bytes, 0, true);
  ASSERT_EQ(h.callback.deliver_unit(&idr), 0);
  EXPECT_EQ(h.stream.order,
            (std::vector<uint32_t>{435, 440, 256, 0, 0xf000001, 0xf000002, 0xf0001}));
  h.stream.order.clear();
  CodedUnit b = unit_of(bytes, 2, false);
  b.pic_struct = 5;
  ASSERT_EQ(h.callback.deliver_unit(&b), 0);
  EXPECT_EQ(h.stream.order, (std::vector<uint32_t>{256, 0, 0xf000001, 0xf000002, 0xf0001}));
  const Record& pic = h.stream.records[h.stream.records.size() - 4];
  ASSERT_EQ(pic.id, 256u);
  EXPECT_EQ(u32_at(pic.bytes, 0), 3u) << "B pictures are kind 3";
  EXPECT_EQ(u32_at(pic.bytes, 8), 1u) << "pic_struct 5 repeats a field";
  // The end-of-sequence unit: its bytes and a time-stamp record only, which claims no SPS.
  h.stream.order.clear();
  CodedUnit eos = unit_of(bytes, kCodedUnitNotPicture, false);
  ASSERT_EQ(h.callback.deliver_unit(&eos), 0);
  EXPECT_EQ(h.stream.order, (std::vector<uint32_t>{0, 0xf0001}));
  const Record& ts = h.stream.records.back();
  ASSERT_EQ(ts.bytes.size(), kTimestampBytes);
  EXPECT_EQ(u32_at(ts.bytes, 0), bytes.size());
  EXPECT_EQ(u32_at(ts.bytes, 4) & 0xffff, 3u);
  EXPECT_EQ(u32_at(ts.bytes, 4) >> 16, 0u);
  // Units of no bytes are refused without touching the stream.
  CodedUnit empty{};
  EXPECT_EQ(h.callback.deliver_unit(&empty), 1);
}

TEST(Delivery, StreamRecordRateCodeAndBitRate) {
  EncoderParams p{};
  FrameInfo f{};
  set_default_params(nullptr, &p, &f);
  p.TimeScale = 24000;
  p.NumUnitsInTick = 1001;
  p.VideoPulldown = 1;
  p.HssRate = 5000000;
  p.CpbSize = 8000000;
  p.AvgBitrate = 4000000;
  uint8_t out[kStreamInfoBytes];
  api_fill_stream_info(out, p, 123);
  const std::vector<uint8_t> rec(out, out + sizeof out);
  EXPECT_EQ(u32_at(rec, 4), 4u) << "23.976 under pulldown";
  EXPECT_EQ(u32_at(rec, 8), 123u);
  EXPECT_EQ(u32_at(rec, 12), 5000000u);
  EXPECT_EQ(u32_at(rec, 20), 1000000u);
  // The bit-rate word: AvgBitrate before any byte, then bytes x 8 x rate / MaxIntraPeriod, with
  // a period of 0 taken as 1 and the result saturated.
  EXPECT_EQ(api_stream_bit_rate(p, 0), 4000000u);
  p.TimeScale = 25;
  p.NumUnitsInTick = 1;
  p.MaxIntraPeriod = 25;
  EXPECT_EQ(api_stream_bit_rate(p, 125000), 1000000u);
  p.MaxIntraPeriod = 0;
  EXPECT_EQ(api_stream_bit_rate(p, 125000), 25000000u);
  EXPECT_EQ(api_stream_bit_rate(p, uint64_t{1} << 40), 0xffffffffu);
}

TEST(Delivery, TimeStampsOnThe27MHzClock) {
  EncoderParams p{};
  p.TimeScale = 27000000;
  p.NumUnitsInTick = 1080000;  // 25 frames per second: 1080000 ticks a frame
  UnitTimestamps ts = api_field_timestamps(p, 4, 6);
  EXPECT_EQ(ts.dts, 2160000);
  EXPECT_EQ(ts.pts, 3240000);
  // A host stamp of 1000000 in 10 MHz units is 2700000 ticks; a top field at position 6 then
  // has PTS 2700000, and DTS moves by the same amount.
  uint8_t record[24] = {};
  const uint64_t stamp = 1000000;
  std::memcpy(record, &stamp, 8);
  api_rebase_timestamps(&ts, p, record, 24, 6);
  EXPECT_EQ(ts.pts, 2700000);
  EXPECT_EQ(ts.dts, 2160000 - 540000);
  // Already in 27 MHz ticks (word at byte 20 is 1); a bottom field adds half a frame.
  const uint32_t ticks_flag = 1;
  std::memcpy(record + 20, &ticks_flag, 4);
  ts = api_field_timestamps(p, 4, 7);
  api_rebase_timestamps(&ts, p, record, 24, 7);
  EXPECT_EQ(ts.pts, 1000000 + 540000);
  // Huge host stamps saturate instead of wrapping negative.
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  std::memcpy(record, &huge, 8);
  std::memset(record + 20, 0, 4);
  ts = api_field_timestamps(p, 4, 6);
  api_rebase_timestamps(&ts, p, record, 24, 6);
  EXPECT_EQ(ts.pts, std::numeric_limits<int64_t>::max());
  EXPECT_GT(ts.dts, 0);
  // Records too short for a stamp change nothing.
  ts = api_field_timestamps(p, 4, 6);
  api_rebase_timestamps(&ts, p, record, 4, 6);
  EXPECT_EQ(ts.pts, 3240000);
}

TEST(Delivery, TimeStampRecordOfAPictureWithUserData) {
  Host h;
  const std::vector<uint8_t> bytes = pattern(32);
  uint8_t user[24] = {};
  const uint64_t stamp = 1000000;
  std::memcpy(user, &stamp, 8);
  CodedUnit u = unit_of(bytes, 1, false);
  u.user_data = user;
  u.user_data_length = 24;
  u.pts_position = 6;
  u.dts_position = 4;
  ASSERT_EQ(h.callback.deliver_unit(&u), 0);
  EXPECT_EQ(h.stream.order, (std::vector<uint32_t>{256, 0, 0xf000001, 0xf000002, 0xf000000, 0xf0001}));
  const Record& ts = h.stream.records.back();
  EXPECT_EQ(i64_at(ts.bytes, 24), 2700000);
  EXPECT_EQ(u32_at(ts.bytes, 4) & 0xffff, 2u);
}

// With a multipass object bound, each picture's statistics record goes to it after the
// stream's records; units that are not pictures send none.
TEST(Delivery, MultipassRecordAfterEveryPicture) {
  Host h;
  FakeStream mp;
  uint8_t record[kMpRecordBufferBytes];
  for (size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<uint8_t>(i);
  h.p.HostStatsRecord = record;
  h.p.HostStatsRecordLength = &h.in.multipass_record_length;
  h.in.multipass_record_length = 68;
  h.in.multipass = mp.get();
  const std::vector<uint8_t> bytes = pattern(16);
  CodedUnit u = unit_of(bytes, 1, false);
  ASSERT_EQ(h.callback.deliver_unit(&u), 0);
  ASSERT_EQ(mp.records.size(), 1u);
  EXPECT_EQ(mp.records[0].id, kMpRecord);
  EXPECT_EQ(mp.records[0].bytes, std::vector<uint8_t>(record, record + 68));
  CodedUnit eos = unit_of(bytes, kCodedUnitNotPicture, false);
  ASSERT_EQ(h.callback.deliver_unit(&eos), 0);
  EXPECT_EQ(mp.records.size(), 1u);
}

}  // namespace
