/*
 * Tracks the coded picture buffer as points in time, in seconds, and turns the gaps between them
 * into bits by multiplying with the bit rate. rc_hrd_init derives size, rate and start fullness,
 * and rc_hrd_reset turns the start fullness into the first removal time. After that rc_hrd_update
 * runs once per coded picture in coding order, since each call starts from the final arrival the
 * last one left. The filler or shortfall it finds stays in the model until the next update.
 * Removal delays count from anchor, which an update moves at flagged pictures.
 */
#include "pipeline/hrd_model.h"

#include <cmath>
#include <cstring>

#include "common/level_limits.h"

const int32_t kIntraClassSizes[2][10] = {
    {223232, 271360, 223232, 271360, 223232, 111104, 135168, 111104, 135168, 111104},
    {462848, 559104, 462848, 559104, 462848, 230912, 279040, 230912, 279040, 230912},
};

namespace {

// Double to int64 without undefined behaviour: NaN gives 0, the range is saturated.
int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.0e18) return INT64_C(9000000000000000000);
  if (v <= -9.0e18) return -INT64_C(9000000000000000000);
  return static_cast<int64_t>(v);
}

int32_t to_i32(double v) {
  const int64_t x = to_i64(v);
  if (x > INT32_MAX) return INT32_MAX;
  if (x < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(x);
}

int32_t clamp_fullness(int64_t v, int32_t cpb) {
  if (v < 0) return 0;
  if (v > cpb) return cpb;
  return static_cast<int32_t>(v);
}

int32_t fullness_from_setting(int32_t value, int32_t units, int32_t cpb, int32_t bit_rate) {
  int64_t v = 0;
  switch (units) {
    case kHrdPercent:
      v = to_i64(std::floor(static_cast<double>(value) * cpb / 100.0));
      break;
    case kHrdBits:
      v = value;
      break;
    case kHrd90kHz:
      // Ticks of 90 kHz become bits: 45000 at 1,000,000 bit/s is half a second, so 500,000 bits.
      v = to_i64(std::floor(static_cast<double>(value) * bit_rate / 90000.0));
      break;
    default:
      v = 0;
      break;
  }
  return clamp_fullness(v, cpb);
}

}  // namespace

void rc_hrd_set_intra_class_sizes(HrdModel* m, const RateControlSources* s) {
  const EncoderParams& p = *s->params;
  if (p.VideoType != 18 && p.VideoType != 19) return;
  int32_t index = p.AvcIntraFormat;
  // The clamp keeps an out-of-range format inside the ten table columns.
  if (index < 0) index = 0;
  if (index > 9) index = 9;
  m->intra_class_allowance = index <= 4 ? 9216 : 5120;
  // For VideoType 18 and index 0 this is 223232 + 9216 = 232448 bytes.
  m->intra_class_size = kIntraClassSizes[p.VideoType - 18][index] + m->intra_class_allowance;
  for (int t = 0; t < 4; ++t) m->size_limit[t] = m->intra_class_size;
}

void rc_hrd_set_frame_size_limits(HrdModel* m, const RateControlSources* s) {
  const EncoderParams& p = *s->params;
  if ((p.VideoType == 20 || p.VideoType == 21) && m->tick_rate > 0.0) {
    const double rate = p.VideoType == 20 ? 4e6 : 1.2e7;
    // Two ticks, one frame of two fields, at the chosen rate: with 50 ticks per second and
    // VideoType 20 the limit is 2 / 50 * 4,000,000 = 160,000.
    const int32_t limit = to_i32(2.0 / m->tick_rate * rate);
    for (int t = 0; t < 4; ++t) m->size_limit[t] = limit;
  } else if (p.FixedPictureBits[0] != 0) {
    for (int t = 0; t < 4; ++t)
      m->size_limit[t] = p.FixedPictureBits[t] > 0 ? p.FixedPictureBits[t] : 0;
  }
}

void rc_hrd_init(HrdModel* m, const RateControlSources* s) {
  std::memset(m, 0, sizeof(*m));
  const EncoderParams& p = *s->params;
  const SeqParameterSet& sps = *s->sps;
  m->active = (p.UseNalHRD != 0 || p.UseVclHRD != 0) ? 1 : 0;
  m->average_bit_rate = p.AvgBitrate;
  const HrdParameters& h = sps.vui.nal_hrd;
  m->cbr = h.cbr_flag[0] != 0 ? 1 : 0;
  m->tick_rate = sps.vui.num_units_in_tick > 0
                     ? static_cast<double>(sps.vui.time_scale) / sps.vui.num_units_in_tick
                     : 0.0;
  const int row = sps.level_row >= 0 && sps.level_row < kLevelLimitRows
                      ? sps.level_row
                      : set_find_level_row(sps.level_idc);
  if (row >= 0) {
    m->min_cr = sps.profile_idc < 100 ? LevelLimitTable[row].min_cr : 0;
    m->max_mbps = LevelLimitTable[row].max_mbps;
  }
  if ((p.VideoType == 8 || p.VideoType == 9) && sps.level_idc == 41 && m->min_cr < 4) m->min_cr = 4;
  rc_hrd_set_intra_class_sizes(m, s);
  // An inactive model keeps cpb_size and bit_rate at 0, so the functions that divide by them test
  // active first.
  if (m->active == 0) return;
  // The scales are powers of two: a size value of 1000 at scale 0 gives 16,000 bits, a rate value
  // of 1000 gives 64,000 bit/s. The lower bound of 1 below keeps later divisions off zero.
  const int64_t cpb = int64_t{h.cpb_size_value[0]} << (4 + (h.cpb_size_scale & 15));
  const int64_t rate = int64_t{h.bit_rate_value[0]} << (6 + (h.bit_rate_scale & 15));
  m->cpb_size = static_cast<int32_t>(cpb > INT32_MAX ? INT32_MAX : (cpb < 1 ? 1 : cpb));
  m->bit_rate = static_cast<int32_t>(rate > INT32_MAX ? INT32_MAX : (rate < 1 ? 1 : rate));
  m->bits_per_tick = m->tick_rate > 0.0 ? m->bit_rate / m->tick_rate : 0.0;
  rc_hrd_set_frame_size_limits(m, s);
  m->initial_fullness =
      fullness_from_setting(p.CpbFullness, p.CpbFullnessUnits, m->cpb_size, m->bit_rate);
  m->target_fullness =
      fullness_from_setting(p.CpbFullnessTarget, p.CpbFullnessUnits, m->cpb_size, m->bit_rate);
  // Has to follow the size, rate and initial fullness, which the reset reads.
  rc_hrd_reset(m);
  m->filler_bits = 0;
  m->underflow_bits = 0;
  m->fullness_before = 0.0;
  m->fullness_after = 0.0;
}

void rc_hrd_reset(HrdModel* m) {
  if (m->active == 0) return;
  m->fullness = m->initial_fullness;
  m->arrival_start = 0.0;
  m->final_arrival = 0.0;
  // A provisional anchor, because rc_hrd_get_removal_delay reads it. The delay that comes back is
  // rounded to 90 kHz and capped, and then replaces it: 500,000 bits at 1,000,000 bit/s give 45000
  // ticks, so 0.5 s.
  m->anchor = static_cast<double>(m->initial_fullness) / m->bit_rate;
  const double d = rc_hrd_get_removal_delay(m, 0) / 90000.0;
  m->anchor = d;
  m->initial_delay = d;
  m->removal = d;
  m->previous_removal = d;
}

int32_t rc_hrd_get_removal_delay(const HrdModel* m, int32_t ticks) {
  if (m->active == 0 || m->tick_rate <= 0.0) return 0;
  const double v =
      std::trunc((ticks / m->tick_rate + m->anchor - m->final_arrival) * 90000.0 + 0.499999);
  const double cap = std::trunc(static_cast<double>(m->cpb_size) * 90000.0 / m->bit_rate);
  if (!(v >= 1.0)) return 1;  // also NaN
  return to_i32(v < cap ? v : cap);
}

void rc_hrd_update(HrdModel* m, int64_t bits, int64_t margin, const StatsRecord* record) {
  m->filler_bits = 0;
  m->underflow_bits = 0;
  if (m->active == 0 || m->tick_rate <= 0.0) return;
  const double rate = m->bit_rate;
  m->previous_removal = m->removal;
  m->removal = record->removal_delay / m->tick_rate + m->anchor;
  // At constant rate bits flow without a pause, so arrival starts where the last picture ended. At
  // variable rate it may start later, but not before removal minus the initial delay.
  const double start =
      m->cbr != 0 ? m->final_arrival : std::fmax(m->final_arrival, m->removal - m->initial_delay);
  const double content = (m->removal - start) * rate;
  m->fullness = to_i64(content >= 0.0 ? std::ceil(content) : std::floor(content));
  const double next_removal = record->next_removal_delay / m->tick_rate + m->anchor;
  // The initial delay is measured against the old anchor, so it comes before the move.
  // next_removal above also counts from the old anchor.
  if ((static_cast<uint32_t>(record->flags) & 0x200u) != 0) {
    m->initial_delay = rc_hrd_get_removal_delay(m, record->removal_delay) / 90000.0;
    m->anchor += record->removal_delay / m->tick_rate;
  }
  m->fullness -= bits;
  // Needs the previous picture's final arrival, so it stands before that field is overwritten.
  m->fullness_before = m->removal - m->final_arrival;
  m->arrival_start = start;
  m->final_arrival = start + static_cast<double>(bits) / rate;
  m->fullness_after = m->removal - m->final_arrival;
  // 160 bits are kept on top of the margin. With margin 0 and a fullness of 100 the shortfall is
  // 60, and no filler is considered.
  if (m->fullness < margin + 160) {
    m->underflow_bits = margin - m->fullness + 160;
    return;
  }
  if (m->cbr != 0) {
    const int64_t x = to_i64(std::ceil((next_removal - m->final_arrival) * rate));
    if (x > int64_t{m->cpb_size} - 160) {
      // Filler is rounded up to whole bytes and is at least 80 bits. If x equals cpb_size, 167
      // rounds down to 160 bits; if x is 159 below it, 8 is raised to 80.
      int64_t filler = (x - m->cpb_size + 167) & ~int64_t{7};
      if (filler < 80) filler = 80;
      m->filler_bits = filler;
      // Filler occupies the channel like picture data, so fullness and arrival times move with it.
      m->fullness -= filler;
      m->final_arrival += static_cast<double>(filler) / rate;
      m->arrival_start = m->final_arrival;
      m->fullness_after -= static_cast<double>(filler) / rate;
    }
  }
}

void rc_hrd_get_fullness(const HrdModel* m, int32_t* before, int32_t* after, int32_t units) {
  *before = 0;
  *after = 0;
  if (m->active == 0) return;
  const double rate = m->bit_rate;
  const double cpb = m->cpb_size;
  double b = 0.0, a = 0.0, cap = 0.0;
  switch (units) {
    case kHrdPercent:
      // The fullness before removal rounds up and is capped at the buffer size, the one after
      // rounds down and has no cap. Half a second at 1,000,000 bit/s in a 1,000,000 bit buffer
      // reports 50.
      b = std::ceil(m->fullness_before * 100.0 * rate / cpb);
      a = std::floor(m->fullness_after * 100.0 * rate / cpb);
      cap = 100.0;
      break;
    case kHrdBits:
      b = std::ceil(rate * m->fullness_before);
      a = std::floor(rate * m->fullness_after);
      cap = cpb;
      break;
    case kHrd90kHz:
      b = std::ceil(m->fullness_before * 90000.0);
      a = std::floor(m->fullness_after * 90000.0);
      cap = std::floor(cpb * 90000.0 / rate);
      break;
    default:
      return;
  }
  *before = to_i32(b < cap ? b : cap);
  *after = to_i32(a);
}
