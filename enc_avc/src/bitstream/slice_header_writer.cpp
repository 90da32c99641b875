/*
 * Serialises one slice header in H.264 syntax order, appending bits at the writer's current
 * position. The slice record supplies the values, while the parameter sets it points to decide
 * which fields are present and how wide some of them are, so it must point to the sets the decoder
 * will use for this slice. Small helpers write the list reordering and weight tables, both sized
 * by the same clamped entry count. Nothing is reported back to the caller.
 */
#include "bitstream/slice_header_writer.h"

#include "common/encoder_params.h"

// Negative entries lower the filter thresholds, so slices at low QP are smoothed less; just QP 50
// and 51 raise them.
const int8_t deblock_strength_offset_table[52] = {
    -6, -6, -6, -6, -6, -6, -6, -6, -6, -6, -6, -6, -6, -6, -6, -6, -6, -6,
    -6, -6, -6, -6, -6, -6, -6,                  // 0-24
    -5, -5, -4, -4, -3, -3, -3, -2, -2, -2,      // 25-34
    -1, -1, -1, -1, -1,                          // 35-39
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,       // 40-49
    1,  1};                                      // 50-51

namespace {

constexpr int32_t kSliceP = 0;
constexpr int32_t kSliceB = 1;
constexpr int32_t kSliceI = 2;

void ue(BitWriter* w, int32_t v) { bs_write_ue_any(w, static_cast<uint32_t>(v)); }
void flag(BitWriter* w, int32_t v) { bs_write_bits(w, static_cast<uint32_t>(v), 1); }

// Entries of a list as the record holds them: the count comes from the syntax, the record
// holds 32.
int32_t list_entries(int32_t minus1) {
  // A stored -1 gives 0 entries, 0 gives 1, and 40 is cut to 32, so the loops over the record's
  // arrays stay in bounds.
  const int32_t n = minus1 + 1;
  return n < 0 ? 0 : (n > 32 ? 32 : n);
}

int32_t clamp6(int32_t v) { return v < -6 ? -6 : (v > 6 ? 6 : v); }

// Writes one (idc, difference) pair per active entry, with no early stop. An idc of 3 inside those
// entries would end the list too soon for a decoder, so the record must not hold one there.
void write_reordering(BitWriter* w, int32_t flag_value, const int32_t* idc, const int32_t* diff,
                      int32_t entries) {
  flag(w, flag_value);
  if (flag_value == 0) return;
  for (int32_t i = 0; i < entries; ++i) {
    ue(w, idc[i]);
    ue(w, diff[i]);
  }
  // The value 3 ends the list of reordering commands; without it a decoder would read the
  // following fields as more pairs.
  ue(w, 3);
}

// An entry whose flag is 0 carries no weights, and the decoder then uses the default weight with
// offset 0. One chroma flag covers both Cb and Cr.
void write_weights(BitWriter* w, const PredWeightEntry* list, int32_t entries, bool chroma) {
  for (int32_t i = 0; i < entries; ++i) {
    const PredWeightEntry& e = list[i];
    flag(w, e.luma_weight_flag);
    if (e.luma_weight_flag != 0) {
      bs_write_se(w, e.luma_weight);
      bs_write_se(w, e.luma_offset);
    }
    if (!chroma) continue;
    flag(w, e.chroma_weight_flag);
    if (e.chroma_weight_flag != 0) {
      for (int c = 0; c < 2; ++c) {
        bs_write_se(w, e.chroma_weight[c]);
        bs_write_se(w, e.chroma_offset[c]);
      }
    }
  }
}

}  // namespace

void slice_write_header(BitWriter* w, const SliceHeader* sh, uint32_t nal_unit_type,
                        uint32_t nal_ref_idc, const EncoderParams* params) {
  const SeqParameterSet* sps = sh->sps;
  const PicParameterSet* pps = sh->pps;
  const int32_t type = sh->slice_type;
  const bool auxiliary = nal_unit_type == 19;
  const bool idr = nal_unit_type == 5 || (auxiliary && sh->idr_pic_flag != 0);
  ue(w, sh->first_mb_in_slice);
  ue(w, type + 5);
  ue(w, pps->pic_parameter_set_id);
  bs_write_bits(w, static_cast<uint32_t>(sh->frame_num),
                static_cast<uint32_t>(sps->log2_max_frame_num_minus4 + 4));
  if (sps->frame_mbs_only_flag == 0) {
    flag(w, sh->field_pic_flag);
    if (sh->field_pic_flag != 0) flag(w, sh->bottom_field_flag);
  }
  if (idr) ue(w, sh->idr_pic_id);
  if (sps->pic_order_cnt_type == 0) {
    bs_write_bits(w, static_cast<uint32_t>(sh->pic_order_cnt_lsb),
                  static_cast<uint32_t>(sps->log2_max_pic_order_cnt_lsb_minus4 + 4));
    if (pps->pic_order_present_flag != 0 && sps->field_pictures == 0) {
      bs_write_se(w, sh->delta_pic_order_cnt_bottom);
    }
  }
  if (type == kSliceB) flag(w, sh->direct_spatial_mv_pred_flag);
  if (type == kSliceP || type == kSliceB) {
    flag(w, sh->num_ref_idx_active_override_flag);
    if (sh->num_ref_idx_active_override_flag != 0) {
      ue(w, sh->num_ref_idx_l0_active_minus1);
      if (type == kSliceB) ue(w, sh->num_ref_idx_l1_active_minus1);
    }
    // The count comes from the slice record even when the override flag is 0, so the record must
    // hold the effective count in that case too.
    write_reordering(w, sh->ref_pic_list_reordering_flag_l0, sh->reordering_of_pic_nums_idc_l0,
                     sh->abs_diff_pic_num_minus1_l0,
                     list_entries(sh->num_ref_idx_l0_active_minus1));
    if (type == kSliceB) {
      write_reordering(w, sh->ref_pic_list_reordering_flag_l1, sh->reordering_of_pic_nums_idc_l1,
                       sh->abs_diff_pic_num_minus1_l1,
                       list_entries(sh->num_ref_idx_l1_active_minus1));
    }
  }
  // Only explicit weighting sends a table. With weighted_bipred_idc 2 the decoder derives the B
  // weights itself from picture distances.
  if ((pps->weighted_pred_flag != 0 && type == kSliceP) ||
      (pps->weighted_bipred_idc == 1 && type == kSliceB)) {
    const bool chroma = sps->chroma_format_idc != 0 && !auxiliary;
    ue(w, sh->luma_log2_weight_denom);
    if (chroma) ue(w, sh->chroma_log2_weight_denom);
    write_weights(w, sh->weights[0], list_entries(sh->num_ref_idx_l0_active_minus1), chroma);
    if (type == kSliceB) {
      write_weights(w, sh->weights[1], list_entries(sh->num_ref_idx_l1_active_minus1), chroma);
    }
  }
  if (nal_ref_idc != 0) {
    if (idr) {
      flag(w, sh->no_output_of_prior_pics_flag);
      flag(w, sh->long_term_reference_flag);
    } else {
      flag(w, sh->adaptive_ref_pic_marking_mode_flag);
    }
  }
  if (pps->entropy_coding_mode_flag != 0 && type != kSliceI) ue(w, sh->cabac_init_idc);
  bs_write_se(w, sh->slice_qp_delta);
  if (pps->deblocking_filter_control_present_flag != 0) {
    ue(w, sh->disable_deblocking_filter_idc);
    if (sh->disable_deblocking_filter_idc != 1) {
      int32_t alpha = sh->slice_alpha_c0_offset_div2;
      int32_t beta = sh->slice_beta_offset_div2;
      if (params != nullptr && params->AdaptiveStrength != 0) {
        // QP is rebuilt from a base of 26. For example, a delta of 4 gives QP 30 and table value
        // -3, so a configured alpha offset of 2 is written as -1.
        int32_t qp = sh->slice_qp_delta + 26;
        qp = qp < 0 ? 0 : (qp > 51 ? 51 : qp);
        const int32_t t = deblock_strength_offset_table[qp];
        alpha = clamp6(t + alpha);
        beta = clamp6(t + beta);
      }
      bs_write_se(w, alpha);
      bs_write_se(w, beta);
    }
  }
  // CABAC slice data must start on a byte boundary, and the padding bits must be ones.
  if (pps->entropy_coding_mode_flag != 0) bs_align_fill(w, 0xFFFFFFFFu);
}
