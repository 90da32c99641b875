// The picture job on the picture worker while the caller's thread keeps putting pictures and
// reading the statistics: every picture is delivered once, in a stream that does not depend on
// which thread coded it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "api/encoder_engine.h"
#include "common/conversion_request.h"
#include "common/input_frame.h"
#include "enc_avc.h"
#include "settings/settings_to_params.h"

namespace {

// Gathers what the encoder delivers: the bytes of each unit are appended in delivery order, while
// only units with a picture_type of 0 or more count as pictures. Both members are plain, so encode
// reads them only after flush and close.
class Sink final : public IVideoCallback {
 public:
  int32_t deliver_unit(const CodedUnit* u) override {
    stream.insert(stream.end(), u->data, u->data + u->length);
    if (u->picture_type >= 0) ++pictures;
    return 0;
  }
  int32_t deliver_preview(PreviewSource*) override { return 0; }
  std::vector<uint8_t> stream;
  int pictures = 0;
};

// Any setup failure returns an empty stream and leaves *delivered untouched, so the caller must
// initialise it.
std::vector<uint8_t> encode(int picture_thread, int pictures, int* delivered) {
  std::unique_ptr<CVideoEncoderAVC> e(eng_create());
  if (e == nullptr) return {};
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  s.def_horizontal_size = 64;
  s.def_vertical_size = 48;
  s.bit_rate_mode = 1;
  EncoderParams p{};
  FrameInfo f{};
  if (api_settings_to_params(&s, &p, &f) != 0) return {};
  f.Width = 64;
  f.Height = 48;
  p.RCMode = 0;
  p.QuantI = p.QuantP = p.QuantB = 30;
  p.Profile = 77;
  p.MaxIntraPeriod = 12;
  p.BFramesCount = 2;
  p.NumRefFrames = 2;
  // The one parameter that differs between the two runs.
  p.PictureThread = picture_thread;
  p.NumThreads = 2;
  if (e->set_params(&p, &f) != 0) return {};
  Sink sink;
  if (e->init(nullptr, nullptr, &sink, 24) != 0) return {};
  std::vector<uint8_t> pic(64 * 48 * 3 / 2);
  for (int t = 0; t < pictures; ++t) {
    // The pattern moves by 13 per picture, so no two of the ten are alike: byte 1 is 7 in picture
    // 0 and 33 in picture 2.
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = uint8_t((i * 7 + size_t(t) * 13) & 0xff);
    InputFrame in{};
    in.buffer = pic.data();
    in.width = 64;
    in.height = 48;
    in.line_size = 64;
    in.format = kInputI420;
    in.chroma_code = kLayout420;
    EXPECT_EQ(e->put_frame(&in), 0);
    EncodeStatistics st{};
    e->get_statistics(&st);
    // Not an equality, because pictures already put may still be waiting to be coded.
    EXPECT_LE(st.frames_encoded, st.frames_in);
  }
  e->flush();
  e->close();
  *delivered = sink.pictures;
  return sink.stream;
}

}  // namespace

TEST(EnginePictureWorker, SameStreamOnEitherThread) {
  int on_caller = 0, on_worker = 0;
  const std::vector<uint8_t> a = encode(0, 10, &on_caller);
  const std::vector<uint8_t> b = encode(1, 10, &on_worker);
  EXPECT_EQ(on_caller, 10);
  EXPECT_EQ(on_worker, 10);
  // Two failed runs would both return empty streams and compare equal, so emptiness is ruled out
  // first.
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << "the picture worker changed the stream";
}
