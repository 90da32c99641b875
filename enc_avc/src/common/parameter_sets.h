// Syntax values of the sequence and picture parameter sets, their VUI and HRD parts and the
// sequence parameter set extension. The parameter context derives them from the engine
// parameters; the writers emit them unchanged.
#pragma once

#include <cstdint>

#include "common/profile_ids.h"

struct HrdParameters {
  int32_t cpb_cnt_minus1;
  int32_t bit_rate_scale;
  int32_t cpb_size_scale;
  int32_t bit_rate_value[32];  // the values themselves, written minus 1
  int32_t cpb_size_value[32];
  int32_t cbr_flag[32];
  int32_t initial_cpb_removal_delay_length_minus1;
  int32_t cpb_removal_delay_length_minus1;
  int32_t dpb_output_delay_length_minus1;
  int32_t time_offset_length;
};

struct VuiParameters {
  int32_t aspect_ratio_info_present_flag;
  int32_t aspect_ratio_idc;
  int32_t sar_width;
  int32_t sar_height;
  int32_t overscan_info_present_flag;
  int32_t overscan_appropriate_flag;
  int32_t video_signal_type_present_flag;
  int32_t video_format;
  int32_t video_full_range_flag;
  int32_t colour_description_present_flag;
  int32_t colour_primaries;
  int32_t transfer_characteristics;
  int32_t matrix_coefficients;
  int32_t chroma_loc_info_present_flag;
  int32_t chroma_sample_loc_type_top_field;
  int32_t chroma_sample_loc_type_bottom_field;
  int32_t timing_info_present_flag;
  int32_t num_units_in_tick;
  int32_t time_scale;
  int32_t fixed_frame_rate_flag;
  int32_t tick_doubling_flag;  // num_units_in_tick is written doubled
  int32_t nal_hrd_parameters_present_flag;
  HrdParameters nal_hrd;
  int32_t vcl_hrd_parameters_present_flag;
  HrdParameters vcl_hrd;
  int32_t low_delay_hrd_flag;
  int32_t pic_struct_present_flag;
  int32_t bitstream_restriction_flag;
  int32_t motion_vectors_over_pic_boundaries_flag;
  int32_t max_bytes_per_pic_denom;
  int32_t max_bits_per_mb_denom;
  int32_t log2_max_mv_length_horizontal;
  int32_t log2_max_mv_length_vertical;
  int32_t num_reorder_frames;
  int32_t max_dec_frame_buffering;
};

struct SeqParameterSet {
  int32_t valid;
  int32_t profile_idc;
  int32_t profile_index;  // position in the profile list of the CPB factor table, -1 when absent
  int32_t constraint_set0_flag;
  int32_t constraint_set1_flag;
  int32_t constraint_set2_flag;
  int32_t constraint_set3_flag;
  int32_t level_idc;
  int32_t level_row;  // level-limit row of the level chosen before the level-1b mapping
  int32_t seq_parameter_set_id;
  int32_t log2_max_frame_num_minus4;
  int32_t pic_order_cnt_type;
  int32_t log2_max_pic_order_cnt_lsb_minus4;
  // Picture-order values of type 1 (all -1: type 1 is never used).
  int32_t delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  int32_t num_ref_frames_in_pic_order_cnt_cycle;
  int32_t num_ref_frames;
  int32_t gaps_in_frame_num_value_allowed_flag;
  int32_t pic_width_in_mbs_minus1;
  int32_t pic_height_in_map_units_minus1;
  int32_t frame_mbs_only_flag;
  int32_t field_pictures;  // pictures are coded as fields; not written
  int32_t mb_adaptive_frame_field_flag;
  int32_t direct_8x8_inference_flag;
  int32_t frame_cropping_flag;
  int32_t frame_crop_left_offset;
  int32_t frame_crop_right_offset;
  int32_t frame_crop_top_offset;
  int32_t frame_crop_bottom_offset;
  int32_t vui_parameters_present_flag;
  VuiParameters vui;
  int32_t offset_for_ref_frame[255];  // all -1; not written
  int32_t chroma_format_idc;
  int32_t residual_colour_transform_flag;
  int32_t bit_depth_luma_minus8;
  int32_t bit_depth_chroma_minus8;
  int32_t qpprime_y_zero_transform_bypass_flag;
  int32_t seq_scaling_matrix_present_flag;
  int32_t seq_scaling_list_present_flag[8];
  int16_t scaling_list_4x4[6][16];  // raster order x + 4y
  int16_t scaling_list_8x8[2][64];  // raster order x + 8y
  int32_t use_default_scaling_matrix_flag[8];
};

struct PicParameterSet {
  int32_t valid;
  int32_t pic_parameter_set_id;
  int32_t seq_parameter_set_id;
  int32_t entropy_coding_mode_flag;
  int32_t pic_order_present_flag;
  int32_t num_slice_groups_minus1;  // always 0
  int32_t slice_group_words[5];     // -1, 0, -1, -1, 0; not written
  int32_t reserved_zero;
  int32_t num_ref_idx_l0_active_minus1;
  int32_t num_ref_idx_l1_active_minus1;
  int32_t weighted_pred_flag;
  int32_t weighted_bipred_idc;
  int32_t pic_init_qp_minus26;
  int32_t pic_init_qs_minus26;
  int32_t chroma_qp_index_offset;
  int32_t second_chroma_qp_index_offset;
  int32_t deblocking_filter_control_present_flag;
  int32_t constrained_intra_pred_flag;
  int32_t redundant_pic_cnt_present_flag;
  int32_t transform_8x8_mode_flag;
  int32_t pic_scaling_matrix_present_flag;
  int32_t pic_scaling_list_present_flag[8];
  int16_t scaling_list_4x4[6][16];
  int16_t scaling_list_8x8[2][64];
  int32_t use_default_scaling_matrix_flag[8];
};

struct SeqParameterSetExtension {
  int32_t seq_parameter_set_id;
  int32_t aux_format_idc;  // -1: no auxiliary picture, nothing written
  int32_t bit_depth_aux_minus8;
  int32_t alpha_incr_flag;
  int32_t alpha_opaque_value;
  int32_t alpha_transparent_value;
  int32_t additional_extension_flag;  // always 0
};

// profile_idc values whose parameter sets carry the chroma, bit-depth and scaling fields.
inline bool profile_has_high_fields(int32_t profile_idc) {
  return profile_idc == kProfileHigh || profile_idc == kProfileHigh10 || profile_idc == kProfileHigh422 ||
         profile_idc == kProfileHigh444;
}
