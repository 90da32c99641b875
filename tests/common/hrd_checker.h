// An HRD buffer checker after H.264 Annex C (C.1 to C.3), kept apart from the encoder's own
// model: from the access-unit sizes and the buffering-period and picture-timing values a stream
// carries, it derives the CPB arrival and removal times and reports underflow, overflow and
// inconsistent initial removal delays, for constant and variable bit rate.
//
// The stream front end reads those values from an H.264 byte stream itself (SPS VUI HRD
// parameters, buffering_period and pic_timing SEI), so that the check does not rest on any
// counter of the encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hrd_check {

struct AccessUnit {
  int64_t bits = 0;         // every bit of the access unit, filler data included
  int64_t filler_bits = 0;  // of those, filler data NAL units (informative)
  bool buffering_period = false;
  uint32_t initial_cpb_removal_delay = 0;  // 90 kHz, when buffering_period
  uint32_t cpb_removal_delay = 0;          // clock ticks since the last buffering period
};

struct Stream {
  double bit_rate = 0;  // bits per second of the scheduling entry
  double cpb_size = 0;  // bits
  bool cbr = false;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  std::vector<AccessUnit> units;
};

struct Result {
  bool ok = false;
  std::string failure;                         // the first violation found, empty when ok
  std::vector<double> removal;                 // nominal removal time t_r,n(n)
  std::vector<double> initial_arrival;         // t_ai(n)
  std::vector<double> final_arrival;           // t_af(n)
  std::vector<double> content_before_removal;  // CPB bits just before each removal
  double peak_content = 0;
};

// Checks the stream. `margin_bits` tightens the overflow test to cpb_size - margin_bits.
Result check(const Stream& stream, double margin_bits = 0);

// Constant bit rate: CPB content just before removal n + 1 when access unit n's bits are
// replaced by `bits` (earlier units unchanged) and the stream goes on arriving at its rate,
// that is (t_r(n + 1) - t_af(n)) x bit rate. Tells whether a unit's filler was needed.
double cbr_content_before_next_removal(const Stream& stream, size_t n, int64_t bits);

// Reads an Annex B byte stream: the first SPS's VUI timing and NAL HRD entry 0, and per access
// unit its size (start codes included), filler data, buffering period and pic_timing delays.
// false with a reason when the stream lacks what the check needs.
bool parse_byte_stream(const std::vector<uint8_t>& bytes, Stream* out, std::string* error);

}  // namespace hrd_check
