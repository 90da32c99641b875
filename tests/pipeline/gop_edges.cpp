// GOP control: the edge cases spelled out as literal sequences (the table test compares against
// a model; these pin the model's reading of the rules), the hold-back of the last analysed
// frame, reset, release and the settings-changed anchor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/queue_rig.h"
#include "pipeline/gop_control.h"
#include "pipeline/rate_control.h"

namespace {

using queue_rig::Rig;

struct Seen {
  int frame, type;
  uint32_t flags;
  int poc;
  uint32_t frame_num;
};

// Takes the pictures that are ready; each is copied as it comes (a later picture of the queue
// may reuse an entry) and, with `user`, released.
std::vector<CodingPicture> take(PictureQueue* q, uint8_t* user = nullptr) {
  std::vector<CodingPicture> out;
  for (CodingPicture* p = queue_next_picture(q); p != nullptr; p = queue_next_picture(q)) {
    out.push_back(*p);
    if (user != nullptr) queue_release_picture(q, p, user);
  }
  return out;
}

std::string sequence(const std::vector<CodingPicture>& pics) {
  static const char* kName[4] = {"I", "P", "B", "BR"};
  std::string s;
  for (const CodingPicture& p : pics) {
    if (!s.empty()) s += ' ';
    s += kName[p.type] + std::to_string(p.display_field_number / 2);
    if ((p.flags & kPicFrame) == 0) s += (p.flags & kPicTopField) != 0 ? "t" : "b";
  }
  return s;
}

// Pushes `frames` flat pictures, taking and releasing pictures after each push; then drains and
// flushes. Answers the pictures in coding order (their records stay valid: the queue's arrays
// are reused only by later mini-GOPs, so the values are copied out as they come).
struct Fed {
  std::vector<CodingPicture> pics;
  std::string order;
};

Fed feed(Rig& rig, int frames, bool flush = true) {
  Fed r;
  uint8_t user[kUserRecordCapacity];
  auto collect = [&] {
    for (const CodingPicture& p : take(&rig.queue, user)) {
      r.pics.push_back(p);
      r.order += (r.order.empty() ? "" : " ") + sequence({p});
    }
  };
  const auto pic = queue_rig::make_picture(64, 64, 90);
  for (int f = 0; f < frames; ++f) {
    EXPECT_EQ(1, rig.push(pic));
    collect();
  }
  queue_begin_drain(&rig.queue);
  collect();
  if (flush) {
    queue_set_flush(&rig.queue);
    collect();
  }
  return r;
}

// The lookahead analysis off (every verdict normal), no B frames unless a test asks.
void no_analysis(EncoderParams& p) {
  p.Pass = 2;
  p.RCMode = 0;
  p.BFramesCount = 0;
  p.PyramidCoding = 0;
  p.BFramesReference = 0;
}

TEST(GopEdges, PyramidOfThreeBFrames) {
  Rig rig(64, 64, [](EncoderParams& p) {
    no_analysis(p);
    p.BFramesCount = 3;
    p.PyramidCoding = 1;
    p.MaxIntraPeriod = 0;
  });
  ASSERT_EQ(0, rig.status);
  const Fed r = feed(rig, 9);
  EXPECT_EQ("I0 P4 BR2 B1 B3 P8 BR6 B5 B7", r.order);
  ASSERT_EQ(9u, r.pics.size());
  EXPECT_EQ(uint32_t{kPicFrame | kPicIdr | kPicReference | kPicBufferingPeriod}, r.pics[0].flags);
  EXPECT_EQ(0, r.pics[0].poc);
  EXPECT_EQ(8, r.pics[1].poc);  // P4
  EXPECT_EQ(4, r.pics[2].poc);  // BR2
  // frame_num: 0 for the IDR, then +1 after every reference frame.
  const uint32_t fn[9] = {0, 1, 2, 3, 3, 3, 4, 5, 5};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fn[i], r.pics[i].frame_num) << i;
}

TEST(GopEdges, PyramidFieldsCodeTheAnchorPairThenTheMiddleB) {
  Rig rig(64, 64, [](EncoderParams& p) {
    no_analysis(p);
    p.BFramesCount = 3;
    p.PyramidCoding = 1;
    p.InterlaceMode = 1;
    p.TopFieldFirst = 1;
    p.MaxIntraPeriod = 0;
  });
  ASSERT_EQ(0, rig.status);
  const Fed r = feed(rig, 5);
  EXPECT_EQ("I0t P0b P4t P4b BR2t BR2b B1t B1b B3t B3b", r.order);
  EXPECT_EQ(uint32_t{kPicFirstField | kPicTopField | kPicIdr | kPicReference | kPicBufferingPeriod},
            r.pics[0].flags);
  EXPECT_EQ(uint32_t{kPicBottomField | kPicReference}, r.pics[1].flags);
  // The second field of a reference pair raises frame_num; the first does not.
  const uint32_t fn[10] = {0, 0, 1, 1, 2, 2, 3, 3, 3, 3};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fn[i], r.pics[i].frame_num) << i;
  EXPECT_EQ(1, r.pics[1].poc);
  EXPECT_EQ(0, r.pics[6].decode_field_number % 2);  // B1t: a first field
  EXPECT_EQ(7, r.pics[7].decode_field_number);
}

TEST(GopEdges, BottomFieldFirstIPair) {
  Rig rig(64, 64, [](EncoderParams& p) {
    no_analysis(p);
    p.InterlaceMode = 1;
    p.TopFieldFirst = 0;
  });
  ASSERT_EQ(0, rig.status);
  const Fed r = feed(rig, 1);
  EXPECT_EQ("I0b P0t", r.order);
  EXPECT_EQ(2, r.pics[0].pic_struct);
  EXPECT_EQ(1, r.pics[1].pic_struct);
  EXPECT_EQ(0, r.pics[0].poc);
  EXPECT_EQ(1, r.pics[1].poc);
  EXPECT_EQ(1, r.pics[1].display_field_number);
}

TEST(GopEdges, IdrWhileBFramesAreCollectedClosesWithAP) {
  Rig rig(64, 64, [](EncoderParams& p) {
    no_analysis(p);
    p.BFramesCount = 3;
    p.MaxIntraPeriod = 6;
    p.IDRPeriod = 1;
  });
  ASSERT_EQ(0, rig.status);
  const Fed r = feed(rig, 8);
  // Frame 6 is the periodic IDR: frame 5, collected as B, closes the mini-GOP as a P.
  EXPECT_EQ("I0 P4 B1 B2 B3 P5 I6 P7", r.order);
  EXPECT_EQ(0, r.pics[6].poc);
  EXPECT_EQ(0u, r.pics[6].frame_num);
  EXPECT_EQ(1u, r.pics[6].idr_pic_id);
  EXPECT_EQ(10, r.pics[5].poc);
}

TEST(GopEdges, FlushWithTwoBFramesCollected) {
  Rig rig(64, 64, [](EncoderParams& p) {
    no_analysis(p);
    p.BFramesCount = 3;
    p.MaxIntraPeriod = 0;
  });
  ASSERT_EQ(0, rig.status);
  Fed r = feed(rig, 3, false);
  EXPECT_EQ("I0", r.order);
  uint8_t user[kUserRecordCapacity];
  queue_set_flush(&rig.queue);
  EXPECT_EQ("P2 B1", sequence(take(&rig.queue, user)));
  // A flush with nothing collected gives nothing and is cleared.
  queue_set_flush(&rig.queue);
  EXPECT_EQ(nullptr, queue_next_picture(&rig.queue));
  EXPECT_EQ(0, rig.queue.flush);
}

TEST(GopEdges, PulldownThreeTwoWithTopFieldFirst) {
  Rig rig(64, 64, [](EncoderParams& p) {
    no_analysis(p);
    p.VideoPulldown = 1;
    p.TopFieldFirst = 1;
  });
  ASSERT_EQ(0, rig.status);
  const Fed r = feed(rig, 5);
  const int ps[5] = {3, 5, 4, 6, 3}, fc[5] = {2, 3, 2, 3, 2}, pos[5] = {0, 2, 5, 7, 10};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ps[i], r.pics[i].pic_struct);
    EXPECT_EQ(fc[i], r.pics[i].field_count);
    EXPECT_EQ(pos[i], r.pics[i].display_position);
    EXPECT_EQ(pos[i], r.pics[i].coding_position);
  }
}

TEST(GopEdges, CloseRemovalsAreMovedEarlierAndTheOutputDelayGrows) {
  // 176x144 at level 1: 99 macroblocks at 1485 a second need 3.33 fields between removals.
  Rig rig(176, 144, [](EncoderParams& p) {
    no_analysis(p);
    p.Level = 10;
    p.CpbRemovalDelay = 0;
  });
  ASSERT_EQ(0, rig.status);
  EXPECT_EQ(3, rig.queue.min_removal_interval);
  Fed r;
  uint8_t user[kUserRecordCapacity];
  const auto pic = queue_rig::make_picture(176, 144, 90);
  for (int f = 0; f < 3; ++f) {
    ASSERT_EQ(1, rig.push(pic));
    for (const CodingPicture& p : take(&rig.queue, user)) r.pics.push_back(p);
  }
  ASSERT_EQ(3u, r.pics.size());
  // Each picture ends its one-frame mini-GOP, so its bound is its own removal + 2 fields and it
  // moves 3 - 2 = 1 field earlier, its output 1 field later. The first IDR counts from the
  // initial anchor (-CpbRemovalDelay = 0), the others from the IDR.
  const int cpb[3] = {-1, 1, 3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cpb[i], r.pics[i].cpb_removal_delay) << i;
    EXPECT_EQ(1, r.pics[i].dpb_output_delay) << i;
    EXPECT_EQ(2 * i + 2, r.pics[i].removal_bound) << i;
  }
}

TEST(GopEdges, LastAnalysedFrameWaitsForTheNextOrTheDrain) {
  Rig rig(64, 64, [](EncoderParams& p) {
    p.BFramesCount = 1;
    p.MaxIntraPeriod = 0;
  });
  ASSERT_EQ(0, rig.status);
  EXPECT_EQ(1, rig.queue.hold_back);
  const auto pic = queue_rig::make_picture(64, 64, 90);
  ASSERT_EQ(1, rig.push(pic));
  EXPECT_EQ(nullptr, queue_next_picture(&rig.queue));  // frame 0 is the last analysed
  ASSERT_EQ(1, rig.push(pic));
  CodingPicture* p = queue_next_picture(&rig.queue);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, p->slot->frame_number);
  EXPECT_EQ(nullptr, queue_next_picture(&rig.queue));
  queue_begin_drain(&rig.queue);
  EXPECT_EQ(0, rig.queue.hold_back);
  EXPECT_EQ(nullptr, queue_next_picture(&rig.queue));  // frame 1 collected as B
  queue_set_flush(&rig.queue);
  p = queue_next_picture(&rig.queue);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(kPictureP, p->type);
  EXPECT_EQ(1, p->slot->frame_number);
}

TEST(GopEdges, FullRingRefusesUntilAPictureIsReleased) {
  Rig rig(64, 64, [](EncoderParams& p) {
    no_analysis(p);
    p.Buffering = 0;
    p.MaxIntraPeriod = 0;
  });
  ASSERT_EQ(0, rig.status);
  ASSERT_EQ(4, rig.queue.ring->slot_count);  // four frames of a mini-GOP, no buffering
  const auto pic = queue_rig::make_picture(64, 64, 90);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(1, rig.push(pic));
  EXPECT_EQ(0, rig.push(pic));
  EXPECT_EQ(4, rig.queue.frames_pushed);
  EXPECT_EQ(0, rig.queue.ring->import_error);
  CodingPicture* p = queue_next_picture(&rig.queue);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, rig.push(pic));  // taken, not yet released
  uint8_t user[kUserRecordCapacity];
  queue_release_picture(&rig.queue, p, user);
  EXPECT_NE(0u, p->flags & kPicReleased);
  EXPECT_EQ(1, rig.push(pic));
}

TEST(GopEdges, ResetStartsAgainWithAnIdr) {
  Rig rig(64, 64, [](EncoderParams& p) {
    no_analysis(p);
    p.MaxIntraPeriod = 0;
  });
  ASSERT_EQ(0, rig.status);
  feed(rig, 3);
  queue_reset(&rig.queue);
  EXPECT_EQ(0, rig.queue.frames_pushed);
  const Fed r = feed(rig, 2);
  EXPECT_EQ("I0 P1", r.order);
  EXPECT_NE(0u, r.pics[0].flags & kPicIdr);
  EXPECT_EQ(1u, r.pics[0].idr_pic_id);
  EXPECT_EQ(0u, r.pics[0].frame_num);
}

TEST(GopEdges, SettingsChangeMovesTheCpbAnchorToTheNextIdr) {
  Rig rig(64, 64, [](EncoderParams& p) {
    no_analysis(p);
    p.MaxIntraPeriod = 3;
    p.IDRPeriod = 1;
    p.CpbRemovalDelay = 5;
  });
  ASSERT_EQ(0, rig.status);
  queue_mark_settings_changed(&rig.queue);
  const Fed r = feed(rig, 1);
  // Without the reset the first IDR would be 5 fields after the anchor -5 ... +0.
  EXPECT_EQ(0, r.pics[0].cpb_removal_delay);
  EXPECT_EQ(0, rig.queue.anchor_reset.load());
}

TEST(GopEdges, UserRecordIsCutAtTheSlotArea) {
  Rig rig(64, 64, no_analysis);
  ASSERT_EQ(0, rig.status);
  std::vector<uint8_t> record(1500);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
  const auto pic = queue_rig::make_picture(64, 64, 90);
  InputFrame f{};
  f.buffer = pic.bytes.data();
  f.width = f.height = f.line_size = 64;
  f.format = 1;
  f.chroma_code = 1;
  f.buffer_size = static_cast<int64_t>(pic.bytes.size());
  f.user_record = record.data();
  f.user_length = 1500;
  f.chapter_distance = -1;
  ASSERT_EQ(1, queue_push_frame(&rig.queue, &f, nullptr));
  f.user_length = -4;  // a negative length is no record
  ASSERT_EQ(1, queue_push_frame(&rig.queue, &f, nullptr));
  std::vector<uint8_t> out(kUserRecordCapacity + 16, 0xEE);
  CodingPicture* p = queue_next_picture(&rig.queue);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(kUserRecordCapacity, queue_release_picture(&rig.queue, p, out.data()));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + kUserRecordCapacity, record.begin()));
  EXPECT_EQ(0xEE, out[kUserRecordCapacity]);
  p = queue_next_picture(&rig.queue);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, queue_release_picture(&rig.queue, p, out.data()));
}

TEST(GopEdges, LaterPassTakesTypesAndDisplayFromCheckedStatistics) {
  // Records by picture number; a record that does not hold together is not used.
  StatsRecord records[6] = {};
  uint8_t filled[6] = {1, 1, 1, 1, 1, 0};
  auto rec = [&](int i, int type, int verdict, int ps, int fc, int disp) {
    records[i].type = type;
    records[i].verdict = verdict;
    records[i].pic_struct = ps;
    records[i].field_count = fc;
    records[i].display_position = disp;
  };
  rec(0, 0, 0, 0, 2, 0);
  rec(1, 2, 2, 0, 2, 2);
  rec(2, 1, 0, 0, 2, 4);   // P before the B limit
  rec(3, 2, 0, 5, 2, 77);  // pic_struct 5 spans 3 fields, not 2: not used
  rec(4, 0, 0, 3, 2, 8);   // I: not the first, so no IDR with IDRPeriod 0
  auto rc = std::make_unique<RateControl>();
  rc->controller_made = 1;
  rc->controller.pass = 2;
  rc->controller.stats.table = records;
  rc->controller.stats.table_filled = filled;
  rc->controller.stats.table_count = 6;
  Rig rig(
      64, 64,
      [](EncoderParams& p) {
        no_analysis(p);
        p.RCMode = 1;
        p.BFramesCount = 2;
        p.MaxIntraPeriod = 0;
        p.IDRPeriod = 0;
      },
      rc.get());
  ASSERT_EQ(0, rig.status);
  const Fed r = feed(rig, 6);
  EXPECT_EQ("I0 P2 B1 I4 B3 P5", r.order);
  ASSERT_EQ(6u, r.pics.size());
  EXPECT_EQ(kVerdictFade, r.pics[2].verdict);
  const int disp[6] = {0, 4, 2, 8, 6, 10};
  const int ps[6] = {0, 0, 0, 3, 0, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(disp[i], r.pics[i].display_position) << i;
    EXPECT_EQ(ps[i], r.pics[i].pic_struct) << i;
  }
  EXPECT_EQ(0u, r.pics[3].flags & kPicIdr);
}

}  // namespace
