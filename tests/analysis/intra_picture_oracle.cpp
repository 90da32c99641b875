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
  if (c.lists == Lists::kFile) {
    // The file's lists travel in the sequence parameter set.
    ASSERT_EQ(coder.sps().seq_scaling_list_present_flag[0], 1);
    ASSERT_EQ(coder.sps().scaling_list_4x4[0][5], 10 + 5 * 2);
    ASSERT_EQ(coder.sps().use_default_scaling_matrix_flag[3], 1);
  }
  for (int p = 0; p < pictures; ++p)
    coder.code_picture(picture_coder::make_content(c, 11 + 17 * uint32_t(p)));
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

Config cell(int chroma, int bits, bool cabac, bool mbaff, int qp) {
  Config c = base();
  c.width = 96;
  c.height = 64;
  c.chroma_format = chroma;
  c.bit_depth = bits;
  c.cabac = cabac;
  c.mbaff = mbaff;
  c.qp = qp;
  return c;
}

TEST(IntraPictureOracle, FormatsDepthsAndQps) {
  for (int chroma : {1, 2, 0})
    for (int bits : {8, 10})
      for (bool cabac : {false, true})
        for (int qp : {0, 27, 51}) {
          SCOPED_TRACE(testing::Message() << "chroma " << chroma << " bits " << bits << " cabac "
                                          << cabac << " qp " << qp);
          check_cell(cell(chroma, bits, cabac, false, qp), 1);
          if (HasFatalFailure()) return;
        }
}

TEST(IntraPictureOracle, Mbaff) {
  for (int chroma : {1, 2, 0})
    for (int bits : {8, 10})
      for (bool cabac : {false, true})
        for (int qp : {0, 27, 51}) {
          SCOPED_TRACE(testing::Message() << "chroma " << chroma << " bits " << bits << " cabac "
                                          << cabac << " qp " << qp);
          check_cell(cell(chroma, bits, cabac, true, qp), 2);
          if (HasFatalFailure()) return;
        }
}

// A scaling-matrix file: lists of their own for the intra luma and Cb lists and both 8x8 lists,
// the default for inter luma (first value 0); the others fall back as a decoder derives them.
std::string scaling_file_text() {
  std::string t = "# test lists\n";
  auto list = [&](const char* key, int n, int base, int slope) {
    t += key;
    t += " =";
    const int side = n == 16 ? 4 : 8;
    for (int i = 0; i < n; ++i) t += " " + std::to_string(base + slope * (i % side + i / side));
    t += "\n";
  };
  list("INTRA4X4_LUMA", 16, 10, 5);
  list("INaTRA4X4_CHROMAU", 16, 20, 3);
  t += "INTER4X4_LUMA = 0";
  for (int i = 1; i < 16; ++i) t += " 0";
  t += "\n";
  list("INTRA8X8_LUMA", 64, 8, 4);
  list("INTER8X8_LUMA", 64, 12, 2);
  return t;
}

TEST(IntraPictureOracle, ScalingListsAndDecisionSwitches) {
  struct Case {
    Lists lists;
    int fast, hadamard, rdo;
    bool cip, t8;
    int slices;
  };
  const Case cases[] = {
      {Lists::kDefault, 0, 0, 1, false, true, 1}, {Lists::kCustom, 0, 0, 1, false, true, 1},
      {Lists::kFlat, 1, 0, 1, false, true, 1},    {Lists::kFlat, 0, 1, 1, false, true, 1},
      {Lists::kFlat, 1, 1, 0, false, true, 1},    {Lists::kFlat, 0, 0, 2, false, true, 1},
      {Lists::kFlat, 0, 0, 3, false, true, 1},    {Lists::kFlat, 0, 0, 3, true, false, 3},
      {Lists::kDefault, 2, 2, 3, true, true, 2},  {Lists::kCustom, 1, 1, 3, true, true, 2},
      {Lists::kFile, 0, 0, 1, false, true, 1},    {Lists::kFile, 1, 0, 3, false, true, 2},
  };
  for (const Case& k : cases)
    for (bool cabac : {false, true})
      for (bool mbaff : {false, true})
        for (int bits : {8, 10}) {
          Config c = cell(1, bits, cabac, mbaff, 20);
          c.lists = k.lists;
          c.fast_intra = k.fast;
          c.hadamard = k.hadamard;
          c.rdo_mode = k.rdo;
          c.constrained_intra = k.cip;
          c.transform_8x8 = k.t8;
          c.slices = k.slices;
          c.scaling_file = scaling_file_text();
          SCOPED_TRACE(testing::Message()
                       << "lists " << int(k.lists) << " fast " << k.fast << " hadamard "
                       << k.hadamard << " rdo " << k.rdo << " cip " << k.cip << " t8 " << k.t8
                       << " cabac " << cabac << " mbaff " << mbaff << " bits " << bits);
          check_cell(c, 1);
          if (HasFatalFailure()) return;
        }
}

// The cells above exercise every intra type: each wins somewhere on the test content.
TEST(IntraPictureOracle, ContentSelectsEveryIntraType) {
  int n16 = 0, n8 = 0, n4 = 0;
  for (int qp : {0, 12, 27, 40}) {
    picture_coder::Coder coder(cell(1, 8, false, false, qp));
    coder.code_picture(picture_coder::make_content(cell(1, 8, false, false, qp), 11));
    for (const auto& d : coder.decisions()) {
      if (d.flags & kMbIntra16x16) ++n16;
      if ((d.flags & kMbIntraNxN) && (d.flags & kMbTransform8x8)) ++n8;
      if ((d.flags & kMbIntraNxN) && !(d.flags & kMbTransform8x8)) ++n4;
    }
  }
  EXPECT_GT(n16, 0);
  EXPECT_GT(n8, 0);
  EXPECT_GT(n4, 0);
}

}  // namespace

namespace {

// P pictures (frames, and MBAFF frames with field references for field pairs) whose macroblocks
// choose between the zero-vector prediction of the previous picture
// (skip, or P 16x16 with residual) and intra coding: motion compensation of the chroma, the inter
// residual pipelines and the candidate coding decode to the reconstruction.
TEST(IntraPictureOracle, ZeroMotionPPictures) {
  ASSERT_TRUE(test_util::ffmpeg_available());
  for (int chroma : {1, 2, 0})
    for (int bits : {8, 10})
      for (bool cabac : {false, true})
        for (int rdo : {1, 3}) {
          Config c = cell(chroma, bits, cabac, rdo == 3, 24);
          c.rdo_mode = rdo;
          // Constrained intra prediction and the fast intra tests against inter neighbours.
          c.constrained_intra = rdo == 3;
          c.fast_intra = bits == 10 ? 1 : 0;
          c.hadamard = cabac ? 1 : 0;
          c.slices = 2;
          SCOPED_TRACE(testing::Message() << "chroma " << chroma << " bits " << bits << " cabac "
                                          << cabac << " rdo " << rdo);
          picture_coder::Coder coder(c);
          picture_coder::Frame f = picture_coder::make_content(c, 21);
          coder.code_picture(f);
          for (int p = 1; p < 3; ++p) {
            // The same picture with a changed area: skips where nothing moved, residual or intra
            // where something did.
            for (int y = 16 * p; y < 16 * p + 24; ++y)
              for (int x = 8; x < 56; ++x)
                f.y[size_t(y) * c.width + x] =
                    (f.y[size_t(y) * c.width + x] + 37 * p) % (1 << bits);
            // A flat new area that intra prediction reaches better than the old picture.
            const int mid = 1 << (bits - 1);
            for (int y = 48; y < 64; ++y)
              for (int x = 16 * p + 32; x < 16 * p + 64 && x < c.width; ++x)
                f.y[size_t(y) * c.width + x] = mid + 40 * p;
            coder.code_picture(f, true);
          }
          int skips = 0, inter = 0, intra = 0;
          for (const auto& d : coder.decisions()) {
            if (d.flags & kMbSkip) {
              ++skips;
            } else if (d.flags & kMbInter) {
              ++inter;
            } else if (d.flags & kMbIntraMask) {
              ++intra;
            }
          }
          EXPECT_GT(skips, 0);
          EXPECT_GT(inter + intra, 0);
          const test_util::DecodeResult d =
              test_util::ffmpeg_decode(coder.stream(), coder.pix_fmt());
          ASSERT_EQ(d.status, 0) << d.log;
          ASSERT_EQ(d.log, "");
          ASSERT_TRUE(d.frames == coder.raw_frames());
          if (HasFatalFailure()) return;
        }
}

// MBAFF frame macroblocks coded Intra 8x8 beside Intra 4x4 field pairs, in I and P pictures:
// the lower left 8x8 block's most probable mode comes from the lower right 4x4 block of the left
// 8x8 block, and its reference samples are the frame rows of both left fields.
TEST(IntraPictureOracle, MbaffIntra8x8BesideIntra4x4FieldPairs) {
  ASSERT_TRUE(test_util::ffmpeg_available());
  for (bool cabac : {false, true}) {
    SCOPED_TRACE(testing::Message() << "cabac " << cabac);
    Config c = cell(1, 8, cabac, true, 22);
    c.enable_16x16 = 0;  // only Intra 8x8 and 4x4
    // Field and frame pair columns alternate, swapping from picture to picture.
    c.field_pair = [](int pair, int pic) { return ((pair % 6) + pic) % 2 == 0; };
    picture_coder::Coder coder(c);
    picture_coder::Frame f = picture_coder::make_content(c, 5);
    int telling = 0;  // lower left 8x8 blocks whose mode the two row choices predict differently
    auto count = [&]() {
      const auto& ds = coder.decisions();
      for (size_t a = 0; a < ds.size(); ++a) {
        const auto& d = ds[a];
        const bool i8 = (d.flags & kMbIntraNxN) && (d.flags & kMbTransform8x8);
        if (!i8 || (d.flags & kMbField) || (a / 2) % 6 == 0) continue;
        const size_t la = (a & ~size_t(1)) - 2;
        // Row 8 of either frame macroblock is an even frame row: the left pair's top field.
        const auto& n = ds[la];
        if (!(n.flags & kMbField)) continue;
        if (!(n.flags & kMbIntraNxN) || (n.flags & kMbTransform8x8)) continue;
        const int row = (a & 1) ? 3 : 1;  // 4x4 row of the left field macroblock next to row 8
        if (n.intra_modes[3 + 4 * row] != n.intra_modes[3 + 4 * (row & ~1)]) ++telling;
      }
    };
    coder.code_picture(f);
    count();
    for (int p = 1; p < 4; ++p) {
      // Changed content so that the P pictures code intra macroblocks too.
      for (size_t i = 0; i < f.y.size(); ++i) f.y[i] = (f.y[i] * (3 + p) + 61 * p + int(i % 7)) % 256;
      coder.code_picture(f, true);
      count();
    }
    EXPECT_GT(telling, 0);
    const test_util::DecodeResult d = test_util::ffmpeg_decode(coder.stream(), coder.pix_fmt());
    ASSERT_EQ(d.status, 0) << d.log;
    ASSERT_EQ(d.log, "");
    ASSERT_TRUE(d.frames == coder.raw_frames());
  }
}

}  // namespace
