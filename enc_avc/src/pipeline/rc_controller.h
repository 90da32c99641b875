// The frame-level rate controller: chooses the QP of every picture in VBR, CBR and the
// quality-targeted mode from the lookahead's complexity, a bit model per picture type, the
// running bit balance and the HRD buffer; writes the multipass statistics of each picture and,
// in a second pass, follows the plan made from the first pass's statistics.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "bitstream/entropy_context.h"
#include "common/picture_records.h"
#include "pipeline/hrd_model.h"
#include "pipeline/multipass_stats.h"
#include "pipeline/rate_control_sources.h"

// RCMode.
enum RateControlMode : int32_t {
  kRcConstantQp = 0,
  kRcVbr = 1,
  kRcCbr = 2,
  kRcQuality = 3,
};

// One picture of the second pass: its first-pass record and the plan made from it.
struct PassPlanEntry {
  StatsRecord record;
  double first_qscale;
  double planned_qscale;
  double first_bits;    // texture + header + other bits of the first pass
  double planned_bits;  // estimate at the planned qscale
  double complexity;
  double i_boost;
  double planned_sum;  // planned bits of all earlier entries
};

// Statistics input and output of the controller.
struct RcMultipass {
  int32_t reading;            // Pass 2
  int32_t writing;            // Pass 1 or 2, until stopped
  char name[kParamTextSize];  // StatFile (read and written), always terminated
  std::FILE* out;
  int32_t append;  // a re-created controller continues the file it wrote
  int32_t tried_open;
  int32_t written;  // records written by this controller
  const uint8_t* host_in;
  uint32_t host_in_size;
  uint8_t* host_out;  // 1024 bytes
  uint32_t* host_out_length;
  int32_t skip;
  int32_t limit;
  PassPlanEntry* plan;
  int32_t plan_count;
  int32_t plan_index;
  StatsRecord* table;  // by picture number less the skip count
  uint8_t* table_filled;
  int32_t table_count;
};

struct RateController {
  CodingCounters counters;  // of the current picture
  StatsRecord record;       // of the current picture
  HrdModel hrd;
  int32_t pass;
  int32_t frame_mbs;
  double bits_per_tick;  // AvgBitrate / tick rate
  int32_t first_display_position;
  int32_t display_position;
  int64_t max_picture_bytes;
  int32_t last_coding_field;
  int32_t quant_min;
  int32_t quant_max;
  double bit_model[4];
  int32_t bit_model_count[4];
  double average_p_qp;
  int32_t average_p_qp_count;
  double qscale;
  double last_qscale[4];
  double qscale_lo[4];
  double qscale_hi[4];
  int32_t gop_length;
  int32_t complexity;
  double normalised_bit_sum;
  double rate_factor;
  double target_bit_sum;
  double total_bits;
  double complexity_count;
  double average_complexity;
  RcMultipass stats;
  double decayed_weight;
  double decayed_qp_sum;
  double ip_qp_offset;
  double b_qp_offset;
  double ipr;
  double pbr;
  int32_t intra_class_shortfall;  // bytes the last intra-class access unit left free
  int32_t quality_mode;
  int32_t quant_p;
  double quality_scale;
  double step_limit;
  double quality_reference[4];
  // Kept from the sources.
  int32_t rc_mode;
  int32_t avg_bitrate;
  double tick_rate;
  const RateControlSources* sources;
};

// v within [lo, hi]; NaN gives lo.
inline double rc_clamp(double v, double lo, double hi) {
  if (std::isnan(v)) return lo;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Qscale scale of the picture types.
inline constexpr double kQscaleRatio[4] = {0.47, 0.65, 0.85, 0.7};
double rc_qp_to_qscale(int32_t type, double qp);
double rc_qscale_to_qp(double q);

// What a second pass hands a freshly made controller: records already taken from the source
// (null to read it now) and how many of them were already coded (a re-creation at an IDR).
struct RcStatsCarry {
  const StatsSet* records;
  int32_t coded;
};

// Reads and checks the whole second-pass source of the sources' parameters (the host's
// statistics when given, else StatFile), after the skip count and within the record limit.
// 0, or -1 with a message.
int32_t rc_read_stats(const RateControlSources* s, StatsSet* out, char* error, size_t error_size);

// Makes the controller. 0, or -1 with a message in `error` (bad settings for rate control, or
// second-pass statistics that are missing or unusable); the controller then holds nothing.
int32_t rc_init(RateController* c, const RateControlSources* s, const RcStatsCarry* carry,
                char* error, size_t error_size);
void rc_close(RateController* c);
void rc_reset(RateController* c);
int32_t rc_choose_picture_qp(RateController* c, const CodingPicture* picture);
int32_t rc_compute_overflow_bits(const RateController* c, const CodingPicture* picture,
                                 int64_t bits, int32_t released, int32_t queued);
void rc_update_after_picture(RateController* c, const CodingPicture* picture, int64_t bits);
int32_t rc_get_qp(const RateController* c);
double rc_complexity_power(const RateController* c, double complexity);
double rc_vbv_adjust_qscale(const RateController* c, double q, double estimated_bits, int32_t type);

// The statistics record of a picture number (less the skip count), or null.
const StatsRecord* rc_stats_record(const RateController* c, int32_t picture_number);

// Multipass (second pass and statistics output).
void rc_write_stats_record(RateController* c);
int32_t rc_take_stats(RateController* c, const StatsSet* set, int32_t coded);
void rc_plan_pass2(RateController* c);
double rc_refine_pass2_qscale(RateController* c, PassPlanEntry* e);
double rc_estimate_pass2_bits(const PassPlanEntry* e, double q);
