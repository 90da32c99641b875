// The post-pass jobs against the loop: on single-slice pictures (and with several slices, where
// the post pass filters slice after slice) they give exactly the in-loop pictures, in every
// chroma format and bit depth, frame and field pictures; with disable_deblocking_filter_idc 1 they
// change no sample but still derive the boundary strengths; macroblocks whose filter_edges is 0
// are left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitstream/slice_header_writer.h"
#include "common/deblock_stream.h"
#include "common/mb_records.h"
#include "common/parameter_sets.h"
#include "loopfilter/deblock_post_pass.h"

namespace {

TEST(DeblockPostPass, EqualsTheLoop) {
  struct Shape {
    int chroma, bits, slices;
    bool field, cabac, t8;
  };
  const Shape shapes[] = {{1, 8, 1, false, false, false}, {2, 8, 1, false, true, true},
                          {0, 8, 1, false, false, false}, {1, 10, 1, false, true, false},
                          {2, 10, 1, true, false, false}, {1, 8, 1, true, true, true},
                          {1, 8, 3, false, false, false}, {2, 10, 4, false, true, true}};
  for (const Shape& s : shapes)
    for (int idc : {0, 2}) {
      dbs::Config c;
      c.chroma_format = s.chroma;
      c.bit_depth = s.bits;
      c.slices = s.slices;
      c.field = s.field;
      c.cabac = s.cabac;
      c.transform_8x8 = s.t8;
      c.idc = idc;
      c.alpha_div2 = 1;
      c.beta_div2 = -1;
      c.seed = uint32_t(s.chroma * 31 + s.bits + s.slices * 7 + idc);
      const dbs::Built loop = dbs::build(c);
      c.post_pass = true;
      const dbs::Built post = dbs::build(c);
      SCOPED_TRACE(testing::Message() << "chroma " << s.chroma << " bits " << s.bits << " slices "
                                      << s.slices << " field " << s.field << " idc " << idc);
      EXPECT_EQ(loop.stream, post.stream);
      ASSERT_EQ(loop.frames.size(), post.frames.size());
      for (size_t f = 0; f < loop.frames.size(); ++f) {
        EXPECT_TRUE(loop.frames[f] == post.frames[f]) << "picture " << f;
        EXPECT_FALSE(loop.frames[f] == loop.unfiltered[f]) << "picture " << f;
      }
    }
}

// idc 1: no sample changes, yet the boundary strengths are derived.
int g_edges_seen = 0;
void count_then_run(DeblockSlice* slices, int count, void*) {
  lf_run_post_pass(slices, count);
  for (int i = 0; i < count; ++i)
    for (uint32_t k = 0; k < slices[i].mb_count; ++k)
      g_edges_seen += slices[i].mbs[slices[i].first_mb + k].filter_edges != 0;
}

TEST(DeblockPostPass, IdcOneChangesNoSample) {
  dbs::Config c;
  c.idc = 1;
  c.slices = 2;
  c.post_pass = true;
  c.post_pass_runner = count_then_run;
  g_edges_seen = 0;
  const dbs::Built b = dbs::build(c);
  for (size_t f = 0; f < b.frames.size(); ++f) EXPECT_TRUE(b.frames[f] == b.unfiltered[f]);
  EXPECT_GT(g_edges_seen, 0);
}

// The filter jobs skip macroblocks whose filter_edges is 0 (here: all of them, after the
// strengths were derived), and the chroma job does nothing for 4:0:0.
void clear_then_filter(DeblockSlice* slices, int count, void* user) {
  const bool chroma_only = user != nullptr;
  for (int i = 0; i < count; ++i) lf_job_compute_bs(&slices[i]);
  for (int i = 0; i < count; ++i) {
    if (!chroma_only) {
      for (uint32_t k = 0; k < slices[i].mb_count; ++k) slices[i].mbs[slices[i].first_mb + k].filter_edges = 0;
      lf_job_filter_luma(&slices[i]);
    }
    lf_job_filter_chroma(&slices[i]);
  }
}

TEST(DeblockPostPass, SkipsMacroblocksWithoutEdgesAndChromaOf400) {
  dbs::Config c;
  c.post_pass = true;
  c.post_pass_runner = clear_then_filter;
  dbs::Built b = dbs::build(c);
  for (size_t f = 0; f < b.frames.size(); ++f) EXPECT_TRUE(b.frames[f] == b.unfiltered[f]);
  c.chroma_format = 0;
  int token = 1;
  c.post_pass_user = &token;  // chroma job only
  b = dbs::build(c);
  for (size_t f = 0; f < b.frames.size(); ++f) EXPECT_TRUE(b.frames[f] == b.unfiltered[f]);
}

// The auxiliary coded picture is filtered in its own plane with its own records, luma only,
// whatever aux_plane flag its records carried before; its primary picture's planes stay.
TEST(DeblockPostPass, AuxiliaryPictureFiltersItsOwnPlaneOnly) {
  constexpr int kW = 3, kH = 2, kStride = 16 * kW;
  SeqParameterSet sps{};
  sps.pic_width_in_mbs_minus1 = kW - 1;
  sps.chroma_format_idc = 1;
  PicParameterSet pps{};
  SliceHeader sh{};
  sh.sps = &sps;
  sh.pps = &pps;
  sh.slice_type = 2;
  auto pattern = [](std::vector<uint8_t>* p, int seed) {
    for (size_t i = 0; i < p->size(); ++i) (*p)[i] = uint8_t(100 + ((i / 4 + i / (4 * kStride) + seed) % 3) * 6);
  };
  for (int aux = 0; aux < 2; ++aux) {
    std::vector<MacroblockInfo> mbs(kW * kH);
    for (int a = 0; a < kW * kH; ++a) {
      MacroblockInfo& m = mbs[a];
      m.mb_addr = uint32_t(a);
      m.flags = kMbIntra16x16;
      m.plane_qp[0].qp = 36;
      m.pos_x = uint16_t(16 * (a % kW));
      m.pos_y = uint16_t(16 * (a / kW));
      m.pos_cx = uint16_t(8 * (a % kW));
      m.pos_cy = uint16_t(8 * (a / kW));
      m.aux_plane = aux ? 0u : 1u;  // stale flags of the other coded picture
    }
    std::vector<uint8_t> y(kStride * 16 * kH), alpha(y.size()), cb(y.size() / 4), cr(y.size() / 4);
    pattern(&y, 0);
    pattern(&alpha, 1);
    pattern(&cb, 2);
    pattern(&cr, 0);
    const std::vector<uint8_t> y0 = y, alpha0 = alpha, cb0 = cb, cr0 = cr;
    DeblockSlice s{};
    lf_init_slice(&s, &sh, mbs.data(), kW * kH, nullptr, aux);
    s.dc.y_plane = y.data();
    s.dc.aux_y_plane = alpha.data();
    s.dc.cb_plane = cb.data();
    s.dc.cr_plane = cr.data();
    s.dc.luma_stride = kStride;
    s.dc.chroma_stride = kStride / 2;
    lf_run_post_pass(&s, 1);
    SCOPED_TRACE(aux ? "auxiliary picture" : "primary picture");
    EXPECT_EQ(y == y0, aux == 1);
    EXPECT_EQ(alpha == alpha0, aux == 0);
    EXPECT_EQ(cb == cb0, aux == 1);
    EXPECT_EQ(cr == cr0, aux == 1);
    for (const MacroblockInfo& m : mbs) EXPECT_EQ(m.aux_plane, uint32_t(aux));
  }
}

// 4:4:4 chroma is filtered with the chroma filters on a 16x16 chroma macroblock: internal
// vertical and horizontal edges at 4, 8 and 12 also under the 8x8 transform (where luma keeps
// only 8), and no sample outside the picture is touched.
TEST(DeblockPostPass, Chroma444EdgesAt4And12UnderThe8x8Transform) {
  constexpr int kW = 2, kH = 2, kStride = 16 * kW;
  SeqParameterSet sps{};
  sps.pic_width_in_mbs_minus1 = kW - 1;
  sps.chroma_format_idc = 3;
  PicParameterSet pps{};
  SliceHeader sh{};
  sh.sps = &sps;
  sh.pps = &pps;
  sh.slice_type = 2;
  std::vector<MacroblockInfo> mbs(kW * kH);
  for (int a = 0; a < kW * kH; ++a) {
    MacroblockInfo& m = mbs[a];
    m.mb_addr = uint32_t(a);
    m.flags = kMbIntraNxN | kMbTransform8x8;
    m.plane_qp[0].qp = 40;
    m.pos_x = m.pos_cx = uint16_t(16 * (a % kW));
    m.pos_y = m.pos_cy = uint16_t(16 * (a / kW));
  }
  // Columns (rows) 4k..4k+3 alternate between two close levels: every 4-sample edge has a step.
  std::vector<uint8_t> planes[3];
  for (auto& p : planes) {
    p.resize(kStride * 16 * kH);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(120 + ((i % kStride) / 4 % 2) * 3 + ((i / kStride) / 4 % 2) * 3);
  }
  const std::vector<uint8_t> before = planes[1];
  DeblockSlice s{};
  lf_init_slice(&s, &sh, mbs.data(), kW * kH, nullptr, 0);
  s.dc.y_plane = planes[0].data();
  s.dc.cb_plane = planes[1].data();
  s.dc.cr_plane = planes[2].data();
  s.dc.luma_stride = s.dc.chroma_stride = kStride;
  lf_run_post_pass(&s, 1);
  // Around x = 4 (columns 3 and 4) chroma changed, luma did not; around x = 8 both did. Rows 1
  // and 2 lie away from every horizontal edge.
  auto changed_col = [&](const std::vector<uint8_t>& p, int x) {
    for (int y = 1; y < 3; ++y)
      if (p[size_t(y) * kStride + x] != before[size_t(y) * kStride + x]) return true;
    return false;
  };
  EXPECT_TRUE(changed_col(planes[1], 3) && changed_col(planes[1], 4));
  EXPECT_TRUE(changed_col(planes[1], 12));
  EXPECT_FALSE(changed_col(planes[0], 3) || changed_col(planes[0], 4));
  EXPECT_TRUE(changed_col(planes[0], 7) && changed_col(planes[0], 8));
  EXPECT_TRUE(planes[1] == planes[2]);
}

}  // namespace
