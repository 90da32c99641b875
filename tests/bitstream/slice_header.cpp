// Slice headers: the worked bit strings, adaptive deblocking strength, and a table of headers
// (I, P, B; fields; reordering; weights; CABAC) checked field by field by ffmpeg's parser.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/encoder_params.h"
#include "bitstream/trace_fields.h"
#include "bitstream/bit_writer.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/slice_header_writer.h"
#include "bitstream/sps_writer.h"
#include "common/test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using trace::Field;

// Everything one slice header depends on, bundled so that a test changes a field and hands the
// whole thing to header_bits, expected_fields or stream_of. sh holds pointers to the sps and pps
// beside it, so a plain copy of a Setup would still point at the original's parameter sets.
struct Setup {
  SeqParameterSet sps;
  PicParameterSet pps;
  SliceHeader sh;
  EncoderParams params;
  uint32_t nal_unit_type;
  uint32_t nal_ref_idc;
};

std::unique_ptr<Setup> base() {
  auto s = std::make_unique<Setup>();
  // Zeroing the bytes gives every field not set below a known 0. This requires the members to stay
  // plain data; a std::vector or std::string inside them would be corrupted. The pointers in sh
  // must be set after this line.
  std::memset(s.get(), 0, sizeof(Setup));
  s->sps.profile_idc = 77;
  s->sps.level_idc = 30;
  s->sps.chroma_format_idc = 1;
  s->sps.log2_max_frame_num_minus4 = 0;
  // With type 2 the picture order follows from frame_num, so the slice header carries no order
  // count fields until a case selects type 0.
  s->sps.pic_order_cnt_type = 2;
  s->sps.num_ref_frames = 4;
  s->sps.pic_width_in_mbs_minus1 = 3;
  s->sps.pic_height_in_map_units_minus1 = 3;
  s->sps.frame_mbs_only_flag = 1;
  // H.264 requires this flag to be 1 when frame_mbs_only_flag is 0, so the field and MBAFF cases
  // can clear that flag without touching this one.
  s->sps.direct_8x8_inference_flag = 1;
  s->pps.deblocking_filter_control_present_flag = 1;
  s->sh.sps = &s->sps;
  s->sh.pps = &s->pps;
  s->sh.slice_type = 2;
  s->sh.frame_mbs_only_flag = 1;
  s->sh.direct_spatial_mv_pred_flag = 1;
  s->nal_unit_type = 5;
  s->nal_ref_idc = 3;
  return s;
}

// Writes only the header, with no NAL wrapping, and returns it as a string of '0' and '1' for
// comparison with hand-worked codes.
std::string header_bits(const Setup& s) {
  Bytes buf(256);
  BitWriter w{};
  bs_attach(&w, buf.data());
  slice_write_header(&w, &s.sh, s.nal_unit_type, s.nal_ref_idc, &s.params);
  // The count is taken before the zero fill, so padding added here stays out of the string. One
  // bits that slice_write_header itself adds for CABAC are counted and do appear.
  const uint32_t n = bs_bits_written(&w);
  bs_align_fill(&w, 0);
  std::string out;
  // Bits are read from the most significant end of each byte: bit 9 is in buf[1], shifted right by
  // 6.
  for (uint32_t i = 0; i < n; ++i) out += ((buf[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return out;
}

TEST(SliceHeader, IdrIntraSliceBits) {
  auto s = base();
  // first_mb, slice_type 7, pps id, frame_num (4 bits), idr_pic_id, dec_ref_pic_marking,
  // slice_qp_delta, idc, alpha, beta.
  EXPECT_EQ(header_bits(*s), std::string("1") + "0001000" + "1" + "0000" + "1" + "00" + "1" + "1" +
                                 "1" + "1");
  // Value 1 turns the filter off, coded as 010, and the two offsets are then absent, so the string
  // ends there.
  s->sh.disable_deblocking_filter_idc = 1;
  EXPECT_EQ(header_bits(*s), std::string("1") + "0001000" + "1" + "0000" + "1" + "00" + "1" + "010");
}

TEST(SliceHeader, NonReferenceBSliceHasNoMarking) {
  auto s = base();
  s->sh.slice_type = 1;
  s->nal_unit_type = 1;
  // A zero nal_ref_idc is what removes the reference marking, and the non-IDR type 1 above removes
  // idr_pic_id.
  s->nal_ref_idc = 0;
  s->pps.deblocking_filter_control_present_flag = 0;
  // first_mb, slice_type 6, pps id, frame_num, direct_spatial, override 0, two reordering
  // flags 0, slice_qp_delta 0: nothing for dec_ref_pic_marking.
  EXPECT_EQ(header_bits(*s), std::string("1") + "00111" + "1" + "0000" + "1" + "0" + "0" + "0" + "1");
}

TEST(SliceHeader, CabacHeaderEndsWithOneBitsToTheByte) {
  auto s = base();
  s->pps.entropy_coding_mode_flag = 1;
  s->sh.slice_type = 0;
  s->nal_unit_type = 1;
  s->nal_ref_idc = 2;
  s->pps.deblocking_filter_control_present_flag = 0;
  // 1 (first_mb) 00110 (type 5) 1 (pps) 0000 (frame_num) 0 (override) 0 (reordering)
  // 0 (marking) 1 (cabac_init_idc 0) 1 (qp delta 0): 16 bits, aligned, no fill.
  const std::string aligned = "1001101000000011";
  EXPECT_EQ(header_bits(*s), aligned);
  // Three more frame_num bits: 19 bits, 3 after a byte boundary, then five one bits.
  s->sps.log2_max_frame_num_minus4 = 3;
  EXPECT_EQ(header_bits(*s), "1001101" + std::string("0000000") + "000" + "11" + "11111");
  s->sps.log2_max_frame_num_minus4 = 0;
  s->sh.slice_qp_delta = -1;  // 011: 18 bits, six ones
  EXPECT_EQ(header_bits(*s), "100110100000001" + std::string("011") + "111111");
}

// Checks that AdaptiveStrength adds a QP-dependent table value to both deblocking offsets and
// limits the sums to -6..6. At QP 20 the table gives -6, so alpha 2 becomes -4 and beta -3 would
// be -9 but is held at -6.
TEST(SliceHeader, AdaptiveStrengthOffsets) {
  struct Case {
    int qp, alpha, beta, want_alpha, want_beta;
  };
  const Case cases[] = {{20, 2, -3, -4, -6}, {51, 6, 6, 6, 6}, {40, -2, 3, -2, 3},
                        {26, 0, 0, -5, -5},  {35, 6, -6, 5, -6}};
  for (const Case& c : cases) {
    auto s = base();
    s->params.AdaptiveStrength = 1;
    // The slice QP is 26 plus pic_init_qp_minus26, which is 0 here, plus this delta, so c.qp - 26
    // selects exactly c.qp.
    s->sh.slice_qp_delta = c.qp - 26;
    s->sh.slice_alpha_c0_offset_div2 = c.alpha;
    s->sh.slice_beta_offset_div2 = c.beta;
    // The reference header has AdaptiveStrength 0 and carries the wanted offsets directly, so
    // equal bits prove the adjustment without decoding the codes.
    auto plain = base();
    plain->sh.slice_qp_delta = c.qp - 26;
    plain->sh.slice_alpha_c0_offset_div2 = c.want_alpha;
    plain->sh.slice_beta_offset_div2 = c.want_beta;
    EXPECT_EQ(header_bits(*s), header_bits(*plain)) << c.qp;
    EXPECT_EQ(s->sh.slice_alpha_c0_offset_div2, c.alpha);  // the record keeps its values
  }
  // Spot checks across the QP range; indexes 24 and 25, and 49 and 50, lie on either side of a
  // step.
  const int8_t* t = deblock_strength_offset_table;
  EXPECT_EQ(t[0], -6);
  EXPECT_EQ(t[24], -6);
  EXPECT_EQ(t[25], -5);
  EXPECT_EQ(t[28], -4);
  EXPECT_EQ(t[31], -3);
  EXPECT_EQ(t[34], -2);
  EXPECT_EQ(t[39], -1);
  EXPECT_EQ(t[49], 0);
  EXPECT_EQ(t[50], 1);
}

// What ffmpeg prints for the header, in syntax order with its names.
std::vector<Field> expected_fields(const Setup& s) {
  std::vector<Field> f;
  auto add = [&](const std::string& n, int64_t v) { f.emplace_back(n, v); };
  const SliceHeader& h = s.sh;
  const int type = h.slice_type;
  add("first_mb_in_slice", h.first_mb_in_slice);
  // Slice types 5 to 9 state that all slices of the picture share the type, so the stored 0, 1 or
  // 2 is expected as 5, 6 or 7.
  add("slice_type", type + 5);
  add("pic_parameter_set_id", s.pps.pic_parameter_set_id);
  add("frame_num", h.frame_num);
  if (!s.sps.frame_mbs_only_flag) {
    add("field_pic_flag", h.field_pic_flag);
    if (h.field_pic_flag) add("bottom_field_flag", h.bottom_field_flag);
  }
  if (s.nal_unit_type == 5) add("idr_pic_id", h.idr_pic_id);
  if (s.sps.pic_order_cnt_type == 0) {
    add("pic_order_cnt_lsb", h.pic_order_cnt_lsb);
    // A field slice describes one field only, so the bottom delta is expected just for frames.
    if (s.pps.pic_order_present_flag && !h.field_pic_flag) {
      add("delta_pic_order_cnt_bottom", h.delta_pic_order_cnt_bottom);
    }
  }
  if (type == 1) add("direct_spatial_mv_pred_flag", h.direct_spatial_mv_pred_flag);
  if (type != 2) {
    add("num_ref_idx_active_override_flag", h.num_ref_idx_active_override_flag);
    if (h.num_ref_idx_active_override_flag) {
      add("num_ref_idx_l0_active_minus1", h.num_ref_idx_l0_active_minus1);
      if (type == 1) add("num_ref_idx_l1_active_minus1", h.num_ref_idx_l1_active_minus1);
    }
    // The counts in force: the header's own when the override flag is set, otherwise the PPS
    // defaults. They set how many weight entries are expected per list.
    const int l0 = h.num_ref_idx_active_override_flag ? h.num_ref_idx_l0_active_minus1
                                                      : s.pps.num_ref_idx_l0_active_minus1;
    const int l1 = h.num_ref_idx_active_override_flag ? h.num_ref_idx_l1_active_minus1
                                                      : s.pps.num_ref_idx_l1_active_minus1;
    add("ref_pic_list_modification_flag_l0", h.ref_pic_list_reordering_flag_l0);
    if (h.ref_pic_list_reordering_flag_l0) {
      // The number of commands follows the header's count even without an override, so a case that
      // reorders must set that field. A count field of 2 gives three pairs, then the terminating
      // 3.
      for (int i = 0; i <= h.num_ref_idx_l0_active_minus1; ++i) {
        add("modification_of_pic_nums_idc", h.reordering_of_pic_nums_idc_l0[i]);
        add("abs_diff_pic_num_minus1", h.abs_diff_pic_num_minus1_l0[i]);
      }
      add("modification_of_pic_nums_idc", 3);
    }
    // Only the flag is listed for list 1, so the cases keep it 0; a 1 would need its commands
    // added here.
    if (type == 1) add("ref_pic_list_modification_flag_l1", h.ref_pic_list_reordering_flag_l1);
    // Bi-prediction idc 1 means explicit weights. With idc 2 the decoder derives them from picture
    // distances and no table is sent.
    const bool weights =
        (s.pps.weighted_pred_flag && type == 0) || (s.pps.weighted_bipred_idc == 1 && type == 1);
    if (weights) {
      add("luma_log2_weight_denom", h.luma_log2_weight_denom);
      add("chroma_log2_weight_denom", h.chroma_log2_weight_denom);
      for (int list = 0; list < (type == 1 ? 2 : 1); ++list) {
        const int n = list == 0 ? l0 : l1;
        const std::string sfx = list == 0 ? "l0" : "l1";
        for (int i = 0; i <= n; ++i) {
          const PredWeightEntry& e = h.weights[list][i];
          const std::string ix = "[" + std::to_string(i) + "]";
          add("luma_weight_" + sfx + "_flag" + ix, e.luma_weight_flag);
          if (e.luma_weight_flag) {
            add("luma_weight_" + sfx + ix, e.luma_weight);
            add("luma_offset_" + sfx + ix, e.luma_offset);
          }
          add("chroma_weight_" + sfx + "_flag" + ix, e.chroma_weight_flag);
          if (e.chroma_weight_flag) {
            for (int c = 0; c < 2; ++c) {
              const std::string jx = ix + "[" + std::to_string(c) + "]";
              add("chroma_weight_" + sfx + jx, e.chroma_weight[c]);
              add("chroma_offset_" + sfx + jx, e.chroma_offset[c]);
            }
          }
        }
      }
    }
  }
  // Marking syntax exists only for reference pictures, and IDR pictures have two flags of their
  // own. The cases leave the adaptive flag 0, so no marking commands are listed after it.
  if (s.nal_ref_idc) {
    if (s.nal_unit_type == 5) {
      add("no_output_of_prior_pics_flag", h.no_output_of_prior_pics_flag);
      add("long_term_reference_flag", h.long_term_reference_flag);
    } else {
      add("adaptive_ref_pic_marking_mode_flag", h.adaptive_ref_pic_marking_mode_flag);
    }
  }
  if (s.pps.entropy_coding_mode_flag && type != 2) add("cabac_init_idc", h.cabac_init_idc);
  add("slice_qp_delta", h.slice_qp_delta);
  if (s.pps.deblocking_filter_control_present_flag) {
    add("disable_deblocking_filter_idc", h.disable_deblocking_filter_idc);
    if (h.disable_deblocking_filter_idc != 1) {
      add("slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset_div2);
      add("slice_beta_offset_div2", h.slice_beta_offset_div2);
    }
  }
  return f;
}

// Builds a minimal stream of SPS, PPS and one slice. The parameter sets come first because the
// parser needs them to know which header fields exist and how wide they are. Each unit is composed
// in r, then appended to o.
Bytes stream_of(const Setup& s) {
  Bytes rbuf(4096), obuf(8192);
  BitWriter r{}, o{};
  bs_attach(&r, rbuf.data());
  bs_attach(&o, obuf.data());
  NalUnitDescriptor d{3, kNalSps, 0, 1};
  sps_write(&r, &s.sps);
  nal_write_unit(&r, &o, &d);
  d.nal_unit_type = kNalPps;
  pps_write(&r, &s.sps, &s.pps);
  nal_write_unit(&r, &o, &d);
  // The slice payload is put together by three separate writes, so r has to be empty before the
  // first.
  bs_reset(&r);
  slice_write_header(&r, &s.sh, s.nal_unit_type, s.nal_ref_idc, &s.params);
  bs_write_ue(&r, 0);  // some slice data behind the header
  bs_write_trailing_bits(&r, kTrailingRbsp);
  d = NalUnitDescriptor{s.nal_ref_idc, s.nal_unit_type, 0, 1};
  nal_write_unit(&r, &o, &d);
  obuf.resize(bs_bytes_stored(&o));
  return obuf;
}

// edit changes a fresh base() setup, so cases do not affect each other. Lambdas without captures
// convert to this plain function pointer.
struct TraceCase {
  const char* what;
  void (*edit)(Setup*);
};

const TraceCase kTraceCases[] = {
    {"IDR I, POC type 2", [](Setup*) {}},
    {"IDR I, POC type 0 with bottom delta, idr_pic_id 1023", [](Setup* s) {
       s->sps.pic_order_cnt_type = 0;
       // Makes the count 8 bits wide, so 200 fits; the 4 bits of base() would stop at 15.
       s->sps.log2_max_pic_order_cnt_lsb_minus4 = 4;
       s->pps.pic_order_present_flag = 1;
       s->sh.idr_pic_id = 1023;
       s->sh.pic_order_cnt_lsb = 200;
       s->sh.delta_pic_order_cnt_bottom = 1;
       s->sh.slice_qp_delta = -12;
       s->sh.slice_alpha_c0_offset_div2 = -3;
       s->sh.slice_beta_offset_div2 = 6;
     }},
    {"P with override and reordering", [](Setup* s) {
       s->nal_unit_type = 1;
       s->nal_ref_idc = 2;
       s->sh.slice_type = 0;
       s->sh.frame_num = 9;
       // Macroblock 8 starts the third row of the picture, which is four macroblocks wide.
       s->sh.first_mb_in_slice = 8;
       s->sh.num_ref_idx_active_override_flag = 1;
       s->sh.num_ref_idx_l0_active_minus1 = 2;
       s->sh.ref_pic_list_reordering_flag_l0 = 1;
       const int idc[3] = {0, 1, 0};
       const int diff[3] = {1, 0, 2};
       for (int i = 0; i < 3; ++i) {
         s->sh.reordering_of_pic_nums_idc_l0[i] = idc[i];
         s->sh.abs_diff_pic_num_minus1_l0[i] = diff[i];
       }
       s->sh.slice_qp_delta = 5;
     }},
    {"P with weighted prediction", [](Setup* s) {
       s->nal_unit_type = 1;
       s->nal_ref_idc = 2;
       s->sh.slice_type = 0;
       s->sh.frame_num = 3;
       s->pps.weighted_pred_flag = 1;
       // No override is sent, so this default makes the weight table two entries long; the
       // header's count is kept equal to it.
       s->pps.num_ref_idx_l0_active_minus1 = 1;
       s->sh.num_ref_idx_l0_active_minus1 = 1;
       s->sh.luma_log2_weight_denom = 5;
       PredWeightEntry& e = s->sh.weights[0][0];
       e.luma_weight_flag = 1;
       e.luma_weight = 40;
       e.luma_offset = -7;
       e.chroma_weight_flag = 1;
       e.chroma_weight[0] = 1;
       e.chroma_weight[1] = 2;
       e.chroma_offset[0] = -3;
       e.chroma_offset[1] = 4;
       s->sh.weights[0][1].luma_weight_flag = 1;
       // 32 is already the default weight for a denominator of 5 (1 << 5), so this entry changes
       // only the offset, yet the flag must be set to send it.
       s->sh.weights[0][1].luma_weight = 32;
       s->sh.weights[0][1].luma_offset = 10;
     }},
    {"reference B with explicit bi-prediction weights, CABAC", [](Setup* s) {
       s->nal_unit_type = 1;
       s->nal_ref_idc = 2;
       s->sh.slice_type = 1;
       s->sh.frame_num = 2;
       s->pps.entropy_coding_mode_flag = 1;
       s->pps.weighted_bipred_idc = 1;
       s->sh.num_ref_idx_active_override_flag = 1;
       s->sh.num_ref_idx_l0_active_minus1 = 1;
       s->sh.num_ref_idx_l1_active_minus1 = 0;
       s->sh.luma_log2_weight_denom = 5;
       // Only list 1 has a weight; the two list 0 entries are expected as cleared flags, which
       // shows the lists are not swapped.
       s->sh.weights[1][0].luma_weight_flag = 1;
       s->sh.weights[1][0].luma_weight = 20;
       s->sh.weights[1][0].luma_offset = 1;
     }},
    {"field pictures: bottom field P", [](Setup* s) {
       s->sps.frame_mbs_only_flag = 0;
       s->sps.field_pictures = 1;
       s->sps.pic_order_cnt_type = 0;
       s->pps.pic_order_present_flag = 1;  // no bottom delta in field slices
       // The header has its own copy of the SPS flag, so the two must change together.
       s->sh.frame_mbs_only_flag = 0;
       s->sh.field_pic_flag = 1;
       s->sh.bottom_field_flag = 1;
       s->sh.pic_order_cnt_lsb = 5;
       s->nal_unit_type = 1;
       s->nal_ref_idc = 2;
       s->sh.slice_type = 0;
       s->sh.frame_num = 1;
     }},
    {"MBAFF frame I, deblocking off", [](Setup* s) {
       s->sps.frame_mbs_only_flag = 0;
       s->sps.mb_adaptive_frame_field_flag = 1;
       s->sh.frame_mbs_only_flag = 0;
       // In an MBAFF frame this counts macroblock pairs, so 2 means the slice starts at macroblock
       // 4.
       s->sh.first_mb_in_slice = 2;
       s->sh.disable_deblocking_filter_idc = 1;
     }},
};

TEST(SliceHeader, FfmpegParsesEveryFieldAsWritten) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const TraceCase& c : kTraceCases) {
    auto s = base();
    c.edit(s.get());
    std::string log;
    const auto units = trace::run(stream_of(*s), &log);
    const trace::Unit* slice = nullptr;
    for (const auto& u : units)
      if (u.title.find("Slice") != std::string::npos) slice = &u;
    // Stops the test before the null pointer is used and shows the log, for example when the
    // parser rejected the stream.
    ASSERT_NE(slice, nullptr) << c.what << "\n" << log;
    std::vector<Field> got;
    for (const Field& f : trace::body(*slice)) {
      // The fill bits depend on the header's length and are left out of expected_fields; the CABAC
      // bit test above checks them.
      if (f.first == "cabac_alignment_one_bit") continue;
      got.push_back(f);
    }
    EXPECT_EQ(trace::to_text(got), trace::to_text(expected_fields(*s))) << c.what;
  }
}

}  // namespace
