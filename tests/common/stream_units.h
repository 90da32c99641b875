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

}  // namespace test_stream
