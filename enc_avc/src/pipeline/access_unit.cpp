#include "pipeline/access_unit.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "analysis/analysis_context.h"
#include "bitstream/entropy_context.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/sei_writer.h"
#include "bitstream/sps_writer.h"
#include "common/aligned_alloc.h"
#include "common/encoder_params.h"
#include "common/parameter_sets.h"
#include "common/plane_geometry.h"
#include "kernels/cpu.h"
#include "loopfilter/deblock_post_pass.h"
#include "pipeline/lookahead_ring.h"
#include "pipeline/pass_through.h"
#include "pipeline/rate_control.h"

namespace {

bool intra_class(const EncoderParams* p) { return p->VideoType == 18 || p->VideoType == 19; }

const char* type_name(PictureType t) {
  static const char* const kNames[4] = {"I", "P", "B", "BR"};
  return kNames[std::clamp(int32_t(t), 0, 3)];
}

// Makes room for `bytes` more in the output; false when it cannot grow (a buffer it does not
// own, or a refused allocation).
bool reserve_output(AccessUnitContext* ctx, int64_t bytes) {
  BitWriter* o = ctx->output;
  const int64_t used = o->write_ptr - o->buffer + 8;
  if (o->buffer != nullptr && o->capacity != 0 && used + bytes <= int64_t(o->capacity)) return true;
  if (o->buffer != nullptr && !o->owns_buffer) return false;
  const int64_t want = std::max<int64_t>(2 * int64_t(o->capacity), used + bytes + 65536);
  if (want > int64_t(0x7fffff00)) return false;
  // The same allocator as bs_create, so that bs_free releases it.
  uint8_t* fresh = static_cast<uint8_t*>(mem_alloc_aligned(uint32_t(want)));
  if (fresh == nullptr) return false;
  const size_t keep = size_t(o->write_ptr - o->buffer);
  if (keep > 0) std::memcpy(fresh, o->buffer, keep);
  const uint32_t acc = o->accumulator;
  const int32_t free_bits = o->free_bits;
  bs_free(o);
  o->buffer = fresh;
  o->write_ptr = fresh + keep;
  o->accumulator = acc;
  o->free_bits = free_bits;
  o->owns_buffer = 1;
  o->capacity = uint32_t(want);
  return true;
}

// Bytes a NAL unit made from `payload` can take: the payload with an emulation byte every two
// bytes at worst, header, start code and a padded minimum.
int64_t unit_bound(const BitWriter* payload, int32_t min_payload) {
  const int64_t n = int64_t(bs_bits_written(payload) + 7) / 8;
  return std::max<int64_t>(n + n / 2, min_payload + min_payload / 2) + 16;
}

// Bytes the header writer keeps free for the other messages of an SEI unit beside user data.
constexpr uint64_t kSeiHeadroom = 4096;

// A user-data entry an SEI message can carry: pending or sent, with data, and short enough for
// the header writer in which the SEI payload is built. A longer one is not written.
bool user_data_usable(const AccessUnitContext* ctx, const UserDataEntry* u) {
  if (u == nullptr || (u->state != 1 && u->state != 2) || u->data == nullptr || u->length == 0)
    return false;
  const uint64_t capacity = ctx->header_writer->capacity;
  return capacity == 0 || uint64_t(u->length) + kSeiHeadroom <= capacity;
}

uint32_t user_data_bit(const UserDataEntry* u) {
  if (u->kind == 1) return kSeiUserDataRegistered;
  if (u->kind == 2) return kSeiUserDataUnregistered;
  return 0;
}

// The SEI writer appends units to the output itself (one per message with WriteSingleSEI, and
// the intra-class user data with its padding): room for them first. False when the output
// cannot grow.
bool reserve_for_sei(AccessUnitContext* ctx, const UserDataEntry* u) {
  int64_t bytes = int64_t(kSeiHeadroom) + (u != nullptr ? int64_t(u->length) : 0);
  if (intra_class(ctx->analysis->params)) bytes += 4 * 9216;
  if (reserve_output(ctx, bytes + bytes / 2)) return true;
  ctx->output_failed = 1;
  return false;
}

// The picture's own user-data records (the chain of its frame options), from its lookahead slot.
UserDataEntry* own_user_data(const CodingPicture* pic) {
  return pic->slot != nullptr ? pic->slot->option_chain : nullptr;
}

}  // namespace

bool au_append_unit(AccessUnitContext* ctx, const BitWriter* payload, uint32_t ref_idc,
                    uint32_t type, int32_t min_payload) {
  if (!reserve_output(ctx, unit_bound(payload, min_payload))) {
    ctx->output_failed = 1;
    return false;
  }
  const NalUnitDescriptor d{ref_idc, type, min_payload,
                            uint32_t(ctx->analysis->params->AnnexB != 0)};
  nal_write_unit(payload, ctx->output, &d);
  return true;
}

bool au_append_bytes(AccessUnitContext* ctx, const uint8_t* bytes, uint32_t count) {
  BitWriter* o = ctx->output;
  bs_align_fill(o, 0);
  if (!reserve_output(ctx, int64_t(count) + 16)) {
    ctx->output_failed = 1;
    return false;
  }
  if (count > 0) std::memcpy(o->write_ptr, bytes, count);
  o->write_ptr += count;
  return true;
}

void au_pad_output(AccessUnitContext* ctx, int32_t total) {
  BitWriter* o = ctx->output;
  bs_align_fill(o, 0);
  const int32_t used = int32_t(bs_bits_written(o) / 8);
  if (used >= total) return;
  if (!reserve_output(ctx, int64_t(total - used) + 16)) {
    ctx->output_failed = 1;
    return;
  }
  const NalUnitDescriptor d{0, 0, 0, 0};
  nal_write_zero_bytes(ctx->header_writer, o, &d, total - used);
  bs_align_fill(o, 0);
}

bool au_create(AccessUnitContext* ctx, AnalysisContext* analysis, BitWriter* header_writer,
               BitWriter* output, RateControl* rate_control, int32_t row_items) {
  *ctx = AccessUnitContext{};
  ctx->header_writer = header_writer;
  ctx->output = output;
  ctx->analysis = analysis;
  ctx->rate_control = rate_control;
  const EncoderParams* p = analysis->params;
  ctx->slice_count = std::max(p->SliceArgument, 1);
  ctx->row_items = row_items > 0 ? row_items : p->NumThreads;
  bool ok = sm_alloc_quant_tables(&ctx->quant) == 0;
  SeqParameterSet* sps = const_cast<SeqParameterSet*>(analysis->sps);
  if (ok) {
    sm_set_intra_class_matrices(&ctx->quant, sps, p);
    sm_build_quant_tables(&ctx->quant, sps, analysis->pps, p, nullptr);
    sm_build_rounding_offsets(&ctx->quant, p, nullptr);
  }
  const int32_t field = p->InterlaceMode == 1 ? 1 : 0;
  const int32_t mbaff = p->InterlaceMode == 2 ? 1 : 0;
  const int32_t w = int32_t(analysis->mb_geometry->width);
  const int32_t h = int32_t(analysis->mb_geometry->height);
  const int32_t rows = h >> field;
  analysis->air_band_rows = p->AIRMode * (rows < 45 ? 1 : 2);
  analysis->air_band_start = 0;
  ctx->has_pool = pool_create(&ctx->pool, 1, p->NumThreads) != nullptr;
  ctx->has_group = ctx->has_pool && pool_init_group(&ctx->group, &ctx->pool,
                                                    std::max(2, ctx->slice_count)) != nullptr;
  ok = ok && ctx->has_pool && ctx->has_group;
  ctx->mb_count = int32_t(analysis->mb_geometry->area) >> field;
  ctx->slices = static_cast<SliceCoder*>(std::calloc(size_t(ctx->slice_count), sizeof(SliceCoder)));
  ok = ok && ctx->slices != nullptr;
  if (ctx->slices != nullptr) {
    const int32_t s_count = ctx->slice_count;
    const double r = double(h) / ((field + 1) * s_count) / (mbaff + 1);
    double acc = r;
    int32_t first = 0;
    for (int32_t i = 0; i < s_count; ++i) {
      SliceCoder* s = &ctx->slices[i];
      SliceContext& sc = s->slice;
      sc.index = i;
      sc.first_mb = first;
      if (intra_class(p)) {
        const int32_t pairs = ctx->mb_count / s_count / (mbaff + 1);
        sc.mb_count = (mbaff + 1) * pairs;
        sc.first_column = (first >> mbaff) - (first / (w << mbaff)) * w;
        s->row_count = (sc.first_column + pairs + w - 1) / w;
      } else {
        sc.first_column = first % w;
        sc.mb_count = int32_t(acc) * (mbaff + 1) * w;
        acc = r + (acc - double(int32_t(acc)));
      }
      sc.first_row = (first >> mbaff) / w;
      if (i == s_count - 1) sc.mb_count = ctx->mb_count - first;
      sc.mb_count = std::max(0, std::min(sc.mb_count, ctx->mb_count - first));
      first += sc.mb_count;
      s->rate_control = rate_control;
      s->pool = ctx->has_pool ? &ctx->pool : nullptr;
      ok = slice_create(s, analysis, ctx->row_items) && ok;
    }
  }
  ok = ok && aq_create_map(&ctx->aq, p, w, rows, int32_t(analysis->luma_geometry->stride)) == 0;
  ctx->mb_info = static_cast<MacroblockInfo*>(
      mem_alloc_aligned(size_t(std::max(1, ctx->mb_count)) * sizeof(MacroblockInfo)));
  ok = ok && ctx->mb_info != nullptr;
  if (ctx->mb_info != nullptr)
    for (int32_t i = 0; i < ctx->mb_count; ++i) ctx->mb_info[i].mb_addr = uint32_t(i);
  if (p->AuxFormatIdc >= 1) {
    ctx->aux_mb_info = static_cast<MacroblockInfo*>(
        mem_alloc_aligned(size_t(std::max(1, ctx->mb_count)) * sizeof(MacroblockInfo)));
    ctx->aux_deblocking =
        static_cast<DeblockSlice*>(std::calloc(size_t(ctx->slice_count), sizeof(DeblockSlice)));
    ok = ok && ctx->aux_mb_info != nullptr && ctx->aux_deblocking != nullptr;
    if (ctx->aux_mb_info != nullptr)
      for (int32_t i = 0; i < ctx->mb_count; ++i) ctx->aux_mb_info[i].mb_addr = uint32_t(i);
  }
  if (intra_class(p)) {
    ctx->umid_block = static_cast<uint8_t*>(mem_alloc_aligned(kUmidBlockBytes));
    const size_t fixed = p->AvcIntraFormat > 4 ? 5120 : 9216;
    ctx->fixed_sei_payload = static_cast<uint8_t*>(mem_alloc_aligned(fixed));
    if (ctx->fixed_sei_payload != nullptr) std::memset(ctx->fixed_sei_payload, 0xFF, fixed);
    ok = ok && ctx->umid_block != nullptr && ctx->fixed_sei_payload != nullptr;
  }
  if (!ok) {
    au_destroy(ctx);
    return false;
  }
  ctx->valid = 1;
  return true;
}

void au_destroy(AccessUnitContext* ctx) {
  mem_free_aligned(ctx->mb_info);
  ctx->mb_info = nullptr;
  mem_free_aligned(ctx->aux_mb_info);
  ctx->aux_mb_info = nullptr;
  std::free(ctx->aux_deblocking);
  ctx->aux_deblocking = nullptr;
  if (ctx->slices != nullptr)
    for (int32_t i = 0; i < ctx->slice_count; ++i) slice_destroy(&ctx->slices[i]);
  aq_destroy_map(&ctx->aq);
  std::free(ctx->slices);
  ctx->slices = nullptr;
  if (ctx->has_group) pool_close_group(&ctx->group);
  if (ctx->has_pool) pool_destroy(&ctx->pool);
  ctx->has_group = ctx->has_pool = false;
  sm_free_quant_tables(&ctx->quant);
  mem_free_aligned(ctx->umid_block);
  mem_free_aligned(ctx->fixed_sei_payload);
  ctx->umid_block = ctx->fixed_sei_payload = nullptr;
  ctx->valid = 0;
}

void au_prepare_picture(AccessUnitContext* ctx) {
  CodingPicture* pic = ctx->picture;
  if (!ctx->auxiliary_pass) {
    bs_reset(ctx->output);
    ctx->output_failed = 0;
    ctx->alpha_coded = 0;
  }
  pic->mb_info = ctx->mb_info;
  pic->initial_cpb_removal_delay =
      (pic->flags & kPicBufferingPeriod) ? rc_get_initial_cpb_delay(ctx->rate_control, pic) : 0;
  pic->sps_written = pic->pps_written = 0;
}

void au_write_headers(AccessUnitContext* ctx) {
  if (ctx->auxiliary_pass) return;
  EncoderParams* p = const_cast<EncoderParams*>(ctx->analysis->params);
  const SeqParameterSet* sps = ctx->analysis->sps;
  const PicParameterSet* pps = ctx->analysis->pps;
  CodingPicture* pic = ctx->picture;
  BitWriter* hw = ctx->header_writer;
  const bool even = (pic->coding_position & 1) == 0;
  const bool idr = (pic->flags & kPicIdr) != 0;
  const bool is_i = pic->type == kPictureI;
  const bool sps_due = (p->WriteSPS == 0 && idr) || (p->WriteSPS == 1 && is_i);
  const bool pps_due = (p->WritePPS == 0 && idr) || (p->WritePPS == 1 && is_i);
  const int32_t vt = p->VideoType;
  SeiContext sei{p, sps, pps, nullptr, pic->display_field_number};
  if (p->StreamType >= 2) {
    if (p->WriteAUD) {
      bs_reset(hw);
      static constexpr uint32_t kPrimaryPicType[4] = {0, 1, 2, 2};
      bs_write_bits(hw, kPrimaryPicType[std::clamp(int32_t(pic->type), 0, 3)], 3);
      bs_write_trailing_bits(hw, kTrailingRbsp);
      au_append_unit(ctx, hw, 0, kNalAccessUnitDelimiter, 0);
    }
    if (intra_class(p) && pic->display_field_number > 0) p->WriteSPS = p->WritePPS = 2;
    if (even && sps_due) {
      bs_reset(hw);
      sps_write(hw, sps);
      au_append_unit(ctx, hw, 3, kNalSps, 0);
      if (p->AuxFormatIdc >= 0 && ctx->analysis->sps_extension != nullptr) {
        bs_reset(hw);
        sps_write_extension(hw, ctx->analysis->sps_extension);
        au_append_unit(ctx, hw, 3, kNalSpsExtension, 0);
      }
      pic->sps_written = 1;
      if (intra_class(p)) au_pad_output(ctx, 256);
    }
  }
  const bool sei_on = p->StreamType != 0 && p->StreamType != 3;
  bool first_sei_buffering = false;
  if (sei_on && sps_due) {
    uint32_t mask = 0;
    if (even && (vt == 7 || vt == 64)) mask |= kSeiBufferingPeriod;
    UserDataEntry* u = ctx->user_record;
    if (user_data_usable(ctx, u) && pic->display_field_number / 2 >= ctx->user_record_frame) {
      mask |= user_data_bit(u);
      u->state = 2;
      sei.user_data = u;
    }
    if (intra_class(p)) mask = 0;
    first_sei_buffering = (mask & uint32_t(p->SeiMessages) & kSeiBufferingPeriod) != 0;
    bs_reset(hw);
    if (reserve_for_sei(ctx, sei.user_data)) {
      const int32_t bytes = sei_write_messages(hw, ctx->output, pic, &sei, mask,
                                               ctx->umid_block, ctx->fixed_sei_payload, 0);
      if (bytes > 0) au_append_unit(ctx, hw, 0, kNalSei, 0);
    }
  }
  // These video types carry a picture parameter set before every picture, whose default
  // reference counts are the picture's own, so that its slices need no override.
  const bool pps_per_picture = vt == 7 || vt == 8 || vt == 9 || vt == 14 || vt == 64;
  if (p->StreamType >= 2 && (pps_due || pps_per_picture)) {
    if (pps_per_picture) {
      if (is_i) std::fill(std::begin(pic->list_counts), std::end(pic->list_counts), 0);
      const int32_t set = (pic->flags & kPicFrame) ? 0 : 1;
      PicParameterSet* own = const_cast<PicParameterSet*>(pps);
      own->num_ref_idx_l0_active_minus1 = std::max(pic->list_counts[2 * set] - 1, 0);
      own->num_ref_idx_l1_active_minus1 = std::max(pic->list_counts[2 * set + 1] - 1, 0);
    }
    bs_reset(hw);
    pps_write(hw, sps, pps);
    au_append_unit(ctx, hw, 3, kNalPps, 0);
    pic->pps_written = 1;
    if (intra_class(p)) au_pad_output(ctx, 512);
  }
  if (intra_class(p) && pic->display_field_number == 0) {
    bs_reset(hw);
    if (nal_write_filler_data(hw, 6, uint32_t(p->AnnexB != 0)) > 0)
      au_append_unit(ctx, hw, 0, kNalFillerData, 0);
  }
  if (sei_on) {
    uint32_t mask = kSeiPicTiming;
    if (pps_due && even && vt != 7 && vt != 64) mask |= kSeiBufferingPeriod;
    if (pps_due && (vt == 8 || vt == 9 || vt == 14 || vt == 64)) mask |= 1u << 22;
    if (vt == 7 || vt == 64) mask |= kSeiPanScanRect;
    // The picture's own first user-data entry; it stays selected (state 2) when the picture is
    // coded again.
    sei.user_data = nullptr;
    UserDataEntry* u = own_user_data(pic);
    const bool usable = user_data_usable(ctx, u);
    if (intra_class(p)) {
      mask = idr ? uint32_t(kSeiUserDataUnregistered) : 0u;
      if (usable) {
        u->state = 2;
        sei.user_data = u;
      }
    } else if (usable && user_data_bit(u) != 0) {
      mask |= user_data_bit(u);
      u->state = 2;
      sei.user_data = u;
    }
    // A buffering period goes with the picture timing when this access unit has its sequence
    // parameter set and the first SEI unit carried none.
    const int32_t force = pic->sps_written && !first_sei_buffering ? 1 : 0;
    bs_reset(hw);
    if (reserve_for_sei(ctx, sei.user_data)) {
      const int32_t bytes = sei_write_messages(hw, ctx->output, pic, &sei, mask,
                                               ctx->umid_block, ctx->fixed_sei_payload, force);
      if (bytes > 0) au_append_unit(ctx, hw, 0, kNalSei, 0);
    }
  }
}

namespace {

int32_t slice_job_entry(void* arg) { return slice_job(arg); }

}  // namespace

void au_encode_slices(AccessUnitContext* ctx, int32_t qp) {
  CodingPicture* pic = ctx->picture;
  const EncoderParams* p = ctx->analysis->params;
  const bool aux = (pic->flags & kPicAuxiliary) != 0;
  const uint32_t type =
      aux ? kNalAuxiliarySlice : ((pic->flags & kPicIdr) ? kNalSliceIdr : kNalSlice);
  const uint32_t ref_idc = (pic->flags & kPicIdr) ? 3 : ((pic->flags & kPicReference) ? 2 : 0);
  // The alpha picture keeps its own counters: rate control accounts for the primary picture's
  // slices only (its bits still count through the size of the whole access unit).
  if (!aux) {
    bs_reset(ctx->output);
    rc_begin_picture(ctx->rate_control);
  }
  const int32_t strengths[3] = {p->MaskingStrengthLuma, p->MaskingStrengthContr,
                                p->MaskingStrengthCplx};
  aq_fill_qp_map(&ctx->aq, pic, std::clamp(qp, 0, 51), strengths);
  au_write_headers(ctx);
  // VideoType 18 and 19: the slices fill a fixed number of bytes after the headers.
  const int32_t vt = p->VideoType;
  const bool fixed = intra_class(p) && !aux && rc_intra_class(ctx->rate_control);
  const int64_t limit = fixed ? int64_t(rc_intra_class_size(ctx->rate_control)) -
                                    ctx->rate_control->controller.hrd.intra_class_allowance
                              : 0;
  const int64_t slices_start = int64_t(bs_bits_written(ctx->output) + 7) / 8;
  // The padded last unit's start code and header byte (type 18) are counted from the start.
  const int64_t counted_from = slices_start - (vt == 18 ? 5 : 0);
  // At the top QP (or coded once) nothing is gained by coding again: every slice is kept.
  const bool keep_all = qp >= 51 || p->LiveMode;
  bool full = false;
  if (!aux) ctx->dropped_bits = 0;
  for (int32_t i = 0; i < ctx->slice_count; ++i) {
    SliceCoder* s = &ctx->slices[i];
    s->nal.nal_ref_idc = ref_idc;
    s->nal.nal_unit_type = type;
    s->slice.picture = pic;
    s->slice.view = ctx->view;
    s->slice.quant_tables = &ctx->quant;
    s->qp_map = ctx->aq.qp;
    s->slice.qp = std::clamp(qp, 0, 51);
    s->slice.skip_all = uint32_t(ctx->skip_all);
    s->slice.auxiliary = uint32_t(ctx->auxiliary_pass);
    if (aux) {
      coding_counters_clear(&s->counters);
    } else {
      rc_begin_slice(ctx->rate_control, &s->counters);
    }
    if (!pool_add_group_job(&ctx->group, slice_job_entry, s, reinterpret_cast<uintptr_t>(s)))
      slice_job(s);
  }
  pool_wait_group(&ctx->group);
  int32_t qp_min = 51, qp_max = 0;
  int64_t qp_sum = 0;
  int32_t largest = 0;
  for (int32_t i = 0; i < ctx->slice_count; ++i) {
    SliceCoder* s = &ctx->slices[i];
    if (!aux) rc_end_slice(ctx->rate_control, &s->counters);
    if (s->slice.mb_count <= 0) continue;
    if (!s->valid) {
      // Its writer could not be made larger: the access unit is incomplete, and says so.
      ctx->output_failed = 1;
      continue;
    }
    if (full && !keep_all) {
      // No room left in the fixed size: left out; its bits still count as the overflow that
      // makes the picture be coded again with a higher QP.
      ctx->dropped_bits += int64_t(bs_bits_written(&s->writer));
      continue;
    }
    const int64_t before = ctx->output->write_ptr - ctx->output->buffer;
    const bool last = i == ctx->slice_count - 1;
    if (fixed && last && vt == 18) {
      // Padded to the bytes still free; a unit larger than that is appended whole, never cut
      // to the target (the overflow is then reported and the picture coded again).
      const int64_t free_bytes = std::max<int64_t>(0, limit - (before - counted_from));
      rc_set_intra_class_shortfall(ctx->rate_control, int32_t(std::min<int64_t>(free_bytes,
                                                                              INT32_MAX)));
      const int64_t room = std::max(free_bytes + free_bytes / 2, unit_bound(&s->writer, 0)) + 16;
      if (free_bytes > int64_t(0x7fffff00) || !reserve_output(ctx, room)) {
        ctx->output_failed = 1;
      } else {
        nal_write_unit_padded(&s->writer, ctx->output, &s->nal, int32_t(free_bytes));
      }
    } else {
      au_append_unit(ctx, &s->writer, s->nal.nal_ref_idc, s->nal.nal_unit_type,
                     s->nal.min_payload_bytes);
    }
    const int64_t after = ctx->output->write_ptr - ctx->output->buffer;
    if (fixed && last && vt == 19) {
      const int64_t free_bytes = limit - (after - counted_from);
      rc_set_intra_class_shortfall(ctx->rate_control,
                                   int32_t(std::clamp<int64_t>(free_bytes, 0, INT32_MAX)));
      if (free_bytes > 0) au_pad_output(ctx, int32_t(after + free_bytes));
    }
    if (fixed && after - counted_from > limit) full = true;
    largest = std::max<int32_t>(largest, int32_t(8 * (after - before)));
    qp_min = std::min(qp_min, s->counters.qp_min);
    qp_max = std::max(qp_max, s->counters.qp_max);
    qp_sum += s->counters.qp_sum;
  }
  cpu_emms();
  if (aux) {
    ctx->alpha_largest_slice_bits = largest;
  } else {
    ctx->largest_slice_bits = largest;
    pic->qp_min = qp_min;
    pic->qp_max = qp_max;
    pic->qp_average = double(qp_sum) / double(std::max(1, ctx->mb_count));
    pic->largest_slice = largest;
  }
}

void au_encode_alpha_picture(AccessUnitContext* ctx, int32_t qp) {
  const EncoderParams* p = ctx->analysis->params;
  if (p->AuxFormatIdc < 1) return;
  // The alpha plane exists with 8-bit samples only (the parameter check takes the alpha picture
  // away from wider samples); coding it on the 16-bit path would write over the primary
  // reconstruction.
  if (std::max(p->BitDepthLuma, p->BitDepthChroma) > 8) return;
  CodingPicture* pic = ctx->picture;
  const uint32_t flags = pic->flags;
  // The alpha picture has the primary picture's structure (frame or field), reference use and
  // IDR state, so that it is coded and deblocked alike and the alpha picture of an IDR access
  // unit is an IDR picture itself (its slices carry idr_pic_id and the IDR reference marking);
  // it is coded as monochrome (the slices take the auxiliary flag) into its own records, and
  // the primary picture's post-pass slices are kept aside meanwhile.
  pic->flags = kPicAuxiliary | (flags & (kPicFrame | kPicTopField | kPicBottomField |
                                          kPicReference | kPicIdr));
  pic->mb_info = ctx->aux_mb_info;
  ctx->auxiliary_pass = 1;
  for (int32_t i = 0; i < ctx->slice_count; ++i)
    std::swap(ctx->aux_deblocking[i], ctx->slices[i].deblocking);
  au_encode_slices(ctx, qp);
  for (int32_t i = 0; i < ctx->slice_count; ++i)
    std::swap(ctx->aux_deblocking[i], ctx->slices[i].deblocking);
  pic->flags = flags;
  pic->mb_info = ctx->mb_info;
  ctx->auxiliary_pass = 0;
  ctx->alpha_coded = 1;
}

void au_finish_picture(AccessUnitContext* ctx, int32_t extra_bits) {
  CodingPicture* pic = ctx->picture;
  const EncoderParams* p = ctx->analysis->params;
  const bool wanted = p->DeblockMode != 1 && slice_needs_decoded_recon(p, pic);
  const bool looped = slice_deblocks_in_loop(p, pic);
  if (wanted && !looped) {
    // The primary picture with its records, then the alpha picture with its own.
    for (int32_t pass = 0; pass < (ctx->alpha_coded ? 2 : 1); ++pass) {
      auto slice_of = [&](int32_t i) {
        return pass == 0 ? &ctx->slices[i].deblocking : &ctx->aux_deblocking[i];
      };
      for (int32_t i = 0; i < ctx->slice_count; ++i)
        pool_add_group_job(&ctx->group, lf_job_compute_bs, slice_of(i), 0);
      pool_wait_group(&ctx->group);
      for (int32_t i = 0; i < ctx->slice_count; ++i) {
        pool_add_group_job(&ctx->group, lf_job_filter_luma, slice_of(i), 0);
        pool_add_group_job(&ctx->group, lf_job_filter_chroma, slice_of(i), 0);
        pool_wait_group(&ctx->group);
      }
    }
    cpu_emms();
  }
  const int64_t n = int64_t(rc_get_filler_bytes(ctx->rate_control)) + extra_bits / 8;
  if (n > 0 && (!p->AnnexB || n >= 6)) {
    bs_reset(ctx->header_writer);
    if (n < int64_t(0x7fffffff) && reserve_output(ctx, n + 16) &&
        nal_write_filler_data(ctx->header_writer, uint32_t(n), uint32_t(p->AnnexB != 0)) > 0)
      au_append_unit(ctx, ctx->header_writer, 0, kNalFillerData, 0);
  }
  if (p->VideoType == 19) bs_align_fill(ctx->output, 0);
  if (pic->flags & kPicReference) {
    AnalysisContext* a = ctx->analysis;
    const int32_t rows = int32_t(a->mb_geometry->height) >> (p->InterlaceMode == 1 ? 1 : 0);
    if (pic->type == kPictureI) {
      a->air_band_start = 0;
    } else {
      a->air_band_start += a->air_band_rows;
      if (a->air_band_start >= rows) a->air_band_start = 0;
    }
  }
  rc_get_vbv_state(ctx->rate_control, &pic->buffer_state[0], &pic->buffer_state[1]);
}

int32_t au_encode_picture(AccessUnitContext* ctx, CodingPicture* picture, PictureView* view,
                          int32_t input_ended, int32_t waiting) {
  ctx->picture = picture;
  ctx->view = view;
  au_prepare_picture(ctx);
  if (ctx->precoded_unit != nullptr) {
    if (ctx->precoded_unit->kind != kPassThroughPrecoded) return 0;
    const int32_t failed = pt_copy_precoded_au(ctx, picture);
    picture->qp_min = picture->qp_max = 1;
    picture->qp_average = 1.0;
    return failed ? -1 : 0;
  }
  ctx->pass_through_words[0] = ctx->pass_through_words[1] = 0;
  const EncoderParams* p = ctx->analysis->params;
  if (std::max(p->BitDepthLuma, p->BitDepthChroma) > 8) {
    aq_measure_detail_ratio_hbd(&ctx->aq, picture, p->FGOStrength);
  } else {
    aq_measure_detail_ratio(&ctx->aq, picture, p->FGOStrength);
  }
  int32_t q = rc_get_picture_qp(ctx->rate_control, picture);
  const int32_t extra = (p->VideoType == 7 || p->VideoType == 64) ? 48 : 0;
  if (picture->type != kPictureB) ctx->skip_all = 0;
  ctx->encodes = 0;
  while (q <= 52) {
    if (q == 52) ctx->skip_all = picture->type != kPictureI ? 1 : 0;
    ++ctx->encodes;
    au_encode_slices(ctx, q);
    au_encode_alpha_picture(ctx, q);
    ctx->last_qp = std::min(q, 51);
    const int64_t bits = int64_t(bs_bits_written(ctx->output)) + extra + ctx->dropped_bits;
    int32_t over = rc_get_overflow_bits(ctx->rate_control, picture, bits, input_ended, waiting);
    if (p->MaxSliceBits > 0) {
      // A slice above the size limit makes the picture too large as well; the alpha picture's
      // slices are bound by it like the primary picture's.
      const int32_t largest = std::max(ctx->largest_slice_bits,
                                       ctx->alpha_coded ? ctx->alpha_largest_slice_bits : 0);
      over = std::max(over, largest - p->MaxSliceBits);
    }
    if (q >= 52 || over <= 0 || p->LiveMode) break;
    const int32_t step = over > 3 * bits / 4 ? 8 : (over > bits / 2 ? 3 : 1);
    q = std::min(q + step, 52);
    std::printf("requant frame %d with qp %d\t pic type %s\n", picture->display_field_number, q,
                type_name(picture->type));
  }
  if (picture->type == kPictureB) ctx->skip_all = 0;
  rc_end_picture(ctx->rate_control, picture, int64_t(bs_bits_written(ctx->output)) + extra,
                 ctx->last_qp);
  if (ctx->user_record != nullptr && ctx->user_record->state == 2) {
    // Written once: the record is done, and the host may release it.
    ctx->user_record->state = 0;
    ctx->user_record = nullptr;
  }
  // The picture's own records are done too (the second field of a pair carries none; a chain
  // that loops back is walked once at most).
  int32_t records = 0;
  for (UserDataEntry* e = own_user_data(picture); e != nullptr && records < kUserRecordChainLimit;
       e = e->next, ++records)
    e->state = 0;
  au_finish_picture(ctx, extra);
  return 0;
}
