/*
 * Prices the candidate held in the context's work records against the best so far, and finally
 * writes the winner out. Inter candidates enter through code_inter, which codes the chroma once
 * and then offers up to three luma residuals to evaluate; evaluate measures the distortion, drops
 * hopeless candidates early, obtains the bits and hands over to rdo_keep_best. A win copies no
 * samples: it flips a toggle, so that the work record becomes the best one. In exact mode the
 * coder state moves from cabac_start through est to cabac_best, and write_back makes it the start
 * for the next macroblock.
 */
#include "analysis/candidate_eval.h"

#include <algorithm>
#include <cstring>

#include "analysis/analysis_context.h"
#include "analysis/mb_mocomp.h"
#include "analysis/mb_store.h"
#include "bitstream/cabac_writer.h"
#include "bitstream/cavlc_writer.h"
#include "common/encoder_params.h"
#include "common/picture_records.h"

namespace {

// Exp-Golomb code length of code number k - 1 by k (0 for k = 0), for any k >= 0.
int32_t ue_len_of(uint32_t x) {
  if (x == 0) return 0;
  // Above 255 the table is entered with x >> 8, which lowers floor(log2 x) by 8 and so the length
  // by 16. For x = 300 the index is 1, giving 16 + 1 = 17 = 2 x 8 + 1.
  return x <= 255u ? int32_t(ue_length_table[x]) : 16 + int32_t(ue_length_table[x >> 8]);
}
// Length of the signed Exp-Golomb code of v.
int32_t se_len(int32_t v) {
  // Positive values map to odd code numbers, the others to even ones: v = 3 gives code 5, so k = 6
  // and 5 bits; v = -1 gives code 2, so k = 3 and 3 bits.
  const uint32_t code = v > 0 ? 2u * uint32_t(v) - 1u : 2u * uint32_t(-v);
  return ue_len_of(code + 1u);
}
// Length of the Exp-Golomb code of a reference index r: 2 floor(log2 r) + 1, 0 for r = 0.
int32_t ref_len(int32_t r) { return r <= 0 ? 0 : ue_len_of(uint32_t(r)); }

// Sum of the level costs of positions first .. last non-zero of a block.
int32_t level_sum(const uint8_t* t, const int16_t* lv, int32_t first, int32_t n) {
  // Trailing zeros cost nothing, while a zero before the last non-zero level costs one half-bit.
  // Since t is the centre of its table, negative levels index below it. Levels 3, 0, -1 followed
  // by zeros cost 11 + 1 + 7 = 19 half-bits; an all-zero block ends with last below first and
  // returns 0.
  int32_t last = n - 1;
  while (last >= first && lv[last] == 0) --last;
  int32_t s = 0;
  for (int32_t i = first; i <= last; ++i) s += t[lv[i]];
  return s;
}

// The sample type picks the table at compile time and the other pointer is ignored, so callers can
// pass both without testing the bit depth.
template <typename P>
uint32_t ssd16(const MetricTable* t8, const MetricHbdTable* t16, const P* a, const P* b) {
  if constexpr (sizeof(P) == 1) {
    (void)t16;
    return t8->width[kBlockW16].packed(a, b);
  } else {
    (void)t8;
    return t16->width[kBlockW16].packed(a, b);
  }
}
template <typename P>
uint32_t ssd8(const MetricTable* t8, const MetricHbdTable* t16, const P* a, const P* b) {
  if constexpr (sizeof(P) == 1) {
    (void)t16;
    return t8->width[kBlockW8].packed(a, b);
  } else {
    (void)t8;
    return t16->width[kBlockW8].packed(a, b);
  }
}

template <typename P>
const P* recon_of(const LumaCandidate& r) {
  if constexpr (sizeof(P) == 1) {
    return r.dst;
  } else {
    return r.dst_hbd;
  }
}
template <typename P>
const P* chroma_recon_of(const ChromaCandidate& r, int k) {
  if constexpr (sizeof(P) == 1) {
    return r.dst[k];
  } else {
    return r.dst_hbd[k];
  }
}

bool over_limit(const int16_t* lv, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (lv[i] > kCavlcLevelPrefix15MaxMagnitude || lv[i] < -kCavlcLevelPrefix15MaxMagnitude)
      return true;
  return false;
}

// Prices the work luma candidate, whose chroma cost must already have been measured by
// chroma_cost. The tests run from cheap to costly, so a candidate that cannot win leaves before
// its bits are counted.
template <typename P>
int32_t evaluate(MacroblockContext* ctx, uint32_t flags, uint32_t ratio, uint32_t chroma_bits,
                 uint32_t chroma_dist) {
  const EncoderParams* p = ctx->params;
  // The bit counters need the complete flag set, so the candidate's type replaces the type bits of
  // the macroblock while its other bits stay.
  const uint32_t f = (ctx->mb_flags & ~uint32_t(kMbCandidateTypeMask)) | flags;
  MbLumaCandidate* work = mb_work_luma(ctx);
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  int64_t d = ssd16<P>(g_ssd.load(std::memory_order_relaxed),
                       g_ssd_hbd.load(std::memory_order_relaxed), recon_of<P>(work->rec), s.src[0]);
  // A positive FGOStrength inflates the luma distortion of some types. For the masked types in an
  // 8-bit B slice outside a fade, n quadrants predicted from both lists add strength x (n + 1) /
  // 1024 of d: strength 10, n = 4 and d = 3200 add 156. Otherwise intra types in inter slices gain
  // strength / 32 of d, or the flat ctx->grain with 16-bit samples.
  if (p->FGOStrength > 0) {
    const bool intra = (f & kMbIntraMask) != 0;
    if constexpr (sizeof(P) == 1) {
      const CodingPicture* pic = ctx->slice != nullptr ? ctx->slice->picture : nullptr;
      const bool fade = pic != nullptr && pic->verdict == kVerdictFade;
      if (ctx->b_slice && !fade && (f & 0x78u)) {
        const MotionCandidate* m = mb_work_motion(ctx);
        int32_t n = 0;
        for (int q = 0; q < 4; ++q)
          if (m->mv[0][q].ref_idx >= 0 && m->mv[1][q].ref_idx >= 0) ++n;
        if (n > 0) d += (int64_t(p->FGOStrength) * (n + 1) * d) / 1024;
      } else if (intra && ctx->inter_slice) {
        d += (int64_t(p->FGOStrength) * d) / 32;
      }
    } else {
      if (intra && ctx->inter_slice) d += ctx->grain;
    }
  }
  const int32_t dist = cost_saturate(d);
  const int64_t lambda = ctx->mode_lambda;
  const int32_t partial =
      cost_saturate((int64_t(dist) + chroma_dist) * 16 + lambda * int64_t(chroma_bits));
  // The candidate is dropped when distortion, chroma bits and an allowance of six luma bits
  // already reach the best cost. This path returns 0 without the closeness test of rdo_keep_best.
  if (ctx->best_cost <= cost_saturate(int64_t(partial) + 6 * lambda)) return 0;
  if (!mb_levels_within_limit(ctx, f)) return 0;
  // Under CAVLC an 8x8 transform block is coded as four groups of 16 levels, so ac_mask is rebuilt
  // here from the groups that hold a non-zero level. It has to happen before the bit count,
  // because rdo_estimate_bits skips groups whose bit is clear.
  if (!ctx->pps->entropy_coding_mode_flag && (f & kMbTransform8x8)) {
    uint32_t mask = 0;
    for (int b = 0; b < 4; ++b) {
      if (!(work->cbp & (1u << b))) continue;
      const int32_t x0 = 2 * (b & 1), y0 = 2 * (b >> 1);
      for (int g = 0; g < 4; ++g) {
        const int16_t* lv = work->rec.levels + 64 * b + 16 * g;
        bool any = false;
        for (int i = 0; i < 16 && !any; ++i) any = lv[i] != 0;
        // Bit 15 stands for the top-left 4x4 block and the rest follow in raster order. Block b =
        // 3 with group g = 2 lies at x = 2, y = 3, so its bit is 15 - 14 = 1.
        if (any) mask |= 1u << (15 - (x0 + (g & 1) + 4 * (y0 + (g >> 1))));
      }
    }
    work->rec.ac_mask = mask;
  }
  // The estimate receives the partial cost so that it can stop as soon as the header bits alone
  // lose against the best.
  const int32_t bits =
      ctx->exact_rd ? rdo_count_bits_exact(ctx, f) : rdo_estimate_bits(ctx, f, partial);
  return rdo_keep_best(ctx, flags, ratio, bits, dist, int32_t(chroma_bits), int32_t(chroma_dist));
}

// Measures the work chroma record against the source, both components together. In exact mode the
// bits are reported as 0, because rdo_count_bits_exact later counts the whole macroblock and the
// chroma would otherwise be charged twice.
template <typename P>
void chroma_cost(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra) {
  const int32_t f = ctx->chroma_format;
  if (f == 0) {
    *bits = *dist = 0;
    return;
  }
  if (ctx->exact_rd) {
    *bits = 0;
  } else {
    *bits = f == 1 ? rdo_estimate_chroma_bits_420(ctx, intra)
                   : (f == 2 ? rdo_estimate_chroma_bits_422(ctx, intra)
                             : rdo_estimate_chroma_bits_444(ctx, intra));
  }
  const MetricTable* t8 = g_ssd.load(std::memory_order_relaxed);
  const MetricHbdTable* t16 = g_ssd_hbd.load(std::memory_order_relaxed);
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  const ChromaCandidate& r = mb_work_chroma(ctx)->rec;
  int64_t d = 0;
  for (int k = 0; k < 2; ++k) {
    const P* rec = chroma_recon_of<P>(r, k);
    const P* src = s.src[1 + k];
    if (f == 3) {
      d += ssd16<P>(t8, t16, rec, src);
    } else {
      d += ssd8<P>(t8, t16, rec, src);
      // A 4:2:2 component is 8 samples wide and 16 high; with packed rows of 8 its lower half
      // starts at sample 64.
      if (f == 2) d += ssd8<P>(t8, t16, rec + 64, src + 64);
    }
  }
  *dist = cost_saturate(d);
}

// Sums in half-bits, the unit of the level cost table, and halves at the end. n is the number of
// 4x4 blocks per component, which is also its number of DC levels.
int32_t chroma_bits(MacroblockContext* ctx, int32_t intra, int32_t n) {
  const MbChromaCandidate* c = mb_work_chroma(ctx);
  const int32_t e = ue_len_of(ctx->chroma_pred_mode + 1);
  if ((c->cbp & 0x30u) == 0) return intra ? 2 * e : 0;
  const uint8_t* t = ctx->analysis->level_cost;
  int32_t sum = 0;
  for (int k = 0; k < 2; ++k) {
    sum += 2;
    if (c->rec.dc_coded[k]) sum += level_sum(t, c->rec.dc_levels[k], 0, n);
  }
  if (c->cbp & 0x20u) {
    sum += 2;
    for (int k = 0; k < 2; ++k)
      for (int b = 0; b < n; ++b) {
        sum += 2;
        // Mask bit n - 1 stands for block 0. The sum starts at position 1 because the DC levels
        // were charged above.
        if (c->rec.ac_mask[k] & (1u << (n - 1 - b)))
          sum += level_sum(t, c->rec.levels[k] + 16 * b, 1, 16);
      }
  }
  // Once halved, this weighs the prediction mode at 2 x e bits, the same as the early return for
  // uncoded chroma; mode 0 has e = 1 and costs 2 bits.
  if (intra) sum += 4 * e;
  return sum >> 1;
}

// The source is packed, with rows of w samples; dst_stride counts samples too, and only the copied
// length is turned into bytes.
template <typename P>
void copy_block(P* dst, int32_t dst_stride, const P* src, int32_t w, int32_t h) {
  for (int r = 0; r < h; ++r) std::memcpy(dst + r * dst_stride, src + r * w, size_t(w) * sizeof(P));
}

// Commits the decision, so it must run after the last candidate. The toggles then select the kept
// records, except for I_PCM, whose reconstruction is the source itself.
template <typename P>
void write_back(MacroblockContext* ctx) {
  if (ctx->exact_rd) {
    // The next macroblock is priced from this state: the run grows over skipped macroblocks and
    // restarts at 0 after a coded one. The QP predictor moves only if this macroblock codes a QP
    // delta, since otherwise the next delta still refers to the earlier QP.
    ctx->skip_run = (ctx->mb_flags & kMbSkip) ? ctx->skip_run + 1 : 0;
    *ctx->cabac_start = *ctx->cabac_best;
    if (ctx->estimator != nullptr && entropy_codes_qp_delta(ctx->mb))
      ctx->estimator->qp_pred = ctx->qp;
  }
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  const bool pcm = (ctx->mb_flags & kMbIPcm) != 0;
  const P* luma = pcm ? s.src[0] : recon_of<P>(ctx->luma[ctx->luma_toggle].rec);
  const P* chroma[2] = {nullptr, nullptr};
  const int32_t cw = ctx->chroma_w, ch = ctx->chroma_h;
  if (cw != 0)
    for (int k = 0; k < 2; ++k)
      chroma[k] = pcm ? s.src[1 + k] : chroma_recon_of<P>(ctx->chroma[ctx->chroma_toggle].rec, k);
  // A field macroblock is written with twice the stride, to every second line of the plane.
  const int32_t fs = int32_t(ctx->mb_field);
  P* yplane = s.work_plane[0];
  if constexpr (sizeof(P) == 1) {
    if (ctx->aux_picture) yplane = s.alpha_work;
  }
  if (yplane != nullptr)
    copy_block(yplane + ctx->y * ctx->luma_stride + ctx->x, ctx->luma_stride << fs, luma, 16, 16);
  if (cw != 0)
    for (int k = 0; k < 2; ++k)
      if (s.work_plane[1 + k] != nullptr)
        copy_block(s.work_plane[1 + k] + ctx->cy * ctx->chroma_stride + ctx->cx,
                   ctx->chroma_stride << fs, chroma[k], cw, ch);

  // The neighbour lines below are kept for intra prediction, so they are not maintained when no
  // intra type is allowed.
  if (!(ctx->intra_type_mask & (kIntraAllow16x16 | kIntraAllow8x8 | kIntraAllow4x4))) return;
  const bool mbaff = ctx->mbaff != 0;
  const bool bottom = mbaff && (ctx->address & 1);
  const int32_t sb = bottom ? 1 : 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && cw == 0) break;
    const int32_t w = k == 0 ? 16 : cw, h = k == 0 ? 16 : ch;
    const P* rec = k == 0 ? luma : chroma[k - 1];
    const int32_t pos = (k == 0 ? ctx->luma_border + ctx->x : ctx->chroma_border + ctx->cx);
    P** cur = s.line_cursor[k];
    P* const* own = s.line[k];
    P* left = s.left_col[k];
    int32_t* corner = ctx->corner[k];
    // Field macroblock of a pair: each field has its own above line and corner. The corner is the
    // last above sample, read before the new bottom row is stored. The right column goes to
    // alternate entries of `left`: with h = 16 the top field fills 16, 18 .. 46 and the bottom
    // field 17, 19 .. 47.
    if (mbaff && fs) {
      corner[sb] = cur[sb][w - 1];
      cur[sb] += w;
      std::memcpy(own[sb] + pos, rec + (h - 1) * w, size_t(w) * sizeof(P));
      for (int i = 0; i < h; ++i) left[h + sb + 2 * i] = rec[i * w + w - 1];
      continue;
    }
    if (bottom) {
      corner[1] = corner[0];
      corner[0] = cur[0][-1];
      cur[1] += w;
      // The pair's last two frame lines are the last lines of its top and bottom fields, so rows h
      // - 2 and h - 1 go to separate lines.
      std::memcpy(own[0] + pos, rec + (h - 2) * w, size_t(w) * sizeof(P));
      std::memcpy(own[1] + pos, rec + (h - 1) * w, size_t(w) * sizeof(P));
    } else {
      // In a frame pair the row directly above is the bottom-field line, cur[1]. That line is then
      // overwritten with this macroblock's last row, which is the above row of the bottom
      // macroblock; cur[1] therefore advances only after the bottom one.
      corner[0] = (mbaff ? cur[1] : cur[0])[w - 1];
      if (mbaff) {
        // The above-left sample of the bottom frame macroblock: frame line h - 1 of the left
        // pair, before this macroblock's column replaces it.
        corner[1] = left[2 * h - 1];
        std::memcpy(cur[1], rec + (h - 1) * w, size_t(w) * sizeof(P));
      } else {
        std::memcpy(own[0] + pos, rec + (h - 1) * w, size_t(w) * sizeof(P));
      }
      cur[0] += w;
    }
    // Frame rows are stored consecutively, the top macroblock from h and the bottom one from 2h,
    // so the column reads in frame-line order whichever way the pair was coded.
    for (int i = 0; i < h; ++i) left[(h << sb) + i] = rec[i * w + w - 1];
  }
}

template <typename P>
void set_luma_pred(LumaCandidate* r, const LumaCandidate& from) {
  if constexpr (sizeof(P) == 1) {
    r->pred = from.pred;
  } else {
    r->pred_hbd = from.pred_hbd;
  }
}

// Expects the motion and the luma prediction in the work records. Chroma does not depend on the
// luma transform, so it is coded once and its cost is shared by the luma trials.
template <typename P>
void code_inter(MacroblockContext* ctx, int32_t direct) {
  const int32_t entry_best = ctx->best_cost;
  int32_t bc = 0, dc = 0;
  if (ctx->chroma_format != 0) {
    mocomp_chroma(ctx, (ctx->b_slice && direct) ? 1 : 0);
    MbChromaCandidate* c = mb_work_chroma(ctx);
    uint32_t r = 0;
    for (int k = 0; k < 2; ++k) {
      QuantParams* q = &ctx->quant[kQuantCb + k];
      q->table_index = 1;  // inter tables
      if constexpr (sizeof(P) == 1) {
        r |= (ctx->chroma_format == 1
                  ? g_tq_chroma420_fn
                  : (ctx->chroma_format == 2 ? g_tq_chroma422_fn : g_tq_chroma444_fn))
                 .load(std::memory_order_relaxed)(&c->rec, q, k);
      } else {
        r |= (ctx->chroma_format == 1
                  ? g_tq_chroma420_hbd_fn
                  : (ctx->chroma_format == 2 ? g_tq_chroma422_hbd_fn : g_tq_chroma444_hbd_fn))
                 .load(std::memory_order_relaxed)(&c->rec, q, k, ctx->max_c);
      }
    }
    // The result bits of both components are merged: bit 1 from either selects 32, which covers DC
    // and AC, and bit 0 alone selects 16, DC only.
    c->cbp = (r & 2u) ? 32u : ((r & 1u) ? 16u : 0u);
    chroma_cost<P>(ctx, &bc, &dc, 0);
  }
  // The prediction stays with the work record when a win turns the toggle.
  const LumaCandidate pred_holder = mb_work_luma(ctx)->rec;
  auto evaluate_luma = [&](uint32_t flags, uint32_t ratio) {
    evaluate<P>(ctx, flags, ratio, uint32_t(bc), uint32_t(dc));
    set_luma_pred<P>(&mb_work_luma(ctx)->rec, pred_holder);
  };
  const EncoderParams* p = ctx->params;
  // TransformType 0 tries the 4x4 transform alone, 1 adds the 8x8 one if the picture parameter set
  // permits it, and 2 or more leaves out the 4x4 trial. Neither is tried once the best cost is
  // down to six_lambda.
  if (p->TransformType >= 1 && ctx->pps->transform_8x8_mode_flag &&
      int64_t(ctx->six_lambda) < ctx->best_cost) {
    MbLumaCandidate* w = mb_work_luma(ctx);
    if constexpr (sizeof(P) == 1) {
      w->cbp =
          g_tq_inter8x8_fn.load(std::memory_order_relaxed)(&w->rec, &ctx->quant[kQuantLuma8x8]);
    } else {
      w->cbp = g_tq_inter8x8_hbd_fn.load(std::memory_order_relaxed)(
          &w->rec, &ctx->quant[kQuantLuma8x8], ctx->max_y);
    }
    // The transform flag is set only with coded luma. The flags are selected after the transform
    // because a direct candidate without any coefficients turns into a skip.
    const uint32_t flags =
        md_select_inter_flags(ctx, direct) | (w->cbp ? uint32_t(kMbTransform8x8) : 0u);
    evaluate_luma(flags, 16);
  }
  if (p->TransformType < 2 && int64_t(ctx->six_lambda) < ctx->best_cost) {
    MbLumaCandidate* w = mb_work_luma(ctx);
    if constexpr (sizeof(P) == 1) {
      w->cbp =
          g_tq_inter4x4_fn.load(std::memory_order_relaxed)(&w->rec, &ctx->quant[kQuantLuma4x4]);
    } else {
      w->cbp = g_tq_inter4x4_hbd_fn.load(std::memory_order_relaxed)(
          &w->rec, &ctx->quant[kQuantLuma4x4], ctx->max_y);
    }
    evaluate_luma(md_select_inter_flags(ctx, direct), 16);
  }
  // When the best record has luma coefficients, the same motion is also tried without a luma
  // residual. The reconstruction is then the prediction, 256 samples, and cbp must be cleared
  // before the flags are selected so that a skip can result.
  if (mb_best_luma(ctx)->cbp != 0) {
    MbLumaCandidate* w = mb_work_luma(ctx);
    w->cbp = 0;
    w->rec.dc_coded = 0;
    w->rec.ac_mask = 0;
    if constexpr (sizeof(P) == 1) {
      std::memcpy(w->rec.dst, w->rec.pred, 256);
    } else {
      std::memcpy(w->rec.dst_hbd, w->rec.pred_hbd, 512);
    }
    evaluate_luma(md_select_inter_flags(ctx, direct), 32);
  }
  // rdo_keep_best has already flipped the luma toggle for each win. Chroma and motion are flipped
  // once, at the end, because the trials above share those work records and an earlier flip would
  // point them at the wrong ones.
  if (ctx->best_cost < entry_best) {
    ctx->chroma_toggle ^= 1;
    ctx->motion_toggle ^= 1;
  }
}

}  // namespace

// Field mode a skipped pair takes over: from the left pair, else from the pair above, else frame.
// With 10 macroblocks per row, address 45 belongs to the pair at 44 and looks at 42, then at 24.
uint32_t md_infer_skip_field(MacroblockContext* ctx) {
  const uint32_t f = ctx->mb->flags;
  const int32_t top = int32_t(ctx->address & ~1u);
  if (f & kMbAvailA) return ctx->mb_info[top - 2].flags & kMbField;
  if (f & kMbAvailB) return ctx->mb_info[top - 2 * ctx->width_mbs].flags & kMbField;
  return 0;
}

uint32_t md_select_inter_flags(MacroblockContext* ctx, int32_t direct) {
  if (!direct) return mb_work_motion(ctx)->shape == kPartition8x8 ? kMbInter8x8 : kMbInter;
  bool coded = ((mb_work_chroma(ctx)->cbp & 0x30u) | (mb_work_luma(ctx)->cbp & 15u)) != 0;
  // If both macroblocks of a pair are skipped, its field mode is inferred and not coded. A bottom
  // macroblock after a skipped top one must therefore not become a skip when its mode differs from
  // the inferred one.
  if (ctx->mbaff && (ctx->address & 1) && (ctx->mb_info[ctx->address - 1].flags & kMbSkip) &&
      (ctx->mb->flags & kMbField) != md_infer_skip_field(ctx))
    coded = true;
  if (!coded) return kMbSkip;
  return ctx->b_slice ? kMbDirect16x16 : kMbInter;
}

void md_code_inter_candidate(MacroblockContext* ctx, int32_t direct) {
  code_inter<uint8_t>(ctx, direct);
}
void md_code_inter_candidate_hbd(MacroblockContext* ctx, int32_t direct) {
  code_inter<uint16_t>(ctx, direct);
}

int32_t rdo_evaluate_candidate(MacroblockContext* ctx, uint32_t flags, uint32_t ratio,
                               uint32_t chroma_bits, uint32_t chroma_dist) {
  return evaluate<uint8_t>(ctx, flags, ratio, chroma_bits, chroma_dist);
}
int32_t rdo_evaluate_candidate_hbd(MacroblockContext* ctx, uint32_t flags, uint32_t ratio,
                                   uint32_t chroma_bits, uint32_t chroma_dist) {
  return evaluate<uint16_t>(ctx, flags, ratio, chroma_bits, chroma_dist);
}

bool mb_levels_within_limit(MacroblockContext* ctx, uint32_t flags) {
  if (ctx->pps->entropy_coding_mode_flag || ctx->sps->profile_idc >= 100) return true;
  if (flags & (kMbSkip | kMbIPcm)) return true;
  const MbLumaCandidate* l = mb_work_luma(ctx);
  if ((flags & kMbIntra16x16) && over_limit(l->rec.dc_levels, 16)) return false;
  if ((l->cbp & 15u) && over_limit(l->rec.levels, 256)) return false;
  const int32_t f = ctx->chroma_format;
  if (f == 0) return true;
  const MbChromaCandidate* c = mb_work_chroma(ctx);
  // Number of 4x4 blocks per chroma component, hence n DC levels and 16 x n levels in all.
  const int32_t n = f == 1 ? 4 : (f == 2 ? 8 : 16);
  for (int k = 0; k < 2; ++k) {
    if ((c->cbp & 0x30u) && over_limit(c->rec.dc_levels[k], n)) return false;
    if ((c->cbp & 0x20u) && over_limit(c->rec.levels[k], 16 * n)) return false;
  }
  return true;
}

// Replaces the decision without comparing costs. The bits are the raw samples: 8-bit 4:2:0 gives
// 256 x 8 + 2 x 8 x 8 x 8 = 3072, with zero distortion.
void rdo_keep_pcm(MacroblockContext* ctx) {
  ctx->mb_flags = (ctx->mb_flags & ~uint32_t(kMbCandidateTypeMask)) | kMbIPcm;
  ctx->luma_toggle ^= 1;
  ctx->best_bits =
      256 * ctx->bit_depth_luma + 2 * ctx->chroma_w * ctx->chroma_h * ctx->bit_depth_chroma;
  ctx->best_dist = 0;
  ctx->best_cost = cost_saturate(int64_t(ctx->mode_lambda) * ctx->best_bits);
}

int32_t rdo_keep_best(MacroblockContext* ctx, uint32_t flags, uint32_t ratio, int32_t luma_bits,
                      int32_t luma_dist, int32_t chroma_bits_in, int32_t chroma_dist) {
  const int64_t bits = int64_t(luma_bits) + chroma_bits_in;
  const int64_t dist = int64_t(luma_dist) + chroma_dist;
  // The lambda is in 1/16 units, so the distortion is scaled by 16 to match.
  const int32_t j = cost_saturate(int64_t(ctx->mode_lambda) * bits + dist * 16);
  if (ctx->best_cost <= j) {
    // On a tie the earlier candidate stays. The result tells whether the loser came close: with
    // ratio 16, a best of 1000 against j = 1500 gives 1000 > 750 and returns 1, while j = 2100
    // returns 0. Ratio 32 returns 0 for any loser.
    return int64_t(ctx->best_cost) > (int64_t(j) * ratio) / 32 ? 1 : 0;
  }
  ctx->mb_flags = (ctx->mb_flags & ~uint32_t(kMbCandidateTypeMask)) | flags;
  ctx->luma_toggle ^= 1;
  ctx->best_cost = j;
  ctx->best_bits = cost_saturate(bits);
  ctx->best_dist = cost_saturate(dist);
  if (ctx->exact_rd) *ctx->cabac_best = *ctx->est;
  return 1;
}

// Runs the entropy estimator on the candidate as if it were final. The flags and the coefficient
// cursor are swapped for the trial and restored afterwards, so the real coefficient buffer is not
// advanced, and each CABAC trial starts again from cabac_start.
int32_t rdo_count_bits_exact(MacroblockContext* ctx, uint32_t flags) {
  const uint32_t saved_flags = ctx->mb_flags;
  int16_t* saved_cursor = ctx->coef_cursor;
  ctx->mb_flags = flags;
  ctx->coef_cursor = ctx->scratch_coefs;
  mb_store_info(ctx);
  if (ctx->hbd) {
    mb_collect_coefficients_hbd(ctx);
  } else {
    mb_collect_coefficients(ctx);
  }
  EntropyContext* e = ctx->estimator;
  e->mb = ctx->mb;
  e->coeff_cursor = ctx->scratch_coefs;
  int32_t bits;
  if (ctx->pps->entropy_coding_mode_flag) {
    *ctx->est = *ctx->cabac_start;
    bits = cabac_estimate_macroblock_bits(e);
  } else {
    e->skip_run = ctx->skip_run;
    bits = cavlc_estimate_macroblock_bits(e);
  }
  ctx->mb_flags = saved_flags;
  ctx->coef_cursor = saved_cursor;
  // At least one bit is charged, so the rate term does not vanish.
  return std::max(bits, 1);
}

// Works in half-bits: fixed charges for the type, then prediction modes or motion, then levels.
// `bound` is the cost already known without luma bits.
int32_t rdo_estimate_bits(MacroblockContext* ctx, uint32_t f, int32_t bound) {
  if (f & kMbSkip) return 1;
  const uint8_t* t = ctx->analysis->level_cost;
  const MbLumaCandidate* c = mb_work_luma(ctx);
  const LumaCandidate& r = c->rec;
  const bool i16 = (f & kMbIntra16x16) != 0;
  const bool intra = (f & kMbIntraMask) != 0;
  int32_t sum;
  if (i16) {
    sum = 4;
    if (r.dc_coded) sum += level_sum(t, r.dc_levels, 0, 16);
  } else {
    sum = 14;
  }
  if (ctx->inter_slice) {
    const bool b = ctx->b_slice != 0;
    if (intra) sum += b ? 12 : 6;
    sum += (f & kMbInter8x8) ? (b ? 24 : 12) : 2;
  } else {
    sum += i16 ? 8 : 2;
  }
  if ((f & kMbIntraNxN) && !i16) {
    const bool t8 = (f & kMbTransform8x8) != 0;
    int32_t differ = 0;
    if (t8) {
      for (int b = 0; b < 4; ++b) {
        // The four 8x8 blocks keep their modes at entries 0, 2, 8 and 10. A block costs 1 bit when
        // its two entries agree and 4 when they differ.
        const int k = 2 * (b & 1) + 8 * (b >> 1);
        if (c->intra_modes[k][0] != c->intra_modes[k][1]) ++differ;
      }
      sum += 8 + 6 * differ;
    } else {
      for (int k = 0; k < 16; ++k)
        if (c->intra_modes[k][0] != c->intra_modes[k][1]) ++differ;
      sum += 32 + 6 * differ;
    }
  }
  if (f & (kMbInter | kMbInter8x8)) {
    const MotionCandidate* m = mb_work_motion(ctx);
    // Each row gives the number of parts of a shape, then the first quadrant of each part, where
    // its vector is read.
    static const int32_t kParts[4][5] = {{1, 0}, {2, 0, 2}, {2, 0, 1}, {4, 0, 1, 2, 3}};
    const int32_t shape = (f & kMbInter8x8) ? 3 : int32_t(m->shape);
    const int32_t lists = ctx->b_slice ? 2 : 1;
    for (int l = 0; l < lists; ++l)
      for (int i = 0; i < kParts[shape][0]; ++i) {
        const int q = kParts[shape][1 + i];
        const MvRef& mv = m->mv[l][q];
        if (mv.ref_idx < 0) continue;
        // The reference index weighs double. Index 2 with a vector difference of (3, -1) adds 2 x
        // (2 x 3 + 5 + 3) = 28 half-bits, or 14 bits.
        sum += 2 * (2 * ref_len(mv.ref_idx) + se_len(mv.x - m->mvp[l][q].x) +
                    se_len(mv.y - m->mvp[l][q].y));
      }
  }
  // The header alone already loses, so the levels are not summed; the low figure returned still
  // makes rdo_keep_best reject the candidate.
  if (int64_t(ctx->best_cost) < int64_t(ctx->mode_lambda) * (sum >> 1) + bound) return sum >> 1;
  const bool t8 = (f & kMbTransform8x8) != 0;
  const bool cabac = ctx->pps->entropy_coding_mode_flag != 0;
  for (int b = 0; b < 4; ++b) {
    if (!(c->cbp & (1u << b))) continue;
    // Under CABAC an 8x8 block is one run of 64 levels. Otherwise it is priced per group of 16,
    // found at 64 x b + 16 x g for the 8x8 transform but in raster order for 4x4 blocks.
    if (t8 && cabac) {
      sum += 2 + level_sum(t, r.levels + 64 * b, 0, 64);
      continue;
    }
    const int32_t x0 = 2 * (b & 1), y0 = 2 * (b >> 1);
    for (int g = 0; g < 4; ++g) {
      const int32_t x = x0 + (g & 1), y = y0 + (g >> 1);
      sum += 2;
      if (!(r.ac_mask & (1u << (15 - (x + 4 * y))))) continue;
      if (t8) {
        sum += level_sum(t, r.levels + 64 * b + 16 * g, 0, 16);
      } else {
        // Intra 16x16 starts at position 1, since its DC levels were charged at the top.
        sum += level_sum(t, r.levels + 16 * (x + 4 * y), i16 ? 1 : 0, 16);
      }
    }
  }
  return sum >> 1;
}

int32_t rdo_estimate_chroma_bits_420(MacroblockContext* ctx, int32_t intra) {
  return chroma_bits(ctx, intra, 4);
}
int32_t rdo_estimate_chroma_bits_422(MacroblockContext* ctx, int32_t intra) {
  return chroma_bits(ctx, intra, 8);
}
int32_t rdo_estimate_chroma_bits_444(MacroblockContext* ctx, int32_t intra) {
  return chroma_bits(ctx, intra, 16);
}

// The format in these names selects nothing: the shared template reads ctx->chroma_format, and
// only the sample size differs between the plain and the _hbd forms.
void rdo_chroma_cost_420(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra) {
  chroma_cost<uint8_t>(ctx, bits, dist, intra);
}
void rdo_chroma_cost_422(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra) {
  chroma_cost<uint8_t>(ctx, bits, dist, intra);
}
void rdo_chroma_cost_444(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra) {
  chroma_cost<uint8_t>(ctx, bits, dist, intra);
}
void rdo_chroma_cost_420_hbd(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra) {
  chroma_cost<uint16_t>(ctx, bits, dist, intra);
}
void rdo_chroma_cost_422_hbd(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra) {
  chroma_cost<uint16_t>(ctx, bits, dist, intra);
}
void rdo_chroma_cost_444_hbd(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra) {
  chroma_cost<uint16_t>(ctx, bits, dist, intra);
}
void rdo_chroma_cost(MacroblockContext* ctx, int32_t* bits, int32_t* dist, int32_t intra) {
  if (ctx->hbd) {
    chroma_cost<uint16_t>(ctx, bits, dist, intra);
  } else {
    chroma_cost<uint8_t>(ctx, bits, dist, intra);
  }
}

void mb_write_back_recon(MacroblockContext* ctx) { write_back<uint8_t>(ctx); }
void mb_write_back_recon_hbd(MacroblockContext* ctx) { write_back<uint16_t>(ctx); }
