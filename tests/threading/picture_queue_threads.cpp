// The picture queue shared by the caller's thread (put, drain, flush) and the picture worker
// (next, release) while the 16-bit lookahead runs its rows on a slice pool: the pictures come
// out as in a run on one thread, whatever the interleaving.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/queue_rig.h"
#include "pipeline/thread_pool.h"

namespace {

using queue_rig::Picture;
using queue_rig::Rig;

constexpr int kW = 128, kH = 128, kFrames = 36;

Picture frame(int i) {
  // Scene changes at 10 and 23, a flash at 17.
  const int scene = i < 10 ? 1 : i < 23 ? (i == 17 ? 7 : 2) : 3;
  Picture p = queue_rig::make_picture(kW, kH, 0, 128);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int u = x + i;
      const double v = 120 + 60 * std::sin(u * (0.1 + 0.07 * scene)) * std::cos(y * 0.13 * scene) +
                       ((u * 31 + y * 17 * scene) % 23);
      p.y()[y * kW + x] = static_cast<uint8_t>(v);
    }
  return p;
}

void settings(EncoderParams& p) {
  p.Profile = 110;
  p.BitDepthLuma = 10;
  p.BitDepthChroma = 10;
  p.Pass = 0;
  p.BFramesCount = 3;
  p.PyramidCoding = 1;
  p.AdaptiveB = 1;
  p.EnableSCD = 1;
  p.MinIntraPeriod = 1;
  p.MaxIntraPeriod = 15;
  p.IDRPeriod = 2;
  p.Buffering = 0;  // five slots: the put often finds the ring full
}

std::string name(const CodingPicture* p) {
  static const char* kName[4] = {"I", "P", "B", "BR"};
  return std::string(kName[p->type]) + std::to_string(p->slot->frame_number) + " ";
}

std::string one_thread(const std::vector<Picture>& frames) {
  Rig rig(kW, kH, settings);
  EXPECT_EQ(0, rig.status);
  std::string out;
  uint8_t user[kUserRecordCapacity];
  auto take = [&] {
    for (CodingPicture* p = queue_next_picture(&rig.queue); p != nullptr;
         p = queue_next_picture(&rig.queue)) {
      out += name(p);
      queue_release_picture(&rig.queue, p, user);
    }
  };
  for (const Picture& f : frames) {
    EXPECT_EQ(1, rig.push(f));
    take();
  }
  queue_begin_drain(&rig.queue);
  take();
  queue_set_flush(&rig.queue);
  take();
  return out;
}

TEST(PictureQueueThreads, CallerAndPictureWorkerAgreeWithOneThread) {
  std::vector<Picture> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(frame(i));
  const std::string want = one_thread(frames);
  // The scene cuts start I pictures; the flash is coded as a P.
  EXPECT_NE(std::string::npos, want.find("I10 ")) << want;
  EXPECT_NE(std::string::npos, want.find("I23 ")) << want;
  EXPECT_NE(std::string::npos, want.find("P17 ")) << want;
  for (int round = 0; round < 3; ++round) {
    Rig rig(kW, kH, settings);
    ASSERT_EQ(0, rig.status);
    ThreadPool pool{};
    ASSERT_NE(nullptr, pool_create(&pool, 0, 2));
    rig.pool = &pool;
    PictureQueue* q = &rig.queue;
    std::atomic<int> input_done{0};
    std::string got;
    std::thread worker([&] {
      uint8_t user[kUserRecordCapacity];
      bool flushed = false;
      for (;;) {
        CodingPicture* p = queue_next_picture(q);
        if (p != nullptr) {
          got += name(p);
          queue_release_picture(q, p, user);
          continue;
        }
        if (input_done.load() == 0) {
          std::this_thread::yield();
          continue;
        }
        plat_cs_enter(&q->input_lock);
        const bool all_taken = q->frames_taken == q->frames_pushed;
        const bool all_out = q->frames_handed_out == q->frames_pushed;
        plat_cs_leave(&q->input_lock);
        if (all_out) break;
        if (all_taken && !flushed) {
          queue_set_flush(q);
          flushed = true;
        }
      }
    });
    for (const Picture& f : frames)
      while (rig.push(f) == 0) std::this_thread::yield();  // full: the worker frees a slot
    queue_begin_drain(q);
    input_done.store(1);
    worker.join();
    EXPECT_EQ(want, got) << "round " << round;
    EXPECT_EQ(kFrames, q->frames_handed_out);
    pool_destroy(&pool);
  }
}

}  // namespace
