// Derivation of the picture geometry and of the sequence and picture values from the engine
// parameters: the worked values.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "params/parameter_context.h"
#include "params/param_storage.h"

namespace {

// Checks the values derived from a picture size and a parameter record against numbers worked out
// by hand. Each case takes a freshly initialised context, edits its parameters directly without
// staging, and runs the derivation chain, after which the geometry, sequence and picture values
// are read from the same context. The aspect ratio test instead calls its search function straight
// on the context, with no derivation before it. The derivation also writes back into the
// parameters, so some checks look at the record that was the input.
std::unique_ptr<ParameterContext> context(uint32_t w, uint32_t h) {
  auto c = std::make_unique<ParameterContext>();
  set_init_parameter_context(c.get());
  c->frame.Width = w;
  c->frame.Height = h;
  return c;
}

// Runs the whole chain, geometry first. It may be called again on the same context after an edit,
// and the new results replace the old ones.
void derive(ParameterContext* c) {
  set_derive_geometry(c);
  set_derive_sequence_values(c);
  set_derive_sps_extension(c);
  set_derive_picture_values(c);
}

TEST(ParameterContext, GeometryMapUnitsAndCrop) {
  struct Case {
    const char* what;
    uint32_t w, h;
    int32_t chroma, interlace, frame_mbs;
    uint32_t luma_h, luma_stride, chroma_w, chroma_h, chroma_border;
    int32_t map_units_minus1, frame_mbs_only, crop, crop_right, crop_bottom;
  };
  // 1080 rows round up to 1088, which is 68 macroblock rows, so 67 is stored; the 8 surplus rows
  // are cropped in units of 2, giving 4. With field coding a map unit covers two macroblock rows
  // and a crop unit 4 rows, hence 33 and 2. The stride is the width rounded up to 16 plus 64: 33
  // becomes 48, then 112.
  const Case cases[] = {
      {"1080p", 1920, 1080, 1, 0, 0, 1088, 1984, 960, 544, 16, 67, 1, 1, 0, 4},
      {"1080 MBAFF", 1920, 1080, 1, 2, 1, 1088, 1984, 960, 544, 16, 33, 0, 1, 0, 2},
      {"1080 fields", 1920, 1080, 1, 1, 1, 1088, 1984, 960, 544, 16, 33, 0, 1, 0, 2},
      {"576 progressive", 720, 576, 1, 0, 0, 576, 784, 360, 288, 16, 35, 1, 0, 0, 0},
      {"4:2:2 cropped", 1916, 1080, 2, 0, 0, 1088, 1984, 960, 1088, 32, 67, 1, 1, 2, 8},
      {"4:2:2 MBAFF", 1920, 1080, 2, 2, 1, 1088, 1984, 960, 1088, 32, 33, 0, 1, 0, 4},
      {"4:4:4 odd size", 33, 17, 3, 0, 0, 32, 112, 48, 32, 32, 1, 1, 1, 15, 15},
      {"monochrome", 64, 40, 0, 0, 0, 48, 128, 0, 0, 0, 2, 1, 1, 0, 8},
  };
  for (const Case& c : cases) {
    auto ctx = context(c.w, c.h);
    ctx->params.ChromaFormat = c.chroma;
    ctx->params.InterlaceMode = c.interlace;
    ctx->params.FrameMBsMode = c.frame_mbs;
    derive(ctx.get());
    EXPECT_EQ(ctx->luma_geometry.height, c.luma_h) << c.what;
    EXPECT_EQ(ctx->luma_geometry.stride, c.luma_stride) << c.what;
    // The padded plane has 128 rows more than the coded height: (1088 + 128) * 1984 = 2412544 for
    // 1080p.
    EXPECT_EQ(ctx->luma_geometry.padded_size, (c.luma_h + 128) * c.luma_stride) << c.what;
    EXPECT_EQ(ctx->chroma_geometry.width, c.chroma_w) << c.what;
    EXPECT_EQ(ctx->chroma_geometry.height, c.chroma_h) << c.what;
    EXPECT_EQ(ctx->chroma_geometry.border, c.chroma_border) << c.what;
    EXPECT_EQ(ctx->mb_geometry.height, c.luma_h / 16) << c.what;
    EXPECT_EQ(ctx->sps.pic_height_in_map_units_minus1, c.map_units_minus1) << c.what;
    EXPECT_EQ(ctx->sps.frame_mbs_only_flag, c.frame_mbs_only) << c.what;
    EXPECT_EQ(ctx->sps.frame_cropping_flag, c.crop) << c.what;
    EXPECT_EQ(ctx->sps.frame_crop_right_offset, c.crop_right) << c.what;
    EXPECT_EQ(ctx->sps.frame_crop_bottom_offset, c.crop_bottom) << c.what;
  }
}

TEST(ParameterContext, AspectRatio) {
  struct Case {
    const char* what;
    uint32_t w, h;
    int32_t sar_idc, par_w, par_h, sar_w, sar_h;
    int32_t idc, out_w, out_h;
  };
  // In the first row the sample ratio is 4 * 576 / (3 * 720) = 1.067; 12:11 is 1.091, about 2 %
  // away, while 1:1 is over 6 % away. 100000:7 has no common divisor, so both are halved and 7
  // becomes 3. 140000:70004 divides by 4 to 35000:17501. 20:10 already fits and is not reduced.
  const Case cases[] = {
      {"576 lines at 4:3: 12:11 within 5 %", 720, 576, 300, 4, 3, -1, -1, 2, 12, 11},
      {"square pixels", 1920, 1080, 300, 16, 9, -1, -1, 1, 1, 1},
      {"no aspect given: the picture's own", 640, 480, 300, -1, -1, -1, -1, 1, 1, 1},
      {"a table pair given", 720, 480, 300, -1, -1, 40, 33, 5, 0, 0},
      {"a pair off the table", 720, 480, 300, -1, -1, 1000, 999, 255, 1000, 999},
      {"a pair reduced to fit 16 bits", 720, 480, 300, -1, -1, 100000, 7, 255, 50000, 3},
      {"a pair off the table kept as given", 720, 480, 300, -1, -1, 20, 10, 255, 20, 10},
      {"a large pair reduced by its divisor", 720, 480, 300, -1, -1, 140000, 70004, 255, 35000,
       17501},
      {"a requested index", 720, 480, 7, 4, 3, 5, 5, 7, 5, 5},
      {"far from the table, pair unknown", 100, 100, 300, 5, 1, -1, -1, 255, 5, 1},
      {"far from the table, unspecified pair", 100, 100, 0, 5, 1, 0, 0, 255, 0, 0},
  };
  for (const Case& c : cases) {
    auto ctx = context(c.w, c.h);
    EncoderParams& p = ctx->params;
    p.SAR_IDC = c.sar_idc;
    p.PAR_Width = c.par_w;
    p.PAR_Height = c.par_h;
    p.SAR_Width = c.sar_w;
    p.SAR_Height = c.sar_h;
    // In and out: the call may replace the pair. A given 40:33 comes back as 0:0 because index 5
    // already says it, while index 255 needs the explicit pair.
    int32_t w = c.sar_w, h = c.sar_h;
    EXPECT_EQ(set_find_sar_index(ctx.get(), &w, &h), c.idc) << c.what;
    EXPECT_EQ(w, c.out_w) << c.what;
    EXPECT_EQ(h, c.out_h) << c.what;
    // The stream stores each side of an explicit pair in 16 bits.
    EXPECT_LT(w, 65536) << c.what;
    EXPECT_LT(h, 65536) << c.what;
  }
  // A zero operand gives 1, not the mathematical 5, so dividing by the result leaves the other
  // value as it is.
  EXPECT_EQ(set_gcd(0, 5), 1u);
  EXPECT_EQ(set_gcd(1080000, 54000000), 1080000u);
}

TEST(ParameterContext, SequenceValues) {
  {  // timing reduced by the common divisor, except for video type 16
    auto c = context(1280, 720);
    derive(c.get());
    EXPECT_EQ(c->sps.vui.num_units_in_tick, 1);
    EXPECT_EQ(c->sps.vui.time_scale, 50);
    EXPECT_EQ(c->sps.vui.timing_info_present_flag, 1);
    c->params.VideoType = 16;
    c->params.TimeScale = 15000;
    c->params.NumUnitsInTick = 1001;
    derive(c.get());
    EXPECT_EQ(c->sps.vui.num_units_in_tick, 1001);
    // Twice the TimeScale of 15000: H.264 counts ticks per field, two to a frame.
    EXPECT_EQ(c->sps.vui.time_scale, 30000);
    EXPECT_EQ(c->sps.constraint_set1_flag, 1);
    EXPECT_EQ(c->sps.constraint_set2_flag, 1);
  }
  struct Level {
    int32_t profile, level_idc, cs3;
  };
  // One Level value has two codings. Baseline and Main write level_idc 11 with
  // constraint_set3_flag set, the High profiles write 9 with the flag clear, which is how H.264
  // signals level 1b. The table row is 1 either way.
  for (const Level& l : {Level{66, 11, 1}, Level{77, 11, 1}, Level{100, 9, 0}, Level{122, 9, 0}}) {
    auto c = context(176, 144);
    c->params.Profile = l.profile;
    c->params.Level = 16;
    derive(c.get());
    EXPECT_EQ(c->sps.level_idc, l.level_idc) << l.profile;
    EXPECT_EQ(c->sps.constraint_set3_flag, l.cs3) << l.profile;
    EXPECT_EQ(c->sps.level_row, 1) << l.profile;
    EXPECT_EQ(c->sps.constraint_set0_flag, l.profile == 66) << l.profile;
  }
  {  // references, search range, reorder depth, HRD scales
    auto c = context(1920, 1080);
    EncoderParams& p = c->params;
    p.Profile = 100;
    p.SearchRange = 64;
    p.MaxL0Active = 1;
    p.MaxL1Active = 0;
    p.BFramesCount = 3;
    p.PyramidCoding = 1;
    p.NumRefFrames = 3;
    p.RCMode = 2;
    p.UseNalHRD = 1;
    p.UseVclHRD = 0;
    p.HssRate = 40000000;
    p.CpbSize = 20000000;
    derive(c.get());
    const VuiParameters& v = c->sps.vui;
    // The exponent is in quarter samples: 8 would end at 255, just short of 64 whole samples
    // (256), so 9 is needed.
    EXPECT_EQ(v.log2_max_mv_length_horizontal, 9);
    EXPECT_EQ(v.log2_max_mv_length_vertical, 9);
    // Two entries in each list, although the parameters ask for 1 and 0: these are not plain
    // copies.
    EXPECT_EQ(c->pps.num_ref_idx_l0_active_minus1, 1);
    EXPECT_EQ(c->pps.num_ref_idx_l1_active_minus1, 1);
    EXPECT_EQ(v.num_reorder_frames, 2);
    EXPECT_EQ(v.max_dec_frame_buffering, 4);
    EXPECT_EQ(v.nal_hrd_parameters_present_flag, 1);
    EXPECT_EQ(v.vcl_hrd_parameters_present_flag, 0);
    // 40000000 >> 6 is 625000, which has 20 bits; a scale of 4 brings it to 16 bits, and the total
    // shift of 10 gives 39062 with the half dropped.
    EXPECT_EQ(v.nal_hrd.bit_rate_scale, 4);
    EXPECT_EQ(v.nal_hrd.bit_rate_value[0], 39062);
    EXPECT_EQ(v.nal_hrd.cpb_size_scale, 5);  // 20 000 000 >> 4 has 21 bits
    // The shift of 9 is the fixed 4 of the CPB size plus the scale of 5.
    EXPECT_EQ(v.nal_hrd.cpb_size_value[0], 20000000 >> 9);
    EXPECT_EQ(v.nal_hrd.cbr_flag[0], 1);
    EXPECT_EQ(v.nal_hrd.cpb_removal_delay_length_minus1, 17);
    EXPECT_EQ(v.nal_hrd.time_offset_length, 24);
    // p refers to the context's own record, so it shows the bit that the derivation added for the
    // HRD.
    EXPECT_NE(p.SeiMessages & 2, 0);
    // High profile over 720 samples wide: BT.709 colour description.
    EXPECT_EQ(v.colour_description_present_flag, 1);
    EXPECT_EQ(v.colour_primaries, 1);
  }
  {  // the VUI flags choose the elements; without timing SEI reasons no pic_timing bit
    auto c = context(720, 576);
    EncoderParams& p = c->params;
    p.Profile = 100;
    p.VideoFormat = 1;
    p.VUIFlags = 1 | 2 | 8 | 16;
    // Asking for the HRD is not enough here: VUIFlags lacks its bit, so the request has no effect,
    // and SeiMessages, cleared below, must stay without the timing bit.
    p.UseNalHRD = 1;
    p.SeiMessages = 0;
    derive(c.get());
    const VuiParameters& v = c->sps.vui;
    EXPECT_EQ(v.aspect_ratio_info_present_flag, 1);
    EXPECT_EQ(v.video_signal_type_present_flag, 1);
    EXPECT_EQ(v.colour_primaries, 5);
    EXPECT_EQ(v.nal_hrd_parameters_present_flag, 0);  // bit 7 clear
    EXPECT_EQ(v.pic_struct_present_flag, 0);
    EXPECT_EQ(v.bitstream_restriction_flag, 0);
    EXPECT_EQ(v.timing_info_present_flag, 1);  // always
    EXPECT_EQ(c->sps.vui_parameters_present_flag, 1);
    EXPECT_EQ(p.SeiMessages & 2, 0);
  }
  {  // scaling-list flags: a list whose first entry is 0 uses the default
    auto c = context(352, 288);
    EncoderParams& p = c->params;
    p.Profile = 100;
    p.UseScalingMatrix = 1;
    for (int i = 0; i < 8; ++i) p.ScalingListFlags[i] = i % 2;
    std::memset(p.ScalingLists, 16, sizeof(p.ScalingLists));
    // The six 4x4 lists take 16 entries each, so list 3 starts at 48. The 8x8 lists follow from 96
    // with 64 entries each, so the 160 below is the start of list 7. Lists 1 and 5 are present
    // with a first entry of 16 and keep their own values.
    p.ScalingLists[16 * 3] = 0;
    p.ScalingLists[96 + 64] = 0;
    p.ScalingLists[0] = 0;  // list 0 is absent: no use-default flag
    derive(c.get());
    const int32_t present[8] = {0, 1, 0, 1, 0, 1, 0, 1};
    const int32_t defaults[8] = {0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(c->sps.seq_scaling_list_present_flag[i], present[i]) << i;
      EXPECT_EQ(c->sps.use_default_scaling_matrix_flag[i], defaults[i]) << i;
    }
  }
  {  // intra class 19
    auto c = context(1920, 1080);
    EncoderParams& p = c->params;
    p.VideoType = 19;
    p.Profile = 122;
    p.AvcIntraFormat = 2;
    p.CbOffset = -1;
    p.CrOffset = 2;
    derive(c.get());
    // With profile 122 this flag marks the intra-only profile, not a level as in the loop above.
    EXPECT_EQ(c->sps.constraint_set3_flag, 1);
    // This block sets no scaling parameters itself; the matrix and its lists 1, 2 and 6 come with
    // the intra class.
    EXPECT_EQ(c->sps.seq_scaling_matrix_present_flag, 1);
    const int32_t present[8] = {0, 1, 1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c->sps.seq_scaling_list_present_flag[i], present[i]);
    EXPECT_EQ(c->sps.vui.overscan_appropriate_flag, 1);
    EXPECT_EQ(c->sps.vui.matrix_coefficients, 1);
    EXPECT_EQ(c->sps.vui.nal_hrd_parameters_present_flag, 0);
    // A CbOffset of -1 comes out as 3 for this class, while the second offset equals the CrOffset
    // of 2.
    EXPECT_EQ(c->pps.chroma_qp_index_offset, 3);
    EXPECT_EQ(c->pps.second_chroma_qp_index_offset, 2);
  }
  {  // Main profile: the second chroma offset follows the first
    auto c = context(352, 288);
    c->params.CbOffset = -2;
    c->params.CrOffset = 4;
    c->params.TransformType = 0;
    derive(c.get());
    // The CrOffset of 4 has no effect: Main profile streams carry no second offset, and a decoder
    // then takes the first for both chroma planes.
    EXPECT_EQ(c->pps.second_chroma_qp_index_offset, -2);
    EXPECT_EQ(c->pps.transform_8x8_mode_flag, 0);
    EXPECT_EQ(c->sps_ext.aux_format_idc, c->params.AuxFormatIdc);
  }
}

}  // namespace
