/*
 * Chooses how a macroblock is coded by trying candidates in a work record and keeping the cheapest
 * in a best record. One routine, compiled for 8-bit and 16-bit samples, first settles the field
 * flag, vector window and refresh band, then tries inter candidates, asks a gate whether intra is
 * worth trying, and falls back to I_PCM when nothing was kept. The luma, chroma and motion toggles
 * name the work records while it runs and are flipped at the end so that they name the chosen
 * ones. Gates compare the best cost so far with thresholds, so the order of the attempts affects
 * the result.
 */
#include "analysis/mode_decision.h"

#include <algorithm>
#include <cstring>

#include "analysis/analysis_context.h"
#include "analysis/candidate_eval.h"
#include "analysis/inter_partition.h"
#include "analysis/inter_state.h"
#include "analysis/intra_chroma.h"
#include "analysis/intra_luma.h"
#include "analysis/mb_mocomp.h"
#include "analysis/skip_direct.h"
#include "common/encoder_params.h"
#include "common/picture_records.h"
#include "kernels/mad.h"

// The window is the search range cut to where the block stays inside the picture plus its allowed
// border. With x = 0, a border of 32 and a range of 64, min_x is -32 and max_x stays 64 in a wide
// picture. A field macroblock halves the vertical range and gives up one sample on each side.
void md_set_mv_window(MacroblockContext* ctx) {
  MotionSearchContext& s = ctx->inter->search;
  const int32_t f = int32_t(ctx->mb_field);
  const int32_t R = ctx->params->SearchRange;
  const int32_t W = ctx->luma_width, H = ctx->luma_height;
  int32_t bx = ctx->luma_border, by = ctx->luma_border >> f;
  if (ctx->mbaff) by = 0;
  // Without vectors outside the picture both borders vanish, so a frame block at x = W - 16 gets
  // max_x = 0.
  if (!ctx->params->OutOfPicMVs) bx = by = 0;
  const int32_t x = ctx->x, y = int32_t(ctx->y_row);
  s.min_x = std::max(-R, f - x - bx);
  s.max_x = std::min(R, W + bx - 16 - x - f);
  s.min_y = std::max(-(R >> f), f - y - by);
  s.max_y = std::min(R >> f, (H >> f) + by - 16 - y - f);
  // A window left empty by the picture's edge keeps the vector nearest zero.
  if (s.max_x < s.min_x) s.min_x = s.max_x = std::clamp(0, s.max_x, s.min_x);
  // With crossed limits max_y is the lower bound of the clamp: limits 1 and -1 collapse to 0, and
  // limits 5 and 3 to 3.
  if (s.max_y < s.min_y) s.min_y = s.max_y = std::clamp(0, s.max_y, s.min_y);
}

// The band is counted in macroblock rows with its end excluded, so start 2 and one row cover y
// from 32 to 47. A field picture is measured by its own rows, while MBAFF field macroblocks use
// the frame position.
bool md_in_refresh_band(const MacroblockContext* ctx) {
  if (ctx->params->AIRMode == 0 || !ctx->reference_picture) return false;
  const AnalysisContext* a = ctx->analysis;
  const bool field_picture = ctx->mb_field && !ctx->mbaff;
  const int32_t yb = field_picture ? int32_t(ctx->y_row) : ctx->y;
  return a->air_band_start * 16 <= yb && yb < (a->air_band_start + a->air_band_rows) * 16;
}

namespace {

int32_t raw_chroma_samples(const MacroblockContext* ctx) { return ctx->chroma_w * ctx->chroma_h; }

// With no residual the reconstruction equals the prediction, so the prediction is copied to dst
// and the cbp, DC flags and masks are cleared. Stale masks would otherwise describe levels of an
// earlier candidate.
template <typename P>
void finish_skip(MacroblockContext* ctx) {
  if constexpr (sizeof(P) == 1) {
    mocomp_predict_skip(ctx);
  } else {
    mocomp_predict_skip_hbd(ctx);
  }
  MbLumaCandidate* l = mb_work_luma(ctx);
  l->cbp = 0;
  l->rec.dc_coded = 0;
  l->rec.ac_mask = 0;
  if constexpr (sizeof(P) == 1) {
    std::memcpy(l->rec.dst, ctx->s8.pred_scratch, 256);
  } else {
    std::memcpy(l->rec.dst_hbd, ctx->s16.pred_scratch, 512);
  }
  // The candidate type bits alone are replaced; other flags, such as field coding, stay as they
  // were.
  ctx->mb_flags = (ctx->mb_flags & ~uint32_t(kMbCandidateTypeMask)) | kMbSkip;
  if (ctx->chroma_format != 0) {
    // This call has to come before the copies below, because it sets the prediction pointers they
    // read. B slices ask for 8x8 blocks since their skip motion may differ between quadrants.
    mocomp_chroma(ctx, int32_t(ctx->b_slice));
    MbChromaCandidate* c = mb_work_chroma(ctx);
    c->cbp = 0;
    const size_t n = size_t(raw_chroma_samples(ctx));
    for (int k = 0; k < 2; ++k) {
      c->rec.dc_coded[k] = 0;
      c->rec.ac_mask[k] = 0;
      if constexpr (sizeof(P) == 1) {
        std::memcpy(c->rec.dst[k], c->rec.pred[k], n);
      } else {
        std::memcpy(c->rec.dst_hbd[k], c->rec.pred_hbd[k], 2 * n);
      }
    }
  }
  ctx->best_cost = ctx->best_bits = ctx->best_dist = 0;
  // The flips make the records just written the best ones. decide flips once more, so the toggles
  // end up naming them.
  ctx->luma_toggle ^= 1;
  ctx->chroma_toggle ^= 1;
  ctx->motion_toggle ^= 1;
}

// The first permitted type is taken without comparing costs, in the order 16x16, 8x8, 4x4. Later
// types are reached when 16x16 is off or its decision fails. Chroma is decided first and flipped
// separately at the end.
template <typename P>
void intra_only(MacroblockContext* ctx) {
  constexpr bool hbd = sizeof(P) == 2;
  intra_decide_chroma(ctx);
  const uint32_t m = ctx->intra_type_mask;
  if ((m & kIntraAllow16x16) && (hbd ? intra_decide_16x16_hbd(ctx) : intra_decide_16x16(ctx))) {
    rdo_keep_best(ctx, kMbIntra16x16, 32, 0, 0, 0, 0);
  } else if (m & kIntraAllow8x8) {
    if (hbd ? intra_decide_8x8_hbd(ctx) : intra_decide_8x8(ctx))
      rdo_keep_best(ctx, kMbIntraNxN | kMbTransform8x8, 32, 0, 0, 0, 0);
  } else if (m & kIntraAllow4x4) {
    if (hbd ? intra_decide_4x4_hbd(ctx) : intra_decide_4x4(ctx)) rdo_keep_best(ctx, kMbIntraNxN, 32, 0, 0, 0, 0);
  }
  ctx->chroma_toggle ^= 1;
}

// Returns 0 when intra is unlikely to beat the best inter candidate. The tests run from cheap to
// costly, and the kernel over the source samples comes last.
template <typename P>
int32_t gate_intra(MacroblockContext* ctx) {
  if ((ctx->intra_type_mask & 0xf00u) == 0) return 0;
  const CodingPicture* pic = ctx->slice != nullptr ? ctx->slice->picture : nullptr;
  // Intra slices, encoding without fast intra, and pictures judged to be fades skip the shortcuts
  // below.
  if (!ctx->inter_slice || !ctx->fast_intra || (pic != nullptr && pic->verdict == kVerdictFade)) return 1;
  const int32_t nc = raw_chroma_samples(ctx);
  // The size of the macroblock as raw samples: 8-bit with 8x8 chroma planes gives 2048 + 1024 =
  // 3072 bits. A best candidate larger than that makes intra worth trying.
  const int64_t raw = 256 * int64_t(ctx->bit_depth_luma) + 2 * int64_t(nc) * ctx->bit_depth_chroma;
  if (raw < ctx->best_bits) return 1;
  const bool coded = (mb_best_luma(ctx)->cbp & 15u) != 0 ||
                     (ctx->chroma_format != 0 && (mb_best_chroma(ctx)->cbp & 0x30u) != 0);
  // Nothing coded and distortion below half a unit per sample, 192 for 384 samples, is taken as
  // good enough.
  if (!coded && ctx->best_dist < (256 + 2 * nc) / 2) return 0;
  uint32_t a;
  if constexpr (sizeof(P) == 1) {
    a = g_mad.load(std::memory_order_relaxed)->slot[0](ctx->s8.src[0]);
  } else {
    a = g_mad_hbd.load(std::memory_order_relaxed)->slot[0](ctx->s16.src[0]);
  }
  // Signed 64-bit arithmetic lets a value under 2048 give a negative threshold instead of
  // wrapping. A value of 3000 lets intra run when the best cost exceeds 952 * 32 = 30464.
  return (int64_t(a) - 2048) * 32 < ctx->best_cost ? 1 : 0;
}

template <typename P>
void decide(MacroblockContext* ctx) {
  constexpr bool hbd = sizeof(P) == 2;
  MbInterState* st = ctx->inter;
  ctx->best_cost = ctx->best_bits = ctx->best_dist = kCostNotFound;
  ctx->best_me_cost = kCostNotFound;
  const bool inter = ctx->inter_slice != 0;
  // Takes back the Intra 16x16 permission the previous call may have added at its end. The
  // comparison leaves the mask alone if it was changed in between.
  if (st->intra_mask_raised) {
    if (ctx->intra_type_mask == (st->slice_intra_mask | kIntraAllow16x16)) ctx->intra_type_mask = st->slice_intra_mask;
    st->intra_mask_raised = 0;
  }
  const bool no_intra_type = (ctx->intra_type_mask & (kIntraAllow16x16 | kIntraAllow8x8 | kIntraAllow4x4)) == 0;
  const bool raise_mask = inter && no_intra_type && ctx->params->AIRMode != 0 && ctx->reference_picture;
  bool band = false;
  const SliceContext* slice = ctx->slice;
  if (inter && slice != nullptr && slice->skip_all && ctx->mbaff) {
    // A skipped pair takes the field flag a decoder infers for it.
    const uint32_t f = md_infer_skip_field(ctx);
    if (f != (ctx->mb_field ? uint32_t(kMbField) : 0u)) {
      // The neighbours and positions depend on the field flag, so the context is prepared again
      // before the window is set.
      ctx->mb_field = f ? 1u : 0u;
      mb_prepare(ctx, int32_t(ctx->address));
    }
  }
  if (inter) {
    md_set_mv_window(ctx);
    // P slices use list 0 alone; references left in list 1 would look like valid motion.
    if (!ctx->b_slice)
      for (MvRef& m : ctx->mb->mv[1]) m = MvRef{0, 0, -1, 0};
    me_set_reference(&st->search, ctx->qp, ctx->mb_field);
    // All-ones SADs mark partitions not searched, so the minimum over both lists in
    // md_gate_subpartitions ignores them.
    std::memset(st->part_sad, 0xff, sizeof st->part_sad);
    ctx->nb_cost_threshold = kCostNotFound;
    band = md_in_refresh_band(ctx);
  }
  if (slice != nullptr && slice->skip_all) {
    if (inter) {
      finish_skip<P>(ctx);
      ctx->mb->best_me_cost = kCostNotFound;
      ctx->mb->best_mv16[0][0] = ctx->mb->best_mv16[0][1] = 0;
      ctx->mb->best_mv16[1][0] = ctx->mb->best_mv16[1][1] = 0;
    } else {
      intra_only<P>(ctx);
    }
    // The skip path has flipped the toggles already, and this second flip makes them name the
    // finished records.
    ctx->luma_toggle ^= 1;
    ctx->chroma_toggle ^= 1;
    ctx->motion_toggle ^= 1;
    return;
  }
  // Saved because the band may widen the mask for this macroblock alone; it is restored after the
  // intra attempts.
  const uint32_t saved_mask = ctx->intra_type_mask;
  if (band) {
    // The band is coded intra; with every intra type off it is coded Intra 16x16.
    if ((ctx->intra_type_mask & (kIntraAllow16x16 | kIntraAllow8x8 | kIntraAllow4x4)) == 0)
      ctx->intra_type_mask |= kIntraAllow16x16;
    ctx->mb->best_me_cost = kCostNotFound;
    ctx->mb->best_mv16[0][0] = ctx->mb->best_mv16[0][1] = 0;
    ctx->mb->best_mv16[1][0] = ctx->mb->best_mv16[1][1] = 0;
  }
  auto code = [&](int32_t direct) {
    if (hbd) {
      md_code_inter_candidate_hbd(ctx, direct);
    } else {
      md_code_inter_candidate(ctx, direct);
    }
  };
  bool run_intra = true;
  if (inter && !band) {
    if (ctx->fast_inter) {
      // A negative result means there is nothing to code; otherwise the value itself tells the
      // coder whether the motion is direct.
      const int32_t r = hbd ? md_search_16x16_hbd(ctx) : md_search_16x16(ctx);
      if (r >= 0) code(r);
      // Smaller partitions are worth searching just when the best candidate still has luma
      // residual.
      if (ctx->subblock_mode > 0 && mb_best_luma(ctx)->cbp != 0 && ctx->best_cost < kCostNotFound) {
        if (md_gate_subpartitions(ctx) == 4 &&
            (hbd ? md_search_subpartitions_hbd(ctx, 4) : md_search_subpartitions(ctx, 4)))
          code(0);
      }
    } else {
      if (hbd ? md_try_direct_16x16_hbd(ctx) : md_try_direct_16x16(ctx)) code(1);
      // A direct candidate costing less than 4 * six_lambda ends the inter search before any
      // motion search.
      if (!(int64_t(4) * ctx->six_lambda > ctx->best_cost)) {
        if (md_search_16x16_l0(ctx) == 1) {
          if (hbd ? md_try_16x16_single_list_hbd(ctx, 0) : md_try_16x16_single_list(ctx, 0)) code(0);
          if (ctx->b_slice) {
            if (hbd ? md_try_16x16_single_list_hbd(ctx, 1) : md_try_16x16_single_list(ctx, 1)) code(0);
            if (hbd ? md_try_16x16_bipred_hbd(ctx) : md_try_16x16_bipred(ctx)) code(0);
          }
        }
        if (ctx->subblock_mode > 0 && int64_t(ctx->six_lambda) <= ctx->best_cost &&
            md_gate_subpartitions(ctx) == 4) {
          for (int32_t s : {int32_t(kPartition8x8), int32_t(kPartition8x16), int32_t(kPartition16x8)})
            if (hbd ? md_try_partition_hbd(ctx, s) : md_try_partition(ctx, s)) code(0);
        }
      }
    }
    // The cost is divided by 4 under Hadamard before it is stored; the not-found value is kept
    // apart so that it is not shifted into a plausible cost.
    ctx->mb->best_me_cost = ctx->best_me_cost >= kCostNotFound ? kCostNotFound
                                                               : ctx->best_me_cost >> (ctx->hadamard ? 2 : 0);
    run_intra = (hbd ? md_gate_intra_hbd(ctx) : md_gate_intra(ctx)) != 0;
  } else if (!band) {
    run_intra = (hbd ? md_gate_intra_hbd(ctx) : md_gate_intra(ctx)) != 0;
  }
  if (run_intra) {
    // Chroma is decided and costed once, and its bits and distortion are added to every luma type
    // evaluated below.
    int32_t bc = 0, dc = 0;
    if (ctx->chroma_format != 0) {
      intra_decide_chroma(ctx);
      rdo_chroma_cost(ctx, &bc, &dc, 1);
    }
    auto evaluate = [&](uint32_t flags, uint32_t ratio) {
      return hbd ? rdo_evaluate_candidate_hbd(ctx, flags, ratio, uint32_t(bc), uint32_t(dc))
                 : rdo_evaluate_candidate(ctx, flags, ratio, uint32_t(bc), uint32_t(dc));
    };
    // With chroma alone taking 40 bits, a best candidate under 80 bits ends the intra attempts;
    // the floor of 6 covers cheap or absent chroma.
    bool stop = ctx->fast_intra && ctx->best_bits < std::max(2 * bc, 6);
    if (!stop && (ctx->intra_type_mask & kIntraAllow16x16)) {
      // Starts at 1 so that a failed 16x16 decision cannot trigger the early stop that needs r ==
      // 0.
      int32_t r = 1;
      if (hbd ? intra_decide_16x16_hbd(ctx) : intra_decide_16x16(ctx)) r = evaluate(kMbIntra16x16, 24);
      const NeighbourDescriptor& a = ctx->nb_left[0];
      const NeighbourDescriptor& b = ctx->nb_above[0];
      if (ctx->fast_intra && r == 0 && a.available && b.available && a.mb != nullptr && b.mb != nullptr &&
          (a.mb->flags & 0x78u) && (b.mb->flags & 0x78u))
        stop = true;
    }
    // Called anew before each size, so an 8x8 winner without luma levels also rules out 4x4. The
    // best_bits test guards against reading a best record before one exists.
    auto nxn_skipped = [&]() {
      return ctx->fast_intra && ctx->best_bits != kCostNotFound && mb_best_luma(ctx)->cbp == 0;
    };
    if (!stop && (ctx->intra_type_mask & kIntraAllow8x8) && !nxn_skipped() &&
        (hbd ? intra_decide_8x8_hbd(ctx) : intra_decide_8x8(ctx)))
      evaluate(kMbIntraNxN | kMbTransform8x8, 32);
    if (!stop && (ctx->intra_type_mask & kIntraAllow4x4) && !nxn_skipped() &&
        (hbd ? intra_decide_4x4_hbd(ctx) : intra_decide_4x4(ctx)))
      evaluate(kMbIntraNxN, 32);
    // The single chroma decision becomes the best one just when an intra type won; otherwise the
    // inter chroma stays.
    if (ctx->mb_flags & kMbIntraMask) ctx->chroma_toggle ^= 1;
  }
  ctx->intra_type_mask = saved_mask;
  // In an inter slice with no intra type allowed, intra refresh leaves Intra 16x16 permitted
  // between calls, and the next call removes it.
  if (raise_mask) {
    st->slice_intra_mask = saved_mask;
    ctx->intra_type_mask = saved_mask | kIntraAllow16x16;
    st->intra_mask_raised = 1;
  }
  // No candidate was kept, so the macroblock is coded as raw samples, which needs no search.
  if (ctx->best_cost == kCostNotFound) rdo_keep_pcm(ctx);
  ctx->luma_toggle ^= 1;
  ctx->chroma_toggle ^= 1;
  ctx->motion_toggle ^= 1;
}

}  // namespace

void md_decide_macroblock(MacroblockContext* ctx) {
  if (ctx->hbd) {
    decide<uint16_t>(ctx);
  } else {
    decide<uint8_t>(ctx);
  }
}

void md_finish_skip(MacroblockContext* ctx) { finish_skip<uint8_t>(ctx); }
void md_finish_skip_hbd(MacroblockContext* ctx) { finish_skip<uint16_t>(ctx); }
void md_decide_intra_only(MacroblockContext* ctx) { intra_only<uint8_t>(ctx); }
void md_decide_intra_only_hbd(MacroblockContext* ctx) { intra_only<uint16_t>(ctx); }
int32_t md_gate_intra(MacroblockContext* ctx) { return gate_intra<uint8_t>(ctx); }
int32_t md_gate_intra_hbd(MacroblockContext* ctx) { return gate_intra<uint16_t>(ctx); }

// Returns 4 at once when the fast gate is off or the block touches the picture edge. The tests
// after that return 0 for a macroblock already cheap or evenly matched, and both fixed limits
// double in B slices.
int32_t md_gate_subpartitions(MacroblockContext* ctx) {
  const int32_t W = ctx->luma_width, H = ctx->luma_height;
  if (!ctx->fast_sbme || ctx->x < 1 || ctx->x > W - 17 || ctx->y < 2 || ctx->y > H - 17) return 4;
  const int32_t b = int32_t(ctx->b_slice);
  if (int64_t(ctx->best_cost) < (int64_t(ctx->six_lambda) * 16) << b) return 0;
  const PartitionSadRecord* p0 = ctx->inter->part_sad[0];
  const PartitionSadRecord* p1 = ctx->inter->part_sad[1];
  const uint32_t m16 = std::min(p0[kPartSad16x16].sad, p1[kPartSad16x16].sad);
  if (int64_t(m16) < int64_t(ctx->me_thresholds[0]) << b) return 0;
  uint32_t lo = 0xffffffffu, hi = 0;
  for (int k = 0; k < 4; ++k) {
    const uint32_t v = std::min(p0[kPartSad8x8 + k].sad, p1[kPartSad8x8 + k].sad);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Splitting helps when the quadrants match unequally. This stops when the worst is below 8/7 of
  // the best: with lo = 700, hi = 799 stops and hi = 800 goes on.
  if (uint64_t(hi) * 28 < uint64_t(lo) * 32) return 0;
  return 4;
}
