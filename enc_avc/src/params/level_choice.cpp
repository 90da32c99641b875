/*
 * Measures a stream's frame size, macroblock rate, reference memory, bit rate, buffer and search
 * range against the rows of LevelLimitTable. set_select_level drives the rest: it asks
 * set_choose_level for the level the stream needs and calls set_fit_to_level when the configured
 * one is lower. Parameters are changed in place, but Level itself is never written.
 */
#include "params/level_choice.h"

#include "common/profile_ids.h"
#include "common/level_limits.h"

namespace {


bool field_coding(const EncoderParams* p) { return p->InterlaceMode != 0 || p->FrameMBsMode != 0; }

// Values below 1 count as 1, which keeps the division in macroblock_rate defined.
int64_t units_in_tick(const EncoderParams* p) { return p->NumUnitsInTick < 1 ? 1 : p->NumUnitsInTick; }

int64_t macroblock_rate(const EncoderParams* p, int64_t fs) {
  return static_cast<int64_t>(p->TimeScale) * fs / units_in_tick(p);
}

int32_t clamp_refs(int32_t v) { return v < 0 ? 0 : (v > 16 ? 16 : v); }

int32_t to_i32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// Levels compared in tenths, level 1b counting as 1.05.
int32_t level_key(int32_t level_idc) { return level_idc == 16 ? 21 : 2 * level_idc; }

}  // namespace

int32_t set_cpb_br_factor(const EncoderParams* p, int32_t profile_idc) {
  const int i = set_profile_index(profile_idc);
  if (i < 0) return 0;
  return p->UseNalHRD != 0 ? CpbBrFactorTable[i].nal_factor : CpbBrFactorTable[i].vcl_factor;
}

// For 1280x720 the width gives 80 macroblocks. Frame coding gives 45 rows, 3600 in all; field
// coding rounds 720 up to 736, 46 rows, 3680 in all.
int32_t set_frame_size_mbs(const EncoderParams* p, const FrameInfo* f) {
  const int64_t w = (static_cast<int64_t>(f->Width) + 15) / 16;
  const int64_t align = field_coding(p) ? 32 : 16;
  const int64_t h = (static_cast<int64_t>(f->Height) + align - 1) / align * align / 16;
  return to_i32(w * h);
}

int32_t set_choose_level(const EncoderParams* p, const FrameInfo* f) {
  const int64_t factor = set_cpb_br_factor(p, p->Profile);
  if (factor == 0) return 51;
  const int64_t fs = set_frame_size_mbs(p, f);
  const int64_t mbps = macroblock_rate(p, fs);
  const int64_t dpb = clamp_refs(p->NumRefFrames + p->PyramidCoding) * fs * 384;
  const bool rate_limited = p->RCMode != 0;
  const int64_t rate = p->HssRate > p->AvgBitrate ? p->HssRate : p->AvgBitrate;
  for (int i = 0; i < kLevelLimitRows; ++i) {
    const LevelLimits& l = LevelLimitTable[i];
    if (l.max_fs < fs || l.max_mbps < mbps || l.max_dpb < dpb) continue;
    if (l.max_cpb * factor < p->CpbSize) continue;
    // The bit rate counts only under rate control, while the buffer size above is tested in every
    // mode.
    if (rate_limited && l.max_br * factor < rate) continue;
    if (l.max_vmv < p->SearchRange) continue;
    int32_t level = l.level_idc;
    if (field_coding(p) && level_key(level) < level_key(21)) level = 21;
    return level;
  }
  return 51;
}

int32_t set_fit_to_level(EncoderParams* p, const FrameInfo* f) {
  const int row = set_find_level_row(p->Level);
  const int64_t factor = set_cpb_br_factor(p, p->Profile);
  if (row < 0 || factor == 0) return -3;
  const LevelLimits& l = LevelLimitTable[row];
  const int64_t fs = set_frame_size_mbs(p, f);
  if (fs > l.max_fs) return -3;
  if (l.max_mbps < macroblock_rate(p, fs)) {
    const int64_t need = static_cast<int64_t>(p->TimeScale) * fs;
    // Rounds up so that the lowered rate stays within the limit: a need of 1000 against 300 gives
    // 4 units, where 3 would still exceed it.
    const int64_t units = (need + l.max_mbps - 1) / l.max_mbps;
    if (units < 1) return -3;
    p->NumUnitsInTick = to_i32(units);
  }
  if (l.max_dpb < clamp_refs(p->PyramidCoding + p->NumRefFrames) * fs * 384) {
    // PyramidCoding takes its share of the frames first: room for 4 with PyramidCoding 1 leaves 3
    // references.
    const int64_t refs = l.max_dpb / (fs * 384) - p->PyramidCoding;
    // One reference unless every picture is intra (period 1), and one more with B-frames.
    const int64_t need = (p->BFramesCount > 0 ? 1 : 0) + (p->MaxIntraPeriod != 1 ? 1 : 0);
    if (refs < need) return -3;
    p->NumRefFrames = to_i32(refs);
  }
  if (p->RCMode != 0) {
    const int32_t max_br = to_i32(l.max_br * factor);
    const int32_t max_cpb = to_i32(l.max_cpb * factor);
    if (p->AvgBitrate > max_br) p->AvgBitrate = max_br;
    if (p->HssRate > max_br) p->HssRate = max_br;
    if (p->CpbSize > max_cpb) p->CpbSize = max_cpb;
  }
  if (p->SearchRange > l.max_vmv) p->SearchRange = l.max_vmv;
  // Field coding needs level 2.1; a progressive stream coded with field macroblocks
  // (FrameMBsMode) is field coding too.
  if (level_key(p->Level) < level_key(21) && field_coding(p)) {
    // The frame size above used the field rounding, so switching to frame coding cannot make it
    // larger.
    p->InterlaceMode = 0;
    p->FrameMBsMode = 0;
  }
  return 1;
}

int32_t set_select_level(EncoderParams* p, const FrameInfo* f) {
  if (set_profile_index(p->Profile) < 0) return -3;
  const int32_t chosen = set_choose_level(p, f);
  int32_t result = 0;
  // Level 100 means automatic, so there is no configured limit to fit to.
  if (p->Level != 100 && level_key(p->Level) < level_key(chosen)) {
    const int32_t r = set_fit_to_level(p, f);
    if (r < 0) return r;
    result = 1;
  }
  // With an automatic level the chosen one decides; otherwise the configured one does, even after
  // fitting.
  const bool high_level =
      p->Level == 100 ? (chosen >= 42 && chosen <= 99) : p->Level >= 42;
  if (p->Profile != kProfileBaseline && field_coding(p) && high_level) {
    // Levels from 4.2 on require frame_mbs_only_flag 1.
    p->InterlaceMode = 0;
    p->FrameMBsMode = 0;
    return 1;
  }
  return result;
}
