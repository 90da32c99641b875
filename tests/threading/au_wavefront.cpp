// The macroblock-row wavefront: with the row-item count pinned, the stream and the
// reconstruction do not depend on the number of slice workers (1, 2, 4, 8). The cells have more
// rows than row items, so rows are dealt again by whichever thread entropy-codes the row before
// them and finished parts of running rows are entropy-coded; they cover one and several slices,
// CAVLC and CABAC, MBAFF pair rows, intra-class slices that start in the middle of a row, a slice
// writer that runs short (the slice is coded again), and in-loop deblocking of P pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/au_rig.h"

namespace {

struct Cell {
  const char* name;
  int width, height;
  int row_items, entropy, slices;
  int interlace = 0;      // InterlaceMode: 2 MBAFF frames
  int video_type = 0;     // 18: intra-class slices cut by macroblocks
  bool short_writer = false;
};

const Cell kCells[] = {
    {"cavlc, 10 rows on 4 items", 128, 160, 4, 0, 1},
    {"cabac, two slices of 5 rows on 3 items", 128, 160, 3, 1, 2},
    {"cabac, one item", 128, 96, 1, 1, 1},
    {"cabac MBAFF, 4 pair rows on 2 items", 128, 128, 2, 1, 1, 2},
    {"cavlc MBAFF, two slices on 3 items", 128, 192, 3, 0, 2, 2},
    {"intra-class, three slices cut mid-row on 2 items", 128, 96, 2, 1, 3, 0, 18},
    {"cabac, short writer coded again on 3 items", 128, 96, 3, 1, 1, 0, 0, true},
};

struct Coded {
  std::vector<uint8_t> stream, recon;
  int passes = 0;
};

Coded encode(const Cell& c, int workers) {
  au_rig::Rig rig(c.width, c.height, [&](EncoderParams& p) {
    p.EntropyMode = c.entropy;
    p.SliceArgument = c.slices;
    p.NumThreads = workers;
    p.DeblockMode = c.slices > 1 ? 2 : 0;
    p.NumRefFrames = 2;
    p.InterlaceMode = c.interlace;
    if (c.video_type != 0) {
      p.VideoType = c.video_type;
      p.AvcIntraFormat = 0;
      p.Profile = 110;
    }
    if (c.short_writer) p.QuantI = p.QuantP = 8;
  }, c.row_items);
  Coded r;
  EXPECT_TRUE(rig.ready);
  if (!rig.ready) return r;
  for (int k = 0; k < 3; ++k) {
    if (c.short_writer) {
      // Room for a few macroblocks only: the slice runs short and is coded again.
      SliceCoder* s = &rig.au.slices[0];
      s->bytes_per_mb = 0;
      s->headroom = slice_mb_headroom(rig.analysis.sps);
      bs_free(&s->writer);
      bs_create(&s->writer, uint32_t(s->headroom + 1024));
    }
    const bool intra = k == 0 || c.video_type != 0;
    rig.code(rig.content(uint32_t(3 + k)), intra ? kPictureI : kPictureP, k == 0, true, 2 * k, k);
    for (int i = 0; i < rig.au.slice_count; ++i) r.passes += rig.au.slices[i].passes;
  }
  r.stream = rig.stream;
  r.recon = rig.raw_recon();
  return r;
}

}  // namespace

TEST(AccessUnitWavefront, SameStreamForEveryWorkerCount) {
  for (const Cell& c : kCells) {
    SCOPED_TRACE(c.name);
    const Coded ref = encode(c, 1);
    ASSERT_FALSE(ref.stream.empty());
    if (c.short_writer) {
      EXPECT_GT(ref.passes, 3);
    }
    for (int workers : {2, 4, 8}) {
      const Coded r = encode(c, workers);
      EXPECT_TRUE(r.stream == ref.stream) << workers << " workers";
      EXPECT_TRUE(r.recon == ref.recon) << workers << " workers";
      EXPECT_EQ(r.passes, ref.passes) << workers << " workers";
    }
  }
}
