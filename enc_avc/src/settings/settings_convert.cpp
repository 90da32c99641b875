/*
 * Translates the host's settings record into the engine's parameter record in one pass of
 * assignments. Small switch helpers renumber the enumerations and give every unlisted value a
 * defined result, so a bad host value never stops the conversion. Sums and products on host values
 * are formed in 64 bits and then saturated to 32. The order matters in two places: the transform
 * choice reads the profile written just before it, and the intra format step comes after all other
 * assignments.
 */
#include "settings/settings_convert.h"

#include <cstring>

#include "common/profile_ids.h"
#include "settings/frame_rate.h"
#include "common/rounding.h"

namespace {

// Any non-zero host value, negative ones included, becomes exactly 1: both 2 and -1 give 1. Fields
// assigned without this helper carry the host's number through unchanged.
int32_t flag(int32_t v) { return v != 0 ? 1 : 0; }

int32_t profile_idc(int32_t profile_id) {
  switch (profile_id) {
    case 1: return kProfileMain;
    case 3: return kProfileHigh;
    case 4: return kProfileHigh10;
    case 5: return kProfileHigh422;
    case 6: return kProfileHigh444;
    default: return kProfileBaseline;  // 0, and every value without a profile (2 included)
  }
}

// The results are the chroma_format_idc codes of H.264: 0 monochrome, 1 for 4:2:0, 2 for 4:2:2, 3
// for 4:4:4. Host values 0, 2 and anything unknown fall back to 4:2:0.
int32_t chroma_format_idc(int32_t chroma_format) {
  switch (chroma_format) {
    case 1: return 0;
    case 3: return 2;
    case 4: return 3;
    default: return 1;
  }
}

// The two numberings cross: host 2 becomes 1 while host 0 becomes 2, so a value must be mapped
// exactly once. Host 1 and unknown values end as constant QP.
int32_t rate_control_mode(int32_t bit_rate_mode) {
  switch (bit_rate_mode) {
    case 2: return 1;  // VBR
    case 0: return 2;  // CBR
    case 3: return 3;
    default: return 0;  // constant QP
  }
}

// A zero rd_optimization wins over the fast flag, and 2 passes through whatever the flag says. Any
// other value, normally 1, lets the flag choose between 1 (fast) and 3.
int32_t rdo_mode(int32_t rd_optimization, int32_t fast_rd_optimization) {
  if (rd_optimization == 0) return 0;
  if (rd_optimization == 2) return 2;
  return fast_rd_optimization != 0 ? 1 : 3;
}

// Fields counted for t frames under the pulldown pattern.
int32_t pulldown_fields(int32_t pulldown, int32_t t) {
  // Division truncates toward zero and the remainder keeps the sign, so negative offsets mirror
  // positive ones: with pattern 1, t = 3 gives 5 + 2 = 7 and t = -3 gives -7.
  const int64_t half = t / 2;
  const int64_t odd = t % 2;  // remainder of the signed value
  int64_t fields;
  switch (pulldown) {
    // Two frames span five fields, and an odd last frame adds two fields in pattern 1 or three in
    // pattern 2. For t = 5 that is 2 * 5 + 2 = 12 against 13. Patterns 4 and 5 are the same two
    // cadences doubled, 24 and 26.
    case 1: fields = half * 5 + odd * 2; break;
    case 2: fields = half * 5 + odd * 3; break;
    case 4: fields = half * 10 + odd * 4; break;
    case 5: fields = half * 10 + odd * 6; break;
    case 7: fields = int64_t{4} * t; break;
    case 8: fields = int64_t{6} * t; break;
    default: fields = int64_t{2} * t; break;
  }
  // The 64-bit sum can leave the int32 range: pattern 8 with t = 1000000000 gives 6000000000,
  // which is limited to 2147483647.
  return rnd_sat_i32(fields);
}

}  // namespace

void api_convert_settings(const EncoderSettings* s, EncoderParams* p) {
  if (s == nullptr || p == nullptr) return;
  p->Profile = profile_idc(s->profile_id);
  p->Level = s->level_id == 0 ? 100 : s->level_id;
  p->ChromaFormat = chroma_format_idc(s->chroma_format);
  p->EntropyMode = s->entropy_coding_mode;
  // Uses the engine profile stored above, not the host's profile_id. The numeric comparison needs
  // Baseline and Main to lie below kProfileHigh and the High variants at or above it.
  p->TransformType = p->Profile >= kProfileHigh ? 1 : 0;
  p->LosslessCompression = 0;
  p->BitDepthLuma = s->bit_depth_luma;
  p->BitDepthChroma = s->bit_depth_chroma;
  p->InterlaceMode = (s->interlace_mode >= 0 && s->interlace_mode <= 2) ? s->interlace_mode : 0;
  p->TopFieldFirst = s->field_order == 0 ? 1 : 0;
  p->SliceMode = 0;
  p->SliceArgument = s->slice_arg;
  p->MaxIntraPeriod = s->idr_interval;
  p->MinIntraPeriod = s->min_idr_interval;
  // A delay of 3 means two B frames between references; 1, 0 and negative values mean none.
  // Testing for a positive value first also keeps the subtraction from overflowing.
  p->BFramesCount = s->reordering_delay > 0 ? s->reordering_delay - 1 : 0;
  p->BFramesReference = s->b_slice_reference;
  p->PyramidCoding = s->b_slice_pyramid;
  p->EnableSCD = flag(s->vcsd_mode);
  p->AdaptiveB = flag(s->adaptive_b_frames);
  p->IDRPeriod = s->idr_frequency;
  p->FixedIPosition = s->fixed_i_position;
  p->IsolatedGops = s->isolated_gops;
  p->RCMode = rate_control_mode(s->bit_rate_mode);
  p->QuantI = s->quant_pI;
  p->QuantP = s->quant_pP;
  p->QuantB = s->quant_pB;
  p->QuantMin = s->min_quant;
  p->QuantMax = s->max_quant;
  p->CbOffset = s->cb_offset;
  p->CrOffset = s->cr_offset;
  p->AvgBitrate = s->bit_rate;
  p->HssRate = s->max_bit_rate;

  // The public fullness is the complement of the engine's in percent and in bits.
  const int64_t size = s->bit_rate_buffer_size;
  // With units 0 the size is multiplied by 8 and the fullness is a percentage: size 1000 and
  // fullness 70 give 8000 and 30. With units 1 both are plain amounts: size 1000 and fullness 700
  // give 1000 and 300. Units 2 already match the engine and are copied.
  switch (s->vbv_buffer_units) {
    case 0:
      p->CpbSize = rnd_sat_i32(size * 8);
      p->CpbFullness = rnd_sat_i32(100 - int64_t{s->vbv_buffer_fullness});
      p->CpbFullnessTarget = rnd_sat_i32(100 - int64_t{s->vbv_buffer_fullness_trg});
      break;
    case 1:
      p->CpbSize = s->bit_rate_buffer_size;
      p->CpbFullness = rnd_sat_i32(size - s->vbv_buffer_fullness);
      p->CpbFullnessTarget = rnd_sat_i32(size - s->vbv_buffer_fullness_trg);
      break;
    case 2:
      p->CpbSize = s->bit_rate_buffer_size;
      p->CpbFullness = s->vbv_buffer_fullness;
      p->CpbFullnessTarget = s->vbv_buffer_fullness_trg;
      break;
    // Unknown units leave CpbSize and both fullness values as they were in p, although
    // CpbFullnessUnits still receives the unknown number.
    default: break;
  }
  p->UseNalHRD = flag(s->hrd_maintain);
  p->UseVclHRD = flag(s->hrd_maintain);
  p->MaxPictureBits = s->max_picture_bits;
  p->CpbFullnessUnits = s->vbv_buffer_units;
  p->CpbRemovalDelay = s->cpb_removal_delay;
  // The byte count comes from the destination, so the host's array must be at least as long and
  // have the same element type. The other memcpy calls here rely on the same match.
  std::memcpy(p->FixedPictureBits, s->fixed_picture_bits, sizeof p->FixedPictureBits);
  p->MaskingStrengthLuma = s->masking_strength_luma;
  p->MaskingStrengthContr = s->masking_strength_contrast;
  p->MaskingStrengthCplx = s->masking_strength_complexity;
  std::memcpy(p->MaskingStrengthExtra, s->masking_strength_extra, sizeof p->MaskingStrengthExtra);

  // Multipass is set up by Init, never by the settings.
  p->Pass = 0;
  // Clears the entire name array. Together with the null pointers this drops any multipass setup
  // already in p, so that setup has to follow the conversion.
  std::memset(p->StatFile, 0, sizeof p->StatFile);
  p->HostStatsData = nullptr;
  p->HostStatsSize = 0;
  p->HostStatsRecord = nullptr;
  p->HostStatsRecordLength = nullptr;

  p->EnableME = 1;
  p->SubPelMode = s->me_subpel_mode;
  p->SubBlockMode = s->inter_search_shape == 1 ? 1 : 0;
  p->WeightedPred = flag(s->me_weighted_p_mode);
  p->WeightedBiPred = 0;
  p->NumRefFrames = s->num_reference_frames;
  p->SearchRange = s->search_range;
  p->OutOfPicMVs = flag(s->allow_out_of_pic_mvs);
  p->ConstrainedME = flag(s->constrained_me);
  p->MaxL0Active = rnd_sat_i32(int64_t{s->max_l0_active} - 1);  // 0 (automatic) becomes -1
  p->MaxL1Active = rnd_sat_i32(int64_t{s->max_l1_active} - 1);
  p->EnableIntra_16x16 = flag(s->enable_intra_16x16);
  p->EnableIntra_8x8 = flag(s->enable_intra_8x8);
  p->EnableIntra_4x4 = flag(s->enable_intra_4x4);
  p->EnableIntra_PCM = flag(s->enable_intra_pcm);
  p->EnableInter_16x16 = flag(s->enable_inter_16x16);
  p->EnableInter_8x8 = flag(s->enable_inter_8x8);
  p->EnableInter_4x4 = flag(s->enable_inter_4x4);
  p->EnableInter_PCM = flag(s->enable_inter_pcm);
  // The sense is inverted, as in H.264's disable_deblocking_filter_idc, where 1 switches the
  // filter off.
  p->DeblockMode = s->use_deblocking_filter == 0 ? 1 : 0;
  p->AlphaC0Offset = s->deblocking_alphaC0_offset;
  p->BetaOffset = s->deblocking_beta_offset;
  p->AdaptiveStrength = s->deblocking_adaptive;
  // The Class 50 video type forces the matrix on regardless of the host's choice. Otherwise only
  // exactly 1 enables it; unlike with flag(), a 2 gives 0.
  p->UseScalingMatrix = (s->video_type == kVideoTypeIntraClass50 || s->use_scaling_matrix == 1) ? 1 : 0;
  p->UseOffsetsMatrix = 0;
  std::memcpy(p->ScalingListFlags, s->scaling_list_flags, sizeof p->ScalingListFlags);
  std::memcpy(p->ScalingLists, s->scaling_lists, sizeof p->ScalingLists);
  p->RDOMode = rdo_mode(s->rd_optimization, s->fast_rd_optimization);
  p->FastIntraDecision = s->enable_fast_intra_decisions;
  p->FastInterDecision = s->enable_fast_inter_decisions;
  p->FastMRME = s->fast_multi_ref_me;
  p->FastSBME = s->fast_sub_block_me;
  p->HadamardTransform = s->use_hadamard_transform;
  p->QuantOptimization = s->quant_optimization;
  p->GrainOptimization = s->grain_optimization;
  p->FGOStrength = s->grain_strength;
  p->VUIFlags = s->vui_flags;
  p->SAR_IDC = s->video_type == kVideoTypeIntraClass100 ? 1 : 300;
  p->PAR_Width = s->pic_ar_x;
  p->PAR_Height = s->pic_ar_y;
  p->SAR_Width = s->sar_width;
  p->SAR_Height = s->sar_height;
  p->TimeScale = s->time_scale;
  p->NumUnitsInTick = s->num_units_in_tick;
  p->FixedFrameRate = s->fixed_frame_rate_flag;
  p->TickDoubling = s->tick_doubling;
  p->VideoFormat = api_default_video_format(s->video_format, s->frame_rate, s->def_vertical_size);
  p->VideoFullRange = flag(s->video_full_range);
  p->DenoiseStrengthY = s->denoise_strength_luma;
  p->DenoiseStrengthC = s->denoise_strength_chroma;
  p->BlackLevel = s->black_level;
  p->AuxFormatIdc = s->aux_format_idc;
  p->BitDepthAux = s->bit_depth_aux;
  p->AlphaIncrFlag = s->alpha_incr_flag;
  p->AlphaOpaqueValue = s->alpha_opaque_value;
  p->AlphaTransparentValue = s->alpha_transparent_value;
  p->AnnexB = 1;
  p->WriteAUD = flag(s->write_au_delimiters);
  p->WriteEOS = flag(s->write_seq_end_code);
  p->WriteTS = flag(s->write_timestamps);
  p->WriteSingleSEI = flag(s->write_single_sei);
  p->WriteSPS = flag(s->write_sps);
  p->WritePPS = flag(s->write_pps);
  p->Log2MaxPOC = s->log2_max_poc;
  p->Log2MaxFrameNum = s->log2_max_frame_num;
  p->PocType = s->pic_order_cnt_type;
  p->PicOrderPresent = flag(s->pic_order_present_flag);
  p->StreamType = s->stream_type;
  p->FrameMBsMode = s->frame_mbs_mode;
  // Two fields per frame, ignoring pulldown, whereas the next value follows the pattern: an offset
  // of 5 with pulldown 1 gives 10 here and 12 there.
  p->PicNumOffset = rnd_sat_i32(int64_t{2} * s->timestamp_offset);
  p->TimestampFieldOffset = pulldown_fields(s->video_pulldown_flag, s->timestamp_offset);
  p->VideoPulldown = s->video_pulldown_flag;
  p->VideoType = s->video_type;
  p->DropFrameTimecode = s->drop_frame_timecode;
  p->CpuOpt = s->cpu_opt;
  p->NumThreads = s->num_threads;
  p->LiveMode = flag(s->live_mode);
  p->Buffering = s->buffering;
  p->EncodingBuffering = s->encoding_buffering;
  p->CalcQuality = s->calc_quality;
  p->PrintProgress = 0;
  p->PictureThread = s->picture_thread;
  p->BitRateScale = s->bit_rate_scale;
  p->CpbSizeScale = s->cpb_size_scale;
  p->AIRMode = s->air_mode;
  p->ConstrainedIntraPred = s->constrained_intra_pred;
  // Called after all assignments above, so nothing here overwrites what it stores in p.
  api_avc_intra_format_index(s, p);  // video types 18 and 19 only
}
