// Motion compensation of a decided macroblock against a test-side H.264 sample interpolation:
// quarter-sample luma positions (negative vectors included), skip/direct bi-prediction with
// uniform and mixed motion, chroma by partition in 4:2:0, 4:2:2 and 4:4:4, explicit chroma
// weights, the chroma offset of fields of opposite parity and the repeated boundary rows of MBAFF
// frames.
#include "analysis/mb_mocomp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/picture_coder.h"
#include "common/picture_records.h"

namespace {

constexpr int kBorder = 32;

struct RefPlane {
  int w = 0, h = 0, stride = 0;
  std::vector<uint8_t> data;
  uint8_t* origin() { return data.data() + 2 * kBorder * stride + kBorder; }
  int at(int x, int y) const { return data[size_t(2 * kBorder + y) * stride + kBorder + x]; }
};

RefPlane make_plane(int w, int h, uint32_t seed) {
  RefPlane p;
  p.w = w;
  p.h = h;
  p.stride = w + 2 * kBorder;
  p.data.resize(size_t(h + 4 * kBorder) * p.stride);
  std::mt19937 rng(seed);
  for (uint8_t& v : p.data) v = uint8_t(rng());
  return p;
}

int clip255(int v) { return std::clamp(v, 0, 255); }

// H.264 luma sample interpolation at quarter-sample position (4x + fx, 4y + fy) of a plane read
// through `at` (integer samples).
template <typename At>
int qpel(const At& at, int qx, int qy) {
  const int x = qx >> 2, y = qy >> 2, fx = qx & 3, fy = qy & 3;
  auto tap = [](int e, int f, int g, int h, int i, int j) {
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
  };
  auto b1 = [&](int xx, int yy) {
    return tap(at(xx - 2, yy), at(xx - 1, yy), at(xx, yy), at(xx + 1, yy), at(xx + 2, yy),
               at(xx + 3, yy));
  };
  auto h1 = [&](int xx, int yy) {
    return tap(at(xx, yy - 2), at(xx, yy - 1), at(xx, yy), at(xx, yy + 1), at(xx, yy + 2),
               at(xx, yy + 3));
  };
  auto b = [&](int xx, int yy) { return clip255((b1(xx, yy) + 16) >> 5); };
  auto h = [&](int xx, int yy) { return clip255((h1(xx, yy) + 16) >> 5); };
  auto j = [&](int xx, int yy) {
    const int j1 = tap(b1(xx, yy - 2), b1(xx, yy - 1), b1(xx, yy), b1(xx, yy + 1), b1(xx, yy + 2),
                       b1(xx, yy + 3));
    return clip255((j1 + 512) >> 10);
  };
  const int G = at(x, y);
  auto avg = [](int a, int c) { return (a + c + 1) >> 1; };
  switch (4 * fy + fx) {
    case 0:
      return G;
    case 1:
      return avg(G, b(x, y));
    case 2:
      return b(x, y);
    case 3:
      return avg(at(x + 1, y), b(x, y));
    case 4:
      return avg(G, h(x, y));
    case 5:
      return avg(b(x, y), h(x, y));
    case 6:
      return avg(b(x, y), j(x, y));
    case 7:
      return avg(b(x, y), h(x + 1, y));
    case 8:
      return h(x, y);
    case 9:
      return avg(h(x, y), j(x, y));
    case 10:
      return j(x, y);
    case 11:
      return avg(j(x, y), h(x + 1, y));
    case 12:
      return avg(at(x, y + 1), h(x, y));
    case 13:
      return avg(h(x, y), b(x, y + 1));
    case 14:
      return avg(j(x, y), b(x, y + 1));
    default:
      return avg(h(x + 1, y), b(x, y + 1));
  }
}

// Eighth-sample bilinear chroma at (xc, yc) eighths.
template <typename At>
int bilinear(const At& at, int xc, int yc) {
  const int x = xc >> 3, y = yc >> 3, dx = xc & 7, dy = yc & 7;
  return ((8 - dx) * (8 - dy) * at(x, y) + dx * (8 - dy) * at(x + 1, y) +
          (8 - dx) * dy * at(x, y + 1) + dx * dy * at(x + 1, y + 1) + 32) >>
         6;
}

// A bound macroblock context of the given chroma format with one reference view.
struct Fixture {
  picture_coder::Config c;
  std::unique_ptr<picture_coder::Coder> coder;
  MacroblockContext* ctx = nullptr;
  RefPlane y, cb, cr;
  PictureView view{};
  PictureView* list[2] = {&view, &view};

  explicit Fixture(int chroma_format) {
    c.width = 64;
    c.height = 64;
    c.chroma_format = chroma_format;
    coder.reset(new picture_coder::Coder(c));
    coder->code_picture(picture_coder::make_content(c, 1));
    ctx = coder->context();
    const int cw = chroma_format == 3 ? 64 : 32, ch = chroma_format == 1 ? 32 : 64;
    y = make_plane(64, 64, 3);
    cb = make_plane(cw, ch, 4);
    cr = make_plane(cw, ch, 5);
    view.y = y.origin();
    view.work_cb = cb.origin();
    view.work_cr = cr.origin();
    view.flags = kPicFrame | kPicReference;
    ctx->ref_list[0] = list;
    ctx->ref_list[1] = list;
    ctx->luma_stride = y.stride;
    ctx->chroma_stride = cb.stride;
    ctx->chroma_height = ch;
    ctx->x = 16;
    ctx->y = 16;
    ctx->y_row = 16;
    ctx->mb_field = 0;
    ctx->mbaff = 0;
    ctx->bottom_parity = 0;
    ctx->b_slice = 0;
    ctx->aux_picture = 0;
  }
  void set_motion(const MvRef (&m)[2][4], int shape) {
    MotionCandidate* w = mb_work_motion(ctx);
    std::copy(&m[0][0], &m[0][0] + 8, &w->mv[0][0]);
    w->shape = uint32_t(shape);
  }
};

TEST(MbMocomp, LumaBlocksFollowTheQuarterSampleVectors) {
  Fixture f(1);
  alignas(64) uint8_t dst[256];
  const int vectors[][2] = {{-1, 0}, {0, -1}, {-1, -1},  {5, 3},
                            {-6, 7}, {2, 2},  {-9, -14}, {3, -5}};
  auto at = [&](int x, int y) { return f.y.at(x, y); };
  for (const auto& v : vectors)
    for (int wc : {1, 2}) {
      const MvRef mv{int16_t(v[0]), int16_t(v[1]), 0, 0};
      const int bx = wc == 2 ? 0 : 1, by = wc == 2 ? 0 : 1;
      mocomp_luma_block(f.ctx, dst, mv, 0, bx, by, wc, wc);
      for (int r = 0; r < 8 * wc; ++r)
        for (int c = 0; c < 8 * wc; ++c) {
          const int px = f.ctx->x + 8 * bx + c, py = f.ctx->y + 8 * by + r;
          ASSERT_EQ(dst[(8 * by + r) * 16 + 8 * bx + c], qpel(at, 4 * px + v[0], 4 * py + v[1]))
              << "vector " << v[0] << "," << v[1] << " sample " << c << "," << r;
        }
    }
}

TEST(MbMocomp, DirectBiPredictionAveragesBothListsPerBlock) {
  Fixture f(1);
  alignas(64) uint8_t d0[256], d1[256];
  uint8_t* dst[2] = {d0, d1};
  auto at = [&](int x, int y) { return f.y.at(x, y); };
  for (int mixed : {0, 1}) {
    for (int q = 0; q < 4; ++q) {
      f.ctx->direct_mv[0][q] = MvRef{4, -2, 0, 0};
      f.ctx->direct_mv[1][q] = mixed && q == 2 ? MvRef{-7, 5, 0, 0} : MvRef{0, 0, -1, 0};
    }
    if (mixed) f.ctx->direct_mv[0][2] = MvRef{0, 0, -1, 0};  // block 2 from list 1 only
    if (mixed) f.ctx->direct_mv[1][3] = MvRef{9, 1, 0, 0};   // block 3 from both lists
    mocomp_direct_bipred(f.ctx, dst);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        const int q = (c / 8) + 2 * (r / 8);
        const int px = 4 * (f.ctx->x + c), py = 4 * (f.ctx->y + r);
        int n = 0, sum = 0, v[2] = {0, 0};
        for (int l = 0; l < 2; ++l) {
          const MvRef& m = f.ctx->direct_mv[l][q];
          if (m.ref_idx < 0) continue;
          v[n++] = qpel(at, px + m.x, py + m.y);
        }
        sum = n == 2 ? (v[0] + v[1] + 1) >> 1 : v[0];
        ASSERT_EQ(d0[16 * r + c], sum) << "mixed " << mixed << " sample " << c << "," << r;
      }
  }
}

TEST(MbMocomp, ChromaByPartitionInEveryFormat) {
  for (int format : {1, 2, 3}) {
    Fixture f(format);
    const MvRef u{0, 0, -1, 0};
    // 16x8 partitions with different vectors, then 8x16, then a uniform 16x16.
    const MvRef parts[3][2][4] = {
        {{{5, -3, 0, 0}, {5, -3, 0, 0}, {-6, 9, 0, 0}, {-6, 9, 0, 0}}, {u, u, u, u}},
        {{{-1, -1, 0, 0}, {7, 2, 0, 0}, {-1, -1, 0, 0}, {7, 2, 0, 0}}, {u, u, u, u}},
        {{{3, 3, 0, 0}, {3, 3, 0, 0}, {3, 3, 0, 0}, {3, 3, 0, 0}}, {u, u, u, u}},
    };
    const int shapes[3] = {kPartition16x8, kPartition8x16, kPartition16x16};
    for (int t = 0; t < 3; ++t) {
      f.set_motion(parts[t], shapes[t]);
      mocomp_chroma(f.ctx, 0);
      const ChromaCandidate& rec = mb_work_chroma(f.ctx)->rec;
      const int cw = format == 3 ? 16 : 8, ch = format == 1 ? 8 : 16;
      for (int k = 0; k < 2; ++k) {
        RefPlane& p = k == 0 ? f.cb : f.cr;
        auto at = [&](int x, int y) { return p.at(x, y); };
        for (int r = 0; r < ch; ++r)
          for (int c = 0; c < cw; ++c) {
            // The luma position of the sample gives its 8x8 quadrant and vector.
            const int lx = format == 3 ? c : 2 * c, ly = format == 1 ? 2 * r : r;
            const MvRef& m = parts[t][0][(lx / 8) + 2 * (ly / 8)];
            int expect;
            if (format == 3) {
              expect = qpel(at, 4 * (f.ctx->x + c) + m.x, 4 * (f.ctx->y + r) + m.y);
            } else if (format == 2) {
              expect = bilinear(at, 8 * (f.ctx->x / 2 + c) + m.x, 8 * (f.ctx->y + r) + 2 * m.y);
            } else {
              expect = bilinear(at, 8 * (f.ctx->x / 2 + c) + m.x, 8 * (f.ctx->y / 2 + r) + m.y);
            }
            ASSERT_EQ(rec.pred[k][cw * r + c], expect)
                << "format " << format << " shape " << shapes[t] << " plane " << k << " sample "
                << c << "," << r;
          }
      }
    }
  }
}

TEST(MbMocomp, FieldChromaOffsetAndMbaffBoundaryRows) {
  Fixture f(1);
  const MvRef u{0, 0, -1, 0};
  // A bottom-field macroblock predicting from a top field: 2 eighths lower.
  f.ctx->bottom_parity = 2;
  const MvRef m[2][4] = {{{2, 5, 0, 0}, {2, 5, 0, 0}, {2, 5, 0, 0}, {2, 5, 0, 0}}, {u, u, u, u}};
  f.set_motion(m, kPartition16x16);
  mocomp_chroma(f.ctx, 0);
  auto at = [&](int x, int y) { return f.cb.at(x, y); };
  const ChromaCandidate& rec = mb_work_chroma(f.ctx)->rec;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      ASSERT_EQ(rec.pred[0][8 * r + c], bilinear(at, 8 * (8 + c) + 2, 8 * (8 + r) + 5 + 2));
  // MBAFF: the bottom field macroblock of the first pair row (the field's rows are every other
  // frame row, starting at the view's first row) with a vector 3 chroma rows above the top:
  // those rows read as the field's first row.
  f.ctx->mbaff = 1;
  f.ctx->mb_field = 1;
  f.ctx->bottom_parity = 0;  // the view itself is the field; no parity offset in this check
  f.ctx->y = 1;
  f.ctx->y_row = 0;
  f.ctx->x = 16;
  f.ctx->chroma_stride = f.cb.stride;
  const MvRef up[2][4] = {{{4, -24, 0, 0}, {4, -24, 0, 0}, {4, -24, 0, 0}, {4, -24, 0, 0}},
                          {u, u, u, u}};
  f.set_motion(up, kPartition16x16);
  mocomp_chroma(f.ctx, 0);
  const int grid_h = f.ctx->chroma_height / 2;
  auto field_at = [&](int x, int y) { return f.cb.at(x, 2 * std::clamp(y, 0, grid_h - 1)); };
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      ASSERT_EQ(rec.pred[0][8 * r + c], bilinear(field_at, 8 * (8 + c) + 4, 8 * r - 24))
          << c << "," << r;
}

// Explicit weights apply to the interpolated chroma samples of the unweighted reconstruction
// (weight, then offset, then the clip to the sample range), per plane, inside the prediction
// slot: the list-1 slot after the Cr slot stays untouched in every format.
TEST(MbMocomp, ChromaWeightsFollowTheInterpolation) {
  for (int format : {1, 2, 3}) {
    Fixture f(format);
    WeightedPredTable wp{};
    for (int r = 0; r < 32; ++r) {
      wp.cb_weight[r] = 3;
      wp.cb_offset[r] = -100;  // clips low and high
      wp.cr_weight[r] = -1;
      wp.cr_offset[r] = 127;  // negative weight: clips at 0
    }
    const MvRef u{0, 0, -1, 0};
    const MvRef mv[2][4] = {{{-1, -1, 0, 0}, {7, 2, 0, 0}, {-1, -1, 0, 0}, {7, 2, 0, 0}},
                            {u, u, u, u}};
    f.set_motion(mv, kPartition8x16);
    uint8_t* scratch = f.ctx->s8.pred_scratch;
    const int guard = kChromaSlotOffset[format][1][0];
    std::fill(scratch + guard, scratch + guard + 256, uint8_t(0xA5));
    // The reconstruction is read, not the working planes (which may be weighted copies).
    RefPlane other = make_plane(f.cb.w, f.cb.h, 9);
    f.view.cb = f.cb.origin();
    f.view.cr = f.cr.origin();
    f.view.work_cb = f.view.work_cr = other.origin();
    f.ctx->wp_tables[0] = &wp;
    mocomp_chroma(f.ctx, 0);
    f.ctx->wp_tables[0] = nullptr;
    const ChromaCandidate& rec = mb_work_chroma(f.ctx)->rec;
    const int cw = format == 3 ? 16 : 8, ch = format == 1 ? 8 : 16;
    for (int k = 0; k < 2; ++k) {
      RefPlane& p = k == 0 ? f.cb : f.cr;
      auto at = [&](int x, int y) { return p.at(x, y); };
      for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
          const int lx = format == 3 ? c : 2 * c;
          const MvRef& m = mv[0][lx / 8];
          int v;
          if (format == 3) {
            v = qpel(at, 4 * (f.ctx->x + c) + m.x, 4 * (f.ctx->y + r) + m.y);
          } else if (format == 2) {
            v = bilinear(at, 8 * (f.ctx->x / 2 + c) + m.x, 8 * (f.ctx->y + r) + 2 * m.y);
          } else {
            v = bilinear(at, 8 * (f.ctx->x / 2 + c) + m.x, 8 * (f.ctx->y / 2 + r) + m.y);
          }
          const int expect = clip255(k == 0 ? 3 * v - 100 : 127 - v);
          ASSERT_EQ(rec.pred[k][cw * r + c], expect)
              << "format " << format << " plane " << k << " sample " << c << "," << r;
        }
    }
    for (int i = 0; i < 256; ++i) ASSERT_EQ(scratch[guard + i], 0xA5) << "format " << format;
  }
}

}  // namespace
