// Sequence and picture parameter sets: byte-exact small cases, and a table of records whose
// written units go through ffmpeg's header parser, every printed field compared with the value
// the writer was given.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "params/param_check.h"
#include "params/param_storage.h"
#include "params/parameter_context.h"
#include "bitstream/trace_fields.h"
#include "bitstream/bit_writer.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/sps_writer.h"
#include "common/test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using trace::Field;

// Holds the buffer that w writes into. Some tests below reuse one Writer: sps_write and
// sps_write_extension start the output again, so bytes() then returns the newest record alone.
struct Writer {
  Bytes buf = Bytes(8192, 0);
  BitWriter w{};
  Writer() { bs_attach(&w, buf.data()); }
  Bytes bytes() const { return Bytes(buf.begin(), buf.begin() + bs_bytes_stored(&w)); }
};

// The fields ffmpeg prints for a unit, from the record, in syntax order with ffmpeg's names.
struct Expect {
  // Order matters as much as the values: the list is compared as text with the parsed one, so a
  // field that is extra, absent or out of place fails too.
  std::vector<Field> f;
  void add(const char* name, int64_t v) { f.emplace_back(name, v); }
  // Builds names in the indexed form, such as cbr_flag[0], one entry per array element.
  void add_i(const char* name, int i, int64_t v) {
    f.emplace_back(std::string(name) + "[" + std::to_string(i) + "]", v);
  }
  // Lists are stored in raster order but coded in zigzag order as differences from the previous
  // value, the first one against 8. The values must lie in 1 to 255, because a value of 0 tells a
  // decoder to stop reading the list.
  void scaling_list(int32_t use_default, const int16_t* values, int count, int width) {
    if (use_default) {
      // A first delta of -8 takes the starting value 8 to 0, which selects the default matrix, so
      // no further deltas follow.
      add_i("delta_scale", 0, -8);
      return;
    }
    const ScanPosition* scan = count == 16 ? zigzag_scan_4x4 : zigzag_scan_8x8;
    int last = 8;
    for (int i = 0; i < count; ++i) {
      const int v = values[scan[i].x + width * scan[i].y];
      int d = v - last;
      // Deltas are coded modulo 256 to stay within a signed byte. Going from 255 to 1 gives -254,
      // which becomes 2; going from 1 to 255 gives 254, which becomes -2.
      if (d > 127) d -= 256;
      if (d < -128) d += 256;
      add_i("delta_scale", i, d);
      last = v;
    }
  }
  void hrd(const HrdParameters& h) {
    add("cpb_cnt_minus1", h.cpb_cnt_minus1);
    add("bit_rate_scale", h.bit_rate_scale);
    add("cpb_size_scale", h.cpb_size_scale);
    // The count is stored minus one, so the bound is inclusive: 0 still describes one buffer.
    for (int i = 0; i <= h.cpb_cnt_minus1; ++i) {
      // The record holds the real value while the syntax carries it minus one, so a stored 39062
      // is expected as 39061. A stored 0 would have no valid code.
      add_i("bit_rate_value_minus1", i, h.bit_rate_value[i] - 1);
      add_i("cpb_size_value_minus1", i, h.cpb_size_value[i] - 1);
      add_i("cbr_flag", i, h.cbr_flag[i]);
    }
    add("initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length_minus1);
    add("cpb_removal_delay_length_minus1", h.cpb_removal_delay_length_minus1);
    add("dpb_output_delay_length_minus1", h.dpb_output_delay_length_minus1);
    add("time_offset_length", h.time_offset_length);
  }
  // Follows the VUI syntax, in which each present flag is printed even when it is 0 and the fields
  // it guards only when it is 1. Values left in the record behind a zero flag must not show up in
  // the stream.
  void vui(const VuiParameters& v) {
    add("aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag);
    if (v.aspect_ratio_info_present_flag) {
      add("aspect_ratio_idc", v.aspect_ratio_idc);
      // Index 255 is the one that carries an explicit sample width and height; other indices refer
      // to a fixed table in the standard.
      if (v.aspect_ratio_idc == 255) {
        add("sar_width", v.sar_width);
        add("sar_height", v.sar_height);
      }
    }
    add("overscan_info_present_flag", v.overscan_info_present_flag);
    if (v.overscan_info_present_flag) add("overscan_appropriate_flag", v.overscan_appropriate_flag);
    add("video_signal_type_present_flag", v.video_signal_type_present_flag);
    if (v.video_signal_type_present_flag) {
      add("video_format", v.video_format);
      add("video_full_range_flag", v.video_full_range_flag);
      add("colour_description_present_flag", v.colour_description_present_flag);
      if (v.colour_description_present_flag) {
        add("colour_primaries", v.colour_primaries);
        add("transfer_characteristics", v.transfer_characteristics);
        add("matrix_coefficients", v.matrix_coefficients);
      }
    }
    add("chroma_loc_info_present_flag", v.chroma_loc_info_present_flag);
    if (v.chroma_loc_info_present_flag) {
      add("chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field);
      add("chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field);
    }
    add("timing_info_present_flag", v.timing_info_present_flag);
    if (v.timing_info_present_flag) {
      // The writer doubles the tick when tick_doubling_flag is set, so 1001 in the record is
      // expected as 2002. Widening to 64 bits first keeps the doubling here from overflowing.
      add("num_units_in_tick", int64_t(v.num_units_in_tick) * (v.tick_doubling_flag ? 2 : 1));
      add("time_scale", v.time_scale);
      add("fixed_frame_rate_flag", v.fixed_frame_rate_flag);
    }
    add("nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag);
    if (v.nal_hrd_parameters_present_flag) hrd(v.nal_hrd);
    add("vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag);
    if (v.vcl_hrd_parameters_present_flag) hrd(v.vcl_hrd);
    // This flag is shared by both HRD blocks, so it appears once after them if either is present,
    // not once per block.
    if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag) {
      add("low_delay_hrd_flag", v.low_delay_hrd_flag);
    }
    add("pic_struct_present_flag", v.pic_struct_present_flag);
    add("bitstream_restriction_flag", v.bitstream_restriction_flag);
    if (v.bitstream_restriction_flag) {
      add("motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag);
      add("max_bytes_per_pic_denom", v.max_bytes_per_pic_denom);
      add("max_bits_per_mb_denom", v.max_bits_per_mb_denom);
      add("log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal);
      add("log2_max_mv_length_vertical", v.log2_max_mv_length_vertical);
      // The record and ffmpeg use different names for this field; the string has to be ffmpeg's.
      add("max_num_reorder_frames", v.num_reorder_frames);
      add("max_dec_frame_buffering", v.max_dec_frame_buffering);
    }
  }
  // Lists the SPS fields in syntax order. The profile decides whether the chroma format, bit depth
  // and scaling matrix fields exist at all, so a Main set must go straight from its id to
  // log2_max_frame_num_minus4.
  void sps(const SeqParameterSet& s) {
    add("profile_idc", s.profile_idc);
    add("constraint_set0_flag", s.constraint_set0_flag);
    add("constraint_set1_flag", s.constraint_set1_flag);
    add("constraint_set2_flag", s.constraint_set2_flag);
    add("constraint_set3_flag", s.constraint_set3_flag);
    // The record is not consulted for these bits: the writer is expected to emit them as zero for
    // each case.
    add("constraint_set4_flag", 0);
    add("constraint_set5_flag", 0);
    add("reserved_zero_2bits", 0);
    add("level_idc", s.level_idc);
    add("seq_parameter_set_id", s.seq_parameter_set_id);
    if (profile_has_high_fields(s.profile_idc)) {
      add("chroma_format_idc", s.chroma_format_idc);
      // Newer revisions of the standard renamed this bit, hence ffmpeg's different name. It exists
      // only for chroma_format_idc 3.
      if (s.chroma_format_idc == 3) add("separate_colour_plane_flag", s.residual_colour_transform_flag);
      add("bit_depth_luma_minus8", s.bit_depth_luma_minus8);
      add("bit_depth_chroma_minus8", s.bit_depth_chroma_minus8);
      add("qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag);
      add("seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag);
      if (s.seq_scaling_matrix_present_flag) {
        // Lists 0 to 5 are 4x4 and lists 6 and 7 are 8x8, which is why the 8x8 array is indexed
        // with i - 6.
        for (int i = 0; i < 8; ++i) {
          add_i("seq_scaling_list_present_flag", i, s.seq_scaling_list_present_flag[i]);
          // A list that is not present contributes its zero flag and nothing else, whatever values
          // the record holds for it.
          if (!s.seq_scaling_list_present_flag[i]) continue;
          if (i < 6) scaling_list(s.use_default_scaling_matrix_flag[i], s.scaling_list_4x4[i], 16, 4);
          else scaling_list(s.use_default_scaling_matrix_flag[i], s.scaling_list_8x8[i - 6], 64, 8);
        }
      }
    }
    add("log2_max_frame_num_minus4", s.log2_max_frame_num_minus4);
    add("pic_order_cnt_type", s.pic_order_cnt_type);
    // With type 2 the output order follows the decoding order, so no POC field comes between the
    // type and the reference frame count.
    if (s.pic_order_cnt_type == 0) {
      add("log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4);
    }
    add("max_num_ref_frames", s.num_ref_frames);
    add("gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag);
    add("pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1);
    add("pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1);
    add("frame_mbs_only_flag", s.frame_mbs_only_flag);
    // Only a stream that allows field coding carries the MBAFF flag; with frame_mbs_only_flag set
    // the next bit is already direct_8x8_inference_flag.
    if (!s.frame_mbs_only_flag) add("mb_adaptive_frame_field_flag", s.mb_adaptive_frame_field_flag);
    add("direct_8x8_inference_flag", s.direct_8x8_inference_flag);
    add("frame_cropping_flag", s.frame_cropping_flag);
    if (s.frame_cropping_flag) {
      add("frame_crop_left_offset", s.frame_crop_left_offset);
      add("frame_crop_right_offset", s.frame_crop_right_offset);
      add("frame_crop_top_offset", s.frame_crop_top_offset);
      add("frame_crop_bottom_offset", s.frame_crop_bottom_offset);
    }
    add("vui_parameters_present_flag", s.vui_parameters_present_flag);
    if (s.vui_parameters_present_flag) vui(s.vui);
  }
  // The SPS is needed because the PPS does not say which profile it belongs to: profile_idc
  // decides whether the fields from transform_8x8_mode_flag onward are written.
  void pps(const SeqParameterSet& s, const PicParameterSet& p) {
    add("pic_parameter_set_id", p.pic_parameter_set_id);
    add("seq_parameter_set_id", p.seq_parameter_set_id);
    add("entropy_coding_mode_flag", p.entropy_coding_mode_flag);
    add("bottom_field_pic_order_in_frame_present_flag", p.pic_order_present_flag);
    add("num_slice_groups_minus1", p.num_slice_groups_minus1);
    add("num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_active_minus1);
    add("num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_active_minus1);
    add("weighted_pred_flag", p.weighted_pred_flag);
    add("weighted_bipred_idc", p.weighted_bipred_idc);
    add("pic_init_qp_minus26", p.pic_init_qp_minus26);
    add("pic_init_qs_minus26", p.pic_init_qs_minus26);
    add("chroma_qp_index_offset", p.chroma_qp_index_offset);
    add("deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag);
    add("constrained_intra_pred_flag", p.constrained_intra_pred_flag);
    add("redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag);
    if (profile_has_high_fields(s.profile_idc)) {
      add("transform_8x8_mode_flag", p.transform_8x8_mode_flag);
      add("pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag);
      if (p.pic_scaling_matrix_present_flag) {
        // The two 8x8 lists are signalled only when the 8x8 transform is on, so the loop covers 6
        // flags without it and 8 with it.
        for (int i = 0; i < 6 + 2 * p.transform_8x8_mode_flag; ++i) {
          add_i("pic_scaling_list_present_flag", i, p.pic_scaling_list_present_flag[i]);
          if (!p.pic_scaling_list_present_flag[i]) continue;
          if (i < 6) scaling_list(p.use_default_scaling_matrix_flag[i], p.scaling_list_4x4[i], 16, 4);
          else scaling_list(p.use_default_scaling_matrix_flag[i], p.scaling_list_8x8[i - 6], 64, 8);
        }
      }
      add("second_chroma_qp_index_offset", p.second_chroma_qp_index_offset);
    }
  }
};

// Writes the SPS and then the PPS as two units of one stream. The order matters, since a parser
// needs the SPS to interpret the PPS that refers to it. The rbsp writer is reused for each
// payload, while out accumulates both units.
Bytes write_units(const SeqParameterSet& s, const PicParameterSet& p) {
  Writer rbsp, out;
  // The fields are ref 3, unit type, no minimum size, and a start code. The start code is what
  // lets the parser find where one unit ends and the next begins.
  const NalUnitDescriptor sd{3, kNalSps, 0, 1};
  sps_write(&rbsp.w, &s);
  nal_write_unit(&rbsp.w, &out.w, &sd);
  const NalUnitDescriptor pd{3, kNalPps, 0, 1};
  pps_write(&rbsp.w, &s, &p);
  nal_write_unit(&rbsp.w, &out.w, &pd);
  return out.bytes();
}

// A plain progressive Main-profile 352x288 set to start each case from.
struct Sets {
  SeqParameterSet sps;
  PicParameterSet pps;
};
std::unique_ptr<Sets> base_sets() {
  auto s = std::make_unique<Sets>();
  // Fields that neither this function nor a case's edit sets are therefore zero, which for the
  // present flags means absent.
  std::memset(s.get(), 0, sizeof(Sets));
  SeqParameterSet& q = s->sps;
  q.valid = 1;
  q.profile_idc = 77;
  q.level_idc = 30;
  q.constraint_set1_flag = 1;
  q.log2_max_frame_num_minus4 = 4;
  q.pic_order_cnt_type = 0;
  q.log2_max_pic_order_cnt_lsb_minus4 = 2;
  q.num_ref_frames = 2;
  // Sizes are in 16-pixel macroblocks, minus one: (21 + 1) * 16 = 352 and (17 + 1) * 16 = 288.
  q.pic_width_in_mbs_minus1 = 21;
  q.pic_height_in_map_units_minus1 = 17;
  q.frame_mbs_only_flag = 1;
  q.direct_8x8_inference_flag = 1;
  q.chroma_format_idc = 1;
  PicParameterSet& p = s->pps;
  p.valid = 1;
  p.deblocking_filter_control_present_flag = 1;
  p.num_ref_idx_l0_active_minus1 = 1;
  return s;
}

// Gives values from 1 to 255, never the 0 that would end a list early. Because 37 and 255 share no
// factor, a list of up to 64 entries has no repeats, so an error in scan order changes the deltas.
// Seed 0 starts 1, 38, 75.
void fill_list(int16_t* v, int n, int seed) {
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(1 + (i * 37 + seed * 11) % 255);
}

// One table row. The edit changes a fresh base set in place, so a case lists only its differences
// and no case affects another.
struct Case {
  const char* what;
  void (*edit)(Sets*);
};

const Case kCases[] = {
    {"Main progressive", [](Sets*) {}},
    {"Baseline POC type 2, CAVLC", [](Sets* s) {
       // The base value of log2_max_pic_order_cnt_lsb_minus4 stays at 2 here on purpose of the
       // check's logic: with POC type 2 it must not reach the stream.
       s->sps.profile_idc = 66;
       s->sps.constraint_set0_flag = 1;
       s->sps.constraint_set1_flag = 0;
       s->sps.pic_order_cnt_type = 2;
       s->sps.num_ref_frames = 1;
     }},
    {"Main level 1b (11 with constraint_set3)", [](Sets* s) {
       // For the Main profile, level 1b has no level_idc of its own: it is 11 together with
       // constraint_set3_flag. The picture is 11 by 9 macroblocks, 176x144.
       s->sps.level_idc = 11;
       s->sps.constraint_set3_flag = 1;
       s->sps.pic_width_in_mbs_minus1 = 10;
       s->sps.pic_height_in_map_units_minus1 = 8;
     }},
    {"High level 1b (9), CABAC, 8x8 transform", [](Sets* s) {
       s->sps.profile_idc = 100;
       s->sps.constraint_set1_flag = 0;
       s->sps.level_idc = 9;
       s->pps.entropy_coding_mode_flag = 1;
       s->pps.transform_8x8_mode_flag = 1;
       // The two chroma offsets differ in value and sign, so writing one in place of the other
       // would be noticed.
       s->pps.second_chroma_qp_index_offset = -2;
       s->pps.chroma_qp_index_offset = 3;
     }},
    {"Main field pictures 1920x1080 with crop", [](Sets* s) {
       s->sps.level_idc = 40;
       s->sps.frame_mbs_only_flag = 0;
       s->sps.field_pictures = 1;
       s->sps.pic_width_in_mbs_minus1 = 119;
       // When fields are allowed, a map unit covers 32 lines: 34 * 32 = 1088. Vertical cropping
       // then counts in steps of 4 lines for 4:2:0, so an offset of 2 removes 8 lines and leaves
       // 1080.
       s->sps.pic_height_in_map_units_minus1 = 33;
       s->sps.frame_cropping_flag = 1;
       s->sps.frame_crop_bottom_offset = 2;
       s->pps.pic_order_present_flag = 1;
       s->pps.num_ref_idx_l0_active_minus1 = 3;
     }},
    {"High MBAFF, progressive crop right and bottom", [](Sets* s) {
       s->sps.profile_idc = 100;
       s->sps.constraint_set1_flag = 0;
       s->sps.frame_mbs_only_flag = 0;
       s->sps.mb_adaptive_frame_field_flag = 1;
       // Nine map units of 32 lines keep the height at 288. The crop takes 4 * 2 = 8 columns on
       // the right and 3 * 4 = 12 lines at the bottom.
       s->sps.pic_height_in_map_units_minus1 = 8;
       s->sps.frame_cropping_flag = 1;
       s->sps.frame_crop_right_offset = 4;
       s->sps.frame_crop_bottom_offset = 3;
     }},
    {"VUI aspect 255, signal type, timing, NAL and VCL HRD, restriction", [](Sets* s) {
       SeqParameterSet& q = s->sps;
       q.vui_parameters_present_flag = 1;
       VuiParameters& v = q.vui;
       v.aspect_ratio_info_present_flag = 1;
       v.aspect_ratio_idc = 255;
       v.sar_width = 40;
       v.sar_height = 33;
       v.overscan_info_present_flag = 1;
       v.overscan_appropriate_flag = 1;
       v.video_signal_type_present_flag = 1;
       v.video_format = 2;
       v.video_full_range_flag = 1;
       v.colour_description_present_flag = 1;
       v.colour_primaries = 6;
       v.transfer_characteristics = 6;
       v.matrix_coefficients = 6;
       v.timing_info_present_flag = 1;
       v.num_units_in_tick = 1001;
       v.tick_doubling_flag = 1;
       v.time_scale = 60000;
       v.fixed_frame_rate_flag = 1;
       // Both HRD blocks get the same values, and the VCL cbr_flag is cleared afterwards so that
       // the two blocks still differ in one field.
       for (HrdParameters* h : {&v.nal_hrd, &v.vcl_hrd}) {
         h->cpb_cnt_minus1 = 0;
         h->bit_rate_scale = 4;
         h->cpb_size_scale = 3;
         h->bit_rate_value[0] = 39062;
         h->cpb_size_value[0] = 65535;
         h->cbr_flag[0] = 1;
         // The length is coded in 5 bits, so 31 is the largest value it can take and stands for a
         // 32-bit delay.
         h->initial_cpb_removal_delay_length_minus1 = 31;
         h->cpb_removal_delay_length_minus1 = 17;
         h->dpb_output_delay_length_minus1 = 17;
         h->time_offset_length = 24;
       }
       v.vcl_hrd.cbr_flag[0] = 0;
       v.nal_hrd_parameters_present_flag = 1;
       v.vcl_hrd_parameters_present_flag = 1;
       v.pic_struct_present_flag = 1;
       v.bitstream_restriction_flag = 1;
       v.motion_vectors_over_pic_boundaries_flag = 1;
       v.max_bytes_per_pic_denom = 2;
       v.max_bits_per_mb_denom = 1;
       v.log2_max_mv_length_horizontal = 9;
       v.log2_max_mv_length_vertical = 9;
       v.num_reorder_frames = 2;
       v.max_dec_frame_buffering = 3;
     }},
    {"VUI aspect index, VCL HRD only with two CPBs", [](Sets* s) {
       // With only the VCL block present, low_delay_hrd_flag must still be written.
       VuiParameters& v = s->sps.vui;
       s->sps.vui_parameters_present_flag = 1;
       v.aspect_ratio_info_present_flag = 1;
       v.aspect_ratio_idc = 2;
       v.timing_info_present_flag = 1;
       v.num_units_in_tick = 1;
       v.time_scale = 50;
       v.vcl_hrd_parameters_present_flag = 1;
       v.vcl_hrd.cpb_cnt_minus1 = 1;
       v.vcl_hrd.bit_rate_value[0] = 15625;
       v.vcl_hrd.bit_rate_value[1] = 20000;
       v.vcl_hrd.cpb_size_value[0] = 62500;
       // The smallest legal size: it is coded as 0 after subtracting one. The two entries also
       // differ in cbr_flag, 0 then 1, so swapped entries would show.
       v.vcl_hrd.cpb_size_value[1] = 1;
       v.vcl_hrd.cbr_flag[1] = 1;
       v.vcl_hrd.initial_cpb_removal_delay_length_minus1 = 23;
       v.vcl_hrd.cpb_removal_delay_length_minus1 = 23;
       v.vcl_hrd.dpb_output_delay_length_minus1 = 23;
       v.low_delay_hrd_flag = 1;
     }},
    {"High scaling lists in SPS and PPS, wrap and use-default", [](Sets* s) {
       SeqParameterSet& q = s->sps;
       q.profile_idc = 100;
       q.constraint_set1_flag = 0;
       q.seq_scaling_matrix_present_flag = 1;
       // List 3 is left out while its values are filled in below, so the writer has to go by the
       // flag and not by the contents.
       for (int i = 0; i < 8; ++i) q.seq_scaling_list_present_flag[i] = i != 3;
       for (int i = 0; i < 6; ++i) fill_list(q.scaling_list_4x4[i], 16, i);
       fill_list(q.scaling_list_8x8[0], 64, 7);
       fill_list(q.scaling_list_8x8[1], 64, 9);
       q.scaling_list_4x4[0][0] = 255;  // zigzag start 255, then 1: delta 2 after wrapping
       q.scaling_list_4x4[0][1] = 1;
       // The opposite wrap: 1 - 8 = -7 first, then 255 - 1 = 254, which is sent as -2.
       q.scaling_list_4x4[1][0] = 1;
       q.scaling_list_4x4[1][1] = 255;
       // Lists 2 and 7 hold ordinary values as well, but the default flag takes precedence and
       // each is coded as the single delta -8.
       q.use_default_scaling_matrix_flag[2] = 1;
       q.use_default_scaling_matrix_flag[7] = 1;
       PicParameterSet& p = s->pps;
       p.transform_8x8_mode_flag = 1;
       p.pic_scaling_matrix_present_flag = 1;
       p.pic_scaling_list_present_flag[0] = 1;
       p.pic_scaling_list_present_flag[6] = 1;
       // Flat lists are still coded in full: the 16s become one delta of 8 and fifteen of 0, and
       // the 8s below become sixty-four deltas of 0.
       for (int i = 0; i < 16; ++i) p.scaling_list_4x4[0][i] = 16;
       for (int i = 0; i < 64; ++i) p.scaling_list_8x8[0][i] = 8;
     }},
    {"High scaling matrix present with no lists, no 8x8 transform", [](Sets* s) {
       // The SPS matrix flag is followed by eight zero list flags. In the PPS,
       // transform_8x8_mode_flag stays 0, so only six list flags follow, and list 2 carries just
       // its default marker.
       s->sps.profile_idc = 100;
       s->sps.seq_scaling_matrix_present_flag = 1;
       s->pps.pic_scaling_matrix_present_flag = 1;
       s->pps.pic_scaling_list_present_flag[2] = 1;
       s->pps.use_default_scaling_matrix_flag[2] = 1;
     }},
    {"High 10 at 10 bits, weighted prediction", [](Sets* s) {
       s->sps.profile_idc = 110;
       s->sps.constraint_set1_flag = 0;
       // The syntax stores the depth above 8 bits, so 2 means 10-bit samples.
       s->sps.bit_depth_luma_minus8 = 2;
       s->sps.bit_depth_chroma_minus8 = 2;
       s->pps.weighted_pred_flag = 1;
       s->pps.num_ref_idx_l1_active_minus1 = 1;
       s->pps.constrained_intra_pred_flag = 1;
     }},
    {"High 4:2:2 at 10 bits, intra-class style", [](Sets* s) {
       s->sps.profile_idc = 122;
       s->sps.constraint_set1_flag = 0;
       s->sps.constraint_set3_flag = 1;
       s->sps.chroma_format_idc = 2;
       s->sps.bit_depth_luma_minus8 = 2;
       s->sps.bit_depth_chroma_minus8 = 2;
       s->sps.num_ref_frames = 0;
       s->sps.log2_max_frame_num_minus4 = 0;
       s->sps.pic_width_in_mbs_minus1 = 119;
       // Here 68 * 16 = 1088 lines. Chroma in 4:2:2 has full vertical resolution, so the crop step
       // is one line in a progressive stream and an offset of 8 is needed to reach 1080.
       s->sps.pic_height_in_map_units_minus1 = 67;
       s->sps.frame_cropping_flag = 1;
       s->sps.frame_crop_bottom_offset = 8;
       s->pps.chroma_qp_index_offset = 3;
       s->pps.second_chroma_qp_index_offset = 3;
     }},
};

TEST(ParameterSets, FfmpegParsesEveryFieldAsWritten) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const Case& c : kCases) {
    auto sets = base_sets();
    c.edit(sets.get());
    std::string log;
    const auto units = trace::run(write_units(sets->sps, sets->pps), &log);
    // Both units are indexed below, so the test has to stop here if the parser found fewer; the
    // log then shows why.
    ASSERT_GE(units.size(), 2u) << c.what << "\n" << log;
    EXPECT_EQ(units[0].title, "Sequence Parameter Set") << c.what;
    EXPECT_EQ(units[1].title, "Picture Parameter Set") << c.what;
    // Separate lists are built for the two units, and the PPS list also takes the SPS, just as
    // pps_write does.
    Expect es, ep;
    es.sps(sets->sps);
    ep.pps(sets->sps, sets->pps);
    EXPECT_EQ(trace::to_text(trace::body(units[0])), trace::to_text(es.f)) << c.what;
    EXPECT_EQ(trace::to_text(trace::body(units[1])), trace::to_text(ep.f)) << c.what;
  }
}

TEST(ParameterSets, MainPpsBytes) {
  auto sets = base_sets();
  // Clears the base PPS too, including its deblocking flag, so the reference count set below is
  // the only nonzero field.
  std::memset(&sets->pps, 0, sizeof(PicParameterSet));
  sets->pps.num_ref_idx_l0_active_minus1 = 2;
  Writer w;
  pps_write(&w.w, &sets->sps, &sets->pps);
  // The bits are 1 1 0 0 1 011 (ids, CABAC, POC flag, slice groups, ue 2) = 0xCB, then 1 0 00 1 1
  // 1 0 = 0x8E, then 0 0, the stop bit and five zeros = 0x20. Main has no High fields at the end.
  EXPECT_EQ(w.bytes(), (Bytes{0xCB, 0x8E, 0x20}));
}

// 4:4:4 (profile_idc 144) is written in its 2005 form, which current decoders do not read: the
// bits are checked here instead.
TEST(ParameterSets, HighFourFourFourFieldsInTheirPlace) {
  auto sets = base_sets();
  SeqParameterSet& s = sets->sps;
  s.profile_idc = 144;
  s.constraint_set1_flag = 0;
  s.level_idc = 40;
  s.chroma_format_idc = 3;
  s.residual_colour_transform_flag = 1;
  s.bit_depth_luma_minus8 = 1;
  s.bit_depth_chroma_minus8 = 1;
  s.qpprime_y_zero_transform_bypass_flag = 1;
  Writer w;
  sps_write(&w.w, &s);
  const Bytes b = w.bytes();
  ASSERT_GE(b.size(), 5u);
  // The profile, constraint flags and level fill three whole bytes, so the variable-length codes
  // start at byte 3.
  EXPECT_EQ(b[0], 144);
  EXPECT_EQ(b[1], 0x00);  // constraint flags and reserved bits
  EXPECT_EQ(b[2], 40);
  // ue 0 (sps id), ue 3 (00100), flag 1, ue 1 (010), ue 1 (010), flag 1, flag 0 (no matrix)
  std::string bits;
  for (size_t i = 3; i < 6; ++i)
    for (int k = 7; k >= 0; --k) bits += ((b[i] >> k) & 1) ? '1' : '0';
  EXPECT_EQ(bits.substr(0, 15), "1" "00100" "1" "010" "010" "1" "0");
  // Other chroma formats have no residual_colour_transform_flag.
  s.chroma_format_idc = 1;
  sps_write(&w.w, &s);
  const Bytes b1 = w.bytes();
  std::string bits1;
  for (size_t i = 3; i < 5; ++i)
    for (int k = 7; k >= 0; --k) bits1 += ((b1[i] >> k) & 1) ? '1' : '0';
  // The record still has residual_colour_transform_flag set, yet ue 1 for the chroma format is
  // followed directly by the two bit depths. The twelve bits compared here fit in bytes 3 and 4.
  EXPECT_EQ(bits1.substr(0, 12), "1" "010" "010" "010" "1" "0");
}

TEST(ParameterSets, ScalingListCodes) {
  struct Case {
    const char* what;
    int32_t use_default;
    int16_t first, rest;
    std::string bits;
  };
  // Builds a signed Exp-Golomb code as text. x is the code number plus one: 2v for positive v,
  // otherwise -2v + 1; it is written after n - 1 zeros, where n is its bit length. So 8 gives x =
  // 16 and 000010000, -8 gives x = 17 and 000010001, and 0 gives 1.
  auto se = [](int v) {
    const uint64_t x = v > 0 ? 2 * v : -2 * v + 1;
    int n = 0;
    for (uint64_t t = x; t; t >>= 1) ++n;
    std::string s(n - 1, '0');
    for (int i = n - 1; i >= 0; --i) s += ((x >> i) & 1) ? '1' : '0';
    return s;
  };
  // A flat 16 list is one delta of 8 followed by fifteen zeros, 9 + 15 = 24 bits. An all-8 list
  // equals the starting value throughout and takes 16 bits, one per entry.
  std::string flat16 = se(8), flat8;
  for (int i = 0; i < 15; ++i) flat16 += se(0);
  for (int i = 0; i < 16; ++i) flat8 += se(0);
  const Case cases[] = {
      {"flat 16", 0, 16, 16, flat16},
      {"all 8", 0, 8, 8, flat8},
      {"use default", 1, 16, 16, "000010001"},
  };
  for (const Case& c : cases) {
    int16_t v[16];
    for (int16_t& x : v) x = c.rest;
    v[0] = c.first;
    Writer w;
    sps_write_scaling_list_4x4(&w.w, c.use_default, v);
    // The count has to be taken before bs_align_fill, otherwise the fill bits would be compared as
    // part of the list. The fill is still needed to bring the last partial byte into the buffer
    // that is read below.
    const uint32_t n = bs_bits_written(&w.w);
    bs_align_fill(&w.w, 0);
    std::string got;
    for (uint32_t i = 0; i < n; ++i) got += ((w.buf[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    EXPECT_EQ(got, c.bits) << c.what;
  }
}

TEST(ParameterSets, ScanTablesMatchTheTranscribedTables) {
  const Bytes file = test_util::read_file(std::string(ENC_AVC_H264_TABLES_DIR) + "/scans.txt");
  ASSERT_FALSE(file.empty());
  std::istringstream in(std::string(file.begin(), file.end()));
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are skipped; rows with a name other than the two
    // zigzag tables are read and ignored.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string name;
    int idx, raster;
    f >> name >> idx >> raster;
    if (name == "zigzag4x4") {
      // The file gives each scan position as a raster index, so the x and y pair is folded into x
      // + width * y before comparing.
      EXPECT_EQ(zigzag_scan_4x4[idx].x + 4 * zigzag_scan_4x4[idx].y, raster) << idx;
      ++seen;
    } else if (name == "zigzag8x8") {
      EXPECT_EQ(zigzag_scan_8x8[idx].x + 8 * zigzag_scan_8x8[idx].y, raster) << idx;
      ++seen;
    }
  }
  // 16 + 64 entries. Without this count, a file lacking some rows, or using other names, would
  // pass without checking anything.
  EXPECT_EQ(seen, 80);
}

TEST(ParameterSets, ExtensionAndHrdScale) {
  SeqParameterSetExtension ext{};
  ext.aux_format_idc = -1;
  Writer w;
  // Puts three bits in the writer first, so that a call that should do nothing can be told from
  // one that restarts or appends.
  bs_write_bits(&w.w, 5, 3);
  sps_write_extension(&w.w, &ext);
  EXPECT_EQ(bs_bits_written(&w.w), 3u);  // untouched
  ext.aux_format_idc = 1;
  ext.bit_depth_aux_minus8 = 0;
  ext.alpha_incr_flag = 1;
  ext.alpha_opaque_value = 255;
  ext.alpha_transparent_value = 0;
  // The expected bytes begin directly with the extension's own codes, so a call that does write
  // discards the three earlier bits.
  sps_write_extension(&w.w, &ext);
  // ue 0, ue 1 (010), ue 0, 1, two 9-bit alpha values, 0, stop bit
  EXPECT_EQ(w.bytes(), (Bytes{0xAD, 0xFE, 0x00, 0x40}));
  ext.aux_format_idc = 0;
  sps_write_extension(&w.w, &ext);
  EXPECT_EQ(w.bytes(), (Bytes{0xD0}));  // ue 0, ue 0, 0 (no alpha fields), stop bit

  // The result is the extra shift, on top of the base shift in the last argument, that brings a
  // value into 16 bits. 1000000 >> 6 = 15625 fits already, while 40000000 needs 4 more: >> 9
  // leaves 78125, and >> 10 leaves 39062.
  EXPECT_EQ(sps_find_hrd_scale(1000000, 32, 6), 0);
  EXPECT_EQ(sps_find_hrd_scale(40000000, 32, 6), 4);
  EXPECT_EQ(sps_find_hrd_scale(0, 32, 4), 0);
  EXPECT_EQ(sps_find_hrd_scale(0x7FFFFFFF, 32, 4), 11);  // 27 bits down to 16
}

// The same check through the whole derivation: engine parameters are checked and turned into
// the parameter sets, which ffmpeg then parses field by field; the derivation's worked values are
// checked on the way.
struct DerivedCase {
  // One table row. The edit adjusts default engine parameters before they are checked, and verify
  // looks at the derived record before it is written out.
  const char* what;
  uint32_t width, height;
  void (*edit)(EncoderParams*);
  void (*verify)(const ParameterContext&);
};

const DerivedCase kDerived[] = {
    {"Baseline CIF", 352, 288,
     [](EncoderParams* p) {
       p->Profile = 66;
       p->EntropyMode = 1;  // dropped by the profile rules
     },
     [](const ParameterContext& c) {
       EXPECT_EQ(c.sps.constraint_set0_flag, 1);
       EXPECT_EQ(c.pps.entropy_coding_mode_flag, 0);
       EXPECT_EQ(c.sps.frame_cropping_flag, 0);
     }},
    {"Main 1080p CBR with NAL HRD", 1920, 1080,
     [](EncoderParams* p) {
       p->Profile = 77;
       p->RCMode = 2;
       p->AvgBitrate = 8000000;
       p->UseNalHRD = 1;
       p->UseVclHRD = 0;
     },
     [](const ParameterContext& c) {
       // 1080 lines round up to 68 macroblock rows, or 1088 lines. The 8 surplus lines are cropped
       // in steps of 2 for progressive 4:2:0, giving 4.
       EXPECT_EQ(c.sps.pic_height_in_map_units_minus1, 67);
       EXPECT_EQ(c.sps.frame_crop_bottom_offset, 4);
       EXPECT_EQ(c.sps.vui.nal_hrd_parameters_present_flag, 1);
       EXPECT_EQ(c.sps.vui.nal_hrd.cbr_flag[0], 1);
       EXPECT_EQ(c.sps.vui.num_units_in_tick, 1);
       EXPECT_EQ(c.sps.vui.time_scale, 50);
     }},
    {"Main 1080i field pictures", 1920, 1080,
     [](EncoderParams* p) {
       p->Profile = 77;
       p->InterlaceMode = 1;
       p->Level = 40;
     },
     [](const ParameterContext& c) {
       EXPECT_EQ(c.sps.frame_mbs_only_flag, 0);
       EXPECT_EQ(c.sps.mb_adaptive_frame_field_flag, 0);
       // The same 1088 lines are now 34 map units of 32 lines, and the crop step doubles to 4
       // lines, so the offset halves to 2.
       EXPECT_EQ(c.sps.pic_height_in_map_units_minus1, 33);
       EXPECT_EQ(c.sps.frame_crop_bottom_offset, 2);
     }},
    {"High MBAFF 576i at 4:3", 720, 576,
     [](EncoderParams* p) {
       p->Profile = 100;
       p->InterlaceMode = 2;
       p->PAR_Width = 4;
       p->PAR_Height = 3;
       p->VideoFormat = 1;
     },
     [](const ParameterContext& c) {
       EXPECT_EQ(c.sps.mb_adaptive_frame_field_flag, 1);
       // Index 2 stands for 12:11 samples, so the 4:3 given above is taken as the shape of the
       // whole picture and not of a single sample.
       EXPECT_EQ(c.sps.vui.aspect_ratio_idc, 2);
       EXPECT_EQ(c.sps.vui.colour_primaries, 5);
     }},
    {"High 10 VBR with NAL and VCL HRD, cropped width", 1916, 1080,
     [](EncoderParams* p) {
       p->Profile = 110;
       p->BitDepthLuma = p->BitDepthChroma = 10;
       p->RCMode = 1;
       p->AvgBitrate = 20000000;
       p->HssRate = 40000000;
       p->CpbSize = 30000000;
       p->UseNalHRD = 1;
       p->UseVclHRD = 1;
       p->SAR_IDC = 300;
       p->SAR_Width = 4;
       p->SAR_Height = 3;
     },
     [](const ParameterContext& c) {
       EXPECT_EQ(c.sps.bit_depth_luma_minus8, 2);
       // A width of 1916 rounds up to 120 macroblocks, 1920 pixels; the 4 extra columns are 2 crop
       // steps of 2.
       EXPECT_EQ(c.sps.frame_crop_right_offset, 2);
       EXPECT_EQ(c.sps.vui.vcl_hrd_parameters_present_flag, 1);
       // The SAR_IDC of 300 comes out as 255, the explicit form, with the given width and height
       // carried along.
       EXPECT_EQ(c.sps.vui.aspect_ratio_idc, 255);
       EXPECT_EQ(c.sps.vui.sar_width, 4);
     }},
    {"High 4:2:2 at 10 bits", 1280, 720,
     [](EncoderParams* p) {
       p->Profile = 122;
       p->ChromaFormat = 2;
       p->BitDepthLuma = p->BitDepthChroma = 10;
       p->CbOffset = -3;
       p->CrOffset = 2;
     },
     [](const ParameterContext& c) {
       EXPECT_EQ(c.sps.chroma_format_idc, 2);
       // CbOffset becomes the first chroma offset and CrOffset the second; distinct values show
       // that they are not exchanged.
       EXPECT_EQ(c.pps.second_chroma_qp_index_offset, 2);
     }},
    {"High with scaling lists", 640, 480,
     [](EncoderParams* p) {
       p->Profile = 100;
       p->TransformType = 1;
       p->UseScalingMatrix = 1;
       for (int i = 0; i < 8; ++i) p->ScalingListFlags[i] = 1;
       // The array holds six 4x4 lists and then two 8x8 lists, 6 * 16 + 2 * 64 = 224 bytes. The
       // formula gives 4 to 253, so the only zeros are the two placed below.
       for (int i = 0; i < 224; ++i) p->ScalingLists[i] = static_cast<uint8_t>(4 + (i * 53) % 250);
       // A zero has two meanings by position: as the first entry of a list it selects the default
       // matrix, but later in a list it is an invalid value that gets replaced.
       p->ScalingLists[16 * 2] = 0;  // list 2 uses the default
       p->ScalingLists[16 * 4 + 3] = 0;  // repaired to 4
     },
     [](const ParameterContext& c) {
       EXPECT_EQ(c.sps.seq_scaling_matrix_present_flag, 1);
       EXPECT_EQ(c.sps.use_default_scaling_matrix_flag[2], 1);
       EXPECT_EQ(c.sps.scaling_list_4x4[4][3], 4);
       EXPECT_EQ(c.sps.scaling_list_4x4[0][5], c.params.ScalingLists[5]);
       // The second 8x8 list starts at 96 + 64 = 160, so this is the last byte of the array, 223.
       EXPECT_EQ(c.sps.scaling_list_8x8[1][63], c.params.ScalingLists[96 + 64 + 63]);
     }},
    {"Main level 1b", 176, 144,
     [](EncoderParams* p) {
       p->Profile = 77;
       p->Level = 16;
       p->NumRefFrames = 1;
       p->SearchRange = 32;
       p->RCMode = 1;
       p->AvgBitrate = p->HssRate = 96000;
       p->CpbSize = 200000;
       p->NumUnitsInTick = 1800000;
     },
     [](const ParameterContext& c) {
       // Level 16 among the engine parameters stands for level 1b. Main expresses it as level_idc
       // 11 plus constraint_set3_flag, whereas the High case below uses level_idc 9 with the flag
       // clear.
       EXPECT_EQ(c.sps.level_idc, 11);
       EXPECT_EQ(c.sps.constraint_set3_flag, 1);
     }},
    {"High level 1b", 176, 144,
     [](EncoderParams* p) {
       p->Profile = 100;
       p->Level = 16;
       p->NumRefFrames = 1;
       p->SearchRange = 32;
       p->RCMode = 1;
       p->AvgBitrate = p->HssRate = 96000;
       p->CpbSize = 200000;
       p->NumUnitsInTick = 1800000;
     },
     [](const ParameterContext& c) {
       EXPECT_EQ(c.sps.level_idc, 9);
       EXPECT_EQ(c.sps.constraint_set3_flag, 0);
     }},
};

TEST(ParameterSets, DerivedFromEngineParameters) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const DerivedCase& d : kDerived) {
    auto c = std::make_unique<ParameterContext>();
    set_init_parameter_context(c.get());
    // The picture size and the edit come after the defaults are set, so that the defaults cannot
    // overwrite them.
    c->frame.Width = d.width;
    c->frame.Height = d.height;
    d.edit(&c->params);
    // The first check may return a positive value and still pass, and it can change the
    // parameters, as with the repaired scaling entry. The second must return exactly 0 on the
    // resulting settings before anything is derived from them.
    ASSERT_GE(val_check_params(nullptr, &c->params, &c->frame), 0) << d.what;
    ASSERT_EQ(val_check_params_copy(nullptr, &c->params, &c->frame), 0) << d.what;
    set_derive_geometry(c.get());
    set_derive_sequence_values(c.get());
    set_derive_sps_extension(c.get());
    set_derive_picture_values(c.get());
    // Checking the record before it is written separates a wrong derivation from a wrong writer:
    // the comparison with ffmpeg below only proves that the stream matches the record.
    d.verify(*c);
    std::string log;
    const auto units = trace::run(write_units(c->sps, c->pps), &log);
    ASSERT_GE(units.size(), 2u) << d.what << "\n" << log;
    Expect es, ep;
    es.sps(c->sps);
    ep.pps(c->sps, c->pps);
    EXPECT_EQ(trace::to_text(trace::body(units[0])), trace::to_text(es.f)) << d.what;
    EXPECT_EQ(trace::to_text(trace::body(units[1])), trace::to_text(ep.f)) << d.what;
  }
}

}  // namespace
