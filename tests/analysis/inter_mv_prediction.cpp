// Motion-vector prediction against a model of the standard's derivation written here from the
// neighbour rules (H.264 6.4.12 with the MBAFF neighbour table, 8.4.1.3 median and directional
// prediction, 8.4.1.1 P_Skip, 8.4.1.2 spatial direct). The records of the macroblocks already
// coded are filled with random motion (intra, unused lists, any reference index, field and frame
// pairs in MBAFF frames) before each macroblock, so that every neighbour configuration occurs,
// unavailable neighbours at the picture edges included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "analysis/inter_state.h"
#include "analysis/mode_decision.h"
#include "analysis/mv_prediction.h"
#include "common/inter_picture_coder.h"
#include "common/parameter_sets.h"
#include "common/picture_records.h"
#include "common/slice_context.h"

namespace {

struct Mv {
  int x = 0, y = 0, ref = -1;
  bool avail = false;  // the neighbouring partition exists (it may still be intra)
};

// The model's view of the picture.
struct Model {
  const MacroblockContext* ctx;
  int w;  // width in macroblocks
  bool mbaff;
  int cur;
  bool cur_field;

  bool field(int addr) const { return (ctx->mb_info[addr].flags & kMbField) != 0; }

  // 6.4.12: the macroblock and the location inside it of luma location (xn, yn) relative to
  // the current macroblock; -1 when not available.
  int locate(int xn, int yn, int* xw, int* yw) const {
    *xw = (xn + 16) & 15;
    if (xn >= 0 && xn < 16 && yn >= 0 && yn < 16) {
      *yw = yn;
      return cur;
    }
    if (xn > 15 && yn >= 0) return -1;
    if (!mbaff) {
      const int col = cur % w, row = cur / w;
      int n = -1;
      if (xn < 0 && yn < 0) n = (col > 0 && row > 0) ? cur - w - 1 : -1;
      else if (xn < 0) n = col > 0 ? cur - 1 : -1;
      else if (xn < 16) n = row > 0 ? cur - w : -1;
      else n = (row > 0 && col < w - 1) ? cur - w + 1 : -1;
      *yw = (yn + 16) & 15;
      return n;
    }
    const int top = cur & ~1, pair = cur / 2, col = pair % w, prow = pair / w;
    const bool is_top = (cur & 1) == 0, frame = !cur_field;
    const int pa = col > 0 ? top - 2 : -1, pb = prow > 0 ? top - 2 * w : -1;
    const int pc = (prow > 0 && col < w - 1) ? top - 2 * w + 2 : -1;
    const int pd = (prow > 0 && col > 0) ? top - 2 * w - 2 : -1;
    int n = -1, ym = yn;
    if (xn < 0 && yn < 0) {
      if (frame) {
        if (is_top) {
          n = pd < 0 ? -1 : pd + 1;
        } else if (pa >= 0) {
          if (!field(pa)) {
            n = pa;
          } else {
            n = pa + 1;  // frame line 15 of the left pair lies in its bottom field
            ym = (yn + 16) >> 1;
          }
        }
      } else if (pd >= 0) {
        if (is_top) {
          if (!field(pd)) {
            n = pd + 1;
            ym = 2 * yn;
          } else {
            n = pd;
          }
        } else {
          n = pd + 1;
        }
      }
    } else if (xn < 0) {
      if (pa < 0) return -1;
      const bool af = field(pa);
      if (frame) {
        if (is_top) {
          if (!af) n = pa;
          else { n = (yn % 2 == 0) ? pa : pa + 1; ym = yn >> 1; }
        } else {
          if (!af) n = pa + 1;
          else { n = (yn % 2 == 0) ? pa : pa + 1; ym = (yn + 16) >> 1; }
        }
      } else {
        if (is_top) {
          if (!af) { n = yn < 8 ? pa : pa + 1; ym = yn < 8 ? yn << 1 : (yn << 1) - 16; }
          else n = pa;
        } else {
          if (!af) { n = yn < 8 ? pa : pa + 1; ym = yn < 8 ? (yn << 1) + 1 : (yn << 1) + 1 - 16; }
          else n = pa + 1;
        }
      }
    } else if (xn < 16) {
      if (frame) {
        if (is_top) n = pb < 0 ? -1 : pb + 1;
        else n = cur - 1;
      } else if (pb >= 0) {
        if (is_top) {
          if (!field(pb)) { n = pb + 1; ym = 2 * yn; }
          else n = pb;
        } else {
          n = pb + 1;
        }
      }
    } else {
      if (frame) {
        n = (is_top && pc >= 0) ? pc + 1 : -1;
      } else if (pc >= 0) {
        if (is_top) {
          if (!field(pc)) { n = pc + 1; ym = 2 * yn; }
          else n = pc;
        } else {
          n = pc + 1;
        }
      }
    }
    *yw = (ym + 16) & 15;
    return n;
  }

  // The motion of list l at luma location (xn, yn), as the current macroblock sees it.
  Mv motion(int l, int xn, int yn) const {
    int xw, yw;
    const int n = locate(xn, yn, &xw, &yw);
    Mv m;
    if (n < 0) return m;
    m.avail = true;
    const MacroblockInfo& r = ctx->mb_info[n];
    if (n != cur && (r.flags & kMbIntraMask)) return m;
    const MvRef& v = r.mv[l][(xw >> 3) + 2 * (yw >> 3)];
    if (v.ref_idx < 0) return m;
    m.x = v.x;
    m.y = v.y;
    m.ref = v.ref_idx;
    if (mbaff && n != cur && field(n) != cur_field) {
      if (cur_field) {
        m.y = m.y / 2;
        m.ref *= 2;
      } else {
        m.y *= 2;
        m.ref >>= 1;
      }
    }
    return m;
  }

  static int median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

  // 8.4.1.3 for the partition at (8 x8, 8 y8) of 8 w8 x 8 h8 and reference index r.
  void predict(int l, int r, int x8, int y8, int w8, int h8, int* px, int* py) const {
    const int x = 8 * x8, y = 8 * y8, pw = 8 * w8;
    Mv a = motion(l, x - 1, y), b = motion(l, x, y - 1);
    // C: not yet decoded inside the macroblock, or to its right below the top row.
    Mv c;
    const bool c_inside = y - 1 >= 0 && x + pw < 16;
    const bool c_decoded = !c_inside || (x8 == 0 && y8 == 1 && w8 == 1);  // 8x8 part 2 sees part 1
    if (c_decoded && !(x + pw > 15 && y > 0)) c = motion(l, x + pw, y - 1);
    if (!c.avail) c = motion(l, x - 1, y - 1);
    if (!b.avail && !c.avail && a.avail) b = c = a;
    if (w8 + h8 == 3) {
      const Mv& d = w8 == 2 ? (y8 ? a : b) : (x8 ? c : a);
      if (d.ref == r) {
        *px = d.x;
        *py = d.y;
        return;
      }
    }
    const int k = (a.ref == r) + (b.ref == r) + (c.ref == r);
    if (k == 1) {
      const Mv& s = a.ref == r ? a : (b.ref == r ? b : c);
      *px = s.x;
      *py = s.y;
      return;
    }
    *px = median(a.x, b.x, c.x);
    *py = median(a.y, b.y, c.y);
  }
};

void randomise_records(MacroblockContext* ctx, std::mt19937* rng) {
  const int lists = ctx->b_slice ? 2 : 1;
  for (uint32_t a = 0; a <= ctx->address; ++a) {
    MacroblockInfo& r = ctx->mb_info[a];
    if (a < ctx->address) {
      const bool intra = (*rng)() % 6 == 0;
      r.flags = (r.flags & ~uint32_t(kMbCandidateTypeMask)) | (intra ? kMbIntra16x16 : kMbInter);
    }
    const int maxref = int(ctx->num_ref[0]) * ((r.flags & kMbField) ? 2 : 1);
    for (int l = 0; l < 2; ++l)
      for (int q = 0; q < 4; ++q) {
        MvRef& m = r.mv[l][q];
        m.x = int16_t(int((*rng)() % 129) - 64);
        m.y = int16_t(int((*rng)() % 129) - 64);
        if ((*rng)() % 4 == 0) m.y = int16_t((*rng)() % 3) - 1;
        m.ref_idx = int8_t(l < lists ? int((*rng)() % uint32_t(maxref + 1)) - 1 : -1);
        if ((*rng)() % 3 == 0 && l < lists) m.ref_idx = 0;
      }
  }
}

struct Checker {
  std::mt19937 rng{7};
  int checked = 0, skips = 0, directs = 0, failures = 0;

  void check(MacroblockContext* ctx) {
    if (failures > 10) return;
    randomise_records(ctx, &rng);
    md_set_mv_window(ctx);
    const Model m{ctx, ctx->width_mbs, ctx->mbaff != 0, int(ctx->address), ctx->mb_field != 0};
    static const int kParts[9][4] = {{0, 0, 2, 2}, {0, 0, 2, 1}, {0, 1, 2, 1}, {0, 0, 1, 2}, {1, 0, 1, 2},
                                     {0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}};
    const int lists = ctx->b_slice ? 2 : 1;
    for (const auto& p : kParts) {
      mvp_predict_partition(ctx, p[0], p[1], p[2], p[3]);
      for (int l = 0; l < lists; ++l)
        for (int r = 0; r < int(ctx->num_ref[l]); ++r) {
          int px, py;
          m.predict(l, r, p[0], p[1], p[2], p[3], &px, &py);
          ++checked;
          const int16_t* got = ctx->inter->mvp_table[l][r];
          if (got[0] != px || got[1] != py) {
            ++failures;
            ADD_FAILURE() << "mb " << ctx->address << " field " << ctx->mb_field << " part " << p[0] << p[1]
                          << p[2] << p[3] << " list " << l << " ref " << r << ": (" << got[0] << ", " << got[1]
                          << ") expected (" << px << ", " << py << ")";
          }
        }
    }
    if (!ctx->b_slice) {
      // P_Skip: zero when A or B is missing or is (0, 0) with reference 0.
      const Mv a = m.motion(0, -1, 0), b = m.motion(0, 0, -1);
      int px = 0, py = 0;
      const bool zero = !a.avail || !b.avail || (a.ref == 0 && a.x == 0 && a.y == 0) ||
                        (b.ref == 0 && b.x == 0 && b.y == 0);
      if (!zero) m.predict(0, 0, 0, 0, 2, 2, &px, &py);
      const int32_t usable = mvp_predict_pskip(ctx);
      ++skips;
      EXPECT_EQ(ctx->direct_mv[0][0].x, px) << "P_Skip of mb " << ctx->address;
      EXPECT_EQ(ctx->direct_mv[0][0].y, py) << "P_Skip of mb " << ctx->address;
      EXPECT_EQ(ctx->direct_mv[1][0].ref_idx, -1);
      const MotionSearchContext& s = ctx->inter->search;
      const bool inside = s.min_x + 4 < px / 4 && px / 4 < s.max_x - 4 && s.min_y + 4 < py / 4 && py / 4 < s.max_y - 4;
      EXPECT_EQ(usable, inside ? 1 : 0);
      return;
    }
    // Spatial direct: reference indices by MinPositive over A, B, C (D when C is missing).
    int ref[2];
    int pv[2][2] = {{0, 0}, {0, 0}};
    for (int l = 0; l < 2; ++l) {
      const Mv a = m.motion(l, -1, 0), b = m.motion(l, 0, -1);
      Mv c = m.motion(l, 16, -1);
      if (!c.avail) c = m.motion(l, -1, -1);
      auto minpos = [](int x, int y) { return (x >= 0 && y >= 0) ? std::min(x, y) : std::max(x, y); };
      ref[l] = minpos(a.ref, minpos(b.ref, c.ref));
    }
    const int32_t usable = mvp_predict_spatial_direct(ctx);
    ++directs;
    if (ref[0] < 0 && ref[1] < 0) {
      EXPECT_EQ(usable, 1);
      for (int l = 0; l < 2; ++l)
        for (int q = 0; q < 4; ++q) {
          EXPECT_EQ(ctx->direct_mv[l][q].ref_idx, 0);
          EXPECT_EQ(ctx->direct_mv[l][q].x | ctx->direct_mv[l][q].y, 0);
        }
      return;
    }
    for (int l = 0; l < 2; ++l)
      if (ref[l] >= 0) m.predict(l, ref[l], 0, 0, 2, 2, &pv[l][0], &pv[l][1]);
    if (!usable) return;  // a predicted vector left the window
    for (int q = 0; q < 4; ++q) {
      MvRef col;
      mvp_fetch_colocated(ctx, &col, q >> 1, q & 1);
      const bool col_zero = col.ref_idx == 0 && std::abs(col.x) <= 1 && std::abs(col.y) <= 1;
      for (int l = 0; l < 2; ++l) {
        const MvRef& d = ctx->direct_mv[l][q];
        EXPECT_EQ(d.ref_idx, ref[l]) << "direct of mb " << ctx->address;
        const bool zero = ref[l] < 0 || (ref[l] == 0 && col_zero);
        EXPECT_EQ(d.x, zero ? 0 : pv[l][0]) << "direct of mb " << ctx->address << " block " << q << " list " << l;
        EXPECT_EQ(d.y, zero ? 0 : pv[l][1]) << "direct of mb " << ctx->address << " block " << q << " list " << l;
      }
    }
  }
};

void run(bool mbaff, bool b_frames, int refs) {
  inter_coder::Config c;
  c.base.width = 96;
  c.base.height = 64;
  c.base.mbaff = mbaff;
  c.base.qp = 30;
  c.num_refs = refs;
  Checker chk;
  c.before_decision = [&](MacroblockContext* ctx, int) { chk.check(ctx); };
  inter_coder::Coder coder(c);
  const picture_coder::Frame f = picture_coder::make_content(c.base, 3);
  const std::pair<inter_coder::Kind, int> order[] = {{inter_coder::Kind::kI, 0}, {inter_coder::Kind::kP, 4},
                                                     {inter_coder::Kind::kP, 8}, {inter_coder::Kind::kB, 2},
                                                     {inter_coder::Kind::kBRef, 6}, {inter_coder::Kind::kB, 5}};
  for (const auto& e : order) {
    if (!b_frames && (e.first == inter_coder::Kind::kB || e.first == inter_coder::Kind::kBRef)) continue;
    coder.code_picture(f, e.first, e.second);
  }
  EXPECT_GT(chk.checked, 500);
  EXPECT_GT(chk.skips + chk.directs, 40);
}

TEST(InterMvPrediction, ProgressiveFramesAgainstTheModel) {
  run(false, false, 3);
  run(false, true, 2);
}

TEST(InterMvPrediction, MbaffFramesAgainstTheModel) {
  run(true, false, 2);
  run(true, true, 2);
}

// The co-located block of spatial direct in an MBAFF picture (H.264 8.4.1.2.1, Table 8-6). The
// reference is an MBAFF frame of two pairs: pair 0 frame-coded, pair 1 field-coded. Its motion
// records live in the frame view only; the field views that list 1 of a field macroblock names
// hold half as many records, filled with a marker that must never be read.
TEST(InterMvPrediction, MbaffColocatedBlockComesFromTheFrameRecords) {
  const int kMbs = 4;
  std::vector<MbMotionRecord> frame_recs(kMbs), top_recs(kMbs / 2), bottom_recs(kMbs / 2);
  for (int a = 0; a < kMbs; ++a) {
    frame_recs[a].flags = a >= 2 ? kMbField : MbFlags(0);
    for (int q = 0; q < 4; ++q) {
      frame_recs[a].mv[0][q] = MvRef{int16_t(10 * a + q), 0, 0, 0};
      frame_recs[a].mv[1][q] = MvRef{0, 0, -1, 0};
    }
  }
  for (auto* v : {&top_recs, &bottom_recs})
    for (MbMotionRecord& r : *v)
      for (auto& list : r.mv)
        for (MvRef& m : list) m = MvRef{-999, -999, 0, 0};
  PictureBuffer buf{};
  PictureView frame{}, top{}, bottom{};
  frame.flags = kPicFrame;
  top.flags = kPicTopField;
  bottom.flags = kPicBottomField;
  frame.motion = frame_recs.data();
  top.motion = top_recs.data();
  bottom.motion = bottom_recs.data();
  // The field views carry the frame's count, as the store copies it to them.
  frame.poc = top.poc = bottom.poc = 8;
  for (PictureView* v : {&frame, &top, &bottom}) v->buffer = &buf;
  buf.frame_view = &frame;
  buf.top_view = &top;
  buf.bottom_view = &bottom;

  SeqParameterSet sps{};
  PicParameterSet pps{};
  sps.pic_order_cnt_type = 0;
  pps.pic_order_present_flag = 1;  // the bottom field counts 9
  CodingPicture pic{};
  SliceContext slice{};
  slice.picture = &pic;
  auto ctx = std::make_unique<MacroblockContext>();
  ctx->sps = &sps;
  ctx->pps = &pps;
  ctx->slice = &slice;
  ctx->mbaff = 1;
  ctx->num_ref[1] = 1;

  struct Case {
    int addr, field, cur_poc;
    int mb[4];  // expected record address of blocks 0..3 (raster order of the 8x8 blocks)
    int q[4];   // and its block
  };
  const Case cases[] = {
      // Frame macroblocks over a frame pair: the same macroblock and block.
      {0, 0, 4, {0, 0, 0, 0}, {0, 1, 2, 3}},
      {1, 0, 4, {1, 1, 1, 1}, {0, 1, 2, 3}},
      // Field macroblocks over a frame pair: the top row from the top macroblock, the bottom
      // row from the bottom one.
      {0, 1, 4, {0, 0, 1, 1}, {0, 1, 2, 3}},
      {1, 1, 4, {0, 0, 1, 1}, {0, 1, 2, 3}},
      // Field macroblocks over a field pair: the macroblock of the same parity.
      {2, 1, 4, {2, 2, 2, 2}, {0, 1, 2, 3}},
      {3, 1, 4, {3, 3, 3, 3}, {0, 1, 2, 3}},
      // Frame macroblocks over a field pair: the field nearer in order (top 8 for a current
      // picture before it, bottom 9 for one after it), the row of the macroblock's half.
      {2, 0, 4, {2, 2, 2, 2}, {0, 1, 0, 1}},
      {3, 0, 4, {2, 2, 2, 2}, {2, 3, 2, 3}},
      {2, 0, 12, {3, 3, 3, 3}, {0, 1, 0, 1}},
      {3, 0, 12, {3, 3, 3, 3}, {2, 3, 2, 3}},
  };
  for (const Case& c : cases) {
    ctx->address = uint32_t(c.addr);
    ctx->mb_field = uint32_t(c.field);
    pic.poc = c.cur_poc;
    PictureView* list1[1] = {c.field ? ((c.addr & 1) ? &bottom : &top) : &frame};
    ctx->ref_list[1] = list1;
    for (int q = 0; q < 4; ++q) {
      MvRef col;
      mvp_fetch_colocated(ctx.get(), &col, q >> 1, q & 1);
      EXPECT_EQ(col.ref_idx, 0);
      EXPECT_EQ(col.x, 10 * c.mb[q] + c.q[q])
          << "mb " << c.addr << " field " << c.field << " poc " << c.cur_poc << " block " << q;
    }
  }
}

}  // namespace
