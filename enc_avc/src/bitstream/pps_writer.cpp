/*
 * Serializes one picture parameter set into the writer as a complete RBSP, from the reset to the
 * trailing bits. Fields go out in bitstream order, so moving a line changes the format. The
 * sequence set is consulted only for its profile.
 */
#include "bitstream/pps_writer.h"

#include "bitstream/sps_writer.h"

void pps_write(BitWriter* w, const SeqParameterSet* sps, const PicParameterSet* p) {
  bs_reset(w);
  auto ue = [w](int32_t v) { bs_write_ue_any(w, static_cast<uint32_t>(v)); };
  auto flag = [w](int32_t v) { bs_write_bits(w, static_cast<uint32_t>(v), 1); };
  ue(p->pic_parameter_set_id);
  ue(p->seq_parameter_set_id);
  flag(p->entropy_coding_mode_flag);
  flag(p->pic_order_present_flag);
  ue(p->num_slice_groups_minus1);
  ue(p->num_ref_idx_l0_active_minus1);
  ue(p->num_ref_idx_l1_active_minus1);
  flag(p->weighted_pred_flag);
  bs_write_bits(w, static_cast<uint32_t>(p->weighted_bipred_idc), 2);
  bs_write_se(w, p->pic_init_qp_minus26);
  bs_write_se(w, p->pic_init_qs_minus26);
  bs_write_se(w, p->chroma_qp_index_offset);
  flag(p->deblocking_filter_control_present_flag);
  flag(p->constrained_intra_pred_flag);
  flag(p->redundant_pic_cnt_present_flag);
  // A decoder detects these fields by data remaining before the trailing bits, so for other
  // profiles not even a zero flag may be written.
  if (profile_has_high_fields(sps->profile_idc)) {
    flag(p->transform_8x8_mode_flag);
    flag(p->pic_scaling_matrix_present_flag);
    if (p->pic_scaling_matrix_present_flag != 0) {
      const int lists = 6 + 2 * (p->transform_8x8_mode_flag != 0 ? 1 : 0);
      for (int i = 0; i < lists; ++i) {
        flag(p->pic_scaling_list_present_flag[i]);
        // An absent list costs just its flag bit.
        if (p->pic_scaling_list_present_flag[i] == 0) continue;
        if (i < 6) {
          sps_write_scaling_list_4x4(w, p->use_default_scaling_matrix_flag[i],
                                     p->scaling_list_4x4[i]);
        } else {
          // The flags share one index over both sizes, while the 8x8 lists count from zero: i = 6
          // reads scaling_list_8x8[0].
          sps_write_scaling_list_8x8(w, p->use_default_scaling_matrix_flag[i],
                                     p->scaling_list_8x8[i - 6]);
        }
      }
    }
    bs_write_se(w, p->second_chroma_qp_index_offset);
  }
  bs_write_trailing_bits(w, kTrailingRbsp);
}
