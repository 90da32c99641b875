// Buffering periods of the access units: an access unit with its sequence parameter set carries
// exactly one buffering period message, in the first SEI unit for video types 7 and 64 when the
// settings select it, else with the picture timing of the second (which brings one along when the
// first carried none); the other access units carry none. The streams decode in ffmpeg and its
// header trace reads every SEI unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream/sei_writer.h"
#include "common/au_rig.h"
#include "common/stream_units.h"
#include "common/test_util.h"

TEST(AccessUnitSei, OneBufferingPeriodPerAccessUnitWithTheSequenceParameterSet) {
  ENC_AVC_REQUIRE_FFMPEG();
  struct Cell {
    int video_type;
    uint32_t messages;  // SeiMessages
    bool in_first;      // the buffering period is in the first SEI unit
  };
  const Cell kCells[] = {
      {0, kSeiBufferingPeriod | kSeiPicTiming, false},
      {0, kSeiPicTiming, false},
      {7, kSeiBufferingPeriod | kSeiPicTiming, true},
      {7, kSeiPicTiming, false},
      {64, kSeiBufferingPeriod | kSeiPicTiming, true},
  };
  for (const Cell& c : kCells) {
    SCOPED_TRACE(testing::Message() << "VideoType " << c.video_type << ", SeiMessages "
                                    << c.messages);
    au_rig::Rig rig(64, 64, [&](EncoderParams& p) {
      p.VideoType = c.video_type;
      p.SeiMessages = int32_t(c.messages);
      p.NumRefFrames = 1;
    }, 2);
    ASSERT_TRUE(rig.ready);
    const int pictures = 4;  // IDR P IDR P
    std::vector<size_t> ends;
    for (int k = 0; k < pictures; ++k) {
      const bool idr = (k & 1) == 0;
      rig.code(rig.content(uint32_t(80 + k)), idr ? kPictureI : kPictureP, idr, true,
               idr ? 0 : 2, idr ? 0 : 1);
      if (::testing::Test::HasFatalFailure()) return;
      ends.push_back(rig.stream.size());
    }
    size_t begin = 0;
    for (int k = 0; k < pictures; ++k) {
      SCOPED_TRACE(k);
      const std::vector<uint8_t> unit(rig.stream.begin() + ptrdiff_t(begin),
                                      rig.stream.begin() + ptrdiff_t(ends[size_t(k)]));
      begin = ends[size_t(k)];
      int periods = 0, sei_units = 0, period_unit = -1, timing_unit = -1;
      for (const test_stream::ParsedNal& n : test_stream::split_nal_units(unit)) {
        if (n.type != 6) continue;
        for (const test_stream::SeiMessage& m : test_stream::split_sei_messages(n.rbsp)) {
          if (m.type == 0) {
            ++periods;
            period_unit = sei_units;
          }
          if (m.type == 1) timing_unit = sei_units;
        }
        ++sei_units;
      }
      const bool idr = (k & 1) == 0;
      EXPECT_EQ(periods, idr ? 1 : 0);
      if (idr) {
        EXPECT_EQ(period_unit == timing_unit, !c.in_first);
      }
    }
    std::string log;
    test_util::ffmpeg_run(rig.stream, "-c:v copy -bsf:v trace_headers -f null -", &log);
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
    const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    // No B pictures: display order is coding order (the POCs restart at each IDR).
    std::vector<uint8_t> want;
    for (const std::vector<uint8_t>& r : rig.recon) want.insert(want.end(), r.begin(), r.end());
    EXPECT_TRUE(d.frames == want) << "decoded pictures differ from the reconstruction";
  }
}
