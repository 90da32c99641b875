/*
 * Codes one slice from macroblock analysis to finished bitstream. slice_job runs passes over the
 * slice: a pass sets up the entropy state, header and deblocking, then slice_encode_mbs analyses
 * the macroblock rows as a staggered wavefront on the thread pool. Rows pass their progress down
 * to the row below, while the entropy coder, which must go in raster order, is a turn
 * (entropy_busy) held by one thread at a time; the holder also deals new rows to the ring of row
 * items. A pass is repeated with a larger writer after an overflow, or with raised QP map entries
 * when a macroblock exceeds its size limit. slice_create must come first and slice_destroy last,
 * with no row job queued or running.
 */
#include "pipeline/slice_encoder.h"

#include "pipeline/lookahead_ring.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "analysis/analysis_context.h"
#include "analysis/candidate_eval.h"
#include "analysis/inter_state.h"
#include "analysis/mb_store.h"
#include "analysis/mode_decision.h"
#include "bitstream/cabac_writer.h"
#include "bitstream/cavlc_writer.h"
#include "common/aligned_alloc.h"
#include "common/encoder_params.h"
#include "common/mb_records.h"
#include "common/parameter_sets.h"
#include "common/picture_records.h"
#include "common/plane_geometry.h"
#include "kernels/cpu.h"
#include "loopfilter/boundary_strength.h"
#include "loopfilter/mb_deblock.h"
#include "platform/sysinfo.h"

namespace {

// Bytes of slice header the writer keeps room for beyond the macroblocks (reordering commands
// and a full prediction weight table included).
constexpr int32_t kHeaderBytes = 1024;
// Bytes of CoefficientList entries per macroblock of a row buffer.
constexpr int32_t kCoefBytesPerMb = 4096;
// Pauses a row spins for, watching the row above, before it sleeps (some tens of microseconds).
constexpr int32_t kUpstreamSpins = 2048;

constexpr uint32_t kSliceTypeOf[4] = {2, 0, 1, 1};  // by PictureType: I, P, B, BR

int32_t mb_width_c(int32_t chroma_format) { return chroma_format == 3 ? 16 : 8; }

// For such a slice slice_job accepts the pass without the macroblock size check, because raising
// the QP from 0 would end the transform bypass.
bool lossless(const SliceCoder* s) {
  return s->slice.analysis->sps->qpprime_y_zero_transform_bypass_flag != 0 && s->slice.qp == 0;
}

// Replaces the writer, so whatever the old one held is lost and the pass has to start again from
// the header. The size grows with bytes_per_mb: 8160 macroblocks at 512 bytes, with a headroom of
// 3584, give 4177920 + 3584 + 1024 = 4182528 bytes.
bool make_writer(SliceCoder* s) {
  bs_free(&s->writer);
  const int64_t bytes =
      int64_t(s->bytes_per_mb) * s->slice.mb_count + s->headroom + kHeaderBytes;
  // The size is computed in 64 bits and must fit a positive int32_t. Beyond that the function
  // fails with the old writer already freed.
  if (bytes > int64_t(0x7fffffff)) return false;
  bs_create(&s->writer, uint32_t(bytes));
  return s->writer.buffer != nullptr;
}

// Bytes of the writer used so far (the CABAC coder writes through its own pointer).
int64_t writer_used(const SliceCoder* s) {
  // With CABAC the writer's own write_ptr stands still at the end of the header until
  // slice_end_entropy, so the coder's pointer has to be used here.
  const uint8_t* end = s->slice.analysis->pps->entropy_coding_mode_flag ? s->cabac.out
                                                                         : s->writer.write_ptr;
  return end - s->writer.buffer;
}

// Runs the first queued job of this slice (its oldest row) on this thread; false when none.
bool help_own_slice(SliceCoder* s) {
  ThreadPool* pool = s->pool;
  if (pool == nullptr || pool->worker_count < 1) return false;
  JobQueue* q = pool->queue;
  // deal_row tags its jobs with the slice's address, which is how they are told from the jobs of
  // other slices in the shared queue.
  const uint64_t tag = reinterpret_cast<uintptr_t>(s);
  Job job{};
  bool found = false;
  pool_lock_queue(q);
  for (uint32_t i = q->head; i != q->tail; i = (i + 1) % kJobRingSlots) {
    if (q->ring[i].tag != tag) continue;
    job = q->ring[i];
    // Moves the later entries one slot towards the head to close the gap, so the remaining jobs
    // keep their order; the wavefront relies on older rows being started first.
    for (uint32_t j = i, n = (i + 1) % kJobRingSlots; n != q->tail;
         j = n, n = (n + 1) % kJobRingSlots)
      q->ring[j] = q->ring[n];
    // Adding kJobRingSlots before the subtraction keeps the result in range when tail is 0.
    q->tail = (q->tail + kJobRingSlots - 1) % kJobRingSlots;
    found = true;
    break;
  }
  pool_unlock_queue(q);
  if (!found) return false;
  // Runs with the queue unlocked: the job lasts a whole row and may take the entropy turn, which
  // submits further rows to this same queue.
  job.procedure(job.argument);
  if (job.done_event != nullptr) plat_event_set(job.done_event);
  return true;
}

// Points the context's upper-neighbour cursors into the line buffers of the row above, past the
// left border and `column` macroblocks in. With 4:2:0, column 5 is 80 luma and 40 chroma samples.
// Planes without a line buffer keep their cursor as it was.
template <typename P>
void point_line_cursors(MacroblockContext* ctx, MacroblockContext* above, int32_t column) {
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  MbSampleSet<P>& a = mb_samples<P>(above);
  const int32_t cw = mb_width_c(ctx->chroma_format);
  for (int k = 0; k < 3; ++k) {
    const int32_t border = k == 0 ? ctx->luma_border : ctx->chroma_border;
    const int32_t step = k == 0 ? 16 * column : cw * column;
    for (int j = 0; j < 2; ++j)
      if (a.line[k][j] != nullptr) s.line_cursor[k][j] = a.line[k][j] + border + step;
  }
}

// The mid value of the intra-class row start: left columns and corners of every plane.
template <typename P>
void reset_intra_edges(MacroblockContext* ctx) {
  MbSampleSet<P>& s = mb_samples<P>(ctx);
  // Half the sample range: 128 for 8-bit planes, 1 << 9 = 512 at 10 bits.
  const int32_t mid_y = sizeof(P) == 1 ? 128 : 1 << (ctx->bit_depth_luma - 1);
  const int32_t mid_c = sizeof(P) == 1 ? 128 : 1 << (ctx->bit_depth_chroma - 1);
  for (int i = 0; i < 48; ++i) s.left_col[0][i] = P(mid_y);
  for (auto& c : ctx->corner) c[0] = c[1] = mid_y;
  if (ctx->chroma_format == 0) return;
  // 4:2:0 fills half as many chroma entries as the other formats; monochrome has returned above.
  const int32_t n = ctx->chroma_format == 1 ? 24 : 48;
  for (int k = 1; k < 3; ++k)
    for (int i = 0; i < n; ++i) s.left_col[k][i] = P(mid_c);
}

// Codes one macroblock completely except for its entropy coding, which reads the stored record and
// coefficients later, possibly on another thread. The caller posts the column only after this
// returns, so a row that sees the progress finds the reconstruction, the record and the in-loop
// filtering of that column done.
template <typename P>
void encode_mb(RowWorkItem* item, int32_t address) {
  SliceCoder* s = item->slice;
  MacroblockContext* ctx = item->context;
  mb_prepare(ctx, address);
  md_decide_macroblock(ctx);
  if constexpr (sizeof(P) == 1) {
    mb_write_back_recon(ctx);
  } else {
    mb_write_back_recon_hbd(ctx);
  }
  mb_store_info(ctx);
  if constexpr (sizeof(P) == 1) {
    mb_collect_coefficients(ctx);
  } else {
    mb_collect_coefficients_hbd(ctx);
  }
  // The filter works from the macroblock record, so it comes after mb_store_info; the boundary
  // strengths have to be computed before the edges are filtered.
  if (s->in_loop) {
    MacroblockInfo* mb = ctx->mb;
    lf_compute_mb_bs(mb, &s->deblocking.bs);
    mb->aux_plane = ctx->aux_picture;
    if (mb->filter_edges != 0) lf_filter_mb(&s->deblocking.dc, mb, &s->deblocking.format);
  }
}

}  // namespace

// Decides whether the row workers filter macroblocks as they go. All conditions must hold: the
// filter is not switched off (mode 1, the value the header sends as
// disable_deblocking_filter_idc), SliceArgument is at most 1, somebody needs the reconstruction,
// and every masking strength is zero.
bool slice_deblocks_in_loop(const EncoderParams* p, const CodingPicture* picture) {
  bool aq = p->MaskingStrengthLuma != 0 || p->MaskingStrengthContr != 0 ||
            p->MaskingStrengthCplx != 0;
  for (int32_t v : p->MaskingStrengthExtra) aq = aq || v != 0;
  return p->DeblockMode != 1 && p->SliceArgument <= 1 && slice_needs_decoded_recon(p, picture) && !aq;
}

// The decoded picture matters only for quality figures, for prediction from it by later pictures,
// or for a requested preview; otherwise the filtering can be left out without changing the
// bitstream.
bool slice_needs_decoded_recon(const EncoderParams* p, const CodingPicture* picture) {
  return p->CalcQuality || (picture->flags & kPicReference) ||
         (picture->slot != nullptr && picture->slot->preview_request != nullptr);
}

// Largest macroblock in bits: 128 plus the raw sample bits. For 8-bit 4:2:0 this is 128 + 256 * 8
// + 2 * 64 * 8 = 3200. A denominator of 2 in the VUI makes it 1600, and a denominator of 0 sets no
// tighter bound.
int32_t slice_mb_size_limit(const SeqParameterSet* sps) {
  static constexpr int32_t kChromaSamples[4] = {0, 64, 128, 256};
  const int32_t raw = 256 * (8 + sps->bit_depth_luma_minus8) +
                      2 * kChromaSamples[std::clamp(sps->chroma_format_idc, 0, 3)] *
                          (8 + sps->bit_depth_chroma_minus8);
  int32_t limit = 128 + raw;
  if (sps->vui.max_bits_per_mb_denom > 0) limit /= sps->vui.max_bits_per_mb_denom;
  return limit;
}

// Free bytes that slice_entropy_code_mbs demands before it starts a macroblock, since the capacity
// is not checked again until the next one. For 4:2:0 it is 8 * 384 + 512 = 3584, for 4:4:4 8 * 768
// + 512 = 6656.
int32_t slice_mb_headroom(const SeqParameterSet* sps) {
  // Coefficient levels of high magnitude take up to about 8 bytes each under CAVLC (escape codes
  // at high bit depth); I_PCM takes two bytes per sample. A 4:4:4 CAVLC macroblock was measured
  // at 3502 bytes.
  static constexpr int32_t kChromaSamples[4] = {0, 64, 128, 256};
  const int32_t samples = 256 + 2 * kChromaSamples[std::clamp(sps->chroma_format_idc, 0, 3)];
  return std::max(2048, 8 * samples + 512);
}

// slice.mb_count must be set before the call, as the writer and mb_bits are sized from it. A
// failure anywhere releases everything through slice_destroy and returns false. The coder must not
// be moved afterwards: the row items and the slice context keep pointers into it.
bool slice_create(SliceCoder* s, const AnalysisContext* analysis, int32_t row_items) {
  s->slice.slice_type = 2;
  s->slice.qp = -1;
  s->slice.analysis = analysis;
  s->overflow = 0;
  s->bytes_per_mb = 512;
  s->headroom = slice_mb_headroom(analysis->sps);
  s->nal = NalUnitDescriptor{0, 1, 0, uint32_t(analysis->params->AnnexB != 0)};
  s->writer = BitWriter{};
  s->rows = nullptr;
  s->row_item_count = 0;
  s->mb_bits = nullptr;
  s->valid = 0;
  s->has_order_lock = plat_cs_init(&s->order_lock);
  s->wake = plat_event_create(false, false);
  // Failures are only collected here and in the loop below, and acted on once at the end, so that
  // slice_destroy does the cleanup in one place.
  bool ok = make_writer(s) && s->has_order_lock && s->wake != nullptr;
  int32_t n = row_items;
  // Without a requested count there are more items than processors, so that rows can wait for
  // their entropy coding while others are analysed: 8 processors give 22 items, 1 gives 1.
  if (n <= 0) n = std::max(1, 3 * g_cpu_count.load(std::memory_order_relaxed) - 2);
  // Zeroed memory matters: slice_destroy tells by null pointers and clear flags what an item owns.
  s->rows = static_cast<RowWorkItem*>(std::calloc(size_t(n), sizeof(RowWorkItem)));
  if (s->rows == nullptr) {
    slice_destroy(s);
    return false;
  }
  s->row_item_count = n;
  const EncoderParams* p = analysis->params;
  const bool hbd = std::max(p->BitDepthLuma, p->BitDepthChroma) > 8;
  const int32_t width = int32_t(analysis->mb_geometry->width);
  // A row of an MBAFF frame is a row of macroblock pairs, so its coefficient buffer is twice as
  // large.
  const int32_t mbaff = p->InterlaceMode == 2 ? 1 : 0;
  for (int32_t i = 0; i < n; ++i) {
    RowWorkItem* r = &s->rows[i];
    r->slice = s;
    r->coefficients = static_cast<int16_t*>(
        mem_alloc_aligned(size_t(width) * kCoefBytesPerMb << mbaff));
    r->go = plat_event_create(false, false);
    r->idle = plat_event_create(true, true);
    r->has_lock = plat_cs_init(&r->lock);
    r->context = static_cast<MacroblockContext*>(mem_alloc_aligned(sizeof(MacroblockContext)));
    if (r->context != nullptr) {
      bool made =
          hbd ? mb_init_context_hbd(r->context, analysis) : mb_init_context(r->context, analysis);
      // A half-built context is taken down here and the pointer cleared, because slice_destroy
      // would otherwise release an inter state that was not attached.
      if (made && !md_attach_inter_state(r->context)) {
        mb_free_context(r->context);
        made = false;
      }
      if (!made) {
        mem_free_aligned(r->context);
        r->context = nullptr;
      }
    }
    ok = ok && r->coefficients != nullptr && r->go != nullptr && r->idle != nullptr &&
         r->has_lock && r->context != nullptr;
  }
  s->mb_bits = static_cast<int32_t*>(std::calloc(size_t(std::max(1, s->slice.mb_count)),
                                                 sizeof(int32_t)));
  ok = ok && s->mb_bits != nullptr;
  if (!ok) {
    slice_destroy(s);
    return false;
  }
  // The analysis code reaches the entropy state through these pointers into the coder itself.
  s->slice.cabac_engine = &s->cabac;
  s->slice.cabac_contexts = s->cabac_states;
  s->slice.entropy = &s->entropy;
  s->slice.writer = &s->writer;
  s->slice.header = &s->header;
  s->slice.counters = &s->counters;
  s->valid = 1;
  return true;
}

// Copes with a partly created coder: members that were not made are skipped, and a row_item_count
// of 0 leaves the item loop empty. The rows must be idle, since their locks, events and contexts
// go away.
void slice_destroy(SliceCoder* s) {
  for (int32_t i = 0; i < s->row_item_count; ++i) {
    RowWorkItem* r = &s->rows[i];
    mem_free_aligned(r->coefficients);
    if (r->has_lock) plat_cs_delete(&r->lock);
    if (r->go != nullptr) plat_event_close(r->go);
    if (r->idle != nullptr) plat_event_close(r->idle);
    if (r->context != nullptr) {
      // The inter state hangs on the context, so it is released while the context still exists.
      md_release_inter_state(r->context);
      mb_free_context(r->context);
      mem_free_aligned(r->context);
    }
  }
  std::free(s->rows);
  s->rows = nullptr;
  s->row_item_count = 0;
  bs_free(&s->writer);
  std::free(s->mb_bits);
  s->mb_bits = nullptr;
  if (s->has_order_lock) plat_cs_delete(&s->order_lock);
  s->has_order_lock = false;
  plat_event_close(s->wake);
  s->wake = nullptr;
  s->valid = 0;
}

// Rebuilds the entropy state from nothing for a pass, so a repeated pass does not inherit anything
// from the one before. sc.qp, sc.picture and the macroblock range must be final by now.
void slice_setup_coding(SliceCoder* s) {
  SliceContext& sc = s->slice;
  const AnalysisContext* a = sc.analysis;
  const EncoderParams* p = a->params;
  const CodingPicture* pic = sc.picture;
  sc.slice_type = kSliceTypeOf[std::clamp(int32_t(pic->type), 0, 3)];
  EntropyContext& e = s->entropy;
  // Clearing also drops prev_mb and prev_mb_present, so the first macroblock of the slice has no
  // predecessor. It must precede the parameter set binding and all assignments below.
  std::memset(static_cast<void*>(&e), 0, sizeof e);
  e.params = p;
  entropy_bind_parameter_sets(&e, a->sps, a->pps);
  // The alpha picture is coded as monochrome, whatever the sequence's chroma format.
  if (sc.auxiliary) e.chroma_format_idc = 0;
  e.slice_type = int32_t(sc.slice_type);
  e.writer = &s->writer;
  e.width_mbs = int32_t(a->mb_geometry->width);
  e.mb = pic->mb_info + sc.first_mb;
  e.self_available = 1;
  // QP deltas are coded against the previous macroblock's QP; the first one is measured from the
  // slice QP that the header transmits.
  e.qp_pred = sc.qp;
  e.cabac_engine = &s->cabac;
  e.cabac_contexts = s->cabac_states;
  e.cabac_residual_contexts = s->cabac_states + kCabacResidualContextBase;
  e.stats = &s->counters;
  // A null table stands for unweighted prediction.
  for (int k = 0; k < 4; ++k) sc.wp_tables[k] = pic->weights_used ? &pic->weights : nullptr;
}

// Fills the header from the picture and the parameter sets; nothing is written to the bitstream
// until slice_write_header. slice_setup_coding has to run first, because slice_type is taken from
// it.
void slice_fill_header(SliceCoder* s) {
  SliceContext& sc = s->slice;
  const AnalysisContext* a = sc.analysis;
  const SeqParameterSet* sps = a->sps;
  const PicParameterSet* pps = a->pps;
  const EncoderParams* p = a->params;
  const CodingPicture* pic = sc.picture;
  SliceHeader& h = s->header;
  std::memset(static_cast<void*>(&h), 0, sizeof h);
  const bool field = (pic->flags & kPicFrame) == 0;
  const int32_t mbaff = sps->mb_adaptive_frame_field_flag && !field ? 1 : 0;
  h.sps = sps;
  h.pps = pps;
  // In MBAFF frames the syntax counts macroblock pairs, while first_mb counts macroblocks: address
  // 240 is sent as 120.
  h.first_mb_in_slice = sc.first_mb >> mbaff;
  h.slice_type = int32_t(sc.slice_type);
  const uint32_t max_frame_num = 1u << (sps->log2_max_frame_num_minus4 + 4);
  h.frame_num = int32_t(pic->frame_num & (max_frame_num - 1));
  h.frame_mbs_only_flag = sps->frame_mbs_only_flag;
  h.field_pic_flag = field ? 1 : 0;
  h.bottom_field_flag = (pic->flags & kPicBottomField) ? 1 : 0;
  h.idr_pic_id = int32_t(pic->idr_pic_id & 1023);
  h.idr_pic_flag = (pic->flags & kPicIdr) ? 1 : 0;
  h.pic_order_cnt_lsb =
      int32_t(uint32_t(pic->poc) & ((1u << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4)) - 1));
  h.delta_pic_order_cnt_bottom = 1;
  h.direct_spatial_mv_pred_flag = 1;
  // The picture keeps its frame lists at index 0 and 1 and the lists of a field picture at 2 and
  // 3.
  const int32_t set = field ? 1 : 0;
  const int32_t n0 = pic->list_counts[2 * set], n1 = pic->list_counts[2 * set + 1];
  // An empty list would give -1, which the syntax cannot carry, so it is sent as 0.
  h.num_ref_idx_l0_active_minus1 = std::max(n0 - 1, 0);
  h.num_ref_idx_l1_active_minus1 = std::max(n1 - 1, 0);
  // The count of list 1 matters only for B slices; a difference there must not force the override
  // in a P slice.
  h.num_ref_idx_active_override_flag =
      (h.num_ref_idx_l0_active_minus1 != pps->num_ref_idx_l0_active_minus1 ||
       (h.slice_type == 1 && h.num_ref_idx_l1_active_minus1 != pps->num_ref_idx_l1_active_minus1))
          ? 1
          : 0;
  // P lists are ordered by POC; with reference B pictures that differs from the decoder's
  // frame_num order, so the list is spelled out. Picture numbers follow the frame_num wrap and,
  // in field pictures, the field numbering (same parity 2n + 1, opposite parity 2n).
  if (h.slice_type == 0 && p->BFramesReference && n0 > 0) {
    h.ref_pic_list_reordering_flag_l0 = 1;
    const int32_t max_pic_num = int32_t(max_frame_num) << (field ? 1 : 0);
    auto pic_num = [&](const PictureView* v) {
      // A frame_num above the current one belongs to the previous cycle. With a cycle of 16 and
      // the current frame at 2, a reference numbered 15 becomes -1, so that it counts as 3 frames
      // back.
      int32_t wrap = int32_t(v->frame_num & (max_frame_num - 1));
      if (wrap > h.frame_num) wrap -= int32_t(max_frame_num);
      if (!field) return wrap;
      const bool same = ((v->flags ^ pic->flags) & (kPicTopField | kPicBottomField)) == 0;
      return 2 * wrap + (same ? 1 : 0);
    };
    // The first command is relative to the current picture's own number, later ones to the picture
    // named just before.
    int32_t pred = field ? 2 * h.frame_num + 1 : h.frame_num;
    for (int32_t i = 0; i < n0 && i < 31; ++i) {
      const int32_t num = pic_num(pic->ref_lists[2 * set].views[i]);
      // Differences are taken modulo the picture-number range, as the decoder wraps them.
      int32_t d = num - pred;
      // With a range of 16, stepping from -7 to 2 gives 9, which is sent as -7: the decoder
      // reaches -14 and wraps it to 2.
      if (d > max_pic_num / 2) d -= max_pic_num;
      if (d < -max_pic_num / 2) d += max_pic_num;
      // Operation 1 adds the difference and 0 subtracts it. The sign lives here, the magnitude
      // minus one in the next field, so -7 is sent as 0 and 6.
      h.reordering_of_pic_nums_idc_l0[i] = d > 0 ? 1 : 0;
      h.abs_diff_pic_num_minus1_l0[i] = std::abs(d) - 1;
      pred = num;
    }
    // Operation 3 ends the command list; the loop stops at 31 entries so that a slot for it
    // remains.
    h.reordering_of_pic_nums_idc_l0[std::min(n0, 31)] = 3;
  }
  if (pic->weights_used && h.slice_type == 0) {
    // With these denominators a luma weight of 32 and a chroma weight of 1 mean no change. They
    // must match the scale in which the picture's weights were estimated.
    h.luma_log2_weight_denom = 5;
    h.chroma_log2_weight_denom = 0;
    for (int32_t i = 0; i < n0 && i < 32; ++i) {
      PredWeightEntry& w = h.weights[0][i];
      const int32_t k = i;
      w.luma_weight_flag = 1;
      w.luma_weight = pic->weights.luma_weight[k];
      w.luma_offset = pic->weights.luma_offset[k];
      w.chroma_weight_flag = 1;
      w.chroma_weight[0] = pic->weights.cb_weight[k];
      w.chroma_weight[1] = pic->weights.cr_weight[k];
      w.chroma_offset[0] = pic->weights.cb_offset[k];
      w.chroma_offset[1] = pic->weights.cr_offset[k];
    }
  }
  h.cabac_init_idc = 0;
  // The delta is taken from 26, so QP 30 is sent as 4. This agrees with the decoder as long as the
  // picture parameter set has pic_init_qp_minus26 at 0.
  h.slice_qp_delta = sc.qp - 26;
  h.disable_deblocking_filter_idc = p->DeblockMode;
  h.slice_alpha_c0_offset_div2 = p->AlphaC0Offset;
  h.slice_beta_offset_div2 = p->BetaOffset;
}

// Must follow the slice header: the CABAC coder takes over at the writer's current position and
// writes through its own pointer from there.
void slice_begin_entropy(SliceCoder* s) {
  if (s->slice.analysis->pps->entropy_coding_mode_flag) {
    cabac_start_slice(&s->cabac, s->cabac_states, int32_t(s->slice.slice_type), s->slice.qp,
                      s->writer.write_ptr);
  } else {
    s->writer.bit_count = 0;
  }
}

// Closes the slice data of the accepted pass. With CABAC this also hands the write position back
// to the writer, which has not moved since the header.
void slice_end_entropy(SliceCoder* s) {
  if (s->slice.analysis->pps->entropy_coding_mode_flag) {
    s->writer.write_ptr = cabac_finish_slice(&s->cabac);
    // cabac_zero_words bound (H.264 7.4.2.10): 32 x NumBytes >= 3 x (BinCount - RawMbBits x
    // MbCount / 32), per slice.
    const int64_t raw = int64_t(slice_mb_size_limit(s->slice.analysis->sps)) - 128;
    // Bins beyond the allowance call for a minimum payload, rounded up. With raw at 3072 the
    // allowance is 96 bins per macroblock: 100 macroblocks with 12800 bins are 3200 over, so the
    // payload must reach (9600 + 31) / 32 = 300 bytes.
    const int64_t excess = int64_t(s->cabac.bin_count) - raw * s->slice.mb_count / 32;
    s->nal.min_payload_bytes = excess > 0 ? int32_t((3 * excess + 31) / 32) : 0;
  } else {
    bs_write_trailing_bits(&s->writer, kTrailingRbsp);
    s->nal.min_payload_bytes = 0;
  }
}

// Blocks until the row above is two columns past this row's last posted one. With column 4 posted
// and 5 next, the row above must have posted 6, its upper-right neighbour. At the end of a row
// that column does not exist, and kRowDone lets the last columns through.
void slice_wait_upstream(RowWorkItem* item) {
  // The row above usually posts its next column within a macroblock's time: a short spin on its
  // posted column saves most sleeps and their wake-up latency.
  for (int32_t i = 0; i < kUpstreamSpins; ++i) {
    const int32_t upstream =
        std::atomic_ref<int32_t>(item->upstream).load(std::memory_order_acquire);
    if (upstream - item->progress >= 2) return;
    _mm_pause();
  }
  plat_cs_enter(&item->lock);
  // The test is repeated under the lock that slice_post_progress holds while it stores upstream
  // and reads waiting. Either the new column is seen here, or the poster sees the flag and sets
  // the event, so no wake-up is lost.
  item->waiting = (item->upstream - item->progress < 2) ? 1 : 0;
  const bool wait = item->waiting != 0;
  plat_cs_leave(&item->lock);
  if (wait) plat_event_wait(item->go);
}

// Publishes a finished column, first in the item itself for the entropy coder and deal_row, then
// in the row below. The two locks are taken one after the other, never nested, so neighbouring
// rows cannot deadlock.
void slice_post_progress(RowWorkItem* item, int32_t column) {
  plat_cs_enter(&item->lock);
  item->progress = column;
  // Read under the same lock as the store of progress. deal_row links the dependent and copies
  // progress under it too, so a column is either copied there or posted below.
  RowWorkItem* dep = item->dependent;
  plat_cs_leave(&item->lock);
  if (dep == nullptr) return;
  plat_cs_enter(&dep->lock);
  std::atomic_ref<int32_t>(dep->upstream).store(column, std::memory_order_release);
  // The waiting row is woken as soon as it may code its next column (the negation of its wait
  // test), not a column later.
  if (dep->waiting && column - dep->progress >= 2) {
    dep->waiting = 0;
    plat_event_set(dep->go);
  }
  plat_cs_leave(&dep->lock);
}

// Chooses frame (0) or field (1) coding for a pair by cheap trials, starting with the mode of the
// previous pair. The other mode is tried only if the first is costly and leaves luma coefficients
// in both macroblocks, and it must be strictly cheaper to win. The context is left holding the
// last trial, so the caller has to set mb_field and code the pair again.
int32_t slice_decide_mbaff_pair(MacroblockContext* ctx, int32_t top, int32_t previous) {
  const uint32_t saved[9] = {ctx->fast_intra, ctx->fast_inter, ctx->fast_sbme,
                             ctx->fast_mrme,  ctx->exact_rd,   ctx->hadamard,
                             ctx->chroma_metric, ctx->subpel_mode, ctx->subblock_mode};
  // The trials run with the fast searches and without the expensive measures. These settings
  // belong to the context and are restored at the end, or the real coding would use them too.
  ctx->fast_intra = ctx->fast_inter = ctx->fast_sbme = ctx->fast_mrme = 1;
  ctx->exact_rd = ctx->hadamard = ctx->chroma_metric = ctx->subpel_mode = ctx->subblock_mode = 0;
  const int64_t t = ctx->six_lambda;
  auto decide = [&](int32_t address) {
    mb_prepare(ctx, address);
    md_decide_macroblock(ctx);
    mb_store_info(ctx);
    return std::pair<int64_t, bool>(ctx->best_cost, (ctx->mb->cbp & 15) != 0);
  };
  int32_t result = previous;
  ctx->mb_field = uint32_t(previous);
  const auto [c1, top_coded] = decide(top);
  // Stays -1 when the bottom macroblock was not tried, which keeps the second mode out.
  int64_t total = -1;
  bool bottom_coded = false;
  if (c1 > 16 * t && top_coded) {
    const auto [c2, coded] = decide(top + 1);
    total = c1 + c2;
    bottom_coded = coded;
  }
  // With six_lambda at 10, a top cost of 150 already ends the search, as it is not above 160.
  // Costs of 200 and 180 sum to 380, above 320, so the other mode is tried; if its top macroblock
  // alone costs 390, the bottom one is skipped.
  if (total > 32 * t && bottom_coded) {
    ctx->mb_field = uint32_t(1 - previous);
    const auto [d1, unused1] = decide(top);
    (void)unused1;
    if (d1 < total) {
      const auto [d2, unused2] = decide(top + 1);
      (void)unused2;
      if (d1 + d2 < total) result = 1 - previous;
    }
  }
  ctx->fast_intra = saved[0], ctx->fast_inter = saved[1], ctx->fast_sbme = saved[2];
  ctx->fast_mrme = saved[3], ctx->exact_rd = saved[4], ctx->hadamard = saved[5];
  ctx->chroma_metric = saved[6], ctx->subpel_mode = saved[7], ctx->subblock_mode = saved[8];
  return result;
}

// Analyses one dealt row, column by column, each after the row above has moved far enough ahead.
// The coefficients pile up in the item's buffer until the entropy coder reads them, so the item
// cannot be reused before its row is coded.
int32_t slice_row_worker(void* arg) {
  RowWorkItem* item = static_cast<RowWorkItem*>(arg);
  SliceCoder* s = item->slice;
  MacroblockContext* ctx = item->context;
  const AnalysisContext* a = s->slice.analysis;
  const EncoderParams* p = a->params;
  const int32_t w = int32_t(a->mb_geometry->width);
  const bool hbd = ctx->hbd != 0;
  const bool intra_class = p->VideoType == 18 || p->VideoType == 19;
  const bool field = (s->slice.picture->flags & kPicFrame) == 0;
  const int32_t mbaff = (a->sps->mb_adaptive_frame_field_flag && !field) ? 1 : 0;
  ctx->coef_cursor = item->coefficients;
  ctx->mb_field = field ? 1 : 0;
  // The first pair of a row starts its trials in field mode; later pairs start from their left
  // neighbour's choice.
  int32_t previous = 1;
  for (int32_t x = item->start; x < item->end; ++x) {
    plat_cs_enter(&item->lock);
    plat_cs_leave(&item->lock);
    slice_wait_upstream(item);
    const int32_t address = item->first_mb + ((x - item->start) << mbaff);
    // The QP of the macroblock (of the pair's top macroblock in MBAFF frames), raster order.
    const int32_t entry = ((item->row << mbaff) * w) + x;
    mb_set_qp(ctx, s->qp_map != nullptr ? int32_t(s->qp_map[entry]) : s->slice.qp);
    // True only in the first column of the picture; an MBAFF row holds two addresses per column.
    if (intra_class && address % (w << mbaff) == 0) {
      if (hbd) {
        reset_intra_edges<uint16_t>(ctx);
      } else {
        reset_intra_edges<uint8_t>(ctx);
      }
    }
    if (mbaff) {
      previous = slice_decide_mbaff_pair(ctx, address, previous);
      ctx->mb_field = uint32_t(previous);
      for (int32_t m = 0; m < 2; ++m) {
        if (hbd) {
          encode_mb<uint16_t>(item, address + m);
        } else {
          encode_mb<uint8_t>(item, address + m);
        }
      }
    } else if (hbd) {
      encode_mb<uint16_t>(item, address);
    } else {
      encode_mb<uint8_t>(item, address);
    }
    // Posted only when the column is complete, in MBAFF frames after both macroblocks of the pair.
    slice_post_progress(item, x);
  }
  slice_post_progress(item, kRowDone);
  // The run waits for its entropy coding; the item is not touched here any more unless this
  // thread takes the slice's entropy turn (the holder may re-deal it at once).
  plat_cs_enter(&s->order_lock);
  item->finished = 1;
  // Setting finished and testing the turn under one lock leaves no gap: if the turn is held, its
  // holder sees the finished row in its last check before giving it back.
  const bool take = s->entropy_busy == 0;
  if (take) s->entropy_busy = 1;
  plat_cs_leave(&s->order_lock);
  if (take) slice_serve_entropy(s, false);
  return 0;
}

// Writes columns `from` up to, not including, `to` of a row. Calls must come from the holder of
// the entropy turn and follow each other without gap, as the coefficient cursor, the predecessor
// and the CABAC state carry over.
void slice_entropy_code_mbs(SliceCoder* s, const RowWorkItem* item, int32_t from, int32_t to) {
  EntropyContext& e = s->entropy;
  const CodingPicture* pic = s->slice.picture;
  const bool cabac = s->slice.analysis->pps->entropy_coding_mode_flag != 0;
  const int32_t set = (pic->flags & kPicFrame) ? 0 : 1;
  // The cursor is rewound only at the start of a row; a later call for the same row goes on where
  // the last one stopped.
  if (from == item->start) e.coeff_cursor = item->coefficients;
  e.num_ref_active[0] = pic->list_counts[2 * set];
  e.num_ref_active[1] = pic->list_counts[2 * set + 1];
  const int64_t capacity = int64_t(s->writer.capacity);
  const int32_t mbaff =
      (s->slice.analysis->sps->mb_adaptive_frame_field_flag && set == 0) ? 1 : 0;
  const int32_t first = item->first_mb + ((from - item->start) << mbaff);
  const int32_t last = item->first_mb + ((to - item->start) << mbaff);
  for (int32_t i = first; i < last; ++i) {
    const int32_t offset = i - s->slice.first_mb;
    // Checked before the macroblock is written, while there is still room. The rest of the pass is
    // then analysed but not written, and slice_job repeats it with a larger writer.
    if (capacity - writer_used(s) < s->headroom) {
      s->overflow = 1;
      return;
    }
    e.mb = pic->mb_info + i;
    if (mbaff) {
      // Field macroblocks of a pair see both fields of every reference frame.
      const int32_t k = (e.mb->flags & kMbField) ? ((i & 1) ? 2 : 1) : 0;
      e.num_ref_active[0] = pic->list_counts[2 * k];
      e.num_ref_active[1] = pic->list_counts[2 * k + 1];
    }
    e.last_mb_in_slice = offset == s->slice.mb_count - 1 ? 1u : 0u;
    const uint32_t bits = cabac ? cabac_write_macroblock(&e) : cavlc_write_macroblock(&e);
    // Kept per macroblock for the size check in slice_job, and clamped so that the count stays
    // positive as an int32_t.
    s->mb_bits[offset] = int32_t(std::min<uint32_t>(bits, 0x7fffffff));
    e.prev_mb = e.mb;
    e.prev_mb_present = 1;
  }
}

namespace {

bool mbaff_frame(const SliceCoder* s) {
  return s->slice.analysis->sps->mb_adaptive_frame_field_flag &&
         (s->slice.picture->flags & kPicFrame);
}

// Deals row k of the pass to item k mod N and queues it (runs it at once without a pool). Rows
// are dealt in order by the holder of the entropy turn, once the item's previous run is coded.
void deal_row(SliceCoder* s, int32_t k) {
  SliceContext& sc = s->slice;
  const int32_t n = s->row_item_count;
  const int32_t w = int32_t(sc.analysis->mb_geometry->width);
  const int32_t mbaff = mbaff_frame(s) ? 1 : 0;
  RowWorkItem* item = &s->rows[k % n];
  RowWorkItem* previous = k > 0 ? &s->rows[(k - 1) % n] : nullptr;
  // The item counts as busy until slice_serve_entropy has coded the row.
  plat_event_reset(item->idle);
  const int32_t start = k == 0 ? sc.first_column : 0;
  int32_t end = w;
  // The last row ends where the macroblocks run out. If 140 of 200 macroblocks were dealt before
  // it, it covers columns 0 to 59.
  if (k == s->rows_total - 1) end = start + ((sc.mb_count - s->mbs_dealt) >> mbaff);
  end = std::min(end, w);
  item->start = start;
  item->end = end;
  item->progress = start;
  item->first_mb = sc.first_mb + s->mbs_dealt;
  item->row = sc.first_row + k;
  item->dependent = nullptr;
  // Linking and copying the progress under the upper row's lock is needed because that row may
  // already be running and posting columns.
  if (previous != nullptr && previous != item) {
    plat_cs_enter(&previous->lock);
    previous->dependent = item;
    item->upstream = previous->progress;
    plat_cs_leave(&previous->lock);
  } else {
    // There is nothing to wait for: either this is the slice's first row, or a single item serves
    // all rows and the row above is already coded.
    item->upstream = kRowDone;
  }
  MacroblockContext* above = previous == nullptr ? item->context : previous->context;
  if (item->context->hbd != 0) {
    point_line_cursors<uint16_t>(item->context, above, k == 0 ? start : 0);
  } else {
    point_line_cursors<uint8_t>(item->context, above, k == 0 ? start : 0);
  }
  s->mbs_dealt += (end - start) << mbaff;
  // Both counters are advanced before the row is started, since without a pool the row runs to its
  // end inside this call.
  s->rows_dealt = k + 1;
  if (s->pool != nullptr && s->pool->worker_count > 0) {
    const Job job{slice_row_worker, item, nullptr, reinterpret_cast<uintptr_t>(s)};
    pool_submit_job(s->pool, &job);
    // The slice job may be asleep in slice_encode_mbs; it wakes to run the queued row itself if no
    // worker has taken it.
    plat_event_set(s->wake);
  } else {
    // The caller holds the entropy turn, so the worker only marks its row finished and returns,
    // and the caller's loop codes it next.
    slice_row_worker(item);
  }
}

}  // namespace

// The caller must have set entropy_busy. Until it is cleared, this thread alone advances the
// bitstream, coding_column and the dealing of rows. With `follow` it keeps after a row that is
// still running, coding its columns as they appear; without it the turn is returned once no row
// can be finished or dealt.
void slice_serve_entropy(SliceCoder* s, bool follow) {
  const int32_t n = s->row_item_count;
  for (;;) {
    bool progressed = false;
    plat_cs_enter(&s->order_lock);
    const int32_t j = s->rows_coded;
    RowWorkItem* item = j < s->rows_dealt ? &s->rows[j % n] : nullptr;
    const bool finished = item != nullptr && item->finished != 0;
    plat_cs_leave(&s->order_lock);
    if (item != nullptr) {
      // A finished run is coded to its end; a running one up to the column before its last
      // posted one (its progress starts at the run's first column before anything is done).
      int32_t to = item->end;
      if (!finished) {
        plat_cs_enter(&item->lock);
        to = std::min(item->progress, item->end);
        plat_cs_leave(&item->lock);
      }
      if (s->coding_column < to) {
        // After an overflow the rows are still counted as coded, so the pass runs out normally
        // instead of leaving rows waiting.
        if (!s->overflow) slice_entropy_code_mbs(s, item, s->coding_column, to);
        s->coding_column = to;
        progressed = progressed || follow;
      }
      if (finished) {
        item->start = item->end = 0;
        // Only the first row of a slice may begin in mid-row; all later ones start at column 0.
        s->coding_column = 0;
        plat_cs_enter(&s->order_lock);
        item->finished = 0;
        s->rows_coded = j + 1;
        plat_cs_leave(&s->order_lock);
        plat_event_set(item->idle);
        progressed = true;
      }
    }
    // An item is free again once the row that used it N rows earlier is coded. With 22 items and 3
    // rows coded, dealing goes on up to row 24.
    while (s->rows_dealt < s->rows_total && s->rows_dealt - s->rows_coded < n) {
      deal_row(s, s->rows_dealt);
      progressed = true;
    }
    if (progressed) continue;
    // The turn is given back unless the row to code next finished meanwhile; the last row's
    // coding wakes the slice job (under the lock, so that it cannot finish before the set).
    plat_cs_enter(&s->order_lock);
    // The finishing row sets its flag under this lock, so testing it and clearing entropy_busy
    // together ensures that someone codes the row.
    const int32_t next = s->rows_coded;
    const bool more = next < s->rows_dealt && s->rows[next % n].finished != 0;
    if (!more) {
      s->entropy_busy = 0;
      if (next == s->rows_total) plat_event_set(s->wake);
    }
    plat_cs_leave(&s->order_lock);
    if (!more) return;
  }
}

// Runs one pass over all macroblocks and returns when all rows are coded. The calling thread works
// along, so the pass completes even if the pool's workers are busy with other slices.
void slice_encode_mbs(SliceCoder* s) {
  SliceContext& sc = s->slice;
  const int32_t n = s->row_item_count;
  const int32_t w = int32_t(sc.analysis->mb_geometry->width);
  for (int32_t i = 0; i < n; ++i) {
    RowWorkItem* r = &s->rows[i];
    mb_bind_slice(r->context, &sc);
    r->waiting = 0;
    r->finished = 0;
    r->start = r->end = 0;
    plat_event_set(r->idle);
  }
  const int32_t mbaff = mbaff_frame(s) ? 1 : 0;
  // The offset of the first column counts as if it were coded: 200 macroblocks from column 100 at
  // a width of 120 need (200 + 100 - 1) / 120 + 1 = 3 rows, of 20, 120 and 60.
  s->rows_total = s->row_count > 0 ? s->row_count
                                   : ((sc.mb_count >> mbaff) + sc.first_column - 1) / w + 1;
  s->rows_dealt = 0;
  s->rows_coded = 0;
  s->mbs_dealt = 0;
  s->coding_column = sc.first_column;
  // The first rows are dealt with the entropy turn held; the finishing runs take it from then.
  plat_cs_enter(&s->order_lock);
  s->entropy_busy = 1;
  plat_cs_leave(&s->order_lock);
  // Deals as many rows as there are items; without a pool it codes the whole slice before
  // returning.
  slice_serve_entropy(s, false);
  // Runs queued rows of the slice (oldest first, so that no row starts while the row above it is
  // queued) until every row is coded, and codes what it finds finished while the turn is free.
  for (;;) {
    plat_cs_enter(&s->order_lock);
    // All rows coded is not enough: the last holder must also have given the turn back, or it
    // would still touch the coder while the next pass sets it up.
    const bool done = s->rows_coded == s->rows_total && s->entropy_busy == 0;
    const bool take = !done && s->entropy_busy == 0;
    if (take) s->entropy_busy = 1;
    plat_cs_leave(&s->order_lock);
    if (done) break;
    if (take) slice_serve_entropy(s, true);
    if (help_own_slice(s)) continue;
    plat_event_wait(s->wake);
  }
}

// Repeats the slice until it fits its writer and no macroblock over the limit can be coarsened
// further. The return value is 0 in any case; a slice that was given up shows in valid being 0.
int32_t slice_job(void* arg) {
  SliceCoder* s = static_cast<SliceCoder*>(arg);
  SliceContext& sc = s->slice;
  const AnalysisContext* a = sc.analysis;
  const EncoderParams* p = a->params;
  const int32_t limit = slice_mb_size_limit(a->sps);
  const int32_t w = int32_t(a->mb_geometry->width);
  const int32_t mbaff =
      (a->sps->mb_adaptive_frame_field_flag && (sc.picture->flags & kPicFrame)) ? 1 : 0;
  s->passes = 0;
  // The counters as rate control started them; every pass starts again from them.
  const CodingCounters started = s->counters;
  for (;;) {
    ++s->passes;
    std::fill(s->mb_bits, s->mb_bits + sc.mb_count, 0);
    s->overflow = 0;
    s->counters = started;
    slice_setup_coding(s);
    if (a->pps->entropy_coding_mode_flag)
      cabac_init_contexts(s->cabac_states, int32_t(sc.slice_type), sc.qp);
    slice_fill_header(s);
    s->in_loop = slice_deblocks_in_loop(p, sc.picture) ? 1 : 0;
    const bool field = (sc.picture->flags & kPicFrame) == 0;
    // A field picture's lists start at index 2, matching the choice made in slice_fill_header.
    lf_init_slice(&s->deblocking, &s->header, sc.picture->mb_info, uint32_t(sc.mb_count),
                  sc.picture->ref_lists + (field ? 2 : 0), int32_t(sc.auxiliary));
    {
      DeblockContext& dc = s->deblocking.dc;
      const PictureView* v = sc.view;
      // The alpha picture is coded as luma, so its plane takes the place of luma in the filter.
      dc.y_plane = sc.auxiliary ? v->work_alpha : v->work_y;
      dc.cb_plane = v->work_cb;
      dc.cr_plane = v->work_cr;
      dc.aux_y_plane = v->work_alpha;
      dc.y_plane16 = v->work_y16;
      dc.cb_plane16 = v->work_cb16;
      dc.cr_plane16 = v->work_cr16;
      // Frame strides: the filters double them for field macroblocks.
      dc.luma_stride = a->luma_geometry->stride;
      dc.chroma_stride = a->chroma_geometry != nullptr ? a->chroma_geometry->stride : 0;
      if (p->AdaptiveStrength) {
        const int32_t q = std::clamp(sc.qp, 0, 51);
        dc.filter_offset_a =
            2 * std::clamp(deblock_strength_offset_table[q] + p->AlphaC0Offset, -6, 6);
        dc.filter_offset_b =
            2 * std::clamp(deblock_strength_offset_table[q] + p->BetaOffset, -6, 6);
      }
    }
    // The order matters: the header goes to the start of the emptied writer, and the entropy coder
    // starts where the header ends.
    bs_reset(&s->writer);
    slice_write_header(&s->writer, &s->header, s->nal.nal_unit_type, s->nal.nal_ref_idc, p);
    slice_begin_entropy(s);
    slice_encode_mbs(s);
    if (s->overflow) {
      // The larger estimate is kept, so later passes and slices of this coder start from it. From
      // 512 to 576 bytes, 8160 macroblocks gain 522240 bytes.
      s->bytes_per_mb += 64;
      if (!make_writer(s)) {
        // No larger writer: the slice is given up empty rather than written past its buffer.
        s->valid = 0;
        return 0;
      }
      continue;
    }
    // Without a QP map there is nothing to raise for single macroblocks, so the pass is accepted
    // whatever their size.
    if (lossless(s) || s->qp_map == nullptr) break;
    bool raised = false;
    for (int32_t i = 0; i < sc.mb_count; ++i) {
      const int32_t b = s->mb_bits[i];
      if (b <= limit) continue;
      // The map entry the row worker read for this macroblock (raster order; the pair's top
      // macroblock in MBAFF frames).
      const int32_t address = sc.first_mb + i;
      // Address 730 in an MBAFF frame 120 wide is in pair 365, at pair row 3 and column 5, giving
      // entry 725. Both macroblocks of a pair share it, so if both are too large their steps add
      // up.
      const int32_t index =
          mbaff ? (2 * ((address >> 1) / w)) * w + (address >> 1) % w : address;
      const int32_t q = s->qp_map[index];
      // An entry at 51 cannot be raised. As every repetition for size raises at least one entry,
      // these repetitions come to an end.
      if (q >= 51) continue;
      // The step grows with the excess. For a limit of 3200, 3700 bits (above 3600) raise the QP
      // by 8, 3400 (above 3300) by 3, and 3250 by 1.
      const int32_t step = b > 9 * limit / 8 ? 8 : (b > 33 * limit / 32 ? 3 : 1);
      s->qp_map[index] = uint8_t(std::min(q + step, 51));
      raised = true;
    }
    if (!raised) break;
  }
  slice_end_entropy(s);
  cpu_emms();
  return 0;
}
