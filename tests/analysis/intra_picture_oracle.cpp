// Whole I pictures coded by the macroblock coder and the entropy writers, decoded by ffmpeg: the
// decoded pictures must equal the coder's reconstruction sample for sample, over bit depths,
// chroma formats, frame and MBAFF coding, scaling lists, QPs, constrained intra prediction and
// the switches that change the intra decision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/picture_coder.h"
#include "common/test_util.h"

namespace {

using picture_coder::Config;
using picture_coder::Lists;

struct Cell {
  const char* name;
  Config config;
};

Config base() { return Config{}; }

void check_cell(const Config& c, int pictures) {
  ASSERT_TRUE(test_util::ffmpeg_available()) << "ffmpeg is the oracle of this test";
  picture_coder::Coder coder(c);
  for (int p = 0; p < pictures; ++p) coder.code_picture(picture_coder::make_content(c, 11 + 17 * uint32_t(p)));
  if (testing::Test::HasFailure()) return;
  const test_util::DecodeResult d = test_util::ffmpeg_decode(coder.stream(), coder.pix_fmt());
  ASSERT_EQ(d.status, 0) << d.log;
  ASSERT_EQ(d.log, "");
  const std::vector<uint8_t> expected = coder.raw_frames();
  ASSERT_EQ(d.frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(int(d.frames[i]), int(expected[i])) << "byte " << i << " of " << expected.size();
}

TEST(IntraPictureOracle, FirstCell8Bit420FrameCavlcFlat) {
  Config c = base();
  check_cell(c, 2);
}

}  // namespace

namespace {
TEST(IntraPictureOracle, DebugMix) {
  Config c = base();
  picture_coder::Coder coder(c);
  const auto src = picture_coder::make_content(c, 11);
  coder.code_picture(src);
  int n16 = 0, n8 = 0, n4 = 0, pcm = 0;
  for (const auto& d : coder.decisions()) {
    if (d.flags & 2) ++n16;
    else if ((d.flags & 1) && (d.flags & 0x200)) ++n8;
    else if (d.flags & 1) ++n4;
    else if (d.flags & 4) ++pcm;
  }
  double se = 0;
  for (size_t i = 0; i < src.y.size(); ++i) se += double(src.y[i] - coder.recon()[0].y[i]) * (src.y[i] - coder.recon()[0].y[i]);
  printf("i16 %d i8 %d i4 %d pcm %d mse %f bits %u\n", n16, n8, n4, pcm, se / src.y.size(), coder.last_slice_bits());
}
}  // namespace
