// Intra-class access units (VideoType 18 and 19): the slices fill the fixed size less the
// allowance exactly (the last one padded, or followed by zero bytes), so every access unit has
// the same size, and the stream decodes in ffmpeg to the reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/au_rig.h"
#include "common/test_util.h"
#include "pipeline/hrd_model.h"

TEST(AccessUnitIntraClass, EveryAccessUnitHasTheFixedSize) {
  ASSERT_TRUE(test_util::ffmpeg_available()) << "ffmpeg is the oracle of this test";
  for (int video_type : {18, 19}) {
    for (int slices : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "VideoType " << video_type << ", " << slices
                                      << " slices");
      au_rig::Rig rig(64, 64, [&](EncoderParams& p) {
        p.VideoType = video_type;
        p.AvcIntraFormat = 0;
        p.SliceArgument = slices;
        p.EntropyMode = 1;
        p.Profile = 110;
        p.BitDepthLuma = p.BitDepthChroma = 8;
        p.StreamType = 2;
        p.SeiMessages = 1;
      }, 2);
      ASSERT_TRUE(rig.ready);
      const int fixed = rc_intra_class_size(&rig.rc);
      ASSERT_GT(fixed, 0);
      const int limit = fixed - rig.rc.controller.hrd.intra_class_allowance;
      for (int k = 0; k < 3; ++k) {
        const size_t before = rig.stream.size();
        rig.code(rig.content(uint32_t(5 + k)), kPictureI, k == 0, true, 2 * k, k);
        if (::testing::Test::HasFatalFailure()) return;
        // From the start code of the first slice to the end of the access unit.
        size_t first_slice = rig.stream.size();
        for (size_t i = before; i + 4 < rig.stream.size(); ++i) {
          const int type = rig.stream[i + 4] & 31;
          if (rig.stream[i] == 0 && rig.stream[i + 1] == 0 && rig.stream[i + 2] == 0 &&
              rig.stream[i + 3] == 1 && (type == 1 || type == 5)) {
            first_slice = i;
            break;
          }
        }
        EXPECT_EQ(int64_t(rig.stream.size() - first_slice), int64_t(limit)) << "picture " << k;
        // The slices of the first access unit follow the padded parameter sets (256 + 256
        // bytes) and the 6-byte filler unit.
        if (k == 0) {
          EXPECT_EQ(first_slice - before, 518u);
        }
        EXPECT_EQ(rig.coded.back().type, kPictureI);
      }
      const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
      EXPECT_EQ(d.status, 0) << d.log;
      EXPECT_TRUE(d.log.empty()) << d.log;
      EXPECT_TRUE(d.frames == rig.raw_recon()) << "decoded pictures differ";
    }
  }
}

// Slices that do not fit the fixed size are left out and count as overflow: the picture is coded
// again with a higher QP (one trace line per new encode) until every slice fits, and the slices
// then fill the size exactly. When even the top QP does not fit, every slice is kept and the
// last one is not cut below its content. Every picture is an IDR picture with its user-data SEI,
// as the intra classes code them; the size is made small so that the pictures overflow it.
TEST(AccessUnitIntraClass, SlicesAboveTheFixedSizeMakeThePictureBeCodedAgain) {
  ENC_AVC_REQUIRE_FFMPEG();
  struct Case {
    const char* name;
    int slice_bytes;  // the fixed size less the allowance
    int start_qp;
    bool fits;        // a QP below the top one fits
  };
  const Case kCases[] = {
      {"fits after re-quantisation", 700, 8, true},
      {"does not fit at the top QP", 30, 40, false},
  };
  for (int video_type : {18, 19}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << "VideoType " << video_type << ", " << c.name);
      const int slices = 3;
      au_rig::Rig rig(64, 64, [&](EncoderParams& p) {
        p.VideoType = video_type;
        p.AvcIntraFormat = 0;
        p.SliceArgument = slices;
        p.EntropyMode = 1;
        p.Profile = 110;
        p.BitDepthLuma = p.BitDepthChroma = 8;
        p.StreamType = 2;
        p.SeiMessages = 0x20;
        p.QuantI = c.start_qp;
      }, 2);
      ASSERT_TRUE(rig.ready);
      HrdModel& hrd = rig.rc.controller.hrd;
      hrd.intra_class_size = hrd.intra_class_allowance + c.slice_bytes;
      for (int k = 0; k < 2; ++k) {
        const size_t before = rig.stream.size();
        testing::internal::CaptureStdout();
        rig.code(rig.content(uint32_t(70 + k)), kPictureI, true, true, 2 * k, k);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_GT(rig.au.encodes, 1) << "picture " << k;
        int lines = 0;
        for (size_t at = printed.find("requant frame"); at != std::string::npos;
             at = printed.find("requant frame", at + 1))
          ++lines;
        EXPECT_EQ(lines, rig.au.encodes - 1) << printed;
        EXPECT_NE(printed.find("pic type I"), std::string::npos) << printed;
        // The slices of the access unit, from the start code of the first one to its end.
        size_t first_slice = rig.stream.size();
        int slice_units = 0;
        for (size_t i = before; i + 4 < rig.stream.size(); ++i) {
          const int type = rig.stream[i + 4] & 31;
          if (rig.stream[i] == 0 && rig.stream[i + 1] == 0 && rig.stream[i + 2] == 0 &&
              rig.stream[i + 3] == 1 && (type == 1 || type == 5)) {
            first_slice = std::min(first_slice, i);
            ++slice_units;
          }
        }
        EXPECT_EQ(slice_units, slices) << "picture " << k;
        const int64_t used = int64_t(rig.stream.size() - first_slice);
        if (c.fits) {
          EXPECT_LT(rig.au.last_qp, 51) << "picture " << k;
          EXPECT_EQ(used, c.slice_bytes) << "picture " << k;
        } else {
          EXPECT_EQ(rig.au.last_qp, 51) << "picture " << k;
          EXPECT_GT(used, c.slice_bytes) << "picture " << k;
        }
      }
      const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
      EXPECT_EQ(d.status, 0) << d.log;
      EXPECT_TRUE(d.log.empty()) << d.log;
      EXPECT_TRUE(d.frames == rig.raw_recon()) << "decoded pictures differ";
    }
  }
}
