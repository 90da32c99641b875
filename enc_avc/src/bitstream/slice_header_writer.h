// slice_header() with reference list reordering, the prediction weight table and reference
// marking, written from the slice's SliceHeader record.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "common/parameter_sets.h"

struct EncoderParams;

// One entry of pred_weight_table() for one list.
struct PredWeightEntry {
  int32_t luma_weight_flag;
  int32_t luma_weight;
  int32_t luma_offset;
  int32_t chroma_weight_flag;
  int32_t chroma_weight[2];  // Cb, Cr
  int32_t chroma_offset[2];
};

// Per-slice slice_header() values; the slice job fills them before the header is written.
struct SliceHeader {
  const SeqParameterSet* sps;
  const PicParameterSet* pps;
  int32_t first_mb_in_slice;  // halved in MBAFF
  int32_t slice_type;         // 0 P, 1 B, 2 I
  int32_t frame_num;          // already reduced modulo MaxFrameNum
  int32_t frame_mbs_only_flag;
  int32_t field_pic_flag;
  int32_t bottom_field_flag;
  int32_t idr_pic_id;          // 0..1023
  // The picture is an IDR picture. Slices of an IDR picture have nal_unit_type 5; those of the
  // auxiliary (alpha) picture of an IDR access unit have nal_unit_type 19 and are written with
  // this flag as IDR slices (idr_pic_id and the IDR form of the reference marking).
  int32_t idr_pic_flag;
  int32_t pic_order_cnt_lsb;   // already reduced modulo MaxPicOrderCntLsb
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];  // 0, not written
  int32_t redundant_pic_cnt;       // 0, not written
  int32_t direct_spatial_mv_pred_flag;
  int32_t num_ref_idx_active_override_flag;
  int32_t num_ref_idx_l0_active_minus1;
  int32_t num_ref_idx_l1_active_minus1;
  int32_t ref_pic_list_reordering_flag_l0;
  int32_t reordering_of_pic_nums_idc_l0[32];
  int32_t abs_diff_pic_num_minus1_l0[32];
  int32_t ref_pic_list_reordering_flag_l1;
  int32_t reordering_of_pic_nums_idc_l1[32];
  int32_t abs_diff_pic_num_minus1_l1[32];
  int32_t luma_log2_weight_denom;
  int32_t chroma_log2_weight_denom;
  PredWeightEntry weights[2][32];
  int32_t no_output_of_prior_pics_flag;
  int32_t long_term_reference_flag;
  int32_t adaptive_ref_pic_marking_mode_flag;
  int32_t cabac_init_idc;
  int32_t slice_qp_delta;
  int32_t sp_for_switch_flag;  // 0, not written
  int32_t slice_qs_delta;      // 0, not written
  int32_t disable_deblocking_filter_idc;
  int32_t slice_alpha_c0_offset_div2;
  int32_t slice_beta_offset_div2;
};

// Offset added to both deblocking offsets under adaptive strength, by slice QP 0..51.
extern const int8_t deblock_strength_offset_table[52];

// Appends slice_header() at the writer's position (the start of the slice). `params` is read for
// AdaptiveStrength only. A CABAC header ends with cabac_alignment_one_bit up to the byte end.
// An auxiliary slice (nal_unit_type 19) belongs to a monochrome picture: its prediction weight
// table has no chroma entries.
void slice_write_header(BitWriter* w, const SliceHeader* sh, uint32_t nal_unit_type,
                        uint32_t nal_ref_idc, const EncoderParams* params);
