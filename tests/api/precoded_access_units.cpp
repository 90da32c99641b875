// Pre-coded access units put through the engine as pass-through commands: a unit coded
// beforehand (here by a second engine with the same intra-class settings) takes the place of a
// picture in the stream. Its slices go out byte for byte behind a fresh delimiter (and, first
// in the stream, the stream's own parameter-set block), the pictures coded around it keep
// their order, and ffmpeg decodes the whole stream without a message to the pre-coded
// pictures where they were put and to the reconstruction everywhere else. Commands of the
// other kinds give the put's results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "api/encoder_engine.h"
#include "api/engine_run.h"
#include "common/conversion_request.h"
#include "common/input_frame.h"
#include "common/test_util.h"
#include "enc_avc.h"
#include "settings/settings_to_params.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kSize = 64;  // pictures of 64 x 64

// Every unit as delivered and, for pictures the engine coded itself, the reconstruction it held
// (10-bit samples as little-endian words, as ffmpeg writes yuv420p10le).
class Units final : public IVideoCallback {
 public:
  explicit Units(CVideoEncoderAVC* engine) : engine_(engine) {}
  int32_t deliver_unit(const CodedUnit* u) override {
    units.emplace_back(u->data, u->data + u->length);
    types.push_back(u->picture_type);
    Bytes raw;
    const EnginePipeline* pl = engine_->pipeline();
    const PictureView* v = pl != nullptr ? pl->current_view : nullptr;
    if (v != nullptr && !pl->passed_through) {
      const ParameterContext* c = engine_->parameter_context();
      const uint16_t* planes[3] = {v->y16, v->cb16, v->cr16};
      for (int k = 0; k < 3; ++k) {
        const PlaneGeometry& g = k == 0 ? c->luma_geometry : c->chroma_geometry;
        const int side = k == 0 ? kSize : kSize / 2;
        for (int y = 0; y < side; ++y)
          for (int x = 0; x < side; ++x) {
            const uint16_t s = planes[k][ptrdiff_t(y) * g.stride + x];
            raw.push_back(uint8_t(s & 255));
            raw.push_back(uint8_t(s >> 8));
          }
      }
    }
    recon.push_back(raw);
    return 0;
  }
  int32_t deliver_preview(PreviewSource*) override { return 0; }
  Bytes stream() const {
    Bytes s;
    for (const Bytes& u : units) s.insert(s.end(), u.begin(), u.end());
    return s;
  }
  std::vector<Bytes> units;
  std::vector<Bytes> recon;
  std::vector<int32_t> types;

 private:
  CVideoEncoderAVC* engine_;
};

struct Session {
  std::unique_ptr<CVideoEncoderAVC> engine;
  std::unique_ptr<Units> sink;
};

// An engine for intra-class 50 (the check makes it 10-bit 4:2:0 CABAC, ten slices at most, every
// picture an IDR) or, with video_type 0, for plain constant-QP pictures.
Session make_session(int32_t video_type) {
  Session s;
  s.engine.reset(eng_create());
  EncoderSettings st;
  std::memset(&st, 0, sizeof st);
  h264OutVideoDefaults(&st, 0, 1);
  st.def_horizontal_size = kSize;
  st.def_vertical_size = kSize;
  EncoderParams p{};
  FrameInfo f{};
  if (s.engine == nullptr || api_settings_to_params(&st, &p, &f) != 0) return Session{};
  f.Width = f.Height = kSize;
  p.VideoType = video_type;
  p.AvcIntraFormat = 0;
  p.StreamType = 2;
  p.PictureThread = 0;
  p.NumThreads = 2;
  p.AnnexB = 1;
  if (video_type == 0) {
    p.RCMode = 0;
    p.QuantI = p.QuantP = p.QuantB = 28;
  }
  if (s.engine->set_params(&p, &f) != 0) return Session{};
  s.sink = std::make_unique<Units>(s.engine.get());
  if (s.engine->init(nullptr, nullptr, s.sink.get(), 24) != 0) return Session{};
  return s;
}

// A 4:2:2 8-bit picture in YUY2, which the import turns into the session's samples.
Bytes yuy2_picture(int t) {
  Bytes b(size_t(2) * kSize * kSize);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; x += 2) {
      uint8_t* d = &b[size_t(2) * (size_t(y) * kSize + x)];
      d[0] = uint8_t((x * 3 + y * 2 + 17 * t) & 0xff);
      d[1] = uint8_t(90 + (x + 3 * t) % 60);
      d[2] = uint8_t(((x + 1) * 3 + y * 2 + 17 * t + ((x ^ y) & 7)) & 0xff);
      d[3] = uint8_t(160 - (y + 5 * t) % 50);
    }
  return b;
}

int32_t put_picture(CVideoEncoderAVC* e, int t) {
  const Bytes pic = yuy2_picture(t);
  InputFrame in{};
  in.buffer = pic.data();
  in.width = in.height = kSize;
  in.line_size = 2 * kSize;
  in.format = kInputYUY2;
  in.chroma_code = kLayout420;
  in.buffer_size = int64_t(pic.size());
  in.chapter_distance = -1;
  return e->put_frame(&in);
}

int32_t put_command(CVideoEncoderAVC* e, uint16_t kind, Bytes* bytes) {
  PassThroughCommand cmd{};
  cmd.kind = kind;
  cmd.length = bytes != nullptr ? uint32_t(bytes->size()) : 0;
  cmd.bytes = bytes != nullptr ? bytes->data() : nullptr;
  InputFrame in{};
  in.chapter_distance = -1;
  in.pass_through = &cmd;
  return e->put_frame(&in);
}

// Offset of the first slice NAL unit (4-byte start code, type 1 or 5) of a unit.
size_t first_slice(const Bytes& u) {
  for (size_t i = 0; i + 4 < u.size(); ++i)
    if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 0 && u[i + 3] == 1 && ((u[i + 4] & 31) == 5 || (u[i + 4] & 31) == 1))
      return i;
  return u.size();
}

size_t frame_bytes() { return size_t(kSize) * kSize * 3 / 2 * 2; }

}  // namespace

TEST(PrecodedAccessUnits, PreCodedUnitsTakeTheirPicturesPlaceInTheStream) {
  ENC_AVC_REQUIRE_FFMPEG();
  // The pre-coded units: four pictures coded by an engine of the same settings.
  Session source = make_session(18);
  ASSERT_NE(source.engine, nullptr) << "the engine refused the intra-class settings";
  const int pictures = 4;
  for (int t = 0; t < pictures; ++t) ASSERT_EQ(put_picture(source.engine.get(), 100 + t), 0);
  ASSERT_EQ(source.engine->flush(), 0);
  ASSERT_EQ(int(source.sink->units.size()), pictures);
  const test_util::DecodeResult pre = test_util::ffmpeg_decode(source.sink->stream(), "yuv420p10le");
  ASSERT_EQ(pre.status, 0) << pre.log;
  ASSERT_EQ(pre.frames.size(), pictures * frame_bytes());

  struct Case {
    const char* name;
    int precoded[pictures];  // index of the source unit put at this position, or -1: a picture
  };
  const Case cases[] = {
      // The first unit brings its own parameter-set block, which is kept.
      {"pre-coded first picture with its parameter sets", {0, -1, 2, -1}},
      // Without one, the stream's own block is written before it.
      {"pre-coded first picture without parameter sets", {1, -1, -1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = make_session(18);
    ASSERT_NE(s.engine, nullptr);
    std::vector<Bytes> given(pictures);
    for (int t = 0; t < pictures; ++t) {
      if (c.precoded[t] < 0) {
        ASSERT_EQ(put_picture(s.engine.get(), t), 0);
      } else {
        // The pass-through edits the bytes in place: it gets a copy.
        given[t] = source.sink->units[size_t(c.precoded[t])];
        ASSERT_EQ(put_command(s.engine.get(), kPassThroughPrecoded, &given[t]), 0);
      }
    }
    ASSERT_EQ(s.engine->flush(), 0);
    ASSERT_EQ(int(s.sink->units.size()), pictures);
    EncodeStatistics st{};
    s.engine->get_statistics(&st);
    EXPECT_EQ(int(st.frames_in), pictures);
    EXPECT_EQ(int(st.frames_encoded), pictures);

    Bytes want;
    for (int t = 0; t < pictures; ++t) {
      SCOPED_TRACE(t);
      const Bytes& u = s.sink->units[size_t(t)];
      EXPECT_EQ(s.sink->types[size_t(t)], kPictureI);
      ASSERT_GE(u.size(), 6u);
      EXPECT_TRUE(std::equal(u.begin(), u.begin() + 6, Bytes{0, 0, 0, 1, 0x09, 0x10}.begin()))
          << "every unit begins with a delimiter";
      if (c.precoded[t] < 0) {
        want.insert(want.end(), s.sink->recon[size_t(t)].begin(), s.sink->recon[size_t(t)].end());
        continue;
      }
      // The slices are the pre-coded unit's, byte for byte.
      const Bytes& p = source.sink->units[size_t(c.precoded[t])];
      const size_t at = first_slice(u), from = first_slice(p);
      ASSERT_LT(at, u.size());
      EXPECT_TRUE(Bytes(u.begin() + ptrdiff_t(at), u.end()) == Bytes(p.begin() + ptrdiff_t(from), p.end()));
      if (t == 0) {
        // The parameter-set block comes first: SPS at 6, PPS at 256, filler at 512.
        ASSERT_GT(at, 518u);
        EXPECT_EQ(u[10] & 31, 7);
        EXPECT_EQ(u[260] & 31, 8);
        EXPECT_EQ(u[516] & 31, 12);
      }
      const auto frame = pre.frames.begin() + ptrdiff_t(size_t(c.precoded[t]) * frame_bytes());
      want.insert(want.end(), frame, frame + ptrdiff_t(frame_bytes()));
    }
    const test_util::DecodeResult d = test_util::ffmpeg_decode(s.sink->stream(), "yuv420p10le");
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    ASSERT_EQ(d.frames.size(), want.size());
    EXPECT_TRUE(d.frames == want) << "decoded pictures differ from the pre-coded ones and the reconstruction";
    EXPECT_EQ(s.engine->close(), 0);
  }
  EXPECT_EQ(source.engine->close(), 0);
}

TEST(PrecodedAccessUnits, UnitOfTheWrongFormIsLeftOut) {
  ENC_AVC_REQUIRE_FFMPEG();
  // A unit with a second delimiter cannot be passed through: its picture is left out of the
  // stream (no unit of headers alone), and the pictures around it decode.
  Session s = make_session(18);
  ASSERT_NE(s.engine, nullptr);
  Bytes bad{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80, 0, 0, 0, 1, 0x09, 0x10};
  ASSERT_EQ(put_picture(s.engine.get(), 0), 0);
  ASSERT_EQ(put_command(s.engine.get(), kPassThroughPrecoded, &bad), 0);
  ASSERT_EQ(put_picture(s.engine.get(), 2), 0);
  ASSERT_EQ(s.engine->flush(), 0);
  ASSERT_EQ(s.sink->units.size(), 2u);
  for (const Bytes& u : s.sink->units) EXPECT_LT(first_slice(u), u.size()) << "every unit has slices";
  const test_util::DecodeResult d = test_util::ffmpeg_decode(s.sink->stream(), "yuv420p10le");
  EXPECT_EQ(d.status, 0) << d.log;
  EXPECT_TRUE(d.log.empty()) << d.log;
  EXPECT_EQ(d.frames.size(), 2 * frame_bytes());
}

TEST(PrecodedAccessUnits, CommandKindsGiveThePutsResults) {
  Session intra = make_session(18);
  Session plain = make_session(0);
  ASSERT_NE(intra.engine, nullptr);
  ASSERT_NE(plain.engine, nullptr);
  Bytes some{0, 0, 0, 1, 0x09, 0x10};
  struct Case {
    const char* name;
    Session* session;
    uint16_t kind;
    Bytes* bytes;
    int32_t result;
  };
  const Case cases[] = {
      {"kind 256 is refused", &intra, kPassThroughRefused, &some, kEngFailed},
      {"other kinds are passed over", &intra, 7, &some, kEngOk},
      {"a pre-coded unit without bytes", &intra, kPassThroughPrecoded, nullptr, kEngFailed},
      // Pictures of other streams may serve as references, which a passed-through unit
      // would leave unreconstructed.
      {"a pre-coded unit outside the intra classes", &plain, kPassThroughPrecoded, &some, kEngFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(put_command(c.session->engine.get(), c.kind, c.bytes), c.result);
    EncodeStatistics st{};
    c.session->engine->get_statistics(&st);
    EXPECT_EQ(st.frames_in, 0u) << "nothing is queued";
  }
  for (Session* s : {&intra, &plain}) {
    EXPECT_EQ(s->engine->flush(), 0);
    EXPECT_TRUE(s->sink->units.empty());
  }
}
