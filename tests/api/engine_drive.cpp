// The engine's driving path end to end: init makes the queue, reference store and access-unit
// encoder; pictures put through put_frame are coded by the picture job (on the caller's thread
// or on the picture worker), flushed and delivered; ffmpeg decodes the delivered stream without
// a message to exactly the reconstruction the encoder kept for each picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/encoder_engine.h"
#include "api/engine_run.h"
#include "common/conversion_request.h"
#include "common/input_frame.h"
#include "common/test_util.h"
#include "enc_avc.h"
#include "settings/settings_to_params.h"

namespace {

// Keeps every delivered unit and, for pictures, the reconstruction the engine holds while the
// unit is delivered (raw planar frames, as ffmpeg writes yuv420p).
class Collector final : public IVideoCallback {
 public:
  explicit Collector(CVideoEncoderAVC* engine) : engine_(engine) {}
  int32_t deliver_unit(const CodedUnit* u) override {
    ++calls;
    if (refuse) return 1;
    stream.insert(stream.end(), u->data, u->data + u->length);
    if (u->picture_type < 0) {
      ++other_units;
      return 0;
    }
    const EnginePipeline* pl = engine_->pipeline();
    const PictureView* v = pl != nullptr ? pl->current_view : nullptr;
    if (v == nullptr) {
      missing_view = true;
      return 0;
    }
    if ((v->flags & kPicFrame) == 0) {
      // A field pair is taken as the frame it forms once its second field is coded.
      if ((v->flags & kPicFirstField) != 0) return 0;
      v = v->buffer != nullptr ? v->buffer->frame_view : nullptr;
      if (v == nullptr) {
        missing_view = true;
        return 0;
      }
    }
    types.push_back(u->picture_type);
    const ParameterContext* c = engine_->parameter_context();
    const bool deep = c->params.BitDepthLuma > 8;
    const bool c422 = c->params.ChromaFormat == 2;
    std::vector<uint8_t> raw;
    const uint8_t* planes[3] = {v->y, v->cb, v->cr};
    const uint16_t* planes16[3] = {v->y16, v->cb16, v->cr16};
    for (int k = 0; k < 3; ++k) {
      const PlaneGeometry& g = k == 0 ? c->luma_geometry : c->chroma_geometry;
      const uint32_t w = k == 0 ? c->frame.Width : c->frame.Width / 2;
      const uint32_t h = k == 0 || c422 ? c->frame.Height : c->frame.Height / 2;
      for (uint32_t y = 0; y < h; ++y) {
        if (deep) {
          const uint16_t* row = planes16[k] + ptrdiff_t(y) * g.stride;
          for (uint32_t x = 0; x < w; ++x) {
            raw.push_back(uint8_t(row[x] & 255));
            raw.push_back(uint8_t(row[x] >> 8));
          }
        } else {
          const uint8_t* row = planes[k] + ptrdiff_t(y) * g.stride;
          raw.insert(raw.end(), row, row + w);
        }
      }
    }
    recon.emplace_back(u->pts_fields, std::move(raw));
    return 0;
  }
  int32_t deliver_preview(PreviewSource*) override { return 0; }

  std::vector<uint8_t> display_order_recon() const {
    auto r = recon;
    std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint8_t> out;
    for (const auto& f : r) out.insert(out.end(), f.second.begin(), f.second.end());
    return out;
  }

  std::vector<uint8_t> stream;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> recon;
  std::vector<int32_t> types;
  int other_units = 0;
  int calls = 0;
  bool refuse = false;
  bool missing_view = false;

 private:
  CVideoEncoderAVC* engine_;
};

// An I420 picture with moving gradients and noise, so that intra and inter modes differ.
std::vector<uint8_t> synthetic_i420(int w, int h, int t) {
  std::vector<uint8_t> b(size_t(w) * h * 3 / 2);
  uint32_t seed = 12345u + uint32_t(t) * 7919u;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return int(seed >> 28);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = ((x + 2 * t) * 3 + y * 2) % 200 + ((x / 8 + y / 8 + t) % 2) * 30 + noise();
      b[size_t(y) * w + x] = uint8_t(std::clamp(v, 0, 255));
    }
  uint8_t* cb = b.data() + size_t(w) * h;
  uint8_t* cr = cb + size_t(w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      cb[size_t(y) * (w / 2) + x] = uint8_t(100 + (x + t) % 50);
      cr[size_t(y) * (w / 2) + x] = uint8_t(150 - (y + t) % 40);
    }
  return b;
}

struct Cell {
  const char* name;
  int width, height;
  int entropy;        // 0 CAVLC, 1 CABAC
  int intra_period;   // MaxIntraPeriod (1: I only)
  int b_frames;       // BFramesCount
  int picture_thread; // PictureThread
  int pictures;
  int slices = 1;
  int deblock = 0;      // DeblockMode (disable_deblocking_filter_idc)
  int chroma_format = 1;
  int bit_depth = 8;
  int interlace = 0;    // InterlaceMode: 1 field pictures, 2 MBAFF
  int b_reference = 0;  // BFramesReference
  int pyramid = 0;      // PyramidCoding
  int adaptive_b = 0;   // AdaptiveB
  int weighted = 0;     // WeightedPred and WeightedBiPred
  int bit_rate_mode = 1;  // the public rate mode: 1 constant QP, 0 CBR, 2 VBR
};

struct EngineRun {
  std::unique_ptr<CVideoEncoderAVC> engine;
  std::unique_ptr<Collector> sink;
  EncoderParams p{};
  FrameInfo f{};
};

// An engine set up from the default preset, then constant QP 28 and the cell's GOP.
std::unique_ptr<EngineRun> make_engine(const Cell& c) {
  auto r = std::make_unique<EngineRun>();
  r->engine.reset(eng_create());
  if (r->engine == nullptr) return nullptr;
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  s.def_horizontal_size = c.width;
  s.def_vertical_size = c.height;
  s.bit_rate_mode = c.bit_rate_mode;
  if (api_settings_to_params(&s, &r->p, &r->f) != 0) return nullptr;
  EncoderParams& p = r->p;
  r->f.Width = uint32_t(c.width);
  r->f.Height = uint32_t(c.height);
  if (c.bit_rate_mode == 1) {
    p.RCMode = 0;
    p.QuantI = p.QuantP = p.QuantB = 28;
  }
  p.Profile = c.bit_depth > 8 || c.chroma_format == 2 ? 122 : 100;
  p.SliceArgument = c.slices;
  p.DeblockMode = c.deblock;
  p.EntropyMode = c.entropy;
  p.MaxIntraPeriod = c.intra_period;
  p.BFramesCount = c.b_frames;
  p.PictureThread = c.picture_thread;
  p.NumThreads = 2;  // the stream does not depend on it; pinned all the same
  p.InterlaceMode = c.interlace;
  p.BFramesReference = c.b_reference;
  p.PyramidCoding = c.pyramid;
  p.AdaptiveB = c.adaptive_b;
  p.WeightedPred = p.WeightedBiPred = c.weighted;
  if (c.b_frames > 0) p.NumRefFrames = std::max(p.NumRefFrames, 3);
  p.ChromaFormat = c.chroma_format;
  p.BitDepthLuma = p.BitDepthChroma = c.bit_depth;
  // Non-reference pictures are deblocked only when their quality is measured.
  p.CalcQuality = 1;
  p.AnnexB = 1;
  if (r->engine->set_params(&p, &r->f) != 0) return nullptr;
  r->sink = std::make_unique<Collector>(r->engine.get());
  return r;
}

// The picture as YUY2 (8-bit 4:2:2 rows), which the import widens for deeper samples.
std::vector<uint8_t> to_yuy2(const std::vector<uint8_t>& i420, int w, int h) {
  std::vector<uint8_t> out(size_t(2) * w * h);
  const uint8_t* y = i420.data();
  const uint8_t* cb = y + size_t(w) * h;
  const uint8_t* cr = cb + size_t(w / 2) * (h / 2);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; x += 2) {
      uint8_t* d = &out[size_t(2) * (size_t(r) * w + x)];
      d[0] = y[r * w + x];
      d[1] = uint8_t(cb[(r / 2) * (w / 2) + x / 2] + (r & 1) * 3);
      d[2] = y[r * w + x + 1];
      d[3] = uint8_t(cr[(r / 2) * (w / 2) + x / 2] - (r & 1) * 3);
    }
  return out;
}

int32_t put(CVideoEncoderAVC* e, const std::vector<uint8_t>& i420, int w, int h) {
  const ParameterContext* c = e->parameter_context();
  const bool packed = c->params.BitDepthLuma > 8 || c->params.ChromaFormat == 2;
  const std::vector<uint8_t> yuy2 = packed ? to_yuy2(i420, w, h) : std::vector<uint8_t>{};
  const std::vector<uint8_t>& pic = packed ? yuy2 : i420;
  InputFrame in{};
  in.buffer = pic.data();
  in.width = w;
  in.height = h;
  in.line_size = packed ? 2 * w : w;
  in.format = packed ? kInputYUY2 : kInputI420;
  in.chroma_code = c->params.ChromaFormat == 2 ? kLayout422 : kLayout420;
  in.buffer_size = int64_t(pic.size());
  return e->put_frame(&in);
}

void encode_and_check(const Cell& c) {
  SCOPED_TRACE(c.name);
  auto r = make_engine(c);
  ASSERT_NE(r, nullptr) << "the engine refused the parameters";
  CVideoEncoderAVC* e = r->engine.get();
  ASSERT_EQ(e->init(nullptr, nullptr, r->sink.get(), 24), 0) << e->last_error();
  for (int t = 0; t < c.pictures; ++t) {
    ASSERT_EQ(put(e, synthetic_i420(c.width, c.height, t), c.width, c.height), 0) << "picture " << t;
  }
  EXPECT_EQ(e->flush(), 0);
  // A second flush has nothing left to deliver.
  const size_t delivered = r->sink->types.size();
  EXPECT_EQ(e->flush(), 0);
  EXPECT_EQ(r->sink->types.size(), delivered);
  EXPECT_EQ(e->close(), 0);
  ASSERT_FALSE(r->sink->missing_view);
  ASSERT_EQ(int(r->sink->types.size()), c.pictures);
  if (c.intra_period == 1) {
    for (int32_t type : r->sink->types) EXPECT_EQ(type, kPictureI);
  }
  if (c.intra_period > 1) {
    EXPECT_NE(std::count(r->sink->types.begin(), r->sink->types.end(), int32_t{kPictureP}), 0);
  }
  if (c.b_frames > 0) {
    const auto b = std::count(r->sink->types.begin(), r->sink->types.end(), int32_t{kPictureB}) +
                   std::count(r->sink->types.begin(), r->sink->types.end(), int32_t{kPictureBR});
    EXPECT_NE(b, 0);
  }
  EncodeStatistics st{};
  e->get_statistics(&st);
  EXPECT_EQ(int(st.frames_in), c.pictures);
  EXPECT_EQ(int(st.frames_encoded), c.pictures);

  std::string pix_fmt = c.chroma_format == 2 ? "yuv422p" : "yuv420p";
  if (c.bit_depth > 8) pix_fmt += std::to_string(c.bit_depth) + "le";
  const test_util::DecodeResult d = test_util::ffmpeg_decode(r->sink->stream, pix_fmt);
  EXPECT_EQ(d.status, 0) << d.log;
  EXPECT_TRUE(d.log.empty()) << d.log;
  const std::vector<uint8_t> want = r->sink->display_order_recon();
  ASSERT_EQ(d.frames.size(), want.size());
  EXPECT_TRUE(d.frames == want) << "decoded pictures differ from the reconstruction";
}

}  // namespace

TEST(EngineDrive, IntraOnlyConstantQpDecodesToTheReconstruction) {
  ENC_AVC_REQUIRE_FFMPEG();
  const Cell cells[] = {
      {"cavlc I only, caller's thread", 64, 48, 0, 1, 0, 0, 4},
      {"cabac I only, picture worker", 80, 64, 1, 1, 0, 1, 5},
  };
  for (const Cell& c : cells) encode_and_check(c);
}

TEST(EngineDrive, InterGopsConstantQpDecodeToTheReconstruction) {
  ENC_AVC_REQUIRE_FFMPEG();
  const Cell cells[] = {
      {"cavlc IP, caller's thread", 64, 48, 0, 12, 0, 0, 6},
      {"cabac IP, picture worker", 64, 48, 1, 12, 0, 1, 6},
      {"cavlc IBBP, caller's thread", 64, 48, 0, 12, 2, 0, 8},
      {"cabac IBBP, picture worker", 80, 64, 1, 12, 2, 1, 9},
      {"cavlc IBBP, three slices, not deblocked", 64, 80, 0, 12, 2, 0, 6, 3, 1},
      {"cabac IP, two slices, deblocked inside slices", 64, 64, 1, 12, 0, 1, 5, 2, 2},
      {"cabac IBBP 4:2:2", 64, 48, 1, 12, 2, 0, 6, 1, 0, 2, 8},
      {"cabac IP 4:2:0 10-bit, picture worker", 64, 48, 1, 12, 0, 1, 5, 1, 0, 1, 10},
      {"cavlc IBBP 4:2:2 10-bit", 48, 32, 0, 12, 2, 0, 6, 1, 0, 2, 10},
  };
  for (const Cell& c : cells) encode_and_check(c);
}

TEST(EngineDrive, AbortDropsQueuedPictures) {
  // With B frames the queue holds pictures back; an abort drops them undelivered, and the
  // flush after it has nothing to code.
  const Cell c{"IBBP", 64, 48, 0, 12, 2, 0, 5};
  auto r = make_engine(c);
  ASSERT_NE(r, nullptr);
  CVideoEncoderAVC* e = r->engine.get();
  ASSERT_EQ(e->init(nullptr, nullptr, r->sink.get(), 24), 0);
  for (int t = 0; t < c.pictures; ++t) ASSERT_EQ(put(e, synthetic_i420(c.width, c.height, t), c.width, c.height), 0);
  const size_t before = r->sink->types.size();
  EXPECT_LT(before, size_t(c.pictures)) << "pictures are held back for the B frames";
  EXPECT_EQ(e->abort(), 0);
  EXPECT_EQ(e->flush(), 0);
  EXPECT_EQ(r->sink->types.size(), before);
  EXPECT_EQ(e->close(), 0);
}

TEST(EngineDrive, RefusedDeliveryStopsThePictureJob) {
  // A refused unit stops the job; flush then returns instead of running the job forever, and
  // the engine closes cleanly.
  for (int worker = 0; worker < 2; ++worker) {
    const Cell c{"IP", 64, 48, 0, 12, 0, worker, 4};
    auto r = make_engine(c);
    ASSERT_NE(r, nullptr);
    CVideoEncoderAVC* e = r->engine.get();
    ASSERT_EQ(e->init(nullptr, nullptr, r->sink.get(), 24), 0);
    r->sink->refuse = true;
    for (int t = 0; t < c.pictures; ++t) put(e, synthetic_i420(c.width, c.height, t), c.width, c.height);
    EXPECT_EQ(e->flush(), 0);
    EXPECT_GE(r->sink->calls, 1);
    EXPECT_EQ(e->close(), 0);
  }
}

TEST(EngineDrive, UnimportablePictureIsRefused) {
  // The import has no converter for compressed input: the put answers -5 at once.
  for (int b_frames : {0, 2}) {
    const Cell c{"import", 64, 48, 0, 12, b_frames, 0, 1};
    auto r = make_engine(c);
    ASSERT_NE(r, nullptr);
    CVideoEncoderAVC* e = r->engine.get();
    ASSERT_EQ(e->init(nullptr, nullptr, r->sink.get(), 24), 0);
    const std::vector<uint8_t> pic = synthetic_i420(c.width, c.height, 0);
    InputFrame in{};
    in.buffer = pic.data();
    in.width = c.width;
    in.height = c.height;
    in.line_size = c.width;
    in.format = kInputH264;
    in.chroma_code = kLayout420;
    EXPECT_EQ(e->put_frame(&in), kEngNotImportable) << b_frames;
    // A good picture after it is still coded.
    EXPECT_EQ(put(e, pic, c.width, c.height), 0);
    EXPECT_EQ(e->flush(), 0);
    EXPECT_EQ(r->sink->types.size(), 1u);
    EXPECT_EQ(e->close(), 0);
  }
}

TEST(EngineDrive, FieldPicturesDecodeToTheReconstruction) {
  ENC_AVC_REQUIRE_FFMPEG();
  const Cell cells[] = {
      {"cavlc IP field pictures", 64, 64, 0, 12, 0, 0, 4, 1, 0, 1, 8, 1},
      {"cabac IBBP field pictures, picture worker", 64, 64, 1, 12, 2, 1, 5, 1, 0, 1, 8, 1},
  };
  for (const Cell& c : cells) encode_and_check(c);
}

TEST(EngineDrive, MbaffDecodesToTheReconstruction) {
  ENC_AVC_REQUIRE_FFMPEG();
  const Cell cells[] = {
      {"cabac I MBAFF not deblocked", 64, 64, 1, 1, 0, 0, 2, 1, 1, 1, 8, 2},
      {"cavlc I MBAFF", 64, 64, 0, 1, 0, 0, 2, 1, 0, 1, 8, 2},
      {"cabac IP MBAFF, picture worker", 64, 64, 1, 12, 0, 1, 4, 1, 0, 1, 8, 2},
  };
  for (const Cell& c : cells) encode_and_check(c);
}

// B pictures of MBAFF frames decode to the reconstruction; spatial direct prediction reads the
// co-located motion from the reference's frame records, field macroblocks included.
TEST(EngineDrive, MbaffBPicturesDecodeToTheReconstruction) {
  ENC_AVC_REQUIRE_FFMPEG();
  const Cell c{"cavlc IBBP MBAFF", 64, 64, 0, 12, 2, 0, 5, 1, 0, 1, 8, 2};
  encode_and_check(c);
}

TEST(EngineDrive, ReferenceBPyramidAdaptiveBAndWeightsDecodeToTheReconstruction) {
  ENC_AVC_REQUIRE_FFMPEG();
  const Cell cells[] = {
      {"cabac B references", 64, 48, 1, 12, 2, 0, 8, 1, 0, 1, 8, 0, 1, 0, 0, 0},
      {"cabac B pyramid", 64, 48, 1, 12, 3, 0, 9, 1, 0, 1, 8, 0, 1, 1, 0, 0},
      {"cavlc adaptive B, picture worker", 64, 48, 0, 12, 3, 1, 9, 1, 0, 1, 8, 0, 0, 0, 1, 0},
      {"cabac IBBP weighted prediction", 64, 48, 1, 12, 2, 0, 8, 1, 0, 1, 8, 0, 0, 0, 0, 1},
  };
  for (const Cell& c : cells) encode_and_check(c);
}

TEST(EngineDrive, RateControlledStreamsDecodeToTheReconstruction) {
  ENC_AVC_REQUIRE_FFMPEG();
  const Cell cells[] = {
      {"cabac IBBP CBR", 64, 48, 1, 12, 2, 0, 10, 1, 0, 1, 8, 0, 0, 0, 0, 0, 0},
      {"cavlc IP VBR, picture worker", 64, 48, 0, 12, 0, 1, 10, 1, 0, 1, 8, 0, 0, 0, 0, 0, 2},
  };
  for (const Cell& c : cells) encode_and_check(c);
}
