/*
 * Chooses a QP for each picture by working in qscale, a linear step size that doubles every 6 QP,
 * and learns from the bits the picture really took. rc_init checks the settings and loads the plan
 * of a second pass. Then rc_choose_picture_qp fills c->record, rc_compute_overflow_bits tests a
 * coded size without changing any state, and rc_update_after_picture commits the result. The
 * choice and the update share c->record and c->complexity, so they must alternate for the same
 * picture. Passes 0 and 1 steer by feedback; pass 2 follows the plan and drops to pass 1 when it
 * is used up.
 */
#include "pipeline/rc_controller.h"

#include <cmath>
#include <cstring>

#include "pipeline/rate_control_text.h"

namespace {

int32_t clampi(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

int32_t sat32(int64_t v) {
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}

bool is_b(int32_t type) { return type == kPictureB || type == kPictureBR; }

// Types index four-entry arrays throughout, so an unknown type is treated as P.
int32_t valid_type(int32_t type) { return type >= 0 && type <= 3 ? type : kPictureP; }

bool field_picture(uint32_t flags) { return (flags & kPicFrame) == 0; }

// Macroblocks of the picture: the frame's, halved for a field; at least 1.
int32_t picture_mbs(const RateController* c, uint32_t flags) {
  const int32_t m = field_picture(flags) ? c->frame_mbs / 2 : c->frame_mbs;
  return m > 0 ? m : 1;
}

// QP of a qscale, rounded and clamped to QuantMin..QuantMax. A qscale that is not a positive
// finite number gives QuantMax (the safe side for the buffer).
int32_t qp_of(const RateController* c, double q) {
  if (!(q > 0.0) || !std::isfinite(q)) return c->quant_max;
  const double v = std::trunc(rc_qscale_to_qp(q) + 0.5);
  // The comparisons are made in double, before the cast, so a value too large for an int32_t is
  // not converted.
  if (!(v >= c->quant_min)) return c->quant_min;
  if (v > c->quant_max) return c->quant_max;
  return static_cast<int32_t>(v);
}

void init_qscale_bounds(RateController* c) {
  const double g = c->gop_length;
  const double m = c->frame_mbs;
  const double lo_i = rc_qp_to_qscale(kPictureI, 10);
  const double hi_i = rc_qp_to_qscale(kPictureI, 35);
  double base;
  if (c->bits_per_tick > 0.0) {
    base = (g + 3.0) * m * 150.0 / (g * c->bits_per_tick);
  } else {
    // No rate to derive a start from (the quality mode may run without one).
    base = rc_qp_to_qscale(kPictureI, c->sources->params->QuantI);
  }
  base = rc_clamp(base, lo_i, hi_i);
  for (int t = 0; t < 4; ++t) {
    c->last_qscale[t] = base * kQscaleRatio[t];
    c->bit_model[t] = 0.0;
    c->bit_model_count[t] = 0;
    if (c->quality_mode != 0) {
      c->qscale_lo[t] = rc_qp_to_qscale(t, 10);
      c->qscale_hi[t] = rc_qp_to_qscale(t, c->quant_max);
    } else {
      // Outside the quality mode the limits follow the start value: 0.3 times is about 10 QP below
      // it, 8 times is 18 QP above. qp_of still applies QuantMin and QuantMax afterwards.
      c->qscale_lo[t] = 0.3 * c->last_qscale[t];
      c->qscale_hi[t] = 8.0 * c->last_qscale[t];
    }
    c->quality_reference[t] = rc_qp_to_qscale(t, c->quant_p);
  }
  c->qscale = c->last_qscale[kPictureI];
  // Sum divided by weight must give the start QP, so the sum is scaled by the current weight.
  // init_parameters therefore has to run before the first rc_reset.
  c->decayed_qp_sum = rc_qscale_to_qp(c->last_qscale[kPictureI]) * c->decayed_weight;
}

void init_parameters(RateController* c) {
  const EncoderParams& p = *c->sources->params;
  const SeqParameterSet& sps = *c->sources->sps;
  c->frame_mbs = c->sources->frame_mbs > 0 ? c->sources->frame_mbs : 1;
  c->quant_min = clampi(p.QuantMin, 0, 51);
  c->quant_max = clampi(p.QuantMax, 0, 51);
  // A crossed range collapses to QuantMax.
  if (c->quant_min > c->quant_max) c->quant_min = c->quant_max;
  c->quant_p = clampi(p.QuantP, 0, 51);
  // Lies below any real field number, so coding field 0 is not mistaken for a repeat.
  c->last_coding_field = -1;
  // A tiny weight lets the first coded picture outweigh the start QP in the decayed average.
  c->decayed_weight = 0.01;
  c->ipr =
      c->quality_mode != 0 ? rc_clamp(std::pow(2.0, (p.QuantP - p.QuantI) / 6.0), 0.5, 5.0) : 1.4;
  c->pbr = rc_clamp(std::pow(2.0, (p.QuantB - p.QuantP) / 6.0), 0.5, 5.0);
  c->ip_qp_offset = 6.0 * std::log2(c->ipr);
  c->b_qp_offset = 6.0 * std::log2(c->pbr) - 1.0;
  // Chosen so that, with the exponent 0.4, a complexity of 60 per macroblock gives exactly the
  // qscale of QuantP.
  c->quality_scale = std::pow(60.0 * c->frame_mbs, 0.4) / rc_qp_to_qscale(kPictureP, c->quant_p);
  // 2^(2/3) is four QP steps, the most the quality mode moves a P picture from its reference
  // before the buffer adjustment.
  c->step_limit = std::pow(2.0, 2.0 / 3.0);
  // H.264 RawMbBits; the VUI caps a picture at RawMbBits / 8 x PicSizeInMbs / denom bytes.
  static constexpr uint32_t kChromaSamples[4] = {0, 64, 128, 256};
  const uint32_t chroma = kChromaSamples[clampi(p.ChromaFormat, 0, 3)];
  // For 8-bit 4:2:0 this is 2048 + 2 x 64 x 8 = 3072 bits, or 384 bytes. With 8160 macroblocks and
  // a denominator of 2, a picture may take 1566720 bytes.
  const uint32_t raw_mb_bits = 256u * static_cast<uint32_t>(clampi(p.BitDepthLuma, 8, 14)) +
                               2u * chroma * static_cast<uint32_t>(clampi(p.BitDepthChroma, 8, 14));
  const uint32_t denom = static_cast<uint32_t>(
      sps.vui.max_bytes_per_pic_denom > 0 ? sps.vui.max_bytes_per_pic_denom : 0);
  if (denom == 0) {
    // Divided by 16 so that the later multiplication by 8 cannot overflow.
    c->max_picture_bytes = INT64_MAX / 16;  // no limit
  } else {
    c->max_picture_bytes = static_cast<int64_t>(uint64_t{raw_mb_bits / 8u} *
                                                static_cast<uint32_t>(c->frame_mbs) / denom);
  }
}

// Frames count in frames and fields in fields: display field number 6 is picture 3 when coded as a
// frame and picture 6 when coded as a field.
int32_t picture_number_of(const CodingPicture* p) {
  return (p->flags & kPicFrame) != 0 ? p->display_field_number / 2 : p->display_field_number;
}

int32_t complexity_of(const CodingPicture* p) {
  int64_t sum;
  if (p->type == kPictureI) {
    sum = p->analysis_sums[0];
  } else if (p->type == kPictureP && p->weights_used != 0) {
    sum = p->analysis_sums[4];
  } else {
    sum = p->analysis_sums[3];
  }
  if (sum < 0) sum = 0;
  // The added 1 keeps the complexity above zero, even for a picture whose sum is 0.
  return sat32(sum + 1);
}

// Blend of the last P qscale for a B picture by its detail ratio.
double b_factor(int32_t type, int32_t detail_ratio) {
  // At a ratio of 100 the factor is 1 and the B picture takes the P qscale itself; at 0 the type's
  // own ratio applies in full.
  const double d = clampi(detail_ratio, 0, 100) / 100.0;
  return kQscaleRatio[type] / 0.65 * (1.0 - d) + d;
}

double b_choice(double x, double c, double average) {
  // The relative complexity can raise the factor x to at most 1.5 times x. With x = 1.2,
  // complexity 2000 and average 1000, y is 2 and the result 1.8. Without an average yet, x is
  // returned.
  const double y = average > 0.0 ? c / average : x;
  return x > y ? x : std::fmin(y, 1.5 * x);
}

// Each choice ends here: the clamped qscale is remembered as the type's last one, which later
// pictures build on, and its rounded QP goes into the record.
void finish_qscale(RateController* c, int32_t t, double q) {
  q = rc_clamp(q, c->qscale_lo[t], c->qscale_hi[t]);
  c->qscale = q;
  c->last_qscale[t] = q;
  c->record.qp = qp_of(c, q);
}

void choose_qscale(RateController* c) {
  const int32_t t = valid_type(c->record.type);
  const double C = c->complexity;
  const int32_t f5 = c->record.picture_number;
  const HrdModel& h = c->hrd;
  double w;
  if (h.active != 0) {
    // w is the number of bits over which a deviation is corrected: the buffer, or 1.5 seconds at
    // the average rate if that is less.
    w = std::fmin(static_cast<double>(h.cpb_size), 1.5 * c->avg_bitrate);
  } else {
    // Without a plan the count is 0, so the floor of 2 applies and w is two ticks' worth of bits.
    const int32_t left = c->stats.plan_count - f5;
    w = c->avg_bitrate * static_cast<double>(left > 2 ? left : 2) / c->tick_rate;
  }
  // w is a divisor below; a zero bit rate or a value that is not finite must not reach it.
  if (!(w > 0.0) || !std::isfinite(w)) w = 1.0;

  if (c->pass >= 2) {
    PassPlanEntry* e = &c->stats.plan[c->stats.plan_index];
    // Overspending against the plan raises the qscale. With w = 6000000 and 800000 bits above the
    // planned sum, the factor is 1 + 1.5 x 0.133 = 1.2.
    const double f = rc_clamp(1.0 + 1.5 * (c->total_bits - e->planned_sum) / w, 0.5, 2.0);
    const double q = rc_clamp(f * e->planned_qscale, c->qscale_lo[t], c->qscale_hi[t]);
    e->planned_qscale = q;
    e->planned_bits = rc_estimate_pass2_bits(e, q);
    // Runs after the entry holds the corrected qscale and its bit estimate; the final choice is
    // read back from the entry.
    rc_refine_pass2_qscale(c, e);
    // The plan advances here, not after coding, so the choice must be made exactly once per
    // planned picture.
    c->stats.plan_index += 1;
    finish_qscale(c, t, e->planned_qscale);
    return;
  }
  // B pictures follow the last P qscale. They leave the complexity average alone and skip the
  // buffer adjustment.
  if (is_b(t)) {
    const double x = b_factor(t, c->record.detail_ratio);
    finish_qscale(c, t, b_choice(x, C, c->average_complexity) * c->last_qscale[kPictureP]);
    return;
  }
  const double n = c->complexity_count;
  c->average_complexity = (n * c->average_complexity + C) / (n + 1.0);
  // The count stops at 2, so a new picture always weighs at least a third: average 900 and
  // complexity 1500 give (2 x 900 + 1500) / 3 = 1100.
  c->complexity_count = std::fmin(n + 1.0, 2.0);
  // After the first picture the base qscale is the complexity power over the rate factor. The
  // factor falls when too many bits were spent, which raises the base.
  const double base =
      f5 == 0 ? c->last_qscale[t] : rc_complexity_power(c, c->average_complexity) / c->rate_factor;
  double q1;
  // For picture number 0 when P pictures have already been coded: their average QP is a better
  // start than the initial guess.
  if (t == kPictureI && c->average_p_qp_count > 0 && f5 < 1) {
    q1 = rc_qp_to_qscale(kPictureI, c->average_p_qp);
  } else if (t == kPictureI && f5 > 1 && c->gop_length > 1) {
    q1 = rc_qp_to_qscale(kPictureI, c->decayed_qp_sum / c->decayed_weight) / std::fabs(c->ipr);
  } else {
    // Bits spent beyond the budget of the ticks elapsed since the first picture that is not a B.
    const double surplus =
        c->total_bits - (c->display_position - c->first_display_position) * c->bits_per_tick;
    const double g = c->pass == 1 ? 1.0 : rc_clamp(surplus / w + 1.0, 0.5, 2.0);
    // The permitted step depends on the surplus. With w = 6000000 and 1500000 bits too many, g is
    // 1.25, so the qscale may rise 1.875 times but fall only by 1.2. A deficit narrows the rise to
    // 1.5 and widens the fall up to 1.5.
    const double m = rc_clamp(1.5 * g, 1.5, 3.0);
    const double k = rc_clamp(1.2 / g, 1.2, 1.5);
    q1 = g * base;
    const double lo = c->last_qscale[t] / k;
    const double hi = c->last_qscale[t] * m;
    // Written as a negation so that a NaN also lands on the lower limit.
    if (!(q1 >= lo)) {
      q1 = lo;
    } else if (q1 > hi) {
      q1 = hi;
    }
  }
  // Expected size in bits, the inverse of the model learned in rc_update_after_picture. It is 0
  // until a picture of this type has been coded.
  const double e = C * c->bit_model[t] / std::fmax(q1, 0.01);
  finish_qscale(c, t, rc_vbv_adjust_qscale(c, q1, e, t));
}

void choose_qscale_quality(RateController* c) {
  const int32_t t = valid_type(c->record.type);
  const double C = c->complexity;
  const int32_t f5 = c->record.picture_number;
  // Here average_complexity is a decayed sum and complexity_count its weight (1, 1.5, 1.75,
  // towards 2). The P branch divides one by the other to get the mean.
  c->average_complexity = 0.5 * c->average_complexity + C;
  c->complexity_count = 0.5 * c->complexity_count + 1.0;
  double q;
  if (is_b(t)) {
    const double x = b_factor(t, c->record.detail_ratio);
    q = b_choice(x, C, c->average_complexity) * c->last_qscale[kPictureP] + c->b_qp_offset;
  } else {
    double q1;
    if (t == kPictureI) {
      q1 = f5 == 0 ? rc_qp_to_qscale(kPictureB, c->quant_p / std::fabs(c->ipr))
                   : rc_qp_to_qscale(kPictureP, c->decayed_qp_sum / c->decayed_weight) /
                         std::fabs(c->ipr);
    } else {
      q1 = rc_complexity_power(c, c->average_complexity / c->complexity_count) / c->quality_scale;
      // Holds a P picture within four QP of the previous reference before the buffer has its say.
      q1 = rc_clamp(q1, c->quality_reference[t] / c->step_limit,
                  c->quality_reference[t] * c->step_limit);
    }
    const double e = C * c->bit_model[t] / std::fmax(q1, 0.01);
    q = rc_vbv_adjust_qscale(c, q1, e, t);
  }
  finish_qscale(c, t, q);
  // The reference follows the final choice, so the quality can drift over several pictures though
  // each step is limited.
  c->quality_reference[t] = c->last_qscale[t];
}

}  // namespace

// At QP 12 the qscale equals the type's ratio, and 6 QP more doubles it.
double rc_qp_to_qscale(int32_t type, double qp) {
  return kQscaleRatio[valid_type(type)] * std::pow(2.0, (qp - 12.0) / 6.0);
}

// Divides by 0.65 whatever the type, so a qscale made with another ratio comes back shifted: a
// ratio of 1.3 reads 6 QP higher.
double rc_qscale_to_qp(double q) { return 12.0 + 6.0 * std::log2(q / 0.65); }

double rc_complexity_power(const RateController* c, double complexity) {
  // A NaN or a very small complexity counts as 10, so the result stays positive and usable in
  // divisions.
  const double x = std::fmax(std::isnan(complexity) ? 0.0 : complexity, 10.0);
  // The exponent sets how strongly the QP follows the content. A picture 32 times as complex gets
  // 4 times the qscale (12 QP) with 0.4, but twice (6 QP) with 0.2.
  return c->quality_mode != 0 && c->hrd.cbr == 0 ? std::pow(x, 0.4) : std::pow(x, 0.2);
}

double rc_vbv_adjust_qscale(const RateController* c, double q, double e, int32_t type) {
  const HrdModel& h = c->hrd;
  if (h.active == 0) return q;
  const int32_t t = valid_type(type);
  const double L = h.size_limit[t];
  if (t == kPictureI) {
    if (L > 0.0 && e > 0.75 * L) return q * (1.5 * e / L);
    return q;
  }
  const double F = static_cast<double>(h.fullness);
  const double B = h.cpb_size > 0 ? h.cpb_size : 1.0;
  // A nearly full CBR buffer calls for spending bits, so the qscale drops by up to a third.
  if (h.cbr != 0 && F > 0.75 * B) q = q / rc_clamp(F / (0.75 * B), 1.0, 1.5);
  // Taken after the CBR relief, so the relief is kept: the steps below cannot go under q0.
  const double q0 = q;
  if (L > 0.0 && e > 0.75 * L) q = q * 1.5 * e / L;
  // Below half full the qscale rises, and at a quarter full or less it doubles.
  if (F / B < 0.5) q = q / rc_clamp(2.0 * F / B, 0.5, 1.0);
  // The room above the reserve, which is a quarter of the buffer or the target fullness if larger.
  // The floor of 1 avoids dividing by zero.
  const double slack =
      std::fmax(F - std::fmax(0.25 * B, static_cast<double>(h.target_fullness)), 1.0);
  q = q * rc_clamp(e / slack, 1.0, 1.5);
  // A picture expected to be small cancels the earlier increases. An estimate of 0, before the
  // model has learned, gives 0 here, and the clamp turns that back into q0.
  if (h.bits_per_tick > 0.0 && e < 0.5 * h.bits_per_tick) q = q * 2.0 * e / h.bits_per_tick;
  // At most 1.75 times, or about 4.8 QP, so one estimate cannot swing the quality too far.
  return rc_clamp(q, q0, 1.75 * q0);
}

void rc_reset(RateController* c) {
  c->first_display_position = -1;
  // Must come before init_qscale_bounds, which derives the start qscale from it.
  c->bits_per_tick = c->tick_rate > 0.0 ? c->avg_bitrate / c->tick_rate : 0.0;
  init_qscale_bounds(c);
  // A second pass skips this; falling back to pass 1 calls rc_reset again with the pass already
  // lowered.
  if (c->pass < 2) {
    c->average_p_qp = 0.0;
    c->average_p_qp_count = 0;
    c->target_bit_sum = 0.0;
    c->normalised_bit_sum = 0.0;
    c->rate_factor = 1.0;
    c->complexity_count = 0.0;
    c->average_complexity = 0.0;
  }
}

int32_t rc_read_stats(const RateControlSources* s, StatsSet* out, char* error, size_t error_size) {
  const EncoderParams& p = *s->params;
  // Emptied first, so the set holds no stale pointer if reading fails. After a success the caller
  // frees it with stats_free_set.
  out->records = nullptr;
  out->count = 0;
  char why[320];
  const StatsReadOptions options{p.StatsFirstRecord > 0 ? p.StatsFirstRecord : 0,
                                 p.StatsRecordCount > 0 ? p.StatsRecordCount : 0, s->frame_mbs};
  // Statistics in host memory take precedence over the file.
  if (p.HostStatsData != nullptr) {
    if (stats_parse(static_cast<const uint8_t*>(p.HostStatsData), p.HostStatsSize, &options, out,
                    why, sizeof(why)) == 0) {
      return 0;
    }
    rc_say(error, error_size, "second pass: host statistics: %s", why);
    return -1;
  }
  char name[kParamTextSize];
  std::memcpy(name, p.StatFile, sizeof(name));
  name[sizeof(name) - 1] = '\0';
  uint8_t* bytes = nullptr;
  size_t size = 0;
  int32_t r = stats_read_file(name, &bytes, &size, why, sizeof(why));
  if (r == 0) r = stats_parse(bytes, size, &options, out, why, sizeof(why));
  stats_free_bytes(bytes);
  if (r != 0) {
    rc_say(error, error_size, "second pass: statistics file \"%.200s\": %s", name, why);
    return -1;
  }
  return 0;
}

int32_t rc_init(RateController* c, const RateControlSources* s, const RcStatsCarry* carry,
                char* error, size_t error_size) {
  std::memset(c, 0, sizeof(*c));
  c->sources = s;
  const EncoderParams& p = *s->params;
  const SeqParameterSet& sps = *s->sps;
  c->rc_mode = p.RCMode;
  c->avg_bitrate = p.AvgBitrate;
  // Ticks per second, where two ticks make a frame: 60000 / 1001 is 59.94 ticks, or 29.97 frames a
  // second.
  c->tick_rate = sps.vui.num_units_in_tick > 0 && sps.vui.time_scale > 0
                     ? static_cast<double>(sps.vui.time_scale) / sps.vui.num_units_in_tick
                     : 0.0;
  const bool intra_class = p.VideoType == 18 || p.VideoType == 19;
  // The intra classes use fixed-size access units, so they may run without a frame rate or bit
  // rate.
  if (!intra_class) {
    if (!(c->tick_rate > 0.0) || !std::isfinite(c->tick_rate)) {
      rc_say(error, error_size,
          "rate control needs a positive frame rate (time_scale %d, num_units_in_tick %d)",
          sps.vui.time_scale, sps.vui.num_units_in_tick);
      return -1;
    }
    if ((p.RCMode == kRcVbr || p.RCMode == kRcCbr) && p.AvgBitrate <= 0) {
      rc_say(error, error_size, "rate control needs a positive average bit rate (AvgBitrate %d)",
          p.AvgBitrate);
      return -1;
    }
    if (s->frame_mbs <= 0) {
      rc_say(error, error_size, "rate control needs the picture size");
      return -1;
    }
  }
  // An intra period of zero or less is treated as a long GOP of 301 pictures.
  c->gop_length = p.MaxIntraPeriod < 1 ? 301 : p.MaxIntraPeriod;
  c->quality_mode = p.RCMode == kRcQuality ? 1 : 0;
  rc_hrd_init(&c->hrd, s);
  // The pass and the quality mode must be known before init_parameters and rc_reset, which branch
  // on them.
  c->pass = intra_class ? 0 : clampi(p.Pass, 0, 2);
  init_parameters(c);
  rc_reset(c);

  RcMultipass& m = c->stats;
  std::memcpy(m.name, p.StatFile, sizeof(m.name));
  m.name[sizeof(m.name) - 1] = '\0';
  m.host_in = static_cast<const uint8_t*>(p.HostStatsData);
  m.host_in_size = p.HostStatsSize;
  m.host_out = static_cast<uint8_t*>(p.HostStatsRecord);
  m.host_out_length = p.HostStatsRecordLength;
  m.skip = p.StatsFirstRecord > 0 ? p.StatsFirstRecord : 0;
  m.limit = p.StatsRecordCount > 0 ? p.StatsRecordCount : 0;
  m.writing = (c->pass == 1 || c->pass == 2) ? 1 : 0;
  // A run over a selected range of records writes no statistics.
  if (m.skip > 0 || m.limit > 0) m.writing = 0;
  m.reading = c->pass == 2 ? 1 : 0;
  if (m.reading == 0) return 0;

  // Second pass: the whole source is read and checked before anything is written to it.
  StatsSet own{nullptr, 0};
  const StatsSet* set = carry != nullptr ? carry->records : nullptr;
  if (set == nullptr) {
    if (rc_read_stats(s, &own, error, error_size) != 0) return -1;
    set = &own;
  }
  // Takes the number of pictures already coded, so a re-created controller does not start the plan
  // from the beginning.
  const int32_t taken = rc_take_stats(c, set, carry != nullptr ? carry->coded : 0);
  // Frees only what was read here; a carried set stays with its owner.
  stats_free_set(&own);
  if (taken < 0) {
    rc_say(error, error_size, "second pass: out of memory for the statistics plan");
    return -1;
  }
  if (c->stats.plan_count > 0) {
    rc_plan_pass2(c);
  } else {
    c->pass = 1;  // nothing left to follow (skip at or beyond the records)
    // The reset above ran at pass 2 and left the rate factor at 0, which single-pass control
    // divides by. This one sets it to 1.
    rc_reset(c);
  }
  return 0;
}

// Pointers and counts are cleared after freeing, so a second close does no harm.
void rc_close(RateController* c) {
  if (c->stats.out != nullptr) {
    std::fclose(c->stats.out);
    c->stats.out = nullptr;
  }
  delete[] c->stats.plan;
  delete[] c->stats.table;
  delete[] c->stats.table_filled;
  c->stats.plan = nullptr;
  c->stats.table = nullptr;
  c->stats.table_filled = nullptr;
  c->stats.plan_count = 0;
  c->stats.plan_index = 0;
  c->stats.table_count = 0;
}

int32_t rc_choose_picture_qp(RateController* c, const CodingPicture* picture) {
  c->display_position = picture->display_position;
  // r refers to the controller's own record, so the QP that finish_qscale stores there is the one
  // returned at the end.
  StatsRecord& r = c->record;
  std::memset(&r, 0, sizeof(r));
  r.type = valid_type(picture->type);
  r.verdict = picture->verdict;
  r.pic_struct = picture->pic_struct;
  r.flags = static_cast<int32_t>(picture->flags);
  r.picture_number = picture_number_of(picture);
  r.display_position = picture->display_position;
  r.field_count = picture->field_count;
  r.removal_delay = picture->cpb_removal_delay;
  r.next_removal_delay = picture->removal_bound;
  r.detail_ratio = clampi(picture->detail_ratio, 0, 100);
  // A coding field number that does not advance means the sequence was repeated or restarted.
  // Statistics writing then stops for the rest of this controller's life, as the records would no
  // longer be in order.
  if (picture->decode_field_number <= c->last_coding_field) c->stats.writing = 0;
  c->last_coding_field = picture->decode_field_number;
  // More pictures than the plan holds: continue with single-pass control, its averages started
  // afresh.
  if (c->pass >= 2 && c->stats.plan_index >= c->stats.plan_count) {
    c->pass = 1;
    c->stats.plan_count = 0;
    rc_reset(c);
  }
  // The second field of a pair keeps the complexity measured at the first.
  if (c->pass < 2 &&
      ((picture->flags & kPicFrame) != 0 || (picture->flags & kPicFirstField) != 0)) {
    c->complexity = complexity_of(picture);
  }
  if (c->first_display_position == -1 && !is_b(r.type)) {
    c->first_display_position = c->display_position;
  }
  if (c->quality_mode != 0) {
    choose_qscale_quality(c);
  } else {
    choose_qscale(c);
  }
  return r.qp;
}

int32_t rc_get_qp(const RateController* c) { return c->record.qp; }

int32_t rc_compute_overflow_bits(const RateController* c, const CodingPicture* picture,
                                 int64_t bits, int32_t released, int32_t queued) {
  const HrdModel& h = c->hrd;
  if (h.active != 0) {
    // The trial runs on a copy, so the encoder can test several sizes of the same picture before
    // the model is really advanced.
    HrdModel copy = h;
    int64_t margin = h.target_fullness;
    if (c->pass >= 2) {
      // The plan index has already moved past this picture, so 1 is added to count it as still to
      // come. A target of 1000000 bits with four pictures left asks for a margin of 250000; the
      // last picture must reach the full target.
      const int64_t k = int64_t{c->stats.plan_count} - c->stats.plan_index + 1;
      margin = k > 25 ? 0 : margin / (k > 0 ? k : 1);
    } else if (released != 0) {
      const int64_t k = queued > 1 ? queued : 1;
      margin = k > 25 ? 0 : margin / k;
    }
    rc_hrd_update(&copy, bits, margin, &c->record);
    // Underflow is reported first, then a missed margin, then the size limits.
    if (copy.underflow_bits != 0) return sat32(copy.underflow_bits);
    const double v =
        std::ceil(static_cast<double>(margin) + 1.0 - static_cast<double>(copy.fullness));
    if (v > 0.0) return sat32(static_cast<int64_t>(std::fmin(v, 2.0e9)));
    const int32_t t = valid_type(picture->type);
    // Skipped when the buffer already needs filler, since a smaller picture would only be padded
    // more.
    if (copy.filler_bits == 0 && h.size_limit[t] > 0) {
      const int64_t over = bits - h.size_limit[t];
      if (over > 0) return sat32(over);
    }
    if (h.min_cr > 0) {
      const int32_t m = picture_mbs(c, picture->flags);
      double n = picture_number_of(picture) == 0
                     ? static_cast<double>(m)
                     : (copy.removal - copy.previous_removal) * h.max_mbps;
      // The macroblocks that fit between two removals, but at least the picture's own. With 8160
      // macroblocks and a min_cr of 2 the limit is 8160 x 384 x 8 / 2 = 12533760 bits.
      if (n < m) n = m;
      const double v2 = std::trunc(static_cast<double>(bits) - n * 384.0 * 8.0 / h.min_cr);
      if (v2 > 0.0) return sat32(static_cast<int64_t>(std::fmin(v2, 2.0e9)));
    }
  }
  // The VUI limit applies even when no HRD model is active.
  const int64_t over = bits - 8 * c->max_picture_bytes;
  return over > 0 ? sat32(over) : 0;
}

void rc_update_after_picture(RateController* c, const CodingPicture* picture, int64_t bits) {
  if (bits < 0) bits = 0;
  const int32_t t = valid_type(picture->type);
  const int32_t m = picture_mbs(c, picture->flags);
  // Still holds what rc_choose_picture_qp filled in, so that call must have been for this same
  // picture.
  StatsRecord& r = c->record;
  const CodingCounters& k = c->counters;
  r.texture_bits = sat32(k.residual_bits);
  r.header_bits = sat32(k.header_bits);
  // Counters a little ahead of the access unit (the arithmetic coder's position) leave no
  // negative remainder: a record the second pass would refuse.
  const int64_t other = bits - int64_t{k.residual_bits} - int64_t{k.header_bits};
  r.other_bits = sat32(other > 0 ? other : 0);
  r.intra_mbs = sat32(k.intra_mbs);
  r.coded_inter_mbs = sat32(k.coded_inter_mbs);
  r.uncoded_inter_mbs = sat32(k.uncoded_inter_mbs);
  // The average QP really used replaces the chosen one, rounded to nearest: a sum of 232560 over
  // 8160 macroblocks is 28.5 and becomes 29.
  const int64_t average_qp = (int64_t{k.qp_sum} + m / 2) / m;
  r.qp = clampi(sat32(average_qp), 0, 51);
  c->qscale = rc_qp_to_qscale(t, r.qp);
  // Later pictures start from the qscale this one ended with, not from the one first planned.
  c->last_qscale[t] = c->qscale;
  if (c->stats.writing != 0) rc_write_stats_record(c);
  // Advances the real HRD model, unlike the trials on a copy; its filler result is used below.
  rc_hrd_update(&c->hrd, bits, 0, &r);
  c->total_bits += static_cast<double>(bits);
  if (c->pass < 2) {
    const double C = c->complexity;
    double ratio, S;
    if (t == kPictureI) {
      ratio = rc_clamp(0.5 * c->gop_length, 1.0, 4.0);
      S = C;
    } else {
      ratio = kQscaleRatio[t] / 0.65;
      S = c->average_complexity;
    }
    // The budget grows by one tick for each field the picture covers.
    c->target_bit_sum += picture->field_count * c->bits_per_tick;
    // Bits freed of the effect of qscale and complexity. Dividing the budget by this sum gives the
    // factor that would have met the budget; the added ones keep early divisions defined.
    c->normalised_bit_sum +=
        static_cast<double>(bits) * c->qscale / (rc_complexity_power(c, S) * ratio);
    c->rate_factor = (c->target_bit_sum + 1.0) / (c->normalised_bit_sum + 1.0);
    // Older pictures fade by 5% each time, so the weight approaches 20.
    c->decayed_weight = 0.95 * c->decayed_weight + 1.0;
    c->decayed_qp_sum = 0.95 * c->decayed_qp_sum + r.qp + (t == kPictureI ? c->ip_qp_offset : 0.0);
    if (t == kPictureI || t == kPictureP) {
      const double n = c->bit_model_count[t];
      // Learns bits times qscale per unit of complexity, again with a count capped at 2 so that
      // the model adapts quickly.
      c->bit_model[t] =
          (static_cast<double>(bits) * c->qscale / (C + 1.0) + n * c->bit_model[t]) / (n + 1.0);
      c->bit_model_count[t] = c->bit_model_count[t] + 1 > 2 ? 2 : c->bit_model_count[t] + 1;
    }
    if (t == kPictureP) {
      const double n = c->average_p_qp_count;
      c->average_p_qp = (n * c->average_p_qp + r.qp) / (n + 1.0);
      c->average_p_qp_count = c->average_p_qp_count + 1 > 2 ? 2 : c->average_p_qp_count + 1;
    }
  }
  // Filler uses up the channel as well, so it counts as spent. It is added after the learning
  // above, which must see only the picture's own bits.
  c->total_bits += static_cast<double>(c->hrd.filler_bits);
}

const StatsRecord* rc_stats_record(const RateController* c, int32_t picture_number) {
  // Both a number outside the table and one without a record give null, so a caller has to test
  // the result.
  if (picture_number < 0 || picture_number >= c->stats.table_count) return nullptr;
  if (c->stats.table_filled[picture_number] == 0) return nullptr;
  return &c->stats.table[picture_number];
}
