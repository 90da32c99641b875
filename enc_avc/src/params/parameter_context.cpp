/*
 * Turns the live parameter record and the picture size into what the stream headers carry: aligned
 * plane sizes, the sequence parameter set with its VUI and HRD, its extension, and the picture
 * parameter set. The geometry has to be derived first, because the sequence steps read the
 * macroblock and luma sizes from it. The sequence set then comes from a fixed table of steps that
 * share the context, later steps reading flags stored by earlier ones. The extension and picture
 * derivations follow, since both read the finished sequence set. Two sequence steps hold the
 * parameters by mutable reference, and one of them adds a message bit to the live record.
 */
#include "params/parameter_context.h"

#include <cmath>
#include <cstring>

#include "common/profile_ids.h"
#include "params/level_choice.h"
#include "analysis/quant_tables.h"
#include "common/hrd_scale.h"
#include "common/level_limits.h"
#include "bitstream/sps_writer.h"

namespace {

// H.264 Table E-1, aspect_ratio_idc 1..13.
constexpr int32_t kSarTable[14][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11},
                                      {40, 33}, {24, 11}, {20, 11}, {32, 11}, {80, 33},
                                      {18, 11}, {15, 11}, {64, 33}, {160, 99}};

// Built-in scaling lists of the intra-class video types: the intra chroma lists (1, 2) and the
// intra 8x8 luma list (6).
constexpr int32_t kIntraClassListFlags[8] = {0, 1, 1, 0, 0, 0, 1, 0};

// The arguments are differences of 32-bit values taken in 64 bits, so neither the subtraction nor
// the negation can overflow.
int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

bool bit(int32_t flags, int n) { return ((static_cast<uint32_t>(flags) >> n) & 1u) != 0; }

bool high_profile(int32_t profile) {
  return profile_has_high_fields(profile);
}

// Drops the low bits that the HRD scale implies, rounding down, and never returns less than 1,
// even for a rate or size of 0. With a value of 10000000 and a shift of 8 the result is 39062. The
// shift is held to 0..31 because a wider one is undefined for a 32-bit value.
int32_t shifted_value(int32_t value, int32_t shift) {
  const int32_t s = shift < 0 ? 0 : (shift > 31 ? 31 : shift);
  const int32_t v = value >> s;
  return v < 1 ? 1 : v;
}

// Halves a pair together until both fit 16 bits.
void fit_sar_pair(uint32_t* w, uint32_t* h) {
  // Both halves round down, so the ratio can move slightly: 65537 by 3 becomes 32768 by 1.
  while (*w >= 65536 || *h >= 65536) {
    *w /= 2;
    *h /= 2;
  }
}

// The present argument matters only for the time offset length; the other fields are filled even
// when the record is not signalled.
void fill_hrd(HrdParameters* h, const EncoderParams* p, bool present) {
  std::memset(h, 0, sizeof(*h));
  h->cpb_cnt_minus1 = 0;
  // A nonzero scale in the parameters is used as given, and 0 asks for one to be searched for. The
  // value below must use this same scale, because a decoder rebuilds the rate as value << (6 +
  // scale) and the buffer size as value << (4 + scale).
  h->bit_rate_scale = p->BitRateScale != 0 ? p->BitRateScale : sps_find_hrd_scale(p->HssRate, 32, 6);
  h->cpb_size_scale = p->CpbSizeScale != 0 ? p->CpbSizeScale : sps_find_hrd_scale(p->CpbSize, 32, 4);
  h->bit_rate_value[0] = shifted_value(p->HssRate, h->bit_rate_scale + 6);
  h->cpb_size_value[0] = shifted_value(p->CpbSize, h->cpb_size_scale + 4);
  h->cbr_flag[0] = p->RCMode == 2 ? 1 : 0;
  // The lengths are stored minus 1: 32 bits for the initial delay and 18 bits for the removal and
  // output delays. Whatever writes the timing messages has to use the same widths.
  h->initial_cpb_removal_delay_length_minus1 = 31;
  h->cpb_removal_delay_length_minus1 = 17;
  h->dpb_output_delay_length_minus1 = 17;
  h->time_offset_length = (present && p->VideoType == 16) ? 0 : 24;
}

}  // namespace

// Euclid's algorithm. A zero argument gives 1 rather than the other argument, so callers can
// divide by the result without a test of their own.
uint32_t set_gcd(uint32_t a, uint32_t b) {
  if (a == 0 || b == 0) return 1;
  while (b != 0) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The border is added on both sides of a row, but four times to the height. A 1920x1088 plane with
// border 32 has stride 1984 and padded size (1088 + 128) * 1984 = 2412544. The area leaves the
// border out.
void set_plane_geometry(PlaneGeometry* g, uint32_t width, uint32_t height, uint32_t border) {
  g->width = width;
  g->height = height;
  g->border = border;
  g->stride = width + 2 * border;
  g->area = width * height;
  g->padded_size = (height + 4 * border) * g->stride;
}

// Must run before set_derive_sequence_values, whose size and cropping steps read these planes. The
// staged update does not call it again, which holds only because that update keeps the chroma
// format and the line alignment.
void set_derive_geometry(ParameterContext* c) {
  const EncoderParams& p = c->params;
  // Field and adaptive coding pair macroblock rows, so the height must be a multiple of 32 to give
  // an even number of rows. A height of 720 stays 720 for frame-only coding but becomes 736 here.
  const uint32_t align = (p.InterlaceMode != 0 || p.FrameMBsMode != 0) ? 32u : 16u;
  const uint32_t w = (c->frame.Width + 15u) / 16u * 16u;
  const uint32_t h = (c->frame.Height + align - 1u) / align * align;
  set_plane_geometry(&c->luma_geometry, w, h, 32);
  if (p.ChromaFormat == 0) {
    std::memset(&c->chroma_geometry, 0, sizeof(c->chroma_geometry));
  } else {
    // Format 1 halves both directions, format 2 only the width, format 3 neither. The border
    // follows the less reduced direction: 16 for format 1, 32 for formats 2 and 3.
    const uint32_t sw = p.ChromaFormat == 3 ? 1u : 2u;
    const uint32_t sh = p.ChromaFormat == 1 ? 2u : 1u;
    set_plane_geometry(&c->chroma_geometry, w / sw, h / sh, 32u / (sw < sh ? sw : sh));
  }
  set_plane_geometry(&c->mb_geometry, w / 16u, h / 16u, 0);
}

// Picks the aspect_ratio_idc in order of preference: an explicit index, an explicit sample ratio,
// then a ratio worked out from the picture shape. A result of 255 means the ratio travels in the
// two outputs.
int32_t set_find_sar_index(const ParameterContext* c, int32_t* out_w, int32_t* out_h) {
  const EncoderParams& p = c->params;
  // 0 and 300 both ask for a derivation. Any other index returns with the outputs untouched, so
  // the caller has to set them beforehand.
  if (p.SAR_IDC != 0 && p.SAR_IDC != 300) return p.SAR_IDC;
  const uint32_t width = c->frame.Width, height = c->frame.Height;
  // A missing picture ratio falls back to the picture size itself, which makes a equal b and leads
  // to square samples, index 1.
  const uint32_t x = p.PAR_Width < 1 ? width : static_cast<uint32_t>(p.PAR_Width);
  const uint32_t y = p.PAR_Height < 1 ? height : static_cast<uint32_t>(p.PAR_Height);
  // The sample ratio is b : a. For 720x576 shown at 4:3, a is 720 * 3 = 2160 and b is 576 * 4 =
  // 2304, about 1.067.
  const uint32_t a = width * y, b = height * x;
  if (p.SAR_Width > 0 && p.SAR_Height > 0) {
    int best = 1;
    int64_t best_d = INT64_MAX;
    // Only an exact match counts; the nearest entry is otherwise dropped. 40:33 gives index 5,
    // while the unreduced 80:66 matches nothing and is sent as 255.
    for (int i = 1; i <= 13; ++i) {
      const int64_t d = abs64(static_cast<int64_t>(kSarTable[i][0]) - p.SAR_Width) +
                        abs64(static_cast<int64_t>(kSarTable[i][1]) - p.SAR_Height);
      if (d < best_d) {
        best_d = d;
        best = i;
      }
      if (best_d == 0) break;
    }
    if (best_d == 0) {
      *out_w = 0;
      *out_h = 0;
      return best;
    }
    // The pair goes out as Extended_SAR in two 16-bit fields: a pair too large for them is
    // reduced to fit.
    uint32_t w = static_cast<uint32_t>(p.SAR_Width), h = static_cast<uint32_t>(p.SAR_Height);
    // The exact reduction comes first because it keeps the ratio; halving is left for pairs that
    // are still too large. 131072:65536 becomes 2:1 without any halving.
    if (w >= 65536 || h >= 65536) {
      const uint32_t g = set_gcd(w, h);
      w /= g;
      h /= g;
      fit_sar_pair(&w, &h);
    }
    *out_w = static_cast<int32_t>(w);
    *out_h = static_cast<int32_t>(h);
    return 255;
  }
  int best = 1;
  double best_e = 1e300;
  // Compares each table ratio with b : a by their quotient, so the error is relative. In the
  // 720x576 example 1:1 is off by 0.0625 and 12:11 by about 0.023, so index 2 wins.
  for (int i = 1; i <= 13; ++i) {
    const int32_t num = static_cast<int32_t>(static_cast<uint32_t>(kSarTable[i][0]) * a);
    const int32_t den = static_cast<int32_t>(static_cast<uint32_t>(kSarTable[i][1]) * b);
    const double e = den != 0 ? std::fabs(static_cast<double>(num) / den - 1.0) : 1e300;
    if (e < best_e) {
      best_e = e;
      best = i;
    }
    if (best_e == 0) break;
  }
  // A table entry within 5 percent is preferred to sending the exact ratio.
  if (best_e < 0.05) {
    *out_w = kSarTable[best][0];
    *out_h = kSarTable[best][1];
    return best;
  }
  // Reached only when the explicit pair is not wholly positive. If neither side is negative, 0:0
  // is sent, which the standard reads as unspecified; a negative side asks for the computed ratio
  // below.
  if (p.SAR_Width >= 0 && p.SAR_Height >= 0) {
    *out_w = 0;
    *out_h = 0;
    return 255;
  }
  // For 640x480 shown at 5:1, a is 640 and b is 2400. No table entry is near enough, so dividing
  // by 160 gives 15:4.
  const uint32_t g = set_gcd(a, b);
  uint32_t w = b / g, h = a / g;
  fit_sar_pair(&w, &h);
  *out_w = static_cast<int32_t>(w);
  *out_h = static_cast<int32_t>(h);
  return 255;
}

// 1-2. Profile, level and the constraint flags; level 1b is level_idc 11 with
// constraint_set3_flag in the Baseline, Main and Extended profiles and level_idc 9 otherwise.
void seq_profile_and_level(ParameterContext* c) {
  EncoderParams& p = c->params;
  SeqParameterSet& s = c->sps;
  s.valid = 1;
  s.profile_idc = p.Profile;
  s.profile_index = set_profile_index(p.Profile);
  // Level 100 stands for an automatic choice.
  const int32_t level = p.Level == 100 ? set_choose_level(&p, &c->frame) : p.Level;
  s.constraint_set0_flag = p.Profile == kProfileBaseline;
  s.constraint_set1_flag = p.Profile == kProfileMain || p.VideoType == 16;
  s.constraint_set2_flag = p.Profile == kProfileExtended || p.VideoType == 16;
  s.constraint_set3_flag = is_intra_class(p.VideoType) ? 1 : 0;
  // The row is looked up with the internal number, before level 1b (16 here) is rewritten to 11 or
  // 9 for the stream.
  s.level_row = set_find_level_row(level);
  s.level_idc = level;
  if (level == 16) {
    if (p.Profile == kProfileBaseline || p.Profile == kProfileMain || p.Profile == kProfileExtended) {
      s.level_idc = 11;
      // Overrides the intra-class value stored above, so this has to stay after it.
      s.constraint_set3_flag = 1;
    } else {
      s.level_idc = 9;
    }
  }
}

// 3-4. Identifiers, frame number and picture order lengths (the type-1 values unused), and the
// reference frames.
void seq_order_and_references(ParameterContext* c) {
  const EncoderParams& p = c->params;
  SeqParameterSet& s = c->sps;
  s.seq_parameter_set_id = 0;
  s.log2_max_frame_num_minus4 = p.Log2MaxFrameNum - 4;
  s.pic_order_cnt_type = p.PocType;
  s.log2_max_pic_order_cnt_lsb_minus4 = p.Log2MaxPOC - 4;
  s.delta_pic_order_always_zero_flag = -1;
  s.offset_for_non_ref_pic = -1;
  s.offset_for_top_to_bottom_field = -1;
  s.num_ref_frames_in_pic_order_cnt_cycle = -1;
  for (int32_t& o : s.offset_for_ref_frame) o = -1;
  // The clamped count is also what the buffering limit in seq_bitstream_restriction starts from.
  s.num_ref_frames = p.NumRefFrames < 0 ? 0 : (p.NumRefFrames > 16 ? 16 : p.NumRefFrames);
  s.gaps_in_frame_num_value_allowed_flag = p.VideoType == 6 || p.VideoType == 7;
}

// 5. Frame or field coding and the picture size in macroblocks (map units).
void seq_frame_structure(ParameterContext* c) {
  const EncoderParams& p = c->params;
  SeqParameterSet& s = c->sps;
  const bool interlaced = p.InterlaceMode != 0 || p.FrameMBsMode != 0;
  s.frame_mbs_only_flag = interlaced ? 0 : 1;
  // set_derive_picture_values reads this flag to double the default reference counts.
  s.field_pictures = p.InterlaceMode == 1;
  s.mb_adaptive_frame_field_flag = p.InterlaceMode == 2;
  // The standard requires 1 whenever frame_mbs_only_flag is 0; it is used for frame-only streams
  // too.
  s.direct_8x8_inference_flag = 1;
  // A map unit spans two macroblock rows unless the stream is frame-only. A coded height of 736
  // has 46 rows, hence 23 units and a stored value of 22.
  s.pic_width_in_mbs_minus1 = static_cast<int32_t>(c->mb_geometry.width) - 1;
  s.pic_height_in_map_units_minus1 =
      static_cast<int32_t>(c->mb_geometry.height >> (interlaced ? 1 : 0)) - 1;
}

// 6. Cropping of the coded size to the picture size, in the crop units of the chroma format and
// the frame/field structure. The right offset is computed also when no cropping is signalled.
void seq_cropping(ParameterContext* c) {
  const EncoderParams& p = c->params;
  SeqParameterSet& s = c->sps;
  const uint32_t lw = c->luma_geometry.width, lh = c->luma_geometry.height;
  s.frame_cropping_flag = (lw != c->frame.Width || lh != c->frame.Height) ? 1 : 0;
  const int32_t right_shift = (p.ChromaFormat == 1 || p.ChromaFormat == 2) ? 1 : 0;
  // Vertical crop units double for 4:2:0 and double again when fields are allowed, so this step
  // needs frame_mbs_only_flag already set. Cropping 1088 lines to 1080 in 4:2:0 stores 4 for
  // frame-only coding and 2 otherwise.
  const int32_t bottom_shift =
      p.ChromaFormat == 1 ? 2 - s.frame_mbs_only_flag : 1 - s.frame_mbs_only_flag;
  s.frame_crop_right_offset = static_cast<int32_t>(lw - c->frame.Width) >> right_shift;
  if (s.frame_cropping_flag) {
    s.frame_crop_bottom_offset = static_cast<int32_t>(lh - c->frame.Height) >> bottom_shift;
  }
}

// 7. Aspect ratio and video signal type.
void seq_aspect_and_signal(ParameterContext* c) {
  const EncoderParams& p = c->params;
  VuiParameters& v = c->sps.vui;
  // Presets the outputs, since set_find_sar_index leaves them alone when the parameters name an
  // index.
  v.sar_width = p.SAR_Width;
  v.sar_height = p.SAR_Height;
  v.aspect_ratio_idc = set_find_sar_index(c, &v.sar_width, &v.sar_height);
  v.aspect_ratio_info_present_flag = v.aspect_ratio_idc != 0;
  v.video_signal_type_present_flag = 1;
  v.video_format = p.VideoFormat;
  v.video_full_range_flag = p.VideoFullRange != 0;
}

// 8. The intra-only classes: a fixed VUI without HRD, picture structure or restriction.
void seq_vui_intra_class(ParameterContext* c) {
  // This step and seq_vui_flags test the same condition in opposite senses, so exactly one of them
  // fills the VUI flags.
  if (!is_intra_class(c->params.VideoType)) return;
  SeqParameterSet& s = c->sps;
  VuiParameters& v = s.vui;
  s.vui_parameters_present_flag = 1;
  v.overscan_info_present_flag = 1;
  v.overscan_appropriate_flag = 1;
  v.colour_description_present_flag = 1;
  v.colour_primaries = v.transfer_characteristics = v.matrix_coefficients = 1;
  v.nal_hrd_parameters_present_flag = 0;
  v.vcl_hrd_parameters_present_flag = 0;
  v.pic_struct_present_flag = 0;
  v.bitstream_restriction_flag = 0;
}

// 9. Other video types: colour description by profile and picture size, then the present flags
// the host chose in VUIFlags (bit 0 set) or the defaults; timing SEI with the HRD or the picture
// structure.
void seq_vui_flags(ParameterContext* c) {
  EncoderParams& p = c->params;
  if (is_intra_class(p.VideoType)) return;
  SeqParameterSet& s = c->sps;
  VuiParameters& v = s.vui;
  v.overscan_info_present_flag = 0;
  v.overscan_appropriate_flag = 0;
  v.colour_primaries = v.transfer_characteristics = v.matrix_coefficients = 2;
  v.colour_description_present_flag = 0;
  if (high_profile(p.Profile)) {
    v.colour_description_present_flag = 1;
    int32_t colour = 2;
    // Tests the coded width, which is rounded up to 16: 720 keeps the colours of the video format,
    // while 722 is coded as 736 and gets BT.709 (1). At 720 or less, PAL (1) and NTSC (2) formats
    // get their own codes and others stay unspecified (2).
    if ((s.pic_width_in_mbs_minus1 + 1) * 16 > 720) colour = 1;
    else if (p.VideoFormat == 1) colour = 5;
    else if (p.VideoFormat == 2) colour = 6;
    v.colour_primaries = v.transfer_characteristics = v.matrix_coefficients = colour;
  }
  // Without bit 0 the aspect ratio and signal type flags keep what seq_aspect_and_signal stored.
  // An HRD flag needs both its bit and the matching Use field, so the bits can suppress an HRD but
  // never add one.
  if (bit(p.VUIFlags, 0)) {
    v.aspect_ratio_info_present_flag = bit(p.VUIFlags, 1);
    v.video_signal_type_present_flag = bit(p.VUIFlags, 3);
    v.colour_description_present_flag = bit(p.VUIFlags, 4);
    v.timing_info_present_flag = bit(p.VUIFlags, 6);
    v.nal_hrd_parameters_present_flag = p.UseNalHRD != 0 && bit(p.VUIFlags, 7);
    v.vcl_hrd_parameters_present_flag = p.UseVclHRD != 0 && bit(p.VUIFlags, 8);
    v.pic_struct_present_flag = bit(p.VUIFlags, 9);
    v.bitstream_restriction_flag = bit(p.VUIFlags, 10);
    v.overscan_info_present_flag = 0;
    v.chroma_loc_info_present_flag = 0;
  } else {
    v.nal_hrd_parameters_present_flag = p.UseNalHRD != 0;
    v.vcl_hrd_parameters_present_flag = p.UseVclHRD != 0;
    v.pic_struct_present_flag = 1;
    v.bitstream_restriction_flag = 1;
    v.timing_info_present_flag = 1;
  }
  // Picture timing messages carry the HRD delays and the picture structure, so either one switches
  // them on. This writes to the live parameters, not just to the sequence set.
  if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag ||
      v.pic_struct_present_flag) {
    p.SeiMessages |= 2;
  }
  s.vui_parameters_present_flag =
      v.aspect_ratio_info_present_flag || v.overscan_info_present_flag ||
      v.video_signal_type_present_flag || v.chroma_loc_info_present_flag ||
      v.timing_info_present_flag || v.nal_hrd_parameters_present_flag ||
      v.vcl_hrd_parameters_present_flag || v.pic_struct_present_flag ||
      v.bitstream_restriction_flag;
}

// 10-11. No chroma location; timing always present, the field rate as time_scale (reduced by
// the common divisor except for one-segment broadcasting, video type 16).
void seq_timing(ParameterContext* c) {
  const EncoderParams& p = c->params;
  VuiParameters& v = c->sps.vui;
  v.chroma_loc_info_present_flag = 0;
  v.chroma_sample_loc_type_top_field = -1;
  v.chroma_sample_loc_type_bottom_field = -1;
  v.timing_info_present_flag = 1;
  uint32_t units = static_cast<uint32_t>(p.NumUnitsInTick);
  // The standard's clock ticks once per field, hence the factor 2. A time scale of 25000 with 1000
  // units gives 50000 / 1000, reduced to 50 / 1.
  uint32_t scale = 2u * static_cast<uint32_t>(p.TimeScale);
  if (p.VideoType != 16) {
    const uint32_t g = set_gcd(units, scale);
    units /= g;
    scale /= g;
  }
  v.num_units_in_tick = static_cast<int32_t>(units);
  v.time_scale = static_cast<int32_t>(scale);
  v.fixed_frame_rate_flag = p.FixedFrameRate != 0;
  v.tick_doubling_flag = p.TickDoubling != 0;
}

// 12. HRD: the same values in the NAL and the VCL record.
void seq_hrd(ParameterContext* c) {
  // Must follow the two VUI steps, because the present flags they store are passed on here.
  VuiParameters& v = c->sps.vui;
  fill_hrd(&v.nal_hrd, &c->params, v.nal_hrd_parameters_present_flag != 0);
  fill_hrd(&v.vcl_hrd, &c->params, v.vcl_hrd_parameters_present_flag != 0);
  v.low_delay_hrd_flag = 0;
}

// 13. Bitstream restriction: vector lengths from the search range, reordering and buffering
// from the B-picture structure.
void seq_bitstream_restriction(ParameterContext* c) {
  const EncoderParams& p = c->params;
  VuiParameters& v = c->sps.vui;
  v.motion_vectors_over_pic_boundaries_flag = p.OutOfPicMVs != 0;
  v.max_bytes_per_pic_denom = 2;
  v.max_bits_per_mb_denom = 1;
  const uint32_t range = static_cast<uint32_t>(p.SearchRange < 0 ? 0 : p.SearchRange);
  // Four times the range expresses it in quarter samples, the unit of motion vectors. A negative
  // range counts as 0.
  const int32_t mv_bits = static_cast<int32_t>(hrd_bit_length(4u * range));
  v.log2_max_mv_length_horizontal = mv_bits;
  v.log2_max_mv_length_vertical = mv_bits;
  // Reordering depth is how many frames may precede another in coding order yet follow it in
  // output. With 3 B pictures a pyramid gives 3 / 2 + 1 = 2, referenced B pictures without a
  // pyramid give 3, and plain ones give 1.
  if (p.PyramidCoding != 0) {
    v.num_reorder_frames = p.BFramesCount / 2 + 1;
  } else if (p.BFramesReference != 0) {
    v.num_reorder_frames = p.BFramesCount;
  } else {
    v.num_reorder_frames = p.BFramesCount != 0 ? 1 : 0;
  }
  v.max_dec_frame_buffering = p.PyramidCoding + c->sps.num_ref_frames;
}

// 14. Chroma format, bit depths and lossless coding.
void seq_sample_format(ParameterContext* c) {
  const EncoderParams& p = c->params;
  SeqParameterSet& s = c->sps;
  s.chroma_format_idc = p.ChromaFormat;
  s.residual_colour_transform_flag = 0;
  s.bit_depth_luma_minus8 = p.BitDepthLuma - 8;
  s.bit_depth_chroma_minus8 = p.BitDepthChroma - 8;
  s.qpprime_y_zero_transform_bypass_flag = p.LosslessCompression != 0;
}

// 15. Scaling matrices: the intra-only classes always carry their built-in lists; otherwise a
// present list whose first entry is 0 is the default one.
void seq_scaling(ParameterContext* c) {
  const EncoderParams& p = c->params;
  SeqParameterSet& s = c->sps;
  const bool intra_class = is_intra_class(p.VideoType);
  s.seq_scaling_matrix_present_flag = (p.UseScalingMatrix != 0 || intra_class) ? 1 : 0;
  // The flags are copied even when no matrix is signalled; for the intra classes the loop below
  // replaces them.
  for (int i = 0; i < 8; ++i) s.seq_scaling_list_present_flag[i] = p.ScalingListFlags[i] != 0;
  if (s.seq_scaling_matrix_present_flag) {
    for (int i = 0; i < 8; ++i) {
      if (intra_class) {
        s.seq_scaling_list_present_flag[i] = kIntraClassListFlags[i];
        s.use_default_scaling_matrix_flag[i] = 0;
      } else {
        // Lists 0 to 5 hold 16 entries and lists 6 and 7 hold 64, stored back to back, so list 6
        // starts at 96 and list 7 at 160.
        const int first = i < 6 ? 16 * i : 96 + 64 * (i - 6);
        s.use_default_scaling_matrix_flag[i] =
            s.seq_scaling_list_present_flag[i] && p.ScalingLists[first] == 0;
      }
    }
  }
  // The list values, so that every writer of the set (the encoder's headers and the parameter
  // sets handed out without an encoder) codes the lists the quantisation tables use.
  sm_fill_sequence_lists(&s, &p);
}

// The order matters: cropping needs the frame structure, the VUI flags need the picture width and
// the signal type defaults, the HRD needs its present flags, and the restriction needs the
// reference count.
const SequenceStep kSequenceSteps[kSequenceStepCount] = {
    seq_profile_and_level, seq_order_and_references, seq_frame_structure, seq_cropping,
    seq_aspect_and_signal, seq_vui_intra_class,      seq_vui_flags,       seq_timing,
    seq_hrd,               seq_bitstream_restriction, seq_sample_format,  seq_scaling,
};

// Clearing first means a field that no step writes is 0, and nothing survives from an earlier
// derivation.
void set_derive_sequence_values(ParameterContext* c) {
  std::memset(&c->sps, 0, sizeof(c->sps));
  for (SequenceStep step : kSequenceSteps) step(c);
}

void set_derive_sps_extension(ParameterContext* c) {
  const EncoderParams& p = c->params;
  SeqParameterSetExtension& e = c->sps_ext;
  e.seq_parameter_set_id = c->sps.seq_parameter_set_id;
  e.aux_format_idc = p.AuxFormatIdc;
  // Unlike the other records this one is not cleared, so without an auxiliary picture the fields
  // below keep their earlier contents.
  if (p.AuxFormatIdc > 0) {
    e.bit_depth_aux_minus8 = p.BitDepthAux - 8;
    e.alpha_incr_flag = p.AlphaIncrFlag;
    e.alpha_opaque_value = p.AlphaOpaqueValue;
    e.alpha_transparent_value = p.AlphaTransparentValue;
  }
  e.additional_extension_flag = 0;
}

// Needs the sequence set in place for its identifier and its field flag.
void set_derive_picture_values(ParameterContext* c) {
  const EncoderParams& p = c->params;
  PicParameterSet& q = c->pps;
  std::memset(&q, 0, sizeof(q));
  const int f = c->sps.field_pictures != 0 ? 1 : 0;
  q.valid = 1;
  q.pic_parameter_set_id = 0;
  q.seq_parameter_set_id = c->sps.seq_parameter_set_id;
  q.entropy_coding_mode_flag = p.EntropyMode == 1;
  q.pic_order_present_flag = p.PicOrderPresent != 0;
  q.num_slice_groups_minus1 = 0;
  const int32_t groups[5] = {-1, 0, -1, -1, 0};
  std::memcpy(q.slice_group_words, groups, sizeof(groups));
  q.reserved_zero = 0;
  // Active reference counts are 1..32 in the syntax.
  auto limit = [](int32_t v) { return v < 0 ? 0 : (v > 31 ? 31 : v); };
  // Counts are stored minus 1, and each reference frame offers two fields in field coding: 4
  // frames give (4 << 1) - 1 = 7. No references gives -1, which the limit raises to 0. A maximum
  // other than -1 replaces the derived value and is already in minus-1 form.
  int32_t l0 = (p.NumRefFrames << f) - 1;
  if (p.MaxL0Active != -1) l0 = p.MaxL0Active;
  q.num_ref_idx_l0_active_minus1 = limit(l0);
  int32_t l1 = ((p.BFramesCount > 0 ? p.NumRefFrames : 0) << f) - 1;
  // An explicit list 1 maximum is never allowed below the list 0 one. When derived, list 1 is
  // empty without B pictures and ends up as 0.
  if (p.MaxL1Active != -1) l1 = p.MaxL1Active > p.MaxL0Active ? p.MaxL1Active : p.MaxL0Active;
  q.num_ref_idx_l1_active_minus1 = limit(l1);
  q.weighted_pred_flag = p.WeightedPred != 0 || p.WeightedBiPred != 0;
  q.weighted_bipred_idc = 0;
  q.pic_init_qp_minus26 = 0;
  q.pic_init_qs_minus26 = 0;
  q.chroma_qp_index_offset = p.CbOffset;
  if (p.VideoType == kVideoTypeIntraClass100 && p.AvcIntraFormat < 5) q.chroma_qp_index_offset = 3;
  // Profiles below High have no separate second offset in the syntax, so it must equal the first,
  // including the value 3 just set above. The intra classes then take the Cr offset whatever their
  // profile.
  q.second_chroma_qp_index_offset = p.Profile < kProfileHigh ? q.chroma_qp_index_offset : p.CrOffset;
  if (is_intra_class(p.VideoType)) q.second_chroma_qp_index_offset = p.CrOffset;
  q.deblocking_filter_control_present_flag = 1;
  q.constrained_intra_pred_flag = p.ConstrainedIntraPred != 0;
  q.redundant_pic_cnt_present_flag = 0;
  q.transform_8x8_mode_flag = p.TransformType != 0;
  q.pic_scaling_matrix_present_flag = 0;
}
