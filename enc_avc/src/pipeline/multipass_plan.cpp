// Statistics output of every pass and the second pass's plan: one qscale per picture found by
// bisecting a global rate factor until the planned bits meet the target, with future-weighted
// complexities, a boost for I pictures before static scenes, smoothing between neighbours of
// one type and, with an HRD buffer, a check over the pictures ahead.
#include <cmath>
#include <cstring>
#include <new>

#include "pipeline/rc_controller.h"

namespace {

// A type outside 0 to 3 counts as P, because the result indexes per-type arrays such as
// kQscaleRatio and last_qscale.
int32_t type_of(const PassPlanEntry& e) {
  return e.record.type >= 0 && e.record.type <= 3 ? e.record.type : kPictureP;
}

bool frame_of(const PassPlanEntry& e) {
  return (static_cast<uint32_t>(e.record.flags) & kPicFrame) != 0;
}

// Zero, negative and NaN inputs all fail the first test and give 0. The upper cap stays below the
// int64_t limit, since converting a larger double would be undefined.
int64_t ceil_bits(double b) {
  if (!(b > 0.0)) return 0;
  if (b > 4.0e18) return INT64_C(4000000000000000000);
  return static_cast<int64_t>(std::ceil(b));
}

// Mixes two qscales by detail_ratio, a percentage: at 0 the B scale is the P qscale times the type
// ratio over 0.65, at 100 it is the P qscale itself. It reads last_qscale of P, so the caller must
// have settled the relevant P picture first.
double b_blend(const RateController* c, const PassPlanEntry& e) {
  const int32_t t = type_of(e);
  const double d = e.record.detail_ratio / 100.0;
  const double qp = c->last_qscale[kPictureP];
  return qp * kQscaleRatio[t] / 0.65 * (1.0 - d) + qp * d;
}

// Adds the complexities of the pictures ahead of entry i, weighted down by the share of intra
// macroblocks each brings (a scene cut ends the look ahead).
void weigh_future_pictures(const RateController* c, int32_t i, double* complexity, double* weight) {
  const PassPlanEntry* plan = c->stats.plan;
  const int32_t n = c->stats.plan_count;
  int32_t count = n - i - 1;
  if (count > 299) count = 299;
  double w = 1.0;
  for (int32_t j = 1; j <= count; ++j) {
    const PassPlanEntry& e = plan[i + j];
    // A field holds half the macroblocks of a frame, so its intra count is doubled before it is
    // compared with frame_mbs.
    const double s = frame_of(e) ? 1.0 : 2.0;
    const double p = e.record.intra_mbs * s / c->frame_mbs;
    // The weight carries over from picture to picture. Half intra gives p = 0.5 and keeps 75
    // percent of it; a fully intra picture gives 0 and ends the loop before its own bits are
    // added.
    w *= 1.0 - p * p;
    if (w < 0.0001) break;
    *weight += w;
    *complexity += rc_estimate_pass2_bits(&e, 1.0) * w;
  }
}

// Counts the run of pictures after entry i that are largely skipped and cheap, and turns its
// length into a boost. Complexities of entry i and of the later entries must already be set, which
// the backward loop in rc_plan_pass2 ensures.
double static_scene_boost(const RateController* c, int32_t i) {
  const PassPlanEntry* plan = c->stats.plan;
  const int32_t n = c->stats.plan_count;
  int32_t limit = n - i - 1;
  if (limit > 299) limit = 299;
  const double s = frame_of(plan[i]) ? 4.0 : 8.0;
  int32_t count = 0;
  for (int32_t j = 1; j <= limit; ++j) {
    const PassPlanEntry& e = plan[i + j];
    // For a frame at entry i, the run ends once fewer than a quarter of the macroblocks are
    // uncoded inter ones.
    if (e.record.uncoded_inter_mbs * s < c->frame_mbs) break;
    if (e.complexity * 4.0 > plan[i].complexity) break;
    ++count;
  }
  const double k = count;
  // A run of 5 gives 1.05, 7 gives about 1.14 and 8 gives 1.5; longer runs approach 2.
  return count < 8 ? 1.0 + k * k * k / 2500.0 : 1.0 + k / (k + 8.0);
}

// Gives the unsmoothed qscale for rate factor g; a larger g lowers qscales and so raises bits.
// Calls must run from the last entry to the first, because last_qscale and the P average carry
// what was learnt from later pictures.
double plan_picture_qscale(RateController* c, int32_t i, double g) {
  const PassPlanEntry& e = c->stats.plan[i];
  const int32_t t = type_of(e);
  double q;
  if (t == kPictureP) {
    q = e.complexity > 10.0 ? rc_complexity_power(c, e.complexity) / g : c->last_qscale[kPictureP];
    const double n = c->average_p_qp_count;
    c->average_p_qp = (rc_qscale_to_qp(q) + n * c->average_p_qp) / (n + 1.0);
    // The count stops at 2, so from the third P on the newest QP has weight one third and the
    // older average two thirds.
    c->average_p_qp_count = c->average_p_qp_count + 1 > 2 ? 2 : c->average_p_qp_count + 1;
  } else if (t == kPictureB || t == kPictureBR) {
    q = b_blend(c, e);
  } else if (c->average_p_qp_count > 0) {
    q = rc_qp_to_qscale(kPictureI, c->average_p_qp) / std::fmin(e.i_boost, 2.0);
    c->average_p_qp = 0.0;
    c->average_p_qp_count = 0;
  } else {
    q = rc_complexity_power(c, e.complexity) / g;
  }
  if (!(q > 0.0) || !std::isfinite(q)) q = c->qscale_hi[t];
  c->last_qscale[t] = q;
  return q;
}

// Averages entries of the same type up to two places away, with weights 1, 1/2 and 1/5 by
// distance. With 10 here and 16 in one adjacent entry the result is (10 + 8) / 1.5 = 12. Entry i
// always counts, so the divisor is at least 1.
double smooth_planned_qscale(const RateController* c, int32_t i, const double* q) {
  const PassPlanEntry* plan = c->stats.plan;
  const int32_t n = c->stats.plan_count;
  const int32_t t = type_of(plan[i]);
  double sum = 0.0, weights = 0.0;
  const int32_t first = i - 2 > 0 ? i - 2 : 0;
  const int32_t last = i + 2 < n - 1 ? i + 2 : n - 1;
  for (int32_t j = first; j <= last; ++j) {
    if (type_of(plan[j]) != t) continue;
    const double w = 1.0 / ((j - i) * (j - i) + 1.0);
    sum += q[j] * w;
    weights += w;
  }
  return rc_clamp(sum / weights, c->qscale_lo[t], c->qscale_hi[t]);
}

}  // namespace

double rc_estimate_pass2_bits(const PassPlanEntry* e, double q) {
  const int32_t t = type_of(*e);
  const double q1 = e->first_qscale;
  const double r = kQscaleRatio[t];
  const double a = q1 / std::fmax(q, 0.1);
  const double b = std::fmax(q1, r) / std::fmax(q, r);
  const double e1 = t == kPictureI ? 0.25 : 0.5;
  const double e2 = t == kPictureI ? 1.0 : 1.1;
  return std::pow(b, e1) * e->record.header_bits + std::pow(a, e2) * e->record.texture_bits +
         e->record.other_bits;
}

// Builds two views of the statistics: a table of all records indexed by picture number, and a plan
// holding just the records after the first `coded` ones. Returns 0, or -1 after rc_close when an
// allocation fails.
int32_t rc_take_stats(RateController* c, const StatsSet* set, int32_t coded) {
  RcMultipass& m = c->stats;
  const int32_t total = set->count;
  const int32_t first = coded > 0 ? (coded < total ? coded : total) : 0;
  const int32_t n = total - first;
  if (total > 0) {
    m.table = new (std::nothrow) StatsRecord[static_cast<size_t>(total)];
    m.table_filled = new (std::nothrow) uint8_t[static_cast<size_t>(total)];
  }
  if (n > 0) m.plan = new (std::nothrow) PassPlanEntry[static_cast<size_t>(n)];
  if ((total > 0 && (m.table == nullptr || m.table_filled == nullptr)) ||
      (n > 0 && m.plan == nullptr)) {
    rc_close(c);
    return -1;
  }
  if (total > 0) {
    std::memset(m.table_filled, 0, static_cast<size_t>(total));
    m.table_count = total;
  }
  for (int32_t i = 0; i < total; ++i) {
    const StatsRecord& r = set->records[i];
    // Numbers outside the table are left out, and a repeated number keeps the last record.
    // table_filled tells which entries were written.
    if (r.picture_number >= 0 && r.picture_number < total) {
      m.table[r.picture_number] = r;
      m.table_filled[r.picture_number] = 1;
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    PassPlanEntry& e = m.plan[i];
    std::memset(&e, 0, sizeof(e));
    e.record = set->records[first + i];
    e.first_qscale = rc_qp_to_qscale(type_of(e), e.record.qp);
    e.planned_qscale = e.first_qscale;
    e.first_bits =
        static_cast<double>(e.record.texture_bits) + e.record.header_bits + e.record.other_bits;
    e.planned_bits = rc_estimate_pass2_bits(&e, e.planned_qscale);
  }
  m.plan_count = n;
  m.plan_index = 0;
  return 0;
}

// Adjusts one planned entry and returns the bits to count for it. e must point into the plan,
// since its index comes from pointer subtraction.
double rc_refine_pass2_qscale(RateController* c, PassPlanEntry* e) {
  const int32_t t = type_of(*e);
  const double lo = c->qscale_lo[t];
  const double hi = c->qscale_hi[t];
  if (t == kPictureB || t == kPictureBR) {
    // B pictures may be raised to the blend from the last P qscale but are not lowered below their
    // plan, except by the clamp.
    e->planned_qscale = rc_clamp(std::fmax(e->planned_qscale, b_blend(c, *e)), lo, hi);
    e->planned_bits = rc_estimate_pass2_bits(e, e->planned_qscale);
    return e->planned_bits;
  }
  if (c->hrd.active == 0) return e->planned_bits;
  const PassPlanEntry* plan = c->stats.plan;
  const int32_t n = c->stats.plan_count;
  const int32_t k = static_cast<int32_t>(e - plan);
  const int32_t steps = n - k < 50 ? n - k : 50;
  // The look ahead runs on a copy, so the real model advances only when the caller updates it.
  HrdModel copy = c->hrd;
  double acc = 0.0, a = 0.0, first_filler = 0.0, filler = 0.0, underflow = 0.0;
  for (int32_t j = 0; j < steps; ++j) {
    const PassPlanEntry& x = plan[k + j];
    const int32_t left = n - k - j;
    // Over the last 25 pictures of the plan the margin grows as target_fullness / left, reaching
    // the full value at the final one.
    const int64_t margin = left > 25 ? 0 : copy.target_fullness / left;
    acc += x.planned_bits;
    rc_hrd_update(&copy, ceil_bits(x.planned_bits), margin, &x.record);
    // Keeps the bits planned up to the last picture that showed filler or underflow; the
    // correction is spread over that span.
    if (copy.filler_bits > 0 || copy.underflow_bits > 0) a = acc;
    if (j == 0) first_filler = static_cast<double>(copy.filler_bits);
    filler = std::fmax(filler, 1.1 * static_cast<double>(copy.filler_bits));
    underflow = std::fmax(underflow, 1.1 * static_cast<double>(copy.underflow_bits));
  }
  double factor = 1.0;
  if (a > 0.0) {
    if (underflow > 0.0) {
      // Underflow takes precedence over filler. An underflow of 20000 bits becomes 22000 with the
      // 1.1 factor; over a span of 200000 bits the qscale rises by 11 percent.
      factor = 1.0 + underflow / a;
    } else if (filler > 0.0) {
      factor = 1.0 - filler / a;
    }
  }
  if (std::fabs(factor - 1.0) > 0.01) {
    e->planned_qscale = rc_clamp(factor * e->planned_qscale, lo, hi);
    e->planned_bits = rc_estimate_pass2_bits(e, e->planned_qscale);
  }
  return first_filler + e->planned_bits;
}

void rc_plan_pass2(RateController* c) {
  RcMultipass& m = c->stats;
  const int32_t n = m.plan_count;
  if (n <= 0) return;
  PassPlanEntry* plan = m.plan;
  double* q = new (std::nothrow) double[static_cast<size_t>(n)];
  if (q == nullptr) {
    // Without room to plan, the first-pass qscales stand as the plan.
    return;
  }
  double s = 0.0, fields = 0.0;
  // Runs backward because the static scene test needs the complexities of later entries.
  for (int32_t i = n - 1; i >= 0; --i) {
    PassPlanEntry& e = plan[i];
    double cx = rc_estimate_pass2_bits(&e, 1.0);
    const int32_t t = type_of(e);
    if (t != kPictureB) {
      double weight = 1.0;
      weigh_future_pictures(c, i, &cx, &weight);
      e.complexity = cx / weight;
    } else {
      e.complexity = cx;
    }
    e.i_boost = t == kPictureI ? static_scene_boost(c, i) : 1.0;
    s += rc_estimate_pass2_bits(&e, rc_complexity_power(c, e.complexity));
    fields += e.record.field_count;
  }
  const double target = fields * c->bits_per_tick;
  // The step starts at 1e7 times the stop value and halves each round, so the search takes 24
  // rounds. With s at 0 the step is not finite and the search is skipped.
  const double stop = target * 1e-5 / s;
  double step = target * 100.0 / s;
  if (step > stop && std::isfinite(step)) {
    double g = 0.0;
    bool converged = false;
    do {
      g += step;
      c->average_p_qp = 0.0;
      c->average_p_qp_count = 0;
      for (int32_t i = n - 1; i >= 0; --i) q[i] = plan_picture_qscale(c, i, g);
      // Smoothing waits until q is complete, as it reads neighbours on both sides.
      for (int32_t i = 0; i < n; ++i) {
        plan[i].planned_qscale = smooth_planned_qscale(c, i, q);
        plan[i].planned_bits = rc_estimate_pass2_bits(&plan[i], plan[i].planned_qscale);
      }
      rc_hrd_reset(&c->hrd);
      double sum = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        PassPlanEntry& e = plan[i];
        e.planned_sum = sum;
        double b = e.planned_bits;
        // Refinement starts in the round after the total first comes within 10 percent of the
        // target, and stays on from then.
        if (converged) {
          m.plan_index = i;
          b = rc_refine_pass2_qscale(c, &e);
          rc_hrd_update(&c->hrd, ceil_bits(b), 0, &e.record);
          // Stores the refined qscale so that following B pictures blend from it.
          c->last_qscale[type_of(e)] = e.planned_qscale;
        }
        sum += b;
      }
      if (sum > target) g -= step;
      if (!converged && std::fabs(sum - target) < 0.1 * target) converged = true;
      step /= 2.0;
    } while (step > stop);
  }
  rc_hrd_reset(&c->hrd);
  m.plan_index = 0;
  delete[] q;
}

void rc_write_stats_record(RateController* c) {
  RcMultipass& m = c->stats;
  uint8_t local[kStatsHeaderSize + kStatsRecordSize];
  uint8_t* area = m.host_out != nullptr ? m.host_out : local;
  const bool first = c->record.picture_number == 0;
  // The file is opened at picture 0, or later when appending, and tried_open limits this to one
  // attempt. Picture 0 truncates the file even in append mode.
  if (m.out == nullptr && m.name[0] != '\0' && m.tried_open == 0 && (first || m.append != 0)) {
    m.tried_open = 1;
    m.out = std::fopen(m.name, (m.append != 0 && !first) ? "ab" : "wb");
  }
  const size_t bytes = stats_encode(&c->record, first, area);
  if (m.host_out_length != nullptr) *m.host_out_length = static_cast<uint32_t>(bytes);
  if (m.out != nullptr && std::fwrite(area, 1, bytes, m.out) != bytes) {
    std::fclose(m.out);
    m.out = nullptr;  // a failed write ends the file output; the host buffer goes on
  }
  m.written += 1;
}
