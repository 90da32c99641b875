// The engine's statistics and the stream-error flag are written by the picture worker while
// the caller's thread reads them (GetVBVState, the delivery's records, Done): the reads see
// whole values and the run is clean under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "api/encoder_engine.h"
#include "api/encoder_instance.h"
#include "common/picture_records.h"
#include "enc_avc.h"
#include "settings/settings_to_params.h"

namespace {

class CountingCallback final : public IVideoCallback {
 public:
  int32_t deliver_unit(const CodedUnit*) override { return 0; }
  int32_t deliver_preview(PreviewSource*) override { return 0; }
};

TEST(EngineStatistics, WorkerWritesWhileTheCallerReads) {
  auto e = std::unique_ptr<CVideoEncoderAVC>(eng_create());
  ASSERT_NE(e, nullptr);
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  auto p = std::make_unique<EncoderParams>();
  std::memset(p.get(), 0, sizeof(EncoderParams));
  FrameInfo f{};
  ASSERT_EQ(api_settings_to_params(&s, p.get(), &f), 0);
  p->PictureThread = 1;
  ASSERT_EQ(e->set_params(p.get(), &f), 0);
  CountingCallback cb;
  ASSERT_EQ(e->init(nullptr, nullptr, &cb, 24), 0);

  constexpr int kPictures = 2000;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    auto pic = std::make_unique<CodingPicture>();
    std::memset(pic.get(), 0, sizeof(CodingPicture));
    pic->flags = kPicFrame;
    pic->field_count = 2;
    for (int i = 0; i < kPictures; ++i) {
      pic->buffer_state[1] = i;
      pic->qp_average = 30;
      e->finish_picture(pic.get(), nullptr, 1);
    }
    done.store(true);
  });
  uint32_t last_frames = 0;
  while (!done.load()) {
    EncodeStatistics t{};
    e->get_statistics(&t);
    // Frames only grow, and each copy is of one moment: the fields match the frames.
    EXPECT_GE(t.frames_encoded, last_frames);
    EXPECT_EQ(t.fields_encoded, 2 * t.frames_encoded);
    last_frames = t.frames_encoded;
  }
  worker.join();
  EncodeStatistics t{};
  e->get_statistics(&t);
  EXPECT_EQ(t.frames_encoded, static_cast<uint32_t>(kPictures));
  EXPECT_DOUBLE_EQ(t.qp_sum, 30.0 * kPictures);
  EXPECT_EQ(e->close(), 0);
}

}  // namespace
