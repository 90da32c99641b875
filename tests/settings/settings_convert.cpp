// Conversion of public settings into engine parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "common/encoder_params.h"
#include "settings/frame_rate.h"
#include "settings/settings_convert.h"

namespace {

// Checks api_convert_settings by filling an EncoderSettings, converting it and reading the
// resulting EncoderParams back. Fields are reached by byte offset as 32-bit words, so one loop can
// serve a whole table. Two tables of offset pairs drive the test for plain copies and 0/1
// switches, and a table of edits with expected values drives the test for derived fields. Further
// tests cover reset state, fields that must stay as they were, null arguments and random records.
// Where an untouched field matters, the output is pre-filled with 0x5a bytes so that it can be
// told from one set to 0.
struct Pair {
  // Spelling of the engine field, not the public one, since the macros below stringize their
  // engine argument; it labels failures.
  const char* name;
  size_t from;  // offset in EncoderSettings
  size_t to;    // offset in EncoderParams
};

// Nothing here checks the types, and get and put move exactly four bytes, so both named fields
// must be 32 bits wide. A narrower field would pull its neighbour into the comparison.
#define COPY(pub, eng) {#eng, offsetof(EncoderSettings, pub), offsetof(EncoderParams, eng)}
// Steps by 4 bytes per index, so both arrays need 32-bit elements: index 3 lands 12 bytes past the
// start. Testing a low and a high index of an array shows that the copy reaches beyond its first
// element.
#define COPY_AT(pub, i, eng) \
  {#eng "[" #i "]", offsetof(EncoderSettings, pub) + 4 * (i), offsetof(EncoderParams, eng) + 4 * (i)}

// Public fields passed to the engine unchanged.
const Pair kCopies[] = {
    COPY(entropy_coding_mode, EntropyMode), COPY(bit_depth_luma, BitDepthLuma),
    COPY(bit_depth_chroma, BitDepthChroma), COPY(slice_arg, SliceArgument),
    COPY(idr_interval, MaxIntraPeriod), COPY(min_idr_interval, MinIntraPeriod),
    COPY(b_slice_reference, BFramesReference), COPY(b_slice_pyramid, PyramidCoding),
    COPY(idr_frequency, IDRPeriod), COPY(fixed_i_position, FixedIPosition),
    COPY(isolated_gops, IsolatedGops), COPY(quant_pI, QuantI), COPY(quant_pP, QuantP),
    COPY(quant_pB, QuantB), COPY(min_quant, QuantMin), COPY(max_quant, QuantMax),
    COPY(cb_offset, CbOffset), COPY(cr_offset, CrOffset), COPY(bit_rate, AvgBitrate),
    COPY(max_bit_rate, HssRate), COPY(max_picture_bits, MaxPictureBits),
    COPY(cpb_removal_delay, CpbRemovalDelay), COPY(vbv_buffer_units, CpbFullnessUnits),
    COPY_AT(fixed_picture_bits, 0, FixedPictureBits), COPY_AT(fixed_picture_bits, 3, FixedPictureBits),
    COPY(masking_strength_luma, MaskingStrengthLuma), COPY(masking_strength_contrast, MaskingStrengthContr),
    COPY(masking_strength_complexity, MaskingStrengthCplx),
    COPY_AT(masking_strength_extra, 0, MaskingStrengthExtra), COPY_AT(masking_strength_extra, 4, MaskingStrengthExtra),
    COPY(me_subpel_mode, SubPelMode), COPY(num_reference_frames, NumRefFrames),
    COPY(search_range, SearchRange), COPY(deblocking_alphaC0_offset, AlphaC0Offset),
    COPY(deblocking_beta_offset, BetaOffset), COPY(deblocking_adaptive, AdaptiveStrength),
    COPY_AT(scaling_list_flags, 0, ScalingListFlags), COPY_AT(scaling_list_flags, 7, ScalingListFlags),
    COPY(enable_fast_intra_decisions, FastIntraDecision), COPY(enable_fast_inter_decisions, FastInterDecision),
    COPY(fast_multi_ref_me, FastMRME), COPY(fast_sub_block_me, FastSBME),
    COPY(use_hadamard_transform, HadamardTransform), COPY(quant_optimization, QuantOptimization),
    COPY(grain_optimization, GrainOptimization), COPY(grain_strength, FGOStrength),
    COPY(vui_flags, VUIFlags), COPY(pic_ar_x, PAR_Width), COPY(pic_ar_y, PAR_Height),
    COPY(sar_width, SAR_Width), COPY(sar_height, SAR_Height), COPY(time_scale, TimeScale),
    COPY(num_units_in_tick, NumUnitsInTick), COPY(fixed_frame_rate_flag, FixedFrameRate),
    COPY(tick_doubling, TickDoubling), COPY(denoise_strength_luma, DenoiseStrengthY),
    COPY(denoise_strength_chroma, DenoiseStrengthC), COPY(black_level, BlackLevel),
    COPY(aux_format_idc, AuxFormatIdc), COPY(bit_depth_aux, BitDepthAux),
    COPY(alpha_incr_flag, AlphaIncrFlag), COPY(alpha_opaque_value, AlphaOpaqueValue),
    COPY(alpha_transparent_value, AlphaTransparentValue), COPY(log2_max_poc, Log2MaxPOC),
    COPY(log2_max_frame_num, Log2MaxFrameNum), COPY(pic_order_cnt_type, PocType),
    COPY(stream_type, StreamType), COPY(frame_mbs_mode, FrameMBsMode),
    COPY(video_pulldown_flag, VideoPulldown), COPY(video_type, VideoType),
    COPY(drop_frame_timecode, DropFrameTimecode), COPY(cpu_opt, CpuOpt), COPY(num_threads, NumThreads),
    COPY(buffering, Buffering), COPY(encoding_buffering, EncodingBuffering),
    COPY(calc_quality, CalcQuality), COPY(picture_thread, PictureThread),
    COPY(bit_rate_scale, BitRateScale), COPY(cpb_size_scale, CpbSizeScale), COPY(air_mode, AIRMode),
    COPY(constrained_intra_pred, ConstrainedIntraPred),
};

// Public switches that become 1 when not 0.
const Pair kFlags[] = {
    COPY(vcsd_mode, EnableSCD), COPY(adaptive_b_frames, AdaptiveB), COPY(hrd_maintain, UseNalHRD),
    COPY(hrd_maintain, UseVclHRD), COPY(me_weighted_p_mode, WeightedPred),
    COPY(allow_out_of_pic_mvs, OutOfPicMVs), COPY(constrained_me, ConstrainedME),
    COPY(enable_intra_16x16, EnableIntra_16x16), COPY(enable_intra_8x8, EnableIntra_8x8),
    COPY(enable_intra_4x4, EnableIntra_4x4), COPY(enable_intra_pcm, EnableIntra_PCM),
    COPY(enable_inter_16x16, EnableInter_16x16), COPY(enable_inter_8x8, EnableInter_8x8),
    COPY(enable_inter_4x4, EnableInter_4x4), COPY(enable_inter_pcm, EnableInter_PCM),
    COPY(video_full_range, VideoFullRange), COPY(write_au_delimiters, WriteAUD),
    COPY(write_seq_end_code, WriteEOS), COPY(write_timestamps, WriteTS),
    COPY(write_single_sei, WriteSingleSEI), COPY(write_sps, WriteSPS), COPY(write_pps, WritePPS),
    COPY(pic_order_present_flag, PicOrderPresent), COPY(live_mode, LiveMode),
};
#undef COPY
#undef COPY_AT

// Goes through memcpy because the field may be an enum or unsigned; a cast pointer would break the
// aliasing rules. The bits come back as a signed value, so a stored 0xFFFFFFFF reads as -1.
int32_t get(const void* base, size_t offset) {
  int32_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
  return v;
}
// Counterpart of get. It overwrites exactly four bytes, so if two table rows name the same public
// field, the later row wins.
void put(void* base, size_t offset, int32_t v) {
  std::memcpy(static_cast<unsigned char*>(base) + offset, &v, sizeof v);
}

// Gives each case the same known start, with padding cleared too. Zero is only a baseline and not
// a neutral choice: the "all zero" case below shows fields such as Level and RCMode coming out
// nonzero.
EncoderSettings zero_settings() {
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  return s;
}

}  // namespace

// Writes through the public offsets, converts, then reads through the engine offsets in the same
// table order, so a row's position determines its expected value.
TEST(ConvertSettings, CopiesAndSwitches) {
  // Starting at 1000 gives each copy row a different nonzero value, which exposes swapped fields.
  // Starting at -7 sends negative numbers and, at the eighth row, 0 through the copies, and
  // requires a negative switch to become 1. Starting at 0 tests the switches turned off.
  for (int32_t base : {1000, -7, 0}) {
    EncoderSettings s = zero_settings();
    int32_t v = base;
    for (const Pair& c : kCopies) put(&s, c.from, v++);
    // hrd_maintain feeds two engine fields and is written twice, harmlessly, as both rows store
    // the same base. A public field listed in both tables would lose its running copy value here.
    for (const Pair& c : kFlags) put(&s, c.from, base);
    EncoderParams p{};
    api_convert_settings(&s, &p);
    // Restarts the counter so that the reading loop repeats the values of the writing loop.
    v = base;
    for (const Pair& c : kCopies) EXPECT_EQ(get(&p, c.to), v++) << c.name;
    for (const Pair& c : kFlags) EXPECT_EQ(get(&p, c.to), base != 0 ? 1 : 0) << c.name << " from " << base;
  }
  EncoderSettings s = zero_settings();
  // The multiplier 7 is odd, so the 224 bytes differ from one another even after wrapping: index
  // 36 holds 253 and index 37 holds 260 - 256 = 4. A shifted or reordered copy therefore fails.
  for (int i = 0; i < 224; ++i) s.scaling_lists[i] = static_cast<uint8_t>(i * 7 + 1);
  EncoderParams p{};
  api_convert_settings(&s, &p);
  // use_scaling_matrix is still 0 here, so the lists must be carried over even when the matrix is
  // switched off.
  EXPECT_EQ(std::memcmp(p.ScalingLists, s.scaling_lists, 224), 0);
}

namespace {

// One engine field to read back with get, together with the 32-bit value it must hold after the
// conversion.
struct Expect {
  size_t offset;
  int32_t value;
  const char* name;
};
// Brace initialisation rejects a constant that does not fit int32_t, so an oversized expectation
// fails to compile instead of wrapping.
#define E(field, v) Expect{offsetof(EncoderParams, field), v, #field}

// One row of the mapping test: an edit applied to zeroed settings and the engine fields it should
// influence. Fields missing from the expectations are not checked for that row.
struct MapCase {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture anything; each one
  // depends only on the settings it receives.
  void (*edit)(EncoderSettings&);
  std::vector<Expect> expect;
};

const int32_t kMax = std::numeric_limits<int32_t>::max();
const int32_t kMin = std::numeric_limits<int32_t>::min();

// An expected 0x5a5a5a5a means that the converter must not write the field, because MappingTable
// fills the output with that byte first. Values written out as kMin or kMax mostly mark results
// that would leave the 32-bit range and have to be clamped.
const MapCase kMapCases[] = {
    {"all zero", [](EncoderSettings&) {},
     {E(Profile, 66), E(Level, 100), E(ChromaFormat, 1), E(TransformType, 0), E(LosslessCompression, 0),
      E(InterlaceMode, 0), E(TopFieldFirst, 1), E(SliceMode, 0), E(BFramesCount, 0), E(RCMode, 2),
      E(CpbSize, 0), E(CpbFullness, 100), E(CpbFullnessTarget, 100), E(Pass, 0), E(EnableME, 1),
      E(SubBlockMode, 0), E(WeightedBiPred, 0), E(MaxL0Active, -1), E(MaxL1Active, -1), E(DeblockMode, 1),
      E(UseScalingMatrix, 0), E(UseOffsetsMatrix, 0), E(RDOMode, 0), E(SAR_IDC, 300), E(VideoFormat, 0),
      E(AnnexB, 1), E(PicNumOffset, 0), E(TimestampFieldOffset, 0), E(PrintProgress, 0)}},
    {"profile 1", [](EncoderSettings& s) { s.profile_id = 1; }, {E(Profile, 77), E(TransformType, 0)}},
    {"profile 2 has none", [](EncoderSettings& s) { s.profile_id = 2; }, {E(Profile, 66)}},
    {"profile 3", [](EncoderSettings& s) { s.profile_id = 3; }, {E(Profile, 100), E(TransformType, 1)}},
    {"profile 4", [](EncoderSettings& s) { s.profile_id = 4; }, {E(Profile, 110), E(TransformType, 1)}},
    {"profile 5", [](EncoderSettings& s) { s.profile_id = 5; }, {E(Profile, 122)}},
    {"profile 6", [](EncoderSettings& s) { s.profile_id = 6; }, {E(Profile, 144)}},
    {"profile 7", [](EncoderSettings& s) { s.profile_id = 7; }, {E(Profile, 66), E(TransformType, 0)}},
    {"level 100", [](EncoderSettings& s) { s.level_id = 100; }, {E(Level, 100)}},
    {"level 1b", [](EncoderSettings& s) { s.level_id = 16; }, {E(Level, 16)}},
    {"monochrome", [](EncoderSettings& s) { s.chroma_format = 1; }, {E(ChromaFormat, 0)}},
    {"4:2:0", [](EncoderSettings& s) { s.chroma_format = 2; }, {E(ChromaFormat, 1)}},
    {"4:2:2", [](EncoderSettings& s) { s.chroma_format = 3; }, {E(ChromaFormat, 2)}},
    {"4:4:4", [](EncoderSettings& s) { s.chroma_format = 4; }, {E(ChromaFormat, 3)}},
    {"chroma 9", [](EncoderSettings& s) { s.chroma_format = 9; }, {E(ChromaFormat, 1)}},
    {"MBAFF", [](EncoderSettings& s) { s.interlace_mode = 2; }, {E(InterlaceMode, 2)}},
    {"interlace 3", [](EncoderSettings& s) { s.interlace_mode = 3; }, {E(InterlaceMode, 0)}},
    {"interlace -1", [](EncoderSettings& s) { s.interlace_mode = -1; }, {E(InterlaceMode, 0)}},
    {"bottom first", [](EncoderSettings& s) { s.field_order = 1; }, {E(TopFieldFirst, 0)}},
    {"reordering 1", [](EncoderSettings& s) { s.reordering_delay = 1; }, {E(BFramesCount, 0)}},
    {"reordering 4", [](EncoderSettings& s) { s.reordering_delay = 4; }, {E(BFramesCount, 3)}},
    {"reordering negative", [](EncoderSettings& s) { s.reordering_delay = kMin; }, {E(BFramesCount, 0)}},
    {"VBR", [](EncoderSettings& s) { s.bit_rate_mode = 2; }, {E(RCMode, 1)}},
    {"constant QP", [](EncoderSettings& s) { s.bit_rate_mode = 1; }, {E(RCMode, 0)}},
    {"quality mode", [](EncoderSettings& s) { s.bit_rate_mode = 3; }, {E(RCMode, 3)}},
    {"rate mode 4", [](EncoderSettings& s) { s.bit_rate_mode = 4; }, {E(RCMode, 0)}},
    {"percent units",
     [](EncoderSettings& s) {
       // The units stay 0, meaning percent. The size is multiplied by 8, and each fullness becomes
       // 100 minus itself: 10 gives 90 and 100 gives 0.
       s.bit_rate_buffer_size = 1000000;
       s.vbv_buffer_fullness = 10;
       s.vbv_buffer_fullness_trg = 100;
     },
     {E(CpbSize, 8000000), E(CpbFullness, 90), E(CpbFullnessTarget, 0), E(CpbFullnessUnits, 0)}},
    {"bit units",
     [](EncoderSettings& s) {
       // With units 1 the size passes unchanged and each fullness is subtracted from it: 1000000 -
       // 300000 = 700000, and a fullness equal to the size gives 0.
       s.vbv_buffer_units = 1;
       s.bit_rate_buffer_size = 1000000;
       s.vbv_buffer_fullness = 300000;
       s.vbv_buffer_fullness_trg = 1000000;
     },
     {E(CpbSize, 1000000), E(CpbFullness, 700000), E(CpbFullnessTarget, 0), E(CpbFullnessUnits, 1)}},
    {"tick units",
     [](EncoderSettings& s) {
       // With units 2 there is neither scaling nor subtraction; the three numbers arrive as given.
       s.vbv_buffer_units = 2;
       s.bit_rate_buffer_size = 1000000;
       s.vbv_buffer_fullness = 45000;
       s.vbv_buffer_fullness_trg = 9000;
     },
     {E(CpbSize, 1000000), E(CpbFullness, 45000), E(CpbFullnessTarget, 9000), E(CpbFullnessUnits, 2)}},
    {"unknown units leave the buffer",
     [](EncoderSettings& s) {
       // An unrecognised unit is itself still copied, but the size and both fullness fields keep
       // their previous contents.
       s.vbv_buffer_units = 3;
       s.bit_rate_buffer_size = 1000000;
       s.vbv_buffer_fullness = 45000;
     },
     {E(CpbSize, 0x5a5a5a5a), E(CpbFullness, 0x5a5a5a5a), E(CpbFullnessTarget, 0x5a5a5a5a), E(CpbFullnessUnits, 3)}},
    {"percent units saturate",
     [](EncoderSettings& s) {
       // Eight times kMax is clamped to kMax. 100 - kMin is 2147483748, which is 101 too large,
       // and is clamped as well, while 100 - kMax still fits and must come out exact.
       s.bit_rate_buffer_size = kMax;
       s.vbv_buffer_fullness = kMin;
       s.vbv_buffer_fullness_trg = kMax;
     },
     {E(CpbSize, kMax), E(CpbFullness, kMax), E(CpbFullnessTarget, 100 - kMax)}},
    {"negative percent size saturates",
     [](EncoderSettings& s) { s.bit_rate_buffer_size = kMin; }, {E(CpbSize, kMin)}},
    {"bit units saturate",
     [](EncoderSettings& s) {
       // kMin - kMax lies far below the range and is clamped to kMin, but kMin - kMin is exactly
       // 0. Clamping an operand before the subtraction could spoil that second result.
       s.vbv_buffer_units = 1;
       s.bit_rate_buffer_size = kMin;
       s.vbv_buffer_fullness = kMax;
       s.vbv_buffer_fullness_trg = kMin;
     },
     {E(CpbSize, kMin), E(CpbFullness, kMin), E(CpbFullnessTarget, 0)}},
    {"sub-partitions", [](EncoderSettings& s) { s.inter_search_shape = 1; }, {E(SubBlockMode, 1)}},
    {"search shape 2", [](EncoderSettings& s) { s.inter_search_shape = 2; }, {E(SubBlockMode, 0)}},
    {"active refs",
     [](EncoderSettings& s) {
       // The engine value is one less than the public one, so 3 becomes 2 and the 0 of the first
       // row becomes -1. kMin has no value below it and must stay put.
       s.max_l0_active = 3;
       s.max_l1_active = kMin;
     },
     {E(MaxL0Active, 2), E(MaxL1Active, kMin)}},
    {"deblocking on", [](EncoderSettings& s) { s.use_deblocking_filter = 1; }, {E(DeblockMode, 0)}},
    {"deblocking 5", [](EncoderSettings& s) { s.use_deblocking_filter = 5; }, {E(DeblockMode, 0)}},
    {"scaling lists", [](EncoderSettings& s) { s.use_scaling_matrix = 1; }, {E(UseScalingMatrix, 1)}},
    {"scaling 2", [](EncoderSettings& s) { s.use_scaling_matrix = 2; }, {E(UseScalingMatrix, 0)}},
    {"class 50",
     [](EncoderSettings& s) {
       // This video type turns the scaling matrix on although use_scaling_matrix is 0, and the
       // size and rate select the intra format.
       s.video_type = 18;
       s.def_horizontal_size = 1920;
       s.def_vertical_size = 1080;
       s.frame_rate = 25.0;
     },
     {E(UseScalingMatrix, 1), E(SAR_IDC, 300), E(AvcIntraFormat, 3), E(VideoType, 18)}},
    {"class 100",
     [](EncoderSettings& s) {
       s.video_type = 19;
       s.def_horizontal_size = 1280;
       s.def_vertical_size = 720;
       s.frame_rate = 50.0;
     },
     {E(UseScalingMatrix, 0), E(SAR_IDC, 1), E(AvcIntraFormat, 6)}},
    {"other types keep the intra format",
     [](EncoderSettings& s) {
       // Same size and rate as the row before; only the type differs, which shows that the type
       // decides whether AvcIntraFormat is written.
       s.video_type = 9;
       s.def_horizontal_size = 1280;
       s.def_vertical_size = 720;
       s.frame_rate = 50.0;
     },
     {E(AvcIntraFormat, 0x5a5a5a5a)}},
    {"RDO on, fast", [](EncoderSettings& s) { s.rd_optimization = 1; s.fast_rd_optimization = 1; }, {E(RDOMode, 1)}},
    {"RDO on, full", [](EncoderSettings& s) { s.rd_optimization = 1; }, {E(RDOMode, 3)}},
    {"RDO mode 2", [](EncoderSettings& s) { s.rd_optimization = 2; s.fast_rd_optimization = 1; }, {E(RDOMode, 2)}},
    {"RDO 7, fast", [](EncoderSettings& s) { s.rd_optimization = 7; s.fast_rd_optimization = 9; }, {E(RDOMode, 1)}},
    {"video format chosen for PAL",
     [](EncoderSettings& s) {
       // -1 asks the converter to choose a format; here 25 frames per second must yield 1 although
       // the picture has 1080 lines.
       s.video_format = -1;
       s.frame_rate = 25.0;
       s.def_vertical_size = 1080;
     },
     {E(VideoFormat, 1)}},
    {"video format chosen by height",
     [](EncoderSettings& s) {
       s.video_format = -1;
       s.frame_rate = 15.0;
       s.def_vertical_size = 480;
     },
     {E(VideoFormat, 2)}},
    {"video format NaN rate",
     [](EncoderSettings& s) {
       // NaN compares false with any number, so the choice must still end in a defined result,
       // here 5 for 720 lines.
       s.video_format = -1;
       s.frame_rate = std::numeric_limits<double>::quiet_NaN();
       s.def_vertical_size = 720;
     },
     {E(VideoFormat, 5)}},
    {"video format given", [](EncoderSettings& s) { s.video_format = 3; }, {E(VideoFormat, 3)}},
    {"3:2 pulldown, odd count 3",
     [](EncoderSettings& s) {
       // Frames alternate between 2 and 3 fields, so a pair makes 5. An offset of 5 frames is two
       // pairs, 10 fields, plus an odd frame of 3: 13. PicNumOffset is simply twice the offset.
       s.timestamp_offset = 5;
       s.video_pulldown_flag = 2;
     },
     {E(PicNumOffset, 10), E(TimestampFieldOffset, 13)}},
    {"3:2 pulldown, odd count 2",
     [](EncoderSettings& s) {
       // Same two pairs, but the odd frame counts 2 fields, hence 12.
       s.timestamp_offset = 5;
       s.video_pulldown_flag = 1;
     },
     {E(TimestampFieldOffset, 12)}},
    {"pulldown 4", [](EncoderSettings& s) { s.timestamp_offset = 5; s.video_pulldown_flag = 4; },
     {E(TimestampFieldOffset, 24)}},
    {"pulldown 5", [](EncoderSettings& s) { s.timestamp_offset = 5; s.video_pulldown_flag = 5; },
     {E(TimestampFieldOffset, 26)}},
    {"pulldown 7", [](EncoderSettings& s) { s.timestamp_offset = 5; s.video_pulldown_flag = 7; },
     {E(TimestampFieldOffset, 20)}},
    {"pulldown 8", [](EncoderSettings& s) { s.timestamp_offset = 5; s.video_pulldown_flag = 8; },
     {E(TimestampFieldOffset, 30)}},
    {"pulldown 3 counts like none", [](EncoderSettings& s) { s.timestamp_offset = 5; s.video_pulldown_flag = 3; },
     {E(TimestampFieldOffset, 10)}},
    {"negative offset, signed remainder",
     [](EncoderSettings& s) {
       // C++ division truncates toward zero: -5 / 2 is -2 and the remainder is -1, giving -2 * 5 -
       // 3 = -13, the mirror of the positive case. Rounding down would give -12.
       s.timestamp_offset = -5;
       s.video_pulldown_flag = 2;
     },
     {E(PicNumOffset, -10), E(TimestampFieldOffset, -13)}},
    {"huge offset saturates",
     [](EncoderSettings& s) {
       // Even doubling kMax overflows 32 bits, so both results must be clamped instead of wrapping
       // to a negative number.
       s.timestamp_offset = kMax;
       s.video_pulldown_flag = 8;
     },
     {E(PicNumOffset, kMax), E(TimestampFieldOffset, kMax)}},
    {"huge negative offset saturates",
     [](EncoderSettings& s) {
       s.timestamp_offset = kMin;
       s.video_pulldown_flag = 5;
     },
     {E(PicNumOffset, kMin), E(TimestampFieldOffset, kMin)}},
};
#undef E

}  // namespace

TEST(ConvertSettings, MappingTable) {
  for (const MapCase& c : kMapCases) {
    EncoderSettings s = zero_settings();
    c.edit(s);
    EncoderParams p;
    // Has to come before the conversion: it makes untouched fields recognisable, and a field the
    // converter forgets fails instead of passing by chance as 0.
    std::memset(&p, 0x5a, sizeof p);
    api_convert_settings(&s, &p);
    for (const Expect& e : c.expect) EXPECT_EQ(get(&p, e.offset), e.value) << c.what << ": " << e.name;
  }
}

// Multipass state and the fields the conversion does not name.
TEST(ConvertSettings, ResetsMultipassAndLeavesTheRest) {
  EncoderSettings s = zero_settings();
  // The picture size is set but video_type stays 0, so AvcIntraFormat is still expected to keep
  // its fill below.
  s.def_horizontal_size = 1920;
  s.def_vertical_size = 1080;
  EncoderParams p;
  std::memset(&p, 0x5a, sizeof p);
  // Must follow the memset, which would otherwise overwrite the name.
  std::strcpy(p.ScalingMatrixFile, "lists.txt");
  FrameInfo f{};
  f.Width = 352;
  api_convert_settings(&s, &p);
  // A zero first byte makes the name an empty string; the remaining bytes are not examined.
  EXPECT_EQ(p.StatFile[0], 0);
  EXPECT_EQ(p.HostStatsData, nullptr);
  EXPECT_EQ(p.HostStatsSize, 0u);
  EXPECT_EQ(p.HostStatsRecord, nullptr);
  EXPECT_EQ(p.HostStatsRecordLength, nullptr);
  const int32_t kept = 0x5a5a5a5a;
  // The element type is deduced from the braces, so a member of a different type cannot be added
  // to this list without a cast.
  for (int32_t v : {p.QuantBR, p.Lambda, p.PreciseTimeMeasurement, p.SeiMessages, p.StatsFirstRecord,
                    p.StatsRecordCount, p.PerformanceFixed, p.PerformanceLevel, p.AvcIntraFormat})
    EXPECT_EQ(v, kept);
  EXPECT_STREQ(p.ScalingMatrixFile, "lists.txt");
  EXPECT_EQ(p.OffsetsMatrixFile[0], 0x5a);
  EXPECT_EQ(f.Width, 352u);

  api_convert_settings(nullptr, &p);  // no effect, no crash
  api_convert_settings(&s, nullptr);
}

// Random records, including every extreme value, normalise and convert without a sanitizer
// report.
TEST(ConvertSettings, RandomRecords) {
  // The fixed seed makes the sequence repeatable, so a failing round can be reproduced. Adding or
  // removing a draw changes the records that follow it.
  std::mt19937 rng(20261227);
  // The count must match the modulus 9 used when drawing; the same holds for the rates below.
  const int32_t extremes[] = {0, 1, -1, 2, 100, kMax, kMin, kMax - 1, kMin + 1};
  const double rates[] = {0.0, -1.0, 25.0, 1e308, -1e308, 5e-324, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (int round = 0; round < 3000; ++round) {
    EncoderSettings s;
    auto* words = reinterpret_cast<unsigned char*>(&s);
    // Fills the record word by word whatever the fields are, so a double receives two independent
    // halves and may hold any bit pattern.
    for (size_t i = 0; i + 4 <= sizeof s; i += 4) {
      int32_t v = (rng() & 3) == 0 ? extremes[rng() % 9] : static_cast<int32_t>(rng());
      // Overrides the previous draw in about one word of eight with 0 to 31. Fully random words
      // would almost never hit the valid codes, leaving those branches untested.
      if ((rng() & 7) == 0) v = static_cast<int32_t>(rng() % 32);  // small enumerations
      std::memcpy(words + i, &v, 4);
    }
    // Random bits rarely form infinities, zero or the smallest denormal, so about half the rounds
    // insert such a rate directly.
    if (rng() & 1) s.frame_rate = rates[rng() % 9];
    // Runs after the rate is final and only in about half the rounds, so the converter meets both
    // normalised and raw rates.
    if (rng() & 1) api_normalise_frame_rate(&s);
    EncoderParams p;
    std::memset(&p, 0, sizeof p);
    api_convert_settings(&s, &p);
    // Holds even for a reordering delay of 0 or kMin, where subtracting one would go negative or
    // overflow.
    ASSERT_GE(p.BFramesCount, 0);
    // Codes outside 0 to 2 must fall back to 0 and not pass through.
    ASSERT_TRUE(p.InterlaceMode >= 0 && p.InterlaceMode <= 2);
    ASSERT_EQ(p.AnnexB, 1);
  }
}
