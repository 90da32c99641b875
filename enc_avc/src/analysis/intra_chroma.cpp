/*
 * Picks one chroma prediction mode for both chroma planes of a macroblock and codes their
 * residual. The decision copies the neighbour lines into padded buffers, predicts DC first, then
 * tries the other modes whose neighbours are usable, with two trial buffers per plane so that the
 * best prediction so far survives each trial. The winner goes to the transform and quantiser
 * kernels, whose result gives the chroma part of the coded block pattern. One template serves both
 * sample sizes, and the public functions fix its sample type and format.
 */
#include "analysis/intra_chroma.h"

#include <cstring>

#include "analysis/intra_luma.h"

namespace {

// cols x rows 4x4 blocks; out in row order (4:2:0) or column order (4 x column + row).
template <typename P>
void dc_values(const P* top, const P* left, P* out, bool t, bool l, int cols, int rows, int32_t def,
               bool row_order) {
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) {
      // Both sides are summed even when one is not usable, so both pointers must be readable; the
      // unusable sum is then ignored.
      int32_t ts = 0, ls = 0;
      for (int i = 0; i < 4; ++i) {
        ts += top[4 * c + i];
        ls += left[4 * r + i];
      }
      int32_t v;
      if (!t && !l) {
        v = def;
      } else if ((c == 0 && r == 0) || (c > 0 && r > 0)) {
        // Blocks at the corner and those off both edges average the two sides: top samples of 100
        // and left samples of 60 give (400 + 240 + 4) >> 3 = 80, and with the left side alone (240
        // + 2) >> 2 = 60.
        v = t && l ? (ts + ls + 4) >> 3 : (l ? (ls + 2) >> 2 : (ts + 2) >> 2);
      } else if (r == 0) {
        // Blocks on one edge take only the side they touch, here the top, and fall back to the
        // other side when it is missing.
        v = t ? (ts + 2) >> 2 : (ls + 2) >> 2;
      } else {
        v = l ? (ls + 2) >> 2 : (ts + 2) >> 2;
      }
      // Row order assumes two columns: the block at column 1, row 0 lands at index 1, but at index
      // 4 in column order.
      out[row_order ? 2 * r + c : 4 * c + r] = P(v);
    }
}

template <typename P>
struct ChromaKernels;
template <>
struct ChromaKernels<uint8_t> {
  static const ChromaPredTable<uint8_t>* table(int f) {
    return (f == 1 ? g_pred_chroma8x8 : (f == 2 ? g_pred_chroma8x16 : g_pred_chroma16x16))
        .load(std::memory_order_relaxed);
  }
  static const MetricTable* metric(const MacroblockContext* c) { return c->metric_fn; }
  static uint32_t tq(int f, ChromaCandidate* r, const QuantParams* q, int plane, uint16_t) {
    return (f == 1 ? g_tq_chroma420_fn : (f == 2 ? g_tq_chroma422_fn : g_tq_chroma444_fn))
        .load(std::memory_order_relaxed)(r, q, plane);
  }
};
template <>
struct ChromaKernels<uint16_t> {
  static const ChromaPredTable<uint16_t>* table(int f) {
    return (f == 1 ? g_pred_chroma8x8_hbd
                   : (f == 2 ? g_pred_chroma8x16_hbd : g_pred_chroma16x16_hbd))
        .load(std::memory_order_relaxed);
  }
  static const MetricHbdTable* metric(const MacroblockContext* c) { return c->metric_fn_hbd; }
  static uint32_t tq(int f, ChromaCandidate* r, const QuantParams* q, int plane, uint16_t m) {
    return (f == 1 ? g_tq_chroma420_hbd_fn
                   : (f == 2 ? g_tq_chroma422_hbd_fn : g_tq_chroma444_hbd_fn))
        .load(std::memory_order_relaxed)(r, q, plane, m);
  }
};

// f is the chroma format: 1 for 4:2:0, 2 for 4:2:2, 3 for 4:4:4. Blocks are 8 or 16 samples wide
// (w) and 8 or 16 high (h).
template <typename P>
void decide(MacroblockContext* ctx, int f) {
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  const int w = f == 3 ? 16 : 8, h = f == 1 ? 8 : 16, e = f == 1 ? 8 : 16;
  const bool cip = ctx->pps->constrained_intra_pred_flag != 0;
  bool left_ok = ctx->nb_left[0].available != 0;
  // Under constrained intra prediction one left row that is not intra rules out the whole left
  // side, as a chroma mode covers the full height.
  if (cip) left_ok = left_ok && (ctx->left_intra_rows & 15u) == 15u;
  const bool top_ok = intra_neighbour_usable(ctx, ctx->nb_above[0]);
  const bool tl_ok = intra_neighbour_usable(ctx, ctx->nb_above_left[0]);
  const uint32_t parity = ctx->address & 1;
  alignas(16) P topbuf[2][48], leftbuf[2][48];
  P* top[2] = {topbuf[0] + 16, topbuf[1] + 16};
  P* left[2] = {leftbuf[0] + 16, leftbuf[1] + 16};
  for (int k = 0; k < 2; ++k) {
    const P* line;
    const P* lc;
    int32_t corner, step;
    if (ctx->mbaff && ctx->mb_field) {
      // A field macroblock of an MBAFF pair takes every second left sample, starting at its
      // parity: for 4:2:0 the bottom one reads left_col entries 9, 11, up to 23.
      line = s.line_cursor[1 + k][parity];
      corner = ctx->corner[1 + k][parity];
      lc = s.left_col[1 + k] + e + parity;
      step = 2;
    } else {
      const int m = ctx->mbaff ? 1 : 0;
      line = s.line_cursor[1 + k][m];
      corner = ctx->corner[1 + k][m];
      // A frame macroblock reads consecutive samples; in an MBAFF pair the bottom one starts at 2
      // x e, so at entry 16 for 4:2:0, just after the top one's eight.
      lc = s.left_col[1 + k] + (e << (ctx->mbaff ? parity : 0));
      step = 1;
    }
    // The last real sample is repeated up to 32 entries, so indices past the block edge hold
    // defined values.
    for (int i = 0; i < 32; ++i) top[k][i] = line[i < w ? i : w - 1];
    for (int i = 0; i < 32; ++i) left[k][i] = lc[(i < h ? i : h - 1) * step];
    top[k][-1] = left[k][-1] = P(corner);
  }
  const ChromaPredTable<P>* table = ChromaKernels<P>::table(f);
  const auto* metric = ChromaKernels<P>::metric(ctx);
  const int32_t mx = sizeof(P) == 1 ? 255 : ctx->max_c;
  const int32_t def = sizeof(P) == 1 ? 128 : (ctx->max_c + 1) / 2;
  P* buf[2][2];
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j) buf[k][j] = s.chroma_trial + 256 * (2 * k + j);
  auto cost = [&](int j) {
    int64_t c = 0;
    for (int k = 1; k >= 0; --k) {
      const P* src = s.src[1 + k];
      const P* p = buf[k][j];
      if (f == 3) {
        c += metric->width[kBlockW16].packed(src, p);
      } else {
        c += metric->width[kBlockW8].packed(src, p);
        // Trial blocks are packed without gaps, so the lower 8x8 half of a 4:2:2 block starts 64
        // samples on.
        if (f == 2) c += metric->width[kBlockW8].packed(src + 64, p + 64);
      }
    }
    return c;
  };
  for (int k = 0; k < 2; ++k) {
    P values[16];
    if (f == 1) {
      dc_values(top[k], left[k], values, top_ok, left_ok, 2, 2, def, true);
      table->slot[kChromaDC](buf[k][0], values, values + 2, mx);
    } else if (f == 2) {
      // In column order the second column starts at entry 4, hence values + 4 for the kernel;
      // 4:2:0 passes its second row at values + 2.
      dc_values(top[k], left[k], values, top_ok, left_ok, 2, 4, def, false);
      table->slot[kChromaDC](buf[k][0], values, values + 4, mx);
    } else {
      dc_values(top[k], left[k], values, top_ok, left_ok, 4, 4, def, false);
      table->slot[kChromaDC](buf[k][0], values, values, mx);
    }
  }
  int64_t best = cost(0);
  int best_buf = 0;
  uint32_t mode = kChromaDC;
  auto trial = [&](int m) {
    const int j = best_buf ^ 1;
    for (int k = 0; k < 2; ++k) table->slot[m](buf[k][j], top[k], left[k], mx);
    const int64_t c = cost(j);
    // The strict comparison lets the earlier mode win a tie, and flipping best_buf protects the
    // new best while the old one is overwritten by the next trial.
    if (c < best) {
      best = c;
      mode = uint32_t(m);
      best_buf = j;
    }
  };
  if (left_ok) trial(kChromaH);
  if (top_ok) trial(kChromaV);
  if (left_ok && top_ok && tl_ok) trial(kChromaPlane);
  ctx->chroma_pred_mode = mode;
  MbChromaCandidate* work = mb_work_chroma(ctx);
  uint32_t r = 0;
  for (int k = 0; k < 2; ++k) {
    if constexpr (sizeof(P) == 1) {
      // The candidate points into chroma_trial instead of holding a copy, so that buffer must stay
      // untouched while the prediction is needed.
      work->rec.pred[k] = buf[k][best_buf];
    } else {
      work->rec.pred_hbd[k] = buf[k][best_buf];
    }
    QuantParams* q = &ctx->quant[kQuantCb + k];
    q->table_index = 0;  // intra tables
    r |= ChromaKernels<P>::tq(f, &work->rec, q, k, ctx->max_c);
  }
  // The kernel results of both planes are merged, and bit 1 outranks bit 0: a merged 3 gives 32
  // (AC levels present), a merged 1 gives 16 (DC only).
  work->cbp = (r & 2u) ? 32u : ((r & 1u) ? 16u : 0u);
}

}  // namespace

void intra_chroma_dc_pred_420(const uint8_t* top, const uint8_t* left, uint8_t* out, int32_t t,
                              int32_t l) {
  dc_values(top, left, out, t != 0, l != 0, 2, 2, 128, true);
}
void intra_chroma_dc_pred_422(const uint8_t* top, const uint8_t* left, uint8_t* out, int32_t t,
                              int32_t l) {
  dc_values(top, left, out, t != 0, l != 0, 2, 4, 128, false);
}
void intra_chroma_dc_pred_444(const uint8_t* top, const uint8_t* left, uint8_t* out, int32_t t,
                              int32_t l) {
  dc_values(top, left, out, t != 0, l != 0, 4, 4, 128, false);
}
void intra_chroma_dc_pred_420_hbd(const uint16_t* top, const uint16_t* left, uint16_t* out,
                                  int32_t t, int32_t l) {
  dc_values(top, left, out, t != 0, l != 0, 2, 2, 512, true);
}
void intra_chroma_dc_pred_422_hbd(const uint16_t* top, const uint16_t* left, uint16_t* out,
                                  int32_t t, int32_t l, uint16_t max) {
  // Mid value from the largest sample: 1023 gives 2048 >> 2 = 512.
  dc_values(top, left, out, t != 0, l != 0, 2, 4, (2 * max + 2) >> 2, false);
}
void intra_chroma_dc_pred_444_hbd(const uint16_t* top, const uint16_t* left, uint16_t* out,
                                  int32_t t, int32_t l, uint16_t max) {
  dc_values(top, left, out, t != 0, l != 0, 4, 4, (2 * max + 2) >> 2, false);
}

void intra_decide_chroma_420(MacroblockContext* ctx) { decide<uint8_t>(ctx, 1); }
void intra_decide_chroma_422(MacroblockContext* ctx) { decide<uint8_t>(ctx, 2); }
void intra_decide_chroma_444(MacroblockContext* ctx) { decide<uint8_t>(ctx, 3); }
void intra_decide_chroma_420_hbd(MacroblockContext* ctx) { decide<uint16_t>(ctx, 1); }
void intra_decide_chroma_422_hbd(MacroblockContext* ctx) { decide<uint16_t>(ctx, 2); }
void intra_decide_chroma_444_hbd(MacroblockContext* ctx) { decide<uint16_t>(ctx, 3); }
void intra_decide_chroma(MacroblockContext* ctx) {
  const int f = ctx->chroma_format;
  if (f == 0) return;
  if (ctx->hbd) {
    decide<uint16_t>(ctx, f);
  } else {
    decide<uint8_t>(ctx, f);
  }
}
