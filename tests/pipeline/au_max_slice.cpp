// The maximum slice size of the re-quantisation: a picture whose largest slice NAL unit (of the
// primary or of the alpha picture) is above the limit is coded again with a higher QP, one trace
// line per new encode, until every slice fits or the top QP is reached; without a limit each
// picture is coded once. Every stream decodes in ffmpeg to the reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/au_rig.h"
#include "common/test_util.h"

namespace {

struct Cell {
  const char* name;
  int entropy;  // 0 CAVLC, 1 CABAC
  int slices;
  bool alpha;   // flat primary picture, noisy alpha plane: only the alpha slices are large
};

const Cell kCells[] = {
    {"cavlc one slice", 0, 1, false},
    {"cabac three slices", 1, 3, false},
    {"cavlc two slices, large alpha slices", 0, 2, true},
};

void edit_for(const Cell& c, EncoderParams& p, int limit) {
  p.EntropyMode = c.entropy;
  p.SliceArgument = c.slices;
  p.NumRefFrames = 1;
  p.QuantI = p.QuantP = 20;
  p.MaxSliceBits = limit;
  if (c.alpha) p.AuxFormatIdc = 1;
}

int count_lines(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Codes I P P; returns the largest slice (primary and alpha) of each picture
// and checks that the trace lines match the encodes.
std::vector<int> code_sequence(au_rig::Rig& rig, const Cell& c, std::vector<int>* encodes) {
  std::vector<int> largest;
  for (int k = 0; k < 3; ++k) {
    picture_coder::Frame f = rig.content(uint32_t(21 + k));
    picture_coder::Frame noise = f;
    if (c.alpha) {
      uint32_t x = 777u + uint32_t(k);
      for (int& v : noise.y) v = int((x = x * 1103515245u + 12345u) >> 24);
      for (int& v : f.y) v = 100 + 4 * k;
      rig.alpha_source = &noise;
    }
    testing::internal::CaptureStdout();
    rig.code(f, k == 0 ? kPictureI : kPictureP, k == 0, true, 2 * k, k);
    const std::string printed = testing::internal::GetCapturedStdout();
    rig.alpha_source = nullptr;
    if (::testing::Test::HasFatalFailure()) return largest;
    EXPECT_EQ(count_lines(printed, "requant frame "), rig.au.encodes - 1) << printed;
    encodes->push_back(rig.au.encodes);
    largest.push_back(std::max(rig.au.largest_slice_bits,
                               c.alpha ? rig.au.alpha_largest_slice_bits : 0));
    if (c.alpha) {
      EXPECT_LT(rig.au.largest_slice_bits, rig.au.alpha_largest_slice_bits);
    }
  }
  return largest;
}

void expect_decodes(const au_rig::Rig& rig) {
  const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
  EXPECT_EQ(d.status, 0) << d.log;
  EXPECT_TRUE(d.log.empty()) << d.log;
  EXPECT_TRUE(d.frames == rig.raw_recon()) << "decoded pictures differ from the reconstruction";
}

}  // namespace

TEST(AccessUnitMaxSlice, PicturesAreCodedAgainUntilTheirLargestSliceFits) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const Cell& c : kCells) {
    SCOPED_TRACE(c.name);
    au_rig::Rig free_rig(64, 64, [&](EncoderParams& p) { edit_for(c, p, 0); }, 2);
    ASSERT_TRUE(free_rig.ready);
    std::vector<int> free_encodes;
    const std::vector<int> free_largest = code_sequence(free_rig, c, &free_encodes);
    if (::testing::Test::HasFatalFailure()) return;
    for (int e : free_encodes) EXPECT_EQ(e, 1) << "coded again without a limit";

    // A limit below every picture's largest slice at the starting QP.
    const int limit = *std::min_element(free_largest.begin(), free_largest.end()) * 3 / 5;
    au_rig::Rig rig(64, 64, [&](EncoderParams& p) { edit_for(c, p, limit); }, 2);
    ASSERT_TRUE(rig.ready);
    std::vector<int> encodes;
    const std::vector<int> largest = code_sequence(rig, c, &encodes);
    if (::testing::Test::HasFatalFailure()) return;
    // The first picture meets the same state as without the limit, so it is coded again.
    EXPECT_GT(encodes[0], 1);
    EXPECT_GT(rig.coded[0].qp_min, free_rig.coded[0].qp_max);
    for (size_t k = 0; k < largest.size(); ++k) {
      EXPECT_LE(largest[k], limit) << "picture " << k;
    }
    expect_decodes(rig);
    expect_decodes(free_rig);
  }
}

// A limit no slice can meet: the loop ends at the top QP; the I picture is coded at QP 51, the P
// picture with every macroblock skipped, and both are kept.
TEST(AccessUnitMaxSlice, AnUnreachableLimitEndsAtTheTopQp) {
  ENC_AVC_REQUIRE_FFMPEG();
  const Cell c{"cavlc one slice", 0, 1, false};
  au_rig::Rig rig(64, 64, [&](EncoderParams& p) { edit_for(c, p, 16); }, 2);
  ASSERT_TRUE(rig.ready);
  for (int k = 0; k < 2; ++k) {
    testing::internal::CaptureStdout();
    rig.code(rig.content(uint32_t(31 + k)), k == 0 ? kPictureI : kPictureP, k == 0, true, 2 * k,
             k);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(rig.au.last_qp, 51);
    EXPECT_EQ(rig.coded.back().qp_max, 51);
    EXPECT_EQ(rig.au.skip_all, k == 0 ? 0 : 1);
    // The last trace line names the top QP and the picture's type.
    const std::string last = std::string("with qp 52\t pic type ") + (k == 0 ? "I" : "P");
    EXPECT_NE(printed.find(last), std::string::npos) << printed;
  }
  expect_decodes(rig);
}
