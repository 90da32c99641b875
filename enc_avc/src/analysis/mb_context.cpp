/*
 * Builds and maintains the working state used to code one macroblock at a time. Initialisation
 * allocates every buffer once; binding a slice then copies its switches, plane pointers and tables
 * into the context, setting a QP derives lambdas and quantiser pointers from them, and preparing a
 * macroblock computes its position and neighbours before copying and filtering its source samples.
 * The later stages read what the slice binding stored, so it must come first, and it also
 * invalidates the cached QP. Sample code is written once as templates over the sample type, and
 * the high bit depth flag selects the instance.
 */
#include "analysis/mb_context.h"

#include <algorithm>
#include <cstring>

#include "analysis/analysis_context.h"
#include "analysis/prefilters.h"
#include "common/aligned_alloc.h"
#include "common/cost.h"
#include "common/encoder_params.h"
#include "common/picture_records.h"
#include "kernels/copy.h"
#include "kernels/satd.h"

namespace {

// Table 8-15: QPc for qPI 30..51.
constexpr uint8_t kChromaQpAbove29[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                          36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// Failure only clears the flag and success leaves it alone, so a caller can chain many allocations
// and test the flag once at the end.
template <typename T>
T* alloc_samples(uint32_t count, bool* ok) {
  T* p = static_cast<T*>(mem_alloc_aligned(count * uint32_t(sizeof(T))));
  if (p == nullptr) *ok = false;
  return p;
}

// One of the two sets in a context is never allocated, so its pointers reach this function as
// null. Resetting the struct afterwards makes a repeated call see nulls too, and also drops the
// borrowed plane pointers, which are not freed here.
template <typename P>
void free_set(MbSampleSet<P>* s) {
  for (int k = 0; k < 3; ++k) {
    mem_free_aligned(s->src[k]);
    mem_free_aligned(s->left_col[k]);
    for (int j = 0; j < 2; ++j) mem_free_aligned(s->line[k][j]);
  }
  mem_free_aligned(s->pred_scratch);
  mem_free_aligned(s->chroma_trial);
  *s = MbSampleSet<P>{};
}

template <typename P>
void alloc_set(MacroblockContext* ctx, MbSampleSet<P>* s, bool* ok) {
  for (int k = 0; k < 3; ++k) {
    s->src[k] = alloc_samples<P>(256, ok);
    s->left_col[k] = alloc_samples<P>(48, ok);
    // reset_lines fills exactly max(stride, 64) samples of each line, so the size here and the
    // count there have to change together.
    const int32_t stride = k == 0 ? ctx->luma_stride : ctx->chroma_stride;
    for (int j = 0; j < 2; ++j)
      s->line[k][j] = alloc_samples<P>(uint32_t(std::max(stride, 64)), ok);
  }
  s->pred_scratch = alloc_samples<P>(2048, ok);
  s->chroma_trial = alloc_samples<P>(1024, ok);
}

// Runs after alloc_set, because each candidate's source pointer is copied from the sample set.
// Both candidates of a plane share that one source block and own only their destination and level
// buffers.
template <typename P>
void alloc_candidates(MacroblockContext* ctx, bool* ok) {
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  for (int t = 0; t < 2; ++t) {
    LumaCandidate& l = ctx->luma[t].rec;
    P* dst = alloc_samples<P>(256, ok);
    l.dc_levels = alloc_samples<int16_t>(16, ok);
    l.levels = alloc_samples<int16_t>(sizeof(P) == 1 ? 512 : 1024, ok);
    ChromaCandidate& c = ctx->chroma[t].rec;
    P* cdst[2] = {alloc_samples<P>(256, ok), alloc_samples<P>(256, ok)};
    for (int k = 0; k < 2; ++k) {
      c.dc_levels[k] = alloc_samples<int16_t>(16, ok);
      c.levels[k] = alloc_samples<int16_t>(sizeof(P) == 1 ? 512 : 1024, ok);
    }
    if constexpr (sizeof(P) == 1) {
      l.dst = dst;
      l.src = s.src[0];
      for (int k = 0; k < 2; ++k) {
        c.dst[k] = cdst[k];
        c.src[k] = s.src[1 + k];
      }
    } else {
      l.dst_hbd = dst;
      l.src_hbd = s.src[0];
      for (int k = 0; k < 2; ++k) {
        c.dst_hbd[k] = cdst[k];
        c.src_hbd[k] = s.src[1 + k];
      }
    }
  }
}

// Only the destination pointer matching the sample type was allocated; the other is still null
// from the initial clearing. The source pointers are left alone because they belong to the sample
// set, where free_set releases them.
void free_candidates(MacroblockContext* ctx) {
  for (int t = 0; t < 2; ++t) {
    LumaCandidate& l = ctx->luma[t].rec;
    mem_free_aligned(l.dst);
    mem_free_aligned(l.dst_hbd);
    mem_free_aligned(l.dc_levels);
    mem_free_aligned(l.levels);
    ChromaCandidate& c = ctx->chroma[t].rec;
    for (int k = 0; k < 2; ++k) {
      mem_free_aligned(c.dst[k]);
      mem_free_aligned(c.dst_hbd[k]);
      mem_free_aligned(c.dc_levels[k]);
      mem_free_aligned(c.levels[k]);
    }
    ctx->luma[t] = MbLumaCandidate{};
    ctx->chroma[t] = MbChromaCandidate{};
  }
}

// Clearing the whole context first gives every pointer a defined null, which the failure path
// depends on. It also means that a context still holding buffers has to be freed before it is
// initialised again, or those buffers are lost.
bool init_common(MacroblockContext* ctx, const AnalysisContext* analysis, bool hbd) {
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->analysis = analysis;
  ctx->params = analysis->params;
  ctx->sps = analysis->sps;
  ctx->pps = analysis->pps;
  ctx->hbd = hbd ? 1u : 0u;
  const PlaneGeometry* lg = analysis->luma_geometry;
  const PlaneGeometry* cg = analysis->chroma_geometry;
  const PlaneGeometry* mg = analysis->mb_geometry;
  ctx->luma_width = int32_t(lg->width);
  ctx->luma_height = int32_t(lg->height);
  ctx->luma_stride = int32_t(lg->stride);
  ctx->luma_border = int32_t(lg->border);
  ctx->chroma_width = int32_t(cg->width);
  ctx->chroma_height = int32_t(cg->height);
  ctx->chroma_stride = int32_t(cg->stride);
  ctx->chroma_border = int32_t(cg->border);
  ctx->width_mbs = int32_t(mg->width);
  ctx->height_mbs = int32_t(mg->height);
  ctx->bit_depth_luma = ctx->sps->bit_depth_luma_minus8 + 8;
  ctx->bit_depth_chroma = ctx->sps->bit_depth_chroma_minus8 + 8;
  // Largest sample value: 255 at 8 bits, 1023 at 10 bits.
  ctx->max_y = uint16_t((1 << ctx->bit_depth_luma) - 1);
  ctx->max_c = uint16_t((1 << ctx->bit_depth_chroma) - 1);
  // mb_set_qp clamps to 0..51, so -1 matches no real QP and the first call cannot take its early
  // return.
  ctx->qp = -1;

  bool ok = true;
  if (hbd) {
    alloc_set(ctx, &ctx->s16, &ok);
    alloc_candidates<uint16_t>(ctx, &ok);
  } else {
    alloc_set(ctx, &ctx->s8, &ok);
    alloc_candidates<uint8_t>(ctx, &ok);
  }
  // The count is in bytes, so high bit depth needs twice as many for the same number of two-byte
  // samples.
  for (int k = 0; k < 2; ++k) ctx->hpel_cache[k] = alloc_samples<uint8_t>(hbd ? 5632 : 2816, &ok);
  ctx->estimator = static_cast<EntropyContext*>(mem_alloc_aligned(sizeof(EntropyContext)));
  // One block holds three states: the running estimate, the start state and the best state. The
  // last two are pointers into it, so only est is ever freed.
  ctx->est = static_cast<MbEstimateState*>(mem_alloc_aligned(3 * sizeof(MbEstimateState)));
  ctx->scratch_coefs = alloc_samples<int16_t>(kMaxCoefficientsPerMb, &ok);
  ctx->sad_state = static_cast<Intra4x4SadState*>(mem_alloc_aligned(sizeof(Intra4x4SadState)));
  ctx->nxn_buffers = alloc_samples<uint8_t>(3 * 64 * 2, &ok);
  ctx->mc_scratch = alloc_samples<uint8_t>(1024, &ok);
  ctx->mc_rows = alloc_samples<uint8_t>(4096, &ok);
  // These three allocations bypass alloc_samples and its flag, so their results are tested by
  // hand.
  if (ctx->estimator == nullptr || ctx->est == nullptr || ctx->sad_state == nullptr) ok = false;
  if (ctx->est != nullptr) {
    ctx->cabac_start = ctx->est + 1;
    ctx->cabac_best = ctx->est + 2;
  }
  me_init_context(&ctx->search, me_encoder_search_mode(ctx->params->EnableME),
                  uint32_t(ctx->params->SearchRange), &analysis->mv_costs);
  ctx->search.geometry = lg;
  // A counting writer without a buffer.
  bs_create(&ctx->est_writer, 0);
  // A partly filled context can go through the normal release, since whatever failed or was not
  // allocated is null.
  if (!ok) {
    mb_free_context(ctx);
    return false;
  }
  ctx->valid = 1;
  return true;
}

// Fills a sample run with one value.
template <typename P>
void fill(P* p, int32_t n, int32_t v) {
  for (int32_t i = 0; i < n; ++i) p[i] = P(v);
}

// Gives the line and left column buffers a mid-grey start for each slice: 128 at 8 bits, 512 at 10
// bits. Chroma uses its own bit depth.
template <typename P>
void reset_lines(MacroblockContext* ctx) {
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  const int32_t mid_y = 1 << (ctx->bit_depth_luma - 1);
  const int32_t mid_c = 1 << (ctx->bit_depth_chroma - 1);
  for (int k = 0; k < 3; ++k) {
    const int32_t mid = k == 0 ? mid_y : mid_c;
    const int32_t stride = k == 0 ? ctx->luma_stride : ctx->chroma_stride;
    fill(s.left_col[k], 48, mid);
    for (int j = 0; j < 2; ++j) fill(s.line[k][j], std::max(stride, 64), mid);
    const int32_t border = k == 0 ? ctx->luma_border : ctx->chroma_border;
    // The cursor starts past the border, leaving that many samples addressable at negative offsets
    // from it.
    for (int j = 0; j < 2; ++j) s.line_cursor[k][j] = s.line[k][j] + border;
  }
  for (auto& c : ctx->corner) c[0] = c[1] = mid_y;
}

// Copies the macroblock into packed blocks, luma 16 samples wide and chroma chroma_w wide, so that
// later steps work on a private copy with a fixed stride. The position and chroma size fields must
// already be set.
template <typename P>
void load_source(MacroblockContext* ctx) {
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  const int32_t fs = int32_t(ctx->mb_field);
  const P* y_plane = s.in_plane[0];
  // An auxiliary picture is coded with its alpha plane in the place of luma; this applies to 8-bit
  // samples only.
  if constexpr (sizeof(P) == 1) {
    if (ctx->aux_picture) y_plane = s.alpha_in;
  }
  // The macroblock's first line in frame lines; field macroblocks step over the other field.
  const int32_t ls = ctx->luma_stride << fs;
  const P* src = y_plane + ctx->y * ctx->luma_stride + ctx->x;
  for (int r = 0; r < 16; ++r) std::memcpy(s.src[0] + 16 * r, src + r * ls, 16 * sizeof(P));
  // Monochrome and auxiliary pictures have no chroma, so the chroma planes must not be touched.
  if (ctx->chroma_w == 0) return;
  const int32_t cs = ctx->chroma_stride << fs;
  for (int k = 1; k < 3; ++k) {
    const P* c = s.in_plane[k] + ctx->cy * ctx->chroma_stride + ctx->cx;
    for (int r = 0; r < ctx->chroma_h; ++r)
      std::memcpy(s.src[k] + ctx->chroma_w * r, c + r * cs, size_t(ctx->chroma_w) * sizeof(P));
  }
}

// Source filters of the loaded macroblock: black clip, denoise and the grain measure.
template <typename P>
void prefilter(MacroblockContext* ctx) {
  const EncoderParams* p = ctx->params;
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  // Levels of 16 and below switch the clip off. All filters here change the copied block, not the
  // input picture.
  if (p->BlackLevel > 16) {
    if constexpr (sizeof(P) == 1) {
      mb_clip_black_level(s.src[0], s.src[1], s.src[2], p->BlackLevel);
    } else {
      mb_clip_black_level_hbd(s.src[0], s.src[1], s.src[2], p->BlackLevel);
    }
  }
  auto denoise = [&](P* b, int32_t stride, int32_t strength, uint16_t max) {
    if constexpr (sizeof(P) == 1) {
      (void)max;
      mb_denoise_8x8(b, stride, strength);
    } else {
      mb_denoise_8x8_hbd(b, stride, strength, max);
    }
  };
  // The four 8x8 luma blocks are addressed inside the 16-wide copy: block 3 starts at 128 + 8 =
  // 136, which is row 8, column 8.
  if (p->DenoiseStrengthY != 0)
    for (int b = 0; b < 4; ++b)
      denoise(s.src[0] + 128 * (b >> 1) + 8 * (b & 1), 16, p->DenoiseStrengthY, ctx->max_y);
  if (p->DenoiseStrengthC != 0 && ctx->chroma_w != 0) {
    for (int k = 1; k < 3; ++k) {
      // Chroma is split by format: 4:4:4 has four 8x8 blocks at stride 16, 4:2:0 has one at stride
      // 8, and 4:2:2 adds a second one 64 samples on, at row 8 of the 8-wide block.
      if (ctx->chroma_format == 3) {
        for (int b = 0; b < 4; ++b)
          denoise(s.src[k] + 128 * (b >> 1) + 8 * (b & 1), 16, p->DenoiseStrengthC, ctx->max_c);
      } else {
        denoise(s.src[k], 8, p->DenoiseStrengthC, ctx->max_c);
        if (ctx->chroma_format == 2) denoise(s.src[k] + 64, 8, p->DenoiseStrengthC, ctx->max_c);
      }
    }
  }
  // Zero stands for no grain term. The measure is taken after denoising, so it describes the
  // samples that will really be coded.
  ctx->grain = 0;
  if (p->FGOStrength >= 1) {
    int64_t sum = 0;
    for (int b = 0; b < 4; ++b) {
      const P* blk = s.src[0] + 128 * (b >> 1) + 8 * (b & 1);
      if constexpr (sizeof(P) == 1) {
        sum += mb_measure_dct_energy(blk, 1);
      } else {
        sum += mb_measure_dct_energy_hbd(blk, 1, ctx->max_y);
      }
    }
    // The product is formed in 64 bits before scaling and then saturated to the cost range. With
    // strength 2 and an energy sum of 320 the result is 640 / 64 = 10.
    ctx->grain = cost_saturate((int64_t(p->FGOStrength) * sum) / 64);
  }
}

void apply_prefilters(MacroblockContext* ctx) {
  if (ctx->hbd) {
    prefilter<uint16_t>(ctx);
  } else {
    prefilter<uint8_t>(ctx);
  }
}

}  // namespace

// Returns the chroma QP with the bit depth offset already added, so the result is never negative
// and callers can divide it by 6 directly. At 8 bits, QP 40 with offset 0 reads table entry 10 and
// gives 36; at 10 bits the same input gives 36 + 12 = 48. The lower clamp of -12 at 10 bits maps
// to 0.
int32_t mb_chroma_qp(int32_t qp, int32_t offset, int32_t bit_depth_chroma) {
  const int32_t qpi = std::clamp(qp + offset, -6 * (bit_depth_chroma - 8), 51);
  const int32_t qpc = qpi < 30 ? qpi : kChromaQpAbove29[qpi - 30];
  return qpc + 6 * (bit_depth_chroma - 8);
}

// The sample depth is fixed here for the life of the context: this entry allocates only the 8-bit
// set and its candidates, the next one only the 16-bit set.
bool mb_init_context(MacroblockContext* ctx, const AnalysisContext* analysis) {
  return init_common(ctx, analysis, false);
}

bool mb_init_context_hbd(MacroblockContext* ctx, const AnalysisContext* analysis) {
  return init_common(ctx, analysis, true);
}

// Also serves as the cleanup of a failed initialisation, so it must cope with any subset of
// buffers being present. Each pointer is nulled after its release, which keeps a second call from
// freeing the same block twice.
void mb_free_context(MacroblockContext* ctx) {
  free_set(&ctx->s8);
  free_set(&ctx->s16);
  free_candidates(ctx);
  for (auto& h : ctx->hpel_cache) {
    mem_free_aligned(h);
    h = nullptr;
  }
  mem_free_aligned(ctx->estimator);
  ctx->estimator = nullptr;
  mem_free_aligned(ctx->est);
  ctx->est = ctx->cabac_start = ctx->cabac_best = nullptr;
  mem_free_aligned(ctx->scratch_coefs);
  ctx->scratch_coefs = nullptr;
  mem_free_aligned(ctx->sad_state);
  ctx->sad_state = nullptr;
  mem_free_aligned(ctx->nxn_buffers);
  ctx->nxn_buffers = nullptr;
  mem_free_aligned(ctx->mc_scratch);
  ctx->mc_scratch = nullptr;
  mem_free_aligned(ctx->mc_rows);
  ctx->mc_rows = nullptr;
  bs_free(&ctx->est_writer);
  ctx->valid = 0;
}

// Has to run before mb_set_qp and mb_prepare for the slice, as both read fields stored here. A
// missing picture or view is accepted: the matching plane pointers then keep their earlier values.
void mb_bind_slice(MacroblockContext* ctx, SliceContext* slice) {
  const EncoderParams* p = ctx->params;
  ctx->slice = slice;
  ctx->quant_tables = slice->quant_tables;
  // Lambdas and rounding tables depend on the slice type and the slice's tables as well as on the
  // QP. Forgetting the old QP forces a recomputation even when the new slice uses the same one.
  ctx->qp = -1;
  CodingPicture* pic = slice->picture;
  PictureView* view = slice->view;
  const bool reference = pic != nullptr && (pic->flags & kPicReference) != 0;
  ctx->inter_slice = slice->slice_type != 2;
  ctx->b_slice = slice->slice_type == 1;
  // The sequence flag alone is not enough: a picture coded as a single field has no macroblock
  // pairs, so MBAFF is off for it.
  ctx->mbaff =
      uint32_t(ctx->sps->mb_adaptive_frame_field_flag != 0 && ctx->sps->frame_mbs_only_flag == 0 &&
               !(pic != nullptr && (pic->flags & (kPicTopField | kPicBottomField))));
  ctx->reference_picture = reference;
  ctx->aux_picture = slice->auxiliary;
  // Auxiliary pictures are treated as monochrome whatever the sequence says. The zero chroma sizes
  // that follow make load_source skip chroma, and the zero format makes mb_set_qp skip the chroma
  // quantisers.
  ctx->chroma_format = slice->auxiliary ? 0 : ctx->sps->chroma_format_idc;
  ctx->chroma_w = ctx->chroma_format == 0 ? 0 : (ctx->chroma_format == 3 ? 16 : 8);
  ctx->chroma_h = ctx->chroma_format == 0 ? 0 : (ctx->chroma_format == 1 ? 8 : 16);

  // Three-way setting: 0 is off, 2 is on only in pictures that are not used for reference, and
  // other values are on everywhere.
  auto sw = [&](int32_t v) { return uint32_t(v == 2 ? !reference : v != 0); };
  ctx->fast_intra = sw(p->FastIntraDecision);
  ctx->fast_inter = sw(p->FastInterDecision);
  ctx->fast_sbme = sw(p->FastSBME);
  ctx->fast_mrme = sw(p->FastMRME);
  ctx->hadamard = sw(p->HadamardTransform);
  // Here 2 has the opposite sense to the switches above: exact rates are used only in reference
  // pictures, while 3 uses them in all.
  ctx->exact_rd = uint32_t(p->RDOMode == 3 || (p->RDOMode == 2 && reference));
  ctx->chroma_metric = uint32_t(ctx->hadamard && ctx->chroma_format != 0);
  ctx->subpel_mode = uint32_t(p->SubPelMode);
  ctx->subblock_mode = uint32_t(p->SubBlockMode);

  const bool intra_pic = pic == nullptr || pic->type == kPictureI;
  // Only the allow bits are rebuilt; other bits of the mask survive from slice to slice.
  uint32_t mask = ctx->intra_type_mask & ~kIntraAllowMask;
  if (intra_pic) {
    if (p->EnableIntra_16x16 > 0) mask |= kIntraAllow16x16;
    if (p->EnableIntra_8x8 > 0) mask |= kIntraAllow8x8;
    if (p->EnableIntra_4x4 > 0) mask |= kIntraAllow4x4;
    if (p->EnableIntra_PCM > 0) mask |= kIntraAllowPcm;
  } else {
    if (p->EnableInter_16x16 > 0) mask |= kIntraAllow16x16;
    if (p->EnableInter_8x8 > 0) mask |= kIntraAllow8x8;
    if (p->EnableInter_4x4 > 0) mask |= kIntraAllow4x4;
    if (p->EnableInter_PCM > 0) mask |= kIntraAllowPcm;
  }
  // Intra 8x8 needs the 8x8 transform of the picture parameter set.
  if (!ctx->pps->transform_8x8_mode_flag) mask &= ~kIntraAllow8x8;
  ctx->intra_type_mask = mask;

  for (int k = 0; k < 4; ++k) ctx->wp_tables[k] = slice->wp_tables[k];
  // EnableME is a per-picture setting: a staged change takes effect with the next slice.
  me_set_mode(&ctx->search, me_encoder_search_mode(p->EnableME));
  ctx->search.geometry = ctx->analysis->luma_geometry;
  if (pic != nullptr) {
    ctx->mb_info = pic->mb_info;
    ctx->s8.in_plane[0] = pic->plane_y;
    ctx->s8.in_plane[1] = pic->plane_cb;
    ctx->s8.in_plane[2] = pic->plane_cr;
    ctx->s8.alpha_in = pic->plane_alpha;
    ctx->s16.in_plane[0] = pic->plane_y16;
    ctx->s16.in_plane[1] = pic->plane_cb16;
    ctx->s16.in_plane[2] = pic->plane_cr16;
  }
  if (view != nullptr) {
    ctx->motion_records = view->motion;
    ctx->s8.work_plane[0] = view->work_y;
    ctx->s8.work_plane[1] = view->work_cb;
    ctx->s8.work_plane[2] = view->work_cr;
    ctx->s8.alpha_work = view->work_alpha;
    ctx->s16.work_plane[0] = view->work_y16;
    ctx->s16.work_plane[1] = view->work_cb16;
    ctx->s16.work_plane[2] = view->work_cr16;
  }

  // Static part of the per-block neighbour descriptors.
  for (int k = 0; k < 16; ++k) {
    const uint8_t x = uint8_t(k & 3), y = uint8_t(k >> 2);
    // The & 3 wraps block coordinates into the neighbouring macroblock: for column 0, (0 - 1) & 3
    // is 3, its rightmost column. The record pointers stay null until
    // mb_set_neighbour_availability fills them for a real macroblock.
    ctx->nb_left[k] = {nullptr, 1, uint8_t((x - 1) & 3), y, 0};
    ctx->nb_above[k] = {nullptr, 1, x, uint8_t((y - 1) & 3), 0};
    ctx->nb_above_left[k] = {nullptr, 1, uint8_t((x - 1) & 3), uint8_t((y - 1) & 3), 0};
  }
  if (ctx->hbd) {
    reset_lines<uint16_t>(ctx);
  } else {
    reset_lines<uint8_t>(ctx);
  }

  // Estimation context for exact rates.
  EntropyContext* e = ctx->estimator;
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  e->params = p;
  entropy_bind_parameter_sets(e, ctx->sps, ctx->pps);
  e->slice_type = int32_t(slice->slice_type);
  e->qp_pred = slice->qp;
  bs_attach(&ctx->est_writer, nullptr);
  e->writer = &ctx->est_writer;
  e->width_mbs = ctx->width_mbs;
  e->self_available = 1;
  // The estimator works on the context's own CABAC state, so trial coding advances that state and
  // leaves the slice's real engine and contexts untouched.
  e->cabac_engine = &ctx->est->engine;
  e->cabac_contexts = ctx->est->states;
  e->cabac_residual_contexts = ctx->est->states + kCabacResidualContextBase;
  ctx->skip_run = 0;
  // A slice without CABAC state leaves the snapshots as they were. Otherwise the start and best
  // states both begin as copies of the slice's current state.
  if (slice->cabac_engine != nullptr && slice->cabac_contexts != nullptr) {
    ctx->cabac_start->engine = *slice->cabac_engine;
    std::memcpy(ctx->cabac_start->states, slice->cabac_contexts, kCabacContextCount);
    *ctx->cabac_best = *ctx->cabac_start;
  }
}

// Recomputes everything that depends on the QP and returns at once when it is unchanged, so
// calling it for each macroblock is cheap. Any other input of these formulas that changes must
// therefore reset ctx->qp to -1, as mb_bind_slice does.
void mb_set_qp(MacroblockContext* ctx, int32_t qp_in) {
  const EncoderParams* p = ctx->params;
  const int32_t qp = p->LosslessCompression ? 0 : std::clamp(qp_in, 0, 51);
  if (qp == ctx->qp) return;
  ctx->qp = qp;
  // QPs 0 to 12 share the first table entry, and QP 51 reads entry 39.
  const int32_t i = std::max(qp - 12, 0);
  ctx->motion_lambda = uint32_t(g_motion_lambda[i]);
  const uint32_t l = ctx->hadamard ? SatdLambdaTable[i] : ctx->motion_lambda;
  // The switch is 0 or 1, so the lambda is doubled for SATD and unchanged for SAD.
  ctx->metric_lambda = l << ctx->hadamard;
  // Each further threshold shrinks by about a third with fast_sbme and by half without it.
  // Starting from 256, the three steps are 256, 170, 112 or 256, 128, 64.
  auto r = [&](uint32_t v) { return ctx->fast_sbme ? (v * 170u) >> 8 : v >> 1; };
  const uint32_t m = 64u * ctx->motion_lambda;
  ctx->me_thresholds[0] = m;
  ctx->me_thresholds[1] = r(m);
  ctx->me_thresholds[2] = r(r(m));
  // The cap keeps large lambdas from loosening the test without limit: with l = 4 the product 256
  // becomes 200, followed by 132 and 87, or by 100 and 50.
  const uint32_t n = std::min(64u * l, 200u);
  ctx->metric_thresholds[0] = n;
  ctx->metric_thresholds[1] = r(n);
  ctx->metric_thresholds[2] = r(r(n));
  if (p->LosslessCompression) {
    ctx->mode_lambda = 1;
  } else {
    int32_t lam = ctx->analysis->mode_lambda[qp];
    const bool i_slice = !ctx->inter_slice;
    const bool p_slice = ctx->inter_slice && !ctx->b_slice;
    if ((i_slice && p->MaxIntraPeriod != 1) || (p_slice && p->BFramesCount > 0))
      lam = (2 * lam) / 3;
    ctx->mode_lambda = uint32_t(lam);
  }
  ctx->six_lambda = 6 * ctx->mode_lambda;

  const QuantTables* t = ctx->quant_tables;
  const int32_t cabac = ctx->pps->entropy_coding_mode_flag;
  const int32_t intra_set = ctx->inter_slice ? QUANT_ROUND_INTRA_PB : QUANT_ROUND_INTRA_I;
  const int32_t inter_set = ctx->b_slice ? QUANT_ROUND_INTER_B : QUANT_ROUND_INTER_P;
  // The bit depth offset goes in before the split into quotient and remainder. QP 28 gives 28 at 8
  // bits (per 4, rem 4) and 40 at 10 bits (per 6, rem 4).
  const int32_t qpy = qp + 6 * (ctx->bit_depth_luma - 8);
  const int32_t per = qpy / 6, rem = qpy % 6;
  for (int kind = 0; kind < 2; ++kind) {
    QuantParams& q = ctx->quant[kind];
    const bool b8 = kind == kQuantLuma8x8;
    const int32_t n = b8 ? kQuant8x8Entries : kQuant4x4Entries;
    const int32_t nr = b8 ? 64 : 16;
    q.qp_per = per;
    q.cabac = cabac;
    q.table_index = int32_t(ctx->inter_slice);
    for (int j = 0; j < 2; ++j) {
      // Scaling tables repeat every 6 QP steps, so the remainder selects one run of n entries and
      // the quotient is kept in qp_per for the shift. The rounding tables are indexed by the
      // quotient instead.
      q.quant[j] = (b8 ? t->quant8x8[j] : t->quant4x4[0][j]) + rem * n;
      q.dequant[j] = (b8 ? t->dequant8x8[j] : t->dequant4x4[0][j]) + rem * n;
    }
    const int32_t rk = b8 ? QUANT_Y8x8 : QUANT_Y4x4;
    q.rounding[0] = t->rounding[rk][intra_set] + per * nr;
    q.rounding[1] = t->rounding[rk][inter_set] + per * nr;
  }
  // Without chroma the Cb and Cr entries are not updated and hold no meaning for this QP.
  if (ctx->chroma_format == 0) return;
  const int32_t offsets[2] = {ctx->pps->chroma_qp_index_offset,
                              ctx->pps->second_chroma_qp_index_offset};
  for (int c = 0; c < 2; ++c) {
    QuantParams& q = ctx->quant[kQuantCb + c];
    const int32_t qpc = mb_chroma_qp(qp, offsets[c], ctx->bit_depth_chroma);
    const int32_t cper = qpc / 6, crem = qpc % 6;
    // The chroma DC of 4:2:2 is quantised at a QP 3 higher than its AC, so it needs its own split.
    // For qpc 36 the AC uses per 6, rem 0 and the DC per 6, rem 3.
    const int32_t dper = (qpc + 3) / 6, drem = (qpc + 3) % 6;
    const int32_t rk = c == 0 ? QUANT_CB : QUANT_CR;
    q.qp_per = cper;
    q.cabac = cabac;
    q.table_index = int32_t(ctx->inter_slice);
    q.qp_per_dc422 = dper;
    for (int j = 0; j < 2; ++j) {
      q.quant[j] = t->quant4x4[1 + c][j] + crem * kQuant4x4Entries;
      q.dequant[j] = t->dequant4x4[1 + c][j] + crem * kQuant4x4Entries;
      q.quant_dc422[j] = t->quant4x4[1 + c][j] + drem * kQuant4x4Entries;
      q.dequant_dc422[j] = t->dequant4x4[1 + c][j] + drem * kQuant4x4Entries;
    }
    q.rounding[0] = t->rounding[rk][intra_set] + cper * 16;
    q.rounding[1] = t->rounding[rk][inter_set] + cper * 16;
    q.rounding_dc422[0] = t->rounding[rk][intra_set] + dper * 16;
    q.rounding_dc422[1] = t->rounding[rk][inter_set] + dper * 16;
  }
}

namespace {

bool is_field(const MacroblockInfo* m) { return (m->flags & kMbField) != 0; }

}  // namespace

// Maps a sample position relative to the current macroblock, such as (-1, 4) or (16, -1), to the
// macroblock and 4x4 block that hold it. It serves plain pictures as well as MBAFF frames.
// Availability is read from the current record's flags, so those bits must be set beforehand.
void mb_derive_mbaff_neighbours(MacroblockContext* ctx, NeighbourDescriptor* d, int32_t xn,
                                int32_t yn) {
  MacroblockInfo* cur = ctx->mb;
  const int32_t a = int32_t(ctx->address);
  const uint32_t f = cur->flags;
  *d = NeighbourDescriptor{nullptr, 0, 0, 0, 0};
  int32_t n = -1;  // neighbour address
  bool avail = false;
  // The row is kept unless the current macroblock and the neighbouring pair differ in frame or
  // field mode.
  int32_t ym = yn;
  const int32_t w = ctx->width_mbs;
  if (!ctx->mbaff) {
    if (xn >= 0 && xn < 16 && yn >= 0 && yn < 16) {
      n = a;
      avail = true;
    } else if (xn < 0 && yn < 0) {
      n = a - w - 1;
      avail = (f & kMbAvailD) != 0;
    } else if (xn < 0 && yn < 16) {
      n = a - 1;
      avail = (f & kMbAvailA) != 0;
    } else if (xn < 16 && yn < 0) {
      n = a - w;
      avail = (f & kMbAvailB) != 0;
    } else if (yn < 0) {
      n = a - w + 1;
      avail = (f & kMbAvailC) != 0;
    }
    // The record at the neighbouring position whenever it lies inside the picture.
    const int32_t col = a % w;
    // An unavailable neighbour, for example one in another slice, still gets its record here. The
    // column tests stop the address from wrapping to the far end of an adjacent row, and a
    // position outside the picture leaves the pointer null.
    if (n >= 0 && !(xn < 0 && col == 0) && !(xn >= 16 && col == w - 1)) d->mb = ctx->mb_info + n;
    if (!avail) {
      d->available = 0;
      d->x4 = uint8_t(((xn + 16) & 15) >> 2);
      d->y4 = uint8_t(((yn + 16) & 15) >> 2);
      return;
    }
  } else {
    // Addresses run through pairs, top macroblock even and bottom odd. With 10 macroblocks per row
    // and address 45, the pair starts at 44, and the pairs A, B, C and D start at 42, 24, 26 and
    // 22.
    const int32_t top = a & ~1;
    const bool cf = !(f & kMbField);  // current macroblock is a frame macroblock
    const bool is_top = (a & 1) == 0;
    const int32_t pa = top - 2, pb = top - 2 * w, pc = pb + 2, pd = pb - 2;
    const bool aa = (f & kMbAvailA) != 0, ab = (f & kMbAvailB) != 0;
    const bool ac = (f & kMbAvailC) != 0, ad = (f & kMbAvailD) != 0;
    const int32_t maxh = 16;
    auto frame_pair = [&](int32_t pair) { return !is_field(ctx->mb_info + pair); };
    if (xn >= 0 && xn < 16 && yn >= 0 && yn < 16) {
      n = a;
      avail = true;
    } else if (xn < 0 && yn < 0) {
      if (cf) {
        if (is_top) {
          avail = ad;
          if (avail) n = pd + 1;
        } else {
          // For the bottom frame macroblock the corner sample lies beside its own pair, so it
          // comes from pair A, not D. If that pair is field coded, row -1 becomes (-1 + 16) >> 1 =
          // 7 of its top field macroblock.
          avail = aa;
          if (avail) {
            n = pa;
            if (!frame_pair(pa)) ym = (yn + maxh) >> 1;
          }
        }
      } else {
        avail = ad;
        if (avail) {
          if (is_top) {
            // A top field macroblock needs the last line of its own parity. In a frame pair that
            // is row 14 of the bottom macroblock, reached by doubling -1 to -2, which wraps to 14;
            // in a field pair it is row 15 of the top field macroblock.
            if (frame_pair(pd)) {
              n = pd + 1;
              ym = 2 * yn;
            } else {
              n = pd;
            }
          } else {
            n = pd + 1;
          }
        }
      }
    } else if (xn < 0 && yn < 16) {
      avail = aa;
      if (avail) {
        const bool af = frame_pair(pa);
        // Frame rows beside a field pair alternate between its two macroblocks. Row 5 of the top
        // macroblock maps to the bottom field, row 2; row 5 of the bottom macroblock maps to the
        // bottom field, row (5 + 16) >> 1 = 10.
        if (cf) {
          if (is_top) {
            if (af) {
              n = pa;
            } else {
              n = pa + (yn & 1);
              ym = yn >> 1;
            }
          } else {
            if (af) {
              n = pa + 1;
            } else {
              n = pa + (yn & 1);
              ym = (yn + maxh) >> 1;
            }
          }
        } else {
          // Field rows beside a frame pair cover every second line of the pair. In the top field
          // macroblock, row 3 maps to row 6 of the upper neighbour and row 10 to row 4 of the
          // lower one; the bottom field macroblock reads one line further down.
          if (is_top) {
            if (af) {
              if (yn < maxh / 2) {
                n = pa;
                ym = yn << 1;
              } else {
                n = pa + 1;
                ym = (yn << 1) - maxh;
              }
            } else {
              n = pa;
            }
          } else {
            if (af) {
              if (yn < maxh / 2) {
                n = pa;
                ym = (yn << 1) + 1;
              } else {
                n = pa + 1;
                ym = (yn << 1) + 1 - maxh;
              }
            } else {
              n = pa + 1;
            }
          }
        }
      }
    } else if (xn < 16 && yn < 0) {
      if (cf) {
        if (is_top) {
          avail = ab;
          if (avail) n = pb + 1;
        } else {
          // The macroblock above is the top one of the same pair, which is already coded and in
          // the same slice, so no flag is consulted.
          avail = true;
          n = a - 1;
        }
      } else {
        avail = ab;
        if (avail) {
          if (is_top) {
            if (frame_pair(pb)) {
              n = pb + 1;
              ym = 2 * yn;
            } else {
              n = pb;
            }
          } else {
            n = pb + 1;
          }
        }
      }
    } else if (yn < 0) {
      // A bottom frame macroblock has no above-right neighbour: that position falls in the pair to
      // the right, which is coded later. The availability simply stays false.
      if (cf) {
        if (is_top) {
          avail = ac;
          if (avail) n = pc + 1;
        }
      } else {
        avail = ac;
        if (avail) {
          if (is_top) {
            if (frame_pair(pc)) {
              n = pc + 1;
              ym = 2 * yn;
            } else {
              n = pc;
            }
          } else {
            n = pc + 1;
          }
        }
      }
    }
    if (!avail) {
      d->available = 0;
      return;
    }
    d->mb = ctx->mb_info + n;
  }
  MacroblockInfo* m = ctx->mb_info + n;
  d->mb = m;
  d->available = 1;
  // Adding 16 before masking wraps positions outside the block: -1 becomes 15 and so block column
  // 3, while 16 becomes column 0.
  d->x4 = uint8_t(((xn + 16) & 15) >> 2);
  d->y4 = uint8_t(((ym + 16) & 15) >> 2);
  // Blocks inside the current macroblock get 0 because its type is still undecided, so a user of
  // this field has to recognise the current macroblock by itself.
  d->intra = uint8_t(m != cur && (m->flags & kMbIntraMask) != 0);
}

// Works in two stages: first the availability bits are written to the current record, then the
// derivation reads them to build the descriptors. Swapping the stages would derive neighbours from
// missing bits.
void mb_set_neighbour_availability(MacroblockContext* ctx) {
  MacroblockInfo* cur = ctx->mb;
  const int32_t a = int32_t(ctx->address);
  const int32_t w = ctx->width_mbs;
  int32_t na, nb, nc, nd;
  if (!ctx->mbaff) {
    na = a - 1;
    nb = a - w;
    nc = nb + 1;
    nd = nb - 1;
  } else {
    const int32_t t = a & ~1;
    na = t - 2;
    nb = t - 2 * w;
    nc = nb + 2;
    nd = nb - 2;
  }
  const uint32_t slice_bits = cur->flags >> 16;
  // Macroblocks before the slice's first one belong to other slices, which may be coding at the
  // same time: their records are not read.
  const int32_t first = ctx->slice != nullptr ? std::max(ctx->slice->first_mb, 0) : 0;
  auto same = [&](int32_t n) {
    // The address test comes first and short-circuits, so negative addresses never index the
    // record array.
    return n >= first && (ctx->mb_info[n].flags >> 16) == slice_bits;
  };
  uint32_t bits = 0;
  // The picture edge needs its own test, since the address before the first column belongs to the
  // end of the previous row and may well be in the same slice.
  if (ctx->x > 0 && same(na)) bits |= kMbAvailA;
  if (same(nb)) bits |= kMbAvailB;
  if (ctx->x < ctx->luma_width - 16 && same(nc)) bits |= kMbAvailC;
  if (ctx->x > 0 && same(nd)) bits |= kMbAvailD;
  // Bits are only added, never cleared, so this depends on mb_prepare having rewritten the flags
  // for this macroblock.
  cur->flags |= bits;
  ctx->mb_flags = cur->flags | kMbIntra16x16;

  NeighbourDescriptor left[4], above, above_left, above_right;
  for (int r = 0; r < 4; ++r) mb_derive_mbaff_neighbours(ctx, &left[r], -1, 4 * r);
  mb_derive_mbaff_neighbours(ctx, &above_left, -1, -1);
  mb_derive_mbaff_neighbours(ctx, &above, 0, -1);
  mb_derive_mbaff_neighbours(ctx, &above_right, 16, -1);
  ctx->nb_above_right = above_right;

  // Constrained intra prediction reads the intra state of every macroblock that holds a left
  // sample: in MBAFF frames with different frame/field modes both macroblocks of the left pair
  // may contribute to one 4x4 row.
  ctx->left_intra_rows = 0;
  ctx->left_pair_field = 0;
  if (left[0].available) {
    if (ctx->mbaff) {
      const int32_t pa = (a & ~1) - 2;
      const bool lf = is_field(ctx->mb_info + pa);
      ctx->left_pair_field = lf;
      const bool cf = !(cur->flags & kMbField);
      const bool i0 = (ctx->mb_info[pa].flags & kMbIntraMask) != 0;
      const bool i1 = (ctx->mb_info[pa + 1].flags & kMbIntraMask) != 0;
      for (int r = 0; r < 4; ++r) {
        bool ok;
        // With equal modes each 4x4 row lies in a single neighbour, so its own descriptor already
        // holds the answer.
        if (cf == !lf) {
          ok = left[r].intra != 0;
        } else if (cf) {
          ok = i0 && i1;  // frame rows alternate between the two fields of the left pair
        } else {
          ok = r < 2 ? i0 : i1;  // field rows 0..7 in the top, 8..15 in the bottom macroblock
        }
        if (ok) ctx->left_intra_rows |= 1u << r;
      }
    } else {
      for (int r = 0; r < 4; ++r)
        if (left[r].intra) ctx->left_intra_rows |= 1u << r;
    }
  }

  // Raster order matters, because the above-left entries reuse descriptors of blocks handled
  // earlier in this loop.
  for (int k = 0; k < 16; ++k) {
    const int x = k & 3, y = k >> 2;
    NeighbourDescriptor& l = ctx->nb_left[k];
    NeighbourDescriptor& u = ctx->nb_above[k];
    NeighbourDescriptor& ul = ctx->nb_above_left[k];
    if (x > 0) {
      l = {cur, 1, uint8_t(x - 1), uint8_t(y), 0};
    } else {
      l = left[y];
    }
    if (y > 0) {
      u = {cur, 1, uint8_t(x), uint8_t(y - 1), 0};
    } else {
      // The position was derived at column 0 only; the macroblock is the same along the whole top
      // edge, so just the block column is replaced.
      u = above;
      u.x4 = uint8_t(x);
    }
    if (x > 0 && y > 0) {
      ul = {cur, 1, uint8_t(x - 1), uint8_t(y - 1), 0};
    } else if (y == 0) {
      // Along the top edge the above-left block is the one above the previous block, which entry k
      // - 1 already describes. Down the left edge it is the left neighbour one block row higher,
      // entry k - 4.
      ul = x == 0 ? above_left : ctx->nb_above[k - 1];
      if (x > 0) ul.x4 = uint8_t(x - 1);
    } else {
      ul = ctx->nb_left[k - 4];
    }
  }
  cur->left_nb = ctx->nb_left[0];
  cur->top_nb = ctx->nb_above[0];
}

// Makes the given address the current macroblock. The order is fixed: flags are reset before
// neighbours add their bits, the position is known before neighbours and samples are fetched, and
// the filters run last on the loaded copy. mb_field must be chosen before the call.
void mb_prepare(MacroblockContext* ctx, int32_t address) {
  ctx->address = uint32_t(address);
  ctx->mb = ctx->mb_info + address;
  ctx->motion_record = ctx->motion_records != nullptr ? ctx->motion_records + address : nullptr;
  MacroblockInfo* mb = ctx->mb;
  const uint32_t slice_no = ctx->slice != nullptr ? uint32_t(ctx->slice->index) : 0u;
  // Plain assignment, which discards the type and availability bits left from an earlier use of
  // this record.
  mb->flags = (slice_no << kMbSliceShift) | (ctx->mb_field ? kMbField : 0u);
  for (QuantParams& q : ctx->quant) q.field_scan = int32_t(ctx->mb_field);
  // The metric must match the lambda picked in mb_set_qp, which tests the same switch.
  if (ctx->hadamard) {
    ctx->metric_fn = g_satd.load(std::memory_order_relaxed);
    ctx->metric_fn_hbd = g_satd_hbd.load(std::memory_order_relaxed);
  } else {
    ctx->metric_fn = g_sad.load(std::memory_order_relaxed);
    ctx->metric_fn_hbd = g_sad_hbd.load(std::memory_order_relaxed);
  }

  const int32_t w = ctx->width_mbs;
  const int32_t fs = int32_t(ctx->mb_field);
  const int32_t crows = ctx->chroma_format == 1 ? 8 : 16;
  if (!ctx->mbaff) {
    const int32_t col = address % w, row = address / w;
    ctx->x = 16 * col;
    // y counts frame lines and y_row counts lines within the field. In a field picture, macroblock
    // row 3 has y = 96 and y_row = 48.
    ctx->y = 16 * row * (1 + fs);
    ctx->y_row = uint32_t(ctx->y >> fs);
    ctx->cy = crows * row * (1 + fs);
    ctx->cy_row = uint32_t(ctx->cy >> fs);
    ctx->bottom_parity = 0;
    if (ctx->slice != nullptr && ctx->slice->picture != nullptr &&
        (ctx->slice->picture->flags & kPicBottomField))
      ctx->bottom_parity = 2;
  } else {
    const int32_t pair = address / 2, col = pair % w, prow = pair / w;
    const bool bottom = (address & 1) != 0;
    ctx->x = 16 * col;
    // In a pair the bottom macroblock starts 16 lines down in frame mode but only one line down in
    // field mode. For pair row 2 that gives y = 80 or y = 65; the field case has y_row = 32, the
    // same as its top partner.
    ctx->y = 32 * prow + (bottom ? (fs ? 1 : 16) : 0);
    ctx->y_row = uint32_t(ctx->y >> fs);
    ctx->cy = 2 * crows * prow + (bottom ? (fs ? 1 : crows) : 0);
    ctx->cy_row = uint32_t(ctx->cy >> fs);
    ctx->bottom_parity = (bottom && fs) ? 2u : 0u;
  }
  ctx->cx = ctx->chroma_format == 3 ? ctx->x : ctx->x / 2;
  mb->pos_x = uint16_t(ctx->x);
  mb->pos_y = uint16_t(ctx->y);
  mb->pos_cx = uint16_t(ctx->cx);
  mb->pos_cy = uint16_t(ctx->cy);
  mb->aux_plane = ctx->aux_picture;

  // Needs ctx->x and the fresh flags, both set above.
  mb_set_neighbour_availability(ctx);
  ctx->luma_toggle ^= 1;
  ctx->chroma_toggle ^= 1;
  ctx->motion_toggle ^= 1;
  for (MbLumaCandidate& l : ctx->luma) l.cbp = 0xffffffffu;
  // Without chroma nothing will fill this field, so it starts at a valid 0 rather than all ones.
  for (MbChromaCandidate& c : ctx->chroma) c.cbp = ctx->chroma_format == 0 ? 0u : 0xffffffffu;
  for (MotionCandidate& m : ctx->motion) m.shape = kPartition16x16;
  const CodingPicture* pic = ctx->slice != nullptr ? ctx->slice->picture : nullptr;
  if (pic != nullptr) {
    // The reference lists are stored in sets of two: set 0 for frame macroblocks, 1 for field
    // pictures and top field macroblocks, 2 for bottom field macroblocks. List 1 of a bottom field
    // macroblock is therefore entry 2 * 2 + 1 = 5.
    const int32_t set = !ctx->mbaff ? (fs ? 1 : 0) : (!fs ? 0 : ((address & 1) ? 2 : 1));
    for (int l = 0; l < 2; ++l) {
      ctx->num_ref[l] = uint32_t(pic->list_counts[2 * set + l]);
      ctx->ref_list[l] = pic->ref_lists[2 * set + l].views;
    }
  }
  if (ctx->exact_rd) {
    ctx->estimator->mb = mb;
    ctx->estimator->num_ref_active[0] = int32_t(ctx->num_ref[0]);
    ctx->estimator->num_ref_active[1] = int32_t(ctx->num_ref[1]);
  }
  if (ctx->hbd) {
    load_source<uint16_t>(ctx);
  } else {
    load_source<uint8_t>(ctx);
  }
  apply_prefilters(ctx);
}
