/*
 * Serialises the H.264 sequence parameter set and its alpha extension as complete RBSPs, each
 * begun by resetting the writer and closed with trailing bits. The main writer walks the record in
 * syntax order and hands scaling lists, VUI and HRD data to the helpers, which append at the
 * current position and so must run inside it. Presence flags go out before the fields they govern,
 * because a decoder uses them to know what follows. The zigzag tables are built at compile time
 * and turn raster-stored scaling matrices into transmission order. A separate helper adapts signed
 * arguments for the shared HRD scale search.
 */
#include "bitstream/sps_writer.h"

#include "common/hrd_scale.h"

#include <array>

namespace {

// Zigzag order of an n x n block: anti-diagonals in turn, odd ones walked with x falling.
template <int N>
constexpr std::array<ScanPosition, N * N> make_zigzag() {
  std::array<ScanPosition, N * N> out{};
  int i = 0;
  // The sum s = x + y numbers the anti-diagonals, from 0 in the top-left corner to 2 * (N - 1) in
  // the bottom-right one.
  for (int s = 0; s <= 2 * (N - 1); ++s) {
    for (int k = 0; k <= s; ++k) {
      // On diagonal 1 this visits (1,0) then (0,1), and on diagonal 2 it visits (0,2), (1,1),
      // (2,0), which is the frame zigzag order.
      const int x = (s & 1) ? s - k : k;
      const int y = s - x;
      // Diagonals past the middle run outside the block, so those positions are dropped. Each cell
      // lies on exactly one diagonal, hence i ends at N * N and the array is filled completely.
      if (x < N && y < N) out[i++] = ScanPosition{x, y};
    }
  }
  return out;
}

constexpr auto kZigzag4x4 = make_zigzag<4>();
constexpr auto kZigzag8x8 = make_zigzag<8>();

void write_flag(BitWriter* w, int32_t v) { bs_write_bits(w, static_cast<uint32_t>(v), 1); }
void write_u(BitWriter* w, int32_t v, uint32_t n) {
  bs_write_bits(w, static_cast<uint32_t>(v), n);
}
void write_ue(BitWriter* w, int32_t v) { bs_write_ue_any(w, static_cast<uint32_t>(v)); }

// Codes each value as the difference from the previous one in scan order, starting from 8. All
// entries are sent, without the shortcut for a repeated tail. Values must lie in 1..255, since a
// next value of 0 tells the decoder to stop reading the list.
void write_scaling_list(BitWriter* w, int32_t use_default, const int16_t* values,
                        const ScanPosition* scan, int count, int width) {
  if (use_default != 0) {
    // From the starting value 8, a first delta of -8 gives 0, which signals the default matrix; no
    // further deltas may follow.
    bs_write_se(w, -8);
    return;
  }
  int32_t last = 8;
  for (int i = 0; i < count; ++i) {
    // The matrix is stored row by row, so x is the column and y is multiplied by the row width.
    const int32_t value = values[scan[i].x + width * scan[i].y];
    int32_t delta = value - last;
    // The decoder adds deltas modulo 256, so wrapping keeps them in the permitted -128..127. A
    // first value of 200 gives 192, sent as -64, and 8 - 64 + 256 restores 200.
    if (delta > 127) delta -= 256;
    if (delta < -128) delta += 256;
    last = value;
    bs_write_se(w, delta);
  }
}

}  // namespace

// The initialisers are constant expressions, so the table is ready before any dynamic
// initialisation runs.
const ScanPosition zigzag_scan_4x4[16] = {
    kZigzag4x4[0],  kZigzag4x4[1],  kZigzag4x4[2],  kZigzag4x4[3],
    kZigzag4x4[4],  kZigzag4x4[5],  kZigzag4x4[6],  kZigzag4x4[7],
    kZigzag4x4[8],  kZigzag4x4[9],  kZigzag4x4[10], kZigzag4x4[11],
    kZigzag4x4[12], kZigzag4x4[13], kZigzag4x4[14], kZigzag4x4[15]};

// Each macro use expands to four consecutive entries, so the sixteen uses must step by 4 to cover
// indices 0..63.
const ScanPosition zigzag_scan_8x8[64] = {
#define ENC_AVC_Z8(i) kZigzag8x8[i], kZigzag8x8[i + 1], kZigzag8x8[i + 2], kZigzag8x8[i + 3]
    ENC_AVC_Z8(0),  ENC_AVC_Z8(4),  ENC_AVC_Z8(8),  ENC_AVC_Z8(12), ENC_AVC_Z8(16), ENC_AVC_Z8(20),
    ENC_AVC_Z8(24), ENC_AVC_Z8(28), ENC_AVC_Z8(32), ENC_AVC_Z8(36), ENC_AVC_Z8(40), ENC_AVC_Z8(44),
    ENC_AVC_Z8(48), ENC_AVC_Z8(52), ENC_AVC_Z8(56), ENC_AVC_Z8(60),
#undef ENC_AVC_Z8
};

void sps_write_scaling_list_4x4(BitWriter* w, int32_t use_default, const int16_t* values) {
  write_scaling_list(w, use_default, values, zigzag_scan_4x4, 16, 4);
}

void sps_write_scaling_list_8x8(BitWriter* w, int32_t use_default, const int16_t* values) {
  write_scaling_list(w, use_default, values, zigzag_scan_8x8, 64, 8);
}

// Appends one HRD block, used for both the NAL and the VCL variant. The scale fields apply to all
// entries of the loop.
void sps_write_hrd_parameters(BitWriter* w, const HrdParameters* hrd) {
  write_ue(w, hrd->cpb_cnt_minus1);
  write_u(w, hrd->bit_rate_scale, 4);
  write_u(w, hrd->cpb_size_scale, 4);
  // The record holds 32 entries; a larger count is no valid syntax and is not read past them.
  const int32_t last = hrd->cpb_cnt_minus1 < 31 ? hrd->cpb_cnt_minus1 : 31;
  for (int32_t i = 0; i <= last; ++i) {
    // The record keeps the rate and size values themselves while the syntax carries them minus 1,
    // so a stored 1 is written as 0.
    write_ue(w, hrd->bit_rate_value[i] - 1);
    write_ue(w, hrd->cpb_size_value[i] - 1);
    write_flag(w, hrd->cbr_flag[i]);
  }
  // These lengths set the bit widths of delay fields in later buffering period and picture timing
  // messages, so those messages must be written with the same record. The last length is sent as
  // it is, not minus 1.
  write_u(w, hrd->initial_cpb_removal_delay_length_minus1, 5);
  write_u(w, hrd->cpb_removal_delay_length_minus1, 5);
  write_u(w, hrd->dpb_output_delay_length_minus1, 5);
  write_u(w, hrd->time_offset_length, 5);
}

void sps_write_vui_parameters(BitWriter* w, const VuiParameters* v) {
  write_flag(w, v->aspect_ratio_info_present_flag);
  if (v->aspect_ratio_info_present_flag != 0) {
    write_u(w, v->aspect_ratio_idc, 8);
    // 255 is Extended_SAR: the sample aspect ratio is given explicitly instead of through a
    // predefined index.
    if (v->aspect_ratio_idc == 255) {
      write_u(w, v->sar_width, 16);
      write_u(w, v->sar_height, 16);
    }
  }
  write_flag(w, v->overscan_info_present_flag);
  if (v->overscan_info_present_flag != 0) write_flag(w, v->overscan_appropriate_flag);
  write_flag(w, v->video_signal_type_present_flag);
  if (v->video_signal_type_present_flag != 0) {
    write_u(w, v->video_format, 3);
    write_flag(w, v->video_full_range_flag);
    write_flag(w, v->colour_description_present_flag);
    if (v->colour_description_present_flag != 0) {
      write_u(w, v->colour_primaries, 8);
      write_u(w, v->transfer_characteristics, 8);
      write_u(w, v->matrix_coefficients, 8);
    }
  }
  write_flag(w, v->chroma_loc_info_present_flag);
  if (v->chroma_loc_info_present_flag != 0) {
    write_ue(w, v->chroma_sample_loc_type_top_field);
    write_ue(w, v->chroma_sample_loc_type_bottom_field);
  }
  write_flag(w, v->timing_info_present_flag);
  if (v->timing_info_present_flag != 0) {
    const uint32_t units = static_cast<uint32_t>(v->num_units_in_tick);
    // With doubling on, a stored 1001 is written as 2002, which halves the tick rate signalled for
    // the same time_scale. The unsigned arithmetic wraps instead of overflowing as signed would.
    bs_write_bits(w, v->tick_doubling_flag != 0 ? 2u * units : units, 32);
    bs_write_bits(w, static_cast<uint32_t>(v->time_scale), 32);
    write_flag(w, v->fixed_frame_rate_flag);
  }
  write_flag(w, v->nal_hrd_parameters_present_flag);
  if (v->nal_hrd_parameters_present_flag != 0) sps_write_hrd_parameters(w, &v->nal_hrd);
  write_flag(w, v->vcl_hrd_parameters_present_flag);
  if (v->vcl_hrd_parameters_present_flag != 0) sps_write_hrd_parameters(w, &v->vcl_hrd);
  // This flag is shared by both HRD blocks and is sent once if either is present.
  if (v->nal_hrd_parameters_present_flag != 0 || v->vcl_hrd_parameters_present_flag != 0) {
    write_flag(w, v->low_delay_hrd_flag);
  }
  write_flag(w, v->pic_struct_present_flag);
  write_flag(w, v->bitstream_restriction_flag);
  if (v->bitstream_restriction_flag != 0) {
    write_flag(w, v->motion_vectors_over_pic_boundaries_flag);
    write_ue(w, v->max_bytes_per_pic_denom);
    write_ue(w, v->max_bits_per_mb_denom);
    write_ue(w, v->log2_max_mv_length_horizontal);
    write_ue(w, v->log2_max_mv_length_vertical);
    write_ue(w, v->num_reorder_frames);
    write_ue(w, v->max_dec_frame_buffering);
  }
}

void sps_write(BitWriter* w, const SeqParameterSet* s) {
  bs_reset(w);
  write_u(w, s->profile_idc, 8);
  write_flag(w, s->constraint_set0_flag);
  write_flag(w, s->constraint_set1_flag);
  write_flag(w, s->constraint_set2_flag);
  write_flag(w, s->constraint_set3_flag);
  // Together with the four constraint flags, these zero bits fill the byte between the profile and
  // the level.
  bs_write_bits(w, 0, 4);
  write_u(w, s->level_idc, 8);
  write_ue(w, s->seq_parameter_set_id);
  // Decoders expect the chroma format, bit depth and scaling fields just for certain profiles; for
  // others they would misread these bits as the frame number length.
  if (profile_has_high_fields(s->profile_idc)) {
    write_ue(w, s->chroma_format_idc);
    if (s->chroma_format_idc == 3) write_flag(w, s->residual_colour_transform_flag);
    write_ue(w, s->bit_depth_luma_minus8);
    write_ue(w, s->bit_depth_chroma_minus8);
    write_flag(w, s->qpprime_y_zero_transform_bypass_flag);
    write_flag(w, s->seq_scaling_matrix_present_flag);
    if (s->seq_scaling_matrix_present_flag != 0) {
      for (int i = 0; i < 8; ++i) {
        write_flag(w, s->seq_scaling_list_present_flag[i]);
        if (s->seq_scaling_list_present_flag[i] == 0) continue;
        // Indices 0..5 are the 4x4 lists and 6..7 the 8x8 lists, so index 6 reads
        // scaling_list_8x8[0].
        if (i < 6) {
          sps_write_scaling_list_4x4(w, s->use_default_scaling_matrix_flag[i],
                                     s->scaling_list_4x4[i]);
        } else {
          sps_write_scaling_list_8x8(w, s->use_default_scaling_matrix_flag[i],
                                     s->scaling_list_8x8[i - 6]);
        }
      }
    }
  }
  write_ue(w, s->log2_max_frame_num_minus4);
  write_ue(w, s->pic_order_cnt_type);
  if (s->pic_order_cnt_type == 0) write_ue(w, s->log2_max_pic_order_cnt_lsb_minus4);
  write_ue(w, s->num_ref_frames);
  write_flag(w, s->gaps_in_frame_num_value_allowed_flag);
  write_ue(w, s->pic_width_in_mbs_minus1);
  // A map unit covers two macroblock rows when frame_mbs_only_flag is 0: 1088 coded lines make 68
  // rows, 34 units, and 33 is written.
  write_ue(w, s->pic_height_in_map_units_minus1);
  write_flag(w, s->frame_mbs_only_flag);
  if (s->frame_mbs_only_flag == 0) write_flag(w, s->mb_adaptive_frame_field_flag);
  write_flag(w, s->direct_8x8_inference_flag);
  write_flag(w, s->frame_cropping_flag);
  if (s->frame_cropping_flag != 0) {
    write_ue(w, s->frame_crop_left_offset);
    write_ue(w, s->frame_crop_right_offset);
    write_ue(w, s->frame_crop_top_offset);
    write_ue(w, s->frame_crop_bottom_offset);
  }
  write_flag(w, s->vui_parameters_present_flag);
  if (s->vui_parameters_present_flag != 0) sps_write_vui_parameters(w, &s->vui);
  bs_write_trailing_bits(w, kTrailingRbsp);
}

void sps_write_extension(BitWriter* w, const SeqParameterSetExtension* e) {
  // A negative format means there is no extension. Returning before the reset leaves the writer's
  // earlier contents untouched.
  if (e->aux_format_idc < 0) return;
  bs_reset(w);
  write_ue(w, e->seq_parameter_set_id);
  write_ue(w, e->aux_format_idc);
  if (e->aux_format_idc != 0) {
    write_ue(w, e->bit_depth_aux_minus8);
    write_flag(w, e->alpha_incr_flag);
    // The alpha values take bit_depth_aux_minus8 + 9 bits; they are cut to that width so that
    // a value or depth out of range cannot spill into the neighbouring fields.
    int32_t bits = e->bit_depth_aux_minus8 + 9;
    // The upper bound matches the 32-bit values, and 32 needs its own mask because shifting a
    // 32-bit one by 32 is undefined. An 8-bit alpha plane gives 9 bits and mask 0x1FF.
    bits = bits < 1 ? 1 : (bits > 32 ? 32 : bits);
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1u;
    bs_write_bits(w, static_cast<uint32_t>(e->alpha_opaque_value) & mask, static_cast<uint32_t>(bits));
    bs_write_bits(w, static_cast<uint32_t>(e->alpha_transparent_value) & mask,
                  static_cast<uint32_t>(bits));
  }
  write_flag(w, e->additional_extension_flag);
  bs_write_trailing_bits(w, kTrailingRbsp);
}

int32_t sps_find_hrd_scale(int32_t value, int32_t limit, int32_t shift) {
  // A negative limit allows every width (no shift), as the unsigned comparison of half of it
  // always did.
  if (limit < 0) return 0;
  // A negative value is searched as 0 so that the cast cannot turn it into a huge unsigned number,
  // and the mask limits the shift to 0..31.
  return static_cast<int32_t>(hrd_scale_shift(static_cast<uint32_t>(value < 0 ? 0 : value),
                                              static_cast<uint32_t>(limit),
                                              static_cast<uint32_t>(shift & 31)));
}
