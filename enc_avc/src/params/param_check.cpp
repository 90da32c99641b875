#include "params/param_check.h"
#include "params/param_check_steps.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "common/profile_ids.h"
#include "params/level_choice.h"
#include "common/level_limits.h"
#include "params/param_storage.h"
#include "bitstream/sps_writer.h"

namespace {

constexpr int kLevel51Row = kLevelLimitRows - 1;

bool valid_level(int32_t l) {
  static const int32_t kLevels[] = {10, 16, 11, 12, 13, 20, 21, 22, 30,
                                    31, 32, 40, 41, 42, 50, 51, 100};
  for (int32_t v : kLevels)
    if (v == l) return true;
  return false;
}

bool hrd_on(const EncoderParams* p) { return p->UseNalHRD != 0 || p->UseVclHRD != 0; }

int32_t rows_of(const EncoderParams* p, const FrameInfo* f) {
  const int64_t align = (p->InterlaceMode != 0 || p->FrameMBsMode != 0) ? 32 : 16;
  const int64_t w = (static_cast<int64_t>(f->Width) + 15) / 16 * 16;
  const int64_t h = (static_cast<int64_t>(f->Height) + align - 1) / align * align;
  if (w < 1 || h < 1) return 0x100000;
  const int64_t rows = h / (p->InterlaceMode != 0 ? 32 : 16);
  return rows < 1 ? 1 : static_cast<int32_t>(rows);
}

}  // namespace

// The frame rate is used as a divisor below; it must be at least one tick and at most 172
// frames per second before the first rule reads it.
void chk_frame_rate_bounds(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  r.clamp(p->NumUnitsInTick, 1, INT32_MAX);
  r.clamp(p->TimeScale, 1, 172 * static_cast<int64_t>(p->NumUnitsInTick));
}

// 1-2. Profile rules, then the level: a level outside the list becomes automatic (100).
void chk_profile_and_level(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if (set_apply_profile_rules(p) != 0) r.changed = true;
  if (!valid_level(p->Level)) r.set(p->Level, 100);
}

// 3-4. Chroma format, entropy, transform, interlace, video type.
void chk_formats(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if (p->Profile < kProfileHigh) r.clamp(p->ChromaFormat, 1, 1);
  else if (p->Profile <= kProfileHigh422) r.clamp(p->ChromaFormat, 0, 2);
  else r.clamp(p->ChromaFormat, 0, 3);
  r.clamp(p->EntropyMode, 0, 1);
  r.clamp(p->TransformType, 0, p->Profile < kProfileHigh ? 0 : 2);
  r.clamp(p->InterlaceMode, 0, 2);
  if (static_cast<uint32_t>(p->VideoType) > 25) r.set(p->VideoType, 25);
}

// 5. Field macroblocks. The two steps count as a change only by their net effect: with field
// coding at a level from 4.2 on the first sets the value that the second takes back, and
// counting both would report a change on every pass.
void chk_field_macroblocks(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  int32_t frame_mbs = p->FrameMBsMode;
  if (p->InterlaceMode != 0 && frame_mbs == 0) frame_mbs = 1;
  if (p->Level >= 42 && p->Level != 100 && p->Profile >= kProfileMain && frame_mbs == 1) frame_mbs = 0;
  r.set(p->FrameMBsMode, frame_mbs);
}

// 6. Slices.
void chk_slices(EncoderParams* p, FrameInfo* f, CheckRules& r) {
  r.set(p->SliceMode, 0);
  r.clamp(p->SliceArgument, 0, rows_of(p, f));
}

// 7. GOP.
void chk_gop(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  r.clamp(p->MaxIntraPeriod, 0, 300);
  const int32_t g = p->MaxIntraPeriod != 0 ? p->MaxIntraPeriod : 301;
  r.clamp(p->MinIntraPeriod, 1, g);
  r.clamp(p->BFramesCount, 0, g - 1 < 3 ? g - 1 : 3);
  r.clamp(p->BFramesReference, 0, 1);
  if (p->BFramesCount == 0) r.set(p->BFramesReference, 0);
  if (p->BFramesCount < 3) r.set(p->PyramidCoding, 0);
  if (p->InterlaceMode != 0) r.set(p->BFramesReference, 0);
  if (p->BFramesReference == 0) r.set(p->PyramidCoding, 0);
  if (p->MaxIntraPeriod == 1) r.set(p->EnableSCD, 0);
  if (p->IDRPeriod < 0) r.set(p->IDRPeriod, 0);
  r.clamp(p->FixedIPosition, 0, 1);
  r.clamp(p->IsolatedGops, 0, 1);
}

// 8. Picture order and frame number lengths.
void chk_order_lengths(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  int32_t k = 4;
  while (k < 16 && (int64_t{1} << k) / 2 < 2 * static_cast<int64_t>(p->BFramesCount) + 2) ++k;
  r.clamp(p->Log2MaxPOC, k, 16);
  const int64_t span =
      p->IDRPeriod < 1 ? 65535 : static_cast<int64_t>(p->IDRPeriod) * p->MaxIntraPeriod;
  int32_t k2 = 4;
  while (k2 < 16 && (int64_t{1} << k2) < span) ++k2;
  r.clamp(p->Log2MaxFrameNum, k2, 16);
}

// 9. Picture order count type.
void chk_poc_type(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if (p->PocType != 0 && p->PocType != 2) r.set(p->PocType, p->VideoType == 16 ? 2 : 0);
  if (p->BFramesCount > 0 && p->PocType == 2) r.set(p->PocType, 0);
}

// 10. Rate control.
void chk_rate_control(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  const bool lossless = p->LosslessCompression != 0;
  const int32_t qmax = lossless ? 0 : 51;
  // QuantMin at most QuantMax, then QuantMax at least QuantMin; both stay within the QP range
  // also when the incoming QuantMax is outside it.
  r.clamp(p->QuantMin, 0, std::clamp<int32_t>(p->QuantMax, 0, 51));
  r.clamp(p->QuantMax, p->QuantMin, 51);
  r.clamp(p->Pass, 0, (p->RCMode < 1 || p->RCMode == 3) ? 0 : 2);
  r.clamp(p->RCMode, 0, lossless ? 0 : 3);
  // A rate-control mode that was just repaired (out of range, or lossless) bounds the pass as
  // well; otherwise the next pass would change it and the record would never be stable.
  r.clamp(p->Pass, 0, (p->RCMode < 1 || p->RCMode == 3) ? 0 : 2);
  if (p->Pass != 2) {
    r.set(p->StatsFirstRecord, 0);
    r.set(p->StatsRecordCount, 0);
  } else {
    r.clamp(p->StatsFirstRecord, 0, INT32_MAX);
    r.clamp(p->StatsRecordCount, 0, INT32_MAX);
  }
  for (int32_t* q : {&p->QuantI, &p->QuantP, &p->QuantB, &p->QuantBR}) r.clamp(*q, 0, qmax);
  r.clamp(p->CbOffset, -12, 12);
  r.clamp(p->CrOffset, -12, 12);
  r.clamp(p->UseNalHRD, 0, p->RCMode >= 1 ? 1 : 0);
  r.clamp(p->UseVclHRD, 0, p->RCMode >= 1 ? 1 : 0);
  r.clamp(p->CpbFullnessUnits, 0, 2);
}

// 11. Adaptive quantisation strengths.
void chk_aq_strengths(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  r.clamp(p->MaskingStrengthLuma, -100, 100);
  r.clamp(p->MaskingStrengthContr, -100, 100);
  r.clamp(p->MaskingStrengthCplx, -100, 100);
  for (int32_t& m : p->MaskingStrengthExtra) r.clamp(m, -100, 100);
}

// 12. HRD bit rates, bounded by level 5.1 scaled by the profile's factor.
void chk_hrd_rates(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  const int64_t factor = set_cpb_br_factor(p, p->Profile);
  const int64_t rmax = LevelLimitTable[kLevel51Row].max_br * factor;
  const int64_t rmin = p->RCMode >= 1 ? 1024 : 0;
  if (p->RCMode != 0 && hrd_on(p)) {
    r.clamp(p->AvgBitrate, rmin, rmax);
    r.clamp(p->HssRate, p->AvgBitrate, rmax);
  }
}

// 13. Constant bit rate needs the NAL HRD; not for the intra-only classes, which switch the
// HRD off at the end (switching it on here would repeat on every pass).
void chk_cbr_nal_hrd(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  const bool intra_class = is_intra_class(p->VideoType);
  if (p->RCMode == 2 && p->UseNalHRD == 0 && !intra_class) r.set(p->UseNalHRD, 1);
}

// 14. Buffer size: at least four frames' bits, with a tolerance of 1/32.
void chk_buffer_size(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  const int64_t factor = set_cpb_br_factor(p, p->Profile);
  const int64_t cmax = LevelLimitTable[kLevel51Row].max_cpb * factor;
  if (p->RCMode != 0 && hrd_on(p)) {
    auto frame_bits = [p] {
      const int64_t rate = p->HssRate > p->AvgBitrate ? p->HssRate : p->AvgBitrate;
      return rate * p->NumUnitsInTick / p->TimeScale;
    };
    int64_t b = frame_bits();
    if (4 * b > cmax) {
      const int64_t lim = (cmax / 4) * p->TimeScale / p->NumUnitsInTick;
      r.at_most(p->AvgBitrate, lim);
      r.at_most(p->HssRate, lim);
      // The lowered rates still ask for four frames in the buffer (at most cmax now); left at
      // 0, the next pass would raise the buffer and the record would never be stable.
      b = frame_bits();
    }
    int64_t cmin = 4 * b;
    if (4 * b - p->CpbSize < (4 * b) / 32) cmin = 0;
    r.clamp(p->CpbSize, cmin, cmax);
  }
}

// 15. Timing SEI with the HRD, and quantisation to the HRD scales.
void chk_hrd_scales(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  r.clamp(p->BitRateScale, 0, 15);
  r.clamp(p->CpbSizeScale, 0, 15);
  if (hrd_on(p)) {
    const bool vui_selects = (p->VUIFlags & 1) != 0;
    const bool no_hrd_bits = (p->VUIFlags & 0x180) == 0;
    if (!(vui_selects && no_hrd_bits)) {
      r.set(p->SeiMessages, p->SeiMessages | 2);
      if (p->LiveMode == 0) r.set(p->SeiMessages, p->SeiMessages | 1);
    }
    const int32_t rate = p->RCMode == 2 ? p->AvgBitrate : p->HssRate;
    const int32_t s = p->BitRateScale != 0 ? p->BitRateScale : sps_find_hrd_scale(rate, 32, 6);
    const int32_t c = p->CpbSizeScale != 0 ? p->CpbSizeScale : sps_find_hrd_scale(p->CpbSize, 32, 4);
    const int64_t rq = static_cast<int64_t>(std::max<int32_t>(rate >> (s + 6), 1)) << (s + 6);
    const int64_t cq = static_cast<int64_t>(std::max<int32_t>(p->CpbSize >> (c + 4), 1)) << (c + 4);
    if (rate != rq || p->CpbSize != cq) {
      r.set(p->HssRate, rq);
      r.set(p->CpbSize, cq);
      r.at_most(p->AvgBitrate, rq);
      if (p->RCMode == 2) r.set(p->AvgBitrate, rq);
    }
  }
}

// 16. Constant bit rate: the peak rate is the average rate.
void chk_cbr_peak_rate(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if (p->RCMode == 2) r.set(p->HssRate, p->AvgBitrate);
}

// 17. Initial and target buffer fullness.
void chk_buffer_fullness(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if (p->RCMode != 0 && hrd_on(p)) {
    int64_t limit = 100;
    if (p->CpbFullnessUnits == 1) limit = p->CpbSize;
    if (p->CpbFullnessUnits == 2) {
      const int64_t rate = p->HssRate < 1 ? 1 : p->HssRate;
      limit = (static_cast<int64_t>(p->CpbSize) * 90000 + rate / 2) / rate;
    }
    if (p->CpbFullness < 1) r.set(p->CpbFullness, 1);
    else r.at_most(p->CpbFullness, limit);
    if (p->CpbFullnessTarget < 0) r.set(p->CpbFullnessTarget, 0);
    else r.at_most(p->CpbFullnessTarget, limit);
  }
}

// 18. Picture size bound: at least 5/4 of the average picture (or slice).
void chk_picture_bits(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if (p->MaxPictureBits < 0) r.set(p->MaxPictureBits, 0);
  if (p->MaxPictureBits > 0) {
    int64_t avg = static_cast<int64_t>(p->AvgBitrate) * p->NumUnitsInTick / p->TimeScale;
    if (p->InterlaceMode == 1) avg /= 2;
    if (p->SliceArgument > 1) avg /= p->SliceArgument;
    const int64_t floor_bits = avg * 5 / 4;
    if (p->MaxPictureBits < floor_bits) r.set(p->MaxPictureBits, floor_bits);
  }
}

// 19. Fixed picture sizes fit the buffer.
void chk_fixed_picture_bits(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  for (int32_t& b : p->FixedPictureBits) r.clamp(b, 0, p->CpbSize);
}

// 20. Messages always available; not counted as changes.
void chk_always_messages(EncoderParams* p, FrameInfo* /*f*/, CheckRules& /*r*/) {
  if (p->VideoType == 6 || p->VideoType == 7 || p->VideoType == 64) p->SeiMessages |= 0x24;
  p->SeiMessages |= 0x30;
}

// 21-23. Motion search and references.
void chk_motion_search(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  {
    int32_t lo = 0, hi = 0;
    if (p->MaxIntraPeriod != 1) {
      hi = 16;
      if (p->PyramidCoding != 0) lo = p->BFramesCount / 2 + 2;
      else if (p->BFramesReference != 0) lo = p->BFramesCount + 1;
      else lo = (p->BFramesCount != 0 ? 1 : 0) + 1;
    }
    r.clamp(p->SubPelMode, 0, 2);
    r.clamp(p->SubBlockMode, 0, 1);
    r.clamp(p->WeightedPred, 0, 1);
    r.set(p->WeightedBiPred, 0);
    r.clamp(p->NumRefFrames, lo, hi);
    r.clamp(p->SearchRange, 0, 511);
  }
  if (p->SearchRange < 1) r.set(p->EnableME, 0);
  if (p->EnableME == 0) {
    r.set(p->SubPelMode, 0);
    r.set(p->SubBlockMode, 0);
  }
  if (p->MaxL0Active > p->MaxL1Active) r.set(p->MaxL1Active, p->MaxL0Active);
}

// 24. Transform and partitions.
void chk_partitions(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if (p->TransformType == 0) {
    r.set(p->EnableIntra_8x8, 0);
    r.set(p->EnableInter_8x8, 0);
  }
  if (p->TransformType == 2) {
    r.set(p->EnableIntra_16x16, 0);
    r.set(p->EnableInter_16x16, 0);
    r.set(p->EnableIntra_4x4, 0);
    r.set(p->EnableInter_4x4, 0);
  }
  if (p->EnableIntra_16x16 == 0 && p->EnableIntra_8x8 == 0 && p->EnableIntra_4x4 == 0) {
    if (p->TransformType == 2) r.set(p->EnableIntra_8x8, 1);
    else r.set(p->EnableIntra_16x16, 1);
  }
}

// 25-26. No weighted prediction with field/frame adaptive macroblocks; deblocking mode and
// offsets in their ranges.
void chk_weighting_deblocking(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if (p->WeightedPred != 0 && p->InterlaceMode == 2) r.set(p->WeightedPred, 0);
  r.clamp(p->DeblockMode, 0, 2);
  r.clamp(p->AlphaC0Offset, -6, 6);
  r.clamp(p->BetaOffset, -6, 6);
}

// 27. Scaling lists: only from profile 100 on. Each list flag is one bit. A first entry 0
// selects the default list; any other entry below 4 becomes 4: an entry 0 after the first
// position would end the list for a decoder, and below 4 the quantisation multipliers
// 16 x M / w leave their 16 bits (0 would divide by zero).
void chk_scaling_lists(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if (p->Profile < kProfileHigh && p->UseScalingMatrix != 0) {
    if (p->ScalingMatrixFile[0] != '\0') {
      std::memset(p->ScalingMatrixFile, 0, sizeof(p->ScalingMatrixFile));
      r.changed = true;
    }
    r.set(p->UseScalingMatrix, 0);
  }
  for (int32_t& flag : p->ScalingListFlags) r.clamp(flag, 0, 1);
  for (int list = 0; list < 8; ++list) {
    const int first = list < 6 ? 16 * list : 96 + 64 * (list - 6);
    const int n = list < 6 ? 16 : 64;
    if (p->ScalingLists[first] == 0) continue;
    for (int i = 0; i < n; ++i) {
      if (p->ScalingLists[first + i] < 4) {
        p->ScalingLists[first + i] = 4;
        r.changed = true;
      }
    }
  }
}

// 28. A host-chosen VUI with reference B pictures carries the bitstream restriction (bit 10).
void chk_reorder_restriction(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if ((p->VUIFlags & 1) != 0 && (p->VUIFlags & 0x400) == 0 && p->BFramesReference == 1) {
    r.set(p->VUIFlags, p->VUIFlags | 0x400);
  }
}

// 29. At most 172 frames per second.
void chk_frame_rate_ceiling(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  r.clamp(p->TimeScale, 1, 172 * static_cast<int64_t>(p->NumUnitsInTick));
}

// 30. Aspect ratio and signal type.
void chk_aspect_and_signal(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  r.clamp(p->PAR_Width, -1, 0x100000);
  r.clamp(p->PAR_Height, -1, 0x100000);
  r.clamp(p->SAR_Width, -1, 0x100000);
  r.clamp(p->SAR_Height, -1, 0x100000);
  // aspect_ratio_idc is an 8-bit field; other requests mean "choose".
  if ((p->SAR_IDC < 0 || p->SAR_IDC > 255) && p->SAR_IDC != 300) r.set(p->SAR_IDC, 300);
  r.clamp(p->VideoFormat, 0, 5);
  r.clamp(p->VideoFullRange, 0, 1);
  r.clamp(p->StreamType, 0, 3);
  if (static_cast<uint32_t>(p->VideoPulldown) > 8) r.set(p->VideoPulldown, 8);
  if (p->InterlaceMode == 1) r.set(p->VideoPulldown, 0);
}

// 31. Mode decision.
void chk_mode_decision(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  r.clamp(p->RDOMode, 0, 3);
  for (int32_t* m : {&p->FastIntraDecision, &p->FastInterDecision, &p->FastMRME, &p->FastSBME,
                     &p->HadamardTransform, &p->QuantOptimization, &p->GrainOptimization}) {
    r.clamp(*m, 0, 2);
  }
  r.clamp(p->FGOStrength, 0, 100);
  r.clamp(p->Lambda, 10, 150);
  r.clamp(p->DenoiseStrengthY, 0, 100);
  r.clamp(p->DenoiseStrengthC, 0, 100);
  {
    const int32_t depth = p->BitDepthLuma < 1 ? 1 : (p->BitDepthLuma > 16 ? 16 : p->BitDepthLuma);
    r.clamp(p->BlackLevel, 0, (int64_t{1} << depth) - 1);
  }
}

// 32. Run time.
void chk_run_time(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  r.clamp(p->CalcQuality, 0, 1);
  r.clamp(p->CpuOpt, 0, 6);
  r.clamp(p->PictureThread, 0, 1);
  r.clamp(p->NumThreads, 0, 16);
  r.clamp(p->Buffering, 0, 30);
  r.clamp(p->EncodingBuffering, 0, p->Buffering);
  if (p->AIRMode < 0 || p->AIRMode > 3) r.set(p->AIRMode, 0);
  r.clamp(p->ConstrainedIntraPred, 0, 1);
}

// 34. Intra-only classes.
void chk_intra_class(EncoderParams* p, FrameInfo* f, CheckRules& r) {
  r.set(p->WriteAUD, 1);
  if (p->Pass == 2) r.set(p->Pass, 1);
  if (p->UseNalHRD == 1) r.set(p->UseNalHRD, 0);
  if (p->UseVclHRD == 1) r.set(p->UseVclHRD, 0);
  r.at_most(p->AvcIntraFormat, 9);
  if (p->VideoType == kVideoTypeIntraClass50) {
    r.set(p->Profile, kProfileHigh10);
    r.set(p->ChromaFormat, 1);
    r.set(p->EntropyMode, 1);
  } else {
    r.set(p->Profile, kProfileHigh422);
    r.set(p->ChromaFormat, 2);
    r.set(p->EntropyMode, 0);
  }
  // Ten slices, or one per macroblock row when the picture has fewer rows (the slice rule above
  // would take more back on every pass).
  r.set(p->SliceArgument, std::min<int32_t>(10, rows_of(p, f)));
  r.set(p->Log2MaxFrameNum, 4);
  r.set(p->Log2MaxPOC, 4);
  r.set(p->LiveMode, 0);
  if (p->InterlaceMode == 1) r.set(p->InterlaceMode, 0);
  r.set(p->DeblockMode, 1);
  if (p->EnableIntra_16x16 == 1) r.set(p->EnableIntra_16x16, 0);
  if (p->EnableIntra_4x4 == 1) r.set(p->EnableIntra_4x4, 0);
  // With intra 16x16 and 4x4 off, intra 8x8 is the only intra type left: keep it available
  // (an intra-only stream without any intra type could not be coded).
  if (p->EnableIntra_16x16 == 0 && p->EnableIntra_4x4 == 0 && p->EnableIntra_8x8 == 0) {
    r.set(p->EnableIntra_8x8, 1);
  }
  if (p->EnableIntra_8x8 != 0 && p->TransformType == 0) r.set(p->TransformType, 1);
  r.set(p->IDRPeriod, 1);
  r.set(p->MaxIntraPeriod, 1);
  r.set(p->MinIntraPeriod, 1);
  r.set(p->BitDepthLuma, 10);
  r.set(p->BitDepthChroma, 10);
}

// The alpha (auxiliary) picture: aux_format_idc is 0..3, and the alpha plane is imported and
// coded with 8-bit samples only, so its bit depth is 8, and a sequence whose samples are wider
// has no alpha picture (its coding would write over the primary reconstruction). Runs after the
// intra-class step, which sets the bit depths.
void chk_auxiliary_picture(EncoderParams* p, FrameInfo* /*f*/, CheckRules& r) {
  if (p->AuxFormatIdc < 0) r.set(p->AuxFormatIdc, -1);
  r.at_most(p->AuxFormatIdc, 3);
  if (p->AuxFormatIdc < 1) return;
  if (p->BitDepthLuma > 8 || p->BitDepthChroma > 8) {
    r.set(p->AuxFormatIdc, -1);
    return;
  }
  r.set(p->BitDepthAux, 8);
}

const ParamCheckStep kParamCheckSteps[kParamCheckStepCount] = {
    chk_frame_rate_bounds,
    chk_profile_and_level,
    chk_formats,
    chk_field_macroblocks,
    chk_slices,
    chk_gop,
    chk_order_lengths,
    chk_poc_type,
    chk_rate_control,
    chk_aq_strengths,
    chk_hrd_rates,
    chk_cbr_nal_hrd,
    chk_buffer_size,
    chk_hrd_scales,
    chk_cbr_peak_rate,
    chk_buffer_fullness,
    chk_picture_bits,
    chk_fixed_picture_bits,
    chk_always_messages,
    chk_motion_search,
    chk_partitions,
    chk_weighting_deblocking,
    chk_scaling_lists,
    chk_reorder_restriction,
    chk_frame_rate_ceiling,
    chk_aspect_and_signal,
    chk_mode_decision,
    chk_run_time,
};

namespace {

// One pass of the rules; `r` collects the changes. The intra-only classes skip the level choice
// and set their own format last.
int32_t check_pass(EncoderParams* p, FrameInfo* f, CheckRules& r) {
  for (ParamCheckStep step : kParamCheckSteps) step(p, f, r);
  if (!is_intra_class(p->VideoType)) {
    chk_auxiliary_picture(p, f, r);
    // 33. Level.
    const int32_t level = set_select_level(p, f);
    if (level != 0) return level;
    return r.changed ? 1 : 0;
  }
  chk_intra_class(p, f, r);
  chk_auxiliary_picture(p, f, r);
  return r.changed ? 1 : 0;
}

}  // namespace

int32_t val_check_params(void* /*context*/, EncoderParams* p, FrameInfo* f) {
  if (p == nullptr || f == nullptr) return -2;
  // The factor table and the profile rules know these profiles only.
  if (set_profile_index(p->Profile) < 0) return -3;
  CheckRules r;
  const int32_t result = check_pass(p, f, r);
  if (!is_intra_class(p->VideoType)) {
    if (result != 1) return result;
    // Some rules change what earlier rules read: the level fitting lowers rates and the buffer
    // after they were quantised to the HRD scales, and the level selection may switch field
    // coding off after the slice count and the picture-size bound were derived from it. A
    // second pass applies those rules to the repaired values, so that the result is stable.
    CheckRules again;
    const int32_t second = check_pass(p, f, again);
    return second < 0 ? second : 1;
  }
  // The intra-only classes set their GOP, profile and bit depths last, after the rules that
  // follow from them (no B-frames and no references with an intra period of 1, the profile's
  // chroma and depth limits); a second pass applies those, so that the result is stable.
  CheckRules again;
  check_pass(p, f, again);
  return (r.changed || again.changed) ? 1 : 0;
}

int32_t val_check_params_copy(void* context, const EncoderParams* p, FrameInfo* f) {
  if (p == nullptr || f == nullptr) return -2;
  std::unique_ptr<EncoderParams> copy(new (std::nothrow) EncoderParams);
  if (copy == nullptr) return -1;
  std::memcpy(copy.get(), p, sizeof(EncoderParams));
  return val_check_params(context, copy.get(), f) != 0 ? -3 : 0;
}
