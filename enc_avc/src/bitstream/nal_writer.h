// NAL unit encapsulation: start code, header byte, emulation prevention, minimum-size padding,
// and the filler-data and zero-byte helpers of fixed-size and constant-rate streams.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"

// nal_unit_type values written by the encoder.
enum NalUnitType : uint32_t {
  kNalSlice = 1,
  kNalSliceIdr = 5,
  kNalSei = 6,
  kNalSps = 7,
  kNalPps = 8,
  kNalAccessUnitDelimiter = 9,
  kNalEndOfSequence = 10,
  kNalFillerData = 12,
  kNalSpsExtension = 13,
  kNalAuxiliarySlice = 19,
};

struct NalUnitDescriptor {
  uint32_t nal_ref_idc;        // only the 2 low bits are written
  uint32_t nal_unit_type;      // only the 5 low bits are written
  int32_t min_payload_bytes;   // payload bytes (emulation bytes included) to reach; <= 0: none
  uint32_t start_code_flag;    // 1: 00 00 00 01 precedes the unit
};

// Appends one NAL unit made from the flushed RBSP in `payload` to `out` and flushes `out`.
void nal_write_unit(const BitWriter* payload, BitWriter* out, const NalUnitDescriptor* d);
// As nal_write_unit, then zero padding (with emulation bytes) until the payload after the header
// byte is exactly `target` bytes long.
void nal_write_unit_padded(const BitWriter* payload, BitWriter* out, const NalUnitDescriptor* d,
                           int32_t target);
// Appends `count` bytes 0x00 to `out` without emulation prevention and without flushing it.
void nal_write_zero_bytes(const BitWriter* payload, BitWriter* out, const NalUnitDescriptor* d,
                          int32_t count);
// Writes a filler_data RBSP into `payload` so that the NAL unit made from it takes n bytes
// (6 bytes of overhead with a start code, 2 without). Returns the RBSP size in bytes, or 0 when
// n is below the overhead (nothing written).
uint32_t nal_write_filler_data(BitWriter* payload, uint32_t n, uint32_t start_code_flag);
