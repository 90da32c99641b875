#include "analysis/mv_prediction.h"

#include <algorithm>
#include <cstdlib>

#include "analysis/inter_state.h"
#include "common/picture_records.h"

namespace {

constexpr MvRef kUnused{0, 0, -1, 0};

int16_t median3(int16_t a, int16_t b, int16_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

int8_t min_positive(int8_t a, int8_t b) {
  return (a >= 0 && b >= 0) ? std::min(a, b) : std::max(a, b);
}

// The upper-left neighbour D of block 0 as motion prediction reads it. For the bottom frame
// macroblock of an MBAFF pair beside a field pair, the motion at frame line 15 of the left pair
// is read from the middle of its bottom field macroblock, as decoders do.
const NeighbourDescriptor& motion_d0(const MacroblockContext* ctx, NeighbourDescriptor* tmp) {
  const NeighbourDescriptor& d = ctx->nb_above_left[0];
  if (!ctx->mbaff || ctx->mb_field || !(ctx->address & 1) || !d.available || d.mb == nullptr ||
      !(d.mb->flags & kMbField))
    return d;
  *tmp = d;
  tmp->mb = ctx->mb_info + (ctx->address & ~1u) - 1;  // bottom macroblock of the left pair
  tmp->x4 = 3;
  tmp->y4 = 1;
  return *tmp;
}

// The upper-left neighbour D of block (0, 2), luma location (-1, 7): for a frame macroblock
// beside a field pair that odd frame line lies in the pair's bottom field macroblock.
const NeighbourDescriptor& motion_d8(const MacroblockContext* ctx, NeighbourDescriptor* tmp) {
  const NeighbourDescriptor& d = ctx->nb_above_left[8];
  if (!ctx->mbaff || ctx->mb_field || !d.available || d.mb == nullptr || !(d.mb->flags & kMbField))
    return d;
  *tmp = d;
  tmp->mb = ctx->mb_info + (ctx->address & ~1u) - 1;
  tmp->x4 = 3;
  tmp->y4 = (ctx->address & 1) ? 2 : 0;
  return *tmp;
}

}  // namespace

MvRef mvp_neighbour(const MacroblockContext* ctx, const NeighbourDescriptor& nb, int32_t list) {
  if (!nb.available || nb.mb == nullptr) return kUnused;
  const MacroblockInfo* m = nb.mb;
  MvRef r = m->mv[list][(nb.x4 >> 1) + 2 * (nb.y4 >> 1)];
  // Blocks of the current macroblock hold the parts already decided; its flags may describe a
  // candidate priced earlier.
  if (m == ctx->mb) return r.ref_idx < 0 ? kUnused : r;
  if (m->flags & kMbIntraMask) return kUnused;
  if (r.ref_idx < 0) return kUnused;
  const uint32_t cur_field = ctx->mb_field ? kMbField : 0u;
  if (ctx->mbaff && (m->flags & kMbField) != cur_field) {
    if (cur_field) {
      r.ref_idx = int8_t(r.ref_idx * 2);
      r.y = int16_t(r.y / 2);  // truncation toward zero
    } else {
      r.ref_idx = int8_t(r.ref_idx >> 1);
      r.y = int16_t(r.y * 2);
    }
  }
  return r;
}

void mvp_median(MvRef* out, const MvRef& a, const MvRef& b, const MvRef& c) {
  const int8_t r = out->ref_idx;
  const int n = (a.ref_idx == r) + (b.ref_idx == r) + (c.ref_idx == r);
  if (n == 1) {
    const MvRef& s = a.ref_idx == r ? a : (b.ref_idx == r ? b : c);
    out->x = s.x;
    out->y = s.y;
    return;
  }
  out->x = median3(a.x, b.x, c.x);
  out->y = median3(a.y, b.y, c.y);
}

namespace {

// A, B, C of a partition as the current macroblock sees them, with the rule that A stands for
// both when only A is available. Availability of the three is returned in `avail`.
void read_abc(const MacroblockContext* ctx, int32_t list, const NeighbourDescriptor& na,
              const NeighbourDescriptor& nbb, const NeighbourDescriptor& nc, MvRef* a, MvRef* b,
              MvRef* c) {
  *a = mvp_neighbour(ctx, na, list);
  *b = mvp_neighbour(ctx, nbb, list);
  *c = mvp_neighbour(ctx, nc, list);
  const bool av_a = na.available && na.mb != nullptr;
  const bool av_b = nbb.available && nbb.mb != nullptr;
  const bool av_c = nc.available && nc.mb != nullptr;
  if (!av_b && !av_c && av_a) *b = *c = *a;
}

}  // namespace

void mvp_partition_neighbours(const MacroblockContext* ctx, int32_t x8, int32_t y8, int32_t w8,
                              const NeighbourDescriptor** a, const NeighbourDescriptor** b,
                              const NeighbourDescriptor** c) {
  static thread_local NeighbourDescriptor d0_tmp;
  const int32_t blk = 2 * x8 + 8 * y8;
  *a = &ctx->nb_left[blk];
  *b = &ctx->nb_above[blk];
  const NeighbourDescriptor* cc;
  if (y8 == 0) {
    if (x8 + w8 == 2) {
      cc = ctx->nb_above_right.available ? &ctx->nb_above_right
                                         : (x8 == 0 ? &motion_d0(ctx, &d0_tmp) : &ctx->nb_above_left[2]);
    } else {
      cc = ctx->nb_above_left[3].available ? &ctx->nb_above_left[3] : &motion_d0(ctx, &d0_tmp);
    }
  } else {
    cc = (x8 + w8 == 2) ? (x8 == 0 ? &motion_d8(ctx, &d0_tmp) : &ctx->nb_above_left[10])
                        : &ctx->nb_above_left[3 + 8];
  }
  *c = cc;
}

void mvp_predict(const MacroblockContext* ctx, MvRef* out, int32_t list,
                 const NeighbourDescriptor& na, const NeighbourDescriptor& nbb,
                 const NeighbourDescriptor& nc, int32_t right, int32_t lower, int32_t w8,
                 int32_t h8) {
  if (out->ref_idx < 0) return;
  MvRef a, b, c;
  read_abc(ctx, list, na, nbb, nc, &a, &b, &c);
  if (w8 + h8 == 3) {
    const MvRef& d = w8 == 2 ? (lower ? a : b) : (right ? c : a);
    if (d.ref_idx == out->ref_idx) {
      out->x = d.x;
      out->y = d.y;
      return;
    }
  }
  mvp_median(out, a, b, c);
}

void mvp_predict_partition(MacroblockContext* ctx, int32_t x8, int32_t y8, int32_t w8,
                           int32_t h8) {
  MbInterState* st = ctx->inter;
  const NeighbourDescriptor *na, *nbb, *nc;
  mvp_partition_neighbours(ctx, x8, y8, w8, &na, &nbb, &nc);
  const int lists = ctx->b_slice ? 2 : 1;
  const bool directional = w8 + h8 == 3;
  for (int l = 0; l < lists; ++l) {
    MvRef a, b, c;
    read_abc(ctx, l, *na, *nbb, *nc, &a, &b, &c);
    const int16_t mx = median3(a.x, b.x, c.x), my = median3(a.y, b.y, c.y);
    const int32_t n = int32_t(std::min<uint32_t>(ctx->num_ref[l], 32));
    if (!directional && a.ref_idx == b.ref_idx && b.ref_idx == c.ref_idx) {
      for (int32_t r = 0; r < n; ++r) {
        st->mvp_table[l][r][0] = mx;
        st->mvp_table[l][r][1] = my;
      }
      continue;
    }
    const MvRef& d = w8 == 2 ? (y8 ? a : b) : (x8 ? c : a);
    for (int32_t r = 0; r < n; ++r) {
      int16_t px = mx, py = my;
      if (directional && d.ref_idx == r) {
        px = d.x;
        py = d.y;
      } else {
        const int k = (a.ref_idx == r) + (b.ref_idx == r) + (c.ref_idx == r);
        if (k == 1) {
          const MvRef& s = a.ref_idx == r ? a : (b.ref_idx == r ? b : c);
          px = s.x;
          py = s.y;
        }
      }
      st->mvp_table[l][r][0] = px;
      st->mvp_table[l][r][1] = py;
    }
  }
}

bool mvp_vector_inside(const MacroblockContext* ctx, int32_t vx, int32_t vy) {
  const MotionSearchContext& s = ctx->inter->search;
  const int32_t fx = vx / 4, fy = vy / 4;  // truncation toward zero
  return s.min_x + 4 < fx && fx < s.max_x - 4 && s.min_y + 4 < fy && fy < s.max_y - 4;
}

int32_t mvp_predict_pskip(MacroblockContext* ctx) {
  const NeighbourDescriptor& na = ctx->nb_left[0];
  const NeighbourDescriptor& nbb = ctx->nb_above[0];
  const bool av_a = na.available && na.mb != nullptr;
  const bool av_b = nbb.available && nbb.mb != nullptr;
  const MvRef a = mvp_neighbour(ctx, na, 0), b = mvp_neighbour(ctx, nbb, 0);
  MvRef v{0, 0, 0, 0};
  const bool zero_a = !av_a || (a.ref_idx == 0 && a.x == 0 && a.y == 0);
  const bool zero_b = !av_b || (b.ref_idx == 0 && b.x == 0 && b.y == 0);
  if (!zero_a && !zero_b) {
    NeighbourDescriptor tmp;
    const NeighbourDescriptor& nc =
        ctx->nb_above_right.available ? ctx->nb_above_right : motion_d0(ctx, &tmp);
    mvp_predict(ctx, &v, 0, na, nbb, nc, 0, 0, 2, 2);
  }
  for (int q = 0; q < 4; ++q) {
    ctx->direct_mv[0][q] = v;
    ctx->direct_mv[1][q] = kUnused;
  }
  return mvp_vector_inside(ctx, v.x, v.y) ? 1 : 0;
}

void mvp_fetch_colocated(const MacroblockContext* ctx, MvRef* out, int32_t y8, int32_t x8) {
  *out = kUnused;
  if (ctx->num_ref[1] == 0) return;
  const PictureView* ref = ctx->ref_list[1][0];
  if (ref == nullptr) return;
  // An MBAFF picture's field macroblocks list the reference's fields, but an MBAFF reference
  // keeps its motion records once, in the frame view, in macroblock pair order.
  const PictureBuffer* buf = ref->buffer;
  const PictureView* frame = ref;
  if (ctx->mbaff && buf != nullptr && buf->frame_view != nullptr) frame = buf->frame_view;
  if (frame->motion == nullptr) return;
  const MbMotionRecord* recs = frame->motion;
  const int32_t addr = int32_t(ctx->address);
  const MbMotionRecord* col = &recs[addr];
  int32_t row = y8;
  if (ctx->mbaff) {
    const int32_t top = addr & ~1;
    const bool col_field = (recs[top].flags & kMbField) != 0;
    if (ctx->mb_field && !col_field) {
      // A field macroblock over a frame pair: the pair's macroblock of its own 8x8 row.
      col = &recs[top + y8];
    } else if (!ctx->mb_field && col_field) {
      // A frame macroblock over a field pair: the field of the reference frame nearer in
      // picture order to the current picture, the block row of the current macroblock's half.
      // A frame's bottom field follows its top field by delta_pic_order_cnt_bottom when the
      // slice header carries it (the slice writer sends 1), else both share the frame's count.
      const bool delta = ctx->sps->pic_order_cnt_type == 0 && ctx->pps->pic_order_present_flag != 0 &&
                         ctx->sps->field_pictures == 0;
      const int32_t pt = frame->poc, pb = frame->poc + (delta ? 1 : 0);
      const CodingPicture* pic = ctx->slice != nullptr ? ctx->slice->picture : nullptr;
      const int32_t cur = pic != nullptr ? pic->poc : 0;
      const int32_t bottom = std::abs(pt - cur) >= std::abs(pb - cur) ? 1 : 0;
      col = &recs[top + bottom];
      row = (y8 + 2 * (addr & 1)) / 2;
    }
  }
  const int32_t q = x8 + 2 * row;
  if (col->flags & kMbIntraMask) return;
  const MvRef& m0 = col->mv[0][q];
  const MvRef& m1 = col->mv[1][q];
  if (m0.ref_idx < 0 && m1.ref_idx < 0) return;
  *out = m0.ref_idx >= 0 ? m0 : m1;
}

int32_t mvp_predict_spatial_direct(MacroblockContext* ctx) {
  const NeighbourDescriptor& na = ctx->nb_left[0];
  const NeighbourDescriptor& nbb = ctx->nb_above[0];
  NeighbourDescriptor tmp;
  const NeighbourDescriptor& nc =
      ctx->nb_above_right.available ? ctx->nb_above_right : motion_d0(ctx, &tmp);
  int8_t ref[2];
  MvRef pred[2];
  for (int l = 0; l < 2; ++l) {
    const MvRef a = mvp_neighbour(ctx, na, l), b = mvp_neighbour(ctx, nbb, l),
                c = mvp_neighbour(ctx, nc, l);
    ref[l] = min_positive(a.ref_idx, min_positive(b.ref_idx, c.ref_idx));
  }
  if (ref[0] < 0 && ref[1] < 0) {
    for (auto& list : ctx->direct_mv)
      for (MvRef& m : list) m = MvRef{0, 0, 0, 0};
    return 1;
  }
  for (int l = 0; l < 2; ++l) {
    pred[l] = MvRef{0, 0, ref[l], 0};
    if (ref[l] >= 0) mvp_predict(ctx, &pred[l], l, na, nbb, nc, 0, 0, 2, 2);
    for (int q = 0; q < 4; ++q) ctx->direct_mv[l][q] = MvRef{0, 0, ref[l], 0};
  }
  for (int q = 0; q < 4; ++q) {
    MvRef col;
    mvp_fetch_colocated(ctx, &col, q >> 1, q & 1);
    const bool col_zero = col.ref_idx == 0 && col.x >= -1 && col.x <= 1 && col.y >= -1 && col.y <= 1;
    for (int l = 0; l < 2; ++l) {
      MvRef& d = ctx->direct_mv[l][q];
      if (ref[l] < 0 || (ref[l] == 0 && col_zero)) {
        d.x = d.y = 0;
        continue;
      }
      if (!mvp_vector_inside(ctx, pred[l].x, pred[l].y)) return 0;
      d.x = pred[l].x;
      d.y = pred[l].y;
    }
  }
  return 1;
}
