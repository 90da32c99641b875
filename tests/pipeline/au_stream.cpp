// Access units from au_create / au_encode_picture: parameter sets and slices coded by the slice
// jobs and their macroblock-row wavefront decode in ffmpeg without a message to exactly the
// encoder's reconstruction, over entropy coders, slice counts, formats and picture types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/au_rig.h"
#include "common/test_util.h"

namespace {

struct Cell {
  const char* name;
  int width, height;
  int entropy;  // 0 CAVLC, 1 CABAC
  int slices;
  int chroma_format;
  int bit_depth;
  int deblock;       // DeblockMode
  int b_frames;      // 0: I P P ..., else I P B ... in coding order
  int pictures;
  int fade = 0;  // pictures fade out, explicit weighted prediction on
  int interlace = 0;  // InterlaceMode: 1 field pictures, 2 MBAFF frames
};

const Cell kCells[] = {
    {"cavlc intra", 64, 48, 0, 1, 1, 8, 1, -1, 3},
    {"cabac intra", 64, 48, 1, 1, 1, 8, 1, -1, 3},
    {"cavlc intra three slices", 48, 80, 0, 3, 1, 8, 1, -1, 2},
    {"cabac intra 4:2:2 10-bit", 48, 32, 1, 2, 2, 10, 1, -1, 2},
    {"cavlc P", 64, 48, 0, 1, 1, 8, 1, 0, 4},
    {"cabac P deblocked", 64, 48, 1, 1, 1, 8, 0, 0, 4},
    {"cabac P two slices deblocked by the post pass", 64, 64, 1, 2, 1, 8, 0, 0, 3},
    {"cavlc B deblocked across no slice edge", 64, 48, 0, 2, 1, 8, 2, 1, 5},
    {"cabac B", 64, 48, 1, 1, 1, 8, 0, 1, 5},
    {"cavlc P fade weighted", 64, 48, 0, 1, 1, 8, 0, 0, 4, 1},
    {"cavlc field pictures", 64, 64, 0, 1, 1, 8, 1, 0, 3, 0, 1},
    {"cabac field pictures deblocked, two slices", 64, 64, 1, 2, 1, 8, 0, 0, 3, 0, 1},
    {"cabac field pictures with B", 64, 64, 1, 1, 1, 8, 0, 1, 5, 0, 1},
    {"cavlc MBAFF intra", 64, 64, 0, 1, 1, 8, 1, -1, 2, 0, 2},
    {"cabac MBAFF P deblocked", 64, 64, 1, 1, 1, 8, 0, 0, 3, 0, 2},
    {"cavlc MBAFF B two slices deblocked", 64, 96, 0, 2, 1, 8, 0, 1, 5, 0, 2},
    {"cabac P fade weighted 10-bit 4:2:2", 48, 32, 1, 1, 2, 10, 0, 0, 3, 1},
};

}  // namespace

TEST(AccessUnitStream, DecodesToTheReconstruction) {
  ASSERT_TRUE(test_util::ffmpeg_available()) << "ffmpeg is the oracle of this test";
  for (const Cell& c : kCells) {
    SCOPED_TRACE(c.name);
    au_rig::Rig rig(c.width, c.height, [&](EncoderParams& p) {
      p.EntropyMode = c.entropy;
      p.SliceArgument = c.slices;
      p.ChromaFormat = c.chroma_format;
      p.BitDepthLuma = p.BitDepthChroma = c.bit_depth;
      p.Profile = c.bit_depth > 8 || c.chroma_format == 2 ? 122 : 100;
      p.DeblockMode = c.deblock;
      p.NumRefFrames = 2;
      // Non-reference pictures are deblocked only when their quality is measured.
      p.CalcQuality = 1;
      p.WeightedPred = c.fade;
      p.InterlaceMode = c.interlace;
    }, 2);
    ASSERT_TRUE(rig.ready);
    int frame_num = 0;
    for (int k = 0; k < c.pictures; ++k) {
      picture_coder::Frame f = rig.content(uint32_t(c.fade ? 7 : 7 + k));
      if (c.fade) {
        // Darker and flatter by a quarter each picture, about mid grey.
        const int mid = 1 << (c.bit_depth - 1);
        for (std::vector<int>* v : {&f.y, &f.cb, &f.cr})
          for (int& x : *v) x = mid + (x - mid) * (4 - k) / 4 - 6 * k * (mid >> 7);
        rig.verdict = k > 0 ? 2 : 0;
      }
      // Coding order I0 P2 B1 P4 B3 with B pictures: odd pictures are the later anchors.
      const bool anchor = c.b_frames <= 0 || k == 0 || (k & 1) != 0;
      const int display = c.b_frames <= 0 ? k : (anchor ? k + 1 : k - 1);
      const bool intra = c.b_frames < 0 || k == 0;
      const PictureType type = intra ? kPictureI : (anchor ? kPictureP : kPictureB);
      if (intra) frame_num = 0;
      if (c.interlace == 1) {
        // The second field of an I frame predicts from the first.
        rig.code_fields(f, type, type == kPictureI ? kPictureP : type, intra, anchor,
                        2 * (k == 0 ? 0 : display), frame_num);
      } else {
        rig.code(f, type, intra, anchor, 2 * (k == 0 ? 0 : display), frame_num);
      }
      if (anchor) ++frame_num;
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (c.fade) {
      EXPECT_EQ(rig.weighted_pictures, c.pictures - 1);
    }
    const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    const std::vector<uint8_t> want = rig.raw_recon();
    ASSERT_EQ(d.frames.size(), want.size());
    EXPECT_TRUE(d.frames == want) << "decoded pictures differ from the reconstruction";
  }
}


// A slice writer that runs short is made larger and the slice coded again; the stream is the same
// as with a writer large enough from the start.
TEST(AccessUnitStream, ShortSliceWriterGrowsAndCodesAgain) {
  ASSERT_TRUE(test_util::ffmpeg_available()) << "ffmpeg is the oracle of this test";
  std::vector<uint8_t> streams[2];
  for (int shrink = 0; shrink < 2; ++shrink) {
    au_rig::Rig rig(64, 48, [&](EncoderParams& p) {
      p.EntropyMode = 1;  // the CABAC coder writes through its own pointer
      p.QuantI = p.QuantP = 4;
    }, 2);
    ASSERT_TRUE(rig.ready);
    for (int pass = 0; pass < 2; ++pass) {
      if (shrink) {
        // Room for a few macroblocks only: every pass but the last runs short.
        SliceCoder* s = &rig.au.slices[0];
        s->bytes_per_mb = 0;
        s->headroom = slice_mb_headroom(rig.analysis.sps);
        bs_free(&s->writer);
        bs_create(&s->writer, uint32_t(s->headroom + 1024));
      }
      rig.code(rig.content(11 + pass), kPictureI, true, true, 0, 0);
      if (shrink) {
        EXPECT_GT(rig.au.slices[0].passes, 1);
      }
    }
    const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.frames == rig.raw_recon());
    streams[shrink] = rig.stream;
  }
  EXPECT_TRUE(streams[0] == streams[1]);
}

// Macroblocks above the size limit have their QP raised and the slice is coded again, until every
// macroblock fits; the stream decodes to the reconstruction.
TEST(AccessUnitStream, OversizeMacroblocksAreCodedAgainWithAHigherQp) {
  ASSERT_TRUE(test_util::ffmpeg_available()) << "ffmpeg is the oracle of this test";
  au_rig::Rig rig(64, 48, [&](EncoderParams& p) {
    p.QuantI = 0;
    p.QuantMin = 0;
  }, 2);
  ASSERT_TRUE(rig.ready);
  picture_coder::Frame f = rig.content(5);
  uint32_t x = 12345;
  for (int& v : f.y) v = int((x = x * 1103515245u + 12345u) >> 24);  // full-range noise
  rig.code(f, kPictureI, true, true, 0, 0);
  const SliceCoder& s = rig.au.slices[0];
  EXPECT_GT(s.passes, 1);
  const int32_t limit = slice_mb_size_limit(rig.analysis.sps);
  for (int i = 0; i < s.slice.mb_count; ++i) {
    if (rig.au.aq.qp[i] < 51) {
      EXPECT_LE(s.mb_bits[i], limit) << "macroblock " << i;
    }
  }
  const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
  EXPECT_EQ(d.status, 0) << d.log;
  EXPECT_TRUE(d.frames == rig.raw_recon());
}
