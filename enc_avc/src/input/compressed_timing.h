// Picture timing of an already-coded H.264 stream: the sequence parameter set fields that shape
// its pic_timing SEI, the reading and packing of pic_timing payloads, emulation prevention, and
// the re-write of an SEI NAL unit with a fresh time code.
#pragma once

#include <cstdint>

// What a sequence parameter set says about the pic_timing syntax of its pictures.
struct SpsTiming {
  uint32_t valid;                     // 1 when the SPS was read to the end of these fields
  uint32_t sps_id;
  uint32_t pic_struct_present;        // pic_struct_present_flag of the VUI
  uint32_t cpb_dpb_delays_present;    // NAL or VCL HRD parameters present
  uint32_t cpb_removal_delay_length;  // bits of cpb_removal_delay (1..32)
  uint32_t dpb_output_delay_length;   // bits of dpb_output_delay (1..32)
  uint32_t time_offset_length;        // bits of time_offset (0..31); 24 without HRD parameters
};

// The time code written into the first clock timestamp of a re-stamped pic_timing.
struct CompressedTimeCode {
  uint8_t pending;  // 1: the next pic_timing met takes this time code
  uint8_t clock_timestamp_flag;
  uint8_t ct_type;
  uint8_t nuit_field_based_flag;
  uint8_t counting_type;
  uint8_t discontinuity_flag;
  uint8_t cnt_dropped_flag;
  uint8_t n_frames;
  uint8_t seconds;
  uint8_t minutes;
  uint8_t hours;
};

// The values of a pic_timing payload that a re-stamp keeps.
struct PicTimingFields {
  uint32_t cpb_removal_delay;
  uint32_t dpb_output_delay;
  uint32_t pic_struct;
};

// Largest pic_timing payload pt_pack_pic_timing writes (two 32-bit delays, pic_struct and three
// clock timestamps).
constexpr uint32_t kPicTimingMaxBytes = 48;

// Removes emulation-prevention bytes (the 03 of 00 00 03); returns the RBSP length. `out` may
// be `in`.
uint32_t pt_unescape(const uint8_t* in, uint32_t n, uint8_t* out);
// Size of `rbsp` with emulation-prevention bytes (and a final 03 when it ends in a zero byte).
uint32_t pt_escaped_size(const uint8_t* rbsp, uint32_t n);
// Writes `rbsp` with emulation-prevention bytes into out; returns the bytes written, or 0 (and
// writes nothing) when more than `capacity` bytes would be needed.
uint32_t pt_escape(const uint8_t* rbsp, uint32_t n, uint8_t* out, uint32_t capacity);

// Reads a sequence parameter set RBSP (the bytes after the header byte, emulation prevention
// removed) up to the pic_struct_present_flag of its VUI. False, with t->valid 0, when the
// bytes end early or a value is out of range.
bool pt_read_sps_timing(const uint8_t* rbsp, uint32_t n, SpsTiming* t);

// Reads a pic_timing payload shaped by `sps`; false when it ends early or pic_struct is reserved.
bool pt_parse_pic_timing(const uint8_t* payload, uint32_t size, const SpsTiming* sps,
                         PicTimingFields* fields);
// Writes a pic_timing payload for `sps`: the kept delays and pic_struct, the first clock
// timestamp carrying `tc` in full form (time_offset 0), further clock timestamps of the
// pic_struct marked absent, then the payload's alignment bits. Returns the payload size
// (at most kPicTimingMaxBytes).
uint32_t pt_pack_pic_timing(uint8_t* payload, const CompressedTimeCode* tc, const SpsTiming* sps,
                            const PicTimingFields* kept);

enum SeiRewriteResult : uint32_t {
  kSeiLeftAlone = 0,  // the unit stays as it came (its SPS is not known, or it does not parse)
  kSeiRewritten = 1,  // new payload written, *new_size bytes
  kSeiRemoved = 2,    // no message remains: the unit is to be dropped
};

// Re-writes the escaped payload of an SEI NAL unit (the bytes after its header byte) in place.
// The first pic_timing met while tc->pending is set is replaced by a fresh one carrying the
// time code (pending is then cleared); buffering_period messages are kept as they are; every
// other message is dropped. The result never takes more than `room` bytes. `scratch` must
// hold 2 * size + 2 * kPicTimingMaxBytes bytes.
uint32_t pt_rewrite_sei(uint8_t* payload, uint32_t size, uint32_t room, const SpsTiming* sps,
                        CompressedTimeCode* tc, uint8_t* scratch, uint32_t* new_size);
