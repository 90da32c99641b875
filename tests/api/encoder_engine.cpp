// The engine class: parameter storage and check, the speed/quality operation, the
// configuration-file wrappers, init and close around the objects that exist, the accounting
// and delivery of a coded picture, and the end-of-sequence unit.
#include "api/encoder_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/picture_records.h"
#include "common/test_util.h"
#include "enc_avc.h"
#include "settings/settings_to_params.h"

namespace {

// Drives the engine class directly through its methods. Parameters start from a preset converted
// by api_settings_to_params, may be altered field by field, and are then stored with set_params,
// which comes before init in each test that opens a session. Init opens the session in which
// finish_picture and the end-of-sequence call work, and the units they produce reach a callback
// that records them. The two structures paired here start zeroed and travel as one object, since
// most parameter calls take both.
struct Params {
  EncoderParams p{};
  FrameInfo f{};
};

// The settings are zeroed, filled with defaults and only then given the requested bit rate mode,
// so the defaults cannot replace it. The conversion is checked with EXPECT because a fatal gtest
// assertion can't be used in a function that returns a value.
std::unique_ptr<Params> preset_params(int32_t bit_rate_mode = 1) {
  auto r = std::make_unique<Params>();
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  s.bit_rate_mode = bit_rate_mode;
  EXPECT_EQ(api_settings_to_params(&s, &r->p, &r->f), 0);
  return r;
}

// Keeps every unit and preview handed to it; can refuse units.
class FakeCallback final : public IVideoCallback {
 public:
  // The copied CodedUnit still points at the engine's data, so the bytes are copied separately for
  // checks after the call returns. A refused unit is recorded as well; only the return value
  // differs.
  int32_t deliver_unit(const CodedUnit* u) override {
    units.push_back(*u);
    bytes.emplace_back(u->data, u->data + u->length);
    return refuse ? 1 : 0;
  }
  int32_t deliver_preview(PreviewSource*) override { return 0; }
  std::vector<CodedUnit> units;
  std::vector<std::vector<uint8_t>> bytes;
  bool refuse = false;
};

TEST(EngineParams, CheckStoreAndRefuse) {
  auto e = std::unique_ptr<CVideoEncoderAVC>(eng_create());
  ASSERT_NE(e, nullptr);
  auto r = preset_params();
  EXPECT_EQ(e->check_params(nullptr, &r->f), kEngMissingArgument);
  EXPECT_EQ(e->set_params(&r->p, &r->f), 0);
  Params got;
  EXPECT_EQ(e->get_params(&got.p, &got.f), 0);
  // Compares whole structures, padding included, so the parameters must come back bit for bit.
  EXPECT_EQ(std::memcmp(&got.p, &r->p, sizeof got.p), 0);
  EXPECT_EQ(e->get_params(nullptr, nullptr), 0);
  // A profile outside the profile table cannot be held: nothing is stored.
  Params bad = *r;
  bad.p.Profile = 999;
  // The check reports that the parameters are still not acceptable, while storing and updating
  // them fail outright with a different code.
  EXPECT_EQ(e->check_params(&bad.p, &bad.f), kEngStillChanged);
  EXPECT_EQ(e->set_params(&bad.p, &bad.f), kEngFailed);
  EXPECT_EQ(e->update_params(&bad.p, &bad.f), kEngFailed);
  e->get_params(&got.p, &got.f);
  EXPECT_EQ(got.p.Profile, r->p.Profile);
  EXPECT_EQ(e->unsupported(), 1);
  EXPECT_EQ(e->get_state(), 0u);
}

TEST(EngineParams, SpeedQualityLevels) {
  auto e = std::unique_ptr<CVideoEncoderAVC>(eng_create());
  auto r = preset_params();
  // The search range is derived from the picture width, so the size is fixed here instead of
  // relying on the preset.
  r->f.Width = 1920;
  r->f.Height = 1080;
  // The operation rewrites the structures it is given, so each level works on its own copy of the
  // preset.
  Params p0 = *r;
  p0.p.PerformanceLevel = 0;
  EXPECT_EQ(e->apply_performance_level(&p0.p, &p0.f), 0);
  EXPECT_EQ(p0.p.SearchRange, 0);
  EXPECT_EQ(p0.p.NumRefFrames, 1);
  EXPECT_EQ(p0.p.BFramesCount, 0);
  EXPECT_EQ(p0.p.EntropyMode, 0);
  Params p15 = *r;
  p15.p.PerformanceLevel = 15;
  // The profile is raised along with the level, because the H.264 Baseline profile does not allow
  // the entropy mode expected below.
  p15.p.Profile = 100;
  EXPECT_EQ(e->apply_performance_level(&p15.p, &p15.f), 0);
  EXPECT_EQ(p15.p.RDOMode, 3);
  EXPECT_EQ(p15.p.EnableIntra_4x4, 1);
  EXPECT_EQ(p15.p.EntropyMode, 1);
  // Level 7 at 1920 wide: 1920 >> 5 = 60 -> 64 -> range 63.
  Params p7 = *r;
  p7.p.PerformanceLevel = 7;
  EXPECT_EQ(e->apply_performance_level(&p7.p, &p7.f), 0);
  EXPECT_EQ(p7.p.SearchRange, 63);
  EXPECT_EQ(p7.p.SubPelMode, 2);
  // Fixed performance makes the call return 1, as does level 16, one above the highest level used
  // here. A missing structure has its own code.
  Params fixed = *r;
  fixed.p.PerformanceFixed = 1;
  EXPECT_EQ(e->apply_performance_level(&fixed.p, &fixed.f), 1);
  Params out_of_range = *r;
  out_of_range.p.PerformanceLevel = 16;
  EXPECT_EQ(e->apply_performance_level(&out_of_range.p, &out_of_range.f), 1);
  EXPECT_EQ(e->apply_performance_level(nullptr, &r->f), kEngMissingArgument);
}

TEST(EngineConfigFile, WriteThenReadBack) {
  auto e = std::unique_ptr<CVideoEncoderAVC>(eng_create());
  auto r = preset_params();
  r->p.SearchRange = 77;
  ConfigFileNames names{};
  std::snprintf(names.SourceFileName, sizeof names.SourceFileName, "%s", "in put.yuv");
  const std::string path = test_util::temp_path("engine_config.cfg");
  ASSERT_EQ(e->write_config_file(path.c_str(), &r->p, &r->f, &names), 0);
  Params back;
  ConfigFileNames back_names{};
  ASSERT_EQ(e->read_config_file(path.c_str(), &back.p, &back.f, &back_names), 0);
  EXPECT_EQ(back.p.SearchRange, 77);
  EXPECT_EQ(back.p.Profile, r->p.Profile);
  EXPECT_EQ(back.f.Width, r->f.Width);
  // The tokens are writable arrays because the parser takes char pointers, which string literals
  // do not convert to. Key, equals sign and value are separate entries, and a null pointer ends
  // the list.
  char k0[] = "SearchRange", eq[] = "=", v0[] = "12";
  char* tokens[] = {k0, eq, v0, nullptr};
  // Tokens are applied on top of what the file gave, so 12 replaces the 77 just read back.
  EXPECT_EQ(e->parse_config_tokens(tokens, &back.p, &back.f, &back_names), 0);
  EXPECT_EQ(back.p.SearchRange, 12);
  EXPECT_EQ(e->read_config_file(nullptr, &back.p, &back.f, &back_names), -1);
  EXPECT_EQ(e->write_config_file("", &back.p, &back.f, &back_names), -1);
}

TEST(EngineInit, InitCloseWithAndWithoutPictureWorker) {
  for (int32_t thread : {0, 1}) {
    SCOPED_TRACE(thread);
    auto e = std::unique_ptr<CVideoEncoderAVC>(eng_create());
    auto r = preset_params();
    r->p.PictureThread = thread;
    ASSERT_EQ(e->set_params(&r->p, &r->f), 0);
    FakeCallback cb;
    ASSERT_EQ(e->init(nullptr, nullptr, &cb, 24), 0);
    EXPECT_TRUE(e->initialised());
    EncodeStatistics t{};
    EXPECT_EQ(e->get_statistics(&t), 0);
    EXPECT_DOUBLE_EQ(t.frame_rate, 25.0);
    EXPECT_EQ(e->get_statistics(nullptr), kEngMissingArgument);
    const ParameterContext& c = *e->parameter_context();
    // The expected size is twice the samples of one picture plus 4. Areas of 25344 for luma and
    // 6336 for each chroma plane would give 2 * (25344 + 12672 + 4) = 76040.
    const uint32_t expect = 2 * (c.luma_geometry.area + 2 * c.chroma_geometry.area + 4);
    EXPECT_EQ(e->output_buffer_size(), expect);
    EXPECT_EQ(e->output_writer().capacity, expect);
    // A second init closes the first session and starts afresh.
    ASSERT_EQ(e->init(nullptr, nullptr, &cb, 0), 0);
    // No picture was put, so flush and abort have nothing to deliver and must still succeed.
    EXPECT_EQ(e->flush(), 0);
    EXPECT_EQ(e->abort(), 0);
    EXPECT_EQ(e->close(), 0);
    EXPECT_FALSE(e->initialised());
    EXPECT_EQ(e->close(), 0) << "closing twice";
  }
  // The destructor closes a session that was never closed.
  auto e = std::unique_ptr<CVideoEncoderAVC>(eng_create());
  auto r = preset_params();
  ASSERT_EQ(e->set_params(&r->p, &r->f), 0);
  // Init also accepts a null callback, and no close follows: the unique_ptr ends the session when
  // the test returns.
  ASSERT_EQ(e->init(nullptr, nullptr, nullptr, 24), 0);
}

TEST(EngineInit, RateControlRefusalFailsInitWithItsReason) {
  auto e = std::unique_ptr<CVideoEncoderAVC>(eng_create());
  auto r = preset_params(2);
  r->p.Pass = 2;  // a second pass whose statistics file is missing
  std::snprintf(r->p.StatFile, sizeof r->p.StatFile, "%s", test_util::temp_path("no_such_stats.log").c_str());
  // Storing the parameters succeeds although the file is missing, because the refusal comes only
  // from init.
  ASSERT_EQ(e->set_params(&r->p, &r->f), 0);
  FakeCallback cb;
  EXPECT_EQ(e->init(nullptr, nullptr, &cb, 24), kEngFailed);
  EXPECT_FALSE(e->initialised());
  // The prefix is 17 characters long; the rest of the message is left open.
  EXPECT_EQ(std::strncmp(e->last_error(), "H.264/AVC Error: ", 17), 0) << e->last_error();
}

// Before init no picture is accepted (pictures after init: engine_drive).
TEST(EngineInit, PicturesRefusedBeforeInit) {
  auto e = std::unique_ptr<CVideoEncoderAVC>(eng_create());
  auto r = preset_params();
  ASSERT_EQ(e->set_params(&r->p, &r->f), 0);
  // The argument is checked before the state, so null gives the missing-argument code even though
  // no session exists.
  EXPECT_EQ(e->put_frame(nullptr), kEngMissingArgument);
  // This is just a non-null address and does not point to an InputFrame. It works only because
  // put_frame refuses before it reads the frame.
  const InputFrame* any = reinterpret_cast<const InputFrame*>(r.get());
  EXPECT_EQ(e->put_frame(any), kEngFailed) << "before init";
  EncodeStatistics t{};
  e->get_statistics(&t);
  EXPECT_EQ(t.frames_in, 0u);
}

TEST(EngineEndOfSequence, OnlyWhenAskedForAndWithoutParameterSetClaim) {
  // An empty unit means that nothing may be delivered.
  struct Case {
    int32_t write_eos, stream_type, annex_b;
    std::vector<uint8_t> unit;
  };
  // The byte 0x0a is a NAL header with type 10, end of sequence. Annex B puts a start code before
  // it, otherwise it stands alone. Stream type 1 writes no unit even when asked, and type 2 writes
  // none unless asked.
  const Case cases[] = {
      {1, 2, 1, {0, 0, 0, 1, 0x0a}},
      {1, 3, 0, {0x0a}},
      {0, 2, 1, {}},
      {1, 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.write_eos << " " << c.stream_type << " " << c.annex_b);
    auto e = std::unique_ptr<CVideoEncoderAVC>(eng_create());
    auto r = preset_params();
    r->p.WriteEOS = c.write_eos;
    r->p.StreamType = c.stream_type;
    r->p.AnnexB = c.annex_b;
    ASSERT_EQ(e->set_params(&r->p, &r->f), 0);
    FakeCallback cb;
    ASSERT_EQ(e->init(nullptr, nullptr, &cb, 24), 0);
    EXPECT_EQ(e->write_end_of_sequence(), 0);
    if (c.unit.empty()) {
      EXPECT_TRUE(cb.units.empty());
    } else {
      // Stops the test here if nothing arrived, since the next lines index the first unit.
      ASSERT_EQ(cb.units.size(), 1u);
      EXPECT_EQ(cb.bytes[0], c.unit);
      EXPECT_EQ(cb.units[0].picture_type, kCodedUnitNotPicture);
      EXPECT_EQ(cb.units[0].sps_present, 0);
    }
  }
}

// One coded picture: the statistics count frames and fields, bits and bit rate, QP and, with
// CalcQuality, the PSNR against the reconstruction; the unit carries the picture's positions.
TEST(EngineFinishPicture, StatisticsAndDelivery) {
  auto e = std::unique_ptr<CVideoEncoderAVC>(eng_create());
  auto r = preset_params();
  r->p.CalcQuality = 1;
  r->p.PicNumOffset = 100;
  ASSERT_EQ(e->set_params(&r->p, &r->f), 0);
  FakeCallback cb;
  ASSERT_EQ(e->init(nullptr, nullptr, &cb, 24), 0);
  const ParameterContext& c = *e->parameter_context();
  const PlaneGeometry& lg = c.luma_geometry;
  const PlaneGeometry& cg = c.chroma_geometry;
  // Source and reconstruction begin equal, and chroma stays equal, so only the luma change below
  // produces an error.
  std::vector<uint8_t> src_y(lg.stride * lg.height, 100), rec_y(src_y.size(), 100);
  std::vector<uint8_t> src_c(cg.stride * cg.height, 128), rec_c(src_c.size(), 128);
  // A luma error of 4 in every sample: MSE 16.
  for (uint32_t y = 0; y < lg.height; ++y)
    for (uint32_t x = 0; x < lg.width; ++x) rec_y[y * lg.stride + x] = 104;
  auto pic = std::make_unique<CodingPicture>();
  // Zeroing the whole record gives a defined value to each field that is not set below.
  std::memset(pic.get(), 0, sizeof(CodingPicture));
  pic->type = kPictureI;
  pic->flags = kPicFrame | kPicIdr;
  // A frame counts as two fields, which is why fields_encoded reaches 2 after one picture.
  pic->field_count = 2;
  pic->display_field_number = 0;
  pic->decode_field_number = 0;
  pic->display_position = 2;
  pic->coding_position = 0;
  pic->qp_min = 20;
  pic->qp_max = 30;
  pic->qp_average = 25;
  // The two entries differ so that the check on fullness_end shows which one is taken: the second,
  // 222.
  pic->buffer_state[0] = 111;
  pic->buffer_state[1] = 222;
  pic->sps_written = 1;
  pic->plane_y = src_y.data();
  pic->plane_cb = src_c.data();
  pic->plane_cr = src_c.data();
  auto view = std::make_unique<PictureView>();
  std::memset(view.get(), 0, sizeof(PictureView));
  view->y = rec_y.data();
  view->cb = rec_c.data();
  view->cr = rec_c.data();
  EXPECT_EQ(e->finish_picture(pic.get(), view.get(), 5), 0);
  ASSERT_EQ(cb.units.size(), 1u);
  EXPECT_EQ(cb.units[0].idr, 16);
  EXPECT_EQ(cb.units[0].sps_present, 1);
  // The display field number 0 plus the PicNumOffset of 100.
  EXPECT_EQ(cb.units[0].pts_fields, 100);
  EXPECT_EQ(cb.units[0].pts_position, 2 + r->p.TimestampFieldOffset);
  EncodeStatistics t{};
  e->get_statistics(&t);
  EXPECT_EQ(t.frames_encoded, 1u);
  EXPECT_EQ(t.fields_encoded, 2u);
  EXPECT_EQ(t.fullness_end, 222u);
  EXPECT_DOUBLE_EQ(t.qp_sum, 25.0);
  // 65025 / 16 is about 4064, which is roughly 36.09 dB. The untouched chroma gives 120.
  EXPECT_NEAR(t.psnr_y, 10 * std::log10(65025.0 / 16), 1e-9);
  EXPECT_EQ(t.psnr_u, 120.0);
  // A first field counts its field but not yet a frame; a refused delivery stops the job.
  pic->flags = kPicTopField | kPicFirstField;
  pic->field_count = 1;
  cb.refuse = true;
  // The refusal comes back as 1, yet the field has been counted: the total goes from 2 to 3.
  EXPECT_EQ(e->finish_picture(pic.get(), view.get(), 5), 1);
  e->get_statistics(&t);
  EXPECT_EQ(t.frames_encoded, 1u);
  EXPECT_EQ(t.fields_encoded, 3u);
  EXPECT_EQ(e->print_summary(nullptr), 1);
}

}  // namespace
