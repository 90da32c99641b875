/*
 * Builds the inter prediction of a macroblock: single luma blocks, averaged direct bi-prediction,
 * and chroma for 4:2:0, 4:2:2 and 4:4:4. One set of templates serves both sample sizes, with the
 * kernel tables, picture planes and scratch picked by sample type. Luma goes to buffers of the
 * caller, while chroma goes to the context's shared prediction scratch and the work chroma record
 * is pointed at it. Position, field state, reference lists and, for chroma, the work motion
 * candidate are read from the context, so they must be set beforehand. Interpolation scratch also
 * belongs to the context, so one context cannot serve two calls at once.
 */
#include "analysis/mb_mocomp.h"

#include <algorithm>

#include "common/picture_records.h"
#include "kernels/copy.h"
#include "kernels/mocomp.h"
#include "kernels/weight.h"

namespace {

// Adapter from sample type to kernel tables, planes and scratch. The tables are fetched on each
// use with relaxed loads, which order nothing else, and are dereferenced untested, so they must be
// installed before the first prediction.
template <typename P>
struct McKernels;
template <>
struct McKernels<uint8_t> {
  static const QpelKernelTable<uint8_t>* luma() {
    return g_mocomp_luma_w8.load(std::memory_order_relaxed);
  }
  static const ChromaMcTable<uint8_t>* chroma() {
    return g_mocomp_chroma.load(std::memory_order_relaxed);
  }
  static const CopyTable* copy() { return g_copy.load(std::memory_order_relaxed); }
  static const uint8_t* luma_plane(const PictureView* v, bool aux) { return aux ? v->alpha : v->y; }
  static const uint8_t* chroma_plane(const PictureView* v, int k) {
    return k == 0 ? v->work_cb : v->work_cr;
  }
  static const uint8_t* unweighted_plane(const PictureView* v, int k) {
    return k == 0 ? v->cb : v->cr;
  }
  static uint8_t* scratch(MacroblockContext* c) { return c->s8.pred_scratch; }
  static void set_pred(ChromaCandidate* r, int k, const uint8_t* p) { r->pred[k] = p; }
  static void weight(uint8_t* b, int32_t wclass, int32_t rows, int32_t stride, int32_t w,
                     int32_t o, int32_t) {
    g_wp_block.load(std::memory_order_relaxed)->slot[wclass](b, rows, stride, w, o, 0, 0);
  }
};
template <>
struct McKernels<uint16_t> {
  static const QpelKernelTable<uint16_t>* luma() {
    return g_mocomp_luma_w8_hbd.load(std::memory_order_relaxed);
  }
  static const ChromaMcTable<uint16_t>* chroma() {
    return g_mocomp_chroma_hbd.load(std::memory_order_relaxed);
  }
  static const CopyHbdTable* copy() { return g_copy_hbd.load(std::memory_order_relaxed); }
  // The auxiliary flag changes nothing here, since alpha planes exist only as 8-bit samples.
  static const uint16_t* luma_plane(const PictureView* v, bool) { return v->y16; }
  static const uint16_t* chroma_plane(const PictureView* v, int k) {
    return k == 0 ? v->work_cb16 : v->work_cr16;
  }
  static const uint16_t* unweighted_plane(const PictureView* v, int k) {
    return k == 0 ? v->cb16 : v->cr16;
  }
  static uint16_t* scratch(MacroblockContext* c) { return c->s16.pred_scratch; }
  static void set_pred(ChromaCandidate* r, int k, const uint16_t* p) { r->pred_hbd[k] = p; }
  // Unlike the 8-bit variant, this one passes the largest sample value on to the kernel, as the
  // range of a 16-bit sample depends on the bit depth.
  static void weight(uint16_t* b, int32_t wclass, int32_t rows, int32_t stride, int32_t w,
                     int32_t o, int32_t max) {
    g_wp_block_hbd.load(std::memory_order_relaxed)->slot[wclass](b, rows, stride, w, o, 0, 0, max);
  }
};

// Explicit chroma weight and offset of plane k (0 Cb, 1 Cr) for a list's reference index, when
// the slice weights that list. Chroma weights have log2 denominator 0; the offset is scaled to
// the chroma bit depth. Field macroblocks of MBAFF frames address each frame entry twice.
bool chroma_weight(const MacroblockContext* ctx, int32_t list, int32_t ref, int k, int32_t* w,
                   int32_t* o) {
  const WeightedPredTable* t = ctx->wp_tables[list];
  // On false the outputs stay unwritten, so a caller may use them only after a true result.
  if (t == nullptr) return false;
  const int32_t r = (ctx->mbaff && ctx->mb_field) ? ref >> 1 : ref;
  // Each list owns 32 consecutive entries: list 1 with reference 5 in an MBAFF field macroblock
  // gives r = 2 and i = 34. At 10 bits a table offset of -3 becomes -12; multiplying instead of
  // shifting keeps negative offsets well defined.
  const int32_t i = 32 * list + r;
  *w = k == 0 ? t->cb_weight[i] : t->cr_weight[i];
  *o = (k == 0 ? t->cb_offset[i] : t->cr_offset[i]) * (1 << (ctx->bit_depth_chroma - 8));
  return true;
}

// True when the four quadrants can be predicted as one block from this list: either none uses it,
// or all use it with the same reference and vector. A list used by only some quadrants is not
// uniform. Vectors of unused entries are not compared.
bool list_uniform(const MvRef* m) {
  bool any_used = false, any_unused = false;
  for (int q = 0; q < 4; ++q) (m[q].ref_idx < 0 ? any_unused : any_used) = true;
  if (!any_used) return true;
  if (any_unused) return false;
  for (int q = 1; q < 4; ++q)
    if (m[q].ref_idx != m[0].ref_idx || m[q].x != m[0].x || m[q].y != m[0].y) return false;
  return true;
}

// Rows y0 .. y0 + rows - 1 and columns x0 .. x0 + cols - 1 of a grid of `grid_h` rows at
// `stride`, rows outside the grid repeated from its first or last row, into `out` at stride 32.
template <typename P>
void gather_rows(const P* plane, int32_t stride, int32_t grid_h, int32_t x0, int32_t y0,
                 int32_t rows, int32_t cols, P* out) {
  for (int32_t i = 0; i < rows; ++i) {
    // Only rows are clamped; columns are read as they stand, so the plane's side border must cover
    // them. With y0 = -2 and five rows, the copied rows are 0, 0, 0, 1, 2.
    const int32_t r = std::clamp(y0 + i, 0, grid_h - 1);
    const P* src = plane + r * stride + x0;
    for (int32_t j = 0; j < cols; ++j) out[i * 32 + j] = src[j];
  }
}

// Predicts a block of wc x hc units of 8 samples at quadrant (bx, by), into a macroblock buffer of
// stride 16. The reference index must not be negative, because it indexes the list directly.
template <typename P>
void luma_block(MacroblockContext* ctx, P* dst, const MvRef& mv, int32_t list, int32_t bx,
                int32_t by, int32_t wc, int32_t hc) {
  // Three classes per axis select one of nine kernels; the class of the vertical fraction is the
  // major index.
  const int32_t slot = 3 * qpel_class(mv.y) + qpel_class(mv.x);
  const int32_t x34 = qpel_34(mv.x), y34 = qpel_34(mv.y);
  // The shift rounds towards minus infinity, so the remaining fraction is never negative: mv.x =
  // -3 at bx = 1 and ctx->x = 16 gives column 23 plus one quarter, which is 24 - 0.75.
  const int32_t xi = (mv.x >> 2) + 8 * bx + ctx->x;
  const int32_t yi = (mv.y >> 2) + int32_t(ctx->y_row) + 8 * by;
  const PictureView* view = ctx->ref_list[list][mv.ref_idx];
  // A field macroblock steps over every other frame line. No parity offset is added here, so the
  // view's plane pointer must already start on the first line of the wanted field.
  const int32_t stride = ctx->luma_stride << ctx->mb_field;
  const P* src = McKernels<P>::luma_plane(view, ctx->aux_picture != 0) + yi * stride + xi;
  P* d = dst + 8 * bx + 128 * by;
  const auto k = McKernels<P>::luma()->slot[slot];
  const int32_t rows = 8 * hc;
  k(d, src, ctx->mc_scratch, rows, stride, x34, y34, ctx->max_y);
  // Kernels produce eight columns per call, so a 16-wide block takes a second call for its right
  // half.
  if (wc == 2) k(d + 8, src + 8, ctx->mc_scratch, rows, stride, x34, y34, ctx->max_y);
}

// Predicts the direct motion with the result in dst[0]; dst[1] only holds the second list's
// samples until they are averaged. Uniform motion is done as one 16x16 block, otherwise each
// quadrant is handled alone and may use one list or two.
template <typename P>
void direct_bipred(MacroblockContext* ctx, P* dst[2]) {
  const int32_t g = mocomp_motion_uniform(ctx->direct_mv) ? 2 : 1;
  for (int32_t by = 0; by < 2; by += g)
    for (int32_t bx = 0; bx < 2; bx += g) {
      int n = 0;
      for (int l = 0; l < 2; ++l) {
        const MvRef& m = ctx->direct_mv[l][bx + 2 * by];
        if (m.ref_idx < 0) continue;
        // The buffer is chosen by the count of lists used so far, not by list number, so a
        // quadrant predicted from list 1 alone still lands in dst[0].
        luma_block<P>(ctx, dst[n], m, l, bx, by, g, g);
        ++n;
      }
      if (n == 2) {
        const int off = 8 * bx + 128 * by;
        McKernels<P>::copy()->width[g == 2 ? kBlockW16 : kBlockW8].bi_average(
            dst[0] + off, dst[0] + off, dst[1] + off, 16, 16, 8 * g);
      }
    }
}

// Predicts both chroma planes from the work motion candidate, for chroma format f (1, 2 or 3).
// Each block is interpolated once per used list into slot buffers, then weighted or averaged in
// slot 0, which becomes the prediction.
template <typename P>
void chroma(MacroblockContext* ctx, int32_t eight_by_eight, int f) {
  const MotionCandidate* mc = mb_work_motion(ctx);
  int32_t wc, hc;
  // Uniform motion takes precedence over the partitioning, since one large block gives the same
  // samples with fewer kernel calls.
  if (mocomp_motion_uniform(mc->mv)) {
    wc = hc = 2;
  } else if (eight_by_eight) {
    wc = hc = 1;
  } else {
    // The table holds sizes in 4x4 blocks, so halving gives 8x8 units: a 16x8 partition, 4 x 2,
    // becomes wc = 2 and hc = 1, and the loops visit only its two rows.
    wc = kPartitionSize4x4[mc->shape & 3][0] / 2;
    hc = kPartitionSize4x4[mc->shape & 3][1] / 2;
  }
  P* scratch = McKernels<P>::scratch(ctx);
  P* gather = reinterpret_cast<P*>(ctx->mc_rows);
  const int32_t fs = int32_t(ctx->mb_field);
  const int32_t cstride = ctx->chroma_stride << fs;
  const int32_t grid_h = ctx->chroma_height >> fs;
  const int32_t buf_stride = f == 3 ? 16 : 8;
  const int32_t lists = ctx->b_slice ? 2 : 1;
  for (int32_t by = 0; by < 2; by += hc)
    for (int32_t bx = 0; bx < 2; bx += wc) {
      const int32_t lx = 8 * bx, ly = 8 * by;
      // Block size and place in the slot buffers (chroma samples).
      int32_t bw, bh, off;
      // For the last quadrant, lx = ly = 8, the offset is 36 in 4:2:0, 68 in 4:2:2 and 136 in
      // 4:4:4.
      if (f == 1) {
        bw = 4 * wc;
        bh = 4 * hc;
        off = 8 * (ly / 2) + lx / 2;
      } else if (f == 2) {
        bw = 4 * wc;
        bh = 8 * hc;
        off = 8 * ly + lx / 2;
      } else {
        bw = 8 * wc;
        bh = 8 * hc;
        off = 16 * ly + lx;
      }
      int s = 0;
      int32_t one_list = 0, one_ref = 0, used = 0;
      // The lists are counted before interpolating because the choice of source plane depends on
      // whether the block is predicted from a single list.
      for (int l = 0; l < lists; ++l) used += mc->mv[l][bx + 2 * by].ref_idx >= 0 ? 1 : 0;
      for (int l = 0; l < lists; ++l) {
        const MvRef& m = mc->mv[l][bx + 2 * by];
        if (m.ref_idx < 0) continue;
        one_list = l;
        one_ref = m.ref_idx;
        const PictureView* view = ctx->ref_list[l][m.ref_idx];
        int32_t ww, wo;
        // A weighted block interpolates the unweighted reconstruction (the working planes may
        // be weighted copies for the search) and weights afterwards.
        const bool weighted = used == 1 && chroma_weight(ctx, l, m.ref_idx, 0, &ww, &wo);
        for (int k = 0; k < 2; ++k) {
          const P* plane = weighted ? McKernels<P>::unweighted_plane(view, k)
                                    : McKernels<P>::chroma_plane(view, k);
          P* dst = scratch + kChromaSlotOffset[f][s][k] + off;
          if (f == 3) {
            // 4:4:4 chroma takes the luma interpolation of H.264 (quarter samples).
            const int32_t slot = 3 * qpel_class(m.y) + qpel_class(m.x);
            const int32_t xi = (m.x >> 2) + ctx->x + lx, yi = (m.y >> 2) + int32_t(ctx->y_row) + ly;
            const P* src = plane + yi * cstride + xi;
            int32_t st = cstride;
            if (ctx->mbaff) {
              // The six-tap filter reaches two samples before and three after the block, hence bh
              // + 5 rows starting two higher. The source pointer then skips two rows and two
              // columns of the gathered block.
              gather_rows(plane, cstride, grid_h, xi - 2, yi - 2, bh + 5, bw + 8, gather);
              src = gather + 2 * 32 + 2;
              st = 32;
            }
            const auto kern = McKernels<P>::luma()->slot[slot];
            for (int32_t c = 0; c < bw; c += 8)
              kern(dst + c, src + c, ctx->mc_scratch, bh, st, qpel_34(m.x), qpel_34(m.y),
                   ctx->max_c);
            continue;
          }
          // Chroma is half as wide, so quarter luma units equal eighth chroma units: m.x = -3 at
          // luma column 16 gives 61, that is column 7 and fraction 5/8.
          const int32_t xc = m.x + 4 * (ctx->x + lx);
          int32_t yc;
          if (f == 1) {
            // In 4:2:0 the two fields' chroma rows are a quarter sample out of step, which is 2 in
            // these eighth units. References to a field of the same parity need no net shift, so
            // bottom_parity has to be in the same units.
            const int32_t ref_bottom = (view->flags & kPicBottomField) ? 2 : 0;
            yc = m.y + 4 * (int32_t(ctx->y_row) + ly) - ref_bottom + int32_t(ctx->bottom_parity);
          } else {
            // 4:2:2 chroma has full vertical resolution, so the quarter units are doubled into
            // eighths: m.y = 5 adds one row and 2/8.
            yc = 2 * (m.y + 4 * (int32_t(ctx->y_row) + ly));
          }
          const int32_t xi = xc >> 3, yi = yc >> 3;
          const P* src = plane + yi * cstride + xi;
          int32_t st = cstride;
          if (ctx->mbaff) {
            // Bilinear interpolation needs one extra row and column.
            gather_rows(plane, cstride, grid_h, xi, yi, bh + 1, bw + 1, gather);
            src = gather;
            st = 32;
          }
          McKernels<P>::chroma()->slot[wc](dst, src, bh, st, xc & 7, yc & 7);
        }
        ++s;
      }
      const int32_t w =
          f == 3 ? (wc == 1 ? kBlockW8 : kBlockW16) : (wc == 1 ? kBlockW4 : kBlockW8);
      if (s == 1) {
        // Explicit weighted prediction of a single list weights the interpolated samples.
        for (int k = 0; k < 2; ++k) {
          int32_t ww, wo;
          // Both planes share one table per list, so a failure for Cb holds for Cr too.
          if (!chroma_weight(ctx, one_list, one_ref, k, &ww, &wo)) break;
          McKernels<P>::weight(scratch + kChromaSlotOffset[f][0][k] + off, w, bh, buf_stride, ww,
                               wo, ctx->max_c);
        }
      }
      // Two lists are averaged with equal weights; explicit weights are not applied to this chroma
      // prediction.
      if (s == 2) {
        for (int k = 0; k < 2; ++k) {
          P* d0 = scratch + kChromaSlotOffset[f][0][k] + off;
          const P* d1 = scratch + kChromaSlotOffset[f][1][k] + off;
          McKernels<P>::copy()->width[w].bi_average(d0, d0, d1, buf_stride, buf_stride, bh);
        }
      }
    }
  ChromaCandidate* rec = &mb_work_chroma(ctx)->rec;
  // The record only borrows these pointers: the samples stay valid until the shared scratch is
  // written again.
  for (int k = 0; k < 2; ++k) McKernels<P>::set_pred(rec, k, scratch + kChromaSlotOffset[f][0][k]);
}

}  // namespace

bool mocomp_motion_uniform(const MvRef mv[2][4]) {
  return list_uniform(mv[0]) && list_uniform(mv[1]);
}

void mocomp_luma_block(MacroblockContext* ctx, uint8_t* dst, const MvRef& mv, int32_t list,
                       int32_t bx, int32_t by, int32_t wc, int32_t hc) {
  luma_block<uint8_t>(ctx, dst, mv, list, bx, by, wc, hc);
}
void mocomp_luma_block_hbd(MacroblockContext* ctx, uint16_t* dst, const MvRef& mv, int32_t list,
                           int32_t bx, int32_t by, int32_t wc, int32_t hc) {
  luma_block<uint16_t>(ctx, dst, mv, list, bx, by, wc, hc);
}
void mocomp_direct_bipred(MacroblockContext* ctx, uint8_t* dst[2]) {
  direct_bipred<uint8_t>(ctx, dst);
}
void mocomp_direct_bipred_hbd(MacroblockContext* ctx, uint16_t* dst[2]) {
  direct_bipred<uint16_t>(ctx, dst);
}
// The fixed-format entries do not check the context, so the caller must match both its chroma
// format and its sample size.
void mocomp_chroma_420(MacroblockContext* ctx, int32_t e) { chroma<uint8_t>(ctx, e, 1); }
void mocomp_chroma_422(MacroblockContext* ctx, int32_t e) { chroma<uint8_t>(ctx, e, 2); }
void mocomp_chroma_444(MacroblockContext* ctx, int32_t e) { chroma<uint8_t>(ctx, e, 3); }
void mocomp_chroma_420_hbd(MacroblockContext* ctx, int32_t e) { chroma<uint16_t>(ctx, e, 1); }
void mocomp_chroma_422_hbd(MacroblockContext* ctx, int32_t e) { chroma<uint16_t>(ctx, e, 2); }
void mocomp_chroma_444_hbd(MacroblockContext* ctx, int32_t e) { chroma<uint16_t>(ctx, e, 3); }
void mocomp_chroma(MacroblockContext* ctx, int32_t e) {
  const int f = ctx->chroma_format;
  // Without chroma, which includes auxiliary picture coding, the work record keeps its previous
  // prediction pointers.
  if (f == 0) return;
  if (ctx->hbd) {
    chroma<uint16_t>(ctx, e, f);
  } else {
    chroma<uint8_t>(ctx, e, f);
  }
}
