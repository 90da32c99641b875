// User data handed to the engine with each input frame travels with the frame through the
// lookahead and the B-frame reordering: every picture's entry is written once, in the access unit
// of that picture (its presentation position), and the stream decodes in ffmpeg without a message.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "api/encoder_engine.h"
#include "common/conversion_request.h"
#include "common/input_frame.h"
#include "common/picture_records.h"
#include "common/stream_units.h"
#include "common/test_util.h"
#include "enc_avc.h"
#include "settings/settings_to_params.h"

namespace {

// Keeps the bytes in two forms: stream collects every delivered unit for the decoder, units only
// those with a picture_type of 0 or more, so a unit that belongs to no picture is decoded but not
// counted as a frame. The bytes are copied, so the checks after close do not depend on the
// engine's buffers.
class Sink final : public IVideoCallback {
 public:
  int32_t deliver_unit(const CodedUnit* u) override {
    stream.insert(stream.end(), u->data, u->data + u->length);
    if (u->picture_type >= 0)
      units.emplace_back(u->pts_fields, std::vector<uint8_t>(u->data, u->data + u->length));
    return 0;
  }
  int32_t deliver_preview(PreviewSource*) override { return 0; }
  std::vector<uint8_t> stream;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> units;  // presentation field, bytes
};

// I420 picture: the luma plane first, then both chroma planes flat at 128, 6144 bytes in all for
// 64x64. Luma stays within 20 to 219, and the term 5 * t shifts the pattern from frame to frame.
std::vector<uint8_t> picture(int w, int h, int t) {
  std::vector<uint8_t> b(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b[size_t(y) * w + x] = uint8_t((x * 3 + y * 2 + 5 * t) % 200 + 20);
  return b;
}

}  // namespace

TEST(EngineUserData, EachFramesEntryIsWrittenWithItsPicture) {
  ENC_AVC_REQUIRE_FFMPEG();
  const int w = 64, h = 64, frames = 7;
  std::unique_ptr<CVideoEncoderAVC> engine(eng_create());
  ASSERT_NE(engine, nullptr);
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  s.def_horizontal_size = w;
  s.def_vertical_size = h;
  s.bit_rate_mode = 1;
  EncoderParams p{};
  FrameInfo f{};
  ASSERT_EQ(api_settings_to_params(&s, &p, &f), 0);
  f.Width = uint32_t(w);
  f.Height = uint32_t(h);
  p.RCMode = 0;
  p.QuantI = p.QuantP = p.QuantB = 28;
  p.BFramesCount = 2;
  p.NumRefFrames = 3;
  p.NumThreads = 2;
  p.AnnexB = 1;
  ASSERT_EQ(engine->set_params(&p, &f), 0);
  Sink sink;
  ASSERT_EQ(engine->init(nullptr, nullptr, &sink, 24), 0) << engine->last_error();

  // Frame t's entry: registered for even t, unregistered for odd t, its bytes naming t.
  std::vector<std::vector<uint8_t>> bytes(frames);
  // Sized up front and declared outside the push loop: frames wait in the engine until their
  // pictures are coded, each entry points into bytes, and its state is read after close. By
  // contrast, a picture buffer lives for just one put_frame call.
  std::vector<UserDataEntry> entries(frames);
  for (int t = 0; t < frames; ++t) {
    bytes[size_t(t)].assign(24, uint8_t(0x40 + t));
    bytes[size_t(t)][0] = 0xB5;
    entries[size_t(t)] = UserDataEntry{t % 2 == 0 ? 1 : 2, 24, bytes[size_t(t)].data(), 1, nullptr};
  }
  for (int t = 0; t < frames; ++t) {
    const std::vector<uint8_t> pic = picture(w, h, t);
    InputFrame in{};
    in.buffer = pic.data();
    in.width = w;
    in.height = h;
    in.line_size = w;
    in.format = kInputI420;
    in.chroma_code = kLayout420;
    in.buffer_size = int64_t(pic.size());
    in.user_data = &entries[size_t(t)];
    ASSERT_EQ(engine->put_frame(&in), 0) << "picture " << t;
  }
  // Brings out the frames still waiting, so the count of units is complete only after it.
  EXPECT_EQ(engine->flush(), 0);
  EXPECT_EQ(engine->close(), 0);
  ASSERT_EQ(int(sink.units.size()), frames);

  // Presentation positions in display order name the frames 0, 1, 2, ...
  std::map<int32_t, int> frame_of;
  // A std::map iterates in ascending key order, so the second loop turns positions into frame
  // numbers whatever the order of delivery: keys arriving as 0, 6, 2, 4 become frames 0, 3, 1, 2.
  for (const auto& u : sink.units) frame_of[u.first] = 0;
  int next = 0;
  for (auto& e : frame_of) e.second = next++;
  int written = 0;
  for (const auto& u : sink.units) {
    const int t = frame_of[u.first];
    SCOPED_TRACE(testing::Message() << "frame " << t);
    int found = 0;
    for (const test_stream::ParsedNal& n : test_stream::split_nal_units(u.second)) {
      if (n.type != 6) continue;
      for (const test_stream::SeiMessage& m : test_stream::split_sei_messages(n.rbsp)) {
        if (m.type != 4 && m.type != 5) continue;
        ++found;
        EXPECT_EQ(m.type, t % 2 == 0 ? 4 : 5);
        EXPECT_TRUE(m.payload == bytes[size_t(t)]) << "another frame's user data";
      }
    }
    // Checked per picture, because a total of 7 could also come from one picture with two entries
    // and another with none.
    EXPECT_EQ(found, 1);
    written += found;
    EXPECT_EQ(entries[size_t(t)].state, 0);
  }
  EXPECT_EQ(written, frames);
  const test_util::DecodeResult d = test_util::ffmpeg_decode(sink.stream, "yuv420p");
  EXPECT_EQ(d.status, 0) << d.log;
  EXPECT_TRUE(d.log.empty()) << d.log;
  EXPECT_EQ(d.frames.size(), size_t(frames) * w * h * 3 / 2);
}
