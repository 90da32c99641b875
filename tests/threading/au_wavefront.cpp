// The macroblock-row wavefront: with the row-item count pinned, the stream and the
// reconstruction do not depend on the number of slice workers (1, 2, 4, 8), for one and for
// several slices, CAVLC and CABAC, with in-loop deblocking of P pictures.
#include <gtest/gtest.h>

#include <vector>

#include "common/au_rig.h"

namespace {

struct Coded {
  std::vector<uint8_t> stream, recon;
};

Coded encode(int workers, int row_items, int entropy, int slices) {
  au_rig::Rig rig(128, 96, [&](EncoderParams& p) {
    p.EntropyMode = entropy;
    p.SliceArgument = slices;
    p.NumThreads = workers;
    p.DeblockMode = slices > 1 ? 2 : 0;
    p.NumRefFrames = 2;
  }, row_items);
  Coded r;
  EXPECT_TRUE(rig.ready);
  if (!rig.ready) return r;
  rig.code(rig.content(3), kPictureI, true, true, 0, 0);
  for (int k = 1; k < 3; ++k) rig.code(rig.content(3 + k), kPictureP, false, true, 2 * k, k);
  r.stream = rig.stream;
  r.recon = rig.raw_recon();
  return r;
}

}  // namespace

TEST(AccessUnitWavefront, SameStreamForEveryWorkerCount) {
  struct Case {
    int row_items, entropy, slices;
  };
  for (const Case c : {Case{4, 0, 1}, Case{3, 1, 2}, Case{1, 1, 1}}) {
    SCOPED_TRACE("row items " + std::to_string(c.row_items) + " entropy " +
                 std::to_string(c.entropy) + " slices " + std::to_string(c.slices));
    const Coded ref = encode(1, c.row_items, c.entropy, c.slices);
    ASSERT_FALSE(ref.stream.empty());
    for (int workers : {2, 4, 8}) {
      const Coded r = encode(workers, c.row_items, c.entropy, c.slices);
      EXPECT_TRUE(r.stream == ref.stream) << workers << " workers";
      EXPECT_TRUE(r.recon == ref.recon) << workers << " workers";
    }
  }
}
