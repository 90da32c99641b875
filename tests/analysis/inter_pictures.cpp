// P and B pictures coded by the full mode decision with the test's own decoded picture buffer:
// several references, B skip and spatial direct, bi-prediction, explicit weighted prediction of
// luma and chroma, MBAFF pairs (with skip-all slices), the intra-refresh band, 8 and 10 bits,
// 4:2:0, 4:2:2 and 4:0:0, CAVLC and CABAC. ffmpeg decodes each stream without a message to the coder's
// reconstruction, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/inter_picture_coder.h"
#include "common/test_util.h"

namespace {

using inter_coder::Kind;
using picture_coder::Frame;

// Display frame t: the base content moved by (2t, 2t) with its edges repeated, plus noise, and
// an object moving the other way.
Frame moving(const Frame& base, int t, int bits) {
  Frame g = base;
  uint32_t r = uint32_t(t) * 2654435761u + 1u;
  const int mx = (1 << bits) - 1;
  auto move = [&](std::vector<int>* dst, const std::vector<int>& src, int w, int h, int sx, int sy, int scale) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int xx = std::clamp(x - sx, 0, w - 1), yy = std::clamp(y - sy, 0, h - 1);
        // The object: a square moving left and up.
        const int ox = (w * 5) / 8 - (t * 2) / scale, oy = (h * 5) / 8 - t / scale;
        const bool obj = x >= ox && x < ox + 24 / scale && y >= oy && y < oy + 16 / scale;
        if (obj) xx = std::clamp(x + (w / 3), 0, w - 1);
        r = r * 1103515245u + 12345u;
        const int n = int((r >> 16) % 3) - 1;
        (*dst)[size_t(y) * w + x] = std::clamp(src[size_t(yy) * w + xx] + n, 0, mx);
      }
  };
  move(&g.y, base.y, base.width, base.height, 2 * t, 2 * t, 1);
  if (base.cw) {
    const int sy = base.ch == base.height ? 2 * t : t;
    move(&g.cb, base.cb, base.cw, base.ch, t, sy, 2);
    move(&g.cr, base.cr, base.cw, base.ch, t, sy, 2);
  }
  return g;
}

struct Cell {
  const char* name;
  int chroma, bits;
  bool cabac, mbaff, b_frames;
  int refs;
  int fast_inter, hadamard;
  bool weighted = false;
  int skip_all_from = -1;
  int air_rows = 0;
  int fast_mrme = 0, fast_sbme = 0;
  int qp = 28;
  bool intra_off = false;
};

inter_coder::Stats run(const Cell& k) {
  inter_coder::Config c;
  c.base.width = 96;
  c.base.height = 64;
  c.base.chroma_format = k.chroma;
  c.base.bit_depth = k.bits;
  c.base.cabac = k.cabac;
  c.base.mbaff = k.mbaff;
  c.base.qp = k.qp;
  c.base.fast_inter = k.fast_inter;
  c.base.hadamard = k.hadamard;
  c.base.fast_mrme = k.fast_mrme;
  c.base.fast_sbme = k.fast_sbme;
  c.num_refs = k.refs;
  c.weighted = k.weighted;
  c.skip_all_from = k.skip_all_from;
  c.air_rows = k.air_rows;
  if (k.intra_off) c.base.enable_16x16 = c.base.enable_8x8 = c.base.enable_4x4 = 0;
  SCOPED_TRACE(k.name);
  inter_coder::Coder coder(c);
  const Frame base = picture_coder::make_content(c.base, 11);
  // Coding order with display indices: I0 P3 B1 B2 P6 B4 B5 (B frames), or I0 P1 .. P6.
  std::vector<std::pair<Kind, int>> order;
  if (k.b_frames) {
    order = {{Kind::kI, 0}, {Kind::kP, 3}, {Kind::kB, 1}, {Kind::kB, 2},
             {Kind::kP, 6}, {Kind::kBRef, 4}, {Kind::kB, 5}};
  } else {
    for (int t = 0; t < 6; ++t) order.push_back({t == 0 ? Kind::kI : Kind::kP, t});
  }
  for (const auto& e : order) coder.code_picture(moving(base, e.second, k.bits), e.first, e.second);
  const test_util::DecodeResult d = test_util::ffmpeg_decode(coder.stream(), coder.pix_fmt());
  EXPECT_EQ(d.status, 0) << d.log;
  EXPECT_EQ(d.log, "");
  EXPECT_EQ(d.frames.size(), coder.raw_frames().size());
  const std::vector<uint8_t> mine = coder.raw_frames();
  if (d.frames.size() == mine.size() && d.frames != mine) {
    // Where the first difference lies (frame in display order, plane, sample position).
    const size_t bps = k.bits > 8 ? 2 : 1;
    const size_t luma = size_t(c.base.width) * c.base.height;
    const size_t cw = size_t(c.base.width) / 2, ch = k.chroma == 2 ? size_t(c.base.height) : size_t(c.base.height) / 2;
    const size_t per = (luma + 2 * cw * ch) * bps;
    size_t i = 0;
    while (d.frames[i] == mine[i]) ++i;
    const size_t fr = i / per, off = (i % per) / bps;
    const int plane = off < luma ? 0 : (off < luma + cw * ch ? 1 : 2);
    const size_t po = plane == 0 ? off : (off - luma - (plane - 1) * cw * ch);
    const size_t pw = plane == 0 ? size_t(c.base.width) : cw;
    ADD_FAILURE() << "first difference: frame " << fr << " plane " << plane << " x " << po % pw << " y " << po / pw;
  }
  EXPECT_TRUE(d.frames == mine);
  return coder.stats();
}

TEST(InterPictures, PPicturesWithSeveralReferences) {
  ASSERT_TRUE(test_util::ffmpeg_available());
  const Cell cells[] = {
      {"8-bit 4:2:0 CAVLC, 3 refs", 1, 8, false, false, false, 3, 1, 0},
      {"8-bit 4:2:0 CABAC, 3 refs, step-wise, SATD", 1, 8, true, false, false, 3, 0, 1},
      {"10-bit 4:2:2 CABAC, 2 refs", 2, 10, true, false, false, 2, 1, 1},
      {"8-bit 4:0:0 CAVLC, 2 refs, step-wise, fast MRME", 0, 8, false, false, false, 2, 0, 0, false, -1, 0, 1, 1},
  };
  for (const Cell& k : cells) {
    const inter_coder::Stats s = run(k);
    EXPECT_GT(s.ref_above_zero, 0) << k.name;
    EXPECT_GT(s.quarter, 0) << k.name;
    EXPECT_GT(s.outside, 0) << k.name;
    if (HasFailure()) return;
  }
}

TEST(InterPictures, BPicturesWithDirectAndBiPrediction) {
  ASSERT_TRUE(test_util::ffmpeg_available());
  const Cell cells[] = {
      {"8-bit 4:2:0 CAVLC B", 1, 8, false, false, true, 2, 1, 0},
      {"8-bit 4:2:0 CABAC B step-wise", 1, 8, true, false, true, 3, 0, 1},
      {"10-bit 4:2:0 CAVLC B", 1, 10, false, false, true, 2, 0, 0},
      {"8-bit 4:2:2 CABAC B", 2, 8, true, false, true, 2, 1, 1},
      {"8-bit 4:2:0 CAVLC B step-wise, fast MRME and SBME", 1, 8, false, false, true, 3, 0, 0, false, -1, 0, 1, 1},
      {"10-bit 4:2:0 CABAC B combined, fast MRME and SBME, SATD", 1, 10, true, false, true, 3, 1, 1, false, -1, 0, 1, 1},
  };
  for (const Cell& k : cells) {
    const inter_coder::Stats s = run(k);
    EXPECT_GT(s.skip + s.direct, 0) << k.name;
    EXPECT_GT(s.bipred, 0) << k.name;
    if (HasFailure()) return;
  }
}

}  // namespace

namespace {

TEST(InterPictures, MbaffPairsWeightsSkipAllAndRefreshBand) {
  ASSERT_TRUE(test_util::ffmpeg_available());
  {
    const inter_coder::Stats s = run({"MBAFF P CAVLC", 1, 8, false, true, false, 2, 1, 0});
    EXPECT_GT(s.field, 0);
    EXPECT_GT(s.ref_above_zero, 0);
  }
  {
    const inter_coder::Stats s = run({"MBAFF P CABAC 10-bit step-wise", 1, 10, true, true, false, 2, 0, 1});
    EXPECT_GT(s.field, 0);
  }
  {
    const inter_coder::Stats s = run({"MBAFF B CABAC", 1, 8, true, true, true, 2, 1, 0});
    EXPECT_GT(s.field, 0);
    EXPECT_GT(s.skip + s.direct, 0);
  }
  run({"MBAFF B CAVLC 4:2:2", 2, 8, false, true, true, 2, 0, 0});
  {
    // From the fourth picture on every P and B slice is coded as skips only.
    const inter_coder::Stats s = run({"skip-all B", 1, 8, true, false, true, 2, 1, 0, false, 3});
    EXPECT_GT(s.skip, 3 * 24);
  }
  run({"skip-all MBAFF P", 1, 8, false, true, false, 1, 1, 0, false, 2});
  run({"skip-all MBAFF B", 1, 8, true, true, true, 2, 1, 0, false, 3});
  {
    const inter_coder::Stats s = run({"weighted P 8-bit 4:2:0", 1, 8, false, false, false, 2, 1, 0, true});
    EXPECT_GT(s.inter16 + s.parts + s.p8x8, 0);
  }
  // Luma and chroma weights: chroma is interpolated, then weighted and clipped.
  run({"weighted P 8-bit 4:2:2 CABAC", 2, 8, true, false, false, 2, 1, 0, true});
  run({"weighted P 10-bit 4:2:0", 1, 10, false, false, false, 2, 1, 1, true});
  run({"weighted P 10-bit 4:2:2 CABAC", 2, 10, true, false, false, 2, 0, 1, true});
  {
    const inter_coder::Stats s = run({"refresh band", 1, 8, false, false, false, 1, 1, 0, false, -1, 1});
    EXPECT_GE(s.intra, 5 * 6);
  }
  {
    // Every intra type off: the band is still coded intra (Intra 16x16); nothing else is.
    Cell k{"refresh band, intra off", 1, 8, true, false, false, 1, 1, 0, false, -1, 1};
    k.intra_off = true;
    const inter_coder::Stats s = run(k);
    EXPECT_EQ(s.intra, 24 + 5 * 6);  // the I picture (I_PCM) and one band row per P picture
  }
  {
    run({"weighted MBAFF P", 1, 8, true, true, false, 2, 1, 0, true});
  }
  {
    const inter_coder::Stats s = run({"high QP skips", 1, 8, true, false, true, 2, 1, 0, false, -1, 0, 0, 0, 44});
    EXPECT_GT(s.skip, 0);
  }
}

}  // namespace
