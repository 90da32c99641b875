// P pictures coded by the full mode decision (motion search with sub-sample refinement, the
// partitions, P_Skip and intra) decode, with ffmpeg, to the coder's reconstruction bit for bit.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/picture_coder.h"
#include "common/test_util.h"

namespace {

using picture_coder::Config;
using picture_coder::Frame;

// The source moved by (dx, dy) samples (edge samples repeated), plus a little noise.
Frame shifted(const Frame& f, int dx, int dy, int bits, uint32_t seed) {
  // Working on a copy keeps f intact as the source, so no sample is read after it has been moved.
  Frame g = f;
  uint32_t r = seed;
  auto move = [&](std::vector<int>* dst, const std::vector<int>& src, int w, int h, int sx, int sy) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The clamp repeats edges: with sx = 3, x = 10 reads column 7, while x = 0 to 3 all read
        // column 0.
        const int xx = std::clamp(x - sx, 0, w - 1), yy = std::clamp(y - sy, 0, h - 1);
        // r is captured by reference, so the noise sequence runs on from plane to plane and
        // depends only on the seed.
        r = r * 1103515245u + 12345u;
        const int n = int((r >> 16) % 3) - 1;
        (*dst)[size_t(y) * w + x] = std::clamp(src[size_t(yy) * w + xx] + n, 0, (1 << bits) - 1);
      }
  };
  move(&g.y, f.y, f.width, f.height, dx, dy);
  if (f.cw) {
    // Division truncates toward zero, so a luma move of (7, -3) gives chroma (3, -1), or (3, -3)
    // when chroma has full height.
    const int cdx = dx / 2, cdy = f.ch == f.height ? dy : dy / 2;
    move(&g.cb, f.cb, f.cw, f.ch, cdx, cdy);
    move(&g.cr, f.cr, f.cw, f.ch, cdx, cdy);
  }
  return g;
}

int g_outside = 0;  // blocks predicted from outside the picture, over all cells

struct Cell {
  int chroma, bits;
  bool cabac;
  int fast_inter, hadamard, subblock;
};

void run_cell(const Cell& k) {
  Config c;
  c.width = 96;
  c.height = 64;
  c.chroma_format = k.chroma;
  c.bit_depth = k.bits;
  c.cabac = k.cabac;
  c.qp = 28;
  c.motion_search = true;
  c.fast_inter = k.fast_inter;
  c.hadamard = k.hadamard;
  c.subblock_mode = k.subblock;
  c.rdo_mode = 1;
  SCOPED_TRACE(testing::Message() << "chroma " << k.chroma << " bits " << k.bits << " cabac " << k.cabac
                                  << " fast_inter " << k.fast_inter << " hadamard " << k.hadamard
                                  << " subblock " << k.subblock);
  picture_coder::Coder coder(c);
  Frame f = picture_coder::make_content(c, 5);
  coder.code_picture(f);
  // Each move applies to the previous result, noise included: the total offsets are (3, 1), (1,
  // 6), (8, 3) and (8, 3), so the last picture differs by noise alone.
  const int moves[][2] = {{3, 1}, {-2, 5}, {7, -3}, {0, 0}};
  int skips = 0, inter = 0, parts = 0, moved = 0, quarter = 0;
  for (const auto& m : moves) {
    f = shifted(f, m[0], m[1], k.bits, uint32_t(m[0] * 31 + m[1]));
    coder.code_picture(f, true);
    for (const auto& d : coder.decisions()) {
      if (d.flags & kMbSkip) ++skips;
      if (d.flags & (kMbInter | kMbInter8x8)) ++inter;
      if ((d.flags & (kMbInter | kMbInter8x8)) && d.info.partition_shape != 0) ++parts;
      if (d.flags & (kMbInter | kMbInter8x8 | kMbSkip)) {
        for (int q = 0; q < 4; ++q) {
          const MvRef& v = d.info.mv[0][q];
          if (v.x != 0 || v.y != 0) ++moved;
          // The OR catches a fraction in either component, half-sample positions included: (4, 2)
          // gives 6 & 3 = 2 and counts.
          if ((v.x | v.y) & 3) ++quarter;
          // The shift rounds down, so x = -1 at column 0 starts at -1 and counts as outside; a
          // fraction past the right or bottom edge is dropped and doesn't.
          const int bx = d.info.pos_x + 8 * (q & 1) + (v.x >> 2), by = d.info.pos_y + 8 * (q >> 1) + (v.y >> 2);
          if (bx < 0 || by < 0 || bx + 8 > c.width || by + 8 > c.height) ++g_outside;
        }
      }
    }
  }
  // These keep the comparison below from passing on pictures without real motion.
  EXPECT_GT(inter, 0);
  EXPECT_GT(moved, 0);
  EXPECT_GT(quarter, 0);
  const test_util::DecodeResult d = test_util::ffmpeg_decode(coder.stream(), coder.pix_fmt());
  ASSERT_EQ(d.status, 0) << d.log;
  ASSERT_EQ(d.log, "");
  ASSERT_EQ(d.frames.size(), coder.raw_frames().size());
  // Comparing inside ASSERT_TRUE avoids printing both buffers on a mismatch.
  ASSERT_TRUE(d.frames == coder.raw_frames());
  (void)skips;
  (void)parts;
}

TEST(InterPictureOracle, PPicturesWithMotionDecodeToTheReconstruction) {
  ASSERT_TRUE(test_util::ffmpeg_available());
  const Cell cells[] = {
      {1, 8, false, 1, 0, 1}, {1, 8, true, 1, 0, 1}, {1, 8, false, 0, 0, 1}, {1, 8, true, 0, 1, 1},
      {1, 10, false, 1, 0, 1}, {1, 10, true, 0, 1, 1}, {2, 8, false, 1, 1, 1}, {2, 10, true, 1, 0, 1},
      {0, 8, true, 0, 0, 1},
  };
  for (const Cell& k : cells) {
    run_cell(k);
    // A failed ASSERT only leaves run_cell, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
  // Vectors pointing outside the picture occur and decode alike.
  EXPECT_GT(g_outside, 0);
}

}  // namespace
