// Already-coded H.264 input put through the engine in chunks (pass-through commands of kind 1).
// Passed through, every unit reaches the host as a coded unit without picture, counted by
// PicNumOffset, and the units together decode to the input's pictures; the end of the stream
// ends the input for good, and a refused delivery fails the put. In the decode mode, driven by
// the stand-in decoder library, every decoded picture is coded like a host picture, its chroma
// planes where their names say.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/encoder_engine.h"
#include "common/compressed_feed.h"
#include "common/input_frame.h"
#include "common/test_util.h"
#include "enc_avc.h"
#include "input/compressed_input.h"
#include "settings/settings_to_params.h"

using compressed_test::Bytes;
using compressed_test::frame_md5s;
using compressed_test::cat;
using compressed_test::nal;

namespace {

class Units final : public IVideoCallback {
 public:
  int32_t deliver_unit(const CodedUnit* u) override {
    if (refuse) return 1;
    units.emplace_back(u->data, u->data + u->length);
    types.push_back(u->picture_type);
    pts_fields.push_back(u->pts_fields);
    user_data.push_back(u->user_data_length);
    return 0;
  }
  int32_t deliver_preview(PreviewSource*) override { return 0; }
  std::vector<Bytes> units;
  std::vector<int32_t> types, pts_fields, user_data;
  bool refuse = false;
};

struct Session {
  std::unique_ptr<CVideoEncoderAVC> engine;
  Units sink;
  EncoderParams p{};
};

// A constant-QP engine for 64 x 48 pictures without B pictures; `edit` changes the parameters
// before they are set. Decode mode when `decode_directory` is given.
std::unique_ptr<Session> make_session(void (*edit)(EncoderParams&), const char* decode_directory = nullptr) {
  auto s = std::make_unique<Session>();
  s->engine.reset(eng_create());
  EncoderSettings st;
  std::memset(&st, 0, sizeof st);
  h264OutVideoDefaults(&st, 0, 1);
  st.def_horizontal_size = 64;
  st.def_vertical_size = 48;
  FrameInfo f{};
  if (s->engine == nullptr || api_settings_to_params(&st, &s->p, &f) != 0) return nullptr;
  f.Width = 64;
  f.Height = 48;
  EncoderParams& p = s->p;
  p.RCMode = 0;
  p.QuantI = p.QuantP = p.QuantB = 12;
  p.BFramesCount = 0;
  p.PictureThread = 0;
  p.NumThreads = 2;
  p.AnnexB = 1;
  p.WriteEOS = 0;
  if (edit != nullptr) edit(p);
  if (s->engine->set_params(&p, &f) != 0) return nullptr;
  if (decode_directory != nullptr) s->engine->set_compressed_input_mode(0, decode_directory);
  if (s->engine->init(nullptr, nullptr, &s->sink, 24) != 0) return nullptr;
  return s;
}

int32_t put_chunk(CVideoEncoderAVC* e, const uint8_t* bytes, size_t n, uint16_t kind = kPassThroughCompressed) {
  PassThroughCommand cmd{};
  cmd.kind = kind;
  cmd.length = uint32_t(n);
  cmd.bytes = const_cast<uint8_t*>(bytes);
  InputFrame in{};
  in.chapter_distance = -1;
  in.pass_through = &cmd;
  return e->put_frame(&in);
}

}  // namespace

TEST(EngineCompressedInput, PassedThroughUnitsDecodeToTheInputsPictures) {
  ENC_AVC_REQUIRE_FFMPEG();
  const int frames = 30;
  const Bytes input = compressed_test::x264_stream("slices=2:bframes=2:pic-struct=1", "--slices 2 --bframes 2 --pic-struct", frames);
  ASSERT_FALSE(input.empty());
  auto s = make_session([](EncoderParams& p) { p.PicNumOffset = 10; });
  ASSERT_NE(s, nullptr);
  CVideoEncoderAVC* e = s->engine.get();
  std::mt19937 rng(7);
  for (size_t at = 0; at < input.size();) {
    const size_t n = std::min<size_t>(1 + rng() % 900, input.size() - at);
    ASSERT_EQ(put_chunk(e, input.data() + at, n), 0) << at;
    at += n;
  }
  // Two empty chunks: the first completes the last NAL unit, the second ends the stream.
  ASSERT_EQ(put_chunk(e, nullptr, 0), 0);
  ASSERT_EQ(put_chunk(e, nullptr, 0), 0);
  ASSERT_NE(e->compressed_input(), nullptr);
  EXPECT_EQ(e->compressed_input()->state, kCompressedEnd);
  // Further chunks are ignored.
  const size_t units = s->sink.units.size();
  EXPECT_EQ(put_chunk(e, input.data(), input.size()), 0);
  EXPECT_EQ(s->sink.units.size(), units);

  // One unit per slice: two per picture, counted from PicNumOffset, which grew by each.
  ASSERT_EQ(units, size_t(2 * frames));
  for (size_t k = 0; k < units; ++k) {
    EXPECT_EQ(s->sink.types[k], kCodedUnitNotPicture) << k;
    EXPECT_EQ(s->sink.pts_fields[k], int32_t(10 + k)) << k;
    EXPECT_EQ(s->sink.user_data[k], 0) << k;
  }
  EncoderParams now{};
  FrameInfo f{};
  e->get_params(&now, &f);
  EXPECT_EQ(now.PicNumOffset, int32_t(10 + units));
  EncodeStatistics st{};
  e->get_statistics(&st);
  EXPECT_EQ(st.frames_in, 0u) << "nothing was queued as a picture";

  const Bytes output = compressed_test::join(s->sink.units);
  const test_util::DecodeResult decoded = test_util::ffmpeg_decode(output, "yuv420p");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.log, "");
  const std::vector<std::string> want = frame_md5s(input);
  EXPECT_EQ(want.size(), size_t(frames));
  EXPECT_EQ(frame_md5s(output), want);
  EXPECT_EQ(e->close(), 0);
  EXPECT_EQ(e->compressed_input(), nullptr) << "closed with the engine";
}

TEST(EngineCompressedInput, RefusedDeliveryFailsThePut) {
  const Bytes stream = cat({nal(0x67, {0x42, 0x00, 0x1E, 0xF4, 0x0B, 0x04, 0xB2}), nal(0x68, {0xCE, 0x38, 0x80}),
                            nal(0x65, {0x88, 0x84, 0x21, 0x01}), nal(0x41, {0x9A, 0x02, 0x02})});
  auto s = make_session(nullptr);
  ASSERT_NE(s, nullptr);
  s->sink.refuse = true;
  // The IDR slice's unit is closed by the start of the next NAL unit.
  EXPECT_EQ(put_chunk(s->engine.get(), stream.data(), stream.size()), kEngFailed);
}

TEST(EngineCompressedInput, InputDescribesTheEncodersStream) {
  // What the input keeps of the stream the encoder codes, scaling lists included when they are
  // on.
  for (int32_t scaling : {0, 1}) {
    SCOPED_TRACE(scaling);
    static int32_t use;
    use = scaling;
    auto s = make_session([](EncoderParams& p) {
      p.Profile = 100;
      p.UseScalingMatrix = use;
      for (int i = 0; i < 8; ++i) p.ScalingListFlags[i] = i % 3 == 0 ? 1 : 0;
      for (int i = 0; i < 224; ++i) p.ScalingLists[i] = uint8_t(16 + i % 7);
    });
    ASSERT_NE(s, nullptr);
    Bytes nothing;
    ASSERT_EQ(put_chunk(s->engine.get(), nothing.data(), 0), 0);
    const CompressedInput* in = s->engine->compressed_input();
    ASSERT_NE(in, nullptr);
    EncoderParams p{};
    FrameInfo f{};
    s->engine->get_params(&p, &f);
    EXPECT_EQ(in->mode, 1) << "the engine passes compressed input through";
    EXPECT_EQ(in->target.width_mbs, 4);
    EXPECT_EQ(in->target.height_mbs, 3);
    EXPECT_EQ(in->target.bit_depth_luma, p.BitDepthLuma);
    EXPECT_EQ(in->target.bit_depth_chroma, p.BitDepthChroma);
    EXPECT_EQ(in->target.lossless, p.LosslessCompression);
    if (p.UseScalingMatrix == 0) {
      EXPECT_EQ(in->target.scaling_present, 0u);
      EXPECT_EQ(in->target.scaling_4x4[0], nullptr);
      continue;
    }
    EXPECT_EQ(in->target.scaling_present, 0x49u);  // lists 0, 3 and 6
    for (int i = 0; i < 6; ++i) {
      ASSERT_NE(in->target.scaling_4x4[i], nullptr);
      EXPECT_EQ(std::memcmp(in->target.scaling_4x4[i], p.ScalingLists + 16 * i, 16), 0);
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_NE(in->target.scaling_8x8[i], nullptr);
      EXPECT_EQ(std::memcmp(in->target.scaling_8x8[i], p.ScalingLists + 96 + 64 * i, 64), 0);
    }
  }
}

TEST(EngineCompressedInput, DecodedPicturesAreCodedLikeHostPictures) {
  ENC_AVC_REQUIRE_FFMPEG();
  // Four slice units; the stand-in makes one picture of each: luma x + 2y + 7k, Cb 0x40 + k,
  // Cr 0xC0 + k for the k-th picture. An odd size is copied into the import's layout.
  const Bytes stream = cat({nal(0x67, {0x42, 0x00, 0x1E, 0xF4, 0x0B, 0x04, 0xB2}), nal(0x68, {0xCE, 0x38, 0x80}),
                            nal(0x65, {0x88, 0x84, 0x21, 0x01}), nal(0x41, {0x9A, 0x02, 0x02}),
                            nal(0x41, {0x52, 0x9A, 0x03}), nal(0x41, {0x9A, 0x02, 0x04})});
  const std::string directory = std::string(FAKE_DECODER_ROOT) + "/lumoro";
  for (const char* sizes : {"sizes=64x48", "sizes=63x47"}) {
    SCOPED_TRACE(sizes);
    setenv("FAKE_DECODER_SCRIPT", sizes, 1);
    auto s = make_session(nullptr, directory.c_str());
    ASSERT_NE(s, nullptr);
    CVideoEncoderAVC* e = s->engine.get();
    for (size_t at = 0; at < stream.size(); at += 5) {
      ASSERT_EQ(put_chunk(e, stream.data() + at, std::min<size_t>(5, stream.size() - at)), 0) << at;
    }
    ASSERT_EQ(put_chunk(e, nullptr, 0), 0);
    ASSERT_EQ(put_chunk(e, nullptr, 0), 0);
    EXPECT_EQ(e->compressed_input()->state, kCompressedEnd);
    EXPECT_EQ(e->flush(), 0);
    unsetenv("FAKE_DECODER_SCRIPT");
    EncodeStatistics st{};
    e->get_statistics(&st);
    EXPECT_EQ(st.frames_in, 4u);
    ASSERT_EQ(s->sink.units.size(), 4u);
    for (int32_t type : s->sink.types) EXPECT_NE(type, kCodedUnitNotPicture);

    const test_util::DecodeResult d = test_util::ffmpeg_decode(compressed_test::join(s->sink.units), "yuv420p");
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    const size_t luma = 64 * 48, chroma = 32 * 24, frame = luma + 2 * chroma;
    ASSERT_EQ(d.frames.size(), 4 * frame);
    const bool odd = std::strcmp(sizes, "sizes=63x47") == 0;
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      const uint8_t* y = d.frames.data() + k * frame;
      double luma_error = 0, cb = 0, cr = 0;
      for (int r = 0; r < (odd ? 46 : 48); ++r)
        for (int x = 0; x < (odd ? 62 : 64); ++x) luma_error += std::abs(int(y[r * 64 + x]) - int(uint8_t(x + 2 * r + 7 * k)));
      for (size_t i = 0; i < chroma; ++i) {
        cb += y[luma + i];
        cr += y[luma + chroma + i];
      }
      if (!odd) {
        EXPECT_LT(luma_error / luma, 2.0);
      }
      EXPECT_NEAR(cb / chroma, 0x40 + k, 2.0);
      EXPECT_NEAR(cr / chroma, 0xC0 + k, 2.0);
    }
    EXPECT_EQ(e->close(), 0);
  }
}
