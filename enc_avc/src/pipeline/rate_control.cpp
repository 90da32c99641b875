/*
 * Answers the encoder's rate-control questions from one of three sources: the per-type QP table,
 * the frame-level controller, or an intra QP kept in qp[kPictureI] for the fixed-size intra
 * classes. The queries that need the controller's model test controller_made first, so a failed or
 * released controller leaves the QP table in charge. For a coded picture, rc_get_picture_qp
 * chooses, rc_begin_picture clears the totals, rc_end_slice adds each slice to them and
 * rc_end_picture feeds the result back.
 */
#include "pipeline/rate_control.h"

#include <cstdio>
#include <cstring>

#include "kernels/cpu.h"

namespace {

int32_t clampi(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A type outside 0..3 is taken as P, so qp[] is not indexed out of its four entries.
int32_t type_index(const CodingPicture* p) {
  return p->type >= 0 && p->type <= 3 ? p->type : kPictureP;
}

// The intra classes need the controller even at constant QP, because their access-unit size is
// held in its HRD model.
bool needs_controller(const EncoderParams& p) {
  return p.RCMode != kRcConstantQp || p.VideoType == 18 || p.VideoType == 19;
}

bool intra_class_params(const EncoderParams& p) { return p.VideoType == 18 || p.VideoType == 19; }

// The QP table, then the controller when the settings ask for one.
int32_t make(RateControl* rc) {
  const EncoderParams& p = *rc->sources.params;
  rc->qp[kPictureI] = clampi(p.QuantI, 0, 51);
  rc->qp[kPictureP] = clampi(p.QuantP, 0, 51);
  rc->qp[kPictureB] = clampi(p.QuantB, 0, 51);
  rc->qp[kPictureBR] = clampi(p.QuantP, 0, 51);  // reference B pictures take the P QP
  rc->status = 0;
  rc->error[0] = '\0';
  rc->controller_made = 0;
  if (!needs_controller(p)) return 0;
  char why[448];
  why[0] = '\0';
  // Hands the number of finished pictures to rc_init, which resumes the second-pass plan from that
  // count.
  RcStatsCarry carry{nullptr, rc->pictures_done};
  const bool second_pass = p.Pass == 2 && !intra_class_params(p);
  if (second_pass) {
    if (rc->carried_read == 0) {
      if (rc_read_stats(&rc->sources, &rc->carried, why, sizeof(why)) != 0) {
        std::snprintf(rc->error, sizeof(rc->error), "H.264/AVC Error: %s.", why);
        rc->status = -1;
        return -1;
      }
      rc->carried_read = 1;
    }
    carry.records = &rc->carried;
  }
  // The controller keeps the address of rc->sources, so the RateControl must stay where it is in
  // memory while the controller lives.
  if (rc_init(&rc->controller, &rc->sources, second_pass ? &carry : nullptr, why, sizeof(why)) !=
      0) {
    std::snprintf(rc->error, sizeof(rc->error), "H.264/AVC Error: %s.", why);
    rc->status = -1;
    return -1;
  }
  // Set after rc_init, which clears the whole controller. Records written by an earlier controller
  // make the new one append.
  rc->controller.stats.append = rc->stats_written > 0 ? 1 : 0;
  rc->controller_made = 1;
  return 0;
}

// Adds the closed controller's record count to the running total. The flag makes a second call do
// nothing, so the count is added once.
void release(RateControl* rc) {
  if (rc->controller_made != 0) {
    rc->stats_written += rc->controller.stats.written;
    rc_close(&rc->controller);
    rc->controller_made = 0;
  }
}

}  // namespace

// Clears the structure without closing anything, so a front that is already in use must go through
// rc_destroy first.
int32_t rc_create(RateControl* rc, const RateControlSources* sources) {
  std::memset(rc, 0, sizeof(*rc));
  rc->sources = *sources;
  return make(rc);
}

// The release comes first because it still adds to stats_written, which is then zeroed.
void rc_destroy(RateControl* rc) {
  release(rc);
  stats_free_set(&rc->carried);
  rc->carried_read = 0;
  rc->pictures_done = 0;
  rc->stats_written = 0;
}

void rc_release_for_update(void* rate_control) { release(static_cast<RateControl*>(rate_control)); }

// Returns nothing: a failure shows in rc->status and rc->error. The QP table is refilled from the
// current parameters as well.
void rc_recreate_after_update(void* rate_control) { make(static_cast<RateControl*>(rate_control)); }

bool rc_intra_class(const RateControl* rc) {
  return rc->controller_made != 0 && intra_class_params(*rc->sources.params);
}

bool rc_rate_controlled(const RateControl* rc) {
  return rc->controller_made != 0 && !intra_class_params(*rc->sources.params) &&
         rc->sources.params->RCMode != kRcConstantQp;
}

int32_t rc_get_picture_qp(RateControl* rc, const CodingPicture* picture) {
  cpu_emms();
  if (rc_rate_controlled(rc)) return rc_choose_picture_qp(&rc->controller, picture);
  if (rc_intra_class(rc)) {
    const EncoderParams& p = *rc->sources.params;
    // A shortfall above 30% of the fixed size lowers the QP by one. With a size of 200000 bytes
    // and 70000 left free, 70000 > 60000, so QP 24 becomes 23. The result is stored, so the steps
    // add up from picture to picture.
    const double fixed = rc->controller.hrd.intra_class_size;
    const int32_t step =
        (p.RDOMode > 3 || rc->controller.intra_class_shortfall > 0.3 * fixed) ? -1 : 0;
    int32_t q = rc->qp[kPictureI] + step;
    if (q < p.QuantMin) q = p.QuantMin;
    if (q > p.QuantMax) q = p.QuantMax;
    rc->qp[kPictureI] = clampi(q, 0, 51);
  }
  return rc->qp[type_index(picture)];
}

int32_t rc_get_overflow_bits(RateControl* rc, const CodingPicture* picture, int64_t bits,
                             int32_t released, int32_t queued) {
  cpu_emms();
  if (rc_rate_controlled(rc))
    return rc_compute_overflow_bits(&rc->controller, picture, bits, released, queued);
  if (rc_intra_class(rc)) {
    // The picture numbered 0 is allowed 4096 bits more. With a fixed size of 1000 bytes, 12500
    // bits count as 8404 there and are 404 over the 8000 allowed.
    const bool first = ((picture->flags & kPicFrame) != 0 ? picture->display_field_number / 2
                                                          : picture->display_field_number) == 0;
    const int64_t size = bits - (first ? 4096 : 0);
    const int64_t over = size - 8 * int64_t{rc->controller.hrd.intra_class_size};
    return over > 0 ? static_cast<int32_t>(over > INT32_MAX ? INT32_MAX : over) : 0;
  }
  return 0;
}

void rc_end_picture(RateControl* rc, const CodingPicture* picture, int64_t bits, int32_t final_qp) {
  cpu_emms();
  if (rc_rate_controlled(rc)) {
    rc_update_after_picture(&rc->controller, picture, bits);
    // Only rate-controlled pictures are counted; the count places a re-created controller in the
    // second-pass plan.
    rc->pictures_done += 1;
  } else if (rc_intra_class(rc)) {
    const EncoderParams& p = *rc->sources.params;
    // The QP that the picture really ended with becomes the start for the next one, within
    // QuantMin..QuantMax and 0..51.
    int32_t q = final_qp;
    if (q < p.QuantMin) q = p.QuantMin;
    if (q > p.QuantMax) q = p.QuantMax;
    rc->qp[kPictureI] = clampi(q, 0, 51);
  }
}

void rc_clear_counters(CodingCounters* c) { std::memset(c, 0, sizeof(*c)); }

// A counter that is not summed here stays out of the picture totals that the controller learns
// from.
void rc_add_counters(CodingCounters* into, const CodingCounters* from) {
  into->residual_bits += from->residual_bits;
  into->header_bits += from->header_bits;
  into->other_count += from->other_count;
  into->intra_mbs += from->intra_mbs;
  into->coded_inter_mbs += from->coded_inter_mbs;
  into->uncoded_inter_mbs += from->uncoded_inter_mbs;
  into->qp_sum += from->qp_sum;
}

void rc_begin_picture(RateControl* rc) {
  if (rc->controller_made != 0 && rc->sources.params->RCMode != kRcConstantQp) {
    // Without this, totals left by the previous picture would be added to the new one.
    rc_clear_counters(&rc->controller.counters);
  }
}

// Clears only the slice's own counters; the picture totals change when rc_end_slice adds them.
void rc_begin_slice(RateControl*, CodingCounters* slice) { coding_counters_clear(slice); }

void rc_end_slice(RateControl* rc, const CodingCounters* slice) {
  if (rc->controller_made != 0 && rc->sources.params->RCMode != kRcConstantQp) {
    rc_add_counters(&rc->controller.counters, slice);
  }
}

uint32_t rc_get_filler_bytes(RateControl* rc) {
  cpu_emms();
  if (rc->sources.params->RCMode == kRcConstantQp || rc->controller_made == 0) return 0;
  // Rounds down to whole bytes: 15 filler bits give 1 byte.
  const int64_t f = rc->controller.hrd.filler_bits / 8;
  return f > 0 ? static_cast<uint32_t>(f) : 0;
}

void rc_get_vbv_state(RateControl* rc, int32_t* before, int32_t* after) {
  cpu_emms();
  const EncoderParams& p = *rc->sources.params;
  if (p.RCMode == kRcConstantQp || rc->controller_made == 0) {
    *before = p.CpbFullness;
    *after = p.CpbFullness;
    return;
  }
  rc_hrd_get_fullness(&rc->controller.hrd, before, after, p.CpbFullnessUnits);
}

int32_t rc_get_initial_cpb_delay(RateControl* rc, const CodingPicture* picture) {
  cpu_emms();
  if (rc->sources.params->RCMode == kRcConstantQp || rc->controller_made == 0) return 45000;
  return rc_hrd_get_removal_delay(&rc->controller.hrd, picture->cpb_removal_delay);
}

// Reads the controller's record directly, so it has meaning only while the controller chooses the
// QPs.
int32_t rc_get_slice_qp(const RateControl* rc) { return rc_get_qp(&rc->controller); }

void rc_set_intra_class_shortfall(RateControl* rc, int32_t bytes) {
  rc->controller.intra_class_shortfall = bytes;
}

int32_t rc_intra_class_size(const RateControl* rc) {
  return rc_intra_class(rc) ? rc->controller.hrd.intra_class_size : 0;
}

// Answers 0 without a controller and for the intra classes, and 1 once a second-pass plan has run
// out.
int32_t rc_pass(const RateControl* rc) {
  return rc->controller_made != 0 ? rc->controller.pass : 0;
}

// The record belongs to the controller's table, which is freed on release, so the pointer must not
// be kept over a staged update.
const StatsRecord* rc_pass_record(const RateControl* rc, int32_t picture_number) {
  if (rc->controller_made == 0) return nullptr;
  return rc_stats_record(&rc->controller, picture_number);
}
