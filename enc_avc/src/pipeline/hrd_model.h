// The hypothetical reference decoder's coded picture buffer as rate control models it: arrival
// and removal times in seconds after H.264 Annex C, the fullness the controller steers by, the
// filler that keeps a constant-rate buffer from overflowing, the fullness reported to the host,
// the initial_cpb_removal_delay of a buffering period, and the per-type picture size limits.
#pragma once

#include <cstdint>

#include "pipeline/multipass_stats.h"
#include "pipeline/rate_control_sources.h"

struct HrdModel {
  int32_t active;            // UseNalHRD or UseVclHRD; otherwise the model stands still
  int32_t average_bit_rate;  // AvgBitrate
  int32_t cpb_size;          // bits, as the sequence's first HRD entry codes it
  int32_t bit_rate;          // bits per second, as the first HRD entry codes it
  int64_t fullness;          // buffer content after the last removal, bits
  int32_t initial_fullness;
  int32_t target_fullness;
  double bits_per_tick;  // bit rate / tick rate
  int32_t min_cr;        // 0: no compression-ratio limit
  int32_t max_mbps;
  int32_t cbr;
  int64_t filler_bits;     // owed by the last update
  int64_t underflow_bits;  // shortfall found by the last update
  double tick_rate;        // clock ticks (fields) per second
  double arrival_start;    // initial arrival of the last picture
  double final_arrival;
  double removal;
  double anchor;  // removal time of the last buffering-period picture
  double previous_removal;
  double initial_delay;           // initial_cpb_removal_delay of the last buffering period, seconds
  double fullness_before;         // removal - previous final arrival
  double fullness_after;          // removal - this final arrival
  int32_t size_limit[4];          // per PictureType; 0 = none; bytes for the intra classes
  int32_t intra_class_allowance;  // bytes (intra classes only)
  int32_t intra_class_size;       // fixed access-unit bytes: table value + allowance
};

// Buffer units of CpbFullnessUnits.
enum HrdUnits : int32_t { kHrdPercent = 0, kHrdBits = 1, kHrd90kHz = 2 };

// Fixed access-unit sizes in bytes of the intra classes (VideoType 18, 19) by format index.
extern const int32_t kIntraClassSizes[2][10];

void rc_hrd_init(HrdModel* m, const RateControlSources* s);
void rc_hrd_reset(HrdModel* m);
// Advances the model by one coded picture of `bits`, keeping at least `margin` bits of
// fullness; reads the record's removal delays and buffering-period flag.
void rc_hrd_update(HrdModel* m, int64_t bits, int64_t margin, const StatsRecord* record);
// initial_cpb_removal_delay in 90 kHz ticks for a picture removed `ticks` clock ticks after
// the current anchor: at least 1, at most the buffer's duration. 0 when inactive.
int32_t rc_hrd_get_removal_delay(const HrdModel* m, int32_t ticks);
void rc_hrd_get_fullness(const HrdModel* m, int32_t* before, int32_t* after, int32_t units);
void rc_hrd_set_intra_class_sizes(HrdModel* m, const RateControlSources* s);
void rc_hrd_set_frame_size_limits(HrdModel* m, const RateControlSources* s);
