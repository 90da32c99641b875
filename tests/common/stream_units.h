// Appending NAL units to a test stream: the test coders build their byte streams from the
// landed writers the same way.
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream/bit_writer.h"
#include "common/parameter_sets.h"

namespace test_stream {

// Wraps the RBSP written into `payload` as one NAL unit (start code, emulation prevention) and
// appends it to `out`.
void append_nal(std::vector<uint8_t>* out, const BitWriter& payload, uint32_t type, uint32_t ref_idc);

// Appends the sequence and picture parameter sets (nal_ref_idc 3).
void append_parameter_sets(std::vector<uint8_t>* out, const SeqParameterSet& sps, const PicParameterSet& pps);

// One NAL unit of an Annex B byte stream, with emulation prevention removed.
struct ParsedNal {
  int ref_idc;
  int type;
  std::vector<uint8_t> rbsp;  // the bytes after the header byte
};

// Splits an Annex B byte stream at its start codes (a zero byte before a start code belongs to
// it, trailing zero bytes of a unit are kept as they are).
std::vector<ParsedNal> split_nal_units(const std::vector<uint8_t>& stream);

// One sei_message() of an SEI unit: payloadType and the payload bytes.
struct SeiMessage {
  int type;
  std::vector<uint8_t> payload;
};

// The messages of an SEI unit's RBSP (as split_nal_units gives it).
std::vector<SeiMessage> split_sei_messages(const std::vector<uint8_t>& rbsp);

}  // namespace test_stream
